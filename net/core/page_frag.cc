// Page-fragment allocators: receive buffers carved from per-CPU pages, so that a freed buffer
// returns its memory with one page-reference drop; and the large pages of the sockets' send
// fragments, kept a few at a time when freed (at the end).
//
// Each CPU has two caches: netdev_alloc_cache, used from any context with local interrupts off
// around the carve, and napi_alloc_cache, used only from the receive softirq of its CPU.
// Fragments are carved downwards from the end of the page. The cache holds pagecnt_bias page
// references in advance and hands one out per fragment, so the page's count is touched once per
// page: count = pagecnt_bias + fragments still in use (+ references others took on them).
#include <norvo/skbuff.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/percpu.h>
#include <norvo/irqflags.h>
#include <norvo/spinlock.h>
#include <norvo/shrinker.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include "skbuff_internal.h"
#include "page_frag_internal.h"
#include "sock_internal.h"
#include "page_frag_inline.h"

// 32 KiB pages when the allocator has them: one allocation serves many buffers.
static constexpr unsigned int NETDEV_FRAG_PAGE_MAX_ORDER = 3;
static constexpr unsigned int NETDEV_FRAG_PAGE_MAX_SIZE = PAGE_SIZE << NETDEV_FRAG_PAGE_MAX_ORDER;

DEFINE_PER_CPU(struct netdev_alloc_cache, netdev_alloc_cache);
DEFINE_PER_CPU(struct netdev_alloc_cache, napi_alloc_cache);

static struct page *__page_frag_refill(struct netdev_alloc_cache *nc, gfp_t gfp_mask)
{
	// The large page is a wish: no warning, no retry, no reserves for it.
	gfp_t gfp = gfp_mask | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
	struct page *page = alloc_pages(gfp, NETDEV_FRAG_PAGE_MAX_ORDER);

	nc->frag.size = page ? NETDEV_FRAG_PAGE_MAX_SIZE : PAGE_SIZE;
	if (!page)
		page = alloc_page(gfp_mask);
	nc->frag.page = page;
	return page;
}

void *__alloc_page_frag(struct netdev_alloc_cache *nc, unsigned int fragsz, gfp_t gfp_mask)
{
	struct page *page = nc->frag.page;
	int offset;

	if (unlikely(!page))
		goto refill;
	for (;;) {
		offset = nc->frag.offset - fragsz;
		if (likely(offset >= 0))
			break;
		// Used up: give back the references held in advance. Zero means every fragment
		// was freed and the page can be carved again as it is.
		if (!atomic_sub_and_test(nc->pagecnt_bias, &page->_count))
			goto refill;
		atomic_set(&page->_count, nc->frag.size);
		nc->pagecnt_bias = nc->frag.size;
		offset = nc->frag.size - fragsz;
		break;
refill:
		page = __page_frag_refill(nc, gfp_mask);
		if (!page)
			return NULL;
		// Added, not set: the page allocator's own reference is the first of them.
		atomic_add(nc->frag.size - 1, &page->_count);
		nc->pagecnt_bias = nc->frag.size;
		nc->frag.offset = nc->frag.size;
	}
	nc->pagecnt_bias--;
	nc->frag.offset = offset;
	return (char *)page_address(page) + offset;
}
EXPORT_SYMBOL(__alloc_page_frag);

void *__netdev_alloc_frag(unsigned int fragsz, gfp_t gfp_mask)
{
	unsigned long flags;

	local_irq_save(flags);
	void *data = __alloc_page_frag(this_cpu_ptr(&netdev_alloc_cache), fragsz, gfp_mask);
	local_irq_restore(flags);
	return data;
}
EXPORT_SYMBOL(__netdev_alloc_frag);

void *netdev_alloc_frag(unsigned int fragsz)
{
	return __netdev_alloc_frag(fragsz, GFP_ATOMIC | __GFP_COLD);
}
EXPORT_SYMBOL(netdev_alloc_frag);

