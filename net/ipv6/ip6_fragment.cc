// Fragmentation of packets this host sends: the cut of a packet larger than its path into
// pieces that each carry the unfragmentable headers, a fragment header and a multiple of 8
// bytes of the rest (the last piece excepted), all under one identification. A chain that
// corked output already cut at those boundaries is sent piece by piece without copying; any
// other packet is cut by copying.
//
// Only the originating host fragments. The packet being cut is freed exactly once, whatever
// happens; each failure counts FRAGFAILS once. Runs wherever output runs (process or softirq
// context); it holds no lock of its own.
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/dst.h>
#include <net/sock.h>
#include <norvo/icmpv6.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/export.h>
#include <norvo/errno.h>

static void ip6_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	skb_dst_drop(to);
	skb_dst_set(to, dst_clone(skb_dst(from)));
	to->dev = from->dev;
	to->mark = from->mark;
	to->tc_index = from->tc_index;
	to->nfct = from->nfct;
	to->nfctinfo = from->nfctinfo;
	to->nf_trace = from->nf_trace;
	to->nf_bridge = from->nf_bridge;
	to->secmark = from->secmark;
}

int ip6_fragment(struct sock *sk, struct sk_buff *skb, int (*output)(struct sock *, struct sk_buff *))
{
	struct rt6_info *rt = (struct rt6_info *)skb_dst(skb);
	const struct ipv6_pinfo *np = skb->sk ? inet6_sk(skb->sk) : nullptr;
	struct net *net = dev_net(rt->dst.dev);
	struct frag_hdr *fh;
	struct sk_buff *frag;
	unsigned int mtu, hlen, left, len, ptr, hroom, troom, offset = 0;
	__be32 frag_id = 0;
	u8 *prevhdr, nexthdr;
	int hret, err = 0;

	hret = ip6_find_1stfragopt(skb, &prevhdr);
	if (hret < 0) {
		err = hret;
		goto fail;
	}
	hlen = (unsigned int)hret;
	nexthdr = *prevhdr;

	mtu = (np && np->pmtudisc >= IP_PMTUDISC_PROBE) ? rt->dst.dev->mtu : dst_mtu(&rt->dst);

	// A packet that must not be cut, or one that arrived whole in pieces no larger than
	// frag_max_size, is refused with the size that would have passed.
	if ((!skb->ignore_df && skb->len > mtu) ||
	    (IP6CB(skb)->frag_max_size && IP6CB(skb)->frag_max_size > mtu)) {
		skb->dev = rt->dst.dev;
		icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
		IP6_INC_STATS(net, ip6_dst_idev(&rt->dst), IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return -EMSGSIZE;
	}

	if (np && np->frag_size && np->frag_size < mtu)
		mtu = np->frag_size;

	// Each piece must carry at least one 8-byte unit behind its headers; an MTU that leaves
	// no such room would cut the packet into nothing (or into endless empty pieces).
	if (mtu < hlen + sizeof(struct frag_hdr) + 8) {
		err = -EMSGSIZE;
		goto fail;
	}
	mtu -= hlen + sizeof(struct frag_hdr);

	hroom = ll_reserved_space(rt->dst.dev);

	// A chain that corked output already cut at fragment boundaries leaves as it is: each
	// buffer gets the headers in the room kept in front of it. Only a chain whose every piece
	// fits, ends on an 8-byte boundary (the last excepted) and has that room is sent so; a
	// checksum left to the device would cover the first piece alone, so such a packet is cut
	// by copying instead.
	if (skb_has_frag_list(skb) && skb->ip_summed != CHECKSUM_PARTIAL) {
		unsigned int first_len = skb_pagelen(skb);
		struct sk_buff *frag2;
		u8 *tmp_hdr;

		if (skb_network_offset(skb) || first_len - hlen > mtu || ((first_len - hlen) & 7) ||
		    skb_cloned(skb) ||
		    skb_headroom(skb) < hroom + sizeof(struct frag_hdr))
			goto slow_path;

		skb_walk_frags(skb, frag) {
			if (frag->len > mtu || ((frag->len & 7) && frag->next) ||
			    skb_headroom(frag) < hlen + sizeof(struct frag_hdr) + hroom ||
			    skb_shared(frag) || frag->sk)
				goto slow_path_clean;
			// Each piece carries its own share of the socket's charge from here on.
			if (skb->sk) {
				frag->sk = skb->sk;
				frag->destructor = sock_wfree;
			}
			skb->truesize -= frag->truesize;
		}

		*prevhdr = NEXTHDR_FRAGMENT;
		tmp_hdr = (u8 *)kmalloc(hlen, GFP_ATOMIC);
		if (!tmp_hdr) {
			err = -ENOMEM;
			goto fail;
		}
		memcpy(tmp_hdr, skb_network_header(skb), hlen);
		frag = skb_shinfo(skb)->frag_list;
		skb_frag_list_init(skb);

		__skb_pull(skb, hlen);
		fh = (struct frag_hdr *)__skb_push(skb, sizeof(struct frag_hdr));
		__skb_push(skb, hlen);
		skb_reset_network_header(skb);
		memcpy(skb_network_header(skb), tmp_hdr, hlen);

		fh->nexthdr = nexthdr;
		fh->reserved = 0;
		fh->frag_off = htons(IP6_MF);
		frag_id = ipv6_select_ident(net, fh, rt);
		fh->identification = frag_id;

		first_len = skb_pagelen(skb);
		skb->data_len = first_len - skb_headlen(skb);
		skb->len = first_len;
		ipv6_hdr(skb)->payload_len = htons((u16)(first_len - sizeof(struct ipv6hdr)));

		// The pieces take their own references; this one keeps the counters' interface
		// after the last piece has gone.
		dst_hold(&rt->dst);

		for (;;) {
			// The next piece is made ready before this one goes: sending may free
			// this one, whose metadata the next copies.
			if (frag) {
				frag->ip_summed = CHECKSUM_NONE;
				skb_reset_transport_header(frag);
				fh = (struct frag_hdr *)__skb_push(frag, sizeof(struct frag_hdr));
				__skb_push(frag, hlen);
				skb_reset_network_header(frag);
				memcpy(skb_network_header(frag), tmp_hdr, hlen);
				offset += skb->len - hlen - sizeof(struct frag_hdr);
				fh->nexthdr = nexthdr;
				fh->reserved = 0;
				fh->frag_off = htons((u16)offset);
				if (frag->next)
					fh->frag_off |= htons(IP6_MF);
				fh->identification = frag_id;
				ipv6_hdr(frag)->payload_len =
					htons((u16)(frag->len - sizeof(struct ipv6hdr)));
				ip6_copy_metadata(frag, skb);
			}

			err = output(sk, skb);
			if (!err)
				IP6_INC_STATS(net, ip6_dst_idev(&rt->dst), IPSTATS_MIB_FRAGCREATES);
			if (err || !frag)
				break;

			skb = frag;
			frag = skb->next;
			skb->next = nullptr;
		}

		kfree(tmp_hdr);
		if (!err) {
			IP6_INC_STATS(net, ip6_dst_idev(&rt->dst), IPSTATS_MIB_FRAGOKS);
			ip6_rt_put(rt);
			return 0;
		}
		kfree_skb_list(frag);
		IP6_INC_STATS(net, ip6_dst_idev(&rt->dst), IPSTATS_MIB_FRAGFAILS);
		ip6_rt_put(rt);
		return err;

slow_path_clean:
		// The pieces already taken over give their ownership and charge back.
		skb_walk_frags(skb, frag2) {
			if (frag2 == frag)
				break;
			frag2->sk = nullptr;
			frag2->destructor = nullptr;
			skb->truesize += frag2->truesize;
		}
	}

slow_path:
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		err = skb_checksum_help(skb);
		if (err)
			goto fail;
	}

	left = skb->len - (unsigned int)skb_network_offset(skb) - hlen;
	ptr = hlen + (unsigned int)skb_network_offset(skb);
	*prevhdr = NEXTHDR_FRAGMENT;
	troom = rt->dst.dev->needed_tailroom;

	while (left > 0) {
		len = left;
		if (len > mtu)
			len = mtu;
		// All pieces but the last end on an 8-byte boundary.
		if (len < left)
			len &= ~7u;

		frag = alloc_skb(len + hlen + sizeof(struct frag_hdr) + hroom + troom, GFP_ATOMIC);
		if (!frag) {
			err = -ENOMEM;
			goto fail;
		}

		ip6_copy_metadata(frag, skb);
		skb_reserve(frag, (int)hroom);
		skb_put(frag, len + hlen + sizeof(struct frag_hdr));
		skb_reset_network_header(frag);
		fh = (struct frag_hdr *)(skb_network_header(frag) + hlen);
		frag->transport_header = (u16)(frag->network_header + hlen + sizeof(struct frag_hdr));

		if (skb->sk)
			skb_set_owner_w(frag, skb->sk);

		memcpy(skb_network_header(frag), skb_network_header(skb), hlen);

		fh->nexthdr = nexthdr;
		fh->reserved = 0;
		if (!frag_id)
			frag_id = ipv6_select_ident(net, fh, rt);
		fh->identification = frag_id;

		if (skb_copy_bits(skb, (int)ptr, skb_transport_header(frag), (int)len))
			BUG();
		left -= len;

		fh->frag_off = htons((u16)offset);
		if (left > 0)
			fh->frag_off |= htons(IP6_MF);
		ipv6_hdr(frag)->payload_len = htons((u16)(frag->len - sizeof(struct ipv6hdr)));

		ptr += len;
		offset += len;

		err = output(sk, frag);
		if (err)
			goto fail;

		IP6_INC_STATS(net, ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_FRAGCREATES);
	}
	IP6_INC_STATS(net, ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_FRAGOKS);
	consume_skb(skb);
	return 0;

fail:
	IP6_INC_STATS(net, ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_FRAGFAILS);
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(ip6_fragment);
