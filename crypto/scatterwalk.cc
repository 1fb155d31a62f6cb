// The scatter walk: a cursor over one scatterlist that hands out one mapped page piece at a time
// and copies between a flat buffer and the list. Entries may start anywhere and run over several
// pages; the cursor never maps more than the current page.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/bug.h>
#include <crypto/scatterwalk.h>

static inline void memcpy_dir(void *buf, void *sgdata, size_t nbytes, int out)
{
	void *src = out ? buf : sgdata;
	void *dst = out ? sgdata : buf;

	memcpy(dst, src, nbytes);
}

void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg)
{
	walk->sg = sg;
	BUG_ON(!sg->length);
	walk->offset = sg->offset;
}

void *scatterwalk_map(struct scatter_walk *walk)
{
	return (u8 *)kmap_atomic(scatterwalk_page(walk)) + offset_in_page(walk->offset);
}

static void scatterwalk_pagedone(struct scatter_walk *walk, int out, unsigned int more)
{
	// Writing through a mapping needs no cache maintenance on this machine, whatever out says.
	(void)out;
	if (more) {
		walk->offset += PAGE_SIZE - 1;
		walk->offset &= PAGE_MASK;
		if (walk->offset >= walk->sg->offset + walk->sg->length)
			scatterwalk_start(walk, sg_next(walk->sg));
	}
}

void scatterwalk_done(struct scatter_walk *walk, int out, int more)
{
	if (!(scatterwalk_pagelen(walk) & (PAGE_SIZE - 1)) || !more)
		scatterwalk_pagedone(walk, out, (unsigned int)more);
}

void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out)
{
	for (;;) {
		unsigned int len_this_page = scatterwalk_pagelen(walk);
		u8 *vaddr;

		if (len_this_page > nbytes)
			len_this_page = (unsigned int)nbytes;

		vaddr = (u8 *)scatterwalk_map(walk);
		memcpy_dir(buf, vaddr, len_this_page, out);
		scatterwalk_unmap(vaddr);

		scatterwalk_advance(walk, len_this_page);
		if (nbytes == len_this_page)
			break;

		buf = (u8 *)buf + len_this_page;
		nbytes -= len_this_page;
		scatterwalk_pagedone(walk, out, 1);
	}
}

void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start,
			      unsigned int nbytes, int out)
{
	struct scatter_walk walk;
	unsigned int offset = 0;

	if (!nbytes)
		return;

	for (;;) {
		scatterwalk_start(&walk, sg);
		if (start < offset + sg->length)
			break;
		offset += sg->length;
		sg = sg_next(sg);
		// A start beyond the list is the caller's bug; copying nothing beats running off it.
		if (WARN_ON_ONCE(!sg))
			return;
	}

	scatterwalk_advance(&walk, start - offset);
	scatterwalk_copychunks(buf, &walk, nbytes, out);
	scatterwalk_done(&walk, out, 0);
}

int scatterwalk_bytes_sglen(struct scatterlist *sg, int num_bytes)
{
	int offset = 0, n = 0;

	// A request that ends inside the first entry needs no entry count.
	if (num_bytes < (int)sg->length)
		return -1;

	do {
		offset += (int)sg->length;
		n++;
		sg = sg_next(sg);
		// The list ended before the bytes did.
		if (unlikely(!sg && offset < num_bytes))
			return -1;
	} while (sg && num_bytes > offset);

	return n;
}
