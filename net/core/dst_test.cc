// Destination entries: allocation against the collector threshold, chains of stacked entries,
// copy-on-write metrics, the collector's back-off, devices going down or away under dead
// entries, and the buffer's and socket's references to an entry.
#include <net/dst.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/workqueue.h>
#include <norvo/rcupdate.h>
#include "dev_fixture.h"

struct tdst {
	struct dst_entry dst;
	int payload;
};

static int tdst_destroyed;
static int tdst_gc_calls;
static int tdst_gc_answer;
static int tdst_ifdowns;

static void tdst_destroy(struct dst_entry *)
{
	tdst_destroyed++;
}

static int tdst_gc(struct dst_ops *)
{
	tdst_gc_calls++;
	return tdst_gc_answer;
}

static void tdst_ifdown(struct dst_entry *, struct net_device *, int)
{
	tdst_ifdowns++;
}

static struct dst_entry *tdst_check(struct dst_entry *dst, u32 cookie)
{
	return cookie ? dst : NULL;
}

static struct dst_ops tdst_ops = {
	.family = 0xfe,
	.gc_thresh = 1u << 30,
	.gc = tdst_gc,
	.check = tdst_check,
	.cow_metrics = dst_cow_metrics_generic,
	.destroy = tdst_destroy,
	.ifdown = tdst_ifdown,
};

// The family is set up once for the whole suite; every case leaves no entry behind.
static bool tdst_ready(struct ktest *t)
{
	static bool ready;

	if (!ready) {
		tdst_ops.kmem_cachep = kmem_cache_create("dst_test", sizeof(struct tdst), 0, 0, NULL);
		if (!tdst_ops.kmem_cachep || dst_entries_init(&tdst_ops)) {
			KTEST_EXPECT(t, false);
			return false;
		}
		ready = true;
	}
	tdst_destroyed = tdst_gc_calls = tdst_gc_answer = tdst_ifdowns = 0;
	return ready;
}

static struct dst_entry *tdst_new(struct net_device *dev, int ref, unsigned short flags = 0)
{
	return (struct dst_entry *)dst_alloc(&tdst_ops, dev, ref, DST_OBSOLETE_NONE, flags);
}

// One collector pass run here rather than from the work queue, so the timing fields can be
// read right after it; the pass re-arms the work item itself, which is cancelled again.
static void gc_pass(void)
{
	cancel_delayed_work_sync(&dst_gc_work);
	dst_gc_task(&dst_gc_work.work);
}

// Delay of the armed collector run, or -1 when it is not armed.
static long gc_armed_delay(void)
{
	if (!delayed_work_pending(&dst_gc_work))
		return -1;
	return (long)(dst_gc_work.timer.expires - jiffies);
}

// Runs passes until nothing is kept, so each case starts from an idle collector.
static void gc_settle(void)
{
	for (int i = 0; i < 4; i++)
		gc_pass();
	cancel_delayed_work_sync(&dst_gc_work);
}

static void alloc_initial_state(struct ktest *t)
{
	if (!tdst_ready(t))
		return;
	struct net_device *lo = init_net.loopback_dev;
	int lo_refs = netdev_refcnt_read(lo);
	int before = dst_entries_get_slow(&tdst_ops);
	struct dst_entry *dst = (struct dst_entry *)dst_alloc(&tdst_ops, lo, 3, -1, DST_NOHASH);

	KTEST_ASSERT(t, dst != nullptr);
	KTEST_EXPECT(t, dst->dev == lo);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(lo), lo_refs + 1);
	KTEST_EXPECT(t, dst->path == dst);
	KTEST_EXPECT(t, dst->child == nullptr && dst->from == nullptr && dst->next == nullptr);
	KTEST_EXPECT(t, dst->input == dst_discard && dst->output == dst_discard_sk);
	KTEST_EXPECT(t, dst_metrics_read_only(dst));
	KTEST_EXPECT(t, dst_metrics_ptr(dst) == dst_default_metrics);
	KTEST_EXPECT_EQ(t, dst->obsolete, -1);
	KTEST_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 3);
	KTEST_EXPECT_EQ(t, dst->flags, DST_NOHASH);
	KTEST_EXPECT_EQ(t, dst->expires, 0);
	KTEST_EXPECT_EQ(t, dst_entries_get_slow(&tdst_ops), before + 1);

	// An uncounted entry leaves the family's counter alone, in both directions.
	struct dst_entry *nc = tdst_new(NULL, 0, DST_NOCOUNT);
	KTEST_ASSERT(t, nc != nullptr);
	KTEST_EXPECT_EQ(t, dst_entries_get_slow(&tdst_ops), before + 1);
	KTEST_EXPECT(t, dst_destroy(nc) == nullptr);
	KTEST_EXPECT_EQ(t, dst_entries_get_slow(&tdst_ops), before + 1);

	atomic_set(&dst->__refcnt, 0);
	KTEST_EXPECT(t, dst_destroy(dst) == nullptr);
	KTEST_EXPECT_EQ(t, tdst_destroyed, 2);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(lo), lo_refs);
	KTEST_EXPECT_EQ(t, dst_entries_get_slow(&tdst_ops), before);
}

