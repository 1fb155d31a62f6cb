// Ultrix labels: eight entries in the last 72 bytes of sector 31.
#include <norvo/kernel.h>
#include "check.h"

#define ULTRIX_PT_MAGIC 0x032957
#define ULTRIX_PT_VALID 1

int ultrix_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 31, &sect);
	const unsigned char *label;

	if (!data)
		return -1;
	label = data + 440;
	if (part_le32(label) != ULTRIX_PT_MAGIC || part_le32(label + 4) != ULTRIX_PT_VALID) {
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0; i < 8; i++) {
		s32 nblocks = (s32)part_le32(label + 8 + 8 * i);

		// A negative count would be taken for a size near 2^64 sectors: it describes nothing.
		if (nblocks > 0)
			put_partition(state, i + 1, part_le32(label + 12 + 8 * i), nblocks);
	}
	put_dev_sector(sect);
	pp_append(state, "\n");
	return 1;
}
