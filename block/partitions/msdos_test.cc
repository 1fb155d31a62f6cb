// The partition-table probe over boot records held in memory: primaries, the chain of extended
// records with its bounds and loop limit, scaled block sizes, the records that are not tables
// (FAT boot sector, GPT's protective entry, no signature), nested labels, and the listing line
// each gives.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/genhd.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/vmalloc.h>
#include "check.h"
#include "msdos_fixture.h"

// ---- the cases ----------------------------------------------------------------------------------

#define SIG 0x12345678u

struct kt_want_part {
	int n;
	sector_t from, size;
	int flags;
	const char *uuid;	// NULL: no information
};

enum kt_result { R_NONE, R_FOUND, R_ERROR };

struct kt_case {
	const char *what;
	const char *disk;
	int minors;
	sector_t capacity;
	unsigned int block_size;
	void (*build)(struct kt_image *img);
	enum kt_result result;
	int error;
	const char *listing;		// the printed line(s); "" when nothing is printed
	struct kt_want_part parts[12];
	sector_t count_sector;		// reads of this sector are counted
	int counted_reads;
};

// p1 data, p2 extended with two logical partitions, p3 a two-sector data partition.
static void build_classic(struct kt_image *img)
{
	static const struct kt_entry mbr[] = {
		{ 0, 0x80, 0x83, 2048, 4096 },
		{ 1, 0, 0x05, 8192, 8192 },
		{ 2, 0, 0x83, 20000, 2 },
	};
	static const struct kt_entry ebr1[] = {
		{ 0, 0, 0x83, 2048, 1024 },
		{ 1, 0, 0x05, 4096, 4096 },	// relative to the first extended record
	};
	static const struct kt_entry ebr2[] = {
		{ 0, 0, 0xfd, 2048, 1024 },	// relative to its own record
	};

	kt_record(img, 0, mbr, 3, SIG);
	kt_record(img, 8192, ebr1, 2, 0);
	kt_record(img, 12288, ebr2, 1, 0);
}

static void build_single(struct kt_image *img)
{
	static const struct kt_entry mbr[] = { { 0, 0, 0x83, 63, 1000 } };

	kt_record(img, 0, mbr, 1, SIG);
}

static void build_gpt(struct kt_image *img)
{
	static const struct kt_entry mbr[] = {
		{ 0, 0, 0x83, 63, 1000 },
		{ 1, 0, 0xee, 1, 0xffffffff },
	};

	kt_record(img, 0, mbr, 2, SIG);
}

// A FAT file system over the whole disk: a jump instruction where the first boot indicator is.
static void build_fat(struct kt_image *img)
{
	unsigned char *d = kt_image_sector(img, 0);

	d[446] = 0xeb;
	d[14] = 1;	// reserved sectors
	d[16] = 2;	// FATs
	d[21] = 0xf8;	// fixed disk
	d[510] = 0x55;
	d[511] = 0xaa;
}

// The same byte pattern without the FAT fields: neither a table nor a file system.
static void build_bad_boot(struct kt_image *img)
{
	unsigned char *d = kt_image_sector(img, 0);

	d[446 + 16] = 0x12;	// the second entry's indicator
	d[14] = 1;
	d[16] = 2;
	d[21] = 0xf8;
	d[510] = 0x55;
	d[511] = 0xaa;
}

static void build_no_magic(struct kt_image *img)
{
	static const struct kt_entry mbr[] = { { 0, 0, 0x83, 63, 1000 } };

	kt_record(img, 0, mbr, 1, SIG);
	kt_image_sector(img, 0)[511] = 0;
}

// An extended record that links to itself and holds no data partition.
static void build_self_link_empty(struct kt_image *img)
{
	static const struct kt_entry mbr[] = { { 1, 0, 0x0f, 4096, 4096 } };
	static const struct kt_entry ebr[] = { { 1, 0, 0x05, 0, 4096 } };

	kt_record(img, 0, mbr, 1, SIG);
	kt_record(img, 4096, ebr, 1, 0);
}

