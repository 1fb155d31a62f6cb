// The reassembly engine under a protocol of the suite's own, whose queues carry only a key and
// whose memory charge is larger than the counter's batch so that every charge is folded at
// once and the thresholds act exactly: lookup and creation, the memory ceiling, eviction down
// to the low threshold, the chain-length limit with the re-keying it asks for, namespace
// separation and the tear-down of a namespace.
#include <net/inet_frag.h>
#include <norvo/bottom_half.h>
#include <norvo/err.h>
#include <norvo/jiffies.h>
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/workqueue.h>

// Above INET_FRAG_MEM_BATCH: each charge reaches the shared count.
#define TQ_SIZE 131000

struct tq {
	struct inet_frag_queue q;
	u32 key;
	int expired; // calls of the expiry function
	bool evicted; // INET_FRAG_EVICTED was set when it expired
};
static_assert(sizeof(struct tq) < TQ_SIZE);

static struct inet_frags *tf;
static bool tf_spread; // hash by key; otherwise every queue shares bucket 0
static int tq_expired, tq_evicted, tq_destroyed;

static unsigned int tq_hashfn(const struct inet_frag_queue *q)
{
	const struct tq *p = container_of(q, struct tq, q);

	return tf_spread ? p->key ^ tf->rnd : 0;
}

static bool tq_match(const struct inet_frag_queue *q, const void *arg)
{
	return container_of(q, struct tq, q)->key == *(const u32 *)arg;
}

static void tq_init(struct inet_frag_queue *q, const void *arg)
{
	container_of(q, struct tq, q)->key = *(const u32 *)arg;
}

static void tq_destructor(struct inet_frag_queue *)
{
	tq_destroyed++;
}

static void tq_expire(unsigned long arg)
{
	struct inet_frag_queue *q = (struct inet_frag_queue *)arg;
	struct tq *p = container_of(q, struct tq, q);

	spin_lock(&q->lock);
	if (!(q->flags & INET_FRAG_COMPLETE)) {
		p->expired++;
		p->evicted = q->flags & INET_FRAG_EVICTED;
		tq_expired++;
		tq_evicted += p->evicted;
		inet_frag_kill(q, tf);
	}
	spin_unlock(&q->lock);
	inet_frag_put(q, tf);
}

static bool tf_setup(struct ktest *t, bool spread, int qsize = TQ_SIZE)
{
	tf = (struct inet_frags *)kzalloc(sizeof(*tf), GFP_KERNEL);
	KTEST_EXPECT(t, tf != nullptr);
	if (!tf)
		return false;
	tf->hashfn = tq_hashfn;
	tf->match = tq_match;
	tf->constructor = tq_init;
	tf->destructor = tq_destructor;
	tf->skb_free = NULL;
	tf->frag_expire = tq_expire;
	tf->qsize = qsize;
	tf->frags_cache_name = "ktest-frags";
	tf_spread = spread;
	tq_expired = tq_evicted = tq_destroyed = 0;
	int err = inet_frags_init(tf);
	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		kfree(tf);
		tf = NULL;
		return false;
	}
	return true;
}

static void tf_teardown(void)
{
	inet_frags_fini(tf);
	kfree(tf);
	tf = NULL;
}

static void nf_setup(struct ktest *t, struct netns_frags *nf, int high, int low)
{
	memset(nf, 0, sizeof(*nf));
	nf->high_thresh = high;
	nf->low_thresh = low;
	nf->timeout = 600 * HZ; // no queue of these cases expires by itself
	KTEST_EXPECT_EQ(t, inet_frags_init_net(nf), 0);
}

// A lookup as a protocol's receive path makes it (softirq side), and the hash it would use.
static struct tq *find(struct netns_frags *nf, u32 key)
{
	unsigned int hash = tf_spread ? key ^ tf->rnd : 0;

	local_bh_disable();
	struct inet_frag_queue *q = inet_frag_find(nf, tf, &key, hash);
	local_bh_enable();
	return IS_ERR_OR_NULL(q) ? (struct tq *)q : container_of(q, struct tq, q);
}

static void put(struct tq *p)
{
	local_bh_disable();
	inet_frag_put(&p->q, tf);
	local_bh_enable();
}

// Ends a queue as a finished reassembly does: killed, then the finder's reference dropped.
static void finish(struct tq *p)
{
	local_bh_disable();
	spin_lock(&p->q.lock);
	inet_frag_kill(&p->q, tf);
	spin_unlock(&p->q.lock);
	inet_frag_put(&p->q, tf);
	local_bh_enable();
}

// Runs the eviction worker once round the whole table (each run covers 128 buckets).
static void worker_round(void)
{
	for (int run = 0; run < INETFRAGS_HASHSZ / 128; run++) {
		queue_work_on(WORK_CPU_UNBOUND, system_wq, &tf->frags_work);
		flush_work(&tf->frags_work);
	}
}

