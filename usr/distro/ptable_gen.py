#!/usr/bin/env python3
"""Crafted partition-table sectors for usr/distro/ptable.sh, for a disk of 131072 sectors.

Writes OUT/sectors.bin (the sectors, one after another) and OUT/sectors.map, one line per run of
sectors of an image: "NAME FIRST COUNT INDEX" (write COUNT sectors from INDEX of sectors.bin at
FIRST). The images: LDM, Ultrix, Karma and ICS tables the kernel lists, and a bounded corpus of
broken GPT, LDM and other labels (with seeded byte flips of the good ones) that it must refuse
or cut to the disk. Everything is deterministic.
"""
import os
import random
import struct
import sys
import zlib

DISK = 131072


class Image:
    def __init__(self, name):
        self.name = name
        self.sect = {}

    def s(self, n):
        return self.sect.setdefault(n, bytearray(512))

    def put(self, n, off, data):
        self.s(n)[off:off + len(data)] = data


def mbr(img, entries, sig=True):
    d = img.s(0)
    for slot, typ, start, size in entries:
        d[446 + 16 * slot + 4] = typ
        d[446 + 16 * slot + 8:446 + 16 * slot + 16] = struct.pack("<II", start, size)
    if sig:
        d[510:512] = b"\x55\xaa"


# ---- GPT ------------------------------------------------------------------------------------

