// The UDP send path over loopback: sends with and without an address and their errors, corked
// datagrams (MSG_MORE and the cork option), the checksum on the wire (computed, folded 0, left
// out), the UDP-level options, send-buffer failures, and UDP-Lite end to end with its coverage
// rules on both sides.
#include <net/route.h>
#include <net/snmp.h>
#include <net/tcp_states.h>
#include <norvo/checksum.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/errqueue.h>
#include "udp_send_fixture.h"
#include "devinet_fixture.h"

static constexpr __be32 lo1 = udptx_ip(127, 0, 0, 1);

static unsigned long fx_udp_mib(int field, bool lite)
{
	return snmp_fold_field(lite ? init_net.mib.udplite_statistics : init_net.mib.udp_statistics,
			       field);
}

// A receiving socket bound to 127.0.0.1 on an automatic port.
static struct socket *fx_receiver(struct ktest *t, int proto, u16 *port)
{
	struct socket *r = udptx_sock(t, proto);

	if (!r)
		return nullptr;
	KTEST_EXPECT_EQ(t, udptx_bind(r, lo1, 0), 0);
	*port = udptx_port(r);
	return r;
}

// The transport checksum of a captured datagram checked the way a receiver does: the
// pseudo-header (full length) plus `covered` bytes from the UDP header folds to 0.
static bool fx_csum_ok(const struct udptx_pkt *p, int covered, u8 proto)
{
	const struct iphdr *iph = (const struct iphdr *)p->data;
	int ulen = p->len - 20;
	__wsum sum = csum_partial(p->data + 20, covered, 0);

	return csum_tcpudp_magic(iph->saddr, iph->daddr, (u32)ulen, proto, sum) == 0;
}

// Unconnected sends name their peer; connected ones use the socket's. Either way the datagram
// leaves whole: addresses, ports, length field and payload as sent, and it counts as sent.
static void send_reaches_the_wire(struct ktest *t)
{
	static const int sizes[] = { 0, 1, 100, 1472, 9000, 65507 };
	KTEST_BIG(char, out, 65507);
	static struct udptx_tap tap;
	const u16 port = 5401;
	// Someone listens on the port: a closed one would answer the first datagram with port
	// unreachable and fail the connected socket's next send.
	struct socket *r = udptx_sock(t, IPPROTO_UDP);

	KTEST_ASSERT(t, r && udptx_bind(r, lo1, port) == 0);
	for (int connected = 0; connected < 2; connected++) {
		struct socket *s = udptx_sock(t, IPPROTO_UDP);

		KTEST_ASSERT(t, s);
		if (connected)
			KTEST_ASSERT(t, udptx_connect(s, lo1, port) == 0);
		udptx_tap_start(&tap, port);
		int k = 0;
		for (int size : sizes) {
			for (int i = 0; i < size; i++)
				out[i] = (char)(i * 7 + size + connected);
			unsigned long sent = fx_udp_mib(UDP_MIB_OUTDATAGRAMS, false);
			int n = connected ? udptx_send(s, out, (size_t)size, nullptr, 0)
					  : udptx_sendto(s, out, (size_t)size, lo1, port, 0);
			KTEST_EXPECT_EQ(t, n, size);
			KTEST_EXPECT_EQ(t, fx_udp_mib(UDP_MIB_OUTDATAGRAMS, false), sent + 1);
			if (!udptx_tap_wait(&tap, ++k)) {
				KTEST_EXPECT_MSG(t, false, "size %d not seen", size);
				break;
			}
			const struct udptx_pkt *p = &tap.pkt[k - 1];
			const struct iphdr *iph = (const struct iphdr *)p->data;
			KTEST_EXPECT_EQ(t, p->len, 28 + size);
			KTEST_EXPECT_EQ(t, ntohl(iph->saddr), ntohl(lo1));
			KTEST_EXPECT_EQ(t, ntohl(iph->daddr), ntohl(lo1));
			KTEST_EXPECT_EQ(t, iph->protocol, (u8)IPPROTO_UDP);
			KTEST_EXPECT_EQ(t, ntohs(udptx_udp(p)->source), udptx_port(s));
			KTEST_EXPECT_EQ(t, ntohs(udptx_udp(p)->len), 8 + size);
			int shown = min_t(int, size, UDPTX_TAP_BYTES - 28);
			KTEST_EXPECT(t, !memcmp(p->data + 28, out, (size_t)shown));
		}
		udptx_tap_stop(&tap);
		sock_release(s);
	}
	sock_release(r);
}

// Refused sends and their errors; nothing reaches the receiver.
static void send_errors(struct ktest *t)
{
	KTEST_BIG(char, big, 65536);
	u16 port;
	struct socket *r = fx_receiver(t, IPPROTO_UDP, &port);
	struct socket *s = udptx_sock(t, IPPROTO_UDP);
	struct sockaddr_in to;
	static struct udptx_tap tap;

	if (!r || !s)
		return;
	udptx_tap_start(&tap, port);
	const struct {
		const char *what;
		size_t len;
		int family;
		int namelen; // 0: no address
		__be32 addr;
		u16 port;
		int flags;
		int err;
	} cases[] = {
		{ "64 KiB", 65536, AF_INET, 16, lo1, port, 0, -EMSGSIZE },
		{ "over the IPv4 limit", 65508, AF_INET, 16, lo1, port, 0, -EMSGSIZE },
		{ "out of band", 1, AF_INET, 16, lo1, port, MSG_OOB, -EOPNOTSUPP },
		{ "no address, not connected", 1, AF_INET, 0, 0, 0, 0, -EDESTADDRREQ },
		{ "port 0", 1, AF_INET, 16, lo1, 0, 0, -EINVAL },
		{ "short address", 1, AF_INET, 15, lo1, port, 0, -EINVAL },
		{ "IPv6 family", 1, 10, 16, lo1, port, 0, -EAFNOSUPPORT },
		{ "broadcast without permission", 1, AF_INET, 16, udptx_ip(127, 255, 255, 255), port,
		  0, -EACCES },
		{ "no route", 1, AF_INET, 16, udptx_ip(192, 0, 2, 1), port, 0, -ENETUNREACH },
	};

	for (const auto &c : cases) {
		to = udptx_sin(c.addr, c.port);
		to.sin_family = (sa_family_t)c.family;
		struct msghdr msg = {};
		struct kvec vec = { big, c.len };
		if (c.namelen) {
			msg.msg_name = &to;
			msg.msg_namelen = c.namelen;
		}
		msg.msg_flags = c.flags;
		KTEST_EXPECT_MSG(t, kernel_sendmsg(s, &msg, &vec, 1, c.len) == c.err, "%s", c.what);
	}
	// AF_UNSPEC is taken as AF_INET; it is the only datagram that left.
	to = udptx_sin(lo1, port);
	to.sin_family = AF_UNSPEC;
	KTEST_EXPECT_EQ(t, udptx_send(s, "u", 1, &to, 0), 1);
	KTEST_EXPECT(t, udptx_tap_wait(&tap, 1));
	msleep(20);
	KTEST_EXPECT_EQ(t, tap.count, 1);
	udptx_tap_stop(&tap);
	sock_release(s);
	sock_release(r);
}

