// The IPv6 socket family: the protocol switch, socket creation with the IPv6 defaults, bind
// (address classes, scopes, ports, the dual-stack rules), names, and release.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/string.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/inet_common.h>
#include <net/tcp_states.h>
#include <net/sock.h>
#include <net/transp_v6.h>
#include <norvo/err.h>
#include "ip6_test_fixture.h"
// Drives the IPv6 family through the calls a socket user makes: the cases create sockets with
// sock_create_kern, call bind and getname through sock->ops, and then read the resulting fields
// straight from the socket structures. A test protocol from the fixture stands behind most of
// these sockets, and its counters and fixed ports make the outcome predictable. Each case starts
// with t6_setup and ends with t6_teardown, with its sockets released in between. Two larger cases
// loop over tables of inputs and expected results, while the rest walk one socket or one set of
// switch entries through a sequence of states.
#define T6_NAME "TEST6"
#include "ip6_sock_fixture.h"
#include "../ipv4/lo_fixture.h"

// Takes the port in host order and stores it in network order. The memset leaves flow info at
// zero, so a caller gets a clean address apart from the three values it passes.
static struct sockaddr_in6 sin6(const char *addr, u16 port, u32 scope = 0)
{
	struct sockaddr_in6 s;

	memset(&s, 0, sizeof(s));
	s.sin6_family = AF_INET6;
	s.sin6_port = htons(port);
	s.sin6_addr = ip6t_addr(addr);
	s.sin6_scope_id = scope;
	return s;
}

// ---- cases ------------------------------------------------------------------------------------

// Creation picks the entry, fills the IPv6 defaults and puts the state at the object's end.
static void create_defaults(struct ktest *t)
{
	// The two refusals differ on purpose: datagram sockets have entries but none for 252, so the
	// protocol is at fault, while SOCK_SEQPACKET has no entry whatever the protocol, so the type
	// is.
	static const struct {
		int type, proto;
		int err;
	} cases[] = {
		{ SOCK_DGRAM, T6_PROTO, 0 },
		{ SOCK_STREAM, T6_PROTO, 0 },
		{ SOCK_RAW, 77, 0 }, // the raw entry matches any protocol
		{ SOCK_DGRAM, 252, -EPROTONOSUPPORT },
		{ SOCK_SEQPACKET, 0, -ESOCKTNOSUPPORT },
	};

	KTEST_ASSERT(t, t6_setup(t));
	for (const auto &c : cases) {
		struct socket *sock = nullptr;
		// The counters keep running from one socket to the next, so the checks below compare
		// against a snapshot taken before this creation.
		int inits = t6_inits, hashes = t6_hashes;
		int err = sock_create_kern(PF_INET6, c.type, c.proto, &sock);

		KTEST_EXPECT_MSG(t, err == c.err, "type %d proto %d: %d", c.type, c.proto, err);
		// A refused creation produced no socket, so there is nothing to inspect or release.
		if (err)
			continue;
		struct sock *sk = sock->sk;
		struct ipv6_pinfo *np = inet6_sk(sk);

		// The left side is where the family code looks for its state, the right side is where the
		// test's own layout puts it. They agree only if inet6 sits at the place inet6_sk works out
		// for this object.
		KTEST_EXPECT(t, np == &((struct t6_sock *)sk)->inet6);
		KTEST_EXPECT_EQ(t, sk->sk_family, AF_INET6);
		// -1 means no value was set on the socket, leaving the hop limit to the route or the
		// interface. Multicast starts at 1 instead, which keeps such packets on the local link.
		KTEST_EXPECT_EQ(t, np->hop_limit, -1);
		KTEST_EXPECT_EQ(t, np->mcast_hops, 1);
		KTEST_EXPECT_EQ(t, np->mc_loop, 1);
		KTEST_EXPECT_EQ(t, np->pmtudisc, IP_PMTUDISC_WANT);
		KTEST_EXPECT_EQ(t, inet_sk(sk)->uc_ttl, -1);
		KTEST_EXPECT_EQ(t, t6_inits, inits + 1);
		if (c.type == SOCK_RAW) {
			// Bound to its protocol from the start, and in the lookup table.
			KTEST_EXPECT_EQ(t, inet_sk(sk)->inet_num, c.proto);
			// A raw socket has no port, so the protocol number takes its place: 77 is held in host
			// order in inet_num and in network order in inet_sport.
			KTEST_EXPECT_EQ(t, ntohs(inet_sk(sk)->inet_sport), c.proto);
			KTEST_EXPECT_EQ(t, t6_hashes, hashes + 1);
		} else {
			KTEST_EXPECT_EQ(t, sk->sk_protocol, T6_PROTO);
		}
		// Of the three types created here, the stream socket alone is expected to start with
		// address reuse switched on.
		KTEST_EXPECT_EQ(t, sk->sk_reuse, c.type == SOCK_STREAM ? 1 : 0);
		sock_release(sock);
	}

	// The wild card takes the protocol of the first entry of its type: for datagrams the
	// permanent UDP entry, ahead of every entry registered later.
	struct socket *sock = nullptr;

	KTEST_ASSERT(t, sock_create_kern(PF_INET6, SOCK_DGRAM, 0, &sock) == 0);
	KTEST_EXPECT_EQ(t, sock->sk->sk_protocol, IPPROTO_UDP);
	// Repeats the default checks on a socket of a real protocol, so they do not rest on the test
	// protocol alone.
	KTEST_EXPECT_EQ(t, inet6_sk(sock->sk)->hop_limit, -1);
	KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->uc_ttl, -1);
	sock_release(sock);
	t6_teardown();
}

