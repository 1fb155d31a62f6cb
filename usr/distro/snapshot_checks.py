"""The snapshot device driven from Python (usr/distro/snapshot.sh runs it).

python3 snapshot_checks.py DEV PART: DEV is the device node; PART one of
  refusals  arguments and order the device refuses, before any image exists
  image     freeze, create the image, read it to the end in pieces of several sizes, free it,
            unfreeze
  restore   create the image, keep it, close; open for writing, feed it back and restore it:
            the create call returns a second time, with 0, and what was done after it is gone
"""
import array
import ctypes
import errno
import fcntl
import os
import struct
import sys

FREEZE = 0x3301
UNFREEZE = 0x3302
ATOMIC_RESTORE = 0x3304
FREE = 0x3305
FREE_SWAP = 0x3309
SUSPEND_TO_RAM = 0x330B
SET_SWAP_AREA = 0x400C330D
GET_IMAGE_SIZE = 0x8008330E
PLATFORM_SUPPORT = 0x330F
POWER_OFF = 0x3310
CREATE_IMAGE = 0x40043311
PREF_IMAGE_SIZE = 0x3312
AVAIL_SWAP_SIZE = 0x80083313
ALLOC_SWAP_PAGE = 0x80083314

PAGE = 4096
VERSION_CODE = 0x0004010C

libc = ctypes.CDLL(None, use_errno=True)
libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]


def ioctl(fd, cmd, arg=None):
    """The raw call: 0 or the error's name."""
    if isinstance(arg, int):
        arg = ctypes.c_void_p(arg)
    elif arg is not None:
        arg = ctypes.cast(arg, ctypes.c_void_p)
    if libc.ioctl(fd, cmd, arg) == 0:
        return "0"
    return errno.errorcode[ctypes.get_errno()]


def try_call(fn, *args):
    try:
        r = fn(*args)
        return "ok" if r is None else r
    except OSError as e:
        return errno.errorcode[e.errno]


def show(label, value):
    print(f"{label}: {value}")


def create(fd):
    flag = ctypes.c_int(-1)
    r = ioctl(fd, CREATE_IMAGE, ctypes.byref(flag))
    return r, flag.value


def image_size(fd):
    size = ctypes.c_int64(-1)
    r = ioctl(fd, GET_IMAGE_SIZE, ctypes.byref(size))
    return r, size.value


def refusals(dev):
    show("open read-write", try_call(os.open, dev, os.O_RDWR))
    fd = os.open(dev, os.O_RDONLY)
    show("second open", try_call(os.open, dev, os.O_RDONLY))
    show("read before an image", try_call(os.read, fd, PAGE))
    show("image size before an image", image_size(fd)[0])
    show("create without freezing", create(fd)[0])
    show("restore when opened for reading", ioctl(fd, ATOMIC_RESTORE))
    show("suspend to RAM without freezing", ioctl(fd, SUSPEND_TO_RAM))
    show("number past the last", ioctl(fd, (FREEZE & ~0xff) | 21))
    show("other type", ioctl(fd, 0x3401))
    # The argument's size is part of the number: a record of 8 bytes is another command.
    show("swap area of the wrong size", ioctl(fd, 0x4008330D, ctypes.create_string_buffer(8)))
    show("swap area of device 0", ioctl(fd, SET_SWAP_AREA, ctypes.create_string_buffer(12)))
    slot = ctypes.c_int64(-1)
    show("slot without a swap area", ioctl(fd, ALLOC_SWAP_PAGE, ctypes.byref(slot)))
    show("free slots without a swap area", ioctl(fd, FREE_SWAP))
    area = ctypes.create_string_buffer(struct.pack("<qI", 0, (8 << 8) | 1), 12)
    show("swap area on 8:1", ioctl(fd, SET_SWAP_AREA, area))
    avail = ctypes.c_int64(-1)
    r = ioctl(fd, AVAIL_SWAP_SIZE, ctypes.byref(avail))
    show("available swap", f"{r} {avail.value}")
    show("bad address", ioctl(fd, SET_SWAP_AREA, 16))
    show("power off without the platform", ioctl(fd, POWER_OFF))
    show("freeze", ioctl(fd, FREEZE))
    show("freeze again", ioctl(fd, FREEZE))
    show("restore when not loaded", ioctl(fd, ATOMIC_RESTORE))
    show("create to a bad address", ioctl(fd, CREATE_IMAGE, 16))
    show("unfreeze", ioctl(fd, UNFREEZE))
    os.close(fd)
    # Writing side: the image must be complete before a restore, and frozen.
    fd = os.open(dev, os.O_WRONLY)
    show("restore with nothing loaded", ioctl(fd, ATOMIC_RESTORE))
    show("create when opened for writing", create(fd)[0])
    # A header is judged when the next page is asked for.
    show("header of garbage", try_call(os.write, fd, b"\xff" * PAGE))
    show("page after it", try_call(os.write, fd, b"\0" * PAGE))
    os.close(fd)
    fd = os.open(dev, os.O_RDONLY)
    show("open again after close", "ok")
    os.close(fd)


