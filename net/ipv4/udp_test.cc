// UDP socket tables: which binds conflict, automatic port choice within the local port range
// and around reserved ports, the secondary index that takes over on a crowded port, the
// receive lookup's ranking of sockets, port-reuse groups spreading flows, and the /proc/net/udp
// listing.
#include "udp_fixture.h"
#include "udp_impl.h"
#include <norvo/seqlock.h>
#include <norvo/bitops.h>
#include <norvo/uidgid.h>
#include <norvo/ktest_file.h>
#include <norvo/syscalls.h>
#include "../core/net_testkit.h"

// A port of this suite's own for each case, far from the automatic range.
#define UT_PORT_BASE 7100

struct ut_opts {
	u32 addr; // host order, 0: any
	bool reuse, reuseport;
	int dev; // bound interface index, 0: none
	unsigned int uid; // owner of the socket's file
};

static bool ut_prepare(struct ktest *t, struct udpsk_sock *s, const struct ut_opts &o)
{
	if (!udpsk_open(t, s))
		return false;
	if (o.reuse)
		KTEST_EXPECT_EQ(t, udpsk_setopt(s, SOL_SOCKET, SO_REUSEADDR, 1), 0);
	if (o.reuseport)
		KTEST_EXPECT_EQ(t, udpsk_setopt(s, SOL_SOCKET, SO_REUSEPORT, 1), 0);
	// An interface index that does not need to exist: only the comparison matters here.
	udpsk_sk(s)->sk_bound_dev_if = o.dev;
	file_inode(s->file)->i_uid = KUIDT_INIT(o.uid);
	return true;
}

// The second bind of a port against a first one.
static void bind_conflicts(struct ktest *t)
{
	static const struct {
		const char *what;
		struct ut_opts a, b;
		int expect;
	} cases[] = {
		{ "both wildcard", { 0 }, { 0 }, -EADDRINUSE },
		{ "specific then wildcard", { UDPSK_LOCAL }, { 0 }, -EADDRINUSE },
		{ "wildcard then specific", { 0 }, { UDPSK_LOCAL }, -EADDRINUSE },
		{ "same address", { UDPSK_LOCAL }, { UDPSK_LOCAL }, -EADDRINUSE },
		{ "different addresses", { UDPSK_LOCAL }, { UDPSK_PEER }, 0 },
		{ "address reuse on both", { 0, true }, { 0, true }, 0 },
		{ "address reuse on the first only", { 0, true }, { 0 }, -EADDRINUSE },
		{ "address reuse on the second only", { 0 }, { 0, true }, -EADDRINUSE },
		{ "port reuse, same owner", { 0, false, true }, { 0, false, true }, 0 },
		{ "port reuse, other owner", { 0, false, true, 0, 0 }, { 0, false, true, 0, 1000 },
		  -EADDRINUSE },
		{ "port reuse on one only", { 0, false, true }, { 0 }, -EADDRINUSE },
		{ "different interfaces", { 0, false, false, 5 }, { 0, false, false, 6 }, 0 },
		{ "an interface against none", { 0, false, false, 5 }, { 0 }, -EADDRINUSE },
		{ "none against an interface", { 0 }, { 0, false, false, 6 }, -EADDRINUSE },
	};
	u16 port = UT_PORT_BASE;

	for (const auto &c : cases) {
		struct udpsk_sock a, b;

		port++;
		if (!ut_prepare(t, &a, c.a))
			return;
		if (!ut_prepare(t, &b, c.b)) {
			udpsk_close(&a);
			return;
		}
		KTEST_EXPECT_MSG(t, udpsk_bind(&a, c.a.addr, port) == 0, "%s: first bind", c.what);
		int err = udpsk_bind(&b, c.b.addr, port);
		KTEST_EXPECT_MSG(t, err == c.expect, "%s: %d, expected %d", c.what, err, c.expect);
		KTEST_EXPECT_MSG(t, udpsk_port(&b) == (c.expect ? 0 : port), "%s: port %u", c.what,
				 udpsk_port(&b));
		udpsk_close(&b);
		udpsk_close(&a);
	}

	// A released port is free again.
	struct udpsk_sock a, b;
	if (!udpsk_open(t, &a))
		return;
	KTEST_EXPECT_EQ(t, udpsk_bind(&a, 0, UT_PORT_BASE), 0);
	udpsk_close(&a);
	if (!udpsk_open(t, &b))
		return;
	KTEST_EXPECT_EQ(t, udpsk_bind(&b, 0, UT_PORT_BASE), 0);
	udpsk_close(&b);
}