// bindv6only of the namespace decides the new socket's default.
static void create_bindv6only(struct ktest *t)
{
	struct socket *sock;
	// The setting belongs to the whole namespace, so the value found here is put back at the end
	// for whatever runs next.
	int saved = init_net.ipv6.sysctl.bindv6only;

	KTEST_ASSERT(t, t6_setup(t));
	init_net.ipv6.sysctl.bindv6only = 1;
	KTEST_ASSERT(t, sock_create_kern(PF_INET6, SOCK_DGRAM, T6_PROTO, &sock) == 0);
	KTEST_EXPECT_EQ(t, sock->sk->sk_ipv6only, 1);
	sock_release(sock);
	// The setting is read when a socket is created, so seeing the other value takes a second
	// socket.
	init_net.ipv6.sysctl.bindv6only = 0;
	KTEST_ASSERT(t, sock_create_kern(PF_INET6, SOCK_DGRAM, T6_PROTO, &sock) == 0);
	KTEST_EXPECT_EQ(t, sock->sk->sk_ipv6only, 0);
	sock_release(sock);
	init_net.ipv6.sysctl.bindv6only = saved;
	t6_teardown();
}

// One row is one bind on a fresh socket: the address to pass, the socket flags to set beforehand,
// and the result to expect.
struct bind_case {
	const char *name;
	int type;
	const char *addr;
	u16 port;
	u32 scope;
	// Passed to bind as it stands, whatever the size of the structure: 28 is the full address, 24
	// ends just before the scope id, and 23 is one byte too short to be accepted.
	int len;
	bool v6only; // set before the bind
	// Lets bind accept an address that is not configured on this host.
	bool freebind;
	int err;
	// Binding to a specific IPv6 address turns the socket IPv6-only, so such rows expect 1. The
	// unspecified and the mapped address leave IPv4 usable and expect 0.
	int v6only_after; // -1: not checked
};

static const struct bind_case bind_cases[] = {
	{ "unspecified", SOCK_DGRAM, "::", 5000, 0, 28, false, false, 0, 0 },
	{ "short address", SOCK_DGRAM, "::", 5000, 0, 23, false, false, -EINVAL, -1 },
	{ "address without scope id field", SOCK_DGRAM, "::", 5000, 0, 24, false, false, 0, 0 },
	{ "mapped loopback, dual", SOCK_DGRAM, "::ffff:7f00:1", 5000, 0, 28, false, false, 0, 0 },
	{ "mapped on an IPv6-only socket", SOCK_DGRAM, "::ffff:7f00:1", 5000, 0, 28, true, false,
	  -EINVAL, -1 },
	{ "mapped, not local", SOCK_DGRAM, "::ffff:c000:201", 5000, 0, 28, false, false,
	  -EADDRNOTAVAIL, -1 },
	{ "global address not configured", SOCK_DGRAM, "2001:db8::77", 5000, 0, 28, false, false,
	  -EADDRNOTAVAIL, -1 },
	{ "global address, freebind", SOCK_DGRAM, "2001:db8::77", 5000, 0, 28, false, true, 0, 1 },
	{ "link-local without scope", SOCK_DGRAM, "fe80::1", 5000, 0, 28, false, true, -EINVAL, -1 },
	{ "link-local, unknown interface", SOCK_DGRAM, "fe80::1", 5000, 9999, 28, false, true,
	  -ENODEV, -1 },
	{ "link-local on loopback", SOCK_DGRAM, "fe80::1", 5000, 1, 28, false, true, 0, 1 },
	{ "multicast datagram", SOCK_DGRAM, "ff0e::1", 5000, 0, 28, false, false, 0, 1 },
	{ "multicast stream", SOCK_STREAM, "ff0e::1", 5000, 0, 28, false, false, -EINVAL, -1 },
	{ "port in use", SOCK_DGRAM, "::", T6_BUSY_PORT, 0, 28, false, false, -EADDRINUSE, -1 },
	{ "port chosen", SOCK_DGRAM, "::", 0, 0, 28, false, false, 0, 0 },
};

