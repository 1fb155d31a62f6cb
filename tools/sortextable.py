#!/usr/bin/env python3
"""Sort the exception table of a linked 32-bit kernel image in place.

Each 8-byte record holds two offsets relative to their own fields (instruction, then fixup), so a
record that moves gets both offsets recomputed for its new place. Records are ordered by
instruction address, stably. Afterwards the image's main_extable_sort_needed is set to 0, so the
kernel does not sort again at boot.

  sortextable.py IMAGE
"""
import struct
import sys


class Elf32:
    def __init__(self, data):
        if data[:4] != b'\x7fELF' or data[4] != 1 or data[5] != 1:
            raise SystemExit('sortextable: not a little-endian ELF32 image')
        self.data = data
        (self.shoff,) = struct.unpack_from('<I', data, 0x20)
        self.shentsize, self.shnum, self.shstrndx = struct.unpack_from('<HHH', data, 0x2e)
        self.sections = []
        for i in range(self.shnum):
            off = self.shoff + i * self.shentsize
            name, typ, flags, addr, offset, size, link, info, align, entsize = \
                struct.unpack_from('<10I', data, off)
            self.sections.append(dict(name=name, type=typ, addr=addr, offset=offset, size=size,
                                      link=link, entsize=entsize))

    def symbols(self):
        syms = {}
        for sec in self.sections:
            if sec['type'] != 2:  # SHT_SYMTAB
                continue
            strtab = self.sections[sec['link']]
            for i in range(sec['size'] // 16):
                name, value, size, info, other, shndx = struct.unpack_from(
                    '<IIIBBH', self.data, sec['offset'] + i * 16)
                end = self.data.index(b'\0', strtab['offset'] + name)
                syms[self.data[strtab['offset'] + name:end].decode()] = value
        return syms

    def file_offset(self, addr):
        for sec in self.sections:
            if sec['type'] == 1 and sec['addr'] <= addr < sec['addr'] + sec['size']:
                return sec['offset'] + addr - sec['addr']
        return None


def sort_table(buf, base_addr):
    """Sort the records in buf (bytes), which lie at base_addr; returns the new bytes."""
    n = len(buf) // 8
    recs = []
    for i in range(n):
        insn, fixup = struct.unpack_from('<ii', buf, i * 8)
        where = base_addr + i * 8
        recs.append(((where + insn) & 0xffffffff, (where + 4 + fixup) & 0xffffffff))
    recs.sort(key=lambda r: r[0])
    out = bytearray(len(buf))
    for i, (insn_addr, fixup_addr) in enumerate(recs):
        where = base_addr + i * 8
        insn = ((insn_addr - where + 0x80000000) & 0xffffffff) - 0x80000000
        fixup = ((fixup_addr - where - 4 + 0x80000000) & 0xffffffff) - 0x80000000
        struct.pack_into('<ii', out, i * 8, insn, fixup)
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    path = sys.argv[1]
    with open(path, 'rb') as f:
        data = bytearray(f.read())
    elf = Elf32(bytes(data))
    syms = elf.symbols()
    start, stop = syms['__start___ex_table'], syms['__stop___ex_table']
    if (stop - start) % 8:
        raise SystemExit('sortextable: table size is not a multiple of 8')
    if stop > start:
        off = elf.file_offset(start)
        data[off:off + stop - start] = sort_table(bytes(data[off:off + stop - start]), start)
    flag = syms.get('main_extable_sort_needed')
    if flag is not None:
        off = elf.file_offset(flag)
        struct.pack_into('<i', data, off, 0)
    with open(path, 'wb') as f:
        f.write(data)
    return 0


if __name__ == '__main__':
    sys.exit(main())