static void ut_set_range(int low, int high)
{
	write_seqlock_bh(&init_net.ipv4.ip_local_ports.lock);
	init_net.ipv4.ip_local_ports.range[0] = low;
	init_net.ipv4.ip_local_ports.range[1] = high;
	write_sequnlock_bh(&init_net.ipv4.ip_local_ports.lock);
}

// Port 0 takes a free port of the local range; a range of one port runs out after one socket,
// and a reserved port is never chosen but can still be asked for by number.
static void autobind_range_and_reserved(struct ktest *t)
{
	enum { N = 24, LOW = 45000, HIGH = 45031 };
	static struct udpsk_sock socks[N];
	int low, high;
	unsigned long *reserved = init_net.ipv4.sysctl_local_reserved_ports;

	inet_get_local_port_range(&init_net, &low, &high);
	KTEST_ASSERT(t, reserved != nullptr);

	ut_set_range(LOW, HIGH);
	for (int i = 0; i < N; i++) {
		KTEST_ASSERT(t, udpsk_open(t, &socks[i]));
		KTEST_EXPECT_EQ(t, udpsk_bind(&socks[i], 0, 0), 0);
		u16 p = udpsk_port(&socks[i]);
		KTEST_EXPECT_MSG(t, p >= LOW && p <= HIGH, "socket %d got port %u", i, p);
		for (int j = 0; j < i; j++)
			KTEST_EXPECT_MSG(t, udpsk_port(&socks[j]) != p, "sockets %d and %d share %u", j,
					 i, p);
	}
	for (int i = 0; i < N; i++)
		udpsk_close(&socks[i]);

	struct udpsk_sock a, b, c;
	ut_set_range(LOW, LOW);
	KTEST_ASSERT(t, udpsk_open(t, &a));
	KTEST_ASSERT(t, udpsk_open(t, &b));
	KTEST_EXPECT_EQ(t, udpsk_bind(&a, 0, 0), 0);
	KTEST_EXPECT_EQ(t, udpsk_port(&a), LOW);
	KTEST_EXPECT_EQ(t, udpsk_bind(&b, 0, 0), -EADDRINUSE);
	udpsk_close(&a);

	set_bit(LOW, reserved);
	KTEST_EXPECT_EQ(t, udpsk_bind(&b, 0, 0), -EADDRINUSE);
	KTEST_ASSERT(t, udpsk_open(t, &c));
	KTEST_EXPECT_EQ(t, udpsk_bind(&c, 0, LOW), 0);
	clear_bit(LOW, reserved);
	udpsk_close(&c);
	udpsk_close(&b);
	ut_set_range(low, high);
}

// What ut_lookup gives when the receive's lookup disagrees with the exported one.
static char ut_disagree;

// The exported lookup, which takes a reference, and the receive's, which takes none and is used
// inside its read-side section: the two must find the same socket.
static struct sock *ut_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
	struct sock *sk = __udp4_lib_lookup(&init_net, htonl(saddr), htons(sport), htonl(daddr),
					    htons(dport), dif, &udp_table);
	struct sock *rcv;

	rcu_read_lock();
	rcv = udp_lib_lookup<udp4_lookup, int, true>(&init_net, htonl(saddr), htons(sport),
						     htonl(daddr), htons(dport), dif, &udp_table);
	rcu_read_unlock();
	if (sk)
		sock_put(sk); // the sockets stay open in the cases; only identity is compared
	return sk == rcv ? sk : (struct sock *)&ut_disagree;
}

