// Rio Karma tables: two entries in sector 0, marked by 0xAB56 where a boot record has its
// signature.
#include <norvo/kernel.h>
#include "check.h"

#define KARMA_LABEL_MAGIC 0xab56
#define KARMA_FS_TYPE 0x4d

int karma_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);

	if (!data)
		return -1;
	if (part_le16(data + 510) != KARMA_LABEL_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0; i < 2 && i + 1 < state->limit; i++) {
		const unsigned char *p = data + 270 + 16 * i;
		u32 size = part_le32(p + 12);

		if (p[4] == KARMA_FS_TYPE && size)
			put_partition(state, i + 1, part_le32(p + 8), size);
	}
	put_dev_sector(sect);
	pp_append(state, "\n");
	return 1;
}
