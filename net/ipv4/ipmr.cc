// IPv4 multicast routing: the per-namespace tables, their virtual interfaces, the forwarding
// cache with its queue of unresolved flows, the upcalls to the routing daemon, forwarding, the
// policy rules that choose a table and the routing-netlink messages that describe an entry.
// The devices it makes for itself and PIM register receive are in ipmr_dev.cc, the daemon's
// control interface in ipmr_ctl.cc.
//
// Locks (see include/norvo/mroute.h): the routing-netlink lock serialises every change;
// mrt_lock (write with bottom halves off) guards slots and entry forwarding state against the
// packet path, which reads under it; mfc_unres_lock guards the unresolved queues. Order:
// routing-netlink lock, then mfc_unres_lock or mrt_lock, never both mfc_unres_lock and
// mrt_lock for writing. Resolved lines are RCU lists; entries are freed after a grace period.
#include "ipmr_internal.h"
#include <norvo/netdevice.h>
#include <norvo/inetdevice.h>
#include <norvo/igmp.h>
#include <norvo/if_arp.h>
#include <norvo/if_packet.h>
#include <norvo/rculist.h>
#include <norvo/slab.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/jiffies.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/net.h>
#include <norvo/netfilter.h>
#include <norvo/checksum.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/protocol.h>
#include <net/ip_fib.h>
#include <net/fib_rules.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/netconf.h>
#include <net/net_namespace.h>
#include <net/mroute_common.h>
#include <net/raw.h>

DEFINE_RWLOCK(mrt_lock);
DEFINE_SPINLOCK(mfc_unres_lock);

static struct kmem_cache *mrt_cachep;

enum : u8 { IPMR_RTPROT_MROUTED = 17 }; // the protocol of daemon-made routes

static inline bool vif_exists(const struct mr_table *mrt, int vifi)
{
	return mrt->vif_table[vifi].dev != nullptr;
}

static void ipmr_expire_process(unsigned long arg);
static void ipmr_cache_resolve(struct net *net, struct mr_table *mrt, struct mfc_cache *uc,
			       struct mfc_cache *c);
static void ip_mr_forward(struct net *net, struct mr_table *mrt, struct sk_buff *skb,
			  struct mfc_cache *cache, int local);
static int __ipmr_fill_mroute(struct mr_table *mrt, struct sk_buff *skb, struct mfc_cache *c,
			      struct rtmsg *rtm);
static void ipmr_rtm_error(struct net *net, struct sk_buff *skb, int err);

// ---- tables --------------------------------------------------------------------------------

// Callers hold the routing-netlink lock or an RCU read section.
struct mr_table *ipmr_get_table(struct net *net, u32 id)
{
	return mr_table_find<struct mr_table>(&net->ipv4.mr_tables, id);
}

struct mr_table *ipmr_new_table(struct net *net, u32 id)
{
	struct mr_table *mrt = ipmr_get_table(net, id);

	if (mrt)
		return mrt;
	return mr_table_alloc<struct mr_table>(
		net, id, &net->ipv4.mr_tables, MFC_LINES,
		[](struct mr_table *t, int i) { return &t->mfc_cache_array[i]; },
		[](struct mr_table *t) { return &t->mfc_unres_queue; }, ipmr_expire_process);
}
EXPORT_SYMBOL_GPL(ipmr_new_table);

static void ipmr_free_table(struct mr_table *mrt)
{
	del_timer_sync(&mrt->ipmr_expire_timer);
	mroute_clean_tables(mrt, true);
	kfree(mrt);
}

// ---- policy rules --------------------------------------------------------------------------

struct ipmr_rule {
	struct fib_rule common;
};

struct ipmr_result {
	struct mr_table *mrt;
};

int ipmr_fib_lookup(struct net *net, struct flowi4 *flp4, struct mr_table **mrt)
{
	return mr_fib_lookup<struct ipmr_result>(net->ipv4.mr_rules_ops, flowi4_to_flowi(flp4), mrt);
}

static const struct fib_rules_ops ipmr_rules_ops_template =
	mr_rules_ops(RTNL_FAMILY_IPMR, sizeof(struct ipmr_rule), sizeof(u32),
		     mr_rule_action<struct ipmr_result, ipmr_get_table>, RTNLGRP_IPV4_RULE);

static int ipmr_rules_init(struct net *net)
{
	return mr_rules_init(net, &ipmr_rules_ops_template, &net->ipv4.mr_tables,
			     RT_TABLE_DEFAULT, ipmr_new_table, ipmr_free_table,
			     &net->ipv4.mr_rules_ops);
}

static void ipmr_rules_exit(struct net *net)
{
	struct mr_table *mrt, *next;

	rtnl_lock();
	list_for_each_entry_safe(mrt, next, &net->ipv4.mr_tables, list) {
		list_del(&mrt->list);
		ipmr_free_table(mrt);
	}
	rtnl_unlock();
	fib_rules_unregister(net->ipv4.mr_rules_ops);
}

// Table choice for a packet: an output route means this host sent it.
struct mr_table *ipmr_rt_fib_lookup(struct net *net, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct iphdr *iph = ip_hdr(skb);
	struct flowi4 fl4 = {};
	struct mr_table *mrt;
	int err;

	fl4.daddr = iph->daddr;
	fl4.saddr = iph->saddr;
	fl4.flowi4_tos = (u8)(iph->tos & IPTOS_TOS_MASK);
	fl4.flowi4_oif = (rt && rt_is_output_route(rt)) ? skb->dev->ifindex : 0;
	fl4.flowi4_iif = (rt && rt_is_output_route(rt)) ? IPMR_LOOPBACK_IFINDEX : skb->dev->ifindex;
	fl4.flowi4_mark = skb->mark;
	err = ipmr_fib_lookup(net, &fl4, &mrt);
	if (err)
		return (struct mr_table *)ERR_PTR(err);
	return mrt;
}

