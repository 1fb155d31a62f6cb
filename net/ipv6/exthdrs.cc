// IPv6 extension headers on receive and send. Receive: the option walker shared by hop-by-hop
// and destination-options headers with its option handlers (router alert, jumbo payload, home
// address), and the receive handlers of destination options, routing headers and "no next
// header". Send: the transmit option sets (ipv6_txoptions) pushed in front of a packet, copied,
// rebuilt when a socket option replaces one header, and the first-hop rewrite of a routing
// header.
//
// Received headers are outside input: a header is made linear before it is read and every
// option length is checked against what remains of its header before the option is read.
// Every function that rejects a packet frees it once; ICMPv6 errors go through icmpv6_send.
// Transmit option sets are immutable once published on a socket and freed with their tot_len.
#include <net/ipv6.h>
#include <net/xfrm_path.h>
#include <net/protocol.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/dst.h>
#include <norvo/icmpv6.h>
#include <norvo/skbuff.h>
#include <norvo/netdevice.h>
#include <norvo/if_packet.h>
#include <norvo/uaccess.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/socket.h>
#include <norvo/timekeeping.h>

#define net_dbg_ratelimited(fmt, ...) pr_debug(fmt, ##__VA_ARGS__)

// The interface a received packet's counters go to: its route's, else the arrival device's.
static struct inet6_dev *ip6_rx_idev(const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	return dst ? ip6_dst_idev(dst) : __in6_dev_get(skb->dev);
}

static int ip6_rx_offset(const struct sk_buff *skb)
{
	return (int)(skb_transport_header(skb) - skb_network_header(skb));
}

// Parameter problem about skb pointing at pos (offset from the IPv6 header); frees skb.
static void ip6_param_prob(struct sk_buff *skb, u8 code, int pos)
{
	icmpv6_send(skb, ICMPV6_PARAMPROB, code, (u32)pos);
	kfree_skb(skb);
}

// ---- the option walker ------------------------------------------------------------------------

// An option nobody handles: its type's two high bits say what to do. False: the packet is freed.
static bool ip6_tlvopt_unknown(struct sk_buff *skb, int optoff)
{
	switch ((skb_network_header(skb)[optoff] & 0xC0) >> 6) {
	case 0: // skip
		return true;
	case 1: // discard silently
		break;
	case 3: // discard; parameter problem unless the destination is multicast
		if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
			break;
		[[fallthrough]];
	case 2: // discard and report
		ip6_param_prob(skb, ICMPV6_UNK_OPTION, optoff);
		return false;
	}
	kfree_skb(skb);
	return false;
}

bool ip6_parse_tlv(const struct tlvtype_proc *procs, struct sk_buff *skb)
{
	const unsigned char *nh = skb_network_header(skb);
	int off = ip6_rx_offset(skb);
	int len, padlen = 0;

	if (skb_transport_offset(skb) + 2 > (int)skb_headlen(skb))
		goto bad;
	len = (skb_transport_header(skb)[1] + 1) << 3;
	if (skb_transport_offset(skb) + len > (int)skb_headlen(skb))
		goto bad;

	off += 2;
	len -= 2;
	while (len > 0) {
		int type = nh[off];
		int optlen;

		if (type == IPV6_TLV_PAD1) {
			optlen = 1;
			padlen++;
			if (padlen > 7)
				goto bad;
		} else {
			// The length byte must lie inside the header before it is read.
			if (len < 2)
				goto bad;
			optlen = nh[off + 1] + 2;
			if (optlen > len)
				goto bad;
			if (type == IPV6_TLV_PADN) {
				// Padding is never longer than an 8-byte alignment needs, and carries
				// nothing: anything else is a covert channel or a malformed sender.
				padlen += optlen;
				if (padlen > 7)
					goto bad;
				for (int i = 2; i < optlen; i++)
					if (nh[off + i] != 0)
						goto bad;
			} else {
				const struct tlvtype_proc *curr;

				padlen = 0;
				for (curr = procs; curr->type >= 0; curr++) {
					if (curr->type == type) {
						if (!curr->func(skb, off))
							return false;
						break;
					}
				}
				if (curr->type < 0 && !ip6_tlvopt_unknown(skb, off))
					return false;
				// A handler may have made the header private: read it afresh.
				nh = skb_network_header(skb);
			}
		}
		off += optlen;
		len -= optlen;
	}
	if (len == 0)
		return true;
bad:
	kfree_skb(skb);
	return false;
}

