// GUID partition tables over disks in memory: which copy is used and what is said about the
// other, entries by position with their GUID and name, the protective MBR and the "gpt" word,
// and headers whose sizes, counts or entries do not fit the disk.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/genhd.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/crc32.h>
#include <norvo/vmalloc.h>
#include "check.h"
#include "msdos_fixture.h"

namespace {

// Builds small GPT disks in memory from a table of cases, probes them and compares the partitions,
// listing and log with what each case expects. kt_build_gpt lays down the MBR, then both headers
// and their arrays, all from one kt_gpt description. gpt_one attaches that image as the source of
// sectors, runs the probe and detaches it before checking anything. The force_gpt word is global,
// so it is set for the probe and put back afterwards. A second test looks at the GUID text and
// names, which the table does not cover.
enum kt_pmbr { PMBR_NONE, PMBR_PROTECTIVE, PMBR_HYBRID };
// COPY_BAD_CRC spoils the header only; its entry array is still written whole. COPY_ABSENT leaves
// out both.
enum kt_copy { COPY_GOOD, COPY_BAD_CRC, COPY_ABSENT };

// Start and end are logical blocks, both inclusive, so equal values describe one block.
struct kt_gpt_entry {
	int idx; // position in the array; -1 ends the list
	u64 start, end;
	bool raid;
	const char *name;
};

// An expected partition in 512-byte sectors, whatever the block size of the case. An unused
// element has n of 0, which never matches because the comparison starts at partition 1.
struct kt_gpt_part {
	int n;
	sector_t from, size;
	int flags;
};

// The cases fill this by position, so a field added or moved here must be added or moved in every
// initialiser too.
struct kt_gpt {
	const char *what;
	u64 capacity; // 512-byte sectors
	unsigned int bs;
	int minors;
	enum kt_pmbr pmbr;
	enum kt_copy primary, backup;
	bool force;
	// These go into the headers unaltered, even when they are invalid, as that is what several
	// cases are about.
	u32 nents, entsize, hsize;
	u64 backup_lba; // 0: the last block
	u64 entries_lba; // of the primary; 0: 2
	struct kt_gpt_entry ents[4];
	// What the probe gives.
	bool found;
	const char *listing;
	struct kt_gpt_part parts[4];
	const char *said[3];	// texts the log must hold
	const char *unsaid[2];	// texts it must not
};

} // namespace

// Kept apart from the parser's own raid_guid: if the two differ, the entry is still found but its
// PART_FLAG_RAID is missing and the case fails.
static const unsigned char kt_raid_type[16] = {
	0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
	0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e,
};

// Must stay the same formula as efi_crc32 in the parser, all ones in and inverted out, or every
// copy built here is refused.
static u32 kt_crc(const unsigned char *p, size_t len)
{
	return crc32(~0U, p, len) ^ ~0U;
}

// The entry array as the header describes it, with its CRC over the product of count and size
// as a 32-bit tool computes it.
static unsigned char *kt_gpt_array(const struct kt_gpt *g, u32 *crc, size_t *len)
{
	u32 bytes = g->nents * g->entsize;
	// Caps the memory for arrays that are only claimed: 4096 entries of 128 bytes are 524288
	// bytes, of which 65536 are built. The CRC then covers just those, which does no harm where
	// the parser refuses the array before reading it.
	size_t have = bytes < 64 * 1024 ? bytes : 64 * 1024;
	unsigned char *a = (unsigned char *)vzalloc(have ? have : 1);

	if (!a)
		return NULL;
	for (const struct kt_gpt_entry *e = g->ents; e < g->ents + 4 && e->idx >= 0; e++) {
		unsigned char *p = a + (size_t)e->idx * g->entsize;

		// Entries that do not fit are left out. With two entries of 256 bytes, index 2 would end
		// at 768, past the 512 available.
		if ((size_t)(e->idx + 1) * g->entsize > have)
			continue;
		// The type must not be all zeros, or is_pte_valid takes the entry for unused. The gaps in
		// the array stay zero and are skipped for that reason.
		if (e->raid)
			memcpy(p, kt_raid_type, 16);
		else
			memset(p, 0x5a, 16);
		// Gives each position its own unique GUID: index 2 gets the bytes 0x20 to 0x2f, which
		// gpt_entry_info expects to see as text.
		for (int i = 0; i < 16; i++)
			p[16 + i] = (e->idx << 4) + i;
		kt_put64(p + 32, e->start);
		kt_put64(p + 40, e->end);
		// The byte 0xc1 stands for U+0141, a character whose high byte is not zero; other bytes
		// become the code unit of the same value.
		for (int i = 0; e->name && e->name[i]; i++)
			kt_put16(p + 56 + 2 * i, (u8)e->name[i] == 0xc1 ? 0x0141 : (u8)e->name[i]);
	}
	*crc = kt_crc(a, bytes <= have ? bytes : have);
	*len = have;
	return a;
}

