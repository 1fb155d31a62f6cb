"""TCP and UDP between two guests on the NE2000 link, or a guest and the host over a tap device,
for make bench (scripts/bench): bandwidth, round trips, connection set-up and datagrams per
second, in guest time and TSC cycles.

    python3 netbench.py serve                 on the peer: answers each measurement in turn
    python3 netbench.py measure SECONDS [PEER]
                                              on 10.0.0.1: prints "netbench: NAME NS CYCLES"
                                              per operation (per MiB for tcp_bw and udp_bw), or
                                              "netbench: failed ..."; PEER is 10.0.0.2 unless
                                              given

Each TCP figure has a UDP one beside it that the same link and the same socket layer limit: the
64-byte UDP round trip for the TCP one, 1,472-byte datagrams (a full frame each) for the TCP
transfer. The UDP figures are the ceiling; TCP's distance from them is TCP's own. The two
transfers take turns, BULK_ROUNDS of each, and each reports its median: on a loaded host what
the guests get of it changes within seconds, and one transfer measured seconds after the other
compared the host's load then and now as much as TCP with UDP.
"""
import os
import socket
import struct
import sys
import time

PEER = "10.0.0.2"
BW, RR, CRR, UDP, UDP_RR, UDP_BW = 5100, 5101, 5102, 5103, 5104, 5105
BLOCK = 64 * 1024
# The largest datagram one Ethernet frame carries: no fragments.
UDP_FULL = 1472
# A smoke run (make bench's quick mode, which judges no figure) takes one: both ends must agree.
BULK_ROUNDS = int(os.environ.get("NETBENCH_ROUNDS", "3"))


