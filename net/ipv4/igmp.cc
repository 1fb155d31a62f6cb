// IPv4 multicast membership of devices and IGMP (versions 1, 2 and 3, host side): each device's
// joined groups with the source filter aggregated from every socket, the link-layer filter they
// program, the reports, leaves and state-change reports, the answers to queries, and
// /proc/net/igmp and /proc/net/mcfilter.
//
// Locking: a device's group list and hash change under RTNL and are read under RCU (records are
// freed a grace period after the last reference). A group's counts, source lists and timer
// state are guarded by its lock, taken with bottom halves off from process context; the receive
// path and the timers take it in softirq context. The left-group records of a device (mc_tomb)
// are guarded by mc_tomb_lock, which is taken before a group's lock. A pending report timer
// holds a group reference; pending device timers hold an in_device reference.
#include <norvo/igmp.h>
#include "igmp_internal.h"
#include <norvo/inetdevice.h>
#include <norvo/netdevice.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/jiffies.h>
#include <norvo/random.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/if_packet.h>
#include <norvo/checksum.h>
#include <norvo/printk.h>
#include <norvo/net.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/arp.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/rtnetlink.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/protocol.h>

// Knobs of net.ipv4 (sysctl_net_ipv4.cc exposes them).
int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;
int sysctl_igmp_qrv = 2;

// The IP header of every IGMP packet: 20 bytes and the router-alert option.
static constexpr unsigned int IGMP_IPHDR_LEN = sizeof(struct iphdr) + 4;
static constexpr unsigned int IGMP_SIZE = IGMP_IPHDR_LEN + sizeof(struct igmphdr);
static constexpr u8 IGMP_TOS = 0xc0; // internetwork control
static constexpr u16 IGMP_FRAG_DF = 0x4000;
static constexpr u8 IGMP_OPT_RA = 0x94; // router alert, copied on fragmentation
static constexpr u32 IGMP_PRIO_CONTROL = 7;
// A report timer started on a join fires within this many jiffies (plus the 2 of every start).
static constexpr int IGMP_INITIAL_REPORT_DELAY = 1;

#define for_each_pmc_rtnl(in_dev, pmc)                                           \
	for (pmc = rcu_dereference_protected((in_dev)->mc_list, 1); pmc != nullptr; \
	     pmc = rcu_dereference_protected(pmc->next_rcu, 1))

// The bucket array behind in_dev->mc_hash, with what frees it after a grace period.
struct ip_mc_hash_table {
	struct rcu_head rcu;
	struct ip_mc_list __rcu *buckets[IN_DEV_MC_HASH_SIZE];
};

static u32 ip_mc_hash(__be32 addr)
{
	return ((u32)addr * 0x9E370001U) >> (32 - MC_HASH_SZ_LOG);
}

static struct igmphdr *igmp_hdr(const struct sk_buff *skb)
{
	return (struct igmphdr *)skb_transport_header(skb);
}

static struct igmpv3_report *igmpv3_report_hdr(const struct sk_buff *skb)
{
	return (struct igmpv3_report *)skb_transport_header(skb);
}

static struct igmpv3_query *igmpv3_query_hdr(const struct sk_buff *skb)
{
	return (struct igmpv3_query *)skb_transport_header(skb);
}

int igmp_qrv_of(const struct in_device *in_dev)
{
	return in_dev->mr_qrv ? in_dev->mr_qrv : READ_ONCE(sysctl_igmp_qrv);
}

// The version in force: forced by "all" or the device, else what a querier was heard speaking.
static bool igmp_v1_seen(struct in_device *in_dev)
{
	unsigned long seen = READ_ONCE(in_dev->mr_v1_seen);

	return IPV4_DEVCONF_ALL(dev_net(in_dev->dev), FORCE_IGMP_VERSION) == 1 ||
	       IN_DEV_CONF_GET(in_dev, FORCE_IGMP_VERSION) == 1 ||
	       (seen && time_before(jiffies, seen));
}

static bool igmp_v2_seen(struct in_device *in_dev)
{
	unsigned long seen = READ_ONCE(in_dev->mr_v2_seen);

	return IPV4_DEVCONF_ALL(dev_net(in_dev->dev), FORCE_IGMP_VERSION) == 2 ||
	       IN_DEV_CONF_GET(in_dev, FORCE_IGMP_VERSION) == 2 || (seen && time_before(jiffies, seen));
}

int igmp_version(struct in_device *in_dev)
{
	if (igmp_v1_seen(in_dev))
		return 1;
	if (igmp_v2_seen(in_dev))
		return 2;
	return 3;
}

static unsigned long unsolicited_report_interval(struct in_device *in_dev)
{
	int ms;

	if (igmp_version(in_dev) < 3)
		ms = IN_DEV_CONF_GET(in_dev, IGMPV2_UNSOLICITED_REPORT_INTERVAL);
	else
		ms = IN_DEV_CONF_GET(in_dev, IGMPV3_UNSOLICITED_REPORT_INTERVAL);
	unsigned long j = ms > 0 ? msecs_to_jiffies((unsigned int)ms) : 0;

	return j ? j : 1;
}

// ---- record references and timers -----------------------------------------------------------

