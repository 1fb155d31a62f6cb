// Reshaping buffers without copying their payload: cutting an offload buffer into wire-sized
// segments, merging a received segment into the buffer GRO holds for its flow, coalescing small
// buffers on a queue, and moving or splitting paged data between two buffers.
//
// Page fragments move or are shared by reference; payload is copied only where the device lacks
// scatter-gather, where a small buffer fits another's tail room, and for headers. Every operation
// keeps len, data_len and truesize exact. The caller owns both buffers; nothing here locks.
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/highmem.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <net/gro.h>
#include "skbuff_internal.h"
#include "dev_path_internal.h"

// Copies the header fields a segment inherits; a segment is not an offload buffer itself.
static void segment_copy_header(struct sk_buff *nskb, const struct sk_buff *skb)
{
	copy_skb_header(nskb, skb);
	skb_shinfo(nskb)->gso_size = 0;
	skb_shinfo(nskb)->gso_segs = 0;
	skb_shinfo(nskb)->gso_type = 0;
}

// Header offsets count from head: a segment with another head room moves them all.
static void segment_offsets_shift(struct sk_buff *nskb, const struct sk_buff *skb)
{
	int off = skb_headroom(nskb) - skb_headroom(skb);

	skb_headers_offset_update(nskb, off);
}

