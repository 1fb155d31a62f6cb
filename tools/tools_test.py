#!/usr/bin/env python3
"""Host tests of the build's symbol-table, exception-table, test-group and archive tools, and of
the QEMU runner's judging. Ends "N passed, N failed"."""
import importlib.machinery
import importlib.util
import os
from collections import Counter
import select
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kallsyms  # noqa: E402
import gen_initramfs  # noqa: E402
import ktest_groups  # noqa: E402
import sortextable  # noqa: E402

_scripts = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts")
sys.path.insert(0, _scripts)
import norvo_qemu  # noqa: E402
_runner_path = os.path.join(_scripts, "qemu-run")
_loader = importlib.machinery.SourceFileLoader("qemu_run", _runner_path)
_spec = importlib.util.spec_from_loader("qemu_run", _loader)
qemu_run = importlib.util.module_from_spec(_spec)
_loader.exec_module(qemu_run)


def expand(tokens, seq):
    return ''.join(tokens[i] for i in seq)


class KallsymsTable(unittest.TestCase):
    NAMES = ['Tstart_kernel', 'tdo_early_param', 'Tprintk', 'Tprintk_address', 'Wweak_hook',
             'tx', 'T' + 'a' * 200]

    def test_every_name_expands_back(self):
        tokens, seqs = kallsyms.build_tokens(self.NAMES)
        self.assertLessEqual(len(tokens), 256)
        self.assertTrue(all(0 <= i < 256 for s in seqs for i in s))
        self.assertEqual([expand(tokens, s) for s in seqs], self.NAMES)

    def test_pairs_compress_repeated_text(self):
        tokens, seqs = kallsyms.build_tokens(self.NAMES)
        self.assertLess(sum(len(s) for s in seqs), sum(len(n) for n in self.NAMES))
        self.assertTrue(any(len(t) > 1 for t in tokens.values()))

    def test_merges_are_those_of_counting_every_name_again(self):
        # The pair counts and the names that hold a pair are kept from merge to merge; the
        # merges must be exactly those of counting all names afresh before each one. The names
        # repeat pairs inside one name, overlap ("aaaa") and share pieces across names.
        def recounted(names):
            names = list(names)
            free = [i for i in range(256) if i not in {ord(c) for n in names for c in n}]
            merges = []
            while free:
                counts = Counter(p for n in names for p in zip(n, n[1:]))
                best = [((c, -ord(a), -ord(b)), a + b) for (a, b), c in counts.items() if c >= 2]
                if not best:
                    break
                pair, idx = max(best)[1], free.pop(0)
                names = [n.replace(pair, chr(idx)) for n in names]
                merges.append((idx, pair))
            return merges

        names = self.NAMES + ['Taaaa', 'taaaaa_aa', 'Tabab_abab'] + [
            'T%s_%s_%d' % (a, b, i % 7) for i, (a, b) in
            enumerate((a, b) for a in ('tcp', 'udp', 'ip6', 'sock') for b in ('recv', 'send_msg', 'rcv_state'))]
        self.assertEqual(kallsyms.merge_pairs(names)[2], recounted(names))

    def test_selection_keeps_text_in_address_order(self):
        syms = [(0xc1000000, 'T', '_stext'), (0xc1000000, 'T', 'startup_32'),
                (0xc1000010, 't', 'local_fn'), (0xc1000008, 'W', 'weak_fn'),
                (0xc1000020, 'D', 'data_obj'), (0xc1000040, 'T', '_etext'),
                (0xc1000050, 'T', 'after_etext'), (0xc1100000, 'T', '_sinittext'),
                (0xc1100004, 't', 'init_fn'), (0xc1100010, 'T', '_einittext')]
        sel = kallsyms.select_text(syms)
        self.assertEqual([n for _, n in sel],
                         ['T_stext', 'Tstartup_32', 'Wweak_fn', 'tlocal_fn', 'T_etext',
                          'T_sinittext', 'tinit_fn', 'T_einittext'])

    def test_demangled_names_lose_return_type_and_parameters(self):
        cases = {'do_early_param(char*, char*, char const*, void*)': 'do_early_param',
                 'void sort_typed_cmp<int, &(cmp(int const*, int const*))>(void const*)':
                     'sort_typed_cmp<int, &(cmp(int const*, int const*))>',
                 '(anonymous namespace)::helper(int)': '(anonymous namespace)::helper',
                 'plain': 'plain'}
        for mangled, want in cases.items():
            self.assertEqual(kallsyms.demangled_base(mangled), want)

    def test_emitted_table_assembles_with_markers(self):
        syms = [(0xc1000000 + 4 * i, 'T%05d' % i) for i in range(300)]
        text = kallsyms.emit(syms)
        self.assertIn('kallsyms_num_syms:\n\t.long 300', text)
        markers = text.split('kallsyms_markers:\n')[1].split('\t.globl')[0]
        self.assertEqual(markers.count('.long'), 2)
        with tempfile.TemporaryDirectory() as d:
            src, obj = os.path.join(d, 't.S'), os.path.join(d, 't.o')
            with open(src, 'w') as f:
                f.write(text)
            subprocess.run(['cc', '-m32', '-c', src, '-o', obj], check=True)

    def test_empty_table(self):
        text = kallsyms.emit([])
        self.assertIn('kallsyms_num_syms:\n\t.long 0', text)

    def test_cached_tokens_give_the_same_table(self):
        # The first run fills the cache, the second replays it; another list of names (a
        # renamed symbol) must not take the first list's merges.
        syms = [(0xc1000000 + 4 * i, 'Tfunc_%d_of_the_kernel' % i) for i in range(300)]
        other = syms[:-1] + [(syms[-1][0], 'Tsomething_else_entirely')]
        with tempfile.TemporaryDirectory() as d:
            for s in (syms, syms, other, other):
                self.assertEqual(kallsyms.emit(s, cache=d), kallsyms.emit(s))
            self.assertEqual(len(os.listdir(d)), 2)
            # Old entries go once there are more than the cache keeps.
            for i in range(kallsyms.CACHE_KEPT + 3):
                kallsyms.emit(syms[:i + 1], cache=d)
            self.assertEqual(len(os.listdir(d)), kallsyms.CACHE_KEPT)


