// Tests of the background reclaim thread: woken when allocations take a zone below its low
// watermark, it reclaims until every zone is back above its high watermark and sleeps again; a
// wake-up for a zone that is balanced only records the order. And of the verdict reclaim gives a
// page from its references: a file page used once through its mapping gets one more pass, a
// second use activates it, an anonymous page in use is activated at once.
#include <trace/events/vmscan.h>
#include <norvo/ktest.h>
#include <norvo/swap.h>
#include <norvo/shrinker.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/vmstat.h>
#include <norvo/sched.h>
#include <norvo/wait.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/fcntl.h>
#include <norvo/kthread.h>
#include <norvo/signal.h>
#include <norvo/ktest_task.h>
#include <norvo/syscalls.h>
#include "swap_fixture.h"
#include "vmscan.h"

// Pages held by the test that a shrinker gives back: the only memory reclaim can free here.
static struct {
	spinlock_t lock;
	struct list_head pages;
	unsigned long nr;
} pool;

static unsigned long pool_count(struct shrinker *, struct shrink_control *)
{
	return READ_ONCE(pool.nr);
}

static unsigned long pool_scan(struct shrinker *, struct shrink_control *sc)
{
	unsigned long freed = 0;

	spin_lock(&pool.lock);
	while (freed < sc->nr_to_scan && !list_empty(&pool.pages)) {
		struct page *page = list_first_entry(&pool.pages, struct page, lru);

		list_del(&page->lru);
		pool.nr--;
		spin_unlock(&pool.lock);
		__free_page(page);
		freed++;
		spin_lock(&pool.lock);
	}
	spin_unlock(&pool.lock);
	return freed;
}

static struct shrinker pool_shrinker = {
	.count_objects = pool_count,
	.scan_objects = pool_scan,
	.seeks = DEFAULT_SEEKS,
};

static bool kswapd_waits(pg_data_t *pgdat)
{
	return waitqueue_active(&pgdat->kswapd_wait);
}

// Every zone above its high watermark, or one reclaim cannot help (too few LRU pages scanned
// too often, as in a small machine whose memory the test's pool holds): the thread's own test.
static bool node_balanced(pg_data_t *pgdat)
{
	for (int i = 0; i < pgdat->nr_zones; i++) {
		struct zone *zone = pgdat->node_zones + i;

		if (populated_zone(zone) && !is_highmem(zone) && zone_reclaimable(zone) &&
		    !zone_watermark_ok(zone, 0, high_wmark_pages(zone), 0, 0))
			return false;
	}
	return true;
}

// Waits up to `ticks` for the thread to sleep on its queue.
static bool kswapd_sleeps_within(pg_data_t *pgdat, int ticks)
{
	for (int i = 0; i < ticks && !kswapd_waits(pgdat); i++)
		schedule_timeout_uninterruptible(1);
	return kswapd_waits(pgdat);
}

static int kswapd_long_sleeps;

static void count_long_sleep(void *, int)
{
	WRITE_ONCE(kswapd_long_sleeps, READ_ONCE(kswapd_long_sleeps) + 1);
}

// The thread on its queue is not enough to start from: in its short sleep (after a run, such as
// the throttled reclaimers' wake-ups) its time-out wakes it without taking it off the queue, and
// it stays there, runnable, until it runs. A wake-up the allocator sends meanwhile finds it
// awake already and leaves it where it is, and its own look at the node may come after the
// caller's reclaim has balanced it again. So it is woken once here and followed into the sleep
// that only a wake-up ends.
static bool kswapd_sleeps_for_good(pg_data_t *pgdat, int ticks)
{
	bool ok = false;

	if (register_trace_mm_vmscan_kswapd_sleep(count_long_sleep, NULL))
		return false;
	const int before = READ_ONCE(kswapd_long_sleeps);

	wake_up_interruptible(&pgdat->kswapd_wait);
	for (int i = 0; i < ticks && !ok; i++) {
		schedule_timeout_uninterruptible(1);
		ok = READ_ONCE(kswapd_long_sleeps) != before && kswapd_waits(pgdat);
	}
	unregister_trace_mm_vmscan_kswapd_sleep(count_long_sleep, NULL);
	return ok;
}

