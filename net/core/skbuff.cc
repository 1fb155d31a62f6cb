// Socket buffers: the two header caches, allocation, clones and copies, freeing, and the data
// operations that move data and tail, trim, reallocate the head and copy bytes in and out of the
// byte space (linear part, page fragments, fragment list).
//
// Invariants a reader must keep in mind:
//  - the data area is freed when the low half of dataref reaches 0; a clone raises it, a nohdr
//    header holds 1 + 65536 of it;
//  - nothing here writes into a data area shared with another header: callers test
//    skb_cloned() (or use the expanding operations) first;
//  - a fast-clone pair returns to its cache when fclone_ref, the count of its members in use,
//    reaches 0, unless it is kept whole, data area included, for the CPU's next segments (the
//    spare places and the stash).
//
// Locking: a header has one owner; users, dataref and fclone_ref change atomically. The queues'
// lock is taken with interrupts saved, as buffers are queued from interrupt handlers. A CPU's
// spare places change by single exchanges, its stash only on that CPU with interrupts off.
#define pr_fmt(fmt) "skbuff: " fmt
#include <norvo/skbuff.h>
#include <net/xfrm.h>
#include <norvo/netdevice.h>
#include <norvo/export.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/highmem.h>
#include <norvo/preempt.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/export.h>
#include <net/dst.h>
#include <trace/events/skb.h>
#include "skbuff_internal.h"
#include "page_frag_inline.h"
#include "skb_stash_inline.h"

static constinit struct kmem_cache *skbuff_head_cache = nullptr;
static constinit struct kmem_cache *skbuff_fclone_cache = nullptr;

// The packet class of a packet addressed to this host.
static constexpr u8 PACKET_HOST_TYPE = 0;

static void __init skb_fclone_stash_init(void);

// Socket start-up (sock_init) makes the caches, before any family can ask for a buffer.
void __init skb_init(void)
{
	// Never merged into a cache of the same size: buffers in use are counted under these
	// names (/proc/slabinfo, the leak checks of the tests).
	constexpr unsigned long flags = SLAB_HWCACHE_ALIGN | SLAB_PANIC | CACHEF_NOLEAKTRACE;

	skbuff_head_cache =
		kmem_cache_create("skbuff_head_cache", sizeof(struct sk_buff), 0, flags, NULL);
	skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache",
						sizeof(struct sk_buff_fclones), 0, flags, NULL);
	skb_fclone_stash_init();
	skb_frag_stash_init();
}

// ---- Fatal room violations ----

const char *skb_dev_name(const struct sk_buff *skb)
{
	return skb->dev ? skb->dev->name : "<NULL>";
}

static void __noreturn skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[])
{
	pr_emerg("%s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", msg, addr,
		 skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail,
		 (unsigned long)skb->end, skb_dev_name(skb));
	BUG();
}

static void __noreturn skb_over_panic(struct sk_buff *skb, unsigned int sz, void *addr)
{
	skb_panic(skb, sz, addr, __func__);
}

static void __noreturn skb_under_panic(struct sk_buff *skb, unsigned int sz, void *addr)
{
	skb_panic(skb, sz, addr, __func__);
}

// ---- Allocation ----

// Tries without the emergency reserves first; only a caller allowed to use them falls back to
// them, and learns that it did (the buffer is then marked pfmemalloc). *class_size is what ksize
// would say of the area: the class is looked up once, for both tries and the size, where kmalloc
// and ksize would each find it again (ksize through the area's page).
static __always_inline void *kmalloc_reserve(size_t size, gfp_t flags, bool *pfmemalloc,
					     unsigned int *class_size)
{
	bool ret_pfmemalloc = false;
	// The quiet lookup: only the fallback below may warn of a size no class holds.
	struct kmem_cache *cache = kmalloc_slab_inline(size, flags | __GFP_NOWARN);
	void *obj;

	// No class, or the empty one of a size that wrapped: kmalloc's own answers, as they were.
	if (unlikely(ZERO_OR_NULL_PTR(cache))) {
		obj = kmalloc(size, flags | __GFP_NOMEMALLOC | __GFP_NOWARN);
		if (!obj && gfp_pfmemalloc_allowed(flags)) {
			obj = kmalloc(size, flags);
			ret_pfmemalloc = obj != NULL;
		}
		if (pfmemalloc)
			*pfmemalloc = ret_pfmemalloc;
		*class_size = obj ? ksize(obj) : 0;
		return obj;
	}
	obj = kmem_cache_alloc(cache, flags | __GFP_NOMEMALLOC | __GFP_NOWARN);
	if (!obj && gfp_pfmemalloc_allowed(flags)) {
		obj = kmem_cache_alloc(cache, flags);
		ret_pfmemalloc = obj != NULL;
	}
	if (pfmemalloc)
		*pfmemalloc = ret_pfmemalloc;
	*class_size = cache->object_size;
	return obj;
}

// ---- the CPU's spare datagram buffer ----

// One buffer per CPU that a datagram reader freed, for the next plain allocation on the CPU that
// kmalloc would serve from the same size class: it is then the buffer a fresh allocation would
// give, with the same data size and so the same charge (the classes: skb_spare_class).
DEFINE_PER_CPU(struct sk_buff *, skb_spare);
// The same for a fast-clone pair whose stream socket saw its data acknowledged: the pair and
// its data area come back for the next segment the CPU builds.
DEFINE_PER_CPU(struct sk_buff *, skb_fclone_spare);
// A second place for a pair, which only a connection's FIN takes from (alloc_skb_fclone, where
// the first is empty) and gives back to (once acknowledged, where the first is full): a close
// between two sockets of one machine has both ends' FINs out at once, the first place serving
// the one sent first, so that the other's pair came from the caches and went back to them in
// every close.
DEFINE_PER_CPU(struct sk_buff *, skb_fclone_spare_fin);

// A spare holds no references: only its two allocations go back.
static void skb_spare_free(struct sk_buff *spare)
{
	kfree(spare->head);
	if (spare->fclone == SKB_FCLONE_ORIG)
		kmem_cache_free(skbuff_fclone_cache, container_of(spare, struct sk_buff_fclones, skb1));
	else
		kmem_cache_free(skbuff_head_cache, spare);
}

// A taken spare that the request did not fit: back in its place, or freed if the place was
// filled meanwhile. Out of line: few requests miss their class.
void skb_spare_put_back(struct sk_buff *spare)
{
	if (this_cpu_cmpxchg(skb_spare, (struct sk_buff *)NULL, spare) != NULL)
		skb_spare_free(spare);
}

void skb_fclone_spare_put_back(struct sk_buff *spare)
{
	if (this_cpu_cmpxchg(skb_fclone_spare, (struct sk_buff *)NULL, spare) != NULL)
		skb_spare_free(spare);
}

void skb_fclone_spare_fin_put_back(struct sk_buff *spare)
{
	if (this_cpu_cmpxchg(skb_fclone_spare_fin, (struct sk_buff *)NULL, spare) != NULL)
		skb_spare_free(spare);
}

// ---- the CPU's stash of a stream's pairs ----

DEFINE_PER_CPU(struct skb_fclone_stash, skb_fclone_stash);
// A loopback stream of 64 KiB writes frees up to some 40 segments in a run, each a pair with a
// 2 KiB area: with room for fewer, the rest of the run goes back to the allocators and the
// writer's next buffers come from them again. A small machine keeps less (about 1/400 of its
// memory a CPU at most).
static unsigned int skb_fclone_stash_limit = SKB_FCLONE_STASH_MAX / 4;

static void __init skb_fclone_stash_init(void)
{
	constexpr unsigned long least = SKB_FCLONE_STASH_MAX / 4, most = SKB_FCLONE_STASH_MAX;

	skb_fclone_stash_limit = (unsigned int)clamp(totalram_pages >> 8, least, most);
}

static __always_inline bool skb_fclone_stash_class(const struct sk_buff *skb)
{
	return skb_end_offset(skb) == SKB_FCLONE_STASH_END;
}

