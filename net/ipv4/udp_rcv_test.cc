// The UDP receive path, fed with datagrams built on the wire: unicast delivery with the
// sender's address, header and checksum checks with their counters, a closed port's answer,
// broadcast and multicast fan-out to every matching socket, a full receive buffer, the
// reader's truncation and peeking, poll and the queue-length ioctl, and ICMP errors reported to
// the sending socket.
#include "udp_fixture.h"
#include "udp_impl.h"
#include <norvo/poll.h>
#include <norvo/sockios.h>
#include <asm/ioctls.h>
#include <norvo/fcntl.h>
#include <norvo/uaccess.h>
#include <norvo/sched.h>
#include <norvo/filter.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/cpumask.h>

#define UR_PORT_BASE 7300

static bool ur_payload_ok(const u8 *buf, unsigned int len, u8 fill)
{
	for (unsigned int i = 0; i < len; i++)
		if (buf[i] != (u8)(fill + i))
			return false;
	return true;
}

static struct udpsk_dgram ur_dgram(u16 dport, unsigned int len, u8 fill)
{
	struct udpsk_dgram d = {};

	d.saddr = UDPSK_PEER;
	d.daddr = UDPSK_LOCAL;
	d.sport = 4242;
	d.dport = dport;
	d.len = len;
	d.fill = fill;
	return d;
}

// A datagram reaches the socket bound to its port, with the sender's address and port.
static void unicast_delivery(struct ktest *t)
{
	lo_guard lo_up;
	const u16 port = UR_PORT_BASE + 1;
	static u8 buf[64];
	struct udpsk_sock s, other;
	struct udpsk_mib m = udpsk_mib_now();

	KTEST_ASSERT(t, udpsk_open(t, &s) && udpsk_open(t, &other));
	KTEST_EXPECT_EQ(t, udpsk_bind(&s, UDPSK_LOCAL, port), 0);
	KTEST_EXPECT_EQ(t, udpsk_bind(&other, UDPSK_LOCAL, port + 1), 0);

	struct udpsk_dgram d = ur_dgram(port, 20, 0x30);
	KTEST_ASSERT(t, udpsk_inject(&d));
	struct udpsk_rcv r = udpsk_recv(&s, buf, sizeof(buf), 0);
	KTEST_EXPECT_EQ(t, r.ret, 20);
	KTEST_EXPECT(t, ur_payload_ok(buf, 20, 0x30));
	KTEST_EXPECT_EQ(t, r.namelen, (int)sizeof(struct sockaddr_in));
	KTEST_EXPECT_EQ(t, r.from.sin_family, AF_INET);
	KTEST_EXPECT_EQ(t, r.from.sin_addr.s_addr, htonl(UDPSK_PEER));
	KTEST_EXPECT_EQ(t, r.from.sin_port, htons(4242));
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_INDATAGRAMS), 1ul);
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_INERRORS), 0ul);
	KTEST_EXPECT_EQ(t, udpsk_recv(&other, buf, sizeof(buf), 0).ret, -EAGAIN);
	KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, sizeof(buf), 0).ret, -EAGAIN);
	udpsk_close(&other);
	udpsk_close(&s);
}

// A socket bound to an interface takes a datagram that came in on it and no other: the lookup
// reads the datagram's interface only for such a socket, from the input route or, as for this
// host's own datagrams, the buffer.
static void device_bound_socket(struct ktest *t)
{
	lo_guard lo_up;
	const u16 port = UR_PORT_BASE + 5;
	static u8 buf[64];
	int lo = init_net.loopback_dev->ifindex;
	static const struct {
		const char *what;
		int bound_delta, came_in_delta; // added to loopback's index
		bool delivered;
	} cases[] = {
		{ "bound to the interface it came in on", 0, 0, true },
		{ "bound to another interface", 100, 0, false },
		{ "came in on another interface", 0, 100, false },
		{ "both the other interface", 100, 100, true },
	};

	for (const auto &c : cases) {
		struct udpsk_sock s;
		struct udpsk_mib m = udpsk_mib_now();

		KTEST_ASSERT(t, udpsk_open(t, &s));
		udpsk_sk(&s)->sk_bound_dev_if = lo + c.bound_delta;
		KTEST_EXPECT_EQ(t, udpsk_bind(&s, UDPSK_LOCAL, port), 0);
		struct udpsk_dgram d = ur_dgram(port, 12, 0x50);
		struct sk_buff *skb = udpsk_build(&d);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, skb_rtable(skb)->rt_iif, 0);
		skb->skb_iif = lo + c.came_in_delta;
		local_bh_disable();
		rcu_read_lock();
		udp_rcv(skb);
		rcu_read_unlock();
		local_bh_enable();
		KTEST_EXPECT_MSG(t, udpsk_recv(&s, buf, sizeof(buf), 0).ret == (c.delivered ? 12 : -EAGAIN),
				 "%s", c.what);
		KTEST_EXPECT_MSG(t, udpsk_mib_delta(m, UDP_MIB_NOPORTS) == (c.delivered ? 0ul : 1ul),
				 "%s: no-port count", c.what);
		udpsk_close(&s);
	}
}

