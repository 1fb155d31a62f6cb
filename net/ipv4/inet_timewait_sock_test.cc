// TIME-WAIT socks: the swap for the full sock in the tables, lookups that find them, expiry
// with a shortened timer and the statistics it counts, rescheduling, the system-wide limit,
// takeover by a connecting sock, and the purge of a dying namespace.
#include "tcp_conn_tables_fixture.h"
#include "inet_timewait_sock_internal.h"
#include <norvo/sched.h>
#include <norvo/jiffies.h>

static constexpr __be32 L1 = CTAB_IP4(10, 0, 0, 1);
static constexpr __be32 R1 = CTAB_IP4(192, 168, 1, 1);
static constexpr __be32 R2 = CTAB_IP4(192, 168, 1, 2);

static struct sock *tx_connected(struct ktest *t, __be32 raddr)
{
	struct sock *sk = ctab_sock(t, { .laddr = L1, .raddr = raddr, .rport = htons(80) });

	if (!sk)
		return nullptr;
	sk->sk_state = TCP_SYN_SENT;
	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, sk), 0);
	sk->sk_state = TCP_ESTABLISHED;
	return sk;
}

// The full sock's place in the tables goes to a scheduled TIME-WAIT sock; the full sock then
// releases its port, which the TIME-WAIT sock keeps. `raced`: a segment for the sock, found in
// its chain, started the timer before its maker did.
static struct inet_timewait_sock *tx_time_wait(struct ktest *t, struct sock *sk, int timeo,
					       bool raced = false)
{
	struct inet_timewait_sock *tw = inet_twsk_alloc(sk, &ctab_t->dr, TCP_TIME_WAIT);

	KTEST_EXPECT(t, tw != nullptr);
	if (!tw)
		return nullptr;
	KTEST_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 0);
	__inet_twsk_hashdance(tw, sk, &ctab_t->hinfo);
	KTEST_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 3);
	if (raced)
		inet_twsk_schedule(tw, timeo);
	inet_twsk_schedule_put(tw, timeo);
	ctab_release(sk);
	return tw;
}

static struct sock *tx_lookup(__be32 raddr, u16 lport)
{
	return __inet_lookup_established(&init_net, &ctab_t->hinfo, raddr, htons(80), L1, lport, 0);
}

// Created, found by lookups in place of the full sock, and gone with its port when its timer
// fires: a timer of at most 4 s counts as killed, a longer one as timed out.
static void expiry(struct ktest *t)
{
	static const struct {
		int timeo;
		int counter;
	} cases[] = {
		{ HZ, NORVO_MIB_TIMEWAITKILLED },
		{ 4 * HZ, NORVO_MIB_TIMEWAITKILLED },
		{ 4 * HZ + 1, NORVO_MIB_TIMEWAITED },
	};
	ctab_range_guard range(40030, 40030);

	KTEST_ASSERT(t, ctab_up(t));
	for (const auto &c : cases) {
		struct sock *sk = tx_connected(t, R1);
		KTEST_ASSERT(t, sk);
		int inuse = sock_prot_inuse_get(&init_net, &netkit_tcp_proto);
		unsigned long killed = ctab_net_stat(NORVO_MIB_TIMEWAITKILLED);
		unsigned long waited = ctab_net_stat(NORVO_MIB_TIMEWAITED);
		int freed = ctab_calls.tw_freed;

		struct inet_timewait_sock *tw = tx_time_wait(t, sk, c.timeo);
		KTEST_ASSERT(t, tw);
		KTEST_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, &netkit_tcp_proto), inuse - 1);
		KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->dr.tw_count), 1);
		KTEST_EXPECT(t, tw->tw_tb != nullptr && !hlist_empty(&tw->tw_tb->owners));

		struct sock *found = tx_lookup(R1, 40030);
		KTEST_EXPECT(t, found == (struct sock *)tw);
		if (found) {
			KTEST_EXPECT_EQ(t, found->sk_state, TCP_TIME_WAIT);
			KTEST_EXPECT_EQ(t, inet_twsk(found)->tw_substate, TCP_TIME_WAIT);
			KTEST_EXPECT_EQ(t, inet_twsk(found)->tw_sport, htons(40030));
			sock_gen_put(found);
		}
		// The port is still held: a new connection to the same peer cannot have it.
		struct sock *again = ctab_sock(t, { .laddr = L1, .raddr = R1, .rport = htons(80) });
		KTEST_ASSERT(t, again);
		KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, again), -EADDRNOTAVAIL);
		ctab_release(again);

		schedule_timeout_uninterruptible(c.timeo + 2);
		KTEST_EXPECT_EQ(t, ctab_calls.tw_freed, freed + 1);
		KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->dr.tw_count), 0);
		KTEST_EXPECT(t, tx_lookup(R1, 40030) == nullptr);
		KTEST_EXPECT_EQ(t, ctab_net_stat(NORVO_MIB_TIMEWAITKILLED),
				killed + (c.counter == NORVO_MIB_TIMEWAITKILLED));
		KTEST_EXPECT_EQ(t, ctab_net_stat(NORVO_MIB_TIMEWAITED),
				waited + (c.counter == NORVO_MIB_TIMEWAITED));
	}
	ctab_down(t);
}

