// ARP: the IPv4 instance of the neighbour tables. This file owns arp_tbl (its hash, constructor
// and default parameters), the building and sending of ARP packets, the receive path with its
// reply, proxy and cache-update rules, the ARP cache ioctls, the mapping of IPv4 multicast
// groups to link-layer addresses, the reactions to device events and /proc/net/arp.
//
// Entries, their states, timers, queues and collection are the neighbour table's. Receive runs
// in the receive softirq under RCU (arp_process reads the device's IPv4 state with
// __in_dev_get_rcu); the ioctls run in process context under RTNL. An entry's hardware address
// is read under its lock or its ha_lock sequence counter, never bare.
#include <net/arp.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/snmp.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <norvo/inetdevice.h>
#include <norvo/in.h>
#include <norvo/ip.h>
#include <norvo/if_ether.h>
#include <norvo/if_packet.h>
#include <norvo/netfilter_arp.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/notifier.h>
#include <norvo/jiffies.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// The protocol number AX.25 and NET/ROM links carry IPv4 under.
#define AX25_P_IP 0xCC

// ---- the table --------------------------------------------------------------------------------

u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	return arp_hashfn(pkey, dev, hash_rnd);
}

notrace bool arp_key_eq(const struct neighbour *neigh, const void *pkey)
{
	return __arp_key_eq(neigh, pkey);
}

const struct neigh_ops arp_generic_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};
EXPORT_SYMBOL(arp_generic_ops);

// The device caches whole link-layer headers: connected output goes through the cache
// (neigh_output), so the entry's own output only ever resolves.
const struct neigh_ops arp_hh_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
};
EXPORT_SYMBOL(arp_hh_ops);

// Devices without link-layer headers: nothing to resolve.
const struct neigh_ops arp_direct_ops = {
	.family = AF_INET,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};
EXPORT_SYMBOL(arp_direct_ops);

struct neigh_table arp_tbl = {
	.family = AF_INET,
	.entry_size = 0,
	.key_len = 4,
	.protocol = htons(ETH_P_IP),
	.hash = arp_hash,
	.key_eq = arp_key_eq,
	.constructor = arp_constructor,
	.pconstructor = nullptr,
	.pdestructor = nullptr,
	.proxy_redo = parp_redo,
	.id = "arp_cache",
	.parms = {
		.net = nullptr,
		.dev = nullptr,
		.list = {},
		.neigh_setup = nullptr,
		.neigh_cleanup = nullptr,
		.tbl = &arp_tbl,
		.sysctl_table = nullptr,
		.dead = 0,
		.refcnt = {},
		.callback_head = {},
		.reachable_time = 30 * HZ,
		.data = {
			3, // NEIGH_VAR_MCAST_PROBES
			3, // NEIGH_VAR_UCAST_PROBES
			0, // NEIGH_VAR_APP_PROBES
			0, // NEIGH_VAR_MCAST_REPROBES
			1 * HZ, // NEIGH_VAR_RETRANS_TIME
			30 * HZ, // NEIGH_VAR_BASE_REACHABLE_TIME
			5 * HZ, // NEIGH_VAR_DELAY_PROBE_TIME
			60 * HZ, // NEIGH_VAR_GC_STALETIME
			64 * 1024, // NEIGH_VAR_QUEUE_LEN_BYTES
			64, // NEIGH_VAR_PROXY_QLEN
			1 * HZ, // NEIGH_VAR_ANYCAST_DELAY
			(8 * HZ) / 10, // NEIGH_VAR_PROXY_DELAY
			1 * HZ, // NEIGH_VAR_LOCKTIME
		},
		.data_state = {},
	},
	.parms_list = {},
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};
EXPORT_SYMBOL(arp_tbl);
static_assert(NEIGH_VAR_DATA_MAX == 13, "one default per parameter above");

// ---- multicast groups -------------------------------------------------------------------------

// 01:00:5e and the low 23 bits of the group.
static void arp_eth_mc_map(__be32 addr, u8 *buf)
{
	const u8 *a = (const u8 *)&addr;

	buf[0] = 0x01;
	buf[1] = 0x00;
	buf[2] = 0x5e;
	buf[3] = a[1] & 0x7f;
	buf[4] = a[2];
	buf[5] = a[3];
}

