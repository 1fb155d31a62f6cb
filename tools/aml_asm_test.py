#!/usr/bin/env python3
"""Host tests of the AML assembler the interpreter's test tables are made with: the encodings
the interpreter's parser must see exactly. Ends "N passed, N failed"."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import aml_asm as a  # noqa: E402
import aml_vectors  # noqa: E402


class Encodings(unittest.TestCase):
    def test_package_lengths_count_themselves(self):
        cases = [  # body bytes, encoding
            (0, b"\x01"), (0x3e, b"\x3f"),                 # one byte up to 63 in all
            (0x3f, b"\x41\x04"),                           # 64 needs two: 0x40 + 1
            (0xffd, b"\x4f\xff"), (0xffe, b"\x81\x00\x01"),  # 4095 in two, 4097 in three
        ]
        for n, enc in cases:
            self.assertEqual(a.pkg_length(n), enc, n)
            lead = enc[0]
            total = (lead & 0x3f) if lead < 0x40 else (lead & 0x0f) | sum(
                b << (4 + 8 * i) for i, b in enumerate(enc[1:]))
            self.assertEqual(total, n + len(enc))

    def test_name_strings(self):
        cases = [
            ("_SB", b"_SB_"), ("\\_SB.PCI0", b"\\\x2e_SB_PCI0"),
            ("^^FOO", b"^^FOO_"), ("\\A.B.C", b"\\\x2f\x03A___B___C___"), ("\\", b"\\\x00"),
        ]
        for path, enc in cases:
            self.assertEqual(a.name_string(path), enc, path)
        with self.assertRaises(ValueError):
            a.name_string("TOOLONG")

    def test_integers_take_the_smallest_form(self):
        cases = [(0, b"\x00"), (1, b"\x01"), (2, b"\x0a\x02"), (0x100, b"\x0b\x00\x01"),
                 (0x10000, b"\x0c\x00\x00\x01\x00"), (1 << 32, b"\x0e" + (1 << 32).to_bytes(8, "little")),
                 (2**64 - 1, b"\xff")]
        for v, enc in cases:
            self.assertEqual(a.Integer(v), enc, v)

    def test_eisa_id(self):
        self.assertEqual(a.EisaId("PNP0A03"), b"\x0c\x41\xd0\x0a\x03")

    def test_operators_fill_an_empty_target(self):
        self.assertEqual(a.Add(1, 2), b"\x72\x01\x0a\x02\x00")
        self.assertEqual(a.Add(1, 2, a.Local(0)), b"\x72\x01\x0a\x02\x60")
        self.assertEqual(a.LNotEqual(1, 2), b"\x92\x93\x01\x0a\x02")
        with self.assertRaises(TypeError):
            a.Add(1)

    def test_field_units(self):
        field = a.Field("REG", a.ByteAcc, [("F0", 8), ("", 0x40), ("F1", 1)])
        self.assertEqual(field, b"\x5b\x81\x13" + b"REG_" + b"\x01" + b"F0__\x08" + b"\x00\x40\x04" +
                         b"F1__\x01")


class Tables(unittest.TestCase):
    def test_definition_block_header_and_checksum(self):
        t = a.DefinitionBlock("SSDT", 2, "TEST", a.Name("\\X", 1))
        sig, length, rev = struct.unpack_from("<4sIB", t)
        self.assertEqual((sig, length, rev), (b"SSDT", len(t), 2))
        self.assertEqual(sum(t) % 256, 0)
        self.assertEqual(t[36:], b"\x08\\X___\x01")

    def test_every_vector_is_a_table(self):
        bad = {"bad_checksum", "bad_length"}
        for name, t in aml_vectors.TABLES.items():
            length = struct.unpack_from("<I", t, 4)[0]
            if name not in bad:
                self.assertEqual(length, len(t), name)
                self.assertEqual(sum(t) % 256, 0, name)
        self.assertNotEqual(sum(aml_vectors.TABLES["bad_checksum"]) % 256, 0)

    def test_override_files_fail_one_check_each(self):
        o = aml_vectors.OVERRIDE
        good = o["override_dsdt"]
        self.assertEqual((good[:4], good[16:24]), (b"DSDT", b"BXPC    "))
        self.assertEqual((struct.unpack_from("<I", good, 4)[0], sum(good) % 256), (len(good), 0))
        self.assertLess(len(o["override_short"]), 36)
        u = o["override_unknown"]
        self.assertEqual((u[:4], struct.unpack_from("<I", u, 4)[0], sum(u) % 256),
                         (b"NRVO", len(u), 0))
        self.assertNotEqual(struct.unpack_from("<I", o["override_length"], 4)[0],
                            len(o["override_length"]))
        c = o["override_checksum"]
        self.assertEqual((struct.unpack_from("<I", c, 4)[0], c[:4]), (len(c), b"DSDT"))
        self.assertNotEqual(sum(c) % 256, 0)


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=1).result
    failed = len({getattr(t, 'test_case', t).id() for t, _ in result.failures + result.errors})
    print('%d passed, %d failed' % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