// The array's first sectors (the rest reads as zeros) at block lba.
static void kt_put_array(struct kt_image *img, const struct kt_gpt *g, u64 lba,
			 const unsigned char *a, size_t len)
{
	// Blocks become 512-byte sectors here: block 2 is sector 2 with 512-byte blocks and sector 16
	// with 4096-byte ones.
	u64 sect = lba * (g->bs / 512);

	for (size_t off = 0; off < len; off += 512, sect++) {
		size_t n = len - off < 512 ? len - off : 512;
		bool used = false;

		for (size_t i = 0; i < n; i++)
			used |= a[off + i] != 0;
		// Only sectors with content are requested from the image, so a 64 KiB array with one entry
		// takes up a single sector.
		if (!used)
			continue;
		unsigned char *d = kt_image_sector(img, sect);

		if (d)
			memcpy(d, a + off, n);
	}
}

static void kt_put_header(struct kt_image *img, const struct kt_gpt *g, enum kt_copy copy,
			  u64 my, u64 alt, u64 entries, u32 array_crc)
{
	u64 last = g->capacity / (g->bs / 512) - 1;
	unsigned char *h;

	if (copy == COPY_ABSENT)
		return;
	// The header fills only the first 512 bytes of its block; the parser reads the whole block,
	// but its CRC stops at the header size.
	h = kt_image_sector(img, my * (g->bs / 512));
	if (!h)
		return;
	memcpy(h, "EFI PART", 8);
	kt_put32(h + 8, 0x10000);
	kt_put32(h + 12, g->hsize);
	kt_put64(h + 24, my);
	kt_put64(h + 32, alt);
	kt_put64(h + 40, 34);
	// With 8192 sectors the last block is 8191 and the last usable one 8158, leaving 33 blocks for
	// the backup array and header.
	kt_put64(h + 48, last - 33);
	memset(h + 56, 0xd7, 16);
	kt_put64(h + 72, entries);
	kt_put32(h + 80, g->nents);
	kt_put32(h + 84, g->entsize);
	kt_put32(h + 88, array_crc);
	// Written last, so that the sum covers the other fields while its own four bytes are still
	// zero, the state is_gpt_valid restores before checking. The cap keeps a claimed size of 513
	// inside the sector; the parser refuses that size before it looks at the CRC.
	kt_put32(h + 16, kt_crc(h, g->hsize <= 512 ? g->hsize : 512));
	// Byte 60 lies in the disk GUID, so the stored CRC no longer fits while the signature, sizes
	// and positions still read correctly.
	if (copy == COPY_BAD_CRC)
		h[60] ^= 1;
}

static void kt_build_gpt(struct kt_image *img, const struct kt_gpt *g)
{
	u64 last = g->capacity / (g->bs / 512) - 1;
	u64 alt = g->backup_lba ? g->backup_lba : last;
	u64 pent = g->entries_lba ? g->entries_lba : 2;
	unsigned char *a, *mbr;
	size_t len;
	u32 crc;

	if (g->pmbr != PMBR_NONE) {
		mbr = kt_image_sector(img, 0);
		mbr[446 + 4] = 0xee;
		kt_put32(mbr + 446 + 8, 1);
		// Equal to the disk's sectors less one, so is_pmbr_valid has no size mismatch to mention
		// in the log.
		kt_put32(mbr + 446 + 12, (u32)(g->capacity - 1));
		if (g->pmbr == PMBR_HYBRID) {
			// One entry of another type beside the 0xee one is what makes is_pmbr_valid answer
			// hybrid. Its range must not show up in the listing, which comes from the GPT.
			mbr[446 + 16 + 4] = 0x0c;
			kt_put32(mbr + 446 + 16 + 8, 2048);
			kt_put32(mbr + 446 + 16 + 12, 100);
		}
		mbr[510] = 0x55;
		mbr[511] = 0xaa;
	}
	a = kt_gpt_array(g, &crc, &len);
	if (!a)
		return;
	kt_put_header(img, g, g->primary, 1, alt, pent, crc);
	if (g->primary != COPY_ABSENT)
		kt_put_array(img, g, pent, a, len);
	// The backup mirrors the primary: own and alternate positions swap, and its array starts 32
	// blocks before it. Both carry the same array CRC, so compare_gpts finds no difference there.
	kt_put_header(img, g, g->backup, alt, 1, alt - 32, crc);
	if (g->backup != COPY_ABSENT)
		kt_put_array(img, g, alt - 32, a, len);
	vfree(a);
}