class SortExtable(unittest.TestCase):
    def table(self, base, pairs):
        out = b''
        for i, (insn, fixup) in enumerate(pairs):
            where = base + 8 * i
            rel = [((v + 0x80000000) & 0xffffffff) - 0x80000000
                   for v in (insn - where, fixup - where - 4)]
            out += struct.pack('<ii', *rel)
        return out

    def decode(self, base, data):
        res = []
        for i in range(len(data) // 8):
            a, b = struct.unpack_from('<ii', data, 8 * i)
            where = base + 8 * i
            res.append(((where + a) & 0xffffffff, (where + 4 + b) & 0xffffffff))
        return res

    def test_records_keep_their_targets_in_new_places(self):
        base = 0xc1200000
        pairs = [(0xc1000300, 0xc1000310), (0xc1000100, 0xc1000104),
                 (0xc1000200, (0xc1000200 + 0x7ffffff0) & 0xffffffff), (0xc1000000, 0xc1000009)]
        out = sortextable.sort_table(self.table(base, pairs), base)
        self.assertEqual(self.decode(base, out), sorted(pairs, key=lambda p: p[0]))

    def test_sorting_is_stable_for_equal_addresses(self):
        base = 0xc1200000
        pairs = [(0xc1000100, 0xc1000101), (0xc1000050, 0xc1000051), (0xc1000100, 0xc1000102)]
        out = self.decode(base, sortextable.sort_table(self.table(base, pairs), base))
        self.assertEqual(out, [pairs[1], pairs[0], pairs[2]])

    def test_empty_table(self):
        self.assertEqual(sortextable.sort_table(b'', 0xc1000000), b'')


class KtestGroups(unittest.TestCase):
    NM = ('c10b7114 d _ZL17__ktest_suite_bcd\n'
          'c10b712c d _ZL22__ktest_suite_memblock\n'
          'c10b7140 d _ZL23__ktest_suite_crash_bug\n'
          'c10b7150 d __ktest_suite_plain\n'
          'c10b7160 d _ZL17__ktest_cases_bcd\n'
          '         U printk\n')

    def test_suite_records_are_found(self):
        self.assertEqual(ktest_groups.image_suites(self.NM),
                         {'bcd', 'memblock', 'crash_bug', 'plain'})

    def test_a_suite_in_no_group_is_reported_crash_suites_aside(self):
        suites = ktest_groups.image_suites(self.NM)
        self.assertEqual(ktest_groups.missing(suites, {'bcd', 'memblock', 'plain'}), [])
        self.assertEqual(ktest_groups.missing(suites, {'bcd', 'plain'}), ['memblock'])


class GenInitramfs(unittest.TestCase):
    LIST = ["# a comment", "", "dir /dev 0755 0 0", "nod /dev/console 0600 0 0 c 5 1",
            "dir /tests 0755 0 0", "file /init init.bin 0755 0 0",
            "file /tests/odd odd.bin 0700 1000 100", "slink /bin/sh /init 0777 0 0"]

    def build(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "init.bin"), "wb") as f:
                f.write(b"\x7fELF" + bytes(range(40)))
            with open(os.path.join(d, "odd.bin"), "wb") as f:
                f.write(b"abc")
            return gen_initramfs.build(self.LIST, d)

    def test_system_cpio_reads_every_entry_back(self):
        archive = self.build()
        listing = subprocess.run(["cpio", "-it", "--quiet"], input=archive, capture_output=True,
                                 check=True).stdout.decode().split()
        self.assertEqual(listing, ["dev", "dev/console", "tests", "init", "tests/odd", "bin/sh"])
        with tempfile.TemporaryDirectory() as out:
            subprocess.run(["cpio", "-id", "--quiet", "--no-absolute-filenames"], input=archive,
                           cwd=out, check=True, capture_output=True)
            with open(os.path.join(out, "tests/odd"), "rb") as f:
                self.assertEqual(f.read(), b"abc")
            self.assertEqual(os.readlink(os.path.join(out, "bin/sh")), "/init")
            self.assertEqual(os.stat(os.path.join(out, "init")).st_mode & 0o7777, 0o755)

    def test_headers_are_aligned_and_fixed(self):
        archive = self.build()
        self.assertEqual(archive, self.build())
        off, names = 0, []
        while True:
            h = archive[off:off + 110]
            self.assertEqual(h[:6], b"070701")
            fields = [int(h[6 + 8 * i:14 + 8 * i], 16) for i in range(13)]
            namesize, size, mtime = fields[11], fields[6], fields[5]
            self.assertEqual(mtime, 0)
            name = archive[off + 110:off + 110 + namesize - 1].decode()
            names.append(name)
            off += 110 + namesize
            off += (4 - off % 4) % 4
            off += size + (4 - size % 4) % 4
            self.assertEqual(off % 4, 0)
            if name == "TRAILER!!!":
                break
        self.assertEqual(off, len(archive))
        self.assertEqual(names[-1], "TRAILER!!!")

    def test_each_suffix_gives_its_compression(self):
        archive = self.build()
        # The magic the kernel recognises a piece by, and the host tool that reads it back.
        cases = [(".cpio", b"07", ["cat"]), (".cpio.gz", b"\x1f\x8b", ["gzip", "-dc"]),
                 (".cpio.bz2", b"BZ", ["bzip2", "-dc"]),
                 (".cpio.lzma", b"\x5d\x00", ["xz", "--format=lzma", "-dc"]),
                 (".cpio.xz", b"\xfd7", ["xz", "-dc"]), (".cpio.lzo", b"\x89L", ["lzop", "-dc"]),
                 (".cpio.lz4", b"\x02\x21", ["lz4", "-dc"])]
        for suffix, magic, unpack in cases:
            with self.subTest(suffix=suffix):
                packed = gen_initramfs.compress(archive, "x" + suffix)
                self.assertEqual(packed[:2], magic)
                back = subprocess.run(unpack, input=packed, capture_output=True, check=True).stdout
                self.assertEqual(back, archive)

    def test_bad_lines_are_refused_with_their_number(self):
        cases = [("dir /x 0755 0", "line 1: dir takes 4 fields"),
                 ("pipe /x 0644 0 0", "line 1: unknown entry type"),
                 ("nod /x 0600 0 0 q 1 1", "line 1: device type"),
                 ("dir /a/../b 0755 0 0", "line 1: bad name"),
                 ("file /x missing-source 0644 0 0", "line 1: ")]
        for line, message in cases:
            with self.subTest(line=line):
                with self.assertRaises(SystemExit) as e:
                    gen_initramfs.build([line], "/nonexistent")
                self.assertIn(message, str(e.exception))


