// Containment of page frames that the hardware reports as corrupted, and the moving of suspect
// frames out of use before they fail.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic-long.h>

struct page;

// Request flags of memory_failure and soft_offline_page.
#define MFF_COUNT_INCREASED 1	// the caller holds a reference on the page
#define MFF_ACTION_REQUIRED 2	// the current task consumed the error
#define MFF_MUST_KILL 4		// its users are killed even when the page is clean
#define MFF_SOFT_OFFLINE 8	// a queued request means soft offline

extern "C" {
extern int sysctl_memory_failure_early_kill;
extern int sysctl_memory_failure_recovery;
extern atomic_long_t num_poisoned_pages;

extern u32 hwpoison_filter_enable;
extern u32 hwpoison_filter_dev_major;
extern u32 hwpoison_filter_dev_minor;
extern u64 hwpoison_filter_flags_mask;
extern u64 hwpoison_filter_flags_value;
extern u64 hwpoison_filter_memcg;

int memory_failure(unsigned long pfn, int trapno, int flags);
void memory_failure_queue(unsigned long pfn, int trapno, int flags);
int soft_offline_page(struct page *page, int flags);
int unpoison_memory(unsigned long pfn);
int hwpoison_filter(struct page *p);
void shake_page(struct page *p, int access);
}
