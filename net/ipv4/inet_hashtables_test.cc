// Connection tables: exact lookups of connected socks, the scoring of listeners, the spread of
// flows over SO_REUSEPORT listeners, the bind-time reuse rules, the ephemeral port choice and
// its exhaustion, and the connect-time port search.
#include "tcp_conn_tables_fixture.h"
#include "inet_hashtables_internal.h"
#include <net/secure_seq.h>
#include <net/tcp.h>

static constexpr __be32 L1 = CTAB_IP4(10, 0, 0, 1);
static constexpr __be32 L2 = CTAB_IP4(10, 0, 0, 2);
static constexpr __be32 R1 = CTAB_IP4(192, 168, 1, 1);
static constexpr __be32 R2 = CTAB_IP4(192, 168, 1, 2);
static constexpr __be32 R3 = CTAB_IP4(192, 168, 1, 3);

static void tx_hash_established(struct sock *sk, unsigned short num)
{
	inet_sk(sk)->inet_num = num;
	inet_sk(sk)->inet_sport = htons(num);
	sk->sk_state = TCP_ESTABLISHED;
	local_bh_disable();
	__inet_hash_nolisten(sk, nullptr);
	local_bh_enable();
}

// A lookup finds exactly the four-tuple (and a device-bound sock only on its device), and the
// sock it hands out carries one more reference.
static void established_lookup(struct ktest *t)
{
	KTEST_ASSERT(t, ctab_up(t));
	struct sock *a = ctab_sock(t, { .laddr = L1, .raddr = R1, .rport = htons(80) });
	struct sock *b = ctab_sock(t, { .laddr = L1, .raddr = R2, .rport = htons(80), .dev = 3 });
	KTEST_ASSERT(t, a && b);
	int inuse = sock_prot_inuse_get(&init_net, &netkit_tcp_proto);

	tx_hash_established(a, 5000);
	tx_hash_established(b, 5000);
	KTEST_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, &netkit_tcp_proto), inuse + 2);

	static const struct {
		__be32 saddr;
		u16 sport;
		__be32 daddr;
		u16 hnum;
		int dif;
		int want; // 0 none, 1 a, 2 b
	} cases[] = {
		{ R1, 80, L1, 5000, 0, 1 }, { R1, 80, L1, 5000, 7, 1 }, { R1, 81, L1, 5000, 0, 0 },
		{ R1, 80, L2, 5000, 0, 0 }, { R1, 80, L1, 5001, 0, 0 }, { R2, 80, L1, 5000, 3, 2 },
		{ R2, 80, L1, 5000, 4, 0 }, { R3, 80, L1, 5000, 0, 0 },
	};
	for (const auto &c : cases) {
		struct sock *want = c.want == 1 ? a : c.want == 2 ? b : nullptr;
		int before = want ? atomic_read(&want->sk_refcnt) : 0;
		struct sock *sk = __inet_lookup_established(&init_net, &ctab_t->hinfo, c.saddr,
							    htons(c.sport), c.daddr, c.hnum, c.dif);

		KTEST_EXPECT_MSG(t, sk == want, "%pI4:%u -> %pI4:%u dif %d: got %p, want %p",
				 &c.saddr, c.sport, &c.daddr, c.hnum, c.dif, sk, want);
		if (sk && sk == want)
			KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), before + 1);
		if (sk)
			sock_gen_put(sk);
	}

	inet_unhash(a);
	KTEST_EXPECT(t, sk_unhashed(a));
	KTEST_EXPECT(t, !__inet_lookup_established(&init_net, &ctab_t->hinfo, R1, htons(80), L1,
						   5000, 0));
	inet_unhash(a); // a second unhash changes nothing
	ctab_release(b);
	KTEST_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, &netkit_tcp_proto), inuse);
	ctab_release(a);
	ctab_down(t);
}

