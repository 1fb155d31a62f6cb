// What the socket-buffer files of this folder share, and the in-line fragment renewal of TCP's send
// (page_frag_inline.h) with them; nothing else outside needs it.
#pragma once
#include <norvo/skbuff.h>
#include <norvo/highmem.h>
#include <norvo/bug.h>

#include <net/sock.h>

// Only while some socket serves memory reclaim may receive buffers dip into the reserves.
static __always_inline bool skb_memalloc_socks(void) { return static_key_false(&memalloc_socks); }

extern "C" {
// The device name for reports, "<NULL>" without a device.
const char *skb_dev_name(const struct sk_buff *skb);
// Drops this header's share of its data area; the last share frees it with its fragments and list.
void skb_release_data(struct sk_buff *skb);
void skb_free_head(struct sk_buff *skb);
// A reference on every member of the fragment list: the list is now reachable from two areas.
void skb_clone_fraglist(struct sk_buff *skb);
// The receive-softirq cache's carve with a caller's allocation class.
void *__napi_alloc_frag(unsigned int fragsz, gfp_t gfp_mask);
// The fragment pages skb_frag_page_alloc keeps: at most skb_frag_stash_max() of them (from 512 KiB
// to 2 MiB, a 64th of the memory), all given back, how many there are, the shrinker.
static constexpr unsigned int SKB_FRAG_STASH_MAX = 64;
unsigned int skb_frag_stash_max(void);
void skb_frag_stash_drain(void);
unsigned int skb_frag_stash_pages(void);
void skb_frag_stash_init(void);
}
extern struct shrinker skb_frag_stash_shrinker;

// put_page for a fragment, in line for a compound head (every page of the sockets' send
// fragments and of the receive caches is one), whose last reference runs its destructor as
// put_page would; any other page takes put_page.
static __always_inline void skb_frag_page_put(struct page *page)
{
	if (likely(PageHead(page))) {
		if (put_page_testzero(page))
			page[1].compound_dtor(page);
	} else {
		put_page(page);
	}
}

// One walk over the pieces of the range [offset, offset + len) of a buffer's byte space, in order,
// for the copies, sums and maps that each need it: head(p, n) for the linear part, frag(f, off, n,
// pos) for each page fragment (off: where the piece starts in the fragment's page), and
// list(member, off, n, pos) for each member of the fragment list, which it walks in its own way;
// pos is where the piece starts within the range. list returns false to stop the walk. Returns
// the bytes not reached: 0 when the whole range was covered. Inlined, so each caller keeps the
// loop it had of its own.
template <class Head, class Frag, class List>
static __always_inline int skb_walk_pieces(const struct sk_buff *skb, int offset, int len,
					   Head head, Frag frag, List list)
{
	int start = skb_headlen(skb);
	int copy = start - offset;
	int pos = 0;

	if (copy > 0) {
		if (copy > len)
			copy = len;
		head(skb->data + offset, copy);
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		pos = copy;
	}

	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		const skb_frag_t *f = &skb_shinfo(skb)->frags[i];
		int end = start + skb_frag_size(f);

		WARN_ON(start > offset + len);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			frag(f, f->page_offset + offset - start, copy, pos);
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}

	struct sk_buff *frag_iter;
	skb_walk_frags(skb, frag_iter) {
		int end = start + frag_iter->len;

		WARN_ON(start > offset + len);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (!list(frag_iter, offset - start, copy, pos))
				return len;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	return len;
}

// The same walk for those that read or write the bytes: frag(p, n, pos) gets each page
// fragment's piece mapped, for the call only.
template <class Head, class Frag, class List>
static __always_inline int skb_walk_bytes(const struct sk_buff *skb, int offset, int len,
					  Head head, Frag frag, List list)
{
	return skb_walk_pieces(
		skb, offset, len, head,
		[&](const skb_frag_t *f, int off, int n, int pos) {
			u8 *vaddr = (u8 *)kmap_atomic(skb_frag_page(f));

			frag(vaddr + off, n, pos);
			kunmap_atomic(vaddr);
		},
		list);
}
