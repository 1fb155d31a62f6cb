// The labels of other systems through the whole probe: Acorn ICS, SGI, OSF, Sun, Amiga RDB,
// Atari AHDI, Mac, Ultrix and Karma, each recognised with its partitions and listing marks, and
// refused when its checksum, sizes or bounds are wrong.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/genhd.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include "check.h"
#include "msdos_fixture.h"

namespace {

// A partition the case expects in entry n of the probed state: first sector, sector count and
// flags. Entries are looked up from 1, so a zeroed slot with n 0 matches nothing and simply means
// "no expectation".
struct kt_label_part {
	int n;
	sector_t from, size;
	int flags;
};

// L_NONE wants check_partition to return NULL, L_FOUND a usable state, and L_ERROR an error
// pointer that holds -ENOSPC.
enum kt_result { L_NONE, L_FOUND, L_ERROR };

// One row of the table. build writes a label into a fresh image, the probe runs on a disk with
// this capacity and number of minors, and label_one holds the outcome against the other fields. A
// NULL listing or said leaves that comparison out.
struct kt_label {
	const char *what;
	sector_t capacity;
	int minors;
	void (*build)(struct kt_image *img);
	enum kt_result result;
	const char *listing;
	struct kt_label_part parts[4];
	const char *said;	// a text the log must hold
	int nparts;		// how many entries are set; 0: those listed in parts
};

} // namespace

// ---- Acorn ICS ---------------------------------------------------------------------------------

static void kt_ics_sum(unsigned char *d)
{
	// The sum does not start at 0, so a sector of zeros still needs this seed stored at 508 to be
	// accepted; build_ics_empty relies on that.
	u32 sum = 0x50617274;

	for (int i = 0; i < 508; i++)
		sum += d[i];
	// Bytes 0 to 507 are summed and the result goes right behind them. The builders therefore call
	// this after their last write to the sector.
	kt_put32(d + 508, sum);
}

static void build_ics(struct kt_image *img)
{
	// Entries are 8 bytes each, start then size, little-endian. A negative size asks for a look at
	// the partition's first sector: 300 with -20 carries the mark there and is expected as start
	// 301, size 19.
	unsigned char *d = kt_image_sector(img, 0);

	kt_put32(d, 100);
	kt_put32(d + 4, 50);
	kt_put32(d + 8, 200);
	kt_put32(d + 12, (u32)-1);	// one sector: no mark looked for
	kt_put32(d + 16, 300);
	kt_put32(d + 20, (u32)-20);	// marked: the data starts a sector later
	kt_put32(d + 32, 900);		// after the empty entry: never read
	kt_put32(d + 36, 9);
	kt_ics_sum(d);
	memcpy(kt_image_sector(img, 300), "NorvoPart", 9);
	// Entry 2 has size -1 and carries the mark as well, yet the case expects it unchanged as start
	// 200, size 1. Without this line the case could not show that the mark is ignored for a single
	// sector.
	memcpy(kt_image_sector(img, 200), "NorvoPart", 9);
}

static void build_ics_empty(struct kt_image *img)
{
	// The sector is all zeros apart from its checksum: the label counts as found, with no
	// partitions.
	kt_ics_sum(kt_image_sector(img, 0));
}

// Every entry of the sector used: the checksum is not a 64th entry.
static void build_ics_full(struct kt_image *img)
{
	// 63 entries fill bytes 0 to 503. The last one, i = 62, starts at 1000 + 620 = 1620, which is
	// the second partition the table checks; the rest are checked through the count of 63.
	unsigned char *d = kt_image_sector(img, 0);

	for (int i = 0; i < 63; i++) {
		kt_put32(d + 8 * i, 1000 + 10 * i);
		kt_put32(d + 8 * i + 4, 10);
	}
	kt_ics_sum(d);
}

// ---- SGI ---------------------------------------------------------------------------------------