// What the header's length field and checksum do to a datagram.
static void header_and_checksum_checks(struct ktest *t)
{
	lo_guard lo_up;
	static const struct {
		const char *what;
		unsigned int len, extra;
		int ulen_delta;
		enum udpsk_csum csum;
		int delivered; // bytes the reader gets, -1: nothing
		unsigned long inerrors, csumerrors;
	} cases[] = {
		{ "plain", 30, 0, 0, UDPSK_CSUM_GOOD, 30, 0, 0 },
		{ "no checksum sent", 30, 0, 0, UDPSK_CSUM_ZERO, 30, 0, 0 },
		{ "length field 7", 30, 0, -31, UDPSK_CSUM_GOOD, -1, 1, 0 },
		{ "length field beyond the packet", 30, 0, 1, UDPSK_CSUM_GOOD, -1, 1, 0 },
		{ "bytes behind the length are cut", 10, 20, 0, UDPSK_CSUM_GOOD, 10, 0, 0 },
		{ "bad checksum, short datagram", 30, 0, 0, UDPSK_CSUM_BAD, -1, 1, 1 },
		// A long one is checked when the reader copies it, and skipped then.
		{ "bad checksum, long datagram", 300, 0, 0, UDPSK_CSUM_BAD, -1, 1, 1 },
	};
	static u8 buf[512];
	u16 port = UR_PORT_BASE + 10;

	for (const auto &c : cases) {
		struct udpsk_sock s;
		struct udpsk_mib m = udpsk_mib_now();

		port++;
		KTEST_ASSERT(t, udpsk_open(t, &s));
		KTEST_EXPECT_EQ(t, udpsk_bind(&s, 0, port), 0);
		struct udpsk_dgram d = ur_dgram(port, c.len, 7);
		d.extra = c.extra;
		d.ulen_delta = c.ulen_delta;
		d.csum = c.csum;
		KTEST_ASSERT(t, udpsk_inject(&d));

		struct udpsk_rcv r = udpsk_recv(&s, buf, sizeof(buf), 0);
		KTEST_EXPECT_MSG(t, r.ret == (c.delivered < 0 ? -EAGAIN : c.delivered),
				 "%s: read %d", c.what, r.ret);
		if (c.delivered > 0)
			KTEST_EXPECT_MSG(t, ur_payload_ok(buf, (unsigned int)c.delivered, 7),
					 "%s: payload", c.what);
		KTEST_EXPECT_MSG(t, udpsk_mib_delta(m, UDP_MIB_INERRORS) == c.inerrors,
				 "%s: InErrors +%lu", c.what, udpsk_mib_delta(m, UDP_MIB_INERRORS));
		KTEST_EXPECT_MSG(t, udpsk_mib_delta(m, UDP_MIB_CSUMERRORS) == c.csumerrors,
				 "%s: InCsumErrors +%lu", c.what, udpsk_mib_delta(m, UDP_MIB_CSUMERRORS));
		KTEST_EXPECT_MSG(t, udpsk_mib_delta(m, UDP_MIB_INDATAGRAMS) == (c.delivered >= 0 ? 1ul : 0ul),
				 "%s: InDatagrams +%lu", c.what, udpsk_mib_delta(m, UDP_MIB_INDATAGRAMS));
		udpsk_close(&s);
	}
}

// What the stand-in or the real ICMP recorded as sent: port unreachables so far.
static int ur_icmp_unreach_sent(void)
{
	return atomic_read(&icmp_send_requests);
}

// A closed port answers with a port unreachable, but only for an intact datagram.
static void closed_port(struct ktest *t)
{
	lo_guard lo_up;
	const u16 port = UR_PORT_BASE + 40;
	struct udpsk_mib m = udpsk_mib_now();
	int sent = ur_icmp_unreach_sent();

	struct udpsk_dgram d = ur_dgram(port, 16, 1);
	KTEST_ASSERT(t, udpsk_inject(&d));
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_NOPORTS), 1ul);
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_INERRORS), 0ul);
	KTEST_EXPECT_EQ(t, ur_icmp_unreach_sent(), sent + 1);
	KTEST_EXPECT_EQ(t, icmp_last_request.type, ICMP_DEST_UNREACH);
	KTEST_EXPECT_EQ(t, icmp_last_request.code, 3);

	d.csum = UDPSK_CSUM_BAD;
	d.len = 200; // long enough that nothing checked it before the port was found closed
	KTEST_ASSERT(t, udpsk_inject(&d));
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_NOPORTS), 1ul);
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_CSUMERRORS), 1ul);
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_INERRORS), 1ul);
	KTEST_EXPECT_EQ(t, ur_icmp_unreach_sent(), sent + 1);
}

