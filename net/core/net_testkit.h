// The network test kit (test image only): what the network suites build their cases on.
//
// - A test device whose one transmit operation serves every suite: it counts its calls, can
//   answer busy a given number of times, and then keeps the frame (all, or up to a limit, or
//   only those a filter picks), hands it to a peer device's receive path as a wire would, or
//   frees it. A suite that needs more driver slots gives the kit its own operation table with
//   netkit_xmit in it, and its own private state after the kit's (netkit_extra).
// - A socket builder for TCP, UDP and raw sockets of both families, as the kernel or as a user
//   would create them.
// - IPv6 kept off on a test device, for the suites that count every frame or route a device has.
// - Routing requests built in a caller's buffer as a user's netlink socket would send them
//   (attributes, rule requests), IPv4 addresses as the ioctl adds them, and test devices
//   registered in a namespace of a case's own.
// - Packets as network input hands them on, and MIB counters summed over the CPUs.
// - A proc instance of a suite's own (the test image mounts none) and files read from it in
//   small reads, as the network's /proc and /proc/sys files are read by user space.
// - The TCP test protocol for socks made without TCP's socket calls, with the operations such
//   socks share: in no table, headers needing no checksum, and a family that hands what a sock
//   sends to the fixture instead of a network.
//
// The kept frames are the device's state that the transmit path and a case touch at once: they
// sit in the device's queue of frames under that queue's lock, so a case may take them on any
// CPU. The counters and switches are set and read by a case around its transmissions.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/bottom_half.h>
#include <norvo/rcupdate.h>
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/string.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/fib_rules.h>
#include <net/inet_connection_sock.h>
#include <norvo/tcp.h>
#include <norvo/inetdevice.h>
#include <net/ip_fib.h>
#include <norvo/netlink.h>
#include <norvo/ktest_file.h>
#include "../../fs/proc/proc_fixture.h"
#include "ipv6_off_fixture.h"

// ---- the test device ---------------------------------------------------------------------------

struct netkit_dev {
	struct sk_buff_head sent; // frames kept, oldest first
	bool keep;                // keep frames (otherwise they are freed, or go to the peer)
	unsigned int keep_max;    // keep at most this many (0: no limit); the rest are freed
	bool (*keep_if)(const struct sk_buff *skb); // keep only these (null: all)
	void (*observe)(struct sk_buff *skb, struct net_device *dev); // sees every frame first
	struct net_device *peer;  // a wire: every frame is received by the peer instead
	int tx_calls;             // every call of the transmit operation
	int busy;                 // answer NETDEV_TX_BUSY this many more times
	bool stop_on_busy;        // and stop queue 0 when doing so
	bool resend;              // send a copy of every frame again through the device itself
	int resend_rc;            // the innermost failing result of those sends
	unsigned int extra;       // bytes of the suite's own state behind this
};

static inline struct netkit_dev *netkit(struct net_device *dev)
{
	return (struct netkit_dev *)netdev_priv(dev);
}

// The suite's own private state, behind the kit's.
static inline void *netkit_extra(struct net_device *dev)
{
	return (u8 *)netdev_priv(dev) + ALIGN(sizeof(struct netkit_dev), NETDEV_ALIGN);
}

static inline bool netkit_keep_one(struct netkit_dev *k, struct sk_buff *skb)
{
	unsigned long flags;
	bool kept = false;

	if (!k->keep || (k->keep_if && !k->keep_if(skb)))
		return false;
	// The limit and the append are one step: two CPUs transmitting at once keep no more.
	spin_lock_irqsave(&k->sent.lock, flags);
	if (!k->keep_max || skb_queue_len(&k->sent) < k->keep_max) {
		__skb_queue_tail(&k->sent, skb);
		kept = true;
	}
	spin_unlock_irqrestore(&k->sent.lock, flags);
	return kept;
}

static inline netdev_tx_t netkit_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct netkit_dev *k = netkit(dev);

	k->tx_calls++;
	if (k->busy > 0) {
		k->busy--;
		if (k->stop_on_busy)
			netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
		return NETDEV_TX_BUSY;
	}
	if (k->observe)
		k->observe(skb, dev);
	if (k->peer) {
		skb_orphan(skb);
		skb->protocol = eth_type_trans(skb, k->peer);
		netif_rx(skb);
		return NETDEV_TX_OK;
	}
	if (k->resend) {
		struct sk_buff *again = skb_clone(skb, GFP_ATOMIC);

		if (again) {
			again->dev = dev;
			int rc = dev_queue_xmit(again);

			if (rc)
				k->resend_rc = rc;
		}
	}
	if (!netkit_keep_one(k, skb))
		kfree_skb(skb);
	return NETDEV_TX_OK;
}