// The family's collector is asked only when its count exceeds the threshold, and its refusal
// fails the allocation.
static void alloc_asks_family_collector(struct ktest *t)
{
	static const struct {
		s64 count;
		unsigned int thresh;
		int answer;
		bool asked, allocated;
	} rows[] = {
		{ 10, 9, 0, true, true },
		{ 10, 9, 1, true, false },
		{ 10, 10, 1, false, true },
		{ 0, 0, 1, false, true },
	};

	if (!tdst_ready(t))
		return;
	s64 saved = percpu_counter_sum(&tdst_ops.pcpuc_entries);
	for (const auto &row : rows) {
		percpu_counter_set(&tdst_ops.pcpuc_entries, row.count);
		tdst_ops.gc_thresh = row.thresh;
		tdst_gc_answer = row.answer;
		tdst_gc_calls = 0;
		struct dst_entry *dst = tdst_new(NULL, 0);

		KTEST_EXPECT_MSG(t, (tdst_gc_calls == 1) == row.asked, "count %lld thresh %u: %d calls",
				 row.count, row.thresh, tdst_gc_calls);
		KTEST_EXPECT_MSG(t, (dst != nullptr) == row.allocated, "count %lld thresh %u answer %d",
				 row.count, row.thresh, row.answer);
		if (dst)
			dst_destroy(dst);
	}
	tdst_ops.gc_thresh = 1u << 30;
	percpu_counter_set(&tdst_ops.pcpuc_entries, saved);
}

// A reference dropped by the holder itself, or by a freed packet that carried it counted.
static void release_by_call(struct dst_entry *dst)
{
	dst_release(dst);
}

static void release_by_packet(struct dst_entry *dst)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	if (!skb) {
		dst_release(dst);
		return;
	}
	skb_dst_set(skb, dst);
	kfree_skb(skb);
}

// Uncached entries go after a grace period when their last reference is dropped; cached ones
// wait for their family. Either way of dropping a reference decides alike.
static void release_uncached_after_grace(struct ktest *t)
{
	static void (*const releases[])(struct dst_entry *) = {
		release_by_call,
		release_by_packet,
	};

	if (!tdst_ready(t))
		return;
	for (unsigned int i = 0; i < ARRAY_SIZE(releases); i++) {
		struct dst_entry *cached = tdst_new(NULL, 1);
		struct dst_entry *uncached = tdst_new(NULL, 2, DST_NOCACHE);

		KTEST_ASSERT(t, cached && uncached);
		tdst_destroyed = 0;
		releases[i](uncached);
		releases[i](cached);
		rcu_barrier_sched();
		KTEST_EXPECT_MSG(t, tdst_destroyed == 0, "release %u: %d", i, tdst_destroyed);
		KTEST_EXPECT_MSG(t, atomic_read(&uncached->__refcnt) == 1, "release %u", i);
		releases[i](uncached);
		rcu_barrier_sched();
		KTEST_EXPECT_MSG(t, tdst_destroyed == 1, "release %u: %d", i, tdst_destroyed);
		KTEST_EXPECT_MSG(t, atomic_read(&cached->__refcnt) == 0, "release %u", i);
		dst_destroy(cached);

		// One release too many is reported and frees nothing: the entry's last holder
		// has gone already, and will free it.
		uncached = tdst_new(NULL, 0, DST_NOCACHE);
		KTEST_ASSERT(t, uncached);
		tdst_destroyed = 0;
		KTEST_FAULT_BEGIN(t);
		releases[i](uncached);
		KTEST_FAULT_END(t);
		rcu_barrier_sched();
		KTEST_EXPECT_MSG(t, tdst_destroyed == 0, "underflow %u: %d", i, tdst_destroyed);
		KTEST_EXPECT_MSG(t, atomic_read(&uncached->__refcnt) == -1, "underflow %u", i);
		atomic_set(&uncached->__refcnt, 1);
		releases[i](uncached);
		rcu_barrier_sched();
		KTEST_EXPECT_MSG(t, tdst_destroyed == 1, "underflow %u: %d", i, tdst_destroyed);
	}
	dst_release(NULL);
}

