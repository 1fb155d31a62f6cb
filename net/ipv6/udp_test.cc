// UDP over IPv6 through the socket calls: datagrams over ::1, v4-mapped peers of a dual-stack
// socket, the checksum rules of input, ICMPv6 port unreachable reaching a connected socket,
// truncation, corking, send errors and the /proc/net/udp6 listing.
#include <net/udp6.h>
#include <net/protocol.h>
#include <norvo/in.h>
#include <norvo/delay.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include "ip6_dgram_fixture.h"
#include "../ipv4/lo_fixture.h"

#include <net/udplite.h>

#define UDP6T_PROC "/kt-udp6proc"

static struct socket *udp6t_bound(struct ktest *t, const struct in6_addr *addr, u16 port,
				  bool v6only = false)
{
	struct socket *sock = dg6_socket(t, SOCK_DGRAM, 0);
	struct sockaddr_in6 sin6 = {};

	if (!sock)
		return nullptr;
	if (v6only)
		dg6_setint(sock, SOL_IPV6, IPV6_V6ONLY, 1);
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(port);
	sin6.sin6_addr = *addr;
	int err = kernel_bind(sock, (struct sockaddr *)&sin6, sizeof(sin6));

	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

// Waits (bounded) for loopback's softirq to hand the datagram over; the read's result.
static int udp6t_recv(struct socket *sock, void *buf, size_t len, int flags = 0,
		      struct sockaddr_in6 *from = nullptr, unsigned int *msg_flags = nullptr)
{
	int ret = -EAGAIN;

	for (int i = 0; i < 50 && ret == -EAGAIN; i++) {
		ret = dg6_recv(sock, buf, len, flags, from, nullptr, 0, msg_flags);
		if (ret == -EAGAIN)
			msleep(2);
	}
	return ret;
}

static u16 udp6t_port(struct socket *sock)
{
	return ntohs(inet_sk(sock->sk)->inet_sport);
}

// Protocol 0 of a datagram socket is UDP; a datagram goes both ways over ::1, :: standing
// for this host, by name and through a connected socket.
static void loopback_roundtrip(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback(), any = {};
	struct socket *rx = udp6t_bound(t, &lo6, 7101);
	struct socket *tx = dg6_socket(t, SOCK_DGRAM, IPPROTO_UDP);
	struct sockaddr_in6 from;
	char buf[32];

	KTEST_ASSERT(t, rx && tx);
	KTEST_EXPECT_EQ(t, rx->sk->sk_protocol, IPPROTO_UDP);
	KTEST_EXPECT(t, rx->sk->sk_prot == &udpv6_prot);

	static const struct {
		const char *what;
		bool any_dst;
		bool connected;
	} cases[] = {
		{ "to ::1", false, false },
		{ "to :: (this host)", true, false },
		{ "connected", false, true },
	};
	for (const auto &c : cases) {
		if (c.connected) {
			struct sockaddr_in6 peer = {};

			peer.sin6_family = AF_INET6;
			peer.sin6_port = htons(7101);
			peer.sin6_addr = lo6;
			KTEST_EXPECT_EQ(t, kernel_connect(tx, (struct sockaddr *)&peer, sizeof(peer), 0),
					0);
			KTEST_EXPECT_EQ(t, dg6_send(tx, nullptr, "norvo", 5), 5);
		} else {
			KTEST_EXPECT_MSG(t, dg6_send(tx, c.any_dst ? &any : &lo6, "norvo", 5, 7101) == 5,
					 "%s", c.what);
		}
		memset(&from, 0, sizeof(from));
		KTEST_EXPECT_MSG(t, udp6t_recv(rx, buf, sizeof(buf), 0, &from) == 5, "%s", c.what);
		KTEST_EXPECT_MEMEQ(t, buf, "norvo", 5);
		KTEST_EXPECT(t, from.sin6_family == AF_INET6 && ipv6_addr_equal(&from.sin6_addr, &lo6));
		KTEST_EXPECT_EQ(t, ntohs(from.sin6_port), udp6t_port(tx));
	}
	// The answer goes back to the connected sender.
	KTEST_EXPECT_EQ(t, dg6_send(rx, &lo6, "back", 4, udp6t_port(tx)), 4);
	KTEST_EXPECT_EQ(t, udp6t_recv(tx, buf, sizeof(buf)), 4);
	sock_release(tx);
	sock_release(rx);
}

// A dual-stack socket meets IPv4 peers as ::ffff:a.b.c.d both ways; an IPv6-only one refuses
// a mapped destination.
static void mapped_peers(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr any = {};
	struct in6_addr mapped;
	struct socket *dual = udp6t_bound(t, &any, 7102);
	struct socket *only = udp6t_bound(t, &any, 7103, true);
	struct socket *v4 = nullptr;
	struct sockaddr_in sin = {};
	struct sockaddr_in6 from;
	struct msghdr msg = {};
	char buf[16];

	KTEST_ASSERT(t, dual && only);
	KTEST_ASSERT(t, __sock_create(&init_net, PF_INET, SOCK_DGRAM, 0, &v4, 1) == 0);
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(7104);
	KTEST_ASSERT(t, kernel_bind(v4, (struct sockaddr *)&sin, sizeof(sin)) == 0);
	ipv6_addr_set_v4mapped(htonl(INADDR_LOOPBACK), &mapped);

	// IPv4 to the dual socket.
	sin.sin_port = htons(7102);
	struct kvec iov = { (void *)"four", 4 };
	msg.msg_name = &sin;
	msg.msg_namelen = sizeof(sin);
	msg.msg_flags = MSG_DONTWAIT;
	KTEST_EXPECT_EQ(t, kernel_sendmsg(v4, &msg, &iov, 1, 4), 4);
	memset(&from, 0, sizeof(from));
	KTEST_EXPECT_EQ(t, udp6t_recv(dual, buf, sizeof(buf), 0, &from), 4);
	KTEST_EXPECT(t, ipv6_addr_equal(&from.sin6_addr, &mapped));
	KTEST_EXPECT_EQ(t, ntohs(from.sin6_port), 7104);
	KTEST_EXPECT_EQ(t, from.sin6_scope_id, 0u);

	// The dual socket to the IPv4 one, by its mapped address.
	KTEST_EXPECT_EQ(t, dg6_send(dual, &mapped, "six", 3, 7104), 3);
	struct sockaddr_in from4 = {};
	struct kvec riov = { buf, sizeof(buf) };
	struct msghdr rmsg = {};
	int ret = -EAGAIN;

	rmsg.msg_name = &from4;
	rmsg.msg_namelen = sizeof(from4);
	for (int i = 0; i < 50 && ret == -EAGAIN; i++) {
		ret = kernel_recvmsg(v4, &rmsg, &riov, 1, sizeof(buf), MSG_DONTWAIT);
		if (ret == -EAGAIN)
			msleep(2);
	}
	KTEST_EXPECT_EQ(t, ret, 3);
	KTEST_EXPECT_EQ(t, ntohs(from4.sin_port), 7102);

	// IPv6-only: no mapped destination, and no IPv4 datagram reaches it.
	KTEST_EXPECT_EQ(t, dg6_send(only, &mapped, "x", 1, 7104), -ENETUNREACH);
	sin.sin_port = htons(7103);
	iov = { (void *)"four", 4 };
	msg.msg_name = &sin;
	msg.msg_namelen = sizeof(sin);
	kernel_sendmsg(v4, &msg, &iov, 1, 4);
	KTEST_EXPECT_EQ(t, udp6t_recv(only, buf, sizeof(buf)), -EAGAIN);

	sock_release(v4);
	sock_release(only);
	sock_release(dual);
}

// A UDP datagram from 2001:db8::2 port 4000 to ::1 port dport, as IPv6 input hands it over;
// csum: 1 = right, 0 = field zero, -1 = wrong.
static struct sk_buff *udp6t_packet(u16 dport, int csum, const char *payload = "payload!",
				    const struct in6_addr *to = nullptr)
{
	const struct in6_addr src = dg6_addr(2), dst = to ? *to : dg6_loopback();
	u8 dgram[64];
	unsigned int plen = (unsigned int)strlen(payload), len = 8 + plen;
	__sum16 sum;

	dgram[0] = 4000 >> 8;
	dgram[1] = 4000 & 0xff;
	dgram[2] = (u8)(dport >> 8);
	dgram[3] = (u8)dport;
	dgram[4] = 0;
	dgram[5] = (u8)len;
	dgram[6] = dgram[7] = 0;
	memcpy(dgram + 8, payload, plen);
	sum = csum_ipv6_magic(&src, &dst, len, IPPROTO_UDP, csum_partial(dgram, (int)len, 0));
	if (!sum)
		sum = (__sum16)0xffff;
	if (csum < 0)
		sum = (__sum16)(sum ^ 0x0101);
	if (csum)
		memcpy(dgram + 6, &sum, 2);
	return dg6_packet(init_net.loopback_dev, IPPROTO_UDP, &src, &dst, dgram, len);
}

static int udp6t_input(struct sk_buff *skb)
{
	int ret;

	local_bh_disable();
	rcu_read_lock();
	ret = inet6_protos[IPPROTO_UDP]->handler(skb);
	rcu_read_unlock();
	local_bh_enable();
	return ret;
}

static unsigned long udp6t_mib(int field)
{
	return snmp_fold_field(init_net.mib.udp_stats_in6, field);
}

// Input checksum rules: zero is refused unless the socket accepts zero checksums; a wrong one
// is an error; neither reaches the reader.
static void checksum_rules(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback();
	struct socket *sock = udp6t_bound(t, &lo6, 7105);
	char buf[16];

	KTEST_ASSERT(t, sock);
	static const struct {
		const char *what;
		int csum;
		bool zero_ok;
		bool delivered;
	} cases[] = {
		{ "right checksum", 1, false, true },
		{ "zero checksum refused", 0, false, false },
		{ "zero checksum accepted", 0, true, true },
		{ "wrong checksum", -1, false, false },
		{ "wrong checksum, zero accepted", -1, true, false },
	};
	for (const auto &c : cases) {
		unsigned long csumerr = udp6t_mib(UDP_MIB_CSUMERRORS);

		udp_sk(sock->sk)->no_check6_rx = c.zero_ok;
		udp6t_input(udp6t_packet(7105, c.csum));
		int ret = dg6_recv(sock, buf, sizeof(buf));

		KTEST_EXPECT_MSG(t, ret == (c.delivered ? 8 : -EAGAIN), "%s: %d", c.what, ret);
		KTEST_EXPECT_MSG(t, udp6t_mib(UDP_MIB_CSUMERRORS) == csumerr + (c.delivered ? 0 : 1),
				 "%s: checksum errors not counted once", c.what);
	}
	sock_release(sock);
}

// No socket: a good datagram is answered with port unreachable (counted as no port), a bad
// one with nothing; short or lying length fields are input errors.
static void no_port_and_short(struct ktest *t)
{
	unsigned long noports = udp6t_mib(UDP_MIB_NOPORTS);
	unsigned long inerr = udp6t_mib(UDP_MIB_INERRORS);
	struct sk_buff *skb;

	udp6t_input(udp6t_packet(7199, 1));
	KTEST_EXPECT_EQ(t, udp6t_mib(UDP_MIB_NOPORTS), noports + 1);
	udp6t_input(udp6t_packet(7199, 0));
	udp6t_input(udp6t_packet(7199, -1));
	KTEST_EXPECT_EQ(t, udp6t_mib(UDP_MIB_NOPORTS), noports + 1);
	KTEST_EXPECT_EQ(t, udp6t_mib(UDP_MIB_INERRORS), inerr + 2);

	// A length field beyond the packet, and one below the header.
	static const u8 lens[] = { 40, 4 };
	for (u8 l : lens) {
		inerr = udp6t_mib(UDP_MIB_INERRORS);
		skb = udp6t_packet(7199, 1);
		KTEST_ASSERT(t, skb);
		skb->data[5] = l;
		udp6t_input(skb);
		KTEST_EXPECT_MSG(t, udp6t_mib(UDP_MIB_INERRORS) == inerr + 1, "length %u", l);
	}
	// Shorter than a header.
	inerr = udp6t_mib(UDP_MIB_INERRORS);
	const struct in6_addr src = dg6_addr(2), dst = dg6_loopback();
	udp6t_input(dg6_packet(init_net.loopback_dev, IPPROTO_UDP, &src, &dst, "abc", 3));
	KTEST_EXPECT_EQ(t, udp6t_mib(UDP_MIB_INERRORS), inerr + 1);
}

// A connected socket that sends to a closed port hears ECONNREFUSED from the ICMPv6 error.
static void port_unreachable_refused(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback();
	struct socket *sock = dg6_socket(t, SOCK_DGRAM, 0);
	struct sockaddr_in6 peer = {};
	char buf[8];
	int ret = -EAGAIN;

	KTEST_ASSERT(t, sock);
	peer.sin6_family = AF_INET6;
	peer.sin6_port = htons(7198);
	peer.sin6_addr = lo6;
	KTEST_ASSERT(t, kernel_connect(sock, (struct sockaddr *)&peer, sizeof(peer), 0) == 0);
	KTEST_EXPECT_EQ(t, dg6_send(sock, nullptr, "knock", 5), 5);
	for (int i = 0; i < 50 && ret == -EAGAIN; i++) {
		ret = dg6_recv(sock, buf, sizeof(buf));
		if (ret == -EAGAIN)
			msleep(2);
	}
	KTEST_EXPECT_EQ(t, ret, -ECONNREFUSED);
	// Reported once.
	KTEST_EXPECT_EQ(t, dg6_recv(sock, buf, sizeof(buf)), -EAGAIN);
	sock_release(sock);
}

// Truncation: the copied length with MSG_TRUNC in the message flags, or the full length when
// the caller asks with MSG_TRUNC.
static void truncation(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback();
	struct socket *rx = udp6t_bound(t, &lo6, 7106);
	char big[100], buf[100];
	unsigned int mflags;

	KTEST_ASSERT(t, rx);
	for (int i = 0; i < 100; i++)
		big[i] = (char)i;
	static const struct {
		int flags;
		int result;
	} cases[] = { { 0, 10 }, { MSG_TRUNC, 100 } };
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, dg6_send(rx, &lo6, big, 100, 7106), 100);
		mflags = 0;
		KTEST_EXPECT_EQ(t, udp6t_recv(rx, buf, 10, c.flags, nullptr, &mflags), c.result);
		KTEST_EXPECT(t, mflags & MSG_TRUNC);
		KTEST_EXPECT_MEMEQ(t, buf, big, 10);
	}
	sock_release(rx);
}