void *__napi_alloc_frag(unsigned int fragsz, gfp_t gfp_mask)
{
	return __alloc_page_frag(this_cpu_ptr(&napi_alloc_cache), fragsz, gfp_mask);
}
EXPORT_SYMBOL(__napi_alloc_frag);

void *napi_alloc_frag(unsigned int fragsz)
{
	return __napi_alloc_frag(fragsz, GFP_ATOMIC | __GFP_COLD);
}
EXPORT_SYMBOL(napi_alloc_frag);

// ---- large pages of the sockets' send fragments ----
//
// A stream sender fills one 32 KiB page after another, and a page's last reference goes when the
// receiver has read what it carried, long after the sender moved on: the owner's own page is
// seldom free again when it is used up. Such pages come back here instead of to the buddy lists
// (their compound destructor), a bounded number of them, and the next refill takes one: a round
// through the allocator's order-3 path and its merging on every page costs more than the
// sock's work on the page. Reclaim and the memory checks of the tests take them back.
DEFINE_SPINLOCK(skb_frag_stash_lock);
struct page *skb_frag_stash[SKB_FRAG_STASH_MAX];
unsigned int skb_frag_stash_count;
// A loopback stream of 64 KiB writes has up to 2 MiB of its pages in the sockets' queues at once:
// with fewer kept, every few pages take the allocator's path again. A small machine keeps less.
unsigned int skb_frag_stash_limit = SKB_FRAG_STASH_MAX / 4;

unsigned int skb_frag_stash_max(void)
{
	return skb_frag_stash_limit;
}

void skb_frag_page_release(struct page *head)
{
	__skb_frag_page_release(head);
}

struct page *skb_frag_page_alloc(gfp_t gfp)
{
	struct page *page = skb_frag_stash_take();

	if (page) {
		set_page_count(page, 1);
		return page;
	}
	page = alloc_pages(gfp | __GFP_COMP, SKB_FRAG_PAGE_ORDER);
	if (page)
		set_compound_page_dtor(page, skb_frag_page_release);
	return page;
}
EXPORT_SYMBOL(skb_frag_page_alloc);

// Out of line for the callers other than TCP's send loop, which has the body in line.
bool sk_page_frag_renew(struct sock *sk, struct page_frag *pfrag)
{
	return __sk_page_frag_renew(sk, pfrag);
}

// Gives back up to `nr` kept pages; how many it gave.
static unsigned long skb_frag_stash_free(unsigned long nr)
{
	unsigned long freed = 0;

	while (freed < nr) {
		struct page *page = skb_frag_stash_take();

		if (!page)
			break;
		free_compound_page(page);
		freed++;
	}
	return freed;
}

void skb_frag_stash_drain(void)
{
	skb_frag_stash_free(SKB_FRAG_STASH_MAX);
}

unsigned int skb_frag_stash_pages(void)
{
	return READ_ONCE(skb_frag_stash_count);
}

static unsigned long skb_frag_stash_count_objects(struct shrinker *, struct shrink_control *)
{
	return READ_ONCE(skb_frag_stash_count);
}

static unsigned long skb_frag_stash_scan(struct shrinker *, struct shrink_control *sc)
{
	unsigned long freed = skb_frag_stash_free(sc->nr_to_scan);

	return freed ? freed : SHRINK_STOP;
}

struct shrinker skb_frag_stash_shrinker = {
	.count_objects = skb_frag_stash_count_objects,
	.scan_objects = skb_frag_stash_scan,
	.seeks = DEFAULT_SEEKS,
};

void __init skb_frag_stash_init(void)
{
	unsigned long sixty_fourth = totalram_pages >> (6 + SKB_FRAG_PAGE_ORDER);
	constexpr unsigned long most = SKB_FRAG_STASH_MAX;

	skb_frag_stash_limit = (unsigned int)clamp(sixty_fourth, most / 4, most);
	// Without it the kept pages go back only when the tests ask.
	if (register_shrinker(&skb_frag_stash_shrinker))
		pr_warn("skbuff: no shrinker for the fragment pages kept\n");
}
