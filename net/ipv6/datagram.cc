// What the IPv6 datagram sockets (UDP, UDP-Lite, raw, ping) share above their own protocol
// code: connecting to a peer (IPv4 peers of a dual-stack socket included), turning a sender's
// control messages into per-packet transmit settings, producing the control messages a reader
// asked for, and the line of the datagram sockets' /proc/net tables.
//
// Connect runs under the socket lock (taken by the exported wrappers); the cached route is
// replaced under the socket's route lock. Send-side parsing reads the caller's control buffer,
// already copied into kernel memory by the socket layer but still the user's: every length is
// checked against the space left before the data it describes is read.
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/transp_v6.h>
#include <net/ip.h>
#include <net/udp.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/tcp_states.h>
#include <norvo/ipv6.h>
#include <norvo/ipv6_sockopt.h>
#include <norvo/in6.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/flow_dissector.h>
#include <norvo/seq_file.h>
#include <norvo/socket.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <net/ip6_flowlabel.h>
#include "datagram_internal.h"

// The IPv4 receive address an IPv6-connected dual-stack socket carries: no IPv4 packet can be
// addressed to it, so IPv4 lookups never match the socket by address.
#define LOOPBACK4_IPV6 htonl(0x7f000006)

static bool ipv6_mapped_addr_any(const struct in6_addr *a)
{
	return ipv6_addr_v4mapped(a) && a->s6_addr32[3] == 0;
}

// ---- connect ------------------------------------------------------------------------------

// Stores the connected route, handing the caller's reference to the socket (sk_setup_caps does
// the store: a second store would release the reference the cache now holds); the destination
// and source pointers record for which addresses the route stays valid without a new lookup.
static void ip6_datagram_dst_store(struct sock *sk, struct dst_entry *dst,
				   const struct flowi6 *fl6)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct rt6_info *rt = (struct rt6_info *)dst;

	spin_lock(&sk->sk_dst_lock);
	sk_setup_caps(sk, dst);
	np->daddr_cache = ipv6_addr_equal(&rt->rt6i_dst.addr, sk_v6_daddr_ptr(sk)) ?
				  sk_v6_daddr_ptr(sk) :
				  nullptr;
	np->saddr_cache = ipv6_addr_equal(&fl6->saddr, &np->saddr) ? &np->saddr : nullptr;
	np->dst_cookie = rt6_get_cookie(rt);
	spin_unlock(&sk->sk_dst_lock);
}

// After an IPv4 connect: the IPv6 view of the peer and of the (possibly chosen) source.
static void ip6_datagram_ipv4_connected(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);

	ipv6_addr_set_v4mapped(inet->inet_daddr, sk_v6_daddr_ptr(sk));
	if (ipv6_addr_any(&np->saddr) || ipv6_mapped_addr_any(&np->saddr))
		ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
	if (ipv6_addr_any(sk_v6_rcv_saddr_ptr(sk)) ||
	    ipv6_mapped_addr_any(sk_v6_rcv_saddr_ptr(sk))) {
		ipv6_addr_set_v4mapped(inet->inet_rcv_saddr, sk_v6_rcv_saddr_ptr(sk));
		if (sk->sk_prot->rehash)
			sk->sk_prot->rehash(sk);
	}
}

static int ip6_datagram_connect_v6(struct sock *sk, struct sockaddr_in6 *usin, int addr_len,
				   struct ip6_flowlabel **flowlabel);

int __ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in6 *usin = (struct sockaddr_in6 *)uaddr;
	struct ip6_flowlabel *flowlabel = nullptr;
	int err;

	WARN_ON(!sock_owned_by_user(sk));
	// The label's reference is held across the whole call, whatever its outcome.
	err = ip6_datagram_connect_v6(sk, usin, addr_len, &flowlabel);
	fl6_sock_release(flowlabel);
	return err;
}
EXPORT_SYMBOL_GPL(__ip6_datagram_connect);

static int ip6_datagram_connect_v6(struct sock *sk, struct sockaddr_in6 *usin, int addr_len,
				   struct ip6_flowlabel **flowlabel)
{
	struct sockaddr *uaddr = (struct sockaddr *)usin;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_addr *final_p, final;
	struct ipv6_txoptions *opt;
	struct dst_entry *dst;
	struct flow_keys keys;
	struct flowi6 fl6;
	int addr_type;
	int err;

