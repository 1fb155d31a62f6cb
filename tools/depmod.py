#!/usr/bin/env python3
"""The module directory of an image: the modules and the indexes modprobe, modinfo and rmmod read.

  depmod.py --out DIR [--subdir kernel/testmod] [--list FILE --at /lib/modules/REL] MODULE.ko...

Copies each module to DIR/SUBDIR and writes, as the distribution's depmod would:
  modules.dep      "path: dependency paths" per module, every dependency after the ones that
                   need it (loaded from the end), from the symbols it imports;
  modules.symbols  "alias symbol:NAME module" for every export;
  modules.alias    "alias PATTERN module" for every alias= of a module's .modinfo;
  modules.builtin  empty (nothing built in is also a module);
and the binary tries kmod looks names up in (modules.dep.bin, modules.alias.bin,
modules.symbols.bin, modules.builtin.bin). A module's exports are its absolute __crc_ symbols; an
import nobody exports is the kernel's.
"""
import argparse
import os
import shutil
import struct
import sys

INDEX_MAGIC = 0xB007F457
INDEX_VERSION = 0x00020001
NODE_PREFIX, NODE_VALUES, NODE_CHILDS = 0x80000000, 0x40000000, 0x20000000
SHN_ABS = 0xfff1
INDEX_NAMES = ['modules.dep', 'modules.symbols', 'modules.alias', 'modules.builtin',
               'modules.dep.bin', 'modules.symbols.bin', 'modules.alias.bin',
               'modules.builtin.bin']


