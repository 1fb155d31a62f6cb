// Neighbour discovery: the IPv6 instance of the neighbour tables (nd_tbl: its hash, constructor,
// proxy hooks and default parameters), the parser and builder of ND messages and their options,
// the sending of solicitations, advertisements and router solicitations through the namespace's
// control socket, the solicitation callback of the table, the per-interface parameter files
// and the reactions to device events. Received messages are handled in ndisc_rcv.cc.
//
// Entries, their states, timers, queues and collection are the neighbour table's. Sending runs
// in bottom-half context or with bottom halves off and allocates atomically; an entry's
// link-layer address is read under its ha_lock sequence counter, never bare.
#define pr_fmt(fmt) "ICMPv6: " fmt
#define KBUILD_MODNAME "ipv6"
#include <net/ndisc.h>
#include <norvo/icmpv6.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/dst.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <norvo/netfilter.h>
#include <norvo/netdevice.h>
#include <norvo/if_arp.h>
#include <norvo/if_ether.h>
#include <norvo/notifier.h>
#include <norvo/jiffies.h>
#include <norvo/sched.h>
#include <norvo/sysctl.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/dynamic_debug.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// ---- the table --------------------------------------------------------------------------------

u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	return ndisc_hashfn(pkey, dev, hash_rnd);
}

bool ndisc_key_eq(const struct neighbour *n, const void *pkey)
{
	return neigh_key_eq128(n, pkey);
}

