// The page-frame descriptor and the address-space record as far as memory management uses them.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <asm/atomic.h>
#include <asm/pgtable_types.h>

struct address_space;
struct kmem_cache;
struct mem_cgroup;
struct mm_struct;


typedef void compound_page_dtor(struct page *);

// One descriptor per page frame, in the flat array mem_map indexed by pfn. Each word has
// alternative uses (free buddy block, slab, page cache); the comments name who owns which.
struct page {
	unsigned long flags;	// page-flag bits 0-24, zone index in bits 30-31
	union {
		struct address_space *mapping;
		void *s_mem;	// slab: first object
	};
	union {
		unsigned long index;	// free frames: migrate type; allocated: reserve mark
		void *freelist;		// slab: freelist array
	};
	union {
		unsigned long counters;
		struct {
			union {
				atomic_t _mapcount;	// -1: unmapped; free buddy head: -128
				struct {
					unsigned inuse : 16;
					unsigned objects : 15;
					unsigned frozen : 1;
				};
				int units;
			};
			atomic_t _count;	// reference count; 0 = free
		};
		unsigned int active;	// slab: objects handed out
	};
	union {
		struct list_head lru;
		struct {
			struct page *next;
			u16 pages;
			u16 pobjects;
		};
		struct list_head slab_page;
		struct callback_head callback_head;
		struct {
			compound_page_dtor *compound_dtor;
			unsigned long compound_order;
		};
		struct page *pmd_huge_pte;
	};
	union {
		// "private" is a C++ keyword; page_private() and set_page_private() reach it.
		unsigned long private_;	// free buddy block: its order
		spinlock_t ptl;
		struct kmem_cache *slab_cache;
		struct page *first_page;	// tail frames of a compound page
	};
	struct mem_cgroup *mem_cgroup;
};

static_assert(sizeof(struct page) == 36, "the descriptor array is sized at 36 bytes per frame");

// An address space as far as the page-table code needs it; the address-space layer owns the rest.
struct mm_struct {
	pgd_t *pgd;
	atomic_t nr_pmds;
	spinlock_t page_table_lock;
};

extern "C" {
extern struct mm_struct init_mm;
}
