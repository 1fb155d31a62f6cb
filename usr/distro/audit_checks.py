"""Audit through a real audit netlink socket from the distribution's Python: status, rules and
the records of a child's openat. Each check prints the facts that must hold, and
usr/distro/audit.sh compares them with what it expects.

    python3 audit_checks.py CHECK"""
import errno
import os
import re
import socket
import struct
import sys

NETLINK_AUDIT = 9
NLMSG_ERROR, NLMSG_DONE = 2, 3
NLM_F_REQUEST, NLM_F_ACK = 1, 4
AUDIT_GET, AUDIT_SET = 1000, 1001
AUDIT_ADD_RULE, AUDIT_DEL_RULE, AUDIT_LIST_RULES = 1011, 1012, 1013
AUDIT_SYSCALL, AUDIT_PATH, AUDIT_CWD, AUDIT_EOE, AUDIT_PROCTITLE = 1300, 1302, 1307, 1320, 1327
AUDIT_FILTER_EXIT, AUDIT_ALWAYS = 4, 2
AUDIT_ARCH, AUDIT_FILTERKEY = 11, 210
AUDIT_EQUAL = 0x40000000
AUDIT_ARCH_I386 = 0x40000003
NR_OPENAT = 295
STATUS = "=10I"


class Audit:
    def __init__(self):
        self.s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_AUDIT)
        self.s.bind((0, 0))
        self.s.settimeout(5)
        self.seq = 0
        self.kept = []

    def send(self, type_, payload=b""):
        self.seq += 1
        hdr = struct.pack("=IHHII", 16 + len(payload), type_, NLM_F_REQUEST | NLM_F_ACK,
                          self.seq, 0)
        self.s.send(hdr + payload)

    def read(self):
        data = self.s.recv(65536)
        length, type_, flags, seq, pid = struct.unpack("=IHHII", data[:16])
        return type_, flags, data[16:]

    def wait(self, want):
        for i, m in enumerate(self.kept):
            if m[0] == want:
                return self.kept.pop(i)
        while True:
            m = self.read()
            if m[0] == want:
                return m
            if m[0] != NLMSG_ERROR:
                self.kept.append(m)

    def request(self, type_, payload=b""):
        self.send(type_, payload)
        return struct.unpack("=i", self.wait(NLMSG_ERROR)[2][:4])[0]

    def status(self):
        self.request(AUDIT_GET)
        return struct.unpack(STATUS, self.wait(AUDIT_GET)[2][:40])

    def set(self, mask, **values):
        fields = ["mask", "enabled", "failure", "pid", "rate_limit", "backlog_limit", "lost",
                  "backlog", "version", "backlog_wait_time"]
        v = [0] * 10
        v[0] = mask
        for k, x in values.items():
            v[fields.index(k)] = x
        return self.request(AUDIT_SET, struct.pack(STATUS, *v))


