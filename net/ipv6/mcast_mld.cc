// Multicast listener discovery, listener side (versions 1 and 2): answers to queries, the
// announcements of joins, leaves and filter changes with their retransmissions, the initial
// report once an address is usable, and the fall-back to version 1 while a version-1 querier
// is heard.
//
// Trust boundary: igmp6_event_query and igmp6_event_report read messages from the wire; every
// field is pulled into the linear part before it is read, and the pointers into the packet are
// taken again after each pull (a pull may move the data).
//
// Locking: an interface's groups are walked under its inet6_dev lock held for reading; a
// group's counts, flags, sources and timer are guarded by its mca_lock; the left-group records
// (mc_tomb) and everything hanging from them by the interface's mc_lock, which is never taken
// with the inet6_dev lock or a group lock held by the same path that takes it first. The
// interface counters (mc_ifc_count, mc_dad_count, mc_gq_running) and protocol variables are
// single bytes and words written from process and softirq context without a lock, as the
// protocol tolerates a lost update (the next query or change repairs it). A pending interface
// timer holds an inet6_dev reference; a pending group timer a reference on its record.
#define pr_fmt(fmt) "IPv6: " fmt
#include "mcast_internal.h"
#include <net/mld.h>
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/icmpv6.h>
#include <norvo/netfilter.h>
#include <norvo/netdevice.h>
#include <norvo/if_ether.h>
#include <norvo/if_packet.h>
#include <norvo/jiffies.h>
#include <norvo/random.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/checksum.h>
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>

static constexpr u32 MLD_PRIO_CONTROL = 7;
// The largest report buffer: a larger MTU still gets packets of this size.
static constexpr unsigned int MLD_MAX_SKB_SIZE = 3904;
static constexpr unsigned int MLD_HBH_LEN = 8;
static constexpr unsigned int MLD_V1_QUERY_LEN = sizeof(struct mld_msg);
static constexpr unsigned int MLD_V2_QUERY_LEN_MIN = sizeof(struct mld2_query);
// A version-2 query read as version 1: its code is milliseconds only below this.
static constexpr unsigned long MLD_V1_MRD_MAX_COMPAT = 32767;
static constexpr unsigned long MLD_QI_DEFAULT = 125 * HZ;
static constexpr unsigned long MLD_QRI_DEFAULT = 10 * HZ;

static const struct in6_addr mld2_all_mcr = MLD2_ALL_MCR_INIT;

// Hop-by-hop header of every listener message: next header ICMPv6, router alert with value 0
// (listener discovery), PadN of length 0 to fill the 8 bytes.
static const u8 mld_hbh[MLD_HBH_LEN] = {
	IPPROTO_ICMPV6, 0, IPV6_TLV_ROUTERALERT, 2, 0, 0, IPV6_TLV_PADN, 0,
};

// ---- version and variables --------------------------------------------------------------------

static int mld_forced_version(const struct inet6_dev *idev)
{
	int all = READ_ONCE(dev_net(idev->dev)->ipv6.devconf_all->force_mld_version);

	return all ? all : READ_ONCE(idev->cnf.force_mld_version);
}

bool mld_in_v1_mode(const struct inet6_dev *idev)
{
	switch (mld_forced_version(idev)) {
	case 1:
		return true;
	case 2:
		return false;
	}
	unsigned long seen = READ_ONCE(idev->mc_v1_seen);

	return seen && time_before(jiffies, seen);
}

static bool mld_v2_forced(const struct inet6_dev *idev)
{
	return mld_forced_version(idev) == 2;
}

static unsigned long unsolicited_report_interval(const struct inet6_dev *idev)
{
	long iv = mld_in_v1_mode(idev) ? READ_ONCE(idev->cnf.mldv1_unsolicited_report_interval)
				       : READ_ONCE(idev->cnf.mldv2_unsolicited_report_interval);

	return iv > 0 ? (unsigned long)iv : 1;
}

static unsigned char mld_sysctl_qrv(void)
{
	int qrv = READ_ONCE(sysctl_mld_qrv);

	return (unsigned char)clamp(qrv, 1, 255);
}

void ipv6_mc_reset(struct inet6_dev *idev)
{
	idev->mc_qrv = mld_sysctl_qrv();
	idev->mc_qi = MLD_QI_DEFAULT;
	idev->mc_qri = MLD_QRI_DEFAULT;
	idev->mc_v1_seen = 0;
	idev->mc_maxdelay = unsolicited_report_interval(idev);
}

// ---- timers -----------------------------------------------------------------------------------

static void mld_gq_start_timer(struct inet6_dev *idev)
{
	unsigned long tv = prandom_u32() % max(idev->mc_maxdelay, 1UL);

	idev->mc_gq_running = 1;
	if (!mod_timer(&idev->mc_gq_timer, jiffies + tv + 2))
		in6_dev_hold(idev);
}

