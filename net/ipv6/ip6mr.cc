// IPv6 multicast routing: the per-namespace tables and the policy rules that choose one, the
// MIF slots, the forwarding cache with its queue of unresolved flows and their expiry, the
// upcalls to the daemon, forwarding, and the routing-netlink messages that describe an entry.
// The register device and PIM register receive are in ip6mr_dev.cc; the daemon's socket
// options, ioctls, the dump and the /proc files in ip6mr_ctl.cc.
//
// Locks (ip6mr_internal.h): configuration runs under the routing-netlink lock and writes slots
// and resolved lines under mrt_lock (write, bottom halves off); the packet path reads them
// under mrt_lock. Entries are freed only after being unlinked under the write lock, so a reader
// holding the lock never sees a freed one. mfc_unres_lock guards the unresolved queues.
#include "ip6mr_internal.h"
#include <norvo/netdevice.h>
#include <norvo/if_arp.h>
#include <norvo/slab.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/jiffies.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/rculist.h>
#include <norvo/netfilter.h>
#include <norvo/ipv6.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/sock.h>
#include <net/protocol.h>
#include <net/fib_rules.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/netconf.h>
#include <net/net_namespace.h>
#include <net/mroute_common.h>

DEFINE_RWLOCK(ip6mr_mrt_lock);
DEFINE_SPINLOCK(ip6mr_mfc_unres_lock);

static struct kmem_cache *mrt_cachep;

enum : u8 { IP6MR_RTPROT_MROUTED = 17 }; // the protocol of daemon-made routes

static inline bool mif_exists(const struct mr6_table *mrt, int mifi)
{
	return mrt->vif6_table[mifi].dev != nullptr;
}

static void ipmr_expire_process(unsigned long arg);
static void ip6mr_cache_resolve(struct net *net, struct mr6_table *mrt, struct mfc6_cache *uc,
				struct mfc6_cache *c);
static void ip6_mr_forward(struct net *net, struct mr6_table *mrt, struct sk_buff *skb,
			   struct mfc6_cache *c);
static int __ip6mr_fill_mroute(struct mr6_table *mrt, struct sk_buff *skb, struct mfc6_cache *c,
			       struct rtmsg *rtm);
static void mr6_netlink_event(struct mr6_table *mrt, struct mfc6_cache *mfc, int cmd);
static void ip6mr_rtm_error(struct net *net, struct sk_buff *skb, int err);

// ---- tables --------------------------------------------------------------------------------

// Callers hold the routing-netlink lock or an RCU read section.
struct mr6_table *ip6mr_get_table(struct net *net, u32 id)
{
	return mr_table_find<struct mr6_table>(&net->ipv6.mr6_tables, id);
}
EXPORT_SYMBOL_GPL(ip6mr_get_table);

struct mr6_table *ip6mr_new_table(struct net *net, u32 id)
{
	struct mr6_table *mrt = ip6mr_get_table(net, id);

	if (mrt)
		return mrt;
	return mr_table_alloc<struct mr6_table>(
		net, id, &net->ipv6.mr6_tables, MFC6_LINES,
		[](struct mr6_table *t, int i) { return &t->mfc6_cache_array[i]; },
		[](struct mr6_table *t) { return &t->mfc6_unres_queue; }, ipmr_expire_process);
}
EXPORT_SYMBOL_GPL(ip6mr_new_table);

static void ip6mr_free_table(struct mr6_table *mrt)
{
	del_timer_sync(&mrt->ipmr_expire_timer);
	mroute6_clean_tables(mrt, true);
	kfree(mrt);
}

// ---- policy rules --------------------------------------------------------------------------

struct ip6mr_rule {
	struct fib_rule common;
};

struct ip6mr_result {
	struct mr6_table *mrt;
};

int ip6mr_fib_lookup(struct net *net, struct flowi6 *flp6, struct mr6_table **mrt)
{
	struct fib_rules_ops *ops = READ_ONCE(net->ipv6.mr6_rules_ops);

	// A namespace on its way out may still send (listener reports of its devices) after
	// its tables are gone.
	if (!ops)
		return -ENOENT;
	return mr_fib_lookup<struct ip6mr_result>(ops, flowi6_to_flowi(flp6), mrt);
}

static const struct fib_rules_ops ip6mr_rules_ops_template =
	mr_rules_ops(RTNL_FAMILY_IP6MR, sizeof(struct ip6mr_rule), sizeof(struct in6_addr),
		     mr_rule_action<struct ip6mr_result, ip6mr_get_table>, RTNLGRP_IPV6_RULE);

static int ip6mr_rules_init(struct net *net)
{
	return mr_rules_init(net, &ip6mr_rules_ops_template, &net->ipv6.mr6_tables,
			     RT6_TABLE_DFLT, ip6mr_new_table, ip6mr_free_table,
			     &net->ipv6.mr6_rules_ops);
}

