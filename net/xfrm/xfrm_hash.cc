// Bucket arrays of the IPsec policy and SA tables. One page or less comes from the general
// allocator; larger tables take whole zeroed pages, because a table that doubles up to a
// million buckets would otherwise need large general-purpose objects. There is one memory
// node, so the spread-over-nodes case never applies. Failure is quiet: callers keep the old
// table and try again later.
#include <net/xfrm.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>

static unsigned int xfrm_hash_order(unsigned int sz)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < sz)
		order++;
	return order;
}

void *xfrm_hash_alloc(unsigned int sz)
{
	if (sz <= PAGE_SIZE)
		return kzalloc(sz, GFP_KERNEL);
	return (void *)__get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO, xfrm_hash_order(sz));
}

void xfrm_hash_free(void *n, unsigned int sz)
{
	if (!n)
		return;
	if (sz <= PAGE_SIZE)
		kfree(n);
	else
		free_pages((unsigned long)n, xfrm_hash_order(sz));
}