// ---- hop-by-hop options -----------------------------------------------------------------------

static bool ipv6_hop_ra(struct sk_buff *skb, int optoff)
{
	const unsigned char *nh = skb_network_header(skb);

	if (nh[optoff + 1] == 2) {
		IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
		memcpy(&IP6CB(skb)->ra, nh + optoff + 2, sizeof(IP6CB(skb)->ra));
		return true;
	}
	net_dbg_ratelimited("ipv6_hop_ra: wrong RA length %d\n", nh[optoff + 1]);
	kfree_skb(skb);
	return false;
}

static bool ipv6_hop_jumbo(struct sk_buff *skb, int optoff)
{
	const unsigned char *nh = skb_network_header(skb);
	struct net *net = dev_net(skb->dev);
	struct inet6_dev *idev = ip6_rx_idev(skb);
	__be32 v;
	u32 pkt_len;

	if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
		net_dbg_ratelimited("ipv6_hop_jumbo: wrong jumbo opt length/alignment %d\n",
				    nh[optoff + 1]);
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
		goto drop;
	}

	memcpy(&v, nh + optoff + 2, sizeof(v));
	pkt_len = ntohl(v);
	if (pkt_len <= IPV6_MAXPLEN) {
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
		ip6_param_prob(skb, ICMPV6_HDR_FIELD, optoff + 2);
		return false;
	}
	if (ipv6_hdr(skb)->payload_len) {
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
		ip6_param_prob(skb, ICMPV6_HDR_FIELD, optoff);
		return false;
	}
	if (pkt_len > skb->len - sizeof(struct ipv6hdr)) {
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
		goto drop;
	}
	if (pkt_len + sizeof(struct ipv6hdr) < skb->len) {
		// The received full checksum covered the trimmed bytes too.
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		if (__pskb_trim(skb, pkt_len + sizeof(struct ipv6hdr)))
			goto drop;
	}
	return true;
drop:
	kfree_skb(skb);
	return false;
}

static const struct tlvtype_proc tlvprochopopt_lst[] = {
	{ .type = IPV6_TLV_ROUTERALERT, .func = ipv6_hop_ra },
	{ .type = IPV6_TLV_JUMBO, .func = ipv6_hop_jumbo },
	{ .type = -1, .func = nullptr },
};

int ipv6_parse_hopopts(struct sk_buff *skb)
{
	struct inet6_skb_parm *opt = IP6CB(skb);

	// The fixed header was made linear by the caller: the transport mark is right after it.
	if (!pskb_may_pull(skb, sizeof(struct ipv6hdr) + 8) ||
	    !pskb_may_pull(skb, sizeof(struct ipv6hdr) + ((skb_transport_header(skb)[1] + 1) << 3))) {
		kfree_skb(skb);
		return -1;
	}

	opt->hop = sizeof(struct ipv6hdr);
	if (ip6_parse_tlv(tlvprochopopt_lst, skb)) {
		skb->transport_header += (skb_transport_header(skb)[1] + 1) << 3;
		opt = IP6CB(skb);
		opt->nhoff = sizeof(struct ipv6hdr);
		return 1;
	}
	return -1;
}
EXPORT_SYMBOL_GPL(ipv6_parse_hopopts);

// ---- destination options ----------------------------------------------------------------------

// A home-address option is accepted only when an IPsec state for (destination, home address,
// protocol) vouches for it.
static bool ip6_hao_state_accepts(struct sk_buff *skb, const struct in6_addr *home, u8 proto)
{
	return xfrm6_input_addr(skb, (xfrm_address_t *)&ipv6_hdr(skb)->daddr,
				(xfrm_address_t *)home, proto) >= 0;
}

