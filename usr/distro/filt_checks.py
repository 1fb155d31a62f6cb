# Socket filters as a program attaches them: what a filter lets through on UDP, Unix datagram and
# TCP sockets, the option calls' errors, and the program read back. One check per argument.
import errno
import select
import socket
import struct
import sys
import time

SO_ATTACH_FILTER = 26
SO_DETACH_FILTER = 27
SO_GET_FILTER = SO_ATTACH_FILTER
SO_LOCK_FILTER = 44
SO_ATTACH_BPF = 50
LO = '127.0.0.1'

RET_K = 0x06
LD_B_ABS = 0x30
JEQ_K = 0x15
JA = 0x05
RET_A = 0x16
ALU_ADD_K = 0x04
ALU_LSH_K = 0x64
ALU_RSH_K = 0x74

def insn(code, k=0, jt=0, jf=0):
    return struct.pack('=HBBI', code, jt, jf, k)

# struct sock_fprog on i386: a 16-bit count, padding, a pointer; the instructions must outlive
# the call, so the buffer is kept in a module-level list.
_keep = []

def fprog(prog, count=None):
    import ctypes
    buf = ctypes.create_string_buffer(b''.join(prog))
    _keep.append(buf)
    n = len(prog) if count is None else count
    return struct.pack('=HxxI', n, ctypes.addressof(buf))

def attach(s, prog, count=None):
    s.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog(prog, count))

# EOPNOTSUPP and ENOTSUP share a number here; the socket calls mean the first.
def name(e):
    return 'EOPNOTSUPP' if e == errno.EOPNOTSUPP else errno.errorcode.get(e, str(e))

def attempt(fn):
    try:
        fn()
        return 'ok'
    except OSError as e:
        return name(e.errno)

def recv_or_none(s, wait=0.5):
    r, _, _ = select.select([s], [], [], wait)
    return s.recv(65536) if r else None

def show(data):
    return 'nothing' if data is None else '%d bytes' % len(data)

DROP_ALL = [insn(RET_K, 0)]
KEEP_4 = [insn(RET_K, 4)]
KEEP_ALL = [insn(RET_K, 0xffff)]
# Byte `off` equal to `ch`: keep, else drop. UDP filters see the 8-byte header first.
def first_byte_is(off, ch):
    return [insn(LD_B_ABS, off), insn(JEQ_K, ord(ch), 0, 1), insn(RET_K, 0xffff), insn(RET_K, 0)]

def udp():
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind((LO, 0))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for what, prog, payload in (('no filter', None, b'A' * 100),
                                ('drop everything', DROP_ALL, b'A' * 100),
                                ('keep header + 4', [insn(RET_K, 12)], b'A' * 100),
                                ('content A, sent A', first_byte_is(8, 'A'), b'A' * 100),
                                ('content A, sent B', first_byte_is(8, 'A'), b'B' * 100)):
        if prog:
            attach(rx, prog)
        tx.sendto(payload, rx.getsockname())
        print('udp %s: %s' % (what, show(recv_or_none(rx))))
    rx.setsockopt(socket.SOL_SOCKET, SO_DETACH_FILTER, 0)
    tx.sendto(b'C' * 10, rx.getsockname())
    print('udp detached:', show(recv_or_none(rx)))

def unix():
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    attach(b, DROP_ALL)
    print('unix send through drop-all:', a.send(b'x' * 50))
    print('unix received:', show(recv_or_none(b)))
    attach(b, KEEP_4)
    a.send(b'y' * 50)
    print('unix keep 4:', show(recv_or_none(b)))

