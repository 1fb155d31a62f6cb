// GRE's layer of segmentation and receive coalescing (IP protocol 47). Segmentation hands the
// inner packet to the offload of its own type and puts the GRE header, with a fresh checksum
// when it carries one, in front of every segment. Coalescing merges packets of one tunnel only:
// same flags, same inner type and, when there is a key, the same key; a sequence number would
// have to be kept per segment, so a packet with one is never merged.
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/in.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <net/protocol.h>
#include <net/gre.h>
#include <net/gso.h>
#include <net/ip_offload.h>

// What a GRE packet may carry to be segmented here.
static constexpr unsigned int GRE_GSO_TYPES =
	SKB_GSO_TCPV4 | SKB_GSO_TCPV6 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN |
	SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP;

// The GRE header length its flags announce: base, then key and checksum sections.
static unsigned int gre_hdr_len(__be16 flags)
{
	unsigned int len = sizeof(struct gre_base_hdr);

	if (flags & GRE_KEY)
		len += GRE_HEADER_SECTION;
	if (flags & GRE_CSUM)
		len += GRE_HEADER_SECTION;
	return len;
}

struct sk_buff *gre_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	__be16 protocol = skb->protocol;
	u16 mac_offset = skb->mac_header;
	int mac_len = skb->mac_len;
	netdev_features_t enc_features;
	struct gre_base_hdr *greh;
	int ghl, tnl_hlen;
	bool csum;

	if (unlikely(skb_shinfo(skb)->gso_type & ~GRE_GSO_TYPES))
		goto out;
	if (!skb->encapsulation)
		goto out;
	if (unlikely(!pskb_may_pull(skb, sizeof(*greh))))
		goto out;
	ghl = skb_inner_mac_header(skb) - skb_transport_header(skb);
	if (unlikely(ghl < (int)sizeof(*greh)))
		goto out;
	// Everything that can fail is checked before the buffer is touched: a refused packet goes
	// back to the caller as it came.
	if (unlikely(!pskb_may_pull(skb, ghl)))
		goto out;

	greh = (struct gre_base_hdr *)skb_transport_header(skb);
	csum = greh->flags & GRE_CSUM;
	if (csum)
		skb->encap_hdr_csum = 1;

	skb->protocol = greh->protocol;
	skb->encapsulation = 0;
	__skb_pull(skb, ghl);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, skb_inner_network_offset(skb));
	skb->mac_len = (u16)skb_inner_network_offset(skb);

	enc_features = skb->dev->hw_enc_features & features;
	segs = skb_mac_gso_segment(skb, enc_features);
	if (IS_ERR_OR_NULL(segs)) {
		skb_gso_error_unwind(skb, protocol, ghl, mac_offset, mac_len);
		goto out;
	}

	tnl_hlen = skb_tnl_header_len(segs);
	for (skb = segs; skb; skb = skb->next) {
		__skb_push(skb, ghl);
		if (csum) {
			__sum16 *pcsum;

			// Pages the sender may still change cannot be summed in place.
			if (skb_is_nonlinear(skb) &&
			    (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG)) {
				int err = skb_linearize(skb);

				if (err) {
					kfree_skb_list(segs);
					segs = (struct sk_buff *)ERR_PTR(err);
					goto out;
				}
			}
			skb_reset_transport_header(skb);
			greh = (struct gre_base_hdr *)skb_transport_header(skb);
			pcsum = (__sum16 *)(greh + 1);
			*(__be32 *)pcsum = 0;
			gso_store_checksum(skb, pcsum, gso_make_checksum(skb));
		}
		__skb_push(skb, tnl_hlen - ghl);
		skb_reset_inner_headers(skb);
		skb->encapsulation = 1;
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, mac_len);
		skb->mac_len = (u16)mac_len;
		skb->protocol = protocol;
	}
out:
	return segs;
}
EXPORT_SYMBOL(gre_gso_segment);

struct sk_buff **gre_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	const struct gre_base_hdr *greh;
	struct packet_offload *ptype;
	struct sk_buff **pp = NULL;
	unsigned int hlen, grehlen, off, keyoff;
	int flush = 1;

	off = skb_gro_offset(skb);
	hlen = off + sizeof(*greh);
	greh = (const struct gre_base_hdr *)skb_gro_header_fast(skb, off);
	if (skb_gro_header_hard(skb, hlen)) {
		greh = (const struct gre_base_hdr *)skb_gro_header_slow(skb, hlen, off);
		if (unlikely(!greh))
			goto out;
	}
	// Version 0 with at most a checksum and a key.
	if (greh->flags & ~(GRE_KEY | GRE_CSUM))
		goto out;

	rcu_read_lock();
	ptype = gro_find_receive_by_type(greh->protocol);
	if (!ptype)
		goto out_unlock;

	grehlen = gre_hdr_len(greh->flags);
	hlen = off + grehlen;
	if (skb_gro_header_hard(skb, hlen)) {
		greh = (const struct gre_base_hdr *)skb_gro_header_slow(skb, hlen, off);
		if (unlikely(!greh))
			goto out_unlock;
	}

	if ((greh->flags & GRE_CSUM) && !NAPI_GRO_CB(skb)->flush) {
		if (skb_gro_checksum_validate(skb, false, 0, 0))
			goto out_unlock;
		// No pseudo-header, and the checksum is present: any nonzero stands for it.
		skb_gro_checksum_try_convert(skb, CSUM_MANGLED_0, 0);
	}

	flush = 0;
	// The key follows the checksum section when there is one.
	keyoff = sizeof(*greh) + ((greh->flags & GRE_CSUM) ? GRE_HEADER_SECTION : 0);
	for (struct sk_buff *p = *head; p; p = p->next) {
		const struct gre_base_hdr *greh2;

		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		greh2 = (const struct gre_base_hdr *)(p->data + off);
		if (greh2->flags != greh->flags || greh2->protocol != greh->protocol) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		if ((greh->flags & GRE_KEY) &&
		    *(const __be32 *)((const u8 *)greh2 + keyoff) !=
			    *(const __be32 *)((const u8 *)greh + keyoff))
			NAPI_GRO_CB(p)->same_flow = 0;
	}

	skb_gro_pull(skb, grehlen);
	skb_gro_postpull_rcsum(skb, greh, grehlen);
	pp = ptype->callbacks.gro_receive(head, skb);

out_unlock:
	rcu_read_unlock();
out:
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}
EXPORT_SYMBOL(gre_gro_receive);

int gre_gro_complete(struct sk_buff *skb, int nhoff)
{
	const struct gre_base_hdr *greh = (const struct gre_base_hdr *)(skb->data + nhoff);
	unsigned int grehlen = gre_hdr_len(greh->flags);
	struct packet_offload *ptype;
	int err = -ENOENT;

	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type = SKB_GSO_GRE;

	rcu_read_lock();
	ptype = gro_find_complete_by_type(greh->protocol);
	if (ptype)
		err = ptype->callbacks.gro_complete(skb, nhoff + (int)grehlen);
	rcu_read_unlock();

	skb_set_inner_mac_header(skb, nhoff + (int)grehlen);
	return err;
}
EXPORT_SYMBOL(gre_gro_complete);

static const struct net_offload gre_offload = {
	.callbacks = {
		.gso_segment = gre_gso_segment,
		.gro_receive = gre_gro_receive,
		.gro_complete = gre_gro_complete,
	},
	.flags = 0,
};

static int __init gre_offload_init(void)
{
	return inet_add_offload(&gre_offload, IPPROTO_GRE);
}
device_initcall(gre_offload_init);