unsigned int skb_gso_transport_seglen(const struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	unsigned int thlen = 0;

	if (skb->encapsulation) {
		thlen = skb_inner_transport_header(skb) - skb_transport_header(skb);
		if (likely(shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
			thlen += inner_tcp_hdrlen(skb);
	} else if (likely(shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))) {
		thlen = tcp_hdrlen(skb);
	}
	return thlen + shinfo->gso_size;
}
EXPORT_SYMBOL_GPL(skb_gso_transport_seglen);

struct sk_buff *skb_segment(struct sk_buff *head_skb, netdev_features_t features)
{
	struct sk_buff *segs = NULL, *tail = NULL;
	struct sk_buff *list_skb = skb_shinfo(head_skb)->frag_list;
	skb_frag_t *frag = skb_shinfo(head_skb)->frags;
	unsigned int mss = skb_shinfo(head_skb)->gso_size;
	unsigned int doffset = head_skb->data - skb_mac_header(head_skb);
	struct sk_buff *frag_skb = head_skb;
	unsigned int offset = doffset;
	unsigned int tnl_hlen = skb_tnl_header_len(head_skb);
	unsigned int headroom;
	unsigned int len;
	__be16 proto;
	bool csum, sg;
	int nfrags = skb_shinfo(head_skb)->nr_frags;
	int err = -ENOMEM;
	int i = 0;
	int pos;

	__skb_push(head_skb, doffset);
	proto = skb_network_protocol(head_skb, NULL);
	if (unlikely(!proto))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	sg = !!(features & NETIF_F_SG);
	csum = !head_skb->encap_hdr_csum && can_checksum_protocol(features, proto);

	headroom = skb_headroom(head_skb);
	pos = skb_headlen(head_skb);

	do {
		struct sk_buff *nskb;
		skb_frag_t *nskb_frag;
		int hsize;
		int size;

		len = head_skb->len - offset;
		if (len > mss)
			len = mss;
		hsize = skb_headlen(head_skb) - offset;
		if (hsize < 0)
			hsize = 0;
		if (hsize > (int)len || !sg)
			hsize = len;

		if (!hsize && i >= nfrags && list_skb && skb_headlen(list_skb) &&
		    (skb_headlen(list_skb) == len || sg)) {
			// A fragment-list member whose layout already is a segment: clone it.
			BUG_ON(skb_headlen(list_skb) > len);
			i = 0;
			nfrags = skb_shinfo(list_skb)->nr_frags;
			frag = skb_shinfo(list_skb)->frags;
			frag_skb = list_skb;
			pos += skb_headlen(list_skb);
			while (pos < (int)(offset + len)) {
				BUG_ON(i >= nfrags);
				size = skb_frag_size(frag);
				if (pos + size > (int)(offset + len))
					break;
				i++;
				pos += size;
				frag++;
			}
			nskb = skb_clone(list_skb, GFP_ATOMIC);
			list_skb = list_skb->next;
			if (unlikely(!nskb))
				goto err;
			if (unlikely(pskb_trim(nskb, len))) {
				kfree_skb(nskb);
				goto err;
			}
			hsize = skb_end_offset(nskb);
			if (skb_cow_head(nskb, doffset + headroom)) {
				kfree_skb(nskb);
				goto err;
			}
			// A fresh clone holds no socket, destructor or route to release.
			nskb->truesize += skb_end_offset(nskb) - hsize;
			__skb_push(nskb, doffset);
		} else {
			nskb = __alloc_skb(hsize + doffset + headroom, GFP_ATOMIC,
					   skb_alloc_rx_flag(head_skb));
			if (unlikely(!nskb))
				goto err;
			skb_reserve(nskb, headroom);
			__skb_put(nskb, doffset);
		}

		if (segs)
			tail->next = nskb;
		else
			segs = nskb;
		tail = nskb;

		segment_copy_header(nskb, head_skb);
		segment_offsets_shift(nskb, head_skb);
		skb_reset_mac_len(nskb);
		skb_copy_from_linear_data_offset(head_skb, -tnl_hlen, nskb->data - tnl_hlen,
						 doffset + tnl_hlen);

		if (nskb->len == len + doffset)
			goto perform_csum_check;

		if (!sg && !nskb->remcsum_offload) {
			nskb->ip_summed = CHECKSUM_NONE;
			nskb->csum = skb_copy_and_csum_bits(head_skb, offset, skb_put(nskb, len), len, 0);
			SKB_GSO_CB(nskb)->csum_start = skb_headroom(nskb) + doffset;
			continue;
		}

		nskb_frag = skb_shinfo(nskb)->frags;
		skb_copy_from_linear_data_offset(head_skb, offset, skb_put(nskb, hsize), hsize);
		skb_shinfo(nskb)->tx_flags = skb_shinfo(head_skb)->tx_flags & SKBTX_SHARED_FRAG;

		while (pos < (int)(offset + len)) {
			if (i >= nfrags) {
				// The payload continues in the next member, which must be all paged.
				BUG_ON(skb_headlen(list_skb));
				i = 0;
				nfrags = skb_shinfo(list_skb)->nr_frags;
				frag = skb_shinfo(list_skb)->frags;
				frag_skb = list_skb;
				BUG_ON(!nfrags);
				list_skb = list_skb->next;
			}
			if (unlikely(skb_shinfo(nskb)->nr_frags >= MAX_SKB_FRAGS)) {
				net_warn_ratelimited("skbuff: skb_segment: too many frags: %u %u\n", pos,
						     mss);
				goto err;
			}
			if (unlikely(skb_orphan_frags(frag_skb, GFP_ATOMIC)))
				goto err;

			*nskb_frag = *frag;
			__skb_frag_ref(nskb_frag);
			size = skb_frag_size(nskb_frag);
			if (pos < (int)offset) {
				nskb_frag->page_offset += offset - pos;
				skb_frag_size_sub(nskb_frag, offset - pos);
			}
			skb_shinfo(nskb)->nr_frags++;
			if (pos + size <= (int)(offset + len)) {
				i++;
				frag++;
				pos += size;
			} else {
				// The rest of this fragment starts the next segment.
				skb_frag_size_sub(nskb_frag, pos + size - (offset + len));
				goto skip_fraglist;
			}
			nskb_frag++;
		}
skip_fraglist:
		nskb->data_len = len - hsize;
		nskb->len += nskb->data_len;
		nskb->truesize += nskb->data_len;

perform_csum_check:
		if (!csum && !nskb->remcsum_offload) {
			nskb->csum = skb_checksum(nskb, doffset, nskb->len - doffset, 0);
			nskb->ip_summed = CHECKSUM_NONE;
			SKB_GSO_CB(nskb)->csum_start = skb_headroom(nskb) + doffset;
		}
	} while ((offset += len) < head_skb->len);

	segs->prev = tail;

	// The socket's send memory is released when the last segment has gone.
	if (head_skb->destructor == sock_wfree) {
		swap(tail->truesize, head_skb->truesize);
		swap(tail->destructor, head_skb->destructor);
		swap(tail->sk, head_skb->sk);
	}
	return segs;

err:
	kfree_skb_list(segs);
	return (struct sk_buff *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(skb_segment);

int skb_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	struct skb_shared_info *pinfo, *skbinfo = skb_shinfo(skb);
	unsigned int offset = skb_gro_offset(skb);
	unsigned int headlen = skb_headlen(skb);
	unsigned int len = skb_gro_len(skb);
	struct sk_buff *lp, *p = *head;
	unsigned int delta_truesize;

	if (unlikely(p->len + len >= 65536))
		return -E2BIG;

	lp = NAPI_GRO_CB(p)->last;
	pinfo = skb_shinfo(lp);

	if (headlen <= offset) {
		skb_frag_t *frag, *frag2;
		int i = skbinfo->nr_frags;
		int nr_frags = pinfo->nr_frags + i;

		if (nr_frags > (int)MAX_SKB_FRAGS)
			goto merge;
		offset -= headlen;
		pinfo->nr_frags = nr_frags;
		skbinfo->nr_frags = 0;
		frag = pinfo->frags + nr_frags;
		frag2 = skbinfo->frags + i;
		do {
			*--frag = *--frag2;
		} while (--i);
		frag->page_offset += offset;
		skb_frag_size_sub(frag, offset);

		delta_truesize = skb->truesize - SKB_TRUESIZE(skb_end_offset(skb));
		skb->truesize -= skb->data_len;
		skb->len -= skb->data_len;
		skb->data_len = 0;
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
		goto done;
	} else if (skb->head_frag) {
		int nr_frags = pinfo->nr_frags;
		skb_frag_t *frag = pinfo->frags + nr_frags;
		struct page *page = virt_to_head_page(skb->head);
		unsigned int first_size = headlen - offset;
		unsigned int first_offset;

		if (nr_frags + 1 + skbinfo->nr_frags > (int)MAX_SKB_FRAGS)
			goto merge;
		first_offset = skb->data - (unsigned char *)page_address(page) + offset;
		pinfo->nr_frags = nr_frags + 1 + skbinfo->nr_frags;
		frag->page = page;
		frag->page_offset = first_offset;
		skb_frag_size_set(frag, first_size);
		memcpy(frag + 1, skbinfo->frags, sizeof(*frag) * skbinfo->nr_frags);
		// The buffer's frags are now referenced from lp: its own count is left, its head is
		// stolen and only its header structure will be freed.
		delta_truesize = skb->truesize - SKB_DATA_ALIGN(sizeof(struct sk_buff));
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
		goto done;
	}

merge:
	delta_truesize = skb->truesize;
	if (offset > headlen) {
		unsigned int eat = offset - headlen;

		skbinfo->frags[0].page_offset += eat;
		skb_frag_size_sub(&skbinfo->frags[0], eat);
		skb->data_len -= eat;
		skb->len -= eat;
		offset = headlen;
	}
	__skb_pull(skb, offset);
	if (NAPI_GRO_CB(p)->last == p)
		skb_shinfo(p)->frag_list = skb;
	else
		NAPI_GRO_CB(p)->last->next = skb;
	NAPI_GRO_CB(p)->last = skb;
	__skb_header_release(skb);
	lp = p;

done:
	NAPI_GRO_CB(p)->count++;
	p->data_len += len;
	p->truesize += delta_truesize;
	p->len += len;
	if (lp != p) {
		lp->data_len += len;
		lp->truesize += delta_truesize;
		lp->len += len;
	}
	NAPI_GRO_CB(skb)->same_flow = 1;
	return 0;
}
EXPORT_SYMBOL_GPL(skb_gro_receive);

bool __skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen,
			int *delta_truesize)
{
	int i, delta, len = from->len;

	*fragstolen = false;
	if (skb_cloned(to))
		return false;
	if (len <= skb_tailroom(to)) {
		if (len)
			BUG_ON(skb_copy_bits(from, 0, skb_put(to, len), len));
		*delta_truesize = 0;
		return true;
	}
	if (skb_has_frag_list(to) || skb_has_frag_list(from))
		return false;

	if (skb_headlen(from) != 0) {
		struct page *page;
		unsigned int offset;

		if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS)
			return false;
		if (skb_head_is_locked(from))
			return false;
		delta = from->truesize - SKB_DATA_ALIGN(sizeof(struct sk_buff));
		page = virt_to_head_page(from->head);
		offset = from->data - (unsigned char *)page_address(page);
		skb_fill_page_desc(to, skb_shinfo(to)->nr_frags, page, offset, skb_headlen(from));
		*fragstolen = true;
	} else {
		if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags > MAX_SKB_FRAGS)
			return false;
		delta = from->truesize - SKB_TRUESIZE(skb_end_offset(from));
	}
	WARN_ON_ONCE(delta < len);

	memcpy(skb_shinfo(to)->frags + skb_shinfo(to)->nr_frags, skb_shinfo(from)->frags,
	       skb_shinfo(from)->nr_frags * sizeof(skb_frag_t));
	skb_shinfo(to)->nr_frags += skb_shinfo(from)->nr_frags;
	if (!skb_cloned(from))
		skb_shinfo(from)->nr_frags = 0;
	else
		// The data stays shared with a clone: the pages need references of their own.
		for (i = 0; i < skb_shinfo(from)->nr_frags; i++)
			skb_frag_ref(from, i);

	to->truesize += delta;
	to->len += len;
	to->data_len += len;
	*delta_truesize = delta;
	return true;
}
EXPORT_SYMBOL(__skb_try_coalesce);