// Destroying a parent drops its reference on the child: a child outside any table with no
// other user goes with it, one still used is handed back, one in a table is left to it.
static void destroy_parent_child(struct ktest *t)
{
	static const struct {
		unsigned short child_flags;
		int child_refs; // before the parent lets go
		bool child_destroyed, child_returned;
	} rows[] = {
		{ DST_NOHASH, 1, true, false },
		{ DST_NOHASH, 2, false, true },
		{ 0, 2, false, false },
		{ 0, 1, false, false },
	};

	if (!tdst_ready(t))
		return;
	for (const auto &row : rows) {
		struct dst_entry *parent = tdst_new(NULL, 0);
		struct dst_entry *child = tdst_new(NULL, row.child_refs, row.child_flags);

		KTEST_ASSERT(t, parent && child);
		parent->child = child;
		tdst_destroyed = 0;
		struct dst_entry *ret = dst_destroy(parent);

		KTEST_EXPECT_MSG(t, tdst_destroyed == (row.child_destroyed ? 2 : 1),
				 "flags %#x refs %d: %d destroyed", row.child_flags, row.child_refs,
				 tdst_destroyed);
		KTEST_EXPECT_MSG(t, (ret == child) == row.child_returned,
				 "flags %#x refs %d: returned %p", row.child_flags, row.child_refs, ret);
		if (!row.child_destroyed) {
			KTEST_EXPECT_EQ(t, atomic_read(&child->__refcnt), row.child_refs - 1);
			atomic_set(&child->__refcnt, 0);
			dst_destroy(child);
		}
	}
}

// The first write copies the shared metrics; a writer that lost the race gets the winner's
// array, or nothing when the winner installed another shared one.
static void metrics_copy_on_write(struct ktest *t)
{
	static u32 shared[RTAX_MAX];

	if (!tdst_ready(t))
		return;
	struct dst_entry *dst = tdst_new(NULL, 1);
	KTEST_ASSERT(t, dst != nullptr);

	shared[RTAX_MTU - 1] = 1400;
	dst_init_metrics(dst, shared, true);
	unsigned long old = dst->_metrics;
	u32 *mine = dst_metrics_write_ptr(dst);
	KTEST_ASSERT(t, mine != nullptr);
	KTEST_EXPECT(t, mine != shared);
	KTEST_EXPECT(t, !dst_metrics_read_only(dst));
	KTEST_EXPECT_EQ(t, mine[RTAX_MTU - 1], 1400);
	dst_metric_set(dst, RTAX_MTU, 1280);
	KTEST_EXPECT_EQ(t, dst_metric_raw(dst, RTAX_MTU), 1280);
	KTEST_EXPECT_EQ(t, shared[RTAX_MTU - 1], 1400);

	// A second writer that read the shared value before the first one won.
	u32 *late = dst_cow_metrics_generic(dst, old);
	KTEST_EXPECT(t, late == mine);

	// A winner that put back a shared array leaves the loser nothing to write.
	dst_destroy_metrics_generic(dst);
	KTEST_EXPECT(t, dst_metrics_read_only(dst));
	KTEST_EXPECT(t, dst_metrics_ptr(dst) == dst_default_metrics);
	KTEST_EXPECT(t, dst_cow_metrics_generic(dst, old) == nullptr);
	KTEST_EXPECT(t, dst_metrics_ptr(dst) == dst_default_metrics);

	dst_destroy_metrics_generic(dst);
	dst_release(dst);
	dst_destroy(dst);
}

