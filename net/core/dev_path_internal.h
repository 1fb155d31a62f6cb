// What the receive path, the polling softirq, the transmit path and the device layer's start-up
// share among themselves and no one else.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/if_ether.h>
#include <norvo/if_vlan.h>
#include <norvo/skbuff.h>
#include <norvo/timekeeping.h>
#include <norvo/net.h>
#include <norvo/printk.h>
#include <norvo/bottom_half.h>
#include <asm/word_set.h>
#include <net/sch_generic.h>
#include <net/gso.h>

#include <norvo/percpu.h>

// Nested direct transmissions on each CPU.
DECLARE_PER_CPU(int, xmit_recursion);

extern "C" {
extern struct list_head offload_base;
// Appends a context to a CPU's poll list and raises NET_RX; interrupts off, scheduled bit won.
void ____napi_schedule(struct softnet_data *sd, struct napi_struct *napi);
void net_rps_action_and_irq_enable(struct softnet_data *sd);
int process_backlog(struct napi_struct *napi, int quota);
int netif_rx_internal(struct sk_buff *skb);
// Drops the queues from index on out of every CPU's transmit-queue map.
void netif_reset_xps_queues_gt(struct net_device *dev, u16 index);
int netif_receive_skb_internal(struct sk_buff *skb);
void softnet_init_cpu(unsigned int cpu);
void dev_rx_init(void);
void dev_offload_init(void);
void net_rx_action(struct softirq_action *h);
void net_tx_action(struct softirq_action *h);
void linkwatch_init(void);
// The handlers on the all-protocol lists, the global one and every device's (dev_rx.cc):
// while there are none, no tap is offered a packet.
extern unsigned int ptype_all_count;
// The protocol handlers bound to a device: while there are none, no device's list is walked.
extern unsigned int ptype_specific_count;
}

// Whether the device is up (netif_running), by one test of its state's byte in memory: the bit
// test's load went to a register first.
static __always_inline bool dev_running(const struct net_device *dev)
{
	static_assert(__LINK_STATE_START < 8);
	bool up;

	asm volatile("testb %2, %1"
		     : "=@ccnz"(up)
		     : "m"(*(const u8 *)&dev->state), "i"(1 << __LINK_STATE_START));
	return up;
}

// Asked by the polling softirq at every pass: inline.
static inline bool sd_has_rps_ipi_waiting(struct softnet_data *sd)
{
	return sd->rps_ipi_list != NULL;
}

// The largest number of packets a GRO list holds before it completes the oldest.
#define MAX_GRO_SKBS 8
// Receive queues netif_get_num_default_rss_queues proposes at most.
#define DEFAULT_MAX_NUM_RSS_QUEUES 8

// ---- buffer helpers of the device paths -----------------------------------------------------

struct vlan_hdr {
	__be16 h_vlan_TCI;
	__be16 h_vlan_encapsulated_proto;
};

struct vlan_ethhdr {
	unsigned char h_dest[ETH_ALEN];
	unsigned char h_source[ETH_ALEN];
	__be16 h_vlan_proto;
	__be16 h_vlan_TCI;
	__be16 h_vlan_encapsulated_proto;
};

static inline void __net_timestamp(struct sk_buff *skb) { skb->tstamp = ktime_get_real(); }

// queue_mapping holds the receive queue plus one on the receive path, the transmit queue on the
// transmit path.
static inline void skb_set_queue_mapping(struct sk_buff *skb, u16 queue_mapping)
{
	skb->queue_mapping = queue_mapping;
}
static inline u16 skb_get_queue_mapping(const struct sk_buff *skb) { return skb->queue_mapping; }
static inline bool skb_rx_queue_recorded(const struct sk_buff *skb)
{
	return skb->queue_mapping != 0;
}
static inline u16 skb_get_rx_queue(const struct sk_buff *skb) { return skb->queue_mapping - 1; }

static inline bool skb_is_gso(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size; }

