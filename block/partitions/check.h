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
// The "gpt" boot word: GPT without a protective MBR, and the backup tried at the last block.
extern bool force_gpt;

extern "C" {
struct parsed_partitions *check_partition(struct gendisk *disk, struct block_device *bdev);
void free_partitions(struct parsed_partitions *state);
void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size);
int msdos_partition(struct parsed_partitions *state);
int efi_partition(struct parsed_partitions *state);
int ldm_partition(struct parsed_partitions *state);
int adfspart_check_ICS(struct parsed_partitions *state);
int sgi_partition(struct parsed_partitions *state);
int osf_partition(struct parsed_partitions *state);
int sun_partition(struct parsed_partitions *state);
int amiga_partition(struct parsed_partitions *state);
int atari_partition(struct parsed_partitions *state);
int mac_partition(struct parsed_partitions *state);
int ultrix_partition(struct parsed_partitions *state);
int karma_partition(struct parsed_partitions *state);
// The size of the disk being read in bytes: its device inode's, or the disk's capacity when
// the probe has no device (the suites' disks in memory).
u64 part_dev_bytes(struct parsed_partitions *state);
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

static inline u64 part_le64(const unsigned char *p)
{
	return part_le32(p) | ((u64)part_le32(p + 4) << 32);
}

static inline unsigned int part_be32(const unsigned char *p)
{
	return ((unsigned int)p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

static inline unsigned int part_be16(const unsigned char *p)
{
	return (p[0] << 8) | p[1];
}

static inline u64 part_be64(const unsigned char *p)
{
	return ((u64)part_be32(p) << 32) | part_be32(p + 4);
}
