// Connecting and disconnecting datagram sockets over loopback: the peer and source address a
// connect fixes, its errors (and what they leave alone), disconnect back to the bound or unbound
// state, the address-and-port index following the bound address, and the cached route looked
// up again when the socket lock is released.
#include <net/route.h>
#include <net/dst.h>
#include <net/tcp_states.h>
#include <net/snmp.h>
#include <norvo/err.h>
#include "udp_send_fixture.h"

static constexpr __be32 lo1 = udptx_ip(127, 0, 0, 1);

static u64 fx_outnoroutes(void)
{
	return snmp_fold_field64(init_net.mib.ip_statistics, IPSTATS_MIB_OUTNOROUTES,
				 offsetof(struct ipstats_mib, syncp));
}

// The peer, the source address and the cached route a connect leaves.
static void connect_fixes_peer_and_source(struct ktest *t)
{
	static const struct {
		__be32 bind_addr; // 0xffffffff: not bound at all
		__be32 peer;
		__be32 want_peer;
		__be32 want_src;
	} cases[] = {
		{ 0xffffffff, udptx_ip(127, 0, 0, 1), udptx_ip(127, 0, 0, 1), udptx_ip(127, 0, 0, 1) },
		// Bound to the wildcard: the route's source becomes the bound address too.
		{ 0, udptx_ip(127, 0, 0, 1), udptx_ip(127, 0, 0, 1), udptx_ip(127, 0, 0, 1) },
		// A bound address stays the source whatever the peer.
		{ udptx_ip(127, 0, 0, 2), udptx_ip(127, 0, 0, 9), udptx_ip(127, 0, 0, 9),
		  udptx_ip(127, 0, 0, 2) },
		// The wildcard peer: the first lookup picks this host.
		{ 0xffffffff, 0, udptx_ip(127, 0, 0, 1), udptx_ip(127, 0, 0, 1) },
	};

	for (const auto &c : cases) {
		struct socket *s = udptx_sock(t, IPPROTO_UDP);

		if (!s)
			return;
		if (c.bind_addr != 0xffffffff)
			KTEST_EXPECT_EQ(t, udptx_bind(s, c.bind_addr, 0), 0);
		KTEST_EXPECT_EQ(t, udptx_connect(s, c.peer, 4321), 0);

		struct inet_sock *inet = inet_sk(s->sk);
		KTEST_EXPECT_EQ(t, s->sk->sk_state, (unsigned char)TCP_ESTABLISHED);
		KTEST_EXPECT_EQ(t, ntohl(inet->inet_daddr), ntohl(c.want_peer));
		KTEST_EXPECT_EQ(t, ntohs(inet->inet_dport), 4321);
		KTEST_EXPECT_EQ(t, ntohl(inet->inet_saddr), ntohl(c.want_src));
		KTEST_EXPECT_EQ(t, ntohl(inet->inet_rcv_saddr), ntohl(c.want_src));
		// getsockname reports the chosen source and the automatic port.
		struct sockaddr_in name = udptx_name(s);
		KTEST_EXPECT_EQ(t, ntohl(name.sin_addr.s_addr), ntohl(c.want_src));
		KTEST_EXPECT_NE(t, name.sin_port, 0);
		KTEST_EXPECT(t, s->sk->sk_dst_cache != nullptr);
		KTEST_EXPECT_EQ(t, ntohl(inet->cork.fl.u.ip4.daddr), ntohl(c.want_peer));
		KTEST_EXPECT_EQ(t, inet->cork.fl.u.ip4.flowi4_proto, (u8)IPPROTO_UDP);
		sock_release(s);
	}
}