static void ip_mc_list_reclaim(struct rcu_head *head)
{
	struct ip_mc_list *im = container_of(head, struct ip_mc_list, rcu);

	in_dev_put(im->interface);
	kfree(im);
}

static void ip_ma_put(struct ip_mc_list *im)
{
	if (atomic_dec_and_test(&im->refcnt))
		call_rcu(&im->rcu, ip_mc_list_reclaim);
}

// Group lock held.
static void igmp_start_timer(struct ip_mc_list *im, unsigned long max_delay)
{
	unsigned long tv = prandom_u32() % max_delay;

	lockdep_assert_held(&im->lock);
	im->tm_running = 1;
	if (!mod_timer(&im->timer, jiffies + tv + 2))
		atomic_inc(&im->refcnt);
}

static void igmp_stop_timer(struct ip_mc_list *im)
{
	spin_lock_bh(&im->lock);
	if (del_timer(&im->timer))
		atomic_dec(&im->refcnt);
	im->tm_running = 0;
	im->reporter = 0;
	im->unsolicit_count = 0;
	spin_unlock_bh(&im->lock);
}

static void igmp_gq_start_timer(struct in_device *in_dev)
{
	unsigned long tv = prandom_u32() % in_dev->mr_maxdelay;

	in_dev->mr_gq_running = 1;
	if (!mod_timer(&in_dev->mr_gq_timer, jiffies + tv + 2))
		in_dev_hold(in_dev);
}

static void igmp_ifc_start_timer(struct in_device *in_dev, unsigned long delay)
{
	unsigned long tv = prandom_u32() % delay;

	if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + tv + 2))
		in_dev_hold(in_dev);
}

// A query asks for an answer within max_delay: a running timer that fires sooner keeps its time.
static void igmp_mod_timer(struct ip_mc_list *im, unsigned long max_delay)
{
	spin_lock_bh(&im->lock);
	im->unsolicit_count = 0;
	if (del_timer(&im->timer)) {
		if ((long)(im->timer.expires - jiffies) < (long)max_delay) {
			add_timer(&im->timer);
			im->tm_running = 1;
			spin_unlock_bh(&im->lock);
			return;
		}
		atomic_dec(&im->refcnt);
	}
	igmp_start_timer(im, max_delay);
	spin_unlock_bh(&im->lock);
}

// ---- sending --------------------------------------------------------------------------------


static struct rtable *igmp_route(struct net_device *dev, __be32 dst, struct flowi4 *fl4)
{
	memset(fl4, 0, sizeof(*fl4));
	flowi4_init_output(fl4, dev->ifindex, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_IGMP, 0, dst, 0, 0,
			   0);
	return ip_route_output_key(dev_net(dev), fl4);
}

// The 24-byte IP header of an IGMP packet at the buffer's tail; the total length and the header
// checksum are left to the output path.
static void igmp_put_iphdr(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	skb_reset_network_header(skb);
	struct iphdr *iph = (struct iphdr *)skb_put(skb, IGMP_IPHDR_LEN);

	iph->version = 4;
	iph->ihl = IGMP_IPHDR_LEN / 4;
	iph->tos = IGMP_TOS;
	iph->tot_len = 0;
	iph->id = 0;
	iph->frag_off = htons(IGMP_FRAG_DF);
	iph->ttl = 1;
	iph->protocol = IPPROTO_IGMP;
	iph->check = 0;
	iph->saddr = saddr;
	iph->daddr = daddr;
	u8 *opt = (u8 *)(iph + 1);

	opt[0] = IGMP_OPT_RA;
	opt[1] = 4;
	opt[2] = 0;
	opt[3] = 0;
	skb_set_transport_header(skb, IGMP_IPHDR_LEN);
}

// Room left in a version-3 report: its tail room, but never past the MTU it was sized for.
static int igmpv3_room(const struct sk_buff *skb, unsigned int mtu)
{
	if (!skb)
		return 0;
	int by_mtu = (int)mtu - (int)skb->len;
	int by_buf = (int)skb_tailroom(skb) - (int)skb->dev->needed_tailroom;

	return max(0, min(by_mtu, by_buf));
}

static struct sk_buff *igmpv3_newpack(struct net_device *dev, unsigned int mtu)
{
	unsigned int hlen = ll_reserved_space(dev);
	unsigned int tlen = dev->needed_tailroom;
	unsigned int size = mtu;
	struct sk_buff *skb;
	struct flowi4 fl4;

	for (;;) {
		skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC | __GFP_NOWARN);
		if (skb)
			break;
		size >>= 1;
		if (size < 256)
			return nullptr;
	}
	skb->priority = IGMP_PRIO_CONTROL;
	struct rtable *rt = igmp_route(dev, IGMPV3_ALL_MCR, &fl4);

	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return nullptr;
	}
	skb_dst_set(skb, &rt->dst);
	skb->dev = dev;
	skb_reserve(skb, (int)hlen);
	igmp_put_iphdr(skb, fl4.saddr, fl4.daddr);
	struct igmpv3_report *pig = (struct igmpv3_report *)skb_put(skb, sizeof(*pig));

	memset(pig, 0, sizeof(*pig));
	pig->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
	return skb;
}

