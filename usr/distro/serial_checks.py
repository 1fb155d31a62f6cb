"""The serial lines from user space: the serial-information requests, reconfiguration, the
line-status and modem-wait requests, the listing in /proc/tty/driver/serial and the lines' data
path, on the four legacy ports of the test machine (ttyS0 is the console). Each check prints the
facts that must hold; usr/distro/serial.sh compares them with what it expects.

    python3 serial_checks.py CHECK"""
import errno
import fcntl
import hashlib
import os
import re
import select
import signal
import struct
import sys
import termios
import threading

TIOCGSERIAL, TIOCSSERIAL, TIOCSERCONFIG = 0x541E, 0x541F, 0x5453
TIOCSERGETLSR, TIOCMIWAIT, TIOCMBIS, TIOCMBIC = 0x5459, 0x545C, 0x5416, 0x5417
TIOCM_LOOP, TIOCM_CD, TIOCM_CTS = 0x8000, 0x040, 0x020
TIOCGICOUNT = 0x545D
# type line port irq flags xmit_fifo_size custom_divisor baud_base close_delay io_type
# reserved_char hub6 closing_wait closing_wait2 iomem_base iomem_reg_shift port_high iomap_base
SERIAL = struct.Struct("=iiIiiiiiHcciHHIHxxII")
FIELDS = ("type", "line", "port", "irq", "flags", "xmit_fifo_size", "custom_divisor",
          "baud_base", "close_delay", "io_type", "reserved_char", "hub6", "closing_wait",
          "closing_wait2", "iomem_base", "iomem_reg_shift", "port_high", "iomap_base")
NOBODY = 65534


def get_serial(fd):
    return dict(zip(FIELDS, SERIAL.unpack(fcntl.ioctl(fd, TIOCGSERIAL, bytes(SERIAL.size)))))


def set_serial(fd, info):
    fcntl.ioctl(fd, TIOCSSERIAL, SERIAL.pack(*[info[f] for f in FIELDS]))


def open_line(n, flags=os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK):
    return os.open("/dev/ttyS%d" % n, flags)


def raw(fd):
    attrs = termios.tcgetattr(fd)
    attrs[0] = 0
    attrs[1] = 0
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] = 0
    attrs[4] = attrs[5] = termios.B115200
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def as_nobody(fn):
    """Runs fn in a child without administrator rights; its output is the child's."""
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            fn()
        finally:
            sys.stdout.flush()
            os._exit(0)
    os.waitpid(pid, 0)


def err(fn):
    try:
        fn()
        return "ok"
    except OSError as e:
        return errno.errorcode[e.errno]


def check_info():
    for n in range(4):
        fd = open_line(n)
        i = get_serial(fd)
        os.close(fd)
        print(n, i["type"], i["line"], hex(i["port"]), i["irq"], i["baud_base"], i["close_delay"],
              i["closing_wait"], i["xmit_fifo_size"], i["io_type"][0])


def check_set():
    fd = open_line(1)
    i = get_serial(fd)
    # The wait-forever value of the closing wait survives the round trip.
    i["closing_wait"] = 0xFFFF
    set_serial(fd, i)
    print("closing_wait", hex(get_serial(fd)["closing_wait"]))
    i["closing_wait"] = 3000
    set_serial(fd, i)
    # Bad values: an interrupt out of range, a base rate below 9600, types with no settings.
    for field, value in (("irq", 4096), ("baud_base", 9599), ("type", 5), ("type", 9)):
        bad = dict(i)
        bad[field] = value
        print(field, value, err(lambda: set_serial(fd, bad)))

    def user():
        # A user may change the speed field only.
        j = get_serial(fd)
        j["flags"] |= 0x20
        print("user spd", err(lambda: set_serial(fd, j)))
        print("user flags", hex(get_serial(fd)["flags"] & 0x1030))
        j["flags"] &= ~0x20
        set_serial(fd, j)
        k = dict(j)
        k["irq"] = 4
        print("user irq", err(lambda: set_serial(fd, k)))
        k = dict(j)
        k["baud_base"] = 57600
        print("user baud_base", err(lambda: set_serial(fd, k)))
        print("user config", err(lambda: fcntl.ioctl(fd, TIOCSERCONFIG)))
    as_nobody(user)
    print("irq after", get_serial(fd)["irq"])
    os.close(fd)


def check_config():
    fd = open_line(2)
    fd2 = open_line(2)
    print("two openers", err(lambda: fcntl.ioctl(fd, TIOCSERCONFIG)))
    os.close(fd2)
    print("one opener", err(lambda: fcntl.ioctl(fd, TIOCSERCONFIG)), get_serial(fd)["type"])
    os.close(fd)