	if (usin->sin6_family == AF_INET) {
		if (ipv6_only_sock(sk))
			return -EAFNOSUPPORT;
		err = __ip4_datagram_connect(sk, uaddr, addr_len);
		if (err)
			return err;
		ip6_datagram_ipv4_connected(sk);
		return 0;
	}

	if (addr_len < SIN6_LEN_RFC2133)
		return -EINVAL;
	if (usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;

	memset(&fl6, 0, sizeof(fl6));
	if (np->sndflow) {
		fl6.flowlabel = usin->sin6_flowinfo & htonl(IPV6_FLOWINFO_MASK);
		if (fl6.flowlabel & htonl(IPV6_FLOWLABEL_MASK)) {
			*flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
			if (!*flowlabel)
				return -EINVAL;
		}
	}

	addr_type = ipv6_addr_type(&usin->sin6_addr);
	if (addr_type == IPV6_ADDR_ANY) {
		// Connecting to :: connects to this host.
		usin->sin6_addr.s6_addr[15] = 0x01;
		addr_type = ipv6_addr_type(&usin->sin6_addr);
	}

	if (addr_type == IPV6_ADDR_MAPPED) {
		struct sockaddr_in sin = {};

		if (ipv6_only_sock(sk))
			return -ENETUNREACH;
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = usin->sin6_addr.s6_addr32[3];
		sin.sin_port = usin->sin6_port;
		err = __ip4_datagram_connect(sk, (struct sockaddr *)&sin, sizeof(sin));
		if (err)
			return err;
		ip6_datagram_ipv4_connected(sk);
		return 0;
	}

	if (__ipv6_addr_needs_scope_id(addr_type)) {
		if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
			if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)usin->sin6_scope_id)
				return -EINVAL;
			sk->sk_bound_dev_if = (int)usin->sin6_scope_id;
		}
		if (!sk->sk_bound_dev_if && (addr_type & IPV6_ADDR_MULTICAST))
			sk->sk_bound_dev_if = np->mcast_oif;
		// A link-scoped peer is reachable only over a known interface.
		if (!sk->sk_bound_dev_if)
			return -EINVAL;
	}

	*sk_v6_daddr_ptr(sk) = usin->sin6_addr;
	np->flow_label = fl6.flowlabel;
	inet->inet_dport = usin->sin6_port;

	fl6.flowi6_proto = (u8)sk->sk_protocol;
	fl6.daddr = *sk_v6_daddr_ptr(sk);
	fl6.saddr = np->saddr;
	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.fl6_dport = inet->inet_dport;
	fl6.fl6_sport = inet->inet_sport;
	if (!fl6.flowi6_oif && (addr_type & IPV6_ADDR_MULTICAST))
		fl6.flowi6_oif = np->mcast_oif;

	rcu_read_lock();
	opt = *flowlabel ? (*flowlabel)->opt : rcu_dereference(np->opt);
	final_p = fl6_update_dst(&fl6, opt, &final);
	rcu_read_unlock();

	dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst))
		return (int)PTR_ERR(dst);

	if (ipv6_addr_any(&np->saddr))
		np->saddr = fl6.saddr;
	if (ipv6_addr_any(sk_v6_rcv_saddr_ptr(sk))) {
		*sk_v6_rcv_saddr_ptr(sk) = fl6.saddr;
		inet->inet_rcv_saddr = LOOPBACK4_IPV6;
		if (sk->sk_prot->rehash)
			sk->sk_prot->rehash(sk);
	}

	ip6_datagram_dst_store(sk, dst, &fl6);
	sk->sk_state = TCP_ESTABLISHED;

	memset(&keys, 0, sizeof(keys));
	keys.src = np->saddr.s6_addr32[0] ^ np->saddr.s6_addr32[1] ^ np->saddr.s6_addr32[2] ^
		   np->saddr.s6_addr32[3];
	keys.dst = sk->sk_v6_daddr[0] ^ sk->sk_v6_daddr[1] ^ sk->sk_v6_daddr[2] ^
		   sk->sk_v6_daddr[3];
	keys.port16[0] = inet->inet_sport;
	keys.port16[1] = inet->inet_dport;
	sk->sk_txhash = flow_hash_from_keys(&keys);
	return 0;
}