static int igmpv3_sendpack(struct sk_buff *skb)
{
	struct igmphdr *pig = igmp_hdr(skb);
	int igmplen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb));

	pig->csum = csum_fold(csum_partial(pig, igmplen, 0));
	return ip_local_out(skb);
}

static struct sk_buff *add_grhead(struct sk_buff *skb, struct ip_mc_list *pmc, int type,
				  struct igmpv3_grec **ppgr, unsigned int mtu)
{
	if (!skb)
		skb = igmpv3_newpack(pmc->interface->dev, mtu);
	if (!skb)
		return nullptr;
	struct igmpv3_grec *pgr = (struct igmpv3_grec *)skb_put(skb, sizeof(*pgr));

	pgr->grec_type = (u8)type;
	pgr->grec_auxwords = 0;
	pgr->grec_nsrcs = 0;
	pgr->grec_mca = pmc->multiaddr;
	struct igmpv3_report *pih = igmpv3_report_hdr(skb);

	pih->ngrec = htons((u16)(ntohs(pih->ngrec) + 1));
	*ppgr = pgr;
	return skb;
}

// IPv4's side of building the shared version-3 group records.
struct igmp_report_family : igmp_filter_family {
	using grec = struct igmpv3_grec;

	static constexpr unsigned int min_report_mtu =
		IGMP_IPHDR_LEN + sizeof(struct igmpv3_report) + sizeof(struct igmpv3_grec);

	// The all-hosts group is never reported.
	static bool reportable(const group *g) { return g->multiaddr != IGMP_ALL_HOSTS; }
	static unsigned int report_mtu(const group *g) { return READ_ONCE(g->interface->dev->mtu); }
	static int room(const struct sk_buff *skb, unsigned int mtu) { return igmpv3_room(skb, mtu); }
	static __be16 ngrec(const struct sk_buff *skb) { return igmpv3_report_hdr(skb)->ngrec; }
	static struct sk_buff *newpack(group *g, unsigned int mtu)
	{
		return igmpv3_newpack(g->interface->dev, mtu);
	}
	static void sendpack(struct sk_buff *skb) { igmpv3_sendpack(skb); }
	static struct sk_buff *add_grhead(struct sk_buff *skb, group *g, int type, grec **ppgr,
					  unsigned int mtu)
	{
		return ::add_grhead(skb, g, type, ppgr, mtu);
	}
	static unsigned char &crcount(group *g) { return g->crcount; }
	static void clear_gsquery(group *g) { g->gsquery = 0; }
};
using igmp_report = mcast_filter<igmp_report_family>;

// Appends the group record of this type to the report being built, sending full packets on the
// way; returns the packet still being filled (none after an allocation failure). Group lock (or
// mc_tomb_lock for a left group) held.
static struct sk_buff *add_grec(struct sk_buff *skb, struct ip_mc_list *pmc, int type,
				int gdeleted, int sdeleted)
{
	return igmp_report::add_grec(skb, pmc, type, gdeleted, sdeleted, false);
}

// A version-3 current-state report for one group, or for every group but all-hosts.
static int igmpv3_send_report(struct in_device *in_dev, struct ip_mc_list *pmc)
{
	struct sk_buff *skb = nullptr;
	int type;

	if (!pmc) {
		rcu_read_lock();
		for_each_pmc_rcu(in_dev, pmc) {
			if (pmc->multiaddr == IGMP_ALL_HOSTS)
				continue;
			spin_lock_bh(&pmc->lock);
			type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE
							   : IGMPV3_MODE_IS_INCLUDE;
			skb = add_grec(skb, pmc, type, 0, 0);
			spin_unlock_bh(&pmc->lock);
		}
		rcu_read_unlock();
	} else {
		spin_lock_bh(&pmc->lock);
		type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
		skb = add_grec(skb, pmc, type, 0, 0);
		spin_unlock_bh(&pmc->lock);
	}
	if (!skb)
		return 0;
	return igmpv3_sendpack(skb);
}

static void ip_sf_list_free(struct ip_sf_list *psf)
{
	igmp_filter::list_free(psf);
}

// A left group whose last report is sent.
static void igmpv3_delrec_free(struct ip_mc_list *pmc)
{
	in_dev_put(pmc->interface);
	kfree(pmc);
}

// One state-change report: left groups first, then the changes of the joined ones.
static void igmpv3_send_cr(struct in_device *in_dev)
{
	struct ip_mc_list *pmc;
	struct sk_buff *skb = nullptr;

	rcu_read_lock();
	spin_lock_bh(&in_dev->mc_tomb_lock);
	skb = igmp_report::cr_left_all(skb, &in_dev->mc_tomb, igmpv3_delrec_free);
	spin_unlock_bh(&in_dev->mc_tomb_lock);

	for_each_pmc_rcu(in_dev, pmc) {
		spin_lock_bh(&pmc->lock);
		skb = igmp_report::cr_joined(skb, pmc);
		spin_unlock_bh(&pmc->lock);
	}
	rcu_read_unlock();
	if (skb)
		igmpv3_sendpack(skb);
}

