#!/usr/bin/env python3
"""Packs the large initial RAM file system of the loader's boot test: the test init, the check
program as /tests/initrd_check, SIZE MB of pseudo-random data as /big.bin and its size and CRC-32
as /big.crc ("SIZE CRC"). Uncompressed, so that the archive is as large as the data and quick to
make; the same seed gives the same archive."""
import argparse
import os
import random
import stat
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import gen_initramfs  # noqa: E402


def archive(base, size, seed):
    data = random.Random(seed).randbytes(size)
    crc = b"%d %08x\n" % (len(data), zlib.crc32(data))
    lines = ["dir /dev 0755 0 0", "nod /dev/console 0600 0 0 c 5 1", "dir /tests 0755 0 0",
             "file /init testinit 0755 0 0", "file /tests/initrd_check initrd_check 0755 0 0"]
    parts = []
    ino = 721
    for line in lines:
        name, mode, uid, gid, content, rdev, nlink = gen_initramfs.parse_line(line.split(), base)
        parts.append(gen_initramfs.entry(ino, name, mode, uid, gid, content, rdev, nlink))
        ino += 1
    parts.append(gen_initramfs.entry(ino, "big.bin", stat.S_IFREG | 0o444, 0, 0, data))
    parts.append(gen_initramfs.entry(ino + 1, "big.crc", stat.S_IFREG | 0o444, 0, 0, crc))
    parts.append(gen_initramfs.entry(0, gen_initramfs.TRAILER, 0, 0, 0))
    return parts


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("output")
    ap.add_argument("--base", required=True, help="folder of the built user programs")
    ap.add_argument("--size-mb", type=int, default=100)
    ap.add_argument("--seed", type=int, default=2026)
    a = ap.parse_args()
    tmp = a.output + ".tmp"
    with open(tmp, "wb") as f:
        for part in archive(a.base, a.size_mb << 20, a.seed):
            f.write(part)
    os.replace(tmp, a.output)


if __name__ == "__main__":
    sys.exit(main())