// Socks sharing one hash share its chain: the walk hands out only the exact four-tuple, gives
// back the reference it took on each other sock of the hash on the way, passes over one that is
// being freed (a count of zero), and finds nothing when the sock sought is the one being freed.
static void shared_hash_chain(struct ktest *t)
{
	KTEST_ASSERT(t, ctab_up(t));
	static constexpr unsigned int HASH = 0x5a5a0017;
	static constexpr u16 NUM = 6000;
	struct sock *sk[3];

	for (int i = 0; i < 3; i++) {
		sk[i] = ctab_sock(t, { .laddr = L1, .raddr = R1, .rport = htons((u16)(80 + i)) });
		KTEST_ASSERT(t, sk[i]);
		inet_sk(sk[i])->inet_num = NUM;
		inet_sk(sk[i])->inet_sport = htons(NUM);
		sk[i]->sk_state = TCP_ESTABLISHED;
	}
	// Each goes in at the chain's head: sk[0] first on the walk, sk[2] last.
	local_bh_disable();
	for (int i = 2; i >= 0; i--)
		inet_ehash_add(sk[i], nullptr, HASH);
	local_bh_enable();

	static const struct {
		const char *what;
		u16 rport;
		int dead; // index of a sock whose count is zero for the case, or -1
		int want; // index of the sock found, or -1
	} cases[] = {
		{ "the last of three of the hash", 82, -1, 2 },
		{ "the first", 80, -1, 0 },
		{ "a port no sock of the hash has", 83, -1, -1 },
		{ "past a sock being freed", 82, 0, 2 },
		{ "past one in the middle", 82, 1, 2 },
		{ "the sock being freed itself", 81, 1, -1 },
	};
	for (const auto &c : cases) {
		INET_ADDR_COOKIE(acookie, R1, L1);
		const u32 ports = INET_COMBINED_PORTS(htons(c.rport), NUM);
		int refs[3], saved = 0;

		if (c.dead >= 0) {
			saved = atomic_read(&sk[c.dead]->sk_refcnt);
			atomic_set(&sk[c.dead]->sk_refcnt, 0);
		}
		for (int i = 0; i < 3; i++)
			refs[i] = atomic_read(&sk[i]->sk_refcnt);
		local_bh_disable();
		struct sock *got = inet_ehash_lookup(&ctab_t->hinfo, HASH, [&](struct sock *s) {
			return INET_MATCH(s, &init_net, HASH, acookie, ports, 0);
		});
		local_bh_enable();
		struct sock *want = c.want >= 0 ? sk[c.want] : nullptr;

		KTEST_EXPECT_MSG(t, got == want, "%s: got %p, want %p", c.what, got, want);
		for (int i = 0; i < 3; i++)
			KTEST_EXPECT_MSG(t, atomic_read(&sk[i]->sk_refcnt) == refs[i] + (sk[i] == got),
					 "%s: sock %d has %d references, had %d", c.what, i,
					 atomic_read(&sk[i]->sk_refcnt), refs[i]);
		if (got)
			sock_put(got);
		if (c.dead >= 0)
			atomic_set(&sk[c.dead]->sk_refcnt, saved);
	}
	for (int i = 0; i < 3; i++)
		ctab_release(sk[i]);
	ctab_down(t);
}

struct tx_listener {
	__be32 laddr;
	int dev;
	unsigned short family;
	bool ipv6only;
	unsigned short port;
};