// Corked sends make one datagram whose length is the sum.
static void cork_one_datagram(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback();
	struct socket *rx = udp6t_bound(t, &lo6, 7107);
	char buf[64];

	KTEST_ASSERT(t, rx);
	KTEST_EXPECT_EQ(t, dg6_send(rx, &lo6, "abc", 3, 7107, MSG_MORE), 3);
	KTEST_EXPECT_EQ(t, udp_sk(rx->sk)->pending, AF_INET6);
	KTEST_EXPECT_EQ(t, dg6_send(rx, nullptr, "defg", 4, 0, MSG_MORE), 4);
	KTEST_EXPECT_EQ(t, dg6_recv(rx, buf, sizeof(buf)), -EAGAIN);
	KTEST_EXPECT_EQ(t, dg6_send(rx, nullptr, "hi", 2), 2);
	KTEST_EXPECT_EQ(t, udp_sk(rx->sk)->pending, 0);
	KTEST_EXPECT_EQ(t, udp6t_recv(rx, buf, sizeof(buf)), 9);
	KTEST_EXPECT_MEMEQ(t, buf, "abcdefghi", 9);
	KTEST_EXPECT_EQ(t, dg6_recv(rx, buf, sizeof(buf)), -EAGAIN);
	sock_release(rx);
}