// Corking: MSG_MORE calls and the cork option gather one datagram, sent to the first call's
// address when the corking ends; one closed while corked sends nothing.
static void corked_sends_make_one_datagram(struct ktest *t)
{
	static struct udptx_tap tap, other;
	const u16 port = 5402, other_port = 5403;
	int val;

	for (int by_option = 0; by_option < 2; by_option++) {
		struct socket *s = udptx_sock(t, IPPROTO_UDP);
		int more = by_option ? 0 : MSG_MORE;

		KTEST_ASSERT(t, s);
		udptx_tap_start(&tap, port);
		udptx_tap_start(&other, other_port);
		unsigned long sent = fx_udp_mib(UDP_MIB_OUTDATAGRAMS, false);
		if (by_option) {
			KTEST_EXPECT_EQ(t, udptx_setopt(s, SOL_UDP, UDP_CORK, 1), 0);
			KTEST_EXPECT_EQ(t, udptx_getopt(s, SOL_UDP, UDP_CORK, &val), 0);
			KTEST_EXPECT_EQ(t, val, 1);
		}
		KTEST_EXPECT_EQ(t, udptx_sendto(s, "abc", 3, lo1, port, more), 3);
		// Later addresses are ignored while corked.
		KTEST_EXPECT_EQ(t, udptx_sendto(s, "defg", 4, lo1, other_port, more), 4);
		KTEST_EXPECT_EQ(t, udp_sk(s->sk)->pending, AF_INET);
		KTEST_EXPECT_EQ(t, udp_sk(s->sk)->len, 8 + 7);
		KTEST_EXPECT_EQ(t, fx_udp_mib(UDP_MIB_OUTDATAGRAMS, false), sent);
		if (by_option) {
			KTEST_EXPECT_EQ(t, udptx_send(s, "hi", 2, nullptr, 0), 2);
			KTEST_EXPECT_EQ(t, READ_ONCE(tap.count), 0);
			// Clearing the option pushes.
			KTEST_EXPECT_EQ(t, udptx_setopt(s, SOL_UDP, UDP_CORK, 0), 0);
			KTEST_EXPECT_EQ(t, udptx_getopt(s, SOL_UDP, UDP_CORK, &val), 0);
			KTEST_EXPECT_EQ(t, val, 0);
		} else {
			KTEST_EXPECT_EQ(t, READ_ONCE(tap.count), 0);
			KTEST_EXPECT_EQ(t, udptx_sendto(s, "hi", 2, lo1, other_port, 0), 2);
		}
		KTEST_EXPECT(t, udptx_tap_wait(&tap, 1));
		msleep(20);
		KTEST_EXPECT_EQ(t, tap.count, 1);
		KTEST_EXPECT_EQ(t, other.count, 0);
		KTEST_EXPECT_EQ(t, tap.pkt[0].len, 28 + 9);
		KTEST_EXPECT_EQ(t, ntohs(udptx_udp(&tap.pkt[0])->len), 8 + 9);
		KTEST_EXPECT(t, !memcmp(tap.pkt[0].data + 28, "abcdefghi", 9));
		KTEST_EXPECT_EQ(t, udp_sk(s->sk)->pending, 0);
		KTEST_EXPECT_EQ(t, udp_sk(s->sk)->len, 0);
		KTEST_EXPECT_EQ(t, fx_udp_mib(UDP_MIB_OUTDATAGRAMS, false), sent + 1);

		// Corked again, then closed: nothing leaves.
		KTEST_EXPECT_EQ(t, udptx_sendto(s, "lost", 4, lo1, port, MSG_MORE), 4);
		sock_release(s);
		msleep(20);
		KTEST_EXPECT_EQ(t, tap.count, 1);
		udptx_tap_stop(&other);
		udptx_tap_stop(&tap);
	}
}