int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	int res;

	lock_sock(sk);
	res = __ip6_datagram_connect(sk, uaddr, addr_len);
	release_sock(sk);
	return res;
}
EXPORT_SYMBOL_GPL(ip6_datagram_connect);

int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)uaddr;

	if (addr_len < (int)sizeof(sin6->sin6_family) || sin6->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	return ip6_datagram_connect(sk, uaddr, addr_len);
}
EXPORT_SYMBOL_GPL(ip6_datagram_connect_v6_only);

// ---- control messages on receive ----------------------------------------------------------

void ip6_datagram_recv_common_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	bool is_ipv6 = skb->protocol == htons(ETH_P_IPV6);

	if (np->rxopt.bits.rxinfo) {
		struct in6_pktinfo src_info;

		if (is_ipv6) {
			src_info.ipi6_ifindex = IP6CB(skb)->iif;
			src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
		} else {
			// An IPv4 packet keeps its arrival interface in the packet-info area of its
			// control block (ipv4_pktinfo_prepare fills it for sockets that asked); the
			// block's first word is an IP option field.
			src_info.ipi6_ifindex = PKTINFO_SKB_CB(skb)->ipi_ifindex;
			ipv6_addr_set_v4mapped(ip_hdr(skb)->daddr, &src_info.ipi6_addr);
		}
		if (src_info.ipi6_ifindex >= 0)
			put_cmsg(msg, SOL_IPV6, IPV6_PKTINFO, sizeof(src_info), &src_info);
	}
}
EXPORT_SYMBOL_GPL(ip6_datagram_recv_common_ctl);

// The length of the extension header at ptr: authentication headers count in 4-byte units
// (plus 2), all others in 8-byte units (plus 1).
static unsigned int ip6_ext_len(const u8 *ptr, u8 nexthdr)
{
	if (nexthdr == NEXTHDR_AUTH)
		return (ptr[1] + 2U) << 2;
	return (ptr[1] + 1U) << 3;
}