static void send_errors(struct ktest *t)
{
	const struct in6_addr lo6 = dg6_loopback();
	struct socket *sock = dg6_socket(t, SOCK_DGRAM, 0);

	KTEST_ASSERT(t, sock);
	static const struct {
		const char *what;
		bool named;
		u16 port;
		int namelen;
		u16 family;
		int err;
	} cases[] = {
		{ "no destination", false, 9, 0, AF_INET6, -EDESTADDRREQ },
		{ "short name", true, 9, 20, AF_INET6, -EINVAL },
		{ "port 0", true, 0, 28, AF_INET6, -EINVAL },
		{ "unknown family", true, 9, 28, 99, -EINVAL },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, dg6_send(sock, c.named ? &lo6 : nullptr, "x", 1, c.port, 0,
					     nullptr, 0, c.namelen, c.family) == c.err,
				 "%s", c.what);
	sock_release(sock);
}

// /proc/net/udp6: the header, then a line per socket with addresses as four words and ports
// in hex; "sockstat6" counts the sockets in use.
static void proc_udp6_lines(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback();
	KTEST_BIG(char, text, 8192);
	char want[128];
	struct sockaddr_in6 peer = {};

	static bool mounted;
	if (!mounted) {
		sys_mkdir(ktest_user_str(UDP6T_PROC), 0755);
		KTEST_ASSERT(t, !sys_mount(ktest_user_str("proc"), ktest_user_str(UDP6T_PROC),
					   ktest_user_str("proc"), 0, nullptr));
		mounted = true;
	}
	struct socket *sock = udp6t_bound(t, &lo6, 0x1234);
	KTEST_ASSERT(t, sock);
	peer.sin6_family = AF_INET6;
	peer.sin6_port = htons(0x2345);
	peer.sin6_addr = lo6;
	KTEST_ASSERT(t, kernel_connect(sock, (struct sockaddr *)&peer, sizeof(peer), 0) == 0);

	KTEST_ASSERT(t, ktest_read_file(UDP6T_PROC "/net/udp6", text, sizeof(text)) > 0);
	KTEST_EXPECT(t, !strncmp(text, "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n", 160));
	snprintf(want, sizeof(want),
		 ": 00000000000000000000000001000000:1234 00000000000000000000000001000000:2345 01 "
		 "00000000:00000000 00:00000000 00000000 ");
	KTEST_EXPECT_MSG(t, strstr(text, want), "no line for the socket in:\n%s", text);

	KTEST_ASSERT(t, ktest_read_file(UDP6T_PROC "/net/sockstat6", text, sizeof(text)) > 0);
	KTEST_EXPECT_MSG(t, strstr(text, "UDP6: inuse 1\n"), "%s", text);
	sock_release(sock);
	KTEST_ASSERT(t, ktest_read_file(UDP6T_PROC "/net/sockstat6", text, sizeof(text)) > 0);
	KTEST_EXPECT_MSG(t, strstr(text, "UDP6: inuse 0\n"), "%s", text);
}