def errors():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    fd = struct.pack('=i', 3)
    rows = (
        ('detach without a filter', lambda: s.setsockopt(socket.SOL_SOCKET, SO_DETACH_FILTER, 0)),
        ('jump past the end', lambda: attach(s, [insn(JA, 1), insn(RET_K, 0)])),
        ('unknown opcode', lambda: attach(s, [insn(0x0e), insn(RET_K, 0)])),
        ('no return at the end', lambda: attach(s, [insn(LD_B_ABS, 0)])),
        ('length 0', lambda: attach(s, [insn(RET_K, 0)], 0)),
        ('length 4097', lambda: attach(s, [insn(RET_K, 0)] * 4097)),
        ('descriptor program', lambda: s.setsockopt(socket.SOL_SOCKET, SO_ATTACH_BPF, fd)),
        ('attach', lambda: attach(s, KEEP_ALL)),
        ('lock', lambda: s.setsockopt(socket.SOL_SOCKET, SO_LOCK_FILTER, 1)),
        ('detach while locked', lambda: s.setsockopt(socket.SOL_SOCKET, SO_DETACH_FILTER, 0)),
        ('attach while locked', lambda: attach(s, DROP_ALL)),
        ('unlock', lambda: s.setsockopt(socket.SOL_SOCKET, SO_LOCK_FILTER, 0)),
    )
    for what, fn in rows:
        print('%s: %s' % (what, attempt(fn)))
    print('locked:', s.getsockopt(socket.SOL_SOCKET, SO_LOCK_FILTER))

# The length of the read-back is counted in instructions, both ways.
def readback():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    print('no filter:', len(s.getsockopt(socket.SOL_SOCKET, SO_GET_FILTER, 64)))
    prog = first_byte_is(8, 'A')
    attach(s, prog)
    print('too short:', attempt(lambda: s.getsockopt(socket.SOL_SOCKET, SO_GET_FILTER, 3)))
    got = s.getsockopt(socket.SOL_SOCKET, SO_GET_FILTER, 64)
    print('count:', len(got), 'bytes match:', got == b''.join(prog)[:len(got)])

# TCP: a filter on a listener drops the SYN; a filter that keeps less than the header on an
# established connection loses the payload but never the header, and the data comes in by
# retransmission once the filter is gone.
def tcp():
    lsn = socket.socket()
    lsn.bind((LO, 0))
    lsn.listen(4)
    attach(lsn, DROP_ALL)
    c = socket.socket()
    c.setblocking(False)
    c.connect_ex(lsn.getsockname())
    _, w, _ = select.select([], [c], [], 1.5)
    print('tcp connect to a drop-all listener:',
          'connected' if w and c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0 else
          'not connected')
    c.close()
    # A connection accepted from a listener starts with the listener's filter.
    attach(lsn, [insn(LD_B_ABS, 0), insn(RET_K, 0xffff)])
    c = socket.create_connection(lsn.getsockname(), timeout=5)
    a, _ = lsn.accept()
    print('tcp accepted socket filter:',
          len(a.getsockopt(socket.SOL_SOCKET, SO_GET_FILTER, 64)), 'instructions')
    attach(a, [insn(RET_K, 1)])
    c.sendall(b'hello')
    print('tcp payload through a 1-byte filter:', show(recv_or_none(a, 1.0)))
    a.setsockopt(socket.SOL_SOCKET, SO_DETACH_FILTER, 0)
    got = b''
    end = time.time() + 10
    while len(got) < 5 and time.time() < end:
        d = recv_or_none(a, 0.5)
        if d:
            got += d
    print('tcp after detaching:', got.decode(errors='replace'))
    c.sendall(b' world')
    print('tcp then:', a.recv(64).decode())
    # Keeps the header and 2 bytes of payload: every segment yields two bytes and the rest
    # comes again, in order, with nothing lost or doubled.
    attach(a, [insn(LD_B_ABS, 12), insn(ALU_RSH_K, 4), insn(ALU_LSH_K, 2),
               insn(ALU_ADD_K, 2), insn(RET_A)])
    c.sendall(b'abcdefghij')
    got = b''
    end = time.time() + 20
    while len(got) < 10 and time.time() < end:
        d = recv_or_none(a, 0.5)
        if d:
            got += d
    print('tcp two bytes at a time:', got.decode(errors='replace'))
    c.close()
    a.close()
    lsn.close()

for arg in sys.argv[1:]:
    globals()[arg]()
