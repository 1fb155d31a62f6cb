// Bios: allocation size classes and limits, chained completion with errors, page addition that
// grows or refuses, splitting and trimming, clones of discard and write-same bios.
#include "blk_fixture.h"
#include <norvo/ktest.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/errno.h>

static void bio_alloc_classes(struct ktest *t)
{
	static const struct {
		int nr;
		bool from_set;
		bool ok;
		bool inline_vecs;
		unsigned int pool_idx;
	} cases[] = {
		{ 0, true, true, true, BIO_POOL_NONE },
		{ 4, true, true, true, BIO_POOL_NONE },
		{ 5, true, true, false, 2 },
		{ 64, true, true, false, 3 },
		{ 200, true, true, false, 5 },
		{ 257, true, false, false, 0 },
		{ 1024, false, true, true, BIO_POOL_NONE },
		{ 1025, false, false, false, 0 },
	};

	for (const auto &c : cases) {
		struct bio *bio = bio_alloc_bioset(GFP_KERNEL, c.nr, c.from_set ? fs_bio_set : nullptr);

		KTEST_EXPECT_MSG(t, !!bio == c.ok, "nr %d from_set %d: bio %p", c.nr, c.from_set, bio);
		if (!bio)
			continue;
		KTEST_EXPECT_EQ(t, bio->bi_max_vecs, c.nr);
		if (c.nr == 0)
			KTEST_EXPECT(t, bio->bi_io_vec == nullptr);
		else
			KTEST_EXPECT_MSG(t, (bio->bi_io_vec == bio->bi_inline_vecs) == c.inline_vecs,
					 "nr %d: inline %d", c.nr, bio->bi_io_vec == bio->bi_inline_vecs);
		KTEST_EXPECT_EQ(t, BIO_POOL_IDX(bio), c.pool_idx);
		KTEST_EXPECT_EQ(t, bio_flagged(bio, BIO_F_OWNS_VEC), !c.inline_vecs);
		KTEST_EXPECT(t, bio_flagged(bio, BIO_F_UPTODATE));
		bio_put(bio);
	}
}

static int chain_parent_calls, chain_parent_error;

static void chain_parent_end(struct bio *bio, int error)
{
	chain_parent_calls++;
	chain_parent_error = error;
	(void)bio;
}

// The parent ends once, after itself and every child; an error anywhere reaches its callback.
static void bio_chain_ends_parent_once(struct ktest *t)
{
	static const struct {
		int errs[4]; // children 0-2, then the parent
		int want;
	} cases[] = {
		{ { 0, 0, 0, 0 }, 0 },
		{ { 0, -ENOSPC, 0, 0 }, -EIO },
		{ { 0, 0, 0, -ENOSPC }, -ENOSPC },
		{ { -ENODATA, 0, 0, 0 }, -EIO },
	};

	for (const auto &c : cases) {
		struct bio *parent = bio_alloc(GFP_KERNEL, 0);
		struct bio *child[3];

		parent->bi_end_io = chain_parent_end;
		chain_parent_calls = 0;
		chain_parent_error = 1;
		for (auto &ch : child) {
			ch = bio_alloc(GFP_KERNEL, 0);
			bio_chain(ch, parent);
		}
		for (int i = 0; i < 3; i++) {
			bio_endio(child[i], c.errs[i]);
			KTEST_EXPECT_EQ(t, chain_parent_calls, 0);
		}
		bio_endio(parent, c.errs[3]);
		KTEST_EXPECT_EQ(t, chain_parent_calls, 1);
		KTEST_EXPECT_EQ(t, chain_parent_error, c.want);
		KTEST_EXPECT_EQ(t, bio_flagged(parent, BIO_F_UPTODATE), c.want == 0);
		bio_put(parent);
	}
}

