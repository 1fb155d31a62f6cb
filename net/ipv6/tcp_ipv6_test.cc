// TCP over IPv6 through the socket calls, over ::1: the handshake and data both ways, :: as
// this host, resets from closed ports, IPv4 peers of a dual-stack listener (and an IPv6-only
// one refusing them), connect's refusals, listener choice by bound address, bind conflicts,
// the /proc/net/tcp6 lines, MD5 signatures and SYN cookies.
#include <net/tcp6.h>
#include <net/snmp.h>
#include <norvo/in.h>
#include <norvo/icmpv6.h>
#include <norvo/ipv6_sockopt.h>
#include <norvo/bottom_half.h>
#include <norvo/fcntl.h>
#include <norvo/delay.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include "ip6_dgram_fixture.h"
#include "../ipv4/lo_fixture.h"
#include "../ipv4/sock_clear_fixture.h"

// Ports of this suite's own, far from the automatic range.
#define T6P 7600
#define T6_PROC "/kt-tcp6proc"

static unsigned long t6_tcpmib(int field)
{
	return snmp_fold_field(init_net.mib.tcp_statistics, field);
}

static unsigned long t6_netmib(int field)
{
	return snmp_fold_field(init_net.mib.net_statistics, field);
}

static struct sockaddr_in6 t6_sin6(const struct in6_addr *a, u16 port)
{
	struct sockaddr_in6 sin6 = {};

	sin6.sin6_family = AF_INET6;
	sin6.sin6_addr = *a;
	sin6.sin6_port = htons(port);
	return sin6;
}

static struct in6_addr t6_mapped(__be32 v4)
{
	struct in6_addr a = {};

	ipv6_addr_set_v4mapped(v4, &a);
	return a;
}

static struct socket *t6_listener(struct ktest *t, const struct in6_addr *a, u16 port,
				  bool v6only = false, int reuseport = 0)
{
	struct socket *sock = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
	struct sockaddr_in6 sin6 = t6_sin6(a, port);

	if (!sock)
		return nullptr;
	if (v6only)
		dg6_setint(sock, SOL_IPV6, IPV6_V6ONLY, 1);
	if (reuseport)
		dg6_setint(sock, SOL_SOCKET, SO_REUSEPORT, 1);
	KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&sin6, sizeof(sin6)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(sock, 8), 0);
	return sock;
}

static bool t6_wait_state(struct sock *sk, int state, unsigned int ms = 2000)
{
	for (unsigned int waited = 0; waited < ms; waited += 5) {
		if (sk->sk_state == state)
			return true;
		msleep(5);
	}
	return sk->sk_state == state;
}

// A blocking connect's result.
static int t6_connect(struct socket *sock, const struct sockaddr *sa, int len)
{
	return kernel_connect(sock, (struct sockaddr *)sa, len, 0);
}

static int t6_send(struct socket *sock, const void *buf, size_t len)
{
	struct msghdr msg = {};
	struct kvec v = { (void *)buf, len };

	return kernel_sendmsg(sock, &msg, &v, 1, len);
}

// Reads exactly len bytes unless the stream ends or fails first; the count read.
static int t6_recv_all(struct socket *sock, void *buf, size_t len)
{
	size_t got = 0;

	while (got < len) {
		struct msghdr msg = {};
		struct kvec v = { (char *)buf + got, len - got };
		int n = kernel_recvmsg(sock, &msg, &v, 1, v.iov_len, 0);

		if (n <= 0)
			break;
		got += (size_t)n;
	}
	return (int)got;
}

static int t6_peer(struct socket *sock, struct sockaddr_in6 *sin6)
{
	int len = sizeof(*sin6);

	memset(sin6, 0, sizeof(*sin6));
	return kernel_getpeername(sock, (struct sockaddr *)sin6, &len);
}

// ---- over ::1 ------------------------------------------------------------------------------