static void ip6mr_rules_exit(struct net *net)
{
	struct fib_rules_ops *ops = net->ipv6.mr6_rules_ops;
	struct mr6_table *mrt, *next;

	WRITE_ONCE(net->ipv6.mr6_rules_ops, nullptr);
	synchronize_net();
	rtnl_lock();
	list_for_each_entry_safe(mrt, next, &net->ipv6.mr6_tables, list) {
		list_del_rcu(&mrt->list);
		ip6mr_free_table(mrt);
	}
	rtnl_unlock();
	fib_rules_unregister(ops);
}

// The control socket of the table an outgoing packet belongs to: it hears this host's own
// multicast as any other.
struct sock *mroute6_socket(struct net *net, struct sk_buff *skb)
{
	struct mr6_table *mrt;
	struct flowi6 fl6 = {};

	fl6.flowi6_iif = skb->skb_iif ? skb->skb_iif : IP6MR_LOOPBACK_IFINDEX;
	fl6.flowi6_oif = skb->dev->ifindex;
	fl6.flowi6_mark = skb->mark;
	if (ip6mr_fib_lookup(net, &fl6, &mrt) < 0)
		return nullptr;
	return READ_ONCE(mrt->mroute6_sk);
}
EXPORT_SYMBOL(mroute6_socket);

// ---- netconf ---------------------------------------------------------------------------------

void ip6mr_netconf_all(struct net *net, int delta)
{
	net->ipv6.devconf_all->mc_forwarding += delta;
	inet6_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL,
				     net->ipv6.devconf_all);
}

static void ip6mr_netconf_dev(struct net_device *dev, int delta)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev)
		return;
	idev->cnf.mc_forwarding += delta;
	inet6_netconf_notify_devconf(dev_net(dev), NETCONFA_MC_FORWARDING, dev->ifindex,
				     &idev->cnf);
}

// ---- MIFs ------------------------------------------------------------------------------------

int mif6_delete(struct mr6_table *mrt, int vifi, int notify, struct list_head *head)
{
	struct mif_device *v;
	struct net_device *dev;

	dev = mr_vif_release(mrt, mrt->vif6_table, vifi, &ip6mr_mrt_lock);
	if (!dev)
		return -EADDRNOTAVAIL;
	v = &mrt->vif6_table[vifi];

	dev_set_allmulti(dev, -1);
	ip6mr_netconf_dev(dev, -1);
	if ((v->flags & MIF_F_REGISTER) && !notify)
		unregister_netdevice_queue(dev, head);
	dev_put(dev);
	return 0;
}

