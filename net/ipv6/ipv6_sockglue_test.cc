// IPv6 socket options: the integer options' ranges and read-back values, flags, the options
// that need a route or a connection, address preferences, router-alert registration, and the
// sticky extension headers with their reference-counted replacement.
#include <net/ipv6.h>
#include <net/rawv6.h>
#include <net/tcp_states.h>
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/rcupdate.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include "ip6_dgram_fixture.h"

// Each row sets an option and reads it back (ENOPROTOOPT when it has no reading).
static void int_options(struct ktest *t)
{
	static const struct {
		const char *what;
		int opt;
		int val;
		int len;
		int err;
		int after;
	} rows[] = {
		{ "unicast hops 5", IPV6_UNICAST_HOPS, 5, 4, 0, 5 },
		{ "unicast hops -1: the default", IPV6_UNICAST_HOPS, -1, 4, 0, 64 },
		{ "unicast hops -2", IPV6_UNICAST_HOPS, -2, 4, -EINVAL, 64 },
		{ "unicast hops 256", IPV6_UNICAST_HOPS, 256, 4, -EINVAL, 64 },
		{ "unicast hops, 2 bytes", IPV6_UNICAST_HOPS, 5, 2, -EINVAL, 64 },
		{ "multicast hops 9", IPV6_MULTICAST_HOPS, 9, 4, 0, 9 },
		{ "multicast hops -1: 1", IPV6_MULTICAST_HOPS, -1, 4, 0, 1 },
		{ "multicast loop 0", IPV6_MULTICAST_LOOP, 0, 4, 0, 0 },
		{ "multicast loop 2", IPV6_MULTICAST_LOOP, 2, 4, -EINVAL, 1 },
		{ "traffic class 0x28", IPV6_TCLASS, 0x28, 4, 0, 0x28 },
		{ "traffic class -1: 0", IPV6_TCLASS, -1, 4, 0, 0 },
		{ "traffic class 256", IPV6_TCLASS, 256, 4, -EINVAL, 0 },
		{ "path-MTU mode 2", IPV6_SET_PMTUDISC, 2, 4, 0, 2 },
		{ "path-MTU mode 6", IPV6_SET_PMTUDISC, 6, 4, -EINVAL, 1 },
		{ "fragment size 1279", IPV6_SET_FRAG_SIZE, 1279, 4, -EINVAL, -ENOTCONN },
		{ "fragment size 1280", IPV6_SET_FRAG_SIZE, 1280, 4, 0, -ENOTCONN },
		{ "fragment size 0", IPV6_SET_FRAG_SIZE, 0, 4, 0, -ENOTCONN },
		{ "don't fragment, 2 bytes: cleared", IPV6_DONTFRAG, 1, 2, 0, 0 },
		{ "don't fragment 7", IPV6_DONTFRAG, 7, 4, 0, 1 },
		{ "automatic flow label, 2 bytes", IPV6_SET_AUTOFLOWLABEL, 1, 2, 0, 0 },
		{ "minimum hop count 255", IPV6_SET_MIN_HOPCOUNT, 255, 4, 0, 255 },
		{ "minimum hop count 256", IPV6_SET_MIN_HOPCOUNT, 256, 4, -EINVAL, 0 },
		{ "receive hop limit", IPV6_RECVHOPLIMIT, 3, 4, 0, 1 },
		{ "receive packet info, 2 bytes", IPV6_RECVPKTINFO, 1, 2, -EINVAL, 0 },
		{ "extended errors", IPV6_SET_RECVERR, 1, 4, 0, 1 },
		{ "send flow information", IPV6_SET_SNDFLOW, 1, 4, 0, 1 },
		{ "v6only on a socket with a port", IPV6_V6ONLY, 0, 4, -EINVAL, 0 },
		{ "multicast interface 0", IPV6_MULTICAST_IF, 0, 4, 0, 0 },
		{ "multicast interface 999", IPV6_MULTICAST_IF, 999, 4, -ENODEV, 0 },
		{ "unicast interface 999", IPV6_SET_UCAST_OIF, (int)htonl(999), 4, -EADDRNOTAVAIL,
		  0 },
		{ "unicast interface, 2 bytes", IPV6_SET_UCAST_OIF, 0, 2, -EINVAL, 0 },
		{ "hop limit is no option", IPV6_HOPLIMIT, 1, 4, -ENOPROTOOPT, -ENOPROTOOPT },
		{ "path MTU cannot be set", IPV6_PATHMTU, 1, 4, -ENOPROTOOPT, -EINVAL },
	};

	for (const auto &r : rows) {
		struct sock *sk = dg6_sk_new(253, false);
		int val;

		KTEST_ASSERT(t, sk);
		int err = dg6_sk_setint(sk, SOL_IPV6, r.opt, r.val, r.len);
		KTEST_EXPECT_MSG(t, err == r.err, "%s: set %d, want %d", r.what, err, r.err);
		err = dg6_sk_getint(sk, SOL_IPV6, r.opt, &val);
		if (err)
			KTEST_EXPECT_MSG(t, err == r.after, "%s: get %d, want %d", r.what, err,
					 r.after);
		else
			KTEST_EXPECT_MSG(t, val == r.after, "%s: reads %d, want %d", r.what, val,
					 r.after);
		dg6_sk_free(sk);
	}

	// The loopback interface in network order, read back the same way.
	struct sock *sk = dg6_sk_new(253, false);
	int ifindex = init_net.loopback_dev->ifindex, val;
	KTEST_ASSERT(t, sk);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(sk, SOL_IPV6, IPV6_SET_UCAST_OIF, (int)htonl(ifindex)), 0);
	KTEST_EXPECT_EQ(t, dg6_sk_getint(sk, SOL_IPV6, IPV6_SET_UCAST_OIF, &val), 0);
	KTEST_EXPECT_EQ(t, val, (int)htonl(ifindex));
	KTEST_EXPECT_EQ(t, inet6_sk(sk)->ucast_oif, ifindex);
	// A socket bound to an interface may name only that one for multicast.
	sk->sk_bound_dev_if = ifindex;
	KTEST_EXPECT_EQ(t, dg6_sk_setint(sk, SOL_IPV6, IPV6_MULTICAST_IF, ifindex + 1), -EINVAL);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(sk, SOL_IPV6, IPV6_MULTICAST_IF, ifindex), 0);
	// Other levels: level 0 is refused on raw sockets, unknown levels everywhere.
	KTEST_EXPECT_EQ(t, dg6_sk_setint(sk, SOL_IP, 1, 1), -ENOPROTOOPT);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(sk, 77, 1, 1), -ENOPROTOOPT);
	dg6_sk_free(sk);
}

