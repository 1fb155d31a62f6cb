// Fixtures of the datagram-socket suites (connect, send, options, UDP-Lite): kernel sockets of
// init_net on the loopback device, sends with or without an address, receives that wait a short
// while, and a tap that copies the UDP and UDP-Lite datagrams the loopback device receives so
// that their headers can be checked as they were on the wire.
#pragma once
#include <net/udp.h>
#include <net/udplite.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/udp.h>
#include <norvo/ip.h>
#include <norvo/in.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/netdevice.h>
#include <norvo/if_ether.h>
#include <norvo/skbuff.h>
#include <norvo/spinlock.h>
#include <norvo/delay.h>
#include <norvo/string.h>
#include <norvo/ktest.h>
#include <net/rtnetlink.h>
#include "../core/net_testkit.h"

// An address in network order, usable in constant tables (this machine is little-endian).
static constexpr __be32 udptx_ip(u8 a, u8 b, u8 c, u8 d)
{
	return (__be32)__builtin_bswap32(((u32)a << 24) | ((u32)b << 16) | ((u32)c << 8) | d);
}

static inline struct sockaddr_in udptx_sin(__be32 addr, u16 port)
{
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = addr;
	sin.sin_port = htons(port);
	return sin;
}

// The loopback device up (with its 127.0.0.1/8), whichever suites ran before.
static inline void udptx_lo_up(struct ktest *t)
{
	struct net_device *lo = init_net.loopback_dev;

	rtnl_lock();
	if (!(lo->flags & IFF_UP))
		KTEST_EXPECT_EQ(t, dev_change_flags(lo, lo->flags | IFF_UP), 0);
	rtnl_unlock();
}

// A datagram socket of protocol proto (UDP or UDP-Lite) whose receives give up after a fifth
// of a second; NULL (recorded) when it cannot be made.
static inline struct socket *udptx_sock(struct ktest *t, int proto)
{
	struct socket *s = NULL;

	udptx_lo_up(t);
	s = netkit_socket(t, PF_INET, SOCK_DGRAM, proto);
	if (!s)
		return NULL;
	s->sk->sk_rcvtimeo = HZ / 5;
	return s;
}

static inline int udptx_bind(struct socket *s, __be32 addr, u16 port)
{
	struct sockaddr_in sin = udptx_sin(addr, port);

	return kernel_bind(s, (struct sockaddr *)&sin, sizeof(sin));
}

static inline int udptx_connect(struct socket *s, __be32 addr, u16 port)
{
	struct sockaddr_in sin = udptx_sin(addr, port);

	return kernel_connect(s, (struct sockaddr *)&sin, sizeof(sin), 0);
}

// The local address and port (host order) getsockname reports.
static inline struct sockaddr_in udptx_name(struct socket *s)
{
	struct sockaddr_in sin = {};
	int len = sizeof(sin);

	kernel_getsockname(s, (struct sockaddr *)&sin, &len);
	return sin;
}

static inline u16 udptx_port(struct socket *s)
{
	return ntohs(udptx_name(s).sin_port);
}

// Sends len bytes of buf, to `to` when given; the call's result.
static inline int udptx_send(struct socket *s, const void *buf, size_t len,
			     const struct sockaddr_in *to, int flags)
{
	struct msghdr msg = {};
	struct kvec vec = { (void *)buf, len };
	struct sockaddr_in dst;

	if (to) {
		dst = *to;
		msg.msg_name = &dst;
		msg.msg_namelen = sizeof(dst);
	}
	msg.msg_flags = flags;
	return kernel_sendmsg(s, &msg, &vec, 1, len);
}

static inline int udptx_sendto(struct socket *s, const void *buf, size_t len, __be32 addr,
			       u16 port, int flags)
{
	struct sockaddr_in to = udptx_sin(addr, port);

	return udptx_send(s, buf, len, &to, flags);
}

// One datagram into buf (at most len bytes), with its sender in *from when given; the length,
// or the error (-EAGAIN when nothing came within the socket's receive time-out).
static inline int udptx_recv(struct socket *s, void *buf, size_t len, struct sockaddr_in *from)
{
	struct msghdr msg = {};
	struct kvec vec = { buf, len };
	struct sockaddr_in sin = {};

	msg.msg_name = &sin;
	msg.msg_namelen = sizeof(sin);
	int n = kernel_recvmsg(s, &msg, &vec, 1, len, 0);
	if (from)
		*from = sin;
	return n;
}

static inline int udptx_setopt(struct socket *s, int level, int opt, int val)
{
	return kernel_setsockopt(s, level, opt, (char *)&val, sizeof(val));
}

static inline int udptx_getopt(struct socket *s, int level, int opt, int *val)
{
	int len = sizeof(*val);
	int err = kernel_getsockopt(s, level, opt, (char *)val, &len);

	return err ? err : (len == sizeof(*val) ? 0 : -ERANGE);
}

// ---- the loopback tap ----

#define UDPTX_TAP_PKTS 8
#define UDPTX_TAP_BYTES 160

struct udptx_pkt {
	int len; // bytes of the IP datagram
	bool ignore_df; // the buffer's mark that the host may fragment it
	u8 data[UDPTX_TAP_BYTES]; // its first bytes, from the IP header
};

struct udptx_tap {
	struct packet_type pt;
	spinlock_t lock;
	u16 dport; // host order: the datagrams kept are those to this port
	int count;
	struct udptx_pkt pkt[UDPTX_TAP_PKTS];
};

static int udptx_tap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt,
			 struct net_device *)
{
	struct udptx_tap *tap = container_of(pt, struct udptx_tap, pt);
	u8 head[28];

	if (skb->len >= sizeof(head) && skb_copy_bits(skb, 0, head, sizeof(head)) == 0) {
		const struct iphdr *iph = (const struct iphdr *)head;
		const struct udphdr *uh = (const struct udphdr *)(head + 20);

		if (iph->ihl == 5 && (iph->protocol == IPPROTO_UDP || iph->protocol == IPPROTO_UDPLITE) &&
		    ntohs(uh->dest) == tap->dport) {
			spin_lock_bh(&tap->lock);
			if (tap->count < UDPTX_TAP_PKTS) {
				struct udptx_pkt *p = &tap->pkt[tap->count++];

				p->len = (int)skb->len;
				p->ignore_df = skb->ignore_df;
				skb_copy_bits(skb, 0, p->data, min_t(int, (int)skb->len, UDPTX_TAP_BYTES));
			}
			spin_unlock_bh(&tap->lock);
		}
	}
	kfree_skb(skb);
	return 0;
}

static inline void udptx_tap_start(struct udptx_tap *tap, u16 dport)
{
	memset(tap, 0, sizeof(*tap));
	spin_lock_init(&tap->lock);
	tap->dport = dport;
	tap->pt.type = htons(ETH_P_ALL);
	tap->pt.dev = init_net.loopback_dev;
	tap->pt.func = udptx_tap_rcv;
	dev_add_pack(&tap->pt);
}

static inline void udptx_tap_stop(struct udptx_tap *tap)
{
	dev_remove_pack(&tap->pt);
}

// Waits up to a second for want datagrams; whether they came.
static inline bool udptx_tap_wait(struct udptx_tap *tap, int want)
{
	for (int i = 0; i < 1000 && READ_ONCE(tap->count) < want; i++)
		msleep(1);
	return READ_ONCE(tap->count) >= want;
}

static inline const struct udphdr *udptx_udp(const struct udptx_pkt *p)
{
	return (const struct udphdr *)(p->data + 20);
}
