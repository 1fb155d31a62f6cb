// Fragmentation of packets this host sends: the cut of a packet larger than its path into
// pieces that each carry the unfragmentable headers, a fragment header and a multiple of 8
// bytes of the rest (the last piece excepted), all under one identification.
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

	// STAND-IN: The corked chain is not reused in place: every packet, chained or not, is cut
	// by copying below.

	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		err = skb_checksum_help(skb);
		if (err)
			goto fail;
	}

	left = skb->len - (unsigned int)skb_network_offset(skb) - hlen;
	ptr = hlen + (unsigned int)skb_network_offset(skb);
	*prevhdr = NEXTHDR_FRAGMENT;
	hroom = ll_reserved_space(rt->dst.dev);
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
