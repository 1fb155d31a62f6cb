#!/usr/bin/env python3
"""Host tests of scripts/bench-profile's arithmetic: the plugin's counts read back, the
difference of two runs, code symbols taken from nm's output, and the attribution of addresses to
functions with their calls per operation."""
import importlib.machinery, importlib.util, os, sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
_loader = importlib.machinery.SourceFileLoader("bench_profile", os.path.join(HERE, "bench-profile"))
_spec = importlib.util.spec_from_loader("bench_profile", _loader)
prof = importlib.util.module_from_spec(_spec)
_loader.exec_module(prof)

failed = 0
passed = 0


def check(name, got, want):
    global failed, passed
    if got == want:
        passed += 1
    else:
        failed += 1
        print("FAIL %s: got %r, want %r" % (name, got, want))


# A kernel with two functions (the second C++, demangled by nm -C, its name holding spaces) and a
# data symbol between them, and a program with one function.
NM_KERNEL = [
    "c1000000 T schedule",
    "c1000040 d some_data",
    "c1000080 t update_curr(cfs_rq*, int)",
    "c1000100 W weak_helper",
    "00001000 a absolute_value",
]
NM_USER = ["08048000 T main", "c2000000 T not_user_code"]


def test_counts_and_difference():
    counts = prof.read_counts(["c1000000 5\n", "8048004 7\n", "\n", "garbage\n"])
    check("read", counts, {0xc1000000: 5, 0x8048004: 7})
    # Addresses only one run reached count too, the shorter run's as negative (the noise between
    # two boots shows instead of vanishing); those both ran alike drop out.
    check("difference", prof.difference({1: 10, 2: 4, 3: 9}, {1: 30, 2: 4, 4: 6}),
          {1: 20, 3: -9, 4: 6})


def test_symbols():
    ks = prof.text_symbols(NM_KERNEL, prof.KERNEL_BASE)
    check("kernel code symbols", ks,
          [(0xc1000000, "schedule"), (0xc1000080, "update_curr(cfs_rq*, int)"),
           (0xc1000100, "weak_helper")])
    check("user range", prof.text_symbols(NM_USER, 0, prof.KERNEL_BASE), [(0x8048000, "main")])


def test_by_function():
    ks = prof.text_symbols(NM_KERNEL, prof.KERNEL_BASE)
    us = prof.text_symbols(NM_USER, 0, prof.KERNEL_BASE)
    # Two operations: schedule entered twice (4 instructions each), update_curr entered four
    # times from its start, its loop body run 6 times past a data symbol it must not lose to;
    # a user instruction and one below every user symbol.
    diff = {0xc1000000: 2, 0xc1000004: 2, 0xc1000008: 4,
            0xc1000080: 4, 0xc10000c0: 6,
            0x8048010: 2, 0x100: 1}
    got = prof.by_function(diff, ks, us, 2)
    cases = [
        ("K schedule", (4.0, 1.0)),
        ("K update_curr(cfs_rq*, int)", (5.0, 2.0)),
        ("U main", (1.0, 0.0)),
        ("U ?100", (0.5, 0.0)),
    ]
    for name, want in cases:
        check(name, got.get(name), want)
    check("no other function", sorted(got), sorted(n for n, _ in cases))


for t in (test_counts_and_difference, test_symbols, test_by_function):
    t()
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
