// Swap-format page-table entries. A not-present entry whose low word is 0 carries a swap entry in
// its high word: type in bits 0-4, offset above. Two types never name a swap area: they mark a
// page being migrated (the offset is its frame number), mapped writable or read-only before.
// Such an entry is valid only while its page is locked.
#pragma once
#include <norvo/types.h>
#include <norvo/mm_types.h>
#include <norvo/mm.h>
#include <norvo/page-flags.h>
#include <asm/pgtable.h>

typedef struct {
	unsigned long val;
} swp_entry_t;

#define MAX_SWAPFILES_SHIFT 5
#define SWP_TYPE_SHIFT 25
#define SWP_OFFSET_MASK ((1UL << SWP_TYPE_SHIFT) - 1)
#define SWP_MIGRATION_READ 30
#define SWP_MIGRATION_WRITE 31

static inline swp_entry_t swp_entry(unsigned long type, unsigned long offset)
{
	return (swp_entry_t){ (type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK) };
}
static inline unsigned swp_type(swp_entry_t entry)
{
	return (unsigned)(entry.val >> SWP_TYPE_SHIFT);
}
static inline unsigned long swp_offset(swp_entry_t entry) { return entry.val & SWP_OFFSET_MASK; }

// A not-present, non-empty entry: a swap or migration entry.
static inline bool is_swap_pte(pte_t pte) { return !pte_none(pte) && !pte_present(pte); }

static inline swp_entry_t pte_to_swp_entry(pte_t pte)
{
	u32 hi = (u32)(pte_val(pte) >> 32);

	return swp_entry(hi & ((1U << MAX_SWAPFILES_SHIFT) - 1), hi >> MAX_SWAPFILES_SHIFT);
}
static inline pte_t swp_entry_to_pte(swp_entry_t entry)
{
	u64 hi = ((u64)swp_offset(entry) << MAX_SWAPFILES_SHIFT) | swp_type(entry);

	return __pte(hi << 32);
}

static inline swp_entry_t make_migration_entry(struct page *page, int write)
{
	return swp_entry(write ? SWP_MIGRATION_WRITE : SWP_MIGRATION_READ, page_to_pfn(page));
}
static inline bool is_migration_entry(swp_entry_t entry)
{
	return swp_type(entry) == SWP_MIGRATION_READ || swp_type(entry) == SWP_MIGRATION_WRITE;
}
static inline bool is_write_migration_entry(swp_entry_t entry)
{
	return swp_type(entry) == SWP_MIGRATION_WRITE;
}
static inline void make_migration_entry_read(swp_entry_t *entry)
{
	*entry = swp_entry(SWP_MIGRATION_READ, swp_offset(*entry));
}
// The page of a migration entry; it is locked for as long as the entry exists.
static inline struct page *migration_entry_to_page(swp_entry_t entry)
{
	return pfn_to_page(swp_offset(entry));
}
static inline bool is_migration_pte(pte_t pte)
{
	return is_swap_pte(pte) && !(pte_val(pte) & 0xffffffffULL) &&
	       is_migration_entry(pte_to_swp_entry(pte));
}