int mif6_add(struct net *net, struct mr6_table *mrt, struct mif6ctl *vifc, int mrtsock)
{
	int vifi = vifc->mif6c_mifi;
	struct mif_device *v;
	struct net_device *dev;
	int err;

	// The caller checked the number; the slot array is indexed below.
	if (vifi >= MAXMIFS)
		return -ENFILE;
	v = &mrt->vif6_table[vifi];
	if (mif_exists(mrt, vifi))
		return -EADDRINUSE;

	switch (vifc->mif6c_flags) {
	case MIF_F_REGISTER:
		if (mrt->mroute_reg_vif_num >= 0)
			return -EADDRINUSE;
		dev = ip6mr_reg_vif(net, mrt);
		if (!dev)
			return -ENOBUFS;
		err = dev_set_allmulti(dev, 1);
		if (err) {
			unregister_netdevice(dev);
			dev_put(dev);
			return err;
		}
		break;
	case 0:
		dev = dev_get_by_index(net, vifc->mif6c_pifi);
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

	ip6mr_netconf_dev(dev, 1);

	v->rate_limit = vifc->vifc_rate_limit;
	v->flags = vifc->mif6c_flags;
	if (!mrtsock)
		v->flags |= MIF_F_STATIC;
	v->threshold = vifc->vifc_threshold;
	v->bytes_in = 0;
	v->bytes_out = 0;
	v->pkt_in = 0;
	v->pkt_out = 0;
	v->link = dev->ifindex;
	if (v->flags & MIF_F_REGISTER)
		v->link = dev_get_iflink(dev);

	// The device pointer is what makes the slot visible to the packet path: last.
	write_lock_bh(&ip6mr_mrt_lock);
	v->dev = dev;
	if (v->flags & MIF_F_REGISTER)
		mrt->mroute_reg_vif_num = vifi;
	if (vifi + 1 > mrt->maxvif)
		mrt->maxvif = vifi + 1;
	write_unlock_bh(&ip6mr_mrt_lock);
	return 0;
}

// The highest MIF first; -1 when the device has none. Under mrt_lock.
static int ip6mr_find_vif(struct mr6_table *mrt, struct net_device *dev)
{
	int ct;

	for (ct = mrt->maxvif - 1; ct >= 0; ct--) {
		if (mrt->vif6_table[ct].dev == dev)
			break;
	}
	return ct;
}

// ---- the forwarding cache -------------------------------------------------------------------

static inline int mfc6_hash(const struct in6_addr *mcastgrp, const struct in6_addr *origin)
{
	u32 h = 0;

	for (int i = 0; i < 4; i++)
		h ^= (__force u32)mcastgrp->s6_addr32[i] ^ (__force u32)origin->s6_addr32[i];
	return (int)(h % MFC6_LINES);
}

static void ip6mr_cache_free(struct mfc6_cache *c)
{
	kmem_cache_free(mrt_cachep, c);
}

static struct mfc6_cache *ip6mr_cache_alloc(void)
{
	struct mfc6_cache *c = (struct mfc6_cache *)kmem_cache_zalloc(mrt_cachep, GFP_KERNEL);

	if (c) {
		c->mfc_un.res.last_assert = jiffies - MFC6_ASSERT_THRESH - 1;
		c->mfc_un.res.minvif = MAXMIFS;
	}
	return c;
}

static struct mfc6_cache *ip6mr_cache_alloc_unres(void)
{
	struct mfc6_cache *c = (struct mfc6_cache *)kmem_cache_zalloc(mrt_cachep, GFP_ATOMIC);

	if (c) {
		skb_queue_head_init(&c->mfc_un.unres.unresolved);
		c->mfc_un.unres.expires = jiffies + MFC6_UNRES_TIMEOUT;
	}
	return c;
}

// Under mrt_lock or the routing-netlink lock.
struct mfc6_cache *ip6mr_cache_find(struct mr6_table *mrt, const struct in6_addr *origin,
				    const struct in6_addr *mcastgrp)
{
	struct mfc6_cache *c;

	list_for_each_entry(c, &mrt->mfc6_cache_array[mfc6_hash(mcastgrp, origin)], list) {
		if (ipv6_addr_equal(&c->mf6c_origin, origin) &&
		    ipv6_addr_equal(&c->mf6c_mcastgrp, mcastgrp))
			return c;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(ip6mr_cache_find);

// The (*,*) entry that forwards towards mifi.
static struct mfc6_cache *ip6mr_cache_find_any_parent(struct mr6_table *mrt, int mifi)
{
	static const struct in6_addr any = {};
	struct mfc6_cache *c;

	list_for_each_entry(c, &mrt->mfc6_cache_array[mfc6_hash(&any, &any)], list) {
		if (ipv6_addr_any(&c->mf6c_origin) && ipv6_addr_any(&c->mf6c_mcastgrp) &&
		    c->mfc_un.res.ttls[mifi] < 255)
			return c;
	}
	return nullptr;
}

static struct mfc6_cache *ip6mr_cache_find_any(struct mr6_table *mrt,
					       const struct in6_addr *mcastgrp, int mifi)
{
	static const struct in6_addr any = {};
	struct mfc6_cache *c, *proxy;

	if (ipv6_addr_any(mcastgrp))
		goto skip;
	list_for_each_entry(c, &mrt->mfc6_cache_array[mfc6_hash(mcastgrp, &any)], list) {
		if (ipv6_addr_any(&c->mf6c_origin) &&
		    ipv6_addr_equal(&c->mf6c_mcastgrp, mcastgrp)) {
			if (c->mfc_un.res.ttls[mifi] < 255)
				return c;
			// The packet came in on a proxy's downstream: forward as its parent would.
			proxy = ip6mr_cache_find_any_parent(mrt, c->mf6c_parent);
			if (proxy && proxy->mfc_un.res.ttls[mifi] < 255)
				return c;
		}
	}
skip:
	return ip6mr_cache_find_any_parent(mrt, mifi);
}

// Held packets of version 0 are pending netlink get requests: the reply behind a pseudo
// IPv6 header, with the requester's port in the buffer's netlink control block.
static inline bool ip6mr_is_nl_request(const struct sk_buff *skb)
{
	return ipv6_hdr(skb)->version == 0;
}

// Unlinked from the queue by the caller, who may hold mfc_unres_lock (answers go out atomic).
static void ip6mr_destroy_unres(struct mr6_table *mrt, struct mfc6_cache *c)
{
	mr_destroy_unres(mrt, c, sizeof(struct ipv6hdr), ip6mr_is_nl_request, ip6mr_cache_free);
}

static void ip6mr_rtm_error(struct net *net, struct sk_buff *skb, int err)
{
	mr_rtm_error(net, skb, err, sizeof(struct ipv6hdr));
}

static void ipmr_do_expire_process(struct mr6_table *mrt)
{
	mr_expire_unres<struct mr6_table, struct mfc6_cache>(
		mrt, &mrt->mfc6_unres_queue, MFC6_UNRES_TIMEOUT,
		[mrt](struct mfc6_cache *c) { mr6_netlink_event(mrt, c, RTM_DELROUTE); },
		[mrt](struct mfc6_cache *c) { ip6mr_destroy_unres(mrt, c); });
}

// A busy queue is retried at the next tick.
static void ipmr_expire_process(unsigned long arg)
{
	struct mr6_table *mrt = (struct mr6_table *)arg;

	mr_expire_timer(mrt, &ip6mr_mfc_unres_lock, &mrt->mfc6_unres_queue, 1,
			[mrt] { ipmr_do_expire_process(mrt); });
}

// Forwarding thresholds of an entry; MIFs not in use never forward. Under mrt_lock for writing
// when the entry is live.
static void ip6mr_update_thresholds(struct mr6_table *mrt, struct mfc6_cache *cache,
				    const unsigned char *ttls)
{
	mr_update_thresholds(cache, ttls, MAXMIFS, mrt->vif6_table, mrt->maxvif);
}

// The first entry of (origin, group) whose parent matches (any parent when parent is -1).
// Under the routing-netlink lock, which is what changes the lines.
static struct mfc6_cache *ip6mr_mfc_find_parent(struct mr6_table *mrt,
						const struct in6_addr *origin,
						const struct in6_addr *mcastgrp, int parent)
{
	ASSERT_RTNL();
	struct mfc6_cache *c;

	list_for_each_entry(c, &mrt->mfc6_cache_array[mfc6_hash(mcastgrp, origin)], list) {
		if (ipv6_addr_equal(&c->mf6c_origin, origin) &&
		    ipv6_addr_equal(&c->mf6c_mcastgrp, mcastgrp) &&
		    (parent == -1 || parent == c->mf6c_parent))
			return c;
	}
	return nullptr;
}

int ip6mr_mfc_delete(struct mr6_table *mrt, struct mf6cctl *mfc, int parent)
{
	struct mfc6_cache *c;

	ASSERT_RTNL();
	c = ip6mr_mfc_find_parent(mrt, &mfc->mf6cc_origin.sin6_addr,
				  &mfc->mf6cc_mcastgrp.sin6_addr, parent);
	if (!c)
		return -ENOENT;
	write_lock_bh(&ip6mr_mrt_lock);
	list_del(&c->list);
	write_unlock_bh(&ip6mr_mrt_lock);
	mr6_netlink_event(mrt, c, RTM_DELROUTE);
	ip6mr_cache_free(c);
	return 0;
}

int ip6mr_mfc_add(struct net *net, struct mr6_table *mrt, struct mf6cctl *mfc, int mrtsock,
		  int parent)
{
	unsigned char ttls[MAXMIFS];
	struct mfc6_cache *uc, *c;
	bool found;

	ASSERT_RTNL();
	if (mfc->mf6cc_parent >= MAXMIFS)
		return -ENFILE;

	memset(ttls, 255, MAXMIFS);
	for (int i = 0; i < MAXMIFS; i++) {
		if (if_isset(i, &mfc->mf6cc_ifset))
			ttls[i] = 1;
	}

	c = ip6mr_mfc_find_parent(mrt, &mfc->mf6cc_origin.sin6_addr,
				  &mfc->mf6cc_mcastgrp.sin6_addr, parent);
	if (c) {
		write_lock_bh(&ip6mr_mrt_lock);
		c->mf6c_parent = mfc->mf6cc_parent;
		ip6mr_update_thresholds(mrt, c, ttls);
		if (!mrtsock)
			c->mfc_flags |= MFC_F_STATIC;
		write_unlock_bh(&ip6mr_mrt_lock);
		mr6_netlink_event(mrt, c, RTM_NEWROUTE);
		return 0;
	}

	if (!ipv6_addr_any(&mfc->mf6cc_mcastgrp.sin6_addr) &&
	    !ipv6_addr_is_multicast(&mfc->mf6cc_mcastgrp.sin6_addr))
		return -EINVAL;

	c = ip6mr_cache_alloc();
	if (!c)
		return -ENOMEM;
	c->mf6c_origin = mfc->mf6cc_origin.sin6_addr;
	c->mf6c_mcastgrp = mfc->mf6cc_mcastgrp.sin6_addr;
	c->mf6c_parent = mfc->mf6cc_parent;
	ip6mr_update_thresholds(mrt, c, ttls);
	if (!mrtsock)
		c->mfc_flags |= MFC_F_STATIC;

	write_lock_bh(&ip6mr_mrt_lock);
	list_add(&c->list, &mrt->mfc6_cache_array[mfc6_hash(&c->mf6c_mcastgrp, &c->mf6c_origin)]);
	write_unlock_bh(&ip6mr_mrt_lock);

	// A flow that was waiting gets its held packets and requests through the new entry.
	found = false;
	spin_lock_bh(&ip6mr_mfc_unres_lock);
	list_for_each_entry(uc, &mrt->mfc6_unres_queue, list) {
		if (ipv6_addr_equal(&uc->mf6c_origin, &c->mf6c_origin) &&
		    ipv6_addr_equal(&uc->mf6c_mcastgrp, &c->mf6c_mcastgrp)) {
			list_del(&uc->list);
			atomic_dec(&mrt->cache_resolve_queue_len);
			found = true;
			break;
		}
	}
	if (list_empty(&mrt->mfc6_unres_queue))
		del_timer(&mrt->ipmr_expire_timer);
	spin_unlock_bh(&ip6mr_mfc_unres_lock);

	if (found) {
		ip6mr_cache_resolve(net, mrt, uc, c);
		ip6mr_cache_free(uc);
	}
	mr6_netlink_event(mrt, c, RTM_NEWROUTE);
	return 0;
}

// Plays what waited on uc through c: packets are forwarded, netlink requests answered.
static void ip6mr_cache_resolve(struct net *net, struct mr6_table *mrt, struct mfc6_cache *uc,
				struct mfc6_cache *c)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(&uc->mfc_un.unres.unresolved))) {
		if (ip6mr_is_nl_request(skb)) {
			struct nlmsghdr *nlh =
				(struct nlmsghdr *)skb_pull(skb, sizeof(struct ipv6hdr));
			int err;

			read_lock_bh(&ip6mr_mrt_lock);
			err = __ip6mr_fill_mroute(mrt, skb, c, (struct rtmsg *)nlmsg_data(nlh));
			read_unlock_bh(&ip6mr_mrt_lock);
			if (err > 0) {
				nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (u8 *)nlh);
				rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
			} else {
				skb_push(skb, sizeof(struct ipv6hdr));
				ip6mr_rtm_error(net, skb, -EMSGSIZE);
			}
		} else {
			local_bh_disable();
			read_lock(&ip6mr_mrt_lock);
			ip6_mr_forward(net, mrt, skb, c);
			read_unlock(&ip6mr_mrt_lock);
			local_bh_enable();
		}
	}
}