// True when the pair went into the stash; the caller, interrupts off, frees it otherwise.
static __always_inline bool skb_fclone_stash_put_irqs_off(struct sk_buff *spare)
{
	struct skb_fclone_stash *stash = this_cpu_ptr(&skb_fclone_stash);

	if (stash->count >= skb_fclone_stash_limit)
		return false;
	stash->pairs[stash->count++] = spare;
	return true;
}

static noinline struct sk_buff *skb_fclone_stash_take(void)
{
	return __skb_fclone_stash_take();
}

static void skb_fclone_stash_drop(struct skb_fclone_stash *stash)
{
	while (stash->count)
		skb_spare_free(stash->pairs[--stash->count]);
}

// Run on the CPU whose stash it empties.
static void skb_fclone_stash_drain_here(void *)
{
	unsigned long flags;

	local_irq_save(flags);
	skb_fclone_stash_drop(this_cpu_ptr(&skb_fclone_stash));
	local_irq_restore(flags);
}

struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp_mask, int flags)
{
	if (!flags) {
		struct sk_buff *spare = skb_spare_take<false>(SKB_DATA_ALIGN(size) +
							      SKB_DATA_ALIGN(sizeof(struct skb_shared_info)),
							      gfp_mask);
		if (spare)
			return spare;
	}

	struct kmem_cache *cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
	bool pfmemalloc;

	if (skb_memalloc_socks() && (flags & SKB_ALLOC_RX))
		gfp_mask |= __GFP_MEMALLOC;

	struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(cache, gfp_mask & ~__GFP_DMA);
	if (!skb)
		return NULL;

	size = SKB_DATA_ALIGN(size) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
	unsigned int class_size;
	unsigned char *data =
		(unsigned char *)kmalloc_reserve(size, gfp_mask, &pfmemalloc, &class_size);
	if (!data) {
		kmem_cache_free(cache, skb);
		return NULL;
	}
	// Whatever kmalloc gave beyond the request is tail room.
	size = SKB_WITH_OVERHEAD(class_size);
	skb_init_header(skb, data, size);
	// The set-up cleared it: only a buffer from the reserves has anything to store.
	if (unlikely(pfmemalloc))
		skb->pfmemalloc = 1;

	if (flags & SKB_ALLOC_FCLONE) {
		struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);

		// The set-up cleared the byte: the mark is stored whole, not merged into it.
		*__skb_clone_bits(skb) = SKB_FCLONE_ORIG << SKB_FCLONE_SHIFT;
		atomic_set(&fclones->fclone_ref, 1);
		// The companion is left as the cache gave it: the clone that hands it out sets its
		// whole header, its place in the pair included, and nothing reads a free one.
	}
	return skb;
}
EXPORT_SYMBOL(__alloc_skb);

// alloc_skb_fclone without a fitting pair in the place, on a CPU whose stash holds pairs: a
// request of the stash's class takes one.
static __always_inline struct sk_buff *__alloc_skb_fclone_stashed(unsigned int size,
								   gfp_t gfp_mask,
								   unsigned int total)
{
	if (skb_spare_fits(SKB_FCLONE_STASH_END, total) && !(gfp_mask & (__GFP_DMA | __GFP_ZERO))) {
		struct sk_buff *spare = skb_fclone_stash_take();

		if (spare)
			return skb_fclone_spare_mark(spare);
	}
	return __alloc_skb(size, gfp_mask, SKB_ALLOC_FCLONE);
}

// The stash's look in line: this is the call a stream's send makes when the place was empty,
// as a bulk sender's mostly is.
struct sk_buff *alloc_skb_fclone_unplaced(unsigned int size, gfp_t gfp_mask)
{
	if (skb_fclone_stash_count())
		return __alloc_skb_fclone_stashed(size, gfp_mask,
						  SKB_DATA_ALIGN(size) +
							  SKB_DATA_ALIGN(sizeof(struct skb_shared_info)));
	return __alloc_skb(size, gfp_mask, SKB_ALLOC_FCLONE);
}
EXPORT_SYMBOL(alloc_skb_fclone_unplaced);

// Out of line for the callers other than TCP's bulk write, and for the rest of its own.
struct sk_buff *alloc_skb_fclone_stash_first(unsigned int size, gfp_t gfp_mask)
{
	return __alloc_skb_fclone_stash_first<false>(size, gfp_mask);
}
EXPORT_SYMBOL(alloc_skb_fclone_stash_first);

// alloc_skb_fclone without a pair from either place: the stash, then the caches. Out of line, as
// the allocation it may spare.
notrace noinline struct sk_buff *alloc_skb_fclone_unplaced_total(unsigned int size, gfp_t gfp_mask,
								 unsigned int total)
{
	if (skb_fclone_stash_count())
		return __alloc_skb_fclone_stashed(size, gfp_mask, total);
	return __alloc_skb(size, gfp_mask, SKB_ALLOC_FCLONE);
}

struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t gfp_mask)
{
	return __alloc_skb_fclone(size, gfp_mask);
}
EXPORT_SYMBOL(alloc_skb_fclone);

struct sk_buff *__build_skb(void *data, unsigned int frag_size)
{
	unsigned int size = frag_size ? frag_size : ksize(data);
	struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC);

	if (!skb)
		return NULL;
	size -= SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
	skb_init_header(skb, (unsigned char *)data, size);
	return skb;
}
EXPORT_SYMBOL(__build_skb);

struct sk_buff *build_skb(void *data, unsigned int frag_size)
{
	struct sk_buff *skb = __build_skb(data, frag_size);

	if (skb && frag_size) {
		skb->head_frag = 1;
		if (page_is_pfmemalloc(virt_to_head_page(data)))
			skb->pfmemalloc = 1;
	}
	return skb;
}
EXPORT_SYMBOL(build_skb);

struct sk_buff *__alloc_skb_head(gfp_t gfp_mask)
{
	struct sk_buff *skb =
		(struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, gfp_mask & ~__GFP_DMA);

	if (!skb)
		return NULL;
	// A header is aligned as its type is: said so, the clearing is one word loop without the
	// head and tail stores that an unknown alignment needs.
	memset(__builtin_assume_aligned(skb, alignof(struct sk_buff)), 0,
	       __builtin_offsetof(struct sk_buff, tail));
	skb->tail = skb->end = skb->head = skb->data = NULL;
	skb->truesize = sizeof(struct sk_buff);
	atomic_set(&skb->users, 1);
	skb->mac_header = SKB_HEADER_UNSET;
	return skb;
}
EXPORT_SYMBOL(__alloc_skb_head);

struct sk_buff *__alloc_rx_skb(unsigned int length, gfp_t gfp_mask, int flags)
{
	unsigned int fragsz = SKB_DATA_ALIGN(length) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info));

	if (fragsz > PAGE_SIZE || (gfp_mask & (__GFP_WAIT | __GFP_DMA)))
		return __alloc_skb(length, gfp_mask, SKB_ALLOC_RX);

	if (skb_memalloc_socks())
		gfp_mask |= __GFP_MEMALLOC;
	void *data = (flags & SKB_ALLOC_NAPI) ? __napi_alloc_frag(fragsz, gfp_mask)
					      : __netdev_alloc_frag(fragsz, gfp_mask);
	if (!data)
		return NULL;
	struct sk_buff *skb = build_skb(data, fragsz);
	if (!skb)
		put_page(virt_to_head_page(data));
	return skb;
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp_mask)
{
	struct sk_buff *skb = __alloc_rx_skb(length + NET_SKB_PAD, gfp_mask, 0);

	if (likely(skb)) {
		skb_reserve(skb, NET_SKB_PAD);
		skb->dev = dev;
	}
	return skb;
}
EXPORT_SYMBOL(__netdev_alloc_skb);

struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int length, gfp_t gfp_mask)
{
	struct sk_buff *skb = __alloc_rx_skb(length + NET_SKB_PAD, gfp_mask, SKB_ALLOC_NAPI);

	if (likely(skb)) {
		skb_reserve(skb, NET_SKB_PAD);
		skb->dev = napi->dev;
	}
	return skb;
}
EXPORT_SYMBOL(__napi_alloc_skb);

struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len,
				     int max_page_order, int *errcode, gfp_t gfp_mask)
{
	unsigned long npages = (data_len + (PAGE_SIZE - 1)) >> PAGE_SHIFT;
	gfp_t gfp_head = gfp_mask;

	*errcode = -EMSGSIZE;
	if (npages > MAX_SKB_FRAGS)
		return NULL;

	*errcode = -ENOBUFS;
	if (gfp_head & __GFP_WAIT)
		gfp_head |= __GFP_REPEAT;
	struct sk_buff *skb = alloc_skb(header_len, gfp_head);
	if (!skb)
		return NULL;

	skb->truesize += npages << PAGE_SHIFT;
	int i = 0;
	while (npages > 0) {
		struct page *page = NULL;
		int order = max_page_order;

		while (order) {
			if (npages >= 1UL << order) {
				page = alloc_pages((gfp_mask & ~__GFP_WAIT) | __GFP_COMP | __GFP_NOWARN |
							   __GFP_NORETRY,
						   order);
				if (page)
					break;
				// A high order failed once: single pages from here on.
				max_page_order = 0;
				order = 1;
			}
			order--;
		}
		if (!page) {
			page = alloc_page(gfp_mask);
			if (!page) {
				kfree_skb(skb);
				return NULL;
			}
		}
		unsigned long chunk = min(data_len, PAGE_SIZE << order);
		skb_fill_page_desc(skb, i, page, 0, chunk);
		data_len -= chunk;
		npages -= 1UL << order;
		i++;
	}
	return skb;
}
EXPORT_SYMBOL(alloc_skb_with_frags);

// ---- Freeing ----

// STAND-IN: connection tracking and bridge filtering are not built: nothing sets nfct or
// nf_bridge yet, so there is no reference to take or drop, and a buffer that carries one is
// reported. The security path holds a reference that IPsec owns. clear: the fields are emptied
// too; a spare's are not, its next use setting the whole header up afresh.
template <bool clear> static noinline void skb_release_foreign_held(struct sk_buff *skb)
{
	secpath_put(skb->sp);
	WARN_ON_ONCE(skb->nfct || skb->nf_bridge);
	if (clear) {
		skb->sp = NULL;
		skb->nfct = NULL;
		skb->nf_bridge = NULL;
	}
}

// held_clear: the three below are emptied where one is held, though the route word is not.
template <bool clear = true, bool held_clear = clear>
static __always_inline void skb_release_foreign(struct sk_buff *skb)
{
	if (clear)
		skb_dst_drop(skb);
	else if (skb->_skb_refdst)
		refdst_drop(skb->_skb_refdst);
	// The three are almost always empty: one test of them together, and nothing to empty
	// when it finds them so. What holds one is out of line, so that the test keeps none of
	// them in a register of its own: one load and two ORs from memory.
	if (unlikely((unsigned long)skb->sp | (unsigned long)skb->nfct |
		     (unsigned long)skb->nf_bridge))
		skb_release_foreign_held<held_clear>(skb);
}

template <bool clear = true, bool held_clear = clear>
static __always_inline void skb_release_head_state(struct sk_buff *skb)
{
	skb_release_foreign<clear, held_clear>(skb);
	if (skb->destructor) {
		// Destructors return socket charges under locks that hard interrupts must not take.
		WARN_ON(in_irq());
		skb->destructor(skb);
	}
}

static __always_inline void __skb_free_head(struct sk_buff *skb)
{
	if (skb->head_frag)
		put_page(virt_to_head_page(skb->head));
	else
		kfree_inline(skb->head);
}

void skb_free_head(struct sk_buff *skb)
{
	__skb_free_head(skb);
}

// What the data area holds besides its head and its fragments' pages: a zero-copy sender's
// completion and the fragment list.
static __always_inline void skb_release_frags_rest(struct skb_shared_info *shinfo)
{
	if (shinfo->tx_flags & SKBTX_DEV_ZEROCOPY) {
		struct ubuf_info *uarg = (struct ubuf_info *)shinfo->destructor_arg;

		if (uarg->callback)
			uarg->callback(uarg, true);
	}
	if (shinfo->frag_list)
		kfree_skb_list(shinfo->frag_list);
}

// What the data area holds besides its head: the fragments' pages, a zero-copy sender's
// completion and the fragment list. Its last holder gives them up.
static __always_inline void skb_release_frags(struct skb_shared_info *shinfo)
{
	for (int i = 0; i < shinfo->nr_frags; i++)
		skb_frag_page_put(skb_frag_page(&shinfo->frags[i]));
	skb_release_frags_rest(shinfo);
}

static __always_inline void __skb_release_data(struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	// A nohdr header's share is the larger one; the plain share is a bare decrement, without
	// the share worked out first.
	if (skb->cloned) {
		if (likely(!skb->nohdr)) {
			if (!atomic_dec_and_test(&shinfo->dataref))
				return;
		} else if (atomic_sub_return((1 << SKB_DATAREF_SHIFT) + 1, &shinfo->dataref)) {
			return;
		}
	}

	skb_release_frags(shinfo);
	__skb_free_head(skb);
}

void skb_release_data(struct sk_buff *skb)
{
	__skb_release_data(skb);
}

template <bool clear = true> static __always_inline void skb_release_all(struct sk_buff *skb)
{
	skb_release_head_state<clear>(skb);
	if (likely(skb->head))
		__skb_release_data(skb);
}

// Returns the header to its cache; a pair goes back when its last member does. Inline, like the
// releases above: every freed buffer runs the chain, and its calls cost more than its work.
static __always_inline void kfree_skbmem(struct sk_buff *skb)
{
	struct sk_buff_fclones *fclones;

	switch (skb->fclone) {
	case SKB_FCLONE_UNAVAILABLE:
		kmem_cache_free(skbuff_head_cache, skb);
		return;
	case SKB_FCLONE_ORIG:
		fclones = container_of(skb, struct sk_buff_fclones, skb1);
		// The companion is not in use: no one else can reach the pair.
		if (atomic_read(&fclones->fclone_ref) == 1) {
			kmem_cache_free(skbuff_fclone_cache, fclones);
			return;
		}
		break;
	default:
		fclones = container_of(skb, struct sk_buff_fclones, skb2);
		break;
	}
	if (atomic_dec_and_test(&fclones->fclone_ref))
		kmem_cache_free(skbuff_fclone_cache, fclones);
}