// The InfiniBand group address: the broadcast address's partition key and signature bits, then
// the IPv4 group.
static void arp_ib_mc_map(__be32 addr, const u8 *broadcast, u8 *buf)
{
	const u8 *a = (const u8 *)&addr;

	buf[0] = 0;
	buf[1] = 0xff;
	buf[2] = 0xff;
	buf[3] = 0xff;
	buf[4] = 0xff;
	buf[5] = 0x10 | (broadcast[5] & 0xf);
	buf[6] = 0x40;
	buf[7] = 0x1b;
	buf[8] = broadcast[8];
	buf[9] = broadcast[9];
	memset(buf + 10, 0, 6);
	buf[16] = a[0] & 0xf;
	buf[17] = a[1];
	buf[18] = a[2];
	buf[19] = a[3];
}

// A GRE tunnel with a fixed remote end sends everything there; otherwise to the group itself.
static void arp_ipgre_mc_map(__be32 addr, const u8 *broadcast, u8 *buf)
{
	if (broadcast[0] | broadcast[1] | broadcast[2] | broadcast[3])
		memcpy(buf, broadcast, 4);
	else
		memcpy(buf, &addr, 4);
}

int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
	case ARPHRD_IEEE802:
		arp_eth_mc_map(addr, haddr);
		return 0;
	case ARPHRD_INFINIBAND:
		arp_ib_mc_map(addr, dev->broadcast, haddr);
		return 0;
	case ARPHRD_IPGRE:
		arp_ipgre_mc_map(addr, dev->broadcast, haddr);
		return 0;
	default:
		if (dir) {
			memcpy(haddr, dev->broadcast, dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}
EXPORT_SYMBOL(arp_mc_map);

// ---- entries ----------------------------------------------------------------------------------

int arp_constructor(struct neighbour *neigh)
{
	__be32 addr = *(const __be32 *)neigh->primary_key;
	struct net_device *dev = neigh->dev;
	struct in_device *in_dev;

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		rcu_read_unlock();
		return -EINVAL;
	}
	neigh->type = inet_addr_type(dev_net(dev), addr);
	// The entry follows the device's tunables from now on, not the table's defaults.
	neigh_parms_put(neigh->parms);
	neigh->parms = neigh_parms_clone(in_dev->arp_parms);
	rcu_read_unlock();

	if (!dev->header_ops) {
		neigh->nud_state = NUD_NOARP;
		neigh->ops = &arp_direct_ops;
		neigh->output = neigh_direct_output;
		return 0;
	}

	// Addresses whose link-layer address follows from the address or the device: no ARP.
	if (neigh->type == RTN_MULTICAST) {
		neigh->nud_state = NUD_NOARP;
		arp_mc_map(addr, neigh->ha, dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
	} else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->broadcast, dev->addr_len);
	}

	if (dev->header_ops->cache)
		neigh->ops = &arp_hh_ops;
	else
		neigh->ops = &arp_generic_ops;

	if (neigh->nud_state & NUD_VALID)
		neigh->output = neigh->ops->connected_output;
	else
		neigh->output = neigh->ops->output;
	return 0;
}

void arp_error_report(struct neighbour *, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (dst && dst->ops && dst->ops->link_failure)
		dst->ops->link_failure(skb);
	kfree_skb(skb);
}

// ---- building and sending ---------------------------------------------------------------------

struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev,
			   __be32 src_ip, const unsigned char *dest_hw,
			   const unsigned char *src_hw, const unsigned char *target_hw)
{
	// The link-layer reserve rounded as the header cache lays headers out: down to a multiple
	// of its unit, plus one unit.
	unsigned int hlen = ll_reserved_space(dev);
	unsigned int tlen = dev->needed_tailroom;
	struct sk_buff *skb;
	struct arphdr *arp;
	unsigned char *arp_ptr;

	skb = alloc_skb(arp_hdr_len(dev) + hlen + tlen, GFP_ATOMIC);
	if (!skb)
		return NULL;

	skb_reserve(skb, hlen);
	skb_reset_network_header(skb);
	arp = (struct arphdr *)skb_put(skb, arp_hdr_len(dev));
	skb->dev = dev;
	skb->protocol = htons(ETH_P_ARP);
	if (!src_hw)
		src_hw = dev->dev_addr;
	if (!dest_hw)
		dest_hw = dev->broadcast;

	if (dev_hard_header(skb, dev, ptype, dest_hw, src_hw, skb->len) < 0)
		goto out;

	switch (dev->type) {
	case ARPHRD_AX25:
		arp->ar_hrd = htons(ARPHRD_AX25);
		arp->ar_pro = htons(AX25_P_IP);
		break;
	case ARPHRD_NETROM:
		arp->ar_hrd = htons(ARPHRD_NETROM);
		arp->ar_pro = htons(AX25_P_IP);
		break;
	case ARPHRD_FDDI:
		// FDDI stations speak Ethernet ARP.
		arp->ar_hrd = htons(ARPHRD_ETHER);
		arp->ar_pro = htons(ETH_P_IP);
		break;
	default:
		arp->ar_hrd = htons(dev->type);
		arp->ar_pro = htons(ETH_P_IP);
		break;
	}
	arp->ar_hln = dev->addr_len;
	arp->ar_pln = 4;
	arp->ar_op = htons(type);

	arp_ptr = (unsigned char *)(arp + 1);
	memcpy(arp_ptr, src_hw, dev->addr_len);
	arp_ptr += dev->addr_len;
	memcpy(arp_ptr, &src_ip, 4);
	arp_ptr += 4;
	if (dev->type != ARPHRD_IEEE1394) {
		if (target_hw)
			memcpy(arp_ptr, target_hw, dev->addr_len);
		else
			memset(arp_ptr, 0, dev->addr_len);
		arp_ptr += dev->addr_len;
	}
	memcpy(arp_ptr, &dest_ip, 4);
	return skb;

out:
	kfree_skb(skb);
	return NULL;
}
EXPORT_SYMBOL(arp_create);

static int arp_xmit_finish(struct sock *sk, struct sk_buff *skb)
{
	return dev_queue_xmit_sk(sk, skb);
}

void arp_xmit(struct sk_buff *skb)
{
	NF_HOOK(NFPROTO_ARP, NF_ARP_OUT, NULL, skb, NULL, skb->dev, arp_xmit_finish);
}
EXPORT_SYMBOL(arp_xmit);

void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw,
	      const unsigned char *target_hw)
{
	struct sk_buff *skb;

	if (dev->flags & IFF_NOARP)
		return;
	skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
	if (!skb)
		return;
	arp_xmit(skb);
}
EXPORT_SYMBOL(arp_send);

// ---- solicitation -----------------------------------------------------------------------------

// The source of the IPv4 packet waiting on the entry.
static __be32 arp_pending_saddr(const struct sk_buff *skb)
{
	return ((const struct iphdr *)skb_network_header(skb))->saddr;
}

void arp_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
	struct net_device *dev = neigh->dev;
	__be32 target = *(const __be32 *)neigh->primary_key;
	int probes = atomic_read(&neigh->probes);
	u8 dst_ha[MAX_ADDR_LEN];
	const u8 *dst_hw = NULL;
	struct in_device *in_dev;
	__be32 saddr = 0;

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		rcu_read_unlock();
		return;
	}
	switch (IN_DEV_ARP_ANNOUNCE(in_dev)) {
	case 1:
		// Only a source on the target's own subnet may be announced to it.
		if (!skb)
			break;
		saddr = arp_pending_saddr(skb);
		if (inet_addr_type(dev_net(dev), saddr) != RTN_LOCAL ||
		    !inet_addr_onlink(in_dev, target, saddr))
			saddr = 0;
		break;
	case 2:
		// Always the device's best address towards the target.
		break;
	default:
		if (skb && inet_addr_type(dev_net(dev), arp_pending_saddr(skb)) == RTN_LOCAL)
			saddr = arp_pending_saddr(skb);
		break;
	}
	rcu_read_unlock();

	if (!saddr)
		saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

	probes -= NEIGH_VAR(neigh->parms, UCAST_PROBES);
	if (probes < 0) {
		// Re-confirming a known address: ask its owner directly.
		if (!(READ_ONCE(neigh->nud_state) & NUD_VALID))
			pr_debug("arp: trying to ucast probe in NUD_INVALID\n");
		neigh_ha_snapshot((char *)dst_ha, neigh, dev);
		dst_hw = dst_ha;
	} else {
		probes -= NEIGH_VAR(neigh->parms, APP_PROBES);
		if (probes < 0) {
			neigh_app_ns(neigh);
			return;
		}
	}

	arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, NULL);
}

