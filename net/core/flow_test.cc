// The flow cache, in a scratch namespace of the suite's own, with a test resolver and reference-counted test
// objects: hits and misses by family, direction and key; generation changes; objects that may
// no longer be used; resolver errors; flushes across CPUs; shrinking at the high watermark;
// and the periodic reseed.
#include <net/flow.h>
#include <net/net_namespace.h>
#include <norvo/ktest.h>
#include <norvo/err.h>
#include <norvo/cpu.h>
#include <norvo/percpu.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/workqueue.h>
#include <norvo/jiffies.h>
#include <norvo/slab.h>

struct tobj {
	struct flow_cache_object flo;
	int refs;
	bool usable; // get hands out holds
	bool valid; // check passes
};

static struct flow_cache_object *tobj_get(struct flow_cache_object *flo)
{
	struct tobj *o = container_of(flo, struct tobj, flo);

	if (!o->usable)
		return NULL;
	__atomic_add_fetch(&o->refs, 1, __ATOMIC_RELAXED);
	return flo;
}

static int tobj_check(struct flow_cache_object *flo)
{
	return container_of(flo, struct tobj, flo)->valid;
}

static void tobj_delete(struct flow_cache_object *flo)
{
	__atomic_sub_fetch(&container_of(flo, struct tobj, flo)->refs, 1, __ATOMIC_RELAXED);
}

static const struct flow_cache_ops tobj_ops = { tobj_get, tobj_check, tobj_delete };

// What the resolver hands out next (two holds added), and what it saw.
struct tres {
	struct tobj *next; // NULL: answer none
	int err; // non-zero: answer this error instead
	int calls;
	struct flow_cache_object *last_old;
};

static struct flow_cache_object *tresolve(struct net *, const struct flowi *, u16, u8,
					  struct flow_cache_object *oldobj, void *ctx)
{
	struct tres *r = (struct tres *)ctx;

	r->calls++;
	r->last_old = oldobj;
	if (oldobj)
		tobj_delete(oldobj); // the cache's hold passed to us
	if (r->err)
		return (struct flow_cache_object *)ERR_PTR(r->err);
	if (!r->next)
		return NULL;
	__atomic_add_fetch(&r->next->refs, 2, __ATOMIC_RELAXED);
	return &r->next->flo;
}

// The initial namespace already runs a cache of its own, with its reseed timer armed and its CPU
// notifier registered: setting that one up again would link both twice. Only the namespace's
// engine members are used, so a zeroed namespace is enough.
static struct net *tnet;

static bool fc_start(struct ktest *t)
{
	tnet = (struct net *)kzalloc(sizeof(*tnet), GFP_KERNEL);
	KTEST_EXPECT(t, tnet != nullptr);
	if (!tnet)
		return false;
	int err = flow_cache_init(tnet);

	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		kfree(tnet);
		tnet = nullptr;
	}
	return err == 0;
}

static int fc_total_count(void)
{
	int cpu, n = 0;

	for_each_online_cpu(cpu)
		n += per_cpu_ptr(tnet->xfrm.flow_cache_global.percpu, cpu)->hash_count;
	return n;
}

// Ends a case: every entry made stale, flushed from every CPU and freed with its hold.
static void fc_stop(struct ktest *t)
{
	atomic_inc(&tnet->xfrm.flow_cache_genid);
	flow_cache_flush(tnet);
	flush_work(&tnet->xfrm.flow_cache_gc_work);
	KTEST_EXPECT_EQ(t, fc_total_count(), 0);
	flow_cache_fini(tnet);
	kfree(tnet);
	tnet = nullptr;
}

static void key4(struct flowi *fl, u32 daddr, u32 mark = 0)
{
	memset(fl, 0, sizeof(*fl));
	fl->u.ip4.daddr = daddr;
	fl->u.ip4.flowi4_mark = mark;
}

static struct flow_cache_object *lookup(const struct flowi *fl, struct tres *r, u16 family = AF_INET,
					u8 dir = FLOW_DIR_OUT)
{
	return flow_cache_lookup(tnet, fl, family, dir, tresolve, r);
}

// Lookups on one CPU: its table is the one they fill.
struct on_cpu_args {
	struct tres *r;
	int first, count;
	struct flow_cache_object *last;
};