static void kswapd_balances_the_node_and_sleeps(struct ktest *t)
{
	pg_data_t *pgdat = NODE_DATA(0);

	KTEST_ASSERT(t, pgdat->kswapd);
	KTEST_EXPECT(t, !strcmp(pgdat->kswapd->comm, "kswapd0"));
	spin_lock_init(&pool.lock);
	INIT_LIST_HEAD(&pool.pages);
	pool.nr = 0;
	KTEST_ASSERT(t, register_shrinker(&pool_shrinker) == 0);
	KTEST_EXPECT(t, kswapd_sleeps_for_good(pgdat, 500));
	const unsigned long runs0 = vm_event(PAGEOUTRUN);
	bool woken = false;

	// Lowmem allocations until the allocator finds the zones below their low watermarks and
	// wakes the thread (it leaves its queue). A bound: a little more than all of memory.
	for (unsigned long i = 0; i < totalram_pages && !woken; i++) {
		struct page *page = alloc_page(GFP_KERNEL | __GFP_NOWARN);

		if (!page)
			break;
		spin_lock(&pool.lock);
		list_add(&page->lru, &pool.pages);
		pool.nr++;
		spin_unlock(&pool.lock);
		woken = !kswapd_waits(pgdat);
	}
	KTEST_EXPECT_MSG(t, woken, "not woken with %lu pages taken", pool.nr);
	const unsigned long taken = pool.nr;

	// It runs, balances and goes back to sleep: first briefly, then for good.
	for (int i = 0; i < 2000 && !(kswapd_waits(pgdat) && node_balanced(pgdat)); i++)
		schedule_timeout_uninterruptible(1);
	schedule_timeout_uninterruptible(HZ / 5);
	KTEST_EXPECT(t, kswapd_sleeps_within(pgdat, 500));
	KTEST_EXPECT(t, node_balanced(pgdat));
	KTEST_EXPECT(t, vm_event(PAGEOUTRUN) > runs0);
	KTEST_EXPECT_MSG(t, READ_ONCE(pool.nr) < taken, "%lu of %lu pages given back",
			 taken - READ_ONCE(pool.nr), taken);

	// Balanced: a wake-up records the order and leaves the thread asleep.
	struct zone *zone = &pgdat->node_zones[ZONE_NORMAL];
	const unsigned long runs1 = vm_event(PAGEOUTRUN);

	pgdat->kswapd_max_order = 0;
	if (zone_watermark_ok_safe(zone, 0, high_wmark_pages(zone), 0, 0)) {
		wakeup_kswapd(zone, 0, ZONE_NORMAL);
		KTEST_EXPECT_EQ(t, pgdat->kswapd_max_order, 0);
		KTEST_EXPECT(t, kswapd_waits(pgdat));
	}
	if (zone_watermark_ok_safe(zone, 1, high_wmark_pages(zone), 0, 0)) {
		wakeup_kswapd(zone, 1, ZONE_NORMAL);
		KTEST_EXPECT_EQ(t, pgdat->kswapd_max_order, 1);
		KTEST_EXPECT(t, kswapd_waits(pgdat));
	}
	schedule_timeout_uninterruptible(HZ / 5);
	KTEST_EXPECT_EQ(t, vm_event(PAGEOUTRUN), runs1);

	unregister_shrinker(&pool_shrinker);
	struct shrink_control sc = {};

	sc.nr_to_scan = ~0UL;
	pool_scan(&pool_shrinker, &sc);
	KTEST_EXPECT_EQ(t, pool.nr, 0UL);
}

KTEST_SUITE(kswapd, KTEST_CASE(kswapd_balances_the_node_and_sleeps));

// ---- direct reclaimers throttled on the node's reserves ----

