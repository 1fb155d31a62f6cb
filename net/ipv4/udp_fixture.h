// Test fixture of the UDP suites (test image only): UDP sockets with files (so that they have an
// owner and an inode as user sockets do), datagrams built on the wire and handed to the receive
// handler over loopback routes, and counter snapshots.
#pragma once
#include <net/udp.h>
#include <net/route.h>
#include <net/icmp.h>
#include <net/inet_common.h>
#include <net/tcp_states.h>
#include <net/net_namespace.h>
#include <norvo/in.h>
#include <norvo/net.h>
#include <norvo/netdevice.h>
#include <net/rtnetlink.h>
#include <norvo/if_ether.h>
#include <norvo/checksum.h>
#include <norvo/bottom_half.h>
#include <norvo/socket.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include "lo_fixture.h"
#include "../core/net_testkit.h"

#define UDPSK_LOCAL 0x7f000001 // 127.0.0.1
#define UDPSK_PEER 0x7f000002 // 127.0.0.2: another loopback address plays the remote side

struct udpsk_sock {
	struct socket *sock;
	struct file *file;
};

static inline struct sock *udpsk_sk(const struct udpsk_sock *s)
{
	return s->sock->sk;
}

// A UDP socket with a file of its own; file_flags O_NONBLOCK makes it a non-blocking one.
static inline bool udpsk_open(struct ktest *t, struct udpsk_sock *s, int file_flags = 0)
{
	s->file = nullptr;
	s->sock = netkit_socket(t, PF_INET, SOCK_DGRAM, IPPROTO_UDP);
	if (!s->sock)
		return false;
	s->file = sock_alloc_file(s->sock, file_flags, nullptr);
	if (IS_ERR(s->file)) {
		KTEST_EXPECT(t, !IS_ERR(s->file));
		sock_release(s->sock);
		s->sock = nullptr;
		return false;
	}
	return true;
}

// The last put of the file releases the socket, at once.
static inline void udpsk_close(struct udpsk_sock *s)
{
	if (s->file) {
		fput(s->file);
		flush_delayed_fput();
	}
	s->file = nullptr;
	s->sock = nullptr;
}

static inline struct sockaddr_in udpsk_sin(u32 host_addr, u16 port)
{
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(host_addr);
	sin.sin_port = htons(port);
	return sin;
}

static inline int udpsk_bind(struct udpsk_sock *s, u32 host_addr, u16 port)
{
	struct sockaddr_in sin = udpsk_sin(host_addr, port);

	return kernel_bind(s->sock, (struct sockaddr *)&sin, sizeof(sin));
}

static inline int udpsk_setopt(struct udpsk_sock *s, int level, int name, int val)
{
	return kernel_setsockopt(s->sock, level, name, (char *)&val, sizeof(val));
}

static inline u16 udpsk_port(const struct udpsk_sock *s)
{
	return inet_sk(udpsk_sk(s))->inet_num;
}


// ---- datagrams on the wire -----------------------------------------------------------------

enum udpsk_csum { UDPSK_CSUM_GOOD, UDPSK_CSUM_ZERO, UDPSK_CSUM_BAD };

struct udpsk_dgram {
	u32 saddr, daddr; // host order
	u16 sport, dport;
	unsigned int len; // payload bytes (filled with a pattern from `fill`)
	u8 fill;
	int ulen_delta; // added to the true UDP length in the header
	enum udpsk_csum csum;
	unsigned int extra; // IP payload bytes after the datagram (the length field leaves them out)
};