// Holds skb on the unresolved entry of its flow, making the entry (with its upcall) when
// needed. Consumes skb. Under mrt_lock (read).
static int ip6mr_cache_unresolved(struct mr6_table *mrt, mifi_t mifi, struct sk_buff *skb)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	struct mfc6_cache *c;
	bool found = false;
	int err;

	spin_lock_bh(&ip6mr_mfc_unres_lock);
	list_for_each_entry(c, &mrt->mfc6_unres_queue, list) {
		if (ipv6_addr_equal(&c->mf6c_mcastgrp, &ip6h->daddr) &&
		    ipv6_addr_equal(&c->mf6c_origin, &ip6h->saddr)) {
			found = true;
			break;
		}
	}

	if (!found) {
		if (atomic_read(&mrt->cache_resolve_queue_len) >= MFC6_UNRES_MAX ||
		    (c = ip6mr_cache_alloc_unres()) == nullptr) {
			spin_unlock_bh(&ip6mr_mfc_unres_lock);
			kfree_skb(skb);
			return -ENOBUFS;
		}
		c->mf6c_parent = (mifi_t)-1;
		c->mf6c_origin = ip6h->saddr;
		c->mf6c_mcastgrp = ip6h->daddr;

		err = ip6mr_cache_report(mrt, skb, mifi, MR6MSG_NOCACHE);
		if (err < 0) {
			spin_unlock_bh(&ip6mr_mfc_unres_lock);
			ip6mr_cache_free(c);
			kfree_skb(skb);
			return err;
		}
		atomic_inc(&mrt->cache_resolve_queue_len);
		list_add(&c->list, &mrt->mfc6_unres_queue);
		mr6_netlink_event(mrt, c, RTM_NEWROUTE);
		ipmr_do_expire_process(mrt);
	}

	err = mr_unres_hold(c, skb, MFC6_UNRES_QLEN);
	spin_unlock_bh(&ip6mr_mfc_unres_lock);
	return err;
}