static long lookups_here(void *p)
{
	struct on_cpu_args *a = (struct on_cpu_args *)p;
	struct flowi fl;

	for (int i = 0; i < a->count; i++) {
		key4(&fl, 0x0a000000 + a->first + i);
		a->last = lookup(&fl, a->r);
	}
	return 0;
}

static void start_state(struct ktest *t)
{
	if (!fc_start(t))
		return;
	struct flow_cache *fc = &tnet->xfrm.flow_cache_global;

	KTEST_EXPECT_EQ(t, fc->hash_shift, 10);
	KTEST_EXPECT_EQ(t, fc->low_watermark, 2048);
	KTEST_EXPECT_EQ(t, fc->high_watermark, 4096);
	KTEST_EXPECT(t, timer_pending(&fc->rnd_timer));
	// Timer slack may move the expiry a little later.
	long reseed_in = (long)(fc->rnd_timer.expires - jiffies);
	KTEST_EXPECT_MSG(t, reseed_in > 150000 - 1000 && reseed_in <= 150000 + 150000 / 64,
			 "reseed in %ld", reseed_in);
	int cpu;
	for_each_online_cpu(cpu) {
		struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, cpu);

		KTEST_EXPECT(t, fcp->hash_table != nullptr && fcp->hash_rnd_recalc == 1);
		KTEST_EXPECT_EQ(t, fcp->hash_count, 0);
	}
	// Nothing cached anywhere: the flush has no CPU to ask and returns at once.
	flow_cache_flush(tnet);
	fc_stop(t);
}

// A hit costs no resolution; family, direction and every key word tell flows apart; a family
// without a key size is resolved every time and kept by nobody but the caller.
static void hits_and_misses(struct ktest *t)
{
	if (!fc_start(t))
		return;
	static struct tobj a = { { &tobj_ops }, 0, true, true };
	struct tres r = { &a, 0, 0, NULL };
	struct flowi fl, other;

	a.refs = 0;
	key4(&fl, 0x0a000001);
	local_bh_disable(); // one CPU, one table, for the whole case
	struct flow_cache_object *got = lookup(&fl, &r);
	KTEST_EXPECT(t, got == &a.flo);
	KTEST_EXPECT_EQ(t, r.calls, 1);
	KTEST_EXPECT(t, r.last_old == nullptr);
	KTEST_EXPECT_EQ(t, a.refs, 2);
	tobj_delete(got);

	got = lookup(&fl, &r);
	KTEST_EXPECT(t, got == &a.flo);
	KTEST_EXPECT_EQ(t, r.calls, 1);
	KTEST_EXPECT_EQ(t, a.refs, 2);
	tobj_delete(got);

	static const struct {
		const char *what;
		u16 family;
		u8 dir;
		u32 mark;
		int calls_after; // resolver calls after two lookups of this flow
	} rows[] = {
		{ "other direction", AF_INET, FLOW_DIR_IN, 0, 1 },
		{ "other key word", AF_INET, FLOW_DIR_OUT, 7, 1 },
		{ "IPv6 key", AF_INET6, FLOW_DIR_OUT, 0, 1 },
		{ "uncached family", AF_UNIX, FLOW_DIR_OUT, 0, 2 },
	};
	for (const auto &row : rows) {
		key4(&other, 0x0a000001, row.mark);
		r.calls = 0;
		for (int i = 0; i < 2; i++) {
			got = lookup(&other, &r, row.family, row.dir);
			KTEST_EXPECT_MSG(t, got == &a.flo, "%s: lookup %d", row.what, i);
			tobj_delete(got);
		}
		KTEST_EXPECT_MSG(t, r.calls == row.calls_after, "%s: %d calls", row.what, r.calls);
	}
	// Holds left: one per cached flow (the first, three rows), none for the uncached family.
	KTEST_EXPECT_EQ(t, a.refs, 4);
	local_bh_enable();
	fc_stop(t);
	KTEST_EXPECT_EQ(t, a.refs, 0);
}