// A queue is found again by its key and only by it; each holds the table's, the timer's and
// the finder's reference; its charge is counted while it lives and returned when it goes.
static void find_creates_then_returns_same_queue(struct ktest *t)
{
	struct netns_frags nf;

	KTEST_ASSERT(t, tf_setup(t, true));
	nf_setup(t, &nf, 10 * TQ_SIZE, 8 * TQ_SIZE);

	struct tq *a = find(&nf, 7), *b = find(&nf, 9);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(a) && !IS_ERR_OR_NULL(b));
	KTEST_EXPECT(t, a != b);
	KTEST_EXPECT_EQ(t, a->key, 7u);
	KTEST_EXPECT_EQ(t, atomic_read(&a->q.refcnt), 3);
	KTEST_EXPECT(t, timer_pending(&a->q.timer));
	KTEST_EXPECT_EQ(t, sum_frag_mem_limit(&nf), 2 * TQ_SIZE);

	struct tq *again = find(&nf, 7);
	KTEST_EXPECT(t, again == a);
	KTEST_EXPECT_EQ(t, atomic_read(&a->q.refcnt), 4);
	put(again);

	finish(a);
	KTEST_EXPECT_EQ(t, tq_destroyed, 1);
	KTEST_EXPECT_EQ(t, sum_frag_mem_limit(&nf), TQ_SIZE);
	// A finished queue is gone from the table: the key makes a new one.
	struct tq *fresh = find(&nf, 7);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(fresh));
	KTEST_EXPECT_EQ(t, fresh->q.flags, 0);
	finish(fresh);
	finish(b);
	KTEST_EXPECT_EQ(t, tq_destroyed, 3);
	KTEST_EXPECT_EQ(t, sum_frag_mem_limit(&nf), 0);
	KTEST_EXPECT_EQ(t, tq_expired, 0);

	inet_frags_exit_net(&nf, tf);
	tf_teardown();
}

// Two namespaces looking up the same key get queues of their own, charged to each.
static void namespaces_do_not_share_queues(struct ktest *t)
{
	struct netns_frags one, two;

	KTEST_ASSERT(t, tf_setup(t, true));
	nf_setup(t, &one, 10 * TQ_SIZE, 8 * TQ_SIZE);
	nf_setup(t, &two, 10 * TQ_SIZE, 8 * TQ_SIZE);

	struct tq *a = find(&one, 5), *b = find(&two, 5);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(a) && !IS_ERR_OR_NULL(b));
	KTEST_EXPECT(t, a != b);
	KTEST_EXPECT(t, a->q.net == &one && b->q.net == &two);
	KTEST_EXPECT_EQ(t, sum_frag_mem_limit(&one), TQ_SIZE);
	KTEST_EXPECT_EQ(t, sum_frag_mem_limit(&two), TQ_SIZE);
	put(a);
	put(b);

	// Tearing down one namespace takes its queues only.
	inet_frags_exit_net(&one, tf);
	KTEST_EXPECT_EQ(t, tq_evicted, 1);
	KTEST_EXPECT_EQ(t, tq_destroyed, 1);
	struct tq *still = find(&two, 5);
	KTEST_EXPECT(t, still == b);
	put(still);

	inet_frags_exit_net(&two, tf);
	KTEST_EXPECT_EQ(t, tq_evicted, 2);
	KTEST_EXPECT_EQ(t, tq_destroyed, 2);
	tf_teardown();
}

// Above the high threshold no queue is made (existing ones are still found); the worker that
// this schedules evicts queues until the charge is below the low threshold, silently.
static void memory_limits_and_eviction(struct ktest *t)
{
	struct netns_frags nf;

	KTEST_ASSERT(t, tf_setup(t, true));
	nf_setup(t, &nf, 3 * TQ_SIZE, 10 * TQ_SIZE);

	for (u32 i = 0; i < 4; i++) {
		struct tq *p = find(&nf, 100 + i);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(p));
		put(p);
	}
	// 4 × TQ_SIZE held, above the high threshold: refused, and nothing to evict while the
	// low threshold is above what is held.
	KTEST_EXPECT(t, find(&nf, 20) == NULL);
	worker_round();
	KTEST_EXPECT_EQ(t, tq_evicted, 0);
	KTEST_EXPECT_EQ(t, sum_frag_mem_limit(&nf), 4 * TQ_SIZE);
	struct tq *known = find(&nf, 101);
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(known) && known->key == 101);
	if (!IS_ERR_OR_NULL(known))
		put(known);

	// Evict until below 2 × TQ_SIZE: three of the four go, none counted as expired by time.
	nf.low_thresh = 2 * TQ_SIZE;
	worker_round();
	KTEST_EXPECT_EQ(t, tq_evicted, 3);
	KTEST_EXPECT_EQ(t, tq_expired, 3);
	KTEST_EXPECT_EQ(t, sum_frag_mem_limit(&nf), TQ_SIZE);

	// Room again: new queues are made.
	struct tq *n = find(&nf, 30);
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(n));
	if (!IS_ERR_OR_NULL(n))
		put(n);

	inet_frags_exit_net(&nf, tf);
	KTEST_EXPECT_EQ(t, tq_evicted, 5);
	KTEST_EXPECT_EQ(t, tq_destroyed, 5);
	tf_teardown();
}