// More than ten sockets on one port: binding and lookups go by address through the secondary
// index, and a datagram to an address nobody bound reaches the wildcard socket.
static void crowded_port_uses_secondary_index(struct ktest *t)
{
	enum { N = 14 };
	static struct udpsk_sock socks[N], wild, extra;
	const u16 port = UT_PORT_BASE + 60;
	struct udp_hslot *hslot = udp_hashslot(&udp_table, &init_net, port);

	KTEST_ASSERT(t, udpsk_open(t, &wild));
	KTEST_EXPECT_EQ(t, udpsk_setopt(&wild, SOL_SOCKET, SO_REUSEADDR, 1), 0);
	KTEST_EXPECT_EQ(t, udpsk_bind(&wild, 0, port), 0);
	for (int i = 0; i < N; i++) {
		KTEST_ASSERT(t, udpsk_open(t, &socks[i]));
		KTEST_EXPECT_EQ(t, udpsk_setopt(&socks[i], SOL_SOCKET, SO_REUSEADDR, 1), 0);
		KTEST_EXPECT_EQ(t, udpsk_bind(&socks[i], UDPSK_LOCAL + 10 + i, port), 0);
	}
	KTEST_EXPECT_GT(t, hslot->count, UDP_HSLOT_SCAN_MAX);

	for (int i = 0; i < N; i++)
		KTEST_EXPECT_MSG(t, ut_lookup(UDPSK_PEER, 999, UDPSK_LOCAL + 10 + i, port, 1) ==
					    udpsk_sk(&socks[i]),
				 "address %d", i);
	KTEST_EXPECT(t, ut_lookup(UDPSK_PEER, 999, UDPSK_LOCAL + 200, port, 1) == udpsk_sk(&wild));

	// Conflicts are found through the secondary chains too: the same address, and an
	// address of its own against the wildcard socket (whose reuse is not matched).
	KTEST_ASSERT(t, udpsk_open(t, &extra));
	KTEST_EXPECT_EQ(t, udpsk_bind(&extra, UDPSK_LOCAL + 13, port), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, udpsk_bind(&extra, UDPSK_LOCAL + 100, port), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, udpsk_setopt(&extra, SOL_SOCKET, SO_REUSEADDR, 1), 0);
	KTEST_EXPECT_EQ(t, udpsk_bind(&extra, UDPSK_LOCAL + 100, port), 0);
	KTEST_EXPECT(t, ut_lookup(UDPSK_PEER, 999, UDPSK_LOCAL + 100, port, 1) == udpsk_sk(&extra));
	udpsk_close(&extra);

	for (int i = 0; i < N; i++)
		udpsk_close(&socks[i]);
	udpsk_close(&wild);
	KTEST_EXPECT_EQ(t, hslot->count, 0);
	KTEST_EXPECT(t, ut_lookup(UDPSK_PEER, 999, UDPSK_LOCAL + 10, port, 1) == nullptr);
}

// The lookup prefers the socket that names more of the datagram's fields: bound interface,
// peer, bound address over the wildcard; a socket whose fields differ is never chosen.
static void lookup_ranks_sockets(struct ktest *t)
{
	enum { WILD, BOUND, CONN, DEVSK, NSOCK };
	const u16 port = UT_PORT_BASE + 80;
	static struct udpsk_sock socks[NSOCK];
	int lo = init_net.loopback_dev->ifindex;

	for (int i = 0; i < NSOCK; i++) {
		KTEST_ASSERT(t, udpsk_open(t, &socks[i]));
		KTEST_EXPECT_EQ(t, udpsk_setopt(&socks[i], SOL_SOCKET, SO_REUSEADDR, 1), 0);
	}
	KTEST_EXPECT_EQ(t, udpsk_bind(&socks[WILD], 0, port), 0);
	KTEST_EXPECT_EQ(t, udpsk_bind(&socks[BOUND], UDPSK_LOCAL, port), 0);
	KTEST_EXPECT_EQ(t, udpsk_bind(&socks[CONN], UDPSK_LOCAL, port), 0);
	udpsk_sk(&socks[DEVSK])->sk_bound_dev_if = lo;
	KTEST_EXPECT_EQ(t, udpsk_bind(&socks[DEVSK], UDPSK_LOCAL + 5, port), 0);
	// A socket that has a peer, as connect leaves it.
	inet_sk(udpsk_sk(&socks[CONN]))->inet_daddr = htonl(UDPSK_PEER);
	inet_sk(udpsk_sk(&socks[CONN]))->inet_dport = htons(5555);

	static const struct {
		u32 saddr;
		u16 sport;
		u32 daddr;
		bool other_dev; // received on another interface than loopback
		int want;
	} cases[] = {
		{ UDPSK_PEER, 5555, UDPSK_LOCAL, false, CONN }, // from the peer itself
		{ UDPSK_PEER, 5556, UDPSK_LOCAL, false, BOUND }, // another port of the peer
		{ UDPSK_LOCAL + 9, 5555, UDPSK_LOCAL, false, BOUND }, // another peer
		{ UDPSK_PEER, 5555, UDPSK_LOCAL + 7, false, WILD }, // an address nobody bound
		{ UDPSK_PEER, 1, UDPSK_LOCAL + 5, false, DEVSK }, // address and interface match
		{ UDPSK_PEER, 1, UDPSK_LOCAL + 5, true, WILD }, // the bound interface differs
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		struct sock *got = ut_lookup(c.saddr, c.sport, c.daddr, port,
					     c.other_dev ? lo + 100 : lo);

		KTEST_EXPECT_MSG(t, got == udpsk_sk(&socks[c.want]), "case %u: got %p, want socket %d",
				 i, got, c.want);
	}
	KTEST_EXPECT(t, ut_lookup(UDPSK_PEER, 1, UDPSK_LOCAL, port + 1, lo) == nullptr);

	inet_sk(udpsk_sk(&socks[CONN]))->inet_daddr = 0;
	inet_sk(udpsk_sk(&socks[CONN]))->inet_dport = 0;
	for (int i = 0; i < NSOCK; i++)
		udpsk_close(&socks[i]);
}

