// A working set larger than memory on a swap area over reserved memory (the boot gives the
// kernel 128 MB of RAM around a 256 MB reservation at 96 MB, where the memory disk keeps its
// data): two threads, each in an address space of its own, fill their pages with a pattern,
// read them back in order and in reverse, and rewrite them, while reclaim swaps out and faults
// swap in. Every word must survive. Run only by the boot tests that name it.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/frontswap.h>
#include "swap_fixture.h"
#include "zswap.h"

// 2 x 80 MB of anonymous memory against about 100 MB free.
#define WS_PAGES 20480U
#define WS_AREA_PAGES 32767U
// Each worker's pages in this run.
static unsigned int ws_pages = WS_PAGES;

static u32 ws_word(unsigned int id, unsigned int pass, unsigned int page, unsigned int off)
{
	return (id << 28) ^ (pass << 24) ^ (page << 10) ^ off;
}

// Workers that have filled their pages: none reads before both hold their memory.
static atomic_t ws_filled;

struct ws_worker {
	unsigned int id;
	unsigned int bad; // pages whose words were wrong
	unsigned int first_bad;
	struct completion done;
};

// Every 256th byte of each page carries its word; `pass` tells the fill apart from the rewrite.
static void ws_fill(unsigned long base, unsigned int id, unsigned int pass)
{
	for (unsigned int p = 0; p < ws_pages; p++)
		for (unsigned int off = 0; off < PAGE_SIZE; off += 256)
			put_user_u32(base + p * PAGE_SIZE + off, ws_word(id, pass, p, off));
}

static void ws_check(struct ws_worker *w, unsigned long base, unsigned int pass, bool reverse)
{
	for (unsigned int i = 0; i < ws_pages; i++) {
		const unsigned int p = reverse ? ws_pages - 1 - i : i;

		for (unsigned int off = 0; off < PAGE_SIZE; off += 256) {
			const u32 want = ws_word(w->id, pass, p, off);

			if (get_user_u32(base + p * PAGE_SIZE + off) != want) {
				if (!w->bad++)
					w->first_bad = p;
				break;
			}
		}
	}
}

static int ws_thread(void *arg)
{
	struct ws_worker *w = (struct ws_worker *)arg;
	struct mm_struct *mm = user_mm_enter();
	const unsigned long base = KT_ADDR;

	if (!mm || anon_mmap(base, ws_pages * PAGE_SIZE, RW, PRIV) != (long)base) {
		w->bad = ~0U;
	} else {
		ws_fill(base, w->id, 1);
		atomic_inc(&ws_filled);
		while (atomic_read(&ws_filled) < 2)
			schedule_timeout_uninterruptible(1);
		ws_check(w, base, 1, false);
		ws_check(w, base, 1, true);
		ws_fill(base, w->id, 2);
		ws_check(w, base, 2, false);
	}
	if (w->bad == ~0U)
		atomic_inc(&ws_filled); // the other worker must not wait for this one
	if (mm)
		user_mm_leave(mm);
	complete(&w->done);
	return 0;
}

static void ws_run(struct ktest *t, unsigned int pages)
{
	static const struct header_spec big = { "big", 1, WS_AREA_PAGES, 0, {}, false, false, 0,
						 NULL };
	struct ws_worker w[2] = {};
	struct ktest_log log;

	// Two disks, as the fixtures expect, over the reservation.
	KTEST_ASSERT(t, ktest_module_load(KTEST_MODULE(ramblk),
					  "nr_disks=2 size_mb=128 mem_start_mb=96") == 0);
	KTEST_ASSERT(t, disks_ready(t));
	KTEST_ASSERT(t, write_header(0, big) == 0);
	KTEST_ASSERT(t, swapon_disk(0, 0) == 0);
	ws_pages = pages;
	ktest_log_start(&log);
	const unsigned long out0 = vm_event(PSWPOUT), in0 = vm_event(PSWPIN);
	// Pages a frontswap back end takes never reach the disk, but are swapped all the same.
	const u64 fs_out0 = frontswap_succ_stores, fs_in0 = frontswap_loads;

	atomic_set(&ws_filled, 0);
	for (unsigned int i = 0; i < 2; i++) {
		w[i].id = i + 1;
		init_completion(&w[i].done);
		KTEST_ASSERT(t, !IS_ERR(kthread_run(ws_thread, &w[i], "kt-ws%u", i)));
	}
	for (unsigned int i = 0; i < 2; i++) {
		wait_for_completion(&w[i].done);
		KTEST_EXPECT_MSG(t, !w[i].bad, "worker %u: %u bad pages, the first %u", i, w[i].bad,
				 w[i].first_bad);
	}
	const unsigned long out =
		vm_event(PSWPOUT) - out0 + (unsigned long)(frontswap_succ_stores - fs_out0);
	const unsigned long in =
		vm_event(PSWPIN) - in0 + (unsigned long)(frontswap_loads - fs_in0);

	pr_info("working set: %lu pages out, %lu in\n", out, in);
	KTEST_EXPECT(t, out > ws_pages / 2);
	KTEST_EXPECT(t, in > ws_pages / 2);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_free:"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "swap_dup:"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Bad rss-counter"), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "-error on swap-device"), 0);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	KTEST_EXPECT_EQ(t, total_swapcache_pages(), 0UL);
}

static void working_set_larger_than_memory(struct ktest *t)
{
	KTEST_EXPECT_MSG(t, 2 * WS_PAGES > totalram_pages + totalram_pages / 4,
			 "working set %u pages, memory %lu", 2 * WS_PAGES, totalram_pages);
	ws_run(t, WS_PAGES);
}

KTEST_SUITE(crash_swap_working_set, KTEST_CASE(working_set_larger_than_memory));

// Through the compressed swap cache (started with "zswap.enabled=1"): most pages go to its
// pool, the oldest of them to the disk once the pool is at its limit; deactivation leaves it
// empty. The pool takes its share of memory, and pages brought back keep their slots, so the
// working set is smaller than the plain run's to fit the same area.
static void working_set_through_the_pool(struct ktest *t)
{
	KTEST_ASSERT(t, zswap_pool);
	const unsigned long pool = totalram_pages * zswap_max_pool_percent / 100;

	KTEST_EXPECT_MSG(t, 2 * 15360 > totalram_pages - pool, "memory %lu, pool %lu",
			 totalram_pages, pool);
	ws_run(t, 15360);
	pr_info("zswap: %llu stored, %llu loaded, %llu written back\n",
		(unsigned long long)frontswap_succ_stores, (unsigned long long)frontswap_loads,
		(unsigned long long)zswap_stats.written_back_pages);
	KTEST_EXPECT_GT(t, frontswap_succ_stores, 0ULL);
	KTEST_EXPECT_GT(t, frontswap_loads, 0ULL);
	KTEST_EXPECT_GT(t, zswap_stats.written_back_pages, 0ULL);
	KTEST_EXPECT_GT(t, zswap_stats.pool_limit_hit, 0ULL);
	KTEST_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), 0);
	KTEST_EXPECT_EQ(t, zswap_pool_total_size, 0ULL);
}

KTEST_SUITE(crash_zswap_working_set, KTEST_CASE(working_set_through_the_pool));