int skb_prepare_for_shift(struct sk_buff *skb)
{
	return skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

static int skb_can_coalesce(struct sk_buff *skb, int i, const struct page *page, int off)
{
	if (i) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i - 1];

		return page == skb_frag_page(frag) && off == frag->page_offset + (int)skb_frag_size(frag);
	}
	return 0;
}

int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen)
{
	int from, to, merge, todo;
	skb_frag_t *fragfrom, *fragto;

	BUG_ON(shiftlen > (int)skb->len);
	BUG_ON(skb_headlen(skb));

	todo = shiftlen;
	from = 0;
	to = skb_shinfo(tgt)->nr_frags;
	fragfrom = &skb_shinfo(skb)->frags[from];

	// The first fragment continues the target's last one: it can grow in place.
	if (!to || !skb_can_coalesce(tgt, to, skb_frag_page(fragfrom), fragfrom->page_offset)) {
		merge = -1;
	} else {
		merge = to - 1;
		todo -= skb_frag_size(fragfrom);
		if (todo < 0) {
			if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
				return 0;
			fragfrom = &skb_shinfo(skb)->frags[from];
			fragto = &skb_shinfo(tgt)->frags[merge];
			skb_frag_size_add(fragto, shiftlen);
			skb_frag_size_sub(fragfrom, shiftlen);
			fragfrom->page_offset += shiftlen;
			goto onlymerged;
		}
		from++;
	}

	if ((shiftlen == (int)skb->len) &&
	    (skb_shinfo(skb)->nr_frags - from) > ((int)MAX_SKB_FRAGS - to))
		return 0;
	if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
		return 0;

	while ((todo > 0) && (from < skb_shinfo(skb)->nr_frags)) {
		if (to == (int)MAX_SKB_FRAGS)
			return 0;
		fragfrom = &skb_shinfo(skb)->frags[from];
		fragto = &skb_shinfo(tgt)->frags[to];
		if (todo >= (int)skb_frag_size(fragfrom)) {
			*fragto = *fragfrom;
			todo -= skb_frag_size(fragfrom);
			from++;
			to++;
		} else {
			__skb_frag_ref(fragfrom);
			fragto->page = fragfrom->page;
			fragto->page_offset = fragfrom->page_offset;
			skb_frag_size_set(fragto, todo);
			fragfrom->page_offset += todo;
			skb_frag_size_sub(fragfrom, todo);
			todo = 0;
			to++;
			break;
		}
	}

	skb_shinfo(tgt)->nr_frags = to;
	if (merge >= 0) {
		fragfrom = &skb_shinfo(skb)->frags[0];
		fragto = &skb_shinfo(tgt)->frags[merge];
		skb_frag_size_add(fragto, skb_frag_size(fragfrom));
		__skb_frag_unref(fragfrom);
	}

	// Compact what is left of the source to the front.
	to = 0;
	while (from < skb_shinfo(skb)->nr_frags)
		skb_shinfo(skb)->frags[to++] = skb_shinfo(skb)->frags[from++];
	skb_shinfo(skb)->nr_frags = to;
	BUG_ON(todo > 0 && !skb_shinfo(skb)->nr_frags);

onlymerged:
	// Both checksums no longer match their data.
	tgt->ip_summed = CHECKSUM_PARTIAL;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->len -= shiftlen;
	skb->data_len -= shiftlen;
	skb->truesize -= shiftlen;
	tgt->len += shiftlen;
	tgt->data_len += shiftlen;
	tgt->truesize += shiftlen;
	return shiftlen;
}

