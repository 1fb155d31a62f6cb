// Atari AHDI root sectors: four primary entries, "XGM" chains of extended records, and ICD's
// eight further entries.
#include <norvo/kernel.h>
#include <norvo/ctype.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include "check.h"

// Requires a plausible primary entry in sector 0 before claiming the disk, then passes the active
// entries to put_partition under running slot numbers. An entry with the id XGM is followed as a
// chain of sectors, each holding one partition and perhaps a link to the next. The entries at byte
// 342 are tried only when no chain was met. The root sector is held throughout, since later passes
// still read it.
struct ahdi_entry {
	u8 flg;
	char id[3];
	u32 st;
	u32 siz;
};

static struct ahdi_entry ahdi_entry(const unsigned char *p)
{
	struct ahdi_entry e;

	e.flg = p[0];
	memcpy(e.id, p + 1, 3);
	e.st = part_be32(p + 4);
	e.siz = part_be32(p + 8);
	return e;
}

static bool valid_id(const struct ahdi_entry &e)
{
	return isalnum(e.id[0]) && isalnum(e.id[1]) && isalnum(e.id[2]);
}

static bool is_xgm(const struct ahdi_entry &e)
{
	return !memcmp(e.id, "XGM", 3);
}

static bool is_icd_id(const char *id)
{
	static const char ids[][4] = { "GEM", "BGM", "NVO", "SWP", "RAW" };

	for (const auto &s : ids)
		if (!memcmp(id, s, 3))
			return true;
	return false;
}

int atari_partition(struct parsed_partitions *state)
{
	Sector sect;
	unsigned char *data = read_part_sector(state, 0, &sect);
	u64 hd_size = part_dev_bytes(state) >> 9;
	bool plausible = false, part_fmt = false;
	int slot = 1, i;

	if (!data)
		return -1;
	for (i = 0; i < 4; i++) {
		struct ahdi_entry e = ahdi_entry(data + 454 + 12 * i);

		// The sum needs 64 bits: start 100 with size 0xFFFFFFFF would wrap to 99 and pass.
		if ((e.flg & 1) && valid_id(e) && e.st <= hd_size && (u64)e.st + e.siz <= hd_size) {
			plausible = true;
			break;
		}
	}
	if (!plausible) {
		put_dev_sector(sect);
		return 0;
	}

	pp_append(state, " AHDI");
	// An inactive entry still uses its slot: plain entries 0 and 2 alone become partitions 1 and
	// 3.
	for (i = 0; i < 4 && slot < state->limit; i++, slot++) {
		struct ahdi_entry pi = ahdi_entry(data + 454 + 12 * i);
		u64 partsect, extensect;

		if (!(pi.flg & 1))
			continue;
		if (!is_xgm(pi)) {
			put_partition(state, slot, pi.st, pi.siz);
			continue;
		}
		part_fmt = true;
		pp_append(state, " XGM<");
		partsect = extensect = pi.st;
		// Each record names the next; the partition numbers bound the walk.
		for (;;) {
			Sector xsect;
			unsigned char *xd = read_part_sector(state, partsect, &xsect);
			struct ahdi_entry first, second;

			if (!xd) {
				printk(" block %ld read failed\n", (long)partsect);
				put_dev_sector(sect);
				return -1;
			}
			first = ahdi_entry(xd + 454);
			second = ahdi_entry(xd + 454 + 12);
			put_dev_sector(xsect);
			if (!(first.flg & 1)) {
				printk("\nFirst sub-partition in extended partition is not valid!\n");
				break;
			}
			put_partition(state, slot, partsect + first.st, first.siz);
			if (!(second.flg & 1))
				break;
			if (!is_xgm(second)) {
				printk("\nID of extended partition is not XGM!\n");
				break;
			}
			// Links count from the start of the extended area, but first.st counts from the
			// current record. With the area at 1000, a link of 500 leads to sector 1500, where a
			// first.st of 1 gives 1501.
			partsect = extensect + second.st;
			// The last record's slot is stepped over by the outer loop.
			if (++slot == state->limit) {
				printk("\nMaximum number of partitions reached!\n");
				break;
			}
		}
		pp_append(state, " >");
	}

	if (!part_fmt && is_icd_id((const char *)data + 342 + 1)) {
		pp_append(state, " ICD<");
		for (i = 0; i < 8 && slot < state->limit; i++, slot++) {
			struct ahdi_entry e = ahdi_entry(data + 342 + 12 * i);

			if ((e.flg & 1) && is_icd_id(e.id))
				put_partition(state, slot, e.st, e.siz);
		}
		pp_append(state, " >");
	}
	put_dev_sector(sect);
	pp_append(state, "\n");
	return 1;
}