const struct neigh_ops ndisc_generic_ops = {
	.family = AF_INET6,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

// The device caches whole link-layer headers: connected output goes through the cache
// (neigh_output), so the entry's own output only ever resolves.
const struct neigh_ops ndisc_hh_ops = {
	.family = AF_INET6,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
};

// Devices without link-layer headers: nothing to resolve.
const struct neigh_ops ndisc_direct_ops = {
	.family = AF_INET6,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};

struct neigh_table nd_tbl = {
	.family = AF_INET6,
	.entry_size = 0,
	.key_len = sizeof(struct in6_addr),
	.protocol = htons(ETH_P_IPV6),
	.hash = ndisc_hash,
	.key_eq = ndisc_key_eq,
	.constructor = ndisc_constructor,
	.pconstructor = pndisc_constructor,
	.pdestructor = pndisc_destructor,
	.proxy_redo = pndisc_redo,
	.id = "ndisc_cache",
	.parms = {
		.net = nullptr,
		.dev = nullptr,
		.list = {},
		.neigh_setup = nullptr,
		.neigh_cleanup = nullptr,
		.tbl = &nd_tbl,
		.sysctl_table = nullptr,
		.dead = 0,
		.refcnt = {},
		.callback_head = {},
		.reachable_time = ND_REACHABLE_TIME,
		.data = {
			MAX_MULTICAST_SOLICIT, // NEIGH_VAR_MCAST_PROBES
			MAX_UNICAST_SOLICIT, // NEIGH_VAR_UCAST_PROBES
			0, // NEIGH_VAR_APP_PROBES
			0, // NEIGH_VAR_MCAST_REPROBES
			ND_RETRANS_TIMER, // NEIGH_VAR_RETRANS_TIME
			ND_REACHABLE_TIME, // NEIGH_VAR_BASE_REACHABLE_TIME
			5 * HZ, // NEIGH_VAR_DELAY_PROBE_TIME
			60 * HZ, // NEIGH_VAR_GC_STALETIME
			64 * 1024, // NEIGH_VAR_QUEUE_LEN_BYTES
			64, // NEIGH_VAR_PROXY_QLEN
			1 * HZ, // NEIGH_VAR_ANYCAST_DELAY
			(8 * HZ) / 10, // NEIGH_VAR_PROXY_DELAY
			0, // NEIGH_VAR_LOCKTIME
		},
		.data_state = {},
	},
	.parms_list = {},
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};
EXPORT_SYMBOL_GPL(nd_tbl);
static_assert(NEIGH_VAR_DATA_MAX == 13, "one default per parameter above");

// ---- options ----------------------------------------------------------------------------------

// Options user space reads (RFC 6106): passed on unread.
static bool ndisc_is_useropt(const struct nd_opt_hdr *opt)
{
	return opt->nd_opt_type == ND_OPT_RDNSS || opt->nd_opt_type == ND_OPT_DNSSL;
}

struct nd_opt_hdr *ndisc_next_option(struct nd_opt_hdr *cur, struct nd_opt_hdr *end)
{
	u8 type;

	if (!cur || !end || cur >= end)
		return nullptr;
	type = cur->nd_opt_type;
	do {
		cur = (struct nd_opt_hdr *)((u8 *)cur + (cur->nd_opt_len << 3));
	} while (cur < end && cur->nd_opt_type != type);
	return cur <= end && cur->nd_opt_type == type ? cur : nullptr;
}

struct nd_opt_hdr *ndisc_next_useropt(struct nd_opt_hdr *cur, struct nd_opt_hdr *end)
{
	if (!cur || !end || cur >= end)
		return nullptr;
	do {
		cur = (struct nd_opt_hdr *)((u8 *)cur + (cur->nd_opt_len << 3));
	} while (cur < end && !ndisc_is_useropt(cur));
	return cur <= end && ndisc_is_useropt(cur) ? cur : nullptr;
}

// Trust boundary: opt and opt_len describe received bytes. Every option's header is checked to
// lie inside them before its length is read, and its whole length before it is kept.
struct ndisc_options *ndisc_parse_options(u8 *opt, int opt_len, struct ndisc_options *ndopts)
{
	struct nd_opt_hdr *nd_opt = (struct nd_opt_hdr *)opt;

	if (!nd_opt || opt_len < 0 || !ndopts)
		return nullptr;
	memset(ndopts, 0, sizeof(*ndopts));
	while (opt_len) {
		int l;

		if (opt_len < (int)sizeof(struct nd_opt_hdr))
			return nullptr;
		l = nd_opt->nd_opt_len << 3;
		if (opt_len < l || l == 0)
			return nullptr;
		switch (nd_opt->nd_opt_type) {
		case ND_OPT_SOURCE_LL_ADDR:
		case ND_OPT_TARGET_LL_ADDR:
		case ND_OPT_MTU:
		case ND_OPT_REDIRECT_HDR:
			if (ndopts->nd_opt_array[nd_opt->nd_opt_type])
				dynamic_pr_debug("%s: duplicated ND6 option found: type=%d\n", __func__,
						 nd_opt->nd_opt_type);
			else
				ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
			break;
		case ND_OPT_PREFIX_INFO:
			ndopts->nd_opts_pi_end = nd_opt;
			if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
				ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
			break;
		case ND_OPT_ROUTE_INFO:
			ndopts->nd_opts_ri_end = nd_opt;
			if (!ndopts->nd_opts_ri)
				ndopts->nd_opts_ri = nd_opt;
			break;
		default:
			if (ndisc_is_useropt(nd_opt)) {
				ndopts->nd_useropts_end = nd_opt;
				if (!ndopts->nd_useropts)
					ndopts->nd_useropts = nd_opt;
			}
			// Unknown options are skipped (RFC 4861 4.6).
			break;
		}
		opt_len -= l;
		nd_opt = (struct nd_opt_hdr *)((u8 *)nd_opt + l);
	}
	return ndopts;
}
EXPORT_SYMBOL(ndisc_parse_options);

// The link-layer address of an option, or null when its size is not the device's.
u8 *ndisc_opt_addr_data(struct nd_opt_hdr *p, struct net_device *dev)
{
	u8 *lladdr = (u8 *)(p + 1);
	int lladdrlen = p->nd_opt_len << 3;
	int prepad = ndisc_addr_option_pad(dev->type);

	if (lladdrlen != ndisc_opt_addr_space(dev))
		return nullptr;
	return lladdr + prepad;
}

void ndisc_fill_addr_option(struct sk_buff *skb, int type, const void *data)
{
	int pad = ndisc_addr_option_pad(skb->dev->type);
	int data_len = skb->dev->addr_len;
	int space = ndisc_opt_addr_space(skb->dev);
	u8 *opt = (u8 *)skb_put(skb, (unsigned int)space);

	opt[0] = (u8)type;
	opt[1] = (u8)(space >> 3);
	memset(opt + 2, 0, (size_t)pad);
	opt += pad;
	space -= pad;
	memcpy(opt + 2, data, (size_t)data_len);
	data_len += 2;
	opt += data_len;
	space -= data_len;
	if (space > 0)
		memset(opt, 0, (size_t)space);
}
EXPORT_SYMBOL_GPL(ndisc_fill_addr_option);

// ---- multicast mapping ------------------------------------------------------------------------

// The IPv6-over-InfiniBand group address (RFC 4391): the broadcast address's scope and
// partition key, then the low bytes of the group.
static void ipv6_ib_mc_map(const struct in6_addr *addr, const u8 *broadcast, u8 *buf)
{
	u8 scope = broadcast[5] & 0xF;

	buf[0] = 0;
	buf[1] = 0xff;
	buf[2] = 0xff;
	buf[3] = 0xff;
	buf[4] = 0xff;
	buf[5] = 0x10 | scope;
	buf[6] = 0x60;
	buf[7] = 0x1b;
	buf[8] = broadcast[8];
	buf[9] = broadcast[9];
	memcpy(buf + 10, addr->s6_addr + 6, 10);
}

// A GRE tunnel over IPv4 with a fixed remote end sends everything there; otherwise only an
// IPv4-mapped group names an IPv4 destination.
static int ipv6_ipgre_mc_map(const struct in6_addr *addr, const u8 *broadcast, u8 *buf)
{
	if ((broadcast[0] | broadcast[1] | broadcast[2] | broadcast[3]) != 0) {
		memcpy(buf, broadcast, 4);
	} else {
		if ((addr->s6_addr32[0] | addr->s6_addr32[1] | (addr->s6_addr32[2] ^ htonl(0x0000ffff))) != 0)
			return -EINVAL;
		memcpy(buf, &addr->s6_addr32[3], 4);
	}
	return 0;
}

int ndisc_mc_map(const struct in6_addr *addr, u8 *buf, struct net_device *dev, int dir)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_IEEE802:
	case ARPHRD_FDDI:
		ipv6_eth_mc_map(addr, buf);
		return 0;
	case ARPHRD_ARCNET:
		buf[0] = 0x00;
		return 0;
	case ARPHRD_INFINIBAND:
		ipv6_ib_mc_map(addr, dev->broadcast, buf);
		return 0;
	case ARPHRD_IPGRE:
		return ipv6_ipgre_mc_map(addr, dev->broadcast, buf);
	default:
		if (dir) {
			memcpy(buf, dev->broadcast, dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}
EXPORT_SYMBOL(ndisc_mc_map);

// ---- entries ----------------------------------------------------------------------------------

int ndisc_constructor(struct neighbour *neigh)
{
	const struct in6_addr *addr = (const struct in6_addr *)neigh->primary_key;
	struct net_device *dev = neigh->dev;
	bool is_multicast = ipv6_addr_is_multicast(addr);
	struct inet6_dev *in6_dev;

	in6_dev = in6_dev_get(dev);
	if (!in6_dev)
		return -EINVAL;
	// The entry follows the interface's tunables from now on, not the table's defaults.
	if (in6_dev->nd_parms) {
		neigh_parms_put(neigh->parms);
		neigh->parms = neigh_parms_clone(in6_dev->nd_parms);
	}
	in6_dev_put(in6_dev);

	neigh->type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
	if (!dev->header_ops) {
		neigh->nud_state = NUD_NOARP;
		neigh->ops = &ndisc_direct_ops;
		neigh->output = neigh_direct_output;
		return 0;
	}

	// Addresses whose link-layer address follows from the address or the device: no ND.
	if (is_multicast) {
		neigh->nud_state = NUD_NOARP;
		ndisc_mc_map(addr, neigh->ha, dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
		if (dev->flags & IFF_LOOPBACK)
			neigh->type = RTN_LOCAL;
	} else if (dev->flags & IFF_POINTOPOINT) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->broadcast, dev->addr_len);
	}

	neigh->ops = dev->header_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
	if (neigh->nud_state & NUD_VALID)
		neigh->output = neigh->ops->connected_output;
	else
		neigh->output = neigh->ops->output;
	return 0;
}

// A proxied address is answered for: its solicited-node group must reach us.
int pndisc_constructor(struct pneigh_entry *n)
{
	const struct in6_addr *addr = (const struct in6_addr *)n->key;
	struct net_device *dev = n->dev;
	struct in6_addr maddr;

	if (!dev || !__in6_dev_get(dev))
		return -EINVAL;
	addrconf_addr_solict_mult(addr, &maddr);
	ipv6_dev_mc_inc(dev, &maddr);
	return 0;
}

void pndisc_destructor(struct pneigh_entry *n)
{
	const struct in6_addr *addr = (const struct in6_addr *)n->key;
	struct net_device *dev = n->dev;
	struct in6_addr maddr;

	if (!dev || !__in6_dev_get(dev))
		return;
	addrconf_addr_solict_mult(addr, &maddr);
	ipv6_dev_mc_dec(dev, &maddr);
}

void ndisc_error_report(struct neighbour *, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	// The route cannot reach its next hop: tell whoever holds it.
	if (dst && dst->ops && dst->ops->link_failure)
		dst->ops->link_failure(skb);
	kfree_skb(skb);
}

// ---- building and sending ---------------------------------------------------------------------

struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len)
{
	int hlen = (int)ll_reserved_space(dev);
	int tlen = dev->needed_tailroom;
	struct sock *sk = dev_net(dev)->ipv6.ndisc_sk;
	struct sk_buff *skb;

	skb = alloc_skb((unsigned int)(hlen + (int)sizeof(struct ipv6hdr) + len + tlen), GFP_ATOMIC);
	if (!skb) {
		pr_err_ratelimited("ndisc: %s failed to allocate an skb\n", __func__);
		return nullptr;
	}
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;
	skb_reserve(skb, (unsigned int)hlen + sizeof(struct ipv6hdr));
	skb_reset_transport_header(skb);
	// Charged to the control socket, so that a flood of messages is bounded by its buffer.
	if (sk)
		skb_set_owner_w(skb, sk);
	return skb;
}

