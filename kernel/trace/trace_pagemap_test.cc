// The LRU insertion event as a tracer reads it: the page's state in six letters, taken when the
// page enters its list.
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/swap.h>
#include <norvo/page-flags.h>
#include <norvo/trace_events.h>
#include <norvo/trace.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include "trace_ktest.h"

// Runs pages in four states through the LRU add path with the mm_lru_insertion event switched on,
// and checks the text each one leaves in the global trace buffer. Each case sets up flags, mapping
// and map count by hand, adds the page, then consumes records until its line turns up.
static struct address_space tpm_file;
static unsigned long tpm_anon_vma;

static void lru_insertion_flag_letters(struct ktest *t)
{
	// Columns are fixed and a blank means unset: the swap cache page has no anon tag, so it reads
	// f, then s and b. PG_active shows only in lru.
	static const struct {
		const char *name;
		unsigned long flags;
		bool anon;
		bool mapped;
		int lru;
		const char *letters;
	} cases[] = {
		{ "mapped anonymous", 1UL << PG_swapbacked, true, true, LRU_INACTIVE_ANON, "Ma b  " },
		{ "swap cache", (1UL << PG_swapbacked) | (1UL << PG_swapcache), false, false,
		  LRU_INACTIVE_ANON, " fsb  " },
		{ "file on disk with buffers", (1UL << PG_mappedtodisk) | (1UL << PG_private), false,
		  false, LRU_INACTIVE_FILE, " f  dB" },
		{ "file with private data 2", (1UL << PG_private_2) | (1UL << PG_active), false, false,
		  LRU_ACTIVE_FILE, " f   B" },
	};
	mutex_lock(&event_mutex);
	struct ftrace_event_file *file = find_event_file(&global_trace, "pagemap", "mm_lru_insertion");
	mutex_unlock(&event_mutex);
	KTEST_ASSERT(t, file);
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;

	for (const auto &c : cases) {
		struct trace_ktest_out *o = trace_ktest_out_new();
		struct page *page = alloc_page(GFP_KERNEL);

		KTEST_ASSERT(t, o && page);
		page->flags |= c.flags;
		page->mapping = c.anon ? (struct address_space *)((unsigned long)&tpm_anon_vma |
								  PAGE_MAPPING_ANON)
				       : (c.flags & (1UL << PG_swapcache)) ? NULL : &tpm_file;
		// _mapcount starts at -1, so 0 means mapped once.
		if (c.mapped)
			atomic_set(&page->_mapcount, 0);
		// Flushes pages already batched on this CPU, so that they don't fire the event below.
		lru_add_drain();
		tracing_reset_online_cpus(&global_trace.trace_buffer);
		KTEST_EXPECT_EQ(t, trace_event_enable_disable(file, 1, 0), 0);
		lru_cache_add(page);
		// The add may only batch the page; draining puts it on its list while the event is still
		// enabled.
		lru_add_drain();
		trace_event_enable_disable(file, 0, 0);

		char want[64];
		// The newline makes trailing blanks count in the match.
		snprintf(want, sizeof(want), "pfn=%lu lru=%d flags=%s\n", page_to_pfn(page), c.lru,
			 c.letters);
		bool found = false;
		// Other CPUs' pages may have entered lists meanwhile.
		while (!found && trace_ktest_consume(buffer, o->rec.bytes, sizeof(o->rec.bytes))) {
			const char *line = trace_ktest_line(o);

			found = strstr(line, want) && !strncmp(line, "mm_lru_insertion: page=", 23);
		}
		KTEST_EXPECT_MSG(t, found, "%s: no line ending %s", c.name, want);

		// Undo the faked state before the page is freed.
		atomic_set(&page->_mapcount, -1);
		page->mapping = NULL;
		ClearPageSwapCache(page);
		ClearPagePrivate(page);
		ClearPagePrivate2(page);
		put_page(page);
	}
}

KTEST_SUITE(trace_pagemap, KTEST_CASE(lru_insertion_flag_letters));
