// Amiga rigid disk blocks: an "RDSK" block in the first 16 sectors heads a chain of "PART"
// blocks, each describing a partition in cylinders of its own geometry.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include "check.h"

#define IDNAME_RIGIDDISK 0x5244534b // "RDSK"
#define IDNAME_PARTITION 0x50415254 // "PART"
#define RDB_ALLOCATION_LIMIT 16

// The checksum of a block (its own length in words at byte 4) treating the word at `skip`
// bytes as zero; a valid block sums to 0.
static u32 rdb_sum(const unsigned char *data, int skip)
{
	unsigned int n = part_be32(data + 4) & 0x7f;
	u32 sum = 0;

	for (unsigned int i = 0; i < n; i++)
		if ((int)(4 * i) != skip)
			sum += part_be32(data + 4 * i);
	return sum;
}

int amiga_partition(struct parsed_partitions *state)
{
	const char *disk = state->disk->disk_name;
	Sector sect;
	unsigned char *data;
	int blk, res = 0, slot = 1;
	u32 blksize, part;
	u64 factor;

	for (blk = 0;; blk++, put_dev_sector(sect)) {
		if (blk == RDB_ALLOCATION_LIMIT)
			return 0;
		data = read_part_sector(state, blk, &sect);
		if (!data) {
			if (warn_no_part)
				printk(KERN_ERR "Dev %s: unable to read RDB block %d\n", disk, blk);
			return -1;
		}
		if (part_be32(data) != IDNAME_RIGIDDISK)
			continue;
		if (!rdb_sum(data, -1))
			break;
		// Some tools write a word in the block after summing it.
		if (!rdb_sum(data, 0xdc)) {
			printk(KERN_ERR "Trashed word at 0xd0 in block %d ignored in checksum "
					"calculation\n", blk);
			break;
		}
		printk(KERN_ERR "Dev %s: RDB in block %d has bad checksum\n", disk, blk);
	}

	blksize = part_be32(data + 16);
	part = part_be32(data + 28);
	put_dev_sector(sect);
	// Blocks are read as whole sectors: any other size would place them between sectors.
	if (!blksize || blksize % 512)
		return 0;
	factor = blksize / 512;
	pp_append(state, " RDSK (%u)", blksize);

	for (int n = 0; (s32)part > 0 && n < RDB_ALLOCATION_LIMIT; n++) {
		const unsigned char *env;
		u64 cyl_blocks, start, size;
		s64 cyls;
		u32 dostype;

		data = read_part_sector(state, part * factor, &sect);
		if (!data) {
			if (warn_no_part)
				printk(KERN_ERR "Dev %s: unable to read partition block %u\n", disk, part);
			res = -1;
			goto done;
		}
		part = part_be32(data + 16);
		if (part_be32(data) != IDNAME_PARTITION || rdb_sum(data, -1)) {
			put_dev_sector(sect);
			continue;
		}
		env = data + 128;
		cyls = (s64)part_be32(env + 4 * 10) - part_be32(env + 4 * 9) + 1;
		// Geometry of up to 2^32 on each axis: products that do not fit are no partition.
		if (cyls <= 0 ||
		    __builtin_mul_overflow((u64)part_be32(env + 4 * 3), part_be32(env + 4 * 5),
					   &cyl_blocks) ||
		    __builtin_mul_overflow(cyl_blocks, factor, &cyl_blocks) ||
		    __builtin_mul_overflow(cyl_blocks, (u64)cyls, &size) ||
		    __builtin_mul_overflow(cyl_blocks, (u64)part_be32(env + 4 * 9), &start) ||
		    !size) {
			put_dev_sector(sect);
			continue;
		}
		put_partition(state, slot++, start, size);
		dostype = part_be32(env + 4 * 16);
		if ((dostype & 0xff) < 32)
			pp_append(state, " (%c%c%c^%c)", dostype >> 24, (dostype >> 16) & 0xff,
				  (dostype >> 8) & 0xff, (dostype & 0xff) + 64);
		else
			pp_append(state, " (%c%c%c%c)", dostype >> 24, (dostype >> 16) & 0xff,
				  (dostype >> 8) & 0xff, dostype & 0xff);
		pp_append(state, "(res %u spb %u)", part_be32(env + 4 * 6), part_be32(env + 4 * 4));
		res = 1;
		put_dev_sector(sect);
	}
done:
	pp_append(state, "\n");
	return res;
}