// Address preferences: one of temporary/public/default, one of home/care-of, never CGA and
// non-CGA together; read back as the effective choice.
static void address_preferences(struct ktest *t)
{
	static const struct {
		int val;
		int err;
		int after;
	} rows[] = {
		{ 0, 0, IPV6_PREFER_SRC_PUBTMP_DEFAULT | IPV6_PREFER_SRC_HOME },
		{ IPV6_PREFER_SRC_TMP, 0, IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_HOME },
		{ IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_COA, 0,
		  IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_COA },
		{ IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC, -EINVAL,
		  IPV6_PREFER_SRC_PUBTMP_DEFAULT | IPV6_PREFER_SRC_HOME },
		{ IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_COA, -EINVAL,
		  IPV6_PREFER_SRC_PUBTMP_DEFAULT | IPV6_PREFER_SRC_HOME },
		{ IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA, -EINVAL,
		  IPV6_PREFER_SRC_PUBTMP_DEFAULT | IPV6_PREFER_SRC_HOME },
		{ IPV6_PREFER_SRC_CGA, 0, IPV6_PREFER_SRC_PUBTMP_DEFAULT | IPV6_PREFER_SRC_HOME },
	};

	for (const auto &r : rows) {
		struct sock *sk = dg6_sk_new(253, false);
		int val;

		KTEST_ASSERT(t, sk);
		KTEST_EXPECT_MSG(t, dg6_sk_setint(sk, SOL_IPV6, IPV6_ADDR_PREFERENCES, r.val) == r.err,
				 "value %#x", r.val);
		KTEST_EXPECT_EQ(t, dg6_sk_getint(sk, SOL_IPV6, IPV6_ADDR_PREFERENCES, &val), 0);
		KTEST_EXPECT_MSG(t, val == r.after, "value %#x reads %#x", r.val, val);
		dg6_sk_free(sk);
	}

	// A later choice of care-of keeps an earlier temporary choice.
	struct sock *sk = dg6_sk_new(253, false);
	int val;
	KTEST_ASSERT(t, sk);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(sk, SOL_IPV6, IPV6_ADDR_PREFERENCES, IPV6_PREFER_SRC_TMP), 0);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(sk, SOL_IPV6, IPV6_ADDR_PREFERENCES, IPV6_PREFER_SRC_COA), 0);
	KTEST_EXPECT_EQ(t, dg6_sk_getint(sk, SOL_IPV6, IPV6_ADDR_PREFERENCES, &val), 0);
	KTEST_EXPECT_EQ(t, val, IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_COA);
	dg6_sk_free(sk);
}

