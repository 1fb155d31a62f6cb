#!/usr/bin/env python3
"""Check that the in-kernel test groups run every suite linked into the test image.

The build finds the suites of each group by scanning the test files; a suite declared in a way
that scan misses would never run. This compares the scan's list with the suite records in the
image (the static `__ktest_suite_<name>` objects), "crash_" suites left aside.

  ktest_groups.py [--nm NM] --suites a,b,c IMAGE
Ends with "1 passed, 0 failed", or "0 passed, N failed" for N suites in no group.
"""
import argparse
import re
import subprocess
import sys

SUITE = re.compile(r'^(?:_ZL\d+)?__ktest_suite_(\w+)$')


def image_suites(nm_text):
    names = set()
    for line in nm_text.splitlines():
        parts = line.split()
        if len(parts) == 3:
            m = SUITE.match(parts[2])
            if m:
                names.add(m.group(1))
    return names


def missing(image, grouped):
    return sorted(s for s in image if s not in grouped and not s.startswith('crash_'))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--nm', default='nm')
    ap.add_argument('--suites', required=True)
    ap.add_argument('image')
    a = ap.parse_args()
    text = subprocess.run([a.nm, a.image], capture_output=True, text=True, check=True).stdout
    suites = image_suites(text)
    grouped = set(s for s in a.suites.split(',') if s)
    lost = missing(suites, grouped)
    for s in lost:
        print('suite %s is in the image but in no test group' % s)
    if not suites:
        lost.append('(no suite records found in the image)')
        print('no suite records found in %s' % a.image)
    print('%d suites in the image, %d in groups' % (len(suites), len(grouped)))
    print('%d passed, %d failed' % (0 if lost else 1, len(lost)))
    sys.exit(1 if lost else 0)


if __name__ == '__main__':
    main()
