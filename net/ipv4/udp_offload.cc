// UDP's layer of segmentation and receive coalescing. A large datagram for a device that cannot
// segment UDP leaves as IP fragments of one datagram, so its checksum is completed here over the
// whole of it first. A UDP-encapsulated tunnel packet is segmented by its inner protocol and each
// segment gets the outer headers back; received UDP packets are coalesced only for ports a tunnel
// module registered, by that module's handler.
//
// The registry of tunnel handlers (udp_offload_base) is written under udp_offload_lock and read
// under RCU; an entry is freed an RCU-sched grace period after it was unlinked.
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/ip.h>
#include <norvo/in.h>
#include <norvo/udp.h>
#include <norvo/if_ether.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/printk.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/gso.h>
#include <net/ip_offload.h>

static DEFINE_SPINLOCK(udp_offload_lock);
static struct udp_offload_priv *udp_offload_base; // (r) RCU, (w) udp_offload_lock

// What a device that segments by itself may be handed as UDP.
static constexpr unsigned int UDP_GSO_DEVICE_TYPES =
	SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM |
	SKB_GSO_TUNNEL_REMCSUM | SKB_GSO_IPIP | SKB_GSO_GRE | SKB_GSO_GRE_CSUM;

// ---- Segmentation ----

struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features,
				       bool is_ipv6)
{
	struct sk_buff *(*gso_inner_segment)(struct sk_buff *skb, netdev_features_t features);
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	bool need_csum = skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL_CSUM;
	bool remcsum = skb_shinfo(skb)->gso_type & SKB_GSO_TUNNEL_REMCSUM;
	const struct net_offload *ops;
	__be16 protocol = skb->protocol;
	u16 mac_offset = skb->mac_header;
	int mac_len = skb->mac_len;
	int tnl_hlen, outer_hlen, udp_offset;
	netdev_features_t enc_features;
	bool offload_csum;
	__be16 new_protocol;
	u32 oldlen;

	switch (skb->inner_protocol_type) {
	case ENCAP_TYPE_ETHER:
		new_protocol = skb->inner_protocol;
		gso_inner_segment = skb_mac_gso_segment;
		break;
	case ENCAP_TYPE_IPPROTO:
		if (is_ipv6)
			ops = rcu_dereference(inet6_offloads[skb->inner_ipproto]);
		else
			ops = rcu_dereference(inet_offloads[skb->inner_ipproto]);
		if (!ops || !ops->callbacks.gso_segment)
			return segs;
		gso_inner_segment = ops->callbacks.gso_segment;
		new_protocol = is_ipv6 ? htons(ETH_P_IPV6) : htons(ETH_P_IP);
		break;
	default:
		return segs;
	}

	tnl_hlen = skb_inner_mac_header(skb) - skb_transport_header(skb);
	oldlen = (u16)~skb->len;
	if (unlikely(tnl_hlen < (int)sizeof(struct udphdr) || !pskb_may_pull(skb, tnl_hlen)))
		return segs;

	skb->encapsulation = 0;
	__skb_pull(skb, tnl_hlen);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, skb_inner_network_offset(skb));
	skb->mac_len = (u16)skb_inner_network_offset(skb);
	skb->protocol = new_protocol;
	skb->encap_hdr_csum = need_csum;
	skb->remcsum_offload = remcsum;

	offload_csum = need_csum && ((skb->dev->features & NETIF_F_HW_CSUM) ||
				     (is_ipv6 ? (skb->dev->features & NETIF_F_IPV6_CSUM) :
						(skb->dev->features & NETIF_F_IP_CSUM)));

	enc_features = skb->dev->hw_enc_features & features;
	segs = gso_inner_segment(skb, enc_features);
	if (IS_ERR_OR_NULL(segs)) {
		skb_gso_error_unwind(skb, protocol, tnl_hlen, mac_offset, mac_len);
		return segs;
	}

	outer_hlen = skb_tnl_header_len(skb);
	udp_offset = outer_hlen - tnl_hlen;
	for (skb = segs; skb; skb = skb->next) {
		struct udphdr *uh;
		__be32 delta;
		int len;

		// An outer checksum to compute means the inner one was done in software: the
		// device is told of no inner headers to checksum.
		if (need_csum || remcsum) {
			skb->encapsulation = 0;
			skb->ip_summed = CHECKSUM_NONE;
		} else {
			skb_reset_inner_headers(skb);
			skb->encapsulation = 1;
		}
		skb->mac_len = (u16)mac_len;
		skb->protocol = protocol;
		__skb_push(skb, outer_hlen);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, mac_len);
		skb_set_transport_header(skb, udp_offset);
		len = skb->len - udp_offset;
		uh = udp_hdr(skb);
		uh->len = htons((u16)len);
		if (!need_csum)
			continue;

		delta = htonl(oldlen + len);
		uh->check = (__sum16)~csum_fold((__wsum)((u32)uh->check + (u32)delta));
		if (offload_csum) {
			skb->ip_summed = CHECKSUM_PARTIAL;
			skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
			skb->csum_offset = offsetof(struct udphdr, check);
		} else if (remcsum) {
			// The inner checksums are left to the receiver: sum every byte anew.
			skb->csum = skb_checksum(skb, udp_offset, skb->len - udp_offset, 0);
			uh->check = csum_fold(skb->csum);
			if (uh->check == 0)
				uh->check = CSUM_MANGLED_0;
		} else {
			__sum16 check = gso_make_checksum(skb);

			gso_store_checksum(skb, &uh->check, check ? check : CSUM_MANGLED_0);
		}
	}
	return segs;
}
EXPORT_SYMBOL(skb_udp_tunnel_segment);

struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	const struct iphdr *iph;
	struct udphdr *uh;
	unsigned int mss;
	__wsum csum;

	if (skb->encapsulation &&
	    (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return skb_udp_tunnel_segment(skb, features, false);

	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto out;
	mss = skb_shinfo(skb)->gso_size;
	if (unlikely(skb->len <= mss))
		goto out;

	if (net_gso_ok(features | NETIF_F_GSO_ROBUST, skb_shinfo(skb)->gso_type) &&
	    (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST))) {
		unsigned int type = skb_shinfo(skb)->gso_type;

		if (unlikely((type & ~UDP_GSO_DEVICE_TYPES) || !(type & SKB_GSO_UDP)))
			goto out;
		skb_shinfo(skb)->gso_segs = (unsigned short)DIV_ROUND_UP(skb->len, mss);
		segs = NULL;
		goto out;
	}

	// The pieces leave as fragments of one datagram: no device can sum that datagram, so its
	// checksum is done here, whole, before it is cut.
	uh = udp_hdr(skb);
	iph = ip_hdr(skb);
	uh->check = 0;
	csum = skb_checksum(skb, 0, skb->len, 0);
	uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, csum);
	if (uh->check == 0)
		uh->check = CSUM_MANGLED_0;
	skb->ip_summed = CHECKSUM_NONE;

	// The IPv4 layer turns the pieces into fragments.
	segs = skb_segment(skb, features);
out:
	return segs;
}

// ---- Receive coalescing ----

struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb, struct udphdr *uh)
{
	unsigned int off = skb_gro_offset(skb);
	struct udp_offload_priv *uo_priv;
	struct sk_buff **pp = NULL;
	int flush = 1;

	// Only one UDP layer per packet is coalesced, and only with a checksum known good.
	if (NAPI_GRO_CB(skb)->udp_mark ||
	    (skb->ip_summed != CHECKSUM_PARTIAL && NAPI_GRO_CB(skb)->csum_cnt == 0 &&
	     !NAPI_GRO_CB(skb)->csum_valid))
		goto out;
	NAPI_GRO_CB(skb)->udp_mark = 1;

	rcu_read_lock();
	for (uo_priv = rcu_dereference(udp_offload_base); uo_priv;
	     uo_priv = rcu_dereference(uo_priv->next)) {
		if (uo_priv->offload->port == uh->dest && uo_priv->offload->callbacks.gro_receive)
			break;
	}
	if (!uo_priv)
		goto out_unlock;

	flush = 0;
	for (struct sk_buff *p = *head; p; p = p->next) {
		const struct udphdr *uh2;

		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		uh2 = (const struct udphdr *)(p->data + off);
		// Ports in one word; a checksum on one side only also splits the flow.
		if ((*(const u32 *)&uh->source != *(const u32 *)&uh2->source) ||
		    (!uh->check ^ !uh2->check))
			NAPI_GRO_CB(p)->same_flow = 0;
	}

	skb_gro_pull(skb, sizeof(struct udphdr));
	skb_gro_postpull_rcsum(skb, uh, sizeof(struct udphdr));
	NAPI_GRO_CB(skb)->proto = uo_priv->offload->ipproto;
	pp = uo_priv->offload->callbacks.gro_receive(head, skb, uo_priv->offload);

out_unlock:
	rcu_read_unlock();
out:
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}
EXPORT_SYMBOL(udp_gro_receive);