static void bind_table(struct ktest *t)
{
	lo_guard lo;

	KTEST_ASSERT(t, t6_setup(t));
	for (const auto &c : bind_cases) {
		struct sockaddr_in6 a = sin6(c.addr, c.port, c.scope);
		struct socket *sock;
		struct sock *sk;
		int err;

		KTEST_ASSERT(t, sock_create_kern(PF_INET6, c.type, T6_PROTO, &sock) == 0);
		sk = sock->sk;
		// Written straight into the socket after creation, so the row decides the flag and not the
		// namespace default that creation applied.
		sk->sk_ipv6only = c.v6only;
		inet_sk(sk)->freebind = c.freebind;
		// Calls the family's bind operation directly, so the row's length reaches it unchanged.
		err = sock->ops->bind(sock, (struct sockaddr *)&a, c.len);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d", c.name, err);
		if (err) {
			// A refused bind leaves the socket unbound, its interface binding included.
			KTEST_EXPECT_MSG(t, inet_sk(sk)->inet_num == 0 && sk->sk_bound_dev_if == 0 &&
						    ipv6_addr_any(sk_v6_rcv_saddr_ptr(sk)) &&
						    ipv6_addr_any(&inet6_sk(sk)->saddr),
					 "%s: state left behind", c.name);
		} else {
			// Port 0 asks the protocol to pick one, and the test protocol is expected to hand out
			// T6_AUTO_PORT.
			u16 want = c.port ? c.port : T6_AUTO_PORT;
			// A multicast address can be received on but cannot be a source. After binding ff0e::1
			// the receive address is ff0e::1 and the source stays unspecified, whereas
			// 2001:db8::77 ends up in both.
			bool mc = ipv6_addr_is_multicast(&a.sin6_addr);

			KTEST_EXPECT_MSG(t, ntohs(inet_sk(sk)->inet_sport) == want, "%s: port", c.name);
			KTEST_EXPECT_MSG(t, ipv6_addr_equal(sk_v6_rcv_saddr_ptr(sk), &a.sin6_addr),
					 "%s: bound address", c.name);
			// Comparing the two truth values checks both directions: the source must be empty for
			// multicast and unspecified binds, and must be filled for the others.
			KTEST_EXPECT_MSG(t, ipv6_addr_any(&inet6_sk(sk)->saddr) ==
						    (mc || ipv6_addr_any(&a.sin6_addr)),
					 "%s: source address", c.name);
			if (c.v6only_after >= 0)
				KTEST_EXPECT_MSG(t, sk->sk_ipv6only == c.v6only_after, "%s: v6only %d",
						 c.name, sk->sk_ipv6only);
			// A second bind is refused.
			KTEST_EXPECT_MSG(t, sock->ops->bind(sock, (struct sockaddr *)&a, c.len) == -EINVAL,
					 "%s: rebind", c.name);
		}
		sock_release(sock);
	}
	t6_teardown();
}

// The length is that of a full address, so the refusal has to come from the family field and carry
// its own error, distinct from the -EINVAL of a short address.
static void bind_wrong_family(struct ktest *t)
{
	struct sockaddr_in6 a = sin6("::", 5000);
	struct socket *sock;

	KTEST_ASSERT(t, t6_setup(t));
	KTEST_ASSERT(t, sock_create_kern(PF_INET6, SOCK_DGRAM, T6_PROTO, &sock) == 0);
	// Apart from the family this is the unspecified address with port 5000, which bind_table
	// expects to succeed.
	a.sin6_family = AF_INET;
	KTEST_EXPECT_EQ(t, sock->ops->bind(sock, (struct sockaddr *)&a, sizeof(a)), -EAFNOSUPPORT);
	sock_release(sock);
	t6_teardown();
}

