# A reader of /proc/profile: the bucket width from the header, the counters after it, each
# counter attributed to the kernel function whose text holds the bucket (from /proc/kallsyms).
#   readprofile.py [top N]   the N functions with most ticks, "ticks name", most first
#   readprofile.py total     the sum of all counters and the bucket width
# The counters and the symbol table are found with the regular-expression engine rather than
# walked line by line and counter by counter in the interpreter: a million counters, nearly all
# zero, and tens of thousands of symbols cost the emulated machine over a second a run that way.
import bisect
import re
import struct
import sys

NONZERO = re.compile(rb"[^\0]")
TEXT_SYMBOL = re.compile(r"^([0-9a-f]+) [tT] (\S+)", re.M)


def read_profile():
    with open("/proc/profile", "rb") as f:
        data = f.read()
    step = struct.unpack_from("<I", data, 0)[0]
    return step, data


# (index, count) of the counters that are not zero, in the order of their buckets.
def nonzero_counts(data):
    end = len(data) - (len(data) - 4) % 4
    found = sorted({(m.start() - 4) // 4 for m in NONZERO.finditer(data, 4, end)})
    return [(i, struct.unpack_from("<I", data, 4 + 4 * i)[0]) for i in found]


def text_symbols():
    with open("/proc/kallsyms") as f:
        syms = [(int(addr, 16), name) for addr, name in TEXT_SYMBOL.findall(f.read())]
    syms.sort()
    return syms


def main():
    step, data = read_profile()
    counts = nonzero_counts(data)
    if sys.argv[1] == "total":
        print("step", step, "total", sum(c for _, c in counts) > 0)
        return
    syms = text_symbols()
    addrs = [a for a, _ in syms]
    start = bisect.bisect_left(addrs, next(a for a, n in syms if n == "_stext"))
    base = addrs[start]
    ticks = {}
    for i, c in counts:
        j = bisect.bisect_right(addrs, base + i * step) - 1
        name = syms[j][1] if j >= 0 else "?"
        ticks[name] = ticks.get(name, 0) + c
    top = sorted(ticks.items(), key=lambda kv: -kv[1])[: int(sys.argv[2])]
    for name, c in top:
        print(c, name)


main()