void ip6_datagram_recv_specific_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct inet6_skb_parm *opt = IP6CB(skb);
	unsigned char *nh = skb_network_header(skb);

	if (np->rxopt.bits.rxhlim) {
		int hlim = ipv6_hdr(skb)->hop_limit;

		put_cmsg(msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
	}
	if (np->rxopt.bits.rxtclass) {
		int tclass = (int)ip6_tclass(ip6_flowinfo(ipv6_hdr(skb)));

		put_cmsg(msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
	}
	if (np->rxopt.bits.rxflow) {
		__be32 flowinfo = ip6_flowinfo(ipv6_hdr(skb));

		if (flowinfo)
			put_cmsg(msg, SOL_IPV6, IPV6_SET_RXFLOW, sizeof(flowinfo), &flowinfo);
	}

	// Options: the offsets in the control block were validated by input.
	if (np->rxopt.bits.hopopts && opt->hop) {
		u8 *ptr = nh + opt->hop;

		put_cmsg(msg, SOL_IPV6, IPV6_HOPOPTS, (int)((ptr[1] + 1U) << 3), ptr);
	}
	if (opt->lastopt && (np->rxopt.bits.dstopts || np->rxopt.bits.srcrt)) {
		// Headers are reported in the order the packet carries them, so a destination
		// options header before and after a routing header come out on either side of it.
		unsigned int off = sizeof(struct ipv6hdr);
		u8 nexthdr = ipv6_hdr(skb)->nexthdr;

		while (off <= opt->lastopt) {
			u8 *ptr = nh + off;
			unsigned int len = ip6_ext_len(ptr, nexthdr);

			switch (nexthdr) {
			case NEXTHDR_DEST:
				if (np->rxopt.bits.dstopts)
					put_cmsg(msg, SOL_IPV6, IPV6_DSTOPTS, (int)len, ptr);
				break;
			case NEXTHDR_ROUTING:
				if (np->rxopt.bits.srcrt)
					put_cmsg(msg, SOL_IPV6, IPV6_RTHDR, (int)len, ptr);
				break;
			case NEXTHDR_AUTH:
			default:
				break;
			}
			nexthdr = ptr[0];
			off += len;
		}
	}

	// The older (RFC 2292) names of the same data.
	if (np->rxopt.bits.rxoinfo) {
		struct in6_pktinfo src_info;

		src_info.ipi6_ifindex = opt->iif;
		src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
		put_cmsg(msg, SOL_IPV6, IPV6_2292_PKTINFO, sizeof(src_info), &src_info);
	}
	if (np->rxopt.bits.rxohlim) {
		int hlim = ipv6_hdr(skb)->hop_limit;

		put_cmsg(msg, SOL_IPV6, IPV6_2292_HOPLIMIT, sizeof(hlim), &hlim);
	}
	if (np->rxopt.bits.ohopopts && opt->hop) {
		u8 *ptr = nh + opt->hop;

		put_cmsg(msg, SOL_IPV6, IPV6_2292_HOPOPTS, (int)((ptr[1] + 1U) << 3), ptr);
	}
	if (np->rxopt.bits.odstopts && opt->dst0) {
		u8 *ptr = nh + opt->dst0;

		put_cmsg(msg, SOL_IPV6, IPV6_2292_DSTOPTS, (int)((ptr[1] + 1U) << 3), ptr);
	}
	if (np->rxopt.bits.osrcrt && opt->srcrt) {
		struct ipv6_rt_hdr *rthdr = (struct ipv6_rt_hdr *)(nh + opt->srcrt);

		put_cmsg(msg, SOL_IPV6, IPV6_2292_RTHDR, (int)((rthdr->hdrlen + 1U) << 3), rthdr);
	}
	if (np->rxopt.bits.odstopts && opt->dst1) {
		u8 *ptr = nh + opt->dst1;

		put_cmsg(msg, SOL_IPV6, IPV6_2292_DSTOPTS, (int)((ptr[1] + 1U) << 3), ptr);
	}
	if (np->rxopt.bits.rxorigdstaddr) {
		struct sockaddr_in6 sin6;
		__be16 *ports = (__be16 *)skb_transport_header(skb);

		if (skb_transport_offset(skb) + 4 <= (int)skb->len) {
			// The transport header's second 16-bit word is the destination port.
			memset(&sin6, 0, sizeof(sin6));
			sin6.sin6_family = AF_INET6;
			sin6.sin6_addr = ipv6_hdr(skb)->daddr;
			sin6.sin6_port = ports[1];
			sin6.sin6_flowinfo = 0;
			sin6.sin6_scope_id = ipv6_iface_scope_id(&ipv6_hdr(skb)->daddr, opt->iif);
			put_cmsg(msg, SOL_IPV6, IPV6_ORIGDSTADDR, sizeof(sin6), &sin6);
		}
	}
}
EXPORT_SYMBOL_GPL(ip6_datagram_recv_specific_ctl);

void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	ip6_datagram_recv_common_ctl(sk, msg, skb);
	ip6_datagram_recv_specific_ctl(sk, msg, skb);
}
EXPORT_SYMBOL_GPL(ip6_datagram_recv_ctl);

// ---- control messages on send -------------------------------------------------------------

// An extension header in a control message: its own length byte must fit the message.
static int ip6_cmsg_exthdr(struct cmsghdr *cmsg, struct ipv6_opt_hdr **hdr, int *len)
{
	struct ipv6_opt_hdr *h;

	if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct ipv6_opt_hdr)))
		return -EINVAL;
	h = (struct ipv6_opt_hdr *)CMSG_DATA(cmsg);
	*len = ipv6_optlen(h);
	if (cmsg->cmsg_len < CMSG_LEN((size_t)*len))
		return -EINVAL;
	*hdr = h;
	return 0;
}

static bool ip6_cmsg_may_set_exthdr(struct net *net)
{
	return ns_capable(net->user_ns, CAP_NET_RAW);
}

// An int-valued message must be exactly one int long.
static int ip6_cmsg_int(struct cmsghdr *cmsg, int *val)
{
	if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
		return -EINVAL;
	memcpy(val, CMSG_DATA(cmsg), sizeof(int));
	return 0;
}

static int ip6_cmsg_pktinfo(struct net *net, struct sock *sk, struct cmsghdr *cmsg,
			    struct flowi6 *fl6)
{
	struct in6_pktinfo *src_info;
	struct net_device *dev = nullptr;
	int addr_type;
	int err = 0;

