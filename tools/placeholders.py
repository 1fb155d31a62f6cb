#!/usr/bin/env python3
"""Check that every placeholder in the kernel tree waits for an owner that is not built.

Code that stands in for a part of the kernel not written yet says so in a comment that starts
with the marker "STAND-IN:" and names that part in words ("the audit code ...", "the HPET's RTC
emulation ..."). The owners not built are listed in OWNERS below, each with the words that name
it. The check fails on
  - a marker comment that names no listed owner (its owner is built, or is not named), and
  - a comment that says a part does not exist ("until ... exists", "not built", "there is no
    ... yet", ...) without the marker: such a note is either stale, or a placeholder that the
    marker must make visible.
When a part lands, its entry leaves OWNERS and the check lists every placeholder that waits
for it. A placeholder whose owner is built but whose real code is still to be written names a
DEBTS entry instead: it is listed on every run, and does not fail it.

  placeholders.py --root SRC FOLDER...
FOLDER is relative to SRC. Reports each problem as "file:line: message" and ends with
"1 passed, 0 failed", or "0 passed, N failed" for N problems.
"""
import argparse
import os
import re
import sys

# The parts of the kernel that are not built, and the words by which a comment names each.
OWNERS = {
    'connection tracking and bridge filtering': r'connection tracking|bridge filtering',
    'disk file systems': r'\bdisk file systems?\b',
    'trace events': r'\btrace events?\b',
    'power management and system sleep': r'wake-up|system sleep|suspend|freezer|hibernat|power[- ]management|power domain',
    'HPET driver': r'\bHPET',
    'paravirtual guests': r'paravirt',
    'clock framework': r'clock framework',
    'crash dumps and kexec': r'crash-dump|crash dump|kexec|capture kernel',
    'page attribute tracking': r'page-attribute|cache modes?\b|one-page mapping',
    'MTRRs': r'\bMTRR',
    'performance events': r'performance (?:counters|events)|breakpoint service',
    'firmware tables': r'firmware tables',
    'pin control': r'pin control',
    'device control group': r'device control group',
    'hypervisor guest support': r'hypervisor guest support',
    'iSCSI boot firmware table driver': r'iSCSI boot firmware table',
    'early chipset quirks': r'early chipset quirks',
    'framebuffer device layer and VGA arbiter': r'framebuffer device layer|VGA arbiter',
    'generic early remapping': r'window bookkeeping',
    'ACPI memory devices': r'memory devices',
    'EDAC core (error-reporting mode)': r'\bEDAC\b',
    'AMD north-bridge records': r'north-bridge records',
    'DMA engine core': r'DMA engine core',
}

# Placeholders whose owner is built but whose real behaviour is still to be written: each is a
# known debt, named here so that the check lists it (without failing) until it is paid. Nothing
# may join this list silently: an entry names the owner and the words its comment uses.
DEBTS = {
    'work queues (the TSC refinement)': r'delayed work item',
    'the reboot code (panic restart) and the interrupt layer (panic wait)':
        r'reboot code|interrupts stay off',
    'read-write locks (resource_lock)': r'read-write lock',
    'the stop machinery (expedited RCU)': r'stop machinery',
    'signal delivery (core dumps of shared address spaces)': r'signal delivery',
    'signals (the interruptible-sleep test)': r'stand-in for a signal|what a signal does',
    'per-semaphore locking of System V semaphores': r'per-semaphore queues',
    'the page allocator (tasks that must not start I/O)': r'drops __GFP_IO',
    'the ACPI bus core (the private evaluation helpers)': r'evaluation helpers',
    'the ACPI OS services (their kacpi_hotplug queue)': r'kacpi_hotplug',
    'the ACPI interpreter (debug-object output, table events)':
        r'debug-object output|calls no table handler',
    'the ACPI bus (the HPET driver\'s GSI registration, _CRS walk and driver registration)':
        r'registers global system interrupts|walks a device\'s "_CRS"|ACPI drivers register with',
    'the ACPI core (its firmware blacklist)': r'firmware blacklist',
    'PCI firmware labels (the ACPI _DSM label)': r'_DSM label',
    'the ECAM region list (its check against ACPI motherboard resources)':
        r'motherboard resources',
}

