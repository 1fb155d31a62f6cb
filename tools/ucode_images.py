#!/usr/bin/env python3
"""Build made-up microcode files for the early-loading boots, each in an uncompressed "newc"
cpio archive as the boot loader places it at the start of the initial RAM file system.

  ucode_images.py --case CASE --out FILE

Cases:
  intel-good    GenuineIntel.bin: two images of one signature (revisions 2 and 3, the higher
                second), one of another model, one matching only through its extended table
  intel-corrupt a good image for the CPU, then one with a flipped data bit, then another good one
  intel-200     200 images of one family and model with distinct platform flags (more than the
                128 the loader keeps), then a truncated image
  amd-two       AuthenticAMD.bin: two containers, the boot CPU's signature only in the second
  amd-corrupt   a container whose table size runs past the file, then a good one

No vendor data: every image is header, a counting pattern and the checksums the format asks for.
"""
import argparse
import struct


def intel_image(sig, pf, rev, data_words=8, ext=()):
    data = [(0x1000 + i) & 0xffffffff for i in range(data_words)]
    datasize = 4 * data_words
    ext_size = 20 + 12 * len(ext) if ext else 0
    total = 48 + datasize + ext_size
    hdr = [1, rev, 0x12252026, sig, 0, 1, pf, datasize, total, 0, 0, 0]
    hdr[4] = (-(sum(hdr) + sum(data))) & 0xffffffff
    out = struct.pack('<12I', *hdr) + struct.pack('<%dI' % data_words, *data)
    if ext:
        entries = []
        for s, p in ext:
            entries += [s, p, (sig + pf + hdr[4] - s - p) & 0xffffffff]
        table = [len(ext), 0, 0, 0, 0]
        table[1] = (-(sum(table) + sum(entries))) & 0xffffffff
        out += struct.pack('<5I', *table) + struct.pack('<%dI' % len(entries), *entries)
    return out


def amd_patch(patch_id, rev_id, size=64):
    hdr = struct.pack('<IIHBBIIIHBBB3s8I', 0x20261225, patch_id, 0, 0, 0, 0, 0, 0, rev_id, 0,
                      0, 0, b'\0\0\0', *([0] * 8))
    return struct.pack('<II', 1, size) + hdr + bytes(size - 64)


def amd_container(table, patches, table_size=None):
    t = b''.join(struct.pack('<IIIHH', s, 0, 0, i, 0) for s, i in table) + bytes(16)
    size = len(t) if table_size is None else table_size
    return struct.pack('<III', 0x00414D44, 0, size) + t + b''.join(patches)


def cpio(name, data):
    out = b''
    ino = 1
    for path, mode, body in [('kernel', 0o40755, b''), ('kernel/x86', 0o40755, b''),
                             ('kernel/x86/microcode', 0o40755, b''), (name, 0o100644, data),
                             ('TRAILER!!!', 0, b'')]:
        nm = path.encode() + b'\0'
        hdr = '070701' + ''.join('%08X' % v for v in
                                 [ino, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(nm), 0])
        ino += 1
        ent = hdr.encode() + nm
        ent += bytes(-len(ent) % 4) + body
        out += ent + bytes(-len(ent) % 4)
    return out + bytes(-len(out) % 512)


def build(case):
    intel = 'kernel/x86/microcode/GenuineIntel.bin'
    amd = 'kernel/x86/microcode/AuthenticAMD.bin'
    if case == 'intel-good':
        return cpio(intel, intel_image(0x106a3, 1, 2) + intel_image(0x206c2, 1, 5) +
                    intel_image(0x106a3, 1, 3) + intel_image(0x306c3, 2, 4, ext=[(0x106a5, 1)]))
    if case == 'intel-corrupt':
        bad = bytearray(intel_image(0x106a3, 1, 3))
        bad[52] ^= 1
        return cpio(intel, intel_image(0x106a3, 1, 2) + bytes(bad) + intel_image(0x106a3, 1, 4))
    if case == 'intel-200':
        body = b''.join(intel_image(0x106a3, 1 << 8 | i, 2 + i) for i in range(200))
        return cpio(intel, body + intel_image(0x106a3, 1, 300)[:40])
    if case == 'amd-two':
        first = amd_container([(0x00100f22, 0x1022)], [amd_patch(0x010000d9, 0x1022)])
        second = amd_container([(0x00600f12, 0x6012)],
                               [amd_patch(0x06000700, 0x6012, 128), amd_patch(0x06000800, 0x6012)])
        return cpio(amd, first + second)
    if case == 'amd-corrupt':
        bad = amd_container([(0x00600f12, 0x6012)], [amd_patch(0x06000700, 0x6012)],
                            table_size=0x7ffffff0)
        return cpio(amd, bad + amd_container([(0x00600f12, 0x6012)], [amd_patch(0x06000800, 0x6012)]))
    raise SystemExit('unknown case ' + case)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--case', required=True)
    ap.add_argument('--out', required=True)
    a = ap.parse_args()
    with open(a.out, 'wb') as f:
        f.write(build(a.case))


if __name__ == '__main__':
    main()