// The device's operations when a suite needs no others.
static const struct net_device_ops netkit_ops = {
	.ndo_start_xmit = netkit_xmit,
};

// An Ethernet test device without a transmit queue, like loopback.
static inline void netkit_ether_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &netkit_ops;
	dev->tx_queue_len = 0;
}

// The same that does not resolve addresses: frames leave at once.
static inline void netkit_noarp_setup(struct net_device *dev)
{
	netkit_ether_setup(dev);
	dev->flags |= IFF_NOARP;
}

struct netkit_dev_cfg {
	const char *name = "ktdev%d";                // the name pattern
	void (*setup)(struct net_device *) = netkit_ether_setup;
	const struct net_device_ops *ops = nullptr;  // instead of setup's
	unsigned int extra = 0;                      // bytes of the suite's own state
	unsigned int txqs = 1, rxqs = 1;
	const u8 *mac = nullptr;                     // the station address (null: none)
	bool keep = false;                           // keep what it transmits
	unsigned int keep_max = 0;
	bool (*keep_if)(const struct sk_buff *) = nullptr;
	bool ipv6_off = false;                       // once registered
	bool up = false;                             // opened once registered
};

// The device's operations with the Ethernet address and MTU operations too.
static const struct net_device_ops netkit_eth_ops = {
	.ndo_start_xmit = netkit_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_change_mtu = eth_change_mtu,
};

// A capture device: Ethernet with the address and MTU operations, resolving no addresses (frames
// leave at once), keeping the first keep_max frames it transmits.
static inline struct netkit_dev_cfg netkit_capture_cfg(const char *name, const u8 *mac,
						       unsigned int keep_max)
{
	struct netkit_dev_cfg cfg;

	cfg.name = name;
	cfg.setup = netkit_noarp_setup;
	cfg.ops = &netkit_eth_ops;
	cfg.mac = mac;
	cfg.keep = true;
	cfg.keep_max = keep_max;
	return cfg;
}

// An unregistered test device, or null.
static inline struct net_device *netkit_dev_alloc(const struct netkit_dev_cfg &cfg)
{
	struct net_device *dev =
		alloc_netdev_mqs(ALIGN(sizeof(struct netkit_dev), NETDEV_ALIGN) + cfg.extra, cfg.name,
				 NET_NAME_UNKNOWN, cfg.setup, cfg.txqs, cfg.rxqs);

	if (!dev)
		return nullptr;
	if (cfg.ops)
		dev->netdev_ops = cfg.ops;
	if (cfg.mac)
		memcpy(dev->dev_addr, cfg.mac, ETH_ALEN);
	struct netkit_dev *k = netkit(dev);

	skb_queue_head_init(&k->sent);
	k->keep = cfg.keep;
	k->keep_max = cfg.keep_max;
	k->keep_if = cfg.keep_if;
	k->extra = cfg.extra;
	return dev;
}

// Opens a registered device; the case fails when it does not open.
static inline int netkit_dev_open(struct ktest *t, struct net_device *dev)
{
	rtnl_lock();
	int err = dev_open(dev);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	return err;
}

// Registers an allocated device (freeing it when that fails), then applies cfg's ipv6_off and
// up. A failure fails the case and gives null.
static inline struct net_device *netkit_dev_register_alloc(struct ktest *t, struct net_device *dev,
							   const struct netkit_dev_cfg &cfg)
{
	KTEST_EXPECT(t, dev != nullptr);
	if (!dev)
		return nullptr;
	if (register_netdev(dev)) {
		free_netdev(dev);
		KTEST_EXPECT(t, false);
		return nullptr;
	}
	if (cfg.ipv6_off)
		tdev_ipv6_off(dev);
	if (cfg.up)
		netkit_dev_open(t, dev);
	return dev;
}

static inline struct net_device *netkit_dev_register(struct ktest *t,
						     const struct netkit_dev_cfg &cfg)
{
	return netkit_dev_register_alloc(t, netkit_dev_alloc(cfg), cfg);
}

// The oldest kept frame (the caller frees it), or null.
static inline struct sk_buff *netkit_take(struct net_device *dev)
{
	return skb_dequeue(&netkit(dev)->sent);
}

static inline int netkit_count(struct net_device *dev)
{
	return (int)skb_queue_len(&netkit(dev)->sent);
}

static inline void netkit_flush(struct net_device *dev)
{
	skb_queue_purge(&netkit(dev)->sent);
}

// Unregisters and frees a device (null: nothing), with the frames it kept.
static inline void netkit_dev_unregister(struct net_device *dev)
{
	if (!dev)
		return;
	unregister_netdev(dev);
	netkit_flush(dev);
	free_netdev(dev);
}