struct sk_buff **udp4_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	unsigned int hlen = off + sizeof(struct udphdr);
	struct udphdr *uh;

	uh = (struct udphdr *)skb_gro_header_fast(skb, off);
	if (skb_gro_header_hard(skb, hlen)) {
		uh = (struct udphdr *)skb_gro_header_slow(skb, hlen, off);
		if (unlikely(!uh))
			goto flush;
	}

	if (!NAPI_GRO_CB(skb)->flush) {
		const struct iphdr *iph = (const struct iphdr *)skb_gro_network_header(skb);
		__wsum psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb_gro_len(skb),
						 IPPROTO_UDP, 0);

		if (skb_gro_checksum_validate(skb, true, uh->check, psum))
			goto flush;
		if (uh->check)
			skb_gro_checksum_try_convert(skb, uh->check, psum);
	}
	NAPI_GRO_CB(skb)->is_ipv6 = 0;
	return udp_gro_receive(head, skb, uh);

flush:
	NAPI_GRO_CB(skb)->flush = 1;
	return NULL;
}

int udp_gro_complete(struct sk_buff *skb, int nhoff)
{
	struct udphdr *uh = (struct udphdr *)(skb->data + nhoff);
	struct udp_offload_priv *uo_priv;
	int err = -ENOSYS;

	uh->len = htons((u16)(skb->len - nhoff));

	rcu_read_lock();
	for (uo_priv = rcu_dereference(udp_offload_base); uo_priv;
	     uo_priv = rcu_dereference(uo_priv->next)) {
		if (uo_priv->offload->port == uh->dest && uo_priv->offload->callbacks.gro_complete)
			break;
	}
	if (uo_priv) {
		NAPI_GRO_CB(skb)->proto = uo_priv->offload->ipproto;
		err = uo_priv->offload->callbacks.gro_complete(
			skb, nhoff + (int)sizeof(struct udphdr), uo_priv->offload);
	}
	rcu_read_unlock();

	if (skb->remcsum_offload)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
	skb->encapsulation = 1;
	skb_set_inner_mac_header(skb, nhoff + (int)sizeof(struct udphdr));
	return err;
}
EXPORT_SYMBOL(udp_gro_complete);

int udp4_gro_complete(struct sk_buff *skb, int nhoff)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct udphdr *uh = (struct udphdr *)(skb->data + nhoff);

	if (uh->check) {
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
		uh->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - nhoff,
							IPPROTO_UDP, 0);
	} else {
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
	}
	return udp_gro_complete(skb, nhoff);
}

// ---- The tunnel registry ----

int udp_add_offload(struct udp_offload *uo)
{
	struct udp_offload_priv *new_offload =
		(struct udp_offload_priv *)kzalloc(sizeof(*new_offload), GFP_ATOMIC);

	if (!new_offload)
		return -ENOMEM;
	new_offload->offload = uo;

	spin_lock(&udp_offload_lock);
	new_offload->next = udp_offload_base;
	rcu_assign_pointer(udp_offload_base, new_offload);
	spin_unlock(&udp_offload_lock);
	return 0;
}
EXPORT_SYMBOL(udp_add_offload);

static void udp_offload_free_routine(struct rcu_head *head)
{
	kfree(container_of(head, struct udp_offload_priv, rcu));
}

void udp_del_offload(struct udp_offload *uo)
{
	struct udp_offload_priv **link = &udp_offload_base;
	struct udp_offload_priv *uo_priv;

	spin_lock(&udp_offload_lock);
	for (uo_priv = *link; uo_priv; uo_priv = *link) {
		if (uo_priv->offload == uo) {
			rcu_assign_pointer(*link, uo_priv->next);
			break;
		}
		link = &uo_priv->next;
	}
	if (!uo_priv)
		pr_warn("udp_del_offload: didn't find offload for port %d\n", ntohs(uo->port));
	spin_unlock(&udp_offload_lock);
	if (uo_priv)
		call_rcu_sched(&uo_priv->rcu, udp_offload_free_routine);
}
EXPORT_SYMBOL(udp_del_offload);

static const struct net_offload udpv4_offload = {
	.callbacks = {
		.gso_segment = udp4_ufo_fragment,
		.gro_receive = udp4_gro_receive,
		.gro_complete = udp4_gro_complete,
	},
	.flags = 0,
};

int __init udpv4_offload_init(void)
{
	return inet_add_offload(&udpv4_offload, IPPROTO_UDP);
}
