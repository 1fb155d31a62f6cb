// The memory manager's trace events as a reader sees them: the line each record prints as, and
// the records that reclaim, compaction and migration leave when they run.
#include <trace/events/vmscan.h>
#include <trace/events/compaction.h>
#include <trace/events/migrate.h>
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/swap.h>
#include <norvo/migrate.h>
#include <norvo/compaction.h>
#include <norvo/syscalls.h>
#include <norvo/pagemap.h>
#include <norvo/backing-dev.h>
#include <norvo/vmstat.h>
#include <norvo/err.h>
#include <norvo/shrinker.h>
#include "../kernel/trace/trace_ktest.h"
#include "user_mm_fixture.h"

namespace {

struct event_name {
	const char *system, *event;
};

const struct event_name mm_events[] = {
	{ "vmscan", "mm_vmscan_kswapd_sleep" },
	{ "vmscan", "mm_vmscan_kswapd_wake" },
	{ "vmscan", "mm_vmscan_wakeup_kswapd" },
	{ "vmscan", "mm_vmscan_direct_reclaim_begin" },
	{ "vmscan", "mm_vmscan_memcg_reclaim_begin" },
	{ "vmscan", "mm_vmscan_memcg_softlimit_reclaim_begin" },
	{ "vmscan", "mm_vmscan_direct_reclaim_end" },
	{ "vmscan", "mm_vmscan_memcg_reclaim_end" },
	{ "vmscan", "mm_vmscan_memcg_softlimit_reclaim_end" },
	{ "vmscan", "mm_vmscan_lru_isolate" },
	{ "vmscan", "mm_vmscan_memcg_isolate" },
	{ "vmscan", "mm_vmscan_writepage" },
	{ "vmscan", "mm_vmscan_lru_shrink_inactive" },
	{ "vmscan", "mm_shrink_slab_start" },
	{ "vmscan", "mm_shrink_slab_end" },
	{ "compaction", "mm_compaction_isolate_migratepages" },
	{ "compaction", "mm_compaction_isolate_freepages" },
	{ "compaction", "mm_compaction_migratepages" },
	{ "compaction", "mm_compaction_begin" },
	{ "compaction", "mm_compaction_end" },
	{ "compaction", "mm_compaction_try_to_compact_pages" },
	{ "compaction", "mm_compaction_finished" },
	{ "compaction", "mm_compaction_suitable" },
	{ "compaction", "mm_compaction_deferred" },
	{ "compaction", "mm_compaction_defer_compaction" },
	{ "compaction", "mm_compaction_defer_reset" },
	{ "migrate", "mm_migrate_pages" },
	{ "migrate", "mm_numa_migrate_ratelimit" },
};

// Switches the events of the three sets, or those whose names start with only; how many of
// them were found.
int mm_events_enable(int on, const char *only = nullptr)
{
	int found = 0;

	mutex_lock(&event_mutex);
	for (const auto &e : mm_events) {
		struct ftrace_event_file *file = find_event_file(&global_trace, e.system, e.event);

		if (only && strncmp(e.event, only, strlen(only)))
			continue;
		if (file) {
			trace_event_enable_disable(file, on, 0);
			found++;
		}
	}
	mutex_unlock(&event_mutex);
	return found;
}

// The lines of a run, allocated when first needed: the 32 MB image has no room for them.
const size_t MM_TEXT_SIZE = 32768;
char *mm_text;

// The first lines of text on one line, for a failure's message.
const char *flat(const char *text)
{
	static char one[400];

	strlcpy(one, text, sizeof(one));
	for (char *p = one; *p; p++)
		if (*p == '\n')
			*p = ';';
	return one;
}

// Every line the top buffer holds, in order, emptying it.
const char *mm_lines(struct trace_ktest_out *o)
{
	size_t n = 0;

	if (!mm_text)
		mm_text = (char *)kmalloc(MM_TEXT_SIZE, GFP_KERNEL);
	if (!mm_text)
		return "";
	mm_text[0] = 0;
	while (trace_ktest_consume(global_trace.trace_buffer.buffer, o->rec.bytes,
				   sizeof(o->rec.bytes))) {
		if (n < MM_TEXT_SIZE)
			n += strlcpy(mm_text + n, trace_ktest_line(o), MM_TEXT_SIZE - n);
	}
	return mm_text;
}

// How many lines of text start with head.
int lines_starting(const char *text, const char *head)
{
	int n = 0;

	for (const char *p = text; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : p)
		n += !strncmp(p, head, strlen(head));
	return n;
}

// The value after key in the first line of text that starts with head; -1 if there is none.
long line_value(const char *text, const char *head, const char *key)
{
	for (const char *p = text; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : p) {
		if (strncmp(p, head, strlen(head)))
			continue;
		const char *end = strchr(p, '\n');
		const char *k = strstr(p, key);

		if (!k || (end && k > end))
			return -1;
		return simple_strtol(k + strlen(key), nullptr, 10);
	}
	return -1;
}

// How many times s occurs in text.
int count_substr(const char *text, const char *s)
{
	int n = 0;

	for (const char *p = strstr(text, s); p; p = strstr(p + 1, s))
		n++;
	return n;
}

struct page *mm_trace_new_target(struct page *, unsigned long private_, int **)
{
	(*(int *)private_)++;
	return alloc_page(GFP_HIGHUSER_MOVABLE);
}

// Clean file pages for reclaim to find.
struct private_cache cache;

bool cache_fill(struct ktest *t, unsigned long nr)
{
	KTEST_EXPECT_EQ(t, private_cache_init(&cache, GFP_KERNEL), 0);
	for (unsigned long i = 0; i < nr; i++) {
		struct page *page = read_mapping_page(&cache.mapping, i, nullptr);

		if (IS_ERR(page))
			return false;
		put_page(page);
	}
	lru_add_drain();
	return true;
}

// A later suite that reads the zones' counters must find them as they were.
void cache_drop(void)
{
	private_cache_destroy(&cache);
}

void mm_trace_start(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() == 0);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
}

}  // namespace