// getsockname always answers 28 bytes; getpeername needs a peer; the scope id is the bound
// interface for scoped addresses only.
static void getname_cases(struct ktest *t)
{
	struct sockaddr_in6 a = sin6("fe80::1", 6000, 1), out;
	struct socket *sock;
	// Output only: getname fills it in, so the starting 0 does not limit what is written.
	int len = 0;

	KTEST_ASSERT(t, t6_setup(t));
	KTEST_ASSERT(t, sock_create_kern(PF_INET6, SOCK_DGRAM, T6_PROTO, &sock) == 0);

	// A non-zero fill makes the zero checks below meaningful, since a field getname forgot to
	// write would still read 0xaa.
	memset(&out, 0xaa, sizeof(out));
	KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&out, &len, 0), 0);
	KTEST_EXPECT_EQ(t, len, 28);
	KTEST_EXPECT_EQ(t, out.sin6_family, AF_INET6);
	KTEST_EXPECT(t, ipv6_addr_any(&out.sin6_addr));
	KTEST_EXPECT_EQ(t, out.sin6_scope_id, 0u);
	KTEST_EXPECT_EQ(t, out.sin6_flowinfo, 0u);
	// The last argument selects the side: 0 asks for the local name, 1 for the peer, which this
	// unconnected socket does not have.
	KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&out, &len, 1), -ENOTCONN);

	// Keeps the bind from depending on whether fe80::1 is configured on the loopback interface.
	inet_sk(sock->sk)->freebind = 1;
	KTEST_ASSERT(t, sock->ops->bind(sock, (struct sockaddr *)&a, sizeof(a)) == 0);
	KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&out, &len, 0), 0);
	KTEST_EXPECT(t, ipv6_addr_equal(&out.sin6_addr, &a.sin6_addr));
	KTEST_EXPECT_EQ(t, ntohs(out.sin6_port), 6000);
	// The scope id given to bind became the socket's interface binding, and it comes back because
	// a link-local address means nothing without its interface.
	KTEST_EXPECT_EQ(t, out.sin6_scope_id, 1u);

	// A peer: address, port, and flow info only when the socket sends flow info.
	{
		// The connection is made up by writing the peer fields and the state by hand, so no packet
		// is sent and no handshake runs.
		struct sock *sk = sock->sk;
		struct in6_addr peer = ip6t_addr("2001:db8::5");

		*sk_v6_daddr_ptr(sk) = peer;
		inet_sk(sk)->inet_dport = htons(7000);
		sk->sk_state = TCP_ESTABLISHED;
		inet6_sk(sk)->flow_label = htonl(0x12345);
		KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&out, &len, 1), 0);
		KTEST_EXPECT(t, ipv6_addr_equal(&out.sin6_addr, &peer));
		KTEST_EXPECT_EQ(t, ntohs(out.sin6_port), 7000);
		// The label is already stored on the socket, but it is withheld until sndflow is set; the
		// same query below then returns 0x12345.
		KTEST_EXPECT_EQ(t, out.sin6_flowinfo, 0u);
		inet6_sk(sk)->sndflow = 1;
		KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&out, &len, 1), 0);
		KTEST_EXPECT_EQ(t, ntohl(out.sin6_flowinfo), 0x12345u);
		// A connect still in progress has no peer for the plain query.
		sk->sk_state = TCP_SYN_SENT;
		KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&out, &len, 1), -ENOTCONN);
		// Asking with 2 also accepts a connect in progress: in TCP_SYN_SENT the query with 1 fails
		// and this one succeeds.
		KTEST_EXPECT_EQ(t, sock->ops->getname(sock, (struct sockaddr *)&out, &len, 2), 0);
		// Puts the invented state back, so that the release sees a closed socket.
		sk->sk_state = TCP_CLOSE;
	}
	sock_release(sock);
	t6_teardown();
}