// Refused connects: the error, and the peer of an earlier connect left as it was.
static void connect_errors_leave_peer(struct ktest *t)
{
	static const struct {
		int family;
		int addr_len;
		__be32 addr;
		int err;
		bool route_kept; // the refusal comes before the cached route is dropped
	} cases[] = {
		{ AF_INET, 15, udptx_ip(127, 0, 0, 3), -EINVAL, true },
		{ AF_INET, 0, udptx_ip(127, 0, 0, 3), -EINVAL, true },
		{ 10, 16, udptx_ip(127, 0, 0, 3), -EAFNOSUPPORT, true },
		{ AF_INET, 16, udptx_ip(127, 255, 255, 255), -EACCES, false },
	};

	for (const auto &c : cases) {
		struct socket *s = udptx_sock(t, IPPROTO_UDP);

		if (!s)
			return;
		KTEST_ASSERT(t, udptx_connect(s, lo1, 1000) == 0);
		struct sockaddr_in sin = udptx_sin(c.addr, 2000);
		sin.sin_family = (sa_family_t)c.family;
		// The family's own connect needs the family field; call the transport directly.
		int err = s->sk->sk_prot->connect(s->sk, (struct sockaddr *)&sin, c.addr_len);
		KTEST_EXPECT_EQ(t, err, c.err);
		KTEST_EXPECT_EQ(t, ntohl(inet_sk(s->sk)->inet_daddr), ntohl(lo1));
		KTEST_EXPECT_EQ(t, ntohs(inet_sk(s->sk)->inet_dport), 1000);
		KTEST_EXPECT_EQ(t, s->sk->sk_dst_cache != nullptr, c.route_kept);
		sock_release(s);
	}
}

// A broadcast peer needs SO_BROADCAST; with it the connect goes through.
static void connect_broadcast_needs_permission(struct ktest *t)
{
	struct socket *s = udptx_sock(t, IPPROTO_UDP);

	if (!s)
		return;
	// The broadcast address of the loopback network.
	KTEST_EXPECT_EQ(t, udptx_connect(s, udptx_ip(127, 255, 255, 255), 9), -EACCES);
	KTEST_EXPECT_EQ(t, udptx_setopt(s, SOL_SOCKET, SO_BROADCAST, 1), 0);
	KTEST_EXPECT_EQ(t, udptx_connect(s, udptx_ip(127, 255, 255, 255), 9), 0);
	KTEST_EXPECT_EQ(t, s->sk->sk_state, (unsigned char)TCP_ESTABLISHED);
	sock_release(s);
}

// No route to the peer: the lookup's error, counted as an output without a route.
static void connect_without_route(struct ktest *t)
{
	struct socket *s = udptx_sock(t, IPPROTO_UDP);
	u64 before = fx_outnoroutes();

	if (!s)
		return;
	// A TEST-NET address: nothing in the test image routes it.
	int err = udptx_connect(s, udptx_ip(192, 0, 2, 77), 9);
	KTEST_EXPECT_EQ(t, err, -ENETUNREACH);
	KTEST_EXPECT_EQ(t, fx_outnoroutes(), before + 1);
	KTEST_EXPECT_EQ(t, s->sk->sk_state, (unsigned char)TCP_CLOSE);
	KTEST_EXPECT(t, s->sk->sk_dst_cache == nullptr);
	sock_release(s);
}

// Disconnect returns to unconnected; the port survives only when bind chose it, the address
// only when bind set it.
static void disconnect_back_to_bound_state(struct ktest *t)
{
	static const struct {
		__be32 bind_addr; // 0xffffffff: no bind (the connect autobinds)
		u16 bind_port;
		bool port_kept;
		__be32 want_addr;
	} cases[] = {
		{ 0xffffffff, 0, false, 0 },
		{ 0, 0, false, 0 }, // bind to port 0 locks nothing
		{ 0, 5301, true, 0 },
		{ udptx_ip(127, 0, 0, 1), 5302, true, udptx_ip(127, 0, 0, 1) },
		{ udptx_ip(127, 0, 0, 1), 0, false, udptx_ip(127, 0, 0, 1) },
	};

	for (const auto &c : cases) {
		struct socket *s = udptx_sock(t, IPPROTO_UDP);

		if (!s)
			return;
		if (c.bind_addr != 0xffffffff)
			KTEST_ASSERT(t, udptx_bind(s, c.bind_addr, c.bind_port) == 0);
		KTEST_ASSERT(t, udptx_connect(s, lo1, 7000) == 0);
		u16 port = udptx_port(s);
		KTEST_EXPECT_NE(t, port, 0);

		struct sockaddr unspec = {};
		unspec.sa_family = AF_UNSPEC;
		KTEST_EXPECT_EQ(t, kernel_connect(s, &unspec, sizeof(unspec), 0), 0);

		struct inet_sock *inet = inet_sk(s->sk);
		KTEST_EXPECT_EQ(t, s->sk->sk_state, (unsigned char)TCP_CLOSE);
		KTEST_EXPECT_EQ(t, inet->inet_daddr, 0U);
		KTEST_EXPECT_EQ(t, inet->inet_dport, 0);
		KTEST_EXPECT(t, s->sk->sk_dst_cache == nullptr);
		KTEST_EXPECT_EQ(t, ntohl(inet->inet_rcv_saddr), ntohl(c.want_addr));
		KTEST_EXPECT_EQ(t, udptx_port(s), c.port_kept ? port : 0);
		// An unconnected socket has no peer to send to.
		KTEST_EXPECT_EQ(t, udptx_send(s, "x", 1, nullptr, 0), -EDESTADDRREQ);
		sock_release(s);
	}
}