// The collector backs off by a growing step while it frees little, snaps back when it frees
// more than a tenth of what it keeps, and stops when nothing is left.
static void gc_back_off(struct ktest *t)
{
	enum { N = 100 };
	static struct dst_entry *held[N];

	if (!tdst_ready(t))
		return;
	gc_settle();
	KTEST_ASSERT(t, dst_garbage.timer_inc == DST_GC_MAX);

	for (int i = 0; i < N; i++) {
		held[i] = tdst_new(NULL, 1);
		KTEST_ASSERT(t, held[i] != nullptr);
		__dst_free(held[i]);
		if (i == 0) {
			// The first entry after an idle spell arms the collector at its minimum.
			KTEST_EXPECT_EQ(t, dst_garbage.timer_inc, 125);
			KTEST_EXPECT_EQ(t, dst_garbage.timer_expires, 25);
			KTEST_EXPECT_EQ(t, gc_armed_delay(), 25);
		}
	}
	KTEST_EXPECT_EQ(t, held[N - 1]->obsolete, DST_OBSOLETE_DEAD);
	KTEST_EXPECT(t, held[N - 1]->output == dst_discard_sk);

	// Passes that free nothing of 100 kept: interval += step, step += 125, capped at 120 s.
	unsigned long expires = 25, inc = 125;
	for (int pass = 0; pass < 30; pass++) {
		gc_pass();
		expires = min(expires + inc, (unsigned long)DST_GC_MAX);
		inc += 125;
		KTEST_EXPECT_MSG(t, dst_garbage.timer_expires == expires && dst_garbage.timer_inc == inc,
				 "pass %d: expires %lu inc %lu, want %lu %lu", pass,
				 dst_garbage.timer_expires, dst_garbage.timer_inc, expires, inc);
		long delay = gc_armed_delay();
		if (expires <= 1000)
			KTEST_EXPECT_MSG(t, delay == (long)expires, "pass %d: armed %ld", pass, delay);
		else
			KTEST_EXPECT_MSG(t, delay >= (long)expires - HZ && delay <= (long)expires + HZ,
					 "pass %d: armed %ld for %lu", pass, delay, expires);
	}
	KTEST_EXPECT_EQ(t, dst_garbage.timer_expires, DST_GC_MAX);

	// A pass is productive when it frees more than a tenth (rounded down) of what it keeps.
	static const struct {
		int release;
		unsigned long expires, inc;
	} rows[] = {
		{ 10, 25, 125 }, // 10 freed, 90 kept: 10 > 9
		{ 1, 150, 250 }, // 1 freed, 89 kept: 1 <= 8
		{ 8, 400, 375 }, // 8 freed, 81 kept: 8 <= 8
		{ 9, 25, 125 }, // 9 freed, 72 kept: 9 > 7
	};
	int next = 0;
	for (const auto &row : rows) {
		for (int i = 0; i < row.release; i++)
			dst_release(held[next++]);
		gc_pass();
		KTEST_EXPECT_MSG(t, dst_garbage.timer_expires == row.expires &&
				     dst_garbage.timer_inc == row.inc,
				 "releasing %d: expires %lu inc %lu", row.release,
				 dst_garbage.timer_expires, dst_garbage.timer_inc);
	}
	KTEST_EXPECT_EQ(t, tdst_destroyed, next);

	// Nothing left: the collector stops re-arming.
	while (next < N)
		dst_release(held[next++]);
	gc_pass();
	KTEST_EXPECT_EQ(t, tdst_destroyed, N);
	KTEST_EXPECT_EQ(t, dst_garbage.timer_inc, DST_GC_MAX);
	KTEST_EXPECT_EQ(t, gc_armed_delay(), -1);
}

static int tdst_out_calls;
static int tdst_output(struct sock *, struct sk_buff *skb)
{
	tdst_out_calls++;
	kfree_skb(skb);
	return 7;
}

static int tdst_skb_freed;
static void tdst_skb_destructor(struct sk_buff *)
{
	tdst_skb_freed++;
}