static inline void skb_split_inside_header(struct sk_buff *skb, struct sk_buff *skb1,
					   const u32 len, const int pos)
{
	skb_copy_from_linear_data_offset(skb, len, skb_put(skb1, pos - len), pos - len);
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		skb_shinfo(skb1)->frags[i] = skb_shinfo(skb)->frags[i];
	skb_shinfo(skb1)->nr_frags = skb_shinfo(skb)->nr_frags;
	skb_shinfo(skb)->nr_frags = 0;
	skb1->data_len = skb->data_len;
	skb1->len += skb1->data_len;
	skb->data_len = 0;
	skb->len = len;
	skb_set_tail_pointer(skb, len);
}

static inline void skb_split_no_header(struct sk_buff *skb, struct sk_buff *skb1, const u32 len,
				       int pos)
{
	int i, k = 0;
	const int nfrags = skb_shinfo(skb)->nr_frags;

	skb_shinfo(skb)->nr_frags = 0;
	skb1->len = skb1->data_len = skb->len - len;
	skb->len = len;
	skb->data_len = len - pos;

	for (i = 0; i < nfrags; i++) {
		int size = skb_frag_size(&skb_shinfo(skb)->frags[i]);

		if (pos + size > (int)len) {
			skb_shinfo(skb1)->frags[k] = skb_shinfo(skb)->frags[i];
			if (pos < (int)len) {
				// The fragment in which len falls is shared by both.
				skb_frag_ref(skb, i);
				skb_shinfo(skb1)->frags[0].page_offset += len - pos;
				skb_frag_size_sub(&skb_shinfo(skb1)->frags[0], len - pos);
				skb_frag_size_set(&skb_shinfo(skb)->frags[i], len - pos);
				skb_shinfo(skb)->nr_frags++;
			}
			k++;
		} else {
			skb_shinfo(skb)->nr_frags++;
		}
		pos += size;
	}
	skb_shinfo(skb1)->nr_frags = k;
}

void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len)
{
	int pos = skb_headlen(skb);

	skb_shinfo(skb1)->tx_flags |= skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG;
	if (len < (u32)pos)
		skb_split_inside_header(skb, skb1, len, pos);
	else
		skb_split_no_header(skb, skb1, len, pos);
}
EXPORT_SYMBOL(skb_split);