// The checksum on the wire: a correct sum, a sum of 0 sent as all ones, none with SO_NO_CHECK;
// through a message (kernel_sendmsg) and through the datagram calls' words (udp_sendto_plain),
// whose payload is summed once it is copied. The words' buffer is the test's own, in the
// kernel's half: their copy moves it as it would move a user buffer.
static void checksum_on_the_wire(struct ktest *t)
{
	static struct udptx_tap tap;
	u16 port;
	struct socket *r = fx_receiver(t, IPPROTO_UDP, &port);

	if (!r)
		return;
	// With device checksumming the loopback carries only the pseudo-header part; without it
	// the sum is ours to finish.
	struct net_device *lo = init_net.loopback_dev;
	netdev_features_t saved = lo->features;
	lo->features &= ~(NETIF_F_HW_CSUM | NETIF_F_IP_CSUM);
	netdev_xmit_plain_update(lo);
	udptx_tap_start(&tap, port);
	for (int words = 0; words < 2; words++) {
		struct socket *s = udptx_sock(t, IPPROTO_UDP);
		u8 payload[2] = { 0, 0 };
		int seen = words * 3;
		auto send = [&](const void *buf, int len) {
			return words ? udp_sendto_plain(s->sk, (void __user *)buf, (size_t)len, 0,
							NULL)
				     : udptx_send(s, buf, len, nullptr, 0);
		};

		if (!s)
			break;
		KTEST_ASSERT(t, udptx_connect(s, lo1, port) == 0);
		KTEST_EXPECT_EQ(t, send(payload, 2), 2);
		KTEST_ASSERT(t, udptx_tap_wait(&tap, seen + 1));
		const struct udphdr *uh = udptx_udp(&tap.pkt[seen]);
		KTEST_EXPECT_EQ(t, ntohs(uh->len), 10);
		KTEST_EXPECT_EQ(t, ntohs(uh->source), udptx_port(s));
		KTEST_EXPECT_NE(t, uh->check, 0);
		KTEST_EXPECT(t, fx_csum_ok(&tap.pkt[seen], 10, IPPROTO_UDP));

		// With the checksum of the zero payload as payload, the sum folds to 0: sent as
		// 0xFFFF.
		memcpy(payload, &uh->check, 2);
		KTEST_EXPECT_EQ(t, send(payload, 2), 2);
		KTEST_ASSERT(t, udptx_tap_wait(&tap, seen + 2));
		KTEST_EXPECT_EQ(t, udptx_udp(&tap.pkt[seen + 1])->check, (__sum16)0xffff);
		KTEST_EXPECT(t, fx_csum_ok(&tap.pkt[seen + 1], 10, IPPROTO_UDP));

		KTEST_EXPECT_EQ(t, udptx_setopt(s, SOL_SOCKET, SO_NO_CHECK, 1), 0);
		KTEST_EXPECT_EQ(t, send("nc", 2), 2);
		KTEST_ASSERT(t, udptx_tap_wait(&tap, seen + 3));
		KTEST_EXPECT_EQ(t, udptx_udp(&tap.pkt[seen + 2])->check, 0);
		sock_release(s);
	}
	udptx_tap_stop(&tap);
	lo->features = saved;
	netdev_xmit_plain_update(lo);
	sock_release(r);
}

// A send that finds no room in the send buffer fails and is counted.
static void send_buffer_errors_counted(struct ktest *t)
{
	struct socket *s = udptx_sock(t, IPPROTO_UDP);

	if (!s)
		return;
	unsigned long before = fx_udp_mib(UDP_MIB_SNDBUFERRORS, false);
	s->sk->sk_sndbuf = 0;
	KTEST_EXPECT_EQ(t, udptx_sendto(s, "x", 1, lo1, 9, MSG_DONTWAIT), -EAGAIN);
	KTEST_EXPECT_EQ(t, fx_udp_mib(UDP_MIB_SNDBUFERRORS, false), before + 1);
	sock_release(s);
}

// The UDP-level options: what a set keeps, what it refuses, and how a get reports it.
static void udp_options_set_and_get(struct ktest *t)
{
	static const struct {
		int proto;
		int opt;
		int set;
		int set_err;
		int want; // value read back (when the set succeeded)
	} cases[] = {
		{ IPPROTO_UDP, UDP_CORK, 5, 0, 1 },
		{ IPPROTO_UDP, UDP_ENCAP, 0, 0, 0 },
		{ IPPROTO_UDP, UDP_ENCAP, 2, 0, 2 },
		{ IPPROTO_UDP, UDP_ENCAP, 3, 0, 3 },
		{ IPPROTO_UDP, UDP_ENCAP, 4, -ENOPROTOOPT, 0 },
		{ IPPROTO_UDP, UDP_NO_CHECK6_TX, 7, 0, 1 },
		{ IPPROTO_UDP, UDP_NO_CHECK6_RX, 1, 0, 1 },
		{ IPPROTO_UDP, UDPLITE_SEND_CSCOV, 20, -ENOPROTOOPT, 0 },
		{ IPPROTO_UDP, UDPLITE_RECV_CSCOV, 20, -ENOPROTOOPT, 0 },
		{ IPPROTO_UDP, 77, 1, -ENOPROTOOPT, 0 },
		{ IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, 0, 0, 0 },
		{ IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, 3, 0, 8 },
		{ IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, -5, 0, 8 },
		{ IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, 20, 0, 20 },
		{ IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, 70000, 0, 65535 },
		{ IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, 7, 0, 8 },
		{ IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, 65536, 0, 65535 },
		{ IPPROTO_UDPLITE, UDP_CORK, 1, 0, 1 },
	};

	for (const auto &c : cases) {
		struct socket *s = udptx_sock(t, c.proto);
		int level = c.proto == IPPROTO_UDP ? SOL_UDP : SOL_UDPLITE;
		int val = -1;

		if (!s)
			return;
		int err = udptx_setopt(s, level, c.opt, c.set);
		KTEST_EXPECT_MSG(t, err == c.set_err, "proto %d opt %d set %d: %d", c.proto, c.opt,
				 c.set, err);
		if (c.opt == 77) {
			KTEST_EXPECT_EQ(t, udptx_getopt(s, level, c.opt, &val), -ENOPROTOOPT);
		} else {
			KTEST_EXPECT_EQ(t, udptx_getopt(s, level, c.opt, &val), 0);
			KTEST_EXPECT_MSG(t, val == c.want, "proto %d opt %d set %d: read %d", c.proto,
					 c.opt, c.set, val);
		}
		if (c.proto == IPPROTO_UDPLITE && !c.set_err) {
			u8 flag = c.opt == UDPLITE_SEND_CSCOV ? UDPLITE_SEND_CC
				  : c.opt == UDPLITE_RECV_CSCOV ? UDPLITE_RECV_CC : 0;
			KTEST_EXPECT_EQ(t, udp_sk(s->sk)->pcflag, (u8)(UDPLITE_BIT | flag));
		}
		sock_release(s);
	}
}