// A new generation releases the cached object and resolves afresh; an object that may no
// longer be used is handed to the resolver; an error leaves the entry to be resolved again; a
// none answer is remembered.
static void generation_and_resolver_answers(struct ktest *t)
{
	if (!fc_start(t))
		return;
	static struct tobj a = { { &tobj_ops }, 0, true, true };
	static struct tobj b = { { &tobj_ops }, 0, true, true };
	struct tres r = { &a, 0, 0, NULL };
	struct flowi fl;

	a.refs = b.refs = 0;
	key4(&fl, 0x0a000002);
	local_bh_disable();
	tobj_delete(lookup(&fl, &r));
	KTEST_EXPECT_EQ(t, a.refs, 1);

	atomic_inc(&tnet->xfrm.flow_cache_genid);
	r.next = &b;
	struct flow_cache_object *got = lookup(&fl, &r);
	KTEST_EXPECT(t, got == &b.flo);
	KTEST_EXPECT_EQ(t, r.calls, 2);
	KTEST_EXPECT(t, r.last_old == nullptr);
	KTEST_EXPECT_EQ(t, a.refs, 0);
	tobj_delete(got);

	b.usable = false;
	r.next = &a;
	got = lookup(&fl, &r);
	KTEST_EXPECT_EQ(t, r.calls, 3);
	KTEST_EXPECT(t, r.last_old == &b.flo);
	KTEST_EXPECT_EQ(t, b.refs, 0);
	KTEST_EXPECT(t, got == &a.flo);
	tobj_delete(got);
	b.usable = true;

	static const struct {
		const char *what;
		int err;
		bool none;
		int calls; // resolver calls over two lookups
	} rows[] = {
		{ "error", -EAGAIN, false, 2 },
		{ "none", 0, true, 1 },
	};
	for (const auto &row : rows) {
		atomic_inc(&tnet->xfrm.flow_cache_genid);
		r.calls = 0;
		r.err = row.err;
		r.next = row.none ? NULL : &a;
		for (int i = 0; i < 2; i++) {
			got = lookup(&fl, &r);
			if (row.err)
				KTEST_EXPECT_MSG(t, PTR_ERR(got) == row.err, "%s: lookup %d", row.what, i);
			else
				KTEST_EXPECT_MSG(t, got == nullptr, "%s: lookup %d", row.what, i);
		}
		KTEST_EXPECT_MSG(t, r.calls == row.calls, "%s: %d calls", row.what, r.calls);
	}
	KTEST_EXPECT_EQ(t, a.refs, 0);
	local_bh_enable();
	fc_stop(t);
}

// A flush removes exactly the invalid entries, on every CPU that has some, and the garbage
// work releases their objects.
static void flush_removes_invalid(struct ktest *t)
{
	if (!fc_start(t))
		return;
	static struct tobj keep = { { &tobj_ops }, 0, true, true };
	static struct tobj drop = { { &tobj_ops }, 0, true, true };
	struct tres rk = { &keep, 0, 0, NULL }, rd = { &drop, 0, 0, NULL };
	int cpu, cpus = 0;

	keep.refs = drop.refs = 0;
	for_each_online_cpu(cpu) {
		struct on_cpu_args k = { &rk, 100 * cpu, 3, NULL };
		struct on_cpu_args d = { &rd, 100 * cpu + 50, 2, NULL };

		work_on_cpu(cpu, lookups_here, &k);
		work_on_cpu(cpu, lookups_here, &d);
		cpus++;
	}
	KTEST_EXPECT_EQ(t, fc_total_count(), 5 * cpus);
	// The callers' holds go; the cache keeps one per entry.
	keep.refs -= 3 * cpus;
	drop.refs -= 2 * cpus;

	drop.valid = false;
	flow_cache_flush(tnet);
	flush_work(&tnet->xfrm.flow_cache_gc_work);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, per_cpu_ptr(tnet->xfrm.flow_cache_global.percpu, cpu)->hash_count, 3);
	KTEST_EXPECT_EQ(t, drop.refs, 0);
	KTEST_EXPECT_EQ(t, keep.refs, 3 * cpus);

	// The deferred form does the same from a worker.
	atomic_inc(&tnet->xfrm.flow_cache_genid);
	flow_cache_flush_deferred(tnet);
	flush_work(&tnet->xfrm.flow_cache_flush_work);
	flush_work(&tnet->xfrm.flow_cache_gc_work);
	KTEST_EXPECT_EQ(t, fc_total_count(), 0);
	KTEST_EXPECT_EQ(t, keep.refs, 0);
	drop.valid = true;
	fc_stop(t);
}