// Removes what the daemon installed (everything when all), unresolved flows included.
// Under the routing-netlink lock.
void mroute6_clean_tables(struct mr6_table *mrt, bool all)
{
	struct mfc6_cache *c, *next;
	LIST_HEAD(list);

	for (int i = 0; i < mrt->maxvif; i++) {
		if (!all && (mrt->vif6_table[i].flags & MIF_F_STATIC))
			continue;
		mif6_delete(mrt, i, 0, &list);
	}
	unregister_netdevice_many(&list);

	for (int i = 0; i < MFC6_LINES; i++) {
		list_for_each_entry_safe(c, next, &mrt->mfc6_cache_array[i], list) {
			if (!all && (c->mfc_flags & MFC_F_STATIC))
				continue;
			write_lock_bh(&ip6mr_mrt_lock);
			list_del(&c->list);
			write_unlock_bh(&ip6mr_mrt_lock);
			mr6_netlink_event(mrt, c, RTM_DELROUTE);
			ip6mr_cache_free(c);
		}
	}

	if (atomic_read(&mrt->cache_resolve_queue_len) != 0) {
		spin_lock_bh(&ip6mr_mfc_unres_lock);
		list_for_each_entry_safe(c, next, &mrt->mfc6_unres_queue, list) {
			list_del(&c->list);
			mr6_netlink_event(mrt, c, RTM_DELROUTE);
			ip6mr_destroy_unres(mrt, c);
		}
		spin_unlock_bh(&ip6mr_mfc_unres_lock);
	}
}

// ---- upcalls ---------------------------------------------------------------------------------

