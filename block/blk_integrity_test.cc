// Integrity profiles and payloads: the four T10 profiles' tuples and their checks (escapes, the
// two messages), a disk's "integrity" directory and its flags, comparing profiles, a bio's
// payload as submission prepares it and as cloning, advancing and trimming keep it, the merge
// rules, and the scatter list of a payload chain.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/blk-integrity.h>
#include <norvo/t10-pi.h>
#include <norvo/crc-t10dif.h>
#include <norvo/byteorder.h>
#include <norvo/backing-dev.h>
#include <norvo/scatterlist.h>
#include <norvo/genhd.h>
#include <norvo/blkdev.h>
#include <norvo/bio.h>
#include <norvo/fs.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>

#define SYS "/kt-bi-sys"
#define KT_BI_DATA 4096

// The Internet checksum as the guard of the IP profiles, summed here word by word in memory
// order, independently of the architecture's routine.
static u16 kt_ip_guard(const unsigned char *p, unsigned int len)
{
	u32 sum = 0;

	for (unsigned int i = 0; i < len; i += 2)
		sum += (u32)p[i] | ((u32)p[i + 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}

static void kt_fill(unsigned char *p, unsigned int len, unsigned int seed)
{
	for (unsigned int i = 0; i < len; i++)
		p[i] = (unsigned char)(seed * 31 + i * 7 + (i >> 9));
}

static int kt_run(integrity_processing_fn *fn, unsigned char *data, struct t10_pi_tuple *pi,
		  sector_t seed)
{
	struct blk_integrity_iter iter = {
		.prot_buf = pi,
		.data_buf = data,
		.seed = seed,
		.data_size = KT_BI_DATA,
		.interval = 512,
		.disk_name = "kt-bi",
	};

	return fn(&iter);
}

// Generation writes one tuple per interval with the profile's guard and reference tags;
// verification takes them back and finds each kind of damage, except where an escape says not
// to look.
static void t10_tuples(struct ktest *t)
{
	enum { NONE, DATA, REF, APP_ESC, BOTH_ESC, APP_ESC_REF0 };
	static const struct {
		const struct blk_integrity *bi;
		bool ip, type1;
	} profiles[] = {
		{ &t10_pi_type1_crc, false, true },
		{ &t10_pi_type1_ip, true, true },
		{ &t10_pi_type3_crc, false, false },
		{ &t10_pi_type3_ip, true, false },
	};
	static const struct {
		int damage;		// to interval 3
		int want1, want3;	// verification by type 1 and type 3
		const char *msg1, *msg3;
	} damages[] = {
		{ NONE, 0, 0, NULL, NULL },
		{ DATA, -EILSEQ, -EILSEQ, "kt-bi: guard tag error at sector 1003 (rcvd ",
		  "kt-bi: guard tag error at sector 1003 (rcvd " },
		{ REF, -EILSEQ, 0, "kt-bi: ref tag error at location 1003 (rcvd 7)", NULL },
		// Type 1 skips on the application escape alone, whatever the rest holds.
		{ APP_ESC, 0, -EILSEQ, NULL, "guard tag error at sector 1003" },
		{ BOTH_ESC, 0, 0, NULL, NULL },
		{ APP_ESC_REF0, 0, -EILSEQ, NULL, "guard tag error at sector 1003" },
	};
	unsigned char *data = (unsigned char *)kmalloc(KT_BI_DATA, GFP_KERNEL);
	struct t10_pi_tuple pi[8];
	struct ktest_log log;

	KTEST_ASSERT(t, data);
	for (const auto &p : profiles) {
		KTEST_EXPECT_EQ(t, p.bi->tuple_size, 8);
		KTEST_EXPECT_EQ(t, p.bi->tag_size, 0);
		for (const auto &d : damages) {
			kt_fill(data, KT_BI_DATA, 5);
			memset(pi, 0xcc, sizeof(pi));
			KTEST_EXPECT_EQ(t, kt_run(p.bi->generate_fn, data, pi, 1000), 0);
			for (int i = 0; i < 8; i++) {
				u16 guard = p.ip ? kt_ip_guard(data + 512 * i, 512)
						 : crc_t10dif(data + 512 * i, 512);
				u16 stored = p.ip ? pi[i].guard_tag : be16_to_cpu(pi[i].guard_tag);

				KTEST_EXPECT_EQ(t, stored, guard);
				KTEST_EXPECT_EQ(t, pi[i].app_tag, 0);
				KTEST_EXPECT_EQ(t, be32_to_cpu(pi[i].ref_tag),
						p.type1 ? 1000u + (u32)i : 0u);
			}
			switch (d.damage) {
			case DATA:
				data[3 * 512 + 100] ^= 1;
				break;
			case REF:
				pi[3].ref_tag = cpu_to_be32(7);
				break;
			case APP_ESC:
				data[3 * 512] ^= 0xff;
				pi[3].app_tag = cpu_to_be16(T10_PI_APP_ESCAPE);
				pi[3].ref_tag = cpu_to_be32(7);
				break;
			case BOTH_ESC:
				data[3 * 512] ^= 0xff;
				pi[3].app_tag = cpu_to_be16(T10_PI_APP_ESCAPE);
				pi[3].ref_tag = cpu_to_be32(T10_PI_REF_ESCAPE);
				break;
			case APP_ESC_REF0:
				data[3 * 512] ^= 0xff;
				pi[3].app_tag = cpu_to_be16(T10_PI_APP_ESCAPE);
				pi[3].ref_tag = p.type1 ? cpu_to_be32(7) : 0;
				break;
			}
			int want = p.type1 ? d.want1 : d.want3;
			const char *msg = p.type1 ? d.msg1 : d.msg3;
			ktest_log_start(&log);
			KTEST_EXPECT_MSG(t, kt_run(p.bi->verify_fn, data, pi, 1000) == want,
					 "%s damage %d", p.bi->name, d.damage);
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "kt-bi: "), msg ? 1 : 0);
			if (msg)
				KTEST_EXPECT_EQ(t, ktest_log_count(&log, msg), 1);
		}
	}
	kfree(data);
}

