// Identification numbers: consecutive within a stream and a tick, the stream's bucket chosen
// by the keyed hash of its addresses, protocol and namespace, a bounded random jump after an
// idle period, 16-bit wrap-around, and distinct numbers for CPUs sharing a bucket.
#include <norvo/ktest.h>
#include <norvo/ip.h>
#include <norvo/jhash.h>
#include <norvo/jiffies.h>
#include <norvo/byteorder.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/cpumask.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/sort.h>
#include <norvo/err.h>
#include <norvo/hrtimer.h>
#include <norvo/atomic.h>
#include <net/net_namespace.h>
#include <net/ip_ident.h>
#include <norvo/skbuff.h>
#include "route_ident_internal.h"
#include "ip_datagram_build.h"

static struct iphdr ri_header(u32 saddr, u32 daddr, u8 protocol)
{
	struct iphdr iph = {};

	iph.version = 4;
	iph.ihl = 5;
	iph.saddr = htonl(saddr);
	iph.daddr = htonl(daddr);
	iph.protocol = protocol;
	return iph;
}

static u32 ri_bucket(const struct iphdr *iph)
{
	return jhash_3words((__force u32)iph->daddr, (__force u32)iph->saddr,
			    iph->protocol ^ net_hash_mix(&init_net), ip_idents_hashrnd) %
	       IP_IDENTS_SZ;
}

// Runs step until it completes within one tick (a tick between reads adds a random jump);
// false if that never happened.
template <typename F>
static bool within_one_tick(F step)
{
	for (int tries = 0; tries < 100; tries++) {
		unsigned long j0 = jiffies;

		step();
		if (jiffies == j0)
			return true;
	}
	return false;
}

// Within a tick a stream's numbers advance by the segments of each request, the counter
// moved is the one of the bucket its header hashes to, and the seed stays as first drawn.
static void stream_numbers_are_consecutive(struct ktest *t)
{
	static const struct {
		u32 saddr, daddr;
		u8 protocol;
		int segs;
	} cases[] = {
		{ 0xc0000201, 0xc0000202, 17, 1 },
		{ 0xc0000201, 0xc0000202, 6, 3 },
		{ 0x0a000001, 0x0a0000fe, 1, 7 },
		{ 0x0a000001, 0xe0000001, 2, 44 },
	};

	for (const auto &c : cases) {
		struct iphdr a = ri_header(c.saddr, c.daddr, c.protocol), b = a;
		u32 seed = 0, after = 0;

		KTEST_EXPECT(t, within_one_tick([&] {
			__ip_select_ident(&init_net, &a, c.segs);
			seed = ip_idents_hashrnd;
			__ip_select_ident(&init_net, &b, 1);
			after = (u32)atomic_read(&ip_idents[ri_bucket(&b)].id);
		}));
		KTEST_EXPECT_EQ(t, (u16)(ntohs(b.id) - ntohs(a.id)), (u16)c.segs);
		KTEST_EXPECT_EQ(t, (u16)after, (u16)(ntohs(b.id) + 1));
		KTEST_EXPECT_EQ(t, ip_idents_hashrnd, seed);
		// Only the identification field is written.
		struct iphdr rest = ri_header(c.saddr, c.daddr, c.protocol);

		rest.id = b.id;
		KTEST_EXPECT_MEMEQ(t, &b, &rest, sizeof(rest));
	}
}

// After a bucket sat idle for k ticks the next number lies within k of where the counter
// stood, the stamp moves to now, and the jumps are not all the same.
static void idle_bucket_jumps_within_gap(struct ktest *t)
{
	static const u32 gaps[] = { 1, 2, 1000, 0x80000000u };
	const u32 hash = 1234;
	struct ip_ident_bucket *bk = &ip_idents[hash % IP_IDENTS_SZ];

	for (u32 k : gaps) {
		u32 lo = ~0u, hi = 0, outside = 0;

		for (int i = 0; i < 64; i++) {
			u32 j0 = (u32)jiffies;

			WRITE_ONCE(bk->stamp32, j0 - k);
			u32 prev = (u32)atomic_read(&bk->id);
			u32 id = ip_idents_reserve(hash, 1);
			u32 j1 = (u32)jiffies;
			u32 delta = id - prev;

			// A tick during the call may widen the gap by that much. (Without one, a gap
			// of one tick allows no jump at all.)
			outside += delta >= k + (j1 - j0);
			outside += bk->stamp32 - j0 > j1 - j0;
			lo = delta < lo ? delta : lo;
			hi = delta > hi ? delta : hi;
		}
		KTEST_EXPECT_MSG(t, outside == 0, "gap %u: %u numbers or stamps out of range", k,
				 outside);
		if (k >= 1000)
			KTEST_EXPECT_LT(t, lo, hi);
	}
}

