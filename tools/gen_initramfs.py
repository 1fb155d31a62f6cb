#!/usr/bin/env python3
"""Packs an initial RAM file system: a "newc" cpio archive, gzip-compressed unless the output name
ends in ".cpio". The input is a list with one entry a line (blank lines and # comments skipped):

    dir   NAME MODE UID GID
    file  NAME SOURCE MODE UID GID
    slink NAME TARGET MODE UID GID
    nod   NAME MODE UID GID c|b MAJOR MINOR

MODE is octal permission bits. The output's suffix chooses the compression: ".cpio" none, ".gz" gzip,
".bz2", ".lzma", ".xz", ".lzo" and ".lz4" (legacy framing) through the host's own compressors. Every field of the archive that could differ from build to build
(times, inode numbers, device of origin) is fixed, so that equal inputs give equal archives."""
import argparse
import gzip
import os
import stat
import subprocess
import sys

TRAILER = "TRAILER!!!"


def header(ino, mode, uid, gid, nlink, size, rmajor, rminor, namesize):
    fields = [ino, mode, uid, gid, nlink, 0, size, 0, 0, rmajor, rminor, namesize, 0]
    return b"070701" + b"".join(b"%08X" % f for f in fields)


def pad4(n):
    return (4 - n % 4) % 4


def entry(ino, name, mode, uid, gid, data=b"", rdev=(0, 0), nlink=1):
    nameb = name.encode() + b"\0"
    out = header(ino, mode, uid, gid, nlink, len(data), rdev[0], rdev[1], len(nameb)) + nameb
    out += b"\0" * pad4(len(out))
    out += data + b"\0" * pad4(len(data))
    return out


def parse_line(words, base):
    """Returns (name, mode, uid, gid, data, rdev, nlink) for one list line."""
    kind = words[0]
    counts = {"dir": 5, "file": 6, "slink": 6, "nod": 8}
    if kind not in counts:
        raise ValueError("unknown entry type %r" % kind)
    if len(words) != counts[kind]:
        raise ValueError("%s takes %d fields, not %d" % (kind, counts[kind] - 1, len(words) - 1))
    name = words[1].lstrip("/")
    if not name or ".." in name.split("/"):
        raise ValueError("bad name %r" % words[1])
    if kind == "dir":
        perm, uid, gid = words[2:5]
        return name, stat.S_IFDIR | int(perm, 8), int(uid), int(gid), b"", (0, 0), 2
    if kind == "file":
        src, perm, uid, gid = words[2:6]
        with open(os.path.join(base, src), "rb") as f:
            data = f.read()
        return name, stat.S_IFREG | int(perm, 8), int(uid), int(gid), data, (0, 0), 1
    if kind == "slink":
        target, perm, uid, gid = words[2:6]
        return name, stat.S_IFLNK | int(perm, 8), int(uid), int(gid), target.encode(), (0, 0), 1
    perm, uid, gid, dev, major, minor = words[2:8]
    if dev not in ("c", "b"):
        raise ValueError("device type must be c or b, not %r" % dev)
    kind_bits = stat.S_IFCHR if dev == "c" else stat.S_IFBLK
    return name, kind_bits | int(perm, 8), int(uid), int(gid), b"", (int(major), int(minor)), 1


def build(lines, base="."):
    out = bytearray()
    ino = 721
    for number, line in enumerate(lines, 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        try:
            name, mode, uid, gid, data, rdev, nlink = parse_line(line.split(), base)
        except (ValueError, OSError) as e:
            raise SystemExit("gen_initramfs: line %d: %s" % (number, e))
        out += entry(ino, name, mode, uid, gid, data, rdev, nlink)
        ino += 1
    out += entry(0, TRAILER, 0, 0, 0)
    return bytes(out)


# Host compressors by output suffix; gzip is done here, reproducibly (no name, no time).
COMPRESSORS = {
    ".bz2": ["bzip2", "-9", "-c"],
    ".lzma": ["xz", "--format=lzma", "-6", "-c"],
    ".xz": ["xz", "--check=crc32", "-6", "-c"],
    ".lzo": ["lzop", "-9", "-c"],
    ".lz4": ["lz4", "-l", "-9", "-c"],
}


def compress(archive, output):
    """The archive as the output name's suffix asks for it."""
    if output.endswith(".cpio"):
        return archive
    for suffix, cmd in COMPRESSORS.items():
        if output.endswith(suffix):
            return subprocess.run(cmd, input=archive, capture_output=True, check=True).stdout
    return gzip.compress(archive, 9, mtime=0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("list", help="the entry list")
    ap.add_argument("output", help="the archive (.cpio, .cpio.gz, .cpio.xz, ...)")
    ap.add_argument("--base", default=".", help="folder that file SOURCEs are relative to")
    a = ap.parse_args()
    with open(a.list) as f:
        archive = build(f.read().splitlines(), a.base)
    tmp = a.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(compress(archive, a.output))
    os.replace(tmp, a.output)


if __name__ == "__main__":
    sys.exit(main())
