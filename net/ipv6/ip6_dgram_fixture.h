// Test fixture of the IPv6 raw-socket, socket-option and datagram suites (test image only):
// IPv6 sockets made and used through the kernel socket calls, packets handed to raw delivery
// as IPv6 input would hand them, ICMPv6 errors quoting a packet, control-message buffers, and
// reads of the error queue.
#pragma once
#include <net/rawv6.h>
#include <net/ipv6.h>
#include <net/ip6_checksum.h>
#include <net/net_namespace.h>
#include <net/transp_v6.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <norvo/ipv6.h>
#include <norvo/ipv6_sockopt.h>
#include <norvo/uio.h>
#include <norvo/uaccess.h>
#include <norvo/icmpv6.h>
#include <norvo/in6.h>
#include <norvo/net.h>
#include <norvo/if_ether.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/errqueue.h>
#include <norvo/checksum.h>
#include <norvo/socket.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/bottom_half.h>
#include <norvo/rcupdate.h>
#include "../core/net_testkit.h"

// 2001:db8::n (documentation prefix) and ::1.
static inline struct in6_addr dg6_addr(u16 last)
{
	struct in6_addr a = {};

	a.s6_addr[0] = 0x20;
	a.s6_addr[1] = 0x01;
	a.s6_addr[2] = 0x0d;
	a.s6_addr[3] = 0xb8;
	a.s6_addr[14] = (u8)(last >> 8);
	a.s6_addr[15] = (u8)last;
	return a;
}

static inline struct in6_addr dg6_loopback(void)
{
	struct in6_addr a = {};

	a.s6_addr[15] = 1;
	return a;
}

static inline struct socket *dg6_socket(struct ktest *t, int type, int protocol)
{
	return netkit_socket(t, PF_INET6, type, protocol);
}

static inline int dg6_setint(struct socket *sock, int level, int opt, int val, int len = 4)
{
	return kernel_setsockopt(sock, level, opt, (char *)&val, (unsigned int)len);
}

// The option's int value, or the error.
static inline int dg6_getint(struct socket *sock, int level, int opt, int *val)
{
	int len = sizeof(*val);

	*val = 0x5a5a5a5a;
	return kernel_getsockopt(sock, level, opt, (char *)val, &len);
}

// An IPv6 packet as input hands it to raw delivery: the 40-byte header, then payload, received
// on dev (the control block names it as the arrival interface), data at the upper-layer
// header.
static inline struct sk_buff *dg6_packet(struct net_device *dev, u8 nexthdr,
					 const struct in6_addr *saddr, const struct in6_addr *daddr,
					 const void *payload, unsigned int plen, u8 hlim = 64,
					 u8 tclass = 0, u32 flowlabel = 0)
{
	struct sk_buff *skb = netkit_packet_alloc(sizeof(struct ipv6hdr), plen);

	if (!skb)
		return nullptr;
	struct ipv6hdr *ip6 = ipv6_hdr(skb);

	ip6_flow_hdr(ip6, tclass, htonl(flowlabel));
	ip6->payload_len = htons((u16)plen);
	ip6->nexthdr = nexthdr;
	ip6->hop_limit = hlim;
	ip6->saddr = *saddr;
	ip6->daddr = *daddr;
	memset(skb->cb, 0, sizeof(skb->cb));
	IP6CB(skb)->iif = dev->ifindex;
	return netkit_packet_received(skb, dev, htons(ETH_P_IPV6), payload, plen);
}

// An ICMPv6 message whose checksum is right for saddr and daddr.
static inline void dg6_icmp_csum(u8 *msg, unsigned int len, const struct in6_addr *saddr,
				 const struct in6_addr *daddr)
{
	msg[2] = msg[3] = 0;
	__sum16 sum = csum_ipv6_magic(saddr, daddr, len, NEXTHDR_ICMP,
				      csum_partial(msg, (int)len, 0));
	memcpy(msg + 2, &sum, 2);
}

// raw6_local_deliver's answer for skb, in the softirq-like context input runs in; frees skb.
static inline int dg6_deliver(struct sk_buff *skb)
{
	int ret = netkit_as_input([skb] { return raw6_local_deliver(skb, ipv6_hdr(skb)->nexthdr); });

	kfree_skb(skb);
	return ret;
}

// One datagram without waiting: its length or the error; the source and the control data
// when asked for.
static inline int dg6_recv(struct socket *sock, void *buf, size_t len, int flags = 0,
			   struct sockaddr_in6 *from = nullptr, void *control = nullptr,
			   size_t controllen = 0, unsigned int *msg_flags = nullptr,
			   size_t *control_used = nullptr)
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
	if (control_used)
		*control_used = controllen - msg.msg_controllen;
	return ret;
}