def check_nouart():
    """ttyS3 moved to an I/O range where nothing answers: the type stays as set, but the line
    does not start."""
    fd = open_line(3)
    old = get_serial(fd)
    i = dict(old)
    i["port"] = 0x130
    print("move", err(lambda: set_serial(fd, i)))
    os.close(fd)

    def user():
        print("user open", err(lambda: os.close(open_line(3))))
    as_nobody(user)
    fd = open_line(3)
    i = get_serial(fd)
    print("moved", hex(i["port"]), i["type"])
    print("back", err(lambda: set_serial(fd, old)), hex(get_serial(fd)["port"]))
    os.close(fd)
    as_nobody(user)


def check_lsr():
    fd = open_line(1)
    raw(fd)
    v = struct.unpack("I", fcntl.ioctl(fd, TIOCSERGETLSR, bytes(4)))[0]
    print("lsr", v)
    os.close(fd)


class Stop(Exception):
    pass


def check_miwait():
    """The modem-change wait sleeps until a change or a signal."""
    fd = open_line(1)

    def alarm(signum, frame):
        raise Stop()
    signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        fcntl.ioctl(fd, TIOCMIWAIT, TIOCM_CD | TIOCM_CTS)
        print("miwait returned")
    except Stop:
        print("miwait interrupted")
    signal.setitimer(signal.ITIMER_REAL, 0)
    os.close(fd)


TIOCMGET = 0x5415
TIOCM_DTR, TIOCM_RTS, TIOCM_RNG, TIOCM_DSR, TIOCM_OUT1 = 0x002, 0x004, 0x080, 0x100, 0x2000


def check_loop_inputs():
    """In loop-back each modem output drives an input: RTS to CTS, DTR to DSR, OUT1 to RI
    (OUT2 to DCD too, but on a PC board OUT2 gates the interrupt). The inputs read back are the
    outputs just set."""
    fd = open_line(1)
    raw(fd)
    inputs = TIOCM_CTS | TIOCM_DSR | TIOCM_RNG
    names = {TIOCM_CTS: "cts", TIOCM_DSR: "dsr", TIOCM_RNG: "ri"}
    fcntl.ioctl(fd, TIOCMBIS, struct.pack("I", TIOCM_LOOP | TIOCM_RTS | TIOCM_DTR))
    fcntl.ioctl(fd, TIOCMBIC, struct.pack("I", TIOCM_OUT1))
    for what, op, bit in (("rts off", TIOCMBIC, TIOCM_RTS), ("dtr off", TIOCMBIC, TIOCM_DTR),
                          ("out1 on", TIOCMBIS, TIOCM_OUT1), ("rts on", TIOCMBIS, TIOCM_RTS)):
        fcntl.ioctl(fd, op, struct.pack("I", bit))
        got = struct.unpack("I", fcntl.ioctl(fd, TIOCMGET, bytes(4)))[0] & inputs
        print(what, " ".join(names[b] for b in sorted(names) if got & b) or "-")
    fcntl.ioctl(fd, TIOCMBIC, struct.pack("I", TIOCM_LOOP | TIOCM_OUT1))
    fcntl.ioctl(fd, TIOCMBIS, struct.pack("I", TIOCM_RTS | TIOCM_DTR))
    os.close(fd)


# Bytes a line may have in flight. A UART looped back inside an emulator echoes at no line
# rate: without a window the writer refills the ring as fast as the interrupt handler empties
# it, the handler never finds the line idle, and the bytes pile up ahead of a reader that gets
# no CPU, until the flip buffers refuse them. A window keeps what is in flight well inside the
# terminal's own buffers, as flow control would.
WINDOW = 8192


