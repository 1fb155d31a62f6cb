// Scatterlists: chained tables at the chunk boundary, release after a failed allocation, tables
// built from page runs, the page cursor (also past 32 bits of offset + length), the mapping
// iterator's pieces and partial consumption, and the copies with their limits.
#include <norvo/ktest.h>
#include <norvo/scatterlist.h>
#include <norvo/errno.h>
#include <norvo/highmem.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/ktest_mem.h>

static void one_page_chunk(struct ktest *t)
{
	struct sg_table table;
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	KTEST_ASSERT(t, sg_alloc_table(&table, 170, GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, table.nents, 170U);
	KTEST_EXPECT_EQ(t, table.orig_nents, 170U);
	KTEST_EXPECT_EQ(t, offset_in_page(table.sgl), 0UL); // a whole page
	KTEST_EXPECT_EQ(t, sg_nents(table.sgl), 170);
	KTEST_EXPECT(t, !sg_is_chain(&table.sgl[169]) && sg_is_last(&table.sgl[169]));
	KTEST_EXPECT(t, sg_next(&table.sgl[169]) == NULL);
	KTEST_EXPECT(t, sg_last(table.sgl, 170) == &table.sgl[169]);
	sg_free_table(&table);
	KTEST_EXPECT(t, table.sgl == NULL);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// 171 entries: 169 data entries and a link in the first chunk, 2 in the second.
static void chained_at_171(struct ktest *t)
{
	struct sg_table table;
	KTEST_MEM_SNAPSHOT(before);
	struct scatterlist *second;

	ktest_mem_take(&before);
	KTEST_ASSERT(t, sg_alloc_table(&table, 171, GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, table.orig_nents, 171U);
	KTEST_EXPECT(t, sg_is_chain(&table.sgl[169]));
	second = sg_chain_ptr(&table.sgl[169]);
	KTEST_EXPECT_EQ(t, table.sgl[169].length, 0U);
	KTEST_EXPECT(t, sg_next(&table.sgl[168]) == second);
	KTEST_EXPECT(t, sg_next(&second[0]) == &second[1]);
	KTEST_EXPECT(t, sg_is_last(&second[1]));
	KTEST_EXPECT_EQ(t, sg_nents(table.sgl), 171);
	KTEST_EXPECT(t, sg_last(table.sgl, 171) == &second[1]);
	KTEST_EXPECT(t, sg_last(table.sgl, 0) == NULL);
	KTEST_EXPECT_EQ(t, sg_nents(NULL), 0);
	sg_free_table(&table);

	// 500 entries: three chunks (169 + 169 + 162).
	KTEST_ASSERT(t, sg_alloc_table(&table, 500, GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, sg_nents(table.sgl), 500);
	sg_free_table(&table);
	KTEST_EXPECT_EQ(t, sg_alloc_table(&table, 0, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT(t, table.sgl == NULL);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// An allocator that fails from a given call on, and a release that records the chunk sizes.
static int alloc_calls, alloc_fail_at;
static unsigned int freed_sizes[8], nr_freed;

static struct scatterlist *failing_alloc(unsigned int nents, gfp_t gfp_mask)
{
	if (++alloc_calls >= alloc_fail_at)
		return NULL;
	return sg_kmalloc(nents, gfp_mask);
}

static void recording_free(struct scatterlist *sg, unsigned int nents)
{
	if (nr_freed < ARRAY_SIZE(freed_sizes))
		freed_sizes[nr_freed++] = nents;
	sg_kfree(sg, nents);
}

// A failure in a later chunk leaves counts that let the release free every chunk with the size it
// was allocated with.
static void failed_chunk_released_whole(struct ktest *t)
{
	struct sg_table table;
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	alloc_calls = nr_freed = 0;
	alloc_fail_at = 2;
	KTEST_EXPECT_EQ(t, __sg_alloc_table(&table, 171, 170, NULL, GFP_KERNEL, failing_alloc),
			-ENOMEM);
	KTEST_EXPECT_EQ(t, table.orig_nents, 170U);
	__sg_free_table(&table, 170, false, recording_free);
	KTEST_EXPECT_EQ(t, nr_freed, 1U);
	KTEST_EXPECT_EQ(t, freed_sizes[0], 170U);
	KTEST_EXPECT(t, table.sgl == NULL);

	alloc_calls = nr_freed = 0;
	alloc_fail_at = 3;
	KTEST_EXPECT_EQ(t, __sg_alloc_table(&table, 400, 170, NULL, GFP_KERNEL, failing_alloc),
			-ENOMEM);
	__sg_free_table(&table, 170, false, recording_free);
	KTEST_EXPECT_EQ(t, nr_freed, 2U);
	KTEST_EXPECT(t, freed_sizes[0] == 170 && freed_sizes[1] == 170);

	// A failing first chunk leaves nothing to free.
	alloc_calls = nr_freed = 0;
	alloc_fail_at = 1;
	KTEST_EXPECT_EQ(t, __sg_alloc_table(&table, 5, 170, NULL, GFP_KERNEL, failing_alloc),
			-ENOMEM);
	KTEST_EXPECT(t, table.sgl == NULL && table.orig_nents == 0);
	KTEST_EXPECT_MEM_RESTORED(t, &before);

	// A chunk of one entry cannot hold a link: refused instead of looping for ever.
	KTEST_EXPECT_EQ(t, __sg_alloc_table(&table, 3, 1, NULL, GFP_KERNEL, sg_kmalloc), -EINVAL);
}

// The caller's first chunk is used once and kept by the release; small chunks chain too.
static void caller_first_chunk(struct ktest *t)
{
	struct scatterlist first[4];
	struct sg_table table;
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	nr_freed = 0;
	KTEST_ASSERT(t, __sg_alloc_table(&table, 10, 4, first, GFP_KERNEL, sg_kmalloc) == 0);
	KTEST_EXPECT(t, table.sgl == first);
	KTEST_EXPECT_EQ(t, sg_nents(table.sgl), 10); // 3 + 3 + 4
	__sg_free_table(&table, 4, true, recording_free);
	KTEST_EXPECT_EQ(t, nr_freed, 2U);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Frames 5, 6, 7, 9 with offset 100 and 16000 bytes: (page 5, 100, 12188), (page 9, 0, 3812).
static void table_from_page_runs(struct ktest *t)
{
	struct page *pages[4] = { pfn_to_page(5), pfn_to_page(6), pfn_to_page(7), pfn_to_page(9) };
	struct page *single[2] = { pfn_to_page(20), pfn_to_page(40) };
	struct sg_table sgt;
	struct scatterlist *s;

	KTEST_ASSERT(t, sg_alloc_table_from_pages(&sgt, pages, 4, 100, 16000, GFP_KERNEL) == 0);
	KTEST_ASSERT(t, sgt.nents == 2);
	s = sgt.sgl;
	KTEST_EXPECT(t, sg_page(s) == pages[0] && s->offset == 100 && s->length == 12188);
	s = sg_next(s);
	KTEST_EXPECT(t, sg_page(s) == pages[3] && s->offset == 0 && s->length == 3812);
	sg_free_table(&sgt);

	// A size shorter than the pages leaves the later entries empty.
	KTEST_ASSERT(t, sg_alloc_table_from_pages(&sgt, single, 2, 0, 100, GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, sgt.sgl[0].length, 100U);
	KTEST_EXPECT_EQ(t, sgt.sgl[1].length, 0U);
	sg_free_table(&sgt);

	// A run of 2^20 frames is 4 GiB: more than an entry's 32-bit length can hold. One frame
	// fewer still fits. (The page pointers are only compared, never followed.)
	enum { RUN = 1 << 20 };
	// 4 MiB of pointers: virtually contiguous is enough, and a small machine may have no free
	// block that large.
	struct page **run = (struct page **)vmalloc(RUN * sizeof(struct page *));
	KTEST_ASSERT(t, run != NULL);
	for (unsigned int i = 0; i < RUN; i++)
		run[i] = pfn_to_page(i);
	KTEST_EXPECT_EQ(t, sg_alloc_table_from_pages(&sgt, run, RUN, 0, ~0UL, GFP_KERNEL), -EINVAL);
	KTEST_ASSERT(t, sg_alloc_table_from_pages(&sgt, run, RUN - 1, 0, ~0UL, GFP_KERNEL) == 0);
	KTEST_EXPECT(t, sgt.nents == 1 && sgt.sgl[0].length == 0xfffff000U);
	sg_free_table(&sgt);
	vfree(run);

	KTEST_EXPECT_EQ(t, sg_alloc_table_from_pages(&sgt, pages, 0, 0, 0, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, sg_alloc_table_from_pages(&sgt, single, 2, 4096, 100, GFP_KERNEL),
			-EINVAL);
	KTEST_EXPECT_EQ(t, sg_alloc_table_from_pages(&sgt, pages, 4, 3 * 4096, 100, GFP_KERNEL),
			-EINVAL);
}

// Pages counted with 64-bit arithmetic: an entry at offset 0x800 of 0xfffff900 bytes ends past
// 2^32 and touches 2^20 + 1 pages.
static void page_cursor(struct ktest *t)
{
	struct scatterlist sg[3];
	struct sg_page_iter piter;
	unsigned long n = 0;
	bool order_ok = true;

	sg_init_table(sg, 3);
	sg_set_page(&sg[0], pfn_to_page(100), 5000, 4000); // pages 100, 101, 102
	sg_set_page(&sg[1], pfn_to_page(200), 1, 0);       // page 200
	sg_set_page(&sg[2], pfn_to_page(300), 4096, 0);    // page 300
	static const unsigned long want[] = { 100, 101, 102, 200, 300 };
	for_each_sg_page(sg, &piter, 3, 0) {
		if (n >= ARRAY_SIZE(want) || page_to_pfn(sg_page_iter_page(&piter)) != want[n])
			order_ok = false;
		n++;
	}
	KTEST_EXPECT(t, order_ok);
	KTEST_EXPECT_EQ(t, n, 5UL);

	// Two entries only: the third is not visited; a start offset skips pages.
	n = 0;
	for_each_sg_page(sg, &piter, 2, 2)
		n++;
	KTEST_EXPECT_EQ(t, n, 2UL);

	sg_init_table(sg, 1);
	sg_set_page(&sg[0], pfn_to_page(0), 0xfffff900U, 0x800);
	n = 0;
	for_each_sg_page(sg, &piter, 1, 0)
		n++;
	KTEST_EXPECT_EQ(t, n, (1UL << 20) + 1);
}

// One entry at offset 4000 of 200 bytes over two pages: 96 bytes at 4000, then 104 at 0.
static void mapping_iterator_pieces(struct ktest *t)
{
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	struct scatterlist sg;
	struct sg_mapping_iter miter;
	char *base;

	KTEST_ASSERT(t, pages != NULL);
	base = (char *)page_address(pages);
	for (int i = 0; i < 8192; i++)
		base[i] = (char)(i * 7);
	sg_init_table(&sg, 1);
	sg_set_page(&sg, pages, 200, 4000);

	for (int atomic = 0; atomic < 2; atomic++) {
		sg_miter_start(&miter, &sg, 1, SG_MAP_FROM_SG | (atomic ? SG_MAP_ATOMIC : 0));
		KTEST_ASSERT(t, sg_miter_next(&miter));
		KTEST_EXPECT_EQ(t, miter.length, 96U);
		KTEST_EXPECT(t, miter.page == pages);
		KTEST_EXPECT_EQ(t, offset_in_page(miter.addr), 4000UL);
		KTEST_EXPECT_MEMEQ(t, miter.addr, base + 4000, 96);
		KTEST_ASSERT(t, sg_miter_next(&miter));
		KTEST_EXPECT_EQ(t, miter.length, 104U);
		KTEST_EXPECT(t, miter.page == pages + 1);
		KTEST_EXPECT_EQ(t, offset_in_page(miter.addr), 0UL);
		KTEST_EXPECT_MEMEQ(t, miter.addr, base + 4096, 104);
		KTEST_EXPECT(t, !sg_miter_next(&miter));
		sg_miter_stop(&miter);
	}

	// Consuming less resumes inside the same page.
	sg_miter_start(&miter, &sg, 1, SG_MAP_FROM_SG | SG_MAP_ATOMIC);
	KTEST_ASSERT(t, sg_miter_next(&miter));
	miter.consumed = 10;
	KTEST_ASSERT(t, sg_miter_next(&miter));
	KTEST_EXPECT_EQ(t, miter.length, 86U);
	KTEST_EXPECT_EQ(t, offset_in_page(miter.addr), 4010UL);
	miter.consumed = 0;
	KTEST_ASSERT(t, sg_miter_next(&miter));
	KTEST_EXPECT_EQ(t, offset_in_page(miter.addr), 4010UL);

	// Claiming more than was given warns and counts only the piece.
	KTEST_FAULT_BEGIN(t);
	miter.consumed = 500;
	sg_miter_stop(&miter);
	KTEST_FAULT_END(t);
	KTEST_ASSERT(t, sg_miter_next(&miter));
	KTEST_EXPECT_EQ(t, miter.length, 104U);
	sg_miter_stop(&miter);

	// Skipping moves without mapping; past the end it fails.
	sg_miter_start(&miter, &sg, 1, SG_MAP_FROM_SG);
	KTEST_EXPECT(t, sg_miter_skip(&miter, 150));
	KTEST_ASSERT(t, sg_miter_next(&miter));
	KTEST_EXPECT_EQ(t, miter.length, 50U);
	KTEST_EXPECT_MEMEQ(t, miter.addr, base + 4150, 50);
	KTEST_EXPECT(t, !sg_miter_skip(&miter, 1));
	sg_miter_stop(&miter);
	__free_pages(pages, 1);
}

// Copies over a chained list of 300 small pieces of two pages.
static void copies_through_chained_list(struct ktest *t)
{
	enum { PIECES = 300, PIECE = 27 };
	static char src[PIECES * PIECE], dst[PIECES * PIECE];
	struct page *pages = alloc_pages(GFP_KERNEL, 2);
	struct sg_table table;
	struct scatterlist *s;
	unsigned int i;
	char *base;

	KTEST_ASSERT(t, pages != NULL);
	base = (char *)page_address(pages);
	KTEST_ASSERT(t, sg_alloc_table(&table, PIECES, GFP_KERNEL) == 0);
	for_each_sg(table.sgl, s, PIECES, i)
		sg_set_buf(s, base + i * PIECE, PIECE); // consecutive, across page boundaries
	for (i = 0; i < sizeof(src); i++)
		src[i] = (char)(i * 13 + 1);

	KTEST_EXPECT_EQ(t, sg_copy_from_buffer(table.sgl, PIECES, src, sizeof(src)), sizeof(src));
	KTEST_EXPECT_MEMEQ(t, base, src, sizeof(src));
	memset(dst, 0, sizeof(dst));
	KTEST_EXPECT_EQ(t, sg_copy_to_buffer(table.sgl, PIECES, dst, sizeof(dst)), sizeof(dst));
	KTEST_EXPECT_MEMEQ(t, dst, src, sizeof(src));

	// A shorter buffer takes exactly its length; a skip starts inside a piece.
	memset(dst, 0, sizeof(dst));
	KTEST_EXPECT_EQ(t, sg_copy_to_buffer(table.sgl, PIECES, dst, 1000), 1000U);
	KTEST_EXPECT_EQ(t, dst[1000], 0);
	KTEST_EXPECT_EQ(t, sg_pcopy_to_buffer(table.sgl, PIECES, dst, 100, 4090), 100U);
	KTEST_EXPECT_MEMEQ(t, dst, src + 4090, 100);
	KTEST_EXPECT_EQ(t, sg_pcopy_to_buffer(table.sgl, PIECES, dst, 100, sizeof(src) - 30), 30U);
	KTEST_EXPECT_EQ(t, sg_pcopy_to_buffer(table.sgl, PIECES, dst, 100, sizeof(src) + 1), 0U);
	KTEST_EXPECT_EQ(t, sg_pcopy_from_buffer(table.sgl, PIECES, "XYZ", 3, 5000), 3U);
	KTEST_EXPECT_MEMEQ(t, base + 5000, "XYZ", 3);
	// Fewer entries than the list has: the copy ends with them.
	KTEST_EXPECT_EQ(t, sg_copy_to_buffer(table.sgl, 2, dst, sizeof(dst)), 2U * PIECE);

	sg_free_table(&table);
	__free_pages(pages, 2);
}

KTEST_SUITE(scatterlist, KTEST_CASE(one_page_chunk), KTEST_CASE(chained_at_171),
	    KTEST_CASE(failed_chunk_released_whole), KTEST_CASE(caller_first_chunk),
	    KTEST_CASE(table_from_page_runs), KTEST_CASE(page_cursor),
	    KTEST_CASE(mapping_iterator_pieces), KTEST_CASE(copies_through_chained_list));
