#!/usr/bin/env python3
"""Generate the instruction decoder's attribute tables from the opcode map.

Usage: gen_inat_tables.py MAP OUT.cc

The map (arch/x86/lib/x86-opcode-map.txt) describes its own syntax in its opening comment. The
output defines the tables that <asm/inat.h> declares: the primary table, one table per escape
map and per group, a table per last-prefix variant where any form has one, and the index arrays
that reach them. Tables with nothing in them are left out (their index slots are null), which the
look-ups treat as "no such instruction" or "nothing beyond the opcode's own attributes".
"""
import os
import re
import sys

PREFIX_KINDS = {'opnd': 1, 'rep': 2, 'repne': 3, 'lock': 4, 'cs': 5, 'ds': 6, 'es': 7, 'fs': 8,
                'gs': 9, 'ss': 10, 'addr': 11, 'rex': 12, 'vex2': 13, 'vex3': 14}
PREFIX_NAMES = {v: 'INAT_PFX_' + n for n, v in {
    'OPNDSZ': 1, 'REPE': 2, 'REPNE': 3, 'LOCK': 4, 'CS': 5, 'DS': 6, 'ES': 7, 'FS': 8, 'GS': 9,
    'SS': 10, 'ADDRSZ': 11, 'REX': 12, 'VEX2': 13, 'VEX3': 14}.items()}
VARIANT_IDS = {'66': 1, 'F3': 2, 'F2': 3}
IMM_KINDS = {('I', 'b'): 'BYTE', ('I', 'w'): 'WORD', ('I', 'd'): 'DWORD', ('I', 'q'): 'QWORD',
             ('I', 'z'): 'VWORD32', ('I', 'v'): 'VWORD', ('J', 'b'): 'BYTE',
             ('J', 'z'): 'VWORD32', ('A', 'p'): 'PTR', ('L', 'x'): 'BYTE'}
MODRM_LETTERS = set('EGMRCDSQPVWUN')
GRP_MAX = 31
ESC_MAX = 3
VEX_M_MAX = 31


class MapError(Exception):
    pass


class Attr:
    """One attribute word, kept as named parts so that the output reads like <asm/inat.h>."""

    def __init__(self):
        self.prefix = 0
        self.escape = 0
        self.group = 0
        self.imm = None
        self.flags = set()

    def empty(self):
        return not (self.prefix or self.escape or self.group or self.imm or self.flags)

    def expr(self):
        parts = []
        if self.prefix:
            parts.append('INAT_MAKE_PREFIX(%s)' % PREFIX_NAMES[self.prefix])
        if self.escape:
            parts.append('INAT_MAKE_ESCAPE(%d)' % self.escape)
        if self.group:
            parts.append('INAT_MAKE_GROUP(%d)' % self.group)
        if self.imm:
            parts.append('INAT_MAKE_IMM(INAT_IMM_%s)' % self.imm)
        order = ['MODRM', 'FORCE64', 'SCNDIMM', 'MOFFSET', 'VARIANT', 'VEXOK', 'VEXONLY']
        parts += ['INAT_' + f for f in order if f in self.flags]
        return ' | '.join(parts) if parts else '0'


def parse_form(text, groups, where):
    """Attributes of one form: 'MNEMONIC [OPERANDS] [(FLAG)]...' or '-' for none."""
    attr = Attr()
    text = text.strip()
    if text == '-':
        return attr
    flags = re.findall(r'\(([^)]*)\)', text)
    body = re.sub(r'\([^)]*\)', '', text).split()
    for f in flags:
        words = f.split()
        if words == ['d64'] or words == ['f64']:
            attr.flags.add('FORCE64')
        elif words == ['v']:
            attr.flags.add('VEXOK')
        elif words == ['v1']:
            attr.flags |= {'VEXOK', 'VEXONLY'}
        elif len(words) == 2 and words[0] == 'prefix' and words[1] in PREFIX_KINDS:
            attr.prefix = PREFIX_KINDS[words[1]]
        elif len(words) == 2 and words[0] == 'escape' and words[1] in '123':
            attr.escape = int(words[1])
        else:
            raise MapError('%s: unknown flag (%s)' % (where, f))
    # Operands written where the mnemonic belongs would be read as the mnemonic and lose their
    # attributes without a word.
    if not body or ',' in body[0] or (re.fullmatch(r'[A-Z][a-z]+', body[0]) and
                                      not body[0].startswith('Grp')):
        if body or not (attr.prefix or attr.escape):
            raise MapError('%s: a form needs a mnemonic before its operands' % where)
    if body and body[0].startswith('Grp'):
        if body[0] not in groups:
            raise MapError('%s: unknown group %s' % (where, body[0]))
        attr.group = groups[body[0]]
    operands = body[1].split(',') if len(body) > 1 else []
    if len(body) > 2:
        raise MapError('%s: operands must be one comma-separated word' % where)
    imms = []
    for op in operands:
        m = re.fullmatch(r'([A-Z])([a-z]\w*)?', op)
        if not m:
            continue            # a fixed register or constant: no bytes of its own
        letter, size = m.group(1), m.group(2) or ' '
        if letter in MODRM_LETTERS:
            attr.flags.add('MODRM')
        elif letter == 'O':
            attr.flags.add('MOFFSET')
        elif letter in 'IJAL':
            kind = IMM_KINDS.get((letter, size[0]))
            if not kind:
                raise MapError('%s: unknown immediate %s' % (where, op))
            imms.append(kind)
    if len(imms) > 2 or (len(imms) == 2 and imms[1] != 'BYTE'):
        raise MapError('%s: a second immediate must be one byte' % where)
    if imms:
        attr.imm = imms[0]
    if len(imms) == 2:
        attr.flags.add('SCNDIMM')
    return attr