// The companion of a pair, its data area's last holder, whose parent went first: a stream's
// sent segment whose ACK came before the peer's reader took the data, as on loopback nearly
// every one does. The pair and its data area are kept for the CPU's next segments, its
// fragments given up now, as skb_fclone_spare_keep keeps a parent that is the last. True when
// the pair is gone from the caller's hands (kept in the CPU's stash, or freed whole when the
// stash is full). In line in __kfree_skb, on its own branch: a stream reader's free of nearly
// every segment comes here, and the call's frame cost a tenth of the keep; the other frees keep
// the code and registers they had.
static __always_inline bool skb_fclone_companion_keep(struct sk_buff *skb)
{
	struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb2);
	struct sk_buff *parent = &fclones->skb1;
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	// The parent is done with (the companion is the only member in use), and the data area
	// is still the one it was made with: a head of its own, from the ordinary reserves, of a
	// kept class. Its dead header keeps its head and end, as a freed header does.
	if (atomic_read(&fclones->fclone_ref) != 1 || (skb_clone_bits(skb) & SKB_HEAD_FRAG_BITS) ||
	    skb->pfmemalloc || parent->head != skb->head || parent->end != skb->end ||
	    !skb_fclone_stash_class(skb))
		return false;
	// One stretch with interrupts off for the stashes of the pages and of the pair, which
	// each took its own; a page or rest freed otherwise is freed with them as they were. A
	// sent area's pages are nearly all the kept kind, their destructor run in line.
	unsigned long flags;
	bool kept;

	local_irq_save(flags);
	for (int i = 0; i < shinfo->nr_frags; i++) {
		struct page *page = skb_frag_page(&shinfo->frags[i]);

		if (likely(PageHead(page))) {
			if (!put_page_testzero(page))
				continue;
			if (likely(page[1].compound_dtor == skb_frag_page_release) &&
			    skb_frag_page_stash_irqs_off(page))
				continue;
			local_irq_restore(flags);
			// Read again rather than kept: the page is ours alone now.
			void (*dtor)(struct page *) = page[1].compound_dtor;

			if (dtor == skb_frag_page_release)
				free_compound_page(page);
			else
				dtor(page);
		} else {
			local_irq_restore(flags);
			put_page(page);
		}
		local_irq_save(flags);
	}
	if (unlikely((shinfo->tx_flags & SKBTX_DEV_ZEROCOPY) || shinfo->frag_list)) {
		local_irq_restore(flags);
		skb_release_frags_rest(shinfo);
		local_irq_save(flags);
	}
	// The parent's mark, which a kept pair is known by when it is dropped; a parent's byte
	// holds nothing else of use now.
	*__skb_clone_bits(parent) = SKB_FCLONE_ORIG << SKB_FCLONE_SHIFT;
	// fclone_ref stays 1: the pair is kept with its companion free. The fragment list
	// emptied with the fragments, as the take expects of a kept area.
	shinfo->frag_list = NULL;
	kept = skb_fclone_stash_put_irqs_off(parent);
	local_irq_restore(flags);
	if (!kept)
		skb_spare_free(parent);
	return true;
}

// The header's fields are not emptied: it goes back to its cache, or stays a pair's dead member
// until the pair goes, and a clone sets up every field of the member it takes.
void __kfree_skb(struct sk_buff *skb)
{
	skb_release_head_state<false>(skb);
	if (likely(skb->head)) {
		struct skb_shared_info *shinfo = skb_shinfo(skb);
		u8 bits = skb_clone_bits(skb) & (SKB_CLONED_BITS | SKB_NOHDR_BITS | SKB_FCLONE_BITS);

		// A pair's companion with a header of its own, as a stream's sent segment is when its
		// receiver or the device is done with it: told by one test of the byte. While the
		// parent still holds the data, its share and its place in the pair are each a bare
		// decrement (kfree_skbmem's for a companion).
		if (bits == (SKB_CLONED_BITS | SKB_FCLONE_CLONE << SKB_FCLONE_SHIFT)) {
			if (!atomic_dec_and_test(&shinfo->dataref)) {
				struct sk_buff_fclones *fclones =
					container_of(skb, struct sk_buff_fclones, skb2);

				if (atomic_dec_and_test(&fclones->fclone_ref))
					kmem_cache_free(skbuff_fclone_cache, fclones);
				return;
			}
			if (skb_fclone_companion_keep(skb))
				return;
		} else if (skb->cloned) {
			if (likely(!skb->nohdr)) {
				if (!atomic_dec_and_test(&shinfo->dataref))
					goto mem;
				if (skb->fclone == SKB_FCLONE_CLONE && skb_fclone_companion_keep(skb))
					return;
			} else if (atomic_sub_return((1 << SKB_DATAREF_SHIFT) + 1, &shinfo->dataref)) {
				goto mem;
			}
		}
		skb_release_frags(shinfo);
		__skb_free_head(skb);
	}
mem:
	kfree_skbmem(skb);
}
EXPORT_SYMBOL(__kfree_skb);

// The companion went after the test below: the parent's decrement found the area or the pair
// its own to free, as __kfree_skb finds it.
static noinline void kfree_skb_sent_last(struct sk_buff *skb, bool area)
{
	if (area) {
		skb_release_frags(skb_shinfo(skb));
		__skb_free_head(skb);
		kfree_skbmem(skb);
	} else {
		kmem_cache_free(skbuff_fclone_cache,
				container_of(skb, struct sk_buff_fclones, skb1));
	}
}

// The parent of a pair whose companion, sent after the header was released, is still in use: a
// stream's bulk segment on loopback, whose ACK comes before the peer's reader takes the data.
// Such a parent has nothing to give up but its share of the data area and its place in the
// pair, each a bare decrement. Out of line, so that the ACK's clean-up keeps its registers as
// it had them around the call, and without a frame of its own for its rare ends.
notrace void __kfree_skb_sent(struct sk_buff *skb)
{
	struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);

	if (likely((skb_clone_bits(skb) & (SKB_CLONED_BITS | SKB_NOHDR_BITS | SKB_FCLONE_BITS)) ==
			   (SKB_CLONED_BITS | SKB_NOHDR_BITS |
			    SKB_FCLONE_ORIG << SKB_FCLONE_SHIFT) &&
		   atomic_read(&fclones->fclone_ref) != 1 && skb_bare<false>(skb))) {
		// A nohdr header's share of the area is the larger one.
		if (unlikely(!atomic_sub_return((1 << SKB_DATAREF_SHIFT) + 1,
						&skb_shinfo(skb)->dataref)))
			kfree_skb_sent_last(skb, true);
		else if (unlikely(atomic_dec_and_test(&fclones->fclone_ref)))
			kfree_skb_sent_last(skb, false);
		return;
	}
	__kfree_skb(skb);
}

// A buffer that skb_recyclable passes, taken back for another message as __alloc_skb would give
// it, with the same data area: what a socket that keeps one spare buffer saves is the two
// allocations and their frees.
void skb_recycle(struct sk_buff *skb)
{
	skb_release_head_state<false>(skb);
	skb_reinit_header(skb);
}
EXPORT_SYMBOL(skb_recycle);

// Its references go now, not when it is next used. What they were is left in the header, which
// nothing reads before skb_spare_take sets it up again (a spare that is dropped gives back its
// data area and its header, and reads nothing else), but for the security path and the
// tracking: a buffer that held one has them emptied where they are given up, out of line, so
// that every buffer in a place holds them empty (skb_spare_word_clear).
static __always_inline void skb_spare_detach(struct sk_buff *skb)
{
	skb_release_head_state<false, true>(skb);
}

// skb_spare_keep's path for a buffer that still has references or an owner to give up.
bool __skb_spare_keep(struct sk_buff *skb)
{
	if (!skb_spare_class(skb) || !skb_recyclable(skb) || this_cpu_read(skb_spare))
		return false;
	skb_spare_detach(skb);
	if (this_cpu_cmpxchg(skb_spare, (struct sk_buff *)NULL, skb) != NULL)
		skb_spare_free(skb);
	return true;
}

// skb_fclone_spare_keep's path for a segment that still has references or an owner to give up.
// What it gives up is emptied too, unlike other spares': a pair in this place is bare
// (skb_fclone_spare_word_clear).
notrace bool __skb_fclone_spare_keep(struct sk_buff *skb)
{
	if (!skb_spare_class(skb) || this_cpu_read(skb_fclone_spare) ||
	    !skb_fclone_recyclable(skb) || skb->data_len)
		return false;
	skb_spare_detach(skb);
	skb->_skb_refdst = 0;
	skb->destructor = NULL;
	if (this_cpu_cmpxchg(skb_fclone_spare, (struct sk_buff *)NULL, skb) != NULL)
		skb_spare_free(skb);
	return true;
}

