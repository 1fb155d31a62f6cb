// The peer store: lookups and references, the tree's balance through insertions and
// removals, reclaim against the idle-time limit, the ICMP token bucket, invalidation with
// peers still held, and lookups racing reclaim on every CPU.
#include <norvo/ktest.h>
#include <norvo/jiffies.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/random.h>
#include <norvo/sched.h>
#include <norvo/cpumask.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/mm.h>
#include "inetpeer_internal.h"

static struct inet_peer_base tp_base;

static struct inet_peer *v4(u32 key, int create)
{
	return inet_getpeer_v4(&tp_base, (__force __be32)key, create);
}

// Restores the knobs a case changed and empties the test store.
struct tp_knobs {
	int threshold, minttl, maxttl;
};

static struct tp_knobs tp_save(void)
{
	return { inet_peer_threshold, inet_peer_minttl, inet_peer_maxttl };
}

static void tp_restore(const struct tp_knobs &k)
{
	inet_peer_threshold = k.threshold;
	inet_peer_minttl = k.minttl;
	inet_peer_maxttl = k.maxttl;
	inetpeer_invalidate_tree(&tp_base);
	inetpeer_gc_flush();
}

static int key_cmp(const struct inet_peer *a, const struct inet_peer *b)
{
	int n = a->daddr.family == AF_INET ? 1 : 4;

	for (int i = 0; i < n; i++) {
		u32 x = (__force u32)a->daddr.addr.a6[i], y = (__force u32)b->daddr.addr.a6[i];

		if (x != y)
			return x < y ? -1 : 1;
	}
	return 0;
}

struct avl_walk {
	int nodes;
	int faults;
	const struct inet_peer *prev;
};

// Height of the subtree, checking every node's recorded height, its balance and the order
// of keys; faults count what is wrong.
static u32 avl_check(const struct inet_peer *p, struct avl_walk *w)
{
	if (p == &peer_fake_node)
		return 0;
	u32 hl = avl_check(p->avl_left, w);

	if (w->prev && key_cmp(w->prev, p) >= 0)
		w->faults++;
	w->prev = p;
	w->nodes++;
	u32 hr = avl_check(p->avl_right, w);
	u32 h = (hl > hr ? hl : hr) + 1;

	if (p->avl_height != h || hl > hr + 1 || hr > hl + 1)
		w->faults++;
	return h;
}

static void expect_sound_tree(struct ktest *t, struct inet_peer_base *base)
{
	struct avl_walk w = {};

	avl_check(base->root, &w);
	KTEST_EXPECT_EQ(t, w.faults, 0);
	KTEST_EXPECT_EQ(t, w.nodes, base->total);
	KTEST_EXPECT_EQ(t, peer_fake_node.avl_height, 0u);
}

