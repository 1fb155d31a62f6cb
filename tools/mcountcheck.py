#!/usr/bin/env python3
"""Check the function-tracing call sites of a linked kernel image; the link fails when one is bad.

Every address in the table between __start_mcount_loc and __stop_mcount_loc must be the first
byte of a 5-byte call to mcount (0xE8 and the displacement to it) in the image's code: function
tracing rewrites exactly those 5 bytes at start-up, and a record that named anything else (a
function built without the hook, a site the linker moved or dropped) would have it overwrite
live code. A zero address is allowed (the kernel skips it).

  mcountcheck.py [--remove-on-failure] IMAGE
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sortextable import Elf32  # noqa: E402


def check(elf):
    """Messages for every bad record (empty when all are calls to mcount)."""
    syms = elf.symbols()
    for name in ('__start_mcount_loc', '__stop_mcount_loc', 'mcount'):
        if name not in syms:
            return ['no symbol %s' % name]
    start, stop, mcount = syms['__start_mcount_loc'], syms['__stop_mcount_loc'], syms['mcount']
    if stop < start or (stop - start) % 4:
        return ['call-site table of %d bytes' % (stop - start)]
    if start == stop:
        return []
    off = elf.file_offset(start)
    if off is None:
        return ['call-site table at %#x is not in the image' % start]
    errors = []
    for i in range((stop - start) // 4):
        (ip,) = struct.unpack_from('<I', elf.data, off + 4 * i)
        if not ip:
            continue
        site = elf.file_offset(ip)
        if site is None or elf.file_offset(ip + 4) != site + 4:
            errors.append('%#x: recorded site is not in the image\'s code' % ip)
            continue
        op, disp = struct.unpack_from('<Bi', elf.data, site)
        target = (ip + 5 + disp) & 0xffffffff
        if op != 0xe8 or target != mcount:
            errors.append('%#x: recorded site is not a call to mcount (%s)' %
                          (ip, elf.data[site:site + 5].hex(' ')))
    return errors


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--remove-on-failure', action='store_true')
    ap.add_argument('image')
    a = ap.parse_args()
    with open(a.image, 'rb') as f:
        elf = Elf32(f.read())
    errors = check(elf)
    for e in errors[:20]:
        sys.stderr.write('%s: %s\n' % (a.image, e))
    if len(errors) > 20:
        sys.stderr.write('%s: ... %d more\n' % (a.image, len(errors) - 20))
    if errors:
        if a.remove_on_failure:
            os.unlink(a.image)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
