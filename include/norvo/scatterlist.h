// Scatterlists: lists of (page, offset, length) segments describing one I/O buffer scattered over
// physical memory. Long lists are chunks of at most SG_MAX_SINGLE_ALLOC entries chained by link
// entries; a mapping iterator walks a list page by page through temporary kernel mappings.
//
// page_link holds the page pointer with two marker bits below it: SG_CHAIN (the entry links to
// the next chunk, whose first entry's address is the rest of the word) and SG_END (last entry).
// Lists belong to their user; nothing here locks.
#pragma once
#include <norvo/types.h>
#include <norvo/bug.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <asm/page.h>

struct scatterlist {
	unsigned long page_link;
	unsigned int offset; // of the data in the first page
	unsigned int length; // may run over several consecutive pages
	dma_addr_t dma_address;
	unsigned int dma_length;
};
static_assert(sizeof(struct scatterlist) == 24);

#define SG_CHAIN 0x01UL
#define SG_END 0x02UL

// Entries in one page: the largest chunk, and the one taken from the page allocator.
#define SG_MAX_SINGLE_ALLOC (PAGE_SIZE / sizeof(struct scatterlist))
static_assert(SG_MAX_SINGLE_ALLOC == 170);

struct sg_table {
	struct scatterlist *sgl;
	unsigned int nents;      // entries in use
	unsigned int orig_nents; // entries allocated, link entries not counted
};

#define sg_is_chain(sg) ((sg)->page_link & SG_CHAIN)
#define sg_is_last(sg) ((sg)->page_link & SG_END)
#define sg_chain_ptr(sg) ((struct scatterlist *)((sg)->page_link & ~(SG_CHAIN | SG_END)))
#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->dma_length)

// The marker bits are kept; a page pointer with either low bit set is a caller error.
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	unsigned long page_link = sg->page_link & (SG_CHAIN | SG_END);

	BUG_ON((unsigned long)page & (SG_CHAIN | SG_END));
	sg->page_link = page_link | (unsigned long)page;
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len,
			       unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}

static inline struct page *sg_page(struct scatterlist *sg)
{
	return (struct page *)(sg->page_link & ~(SG_CHAIN | SG_END));
}

// buf must be in the kernel's direct mapping.
static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_set_page(sg, virt_to_page(buf), buflen, offset_in_page(buf));
}

// Makes the last entry of prv (prv_nents entries) a link to sgl.
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
	prv[prv_nents - 1].offset = 0;
	prv[prv_nents - 1].length = 0;
	prv[prv_nents - 1].page_link = ((unsigned long)sgl | SG_CHAIN) & ~SG_END;
}

static inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link |= SG_END;
	sg->page_link &= ~SG_CHAIN;
}

static inline void sg_unmark_end(struct scatterlist *sg)
{
	sg->page_link &= ~SG_END;
}

static inline phys_addr_t sg_phys(struct scatterlist *sg)
{
	return page_to_phys(sg_page(sg)) + sg->offset;
}

static inline void *sg_virt(struct scatterlist *sg)
{
	return (char *)page_address(sg_page(sg)) + sg->offset;
}

typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp_mask);
typedef void(sg_free_fn)(struct scatterlist *sg, unsigned int nents);

extern "C" {
struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);

struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask);
void sg_kfree(struct scatterlist *sg, unsigned int nents);
int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, gfp_t gfp_mask, sg_alloc_fn *alloc_fn);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, bool skip_first_chunk,
		     sg_free_fn *free_fn);
void sg_free_table(struct sg_table *table);
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
			      unsigned long offset, unsigned long size, gfp_t gfp_mask);

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
		      size_t skip, bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			   size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			    size_t buflen, size_t skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
			  size_t skip);
}

#define for_each_sg(sglist, sg, nr, __i) \
	for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

// Page cursor: visits every page an entry's data touch, entry after entry.
struct sg_page_iter {
	struct scatterlist *sg;    // current entry
	unsigned int sg_pgoffset;  // page index within it
	unsigned int __nents;      // entries left to visit
	int __pg_advance;          // pages to step on the next call: 0 before the first
};

extern "C" {
bool __sg_page_iter_next(struct sg_page_iter *piter);
void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset);
}

static inline struct page *sg_page_iter_page(struct sg_page_iter *piter)
{
	return sg_page(piter->sg) + piter->sg_pgoffset;
}

#define for_each_sg_page(sglist, piter, nents, pgoffset)                   \
	for (__sg_page_iter_start((piter), (sglist), (nents), (pgoffset)); \
	     __sg_page_iter_next(piter);)

// Flags of the mapping iterator: one direction is required.
#define SG_MAP_ATOMIC (1 << 0)  // kmap_atomic, else kmap
#define SG_MAP_TO_SG (1 << 1)   // data is written into the list
#define SG_MAP_FROM_SG (1 << 2) // data is read from the list

// Mapping iterator. Between sg_miter_next and sg_miter_stop, addr maps length bytes of page;
// the caller may lower consumed to use less, and the next step resumes after what it consumed.
struct sg_mapping_iter {
	struct page *page;
	void *addr;
	size_t length;
	size_t consumed;
	struct sg_page_iter piter;

	unsigned int __offset;    // of the piece in the page
	unsigned int __remaining; // bytes left in the current page
	unsigned int __flags;
};

extern "C" {
void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, size_t offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);
}
