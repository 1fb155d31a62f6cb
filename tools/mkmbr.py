#!/usr/bin/env python3
"""A DOS-labelled disk image made on the host, for usr/distro/disk.sh.

  mkmbr.py OUT.img.gz

Writes, gzip-compressed, the head of a 64 MiB disk (the memory disk's size) holding only
partition records: the boot record at sector 0 with three primaries and an extended partition,
and in the extended partition a chain of two records with one logical partition each. The layout
is the one disk.sh gives sfdisk, so the kernel must list the same partitions for both. The image
ends with the last record: disk.sh writes it sparsely, so the zeros of the rest of the disk would
write nothing, and the guest would only spend its time unpacking them. Deterministic.
"""
import gzip
import struct
import sys

SECTOR = 512
SECTORS = 131072
DISK_ID = 0x1234abcd

# (start, size, type) of the primaries, in slot order; the extended one holds the logicals.
PRIMARIES = [(2048, 8192, 0x83), (10240, 2, 0x83), (12288, 8192, 0x83), (20480, 40960, 0x05)]
# (record sector, start, size) of each logical partition: the record leads its partition.
LOGICALS = [(20480, 22528, 8192), (30720, 32768, 8192)]


def entry(start, size, typ):
    # No CHS addresses: the kernel reads only the LBA fields (and the type).
    return struct.pack("<B3sB3sII", 0, b"\0\0\0", typ, b"\0\0\0", start, size)


def record(entries, disk_id=None):
    rec = bytearray(SECTOR)
    if disk_id is not None:
        rec[440:444] = struct.pack("<I", disk_id)
    for slot, e in enumerate(entries):
        rec[446 + 16 * slot:462 + 16 * slot] = e
    rec[510:512] = b"\x55\xaa"
    return bytes(rec)


def image():
    img = bytearray(SECTORS * SECTOR)

    def put(sector, data):
        img[sector * SECTOR:(sector + 1) * SECTOR] = data

    put(0, record([entry(*p) for p in PRIMARIES], DISK_ID))
    ext_start = PRIMARIES[3][0]
    for i, (rec, start, size) in enumerate(LOGICALS):
        # The data entry is relative to its own record; the link to the next record is
        # relative to the extended partition's start.
        ents = [entry(start - rec, size, 0x83)]
        if i + 1 < len(LOGICALS):
            nxt = LOGICALS[i + 1][0]
            ents.append(entry(nxt - ext_start, LOGICALS[i + 1][2] + (LOGICALS[i + 1][1] - nxt),
                              0x05))
        put(rec, record(ents))
    return bytes(img[:(LOGICALS[-1][0] + 1) * SECTOR])


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as f:
        f.write(gzip.compress(image(), mtime=0))


if __name__ == "__main__":
    main()
