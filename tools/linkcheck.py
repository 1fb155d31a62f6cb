#!/usr/bin/env python3
"""Check the global symbols of a linked kernel image; the link fails when a check does.

Every symbol that assembly, the symbol table or a module can name has C linkage: a global
function or variable with a mangled (C++) name is refused, unless it is a template instantiation
(the vague-linkage kinds W, V and u that the compiler emits for templates and their local
statics). Weak definitions (W, V) are stand-ins that an owner replaces: each one must be named in
the weak list kept beside the linker script. A second list names mangled globals that are known
and waiting for their fix; it is meant to stay empty.

  linkcheck.py [--nm NM] [--cxxfilt CXXFILT] --weak LIST --allow LIST [--remove-on-failure] IMAGE
  linkcheck.py --listing FILE ...       read `nm` output from FILE instead of running nm

List files: one symbol per line; text after '#' is a comment. The weak list names C symbols (a
weak stand-in that still has C++ linkage is matched by its demangled name), the allow list
mangled names.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kallsyms import demangled_base  # noqa: E402

GLOBAL_KINDS = set('ABCDGRSTVWiu')
WEAK_KINDS = set('VW')
VAGUE_KINDS = set('VWu')


def read_list(path):
    names = set()
    with open(path) as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                names.add(line)
    return names


def parse_nm(text):
    """(kind, name) of every defined symbol in `nm` output."""
    syms = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms.append((parts[1], parts[2]))
    return syms


def demangle(names, cxxfilt):
    if not names:
        return {}
    out = subprocess.run([cxxfilt], input='\n'.join(names) + '\n', capture_output=True,
                         text=True, check=True).stdout.splitlines()
    return dict(zip(names, out))


def is_template(demangled):
    """True for a template instantiation or a member of one (a local static inside one too)."""
    base = demangled_base(demangled)
    for op in ('operator<<=', 'operator<<', 'operator<=>', 'operator<=', 'operator<'):
        base = base.replace(op, 'operator')
    return '<' in base


def check(syms, demangled, weak_list, allow_list):
    """The problems found, one line each."""
    problems = []
    for kind, name in syms:
        if kind not in GLOBAL_KINDS:
            continue
        mangled = name.startswith('_Z')
        plain = name
        if mangled:
            d = demangled.get(name, name)
            if kind in VAGUE_KINDS and is_template(d):
                continue
            plain = demangled_base(d)
            if name not in allow_list:
                problems.append('global symbol with C++ linkage: %s %s (%s): declare it '
                                'extern "C" or make it static' % (kind, name, d))
        if kind in WEAK_KINDS and plain not in weak_list:
            problems.append('weak definition not in the weak list: %s %s' % (kind, name))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--nm', default='nm')
    ap.add_argument('--cxxfilt', default='c++filt')
    ap.add_argument('--weak', required=True, help='the weak definitions allowed')
    ap.add_argument('--allow', required=True, help='mangled globals still allowed')
    ap.add_argument('--listing', help='nm output to check instead of running nm on the image')
    ap.add_argument('--remove-on-failure', action='store_true',
                    help='delete the image when a check fails, so that no build uses it')
    ap.add_argument('image', nargs='?')
    a = ap.parse_args()
    if a.listing:
        with open(a.listing) as f:
            text = f.read()
        what = a.listing
    else:
        text = subprocess.run([a.nm, a.image], capture_output=True, text=True,
                              check=True).stdout
        what = a.image
    syms = parse_nm(text)
    demangled = demangle(sorted({n for _, n in syms if n.startswith('_Z')}), a.cxxfilt)
    problems = check(syms, demangled, read_list(a.weak), read_list(a.allow))
    for p in problems:
        print('%s: %s' % (what, p), file=sys.stderr)
    if problems:
        if a.remove_on_failure and a.image and not a.listing:
            os.unlink(a.image)
        sys.exit(1)


if __name__ == '__main__':
    main()
