#!/usr/bin/env python3
"""Host tests of the option ROM writer. Ends "N passed, N failed"."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import optionrom  # noqa: E402


class OptionRom(unittest.TestCase):
    def test_layout(self):
        # (size, vendor, device, class)
        for size, vendor, device, class_code in [(2048, 0x8086, 0x10d3, 0x020000),
                                                 (512, 0x1234, 0x1111, 0x030000)]:
            rom = optionrom.image(vendor, device, class_code, size)
            self.assertEqual(len(rom), size)
            self.assertEqual(rom[:2], b'\x55\xaa')
            self.assertEqual(rom[2] * 512, size)
            self.assertEqual(sum(rom) & 0xff, 0)
            pcir = struct.unpack_from('<H', rom, 0x18)[0]
            self.assertEqual(rom[pcir:pcir + 4], b'PCIR')
            self.assertEqual(struct.unpack_from('<HH', rom, pcir + 4), (vendor, device))
            self.assertEqual(int.from_bytes(rom[pcir + 0xd:pcir + 0x10], 'little'), class_code)
            self.assertEqual(struct.unpack_from('<H', rom, pcir + 0x10)[0] * 512, size)
            self.assertEqual(rom[pcir + 0x15] & 0x80, 0x80)

    def test_sizes_refused(self):
        for size in (0, 1000, 256 * 512):
            with self.assertRaises(ValueError):
                optionrom.image(0x8086, 0x10d3, 0x020000, size)


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=0).result
    failed = len(result.failures) + len(result.errors)
    print('%d passed, %d failed' % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