// The port-sharing rule of bound local addresses, IPv4 sockets counting as mapped ones.
static void saddr_overlap(struct ktest *t)
{
	enum { V6, V6ONLY, V4 };
	static const struct {
		const char *what;
		int kind1;
		const char *addr1; // a.b.c.d for V4, else an IPv6 address
		int kind2;
		const char *addr2;
		int equal;
	} cases[] = {
		{ "mapped vs IPv6-only wildcard", V6, "::ffff:10.0.0.1", V6ONLY, "::", 0 },
		{ "mapped vs dual wildcard", V6, "::ffff:10.0.0.1", V6, "::", 1 },
		{ "mapped vs same IPv4", V6, "::ffff:10.0.0.1", V4, "10.0.0.1", 1 },
		{ "mapped vs other IPv4", V6, "::ffff:10.0.0.1", V4, "10.0.0.2", 0 },
		{ "mapped vs IPv4 wildcard", V6, "::ffff:10.0.0.1", V4, "0.0.0.0", 1 },
		{ "mapped vs IPv6-only mapped", V6, "::ffff:10.0.0.1", V6ONLY, "::ffff:10.0.0.1", 0 },
		{ "IPv6-only wildcard vs IPv4", V6ONLY, "::", V4, "0.0.0.0", 0 },
		{ "dual wildcard vs IPv4", V6, "::", V4, "10.0.0.1", 1 },
		{ "same address", V6, "2001:db8::1", V6ONLY, "2001:db8::1", 1 },
		{ "other address", V6, "2001:db8::1", V6, "2001:db8::2", 0 },
		{ "address vs wildcard", V6ONLY, "2001:db8::1", V6, "::", 1 },
		{ "wildcard vs address", V6ONLY, "::", V6, "2001:db8::1", 1 },
		{ "address vs IPv4", V6, "2001:db8::1", V4, "10.0.0.1", 0 },
	};
	for (const auto &c : cases) {
		struct socket *s[2] = {};
		const int kinds[2] = { c.kind1, c.kind2 };
		const char *addrs[2] = { c.addr1, c.addr2 };

		for (int i = 0; i < 2; i++) {
			KTEST_ASSERT(t, __sock_create(&init_net, kinds[i] == V4 ? PF_INET : PF_INET6,
						      SOCK_DGRAM, 0, &s[i], 1) == 0);
			struct sock *sk = s[i]->sk;

			if (kinds[i] == V4) {
				KTEST_ASSERT(t, in4_pton(addrs[i], -1, (u8 *)&sk->sk_rcv_saddr, -1,
							 nullptr));
				continue;
			}
			struct in6_addr a;

			KTEST_ASSERT(t, in6_pton(addrs[i], -1, a.s6_addr, -1, nullptr));
			*(struct in6_addr *)sk->sk_v6_rcv_saddr = a;
			// As bind leaves it: the IPv4 view is the mapped address, none for ::, and a
			// token that matches no IPv4 address otherwise.
			sk->sk_rcv_saddr = ipv6_addr_v4mapped(&a) ? a.s6_addr32[3] :
					   ipv6_addr_any(&a)	   ? 0 :
								     htonl(0x7f000006);
			sk->sk_ipv6only = kinds[i] == V6ONLY;
		}
		KTEST_EXPECT_MSG(t, ipv6_rcv_saddr_equal(s[0]->sk, s[1]->sk) == c.equal, "%s",
				 c.what);
		sock_release(s[1]);
		sock_release(s[0]);
	}
}