static bool ipv6_dest_hao(struct sk_buff *skb, int optoff)
{
	struct inet6_skb_parm *opt = IP6CB(skb);
	struct ipv6_destopt_hao *hao;
	struct ipv6hdr *ipv6h;
	struct in6_addr tmp_addr, home;

	if (opt->dsthao) {
		net_dbg_ratelimited("hao duplicated\n");
		goto discard;
	}
	opt->dsthao = opt->dst1;
	opt->dst1 = 0;

	hao = (struct ipv6_destopt_hao *)(skb_network_header(skb) + optoff);
	if (hao->length != 16) {
		net_dbg_ratelimited("hao invalid option length = %d\n", hao->length);
		goto discard;
	}
	// The option is 2 bytes into its header: its address is copied, never referenced.
	memcpy(&home, (const u8 *)hao + offsetof(struct ipv6_destopt_hao, addr), sizeof(home));
	if (!(ipv6_addr_type(&home) & IPV6_ADDR_UNICAST)) {
		net_dbg_ratelimited("hao is not an unicast addr: %pI6\n", &home);
		goto discard;
	}
	if (!ip6_hao_state_accepts(skb, &home, NEXTHDR_DEST))
		goto discard;

	if (skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
			goto discard;
		hao = (struct ipv6_destopt_hao *)(skb_network_header(skb) + optoff);
	}
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	ipv6h = ipv6_hdr(skb);
	tmp_addr = ipv6h->saddr;
	ipv6h->saddr = home;
	memcpy((u8 *)hao + offsetof(struct ipv6_destopt_hao, addr), &tmp_addr, sizeof(tmp_addr));
	if (!skb->tstamp)
		skb->tstamp = ktime_get_real();
	return true;
discard:
	kfree_skb(skb);
	return false;
}

static const struct tlvtype_proc tlvprocdestopt_lst[] = {
	{ .type = IPV6_TLV_HAO, .func = ipv6_dest_hao },
	{ .type = -1, .func = nullptr },
};

int ipv6_destopt_rcv(struct sk_buff *skb)
{
	struct inet6_skb_parm *opt = IP6CB(skb);
	struct net *net = dev_net(skb->dev);
	struct inet6_dev *idev = ip6_rx_idev(skb);
	u16 dstbuf;

	if (!pskb_may_pull(skb, skb_transport_offset(skb) + 8) ||
	    !pskb_may_pull(skb, skb_transport_offset(skb) + ((skb_transport_header(skb)[1] + 1) << 3))) {
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}

	opt->lastopt = opt->dst1 = (u16)ip6_rx_offset(skb);
	// A home-address option moves dst1 into dsthao: remember where this header was.
	dstbuf = opt->dst1;

	if (ip6_parse_tlv(tlvprocdestopt_lst, skb)) {
		skb->transport_header += (skb_transport_header(skb)[1] + 1) << 3;
		opt = IP6CB(skb);
		opt->nhoff = dstbuf;
		return 1;
	}
	IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
	return -1;
}

// ---- routing header ---------------------------------------------------------------------------