def gpt(name, nents=128, entsize=128, hsize=92, entries=None, pent=2, alt=DISK - 1,
        crc_len=None):
    img = Image(name)
    mbr(img, [(0, 0xEE, 1, DISK - 1)])
    if entries is None:
        entries = [(0, 2048, 10239), (2, 20480, 36863)]
    arr = bytearray(min(nents * entsize & 0xFFFFFFFF, 64 * 1024))
    for idx, start, end in entries:
        o = idx * entsize
        if o + 128 > len(arr):
            continue
        arr[o:o + 16] = bytes(range(0x10, 0x20))
        arr[o + 16:o + 32] = bytes([idx] * 16)
        arr[o + 32:o + 48] = struct.pack("<QQ", start, end)
    acrc = zlib.crc32(bytes(arr[:crc_len if crc_len is not None else len(arr)]))
    for my, other, ents in ((1, alt, pent), (alt, 1, alt - 32)):
        h = bytearray(512)
        h[0:8] = b"EFI PART"
        struct.pack_into("<IIIIQQQQ", h, 8, 0x10000, hsize, 0, 0, my, other, 34, DISK - 34)
        h[56:72] = bytes(range(16))
        struct.pack_into("<QIII", h, 72, ents, nents, entsize, acrc)
        struct.pack_into("<I", h, 16, zlib.crc32(bytes(h[:min(hsize, 512)])))
        if my < DISK:
            img.put(my, 0, h)
        for i in range(0, len(arr), 512):
            chunk = arr[i:i + 512]
            if any(chunk) and ents + i // 512 < DISK:
                img.put(ents + i // 512, 0, chunk)
    return img


# ---- LDM ------------------------------------------------------------------------------------

BASE = DISK - 2048
GUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"


def vnum(v, n=1):
    return bytes([n]) + v.to_bytes(n, "big")


def vstr(s):
    return bytes([len(s)]) + s.encode()


def ldm(name, vblk=128, last=8, state=1, config=BASE, parts=None, tweak=None):
    img = Image(name)
    mbr(img, [(0, 0x42, 63, DISK - 63)])
    for at in (6, config + 1856, config + 2047):
        p = bytearray(512)
        p[0:8] = b"PRIVHEAD"
        struct.pack_into(">HH", p, 0x0C, 2, 12)
        p[0x30:0x30 + 36] = GUID.encode()
        struct.pack_into(">QQQQ", p, 0x11B, 63, BASE - 63, config, 2048)
        if at < DISK:
            img.put(at, 0, p)
    for off in (1, 2, 2045, 2046):
        t = bytearray(512)
        t[0:8] = b"TOCBLOCK"
        t[0x24:0x2A] = b"config"
        struct.pack_into(">QQ", t, 0x2E, 17, 1000)
        t[0x46:0x49] = b"log"
        struct.pack_into(">QQ", t, 0x50, 1800, 100)
        if config + off < DISK:
            img.put(config + off, 0, t)
    v = bytearray(512)
    v[0:4] = b"VMDB"
    struct.pack_into(">IIIHHH", v, 4, last, vblk, 512, state, 4, 10)
    if config + 17 < DISK:
        img.put(config + 17, 0, v)
    if parts is None:
        parts = [(20000, 4096, 3), (100, 1000, 3), (5000, 10, 9)]
    recs = [(0x45, vnum(1) + vstr("grp") + bytes(44), 6 + 44),
            (0x44, vnum(3) + vstr("Disk1") + bytes.fromhex(GUID.replace("-", "")) + bytes(29),
             8 + 45)]
    for i, (start, size, disk) in enumerate(parts):
        f = vnum(10 + i) + vstr("Disk1-0%d" % i) + bytes(12) + struct.pack(">QQ", start, 0)
        f += vnum(size, 8) + vnum(0x77) + vnum(disk)
        recs.append((0x33, f, len(f)))
    for slot, (typ, fields, length) in enumerate(recs):
        b = bytearray(max(vblk, 128))
        b[0:4] = b"VBLK"
        struct.pack_into(">IIHH", b, 4, slot + 1, slot + 1, 0, 1)
        b[0x13] = typ
        struct.pack_into(">I", b, 0x14, length)
        b[0x18:0x18 + len(fields)] = fields[:vblk - 0x18]
        sector = config + 18 + slot * vblk // 512
        if sector < DISK:
            img.put(sector, slot * vblk % 512, b[:min(vblk, 512)])
    if tweak:
        tweak(img)
    return img


# ---- the others -----------------------------------------------------------------------------

def ics(name, entries=((2048, 4096), (8192, -1024)), mark=True):
    img = Image(name)
    d = img.s(0)
    for i, (start, size) in enumerate(entries):
        struct.pack_into("<Ii", d, 8 * i, start, size)
    struct.pack_into("<I", d, 508, (0x50617274 + sum(d[:508])) & 0xFFFFFFFF)
    if mark:
        img.put(8192, 0, b"NorvoPart")
    return img


def ultrix(name, entries=((1000, 64), (0, 0), (500, 2000))):
    img = Image(name)
    label = struct.pack("<II", 0x032957, 1)
    for n, off in list(entries) + [(0, 0)] * (8 - len(entries)):
        label += struct.pack("<iI", n, off)
    img.put(31, 440, label)
    return img


def karma(name, entries=((0x4D, 46, 5000), (0x83, 6000, 100))):
    img = Image(name)
    d = img.s(0)
    for i, (typ, off, size) in enumerate(entries):
        d[270 + 16 * i + 4] = typ
        struct.pack_into("<II", d, 270 + 16 * i + 8, off, size)
    d[510:512] = struct.pack("<H", 0xAB56)
    return img


def rdb_sum(b):
    b[8:12] = b"\0\0\0\0"
    n = struct.unpack(">I", b[4:8])[0] & 0x7F
    s = sum(struct.unpack(">%dI" % n, bytes(b[:4 * n]))) & 0xFFFFFFFF
    b[8:12] = struct.pack(">I", (-s) & 0xFFFFFFFF)


def amiga(name, blksize=512, surfaces=2, bpt=32, low=2, high=11):
    img = Image(name)
    r = img.s(0)
    r[0:4] = b"RDSK"
    struct.pack_into(">I", r, 4, 64)
    struct.pack_into(">I", r, 16, blksize)
    struct.pack_into(">I", r, 28, 1)
    rdb_sum(r)
    p = img.s(max(1, blksize // 512))
    p[0:4] = b"PART"
    struct.pack_into(">I", p, 4, 64)
    env = 128
    for word, v in ((3, surfaces), (4, 1), (5, bpt), (6, 2), (9, low), (10, high),
                    (16, 0x444F5301)):
        struct.pack_into(">I", p, env + 4 * word, v)
    rdb_sum(p)
    return img


def sun(name, heads=255, spt=63, cyl=2, nsect=1000):
    img = Image(name)
    d = img.s(0)
    struct.pack_into(">HH", d, 436, heads, spt)
    struct.pack_into(">II", d, 444, cyl, nsect)
    struct.pack_into(">H", d, 508, 0xDABE)
    x = 0
    for i in range(255):
        x ^= struct.unpack(">H", d[2 * i:2 * i + 2])[0]
    struct.pack_into(">H", d, 510, x)
    return img


def mac(name, bs=512, count=3):
    img = Image(name)
    img.put(0, 0, struct.pack(">HH", 0x4552, bs))
    for i in range(1, 4):
        e = struct.pack(">HHIII", 0x504D, 0, count, 100 * i, 50)
        pos = i * bs
        img.put(pos // 512, pos % 512, e[:512 - pos % 512])
    return img


def atari_loop(name):
    img = Image(name)
    d = img.s(0)
    d[454:466] = b"\x01XGM" + struct.pack(">II", 100, 1000)
    x = img.s(100)
    x[454:466] = b"\x01GEM" + struct.pack(">II", 1, 10)
    x[466:478] = b"\x01XGM" + struct.pack(">II", 0, 1000)   # back to itself
    return img


def flips(img, n, rng):
    """n copies of img with a few bytes of its sectors set at random."""
    out = []
    keys = sorted(img.sect)
    for k in range(n):
        m = Image("%s-flip%d" % (img.name, k))
        for s in keys:
            m.sect[s] = bytearray(img.sect[s])
        for _ in range(rng.randint(1, 4)):
            s = rng.choice(keys)
            m.sect[s][rng.randrange(512)] = rng.randrange(256)
        out.append(m)
    return out


def images():
    rng = random.Random(91)
    good = [ldm("ldm"), ultrix("ultrix"), karma("karma"), ics("ics")]
    corpus = [
        # The count times 128 wraps to 128 bytes in 32 bits; the CRC covers those.
        gpt("gpt-count-wraps", nents=0x2000001, crc_len=128),
        gpt("gpt-count-max", nents=0xFFFFFFFF),
        gpt("gpt-no-entries", nents=0),
        gpt("gpt-entry-256", entsize=256),
        gpt("gpt-header-91", hsize=91),
        gpt("gpt-header-513", hsize=513),
        gpt("gpt-array-past-end", nents=4096, pent=DISK - 100),
        gpt("gpt-reversed", entries=[(0, 9000, 100), (1, 2048, 4095)]),
        gpt("gpt-out-of-range", entries=[(0, 2048, DISK), (1, DISK + 5, DISK + 10),
                                          (3, 100, 2**64 - 1)]),
        gpt("gpt-alt-huge", alt=2**64 - 2),
        ldm("ldm-config-past-end", config=DISK - 100),
        ldm("ldm-vblk-16", vblk=16, last=64),
        ldm("ldm-size-times-count", vblk=0x10000, last=0x10001),
        ldm("ldm-huge-part", parts=[(2**64 - 2, 2**32, 3), (DISK - 10, 1000, 3)]),
        ldm("ldm-uncommitted", state=2),
        ics("ics-full", entries=[(1000 + i, -(2**31)) for i in range(63)], mark=False),
        amiga("amiga-block-1000", blksize=1000),
        amiga("amiga-block-0", blksize=0),
        amiga("amiga-huge", surfaces=0xFFFFFFFF, bpt=0xFFFFFFFF, low=0, high=0xFFFFFFFE),
        sun("sun-huge", heads=0xFFFF, spt=0xFFFF, cyl=0xFFFFFFFF, nsect=0xFFFFFFFF),
        mac("mac-block-600", bs=600),
        mac("mac-block-1", bs=1),
        mac("mac-count-255", count=255),
        atari_loop("atari-loop"),
        ultrix("ultrix-negative", entries=((-1, 5), (2**31 - 1, 2**32 - 1))),
    ]
    for g in good + [gpt("gpt"), amiga("amiga"), sun("sun")]:
        corpus += flips(g, 6, rng)
    return good + corpus


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    index = 0
    with open(os.path.join(out, "sectors.bin"), "wb") as b, \
            open(os.path.join(out, "sectors.map"), "w") as m:
        for img in images():
            keys = sorted(img.sect)
            i = 0
            while i < len(keys):
                j = i
                while j + 1 < len(keys) and keys[j + 1] == keys[j] + 1:
                    j += 1
                m.write("%s %d %d %d\n" % (img.name, keys[i], j - i + 1, index))
                for k in keys[i:j + 1]:
                    b.write(img.sect[k])
                index += j - i + 1
                i = j + 1


if __name__ == "__main__":
    main()
