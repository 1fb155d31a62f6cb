#!/usr/bin/env python3
"""Host tests of the system-call prototype check. Ends "N passed, N failed"."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import syscall_protos  # noqa: E402

INC = '#include <norvo/syscalls.h>\n'


class SyscallProtos(unittest.TestCase):
    def test_cases(self):
        # (file, text, expected message parts, one per problem; [] for none)
        declared = 'is declared here; its one prototype belongs in <norvo/syscalls.h>'
        cases = [
            # Calls, in every position a statement puts them.
            ('fs/a_test.cc', INC + 'static void f(void)\n{\n\tsys_close(3);\n'
             '\tlong r = sys_open(U(p), 0, 0);\n\t(void)sys_dup(0);\n'
             '\tif (x)\n\t\treturn sys_read(0, b, 1);\n\telse\n\t\treturn sys_sync();\n}\n',
             []),
            ('kernel/a.cc', INC + 'SYSCALL_DEFINE1(close, unsigned int, fd)\n{\n\treturn 0;\n}\n',
             []),
            ('kernel/sched/a.cc', INC + 'asmlinkage long sys_sched_yield(void)\n{\n}\n', []),
            # Mentions that are no declarations.
            ('kernel/b.cc', '// asmlinkage long sys_open(const char *, int);\n'
             '/* long sys_read(int);\n * int sys_x(void);\n */\n'
             'static const char *s = "long sys_write(int);";\n', []),
            ('kernel/c.cc', 'static long sys_helper(int x);\n', []),
            ('kernel/d.cc', 'typedef long (*sys_fn)(int);\nlong (*sys_hook)(int);\n', []),
            ('include/norvo/syscalls.h', 'asmlinkage long sys_open(const char *, int);\n', []),
            # Hand-written prototypes, in the forms the tree used to have them.
            ('fs/b_test.cc', 'extern "C" {\nasmlinkage long sys_open(const char __user *, int,\n'
             '\t\t\t   umode_t);\n}\n', ['fs/b_test.cc:2: sys_open ' + declared]),
            ('fs/c_test.cc', 'extern "C" asmlinkage long sys_close(unsigned int);\n',
             ['fs/c_test.cc:1: sys_close ' + declared]),
            ('mm/a.h', '#pragma once\nextern "C" long sys_brk(unsigned long);\n'
             'asmlinkage long sys_munmap(unsigned long, size_t) __attribute__((cold));\n',
             ['mm/a.h:2: sys_brk ' + declared, 'mm/a.h:3: sys_munmap ' + declared]),
            ('drivers/a.cc', 'int x;\nasmlinkage unsigned long sys_time(long *);\n',
             ['drivers/a.cc:2: sys_time ' + declared]),
            # A second name for a handler's symbol.
            ('kernel/e.cc', 'extern "C" long my_read(int, char *, long) asm("sys_read");\n',
             ['kernel/e.cc:1: a second name for sys_read']),
            ('kernel/f.cc', 'extern "C" long my_read(int, char *, long) __asm__("sys_read");\n',
             ['a second name for sys_read']),
            ('arch/x86/t.cc', 'extern "C" const struct t tbl asm("sys_call_table");\n', []),
            # A definition the compiler cannot compare with the prototype.
            ('kernel/g.cc', '#include <norvo/kernel.h>\n\nasmlinkage long sys_getpid(void)\n'
             '{\n\treturn 1;\n}\n',
             ['kernel/g.cc:3: sys_getpid is defined without <norvo/syscalls.h>']),
        ]
        for path, text, want in cases:
            with self.subTest(path=path):
                got = syscall_protos.check_text(path, text)
                self.assertEqual(len(got), len(want), got)
                for g, w in zip(sorted(got), sorted(want)):
                    self.assertIn(w, g)

    def test_command_fails_on_a_violation_and_passes_without(self):
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'syscall_protos.py')
        tree = {
            'include/norvo/syscalls.h': 'asmlinkage long sys_close(unsigned int fd);\n',
            'fs/open.cc': INC + 'SYSCALL_DEFINE1(close, unsigned int, fd)\n{\n\treturn 0;\n}\n',
            'fs/open_test.cc': INC + 'static void t(void)\n{\n\tsys_close(1);\n}\n',
        }
        with tempfile.TemporaryDirectory() as root:
            for rel, body in tree.items():
                full = os.path.join(root, rel)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, 'w') as f:
                    f.write(body)
            cmd = [sys.executable, tool, '--root', root, 'fs', 'include']
            ok = subprocess.run(cmd, capture_output=True, text=True)
            self.assertEqual(ok.returncode, 0, ok.stdout)
            self.assertTrue(ok.stdout.endswith('3 files checked\n1 passed, 0 failed\n'), ok.stdout)
            with open(os.path.join(root, 'fs/open_test.cc'), 'a') as f:
                f.write('extern "C" asmlinkage long sys_close(int fd);\n')
            bad = subprocess.run(cmd, capture_output=True, text=True)
            self.assertEqual(bad.returncode, 1)
            self.assertIn('fs/open_test.cc:6: sys_close is declared here', bad.stdout)
            self.assertTrue(bad.stdout.endswith('0 passed, 1 failed\n'), bad.stdout)


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=1).result
    failed = len({getattr(t, 'test_case', t).id() for t, _ in result.failures + result.errors})
    print('%d passed, %d failed' % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