// The same with a data partition in it: each pass finds one, until the numbers run out.
static void build_self_link_data(struct kt_image *img)
{
	static const struct kt_entry mbr[] = { { 0, 0, 0x05, 4096, 4096 } };
	static const struct kt_entry ebr[] = {
		{ 0, 0, 0x83, 1, 100 },
		{ 1, 0, 0x05, 0, 4096 },
	};

	kt_record(img, 0, mbr, 1, SIG);
	kt_record(img, 4096, ebr, 2, 0);
}

// Entries 3 and 4 of an extended record must lie inside it; entries 1 and 2 are taken as given.
static void build_ebr_bounds(struct kt_image *img)
{
	static const struct kt_entry mbr[] = { { 0, 0, 0x85, 1000, 1000 } };
	static const struct kt_entry ebr[] = {
		{ 0, 0, 0x83, 5000, 10 },	// outside, but entry 1
		{ 2, 0, 0x83, 990, 20 },	// reaches past the record's size
		{ 3, 0, 0x83, 10, 20 },		// inside
	};

	kt_record(img, 0, mbr, 1, SIG);
	kt_record(img, 1000, ebr, 3, 0);
}

// 4096-byte blocks: every value counts eight sectors.
static void build_scaled(struct kt_image *img)
{
	static const struct kt_entry mbr[] = {
		{ 0, 0, 0x83, 1, 10 },
		{ 1, 0, 0x05, 100, 100 },
	};
	static const struct kt_entry ebr[] = { { 0, 0, 0x83, 1, 20 } };

	kt_record(img, 0, mbr, 2, SIG);
	kt_record(img, 800, ebr, 1, 0);
}

static void build_empty_extended(struct kt_image *img)
{
	static const struct kt_entry mbr[] = { { 3, 0, 0x05, 4096, 1 } };

	kt_record(img, 0, mbr, 1, SIG);
	// The record it points at has no signature: the chain stops at once.
}

// A FreeBSD slice in slot 2 after a logical partition: its subpartitions take the next numbers;
// the one equal to the slice is left out, one outside it is refused.
static void build_bsd(struct kt_image *img)
{
	static const struct kt_entry mbr[] = {
		{ 0, 0, 0x05, 100, 200 },
		{ 1, 0, 0xa5, 1000, 1000 },
	};
	static const struct kt_entry ebr[] = { { 0, 0, 0x83, 10, 50 } };
	static const struct { u32 size, offset; u8 fstype; } sub[] = {
		{ 400, 1000, 7 },	// a
		{ 600, 1400, 1 },	// b
		{ 1000, 1000, 7 },	// c: the whole slice
		{ 100, 5000, 7 },	// d: outside
		{ 50, 1100, 0 },	// e: unused
	};
	unsigned char *l;

	kt_record(img, 0, mbr, 2, SIG);
	kt_record(img, 100, ebr, 1, 0);
	l = kt_image_sector(img, 1001);
	kt_put32(l, 0x82564557);
	l[138] = ARRAY_SIZE(sub);
	for (unsigned int i = 0; i < ARRAY_SIZE(sub); i++) {
		kt_put32(l + 148 + 16 * i, sub[i].size);
		kt_put32(l + 148 + 16 * i + 4, sub[i].offset);
		l[148 + 16 * i + 12] = sub[i].fstype;
	}
}

static void build_solaris_v2(struct kt_image *img)
{
	static const struct kt_entry mbr[] = { { 0, 0, 0xbf, 100, 1000 } };
	unsigned char *v;

	kt_record(img, 0, mbr, 1, SIG);
	v = kt_image_sector(img, 101);
	kt_put32(v + 12, 0x600ddeee);
	kt_put32(v + 16, 2);
}