// Broadcast and multicast datagrams reach every socket on the port that accepts the sender and
// destination; more than the collection array holds are all served.
static void group_fanout(struct ktest *t)
{
	lo_guard lo_up;
	enum { N = 70 };
	static struct udpsk_sock socks[N];
	static struct udpsk_sock peer_only, other_port;
	static u8 buf[64];
	const u16 port = UR_PORT_BASE + 50;
	static const struct {
		const char *what;
		u32 daddr;
		int n; // sockets on the port
	} cases[] = {
		{ "broadcast", 0xffffffff, 3 },
		{ "multicast", 0xe00000fb, 3 }, // 224.0.0.251
		{ "multicast past the array", 0xe00000fb, N },
	};

	for (const auto &c : cases) {
		struct udpsk_mib m = udpsk_mib_now();

		for (int i = 0; i < c.n; i++) {
			KTEST_ASSERT(t, udpsk_open(t, &socks[i]));
			KTEST_EXPECT_EQ(t, udpsk_setopt(&socks[i], SOL_SOCKET, SO_REUSEADDR, 1), 0);
			KTEST_EXPECT_EQ(t, udpsk_bind(&socks[i], 0, port), 0);
		}
		// A socket that only takes datagrams from another peer, and one on another port.
		KTEST_ASSERT(t, udpsk_open(t, &peer_only) && udpsk_open(t, &other_port));
		KTEST_EXPECT_EQ(t, udpsk_setopt(&peer_only, SOL_SOCKET, SO_REUSEADDR, 1), 0);
		KTEST_EXPECT_EQ(t, udpsk_bind(&peer_only, 0, port), 0);
		inet_sk(udpsk_sk(&peer_only))->inet_daddr = htonl(UDPSK_PEER + 1);
		inet_sk(udpsk_sk(&peer_only))->inet_dport = htons(4242);
		KTEST_EXPECT_EQ(t, udpsk_bind(&other_port, 0, port + 1), 0);

		struct udpsk_dgram d = ur_dgram(port, 12, 0x60);
		d.daddr = c.daddr;
		KTEST_ASSERT(t, udpsk_inject(&d));
		int got = 0;
		for (int i = 0; i < c.n; i++) {
			struct udpsk_rcv r = udpsk_recv(&socks[i], buf, sizeof(buf), 0);
			if (r.ret == 12 && ur_payload_ok(buf, 12, 0x60))
				got++;
		}
		KTEST_EXPECT_MSG(t, got == c.n, "%s: %d of %d sockets got a copy", c.what, got, c.n);
		KTEST_EXPECT_MSG(t, udpsk_recv(&peer_only, buf, sizeof(buf), 0).ret == -EAGAIN,
				 "%s: the socket of another peer got it", c.what);
		KTEST_EXPECT_MSG(t, udpsk_recv(&other_port, buf, sizeof(buf), 0).ret == -EAGAIN,
				 "%s: another port got it", c.what);
		KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_INDATAGRAMS), (unsigned long)c.n);
		KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_IGNOREDMULTI), 0ul);

		inet_sk(udpsk_sk(&peer_only))->inet_daddr = 0;
		udpsk_close(&peer_only);
		udpsk_close(&other_port);
		for (int i = 0; i < c.n; i++)
			udpsk_close(&socks[i]);
	}

	// Nobody on the port: counted as ignored, never answered.
	struct udpsk_mib m = udpsk_mib_now();
	int sent = ur_icmp_unreach_sent();
	struct udpsk_dgram d = ur_dgram(port, 12, 0);
	d.daddr = 0xffffffff;
	KTEST_ASSERT(t, udpsk_inject(&d));
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_IGNOREDMULTI), 1ul);
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_NOPORTS), 0ul);
	KTEST_EXPECT_EQ(t, ur_icmp_unreach_sent(), sent);
}

// Datagrams beyond the receive buffer are dropped and counted, the queued ones stay readable.
static void receive_buffer_full(struct ktest *t)
{
	lo_guard lo_up;
	enum { SENT = 40 };
	const u16 port = UR_PORT_BASE + 60;
	static u8 buf[1500];
	struct udpsk_sock s;
	struct udpsk_mib m = udpsk_mib_now();

	KTEST_ASSERT(t, udpsk_open(t, &s));
	KTEST_EXPECT_EQ(t, udpsk_setopt(&s, SOL_SOCKET, SO_RCVBUF, 4096), 0);
	KTEST_EXPECT_EQ(t, udpsk_bind(&s, 0, port), 0);
	for (int i = 0; i < SENT; i++) {
		struct udpsk_dgram d = ur_dgram(port, 1000, (u8)i);
		KTEST_ASSERT(t, udpsk_inject(&d));
	}
	int queued = 0;
	while (udpsk_recv(&s, buf, sizeof(buf), 0).ret == 1000)
		queued++;
	KTEST_EXPECT_GT(t, queued, 0);
	KTEST_EXPECT_LT(t, queued, SENT);
	unsigned long dropped = (unsigned long)(SENT - queued);
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_RCVBUFERRORS), dropped);
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_INERRORS), dropped);
	KTEST_EXPECT_EQ(t, (unsigned long)atomic_read(&udpsk_sk(&s)->sk_drops), dropped);
	udpsk_close(&s);
}