// Rescheduling a pending timer takes no reference and counts no new sock; a deschedule kills
// at once. A timer already started when the maker schedules it leaves the same references and
// count as one the maker starts.
static void reschedule_and_deschedule(struct ktest *t)
{
	ctab_range_guard range(40031, 40031);

	KTEST_ASSERT(t, ctab_up(t));
	static const bool races[] = { false, true };

	for (bool raced : races) {
		struct sock *sk = tx_connected(t, R1);
		KTEST_ASSERT(t, sk);
		struct inet_timewait_sock *tw = tx_time_wait(t, sk, 60 * HZ, raced);
		KTEST_ASSERT(t, tw);
		int refs = atomic_read(&tw->tw_refcnt);
		int freed = ctab_calls.tw_freed;

		// The chain's, the bucket's and the timer's.
		KTEST_EXPECT_MSG(t, refs == 3, "raced %d: refs %d", raced, refs);
		KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->dr.tw_count), 1);
		inet_twsk_schedule(tw, 30 * HZ);
		KTEST_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), refs);
		KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->dr.tw_count), 1);
		KTEST_EXPECT(t, !tw->tw_kill);
		inet_twsk_schedule(tw, 2 * HZ);
		KTEST_EXPECT(t, tw->tw_kill);
		KTEST_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), refs);

		inet_twsk_deschedule(tw);
		KTEST_EXPECT_EQ(t, ctab_calls.tw_freed, freed + 1);
		KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->dr.tw_count), 0);
		KTEST_EXPECT(t, tx_lookup(R1, 40031) == nullptr);
	}
	ctab_down(t);
}

// No TIME-WAIT sock beyond the limit: with 0 none at all.
static void limit(struct ktest *t)
{
	ctab_range_guard range(40032, 40033);

	KTEST_ASSERT(t, ctab_up(t));
	struct sock *a = tx_connected(t, R1);
	struct sock *b = tx_connected(t, R2);
	KTEST_ASSERT(t, a && b);

	ctab_t->dr.sysctl_max_tw_buckets = 0;
	KTEST_EXPECT(t, inet_twsk_alloc(a, &ctab_t->dr, TCP_TIME_WAIT) == nullptr);

	ctab_t->dr.sysctl_max_tw_buckets = 1;
	struct inet_timewait_sock *tw = tx_time_wait(t, a, 60 * HZ);
	KTEST_ASSERT(t, tw);
	KTEST_EXPECT(t, inet_twsk_alloc(b, &ctab_t->dr, TCP_TIME_WAIT) == nullptr);
	inet_twsk_deschedule(tw);
	KTEST_EXPECT_EQ(t, ctab_calls.tw_freed, 1);
	ctab_release(b);
	ctab_down(t);
}