// More than ten sockets on a port: the lookup goes by address and port, the wildcard socket
// taking what no bound one claims. Every socket may share the port: a bind with more than ten
// on it looks for conflicts in the secondary slot of its own address only, so without the
// flag the wildcard's bind would fail whenever one of the addresses shares that slot, which
// the namespace's hash mix (its address in the image) decides.
static void many_sockets_one_port(struct ktest *t)
{
	enum { BOUND = 11, PORT = 7110 };
	struct socket *socks[BOUND + 1] = {};
	const struct in6_addr any = {};
	char buf[16];

	for (int i = 0; i <= BOUND; i++) {
		struct in6_addr a = i < BOUND ? dg6_addr((u16)(0x10 + i)) : any;

		struct sockaddr_in6 sin6 = {};

		socks[i] = dg6_socket(t, SOCK_DGRAM, 0);
		KTEST_ASSERT(t, socks[i]);
		inet_sk(socks[i]->sk)->freebind = 1; // the addresses are nobody's
		KTEST_ASSERT(t, dg6_setint(socks[i], SOL_SOCKET, SO_REUSEADDR, 1) == 0);
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons(PORT);
		sin6.sin6_addr = a;
		KTEST_ASSERT(t, kernel_bind(socks[i], (struct sockaddr *)&sin6, sizeof(sin6)) == 0);
	}
	static const struct {
		u16 to; // last word of 2001:db8::
		int receiver; // index into socks
	} cases[] = { { 0x13, 3 }, { 0x10, 0 }, { 0x1a, 10 }, { 0x99, BOUND } };
	for (const auto &c : cases) {
		const struct in6_addr to = dg6_addr(c.to);

		udp6t_input(udp6t_packet(PORT, 1, "payload!", &to));
		for (int i = 0; i <= BOUND; i++) {
			int ret = dg6_recv(socks[i], buf, sizeof(buf));

			KTEST_EXPECT_MSG(t, ret == (i == c.receiver ? 8 : -EAGAIN),
					 "to 2001:db8::%x, socket %d: %d", c.to, i, ret);
		}
	}
	for (int i = BOUND; i >= 0; i--)
		sock_release(socks[i]);
}