int ipv6_rthdr_rcv(struct sk_buff *skb)
{
	struct inet6_skb_parm *opt = IP6CB(skb);
	struct net *net = dev_net(skb->dev);
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	struct in6_addr *addr = nullptr;
	struct in6_addr daddr;
	struct ipv6_rt_hdr *hdr;
	struct rt0_hdr *rthdr;
	int accept_source_route = 0;
	int n, i;

	if (net->ipv6.devconf_all)
		accept_source_route = net->ipv6.devconf_all->accept_source_route;
	if (idev && accept_source_route > idev->cnf.accept_source_route)
		accept_source_route = idev->cnf.accept_source_route;

	if (!pskb_may_pull(skb, skb_transport_offset(skb) + 8) ||
	    !pskb_may_pull(skb, skb_transport_offset(skb) + ((skb_transport_header(skb)[1] + 1) << 3))) {
		IP6_INC_STATS_BH(net, ip6_rx_idev(skb), IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}

	hdr = (struct ipv6_rt_hdr *)skb_transport_header(skb);
	if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkt_type != PACKET_HOST) {
		IP6_INC_STATS_BH(net, ip6_rx_idev(skb), IPSTATS_MIB_INADDRERRORS);
		kfree_skb(skb);
		return -1;
	}

looped_back:
	if (hdr->segments_left == 0) {
		// A home-address route must have been walked here, not arrive already done.
		if (hdr->type == IPV6_SRCRT_TYPE_2 && !addr) {
			IP6_INC_STATS_BH(net, ip6_rx_idev(skb), IPSTATS_MIB_INADDRERRORS);
			kfree_skb(skb);
			return -1;
		}
		opt->lastopt = opt->srcrt = (u16)ip6_rx_offset(skb);
		skb->transport_header += (hdr->hdrlen + 1) << 3;
		opt->dst0 = opt->dst1;
		opt->dst1 = 0;
		opt->nhoff = (u16)((&hdr->nexthdr) - skb_network_header(skb));
		return 1;
	}

	if (hdr->type != IPV6_SRCRT_TYPE_2 || accept_source_route < 0) {
		IP6_INC_STATS_BH(net, ip6_rx_idev(skb), IPSTATS_MIB_INHDRERRORS);
		ip6_param_prob(skb, ICMPV6_HDR_FIELD,
			       (int)((&hdr->type) - skb_network_header(skb)));
		return -1;
	}
	// Type 2 carries exactly one address.
	if (hdr->hdrlen != 2 || hdr->segments_left != 1) {
		IP6_INC_STATS_BH(net, ip6_rx_idev(skb), IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}

	n = hdr->hdrlen >> 1;

	// This host rewrites the header: it must own the bytes.
	if (skb_cloned(skb)) {
		if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
			IP6_INC_STATS_BH(net, ip6_rx_idev(skb), IPSTATS_MIB_OUTDISCARDS);
			kfree_skb(skb);
			return -1;
		}
		hdr = (struct ipv6_rt_hdr *)skb_transport_header(skb);
	}
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	i = n - --hdr->segments_left;
	rthdr = (struct rt0_hdr *)hdr;
	addr = rthdr->addr;
	addr += i - 1;

	if (!ip6_hao_state_accepts(skb, addr, NEXTHDR_ROUTING) ||
	    !ipv6_chk_home_addr(dev_net(skb_dst(skb)->dev), addr)) {
		IP6_INC_STATS_BH(net, ip6_rx_idev(skb), IPSTATS_MIB_INADDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	if (ipv6_addr_is_multicast(addr)) {
		IP6_INC_STATS_BH(net, ip6_rx_idev(skb), IPSTATS_MIB_INADDRERRORS);
		kfree_skb(skb);
		return -1;
	}

	daddr = *addr;
	*addr = ipv6_hdr(skb)->daddr;
	ipv6_hdr(skb)->daddr = daddr;

	skb_dst_drop(skb);
	ip6_route_input(skb);
	if (skb_dst(skb)->error) {
		skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
		dst_input(skb);
		return -1;
	}

	if (skb_dst(skb)->dev->flags & IFF_LOOPBACK) {
		if (ipv6_hdr(skb)->hop_limit <= 1) {
			IP6_INC_STATS_BH(net, ip6_rx_idev(skb), IPSTATS_MIB_INHDRERRORS);
			icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
			kfree_skb(skb);
			return -1;
		}
		ipv6_hdr(skb)->hop_limit--;
		goto looped_back;
	}

	skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
	dst_input(skb);
	return -1;
}

// ---- protocol registration --------------------------------------------------------------------

// Next header 59: nothing follows, and nothing is delivered.
static int dst_discard_nodata(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

static const struct inet6_protocol rthdr_protocol = {
	.early_demux = nullptr,
	.handler = ipv6_rthdr_rcv,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY,
};

static const struct inet6_protocol destopt_protocol = {
	.early_demux = nullptr,
	.handler = ipv6_destopt_rcv,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY,
};

static const struct inet6_protocol nodata_protocol = {
	.early_demux = nullptr,
	.handler = dst_discard_nodata,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY,
};

int __init ipv6_exthdrs_init(void)
{
	int ret;

	ret = inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
	if (ret)
		goto out;
	ret = inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST);
	if (ret)
		goto out_rthdr;
	ret = inet6_add_protocol(&nodata_protocol, NEXTHDR_NONE);
	if (ret)
		goto out_destopt;
out:
	return ret;
out_destopt:
	inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
out_rthdr:
	inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
	goto out;
}

void ipv6_exthdrs_exit(void)
{
	inet6_del_protocol(&nodata_protocol, NEXTHDR_NONE);
	inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
	inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
}

// ---- transmit option sets ---------------------------------------------------------------------

// Pushes routing header rt in front of skb; the pushed copy lists the remaining hops and ends
// with the final destination, while *addr_p becomes the first hop.
static void ipv6_push_rthdr(struct sk_buff *skb, u8 *proto, struct ipv6_rt_hdr *opt,
			    struct in6_addr **addr_p)
{
	struct rt0_hdr *phdr, *ihdr;
	int hops;

	ihdr = (struct rt0_hdr *)opt;
	phdr = (struct rt0_hdr *)skb_push(skb, (ihdr->rt_hdr.hdrlen + 1) << 3);
	memcpy(phdr, ihdr, sizeof(struct rt0_hdr));

	hops = ihdr->rt_hdr.hdrlen >> 1;
	if (hops > 1)
		memcpy(phdr->addr, ihdr->addr + 1, (hops - 1) * sizeof(struct in6_addr));

	phdr->addr[hops - 1] = **addr_p;
	*addr_p = ihdr->addr;

	phdr->rt_hdr.nexthdr = *proto;
	*proto = NEXTHDR_ROUTING;
}

static void ipv6_push_exthdr(struct sk_buff *skb, u8 *proto, u8 type, struct ipv6_opt_hdr *opt)
{
	struct ipv6_opt_hdr *h = (struct ipv6_opt_hdr *)skb_push(skb, ipv6_optlen(opt));

	memcpy(h, opt, ipv6_optlen(opt));
	h->nexthdr = *proto;
	*proto = type;
}

void ipv6_push_nfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto,
			  struct in6_addr **daddr)
{
	if (opt->srcrt) {
		ipv6_push_rthdr(skb, proto, opt->srcrt, daddr);
		// Destination options before a routing header go only where one exists.
		if (opt->dst0opt)
			ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst0opt);
	}
	if (opt->hopopt)
		ipv6_push_exthdr(skb, proto, NEXTHDR_HOP, opt->hopopt);
}
EXPORT_SYMBOL(ipv6_push_nfrag_opts);

void ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto)
{
	if (opt->dst1opt)
		ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}
EXPORT_SYMBOL(ipv6_push_frag_opts);

// Re-points a pointer of a copied set into the copy.
template <typename T>
static T *ipv6_opt_rebase(T *p, const struct ipv6_txoptions *from, struct ipv6_txoptions *to)
{
	if (!p)
		return nullptr;
	return (T *)((char *)p + ((char *)to - (const char *)from));
}

struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt)
{
	struct ipv6_txoptions *opt2;

	opt2 = (struct ipv6_txoptions *)sock_kmalloc(sk, (size_t)opt->tot_len, GFP_ATOMIC);
	if (opt2) {
		memcpy(opt2, opt, (size_t)opt->tot_len);
		opt2->hopopt = ipv6_opt_rebase(opt2->hopopt, opt, opt2);
		opt2->dst0opt = ipv6_opt_rebase(opt2->dst0opt, opt, opt2);
		opt2->dst1opt = ipv6_opt_rebase(opt2->dst1opt, opt, opt2);
		opt2->srcrt = ipv6_opt_rebase(opt2->srcrt, opt, opt2);
	}
	return opt2;
}
EXPORT_SYMBOL_GPL(ipv6_dup_options);

// Copies header src (kept from the old set, or the user's new one) to *p, advancing *p.
static int ipv6_renew_option(void *ohdr, struct ipv6_opt_hdr __user *newopt, int newoptlen,
			     int inherit, struct ipv6_opt_hdr **hdr, char **p)
{
	if (inherit) {
		if (ohdr) {
			memcpy(*p, ohdr, ipv6_optlen((struct ipv6_opt_hdr *)ohdr));
			*hdr = (struct ipv6_opt_hdr *)*p;
			*p += CMSG_ALIGN(ipv6_optlen(*hdr));
		}
	} else if (newopt) {
		if (copy_from_user(*p, newopt, (unsigned long)newoptlen))
			return -EFAULT;
		*hdr = (struct ipv6_opt_hdr *)*p;
		if (ipv6_optlen(*hdr) > newoptlen)
			return -EINVAL;
		*p += CMSG_ALIGN(newoptlen);
	}
	return 0;
}

struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt,
					  int newtype, struct ipv6_opt_hdr __user *newopt,
					  int newoptlen)
{
	int tot_len = 0;
	char *p;
	struct ipv6_txoptions *opt2;
	int err;

	if (opt) {
		if (newtype != IPV6_HOPOPTS && opt->hopopt)
			tot_len += CMSG_ALIGN(ipv6_optlen(opt->hopopt));
		if (newtype != IPV6_RTHDRDSTOPTS && opt->dst0opt)
			tot_len += CMSG_ALIGN(ipv6_optlen(opt->dst0opt));
		if (newtype != IPV6_RTHDR && opt->srcrt)
			tot_len += CMSG_ALIGN(ipv6_optlen(opt->srcrt));
		if (newtype != IPV6_DSTOPTS && opt->dst1opt)
			tot_len += CMSG_ALIGN(ipv6_optlen(opt->dst1opt));
	}
	if (newopt && newoptlen)
		tot_len += CMSG_ALIGN(newoptlen);
	if (!tot_len)
		return nullptr;

	tot_len += sizeof(*opt2);
	opt2 = (struct ipv6_txoptions *)sock_kmalloc(sk, (size_t)tot_len, GFP_ATOMIC);
	if (!opt2)
		return (struct ipv6_txoptions *)ERR_PTR(-ENOBUFS);

	memset(opt2, 0, (size_t)tot_len);
	opt2->tot_len = tot_len;
	p = (char *)(opt2 + 1);

	err = ipv6_renew_option(opt ? opt->hopopt : nullptr, newopt, newoptlen,
				newtype != IPV6_HOPOPTS, &opt2->hopopt, &p);
	if (err)
		goto out;
	err = ipv6_renew_option(opt ? opt->dst0opt : nullptr, newopt, newoptlen,
				newtype != IPV6_RTHDRDSTOPTS, &opt2->dst0opt, &p);
	if (err)
		goto out;
	err = ipv6_renew_option(opt ? opt->srcrt : nullptr, newopt, newoptlen,
				newtype != IPV6_RTHDR, (struct ipv6_opt_hdr **)&opt2->srcrt, &p);
	if (err)
		goto out;
	err = ipv6_renew_option(opt ? opt->dst1opt : nullptr, newopt, newoptlen,
				newtype != IPV6_DSTOPTS, &opt2->dst1opt, &p);
	if (err)
		goto out;

	opt2->opt_nflen = (u16)((opt2->hopopt ? ipv6_optlen(opt2->hopopt) : 0) +
				(opt2->dst0opt ? ipv6_optlen(opt2->dst0opt) : 0) +
				(opt2->srcrt ? ipv6_optlen(opt2->srcrt) : 0));
	opt2->opt_flen = (u16)(opt2->dst1opt ? ipv6_optlen(opt2->dst1opt) : 0);
	return opt2;
out:
	sock_kfree_s(sk, opt2, (size_t)opt2->tot_len);
	return (struct ipv6_txoptions *)ERR_PTR(err);
}

struct ipv6_txoptions *ipv6_fixup_options(struct ipv6_txoptions *opt_space,
					  struct ipv6_txoptions *opt)
{
	// Destination options before a routing header are only sent when there is one.
	if (opt && opt->dst0opt && !opt->srcrt) {
		if (opt_space != opt) {
			memcpy(opt_space, opt, sizeof(*opt_space));
			opt = opt_space;
		}
		opt->opt_nflen -= (u16)ipv6_optlen(opt->dst0opt);
		opt->dst0opt = nullptr;
	}
	return opt;
}
EXPORT_SYMBOL_GPL(ipv6_fixup_options);

struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt,
				struct in6_addr *orig)
{
	if (!opt || !opt->srcrt)
		return nullptr;
	*orig = fl6->daddr;
	fl6->daddr = *((struct rt0_hdr *)opt->srcrt)->addr;
	return orig;
}
EXPORT_SYMBOL_GPL(fl6_update_dst);