// A version-1 or version-2 report or a leave for pmc's group; type 0x22 sends a version-3
// current-state report instead. -1 when nothing could be sent.
static int igmp_send_report(struct in_device *in_dev, struct ip_mc_list *pmc, int type)
{
	struct net_device *dev = in_dev->dev;
	__be32 group = pmc ? pmc->multiaddr : 0;
	struct flowi4 fl4;

	if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
		return igmpv3_send_report(in_dev, pmc);
	__be32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;
	struct rtable *rt = igmp_route(dev, dst, &fl4);

	if (IS_ERR(rt))
		return -1;
	unsigned int hlen = ll_reserved_space(dev);
	struct sk_buff *skb = alloc_skb(IGMP_SIZE + hlen + dev->needed_tailroom, GFP_ATOMIC);

	if (!skb) {
		ip_rt_put(rt);
		return -1;
	}
	skb->priority = IGMP_PRIO_CONTROL;
	skb_dst_set(skb, &rt->dst);
	skb->dev = dev;
	skb_reserve(skb, (int)hlen);
	igmp_put_iphdr(skb, fl4.saddr, dst);
	struct igmphdr *ih = (struct igmphdr *)skb_put(skb, sizeof(*ih));

	ih->type = (u8)type;
	ih->code = 0;
	ih->csum = 0;
	ih->group = group;
	ih->csum = csum_fold(csum_partial(ih, sizeof(*ih), 0));
	return ip_local_out(skb);
}

static int igmp_report_type(struct in_device *in_dev)
{
	switch (igmp_version(in_dev)) {
	case 1:
		return IGMP_HOST_MEMBERSHIP_REPORT;
	case 2:
		return IGMPV2_HOST_MEMBERSHIP_REPORT;
	}
	return IGMPV3_HOST_MEMBERSHIP_REPORT;
}

// ---- timers ---------------------------------------------------------------------------------

static void igmp_gq_timer_expire(unsigned long data)
{
	struct in_device *in_dev = (struct in_device *)data;

	in_dev->mr_gq_running = 0;
	igmpv3_send_report(in_dev, nullptr);
	in_dev_put(in_dev);
}

static void igmp_ifc_timer_expire(unsigned long data)
{
	struct in_device *in_dev = (struct in_device *)data;

	igmpv3_send_cr(in_dev);
	if (in_dev->mr_ifc_count) {
		in_dev->mr_ifc_count--;
		igmp_ifc_start_timer(in_dev, unsolicited_report_interval(in_dev));
	}
	in_dev_put(in_dev);
}

void igmp_ifc_event(struct in_device *in_dev)
{
	if (igmp_version(in_dev) < 3)
		return;
	in_dev->mr_ifc_count = (unsigned char)igmp_qrv_of(in_dev);
	igmp_ifc_start_timer(in_dev, 1);
}

static void igmp_timer_expire(unsigned long data)
{
	struct ip_mc_list *im = (struct ip_mc_list *)data;
	struct in_device *in_dev = im->interface;

	spin_lock(&im->lock);
	im->tm_running = 0;
	if (im->unsolicit_count) {
		im->unsolicit_count--;
		igmp_start_timer(im, unsolicited_report_interval(in_dev));
	}
	im->reporter = 1;
	spin_unlock(&im->lock);
	igmp_send_report(in_dev, im, igmp_report_type(in_dev));
	ip_ma_put(im);
}

// ---- left groups ----------------------------------------------------------------------------

// Keeps a left group on the tomb so that version-3 change reports can announce it.
static void igmpv3_add_delrec(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list *pmc = (struct ip_mc_list *)kzalloc(sizeof(*pmc), GFP_KERNEL);

	if (!pmc)
		return;
	spin_lock_init(&pmc->lock);
	spin_lock_bh(&im->lock);
	pmc->interface = im->interface;
	in_dev_hold(in_dev);
	pmc->multiaddr = im->multiaddr;
	pmc->crcount = (unsigned char)igmp_qrv_of(in_dev);
	pmc->sfmode = im->sfmode;
	if (pmc->sfmode == MCAST_INCLUDE) {
		pmc->tomb = im->tomb;
		pmc->sources = im->sources;
		im->tomb = im->sources = nullptr;
		for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
			psf->sf_crcount = pmc->crcount;
	}
	spin_unlock_bh(&im->lock);

	spin_lock_bh(&in_dev->mc_tomb_lock);
	pmc->next = in_dev->mc_tomb;
	in_dev->mc_tomb = pmc;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
}

static void igmpv3_del_delrec(struct in_device *in_dev, __be32 multiaddr)
{
	struct ip_mc_list *pmc, *pmc_prev = nullptr;

	spin_lock_bh(&in_dev->mc_tomb_lock);
	for (pmc = in_dev->mc_tomb; pmc; pmc = pmc->next) {
		if (pmc->multiaddr == multiaddr)
			break;
		pmc_prev = pmc;
	}
	if (pmc) {
		if (pmc_prev)
			pmc_prev->next = pmc->next;
		else
			in_dev->mc_tomb = pmc->next;
	}
	spin_unlock_bh(&in_dev->mc_tomb_lock);
	if (pmc) {
		ip_sf_list_free(pmc->tomb);
		ip_sf_list_free(pmc->sources);
		in_dev_put(pmc->interface);
		kfree(pmc);
	}
}

