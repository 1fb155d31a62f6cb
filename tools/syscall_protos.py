#!/usr/bin/env python3
"""Check that system-call handlers are declared in one place only.

Every sys_* handler has C linkage, so a second prototype with other parameter types links
silently and the caller pushes arguments the handler reads differently. The one declaration is
include/norvo/syscalls.h; the compiler compares every definition and call with it. This check
refuses what the compiler cannot see:
  - a prototype of a sys_* function anywhere but that header (a definition is fine, and a
    static function is private to its file);
  - a second name bound to a handler's symbol with asm("sys_...");
  - a file that defines a sys_* function with C linkage but does not include the header, so
    that nothing compares the definition with the prototype.

  syscall_protos.py --root SRC [--header REL] FOLDER...
FOLDER is relative to SRC. Reports each violation as "file:line: message" and ends with
"1 passed, 0 failed", or "0 passed, N failed" for N violations.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layering  # noqa: E402  (the tree walk the static checks share)

HEADER = 'include/norvo/syscalls.h'
SUFFIXES = ('.cc', '.h')
SYS_NAME = re.compile(r'\bsys_\w+\s*\(')
# A function (its parameter list closes just before) bound to a symbol of another name.
ASM_LABEL = re.compile(r'\)\s*(?:__)?asm(?:__)?\s*\(\s*"(sys_\w+)"')
HEADER_INCLUDE = re.compile(r'^\s*#\s*include\s*<norvo/syscalls\.h>', re.M)
ATTRIBUTE = re.compile(r'__attribute__\s*\(\(.*?\)\)')
# What may stand before a declared name: declaration specifiers and type words, pointers.
# (Each word taken whole and the blanks around a pointer sign one way only: a prefix that does
# not match then fails at once instead of trying every split of its words and blanks.)
DECL_PREFIX = re.compile(r'^(?:extern\s+"C"\s+)?(?:[A-Za-z_]\w*(?!\w)\s*(?:[*&]+\s*)?)+$')
NOT_A_TYPE = {'return', 'else', 'case', 'do', 'goto', 'sizeof', 'typedef', 'using', 'new',
              'delete', 'throw', 'co_return', 'co_yield', 'co_await', 'decltype', 'alignof'}


# Blanks before a directive's "#", matched where they start (not on a copy of the rest of the text).
DIRECTIVE_INDENT = re.compile(r'[ \t]*#')


def blank(text):
    """The text with comments, string and character literals (but for extern "C") and
    preprocessor lines replaced by spaces; line breaks stay, so that offsets keep their lines."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == '#' or (line_start and c in ' \t' and
                                       DIRECTIVE_INDENT.match(text, i)):
            j = i
            while j < n:  # a directive continues over backslash-newlines
                k = text.find('\n', j)
                if k < 0:
                    k = n
                if k > 0 and text[k - 1] == '\\':
                    j = k + 1
                    continue
                break
            out.append(re.sub(r'[^\n]', ' ', text[i:k]))
            i = k
            continue
        if text.startswith('//', i):
            k = text.find('\n', i)
            k = n if k < 0 else k
            out.append(' ' * (k - i))
            i = k
            continue
        if text.startswith('/*', i):
            k = text.find('*/', i + 2)
            k = n if k < 0 else k + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:k]))
            i = k
            continue
        if c in '"\'':
            if c == '"' and re.search(r'\bextern\s*$', text[max(0, i - 16):i]) and \
                    text.startswith('"C"', i):
                out.append('"C"')
                i += 3
                continue
            if c == '"' and re.search(r'(?:\b|__)asm(?:__)?\s*\(\s*$', text[max(0, i - 16):i]):
                # Kept: an asm label names the symbol it binds.
                k = text.find('"', i + 1)
                k = n if k < 0 else k + 1
                out.append(text[i:k])
                i = k
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(c + ' ' * (j - i - 2) + c if j - i >= 2 else ' ' * (j - i))
            i = j
            line_start = False
            continue
        out.append(c)
        line_start = c == '\n' or (line_start and c in ' \t')
        i += 1
    return ''.join(out)


def statement_prefix(code, pos):
    """The text from the start of the statement that contains pos up to pos."""
    start = max(code.rfind(';', 0, pos), code.rfind('{', 0, pos), code.rfind('}', 0, pos))
    return code[start + 1:pos]


def after_parens(code, pos):
    """The offset just past the parenthesis that closes the one at pos."""
    depth = 0
    for i in range(pos, len(code)):
        if code[i] == '(':
            depth += 1
        elif code[i] == ')':
            depth -= 1
            if depth == 0:
                return i + 1
    return len(code)


def check_text(rel, text, header=HEADER):
    if rel == header:
        return []
    code = blank(text)
    problems = []
    defines = None

    def line_of(pos):
        return code.count('\n', 0, pos) + 1

    for m in SYS_NAME.finditer(code):
        name = m.group(0).rstrip('( \t\n')
        prefix = ATTRIBUTE.sub(' ', statement_prefix(code, m.start())).strip()
        if not prefix or not DECL_PREFIX.match(prefix):
            continue  # a call, or a name inside an expression
        words = set(re.findall(r'[A-Za-z_]\w*', prefix))
        if words & NOT_A_TYPE:
            continue
        rest = ATTRIBUTE.sub(' ', code[after_parens(code, m.end() - 1):]).lstrip()
        if 'static' in words:
            continue  # file-local: no C-linkage symbol to disagree with
        if rest.startswith('{') or rest.startswith(':'):
            if defines is None:
                defines = (line_of(m.start()), name)
            continue
        if rest.startswith(';') or rest.startswith('asm') or rest.startswith(','):
            problems.append('%s:%d: %s is declared here; its one prototype belongs in <%s>' %
                            (rel, line_of(m.start()), name, header.split('include/', 1)[-1]))
    for m in ASM_LABEL.finditer(code):
        problems.append('%s:%d: a second name for %s; call it by its own name' %
                        (rel, line_of(m.start()), m.group(1)))
    if defines and not HEADER_INCLUDE.search(text):
        problems.append('%s:%d: %s is defined without <%s>, which would check it against its '
                        'prototype' % (rel, defines[0], defines[1],
                                       header.split('include/', 1)[-1]))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--root', required=True)
    ap.add_argument('--header', default=HEADER)
    ap.add_argument('folders', nargs='+')
    a = ap.parse_args()
    files = sorted({f for folder in a.folders for f in layering.files_under(a.root, folder)
                    if f.endswith(SUFFIXES)})
    problems = []
    for rel in files:
        with open(os.path.join(a.root, rel), errors='replace') as f:
            problems += check_text(rel, f.read(), a.header)
    layering.finish(problems, files)


if __name__ == '__main__':
    main()
