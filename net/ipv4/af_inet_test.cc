// AF_INET sockets: which transport the protocol switch picks for a type and protocol, how the
// switch takes new entries, and what the family's socket operations check before they call a
// transport. A recording transport ("probe") takes the real transports' place in these cases.
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <net/protocol.h>
#include <net/tcp_states.h>
#include <net/udp.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/dst.h>
#include "lo_fixture.h"
#include <norvo/in.h>
#include <norvo/net.h>
#include <norvo/sockios.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/cpumask.h>
#include <norvo/percpu.h>
#include <norvo/sched.h>

// ---- the probe transport ------------------------------------------------------------------

static struct {
	int get_port_ret; // nonzero: the port is busy
	unsigned short last_snum;
	int get_port_calls;
	int close_calls;
	long close_timeout;
	int disconnect_calls;
	int disconnect_ret;
	int connect_ret;
	unsigned char connect_state; // the state a successful connect leaves
	int ioctl_calls;
	int init_ret;
	int hash_calls;
	int shutdown_how;
	int accept_calls;
	int accept_flags;
	int accept_err; // with no sock to give
	struct sock *accept_sk; // the sock accept gives
} probe;

static void probe_close(struct sock *sk, long timeout)
{
	probe.close_calls++;
	probe.close_timeout = timeout;
	sk_common_release(sk);
}

static int probe_get_port(struct sock *sk, unsigned short snum)
{
	probe.get_port_calls++;
	probe.last_snum = snum;
	if (probe.get_port_ret)
		return probe.get_port_ret;
	inet_sk(sk)->inet_num = snum ? snum : 40000;
	return 0;
}

static int probe_connect(struct sock *sk, struct sockaddr *uaddr, int)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)uaddr;

	if (probe.connect_ret)
		return probe.connect_ret;
	inet_sk(sk)->inet_daddr = sin->sin_addr.s_addr;
	inet_sk(sk)->inet_dport = sin->sin_port;
	sk->sk_state = probe.connect_state;
	return 0;
}

static int probe_disconnect(struct sock *sk, int)
{
	probe.disconnect_calls++;
	sk->sk_state = TCP_CLOSE;
	return probe.disconnect_ret;
}

static int probe_ioctl(struct sock *, int, unsigned long)
{
	probe.ioctl_calls++;
	return 77;
}

static int probe_init(struct sock *)
{
	return probe.init_ret;
}

static void probe_hash(struct sock *)
{
	probe.hash_calls++;
}

static void probe_unhash(struct sock *)
{
}

static void probe_shutdown(struct sock *, int how)
{
	probe.shutdown_how = how;
}

static struct sock *probe_accept(struct sock *, int flags, int *err)
{
	probe.accept_calls++;
	probe.accept_flags = flags;
	if (!probe.accept_sk)
		*err = probe.accept_err;
	return probe.accept_sk;
}

static int probe_recvmsg(struct sock *, struct msghdr *, size_t, int, int, int *addr_len)
{
	*addr_len = sizeof(struct sockaddr_in);
	return 5;
}

static struct proto probe_prot = {
	.close = probe_close,
	.connect = probe_connect,
	.disconnect = probe_disconnect,
	.accept = probe_accept,
	.ioctl = probe_ioctl,
	.init = probe_init,
	.shutdown = probe_shutdown,
	.recvmsg = probe_recvmsg,
	.hash = probe_hash,
	.unhash = probe_unhash,
	.get_port = probe_get_port,
	.obj_size = sizeof(struct inet_sock),
	.name = "INETPROBE",
};

#define PROBE_DGRAM_PROTO 200
#define PROBE_STREAM_PROTO 253

static struct inet_protosw probe_sw[] = {
	{ .list = {}, .type = SOCK_DGRAM, .protocol = PROBE_DGRAM_PROTO, .prot = &probe_prot,
	  .ops = &inet_dgram_ops, .flags = 0 },
	{ .list = {}, .type = SOCK_RDM, .protocol = IPPROTO_IP, .prot = &probe_prot,
	  .ops = &inet_dgram_ops, .flags = INET_PROTOSW_REUSE },
	{ .list = {}, .type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &probe_prot,
	  .ops = &inet_sockraw_ops, .flags = INET_PROTOSW_REUSE },
	{ .list = {}, .type = SOCK_STREAM, .protocol = PROBE_STREAM_PROTO, .prot = &probe_prot,
	  .ops = &inet_stream_ops, .flags = INET_PROTOSW_ICSK },
};

static bool probe_registered;
// A case that bails out early leaves the entries linked; linking them twice would corrupt the
// switch for every later case.
static bool probe_sw_linked;

static void probe_up(void)
{
	memset(&probe, 0, sizeof(probe));
	probe.connect_state = TCP_ESTABLISHED;
	if (!probe_registered) {
		proto_register(&probe_prot, 1);
		probe_registered = true;
	}
	if (probe_sw_linked)
		return;
	for (auto &sw : probe_sw)
		inet_register_protosw(&sw);
	probe_sw_linked = true;
}

static void probe_down(void)
{
	for (auto &sw : probe_sw)
		inet_unregister_protosw(&sw);
	probe_sw_linked = false;
}

static int make_sock(int type, int protocol, int kern, struct socket **res)
{
	return __sock_create(&init_net, PF_INET, type, protocol, res, kern);
}

static struct sockaddr_in sin_of(u16 family, u32 host_addr, u16 port)
{
	struct sockaddr_in sin = {};

	sin.sin_family = family;
	sin.sin_addr.s_addr = htonl(host_addr);
	sin.sin_port = htons(port);
	return sin;
}

// ---- the protocol switch ------------------------------------------------------------------

