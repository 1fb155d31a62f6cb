#!/usr/bin/env python3
"""Host tests of the attribute-table generator. Ends "N passed, N failed"."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_inat_tables as gen  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MAP = os.path.join(HERE, '..', 'arch', 'x86', 'lib', 'x86-opcode-map.txt')


def attrs(text):
    return gen.parse(text.splitlines())


class Forms(unittest.TestCase):
    def test_operands_give_attributes(self):
        cases = [
            ('ADD Eb,Gb', 'INAT_MODRM'),
            ('FXSAVE M', 'INAT_MODRM'),
            ('ADD eAX,Iz', 'INAT_MAKE_IMM(INAT_IMM_VWORD32)'),
            ('MOV r,Iv', 'INAT_MAKE_IMM(INAT_IMM_VWORD)'),
            ('ENTER Iw,Ib', 'INAT_MAKE_IMM(INAT_IMM_WORD) | INAT_SCNDIMM'),
            ('CALLF Ap', 'INAT_MAKE_IMM(INAT_IMM_PTR)'),
            ('MOV AL,Ob', 'INAT_MOFFSET'),
            ('JCC Jb (f64)', 'INAT_MAKE_IMM(INAT_IMM_BYTE) | INAT_FORCE64'),
            ('IMUL Gv,Ev,Ib', 'INAT_MAKE_IMM(INAT_IMM_BYTE) | INAT_MODRM'),
            ('VBLENDV Vx,Hx,Wx,Lx (v1)',
             'INAT_MAKE_IMM(INAT_IMM_BYTE) | INAT_MODRM | INAT_VEXOK | INAT_VEXONLY'),
            ('LES Gz,Mp (prefix vex3)', 'INAT_MAKE_PREFIX(INAT_PFX_VEX3) | INAT_MODRM'),
            ('(escape 2)', 'INAT_MAKE_ESCAPE(2)'),
            ('NOP', '0'),
            ('-', '0'),
        ]
        for form, want in cases:
            with self.subTest(form=form):
                self.assertEqual(gen.parse_form(form, {}, 'test').expr(), want)

    def test_group_and_variants(self):
        t = attrs('group GrpX 5\ntable escape 1\n'
                  '71: GrpX\n'
                  'b8: - | F3: POPCNT Gv,Ev\n'
                  'group GrpX\n'
                  '2: PSRLW Nq,Ib | 66: VPSRLW Hx,Ux,Ib (v)\n')
        esc = t[('escape', 1)]
        self.assertEqual(esc[0][0x71].expr(), 'INAT_MAKE_GROUP(5)')
        self.assertEqual(esc[0][0xb8].expr(), 'INAT_VARIANT')
        self.assertEqual(esc[2][0xb8].expr(), 'INAT_MODRM')
        self.assertNotIn(1, esc)
        grp = t[('group', 5)]
        self.assertEqual(grp[0][2].expr(), 'INAT_MAKE_IMM(INAT_IMM_BYTE) | INAT_MODRM | INAT_VARIANT')
        self.assertEqual(grp[1][2].expr(), 'INAT_MAKE_IMM(INAT_IMM_BYTE) | INAT_MODRM | INAT_VEXOK')

    def test_bad_maps_are_refused(self):
        cases = [
            ('table primary\n00: ADD Eb,Gb (d32)\n', 'unknown flag'),
            ('table primary\n00: ADD\n00: OR\n', 'given twice'),
            ('table primary\nc8: ENTER Ib,Iw\n', 'second immediate'),
            ('table primary\n00: ADD | 67: X\n', 'variant'),
            ('table primary\n00: GrpQ\n', 'unknown group'),
            ('group G 40\n', 'bad or repeated group'),
            ('group G 3\n8: X\n', 'out of the table'),
            ('00: ADD\n', 'cannot parse'),
            ('table primary\n00: ADD Eb,Gb | 66: Vx,Hx,Wx\n', 'needs a mnemonic'),
            ('table primary\n00: Ev\n', 'needs a mnemonic'),
            ('table primary\n00: (v)\n', 'needs a mnemonic'),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(gen.MapError, message):
                    attrs(text)


class Output(unittest.TestCase):
    def test_map_generates_the_indexed_tables(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, 'sub', 'tables.cc')
            self.assertEqual(gen.main(['gen', MAP, out]), 0)
            with open(out) as f:
                text = f.read()
        for name in ['inat_primary_table', 'inat_escape_table_1', 'inat_escape_table_1_1',
                     'inat_escape_table_2_3', 'inat_escape_table_3_3', 'inat_group_table_22_2']:
            self.assertIn('insn_attr_t %s[' % name, text)
        # VEX maps 1-3 reach the escape tables and their variants; nothing else is a VEX map.
        avx = text[text.index('inat_avx_tables'):]
        self.assertIn('/*  1 */ { inat_escape_table_1, inat_escape_table_1_1, '
                      'inat_escape_table_1_2, inat_escape_table_1_3 }', avx)
        self.assertIn('/*  4 */ { nullptr, nullptr, nullptr, nullptr }', avx)
        # 0F 3A has no F3 forms: that slot stays empty.
        esc = text[text.index('inat_escape_tables['):]
        self.assertIn('/*  3 */ { inat_escape_table_3, inat_escape_table_3_1, nullptr, '
                      'inat_escape_table_3_3 }', esc)


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=1).result
    failed = len(result.failures) + len(result.errors)
    print('%d passed, %d failed' % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