// ---- netconf ---------------------------------------------------------------------------------

static void ipmr_netconf_dev(struct net *net, struct net_device *dev, struct in_device *in_dev,
			     int delta)
{
	IPV4_DEVCONF(in_dev->cnf, MC_FORWARDING) += delta;
	inet_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, dev->ifindex, &in_dev->cnf);
}

// ---- virtual interfaces --------------------------------------------------------------------

int vif_delete(struct mr_table *mrt, int vifi, int notify, struct list_head *head)
{
	struct vif_device *v;
	struct net_device *dev;
	struct in_device *in_dev;

	dev = mr_vif_release(mrt, mrt->vif_table, vifi, &mrt_lock);
	if (!dev)
		return -EADDRNOTAVAIL;
	v = &mrt->vif_table[vifi];

	dev_set_allmulti(dev, -1);
	in_dev = __in_dev_get_rtnl(dev);
	if (in_dev) {
		ipmr_netconf_dev(dev_net(dev), dev, in_dev, -1);
		ip_rt_multicast_event(in_dev);
	}
	if ((v->flags & (VIFF_TUNNEL | VIFF_REGISTER)) && !notify)
		unregister_netdevice_queue(dev, head);
	dev_put(dev);
	return 0;
}
EXPORT_SYMBOL_GPL(vif_delete);