// Short buffers, MSG_TRUNC and MSG_PEEK.
static void reader_truncation_and_peek(struct ktest *t)
{
	lo_guard lo_up;
	const u16 port = UR_PORT_BASE + 70;
	static u8 buf[200];
	struct udpsk_sock s;

	KTEST_ASSERT(t, udpsk_open(t, &s));
	KTEST_EXPECT_EQ(t, udpsk_bind(&s, 0, port), 0);
	static const struct {
		size_t buflen;
		int flags;
		int ret;
		bool trunc;
	} cases[] = {
		{ 10, 0, 10, true },
		{ 10, MSG_TRUNC, 100, true },
		{ 100, 0, 100, false },
		{ 200, 0, 100, false },
	};
	for (const auto &c : cases) {
		struct udpsk_dgram d = ur_dgram(port, 100, 3);
		KTEST_ASSERT(t, udpsk_inject(&d));
		memset(buf, 0, sizeof(buf));
		struct udpsk_rcv r = udpsk_recv(&s, buf, c.buflen, c.flags);
		KTEST_EXPECT_MSG(t, r.ret == c.ret, "buffer %zu flags %#x: %d", c.buflen, c.flags,
				 r.ret);
		KTEST_EXPECT_MSG(t, !!(r.msg_flags & MSG_TRUNC) == c.trunc,
				 "buffer %zu flags %#x: msg_flags %#x", c.buflen, c.flags, r.msg_flags);
		KTEST_EXPECT(t, ur_payload_ok(buf, (unsigned int)min(c.buflen, (size_t)100), 3));
		KTEST_EXPECT_EQ(t, buf[min(c.buflen, (size_t)100) % sizeof(buf)], 0);
	}

	// A peek leaves the datagram queued; it is counted as received once, at the first look.
	struct udpsk_mib m = udpsk_mib_now();
	struct udpsk_dgram d = ur_dgram(port, 40, 9);
	KTEST_ASSERT(t, udpsk_inject(&d));
	KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, sizeof(buf), MSG_PEEK).ret, 40);
	KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, 5, MSG_PEEK).ret, 5);
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_INDATAGRAMS), 1ul);
	KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, sizeof(buf), 0).ret, 40);
	KTEST_EXPECT(t, ur_payload_ok(buf, 40, 9));
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_INDATAGRAMS), 1ul);
	KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, sizeof(buf), 0).ret, -EAGAIN);
	udpsk_close(&s);
}

// Plain reads take the queue in arrival order, and an error that arrived meanwhile (as an ICMP
// message leaves it) is reported once, before the data queued ahead of it, which stays.
static void reader_order_and_pending_error(struct ktest *t)
{
	lo_guard lo_up;
	const u16 port = UR_PORT_BASE + 75;
	static u8 buf[64];
	struct udpsk_sock s;
	static const u8 fills[] = { 1, 2, 3 };

	KTEST_ASSERT(t, udpsk_open(t, &s));
	KTEST_EXPECT_EQ(t, udpsk_bind(&s, 0, port), 0);
	for (u8 f : fills) {
		struct udpsk_dgram d = ur_dgram(port, 20 + f, f);
		KTEST_ASSERT(t, udpsk_inject(&d));
	}
	KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, sizeof(buf), 0).ret, 21);
	KTEST_EXPECT(t, ur_payload_ok(buf, 21, 1));
	udpsk_sk(&s)->sk_err = ECONNREFUSED;
	KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, sizeof(buf), 0).ret, -ECONNREFUSED);
	KTEST_EXPECT_EQ(t, udpsk_sk(&s)->sk_err, 0);
	for (u8 f : fills) {
		if (f == 1)
			continue;
		KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, sizeof(buf), 0).ret, 20 + f);
		KTEST_EXPECT(t, ur_payload_ok(buf, 20u + f, f));
	}
	KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, sizeof(buf), 0).ret, -EAGAIN);
	udpsk_close(&s);
}

static unsigned int ur_poll(struct udpsk_sock *s)
{
	return s->sock->ops->poll(s->file, s->sock, nullptr);
}

static int ur_inq(struct udpsk_sock *s)
{
	static int v;

	v = -1;
	int err = s->sock->ops->ioctl(s->sock, FIONREAD, (unsigned long)ktest_user_ptr(&v));
	return err ? err : v;
}

// A blocking reader is not told "readable" for a datagram whose checksum is bad (it is dropped
// on the way); a non-blocking one is, and the queue-length ioctl skips bad datagrams too.
static void poll_and_inq_skip_bad_datagrams(struct ktest *t)
{
	lo_guard lo_up;
	const u16 port = UR_PORT_BASE + 80;
	struct udpsk_sock blk, nblk;

	KTEST_ASSERT(t, udpsk_open(t, &blk) && udpsk_open(t, &nblk, O_NONBLOCK));
	KTEST_EXPECT_EQ(t, udpsk_bind(&blk, 0, port), 0);
	KTEST_EXPECT_EQ(t, udpsk_bind(&nblk, 0, port + 1), 0);
	KTEST_EXPECT_EQ(t, ur_inq(&blk), 0);
	KTEST_EXPECT_EQ(t, ur_poll(&blk) & POLLIN, 0u);

	struct udpsk_dgram bad = ur_dgram(port, 300, 1);
	bad.csum = UDPSK_CSUM_BAD;
	KTEST_ASSERT(t, udpsk_inject(&bad));
	KTEST_EXPECT_EQ(t, skb_queue_len(&udpsk_sk(&blk)->sk_receive_queue), 1u);
	struct udpsk_mib m = udpsk_mib_now();
	KTEST_EXPECT_EQ(t, ur_poll(&blk) & (POLLIN | POLLRDNORM), 0u);
	KTEST_EXPECT_EQ(t, skb_queue_len(&udpsk_sk(&blk)->sk_receive_queue), 0u);
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_CSUMERRORS), 1ul);

	bad.dport = port + 1;
	KTEST_ASSERT(t, udpsk_inject(&bad));
	KTEST_EXPECT(t, ur_poll(&nblk) & POLLIN);

	// Bad datagrams ahead of a good one: the ioctl reports the good one's payload length.
	bad.dport = port;
	KTEST_ASSERT(t, udpsk_inject(&bad));
	struct udpsk_dgram good = ur_dgram(port, 77, 2);
	KTEST_ASSERT(t, udpsk_inject(&good));
	KTEST_EXPECT_EQ(t, ur_inq(&blk), 77);
	KTEST_EXPECT(t, ur_poll(&blk) & POLLIN);
	udpsk_close(&nblk);
	udpsk_close(&blk);
}