// The n-th (from 0) control message of a received buffer of used bytes; its level, type and
// data length through the pointers. Null past the last.
static inline void *dg6_cmsg_nth(void *control, size_t used, int n, int *level, int *type,
				 size_t *len)
{
	struct msghdr msg = {};
	struct cmsghdr *cmsg;

	msg.msg_control = control;
	msg.msg_controllen = used;
	for_each_cmsghdr(cmsg, &msg) {
		// The unused rest of the buffer is zero; a zero length would not advance.
		if (cmsg->cmsg_len < sizeof(struct cmsghdr))
			break;
		if (n-- == 0) {
			*level = cmsg->cmsg_level;
			*type = cmsg->cmsg_type;
			*len = cmsg->cmsg_len - CMSG_LEN(0);
			return CMSG_DATA(cmsg);
		}
	}
	return nullptr;
}

static inline void *dg6_cmsg_find(void *control, size_t used, int level, int type, size_t *len)
{
	int l, ty;

	for (int i = 0;; i++) {
		void *p = dg6_cmsg_nth(control, used, i, &l, &ty, len);

		if (!p || (l == level && ty == type))
			return p;
	}
}

// A buffer of control messages built one at a time (cmsg_len may be overridden to test the
// parser's length checks).
struct dg6_cbuf {
	u8 b[512] __attribute__((aligned(4)));
	size_t used;
};

static inline void dg6_cbuf_add(struct dg6_cbuf *c, int level, int type, const void *data,
				size_t dlen, size_t cmsg_len = 0)
{
	struct cmsghdr *cm = (struct cmsghdr *)(c->b + c->used);

	cm->cmsg_len = cmsg_len ? cmsg_len : CMSG_LEN(dlen);
	cm->cmsg_level = level;
	cm->cmsg_type = type;
	memcpy(CMSG_DATA(cm), data, dlen);
	c->used += CMSG_SPACE(dlen);
}

// A send of len bytes to daddr (port carries the protocol for raw sockets) with optional
// control data; the result of sendmsg.
static inline int dg6_send(struct socket *sock, const struct in6_addr *daddr, const void *buf,
			   size_t len, u16 port = 0, int flags = 0, void *control = nullptr,
			   size_t controllen = 0, int namelen = sizeof(struct sockaddr_in6),
			   u16 family = AF_INET6)
{
	struct sockaddr_in6 sin6 = {};
	struct msghdr msg = {};
	struct kvec iov = { (void *)buf, len };

	sin6.sin6_family = family;
	sin6.sin6_port = htons(port);
	if (daddr)
		sin6.sin6_addr = *daddr;
	msg.msg_name = daddr ? &sin6 : nullptr;
	msg.msg_namelen = daddr ? namelen : 0;
	msg.msg_control = control;
	msg.msg_controllen = controllen;
	msg.msg_flags = flags | MSG_DONTWAIT;
	return kernel_sendmsg(sock, &msg, &iov, 1, len);
}

// One error-queue record: the bytes copied, the extended error and its offender, and the
// address the message names.
struct dg6_err {
	int ret;
	unsigned int flags;
	struct sockaddr_in6 from;
	struct sock_extended_err ee;
	struct sockaddr_in6 offender;
	bool have_ee;
	u8 data[128];
	u8 control[192] __attribute__((aligned(4)));
	size_t control_used;
};

// The extended error and offender of a record read, when the record came.
static inline void dg6_err_parse(struct dg6_err *e)
{
	size_t clen = 0;
	u8 *p;

	if (e->ret < 0)
		return;
	p = (u8 *)dg6_cmsg_find(e->control, e->control_used, SOL_IPV6, IPV6_SET_RECVERR, &clen);
	if (p && clen == sizeof(e->ee) + sizeof(e->offender)) {
		memcpy(&e->ee, p, sizeof(e->ee));
		memcpy(&e->offender, p + sizeof(e->ee), sizeof(e->offender));
		e->have_ee = true;
	}
}

// Reads one record with a buffer of len bytes (at most 128).
static inline void dg6_read_err(struct socket *sock, struct dg6_err *e, size_t len = 128)
{
	memset(e, 0, sizeof(*e));
	e->ret = dg6_recv(sock, e->data, len, MSG_ERRQUEUE, &e->from, e->control,
			  sizeof(e->control), &e->flags, &e->control_used);
	dg6_err_parse(e);
}

// ---- protocol sockets without a socket file -------------------------------------------------
//
// A raw IPv6 protocol socket as the family makes one (its IPv6 state at the end of the object,
// the family's defaults), for suites that drive the protocol and option code directly. hashed:
// entered in the raw table, so that delivery finds it.
static inline struct sock *dg6_sk_new(u16 protocol, bool hashed = true, int type = SOCK_RAW)
{
	struct sock *sk = sk_alloc(&init_net, PF_INET6, GFP_KERNEL, &rawv6_prot);
	struct ipv6_pinfo *np;

	if (!sk)
		return nullptr;
	sock_init_data(nullptr, sk);
	sk->sk_type = (u16)type;
	sk->sk_protocol = protocol;
	sk->sk_family = PF_INET6;
	inet_sk(sk)->inet_num = protocol;
	inet_sk(sk)->pinet6 = np = &raw6_sk(sk)->inet6;
	inet_sk(sk)->hdrincl = protocol == IPPROTO_RAW;
	np->hop_limit = -1;
	np->mcast_hops = IPV6_DEFAULT_MCASTHOPS;
	np->mc_loop = 1;
	np->pmtudisc = PMTUDISC_MODE_WANT;
	sk->sk_prot->init(sk);
	if (hashed)
		sk->sk_prot->hash(sk);
	return sk;
}

