#!/usr/bin/env python3
"""Host test of scripts/test_costs.py: which tests of ctest's list count as booting QEMU, and that
such a test without a COST is named while host tests and skipped stand-ins need none."""
import os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_costs

PY = "/usr/bin/python3"
S = "/src/scripts/"


def test(name, command, cost=None):
    props = [{"name": "WORKING_DIRECTORY", "value": "/b"}]
    if cost is not None:
        props.append({"name": "COST", "value": float(cost)})
    return {"name": name, "command": command, "properties": props}


# (test, whether it boots QEMU)
CASES = [
    (test("ktest-lib", [PY, "-I", "-S", S + "qemu-run", "--name", "ktest-lib", "--ktest"]), True),
    (test("nic-tcp", [PY, S + "run-net", "--test", "--", "--kernel", "/b/vmnorvo"]), True),
    (test("run-session", [PY, S + "run-session", "--build", "/b"]), True),
    (test("bench-quick", [PY, S + "bench", "--quick", "--build", "/b"]), True),
    (test("fuzz-replay", [PY, S + "fuzz", "--build", "/b", "--check-replay"]), True),
    # Host tests of the same scripts, and of the tools, boot nothing.
    (test("bench-script", [PY, S + "bench_test.py"]), False),
    (test("tools-host", [PY, "/src/tools/tools_test.py"]), False),
    # A word that only mentions a runner is no run of it.
    (test("grep", ["/bin/grep", "qemu-run", "/src/tests.cmake"]), False),
    # The stand-in of a test whose packages are not fetched.
    (test("distro", [PY, "-c", "print('distro: skipped'); raise SystemExit(77)"]), False),
]

failed = passed = 0
for t, boots in CASES:
    if test_costs.boots_qemu(t["command"]) == boots:
        passed += 1
    else:
        failed += 1
        print("FAIL boots_qemu(%s): want %s" % (t["name"], boots))

# Without any cost, exactly the booting ones are named, in their order.
want = [t["name"] for t, boots in CASES if boots]
got = test_costs.missing_costs([t for t, _ in CASES])
if got == want:
    passed += 1
else:
    failed += 1
    print("FAIL missing_costs without costs: got %r, want %r" % (got, want))

# With a cost on every booting test but one, that one alone is named.
suite = [test(t["name"], t["command"], None if t["name"] == "nic-tcp" else 10) for t, _ in CASES]
got = test_costs.missing_costs(suite)
if got == ["nic-tcp"]:
    passed += 1
else:
    failed += 1
    print("FAIL missing_costs with one left out: got %r" % got)

print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
