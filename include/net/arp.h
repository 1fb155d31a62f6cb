// ARP: the IPv4 neighbour table and the packets that fill it. The entries, their states and
// timers are the neighbour table's; this header gives the table, the lock-free lookup of an
// IPv4 next hop that the output path uses, and the packet and cache-request interfaces.
#pragma once
#include <norvo/if_arp.h>
#include <norvo/skbuff.h>
#include <norvo/netdevice.h>
#include <net/neighbour.h>

struct net;
struct sock;

extern "C" {
extern struct neigh_table arp_tbl;
extern const struct neigh_ops arp_generic_ops;
extern const struct neigh_ops arp_hh_ops;
extern const struct neigh_ops arp_direct_ops;

u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
bool arp_key_eq(const struct neighbour *n, const void *pkey);
int arp_constructor(struct neighbour *neigh);
void arp_solicit(struct neighbour *neigh, struct sk_buff *skb);
void arp_error_report(struct neighbour *neigh, struct sk_buff *skb);
void parp_redo(struct sk_buff *skb);

// Start-up: the table, the packet handler, /proc/net/arp, the default sysctls, the notifier.
void arp_init(void);
int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir);
int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg);
void arp_ifdown(struct net_device *dev);

// A missing dest_hw means the device's broadcast address, a missing src_hw its own address, a
// missing target_hw zeros.
struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev,
			   __be32 src_ip, const unsigned char *dest_hw,
			   const unsigned char *src_hw, const unsigned char *target_hw);
void arp_xmit(struct sk_buff *skb);
void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw,
	      const unsigned char *target_hw);
int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	    struct net_device *orig_dev);
int arp_process(struct sock *sk, struct sk_buff *skb);
}

// The key is mixed with the device so that one address on two links lands in two chains.
static inline u32 arp_hashfn(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	u32 key = *(const u32 *)pkey;
	u32 val = key ^ (u32)(unsigned long)dev;

	return val * hash_rnd[0];
}

// arp_key_eq inline: every transmit looks its next hop up, and a key compared out of line
// has to live in memory.
static inline bool __arp_key_eq(const struct neighbour *n, const void *pkey)
{
	return *(const u32 *)n->primary_key == *(const u32 *)pkey;
}

// Caller holds rcu_read_lock_bh; no reference is taken.
static inline struct neighbour *__ipv4_neigh_lookup_noref(struct net_device *dev, u32 key)
{
	return ___neigh_lookup_noref(&arp_tbl, __arp_key_eq, arp_hashfn, &key, dev);
}

// A counted reference, or none.
static inline struct neighbour *__ipv4_neigh_lookup(struct net_device *dev, u32 key)
{
	struct neighbour *n;

	rcu_read_lock_bh();
	n = __ipv4_neigh_lookup_noref(dev, key);
	if (n && !atomic_inc_not_zero(&n->refcnt))
		n = NULL;
	rcu_read_unlock_bh();
	return n;
}

static inline struct arphdr *arp_hdr(const struct sk_buff *skb)
{
	return (struct arphdr *)skb_network_header(skb);
}

// Header, two hardware and two protocol addresses; IEEE 1394 packets carry no target hardware
// address.
static inline unsigned int arp_hdr_len(const struct net_device *dev)
{
	if (dev->type == ARPHRD_IEEE1394)
		return sizeof(struct arphdr) + dev->addr_len + sizeof(u32) * 2;
	return sizeof(struct arphdr) + (dev->addr_len + sizeof(u32)) * 2;
}