// Forgets every pending change: the left groups and the removed sources of the joined ones.
static void igmpv3_clear_delrec(struct in_device *in_dev)
{
	struct ip_mc_list *pmc, *nextpmc;

	spin_lock_bh(&in_dev->mc_tomb_lock);
	pmc = in_dev->mc_tomb;
	in_dev->mc_tomb = nullptr;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
	for (; pmc; pmc = nextpmc) {
		nextpmc = pmc->next;
		ip_sf_list_free(pmc->tomb);
		ip_sf_list_free(pmc->sources);
		in_dev_put(pmc->interface);
		kfree(pmc);
	}

	rcu_read_lock();
	for_each_pmc_rcu(in_dev, pmc) {
		spin_lock_bh(&pmc->lock);
		struct ip_sf_list *psf = pmc->tomb;

		pmc->tomb = nullptr;
		spin_unlock_bh(&pmc->lock);
		ip_sf_list_free(psf);
	}
	rcu_read_unlock();
}

// ---- receive --------------------------------------------------------------------------------

// Another member answered for the group: ours need not.
static bool igmp_heard_report(struct in_device *in_dev, __be32 group)
{
	struct ip_mc_list *im;

	if (group == IGMP_ALL_HOSTS)
		return false;
	rcu_read_lock();
	for_each_pmc_rcu(in_dev, im) {
		if (im->multiaddr == group) {
			igmp_stop_timer(im);
			break;
		}
	}
	rcu_read_unlock();
	return false;
}

// Exclude mode: an answer is due unless every queried source is excluded by all filters.
static bool igmp_xmarksources(struct ip_mc_list *pmc, int nsrcs, const __be32 *srcs)
{
	int scount = 0;

	for (struct ip_sf_list *psf = pmc->sources; psf && scount < nsrcs; psf = psf->sf_next) {
		if (psf->sf_count[MCAST_INCLUDE] ||
		    pmc->sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
			continue;
		for (int i = 0; i < nsrcs; i++) {
			if (srcs[i] == psf->sf_inaddr) {
				scount++;
				break;
			}
		}
	}
	pmc->gsquery = 0;
	return scount != nsrcs;
}

// Marks the queried sources we report; whether an answer is due. Group lock held.
static bool igmp_marksources(struct ip_mc_list *pmc, int nsrcs, const __be32 *srcs)
{
	int scount = 0;

	lockdep_assert_held(&pmc->lock);
	if (pmc->sfmode == MCAST_EXCLUDE)
		return igmp_xmarksources(pmc, nsrcs, srcs);
	for (struct ip_sf_list *psf = pmc->sources; psf && scount < nsrcs; psf = psf->sf_next) {
		for (int i = 0; i < nsrcs; i++) {
			if (srcs[i] == psf->sf_inaddr) {
				psf->sf_gsresp = 1;
				scount++;
				break;
			}
		}
	}
	if (!scount) {
		pmc->gsquery = 0;
		return false;
	}
	pmc->gsquery = 1;
	return true;
}

static unsigned long igmpv3_mrc(u8 code)
{
	if (code < 128)
		return code;
	return (unsigned long)((code & 0x0f) | 0x10) << (((code >> 4) & 7) + 3);
}

// A query: true when the packet is to be dropped. The IGMP message is len bytes, at least 8
// of them already pulled.
static bool igmp_heard_query(struct in_device *in_dev, struct sk_buff *skb, int len)
{
	struct igmphdr *ih = igmp_hdr(skb);
	struct igmpv3_query *ih3 = nullptr;
	__be32 group = ih->group;
	unsigned long max_delay;
	int nsrcs = 0;
	bool mark = false;

	if (len == 8) {
		if (ih->code == 0) {
			// Version 1: a general query whatever its group field says.
			max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
			WRITE_ONCE(in_dev->mr_v1_seen, jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT);
			group = 0;
		} else {
			max_delay = (unsigned long)ih->code * IGMP_TIMER_SCALE;
			WRITE_ONCE(in_dev->mr_v2_seen, jiffies + IGMP_V2_ROUTER_PRESENT_TIMEOUT);
		}
		// An older querier: no state-change reports are wanted any more.
		in_dev->mr_ifc_count = 0;
		if (del_timer(&in_dev->mr_ifc_timer))
			in_dev_put(in_dev);
		igmpv3_clear_delrec(in_dev);
	} else if (len < 12) {
		return true;
	} else if (igmp_v1_seen(in_dev)) {
		max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
		group = 0;
	} else if (igmp_v2_seen(in_dev)) {
		if (!pskb_may_pull(skb, sizeof(struct igmpv3_query)))
			return true;
		ih3 = igmpv3_query_hdr(skb);
		max_delay = igmpv3_mrc(ih3->code) * IGMP_TIMER_SCALE;
		if (!max_delay)
			max_delay = 1;
	} else {
		if (!pskb_may_pull(skb, sizeof(struct igmpv3_query)))
			return true;
		ih3 = igmpv3_query_hdr(skb);
		nsrcs = ntohs(ih3->nsrcs);
		if (nsrcs) {
			if (!pskb_may_pull(skb, sizeof(struct igmpv3_query) + nsrcs * sizeof(__be32)))
				return true;
			ih3 = igmpv3_query_hdr(skb);
		}
		max_delay = igmpv3_mrc(ih3->code) * IGMP_TIMER_SCALE;
		if (!max_delay)
			max_delay = 1;
		in_dev->mr_maxdelay = max_delay;
		if (igmpv3_query_qrv(ih3))
			in_dev->mr_qrv = igmpv3_query_qrv(ih3);
		if (!group) {
			// A general query names no sources; one answer covers the whole device.
			if (nsrcs)
				return true;
			igmp_gq_start_timer(in_dev);
			return false;
		}
		mark = nsrcs != 0;
	}

	struct ip_mc_list *im;

	rcu_read_lock();
	for_each_pmc_rcu(in_dev, im) {
		bool changed;

		if (group && group != im->multiaddr)
			continue;
		if (im->multiaddr == IGMP_ALL_HOSTS)
			continue;
		spin_lock_bh(&im->lock);
		if (im->tm_running)
			im->gsquery = im->gsquery && mark;
		else
			im->gsquery = mark;
		changed = !im->gsquery || igmp_marksources(im, nsrcs, ih3->srcs);
		spin_unlock_bh(&im->lock);
		if (changed)
			igmp_mod_timer(im, max_delay);
	}
	rcu_read_unlock();
	return false;
}

// The receive handler of protocol 2. Everything in the packet is outside input: each header
// is pulled before it is read.
int igmp_rcv(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct in_device *in_dev = dev ? __in_dev_get_rcu(dev) : nullptr;
	int len = (int)skb->len;
	bool dropped = true;

	if (!in_dev)
		goto drop;
	if (!pskb_may_pull(skb, sizeof(struct igmphdr)))
		goto drop;
	if (!skb_csum_unnecessary(skb) && csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)))
		goto drop;

	switch (igmp_hdr(skb)->type) {
	case IGMP_HOST_MEMBERSHIP_QUERY:
		dropped = igmp_heard_query(in_dev, skb, len);
		break;
	case IGMP_HOST_MEMBERSHIP_REPORT:
	case IGMPV2_HOST_MEMBERSHIP_REPORT: {
		struct rtable *rt = skb_rtable(skb);

		dropped = false;
		// Our own report looped back came with an output route.
		if (rt && rt_is_output_route(rt))
			break;
		// A router need not hear a unicast report: only ones sent to the group count.
		if (skb->pkt_type == PACKET_MULTICAST || skb->pkt_type == PACKET_BROADCAST)
			dropped = igmp_heard_report(in_dev, igmp_hdr(skb)->group);
		break;
	}
	case IGMP_PIM:
		return pim_rcv_v1(skb);
	default:
		dropped = false;
		break;
	}