// ---- receiving --------------------------------------------------------------------------------

// Whether arp_ignore keeps this host from answering for tip. Caller holds RCU.
static int arp_ignore(struct in_device *in_dev, __be32 sip, __be32 tip)
{
	struct net *net = dev_net(in_dev->dev);
	int scope;

	switch (IN_DEV_ARP_IGNORE(in_dev)) {
	case 0:
		return 0;
	case 1:
		// tip must be configured on the receiving device.
		sip = 0;
		scope = RT_SCOPE_HOST;
		break;
	case 2:
		// ... on a prefix that also covers the sender.
		scope = RT_SCOPE_HOST;
		break;
	case 3:
		// ... anywhere in the namespace, with link scope or wider.
		sip = 0;
		scope = RT_SCOPE_LINK;
		in_dev = NULL;
		break;
	case 8:
		return 1;
	default:
		return 0;
	}
	return !inet_confirm_addr(net, in_dev, sip, tip, scope);
}

// Whether arp_filter keeps this device from answering: the way back to the sender does not
// leave through it.
static int arp_filter(__be32 sip, __be32 tip, struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct rtable *rt;
	int flag = 0;

	rt = ip_route_output(net, sip, tip, 0, 0);
	if (IS_ERR(rt))
		return 1;
	if (rt->dst.dev != dev) {
		NET_INC_STATS_BH(net, NORVO_MIB_ARPFILTER);
		flag = 1;
	}
	ip_rt_put(rt);
	return flag;
}

// Proxy ARP towards another device, unless both are on the same medium.
static int arp_fwd_proxy(struct in_device *in_dev, struct net_device *dev, struct rtable *rt)
{
	struct in_device *out_dev;
	int imi, omi = -1;

	if (rt->dst.dev == dev)
		return 0;
	if (!IN_DEV_PROXY_ARP(in_dev))
		return 0;
	imi = IN_DEV_MEDIUM_ID(in_dev);
	if (imi == 0)
		return 1;
	if (imi == -1)
		return 0;
	out_dev = __in_dev_get_rcu(rt->dst.dev);
	if (out_dev)
		omi = IN_DEV_MEDIUM_ID(out_dev);
	return omi != imi && omi != -1;
}

// Private-VLAN proxy: hosts on one port that may not see each other are answered for by the
// router, back out of the same device.
static int arp_fwd_pvlan(struct in_device *in_dev, struct net_device *dev, struct rtable *rt,
			 __be32 sip, __be32 tip)
{
	if (rt->dst.dev != dev)
		return 0;
	if (sip == tip)
		return 0;
	return IN_DEV_PROXY_ARP_PVLAN(in_dev) ? 1 : 0;
}

static bool arp_hw_ok(const struct net_device *dev, const struct arphdr *arp)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
	case ARPHRD_IEEE802:
		// Ethernet-like links accept both Ethernet and IEEE 802 senders.
		return (arp->ar_hrd == htons(ARPHRD_ETHER) || arp->ar_hrd == htons(ARPHRD_IEEE802)) &&
		       arp->ar_pro == htons(ETH_P_IP);
	case ARPHRD_AX25:
		return arp->ar_hrd == htons(ARPHRD_AX25) && arp->ar_pro == htons(AX25_P_IP);
	case ARPHRD_NETROM:
		return arp->ar_hrd == htons(ARPHRD_NETROM) && arp->ar_pro == htons(AX25_P_IP);
	default:
		return arp->ar_hrd == htons(dev->type) && arp->ar_pro == htons(ETH_P_IP);
	}
}

