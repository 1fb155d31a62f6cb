// The buffer head: one file-system block inside a page, and the answer of a block-mapping
// callback.
//
// STAND-IN: only the record and its state bits; the buffer cache that allocates, rings and
// submits them comes with the block layer.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/atomic.h>
#include <norvo/bitops.h>

struct page;
struct block_device;
struct address_space;
struct buffer_head;

typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

enum bh_state_bits {
	BH_Uptodate,
	BH_Dirty,
	BH_Lock,
	BH_Req,
	BH_Uptodate_Lock,
	BH_Mapped,
	BH_New,
	BH_Async_Read,
	BH_Async_Write,
	BH_Delay,
	BH_Boundary,
	BH_Write_EIO,
	BH_Unwritten,
	BH_Quiet,
	BH_Meta,
	BH_Prio,
	BH_Defer_Completion,
	BH_PrivateStart,
};

struct buffer_head {
	unsigned long b_state;
	struct buffer_head *b_this_page;
	struct page *b_page;
	u64 b_blocknr; // in units of b_size
	size_t b_size;
	char *b_data;
	struct block_device *b_bdev;
	bh_end_io_t *b_end_io;
	void *b_private;
	struct list_head b_assoc_buffers;
	struct address_space *b_assoc_map;
	atomic_t b_count;
};

static inline bool buffer_mapped(const struct buffer_head *bh)
{
	return test_bit(BH_Mapped, &bh->b_state);
}