// skb_fclone_spare_keep_fin's path for a segment that still has references or an owner to give
// up. What it gives up is emptied, as for the first place: a pair in either place is bare
// (skb_fclone_spare_word_clear), which a FIN's taker relies on.
bool __skb_fclone_spare_keep_fin(struct sk_buff *skb)
{
	if (!skb_spare_class(skb) || this_cpu_read(skb_fclone_spare_fin) ||
	    !skb_fclone_recyclable(skb))
		return false;
	skb_spare_detach(skb);
	skb->_skb_refdst = 0;
	skb->destructor = NULL;
	if (this_cpu_cmpxchg(skb_fclone_spare_fin, (struct sk_buff *)NULL, skb) != NULL)
		skb_spare_free(skb);
	return true;
}

// The places of any CPU, each emptied by one exchange.
static void skb_spare_places_drop(int cpu)
{
	struct sk_buff *spare = xchg(&per_cpu(skb_spare, cpu), (struct sk_buff *)NULL);

	if (spare)
		skb_spare_free(spare);
	spare = xchg(&per_cpu(skb_fclone_spare, cpu), (struct sk_buff *)NULL);
	if (spare)
		skb_spare_free(spare);
	spare = xchg(&per_cpu(skb_fclone_spare_fin, cpu), (struct sk_buff *)NULL);
	if (spare)
		skb_spare_free(spare);
}

// The stash too: the CPU is gone, and nothing touches it any more.
void skb_spare_drop(int cpu)
{
	skb_spare_places_drop(cpu);
	skb_fclone_stash_drop(&per_cpu(skb_fclone_stash, cpu));
}

// A live CPU's stash is emptied by that CPU; the call waits for it.
void skb_spares_drain(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		skb_spare_places_drop(cpu);
		if (!cpu_online(cpu))
			skb_fclone_stash_drop(&per_cpu(skb_fclone_stash, cpu));
		else if (READ_ONCE(per_cpu(skb_fclone_stash, cpu).count))
			smp_call_function_single(cpu, skb_fclone_stash_drain_here, NULL, 1);
	}
	skb_frag_stash_drain();
}

// True when the caller held the last reference.
static bool skb_unref(struct sk_buff *skb)
{
	if (likely(atomic_read(&skb->users) == 1)) {
		// Pairs with the decrement of another holder that let us see 1.
		smp_rmb();
		return true;
	}
	return atomic_dec_and_test(&skb->users);
}

// The two differ only in what they report: a drop, or a buffer that did its work.
void kfree_skb(struct sk_buff *skb)
{
	if (unlikely(!skb) || !skb_unref(skb))
		return;
	trace_kfree_skb(skb, __builtin_return_address(0));
	__kfree_skb(skb);
}
EXPORT_SYMBOL(kfree_skb);

// kfree_skb_or_spare's end with a probe on the drop point, out of line: the untraced free then
// keeps no frame for the probes' walk.
static noinline void kfree_skb_or_spare_traced(struct sk_buff *skb, void *location)
{
	trace_kfree_skb(skb, location);
	if (!skb_spare_keep(skb))
		__kfree_skb(skb);
}

// kfree_skb, reported alike, for a buffer whose end is common enough that the CPU's next plain
// allocation of its class may as well take it.
void kfree_skb_or_spare(struct sk_buff *skb)
{
	if (unlikely(!skb) || !skb_unref(skb))
		return;
	if (trace_kfree_skb_enabled())
		kfree_skb_or_spare_traced(skb, __builtin_return_address(0));
	else if (!skb_spare_keep(skb))
		__kfree_skb(skb);
}
EXPORT_SYMBOL(kfree_skb_or_spare);

void consume_skb(struct sk_buff *skb)
{
	if (unlikely(!skb) || !skb_unref(skb))
		return;
	trace_consume_skb(skb);
	__kfree_skb(skb);
}
EXPORT_SYMBOL(consume_skb);

void kfree_skb_list(struct sk_buff *segs)
{
	while (segs) {
		struct sk_buff *next = segs->next;

		kfree_skb(segs);
		segs = next;
	}
}
EXPORT_SYMBOL(kfree_skb_list);

void kfree_skb_partial(struct sk_buff *skb, bool head_stolen)
{
	if (head_stolen) {
		skb_release_head_state<false>(skb);
		kmem_cache_free(skbuff_head_cache, skb);
	} else {
		__kfree_skb(skb);
	}
}
EXPORT_SYMBOL(kfree_skb_partial);

void skb_tx_error(struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	if (shinfo->tx_flags & SKBTX_DEV_ZEROCOPY) {
		struct ubuf_info *uarg = (struct ubuf_info *)shinfo->destructor_arg;

		if (uarg->callback)
			uarg->callback(uarg, false);
		shinfo->tx_flags &= ~SKBTX_DEV_ZEROCOPY;
	}
}
EXPORT_SYMBOL(skb_tx_error);

void skb_scrub_packet(struct sk_buff *skb, bool xnet)
{
	skb->tstamp = 0;
	skb->pkt_type = PACKET_HOST_TYPE;
	skb->skb_iif = 0;
	skb->ignore_df = 0;
	skb_release_foreign(skb);
	skb->nf_trace = 0;
	if (!xnet)
		return;
	skb_orphan(skb);
	skb->mark = 0;
}
EXPORT_SYMBOL(skb_scrub_packet);

void __skb_warn_lro_forwarding(const struct sk_buff *skb)
{
	pr_warn_ratelimited("%s: received packets cannot be forwarded while LRO is enabled\n",
			    skb_dev_name(skb));
}
EXPORT_SYMBOL(__skb_warn_lro_forwarding);

// ---- Clones and copies ----

// What a copy takes of the header it copies (a clone takes the same and more, in one block).
static __always_inline void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
	n->tstamp = old->tstamp;
	n->dev = old->dev;
	memcpy(n->cb, old->cb, sizeof(old->cb));
	skb_dst_copy(n, old);
	// A clone shares the security path; connection tracking has no owner yet
	// (skb_release_foreign).
	n->sp = secpath_get(old->sp);
	n->nfct = old->nfct;
	n->nf_bridge = old->nf_bridge;
	n->queue_mapping = old->queue_mapping;
	constexpr size_t from = __builtin_offsetof(struct sk_buff, headers_start);
	constexpr size_t to = __builtin_offsetof(struct sk_buff, headers_end);
	memcpy((char *)n + from, (const char *)old + from, to - from);
}

void copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
	__copy_skb_header(n, old);
	skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
	skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
	skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}
EXPORT_SYMBOL(copy_skb_header);

// A field-by-field copy of some forty words was the larger part of every clone TCP makes per
// segment: the header goes in one block (__skb_clone_header), and then the references that the
// copied route (unless borrowed) and security path stand for. No buffer carries a
// connection-tracking reference (skb_release_foreign).
static __always_inline struct sk_buff *__skb_clone(struct sk_buff *n, struct sk_buff *skb,
						    u8 fclone)
{
	__skb_clone_header(n, skb, fclone);
	__skb_dst_copy(n, n->_skb_refdst);
	secpath_get(n->sp);
	return n;
}

struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src)
{
	u8 fclone = dst->fclone;

	skb_release_all(dst);
	return __skb_clone(dst, src, fclone);
}
EXPORT_SYMBOL(skb_morph);

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
	struct sk_buff *n;

	if (skb_orphan_frags(skb, gfp_mask))
		return NULL;

	if (skb->fclone == SKB_FCLONE_ORIG &&
	    atomic_read(&container_of(skb, struct sk_buff_fclones, skb1)->fclone_ref) == 1) {
		struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);

		// Only the parent's owner can hand out the companion: a plain store suffices.
		n = &fclones->skb2;
		atomic_set(&fclones->fclone_ref, 2);
		return __skb_clone(n, skb, SKB_FCLONE_CLONE);
	}
	if (skb->pfmemalloc)
		gfp_mask |= __GFP_MEMALLOC;
	n = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, gfp_mask);
	if (!n)
		return NULL;
	return __skb_clone(n, skb, SKB_FCLONE_UNAVAILABLE);
}
EXPORT_SYMBOL(skb_clone);

