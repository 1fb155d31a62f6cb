// The page-frame descriptor and the records of a user address space: the address space itself,
// its mappings (VMAs), a fault request and the anonymous reverse-mapping records.
//
// Protection keys used on the address space's fields:
//   (m) mmap_sem held for writing; readers hold it for reading
//   (p) page_table_lock   (c) atomic operations
//   (1) set once, when the address space is made (fork) or loaded (exec), read-only after
//   (?) no protection found: see the note
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/rbtree.h>
#include <norvo/rwsem.h>
#include <norvo/mutex.h>
#include <norvo/cpumask.h>
#include <asm/atomic.h>
#include <norvo/atomic-long.h>
#include <asm/pgtable_types.h>

struct address_space;
struct kmem_cache;
struct mem_cgroup;
struct mm_struct;
struct mmu_notifier_mm;
struct file;
struct task_struct;
struct norvo_binfmt;
struct vm_area_struct;
struct mutex;


typedef void compound_page_dtor(struct page *);

// One descriptor per page frame, in the flat array mem_map indexed by pfn. Each word has
// alternative uses (free buddy block, slab, page cache); the comments name who owns which.
struct page {
	unsigned long flags;	// page-flag bits 0-24, zone index in bits 30-31
	union {
		// File pages: their mapping. Anonymous pages: their anon_vma with bit 0 set.
		struct address_space *mapping;
		void *s_mem;	// slab: first object
	};
	union {
		unsigned long index;	// free frames: migrate type; allocated: reserve mark; mapped: page offset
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

// Resident-set counters.
enum {
	MM_FILEPAGES = 0,
	MM_ANONPAGES = 1,
	MM_SWAPENTS = 2,
	NR_MM_COUNTERS = 3,
};

// A thread's uncommitted changes to its own address space's counters (folded by sync_mm_rss).
struct task_rss_stat {
	int events;
	int count[NR_MM_COUNTERS];
};

struct mm_rss_stat {
	atomic_long_t count[NR_MM_COUNTERS];
};

struct ldt_struct;

// x86 per-address-space state. `lock` serialises LDT changes and the readers that walk the table;
// the installed table itself is never changed (a change publishes a new one).
struct mm_context_t {
	struct ldt_struct *ldt;
	struct mutex lock;
	void *vdso;
	atomic_t perf_rdpmc_allowed;
};

struct uprobes_state {
	void *xol_area;
};

#define AT_VECTOR_SIZE 46

struct mm_struct {
	struct vm_area_struct *mmap; // (m)
	struct rb_root mm_rb; // (m)
	u32 vmacache_seqnum; // (m) bumped when a mapping goes
	// (1) at exec
	unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	unsigned long mmap_base; // (1) at exec
	unsigned long mmap_legacy_base; // (1) at exec
	unsigned long task_size; // (1) at exec
	unsigned long highest_vm_end; // (m)
	pgd_t *pgd; // (1)
	atomic_t mm_users; // (c)
	atomic_t mm_count; // (c)
	atomic_t nr_ptes; // (c)
	atomic_t nr_pmds; // (c)
	int map_count; // (m)
	spinlock_t page_table_lock; // the lock (p) itself
	struct rw_semaphore mmap_sem; // the lock (m) itself
	struct list_head mmlist; // (1) on init_mm.mmlist while it may hold swap entries (mmlist_lock)
	// (?) unclear: raised by update_hiwater_rss with no lock of its own
	unsigned long hiwater_rss;
	unsigned long hiwater_vm; // (m)
	unsigned long total_vm; // (m)
	unsigned long locked_vm; // (m)
	unsigned long pinned_vm; // (1) zeroed at fork, otherwise unused
	unsigned long shared_vm; // (m)
	unsigned long exec_vm; // (m)
	unsigned long stack_vm; // (m)
	unsigned long def_flags; // (m)
	// (1) at exec; (?) unclear: PR_SET_MM writes it holding mmap_sem for reading only
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack; // brk (m); the others as start_code
	unsigned long arg_start, arg_end, env_start, env_end; // as start_code
	unsigned long saved_auxv[AT_VECTOR_SIZE]; // as start_code
	struct mm_rss_stat rss_stat; // (c)
	struct norvo_binfmt *binfmt; // (1) at exec
	cpumask_t cpu_vm_mask_var; // (c) set and cleared by each CPU in switch_mm
	struct mm_context_t context; // ldt: context.lock, read with an acquire load; vdso (1)
	unsigned long flags; // (c) MMF_* bit operations
	void *core_state; // (m) a core dump in progress
	spinlock_t ioctx_lock; // the lock of ioctx_table
	void *ioctx_table; // (1) NULL at fork, otherwise unused
	struct task_struct *owner; // (1) at fork, otherwise unused
	struct file *exe_file; // (1) at exec; PR_SET_MM replaces it once by exchange
	struct mmu_notifier_mm *mmu_notifier_mm; // (1) at the first registration; NULL at fork
	bool tlb_flush_pending; // (m) set and cleared by change_protection; fault readers READ_ONCE
	struct page *pmd_huge_pte; // (p) the tables deposited with huge entries, linked by lru
	struct uprobes_state uprobes_state; // (1) unused
};

// VMA flags.
#define VMF_NONE 0x00000000UL
#define VMF_READ 0x00000001UL
#define VMF_WRITE 0x00000002UL
#define VMF_EXEC 0x00000004UL
#define VMF_SHARED 0x00000008UL
#define VMF_MAY_READ 0x00000010UL
#define VMF_MAY_WRITE 0x00000020UL
#define VMF_MAY_EXEC 0x00000040UL
#define VMF_MAY_SHARE 0x00000080UL
#define VMF_GROWS_DOWN 0x00000100UL
#define VMF_PFN_MAP 0x00000400UL
#define VMF_DENY_WRITE 0x00000800UL
#define VMF_LOCKED 0x00002000UL
#define VMF_IO 0x00004000UL
#define VMF_SEQ_READ 0x00008000UL
#define VMF_RAND_READ 0x00010000UL
#define VMF_DONT_COPY 0x00020000UL
#define VMF_DONT_EXPAND 0x00040000UL
#define VMF_ACCOUNT 0x00100000UL
#define VMF_NO_RESERVE 0x00200000UL
#define VMF_HUGETLB 0x00400000UL
#define VMF_PAT 0x01000000UL
#define VMF_DONT_DUMP 0x04000000UL
#define VMF_MIXED_MAP 0x10000000UL
#define VMF_HUGEPAGE 0x20000000UL
#define VMF_NO_HUGEPAGE 0x40000000UL
#define VMF_MERGEABLE 0x80000000UL
#define VMF_SPECIAL (VMF_IO | VMF_DONT_EXPAND | VMF_PFN_MAP | VMF_MIXED_MAP)
static_assert(VMF_SPECIAL == 0x10044400UL);

struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	struct vm_area_struct *vm_next, *vm_prev;
	struct rb_node vm_rb;
	unsigned long rb_subtree_gap;
	struct mm_struct *vm_mm;
	pgprot_t vm_page_prot;
	unsigned long vm_flags;
	struct {
		struct rb_node rb;
		unsigned long rb_subtree_last;
	} shared;
	struct list_head anon_vma_chain;
	struct anon_vma *anon_vma;
	const struct vm_operations_struct *vm_ops;
	unsigned long vm_pgoff;
	struct file *vm_file;
	struct file *vm_prfile;
	void *vm_private_data;
};

// Fault request flags.
#define FF_WRITE 0x01
#define FF_MKWRITE 0x02
#define FF_ALLOW_RETRY 0x04
#define FF_RETRY_NOWAIT 0x08
#define FF_KILLABLE 0x10
#define FF_TRIED 0x20
#define FF_USER 0x40

// Fault results.
#define FR_OOM 0x0001
#define FR_SIGBUS 0x0002
#define FR_MAJOR 0x0004
#define FR_WRITE 0x0008
#define FR_HWPOISON 0x0010
#define FR_HWPOISON_LARGE 0x0020
#define FR_SIGSEGV 0x0040
#define FR_NOPAGE 0x0100
#define FR_LOCKED 0x0200
#define FR_RETRY 0x0400
#define FR_FALLBACK 0x0800
#define FR_ERROR (FR_OOM | FR_SIGBUS | FR_SIGSEGV | FR_HWPOISON | FR_HWPOISON_LARGE | FR_FALLBACK)
static_assert(FR_ERROR == 0x873);

struct vm_fault {
	unsigned int flags;
	unsigned long pgoff;
	void __user *virtual_address;
	struct page *cow_page;
	struct page *page;
	unsigned long max_pgoff;
	pte_t *pte;
};

struct vm_operations_struct {
	void (*open)(struct vm_area_struct *vma);
	void (*close)(struct vm_area_struct *vma);
	int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
	void (*map_pages)(struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*page_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*pfn_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(struct vm_area_struct *vma);
	struct page *(*find_special_page)(struct vm_area_struct *vma, unsigned long addr);
};

struct anon_vma {
	struct anon_vma *root;
	struct rw_semaphore rwsem;
	atomic_t refcount;
	unsigned int degree;
	struct anon_vma *parent;
	struct rb_root rb_root;
};

struct anon_vma_chain {
	struct vm_area_struct *vma;
	struct anon_vma *anon_vma;
	struct list_head same_vma;
	struct rb_node rb;
	unsigned long rb_subtree_last;
};

struct vm_special_mapping {
	const char *name;
	struct page **pages;
};

extern "C" {
extern struct mm_struct init_mm;
}