// A connection over ::1 (and to ::, which means this host) carries data both ways, unchanged,
// with both ends naming each other by their IPv6 addresses and ports; both are native.
static void loopback_transfer(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback(), any = {};
	static const struct {
		const char *what;
		const struct in6_addr *dst;
		u16 port;
	} rows[] = {
		{ "::1", &lo6, T6P },
		{ ":: as this host", &any, T6P + 1 },
	};

	for (const auto &r : rows) {
		struct socket *ls = t6_listener(t, &any, r.port);
		struct socket *cs = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
		struct socket *child = nullptr;
		struct sockaddr_in6 dst = t6_sin6(r.dst, r.port), peer;
		KTEST_BIG(char, out, 20000);
		KTEST_BIG(char, in, 20000);

		if (!ls || !cs)
			goto next;
		KTEST_EXPECT_MSG(t, t6_connect(cs, (struct sockaddr *)&dst, sizeof(dst)) == 0,
				 "%s: connect", r.what);
		KTEST_ASSERT(t, kernel_accept(ls, &child, 0) == 0);
		KTEST_EXPECT(t, inet_csk(child->sk)->icsk_af_ops == &ipv6_specific);
		KTEST_EXPECT(t, inet_csk(cs->sk)->icsk_af_ops == &ipv6_specific);
		KTEST_EXPECT(t, child->sk->sk_backlog_rcv == tcp_v6_do_rcv);

		KTEST_EXPECT_EQ(t, t6_peer(child, &peer), 0);
		KTEST_EXPECT_EQ(t, peer.sin6_family, AF_INET6);
		KTEST_EXPECT(t, ipv6_addr_equal(&peer.sin6_addr, &lo6));
		KTEST_EXPECT_EQ(t, peer.sin6_port, inet_sk(cs->sk)->inet_sport);
		KTEST_EXPECT_EQ(t, t6_peer(cs, &peer), 0);
		KTEST_EXPECT(t, ipv6_addr_equal(&peer.sin6_addr, &lo6));
		KTEST_EXPECT_EQ(t, ntohs(peer.sin6_port), r.port);
		KTEST_EXPECT(t, ipv6_addr_equal(&inet6_sk(cs->sk)->saddr, &lo6));

		for (size_t i = 0; i < sizeof(out); i++)
			out[i] = (char)(i * 7 + (i >> 8));
		KTEST_EXPECT_EQ(t, t6_send(cs, out, sizeof(out)), (int)sizeof(out));
		KTEST_EXPECT_EQ(t, t6_recv_all(child, in, sizeof(in)), (int)sizeof(in));
		KTEST_EXPECT_MEMEQ(t, in, out, sizeof(in));
		KTEST_EXPECT_EQ(t, t6_send(child, "pong", 4), 4);
		KTEST_EXPECT_EQ(t, t6_recv_all(cs, in, 4), 4);
		KTEST_EXPECT_MEMEQ(t, in, "pong", 4);

		// An orderly close reaches the other end as the end of the stream.
		kernel_sock_shutdown(cs, SHUT_WR);
		KTEST_EXPECT_EQ(t, t6_recv_all(child, in, 1), 0);
		{
			// The side that closed first waits in TIME-WAIT, found by its IPv6
			// four-tuple.
			u16 cport = ntohs(inet_sk(cs->sk)->inet_sport);
			struct sock *tw;

			sock_release(child);
			child = nullptr;
			sock_release(cs);
			cs = nullptr;
			msleep(50);
			local_bh_disable();
			tw = __inet6_lookup_established(&init_net, &tcp_hashinfo, &lo6, htons(r.port),
							&lo6, cport, 1);
			local_bh_enable();
			KTEST_EXPECT_MSG(t, tw && tw->sk_state == TCP_TIME_WAIT, "%s: TIME-WAIT",
					 r.what);
			if (tw) {
				KTEST_EXPECT(t, ipv6_addr_equal(sk_v6_daddr_ptr(tw), &lo6));
				sock_gen_put(tw);
			}
		}
next:
		lo_release_pair(ls, cs, child);
	}
}

// A SYN for a port nobody listens on is answered with a reset: connect fails with
// ECONNREFUSED and the reset is counted.
static void closed_port_resets(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback();
	struct socket *cs = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
	struct sockaddr_in6 dst = t6_sin6(&lo6, T6P + 9);
	unsigned long rsts = t6_tcpmib(TCP_MIB_OUTRSTS);

	if (!cs)
		return;
	KTEST_EXPECT_EQ(t, t6_connect(cs, (struct sockaddr *)&dst, sizeof(dst)), -ECONNREFUSED);
	KTEST_EXPECT_EQ(t, t6_tcpmib(TCP_MIB_OUTRSTS), rsts + 1);
	// The socket may be used again.
	KTEST_EXPECT_EQ(t, inet_sk(cs->sk)->inet_dport, 0);
	sock_release(cs);
}

