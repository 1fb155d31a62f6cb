// Raw IPv4 sockets: which sockets input hands a packet to (protocol, addresses, device, ICMP
// filter), what a reader gets, binding, the ICMP filter option, header-included sends and
// their refusals, ICMP errors on the error queue, and /proc/net/raw. Packets reach delivery
// either as IP input hands them (fixture) or over loopback through the whole stack.
#include "ip_sock_fixture.h"
#include <net/route.h>
#include <net/tcp_states.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/ktest_file.h>
#include <norvo/syscalls.h>
#include <norvo/fcntl.h>
#include <norvo/stat.h>
#include <asm/ioctls.h>
#include "devinet_fixture.h"
#include "../core/dev_fixture.h"

// ---- delivery ------------------------------------------------------------------------------

// Every matching socket gets its own copy; the ICMP filter of one socket hides the types it
// names from that socket only, types from 32 up always pass, and a message too short to carry
// an ICMP header reaches no ICMP socket (the protocol still counts as served).
static void icmp_copies_and_filter(struct ktest *t)
{
	static const struct {
		u8 type;
		unsigned int plen;
		u32 filter_b;
		int delivered;
		bool a_gets, b_gets;
	} cases[] = {
		{ ICMP_ECHOREPLY, 8, 0, 1, true, true },
		{ ICMP_ECHOREPLY, 8, 1u << ICMP_ECHOREPLY, 1, true, false },
		{ ICMP_ECHO, 8, 1u << ICMP_ECHOREPLY, 1, true, true },
		{ ICMP_ECHO, 8, 0xffffffffu, 1, true, false },
		{ 40, 8, 0xffffffffu, 1, true, true },
		{ ICMP_ECHO, 4, 0, 1, false, false },
	};
	struct socket *a = ipsk_socket(t, SOCK_RAW, IPPROTO_ICMP);
	struct socket *b = ipsk_socket(t, SOCK_RAW, IPPROTO_ICMP);
	u8 buf[128];

	KTEST_ASSERT(t, a && b);
	for (const auto &c : cases) {
		struct sockaddr_in from = {};
		u32 f = c.filter_b;

		KTEST_EXPECT_EQ(t, kernel_setsockopt(b, SOL_RAW, ICMP_FILTER, (char *)&f,
						     sizeof(f)), 0);
		int d = ipsk_deliver_icmp(IPSK_IP4(127, 0, 0, 9), IPSK_LO, c.type, 0, c.plen);
		KTEST_EXPECT_MSG(t, d == c.delivered, "type %u: delivered %d", c.type, d);

		int got = ipsk_recv(a, buf, sizeof(buf), 0, &from);
		KTEST_EXPECT_MSG(t, (got > 0) == c.a_gets, "type %u filter %x: a got %d", c.type,
				 f, got);
		if (got > 0) {
			// The whole packet from its IP header, with the sender as source.
			KTEST_EXPECT_EQ(t, got, (int)(20 + c.plen));
			KTEST_EXPECT_EQ(t, buf[0], 0x45);
			KTEST_EXPECT_EQ(t, buf[20], c.type);
			KTEST_EXPECT_EQ(t, from.sin_family, AF_INET);
			KTEST_EXPECT_EQ(t, from.sin_addr.s_addr, IPSK_IP4(127, 0, 0, 9));
			KTEST_EXPECT_EQ(t, from.sin_port, 0);
		}
		got = ipsk_recv(b, buf, sizeof(buf));
		KTEST_EXPECT_MSG(t, (got > 0) == c.b_gets, "type %u filter %x: b got %d", c.type,
				 f, got);
	}
	sock_release(a);
	sock_release(b);

	// No raw socket of the protocol: input must answer for it itself.
	u8 pl[8] = {};
	KTEST_EXPECT_EQ(t, ipsk_deliver(ipsk_ip_packet(init_net.loopback_dev, 253, IPSK_LO, IPSK_LO, pl,
						   sizeof(pl))), 0);
}