int vif_add(struct net *net, struct mr_table *mrt, struct vifctl *vifc, int mrtsock)
{
	int vifi = vifc->vifc_vifi;
	struct vif_device *v;
	struct net_device *dev;
	struct in_device *in_dev;
	int err;

	// The caller checked the slot number; the slot array is indexed below.
	if (vifi >= MAXVIFS)
		return -ENFILE;
	v = &mrt->vif_table[vifi];
	if (vif_exists(mrt, vifi))
		return -EADDRINUSE;

	switch (vifc->vifc_flags) {
	case VIFF_REGISTER:
		if (mrt->mroute_reg_vif_num >= 0)
			return -EADDRINUSE;
		dev = ipmr_reg_vif(net, mrt);
		if (!dev)
			return -ENOBUFS;
		err = dev_set_allmulti(dev, 1);
		if (err) {
			unregister_netdevice(dev);
			dev_put(dev);
			return err;
		}
		break;
	case VIFF_TUNNEL:
		dev = ipmr_new_tunnel(net, vifc);
		if (!dev)
			return -ENOBUFS;
		err = dev_set_allmulti(dev, 1);
		if (err) {
			ipmr_del_tunnel(dev, vifc);
			dev_put(dev);
			return err;
		}
		break;
	case VIFF_USE_IFINDEX:
	case 0:
		if (vifc->vifc_flags == VIFF_USE_IFINDEX) {
			dev = dev_get_by_index(net, vifc->vifc_lcl_ifindex);
			if (dev && !__in_dev_get_rtnl(dev)) {
				dev_put(dev);
				return -EADDRNOTAVAIL;
			}
		} else {
			dev = ip_dev_find(net, vifc->vifc_lcl_addr.s_addr);
		}
		if (!dev)
			return -EADDRNOTAVAIL;
		err = dev_set_allmulti(dev, 1);
		if (err) {
			dev_put(dev);
			return err;
		}
		break;
	default:
		return -EINVAL;
	}

	in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev) {
		dev_set_allmulti(dev, -1);
		dev_put(dev);
		return -EADDRNOTAVAIL;
	}
	ipmr_netconf_dev(net, dev, in_dev, 1);
	ip_rt_multicast_event(in_dev);

	v->rate_limit = vifc->vifc_rate_limit;
	v->local = vifc->vifc_lcl_addr.s_addr;
	v->remote = vifc->vifc_rmt_addr.s_addr;
	v->flags = vifc->vifc_flags;
	if (!mrtsock)
		v->flags |= VIFF_STATIC;
	v->threshold = vifc->vifc_threshold;
	v->bytes_in = 0;
	v->bytes_out = 0;
	v->pkt_in = 0;
	v->pkt_out = 0;
	v->link = dev->ifindex;
	if (v->flags & (VIFF_TUNNEL | VIFF_REGISTER))
		v->link = dev_get_iflink(dev);

	// The device pointer is what makes the slot visible to the packet path: last.
	write_lock_bh(&mrt_lock);
	v->dev = dev;
	if (v->flags & VIFF_REGISTER)
		mrt->mroute_reg_vif_num = vifi;
	if (vifi + 1 > mrt->maxvif)
		mrt->maxvif = vifi + 1;
	write_unlock_bh(&mrt_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(vif_add);

// The highest slot first, as the daemon numbers them; -1 when the device has none.
static int ipmr_find_vif(struct mr_table *mrt, struct net_device *dev)
{
	int ct;

	for (ct = mrt->maxvif - 1; ct >= 0; ct--) {
		if (mrt->vif_table[ct].dev == dev)
			break;
	}
	return ct;
}

// ---- the forwarding cache -------------------------------------------------------------------

static void ipmr_cache_free_rcu(struct rcu_head *head)
{
	struct mfc_cache *c = container_of(head, struct mfc_cache, rcu);

	kmem_cache_free(mrt_cachep, c);
}

static inline void ipmr_cache_free(struct mfc_cache *c)
{
	call_rcu(&c->rcu, ipmr_cache_free_rcu);
}

static struct mfc_cache *ipmr_cache_alloc(void)
{
	struct mfc_cache *c = (struct mfc_cache *)kmem_cache_zalloc(mrt_cachep, GFP_KERNEL);

	if (c) {
		c->mfc_un.res.last_assert = jiffies - MFC_ASSERT_THRESH - 1;
		c->mfc_un.res.minvif = MAXVIFS;
	}
	return c;
}

static struct mfc_cache *ipmr_cache_alloc_unres(void)
{
	struct mfc_cache *c = (struct mfc_cache *)kmem_cache_zalloc(mrt_cachep, GFP_ATOMIC);

	if (c) {
		skb_queue_head_init(&c->mfc_un.unres.unresolved);
		c->mfc_un.unres.expires = jiffies + MFC_UNRES_TIMEOUT;
	}
	return c;
}

// Under RCU or the routing-netlink lock.
struct mfc_cache *ipmr_cache_find(struct mr_table *mrt, __be32 origin, __be32 mcastgrp)
{
	int line = MFC_HASH(mcastgrp, origin);
	struct mfc_cache *c;

	list_for_each_entry_rcu(c, &mrt->mfc_cache_array[line], list) {
		if (c->mfc_origin == origin && c->mfc_mcastgrp == mcastgrp)
			return c;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(ipmr_cache_find);

// The (*,*) entry that forwards towards vifi.
static struct mfc_cache *ipmr_cache_find_any_parent(struct mr_table *mrt, int vifi)
{
	struct mfc_cache *c;

	list_for_each_entry_rcu(c, &mrt->mfc_cache_array[0], list) {
		if (c->mfc_origin == htonl(INADDR_ANY) && c->mfc_mcastgrp == htonl(INADDR_ANY) &&
		    c->mfc_un.res.ttls[vifi] < 255)
			return c;
	}
	return nullptr;
}

static struct mfc_cache *ipmr_cache_find_any(struct mr_table *mrt, __be32 mcastgrp, int vifi)
{
	int line = MFC_HASH(mcastgrp, htonl(INADDR_ANY));
	struct mfc_cache *c, *proxy;

	if (mcastgrp == htonl(INADDR_ANY))
		goto skip;
	list_for_each_entry_rcu(c, &mrt->mfc_cache_array[line], list) {
		if (c->mfc_origin == htonl(INADDR_ANY) && c->mfc_mcastgrp == mcastgrp) {
			if (c->mfc_un.res.ttls[vifi] < 255)
				return c;
			// The packet came in on a proxy's downstream: forward as its parent would.
			proxy = ipmr_cache_find_any_parent(mrt, c->mfc_parent);
			if (proxy && proxy->mfc_un.res.ttls[vifi] < 255)
				return c;
		}
	}
skip:
	return ipmr_cache_find_any_parent(mrt, vifi);
}

// Unlinked from the queue by the caller; mfc_unres_lock may be held. A queued netlink request
// has version 0 in its pseudo header.
static void ipmr_destroy_unres(struct mr_table *mrt, struct mfc_cache *c)
{
	mr_destroy_unres(mrt, c, sizeof(struct iphdr),
			 [](struct sk_buff *skb) { return ip_hdr(skb)->version == 0; }, ipmr_cache_free);
}

void mr_rtm_error(struct net *net, struct sk_buff *skb, int err, unsigned int hdrlen)
{
	struct nlmsghdr *nlh = (struct nlmsghdr *)skb_pull(skb, hdrlen);
	struct nlmsgerr *e;

	nlh->nlmsg_type = NLMSG_ERROR;
	nlh->nlmsg_len = nlmsg_msg_size(sizeof(struct nlmsgerr));
	skb_trim(skb, nlh->nlmsg_len);
	e = (struct nlmsgerr *)nlmsg_data(nlh);
	e->error = err;
	memset(&e->msg, 0, sizeof(e->msg));
	rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
}
EXPORT_SYMBOL(mr_rtm_error);

static void ipmr_rtm_error(struct net *net, struct sk_buff *skb, int err)
{
	mr_rtm_error(net, skb, err, sizeof(struct iphdr));
}

// A busy queue is retried a tenth of a second later.
static void ipmr_expire_process(unsigned long arg)
{
	struct mr_table *mrt = (struct mr_table *)arg;

	mr_expire_timer(mrt, &mfc_unres_lock, &mrt->mfc_unres_queue, HZ / 10, [mrt] {
		mr_expire_unres<struct mr_table, struct mfc_cache>(
			mrt, &mrt->mfc_unres_queue, 10 * HZ,
			[mrt](struct mfc_cache *c) { mroute_netlink_event(mrt, c, RTM_DELROUTE); },
			[mrt](struct mfc_cache *c) { ipmr_destroy_unres(mrt, c); });
	});
}

// Forwarding TTLs of an entry; slots not in use never forward. Under mrt_lock for writing
// when the entry is live.
static void ipmr_update_thresholds(struct mr_table *mrt, struct mfc_cache *cache,
				   const unsigned char *ttls)
{
	mr_update_thresholds(cache, ttls, MAXVIFS, mrt->vif_table, mrt->maxvif);
}

// The first entry of (origin, group) whose parent matches (any parent when parent is -1).
static struct mfc_cache *ipmr_mfc_find_parent(struct mr_table *mrt, __be32 origin,
					      __be32 mcastgrp, int parent)
{
	int line = MFC_HASH(mcastgrp, origin);
	struct mfc_cache *c;

	list_for_each_entry(c, &mrt->mfc_cache_array[line], list) {
		if (c->mfc_origin == origin && c->mfc_mcastgrp == mcastgrp &&
		    (parent == -1 || parent == c->mfc_parent))
			return c;
	}
	return nullptr;
}

int ipmr_mfc_delete(struct mr_table *mrt, struct mfcctl *mfc, int parent)
{
	struct mfc_cache *c;

	ASSERT_RTNL();
	c = ipmr_mfc_find_parent(mrt, mfc->mfcc_origin.s_addr, mfc->mfcc_mcastgrp.s_addr, parent);
	if (!c)
		return -ENOENT;
	list_del_rcu(&c->list);
	mroute_netlink_event(mrt, c, RTM_DELROUTE);
	ipmr_cache_free(c);
	return 0;
}
EXPORT_SYMBOL_GPL(ipmr_mfc_delete);

int ipmr_mfc_add(struct net *net, struct mr_table *mrt, struct mfcctl *mfc, int mrtsock,
		 int parent)
{
	struct mfc_cache *uc, *c;
	int line;
	bool found;

	ASSERT_RTNL();
	if (mfc->mfcc_parent >= MAXVIFS)
		return -ENFILE;

	c = ipmr_mfc_find_parent(mrt, mfc->mfcc_origin.s_addr, mfc->mfcc_mcastgrp.s_addr, parent);
	if (c) {
		write_lock_bh(&mrt_lock);
		c->mfc_parent = mfc->mfcc_parent;
		ipmr_update_thresholds(mrt, c, mfc->mfcc_ttls);
		if (!mrtsock)
			c->mfc_flags |= MFC_STATIC;
		write_unlock_bh(&mrt_lock);
		mroute_netlink_event(mrt, c, RTM_NEWROUTE);
		return 0;
	}

	if (mfc->mfcc_mcastgrp.s_addr != htonl(INADDR_ANY) &&
	    !ipv4_is_multicast(mfc->mfcc_mcastgrp.s_addr))
		return -EINVAL;

	c = ipmr_cache_alloc();
	if (!c)
		return -ENOMEM;
	c->mfc_origin = mfc->mfcc_origin.s_addr;
	c->mfc_mcastgrp = mfc->mfcc_mcastgrp.s_addr;
	c->mfc_parent = mfc->mfcc_parent;
	ipmr_update_thresholds(mrt, c, mfc->mfcc_ttls);
	if (!mrtsock)
		c->mfc_flags |= MFC_STATIC;

	line = MFC_HASH(c->mfc_mcastgrp, c->mfc_origin);
	list_add_rcu(&c->list, &mrt->mfc_cache_array[line]);

	// A flow that was waiting gets its queued packets and requests through the new entry.
	found = false;
	spin_lock_bh(&mfc_unres_lock);
	list_for_each_entry(uc, &mrt->mfc_unres_queue, list) {
		if (uc->mfc_origin == c->mfc_origin && uc->mfc_mcastgrp == c->mfc_mcastgrp) {
			list_del(&uc->list);
			atomic_dec(&mrt->cache_resolve_queue_len);
			found = true;
			break;
		}
	}
	if (list_empty(&mrt->mfc_unres_queue))
		del_timer(&mrt->ipmr_expire_timer);
	spin_unlock_bh(&mfc_unres_lock);

	if (found) {
		ipmr_cache_resolve(net, mrt, uc, c);
		ipmr_cache_free(uc);
	}
	mroute_netlink_event(mrt, c, RTM_NEWROUTE);
	return 0;
}
EXPORT_SYMBOL_GPL(ipmr_mfc_add);

// Forwards what waited on uc through c: packets go out, netlink requests get their answer.
static void ipmr_cache_resolve(struct net *net, struct mr_table *mrt, struct mfc_cache *uc,
			       struct mfc_cache *c)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(&uc->mfc_un.unres.unresolved))) {
		if (ip_hdr(skb)->version == 0) {
			struct nlmsghdr *nlh =
				(struct nlmsghdr *)skb_pull(skb, sizeof(struct iphdr));

			if (__ipmr_fill_mroute(mrt, skb, c, (struct rtmsg *)nlmsg_data(nlh)) > 0) {
				nlh->nlmsg_len = skb_tail_pointer(skb) - (u8 *)nlh;
				rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
			} else {
				skb_push(skb, sizeof(struct iphdr));
				ipmr_rtm_error(net, skb, -EMSGSIZE);
			}
		} else {
			local_bh_disable();
			rcu_read_lock();
			read_lock(&mrt_lock);
			ip_mr_forward(net, mrt, skb, c, 0);
			read_unlock(&mrt_lock);
			rcu_read_unlock();
			local_bh_enable();
		}
	}
}