static inline bool skb_gso_ok(struct sk_buff *skb, netdev_features_t features)
{
	return net_gso_ok(features, skb_shinfo(skb)->gso_type) &&
	       (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

static inline bool skb_has_shared_frag(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) && (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG);
}

static inline int __skb_linearize(struct sk_buff *skb)
{
	return __pskb_pull_tail(skb, skb->data_len) ? 0 : -ENOMEM;
}

// Makes the head private with at least headroom bytes in front of the data.
static inline int skb_cow_head(struct sk_buff *skb, unsigned int headroom)
{
	int delta = 0;

	if (headroom > skb_headroom(skb))
		delta = headroom - skb_headroom(skb);
	if (delta || skb_header_cloned(skb))
		return pskb_expand_head(skb, ALIGN(delta, NET_SKB_PAD), 0, GFP_ATOMIC);
	return 0;
}

// A head that is not a page fragment, or that a clone shares, cannot be given away.
static inline bool skb_head_is_locked(const struct sk_buff *skb)
{
	return !skb->head_frag || skb_cloned(skb);
}

static inline int skb_alloc_rx_flag(const struct sk_buff *skb)
{
	return skb->pfmemalloc ? SKB_ALLOC_RX : 0;
}

static inline void skb_copy_from_linear_data_offset(const struct sk_buff *skb, const int offset,
						    void *to, const unsigned int len)
{
	memcpy(to, skb->data + offset, len);
}

// Marks a buffer whose head only carries payload for another buffer's headers.
static inline void __skb_header_release(struct sk_buff *skb)
{
	skb->nohdr = 1;
	atomic_set(&skb_shinfo(skb)->dataref, 1 + (1 << SKB_DATAREF_SHIFT));
}

// The data-offset nibble of a TCP header, in bytes.
static inline unsigned int tcp_hdrlen(const struct sk_buff *skb)
{
	return (skb_transport_header(skb)[12] >> 4) * 4;
}
static inline unsigned int inner_tcp_hdrlen(const struct sk_buff *skb)
{
	return (skb_inner_transport_header(skb)[12] >> 4) * 4;
}

static inline bool skb_vlan_tagged(const struct sk_buff *skb)
{
	return skb_vlan_tag_present(skb) || skb->protocol == htons(ETH_P_8021Q) ||
	       skb->protocol == htons(ETH_P_8021AD);
}

static inline bool vlan_hw_offload_capable(netdev_features_t features, __be16 proto)
{
	if (proto == htons(ETH_P_8021Q) && (features & NETIF_F_HW_VLAN_CTAG_TX))
		return true;
	if (proto == htons(ETH_P_8021AD) && (features & NETIF_F_HW_VLAN_STAG_TX))
		return true;
	return false;
}


static inline int netdev_get_prio_tc_map(const struct net_device *dev, u32 prio)
{
	return dev->prio_tc_map[prio & TC_BITMASK];
}
static inline void netdev_set_prio_tc_map(struct net_device *dev, u8 prio, u8 tc)
{
	dev->prio_tc_map[prio & TC_BITMASK] = tc & TC_BITMASK;
}


#define net_warn_ratelimited(fmt, ...) \
	do { if (net_ratelimit()) pr_warn(fmt, ##__VA_ARGS__); } while (0)
#define net_crit_ratelimited(fmt, ...) \
	do { if (net_ratelimit()) pr_crit(fmt, ##__VA_ARGS__); } while (0)

// Whether the device can checksum a packet of this network protocol itself.
static inline bool can_checksum_protocol(netdev_features_t features, __be16 protocol)
{
	return (features & NETIF_F_HW_CSUM) ||
	       ((features & NETIF_F_IP_CSUM) && protocol == htons(ETH_P_IP)) ||
	       ((features & NETIF_F_IPV6_CSUM) && protocol == htons(ETH_P_IPV6)) ||
	       ((features & NETIF_F_FCOE_CRC) && protocol == htons(ETH_P_FCOE));
}