// A socket sees a packet only when its protocol, bound address, peer and device all fit.
static void delivery_match_rules(struct ktest *t)
{
	static const struct {
		const char *what;
		int protocol; // of the socket
		__be32 rcv_saddr, daddr_peer;
		int bound_dev; // -1: another device than the packet's
		__be32 pkt_src, pkt_dst;
		bool gets;
	} cases[] = {
		{ "plain", 253, 0, 0, 0, IPSK_IP4(127, 0, 0, 7), IPSK_LO, true },
		{ "other protocol", 254, 0, 0, 0, IPSK_IP4(127, 0, 0, 7), IPSK_LO, false },
		{ "bound, to it", 253, IPSK_LO, 0, 0, IPSK_IP4(127, 0, 0, 7), IPSK_LO, true },
		{ "bound, to another", 253, IPSK_LO, 0, 0, IPSK_IP4(127, 0, 0, 7),
		  IPSK_IP4(127, 0, 0, 2), false },
		{ "peer, from it", 253, 0, IPSK_IP4(127, 0, 0, 7), 0, IPSK_IP4(127, 0, 0, 7), IPSK_LO,
		  true },
		{ "peer, from another", 253, 0, IPSK_IP4(127, 0, 0, 7), 0, IPSK_IP4(127, 0, 0, 8),
		  IPSK_LO, false },
		{ "device, the packet's", 253, 0, 0, 1, IPSK_IP4(127, 0, 0, 7), IPSK_LO, true },
		{ "device, another", 253, 0, 0, -1, IPSK_IP4(127, 0, 0, 7), IPSK_LO, false },
	};
	u8 payload[12] = { 1, 2, 3 };
	u8 buf[64];

	for (const auto &c : cases) {
		struct socket *s = ipsk_socket(t, SOCK_RAW, c.protocol);

		KTEST_ASSERT(t, s);
		struct inet_sock *inet = inet_sk(s->sk);
		inet->inet_rcv_saddr = c.rcv_saddr;
		inet->inet_daddr = c.daddr_peer;
		s->sk->sk_bound_dev_if = c.bound_dev == 1 ? init_net.loopback_dev->ifindex
				       : c.bound_dev < 0 ? init_net.loopback_dev->ifindex + 1000
							 : 0;
		int d = ipsk_deliver(ipsk_ip_packet(init_net.loopback_dev, 253, c.pkt_src, c.pkt_dst,
						payload, sizeof(payload)));
		int got = ipsk_recv(s, buf, sizeof(buf));
		KTEST_EXPECT_MSG(t, (got == 32) == c.gets, "%s: got %d", c.what, got);
		KTEST_EXPECT_MSG(t, d == (c.gets ? 1 : 0), "%s: delivered %d", c.what, d);
		sock_release(s);
	}
}

// What a reader is told: truncation, the full length on request, the queue ioctls.
static void recv_truncation_and_ioctls(struct ktest *t)
{
	struct socket *s = ipsk_socket(t, SOCK_RAW, 253);
	u8 payload[40] = {};
	u8 buf[64];
	unsigned int mflags = 0;
	int amount = -1;

	KTEST_ASSERT(t, s);
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(s, FIONREAD, (unsigned long)&amount), 0);
	KTEST_EXPECT_EQ(t, amount, 0);
	KTEST_EXPECT_EQ(t, ipsk_recv(s, buf, sizeof(buf)), -EAGAIN);

	for (int i = 0; i < 2; i++)
		ipsk_deliver(ipsk_ip_packet(init_net.loopback_dev, 253, IPSK_LO, IPSK_LO, payload,
					sizeof(payload)));
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(s, FIONREAD, (unsigned long)&amount), 0);
	KTEST_EXPECT_EQ(t, amount, 60);
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(s, TIOCOUTQ, (unsigned long)&amount), 0);
	KTEST_EXPECT_EQ(t, amount, 0);

	KTEST_EXPECT_EQ(t, ipsk_recv(s, buf, 10, 0, nullptr, nullptr, 0, &mflags), 10);
	KTEST_EXPECT(t, mflags & MSG_TRUNC);
	KTEST_EXPECT_EQ(t, ipsk_recv(s, buf, 10, MSG_TRUNC), 60);
	KTEST_EXPECT_EQ(t, ipsk_recv(s, buf, sizeof(buf), MSG_OOB), -EOPNOTSUPP);
	sock_release(s);
}