// Consumes the packet except when it is queued for a delayed proxy answer. The packet's ARP
// part is linear and its lengths were checked by arp_rcv; caller holds RCU.
int arp_process(struct sock *, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct net *net = dev_net(dev);
	struct arphdr *arp;
	unsigned char *arp_ptr;
	const unsigned char *sha;
	struct neighbour *n;
	struct rtable *rt;
	__be32 sip, tip;
	bool is_garp = false;
	u16 op;

	if (!in_dev)
		goto out;

	arp = arp_hdr(skb);
	if (!arp_hw_ok(dev, arp))
		goto out;
	op = ntohs(arp->ar_op);
	if (op != ARPOP_REQUEST && op != ARPOP_REPLY)
		goto out;

	arp_ptr = (unsigned char *)(arp + 1);
	sha = arp_ptr;
	arp_ptr += dev->addr_len;
	memcpy(&sip, arp_ptr, 4);
	arp_ptr += 4;
	if (dev->type != ARPHRD_IEEE1394)
		arp_ptr += dev->addr_len;
	memcpy(&tip, arp_ptr, 4);

	if (ipv4_is_multicast(tip) || (!IN_DEV_ROUTE_LOCALNET(in_dev) && ipv4_is_loopback(tip)))
		goto out;

	// A frame-relay DLCI has no per-station address: answer on the circuit.
	if (dev->type == ARPHRD_DLCI)
		sha = dev->broadcast;
	// No station owns the broadcast address: a sender that claims it would have every answer
	// and every later packet for its IPv4 address go to all stations of the link.
	else if (dev->addr_len && !memcmp(sha, dev->broadcast, dev->addr_len))
		goto out;

	// Duplicate-address detection: the prober has no address yet, so neither the cache nor
	// the proxy rules apply; the reply goes to its hardware address with target 0.0.0.0.
	if (sip == 0) {
		if (op == ARPOP_REQUEST && inet_addr_type(net, tip) == RTN_LOCAL &&
		    !arp_ignore(in_dev, sip, tip))
			arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
		goto out;
	}

	if (op == ARPOP_REQUEST && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
		rt = skb_rtable(skb);
		if (rt->rt_type == RTN_LOCAL) {
			int dont_send = arp_ignore(in_dev, sip, tip);

			if (!dont_send && IN_DEV_ARPFILTER(in_dev))
				dont_send = arp_filter(sip, tip, dev);
			if (!dont_send) {
				n = neigh_event_ns(&arp_tbl, (u8 *)sha, &sip, dev);
				if (n) {
					arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha,
						 dev->dev_addr, sha);
					neigh_release(n);
				}
			}
			goto out;
		}
		if (IN_DEV_FORWARD(in_dev) && rt->rt_type == RTN_UNICAST &&
		    (arp_fwd_proxy(in_dev, dev, rt) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip) ||
		     (rt->dst.dev != dev && pneigh_lookup(&arp_tbl, net, &tip, dev, 0)))) {
			n = neigh_event_ns(&arp_tbl, (u8 *)sha, &sip, dev);
			if (n)
				neigh_release(n);

			if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) ||
			    skb->pkt_type == PACKET_HOST ||
			    NEIGH_VAR(in_dev->arp_parms, PROXY_DELAY) == 0) {
				arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr,
					 sha);
			} else {
				// Answered later, so that a real owner of the address answers first.
				pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
				return 0;
			}
			goto out;
		}
	}

	// Update the cache from what the sender told us about itself.
	n = __neigh_lookup(&arp_tbl, &sip, dev, 0);
	if (IN_DEV_ARP_ACCEPT(in_dev)) {
		unsigned int addr_type = inet_addr_type(net, sip);

		// Unsolicited entries only for unicast senders, and only when asked to.
		is_garp = op == ARPOP_REQUEST && tip == sip && addr_type == RTN_UNICAST;
		if (!n && ((op == ARPOP_REPLY && addr_type == RTN_UNICAST) || is_garp))
			n = __neigh_lookup(&arp_tbl, &sip, dev, 1);
	}

	if (n) {
		u8 state = NUD_REACHABLE;
		bool override;

		// Of several answers to one broadcast request the first wins: later ones within
		// the lock time do not move the address (unless the owner announces a change).
		override = time_after(jiffies, n->updated + NEIGH_VAR(n->parms, LOCKTIME)) || is_garp;

		// Only a reply sent to us confirms that the path works both ways.
		if (op != ARPOP_REPLY || skb->pkt_type != PACKET_HOST)
			state = NUD_STALE;
		neigh_update(n, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0);
		neigh_release(n);
	}

out:
	consume_skb(skb);
	return 0;
}
EXPORT_SYMBOL(arp_process);

void parp_redo(struct sk_buff *skb)
{
	arp_process(NULL, skb);
}

// Trust boundary: everything about the frame beyond the link-layer header is the sender's.
int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *,
	    struct net_device *)
{
	const struct arphdr *arp;