// Queues skb on the unresolved entry of its flow, making one (with its upcall) when needed.
// Consumes skb.
static int ipmr_cache_unresolved(struct mr_table *mrt, vifi_t vifi, struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct mfc_cache *c;
	bool found = false;
	int err;

	spin_lock_bh(&mfc_unres_lock);
	list_for_each_entry(c, &mrt->mfc_unres_queue, list) {
		if (c->mfc_mcastgrp == iph->daddr && c->mfc_origin == iph->saddr) {
			found = true;
			break;
		}
	}

	if (!found) {
		if (atomic_read(&mrt->cache_resolve_queue_len) >= MFC_UNRES_MAX ||
		    (c = ipmr_cache_alloc_unres()) == nullptr) {
			spin_unlock_bh(&mfc_unres_lock);
			kfree_skb(skb);
			return -ENOBUFS;
		}
		c->mfc_parent = (vifi_t)-1;
		c->mfc_origin = iph->saddr;
		c->mfc_mcastgrp = iph->daddr;

		err = ipmr_cache_report(mrt, skb, vifi, IGMPMSG_NOCACHE);
		if (err < 0) {
			spin_unlock_bh(&mfc_unres_lock);
			ipmr_cache_free(c);
			kfree_skb(skb);
			return err;
		}
		atomic_inc(&mrt->cache_resolve_queue_len);
		list_add(&c->list, &mrt->mfc_unres_queue);
		mroute_netlink_event(mrt, c, RTM_NEWROUTE);
		if (atomic_read(&mrt->cache_resolve_queue_len) == 1)
			mod_timer(&mrt->ipmr_expire_timer, c->mfc_un.unres.expires);
	}

	err = mr_unres_hold(c, skb, MFC_UNRES_QLEN);
	spin_unlock_bh(&mfc_unres_lock);
	return err;
}