// ---- binding and options --------------------------------------------------------------------

static void bind_rules(struct ktest *t)
{
	struct lo_guard lo_up;
	static const struct {
		const char *what;
		__be32 addr;
		int len;
		int err;
		__be32 want_saddr;
	} cases[] = {
		{ "short", IPSK_LO, 15, -EINVAL, 0 },
		{ "local", IPSK_LO, 16, 0, IPSK_LO },
		{ "any", 0, 16, 0, 0 },
		{ "not local", IPSK_IP4(10, 200, 0, 9), 16, -EADDRNOTAVAIL, 0 },
		{ "broadcast", IPSK_IP4(255, 255, 255, 255), 16, 0, 0 },
		{ "multicast", IPSK_IP4(224, 0, 0, 5), 16, 0, 0 },
	};

	for (const auto &c : cases) {
		struct socket *s = ipsk_socket(t, SOCK_RAW, IPPROTO_ICMP);
		struct sockaddr_in sin = {};

		KTEST_ASSERT(t, s);
		// The family is not looked at.
		sin.sin_family = AF_UNSPEC;
		sin.sin_addr.s_addr = c.addr;
		int err = kernel_bind(s, (struct sockaddr *)&sin, c.len);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d", c.what, err);
		if (!err) {
			KTEST_EXPECT_EQ(t, inet_sk(s->sk)->inet_rcv_saddr, c.addr);
			KTEST_EXPECT_EQ(t, inet_sk(s->sk)->inet_saddr, c.want_saddr);
		}
		sock_release(s);
	}
}

static void icmp_filter_option(struct ktest *t)
{
	struct socket *icmp = ipsk_socket(t, SOCK_RAW, IPPROTO_ICMP);
	struct socket *udp = ipsk_socket(t, SOCK_RAW, IPPROTO_UDP);
	u32 f = 0x00000101, got = 0;
	int len;

	KTEST_ASSERT(t, icmp && udp);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(icmp, SOL_RAW, ICMP_FILTER, (char *)&f, 4), 0);
	len = 8;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(icmp, SOL_RAW, ICMP_FILTER, (char *)&got, &len), 0);
	KTEST_EXPECT_EQ(t, len, 4);
	KTEST_EXPECT_EQ(t, got, 0x00000101u);

	// A short set replaces only the bytes given; a short get returns only as many.
	f = 0xffff;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(icmp, SOL_RAW, ICMP_FILTER, (char *)&f, 1), 0);
	KTEST_EXPECT_EQ(t, raw_sk(icmp->sk)->filter.data, 0x000001ffu);
	got = 0;
	len = 2;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(icmp, SOL_RAW, ICMP_FILTER, (char *)&got, &len), 0);
	KTEST_EXPECT_EQ(t, len, 2);
	KTEST_EXPECT_EQ(t, got, 0x01ffu);
	len = -1;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(icmp, SOL_RAW, ICMP_FILTER, (char *)&got, &len),
			-EINVAL);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(icmp, SOL_RAW, 2, (char *)&f, 4), -ENOPROTOOPT);

	KTEST_EXPECT_EQ(t, kernel_setsockopt(udp, SOL_RAW, ICMP_FILTER, (char *)&f, 4),
			-EOPNOTSUPP);
	len = 4;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(udp, SOL_RAW, ICMP_FILTER, (char *)&got, &len),
			-EOPNOTSUPP);
	sock_release(icmp);
	sock_release(udp);
}