// IPv4 peers of a dual-stack listener appear as ::ffff:a.b.c.d and are served through IPv4's
// hooks; an IPv6-only listener is not found for them.
static void mapped_peers(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr any = {}, m127 = t6_mapped(htonl(0x7f000001));
	struct socket *ls = t6_listener(t, &any, T6P + 2);
	struct socket *ls6 = t6_listener(t, &any, T6P + 3, true);
	struct socket *c4 = nullptr, *c4b = nullptr, *cm = nullptr, *child = nullptr;
	struct sockaddr_in sin = {};
	struct sockaddr_in6 peer, dst;

	if (!ls || !ls6)
		goto out;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(0x7f000001);
	sin.sin_port = htons(T6P + 2);
	KTEST_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c4) == 0);
	KTEST_EXPECT_EQ(t, t6_connect(c4, (struct sockaddr *)&sin, sizeof(sin)), 0);
	KTEST_ASSERT(t, kernel_accept(ls, &child, 0) == 0);
	KTEST_EXPECT_EQ(t, t6_peer(child, &peer), 0);
	KTEST_EXPECT_EQ(t, peer.sin6_family, AF_INET6);
	KTEST_EXPECT(t, ipv6_addr_equal(&peer.sin6_addr, &m127));
	KTEST_EXPECT(t, inet_csk(child->sk)->icsk_af_ops == &ipv6_mapped);
	KTEST_EXPECT(t, child->sk->sk_backlog_rcv == tcp_v4_do_rcv);
	KTEST_EXPECT(t, tcp_sk(child->sk)->af_specific == &tcp_sock_ipv6_mapped_specific);
	KTEST_EXPECT(t, ipv6_addr_equal(&inet6_sk(child->sk)->saddr, &m127));
	KTEST_EXPECT(t, inet6_sk(child->sk) != inet6_sk(ls->sk));
	KTEST_EXPECT(t, !inet6_sk(child->sk)->ipv6_mc_list && !inet6_sk(child->sk)->ipv6_ac_list &&
				!inet6_sk(child->sk)->ipv6_fl_list);
	{
		char buf[8];

		KTEST_EXPECT_EQ(t, t6_send(c4, "mapped", 6), 6);
		KTEST_EXPECT_EQ(t, t6_recv_all(child, buf, 6), 6);
		KTEST_EXPECT_MEMEQ(t, buf, "mapped", 6);
		KTEST_EXPECT_EQ(t, t6_send(child, "back", 4), 4);
		KTEST_EXPECT_EQ(t, t6_recv_all(c4, buf, 4), 4);
		KTEST_EXPECT_MEMEQ(t, buf, "back", 4);
	}

	// The IPv6-only listener leaves the IPv4 SYN to nobody: a reset.
	sin.sin_port = htons(T6P + 3);
	KTEST_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c4b) == 0);
	KTEST_EXPECT_EQ(t, t6_connect(c4b, (struct sockaddr *)&sin, sizeof(sin)), -ECONNREFUSED);

	// Actively: an IPv6 socket connecting to ::ffff:127.0.0.1 is mapped, its source reads back
	// as ::ffff: plus the IPv4 source.
	cm = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
	if (!cm)
		goto out;
	dst = t6_sin6(&m127, T6P + 2);
	KTEST_EXPECT_EQ(t, t6_connect(cm, (struct sockaddr *)&dst, sizeof(dst)), 0);
	KTEST_EXPECT(t, inet_csk(cm->sk)->icsk_af_ops == &ipv6_mapped);
	KTEST_EXPECT(t, ipv6_addr_equal(&inet6_sk(cm->sk)->saddr, &m127));
	KTEST_EXPECT(t, ipv6_addr_equal(sk_v6_rcv_saddr_ptr(cm->sk), &m127));
out:
	if (cm)
		sock_release(cm);
	if (child)
		sock_release(child);
	if (c4b)
		sock_release(c4b);
	if (c4)
		sock_release(c4);
	if (ls6)
		sock_release(ls6);
	if (ls)
		sock_release(ls);
}

// connect's refusals leave the socket usable and in native mode.
static void connect_refusals(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback(), m = t6_mapped(htonl(0x7f000001));
	struct in6_addr mc = {}, ll = {};

	mc.s6_addr[0] = 0xff;
	mc.s6_addr[1] = 0x02;
	mc.s6_addr[15] = 1;
	ll.s6_addr[0] = 0xfe;
	ll.s6_addr[1] = 0x80;
	ll.s6_addr[15] = 9;
	const struct {
		const char *what;
		const struct in6_addr *addr;
		int family, len;
		bool v6only, sndflow;
		__be32 flowinfo;
		int err;
	} rows[] = {
		{ "short address", &lo6, AF_INET6, 23, false, false, 0, -EINVAL },
		{ "wrong family", &lo6, AF_INET, 28, false, false, 0, -EAFNOSUPPORT },
		{ "multicast", &mc, AF_INET6, 28, false, false, 0, -ENETUNREACH },
		{ "link-local without interface", &ll, AF_INET6, 28, false, false, 0, -EINVAL },
		{ "mapped on IPv6-only", &m, AF_INET6, 28, true, false, 0, -ENETUNREACH },
		{ "flow label not held", &lo6, AF_INET6, 28, false, true, htonl(0x12345), -EINVAL },
	};

	for (const auto &r : rows) {
		struct socket *cs = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
		struct sockaddr_in6 dst = t6_sin6(r.addr, T6P + 9);

		if (!cs)
			continue;
		dst.sin6_family = (sa_family_t)r.family;
		dst.sin6_flowinfo = r.flowinfo;
		if (r.v6only)
			dg6_setint(cs, SOL_IPV6, IPV6_V6ONLY, 1);
		if (r.sndflow)
			inet6_sk(cs->sk)->sndflow = 1;
		KTEST_EXPECT_MSG(t, t6_connect(cs, (struct sockaddr *)&dst, r.len) == r.err, "%s",
				 r.what);
		KTEST_EXPECT(t, inet_csk(cs->sk)->icsk_af_ops == &ipv6_specific);
		KTEST_EXPECT_EQ(t, cs->sk->sk_state, TCP_CLOSE);
		sock_release(cs);
	}
}

