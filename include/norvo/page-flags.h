// Page-flag bits of struct page and their accessors. Bits 0-24 are flags; bits 30-31 hold the
// zone index. Accessors with a leading __ are non-atomic: only for frames nobody else can see.
#pragma once
#include <norvo/mm_types.h>

enum pageflags {
	PG_locked = 0,
	PG_error = 1,
	PG_referenced = 2,
	PG_uptodate = 3,
	PG_dirty = 4,
	PG_lru = 5,
	PG_active = 6,
	PG_slab = 7,
	PG_owner_priv_1 = 8,
	PG_arch_1 = 9,
	PG_reserved = 10,
	PG_private = 11,
	PG_private_2 = 12,
	PG_writeback = 13,
	PG_head = 14,
	PG_tail = 15,
	PG_swapcache = 16,
	PG_mappedtodisk = 17,
	PG_reclaim = 18,
	PG_swapbacked = 19,
	PG_unevictable = 20,
	PG_mlocked = 21,
	PG_uncached = 22,
	PG_hwpoison = 23,
	PG_compound_lock = 24,
	__NR_PAGEFLAGS = 25,

	PG_checked = PG_owner_priv_1,
	PG_pinned = PG_owner_priv_1,
	PG_foreign = PG_owner_priv_1,
	PG_savepinned = PG_dirty,
	PG_slob_free = PG_private,
	PG_fscache = PG_private_2,
};

#define PAGE_FLAGS_CHECK_AT_FREE 0x01B13CE1UL
#define PAGE_FLAGS_CHECK_AT_PREP 0x01FFFFFFUL

static_assert(PAGE_FLAGS_CHECK_AT_FREE ==
	      ((1UL << PG_locked) | (1UL << PG_lru) | (1UL << PG_active) | (1UL << PG_slab) |
	       (1UL << PG_reserved) | (1UL << PG_private) | (1UL << PG_private_2) |
	       (1UL << PG_writeback) | (1UL << PG_swapcache) | (1UL << PG_unevictable) |
	       (1UL << PG_mlocked) | (1UL << PG_hwpoison) | (1UL << PG_compound_lock)));
static_assert(PAGE_FLAGS_CHECK_AT_PREP == (1UL << __NR_PAGEFLAGS) - 1);

static __always_inline bool page_flag_test(const struct page *page, int bit)
{
	return (READ_ONCE(page->flags) >> bit) & 1;
}
static __always_inline void page_flag_set(struct page *page, int bit)
{
	__atomic_fetch_or(&page->flags, 1UL << bit, __ATOMIC_SEQ_CST);
}
static __always_inline void page_flag_clear(struct page *page, int bit)
{
	__atomic_fetch_and(&page->flags, ~(1UL << bit), __ATOMIC_SEQ_CST);
}
static __always_inline bool page_flag_test_and_set(struct page *page, int bit)
{
	return (__atomic_fetch_or(&page->flags, 1UL << bit, __ATOMIC_SEQ_CST) >> bit) & 1;
}
static __always_inline bool page_flag_test_and_clear(struct page *page, int bit)
{
	return (__atomic_fetch_and(&page->flags, ~(1UL << bit), __ATOMIC_SEQ_CST) >> bit) & 1;
}

#define PAGEFLAG(uname, lname)                                                               \
	static __always_inline bool Page##uname(const struct page *page)                     \
	{                                                                                    \
		return page_flag_test(page, PG_##lname);                                     \
	}                                                                                    \
	static __always_inline void SetPage##uname(struct page *page)                        \
	{                                                                                    \
		page_flag_set(page, PG_##lname);                                             \
	}                                                                                    \
	static __always_inline void ClearPage##uname(struct page *page)                      \
	{                                                                                    \
		page_flag_clear(page, PG_##lname);                                           \
	}                                                                                    \
	static __always_inline void __SetPage##uname(struct page *page)                      \
	{                                                                                    \
		page->flags |= 1UL << PG_##lname;                                            \
	}                                                                                    \
	static __always_inline void __ClearPage##uname(struct page *page)                    \
	{                                                                                    \
		page->flags &= ~(1UL << PG_##lname);                                         \
	}                                                                                    \
	static __always_inline bool TestSetPage##uname(struct page *page)                    \
	{                                                                                    \
		return page_flag_test_and_set(page, PG_##lname);                             \
	}                                                                                    \
	static __always_inline bool TestClearPage##uname(struct page *page)                  \
	{                                                                                    \
		return page_flag_test_and_clear(page, PG_##lname);                           \
	}

PAGEFLAG(Locked, locked)
PAGEFLAG(Error, error)
PAGEFLAG(Referenced, referenced)
PAGEFLAG(Uptodate, uptodate)
PAGEFLAG(Dirty, dirty)
PAGEFLAG(LRU, lru)
PAGEFLAG(Active, active)
PAGEFLAG(Slab, slab)
PAGEFLAG(Checked, checked)
PAGEFLAG(Reserved, reserved)
PAGEFLAG(Private, private)
PAGEFLAG(Private2, private_2)
PAGEFLAG(Writeback, writeback)
PAGEFLAG(Head, head)
PAGEFLAG(Tail, tail)
PAGEFLAG(SwapCache, swapcache)
PAGEFLAG(Reclaim, reclaim)
PAGEFLAG(SwapBacked, swapbacked)
PAGEFLAG(Unevictable, unevictable)
PAGEFLAG(Mlocked, mlocked)
PAGEFLAG(HWPoison, hwpoison)
PAGEFLAG(MappedToDisk, mappedtodisk)

static __always_inline bool PageCompound(const struct page *page)
{
	return page->flags & ((1UL << PG_head) | (1UL << PG_tail));
}

// The slab's mark of a slab whose frames came from the emergency reserves reuses PG_active.
static __always_inline bool PageSlabPfmemalloc(const struct page *page) { return PageActive(page); }
static __always_inline void SetPageSlabPfmemalloc(struct page *page) { SetPageActive(page); }
static __always_inline void __ClearPageSlabPfmemalloc(struct page *page) { __ClearPageActive(page); }
static __always_inline void ClearPageSlabPfmemalloc(struct page *page) { ClearPageActive(page); }

#define PAGE_MAPPING_ANON 1
static __always_inline bool PageAnon(const struct page *page)
{
	return ((unsigned long)page->mapping & PAGE_MAPPING_ANON) != 0;
}

// A merged anonymous page (see norvo/ksm.h): both low bits of its mapping word are set.
#define PAGE_MAPPING_KSM 2
#define PAGE_MAPPING_FLAGS (PAGE_MAPPING_ANON | PAGE_MAPPING_KSM)
static __always_inline bool PageKsm(const struct page *page)
{
	return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_FLAGS;
}

// A frame is a free buddy head when its map count holds this value.
#define PAGE_BUDDY_MAPCOUNT_VALUE (-128)

static __always_inline bool PageBuddy(const struct page *page)
{
	return atomic_read(&page->_mapcount) == PAGE_BUDDY_MAPCOUNT_VALUE;
}
static __always_inline void __SetPageBuddy(struct page *page)
{
	atomic_set(&page->_mapcount, PAGE_BUDDY_MAPCOUNT_VALUE);
}
static __always_inline void __ClearPageBuddy(struct page *page)
{
	atomic_set(&page->_mapcount, -1);
}
