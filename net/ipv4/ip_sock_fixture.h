// Test fixture of the raw-socket and IP-option suites (test image only): sockets made and used
// through the kernel socket calls, packets handed to raw delivery as IP input would hand them,
// ICMP errors quoting a packet, and reads of the error queue.
#pragma once
#include <net/raw.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <norvo/in.h>
#include <norvo/net.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/errqueue.h>
#include <norvo/checksum.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/bottom_half.h>
#include <norvo/rcupdate.h>
#include <net/rtnetlink.h>
#include "lo_fixture.h"
#include "../core/net_testkit.h"

static constexpr __be32 IPSK_IP4(u8 a, u8 b, u8 c, u8 d)
{
	return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

static constexpr __be32 IPSK_LO = IPSK_IP4(127, 0, 0, 1);


// As a user's socket call makes it.
static inline struct socket *ipsk_socket(struct ktest *t, int type, int protocol)
{
	return netkit_socket(t, PF_INET, type, protocol, false);
}

static inline int ipsk_setint(struct socket *sock, int level, int opt, int val)
{
	return kernel_setsockopt(sock, level, opt, (char *)&val, sizeof(val));
}

static inline int ipsk_getint(struct socket *sock, int level, int opt, int *val)
{
	int len = sizeof(*val);

	return kernel_getsockopt(sock, level, opt, (char *)val, &len);
}

// A packet as IP input hands it to raw delivery: the IP header (20 bytes, no options) and
// payload, received on dev, data at the transport header. Consumed by ipsk_deliver.
static inline struct sk_buff *ipsk_ip_packet(struct net_device *dev, u8 protocol, __be32 saddr,
					   __be32 daddr, const void *payload, unsigned int plen,
					   u8 ttl = 64, u8 tos = 0)
{
	struct sk_buff *skb = netkit_packet_alloc(sizeof(struct iphdr), plen);

	if (!skb)
		return nullptr;
	struct iphdr *iph = ip_hdr(skb);

	iph->version = 4;
	iph->ihl = 5;
	iph->tos = tos;
	iph->tot_len = htons((u16)(sizeof(*iph) + plen));
	iph->ttl = ttl;
	iph->protocol = protocol;
	iph->saddr = saddr;
	iph->daddr = daddr;
	iph->check = ip_fast_csum((unsigned char *)iph, 5);
	return netkit_packet_received(skb, dev, htons(ETH_P_IP), payload, plen);
}

// raw_local_deliver's answer for skb, in the softirq-like context input runs in; frees skb.
static inline int ipsk_deliver(struct sk_buff *skb)
{
	int ret = netkit_as_input([skb] { return raw_local_deliver(skb, ip_hdr(skb)->protocol); });

	kfree_skb(skb);
	return ret;
}

static inline int ipsk_deliver_icmp(__be32 saddr, __be32 daddr, u8 type, u8 code,
				  unsigned int plen = 8)
{
	u8 buf[64] = {};

	buf[0] = type;
	buf[1] = code;
	return ipsk_deliver(ipsk_ip_packet(init_net.loopback_dev, IPPROTO_ICMP, saddr, daddr, buf,
				       plen));
}

// One datagram without waiting: its length or the error; the source address and the control
// data when asked for.
static inline int ipsk_recv(struct socket *sock, void *buf, size_t len, int flags = 0,
			  struct sockaddr_in *from = nullptr, void *control = nullptr,
			  size_t controllen = 0, unsigned int *msg_flags = nullptr)
{
	struct msghdr msg = {};
	struct kvec iov = { buf, len };
	int ret;

	msg.msg_name = from;
	msg.msg_namelen = from ? sizeof(*from) : 0;
	msg.msg_control = control;
	msg.msg_controllen = controllen;
	ret = kernel_recvmsg(sock, &msg, &iov, 1, len, flags | MSG_DONTWAIT);
	if (msg_flags)
		*msg_flags = msg.msg_flags;
	return ret;
}

// The first control message of level/type in a received control buffer of used bytes.
static inline void *ipsk_cmsg_find(void *control, size_t used, int level, int type, size_t *len)
{
	struct msghdr msg = {};
	struct cmsghdr *cmsg;

	msg.msg_control = control;
	msg.msg_controllen = used;
	for_each_cmsghdr(cmsg, &msg) {
		// The unused rest of the buffer is zero; a zero length would not advance.
		if (cmsg->cmsg_len < sizeof(struct cmsghdr))
			break;
		if (cmsg->cmsg_level == level && cmsg->cmsg_type == type) {
			if (len)
				*len = cmsg->cmsg_len - CMSG_LEN(0);
			return CMSG_DATA(cmsg);
		}
	}
	return nullptr;
}

// A send of len bytes to daddr with optional control data; the result of sendmsg.
static inline int ipsk_send(struct socket *sock, __be32 daddr, const void *buf, size_t len,
			  int flags = 0, void *control = nullptr, size_t controllen = 0,
			  int namelen = sizeof(struct sockaddr_in), u16 family = AF_INET)
{
	struct sockaddr_in sin = {};
	struct msghdr msg = {};
	struct kvec iov = { (void *)buf, len };

	sin.sin_family = family;
	sin.sin_addr.s_addr = daddr;
	msg.msg_name = daddr || namelen != sizeof(sin) ? &sin : nullptr;
	msg.msg_namelen = msg.msg_name ? namelen : 0;
	msg.msg_control = control;
	msg.msg_controllen = controllen;
	msg.msg_flags = flags | MSG_DONTWAIT;
	return kernel_sendmsg(sock, &msg, &iov, 1, len);
}

// An ICMP error from icmp_src about a packet from qsrc to qdst of protocol qproto, as the ICMP
// layer hands it to the error handlers: data at the quoted IP header, the ICMP header as the
// transport header, the outer IP header as the network header. The caller frees it.
static inline struct sk_buff *ipsk_icmp_error(__be32 icmp_src, __be32 qsrc, __be32 qdst,
					    u8 qproto, u8 type, u8 code, __be32 info_word)
{
	u8 buf[8 + 20 + 8] = {};
	struct icmphdr *ic = (struct icmphdr *)buf;
	struct iphdr *q = (struct iphdr *)(buf + 8);
	struct sk_buff *skb;

	ic->type = type;
	ic->code = code;
	ic->un.gateway = info_word;
	q->version = 4;
	q->ihl = 5;
	q->tot_len = htons(28);
	q->ttl = 64;
	q->protocol = qproto;
	q->saddr = qsrc;
	q->daddr = qdst;
	buf[28] = 0x12; // 8 bytes of the quoted transport header
	buf[29] = 0x34;
	skb = ipsk_ip_packet(init_net.loopback_dev, IPPROTO_ICMP, icmp_src, qdst, buf, sizeof(buf));
	if (skb)
		skb_pull(skb, sizeof(struct icmphdr));
	return skb;
}

// One error-queue record: the bytes copied, the extended error and its offender, and the
// address the message names.
struct ipsk_err {
	int ret;
	unsigned int flags;
	struct sockaddr_in from;
	struct sock_extended_err ee;
	struct sockaddr_in offender;
	bool have_ee;
	u8 data[64];
	u8 control[128];
	size_t control_used;
};

// Reads one record with a buffer of len bytes (at most 64).
static inline void ipsk_read_err(struct socket *sock, struct ipsk_err *e, size_t len = 64)
{
	struct msghdr msg = {};
	struct kvec iov = { e->data, len };
	u8 *control = e->control;
	size_t clen = 0;
	u8 *p;

	memset(e, 0, sizeof(*e));
	msg.msg_name = &e->from;
	msg.msg_namelen = sizeof(e->from);
	msg.msg_control = control;
	msg.msg_controllen = sizeof(e->control);
	e->ret = kernel_recvmsg(sock, &msg, &iov, 1, len, MSG_ERRQUEUE | MSG_DONTWAIT);
	e->flags = msg.msg_flags;
	if (e->ret < 0)
		return;
	e->control_used = sizeof(e->control) - msg.msg_controllen;
	p = (u8 *)ipsk_cmsg_find(control, e->control_used, SOL_IP, IP_RECVERR, &clen);
	if (p && clen == sizeof(e->ee) + sizeof(e->offender)) {
		memcpy(&e->ee, p, sizeof(e->ee));
		memcpy(&e->offender, p + sizeof(e->ee), sizeof(e->offender));
		e->have_ee = true;
	}
}
