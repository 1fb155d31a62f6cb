// Test fixture of the block suites: a disk over memory with one partition, reached through a
// bio-based queue (make_request) or a request_fn queue, which records what reaches the driver
// and can hold requests, fail them or complete them through the BLOCK softirq.
#pragma once
#include "blk.h"
#include <norvo/genhd.h>
#include <norvo/ktest.h>

#define BLK_FIX_SECTORS 8192 // what the disk reports; only the first BLK_FIX_MEM bytes hold data
#define BLK_FIX_MEM (64 * 1024)
#define BLK_FIX_PART_START 2048
#define BLK_FIX_PART_SECTORS 4096
#define BLK_FIX_LOG 40

enum blk_fix_mode {
	BLK_FIX_BIO, // make_request_fn: bios end at once
	BLK_FIX_RQ, // request_fn queue with the default scheduler
};

struct blk_fix_rec {
	sector_t sector;
	unsigned int bytes;
	u64 flags; // bi_rw or cmd_flags
	unsigned int nbios;
	unsigned int bio_flags; // of the first bio
};

struct blk_fix {
	struct gendisk disk;
	struct inode inode, pinode;
	struct block_device bdev, pbdev;
	struct hd_struct part;
	struct disk_part_tbl *ptbl;
	struct request_queue *q;
	spinlock_t lock;
	char *mem;

	// What reached the driver, in order.
	struct blk_fix_rec log[BLK_FIX_LOG];
	int nlog;
	int rfn_calls;
	// Driver behaviour.
	bool hold; // keep fetched requests on held instead of ending them
	int fail; // error to end requests with
	bool softirq; // end through blk_complete_request
	bool no_fetch; // request_fn takes nothing
	struct list_head held;
	// Bio-based mode: a stacking driver's bios to pass on, and the nesting seen.
	int depth, max_depth;
	int done_cpu; // where the last softirq completion ran
};

// A bio's completion as the tests see it.
struct blk_fix_done {
	int calls;
	int error;
};

extern "C" {
struct blk_fix *blk_fix_create(enum blk_fix_mode mode);
void blk_fix_destroy(struct blk_fix *f);
// A bio of nr_pages pages (each with len bytes at offset 0) at sector, ending into done.
struct bio *blk_fix_bio(struct blk_fix *f, struct block_device *bdev, sector_t sector,
			unsigned int nr_pages, unsigned int len, struct blk_fix_done *done);
// Ends every held request with error (the queue lock is taken).
void blk_fix_end_held(struct blk_fix *f, int error);
int blk_fix_nheld(struct blk_fix *f);
}