drop:
	if (dropped)
		kfree_skb(skb);
	else
		consume_skb(skb);
	return 0;
}

// ---- joined groups --------------------------------------------------------------------------

static void ip_mc_filter_add(struct in_device *in_dev, __be32 addr)
{
	unsigned char buf[MAX_ADDR_LEN];
	struct net_device *dev = in_dev->dev;

	if (arp_mc_map(addr, buf, dev, 0) == 0)
		dev_mc_add(dev, buf);
}

static void ip_mc_filter_del(struct in_device *in_dev, __be32 addr)
{
	unsigned char buf[MAX_ADDR_LEN];
	struct net_device *dev = in_dev->dev;

	if (arp_mc_map(addr, buf, dev, 0) == 0)
		dev_mc_del(dev, buf);
}

static void igmp_group_added(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->interface;

	if (!im->loaded) {
		im->loaded = 1;
		ip_mc_filter_add(in_dev, im->multiaddr);
	}
	if (im->multiaddr == IGMP_ALL_HOSTS || in_dev->dead)
		return;
	if (igmp_version(in_dev) < 3) {
		spin_lock_bh(&im->lock);
		igmp_start_timer(im, IGMP_INITIAL_REPORT_DELAY);
		spin_unlock_bh(&im->lock);
		return;
	}
	im->crcount = (unsigned char)igmp_qrv_of(in_dev);
	igmp_ifc_event(in_dev);
}

static void igmp_group_dropped(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->interface;

	if (im->loaded) {
		im->loaded = 0;
		ip_mc_filter_del(in_dev, im->multiaddr);
	}
	if (im->multiaddr == IGMP_ALL_HOSTS)
		return;
	int reporter = im->reporter;

	igmp_stop_timer(im);
	if (in_dev->dead)
		return;
	switch (igmp_version(in_dev)) {
	case 1:
		return;
	case 2:
		if (reporter)
			igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
		return;
	}
	igmpv3_add_delrec(in_dev, im);
	igmp_ifc_event(in_dev);
}