static void build_solaris(struct kt_image *img)
{
	static const struct kt_entry mbr[] = { { 0, 0, 0x82, 100, 1000 } };
	unsigned char *v;

	kt_record(img, 0, mbr, 1, SIG);
	v = kt_image_sector(img, 101);
	kt_put32(v + 12, 0x600ddeee);
	kt_put32(v + 16, 1);
	v[30] = 3;
	kt_put32(v + 72 + 12 * 0 + 4, 0);	// slice 0: start 0, size 300
	kt_put32(v + 72 + 12 * 0 + 8, 300);
	kt_put32(v + 72 + 12 * 2 + 4, 300);	// slice 2: start 300, size 50
	kt_put32(v + 72 + 12 * 2 + 8, 50);
}

static void build_minix(struct kt_image *img)
{
	static const struct kt_entry mbr[] = { { 0, 0, 0x81, 100, 1000 } };
	static const struct kt_entry sub[] = {
		{ 0, 0, 0x81, 110, 100 },
		{ 1, 0, 0x83, 300, 50 },	// not a Minix entry
		{ 2, 0, 0x81, 400, 50 },
	};

	kt_record(img, 0, mbr, 1, SIG);
	kt_record(img, 100, sub, 3, 0);
}

static void build_unixware(struct kt_image *img)
{
	static const struct kt_entry mbr[] = { { 0, 0, 0x63, 100, 1000 } };
	unsigned char *l;

	kt_record(img, 0, mbr, 1, SIG);
	l = kt_image_sector(img, 129);
	kt_put32(l, 0xca5e600d);
	kt_put32(l + 156, 0x600ddeee);
	// Slice 0 (the whole disk) is never taken; slice 3 is.
	l[216] = 1;
	kt_put32(l + 216 + 8, 1000);
	l[216 + 12 * 3] = 4;
	kt_put32(l + 216 + 12 * 3 + 4, 150);
	kt_put32(l + 216 + 12 * 3 + 8, 60);
}

static void build_unreadable(struct kt_image *img)
{
	img->fail_sector = 0;
}