// The listener with the most specific binding wins; a listener bound elsewhere (address,
// device) or IPv6-only is never chosen, and an IPv4 listener beats a dual-stack one. Alone on
// its chain or not, a lookup leaves every listener's reference count as it found it.
static void listener_scoring(struct ktest *t)
{
	static const struct {
		const char *what;
		struct tx_listener l[3];
		int n;
		__be32 daddr;
		int dif;
		int want; // index into l, -1 none
	} cases[] = {
		{ "bound address beats wildcard", { { 0 }, { L1 } }, 2, L1, 0, 1 },
		{ "bound address beats wildcard, other order", { { L1 }, { 0 } }, 2, L1, 0, 0 },
		{ "other address falls back to wildcard", { { 0 }, { L1 } }, 2, L2, 0, 0 },
		{ "only another address", { { L2 } }, 1, L1, 0, -1 },
		{ "bound device matches", { { 0, 4 }, { 0 } }, 2, L1, 4, 0 },
		{ "bound device elsewhere", { { 0, 4 }, { 0 } }, 2, L1, 5, 1 },
		{ "only a device elsewhere", { { 0, 4 } }, 1, L1, 5, -1 },
		{ "IPv4 beats dual stack", { { 0, 0, AF_INET6 }, { 0 } }, 2, L1, 0, 1 },
		{ "IPv4 beats dual stack, other order", { { 0 }, { 0, 0, AF_INET6 } }, 2, L1, 0, 0 },
		{ "dual stack alone", { { 0, 0, AF_INET6 } }, 1, L1, 0, 0 },
		{ "IPv6-only never", { { 0, 0, AF_INET6, true } }, 1, L1, 0, -1 },
		{ "same chain, other port", { { 0, 0, 0, false, 6000 + INET_LHTABLE_SIZE } }, 1, L1, 0,
		  -1 },
	};

	KTEST_ASSERT(t, ctab_up(t));
	for (const auto &c : cases) {
		struct sock *sk[3] = {};

		for (int i = 0; i < c.n; i++) {
			const struct tx_listener &l = c.l[i];

			sk[i] = ctab_sock(t, { .laddr = l.laddr, .dev = l.dev, .family = l.family,
					     .ipv6only = l.ipv6only });
			KTEST_ASSERT(t, sk[i]);
			inet_sk(sk[i])->inet_num = l.port ? l.port : 6000;
			sk[i]->sk_state = TCP_LISTEN;
			inet_hash(sk[i]);
		}
		int refs[3] = {};

		for (int i = 0; i < c.n; i++)
			refs[i] = atomic_read(&sk[i]->sk_refcnt);
		struct sock *got = __inet_lookup_listener(&init_net, &ctab_t->hinfo, R1, htons(999),
							  c.daddr, 6000, c.dif);
		struct sock *want = c.want >= 0 ? sk[c.want] : nullptr;

		KTEST_EXPECT_MSG(t, got == want, "%s: got %p, want %p (index %d)", c.what, got,
				 want, c.want);
		if (got)
			sock_put(got);
		// The listener path is what __inet_lookup falls back to.
		got = __inet_lookup(&init_net, &ctab_t->hinfo, R1, htons(999), c.daddr, htons(6000),
				    c.dif);
		KTEST_EXPECT_MSG(t, got == want, "%s: combined lookup got %p", c.what, got);
		if (got)
			sock_put(got);
		// A candidate looked at and refused gives back the reference it was held by.
		for (int i = 0; i < c.n; i++)
			KTEST_EXPECT_MSG(t, atomic_read(&sk[i]->sk_refcnt) == refs[i],
					 "%s: listener %d has %d references, had %d", c.what, i,
					 atomic_read(&sk[i]->sk_refcnt), refs[i]);
		for (int i = 0; i < c.n; i++)
			ctab_release(sk[i]);
	}
	ctab_down(t);
}

// Equal SO_REUSEPORT listeners: a flow always reaches the same one, and flows reach them all.
static void reuseport_spread(struct ktest *t)
{
	constexpr int N = 4;
	struct sock *sk[N];
	int hits[N] = {};

	KTEST_ASSERT(t, ctab_up(t));
	for (int i = 0; i < N; i++) {
		sk[i] = ctab_sock(t, { .reuseport = true });
		KTEST_ASSERT(t, sk[i]);
		inet_sk(sk[i])->inet_num = 7000;
		sk[i]->sk_state = TCP_LISTEN;
		inet_hash(sk[i]);
	}
	bool stable = true;
	for (u16 sport = 1000; sport < 1064; sport++) {
		struct sock *first = __inet_lookup_listener(&init_net, &ctab_t->hinfo, R1,
							    htons(sport), L1, 7000, 0);
		struct sock *again = __inet_lookup_listener(&init_net, &ctab_t->hinfo, R1,
							    htons(sport), L1, 7000, 0);

		KTEST_ASSERT(t, first && again);
		stable = stable && first == again;
		for (int i = 0; i < N; i++)
			hits[i] += first == sk[i];
		sock_put(first);
		sock_put(again);
	}
	KTEST_EXPECT(t, stable);
	for (int i = 0; i < N; i++)
		KTEST_EXPECT_MSG(t, hits[i] > 0, "listener %d got no flow of 64 (%d %d %d %d)", i,
				 hits[0], hits[1], hits[2], hits[3]);
	for (int i = 0; i < N; i++)
		ctab_release(sk[i]);
	ctab_down(t);
}