// Each (type, protocol) gives the transport of the first matching entry, with the protocol a
// wildcard request takes from it, or the switch's error.
static void create_picks_transport(struct ktest *t)
{
	static const struct {
		int type, protocol, kern;
		int err;
		struct proto *prot;
		const struct proto_ops *ops;
		int sk_protocol;
	} cases[] = {
		{ SOCK_DGRAM, 0, 0, 0, &udp_prot, &inet_dgram_ops, IPPROTO_UDP },
		{ SOCK_DGRAM, IPPROTO_UDP, 0, 0, &udp_prot, &inet_dgram_ops, IPPROTO_UDP },
		{ SOCK_DGRAM, PROBE_DGRAM_PROTO, 0, 0, &probe_prot, &inet_dgram_ops, PROBE_DGRAM_PROTO },
		{ SOCK_DGRAM, 99, 0, -EPROTONOSUPPORT, nullptr, nullptr, 0 },
		{ SOCK_STREAM, PROBE_STREAM_PROTO, 0, 0, &probe_prot, &inet_stream_ops,
		  PROBE_STREAM_PROTO },
		{ SOCK_STREAM, IPPROTO_UDP, 0, -EPROTONOSUPPORT, nullptr, nullptr, 0 },
		// Both wildcards: the entry does not answer a request that names no protocol.
		{ SOCK_RDM, 0, 0, -EPROTONOSUPPORT, nullptr, nullptr, 0 },
		{ SOCK_RDM, 55, 0, 0, &probe_prot, &inet_dgram_ops, 55 },
		{ SOCK_RAW, IPPROTO_RAW, 1, 0, &probe_prot, &inet_sockraw_ops, IPPROTO_RAW },
		{ SOCK_SEQPACKET, 0, 0, -ESOCKTNOSUPPORT, nullptr, nullptr, 0 },
		{ SOCK_DGRAM, 256, 0, -EINVAL, nullptr, nullptr, 0 },
	};

	probe_up();
	for (const auto &c : cases) {
		struct socket *sock = nullptr;
		int err = make_sock(c.type, c.protocol, c.kern, &sock);

		KTEST_EXPECT_MSG(t, err == c.err, "type %d proto %d: %d, want %d", c.type,
				 c.protocol, err, c.err);
		if (err || c.err)
			continue;
		KTEST_EXPECT_MSG(t, sock->sk->sk_prot == c.prot, "type %d proto %d: transport",
				 c.type, c.protocol);
		KTEST_EXPECT_MSG(t, sock->ops == c.ops, "type %d proto %d: operations", c.type,
				 c.protocol);
		KTEST_EXPECT_MSG(t, sock->sk->sk_protocol == c.sk_protocol, "type %d proto %d: %u",
				 c.type, c.protocol, sock->sk->sk_protocol);
		KTEST_EXPECT_EQ(t, sock->state, SS_UNCONNECTED);
		KTEST_EXPECT_EQ(t, sock->sk->sk_family, AF_INET);
		sock_release(sock);
	}
	probe_down();
}

// A new socket's IP state: the defaults every transport starts from, and what the entry's
// flags and a raw protocol add.
static void create_sets_socket_state(struct ktest *t)
{
	struct socket *sock;

	probe_up();
	KTEST_ASSERT(t, make_sock(SOCK_STREAM, PROBE_STREAM_PROTO, 0, &sock) == 0);
	struct inet_sock *inet = inet_sk(sock->sk);
	KTEST_EXPECT_EQ(t, inet->is_icsk, 1);
	KTEST_EXPECT_EQ(t, sock->sk->sk_reuse, 0);
	KTEST_EXPECT_EQ(t, inet->uc_ttl, -1);
	KTEST_EXPECT_EQ(t, inet->mc_loop, 1);
	KTEST_EXPECT_EQ(t, inet->mc_ttl, 1);
	KTEST_EXPECT_EQ(t, inet->mc_all, 1);
	KTEST_EXPECT_EQ(t, inet->pmtudisc, IP_PMTUDISC_WANT);
	KTEST_EXPECT_EQ(t, inet->inet_num, 0);
	KTEST_EXPECT_EQ(t, inet->hdrincl, 0);
	KTEST_EXPECT_EQ(t, sock->sk->sk_state, TCP_CLOSE);
	KTEST_EXPECT_EQ(t, probe.hash_calls, 0);
	KTEST_EXPECT(t, sock->sk->sk_destruct == inet_sock_destruct);
	sock_release(sock);

	// A raw socket is bound to its protocol and hashed at once; protocol 255 brings its own
	// IP header.
	KTEST_ASSERT(t, make_sock(SOCK_RAW, IPPROTO_RAW, 1, &sock) == 0);
	inet = inet_sk(sock->sk);
	KTEST_EXPECT_EQ(t, inet->inet_num, IPPROTO_RAW);
	KTEST_EXPECT_EQ(t, inet->inet_sport, htons(IPPROTO_RAW));
	KTEST_EXPECT_EQ(t, inet->hdrincl, 1);
	KTEST_EXPECT_EQ(t, sock->sk->sk_reuse, 1);
	KTEST_EXPECT_EQ(t, inet->is_icsk, 0);
	KTEST_EXPECT_EQ(t, probe.hash_calls, 1);
	sock_release(sock);

	KTEST_ASSERT(t, make_sock(SOCK_RAW, IPPROTO_ICMP, 1, &sock) == 0);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_num, IPPROTO_ICMP);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->hdrincl, 0);
	sock_release(sock);

	// The namespace's switch against path-MTU discovery reaches new sockets only.
	init_net.ipv4.sysctl_ip_no_pmtu_disc = 1;
	KTEST_ASSERT(t, make_sock(SOCK_RDM, 55, 0, &sock) == 0);
	init_net.ipv4.sysctl_ip_no_pmtu_disc = 0;
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->pmtudisc, IP_PMTUDISC_DONT);
	sock_release(sock);

	// A transport whose init fails takes the socket back with it.
	probe.close_calls = 0;
	probe.init_ret = -ENOMEM;
	KTEST_EXPECT_EQ(t, make_sock(SOCK_RDM, 55, 0, &sock), -ENOMEM);
	KTEST_EXPECT_EQ(t, probe.close_calls, 0);
	probe_down();
}