static void ip6_nd_hdr(struct sk_buff *skb, const struct in6_addr *saddr,
		       const struct in6_addr *daddr, int hop_limit, int len)
{
	struct ipv6hdr *hdr;

	skb_push(skb, sizeof(*hdr));
	skb_reset_network_header(skb);
	hdr = ipv6_hdr(skb);
	ip6_flow_hdr(hdr, 0, 0);
	hdr->payload_len = htons((u16)len);
	hdr->nexthdr = IPPROTO_ICMPV6;
	hdr->hop_limit = (u8)hop_limit;
	hdr->saddr = *saddr;
	hdr->daddr = *daddr;
}

void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net *net = dev_net(skb->dev);
	struct sock *sk = net->ipv6.ndisc_sk;
	struct inet6_dev *idev;
	struct icmp6hdr *icmp6h = icmp6_hdr(skb);
	u8 type;
	int err;

	if (!sk) {
		kfree_skb(skb);
		return;
	}
	type = icmp6h->icmp6_type;
	if (!dst) {
		struct flowi6 fl6;

		icmpv6_flow_init(sk, &fl6, type, saddr, daddr, skb->dev->ifindex);
		dst = icmp6_dst_alloc(skb->dev, &fl6);
		if (IS_ERR(dst)) {
			kfree_skb(skb);
			return;
		}
		skb_dst_set(skb, dst);
	}

	icmp6h->icmp6_cksum = csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_ICMPV6,
					      csum_partial(icmp6h, (int)skb->len, 0));
	ip6_nd_hdr(skb, saddr, daddr, inet6_sk(sk)->hop_limit, (int)skb->len);

	rcu_read_lock();
	idev = __in6_dev_get(dst->dev);
	IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUTPKTS, skb->len);

	err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, sk, skb, nullptr, dst->dev, dst_output_sk);
	if (!err) {
		ICMP6MSGOUT_INC_STATS(net, idev, type);
		ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTMSGS);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(ndisc_send_skb);