// A socket alone on its port's chain: each field it names refuses a datagram that differs in
// it, and every lookup, found or not, leaves its reference count as it was.
static void lone_socket_lookup(struct ktest *t)
{
	const u16 port = UT_PORT_BASE + 85;
	struct udpsk_sock s;
	int lo = init_net.loopback_dev->ifindex;

	KTEST_ASSERT(t, udpsk_open(t, &s));
	struct sock *sk = udpsk_sk(&s);
	sk->sk_bound_dev_if = lo;
	KTEST_EXPECT_EQ(t, udpsk_bind(&s, UDPSK_LOCAL, port), 0);
	KTEST_ASSERT(t, udp_hashslot(&udp_table, &init_net, port)->count == 1);
	inet_sk(sk)->inet_daddr = htonl(UDPSK_PEER);
	inet_sk(sk)->inet_dport = htons(5555);

	static const struct {
		const char *what;
		u32 saddr;
		u16 sport;
		u32 daddr;
		int dif_delta;
		bool found;
	} cases[] = {
		{ "every field matches", UDPSK_PEER, 5555, UDPSK_LOCAL, 0, true },
		{ "another peer", UDPSK_PEER + 1, 5555, UDPSK_LOCAL, 0, false },
		{ "another peer port", UDPSK_PEER, 5556, UDPSK_LOCAL, 0, false },
		{ "another local address", UDPSK_PEER, 5555, UDPSK_LOCAL + 1, 0, false },
		{ "another interface", UDPSK_PEER, 5555, UDPSK_LOCAL, 100, false },
	};
	for (const auto &c : cases) {
		int refs = atomic_read(&sk->sk_refcnt);
		struct sock *got = ut_lookup(c.saddr, c.sport, c.daddr, port, lo + c.dif_delta);

		KTEST_EXPECT_MSG(t, got == (c.found ? sk : nullptr), "%s: got %p", c.what, got);
		KTEST_EXPECT_MSG(t, atomic_read(&sk->sk_refcnt) == refs, "%s: %d references, were %d",
				 c.what, atomic_read(&sk->sk_refcnt), refs);
	}
	inet_sk(sk)->inet_daddr = 0;
	inet_sk(sk)->inet_dport = 0;
	udpsk_close(&s);
}