// ---- a disk with a profile ----------------------------------------------------------------------

namespace {
struct kt_bi_disk {
	struct gendisk *disk;
	struct request_queue *q;
};
} // namespace

static void kt_bi_make_request(struct request_queue *, struct bio *bio)
{
	bio_endio(bio, 0);
}

static bool kt_bi_disk_make(struct kt_bi_disk *d, int major, const char *name, int first_minor,
			    unsigned short lbs)
{
	d->q = blk_alloc_queue(GFP_KERNEL);
	if (!d->q)
		return false;
	blk_queue_make_request(d->q, kt_bi_make_request);
	blk_queue_logical_block_size(d->q, lbs);
	d->disk = alloc_disk(1);
	if (!d->disk) {
		blk_cleanup_queue(d->q);
		return false;
	}
	static const struct block_device_operations fops = {};
	d->disk->major = major;
	d->disk->first_minor = first_minor;
	d->disk->fops = &fops;
	d->disk->queue = d->q;
	strlcpy(d->disk->disk_name, name, sizeof(d->disk->disk_name));
	set_capacity(d->disk, 8192);
	add_disk(d->disk);
	return true;
}

static void kt_bi_disk_gone(struct kt_bi_disk *d)
{
	blk_integrity_unregister(d->disk);
	del_gendisk(d->disk);
	blk_cleanup_queue(d->q);
	put_disk(d->disk);
}

static long kt_bi_file(const char *disk, const char *file, char *buf, size_t size)
{
	char path[96];

	snprintf(path, sizeof(path), SYS "/block/%s/integrity/%s", disk, file);
	return ktest_read_file(path, buf, size);
}

static long kt_bi_write(const char *disk, const char *file, const char *text)
{
	char path[96];

	snprintf(path, sizeof(path), SYS "/block/%s/integrity/%s", disk, file);
	return ktest_write_file(path, text, strlen(text));
}