static const struct kt_case mbr_cases[] = {
	{ "primaries, extended, logicals", "ktsda", 16, 1 << 20, 512, build_classic, R_FOUND, 0,
	  " ktsda: ktsda1 ktsda2 < ktsda5 ktsda6 > ktsda3\n",
	  { { 1, 2048, 4096, 0, "12345678-01" },
	    { 2, 8192, 2, 0, NULL },
	    { 3, 20000, 2, 0, "12345678-03" },
	    { 5, 10240, 1024, 0, "12345678-05" },
	    { 6, 14336, 1024, PART_FLAG_RAID, "12345678-06" } }, ~0ull, 0 },
	{ "a name ending in a digit lists p1", "ktd0", 16, 1 << 20, 512, build_single, R_FOUND, 0,
	  " ktd0: p1\n", { { 1, 63, 1000, 0, "12345678-01" } }, ~0ull, 0 },
	{ "protective GPT entry", "ktsda", 16, 1 << 20, 512, build_gpt, R_NONE, 0, "", {}, ~0ull, 0 },
	{ "FAT over the whole disk", "ktsda", 16, 1 << 20, 512, build_fat, R_FOUND, 0,
	  " ktsda:\n", {}, ~0ull, 0 },
	{ "bad boot indicator", "ktsda", 16, 1 << 20, 512, build_bad_boot, R_NONE, 0, "", {}, ~0ull,
	  0 },
	{ "no signature", "ktsda", 16, 1 << 20, 512, build_no_magic, R_NONE, 0, "", {}, ~0ull, 0 },
	{ "self-linked record without data", "ktsda", 16, 1 << 20, 512, build_self_link_empty,
	  R_FOUND, 0, " ktsda: ktsda2 < >\n", { { 2, 4096, 2, 0, NULL } }, 4096, 100 },
	{ "self-linked record with data", "ktsda", 8, 1 << 20, 512, build_self_link_data, R_FOUND,
	  0, " ktsda: ktsda1 < ktsda5 ktsda6 ktsda7 >\n",
	  { { 1, 4096, 2, 0, NULL },
	    { 5, 4097, 100, 0, "12345678-05" },
	    { 6, 4097, 100, 0, "12345678-06" },
	    { 7, 4097, 100, 0, "12345678-07" } }, 4096, 3 },
	{ "entries 3 and 4 inside their record", "ktsda", 16, 1 << 20, 512, build_ebr_bounds,
	  R_FOUND, 0, " ktsda: ktsda1 < ktsda5 ktsda6 >\n",
	  { { 1, 1000, 2, 0, NULL },
	    { 5, 6000, 10, 0, "12345678-05" },
	    { 6, 1010, 20, 0, "12345678-06" } }, ~0ull, 0 },
	{ "4096-byte blocks", "ktsda", 16, 1 << 20, 4096, build_scaled, R_FOUND, 0,
	  " ktsda: ktsda1 ktsda2 < ktsda5 >\n",
	  { { 1, 8, 80, 0, "12345678-01" },
	    { 2, 800, 8, 0, NULL },
	    { 5, 808, 160, 0, "12345678-05" } }, ~0ull, 0 },
	{ "extended without records", "ktsda", 16, 1 << 20, 512, build_empty_extended, R_FOUND, 0,
	  " ktsda: ktsda4 < >\n", { { 4, 4096, 1, 0, NULL } }, ~0ull, 0 },
	{ "BSD label after a logical", "ktsda", 16, 1 << 20, 512, build_bsd, R_FOUND, 0,
	  " ktsda: ktsda1 < ktsda5 > ktsda2\n ktsda2: <bsd: ktsda6 ktsda7bad subpartition - ignored\n >\n",
	  { { 1, 100, 2, 0, NULL },
	    { 2, 1000, 1000, 0, "12345678-02" },
	    { 5, 110, 50, 0, "12345678-05" },
	    { 6, 1000, 400, 0, NULL },
	    { 7, 1400, 600, 0, NULL } }, ~0ull, 0 },
	{ "Solaris label of version 2", "ktsda", 16, 1 << 20, 512, build_solaris_v2, R_FOUND, 0,
	  " ktsda: ktsda1\n ktsda1: <solaris:  cannot handle version 2 vtoc>\n",
	  { { 1, 100, 1000, 0, "12345678-01" } }, ~0ull, 0 },
	{ "Solaris label", "ktsda", 16, 1 << 20, 512, build_solaris, R_FOUND, 0,
	  " ktsda: ktsda1\n ktsda1: <solaris: [s0] ktsda5 [s2] ktsda6 >\n",
	  { { 1, 100, 1000, 0, "12345678-01" },
	    { 5, 100, 300, 0, NULL },
	    { 6, 400, 50, 0, NULL } }, ~0ull, 0 },
	{ "Minix sub-table", "ktsda", 16, 1 << 20, 512, build_minix, R_FOUND, 0,
	  " ktsda: ktsda1\n ktsda1: <minix: ktsda5 ktsda6 >\n",
	  { { 1, 100, 1000, 0, "12345678-01" },
	    { 5, 110, 100, 0, NULL },
	    { 6, 400, 50, 0, NULL } }, ~0ull, 0 },
	{ "UnixWare slices", "ktsda", 16, 1 << 20, 512, build_unixware, R_FOUND, 0,
	  " ktsda: ktsda1\n ktsda1: <unixware: ktsda5 >\n",
	  { { 1, 100, 1000, 0, "12345678-01" },
	    { 5, 150, 60, 0, NULL } }, ~0ull, 0 },
	{ "sector 0 unreadable", "ktsda", 16, 1 << 20, 512, build_unreadable, R_ERROR, -1,
	  " ktsda: unable to read partition table\n", {}, ~0ull, 0 },
	{ "no capacity", "ktsda", 16, 0, 512, build_classic, R_ERROR, -ENOSPC,
	  " ktsda: unable to read partition table\n", {}, ~0ull, 0 },
};