// bind(2) to a port that one sock already holds: which combinations may share it.
static void bind_conflicts(struct ktest *t)
{
	static const struct {
		const char *what;
		struct ctab_sock_opts owner;
		bool owner_listens;
		struct ctab_sock_opts sk;
		int want; // inet_csk_get_port's answer: 0 shared, 1 refused
	} cases[] = {
		{ "no reuse", { .laddr = L1 }, false, { .laddr = L1 }, 1 },
		{ "both SO_REUSEADDR", { .laddr = L1, .reuse = true }, false,
		  { .laddr = L1, .reuse = true }, 0 },
		{ "SO_REUSEADDR against a listener", { .laddr = L1, .reuse = true }, true,
		  { .laddr = L1, .reuse = true }, 1 },
		{ "only the newcomer has SO_REUSEADDR", { .laddr = L1 }, false,
		  { .laddr = L1, .reuse = true }, 1 },
		{ "SO_REUSEPORT, same user", { .laddr = L1, .reuseport = true }, false,
		  { .laddr = L1, .reuseport = true }, 0 },
		{ "SO_REUSEPORT, same user, listening", { .laddr = L1, .reuseport = true }, true,
		  { .laddr = L1, .reuseport = true }, 0 },
		{ "different addresses", { .laddr = L1 }, false, { .laddr = L2 }, 0 },
		{ "wildcard owner", { .laddr = 0 }, false, { .laddr = L2 }, 1 },
		{ "wildcard newcomer", { .laddr = L1 }, false, { .laddr = 0 }, 1 },
		{ "different devices", { .laddr = L1, .dev = 2 }, false, { .laddr = L1, .dev = 3 }, 0 },
		{ "device against unbound", { .laddr = L1, .dev = 2 }, false, { .laddr = L1 }, 1 },
		{ "IPv6-only owner", { .laddr = 0, .family = AF_INET6, .ipv6only = true }, false,
		  { .laddr = L1 }, 0 },
	};

	KTEST_ASSERT(t, ctab_up(t));
	for (const auto &c : cases) {
		struct sock *owner = ctab_sock(t, c.owner);
		struct sock *sk = ctab_sock(t, c.sk);

		KTEST_ASSERT(t, owner && sk);
		if (c.owner_listens)
			owner->sk_state = TCP_LISTEN;
		KTEST_EXPECT_EQ(t, inet_csk_get_port(owner, 8000), 0);
		int got = inet_csk_get_port(sk, 8000);

		KTEST_EXPECT_MSG(t, got == c.want, "%s: %d, want %d", c.what, got, c.want);
		// A refused sock is left unbound.
		KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_bind_hash != nullptr, got == 0);
		if (got == 0) {
			KTEST_EXPECT(t, inet_csk(sk)->icsk_bind_hash == inet_csk(owner)->icsk_bind_hash);
			KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_bind_hash->num_owners, 2);
			KTEST_EXPECT_EQ(t, inet_sk(sk)->inet_num, 8000);
		}
		ctab_release(sk);
		ctab_release(owner);
	}
	ctab_down(t);
}

