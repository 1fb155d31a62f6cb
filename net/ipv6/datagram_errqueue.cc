// The IPv6 socket error queue and path-MTU notices: records of ICMPv6 errors and locally
// detected send errors queued for sockets that asked for extended errors, the latest
// "datagram too big for the path" notice kept for sockets that asked for it, and the readers
// that turn both into control messages.
//
// Producers run in softirq context (ICMPv6 errors) or in the sender's context (local errors);
// the error queue has its own lock in the core. The path-MTU notice is exchanged atomically
// (xchg), so producer and reader need no lock between them.
#include <net/ipv6.h>
#include <net/inet_sockglue.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <norvo/ipv6.h>
#include <norvo/ipv6_sockopt.h>
#include <norvo/icmpv6.h>
#include <norvo/errqueue.h>
#include <norvo/if_ether.h>
#include <norvo/skbuff.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/export.h>

// The IPv6 metadata of a quoted packet travels in the record's control block.
static_assert(sizeof(struct inet6_skb_parm) <= sizeof(((struct sock_exterr_skb *)0)->header));
static_assert(sizeof(struct ip6_mtuinfo) <= sizeof(((struct sk_buff *)0)->cb));

static struct ip6_mtuinfo *ip6_mtuinfo_cb(struct sk_buff *skb)
{
	return (struct ip6_mtuinfo *)skb->cb;
}

// The scope identifier a reader gets with addr: the interface, when the address means
// something only on one link.
static u32 ip6_err_scope_id(const struct in6_addr *addr, int iif)
{
	return __ipv6_addr_needs_scope_id(__ipv6_addr_type(addr)) ? (u32)iif : 0;
}

void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info,
		     u8 *payload)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sock_exterr_skb *serr;
	struct icmp6hdr *icmph;

	if (!np->recverr)
		return;

	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;

	skb->protocol = htons(ETH_P_IPV6);
	icmph = icmp6_hdr(skb);
	serr = SKB_EXT_ERR(skb);
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP6;
	serr->ee.ee_type = icmph->icmp6_type;
	serr->ee.ee_code = icmph->icmp6_code;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	// The offending packet's destination: behind the 8-byte ICMPv6 header, 24 bytes into the
	// quoted IPv6 header.
	serr->addr_offset = (u16)((u8 *)&((struct ipv6hdr *)(icmph + 1))->daddr -
				  skb_network_header(skb));
	serr->port = port;

	__skb_pull(skb, (unsigned int)(payload - skb->data));
	skb_reset_transport_header(skb);

	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}
EXPORT_SYMBOL_GPL(ipv6_icmp_error);

void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sock_exterr_skb *serr;
	struct ipv6hdr *iph;
	struct sk_buff *skb;

	if (!np->recverr)
		return;

	skb = alloc_skb(sizeof(struct ipv6hdr), GFP_ATOMIC);
	if (!skb)
		return;

	skb->protocol = htons(ETH_P_IPV6);
	skb_put(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	iph = ipv6_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	iph->daddr = fl6->daddr;

	serr = SKB_EXT_ERR(skb);
	memset(serr->header, 0, sizeof(serr->header));
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_type = 0;
	serr->ee.ee_code = 0;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	serr->addr_offset = (u16)((u8 *)&iph->daddr - skb_network_header(skb));
	serr->port = fl6->fl6_dport;

	// The record has no payload: the reader gets the error and the address only.
	__skb_pull(skb, (unsigned int)(skb_tail_pointer(skb) - skb->data));
	skb_reset_transport_header(skb);

	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}
EXPORT_SYMBOL_GPL(ipv6_local_error);

void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ip6_mtuinfo *mtu_info;
	struct ipv6hdr *iph;
	struct sk_buff *skb;

	if (!np->rxopt.bits.rxpmtu)
		return;

	skb = alloc_skb(sizeof(struct ipv6hdr), GFP_ATOMIC);
	if (!skb)
		return;

	skb_put(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	iph = ipv6_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	iph->daddr = fl6->daddr;

	mtu_info = ip6_mtuinfo_cb(skb);
	memset(mtu_info, 0, sizeof(*mtu_info));
	mtu_info->ip6m_mtu = mtu;
	mtu_info->ip6m_addr.sin6_family = AF_INET6;
	mtu_info->ip6m_addr.sin6_port = 0;
	mtu_info->ip6m_addr.sin6_flowinfo = 0;
	mtu_info->ip6m_addr.sin6_scope_id = (u32)fl6->flowi6_oif;
	mtu_info->ip6m_addr.sin6_addr = iph->daddr;

	__skb_pull(skb, (unsigned int)(skb_tail_pointer(skb) - skb->data));
	skb_reset_transport_header(skb);

	// Only the newest notice is kept.
	skb = xchg(&np->rxpmtu, skb);
	kfree_skb(skb);
}
EXPORT_SYMBOL_GPL(ipv6_local_rxpmtu);