// The switch: permanent entries stay first and cannot be overridden or removed; a newer
// non-permanent entry shadows an older one and removing it restores the older.
static void protosw_rules(struct ktest *t)
{
	// Holds the protocol pointer past the release of the socket it was read from.
	static struct proto *seen;
	static struct proto t6_prot2;
	// The switch links the entries themselves into its lists, so they must outlive their
	// registration; static storage sees to that.
	static struct inet_protosw perm = {
		.list = {}, .type = SOCK_DGRAM, .protocol = 251, .prot = &t6_prot,
		.ops = &inet6_dgram_ops, .flags = INET_PROTOSW_PERMANENT,
	};
	// Same type and protocol as perm, so registering it would override a permanent entry.
	static struct inet_protosw perm2 = {
		.list = {}, .type = SOCK_DGRAM, .protocol = 251, .prot = &t6_prot,
		.ops = &inet6_dgram_ops, .flags = INET_PROTOSW_PERMANENT,
	};
	// Has the type and protocol of the fixture's datagram entry but another prot, so sk_prot of a
	// new socket tells which of the two was chosen.
	static struct inet_protosw newer = {
		.list = {}, .type = SOCK_DGRAM, .protocol = T6_PROTO, .prot = &t6_prot2,
		.ops = &inet6_dgram_ops, .flags = 0,
	};
	// Type 11 lies just past the last socket type, so there is no list for it to join.
	static struct inet_protosw bad_type = {
		.list = {}, .type = 11, .protocol = T6_PROTO, .prot = &t6_prot,
		.ops = &inet6_dgram_ops, .flags = 0,
	};
	struct socket *sock;

	KTEST_ASSERT(t, t6_setup(t));
	t6_fill(&t6_prot2, "TEST6B");
	// Has to come before a socket is created through the newer entry, since that socket is
	// allocated from this protocol.
	KTEST_ASSERT(t, proto_register(&t6_prot2, 1) == 0);

	KTEST_EXPECT_EQ(t, inet6_register_protosw(&bad_type), -EINVAL);
	KTEST_EXPECT_EQ(t, inet6_register_protosw(&perm), 0);
	KTEST_EXPECT_EQ(t, inet6_register_protosw(&perm2), -EPERM);

	KTEST_EXPECT_EQ(t, inet6_register_protosw(&newer), 0);
	KTEST_ASSERT(t, sock_create_kern(PF_INET6, SOCK_DGRAM, T6_PROTO, &sock) == 0);
	// Read before the release, because the socket must not be touched afterwards.
	seen = sock->sk->sk_prot;
	sock_release(sock);
	KTEST_EXPECT(t, seen == &t6_prot2);
	// The permanent entries (UDP's first) still head the list: the wild card finds UDP, not
	// the newer entry.
	KTEST_ASSERT(t, sock_create_kern(PF_INET6, SOCK_DGRAM, 0, &sock) == 0);
	KTEST_EXPECT_EQ(t, sock->sk->sk_protocol, IPPROTO_UDP);
	sock_release(sock);

	inet6_unregister_protosw(&newer);
	KTEST_ASSERT(t, sock_create_kern(PF_INET6, SOCK_DGRAM, T6_PROTO, &sock) == 0);
	seen = sock->sk->sk_prot;
	sock_release(sock);
	KTEST_EXPECT(t, seen == &t6_prot);

	// Permanent stays.
	inet6_unregister_protosw(&perm);
	// Creation still succeeds for protocol 251, which shows that the unregister call above left
	// the entry in place.
	KTEST_ASSERT(t, sock_create_kern(PF_INET6, SOCK_DGRAM, 251, &sock) == 0);
	sock_release(sock);
	// Test-only removal of the permanent entry, so that later runs start clean.
	perm.flags = 0;
	inet6_unregister_protosw(&perm);
	// The entry is static and keeps its flags between runs, so a second run would otherwise
	// register it as an ordinary one.
	perm.flags = INET_PROTOSW_PERMANENT;

	// Comes last: by now the entry that points to this protocol is off the switch and the sockets
	// made from it are released.
	proto_unregister(&t6_prot2);
	t6_teardown();
}

