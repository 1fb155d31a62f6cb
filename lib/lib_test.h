// Helpers shared by the library suites: a count of memory in use (buddy pages and slab objects)
// to show that a sequence of operations gives back everything it took, and a reader of the kernel
// log that looks only at the records added since it started.
#pragma once
#include <norvo/ktest.h>
#include <norvo/gfp.h>
#include <norvo/kernel.h>
#include <norvo/kmsg_dump.h>
#include <norvo/mmzone.h>
#include <norvo/string.h>
#include <norvo/vmstat.h>
#include "../mm/slab.h"

struct mem_in_use {
	unsigned long free_pages;
	unsigned long objects; // slab objects handed out, all caches together
};

// Drains what is parked (per-CPU object stacks and free slabs, per-CPU page lists) first, so that
// only pages and objects really in use are counted.
static inline void mem_in_use_take(struct mem_in_use *m)
{
	struct kmem_cache *s;
	struct zone *zone;

	m->free_pages = 0;
	m->objects = 0;
	list_for_each_entry(s, &slab_caches, list)
		kmem_cache_shrink(s);
	list_for_each_entry(s, &slab_caches, list) {
		struct kmem_cache_node *n = s->node[0];
		struct page *page;

		if (!n)
			continue;
		list_for_each_entry(page, &n->slabs_full, lru)
			m->objects += page->active;
		list_for_each_entry(page, &n->slabs_partial, lru)
			m->objects += page->active;
	}
	drain_local_pages(NULL);
	for_each_zone(zone)
		m->free_pages += zone_page_state_snapshot(zone, NR_FREE_PAGES);
}

#define KTEST_EXPECT_MEM_UNCHANGED(t, before)                                  \
	do {                                                                   \
		struct mem_in_use __now;                                       \
		mem_in_use_take(&__now);                                       \
		KTEST_EXPECT_EQ(t, __now.free_pages, (before)->free_pages);    \
		KTEST_EXPECT_EQ(t, __now.objects, (before)->objects);          \
	} while (0)

// An unregistered dumper used only as a cursor into the log.
struct log_reader {
	struct kmsg_dumper dumper;
};

static inline void log_reader_start(struct log_reader *r)
{
	char line[256];
	size_t len;

	memset(r, 0, sizeof(*r));
	r->dumper.active = true;
	kmsg_dump_rewind(&r->dumper);
	while (kmsg_dump_get_line(&r->dumper, false, line, sizeof(line), &len))
		;
}

// The next record added since the start: its text without level, time stamp or newline, and its
// level when level is non-NULL; false when there is none.
static inline bool log_reader_next(struct log_reader *r, char *line, size_t size,
				   int *level = NULL)
{
	char raw[320];
	const char *p = raw;
	size_t len;
	int lvl = -1;

	if (!kmsg_dump_get_line(&r->dumper, true, raw, sizeof(raw), &len))
		return false;
	raw[min(len, sizeof(raw) - 1)] = '\0';
	if (*p == '<') {
		lvl = 0;
		for (p++; *p >= '0' && *p <= '9'; p++)
			lvl = lvl * 10 + (*p - '0');
		if (*p == '>')
			p++;
	}
	if (*p == '[') {
		const char *end = strstr(p, "] ");
		if (end)
			p = end + 2;
	}
	strlcpy(line, p, size);
	len = strlen(line);
	while (len && line[len - 1] == '\n')
		line[--len] = '\0';
	if (level)
		*level = lvl;
	return true;
}

// Counts the new records that contain want; the cursor moves to the end of the log.
static inline int log_reader_count(struct log_reader *r, const char *want)
{
	char line[256];
	int n = 0;

	while (log_reader_next(r, line, sizeof(line)))
		n += strstr(line, want) != NULL;
	return n;
}
