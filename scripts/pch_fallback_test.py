#!/usr/bin/env python3
"""The compile launcher of the image's objects (scripts/pch-fallback): a source that clashes with
a precompiled header it does not include itself is compiled as without it, so the clash neither
fails a clean source nor hides its real errors; an -include other than the precompiled header's
stays.

    pch_fallback_test.py CXX FLAGS...
"""
import os, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
cxx = sys.argv[1:]

# <norvo/bitops.h> (in the precompiled header, not included here) has a get_count_order of its own.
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
ERROR = "int broken() { return no_such_name; }\n"
FORCED = "int forced() { return FORCED_VALUE; }\n"

# (name, source, whether it compiles, a word its messages must hold)
CASES = [
    ("a clean source", "#include <norvo/bitops.h>\nint f(unsigned n) { return get_count_order(n); }\n",
     True, None),
    ("a real error", "#include <norvo/bitops.h>\n" + ERROR, False, "no_such_name"),
    ("a clash alone", CLASH, True, None),
    ("a clash and a real error", CLASH + ERROR, False, "no_such_name"),
    ("a clash and another forced include", CLASH + FORCED, True, None),
]

passed = failed = 0
with tempfile.TemporaryDirectory() as tmp:
    header = os.path.join(tmp, "cmake_pch.hxx")
    with open(header, "w") as f:
        f.write("#include <norvo/bitops.h>\n")
    forced = os.path.join(tmp, "forced.h")
    with open(forced, "w") as f:
        f.write("#define FORCED_VALUE 7\n")
    r = subprocess.run(cxx + ["-x", "c++-header", header, "-o", header + ".gch"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        print("FAIL the precompiled header does not build:\n" + r.stderr)
        print("0 passed, 1 failed")
        sys.exit(1)
    for name, text, compiles, word in CASES:
        src, obj = os.path.join(tmp, "case.cc"), os.path.join(tmp, "case.o")
        with open(src, "w") as f:
            f.write(text)
        if os.path.exists(obj):
            os.unlink(obj)
        cmd = cxx + ["-Winvalid-pch", "-include", header]
        if "FORCED_VALUE" in text:
            cmd += ["-include", forced]
        cmd += ["-c", src, "-o", obj]
        # The clash does fail with the precompiled header: otherwise the case shows nothing.
        if "get_count_order(unsigned int n)" in text:
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode == 0:
                failed += 1
                print("FAIL %s: no clash with the precompiled header" % name)
                continue
        r = subprocess.run([os.path.join(HERE, "pch-fallback")] + cmd, capture_output=True,
                           text=True)
        ok = (r.returncode == 0) == compiles and (r.returncode != 0 or os.path.exists(obj))
        ok = ok and (word is None or word in r.stderr)
        # Only the verdict without the precompiled header is shown: no clash message.
        ok = ok and "redefinition" not in r.stderr
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAIL %s: exit %d, messages:\n%s" % (name, r.returncode, r.stderr))
    # The precompiled header's own compile that fails (a header it names is gone) fails, and
    # leaves no header behind, rather than an empty one taken for it.
    os.mkdir(os.path.join(tmp, "broken"))
    broken = os.path.join(tmp, "broken", "cmake_pch.hxx")
    with open(broken, "w") as f:
        f.write("#include <norvo/no_such_header.h>\n")
    source = broken + ".cxx"
    with open(source, "w") as f:
        f.write("/* the precompiled header's own source */\n")
    gch = broken + ".gch"
    r = subprocess.run([os.path.join(HERE, "pch-fallback")] + cxx +
                       ["-Winvalid-pch", "-x", "c++-header", "-include", broken, "-o", gch,
                        "-c", source], capture_output=True, text=True)
    if r.returncode != 0 and not os.path.exists(gch) and "no_such_header" in r.stderr:
        passed += 1
    else:
        failed += 1
        print("FAIL a failed precompiled header: exit %d, left %s, messages:\n%s"
              % (r.returncode, "a header" if os.path.exists(gch) else "nothing", r.stderr))
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
