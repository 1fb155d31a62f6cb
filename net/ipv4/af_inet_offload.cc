// IPv4's layer of segmentation and receive coalescing: it rewrites the IPv4 header of every
// segment the protocol above cut (identification, length, checksum, or fragment fields when UDP
// is turned into fragments), and it lets two received packets share a flow only while every
// header field that must not change between segments stays the same.
//
// Registered for Ethernet type 0x0800 and for IP-in-IP (protocol 4), where the same code handles
// the inner header. The protocol handlers above are read from inet_offloads under RCU.
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/if_ether.h>
#include <norvo/ip.h>
#include <norvo/in.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <net/protocol.h>
#include <net/ip.h>
#include <net/gso.h>
#include <net/ip_offload.h>

struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	const struct net_offload *ops;
	unsigned int offset = 0;
	bool udpfrag, encap;
	struct iphdr *iph;
	unsigned int ihl;
	int proto, nhoff;
	u16 id;

	if (unlikely(skb_shinfo(skb)->gso_type & ~INET_GSO_TYPES))
		goto out;

	skb_reset_network_header(skb);
	nhoff = skb_network_header(skb) - skb_mac_header(skb);
	if (unlikely(!pskb_may_pull(skb, sizeof(*iph))))
		goto out;
	iph = ip_hdr(skb);
	ihl = iph->ihl * 4;
	if (ihl < sizeof(*iph))
		goto out;
	if (unlikely(!pskb_may_pull(skb, ihl)))
		goto out;
	// Pulling may have moved the head.
	iph = ip_hdr(skb);
	id = ntohs(iph->id);
	proto = iph->protocol;
	__skb_pull(skb, ihl);

	encap = SKB_GSO_CB(skb)->encap_level > 0;
	if (encap)
		features &= skb->dev->hw_enc_features;
	SKB_GSO_CB(skb)->encap_level += ihl;
	skb_reset_transport_header(skb);

	// UDP over a device that cannot segment it leaves as fragments of one datagram; inside an
	// IP-in-IP or SIT tunnel that holds for the inner header only.
	if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
		udpfrag = proto == IPPROTO_UDP && encap;
	else
		udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;

	segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	ops = rcu_dereference(inet_offloads[proto]);
	if (likely(ops && ops->callbacks.gso_segment))
		segs = ops->callbacks.gso_segment(skb, features);
	if (IS_ERR_OR_NULL(segs))
		goto out;

	for (skb = segs; skb; skb = skb->next) {
		iph = (struct iphdr *)(skb_mac_header(skb) + nhoff);
		if (udpfrag) {
			iph->id = htons(id);
			iph->frag_off = htons((u16)(offset >> 3));
			if (skb->next)
				iph->frag_off |= htons(IP_MF);
			offset += skb->len - nhoff - ihl;
		} else {
			iph->id = htons(id++);
		}
		iph->tot_len = htons((u16)(skb->len - nhoff));
		ip_send_check(iph);
		if (encap)
			skb_reset_inner_headers(skb);
		skb->network_header = (u16)((unsigned char *)iph - skb->head);
	}
out:
	return segs;
}
EXPORT_SYMBOL(inet_gso_segment);

struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	const struct net_offload *ops;
	struct sk_buff **pp = NULL;
	const struct iphdr *iph;
	unsigned int hlen, off;
	int flush = 1;
	u32 idword;
	u16 id;

	off = skb_gro_offset(skb);
	hlen = off + sizeof(*iph);
	iph = (const struct iphdr *)skb_gro_header_fast(skb, off);
	if (skb_gro_header_hard(skb, hlen)) {
		iph = (const struct iphdr *)skb_gro_header_slow(skb, hlen, off);
		if (unlikely(!iph))
			goto out;
	}

	rcu_read_lock();
	ops = rcu_dereference(inet_offloads[iph->protocol]);
	if (!ops || !ops->callbacks.gro_receive)
		goto out_unlock;
	// Options make every header different; merging would lose them.
	if (*(const u8 *)iph != 0x45)
		goto out_unlock;
	if (unlikely(ip_fast_csum(iph, 5)))
		goto out_unlock;

	// A total length that is not the packet's own, a fragment offset or more-fragments: the
	// packet cannot be merged or be merged into.
	idword = ntohl(*(const __be32 *)&iph->id);
	flush = (u16)((ntohl(*(const __be32 *)iph) ^ skb_gro_len(skb)) | (idword & ~(u32)IP_DF));
	id = (u16)(idword >> 16);

	for (struct sk_buff *p = *head; p; p = p->next) {
		const struct iphdr *iph2;

		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		iph2 = (const struct iphdr *)(p->data + off);
		if ((iph->protocol ^ iph2->protocol) | (iph->saddr ^ iph2->saddr) |
		    (iph->daddr ^ iph2->daddr)) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		NAPI_GRO_CB(p)->flush |= (iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
					 ((iph->frag_off ^ iph2->frag_off) & htons(IP_DF));
		// Zero while the identifications run on with the merged count; the transport layer
		// decides whether that matters.
		NAPI_GRO_CB(p)->flush_id = (u16)((u16)(ntohs(iph2->id) + NAPI_GRO_CB(p)->count) ^ id);
		NAPI_GRO_CB(p)->flush |= flush;
	}

	NAPI_GRO_CB(skb)->flush |= flush;
	skb_set_network_header(skb, off);
	skb_gro_pull(skb, sizeof(*iph));
	skb_gro_postpull_rcsum(skb, iph, sizeof(*iph));
	skb_set_transport_header(skb, skb_gro_offset(skb));
	pp = ops->callbacks.gro_receive(head, skb);

out_unlock:
	rcu_read_unlock();
out:
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}
EXPORT_SYMBOL(inet_gro_receive);

int inet_gro_complete(struct sk_buff *skb, int nhoff)
{
	struct iphdr *iph = (struct iphdr *)(skb->data + nhoff);
	__be16 newlen = htons((u16)(skb->len - nhoff));
	const struct net_offload *ops;
	int err = -ENOSYS;

	if (skb->encapsulation)
		skb_set_inner_network_header(skb, nhoff);
	csum_replace2(&iph->check, iph->tot_len, newlen);
	iph->tot_len = newlen;

	rcu_read_lock();
	ops = rcu_dereference(inet_offloads[iph->protocol]);
	if (WARN_ON(!ops || !ops->callbacks.gro_complete))
		goto out_unlock;
	err = ops->callbacks.gro_complete(skb, nhoff + (int)sizeof(*iph));
out_unlock:
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(inet_gro_complete);

static struct packet_offload ip_packet_offload = {
	.type = htons(ETH_P_IP),
	.priority = 0,
	.callbacks = {
		.gso_segment = inet_gso_segment,
		.gro_receive = inet_gro_receive,
		.gro_complete = inet_gro_complete,
	},
};

static const struct net_offload ipip_offload = {
	.callbacks = {
		.gso_segment = inet_gso_segment,
		.gro_receive = inet_gro_receive,
		.gro_complete = inet_gro_complete,
	},
	.flags = 0,
};

static int __init ipv4_offload_init(void)
{
	if (udpv4_offload_init() < 0)
		pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", __func__);
	if (tcpv4_offload_init() < 0)
		pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", __func__);
	dev_add_offload(&ip_packet_offload);
	inet_add_offload(&ipip_offload, IPPROTO_IPIP);
	return 0;
}
fs_initcall(ipv4_offload_init);