// Each set's text formats, through the points themselves: names for flags and results, the
// values without a name in hexadecimal, a zero mask by its own name, the zone's name padded.
static void records_print_their_lines(struct ktest *t)
{
	static char expect[256];
	static struct zone fake;
	struct zone *normal = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
	struct page *page = alloc_page(GFP_KERNEL);
	struct trace_ktest_out *o = trace_ktest_out_new();
	struct list_head left[2];
	LIST_HEAD(unmoved);

	KTEST_ASSERT(t, o && page);
	KTEST_ASSERT(t, mm_events_enable(1) == (int)ARRAY_SIZE(mm_events));
	mm_trace_start(t);
	fake.zone_pgdat = NODE_DATA(0);
	fake.name = "DMA";
	fake.compact_considered = 3;
	fake.compact_defer_shift = 2;
	fake.compact_order_failed = 4;
	list_add(&left[0], &unmoved);
	list_add(&left[1], &unmoved);

	trace_mm_vmscan_direct_reclaim_begin(0, 1, (gfp_t)0);
	trace_mm_vmscan_memcg_reclaim_begin(3, 0, GFP_KERNEL | __GFP_NOWARN | __GFP_HIGHMEM);
	trace_mm_vmscan_memcg_softlimit_reclaim_begin(0, 1, GFP_HIGHUSER_MOVABLE);
	trace_mm_vmscan_memcg_softlimit_reclaim_end(7);
	trace_mm_vmscan_lru_isolate(2, 32, 40, 31, 0x2, 1);
	trace_mm_vmscan_memcg_isolate(0, 32, 1, 0, 0x1, 0);
	trace_mm_vmscan_lru_shrink_inactive(normal, 5, 3, 12, 0);
	trace_mm_vmscan_lru_shrink_inactive(normal, 9, 0, 0, RECLAIM_WB_ANON | RECLAIM_WB_ASYNC);
	trace_mm_vmscan_kswapd_sleep(0);
	trace_mm_vmscan_kswapd_wake(0, 3);
	trace_mm_vmscan_wakeup_kswapd(0, 1, 2);
	trace_mm_compaction_isolate_freepages(0x1200, 0x1400, 512, 31);
	trace_mm_compaction_migratepages(5, 1, &unmoved);
	trace_mm_compaction_migratepages(5, -ENOMEM, &unmoved);
	trace_mm_compaction_begin(0x1000, 0x1000, 0x37e00, 0x37ffe, true);
	trace_mm_compaction_end(0x1000, 0x2000, 0x2000, 0x37ffe, false, COMPACT_NO_SUITABLE_PAGE);
	trace_mm_compaction_end(0x1000, 0x2000, 0x2000, 0x37ffe, true, 9);
	trace_mm_compaction_try_to_compact_pages(9, GFP_HIGHUSER_MOVABLE, MIGRATE_SYNC_LIGHT);
	trace_mm_compaction_suitable(&fake, 9, COMPACT_NOT_SUITABLE_ZONE);
	trace_mm_compaction_finished(normal, -1, COMPACT_COMPLETE);
	trace_mm_compaction_deferred(&fake, 5);
	trace_mm_migrate_pages(3, 1, MIGRATE_ASYNC, MR_COMPACTION);
	trace_mm_migrate_pages(0, 2, MIGRATE_SYNC, MR_SYSCALL);
	trace_mm_numa_migrate_ratelimit(current, 0, 4);
	mm_events_enable(0);
	snprintf(expect, sizeof(expect), "mm_numa_migrate_ratelimit: comm=%s pid=%d dst_nid=0 "
		 "nr_pages=4\n", current->comm, current->pid);
	const char *lines = mm_lines(o);
	const char *tail = strstr(lines, "mm_numa_migrate_ratelimit");
	KTEST_EXPECT_STREQ(t, tail ? tail : "", expect);
	if (tail)
		*(char *)tail = 0;
	KTEST_EXPECT_STREQ(t, lines,
		"mm_vmscan_direct_reclaim_begin: order=0 may_writepage=1 gfp_flags=GFP_NOWAIT\n"
		"mm_vmscan_memcg_reclaim_begin: order=3 may_writepage=0 "
		"gfp_flags=GFP_KERNEL|GFP_NOWARN|0x2\n"
		"mm_vmscan_memcg_softlimit_reclaim_begin: order=0 may_writepage=1 "
		"gfp_flags=GFP_HIGHUSER_MOVABLE\n"
		"mm_vmscan_memcg_softlimit_reclaim_end: nr_reclaimed=7\n"
		"mm_vmscan_lru_isolate: isolate_mode=2 order=2 nr_requested=32 nr_scanned=40 "
		"nr_taken=31 file=1\n"
		"mm_vmscan_memcg_isolate: isolate_mode=1 order=0 nr_requested=32 nr_scanned=1 "
		"nr_taken=0 file=0\n"
		"mm_vmscan_lru_shrink_inactive: nid=0 zid=1 nr_scanned=5 nr_reclaimed=3 priority=12 "
		"flags=RECLAIM_WB_NONE\n"
		"mm_vmscan_lru_shrink_inactive: nid=0 zid=1 nr_scanned=9 nr_reclaimed=0 priority=0 "
		"flags=RECLAIM_WB_ANON|RECLAIM_WB_ASYNC\n"
		"mm_vmscan_kswapd_sleep: nid=0\n"
		"mm_vmscan_kswapd_wake: nid=0 order=3\n"
		"mm_vmscan_wakeup_kswapd: nid=0 zid=1 order=2\n"
		"mm_compaction_isolate_freepages: range=(0x1200 ~ 0x1400) nr_scanned=512 "
		"nr_taken=31\n"
		"mm_compaction_migratepages: nr_migrated=4 nr_failed=1\n"
		"mm_compaction_migratepages: nr_migrated=3 nr_failed=2\n"
		"mm_compaction_begin: zone_start=0x1000 migrate_pfn=0x1000 free_pfn=0x37e00 "
		"zone_end=0x37ffe, mode=sync\n"
		"mm_compaction_end: zone_start=0x1000 migrate_pfn=0x2000 free_pfn=0x2000 "
		"zone_end=0x37ffe, mode=async status=no_suitable_page\n"
		"mm_compaction_end: zone_start=0x1000 migrate_pfn=0x2000 free_pfn=0x2000 "
		"zone_end=0x37ffe, mode=sync status=unknown\n"
		"mm_compaction_try_to_compact_pages: order=9 gfp_mask=0x200da mode=1\n"
		"mm_compaction_suitable: node=0 zone=DMA      order=9 ret=not_suitable_zone\n"
		"mm_compaction_finished: node=0 zone=Normal   order=-1 ret=complete\n"
		"mm_compaction_deferred: node=0 zone=DMA      order=5 order_failed=4 consider=3 "
		"limit=4\n"
		"mm_migrate_pages: nr_succeeded=3 nr_failed=1 mode=MIGRATE_ASYNC reason=compaction\n"
		"mm_migrate_pages: nr_succeeded=0 nr_failed=2 mode=MIGRATE_SYNC "
		"reason=syscall_or_cpuset\n");

	// The page pointer is remade from the frame number the record keeps.
	mm_trace_start(t);
	mm_events_enable(1);
	trace_mm_vmscan_writepage(page, RECLAIM_WB_FILE | RECLAIM_WB_ASYNC);
	mm_events_enable(0);
	snprintf(expect, sizeof(expect), "mm_vmscan_writepage: page=%p pfn=%lu "
		 "flags=RECLAIM_WB_FILE|RECLAIM_WB_ASYNC\n", page, page_to_pfn(page));
	KTEST_EXPECT_STREQ(t, mm_lines(o), expect);
	__free_page(page);
}