// Lookups by IPv4 and IPv6 keys: a miss without create allocates nothing, a creation starts
// the peer's state as documented, and a second lookup finds the same peer and counts it.
static void lookup_counts_references(struct ktest *t)
{
	static const __be32 v6a[4] = { htonl(0x20010db8), 0, 0, htonl(1) };
	static const __be32 v6b[4] = { htonl(0x20010db8), 0, 0, htonl(2) };
	static struct inet_peer_base v6base;
	const struct {
		struct inet_peer_base *base;
		int family;
		const __be32 *addr; // IPv6
		__be32 a4;
	} cases[] = {
		{ &tp_base, AF_INET, nullptr, htonl(0xc0000201) },
		{ &tp_base, AF_INET, nullptr, htonl(0xc0000202) },
		{ &v6base, AF_INET6, v6a, 0 },
		{ &v6base, AF_INET6, v6b, 0 },
	};
	struct tp_knobs saved = tp_save();

	inet_peer_base_init(&tp_base);
	inet_peer_base_init(&v6base);
	for (const auto &c : cases) {
		int total = c.base->total;
		auto get = [&](int create) {
			return c.family == AF_INET ? inet_getpeer_v4(c.base, c.a4, create)
						   : inet_getpeer_v6(c.base, c.addr, create);
		};

		KTEST_EXPECT(t, get(0) == nullptr);
		KTEST_EXPECT_EQ(t, c.base->total, total);

		unsigned long j0 = jiffies;
		struct inet_peer *p = get(1);
		unsigned long j1 = jiffies;

		KTEST_ASSERT(t, p != nullptr);
		KTEST_EXPECT_EQ(t, c.base->total, total + 1);
		KTEST_EXPECT_EQ(t, p->daddr.family, c.family);
		KTEST_EXPECT_MEMEQ(t, p->daddr.addr.a6, c.family == AF_INET ? &c.a4 : c.addr,
				   c.family == AF_INET ? 4 : 16);
		KTEST_EXPECT_EQ(t, atomic_read(&p->refcnt), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&p->rid), 0);
		KTEST_EXPECT(t, inet_metrics_new(p));
		KTEST_EXPECT_EQ(t, p->rate_tokens, 0u);
		KTEST_EXPECT(t, p->rate_last - (j0 - 60 * HZ) <= j1 - j0);
		KTEST_EXPECT_EQ(t, p->avl_height, 1u);

		KTEST_EXPECT(t, get(0) == p);
		KTEST_EXPECT(t, get(1) == p);
		KTEST_EXPECT_EQ(t, atomic_read(&p->refcnt), 3);
		KTEST_EXPECT_EQ(t, c.base->total, total + 1);
		for (int i = 0; i < 3; i++)
			inet_putpeer(p);
		unsigned long j2 = jiffies;

		KTEST_EXPECT_EQ(t, atomic_read(&p->refcnt), 0);
		KTEST_EXPECT(t, (u32)j2 - p->dtime <= (u32)(j2 - j1));
		// Unused but young: still found.
		KTEST_EXPECT(t, get(0) == p);
		inet_putpeer(p);
	}
	// The IPv6 keys differ in their last word only, and both stay apart.
	KTEST_EXPECT_EQ(t, v6base.total, 2);
	expect_sound_tree(t, &v6base);
	inetpeer_invalidate_tree(&v6base);
	tp_restore(saved);
}

// Insertion orders that would degenerate an unbalanced tree leave a sound AVL tree whose
// every key is found again.
static void tree_stays_balanced(struct ktest *t)
{
	enum { N = 2000 };
	static struct inet_peer *held[N];
	static const struct {
		const char *name;
		u32 (*key)(int i);
	} orders[] = {
		{ "ascending", [](int i) { return (u32)i; } },
		{ "descending", [](int i) { return (u32)(N - i); } },
		// Outside in: 0, N-1, 1, N-2, ...
		{ "zigzag", [](int i) { return (u32)(i & 1 ? N - 1 - i / 2 : i / 2); } },
		// A permutation through a multiplier coprime to 2^32, high words differing.
		{ "scattered", [](int i) { return (u32)i * 2654435761u; } },
	};
	struct tp_knobs saved = tp_save();

	for (const auto &o : orders) {
		inet_peer_base_init(&tp_base);
		for (int i = 0; i < N; i++) {
			held[i] = v4(o.key(i), 1);
			KTEST_ASSERT(t, held[i] != nullptr);
		}
		KTEST_EXPECT_EQ(t, tp_base.total, N);
		expect_sound_tree(t, &tp_base);
		// An AVL tree of 2000 nodes is at most 15 high (the sparsest one of 16 has 2583).
		KTEST_EXPECT_LE(t, tp_base.root->avl_height, 15u);
		int lost = 0;
		for (int i = 0; i < N; i++) {
			struct inet_peer *p = v4(o.key(i), 0);

			lost += p != held[i];
			if (p)
				inet_putpeer(p);
			inet_putpeer(held[i]);
		}
		KTEST_EXPECT_MSG(t, lost == 0, "%s: %d keys not found", o.name, lost);
		tp_restore(saved);
	}

	// IPv6 keys that share their first three words.
	inet_peer_base_init(&tp_base);
	for (int i = 0; i < 500; i++) {
		__be32 a[4] = { htonl(0x20010db8), 0, 0, htonl((u32)i) };
		struct inet_peer *p = inet_getpeer_v6(&tp_base, a, 1);

		KTEST_ASSERT(t, p != nullptr);
		inet_putpeer(p);
	}
	KTEST_EXPECT_EQ(t, tp_base.total, 500);
	expect_sound_tree(t, &tp_base);
	tp_restore(saved);
}

