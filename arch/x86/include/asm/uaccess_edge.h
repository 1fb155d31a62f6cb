// Test fixture shared by the user-access suites: one page mapped just below a page that is not,
// so a copy can run from readable memory into a fault at a known byte. The mapped page is the
// fixed-map test slot; the slot above it is the boot-time mapping slot, empty after set-up.
#pragma once
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <asm/fixmap.h>
#include <asm/page.h>

struct uaccess_edge {
	struct page *page;
	char *edge; // first byte that faults; the PAGE_SIZE bytes below it are mapped
};

static inline bool uaccess_edge_map(struct uaccess_edge *e)
{
	e->page = alloc_page(GFP_KERNEL);
	if (!e->page)
		return false;
	clear_fixmap(FIX_BTMAP_BEGIN);
	native_set_fixmap(FIX_WP_TEST, page_to_phys(e->page), PAGE_KERNEL);
	e->edge = (char *)__fix_to_virt(FIX_WP_TEST) + PAGE_SIZE;
	static_assert(FIX_BTMAP_BEGIN + 1 == FIX_WP_TEST);
	return true;
}

static inline void uaccess_edge_unmap(struct uaccess_edge *e)
{
	clear_fixmap(FIX_WP_TEST);
	__free_page(e->page);
}