static int skb_alloc_rx_flag(const struct sk_buff *skb)
{
	return skb->pfmemalloc ? SKB_ALLOC_RX : 0;
}

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask)
{
	int headerlen = skb_headroom(skb);
	unsigned int size = skb_end_offset(skb) + skb->data_len;
	struct sk_buff *n = __alloc_skb(size, gfp_mask, skb_alloc_rx_flag(skb));

	if (!n)
		return NULL;
	skb_reserve(n, headerlen);
	skb_put(n, skb->len);
	BUG_ON(skb_copy_bits(skb, -headerlen, n->head, headerlen + skb->len));
	copy_skb_header(n, skb);
	return n;
}
EXPORT_SYMBOL(skb_copy);

void skb_clone_fraglist(struct sk_buff *skb)
{
	struct sk_buff *list;

	skb_walk_frags(skb, list)
		skb_get(list);
}

struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone)
{
	unsigned int size = skb_headlen(skb) + headroom;
	int flags = skb_alloc_rx_flag(skb) | (fclone ? SKB_ALLOC_FCLONE : 0);
	struct sk_buff *n = __alloc_skb(size, gfp_mask, flags);

	if (!n)
		return NULL;
	skb_reserve(n, headroom);
	skb_put(n, skb_headlen(skb));
	skb_copy_from_linear_data(skb, n->data, n->len);
	n->truesize += skb->data_len;
	n->data_len = skb->data_len;
	n->len = skb->len;

	if (skb_shinfo(skb)->nr_frags) {
		if (skb_orphan_frags(skb, gfp_mask)) {
			kfree_skb(n);
			return NULL;
		}
		for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
			skb_shinfo(n)->frags[i] = skb_shinfo(skb)->frags[i];
			skb_frag_ref(skb, i);
		}
		skb_shinfo(n)->nr_frags = skb_shinfo(skb)->nr_frags;
	}
	if (skb_has_frag_list(skb)) {
		skb_shinfo(n)->frag_list = skb_shinfo(skb)->frag_list;
		skb_clone_fraglist(n);
	}
	copy_skb_header(n, skb);
	// The header offsets count from head: a different head room moves them.
	skb_headers_offset_update(n, headroom - (int)skb_headroom(skb));
	return n;
}
EXPORT_SYMBOL(__pskb_copy_fclone);

struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom,
				gfp_t gfp_mask)
{
	struct sk_buff *n = __alloc_skb(newheadroom + skb->len + newtailroom, gfp_mask,
					skb_alloc_rx_flag(skb));
	int oldheadroom = skb_headroom(skb);
	int head_copy_len, head_copy_off = 0;

	if (!n)
		return NULL;
	skb_reserve(n, newheadroom);
	skb_put(n, skb->len);

	head_copy_len = oldheadroom;
	if (newheadroom <= head_copy_len)
		head_copy_len = newheadroom;
	else
		head_copy_off = newheadroom - head_copy_len;

	BUG_ON(skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, skb->len + head_copy_len));
	copy_skb_header(n, skb);
	skb_headers_offset_update(n, newheadroom - oldheadroom);
	return n;
}
EXPORT_SYMBOL(skb_copy_expand);

struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
	int delta = headroom - skb_headroom(skb);
	struct sk_buff *skb2;

	if (delta <= 0)
		return pskb_copy(skb, GFP_ATOMIC);
	skb2 = skb_clone(skb, GFP_ATOMIC);
	if (skb2 && pskb_expand_head(skb2, SKB_DATA_ALIGN(delta), 0, GFP_ATOMIC)) {
		kfree_skb(skb2);
		skb2 = NULL;
	}
	return skb2;
}
EXPORT_SYMBOL(skb_realloc_headroom);

// ---- Room: put, push, pull, trim ----

notrace unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb_tail_pointer(skb);

	BUG_ON(skb_is_nonlinear(skb));
	skb->tail += len;
	skb->len += len;
	if (unlikely(skb->tail > skb->end))
		skb_over_panic(skb, len, __builtin_return_address(0));
	return tmp;
}
EXPORT_SYMBOL(skb_put);

unsigned char *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len)
{
	if (tail != skb) {
		skb->data_len += len;
		skb->len += len;
	}
	return skb_put(tail, len);
}
EXPORT_SYMBOL(pskb_put);

notrace unsigned char *skb_push(struct sk_buff *skb, unsigned int len)
{
	skb->data -= len;
	skb->len += len;
	if (unlikely(skb->data < skb->head))
		skb_under_panic(skb, len, __builtin_return_address(0));
	return skb->data;
}
EXPORT_SYMBOL(skb_push);

unsigned char *skb_pull(struct sk_buff *skb, unsigned int len)
{
	return skb_pull_inline(skb, len);
}
EXPORT_SYMBOL(skb_pull);

void skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->len > len)
		__skb_trim(skb, len);
}
EXPORT_SYMBOL(skb_trim);

void skb_headers_offset_update(struct sk_buff *skb, int off)
{
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		skb->csum_start += off;
	// An unset offset stays unset: moving it would make it point somewhere.
	if (skb_transport_header_was_set(skb))
		skb->transport_header += off;
	skb->network_header += off;
	if (skb_mac_header_was_set(skb))
		skb->mac_header += off;
	skb->inner_transport_header += off;
	skb->inner_network_header += off;
	skb->inner_mac_header += off;
}
EXPORT_SYMBOL(skb_headers_offset_update);

int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask)
{
	unsigned int size = nhead + skb_end_offset(skb) + ntail;
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	BUG_ON(nhead < 0);
	BUG_ON(skb_shared(skb));

	size = SKB_DATA_ALIGN(size);
	if (skb->pfmemalloc)
		gfp_mask |= __GFP_MEMALLOC;
	unsigned int class_size;
	unsigned char *data = (unsigned char *)kmalloc_reserve(
		size + SKB_DATA_ALIGN(sizeof(struct skb_shared_info)), gfp_mask, NULL, &class_size);
	if (!data)
		return -ENOMEM;
	size = SKB_WITH_OVERHEAD(class_size);

	bool shared = skb_cloned(skb);
	// The user pages go before anything is copied, so that the new shared information
	// describes the kernel copies and a failure leaves the buffer as it was.
	if (shared && skb_orphan_frags(skb, gfp_mask)) {
		kfree(data);
		return -ENOMEM;
	}
	memcpy(data + nhead, skb->head, skb_tail_pointer(skb) - skb->head);
	memcpy(data + size, shinfo,
	       __builtin_offsetof(struct skb_shared_info, frags) + shinfo->nr_frags * sizeof(skb_frag_t));

	if (shared) {
		// The fragments and the list are now referenced from both areas.
		for (int i = 0; i < shinfo->nr_frags; i++)
			skb_frag_ref(skb, i);
		if (skb_has_frag_list(skb))
			skb_clone_fraglist(skb);
		skb_release_data(skb);
	} else {
		skb_free_head(skb);
	}

	long off = (data + nhead) - skb->head;
	skb->head = data;
	skb->head_frag = 0;
	skb->data += off;
	skb->end = skb->head + size;
	skb->tail += off;
	skb_headers_offset_update(skb, nhead);
	skb->cloned = 0;
	skb->hdr_len = 0;
	skb->nohdr = 0;
	atomic_set(&skb_shinfo(skb)->dataref, 1);
	return 0;
}
EXPORT_SYMBOL(pskb_expand_head);

static void skb_drop_list(struct sk_buff **listp)
{
	kfree_skb_list(*listp);
	*listp = NULL;
}