// The directory shows the profile; the two switches take decimal numbers; a disk registered
// without a profile says "unsupported"; unregistering takes the directory and the stable-pages
// demand away.
static void profile_files(struct ktest *t)
{
	static const struct {
		const char *file;
		const char *text;	// written first; NULL: only read
		long ret;
		const char *want;
	} files[] = {
		{ "format", NULL, 0, "T10-DIF-TYPE1-CRC\n" },
		{ "tag_size", NULL, 0, "0\n" },
		{ "device_is_integrity_capable", NULL, 0, "0\n" },
		{ "read_verify", NULL, 0, "1\n" },
		{ "read_verify", "0", 1, "0\n" },
		{ "read_verify", "5\n", 2, "1\n" },
		{ "read_verify", "on", -EINVAL, "1\n" },
		{ "write_generate", "0\n", 2, "0\n" },
		{ "write_generate", "12x", -EINVAL, "0\n" },
		{ "write_generate", "1", 1, "1\n" },
	};
	int major = register_blkdev(0, "kt-bi");
	struct kt_bi_disk a = {}, b = {};
	char buf[64];

	KTEST_ASSERT(t, major > 0);
	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	KTEST_ASSERT(t, kt_bi_disk_make(&a, major, "kt-bi0", 0, 512));
	KTEST_ASSERT(t, kt_bi_disk_make(&b, major, "kt-bi1", 1, 4096));

	KTEST_EXPECT_EQ(t, blk_integrity_register(a.disk, &t10_pi_type1_crc), 0);
	KTEST_EXPECT(t, blk_integrity_is_initialized(a.disk));
	KTEST_EXPECT_EQ(t, a.disk->integrity->interval, 512);
	KTEST_EXPECT(t, bdi_cap_stable_pages_required(&a.q->backing_dev_info));
	for (const auto &f : files) {
		if (f.text)
			KTEST_EXPECT_MSG(t, kt_bi_write("kt-bi0", f.file, f.text) == f.ret,
					 "%s <- %s", f.file, f.text);
		KTEST_EXPECT_GT(t, kt_bi_file("kt-bi0", f.file, buf, sizeof(buf)), 0L);
		KTEST_EXPECT_STREQ(t, buf, f.want);
	}
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS "/block/kt-bi0/integrity/read_verify") & 0777, 0644u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS "/block/kt-bi0/integrity/format") & 0777, 0444u);

	// Registered without a profile: known, but not usable.
	KTEST_EXPECT_EQ(t, blk_integrity_register(b.disk, NULL), 0);
	KTEST_EXPECT(t, !blk_integrity_is_initialized(b.disk));
	KTEST_EXPECT_EQ(t, b.disk->integrity->interval, 4096);
	KTEST_EXPECT_GT(t, kt_bi_file("kt-bi1", "format", buf, sizeof(buf)), 0L);
	KTEST_EXPECT_STREQ(t, buf, "unsupported\n");

	blk_integrity_unregister(a.disk);
	KTEST_EXPECT(t, a.disk->integrity == NULL);
	KTEST_EXPECT(t, !bdi_cap_stable_pages_required(&a.q->backing_dev_info));
	KTEST_EXPECT_EQ(t, kt_bi_file("kt-bi0", "format", buf, sizeof(buf)), (long)-ENOENT);
	blk_integrity_unregister(a.disk);	// nothing left: nothing done

	kt_bi_disk_gone(&a);
	kt_bi_disk_gone(&b);
	unregister_blkdev(major, "kt-bi");
}