static int tdst_send(struct dst_entry *dst)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	if (!skb)
		return -ENOMEM;
	skb->destructor = tdst_skb_destructor;
	dst_hold(dst);
	skb_dst_set(skb, dst);
	return dst_output(skb);
}

// A dead entry keeps working while its device is up; the device going down turns it into a
// discarding one, and the device going away moves it to the namespace's loopback device so
// that the unregistration can finish.
static void gc_device_down_and_away(struct ktest *t)
{
	if (!tdst_ready(t))
		return;
	gc_settle();
	struct net_device *dev = tdev_register(t);
	struct net_device *dev2 = tdev_register(t);
	KTEST_ASSERT(t, dev && dev2);
	// The loopback count below is the entries' alone: IPv6 routes of the devices hold it too.
	tdev_ipv6_off(dev);
	tdev_ipv6_off(dev2);
	rtnl_lock();
	int err = dev_open(dev) ?: dev_open(dev2);
	rtnl_unlock();
	KTEST_ASSERT(t, err == 0);

	struct net_device *lo = init_net.loopback_dev;
	int lo_refs = netdev_refcnt_read(lo);
	struct dst_entry *dst = tdst_new(dev, 1);
	struct dst_entry *other = tdst_new(dev2, 1);
	KTEST_ASSERT(t, dst && other);
	dst->output = tdst_output;
	other->output = tdst_output;
	__dst_free(dst);
	__dst_free(other);
	tdst_out_calls = 0;
	KTEST_EXPECT_EQ(t, tdst_send(dst), 7);
	KTEST_EXPECT_EQ(t, tdst_out_calls, 1);

	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	KTEST_EXPECT(t, dst->input == dst_discard && dst->output == dst_discard_sk);
	KTEST_EXPECT(t, other->output == tdst_output); // another device's entry is left alone
	KTEST_EXPECT_GE(t, tdst_ifdowns, 2);
	tdst_skb_freed = 0;
	KTEST_EXPECT_EQ(t, tdst_send(dst), 0);
	KTEST_EXPECT_EQ(t, tdst_skb_freed, 1);
	KTEST_EXPECT_EQ(t, tdst_out_calls, 1);

	// Would wait forever for the entries' device references without the move.
	tdev_unregister(dev);
	KTEST_EXPECT(t, dst->dev == lo);
	KTEST_EXPECT(t, other->dev == dev2);
	tdev_unregister(dev2);
	KTEST_EXPECT(t, other->dev == lo);
	KTEST_EXPECT(t, other->output == dst_discard_sk);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(lo), lo_refs + 2);

	dst_release(dst);
	dst_release(other);
	gc_pass();
	KTEST_EXPECT_EQ(t, tdst_destroyed, 2);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(lo), lo_refs);
	cancel_delayed_work_sync(&dst_gc_work);
}

// Buffers: a set entry is dropped with the buffer, a clone takes its own reference, a borrowed
// one is counted once forced, and one already at zero is dropped rather than revived.
static void skb_entry_references(struct ktest *t)
{
	if (!tdst_ready(t))
		return;
	struct dst_entry *dst = tdst_new(NULL, 1);
	KTEST_ASSERT(t, dst != nullptr);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);

	dst_hold(dst);
	skb_dst_set(skb, dst);
	KTEST_EXPECT(t, skb_dst(skb) == dst && !skb_dst_is_noref(skb));
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	KTEST_ASSERT(t, clone != nullptr);
	KTEST_EXPECT(t, skb_dst(clone) == dst);
	KTEST_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 3);
	kfree_skb(clone);
	KTEST_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 2);
	skb_dst_drop(skb);
	KTEST_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 1);
	KTEST_EXPECT(t, skb_dst(skb) == nullptr);

	rcu_read_lock();
	skb_dst_set_noref(skb, dst);
	KTEST_EXPECT(t, skb_dst_is_noref(skb));
	clone = skb_clone(skb, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 1); // a borrowed entry is copied borrowed
	if (clone)
		kfree_skb(clone);
	skb_dst_force(skb);
	rcu_read_unlock();
	KTEST_EXPECT(t, !skb_dst_is_noref(skb) && skb_dst(skb) == dst);
	KTEST_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 2);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 1);

	// An uncached entry whose count already reached zero cannot be forced back to life (a
	// cached one lives on in its slot at zero and can).
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	dst_release(dst);
	dst->flags |= DST_NOCACHE; // after the release, which would have destroyed it
	rcu_read_lock();
	skb_dst_set_noref(skb, dst);
	skb_dst_force(skb);
	rcu_read_unlock();
	KTEST_EXPECT(t, skb_dst(skb) == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 0);
	kfree_skb(skb);
	dst_destroy(dst);
}

