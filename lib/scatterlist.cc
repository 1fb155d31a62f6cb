// Scatterlists: chained allocation and release, tables built from page arrays, the page cursor,
// the mapping iterator and copies between a list and a flat buffer.
//
// An entry's data may span many pages and its offset + length may exceed 32 bits, so page
// counts and positions inside an entry are computed in 64 bits.
#include <norvo/scatterlist.h>
#include <norvo/errno.h>
#include <norvo/highmem.h>
#include <norvo/irqflags.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>

struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return NULL;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}

int sg_nents(struct scatterlist *sg)
{
	int nents;

	for (nents = 0; sg; sg = sg_next(sg))
		nents++;
	return nents;
}

struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *sg, *ret = NULL;
	unsigned int i;

	for_each_sg(sgl, sg, nents, i)
		ret = sg;
	return ret;
}

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}

// A full chunk is exactly one page, from the page allocator; shorter ones come from kmalloc.
struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		return (struct scatterlist *)__get_free_page(gfp_mask);
	return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp_mask);
}

void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_page((unsigned long)sg);
	else
		kfree(sg);
}

// Walks the chunks as __sg_alloc_table laid them out: every chunk but the last has max_ents
// entries, the last of them a link.
void __sg_free_table(struct sg_table *table, unsigned int max_ents, bool skip_first_chunk,
		     sg_free_fn *free_fn)
{
	struct scatterlist *sgl, *next;

	if (unlikely(!table->sgl))
		return;

	sgl = table->sgl;
	while (table->orig_nents) {
		unsigned int alloc_size = table->orig_nents;
		unsigned int sg_size;

		if (alloc_size > max_ents) {
			next = sg_chain_ptr(&sgl[max_ents - 1]);
			alloc_size = max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = NULL;
		}

		table->orig_nents -= sg_size;
		if (skip_first_chunk)
			skip_first_chunk = false;
		else
			free_fn(sgl, alloc_size);
		sgl = next;
	}
	table->sgl = NULL;
}

void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
}

// A chunk of max_ents entries carries max_ents - 1 data entries and a link, so chaining needs at
// least two entries per chunk; with fewer the loop would never make progress.
int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, gfp_t gfp_mask, sg_alloc_fn *alloc_fn)
{
	struct scatterlist *sg, *prv;
	unsigned int left;

	memset(table, 0, sizeof(*table));

	if (nents == 0)
		return -EINVAL;
	if (nents > max_ents && max_ents < 2)
		return -EINVAL;

	left = nents;
	prv = NULL;
	do {
		unsigned int sg_size, alloc_size = left;

		if (alloc_size > max_ents) {
			alloc_size = max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}

		left -= sg_size;

		if (first_chunk) {
			sg = first_chunk;
			first_chunk = NULL;
		} else {
			sg = alloc_fn(alloc_size, gfp_mask);
		}
		if (unlikely(!sg)) {
			// The previous chunk's last entry never became a link: count it, so that
			// the release sees that chunk with its true size.
			if (prv)
				table->nents = ++table->orig_nents;
			return -ENOMEM;
		}

		sg_init_table(sg, alloc_size);
		table->nents = table->orig_nents += sg_size;

		if (prv)
			sg_chain(prv, max_ents, sg);
		else
			table->sgl = sg;

		if (!left)
			sg_mark_end(&sg[sg_size - 1]);

		prv = sg;
	} while (left);

	return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
	int ret;

	ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, NULL, gfp_mask, sg_kmalloc);
	if (unlikely(ret))
		__sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
	return ret;
}

// Pages in the run of physically consecutive frames that starts at pages[first].
static unsigned int sg_page_run(struct page **pages, unsigned int first, unsigned int n_pages)
{
	unsigned int j;

	for (j = first + 1; j < n_pages; j++)
		if (page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1)
			break;
	return j - first;
}

// One entry per run of consecutive frames. Refused with -EINVAL: no pages, a run whose bytes do
// not fit an entry's 32-bit length, and an offset at or beyond the end of the first run (the
// first entry would start outside its pages). A size shorter than the pages leaves the entries
// after the data empty rather than describing bytes beyond it.
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
			      unsigned long offset, unsigned long size, gfp_t gfp_mask)
{
	unsigned int chunks, cur_page, run, i;
	struct scatterlist *s;
	int ret;

	if (!n_pages)
		return -EINVAL;
	chunks = 0;
	for (cur_page = 0; cur_page < n_pages; cur_page += run) {
		run = sg_page_run(pages, cur_page, n_pages);
		if ((u64)run << PAGE_SHIFT > 0xffffffffULL)
			return -EINVAL;
		if (cur_page == 0 && offset >= (unsigned long)run << PAGE_SHIFT)
			return -EINVAL;
		chunks++;
	}

	ret = sg_alloc_table(sgt, chunks, gfp_mask);
	if (unlikely(ret))
		return ret;

	cur_page = 0;
	for_each_sg(sgt->sgl, s, sgt->orig_nents, i) {
		unsigned long chunk_size;

		run = sg_page_run(pages, cur_page, n_pages);
		chunk_size = ((unsigned long)run << PAGE_SHIFT) - offset;
		sg_set_page(s, pages[cur_page], min(size, chunk_size), offset);
		size -= min(size, chunk_size);
		offset = 0;
		cur_page += run;
	}
	return 0;
}