	if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct in6_pktinfo)))
		return -EINVAL;
	src_info = (struct in6_pktinfo *)CMSG_DATA(cmsg);

	if (src_info->ipi6_ifindex) {
		if (fl6->flowi6_oif && src_info->ipi6_ifindex != fl6->flowi6_oif)
			return -EINVAL;
		fl6->flowi6_oif = src_info->ipi6_ifindex;
	}

	addr_type = __ipv6_addr_type(&src_info->ipi6_addr);

	rcu_read_lock();
	if (fl6->flowi6_oif) {
		dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
		if (!dev) {
			err = -ENODEV;
			goto out;
		}
	} else if (addr_type & IPV6_ADDR_LINKLOCAL) {
		err = -EINVAL;
		goto out;
	}

	if (addr_type != IPV6_ADDR_ANY) {
		int strict = __ipv6_addr_src_scope(addr_type) <= IPV6_ADDR_SCOPE_LINKLOCAL;

		// A foreign source needs the socket's leave; otherwise the address must be one of
		// this host's, or an anycast address it may send from on the interface.
		if (!(inet_sk(sk)->freebind || inet_sk(sk)->transparent) &&
		    !ipv6_chk_addr(net, &src_info->ipi6_addr, strict ? dev : nullptr, 0) &&
		    !ipv6_chk_acast_addr_src(net, dev, &src_info->ipi6_addr)) {
			err = -EINVAL;
			goto out;
		}
		fl6->saddr = src_info->ipi6_addr;
	}
out:
	rcu_read_unlock();
	return err;
}

int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg,
			  struct flowi6 *fl6, struct ipv6_txoptions *opt, int *hlimit, int *tclass,
			  int *dontfrag)
{
	struct ipv6_opt_hdr *hdr;
	struct ipv6_rt_hdr *rthdr;
	struct cmsghdr *cmsg;
	int len, val;
	int err = 0;

	for_each_cmsghdr(cmsg, msg) {
		if (!CMSG_OK(msg, cmsg))
			return -EINVAL;
		if (cmsg->cmsg_level != SOL_IPV6)
			continue;

		switch (cmsg->cmsg_type) {
		case IPV6_PKTINFO:
		case IPV6_2292_PKTINFO:
			err = ip6_cmsg_pktinfo(net, sk, cmsg, fl6);
			if (err)
				return err;
			break;

		case IPV6_SET_RXFLOW: {
			__be32 info;

			if (cmsg->cmsg_len < CMSG_LEN(4))
				return -EINVAL;
			memcpy(&info, CMSG_DATA(cmsg), 4);
			// Bits above the flow information must not contradict what is set.
			if (fl6->flowlabel & htonl(IPV6_FLOWINFO_MASK)) {
				if ((fl6->flowlabel ^ info) & ~htonl(IPV6_FLOWINFO_MASK))
					return -EINVAL;
			}
			fl6->flowlabel = htonl(IPV6_FLOWINFO_MASK) & info;
			break;
		}

		case IPV6_2292_HOPOPTS:
		case IPV6_HOPOPTS:
			if (opt->hopopt)
				return -EINVAL;
			err = ip6_cmsg_exthdr(cmsg, &hdr, &len);
			if (err)
				return err;
			if (!ip6_cmsg_may_set_exthdr(net))
				return -EPERM;
			opt->opt_nflen = (u16)(opt->opt_nflen + len);
			opt->hopopt = hdr;
			break;

		case IPV6_2292_DSTOPTS:
			err = ip6_cmsg_exthdr(cmsg, &hdr, &len);
			if (err)
				return err;
			if (!ip6_cmsg_may_set_exthdr(net))
				return -EPERM;
			if (opt->dst1opt)
				return -EINVAL;
			opt->opt_flen = (u16)(opt->opt_flen + len);
			opt->dst1opt = hdr;
			break;

		case IPV6_DSTOPTS:
		case IPV6_RTHDRDSTOPTS:
			err = ip6_cmsg_exthdr(cmsg, &hdr, &len);
			if (err)
				return err;
			if (!ip6_cmsg_may_set_exthdr(net))
				return -EPERM;
			if (cmsg->cmsg_type == IPV6_DSTOPTS) {
				opt->opt_flen = (u16)(opt->opt_flen + len);
				opt->dst1opt = hdr;
			} else {
				opt->opt_nflen = (u16)(opt->opt_nflen + len);
				opt->dst0opt = hdr;
			}
			break;

		case IPV6_2292_RTHDR:
		case IPV6_RTHDR:
			if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct ipv6_rt_hdr)))
				return -EINVAL;
			rthdr = (struct ipv6_rt_hdr *)CMSG_DATA(cmsg);
			// Only the one-address type 2 (home address) header may be sent.
			if (rthdr->type != IPV6_SRCRT_TYPE_2 || rthdr->hdrlen != 2 ||
			    rthdr->segments_left != 1)
				return -EINVAL;
			len = (rthdr->hdrlen + 1) << 3;
			if (cmsg->cmsg_len < CMSG_LEN((size_t)len))
				return -EINVAL;
			opt->opt_nflen = (u16)(opt->opt_nflen + len);
			opt->srcrt = rthdr;
			if (cmsg->cmsg_type == IPV6_2292_RTHDR && opt->dst1opt) {
				int dsthdrlen = ipv6_optlen(opt->dst1opt);

				opt->dst0opt = opt->dst1opt;
				opt->dst1opt = nullptr;
				opt->opt_flen = (u16)(opt->opt_flen - dsthdrlen);
				opt->opt_nflen = (u16)(opt->opt_nflen + dsthdrlen);
			}
			break;

		case IPV6_2292_HOPLIMIT:
		case IPV6_HOPLIMIT:
			if (ip6_cmsg_int(cmsg, &val) || val < -1 || val > 0xff)
				return -EINVAL;
			*hlimit = val;
			break;

		case IPV6_TCLASS:
			if (ip6_cmsg_int(cmsg, &val) || val < -1 || val > 0xff)
				return -EINVAL;
			*tclass = val;
			break;

		case IPV6_DONTFRAG:
			if (ip6_cmsg_int(cmsg, &val) || val < 0 || val > 1)
				return -EINVAL;
			*dontfrag = val;
			break;

		default:
			if (net_ratelimit())
				pr_debug("invalid cmsg type: %d\n", cmsg->cmsg_type);
			return -EINVAL;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(ip6_datagram_send_ctl);

