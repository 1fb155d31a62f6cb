// MPLS segmentation: tunnelled inner packets are refused untouched; otherwise the core segments
// behind the labels and the packet passed in gets its MPLS type and data start back.
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/if_ether.h>
#include <norvo/byteorder.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/ktest.h>
#include <norvo/string.h>

extern "C" struct sk_buff *mpls_gso_segment(struct sk_buff *skb, netdev_features_t features);

// Ethernet, one label, then an IPv4/TCP header pair; the data start at the IPv4 header, as the
// core hands it to the MPLS callback (it has pulled the link-layer header and the labels).
static struct sk_buff *mpls_frame(struct net_device *dev, unsigned int gso_type)
{
	struct sk_buff *skb = alloc_skb(64 + 14 + 4 + 40 + 100, GFP_KERNEL);

	if (!skb)
		return NULL;
	skb_reserve(skb, 64);
	u8 *p = (u8 *)skb_put(skb, 14 + 4 + 40 + 100);
	memset(p, 0, 14 + 4 + 40 + 100);
	p[12] = 0x88;
	p[13] = 0x47;
	p[14 + 2] = 0x01; // bottom of stack
	p[14 + 3] = 64;
	p[18] = 0x45;
	p[18 + 9] = 6;
	p[18 + 20 + 12] = 5 << 4;
	skb_reset_mac_header(skb);
	skb->mac_len = 18;
	skb_pull(skb, 18);
	skb_reset_network_header(skb);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_MPLS_UC);
	skb->inner_protocol = htons(ETH_P_IP);
	skb_shinfo(skb)->gso_type = gso_type;
	skb_shinfo(skb)->gso_size = 40;
	return skb;
}

static void mpls_gso_cases(struct ktest *t)
{
	struct net_device *dev = alloc_netdev_mqs(0, "mpls%d", NET_NAME_UNKNOWN, ether_setup, 1, 1);

	KTEST_ASSERT(t, dev);
	dev->mpls_features = NETIF_F_SG;

	// A GRE tunnel under the labels: refused, nothing changed.
	struct sk_buff *skb = mpls_frame(dev, SKB_GSO_TCPV4 | SKB_GSO_GRE);
	KTEST_ASSERT(t, skb);
	unsigned char *data = skb->data;
	struct sk_buff *segs = mpls_gso_segment(skb, NETIF_F_SG);
	KTEST_EXPECT(t, IS_ERR(segs) && PTR_ERR(segs) == -EINVAL);
	KTEST_EXPECT(t, skb->protocol == htons(ETH_P_MPLS_UC) && skb->data == data);
	kfree_skb(skb);

	// A plain TCP packet: whatever the core makes of it, the MPLS type comes back and the
	// labels are still in front of the data (the caller's segmentation puts the start back at
	// the link-layer header).
	skb = mpls_frame(dev, SKB_GSO_TCPV4);
	KTEST_ASSERT(t, skb);
	segs = mpls_gso_segment(skb, NETIF_F_SG);
	KTEST_EXPECT(t, skb->protocol == htons(ETH_P_MPLS_UC));
	KTEST_EXPECT(t, skb->data >= skb_mac_header(skb));
	if (!IS_ERR_OR_NULL(segs))
		kfree_skb_list(segs);
	kfree_skb(skb);
	free_netdev(dev);
}

KTEST_SUITE(mpls_gso,
	KTEST_CASE(mpls_gso_cases));
