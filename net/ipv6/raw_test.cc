// Raw IPv6 sockets: which sockets see a delivered packet (protocol, addresses, interface), the
// ICMPv6 type filter, the checksum option and the checksum check on receive, the refusals of
// the send call, and ICMPv6 errors reaching the sockets of the quoted packet.
#include <norvo/slab.h>
#include <net/rawv6.h>
#include <net/ipv6.h>
#include <net/tcp_states.h>
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include "ip6_dgram_fixture.h"
#include "../ipv4/lo_fixture.h"

static constinit const struct in6_addr lo6 = { .in6_u = { .u6_addr8 = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };

// An ICMPv6 message of the given type with a right checksum, delivered from ::1 to ::1.
static int deliver_icmp6(u8 type, unsigned int len = 12)
{
	u8 msg[16] = { type, 0, 0, 0, 0x12, 0x34, 0, 1, 'n', 'o', 'r', 'v' };

	dg6_icmp_csum(msg, len, &lo6, &lo6);
	return dg6_deliver(dg6_packet(init_net.loopback_dev, NEXTHDR_ICMP, &lo6, &lo6, msg, len));
}

// The types queued on sk, in order, as a string of the first bytes ("128,129,").
static void queued_types(struct sock *sk, char *out, size_t size)
{
	u8 buf[32];
	size_t used = 0;
	int n;

	out[0] = 0;
	while ((n = dg6_sk_recv(sk, buf, sizeof(buf))) > 0 && used + 5 < size)
		used += (size_t)snprintf(out + used, size - used, "%u,", buf[0]);
}

// Every matching socket is offered the packet; the filter decides per socket and by type; a
// socket that filters everything still counts as a match.
static void filter_and_delivery(struct ktest *t)
{
	struct sock *all = dg6_sk_new(NEXTHDR_ICMP);
	struct sock *no_req = dg6_sk_new(NEXTHDR_ICMP);
	struct sock *none = dg6_sk_new(NEXTHDR_ICMP);
	struct sock *other = dg6_sk_new(253);
	char got[64];

	KTEST_ASSERT(t, all && no_req && none && other);
	raw6_sk(no_req)->filter.data[128 >> 5] |= 1U << (128 & 31);
	memset(&raw6_sk(none)->filter, 0xff, sizeof(raw6_sk(none)->filter));

	KTEST_EXPECT_EQ(t, deliver_icmp6(ICMPV6_ECHO_REQUEST), 1);
	KTEST_EXPECT_EQ(t, deliver_icmp6(ICMPV6_ECHO_REPLY), 1);
	// Too short to read the type: filtered, yet matched.
	KTEST_EXPECT_EQ(t, deliver_icmp6(ICMPV6_ECHO_REPLY, 2), 1);

	static const struct {
		struct sock **sk;
		const char *want;
	} rows[] = {
		{ &all, "128,129," },
		{ &no_req, "129," },
		{ &none, "" },
		{ &other, "" },
	};
	for (const auto &r : rows) {
		queued_types(*r.sk, got, sizeof(got));
		KTEST_EXPECT_STREQ(t, got, r.want);
	}

	// No socket of that next header: no match.
	u8 body[8] = {};
	KTEST_EXPECT_EQ(t, dg6_deliver(dg6_packet(init_net.loopback_dev, 252, &lo6, &lo6, body, 8)),
			0);

	dg6_sk_free(all);
	dg6_sk_free(no_req);
	dg6_sk_free(none);
	dg6_sk_free(other);
}

// The received datagram starts at the upper-layer header and names its sender.
static void received_datagram(struct ktest *t)
{
	struct sock *sk = dg6_sk_new(NEXTHDR_ICMP);
	struct sockaddr_in6 from = {};
	unsigned int flags = 0;
	u8 buf[32];

	KTEST_ASSERT(t, sk);
	KTEST_EXPECT_EQ(t, deliver_icmp6(ICMPV6_ECHO_REQUEST), 1);
	KTEST_EXPECT_EQ(t, dg6_sk_recv(sk, buf, sizeof(buf), 0, &from), 12);
	KTEST_EXPECT_EQ(t, buf[0], ICMPV6_ECHO_REQUEST);
	KTEST_EXPECT_MEMEQ(t, buf + 8, "norv", 4);
	KTEST_EXPECT_EQ(t, from.sin6_family, AF_INET6);
	KTEST_EXPECT(t, ipv6_addr_equal(&from.sin6_addr, &lo6));
	KTEST_EXPECT_EQ(t, from.sin6_port, 0);

	// A short buffer truncates; MSG_TRUNC asks for the real length.
	KTEST_EXPECT_EQ(t, deliver_icmp6(ICMPV6_ECHO_REQUEST), 1);
	KTEST_EXPECT_EQ(t, dg6_sk_recv(sk, buf, 4, MSG_TRUNC, nullptr, nullptr, 0, &flags), 12);
	KTEST_EXPECT(t, flags & MSG_TRUNC);
	KTEST_EXPECT_EQ(t, dg6_sk_recv(sk, buf, sizeof(buf)), -EAGAIN);
	dg6_sk_free(sk);
}

// A socket sees a packet only when its bound address, connected peer and bound interface
// admit it.
static void socket_match(struct ktest *t)
{
	const struct in6_addr a1 = dg6_addr(1), a2 = dg6_addr(2);
	static const struct {
		const char *what;
		int bound; // 0 none, else the last group of 2001:db8::n
		int peer;
		int dev; // 0 none, 1 the arrival interface, 2 another
		bool match;
	} rows[] = {
		{ "unbound", 0, 0, 0, true },
		{ "bound to the destination", 1, 0, 0, true },
		{ "bound elsewhere", 2, 0, 0, false },
		{ "connected to the source", 0, 2, 0, true },
		{ "connected elsewhere", 0, 1, 0, false },
		{ "on the arrival interface", 0, 0, 1, true },
		{ "on another interface", 0, 0, 2, false },
	};
	u8 body[8] = {};

	for (const auto &r : rows) {
		struct sock *sk = dg6_sk_new(253, false);

		KTEST_ASSERT(t, sk);
		if (r.bound)
			*sk_v6_rcv_saddr_ptr(sk) = dg6_addr((u16)r.bound);
		if (r.peer)
			*sk_v6_daddr_ptr(sk) = dg6_addr((u16)r.peer);
		if (r.dev)
			sk->sk_bound_dev_if = r.dev == 1 ? init_net.loopback_dev->ifindex : 999;
		sk->sk_prot->hash(sk);
		// From 2001:db8::2 to 2001:db8::1.
		int ret = dg6_deliver(dg6_packet(init_net.loopback_dev, 253, &a2, &a1, body, 8));
		KTEST_EXPECT_MSG(t, ret == (int)r.match, "%s: %d", r.what, ret);
		KTEST_EXPECT_MSG(t, (dg6_sk_recv(sk, body, sizeof(body)) == 8) == r.match, "%s",
				 r.what);
		dg6_sk_free(sk);
	}
}

// The checksum option: odd offsets refused, negative switches off, the ICMPv6 checksum cannot
// be switched off at level 41 but can be moved at level 255.
static void checksum_option(struct ktest *t)
{
	static const struct {
		u16 proto;
		int level;
		int val;
		int err;
		int after; // read back at level 255
	} rows[] = {
		{ 253, SOL_RAW, 3, -EINVAL, -1 },
		{ 253, SOL_RAW, 0, 0, 0 },
		{ 253, SOL_RAW, 4, 0, 4 },
		{ 253, SOL_RAW, -1, 0, -1 },
		{ 253, SOL_IPV6, 6, 0, 6 },
		{ NEXTHDR_ICMP, SOL_IPV6, 4, -EINVAL, 2 },
		{ NEXTHDR_ICMP, SOL_IPV6, -1, -EINVAL, 2 },
		{ NEXTHDR_ICMP, SOL_RAW, 4, 0, 4 },
		{ NEXTHDR_MOBILITY, SOL_RAW, 8, 0, 8 },
	};

	for (const auto &r : rows) {
		struct sock *sk = dg6_sk_new(r.proto, false);
		int val;

		KTEST_ASSERT(t, sk);
		KTEST_EXPECT_MSG(t, dg6_sk_setint(sk, r.level, IPV6_CHECKSUM, r.val) == r.err,
				 "proto %u level %d value %d", r.proto, r.level, r.val);
		KTEST_EXPECT_EQ(t, dg6_sk_getint(sk, SOL_RAW, IPV6_CHECKSUM, &val), 0);
		KTEST_EXPECT_MSG(t, val == r.after, "proto %u level %d value %d: reads %d", r.proto,
				 r.level, r.val, val);
		dg6_sk_free(sk);
	}

	// Level 255 knows only the checksum; level 58 only the filter, and only on ICMPv6.
	struct sock *sk = dg6_sk_new(253, false);
	KTEST_ASSERT(t, sk);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(sk, SOL_RAW, 8, 0), -ENOPROTOOPT);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(sk, SOL_ICMPV6, ICMPV6_FILTER, 0), -EOPNOTSUPP);
	dg6_sk_free(sk);
}

