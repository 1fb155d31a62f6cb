// Dynamic-disk databases built in memory: the disk's own partitions in start order, records
// in pieces, the copies of the headers that may be missing, and databases whose sizes,
// positions or pieces do not hold together.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/genhd.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include "check.h"
#include "msdos_fixture.h"

#define KT_LDM_SECTORS 8192
#define KT_LDM_BASE (KT_LDM_SECTORS - 2048)
#define KT_LDM_START 63
#define KT_VBLK 128
#define KT_VBLK_DATA (KT_VBLK - 16)

namespace {

// A record's fields from byte 0x18 on, as they are written.
struct kt_rec {
	unsigned char b[4 * KT_VBLK_DATA];
	int n;

	void byte(u8 v) { b[n++] = v; }
	void vnum(u64 v, int len = 1)
	{
		byte(len);
		for (int i = len - 1; i >= 0; i--)
			byte(i < 8 ? (u8)(v >> (8 * i)) : 0);
	}
	void vstr(const char *s)
	{
		byte(strlen(s));
		while (*s)
			byte(*s++);
	}
	void zeros(int k)
	{
		while (k--)
			byte(0);
	}
	void be64(u64 v)
	{
		kt_put64be(b + n, v);
		n += 8;
	}
};

struct kt_ldm {
	const char *what;
	void (*build)(struct kt_image *img);
	int result;
	const char *listing;
	struct {
		int n;
		sector_t from, size;
	} parts[3];
	const char *said;
	sector_t count_sector;	// no read of it may happen
};

} // namespace

static const char kt_guid_text[] = "01234567-89ab-CDEF-0123-456789abcdef";
static const unsigned char kt_guid[16] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
					   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef };

static void kt_ldm_privhead(struct kt_image *img, sector_t at)
{
	unsigned char *d = kt_image_sector(img, at);

	memcpy(d, "PRIVHEAD", 8);
	kt_put16be(d + 0x0c, 2);
	kt_put16be(d + 0x0e, 11);
	memcpy(d + 0x30, kt_guid_text, 36);
	kt_put64be(d + 0x11b, KT_LDM_START);
	kt_put64be(d + 0x123, KT_LDM_BASE - KT_LDM_START);
	kt_put64be(d + 0x12b, KT_LDM_BASE);
	kt_put64be(d + 0x133, 2048);
}

static void kt_ldm_toc(struct kt_image *img, sector_t at)
{
	unsigned char *d = kt_image_sector(img, at);

	memcpy(d, "TOCBLOCK", 8);
	strlcpy((char *)d + 0x24, "config", 10);
	kt_put64be(d + 0x2e, 17);
	kt_put64be(d + 0x36, 1000);
	strlcpy((char *)d + 0x46, "log", 10);
	kt_put64be(d + 0x50, 1800);
	kt_put64be(d + 0x58, 100);
}

static unsigned char *kt_ldm_vmdb(struct kt_image *img, u32 vblk_size, u32 last)
{
	unsigned char *d = kt_image_sector(img, KT_LDM_BASE + 17);

	memcpy(d, "VMDB", 4);
	kt_put32be(d + 4, last);
	kt_put32be(d + 8, vblk_size);
	kt_put32be(d + 0x0c, 512);
	kt_put16be(d + 0x10, 1);
	kt_put16be(d + 0x12, 4);
	kt_put16be(d + 0x14, 10);
	return d;
}

