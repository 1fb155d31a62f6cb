#!/usr/bin/env python3
"""The user-pointer check of a library's sources in one pass (scripts/user-check): the sources at
fault are told apart from the clean ones checked in the same front end, a clash with the
precompiled headers is no finding, and a source is checked again only once its object is newer
than its last check.

    user_check_test.py PCH CLANG FLAGS...
"""
import os, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
pch, clang, flags = sys.argv[1], sys.argv[2], sys.argv[3:]

CLEAN = "#include <norvo/uaccess.h>\nint clean_%d(const int __user *p) { return p != nullptr; }\n"
DEREF = "#include <norvo/uaccess.h>\nint deref_%d(const int __user *p) { return *p; }\n"
# <norvo/bitops.h> (in the common headers, not included here) has a get_count_order of its own.
CLASH = "#include <norvo/compiler.h>\nstatic int get_count_order(unsigned int n) { return n; }\n" \
        "int order_%d(unsigned int n) { return get_count_order(n); }\n"

passed = failed = 0


def expect(ok, what, r=None):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print("FAIL %s" % what)
        if r is not None:
            print(r.stderr)


with tempfile.TemporaryDirectory() as tmp:
    # (kind, mode): the clean and faulty ones on both sides of each other, from the common
    # headers and without them.
    kinds = [(CLEAN, "pch"), (DEREF, "pch"), (CLEAN, "pch"), (CLASH, "pch"), (CLEAN, "pch"),
             (DEREF, "-"), (CLEAN, "-"), (CLASH + DEREF.split("\n", 1)[1], "pch")]
    entries = []
    for i, (text, mode) in enumerate(kinds):
        src, obj = os.path.join(tmp, "s%d.cc" % i), os.path.join(tmp, "s%d.o" % i)
        with open(src, "w") as f:
            f.write(text.replace("%d", str(i)))
        with open(obj, "w"):
            pass
        entries.append((mode, src, obj))
    listing, stamp = os.path.join(tmp, "lib.list"), os.path.join(tmp, "lib.ok")
    with open(listing, "w") as f:
        f.write("pch %s - -\n" % pch)
        for e in entries:
            f.write("%s %s %s\n" % e)
    run = [sys.executable, os.path.join(HERE, "user-check"), "--list", listing, "--stamp", stamp,
           clang] + flags

    def faulty(r):
        return sorted(int(l.split("/s")[-1].split(".cc")[0]) for l in r.stderr.splitlines()
                      if l.startswith("user-check: ") and "dereferenced" in l)

    r = subprocess.run(run, capture_output=True, text=True)
    expect(r.returncode == 1 and faulty(r) == [1, 5, 7] and not os.path.exists(stamp),
           "one pass over clean, faulty and clashing sources: exit %d, faulty %s"
           % (r.returncode, faulty(r)), r)
    # The messages shown are the lone checks' own, never the clash's.
    expect("dereferencing p" in r.stderr and "redefinition" not in r.stderr,
           "messages of the lone checks", r)
    # Only the faulty ones are due again; repaired, the library passes.
    for i in (1, 5, 7):
        with open(entries[i][1], "w") as f:
            f.write((CLEAN if i != 7 else CLASH).replace("%d", str(i)))
    r = subprocess.run(run, capture_output=True, text=True)
    expect(r.returncode == 0 and os.path.exists(stamp), "repaired sources pass", r)
    # A fault written into a source whose object is not newer than its check goes unseen (it is
    # due once g++ has compiled it again); once the object is newer it is found.
    with open(entries[0][1], "w") as f:
        f.write(DEREF.replace("%d", "0"))
    os.utime(entries[0][1], (1, 1))
    r = subprocess.run(run, capture_output=True, text=True)
    expect(r.returncode == 0, "an up-to-date source is not checked again", r)
    os.utime(entries[0][2], None)
    r = subprocess.run(run, capture_output=True, text=True)
    expect(r.returncode == 1 and faulty(r) == [0], "a source whose object is newer is checked "
           "again: exit %d, faulty %s" % (r.returncode, faulty(r)), r)
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