// A connect to the four-tuple of a TIME-WAIT sock: refused unless the protocol lets it take
// the sock over; a takeover reuses the port, counts once, and ends the TIME-WAIT sock.
static void takeover(struct ktest *t)
{
	ctab_range_guard range(40040, 40040);

	KTEST_ASSERT(t, ctab_up(t));
	struct sock *a = tx_connected(t, R1);
	KTEST_ASSERT(t, a);
	struct inet_timewait_sock *tw = tx_time_wait(t, a, 60 * HZ);
	KTEST_ASSERT(t, tw);
	struct inet_bind_bucket *tb = tw->tw_tb;

	struct sock *b = ctab_sock(t, { .laddr = L1, .raddr = R1, .rport = htons(80) });
	KTEST_ASSERT(t, b);
	b->sk_state = TCP_SYN_SENT;
	ctab_calls.unique_answer = 0;
	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, b), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, ctab_calls.unique_asked, 1);
	KTEST_EXPECT_EQ(t, ctab_calls.tw_freed, 0);

	unsigned long recycled = ctab_net_stat(NORVO_MIB_TIMEWAITRECYCLED);
	ctab_calls.unique_answer = 1;
	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, b), 0);
	KTEST_EXPECT_EQ(t, inet_sk(b)->inet_num, 40040);
	KTEST_EXPECT_EQ(t, ctab_net_stat(NORVO_MIB_TIMEWAITRECYCLED), recycled + 1);
	KTEST_EXPECT_EQ(t, ctab_calls.tw_freed, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->dr.tw_count), 0);
	// The bucket is the same one, now with only the new sock in it.
	KTEST_EXPECT(t, inet_csk(b)->icsk_bind_hash == tb);
	KTEST_EXPECT(t, tb->owners.first == &b->sk_bind_node && !b->sk_bind_node.next);
	struct sock *found = tx_lookup(R1, 40040);
	KTEST_EXPECT(t, found == b);
	if (found)
		sock_gen_put(found);
	ctab_release(b);
	ctab_down(t);
}

// The same for a sock bound by bind(2) to a port it shares: the four-tuple check runs on the
// bound port itself and ends the TIME-WAIT sock there.
static void takeover_bound_port(struct ktest *t)
{
	KTEST_ASSERT(t, ctab_up(t));
	struct sock *x = ctab_sock(t, { .laddr = L1, .raddr = R1, .rport = htons(80), .reuse = true });
	struct sock *y = ctab_sock(t, { .laddr = L1, .raddr = R1, .rport = htons(80), .reuse = true });
	struct sock *z = ctab_sock(t, { .laddr = L1, .reuse = true });
	KTEST_ASSERT(t, x && y && z);
	struct sock *xyz[] = { x, y, z };
	for (struct sock *sk : xyz)
		KTEST_EXPECT_EQ(t, inet_csk_get_port(sk, 40060), 0);
	struct inet_bind_bucket *tb = inet_csk(x)->icsk_bind_hash;
	KTEST_EXPECT_EQ(t, tb->num_owners, 3);

	x->sk_state = TCP_SYN_SENT;
	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, x), 0);
	struct inet_timewait_sock *tw = tx_time_wait(t, x, 60 * HZ);
	KTEST_ASSERT(t, tw);

	y->sk_state = TCP_SYN_SENT;
	ctab_calls.unique_answer = 0;
	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, y), -EADDRNOTAVAIL);
	KTEST_EXPECT(t, sk_unhashed(y));

	unsigned long recycled = ctab_net_stat(NORVO_MIB_TIMEWAITRECYCLED);
	ctab_calls.unique_answer = 1;
	KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, y), 0);
	KTEST_EXPECT_EQ(t, ctab_net_stat(NORVO_MIB_TIMEWAITRECYCLED), recycled + 1);
	KTEST_EXPECT_EQ(t, ctab_calls.tw_freed, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->dr.tw_count), 0);
	KTEST_EXPECT_EQ(t, tb->num_owners, 2);
	struct sock *found = tx_lookup(R1, 40060);
	KTEST_EXPECT(t, found == y);
	if (found)
		sock_gen_put(found);
	ctab_release(y);
	ctab_release(z);
	ctab_down(t);
}