def parse(lines):
    """Returns {table key: {variant id: {index: Attr}}}; keys are 'primary', ('escape', n) and
    ('group', id)."""
    # Group names are declared further down than their first use: collect them first.
    groups = {}
    for n, line in enumerate(lines, 1):
        m = re.match(r'group\s+(\S+)\s+(\d+)\s*$', line)
        if m:
            gid = int(m.group(2))
            if not 1 <= gid <= GRP_MAX or gid in groups.values() or m.group(1) in groups:
                raise MapError('line %d: bad or repeated group %s' % (n, line.strip()))
            groups[m.group(1)] = gid
    tables = {}
    current = None
    for n, raw in enumerate(lines, 1):
        line = raw.split('#', 1)[0].strip()
        where = 'line %d' % n
        if not line:
            continue
        if line == 'table primary':
            current, size = 'primary', 256
        elif re.fullmatch(r'table escape [123]', line):
            current, size = ('escape', int(line[-1])), 256
        elif line.startswith('group '):
            current, size = ('group', groups[line.split()[1]]), 8
        else:
            m = re.fullmatch(r'([0-9a-fA-F]+)(?:-([0-9a-fA-F]+))?:\s*(.*)', line)
            if not m or current is None:
                raise MapError('%s: cannot parse "%s"' % (where, line))
            lo = int(m.group(1), 16)
            hi = int(m.group(2), 16) if m.group(2) else lo
            if not lo <= hi < size:
                raise MapError('%s: index out of the table' % where)
            columns = m.group(3).split('|')
            base = parse_form(columns[0], groups, where)
            variants = {}
            for col in columns[1:]:
                vm = re.fullmatch(r'\s*(66|F3|F2):(.*)', col)
                if not vm:
                    raise MapError('%s: a variant needs 66:, F3: or F2:' % where)
                variants[VARIANT_IDS[vm.group(1)]] = parse_form(vm.group(2), groups, where)
            if variants:
                base.flags.add('VARIANT')
            table = tables.setdefault(current, {})
            for i in range(lo, hi + 1):
                if i in table.setdefault(0, {}):
                    raise MapError('%s: opcode %02x given twice' % (where, i))
                table[0][i] = base
                for vid, attr in variants.items():
                    table.setdefault(vid, {})[i] = attr
            continue
        tables.setdefault(current, {}).setdefault(0, {})
    return tables


def table_name(key, vid):
    if key == 'primary':
        return 'inat_primary_table'
    name = 'inat_%s_table_%d' % key
    return name + ('_%d' % vid if vid else '')


def emit(tables, source):
    out = ['// Generated from %s by tools/gen_inat_tables.py; edit the map, not this file.' % source,
           '#include <asm/inat.h>', '']
    present = {}
    for key in ['primary'] + [('escape', n) for n in (1, 2, 3)] + \
            sorted(k for k in tables if k != 'primary' and k[0] == 'group'):
        size = 256 if key == 'primary' or key[0] == 'escape' else 8
        for vid in sorted(tables.get(key, {})):
            entries = tables[key][vid]
            if key != 'primary' and all(a.empty() for a in entries.values()):
                continue
            name = table_name(key, vid)
            present[(key, vid)] = name
            storage = 'extern "C" const' if key == 'primary' else 'static const'
            out.append('%s insn_attr_t %s[%d] = {' % (storage, name, size))
            for i in range(size):
                a = entries.get(i)
                out.append('\t/* %02x */ %s,' % (i, a.expr() if a else '0'))
            out.append('};')
            out.append('')

    def index(name, dims, lookup):
        out.append('extern "C" const insn_attr_t *const %s[%s][INAT_LSTPFX_MAX + 1] = {' %
                   (name, dims[1]))
        for i in range(dims[0]):
            row = [lookup(i, vid) or 'nullptr' for vid in range(4)]
            out.append('\t/* %2d */ { %s },' % (i, ', '.join(row)))
        out.append('};')
        out.append('')

    index('inat_escape_tables', (ESC_MAX + 1, 'INAT_ESC_MAX + 1'),
          lambda i, v: present.get((('escape', i), v)))
    index('inat_group_tables', (GRP_MAX + 1, 'INAT_GRP_MAX + 1'),
          lambda i, v: present.get((('group', i), v)))
    # VEX maps 1-3 are the 0F, 0F 38 and 0F 3A maps; VEX names its prefix through pp, so every
    # variant table of a map serves VEX too.
    index('inat_avx_tables', (VEX_M_MAX + 1, 'X86_VEX_M_MAX + 1'),
          lambda i, v: present.get((('escape', i), v)) if 1 <= i <= 3 else None)
    return '\n'.join(out)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        lines = f.read().splitlines()
    try:
        text = emit(parse(lines), 'arch/x86/lib/x86-opcode-map.txt')
    except MapError as e:
        sys.stderr.write('%s: %s\n' % (argv[1], e))
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(argv[2])), exist_ok=True)
    with open(argv[2], 'w') as f:
        f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
