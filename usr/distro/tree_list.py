#!/usr/bin/env python3
"""Writes the list of an initial RAM file system (the format of tools/gen_initramfs.py) made of an
unpacked distribution tree and a few entries of our own. Only what running the programs needs is
taken: their folders of programs and libraries; documentation, manual pages, message catalogues and
character-set converters stay out (they would only make the image larger).

    tree_list.py --tree DIR [--tree DIR2 ...] [--only REL=NAME,NAME ...] --extra LIST --out LIST

Several trees are laid over each other; a path the first tree gives is not taken again from a
later one (the trees share their libraries). --only REL=NAMES takes from the folder REL only the
entries NAMES (a large folder of which a test needs a few pieces)."""
import argparse, os, stat

TAKEN = ["bin", "sbin", "lib", "usr/bin", "usr/sbin", "usr/lib", "etc"]
LEFT_OUT = ["usr/lib/i386-linux-gnu/gconv", "usr/lib/i386-linux-gnu/audit", "etc/init.d",
            "etc/cron.daily", "etc/logrotate.d"]


def entries(tree, out=None, dirs=None, taken=None, only=None):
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
    ap.add_argument("--extra", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    only = {}
    for o in a.only:
        rel, names = o.split("=", 1)
        only[rel.strip("/")] = set(names.split(","))
    lines, dirs, taken = [], set(), set()
    for tree in a.tree:
        entries(tree, lines, dirs, taken, only)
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