class JudgeUtest(unittest.TestCase):
    OK = ["utest: [RUN ] a.one", "utest: [ OK ] a.one", "utest: [RUN ] a.two",
          "utest: [ OK ] a.two", "utest: a: 2 passed, 0 failed"]

    def test_cases_are_counted_and_checked_against_the_init(self):
        fail = ["utest: [RUN ] b.x", "utest: b.x: b.cc:3: expected 1", "utest: [FAIL] b.x",
                "utest: [RUN ] b.y", "utest: [FAIL] b.y", "utest: b: 0 passed, 2 failed"]
        cases = [
            ("all pass", self.OK + ["1 passed, 0 failed"], (2, 0), 0),
            ("failed cases", self.OK + fail + ["1 passed, 1 failed"], (2, 2), 0),
            # A program that died or never started has no failed case of its own.
            ("program without marker", self.OK + ["testinit: c killed by signal 11",
                                                  "1 passed, 1 failed"], (2, 1), 0),
            ("no closing line", self.OK + ["utest: [RUN ] d.z"], (2, 1), 2),
            # A kernel line still open when the program wrote its markers.
            ("markers behind a kernel message",
             ["utest: [RUN ] e.one", "[   3.1] x: has no effectutest: [ OK ] e.one",
              "utest: [RUN ] e.two", "[   3.2] y: oddutest: [FAIL] e.two",
              "utest: e: 1 passed, 1 failed", "1 passed, 1 failed"], (1, 1), 0),
            # Records the console wrote while the program's lines were still going out, cut in
            # where a load of the UART's FIFO ended: inside a marker, and two in a row.
            ("kernel records inside the markers",
             ["utest: [RUN ] f.one",
              "utest: [ O[    4.586859] warning: process `f' used the obsolete bdflush system call",
              "[    4.587013] Fix your initscripts?", "K ] f.one",
              "utest: [RUN [    4.587161] warning: process `f' used the obsolete bdflush system call",
              "] f.two", "utest: [ OK ] f.two", "utest: f: 2 passed, 0 failed",
              "1 passed, 0 failed"], (2, 0), 0),
            # A record without a line end takes the rest of a start marker's line; the line end
            # the console adds with the next record cuts a later marker with no time stamp.
            ("a record without a line end, and its line end later",
             ["utest: [RUN ] ip[    6.385703] writing to auto_msgmni has no effectc_ns.tunable",
              "utest: [ OK ] ipc_ns.tunable", "utest: ipc_ns: 1 passed, 0 failed",
              "utest: [RUN ] kernel_profiling.start_once", "utest: [ O",
              "K ] kernel_profiling.start_once", "[    6.414551] kernel profiling enabled (shift: 2)",
              "utest: kernel_profiling: 1 passed, 0 failed", "2 passed, 0 failed"], (2, 0), 0),
            # Such a record inside a program's closing line, its rest behind the record: the
            # verdicts before it are that program's, not the next one's.
            ("a record without a line end inside a closing line",
             ["utest: [RUN ] inotify.one", "utest: [ OK ] inotify.one",
              "utest: inotify: 1 pa[    7.365582] writing to auto_msgmni has no effectssed, 0 failed",
              "utest: [RUN ] ipc_ns.tunable", "utest: [ OK ] ipc_ns.tunable",
              "utest: ipc_ns: 1 passed, 0 failed", "utest: [RUN ] j.one", "utest: [ OK ] j.one",
              "utest: j[    7.500000] z: oddutest: j: 1 passed, 0 failed", "3 passed, 0 failed"],
             (3, 0), 0),
            # Whatever lost a verdict, the case fails by name, and so does its program's count.
            ("a case without its verdict",
             ["utest: [RUN ] g.one", "utest: [RUN ] g.two", "utest: [ OK ] g.two",
              "utest: g: 2 passed, 0 failed", "1 passed, 0 failed"], (1, 1), 2, "g.one"),
            ("a case with neither marker",
             ["utest: [RUN ] h.one", "utest: [ OK ] h.one", "utest: h: 2 passed, 0 failed",
              "1 passed, 0 failed"], (1, 1), 1, "h: its closing line says 2 passed"),
            ("a program that died inside a case",
             self.OK + ["utest: [RUN ] c.x", "testinit: c killed by signal 11",
                        "1 passed, 1 failed"], (2, 1), 1, "c.x"),
            # The machine restarted (a hibernation whose image the next boot refused): the case
            # open then ended with the first boot's processes, and the steps count anew.
            ("a case open across a restart",
             ["[    0.000000] Norvo version 4.1.0", "utest: [RUN ] k.before",
              "utest: [ OK ] k.before", "utest: [RUN ] k.sleep",
              "[    0.000000] Norvo version 4.1.0", "utest: [RUN ] k.after",
              "utest: [ OK ] k.after", "k: 1 steps passed, 0 failed", "1 passed, 0 failed"],
             (2, 0), 0),
        ]
        for what, texts, result, nproblems, *named in cases:
            with self.subTest(what):
                problems = []
                self.assertEqual(qemu_run.judge_utest(texts, problems), result)
                self.assertEqual(len(problems), nproblems)
                for n in named:
                    self.assertTrue(any(n in p for p in problems), problems)

    def test_a_fault_report_fails_a_passing_run(self):
        problems = ["unexpected fault report: BUG: x"]
        self.assertEqual(qemu_run.judge_utest(self.OK + ["1 passed, 0 failed"], problems), (2, 1))

    def test_failed_cases_are_shown_with_their_messages(self):
        texts = ["ktest: [RUN ] s.a", "ktest: [ OK ] s.a", "ktest: [RUN ] s.b",
                 "[ 0.1] ktest:     s.cc:9: expected x == 1 (2 vs 1)", "[ 0.1] ktest: [FAIL] s.b",
                 "utest: [RUN ] p.c", "utest: p.c: p.cc:4: expected 1", "utest: [FAIL] p.c",
                 "utest: [RUN ] p.d", "utest: [FAIL] p.d", "utest: p: 0 passed, 2 failed"]
        self.assertEqual(qemu_run.failed_case_lines(texts), [
            "[ 0.1] ktest:     s.cc:9: expected x == 1 (2 vs 1)", "[ 0.1] ktest: [FAIL] s.b",
            "utest: p.c: p.cc:4: expected 1", "utest: [FAIL] p.c", "utest: [FAIL] p.d"])
        self.assertEqual(qemu_run.failed_case_lines(self.OK), [])