// With no idle time allowed, every lookup that misses removes the unused peers on its path:
// the tree stays sound through the removals, held peers stay, and the store shrinks.
static void removal_keeps_balance(struct ktest *t)
{
	enum { N = 600 };
	static struct inet_peer *held[N];
	struct tp_knobs saved = tp_save();

	inet_peer_base_init(&tp_base);
	for (int i = 0; i < N; i++) {
		struct inet_peer *p = v4((u32)i * 4, 1);

		KTEST_ASSERT(t, p != nullptr);
		held[i] = i % 3 ? nullptr : p;
		if (!held[i])
			inet_putpeer(p);
	}
	inet_peer_threshold = 0;
	int faults = 0;
	for (int i = 0; i < N; i++) {
		// Between two existing keys: a miss whose path runs through both neighbours.
		struct inet_peer *p = v4((u32)i * 4 + 2, 1);
		struct avl_walk w = {};

		KTEST_ASSERT(t, p != nullptr);
		inet_putpeer(p);
		avl_check(tp_base.root, &w);
		faults += w.faults + (w.nodes != tp_base.total);
	}
	KTEST_EXPECT_EQ(t, faults, 0);
	int lost = 0;
	for (int i = 0; i < N; i += 3) {
		struct inet_peer *p = v4((u32)i * 4, 0);

		lost += p != held[i];
		if (p)
			inet_putpeer(p);
		inet_putpeer(held[i]);
	}
	KTEST_EXPECT_EQ(t, lost, 0);
	// 200 held peers, the unused ones largely gone.
	KTEST_EXPECT_LT(t, tp_base.total, N);
	KTEST_EXPECT_GE(t, tp_base.total, N / 3);
	tp_restore(saved);
}

// A victim released age ticks ago sits beside the probed key among held fillers; a locked
// lookup for the probe removes it exactly when it is older than the store's idle limit.
static void reclaim_follows_ttl(struct ktest *t)
{
	static const struct {
		int threshold, fillers;
		u32 age;
		bool held;
		bool reclaimed;
	} cases[] = {
		// Nearly empty: ten minutes allowed.
		{ 65664, 0, 10 * 60 * HZ, false, true },
		{ 65664, 0, 10 * 60 * HZ - 10, false, false },
		{ 65664, 0, 60 * HZ, false, false },
		// Half full of 1000: 150000 - (120000 / 250) * 500 / 1000 * 250 = 90000.
		{ 1000, 499, 90000, false, true },
		{ 1000, 499, 90000 - 10, false, false },
		// The steps round down in turn: 499 peers get 150000 - 239 * 250 = 90250.
		{ 1000, 498, 90250, false, true },
		{ 1000, 498, 90240, false, false },
		// Full: no idle time at all, but a held peer stays.
		{ 100, 99, 0, false, true },
		{ 100, 150, 0, false, true },
		{ 100, 150, 10 * 60 * HZ, true, false },
	};
	static struct inet_peer *fill[500];
	const u32 victim = 0x80000000u;
	struct tp_knobs saved = tp_save();

	for (const auto &c : cases) {
		inet_peer_base_init(&tp_base);
		inet_peer_threshold = c.threshold;
		for (int i = 0; i < c.fillers; i++) {
			fill[i] = v4((u32)i * 2 + (i & 1 ? victim + 16 : 0), 1);
			KTEST_ASSERT(t, fill[i] != nullptr);
		}
		struct inet_peer *p = v4(victim, 1);

		KTEST_ASSERT(t, p != nullptr);
		if (!c.held)
			inet_putpeer(p);
		p->dtime = (u32)jiffies - c.age;

		struct inet_peer *probe = v4(victim + 1, 1);

		KTEST_ASSERT(t, probe != nullptr);
		struct inet_peer *again = v4(victim, 0);

		KTEST_EXPECT_MSG(t, (again == nullptr) == c.reclaimed,
				 "threshold %d, %d fillers, age %u: %s", c.threshold, c.fillers,
				 c.age, again ? "kept" : "reclaimed");
		KTEST_EXPECT_EQ(t, tp_base.total, c.fillers + 1 + !c.reclaimed);
		if (again)
			inet_putpeer(again);
		if (c.held)
			inet_putpeer(p);
		inet_putpeer(probe);
		for (int i = 0; i < c.fillers; i++)
			inet_putpeer(fill[i]);
		expect_sound_tree(t, &tp_base);
		tp_restore(saved);
	}
}