// Needed after a short list, because elements left out are zero and would read as an entry at
// position 0. A full list of four ends by its length.
#define KT_ENTS_END { -1, 0, 0, false, NULL }
// Position 1 is left empty, so partition 2 must be missing while 3 and 4 keep their numbers. The
// names hold an unprintable byte and the U+0141 marker, whose escape ends at the x because x is no
// hex digit.
#define KT_THREE_ENTS                                                                              \
	{ { 0, 34, 1000, false, "Boot" }, { 2, 2048, 4095, true, "r\a" },                         \
	  { 3, 4096, 4096, false, "\xc1x" }, KT_ENTS_END }
// Index plus one is the partition number, and the size counts both ends: 34 to 1000 is 967
// sectors.
#define KT_THREE_PARTS                                                                             \
	{ { 1, 34, 967, 0 }, { 3, 2048, 2048, PART_FLAG_RAID }, { 4, 4096, 1, 0 } }

// Without the boot word a bad primary ends the search, as the backup is reached only through the
// primary's alternate_lba; with it, the last block is tried too. Entries are bounded by the last
// block, not the last usable one: on 8192 sectors, 8000 to 8191 is accepted with size 192, while
// an end of 8192 is refused. With 4096-byte blocks, blocks 10 to 19 become sector 80 with size 80.
static const struct kt_gpt gpt_cases[] = {
	{ "entries by position, gaps kept", 8192, 512, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_GOOD,
	  false, 4, 128, 92, 0, 0, KT_THREE_ENTS, true, " ktsda: ktsda1 ktsda3 ktsda4\n",
	  KT_THREE_PARTS, {}, { "GPT:", "Alternate GPT is invalid" } },
	{ "hybrid MBR", 8192, 512, 16, PMBR_HYBRID, COPY_GOOD, COPY_GOOD, false, 4, 128, 92, 0, 0,
	  KT_THREE_ENTS, true, " ktsda: ktsda1 ktsda3 ktsda4\n", KT_THREE_PARTS, {}, {} },
	{ "backup corrupt", 8192, 512, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_BAD_CRC, false, 4, 128,
	  92, 0, 0, KT_THREE_ENTS, true, " ktsda: ktsda1 ktsda3 ktsda4\n", KT_THREE_PARTS,
	  { "Alternate GPT is invalid, using primary GPT." }, { "GPT:" } },
	// Written when the disk had 4096 sectors: the backup is where the end was.
	{ "disk grown", 8192, 512, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_GOOD, false, 4, 128, 92,
	  4095, 0, KT_THREE_ENTS, true, " ktsda: ktsda1 ktsda3 ktsda4\n", KT_THREE_PARTS,
	  { "GPT:Primary header thinks Alt. header is not at the end of the disk.",
	    "GPT:Alternate GPT header not at the end of the disk.",
	    "GPT: Use GNU Parted to correct GPT errors." },
	  { "GPT:Primary header LBA != Alt. header alternate_lba" } },
	{ "primary corrupt", 8192, 512, 16, PMBR_PROTECTIVE, COPY_BAD_CRC, COPY_GOOD, false, 4, 128,
	  92, 0, 0, KT_THREE_ENTS, false, "", {}, {}, { "Primary GPT is invalid" } },
	{ "primary corrupt with gpt", 8192, 512, 16, PMBR_PROTECTIVE, COPY_BAD_CRC, COPY_GOOD,
	  true, 4, 128, 92, 0, 0, KT_THREE_ENTS, true, " ktsda: ktsda1 ktsda3 ktsda4\n",
	  KT_THREE_PARTS, { "Primary GPT is invalid, using alternate GPT." }, {} },
	{ "no protective MBR", 8192, 512, 16, PMBR_NONE, COPY_GOOD, COPY_GOOD, false, 4, 128, 92, 0,
	  0, KT_THREE_ENTS, false, "", {}, {}, {} },
	{ "no protective MBR with gpt", 8192, 512, 16, PMBR_NONE, COPY_GOOD, COPY_GOOD, true, 4,
	  128, 92, 0, 0, KT_THREE_ENTS, true, " ktsda: ktsda1 ktsda3 ktsda4\n", KT_THREE_PARTS,
	  {}, {} },
	{ "header of 93 bytes", 8192, 512, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_GOOD, false, 4, 128,
	  93, 0, 0, KT_THREE_ENTS, true, " ktsda: ktsda1 ktsda3 ktsda4\n", KT_THREE_PARTS, {},
	  {} },
	{ "header larger than its block", 8192, 512, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_GOOD,
	  false, 4, 128, 513, 0, 0, KT_THREE_ENTS, false, "", {}, {}, {} },
	{ "header too small", 8192, 512, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_GOOD, false, 4, 128,
	  91, 0, 0, KT_THREE_ENTS, false, "", {}, {}, {} },
	{ "entries of 256 bytes", 8192, 512, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_GOOD, false, 2,
	  256, 92, 0, 0, KT_THREE_ENTS, false, "", {}, {}, {} },
	// 128 entries, 16 minors: partition 16 cannot exist, so entry 15 is never looked at.
	{ "more entries than minors", 8192, 512, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_GOOD, false,
	  128, 128, 92, 0, 0,
	  { { 14, 100, 199, false, NULL }, { 15, 200, 299, false, NULL }, KT_ENTS_END }, true,
	  " ktsda: ktsda15\n", { { 15, 100, 100, 0 } }, {}, {} },
	// The count times 128 is 2^32 + 128: in 32 bits it is one entry, which the CRC covers.
	{ "entry count wrapping 32 bits", 8192, 512, 256, PMBR_PROTECTIVE, COPY_GOOD, COPY_GOOD,
	  false, 0x2000001, 128, 92, 0, 0, { { 0, 100, 199, false, NULL }, KT_ENTS_END }, false,
	  "", {}, {}, {} },
	// 4096 entries need 1024 sectors from LBA 2 of a 1024-sector disk: refused without
	// reading past its end.
	{ "array larger than the disk", 1024, 512, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_GOOD, false,
	  4096, 128, 92, 0, 0, { { 0, 100, 199, false, NULL }, KT_ENTS_END }, false, "", {},
	  {}, {} },
	{ "array beyond the disk", 4096, 512, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_ABSENT, false, 4,
	  128, 92, 0, 5000, KT_THREE_ENTS, false, "", {}, {}, {} },
	{ "reversed and out-of-range entries", 8192, 512, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_GOOD,
	  false, 4, 128, 92, 0, 0,
	  { { 0, 500, 100, false, NULL }, { 1, 100, 8192, false, NULL },
	    { 2, 9000, 9100, false, NULL }, { 3, 8000, 8191, false, NULL } },
	  true, " ktsda: ktsda4\n", { { 4, 8000, 192, 0 } }, {}, {} },
	// 4096-byte blocks: blocks count eight sectors each.
	{ "4096-byte blocks", 8192 * 8, 4096, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_GOOD, false, 4,
	  128, 92, 0, 0, { { 1, 10, 19, false, NULL }, KT_ENTS_END }, true, " ktsda: ktsda2\n",
	  { { 2, 80, 80, 0 } }, {}, {} },
};