class DearestCases(unittest.TestCase):
    def test_cases_are_charged_from_start_to_verdict_dearest_first(self):
        stamped = [(0.55, "[ 0.1] ktest: [RUN ] s.cheap"),
                   (0.6, "[ 0.2] ktest: [ OK ] s.cheap (3 checks)"),
                   (0.6, "[ 0.2] ktest: [RUN ] s.dear"), (0.7, "[ 0.3] a message of the case"),
                   (2.6, "[ 1.2] ktest: [FAIL] s.dear"),
                   # user-space markers, one behind a kernel message on the same line
                   (2.6, "utest: [RUN ] p.mid"), (2.7, "[ 3.1] x: oddutest: [ OK ] p.mid"),
                   # a case without a verdict (the run stopped inside it) is not charged
                   (2.7, "ktest: [RUN ] s.hung"), (9.0, "[ 9.9] end")]
        got = qemu_run.dearest_cases(stamped, count=2)
        self.assertEqual([c for _, c in got], ["s.dear", "p.mid"])
        self.assertAlmostEqual(got[0][0], 2.0)
        self.assertAlmostEqual(got[1][0], 0.1)
        self.assertEqual(qemu_run.dearest_cases([(1.0, "no markers")]), [])


class QemuOutput(unittest.TestCase):
    """norvo_qemu.Output over a stand-in for QEMU: a child that writes and ends."""

    def start(self, script):
        proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.stdout.close)
        return proc

    def read_all(self, out):
        data = b""
        while True:
            chunk = out.read(0.05)
            if chunk is None:
                return data
            data += chunk

    def test_lines_written_just_before_the_exit_are_kept(self):
        # The child writes its last lines while the reader's wait for output has just found
        # nothing and it is checking whether QEMU still runs: a delay there stands for a host
        # that deschedules the reader at that moment.
        proc = self.start("import sys, time\n"
                          "time.sleep(0.2)\n"
                          "sys.stdout.write(''.join('line %d\\n' % i for i in range(500)))\n")
        real_poll, calls = proc.poll, []

        def slow_poll():
            # The first check comes after a wait that found nothing: the child writes and
            # ends before the check looks.
            if not calls:
                calls.append(proc.wait())
            return real_poll()
        proc.poll = slow_poll
        data = self.read_all(norvo_qemu.Output(proc))
        self.assertEqual(calls, [0])
        self.assertEqual(data.decode().splitlines(), ["line %d" % i for i in range(500)])

    def test_drain_after_a_kill_returns_what_was_written(self):
        proc = self.start("import sys, time\nsys.stdout.write('last words\\n')\n"
                          "sys.stdout.flush()\ntime.sleep(30)\n")
        out = norvo_qemu.Output(proc)
        # Written (the pipe is readable) before the kill; nothing read yet.
        self.assertTrue(select.select([proc.stdout], [], [], 30)[0])
        proc.kill()
        proc.wait()
        self.assertEqual(out.drain(), b"last words\n")
        self.assertIsNone(out.read(0))