// The record as VBLKs from slot `slot` on (four a sector after the VMDB), in `num` pieces of
// group `group`; `skip` is a piece left out. The length word is the fields' length unless given.
static void kt_ldm_record(struct kt_image *img, int slot, u32 group, int num, u8 type, u8 flags,
			  const struct kt_rec &r, int skip = -1, u32 len = 0)
{
	unsigned char full[16 + 4 * KT_VBLK_DATA] = {};

	full[0x12] = flags;
	full[0x13] = type;
	kt_put32be(full + 0x14, len ? len : r.n);
	memcpy(full + 0x18, r.b, r.n);
	for (int k = 0; k < num; k++, slot++) {
		unsigned char *v;

		v = kt_image_sector(img, KT_LDM_BASE + 18 + slot / 4);
		if (!v)
			return;
		v += (slot % 4) * KT_VBLK;
		memcpy(v, "VBLK", 4);
		kt_put32be(v + 4, slot + 1);
		kt_put32be(v + 8, group);
		// A piece left out leaves a free slot.
		if (k == skip)
			continue;
		kt_put16be(v + 0x0c, k);
		kt_put16be(v + 0x0e, num);
		memcpy(v + 16, full + 16 + k * KT_VBLK_DATA, KT_VBLK_DATA);
	}
}

static struct kt_rec kt_disk4(u64 id, const char *name, const unsigned char *guid)
{
	struct kt_rec r = {};

	r.vnum(id);
	r.vstr(name);
	memcpy(r.b + r.n, guid, 16);
	// The length check wants the name's end plus 45.
	r.n += 45;
	return r;
}

static struct kt_rec kt_part(u64 id, u64 start, u64 size, u64 disk, int parent_len = 1,
			     const char *name = "Disk1-01")
{
	struct kt_rec r = {};

	r.vnum(id);
	r.vstr(name);
	r.zeros(12);
	r.be64(start);
	r.be64(0);		// volume offset
	r.vnum(size, 4);
	r.vnum(0x77, parent_len);
	r.vnum(disk);
	return r;
}

// Slots 0-7: a disk group, this disk (5) and another (6), then partitions of this disk at 1000
// and 100 (the database lists them out of order), one of the other disk, and this disk's third
// at 3000 in two pieces.
static void kt_ldm_db(struct kt_image *img, bool vmdb = true)
{
	static const struct kt_entry mbr[] = { { 0, 0, 0x42, 63, KT_LDM_SECTORS - 63 } };
	static const unsigned char other[16] = { 9, 9, 9 };
	struct kt_rec g = {};

	kt_record(img, 0, mbr, 1, 0);
	kt_ldm_privhead(img, 6);
	kt_ldm_privhead(img, KT_LDM_BASE + 1856);
	kt_ldm_privhead(img, KT_LDM_BASE + 2047);
	kt_ldm_toc(img, KT_LDM_BASE + 1);
	kt_ldm_toc(img, KT_LDM_BASE + 2);
	kt_ldm_toc(img, KT_LDM_BASE + 2045);
	kt_ldm_toc(img, KT_LDM_BASE + 2046);
	if (vmdb)
		kt_ldm_vmdb(img, KT_VBLK, 12);
	g.vnum(1);
	g.vstr("grp");
	g.n += 44;
	kt_ldm_record(img, 0, 1, 1, 0x45, 0, g);
	kt_ldm_record(img, 1, 2, 1, 0x44, 0, kt_disk4(5, "Disk1", kt_guid));
	kt_ldm_record(img, 2, 3, 1, 0x44, 0, kt_disk4(6, "Disk2", other));
	kt_ldm_record(img, 3, 4, 1, 0x33, 0, kt_part(10, 1000, 500, 5));
	kt_ldm_record(img, 4, 5, 1, 0x33, 0, kt_part(11, 100, 200, 5));
	// A parent ID of nine bytes reads as 0 and is said to be illegal.
	kt_ldm_record(img, 5, 6, 1, 0x33, 0, kt_part(12, 50, 10, 6, 9));
	// A name of 90 characters pushes the fields into the second piece.
	char name[91];

	memset(name, 'n', 90);
	name[90] = 0;
	kt_ldm_record(img, 6, 7, 2, 0x33, 0, kt_part(13, 3000, 100, 5, 1, name));
}

static void build_good(struct kt_image *img)
{
	kt_ldm_db(img);
}

static void build_no_42(struct kt_image *img)
{
	kt_ldm_db(img);
	kt_image_sector(img, 0)[446 + 4] = 0x83;
}

static void build_third_privhead_bad(struct kt_image *img)
{
	kt_ldm_db(img);
	kt_image_sector(img, KT_LDM_BASE + 2047)[0] = 'X';
}