static void gpt_one(struct ktest *t, const struct kt_gpt *g)
{
	struct gendisk *disk = alloc_disk(g->minors);
	struct kt_image *img = kt_image_new();
	struct parsed_partitions *state;
	struct ktest_log log;
	bool saved = force_gpt;
	char listing[256];

	KTEST_ASSERT(t, disk && img);
	strlcpy(disk->disk_name, "ktsda", sizeof(disk->disk_name));
	set_capacity(disk, g->capacity);
	kt_build_gpt(img, g);
	force_gpt = g->force;
	kt_image_attach(img);
	ktest_log_start(&log);
	// With 512-byte blocks the whole parser list runs. Other sizes go to efi_partition alone with
	// the size passed in, and the listing is printed here so that it reaches the log as
	// check_partition's would.
	if (g->bs == 512) {
		state = check_partition(disk, NULL);
	} else {
		int res;

		state = kt_parse(disk, g->bs, efi_partition, &res, listing, sizeof(listing));
		if (state)
			printk(KERN_INFO "%s", listing);
	}
	kt_image_detach();
	force_gpt = saved;
	for (int i = 0; i < 3 && g->said[i]; i++)
		KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, g->said[i]) > 0, "%s: no \"%s\"",
				 g->what, g->said[i]);
	for (int i = 0; i < 2 && g->unsaid[i]; i++)
		KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, g->unsaid[i]) == 0, "%s: \"%s\"",
				 g->what, g->unsaid[i]);
	kt_listing(&log, listing, sizeof(listing), "ktsda");
	KTEST_EXPECT_STREQ(t, listing, g->listing);
	if (!g->found) {
		// NULL, not merely no table: one read past the end would set access_beyond_eod and turn
		// the result into an ERR_PTR of -ENOSPC. This is how the oversized arrays are shown to be
		// refused without being read.
		KTEST_EXPECT_MSG(t, state == NULL, "%s: a table, or an error", g->what);
		if (!IS_ERR_OR_NULL(state))
			free_partitions(state);
	} else {
		KTEST_EXPECT_MSG(t, !IS_ERR_OR_NULL(state), "%s: no table", g->what);
	}
	if (g->found && !IS_ERR_OR_NULL(state)) {
		for (int n = 1; n < state->limit; n++) {
			const struct kt_gpt_part *w = NULL;

			for (int i = 0; i < 4; i++)
				if (g->parts[i].n == n)
					w = &g->parts[i];
			// A partition the case does not name must be empty, which catches entries that were
			// shifted or wrongly accepted.
			if (!w) {
				KTEST_EXPECT_MSG(t, state->parts[n].size == 0, "%s: entry %d set",
						 g->what, n);
				continue;
			}
			KTEST_EXPECT_EQ(t, state->parts[n].from, w->from);
			KTEST_EXPECT_EQ(t, state->parts[n].size, w->size);
			KTEST_EXPECT_EQ(t, state->parts[n].flags, w->flags);
			KTEST_EXPECT(t, state->parts[n].has_info);
		}
		free_partitions(state);
	}
	kfree(img);
	put_disk(disk);
}