// The first link-local address of the device that is neither tentative nor optimistic.
static bool ndisc_usable_lladdr(struct net_device *dev, struct in6_addr *addr)
{
	return ipv6_get_lladdr(dev, addr, ADDRF_TENTATIVE | ADDRF_OPTIMISTIC) == 0;
}

void ndisc_send_ns(struct net_device *dev, struct neighbour *, const struct in6_addr *solicit,
		   const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct in6_addr addr_buf;
	bool inc_opt = dev->addr_len != 0;
	int optlen = 0;
	struct sk_buff *skb;
	struct nd_msg *msg;

	if (!saddr) {
		if (!ndisc_usable_lladdr(dev, &addr_buf))
			return;
		saddr = &addr_buf;
	}
	// A DAD probe (from ::) must not say who we are.
	if (ipv6_addr_any(saddr))
		inc_opt = false;
	if (inc_opt)
		optlen += ndisc_opt_addr_space(dev);

	skb = ndisc_alloc_skb(dev, (int)sizeof(*msg) + optlen);
	if (!skb)
		return;
	msg = (struct nd_msg *)skb_put(skb, sizeof(*msg));
	memset(&msg->icmph, 0, sizeof(msg->icmph));
	msg->icmph.icmp6_type = NDISC_NEIGHBOUR_SOLICITATION;
	msg->target = *solicit;
	if (inc_opt)
		ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr);
	ndisc_send_skb(skb, daddr, saddr);
}