// A low threshold of 0 makes every queue evictable however little is held.
static void low_threshold_zero_evicts_everything(struct ktest *t)
{
	struct netns_frags nf;

	KTEST_ASSERT(t, tf_setup(t, true));
	nf_setup(t, &nf, 100 * TQ_SIZE, 50 * TQ_SIZE);
	for (u32 i = 0; i < 3; i++) {
		struct tq *p = find(&nf, i * 300 + 1);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(p));
		put(p);
	}
	nf.low_thresh = 0;
	worker_round();
	KTEST_EXPECT_EQ(t, tq_evicted, 3);
	KTEST_EXPECT_EQ(t, sum_frag_mem_limit(&nf), 0);

	inet_frags_exit_net(&nf, tf);
	tf_teardown();
}

// More than 128 queues on one chain: the next new key is refused with -ENOBUFS and a re-keying
// is asked for; once the seed changed, every queue sits where its new hash puts it and is
// found there.
static void long_chain_refused_and_rekeyed(struct ktest *t)
{
	struct netns_frags nf;
	const u32 nkeys = INETFRAGS_MAXDEPTH + 1;

	// Small records: this case needs many queues, not exact thresholds.
	KTEST_ASSERT(t, tf_setup(t, false, sizeof(struct tq)));
	nf_setup(t, &nf, 1000 * TQ_SIZE, 1000 * TQ_SIZE);
	// The last re-keying lies far enough back.
	tf->last_rebuild_jiffies = jiffies - 10 * HZ;

	for (u32 k = 1; k <= nkeys; k++) {
		struct tq *p = find(&nf, k);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(p));
		put(p);
	}
	u32 old_rnd = tf->rnd;
	// A known key is still found past the limit; a new one is refused.
	struct tq *known = find(&nf, nkeys);
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(known));
	if (!IS_ERR_OR_NULL(known))
		put(known);
	// The worker may run as soon as the refusal schedules it: spread by key from then on.
	tf_spread = true;
	u32 newkey = 5000;
	local_bh_disable();
	struct inet_frag_queue *refused = inet_frag_find(&nf, tf, &newkey, 0);
	local_bh_enable();
	KTEST_EXPECT(t, refused == ERR_PTR(-ENOBUFS));
	flush_work(&tf->frags_work);

	KTEST_EXPECT(t, !tf->rebuild);
	KTEST_EXPECT(t, tf->rnd != old_rnd);
	KTEST_EXPECT(t, !time_after(jiffies, tf->last_rebuild_jiffies + HZ));
	for (u32 k = 1; k <= nkeys; k++) {
		struct tq *p = find(&nf, k);
		KTEST_EXPECT_MSG(t, !IS_ERR_OR_NULL(p) && p->key == k, "key %u lost by re-keying", k);
		if (!IS_ERR_OR_NULL(p))
			put(p);
	}
	KTEST_EXPECT_EQ(t, sum_frag_mem_limit(&nf), (int)(nkeys * sizeof(struct tq)));

	inet_frags_exit_net(&nf, tf);
	KTEST_EXPECT_EQ(t, tq_evicted, (int)nkeys);
	tf_teardown();
}

// The ECN table: not-ECT mixed with anything drops; CE with ECT marks CE; the rest is kept.
static void ecn_table_rules(struct ktest *t)
{
	for (int i = 0; i < 16; i++) {
		bool not_ect = i & IPFRAG_ECN_NOT_ECT;
		bool ect = i & (IPFRAG_ECN_ECT_0 | IPFRAG_ECN_ECT_1);
		bool ce = i & IPFRAG_ECN_CE;
		u8 want = (not_ect && (i & ~IPFRAG_ECN_NOT_ECT)) ? 0xff : (ce && ect) ? 3 : 0;

		KTEST_EXPECT_MSG(t, ip_frag_ecn_table[i] == want, "index %d: %#x, want %#x", i,
				 ip_frag_ecn_table[i], want);
	}
}

KTEST_SUITE(inet_fragment,
	    KTEST_CASE(find_creates_then_returns_same_queue),
	    KTEST_CASE(namespaces_do_not_share_queues),
	    KTEST_CASE(memory_limits_and_eviction),
	    KTEST_CASE(low_threshold_zero_evicts_everything),
	    KTEST_CASE(long_chain_refused_and_rekeyed),
	    KTEST_CASE(ecn_table_rules));