// Multicast: every matching socket gets a copy, past a full batch of collected sockets; a
// datagram without checksum only reaches those that take zero checksums.
static void multicast_fanout(struct ktest *t)
{
	enum { N = 70, PORT = 7111 };
	static struct socket *socks[N];
	const struct in6_addr any = {};
	struct in6_addr group = {};
	char buf[16];

	group.s6_addr[0] = 0xff;
	group.s6_addr[1] = 0x02;
	group.s6_addr[15] = 1;
	for (int i = 0; i < N; i++) {
		struct sockaddr_in6 sin6 = {};

		socks[i] = dg6_socket(t, SOCK_DGRAM, 0);
		KTEST_ASSERT(t, socks[i]);
		KTEST_EXPECT_EQ(t, dg6_setint(socks[i], SOL_SOCKET, SO_REUSEADDR, 1), 0);
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons(PORT);
		sin6.sin6_addr = any;
		KTEST_ASSERT(t, kernel_bind(socks[i], (struct sockaddr *)&sin6, sizeof(sin6)) == 0);
		udp_sk(socks[i]->sk)->no_check6_rx = i % 3 == 0;
	}
	static const struct {
		const char *what;
		int csum;
	} cases[] = { { "checksum", 1 }, { "zero checksum", 0 } };
	for (const auto &c : cases) {
		udp6t_input(udp6t_packet(PORT, c.csum, "payload!", &group));
		int got = 0, wrong = 0;

		for (int i = 0; i < N; i++) {
			int ret = dg6_recv(socks[i], buf, sizeof(buf));
			bool want = c.csum || i % 3 == 0;

			got += ret == 8;
			wrong += (ret == 8) != want;
		}
		KTEST_EXPECT_MSG(t, got == (c.csum ? N : (N + 2) / 3) && !wrong, "%s: %d copies, %d wrong",
				 c.what, got, wrong);
	}
	for (int i = N - 1; i >= 0; i--)
		sock_release(socks[i]);
}