// Protocol 255 brings its own header and cannot take router-alert packets; only holders of
// CAP_NET_RAW get raw sockets.
static void protocol_255_and_capability(struct ktest *t)
{
	struct socket *s = ipsk_socket(t, SOCK_RAW, IPPROTO_RAW);
	int val = -1;

	KTEST_ASSERT(t, s);
	KTEST_EXPECT_EQ(t, ipsk_getint(s, SOL_IP, IP_HDRINCL, &val), 0);
	KTEST_EXPECT_EQ(t, val, 1);
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_ROUTER_ALERT, 1), -EINVAL);
	KTEST_EXPECT(t, s->sk->sk_prot == &raw_prot);
	sock_release(s);

	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_NET_RAW);
	const struct cred *old = override_creds(weak);
	struct socket *denied = nullptr;
	int err = __sock_create(&init_net, PF_INET, SOCK_RAW, IPPROTO_ICMP, &denied, 0);
	revert_creds(old);
	put_cred(weak);
	KTEST_EXPECT_EQ(t, err, -EPERM);
	if (!err)
		sock_release(denied);
}

// ---- sending -------------------------------------------------------------------------------

static void fx_hdr(u8 *p, unsigned int ihl, u8 protocol, __be32 saddr, __be32 daddr)
{
	struct iphdr *iph = (struct iphdr *)p;

	iph->version = 4;
	iph->ihl = ihl & 15;
	iph->ttl = 9;
	iph->protocol = protocol;
	iph->saddr = saddr;
	iph->daddr = daddr;
	iph->tot_len = htons(7); // wrong on purpose: the kernel sets it
}

// Refusals of the send path before and after the caller's header is copied; nothing leaves.
static void send_refusals(struct ktest *t)
{
	struct lo_guard lo_up;
	static u8 msg[128];
	static const struct {
		const char *what;
		int ihl; // -1: no header built
		size_t len;
		int flags;
		int namelen;
		u16 family;
		int err;
	} cases[] = {
		{ "16 bytes, shorter than a header", 4, 16, 0, 16, AF_INET, -EINVAL },
		{ "header length 16", 4, 40, 0, 16, AF_INET, -EINVAL },
		{ "header length 60 in 40 bytes", 15, 40, 0, 16, AF_INET, -EINVAL },
		{ "header length 0", 0, 40, 0, 16, AF_INET, -EINVAL },
		{ "out of band", 5, 40, MSG_OOB, 16, AF_INET, -EOPNOTSUPP },
		{ "short address", 5, 40, 0, 8, AF_INET, -EINVAL },
		{ "other family", 5, 40, 0, 16, AF_INET6, -EAFNOSUPPORT },
		{ "no address, not connected", 5, 40, 0, 0, AF_INET, -EDESTADDRREQ },
	};
	struct socket *s = ipsk_socket(t, SOCK_RAW, IPPROTO_RAW);

	KTEST_ASSERT(t, s);
	for (const auto &c : cases) {
		memset(msg, 0, sizeof(msg));
		if (c.ihl >= 0)
			fx_hdr(msg, (unsigned int)c.ihl, 253, 0, IPSK_LO);
		int err = ipsk_send(s, c.namelen ? IPSK_LO : 0, msg, c.len, c.flags, nullptr, 0,
				  c.namelen, c.family);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, want %d", c.what, err, c.err);
	}

	// Longer than any IP datagram.
	KTEST_BIG(u8, big, 65536 + 16);
	fx_hdr(big, 5, 253, 0, IPSK_LO);
	KTEST_EXPECT_EQ(t, ipsk_send(s, IPSK_LO, big, 65536), -EMSGSIZE);

	// Options cannot be added to a header the caller built.
	static const u8 nop4[4] = { 1, 1, 1, 0 };
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_OPTIONS, (char *)nop4, 4), 0);
	fx_hdr(msg, 5, 253, 0, IPSK_LO);
	KTEST_EXPECT_EQ(t, ipsk_send(s, IPSK_LO, msg, 40), -EINVAL);
	sock_release(s);
}