// A socket's cached route: kept while valid, dropped (both references) once its family
// rejects it. The check cookie picks the family's answer here.
static void sock_cached_route_check(struct ktest *t)
{
	static const struct {
		short obsolete;
		u32 cookie;
		bool kept;
	} rows[] = {
		{ DST_OBSOLETE_NONE, 0, true },
		{ DST_OBSOLETE_FORCE_CHK, 1, true },
		{ DST_OBSOLETE_FORCE_CHK, 0, false },
		{ 3, 0, false },
	};

	if (!tdst_ready(t))
		return;
	struct sock *sk = (struct sock *)kzalloc(sizeof(*sk), GFP_KERNEL);
	KTEST_ASSERT(t, sk != nullptr);
	for (int locked = 0; locked < 2; locked++) {
		for (const auto &row : rows) {
			struct dst_entry *dst = tdst_new(NULL, 1);

			KTEST_ASSERT(t, dst != nullptr);
			dst->obsolete = row.obsolete;
			sk_dst_set(sk, dst);
			struct dst_entry *got = locked ? __sk_dst_check(sk, row.cookie)
						       : sk_dst_check(sk, row.cookie);

			KTEST_EXPECT_MSG(t, (got == dst) == row.kept && (got == nullptr) == !row.kept,
					 "obsolete %d cookie %u locked %d", row.obsolete, row.cookie,
					 locked);
			KTEST_EXPECT(t, (sk->sk_dst_cache == dst) == row.kept);
			// The lock-free form hands out a reference of its own.
			int want = row.kept ? 1 + (!locked ? 1 : 0) : 0;
			KTEST_EXPECT_MSG(t, atomic_read(&dst->__refcnt) == want,
					 "obsolete %d locked %d: %d refs", row.obsolete, locked,
					 atomic_read(&dst->__refcnt));
			if (got && !locked)
				dst_release(got);
			sk_dst_reset(sk);
			dst_destroy(dst);
		}
	}
	kfree(sk);
}

