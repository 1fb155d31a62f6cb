// A cursor over one scatterlist for code that processes it in pieces: the block-cipher walks and
// the copy helpers. The cursor's offset counts from the start of the entry's first page, so that
// an entry running over several pages is walked page by page. A cursor belongs to one request and
// maps at most one page at a time, atomically.
#pragma once
#include <norvo/types.h>
#include <norvo/scatterlist.h>
#include <norvo/highmem.h>
#include <asm/page.h>

struct scatter_walk {
	struct scatterlist *sg;
	unsigned int offset;
};

static inline void scatterwalk_crypto_chain(struct scatterlist *head, struct scatterlist *sg,
					    int chain, int num)
{
	if (chain) {
		head->length += sg->length;
		sg = sg_next(sg);
	}
	if (sg)
		sg_chain(head, (unsigned int)num, sg);
	else
		sg_mark_end(head);
}

static inline unsigned int scatterwalk_pagelen(struct scatter_walk *walk)
{
	unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
	unsigned int len_this_page = (unsigned int)(-walk->offset & (PAGE_SIZE - 1));

	if (!len_this_page)
		len_this_page = PAGE_SIZE;
	return len_this_page > len ? len : len_this_page;
}

static inline unsigned int scatterwalk_clamp(struct scatter_walk *walk, unsigned int nbytes)
{
	unsigned int len_this_page = scatterwalk_pagelen(walk);

	return nbytes > len_this_page ? len_this_page : nbytes;
}

static inline void scatterwalk_advance(struct scatter_walk *walk, unsigned int nbytes)
{
	walk->offset += nbytes;
}

static inline unsigned int scatterwalk_aligned(struct scatter_walk *walk, unsigned int alignmask)
{
	return !(walk->offset & alignmask);
}

static inline struct page *scatterwalk_page(struct scatter_walk *walk)
{
	return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
}

static inline void scatterwalk_unmap(void *vaddr)
{
	kunmap_atomic(vaddr);
}

extern "C" {
void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg);
void *scatterwalk_map(struct scatter_walk *walk);
void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_done(struct scatter_walk *walk, int out, int more);
void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start,
			      unsigned int nbytes, int out);
int scatterwalk_bytes_sglen(struct scatterlist *sg, int num_bytes);
}