static void bio_add_page_grows_and_refuses(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_BIO);
	struct page *p1 = alloc_page(GFP_KERNEL), *p2 = alloc_page(GFP_KERNEL);
	struct bio *bio, *clone;

	KTEST_ASSERT(t, f && p1 && p2);
	bio = bio_alloc(GFP_KERNEL, 2);
	bio->bi_bdev = &f->bdev;

	KTEST_EXPECT_EQ(t, bio_add_page(bio, p1, 512, 0), 512);
	// The same page at the following offset grows the last segment.
	KTEST_EXPECT_EQ(t, bio_add_page(bio, p1, 512, 512), 512);
	KTEST_EXPECT_EQ(t, bio->bi_vcnt, 1);
	KTEST_EXPECT_EQ(t, bio->bi_io_vec[0].bv_len, 1024);
	KTEST_EXPECT_EQ(t, bio->bi_iter.bi_size, 1024);

	// A device that cannot take gaps refuses a segment that does not start a page.
	queue_flag_set(QF_SG_GAPS, f->q);
	KTEST_EXPECT_EQ(t, bio_add_page(bio, p2, 512, 512), 0);
	queue_flag_clear(QF_SG_GAPS, f->q);
	KTEST_EXPECT_EQ(t, bio_add_page(bio, p2, 512, 0), 512);
	KTEST_EXPECT_EQ(t, bio->bi_vcnt, 2);
	// Full: no third segment, and nothing changed.
	KTEST_EXPECT_EQ(t, bio_add_page(bio, p1, 512, 2048), 0);
	KTEST_EXPECT_EQ(t, bio->bi_iter.bi_size, 1536);

	// Past max_sectors (255) the bio refuses, but an empty bio takes any first page.
	clone = bio_clone_fast(bio, GFP_KERNEL, fs_bio_set);
	KTEST_EXPECT_EQ(t, bio_add_pc_page(f->q, clone, p2, 512, 512), 0);
	bio_put(clone);
	bio_put(bio);

	bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = &f->bdev;
	f->q->limits.max_sectors = 4;
	KTEST_EXPECT_EQ(t, bio_add_page(bio, p1, 4096, 0), 4096);
	bio_put(bio);
	bio = bio_alloc(GFP_KERNEL, 2);
	bio->bi_bdev = &f->bdev;
	KTEST_EXPECT_EQ(t, bio_add_page(bio, p1, 1024, 0), 1024);
	KTEST_EXPECT_EQ(t, bio_add_page(bio, p2, 2048, 0), 0);
	bio_put(bio);

	__free_page(p1);
	__free_page(p2);
	blk_fix_destroy(f);
}

static void bio_split_and_trim(struct ktest *t)
{
	struct page *p = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1), *split;

	KTEST_ASSERT(t, p && bio);
	bio->bi_io_vec[0] = { p, 4096, 0 };
	bio->bi_vcnt = 1;
	bio->bi_iter.bi_sector = 100;
	bio->bi_iter.bi_size = 4096;

	split = bio_split(bio, 3, GFP_KERNEL, fs_bio_set);
	KTEST_ASSERT(t, split);
	KTEST_EXPECT_EQ(t, split->bi_iter.bi_size, 1536);
	KTEST_EXPECT_EQ(t, split->bi_iter.bi_sector, 100);
	KTEST_EXPECT(t, bio_flagged(split, BIO_F_CLONED));
	KTEST_EXPECT_EQ(t, bio->bi_iter.bi_sector, 103);
	KTEST_EXPECT_EQ(t, bio->bi_iter.bi_size, 4096 - 1536);
	KTEST_EXPECT_EQ(t, bio->bi_iter.bi_bvec_done, 1536);

	// Trimming to the bio's own size leaves even the segment-count flag alone.
	bio_set_flag(bio, BIO_F_SEG_VALID);
	bio_trim(bio, 0, bio_sectors(bio));
	KTEST_EXPECT(t, bio_flagged(bio, BIO_F_SEG_VALID));
	bio_trim(bio, 1, 2);
	KTEST_EXPECT(t, !bio_flagged(bio, BIO_F_SEG_VALID));
	KTEST_EXPECT_EQ(t, bio->bi_iter.bi_sector, 104);
	KTEST_EXPECT_EQ(t, bio->bi_iter.bi_size, 1024);

	bio_put(split);
	bio_put(bio);
	__free_page(p);
}