// The counter is 32 bits and the header keeps its low 16: both wrap without a gap.
static void numbers_wrap_around(struct ktest *t)
{
	struct iphdr a = ri_header(0xc0a80001, 0xc0a80002, 17), b = a, c = a;
	u32 first = 0, second = 0;

	// The seed must exist before the bucket is known.
	__ip_select_ident(&init_net, &a, 1);
	u32 bucket = ri_bucket(&a);
	KTEST_EXPECT(t, within_one_tick([&] {
		WRITE_ONCE(ip_idents[bucket].stamp32, (u32)jiffies);
		atomic_set(&ip_idents[bucket].id, (int)0xfffffffe);
		__ip_select_ident(&init_net, &b, 3);
		__ip_select_ident(&init_net, &c, 1);
	}));
	KTEST_EXPECT_EQ(t, ntohs(b.id), 0xfffe);
	KTEST_EXPECT_EQ(t, ntohs(c.id), 0x0001);

	KTEST_EXPECT(t, within_one_tick([&] {
		WRITE_ONCE(ip_idents[bucket].stamp32, (u32)jiffies);
		atomic_set(&ip_idents[bucket].id, 0x0000fffe);
		first = ip_idents_reserve(bucket, 1);
		second = ip_idents_reserve(bucket, 1);
	}));
	KTEST_EXPECT_EQ(t, first, 0x0000fffeu);
	KTEST_EXPECT_EQ(t, second, 0x0000ffffu);
}

// A number is taken by the plain call (no packet) or by the datagram builders' form, whose
// memo hit is in line and which works on a packet: the header goes into it and comes back.
static void ri_select(struct iphdr *iph, struct sk_buff *skb)
{
	if (!skb) {
		__ip_select_ident(&init_net, iph, 1);
		return;
	}
	memcpy(ip_hdr(skb), iph, sizeof(*iph));
	__ip_select_ident_segs<true>(&init_net, skb, nullptr, 1);
	memcpy(iph, ip_hdr(skb), sizeof(*iph));
}

// A packet for the builders' form to carry a header in.
static struct sk_buff *ri_packet(void)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	if (skb) {
		skb_reset_network_header(skb);
		skb_put(skb, sizeof(struct iphdr));
	}
	return skb;
}

// The number must come from the bucket of the header's own stream: right after the call that
// bucket's counter stands one past it (no other sender uses these addresses).
static bool ri_from_own_bucket(struct iphdr *iph, struct sk_buff *skb)
{
	ri_select(iph, skb);
	return (u16)atomic_read(&ip_idents[ri_bucket(iph)].id) == (u16)(ntohs(iph->id) + 1);
}

// Streams that differ in one field only, taken in turn so that each follows a different one,
// and each again right after itself (the memo's hit): none may be given the bucket of the
// stream sent just before it, by either form.
static void alternating_streams_keep_their_buckets(struct ktest *t)
{
	struct iphdr hs[] = {
		ri_header(0xc0000201, 0xc0000202, 17), ri_header(0xc0000203, 0xc0000202, 17),
		ri_header(0xc0000201, 0xc0000204, 17), ri_header(0xc0000201, 0xc0000202, 6),
		ri_header(0xc0000201, 0xc0000202, 17),
	};

	for (int builder = 0; builder < 2; builder++) {
		struct sk_buff *skb = builder ? ri_packet() : nullptr;
		int wrong = 0;

		KTEST_ASSERT(t, !builder || skb);
		for (int round = 0; round < 3; round++)
			for (auto &h : hs)
				for (int again = 0; again < 2; again++)
					wrong += !ri_from_own_bucket(&h, skb);
		KTEST_EXPECT_MSG(t, wrong == 0, "%d numbers from another bucket, %s", wrong,
				 builder ? "builders' form" : "plain call");
		kfree_skb(skb);
	}
}

struct ri_nester {
	struct hrtimer timer;
	struct iphdr h;
	struct sk_buff *skb; // the builders' form's packet, NULL for the plain call
	atomic_t fired, wrong;
};

static enum hrtimer_restart ri_nest_fn(struct hrtimer *timer)
{
	struct ri_nester *n = container_of(timer, struct ri_nester, timer);

	if (!ri_from_own_bucket(&n->h, n->skb))
		atomic_inc(&n->wrong);
	atomic_inc(&n->fired);
	hrtimer_forward_now(timer, 50 * 1000);
	return HRTIMER_RESTART;
}