// Builds the daemon's message about pkt (whose data may start anywhere at or after its IPv6
// header) and queues it on the control socket; pkt stays the caller's.
int ip6mr_cache_report(struct mr6_table *mrt, struct sk_buff *pkt, mifi_t mifi, int assert)
{
	struct sock *mroute6_sk;
	struct mrt6msg *msg;
	struct sk_buff *skb;
	int ret;

	if (assert == MR6MSG_WHOLEPKT) {
		// Room for the message in front of the packet's own IPv6 header.
		int nhoff = skb_network_offset(pkt);

		skb = skb_realloc_headroom(pkt, (unsigned int)(sizeof(*msg) - nhoff));
		if (!skb)
			return -ENOBUFS;
		skb_push(skb, (unsigned int)-nhoff);
		skb_push(skb, sizeof(*msg));
		skb_reset_transport_header(skb);
		msg = (struct mrt6msg *)skb_transport_header(skb);
		msg->im6_mif = (u16)mrt->mroute_reg_vif_num;
	} else {
		skb = alloc_skb(sizeof(struct ipv6hdr) + sizeof(*msg), GFP_ATOMIC);
		if (!skb)
			return -ENOBUFS;
		// The packet's header, then the message: the daemon reads from the message on.
		skb_put(skb, sizeof(struct ipv6hdr));
		skb_reset_network_header(skb);
		skb_copy_to_linear_data(skb, ipv6_hdr(pkt), sizeof(struct ipv6hdr));
		skb_put(skb, sizeof(*msg));
		skb_set_transport_header(skb, sizeof(struct ipv6hdr));
		msg = (struct mrt6msg *)skb_transport_header(skb);
		msg->im6_mif = mifi;
		skb_dst_set(skb, dst_clone(skb_dst(pkt)));
		skb_pull(skb, sizeof(struct ipv6hdr));
	}
	msg->im6_mbz = 0;
	msg->im6_msgtype = (u8)assert;
	msg->im6_pad = 0;
	msg->im6_src = ipv6_hdr(pkt)->saddr;
	msg->im6_dst = ipv6_hdr(pkt)->daddr;
	skb->ip_summed = CHECKSUM_UNNECESSARY;

	mroute6_sk = READ_ONCE(mrt->mroute6_sk);
	if (!mroute6_sk) {
		kfree_skb(skb);
		return -EINVAL;
	}
	ret = sock_queue_rcv_skb(mroute6_sk, skb);
	if (ret < 0) {
		if (net_ratelimit())
			pr_warn("mroute6: pending queue full, dropping entries\n");
		kfree_skb(skb);
	}
	return ret;
}

// ---- forwarding ------------------------------------------------------------------------------

static int ip6mr_forward2_finish(struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net *net = dev_net(dst->dev);

	IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTFORWDATAGRAMS);
	IP6_ADD_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTOCTETS, skb->len);
	return dst_output_sk(sk, skb);
}

// Sends skb (consumed) on MIF vifi. Under mrt_lock (read).
static void ip6mr_forward2(struct net *net, struct mr6_table *mrt, struct sk_buff *skb, int vifi)
{
	struct mif_device *vif = &mrt->vif6_table[vifi];
	struct net_device *dev = vif->dev;
	struct dst_entry *dst;
	struct flowi6 fl6 = {};

	if (!dev)
		goto out_free;

	if (vif->flags & MIF_F_REGISTER) {
		vif->pkt_out++;
		vif->bytes_out += skb->len;
		dev->stats.tx_bytes += skb->len;
		dev->stats.tx_packets++;
		ip6mr_cache_report(mrt, skb, (mifi_t)vifi, MR6MSG_WHOLEPKT);
		goto out_free;
	}

	fl6.flowi6_oif = vif->link;
	fl6.daddr = ipv6_hdr(skb)->daddr;
	dst = ip6_route_output(net, nullptr, &fl6);
	if (dst->error) {
		dst_release(dst);
		goto out_free;
	}
	skb_dst_drop(skb);
	skb_dst_set(skb, dst);

	// The output path sends on skb->dev; the route may name another device for the group.
	skb->dev = dev;
	vif->pkt_out++;
	vif->bytes_out += skb->len;

	if (skb_cow(skb, sizeof(struct ipv6hdr) + ll_reserved_space(dev)))
		goto out_free;
	ipv6_hdr(skb)->hop_limit--;
	// The forwarded mark keeps a looped-back copy from being forwarded again.
	IP6CB(skb)->flags |= IP6SKB_FORWARDED;
	NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, nullptr, skb, skb->dev, dev, ip6mr_forward2_finish);
	return;

out_free:
	kfree_skb(skb);
}

// Under mrt_lock (read) with bottom halves off; consumes skb.
static void ip6_mr_forward(struct net *net, struct mr6_table *mrt, struct sk_buff *skb,
			   struct mfc6_cache *c)
{
	int true_vifi = ip6mr_find_vif(mrt, skb->dev);
	int psend = -1;
	int vif = c->mf6c_parent;
	u8 hlim = ipv6_hdr(skb)->hop_limit;

	c->mfc_un.res.pkt++;
	c->mfc_un.res.bytes += skb->len;

	if (ipv6_addr_any(&c->mf6c_origin) && true_vifi >= 0) {
		struct mfc6_cache *proxy;

		// A (*,G) entry reached through a (*,*) proxy: any downstream interface of the
		// proxy is a valid input.
		proxy = ip6mr_cache_find_any_parent(mrt, vif);
		if (proxy && proxy->mfc_un.res.ttls[true_vifi] < 255)
			goto forward;
	}