	// Frames for other stations (promiscuous mode) and our own looped-back copies say
	// nothing to us.
	if ((dev->flags & IFF_NOARP) || skb->pkt_type == PACKET_OTHERHOST ||
	    skb->pkt_type == PACKET_LOOPBACK)
		goto consume;

	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		goto out_of_mem;

	if (!pskb_may_pull(skb, arp_hdr_len(dev)))
		goto freeskb;

	arp = arp_hdr(skb);
	if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4)
		goto freeskb;

	memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));
	return NF_HOOK(NFPROTO_ARP, NF_ARP_IN, NULL, skb, dev, NULL, arp_process);

consume:
	consume_skb(skb);
	return NET_RX_SUCCESS;
freeskb:
	kfree_skb(skb);
out_of_mem:
	return NET_RX_DROP;
}

static struct packet_type arp_packet_type = {
	.type = htons(ETH_P_ARP),
	.dev = nullptr,
	.func = arp_rcv,
	.id_match = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

// ---- ioctls -----------------------------------------------------------------------------------

// The IPv4 address of a request's socket address (family checked by the caller).
static __be32 arp_req_addr(const struct sockaddr *sa)
{
	return ((const struct sockaddr_in *)sa)->sin_addr.s_addr;
}

static void arp_req_set_addr(struct sockaddr *sa, __be32 addr)
{
	((struct sockaddr_in *)sa)->sin_addr.s_addr = addr;
}

static unsigned int arp_state_to_flags(const struct neighbour *neigh)
{
	if (neigh->nud_state & NUD_PERMANENT)
		return ATF_PERM | ATF_COM;
	if (neigh->nud_state & NUD_VALID)
		return ATF_COM;
	return 0;
}

// RTNL held.
static int arp_req_set_proxy(struct net *net, struct net_device *dev, int on)
{
	ASSERT_RTNL();
	struct in_device *in_dev;

	if (!dev) {
		IPV4_DEVCONF_ALL(net, PROXY_ARP) = on;
		return 0;
	}
	in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return -ENXIO;
	IN_DEV_CONF_SET(in_dev, PROXY_ARP, on);
	return 0;
}

static int arp_req_set_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
	__be32 ip = arp_req_addr(&r->arp_pa);
	__be32 mask = arp_req_addr(&r->arp_netmask);

	if (mask && mask != htonl(0xFFFFFFFF))
		return -EINVAL;
	if (!dev && (r->arp_flags & ATF_COM)) {
		rcu_read_lock();
		dev = dev_getbyhwaddr_rcu(net, r->arp_ha.sa_family, r->arp_ha.sa_data);
		rcu_read_unlock();
		if (!dev)
			return -ENODEV;
	}
	if (mask) {
		if (!pneigh_lookup(&arp_tbl, net, &ip, dev, 1))
			return -ENOBUFS;
		return 0;
	}
	return arp_req_set_proxy(net, dev, 1);
}

// The device the output route to ip leaves through, for requests that name none.
static struct net_device *arp_req_route_dev(struct net *net, __be32 ip, int *err)
{
	struct net_device *dev;
	struct rtable *rt;

	rt = ip_route_output(net, ip, 0, RTO_ONLINK, 0);
	if (IS_ERR(rt)) {
		*err = PTR_ERR(rt);
		return NULL;
	}
	dev = rt->dst.dev;
	ip_rt_put(rt);
	if (!dev)
		*err = -EINVAL;
	return dev;
}