// Each difference is found in its order and named; no profile on either side is a match.
static void compare_profiles(struct ktest *t)
{
	static const struct blk_integrity other_name = {
		.generate_fn = NULL, .verify_fn = NULL, .flags = 0, .tuple_size = 8,
		.interval = 0, .tag_size = 0, .name = "T10-DIF-TYPE3-CRC", .kobj = {},
	};
	static const struct blk_integrity wide = {
		.generate_fn = NULL, .verify_fn = NULL, .flags = 0, .tuple_size = 16,
		.interval = 0, .tag_size = 0, .name = "T10-DIF-TYPE1-CRC", .kobj = {},
	};
	static const struct blk_integrity tagged2 = {
		.generate_fn = NULL, .verify_fn = NULL, .flags = 0, .tuple_size = 8,
		.interval = 0, .tag_size = 2, .name = "T10-DIF-TYPE1-CRC", .kobj = {},
	};
	static const struct blk_integrity tagged4 = {
		.generate_fn = NULL, .verify_fn = NULL, .flags = 0, .tuple_size = 8,
		.interval = 0, .tag_size = 4, .name = "T10-DIF-TYPE1-CRC", .kobj = {},
	};
	static const struct {
		unsigned short lbs0, lbs1;
		const struct blk_integrity *p0, *p1;	// NULL: not registered
		int want;
		const char *msg;
	} cases[] = {
		{ 512, 512, NULL, NULL, 0, NULL },
		{ 512, 512, &t10_pi_type1_crc, NULL, -1, NULL },
		{ 512, 512, &t10_pi_type1_crc, &t10_pi_type1_crc, 0, NULL },
		{ 512, 4096, &t10_pi_type1_crc, &t10_pi_type1_crc, -1,
		  "blk_integrity_compare: kt-bi0/kt-bi1 protection interval 512 != 4096" },
		{ 512, 512, &t10_pi_type1_crc, &wide, -1,
		  "blk_integrity_compare: kt-bi0/kt-bi1 tuple sz 8 != 16" },
		{ 512, 512, &tagged2, &tagged4, -1,
		  "blk_integrity_compare: kt-bi0/kt-bi1 tag sz 2 != 4" },
		{ 512, 512, &t10_pi_type1_crc, &tagged4, 0, NULL },	// one without tag space
		{ 512, 512, &t10_pi_type1_crc, &other_name, -1,
		  "blk_integrity_compare: kt-bi0/kt-bi1 type T10-DIF-TYPE1-CRC != T10-DIF-TYPE3-CRC" },
	};
	int major = register_blkdev(0, "kt-bi");
	struct ktest_log log;

	KTEST_ASSERT(t, major > 0);
	for (const auto &c : cases) {
		struct kt_bi_disk a = {}, b = {};

		KTEST_ASSERT(t, kt_bi_disk_make(&a, major, "kt-bi0", 0, c.lbs0));
		KTEST_ASSERT(t, kt_bi_disk_make(&b, major, "kt-bi1", 1, c.lbs1));
		if (c.p0)
			KTEST_EXPECT_EQ(t, blk_integrity_register(a.disk, c.p0), 0);
		if (c.p1)
			KTEST_EXPECT_EQ(t, blk_integrity_register(b.disk, c.p1), 0);
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, blk_integrity_compare(a.disk, b.disk), c.want);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "blk_integrity_compare"), c.msg ? 1 : 0);
		if (c.msg)
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, c.msg), 1);
		kt_bi_disk_gone(&a);
		kt_bi_disk_gone(&b);
	}
	unregister_blkdev(major, "kt-bi");
}