static void build_second_privhead_bad(struct kt_image *img)
{
	kt_ldm_db(img);
	kt_image_sector(img, KT_LDM_BASE + 1856)[0] = 'X';
}

static void build_late_tocs_only(struct kt_image *img)
{
	kt_ldm_db(img);
	img->fail_more[0] = KT_LDM_BASE + 1;
	img->fail_more[1] = KT_LDM_BASE + 2;
}

static void build_tocs_differ(struct kt_image *img)
{
	kt_ldm_db(img);
	kt_put64be(kt_image_sector(img, KT_LDM_BASE + 2046) + 0x58, 99);
}

static void build_uncommitted(struct kt_image *img)
{
	kt_ldm_db(img);
	kt_put16be(kt_image_sector(img, KT_LDM_BASE + 17) + 0x10, 2);
}

// Group 9 in three pieces in slots 8-10, the middle one missing; slot 11 free.
static void build_piece_missing(struct kt_image *img)
{
	struct kt_rec r = kt_part(20, 4000, 10, 5);

	kt_ldm_db(img);
	kt_ldm_vmdb(img, KT_VBLK, 16);
	kt_ldm_record(img, 8, 9, 3, 0x33, 0, r, 1);
	memcpy(kt_image_sector(img, KT_LDM_BASE + 20) + 3 * KT_VBLK, "VBLK", 4);
}

// Group 9's two pieces written twice.
static void build_duplicate_piece(struct kt_image *img)
{
	struct kt_rec r = kt_part(20, 4000, 10, 5);

	kt_ldm_db(img);
	kt_ldm_vmdb(img, KT_VBLK, 16);
	kt_ldm_record(img, 8, 9, 2, 0x33, 0, r);
	kt_ldm_record(img, 10, 9, 2, 0x33, 0, r);
}

// The object ID's length byte puts the name's length byte just past the VBLK.
static void build_name_at_end(struct kt_image *img)
{
	struct kt_rec r = {};

	kt_ldm_db(img);
	r.byte(103);
	r.zeros(103);
	kt_ldm_record(img, 0, 1, 1, 0x44, 0, r, -1, 200);
}

// A volume whose size field ends at byte 127 of the last VBLK of a sector, with a length word
// that claims far more: the partition type and GUID after it are not in the record.
static void build_volume_past_memory(struct kt_image *img)
{
	struct kt_rec r = {};
	char name[55];

	kt_ldm_db(img);
	memset(name, 'v', 54);
	name[54] = 0;
	r.vnum(30);
	r.vstr(name);
	r.vstr("gen");
	r.vstr("");
	r.zeros(21);
	r.vnum(1);		// child
	r.zeros(16);
	r.vnum(0x1000, 2);	// size: ends at byte 127
	kt_ldm_record(img, 7, 8, 1, 0x51, 0, r, -1, 1000);
}

static void build_vblk_16(struct kt_image *img)
{
	kt_ldm_db(img);
	kt_ldm_vmdb(img, 16, 48);
}

// 65536 x 65537 is 2^32 + 65536: in 32 bits it would fit the first bitmap.
static void build_vmdb_product(struct kt_image *img)
{
	kt_ldm_db(img);
	kt_ldm_vmdb(img, 0x10000, 0x10001);
}