// The filter option copies at most 32 bytes either way; a negative length is refused.
static void filter_option(struct ktest *t)
{
	struct sock *sk = dg6_sk_new(NEXTHDR_ICMP, false);
	u32 in[9], out[9];
	int len;

	KTEST_ASSERT(t, sk);
	for (int i = 0; i < 9; i++)
		in[i] = 0x01010101U * (u32)(i + 1);
	{
		dg6_kernel_ds ds;

		KTEST_EXPECT_EQ(t, sk->sk_prot->setsockopt(sk, SOL_ICMPV6, ICMPV6_FILTER,
							   (char __user *)in, sizeof(in)),
				0);
		memset(out, 0, sizeof(out));
		len = sizeof(out);
		KTEST_EXPECT_EQ(t, sk->sk_prot->getsockopt(sk, SOL_ICMPV6, ICMPV6_FILTER,
							   (char __user *)out, (int __user *)&len),
				0);
		KTEST_EXPECT_EQ(t, len, 32);
		KTEST_EXPECT_MEMEQ(t, out, in, 32);
		KTEST_EXPECT_EQ(t, out[8], 0u);
		len = -1;
		KTEST_EXPECT_EQ(t, sk->sk_prot->getsockopt(sk, SOL_ICMPV6, ICMPV6_FILTER,
							   (char __user *)out, (int __user *)&len),
				-EINVAL);
		KTEST_EXPECT_EQ(t, sk->sk_prot->setsockopt(sk, SOL_ICMPV6, 2, (char __user *)in, 4),
				-ENOPROTOOPT);
	}
	dg6_sk_free(sk);
}

