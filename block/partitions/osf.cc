// OSF/1 disklabels: the BSD label layout at byte 64 of sector 0, with up to 18 entries.
#include <norvo/kernel.h>
#include "check.h"

// Takes sector 0 as a label only if both magic words match and the entry count fits, then hands
// each nonempty entry to put_partition.
#define DISKLABELMAGIC 0x82564557
#define OSF_MAXPARTITIONS 18

int osf_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);
	const unsigned char *label;
	unsigned int npartitions;

	if (!data)
		return -1;
	label = data + 64;
	npartitions = part_le16(label + 138);
	// Eighteen entries end at byte 64 + 148 + 18 * 16 = 500, so the cap keeps the loop's reads
	// inside the sector.
	if (part_le32(label) != DISKLABELMAGIC || part_le32(label + 132) != DISKLABELMAGIC ||
	    npartitions > OSF_MAXPARTITIONS) {
		put_dev_sector(sect);
		return 0;
	}
	for (unsigned int i = 0; i < npartitions && (int)i + 1 < state->limit; i++) {
		const unsigned char *p = label + 148 + 16 * i;
		u32 size = part_le32(p);

		if (size)
			put_partition(state, i + 1, part_le32(p + 4), size);
	}
	put_dev_sector(sect);
	pp_append(state, "\n");
	return 1;
}
