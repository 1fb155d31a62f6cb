// IPv6's layer of segmentation and receive coalescing. Segmentation rewrites the payload length
// of every segment the protocol above cut, and numbers the pieces of a UDP datagram turned into
// fragments; coalescing lets two received packets share a flow only while every header from the
// next-header byte to the end of the extension headers is the same, with version and flow label.
//
// Extension headers that the offload code may walk over are hop-by-hop (always) and those whose
// inet6_offloads record carries INET6_PROTO_GSO_EXTHDR; the records are read under RCU (the
// device layer's segmentation and coalescing hold it).
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/if_ether.h>
#include <norvo/ipv6.h>
#include <norvo/in.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/string.h>
#include <net/protocol.h>
#include <net/ipv6.h>
#include <net/gso.h>
#include <net/ip_offload.h>
#include <net/ip6_offload.h>

// The first header word on the wire: version and flow label must match, traffic class may not.
#define IP6_FLOW_WORD_MASK 0xF00FFFFFu
#define IP6_TCLASS_WORD_MASK 0x0FF00000u

static bool ipv6_offload_walks_over(int proto)
{
	const struct net_offload *ops;

	if (proto == NEXTHDR_HOP)
		return true;
	ops = rcu_dereference(inet6_offloads[proto]);
	return ops && (ops->flags & INET6_PROTO_GSO_EXTHDR);
}

int ipv6_gso_pull_exthdrs(struct sk_buff *skb, int proto)
{
	while (ipv6_offload_walks_over(proto)) {
		const struct ipv6_opt_hdr *opth;
		unsigned int len;

		if (unlikely(!pskb_may_pull(skb, sizeof(*opth))))
			break;
		opth = (const struct ipv6_opt_hdr *)skb->data;
		len = ipv6_optlen(opth);
		if (unlikely(!pskb_may_pull(skb, len)))
			break;
		// Pulling may have moved the head.
		opth = (const struct ipv6_opt_hdr *)skb->data;
		proto = opth->nexthdr;
		__skb_pull(skb, len);
	}
	return proto;
}
EXPORT_SYMBOL(ipv6_gso_pull_exthdrs);

struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	const struct net_offload *ops;
	struct ipv6hdr *ipv6h;
	unsigned int offset = 0;
	bool encap, udpfrag;
	int proto, nhoff;

	if (unlikely(skb_shinfo(skb)->gso_type & ~IPV6_GSO_TYPES))
		goto out;

	skb_reset_network_header(skb);
	nhoff = skb_network_header(skb) - skb_mac_header(skb);
	if (unlikely(!pskb_may_pull(skb, sizeof(*ipv6h))))
		goto out;

	encap = SKB_GSO_CB(skb)->encap_level > 0;
	if (encap)
		features &= skb->dev->hw_enc_features;
	SKB_GSO_CB(skb)->encap_level += sizeof(*ipv6h);

	ipv6h = ipv6_hdr(skb);
	__skb_pull(skb, sizeof(*ipv6h));
	proto = ipv6_gso_pull_exthdrs(skb, ipv6h->nexthdr);

	// UDP over a device that cannot segment it leaves as fragments of one datagram; inside an
	// IP-in-IP or SIT tunnel that holds for the inner header only.
	if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
		udpfrag = proto == IPPROTO_UDP && encap;
	else
		udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;

	segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	ops = rcu_dereference(inet6_offloads[proto]);
	if (likely(ops && ops->callbacks.gso_segment)) {
		skb_reset_transport_header(skb);
		segs = ops->callbacks.gso_segment(skb, features);
	}
	if (IS_ERR_OR_NULL(segs))
		goto out;

	for (skb = segs; skb; skb = skb->next) {
		ipv6h = (struct ipv6hdr *)(skb_mac_header(skb) + nhoff);
		ipv6h->payload_len = htons((u16)(skb->len - nhoff - sizeof(*ipv6h)));
		skb->network_header = (u16)((unsigned char *)ipv6h - skb->head);
		if (udpfrag) {
			struct frag_hdr *fptr;
			u8 *prevhdr;
			int fhoff = ip6_find_1stfragopt(skb, &prevhdr);

			if (fhoff < 0 || *prevhdr != NEXTHDR_FRAGMENT) {
				kfree_skb_list(segs);
				segs = (struct sk_buff *)ERR_PTR(-EINVAL);
				goto out;
			}
			fptr = (struct frag_hdr *)((u8 *)ipv6h + fhoff);
			fptr->frag_off = htons((u16)offset);
			if (skb->next)
				fptr->frag_off |= htons(IP6_MF);
			// Only what follows the fragment header is the datagram's: headers in front
			// of it are repeated in every piece and take no room in the offsets.
			offset += skb->len - nhoff - fhoff - sizeof(*fptr);
		}
		if (encap)
			skb_reset_inner_headers(skb);
	}