// A socket in a four-tuple taken by another connection of the same local port fails; the
// scored listener lookup prefers the listener bound to the packet's address.
static void tables(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr any = {}, lo6 = dg6_loopback(), other = dg6_addr(0x99);
	struct socket *wild = t6_listener(t, &any, T6P + 4, false, 1);
	struct socket *bound = t6_listener(t, &lo6, T6P + 4, false, 1);
	struct socket *r1 = nullptr, *r2 = nullptr;
	struct sock *sk;

	if (!wild || !bound)
		goto out;
	sk = inet6_lookup_listener(&init_net, &tcp_hashinfo, &lo6, htons(1234), &lo6, T6P + 4, 1);
	KTEST_EXPECT(t, sk == bound->sk);
	if (sk)
		sock_put(sk);
	sk = inet6_lookup_listener(&init_net, &tcp_hashinfo, &other, htons(1234), &other, T6P + 4,
				   1);
	KTEST_EXPECT(t, sk == wild->sk);
	if (sk)
		sock_put(sk);
	// An IPv6 lookup never finds a listener of another port.
	sk = inet6_lookup_listener(&init_net, &tcp_hashinfo, &lo6, htons(1234), &lo6, T6P + 5, 1);
	KTEST_EXPECT(t, !sk);
	if (sk)
		sock_put(sk);

	// Address reuse lets two bound, non-listening sockets share :: and a port, never with a
	// listener holding it.
	r1 = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
	r2 = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
	if (!r1 || !r2)
		goto out;
	dg6_setint(r1, SOL_SOCKET, SO_REUSEADDR, 1);
	dg6_setint(r2, SOL_SOCKET, SO_REUSEADDR, 1);
	dg6_setint(r1, SOL_IPV6, IPV6_V6ONLY, 1);
	{
		struct sockaddr_in6 a = t6_sin6(&any, T6P + 4), b = t6_sin6(&any, T6P + 6);

		KTEST_EXPECT_EQ(t, kernel_bind(r1, (struct sockaddr *)&a, sizeof(a)), -EADDRINUSE);
		KTEST_EXPECT_EQ(t, kernel_bind(r1, (struct sockaddr *)&b, sizeof(b)), 0);
		KTEST_EXPECT_EQ(t, kernel_bind(r2, (struct sockaddr *)&b, sizeof(b)), 0);
	}
out:
	if (r2)
		sock_release(r2);
	if (r1)
		sock_release(r1);
	if (bound)
		sock_release(bound);
	if (wild)
		sock_release(wild);
}

// /proc/net/tcp6: the header, and a listener's line with its addresses as four words, its
// port, state 0A and its accept backlog in the rx_queue column.
static void proc_tcp6(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback();
	struct socket *ls = t6_listener(t, &lo6, T6P + 7);
	struct socket *cs = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
	KTEST_BIG(char, buf, 8192);
	char want[96];
	struct sockaddr_in6 dst = t6_sin6(&lo6, T6P + 7);

	static bool mounted;

	if (!ls || !cs)
		goto out;
	if (!mounted) {
		sys_mkdir(ktest_user_str(T6_PROC), 0755);
		KTEST_ASSERT(t, !sys_mount(ktest_user_str("proc"), ktest_user_str(T6_PROC),
					   ktest_user_str("proc"), 0, nullptr));
		mounted = true;
	}
	KTEST_EXPECT_EQ(t, t6_connect(cs, (struct sockaddr *)&dst, sizeof(dst)), 0);
	{
		long n = ktest_read_file(T6_PROC "/net/sockstat6", buf, sizeof(buf) - 1);

		KTEST_ASSERT(t, n > 0);
		buf[n] = 0;
		// The listener, the client and the child not yet accepted.
		KTEST_EXPECT_MSG(t, strstr(buf, "TCP6: inuse 3\n"), "%s", buf);
	}
	{
		long n = ktest_read_file(T6_PROC "/net/tcp6", buf, sizeof(buf) - 1);

		KTEST_ASSERT(t, n > 0);
		buf[n] = 0;
	}
	{
		static const char header[] =
			"  sl  local_address                         remote_address"
			"                        st tx_queue rx_queue tr tm->when retrnsmt"
			"   uid  timeout inode\n";

		KTEST_EXPECT_MSG(t, !strncmp(buf, header, sizeof(header) - 1), "%s", buf);
	}
	snprintf(want, sizeof(want), "00000000000000000000000001000000:%04X 0000000000000000000000000000000"
		 "0:0000 0A 00000000:00000001", T6P + 7);
	KTEST_EXPECT_MSG(t, strstr(buf, want) != nullptr, "no line with %s", want);
	// The established client, by its own port and its peer's, state 01.
	snprintf(want, sizeof(want), ":%04X 00000000000000000000000001000000:%04X 01 ",
		 ntohs(inet_sk(cs->sk)->inet_sport), T6P + 7);
	KTEST_EXPECT_MSG(t, strstr(buf, want) != nullptr, "no line with %s", want);
out:
	if (cs)
		sock_release(cs);
	if (ls)
		sock_release(ls);
}