int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
	unsigned int offset = skb_headlen(skb);
	int nfrags = skb_shinfo(skb)->nr_frags;
	int err;

	if (skb_cloned(skb) && unlikely((err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC))))
		return err;

	int i = 0;
	bool cut = offset >= len; // the new end lies in the head or in a fragment
	while (!cut && i < nfrags) {
		unsigned int end = offset + skb_frag_size(&skb_shinfo(skb)->frags[i]);

		if (end < len) {
			offset = end;
			i++;
			continue;
		}
		skb_frag_size_set(&skb_shinfo(skb)->frags[i++], len - offset);
		cut = true;
	}

	if (cut) {
		skb_shinfo(skb)->nr_frags = i;
		for (; i < nfrags; i++)
			skb_frag_unref(skb, i);
		if (skb_has_frag_list(skb))
			skb_drop_list(&skb_shinfo(skb)->frag_list);
	} else {
		struct sk_buff **fragp, *frag;

		for (fragp = &skb_shinfo(skb)->frag_list; (frag = *fragp); fragp = &frag->next) {
			unsigned int end = offset + frag->len;

			if (skb_shared(frag)) {
				struct sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);

				if (unlikely(!nfrag))
					return -ENOMEM;
				nfrag->next = frag->next;
				consume_skb(frag);
				frag = nfrag;
				*fragp = frag;
			}
			if (end < len) {
				offset = end;
				continue;
			}
			if (end > len && unlikely((err = pskb_trim(frag, len - offset))))
				return err;
			if (frag->next)
				skb_drop_list(&frag->next);
			break;
		}
	}

	if (len > skb_headlen(skb)) {
		skb->data_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->data_len = 0;
		skb_set_tail_pointer(skb, len);
	}
	return 0;
}
EXPORT_SYMBOL(___pskb_trim);

// Eats `eat` bytes from the front of the fragment list: whole members are dropped, the member
// the end falls in is pulled (a clone of it when it is shared). False on failure, nothing freed.
static bool skb_pull_frag_list(struct sk_buff *skb, int eat)
{
	struct sk_buff *list = skb_shinfo(skb)->frag_list;
	struct sk_buff *clone = NULL;
	struct sk_buff *insp = NULL;

	do {
		BUG_ON(!list);
		if ((int)list->len <= eat) {
			eat -= list->len;
			list = list->next;
			insp = list;
		} else {
			if (skb_shared(list)) {
				clone = skb_clone(list, GFP_ATOMIC);
				if (!clone)
					return false;
				insp = list->next;
				list = clone;
			} else {
				insp = list;
			}
			if (!pskb_pull(list, eat)) {
				kfree_skb(clone);
				return false;
			}
			break;
		}
	} while (eat);

	while ((list = skb_shinfo(skb)->frag_list) != insp) {
		skb_shinfo(skb)->frag_list = list->next;
		kfree_skb(list);
	}
	if (clone) {
		clone->next = list;
		skb_shinfo(skb)->frag_list = clone;
	}
	return true;
}

unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
	int eat = (skb->tail + delta) - skb->end;

	// 128 bytes more than needed, for the pulls that usually follow.
	if (eat > 0 || skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
			return NULL;
	}
	BUG_ON(skb_copy_bits(skb, skb_headlen(skb), skb_tail_pointer(skb), delta));

	struct skb_shared_info *shinfo = skb_shinfo(skb);
	if (skb_has_frag_list(skb)) {
		eat = delta;
		for (int i = 0; i < shinfo->nr_frags && eat > 0; i++)
			eat -= skb_frag_size(&shinfo->frags[i]);
		if (eat > 0 && !skb_pull_frag_list(skb, eat))
			return NULL;
	}

	eat = delta;
	int k = 0;
	for (int i = 0; i < shinfo->nr_frags; i++) {
		int size = skb_frag_size(&shinfo->frags[i]);

		if (size <= eat) {
			skb_frag_unref(skb, i);
			eat -= size;
		} else {
			shinfo->frags[k] = shinfo->frags[i];
			if (eat) {
				shinfo->frags[k].page_offset += eat;
				skb_frag_size_sub(&shinfo->frags[k], eat);
				eat = 0;
			}
			k++;
		}
	}
	shinfo->nr_frags = k;

	skb->tail += delta;
	skb->data_len -= delta;
	return skb_tail_pointer(skb);
}
EXPORT_SYMBOL(__pskb_pull_tail);

int skb_maybe_pull_tail(struct sk_buff *skb, unsigned int len, unsigned int max)
{
	if (skb_headlen(skb) >= len)
		return 0;
	if (max > skb->len)
		max = skb->len;
	if (__pskb_pull_tail(skb, max - skb_headlen(skb)) == NULL)
		return -ENOMEM;
	if (skb_headlen(skb) < len)
		return -EPROTO;
	return 0;
}
EXPORT_SYMBOL(skb_maybe_pull_tail);

// ---- Copying bits ----

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to_, int len)
{
	u8 *to = (u8 *)to_;
	auto out = [&](const u8 *p, int n) {
		memcpy(to, p, n);
		to += n;
	};

	if (offset > (int)skb->len - len)
		return -EFAULT;
	return skb_walk_bytes(skb, offset, len, out, [&](const u8 *p, int n, int) { out(p, n); },
			      [&](const struct sk_buff *member, int off, int n, int) {
				      bool ok = !skb_copy_bits(member, off, to, n);

				      to += n;
				      return ok;
			      })
		       ? -EFAULT
		       : 0;
}
EXPORT_SYMBOL(skb_copy_bits);

int skb_store_bits(struct sk_buff *skb, int offset, const void *from_, int len)
{
	const u8 *from = (const u8 *)from_;
	auto in = [&](u8 *p, int n) {
		memcpy(p, from, n);
		from += n;
	};

	if (offset > (int)skb->len - len)
		return -EFAULT;
	return skb_walk_bytes(skb, offset, len, in, [&](u8 *p, int n, int) { in(p, n); },
			      [&](struct sk_buff *member, int off, int n, int) {
				      bool ok = !skb_store_bits(member, off, from, n);

				      from += n;
				      return ok;
			      })
		       ? -EFAULT
		       : 0;
}
EXPORT_SYMBOL(skb_store_bits);

// ---- Making data writable ----

int skb_pad(struct sk_buff *skb, int pad)
{
	int err, ntail;

	if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
		memset(skb->data + skb->len, 0, pad);
		return 0;
	}
	ntail = skb->data_len + pad - (skb->end - skb->tail);
	if (likely(skb_cloned(skb) || ntail > 0)) {
		err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
		if (unlikely(err))
			goto free_skb;
	}
	err = skb_linearize(skb);
	if (unlikely(err))
		goto free_skb;
	memset(skb->data + skb->len, 0, pad);
	return 0;

free_skb:
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(skb_pad);

// The clone may write its first len bytes: its header is its own and they lie within hdr_len.
static bool skb_clone_writable(const struct sk_buff *skb, unsigned int len)
{
	return !skb_header_cloned(skb) && skb_headroom(skb) + len <= skb->hdr_len;
}

int skb_ensure_writable(struct sk_buff *skb, int write_len)
{
	if (!pskb_may_pull(skb, write_len))
		return -ENOMEM;
	if (!skb_cloned(skb) || skb_clone_writable(skb, write_len))
		return 0;
	return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}
EXPORT_SYMBOL(skb_ensure_writable);

void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size,
		     unsigned int truesize)
{
	skb_fill_page_desc(skb, i, page, off, size);
	skb->len += size;
	skb->data_len += size;
	skb->truesize += truesize;
}
EXPORT_SYMBOL(skb_add_rx_frag);

void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize)
{
	skb_frag_size_add(&skb_shinfo(skb)->frags[i], size);
	skb->len += size;
	skb->data_len += size;
	skb->truesize += truesize;
}
EXPORT_SYMBOL(skb_coalesce_rx_frag);

// ---- Queues ----

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_head(list, newsk);
	spin_unlock_irqrestore(&list->lock, flags);
}
EXPORT_SYMBOL(skb_queue_head);

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_tail(list, newsk);
	spin_unlock_irqrestore(&list->lock, flags);
}
EXPORT_SYMBOL(skb_queue_tail);

struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	struct sk_buff *skb = __skb_dequeue(list);
	spin_unlock_irqrestore(&list->lock, flags);
	return skb;
}
EXPORT_SYMBOL(skb_dequeue);

struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list)
{
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	struct sk_buff *skb = __skb_dequeue_tail(list);
	spin_unlock_irqrestore(&list->lock, flags);
	return skb;
}
EXPORT_SYMBOL(skb_dequeue_tail);

void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_before(list, old, newsk);
	spin_unlock_irqrestore(&list->lock, flags);
}
EXPORT_SYMBOL(skb_insert);

void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_after(list, old, newsk);
	spin_unlock_irqrestore(&list->lock, flags);
}
EXPORT_SYMBOL(skb_append);

void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	__skb_unlink(skb, list);
	spin_unlock_irqrestore(&list->lock, flags);
}
EXPORT_SYMBOL(skb_unlink);

// Each buffer is freed outside the lock: a destructor may queue elsewhere.
void skb_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;

	while ((skb = skb_dequeue(list)) != NULL)
		kfree_skb(skb);
}
EXPORT_SYMBOL(skb_queue_purge);

// ---- VLAN tags ----
//
// The out-of-band tag is vlan_tci with VLAN_TAG_PRESENT and its protocol in vlan_proto; an
// in-packet tag sits between the two link-layer addresses and the type.

static constexpr unsigned int ETH_ALEN_BYTES = 6;
static constexpr unsigned int ETH_HLEN_BYTES = 14;
static constexpr u16 ETH_P_8021Q_TYPE = 0x8100, ETH_P_8021AD_TYPE = 0x88a8;
static constexpr u16 ETH_P_802_3_MIN_TYPE = 0x0600, ETH_P_802_3_TYPE = 0x0001,
		     ETH_P_802_2_TYPE = 0x0004;

static constexpr __be16 to_be16(u16 v) { return __builtin_bswap16(v); }
static u16 load_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

static bool eth_type_vlan(__be16 proto)
{
	return proto == to_be16(ETH_P_8021Q_TYPE) || proto == to_be16(ETH_P_8021AD_TYPE);
}

static void vlan_put_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	skb->vlan_proto = vlan_proto;
	skb->vlan_tci = VLAN_TAG_PRESENT | vlan_tci;
}

// The type after a tag whose encapsulated-type field is at encap; below 1536 it is a length, and
// the frame is raw 802.3 (0xFFFF where the LLC header would be, at data) or 802.2.
static void vlan_set_encap_proto(struct sk_buff *skb, const u8 *encap)
{
	u16 proto = load_be16(encap);

	if (proto >= ETH_P_802_3_MIN_TYPE)
		skb->protocol = to_be16(proto);
	else if (skb->data[0] == 0xff && skb->data[1] == 0xff)
		skb->protocol = to_be16(ETH_P_802_3_TYPE);
	else
		skb->protocol = to_be16(ETH_P_802_2_TYPE);
}

// Head room for `headroom` bytes and a private head when `cloned`, the growth rounded to the
// receive pad.
static int skb_cow_common(struct sk_buff *skb, unsigned int headroom, bool cloned)
{
	int delta = 0;

	if (headroom > skb_headroom(skb))
		delta = headroom - skb_headroom(skb);
	if (delta || cloned)
		return pskb_expand_head(skb, (delta + NET_SKB_PAD - 1) & ~(NET_SKB_PAD - 1), 0,
					GFP_ATOMIC);
	return 0;
}

struct sk_buff *skb_vlan_untag(struct sk_buff *skb)
{
	if (unlikely(skb_vlan_tag_present(skb)))
		return skb;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (unlikely(!skb))
		return NULL;
	if (unlikely(!pskb_may_pull(skb, VLAN_HLEN)))
		goto err_free;

	{
		const u8 *vhdr = skb->data;

		vlan_put_tag(skb, skb->protocol, load_be16(vhdr));
		skb_pull_rcsum(skb, VLAN_HLEN);
		vlan_set_encap_proto(skb, vhdr + 2);
	}
	// The addresses move up over the tag, so that the link-layer header lies right in front of
	// the data again.
	if (skb_cow_common(skb, skb_headroom(skb), skb_cloned(skb)) < 0)
		goto err_free;
	memmove(skb->data - ETH_HLEN_BYTES, skb->data - VLAN_ETH_HLEN, 2 * ETH_ALEN_BYTES);
	skb->mac_header += VLAN_HLEN;
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
	return skb;

err_free:
	kfree_skb(skb);
	return NULL;
}
EXPORT_SYMBOL(skb_vlan_untag);

static int __vlan_insert_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	if (skb_cow_common(skb, VLAN_HLEN, skb_header_cloned(skb)) < 0)
		return -ENOMEM;
	u8 *veth = skb_push(skb, VLAN_HLEN);
	memmove(veth, veth + VLAN_HLEN, 2 * ETH_ALEN_BYTES);
	skb->mac_header -= VLAN_HLEN;
	memcpy(veth + 2 * ETH_ALEN_BYTES, &vlan_proto, 2);
	veth[2 * ETH_ALEN_BYTES + 2] = vlan_tci >> 8;
	veth[2 * ETH_ALEN_BYTES + 3] = (u8)vlan_tci;
	return 0;
}

int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	if (skb_vlan_tag_present(skb)) {
		unsigned int offset = skb->data - skb_mac_header(skb);

		__skb_push(skb, offset);
		int err = __vlan_insert_tag(skb, skb->vlan_proto, skb->vlan_tci & ~VLAN_TAG_PRESENT);
		if (err) {
			// Nothing was inserted: data goes back where the caller had it.
			__skb_pull(skb, offset);
			return err;
		}
		skb->protocol = skb->vlan_proto;
		skb->mac_len += VLAN_HLEN;
		__skb_pull(skb, offset);
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->csum = csum_add(skb->csum,
					     csum_partial(skb->data + 2 * ETH_ALEN_BYTES, VLAN_HLEN, 0));
	}
	vlan_put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}
EXPORT_SYMBOL(skb_vlan_push);

// Removes the in-packet tag behind the link-layer addresses; *vlan_tci gets its control field.
static int __skb_vlan_pop(struct sk_buff *skb, u16 *vlan_tci)
{
	unsigned int offset = skb->data - skb_mac_header(skb);
	int err;

	__skb_push(skb, offset);
	err = skb_ensure_writable(skb, VLAN_ETH_HLEN);
	if (unlikely(err))
		goto pull;

	skb_postpull_rcsum(skb, skb->data + 2 * ETH_ALEN_BYTES, VLAN_HLEN);
	// The tag: its type at 12, the control field at 14, the encapsulated type at 16.
	*vlan_tci = load_be16(skb->data + ETH_HLEN_BYTES);
	memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN_BYTES);
	__skb_pull(skb, VLAN_HLEN);
	vlan_set_encap_proto(skb, skb->data + 2 * ETH_ALEN_BYTES);
	skb->mac_header += VLAN_HLEN;
	if (skb_network_offset(skb) < (int)ETH_HLEN_BYTES)
		skb_set_network_header(skb, ETH_HLEN_BYTES);
	skb_reset_mac_len(skb);
pull:
	__skb_pull(skb, offset);
	return err;
}

int skb_vlan_pop(struct sk_buff *skb)
{
	u16 vlan_tci;
	int err;

	if (likely(skb_vlan_tag_present(skb))) {
		skb->vlan_tci = 0;
	} else {
		if (unlikely(!eth_type_vlan(skb->protocol) || skb->len < VLAN_ETH_HLEN))
			return 0;
		err = __skb_vlan_pop(skb, &vlan_tci);
		if (err)
			return err;
	}
	// A further tag in the packet becomes the out-of-band one.
	if (likely(!eth_type_vlan(skb->protocol) || skb->len < VLAN_ETH_HLEN))
		return 0;
	__be16 vlan_proto = skb->protocol;
	err = __skb_vlan_pop(skb, &vlan_tci);
	if (unlikely(err))
		return err;
	vlan_put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}
EXPORT_SYMBOL(skb_vlan_pop);