void mroute_clean_tables(struct mr_table *mrt, bool all)
{
	struct mfc_cache *c, *next;
	LIST_HEAD(list);
	int i;

	for (i = 0; i < mrt->maxvif; i++) {
		if (!all && (mrt->vif_table[i].flags & VIFF_STATIC))
			continue;
		vif_delete(mrt, i, 0, &list);
	}
	unregister_netdevice_many(&list);

	for (i = 0; i < MFC_LINES; i++) {
		list_for_each_entry_safe(c, next, &mrt->mfc_cache_array[i], list) {
			if (!all && (c->mfc_flags & MFC_STATIC))
				continue;
			list_del_rcu(&c->list);
			mroute_netlink_event(mrt, c, RTM_DELROUTE);
			ipmr_cache_free(c);
		}
	}

	if (atomic_read(&mrt->cache_resolve_queue_len) != 0) {
		spin_lock_bh(&mfc_unres_lock);
		list_for_each_entry_safe(c, next, &mrt->mfc_unres_queue, list) {
			list_del(&c->list);
			mroute_netlink_event(mrt, c, RTM_DELROUTE);
			ipmr_destroy_unres(mrt, c);
		}
		spin_unlock_bh(&mfc_unres_lock);
	}
}
EXPORT_SYMBOL_GPL(mroute_clean_tables);

// ---- upcalls ---------------------------------------------------------------------------------

// Builds the daemon's message about pkt and queues it on the daemon's socket. pkt stays the
// caller's; its data start at the IPv4 header.
int ipmr_cache_report(struct mr_table *mrt, struct sk_buff *pkt, vifi_t vifi, int assert)
{
	const int ihl = ip_hdr(pkt)->ihl * 4;
	struct sock *mroute_sk;
	struct igmphdr *igmp;
	struct igmpmsg *msg;
	struct sk_buff *skb;
	int ret;

	if (assert == IGMPMSG_WHOLEPKT)
		skb = skb_realloc_headroom(pkt, sizeof(struct iphdr));
	else
		skb = alloc_skb(128, GFP_ATOMIC);
	if (!skb)
		return -ENOBUFS;

	if (assert == IGMPMSG_WHOLEPKT) {
		// The whole packet behind a copy of its header that names the register slot.
		skb_push(skb, sizeof(struct iphdr));
		skb_reset_network_header(skb);
		skb_reset_transport_header(skb);
		msg = (struct igmpmsg *)skb_network_header(skb);
		memcpy(msg, skb_network_header(pkt), sizeof(struct iphdr));
		msg->im_msgtype = IGMPMSG_WHOLEPKT;
		msg->im_mbz = 0;
		msg->im_vif = (unsigned char)mrt->mroute_reg_vif_num;
		ip_hdr(skb)->ihl = sizeof(struct iphdr) >> 2;
		ip_hdr(skb)->tot_len = htons(ntohs(ip_hdr(pkt)->tot_len) + sizeof(struct iphdr));
	} else {
		// The packet's header with its options, protocol 0, then an IGMP header of the
		// message type: what a daemon reading IGMP recognises as an upcall.
		skb_set_network_header(skb, skb->len);
		skb_put(skb, ihl);
		skb_copy_to_linear_data(skb, skb_network_header(pkt), ihl);
		ip_hdr(skb)->protocol = 0;
		msg = (struct igmpmsg *)skb_network_header(skb);
		msg->im_vif = (unsigned char)vifi;
		skb_dst_set(skb, dst_clone(skb_dst(pkt)));
		igmp = (struct igmphdr *)skb_put(skb, sizeof(struct igmphdr));
		igmp->type = (u8)assert;
		msg->im_msgtype = (unsigned char)assert;
		igmp->code = 0;
		igmp->csum = 0;
		igmp->group = 0;
		ip_hdr(skb)->tot_len = htons(skb->len);
		skb->transport_header = skb->network_header;
	}

	rcu_read_lock();
	mroute_sk = rcu_dereference(mrt->mroute_sk);
	if (!mroute_sk) {
		rcu_read_unlock();
		kfree_skb(skb);
		return -EINVAL;
	}
	ret = sock_queue_rcv_skb(mroute_sk, skb);
	rcu_read_unlock();
	if (ret < 0) {
		if (net_ratelimit())
			pr_warn("mroute: pending queue full, dropping entries\n");
		kfree_skb(skb);
	}
	return ret;
}