// Raw sockets need CAP_NET_RAW unless the kernel asks; other types do not.
// The generic sock state an IPv4 socket starts with, whose allocation and set-up the family
// makes in its own frame: the same as sk_alloc and sock_init_data give a sock of the same
// transport and socket, the destructor aside, which the family sets to its own.
static void create_matches_generic_setup(struct ktest *t)
{
	static const int types[] = { SOCK_STREAM, SOCK_DGRAM };

	probe_up();
	for (int type : types) {
		int protocol = type == SOCK_STREAM ? PROBE_STREAM_PROTO : PROBE_DGRAM_PROTO;
		struct socket *sock, *ref_sock;
		struct sock *a, *b;

		KTEST_ASSERT(t, make_sock(type, protocol, 0, &sock) == 0);
		ref_sock = sock_alloc();
		KTEST_ASSERT(t, ref_sock);
		ref_sock->type = (short)type;
		b = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &probe_prot);
		KTEST_ASSERT(t, b);
		sock_init_data(ref_sock, b);
		a = sock->sk;
#define SAME(field) KTEST_EXPECT_MSG(t, a->field == b->field, "type %d: %s", type, #field)
		SAME(sk_family);
		SAME(sk_prot);
		SAME(sk_prot_creator);
		SAME(sk_release_flags_offset);
		SAME(sk_release_flags_mask);
		SAME(sk_tx_queue_mapping);
		SAME(sk_classid);
		SAME(sk_cgrp_prioidx);
		SAME(sk_allocation);
		SAME(sk_rcvbuf);
		SAME(sk_sndbuf);
		SAME(sk_type);
		SAME(sk_state_change);
		SAME(sk_data_ready);
		SAME(sk_write_space);
		SAME(sk_error_report);
		SAME(sk_peek_off);
		SAME(sk_rcvlowat);
		SAME(sk_rcvtimeo);
		SAME(sk_sndtimeo);
		SAME(sk_stamp);
		SAME(sk_ll_usec);
		SAME(sk_max_pacing_rate);
		SAME(sk_pacing_rate);
		SAME(sk_timer.function);
		SAME(sk_timer.data);
		SAME(sk_timer.slack);
#undef SAME
		KTEST_EXPECT(t, sock_net(a) == sock_net(b));
		KTEST_EXPECT(t, sock_flag(a, SOCK_ZAPPED) && sock_flag(b, SOCK_ZAPPED));
		KTEST_EXPECT(t, a->sk_socket == sock && a->sk_wq == sock->wq);
		KTEST_EXPECT_EQ(t, atomic_read(&a->sk_refcnt), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&a->sk_wmem_alloc), 1);
		KTEST_EXPECT(t, list_empty(&a->sk_lock.wq.task_list));
		KTEST_EXPECT(t, skb_queue_empty(&a->sk_receive_queue) &&
				skb_queue_empty(&a->sk_write_queue) &&
				skb_queue_empty(&a->sk_error_queue));
		KTEST_EXPECT(t, a->sk_destruct == inet_sock_destruct);
		sock_release(sock);
		ref_sock->sk = nullptr;
		b->sk_socket = nullptr;
		b->sk_wq = nullptr;
		sock_release(ref_sock);
		sk_free(b);
	}
	probe_down();
}

static void raw_needs_capability(struct ktest *t)
{
	static const struct {
		int type, protocol, kern, err;
	} cases[] = {
		{ SOCK_RAW, IPPROTO_ICMP, 0, -EPERM },
		{ SOCK_RAW, IPPROTO_RAW, 0, -EPERM },
		{ SOCK_RAW, IPPROTO_ICMP, 1, 0 },
		{ SOCK_RDM, 55, 0, 0 },
		{ SOCK_DGRAM, IPPROTO_UDP, 0, 0 },
	};

	probe_up();
	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_NET_RAW);
	for (const auto &c : cases) {
		struct socket *sock = nullptr;
		const struct cred *old = override_creds(weak);
		int err = make_sock(c.type, c.protocol, c.kern, &sock);

		revert_creds(old);
		KTEST_EXPECT_MSG(t, err == c.err, "type %d proto %d kern %d: %d, want %d", c.type,
				 c.protocol, c.kern, err, c.err);
		if (!err)
			sock_release(sock);
	}
	put_cred(weak);
	probe_down();
}

// Registration: permanent entries cannot be overridden or removed, bad types are ignored, and
// a newer non-permanent entry shadows an older one until it leaves.
static void protosw_registration(struct ktest *t)
{
	static struct inet_protosw udp_override = { .list = {}, .type = SOCK_DGRAM,
						    .protocol = IPPROTO_UDP, .prot = &probe_prot,
						    .ops = &inet_dgram_ops, .flags = 0 };
	static struct inet_protosw bad_type = { .list = {}, .type = SOCK_MAX,
						.protocol = 77, .prot = &probe_prot,
						.ops = &inet_dgram_ops, .flags = 0 };
	static struct inet_protosw shadow = { .list = {}, .type = SOCK_DGRAM,
					      .protocol = PROBE_DGRAM_PROTO, .prot = &probe_prot,
					      .ops = &inet_sockraw_ops, .flags = 0 };
	// Permanent for good: it goes on a type the socket layer never hands to this family
	// (PF_INET with SOCK_PACKET becomes a packet socket), so no other case meets it.
	static struct inet_protosw permanent = { .list = {}, .type = SOCK_PACKET,
						 .protocol = 77, .prot = &probe_prot,
						 .ops = &inet_dgram_ops,
						 .flags = INET_PROTOSW_PERMANENT };
	static bool permanent_registered;
	struct socket *sock;

	probe_up();

	// The override is refused: UDP still answers, and the entry is not on the list (its
	// removal below must find it unlinked and leave UDP alone).
	inet_register_protosw(&udp_override);
	KTEST_ASSERT(t, make_sock(SOCK_DGRAM, IPPROTO_UDP, 0, &sock) == 0);
	KTEST_EXPECT(t, sock->sk->sk_prot == &udp_prot);
	sock_release(sock);
	KTEST_EXPECT(t, udp_override.list.next == nullptr);

	inet_register_protosw(&bad_type);
	KTEST_EXPECT(t, bad_type.list.next == nullptr);

	// The newest entry for a protocol wins; removing it brings the older one back.
	inet_register_protosw(&shadow);
	KTEST_ASSERT(t, make_sock(SOCK_DGRAM, PROBE_DGRAM_PROTO, 0, &sock) == 0);
	KTEST_EXPECT(t, sock->ops == &inet_sockraw_ops);
	sock_release(sock);
	inet_unregister_protosw(&shadow);
	KTEST_ASSERT(t, make_sock(SOCK_DGRAM, PROBE_DGRAM_PROTO, 0, &sock) == 0);
	KTEST_EXPECT(t, sock->ops == &inet_dgram_ops);
	sock_release(sock);

	// A permanent entry stays registered when asked to leave.
	if (!permanent_registered) {
		inet_register_protosw(&permanent);
		permanent_registered = true;
	}
	inet_unregister_protosw(&permanent);
	sock = sock_alloc();
	KTEST_ASSERT(t, sock);
	sock->type = SOCK_PACKET;
	KTEST_EXPECT_EQ(t, inet_create(&init_net, sock, 77, 1), 0);
	KTEST_EXPECT(t, sock->sk && sock->sk->sk_prot == &probe_prot);
	sock_release(sock);

	probe_down();
}

