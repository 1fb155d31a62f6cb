// Test fixtures of the socket-buffer suites (test image only): buffers whose byte space is spread
// over a head, page fragments and a fragment list in a chosen shape, filled with a pattern that
// names each byte's position, so that any walk can be checked against the flat pattern.
#pragma once
#include <norvo/skbuff.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include "page_frag_internal.h"

// Byte i of a fixture buffer's byte space (seed shifts it, so buffers can be told apart).
static inline u8 skb_fx_byte(unsigned int i, u8 seed = 0)
{
	return (u8)(i * 7 + 3 + seed + (i >> 8));
}

static inline void skb_fx_fill(u8 *p, unsigned int from, unsigned int len, u8 seed = 0)
{
	for (unsigned int i = 0; i < len; i++)
		p[i] = skb_fx_byte(from + i, seed);
}

// The shape of a fixture buffer: head room and head length, fragment sizes (each on a page of its
// own at page offset 100), and the lengths of linear fragment-list members.
struct skb_fx_shape {
	unsigned int headroom;
	unsigned int headlen;
	unsigned int nfrags;
	unsigned int frag[4];
	unsigned int nlist;
	unsigned int list[3];
};

static constexpr unsigned int SKB_FX_FRAG_OFF = 100;

// Appends a page fragment of size bytes holding byte space [pos, pos + size).
static inline bool skb_fx_add_frag(struct sk_buff *skb, unsigned int size, unsigned int pos,
				   u8 seed = 0)
{
	struct page *page = alloc_page(GFP_KERNEL);

	if (!page)
		return false;
	skb_fx_fill((u8 *)page_address(page) + SKB_FX_FRAG_OFF, pos, size, seed);
	skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, page, SKB_FX_FRAG_OFF, size, PAGE_SIZE);
	return true;
}

static inline struct sk_buff *skb_fx_linear(unsigned int headroom, unsigned int len,
					    unsigned int pos, u8 seed = 0)
{
	struct sk_buff *skb = alloc_skb(headroom + len, GFP_KERNEL);

	if (!skb)
		return NULL;
	skb_reserve(skb, headroom);
	skb_fx_fill(skb_put(skb, len), pos, len, seed);
	return skb;
}

static inline struct sk_buff *skb_fx_make(const struct skb_fx_shape &s, u8 seed = 0)
{
	struct sk_buff *skb = skb_fx_linear(s.headroom, s.headlen, 0, seed);
	unsigned int pos = s.headlen;

	if (!skb)
		return NULL;
	for (unsigned int i = 0; i < s.nfrags; i++) {
		if (!skb_fx_add_frag(skb, s.frag[i], pos, seed))
			goto fail;
		pos += s.frag[i];
	}
	for (unsigned int i = 0; i < s.nlist; i++) {
		struct sk_buff *m = skb_fx_linear(16, s.list[i], pos, seed);

		if (!m)
			goto fail;
		struct sk_buff **tailp = &skb_shinfo(skb)->frag_list;
		while (*tailp)
			tailp = &(*tailp)->next;
		*tailp = m;
		skb->len += m->len;
		skb->data_len += m->len;
		skb->truesize += m->truesize;
		pos += s.list[i];
	}
	return skb;
fail:
	kfree_skb(skb);
	return NULL;
}

// Compares the whole byte space through skb_copy_bits with the pattern from position `from`.
// Shared by every including suite (they run one at a time), not one copy per file.
inline u8 skb_fx_buf[16384];

static inline bool skb_fx_matches(const struct sk_buff *skb, unsigned int from, u8 seed = 0)
{
	u8 (&buf)[16384] = skb_fx_buf;

	if (skb->len > sizeof(buf) || skb_copy_bits(skb, 0, buf, skb->len))
		return false;
	for (unsigned int i = 0; i < skb->len; i++)
		if (buf[i] != skb_fx_byte(from + i, seed))
			return false;
	return true;
}

static inline unsigned int skb_fx_total(const struct skb_fx_shape &s)
{
	unsigned int n = s.headlen;

	for (unsigned int i = 0; i < s.nfrags; i++)
		n += s.frag[i];
	for (unsigned int i = 0; i < s.nlist; i++)
		n += s.list[i];
	return n;
}

// Gives back the page a fragment cache holds: the references held in advance go, and the page
// with them once no fragment of it is in use. The cache is left empty, as at start-up.
static inline void skb_fx_frag_cache_drain(struct netdev_alloc_cache *nc)
{
	struct page *page = nc->frag.page;

	if (!page)
		return;
	atomic_sub(nc->pagecnt_bias - 1, &page->_count);
	put_page(page);
	nc->frag.page = NULL;
	nc->pagecnt_bias = 0;
}