static void bio_clone_kinds(struct ktest *t)
{
	static const struct {
		unsigned int rw;
		unsigned int want_vcnt;
	} cases[] = {
		{ 0, 3 },
		{ (unsigned int)(REQ_WRITE | REQ_WRITE_SAME), 1 },
		{ (unsigned int)(REQ_WRITE | REQ_DISCARD), 0 },
	};
	struct page *p = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, p);
	for (const auto &c : cases) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 3), *clone;

		for (int i = 0; i < 3; i++)
			bio->bi_io_vec[i] = { p, 1024, (unsigned int)i * 1024 };
		bio->bi_vcnt = 3;
		bio->bi_iter.bi_size = 3072;
		bio->bi_rw = c.rw;
		clone = bio_clone_bioset(bio, GFP_KERNEL, fs_bio_set);
		KTEST_ASSERT(t, clone);
		KTEST_EXPECT_MSG(t, clone->bi_vcnt == c.want_vcnt, "rw %#x: %u segments", c.rw,
				 clone->bi_vcnt);
		KTEST_EXPECT_EQ(t, clone->bi_iter.bi_size, 3072);
		bio_put(clone);
		bio_put(bio);
	}
	__free_page(p);
}

// Sets of one front pad share a bio cache, which lives until the last of them is freed; a reset
// bio keeps its owned vector array and pool index.
static void bioset_cache_sharing_and_reset(struct ktest *t)
{
	struct bio_set *a = bioset_create(2, 64), *b = bioset_create(2, 64);
	struct bio_set *c = bioset_create_nobvec(2, 128);
	struct bio *bio;
	struct bio_vec *vecs;

	KTEST_ASSERT(t, a && b && c);
	KTEST_EXPECT(t, a->bio_slab == b->bio_slab);
	KTEST_EXPECT(t, a->bio_slab != c->bio_slab);
	KTEST_EXPECT(t, c->bvec_pool == nullptr);

	bio = bio_alloc_bioset(GFP_KERNEL, 20, a);
	KTEST_ASSERT(t, bio);
	KTEST_EXPECT(t, bio->bi_pool == a);
	vecs = bio->bi_io_vec;
	bio->bi_iter.bi_sector = 77;
	bio_clear_flag(bio, BIO_F_UPTODATE);
	bio_reset(bio);
	KTEST_EXPECT(t, bio->bi_io_vec == vecs);
	KTEST_EXPECT_EQ(t, bio->bi_max_vecs, 20);
	KTEST_EXPECT_EQ(t, BIO_POOL_IDX(bio), 3);
	KTEST_EXPECT(t, bio_flagged(bio, BIO_F_OWNS_VEC));
	KTEST_EXPECT(t, bio_flagged(bio, BIO_F_UPTODATE));
	KTEST_EXPECT_EQ(t, bio->bi_iter.bi_sector, 0);
	bio_put(bio);

	bioset_free(a);
	// The cache outlives the first set: the second still allocates from it.
	bio = bio_alloc_bioset(GFP_KERNEL, 1, b);
	KTEST_EXPECT(t, bio != nullptr);
	if (bio)
		bio_put(bio);
	bioset_free(b);
	bioset_free(c);
}

KTEST_SUITE(block_bio, KTEST_CASE(bio_alloc_classes), KTEST_CASE(bio_chain_ends_parent_once),
	    KTEST_CASE(bio_add_page_grows_and_refuses), KTEST_CASE(bio_split_and_trim),
	    KTEST_CASE(bio_clone_kinds), KTEST_CASE(bioset_cache_sharing_and_reset));