// The node's low zones made to look short of their reserves: their min marks raised above twice
// their free pages. The low and high marks stay, so that allocations and the reclaim thread's
// balance go on as before and only the throttle sees the difference; the thread, woken by the
// throttled task, finds the node balanced and wakes the queue each time before it sleeps.
struct squeezed_reserves {
	unsigned long min[ZONE_NORMAL + 1];
};

static void squeeze_reserves(pg_data_t *pgdat, struct squeezed_reserves *s)
{
	for (int i = 0; i <= ZONE_NORMAL; i++) {
		struct zone *zone = &pgdat->node_zones[i];

		s->min[i] = zone->watermark[WMARK_MIN];
		if (populated_zone(zone))
			zone->watermark[WMARK_MIN] =
				2 * zone_page_state_snapshot(zone, NR_FREE_PAGES) + 4096;
	}
}

static void restore_reserves(pg_data_t *pgdat, const struct squeezed_reserves *s)
{
	for (int i = 0; i <= ZONE_NORMAL; i++)
		pgdat->node_zones[i].watermark[WMARK_MIN] = s->min[i];
}

static struct {
	gfp_t gfp;
	bool kill_first; // the reclaimer is being killed already when it starts
	unsigned long result, start, end;
	int done;
} thr;

// The direct-reclaim records of the row's reclaimer: the call brackets the reclaim it does.
static struct {
	int begins, ends;
	unsigned long reclaimed;
} rec;

static void count_begin(void *, int, int, gfp_t)
{
	rec.begins++;
}

static void count_end(void *, unsigned long nr_reclaimed)
{
	rec.ends++;
	rec.reclaimed = nr_reclaimed;
}

static void reclaim_once(void)
{
	if (thr.kill_first)
		send_sig(SIGKILL, current, 1);
	thr.start = jiffies;
	thr.result = try_to_free_pages(&NODE_DATA(0)->node_zonelists[0], 0, thr.gfp, NULL);
	thr.end = jiffies;
	smp_store_release(&thr.done, 1);
}

// A child of the test thread is a kernel thread until it runs a program: for the call it is a
// process's task, as after an exec.
static void reclaimer_task(struct ktest *)
{
	current->flags &= ~PF_KTHREAD;
	reclaim_once();
	current->flags |= PF_KTHREAD;
}