// The quoted part of an ICMPv6 error about one of our segments, handed to the error handler as
// ICMPv6 input would: the IPv6 header we sent and the first 20 bytes of its TCP header.
static void t6_icmp(struct sock *sk, u8 type, u8 code, u32 info, u32 seq, int dport_delta = 0)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	struct ipv6hdr *q;
	struct tcphdr *th;

	if (!skb)
		return;
	q = (struct ipv6hdr *)skb_put(skb, sizeof(*q) + sizeof(*th));
	memset(q, 0, sizeof(*q) + sizeof(*th));
	ip6_flow_hdr(q, 0, 0);
	q->nexthdr = IPPROTO_TCP;
	q->hop_limit = 64;
	q->saddr = *sk_v6_rcv_saddr_ptr(sk);
	q->daddr = *sk_v6_daddr_ptr(sk);
	th = (struct tcphdr *)(q + 1);
	th->source = inet_sk(sk)->inet_sport;
	th->dest = htons((u16)(ntohs(inet_sk(sk)->inet_dport) + dport_delta));
	th->seq = htonl(seq);
	th->doff = 5;
	skb->dev = init_net.loopback_dev;
	local_bh_disable();
	rcu_read_lock();
	tcp_v6_err(skb, IP6CB(skb), type, code, sizeof(*q), htonl(info));
	rcu_read_unlock();
	local_bh_enable();
	kfree_skb(skb);
}

// ICMPv6 errors about a connected socket: an unreachable destination is a soft error unless the
// socket asked for errors; one the owner holds the socket through only ever is; errors for
// segments outside the window, or for no socket, are counted and dropped; a too-big report is
// ignored by a socket that uses the interface MTU.
static void icmp_errors(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback();
	struct socket *ls = t6_listener(t, &lo6, T6P + 8);
	struct socket *cs = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP), *child = nullptr;
	struct sockaddr_in6 dst = t6_sin6(&lo6, T6P + 8);
	enum { NONE, OUTOFWINDOW, UNMATCHED, LOCKED };
	static const struct {
		const char *what;
		u8 type, code;
		u32 info;
		bool recverr, owned, in_window, other_port;
		int pmtudisc;
		int soft, hard, counter;
		u32 mtu_info; // 0: unchanged
	} rows[] = {
		{ "prohibited", ICMPV6_DEST_UNREACH, ICMPV6_ADM_PROHIBITED, 0, false, false, true,
		  false, -1, EACCES, 0, NONE, 0 },
		{ "prohibited, recverr", ICMPV6_DEST_UNREACH, ICMPV6_ADM_PROHIBITED, 0, true, false,
		  true, false, -1, 0, EACCES, NONE, 0 },
		{ "port unreachable, owned", ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, true, true,
		  true, false, -1, ECONNREFUSED, 0, LOCKED, 0 },
		{ "outside the window", ICMPV6_DEST_UNREACH, ICMPV6_ADM_PROHIBITED, 0, false, false,
		  false, false, -1, 0, 0, OUTOFWINDOW, 0 },
		{ "no such socket", ICMPV6_DEST_UNREACH, ICMPV6_ADM_PROHIBITED, 0, false, false, true,
		  true, -1, 0, 0, UNMATCHED, 0 },
		{ "too big, interface MTU", ICMPV6_PKT_TOOBIG, 0, 1280, false, false, true, false,
		  PMTUDISC_MODE_INTERFACE, 0, 0, NONE, 0 },
		{ "too big", ICMPV6_PKT_TOOBIG, 0, 1400, false, false, true, false, -1, 0, 0, NONE,
		  1400 },
	};

	if (!ls || !cs)
		goto out;
	KTEST_EXPECT_EQ(t, t6_connect(cs, (struct sockaddr *)&dst, sizeof(dst)), 0);
	KTEST_ASSERT(t, kernel_accept(ls, &child, 0) == 0);
	for (const auto &r : rows) {
		struct sock *sk = cs->sk;
		struct ipv6_pinfo *np = inet6_sk(sk);
		unsigned long oow = t6_netmib(NORVO_MIB_OUTOFWINDOWICMPS);
		unsigned long locked = t6_netmib(NORVO_MIB_LOCKDROPPEDICMPS);
		unsigned long inerr = snmp_fold_field(init_net.mib.icmpv6_statistics,
						      ICMP6_MIB_INERRORS);
		const int pmtudisc = np->pmtudisc;
		u32 seq = r.in_window ? tcp_sk(sk)->snd_una : tcp_sk(sk)->snd_nxt + 100000;

		sk->sk_err = 0;
		sk->sk_err_soft = 0;
		tcp_sk(sk)->mtu_info = 0;
		np->recverr = r.recverr;
		if (r.pmtudisc >= 0)
			np->pmtudisc = (u16)r.pmtudisc;
		if (r.owned)
			lock_sock(sk);
		t6_icmp(sk, r.type, r.code, r.info, seq, r.other_port ? 1 : 0);
		if (r.owned)
			release_sock(sk);
		np->pmtudisc = (u16)pmtudisc;
		np->recverr = 0;

		KTEST_EXPECT_MSG(t, sk->sk_err_soft == r.soft, "%s: soft error %d", r.what,
				 sk->sk_err_soft);
		KTEST_EXPECT_MSG(t, sk->sk_err == r.hard, "%s: error %d", r.what, sk->sk_err);
		KTEST_EXPECT_MSG(t, tcp_sk(sk)->mtu_info == r.mtu_info, "%s: mtu_info %u", r.what,
				 tcp_sk(sk)->mtu_info);
		KTEST_EXPECT_MSG(t, t6_netmib(NORVO_MIB_OUTOFWINDOWICMPS) - oow ==
					    (r.counter == OUTOFWINDOW ? 1u : 0u),
				 "%s: out-of-window count", r.what);
		KTEST_EXPECT_MSG(t, t6_netmib(NORVO_MIB_LOCKDROPPEDICMPS) - locked ==
					    (r.counter == LOCKED ? 1u : 0u),
				 "%s: locked count", r.what);
		KTEST_EXPECT_MSG(t, snmp_fold_field(init_net.mib.icmpv6_statistics,
						    ICMP6_MIB_INERRORS) - inerr ==
					    (r.counter == UNMATCHED ? 1u : 0u),
				 "%s: unmatched count", r.what);
		KTEST_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
		sk->sk_err = 0;
		sk->sk_err_soft = 0;
	}