static void build_sgi(struct kt_image *img)
{
	// The label is big-endian. Each entry takes 12 bytes from 312 on, so entry 3 lies at 348 and
	// becomes partition 4.
	unsigned char *d = kt_image_sector(img, 0);
	u32 sum = 0;

	kt_put32be(d, 0x0be5a941);
	kt_put32be(d + 312, 1000);		// entry 0: blocks, first, type
	kt_put32be(d + 316, 100);
	kt_put32be(d + 312 + 12 * 3, 500);	// entry 3: RAID
	kt_put32be(d + 316 + 12 * 3, 2000);
	kt_put32be(d + 320 + 12 * 3, 0xfd);
	// The sum covers all 512 bytes as 128 words. The word at 8 is still zero here, so storing the
	// negated sum there brings the total to 0 modulo 2^32.
	for (int i = 0; i < 128; i++)
		sum += part_be32(d + 4 * i);
	kt_put32be(d + 8, -sum);	// in the boot file name
}

static void build_sgi_flipped(struct kt_image *img)
{
	// The flip has to come after the checksum is stored. Byte 317 belongs to the start of entry 0,
	// so without the checksum the label would still look well formed, with a start of 100 +
	// 0x100000.
	build_sgi(img);
	kt_image_sector(img, 0)[317] ^= 0x10;
}

// ---- OSF ---------------------------------------------------------------------------------------

static void build_osf(struct kt_image *img)
{
	// The label sits 64 bytes into the sector, with its magic number repeated at 132 and the
	// number of entries at 138. Entries are 16 bytes from 148 on, size before start; the empty b
	// keeps its number, so c is partition 3.
	unsigned char *l = kt_image_sector(img, 0) + 64;

	kt_put32(l, 0x82564557);
	kt_put32(l + 132, 0x82564557);
	kt_put16(l + 138, 3);
	kt_put32(l + 148, 400);		// a
	kt_put32(l + 152, 16);
	kt_put32(l + 148 + 32, 64);	// c; b is empty
	kt_put32(l + 152 + 32, 1000);
}

// ---- Sun ---------------------------------------------------------------------------------------

static void kt_sun_sum(unsigned char *d)
{
	u16 x = 0;

	// The magic number is part of the checksum and must be in place first. The loop covers words 0
	// to 254, that is bytes 0 to 509, and storing the result at 510 makes the XOR of the whole
	// sector 0.
	kt_put16be(d + 508, 0xdabe);
	for (int i = 0; i < 255; i++)
		x ^= part_be16(d + 2 * i);
	kt_put16be(d + 510, x);
}

// 255 heads of 63 sectors; partition 1 RAID from cylinder 2, 3 the whole disk.
static void build_sun(struct kt_image *img, bool vtoc)
{
	// Starts are given in cylinders and sizes in sectors. A cylinder is 255 * 63 = 16065 sectors,
	// so cylinder 2 begins at sector 32130.
	unsigned char *d = kt_image_sector(img, 0);

	// These three fields make the table of contents valid. With vtoc false they stay zero, and the
	// case still expects the same flags from the tags written below.
	if (vtoc) {
		kt_put32be(d + 128, 1);
		kt_put16be(d + 140, 8);
		kt_put32be(d + 188, 0x600ddeee);
	}
	// Tags are 4 bytes apart from 142, entries 8 bytes apart from 444. Tag 0xfd at index 0 is
	// expected as the RAID flag, tag 5 at index 2 as the whole-disk flag.
	kt_put16be(d + 142, 0xfd);
	kt_put16be(d + 142 + 4 * 2, 5);
	kt_put16be(d + 436, 255);
	kt_put16be(d + 438, 63);
	kt_put32be(d + 444, 2);
	kt_put32be(d + 448, 1000);
	kt_put32be(d + 444 + 16, 0);
	kt_put32be(d + 448 + 16, 64000);
	kt_sun_sum(d);
}

static void build_sun_vtoc(struct kt_image *img)
{
	build_sun(img, true);
}

