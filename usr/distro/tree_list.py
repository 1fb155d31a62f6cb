#!/usr/bin/env python3
"""Writes the list of an initial RAM file system (the format of tools/gen_initramfs.py) made of an
unpacked distribution tree and a few entries of our own. Only what running the programs needs is
taken: their folders of programs and libraries; documentation, manual pages, message catalogues and
character-set converters stay out (they would only make the image larger).

    tree_list.py --tree DIR [--tree DIR2 ...] [--only REL=NAME,NAME ...] --extra LIST --out LIST

Several trees are laid over each other; a path the first tree gives is not taken again from a
later one (the trees share their libraries). --only REL=NAMES takes from the folder REL only the
entries NAMES (a large folder of which a test needs a few pieces). --programs NAMES takes from
the folders of programs only those NAMES and from the folders of libraries only what they load
(their interpreter and needed libraries, found the way the loader finds them), for an image that
must stay small; the configuration folder is taken whole all the same. A name of --programs with
a "/" in it is a path in the trees, a file or a whole folder, taken with what it loads."""
import argparse, os, stat, struct

TAKEN = ["bin", "sbin", "lib", "usr/bin", "usr/sbin", "usr/lib", "etc"]
PROGRAM_DIRS = ["bin", "sbin", "usr/bin", "usr/sbin"]
LIBRARY_DIRS = ["lib/i386-linux-gnu", "usr/lib/i386-linux-gnu", "lib", "usr/lib"]
LEFT_OUT = ["usr/lib/i386-linux-gnu/gconv", "usr/lib/i386-linux-gnu/audit", "etc/init.d",
            "etc/cron.daily", "etc/logrotate.d"]