// Port 0 takes a free port of the range; a full range refuses, unless all socks allow address
// reuse, when the least shared port is taken.
static void ephemeral_choice(struct ktest *t)
{
	constexpr int LOW = 40000, HIGH = 40003, N = HIGH - LOW + 1;
	ctab_range_guard range(LOW, HIGH);
	struct sock *sk[N + 1];
	bool seen[N] = {};

	KTEST_ASSERT(t, ctab_up(t));
	for (int i = 0; i < N; i++) {
		sk[i] = ctab_sock(t, { .laddr = L1 });
		KTEST_ASSERT(t, sk[i]);
		KTEST_EXPECT_EQ(t, inet_csk_get_port(sk[i], 0), 0);
		int port = inet_sk(sk[i])->inet_num;

		KTEST_ASSERT(t, port >= LOW && port <= HIGH);
		KTEST_EXPECT_MSG(t, !seen[port - LOW], "port %d handed out twice", port);
		seen[port - LOW] = true;
	}
	sk[N] = ctab_sock(t, { .laddr = L1 });
	KTEST_ASSERT(t, sk[N]);
	KTEST_EXPECT_EQ(t, inet_csk_get_port(sk[N], 0), 1);
	KTEST_EXPECT(t, !inet_csk(sk[N])->icsk_bind_hash && !inet_sk(sk[N])->inet_num);
	for (int i = 0; i <= N; i++)
		ctab_release(sk[i]);

	// All reuse: ports get 3, 2, 2 and 1 owners; the newcomer joins the one with 1.
	struct sock *extra[4];
	int ports[N];
	for (int i = 0; i < N; i++) {
		sk[i] = ctab_sock(t, { .laddr = L1, .reuse = true });
		KTEST_ASSERT(t, sk[i]);
		KTEST_EXPECT_EQ(t, inet_csk_get_port(sk[i], 0), 0);
		ports[i] = inet_sk(sk[i])->inet_num;
	}
	static const int extra_port[4] = { 0, 0, 1, 2 };
	for (int i = 0; i < 4; i++) {
		extra[i] = ctab_sock(t, { .laddr = L1, .reuse = true });
		KTEST_ASSERT(t, extra[i]);
		KTEST_EXPECT_EQ(t, inet_csk_get_port(extra[i], (unsigned short)ports[extra_port[i]]), 0);
	}
	sk[N] = ctab_sock(t, { .laddr = L1, .reuse = true });
	KTEST_ASSERT(t, sk[N]);
	KTEST_EXPECT_EQ(t, inet_csk_get_port(sk[N], 0), 0);
	KTEST_EXPECT_EQ(t, (int)inet_sk(sk[N])->inet_num, ports[3]);
	KTEST_EXPECT_EQ(t, inet_csk(sk[N])->icsk_bind_hash->num_owners, 2);
	for (int i = 0; i <= N; i++)
		ctab_release(sk[i]);
	for (int i = 0; i < 4; i++)
		ctab_release(extra[i]);
	ctab_down(t);
}

// Reserved ports are never handed out, neither by bind(2) with port 0 nor by a connect.
static void reserved_ports(struct ktest *t)
{
	unsigned long *reserved = init_net.ipv4.sysctl_local_reserved_ports;
	ctab_range_guard range(40010, 40011);

	KTEST_ASSERT(t, reserved != nullptr);
	KTEST_ASSERT(t, ctab_up(t));
	set_bit(40010, reserved);
	set_bit(40011, reserved);
	struct sock *a = ctab_sock(t, { .laddr = L1 });
	struct sock *b = ctab_sock(t, { .laddr = L1, .raddr = R1, .rport = htons(80) });
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, inet_csk_get_port(a, 0), 1);
	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, b), -EADDRNOTAVAIL);
	KTEST_EXPECT(t, sk_unhashed(b) && !inet_csk(b)->icsk_bind_hash);
	clear_bit(40010, reserved);
	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, b), 0);
	KTEST_EXPECT_EQ(t, inet_sk(b)->inet_num, 40010);
	clear_bit(40011, reserved);
	ctab_release(a);
	ctab_release(b);
	ctab_down(t);
}

