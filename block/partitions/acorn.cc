// Acorn ICS tables: eight-byte entries in sector 0 under an additive checksum; a negative size
// marks a partition of another system, which may start with a mark sector of its own.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include "check.h"

// The entries that fit before the checksum at byte 508.
#define ICS_MAX_ENTRIES 63

static bool valid_ics_sector(const unsigned char *data)
{
	u32 sum = 0x50617274;

	for (int i = 0; i < 508; i++)
		sum += data[i];
	return sum == part_le32(data + 508);
}

// A partition of another system opens with a sector naming it; the data follows that sector.
static bool ics_other_mark(struct parsed_partitions *state, sector_t start)
{
	Sector sect;
	unsigned char *d = read_part_sector(state, start, &sect);
	bool ret;

	if (!d)
		return false;
	ret = !memcmp(d, "NorvoPart", 9);
	put_dev_sector(sect);
	return ret;
}

int adfspart_check_ICS(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);
	int slot = 1;

	if (!data)
		return -1;
	if (!valid_ics_sector(data)) {
		put_dev_sector(sect);
		return 0;
	}
	pp_append(state, " [ICS]");
	for (int i = 0; i < ICS_MAX_ENTRIES && slot < state->limit; i++) {
		const unsigned char *p = data + 8 * i;
		sector_t start = part_le32(p);
		s64 size = (s32)part_le32(p + 4);

		if (size == 0)
			break;
		if (size < 0) {
			size = -size;
			if (size > 1 && ics_other_mark(state, start)) {
				start += 1;
				size -= 1;
			}
		}
		if (size)
			put_partition(state, slot++, start, size);
	}
	put_dev_sector(sect);
	pp_append(state, "\n");
	return 1;
}