// ---- forwarding ------------------------------------------------------------------------------

static int ipmr_forward_finish(struct sock *sk, struct sk_buff *skb)
{
	struct ip_options *opt = &(IPCB(skb)->opt);
	struct net *net = dev_net(skb_dst(skb)->dev);

	IP_INC_STATS_BH(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
	IP_ADD_STATS_BH(net, IPSTATS_MIB_OUTOCTETS, skb->len);
	if (unlikely(opt->optlen))
		ip_forward_options(skb);
	return dst_output_sk(sk, skb);
}

static void ip_encap(struct net *net, struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	struct iphdr *old_iph = ip_hdr(skb);
	struct iphdr *iph;

	skb_push(skb, sizeof(struct iphdr));
	skb->transport_header = skb->network_header;
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	iph->version = 4;
	iph->tos = old_iph->tos;
	iph->ttl = old_iph->ttl;
	iph->frag_off = 0;
	iph->daddr = daddr;
	iph->saddr = saddr;
	iph->protocol = IPPROTO_IPIP;
	iph->ihl = 5;
	iph->tot_len = htons(skb->len);
	ip_select_ident(net, skb, nullptr);
	ip_send_check(iph);
	memset(&(IPCB(skb)->opt), 0, sizeof(IPCB(skb)->opt));
}

// Sends skb (consumed) on slot vifi.
static void ipmr_queue_xmit(struct net *net, struct mr_table *mrt, struct sk_buff *skb, int vifi)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct vif_device *vif = &mrt->vif_table[vifi];
	struct net_device *dev;
	struct rtable *rt;
	struct flowi4 fl4 = {};
	unsigned int encap = 0;

	if (!vif->dev)
		goto out_free;

	if (vif->flags & VIFF_REGISTER) {
		vif->pkt_out++;
		vif->bytes_out += skb->len;
		vif->dev->stats.tx_bytes += skb->len;
		vif->dev->stats.tx_packets++;
		ipmr_cache_report(mrt, skb, vifi, IGMPMSG_WHOLEPKT);
		goto out_free;
	}

	if (vif->flags & VIFF_TUNNEL) {
		flowi4_init_output(&fl4, vif->link, 0, (u8)(iph->tos & IPTOS_TOS_MASK), RT_SCOPE_UNIVERSE,
				   IPPROTO_IPIP, 0, vif->remote, vif->local, 0, 0);
		encap = sizeof(struct iphdr);
	} else {
		flowi4_init_output(&fl4, vif->link, 0, (u8)(iph->tos & IPTOS_TOS_MASK), RT_SCOPE_UNIVERSE,
				   IPPROTO_IPIP, 0, iph->daddr, 0, 0, 0);
	}
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		goto out_free;
	dev = rt->dst.dev;

	// A multicast router sends no "fragmentation needed": the sender learns nothing from
	// one router of a tree, and the copy is simply lost.
	if (skb->len + encap > dst_mtu(&rt->dst) && (ntohs(iph->frag_off) & IP_DF)) {
		IP_INC_STATS_BH(net, IPSTATS_MIB_FRAGFAILS);
		ip_rt_put(rt);
		goto out_free;
	}

	encap += ll_reserved_space(dev) + rt->dst.header_len;
	if (skb_cow(skb, encap)) {
		ip_rt_put(rt);
		goto out_free;
	}

	vif->pkt_out++;
	vif->bytes_out += skb->len;

	skb_dst_drop(skb);
	skb_dst_set(skb, &rt->dst);
	ip_decrease_ttl(ip_hdr(skb));

	if (vif->flags & VIFF_TUNNEL) {
		ip_encap(net, skb, vif->local, vif->remote);
		vif->dev->stats.tx_packets++;
		vif->dev->stats.tx_bytes += skb->len;
	}

	// The forwarded mark keeps a looped-back copy from being forwarded again.
	IPCB(skb)->flags |= IPSKB_FORWARDED;
	NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, nullptr, skb, skb->dev, dev, ipmr_forward_finish);
	return;

out_free:
	kfree_skb(skb);
}

// Under mrt_lock (read) and RCU; consumes skb unless local (then the caller delivers it).
static void ip_mr_forward(struct net *net, struct mr_table *mrt, struct sk_buff *skb,
			  struct mfc_cache *cache, int local)
{
	int true_vifi = ipmr_find_vif(mrt, skb->dev);
	int psend = -1;
	int vif, ct;

	vif = cache->mfc_parent;
	cache->mfc_un.res.pkt++;
	cache->mfc_un.res.bytes += skb->len;

	if (cache->mfc_origin == htonl(INADDR_ANY) && true_vifi >= 0) {
		struct mfc_cache *cache_proxy;

		// A (*,G) entry reached through a (*,*) proxy: any downstream interface of the
		// proxy is a valid input.
		cache_proxy = ipmr_cache_find_any_parent(mrt, vif);
		if (cache_proxy && cache_proxy->mfc_un.res.ttls[true_vifi] < 255)
			goto forward;
	}