int ip6_datagram_send_opts(struct sock *sk, struct msghdr *msg, struct flowi6 *fl6,
			   struct ipv6_txoptions *opt_space, struct ipv6_txoptions **optp,
			   struct ipv6_txoptions **opt_to_free, struct ip6_flowlabel **flowlabelp,
			   int *hlimit, int *tclass, int *dontfrag)
{
	struct ipv6_txoptions *opt = nullptr;
	int err;

	if (msg->msg_controllen) {
		memset(opt_space, 0, sizeof(*opt_space));
		opt_space->tot_len = sizeof(*opt_space);
		opt = opt_space;
		err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, fl6, opt, hlimit, tclass,
					    dontfrag);
		if (err < 0) {
			fl6_sock_release(*flowlabelp);
			*flowlabelp = nullptr;
			return err;
		}
		// A label given here must be one the socket holds.
		if ((fl6->flowlabel & htonl(IPV6_FLOWLABEL_MASK)) && !*flowlabelp) {
			*flowlabelp = fl6_sock_lookup(sk, fl6->flowlabel);
			if (!*flowlabelp)
				return -EINVAL;
		}
		if (!(opt->opt_nflen | opt->opt_flen))
			opt = nullptr;
	}
	if (!opt) {
		opt = txopt_get(inet6_sk(sk));
		*opt_to_free = opt;
	}
	if (*flowlabelp)
		opt = fl6_merge_options(opt_space, *flowlabelp, opt);
	*optp = ipv6_fixup_options(opt_space, opt);
	return 0;
}

// ---- /proc/net lines ----------------------------------------------------------------------

void ip6_dgram_sock_seq_show(struct seq_file *seq, struct sock *sp, __u16 srcp, __u16 destp,
			     int bucket)
{
	const u32 *dest = sp->sk_v6_daddr;
	const u32 *src = sp->sk_v6_rcv_saddr;

	seq_printf(seq,
		   "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX "
		   "%08X %5u %8d %lu %d %pK %d\n",
		   bucket, src[0], src[1], src[2], src[3], srcp, dest[0], dest[1], dest[2], dest[3],
		   destp, sp->sk_state, sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0UL, 0,
		   from_kuid_munged(seq->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
		   atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}
EXPORT_SYMBOL_GPL(ip6_dgram_sock_seq_show);
