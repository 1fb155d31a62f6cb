#!/usr/bin/env python3
"""Generate the kernel's compressed symbol table (an assembly file) from a linked image.

The table holds the text symbols of [_stext, _etext] and [_sinittext, _einittext] in address
order. Each name (type letter first) is stored as a length byte and that many token indices; the
256 tokens are the characters in use plus the most frequent adjacent pairs, found greedily.

  kallsyms.py --empty OUT.S              a table with no symbols (the first link)
  kallsyms.py --nm NM IMAGE OUT.S        the table of IMAGE
  kallsyms.py --nm NM --check TABLE.S IMAGE
                                         fail unless IMAGE's table is exactly TABLE.S: the
                                         addresses did not move when the table was linked in
  --cache DIR                            keep the tokens found for a list of names in DIR: the
                                         passes of one image, and the images of the same
                                         objects, share their names and so their tokens
"""
import argparse
from collections import Counter
from itertools import chain
import hashlib
import json
import os
import subprocess
import sys

MAX_NAME = 255
# Token lists kept in a cache folder: those of the images in use, with room for a few more.
CACHE_KEPT = 8


def demangled_base(name):
    """The function's own name from a demangled C++ name: no return type, no parameters."""
    depth_angle = depth_paren = 0
    start = 0
    for i, ch in enumerate(name):
        if ch == '<':
            depth_angle += 1
        elif ch == '>':
            depth_angle -= 1
        elif ch == '(' and depth_angle == 0:
            if depth_paren == 0 and not name.startswith('(anonymous namespace)', i):
                return name[start:i]
            depth_paren += 1
        elif ch == ')' and depth_angle == 0:
            depth_paren = max(0, depth_paren - 1)
        elif ch == ' ' and depth_angle == 0 and depth_paren == 0:
            start = i + 1
    return name[start:]


def read_symbols(nm, image):
    """(address, type, name) of every symbol, in nm's address order, C++ names demangled."""
    raw = subprocess.run([nm, '-n', image], check=True, capture_output=True, text=True).stdout
    dem = subprocess.run([nm, '-n', '-C', image], check=True, capture_output=True,
                         text=True).stdout
    syms = []
    for line, dline in zip(raw.splitlines(), dem.splitlines()):
        parts = line.split(None, 2)
        if len(parts) != 3:
            continue
        addr, typ, name = int(parts[0], 16), parts[1], parts[2]
        if name.startswith('_Z'):
            dparts = dline.split(None, 2)
            if len(dparts) == 3:
                name = demangled_base(dparts[2])
        syms.append((addr, typ, name))
    return syms


def select_text(syms):
    marks = {name: addr for addr, _, name in syms
             if name in ('_stext', '_etext', '_sinittext', '_einittext')}
    ranges = [(marks['_stext'], marks['_etext']), (marks['_sinittext'], marks['_einittext'])]
    out = []
    for addr, typ, name in syms:
        if typ not in 'tTwW':
            continue
        if not any(lo <= addr <= hi for lo, hi in ranges):
            continue
        out.append((addr, typ + name))
    # Stable: names sharing an address keep nm's order, and the first one wins at lookup.
    out.sort(key=lambda s: s[0])
    return out


def build_tokens(names):
    """Greedy pair merging into the free byte values; returns (tokens, encoded names)."""
    return merge_pairs(names)[:2]


def merge_pairs(names, merges=None):
    """build_tokens, with the merges made, in order, as a third value. Given the merges of an
    earlier call for the same names, only replays them."""
    sep = chr(0x100)  # not a byte value, so never part of a pair that is merged
    text = sep.join(names)
    tokens = {ord(c): c for c in set(text) if c != sep}
    if merges is not None:
        for idx, pair in merges:
            tokens[idx] = tokens[ord(pair[0])] + tokens[ord(pair[1])]
            text = text.replace(pair, chr(idx))
        seqs = [[ord(c) for c in n] for n in text.split(sep)] if names else []
        return tokens, seqs, merges
    merges = []
    free = [i for i in range(256) if i not in tokens]
    # The pair counts are kept from one merge to the next: a merge changes only the names that
    # hold its pair, which are counted out before and in again after (a pair never spans two
    # names). Counting the whole text again at each of some 180 merges took seconds per image.
    names = list(names)
    counts = Counter(chain.from_iterable(zip(n, n[1:]) for n in names))
    # The joined text finds the names that hold a pair: testing every name at every merge was a
    # second per image.
    text = sep.join(names)
    while free:
        best = None
        for (a, b), n in counts.items():
            if n < 2:
                continue
            key = (n, -ord(a), -ord(b))
            if best is None or key > best[0]:
                best = (key, a + b)
        if best is None:
            break
        idx = free.pop(0)
        pair = best[1]
        tokens[idx] = tokens[ord(pair[0])] + tokens[ord(pair[1])]
        hit = []
        at, last, i = text.find(pair), 0, 0
        while at != -1:
            i += text.count(sep, last, at)
            last = at
            if not hit or hit[-1] != i:
                hit.append(i)
            at = text.find(pair, at + 1)
        text = text.replace(pair, chr(idx))
        before = [names[i] for i in hit]
        after = [n.replace(pair, chr(idx)) for n in before]
        # Counted out as a table of its own: subtracting pair by pair was the other second.
        for p, n in Counter(chain.from_iterable(zip(n, n[1:]) for n in before)).items():
            counts[p] -= n
        counts.update(chain.from_iterable(zip(n, n[1:]) for n in after))
        for i, n in zip(hit, after):
            names[i] = n
        # Pairs a merge used up stay behind with a count of 0; now and then they are dropped.
        if len(merges) % 16 == 15:
            counts = +counts
        merges.append((idx, pair))
    seqs = [[ord(c) for c in n] for n in names]
    return tokens, seqs, merges


