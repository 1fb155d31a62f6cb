#!/usr/bin/env python3
"""Host tests of the export CRC tool. Ends "N passed, N failed"."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import symvers  # noqa: E402

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'symvers.py')

HEADER = '''// a header
#pragma once
struct inner { int a; };
struct outer {
	struct inner in;
	long b;
};
extern "C" {
int frob(struct outer *o, int flags);
extern const struct inner frob_default;
static inline int frob_twice(struct outer *o) { return frob(o, 2); }
}
'''
SOURCE = '''#include "h.h"
int frob(struct outer *o, int flags) { return flags; }
EXPORT_SYMBOL(frob);
const struct inner frob_default = { 1 };
EXPORT_SYMBOL_GPL(frob_default);
'''


def crcs(header, source=SOURCE):
    with tempfile.TemporaryDirectory() as root:
        inc = os.path.join(root, 'include')
        os.makedirs(inc)
        with open(os.path.join(inc, 'h.h'), 'w') as f:
            f.write(header)
        src = os.path.join(root, 'a.cc')
        with open(src, 'w') as f:
            f.write(source)
        result, errors = symvers.compute([inc], [src])
        return {name: crc for name, _, crc in result}, errors


class Crc(unittest.TestCase):
    def test_crc_is_that_of_the_expanded_declaration(self):
        # The CRC is taken from each structure's text made once; it must be the CRC of the
        # declaration and every structure it reaches, in first-reached order, as one text:
        # structures named twice, in a cycle, and only through another structure.
        h = symvers.Headers([])
        h.add(HEADER)
        h.add("""
struct list { struct list *next; struct node *owner; };
struct node { struct list l; struct inner i; union val { int x; } v; };
union val2 { struct node *n; };
int walk(struct list *a, struct node *b, struct list *c, union val2 *d);
""")
        for name in ('frob', 'frob_default', 'walk'):
            decl = h.decls[name]
            self.assertEqual(h.crc(decl), symvers.crc_of(h.expand(decl)), name)
        walked = h.expand(h.decls['walk'])
        self.assertEqual([t for i, t in enumerate(walked[1:]) if walked[i] == 'struct'
                          and walked[i + 2] == '{'], ['list', 'node', 'inner'])

    def test_layout_and_comments_do_not_count(self):
        base, _ = crcs(HEADER)
        for variant in [
                HEADER.replace('int frob(struct outer *o, int flags);',
                               'int\nfrob( struct outer* o,\n\tint flags ); /* frobs */'),
                HEADER.replace('long b;', 'long   b; // the b'),
                HEADER + '\nint unrelated(void);\n',
                HEADER + '\n#define FROB(x) \\\n\tfrob(x, 0)\n']:
            got, errors = crcs(variant)
            self.assertEqual(errors, [])
            self.assertEqual(got, base, variant)

    def test_changed_declaration_or_reached_structure_changes_the_crc(self):
        base, _ = crcs(HEADER)
        self.assertNotEqual(base['frob'], base['frob_default'])
        for variant, changed in [
                (HEADER.replace('int flags);', 'long flags);'), {'frob'}),
                (HEADER.replace('long b;', 'long b, c;'), {'frob'}),
                # inner is reached from both: directly and through outer.
                (HEADER.replace('struct inner { int a; };', 'struct inner { short a; };'),
                 {'frob', 'frob_default'})]:
            got, errors = crcs(variant)
            self.assertEqual(errors, [])
            for name in base:
                if name in changed:
                    self.assertNotEqual(got[name], base[name], (name, variant))
                else:
                    self.assertEqual(got[name], base[name], (name, variant))

    def test_declaration_taken_from_the_exporting_source(self):
        got, errors = crcs(HEADER, SOURCE + 'void layout(struct outer *o) {}\nEXPORT_SYMBOL(layout);\n')
        self.assertEqual(errors, [])
        changed, _ = crcs(HEADER.replace('long b;', 'char b;'),
                          SOURCE + 'void layout(struct outer *o) {}\nEXPORT_SYMBOL(layout);\n')
        self.assertNotEqual(got['layout'], changed['layout'])

    def test_arrays_and_per_cpu_variables(self):
        # An array whose length is a macro call, and a per-CPU variable declared by its macro.
        header = HEADER.replace('static inline', 'extern unsigned long bits[LONGS(64)];\n'
                                'DECLARE_PER_CPU(unsigned long, cpu_off);\nstatic inline')
        source = (SOURCE + 'unsigned long bits[LONGS(64)] = { 1 };\nEXPORT_SYMBOL(bits);\n'
                  'DEFINE_PER_CPU(unsigned long, cpu_off);\nEXPORT_SYMBOL(cpu_off);\n')
        got, errors = crcs(header, source)
        self.assertEqual(errors, [])
        changed, _ = crcs(header.replace('DECLARE_PER_CPU(unsigned long', 'DECLARE_PER_CPU(int'),
                          source)
        self.assertNotEqual(got['cpu_off'], changed['cpu_off'])
        self.assertEqual(got['bits'], changed['bits'])

    def test_refusals(self):
        for source, message in [
                (SOURCE + 'EXPORT_SYMBOL(nowhere);\n', 'no declaration found for exported nowhere'),
                (SOURCE + 'EXPORT_SYMBOL(frob);\n', 'frob is exported more than once'),
                # An inline helper has no address in the image to export.
                (SOURCE + 'EXPORT_SYMBOL(frob_twice);\n', 'exported frob_twice')]:
            _, errors = crcs(HEADER, source)
            self.assertTrue(any(message in e for e in errors), (message, errors))

    def test_outputs(self):
        with tempfile.TemporaryDirectory() as root:
            inc = os.path.join(root, 'include')
            os.makedirs(inc)
            with open(os.path.join(inc, 'h.h'), 'w') as f:
                f.write(HEADER)
            src = os.path.join(root, 'a.cc')
            with open(src, 'w') as f:
                f.write(SOURCE)
            lds, table = os.path.join(root, 'c.lds'), os.path.join(root, 'Module.symvers')
            run = subprocess.run([sys.executable, TOOL, '--include', inc, '--owner', 'vmnorvo',
                                  '--lds', lds, '--symvers', table, src],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            want, _ = crcs(HEADER)
            with open(lds) as f:
                self.assertEqual(f.read(), ''.join(
                    f'__crc_{n} = 0x{want[n]:08x};\n' for n in sorted(want)))
            with open(table) as f:
                self.assertEqual(f.read(),
                                 f'0x{want["frob"]:08x}\tfrob\tvmnorvo\tEXPORT_SYMBOL\n'
                                 f'0x{want["frob_default"]:08x}\tfrob_default\tvmnorvo\t'
                                 'EXPORT_SYMBOL_GPL\n')


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=1).result
    failed = len({getattr(t, 'test_case', t).id() for t, _ in result.failures + result.errors})
    print('%d passed, %d failed' % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