class QemuExitReason(unittest.TestCase):
    RESET_DUMP = "CPU Reset (CPU 0)\nEAX=00000000 EBX=00000000\n"

    def test_each_ending_is_named(self):
        cases = [
            (0, self.RESET_DUMP + "qemu_system_shutdown_request reason=6\n", "power-off"),
            (0, self.RESET_DUMP + "Triple fault\n", "triple fault"),
            (0, self.RESET_DUMP, "reset"),
            (0, "", "reset"),
            (3, self.RESET_DUMP, "wrote 1 to the debug-exit port"),
            (157, "", "the boot loader gave up"),
            (155, "", "wrote 77 to the debug-exit port"),
            (-9, self.RESET_DUMP, "killed by signal 9"),
            (0, "qemu_system_shutdown_request reason=8\n", "guest panic"),
        ]
        for status, log, want in cases:
            with self.subTest(status=status, want=want):
                self.assertIn(want, norvo_qemu.exit_reason(status, log))


class QemuExpectEnd(unittest.TestCase):
    def test_the_ending_must_match(self):
        cases = [
            ("^reset", "reset (status 0)", 0),
            ("^reset", "triple fault (the CPU reset; status 0)", 1),
            ("^triple fault", "triple fault (the CPU reset; status 0)", 0),
            ("^reset", None, 1),
            ("^power-off", "reset (status 0)", 1),
            (None, None, 0),
        ]
        for pattern, ended, problems in cases:
            with self.subTest(pattern=pattern, ended=ended):
                self.assertEqual(len(qemu_run.end_problems(pattern, ended)), problems)