def read_stream(fd, total):
    """The stream read as a program would, in pieces that cross no page."""
    buf = bytearray(total)
    view = memoryview(buf)
    off = 0
    # The header in pieces: a read that starts inside a page stops at its end.
    pieces = []
    for want in (100, 1000, 8192):
        n = os.readv(fd, [view[off:off + want]])
        pieces.append(n)
        off += n
    show("header pieces", " ".join(str(n) for n in pieces))
    while off < total:
        want = min(PAGE * 16, total - off)
        n = os.readv(fd, [view[off:off + want]])
        if n <= 0:
            break
        if n != PAGE:
            show("odd read", n)
        off += n
    show("read to the end", "yes" if off == total else f"short by {total - off}")
    show("read past the end", len(os.read(fd, PAGE)))
    return buf


def check_header(buf, total):
    version, _physpages, _cpus, image_pages, pages, size = struct.unpack_from("<6I", buf, 392)
    show("version", hex(version))
    show("pages match the size", pages * PAGE == total and size == total)
    meta = (image_pages + 1023) // 1024
    show("header counts consistent", pages == 1 + meta + image_pages)


def image(dev):
    fd = os.open(dev, os.O_RDONLY)
    show("freeze", ioctl(fd, FREEZE))
    r, flag = create(fd)
    show("create", f"{r} {flag}")
    show("create twice", create(fd)[0])
    r, total = image_size(fd)
    show("size", f"{r} {total > 0 and total % PAGE == 0}")
    buf = read_stream(fd, total)
    check_header(buf, total)
    # Still frozen with an image: unfreezing is refused quietly until it is freed.
    show("unfreeze with an image", ioctl(fd, UNFREEZE))
    show("free", ioctl(fd, FREE))
    show("image size after free", image_size(fd)[0])
    show("read after free", try_call(os.read, fd, PAGE))
    # A second image after the first was freed, as small as it gets; the copy read out goes
    # first, or the smallest image would not leave the preallocation its half of memory.
    del buf
    show("preferred size 0", ioctl(fd, PREF_IMAGE_SIZE, 0))
    r, flag = create(fd)
    show("create again", f"{r} {flag}")
    show("free", ioctl(fd, FREE))
    show("unfreeze", ioctl(fd, UNFREEZE))
    os.close(fd)


def restore(dev, marker):
    fd = os.open(dev, os.O_RDONLY)
    show("freeze", ioctl(fd, FREEZE))
    r, flag = create(fd)
    if r == "0" and flag == 0:
        # Back from the image: the kernel that restored it passes on.
        show("returned to the point of creation", "yes")
        show("marker written after the creation", os.path.exists(marker))
        show("image size in the restored kernel", image_size(fd)[0])
        show("unfreeze", ioctl(fd, UNFREEZE))
        os.close(fd)
        return
    show("create", f"{r} {flag}")
    r, total = image_size(fd)
    buf = bytearray(total)
    view = memoryview(buf)
    off = 0
    while off < total:
        n = os.readv(fd, [view[off:off + PAGE * 16]])
        if n <= 0:
            break
        off += n
    show("read", "whole" if off == total else f"short by {total - off}")
    os.close(fd)
    # Anything done from here on is not in the image.
    with open(marker, "w") as f:
        f.write("after\n")
    fd = os.open(dev, os.O_WRONLY)
    show("freeze for the restore", ioctl(fd, FREEZE))
    off = 0
    while off < total:
        n = os.write(fd, view[off:off + PAGE * 4])
        if n <= 0:
            break
        off += n
    show("written", "whole" if off == total else f"short by {total - off}")
    r = ioctl(fd, ATOMIC_RESTORE)
    # Only a failed restore comes back here.
    show("restore failed", r)
    ioctl(fd, UNFREEZE)
    os.close(fd)


def main():
    dev, part = sys.argv[1], sys.argv[2]
    if part == "refusals":
        refusals(dev)
    elif part == "image":
        image(dev)
    elif part == "restore":
        restore(dev, sys.argv[3])


main()