void ndisc_send_na(struct net_device *dev, struct neighbour *, const struct in6_addr *daddr,
		   const struct in6_addr *solicited_addr, bool router, bool solicited, bool override,
		   bool inc_opt)
{
	struct in6_addr tmpaddr;
	const struct in6_addr *src_addr;
	struct inet6_ifaddr *ifp;
	struct sk_buff *skb;
	struct nd_msg *msg;
	int optlen = 0;

	ifp = ipv6_get_ifaddr(dev_net(dev), solicited_addr, dev, 1);
	if (ifp) {
		src_addr = solicited_addr;
		// An optimistic address may still lose DAD: it must not override a real owner.
		if (ifp->flags & ADDRF_OPTIMISTIC)
			override = false;
		inc_opt |= ifp->idev->cnf.force_tllao != 0;
		in6_ifa_put(ifp);
	} else {
		struct sock *sk = dev_net(dev)->ipv6.ndisc_sk;

		if (!sk || ipv6_dev_get_saddr(dev_net(dev), dev, daddr, inet6_sk(sk)->srcprefs,
					      &tmpaddr))
			return;
		src_addr = &tmpaddr;
	}

	if (!dev->addr_len)
		inc_opt = false;
	if (inc_opt)
		optlen += ndisc_opt_addr_space(dev);

	skb = ndisc_alloc_skb(dev, (int)sizeof(*msg) + optlen);
	if (!skb)
		return;
	msg = (struct nd_msg *)skb_put(skb, sizeof(*msg));
	memset(&msg->icmph, 0, sizeof(msg->icmph));
	msg->icmph.icmp6_type = NDISC_NEIGHBOUR_ADVERTISEMENT;
	msg->icmph.icmp6_advt_flags = (u8)((router ? ICMPV6_NA_ROUTER : 0) |
					   (solicited ? ICMPV6_NA_SOLICITED : 0) |
					   (override ? ICMPV6_NA_OVERRIDE : 0));
	msg->target = *solicited_addr;
	if (inc_opt)
		ndisc_fill_addr_option(skb, ND_OPT_TARGET_LL_ADDR, dev->dev_addr);
	ndisc_send_skb(skb, daddr, src_addr);
}