// ---- page cursor ---------------------------------------------------------------------------

static u64 sg_page_count(struct scatterlist *sg)
{
	return ((u64)sg->offset + sg->length + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset)
{
	piter->__pg_advance = 0;
	piter->__nents = nents;
	piter->sg = sglist;
	piter->sg_pgoffset = pgoffset;
}

bool __sg_page_iter_next(struct sg_page_iter *piter)
{
	if (!piter->__nents || !piter->sg)
		return false;

	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;

	while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
		piter->sg_pgoffset -= sg_page_count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}

// ---- mapping iterator ----------------------------------------------------------------------

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags)
{
	memset(miter, 0, sizeof(struct sg_mapping_iter));

	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (SG_MAP_TO_SG | SG_MAP_FROM_SG)));
	miter->__flags = flags;
}

// Moves to the next page that holds data of the list, unless bytes remain on the current one.
// The piece of a page is where the entry's data [offset, offset + length) meets that page; pages
// before an offset beyond the first page hold none and are passed over.
static bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
	while (!miter->__remaining) {
		struct scatterlist *sg;
		u64 page_start, start, end;

		if (!__sg_page_iter_next(&miter->piter))
			return false;

		sg = miter->piter.sg;
		page_start = (u64)miter->piter.sg_pgoffset << PAGE_SHIFT;
		start = max<u64>(sg->offset, page_start);
		end = min<u64>((u64)sg->offset + sg->length, page_start + PAGE_SIZE);
		miter->__offset = start - page_start;
		miter->__remaining = end > start ? end - start : 0;
	}
	return true;
}

bool sg_miter_skip(struct sg_mapping_iter *miter, size_t offset)
{
	sg_miter_stop(miter);

	while (offset) {
		size_t consumed;

		if (!sg_miter_get_next_page(miter))
			return false;

		consumed = min<size_t>(offset, miter->__remaining);
		miter->__offset += consumed;
		miter->__remaining -= consumed;
		offset -= consumed;
	}
	return true;
}

bool sg_miter_next(struct sg_mapping_iter *miter)
{
	sg_miter_stop(miter);

	if (!sg_miter_get_next_page(miter))
		return false;

	miter->page = sg_page_iter_page(&miter->piter);
	miter->consumed = miter->length = miter->__remaining;

	if (miter->__flags & SG_MAP_ATOMIC)
		miter->addr = (char *)kmap_atomic(miter->page) + miter->__offset;
	else
		miter->addr = (char *)kmap(miter->page) + miter->__offset;
	return true;
}

// A caller that claims to have consumed more than it was given gets a warning, and only what it
// was given is counted: the position never leaves the page.
void sg_miter_stop(struct sg_mapping_iter *miter)
{
	if (WARN_ON(miter->consumed > miter->length))
		miter->consumed = miter->length;

	if (miter->addr) {
		miter->__offset += miter->consumed;
		miter->__remaining -= miter->consumed;

		// SG_MAP_TO_SG would flush the kernel's data-cache view of the page here: the
		// caches of this architecture are coherent, so there is nothing to do.
		if (miter->__flags & SG_MAP_ATOMIC)
			kunmap_atomic(miter->addr);
		else
			kunmap(miter->page);

		miter->page = NULL;
		miter->addr = NULL;
		miter->length = 0;
		miter->consumed = 0;
	}
}

// ---- copies --------------------------------------------------------------------------------

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
		      size_t skip, bool to_buffer)
{
	unsigned int sg_flags = SG_MAP_ATOMIC | (to_buffer ? SG_MAP_FROM_SG : SG_MAP_TO_SG);
	struct sg_mapping_iter miter;
	unsigned long flags;
	size_t offset = 0;

	sg_miter_start(&miter, sgl, nents, sg_flags);

	if (!sg_miter_skip(&miter, skip))
		return 0;

	local_irq_save(flags);

	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);

		if (to_buffer)
			memcpy((char *)buf + offset, miter.addr, len);
		else
			memcpy(miter.addr, (char *)buf + offset, len);
		offset += len;
	}

	sg_miter_stop(&miter);
	local_irq_restore(flags);
	return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			   size_t buflen)
{
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			    size_t buflen, size_t skip)
{
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
			  size_t skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}