static void build_sun_zero_vtoc(struct kt_image *img)
{
	build_sun(img, false);
}

// A cylinder of 65535 x 65535 sectors from cylinder 65536: the start needs 49 bits.
static void build_sun_big(struct kt_image *img)
{
	unsigned char *d = kt_image_sector(img, 0);

	// There is no table of contents and no tag here, so the partition is expected with flags 0.
	// The table computes the start with an ull factor, since the product does not fit 32 bits.
	kt_put16be(d + 436, 0xffff);
	kt_put16be(d + 438, 0xffff);
	kt_put32be(d + 444, 0x10000);
	kt_put32be(d + 448, 100);
	kt_sun_sum(d);
}

// ---- Amiga -------------------------------------------------------------------------------------

// A block of 64 summed words: the word at 8 makes the sum 0.
static void kt_rdb_sum(unsigned char *d)
{
	u32 sum = 0;

	kt_put32be(d + 4, 64);
	// Clearing the checksum word first keeps an earlier value out of the sum, so a block can be
	// summed again after a change.
	kt_put32be(d + 8, 0);
	for (int i = 0; i < 64; i++)
		sum += part_be32(d + 4 * i);
	kt_put32be(d + 8, -sum);
}

static void kt_rdb_part(unsigned char *p, u32 next, u32 surfaces, u32 bpt, u32 low, u32 high,
			u32 dostype)
{
	// The geometry is an array of big-endian words from byte 128. Start and size follow from it:
	// start is low * surfaces * bpt blocks, size is (high - low + 1) * surfaces * bpt blocks.
	unsigned char *env = p + 128;

	memcpy(p, "PART", 4);
	kt_put32be(p + 16, next);
	kt_put32be(env + 4 * 3, surfaces);
	kt_put32be(env + 4 * 4, 1);	// sectors per block
	kt_put32be(env + 4 * 5, bpt);
	kt_put32be(env + 4 * 6, 2);	// reserved
	kt_put32be(env + 4 * 9, low);
	kt_put32be(env + 4 * 10, high);
	kt_put32be(env + 4 * 16, dostype);
	kt_rdb_sum(p);
}

static unsigned char *kt_rdsk(struct kt_image *img, sector_t at, u32 blksize, u32 part)
{
	// Returns the finished, already summed block, so that a caller can damage it afterwards.
	unsigned char *d = kt_image_sector(img, at);

	memcpy(d, "RDSK", 4);
	kt_put32be(d + 16, blksize);
	kt_put32be(d + 28, part);
	kt_rdb_sum(d);
	return d;
}

// In sector 3 with 1024-byte blocks: the partition block 5 is sector 10.
static void build_amiga(struct kt_image *img)
{
	// Block numbers count from the start of the disk, not from the RDSK: block 5 of 1024 bytes is
	// sector 10. A cylinder is 2 * 32 = 64 blocks, so cylinders 2 to 11 give start 128 and size
	// 640 blocks, or 256 and 1280 sectors.
	kt_rdsk(img, 3, 1024, 5);
	kt_rdb_part(kt_image_sector(img, 10), 0, 2, 32, 2, 11, 0x444f5301);
}

static void build_amiga_odd_block(struct kt_image *img)
{
	// Both blocks carry correct checksums and the partition block is present in sector 1, so the
	// block size of 1000 is what the refusal hangs on.
	kt_rdsk(img, 0, 1000, 1);
	kt_rdb_part(kt_image_sector(img, 1), 0, 2, 32, 2, 11, 0x444f5301);
}

// 16 surfaces of 65536 blocks a track from cylinder 65536: the start is 2^36.
static void build_amiga_big(struct kt_image *img)
{
	// Start is 16 * 2^16 * 2^16 = 2^36 blocks. The single cylinder is 16 * 2^16 = 2^20 blocks
	// long.
	kt_rdsk(img, 0, 512, 1);
	kt_rdb_part(kt_image_sector(img, 1), 0, 16, 0x10000, 0x10000, 0x10000, 0x444f5300);
}

