"""The machine-check log and controls as a program sees them: the per-CPU directories and their
values, /dev/mcelog's ioctls and refusals, and one corrected error that the host's monitor puts
into bank 1 (asked for on the console): the poll wakes a sleeper in poll(), the record reads
back with the error's values, and the trace event carries them. Prints the facts;
usr/distro/mce.sh compares them with what it expects.

    python3 mce_checks.py PART"""
import errno
import fcntl
import os
import select
import stat
import struct
import sys
import time

BASE = "/sys/devices/system/machinecheck"
TRACE = "/sys/kernel/tracing"
GET_RECORD_LEN = 0x80044D01
GET_LOG_LEN = 0x80044D02
GETCLEAR_FLAGS = 0x80044D03


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def ioctl_int(fd, cmd):
    buf = bytearray(4)
    fcntl.ioctl(fd, cmd, buf, True)
    return struct.unpack("<i", bytes(buf))[0]


def errname(fn):
    try:
        fn()
    except OSError as e:
        return errno.errorcode[e.errno]
    return "no error"


def controls():
    cpus = sorted(n for n in os.listdir(BASE) if n.startswith("machinecheck"))
    print("devices", " ".join(cpus))
    names = sorted(os.listdir(BASE + "/machinecheck0"))
    print("files", " ".join(n for n in names if n not in ("subsystem", "uevent", "power")))
    for name in ("bank0", "bank1", "bank9", "tolerant", "check_interval", "monarch_timeout",
                 "trigger", "dont_log_ce", "ignore_ce", "cmci_disabled"):
        path = BASE + "/machinecheck0/" + name
        print(name, repr(read(path)), oct(os.stat(path).st_mode & 0o777))


def device():
    # The image's /dev is a fixed list: the node is made from what sysfs says.
    dev = read("/sys/class/misc/mcelog/dev").strip()
    print("node", dev)
    major, minor = (int(x) for x in dev.split(":"))
    if not os.path.exists("/dev/mcelog"):
        os.mknod("/dev/mcelog", 0o600 | stat.S_IFCHR, os.makedev(major, minor))
    fd = os.open("/dev/mcelog", os.O_RDONLY)
    print("record", ioctl_int(fd, GET_RECORD_LEN), "log", ioctl_int(fd, GET_LOG_LEN),
          "flags", ioctl_int(fd, GETCLEAR_FLAGS))
    print("short read", errname(lambda: os.read(fd, 2815)))
    print("exclusive open", errname(lambda: os.open("/dev/mcelog", os.O_RDONLY | os.O_EXCL)))
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        os.setuid(65534)
        code = errname(lambda: ioctl_int(fd, GET_RECORD_LEN))
        os.write(1, ("as a user " + code + "\n").encode())
        os._exit(0)
    os.waitpid(pid, 0)
    os.close(fd)


def corrected_error():
    os.system("mount -t tracefs nodev %s 2> /dev/null" % TRACE)
    write(TRACE + "/trace", "")
    write(TRACE + "/events/mce/mce_record/enable", "1")
    kmsg = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
    os.lseek(kmsg, 0, os.SEEK_END)
    write(BASE + "/machinecheck0/check_interval", "1")
    fd = os.open("/dev/mcelog", os.O_RDONLY)
    p = select.poll()
    p.register(fd, select.POLLIN)
    start = time.monotonic()
    # A child keeps the processor busy meanwhile, so that the error strikes running code rather
    # than the idle loop.
    spinner = os.fork()
    if spinner == 0:
        while time.monotonic() - start < 3.0:
            pass
        os._exit(0)
    with open("/dev/console", "w") as con:
        con.write("mce: inject a corrected error\n")
    events = p.poll(5000)
    took = time.monotonic() - start
    print("poll woke", bool(events), "within 2 s", took < 2.0)
    os.waitpid(spinner, 0)
    data = os.read(fd, 2816)
    print("read", len(data))
    if len(data) >= 88:
        status, misc, addr, mcgstatus = struct.unpack_from("<QQQQ", data, 0)
        bank, cpu = data[65], data[66]
        print("status %x misc %x addr %x mcgstatus %x bank %d cpu %d"
              % (status, misc, addr, mcgstatus, bank, cpu))
    os.close(fd)
    write(BASE + "/machinecheck0/check_interval", "300")
    logged = 0
    while True:
        try:
            line = os.read(kmsg, 1024).decode(errors="replace")
        except BlockingIOError:
            break
        logged += "mce: [Hardware Error]: Machine check events logged" in line
    print("logged message", logged)
    write(TRACE + "/events/mce/mce_record/enable", "0")
    lines = [l for l in read(TRACE + "/trace").splitlines() if "mce_record:" in l]
    print("trace lines", len(lines))
    for l in lines:
        text = l.split("mce_record: ", 1)[1]
        print(" ".join(text.split(", ")[2:4]))
    print("refused interval", errname(lambda: write(BASE + "/machinecheck0/check_interval", "-1")))


{"controls": controls, "device": device, "error": corrected_error}[sys.argv[1]]()