	if (mrt->vif6_table[vif].dev != skb->dev) {
		c->mfc_un.res.wrong_if++;
		if (true_vifi >= 0 && mrt->mroute_do_assert &&
		    (mrt->mroute_do_pim || c->mfc_un.res.ttls[true_vifi] < 255) &&
		    time_after(jiffies, c->mfc_un.res.last_assert + MFC6_ASSERT_THRESH)) {
			c->mfc_un.res.last_assert = jiffies;
			ip6mr_cache_report(mrt, skb, (mifi_t)true_vifi, MR6MSG_WRONGMIF);
		}
		goto dont_forward;
	}

forward:
	mrt->vif6_table[vif].pkt_in++;
	mrt->vif6_table[vif].bytes_in += skb->len;

	if (ipv6_addr_any(&c->mf6c_origin) && ipv6_addr_any(&c->mf6c_mcastgrp)) {
		// (*,*): only up to the parent, and only what came in elsewhere.
		if (true_vifi >= 0 && true_vifi != c->mf6c_parent &&
		    hlim > c->mfc_un.res.ttls[c->mf6c_parent]) {
			psend = c->mf6c_parent;
			goto last_forward;
		}
		goto dont_forward;
	}
	for (int ct = c->mfc_un.res.maxvif - 1; ct >= c->mfc_un.res.minvif; ct--) {
		if ((!ipv6_addr_any(&c->mf6c_origin) || ct != true_vifi) &&
		    hlim > c->mfc_un.res.ttls[ct]) {
			if (psend != -1) {
				struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

				if (skb2)
					ip6mr_forward2(net, mrt, skb2, psend);
			}
			psend = ct;
		}
	}
last_forward:
	if (psend != -1) {
		ip6mr_forward2(net, mrt, skb, psend);
		return;
	}

dont_forward:
	kfree_skb(skb);
}

// Multicast input hands every packet to be forwarded here, in the receive softirq.
int ip6_mr_input(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct mfc6_cache *cache;
	struct mr6_table *mrt;
	struct flowi6 fl6 = {};
	int err;

	fl6.flowi6_iif = skb->dev->ifindex;
	fl6.flowi6_mark = skb->mark;
	err = ip6mr_fib_lookup(net, &fl6, &mrt);
	if (err < 0) {
		kfree_skb(skb);
		return err;
	}

	read_lock(&ip6mr_mrt_lock);
	cache = ip6mr_cache_find(mrt, &ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr);
	if (!cache) {
		int vif = ip6mr_find_vif(mrt, skb->dev);

		if (vif >= 0)
			cache = ip6mr_cache_find_any(mrt, &ipv6_hdr(skb)->daddr, vif);
	}
	if (!cache) {
		int vif = ip6mr_find_vif(mrt, skb->dev);

		if (vif >= 0) {
			err = ip6mr_cache_unresolved(mrt, (mifi_t)vif, skb);
			read_unlock(&ip6mr_mrt_lock);
			return err;
		}
		read_unlock(&ip6mr_mrt_lock);
		kfree_skb(skb);
		return -ENODEV;
	}
	ip6_mr_forward(net, mrt, skb, cache);
	read_unlock(&ip6mr_mrt_lock);
	return 0;
}

// ---- routing-netlink messages ------------------------------------------------------------------

// Under mrt_lock (read) or the routing-netlink lock.
static int __ip6mr_fill_mroute(struct mr6_table *mrt, struct sk_buff *skb, struct mfc6_cache *c,
			       struct rtmsg *rtm)
{
	return mr_fill_route_tail(skb, c, c->mf6c_parent, MAXMIFS, mrt->vif6_table, rtm);
}

int ip6mr_fill_mroute(struct mr6_table *mrt, struct sk_buff *skb, u32 portid, u32 seq,
		      struct mfc6_cache *c, int cmd, int flags)
{
	u8 protocol =
		(c->mfc_flags & MFC_F_STATIC) ? (u8)RTPROT_STATIC : (u8)IP6MR_RTPROT_MROUTED;

	return mr_fill_route(skb, portid, seq, cmd, flags, RTNL_FAMILY_IP6MR, 128, mrt->id,
			     protocol, [&](struct rtmsg *rtm) {
				     if (nla_put(skb, RTA_SRC, 16, &c->mf6c_origin) ||
					 nla_put(skb, RTA_DST, 16, &c->mf6c_mcastgrp))
					     return -EMSGSIZE;
				     return __ip6mr_fill_mroute(mrt, skb, c, rtm);
			     });
}

static void mr6_netlink_event(struct mr6_table *mrt, struct mfc6_cache *mfc, int cmd)
{
	mr_netlink_event(mrt->net,
			 mr_msgsize(mfc->mf6c_parent >= MAXMIFS, mrt->maxvif,
				    sizeof(struct in6_addr)),
			 RTNLGRP_IPV6_MROUTE, [&](struct sk_buff *skb) {
				 return ip6mr_fill_mroute(mrt, skb, 0, 0, mfc, cmd, 0);
			 });
}