// A header-included send over loopback: the kernel fills the source, total length, an
// identifier and the checksum, and a raw socket of the protocol gets the datagram. The family
// AF_UNSPEC is accepted.
static void hdrincl_send_over_loopback(struct ktest *t)
{
	struct lo_guard lo_up;
	struct socket *tx = ipsk_socket(t, SOCK_RAW, IPPROTO_RAW);
	struct socket *rx = ipsk_socket(t, SOCK_RAW, 253);
	u8 msg[32] = {};
	u8 buf[64];

	KTEST_ASSERT(t, tx && rx);
	static const u16 families[] = { AF_INET, AF_UNSPEC };

	for (u16 family : families) {
		fx_hdr(msg, 5, 253, 0, IPSK_LO);
		memcpy(msg + 20, "raw payload", 12);
		KTEST_EXPECT_EQ(t, ipsk_send(tx, IPSK_LO, msg, sizeof(msg), 0, nullptr, 0, 16, family),
				(int)sizeof(msg));
		int got = ipsk_recv(rx, buf, sizeof(buf));
		KTEST_EXPECT_MSG(t, got == 32, "family %u: got %d", family, got);
		if (got != 32)
			continue;
		struct iphdr *iph = (struct iphdr *)buf;
		KTEST_EXPECT_EQ(t, iph->saddr, IPSK_LO);
		KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), 32);
		KTEST_EXPECT_EQ(t, iph->ttl, 9);
		KTEST_EXPECT_EQ(t, ip_fast_csum(buf, 5), 0);
		KTEST_EXPECT_MEMEQ(t, buf + 20, "raw payload", 12);
	}
	sock_release(tx);
	sock_release(rx);
}

// A kernel-built ICMP echo request over loopback: a raw ICMP socket sees the request it sent
// and the reply ICMP gives, each a copy of the whole packet.
static void icmp_echo_over_loopback(struct ktest *t)
{
	struct lo_guard lo_up;
	struct socket *tx = ipsk_socket(t, SOCK_RAW, IPPROTO_ICMP);
	struct socket *watch = ipsk_socket(t, SOCK_RAW, IPPROTO_ICMP);
	u8 req[16] = { ICMP_ECHO, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g' };
	u8 buf[128];
	bool seen_req = false, seen_reply = false;

	KTEST_ASSERT(t, tx && watch);
	*(__sum16 *)(req + 2) = csum_fold(csum_partial(req, sizeof(req), 0));
	KTEST_EXPECT_EQ(t, ipsk_send(tx, IPSK_LO, req, sizeof(req)), (int)sizeof(req));
	for (int i = 0; i < 2; i++) {
		int got = ipsk_recv(watch, buf, sizeof(buf));

		KTEST_EXPECT_MSG(t, got == 36, "copy %d: %d", i, got);
		if (got != 36)
			break;
		if (buf[20] == ICMP_ECHO)
			seen_req = true;
		if (buf[20] == ICMP_ECHOREPLY && buf[24] == 0x12 && buf[25] == 0x34)
			seen_reply = true;
	}
	KTEST_EXPECT(t, seen_req);
	KTEST_EXPECT(t, seen_reply);
	sock_release(tx);
	sock_release(watch);
}

// A header-included send larger than the device MTU is refused and, with extended errors on,
// leaves a local error naming the destination and the MTU.
static void hdrincl_over_mtu(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "rawm%d");
	static u8 msg[1600];

	KTEST_ASSERT(t, dev);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(dev), 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, ifa_add(dev, IPSK_IP4(10, 77, 0, 1), 24, RT_SCOPE_UNIVERSE), 0);

	struct socket *s = ipsk_socket(t, SOCK_RAW, IPPROTO_RAW);
	struct ipsk_err e;
	KTEST_ASSERT(t, s);
	fx_hdr(msg, 5, 253, 0, IPSK_IP4(10, 77, 0, 2));
	KTEST_EXPECT_EQ(t, ipsk_send(s, IPSK_IP4(10, 77, 0, 2), msg, sizeof(msg)), -EMSGSIZE);
	ipsk_read_err(s, &e);
	KTEST_EXPECT_EQ(t, e.ret, -EAGAIN);

	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_RECVERR, 1), 0);
	KTEST_EXPECT_EQ(t, ipsk_send(s, IPSK_IP4(10, 77, 0, 2), msg, sizeof(msg)), -EMSGSIZE);
	ipsk_read_err(s, &e);
	KTEST_EXPECT_EQ(t, e.ret, 0);
	KTEST_EXPECT(t, e.have_ee);
	KTEST_EXPECT_EQ(t, e.ee.ee_errno, (u32)EMSGSIZE);
	KTEST_EXPECT_EQ(t, e.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
	KTEST_EXPECT_EQ(t, e.ee.ee_info, dev->mtu);
	KTEST_EXPECT_EQ(t, e.from.sin_addr.s_addr, IPSK_IP4(10, 77, 0, 2));
	KTEST_EXPECT_EQ(t, e.offender.sin_family, 0);
	KTEST_EXPECT(t, e.flags & MSG_ERRQUEUE);
	// A probe of the same size is refused the same way; within the MTU it succeeds.
	KTEST_EXPECT_EQ(t, ipsk_send(s, IPSK_IP4(10, 77, 0, 2), msg, dev->mtu, MSG_PROBE),
			(int)dev->mtu);
	sock_release(s);
	tdev_unregister(dev);
}

