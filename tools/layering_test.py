#!/usr/bin/env python3
"""Host tests of the include-layering check. Ends "N passed, N failed"."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layering  # noqa: E402

# A small tree: generic folders, the architecture's interface and private headers.
TREE = {
    'include/norvo/kernel.h': '',
    'arch/x86/include/asm/io.h': '',
    'arch/x86/kernel/traps_internal.h': '',
    'arch/x86/kernel/cpu/cpu.h': '',
    'arch/x86/lib/edge.h': '',
    'kernel/printk/internal.h': '',
    'net/ipv4/tcp_internal.h': '',
}
INCLUDE_DIRS = ['include', 'arch/x86/include']
CLOSED = ['net']


class Layering(unittest.TestCase):
    def judge(self, path, text):
        """The problems of one file added to the tree."""
        with tempfile.TemporaryDirectory() as root:
            for rel, body in list(TREE.items()) + [(path, text)]:
                full = os.path.join(root, rel)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, 'w') as f:
                    f.write(body)
            return layering.Tree(root, INCLUDE_DIRS, CLOSED).check_file(path)

    def test_cases(self):
        # (file, include line, expected message part or None)
        cases = [
            ('kernel/a.cc', '#include <asm/io.h>', None),
            ('kernel/a.cc', '#include <norvo/kernel.h>', None),
            ('kernel/a.cc', '#include <stddef.h>', None),
            ('kernel/printk/a.cc', '#include "internal.h"', None),
            ('arch/x86/kernel/traps.cc', '#include "traps_internal.h"', None),
            ('arch/x86/kernel/cpu/bugs.cc', '#include "../traps_internal.h"', None),
            ('arch/x86/kernel/cpu/amd.cc', '#include "cpu.h"', None),
            ('arch/x86/mm/fault.cc', '#include <asm/io.h>', None),
            ('lib/a_test.cc', '#include "../arch/x86/lib/edge.h"',
             'generic code includes arch/x86/lib/edge.h, private to arch/x86/lib'),
            ('mm/a.cc', '  #  include "../arch/x86/kernel/traps_internal.h"',
             'private to arch/x86/kernel'),
            ('lib/a.cc', '#include "../arch/x86/include/asm/io.h"',
             'by a relative path, not through <asm/...>'),
            ('arch/x86/mm/fault.cc', '#include "../kernel/traps_internal.h"',
             'arch/x86/mm includes arch/x86/kernel/traps_internal.h, private to arch/x86/kernel'),
            ('arch/x86/lib/a.cc', '#include "../kernel/cpu/cpu.h"', 'private to arch/x86/kernel'),
            ('include/norvo/b.h', '#include "../../kernel/printk/internal.h"',
             'interface header includes the private header kernel/printk/internal.h'),
            ('arch/x86/include/asm/b.h', '#include "../../kernel/traps_internal.h"',
             'interface header includes the private header'),
            # A closed folder's private headers are shared inside it, never outside.
            ('net/ipv6/tcp_ipv6.cc', '#include "../ipv4/tcp_internal.h"', None),
            ('net/ipv4/tcp_ipv4_test.cc', '#include "tcp_internal.h"', None),
            ('kernel/printk/a_test.cc', '#include "../../net/ipv4/tcp_internal.h"',
             'includes net/ipv4/tcp_internal.h, private to net/'),
            ('drivers/net/a.cc', '#include "../../net/ipv4/tcp_internal.h"', 'private to net/'),
            ('net/core/a.cc', '#include "../../kernel/printk/internal.h"', None),
        ]
        for path, line, want in cases:
            with self.subTest(path=path, line=line):
                got = self.judge(path, '// test\n' + line + '\n')
                if want is None:
                    self.assertEqual(got, [])
                else:
                    self.assertEqual(len(got), 1, got)
                    self.assertTrue(got[0].startswith(path + ':2: '), got[0])
                    self.assertIn(want, got[0])

    def test_command_fails_on_a_violation_and_passes_without(self):
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'layering.py')
        with tempfile.TemporaryDirectory() as root:
            for rel, body in list(TREE.items()) + [('lib/a.cc', '#include <asm/io.h>\n')]:
                full = os.path.join(root, rel)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, 'w') as f:
                    f.write(body)
            cmd = [sys.executable, tool, '--root', root, '-I', 'include', '-I',
                   'arch/x86/include', '--closed', 'net', 'arch/x86', 'kernel', 'lib']
            ok = subprocess.run(cmd, capture_output=True, text=True)
            self.assertEqual(ok.returncode, 0, ok.stdout)
            self.assertTrue(ok.stdout.endswith('1 passed, 0 failed\n'))
            with open(os.path.join(root, 'lib/b.cc'), 'w') as f:
                f.write('#include "../arch/x86/kernel/traps_internal.h"\n')
            bad = subprocess.run(cmd, capture_output=True, text=True)
            self.assertEqual(bad.returncode, 1)
            self.assertIn('lib/b.cc:1: generic code includes', bad.stdout)
            self.assertTrue(bad.stdout.endswith('0 passed, 1 failed\n'))
            with open(os.path.join(root, 'lib/b.cc'), 'w') as f:
                f.write('#include "../net/ipv4/tcp_internal.h"\n')
            closed = subprocess.run(cmd, capture_output=True, text=True)
            self.assertEqual(closed.returncode, 1)
            self.assertIn('lib/b.cc:1: includes net/ipv4/tcp_internal.h, private to net/',
                          closed.stdout)


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=1).result
    failed = len({getattr(t, 'test_case', t).id() for t, _ in result.failures + result.errors})
    print('%d passed, %d failed' % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