def tsc_khz():
    """The TSC rate the kernel measured: /proc/cpuinfo's MHz of the first CPU."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("cpu MHz"):
                return float(line.split(":")[1]) * 1000
    return 0.0


def ring_overruns():
    """The card's receive-ring overruns: the emulated card drops what finds its ring full, and
    the driver counts each time it finds it so."""
    try:
        with open("/sys/class/net/eth0/statistics/rx_over_errors") as f:
            return f.read().strip()
    except OSError:
        return "?"


def card_interrupts():
    """Interrupts the card raised so far, on every CPU: beside the frames they show how many
    frames each interrupt took."""
    try:
        with open("/proc/interrupts") as f:
            for line in f:
                if "ne2k" in line:
                    return str(sum(int(x) for x in line.split(":", 1)[1].split() if x.isdigit()))
    except OSError:
        pass
    return "?"


def counters(what):
    try:
        with open("/proc/net/dev") as f:
            for line in f:
                if line.strip().startswith("eth0:"):
                    v = line.split(":", 1)[1].split()
                    print("netbench: %s: eth0 rx packets %s errs %s drop %s fifo %s overruns %s, "
                          "tx packets %s, interrupts %s" % (what, v[1], v[2], v[3], v[4],
                                                            ring_overruns(), v[9],
                                                            card_interrupts()), flush=True)
        with open("/proc/stat") as f:
            stat = dict(line.split(None, 1) for line in f if " " in line)
        print("netbench: %s: context switches %s, softirqs %s" % (
            what, stat.get("ctxt", "?").strip(), stat.get("softirq", "?").split()[0]), flush=True)
        with open("/proc/net/snmp") as f:
            rows = [line.split() for line in f if line.startswith("Tcp:")]
        if len(rows) == 2:
            tcp = dict(zip(rows[0][1:], rows[1][1:]))
            print("netbench: %s: tcp %s" % (what, " ".join(
                "%s %s" % (k, tcp.get(k, "?")) for k in ("InSegs", "OutSegs", "RetransSegs",
                                                          "InErrs"))), flush=True)
        with open("/proc/net/snmp") as f:
            rows = [line.split() for line in f if line.startswith("Udp:")]
        if len(rows) == 2:
            udp = dict(zip(rows[0][1:], rows[1][1:]))
            print("netbench: %s: udp %s" % (what, " ".join(
                "%s %s" % (k, udp.get(k, "?")) for k in ("InDatagrams", "InErrors",
                                                          "RcvbufErrors"))), flush=True)
        with open("/proc/net/netstat") as f:
            rows = [line.split() for line in f if line.startswith("TcpExt:")]
        if len(rows) == 2:
            ext = dict(zip(rows[0][1:], rows[1][1:]))
            print("netbench: %s: tcp %s" % (what, " ".join(
                "%s %s" % (k, v) for k, v in ext.items() if v != "0")), flush=True)
    except OSError:
        pass


# struct tcp_info's fields that tell a window or timer fault from a loss: the state, then u32s
# from offset 8 (rto, ato, snd_mss, rcv_mss, unacked, sacked, lost, retrans, fackets, four
# last-times, pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering,
# rcv_rtt, rcv_space, total_retrans).
TCPI_FIELDS = ("rto", "ato", "snd_mss", "rcv_mss", "unacked", "sacked", "lost", "retrans",
               "fackets", "last_data_sent", "last_ack_sent", "last_data_recv", "last_ack_recv",
               "pmtu", "rcv_ssthresh", "rtt", "rttvar", "snd_ssthresh", "snd_cwnd", "advmss",
               "reordering", "rcv_rtt", "rcv_space", "total_retrans")


def tcp_info(c):
    raw = c.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    v = dict(zip(TCPI_FIELDS, struct.unpack_from("<24I", raw, 8)))
    v["ca_state"] = raw[1]
    return v


class Samples:
    """TCP_INFO taken every `every` calls of a transfer: the spread of the window, the RTT and
    the advertised window over it, printed once at its end. Sparse on both ends: on the
    receiver each sample delays its next read, and with it the ACKs; on the sender the write
    that follows a sample finds the connection drained (the card sends as fast as the writer
    fills it, so nothing is left in flight when a write returns), and a sample per 64 KiB write
    cost the transfer a tenth of its time, which UDP's loop does not pay."""

    def __init__(self, c, keys, every=1):
        self.c, self.keys, self.seen = c, keys, {k: [] for k in keys}
        self.every, self.calls = every, 0

    def take(self):
        self.calls += 1
        if self.calls % self.every:
            return
        try:
            v = tcp_info(self.c)
        except OSError:
            return
        for k in self.keys:
            self.seen[k].append(v[k])

    def report(self, what):
        parts = []
        for k in self.keys:
            s = sorted(self.seen[k])
            if s:
                parts.append("%s %d/%d/%d" % (k, s[0], s[len(s) // 2], s[-1]))
        print("netbench: %s: tcp_info min/median/max %s (%d samples)" % (
            what, " ".join(parts), len(self.seen[self.keys[0]])), flush=True)


def cpu_times():
    """(busy, all) clock ticks of every CPU so far, from /proc/stat."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return sum(v) - v[3] - (v[4] if len(v) > 4 else 0), sum(v)


def busy_since(before, what, side="sender"):
    """The share of the CPUs' time spent busy since `before`: a transfer that leaves one end no
    idle time is bound by that end's processor, not by the link."""
    busy, total = cpu_times()
    if total > before[1]:
        print("netbench: %s: %s busy %.0f%%" % (what, side, 100.0 * (busy - before[0]) /
                                                (total - before[1])), flush=True)


def listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(64)
    return s


def serve_tcp_bw(bw, r):
    """Reads one transfer to its end and answers with the count."""
    c, _ = bw.accept()
    cpu = cpu_times()
    total = 0
    seen = Samples(c, ("rcv_ssthresh", "rcv_space", "rcv_rtt", "ato"), 16)
    while True:
        d = c.recv(BLOCK)
        if not d:
            break
        total += len(d)
        seen.take()
    busy_since(cpu, "tcp_bw %d" % r, "receiver")
    seen.report("tcp_bw %d receiver" % r)
    c.sendall(b"%d\n" % total)
    c.close()


def serve_udp_bw(u, r, totals):
    """Counts full datagrams until round r's end and answers "r:count"; an end of an earlier
    round (its answer was lost) is answered again, and the datagrams with it are not counted."""
    total = 0
    while True:
        d, addr = u.recvfrom(2048)
        if not d.startswith(b"end"):
            total += len(d)
            continue
        seq = int(d[3:])
        if seq == r:
            u.sendto(b"%d:%d" % (r, total), addr)
            return total
        if seq in totals:
            u.sendto(b"%d:%d" % (seq, totals[seq]), addr)


def serve():
    bw, rr, crr = listener(BW), listener(RR), listener(CRR)
    u, urr, ubw = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(3))
    u.bind(("0.0.0.0", UDP))
    urr.bind(("0.0.0.0", UDP_RR))
    ubw.bind(("0.0.0.0", UDP_BW))
    # A burst of full datagrams must not overflow the socket before the count is read.
    ubw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    print("netbench: serving", flush=True)
    udp_totals = {}
    for r in range(BULK_ROUNDS):
        serve_tcp_bw(bw, r)
        udp_totals[r] = serve_udp_bw(ubw, r, udp_totals)
    counters("after the transfers")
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
    # Datagram round trips: echo each until "end" (the end is answered too).
    while True:
        d, addr = urr.recvfrom(2048)
        urr.sendto(d, addr)
        if d == b"end":
            break
    counters("served")
    print("netbench: served", flush=True)


def udp_count(u, what, tag=None):
    """Asks the peer for its count of what arrived; the question and the answer may be lost.
    With `tag` (a bulk round) the answer must carry it: one for an earlier round may come late."""
    u.settimeout(2)
    for _ in range(10):
        u.send(b"end" if tag is None else b"end%d" % tag)
        try:
            reply = u.recv(64)
            if tag is None:
                return int(reply)
            got, _, count = reply.partition(b":")
            if int(got) == tag:
                return int(count)
        except socket.timeout:
            continue
        except ValueError:
            # A late echo of the round-trip phase.
            continue
    raise OSError("%s: no count from the peer" % what)


def connect(port, tries=200):
    for _ in range(tries):
        try:
            return socket.create_connection((PEER, port), timeout=30)
        except OSError:
            time.sleep(0.1)
    raise OSError("cannot connect to %s:%d" % (PEER, port))


def measure_tcp_bw(seconds, r):
    """As much as `seconds` allows in 64 KiB writes, until the peer has read it all: ns per
    MiB."""
    c = connect(BW)
    block = bytes(BLOCK)
    sent = 0
    cpu = cpu_times()
    start = time.perf_counter_ns()
    seen = Samples(c, ("snd_cwnd", "snd_ssthresh", "unacked", "rtt", "rttvar", "rto", "ca_state"),
                   16)
    while time.perf_counter_ns() - start < seconds * 1e9:
        c.sendall(block)
        sent += BLOCK
        seen.take()
    seen.report("tcp_bw %d sender" % r)
    c.shutdown(socket.SHUT_WR)
    got = int(c.makefile().readline())
    took = time.perf_counter_ns() - start
    c.close()
    if got != sent:
        raise OSError("the peer read %d bytes of %d" % (got, sent))
    busy_since(cpu, "tcp_bw %d" % r)
    counters("after tcp_bw %d" % r)
    return took / (sent / (1 << 20))


def measure_udp_bw(u, seconds, r):
    """Full datagrams as fast as the sender's socket takes them: ns per MiB that arrived."""
    payload = bytes(UDP_FULL)
    cpu = cpu_times()
    start = time.perf_counter_ns()
    while time.perf_counter_ns() - start < seconds * 1e9:
        try:
            u.send(payload)
        except OSError:
            pass
    took = time.perf_counter_ns() - start
    busy_since(cpu, "udp_bw %d" % r)
    time.sleep(0.5)
    arrived = udp_count(u, "full datagrams", r)
    if not arrived:
        raise OSError("full datagrams: none arrived")
    counters("after udp_bw %d" % r)
    return took / (arrived / (1 << 20))


def measure(seconds):
    khz = tsc_khz()
    out = []

    def report(name, ns):
        out.append("netbench: %s %.0f %.0f" % (name, ns, ns * khz / 1e6))

    # The transfers, TCP and UDP in turn: the median of each (ns per MiB).
    tcp_bw, udp_bw = [], []
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.connect((PEER, UDP_BW))
    for r in range(BULK_ROUNDS):
        tcp_bw.append(measure_tcp_bw(seconds, r))
        udp_bw.append(measure_udp_bw(u, seconds, r))
    for name, v in (("tcp_bw", tcp_bw), ("udp_bw", udp_bw)):
        print("netbench: %s: MiB/s by round %s" % (name, " ".join(
            "%.1f" % (1e9 / ns) for ns in v)), flush=True)
        report(name, sorted(v)[len(v) // 2])
    counters("after the transfers")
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
    arrived = udp_count(u, "datagrams")
    if not arrived:
        raise OSError("datagrams: none of %d arrived" % sent)
    report("udp_pps", took / arrived)
    # Datagram round trips of 64 bytes: a lost one is sent again after 100 ms and the wait
    # counts, as TCP's retransmission would; there should be none.
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.connect((PEER, UDP_RR))
    u.settimeout(0.1)
    n, lost = 0, 0
    start = time.perf_counter_ns()
    while time.perf_counter_ns() - start < seconds * 1e9:
        tag = b"%08d" % n + bytes(56)
        u.send(tag)
        while True:
            try:
                if u.recv(2048) == tag:
                    break
            except socket.timeout:
                lost += 1
                u.send(tag)
        n += 1
    took = time.perf_counter_ns() - start
    u.settimeout(2)
    for _ in range(10):
        u.send(b"end")
        try:
            while u.recv(2048) != b"end":
                pass
            break
        except socket.timeout:
            continue
    report("udp_rr", took / n)
    if lost:
        print("netbench: udp_rr: %d of %d datagrams sent again" % (lost, n))
    for line in out:
        print(line)


def main():
    global PEER
    try:
        if sys.argv[1] == "serve":
            serve()
        else:
            if len(sys.argv) > 3:
                PEER = sys.argv[3]
            measure(float(sys.argv[2]))
    except OSError as e:
        print("netbench: failed: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
