#!/usr/bin/env python3
"""Fails when a test that boots QEMU has no COST: ctest starts the tests of higher cost first, and
a fresh clone has no recorded times, so a long boot without its entry in tests.cmake's
NORVO_TEST_COSTS would start last and run alone at the end.

    test_costs.py --build DIR      checks the tests of a build tree (ctest's own list of them)
"""
import argparse, json, os, shutil, subprocess, sys, tempfile

# The runners that start QEMU, themselves or through qemu-run.
BOOTERS = {"qemu-run", "run-net", "run-session", "bench", "fuzz"}


def boots_qemu(command):
    return any(os.path.basename(os.path.dirname(w)) == "scripts" and os.path.basename(w) in BOOTERS
               for w in command)


def missing_costs(tests):
    """The names of the tests in ctest's json-v1 list that boot QEMU but have no COST."""
    missing = []
    for t in tests:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if boots_qemu(t.get("command", [])) and "COST" not in props:
            missing.append(t["name"])
    return missing


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--ctest", default="ctest")
    args = ap.parse_args()
    # ctest rewrites Testing/Temporary/LastTest.log even when it only lists, and this runs inside
    # the suite, whose log scripts/run-tests adds up: it lists a copy of the test files instead.
    with tempfile.TemporaryDirectory() as tmp:
        for root, dirs, files in os.walk(args.build):
            if "CTestTestfile.cmake" in files:
                dest = os.path.join(tmp, os.path.relpath(root, args.build))
                os.makedirs(dest, exist_ok=True)
                shutil.copy(os.path.join(root, "CTestTestfile.cmake"), dest)
        out = subprocess.run([args.ctest, "--test-dir", tmp, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    tests = json.loads(out)["tests"]
    missing = missing_costs(tests)
    booting = sum(1 for t in tests if boots_qemu(t.get("command", [])))
    for name in missing:
        print("test-costs: %s boots QEMU and has no entry in NORVO_TEST_COSTS (tests.cmake)" % name)
    print("test-costs: %d of %d tests boot QEMU, %d of them without a cost"
          % (booting, len(tests), len(missing)))
    # One case, whatever the number of tests: the suite's total counts tests, not entries.
    print("%d passed, %d failed" % ((0, 1) if missing else (1, 0)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