// Option lengths: a set needs four bytes; a get copies at most four and says how many.
static void udp_option_lengths(struct ktest *t)
{
	struct socket *s = udptx_sock(t, IPPROTO_UDPLITE);
	int val = 0x1234;
	union {
		int v;
		u8 b[8];
	} out;
	int len;

	if (!s)
		return;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_UDPLITE, UDPLITE_SEND_CSCOV, (char *)&val, 3),
			-EINVAL);
	KTEST_EXPECT_EQ(t, udp_sk(s->sk)->pcslen, 0);
	KTEST_EXPECT_EQ(t, udptx_setopt(s, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 0x1234), 0);

	static const struct {
		int len_in;
		int len_out;
	} lens[] = { { 8, 4 }, { 4, 4 }, { 2, 2 }, { 0, 0 }, { -1, 4 } };
	for (const auto &l : lens) {
		memset(out.b, 0xee, sizeof(out.b));
		len = l.len_in;
		KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_UDPLITE, UDPLITE_SEND_CSCOV, (char *)out.b,
						     &len),
				0);
		KTEST_EXPECT_EQ(t, len, l.len_out);
		int v = 0x1234;
		KTEST_EXPECT(t, !memcmp(out.b, &v, (size_t)l.len_out));
		KTEST_EXPECT_EQ(t, out.b[l.len_out], 0xee);
	}
	sock_release(s);
}

// UDP-Lite sends: the coverage the sender asks for goes into the length field and bounds the
// checksum (always computed in software), counted as UDP-Lite.
static void udplite_coverage_end_to_end(struct ktest *t)
{
	static struct udptx_tap tap;
	static const struct {
		int send_cov; // -1: option not set
		u16 want_len_field;
		int want_covered;
	} cases[] = {
		{ -1, 108, 108 },
		{ 20, 20, 20 },
		{ 0, 0, 108 },
		{ 200, 108, 108 },
									};
	char out[100];

	for (int i = 0; i < 100; i++)
		out[i] = (char)(i * 3 + 1);
	for (const auto &c : cases) {
		u16 port;
		struct socket *r = fx_receiver(t, IPPROTO_UDPLITE, &port);
		struct socket *s = udptx_sock(t, IPPROTO_UDPLITE);

		if (!r || !s)
			return;
		KTEST_EXPECT_EQ(t, s->sk->sk_protocol, IPPROTO_UDPLITE);
		if (c.send_cov >= 0)
			KTEST_EXPECT_EQ(t, udptx_setopt(s, SOL_UDPLITE, UDPLITE_SEND_CSCOV, c.send_cov), 0);
		unsigned long lite_out = fx_udp_mib(UDP_MIB_OUTDATAGRAMS, true);
		unsigned long udp_out = fx_udp_mib(UDP_MIB_OUTDATAGRAMS, false);

		udptx_tap_start(&tap, port);
		KTEST_EXPECT_EQ(t, udptx_sendto(s, out, sizeof(out), lo1, port, 0), 100);
		bool seen = udptx_tap_wait(&tap, 1);
		udptx_tap_stop(&tap);
		KTEST_EXPECT(t, seen);
		if (seen) {
			const struct udptx_pkt *p = &tap.pkt[0];
			const struct iphdr *iph = (const struct iphdr *)p->data;

			KTEST_EXPECT_EQ(t, iph->protocol, (u8)IPPROTO_UDPLITE);
			KTEST_EXPECT_EQ(t, ntohs(udptx_udp(p)->len), c.want_len_field);
			KTEST_EXPECT(t, fx_csum_ok(p, c.want_covered, IPPROTO_UDPLITE));
		}
		KTEST_EXPECT_EQ(t, fx_udp_mib(UDP_MIB_OUTDATAGRAMS, true), lite_out + 1);
		KTEST_EXPECT_EQ(t, fx_udp_mib(UDP_MIB_OUTDATAGRAMS, false), udp_out);

		sock_release(s);
		sock_release(r);
	}
}

// Unconnected sends to local destinations keep their last route: every datagram still leaves
// for the address its own call named, and a route that went away is not used again.
static void unconnected_sends_follow_their_route(struct ktest *t)
{
	const __be32 lo2 = udptx_ip(127, 0, 0, 2), extra = udptx_ip(10, 213, 0, 1);
	const __be32 dests[] = { lo1, lo1, lo2, lo1, lo2, lo2, extra, extra };
	struct net_device *lo = init_net.loopback_dev;
	struct socket *r = udptx_sock(t, IPPROTO_UDP);
	struct socket *s = udptx_sock(t, IPPROTO_UDP);
	static struct udptx_tap tap;

	KTEST_ASSERT(t, r && s && udptx_bind(r, 0, 0) == 0);
	u16 port = udptx_port(r);
	KTEST_ASSERT(t, ifa_add(lo, extra, 32, RT_SCOPE_HOST) == 0);
	udptx_tap_start(&tap, port);
	for (__be32 to : dests)
		KTEST_EXPECT_EQ(t, udptx_sendto(s, "k", 1, to, port, 0), 1);
	KTEST_EXPECT(t, udptx_tap_wait(&tap, ARRAY_SIZE(dests)));
	for (int i = 0; i < tap.count; i++) {
		const struct iphdr *iph = (const struct iphdr *)tap.pkt[i].data;

		KTEST_EXPECT_MSG(t, iph->daddr == dests[i], "datagram %d to %pI4, sent to %pI4", i,
				 &iph->daddr, &dests[i]);
	}
	// The address's local route goes with it.
	KTEST_EXPECT_EQ(t, ifa_del(lo, extra), 0);
	KTEST_EXPECT_EQ(t, udptx_sendto(s, "k", 1, extra, port, 0), -ENETUNREACH);
	msleep(20);
	KTEST_EXPECT_EQ(t, tap.count, (int)ARRAY_SIZE(dests));
	udptx_tap_stop(&tap);
	sock_release(s);
	sock_release(r);
}

