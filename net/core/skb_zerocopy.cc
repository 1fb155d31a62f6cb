// Buffers that reference memory the kernel does not own (device zero-copy: a user program's
// pages, announced by SKBTX_DEV_ZEROCOPY with a completion record in destructor_arg), and buffers
// built by referencing another buffer's data instead of copying it.
//
// User pages must be replaced by kernel copies before a buffer is cloned, copied, expanded or
// kept for long, and the owner told (callback with false) that its pages are free again. The
// caller owns the buffers; nothing here locks.
#include <norvo/skbuff.h>
#include <norvo/highmem.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>
#include <norvo/export.h>
#include "skbuff_internal.h"

int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	int num_frags = shinfo->nr_frags;
	struct ubuf_info *uarg = (struct ubuf_info *)shinfo->destructor_arg;
	struct page *copies[MAX_SKB_FRAGS];

	for (int i = 0; i < num_frags; i++) {
		const skb_frag_t *f = &shinfo->frags[i];
		struct page *page = alloc_page(gfp_mask);

		if (!page) {
			while (i--)
				put_page(copies[i]);
			return -ENOMEM;
		}
		u8 *vaddr = (u8 *)kmap_atomic(skb_frag_page(f));
		memcpy(page_address(page), vaddr + f->page_offset, skb_frag_size(f));
		kunmap_atomic(vaddr);
		copies[i] = page;
	}

	// Every copy exists: the user's pages can go and the owner may reuse its buffer.
	for (int i = 0; i < num_frags; i++)
		skb_frag_unref(skb, i);
	if (uarg->callback)
		uarg->callback(uarg, false);
	for (int i = 0; i < num_frags; i++)
		__skb_fill_page_desc(skb, i, copies[i], 0, skb_frag_size(&shinfo->frags[i]));
	shinfo->tx_flags &= ~SKBTX_DEV_ZEROCOPY;
	return 0;
}
EXPORT_SYMBOL(skb_copy_ubufs);

unsigned int skb_zerocopy_headlen(const struct sk_buff *from)
{
	unsigned int hlen = 0;

	if (!from->head_frag || skb_headlen(from) < SMP_CACHE_BYTES ||
	    skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS)
		hlen = skb_headlen(from);
	if (skb_has_frag_list(from))
		hlen = from->len;
	return hlen;
}
EXPORT_SYMBOL(skb_zerocopy_headlen);

int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen)
{
	int i, j = 0;
	int plen = 0; // length of the head referenced as a fragment
	int ret;

	BUG_ON(!from->head_frag && !hlen);

	// Room at the tail: a plain copy is cheaper than references.
	if (len <= skb_tailroom(to))
		return skb_copy_bits(from, 0, skb_put(to, len), len);

	if (hlen) {
		ret = skb_copy_bits(from, 0, skb_put(to, hlen), hlen);
		if (unlikely(ret))
			return ret;
		len -= hlen;
	} else {
		plen = min_t(int, skb_headlen(from), len);
		if (plen) {
			struct page *page = virt_to_head_page(from->head);
			unsigned int offset = from->data - (unsigned char *)page_address(page);

			__skb_fill_page_desc(to, 0, page, offset, plen);
			get_page(page);
			j = 1;
			len -= plen;
		}
	}

	to->truesize += len + plen;
	to->len += len + plen;
	to->data_len += len + plen;

	if (unlikely(skb_orphan_frags(from, GFP_ATOMIC))) {
		skb_tx_error(from);
		return -ENOMEM;
	}

	for (i = 0; i < skb_shinfo(from)->nr_frags; i++) {
		if (!len)
			break;
		skb_shinfo(to)->frags[j] = skb_shinfo(from)->frags[i];
		skb_shinfo(to)->frags[j].size = min_t(int, skb_shinfo(to)->frags[j].size, len);
		len -= skb_shinfo(to)->frags[j].size;
		skb_frag_ref(to, j);
		j++;
	}
	skb_shinfo(to)->nr_frags = j;
	return 0;
}
EXPORT_SYMBOL(skb_zerocopy);