// The ICMP limiter: no peer, no limit; a full bucket lets six out back to back; tokens
// gathered across refused calls count towards the next one.
static void xrlim_token_bucket(struct ktest *t)
{
	static const int timeouts[] = { 250, 1000, 2500 };
	struct tp_knobs saved = tp_save();

	KTEST_EXPECT(t, inet_peer_xrlim_allow(nullptr, 250));
	inet_peer_base_init(&tp_base);
	struct inet_peer *p = v4(0x0a000001, 1);

	KTEST_ASSERT(t, p != nullptr);
	for (int timeout : timeouts) {
		// A long pause, or a new peer: the bucket is full whatever the pause.
		if (timeout != 250)
			p->rate_last = jiffies - 100 * timeout;
		int allowed = 0;

		for (int i = 0; i < 6; i++)
			allowed += inet_peer_xrlim_allow(p, timeout);
		KTEST_EXPECT_EQ(t, allowed, 6);
		KTEST_EXPECT(t, !inet_peer_xrlim_allow(p, timeout));
		// 4/5 of a timeout later: still refused, and the tokens stay.
		p->rate_last -= timeout * 4 / 5;
		KTEST_EXPECT(t, !inet_peer_xrlim_allow(p, timeout));
		KTEST_EXPECT_GE(t, p->rate_tokens, (u32)(timeout * 4 / 5));
		p->rate_last -= timeout / 5;
		KTEST_EXPECT(t, inet_peer_xrlim_allow(p, timeout));
		KTEST_EXPECT(t, !inet_peer_xrlim_allow(p, timeout));
	}
	inet_putpeer(p);
	tp_restore(saved);
}

// Invalidation empties the store at once; peers still held stay usable and wait on the
// deferred-free list until their last reference goes.
static void invalidate_keeps_held_peers(struct ktest *t)
{
	enum { N = 50 };
	static struct inet_peer *all[N];
	struct tp_knobs saved = tp_save();

	inet_peer_base_init(&tp_base);
	inetpeer_invalidate_tree(&tp_base);
	KTEST_EXPECT(t, tp_base.root == &peer_fake_node);
	for (int i = 0; i < N; i++) {
		all[i] = v4((u32)i, 1);
		KTEST_ASSERT(t, all[i] != nullptr);
	}
	struct inet_peer *root = tp_base.root, *kept[2] = { root, all[0] == root ? all[1] : all[0] };

	for (int i = 0; i < N; i++)
		if (all[i] != kept[0] && all[i] != kept[1])
			inet_putpeer(all[i]);

	inetpeer_invalidate_tree(&tp_base);
	KTEST_EXPECT_EQ(t, tp_base.total, 0);
	KTEST_EXPECT(t, tp_base.root == &peer_fake_node);
	KTEST_EXPECT(t, v4(kept[1]->daddr.addr.a4, 0) == nullptr);
	struct inet_peer *fresh = v4(kept[1]->daddr.addr.a4, 1);

	KTEST_ASSERT(t, fresh != nullptr);
	KTEST_EXPECT(t, fresh != kept[0] && fresh != kept[1]);
	inet_putpeer(fresh);

	inetpeer_gc_flush();
	for (auto *p : kept) {
		KTEST_EXPECT(t, inetpeer_gc_holds(p));
		atomic_inc(&p->rid);
		KTEST_EXPECT_EQ(t, atomic_read(&p->rid), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&p->refcnt), 1);
		// Detached from its old children, which went their own way.
		KTEST_EXPECT(t, p->avl_left == &peer_fake_node && p->avl_right == &peer_fake_node);
	}
	for (int i = 0; i < N; i++)
		if (all[i] != kept[0] && all[i] != kept[1])
			KTEST_EXPECT(t, !inetpeer_gc_holds(all[i]));
	inet_putpeer(kept[0]);
	inetpeer_gc_flush();
	KTEST_EXPECT(t, !inetpeer_gc_holds(kept[0]));
	KTEST_EXPECT(t, inetpeer_gc_holds(kept[1]));
	inet_putpeer(kept[1]);
	inetpeer_gc_flush();
	KTEST_EXPECT(t, !inetpeer_gc_holds(kept[1]));
	tp_restore(saved);
}

