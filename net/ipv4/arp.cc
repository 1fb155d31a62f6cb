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
#include <net/snmp.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <norvo/inetdevice.h>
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

bool arp_key_eq(const struct neighbour *neigh, const void *pkey)
{
	return *(const u32 *)neigh->primary_key == *(const u32 *)pkey;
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
	// Filled in once the address types are available.
	(void)neigh;
	return -EINVAL;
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
	unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~(HH_DATA_MOD - 1)) +
			    HH_DATA_MOD;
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


void arp_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
	(void)neigh;
	(void)skb;
}

// ---- receiving --------------------------------------------------------------------------------






// Consumes the packet except when it is queued for a delayed proxy answer. The packet's ARP
// part is linear and its lengths were checked by arp_rcv; caller holds RCU.
int arp_process(struct sock *, struct sk_buff *skb)
{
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











// Trust boundary: the whole request comes from user space and is checked here.
int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	(void)net;
	(void)cmd;
	(void)arg;
	return -EINVAL;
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


static void arp_format_neigh_entry(struct seq_file *seq, struct neighbour *n)
{
	(void)seq;
	(void)n;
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

// STAND-IN: AF_INET start-up calls this in its order
static int __init arp_standin_init(void)
{
	arp_init();
	return 0;
}
subsys_initcall(arp_standin_init);