// The connect-time search: connections to different peers share a port, the same four-tuple
// is refused, and a port taken by bind(2) is never used.
static void connect_port_search(struct ktest *t)
{
	ctab_range_guard range(40020, 40020);

	KTEST_ASSERT(t, ctab_up(t));
	struct sock *a = ctab_sock(t, { .laddr = L1, .raddr = R1, .rport = htons(80) });
	struct sock *b = ctab_sock(t, { .laddr = L1, .raddr = R2, .rport = htons(80) });
	struct sock *c = ctab_sock(t, { .laddr = L1, .raddr = R1, .rport = htons(80) });
	KTEST_ASSERT(t, a && b && c);
	struct sock *abc[] = { a, b, c };
	for (struct sock *sk : abc)
		sk->sk_state = TCP_SYN_SENT;

	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, a), 0);
	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, b), 0);
	KTEST_EXPECT_EQ(t, inet_sk(a)->inet_num, 40020);
	KTEST_EXPECT_EQ(t, inet_sk(b)->inet_num, 40020);
	KTEST_EXPECT_EQ(t, inet_sk(a)->inet_sport, htons(40020));
	struct inet_bind_bucket *tb = inet_csk(a)->icsk_bind_hash;
	KTEST_ASSERT(t, tb && tb == inet_csk(b)->icsk_bind_hash);
	KTEST_EXPECT(t, tb->fastreuse == -1 && tb->fastreuseport == -1);
	KTEST_EXPECT_EQ(t, tb->num_owners, 2);
	for (struct sock *sk : abc) {
		if (sk == c)
			break;
		struct sock *found = __inet_lookup_established(&init_net, &ctab_t->hinfo, sk->sk_daddr,
							       sk->sk_dport, L1, 40020, 0);
		KTEST_EXPECT(t, found == sk);
		if (found)
			sock_gen_put(found);
	}

	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, c), -EADDRNOTAVAIL);
	KTEST_EXPECT(t, sk_unhashed(c) && !inet_csk(c)->icsk_bind_hash);
	KTEST_EXPECT_EQ(t, inet_sk(c)->inet_num, 0);

	// bind(2) takes 40021: the search must not use it even for a new peer.
	ctab_set_range(40021, 40021);
	struct sock *d = ctab_sock(t, { .laddr = L1, .raddr = R3, .rport = htons(80) });
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, inet_csk_get_port(d, 40021), 0);
	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, c), -EADDRNOTAVAIL);

	// The bound sock itself, as the only owner of its port, connects on it.
	d->sk_state = TCP_SYN_SENT;
	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, d), 0);
	struct sock *found = __inet_lookup_established(&init_net, &ctab_t->hinfo, R3, htons(80), L1,
						       40021, 0);
	KTEST_EXPECT(t, found == d);
	if (found)
		sock_gen_put(found);

	ctab_release(a);
	ctab_release(b);
	ctab_release(c);
	ctab_release(d);
	ctab_down(t);
}

