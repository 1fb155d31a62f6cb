// Test fixtures of the packet-socket suites (test image only): the kit's Ethernet test device
// keeping the frames it was given, frames fed to the receive path as if the device had
// received them, and packet sockets driven through the ordinary socket calls.
#pragma once
#include "internal.h"

#include <norvo/errno.h>
#include <norvo/etherdevice.h>
#include <norvo/if_arp.h>
#include <norvo/if_ether.h>
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/bottom_half.h>
#include <norvo/virtio_net.h>
#include <asm/ioctls.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include "../core/net_testkit.h"

// A protocol number no stack of the image handles.
#define PKT_PROTO 0x88b5
#define PKT_PROTO2 0x88b6

static int pkt_open(struct net_device *)
{
	return 0;
}

static const struct net_device_ops pkt_ops = {
	.ndo_open = pkt_open,
	.ndo_start_xmit = netkit_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
};

static void pkt_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &pkt_ops;
	dev->tx_queue_len = 0;
}

static const u8 pkt_mac[ETH_ALEN] = { 0x02, 0x00, 0x5e, 0x20, 0x00, 0x01 };
static const u8 pkt_peer[ETH_ALEN] = { 0x02, 0x00, 0x5e, 0x20, 0x00, 0x02 };

static inline int pkt_set_up(struct net_device *dev, bool up)
{
	int err;

	rtnl_lock();
	err = dev_change_flags(dev, up ? dev->flags | IFF_UP : dev->flags & ~IFF_UP);
	rtnl_unlock();
	return err;
}

// A registered test device, up unless told otherwise.
static inline struct net_device *pkt_dev(struct ktest *t, bool up = true)
{
	struct netkit_dev_cfg cfg;

	cfg.name = "pkt%d";
	cfg.setup = pkt_setup;
	cfg.mac = pkt_mac;
	cfg.keep = true;
	struct net_device *dev = netkit_dev_register(t, cfg);

	if (!dev)
		return nullptr;
	// Scatter-gather and checksums: frames reach the driver as built, paged parts, partial
	// checksums and all.
	dev->features |= NETIF_F_SG | NETIF_F_HW_CSUM;
	// The suites read every frame the device sends: IPv6 stays off on it, or its duplicate
	// address probe and router solicitations would land among them at times of their own.
	tdev_ipv6_off(dev);
	if (up)
		KTEST_EXPECT_EQ(t, pkt_set_up(dev, true), 0);
	return dev;
}

static inline void pkt_dev_free(struct net_device *dev)
{
	netkit_dev_unregister(dev);
}

static inline struct sk_buff *pkt_sent(struct net_device *dev)
{
	return netkit_take(dev);
}

// An Ethernet frame of len bytes: to dst from src with protocol proto, payload bytes counting up
// from seed.
static inline void pkt_frame(u8 *buf, unsigned int len, const u8 *dst, const u8 *src, u16 proto,
			     u8 seed = 0)
{
	memcpy(buf, dst, ETH_ALEN);
	memcpy(buf + 6, src, ETH_ALEN);
	buf[12] = (u8)(proto >> 8);
	buf[13] = (u8)proto;
	for (unsigned int i = ETH_HLEN; i < len; i++)
		buf[i] = (u8)(seed + i);
}

// Hands a frame to the receive path as the device's driver would.
static inline void pkt_rx(struct net_device *dev, const u8 *frame, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 2 + 16, GFP_KERNEL);

	if (!skb)
		return;
	skb_reserve(skb, 2 + 16);
	memcpy(skb_put(skb, len), frame, len);
	skb->dev = dev;
	skb->protocol = eth_type_trans(skb, dev);
	skb_reset_network_header(skb);
	local_bh_disable();
	netif_receive_skb(skb);
	local_bh_enable();
}

static inline void pkt_rx_seq(struct net_device *dev, u16 proto, u8 seed, unsigned int len = 60)
{
	u8 buf[128];

	pkt_frame(buf, len, pkt_mac, pkt_peer, proto, seed);
	pkt_rx(dev, buf, len);
}

static inline struct socket *pkt_sock(struct ktest *t, int type, u16 proto)
{
	return netkit_socket(t, PF_PACKET, type, htons(proto));
}

static inline void pkt_close(struct socket *s)
{
	if (s)
		sock_release(s);
}

static inline struct sockaddr_ll pkt_ll(const struct net_device *dev, u16 proto)
{
	struct sockaddr_ll sll = {};

	sll.sll_family = AF_PACKET;
	sll.sll_protocol = htons(proto);
	sll.sll_ifindex = dev ? dev->ifindex : 0;
	return sll;
}

static inline int pkt_bind(struct socket *s, const struct net_device *dev, u16 proto)
{
	struct sockaddr_ll sll = pkt_ll(dev, proto);

	return kernel_bind(s, (struct sockaddr *)&sll, sizeof(sll));
}

static inline int pkt_send(struct socket *s, const void *buf, size_t len, void *name = nullptr,
			   int namelen = 0)
{
	struct msghdr msg = {};
	struct kvec vec = { (void *)buf, len };

	msg.msg_name = name;
	msg.msg_namelen = namelen;
	msg.msg_flags = MSG_DONTWAIT;
	return kernel_sendmsg(s, &msg, &vec, 1, len);
}

struct pkt_rcv {
	int ret;
	struct sockaddr_ll sll;
	int namelen;
	bool has_aux;
	struct tpacket_auxdata aux;
	int msg_flags;
};

// One non-blocking receive into buf, with the name and any auxiliary data.
static inline struct pkt_rcv pkt_recv(struct socket *s, void *buf, size_t size, int flags = 0)
{
	struct pkt_rcv r = {};
	struct msghdr msg = {};
	struct kvec vec = { buf, size };
	union {
		struct cmsghdr align;
		char b[CMSG_SPACE(sizeof(struct tpacket_auxdata)) + 64];
	} ctl;

	memset(&ctl, 0, sizeof(ctl));
	msg.msg_name = &r.sll;
	msg.msg_namelen = sizeof(r.sll);
	msg.msg_control = &ctl;
	msg.msg_controllen = sizeof(ctl);
	r.ret = kernel_recvmsg(s, &msg, &vec, 1, size, flags | MSG_DONTWAIT);
	r.namelen = msg.msg_namelen;
	r.msg_flags = msg.msg_flags;
	// put_cmsg moves msg_control past what it wrote.
	struct msghdr done = {};
	done.msg_control = &ctl;
	done.msg_controllen = sizeof(ctl) - msg.msg_controllen;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&done); c; c = cmsg_nxthdr(&done, c)) {
		if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
			r.has_aux = true;
			memcpy(&r.aux, CMSG_DATA(c), sizeof(r.aux));
		}
	}
	return r;
}

static inline int pkt_setint(struct socket *s, int opt, int val, int len = sizeof(int))
{
	return kernel_setsockopt(s, SOL_PACKET, opt, (char *)&val, (unsigned int)len);
}

static inline struct tpacket_stats pkt_stats(struct socket *s)
{
	struct tpacket_stats st = {};
	int len = sizeof(st);

	kernel_getsockopt(s, SOL_PACKET, PACKET_STATISTICS, (char *)&st, &len);
	return st;
}

static inline int pkt_queued(struct socket *s)
{
	return (int)skb_queue_len(&s->sk->sk_receive_queue);
}
