#!/usr/bin/env python3
"""Host tests of the module build's tools: modpost.py (record, versions, .modinfo of a module)
and depmod.py (modules.dep and kmod's binary indexes). Fixtures are tiny relocatable objects made
with the host compiler in 32-bit mode. Ends "N passed, N failed"."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import depmod  # noqa: E402
import modpost  # noqa: E402


def build(root, name, source):
    """NAME.o (or NAME.ko) compiled from C SOURCE; `ABS(name, value)` defines an absolute symbol."""
    src = os.path.join(root, name + '.c')
    with open(src, 'w') as f:
        f.write('#define ABS(n, v) asm(".globl " #n "\\n.set " #n ", " #v)\n' + source)
    out = os.path.join(root, name)
    subprocess.run(['gcc', '-m32', '-fno-pic', '-O0', '-c', src, '-o', out], check=True)
    return out


class Modpost(unittest.TestCase):
    EXPORTS = {'printk': (0x11111111, 'vmnorvo'), 'module_layout': (0x22222222, 'vmnorvo'),
               'lib_fn': (0x33333333, 'lib'), 'other_fn': (0x44444444, 'other')}

    def symbols(self, source):
        with tempfile.TemporaryDirectory() as root:
            with open(build(root, 'm.o', source), 'rb') as f:
                return modpost.elf_symbols(f.read())

    def test_versions_depends_and_entry_points(self):
        syms = self.symbols('''
            extern int printk(const char *, ...); extern int lib_fn(void);
            extern int other_fn(void); extern int weak_fn(void) __attribute__((weak));
            int init_module(void) { printk("x"); return lib_fn() + other_fn() + lib_fn() + (weak_fn ? 1 : 0); }
            void cleanup_module(void) {}
            extern char __crc_mine[]; unsigned long c = (unsigned long)__crc_mine;''')
        text, depends = modpost.generate('m', syms, self.EXPORTS, 'VM ')
        self.assertEqual(depends, ['lib', 'other'])
        # module_layout first, then the imports in name order, each once; the module's own CRC
        # symbol and the unmet weak import are not imports.
        self.assertIn('\t{ 0x22222222, "module_layout" },\n\t{ 0x33333333, "lib_fn" },\n'
                      '\t{ 0x44444444, "other_fn" },\n\t{ 0x11111111, "printk" },\n};', text)
        self.assertNotIn('__crc_mine', text)
        self.assertNotIn('weak_fn', text)
        self.assertIn('.init = init_module,', text)
        self.assertIn('.exit = cleanup_module,', text)
        self.assertIn('"vermagic=VM \\0" "intree=Y\\0" "depends=lib,other\\0"', text)

    def test_no_exit_function_leaves_the_record_without_one(self):
        syms = self.symbols('int init_module(void) { return 0; }')
        text, depends = modpost.generate('m', syms, self.EXPORTS, 'VM ')
        self.assertEqual(depends, [])
        self.assertNotIn('.exit', text)
        self.assertIn('"depends=\\0"', text)

    def test_refusals(self):
        syms = self.symbols('extern int nowhere(void); int init_module(void) { return nowhere(); }')
        for name, exports, message in [
                ('m', self.EXPORTS, '"nowhere" [m.ko] undefined!'),
                ('n' * 60, {'nowhere': (1, 'vmnorvo')}, 'longer than 59 characters'),
                ('m', {'nowhere': (1, 'vmnorvo')}, None)]:
            if message is None:
                modpost.generate(name, syms, exports, 'VM ')
                continue
            with self.assertRaises(ValueError) as e:
                modpost.generate(name, syms, exports, 'VM ')
            self.assertIn(message, str(e.exception))


def trie_lookup(path, key):
    """kmod's exact lookup: a node's prefix, then one child per key byte."""
    with open(path, 'rb') as f:
        data = f.read()
    magic, version, off = struct.unpack_from('>III', data, 0)
    assert (magic, version) == (depmod.INDEX_MAGIC, depmod.INDEX_VERSION)
    key, i = key.encode(), 0
    while True:
        flags, pos = off & 0xf0000000, off & 0x0fffffff
        if flags & depmod.NODE_PREFIX:
            end = data.index(b'\0', pos)
            prefix, pos = data[pos:end], end + 1
            if key[i:i + len(prefix)] != prefix:
                return None
            i += len(prefix)
        children = {}
        if flags & depmod.NODE_CHILDS:
            first, last = data[pos], data[pos + 1]
            pos += 2
            for ch in range(first, last + 1):
                (children[ch],) = struct.unpack_from('>I', data, pos)
                pos += 4
        if i == len(key):
            if not flags & depmod.NODE_VALUES:
                return None
            (count,) = struct.unpack_from('>I', data, pos)
            pos += 4
            values = []
            for _ in range(count):
                pos += 4
                end = data.index(b'\0', pos)
                values.append(data[pos:end].decode())
                pos = end + 1
            return values
        off = children.get(key[i], 0)
        if not off:
            return None
        i += 1


class Depmod(unittest.TestCase):
    def test_chain_indexes_and_list(self):
        with tempfile.TemporaryDirectory() as root:
            # c uses b uses a; d stands alone and imports only from the kernel.
            mods = [build(root, 'a.ko', 'ABS(__crc_a_fn, 1); int a_fn(void) { return 1; }'),
                    build(root, 'b.ko', 'ABS(__crc_b_fn, 2); extern int a_fn(void);'
                          'int b_fn(void) { return a_fn(); }'),
                    build(root, 'c.ko', 'extern int b_fn(void); extern int a_fn(void);'
                          'int f(void) { return b_fn() + a_fn(); }'),
                    build(root, 'd-x.ko', 'extern int printk(const char *, ...);'
                          'static const char al[] __attribute__((section(".modinfo"), used))'
                          ' = "alias=pci:v1234*";'
                          'int f(void) { return printk("x"); }')]
            out = os.path.join(root, 'lib')
            depmod.depmod(out, 'kernel/t', mods)
            with open(os.path.join(out, 'modules.dep')) as f:
                self.assertEqual(f.read(), 'kernel/t/a.ko:\n'
                                           'kernel/t/b.ko: kernel/t/a.ko\n'
                                           'kernel/t/c.ko: kernel/t/b.ko kernel/t/a.ko\n'
                                           'kernel/t/d-x.ko:\n')
            self.assertTrue(os.path.exists(os.path.join(out, 'kernel/t/c.ko')))
            for index, key, want in [
                    ('modules.dep.bin', 'c', ['kernel/t/c.ko: kernel/t/b.ko kernel/t/a.ko']),
                    ('modules.dep.bin', 'd_x', ['kernel/t/d-x.ko:']),
                    ('modules.dep.bin', 'd-x', None),
                    ('modules.dep.bin', 'e', None),
                    ('modules.dep.bin', 'b_', None),
                    ('modules.symbols.bin', 'symbol:b_fn', ['b']),
                    ('modules.alias.bin', 'pci:v1234*', ['d_x']),
                    ('modules.builtin.bin', 'a', None)]:
                self.assertEqual(trie_lookup(os.path.join(out, index), key), want, (index, key))
            lst = os.path.join(root, 'list')
            depmod.write_list(lst, out, '/lib/modules/R', 'kernel/t', mods[:1])
            with open(lst) as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[:4], ['dir /lib/modules 0755 0 0', 'dir /lib/modules/R 0755 0 0',
                                         'dir /lib/modules/R/kernel 0755 0 0',
                                         'dir /lib/modules/R/kernel/t 0755 0 0'])
            self.assertEqual(lines[4], 'file /lib/modules/R/kernel/t/a.ko %s/kernel/t/a.ko 0644 0 0'
                             % out)
            self.assertEqual(len(lines), 5 + len(depmod.INDEX_NAMES))

    def test_not_an_object_is_refused(self):
        with tempfile.TemporaryDirectory() as root:
            bad = os.path.join(root, 'bad.ko')
            with open(bad, 'wb') as f:
                f.write(b'not elf')
            with self.assertRaises(ValueError):
                depmod.depmod(os.path.join(root, 'lib'), 'kernel', [bad])


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=1).result
    failed = len({getattr(t, 'test_case', t).id() for t, _ in result.failures + result.errors})
    print('%d passed, %d failed' % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
