// The boot-time memory test and the start-up checks of memory set-up.
#pragma once
#include <norvo/types.h>
#include <norvo/mmzone.h>

struct page;

extern "C" {
// Tests the free boot memory in [start, end) (physical bytes) with the passes "memtest=" asked
// for, and withholds every bad word from the page allocator. Called once, with the boot memory
// lists in use.
void early_memtest(phys_addr_t start, phys_addr_t end);

// The two halves of one pass over [start, end): fill writes the pattern into every whole 64-bit
// word; check reads them back and reports each run of adjacent bad words as [bad_start, bad_end).
void memtest_fill(u64 pattern, phys_addr_t start, phys_addr_t end);
void memtest_check(u64 pattern, phys_addr_t start, phys_addr_t end,
		   void (*report)(u64 pattern, phys_addr_t bad_start, phys_addr_t bad_end));

extern int memtest_pattern;
extern int mminit_loglevel;

// The batch of the per-CPU counter of committed memory: the largest of 32, twice the CPUs present
// and the RAM per present CPU / 256 (in pages); set once by an initcall.
extern int vm_committed_as_batch;
int mm_compute_batch_init(void);

void mminit_verify_zonelist(void);
void mminit_verify_pageflags_layout(void);
void mminit_verify_page_links(struct page *page, enum zone_type zone, int nid, unsigned long pfn);
}