// ---- sockets -----------------------------------------------------------------------------------

// A socket of the initial namespace: TCP, UDP or raw, IPv4 or IPv6. kern chooses between a
// kernel socket and one as a user's socket call would make it (permission checks and all).
// A failure fails the case (with the call's arguments) and gives null.
static inline struct socket *netkit_socket(struct ktest *t, int family, int type, int protocol,
					   bool kern = true)
{
	struct socket *sock = nullptr;
	int err = __sock_create(&init_net, family, type, protocol, &sock, kern ? 1 : 0);

	KTEST_EXPECT_MSG(t, err == 0, "socket(%d, %d, %d): %d", family, type, protocol, err);
	return err ? nullptr : sock;
}

// ---- routing requests --------------------------------------------------------------------------

// Appends an attribute of len payload bytes behind the message's last one and gives it: dlen
// bytes from data (all len when dlen is negative; none when data is null), the rest zero. The
// buffer behind h is the caller's and must have the room.
static inline struct nlattr *netkit_attr_put(struct nlmsghdr *h, int type, const void *data,
					     int len, int dlen = -1)
{
	struct nlattr *a = (struct nlattr *)((u8 *)h + NLMSG_ALIGN(h->nlmsg_len));

	// a lies in the caller's buffer beyond h's own struct: hidden from the compiler, which
	// would otherwise judge the writes below by the size of h's struct.
	asm("" : "+r"(a));

	a->nla_type = (u16)type;
	a->nla_len = (u16)(NLA_HDRLEN + len);
	memset(a + 1, 0, (size_t)len);
	if (data)
		memcpy(a + 1, data, (size_t)(dlen < 0 ? len : dlen));
	h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + NLA_ALIGN(a->nla_len);
	return a;
}

static inline void netkit_attr_put_u32(struct nlmsghdr *h, int type, u32 v)
{
	netkit_attr_put(h, type, &v, 4);
}

// A rule request (RTM_NEWRULE asks for creation) with room for its attributes.
struct netkit_rule_req {
	struct nlmsghdr h;
	struct fib_rule_hdr frh;
	u8 attrs[160];
};

static inline void netkit_rule_req_init(struct netkit_rule_req *r, int type, u8 family, u8 action,
					u8 tos, u8 src_len, u8 dst_len)
{
	memset(r, 0, sizeof(*r));
	r->h.nlmsg_type = (u16)type;
	r->h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWRULE ? NLM_F_CREATE : 0);
	r->h.nlmsg_len = NLMSG_HDRLEN + sizeof(r->frh);
	r->frh.family = family;
	r->frh.action = action;
	r->frh.tos = tos;
	r->frh.src_len = src_len;
	r->frh.dst_len = dst_len;
}

// ---- received packets --------------------------------------------------------------------------

// A packet on its way to being one that network input hands on: hdrlen zeroed bytes at the
// network header for the caller to fill, room for plen bytes of payload behind them.
static inline struct sk_buff *netkit_packet_alloc(unsigned int hdrlen, unsigned int plen)
{
	struct sk_buff *skb = alloc_skb(64 + hdrlen + plen, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	memset(skb_put(skb, hdrlen), 0, hdrlen);
	return skb;
}

// Appends the payload and makes the packet one received on dev: data at the transport header.
static inline struct sk_buff *netkit_packet_received(struct sk_buff *skb, struct net_device *dev,
						     __be16 protocol, const void *payload,
						     unsigned int plen)
{
	unsigned int hdrlen = skb->len;

	memcpy(skb_put(skb, plen), payload, plen);
	skb->dev = dev;
	skb->protocol = protocol;
	skb_set_transport_header(skb, (int)hdrlen);
	skb_pull(skb, hdrlen);
	return skb;
}

// What fn answers when run as the receive path runs it: bottom halves off, inside one RCU
// section.
template <typename Fn> static inline int netkit_as_input(Fn fn)
{
	int ret;

	local_bh_disable();
	rcu_read_lock();
	ret = fn();
	rcu_read_unlock();
	local_bh_enable();
	return ret;
}

// ---- counters ----------------------------------------------------------------------------------

// A MIB counter summed over the CPUs (in the counters' own type).
template <typename Mib> static inline auto netkit_mib_sum(const Mib __percpu *mib, int field)
{
	decltype(+mib->mibs[0]) sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += per_cpu_ptr(mib, cpu)->mibs[field];
	return sum;
}

// ---- addresses ---------------------------------------------------------------------------------

// Adds addr/prefixlen to dev's IPv4 state as the address layer's ioctl does (peer = local, the
// subnet's broadcast address, universe scope, lifetimes infinite); 0 or the insertion's error.
static inline int netkit_ifa_add(struct net_device *dev, __be32 addr, int prefixlen)
{
	struct in_ifaddr *ifa;
	int err;

	rtnl_lock();
	ifa = inet_alloc_ifa();
	if (!ifa) {
		rtnl_unlock();
		return -ENOMEM;
	}
	ifa->ifa_dev = __in_dev_get_rtnl(dev);
	in_dev_hold(ifa->ifa_dev);
	ifa->ifa_local = addr;
	ifa->ifa_address = addr;
	ifa->ifa_prefixlen = (unsigned char)prefixlen;
	ifa->ifa_mask = inet_make_mask(prefixlen);
	ifa->ifa_broadcast = addr | ~ifa->ifa_mask;
	ifa->ifa_scope = RT_SCOPE_UNIVERSE;
	ifa->ifa_valid_lft = INFINITY_LIFE_TIME;
	ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
	strlcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	err = inet_insert_ifa(ifa);
	rtnl_unlock();
	return err;
}

// ---- devices in a namespace --------------------------------------------------------------------

// Registers an allocated device in net and opens it when up; a failure fails the case. A device
// that did not register is freed (null); one that did not open stays registered, the caller's
// to unregister.
static inline struct net_device *netkit_dev_register_in(struct ktest *t, struct net *net,
							 struct net_device *dev, bool up)
{
	int err;

	KTEST_EXPECT(t, dev != nullptr);
	if (!dev)
		return nullptr;
	dev_net_set(dev, net);
	rtnl_lock();
	err = register_netdevice(dev);
	if (err) {
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, err, 0);
		free_netdev(dev);
		return nullptr;
	}
	if (up)
		err = dev_open(dev);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	return dev;
}