struct shrink_args {
	struct tres *r;
	int before, after, longest;
	int expect_after;
};

static int chain_len(struct hlist_head *h)
{
	int n = 0;

	for (struct hlist_node *p = h->first; p; p = p->next)
		n++;
	return n;
}

// Fills this CPU's table past the high watermark; the next miss keeps at most two entries
// per chain.
static long shrink_here(void *p)
{
	struct shrink_args *a = (struct shrink_args *)p;
	struct flow_cache_percpu *fcp = this_cpu_ptr(tnet->xfrm.flow_cache_global.percpu);
	struct flowi fl;
	int i;

	for (i = 0; i <= 4096; i++) {
		key4(&fl, 0x0b000000 + i);
		lookup(&fl, a->r);
	}
	a->before = fcp->hash_count;
	a->expect_after = 1;
	for (unsigned int b = 0; b < 1024; b++)
		a->expect_after += min(chain_len(&fcp->hash_table[b]), 2);
	key4(&fl, 0x0b000000 + i);
	lookup(&fl, a->r);
	a->after = fcp->hash_count;
	a->longest = 0;
	for (unsigned int b = 0; b < 1024; b++)
		a->longest = max(a->longest, chain_len(&fcp->hash_table[b]));
	return 0;
}

static void shrink_at_high_watermark(struct ktest *t)
{
	if (!fc_start(t))
		return;
	struct tres r = { NULL, 0, 0, NULL };
	struct shrink_args a = { &r, 0, 0, 0, 0 };

	work_on_cpu(cpumask_first(cpu_online_mask), shrink_here, &a);
	KTEST_EXPECT_EQ(t, a.before, 4097);
	KTEST_EXPECT_EQ(t, a.after, a.expect_after);
	KTEST_EXPECT_LT(t, a.after, 2049 + 1);
	KTEST_EXPECT_LE(t, a.longest, 3);
	flush_work(&tnet->xfrm.flow_cache_gc_work);
	fc_stop(t);
}

// The reseed timer asks every CPU for a new seed; the next lookup there empties its table
// first.
static void reseed_empties_table(struct ktest *t)
{
	if (!fc_start(t))
		return;
	struct flow_cache *fc = &tnet->xfrm.flow_cache_global;
	struct tres r = { NULL, 0, 0, NULL };
	struct flowi fl;

	local_bh_disable();
	struct flow_cache_percpu *fcp = this_cpu_ptr(fc->percpu);
	for (int i = 0; i < 10; i++) {
		key4(&fl, 0x0c000000 + i);
		lookup(&fl, &r);
	}
	KTEST_EXPECT_EQ(t, fcp->hash_count, 10);
	local_bh_enable();

	// The timer's work, run now rather than in 10 minutes.
	fc->rnd_timer.function(fc->rnd_timer.data);
	KTEST_EXPECT(t, time_after(fc->rnd_timer.expires, jiffies + 150000 - 1000));
	int cpu;
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_EQ(t, per_cpu_ptr(fc->percpu, cpu)->hash_rnd_recalc, 1);

	local_bh_disable();
	fcp = this_cpu_ptr(fc->percpu);
	r.calls = 0;
	key4(&fl, 0x0c000000);
	lookup(&fl, &r);
	KTEST_EXPECT_EQ(t, r.calls, 1); // the old entry is gone
	KTEST_EXPECT_EQ(t, fcp->hash_count, 1);
	KTEST_EXPECT_EQ(t, fcp->hash_rnd_recalc, 0);
	local_bh_enable();
	flush_work(&tnet->xfrm.flow_cache_gc_work);
	fc_stop(t);
}

KTEST_SUITE(flow_cache,
	    KTEST_CASE(start_state),
	    KTEST_CASE(hits_and_misses),
	    KTEST_CASE(generation_and_resolver_answers),
	    KTEST_CASE(flush_removes_invalid),
	    KTEST_CASE(shrink_at_high_watermark),
	    KTEST_CASE(reseed_empties_table));
