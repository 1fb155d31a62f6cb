// The renewal of a sock's fragment page with a kept page, in line: a stream sender renews its
// fragment for every 32 KiB page it fills, and the call's frame cost as much as the take. The
// sock layer's sk_page_frag_renew and the TCP send loop share this body.
#pragma once
#include <norvo/skbuff.h>
#include <norvo/spinlock.h>
#include <net/sock.h>
#include "skbuff_internal.h"
#include "sock_internal.h"

// The kept pages (page_frag.cc): a count of them at the array's start, under the lock, which
// frees on any CPU and in any context take too.
extern spinlock_t skb_frag_stash_lock;
extern struct page *skb_frag_stash[SKB_FRAG_STASH_MAX];
extern unsigned int skb_frag_stash_count;
extern unsigned int skb_frag_stash_limit;

// The kept pages' compound destructor: the last reference went, the page's count is 0, its
// compound state as the allocator made it. A page taken from the reserves goes back to them.
extern "C" void skb_frag_page_release(struct page *head);

// Its keep for a caller with interrupts off: true when the page was kept; the caller frees it
// otherwise (free_compound_page). A stream's sent segment, which drops the last reference of
// nearly every page a sender fills, keeps its pages so (skb_fclone_companion_keep).
static __always_inline bool skb_frag_page_stash_irqs_off(struct page *head)
{
	if (page_is_pfmemalloc(head))
		return false;
	spin_lock(&skb_frag_stash_lock);
	if (skb_frag_stash_count >= skb_frag_stash_limit) {
		spin_unlock(&skb_frag_stash_lock);
		return false;
	}
	skb_frag_stash[skb_frag_stash_count++] = head;
	spin_unlock(&skb_frag_stash_lock);
	return true;
}

static __always_inline void __skb_frag_page_release(struct page *head)
{
	unsigned long flags;
	bool kept;

	local_irq_save(flags);
	kept = skb_frag_page_stash_irqs_off(head);
	local_irq_restore(flags);
	if (!kept)
		free_compound_page(head);
}

// A kept page, count still 0; NULL when none is kept.
static __always_inline struct page *skb_frag_stash_take(void)
{
	struct page *page = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&skb_frag_stash_lock, flags);
	if (skb_frag_stash_count)
		page = skb_frag_stash[--skb_frag_stash_count];
	spin_unlock_irqrestore(&skb_frag_stash_lock, flags);
	return page;
}

// What skb_page_frag_renew does for a sock, with the old page's reference and a kept page's take
// in line: a kept page is there nearly always. Without one, the allocations as before.
static __always_inline bool __sk_page_frag_renew(struct sock *sk, struct page_frag *pfrag)
{
	struct page *page;

	if (pfrag->page) {
		skb_frag_page_put(pfrag->page);
		pfrag->page = nullptr;
	}
	page = SKB_FRAG_PAGE_ORDER ? skb_frag_stash_take() : nullptr;
	if (unlikely(!page))
		return sk_page_frag_renew_slow(sk, pfrag);
	set_page_count(page, 1);
	pfrag->page = page;
	pfrag->offset = 0;
	pfrag->size = PAGE_SIZE << SKB_FRAG_PAGE_ORDER;
	return true;
}