// ---- proc files --------------------------------------------------------------------------------

// Mounts proc at dir unless probe, a path below it, already shows it there; false (the case
// failed) when the mount fails.
static inline bool netkit_proc_mounted(struct ktest *t, const char *dir, const char *probe = "/sys")
{
	char path[128];

	snprintf(path, sizeof(path), "%s%s", dir, probe);
	u32 mode = ktest_mode_of(path);

	if (S_ISDIR(mode) || S_ISREG(mode))
		return true;
	long err = proc_fixture_mount(dir);

	KTEST_EXPECT_EQ(t, err, 0L);
	return err == 0;
}

// The file read chunk bytes at a time, NUL-terminated; its length or an error.
static inline long netkit_read_chunked(const char *path, char *buf, size_t size, size_t chunk)
{
	long fd = sys_open(ktest_user_str(path), O_RDONLY, 0), got = 0, n = 0;

	if (fd < 0)
		return fd;
	while (got < (long)size - 1) {
		size_t want = min(chunk, size - 1 - (size_t)got);

		n = sys_read((unsigned int)fd, ktest_user_ptr(buf + got), want);
		if (n <= 0)
			break;
		got += n;
	}
	ktest_close_now(fd);
	buf[got] = '\0';
	return n < 0 ? n : got;
}

// ---- TCP socks of a test protocol --------------------------------------------------------------

// The sock is in no table: there is nothing to take it out of.
static inline void netkit_sock_unhash(struct sock *)
{
}

// No header checksum to fill in: nothing checks it on the way to the fixture.
static inline void netkit_tcp_send_check(struct sock *, struct sk_buff *)
{
}

// The route is whatever the sock already has: retransmissions go out as they are.
static inline int netkit_tcp_rebuild_header(struct sock *)
{
	return 0;
}

static inline void netkit_tcp_mtu_reduced(struct sock *)
{
}

// The TCP test protocol: its socks are tcp_socks of no module, made without TCP's socket calls,
// in no table and closed by their fixture. Each test file has a copy of its own, which a fixture
// may give more operations before it makes a sock.
[[maybe_unused]] static struct proto netkit_tcp_proto = {
	.close = nullptr,
	.unhash = netkit_sock_unhash,
	.obj_size = sizeof(struct tcp_sock),
	.owner = nullptr,
	.name = "TCPKIT",
};

// The IPv4-sized family of a sock that reaches no network: what it sends goes to Xmit, and
// Rebuild answers for its route.
template <int (*Xmit)(struct sock *, struct sk_buff *, struct flowi *),
	  int (*Rebuild)(struct sock *) = netkit_tcp_rebuild_header>
static const struct inet_connection_sock_af_ops netkit_tcp_af_ops = {
	.queue_xmit = Xmit,
	.send_check = netkit_tcp_send_check,
	.rebuild_header = Rebuild,
	.net_header_len = 20,
	.mtu_reduced = netkit_tcp_mtu_reduced,
};