// A sock without a port bucket is a broken caller: the dance warns, and the TIME-WAIT sock
// lives in the established chain alone, with the references that go with that.
static void hashdance_without_port(struct ktest *t)
{
	KTEST_ASSERT(t, ctab_up(t));
	struct sock *sk = ctab_sock(t, { .laddr = L1, .raddr = R1, .rport = htons(80) });
	KTEST_ASSERT(t, sk);
	inet_sk(sk)->inet_num = 40070;
	sk->sk_state = TCP_ESTABLISHED;
	local_bh_disable();
	__inet_hash_nolisten(sk, nullptr);
	local_bh_enable();

	struct inet_timewait_sock *tw = inet_twsk_alloc(sk, &ctab_t->dr, TCP_TIME_WAIT);
	KTEST_ASSERT(t, tw);
	KTEST_FAULT_BEGIN(t);
	__inet_twsk_hashdance(tw, sk, &ctab_t->hinfo);
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, tw->tw_tb == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 2);
	inet_twsk_schedule(tw, 60 * HZ);
	inet_twsk_put(tw);
	struct sock *found = tx_lookup(R1, 40070);
	KTEST_EXPECT(t, found == (struct sock *)tw);
	if (found)
		sock_gen_put(found);

	inet_twsk_deschedule(tw);
	KTEST_EXPECT_EQ(t, ctab_calls.tw_freed, 1);
	KTEST_EXPECT(t, tx_lookup(R1, 40070) == nullptr);
	inet_sk(sk)->inet_num = 0;
	ctab_release(sk);
	ctab_down(t);
}

// TCP's allocation, made over an object of the cache left dirty: it leaves the bucket and the
// chain links to the dance.
static struct inet_timewait_sock *tx_tcp_tw_dirty(struct ktest *t, struct sock *sk)
{
	void *obj = kmem_cache_alloc(ctab_twsk_ops.twsk_slab, GFP_KERNEL);

	KTEST_EXPECT(t, obj != nullptr);
	if (!obj)
		return nullptr;
	memset(obj, 0xa5, ctab_twsk_ops.twsk_obj_size);
	kmem_cache_free(ctab_twsk_ops.twsk_slab, obj);
	struct inet_timewait_sock *tw = __inet_twsk_alloc<true>(sk, &ctab_t->dr, TCP_TIME_WAIT);
	KTEST_EXPECT_MSG(t, tw == obj, "the allocation took another object");
	return tw;
}

// The dance that takes the full sock's port with it leaves the tables as the dance and then
// inet_put_port do: the full sock out of the bucket, its bucket and number cleared and one sock
// fewer counted, the TIME-WAIT sock an owner and found in its place; with another sock on the
// port the bucket stays that sock's, alone the bucket goes with the TIME-WAIT sock (the
// teardown finds every chain empty and no sock counted). TCP's own allocation over dirty memory
// leaves the same.
static void hashdance_put_port(struct ktest *t)
{
	static const struct {
		bool one_step;
		bool shared;
		bool tcp_alloc;
	} cases[] = {
		{ false, false, false },
		{ true, false, false },
		{ false, true, false },
		{ true, true, false },
		{ true, false, true },
		{ true, true, true },
	};

	for (const auto &c : cases) {
		KTEST_ASSERT(t, ctab_up(t));
		struct sock *sk = ctab_sock(t, { .laddr = L1, .raddr = R1, .rport = htons(80),
						 .reuse = true });
		struct sock *z = c.shared ? ctab_sock(t, { .laddr = L1, .reuse = true }) : nullptr;
		KTEST_ASSERT(t, sk && (z || !c.shared));
		KTEST_EXPECT_EQ(t, inet_csk_get_port(sk, 40080), 0);
		if (z)
			KTEST_EXPECT_EQ(t, inet_csk_get_port(z, 40080), 0);
		sk->sk_state = TCP_SYN_SENT;
		KTEST_EXPECT_EQ(t, inet_hash_connect(&ctab_t->dr, sk), 0);
		sk->sk_state = TCP_ESTABLISHED;
		struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
		KTEST_ASSERT(t, tb);
		int owners = tb->num_owners;
		int bsockets = atomic_read(&ctab_t->hinfo.bsockets);

		struct inet_timewait_sock *tw = c.tcp_alloc ? tx_tcp_tw_dirty(t, sk) :
					inet_twsk_alloc(sk, &ctab_t->dr, TCP_TIME_WAIT);
		KTEST_ASSERT(t, tw);
		if (c.one_step) {
			inet_twsk_hashdance_put_port(tw, sk, &ctab_t->hinfo);
		} else {
			__inet_twsk_hashdance(tw, sk, &ctab_t->hinfo);
			inet_put_port(sk);
		}
		KTEST_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 3);
		KTEST_EXPECT(t, tw->tw_tb == tb);
		KTEST_EXPECT(t, tw->tw_node.pprev ==
				       &ctab_t->ehash[tw->tw_hash & ctab_t->hinfo.ehash_mask].chain.first);
		KTEST_EXPECT(t, tb->owners.first == &tw->tw_bind_node);
		KTEST_EXPECT(t, hlist_unhashed(&sk->sk_bind_node));
		KTEST_EXPECT(t, inet_csk(sk)->icsk_bind_hash == nullptr);
		KTEST_EXPECT_EQ(t, inet_sk(sk)->inet_num, 0);
		KTEST_EXPECT_EQ(t, tb->num_owners, owners - 1);
		KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->hinfo.bsockets), bsockets - 1);
		struct sock *found = tx_lookup(R1, 40080);
		KTEST_EXPECT(t, found == (struct sock *)tw);
		if (found)
			sock_gen_put(found);

		inet_twsk_schedule(tw, 60 * HZ);
		inet_twsk_put(tw);
		ctab_release(sk);
		inet_twsk_deschedule(tw);
		KTEST_EXPECT_EQ(t, ctab_calls.tw_freed, 1);
		if (z) {
			KTEST_EXPECT(t, inet_csk(z)->icsk_bind_hash == tb);
			KTEST_EXPECT(t, tb->owners.first == &z->sk_bind_node && !z->sk_bind_node.next);
			KTEST_EXPECT_EQ(t, tb->num_owners, 1);
		}
		ctab_release(z);
		ctab_down(t);
	}
}