// The socket's IP settings shape every datagram, from its first send (whose route is looked up)
// to the ones that find the socket's route kept, connected or not; flags that ask more of the
// send change nothing else. A datagram that carries DF and may not be fragmented takes the
// socket's own identifiers (a connected socket's count up, an unconnected one's are 0); one the
// host may fragment takes its stream's.
static void sends_keep_the_socket_settings(struct ktest *t)
{
	static struct udptx_tap tap;
	const struct {
		const char *what;
		int opt; // an IP-level option, 0 for none
		int val;
		int flags;
		u8 tos, ttl;
		bool df;
		bool own_ids; // identifiers from the socket
		bool may_fragment; // the buffer's mark
	} cases[] = {
		{ "defaults", 0, 0, 0, 0, 64, true, false, true },
		{ "TOS", IP_TOS, 0x10, 0, 0x10, 64, true, false, true },
		{ "TTL", IP_TTL, 9, 0, 0, 9, true, false, true },
		{ "no path MTU discovery", IP_MTU_DISCOVER, IP_PMTUDISC_DONT, 0, 0, 64, false, false,
		  true },
		{ "path MTU discovery done", IP_MTU_DISCOVER, IP_PMTUDISC_DO, 0, 0, 64, true, true,
		  false },
		{ "path MTU probe", IP_MTU_DISCOVER, IP_PMTUDISC_PROBE, 0, 0, 64, true, true, false },
		{ "interface MTU", IP_MTU_DISCOVER, IP_PMTUDISC_INTERFACE, 0, 0, 64, false, false,
		  false },
		{ "omitted", IP_MTU_DISCOVER, IP_PMTUDISC_OMIT, 0, 0, 64, false, false, true },
		{ "past the routing table", 0, 0, MSG_DONTROUTE, 0, 64, true, false, true },
		{ "with confirm", 0, 0, MSG_CONFIRM, 0, 64, true, false, true },
	};
	u16 port;
	struct socket *r = fx_receiver(t, IPPROTO_UDP, &port);

	KTEST_ASSERT(t, r);
	for (int connected = 0; connected < 2; connected++) {
		for (const auto &c : cases) {
			struct socket *s = udptx_sock(t, IPPROTO_UDP);

			KTEST_ASSERT(t, s);
			if (c.opt)
				KTEST_EXPECT_EQ(t, udptx_setopt(s, SOL_IP, c.opt, c.val), 0);
			if (connected)
				KTEST_EXPECT_EQ(t, udptx_connect(s, lo1, port), 0);
			udptx_tap_start(&tap, port);
			for (int i = 0; i < 3; i++)
				KTEST_EXPECT_EQ(t, connected ? udptx_send(s, "set", 3, nullptr, c.flags)
							     : udptx_sendto(s, "set", 3, lo1, port, c.flags),
						3);
			KTEST_EXPECT_MSG(t, udptx_tap_wait(&tap, 3), "%s: datagrams lost", c.what);
			bool ids_zero = true;
			for (int i = 0; i < tap.count; i++) {
				const struct iphdr *iph = (const struct iphdr *)tap.pkt[i].data;
				u16 id = ntohs(iph->id);

				KTEST_EXPECT_MSG(t, iph->tos == c.tos && iph->ttl == c.ttl &&
							    !!(iph->frag_off & htons(IP_DF)) == c.df &&
							    tap.pkt[i].ignore_df == c.may_fragment,
						 "%s, %s, datagram %d: tos %#x ttl %u frag %#x mark %d",
						 c.what, connected ? "connected" : "unconnected", i,
						 iph->tos, iph->ttl, ntohs(iph->frag_off),
						 tap.pkt[i].ignore_df);
				ids_zero = ids_zero && !id;
				if (i && (connected || !c.own_ids)) {
					u16 prev = ntohs(((const struct iphdr *)tap.pkt[i - 1].data)->id);

					KTEST_EXPECT_MSG(t, id == (u16)(prev + 1),
							 "%s, %s, datagram %d: id %u after %u", c.what,
							 connected ? "connected" : "unconnected", i, id,
							 prev);
				}
			}
			// A stream's identifiers counting up from 0 would be zero once at most.
			KTEST_EXPECT_MSG(t, ids_zero == (c.own_ids && !connected), "%s, %s: ids %s0",
					 c.what, connected ? "connected" : "unconnected",
					 ids_zero ? "" : "not ");
			udptx_tap_stop(&tap);
			sock_release(s);
		}
	}
	sock_release(r);
}

// A route's own metrics shape its datagrams as the socket's settings do: its hop limit is the
// TTL of a socket that set none, and its locked MTU takes DF off a socket that only wants path
// MTU discovery, not one that asked for it outright. Both kinds of send, first and kept routes.
static void sends_follow_the_route_metrics(struct ktest *t)
{
	static struct udptx_tap tap;
	static u32 metrics[RTAX_MAX];
	const __be32 extra = udptx_ip(10, 213, 0, 4);
	const struct {
		const char *what;
		u32 hoplimit, lock;
		int mode;
		u8 ttl;
		bool df;
	} cases[] = {
		{ "defaults", 0, 0, IP_PMTUDISC_WANT, 64, true },
		{ "hop limit", 7, 0, IP_PMTUDISC_WANT, 7, true },
		{ "locked MTU", 0, 1 << RTAX_MTU, IP_PMTUDISC_WANT, 64, false },
		{ "locked MTU, discovery done", 0, 1 << RTAX_MTU, IP_PMTUDISC_DO, 64, true },
		{ "hop limit, own TTL", 7, 0, IP_PMTUDISC_WANT, 9, true },
	};
	struct net_device *lo = init_net.loopback_dev;
	struct socket *r = udptx_sock(t, IPPROTO_UDP);

	KTEST_ASSERT(t, r && udptx_bind(r, 0, 0) == 0);
	KTEST_ASSERT(t, ifa_add(lo, extra, 32, RT_SCOPE_HOST) == 0);
	u16 port = udptx_port(r);
	for (const auto &c : cases) {
		for (int connected = 0; connected < 2; connected++) {
			struct socket *s = udptx_sock(t, IPPROTO_UDP);

			KTEST_ASSERT(t, s);
			KTEST_EXPECT_EQ(t, udptx_setopt(s, SOL_IP, IP_MTU_DISCOVER, c.mode), 0);
			if (c.ttl != 64 && c.ttl != c.hoplimit)
				KTEST_EXPECT_EQ(t, udptx_setopt(s, SOL_IP, IP_TTL, c.ttl), 0);
			if (connected)
				KTEST_EXPECT_EQ(t, udptx_connect(s, extra, port), 0);
			// The first send finds the route the later ones keep; it is the entry cached
			// for the address, which the case gives its metrics until it ends.
			KTEST_EXPECT_EQ(t, udptx_sendto(s, "m", 1, extra, port, 0), 1);
			struct rtable *rt = ip_route_output(&init_net, extra, 0, 0, 0);
			KTEST_ASSERT(t, !IS_ERR(rt));
			unsigned long saved = rt->dst._metrics;
			memset(metrics, 0, sizeof(metrics));
			metrics[RTAX_HOPLIMIT - 1] = c.hoplimit;
			metrics[RTAX_LOCK - 1] = c.lock;
			dst_init_metrics(&rt->dst, metrics, true);
			udptx_tap_start(&tap, port);
			for (int i = 0; i < 3; i++)
				KTEST_EXPECT_EQ(t, connected ? udptx_send(s, "met", 3, nullptr, 0)
							     : udptx_sendto(s, "met", 3, extra, port, 0),
						3);
			KTEST_EXPECT_MSG(t, udptx_tap_wait(&tap, 3), "%s: datagrams lost", c.what);
			udptx_tap_stop(&tap);
			rt->dst._metrics = saved;
			ip_rt_put(rt);
			for (int i = 0; i < tap.count; i++) {
				const struct iphdr *iph = (const struct iphdr *)tap.pkt[i].data;

				KTEST_EXPECT_MSG(t, iph->ttl == c.ttl &&
							    !!(iph->frag_off & htons(IP_DF)) == c.df,
						 "%s, %s, datagram %d: ttl %u frag %#x", c.what,
						 connected ? "connected" : "unconnected", i, iph->ttl,
						 ntohs(iph->frag_off));
			}
			sock_release(s);
		}
	}
	KTEST_EXPECT_EQ(t, ifa_del(lo, extra), 0);
	sock_release(r);
}