static void ip_mc_hash_add(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list __rcu **mc_hash = rcu_dereference_protected(in_dev->mc_hash, 1);

	if (mc_hash) {
		u32 hash = ip_mc_hash(im->multiaddr);

		im->next_hash = mc_hash[hash];
		rcu_assign_pointer(mc_hash[hash], im);
		return;
	}
	if (in_dev->mc_count < 4)
		return;
	struct ip_mc_hash_table *table =
		(struct ip_mc_hash_table *)kzalloc(sizeof(*table), GFP_KERNEL);

	if (!table)
		return;
	for_each_pmc_rtnl(in_dev, im) {
		u32 hash = ip_mc_hash(im->multiaddr);

		im->next_hash = table->buckets[hash];
		RCU_INIT_POINTER(table->buckets[hash], im);
	}
	rcu_assign_pointer(in_dev->mc_hash, table->buckets);
}

static void ip_mc_hash_remove(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list __rcu **mc_hash = rcu_dereference_protected(in_dev->mc_hash, 1);

	if (!mc_hash)
		return;
	struct ip_mc_list __rcu **mc = &mc_hash[ip_mc_hash(im->multiaddr)];
	struct ip_mc_list *aux;

	while ((aux = rcu_dereference_protected(*mc, 1)) != im)
		mc = &aux->next_hash;
	*mc = im->next_hash;
}

static void ip_mc_clear_src(struct ip_mc_list *pmc)
{
	spin_lock_bh(&pmc->lock);
	struct ip_sf_list *tomb = pmc->tomb, *sources = pmc->sources;

	pmc->tomb = nullptr;
	pmc->sources = nullptr;
	pmc->sfmode = MCAST_EXCLUDE;
	pmc->sfcount[MCAST_INCLUDE] = 0;
	pmc->sfcount[MCAST_EXCLUDE] = 1;
	spin_unlock_bh(&pmc->lock);
	ip_sf_list_free(tomb);
	ip_sf_list_free(sources);
}

void ip_mc_inc_group(struct in_device *in_dev, __be32 addr)
{
	struct ip_mc_list *im;

	ASSERT_RTNL();
	for_each_pmc_rtnl(in_dev, im) {
		if (im->multiaddr == addr) {
			im->users++;
			ip_mc_add_src(in_dev, &addr, MCAST_EXCLUDE, 0, nullptr, 0);
			return;
		}
	}
	im = (struct ip_mc_list *)kzalloc(sizeof(*im), GFP_KERNEL);
	if (!im)
		return;
	im->users = 1;
	im->interface = in_dev;
	in_dev_hold(in_dev);
	im->multiaddr = addr;
	im->sfmode = MCAST_EXCLUDE;
	im->sfcount[MCAST_EXCLUDE] = 1;
	atomic_set(&im->refcnt, 1);
	spin_lock_init(&im->lock);
	setup_timer(&im->timer, igmp_timer_expire, (unsigned long)im);
	im->unsolicit_count = (char)READ_ONCE(sysctl_igmp_qrv);

	im->next_rcu = in_dev->mc_list;
	in_dev->mc_count++;
	rcu_assign_pointer(in_dev->mc_list, im);
	ip_mc_hash_add(in_dev, im);
	igmpv3_del_delrec(in_dev, im->multiaddr);
	igmp_group_added(im);
	if (!in_dev->dead)
		ip_rt_multicast_event(in_dev);
}
EXPORT_SYMBOL(ip_mc_inc_group);

void ip_mc_dec_group(struct in_device *in_dev, __be32 addr)
{
	struct ip_mc_list *i;
	struct ip_mc_list __rcu **ip;

	ASSERT_RTNL();
	for (ip = &in_dev->mc_list; (i = rcu_dereference_protected(*ip, 1)) != nullptr;
	     ip = &i->next_rcu) {
		if (i->multiaddr != addr)
			continue;
		if (--i->users == 0) {
			ip_mc_hash_remove(in_dev, i);
			*ip = i->next_rcu;
			in_dev->mc_count--;
			igmp_group_dropped(i);
			ip_mc_clear_src(i);
			if (!in_dev->dead)
				ip_rt_multicast_event(in_dev);
			ip_ma_put(i);
		}
		return;
	}
}
EXPORT_SYMBOL(ip_mc_dec_group);

// The device's group for addr, or null; caller holds RCU.
struct ip_mc_list *ip_mc_find_group_rcu(struct in_device *in_dev, __be32 addr)
{
	struct ip_mc_list *pmc;

	for_each_pmc_rcu(in_dev, pmc)
		if (pmc->multiaddr == addr)
			return pmc;
	return nullptr;
}

// ---- device life ----------------------------------------------------------------------------

void ip_mc_init_dev(struct in_device *in_dev)
{
	ASSERT_RTNL();
	setup_timer(&in_dev->mr_gq_timer, igmp_gq_timer_expire, (unsigned long)in_dev);
	setup_timer(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, (unsigned long)in_dev);
	in_dev->mr_qrv = (unsigned char)READ_ONCE(sysctl_igmp_qrv);
	spin_lock_init(&in_dev->mc_tomb_lock);
}

void ip_mc_up(struct in_device *in_dev)
{
	struct ip_mc_list *pmc;

	ASSERT_RTNL();
	in_dev->mr_qrv = (unsigned char)READ_ONCE(sysctl_igmp_qrv);
	ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
	for_each_pmc_rtnl(in_dev, pmc)
		igmp_group_added(pmc);
}
EXPORT_SYMBOL(ip_mc_up);