// ---- socket operations --------------------------------------------------------------------

// The checks bind makes before it asks the transport for a port, in the order it makes them.
static void bind_checks(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 family;
		u32 addr;
		u16 port;
		int len;
		bool no_bind_cap;
		int err;
	} cases[] = {
		{ "short address", AF_INET, 0, 0, 15, false, -EINVAL },
		{ "unspec any", AF_UNSPEC, 0, 5000, 16, false, 0 },
		{ "unspec nonzero", AF_UNSPEC, 0x7f000001, 5000, 16, false, -EAFNOSUPPORT },
		{ "other family", AF_INET6, 0, 5000, 16, false, -EAFNOSUPPORT },
		{ "privileged port", AF_INET, 0, 1023, 16, true, -EACCES },
		{ "first free port", AF_INET, 0, 1024, 16, true, 0 },
		{ "any port", AF_INET, 0, 0, 16, true, 0 },
		{ "privileged with cap", AF_INET, 0, 80, 16, false, 0 },
		{ "broadcast", AF_INET, 0xffffffff, 6000, 16, false, 0 },
	};

	probe_up();
	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_NET_BIND_SERVICE);
	for (const auto &c : cases) {
		struct socket *sock;
		struct sockaddr_in sin = sin_of(c.family, c.addr, c.port);

		KTEST_ASSERT(t, make_sock(SOCK_RDM, 55, 0, &sock) == 0);
		probe.get_port_calls = 0;
		const struct cred *old = c.no_bind_cap ? override_creds(weak) : nullptr;
		int err = inet_bind(sock, (struct sockaddr *)&sin, c.len);
		if (old)
			revert_creds(old);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, want %d", c.what, err, c.err);
		KTEST_EXPECT_MSG(t, probe.get_port_calls == (c.err ? 0 : 1), "%s: get_port %d",
				 c.what, probe.get_port_calls);
		if (!err) {
			struct inet_sock *inet = inet_sk(sock->sk);

			KTEST_EXPECT_MSG(t, inet->inet_sport == htons(inet->inet_num) && inet->inet_num,
					 "%s: port %u", c.what, inet->inet_num);
			KTEST_EXPECT_MSG(t, !!(sock->sk->sk_userlocks & SOCK_BINDPORT_LOCK) == !!c.port,
					 "%s: port lock", c.what);
		}
		sock_release(sock);
	}
	put_cred(weak);
	probe_down();
}

// After the checks: the transport's refusal undoes the addresses; a broadcast address is the
// receive address but not the source; a bound socket cannot be bound again; the namespace
// knob and the socket's freebind let a foreign address through.
static void bind_outcomes(struct ktest *t)
{
	struct socket *sock;
	struct sockaddr_in bcast = sin_of(AF_INET, 0xffffffff, 6000);
	struct sockaddr_in foreign = sin_of(AF_INET, 0xc0000201, 6001);

	probe_up();
	KTEST_ASSERT(t, make_sock(SOCK_RDM, 55, 0, &sock) == 0);
	struct inet_sock *inet = inet_sk(sock->sk);
	probe.get_port_ret = 1;
	KTEST_EXPECT_EQ(t, inet_bind(sock, (struct sockaddr *)&bcast, sizeof(bcast)), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, inet->inet_rcv_saddr, 0u);
	KTEST_EXPECT_EQ(t, inet->inet_saddr, 0u);
	KTEST_EXPECT_EQ(t, inet->inet_num, 0);
	KTEST_EXPECT_EQ(t, sock->sk->sk_userlocks, 0u);

	probe.get_port_ret = 0;
	KTEST_EXPECT_EQ(t, inet_bind(sock, (struct sockaddr *)&bcast, sizeof(bcast)), 0);
	KTEST_EXPECT_EQ(t, inet->inet_rcv_saddr, htonl(0xffffffff));
	KTEST_EXPECT_EQ(t, inet->inet_saddr, 0u);
	KTEST_EXPECT_EQ(t, inet->inet_num, 6000);
	KTEST_EXPECT_EQ(t, sock->sk->sk_userlocks, (unsigned)(SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK));
	KTEST_EXPECT_EQ(t, probe.last_snum, 6000);

	KTEST_EXPECT_EQ(t, inet_bind(sock, (struct sockaddr *)&bcast, sizeof(bcast)), -EINVAL);
	sock_release(sock);

	KTEST_ASSERT(t, make_sock(SOCK_RDM, 55, 0, &sock) == 0);
	inet_sk(sock->sk)->freebind = 1;
	KTEST_EXPECT_EQ(t, inet_bind(sock, (struct sockaddr *)&foreign, sizeof(foreign)), 0);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_rcv_saddr, foreign.sin_addr.s_addr);
	sock_release(sock);

	KTEST_ASSERT(t, make_sock(SOCK_RDM, 55, 0, &sock) == 0);
	init_net.ipv4.sysctl_ip_nonlocal_bind = 1;
	int err = inet_bind(sock, (struct sockaddr *)&foreign, sizeof(foreign));
	init_net.ipv4.sysctl_ip_nonlocal_bind = 0;
	KTEST_EXPECT_EQ(t, err, 0);
	sock_release(sock);
	probe_down();
}