// Each way a datagram leaves the queue gives its receive memory back, to the page the socket may
// keep: a plain read, one with control messages (which read the buffer's owner), a read after a
// peek, a bad datagram dropped at the copy (read or peeked), and bad ones dropped by the
// queue-length ioctl.
static void reader_gives_memory_back(struct ktest *t)
{
	lo_guard lo_up;
	enum how { UR_READ, UR_READ_TTL, UR_PEEK_THEN_READ, UR_HELD, UR_BAD_READ, UR_BAD_PEEK, UR_BAD_INQ };
	static const struct {
		const char *what;
		enum how how;
		int datagrams;
	} cases[] = {
		{ "plain read", UR_READ, 3 },
		{ "read with the TTL message", UR_READ_TTL, 2 },
		{ "peek, then read", UR_PEEK_THEN_READ, 2 },
		{ "read while another reader holds it", UR_HELD, 2 },
		{ "bad datagram at the copy", UR_BAD_READ, 2 },
		{ "bad datagram peeked", UR_BAD_PEEK, 2 },
		{ "bad datagrams at the queue-length ioctl", UR_BAD_INQ, 3 },
	};
	static u8 buf[512];
	u16 port = UR_PORT_BASE + 90;

	for (const auto &c : cases) {
		struct udpsk_sock s;
		bool bad = c.how == UR_BAD_READ || c.how == UR_BAD_PEEK || c.how == UR_BAD_INQ;

		port++;
		KTEST_ASSERT(t, udpsk_open(t, &s));
		KTEST_EXPECT_EQ(t, udpsk_bind(&s, 0, port), 0);
		if (c.how == UR_READ_TTL)
			KTEST_EXPECT_EQ(t, udpsk_setopt(&s, SOL_IP, IP_RECVTTL, 1), 0);
		struct sock *sk = udpsk_sk(&s);
		for (int i = 0; i < c.datagrams; i++) {
			// Long enough that a bad sum is found at the copy, not on arrival.
			struct udpsk_dgram d = ur_dgram(port, 300, (u8)i);
			if (bad)
				d.csum = UDPSK_CSUM_BAD;
			KTEST_ASSERT(t, udpsk_inject(&d));
		}
		KTEST_EXPECT_MSG(t, atomic_read(&sk->sk_rmem_alloc) > 0, "%s: charged", c.what);

		for (int i = 0; i < c.datagrams; i++) {
			struct udpsk_rcv r;

			switch (c.how) {
			case UR_READ:
			case UR_BAD_READ:
				r = udpsk_recv(&s, buf, sizeof(buf), 0);
				KTEST_EXPECT_MSG(t, r.ret == (bad ? -EAGAIN : 300), "%s: read %d",
						 c.what, r.ret);
				if (bad)
					i = c.datagrams; // the first read drops them all
				break;
			case UR_READ_TTL: {
				union {
					struct cmsghdr h;
					u8 b[CMSG_SPACE(sizeof(int))];
				} cb = {};
				struct msghdr msg = {};
				struct kvec vec = { buf, sizeof(buf) };

				msg.msg_control = cb.b;
				msg.msg_controllen = sizeof(cb.b);
				int ret = kernel_recvmsg(s.sock, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT);
				KTEST_EXPECT_MSG(t, ret == 300, "%s: read %d", c.what, ret);
				KTEST_EXPECT_MSG(t, cb.h.cmsg_level == SOL_IP && cb.h.cmsg_type == IP_TTL &&
							    *(int *)CMSG_DATA(&cb.h) > 0,
						 "%s: message %d/%d", c.what, cb.h.cmsg_level,
						 cb.h.cmsg_type);
				break;
			}
			case UR_PEEK_THEN_READ:
				KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, sizeof(buf), MSG_PEEK).ret, 300);
				KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, sizeof(buf), 0).ret, 300);
				break;
			case UR_HELD: {
				// As a peeking reader holds it: the charge stays until its release.
				struct sk_buff *held = skb_get(skb_peek(&sk->sk_receive_queue));
				int before = atomic_read(&sk->sk_rmem_alloc);
				int size = (int)held->truesize;

				KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, sizeof(buf), 0).ret, 300);
				KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), before);
				udp_skb_release(sk, held);
				KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), before - size);
				break;
			}
			case UR_BAD_PEEK:
				r = udpsk_recv(&s, buf, sizeof(buf), MSG_PEEK);
				KTEST_EXPECT_MSG(t, r.ret == -EAGAIN, "%s: peek %d", c.what, r.ret);
				i = c.datagrams;
				break;
			case UR_BAD_INQ:
				KTEST_EXPECT_EQ(t, ur_inq(&s), 0);
				i = c.datagrams;
				break;
			}
		}
		KTEST_EXPECT_MSG(t, skb_queue_empty(&sk->sk_receive_queue), "%s: queue empty", c.what);
		KTEST_EXPECT_MSG(t, atomic_read(&sk->sk_rmem_alloc) == 0, "%s: %d bytes still charged",
				 c.what, atomic_read(&sk->sk_rmem_alloc));
		KTEST_EXPECT_MSG(t, sk->sk_forward_alloc >= 0 && sk->sk_forward_alloc <= SK_MEM_QUANTUM,
				 "%s: %d bytes kept", c.what, sk->sk_forward_alloc);
		udpsk_close(&s);
	}
}

