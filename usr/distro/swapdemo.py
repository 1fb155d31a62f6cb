# Pattern checks over swap for usr/distro/swapdemo.sh, with nothing but os, struct and time: a
# buffer is filled with a pattern of its seed and a check reads all of it back.
#   swapdemo.py hold MB       fill MB, push it out with a second buffer, report what the process
#                             has on swap (VmSwap, smaps, pagemap), check; "intact" or "BAD n"
#   swapdemo.py fork MB DEV   as hold, then a child: VmSwap of both, both copies after the
#                             child's exit, and again with both alive across swapoff DEV
#   swapdemo.py file PATH MB  write (w) or check (c, the second word) a pattern file on tmpfs
#   swapdemo.py hog           allocate and touch until killed
#   swapdemo.py victim MB DIR fill MB, say so (DIR/filled), wait for DIR/go, make the disk fail
#                             its next request and read the buffer back: dies of SIGBUS
import os
import struct
import sys
import time

PAGE = 4096
MB = 1 << 20


# A pattern whose period (4100 bytes) is no multiple of the page: no two pages within 1025 of
# each other look alike, so that a page read back from the wrong slot shows. Filled and checked
# a chunk of whole periods at a time, at the speed of memcpy and memcmp.
PERIOD = 4100
CHUNK = PERIOD * 256


def template(seed):
    return struct.pack('<1025I', *range(seed << 16, (seed << 16) + 1025)) * 256


def fill(n, seed):
    t = template(seed)
    b = bytearray(n)
    for off in range(0, n, CHUNK):
        end = min(off + CHUNK, n)
        b[off:end] = t[:end - off]
    return b


# Chunks of b (of about a megabyte) that do not hold the pattern.
def bad_pages(b, seed):
    t = template(seed)
    bad = 0
    for off in range(0, len(b), CHUNK):
        end = min(off + CHUNK, len(b))
        if b[off:end] != t[:end - off]:
            bad += 1
    return bad


def verdict(b, seed):
    n = bad_pages(b, seed)
    return 'intact' if n == 0 else 'BAD %d' % n


def status_kb(pid, key):
    with open('/proc/%s/status' % pid) as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1])
    return -1


def smaps_swap_kb():
    total = 0
    with open('/proc/self/smaps') as f:
        for line in f:
            if line.startswith('Swap:'):
                total += int(line.split()[1])
    return total


# Each byte to 1 where its bit 6 is set: bit 62 of a little-endian entry is bit 6 of its last byte.
BIT62 = bytes((v >> 6) & 1 for v in range(256))


# Pages of the private writable mappings whose pagemap entry says "swapped" (bit 62). The
# entries' last bytes are picked out and tested a buffer at a time: a loop over tens of thousands
# of entries in the interpreter cost the emulated machine a second.
def pagemap_swapped():
    ranges = []
    with open('/proc/self/maps') as f:
        for line in f:
            parts = line.split()
            if parts[1].startswith('rw'):
                lo, hi = (int(x, 16) for x in parts[0].split('-'))
                ranges.append((lo, hi))
    n = 0
    with open('/proc/self/pagemap', 'rb') as pm:
        for lo, hi in ranges:
            pm.seek(lo // PAGE * 8)
            data = pm.read((hi - lo) // PAGE * 8)
            n += data[7::8].translate(BIT62).count(1)
    return n


def pushed_out(mb, seed, other_mb):
    b = fill(mb * MB, seed)
    # The second buffer takes the memory; the first one goes to swap meanwhile.
    other = fill(other_mb * MB, seed + 1)
    del other
    return b


def swap_report():
    vm = status_kb('self', 'VmSwap')
    sm = smaps_swap_kb()
    pm = pagemap_swapped() * 4
    print('on swap:', 'yes' if vm > 0 else 'no')
    # Read one after the other while reclaim goes on: they agree to within 1%.
    print('smaps agrees:', 'yes' if abs(sm - vm) * 100 <= vm else 'no %d %d' % (sm, vm))
    print('pagemap agrees:', 'yes' if abs(pm - vm) * 100 <= vm else 'no %d %d' % (pm, vm))


def hold(mb):
    b = pushed_out(mb, 0x51, mb)
    swap_report()
    print('pattern:', verdict(b, 0x51))


def fork(mb, dev):
    b = pushed_out(mb, 0x52, mb * 5 // 2)
    print('on swap:', 'yes' if status_kb('self', 'VmSwap') > 0 else 'no')
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(w)
        os.read(r, 1)
        os._exit(0 if bad_pages(b, 0x52) == 0 else 1)
    os.close(r)
    # The same entries at the fork; each side's interpreter has faulted a page or two back
    # since (its own objects), hence a margin of 16 pages against more than ten thousand.
    mine, child = status_kb('self', 'VmSwap'), status_kb(pid, 'VmSwap')
    print('child VmSwap equal:',
          'yes' if mine > 0 and abs(mine - child) <= 64 else 'no %d %d' % (mine, child))
    os.write(w, b'x')
    _, st = os.waitpid(pid, 0)
    print('child copy:', 'intact' if st == 0 else 'BAD')
    print('after the child:', verdict(b, 0x52))
    # Both alive across swapoff: each copy comes back.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(w)
        os.read(r, 1)
        os._exit(0 if bad_pages(b, 0x52) == 0 and status_kb('self', 'VmSwap') == 0 else 1)
    os.close(r)
    print('swapoff:', 'done' if os.system('swapoff ' + dev) == 0 else 'failed')
    os.write(w, b'x')
    _, st = os.waitpid(pid, 0)
    print('child after swapoff:', 'intact' if st == 0 else 'BAD')
    print('parent after swapoff:', verdict(b, 0x52), 'VmSwap', status_kb('self', 'VmSwap'))


def file_pattern(path, mb, mode):
    n = mb * MB
    if mode == 'w':
        with open(path, 'wb') as f:
            f.write(fill(n, 0x53))
        print('written')
    else:
        # Read a chunk at a time: memory is short once swap is gone.
        t, bad, off = template(0x53), 0, 0
        with open(path, 'rb') as f:
            while off < n:
                got = f.read(min(CHUNK, n - off))
                if not got or got != t[:len(got)]:
                    bad += 1
                    if not got:
                        break
                off += len(got)
        print('file:', 'intact' if bad == 0 else 'BAD %d' % bad)


def victim(mb, d):
    b = fill(mb * MB, 0x55)
    open(d + '/filled', 'w').close()
    with open(d + '/go') as f:
        f.read()
    # The shell that said go has pages on swap too, and touches some of them on its way to wait
    # for this process: only once it sleeps there is this process the one to ask the disk next
    # (a swap-in sleeps uninterruptibly, D, so S is the wait).
    for _ in range(500):
        with open('/proc/%d/stat' % os.getppid()) as f:
            if f.read().rsplit(')', 1)[1].split()[0] == 'S':
                break
        time.sleep(0.01)
    # The next request fails: the first page this reads back from swap.
    with open('/sys/module/ramblk/parameters/error_count', 'w') as f:
        f.write('1')
    print('read back:', verdict(b, 0x55), flush=True)


def hog():
    keep = []
    while True:
        keep.append(bytearray(8 * MB))


if __name__ == '__main__':
    cmd = sys.argv[1]
    if cmd == 'hold':
        hold(int(sys.argv[2]))
    elif cmd == 'fork':
        fork(int(sys.argv[2]), sys.argv[3])
    elif cmd == 'file':
        file_pattern(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif cmd == 'hog':
        hog()
    elif cmd == 'victim':
        victim(int(sys.argv[2]), sys.argv[3])