def cached_tokens(names, cache):
    """build_tokens through the cache DIR (None: no cache). The key covers this script too, so a
    change of the algorithm never replays the merges of the old one."""
    if cache is None:
        return build_tokens(names)
    key = hashlib.sha256(open(__file__, 'rb').read())
    key.update('\n'.join(names).encode())
    path = os.path.join(cache, key.hexdigest() + '.json')
    try:
        merges = [tuple(m) for m in json.load(open(path))]
    except (OSError, ValueError):
        merges = None
    tokens, seqs, merges = merge_pairs(names, merges)
    os.makedirs(cache, exist_ok=True)
    # Images link side by side: a whole file or none.
    tmp = '%s.%d' % (path, os.getpid())
    with open(tmp, 'w') as f:
        json.dump(merges, f)
    os.replace(tmp, path)
    # Each build that changes a name adds an entry: only the ones in recent use are kept.
    entries = sorted((e for e in os.scandir(cache) if e.name.endswith('.json')),
                     key=lambda e: e.stat().st_mtime, reverse=True)
    for e in entries[CACHE_KEPT:]:
        try:
            os.unlink(e.path)
        except OSError:
            pass
    return tokens, seqs


def emit(symbols, cache=None):
    names = [n for _, n in symbols]
    for n in names:
        if len(n) > MAX_NAME or any(ord(c) > 126 or ord(c) < 33 and c != ' ' for c in n):
            raise SystemExit('kallsyms: unusable symbol name %r' % n)
    tokens, seqs = cached_tokens(names, cache)
    for s in seqs:
        if len(s) > MAX_NAME:
            raise SystemExit('kallsyms: name too long after compression')
    out = ['/* generated by tools/kallsyms.py: the image\'s text symbols */',
           '\t.section .rodata, "a"', '\t.balign 4']

    def label(name):
        out.append('\t.globl %s' % name)
        out.append('%s:' % name)

    label('kallsyms_addresses')
    for addr, _ in symbols:
        out.append('\t.long 0x%08x' % addr)
    label('kallsyms_num_syms')
    out.append('\t.long %d' % len(symbols))
    label('kallsyms_names')
    offsets = []
    off = 0
    for s in seqs:
        offsets.append(off)
        out.append('\t.byte ' + ', '.join(str(x) for x in [len(s)] + s))
        off += len(s) + 1
    out.append('\t.balign 4')
    label('kallsyms_markers')
    for k in range(0, len(seqs), 256):
        out.append('\t.long %d' % offsets[k])
    label('kallsyms_token_table')
    index = []
    pos = 0
    for i in range(256):
        t = tokens.get(i, '')
        index.append(pos)
        out.append('\t.byte ' + ', '.join(str(ord(c)) for c in t + '\0'))
        pos += len(t) + 1
    out.append('\t.balign 2')
    label('kallsyms_token_index')
    for i in range(0, 256, 16):
        out.append('\t.short ' + ', '.join(str(x) for x in index[i:i + 16]))
    out.append('\t.section .note.GNU-stack, "", @progbits')
    return '\n'.join(out) + '\n'


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--empty', action='store_true')
    ap.add_argument('--nm', default='nm')
    ap.add_argument('--check', metavar='TABLE')
    ap.add_argument('--cache', metavar='DIR')
    ap.add_argument('files', nargs='+')
    a = ap.parse_args()
    if a.empty:
        text = emit([])
        open(a.files[0], 'w').write(text)
        return 0
    text = emit(select_text(read_symbols(a.nm, a.files[0])), a.cache)
    if a.check:
        if open(a.check).read() != text:
            sys.stderr.write('kallsyms: symbol addresses of %s moved after the table was linked '
                             'in\n' % a.files[0])
            return 1
        return 0
    open(a.files[1], 'w').write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