out:
	lo_release_pair(ls, cs, child);
}

// A reused object's clear for TCP over IPv6: every field is zero, first and last bytes of each
// run of them, IPv6's part too, while the chain node's forward link, which a lock-free lookup may
// be following, and the pointer to the object's own IPv6 part are the old ones.
static void clear_keeps_links(struct ktest *t)
{
	const int size = (int)tcpv6_prot.obj_size;
	struct sock *sk = (struct sock *)kmalloc((size_t)size, GFP_KERNEL);
	KTEST_ASSERT(t, sk);
	memset(sk, 0xa5, (size_t)size);
	struct tcp6_sock *t6 = (struct tcp6_sock *)sk;
	inet_sk(sk)->pinet6 = &t6->inet6;
	KTEST_ASSERT(t, tcpv6_prot.clear_sk);
	tcpv6_prot.clear_sk(sk, size);

	struct inet_connection_sock *icsk = inet_csk(sk);
	struct request_sock_queue *q = &icsk->icsk_accept_queue;
	const sock_clear_field fields[] = {
		{ "the first bytes", sk, 4 },
		{ "the chain node's back link", &sk->sk_node.pprev, sizeof(void *) },
		{ "the inet part's address", &inet_sk(sk)->inet_saddr, 4 },
		{ "the inet part's last bytes",
		  (const char *)&icsk->icsk_inet + sizeof(struct inet_sock) - 4, 4 },
		{ "the accept queue's head and tail", q, 2 * sizeof(void *) },
		{ "the listen table and fast-open queue", &q->listen_opt, 2 * sizeof(void *) },
		{ "the queue's lock", &q->syn_wait_lock, sizeof(q->syn_wait_lock) },
		{ "the bind bucket", &icsk->icsk_bind_hash, sizeof(void *) },
		{ "the first field after the timers", &icsk->icsk_rto, sizeof(icsk->icsk_rto) },
		{ "the IPv6 part's first bytes", &t6->inet6, 4 },
		{ "the IPv6 part's last bytes", (const char *)(&t6->inet6 + 1) - 4, 4 },
		{ "the last bytes", (const char *)sk + size - 4, 4 },
	};
	sock_clear_expect_zero(t, fields);
	KTEST_EXPECT(t, (unsigned long)sk->sk_node.next == 0xa5a5a5a5UL);
	KTEST_EXPECT_EQ(t, (long)inet_sk(sk)->pinet6, (long)&t6->inet6);
	kfree(sk);
}

KTEST_SUITE(tcp6_loopback, KTEST_CASE(loopback_transfer), KTEST_CASE(closed_port_resets),
	    KTEST_CASE(mapped_peers), KTEST_CASE(connect_refusals), KTEST_CASE(tables),
	    KTEST_CASE(proc_tcp6), KTEST_CASE(icmp_errors), KTEST_CASE(clear_keeps_links));

// ---- MD5 signatures ------------------------------------------------------------------------

#define T6_KEY "v6-secret-key"
#define T6_KEYLEN 13

static int t6_setkey(struct socket *sock, int optlen, int family, const struct in6_addr *a,
		     int keylen)
{
	struct tcp_md5sig cmd = {};
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)&cmd.tcpm_addr;

	sin6->sin6_family = (sa_family_t)family;
	sin6->sin6_addr = *a;
	cmd.tcpm_keylen = (u16)keylen;
	memcpy(cmd.tcpm_key, T6_KEY, T6_KEYLEN);
	return kernel_setsockopt(sock, SOL_TCP, TCP_MD5SIG, (char *)&cmd, (unsigned)optlen);
}

