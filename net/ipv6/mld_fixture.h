// Test fixture of the listener-discovery and source-filter suites (test image only): on the
// neighbour-discovery test device, listener messages taken apart as the device sent them,
// queries and reports "received" through the whole IPv6 receive path (with the hop-by-hop
// router alert a querier puts in), socket options set and read as user space does, and the
// protocol state put back between cases.
#pragma once
#include "ndisc_fixture.h"
#include "mcast_internal.h"
#include <net/mld.h>
#include <net/sock.h>
#include <norvo/net.h>
#include <norvo/in.h>
#include <norvo/in6.h>
#include <norvo/ipv6_sockopt.h>
#include <norvo/timer.h>
#include <asm/uaccess.h>
#include "../core/net_testkit.h"

static const struct in6_addr mldt_ll_querier = NDT_IN6(0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99);
static const struct in6_addr mldt_all_nodes = NDT_IN6(0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
static const struct in6_addr mldt_all_routers = NDT_IN6(0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
static const struct in6_addr mldt_all_mcr = NDT_IN6(0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16);

// Groups and sources of the cases: each group belongs to one case.
#define MLDT_GROUP(n) NDT_IN6(0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4d, 0, (n))
#define MLDT_SRC(n) NDT_IN6(0x20, 0x01, 0x0d, 0xb8, 0, 0x5c, 0, 0, 0, 0, 0, 0, 0, 0, (u8)((n) >> 8), (u8)(n))

// A listener message the device sent, taken apart.
struct mldt_msg {
	u8 eth_dst[ETH_ALEN];
	struct ipv6hdr ip6;
	u8 hbh[8];
	u8 body[1600]; // the ICMPv6 message
	int len;       // of body
	int pkt_len;   // of the IPv6 packet
	bool csum_ok;
};

// The oldest listener message of that ICMPv6 type (any for -1) the device sent; the frames
// before it are dropped.
static inline bool mldt_take(struct net_device *dev, int type, struct mldt_msg *m)
{
	const unsigned int hdrs = ETH_HLEN + sizeof(struct ipv6hdr) + 8;
	struct sk_buff *skb;

	while ((skb = netkit_take(dev)) != nullptr) {
		const u8 *d = skb->data;
		bool match = false;

		if (!skb_is_nonlinear(skb) && skb->len >= hdrs + 4 && d[12] == 0x86 && d[13] == 0xdd &&
		    d[ETH_HLEN + 6] == NEXTHDR_HOP && d[ETH_HLEN + 40] == IPPROTO_ICMPV6) {
			memset(m, 0, sizeof(*m));
			memcpy(m->eth_dst, d, ETH_ALEN);
			memcpy(&m->ip6, d + ETH_HLEN, sizeof(m->ip6));
			memcpy(m->hbh, d + ETH_HLEN + sizeof(struct ipv6hdr), 8);
			m->pkt_len = (int)skb->len - ETH_HLEN;
			m->len = (int)(skb->len - hdrs);
			if (m->len > (int)sizeof(m->body))
				m->len = sizeof(m->body);
			memcpy(m->body, d + hdrs, (size_t)m->len);
			m->csum_ok = csum_ipv6_magic(&m->ip6.saddr, &m->ip6.daddr, (u32)m->len,
						     IPPROTO_ICMPV6, csum_partial(m->body, m->len, 0)) == 0;
			match = type < 0 || m->body[0] == type;
		}
		kfree_skb(skb);
		if (match)
			return true;
	}
	return false;
}

// Waits up to ms of guest time for such a message.
static inline bool mldt_wait(struct net_device *dev, int type, struct mldt_msg *m, int ms = 3000)
{
	for (int waited = 0;; waited += 10) {
		if (mldt_take(dev, type, m))
			return true;
		if (waited >= ms)
			return false;
		msleep(10);
	}
}

// One group record of a version-2 report.
struct mldt_rec {
	int type;
	int nsrcs;
	const struct in6_addr *srcs; // into the message
};

// The first record of group g (and of type, unless 0) in report m; false when there is none or
// the report is malformed.
static inline bool mldt_find(const struct mldt_msg *m, const struct in6_addr *g, int type,
			     struct mldt_rec *r)
{
	if (m->len < 8 || m->body[0] != ICMPV6_MLD2_REPORT)
		return false;
	int ngrec = (m->body[6] << 8) | m->body[7];
	int off = 8;

	for (int i = 0; i < ngrec; i++) {
		if (off + 20 > m->len)
			return false;
		const u8 *rec = m->body + off;
		int nsrcs = (rec[2] << 8) | rec[3];

		if (off + 20 + 16 * nsrcs > m->len)
			return false;
		if (!memcmp(rec + 4, g, 16) && (type == 0 || rec[0] == type)) {
			r->type = rec[0];
			r->nsrcs = nsrcs;
			r->srcs = (const struct in6_addr *)(rec + 20);
			return true;
		}
		off += 20 + 16 * nsrcs + 4 * rec[1];
	}
	return false;
}

// Waits for a report holding a record of group g and type whose sources are exactly want[n]
// (in any order); the reports before it are dropped.
static inline bool mldt_wait_rec(struct net_device *dev, const struct in6_addr *g, int type,
				 const struct in6_addr *want, int n, int ms = 3000)
{
	static struct mldt_msg m;
	struct mldt_rec r;

	for (int waited = 0; waited <= ms; waited += 10) {
		while (mldt_take(dev, ICMPV6_MLD2_REPORT, &m)) {
			if (!mldt_find(&m, g, type, &r) || r.nsrcs != n)
				continue;
			int found = 0;

			for (int i = 0; i < n; i++)
				for (int j = 0; j < r.nsrcs; j++)
					if (ipv6_addr_equal(&want[i], &r.srcs[j])) {
						found++;
						break;
					}
			if (found == n)
				return true;
		}
		msleep(10);
	}
	return false;
}

// A query or report as a neighbour sends it: router alert with value ra (none for -1).
struct mldt_in {
	struct in6_addr saddr, daddr;
	u8 hop_limit;
	int ra;
	const u8 *msg;
	int len;
};

static inline void mldt_deliver(struct net_device *dev, const struct mldt_in *q)
{
	unsigned int hbh = q->ra >= 0 ? 8 : 0;
	struct sk_buff *skb =
		alloc_skb(NET_SKB_PAD + ETH_HLEN + sizeof(struct ipv6hdr) + hbh + (unsigned int)q->len,
			  GFP_KERNEL);

	if (!skb)
		return;
	skb_reserve(skb, NET_SKB_PAD);
	struct ethhdr *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);

	ipv6_eth_mc_map(&q->daddr, eth->h_dest);
	memcpy(eth->h_source, ndt_peer_mac, ETH_ALEN);
	eth->h_proto = htons(ETH_P_IPV6);
	struct ipv6hdr *ip6 = (struct ipv6hdr *)skb_put(skb, sizeof(*ip6));

	memset(ip6, 0, sizeof(*ip6));
	ip6_flow_hdr(ip6, 0, 0);
	ip6->payload_len = htons((u16)(hbh + (unsigned int)q->len));
	ip6->nexthdr = hbh ? NEXTHDR_HOP : IPPROTO_ICMPV6;
	ip6->hop_limit = q->hop_limit;
	ip6->saddr = q->saddr;
	ip6->daddr = q->daddr;
	if (hbh) {
		u8 *h = (u8 *)skb_put(skb, 8);
		const u8 opt[8] = { IPPROTO_ICMPV6, 0, 5, 2, (u8)(q->ra >> 8), (u8)q->ra, 1, 0 };

		memcpy(h, opt, 8);
	}
	u8 *msg = (u8 *)skb_put(skb, (unsigned int)q->len);

	memcpy(msg, q->msg, (size_t)q->len);
	if (q->len >= 4) {
		msg[2] = msg[3] = 0;
		__sum16 c = csum_ipv6_magic(&q->saddr, &q->daddr, (u32)q->len, IPPROTO_ICMPV6,
					    csum_partial(msg, q->len, 0));

		memcpy(msg + 2, &c, 2);
	}
	skb->protocol = eth_type_trans(skb, dev);
	skb_reset_network_header(skb);
	local_bh_disable();
	ipv6_rcv(skb, dev, nullptr, dev);
	local_bh_enable();
}

// A query: version 1 (24 bytes) when v2 is false, else version 2 with nsrcs announced and
// present of them given. Returns the length.
static inline int mldt_query(u8 *buf, const struct in6_addr *group, u16 mrc, bool v2 = true,
			     u8 qrv = 2, u8 qqic = 125, int nsrcs = 0,
			     const struct in6_addr *srcs = nullptr, int present = -1)
{
	memset(buf, 0, 28);
	buf[0] = ICMPV6_MGM_QUERY;
	buf[4] = (u8)(mrc >> 8);
	buf[5] = (u8)mrc;
	if (group)
		memcpy(buf + 8, group, 16);
	if (!v2)
		return 24;
	buf[24] = qrv & 7;
	buf[25] = qqic;
	buf[26] = (u8)(nsrcs >> 8);
	buf[27] = (u8)nsrcs;
	if (present < 0)
		present = nsrcs;
	for (int i = 0; i < present; i++)
		memcpy(buf + 28 + 16 * i, &srcs[i], 16);
	return 28 + 16 * present;
}

// A proper query from a link-local querier to dst.
static inline void mldt_send_query(struct net_device *dev, const struct in6_addr *dst,
				   const u8 *msg, int len)
{
	struct mldt_in q = { mldt_ll_querier, *dst, 1, 0, msg, len };

	mldt_deliver(dev, &q);
}

// Puts the protocol back as set-up leaves it: version 2, default variables, no pending
// reports or left groups, nothing sent.
static inline void mldt_reset(struct ndt_fx *fx)
{
	struct inet6_dev *idev = fx->idev;

	rtnl_lock();
	idev->cnf.force_mld_version = 0;
	local_bh_disable();
	mld_stop_dev_timers(idev);
	ipv6_mc_reset(idev);
	local_bh_enable();
	rtnl_unlock();
	mld_clear_delrec(idev);
	read_lock_bh(&idev->lock);
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next) {
		spin_lock_bh(&mc->mca_lock);
		igmp6_group_stop_timer(mc);
		mc->mca_crcount = 0;
		mc->mca_flags &= ~MAF_GSQUERY;
		for (struct ip6_sf_list *psf = mc->mca_sources; psf; psf = psf->sf_next)
			psf->sf_crcount = 0;
		spin_unlock_bh(&mc->mca_lock);
	}
	read_unlock_bh(&idev->lock);
	netkit_flush(fx->dev);
}