// A word written after the sum (at 0xdc) is forgiven; the chain's second block is no "PART".
static void build_amiga_trashed(struct kt_image *img)
{
	unsigned char *d = kt_rdsk(img, 0, 512, 1);

	// Written after kt_rdsk has summed the block, so the stored checksum no longer fits.
	kt_put32be(d + 0xdc, 0x1234);
	kt_rdb_part(kt_image_sector(img, 1), 2, 1, 100, 1, 1, 0x4c4e5800);
	// The first partition names block 2 as the next one. Its wrong identifier ends the chain, and
	// the partition already found, start 100 and size 100, must survive.
	memcpy(kt_image_sector(img, 2), "XXXX", 4);
}

// ---- Atari -------------------------------------------------------------------------------------

static void kt_ahdi(unsigned char *p, u8 flg, const char *id, u32 st, u32 siz)
{
	// A 12-byte entry: flag, three-letter type without terminator, start and size in big-endian.
	// The cases use flag 1 for an entry in use and 0 for an unused one.
	p[0] = flg;
	memcpy(p + 1, id, 3);
	kt_put32be(p + 4, st);
	kt_put32be(p + 8, siz);
}

// GEM in slot 1, an XGM chain of two records in slot 2.
static void build_atari(struct kt_image *img)
{
	unsigned char *d = kt_image_sector(img, 0);
	unsigned char *x;

	// The chain's start 1000 is the base for its links, while a data partition counts from the
	// record that holds it. So the first record gives 1000 + 1 = 1001, the link 600 leads to
	// sector 1600, and that record gives 1600 + 2 = 1602.
	kt_ahdi(d + 454, 1, "GEM", 10, 100);
	kt_ahdi(d + 454 + 12, 1, "XGM", 1000, 3000);
	x = kt_image_sector(img, 1000);
	kt_ahdi(x + 454, 1, "GEM", 1, 500);
	kt_ahdi(x + 454 + 12, 1, "XGM", 600, 1000);	// relative to the first record
	x = kt_image_sector(img, 1600);
	kt_ahdi(x + 454, 1, "BGM", 2, 200);
}

static void build_atari_all_unused(struct kt_image *img)
{
	unsigned char *d = kt_image_sector(img, 0);

	// The four primary slots start at 454, the extra eight at 342. A used extra entry must not be
	// enough for recognition while no primary is in use.
	kt_ahdi(d + 454, 0, "GEM", 10, 100);
	kt_ahdi(d + 342, 1, "BGM", 200, 100);
}

// ICD: eight more entries; numbers advance over those not taken.
static void build_atari_icd(struct kt_image *img)
{
	unsigned char *d = kt_image_sector(img, 0);

	// The extra entries are numbered from 5, after the four primary slots. XYZ is not taken but
	// uses up number 6, so RAW is expected as 7.
	kt_ahdi(d + 454, 1, "GEM", 10, 100);
	kt_ahdi(d + 342, 1, "BGM", 200, 100);
	kt_ahdi(d + 342 + 12, 1, "XYZ", 300, 100);
	kt_ahdi(d + 342 + 24, 1, "RAW", 400, 100);
}

// ---- Mac ---------------------------------------------------------------------------------------

static void kt_mac_entry(unsigned char *p, u32 count, u32 start, u32 blocks, const char *type)
{
	// Fields are big-endian. The type is a terminated string of at most 31 characters at 48, and
	// the case expects "norvo_raid_member" to give the RAID flag.
	kt_put16be(p, 0x504d);
	kt_put32be(p + 4, count);
	kt_put32be(p + 8, start);
	kt_put32be(p + 12, blocks);
	strlcpy((char *)p + 48, type, 32);
}

