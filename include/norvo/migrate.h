// Page migration: moving the contents of in-use pages to other frames while they stay in use.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/mm_types.h>
#include <asm/pgtable_types.h>

struct address_space;
struct mm_struct;
struct vm_area_struct;
struct zone;

#define MIGRATEPAGE_SUCCESS 0

enum migrate_mode : int {
	MIGRATE_ASYNC = 0,	// never blocks
	MIGRATE_SYNC_LIGHT = 1,	// may block; no writeback waits, no write-out
	MIGRATE_SYNC = 2,	// may wait for writeback and write dirty pages out
};

enum migrate_reason {
	MR_COMPACTION = 0,
	MR_MEMORY_FAILURE = 1,
	MR_MEMORY_HOTPLUG = 2,
	MR_SYSCALL = 3,
	MR_MEMPOLICY_MBIND = 4,
	MR_NUMA_MISPLACED = 5,
	MR_CMA = 6,
};

typedef struct page *new_page_t(struct page *page, unsigned long private_, int **result);
typedef void free_page_t(struct page *page, unsigned long private_);

extern "C" {
int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page,
		  unsigned long private_, enum migrate_mode mode, int reason);
void putback_movable_pages(struct list_head *l);
int migrate_prep(void);
int migrate_prep_local(void);
int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
		 enum migrate_mode mode);
int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage,
			      struct page *page, void *head, enum migrate_mode mode,
			      int extra_count);
int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage,
				   struct page *page);
void migrate_page_copy(struct page *newpage, struct page *page);
void remove_migration_ptes(struct page *old, struct page *newpage);
void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address);
void __migration_entry_wait(struct mm_struct *mm, pte_t *ptep, spinlock_t *ptl);
const char *migrate_reason_name(int reason);
const char *migrate_mode_name(enum migrate_mode mode);
}