// UDP-Lite: the send coverage goes into the length field, and a receiver takes a datagram only
// when the coverage is at least what it asks for.
static void udplite_coverage(struct ktest *t)
{
	lo_guard lo;
	const struct in6_addr lo6 = dg6_loopback();
	char big[100], buf[128];

	for (int i = 0; i < 100; i++)
		big[i] = (char)(i * 7);
	static const struct {
		int send_cov; // 0: not set
		int recv_cov; // -1: not set
		bool delivered;
	} cases[] = {
		{ 0, -1, true },   { 20, -1, true }, { 20, 40, false },
		{ 20, 20, true },  { 20, 0, false }, { 0, 40, true },
	};
	for (const auto &c : cases) {
		struct socket *rx = dg6_socket(t, SOCK_DGRAM, IPPROTO_UDPLITE);
		struct socket *tx = dg6_socket(t, SOCK_DGRAM, IPPROTO_UDPLITE);
		struct sockaddr_in6 sin6 = {};

		KTEST_ASSERT(t, rx && tx);
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons(7112);
		sin6.sin6_addr = lo6;
		KTEST_ASSERT(t, kernel_bind(rx, (struct sockaddr *)&sin6, sizeof(sin6)) == 0);
		if (c.send_cov)
			KTEST_EXPECT_EQ(t, dg6_setint(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, c.send_cov), 0);
		if (c.recv_cov >= 0)
			KTEST_EXPECT_EQ(t, dg6_setint(rx, SOL_UDPLITE, UDPLITE_RECV_CSCOV, c.recv_cov), 0);
		KTEST_EXPECT_EQ(t, dg6_send(tx, &lo6, big, 100, 7112), 100);
		int ret = udp6t_recv(rx, buf, sizeof(buf));

		KTEST_EXPECT_MSG(t, ret == (c.delivered ? 100 : -EAGAIN),
				 "send coverage %d, receive coverage %d: %d", c.send_cov, c.recv_cov, ret);
		if (ret == 100)
			KTEST_EXPECT_MEMEQ(t, buf, big, 100);
		sock_release(tx);
		sock_release(rx);
	}
}

KTEST_SUITE(udpv6, KTEST_CASE(loopback_roundtrip), KTEST_CASE(mapped_peers),
	    KTEST_CASE(checksum_rules), KTEST_CASE(no_port_and_short),
	    KTEST_CASE(port_unreachable_refused), KTEST_CASE(truncation),
	    KTEST_CASE(cork_one_datagram), KTEST_CASE(send_errors), KTEST_CASE(proc_udp6_lines),
	    KTEST_CASE(saddr_overlap), KTEST_CASE(many_sockets_one_port),
	    KTEST_CASE(multicast_fanout), KTEST_CASE(udplite_coverage));