	if (mrt->vif_table[vif].dev != skb->dev) {
		struct rtable *rt = skb_rtable(skb);

		if (rt && rt_is_output_route(rt)) {
			// Our own packet looped back: not for forwarding, and no assert.
			goto dont_forward;
		}
		cache->mfc_un.res.wrong_if++;
		if (true_vifi >= 0 && mrt->mroute_do_assert &&
		    (mrt->mroute_do_pim || cache->mfc_un.res.ttls[true_vifi] < 255) &&
		    time_after(jiffies, cache->mfc_un.res.last_assert + MFC_ASSERT_THRESH)) {
			cache->mfc_un.res.last_assert = jiffies;
			ipmr_cache_report(mrt, skb, true_vifi, IGMPMSG_WRONGVIF);
		}
		goto dont_forward;
	}

forward:
	mrt->vif_table[vif].pkt_in++;
	mrt->vif_table[vif].bytes_in += skb->len;

	if (cache->mfc_origin == htonl(INADDR_ANY) && cache->mfc_mcastgrp == htonl(INADDR_ANY)) {
		// (*,*): only up to the parent, and only what came in elsewhere.
		if (true_vifi >= 0 && true_vifi != cache->mfc_parent &&
		    ip_hdr(skb)->ttl > cache->mfc_un.res.ttls[cache->mfc_parent]) {
			psend = cache->mfc_parent;
			goto last_forward;
		}
		goto dont_forward;
	}
	for (ct = cache->mfc_un.res.maxvif - 1; ct >= cache->mfc_un.res.minvif; ct--) {
		if ((cache->mfc_origin != htonl(INADDR_ANY) || ct != true_vifi) &&
		    ip_hdr(skb)->ttl > cache->mfc_un.res.ttls[ct]) {
			if (psend != -1) {
				struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

				if (skb2)
					ipmr_queue_xmit(net, mrt, skb2, psend);
			}
			psend = ct;
		}
	}
last_forward:
	if (psend != -1) {
		if (local) {
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

			if (skb2)
				ipmr_queue_xmit(net, mrt, skb2, psend);
		} else {
			ipmr_queue_xmit(net, mrt, skb, psend);
			return;
		}
	}

dont_forward:
	if (!local)
		kfree_skb(skb);
}

// The input of every multicast packet on a device that forwards multicast. Runs in the
// receive softirq under RCU.
int ip_mr_input(struct sk_buff *skb)
{
	struct mfc_cache *cache;
	struct net *net = dev_net(skb->dev);
	int local = skb_rtable(skb)->rt_flags & RTCF_LOCAL;
	struct mr_table *mrt;

	// A copy this host already forwarded came back through the loopback.
	if (IPCB(skb)->flags & IPSKB_FORWARDED)
		goto dont_forward;

	mrt = ipmr_rt_fib_lookup(net, skb);
	if (IS_ERR(mrt)) {
		kfree_skb(skb);
		return PTR_ERR(mrt);
	}
	if (!local) {
		if (IPCB(skb)->opt.router_alert) {
			if (ip_call_ra_chain(skb))
				return 0;
		} else if (ip_hdr(skb)->protocol == IPPROTO_IGMP) {
			// IGMP addressed elsewhere still matters to the daemon: group membership on
			// its interfaces is how it learns where to forward.
			struct sock *mroute_sk = rcu_dereference(mrt->mroute_sk);

			if (mroute_sk) {
				skb->nfct = nullptr;
				skb->nf_bridge = nullptr;
				raw_rcv(mroute_sk, skb);
				return 0;
			}
		}
	}

	cache = ipmr_cache_find(mrt, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr);
	if (!cache) {
		int vif = ipmr_find_vif(mrt, skb->dev);

		if (vif >= 0)
			cache = ipmr_cache_find_any(mrt, ip_hdr(skb)->daddr, vif);
	}

	if (!cache) {
		int vif;

		if (local) {
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

			ip_local_deliver(skb);
			if (!skb2)
				return -ENOBUFS;
			skb = skb2;
		}
		read_lock(&mrt_lock);
		vif = ipmr_find_vif(mrt, skb->dev);
		if (vif >= 0) {
			int err2 = ipmr_cache_unresolved(mrt, (vifi_t)vif, skb);

			read_unlock(&mrt_lock);
			return err2;
		}
		read_unlock(&mrt_lock);
		kfree_skb(skb);
		return -ENODEV;
	}

	read_lock(&mrt_lock);
	ip_mr_forward(net, mrt, skb, cache, local);
	read_unlock(&mrt_lock);
	if (local)
		return ip_local_deliver(skb);
	return 0;

dont_forward:
	if (local)
		return ip_local_deliver(skb);
	kfree_skb(skb);
	return 0;
}

// ---- routing-netlink messages ------------------------------------------------------------------

static int __ipmr_fill_mroute(struct mr_table *mrt, struct sk_buff *skb, struct mfc_cache *c,
			      struct rtmsg *rtm)
{
	return mr_fill_route_tail(skb, c, c->mfc_parent, MAXVIFS, mrt->vif_table, rtm);
}

int ipmr_fill_mroute(struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq,
		     struct mfc_cache *c, int cmd, int flags)
{
	u8 protocol = (c->mfc_flags & MFC_STATIC) ? (u8)RTPROT_STATIC : (u8)IPMR_RTPROT_MROUTED;