def rule(key):
    mask = [0] * 64
    mask[NR_OPENAT // 32] |= 1 << (NR_OPENAT % 32)
    fields, values, flags = [0] * 64, [0] * 64, [0] * 64
    fields[0], values[0], flags[0] = AUDIT_ARCH, AUDIT_ARCH_I386, AUDIT_EQUAL
    fields[1], values[1], flags[1] = AUDIT_FILTERKEY, len(key), AUDIT_EQUAL
    return (struct.pack("=3I", AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 2) + struct.pack("=64I", *mask) +
            struct.pack("=64I", *fields) + struct.pack("=64I", *values) +
            struct.pack("=64I", *flags) + struct.pack("=I", len(key)) + key)


def errname(rc):
    return "ok" if rc == 0 else errno.errorcode.get(-rc, str(rc))


def check_status(a):
    s = a.status()
    print("enabled=%d failure=%d pid=%d rate_limit=%d backlog_limit=%d version=%d wait=%d" %
          (s[1], s[2], s[3], s[4], s[5], s[8], s[9]))
    print("backlog_limit 8192:", errname(a.set(0x10, backlog_limit=8192)))
    print("reads back:", a.status()[5])
    print("enabled 3:", errname(a.set(0x01, enabled=3)))
    print("wait 150001:", errname(a.set(0x20, backlog_wait_time=150001)))
    print("short wait:", errname(a.request(AUDIT_SET, struct.pack("=6I", 0x20, 0, 0, 0, 0, 0))))
    print("backlog_limit 64:", errname(a.set(0x10, backlog_limit=64)))


def check_rules(a):
    r = rule(b"x")
    print("add:", errname(a.request(AUDIT_ADD_RULE, r)))
    print("add again:", errname(a.request(AUDIT_ADD_RULE, r)))
    a.request(AUDIT_LIST_RULES)
    t, flags, body = a.wait(AUDIT_LIST_RULES)
    lst, action, count = struct.unpack("=3I", body[:12])
    buflen = struct.unpack("=I", body[1036:1040])[0]
    print("listed: list=%d action=%d fields=%d key=%s" %
          (lst, action, count, body[1040:1040 + buflen].decode()))
    t, flags, body = a.wait(NLMSG_DONE)
    print("done multi:", bool(flags & 2))
    print("delete:", errname(a.request(AUDIT_DEL_RULE, r)))
    print("delete again:", errname(a.request(AUDIT_DEL_RULE, r)))


def check_records(a):
    probe = "/tmp/audit-probe"
    open(probe, "w").close()
    print("rule:", errname(a.request(AUDIT_ADD_RULE, rule(b"x"))))
    print("daemon:", errname(a.set(0x04, pid=os.getpid())))
    print("enable:", errname(a.set(0x01, enabled=1)))
    # Tasks made while auditing is on are audited: a child does the open.
    child = os.fork()
    if child == 0:
        os.chdir("/tmp")
        fd = os.open("audit-probe", os.O_RDONLY)
        os.close(fd)
        os._exit(0)
    os.waitpid(child, 0)
    events = {}
    serial = None
    while True:
        t, flags, body = a.kept.pop(0) if a.kept else a.read()
        if t == NLMSG_ERROR:
            continue
        text = body.decode(errors="replace")
        m = re.match(r"audit\((\d+)\.(\d{3}):(\d+)\): ", text)
        if not m:
            continue
        if t == AUDIT_SYSCALL and "syscall=%d " % NR_OPENAT in text and serial is None:
            if 'key="x"' in text:
                serial = m.group(3)
        if serial and m.group(3) == serial:
            events.setdefault(t, []).append(text[m.end():])
            if t == AUDIT_EOE:
                break
    sc = events[AUDIT_SYSCALL][0]
    print("SYSCALL:", " ".join(f for f in sc.split() if f.split("=")[0] in
                                ("arch", "syscall", "success", "items", "comm", "key")))
    print("CWD:", events[AUDIT_CWD][0].strip())
    path = events[AUDIT_PATH][0]
    print("PATH:", " ".join(f for f in path.split() if f.split("=")[0] in
                             ("item", "name", "nametype")))
    print("PATH inode:", "inode=%d " % os.stat(probe).st_ino in path)
    print("PROCTITLE:", events[AUDIT_PROCTITLE][0].startswith("proctitle="))
    print("types:", sorted(events))
    print("disable:", errname(a.set(0x01, enabled=0)))
    print("delete:", errname(a.request(AUDIT_DEL_RULE, rule(b"x"))))
    print("undaemon:", errname(a.set(0x04, pid=0)))


def records_of(a, want_serial_of, stop=AUDIT_EOE):
    """The bodies by type of the first event whose SYSCALL record passes the test."""
    events, serial = {}, None
    while True:
        t, flags, body = a.kept.pop(0) if a.kept else a.read()
        text = body.decode(errors="replace")
        m = re.match(r"audit\((\d+)\.(\d{3}):(\d+)\): ", text)
        if not m:
            continue
        if serial is None and t == AUDIT_SYSCALL and want_serial_of(text):
            serial = m.group(3)
        if serial and m.group(3) == serial:
            events.setdefault(t, []).append(text[m.end():])
            if t == stop:
                return events


def check_priority(a):
    tail, head = rule(b"t"), bytearray(rule(b"h"))
    struct.pack_into("=I", head, 0, AUDIT_FILTER_EXIT | 0x10)
    print("tail:", errname(a.request(AUDIT_ADD_RULE, tail)))
    print("head:", errname(a.request(AUDIT_ADD_RULE, bytes(head))))
    a.set(0x04, pid=os.getpid())
    a.set(0x01, enabled=1)
    child = os.fork()
    if child == 0:
        os.close(os.open("/tmp/audit-probe", os.O_RDONLY))
        os._exit(0)
    os.waitpid(child, 0)
    ev = records_of(a, lambda t: "syscall=%d " % NR_OPENAT in t and "audit-probe" not in t)
    key = [f for f in ev[AUDIT_SYSCALL][0].split() if f.startswith("key=")]
    print("decided by:", key[0])
    a.set(0x01, enabled=0)
    print("delete:", errname(a.request(AUDIT_DEL_RULE, tail)),
          errname(a.request(AUDIT_DEL_RULE, bytes(head))))
    a.set(0x04, pid=0)


def calls_rule(key, numbers):
    r = bytearray(rule(key))
    mask = [0] * 64
    for n in numbers:
        mask[n // 32] |= 1 << (n % 32)
    struct.pack_into("=64I", r, 12, *mask)
    return bytes(r)


def check_special(a):
    r = calls_rule(b"s", [42, 192, 331])  # pipe, mmap2, pipe2
    print("rule:", errname(a.request(AUDIT_ADD_RULE, r)))
    a.set(0x04, pid=os.getpid())
    a.set(0x01, enabled=1)
    rd, wr = os.pipe()
    child = os.fork()
    if child == 0:
        import mmap
        p0, p1 = os.pipe()
        fd = os.open("/tmp/audit-probe", os.O_RDWR)
        os.write(fd, b"x" * 4096)
        m = mmap.mmap(fd, 4096, mmap.MAP_SHARED)
        m.close()
        os.write(wr, ("%d %d %d" % (p0, p1, fd)).encode())
        os._exit(0)
    p0, p1, fd = os.read(rd, 100).decode().split()
    os.waitpid(child, 0)
    ev = records_of(a, lambda t: "syscall=331 " in t or "syscall=42 " in t)
    print("pipe:", ev[1317][0].strip() == "fd0=%s fd1=%s" % (p0, p1))
    ev = records_of(a, lambda t: "syscall=192 " in t)
    print("mmap:", ev[1323][0].strip() == "fd=%s flags=0x1" % fd)
    a.set(0x01, enabled=0)
    print("delete:", errname(a.request(AUDIT_DEL_RULE, r)))
    a.set(0x04, pid=0)


def exec_rule(key):
    r = bytearray(rule(key))
    struct.pack_into("=64I", r, 12, *([0] * 64))
    struct.pack_into("=I", r, 12, 1 << 11)  # execve
    return bytes(r)


def check_execve(a):
    print("rule:", errname(a.request(AUDIT_ADD_RULE, exec_rule(b"e"))))
    a.set(0x04, pid=os.getpid())
    a.set(0x01, enabled=1)
    long_arg = "A" * 10000
    blank_arg = "a b" + "c" * 4997
    child = os.fork()
    if child == 0:
        try:
            os.execv("/bin/true", ["/bin/true", long_arg, "", blank_arg])
        finally:
            os._exit(1)
    os.waitpid(child, 0)
    ev = records_of(a, lambda t: "syscall=11 " in t and 'key="e"' in t)
    for rec in ev[1309]:
        shown = []
        for f in rec.split():
            k, _, v = f.partition("=")
            shown.append("%s=%s" % (k, v if len(v) < 12 else "<%d%s>" % (
                len(v), " quoted" if v.startswith('"') else "")))
        print("EXECVE:", " ".join(shown))
    print("hex piece:", ev[1309][-1].split("=")[-1][:8])
    a.set(0x01, enabled=0)
    print("delete:", errname(a.request(AUDIT_DEL_RULE, exec_rule(b"e"))))
    a.set(0x04, pid=0)


def write_loginuid(v):
    try:
        with open("/proc/self/loginuid", "w") as f:
            f.write(str(v))
        return "ok"
    except OSError as e:
        return errno.errorcode[e.errno]


def check_login(a):
    a.set(0x04, pid=os.getpid())
    a.set(0x01, enabled=1)
    r, w = os.pipe()
    go_r, go_w = os.pipe()
    child = os.fork()
    if child == 0:
        out = ["set 1000: " + write_loginuid(1000)]
        out.append("reads " + open("/proc/self/loginuid").read())
        out.append("session set: %s" % (int(open("/proc/self/sessionid").read()) > 0))
        out.append("set 1001: " + write_loginuid(1001))
        os.write(w, ("\n".join(out) + "\n").encode())
        os.read(go_r, 1)  # the parent makes the login identity immutable
        os.write(w, ("immutable 1002: " + write_loginuid(1002) + "\n").encode())
        os._exit(0)
    print(os.read(r, 4096).decode().strip())
    feature = struct.pack("=4I", 1, 2, 2, 0)
    print("feature:", errname(a.request(1018, feature)))
    os.write(go_w, b"x")
    print(os.read(r, 4096).decode().strip())
    os.waitpid(child, 0)
    print("feature off:", errname(a.request(1018, struct.pack("=4I", 1, 2, 0, 0))))
    logins = []
    while len(logins) < 3:
        t, flags, body = a.kept.pop(0) if a.kept else a.read()
        if t == 1006:
            text = body.decode()
            logins.append(" ".join(f for f in text.split()
                                   if f.split("=")[0] in ("auid", "res", "old-auid")))
    for l in logins:
        print("LOGIN:", l)
    a.set(0x01, enabled=0)
    a.set(0x04, pid=0)


def check_tty(a):
    import termios
    a.set(0x04, pid=os.getpid())
    a.set(0x01, enabled=1)
    print("tty on:", errname(a.request(1017, struct.pack("=2I", 1, 0))))
    a.request(1016)
    print("tty status: enabled=%d log_passwd=%d" % struct.unpack("=2I", a.wait(1016)[2][:8]))
    master, slave = os.openpty()
    lines = [b"abc\n", b"secret\n", b"xyz\n"]
    for i, line in enumerate(lines):
        mode = termios.tcgetattr(slave)
        if i == 1:
            mode[3] &= ~termios.ECHO
        else:
            mode[3] |= termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, mode)
        os.write(master, line)
        print("read:", os.read(slave, 100) == line)
    # Each canonical line is its own record; the one read with echo off is not among them.
    seen = []
    while not seen or "data=78797A0A" not in seen[-1]:
        t, flags, body = a.kept.pop(0) if a.kept else a.read()
        if t == 1319:
            text = body.decode()
            seen.append(" ".join(f for f in text.split()
                                 if f.split("=")[0] in ("tty", "major", "comm", "data")))
    for r in seen:
        print("TTY:", r)
    print("tty off:", errname(a.request(1017, struct.pack("=2I", 0, 0))))
    os.close(master)
    os.close(slave)
    a.set(0x01, enabled=0)
    a.set(0x04, pid=0)


def main():
    a = Audit()
    {"status": check_status, "rules": check_rules, "records": check_records,
     "execve": check_execve, "priority": check_priority, "special": check_special, "login": check_login,
     "tty": check_tty}[sys.argv[1]](a)


main()