static void mld_gq_stop_timer(struct inet6_dev *idev)
{
	idev->mc_gq_running = 0;
	if (del_timer(&idev->mc_gq_timer))
		__in6_dev_put(idev);
}

static void mld_ifc_start_timer(struct inet6_dev *idev, unsigned long delay)
{
	unsigned long tv = prandom_u32() % max(delay, 1UL);

	if (!mod_timer(&idev->mc_ifc_timer, jiffies + tv + 2))
		in6_dev_hold(idev);
}

static void mld_ifc_stop_timer(struct inet6_dev *idev)
{
	idev->mc_ifc_count = 0;
	if (del_timer(&idev->mc_ifc_timer))
		__in6_dev_put(idev);
}

static void mld_dad_start_timer(struct inet6_dev *idev, unsigned long delay)
{
	unsigned long tv = prandom_u32() % max(delay, 1UL);

	if (!mod_timer(&idev->mc_dad_timer, jiffies + tv + 2))
		in6_dev_hold(idev);
}

static void mld_dad_stop_timer(struct inet6_dev *idev)
{
	idev->mc_dad_count = 0;
	if (del_timer(&idev->mc_dad_timer))
		__in6_dev_put(idev);
}

void mld_stop_dev_timers(struct inet6_dev *idev)
{
	mld_ifc_stop_timer(idev);
	mld_gq_stop_timer(idev);
	mld_dad_stop_timer(idev);
}

void igmp6_group_stop_timer(struct ifmcaddr6 *mc)
{
	if (del_timer(&mc->mca_timer))
		atomic_dec(&mc->mca_refcnt);
	mc->mca_flags &= ~MAF_TIMER_RUNNING;
}

// ---- sending ----------------------------------------------------------------------------------

// The IPv6 header (hop limit from the control socket) and the hop-by-hop header at the tail.
static void mld_put_headers(struct sk_buff *skb, struct sock *sk, const struct in6_addr *saddr,
			    const struct in6_addr *daddr, unsigned int payload_len)
{
	struct ipv6hdr *hdr;

	skb_reset_network_header(skb);
	hdr = (struct ipv6hdr *)skb_put(skb, sizeof(*hdr));
	ip6_flow_hdr(hdr, 0, 0);
	hdr->payload_len = htons((u16)payload_len);
	hdr->nexthdr = NEXTHDR_HOP;
	hdr->hop_limit = (u8)inet6_sk(sk)->hop_limit;
	hdr->saddr = *saddr;
	hdr->daddr = *daddr;
	memcpy(skb_put(skb, MLD_HBH_LEN), mld_hbh, MLD_HBH_LEN);
	skb_set_transport_header(skb, (int)skb->len);
}

// A link-local source that is not tentative, else :: (a report must go out before one exists).
static void mld_source(struct net_device *dev, struct in6_addr *saddr)
{
	if (ipv6_get_lladdr(dev, saddr, ADDRF_TENTATIVE))
		*saddr = in6addr_any;
}

// Routes the finished packet (data at its IPv6 header) out of its device and counts it.
static void mld_output(struct sk_buff *skb, u8 type)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	struct sock *sk = net->ipv6.igmp_sk;
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	unsigned int len = skb->len;
	struct inet6_dev *idev;
	struct dst_entry *dst;
	struct flowi6 fl6;
	int err;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUTPKTS, len);
	icmpv6_flow_init(sk, &fl6, type, &hdr->saddr, &hdr->daddr, dev->ifindex);
	dst = icmp6_dst_alloc(dev, &fl6);
	if (IS_ERR(dst)) {
		kfree_skb(skb);
		err = (int)PTR_ERR(dst);
		goto out;
	}
	skb_dst_set(skb, dst);
	err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, sk, skb, nullptr, dev, dst_output_sk);
out:
	if (!err) {
		ICMP6MSGOUT_INC_STATS(net, idev, type);
		ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTMSGS);
		IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUTMCASTPKTS, len);
	} else {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
	}
	rcu_read_unlock();
}