static void check_one(struct ktest *t, const struct kt_case *c)
{
	struct gendisk *disk = alloc_disk(c->minors);
	struct kt_image *img = kt_image_new();
	struct parsed_partitions *state;
	struct ktest_log log;
	char listing[512];

	KTEST_ASSERT(t, disk && img);
	strlcpy(disk->disk_name, c->disk, sizeof(disk->disk_name));
	set_capacity(disk, c->capacity);
	c->build(img);
	img->count_sector = c->count_sector;
	kt_image_attach(img);
	if (c->block_size == 512) {
		ktest_log_start(&log);
		state = check_partition(disk, NULL);
		kt_listing(&log, listing, sizeof(listing), c->disk);
	} else {
		int res;

		state = kt_parse(disk, c->block_size, msdos_partition, &res, listing,
				 sizeof(listing));
		if (!state)
			listing[0] = '\0';
	}
	kt_image_detach();

	KTEST_EXPECT_STREQ(t, listing, c->listing);
	if (c->count_sector != ~0ull)
		KTEST_EXPECT_EQ(t, img->counted_reads, c->counted_reads);
	switch (c->result) {
	case R_NONE:
		KTEST_EXPECT(t, state == NULL);
		break;
	case R_ERROR:
		KTEST_EXPECT(t, IS_ERR(state));
		if (IS_ERR(state))
			KTEST_EXPECT_EQ(t, PTR_ERR(state), (long)c->error);
		break;
	case R_FOUND:
		KTEST_EXPECT(t, !IS_ERR_OR_NULL(state));
		if (IS_ERR_OR_NULL(state))
			break;
		// Every entry is as listed, and no other entry is set.
		for (int n = 1; n < state->limit; n++) {
			const struct kt_want_part *w = NULL;

			for (unsigned int i = 0; i < ARRAY_SIZE(c->parts); i++)
				if (c->parts[i].n == n)
					w = &c->parts[i];
			if (!w) {
				KTEST_EXPECT_MSG(t, state->parts[n].size == 0, "%s: entry %d set",
						 c->what, n);
				continue;
			}
			KTEST_EXPECT_EQ(t, state->parts[n].from, w->from);
			KTEST_EXPECT_EQ(t, state->parts[n].size, w->size);
			KTEST_EXPECT_EQ(t, state->parts[n].flags, w->flags);
			KTEST_EXPECT_EQ(t, state->parts[n].has_info, w->uuid != NULL);
			if (w->uuid)
				KTEST_EXPECT_STREQ(t, state->parts[n].info.uuid, w->uuid);
		}
		free_partitions(state);
		break;
	}
	kfree(img);
	put_disk(disk);
}

static void mbr_tables(struct ktest *t)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(mbr_cases); i++) {
		bool before = t->failed;

		check_one(t, &mbr_cases[i]);
		if (t->failed && !before)
			printk("ktest: failed case %s\n", mbr_cases[i].what);
	}
}

// A listing longer than its page is cut at the page, not written past it.
static void listing_bounded(struct ktest *t)
{
	struct parsed_partitions state = {};
	char *page = (char *)kzalloc(PAGE_SIZE + 16, GFP_KERNEL);

	KTEST_ASSERT(t, page);
	memset(page + PAGE_SIZE, 0x5a, 16);
	state.pp_buf = page;
	strlcpy(state.name, "ktsdz", sizeof(state.name));
	state.limit = 0;	// put_partition lists nothing beyond the limit; append directly
	for (int i = 0; i < 2000; i++)
		pp_append(&state, " %s%d", state.name, i);
	KTEST_EXPECT_EQ(t, strlen(page), (size_t)PAGE_SIZE - 1);
	for (int i = 0; i < 16; i++)
		KTEST_EXPECT_EQ(t, (unsigned char)page[PAGE_SIZE + i], 0x5a);
	kfree(page);
}

KTEST_SUITE(msdos_partitions, KTEST_CASE(mbr_tables), KTEST_CASE(listing_bounded));
