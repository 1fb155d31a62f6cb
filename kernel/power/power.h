// What the system-sleep and hibernation code of this folder share among themselves.
#pragma once

#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/utsname.h>
#include <norvo/suspend.h>
#include <norvo/mutex.h>
#include <norvo/kobject.h>

struct zone;
struct page;

// ---- System sleep: the transition lock and the control directory ----------------------------

extern "C" {
extern struct mutex pm_mutex;
extern struct kobject *power_kobj;
extern struct workqueue_struct *pm_wq;
}

// ---- Hibernation snapshot: image memory, the image and its stream ---------------------------

// The image header page. Every field is little-endian; the layout is the image format's.
struct swsusp_info {
	struct new_utsname uts;
	u32 version_code;
	u32 num_physpages;
	u32 cpus;
	u32 image_pages;
	u32 pages;
	u32 size;
} __attribute__((aligned(4096)));
static_assert(__builtin_offsetof(struct swsusp_info, version_code) == 392);
static_assert(__builtin_offsetof(struct swsusp_info, num_physpages) == 396);
static_assert(__builtin_offsetof(struct swsusp_info, image_pages) == 404);
static_assert(__builtin_offsetof(struct swsusp_info, pages) == 408);
static_assert(__builtin_offsetof(struct swsusp_info, size) == 412);
static_assert(sizeof(struct swsusp_info) == 4096);

// The version an image is stamped with and must match to be loaded.
#define SNAPSHOT_VERSION_CODE 0x0004010Cu

// Bits of one leaf page, and the fan-out of an inner node of the tree above the leaves.
#define BM_BITS_PER_BLOCK (4096UL * 8)
#define BM_RTREE_LEVEL_SHIFT 10
#define BM_ENTRIES_PER_LEVEL (1UL << BM_RTREE_LEVEL_SHIFT)
#define BM_END_OF_MAP (~0UL)

struct rtree_node {
	struct list_head list;
	unsigned long *data;
};

struct mem_zone_bm_rtree {
	struct list_head list;
	struct list_head nodes;
	struct list_head leaves;
	unsigned long start_pfn;
	unsigned long end_pfn;
	struct rtree_node *rtree;
	int levels;
	unsigned int blocks;
};

struct bm_position {
	struct mem_zone_bm_rtree *zone;
	struct rtree_node *node;
	unsigned long node_pfn;
	int node_bit;
};

struct linked_page;

struct memory_bitmap {
	struct list_head zones;
	struct linked_page *p_list;
	struct bm_position cur;
};

// A range of frames a bitmap is to cover; memory_bm_create takes them from the populated zones.
struct mem_range {
	unsigned long start;
	unsigned long end;
};

// One page of the snapshot stream: the caller consumes or fills 4096 bytes at `buffer`.
struct snapshot_handle {
	unsigned int cur;
	void *buffer;
	int sync_read;
};

#define data_of(handle) ((handle).buffer)

extern "C" {
extern unsigned long image_size;
extern unsigned long reserved_size;
extern unsigned int nr_copy_pages;
extern unsigned int nr_meta_pages;
extern struct memory_bitmap *forbidden_pages_map;
extern struct memory_bitmap *free_pages_map;
extern struct memory_bitmap orig_bm;
extern struct memory_bitmap copy_bm;
extern unsigned long alloc_normal;
extern unsigned long alloc_highmem;
extern unsigned int allocated_unsafe_pages;

int memory_bm_create(struct memory_bitmap *bm, gfp_t gfp_mask, int safe_needed);
// The same over the given ranges instead of the zones (in any order; overlaps merge).
int memory_bm_create_ranges(struct memory_bitmap *bm, gfp_t gfp_mask, int safe_needed,
			    const struct mem_range *ranges, unsigned int nr_ranges);
void memory_bm_free(struct memory_bitmap *bm, int clear_nosave_free);
void memory_bm_position_reset(struct memory_bitmap *bm);
int memory_bm_find_bit(struct memory_bitmap *bm, unsigned long pfn, void **addr,
		       unsigned int *bit_nr);
void memory_bm_set_bit(struct memory_bitmap *bm, unsigned long pfn);
void memory_bm_clear_bit(struct memory_bitmap *bm, unsigned long pfn);
int memory_bm_test_bit(struct memory_bitmap *bm, unsigned long pfn);
void memory_bm_clear_current(struct memory_bitmap *bm);
unsigned long memory_bm_next_pfn(struct memory_bitmap *bm);

unsigned int snapshot_additional_pages(struct zone *zone);
unsigned int count_data_pages(void);
unsigned int count_highmem_pages(void);
int create_basic_memory_bitmaps(void);
void free_basic_memory_bitmaps(void);
int hibernate_preallocate_memory(void);
// The largest image preallocation may aim at, from `count` usable pages of which `meta` go to
// the bitmaps; -ENOMEM when nothing is left for an image once the reserves are taken.
int hibernate_max_image_pages(unsigned long count, unsigned long meta,
			      unsigned long reserved_bytes, unsigned long *max_size);
void swsusp_free(void);

unsigned long snapshot_get_image_size(void);
int snapshot_read_next(struct snapshot_handle *handle);
int snapshot_write_next(struct snapshot_handle *handle);
void snapshot_write_finalize(struct snapshot_handle *handle);
int snapshot_image_loaded(struct snapshot_handle *handle);
int restore_highmem(void);

unsigned long hibernate_image_size_default(unsigned long ram_pages);
void hibernate_image_size_init(void);
void hibernate_reserved_size_init(void);
void swsusp_show_speed(u64 start, u64 stop, unsigned int nr_pages, const char *msg);
}

// ---- Hibernation control: the transitions, their state, and what the snapshot device reuses --

enum {
	HIBERNATION_INVALID,
	HIBERNATION_PLATFORM,
	HIBERNATION_SHUTDOWN,
	HIBERNATION_REBOOT,
	HIBERNATION_SUSPEND,
	__HIBERNATION_AFTER_LAST
};
#define HIBERNATION_MAX (__HIBERNATION_AFTER_LAST - 1)
#define HIBERNATION_FIRST (HIBERNATION_INVALID + 1)

// Bits of the swap header's image flags.
#define IMAGE_FLAG_PLATFORM 1
#define IMAGE_FLAG_NOCOMPRESS 2
#define IMAGE_FLAG_CRC32 4

// Slots of one swap area are allocated from the snapshot device only below this index.
#define MAX_SWAPFILES 29

extern "C" {
extern int hibernation_mode;
// The platform's registered hooks (hibernation_set_ops), none when the platform has none.
extern const struct platform_hibernation_ops *hibernation_ops;
extern int in_suspend;
extern bool freezer_test_done;
extern dev_t swsusp_resume_device;
extern u64 swsusp_resume_block;
extern atomic_t snapshot_device_available;

int hibernation_snapshot(int platform_mode);
int hibernation_restore(int platform_mode);
int hibernation_platform_enter(void);
void hibernation_debug_sleep(void);
extern unsigned int hibernation_debug_wait_ms;
extern int pm_test_delay;
int software_resume(void);
// Adds disk, resume, image_size and reserved_size to /sys/power; called by pm_init.
int pm_disk_init(void);

// The image in the resume swap area (swap.cc).
int swsusp_write(unsigned int flags);
int swsusp_check(void);
int swsusp_read(unsigned int *flags_p);
// Closes the resume device that swsusp_check opened for reading.
void swsusp_close(void);
int swsusp_unmark(void);
u64 alloc_swapdev_block(int swap);
void free_all_swap_pages(int swap);
int swsusp_swap_in_use(void);
}