static void gpt_tables(struct ktest *t)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(gpt_cases); i++) {
		// Names the case that first turns the test to failed; later failures are told apart by the
		// case name in their own messages.
		bool before = t->failed;

		gpt_one(t, &gpt_cases[i]);
		if (t->failed && !before)
			printk("ktest: failed case %s\n", gpt_cases[i].what);
	}
}

// Each entry's unique GUID in text with its first three fields little-endian, and its name's
// low bytes with what cannot be printed shown as "!".
static void gpt_entry_info(struct ktest *t)
{
	static const struct kt_gpt g = {
		"info", 8192, 512, 16, PMBR_PROTECTIVE, COPY_GOOD, COPY_GOOD, false, 4, 128, 92, 0,
		0, KT_THREE_ENTS, true, "", {}, {}, {},
	};
	struct gendisk *disk = alloc_disk(16);
	struct kt_image *img = kt_image_new();
	struct parsed_partitions *state;

	KTEST_ASSERT(t, disk && img);
	strlcpy(disk->disk_name, "ktsda", sizeof(disk->disk_name));
	set_capacity(disk, g.capacity);
	kt_build_gpt(img, &g);
	kt_image_attach(img);
	state = check_partition(disk, NULL);
	kt_image_detach();
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(state));
	// Entry 0 holds the bytes 00 to 0f. The first three fields are printed in reverse byte order,
	// giving 03020100, 0504 and 0706, and the rest in the order stored.
	KTEST_EXPECT_STREQ(t, state->parts[1].info.uuid, "03020100-0504-0706-0809-0a0b0c0d0e0f");
	KTEST_EXPECT_STREQ(t, state->parts[3].info.uuid, "23222120-2524-2726-2829-2a2b2c2d2e2f");
	KTEST_EXPECT_STREQ(t, (const char *)state->parts[1].info.volname, "Boot");
	// The bell character in the name of entry 2 is not printable, so it appears as "!".
	KTEST_EXPECT_STREQ(t, (const char *)state->parts[3].info.volname, "r!");
	// U+0141 keeps its low byte, 0x41.
	KTEST_EXPECT_STREQ(t, (const char *)state->parts[4].info.volname, "Ax");
	free_partitions(state);
	kfree(img);
	put_disk(disk);
}

KTEST_SUITE(efi_partitions, KTEST_CASE(gpt_tables), KTEST_CASE(gpt_entry_info));