// An ICMP error quoting a datagram this host sent, as ICMP hands it to the error handler: data
// at the quoted IP header, the ICMP header as the transport header.
static void ur_icmp_error(u8 type, u8 code, u16 local_port, u16 remote_port)
{
	struct sk_buff *skb = alloc_skb(LL_MAX_HEADER + 64, GFP_KERNEL);

	if (!skb)
		return;
	skb_reserve(skb, LL_MAX_HEADER);
	struct icmphdr *ic = (struct icmphdr *)skb_put(skb, sizeof(*ic));
	memset(ic, 0, sizeof(*ic));
	ic->type = type;
	ic->code = code;
	skb_reset_transport_header(skb);
	struct iphdr *iph = (struct iphdr *)skb_put(skb, sizeof(*iph) + 8 + 4);
	memset(iph, 0, sizeof(*iph) + 12);
	iph->version = 4;
	iph->ihl = 5;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = htonl(UDPSK_LOCAL);
	iph->daddr = htonl(UDPSK_PEER);
	struct udphdr *uh = (struct udphdr *)(iph + 1);
	uh->source = htons(local_port);
	uh->dest = htons(remote_port);
	uh->len = htons(12);
	skb_pull(skb, sizeof(*ic));
	skb->dev = init_net.loopback_dev;
	local_bh_disable();
	rcu_read_lock();
	udp_err(skb, 0);
	rcu_read_unlock();
	local_bh_enable();
	kfree_skb(skb);
}

// A port unreachable reaches only a connected socket as an error; an error about nobody's
// datagram is counted by ICMP.
static void icmp_errors_reach_the_sender(struct ktest *t)
{
	lo_guard lo_up;
	const u16 port = UR_PORT_BASE + 90;
	struct udpsk_sock s;
	unsigned long inerr = snmp_fold_field(init_net.mib.icmp_statistics, ICMP_MIB_INERRORS);

	KTEST_ASSERT(t, udpsk_open(t, &s));
	KTEST_EXPECT_EQ(t, udpsk_bind(&s, UDPSK_LOCAL, port), 0);
	struct sock *sk = udpsk_sk(&s);

	ur_icmp_error(ICMP_DEST_UNREACH, 3, port, 9999);
	KTEST_EXPECT_EQ(t, sk->sk_err, 0);

	// Connected to the peer, the same message is a hard error.
	inet_sk(sk)->inet_daddr = htonl(UDPSK_PEER);
	inet_sk(sk)->inet_dport = htons(9999);
	sk->sk_state = TCP_ESTABLISHED;
	static const struct {
		u8 type, code;
		int err; // 0: left alone
	} cases[] = {
		{ ICMP_DEST_UNREACH, 3, ECONNREFUSED },
		{ ICMP_DEST_UNREACH, 2, ENOPROTOOPT },
		{ ICMP_DEST_UNREACH, 0, 0 }, // network unreachable is soft
		{ ICMP_TIME_EXCEEDED, 0, 0 },
		{ 12, 0, EPROTO }, // parameter problem
		{ 4, 0, 0 }, // source quench
	};
	for (const auto &c : cases) {
		sk->sk_err = 0;
		ur_icmp_error(c.type, c.code, port, 9999);
		KTEST_EXPECT_MSG(t, sk->sk_err == c.err, "type %u code %u: sk_err %d", c.type, c.code,
				 sk->sk_err);
	}
	sk->sk_err = 0;
	KTEST_EXPECT_EQ(t, snmp_fold_field(init_net.mib.icmp_statistics, ICMP_MIB_INERRORS), inerr);
	inerr = snmp_fold_field(init_net.mib.icmp_statistics, ICMP_MIB_INERRORS);
	ur_icmp_error(ICMP_DEST_UNREACH, 3, port + 1, 9999);
	KTEST_EXPECT_EQ(t, snmp_fold_field(init_net.mib.icmp_statistics, ICMP_MIB_INERRORS),
			inerr + 1);

	sk->sk_state = TCP_CLOSE;
	inet_sk(sk)->inet_daddr = 0;
	inet_sk(sk)->inet_dport = 0;
	udpsk_close(&s);
}

// ---- through the whole stack ---------------------------------------------------------------

static int ur_send(struct udpsk_sock *s, u32 daddr, u16 dport, const void *data, size_t len)
{
	struct sockaddr_in sin = udpsk_sin(daddr, dport);
	struct msghdr msg = {};
	struct kvec vec = { (void *)data, len };

	if (daddr) {
		msg.msg_name = &sin;
		msg.msg_namelen = sizeof(sin);
	}
	return kernel_sendmsg(s->sock, &msg, &vec, 1, len);
}

