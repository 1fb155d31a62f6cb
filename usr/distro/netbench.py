"""TCP and UDP between two guests on the NE2000 link, for make bench (scripts/bench): bandwidth,
round trips, connection set-up and datagrams per second, in guest time and TSC cycles.

    python3 netbench.py serve                 on 10.0.0.2: answers each measurement in turn
    python3 netbench.py measure SECONDS       on 10.0.0.1: prints "netbench: NAME NS CYCLES"
                                              per operation (per MiB for tcp_bw), or
                                              "netbench: failed ..."
"""
import socket
import sys
import time

PEER = "10.0.0.2"
BW, RR, CRR, UDP = 5100, 5101, 5102, 5103
BLOCK = 64 * 1024


def tsc_khz():
    """The TSC rate the kernel measured: /proc/cpuinfo's MHz of the first CPU."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("cpu MHz"):
                return float(line.split(":")[1]) * 1000
    return 0.0


def listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(64)
    return s


def serve():
    bw, rr, crr = listener(BW), listener(RR), listener(CRR)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("0.0.0.0", UDP))
    print("netbench: serving", flush=True)
    # Bandwidth: read to the end, answer with the count.
    c, _ = bw.accept()
    total = 0
    while True:
        d = c.recv(BLOCK)
        if not d:
            break
        total += len(d)
    c.sendall(b"%d\n" % total)
    c.close()
    # Round trips: echo each byte until the peer closes.
    c, _ = rr.accept()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        d = c.recv(1)
        if not d:
            break
        c.sendall(d)
    c.close()
    # Connection set-up: accept and close until a connection says "end".
    while True:
        c, _ = crr.accept()
        c.settimeout(0.05)
        try:
            end = c.recv(3) == b"end"
        except OSError:
            end = False
        c.close()
        if end:
            break
    # Datagrams: count them until "end", answer with the count.
    n = 0
    while True:
        d, addr = u.recvfrom(2048)
        if d == b"end":
            u.sendto(b"%d" % n, addr)
            break
        n += 1
    print("netbench: served", flush=True)


def connect(port, tries=200):
    for _ in range(tries):
        try:
            return socket.create_connection((PEER, port), timeout=30)
        except OSError:
            time.sleep(0.1)
    raise OSError("cannot connect to %s:%d" % (PEER, port))


def measure(seconds):
    khz = tsc_khz()
    out = []

    def report(name, ns):
        out.append("netbench: %s %.0f %.0f" % (name, ns, ns * khz / 1e6))

    # Bandwidth: as much as `seconds` allows, in 64 KiB writes.
    c = connect(BW)
    block = bytes(BLOCK)
    sent = 0
    start = time.perf_counter_ns()
    while time.perf_counter_ns() - start < seconds * 1e9:
        c.sendall(block)
        sent += BLOCK
    c.shutdown(socket.SHUT_WR)
    got = int(c.makefile().readline())
    took = time.perf_counter_ns() - start
    c.close()
    if got != sent:
        raise OSError("the peer read %d bytes of %d" % (got, sent))
    report("tcp_bw", took / (sent / (1 << 20)))
    # Round trips of one byte.
    c = connect(RR)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    n = 0
    start = time.perf_counter_ns()
    while time.perf_counter_ns() - start < seconds * 1e9:
        c.sendall(b"x")
        if c.recv(1) != b"x":
            raise OSError("round trip: the echo went wrong")
        n += 1
    took = time.perf_counter_ns() - start
    c.close()
    report("tcp_rr", took / n)
    # Connection set-up: connect, then close, for `seconds`.
    n = 0
    start = time.perf_counter_ns()
    while time.perf_counter_ns() - start < seconds * 1e9:
        connect(CRR).close()
        n += 1
    took = time.perf_counter_ns() - start
    c = connect(CRR)
    c.sendall(b"end")
    c.close()
    report("tcp_crr", took / n)
    # Datagrams of 64 bytes: what arrives, per guest second of sending.
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.connect((PEER, UDP))
    payload = bytes(64)
    sent = 0
    start = time.perf_counter_ns()
    while time.perf_counter_ns() - start < seconds * 1e9:
        try:
            u.send(payload)
            sent += 1
        except OSError:
            pass
    took = time.perf_counter_ns() - start
    time.sleep(0.5)
    u.settimeout(2)
    for _ in range(10):
        u.send(b"end")
        try:
            arrived = int(u.recv(64))
            break
        except socket.timeout:
            continue
    else:
        raise OSError("datagrams: no count from the peer")
    if not arrived:
        raise OSError("datagrams: none of %d arrived" % sent)
    report("udp_pps", took / arrived)
    for line in out:
        print(line)


def main():
    try:
        if sys.argv[1] == "serve":
            serve()
        else:
            measure(float(sys.argv[2]))
    except OSError as e:
        print("netbench: failed: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