out:
	return segs;
}
EXPORT_SYMBOL(ipv6_gso_segment);

// Walks the skippable extension headers at the coalescing offset, moving the offset past them.
// Returns the next-header value that follows, or -1 when a header is not all there.
static int ipv6_gro_pull_exthdrs(struct sk_buff *skb, int proto)
{
	while (ipv6_offload_walks_over(proto)) {
		unsigned int off = skb_gro_offset(skb);
		const struct ipv6_opt_hdr *opth;
		unsigned int len;

		opth = (const struct ipv6_opt_hdr *)skb_gro_header_fast(skb, off);
		if (skb_gro_header_hard(skb, off + sizeof(*opth))) {
			opth = (const struct ipv6_opt_hdr *)skb_gro_header_slow(
				skb, off + sizeof(*opth), off);
			if (unlikely(!opth))
				return -1;
		}
		len = ipv6_optlen(opth);
		if (skb_gro_header_hard(skb, off + len)) {
			opth = (const struct ipv6_opt_hdr *)skb_gro_header_slow(skb, off + len, off);
			if (unlikely(!opth))
				return -1;
		}
		proto = opth->nexthdr;
		skb_gro_pull(skb, len);
	}
	return proto;
}

struct sk_buff **ipv6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	const struct net_offload *ops;
	struct sk_buff **pp = NULL;
	const struct ipv6hdr *iph;
	unsigned int off, nlen;
	bool len_mismatch;
	int flush = 1;
	int proto;

	off = skb_gro_offset(skb);
	iph = (const struct ipv6hdr *)skb_gro_header_fast(skb, off);
	if (skb_gro_header_hard(skb, off + sizeof(*iph))) {
		iph = (const struct ipv6hdr *)skb_gro_header_slow(skb, off + sizeof(*iph), off);
		if (unlikely(!iph))
			goto out;
	}

	skb_set_network_header(skb, off);
	skb_gro_pull(skb, sizeof(*iph));
	skb_set_transport_header(skb, skb_gro_offset(skb));

	len_mismatch = ntohs(iph->payload_len) != skb_gro_len(skb);

	rcu_read_lock();
	proto = iph->nexthdr;
	ops = rcu_dereference(inet6_offloads[proto]);
	if (!ops || !ops->callbacks.gro_receive) {
		proto = ipv6_gro_pull_exthdrs(skb, proto);
		if (proto < 0)
			goto out_unlock;
		// The headers walked over may have been pulled into the linear area.
		iph = (const struct ipv6hdr *)skb_gro_network_header(skb);
		skb_set_transport_header(skb, skb_gro_offset(skb));
		ops = rcu_dereference(inet6_offloads[proto]);
		if (!ops || !ops->callbacks.gro_receive)
			goto out_unlock;
	}

	NAPI_GRO_CB(skb)->proto = (u16)proto;
	flush = len_mismatch;
	nlen = skb_gro_offset(skb) - off;

	for (struct sk_buff *p = *head; p; p = p->next) {
		const struct ipv6hdr *iph2;
		__be32 first_word;

		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		// A held packet shorter than these headers cannot carry the same ones.
		if (skb_headlen(p) < off + nlen) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		iph2 = (const struct ipv6hdr *)(p->data + off);
		first_word = *(const __be32 *)iph ^ *(const __be32 *)iph2;
		if ((first_word & htonl(IP6_FLOW_WORD_MASK)) ||
		    memcmp(&iph->nexthdr, &iph2->nexthdr,
			   nlen - offsetof(struct ipv6hdr, nexthdr))) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		NAPI_GRO_CB(p)->flush |= !!(first_word & htonl(IP6_TCLASS_WORD_MASK));
		NAPI_GRO_CB(p)->flush |= flush;
		// There is no identification to run on with the merged count.
		NAPI_GRO_CB(p)->flush_id = 0;
	}

	NAPI_GRO_CB(skb)->flush |= flush;
	skb_gro_postpull_rcsum(skb, iph, nlen);
	pp = ops->callbacks.gro_receive(head, skb);

