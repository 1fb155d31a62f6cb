// The services IP tunnel devices share: sending a packet inside a new outer IPv4 header,
// stripping an outer header on receive, readying a packet's offload state before it is
// encapsulated, and summing a tunnel device's per-CPU counters.
//
// Everything runs in the caller's context and takes no lock: the packet is the caller's, and
// the counters are read under their own per-CPU sequence counters.
#include <norvo/netdevice.h>
#include <net/xfrm.h>
#include <norvo/skbuff.h>
#include <norvo/if_ether.h>
#include <norvo/if_link.h>
#include <norvo/if_packet.h>
#include <norvo/ip.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <net/ip.h>
#include <net/ip_ident.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/gso.h>
#include <net/ip_tunnels.h>

int iptunnel_xmit(struct sock *sk, struct rtable *rt, struct sk_buff *skb, __be32 src,
		  __be32 dst, u8 proto, u8 tos, u8 ttl, __be16 df, bool xnet)
{
	int pkt_len = skb->len;
	struct iphdr *iph;
	int err;

	skb_scrub_packet(skb, xnet);
	// The inner flow's hash says nothing about the outer one.
	skb->hash = 0;
	skb->sw_hash = 0;
	skb->l4_hash = 0;
	skb_dst_set(skb, &rt->dst);
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));

	skb_push(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = sizeof(struct iphdr) >> 2;
	iph->frag_off = df;
	iph->protocol = proto;
	iph->tos = tos;
	iph->daddr = dst;
	iph->saddr = src;
	iph->ttl = ttl;
	// A segmentation packet becomes several datagrams: each needs its own identification.
	__ip_select_ident(dev_net(rt->dst.dev), iph, skb_shinfo(skb)->gso_segs ?: 1);

	err = ip_local_out_sk(sk, skb);
	if (unlikely(net_xmit_eval(err)))
		pkt_len = 0;
	return pkt_len;
}
EXPORT_SYMBOL_GPL(iptunnel_xmit);

int iptunnel_pull_header(struct sk_buff *skb, int hdr_len, __be16 inner_proto)
{
	if (unlikely(!pskb_may_pull(skb, hdr_len)))
		return -ENOMEM;
	skb_pull_rcsum(skb, hdr_len);

	if (inner_proto == htons(ETH_P_TEB)) {
		const struct ethhdr *eh;

		if (unlikely(!pskb_may_pull(skb, ETH_HLEN)))
			return -ENOMEM;
		eh = (const struct ethhdr *)skb->data;
		// Below 0x0600 the field is an 802.3 length, not a type.
		if (likely(ntohs(eh->h_proto) >= ETH_P_802_3_MIN))
			skb->protocol = eh->h_proto;
		else
			skb->protocol = htons(ETH_P_802_2);
	} else {
		skb->protocol = inner_proto;
	}

	// STAND-IN: connection tracking and bridge filtering are not built, so nothing holds
	// those references yet (as skb_release_foreign notes). The security path is IPsec's and
	// goes with its reference: the packet starts afresh on the inner side.
	skb->nfct = NULL;
	skb->nf_bridge = NULL;
	secpath_put(skb->sp);
	skb->sp = NULL;
	if (!skb->l4_hash) {
		skb->hash = 0;
		skb->sw_hash = 0;
	}
	skb_dst_drop(skb);
	skb->vlan_tci = 0;
	skb->queue_mapping = 0;
	skb->pkt_type = PACKET_HOST;
	return 0;
}
EXPORT_SYMBOL_GPL(iptunnel_pull_header);

struct sk_buff *iptunnel_handle_offloads(struct sk_buff *skb, bool csum_help, int gso_type_mask)
{
	int err;

	if (likely(!skb->encapsulation)) {
		skb_reset_inner_headers(skb);
		skb->encapsulation = 1;
	}

	if (skb_shinfo(skb)->gso_size) {
		// The segmentation type changes: the shared information must be ours alone.
		if (skb_cloned(skb)) {
			err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
			if (unlikely(err))
				goto error;
		}
		skb_shinfo(skb)->gso_type |= (unsigned short)gso_type_mask;
		return skb;
	}

	// Without segmentation the device need not know of inner headers unless it is to sum the
	// inner checksum; with csum_help it is not.
	if (csum_help)
		skb->encapsulation = 0;
	if (skb->ip_summed == CHECKSUM_PARTIAL && csum_help) {
		err = skb_checksum_help(skb);
		if (unlikely(err))
			goto error;
	} else if (skb->ip_summed != CHECKSUM_PARTIAL) {
		skb->ip_summed = CHECKSUM_NONE;
	}
	return skb;

error:
	kfree_skb(skb);
	return (struct sk_buff *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(iptunnel_handle_offloads);

struct rtnl_link_stats64 *ip_tunnel_get_stats64(struct net_device *dev,
						struct rtnl_link_stats64 *tot)
{
	int i;

	for_each_possible_cpu(i) {
		const struct pcpu_sw_netstats *tstats = per_cpu_ptr(dev->tstats, i);
		u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
		unsigned int start;

		do {
			start = u64_stats_fetch_begin_irq(&tstats->syncp);
			rx_packets = tstats->rx_packets;
			tx_packets = tstats->tx_packets;
			rx_bytes = tstats->rx_bytes;
			tx_bytes = tstats->tx_bytes;
		} while (u64_stats_fetch_retry_irq(&tstats->syncp, start));

		tot->rx_packets += rx_packets;
		tot->tx_packets += tx_packets;
		tot->rx_bytes += rx_bytes;
		tot->tx_bytes += tx_bytes;
	}

	tot->multicast = dev->stats.multicast;
	tot->rx_crc_errors = dev->stats.rx_crc_errors;
	tot->rx_fifo_errors = dev->stats.rx_fifo_errors;
	tot->rx_length_errors = dev->stats.rx_length_errors;
	tot->rx_frame_errors = dev->stats.rx_frame_errors;
	tot->rx_errors = dev->stats.rx_errors;
	tot->tx_fifo_errors = dev->stats.tx_fifo_errors;
	tot->tx_carrier_errors = dev->stats.tx_carrier_errors;
	tot->tx_dropped = dev->stats.tx_dropped;
	tot->tx_aborted_errors = dev->stats.tx_aborted_errors;
	tot->tx_errors = dev->stats.tx_errors;
	tot->collisions = dev->stats.collisions;
	tot->rx_dropped = 0;
	return tot;
}
EXPORT_SYMBOL_GPL(ip_tunnel_get_stats64);