// Local and peer names: the bound address (or the chosen source), zeroed padding, and no peer
// until there is a peer port, nor for an accept-style query while the handshake runs.
static void getname_local_and_peer(struct ktest *t)
{
	struct socket *sock;
	struct sockaddr_in sin;
	int len;

	probe_up();
	KTEST_ASSERT(t, make_sock(SOCK_RDM, 55, 0, &sock) == 0);
	struct inet_sock *inet = inet_sk(sock->sk);

	memset(&sin, 0xa5, sizeof(sin));
	KTEST_EXPECT_EQ(t, inet_getname(sock, (struct sockaddr *)&sin, &len, 0), 0);
	KTEST_EXPECT_EQ(t, len, 16);
	KTEST_EXPECT_EQ(t, sin.sin_family, AF_INET);
	KTEST_EXPECT_EQ(t, sin.sin_port, 0);
	KTEST_EXPECT_EQ(t, sin.sin_addr.s_addr, 0u);
	static const unsigned char zeros[8] = {};
	KTEST_EXPECT_MEMEQ(t, sin.sin_zero, zeros, 8);
	KTEST_EXPECT_EQ(t, inet_getname(sock, (struct sockaddr *)&sin, &len, 1), -ENOTCONN);

	// Bound to any address, then connected: the source chosen at connect shows.
	inet->inet_num = 7000;
	inet->inet_sport = htons(7000);
	inet->inet_saddr = htonl(0x0a000001);
	KTEST_EXPECT_EQ(t, inet_getname(sock, (struct sockaddr *)&sin, &len, 0), 0);
	KTEST_EXPECT_EQ(t, sin.sin_addr.s_addr, htonl(0x0a000001));
	KTEST_EXPECT_EQ(t, sin.sin_port, htons(7000));
	inet->inet_rcv_saddr = htonl(0x0a000002);
	KTEST_EXPECT_EQ(t, inet_getname(sock, (struct sockaddr *)&sin, &len, 0), 0);
	KTEST_EXPECT_EQ(t, sin.sin_addr.s_addr, htonl(0x0a000002));

	inet->inet_daddr = htonl(0x0a000009);
	inet->inet_dport = htons(53);
	static const struct {
		unsigned char state;
		int peer, err;
	} cases[] = {
		{ TCP_ESTABLISHED, 1, 0 }, { TCP_ESTABLISHED, 2, 0 }, { TCP_SYN_SENT, 1, -ENOTCONN },
		{ TCP_CLOSE, 1, -ENOTCONN }, { TCP_SYN_SENT, 2, 0 },
	};
	for (const auto &c : cases) {
		sock->sk->sk_state = c.state;
		memset(&sin, 0, sizeof(sin));
		int err = inet_getname(sock, (struct sockaddr *)&sin, &len, c.peer);
		KTEST_EXPECT_MSG(t, err == c.err, "state %u peer %d: %d", c.state, c.peer, err);
		if (!err) {
			KTEST_EXPECT_EQ(t, sin.sin_addr.s_addr, htonl(0x0a000009));
			KTEST_EXPECT_EQ(t, sin.sin_port, htons(53));
		}
	}
	sock->sk->sk_state = TCP_CLOSE;
	sock_release(sock);
	probe_down();
}

// shutdown: only 0-2 are accepted; an unconnected socket answers -ENOTCONN yet takes the bits;
// a connected one passes them to the transport.
static void shutdown_modes(struct ktest *t)
{
	static const struct {
		int how;
		unsigned char state;
		int err;
		unsigned int bits;
	} cases[] = {
		{ -1, TCP_CLOSE, -EINVAL, 0 },
		{ 3, TCP_CLOSE, -EINVAL, 0 },
		{ SHUT_RD, TCP_CLOSE, -ENOTCONN, RCV_SHUTDOWN },
		{ SHUT_RDWR, TCP_CLOSE, -ENOTCONN, SHUTDOWN_MASK },
		{ SHUT_WR, TCP_ESTABLISHED, 0, SEND_SHUTDOWN },
	};

	probe_up();
	for (const auto &c : cases) {
		struct socket *sock;

		KTEST_ASSERT(t, make_sock(SOCK_RDM, 55, 0, &sock) == 0);
		sock->sk->sk_state = c.state;
		probe.shutdown_how = -1;
		int err = inet_shutdown(sock, c.how);
		KTEST_EXPECT_MSG(t, err == c.err, "how %d: %d, want %d", c.how, err, c.err);
		KTEST_EXPECT_MSG(t, sock->sk->sk_shutdown == c.bits, "how %d: bits %u", c.how,
				 sock->sk->sk_shutdown);
		KTEST_EXPECT_EQ(t, probe.shutdown_how, c.err == -EINVAL ? -1 : (int)c.bits);
		sock->sk->sk_state = TCP_CLOSE;
		sock_release(sock);
	}
	probe_down();
}

