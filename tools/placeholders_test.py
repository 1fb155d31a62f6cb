#!/usr/bin/env python3
"""Host tests of the placeholder check. Ends "N passed, N failed"."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import placeholders  # noqa: E402


class Placeholders(unittest.TestCase):
    def problems(self, text, rel='kernel/a.cc'):
        debts = []
        return placeholders.check_text(rel, text, debts), debts

    def test_cases(self):
        # (source text, expected message part or None)
        cases = [
            # Markers that name an owner still unbuilt pass, whichever comment form.
            ('// STAND-IN: the disk file system records the call\nvoid f() {}\n', None),
            ('/* STAND-IN: the HPET code starts its counter */\n', None),
            ('// STAND-IN: the disk file systems read the super block here\n'
             '// (sb_bread). There is no disk file system yet.\n', None),
            ('\t// STAND-IN: the disk file system opens the device\n', None),
            ('// STAND-IN: the MTRR code answers the memory type\n', None),
            # A marker whose owner is built, or named by nobody, fails.
            ('// STAND-IN: the scheduler picks the next task\n', 'names no owner'),
            ('// STAND-IN: the block layer reads the request queue\n', 'names no owner'),
            ('// STAND-IN: the network stack makes a new network namespace\n', 'names no owner'),
            ('// STAND-IN: something else\n', 'names no owner'),
            # Notes of absence need the marker.
            ('// Polls until the scheduler exists.\n', '"until the scheduler exists"'),
            ('// Copy and paste are not built yet.\n', '"not built"'),
            ('// There are no task records yet; the waiter polls.\n',
             '"There are no task records yet"'),
            ('// No terminals exist yet: nothing to record.\n', '"No terminals exist yet"'),
            ('x = 0; // nothing registers them yet\n', '"nothing registers them yet"'),
            ('// The signal layer does not exist yet.\n', '"does not exist yet"'),
            # The note may span lines of one comment.
            ('// Interrupts stay off until the interrupt\n// layer exists.\n',
             '"until the interrupt layer exists"'),
            # So do notes that a part arrives later, and that it is still to come.
            ('// Waits sleep once the scheduler exists; until then they spin.\n',
             '"exists; until then"'),
            ('// The freezer comes with suspend; until then nothing freezes.\n',
             '"comes with suspend; until then"'),
            ('// Steps whose owners are still to come are absent.\n',
             '"owners are still to come"'),
            # Ordinary words of time pass.
            ('// The line stays asserted: keep it masked until then.\n', None),
            ('// Claims the item (its run is still to come).\n', None),
            ('// Drops what was received and not yet consumed.\n', None),
            ('// Nothing is mapped yet: the id shows as overflow.\n', None),
            ('// A loader that was not built by us.\n', None),
            ('// Waits until the counter reaches zero.\n', None),
            # Code is not a comment.
            ('int until_x_exists = 0;\n', None),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                got, _ = self.problems(text)
                if want is None:
                    self.assertEqual(got, [])
                else:
                    self.assertEqual(len(got), 1, got)
                    self.assertIn(want, got[0])
                    self.assertTrue(got[0].startswith('kernel/a.cc:'))

    def test_line_of_the_comment(self):
        got, _ = self.problems('int a;\n\n// first\n// until the disk file system lands\nint b;\n')
        self.assertEqual(len(got), 1)
        self.assertTrue(got[0].startswith('kernel/a.cc:3:'), got)

    def test_debts_are_listed_not_failed(self):
        got, debts = self.problems('// STAND-IN: a spin lock stands in for the read-write lock.\n')
        self.assertEqual(got, [])
        self.assertEqual(len(debts), 1)
        self.assertIn('read-write locks', debts[0])

    def test_two_markers_in_a_row(self):
        text = ('// STAND-IN: the disk file system records\n'
                '// STAND-IN: the scheduler picks\n')
        got, _ = self.problems(text)
        self.assertEqual(len(got), 1)
        self.assertTrue(got[0].startswith('kernel/a.cc:2:'), got)

    def test_tree_and_summary(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'kernel'))
            os.makedirs(os.path.join(root, 'build'))
            with open(os.path.join(root, 'kernel', 'a.cc'), 'w') as f:
                f.write('// STAND-IN: the disk file systems\n')
            with open(os.path.join(root, 'kernel', 'notes.txt'), 'w') as f:
                f.write('// until the scheduler exists\n')
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'placeholders.py')
            ok = subprocess.run([sys.executable, script, '--root', root, 'kernel'],
                                capture_output=True, text=True)
            self.assertEqual(ok.returncode, 0)
            self.assertTrue(ok.stdout.endswith('1 passed, 0 failed\n'))
            with open(os.path.join(root, 'kernel', 'b.h'), 'w') as f:
                f.write('// No scheduler exists yet.\n')
            bad = subprocess.run([sys.executable, script, '--root', root, 'kernel'],
                                 capture_output=True, text=True)
            self.assertEqual(bad.returncode, 1)
            self.assertIn('kernel/b.h:1:', bad.stdout)
            self.assertTrue(bad.stdout.endswith('0 passed, 1 failed\n'))


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=0).result
    failed = len(result.failures) + len(result.errors)
    print('%d passed, %d failed' % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