// With the checksum option a datagram must carry a right sum at the offset; without it the sum
// is not looked at. Bad sums are counted as drops.
static void checksum_on_receive(struct ktest *t)
{
	const struct in6_addr a1 = dg6_addr(1), a2 = dg6_addr(2);
	u8 body[10] = { 0xaa, 0xbb, 0, 0, 1, 2, 3, 4, 5, 6 };
	__sum16 sum = csum_ipv6_magic(&a2, &a1, sizeof(body), 253,
				      csum_partial(body, sizeof(body), 0));
	struct sock *checked = dg6_sk_new(253);
	struct sock *plain = dg6_sk_new(253);
	u8 buf[16];

	KTEST_ASSERT(t, checked && plain);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(checked, SOL_RAW, IPV6_CHECKSUM, 2), 0);

	memcpy(body + 2, &sum, 2);
	dg6_deliver(dg6_packet(init_net.loopback_dev, 253, &a2, &a1, body, sizeof(body)));
	body[9] ^= 1;
	dg6_deliver(dg6_packet(init_net.loopback_dev, 253, &a2, &a1, body, sizeof(body)));

	KTEST_EXPECT_EQ(t, dg6_sk_recv(checked, buf, sizeof(buf)), 10);
	KTEST_EXPECT_EQ(t, dg6_sk_recv(checked, buf, sizeof(buf)), -EAGAIN);
	KTEST_EXPECT_EQ(t, atomic_read(&checked->sk_drops), 1);
	KTEST_EXPECT_EQ(t, dg6_sk_recv(plain, buf, sizeof(buf)), 10);
	KTEST_EXPECT_EQ(t, dg6_sk_recv(plain, buf, sizeof(buf)), 10);
	KTEST_EXPECT_EQ(t, buf[9], 6 ^ 1);
	dg6_sk_free(checked);
	dg6_sk_free(plain);
}

