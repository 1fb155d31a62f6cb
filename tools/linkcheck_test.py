#!/usr/bin/env python3
"""Host tests of the image symbol check. Ends "N passed, N failed"."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linkcheck  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# nm output as the linked image shows it: C symbols, template instantiations and their local
# statics, weak stand-ins, local (static) C++ symbols and weak references.
LISTING = """\
c1000000 T startup_32
c1000100 T printk
c1000200 W _Z13printf_renderI9va_sourceEiPcjPKcRT_
c1300000 u _ZZ13printf_renderI9va_sourceEiPcjPKcRT_E8__warned
c1000300 t _ZL12local_helperv
c1200000 d _ZL17__ktest_suite_bcd
c1000400 W schedule
c1300010 V nr_cpu_ids
c1000500 W _ZN4listIiE4pushEv
         w ktest_main
         U undefined_elsewhere
c0000000 A PAGE_OFFSET
"""


def run_check(listing, weak=(), allow=()):
    syms = linkcheck.parse_nm(listing)
    names = sorted({n for _, n in syms if n.startswith('_Z')})
    return linkcheck.check(syms, linkcheck.demangle(names, 'c++filt'), set(weak), set(allow))


class LinkCheck(unittest.TestCase):
    def test_clean_image_passes(self):
        self.assertEqual(run_check(LISTING, weak={'schedule', 'nr_cpu_ids'}), [])

    def test_mangled_globals_are_refused(self):
        # (nm line, the words the report must contain)
        cases = [
            ('c1000600 T _Z12capture_initP15capture_consolePKcs',
             ['C++ linkage: T _Z12capture_init',
              'capture_init(capture_console*, char const*, short)']),
            ('c1300020 D _Z7counter', ['C++ linkage: D _Z7counter']),
            ('c1300030 B _Z6buffer', ['C++ linkage: B _Z6buffer']),
            ('c1300040 R _Z5table', ['C++ linkage: R _Z5table']),
            # A strong specialisation is no vague-linkage instantiation.
            ('c1000700 T _Z3maxIiET_S0_S0_', ['C++ linkage: T _Z3maxIiET_S0_S0_']),
            # A plain inline function's out-of-line copy, and a local static of one.
            ('c1000800 W _Z6helperv', ['C++ linkage: W _Z6helperv']),
            ('c1300050 u _ZZ6helpervE4once', ['C++ linkage: u _ZZ6helpervE4once']),
        ]
        for line, words in cases:
            with self.subTest(line=line):
                got = run_check(LISTING + line + '\n', weak={'schedule', 'nr_cpu_ids', 'helper'})
                self.assertEqual(len(got), 1, got)
                for w in words:
                    self.assertIn(w, got[0])

    def test_allow_list_accepts_a_named_offender_only(self):
        listing = LISTING + 'c1000600 T _Z3foov\nc1000610 T _Z3barv\n'
        got = run_check(listing, weak={'schedule', 'nr_cpu_ids'}, allow={'_Z3foov'})
        self.assertEqual(len(got), 1)
        self.assertIn('_Z3barv', got[0])

    def test_weak_definitions_must_be_listed(self):
        got = run_check(LISTING, weak={'schedule'})
        self.assertEqual(got, ['weak definition not in the weak list: V nr_cpu_ids'])
        # A weak stand-in with C++ linkage is named by its demangled name in the weak list, and
        # still refused for its linkage unless allowed.
        listing = LISTING + 'c1000900 W _Z12ack_APIC_irqv\n'
        got = run_check(listing, weak={'schedule', 'nr_cpu_ids'})
        self.assertEqual(len(got), 2, got)
        self.assertIn('C++ linkage: W _Z12ack_APIC_irqv', got[0])
        self.assertEqual(got[1], 'weak definition not in the weak list: W _Z12ack_APIC_irqv')
        self.assertEqual(run_check(listing, weak={'schedule', 'nr_cpu_ids', 'ack_APIC_irq'},
                                   allow={'_Z12ack_APIC_irqv'}), [])

    def test_template_detection(self):
        cases = {
            'int printf_render<va_source>(char*, unsigned int, char const*, va_source&)': True,
            'printf_render<va_source>(char*, unsigned int, char const*, va_source&)::__warned': True,
            'list<int>::push()': True,
            'helper(list<int>*)': False,
            'operator<<(stream&, int)': False,
            'operator<(a const&, a const&)': False,
            'ack_APIC_irq()': False,
        }
        for name, want in cases.items():
            with self.subTest(name=name):
                self.assertEqual(linkcheck.is_template(name), want)

    def test_list_files_take_comments(self):
        with tempfile.NamedTemporaryFile('w', suffix='.weak', delete=False) as f:
            f.write('# heading\n\nschedule   # the scheduler\n  do_exit\n')
        try:
            self.assertEqual(linkcheck.read_list(f.name), {'schedule', 'do_exit'})
        finally:
            os.unlink(f.name)

    def test_command_fails_the_link_and_removes_the_image(self):
        with tempfile.TemporaryDirectory() as d:
            weak, allow = os.path.join(d, 'weak'), os.path.join(d, 'allow')
            with open(weak, 'w') as f:
                f.write('schedule\nnr_cpu_ids\n')
            with open(allow, 'w') as f:
                f.write('# empty\n')
            # A real object: a function with C++ linkage next to one with C linkage (a variable
            # of the global namespace has a plain name either way).
            src, obj = os.path.join(d, 'probe.cc'), os.path.join(d, 'probe.o')
            with open(src, 'w') as f:
                f.write('int norvo_probe_cxx(int x) { return x; }\n'
                        'extern "C" int norvo_probe_c(int x) { return x; }\n')
            subprocess.run(['g++', '-m32', '-c', src, '-o', obj], check=True)
            with open(obj, 'rb') as f:
                obj_bytes = f.read()
            cmd = [sys.executable, os.path.join(HERE, 'linkcheck.py'), '--weak', weak,
                   '--allow', allow, '--remove-on-failure', obj]
            r = subprocess.run(cmd, capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn('C++ linkage: T _Z15norvo_probe_cxxi (norvo_probe_cxx(int))', r.stderr)
            self.assertNotIn('norvo_probe_c ', r.stderr)
            self.assertFalse(os.path.exists(obj))
            # The same object with the offender allowed passes and stays.
            with open(obj, 'wb') as f:
                f.write(obj_bytes)
            with open(allow, 'w') as f:
                f.write('_Z15norvo_probe_cxxi  # waiting for its fix\n')
            r = subprocess.run(cmd, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(os.path.exists(obj))


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=1).result
    failed = len({getattr(t, 'test_case', t).id() for t, _ in result.failures + result.errors})
    print('%d passed, %d failed' % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