// Whether the record names an address (and port) the reader may get as the message's source.
static bool ipv6_datagram_support_addr(const struct sock_exterr_skb *serr)
{
	return serr->ee.ee_origin == SO_EE_ORIGIN_ICMP6 ||
	       serr->ee.ee_origin == SO_EE_ORIGIN_ICMP ||
	       serr->ee.ee_origin == SO_EE_ORIGIN_LOCAL || serr->port;
}

// Whether the offender and the receive control messages go with the record. A record of any
// other origin (a transmit time stamp) qualifies only while it still names a device, which
// then stands as its arrival interface.
static bool ipv6_datagram_support_cmsg(struct sk_buff *skb, const struct sock_exterr_skb *serr)
{
	if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP || serr->ee.ee_origin == SO_EE_ORIGIN_ICMP6)
		return true;
	if (serr->ee.ee_origin == SO_EE_ORIGIN_LOCAL)
		return false;
	if (!skb->dev)
		return false;
	if (skb->protocol == htons(ETH_P_IPV6))
		IP6CB(skb)->iif = skb->dev->ifindex;
	else
		PKTINFO_SKB_CB(skb)->ipi_ifindex = skb->dev->ifindex;
	return true;
}

int ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 *sin = (struct sockaddr_in6 *)msg->msg_name;
	struct sock_exterr_skb *serr;
	struct sk_buff *skb;
	struct {
		struct sock_extended_err ee;
		struct sockaddr_in6 offender;
	} errhdr;
	int copied;

	static_assert(sizeof(errhdr) == 44);

	skb = inet_recv_err_dequeue(sk, msg, len, &copied);
	if (!skb)
		return copied;

	serr = SKB_EXT_ERR(skb);
	if (sin && ipv6_datagram_support_addr(serr)) {
		const unsigned char *nh = skb_network_header(skb);

		sin->sin6_family = AF_INET6;
		sin->sin6_flowinfo = 0;
		sin->sin6_port = serr->port;
		if (skb->protocol == htons(ETH_P_IPV6)) {
			// addr_offset is the destination field of the offending packet's header.
			const struct ipv6hdr *ip6h =
				(const struct ipv6hdr *)(nh + serr->addr_offset -
							 offsetof(struct ipv6hdr, daddr));

			sin->sin6_addr = ip6h->daddr;
			if (np->sndflow)
				sin->sin6_flowinfo = ip6_flowinfo(ip6h);
			sin->sin6_scope_id = ip6_err_scope_id(&sin->sin6_addr, IP6CB(skb)->iif);
		} else {
			ipv6_addr_set_v4mapped(*(const __be32 *)(nh + serr->addr_offset),
					       &sin->sin6_addr);
			sin->sin6_scope_id = 0;
		}
		*addr_len = sizeof(*sin);
	}

	memcpy(&errhdr.ee, &serr->ee, sizeof(struct sock_extended_err));
	sin = &errhdr.offender;
	memset(sin, 0, sizeof(*sin));

	if (ipv6_datagram_support_cmsg(skb, serr)) {
		sin->sin6_family = AF_INET6;
		if (np->rxopt.all)
			ip6_datagram_recv_common_ctl(sk, msg, skb);
		if (skb->protocol == htons(ETH_P_IPV6)) {
			sin->sin6_addr = ipv6_hdr(skb)->saddr;
			if (np->rxopt.all)
				ip6_datagram_recv_specific_ctl(sk, msg, skb);
			sin->sin6_scope_id = ip6_err_scope_id(&sin->sin6_addr, IP6CB(skb)->iif);
		} else {
			ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin->sin6_addr);
			if (inet_sk(sk)->cmsg_flags)
				ip_cmsg_recv(msg, skb);
		}
	}

	put_cmsg(msg, SOL_IPV6, IPV6_SET_RECVERR, sizeof(errhdr), &errhdr);
	msg->msg_flags |= MSG_ERRQUEUE;
	consume_skb(skb);
	return copied;
}
EXPORT_SYMBOL_GPL(ipv6_recv_error);

int ipv6_recv_rxpmtu(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 *sin = (struct sockaddr_in6 *)msg->msg_name;
	struct ip6_mtuinfo mtu_info;
	struct sk_buff *skb;
	int copied;
	int err;

	skb = xchg(&np->rxpmtu, (struct sk_buff *)nullptr);
	if (!skb)
		return -EAGAIN;

	copied = inet_recv_err_copy(sk, msg, skb, len);
	if (copied < 0) {
		err = copied;
		goto out_free;
	}

	memcpy(&mtu_info, ip6_mtuinfo_cb(skb), sizeof(mtu_info));
	if (sin) {
		sin->sin6_family = AF_INET6;
		sin->sin6_flowinfo = 0;
		sin->sin6_port = 0;
		sin->sin6_scope_id = mtu_info.ip6m_addr.sin6_scope_id;
		sin->sin6_addr = mtu_info.ip6m_addr.sin6_addr;
		*addr_len = sizeof(*sin);
	}
	put_cmsg(msg, SOL_IPV6, IPV6_PATHMTU, sizeof(mtu_info), &mtu_info);
	err = copied;

out_free:
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL_GPL(ipv6_recv_rxpmtu);