// A write of one page at sector 80: 8 tuples in 64 bytes, reference tags 80 to 87, guards of
// the data; the payload follows advances, trims and clones of its bio; reads and writes ask
// for one only when their switch is on.
static void payload_with_its_bio(struct ktest *t)
{
	static const struct {
		unsigned int rw;
		const char *verify, *generate;
		bool want;
	} enabled[] = {
		{ WRITE, "1", "1", true },
		{ WRITE, "1", "0", false },
		{ READ, "1", "0", true },
		{ READ, "0", "1", false },
		{ WRITE | REQ_DISCARD, "1", "1", false },
	};
	int major = register_blkdev(0, "kt-bi");
	struct kt_bi_disk a = {};

	KTEST_ASSERT(t, major > 0);
	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	KTEST_ASSERT(t, kt_bi_disk_make(&a, major, "kt-bi0", 0, 512));
	KTEST_ASSERT(t, blk_integrity_register(a.disk, &t10_pi_type1_crc) == 0);
	struct block_device *bdev = blkdev_get_by_dev(disk_devt(a.disk), FM_READ, NULL);
	KTEST_ASSERT(t, !IS_ERR(bdev));
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	kt_fill((unsigned char *)page_address(page), PAGE_SIZE, 9);

	for (const auto &e : enabled) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);

		KTEST_ASSERT(t, bio);
		bio->bi_bdev = bdev;
		bio->bi_rw = e.rw;
		bio->bi_iter.bi_sector = 80;
		bio_add_page(bio, page, PAGE_SIZE, 0);
		KTEST_EXPECT_EQ(t, kt_bi_write("kt-bi0", "read_verify", e.verify), 1L);
		KTEST_EXPECT_EQ(t, kt_bi_write("kt-bi0", "write_generate", e.generate), 1L);
		KTEST_EXPECT_MSG(t, bio_integrity_enabled(bio) == e.want, "rw %x verify %s gen %s",
				 e.rw, e.verify, e.generate);
		bio_put(bio);
	}
	KTEST_EXPECT_EQ(t, kt_bi_write("kt-bi0", "write_generate", "1"), 1L);

	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	KTEST_ASSERT(t, bio);
	bio->bi_bdev = bdev;
	bio->bi_rw = WRITE;
	bio->bi_iter.bi_sector = 80;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	KTEST_ASSERT(t, bio_integrity_prep(bio) == 0);
	struct bio_integrity_payload *bip = bio_integrity(bio);
	KTEST_ASSERT(t, bip);
	KTEST_EXPECT(t, bio->bi_rw & REQ_INTEGRITY);
	KTEST_EXPECT(t, bip->bip_flags & BIP_BLOCK_INTEGRITY);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_size, 64u);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_sector, (sector_t)80);
	KTEST_EXPECT_EQ(t, bip->bip_vcnt, 1);
	KTEST_EXPECT_EQ(t, bip->bip_vec[0].bv_len, 64u);
	struct t10_pi_tuple *pi = (struct t10_pi_tuple *)((char *)page_address(
		bip->bip_vec[0].bv_page) + bip->bip_vec[0].bv_offset);
	for (int i = 0; i < 8; i++) {
		KTEST_EXPECT_EQ(t, be32_to_cpu(pi[i].ref_tag), 80u + (u32)i);
		KTEST_EXPECT_EQ(t, be16_to_cpu(pi[i].guard_tag),
				crc_t10dif((unsigned char *)page_address(page) + 512 * i, 512));
	}
	// A bio that already has one is not prepared again.
	KTEST_EXPECT(t, !bio_integrity_enabled(bio));

	struct bio *clone = bio_clone(bio, GFP_KERNEL);
	KTEST_ASSERT(t, clone);
	struct bio_integrity_payload *cbip = bio_integrity(clone);
	KTEST_ASSERT(t, cbip && cbip != bip);
	KTEST_EXPECT_EQ(t, cbip->bip_vcnt, 1);
	KTEST_EXPECT_EQ(t, cbip->bip_iter.bi_size, 64u);
	KTEST_EXPECT(t, cbip->bip_vec[0].bv_page == bip->bip_vec[0].bv_page);
	KTEST_EXPECT(t, !(cbip->bip_flags & BIP_BLOCK_INTEGRITY));	// the buffer stays the source's
	bio_put(clone);

	// Two sectors done: two tuples fewer. Then the middle three of the six left.
	bio_advance(bio, 1024);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_size, 48u);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_bvec_done, 16u);
	bio_trim(bio, 1, 3);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_size, 24u);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_bvec_done, 24u);

	bio_put(bio);

	// One sector in two halves: no half is an interval, and none is checksummed with whatever
	// follows it in its page.
	bio = bio_alloc(GFP_KERNEL, 2);
	KTEST_ASSERT(t, bio);
	bio->bi_bdev = bdev;
	bio->bi_rw = WRITE;
	bio->bi_iter.bi_sector = 8;
	bio_add_page(bio, page, 256, 0);
	bio_add_page(bio, page, 256, 1024);
	KTEST_EXPECT_EQ(t, bio->bi_iter.bi_size, 512u);
	KTEST_EXPECT_EQ(t, bio_integrity_prep(bio), -EIO);
	bio_put(bio);

	__free_page(page);
	blkdev_put(bdev, FM_READ);
	kt_bi_disk_gone(&a);
	unregister_blkdev(major, "kt-bi");
}

// A bio whose payload is hand-made: two adjacent 8-byte pieces of p0, then 8 bytes of p1.
static struct bio *kt_bi_payload_bio(struct page *p0, struct page *p1, unsigned short flags)
{
	struct bio *bio = bio_kmalloc(GFP_KERNEL, 0);

	if (!bio)
		return NULL;
	if (!bio_integrity_alloc(bio, GFP_KERNEL, 3)) {
		bio_put(bio);
		return NULL;
	}
	bio_integrity_add_page(bio, p0, 8, 0);
	bio_integrity_add_page(bio, p0, 8, 8);	// continues the first piece
	bio_integrity_add_page(bio, p1, 8, 0);
	bio->bi_integrity->bip_iter.bi_size = 24;
	bio->bi_integrity->bip_flags = flags;
	return bio;
}