def elf_loads(path):
    """The interpreter and needed libraries of a 32-bit ELF file ([] for anything else), and the
    folders its run path (or rpath) names, where the loader looks for those libraries first."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        return [], []

    def cstr(at):
        return data[at:data.index(b"\0", at)].decode()

    paths = []
    phoff, shoff = struct.unpack_from("<II", data, 0x1c)
    phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", data, 0x2a)
    out = []
    for i in range(phnum):
        p_type, p_offset = struct.unpack_from("<II", data, phoff + i * phentsize)
        if p_type == 3:  # the interpreter
            out.append(cstr(p_offset))
    sections = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]
    for sec in sections:
        if sec[1] != 6:  # the dynamic section; its link is its string table
            continue
        strtab = sections[sec[6]][4]
        for at in range(sec[4], sec[4] + sec[5], 8):
            tag, val = struct.unpack_from("<iI", data, at)
            if tag == 1:
                out.append(cstr(strtab + val))
            elif tag in (15, 29):  # DT_RPATH, DT_RUNPATH
                paths += [p.lstrip("/") for p in cstr(strtab + val).split(":") if p.startswith("/")]
    return out, paths


def wanted_paths(trees, programs):
    """Paths (relative to the trees) of the programs and of everything they load, symbolic links
    and their targets alike."""
    wanted = set()

    def locate(rel):
        for tree in trees:
            if os.path.lexists(os.path.join(tree, rel)):
                return tree
        return None

    def take(rel):
        # Each link on the way, then the file it ends at.
        for _ in range(16):
            tree = locate(rel)
            if tree is None or rel in wanted:
                return None
            wanted.add(rel)
            path = os.path.join(tree, rel)
            if not os.path.islink(path):
                return path
            target = os.readlink(path)
            rel = os.path.normpath(target.lstrip("/") if target.startswith("/")
                                   else os.path.join(os.path.dirname(rel), target))
        return None

    todo = []
    for name in programs:
        # A name with a folder in it is a path in the trees: that file, or every file of that
        # folder (a language's modules, say), with what its shared objects load.
        if "/" in name:
            tree = locate(name)
            if tree is None:
                raise SystemExit("tree_list.py: no %s in the trees" % name)
            if not os.path.isdir(os.path.join(tree, name)):
                todo.append(take(name))
                continue
            for path, _, files in os.walk(os.path.join(tree, name)):
                for f in files:
                    todo.append(take(os.path.relpath(os.path.join(path, f), tree)))
            continue
        rel = next((os.path.join(d, name) for d in PROGRAM_DIRS
                    if locate(os.path.join(d, name))), None)
        if rel is None:
            raise SystemExit("tree_list.py: no program %s in the trees" % name)
        todo.append(take(rel))
    while todo:
        path = todo.pop()
        if path is None:
            continue
        libs, run_paths = elf_loads(path)
        for lib in libs:
            if lib.startswith("/"):
                todo.append(take(lib.lstrip("/")))
                continue
            rel = next((os.path.join(d, lib) for d in run_paths + LIBRARY_DIRS
                        if locate(os.path.join(d, lib))), None)
            if rel is None:
                raise SystemExit("tree_list.py: %s needs %s, in none of the trees" % (path, lib))
            todo.append(take(rel))
    return wanted


def entries(tree, out=None, dirs=None, taken=None, only=None, wanted=None):
    out = [] if out is None else out
    dirs = set() if dirs is None else dirs
    taken = set() if taken is None else taken
    only = only or {}

    def add_dir(rel):
        parts = rel.split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in dirs:
                dirs.add(d)
                out.append("dir /%s 0755 0 0" % d)

    for top in TAKEN:
        root = os.path.join(tree, top)
        if not os.path.lexists(root):
            continue
        if os.path.islink(root):
            if "/" + top in taken:
                continue
            taken.add("/" + top)
            out.append("slink /%s %s 0777 0 0" % (top, os.readlink(root)))
            continue
        for path, subdirs, files in os.walk(root):
            rel = os.path.relpath(path, tree)
            if any(rel == l or rel.startswith(l + "/") for l in LEFT_OUT):
                subdirs[:] = []
                continue
            if wanted is None:
                add_dir(rel)
            if rel in only:
                files[:] = [f for f in files if f in only[rel]]
                subdirs[:] = [d for d in subdirs if d in only[rel]]
            for name in sorted(files) + sorted(d for d in subdirs if os.path.islink(os.path.join(path, d))):
                src = os.path.join(path, name)
                st = os.lstat(src)
                dst = "/" + os.path.join(rel, name)
                if " " in dst or dst in taken:
                    continue
                if wanted is not None and top != "etc" and dst[1:] not in wanted:
                    continue
                if wanted is not None:
                    add_dir(rel)
                taken.add(dst)
                if stat.S_ISLNK(st.st_mode):
                    out.append("slink %s %s 0777 0 0" % (dst, os.readlink(src)))
                elif stat.S_ISREG(st.st_mode):
                    out.append("file %s %s %04o 0 0" % (dst, os.path.abspath(src),
                                                         stat.S_IMODE(st.st_mode)))
            subdirs.sort()
    return out, dirs


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tree", required=True, action="append")
    ap.add_argument("--only", action="append", default=[])
    ap.add_argument("--programs", default=None)
    ap.add_argument("--extra", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    only = {}
    for o in a.only:
        rel, names = o.split("=", 1)
        only[rel.strip("/")] = set(names.split(","))
    wanted = None
    if a.programs is not None:
        wanted = wanted_paths(a.tree, a.programs.split(","))
    lines, dirs, taken = [], set(), set()
    for tree in a.tree:
        entries(tree, lines, dirs, taken, only, wanted)
    with open(a.extra) as f:
        for line in f:
            words = line.split()
            # Our own folders may already have come from the tree.
            if words and words[0] == "dir" and words[1].lstrip("/") in dirs:
                continue
            if words:
                lines.append(line.rstrip("\n"))
    text = "\n".join(lines) + "\n"
    if not os.path.exists(a.out) or open(a.out).read() != text:
        with open(a.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