// Loopback hands the datagram on in the receive softirq: wait for it a few ticks at most.
static struct udpsk_rcv ur_recv_wait(struct udpsk_sock *s, void *buf, size_t len)
{
	struct udpsk_rcv r = {};

	for (int i = 0; i < 50; i++) {
		r = udpsk_recv(s, buf, len, 0);
		if (r.ret != -EAGAIN)
			break;
		schedule_timeout_uninterruptible(1);
	}
	return r;
}

// One socket sends to another over loopback; the reader sees the sender's bound port.
static void loopback_round_trip(struct ktest *t)
{
	lo_guard lo_up;
	const u16 port = UR_PORT_BASE + 100;
	static u8 buf[64];
	static const char text[] = "over the loopback";
	struct udpsk_sock a, b;

	KTEST_ASSERT(t, udpsk_open(t, &a) && udpsk_open(t, &b));
	KTEST_EXPECT_EQ(t, udpsk_bind(&b, UDPSK_LOCAL, port), 0);
	KTEST_EXPECT_EQ(t, ur_send(&a, UDPSK_LOCAL, port, text, sizeof(text)), (int)sizeof(text));
	// The send bound the sender to a port of its own.
	KTEST_EXPECT_NE(t, udpsk_port(&a), 0);
	struct udpsk_rcv r = ur_recv_wait(&b, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, r.ret, (int)sizeof(text));
	KTEST_EXPECT(t, memcmp(buf, text, sizeof(text)) == 0);
	KTEST_EXPECT_EQ(t, r.from.sin_addr.s_addr, htonl(UDPSK_LOCAL));
	KTEST_EXPECT_EQ(t, ntohs(r.from.sin_port), udpsk_port(&a));
	udpsk_close(&b);
	udpsk_close(&a);
}

// A socket filter decides what is left of each datagram, but never less than its header: a
// filter that keeps fewer bytes than the 8 of the header leaves an empty datagram (with its
// sender), one that keeps 0 drops it and counts the drop.
static void filter_trims_payload_only(struct ktest *t)
{
	lo_guard lo_up;
	const u16 port = UR_PORT_BASE + 110;
	static u8 buf[64];
	static const struct {
		u32 keep; // the filter's result
		int ret;  // what the reader then gets
	} cases[] = {
		{ 0, -EAGAIN }, { 1, 0 }, { 4, 0 }, { 7, 0 }, { 8, 0 }, { 12, 4 }, { 28, 20 },
		{ 0xffffffff, 20 },
	};

	for (const auto &c : cases) {
		struct udpsk_sock s;
		struct sock_filter prog[] = { { BPF_RET | BPF_K, 0, 0, c.keep } };
		struct sock_fprog fprog = { 1, (struct sock_filter __user *)prog };
		struct udpsk_mib m = udpsk_mib_now();

		KTEST_ASSERT(t, udpsk_open(t, &s));
		KTEST_EXPECT_EQ(t, udpsk_bind(&s, UDPSK_LOCAL, port), 0);
		KTEST_EXPECT_EQ(t, kernel_setsockopt(s.sock, SOL_SOCKET, SO_ATTACH_FILTER,
						     (char *)&fprog, sizeof(fprog)),
				0);
		struct udpsk_dgram d = ur_dgram(port, 20, 0x40);
		KTEST_ASSERT(t, udpsk_inject(&d));
		memset(buf, 0xee, sizeof(buf));
		struct udpsk_rcv r = udpsk_recv(&s, buf, sizeof(buf), 0);
		KTEST_EXPECT_MSG(t, r.ret == c.ret, "filter keeps %u: read %d, want %d", c.keep, r.ret,
				 c.ret);
		if (c.ret >= 0) {
			KTEST_EXPECT_MSG(t, ur_payload_ok(buf, (unsigned int)c.ret, 0x40),
					 "filter keeps %u: payload", c.keep);
			KTEST_EXPECT_EQ(t, buf[c.ret], 0xee);
			KTEST_EXPECT_EQ(t, r.from.sin_addr.s_addr, htonl(UDPSK_PEER));
			KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_INDATAGRAMS), 1ul);
		} else {
			KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_INERRORS), 1ul);
		}
		KTEST_EXPECT_EQ(t, udpsk_recv(&s, buf, sizeof(buf), 0).ret, -EAGAIN);
		udpsk_close(&s);
	}
}