class QemuCommand(unittest.TestCase):
    def option(self, cmd, name):
        return cmd[cmd.index(name) + 1]

    def test_several_cpus_are_intel_each_in_its_socket(self):
        cases = [(1, "max", "max"), (2, "max", "max,vendor=GenuineIntel"),
                 (4, "qemu32", "qemu32")]
        for smp, cpu, want in cases:
            with self.subTest(smp=smp, cpu=cpu):
                cmd = norvo_qemu.qemu_command("boot", "vm", smp=smp, cpu=cpu)
                self.assertEqual(self.option(cmd, "-cpu"), want)
                self.assertEqual(self.option(cmd, "-smp"), "%d,sockets=%d" % (smp, smp))

    def test_rtc_start(self):
        # The date a wall-clock test compares with: the fixed one when counted, else now.
        self.assertEqual(norvo_qemu.rtc_start(True), 1796083200)  # 2026-12-01 00:00 UTC
        self.assertLessEqual(abs(norvo_qemu.rtc_start(False) - int(time.time())), 2)

    def test_modules_and_counting(self):
        cmd = norvo_qemu.qemu_command("boot", "vm", initrd="rd", kernel_opts="x=1", icount=True,
                                      qemu_log="q.log", extra=["-M", "q35"])
        self.assertEqual(self.option(cmd, "-initrd"), "vm x=1,rd")
        self.assertEqual(self.option(cmd, "-icount"),
                         "shift=%d,sleep=off" % norvo_qemu.ICOUNT_SHIFT)
        # A counted run is reproducible: a fixed start for the CMOS clock, a seeded generator.
        self.assertEqual(self.option(cmd, "-rtc"), "base=2026-12-01T00:00:00,clock=vm")
        self.assertEqual(self.option(cmd, "-seed"), "1")
        self.assertEqual(self.option(cmd, "-D"), "q.log")
        self.assertEqual(cmd[-2:], ["-M", "q35"])
        plain = norvo_qemu.qemu_command("boot", "vm")
        self.assertNotIn("-icount", plain)
        self.assertNotIn("-D", plain)
        self.assertNotIn("-seed", plain)
        own = norvo_qemu.qemu_command("b", "v", icount=True, extra=["-seed", "7"])
        self.assertEqual(own.count("-seed"), 1)
        self.assertEqual(self.option(own, "-seed"), "7")
        self.assertEqual(self.option(norvo_qemu.qemu_command("b", "v", icount=0), "-icount"),
                         "shift=0,sleep=off")


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=1).result
    failed = len(result.failures) + len(result.errors)
    print('%d passed, %d failed' % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