// The family's ioctls go to their owners (time stamps, routes, ARP, interface addresses) and
// never reach the transport; everything else is the transport's, or the device layer's when
// the transport has no ioctl.
static void ioctl_dispatch(struct ktest *t)
{
	static const struct {
		unsigned int cmd;
		bool to_transport;
	} cases[] = {
		{ SIOCGSTAMP, false },	  { SIOCGSTAMPNS, false },  { SIOCADDRT, false },
		{ SIOCDELRT, false },	  { SIOCRTMSG, false },	    { SIOCDARP, false },
		{ SIOCGARP, false },	  { SIOCSARP, false },	    { SIOCGIFADDR, false },
		{ SIOCSIFADDR, false },	  { SIOCGIFBRDADDR, false }, { SIOCSIFBRDADDR, false },
		{ SIOCGIFNETMASK, false }, { SIOCSIFNETMASK, false }, { SIOCGIFDSTADDR, false },
		{ SIOCSIFDSTADDR, false }, { SIOCSIFPFLAGS, false }, { SIOCGIFPFLAGS, false },
		{ SIOCSIFFLAGS, false },  { SIOCGIFFLAGS, true },   { SIOCGIFMTU, true },
		{ SIOCATMARK, true },
	};
	static unsigned char arg[64];
	struct socket *sock, *udp;

	probe_up();
	KTEST_ASSERT(t, make_sock(SOCK_RDM, 55, 0, &sock) == 0);
	KTEST_ASSERT(t, make_sock(SOCK_DGRAM, 0, 0, &udp) == 0);
	for (const auto &c : cases) {
		memset(arg, 0, sizeof(arg));
		probe.ioctl_calls = 0;
		int err = inet_ioctl(sock, c.cmd, (unsigned long)ktest_user_ptr(arg));
		KTEST_EXPECT_MSG(t, probe.ioctl_calls == (c.to_transport ? 1 : 0), "cmd %#x: %d calls",
				 c.cmd, probe.ioctl_calls);
		KTEST_EXPECT_MSG(t, (err == 77) == c.to_transport, "cmd %#x: %d", c.cmd, err);
		if (c.to_transport) {
			err = inet_ioctl(udp, c.cmd, (unsigned long)ktest_user_ptr(arg));
			KTEST_EXPECT_MSG(t, err == -ENOIOCTLCMD, "udp cmd %#x: %d", c.cmd, err);
		}
	}
	// No packet was received, so there is no time stamp to report.
	KTEST_EXPECT_EQ(t, inet_ioctl(sock, SIOCGSTAMP, (unsigned long)ktest_user_ptr(arg)), -ENOENT);
	sock_release(udp);
	sock_release(sock);
	probe_down();
}

// Datagram connect: a short address is refused, AF_UNSPEC disconnects, an unbound socket is
// bound first and a refused port ends the connect.
static void dgram_connect(struct ktest *t)
{
	struct socket *sock;
	struct sockaddr_in peer = sin_of(AF_INET, 0x0a000009, 53);
	struct sockaddr unspec = {};

	probe_up();
	KTEST_ASSERT(t, make_sock(SOCK_RDM, 55, 0, &sock) == 0);
	KTEST_EXPECT_EQ(t, inet_dgram_connect(sock, (struct sockaddr *)&peer, 1, 0), -EINVAL);

	probe.get_port_ret = 1;
	KTEST_EXPECT_EQ(t, inet_dgram_connect(sock, (struct sockaddr *)&peer, sizeof(peer), 0),
			-EAGAIN);
	KTEST_EXPECT_EQ(t, sock->sk->sk_state, TCP_CLOSE);

	probe.get_port_ret = 0;
	KTEST_EXPECT_EQ(t, inet_dgram_connect(sock, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_num, 40000);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_sport, htons(40000));
	KTEST_EXPECT_EQ(t, probe.last_snum, 0);
	KTEST_EXPECT_EQ(t, sock->sk->sk_state, TCP_ESTABLISHED);

	unspec.sa_family = AF_UNSPEC;
	KTEST_EXPECT_EQ(t, inet_dgram_connect(sock, &unspec, sizeof(unspec), 0), 0);
	KTEST_EXPECT_EQ(t, probe.disconnect_calls, 1);
	KTEST_EXPECT_EQ(t, sock->sk->sk_state, TCP_CLOSE);
	sock_release(sock);
	probe_down();
}

// The stream connect state machine without sleeping: in progress, already, done, connected.
static void stream_connect_states(struct ktest *t)
{
	struct socket *sock;
	struct sockaddr_in peer = sin_of(AF_INET, 0x0a000009, 80);

	probe_up();
	KTEST_ASSERT(t, make_sock(SOCK_STREAM, PROBE_STREAM_PROTO, 0, &sock) == 0);
	probe.connect_state = TCP_SYN_SENT;
	KTEST_EXPECT_EQ(t, inet_stream_connect(sock, (struct sockaddr *)&peer, sizeof(peer),
					       O_NONBLOCK),
			-EINPROGRESS);
	KTEST_EXPECT_EQ(t, sock->state, SS_CONNECTING);
	KTEST_EXPECT_EQ(t, inet_stream_connect(sock, (struct sockaddr *)&peer, sizeof(peer),
					       O_NONBLOCK),
			-EALREADY);
	// The handshake completes (as the transport's input would do).
	sock->sk->sk_state = TCP_ESTABLISHED;
	KTEST_EXPECT_EQ(t, inet_stream_connect(sock, (struct sockaddr *)&peer, sizeof(peer),
					       O_NONBLOCK),
			0);
	KTEST_EXPECT_EQ(t, sock->state, SS_CONNECTED);
	KTEST_EXPECT_EQ(t, inet_stream_connect(sock, (struct sockaddr *)&peer, sizeof(peer), 0),
			-EISCONN);
	KTEST_EXPECT_EQ(t, inet_listen(sock, 5), -EINVAL);
	sock->sk->sk_state = TCP_CLOSE;
	sock_release(sock);

	// A refused handshake: the pending error is reported once and the socket can try again.
	KTEST_ASSERT(t, make_sock(SOCK_STREAM, PROBE_STREAM_PROTO, 0, &sock) == 0);
	KTEST_EXPECT_EQ(t, inet_stream_connect(sock, (struct sockaddr *)&peer, sizeof(peer),
					       O_NONBLOCK),
			-EINPROGRESS);
	sock->sk->sk_state = TCP_CLOSE;
	sock->sk->sk_err = ECONNREFUSED;
	KTEST_EXPECT_EQ(t, inet_stream_connect(sock, (struct sockaddr *)&peer, sizeof(peer),
					       O_NONBLOCK),
			-ECONNREFUSED);
	KTEST_EXPECT_EQ(t, sock->state, SS_UNCONNECTED);
	KTEST_EXPECT_EQ(t, sock->sk->sk_err, 0);
	KTEST_EXPECT_EQ(t, probe.disconnect_calls, 1);

	// A transport that refuses outright leaves the socket unconnected.
	probe.connect_ret = -ENETUNREACH;
	KTEST_EXPECT_EQ(t, inet_stream_connect(sock, (struct sockaddr *)&peer, sizeof(peer), 0),
			-ENETUNREACH);
	KTEST_EXPECT_EQ(t, sock->state, SS_UNCONNECTED);
	KTEST_EXPECT_EQ(t, inet_stream_connect(sock, (struct sockaddr *)&peer, 1, 0), -EINVAL);
	sock_release(sock);
	probe_down();
}

