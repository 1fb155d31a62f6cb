// Memory fixtures of the in-kernel tests (test image only): whether a run gave back the pages and
// slab objects it took, and kernel buffers handed to the user accessors as user memory.
//
// A snapshot is taken after the memory parked for reuse is given back (per-CPU object stacks and
// free slabs of every cache, every CPU's page lists), so that it counts only memory in use: two
// snapshots around code that frees all it allocates are equal, counter for counter.
#pragma once
#include <norvo/ktest.h>
#include <norvo/mmzone.h>

// Room for this many slab caches in a snapshot; a snapshot of more fails the check that uses it
// rather than leave caches out.
#define KTEST_MEM_MAX_CACHES 256

// Options of a snapshot, kept in it for the check against it.
enum {
	// Page tables of the vmalloc space, and of direct-mapping entries split by an attribute
	// change, are made on demand and kept once made: frames that became one since the snapshot
	// count as returned.
	KTEST_MEM_VMALLOC_TABLES = 1 << 0,
	// The run compacts memory, which moves others' movable pages (tmpfs files) too: the free
	// pages and every counter must match, not how the free frames lie in blocks.
	KTEST_MEM_OTHERS_MOVE = 1 << 1,
};

struct kmem_cache;

struct ktest_mem_cache {
	const struct kmem_cache *cache;
	unsigned long slabs;        // slabs of every list
	unsigned long active;       // objects in use
	unsigned long free_objects; // free objects in its slabs
};

struct ktest_mem {
	unsigned int flags;
	unsigned long free_pages;                       // NR_FREE_PAGES of all zones
	unsigned long vmalloc_tables;                   // page tables of the vmalloc space and splits
	unsigned long nr_free[MAX_NR_ZONES][MAX_ORDER]; // free blocks per zone and order
	// Every zone counter but the fairness batch, which counts allocations down by design, and
	// reclaim's scanned count, which the next free clears; the LRU lists as one total (in the
	// first list's place).
	unsigned long zone_stat[MAX_NR_ZONES][NR_VM_ZONE_STAT_ITEMS];
	unsigned int caches; // every cache, also those beyond the room of cache[]
	struct ktest_mem_cache cache[KTEST_MEM_MAX_CACHES];
};

// Where a snapshot declared in a function lives: one of a few snapshots that every case reuses,
// given to each place of declaration the first time a case reaches it. Within a case a place
// keeps its snapshot, as a static would (a loop's or helper's snapshot is the same one each
// time); the next case starts over, so the run needs room for one case's snapshots, not for all
// of the image's.
struct ktest_mem_site {
	unsigned long generation;
	struct ktest_mem *slot;
};

#define KTEST_MEM_SNAPSHOT(name)                                                                    \
	static struct ktest_mem_site name##_site;                                                   \
	struct ktest_mem &name = *ktest_mem_site_slot(&name##_site)

extern "C" {
// Free pages of the buddy allocator, every CPU's page lists given back first (the object caches
// keep what they hold): for runs that may keep a bounded amount, compared with a tolerance.
unsigned long ktest_free_pages(void);
// The zones take turns under the fairness batches, so a run of high-memory requests gets low
// frames while the high zone's batch is spent: this gives the high zone a turn of at least
// `pages` allocations. Nothing without high memory.
void ktest_high_zone_turn(unsigned long pages);
// A snapshot is large: callers keep it in static storage, not on the stack; KTEST_MEM_SNAPSHOT
// keeps one in the cases' large-buffer area instead, off the test image's own size, which the
// smallest machine must still load (inside a case only, as KTEST_BIG).
void ktest_mem_take(struct ktest_mem *m, unsigned int flags = 0);
// The snapshot of a place of declaration in the running case (KTEST_MEM_SNAPSHOT).
struct ktest_mem *ktest_mem_site_slot(struct ktest_mem_site *site);
// Takes a new snapshot (with the options of `before`) and checks each counter family against
// `before`, naming the first counter that differs.
// Objects in use in the snapshot: of the cache named `name`, or of all caches for NULL. A snapshot
// with more caches than it has room for fails the test.
unsigned long ktest_mem_objects(struct ktest *t, const struct ktest_mem *m, const char *name);
void ktest_mem_expect_restored(struct ktest *t, const struct ktest_mem *before, const char *file,
			       int line);
}

#define KTEST_EXPECT_MEM_RESTORED(t, before) \
	ktest_mem_expect_restored(t, before, __FILE__, __LINE__)

// The first word at which two images of an object differ, or `words` where none does: for the
// cases that build one object over two fillings of memory and compare the two.
static inline size_t ktest_first_differing_word(const unsigned long *a, const unsigned long *b,
						size_t words)
{
	for (size_t j = 0; j < words; j++)
		if (a[j] != b[j])
			return j;
	return words;
}

// Kernel memory handed to the user accessors as user memory: with no user address space yet, the
// suites reach kernel buffers through them under the kernel limit (set_fs(KERNEL_DS)), or show
// them refused under the user limit.
template <typename T> static inline T __user *ktest_user_ptr(T *p)
{
	return (__force T __user *)p;
}
// A kernel string as the path or name argument of a call. Not const: some calls (mount, umount)
// take their strings as char __user * though they only read them.
static inline char __user *ktest_user_str(const char *s)
{
	return (__force char __user *)s;
}