out_unlock:
	rcu_read_unlock();
out:
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}
EXPORT_SYMBOL(ipv6_gro_receive);

int ipv6_gro_complete(struct sk_buff *skb, int nhoff)
{
	struct ipv6hdr *iph = (struct ipv6hdr *)(skb->data + nhoff);
	const struct net_offload *ops;
	int proto = iph->nexthdr;
	unsigned int off = nhoff + sizeof(*iph);
	int err = -ENOSYS;

	iph->payload_len = htons((u16)(skb->len - nhoff - sizeof(*iph)));

	// The merged packet's headers were read when its first segment came in: they are linear.
	rcu_read_lock();
	while (ipv6_offload_walks_over(proto)) {
		const struct ipv6_opt_hdr *opth = (const struct ipv6_opt_hdr *)(skb->data + off);

		if (WARN_ON(off + sizeof(*opth) > skb_headlen(skb)))
			goto out_unlock;
		proto = opth->nexthdr;
		off += ipv6_optlen(opth);
	}
	ops = rcu_dereference(inet6_offloads[proto]);
	if (WARN_ON(!ops || !ops->callbacks.gro_complete))
		goto out_unlock;
	err = ops->callbacks.gro_complete(skb, (int)off);
out_unlock:
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(ipv6_gro_complete);

static struct packet_offload ipv6_packet_offload = {
	.type = htons(ETH_P_IPV6),
	.priority = 0,
	.callbacks = {
		.gso_segment = ipv6_gso_segment,
		.gro_receive = ipv6_gro_receive,
		.gro_complete = ipv6_gro_complete,
	},
};

static const struct net_offload sit_offload = {
	.callbacks = {
		.gso_segment = ipv6_gso_segment,
	},
	.flags = 0,
};

static const struct net_offload rthdr_offload = {
	.callbacks = {},
	.flags = INET6_PROTO_GSO_EXTHDR,
};

static const struct net_offload dstopt_offload = {
	.callbacks = {},
	.flags = INET6_PROTO_GSO_EXTHDR,
};

int __init ipv6_exthdrs_offload_init(void)
{
	int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING);

	if (ret)
		return ret;
	ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST);
	if (ret)
		inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
	return ret;
}

// A record that cannot be added leaves its protocol unsegmented and uncoalesced; the rest of the
// family's offloads still come up.
static int __init ipv6_offload_init(void)
{
	if (tcpv6_offload_init() < 0)
		pr_crit("%s: Cannot add TCP protocol offload\n", __func__);
	if (udpv6_offload_init() < 0)
		pr_crit("%s: Cannot add UDP protocol offload\n", __func__);
	if (ipv6_exthdrs_offload_init() < 0)
		pr_crit("%s: Cannot add EXTHDRS protocol offload\n", __func__);

	dev_add_offload(&ipv6_packet_offload);
	inet_add_offload(&sit_offload, IPPROTO_IPV6);
	return 0;
}
fs_initcall(ipv6_offload_init);