static inline void dg6_sk_free(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	sk->sk_prot->unhash(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_error_queue);
	kfree_skb(xchg(&np->rxpmtu, (struct sk_buff *)nullptr));
	ipv6_txopt_release(sk, ipv6_update_options(sk, nullptr));
	sock_put(sk);
}

// Kernel buffers passed where the code expects user pointers.
namespace {
struct dg6_kernel_ds {
	mm_segment_t old;

	dg6_kernel_ds() : old(get_fs()) { set_fs(KERNEL_DS); }
	~dg6_kernel_ds() { set_fs(old); }
};
}  // namespace

static inline int dg6_sk_setint(struct sock *sk, int level, int opt, int val, int len = 4)
{
	dg6_kernel_ds ds;

	return sk->sk_prot->setsockopt(sk, level, opt, (char __user *)&val, (unsigned int)len);
}

static inline int dg6_sk_getint(struct sock *sk, int level, int opt, int *val)
{
	dg6_kernel_ds ds;
	int len = sizeof(*val);

	*val = 0x5a5a5a5a;
	return sk->sk_prot->getsockopt(sk, level, opt, (char __user *)val, (int __user *)&len);
}

// One datagram (or error record) through the protocol's receive call, without waiting.
static inline int dg6_sk_recv(struct sock *sk, void *buf, size_t len, int flags = 0,
			      struct sockaddr_in6 *from = nullptr, void *control = nullptr,
			      size_t controllen = 0, unsigned int *msg_flags = nullptr,
			      size_t *control_used = nullptr)
{
	dg6_kernel_ds ds;
	struct msghdr msg = {};
	struct kvec iov = { buf, len };
	int addr_len = 0;
	int ret;

	iov_iter_kvec(&msg.msg_iter, READ | ITER_KVEC, &iov, 1, len);
	msg.msg_name = from;
	msg.msg_namelen = from ? sizeof(*from) : 0;
	msg.msg_control = control;
	msg.msg_controllen = controllen;
	ret = sk->sk_prot->recvmsg(sk, &msg, len, 1, flags | MSG_DONTWAIT, &addr_len);
	if (msg_flags)
		*msg_flags = msg.msg_flags;
	if (control_used)
		*control_used = controllen - msg.msg_controllen;
	return ret;
}

// Reads one error-queue record of a protocol socket with a buffer of len bytes.
static inline void dg6_sk_read_err(struct sock *sk, struct dg6_err *e, size_t len = 128)
{
	memset(e, 0, sizeof(*e));
	e->ret = dg6_sk_recv(sk, e->data, len, MSG_ERRQUEUE, &e->from, e->control,
			     sizeof(e->control), &e->flags, &e->control_used);
	dg6_err_parse(e);
}

// An ICMPv6 error from esrc to edst quoting a packet qsrc -> qdst of next header qnh with plen
// payload bytes (0x00, 0x01, ...), as ICMPv6 input hands it to the error handlers: data at the
// quoted IPv6 header, the ICMPv6 header as the transport header, the outer IPv6 header as the
// network header. The caller frees it.
static inline struct sk_buff *dg6_icmp_error(const struct in6_addr *esrc,
					     const struct in6_addr *edst,
					     const struct in6_addr *qsrc,
					     const struct in6_addr *qdst, u8 qnh, u8 type, u8 code,
					     u32 info, unsigned int plen)
{
	u8 buf[8 + 40 + 128] = {};
	struct icmp6hdr *ic = (struct icmp6hdr *)buf;
	struct ipv6hdr *q = (struct ipv6hdr *)(buf + 8);
	struct sk_buff *skb;

	if (plen > 128)
		return nullptr;
	ic->icmp6_type = type;
	ic->icmp6_code = code;
	memcpy(buf + 4, &info, 4);
	ip6_flow_hdr(q, 0, 0);
	q->payload_len = htons((u16)plen);
	q->nexthdr = qnh;
	q->hop_limit = 64;
	q->saddr = *qsrc;
	q->daddr = *qdst;
	for (unsigned int i = 0; i < plen; i++)
		buf[48 + i] = (u8)i;
	skb = dg6_packet(init_net.loopback_dev, NEXTHDR_ICMP, esrc, edst, buf, 48 + plen);
	if (skb)
		skb_pull(skb, sizeof(struct icmp6hdr));
	return skb;
}