// A sender in interrupt context lands inside a stream's sends on the same CPU over and over:
// neither may take the other's bucket, by either form.
static void nested_sender_keeps_buckets_apart(struct ktest *t)
{
	static struct ri_nester n;
	struct iphdr a = ri_header(0x0a010101, 0x0a020202, 17);

	// The buckets hang on the boot's hash key: one stream in about 2,048 shares the other's, so
	// the nester's destination is chosen to hash apart.
	u32 daddr = 0x0a040404;
	do
		n.h = ri_header(0x0a030303, daddr++, 17);
	while (ri_bucket(&a) == ri_bucket(&n.h));
	for (int builder = 0; builder < 2; builder++) {
		struct sk_buff *skb = builder ? ri_packet() : nullptr;
		int wrong = 0, calls = 0;

		n.skb = builder ? ri_packet() : nullptr;
		KTEST_ASSERT(t, !builder || (skb && n.skb));
		atomic_set(&n.fired, 0);
		atomic_set(&n.wrong, 0);
		hrtimer_init(&n.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		n.timer.function = ri_nest_fn;
		hrtimer_start(&n.timer, 50 * 1000, HRTIMER_MODE_REL);
		unsigned long end = jiffies + 20, limit = jiffies + 5 * HZ;
		while ((time_before(jiffies, end) || atomic_read(&n.fired) < 50) &&
		       time_before(jiffies, limit)) {
			wrong += !ri_from_own_bucket(&a, skb);
			if (!(++calls % 256))
				cond_resched();
		}
		hrtimer_cancel(&n.timer);
		KTEST_EXPECT_GE(t, atomic_read(&n.fired), 50);
		KTEST_EXPECT_MSG(t, wrong == 0 && atomic_read(&n.wrong) == 0,
				 "%s: %d and %d numbers from another bucket",
				 builder ? "builders' form" : "plain call", wrong, atomic_read(&n.wrong));
		kfree_skb(skb);
		kfree_skb(n.skb);
	}
}

enum { RI_PER_CPU = 2000 };

struct ri_racer {
	struct completion done;
	u32 *ids;
};

static int ri_race(void *data)
{
	struct ri_racer *r = (struct ri_racer *)data;

	for (int i = 0; i < RI_PER_CPU; i++) {
		r->ids[i] = ip_idents_reserve(77, 1 + (i & 1));
		if (!(i % 64))
			cond_resched();
	}
	complete(&r->done);
	return 0;
}

static int ri_cmp(const u32 *a, const u32 *b)
{
	return *a < *b ? -1 : *a > *b;
}

// Every CPU reserves from one bucket at once: no number, and no number of a two-segment
// reservation, is handed out twice.
static void shared_bucket_numbers_distinct(struct ktest *t)
{
	static struct ri_racer racers[NR_CPUS];
	int cpu, nr = 0;
	u32 *all = (u32 *)kmalloc(sizeof(u32) * RI_PER_CPU * 3 * num_online_cpus(), GFP_KERNEL);

	KTEST_ASSERT(t, all != nullptr);
	// Far from wrapping, so the numbers sort in the order they were handed out.
	atomic_set(&ip_idents[77].id, 0);
	for_each_online_cpu(cpu) {
		struct ri_racer *r = &racers[nr];
		struct task_struct *task;

		init_completion(&r->done);
		r->ids = all + nr * RI_PER_CPU;
		task = kthread_create(ri_race, r, "ident-race/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(task));
		kthread_bind(task, cpu);
		wake_up_process(task);
		nr++;
	}
	for (int i = 0; i < nr; i++)
		wait_for_completion(&racers[i].done);

	// Expand each two-segment reservation into both of its numbers.
	int n = 0;
	u32 *out = all + nr * RI_PER_CPU;
	for (int c = 0; c < nr; c++)
		for (int i = 0; i < RI_PER_CPU; i++) {
			out[n++] = all[c * RI_PER_CPU + i];
			if (i & 1)
				out[n++] = all[c * RI_PER_CPU + i] + 1;
		}
	sort_array<u32, ri_cmp>(out, n);
	int dup = 0;
	for (int i = 1; i < n; i++)
		dup += out[i] == out[i - 1];
	KTEST_EXPECT_EQ(t, dup, 0);
	KTEST_EXPECT_EQ(t, n, nr * RI_PER_CPU * 3 / 2);
	kfree(all);
}

KTEST_SUITE(ip_ident, KTEST_CASE(stream_numbers_are_consecutive),
	    KTEST_CASE(idle_bucket_jumps_within_gap), KTEST_CASE(numbers_wrap_around),
	    KTEST_CASE(shared_bucket_numbers_distinct),
	    KTEST_CASE(alternating_streams_keep_their_buckets),
	    KTEST_CASE(nested_sender_keeps_buckets_apart));
