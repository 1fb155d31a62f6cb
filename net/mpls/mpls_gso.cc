// Software segmentation of MPLS packets: the label stack is treated as part of the link-layer
// header (mac_len covers both), so the core segments the inner packet and copies the labels onto
// every segment. Registered for the unicast and multicast MPLS types at start-up.
//
// The inner packet must be one the core can segment behind a plain link-layer header: a tunnel
// below the labels (GRE, IP-in-IP, UDP tunnels, ...) would need its own headers rebuilt per
// segment, which nothing here does, so such packets are refused.
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/if_ether.h>
#include <norvo/byteorder.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/err.h>
#include <norvo/errno.h>

// The segmentation types that stop at a transport header (everything below 0x20).
static constexpr unsigned int MPLS_GSO_PLAIN_TYPES =
	SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6;

extern "C" struct sk_buff *mpls_gso_segment(struct sk_buff *skb, netdev_features_t features);

struct sk_buff *mpls_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs;
	netdev_features_t mpls_features;
	__be16 mpls_protocol;

	if (unlikely(skb_shinfo(skb)->gso_type & ~MPLS_GSO_PLAIN_TYPES))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	// The core's segmentation dispatches on the protocol under the labels.
	mpls_protocol = skb->protocol;
	skb->protocol = skb->inner_protocol;

	// The labels ride along as part of the link-layer header.
	__skb_push(skb, skb->mac_len);

	mpls_features = skb->dev->mpls_features & features;
	segs = skb_mac_gso_segment(skb, mpls_features);

	skb->protocol = mpls_protocol;
	// Back past the headers, however far the core left the data start.
	__skb_pull(skb, skb->data - skb_mac_header(skb));
	return segs;
}

static struct packet_offload mpls_mc_offload = {
	.type = htons(ETH_P_MPLS_MC),
	.priority = 0,
	.callbacks = {
		.gso_segment = mpls_gso_segment,
	},
};

static struct packet_offload mpls_uc_offload = {
	.type = htons(ETH_P_MPLS_UC),
	.priority = 0,
	.callbacks = {
		.gso_segment = mpls_gso_segment,
	},
};

static int __init mpls_gso_init(void)
{
	pr_info("mpls_gso: MPLS GSO support\n");
	dev_add_offload(&mpls_uc_offload);
	dev_add_offload(&mpls_mc_offload);
	return 0;
}
device_initcall(mpls_gso_init);
