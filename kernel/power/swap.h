// The on-disk records of a hibernation image in a swap area, and the page-level pieces of its
// writer and reader that the tests drive directly.
#pragma once
#include <norvo/types.h>
#include <norvo/fs.h>

struct bio;

#define SWAP_SIG_V1 "SWAP-SPACE"
#define SWAP_SIG_V2 "SWAPSPACE2"
// Nine characters and their NUL fill the ten bytes of the signature field.
#define HIBERNATE_SIG "S1SUSPEND"

#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3)

// The resume area's header page: the area's own header data, then where the image is.
struct swsusp_header {
	char reserved[PAGE_SIZE - 20 - sizeof(u64) - sizeof(int) - sizeof(u32)];
	u32 crc32;
	u64 image;
	unsigned int flags;
	char orig_sig[10];
	char sig[10];
} __attribute__((packed));
static_assert(sizeof(struct swsusp_header) == PAGE_SIZE);
static_assert(__builtin_offsetof(struct swsusp_header, image) == 4064);
static_assert(__builtin_offsetof(struct swsusp_header, sig) == 4086);

#define MAP_PAGE_ENTRIES (PAGE_SIZE / sizeof(u64) - 1)

// One page of the chain that lists the image's pages in stream order.
struct swap_map_page {
	u64 entries[MAP_PAGE_ENTRIES];
	u64 next_swap;
};
static_assert(sizeof(struct swap_map_page) == PAGE_SIZE);

struct swap_map_page_list {
	struct swap_map_page *map;
	struct swap_map_page_list *next;
	u64 offset; // where map was read from, to see a chain come back on itself
};

// The cursor of a writer or a reader.
struct swap_map_handle {
	struct swap_map_page *cur;
	struct swap_map_page_list *maps;
	u64 cur_swap;
	u64 first_sector;
	unsigned int k;
	unsigned long reqd_free_pages;
	u32 crc32;
};

struct snapshot_handle;

// Where the writer takes the stream from and the reader hands it to: the snapshot, or a test's
// own stream.
struct swsusp_stream_ops {
	unsigned long (*image_size)(void);
	int (*read_next)(struct snapshot_handle *handle);
	int (*write_next)(struct snapshot_handle *handle);
	void (*write_finalize)(struct snapshot_handle *handle);
	int (*image_loaded)(struct snapshot_handle *handle);
};

extern "C" {
extern const struct swsusp_stream_ops *swsusp_stream;

int hib_bio_read_page(u64 page_off, void *addr, struct bio **bio_chain);
int hib_bio_write_page(u64 page_off, void *addr, struct bio **bio_chain);
int hib_wait_on_bio_chain(struct bio **bio_chain);
int swap_write_page(struct swap_map_handle *handle, void *buf, struct bio **bio_chain);
int swap_read_page(struct swap_map_handle *handle, void *buf, struct bio **bio_chain);
// Releases the resume device opened with mode.
void swsusp_close_mode(fmode_t mode);
}