// Only header-including raw sockets join the router-alert chain, once each.
static void router_alert(struct ktest *t)
{
	struct sock *raw = dg6_sk_new(IPPROTO_RAW, false);
	struct sock *other = dg6_sk_new(253, false);

	KTEST_ASSERT(t, raw && other);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(other, SOL_IPV6, IPV6_RA_CONTROL, 0), -ENOPROTOOPT);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(raw, SOL_IPV6, IPV6_RA_CONTROL, -1), -ENOBUFS);
	int refs = atomic_read(&raw->sk_refcnt);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(raw, SOL_IPV6, IPV6_RA_CONTROL, 5), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&raw->sk_refcnt), refs + 1);
	KTEST_EXPECT(t, ip6_ra_chain && ip6_ra_chain->sk == raw && ip6_ra_chain->sel == 5);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(raw, SOL_IPV6, IPV6_RA_CONTROL, 6), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(raw, SOL_IPV6, IPV6_RA_CONTROL, -1), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&raw->sk_refcnt), refs);
	KTEST_EXPECT(t, ip6_ra_chain == nullptr);
	dg6_sk_free(raw);
	dg6_sk_free(other);
}

// A sticky set holds its own reference; a sender that took one keeps reading the old set after
// it was replaced, and the set goes only with the last reference.
static void sticky_set_references(struct ktest *t)
{
	struct sock *sk = dg6_sk_new(253, false);
	struct ipv6_txoptions *a, *held, *old;
	int charged;

	KTEST_ASSERT(t, sk);
	charged = atomic_read(&sk->sk_omem_alloc);
	a = (struct ipv6_txoptions *)sock_kmalloc(sk, sizeof(*a) + 8, GFP_KERNEL);
	KTEST_ASSERT(t, a);
	memset(a, 0, sizeof(*a) + 8);
	a->tot_len = sizeof(*a) + 8;
	a->hopopt = (struct ipv6_opt_hdr *)(a + 1);
	a->opt_nflen = 8;
	lock_sock(sk);
	KTEST_EXPECT(t, ipv6_update_options(sk, a) == nullptr);
	release_sock(sk);
	KTEST_EXPECT_EQ(t, atomic_read(&a->refcnt), 1);

	held = txopt_get(inet6_sk(sk));
	KTEST_EXPECT(t, held == a);
	KTEST_EXPECT_EQ(t, atomic_read(&a->refcnt), 2);

	lock_sock(sk);
	old = ipv6_update_options(sk, nullptr);
	release_sock(sk);
	KTEST_EXPECT(t, old == a);
	ipv6_txopt_release(sk, old);
	// Uncharged at once, still readable by its holder across a grace period.
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), charged);
	synchronize_rcu();
	KTEST_EXPECT_EQ(t, atomic_read(&held->refcnt), 1);
	KTEST_EXPECT_EQ(t, held->opt_nflen, 8);
	KTEST_EXPECT(t, txopt_get(inet6_sk(sk)) == nullptr);
	txopt_put(held);
	dg6_sk_free(sk);
}