// A version-1 report (to the group) or done (to all routers) for group addr.
static void igmp6_send(const struct in6_addr *addr, struct net_device *dev, u8 type)
{
	struct net *net = dev_net(dev);
	struct sock *sk = net->ipv6.igmp_sk;
	const struct in6_addr *daddr;
	unsigned int hlen = ll_reserved_space(dev);
	unsigned int tlen = dev->needed_tailroom;
	unsigned int payload_len = MLD_HBH_LEN + sizeof(struct mld_msg);
	struct in6_addr saddr;
	struct sk_buff *skb;
	struct mld_msg *msg;
	int err;

	if (!sk)
		return;
	daddr = type == ICMPV6_MGM_REDUCTION ? &in6addr_linklocal_allrouters : addr;
	skb = sock_alloc_send_skb(sk, hlen + sizeof(struct ipv6hdr) + payload_len + tlen, 1, &err);
	if (!skb) {
		rcu_read_lock();
		IP6_INC_STATS(net, __in6_dev_get(dev), IPSTATS_MIB_OUTDISCARDS);
		rcu_read_unlock();
		return;
	}
	skb->priority = MLD_PRIO_CONTROL;
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;
	skb_reserve(skb, (int)hlen);
	mld_source(dev, &saddr);
	mld_put_headers(skb, sk, &saddr, daddr, payload_len);
	msg = (struct mld_msg *)skb_put(skb, sizeof(*msg));
	memset(msg, 0, sizeof(*msg));
	msg->mld_hdr.icmp6_type = type;
	msg->mld_mca = *addr;
	msg->mld_hdr.icmp6_cksum = csum_ipv6_magic(&saddr, daddr, sizeof(*msg), IPPROTO_ICMPV6,
						   csum_partial(msg, sizeof(*msg), 0));
	mld_output(skb, type);
}

// Room left in a version-2 report: its tail room, but never past the MTU it is built for.
static int mld_room(const struct sk_buff *skb, unsigned int mtu)
{
	if (!skb)
		return 0;
	int by_mtu = (int)mtu - (int)skb->len;
	int by_buf = (int)skb_tailroom(skb) - (int)skb->dev->needed_tailroom;

	return max(0, min(by_mtu, by_buf));
}

static struct mld2_report *mld_report_hdr(const struct sk_buff *skb)
{
	return (struct mld2_report *)skb_transport_header(skb);
}

// A new version-2 report with no records yet, or null when none can be had now.
static struct sk_buff *mld_newpack(struct inet6_dev *idev, unsigned int mtu)
{
	struct net_device *dev = idev->dev;
	struct sock *sk = dev_net(dev)->ipv6.igmp_sk;
	unsigned int hlen = ll_reserved_space(dev);
	unsigned int tlen = dev->needed_tailroom;
	unsigned int size = min(mtu + hlen + tlen, MLD_MAX_SKB_SIZE);
	struct in6_addr saddr;
	struct mld2_report *pmr;
	struct sk_buff *skb;
	int err;

	if (!sk)
		return nullptr;
	skb = sock_alloc_send_skb(sk, size, 1, &err);
	if (!skb)
		return nullptr;
	skb->priority = MLD_PRIO_CONTROL;
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;
	skb_reserve(skb, (int)hlen);
	mld_source(dev, &saddr);
	mld_put_headers(skb, sk, &saddr, &mld2_all_mcr, 0);
	pmr = (struct mld2_report *)skb_put(skb, sizeof(*pmr));
	memset(pmr, 0, sizeof(*pmr));
	pmr->mld2r_hdr.icmp6_type = ICMPV6_MLD2_REPORT;
	return skb;
}

static void mld_sendpack(struct sk_buff *skb)
{
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct mld2_report *pmr = mld_report_hdr(skb);
	unsigned int mldlen = (unsigned int)(skb_tail_pointer(skb) - skb_transport_header(skb));

	hdr->payload_len = htons((u16)(skb->len - sizeof(*hdr)));
	pmr->mld2r_hdr.icmp6_cksum = 0;
	pmr->mld2r_hdr.icmp6_cksum = csum_ipv6_magic(&hdr->saddr, &hdr->daddr, mldlen,
						     IPPROTO_ICMPV6, csum_partial(pmr, (int)mldlen, 0));
	mld_output(skb, ICMPV6_MLD2_REPORT);
}

static struct sk_buff *add_grhead(struct sk_buff *skb, struct ifmcaddr6 *pmc, int type,
				  struct mld2_grec **ppgr, unsigned int mtu)
{
	struct mld2_report *pmr;
	struct mld2_grec *pgr;

	if (!skb)
		skb = mld_newpack(pmc->idev, mtu);
	if (!skb)
		return nullptr;
	pgr = (struct mld2_grec *)skb_put(skb, sizeof(*pgr));
	pgr->grec_type = (u8)type;
	pgr->grec_auxwords = 0;
	pgr->grec_nsrcs = 0;
	pgr->grec_mca = pmc->mca_addr;
	pmr = mld_report_hdr(skb);
	*mld2_report_ngrec(pmr) = htons((u16)(ntohs(*mld2_report_ngrec(pmr)) + 1));
	*ppgr = pgr;
	return skb;
}

// IPv6's side of building the shared version-2 group records.
struct mld_report_family : mld_filter_family {
	using grec = struct mld2_grec;