// Options a socket still holds are freed with it.
static void destroy_frees_options(struct ktest *t)
{
	static u8 hop[8] = { 0, 0, 1, 4, 0, 0, 0, 0 };
	struct socket *sock;
	struct sock *sk;
	int before;

	KTEST_ASSERT(t, t6_setup(t));
	KTEST_ASSERT(t, sock_create_kern(PF_INET6, SOCK_DGRAM, T6_PROTO, &sock) == 0);
	sk = sock->sk;
	// Option memory is charged to the socket, so this count shows both that the options were
	// charged and that the charge was given back.
	before = atomic_read(&sk->sk_omem_alloc);
	inet6_sk(sk)->opt = ipv6_renew_options(sk, nullptr, IPV6_HOPOPTS,
					       ktest_user_ptr((struct ipv6_opt_hdr *)hop),
					       sizeof(hop));
	// A failure may come back as an error pointer as well as null, and neither would give the
	// destroy step anything to free.
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(inet6_sk(sk)->opt));
	inet6_sk(sk)->pktoptions = alloc_skb(64, GFP_KERNEL);
	KTEST_EXPECT(t, atomic_read(&sk->sk_omem_alloc) > before);
	// Called directly while the socket is still alive, so that its fields can be examined; the
	// later release then finds both pointers already null.
	inet6_destroy_sock(sk);
	KTEST_EXPECT(t, inet6_sk(sk)->opt == nullptr && inet6_sk(sk)->pktoptions == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), before);
	sock_release(sock);
	t6_teardown();
}

// Whether a received packet carries ancillary data the socket asked for.
static void opt_accepted_table(struct ktest *t)
{
	// The four header columns are offsets into the packet, with 0 for an absent header: 40 is
	// right behind the fixed IPv6 header and 48 is eight bytes further. The last row has
	// everything present but asks for the traffic class alone, which does not count as a match.
	static const struct {
		const char *name;
		// Written over the whole set of receive flags at once, so the shifts in the rows depend on
		// the order of the bits in that set.
		u16 rxopt;
		u16 hop, srcrt, dst0, dst1;
		u32 flowlabel;
		bool want;
	} cases[] = {
		{ "nothing asked", 0, 40, 48, 0, 0, 0x12345, false },
		{ "hop-by-hop asked and present", 1 << 6, 40, 0, 0, 0, 0, true },
		{ "old-style hop-by-hop", 1 << 7, 40, 0, 0, 0, 0, true },
		{ "hop-by-hop asked, absent", 1 << 6, 0, 48, 0, 0, 0, false },
		{ "routing header", 1 << 0, 0, 48, 0, 0, 0, true },
		{ "destination options before routing", 1 << 8, 0, 0, 40, 0, 0, true },
		{ "final destination options", 1 << 9, 0, 0, 0, 56, 0, true },
		{ "flow label", 1 << 10, 0, 0, 0, 0, 0x12345, true },
		{ "flow label asked, none", 1 << 10, 0, 0, 0, 0, 0, false },
		{ "traffic class only", 1 << 11, 40, 48, 40, 56, 0x12345, false },
	};
	struct socket *sock;
	struct sk_buff *skb;

	KTEST_ASSERT(t, t6_setup(t));
	KTEST_ASSERT(t, sock_create_kern(PF_INET6, SOCK_DGRAM, T6_PROTO, &sock) == 0);
	// One bare packet serves all rows. It holds none of the extension headers, since the check
	// goes by the offsets in opt and the packet supplies just the flow label.
	skb = ip6t_packet(init_net.loopback_dev, "2001:db8::1", "2001:db8::2", NEXTHDR_NONE, 0,
			  nullptr, 0);
	KTEST_ASSERT(t, skb);
	for (const auto &c : cases) {
		struct inet6_skb_parm opt;

		memset(&opt, 0, sizeof(opt));
		opt.hop = c.hop;
		opt.srcrt = c.srcrt;
		opt.dst0 = c.dst0;
		opt.dst1 = c.dst1;
		// Rewrites the first word of the header for each row, so a label from the previous row
		// cannot leak into this one.
		ip6_flow_hdr(ipv6_hdr(skb), 0, htonl(c.flowlabel));
		inet6_sk(sock->sk)->rxopt.all = c.rxopt;
		KTEST_EXPECT_MSG(t, ipv6_opt_accepted(sock->sk, skb, &opt) == c.want, "%s", c.name);
	}
	kfree_skb(skb);
	sock_release(sock);
	t6_teardown();
}

KTEST_SUITE(ipv6_af_inet6, KTEST_CASE(create_defaults), KTEST_CASE(create_bindv6only),
	    KTEST_CASE(bind_table), KTEST_CASE(bind_wrong_family), KTEST_CASE(getname_cases),
	    KTEST_CASE(protosw_rules), KTEST_CASE(destroy_frees_options),
	    KTEST_CASE(opt_accepted_table));