// A dying namespace loses its TIME-WAIT socks of the purged family; other families and live
// namespaces keep theirs.
static void purge(struct ktest *t)
{
	ctab_range_guard range(40050, 40052);
	struct net *dying = (struct net *)kzalloc(sizeof(struct net), GFP_KERNEL);

	KTEST_ASSERT(t, dying);
	KTEST_ASSERT(t, ctab_up(t));
	struct sock *sk[3];
	struct inet_timewait_sock *tw[3];
	for (int i = 0; i < 3; i++) {
		sk[i] = tx_connected(t, CTAB_IP4(192, 168, 2, (u8)(i + 1)));
		KTEST_ASSERT(t, sk[i]);
		tw[i] = tx_time_wait(t, sk[i], 60 * HZ);
		KTEST_ASSERT(t, tw[i]);
	}
	// tw[0]: IPv4 of a dying namespace; tw[1]: IPv6 of the same; tw[2]: IPv4 of init_net.
	// Only the namespace identity is borrowed: the tables are private to this suite.
	atomic_set(&dying->count, 0);
	tw[0]->tw_net = dying;
	tw[1]->tw_net = dying;
	tw[1]->tw_family = AF_INET6;

	inet_twsk_purge(&ctab_t->hinfo, &ctab_t->dr, AF_INET);
	KTEST_EXPECT_EQ(t, ctab_calls.tw_freed, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&ctab_t->dr.tw_count), 2);
	KTEST_EXPECT(t, !hlist_nulls_unhashed(&tw[1]->tw_node));
	KTEST_EXPECT(t, !hlist_nulls_unhashed(&tw[2]->tw_node));

	tw[1]->tw_net = &init_net;
	inet_twsk_deschedule(tw[1]);
	inet_twsk_deschedule(tw[2]);
	KTEST_EXPECT_EQ(t, ctab_calls.tw_freed, 3);
	ctab_down(t);
	kfree(dying);
}

KTEST_SUITE(inet_timewait_sock, KTEST_CASE(expiry), KTEST_CASE(reschedule_and_deschedule),
	    KTEST_CASE(limit), KTEST_CASE(takeover), KTEST_CASE(takeover_bound_port),
	    KTEST_CASE(hashdance_without_port), KTEST_CASE(hashdance_put_port),
	    KTEST_CASE(purge));