// What the send call refuses before it looks for a route.
static void send_refusals(struct ktest *t)
{
	struct sock *sk = dg6_sk_new(NEXTHDR_ICMP, false);
	const struct in6_addr a1 = dg6_addr(1);
	u8 data[8] = { ICMPV6_ECHO_REQUEST };
	static const struct {
		const char *what;
		bool name;
		int namelen;
		u16 family;
		u16 port;
		int flags;
		int err;
	} rows[] = {
		{ "port of another protocol", true, 28, AF_INET6, 17, 0, -EINVAL },
		{ "port above 255", true, 28, AF_INET6, 256 + 58, 0, -EINVAL },
		{ "IPv4 family", true, 28, AF_INET, 0, 0, -EAFNOSUPPORT },
		{ "short name", true, 20, AF_INET6, 0, 0, -EINVAL },
		{ "no name, not connected", false, 0, 0, 0, 0, -EDESTADDRREQ },
		{ "out-of-band", true, 28, AF_INET6, 0, MSG_OOB, -EOPNOTSUPP },
	};

	KTEST_ASSERT(t, sk);
	for (const auto &r : rows) {
		dg6_kernel_ds ds;
		struct sockaddr_in6 sin6 = {};
		struct msghdr msg = {};
		struct kvec iov = { data, sizeof(data) };

		sin6.sin6_family = r.family;
		sin6.sin6_port = htons(r.port);
		sin6.sin6_addr = a1;
		msg.msg_name = r.name ? &sin6 : nullptr;
		msg.msg_namelen = r.name ? r.namelen : 0;
		msg.msg_flags = r.flags;
		iov_iter_kvec(&msg.msg_iter, WRITE | ITER_KVEC, &iov, 1, sizeof(data));
		int err = sk->sk_prot->sendmsg(sk, &msg, sizeof(data));
		KTEST_EXPECT_MSG(t, err == r.err, "%s: %d, want %d", r.what, err, r.err);
	}
	dg6_sk_free(sk);
}

// An ICMPv6 error reaches the raw sockets of the quoted packet's protocol: queued with its
// details when extended errors are on, reported as the socket error when hard or asked for.
static void icmp_errors(struct ktest *t)
{
	const struct in6_addr router = dg6_addr(0x99), peer = dg6_addr(9);
	static const struct {
		const char *what;
		bool recverr;
		bool connected;
		bool hdrincl_payload;
		bool queued;
		int sk_err;
	} rows[] = {
		{ "neither", false, false, false, false, 0 },
		{ "connected: hard error reported", false, true, false, false, EPROTO },
		{ "extended errors", true, false, false, true, EPROTO },
	};

	for (const auto &r : rows) {
		struct sock *sk = dg6_sk_new(253);
		struct dg6_err e;

		KTEST_ASSERT(t, sk);
		inet6_sk(sk)->recverr = r.recverr;
		if (r.connected) {
			*sk_v6_daddr_ptr(sk) = peer;
			sk->sk_state = TCP_ESTABLISHED;
		}
		// Parameter problem, pointer 6, about our packet ::1 -> 2001:db8::9.
		struct sk_buff *skb = dg6_icmp_error(&router, &lo6, &lo6, &peer, 253,
						     ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, htonl(6), 16);
		KTEST_ASSERT(t, skb);
		local_bh_disable();
		raw6_icmp_error(skb, 253, ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, 40, htonl(6));
		local_bh_enable();
		kfree_skb(skb);

		KTEST_EXPECT_MSG(t, sk->sk_err == r.sk_err, "%s: sk_err %d", r.what, sk->sk_err);
		dg6_sk_read_err(sk, &e);
		if (!r.queued) {
			KTEST_EXPECT_MSG(t, e.ret == -EAGAIN, "%s: %d", r.what, e.ret);
		} else {
			// The record carries the quoted payload after the quoted header.
			KTEST_EXPECT_EQ(t, e.ret, 16);
			KTEST_EXPECT_EQ(t, e.data[0], 0);
			KTEST_EXPECT_EQ(t, e.data[15], 15);
			KTEST_EXPECT(t, e.have_ee);
			KTEST_EXPECT_EQ(t, e.ee.ee_errno, (u32)EPROTO);
			KTEST_EXPECT_EQ(t, e.ee.ee_origin, SO_EE_ORIGIN_ICMP6);
			KTEST_EXPECT_EQ(t, e.ee.ee_type, ICMPV6_PARAMPROB);
			KTEST_EXPECT_EQ(t, e.ee.ee_info, 6u);
			KTEST_EXPECT(t, ipv6_addr_equal(&e.from.sin6_addr, &peer));
			KTEST_EXPECT_EQ(t, e.offender.sin6_family, AF_INET6);
			KTEST_EXPECT(t, ipv6_addr_equal(&e.offender.sin6_addr, &router));
		}
		dg6_sk_free(sk);
	}
}