// Waits until no change report is pending, then forgets what was sent.
static inline void mldt_settle(struct ndt_fx *fx)
{
	for (int i = 0; i < 500; i++) {
		if (!READ_ONCE(fx->idev->mc_ifc_count) && !timer_pending(&fx->idev->mc_ifc_timer))
			break;
		msleep(10);
	}
	msleep(20);
	netkit_flush(fx->dev);
}

// The interface's group record (no reference taken: the case holds the group).
static inline struct ifmcaddr6 *mldt_group(struct inet6_dev *idev, const struct in6_addr *g)
{
	struct ifmcaddr6 *mc;

	read_lock_bh(&idev->lock);
	for (mc = idev->mc_list; mc && !ipv6_addr_equal(&mc->mca_addr, g); mc = mc->next)
		;
	read_unlock_bh(&idev->lock);
	return mc;
}

static inline bool mldt_tomb_has(struct inet6_dev *idev, const struct in6_addr *g)
{
	bool found = false;

	spin_lock_bh(&idev->mc_lock);
	for (struct ifmcaddr6 *pmc = idev->mc_tomb; pmc; pmc = pmc->next)
		if (ipv6_addr_equal(&pmc->mca_addr, g))
			found = true;
	spin_unlock_bh(&idev->mc_lock);
	return found;
}