	static constexpr unsigned int min_report_mtu = sizeof(struct ipv6hdr) + MLD_HBH_LEN +
						       sizeof(struct mld2_report) +
						       sizeof(struct mld2_grec);

	static bool reportable(const group *g) { return !(g->mca_flags & MAF_NOREPORT); }
	static unsigned int report_mtu(const group *g) { return READ_ONCE(g->idev->dev->mtu); }
	static int room(const struct sk_buff *skb, unsigned int mtu) { return mld_room(skb, mtu); }
	static __be16 ngrec(const struct sk_buff *skb)
	{
		return *mld2_report_ngrec(mld_report_hdr(skb));
	}
	static struct sk_buff *newpack(group *g, unsigned int mtu) { return mld_newpack(g->idev, mtu); }
	static void sendpack(struct sk_buff *skb) { mld_sendpack(skb); }
	static struct sk_buff *add_grhead(struct sk_buff *skb, group *g, int type, grec **ppgr,
					  unsigned int mtu)
	{
		return ::add_grhead(skb, g, type, ppgr, mtu);
	}
	static unsigned char &crcount(group *g) { return g->mca_crcount; }
	static void clear_gsquery(group *g) { g->mca_flags &= ~MAF_GSQUERY; }
};
using mld_report = mcast_filter<mld_report_family>;

static struct sk_buff *add_grec(struct sk_buff *skb, struct ifmcaddr6 *pmc, int type,
				bool gdeleted, bool sdeleted, bool crsend)
{
	return mld_report::add_grec(skb, pmc, type, gdeleted, sdeleted, crsend);
}

static int mld_current_type(const struct ifmcaddr6 *pmc)
{
	return pmc->mca_sfcount[MCAST_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
}

// A current-state report for one group, or for every group of the interface.
static void mld_send_report(struct inet6_dev *idev, struct ifmcaddr6 *pmc)
{
	struct sk_buff *skb = nullptr;

	read_lock_bh(&idev->lock);
	if (!pmc) {
		for (pmc = idev->mc_list; pmc; pmc = pmc->next) {
			spin_lock_bh(&pmc->mca_lock);
			skb = add_grec(skb, pmc, mld_current_type(pmc), false, false, false);
			spin_unlock_bh(&pmc->mca_lock);
		}
	} else {
		spin_lock_bh(&pmc->mca_lock);
		skb = add_grec(skb, pmc, mld_current_type(pmc), false, false, false);
		spin_unlock_bh(&pmc->mca_lock);
	}
	read_unlock_bh(&idev->lock);
	if (skb)
		mld_sendpack(skb);
}

static void mld_delrec_free(struct ifmcaddr6 *pmc)
{
	ip6_sf_list_free(pmc->mca_tomb);
	ip6_sf_list_free(pmc->mca_sources);
	in6_dev_put(pmc->idev);
	kfree(pmc);
}

// A left group whose last report is sent.
static void mld_delrec_put(struct ifmcaddr6 *pmc)
{
	in6_dev_put(pmc->idev);
	kfree(pmc);
}

// One state-change report: left groups first, then the changes of the joined ones.
static void mld_send_cr(struct inet6_dev *idev)
{
	struct ifmcaddr6 *pmc;
	struct sk_buff *skb = nullptr;

	spin_lock_bh(&idev->mc_lock);
	skb = mld_report::cr_left_all(skb, &idev->mc_tomb, mld_delrec_put);
	spin_unlock_bh(&idev->mc_lock);

	read_lock_bh(&idev->lock);
	for (pmc = idev->mc_list; pmc; pmc = pmc->next) {
		spin_lock_bh(&pmc->mca_lock);
		skb = mld_report::cr_joined(skb, pmc);
		spin_unlock_bh(&pmc->mca_lock);
	}
	read_unlock_bh(&idev->lock);
	if (skb)
		mld_sendpack(skb);
}

// After address completion: every group's filter as a change record, even without sources.
static void mld_send_initial_cr(struct inet6_dev *idev)
{
	struct sk_buff *skb = nullptr;
	struct ifmcaddr6 *pmc;

	if (mld_in_v1_mode(idev))
		return;
	read_lock_bh(&idev->lock);
	for (pmc = idev->mc_list; pmc; pmc = pmc->next) {
		spin_lock_bh(&pmc->mca_lock);
		int type = pmc->mca_sfcount[MCAST_EXCLUDE] ? MLD2_CHANGE_TO_EXCLUDE
							   : MLD2_CHANGE_TO_INCLUDE;

		skb = add_grec(skb, pmc, type, false, false, true);
		spin_unlock_bh(&pmc->mca_lock);
	}
	read_unlock_bh(&idev->lock);
	if (skb)
		mld_sendpack(skb);
}

// ---- timer handlers ---------------------------------------------------------------------------

static void mld_gq_timer_expire(unsigned long data)
{
	struct inet6_dev *idev = (struct inet6_dev *)data;

	idev->mc_gq_running = 0;
	mld_send_report(idev, nullptr);
	in6_dev_put(idev);
}

static void mld_ifc_timer_expire(unsigned long data)
{
	struct inet6_dev *idev = (struct inet6_dev *)data;

	mld_send_cr(idev);
	if (idev->mc_ifc_count) {
		idev->mc_ifc_count--;
		if (idev->mc_ifc_count)
			mld_ifc_start_timer(idev, idev->mc_maxdelay);
	}
	in6_dev_put(idev);
}

static void mld_dad_timer_expire(unsigned long data)
{
	struct inet6_dev *idev = (struct inet6_dev *)data;

	mld_send_initial_cr(idev);
	if (idev->mc_dad_count) {
		idev->mc_dad_count--;
		if (idev->mc_dad_count)
			mld_dad_start_timer(idev, idev->mc_maxdelay);
	}
	in6_dev_put(idev);
}

static void igmp6_timer_handler(unsigned long data)
{
	struct ifmcaddr6 *ma = (struct ifmcaddr6 *)data;

	if (mld_in_v1_mode(ma->idev))
		igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REPORT);
	else
		mld_send_report(ma->idev, ma);

	spin_lock(&ma->mca_lock);
	ma->mca_flags |= MAF_LAST_REPORTER;
	ma->mca_flags &= ~MAF_TIMER_RUNNING;
	spin_unlock(&ma->mca_lock);
	ma_put(ma);
}