def read_module(path):
    with open(path, 'rb') as f:
        data = f.read()
    if data[:4] != b'\x7fELF' or data[4] != 1 or data[5] != 1:
        raise ValueError(f'{path}: not a little-endian ELF32 object')
    (shoff,) = struct.unpack_from('<I', data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x2e)
    secs = [struct.unpack_from('<10I', data, shoff + i * shentsize) for i in range(shnum)]

    def cstr(off):
        return data[off:data.index(b'\0', off)].decode()

    exports, imports, modinfo = set(), set(), []
    for sec in secs:
        name = cstr(secs[shstrndx][4] + sec[0])
        if name == '.modinfo':
            modinfo = [s.decode() for s in data[sec[4]:sec[4] + sec[5]].split(b'\0') if s]
        if sec[1] != 2:  # SHT_SYMTAB
            continue
        stroff = secs[sec[6]][4]
        for i in range(1, sec[5] // 16):
            nm, _, _, info, _, shndx = struct.unpack_from('<IIIBBH', data, sec[4] + i * 16)
            if info >> 4 == 0 or not nm:
                continue
            sym = cstr(stroff + nm)
            if shndx == SHN_ABS and sym.startswith('__crc_'):
                exports.add(sym[len('__crc_'):])
            elif shndx == 0 and info >> 4 == 1:  # undefined, global (a weak one may stay unmet)
                imports.add(sym)
    return exports, imports, modinfo


def modname(path):
    return os.path.basename(path)[:-len('.ko')].replace('-', '_')


class Trie:
    def __init__(self):
        self.children, self.values = {}, []

    def insert(self, key, value, priority=0):
        node = self
        for ch in key.encode():
            node = node.children.setdefault(ch, Trie())
        node.values.append((priority, value))

    def write(self, out):
        """Children first, so that a node names offsets already written; returns its offset."""
        offsets = {ch: child.write(out) for ch, child in sorted(self.children.items())}
        offset, flags = out.tell(), 0
        if offsets:
            flags |= NODE_CHILDS
            first, last = min(offsets), max(offsets)
            out.write(bytes([first, last]))
            for ch in range(first, last + 1):
                out.write(struct.pack('>I', offsets.get(ch, 0)))
        if self.values:
            flags |= NODE_VALUES
            out.write(struct.pack('>I', len(self.values)))
            for priority, value in sorted(self.values):
                out.write(struct.pack('>I', priority) + value.encode() + b'\0')
        return offset | flags


def write_index(path, entries):
    trie = Trie()
    for key, value in entries:
        trie.insert(key, value)
    with open(path, 'wb') as out:
        out.write(struct.pack('>III', INDEX_MAGIC, INDEX_VERSION, 0))
        root = trie.write(out)
        out.seek(8)
        out.write(struct.pack('>I', root))


def depmod(out, subdir, paths):
    mods = {}
    for p in paths:
        mods[modname(p)] = (os.path.join(subdir, os.path.basename(p)),) + read_module(p)
    owner = {}
    for name in sorted(mods):
        for sym in mods[name][1]:
            owner.setdefault(sym, name)
    direct = {name: sorted({owner[s] for s in m[2] if s in owner} - {name})
              for name, m in mods.items()}

    def closure(name):
        # Every dependency after each module that needs it: modprobe loads the list from the
        # end, so what nothing else needs comes last (a post-order walk, reversed).
        post, seen = [], {name}

        def walk(n):
            for d in direct[n]:
                if d not in seen:
                    seen.add(d)
                    walk(d)
                    post.append(d)
        walk(name)
        return post[::-1]

    os.makedirs(os.path.join(out, subdir), exist_ok=True)
    for p in paths:
        shutil.copyfile(p, os.path.join(out, mods[modname(p)][0]))
    dep_lines = {}
    for name in sorted(mods):
        deps = closure(name)
        dep_lines[name] = mods[name][0] + ':' + ''.join(' ' + mods[d][0] for d in deps)
    symbols = sorted((sym, owner[sym]) for sym in owner)
    aliases = sorted((i[len('alias='):], name) for name, m in mods.items() for i in m[3]
                     if i.startswith('alias='))
    with open(os.path.join(out, 'modules.dep'), 'w') as f:
        f.writelines(dep_lines[n] + '\n' for n in sorted(dep_lines))
    with open(os.path.join(out, 'modules.symbols'), 'w') as f:
        f.write('# Aliases for symbols, used by symbol_request().\n')
        f.writelines(f'alias symbol:{s} {m}\n' for s, m in symbols)
    with open(os.path.join(out, 'modules.alias'), 'w') as f:
        f.write('# Aliases extracted from modules themselves.\n')
        f.writelines(f'alias {a} {m}\n' for a, m in aliases)
    open(os.path.join(out, 'modules.builtin'), 'w').close()
    write_index(os.path.join(out, 'modules.dep.bin'), dep_lines.items())
    write_index(os.path.join(out, 'modules.symbols.bin'),
                [('symbol:' + s, m) for s, m in symbols])
    write_index(os.path.join(out, 'modules.alias.bin'), aliases)
    write_index(os.path.join(out, 'modules.builtin.bin'), [])
    return dep_lines


def write_list(path, out, at, subdir, paths):
    """gen_initramfs.py lines placing the directory at AT (its parents from /lib/modules on)."""
    lines, parts = [], at.strip('/').split('/')
    for i in range(parts.index('modules') + 1, len(parts) + 1):
        lines.append('dir /%s 0755 0 0' % '/'.join(parts[:i]))
    sub = ''
    for piece in subdir.split('/'):
        sub = sub + '/' + piece if sub else piece
        lines.append(f'dir {at}/{sub} 0755 0 0')
    for p in paths:
        rel = os.path.join(subdir, os.path.basename(p))
        lines.append(f'file {at}/{rel} {os.path.abspath(os.path.join(out, rel))} 0644 0 0')
    for n in INDEX_NAMES:
        lines.append(f'file {at}/{n} {os.path.abspath(os.path.join(out, n))} 0644 0 0')
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', required=True)
    ap.add_argument('--subdir', default='kernel')
    ap.add_argument('--list')
    ap.add_argument('--at')
    ap.add_argument('modules', nargs='*')
    args = ap.parse_args(argv)
    try:
        depmod(args.out, args.subdir, args.modules)
        if args.list:
            write_list(args.list, args.out, args.at, args.subdir, args.modules)
    except ValueError as e:
        print(f'depmod: {e}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
