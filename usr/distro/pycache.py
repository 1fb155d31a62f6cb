#!/usr/bin/env python3
"""Adds the compiled forms of an image list's Python modules to the list: each .py file under
--lib gets its __pycache__ entry, compiled here by the build's own interpreter. Without them the
guest's Python compiles every module it imports anew at each start (its tests run with
PYTHONDONTWRITEBYTECODE, so nothing is kept), and that is most of a short script's run.

    pycache.py --lib /usr/lib/python3.11 --tag cpython-311 --out DIR LIST

Compiled as unchecked hashes: the guest loads them whatever the time stamps in the image say.
When the build's interpreter is not of the guest's version (--tag) the list stays as it is: the
guest then compiles its modules as before."""
import argparse, os, py_compile, sys, warnings


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True, help="the guest's library folder")
    ap.add_argument("--tag", required=True, help="the guest's cache tag, e.g. cpython-311")
    ap.add_argument("--out", required=True, help="where the compiled files go")
    ap.add_argument("list")
    a = ap.parse_args()
    lines = open(a.list).read().splitlines()
    if sys.implementation.cache_tag != a.tag:
        print("pycache: the build's Python is %s, the guest's %s: no compiled modules"
              % (sys.implementation.cache_tag, a.tag))
        return 0
    # The guest's compile would warn as well, and only if a module were imported.
    warnings.simplefilter("ignore")
    lib = a.lib.rstrip("/") + "/"
    dirs = {l.split()[1] for l in lines if l.startswith("dir ")}
    taken = {l.split()[1] for l in lines if l.split()[:1] in (["file"], ["slink"], ["dir"])}
    added = []
    for line in lines:
        w = line.split()
        if len(w) != 6 or w[0] != "file" or not w[1].startswith(lib) or not w[1].endswith(".py"):
            continue
        dst, src, mode = w[1], w[2], w[3]
        folder, name = os.path.split(dst)
        cache_dir = folder + "/__pycache__"
        pyc = "%s/%s.%s.pyc" % (cache_dir, name[:-3], a.tag)
        if pyc in taken:
            continue
        out = os.path.join(a.out, pyc.lstrip("/"))
        try:
            py_compile.compile(src, cfile=out, dfile=dst, doraise=True,
                               invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)
        except py_compile.PyCompileError:
            # A file the guest could not compile either (Python's tests keep a few on purpose).
            continue
        if cache_dir not in dirs:
            dirs.add(cache_dir)
            added.append("dir %s 0755 0 0" % cache_dir)
        added.append("file %s %s 0644 0 0" % (pyc, out))
    with open(a.list, "w") as f:
        f.write("\n".join(lines + added) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
