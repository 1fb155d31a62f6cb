// System sleep: what the rest of the kernel tells the suspend core.
#pragma once

#include <norvo/types.h>

extern "C" {
// Set by a wake-up event while a system suspend runs: the suspend is abandoned.
extern bool pm_abort_suspend;
// Reports a wake-up event (from interrupt context too).
void pm_system_wakeup(void);
// Whether a wake-up event arrived since the suspend began: it should then be abandoned.
bool pm_wakeup_pending(void);
}

// ---- Hibernation snapshot: what memory management and the architecture share with it ----
struct page;

// One page of the image that the last stage of a restore copies home: `address` holds what
// belongs at `orig_address` (both kernel addresses of low-memory pages).
struct pbe {
	void *address;
	void *orig_address;
	struct pbe *next;
};

extern "C" {
// Read by the architecture's restore code just before it jumps into the image.
extern struct pbe *restore_pblist;

// Start-up only: frames in [start_pfn, end_pfn) are never saved nor overwritten by a restore.
void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc);
static inline void register_nosave_region(unsigned long start_pfn, unsigned long end_pfn)
{
	__register_nosave_region(start_pfn, end_pfn, 0);
}
static inline void register_nosave_region_late(unsigned long start_pfn, unsigned long end_pfn)
{
	__register_nosave_region(start_pfn, end_pfn, 1);
}

// Marks on the basic bitmaps; each is a no-op (or false) while its bitmap does not exist.
void swsusp_set_page_free(struct page *page);
void swsusp_unset_page_free(struct page *page);
bool swsusp_page_is_free(struct page *page);
void swsusp_set_page_forbidden(struct page *page);
void swsusp_unset_page_forbidden(struct page *page);
bool swsusp_page_is_forbidden(struct page *page);

// A zeroed low-memory page that the image being loaded does not occupy; 0 when none is left.
unsigned long get_safe_page(gfp_t gfp_mask);

int swsusp_save(void);
// Returns a second time, with 0, in a kernel restored from the image it took.
int swsusp_arch_suspend(void) __attribute__((returns_twice));
int swsusp_arch_resume(void);
void save_processor_state(void);
void restore_processor_state(void);
int pfn_is_nosave(unsigned long pfn);
}