// A route query for a multicast flow. skb is the reply being built, its netlink control block
// naming the requester; an unknown flow holds a copy of it until the flow resolves or expires.
int ip6mr_get_route(struct net *net, struct sk_buff *skb, const struct in6_addr *saddr,
		    const struct in6_addr *daddr, struct rtmsg *rtm, int nowait)
{
	struct mfc6_cache *cache;
	struct mr6_table *mrt;
	int err;

	mrt = ip6mr_get_table(net, RT6_TABLE_DFLT);
	if (!mrt)
		return -ENOENT;

	read_lock_bh(&ip6mr_mrt_lock);
	cache = ip6mr_cache_find(mrt, saddr, daddr);
	if (!cache && skb->dev) {
		int vif = ip6mr_find_vif(mrt, skb->dev);

		if (vif >= 0)
			cache = ip6mr_cache_find_any(mrt, daddr, vif);
	}
	if (!cache) {
		struct sk_buff *skb2;
		struct ipv6hdr *iph;
		int vif = -1;

		if (nowait) {
			read_unlock_bh(&ip6mr_mrt_lock);
			return -EAGAIN;
		}
		if (skb->dev)
			vif = ip6mr_find_vif(mrt, skb->dev);
		if (vif < 0) {
			read_unlock_bh(&ip6mr_mrt_lock);
			return -ENODEV;
		}
		// The reply so far, behind a pseudo header of version 0 that marks it among the
		// held packets.
		skb2 = alloc_skb(sizeof(struct ipv6hdr) + skb->len + NLMSG_GOODSIZE, GFP_ATOMIC);
		if (!skb2) {
			read_unlock_bh(&ip6mr_mrt_lock);
			return -ENOMEM;
		}
		NETLINK_CB(skb2).portid = NETLINK_CB(skb).portid;
		skb_reset_transport_header(skb2);
		skb_put(skb2, sizeof(struct ipv6hdr));
		skb_reset_network_header(skb2);
		iph = ipv6_hdr(skb2);
		memset(iph, 0, sizeof(*iph));
		iph->nexthdr = NEXTHDR_NONE;
		iph->saddr = *saddr;
		iph->daddr = *daddr;
		memcpy(skb_put(skb2, skb->len), skb->data, skb->len);
		err = ip6mr_cache_unresolved(mrt, (mifi_t)vif, skb2);
		read_unlock_bh(&ip6mr_mrt_lock);
		return err;
	}

	if (!nowait && (rtm->rtm_flags & RTM_F_NOTIFY))
		cache->mfc_flags |= MFC_F_NOTIFY;
	err = __ip6mr_fill_mroute(mrt, skb, cache, rtm);
	read_unlock_bh(&ip6mr_mrt_lock);
	return err;
}
EXPORT_SYMBOL_GPL(ip6mr_get_route);

// ---- devices going away ----------------------------------------------------------------------

static int ip6mr_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	return mr_device_event<struct mr6_table>(
		event, ptr, [](struct net *net) { return &net->ipv6.mr6_tables; },
		[](struct mr6_table *mrt) { return mrt->vif6_table; },
		[](struct mr6_table *mrt, int ct) { mif6_delete(mrt, ct, 1, nullptr); });
}

static struct notifier_block ip6_mr_notifier = {
	.notifier_call = ip6mr_device_event,
	.next = nullptr,
	.priority = 0,
};

// ---- namespaces and start-up -------------------------------------------------------------------

// The /proc files fail only for want of memory.
static int ip6mr_net_init(struct net *net)
{
	return mr_net_init(net, ip6mr_rules_init, ip6mr_proc_init, ip6mr_rules_exit);
}

static void ip6mr_net_exit(struct net *net)
{
	ip6mr_proc_exit(net);
	ip6mr_rules_exit(net);
}

static struct pernet_operations ip6mr_net_ops = {
	.list = {},
	.init = ip6mr_net_init,
	.exit = ip6mr_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init ip6_mr_init(void)
{
	int err;

	mrt_cachep = kmem_cache_create("ip6_mrt_cache", sizeof(struct mfc6_cache), 0,
				       SLAB_HWCACHE_ALIGN, nullptr);
	if (!mrt_cachep)
		return -ENOMEM;
	err = register_pernet_subsys(&ip6mr_net_ops);
	if (err)
		goto reg_pernet_fail;
	err = register_netdevice_notifier(&ip6_mr_notifier);
	if (err)
		goto reg_notif_fail;
	if (inet6_add_protocol(&pim6_protocol, IPPROTO_PIM) < 0) {
		pr_err("%s: can't add PIM protocol\n", "ip6_mr_init");
		err = -EAGAIN;
		goto add_proto_fail;
	}
	rtnl_register(RTNL_FAMILY_IP6MR, RTM_GETROUTE, nullptr, ip6mr_rtm_dumproute, nullptr);
	return 0;

add_proto_fail:
	unregister_netdevice_notifier(&ip6_mr_notifier);
reg_notif_fail:
	unregister_pernet_subsys(&ip6mr_net_ops);
reg_pernet_fail:
	kmem_cache_destroy(mrt_cachep);
	return err;
}

void ip6_mr_cleanup(void)
{
	rtnl_unregister(RTNL_FAMILY_IP6MR, RTM_GETROUTE);
	inet6_del_protocol(&pim6_protocol, IPPROTO_PIM);
	unregister_netdevice_notifier(&ip6_mr_notifier);
	unregister_pernet_subsys(&ip6mr_net_ops);
	kmem_cache_destroy(mrt_cachep);
}
