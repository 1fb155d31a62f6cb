#!/usr/bin/env python3
"""usr/distro/tree_list.py's choice of files for an image of named programs, on a small tree made
here: a program's library is taken from the folder its run path names, not from a same-named
library in the usual folders; a path among the names takes that file or that folder whole and
nothing beside it; a library found nowhere stops the list."""
import os, struct, subprocess, sys, tempfile

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tree_list.py")


def elf32(needed, runpath=None):
    """A 32-bit ELF file with only what the tool reads: a dynamic section naming the libraries
    (and the run path) in its string table."""
    strtab = b"\0"
    offs = []
    for s in needed + ([runpath] if runpath else []):
        offs.append(len(strtab))
        strtab += s.encode() + b"\0"
    dyn = b"".join(struct.pack("<iI", 1, o) for o in offs[:len(needed)])
    if runpath:
        dyn += struct.pack("<iI", 29, offs[-1])
    dyn += struct.pack("<iI", 0, 0)
    str_at = 52
    dyn_at = str_at + len(strtab)
    sh_at = dyn_at + len(dyn)
    head = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    head += struct.pack("<HHIIIIIHHHHHH", 3, 3, 1, 0, 0, sh_at, 0, 52, 32, 0, 40, 3, 0)
    sections = [struct.pack("<10I", *([0] * 10)),
                struct.pack("<10I", 0, 3, 0, 0, str_at, len(strtab), 0, 0, 1, 0),
                struct.pack("<10I", 0, 6, 0, 0, dyn_at, len(dyn), 1, 0, 4, 8)]
    return head + strtab + dyn + b"".join(sections)


def write(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def run(tree, names):
    out = os.path.join(tree, "..", "out.list")
    extra = os.path.join(tree, "..", "extra.list")
    open(extra, "w").close()
    p = subprocess.run([sys.executable, TOOL, "--tree", tree, "--programs", ",".join(names),
                        "--extra", extra, "--out", out], capture_output=True, text=True)
    if p.returncode != 0:
        return None, p.stdout + p.stderr
    with open(out) as f:
        return {l.split()[1] for l in f if l.startswith("file ")}, ""


def main():
    failures = []

    def check(what, ok):
        print("%s: %s" % ("ok" if ok else "FAILED", what))
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as d:
        tree = os.path.join(d, "tree")
        write(tree, "bin/prog", elf32(["libfoo.so.1", "libc.so.6"], "/usr/lib/private"))
        write(tree, "usr/lib/private/libfoo.so.1", elf32(["libbar.so.2"]))
        write(tree, "lib/i386-linux-gnu/libfoo.so.1", b"the usual folder's other libfoo")
        write(tree, "lib/i386-linux-gnu/libc.so.6", b"libc")
        write(tree, "lib/i386-linux-gnu/libbar.so.2", b"libbar")
        write(tree, "bin/other", elf32(["libc.so.6"]))
        write(tree, "usr/lib/python3.11/pkg/__init__.py", b"")
        write(tree, "usr/lib/python3.11/pkg/sub/mod.py", b"")
        write(tree, "usr/lib/python3.11/one.py", b"")
        write(tree, "usr/lib/python3.11/two.py", b"")

        got, err = run(tree, ["prog", "usr/lib/python3.11/pkg", "usr/lib/python3.11/one.py"])
        check("the list is made (%s)" % err.strip(), got is not None)
        got = got or set()
        check("the program", "/bin/prog" in got)
        check("its library from the run path's folder", "/usr/lib/private/libfoo.so.1" in got)
        check("not the same name in the usual folder", "/lib/i386-linux-gnu/libfoo.so.1" not in got)
        check("that library's own library from the usual folders",
              "/lib/i386-linux-gnu/libbar.so.2" in got and "/lib/i386-linux-gnu/libc.so.6" in got)
        check("a folder named takes all its files, sub-folders too",
              {"/usr/lib/python3.11/pkg/__init__.py", "/usr/lib/python3.11/pkg/sub/mod.py"} <= got)
        check("a file named is taken", "/usr/lib/python3.11/one.py" in got)
        check("nothing not named or loaded", not ({"/bin/other", "/usr/lib/python3.11/two.py"} & got))

        write(tree, "bin/broken", elf32(["libnowhere.so.9"], "/usr/lib/private"))
        got, err = run(tree, ["broken"])
        check("a library in none of the trees stops the list",
              got is None and "libnowhere.so.9" in err)
        got, err = run(tree, ["usr/lib/python3.11/three.py"])
        check("a path in none of the trees stops the list", got is None and "three.py" in err)

    if failures:
        print("%d failed" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
