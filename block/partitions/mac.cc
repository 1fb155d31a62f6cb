// Apple partition maps: the driver descriptor ("ER") in sector 0 gives the block size, and
// the map's "PM" entries follow one a block from block 1.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include "check.h"

#define MAC_DRIVER_MAGIC 0x4552
#define MAC_PARTITION_MAGIC 0x504d
// The bytes of a map entry read here: up to the end of its type text.
#define MAC_ENTRY_BYTES 80

// Entries sit one a block: a block size that would put one across two sectors (or all at the
// descriptor) is no map this parser can read.
static bool mac_block_size_ok(unsigned int secsize)
{
	return secsize && (secsize % 512 == 0 || (512 % secsize == 0 && secsize >= MAC_ENTRY_BYTES));
}

static const unsigned char *mac_entry(struct parsed_partitions *state, u64 pos, Sector *sect)
{
	unsigned char *d = read_part_sector(state, pos / 512, sect);

	return d ? d + pos % 512 : NULL;
}

int mac_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);
	const unsigned char *part;
	unsigned int secsize, blocks_in_map;
	int res = 1;

	if (!data)
		return -1;
	if (part_be16(data) != MAC_DRIVER_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	secsize = part_be16(data + 2);
	put_dev_sector(sect);
	if (!mac_block_size_ok(secsize))
		return 0;
	part = mac_entry(state, secsize, &sect);
	if (!part)
		return -1;
	if (part_be16(part) != MAC_PARTITION_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	blocks_in_map = part_be32(part + 4);
	put_dev_sector(sect);
	if ((s32)blocks_in_map < 0 || blocks_in_map >= 256)
		return 0;
	if ((int)blocks_in_map >= state->limit)
		blocks_in_map = state->limit - 1;

	pp_append(state, " [mac]");
	for (unsigned int slot = 1; slot <= blocks_in_map; slot++) {
		part = mac_entry(state, (u64)slot * secsize, &sect);
		if (!part) {
			res = -1;
			break;
		}
		if (part_be16(part) != MAC_PARTITION_MAGIC) {
			put_dev_sector(sect);
			break;
		}
		put_partition(state, slot, (u64)part_be32(part + 8) * (secsize / 512),
			      (u64)part_be32(part + 12) * (secsize / 512));
		if (!strncasecmp((const char *)part + 48, "Norvo_RAID", 10))
			state->parts[slot].flags = PART_FLAG_RAID;
		put_dev_sector(sect);
	}
	if (res < 0)
		return res;
	pp_append(state, "\n");
	return 1;
}