void ip_mc_down(struct in_device *in_dev)
{
	struct ip_mc_list *pmc;

	ASSERT_RTNL();
	for_each_pmc_rtnl(in_dev, pmc)
		igmp_group_dropped(pmc);
	in_dev->mr_ifc_count = 0;
	if (del_timer(&in_dev->mr_ifc_timer))
		in_dev_put(in_dev);
	in_dev->mr_gq_running = 0;
	if (del_timer(&in_dev->mr_gq_timer))
		in_dev_put(in_dev);
	igmpv3_clear_delrec(in_dev);
	ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}
EXPORT_SYMBOL(ip_mc_down);

static void ip_mc_hash_table_free(struct rcu_head *head)
{
	kfree(container_of(head, struct ip_mc_hash_table, rcu));
}

void ip_mc_destroy_dev(struct in_device *in_dev)
{
	struct ip_mc_list *i;

	ASSERT_RTNL();
	ip_mc_down(in_dev);
	while ((i = rcu_dereference_protected(in_dev->mc_list, 1)) != nullptr) {
		in_dev->mc_list = i->next_rcu;
		in_dev->mc_count--;
		ip_mc_clear_src(i);
		ip_ma_put(i);
	}
	struct ip_mc_list __rcu **mc_hash = rcu_dereference_protected(in_dev->mc_hash, 1);

	if (mc_hash) {
		RCU_INIT_POINTER(in_dev->mc_hash, nullptr);
		call_rcu(&container_of(mc_hash, struct ip_mc_hash_table, buckets[0])->rcu,
			 ip_mc_hash_table_free);
	}
}

void ip_mc_unmap(struct in_device *in_dev)
{
	struct ip_mc_list *pmc;

	ASSERT_RTNL();
	for_each_pmc_rtnl(in_dev, pmc)
		igmp_group_dropped(pmc);
}

void ip_mc_remap(struct in_device *in_dev)
{
	struct ip_mc_list *pmc;

	ASSERT_RTNL();
	for_each_pmc_rtnl(in_dev, pmc)
		igmp_group_added(pmc);
}

// A driver lost its filter (a failover, a reset): every group is reported again.
static void ip_mc_rejoin_groups(struct in_device *in_dev)
{
	struct ip_mc_list *im;

	ASSERT_RTNL();
	for_each_pmc_rtnl(in_dev, im) {
		if (im->multiaddr == IGMP_ALL_HOSTS)
			continue;
		igmp_send_report(in_dev, im, igmp_report_type(in_dev));
	}
}

int igmp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (event == NETDEV_RESEND_IGMP) {
		struct in_device *in_dev = __in_dev_get_rtnl(dev);

		if (in_dev)
			ip_mc_rejoin_groups(in_dev);
	}
	return NOTIFY_DONE;
}

// ---- host delivery --------------------------------------------------------------------------

int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto)
{
	struct ip_mc_list __rcu **mc_hash = rcu_dereference(in_dev->mc_hash);
	struct ip_mc_list *im;
	int rv = 0;

	if (mc_hash) {
		for (im = rcu_dereference(mc_hash[ip_mc_hash(mc_addr)]); im;
		     im = rcu_dereference(im->next_hash))
			if (im->multiaddr == mc_addr)
				break;
	} else {
		im = ip_mc_find_group_rcu(in_dev, mc_addr);
	}
	if (!im)
		return 0;
	if (proto == IPPROTO_IGMP || !src_addr)
		return 1;
	spin_lock_bh(&im->lock);
	struct ip_sf_list *psf;

	for (psf = im->sources; psf; psf = psf->sf_next)
		if (psf->sf_inaddr == src_addr)
			break;
	if (psf)
		rv = psf->sf_count[MCAST_INCLUDE] ||
		     psf->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
	else
		rv = im->sfcount[MCAST_EXCLUDE] != 0;
	spin_unlock_bh(&im->lock);
	return rv;
}

static int igmp_net_init(struct net *net)
{
	int err;

	if (igmp_proc_init(net))
		goto out_proc;
	err = inet_ctl_sock_create(&net->ipv4.mc_autojoin_sk, AF_INET, SOCK_DGRAM, 0, net);
	if (err < 0) {
		pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
		goto out_sock;
	}
	return 0;

out_sock:
	igmp_proc_exit(net);
out_proc:
	return -ENOMEM;
}

static void igmp_net_exit(struct net *net)
{
	igmp_proc_exit(net);
	if (net->ipv4.mc_autojoin_sk)
		sock_release(net->ipv4.mc_autojoin_sk->sk_socket);
	net->ipv4.mc_autojoin_sk = nullptr;
}

static struct pernet_operations igmp_net_ops = {
	.init = igmp_net_init,
	.exit = igmp_net_exit,
};

static struct notifier_block igmp_notifier = {
	.notifier_call = igmp_netdev_event,
};

int __init igmp_mc_init(void)
{
	int err = register_pernet_subsys(&igmp_net_ops);

	if (err)
		return err;
	err = register_netdevice_notifier(&igmp_notifier);
	if (err)
		unregister_pernet_subsys(&igmp_net_ops);
	return err;
}