struct tp_racer {
	struct completion done;
	int wrong;
	int found;
	bool invalidator;
};

static int tp_race(void *data)
{
	struct tp_racer *r = (struct tp_racer *)data;

	for (int i = 0; i < 4000; i++) {
		u32 key = prandom_u32_max(256) * 8;
		struct inet_peer *p = v4(key, 1);

		if (p) {
			r->found++;
			if ((__force u32)p->daddr.addr.a4 != key || atomic_read(&p->refcnt) <= 0)
				r->wrong++;
			atomic_inc(&p->rid);
			inet_putpeer(p);
		}
		if (r->invalidator && !(i % 500))
			inetpeer_invalidate_tree(&tp_base);
		if (!(i % 16))
			cond_resched();
	}
	complete(&r->done);
	return 0;
}

// Lookups, creations, reclaim (a store far over its threshold) and invalidation on every CPU
// at once: every lookup gets its own key and a live peer, and the tree ends sound.
static void lookups_race_reclaim(struct ktest *t)
{
	static struct tp_racer racers[NR_CPUS];
	struct tp_knobs saved = tp_save();
	int cpu, nr = 0;

	inet_peer_base_init(&tp_base);
	inet_peer_threshold = 32;
	for_each_online_cpu(cpu) {
		struct tp_racer *r = &racers[nr];
		struct task_struct *task;

		memset(r, 0, sizeof(*r));
		r->invalidator = nr == 0;
		init_completion(&r->done);
		task = kthread_create(tp_race, r, "peer-race/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(task));
		kthread_bind(task, cpu);
		wake_up_process(task);
		nr++;
	}
	int found = 0;
	for (int i = 0; i < nr; i++) {
		wait_for_completion(&racers[i].done);
		KTEST_EXPECT_MSG(t, racers[i].wrong == 0, "racer %d: %d wrong peers", i,
				 racers[i].wrong);
		found += racers[i].found;
	}
	KTEST_EXPECT_EQ(t, found, nr * 4000);
	expect_sound_tree(t, &tp_base);
	tp_restore(saved);
}

// The store's size limit shrinks on small machines (this suite boots at 32 MB, 128 MB and
// 1 GB, the first of them under 8192 pages).
static void threshold_follows_memory(struct ktest *t)
{
	static const struct {
		unsigned long pages;
		int threshold;
	} steps[] = {
		{ 2048, 65664 / 16 },
		{ 4096, 65664 / 4 },
		{ 8192, 65664 / 2 },
		{ ~0ul, 65664 },
	};

	for (const auto &s : steps) {
		if (totalram_pages <= s.pages) {
			KTEST_EXPECT_MSG(t, inet_peer_threshold == s.threshold,
					 "%lu pages: threshold %d, not %d", totalram_pages,
					 inet_peer_threshold, s.threshold);
			break;
		}
	}
	KTEST_EXPECT_EQ(t, inet_peer_minttl, 120 * HZ);
	KTEST_EXPECT_EQ(t, inet_peer_maxttl, 600 * HZ);
}

KTEST_SUITE(inetpeer, KTEST_CASE(threshold_follows_memory), KTEST_CASE(lookup_counts_references), KTEST_CASE(tree_stays_balanced),
	    KTEST_CASE(removal_keeps_balance), KTEST_CASE(reclaim_follows_ttl),
	    KTEST_CASE(xrlim_token_bucket), KTEST_CASE(invalidate_keeps_held_peers),
	    KTEST_CASE(lookups_race_reclaim));