// A socket that asked for a stamp of each datagram's hand-over to the device, with an
// identifier, gets one per datagram on its error queue, numbered from 0 in the order sent, from
// either kind of send.
static void transmit_stamps_number_datagrams(struct ktest *t)
{
	const int flags = SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_SOFTWARE |
			  SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
	u16 port;
	struct socket *r = fx_receiver(t, IPPROTO_UDP, &port);

	KTEST_ASSERT(t, r);
	for (int connected = 0; connected < 2; connected++) {
		const char *kind = connected ? "connected" : "unconnected";
		struct socket *s = udptx_sock(t, IPPROTO_UDP);

		KTEST_ASSERT(t, s);
		KTEST_EXPECT_EQ(t, udptx_setopt(s, SOL_SOCKET, SO_TIMESTAMPING, flags), 0);
		if (connected)
			KTEST_EXPECT_EQ(t, udptx_connect(s, lo1, port), 0);
		for (int i = 0; i < 3; i++)
			KTEST_EXPECT_EQ(t, connected ? udptx_send(s, "ts", 2, nullptr, 0)
						     : udptx_sendto(s, "ts", 2, lo1, port, 0),
					2);
		for (u32 i = 0; i < 4; i++) {
			struct msghdr msg = {};
			struct kvec vec;
			char buf[8];
			unsigned char control[128];

			vec = { buf, sizeof(buf) };
			msg.msg_control = control;
			msg.msg_controllen = sizeof(control);
			int n = kernel_recvmsg(s, &msg, &vec, 1, sizeof(buf),
					       MSG_ERRQUEUE | MSG_DONTWAIT);
			if (i == 3) {
				KTEST_EXPECT_MSG(t, n == -EAGAIN, "%s: a fourth stamp (%d)", kind, n);
				break;
			}
			KTEST_EXPECT_MSG(t, n >= 0, "%s, stamp %u: %d", kind, i, n);
			// The control messages the call wrote, from the buffer's start.
			struct msghdr got = {};
			got.msg_control = control;
			got.msg_controllen = sizeof(control) - msg.msg_controllen;
			const struct sock_extended_err *ee = nullptr;
			for (struct cmsghdr *cm = CMSG_FIRSTHDR(&got); cm; cm = cmsg_nxthdr(&got, cm))
				if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR)
					ee = (const struct sock_extended_err *)CMSG_DATA(cm);
			KTEST_EXPECT_MSG(t, ee && ee->ee_origin == SO_EE_ORIGIN_TIMESTAMPING &&
						    ee->ee_info == SCM_TSTAMP_SCHED && ee->ee_data == i,
					 "%s, stamp %u: origin %d info %u id %u", kind, i,
					 ee ? ee->ee_origin : -1, ee ? ee->ee_info : 0,
					 ee ? ee->ee_data : 0);
		}
		sock_release(s);
	}
	sock_release(r);
}

// A connected socket's route that went away with its address is not used again: the send
// looks the route up afresh, from a source address that is no longer the host's.
static void connected_send_drops_a_stale_route(struct ktest *t)
{
	const __be32 extra = udptx_ip(10, 213, 0, 2);
	struct net_device *lo = init_net.loopback_dev;
	struct socket *r = udptx_sock(t, IPPROTO_UDP);
	struct socket *s = udptx_sock(t, IPPROTO_UDP);
	char buf[8];

	KTEST_ASSERT(t, r && s && udptx_bind(r, 0, 0) == 0);
	KTEST_ASSERT(t, ifa_add(lo, extra, 32, RT_SCOPE_HOST) == 0);
	KTEST_EXPECT_EQ(t, udptx_connect(s, extra, udptx_port(r)), 0);
	KTEST_EXPECT_EQ(t, udptx_send(s, "a", 1, nullptr, 0), 1);
	KTEST_EXPECT_EQ(t, udptx_send(s, "b", 1, nullptr, 0), 1);
	KTEST_EXPECT_EQ(t, ifa_del(lo, extra), 0);
	KTEST_EXPECT_EQ(t, udptx_send(s, "c", 1, nullptr, 0), -EINVAL);
	int got = 0;
	for (;;) {
		struct msghdr msg = {};
		struct kvec vec = { buf, sizeof(buf) };

		if (kernel_recvmsg(r, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT) != 1)
			break;
		KTEST_EXPECT_EQ(t, buf[0], (char)('a' + got));
		got++;
	}
	KTEST_EXPECT_EQ(t, got, 2);
	sock_release(s);
	sock_release(r);
}