// The capabilities a route gives its socket, by word: a flag in the high word of the device's
// features or of the socket's exclusions, and a GSO type whose flags reach the high word
// (sign-extended, as the 64-bit shift makes them), must come out as the 64-bit rule gives
// them. The socket's old route, if any, loses the cache's reference.
static void sock_setup_caps(struct ktest *t)
{
	constexpr netdev_features_t HI40 = (netdev_features_t)1 << 40;
	constexpr netdev_features_t HI41 = (netdev_features_t)1 << 41;
	constexpr netdev_features_t OFFLOAD = NETIF_F_SG | NETIF_F_HW_CSUM;
	// (netdev_features_t)(int)0x80000001 << NETIF_F_GSO_SHIFT
	constexpr netdev_features_t NEG_TYPE = 0xffff800000010000ULL;
	static const struct {
		const char *what;
		netdev_features_t features, nocaps;
		int gso_type;
		unsigned short header_len;
		netdev_features_t caps;
		bool sizes;
	} rows[] = {
		{ "software GSO", NETIF_F_GSO, 0, SKB_GSO_TCPV4, 0,
		  NETIF_F_GSO | NETIF_F_GSO_SOFTWARE | OFFLOAD, true },
		{ "route headers", NETIF_F_GSO, 0, SKB_GSO_TCPV4, 8, NETIF_F_GSO, false },
		{ "TSO excluded", NETIF_F_GSO, NETIF_F_TSO, SKB_GSO_TCPV4, 0,
		  NETIF_F_GSO | (NETIF_F_GSO_SOFTWARE & ~NETIF_F_TSO), false },
		{ "no GSO", NETIF_F_SG, 0, SKB_GSO_TCPV4, 0, NETIF_F_SG, false },
		{ "high words", NETIF_F_GSO | HI40 | HI41, HI41, SKB_GSO_TCPV4, 0,
		  NETIF_F_GSO | NETIF_F_GSO_SOFTWARE | OFFLOAD | HI40, true },
		{ "type in the high word", NETIF_F_GSO | ((netdev_features_t)1 << 36), 0, 1 << 20, 0,
		  NETIF_F_GSO | NETIF_F_GSO_SOFTWARE | OFFLOAD | ((netdev_features_t)1 << 36), true },
		{ "type in the high word, missing", NETIF_F_GSO, 0, 1 << 20, 0,
		  NETIF_F_GSO | NETIF_F_GSO_SOFTWARE, false },
		{ "type excluded in the high word", NETIF_F_GSO | ((netdev_features_t)1 << 36),
		  (netdev_features_t)1 << 36, 1 << 20, 0, NETIF_F_GSO | NETIF_F_GSO_SOFTWARE, false },
		{ "negative type", NETIF_F_GSO | NEG_TYPE, 0, (int)0x80000001, 0,
		  NETIF_F_GSO | NETIF_F_GSO_SOFTWARE | OFFLOAD | NEG_TYPE, true },
		{ "negative type, unextended", NETIF_F_GSO | 0x0000800000010000ULL, 0,
		  (int)0x80000001, 0, NETIF_F_GSO | NETIF_F_GSO_SOFTWARE | 0x0000800000010000ULL,
		  false },
	};

	if (!tdst_ready(t))
		return;
	struct sock *sk = (struct sock *)kzalloc(sizeof(*sk), GFP_KERNEL);
	struct net_device *dev = (struct net_device *)kzalloc(sizeof(*dev), GFP_KERNEL);

	KTEST_ASSERT(t, sk != nullptr && dev != nullptr);
	dev->gso_max_size = 40000;
	dev->gso_max_segs = 30;
	for (int with_old = 0; with_old < 2; with_old++) {
		for (const auto &row : rows) {
			struct dst_entry *old = with_old ? tdst_new(NULL, 1) : nullptr;
			struct dst_entry *dst = tdst_new(NULL, 1);

			KTEST_ASSERT(t, dst != nullptr && (old != nullptr) == with_old);
			dev->features = row.features;
			dst->dev = dev;
			dst->header_len = row.header_len;
			sk->sk_dst_cache = old;
			sk->sk_tx_queue_mapping = 3;
			sk->sk_route_caps = ~(netdev_features_t)0;
			sk->sk_route_nocaps = row.nocaps;
			sk->sk_gso_type = row.gso_type;
			sk->sk_gso_max_size = 1;
			sk->sk_gso_max_segs = 1;
			sk_setup_caps(sk, dst);
			KTEST_EXPECT_MSG(t, sk->sk_route_caps == row.caps, "%s: caps %llx, want %llx",
					 row.what, (unsigned long long)sk->sk_route_caps,
					 (unsigned long long)row.caps);
			KTEST_EXPECT_MSG(t, sk->sk_gso_max_size == (row.sizes ? 40000U : 1U) &&
					    sk->sk_gso_max_segs == (row.sizes ? 30 : 1),
					 "%s: sizes %u %u", row.what, sk->sk_gso_max_size,
					 sk->sk_gso_max_segs);
			KTEST_EXPECT(t, sk->sk_dst_cache == dst && sk->sk_tx_queue_mapping == -1);
			KTEST_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 1);
			if (old) {
				KTEST_EXPECT_EQ(t, atomic_read(&old->__refcnt), 0);
				dst_destroy(old);
			}
			dst->dev = nullptr;
			sk_dst_reset(sk);
			dst_destroy(dst);
		}
	}
	kfree(dev);
	kfree(sk);
}

KTEST_SUITE(dst,
	    KTEST_CASE(alloc_initial_state),
	    KTEST_CASE(alloc_asks_family_collector),
	    KTEST_CASE(release_uncached_after_grace),
	    KTEST_CASE(destroy_parent_child),
	    KTEST_CASE(metrics_copy_on_write),
	    KTEST_CASE(gc_back_off),
	    KTEST_CASE(gc_device_down_and_away),
	    KTEST_CASE(skb_entry_references),
	    KTEST_CASE(sock_cached_route_check),
	    KTEST_CASE(sock_setup_caps));
