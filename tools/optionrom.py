#!/usr/bin/env python3
"""Write a minimal legacy option ROM for a PCI function, for the emulator to hand its firmware.

The image is what the BIOS looks for in an adapter's ROM: the 0x55 0xAA signature, the length in
512-byte blocks, an initialisation entry (a far return: the image sets nothing up), and a PCI
data structure naming the function's vendor, device and class, marked as the last image. Its
bytes add up to 0 modulo 256.

  optionrom.py --vendor 0x8086 --device 0x10d3 --class 0x020000 [--size 2048] --out FILE
"""
import argparse
import struct

PCIR_OFFSET = 0x20


def image(vendor, device, class_code, size=2048):
    if size % 512 or not 512 <= size <= 255 * 512:
        raise ValueError('size must be a multiple of 512 up to 127.5 KB')
    rom = bytearray(size)
    rom[0:2] = b'\x55\xaa'
    rom[2] = size // 512
    rom[3] = 0xcb  # retf
    struct.pack_into('<H', rom, 0x18, PCIR_OFFSET)
    rom[PCIR_OFFSET:PCIR_OFFSET + 4] = b'PCIR'
    # vendor, device, device list (none), structure length, revision, class code (3 bytes, low
    # byte first), image length, code revision, code type (x86), indicator (last image).
    struct.pack_into('<HHHHB', rom, PCIR_OFFSET + 4, vendor, device, 0, 0x18, 0)
    rom[PCIR_OFFSET + 0xd:PCIR_OFFSET + 0x10] = class_code.to_bytes(3, 'little')
    struct.pack_into('<HHBB', rom, PCIR_OFFSET + 0x10, size // 512, 0, 0, 0x80)
    rom[-1] = -sum(rom[:-1]) & 0xff
    return bytes(rom)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--vendor', type=lambda s: int(s, 0), required=True)
    ap.add_argument('--device', type=lambda s: int(s, 0), required=True)
    ap.add_argument('--class', dest='class_code', type=lambda s: int(s, 0), required=True)
    ap.add_argument('--size', type=int, default=2048)
    ap.add_argument('--out', required=True)
    a = ap.parse_args()
    with open(a.out, 'wb') as f:
        f.write(image(a.vendor, a.device, a.class_code, a.size))


if __name__ == '__main__':
    main()