MARKER = 'STAND-IN:'
SUFFIXES = ('.cc', '.h', '.S')

# Phrases that say a part of the kernel is missing. Words of time alone ("not yet consumed")
# are ordinary and not matched.
ABSENCE = re.compile(r'''(?ix)
    \buntil\b[^.;:]*?\b(?:exists?|lands?|is\ built|are\ built)\b
  | \bnot\ built\b(?!\ by)
  | \bnot\ part\ of\ the\ kernel\ yet\b
  | \b(?:does|do)\ not\ exist\ yet\b
  | \bno\ [\w/-]+(?:\ [\w/-]+){0,3}\ exists?\ yet\b
  | \bthere\ (?:is|are)\ no\ [\w\ /-]+?\ yet\b
  | \bnothing\ (?!(?:is|has|was)\b)\w+s\ (?:\w+\ )?yet\b
  | \b(?:comes?|arrives?|joins?|lands?|exists?|runs)\b[^.]*?\buntil\ then\b
  | \b(?:owners?|parts?|code|cache|layer|kernel)\b[^.;]*?\bstill\ to\ come\b
''')

COMMENT = re.compile(r'//(.*)$|/\*(.*?)(?:\*/|$)|^\s*\*(?!/)(.*)$')


def comment_text(line):
    """The comment part of one source line, or None."""
    m = COMMENT.search(line)
    if not m:
        return None
    return next(g for g in m.groups() if g is not None)


def comments(lines):
    """(first line number, text) of each comment: consecutive comment lines joined."""
    block, start = [], 0
    for n, line in enumerate(lines, 1):
        text = comment_text(line)
        # A marker starts a comment of its own, even right below another one.
        if text is not None and block and MARKER in text:
            yield start, ' '.join(block)
            block = []
        if text is not None:
            if not block:
                start = n
            block.append(text.strip())
            # Code before the comment ends the block at this line.
            if not line.lstrip().startswith(('//', '/*', '*')):
                yield start, ' '.join(block)
                block = []
        elif block:
            yield start, ' '.join(block)
            block = []
    if block:
        yield start, ' '.join(block)


def owner_of(text, owners=None):
    for owner, words in (owners or OWNERS).items():
        if re.search(words, text, re.IGNORECASE):
            return owner
    return None


def check_text(rel, text, debts=None):
    """The problems of one file; the known debts it holds are added to debts."""
    problems = []
    for n, body in comments(text.splitlines()):
        if MARKER in body:
            rest = body.split(MARKER, 1)[1]
            if owner_of(rest) is not None:
                continue
            debt = owner_of(rest, DEBTS)
            if debt is not None:
                if debts is not None:
                    debts.append('%s:%d: debt: waits for %s' % (rel, n, debt))
                continue
            problems.append('%s:%d: placeholder names no owner that is still unbuilt' % (rel, n))
            continue
        m = ABSENCE.search(body)
        if m:
            problems.append('%s:%d: "%s" without the %s marker' % (rel, n, m.group(0), MARKER))
    return problems


def check_tree(root, folders, debts=None):
    problems = []
    for folder in folders:
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(base, name)
                rel = os.path.relpath(path, root).replace(os.sep, '/')
                with open(path, errors='replace') as f:
                    problems += check_text(rel, f.read(), debts)
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--root', required=True)
    ap.add_argument('folders', nargs='+')
    a = ap.parse_args()
    debts = []
    problems = check_tree(a.root, a.folders, debts)
    for d in debts:
        print(d)
    for p in problems:
        print(p)
    print('%d passed, %d failed' % (0 if problems else 1, len(problems)))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