// Payload and no payload never merge, nor payloads of different kinds; the segment limit holds;
// contiguous pieces make one scatter-list entry unless the segment size forbids it.
static void merging_and_segments(struct ktest *t)
{
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	struct request *rq = (struct request *)kzalloc(sizeof(*rq), GFP_KERNEL);
	struct request *next = (struct request *)kzalloc(sizeof(*next), GFP_KERNEL);
	struct page *p0 = alloc_page(GFP_KERNEL), *p1 = alloc_page(GFP_KERNEL);
	struct scatterlist sg[4];

	KTEST_ASSERT(t, q && rq && next && p0 && p1);
	blk_queue_make_request(q, kt_bi_make_request);	// the default limits
	// Not BIP_BLOCK_INTEGRITY: these buffers are pages of the test's, not the block layer's.
	struct bio *with = kt_bi_payload_bio(p0, p1, BIP_MAPPED_INTEGRITY);
	struct bio *other = kt_bi_payload_bio(p0, p1, BIP_MAPPED_INTEGRITY | BIP_IP_CHECKSUM);
	struct bio *without = bio_kmalloc(GFP_KERNEL, 0);
	KTEST_ASSERT(t, with && other && without);

	KTEST_EXPECT_EQ(t, blk_rq_count_integrity_sg(q, with), 2);
	sg_init_table(sg, 4);
	KTEST_EXPECT_EQ(t, blk_rq_map_integrity_sg(q, with, sg), 2);
	KTEST_EXPECT(t, sg_page(&sg[0]) == p0 && sg[0].offset == 0 && sg[0].length == 16);
	KTEST_EXPECT(t, sg_page(&sg[1]) == p1 && sg[1].length == 8 && sg_is_last(&sg[1]));
	q->limits.max_segment_size = 8;
	KTEST_EXPECT_EQ(t, blk_rq_count_integrity_sg(q, with), 3);
	q->limits.max_segment_size = PAGE_SIZE;

	static const struct {
		bool rq_has;		// the request's first bio is `with`
		int bio_kind;		// 0 without, 1 with, 2 other
		unsigned short limit;
		unsigned short rq_segs;
		bool want;
		unsigned short want_segs;
	} cases[] = {
		{ false, 0, 0, 0, true, 0 },
		{ true, 0, 8, 2, false, 2 },
		{ false, 1, 8, 0, false, 0 },
		{ true, 2, 8, 2, false, 2 },
		{ true, 1, 8, 2, true, 4 },
		{ true, 1, 3, 2, false, 2 },
	};
	for (const auto &c : cases) {
		struct bio *b = c.bio_kind == 0 ? without : c.bio_kind == 1 ? with : other;

		memset(rq, 0, sizeof(*rq));
		rq->bio = rq->biotail = c.rq_has ? with : without;
		rq->cmd_flags = c.rq_has ? REQ_INTEGRITY : 0;
		rq->nr_integrity_segments = c.rq_segs;
		q->limits.max_integrity_segments = c.limit;
		KTEST_EXPECT_EQ(t, blk_integrity_merge_bio(q, rq, b), c.want);
		KTEST_EXPECT_EQ(t, rq->nr_integrity_segments, c.want_segs);

		// The same rules between two requests.
		memset(next, 0, sizeof(*next));
		next->bio = next->biotail = b;
		next->cmd_flags = c.bio_kind ? REQ_INTEGRITY : 0;
		next->nr_integrity_segments = c.bio_kind ? 2 : 0;
		rq->nr_integrity_segments = c.rq_segs;
		KTEST_EXPECT_EQ(t, blk_integrity_merge_rq(q, rq, next), c.want);
	}

	bio_put(with);
	bio_put(other);
	bio_put(without);
	__free_page(p0);
	__free_page(p1);
	kfree(rq);
	kfree(next);
	blk_cleanup_queue(q);
}

KTEST_SUITE(blk_integrity, KTEST_CASE(t10_tuples), KTEST_CASE(profile_files),
	    KTEST_CASE(compare_profiles), KTEST_CASE(payload_with_its_bio),
	    KTEST_CASE(merging_and_segments));
