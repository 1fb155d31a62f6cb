#!/usr/bin/env python3
"""Version CRCs of exported symbols.

A symbol's CRC is the CRC-32 of its declaration as the headers give it, tokenised so that layout
and comments do not count, followed by the definition of every structure the declaration names,
and of every structure those name in turn. So a changed prototype, or a changed layout of a
structure passed through it, changes the CRC, and a module built against the old one is refused.

  symvers.py --include DIR... --owner NAME --lds OUT --symvers OUT SOURCE...

Exports are the EXPORT_SYMBOL, EXPORT_SYMBOL_GPL and EXPORT_UNUSED_SYMBOL lines of the sources.
The declaration is looked up in the headers under the include directories first, then in the
exporting source itself. Writes a linker script of `__crc_NAME = 0x...;` assignments and a table
of "0xCRC<TAB>NAME<TAB>OWNER<TAB>EXPORT_..." lines for the module build.
"""
import argparse
import os
import re
import sys
import zlib

EXPORT_RE = re.compile(r'^\s*(EXPORT_SYMBOL|EXPORT_SYMBOL_GPL|EXPORT_UNUSED_SYMBOL)\s*\(\s*(\w+)\s*\)',
                       re.M)
TOKEN_RE = re.compile(r'\w+|"(?:\\.|[^"\\])*"|\S')


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    text = re.sub(r'//[^\n]*', ' ', text)
    # Preprocessor lines are not declarations; a continued macro is one line.
    text = re.sub(r'^\s*#(?:[^\n]*\\\n)*[^\n]*', ' ', text, flags=re.M)
    return text


def tokens(text):
    return TOKEN_RE.findall(text)


def statements(text):
    """Top-level pieces of a header split at ';' and at brace ends, with their token lists."""
    toks = tokens(strip_comments(text))
    out, cur, depth = [], [], 0
    for t in toks:
        cur.append(t)
        if t == '{':
            depth += 1
        elif t == '}':
            depth -= 1
            if depth == 0 and not (cur and cur[0] in ('struct', 'union', 'enum', 'typedef')):
                out.append(cur)
                cur = []
        elif t == ';' and depth == 0:
            out.append(cur)
            cur = []
        # extern "C" { ... } opens a block that is not a declaration of its own.
        if depth == 1 and t == '{' and len(cur) >= 3 and cur[-3:-1] == ['extern', '"C"']:
            cur = []
            depth = 0
    return out


# Macros that declare a per-CPU variable: (type, name).
PER_CPU_DECLARATORS = ('DECLARE_PER_CPU', 'DECLARE_PER_CPU_READ_MOSTLY')


class Headers:
    def __init__(self, dirs):
        self.decls = {}    # name -> tokens of its first declaration
        self.structs = {}  # struct name -> tokens of its definition
        # struct name -> (the structures its definition names, in order; its text as CRC input):
        # the large structures are reached from hundreds of exports, and walking their tokens
        # again for each was most of the kernel's run.
        self.reached = {}
        for d in dirs:
            for root, _, files in sorted(os.walk(d)):
                for f in sorted(files):
                    if f.endswith('.h'):
                        with open(os.path.join(root, f), encoding='utf-8') as fh:
                            self.add(fh.read())

    def add(self, text, definitions=False):
        for st in statements(text):
            self.add_statement(st, definitions)

    def add_statement(self, st, definitions):
        if len(st) >= 3 and st[0] in ('struct', 'union') and st[2] == '{' and st[-1] == ';':
            self.structs.setdefault(st[1], st)
            return
        if 'static' in st or 'typedef' in st:
            return
        body = st.index('{') if '{' in st else len(st)
        if body < len(st) and not definitions:
            return
        head = st[:body]
        # A function: the name right before the first '('; a variable: the last name before
        # '[' , '=' or ';'.
        name = None
        if head and head[0] in PER_CPU_DECLARATORS and ')' in head:
            # DECLARE_PER_CPU(type, name): the name is the macro's last argument.
            name = head[head.index(')') - 1]
        elif '(' in head and not ('[' in head and head.index('[') < head.index('(')):
            i = head.index('(')
            if i > 0 and re.match(r'\w+$', head[i - 1]):
                name = head[i - 1]
        else:
            for t in head:
                if t in ('[', '=', ';'):
                    break
                if re.match(r'[A-Za-z_]\w*$', t):
                    name = t
        if name:
            self.decls.setdefault(name, head if body < len(st) else st)

    def closure(self, decl):
        """The names of the structures the declaration reaches, in first-reached order."""
        order, seen, todo = [], set(), [named_structs(decl)]
        while todo:
            for name in todo.pop(0):
                if name not in seen and name in self.structs:
                    seen.add(name)
                    order.append(name)
                    todo.append(self.struct_refs(name)[0])
        return order

    def struct_refs(self, name):
        r = self.reached.get(name)
        if r is None:
            toks = self.structs[name]
            r = self.reached[name] = (named_structs(toks), (' ' + ' '.join(toks)).encode())
        return r

    def expand(self, decl):
        """The declaration followed by every structure it reaches, in first-reached order."""
        out = list(decl)
        for name in self.closure(decl):
            out += self.structs[name]
        return out

    def crc(self, decl):
        """crc_of(self.expand(decl)), from the structures' texts made once."""
        c = zlib.crc32(' '.join(decl).encode())
        for name in self.closure(decl):
            c = zlib.crc32(self.struct_refs(name)[1], c)
        return c & 0xffffffff


def named_structs(toks):
    return [toks[i + 1] for i, t in enumerate(toks[:-1]) if t in ('struct', 'union')]


def crc_of(toks):
    return zlib.crc32(' '.join(toks).encode()) & 0xffffffff


def exports_of(paths):
    found = []
    for p in paths:
        with open(p, encoding='utf-8') as fh:
            text = fh.read()
        for kind, name in EXPORT_RE.findall(strip_comments_keep_pp(text)):
            found.append((name, kind, p, text))
    return found


def strip_comments_keep_pp(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    return re.sub(r'//[^\n]*', ' ', text)


def compute(include_dirs, sources):
    headers = Headers(include_dirs)
    result, errors = [], []
    for name, kind, path, text in exports_of(sources):
        decl = headers.decls.get(name)
        if decl is None:
            local = Headers([])
            local.add(text, definitions=True)
            decl = local.decls.get(name)
            headers.structs.update({k: v for k, v in local.structs.items()
                                    if k not in headers.structs})
        if decl is None:
            errors.append(f'{path}: no declaration found for exported {name}')
            continue
        result.append((name, kind, headers.crc(decl)))
    names = [r[0] for r in result]
    for n in sorted(set(names)):
        if names.count(n) > 1:
            errors.append(f'{n} is exported more than once')
    return sorted(result), errors


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument('--include', action='append', default=[])
    ap.add_argument('--owner', required=True)
    ap.add_argument('--lds', required=True)
    ap.add_argument('--symvers', required=True)
    ap.add_argument('sources', nargs='*')
    args = ap.parse_args(argv)
    result, errors = compute(args.include, args.sources)
    if errors:
        for e in errors:
            print('symvers: ' + e, file=sys.stderr)
        return 1
    with open(args.lds, 'w') as f:
        for name, _, crc in result:
            f.write(f'__crc_{name} = 0x{crc:08x};\n')
    with open(args.symvers, 'w') as f:
        for name, kind, crc in result:
            f.write(f'0x{crc:08x}\t{name}\t{args.owner}\t{kind}\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
