#!/usr/bin/env python3
"""The error-source fixtures of the boots that load their own firmware tables (-acpitable): a
hardware error source table with one polled generic source, the memory image the source points
at (put in place by QEMU's loader device, in RAM the command line reserves), and a table with two
hardware error devices, of which only the first may bind.

  apei_vectors.py OUTDIR"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aml_asm import DefinitionBlock, Device, Name, EisaId, Method, Notify  # noqa: E402

# Where the source's status register and its block lie (the boot reserves 64 KiB there).
GHES_AREA = 0x7000000
GHES_BLOCK = GHES_AREA + 0x10
SOURCE_ID = 1

CPER_SEC_PLATFORM_MEM = bytes.fromhex("1411bca5646fde4eb8633e83ed7c83b1")


def table(sig, table_id, body, revision=1):
    length = 36 + len(body)
    hdr = struct.pack("<4sIBB6s8sI4sI", sig, length, revision, 0, b"NORVO ",
                      table_id.ljust(8, b" "), 1, b"NRVO", 1)
    t = bytearray(hdr + body)
    t[9] = (-sum(t)) & 0xFF
    return bytes(t)


def gar(space, width, offset, access, address):
    return struct.pack("<BBBBQ", space, width, offset, access, address)


def ghes_entry(source_id, notify_type, poll_ms, status_addr, block_len, enabled=1):
    notify = struct.pack("<BBHIIIIII", notify_type, 28, 0, poll_ms, 0, 0, 0, 0, 0)
    return (struct.pack("<HHHBBIII", 9, source_id, 0xFFFF, 0, enabled, 1, 1, 4096) +
            gar(0, 64, 0, 4, status_addr) + notify + struct.pack("<I", block_len))


def hest(*entries):
    return table(b"HEST", b"HESTPOLL", struct.pack("<I", len(entries)) + b"".join(entries))


def mem_section(severity, phys):
    # Physical address, node and card valid.
    body = struct.pack("<QQQQ", 0x2 | 0x8 | 0x10, 0, phys, 0) + struct.pack("<8H", 1, 2, 0, 0, 0, 0, 0, 0)
    body += struct.pack("<QQQBBHHH", 0, 0, 0, 0, 0, 0, 0, 0)
    assert len(body) == 80
    gdata = CPER_SEC_PLATFORM_MEM + struct.pack("<IHBBI", severity, 0x201, 0, 0, len(body))
    gdata += bytes(16) + bytes(20)
    assert len(gdata) == 64
    return gdata + body


def ghes_image():
    section = mem_section(2, 0x1234000)
    block = struct.pack("<IIIII", 1, 0, 0, len(section), 2) + section
    image = struct.pack("<Q", GHES_BLOCK).ljust(0x10, b"\0") + block
    return image


def hed_pair():
    # NTFY raises the notification firmware raises when records wait.
    return DefinitionBlock("SSDT", 2, "HEDPAIR",
                           Device("\\_SB.HED0", Name("_HID", EisaId("PNP0C33"))),
                           Device("\\_SB.HED1", Name("_HID", EisaId("PNP0C33"))),
                           Method("\\_SB.NTFY", 0, Notify("\\_SB.HED0", 0x80)))


FILES = {
    "hest_poll.aml": hest(ghes_entry(SOURCE_ID, 0, 1000, GHES_AREA, 4096)),
    "ghes_block.bin": ghes_image(),
    "hed_pair.aml": hed_pair(),
}


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for name, data in sorted(FILES.items()):
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