static int arp_req_set(struct net *net, struct arpreq *r, struct net_device *dev)
{
	struct neighbour *neigh;
	__be32 ip;
	int err;

	if (r->arp_flags & ATF_PUBL)
		return arp_req_set_public(net, r, dev);

	ip = arp_req_addr(&r->arp_pa);
	if (r->arp_flags & ATF_PERM)
		r->arp_flags |= ATF_COM;
	if (!dev) {
		dev = arp_req_route_dev(net, ip, &err);
		if (!dev)
			return err;
	}
	switch (dev->type) {
	case ARPHRD_FDDI:
		// FDDI shares Ethernet's addresses.
		if (r->arp_ha.sa_family != ARPHRD_FDDI && r->arp_ha.sa_family != ARPHRD_ETHER &&
		    r->arp_ha.sa_family != ARPHRD_IEEE802)
			return -EINVAL;
		break;
	default:
		if (r->arp_ha.sa_family != dev->type)
			return -EINVAL;
		break;
	}

	neigh = neigh_lookup(&arp_tbl, &ip, dev);
	if (!neigh) {
		neigh = neigh_create(&arp_tbl, &ip, dev);
		if (IS_ERR(neigh))
			return PTR_ERR(neigh);
	}
	err = neigh_update(neigh, (r->arp_flags & ATF_COM) ? (const u8 *)r->arp_ha.sa_data : NULL,
			   (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE,
			   NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(neigh);
	return err;
}

static int arp_req_get(struct arpreq *r, struct net_device *dev)
{
	__be32 ip = arp_req_addr(&r->arp_pa);
	struct neighbour *neigh;

	neigh = neigh_lookup(&arp_tbl, &ip, dev);
	if (!neigh)
		return -ENXIO;
	read_lock_bh(&neigh->lock);
	// The request has room for 14 address bytes; longer link addresses are cut there.
	memcpy(r->arp_ha.sa_data, neigh->ha,
	       min_t(unsigned int, dev->addr_len, sizeof(r->arp_ha.sa_data)));
	r->arp_flags = arp_state_to_flags(neigh);
	read_unlock_bh(&neigh->lock);
	r->arp_ha.sa_family = dev->type;
	strlcpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
	neigh_release(neigh);
	return 0;
}

static int arp_invalidate(struct net_device *dev, __be32 ip)
{
	struct neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
	int err = -ENXIO;

	if (neigh) {
		if (READ_ONCE(neigh->nud_state) != NUD_NOARP)
			err = neigh_update(neigh, NULL, NUD_FAILED,
					   NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
		neigh_release(neigh);
	}
	return err;
}

static int arp_req_delete(struct net *net, struct arpreq *r, struct net_device *dev)
{
	__be32 ip = arp_req_addr(&r->arp_pa);
	int err;

	if (r->arp_flags & ATF_PUBL) {
		__be32 mask = arp_req_addr(&r->arp_netmask);

		if (mask == htonl(0xFFFFFFFF))
			return pneigh_delete(&arp_tbl, net, &ip, dev);
		if (mask)
			return -EINVAL;
		return arp_req_set_proxy(net, dev, 0);
	}
	if (!dev) {
		dev = arp_req_route_dev(net, ip, &err);
		if (!dev)
			return err;
	}
	return arp_invalidate(dev, ip);
}

// Trust boundary: the whole request comes from user space and is checked here.
int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct net_device *dev = NULL;
	struct arpreq r;
	int err;

	switch (cmd) {
	case SIOCDARP:
	case SIOCSARP:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		[[fallthrough]];
	case SIOCGARP:
		if (copy_from_user(&r, arg, sizeof(r)))
			return -EFAULT;
		break;
	default:
		return -EINVAL;
	}

	if (r.arp_pa.sa_family != AF_INET)
		return -EPFNOSUPPORT;
	if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
		return -EINVAL;
	if (!(r.arp_flags & ATF_NETMASK))
		arp_req_set_addr(&r.arp_netmask, htonl(0xFFFFFFFF));

	rtnl_lock();
	if (r.arp_dev[0]) {
		err = -ENODEV;
		dev = __dev_get_by_name(net, r.arp_dev);
		if (!dev)
			goto out;
		// Without a family the device's own is meant.
		if (!r.arp_ha.sa_family)
			r.arp_ha.sa_family = dev->type;
		err = -EINVAL;
		if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
			goto out;
	} else if (cmd == SIOCGARP) {
		err = -ENODEV;
		goto out;
	}

	switch (cmd) {
	case SIOCDARP:
		err = arp_req_delete(net, &r, dev);
		break;
	case SIOCSARP:
		err = arp_req_set(net, &r, dev);
		break;
	default:
		err = arp_req_get(&r, dev);
		break;
	}
out:
	rtnl_unlock();
	if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
		err = -EFAULT;
	return err;
}
EXPORT_SYMBOL(arp_ioctl);

// ---- device events ----------------------------------------------------------------------------

void arp_ifdown(struct net_device *dev)
{
	neigh_ifdown(&arp_tbl, dev);
}
EXPORT_SYMBOL(arp_ifdown);

static int arp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	const struct netdev_notifier_change_info *change_info;

	switch (event) {
	case NETDEV_CHANGEADDR:
		// Entries and cached routes hold headers with the old source address.
		neigh_changeaddr(&arp_tbl, dev);
		rt_cache_flush(dev_net(dev));
		break;
	case NETDEV_CHANGE:
		change_info = (const struct netdev_notifier_change_info *)ptr;
		// Entries made without ARP (or with it) are wrong once that changes.
		if (change_info->flags_changed & IFF_NOARP)
			neigh_changeaddr(&arp_tbl, dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block arp_netdev_notifier = {
	.notifier_call = arp_netdev_event,
	.next = nullptr,
	.priority = 0,
};

// ---- /proc/net/arp ----------------------------------------------------------------------------

// Nine address bytes as "xx:" fit, with the terminator.
#define HBUFFERLEN 30

// An AX.25 address as a call sign: six shifted characters without padding, then the SSID.
static void arp_ax25_call(const u8 *ha, char *buf)
{
	char *s = buf;
	int ssid;

	for (int i = 0; i < 6; i++) {
		char c = (char)(ha[i] >> 1);

		if (c != ' ')
			*s++ = c;
	}
	*s++ = '-';
	ssid = (ha[6] >> 1) & 0x0f;
	if (ssid > 9) {
		*s++ = '1';
		ssid -= 10;
	}
	*s++ = (char)('0' + ssid);
	*s = '\0';
}

static void arp_format_neigh_entry(struct seq_file *seq, struct neighbour *n)
{
	struct net_device *dev = n->dev;
	int hatype = dev->type;
	char hbuffer[HBUFFERLEN];
	char tbuf[16];
	int k = 0;

	read_lock(&n->lock);
	if (hatype == ARPHRD_AX25 || hatype == ARPHRD_NETROM) {
		arp_ax25_call(n->ha, hbuffer);
	} else {
		for (int j = 0; k < HBUFFERLEN - 3 && j < dev->addr_len; j++) {
			hbuffer[k++] = hex_asc_hi(n->ha[j]);
			hbuffer[k++] = hex_asc_lo(n->ha[j]);
			hbuffer[k++] = ':';
		}
		if (k != 0)
			--k;
		hbuffer[k] = '\0';
	}
	snprintf(tbuf, sizeof(tbuf), "%pI4", n->primary_key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, hatype,
		   arp_state_to_flags(n), hbuffer, dev->name);
	read_unlock(&n->lock);
}

static void arp_format_pneigh_entry(struct seq_file *seq, struct pneigh_entry *n)
{
	struct net_device *dev = n->dev;
	char tbuf[16];

	snprintf(tbuf, sizeof(tbuf), "%pI4", n->key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, dev ? dev->type : 0,
		   ATF_PUBL | ATF_PERM, "00:00:00:00:00:00", dev ? dev->name : "*");
}

static int arp_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
	} else {
		struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;

		if (state->flags & NEIGH_SEQ_IS_PNEIGH)
			arp_format_pneigh_entry(seq, (struct pneigh_entry *)v);
		else
			arp_format_neigh_entry(seq, (struct neighbour *)v);
	}
	return 0;
}

static void *arp_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Entries that never needed ARP are not ARP's to show.
	return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

static const struct seq_operations arp_seq_ops = {
	.start = arp_seq_start,
	.stop = neigh_seq_stop,
	.next = neigh_seq_next,
	.show = arp_seq_show,
};

static int arp_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &arp_seq_ops, sizeof(struct neigh_seq_state));
}

static const struct file_operations arp_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = arp_seq_open,
	.release = seq_release_net,
};

static int arp_net_init(struct net *net)
{
	if (!proc_create("arp", 0444, net->proc_net, &arp_seq_fops))
		return -ENOMEM;
	return 0;
}

static void arp_net_exit(struct net *net)
{
	remove_proc_entry("arp", net->proc_net);
}

static struct pernet_operations arp_net_ops = {
	.init = arp_net_init,
	.exit = arp_net_exit,
};

// ---- start-up ---------------------------------------------------------------------------------

void __init arp_init(void)
{
	neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
	dev_add_pack(&arp_packet_type);
	if (register_pernet_subsys(&arp_net_ops))
		pr_err("arp: cannot create /proc/net/arp\n");
	if (neigh_sysctl_register(NULL, &arp_tbl.parms, NULL))
		pr_err("arp: cannot register the default neighbour sysctls\n");
	register_netdevice_notifier(&arp_netdev_notifier);
}