// The option's rules: a whole record of family AF_INET6; a v4-mapped peer's key is an IPv4
// key, added and deleted as one.
static void md5_sockopt(struct ktest *t)
{
	const struct in6_addr lo6 = dg6_loopback(), m = t6_mapped(htonl(0xc0000201));
	struct socket *sock = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
	union tcp_md5_addr a4 = {}, a6 = {};
	static const struct {
		const char *what;
		int optlen, family, keylen, err;
	} rows[] = {
		{ "short record", 215, AF_INET6, T6_KEYLEN, -EINVAL },
		{ "IPv4 family", 216, AF_INET, T6_KEYLEN, -EINVAL },
		{ "key too long", 216, AF_INET6, TCP_MD5SIG_MAXKEYLEN + 1, -EINVAL },
		{ "no such key to delete", 216, AF_INET6, 0, -ENOENT },
	};

	if (!sock)
		return;
	for (const auto &r : rows)
		KTEST_EXPECT_MSG(t, t6_setkey(sock, r.optlen, r.family, &lo6, r.keylen) == r.err,
				 "%s", r.what);
	a4.a4.s_addr = htonl(0xc0000201);
	a6.a6 = lo6;
	KTEST_EXPECT_EQ(t, t6_setkey(sock, 216, AF_INET6, &m, T6_KEYLEN), 0);
	KTEST_EXPECT(t, tcp_md5_do_lookup(sock->sk, &a4, AF_INET) != nullptr);
	KTEST_EXPECT(t, tcp_md5_do_lookup(sock->sk, (union tcp_md5_addr *)&m, AF_INET6) == nullptr);
	KTEST_EXPECT_EQ(t, t6_setkey(sock, 216, AF_INET6, &m, 0), 0);
	KTEST_EXPECT(t, tcp_md5_do_lookup(sock->sk, &a4, AF_INET) == nullptr);
	KTEST_EXPECT_EQ(t, t6_setkey(sock, 216, AF_INET6, &lo6, T6_KEYLEN), 0);
	KTEST_EXPECT(t, tcp_md5_do_lookup(sock->sk, &a6, AF_INET6) != nullptr);
	sock_release(sock);
}

// Equal keys: the connection opens signed and the child holds its own copy of the key. A
// listener with a key drops the unsigned SYN of a client without one.
static void md5_loopback(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback();
	struct socket *ls = t6_listener(t, &lo6, T6P + 10);
	struct socket *cs = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
	struct socket *cs2 = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP);
	struct socket *child = nullptr;
	struct sockaddr_in6 dst = t6_sin6(&lo6, T6P + 10);
	union tcp_md5_addr a6 = {};
	unsigned long notfound;
	char buf[8];

	if (!ls || !cs || !cs2)
		goto out;
	a6.a6 = lo6;
	KTEST_EXPECT_EQ(t, t6_setkey(ls, 216, AF_INET6, &lo6, T6_KEYLEN), 0);
	KTEST_EXPECT_EQ(t, t6_setkey(cs, 216, AF_INET6, &lo6, T6_KEYLEN), 0);
	KTEST_EXPECT_EQ(t, t6_connect(cs, (struct sockaddr *)&dst, sizeof(dst)), 0);
	KTEST_ASSERT(t, kernel_accept(ls, &child, 0) == 0);
	KTEST_EXPECT_EQ(t, tcp_sk(child->sk)->tcp_header_len, 20u + TCPOLEN_MD5SIG_ALIGNED);
	{
		struct tcp_md5sig_key *k = tcp_md5_do_lookup(child->sk, &a6, AF_INET6);

		KTEST_ASSERT(t, k);
		KTEST_EXPECT_EQ(t, k->keylen, T6_KEYLEN);
		KTEST_EXPECT(t, k != tcp_md5_do_lookup(ls->sk, &a6, AF_INET6));
	}
	KTEST_EXPECT_EQ(t, t6_send(cs, "signed", 6), 6);
	KTEST_EXPECT_EQ(t, t6_recv_all(child, buf, 6), 6);
	KTEST_EXPECT_MEMEQ(t, buf, "signed", 6);

	notfound = t6_netmib(NORVO_MIB_TCPMD5NOTFOUND);
	KTEST_EXPECT_EQ(t, kernel_connect(cs2, (struct sockaddr *)&dst, sizeof(dst), O_NONBLOCK),
			-EINPROGRESS);
	KTEST_EXPECT(t, !t6_wait_state(cs2->sk, TCP_ESTABLISHED, 200));
	KTEST_EXPECT_EQ(t, cs2->sk->sk_state, TCP_SYN_SENT);
	KTEST_EXPECT(t, t6_netmib(NORVO_MIB_TCPMD5NOTFOUND) > notfound);
out:
	if (child)
		sock_release(child);
	if (cs2)
		sock_release(cs2);
	if (cs)
		sock_release(cs);
	if (ls)
		sock_release(ls);
}

KTEST_SUITE(tcp6_md5, KTEST_CASE(md5_sockopt), KTEST_CASE(md5_loopback));

// ---- SYN cookies ---------------------------------------------------------------------------

struct t6_hdrs {
	struct ipv6hdr ip6;
	struct tcphdr th;
};

static void t6_hdrs_init(struct t6_hdrs *h, u16 sport, u32 seq)
{
	memset(h, 0, sizeof(*h));
	h->ip6.saddr = dg6_addr(2);
	h->ip6.daddr = dg6_addr(1);
	h->th.source = htons(sport);
	h->th.dest = htons(80);
	h->th.seq = htonl(seq);
	h->th.doff = 5;
}