static int reclaimer_kthread(void *)
{
	reclaim_once();
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

static bool within(int *flag, long ticks)
{
	for (long i = 0; i < ticks && !smp_load_acquire(flag); i++)
		schedule_timeout_uninterruptible(1);
	return smp_load_acquire(flag);
}

static bool throttled_within(pg_data_t *pgdat, long ticks)
{
	for (long i = 0; i < ticks && !waitqueue_active(&pgdat->pfmemalloc_wait); i++)
		schedule_timeout_uninterruptible(1);
	return waitqueue_active(&pgdat->pfmemalloc_wait);
}

// Who waits while the reserves are short, how long, and what ends the wait: a kernel thread and
// a task being killed never wait; a task that may not enter a file system waits a second and
// then reclaims; one that may waits without a limit, until the reclaim thread finds the reserves
// back or the task is killed, which then leaves without reclaiming and reports progress, so that
// its allocation is retried and fails fast instead of starting the OOM killer.
static void throttled_reclaimers(struct ktest *t)
{
	enum end_by { NOTHING, SIGNAL, RESERVES_BACK };
	static const struct {
		const char *name;
		bool kthread, kill_first;
		gfp_t gfp;
		enum end_by end;
		long after;	   // ticks into the wait that the end comes
		bool throttled;	   // counted, and seen on the queue
		bool reclaims;	   // went on to reclaim (a stall)
		long min_ticks;	   // the wait lasted at least this long
	} cases[] = {
		{ "kernel thread", true, false, GFP_KERNEL, NOTHING, 0, false, true, 0 },
		{ "SIGKILL pending", false, true, GFP_KERNEL, NOTHING, 0, false, true, 0 },
		{ "no file-system calls: a second", false, false, GFP_NOFS, NOTHING, 0, true, true,
		  HZ },
		{ "killed while throttled", false, false, GFP_KERNEL, SIGNAL, 20, true, false, 20 },
		// Longer than the bounded wait: with file-system calls allowed there is no limit.
		{ "reserves back", false, false, GFP_KERNEL, RESERVES_BACK, HZ * 3 / 2, true, true,
		  HZ * 3 / 2 },
	};
	pg_data_t *pgdat = NODE_DATA(0);
	struct squeezed_reserves saved;

	KTEST_ASSERT(t, register_trace_mm_vmscan_direct_reclaim_begin(count_begin, NULL) == 0);
	KTEST_ASSERT(t, register_trace_mm_vmscan_direct_reclaim_end(count_end, NULL) == 0);
	for (const auto &c : cases) {
		struct ktest_child child = { t, reclaimer_task };
		struct task_struct *kt = NULL;
		pid_t pid = 0;

		memset(&thr, 0, sizeof(thr));
		memset(&rec, 0, sizeof(rec));
		thr.gfp = c.gfp;
		thr.kill_first = c.kill_first;
		const unsigned long throttles = vm_event(PGSCAN_DIRECT_THROTTLE);
		const unsigned long stalls = vm_event(ALLOCSTALL);

		squeeze_reserves(pgdat, &saved);
		if (c.kthread) {
			kt = kthread_run(reclaimer_kthread, NULL, "kt_throttle");
			KTEST_EXPECT_MSG(t, !IS_ERR(kt), "%s: no thread", c.name);
			if (IS_ERR(kt)) {
				restore_reserves(pgdat, &saved);
				continue;
			}
		} else {
			pid = ktest_start_child(&child);
			KTEST_EXPECT_MSG(t, pid > 0, "%s: no child", c.name);
			if (pid <= 0) {
				restore_reserves(pgdat, &saved);
				continue;
			}
		}
		if (c.throttled) {
			KTEST_EXPECT_MSG(t, throttled_within(pgdat, 2 * HZ), "%s: never throttled",
					 c.name);
			if (c.end != NOTHING) {
				for (long i = 0; i < c.after; i++)
					schedule_timeout_uninterruptible(1);
				KTEST_EXPECT_MSG(t, !smp_load_acquire(&thr.done), "%s: back too soon",
						 c.name);
			}
			if (c.end == SIGNAL) {
				rcu_read_lock();
				struct task_struct *task = find_task_by_vpid(pid);

				if (task)
					send_sig(SIGKILL, task, 1);
				rcu_read_unlock();
			}
			if (c.end == RESERVES_BACK)
				restore_reserves(pgdat, &saved);
		}
		// The reclaim thread wakes the queue; if it never does, the case says so and ends
		// the wait itself rather than hang the run.
		const bool ended = within(&thr.done, 3 * HZ);

		restore_reserves(pgdat, &saved);
		KTEST_EXPECT_MSG(t, ended, "%s: still waiting", c.name);
		if (!ended) {
			wake_up_all(&pgdat->pfmemalloc_wait);
			within(&thr.done, 3 * HZ);
		}
		if (kt)
			kthread_stop(kt);
		else
			KTEST_EXPECT_EQ(t, kernel_wait4(pid, NULL, 0, NULL), pid);

		KTEST_EXPECT_MSG(t, vm_event(PGSCAN_DIRECT_THROTTLE) - throttles == (c.throttled ? 1 : 0),
				 "%s: %lu throttles", c.name, vm_event(PGSCAN_DIRECT_THROTTLE) - throttles);
		KTEST_EXPECT_MSG(t, vm_event(ALLOCSTALL) - stalls == (c.reclaims ? 1 : 0),
				 "%s: %lu stalls", c.name, vm_event(ALLOCSTALL) - stalls);
		KTEST_EXPECT_MSG(t, (long)(thr.end - thr.start) >= c.min_ticks,
				 "%s: back after %ld ticks", c.name, (long)(thr.end - thr.start));
		if (c.end == SIGNAL)
			KTEST_EXPECT_MSG(t, thr.result == 1, "%s: returned %lu", c.name, thr.result);
		KTEST_EXPECT_MSG(t, rec.begins == c.reclaims && rec.ends == c.reclaims,
				 "%s: %d begin and %d end records", c.name, rec.begins, rec.ends);
		if (c.reclaims)
			KTEST_EXPECT_MSG(t, rec.reclaimed == thr.result, "%s: end record %lu of %lu",
					 c.name, rec.reclaimed, thr.result);
	}
	unregister_trace_mm_vmscan_direct_reclaim_end(count_end, NULL);
	unregister_trace_mm_vmscan_direct_reclaim_begin(count_begin, NULL);
}

KTEST_SUITE(reclaim_throttle, KTEST_CASE(throttled_reclaimers));

// The zones' reclaim at its first priority, as a direct reclaimer starts it.
static enum page_references verdict(struct page *page)
{
	struct scan_control sc = {};
	enum page_references r;

	sc.gfp_mask = GFP_KERNEL;
	sc.priority = 12;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.may_writepage = 1;
	lock_page(page);
	r = page_check_references(page, &sc);
	unlock_page(page);
	return r;
}

// A page of a memory disk's cache mapped shared (file cache: not swap-backed) and an anonymous
// page, each followed through passes with and without a use in between.
static void references_decide_the_verdict(struct ktest *t)
{
	const unsigned long file_at = KT_ADDR, anon_at = KT_ADDR + 16 * PAGE_SIZE;
	static const struct {
		const char *what;
		bool file, use;
		enum page_references want;
		bool referenced_after;
	} steps[] = {
		{ "file, used once", true, false, PAGEREF_KEEP, true },
		{ "file, used again", true, true, PAGEREF_ACTIVATE, true },
		{ "file, marked only", true, false, PAGEREF_RECLAIM_CLEAN, false },
		{ "file, unused", true, false, PAGEREF_RECLAIM, false },
		{ "anon, used", false, true, PAGEREF_ACTIVATE, false },
		{ "anon, unused", false, false, PAGEREF_RECLAIM, false },
	};
	struct mm_struct *mm;
	long fd;

	KTEST_ASSERT(t, disks_ready(t));
	set_fs(KERNEL_DS);
	fd = sys_open(ktest_user_str(nodes[1]), O_RDWR, 0);
	KTEST_ASSERT(t, fd >= 0);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, sys_mmap_pgoff(file_at, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED,
				       (unsigned long)fd, 0) == (long)file_at);
	KTEST_ASSERT(t, anon_mmap(anon_at, PAGE_SIZE, RW, PRIV) == (long)anon_at);
	get_user_u32(file_at);
	put_user_u32(anon_at, 1);
	struct page *file = user_page(file_at), *anon = user_page(anon_at);

	KTEST_ASSERT(t, file && anon);
	KTEST_EXPECT(t, !PageSwapBacked(file) && !PageAnon(file) && page_mapped(file));
	KTEST_EXPECT(t, PageAnon(anon));
	// The fault's own use of the page is the only one so far.
	ClearPageReferenced(file);
	for (const auto &s : steps) {
		struct page *page = s.file ? file : anon;

		if (s.use)
			get_user_u32(s.file ? file_at : anon_at);
		const enum page_references got = verdict(page);

		KTEST_EXPECT_MSG(t, got == s.want, "%s: verdict %d", s.what, (int)got);
		if (s.file)
			KTEST_EXPECT_MSG(t, !!PageReferenced(page) == s.referenced_after,
					 "%s: referenced %d", s.what, !!PageReferenced(page));
	}
	put_page(file);
	put_page(anon);
	user_mm_leave(mm);
	sys_close((unsigned int)fd);
}

KTEST_SUITE(reclaim_references, KTEST_CASE(references_decide_the_verdict));
