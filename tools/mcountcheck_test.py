#!/usr/bin/env python3
"""Host tests of the call-site check and of the compile wrapper that keeps the sites of COMDAT
functions with their group. Ends "N passed, N failed"."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mcountcheck  # noqa: E402
from sortextable import Elf32  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WRAPPER = os.path.join(HERE, '..', 'scripts', 'mcount-groups')

LDS = """\
SECTIONS {
  . = 0x1000;
  .text : { *(.text .text.*) }
  .data : {
    __start_mcount_loc = .;
    KEEP(*(__mcount_loc))
    __stop_mcount_loc = .;
  }
  /DISCARD/ : { *(.note.GNU-stack) *(.comment) *(.eh_frame) }
}
"""

# A hand-made image: mcount, a good site, and the records listed by each case.
ASM = """\
	.text
	.globl mcount
mcount:	ret
good:	push %%ebp
	mov %%esp, %%ebp
1:	call mcount
	pop %%ebp
	ret
nops:	.byte 0x0f, 0x1f, 0x44, 0x00, 0x00
other:	call good
	ret
	.section __mcount_loc, "a"
	.long %s
"""


def link(tmp, objs, name):
    lds = os.path.join(tmp, 'test.lds')
    with open(lds, 'w') as f:
        f.write(LDS)
    out = os.path.join(tmp, name)
    subprocess.run(['ld', '-m', 'elf_i386', '-T', lds, '-e', '0', '-o', out] + objs,
                   check=True, capture_output=True)
    return out


def image_with_records(tmp, records):
    src = os.path.join(tmp, 'sites.S')
    with open(src, 'w') as f:
        f.write(ASM % ', '.join(records))
    obj = os.path.join(tmp, 'sites.o')
    subprocess.run(['gcc', '-m32', '-c', src, '-o', obj], check=True)
    return link(tmp, [obj], 'image')


def errors_of(path):
    with open(path, 'rb') as f:
        return mcountcheck.check(Elf32(f.read()))


class HandMade(unittest.TestCase):
    def test_records(self):
        cases = [
            # records, number of errors, text of the first
            (['1b'], 0, None),
            (['1b', '0'], 0, None),
            (['nops'], 1, 'not a call to mcount (0f 1f 44 00 00)'),
            (['other'], 1, 'not a call to mcount'),
            (['1b + 1'], 1, 'not a call to mcount'),
            (['0x7000000'], 1, "not in the image's code"),
            (['1b', 'nops', 'other'], 2, 'not a call to mcount'),
        ]
        for records, n, text in cases:
            with self.subTest(records=records), tempfile.TemporaryDirectory() as tmp:
                errs = errors_of(image_with_records(tmp, records))
                self.assertEqual(len(errs), n, errs)
                if text:
                    self.assertIn(text, errs[0])

    def test_refusal_removes_the_image(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = image_with_records(tmp, ['1b', 'nops'])
            r = subprocess.run([sys.executable, os.path.join(HERE, 'mcountcheck.py'),
                                '--remove-on-failure', img], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn('recorded site is not a call to mcount', r.stderr)
            self.assertFalse(os.path.exists(img))


# Two objects that both emit the same inline function out of line (one COMDAT group each); the
# linker keeps one copy, and each copy's record must go with its group.
CXX_A = """\
extern "C" void mcount(void) {}
__attribute__((noinline)) inline int twice(int x) { asm volatile(""); return 2 * x; }
int f(int x) { return twice(x) + 1; }
"""
CXX_B = """\
__attribute__((noinline)) inline int twice(int x) { asm volatile(""); return 2 * x; }
int g(int x) { return twice(x) + 2; }
__attribute__((no_instrument_function)) int untraced(int x) { return x; }
"""


class Compiled(unittest.TestCase):
    def build(self, tmp, wrapper):
        objs = []
        for name, text in (('a', CXX_A), ('b', CXX_B)):
            src = os.path.join(tmp, name + '.cc')
            with open(src, 'w') as f:
                f.write(text)
            obj = os.path.join(tmp, name + '.o')
            cmd = ['g++', '-m32', '-O2', '-fno-pic', '-fno-omit-frame-pointer', '-pg',
                   '-mrecord-mcount', '-fno-asynchronous-unwind-tables', '-c', src, '-o', obj]
            if wrapper:
                cmd[1:1] = ['-wrapper', WRAPPER]
            subprocess.run(cmd, check=True)
            objs.append(obj)
        return link(tmp, objs, 'image')

    def test_comdat_sites_follow_their_group(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = self.build(tmp, wrapper=True)
            with open(img, 'rb') as f:
                elf = Elf32(f.read())
            self.assertEqual(mcountcheck.check(elf), [])
            syms = elf.symbols()
            # f, g and the one kept copy of twice; mcount itself is a C++ function here and has
            # a site of its own; untraced has none.
            self.assertEqual((syms['__stop_mcount_loc'] - syms['__start_mcount_loc']) // 4, 4)

    def test_without_the_wrapper_the_link_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            with self.assertRaises(subprocess.CalledProcessError) as cm:
                self.build(tmp, wrapper=False)
            self.assertIn(b'discarded section', cm.exception.stderr)


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=1).result
    failed = len({getattr(t, 'test_case', t).id() for t, _ in result.failures + result.errors})
    print('%d passed, %d failed' % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
