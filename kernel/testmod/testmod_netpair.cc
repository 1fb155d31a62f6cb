// Raw Ethernet frames between two guests on one segment, for the two-guest tests: the "send"
// side sends numbered ping frames from its packet handler's device until `count` of them have
// come back; the "echo" side's packet handler answers each ping to its sender. Both report in the
// kernel log, ending with a "netpair: done" line the test waits for.
//
// The frames carry the local experimental Ethernet type, so nothing else on the segment takes
// them. The counters are touched by the handler (softirq) and the sending work item; lock
// guards them.
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/moduleparam.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/workqueue.h>
#include <norvo/spinlock.h>
#include <norvo/jiffies.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

static char *role = nullptr;
module_param(role, charp, 0444);
MODULE_PARM_DESC(role, "send or echo");
MODULE_PARM_TYPE(role, "charp");
static char *ifname = nullptr;
module_param(ifname, charp, 0444);
MODULE_PARM_DESC(ifname, "the device to use (eth0 when not given)");
MODULE_PARM_TYPE(ifname, "charp");
static int count = 8;
module_param(count, int, 0444);
MODULE_PARM_DESC(count, "pings to have answered (send) or to answer (echo)");
MODULE_PARM_TYPE(count, "int");

static constexpr u16 NETPAIR_ETH_TYPE = 0x88b5; // IEEE local experimental
static constexpr unsigned int NETPAIR_LEN = 64;
// The sender gives up after this many pings without the answers it needs.
static constexpr int NETPAIR_MAX_TRIES = 600;

struct netpair_msg {
	char kind[8]; // "ping" or "pong"
	__be32 seq;
};

static struct net_device *pair_dev;
static bool sender;
static DEFINE_SPINLOCK(lock);
static u32 answered_mask; // pings answered, one bit per sequence number below 32
static int answered, echoed, tries;
static bool done;
static u8 peer[ETH_ALEN];
static struct delayed_work send_work;

static constexpr __be16 be16(u16 v) { return __builtin_bswap16(v); }
static constexpr __be32 be32(u32 v) { return __builtin_bswap32(v); }

// Room for the device's link-layer header, rounded to 16 bytes as the stack reserves it.
static unsigned int netpair_headroom(void)
{
	return (pair_dev->hard_header_len + pair_dev->needed_headroom + 15) & ~15u;
}

static int netpair_send(const u8 *to, const char *kind, u32 seq)
{
	struct sk_buff *skb = alloc_skb(netpair_headroom() + NETPAIR_LEN, GFP_ATOMIC);
	struct netpair_msg *msg;
	struct ethhdr *eth;

	if (!skb)
		return -ENOMEM;
	skb_reserve(skb, netpair_headroom());
	skb_reset_network_header(skb);
	msg = (struct netpair_msg *)skb_put(skb, NETPAIR_LEN);
	memset(msg, 0, NETPAIR_LEN);
	strlcpy(msg->kind, kind, sizeof(msg->kind));
	msg->seq = be32(seq);
	eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	memcpy(eth->h_dest, to, ETH_ALEN);
	memcpy(eth->h_source, pair_dev->dev_addr, ETH_ALEN);
	eth->h_proto = be16(NETPAIR_ETH_TYPE);
	skb->dev = pair_dev;
	skb->protocol = be16(NETPAIR_ETH_TYPE);
	return dev_queue_xmit(skb);
}

static int netpair_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		       struct net_device *orig_dev)
{
	(void)pt;
	(void)orig_dev;
	struct netpair_msg msg;
	const u8 *src = eth_hdr(skb)->h_source;
	bool finish = false;

	if (dev != pair_dev || skb_copy_bits(skb, 0, &msg, sizeof(msg)) < 0)
		goto out;
	msg.kind[sizeof(msg.kind) - 1] = 0;
	if (!sender && !strcmp(msg.kind, "ping")) {
		netpair_send(src, "pong", __builtin_bswap32(msg.seq));
		spin_lock(&lock);
		if (++echoed == count && !done)
			finish = done = true;
		spin_unlock(&lock);
		if (finish)
			pr_info("netpair: done, echoed %d pings from %pM\n", echoed, src);
	} else if (sender && !strcmp(msg.kind, "pong")) {
		u32 seq = __builtin_bswap32(msg.seq);

		spin_lock(&lock);
		if (seq < 32 && !(answered_mask & (1u << seq))) {
			answered_mask |= 1u << seq;
			memcpy(peer, src, ETH_ALEN);
			if (++answered == count && !done)
				finish = done = true;
		}
		spin_unlock(&lock);
		if (finish)
			pr_info("netpair: done, %d pings answered by %pM\n", answered, peer);
	}
out:
	kfree_skb(skb);
	return 0;
}

static struct packet_type netpair_pt = {
	.type = be16(NETPAIR_ETH_TYPE),
	.func = netpair_rcv,
};

// Broadcasts the pings not answered yet, one round every 100 ms.
static void netpair_send_work(struct work_struct *work)
{
	static const u8 bcast[ETH_ALEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	u32 mask;

	(void)work;
	spin_lock_bh(&lock);
	mask = answered_mask;
	bool stop = done || ++tries > NETPAIR_MAX_TRIES;
	spin_unlock_bh(&lock);
	if (stop) {
		if (!done)
			pr_info("netpair: done, only %d of %d pings answered\n", answered, count);
		return;
	}
	for (int seq = 0; seq < count; seq++)
		if (!(mask & (1u << seq)))
			netpair_send(bcast, "ping", seq);
	schedule_delayed_work(&send_work, msecs_to_jiffies(100));
}

static int __init netpair_init(void)
{
	if (!role || (strcmp(role, "send") && strcmp(role, "echo")) || count < 1 || count > 32)
		return -EINVAL;
	sender = !strcmp(role, "send");
	pair_dev = dev_get_by_name(&init_net, ifname ? ifname : "eth0");
	if (!pair_dev)
		return -ENODEV;
	// The pair needs the device up; the test brings it up here when nothing else did.
	rtnl_lock();
	int err = (pair_dev->flags & IFF_UP) ? 0 : dev_open(pair_dev);
	rtnl_unlock();
	if (err) {
		dev_put(pair_dev);
		return err;
	}
	netpair_pt.dev = pair_dev;
	dev_add_pack(&netpair_pt);
	pr_info("netpair: %s on %s (%pM)\n", role, pair_dev->name, pair_dev->dev_addr);
	if (sender) {
		INIT_DELAYED_WORK(&send_work, netpair_send_work);
		schedule_delayed_work(&send_work, 0);
	}
	return 0;
}

static void __exit netpair_exit(void)
{
	if (sender)
		cancel_delayed_work_sync(&send_work);
	dev_remove_pack(&netpair_pt);
	dev_put(pair_dev);
}

module_init(netpair_init);
module_exit(netpair_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("raw Ethernet ping and echo between two guests");