void mld_group_init(struct ifmcaddr6 *mc)
{
	setup_timer(&mc->mca_timer, igmp6_timer_handler, (unsigned long)mc);
}

void mld_dev_timers_init(struct inet6_dev *idev)
{
	setup_timer(&idev->mc_gq_timer, mld_gq_timer_expire, (unsigned long)idev);
	setup_timer(&idev->mc_ifc_timer, mld_ifc_timer_expire, (unsigned long)idev);
	setup_timer(&idev->mc_dad_timer, mld_dad_timer_expire, (unsigned long)idev);
}

void mld_ifc_event(struct inet6_dev *idev)
{
	if (mld_in_v1_mode(idev))
		return;
	idev->mc_ifc_count = idev->mc_qrv;
	mld_ifc_start_timer(idev, 1);
}

void ipv6_mc_dad_complete(struct inet6_dev *idev)
{
	idev->mc_dad_count = idev->mc_qrv;
	if (idev->mc_dad_count) {
		mld_send_initial_cr(idev);
		idev->mc_dad_count--;
		if (idev->mc_dad_count)
			mld_dad_start_timer(idev, idev->mc_maxdelay);
	}
}

// ---- left groups ------------------------------------------------------------------------------

// Keeps a left group on the tomb so that change reports can announce it. Allocation failure
// only loses the announcement; the routers' own queries repair that.
static void mld_add_delrec(struct inet6_dev *idev, struct ifmcaddr6 *im)
{
	struct ifmcaddr6 *pmc = (struct ifmcaddr6 *)kzalloc(sizeof(*pmc), GFP_ATOMIC);

	if (!pmc)
		return;
	spin_lock_init(&pmc->mca_lock);
	spin_lock_bh(&im->mca_lock);
	pmc->idev = im->idev;
	in6_dev_hold(idev);
	pmc->mca_addr = im->mca_addr;
	pmc->mca_crcount = idev->mc_qrv;
	pmc->mca_sfmode = im->mca_sfmode;
	if (pmc->mca_sfmode == MCAST_INCLUDE) {
		pmc->mca_tomb = im->mca_tomb;
		pmc->mca_sources = im->mca_sources;
		im->mca_tomb = im->mca_sources = nullptr;
		for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
			psf->sf_crcount = pmc->mca_crcount;
	}
	spin_unlock_bh(&im->mca_lock);

	spin_lock_bh(&idev->mc_lock);
	pmc->next = idev->mc_tomb;
	idev->mc_tomb = pmc;
	spin_unlock_bh(&idev->mc_lock);
}

void mld_del_delrec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct ifmcaddr6 *pmc, *pmc_prev = nullptr;

	spin_lock_bh(&idev->mc_lock);
	for (pmc = idev->mc_tomb; pmc; pmc = pmc->next) {
		if (ipv6_addr_equal(&pmc->mca_addr, addr))
			break;
		pmc_prev = pmc;
	}
	if (pmc) {
		if (pmc_prev)
			pmc_prev->next = pmc->next;
		else
			idev->mc_tomb = pmc->next;
	}
	spin_unlock_bh(&idev->mc_lock);
	if (pmc)
		mld_delrec_free(pmc);
}

