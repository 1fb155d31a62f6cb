#!/usr/bin/env python3
"""Host tests of scripts/bench's arithmetic and parsing: the least-squares slope of the scaling
rows, what one boot's output yields (the loader's counter, the kernel's page counts, process 1's
counter), and that every derived row can be computed from rows the table measures."""
import importlib.machinery, importlib.util, os, re, sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
_loader = importlib.machinery.SourceFileLoader("bench", os.path.join(HERE, "bench"))
_spec = importlib.util.spec_from_loader("bench", _loader)
bench = importlib.util.module_from_spec(_spec)
_loader.exec_module(bench)

failed = 0
passed = 0


def check(name, got, want):
    global failed, passed
    if got == want or (isinstance(want, float) and got is not None and abs(got - want) < 1e-9):
        passed += 1
    else:
        failed += 1
        print("FAIL %s: got %r, want %r" % (name, got, want))


def test_slope():
    cases = [
        ("a line", [(1, 10), (2, 20), (4, 40), (32, 320)], 10.0),
        ("a line with an offset", [(0, 100), (256, 612), (4096, 8292)], 2.0),
        # A least-squares fit, not the end points' slope (4/3).
        ("three points off a line", [(1, 0), (2, 3), (4, 4)], 51 / 42),
        ("one x only", [(5, 1), (5, 2)], None),
    ]
    for name, points, want in cases:
        check("slope: " + name, bench.slope(points), want)


BOOT_LOG = [
    (0.5, "norvo-boot: entering kernel at 0x01000000 (TSC 0x0000000000989680)"),
    (0.6, "[    0.000000] Memory: 3000000K/3145336K available (1588K kernel code, 56K rwdata, "
          "367K rodata, 112K init, 417K bss, 4048K reserved, 0K cma-reserved, 2244608K highmem)"),
    (0.9, "bench: init 179000000"),
    (1.0, "bench: init 1"),
]


def test_boot_sample():
    s = bench.boot_sample(BOOT_LOG)
    check("boot sample: the loader's counter", s.get("entry"), 10000000)
    check("boot sample: process 1's counter, the first one", s.get("init"), 179000000)
    check("boot sample: the kernel's share", s.get("kernel"), 169000000)
    check("boot sample: host time", s.get("host"), 0.9)
    check("boot sample: high pages", s.get("high"), 2244608 // 4)
    check("boot sample: low pages", s.get("low"), (3145336 - 2244608) // 4)
    s = bench.boot_sample(BOOT_LOG[:2] + [
        (0.7, "[    0.001788] ACPI: Core revision 20150410"),
        (0.8, "[    0.180318] ACPI: start-up done"),
    ] + BOOT_LOG[2:])
    check("boot sample: the interpreter's start-up", s.get("acpi"), 178530000)
    check("boot sample without the interpreter", "acpi" in bench.boot_sample(BOOT_LOG), False)
    s = bench.boot_sample([l for l in BOOT_LOG if "norvo-boot" not in l[1]])
    check("boot sample without the loader's counter", "kernel" in s, False)
    check("boot sample without process 1", bench.boot_sample(BOOT_LOG[:2]), None)


class Options:
    def __init__(self, only):
        self.only = re.compile(only) if only is not None else None


def test_derived_rows():
    measured = {r["key"] for r in bench.TABLE if r["kind"] in ("guest", "boot")}
    for r in bench.TABLE:
        if r["kind"] != "derived":
            continue
        want = bench.wanted_keys(Options("^%s$" % r["key"]))
        check("%s: its inputs are measured rows" % r["key"], set(r["inputs"]) - measured, set())
        check("%s: selecting it selects its inputs" % r["key"], set(r["inputs"]) - want, set())
        # Its calculation reads nothing beyond its inputs (and the page counts of the boots).
        figures = {k: 1000 + 10 * i for i, k in enumerate(r["inputs"])}
        for k in r["inputs"]:
            figures[k + "_low"] = figures[k + "_high"] = figures[k] // 7
        try:
            r["calc"](figures)
            check("%s: computed from its inputs" % r["key"], True, True)
        except KeyError as e:
            check("%s: computed from its inputs" % r["key"], "missing %s" % e, True)
    check("no selection means every row", bench.wanted_keys(Options(None)),
          {r["key"] for r in bench.TABLE})
    check("a selection matching nothing", bench.wanted_keys(Options("^no such row$")), set())


def test_link_notes():
    # Figures as netbench gives them: (ns, cycles) per operation, or per MiB for the _bw rows.
    f = {"link_udp_rr": (1000, 0), "link_tcp_rr": (1200, 0), "link_tcp_crr": (7800, 0),
         "link_udp_bw": (200000, 0), "link_tcp_bw": (400000, 0),
         "host_udp_rr": (400, 0), "host_tcp_rr": (600, 0), "host_tcp_crr": (2000, 0),
         "host_udp_bw": (200000, 0), "host_tcp_bw": (240000, 0)}
    cases = [
        # The one-way time is half the UDP round trip.
        ("TCP round trip within its limit", bench.rr_note, "link_", "2.40 x UDP one-way (<= 2.5)"),
        ("TCP round trip beyond it", bench.rr_note, "host_", "3.00 x UDP one-way (<= 2.5) FAILS"),
        ("connect + close beyond 6 round trips", bench.crr_note, "link_",
         "6.5 round trips (<= 6) FAILS"),
        ("connect + close within them", bench.crr_note, "host_", "3.3 round trips (<= 6)"),
        # Half the UDP goodput: TCP takes twice UDP's time per MiB.
        ("bulk below 80% of UDP", bench.bw_note, "link_", "0.50 of UDP goodput (>= 0.8) FAILS"),
        ("bulk above it", bench.bw_note, "host_", "0.83 of UDP goodput (>= 0.8)"),
        ("a figure missing", bench.rr_note, "other_", None),
    ]
    for name, note, prefix, want in cases:
        check("link note: " + name, note(f, prefix), want)
    for r in bench.TABLE:
        if r["kind"] == "link" and r["note"]:
            check("%s: its note reads its own run's figures" % r["key"],
                  r["note"](f, r["key"].split("_")[0] + "_") is not None, True)


test_slope()
test_boot_sample()
test_derived_rows()
test_link_notes()
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