// Direct reclaim brackets its passes; the end reports what the call returns, and the batches it
// took off the lists are each recorded at the pass's order, the file ones freed from as file
// pages. Switched off, the same work writes nothing.
static void direct_reclaim_is_bracketed(struct ktest *t)
{
	static const char begin[] =
		"mm_vmscan_direct_reclaim_begin: order=2 may_writepage=1 gfp_flags=GFP_NOFS\n";
	struct zonelist *zonelist = &NODE_DATA(0)->node_zonelists[0];
	struct trace_ktest_out *o = trace_ktest_out_new();
	unsigned long scanned[MAX_NR_ZONES];
	KTEST_ASSERT(t, o);

	scanned_save(scanned);
	KTEST_ASSERT(t, cache_fill(t, 256));
	mm_trace_start(t);
	try_to_free_pages(zonelist, 0, GFP_KERNEL, nullptr);
	KTEST_EXPECT_STREQ(t, mm_lines(o), "");
	KTEST_ASSERT(t, mm_text);
	cache_drop();

	KTEST_ASSERT(t, cache_fill(t, 256));
	KTEST_ASSERT(t, mm_events_enable(1) == (int)ARRAY_SIZE(mm_events));
	mm_trace_start(t);
	unsigned long freed = try_to_free_pages(zonelist, 2, GFP_NOFS, nullptr);
	mm_events_enable(0);
	cache_drop();
	scanned_restore(scanned);
	const char *lines = mm_lines(o);
	KTEST_EXPECT_MSG(t, !strncmp(lines, begin, strlen(begin)), "%s", flat(lines));
	KTEST_EXPECT_EQ(t, lines_starting(lines, "mm_vmscan_direct_reclaim_begin:"), 1);
	KTEST_EXPECT_EQ(t, lines_starting(lines, "mm_vmscan_direct_reclaim_end:"), 1);
	KTEST_EXPECT_EQ(t, line_value(lines, "mm_vmscan_direct_reclaim_end:", "nr_reclaimed="),
			(long)freed);
	// The end is the last line of the call: nothing of the passes is written after it.
	const char *end = strstr(lines, "mm_vmscan_direct_reclaim_end:");
	KTEST_EXPECT(t, end && !strchr(end, '\n')[1]);

	// The passes isolate at the caller's order; a batch never takes more than it looked at,
	// nor looks at more than it was asked to.
	int batches = lines_starting(lines, "mm_vmscan_lru_isolate: isolate_mode=0 order=2 ");
	KTEST_EXPECT_MSG(t, batches > 0, "%s", flat(lines));
	KTEST_EXPECT_EQ(t, batches, lines_starting(lines, "mm_vmscan_lru_isolate:"));
	long file_taken = 0, file_freed = 0;
	for (const char *p = strstr(lines, "mm_vmscan_lru_isolate:"); p;
	     p = strstr(p + 1, "mm_vmscan_lru_isolate:")) {
		long req = line_value(p, "mm_vmscan_lru_isolate:", "nr_requested=");
		long taken = line_value(p, "mm_vmscan_lru_isolate:", "nr_taken=");
		long seen = line_value(p, "mm_vmscan_lru_isolate:", "nr_scanned=");

		KTEST_EXPECT_MSG(t, taken >= 0 && taken <= seen && seen <= req, "%s", flat(p));
		if (line_value(p, "mm_vmscan_lru_isolate:", "file=") == 1)
			file_taken += taken;
	}
	KTEST_EXPECT_MSG(t, file_taken > 0, "%s", flat(lines));
	// Every inactive batch that took pages reports on them; the file ones as such.
	for (const char *p = strstr(lines, "mm_vmscan_lru_shrink_inactive:"); p;
	     p = strstr(p + 1, "mm_vmscan_lru_shrink_inactive:")) {
		const char *eol = strchr(p, '\n');
		const char *flags = strstr(p, " flags=");

		KTEST_ASSERT(t, eol && flags && flags < eol);
		KTEST_EXPECT_MSG(t, !strncmp(p, "mm_vmscan_lru_shrink_inactive: nid=0 zid=", 41),
				 "%s", flat(p));
		if (!strncmp(flags, " flags=RECLAIM_WB_FILE|RECLAIM_WB_ASYNC\n", 40))
			file_freed += line_value(p, "mm_vmscan_lru_shrink_inactive:",
						 "nr_reclaimed=");
		else
			KTEST_EXPECT_MSG(t, !strncmp(flags, " flags=RECLAIM_WB_ANON|RECLAIM_WB_ASYNC\n",
						     40), "%s", flat(p));
	}
	KTEST_EXPECT_MSG(t, file_freed > 0 && file_freed <= (long)freed, "%ld of %lu", file_freed,
			 freed);
}