// A connection's move to CLOSE leaves the tables as inet_unhash and then inet_put_port leave
// them, with bottom halves off (softirq receive) or on: out of its chain and counted once fewer
// if it was in one, its port given back unless the user bound it, the bucket staying with
// another owner or going with the last; a port the user bound stays the sock's, number and all.
static void close_leaves_tables(struct ktest *t)
{
	for (unsigned int m = 0; m < 16; m++) {
		const bool bh_off = m & 1, user_bound = m & 2, shared = m & 4, hashed = m & 8;
		const unsigned short port = 40090;

		KTEST_ASSERT(t, ctab_up(t));
		struct sock *sk = ctab_sock(t, { .laddr = L1, .raddr = R1, .rport = htons(80),
						 .reuse = true });
		struct sock *z = shared ? ctab_sock(t, { .laddr = L1, .reuse = true }) : nullptr;
		KTEST_ASSERT(t, sk && (z || !shared));
		KTEST_EXPECT_EQ(t, inet_csk_get_port(sk, port), 0);
		if (z)
			KTEST_EXPECT_EQ(t, inet_csk_get_port(z, port), 0);
		if (hashed)
			tx_hash_established(sk, port);
		else
			inet_sk(sk)->inet_sport = htons(port);
		// A state whose end moves no counter of established connections.
		sk->sk_state = TCP_LAST_ACK;
		if (user_bound)
			sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
		struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
		KTEST_ASSERT(t, tb);
		const int owners = tb->num_owners;
		const int bsockets = atomic_read(&ctab_t->hinfo.bsockets);
		const int inuse = sock_prot_inuse_get(&init_net, &netkit_tcp_proto);
		struct inet_bind_hashbucket *head =
			&ctab_t->hinfo.bhash[inet_bhashfn(&init_net, port, CTAB_BHASH)];

		if (bh_off)
			local_bh_disable();
		tcp_set_state(sk, TCP_CLOSE);
		if (bh_off)
			local_bh_enable();

		KTEST_EXPECT_MSG(t, sk->sk_state == TCP_CLOSE, "case %u: state %d", m, sk->sk_state);
		KTEST_EXPECT_MSG(t, sk_unhashed(sk), "case %u: still hashed", m);
		KTEST_EXPECT_MSG(t,
				 !__inet_lookup_established(&init_net, &ctab_t->hinfo, R1, htons(80),
							    L1, port, 0),
				 "case %u: still found", m);
		KTEST_EXPECT_MSG(t, sock_prot_inuse_get(&init_net, &netkit_tcp_proto) == inuse - hashed,
				 "case %u: in use moved by %d", m,
				 sock_prot_inuse_get(&init_net, &netkit_tcp_proto) - inuse);
		if (user_bound) {
			KTEST_EXPECT_MSG(t, inet_csk(sk)->icsk_bind_hash == tb, "case %u: port put", m);
			KTEST_EXPECT_EQ(t, inet_sk(sk)->inet_num, port);
			KTEST_EXPECT_EQ(t, tb->num_owners, owners);
			KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->hinfo.bsockets), bsockets);
		} else {
			KTEST_EXPECT_MSG(t, inet_csk(sk)->icsk_bind_hash == nullptr,
					 "case %u: port kept", m);
			KTEST_EXPECT(t, hlist_unhashed(&sk->sk_bind_node));
			KTEST_EXPECT_EQ(t, inet_sk(sk)->inet_num, 0);
			KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->hinfo.bsockets), bsockets - 1);
			if (z) {
				KTEST_EXPECT(t, inet_csk(z)->icsk_bind_hash == tb);
				KTEST_EXPECT_EQ(t, tb->num_owners, owners - 1);
				KTEST_EXPECT(t, tb->owners.first == &z->sk_bind_node);
				KTEST_EXPECT(t, head->chain.first == &tb->node);
			} else {
				KTEST_EXPECT_MSG(t, hlist_empty(&head->chain), "case %u: bucket left", m);
			}
		}
		ctab_release(sk);
		ctab_release(z);
		ctab_down(t);
	}
}

// The offset a connect starts from is the destination's hash whatever the connects before it
// asked for: a remembered offset is never handed to a destination differing in any field.
static void port_offset_follows_destination(struct ktest *t)
{
	static const struct {
		__be32 saddr, daddr;
		u16 dport;
	} order[] = {
		{ L1, R1, 80 }, { L1, R1, 80 }, { L1, R2, 80 }, { L1, R1, 80 },
		{ L2, R1, 80 }, { L2, R1, 81 }, { L2, R1, 81 }, { R1, L2, 81 },
	};

	for (const auto &c : order) {
		u32 want = secure_ipv4_port_ephemeral(c.saddr, c.daddr, htons(c.dport));

		KTEST_EXPECT_MSG(t, inet_port_offset(c.saddr, c.daddr, htons(c.dport)) == want,
				 "%pI4 -> %pI4:%u: offset of another destination", &c.saddr, &c.daddr,
				 c.dport);
	}
}

KTEST_SUITE(inet_hashtables, KTEST_CASE(established_lookup), KTEST_CASE(shared_hash_chain),
	    KTEST_CASE(listener_scoring),
	    KTEST_CASE(reuseport_spread), KTEST_CASE(bind_conflicts), KTEST_CASE(ephemeral_choice),
	    KTEST_CASE(reserved_ports), KTEST_CASE(connect_port_search),
	    KTEST_CASE(port_offset_follows_destination), KTEST_CASE(close_leaves_tables));
