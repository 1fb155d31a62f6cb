// Sun disklabels: eight entries in cylinders under an XOR checksum, with the optional table of
// contents that carries each partition's id.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include "check.h"

// Accepts sector 0 by magic and checksum, then turns each used entry's start cylinder into a
// sector for put_partition. The ids only set flags, so a label without a usable table of contents
// still yields its partitions.
#define SUN_LABEL_MAGIC 0xdabe
#define SUN_VTOC_SANITY 0x600ddeee
#define SUN_WHOLE_DISK 5
#define SUN_LINUX_RAID 0xfd

int sun_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);
	unsigned int csum = 0, version, nparts, sanity, infos;
	u64 spc;
	bool use_vtoc;

	if (!data)
		return -1;
	if (part_be16(data + 508) != SUN_LABEL_MAGIC) {
		put_dev_sector(sect);
		return 0;
	}
	for (int i = 0; i < 256; i++)
		csum ^= part_be16(data + 2 * i);
	if (csum) {
		printk("Dev %s Sun disklabel: Csum bad, label corrupted\n", state->disk->disk_name);
		put_dev_sector(sect);
		return 0;
	}
	version = part_be32(data + 128);
	nparts = part_be16(data + 140);
	sanity = part_be32(data + 188);
	use_vtoc = sanity == SUN_VTOC_SANITY && version == 1 && nparts <= 8;
	// With nparts 3, entries 3 to 7 are still added but get no flags from an id.
	infos = use_vtoc ? nparts : 8;
	// When all three fields are zero the ids are read anyway, for all eight entries, since infos
	// is already 8 here.
	if (!sanity && !version && !nparts)
		use_vtoc = true;
	// Cylinders of up to 2^32 sectors each: the products need 64 bits.
	spc = (u64)part_be16(data + 436) * part_be16(data + 438);
	for (unsigned int i = 0; i < 8; i++) {
		const unsigned char *p = data + 444 + 8 * i;
		u32 num_sectors = part_be32(p + 4);
		int n = i + 1;

		if (!num_sectors)
			continue;
		// Only the start is in cylinders, the size is in sectors: with 16 * 63 = 1008 sectors per
		// cylinder, start 10 becomes sector 10080.
		put_partition(state, n, part_be32(p) * spc, num_sectors);
		if (n >= state->limit)
			continue;
		state->parts[n].flags = 0;
		if (use_vtoc && i < infos) {
			unsigned int id = part_be16(data + 142 + 4 * i);

			if (id == SUN_LINUX_RAID)
				state->parts[n].flags |= PART_FLAG_RAID;
			else if (id == SUN_WHOLE_DISK)
				state->parts[n].flags |= PART_FLAG_WHOLE_DISK;
		}
	}
	put_dev_sector(sect);
	pp_append(state, "\n");
	return 1;
}