// Forgets every pending change: the left groups and the removed sources of the joined ones.
void mld_clear_delrec(struct inet6_dev *idev)
{
	struct ifmcaddr6 *pmc, *nextpmc;

	spin_lock_bh(&idev->mc_lock);
	pmc = idev->mc_tomb;
	idev->mc_tomb = nullptr;
	spin_unlock_bh(&idev->mc_lock);
	for (; pmc; pmc = nextpmc) {
		nextpmc = pmc->next;
		mld_delrec_free(pmc);
	}

	read_lock_bh(&idev->lock);
	for (pmc = idev->mc_list; pmc; pmc = pmc->next) {
		struct ip6_sf_list *psf;

		spin_lock_bh(&pmc->mca_lock);
		psf = pmc->mca_tomb;
		pmc->mca_tomb = nullptr;
		spin_unlock_bh(&pmc->mca_lock);
		ip6_sf_list_free(psf);
	}
	read_unlock_bh(&idev->lock);
}

// ---- joining and leaving ----------------------------------------------------------------------

void igmp6_join_group(struct ifmcaddr6 *ma)
{
	struct inet6_dev *idev = ma->idev;

	if (mld_in_v1_mode(idev)) {
		unsigned long delay;

		igmp6_send(&ma->mca_addr, idev->dev, ICMPV6_MGM_REPORT);
		delay = prandom_u32() % unsolicited_report_interval(idev);
		spin_lock_bh(&ma->mca_lock);
		// A report already scheduled keeps its time.
		if (del_timer(&ma->mca_timer)) {
			atomic_dec(&ma->mca_refcnt);
			delay = ma->mca_timer.expires - jiffies;
		}
		if (!mod_timer(&ma->mca_timer, jiffies + delay))
			atomic_inc(&ma->mca_refcnt);
		ma->mca_flags |= MAF_TIMER_RUNNING | MAF_LAST_REPORTER;
		spin_unlock_bh(&ma->mca_lock);
		return;
	}
	spin_lock_bh(&ma->mca_lock);
	ma->mca_crcount = idev->mc_qrv;
	spin_unlock_bh(&ma->mca_lock);
	mld_ifc_event(idev);
}

void igmp6_leave_group(struct ifmcaddr6 *ma)
{
	struct inet6_dev *idev = ma->idev;

	if (mld_in_v1_mode(idev)) {
		// Only the last listener to report says it is gone (RFC 2710 4).
		if (READ_ONCE(ma->mca_flags) & MAF_LAST_REPORTER)
			igmp6_send(&ma->mca_addr, idev->dev, ICMPV6_MGM_REDUCTION);
		return;
	}
	mld_add_delrec(idev, ma);
	mld_ifc_event(idev);
}

// ---- receiving --------------------------------------------------------------------------------

// A query asks for an answer within resptime: a report already due sooner keeps its time.
// Group lock held.
static void igmp6_group_queried(struct ifmcaddr6 *ma, unsigned long resptime)
{
	unsigned long delay = resptime;

	lockdep_assert_held(&ma->mca_lock);
	if (ipv6_addr_is_ll_all_nodes(&ma->mca_addr) ||
	    IPV6_ADDR_MC_SCOPE(&ma->mca_addr) < IPV6_ADDR_SCOPE_LINKLOCAL)
		return;
	if (del_timer(&ma->mca_timer)) {
		atomic_dec(&ma->mca_refcnt);
		delay = ma->mca_timer.expires - jiffies;
	}
	if (delay >= resptime)
		delay = prandom_u32() % resptime;
	if (!mod_timer(&ma->mca_timer, jiffies + delay))
		atomic_inc(&ma->mca_refcnt);
	ma->mca_flags |= MAF_TIMER_RUNNING;
}