static void build_mac(struct kt_image *img)
{
	unsigned char *d = kt_image_sector(img, 0);

	kt_put16be(d, 0x4552);
	kt_put16be(d + 2, 512);
	// Each map entry has a block of its own from block 1 on, and each repeats the total of 3. The
	// map describes itself as the first partition, start 1 and size 63.
	kt_mac_entry(kt_image_sector(img, 1), 3, 1, 63, "Apple_partition_map");
	kt_mac_entry(kt_image_sector(img, 2), 3, 64, 1000, "norvo_raid_member");
	kt_mac_entry(kt_image_sector(img, 3), 3, 1064, 2000, "Apple_HFS");
}

static void build_mac_300(struct kt_image *img)
{
	// Everything else stays valid, so the count of 300 in the first entry is what must lead to the
	// refusal.
	build_mac(img);
	kt_put32be(kt_image_sector(img, 1) + 4, 300);
}

// 600-byte blocks would put entries across sectors.
static void build_mac_odd_block(struct kt_image *img)
{
	unsigned char *d = kt_image_sector(img, 0);

	kt_put16be(d, 0x4552);
	kt_put16be(d + 2, 600);
	// Byte 600 of the disk is sector 1, byte 88: the entry is exactly where a 600-byte block size
	// puts it, so a missing entry cannot be the reason for the refusal.
	kt_mac_entry(kt_image_sector(img, 1) + 88, 1, 1, 63, "Apple_partition_map");
}

// ---- Ultrix and Karma --------------------------------------------------------------------------

static void build_ultrix(struct kt_image *img)
{
	// The label occupies the last 72 bytes of the first 16 KB: two words, then eight pairs of size
	// and start. Partition b is left at zero and must not shift the number of c.
	unsigned char *l = kt_image_sector(img, 31) + 440;

	kt_put32(l, 0x032957);
	kt_put32(l + 4, 1);
	kt_put32(l + 8, 1000);		// a
	kt_put32(l + 12, 64);
	kt_put32(l + 8 + 16, 500);	// c
	kt_put32(l + 12 + 16, 2000);
	kt_put32(l + 8 + 24, (u32)-5);	// d: a negative count is nothing
	kt_put32(l + 12 + 24, 3000);
}

static void build_karma(struct kt_image *img)
{
	unsigned char *d = kt_image_sector(img, 0);

	// Two 16-byte entries at 270 and 286, with the type at 4, start at 8 and size at 12. The
	// second has a start and a size too, so its type alone keeps it out.
	d[270 + 4] = 0x4d;
	kt_put32(d + 270 + 8, 46);
	kt_put32(d + 270 + 12, 5000);
	d[286 + 4] = 0x83;		// not Karma's
	kt_put32(d + 286 + 8, 6000);
	kt_put32(d + 286 + 12, 100);
	kt_put16(d + 510, 0xab56);
}

// For the disk of 20 sectors: the image holds no label, and the Ultrix label's sector 31 lies
// beyond the end, which must surface as an error instead of "no table".
static void build_nothing(struct kt_image *) {}