// A buffer from the emergency reserves is only for sockets that help free memory: an ordinary
// socket, filter or not, loses it as an input error; one marked for the reserves reads it.
static void reserve_buffers_need_a_memalloc_socket(struct ktest *t)
{
	lo_guard lo_up;
	const u16 port = UR_PORT_BASE + 120;
	static u8 buf[64];
	static const struct {
		bool filter;
		bool memalloc;
		int ret;
	} cases[] = {
		{ false, false, -EAGAIN },
		{ true, false, -EAGAIN },
		{ false, true, 20 },
		{ true, true, 20 },
	};

	for (const auto &c : cases) {
		struct udpsk_sock s;
		struct sock_filter prog[] = { { BPF_RET | BPF_K, 0, 0, 0xffffffff } };
		struct sock_fprog fprog = { 1, (struct sock_filter __user *)prog };
		struct udpsk_mib m = udpsk_mib_now();

		KTEST_ASSERT(t, udpsk_open(t, &s));
		KTEST_EXPECT_EQ(t, udpsk_bind(&s, UDPSK_LOCAL, port), 0);
		if (c.filter)
			KTEST_EXPECT_EQ(t, kernel_setsockopt(s.sock, SOL_SOCKET, SO_ATTACH_FILTER,
							     (char *)&fprog, sizeof(fprog)),
					0);
		if (c.memalloc)
			sock_set_flag(s.sock->sk, SOCK_MEMALLOC);
		struct udpsk_dgram d = ur_dgram(port, 20, 0x50);
		struct sk_buff *skb = udpsk_build(&d);
		KTEST_ASSERT(t, skb);
		skb->pfmemalloc = 1;
		local_bh_disable();
		rcu_read_lock();
		udp_rcv(skb);
		rcu_read_unlock();
		local_bh_enable();
		struct udpsk_rcv r = udpsk_recv(&s, buf, sizeof(buf), 0);
		KTEST_EXPECT_MSG(t, r.ret == c.ret, "filter %d, memalloc %d: read %d", c.filter,
				 c.memalloc, r.ret);
		KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_INERRORS), c.ret < 0 ? 1ul : 0ul);
		sock_reset_flag(s.sock->sk, SOCK_MEMALLOC);
		udpsk_close(&s);
	}
}

// Datagrams for a port received on every CPU while its socket is opened, fed and closed over
// and over: the receive uses the socket it finds without a reference, so each datagram must land
// on a socket whose teardown is still to come (and is purged with it) or find the port closed.
// One queued on a socket already torn down stays charged to the protocol after the last free
// has run, or trips the destructor's check of the receive memory.
struct ur_racer {
	u16 port;
	bool *stop;
	unsigned long sent;
	struct completion done;
};

static int ur_race_send(void *data)
{
	struct ur_racer *r = (struct ur_racer *)data;
	struct udpsk_dgram d = ur_dgram(r->port, 32, 0x40);

	while (!READ_ONCE(*r->stop)) {
		if (udpsk_inject(&d))
			r->sent++;
		if (!(r->sent % 8))
			cond_resched();
	}
	complete(&r->done);
	return 0;
}

static void close_races_receive(struct ktest *t)
{
	static struct ur_racer racers[NR_CPUS];
	const u16 port = UR_PORT_BASE + 120;
	bool stop = false;
	unsigned long sent = 0;
	int cpu, nr = 0, rounds = 0;

	// The sockets of the cases before, freed after a grace period, give their memory back first.
	rcu_barrier();
	long charged = atomic_long_read(udp_prot.memory_allocated);
	struct udpsk_mib m = udpsk_mib_now();

	for_each_online_cpu(cpu) {
		struct ur_racer *r = &racers[nr];
		struct task_struct *task;

		r->port = port;
		r->stop = &stop;
		r->sent = 0;
		init_completion(&r->done);
		task = kthread_create(ur_race_send, r, "udp-race/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(task));
		kthread_bind(task, cpu);
		wake_up_process(task);
		nr++;
	}
	for (; rounds < 1000; rounds++) {
		struct udpsk_sock s;
		struct udpsk_dgram d = ur_dgram(port, 32, 0x40);

		if (!udpsk_open(t, &s))
			break;
		KTEST_EXPECT_EQ(t, udpsk_bind(&s, 0, port), 0);
		KTEST_EXPECT(t, sock_flag(udpsk_sk(&s), SOCK_RCU_FREE));
		// At least one datagram waits on every socket when it goes.
		KTEST_EXPECT(t, udpsk_inject(&d));
		cond_resched();
		udpsk_close(&s);
	}
	WRITE_ONCE(stop, true);
	for (int i = 0; i < nr; i++) {
		wait_for_completion(&racers[i].done);
		sent += racers[i].sent;
	}
	// The frees wait out the receives' read-side sections.
	rcu_barrier();
	KTEST_EXPECT_EQ(t, rounds, 1000);
	KTEST_EXPECT_MSG(t, sent > 0, "no datagram sent by the racers");
	KTEST_EXPECT_EQ(t, atomic_long_read(udp_prot.memory_allocated), charged);
	// A full buffer or backlog is the only error a racer can meet, never a bad sum.
	KTEST_EXPECT_EQ(t, udpsk_mib_delta(m, UDP_MIB_CSUMERRORS), 0ul);
	KTEST_EXPECT(t, udpsk_mib_delta(m, UDP_MIB_NOPORTS) <= sent);
}

KTEST_SUITE(udp_rcv, KTEST_CASE(unicast_delivery), KTEST_CASE(device_bound_socket),
	    KTEST_CASE(header_and_checksum_checks),
	    KTEST_CASE(closed_port), KTEST_CASE(group_fanout), KTEST_CASE(receive_buffer_full),
	    KTEST_CASE(reader_truncation_and_peek), KTEST_CASE(reader_gives_memory_back),
	    KTEST_CASE(reader_order_and_pending_error),
	    KTEST_CASE(poll_and_inq_skip_bad_datagrams),
	    KTEST_CASE(icmp_errors_reach_the_sender), KTEST_CASE(loopback_round_trip),
	    KTEST_CASE(filter_trims_payload_only), KTEST_CASE(reserve_buffers_need_a_memalloc_socket),
	    KTEST_CASE(close_races_receive));