// Sticky extension headers through the option: lengths checked, routing headers limited to
// type 2, a refused header leaves the installed set alone, length 0 removes.
static void sticky_headers(struct ktest *t)
{
	struct sock *sk = dg6_sk_new(253, false);
	u8 hop[8] = { 0, 0, 1, 4 };
	u8 rt0[24] = { 0, 2, 0, 1 };
	u8 rt2[24] = { 0, 2, 2, 1 };
	u8 out[32];
	int len;

	KTEST_ASSERT(t, sk);
	dg6_kernel_ds ds;
	auto set = [&](int opt, const void *v, unsigned int l) {
		return sk->sk_prot->setsockopt(sk, SOL_IPV6, opt, (char __user *)v, l);
	};
	auto get = [&](int opt) {
		len = sizeof(out);
		memset(out, 0, sizeof(out));
		return sk->sk_prot->getsockopt(sk, SOL_IPV6, opt, (char __user *)out,
					       (int __user *)&len);
	};

	KTEST_EXPECT_EQ(t, set(IPV6_HOPOPTS, hop, 6), -EINVAL);
	KTEST_EXPECT_EQ(t, set(IPV6_HOPOPTS, nullptr, 8), -EINVAL);
	KTEST_EXPECT_EQ(t, set(IPV6_HOPOPTS, hop, 8), 0);
	KTEST_EXPECT_EQ(t, get(IPV6_HOPOPTS), 0);
	KTEST_EXPECT_EQ(t, len, 8);
	KTEST_EXPECT_MEMEQ(t, out, hop, 8);

	KTEST_EXPECT_EQ(t, set(IPV6_RTHDR, rt0, 24), -EINVAL);
	KTEST_EXPECT_EQ(t, get(IPV6_RTHDR), 0);
	KTEST_EXPECT_EQ(t, len, 0);
	KTEST_EXPECT_EQ(t, get(IPV6_HOPOPTS), 0);
	KTEST_EXPECT_EQ(t, len, 8);

	KTEST_EXPECT_EQ(t, set(IPV6_RTHDR, rt2, 24), 0);
	KTEST_EXPECT_EQ(t, get(IPV6_RTHDR), 0);
	KTEST_EXPECT_EQ(t, len, 24);
	KTEST_EXPECT_EQ(t, out[2], 2);

	KTEST_EXPECT_EQ(t, set(IPV6_HOPOPTS, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, get(IPV6_HOPOPTS), 0);
	KTEST_EXPECT_EQ(t, len, 0);
	KTEST_EXPECT_EQ(t, get(IPV6_RTHDR), 0);
	KTEST_EXPECT_EQ(t, len, 24);
	dg6_sk_free(sk);
}

// Senders read the sticky set without the socket lock while it is replaced. Each set's
// hop-by-hop header carries a serial; a reader that holds a set must see its serial unchanged
// until it lets go (a set freed under it would be reused by the next one).
struct sticky_race {
	struct sock *sk;
	atomic_t runs;
	atomic_t bad;
};

static int sticky_reader(void *data)
{
	struct sticky_race *r = (struct sticky_race *)data;

	while (!kthread_should_stop()) {
		struct ipv6_txoptions *opt = txopt_get(inet6_sk(r->sk));

		if (opt) {
			const u8 *hop = (const u8 *)opt->hopopt;
			u8 serial = hop ? hop[7] : 0;

			for (int i = 0; i < 64; i++) {
				if (!hop || opt->opt_nflen != 8 || hop[7] != serial || hop[2] != 1)
					atomic_inc(&r->bad);
				cpu_relax();
			}
			txopt_put(opt);
		}
		if (atomic_inc_return(&r->runs) % 32 == 0)
			schedule_timeout_uninterruptible(1);
		else
			cond_resched();
	}
	return 0;
}

static void sticky_set_replaced_under_readers(struct ktest *t)
{
	static struct sticky_race r;
	struct task_struct *tsk[3];
	struct sock *sk = dg6_sk_new(253, false);
	unsigned int n = 0;
	int charged;

	KTEST_ASSERT(t, sk);
	charged = atomic_read(&sk->sk_omem_alloc);
	r.sk = sk;
	atomic_set(&r.runs, 0);
	atomic_set(&r.bad, 0);
	for (auto &k : tsk) {
		k = kthread_run(sticky_reader, &r, "v6optrace%u", n++);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	for (int i = 0; i < 400; i++) {
		// An old-style packet-options buffer holding one hop-by-hop header (PadN).
		struct dg6_cbuf cb = {};
		u8 hop[8] = { 0, 0, 1, 4, 0, 0, 0, (u8)(i + 1) };
		dg6_kernel_ds ds;

		dg6_cbuf_add(&cb, SOL_IPV6, IPV6_HOPOPTS, hop, sizeof(hop));
		KTEST_EXPECT_EQ(t, sk->sk_prot->setsockopt(sk, SOL_IPV6, IPV6_2292_PKTOPTIONS,
							   (char __user *)cb.b, (unsigned int)cb.used),
				0);
		cond_resched();
	}
	for (auto k : tsk)
		kthread_stop(k);
	KTEST_EXPECT(t, atomic_read(&r.runs) > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&r.bad), 0);
	// Only the installed set is charged; removing it uncharges all.
	{
		dg6_kernel_ds ds;

		KTEST_EXPECT_EQ(t, sk->sk_prot->setsockopt(sk, SOL_IPV6, IPV6_2292_PKTOPTIONS, nullptr,
							   0),
				0);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), charged);
	rcu_barrier();
	dg6_sk_free(sk);
}

KTEST_SUITE(ipv6_sockglue,
	KTEST_CASE(int_options),
	KTEST_CASE(address_preferences),
	KTEST_CASE(router_alert),
	KTEST_CASE(sticky_set_references),
	KTEST_CASE(sticky_set_replaced_under_readers),
	KTEST_CASE(sticky_headers));