void ndisc_send_unsol_na(struct net_device *dev)
{
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifa;

	idev = in6_dev_get(dev);
	if (!idev)
		return;
	read_lock_bh(&idev->lock);
	list_for_each_entry(ifa, &idev->addr_list, if_list) {
		ndisc_send_na(dev, nullptr, &ndisc_allnodes_addr, &ifa->addr,
			      idev->cnf.forwarding != 0, false, true, true);
	}
	read_unlock_bh(&idev->lock);
	in6_dev_put(idev);
}

void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr,
		   const struct in6_addr *daddr)
{
	bool send_sllao = dev->addr_len != 0;
	struct sk_buff *skb;
	struct rs_msg *msg;
	int optlen = 0;

	// Only an address of ours that is not optimistic may be tied to our link-layer address
	// (RFC 4429 3.2: an optimistic node must not update others' caches).
	if (send_sllao) {
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), saddr, dev, 1);

		if (ifp) {
			if (ifp->flags & ADDRF_OPTIMISTIC)
				send_sllao = false;
			in6_ifa_put(ifp);
		} else {
			send_sllao = false;
		}
	}
	if (send_sllao)
		optlen += ndisc_opt_addr_space(dev);

	skb = ndisc_alloc_skb(dev, (int)sizeof(*msg) + optlen);
	if (!skb)
		return;
	msg = (struct rs_msg *)skb_put(skb, sizeof(*msg));
	memset(&msg->icmph, 0, sizeof(msg->icmph));
	msg->icmph.icmp6_type = NDISC_ROUTER_SOLICITATION;
	if (send_sllao)
		ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr);
	ndisc_send_skb(skb, daddr, saddr);
}

// ---- solicitation -----------------------------------------------------------------------------

// The source of the waiting packet when it is a usable address of this device.
static bool ndisc_pending_saddr(struct net_device *dev, const struct sk_buff *skb,
				struct in6_addr *saddr)
{
	struct inet6_ifaddr *ifp;
	bool ok = false;

	if (!skb || skb_network_header(skb) < skb->head ||
	    skb_network_header(skb) + sizeof(struct ipv6hdr) > skb_tail_pointer(skb))
		return false;
	*saddr = ipv6_hdr(skb)->saddr;
	ifp = ipv6_get_ifaddr(dev_net(dev), saddr, dev, 1);
	if (ifp) {
		ok = !(ifp->flags & (ADDRF_TENTATIVE | ADDRF_OPTIMISTIC));
		in6_ifa_put(ifp);
	}
	return ok;
}

void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
	struct net_device *dev = neigh->dev;
	const struct in6_addr *target = (const struct in6_addr *)neigh->primary_key;
	int probes = atomic_read(&neigh->probes);
	struct in6_addr saddr_buf, mcaddr;
	const struct in6_addr *saddr = nullptr;

	if (ndisc_pending_saddr(dev, skb, &saddr_buf))
		saddr = &saddr_buf;

	probes -= NEIGH_VAR(neigh->parms, UCAST_PROBES);
	if (probes < 0) {
		if (!(READ_ONCE(neigh->nud_state) & NUD_VALID))
			dynamic_pr_debug("%s: trying to ucast probe in NUD_INVALID: %pI6\n", __func__,
					 target);
		ndisc_send_ns(dev, neigh, target, target, saddr);
	} else if ((probes -= NEIGH_VAR(neigh->parms, APP_PROBES)) < 0) {
		neigh_app_ns(neigh);
	} else {
		addrconf_addr_solict_mult(target, &mcaddr);
		ndisc_send_ns(dev, nullptr, target, &mcaddr, saddr);
	}
}

// ---- per-interface parameter files ------------------------------------------------------------

// Warns about the tick- and second-based files, once per process name, five times in all.
static void ndisc_warn_deprecated_sysctl(struct ctl_table *ctl, const char *func,
					 const char *dev_name)
{
	static char warncomm[TASK_COMM_LEN];
	static int warned;

	if (strcmp(warncomm, current->comm) && warned < 5) {
		strcpy(warncomm, current->comm);
		pr_warn("process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use net.ipv6.neigh.%s.%s_ms instead\n",
			warncomm, func, dev_name, ctl->procname, dev_name, ctl->procname);
		warned++;
	}
}

