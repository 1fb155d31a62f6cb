// What every partition-table parser shares: the result of a probe, its listing line, and the
// guarded sector reads.
#pragma once
#include <norvo/genhd.h>

struct parsed_partitions {
	struct block_device *bdev;
	char name[BDEVNAME_SIZE];
	struct {
		sector_t from;
		sector_t size;
		int flags;
		bool has_info;
		struct partition_meta_info info;
	} *parts;
	int next;
	int limit;
	bool access_beyond_eod;
	char *pp_buf;
	// The disk being read: its capacity bounds every read (cached from bdev).
	struct gendisk *disk;
	// The logical block size of the disk's queue in bytes, 0 when it reports none.
	unsigned int logical_block_size;
};

extern int warn_no_part;

extern "C" {
struct parsed_partitions *check_partition(struct gendisk *disk, struct block_device *bdev);
void free_partitions(struct parsed_partitions *state);
void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size);
int msdos_partition(struct parsed_partitions *state);
unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p);
// Appends to the listing, never past its page.
void pp_append(struct parsed_partitions *state, const char *fmt, ...) __printf(2, 3);
}

// Where the parsers' sectors come from: the block device's page cache, or a suite's table in
// memory.
typedef unsigned char *part_sector_reader_t(struct parsed_partitions *state, sector_t n,
					    Sector *p);
extern part_sector_reader_t *part_sector_reader;

// Bytes of sectors read by the parsers live in pages; the release drops the page.
static inline unsigned int part_le32(const unsigned char *p)
{
	return p[0] | (p[1] << 8) | (p[2] << 16) | ((unsigned int)p[3] << 24);
}

static inline unsigned int part_le16(const unsigned char *p)
{
	return p[0] | (p[1] << 8);
}