// A cache of 100 objects that frees whatever it is asked to scan, and counts it.
static unsigned long slab_count(struct shrinker *, struct shrink_control *)
{
	return 100;
}

static unsigned long slab_scan(struct shrinker *, struct shrink_control *sc)
{
	return sc->nr_to_scan;
}

static struct shrinker slab_shrinker = {
	.count_objects = slab_count,
	.scan_objects = slab_scan,
	.seeks = DEFAULT_SEEKS,
};

// The line of a record of this suite's shrinker, or null.
static const char *slab_line(const char *lines, const char *event, int nth)
{
	static char head[96];

	snprintf(head, sizeof(head), "%s: %pF %p: ", event, (void *)slab_scan,
		 (void *)&slab_shrinker);
	const char *p = strstr(lines, head);

	while (p && nth--)
		p = strstr(p + 1, head);
	return p;
}

// One shrinker's passes: the work the scan share gives (four times the pages scanned over the
// seek cost, times the objects over the pages they came from), at most twice the cache, done in
// batches of 128; what is left is carried over and shows as the next pass's objects to shrink.
static void shrinker_passes_carry_their_rest(struct ktest *t)
{
	static const char *const want[] = {
		"objects to shrink 0 gfp_flags GFP_KERNEL pgs_scanned 1000 lru_pgs 999 cache items "
		"100 delta 200 total_scan 200\n",
		"unused scan count 0 new scan count 72 total_scan 72 last shrinker return val 128\n",
		"objects to shrink 72 gfp_flags GFP_KERNEL pgs_scanned 1000 lru_pgs 999 cache items "
		"100 delta 200 total_scan 200\n",
		"unused scan count 72 new scan count 72 total_scan 72 last shrinker return val 128\n",
	};
	struct trace_ktest_out *o = trace_ktest_out_new();
	struct shrink_control sc = {};
	KTEST_ASSERT(t, o);

	sc.gfp_mask = GFP_KERNEL;
	KTEST_ASSERT(t, register_shrinker(&slab_shrinker) == 0);
	KTEST_ASSERT(t, mm_events_enable(1, "mm_shrink_slab") == 2);
	mm_trace_start(t);
	shrink_slab(&sc, 1000, 999);
	shrink_slab(&sc, 1000, 999);
	mm_events_enable(0);
	unregister_shrinker(&slab_shrinker);
	const char *lines = mm_lines(o);
	for (int i = 0; i < 4; i++) {
		const char *line = slab_line(lines, i % 2 ? "mm_shrink_slab_end" : "mm_shrink_slab_start",
					     i / 2);
		const char *rest = line ? strstr(line, ": nid: 0 ") : nullptr;

		KTEST_EXPECT_MSG(t, rest && !strncmp(rest + 9, want[i], strlen(want[i])), "%d: %s", i,
				 flat(line ? line : lines));
	}
}