// With more than ten sockets on one port, lookups go through the address-and-port index. A
// socket bound to the wildcard with a fixed port is moved to the chain of the address connect
// chose, and must move back when disconnect clears that address, or a datagram to another
// local address of the port would miss it.
static void disconnect_reindexes_busy_port(struct ktest *t)
{
	const u16 port = 5333;
	struct socket *others[10] = {};
	struct socket *s = udptx_sock(t, IPPROTO_UDP);

	if (!s)
		return;
	for (int i = 0; i < 10; i++) {
		others[i] = udptx_sock(t, IPPROTO_UDP);
		KTEST_ASSERT(t, others[i]);
		KTEST_EXPECT_EQ(t, udptx_setopt(others[i], SOL_SOCKET, SO_REUSEADDR, 1), 0);
		KTEST_ASSERT(t, udptx_bind(others[i], udptx_ip(127, 0, 1, (u8)(i + 1)), port) == 0);
	}
	KTEST_EXPECT_EQ(t, udptx_setopt(s, SOL_SOCKET, SO_REUSEADDR, 1), 0);
	KTEST_ASSERT(t, udptx_bind(s, 0, port) == 0);
	KTEST_ASSERT(t, udptx_connect(s, lo1, 9) == 0);
	KTEST_EXPECT_EQ(t, ntohl(inet_sk(s->sk)->inet_rcv_saddr), ntohl(lo1));

	struct sockaddr unspec = {};
	unspec.sa_family = AF_UNSPEC;
	KTEST_ASSERT(t, kernel_connect(s, &unspec, sizeof(unspec), 0) == 0);

	// The table's lookup (through the address-and-port index on this busy port) finds it under
	// the wildcard again for an address no other socket holds.
	struct sock *found = __udp4_lib_lookup(&init_net, lo1, htons(9), udptx_ip(127, 0, 2, 1),
					       htons(port), 0, &udp_table);
	KTEST_EXPECT(t, found == s->sk);
	if (found)
		sock_put(found);
	for (auto *o : others)
		sock_release(o);
	sock_release(s);
}

// A cached route that went stale while the socket was held is replaced when it is let go.
static void release_replaces_stale_route(struct ktest *t)
{
	struct socket *s = udptx_sock(t, IPPROTO_UDP);

	if (!s)
		return;
	KTEST_ASSERT(t, udptx_connect(s, lo1, 9) == 0);
	struct dst_entry *old = s->sk->sk_dst_cache;
	KTEST_ASSERT(t, old);
	dst_hold(old);

	lock_sock(s->sk);
	// Every cached route of the namespace goes stale.
	rt_genid_bump_ipv4(&init_net);
	KTEST_EXPECT(t, old->ops->check(old, 0) == nullptr);
	release_sock(s->sk);

	struct dst_entry *now = s->sk->sk_dst_cache;
	KTEST_EXPECT(t, now != nullptr);
	KTEST_EXPECT(t, now != old);
	if (now)
		KTEST_EXPECT(t, now->ops->check(now, 0) != nullptr);
	dst_release(old);

	// A still-valid route is left alone.
	lock_sock(s->sk);
	release_sock(s->sk);
	KTEST_EXPECT(t, s->sk->sk_dst_cache == now);
	sock_release(s);
}

KTEST_SUITE(ipv4_datagram_connect, KTEST_CASE(connect_fixes_peer_and_source),
	    KTEST_CASE(connect_errors_leave_peer), KTEST_CASE(connect_broadcast_needs_permission),
	    KTEST_CASE(connect_without_route), KTEST_CASE(disconnect_back_to_bound_state),
	    KTEST_CASE(disconnect_reindexes_busy_port), KTEST_CASE(release_replaces_stale_route));