// A connected send holds the kept route for its datagram, and the datagram gives the hold back
// on its way to the reader: once the datagrams are read, the route's count is what it was.
static void connected_send_gives_its_route_back(struct ktest *t)
{
	struct socket *r = udptx_sock(t, IPPROTO_UDP);
	struct socket *s = udptx_sock(t, IPPROTO_UDP);
	char buf[8];

	KTEST_ASSERT(t, r && s && udptx_bind(r, lo1, 0) == 0);
	KTEST_ASSERT(t, udptx_connect(s, lo1, udptx_port(r)) == 0);
	struct dst_entry *dst = READ_ONCE(s->sk->sk_dst_cache);
	KTEST_ASSERT(t, dst != nullptr);
	int before = atomic_read(&dst->__refcnt);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, udptx_send(s, "abc", 3, nullptr, 0), 3);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, udptx_recv(r, buf, sizeof(buf), nullptr), 3);
	KTEST_EXPECT_EQ(t, READ_ONCE(s->sk->sk_dst_cache), dst);
	KTEST_EXPECT_EQ(t, atomic_read(&dst->__refcnt), before);
	sock_release(s);
	sock_release(r);
}

// One datagram into buf with control messages in control; its length, the control bytes used
// in *used.
static int fx_recv_control(struct socket *s, void *buf, size_t len, void *control, size_t clen,
			   size_t *used)
{
	struct msghdr msg = {};
	struct kvec vec = { buf, len };

	msg.msg_control = control;
	msg.msg_controllen = clen;
	int n = kernel_recvmsg(s, &msg, &vec, 1, len, MSG_DONTWAIT);
	*used = clen - msg.msg_controllen;
	return n;
}

// The first SOL_SOCKET control message's type, 0 for none.
static int fx_cmsg_type(void *control, size_t used, u32 *value)
{
	struct cmsghdr *cm = (struct cmsghdr *)control;

	if (used < sizeof(*cm) || cm->cmsg_level != SOL_SOCKET)
		return 0;
	if (value && cm->cmsg_len >= CMSG_LEN(sizeof(u32)))
		memcpy(value, CMSG_DATA(cm), sizeof(u32));
	return cm->cmsg_type;
}

// A receiver gets the stamps it asked for with each datagram, the count of datagrams dropped
// before one when it asked for that, and no control message when it asked for nothing.
static void receive_stamps_and_drop_counts(struct ktest *t)
{
	static const struct {
		const char *what;
		int opt, val;
		int type; // of the control message, 0: none
	} cases[] = {
		{ "nothing asked", 0, 0, 0 },
		{ "SO_TIMESTAMP", SO_TIMESTAMP, 1, SCM_TIMESTAMP },
		{ "SO_TIMESTAMPNS", SO_TIMESTAMPNS, 1, SO_TIMESTAMPNS },
		{ "software receive stamps", SO_TIMESTAMPING,
		  SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE, SCM_TIMESTAMPING },
		{ "drop counts, none dropped", SO_RXQ_OVFL, 1, 0 },
	};
	static char buf[600], control[128];
	size_t used;
	u16 port;

	for (const auto &c : cases) {
		struct socket *r = fx_receiver(t, IPPROTO_UDP, &port);
		struct socket *s = udptx_sock(t, IPPROTO_UDP);

		KTEST_ASSERT(t, r && s);
		if (c.opt)
			KTEST_EXPECT_EQ(t, udptx_setopt(r, SOL_SOCKET, c.opt, c.val), 0);
		KTEST_EXPECT_EQ(t, udptx_sendto(s, "x", 1, lo1, port, 0), 1);
		KTEST_EXPECT_EQ(t, fx_recv_control(r, buf, sizeof(buf), control, sizeof(control), &used), 1);
		KTEST_EXPECT_MSG(t, fx_cmsg_type(control, used, nullptr) == c.type,
				 "%s: control message %d, %zu bytes", c.what,
				 fx_cmsg_type(control, used, nullptr), used);
		sock_release(s);
		sock_release(r);
	}

	// A full queue drops; the next datagram that fits says how many went before it.
	struct socket *r = fx_receiver(t, IPPROTO_UDP, &port);
	struct socket *s = udptx_sock(t, IPPROTO_UDP);
	int queued = 0, dropped;
	u32 count = 0;

	KTEST_ASSERT(t, r && s);
	KTEST_EXPECT_EQ(t, udptx_setopt(r, SOL_SOCKET, SO_RXQ_OVFL, 1), 0);
	r->sk->sk_rcvbuf = 4096;
	for (int i = 0; i < 20; i++)
		KTEST_EXPECT_EQ(t, udptx_sendto(s, buf, 500, lo1, port, 0), 500);
	dropped = atomic_read(&r->sk->sk_drops);
	KTEST_EXPECT_GT(t, dropped, 0);
	KTEST_EXPECT_EQ(t, fx_recv_control(r, buf, sizeof(buf), control, sizeof(control), &used), 500);
	KTEST_EXPECT_EQ(t, fx_cmsg_type(control, used, nullptr), 0);
	KTEST_EXPECT_EQ(t, udptx_sendto(s, buf, 500, lo1, port, 0), 500);
	while (fx_recv_control(r, buf, sizeof(buf), control, sizeof(control), &used) == 500) {
		queued++;
		if (fx_cmsg_type(control, used, &count) == SO_RXQ_OVFL)
			break;
	}
	KTEST_EXPECT_GT(t, queued, 0);
	KTEST_EXPECT_EQ(t, count, (u32)dropped);
	sock_release(s);
	sock_release(r);
}