// What udp_rcv gets from IP input: data at the UDP header, the network header before it, the
// receiving device and the route set. The route is an output route of the loopback device, as
// for every datagram this host sends to itself.
static inline struct sk_buff *udpsk_build(const struct udpsk_dgram *d)
{
	struct net_device *lo = init_net.loopback_dev;
	unsigned int ulen = sizeof(struct udphdr) + d->len;
	unsigned int tot = sizeof(struct iphdr) + ulen + d->extra;
	struct sk_buff *skb = alloc_skb(LL_MAX_HEADER + tot, GFP_KERNEL);
	struct flowi4 fl4 = {};
	struct rtable *rt;

	if (!skb)
		return nullptr;
	skb_reserve(skb, LL_MAX_HEADER);
	struct iphdr *iph = (struct iphdr *)skb_put(skb, tot);
	memset(iph, 0, tot);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, sizeof(struct iphdr));
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)tot);
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = htonl(d->saddr);
	iph->daddr = htonl(d->daddr);
	iph->check = ip_fast_csum(iph, iph->ihl);

	struct udphdr *uh = (struct udphdr *)(iph + 1);
	u8 *payload = (u8 *)(uh + 1);
	for (unsigned int i = 0; i < d->len; i++)
		payload[i] = (u8)(d->fill + i);
	uh->source = htons(d->sport);
	uh->dest = htons(d->dport);
	uh->len = htons((u16)(ulen + d->ulen_delta));
	uh->check = 0;
	if (d->csum != UDPSK_CSUM_ZERO) {
		__sum16 sum = csum_tcpudp_magic(iph->saddr, iph->daddr, ulen, IPPROTO_UDP,
						csum_partial(uh, (int)ulen, 0));
		uh->check = sum ? sum : (__sum16)0xffff;
		if (d->csum == UDPSK_CSUM_BAD)
			uh->check = (__sum16)(uh->check ^ 0x0101);
	}

	skb->dev = lo;
	skb->skb_iif = lo->ifindex;
	skb->protocol = htons(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	skb->ip_summed = CHECKSUM_NONE;
	fl4.daddr = iph->daddr;
	// Group and broadcast destinations have no route of their own: they go out of a device.
	if (ipv4_is_multicast(iph->daddr) || ipv4_is_lbcast(iph->daddr))
		fl4.flowi4_oif = lo->ifindex;
	rt = __ip_route_output_key(&init_net, &fl4);
	if (IS_ERR(rt)) {
		printk("udp fixture: no route to %pI4: %ld\n", &iph->daddr, PTR_ERR(rt));
		kfree_skb(skb);
		return nullptr;
	}
	skb_dst_set(skb, &rt->dst);
	skb_pull(skb, sizeof(struct iphdr));
	return skb;
}

// Hands the datagram to the receive handler as the receive softirq would; false when it could
// not be built.
static inline bool udpsk_inject(const struct udpsk_dgram *d)
{
	struct sk_buff *skb = udpsk_build(d);

	if (!skb)
		return false;
	local_bh_disable();
	rcu_read_lock();
	udp_rcv(skb);
	rcu_read_unlock();
	local_bh_enable();
	return true;
}

// ---- reading ------------------------------------------------------------------------------

struct udpsk_rcv {
	int ret;
	int msg_flags;
	struct sockaddr_in from;
	int namelen;
};

static inline struct udpsk_rcv udpsk_recv(struct udpsk_sock *s, void *buf, size_t len, int flags)
{
	struct udpsk_rcv r = {};
	struct msghdr msg = {};
	struct kvec vec = { buf, len };

	msg.msg_name = &r.from;
	msg.msg_namelen = sizeof(r.from);
	r.ret = kernel_recvmsg(s->sock, &msg, &vec, 1, len, flags | MSG_DONTWAIT);
	r.msg_flags = (int)msg.msg_flags;
	r.namelen = (int)msg.msg_namelen;
	return r;
}

// ---- counters -----------------------------------------------------------------------------

struct udpsk_mib {
	unsigned long v[UDP_MIB_COUNTERS];
};

static inline struct udpsk_mib udpsk_mib_now(void)
{
	struct udpsk_mib m;

	for (int i = 0; i < UDP_MIB_COUNTERS; i++)
		m.v[i] = snmp_fold_field(init_net.mib.udp_statistics, i);
	return m;
}

static inline unsigned long udpsk_mib_delta(const struct udpsk_mib &before, int field)
{
	return snmp_fold_field(init_net.mib.udp_statistics, field) - before.v[field];
}
