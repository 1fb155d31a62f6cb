// SGI volume headers: a big-endian label in sector 0 whose words sum to zero, sixteen entries.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include "check.h"

// Checks the magic and then the checksum before any entry of sector 0 reaches put_partition; a
// failed read gives -1, a label that does not pass 0, an accepted one 1.
#define SGI_LABEL_MAGIC 0x0be5a941
#define SGI_RAID_TYPE 0xfd

int sgi_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);
	u32 csum = 0;

	if (!data)
		return -1;
	if (part_be32(data) != SGI_LABEL_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0; i < 128; i++)
		csum += part_be32(data + 4 * i);
	if (csum) {
		printk(KERN_WARNING "Dev %s SGI disklabel: csum bad, label corrupted\n",
		       state->disk->disk_name);
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0; i < 16; i++) {
		const unsigned char *p = data + 312 + 12 * i;
		u32 blocks = part_be32(p), first = part_be32(p + 4);

		// An empty entry still uses up its number: with entry 0 empty, entry 1 remains partition
		// 2.
		if (!blocks)
			continue;
		put_partition(state, i + 1, first, blocks);
		// This writes to parts directly, so it needs its own check against limit.
		if (part_be32(p + 8) == SGI_RAID_TYPE && i + 1 < state->limit)
			state->parts[i + 1].flags = PART_FLAG_RAID;
	}
	put_dev_sector(sect);
	pp_append(state, "\n");
	return 1;
}