// The stream table's accept takes the connection sock's in line and must still call a stream
// transport's own: once, with the flags, handing back its error when it gives no sock and
// grafting the sock it gives to the new socket.
static void accept_calls_transport(struct ktest *t)
{
	struct socket *sock, *donor;

	probe_up();
	KTEST_ASSERT(t, make_sock(SOCK_STREAM, PROBE_STREAM_PROTO, 0, &sock) == 0);
	struct socket *newsock = sock_alloc();
	KTEST_ASSERT(t, newsock);
	newsock->type = sock->type;
	newsock->ops = sock->ops;

	probe.accept_err = -EAGAIN;
	KTEST_EXPECT_EQ(t, sock->ops->accept(sock, newsock, O_NONBLOCK), -EAGAIN);
	KTEST_EXPECT_EQ(t, probe.accept_calls, 1);
	KTEST_EXPECT_EQ(t, probe.accept_flags, O_NONBLOCK);
	KTEST_EXPECT(t, newsock->sk == nullptr);

	// The sock given is another socket's, taken from it.
	KTEST_ASSERT(t, make_sock(SOCK_STREAM, PROBE_STREAM_PROTO, 0, &donor) == 0);
	struct sock *sk2 = donor->sk;
	donor->sk = nullptr;
	sock_release(donor);
	probe.accept_sk = sk2;
	KTEST_EXPECT_EQ(t, sock->ops->accept(sock, newsock, 0), 0);
	KTEST_EXPECT_EQ(t, probe.accept_calls, 2);
	KTEST_EXPECT_EQ(t, probe.accept_flags, 0);
	KTEST_EXPECT(t, newsock->sk == sk2 && sk2->sk_socket == newsock);
	KTEST_EXPECT(t, sk2->sk_wq == newsock->wq);
	KTEST_EXPECT_EQ(t, newsock->state, SS_CONNECTED);
	sock_release(newsock);
	sock_release(sock);
	probe_down();
}

// Release hands the transport the linger time only when lingering is on, and detaches the sock:
// through the datagram table's release and the stream table's, whose own close is TCP's and
// which must still call a stream transport's own.
static void release_lingers(struct ktest *t)
{
	static const struct {
		int type, protocol;
	} cases[] = {
		{ SOCK_RDM, 55 },
		{ SOCK_STREAM, PROBE_STREAM_PROTO },
	};
	struct socket *sock;

	probe_up();
	for (const auto &c : cases) {
		probe.close_calls = 0;
		KTEST_ASSERT(t, make_sock(c.type, c.protocol, 0, &sock) == 0);
		sock_set_flag(sock->sk, SOCK_LINGER);
		sock->sk->sk_lingertime = 123;
		KTEST_EXPECT_EQ(t, sock->ops->release(sock), 0);
		KTEST_EXPECT_MSG(t, sock->sk == nullptr, "type %d: sock kept", c.type);
		KTEST_EXPECT_MSG(t, probe.close_calls == 1, "type %d: %d closes", c.type,
				 probe.close_calls);
		KTEST_EXPECT_MSG(t, probe.close_timeout == 123, "type %d: timeout %ld", c.type,
				 probe.close_timeout);
		sock_release(sock);
		KTEST_EXPECT_EQ(t, probe.close_calls, 1);

		KTEST_ASSERT(t, make_sock(c.type, c.protocol, 0, &sock) == 0);
		sock->sk->sk_lingertime = 123;
		sock_release(sock);
		KTEST_EXPECT_MSG(t, probe.close_calls == 2, "type %d: %d closes", c.type,
				 probe.close_calls);
		KTEST_EXPECT_EQ(t, probe.close_timeout, 0);
	}
	probe_down();
}

// The receive wrapper splits the flags and reports the transport's address length.
static void recvmsg_reports_name_length(struct ktest *t)
{
	struct socket *sock;
	struct msghdr msg = {};

	probe_up();
	KTEST_ASSERT(t, make_sock(SOCK_RDM, 55, 0, &sock) == 0);
	msg.msg_namelen = 0;
	KTEST_EXPECT_EQ(t, inet_recvmsg(sock, &msg, 10, MSG_DONTWAIT), 5);
	KTEST_EXPECT_EQ(t, msg.msg_namelen, 16);
	sock_release(sock);
	probe_down();
}

// UDP: the socket exists, takes the family's ioctls and holds a port of the UDP table.
static void udp_socket_exists(struct ktest *t)
{
	struct socket *sock;
	struct sockaddr_in sin = sin_of(AF_INET, 0, 5000);
	struct msghdr msg = {};

	KTEST_ASSERT(t, make_sock(SOCK_DGRAM, 0, 0, &sock) == 0);
	KTEST_EXPECT(t, sock->ops == &inet_dgram_ops);
	KTEST_EXPECT_EQ(t, inet_bind(sock, (struct sockaddr *)&sin, sizeof(sin)), 0);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_num, 5000);
	KTEST_EXPECT_EQ(t, inet_recvmsg(sock, &msg, 0, MSG_DONTWAIT), -EAGAIN);
	KTEST_EXPECT_EQ(t, sock->ops->listen(sock, 1), -EOPNOTSUPP);
	sock_release(sock);
}