// ---- ICMP errors ---------------------------------------------------------------------------

// How each ICMP error reaches a raw socket of the quoted protocol: the error queue (with
// extended errors on), sk_err (extended errors on, or a hard error on a connected socket), or
// not at all.
static void icmp_errors_reach_socket(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 type, code;
		bool recverr, connected, hdrincl;
		int queued_errno; // 0: nothing queued
		int sk_err;
	} cases[] = {
		{ "port unreachable", 3, 3, true, false, false, ECONNREFUSED, ECONNREFUSED },
		{ "frag needed", 3, 4, true, false, false, EMSGSIZE, EMSGSIZE },
		{ "net unreachable", 3, 0, true, false, false, ENETUNREACH, ENETUNREACH },
		{ "code above 15", 3, 20, true, false, false, EHOSTUNREACH, EHOSTUNREACH },
		{ "time exceeded", 11, 0, true, false, false, EHOSTUNREACH, EHOSTUNREACH },
		{ "parameter problem", 12, 0, true, false, false, EPROTO, EPROTO },
		{ "source quench", 4, 0, true, false, false, 0, 0 },
		{ "header included", 3, 3, true, false, true, ECONNREFUSED, ECONNREFUSED },
		{ "unconnected, quiet", 3, 3, false, false, false, 0, 0 },
		{ "connected, hard", 3, 3, false, true, false, 0, ECONNREFUSED },
		{ "connected, soft", 3, 0, false, true, false, 0, 0 },
	};
	const __be32 sender = IPSK_IP4(127, 0, 0, 33);
	const __be32 peer = IPSK_IP4(127, 0, 0, 44);

	for (const auto &c : cases) {
		struct socket *s = ipsk_socket(t, SOCK_RAW, 253);
		struct ipsk_err e;

		KTEST_ASSERT(t, s);
		struct sock *sk = s->sk;
		if (c.recverr)
			KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_RECVERR, 1), 0);
		if (c.hdrincl)
			KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, IP_HDRINCL, 1), 0);
		if (c.connected) {
			inet_sk(sk)->inet_daddr = peer;
			sk->sk_state = TCP_ESTABLISHED;
		}
		struct sk_buff *skb = ipsk_icmp_error(sender, IPSK_LO, peer, 253, c.type, c.code,
						    htonl(1400));
		KTEST_ASSERT(t, skb);
		local_bh_disable();
		raw_icmp_error(skb, 253, 1400);
		local_bh_enable();
		kfree_skb(skb);

		KTEST_EXPECT_MSG(t, sk->sk_err == c.sk_err, "%s: sk_err %d", c.what, sk->sk_err);
		ipsk_read_err(s, &e);
		if (!c.queued_errno) {
			KTEST_EXPECT_MSG(t, e.ret == -EAGAIN, "%s: queued %d", c.what, e.ret);
		} else {
			KTEST_EXPECT_MSG(t, e.have_ee, "%s: no record (%d)", c.what, e.ret);
			KTEST_EXPECT_EQ(t, e.ee.ee_errno, (u32)c.queued_errno);
			KTEST_EXPECT_EQ(t, e.ee.ee_origin, SO_EE_ORIGIN_ICMP);
			KTEST_EXPECT_EQ(t, e.ee.ee_type, c.type);
			KTEST_EXPECT_EQ(t, e.ee.ee_code, c.code);
			KTEST_EXPECT_EQ(t, e.ee.ee_info, 1400u);
			KTEST_EXPECT_EQ(t, e.from.sin_addr.s_addr, peer);
			KTEST_EXPECT_EQ(t, e.from.sin_port, 0);
			KTEST_EXPECT_EQ(t, e.offender.sin_family, AF_INET);
			KTEST_EXPECT_EQ(t, e.offender.sin_addr.s_addr, sender);
			// The quoted transport data, or the whole quoted packet for a socket that
			// builds its own headers.
			if (c.hdrincl) {
				KTEST_EXPECT_EQ(t, e.ret, 28);
				KTEST_EXPECT_EQ(t, e.data[0], 0x45);
			} else {
				KTEST_EXPECT_EQ(t, e.ret, 8);
				KTEST_EXPECT_EQ(t, e.data[0], 0x12);
			}
		}
		sock_release(s);
	}
}