// ---- sockets as user space uses them ----------------------------------------------------------

namespace {
struct mldt_kernel_ds {
	mm_segment_t old;

	mldt_kernel_ds() : old(get_fs()) { set_fs(KERNEL_DS); }
	~mldt_kernel_ds() { set_fs(old); }
};
}  // namespace

static inline struct socket *mldt_socket(struct ktest *t)
{
	// Raw ICMPv6: the datagram socket whose options this tree has on every build.
	return netkit_socket(t, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
}

static inline int mldt_setsockopt(struct socket *s, int opt, const void *v, unsigned int len)
{
	mldt_kernel_ds ds;

	return s->ops->setsockopt(s, SOL_IPV6, opt, (char __user *)v, len);
}

static inline int mldt_getsockopt(struct socket *s, int opt, void *v, int *len)
{
	mldt_kernel_ds ds;

	return s->ops->getsockopt(s, SOL_IPV6, opt, (char __user *)v, (int __user *)len);
}

static inline void mldt_storage(struct __kernel_sockaddr_storage *ss, const struct in6_addr *a)
{
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)ss;

	memset(ss, 0, sizeof(*ss));
	sin6->sin6_family = AF_INET6;
	sin6->sin6_addr = *a;
}

static inline int mldt_group_opt(struct socket *s, int opt, int ifindex, const struct in6_addr *g)
{
	struct group_req req;

	memset(&req, 0, sizeof(req));
	req.gr_interface = (u32)ifindex;
	mldt_storage(&req.gr_group, g);
	return mldt_setsockopt(s, opt, &req, sizeof(req));
}

static inline int mldt_source_opt(struct socket *s, int opt, int ifindex, const struct in6_addr *g,
				  const struct in6_addr *src)
{
	struct group_source_req req;

	memset(&req, 0, sizeof(req));
	req.gsr_interface = (u32)ifindex;
	mldt_storage(&req.gsr_group, g);
	mldt_storage(&req.gsr_source, src);
	return mldt_setsockopt(s, opt, &req, sizeof(req));
}

// A group_filter of n sources (caller frees).
static inline struct group_filter *mldt_filter(int ifindex, const struct in6_addr *g, u32 mode,
					       const struct in6_addr *srcs, unsigned int n)
{
	struct group_filter *gf = (struct group_filter *)kzalloc(GROUP_FILTER_SIZE(n ? n : 1), GFP_KERNEL);

	if (!gf)
		return nullptr;
	gf->gf_interface = (u32)ifindex;
	mldt_storage(&gf->gf_group, g);
	gf->gf_fmode = mode;
	gf->gf_numsrc = n;
	for (unsigned int i = 0; i < n; i++)
		mldt_storage(&gf->gf_slist[i], &srcs[i]);
	return gf;
}

static inline int mldt_users(struct inet6_dev *idev, const struct in6_addr *g)
{
	int users = 0;

	read_lock_bh(&idev->lock);
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
		if (ipv6_addr_equal(&mc->mca_addr, g))
			users = mc->mca_users;
	read_unlock_bh(&idev->lock);
	return users;
}
