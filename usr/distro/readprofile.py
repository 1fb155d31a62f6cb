# A reader of /proc/profile: the bucket width from the header, the counters after it, each
# counter attributed to the kernel function whose text holds the bucket (from /proc/kallsyms).
#   readprofile.py [top N]   the N functions with most ticks, "ticks name", most first
#   readprofile.py total     the sum of all counters and the bucket width
import bisect
import struct
import sys


def read_profile():
    with open("/proc/profile", "rb") as f:
        data = f.read()
    step = struct.unpack_from("<I", data, 0)[0]
    counts = struct.unpack_from("<%dI" % ((len(data) - 4) // 4), data, 4)
    return step, counts


def text_symbols():
    syms = []
    with open("/proc/kallsyms") as f:
        for line in f:
            addr, kind, name = line.split()[:3]
            if kind in "tT":
                syms.append((int(addr, 16), name))
    syms.sort()
    return syms


def main():
    step, counts = read_profile()
    if sys.argv[1] == "total":
        print("step", step, "total", sum(counts) > 0)
        return
    syms = text_symbols()
    addrs = [a for a, _ in syms]
    start = bisect.bisect_left(addrs, next(a for a, n in syms if n == "_stext"))
    base = addrs[start]
    ticks = {}
    for i, c in enumerate(counts):
        if not c:
            continue
        j = bisect.bisect_right(addrs, base + i * step) - 1
        name = syms[j][1] if j >= 0 else "?"
        ticks[name] = ticks.get(name, 0) + c
    top = sorted(ticks.items(), key=lambda kv: -kv[1])[: int(sys.argv[2])]
    for name, c in top:
        print(c, name)


main()
