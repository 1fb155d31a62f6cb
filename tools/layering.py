#!/usr/bin/env python3
"""Check the include layering of the kernel tree.

Generic code (everything outside arch/) reaches the architecture only through its interface
headers, as <asm/...>: it includes no file of arch/ outside arch/<arch>/include/, and none by a
relative path. A private header (one outside every include directory) belongs to its folder:
within arch/<arch>/ that is the subfolder it lives in (kernel, mm, lib, ...), and no other
subfolder includes it. The shared interface headers include no private header at all. A closed
folder (--closed, net/) keeps its private headers to itself: a protocol's internal declarations
are not an interface for the rest of the kernel, however convenient a relative path makes them.

  layering.py --root SRC [-I DIR]... [--closed DIR]... FOLDER...
FOLDER, DIR are relative to SRC. Reports each violation as "file:line: message" and ends
with "1 passed, 0 failed", or "0 passed, N failed" for N violations.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SUFFIXES = ('.cc', '.h', '.S')


def norm(path):
    return os.path.normpath(path).replace(os.sep, '/')


def arch_unit(path):
    """arch/<arch>/<sub> for a file under arch/, None for generic code."""
    parts = path.split('/')
    if parts[0] != 'arch' or len(parts) < 3:
        return None
    return '/'.join(parts[:3]) if len(parts) > 3 else '/'.join(parts[:2])


class Tree:
    def __init__(self, root, include_dirs, closed=()):
        self.root = root
        self.include_dirs = [norm(d) for d in include_dirs]
        self.closed = [norm(d) for d in closed]

    def exists(self, rel):
        return os.path.isfile(os.path.join(self.root, rel))

    def is_interface(self, rel):
        return any(rel.startswith(d + '/') for d in self.include_dirs)

    def resolve(self, includer, quote, name):
        """The included file relative to the root, and whether it was found by a relative path."""
        if quote == '"':
            rel = norm(os.path.join(os.path.dirname(includer), name))
            if not rel.startswith('../') and self.exists(rel):
                return rel, True
        for d in self.include_dirs:
            rel = norm(os.path.join(d, name))
            if self.exists(rel):
                return rel, False
        return None, False

    def check_file(self, rel):
        problems = []
        with open(os.path.join(self.root, rel), errors='replace') as f:
            lines = f.readlines()
        for n, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, name = m.groups()
            target, relative = self.resolve(rel, quote, name)
            if target is None:
                continue  # a compiler header (stddef.h, ...)
            msg = self.judge(rel, target, relative)
            if msg:
                problems.append('%s:%d: %s' % (rel, n, msg))
        return problems

    def judge(self, includer, target, relative):
        from_unit, to_unit = arch_unit(includer), arch_unit(target)
        interface = self.is_interface(target)
        if from_unit is None and to_unit is not None:
            if not interface:
                return 'generic code includes %s, private to %s' % (target, to_unit)
            if relative:
                return 'generic code reaches %s by a relative path, not through <asm/...>' % target
        if interface:
            return None
        if self.is_interface(includer):
            return 'interface header includes the private header %s' % target
        if from_unit is not None and to_unit is not None and from_unit != to_unit:
            return '%s includes %s, private to %s' % (from_unit, target, to_unit)
        for d in self.closed:
            if target.startswith(d + '/') and not includer.startswith(d + '/'):
                return 'includes %s, private to %s/' % (target, d)
        return None


def files_under(root, folder):
    out = []
    for d, dirs, files in os.walk(os.path.join(root, folder)):
        dirs.sort()
        for f in sorted(files):
            if f.endswith(SUFFIXES):
                out.append(norm(os.path.relpath(os.path.join(d, f), root)))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--root', required=True)
    ap.add_argument('-I', dest='include_dirs', action='append', default=[])
    ap.add_argument('--closed', action='append', default=[])
    ap.add_argument('folders', nargs='+')
    a = ap.parse_args()
    tree = Tree(a.root, a.include_dirs, a.closed)
    files = sorted({f for folder in a.folders + a.include_dirs
                    for f in files_under(a.root, folder)})
    finish([p for rel in files for p in tree.check_file(rel)], files)


def finish(problems, files):
    """Prints a check's problems and its summary line, and exits with its verdict: one case that
    passes when nothing was found, a failure per problem (an empty file list is one)."""
    for p in problems:
        print(p)
    if not files:
        problems = problems + ['no files found']
    print('%d files checked' % len(files))
    print('%d passed, %d failed' % (0 if problems else 1, len(problems)))
    sys.exit(1 if problems else 0)


if __name__ == '__main__':
    main()