// Every namespace gets its counter blocks with the fixed TCP values; the fold functions sum a
// counter over every possible CPU, the 64-bit one beyond 32 bits.
static void namespace_counters(struct ktest *t)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, current_cred()->user_ns, &init_net);
	int cpu, ncpus = 0;

	KTEST_ASSERT(t, !IS_ERR(net));
	KTEST_ASSERT(t, net->mib.tcp_statistics && net->mib.ip_statistics &&
				net->mib.net_statistics && net->mib.udp_statistics &&
				net->mib.udplite_statistics && net->mib.icmp_statistics &&
				net->mib.icmpmsg_statistics);
	KTEST_EXPECT(t, net->mib.udp_statistics != init_net.mib.udp_statistics);

	static const struct {
		int field;
		unsigned long value;
	} fixed[] = {
		{ TCP_MIB_RTOALGORITHM, 1 }, { TCP_MIB_RTOMIN, 200 }, { TCP_MIB_RTOMAX, 120000 },
		{ TCP_MIB_MAXCONN, (unsigned long)-1 }, { 5, 0 },
	};
	for (const auto &f : fixed)
		KTEST_EXPECT_MSG(t, snmp_fold_field(net->mib.tcp_statistics, f.field) == f.value,
				 "TCP counter %d: %lu", f.field,
				 snmp_fold_field(net->mib.tcp_statistics, f.field));

	for_each_possible_cpu(cpu) {
		per_cpu_ptr(net->mib.udp_statistics, cpu)->mibs[UDP_MIB_NOPORTS] = 3;
		per_cpu_ptr(net->mib.ip_statistics, cpu)->mibs[7] = 0x100000000ull;
		ncpus++;
	}
	KTEST_EXPECT_EQ(t, snmp_fold_field(net->mib.udp_statistics, UDP_MIB_NOPORTS),
			(unsigned long)(3 * ncpus));
	KTEST_EXPECT_EQ(t, snmp_fold_field(net->mib.udp_statistics, UDP_MIB_INDATAGRAMS), 0ul);
	KTEST_EXPECT_EQ(t, snmp_fold_field64(net->mib.ip_statistics, 7,
					     offsetof(struct ipstats_mib, syncp)),
			0x100000000ull * ncpus);
	KTEST_EXPECT_EQ(t, snmp_fold_field64(net->mib.ip_statistics, 8,
					     offsetof(struct ipstats_mib, syncp)),
			0ull);
	put_net(net);
}

static int wrapped_destructs;
static void wrapped_inet_destruct(struct sock *sk)
{
	wrapped_destructs++;
	inet_sock_destruct(sk);
}

// A socket's end gives back what its IP destructor holds, by the in-line destructor as by the
// call behind another one (run once): both routes' references and the buffers waiting on its
// receive and error queues.
static void destruct_gives_back_routes_and_queues(struct ktest *t)
{
	static const struct {
		const char *what;
		void (*destruct)(struct sock *);
		int calls;
	} forms[] = {
		{ "the IP destructor", inet_sock_destruct, 0 },
		{ "a destructor that calls it", wrapped_inet_destruct, 1 },
	};
	lo_guard lo;
	struct rtable *rt = ip_route_output(&init_net, htonl(0x7f000001), 0, 0, 0);

	KTEST_ASSERT(t, !IS_ERR(rt));
	struct dst_entry *dst = &rt->dst;
	const int refs = atomic_read(&dst->__refcnt);

	probe_up();
	for (const auto &f : forms) {
		struct socket *sock;

		KTEST_ASSERT(t, make_sock(SOCK_DGRAM, PROBE_DGRAM_PROTO, 0, &sock) == 0);
		struct sock *sk = sock->sk;
		struct sk_buff *queued[2] = { alloc_skb(64, GFP_KERNEL), alloc_skb(64, GFP_KERNEL) };

		KTEST_ASSERT(t, queued[0] && queued[1]);
		// The test's own reference shows the purge: the queue's is given back.
		skb_queue_tail(&sk->sk_receive_queue, skb_get(queued[0]));
		skb_queue_tail(&sk->sk_error_queue, skb_get(queued[1]));
		dst_hold(dst);
		sk_dst_set(sk, dst);
		dst_hold(dst);
		sk->sk_rx_dst = dst;
		sk->sk_destruct = f.destruct;
		wrapped_destructs = 0;

		sock_release(sock);
		KTEST_EXPECT_MSG(t, wrapped_destructs == f.calls, "%s: called %d times", f.what,
				 wrapped_destructs);
		KTEST_EXPECT_MSG(t, atomic_read(&dst->__refcnt) == refs, "%s: %d route references",
				 f.what, atomic_read(&dst->__refcnt) - refs);
		for (struct sk_buff *skb : queued) {
			KTEST_EXPECT_MSG(t, atomic_read(&skb->users) == 1, "%s: buffer held %d times",
					 f.what, atomic_read(&skb->users));
			kfree_skb(skb);
		}
	}
	probe_down();
	ip_rt_put(rt);
}

KTEST_SUITE(af_inet, KTEST_CASE(create_picks_transport), KTEST_CASE(create_sets_socket_state),
	    KTEST_CASE(create_matches_generic_setup),
	    KTEST_CASE(raw_needs_capability), KTEST_CASE(protosw_registration),
	    KTEST_CASE(bind_checks), KTEST_CASE(bind_outcomes),
	    KTEST_CASE(getname_local_and_peer), KTEST_CASE(shutdown_modes),
	    KTEST_CASE(ioctl_dispatch), KTEST_CASE(dgram_connect),
	    KTEST_CASE(stream_connect_states), KTEST_CASE(accept_calls_transport),
	    KTEST_CASE(release_lingers),
	    KTEST_CASE(recvmsg_reports_name_length), KTEST_CASE(udp_socket_exists),
	    KTEST_CASE(namespace_counters), KTEST_CASE(destruct_gives_back_routes_and_queues));