static const struct kt_ldm ldm_cases[] = {
	{ "this disk's partitions in start order", build_good, 1,
	  " ktsda: [LDM] ktsda1 ktsda2 ktsda3\n",
	  { { 1, 163, 200 }, { 2, 1063, 500 }, { 3, 3063, 100 } }, "Illegal length 9.", ~0ull },
	{ "no 0x42 entry", build_no_42, 0, " ktsda:", {}, NULL, 6 },
	{ "third PRIVHEAD unreadable as one", build_third_privhead_bad, 1,
	  " ktsda: [LDM] ktsda1 ktsda2 ktsda3\n",
	  { { 1, 163, 200 }, { 2, 1063, 500 }, { 3, 3063, 100 } }, "Cannot find PRIVHEAD 3.",
	  ~0ull },
	{ "second PRIVHEAD unreadable as one", build_second_privhead_bad, -1, " ktsda:", {},
	  "Cannot find PRIVHEAD 2.", ~0ull },
	{ "only the last two TOCBLOCKs", build_late_tocs_only, 1,
	  " ktsda: [LDM] ktsda1 ktsda2 ktsda3\n",
	  { { 1, 163, 200 }, { 2, 1063, 500 }, { 3, 3063, 100 } }, "Disk read failed for TOCBLOCK 1.",
	  ~0ull },
	{ "TOCBLOCKs that differ", build_tocs_differ, -1, " ktsda:", {},
	  "TOCBLOCKs 0 and 3 do not match.", ~0ull },
	{ "uncommitted transactions", build_uncommitted, -1, " ktsda:", {},
	  "Database is not in a consistent state.  Aborting.", ~0ull },
	{ "a piece missing", build_piece_missing, -1, " ktsda:", {},
	  "VBLK group 9 is incomplete (0xfd).", ~0ull },
	{ "a piece twice", build_duplicate_piece, -1, " ktsda:", {}, "Duplicate VBLK, part 0.",
	  ~0ull },
	{ "a field position at the record's end", build_name_at_end, -1, " ktsda:", {},
	  "base (128) > buflen (128)", ~0ull },
	{ "fields past the record's bytes", build_volume_past_memory, -1, " ktsda:", {},
	  "Failed to parse VBLK 0x1e (type: 0x51).", ~0ull },
	{ "VBLKs of 16 bytes", build_vblk_16, -1, " ktsda:", {}, "Value of size is to small.",
	  ~0ull },
	{ "VBLK size times count beyond 32 bits", build_vmdb_product, -1, " ktsda:", {},
	  "VMDB exceeds allowed size specified by TOCBLOCK.", ~0ull },
};

static void ldm_one(struct ktest *t, const struct kt_ldm *c)
{
	struct gendisk *disk = alloc_disk(16);
	struct kt_image *img = kt_image_new();
	struct parsed_partitions *state;
	struct ktest_log log;
	char listing[256];
	int res;

	KTEST_ASSERT(t, disk && img);
	strlcpy(disk->disk_name, "ktsda", sizeof(disk->disk_name));
	set_capacity(disk, KT_LDM_SECTORS);
	c->build(img);
	img->count_sector = c->count_sector;
	kt_image_attach(img);
	ktest_log_start(&log);
	state = kt_parse(disk, 512, ldm_partition, &res, listing, sizeof(listing));
	kt_image_detach();
	KTEST_EXPECT_EQ(t, res, c->result);
	KTEST_EXPECT_STREQ(t, listing, c->listing);
	if (c->said)
		KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, c->said) > 0, "%s: no \"%s\"",
				 c->what, c->said);
	if (c->count_sector != ~0ull)
		KTEST_EXPECT_EQ(t, img->counted_reads, 0);
	if (state) {
		for (int n = 1; n < state->limit; n++) {
			bool want = false;

			for (int i = 0; i < 3; i++) {
				if (c->parts[i].n != n)
					continue;
				want = true;
				KTEST_EXPECT_EQ(t, state->parts[n].from, c->parts[i].from);
				KTEST_EXPECT_EQ(t, state->parts[n].size, c->parts[i].size);
			}
			if (!want)
				KTEST_EXPECT_MSG(t, state->parts[n].size == 0, "%s: entry %d set",
						 c->what, n);
		}
		free_partitions(state);
	}
	kfree(img);
	put_disk(disk);
}

static void ldm_databases(struct ktest *t)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(ldm_cases); i++) {
		bool before = t->failed;

		ldm_one(t, &ldm_cases[i]);
		if (t->failed && !before)
			printk("ktest: failed case %s\n", ldm_cases[i].what);
	}
}

KTEST_SUITE(ldm_partitions, KTEST_CASE(ldm_databases));
