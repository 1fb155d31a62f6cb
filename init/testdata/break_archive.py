#!/usr/bin/env python3
"""Makes the boot tests' broken archives from a good uncompressed one: the same archive with the
old cpio magic, and the good archive followed by a gzip piece of it cut off half-way."""
import gzip
import sys

good, old_format, truncated = sys.argv[1:4]
with open(good, "rb") as f:
    data = f.read()
with open(old_format, "wb") as f:
    f.write(b"070707" + data[6:])
piece = gzip.compress(data, 9, mtime=0)
with open(truncated, "wb") as f:
    f.write(data + piece[:len(piece) // 2])