// ICMPv6 messages that this host sends itself over loopback reach a raw ICMPv6 listener: an
// echo request from a raw socket and the reply that ICMPv6 sends back, whole or (past the
// loopback MTU) in fragments reassembled on arrival.
static void looped_messages_seen(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int mtu; // 0: loopback's own
		unsigned int len;
	} cases[] = {
		{ "whole", 0, 64 },
		{ "whole, beyond a page", 0, 9000 },
		{ "in fragments", 1280, 3000 },
		{ "in fragments, beyond a page", 1280, 9000 },
	};
	// Off the image, which a 32 MB machine must still load.
	constexpr size_t req_size = 9000, buf_size = 9100;
	u8 *req = (u8 *)kmalloc(req_size + buf_size, GFP_KERNEL);
	u8 *buf = req + req_size;
	struct net_device *lo = init_net.loopback_dev;
	unsigned int old_mtu = lo->mtu;
	const struct in6_addr dst = dg6_loopback();
	lo_guard up;

	KTEST_ASSERT(t, req);
	for (const auto &c : cases) {
		struct socket *tx = dg6_socket(t, SOCK_RAW, IPPROTO_ICMPV6);
		struct socket *rx = dg6_socket(t, SOCK_RAW, IPPROTO_ICMPV6);
		int requests = 0, replies = 0, n;

		KTEST_ASSERT(t, tx && rx);
		if (c.mtu) {
			rtnl_lock();
			KTEST_EXPECT_EQ(t, dev_set_mtu(lo, c.mtu), 0);
			rtnl_unlock();
		}
		memset(req, 0x6c, c.len);
		req[0] = ICMPV6_ECHO_REQUEST;
		req[1] = 0;
		req[4] = 0x12;
		req[5] = 0x34;
		KTEST_EXPECT_MSG(t, dg6_send(tx, &dst, req, c.len) == (int)c.len, "%s: send", c.name);
		while ((n = dg6_recv(rx, buf, buf_size)) > 0) {
			if (n == (int)c.len && buf[0] == ICMPV6_ECHO_REQUEST)
				requests++;
			if (n == (int)c.len && buf[0] == ICMPV6_ECHO_REPLY)
				replies++;
		}
		KTEST_EXPECT_MSG(t, requests == 1 && replies == 1, "%s: %d requests, %d replies seen",
				 c.name, requests, replies);
		KTEST_EXPECT_MSG(t, atomic_read(&rx->sk->sk_drops) == 0, "%s: %d dropped", c.name,
				 atomic_read(&rx->sk->sk_drops));
		if (c.mtu) {
			rtnl_lock();
			dev_set_mtu(lo, old_mtu);
			rtnl_unlock();
		}
		sock_release(tx);
		sock_release(rx);
	}
	kfree(req);
}

KTEST_SUITE(rawv6,
	KTEST_CASE(filter_and_delivery),
	KTEST_CASE(received_datagram),
	KTEST_CASE(socket_match),
	KTEST_CASE(checksum_option),
	KTEST_CASE(filter_option),
	KTEST_CASE(checksum_on_receive),
	KTEST_CASE(send_refusals),
	KTEST_CASE(icmp_errors),
	KTEST_CASE(looped_messages_seen));