// A probe (MSG_PROBE) is answered as sent and builds nothing: no datagram reaches the wire, none
// counts and no send memory stays charged, on either kind of socket and either protocol, with
// or without MSG_CONFIRM; the socket's next plain send still leaves.
static void probes_send_nothing(struct ktest *t)
{
	static struct udptx_tap tap;
	static const struct {
		const char *what;
		int proto;
		bool connected;
		size_t len;
		int flags;
	} cases[] = {
		{ "unconnected", IPPROTO_UDP, false, 100, MSG_PROBE },
		{ "connected", IPPROTO_UDP, true, 100, MSG_PROBE },
		{ "empty", IPPROTO_UDP, false, 0, MSG_PROBE },
		{ "with confirm", IPPROTO_UDP, false, 100, MSG_PROBE | MSG_CONFIRM },
		{ "empty with confirm", IPPROTO_UDP, true, 0, MSG_PROBE | MSG_CONFIRM },
		{ "UDP-Lite", IPPROTO_UDPLITE, false, 100, MSG_PROBE },
	};
	char buf[100] = { 'p' };

	for (const auto &c : cases) {
		u16 port;
		struct socket *r = fx_receiver(t, c.proto, &port);
		struct socket *s = udptx_sock(t, c.proto);

		KTEST_ASSERT(t, r && s);
		if (c.connected)
			KTEST_EXPECT_EQ(t, udptx_connect(s, lo1, port), 0);
		udptx_tap_start(&tap, port);
		bool lite = c.proto == IPPROTO_UDPLITE;
		unsigned long sent = fx_udp_mib(UDP_MIB_OUTDATAGRAMS, lite);
		int n = c.connected ? udptx_send(s, buf, c.len, nullptr, c.flags)
				    : udptx_sendto(s, buf, c.len, lo1, port, c.flags);
		KTEST_EXPECT_MSG(t, n == (int)c.len, "%s: %d", c.what, n);
		KTEST_EXPECT_MSG(t, fx_udp_mib(UDP_MIB_OUTDATAGRAMS, lite) == sent, "%s", c.what);
		KTEST_EXPECT_MSG(t, sk_wmem_alloc_get(s->sk) == 0, "%s", c.what);
		n = c.connected ? udptx_send(s, buf, 1, nullptr, 0)
				: udptx_sendto(s, buf, 1, lo1, port, 0);
		KTEST_EXPECT_MSG(t, n == 1, "%s: %d", c.what, n);
		KTEST_EXPECT_MSG(t, udptx_tap_wait(&tap, 1), "%s", c.what);
		msleep(20);
		KTEST_EXPECT_MSG(t, tap.count == 1 && tap.pkt[0].len == 29, "%s: %d seen", c.what,
				 tap.count);
		udptx_tap_stop(&tap);
		sock_release(s);
		sock_release(r);
	}
}

// What a buffer's last user may leave in its shared info: all it clears but the fragment list,
// which a kept buffer has empty.
static void fx_dirty_shinfo(struct sk_buff *skb, u8 fill)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	memset(shinfo, fill, offsetof(struct skb_shared_info, dataref) + sizeof(shinfo->dataref));
	shinfo->frag_list = NULL;
}

// The datagram build's spare is set up without the five words the build stores itself (owner,
// destructor, length, priority, mark): every other byte of the header, and the shared info,
// must come out as the full set-up leaves them, whatever the buffer's last user left there.
static void spare_set_up_for_the_build(struct ktest *t)
{
	static const u8 fills[] = { 0x00, 0xa5, 0xff };
	constexpr size_t dirty = offsetof(struct sk_buff, tail);
	static const size_t left[] = { offsetof(struct sk_buff, sk),
				       offsetof(struct sk_buff, destructor),
				       offsetof(struct sk_buff, len),
				       offsetof(struct sk_buff, priority),
				       offsetof(struct sk_buff, mark) };
	struct sk_buff *skb = alloc_skb(600, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	static struct sk_buff full, taken;
	static struct skb_shared_info full_info;
	// The header as a used buffer leaves it: every cleared word dirty, the pointers moved.
	auto dirty_up = [&](u8 fill) {
		memset(skb, fill, dirty);
		fx_dirty_shinfo(skb, fill);
		skb->tail += 3;
		skb->data += 5;
		skb->truesize = 1;
	};
	for (u8 fill : fills) {
		dirty_up(fill);
		skb_reinit_header(skb);
		full = *skb;
		full_info = *skb_shinfo(skb);

		dirty_up(fill);
		skb_reinit_header_taken(skb);
		taken = *skb;
		const u8 *a = (const u8 *)&full, *b = (const u8 *)&taken;
		for (size_t i = 0; i < sizeof(full); i++) {
			bool taker = false;
			for (size_t w : left)
				taker = taker || (i >= w && i < w + sizeof(u32));
			if (!taker)
				KTEST_EXPECT_MSG(t, a[i] == b[i], "fill %#x: byte %zu is %#x, set up %#x",
						 fill, i, b[i], a[i]);
		}
		KTEST_EXPECT_MSG(t, !memcmp(&full_info, skb_shinfo(skb), sizeof(full_info)),
				 "fill %#x: shared info differs", fill);
	}
	skb_reinit_header(skb);
	kfree_skb(skb);
}

KTEST_SUITE(udp_send, KTEST_CASE(send_reaches_the_wire), KTEST_CASE(send_errors),
	    KTEST_CASE(corked_sends_make_one_datagram), KTEST_CASE(checksum_on_the_wire),
	    KTEST_CASE(send_buffer_errors_counted), KTEST_CASE(udp_options_set_and_get),
	    KTEST_CASE(udp_option_lengths), KTEST_CASE(udplite_coverage_end_to_end),
	    KTEST_CASE(unconnected_sends_follow_their_route),
	    KTEST_CASE(sends_keep_the_socket_settings), KTEST_CASE(sends_follow_the_route_metrics),
	    KTEST_CASE(transmit_stamps_number_datagrams),
	    KTEST_CASE(connected_send_drops_a_stale_route),
	    KTEST_CASE(connected_send_gives_its_route_back),
	    KTEST_CASE(receive_stamps_and_drop_counts), KTEST_CASE(probes_send_nothing),
	    KTEST_CASE(spare_set_up_for_the_build));