// Several rows come in pairs, one accepted and one spoiled in a single respect. The row with every
// ICS entry used asks for 256 minors, because 63 partitions need more than the 16 the others have.
static const struct kt_label label_cases[] = {
	{ "ICS", 8192, 16, build_ics, L_FOUND, " ktsda: [ICS] ktsda1 ktsda2 ktsda3\n",
	  { { 1, 100, 50, 0 }, { 2, 200, 1, 0 }, { 3, 301, 19, 0 } }, NULL, 0 },
	{ "ICS without entries", 8192, 16, build_ics_empty, L_FOUND, " ktsda: [ICS]\n", {}, NULL,
	  0 },
	{ "ICS with every entry used", 8192, 256, build_ics_full, L_FOUND, NULL,
	  { { 1, 1000, 10, 0 }, { 63, 1620, 10, 0 } }, NULL, 63 },
	{ "SGI", 8192, 16, build_sgi, L_FOUND, " ktsda: ktsda1 ktsda4\n",
	  { { 1, 100, 1000, 0 }, { 4, 2000, 500, PART_FLAG_RAID } }, NULL, 0 },
	{ "SGI with a flipped bit", 8192, 16, build_sgi_flipped, L_NONE, "", {},
	  "Dev ktsda SGI disklabel: csum bad, label corrupted", 0 },
	{ "OSF", 8192, 16, build_osf, L_FOUND, " ktsda: ktsda1 ktsda3\n",
	  { { 1, 16, 400, 0 }, { 3, 1000, 64, 0 } }, NULL, 0 },
	{ "Sun", 1 << 20, 16, build_sun_vtoc, L_FOUND, " ktsda: ktsda1 ktsda3\n",
	  { { 1, 32130, 1000, PART_FLAG_RAID }, { 3, 0, 64000, PART_FLAG_WHOLE_DISK } }, NULL, 0 },
	{ "Sun without a table of contents", 1 << 20, 16, build_sun_zero_vtoc, L_FOUND,
	  " ktsda: ktsda1 ktsda3\n",
	  { { 1, 32130, 1000, PART_FLAG_RAID }, { 3, 0, 64000, PART_FLAG_WHOLE_DISK } }, NULL, 0 },
	{ "Sun beyond 2^32 sectors", 1 << 20, 16, build_sun_big, L_FOUND, " ktsda: ktsda1\n",
	  { { 1, 0x10000ull * 0xffff * 0xffff, 100, 0 } }, NULL, 0 },
	{ "Amiga in sector 3, 1024-byte blocks", 8192, 16, build_amiga, L_FOUND,
	  " ktsda: RDSK (1024) ktsda1 (DOS^A)(res 2 spb 1)\n", { { 1, 256, 1280, 0 } }, NULL, 0 },
	{ "Amiga with 1000-byte blocks", 8192, 16, build_amiga_odd_block, L_NONE, "", {}, NULL, 0 },
	{ "Amiga beyond 2^32 sectors", 8192, 16, build_amiga_big, L_FOUND,
	  " ktsda: RDSK (512) ktsda1 (DOS^@)(res 2 spb 1)\n", { { 1, 1ull << 36, 1 << 20, 0 } },
	  NULL, 0 },
	{ "Amiga with a trashed word", 8192, 16, build_amiga_trashed, L_FOUND,
	  " ktsda: RDSK (512) ktsda1 (LNX^@)(res 2 spb 1)\n", { { 1, 100, 100, 0 } },
	  "Trashed word at 0xd0 in block 0 ignored in checksum calculation", 0 },
	{ "Atari with an XGM chain", 8192, 16, build_atari, L_FOUND,
	  " ktsda: AHDI ktsda1 XGM< ktsda2 ktsda3 >\n",
	  { { 1, 10, 100, 0 }, { 2, 1001, 500, 0 }, { 3, 1602, 200, 0 } }, NULL, 0 },
	{ "Atari without a used primary", 8192, 16, build_atari_all_unused, L_NONE, "", {}, NULL,
	  0 },
	{ "Atari ICD", 8192, 16, build_atari_icd, L_FOUND, " ktsda: AHDI ktsda1 ICD< ktsda5 ktsda7 >\n",
	  { { 1, 10, 100, 0 }, { 5, 200, 100, 0 }, { 7, 400, 100, 0 } }, NULL, 0 },
	{ "Mac", 8192, 16, build_mac, L_FOUND, " ktsda: [mac] ktsda1 ktsda2 ktsda3\n",
	  { { 1, 1, 63, 0 }, { 2, 64, 1000, PART_FLAG_RAID }, { 3, 1064, 2000, 0 } }, NULL, 0 },
	{ "Mac map of 300", 8192, 16, build_mac_300, L_NONE, "", {}, NULL, 0 },
	{ "Mac with 600-byte blocks", 8192, 16, build_mac_odd_block, L_NONE, "", {}, NULL, 0 },
	{ "Ultrix", 8192, 16, build_ultrix, L_FOUND, " ktsda: ktsda1 ktsda3\n",
	  { { 1, 64, 1000, 0 }, { 3, 2000, 500, 0 } }, NULL, 0 },
	{ "Ultrix on 20 sectors", 20, 16, build_nothing, L_ERROR,
	  " ktsda: unable to read partition table\n", {}, NULL, 0 },
	{ "Karma", 8192, 16, build_karma, L_FOUND, " ktsda: ktsda1\n", { { 1, 46, 5000, 0 } }, NULL,
	  0 },
};