// Every peer MSS maps to the largest IPv6 table entry it can carry, and the cookie gives that
// entry back on the ACK; a cookie changed by one, or returned by another connection, is
// refused.
static void cookie_mss_table(struct ktest *t)
{
	static const struct {
		u16 peer, table;
	} rows[] = {
		{ 0, 1220 },	{ 536, 1220 },	 { 1419, 1220 }, { 1420, 1420 }, { 1439, 1420 },
		{ 1460, 1440 }, { 8939, 1440 }, { 8940, 8940 }, { 9000, 8940 }, { 65535, 8940 },
	};
	u32 seq = 0xfffffff0; // the ACK's sequence number wraps

	for (const auto &r : rows) {
		struct t6_hdrs syn, ack;
		u16 mss = r.peer;

		t6_hdrs_init(&syn, (u16)(40000 + r.peer % 1000), seq);
		u32 cookie = __cookie_v6_init_sequence(&syn.ip6, &syn.th, &mss);
		KTEST_EXPECT_MSG(t, mss == r.table, "peer MSS %u: announced %u", r.peer, mss);
		ack = syn;
		ack.th.seq = htonl(seq + 1);
		KTEST_EXPECT_EQ(t, __cookie_v6_check(&ack.ip6, &ack.th, cookie), (int)r.table);
		// The index sits in the low bits: a cookie moved past the table is refused.
		KTEST_EXPECT_EQ(t, __cookie_v6_check(&ack.ip6, &ack.th, cookie + 4), 0);
		KTEST_EXPECT_EQ(t, __cookie_v6_check(&ack.ip6, &ack.th, cookie + (1u << 24)), 0);
		ack.th.source = htons(ntohs(ack.th.source) + 1);
		KTEST_EXPECT_EQ(t, __cookie_v6_check(&ack.ip6, &ack.th, cookie), 0);
		seq += 3;
	}
}

// A connection over ::1 made from the ACK alone, with cookies forced and with a SYN table
// that a flood has filled: the listener keeps no request, counts the cookie sent and received,
// announces the largest table MSS, and the child carries data both ways.
static void cookie_loopback(struct ktest *t)
{
	static const struct {
		const char *what;
		int syncookies;
		bool fill_table;
	} rows[] = {
		{ "forced", 2, false },
		{ "full SYN table", 1, true },
	};
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback();
	const int saved = sysctl_tcp_syncookies;
	u16 port = T6P + 11;

	for (const auto &r : rows) {
		struct socket *ls = t6_listener(t, &lo6, port);
		struct socket *cs = dg6_socket(t, SOCK_STREAM, IPPROTO_TCP), *child = nullptr;
		struct sockaddr_in6 dst = t6_sin6(&lo6, port++);
		unsigned long sent = t6_netmib(NORVO_MIB_SYNCOOKIESSENT);
		unsigned long recv = t6_netmib(NORVO_MIB_SYNCOOKIESRECV);
		int filled = 0;
		char buf[8];

		if (!ls || !cs)
			goto next;
		if (r.fill_table) {
			struct listen_sock *lopt = inet_csk(ls->sk)->icsk_accept_queue.listen_opt;

			// Requests a flood would have left: the table reads full.
			lock_sock(ls->sk);
			filled = 1 << lopt->max_qlen_log;
			lopt->qlen_inc += filled;
			release_sock(ls->sk);
		}
		sysctl_tcp_syncookies = r.syncookies;
		KTEST_EXPECT_MSG(t, t6_connect(cs, (struct sockaddr *)&dst, sizeof(dst)) == 0,
				 "%s: connect", r.what);
		KTEST_ASSERT(t, kernel_accept(ls, &child, 0) == 0);
		KTEST_EXPECT_MSG(t, t6_netmib(NORVO_MIB_SYNCOOKIESSENT) == sent + 1, "%s: sent",
				 r.what);
		KTEST_EXPECT_MSG(t, t6_netmib(NORVO_MIB_SYNCOOKIESRECV) == recv + 1, "%s: received",
				 r.what);
		KTEST_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(ls->sk)->icsk_accept_queue), filled);
		KTEST_EXPECT(t, inet_csk(child->sk)->icsk_af_ops == &ipv6_specific);
		// Loopback's MSS is far above the table: the largest entry is used.
		KTEST_EXPECT_EQ(t, tcp_sk(child->sk)->rx_opt.mss_clamp, 8940);
		KTEST_EXPECT_EQ(t, t6_send(cs, "cookie", 6), 6);
		KTEST_EXPECT_EQ(t, t6_recv_all(child, buf, 6), 6);
		KTEST_EXPECT_MEMEQ(t, buf, "cookie", 6);
		KTEST_EXPECT_EQ(t, t6_send(child, "back", 4), 4);
		KTEST_EXPECT_EQ(t, t6_recv_all(cs, buf, 4), 4);
		KTEST_EXPECT_MEMEQ(t, buf, "back", 4);
		if (r.fill_table) {
			struct listen_sock *lopt = inet_csk(ls->sk)->icsk_accept_queue.listen_opt;

			lock_sock(ls->sk);
			lopt->qlen_inc -= filled;
			release_sock(ls->sk);
		}
next:
		sysctl_tcp_syncookies = saved;
		lo_release_pair(ls, cs, child);
	}
}

KTEST_SUITE(tcp6_syncookies, KTEST_CASE(cookie_mss_table), KTEST_CASE(cookie_loopback));
