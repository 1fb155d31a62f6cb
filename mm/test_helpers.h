// Fixtures shared by the memory manager's suites: what is in use (free frames, slab objects, page
// tables of the vmalloc space), counted after draining what is merely parked, and a reader of
// the kernel log from a cursor.
#pragma once
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/kmsg_dump.h>
#include <norvo/vmalloc.h>
#include <norvo/vmstat.h>
#include <asm/pgtable.h>
#include "slab.h"

struct mm_usage {
	unsigned long free_pages;
	unsigned long slab_objects;
	unsigned long vmalloc_tables;	// page tables below the vmalloc space's middle-level entries
};

// Page tables of the vmalloc space are kept once made, so a leak check counts them with the
// free frames.
static inline unsigned long mm_count_vmalloc_tables(void)
{
	unsigned long n = 0;

	for (unsigned long addr = VMALLOC_BASE & PMD_MASK; addr < VMALLOC_LIMIT; addr += PMD_SIZE) {
		pgd_t *pgd = pgd_offset_k(addr);

		if (pgd_present(*pgd) && !pmd_none(*pmd_offset(pud_offset(pgd, addr), addr)))
			n++;
		if (addr + PMD_SIZE < addr)
			break;
	}
	return n;
}

// Per-CPU object stacks, free slabs and per-CPU page lists are drained first, so that only what
// is really in use is counted.
static inline void mm_usage_take(struct mm_usage *u)
{
	struct kmem_cache *s;

	memset(u, 0, sizeof(*u));
	list_for_each_entry(s, &slab_caches, list)
		kmem_cache_shrink(s);
	drain_local_pages(NULL);
	list_for_each_entry(s, &slab_caches, list) {
		struct kmem_cache_node *n = s->node[0];
		struct page *page;

		if (!n)
			continue;
		list_for_each_entry(page, &n->slabs_full, lru)
			u->slab_objects += page->active;
		list_for_each_entry(page, &n->slabs_partial, lru)
			u->slab_objects += page->active;
	}
	u->free_pages = global_page_state(NR_FREE_PAGES);
	u->vmalloc_tables = mm_count_vmalloc_tables();
}

// Everything taken since the snapshot has come back: frames (those that became page tables of
// the vmalloc space count as returned) and slab objects.
static inline void mm_usage_expect_same(struct ktest *t, const struct mm_usage *before)
{
	struct mm_usage now;

	mm_usage_take(&now);
	KTEST_EXPECT_EQ(t, now.free_pages + now.vmalloc_tables,
			before->free_pages + before->vmalloc_tables);
	KTEST_EXPECT_EQ(t, now.slab_objects, before->slab_objects);
}

// A reader of the kernel log that starts at its end: log_count returns how many records since
// the last call contain want.
struct log_reader {
	struct kmsg_dumper d;
};

static inline int log_count(struct log_reader *r, const char *want)
{
	char line[256];
	size_t len;
	int n = 0;

	while (kmsg_dump_get_line(&r->d, false, line, sizeof(line), &len)) {
		line[min(len, sizeof(line) - 1)] = '\0';
		n += strstr(line, want) != NULL;
	}
	return n;
}

static inline void log_reader_init(struct log_reader *r)
{
	memset(r, 0, sizeof(*r));
	r->d.active = true;
	kmsg_dump_rewind(&r->d);
	log_count(r, "");
}