static void label_one(struct ktest *t, const struct kt_label *c)
{
	struct gendisk *disk = alloc_disk(c->minors);
	struct kt_image *img = kt_image_new();
	struct parsed_partitions *state;
	struct ktest_log log;
	char *listing = (char *)kzalloc(1024, GFP_KERNEL);

	KTEST_ASSERT(t, disk && img && listing);
	strlcpy(disk->disk_name, "ktsda", sizeof(disk->disk_name));
	set_capacity(disk, c->capacity);
	// The image must be complete before it is attached, and the log must be running before the
	// probe, since both the listing and the said text are taken from it.
	c->build(img);
	kt_image_attach(img);
	ktest_log_start(&log);
	state = check_partition(disk, NULL);
	// Detached before any check, so nothing that follows still reads from the image, which is
	// freed at the end.
	kt_image_detach();
	if (c->said)
		KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, c->said) > 0, "%s: no \"%s\"",
				 c->what, c->said);
	kt_listing(&log, listing, 1024, "ktsda");
	if (c->listing)
		KTEST_EXPECT_STREQ(t, listing, c->listing);
	switch (c->result) {
	case L_NONE:
		KTEST_EXPECT_MSG(t, state == NULL, "%s: recognised", c->what);
		break;
	case L_ERROR:
		KTEST_EXPECT_MSG(t, IS_ERR(state) && PTR_ERR(state) == -ENOSPC, "%s: not ENOSPC",
				 c->what);
		break;
	case L_FOUND:
		KTEST_EXPECT_MSG(t, !IS_ERR_OR_NULL(state), "%s: not recognised", c->what);
		break;
	}
	// Entries can be compared only when there is a state; the switch has already reported a
	// missing one.
	if (c->result == L_FOUND && !IS_ERR_OR_NULL(state)) {
		int set = 0;

		for (int n = 1; n < state->limit; n++) {
			const struct kt_label_part *w = NULL;

			set += state->parts[n].size != 0;
			// Finds the expectation for entry n. Rows list their partitions in any order, as the
			// match is by number and not by position.
			for (int i = 0; i < 4; i++)
				if (c->parts[i].n == n)
					w = &c->parts[i];
			if (!w) {
				// An entry the row does not list must be empty, unless nparts is set; then parts
				// is a mere sample and the total below stands in for the full list.
				KTEST_EXPECT_MSG(t, c->nparts || state->parts[n].size == 0,
						 "%s: entry %d set", c->what, n);
				continue;
			}
			KTEST_EXPECT_EQ(t, state->parts[n].from, w->from);
			KTEST_EXPECT_EQ(t, state->parts[n].size, w->size);
			KTEST_EXPECT_EQ(t, state->parts[n].flags, w->flags);
		}
		if (c->nparts)
			KTEST_EXPECT_EQ(t, set, c->nparts);
	}
	// A refusal gives NULL and a failed read gives an error pointer; neither may be passed on to
	// be freed.
	if (!IS_ERR_OR_NULL(state))
		free_partitions(state);
	kfree(listing);
	kfree(img);
	put_disk(disk);
}

static void other_labels(struct ktest *t)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(label_cases); i++) {
		// t->failed covers the whole run, so a case is named only if the flag went up during that
		// case.
		bool before = t->failed;

		label_one(t, &label_cases[i]);
		if (t->failed && !before)
			printk("ktest: failed case %s\n", label_cases[i].what);
	}
}

KTEST_SUITE(partition_labels, KTEST_CASE(other_labels));