def loop_data(n, size, out):
    """Sends size bytes through line n looped back inside its UART and reads them back."""
    fd = open_line(n)
    raw(fd)
    fcntl.ioctl(fd, TIOCMBIS, struct.pack("I", TIOCM_LOOP))
    data = hashlib.sha256(b"%d" % n).digest() * (size // 32 + 1)
    data = data[:size]
    got = []
    have = sent = 0
    idle = 0
    while have < size and idle < 100:
        can_send = sent < size and sent - have < WINDOW
        r, w, _ = select.select([fd], [fd] if can_send else [], [], 0.2)
        if w:
            sent += os.write(fd, data[sent:min(sent + 1024, have + WINDOW)])
        if r:
            b = os.read(fd, 4096)
            got.append(b)
            have += len(b)
        idle = 0 if (r or w) else idle + 1
    # What never came back must not leave the port once the loop opens (on the console's
    # line it would reach the log).
    termios.tcflush(fd, termios.TCOFLUSH)
    fcntl.ioctl(fd, TIOCMBIC, struct.pack("I", TIOCM_LOOP))
    # The line's counters say where missing bytes stopped: in the UART (overrun), refused by
    # the flip buffers (buf_overrun), or still queued for the reader (inq).
    ic = struct.unpack("=11i", fcntl.ioctl(fd, TIOCGICOUNT, bytes(80))[:44])
    inq = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, bytes(4)))[0]
    os.close(fd)
    g = b"".join(got)
    out[n] = hashlib.sha256(data).digest() == hashlib.sha256(g).digest()
    if not out[n]:
        first = next((i for i in range(min(len(g), size)) if g[i] != data[i]), None)
        print("ttyS%d sent %d got %d first difference at %s" % (n, sent, len(g), first))
        print("ttyS%d tx %d rx %d overrun %d buf_overrun %d inq %d" %
              (n, ic[5], ic[4], ic[7], ic[10], inq))


SYSLOG_ACTION_CONSOLE_OFF, SYSLOG_ACTION_CONSOLE_ON = 6, 7


def klogctl(action):
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.klogctl(action, None, 0) < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


def check_data():
    """All four lines at once, ttyS0 too, though it is the console: a kernel line written to
    it while it loops back would land in its own data. The kernel's console output is held
    back for the step (serial.sh shows what was logged meanwhile), and what the console had
    queued leaves the port before the loop closes."""
    size = int(os.environ.get("SERIAL_BYTES", "1048576"))
    lines = (0, 1, 2, 3)
    out = {}
    con = open_line(0)
    modes = termios.tcgetattr(con)
    klogctl(SYSLOG_ACTION_CONSOLE_OFF)
    try:
        termios.tcdrain(con)
        threads = [threading.Thread(target=loop_data, args=(n, size, out)) for n in lines]
        for t in threads:
            t.start()
        for t in threads:
            t.join(150)
    finally:
        termios.tcsetattr(con, termios.TCSADRAIN, modes)
        klogctl(SYSLOG_ACTION_CONSOLE_ON)
        os.close(con)
    for n in lines:
        print("ttyS%d" % n, "equal" if out.get(n) else "differ")


def check_polled():
    """With no interrupt line the port is polled and still carries data."""
    fd = open_line(1)
    old = get_serial(fd)
    i = dict(old)
    i["irq"] = 0
    set_serial(fd, i)
    os.close(fd)
    out = {}
    loop_data(1, 4096, out)
    print("polled", "equal" if out.get(1) else "differ")
    fd = open_line(1)
    set_serial(fd, old)
    print("irq", get_serial(fd)["irq"])
    os.close(fd)


def check_proc():
    keep = [open_line(n) for n in range(4)]
    text = open("/proc/tty/driver/serial").read().splitlines()
    print(text[0])
    for line in text[1:]:
        m = re.match(r"(\d+): uart:(\S+) port:([0-9A-F]{8}) irq:(\d+)( tx:\d+ rx:\d+)?(.*)$", line)
        print(m.group(1), m.group(2), m.group(3), m.group(4), "counters" if m.group(5) else "-",
              m.group(6).strip() if m.group(6) else "")

    # Without administrator capability (still user 0, which may read the file) the lines end
    # after the interrupt.
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        try:
            import ctypes
            libc = ctypes.CDLL(None, use_errno=True)
            hdr = (ctypes.c_uint32 * 2)(0x20080522, 0)
            data = (ctypes.c_uint32 * 6)()
            libc.capget(hdr, data)
            data[0] &= ~(1 << 21)
            if libc.capset(hdr, data) != 0:
                print("capset", ctypes.get_errno())
            for line in open("/proc/tty/driver/serial").read().splitlines()[1:]:
                print("noadmin", line)
        except Exception as e:
            print("noadmin", repr(e))
        finally:
            sys.stdout.flush()
            os._exit(0)
    sys.stdout.flush()
    os.waitpid(pid, 0)
    # One "serial" handler per interrupt line, though two ports share each.
    for line in open("/proc/interrupts"):
        f = line.split()
        if f and f[0] in ("3:", "4:"):
            print(f[0], f.count("serial"))
    for fd in keep:
        os.close(fd)


CHECKS = {name[6:]: fn for name, fn in globals().items() if name.startswith("check_")}

if __name__ == "__main__":
    CHECKS[sys.argv[1]]()
