#!/usr/bin/env python3
"""The user-pointer check of one source through the precompiled common headers
(scripts/user-check-one): a source that clashes with a header it does not include itself is
judged as without them, so the clash neither fails a clean source nor hides a dereference.

    user_check_one_test.py PCH CLANG FLAGS...
"""
import os, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
pch, check = sys.argv[1], sys.argv[2:]

# <norvo/bitops.h> (in the common headers, not included here) has a get_count_order of its own.
CLASH = """#include <norvo/compiler.h>
static int get_count_order(unsigned int n)
{
	int k = 0;
	while ((1u << k) < n)
		k++;
	return k;
}
int order(unsigned int n) { return get_count_order(n); }
"""
DEREF = "int deref(const int __user *p) { return *p; }\n"

# (name, source, whether the check accepts it, a word its messages must hold)
CASES = [
    ("a clean source", "#include <norvo/uaccess.h>\n" + DEREF.replace("*p;", "0;"), True, None),
    ("a dereference", "#include <norvo/uaccess.h>\n" + DEREF, False, "dereferencing p"),
    ("a clash alone", CLASH, True, None),
    ("a clash and a dereference", CLASH + DEREF, False, "dereferencing p"),
]

passed = failed = 0
with tempfile.TemporaryDirectory() as tmp:
    for name, text, accepted, word in CASES:
        src = os.path.join(tmp, "case.cc")
        with open(src, "w") as f:
            f.write(text)
        # The clash does fail with the common headers: otherwise the case shows nothing.
        if "get_count_order" in text:
            r = subprocess.run(check + ["-include-pch", pch, src], capture_output=True, text=True)
            if r.returncode == 0:
                failed += 1
                print("FAIL %s: no clash with the common headers" % name)
                continue
        r = subprocess.run([os.path.join(HERE, "user-check-one"), pch] + check + [src],
                           capture_output=True, text=True)
        ok = (r.returncode == 0) == accepted and (word is None or word in r.stderr)
        # Only the verdict without the common headers is shown: no clash message.
        ok = ok and "redefinition" not in r.stderr
        # The build's form writes its stamp for a passed check only, with or without them.
        for use in (pch, "-"):
            stamp = os.path.join(tmp, "case.ok")
            if os.path.exists(stamp):
                os.unlink(stamp)
            r = subprocess.run([os.path.join(HERE, "user-check-one"), "--stamp", stamp, use] +
                               check + [src], capture_output=True, text=True)
            ok = ok and (r.returncode == 0) == accepted and os.path.exists(stamp) == accepted
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAIL %s: exit %d, messages:\n%s" % (name, r.returncode, r.stderr))
# Common headers that do not compile on their own leave an empty precompiled header, which the
# check of every source does without: a clean source passes, a dereference is still refused.
with tempfile.TemporaryDirectory() as tmp:
    header, empty = os.path.join(tmp, "common.h"), os.path.join(tmp, "common.pch")
    with open(header, "w") as f:
        f.write("#include <norvo/uaccess.h>\nint broken() { return no_such_name; }\n")
    make = [a for a in check if a != "-fsyntax-only"] + ["-x", "c++-header", header]
    r = subprocess.run([os.path.join(HERE, "user-check-one"), "--make", empty] + make,
                       capture_output=True, text=True)
    made = r.returncode == 0 and os.path.getsize(empty) == 0
    for name, text, accepted in [("clean", "#include <norvo/uaccess.h>\n", True),
                                 ("dereference", "#include <norvo/uaccess.h>\n" + DEREF, False)]:
        src = os.path.join(tmp, "case.cc")
        with open(src, "w") as f:
            f.write(text)
        r = subprocess.run([os.path.join(HERE, "user-check-one"), empty] + check + [src],
                           capture_output=True, text=True)
        if made and (r.returncode == 0) == accepted:
            passed += 1
        else:
            failed += 1
            print("FAIL a %s source with an empty precompiled header: made %s, exit %d\n%s"
                  % (name, made, r.returncode, r.stderr))
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