// One user page migrated by itself: migrate_pages reports its mode and reason, and the page
// leaves no isolation count behind.
static void migration_is_recorded(struct ktest *t)
{
	const unsigned long base = 0x10000000;
	struct trace_ktest_out *o = trace_ktest_out_new();
	int targets = 0;
	LIST_HEAD(list);
	KTEST_ASSERT(t, o);

	const long iso_anon = page_state_sum(NR_ISOLATED_ANON);
	const long iso_file = page_state_sum(NR_ISOLATED_FILE);
	struct mm_struct *mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(base, PAGE_SIZE, RW, PRIV) == (long)base);
	KTEST_EXPECT_EQ(t, put_user_u32(base, 1), 0);
	struct page *page = user_page(base);
	KTEST_ASSERT(t, page);
	const bool isolated = isolate_for_migration(page, &list);
	KTEST_EXPECT(t, isolated);
	put_page(page);
	KTEST_ASSERT(t, mm_events_enable(1, "mm_migrate_pages") == 1);
	mm_trace_start(t);
	if (isolated)
		KTEST_EXPECT_EQ(t, migrate_pages(&list, mm_trace_new_target, nullptr,
						 (unsigned long)&targets, MIGRATE_SYNC_LIGHT,
						 MR_SYSCALL), 0);
	mm_events_enable(0);
	KTEST_EXPECT_STREQ(t, mm_lines(o), isolated ? "mm_migrate_pages: nr_succeeded=1 "
			   "nr_failed=0 mode=MIGRATE_SYNC_LIGHT reason=syscall_or_cpuset\n" : "");
	KTEST_EXPECT_EQ(t, get_user_u32(base), 1U);
	KTEST_EXPECT_EQ(t, sys_munmap(base, PAGE_SIZE), 0);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_ISOLATED_ANON), iso_anon);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_ISOLATED_FILE), iso_file);
}