// Exclude mode: an answer is due unless every queried source is excluded by all filters.
static bool mld_xmarksources(struct ifmcaddr6 *pmc, int nsrcs, const struct in6_addr *srcs)
{
	int scount = 0;

	for (struct ip6_sf_list *psf = pmc->mca_sources; psf && scount < nsrcs;
	     psf = psf->sf_next) {
		if (psf->sf_count[MCAST_INCLUDE] ||
		    pmc->mca_sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
			continue;
		for (int i = 0; i < nsrcs; i++) {
			if (ipv6_addr_equal(&srcs[i], &psf->sf_addr)) {
				scount++;
				break;
			}
		}
	}
	pmc->mca_flags &= ~MAF_GSQUERY;
	return scount != nsrcs;
}

// Marks the queried sources this host reports; whether an answer is due. Group lock held.
static bool mld_marksources(struct ifmcaddr6 *pmc, int nsrcs, const struct in6_addr *srcs)
{
	int scount = 0;

	lockdep_assert_held(&pmc->mca_lock);
	if (pmc->mca_sfmode == MCAST_EXCLUDE)
		return mld_xmarksources(pmc, nsrcs, srcs);
	for (struct ip6_sf_list *psf = pmc->mca_sources; psf && scount < nsrcs;
	     psf = psf->sf_next) {
		for (int i = 0; i < nsrcs; i++) {
			if (ipv6_addr_equal(&srcs[i], &psf->sf_addr)) {
				psf->sf_gsresp = 1;
				scount++;
				break;
			}
		}
	}
	if (!scount) {
		pmc->mca_flags &= ~MAF_GSQUERY;
		return false;
	}
	pmc->mca_flags |= MAF_GSQUERY;
	return true;
}

// Maximum response code: milliseconds below 32768, else a floating-point value.
static unsigned long mld2_mrc(const struct mld2_query *q)
{
	unsigned long code = ntohs(mld_max_delay(&q->mld2q_hdr));

	if (code < 32768)
		return code;
	return ((code & 0xfff) | 0x1000) << (((code >> 12) & 7) + 3);
}

// Querier's query interval code: seconds below 128, else a floating-point value.
static unsigned long mld2_qqi(const struct mld2_query *q)
{
	unsigned long code = q->mld2q_qqic;

	if (code < 128)
		return code;
	return ((code & 0x0f) | 0x10) << (((code >> 4) & 7) + 3);
}

static int mld_process_v1(struct inet6_dev *idev, const struct mld_msg *mld,
			  unsigned long *max_delay, bool v1_query)
{
	unsigned long md;

	if (mld_v2_forced(idev))
		return -EINVAL;
	md = ntohs(mld_max_delay(&mld->mld_hdr));
	// A version-2 querier unaware of our fall-back: only its plain milliseconds mean the same.
	if (!v1_query)
		md = min(md, MLD_V1_MRD_MAX_COMPAT);
	*max_delay = max(msecs_to_jiffies((unsigned int)md), 1UL);
	if (v1_query) {
		unsigned long seen = jiffies + idev->mc_qrv * idev->mc_qi + idev->mc_qri;

		WRITE_ONCE(idev->mc_v1_seen, seen ? seen : 1);
	}
	// A version-1 querier wants no change reports: the pending ones are dropped.
	mld_gq_stop_timer(idev);
	mld_ifc_stop_timer(idev);
	mld_clear_delrec(idev);
	return 0;
}

static void mld_process_v2(struct inet6_dev *idev, const struct mld2_query *mlh2,
			   unsigned long *max_delay)
{
	unsigned long mrc = mld2_mrc(mlh2);
	unsigned char min_qrv = (unsigned char)min(2, (int)mld_sysctl_qrv());

	*max_delay = max(msecs_to_jiffies((unsigned int)mrc), 1UL);
	idev->mc_maxdelay = *max_delay;
	if (MLD2_QRV(mlh2))
		idev->mc_qrv = MLD2_QRV(mlh2);
	// A robustness of 1 would leave no retransmission to cover a lost report.
	if (idev->mc_qrv < min_qrv) {
		pr_warn_ratelimited("MLD: clamping QRV from %u to %u!\n", idev->mc_qrv, min_qrv);
		idev->mc_qrv = min_qrv;
	}
	idev->mc_qi = mld2_qqi(mlh2) * HZ;
	idev->mc_qri = msecs_to_jiffies((unsigned int)mrc);
}

int igmp6_event_query(struct sk_buff *skb)
{
	const unsigned int srcs_offset = sizeof(struct mld2_query) - sizeof(struct icmp6hdr);
	struct mld2_query *mlh2 = nullptr;
	const struct ipv6hdr *hdr;
	struct in6_addr group;
	unsigned long max_delay;
	struct inet6_dev *idev;
	struct ifmcaddr6 *ma;
	int group_type, len, nsrcs = 0;
	bool mark = false;

	if (!pskb_may_pull(skb, sizeof(struct in6_addr)))
		return -EINVAL;
	hdr = ipv6_hdr(skb);
	// The message alone: the payload less the extension headers before it.
	len = (int)ntohs(hdr->payload_len) + (int)sizeof(struct ipv6hdr) -
	      (skb_transport_offset(skb) - skb_network_offset(skb));
	int saddr_type = ipv6_addr_type(&hdr->saddr);

	if (!(saddr_type & IPV6_ADDR_LINKLOCAL) || (saddr_type & IPV6_ADDR_MULTICAST) ||
	    hdr->hop_limit != 1 ||
	    !(IP6CB(skb)->flags & IP6SKB_ROUTERALERT) || IP6CB(skb)->ra != htons(0))
		return -EINVAL;
	idev = __in6_dev_get(skb->dev);
	if (!idev)
		return 0;
	group = ((const struct mld_msg *)skb_transport_header(skb))->mld_mca;
	group_type = ipv6_addr_type(&group);
	if (group_type != IPV6_ADDR_ANY && !(group_type & IPV6_ADDR_MULTICAST))
		return -EINVAL;

	if (len < (int)MLD_V1_QUERY_LEN)
		return -EINVAL;
	if (len == (int)MLD_V1_QUERY_LEN || mld_in_v1_mode(idev)) {
		int err = mld_process_v1(idev, (const struct mld_msg *)skb_transport_header(skb),
					 &max_delay, len == (int)MLD_V1_QUERY_LEN);

		if (err)
			return err;
	} else if (len >= (int)MLD_V2_QUERY_LEN_MIN) {
		if (!pskb_may_pull(skb, srcs_offset))
			return -EINVAL;
		mlh2 = (struct mld2_query *)skb_transport_header(skb);
		nsrcs = ntohs(mlh2->mld2q_nsrcs);
		// Malformed queries change nothing: the checks come before the variables are taken.
		if (group_type == IPV6_ADDR_ANY && nsrcs)
			return -EINVAL;
		if (nsrcs) {
			if (len < (int)(MLD_V2_QUERY_LEN_MIN + nsrcs * sizeof(struct in6_addr)) ||
			    !pskb_may_pull(skb, srcs_offset + nsrcs * sizeof(struct in6_addr)))
				return -EINVAL;
			mlh2 = (struct mld2_query *)skb_transport_header(skb);
			mark = true;
		}
		mld_process_v2(idev, mlh2, &max_delay);
		if (group_type == IPV6_ADDR_ANY) {
			mld_gq_start_timer(idev);
			return 0;
		}
	} else {
		return -EINVAL;
	}

	read_lock_bh(&idev->lock);
	if (group_type == IPV6_ADDR_ANY) {
		for (ma = idev->mc_list; ma; ma = ma->next) {
			spin_lock_bh(&ma->mca_lock);
			igmp6_group_queried(ma, max_delay);
			spin_unlock_bh(&ma->mca_lock);
		}
	} else {
		for (ma = idev->mc_list; ma; ma = ma->next) {
			if (!ipv6_addr_equal(&group, &ma->mca_addr))
				continue;
			spin_lock_bh(&ma->mca_lock);
			// A pending source-specific answer stays one only for another such query.
			if (!mark || !(ma->mca_flags & MAF_TIMER_RUNNING)) {
				if (mark)
					ma->mca_flags |= MAF_GSQUERY;
				else
					ma->mca_flags &= ~MAF_GSQUERY;
			}
			if (!(ma->mca_flags & MAF_GSQUERY) ||
			    mld_marksources(ma, nsrcs, mlh2->mld2q_srcs))
				igmp6_group_queried(ma, max_delay);
			spin_unlock_bh(&ma->mca_lock);
			break;
		}
	}
	read_unlock_bh(&idev->lock);
	return 0;
}

int igmp6_event_report(struct sk_buff *skb)
{
	struct in6_addr group;
	struct inet6_dev *idev;
	struct ifmcaddr6 *ma;
	int addr_type;

	// Our own report looped back.
	if (skb->pkt_type == PACKET_LOOPBACK)
		return 0;
	// A router need not hear a unicast report: only ones sent to the group count.
	if (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST)
		return 0;
	if (!pskb_may_pull(skb, sizeof(struct in6_addr)))
		return -EINVAL;
	addr_type = ipv6_addr_type(&ipv6_hdr(skb)->saddr);
	if (addr_type != IPV6_ADDR_ANY && !(addr_type & IPV6_ADDR_LINKLOCAL))
		return -EINVAL;
	idev = __in6_dev_get(skb->dev);
	if (!idev)
		return -ENODEV;
	group = ((const struct mld_msg *)skb_transport_header(skb))->mld_mca;

	// Another listener answered for the group: ours need not.
	read_lock_bh(&idev->lock);
	for (ma = idev->mc_list; ma; ma = ma->next) {
		if (ipv6_addr_equal(&ma->mca_addr, &group)) {
			spin_lock(&ma->mca_lock);
			if (del_timer(&ma->mca_timer))
				atomic_dec(&ma->mca_refcnt);
			ma->mca_flags &= ~(MAF_LAST_REPORTER | MAF_TIMER_RUNNING);
			spin_unlock(&ma->mca_lock);
			break;
		}
	}
	read_unlock_bh(&idev->lock);
	return 0;
}