int ndisc_ifinfo_sysctl_change(struct ctl_table *ctl, int write, void __user *buffer,
			       size_t *lenp, loff_t *ppos)
{
	struct net_device *dev = (struct net_device *)ctl->extra1;
	struct inet6_dev *idev;
	int ret;

	if (!strcmp(ctl->procname, "retrans_time") || !strcmp(ctl->procname, "base_reachable_time"))
		ndisc_warn_deprecated_sysctl(ctl, "syscall", dev ? dev->name : "default");

	if (!strcmp(ctl->procname, "retrans_time"))
		ret = neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(ctl->procname, "base_reachable_time"))
		ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(ctl->procname, "retrans_time_ms") ||
		 !strcmp(ctl->procname, "base_reachable_time_ms"))
		ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	else
		ret = -1;

	if (write && ret == 0 && dev && (idev = in6_dev_get(dev)) != nullptr) {
		if (idev->nd_parms && ctl->data == &NEIGH_VAR(idev->nd_parms, BASE_REACHABLE_TIME))
			idev->nd_parms->reachable_time =
				(int)neigh_rand_reach_time(NEIGH_VAR(idev->nd_parms, BASE_REACHABLE_TIME));
		idev->tstamp = jiffies;
		inet6_ifinfo_notify(RTM_NEWLINK, idev);
		in6_dev_put(idev);
	}
	return ret;
}

// ---- device events ----------------------------------------------------------------------------

static int ndisc_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);
	struct inet6_dev *idev;

	switch (event) {
	case NETDEV_CHANGEADDR:
		neigh_changeaddr(&nd_tbl, dev);
		fib6_run_gc(0, net, false);
		idev = in6_dev_get(dev);
		if (!idev)
			break;
		if (idev->cnf.ndisc_notify)
			ndisc_send_unsol_na(dev);
		in6_dev_put(idev);
		break;
	case NETDEV_DOWN:
		neigh_ifdown(&nd_tbl, dev);
		fib6_run_gc(0, net, false);
		break;
	case NETDEV_NOTIFY_PEERS:
		ndisc_send_unsol_na(dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ndisc_netdev_notifier = {
	.notifier_call = ndisc_netdev_event,
	.next = nullptr,
	.priority = 0,
};

// ---- per-namespace state and start-up ---------------------------------------------------------

static int ndisc_net_init(struct net *net)
{
	struct ipv6_pinfo *np;
	struct sock *sk;
	int err;

	err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
	if (err < 0) {
		pr_err_ratelimited("NDISC: Failed to initialize the control socket (err %d)\n", err);
		return err;
	}
	net->ipv6.ndisc_sk = sk;
	np = inet6_sk(sk);
	np->hop_limit = 255;
	// Our own multicast solicitations must not come back to us.
	np->mc_loop = 0;
	return 0;
}

static void ndisc_net_exit(struct net *net)
{
	if (net->ipv6.ndisc_sk)
		sk_release_kernel(net->ipv6.ndisc_sk);
	net->ipv6.ndisc_sk = nullptr;
}

static struct pernet_operations ndisc_net_ops = {
	.list = {},
	.init = ndisc_net_init,
	.exit = ndisc_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init ndisc_init(void)
{
	int err;

	err = register_pernet_subsys(&ndisc_net_ops);
	if (err)
		return err;
	neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
	err = neigh_sysctl_register(nullptr, &nd_tbl.parms, ndisc_ifinfo_sysctl_change);
	if (err) {
		unregister_pernet_subsys(&ndisc_net_ops);
		return err;
	}
	return 0;
}

int __init ndisc_late_init(void)
{
	return register_netdevice_notifier(&ndisc_netdev_notifier);
}

void ndisc_late_cleanup(void)
{
	unregister_netdevice_notifier(&ndisc_netdev_notifier);
}

void ndisc_cleanup(void)
{
	neigh_sysctl_unregister(&nd_tbl.parms);
	neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
	unregister_pernet_subsys(&ndisc_net_ops);
}