// The whole node compacted: every zone's run is bracketed by a begin and an end at its own
// bounds, and each batch it migrated is one migrate_pages call for compaction.
static void compaction_runs_are_bracketed(struct ktest *t)
{
	static char head[128];
	struct trace_ktest_out *o = trace_ktest_out_new();
	KTEST_ASSERT(t, o);

	// The scanners' batches are many in a large zone: only the runs and their migrations.
	mm_events_enable(1, "mm_compaction_begin");
	mm_events_enable(1, "mm_compaction_end");
	mm_events_enable(1, "mm_compaction_migratepages");
	mm_events_enable(1, "mm_migrate_pages");
	mm_trace_start(t);
	compact_nodes();
	mm_events_enable(0);
	const char *lines = mm_lines(o);
	int zones = 0;
	KTEST_ASSERT(t, mm_text && strlen(lines) < MM_TEXT_SIZE - 1);
	for (int i = 0; i < NODE_DATA(0)->nr_zones; i++) {
		struct zone *zone = &NODE_DATA(0)->node_zones[i];

		if (!populated_zone(zone))
			continue;
		zones++;
		snprintf(head, sizeof(head), "mm_compaction_begin: zone_start=0x%lx ",
			 zone->zone_start_pfn);
		KTEST_EXPECT_MSG(t, lines_starting(lines, head) == 1, "%s in %s", head, flat(lines));
		snprintf(head, sizeof(head), "mm_compaction_end: zone_start=0x%lx ",
			 zone->zone_start_pfn);
		KTEST_EXPECT_MSG(t, lines_starting(lines, head) == 1, "%s in %s", head, flat(lines));
		snprintf(head, sizeof(head), "zone_end=0x%lx, mode=sync status=",
			 zone_end_pfn(zone));
		KTEST_EXPECT_MSG(t, strstr(lines, head), "%s", head);
	}
	KTEST_EXPECT_EQ(t, lines_starting(lines, "mm_compaction_end:"), zones);
	// A whole-zone run stops only where the scanners meet (or, short of targets, early).
	KTEST_EXPECT_EQ(t, lines_starting(lines, "mm_compaction_end:"),
			count_substr(lines, " status=complete\n") +
				count_substr(lines, " status=partial\n"));
	// Each batch the run migrated is one migrate_pages call, for compaction, synchronous.
	KTEST_EXPECT_EQ(t, lines_starting(lines, "mm_compaction_migratepages:"),
			count_substr(lines, "mode=MIGRATE_SYNC reason=compaction\n"));
	KTEST_EXPECT_EQ(t, lines_starting(lines, "mm_migrate_pages:"),
			lines_starting(lines, "mm_compaction_migratepages:"));
}

KTEST_SUITE(mm_trace, KTEST_CASE(records_print_their_lines),
	    KTEST_CASE(direct_reclaim_is_bracketed), KTEST_CASE(shrinker_passes_carry_their_rest),
	    KTEST_CASE(migration_is_recorded), KTEST_CASE(compaction_runs_are_bracketed));