// A port-reuse group: each flow keeps to one socket, and different flows reach all of them.
static void reuseport_keeps_flows_and_spreads(struct ktest *t)
{
	enum { N = 4, FLOWS = 64 };
	const u16 port = UT_PORT_BASE + 90;
	static struct udpsk_sock socks[N];
	bool hit[N] = {};

	for (int i = 0; i < N; i++) {
		KTEST_ASSERT(t, udpsk_open(t, &socks[i]));
		KTEST_EXPECT_EQ(t, udpsk_setopt(&socks[i], SOL_SOCKET, SO_REUSEPORT, 1), 0);
		KTEST_EXPECT_EQ(t, udpsk_bind(&socks[i], 0, port), 0);
	}
	for (u16 f = 0; f < FLOWS; f++) {
		struct sock *first = ut_lookup(UDPSK_PEER, (u16)(20000 + f), UDPSK_LOCAL, port, 1);

		KTEST_ASSERT(t, first != nullptr);
		for (int again = 0; again < 3; again++)
			KTEST_EXPECT_MSG(t, ut_lookup(UDPSK_PEER, (u16)(20000 + f), UDPSK_LOCAL, port, 1) ==
						    first,
					 "flow %u moved", f);
		for (int i = 0; i < N; i++)
			if (first == udpsk_sk(&socks[i]))
				hit[i] = true;
	}
	for (int i = 0; i < N; i++)
		KTEST_EXPECT_MSG(t, hit[i], "socket %d got no flow of %d", i, FLOWS);
	for (int i = 0; i < N; i++)
		udpsk_close(&socks[i]);
}

#define UT_PROC "/kt-udp-proc"

static bool ut_proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, UT_PROC, "/net");
}

// One line per socket after the header, each padded with spaces to 127 characters.
static void proc_net_udp_lines(struct ktest *t)
{
	KTEST_BIG(char, whole, 8192);
	char want[160];
	const u16 port = UT_PORT_BASE + 95;
	struct udpsk_sock s;

	KTEST_ASSERT(t, ut_proc_mounted(t));
	KTEST_ASSERT(t, udpsk_open(t, &s));
	KTEST_EXPECT_EQ(t, udpsk_bind(&s, UDPSK_LOCAL, port), 0);
	file_inode(s.file)->i_uid = KUIDT_INIT(1234);

	long n = ktest_read_file(UT_PROC "/net/udp", whole, sizeof(whole));
	KTEST_ASSERT(t, n > 0);
	KTEST_EXPECT_EQ(t, n % 128, 0L);
	static const char header[] = "  sl  local_address rem_address   st tx_queue rx_queue tr "
				     "tm->when retrnsmt   uid  timeout inode ref pointer drops";
	KTEST_EXPECT(t, strncmp(whole, header, sizeof(header) - 1) == 0);
	for (size_t i = sizeof(header) - 1; i < 127; i++)
		KTEST_EXPECT_MSG(t, whole[i] == ' ', "header column %zu is %#x", i, whole[i]);
	KTEST_EXPECT_EQ(t, whole[127], '\n');

	// Bound address in network order printed as a number, port in host order, state 07.
	snprintf(want, sizeof(want), ": 0100007F:%04X 00000000:0000 07 00000000:00000000 00:00000000 "
				     "00000000  1234        0 %lu 2 ",
		 port, file_inode(s.file)->i_ino);
	char *line = strstr(whole, want);
	KTEST_EXPECT_MSG(t, line != nullptr, "no line with \"%s\" in:\n%s", want, whole);
	if (line) {
		char *start = line - 5, *end = strchr(line, '\n');

		KTEST_EXPECT(t, end != nullptr && end - start == 127);
		// The slot number the socket's port hashes to.
		unsigned int slot = (unsigned int)(udp_hashslot(&udp_table, &init_net, port) -
						   udp_table.hash);
		char slotbuf[8];
		snprintf(slotbuf, sizeof(slotbuf), "%5u", slot);
		KTEST_EXPECT(t, strncmp(start, slotbuf, 5) == 0);
	}
	udpsk_close(&s);

	n = ktest_read_file(UT_PROC "/net/udp", whole, sizeof(whole));
	KTEST_EXPECT(t, n > 0 && strstr(whole, want) == nullptr);
}

KTEST_SUITE(udp_table, KTEST_CASE(bind_conflicts), KTEST_CASE(autobind_range_and_reserved),
	    KTEST_CASE(crowded_port_uses_secondary_index), KTEST_CASE(lookup_ranks_sockets),
	    KTEST_CASE(lone_socket_lookup), KTEST_CASE(reuseport_keeps_flows_and_spreads), KTEST_CASE(proc_net_udp_lines));