// ---- /proc/net/raw -------------------------------------------------------------------------

static void proc_net_raw_format(struct ktest *t)
{
	struct lo_guard lo_up;
	KTEST_BIG(char, text, 4096);
	static char want[160];
	struct socket *s = ipsk_socket(t, SOCK_RAW, IPPROTO_ICMP);
	struct sockaddr_in sin = {};

	KTEST_ASSERT(t, s);
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = IPSK_LO;
	KTEST_EXPECT_EQ(t, kernel_bind(s, (struct sockaddr *)&sin, sizeof(sin)), 0);

	sys_mkdir(ktest_user_str("/kt-raw-proc"), 0755);
	long err = sys_mount(ktest_user_str("proc"), ktest_user_str("/kt-raw-proc"),
			     ktest_user_str("proc"), 0, nullptr);
	KTEST_EXPECT(t, err == 0 || err == -EBUSY);
	long n = ktest_read_file("/kt-raw-proc/net/raw", text, sizeof(text));
	KTEST_ASSERT(t, n > 0);

	static const char header[] = "  sl  local_address rem_address   st tx_queue rx_queue tr "
				     "tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
	KTEST_EXPECT(t, strncmp(text, header, sizeof(header) - 1) == 0);

	// Bucket 1 (ICMP), bound to 127.0.0.1, protocol as the port, closed state 7, uid 0,
	// the socket's inode, two references (the socket and the table).
	snprintf(want, sizeof(want),
		 "   1: 0100007F:0001 00000000:0000 07 00000000:00000000 00:00000000 00000000"
		 "     0        0 %lu 2 ",
		 sock_i_ino(s->sk));
	const char *line = strstr(text, want);
	KTEST_EXPECT_MSG(t, line != nullptr, "no line \"%s\" in:\n%s", want, text);
	if (line) {
		const char *end = strchr(line, '\n');
		KTEST_EXPECT(t, end && end - line > 2 && strncmp(end - 2, " 0", 2) == 0);
	}
	sock_release(s);
}

KTEST_SUITE(raw_sock,
	    KTEST_CASE(icmp_copies_and_filter),
	    KTEST_CASE(delivery_match_rules),
	    KTEST_CASE(recv_truncation_and_ioctls),
	    KTEST_CASE(bind_rules),
	    KTEST_CASE(icmp_filter_option),
	    KTEST_CASE(protocol_255_and_capability),
	    KTEST_CASE(send_refusals),
	    KTEST_CASE(hdrincl_send_over_loopback),
	    KTEST_CASE(icmp_echo_over_loopback),
	    KTEST_CASE(hdrincl_over_mtu),
	    KTEST_CASE(icmp_errors_reach_socket),
	    KTEST_CASE(proc_net_raw_format));