	return mr_fill_route(skb, portid, seq, cmd, flags, RTNL_FAMILY_IPMR, 32, mrt->id, protocol,
			     [&](struct rtmsg *rtm) {
				     if (nla_put(skb, RTA_SRC, 4, &c->mfc_origin) ||
					 nla_put(skb, RTA_DST, 4, &c->mfc_mcastgrp))
					     return -EMSGSIZE;
				     return __ipmr_fill_mroute(mrt, skb, c, rtm);
			     });
}
EXPORT_SYMBOL_GPL(ipmr_fill_mroute);

void mroute_netlink_event(struct mr_table *mrt, struct mfc_cache *mfc, int cmd)
{
	mr_netlink_event(mrt->net, mr_msgsize(mfc->mfc_parent >= MAXVIFS, mrt->maxvif, 4),
			 RTNLGRP_IPV4_MROUTE, [&](struct sk_buff *skb) {
				 return ipmr_fill_mroute(mrt, skb, 0, 0, mfc, cmd, 0);
			 });
}
EXPORT_SYMBOL_GPL(mroute_netlink_event);

// A route query for a multicast flow (RTM_GETROUTE on an input route). skb is the reply
// being built; an unknown flow queues a copy of it to be answered when the flow resolves.
int ipmr_get_route(struct net *net, struct sk_buff *skb, __be32 saddr, __be32 daddr,
		   struct rtmsg *rtm, int nowait)
{
	struct mfc_cache *cache;
	struct mr_table *mrt;
	int err;

	mrt = ipmr_get_table(net, RT_TABLE_DEFAULT);
	if (!mrt)
		return -ENOENT;

	rcu_read_lock();
	cache = ipmr_cache_find(mrt, saddr, daddr);
	if (!cache && skb->dev) {
		int vif = ipmr_find_vif(mrt, skb->dev);

		if (vif >= 0)
			cache = ipmr_cache_find_any(mrt, daddr, vif);
	}
	if (!cache) {
		struct sk_buff *skb2;
		struct iphdr *iph;
		struct net_device *dev;
		int vif = -1;

		if (nowait) {
			rcu_read_unlock();
			return -EAGAIN;
		}
		dev = skb->dev;
		read_lock(&mrt_lock);
		if (dev)
			vif = ipmr_find_vif(mrt, dev);
		if (vif < 0) {
			read_unlock(&mrt_lock);
			rcu_read_unlock();
			return -ENODEV;
		}
		skb2 = skb_clone(skb, GFP_ATOMIC);
		if (!skb2) {
			read_unlock(&mrt_lock);
			rcu_read_unlock();
			return -ENOMEM;
		}
		// Version 0 marks a queued netlink request among the waiting packets.
		skb_push(skb2, sizeof(struct iphdr));
		skb_reset_network_header(skb2);
		iph = ip_hdr(skb2);
		iph->ihl = sizeof(struct iphdr) >> 2;
		iph->saddr = saddr;
		iph->daddr = daddr;
		iph->version = 0;
		err = ipmr_cache_unresolved(mrt, (vifi_t)vif, skb2);
		read_unlock(&mrt_lock);
		rcu_read_unlock();
		return err;
	}

	read_lock(&mrt_lock);
	if (!nowait && (rtm->rtm_flags & RTM_F_NOTIFY))
		cache->mfc_flags |= MFC_NOTIFY;
	err = __ipmr_fill_mroute(mrt, skb, cache, rtm);
	read_unlock(&mrt_lock);
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL_GPL(ipmr_get_route);

// ---- devices going away ----------------------------------------------------------------------

static int ipmr_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	return mr_device_event<struct mr_table>(
		event, ptr, [](struct net *net) { return &net->ipv4.mr_tables; },
		[](struct mr_table *mrt) { return mrt->vif_table; },
		[](struct mr_table *mrt, int ct) { vif_delete(mrt, ct, 1, nullptr); });
}

static struct notifier_block ip_mr_notifier = {
	.notifier_call = ipmr_device_event,
	.next = nullptr,
	.priority = 0,
};

// ---- namespaces and start-up -------------------------------------------------------------------

static int ipmr_net_init(struct net *net)
{
	return mr_net_init(net, ipmr_rules_init, ipmr_proc_init, ipmr_rules_exit);
}

static void ipmr_net_exit(struct net *net)
{
	ipmr_proc_exit(net);
	ipmr_rules_exit(net);
}

static struct pernet_operations ipmr_net_ops = {
	.list = {},
	.init = ipmr_net_init,
	.exit = ipmr_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init ip_mr_init(void)
{
	int err;

	mrt_cachep = kmem_cache_create("ip_mrt_cache", sizeof(struct mfc_cache), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	err = register_pernet_subsys(&ipmr_net_ops);
	if (err)
		goto reg_pernet_fail;
	err = register_netdevice_notifier(&ip_mr_notifier);
	if (err)
		goto reg_notif_fail;
	if (inet_add_protocol(&pim_protocol, IPPROTO_PIM) < 0) {
		pr_err("%s: can't add PIM protocol\n", "ip_mr_init");
		err = -EAGAIN;
		goto add_proto_fail;
	}
	rtnl_register(RTNL_FAMILY_IPMR, RTM_GETROUTE, nullptr, ipmr_rtm_dumproute, nullptr);
	return 0;

add_proto_fail:
	unregister_netdevice_notifier(&ip_mr_notifier);
reg_notif_fail:
	unregister_pernet_subsys(&ipmr_net_ops);
reg_pernet_fail:
	kmem_cache_destroy(mrt_cachep);
	return err;
}
