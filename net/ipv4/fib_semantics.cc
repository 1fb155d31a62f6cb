// Route information shared by every route alias with identical attributes (next hops,
// preferred source, priority, metrics, protocol, scope), found again by hashing; the next
// hops' life with their devices (dead and alive), multipath and default-route choice, and the
// routing messages that describe a route.
//
// A fib_info lives in the tables while fib_treeref > 0 (one per alias); it holds one client
// reference for that time, and lookups that asked for one hold more. It is freed a grace
// period after the last client reference goes, and only once marked fib_dead.
//
// Locking: creation, release and the sync functions run under the routing-netlink lock.
// fib_info_lock (bottom halves off for writers) also guards the three hashes and fib_treeref,
// because ip_fib_check_default reads the device hash from softirq context.
// fib_multipath_lock guards fib_power and nh_power.
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/neighbour.h>
#include <net/arp.h>
#include <norvo/inetdevice.h>
#include <norvo/tcp.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/err.h>
#include <norvo/jiffies.h>
#include <norvo/byteorder.h>
#include <norvo/log2.h>
#include "fib_lookup.h"

static DEFINE_SPINLOCK(fib_info_lock);
static struct hlist_head *fib_info_hash;
static struct hlist_head *fib_info_laddrhash;
static unsigned int fib_info_hash_size;
static atomic_t fib_info_cnt;

#define DEVINDEX_HASHBITS 8
#define DEVINDEX_HASHSIZE (1U << DEVINDEX_HASHBITS)
static struct hlist_head fib_info_devhash[DEVINDEX_HASHSIZE];

static DEFINE_SPINLOCK(fib_multipath_lock);

#define for_nexthops(fi)                                                        \
	{                                                                       \
		int nhsel;                                                      \
		const struct fib_nh *nh;                                        \
		for (nhsel = 0, nh = (fi)->fib_nh; nhsel < (fi)->fib_nhs; nh++, nhsel++)

#define change_nexthops(fi)                                                     \
	{                                                                       \
		int nhsel;                                                      \
		struct fib_nh *nexthop_nh;                                      \
		for (nhsel = 0, nexthop_nh = (struct fib_nh *)((fi)->fib_nh);   \
		     nhsel < (fi)->fib_nhs; nexthop_nh++, nhsel++)

#define endfor_nexthops(fi) }

// The namespace's count of next hops with realms: source validation skips realm work at 0.
static inline void fib_num_tclassid_users_add(struct net *net, int delta)
{
	net->ipv4.fib_num_tclassid_users += delta;
}

// ---- hashes ----

static inline unsigned int fib_devindex_hashfn(unsigned int val)
{
	unsigned int mask = DEVINDEX_HASHSIZE - 1;

	return (val ^ (val >> DEVINDEX_HASHBITS) ^ (val >> (DEVINDEX_HASHBITS * 2))) & mask;
}

static inline unsigned int fib_info_hashfn(const struct fib_info *fi)
{
	unsigned int mask = (fib_info_hash_size - 1);
	unsigned int val = fi->fib_nhs;

	val ^= (fi->fib_protocol << 8) | fi->fib_scope;
	val ^= (__force u32)fi->fib_prefsrc;
	val ^= fi->fib_priority;
	for_nexthops(fi) {
		val ^= fib_devindex_hashfn(nh->nh_oif);
	} endfor_nexthops(fi)

	return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

static inline unsigned int fib_laddr_hashfn(__be32 val)
{
	unsigned int mask = (fib_info_hash_size - 1);
	u32 v = (__force u32)val;

	return (v ^ (v >> 7) ^ (v >> 14)) & mask;
}

static struct hlist_head *fib_info_hash_alloc(int bytes)
{
	if (bytes <= (int)PAGE_SIZE)
		return (struct hlist_head *)kzalloc(bytes, GFP_KERNEL);
	return (struct hlist_head *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, order_base_2((bytes + PAGE_SIZE - 1) >> PAGE_SHIFT));
}

static void fib_info_hash_free(struct hlist_head *hash, int bytes)
{
	if (!hash)
		return;
	if (bytes <= (int)PAGE_SIZE)
		kfree(hash);
	else
		free_pages((unsigned long)hash, order_base_2((bytes + PAGE_SIZE - 1) >> PAGE_SHIFT));
}

static void fib_info_hash_move(struct hlist_head *new_info_hash, struct hlist_head *new_laddrhash,
			       unsigned int new_size)
{
	struct hlist_head *old_info_hash, *old_laddrhash;
	unsigned int old_size = fib_info_hash_size;
	unsigned int i, bytes;

	spin_lock_bh(&fib_info_lock);
	old_info_hash = fib_info_hash;
	old_laddrhash = fib_info_laddrhash;
	fib_info_hash_size = new_size;

	for (i = 0; i < old_size; i++) {
		struct hlist_head *head = &fib_info_hash[i];
		struct hlist_node *n;
		struct fib_info *fi;

		hlist_for_each_entry_safe(fi, n, head, fib_hash) {
			hlist_del(&fi->fib_hash);
			hlist_add_head(&fi->fib_hash, &new_info_hash[fib_info_hashfn(fi)]);
		}
	}
	fib_info_hash = new_info_hash;

	for (i = 0; i < old_size; i++) {
		struct hlist_head *lhead = &fib_info_laddrhash[i];
		struct hlist_node *n;
		struct fib_info *fi;

		hlist_for_each_entry_safe(fi, n, lhead, fib_lhash) {
			hlist_del(&fi->fib_lhash);
			hlist_add_head(&fi->fib_lhash, &new_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
		}
	}
	fib_info_laddrhash = new_laddrhash;
	spin_unlock_bh(&fib_info_lock);

	bytes = old_size * sizeof(struct hlist_head *);
	fib_info_hash_free(old_info_hash, bytes);
	fib_info_hash_free(old_laddrhash, bytes);
}

// ---- freeing ----

// Cached route entries are released as a displaced cache occupant is (runs after a grace
// period, so no reader still sees them).
static void rt_fibinfo_free(struct rtable **rtp)
{
	struct rtable *rt = *rtp;

	if (!rt)
		return;
	rt_free(rt);
}

static void fib_nh_free_exceptions(struct fib_nh *nh)
{
	struct fnhe_hash_bucket *hash = nh->nh_exceptions;
	int i;

	if (!hash)
		return;

	for (i = 0; i < FNHE_HASH_SIZE; i++) {
		struct fib_nh_exception *fnhe = hash[i].chain;

		while (fnhe) {
			struct fib_nh_exception *next = fnhe->fnhe_next;

			rt_fibinfo_free(&fnhe->fnhe_rth_input);
			rt_fibinfo_free(&fnhe->fnhe_rth_output);
			kfree(fnhe);
			fnhe = next;
		}
	}
	kfree(hash);
}

static void rt_fibinfo_free_cpus(struct rtable *__percpu *rtp)
{
	int cpu;

	if (!rtp)
		return;

	for_each_possible_cpu(cpu) {
		rt_fibinfo_free(per_cpu_ptr(rtp, cpu));
	}
	free_percpu(rtp);
}

static void free_fib_info_rcu(struct rcu_head *head)
{
	struct fib_info *fi = container_of(head, struct fib_info, rcu);

	change_nexthops(fi) {
		if (nexthop_nh->nh_dev)
			dev_put(nexthop_nh->nh_dev);
		fib_nh_free_exceptions(nexthop_nh);
		rt_fibinfo_free_cpus(nexthop_nh->nh_pcpu_rth_output);
		rt_fibinfo_free(&nexthop_nh->nh_rth_input);
	} endfor_nexthops(fi)

	if (fi->fib_metrics != (u32 *)dst_default_metrics)
		kfree(fi->fib_metrics);
	kfree(fi);
}

void free_fib_info(struct fib_info *fi)
{
	if (fi->fib_dead == 0) {
		pr_warn("Freeing alive fib_info %p\n", fi);
		return;
	}
	atomic_dec(&fib_info_cnt);
	change_nexthops(fi) {
		if (nexthop_nh->nh_tclassid)
			fib_num_tclassid_users_add(fi->fib_net, -1);
	} endfor_nexthops(fi)
	call_rcu(&fi->rcu, free_fib_info_rcu);
}
EXPORT_SYMBOL_GPL(free_fib_info);

int fib_info_count(void)
{
	return atomic_read(&fib_info_cnt);
}

void fib_release_info(struct fib_info *fi)
{
	spin_lock_bh(&fib_info_lock);
	if (fi && --fi->fib_treeref == 0) {
		hlist_del(&fi->fib_hash);
		if (fi->fib_prefsrc)
			hlist_del(&fi->fib_lhash);
		change_nexthops(fi) {
			if (!nexthop_nh->nh_dev)
				continue;
			hlist_del(&nexthop_nh->nh_hash);
		} endfor_nexthops(fi)
		fi->fib_dead = 1;
		fib_info_put(fi);
	}
	spin_unlock_bh(&fib_info_lock);
}
EXPORT_SYMBOL(fib_release_info);

// ---- sharing ----

static inline int nh_comp(const struct fib_info *fi, const struct fib_info *ofi)
{
	const struct fib_nh *onh = ofi->fib_nh;

	for_nexthops(fi) {
		if (nh->nh_oif != onh->nh_oif || nh->nh_gw != onh->nh_gw ||
		    nh->nh_scope != onh->nh_scope || nh->nh_weight != onh->nh_weight ||
		    nh->nh_tclassid != onh->nh_tclassid ||
		    ((nh->nh_flags ^ onh->nh_flags) & ~RTNH_F_DEAD))
			return -1;
		onh++;
	} endfor_nexthops(fi)
	return 0;
}

static struct fib_info *fib_find_info(const struct fib_info *nfi)
{
	struct hlist_head *head;
	struct fib_info *fi;
	unsigned int hash;

	hash = fib_info_hashfn(nfi);
	head = &fib_info_hash[hash];

	hlist_for_each_entry(fi, head, fib_hash) {
		if (fi->fib_net != nfi->fib_net)
			continue;
		if (fi->fib_nhs != nfi->fib_nhs)
			continue;
		if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
		    nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
		    nfi->fib_type == fi->fib_type &&
		    memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(u32) * RTAX_MAX) == 0 &&
		    !((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_F_DEAD) &&
		    (nfi->fib_nhs == 0 || nh_comp(fi, nfi) == 0))
			return fi;
	}
	return NULL;
}

// ---- checks of a request ----

// A 32-bit attribute of a request: anything shorter is malformed (the request is outside
// input and its nested attributes were checked for their headers only).
static int fib_attr_u32(const struct nlattr *nla, u32 *val)
{
	if (nla_len(nla) < 4)
		return -EINVAL;
	*val = nla_get_u32(nla);
	return 0;
}

// The number of next-hop records of a multipath list, or 0 when bytes are left over after
// the last valid one (or there is none).
static int fib_count_nexthops(struct rtnexthop *rtnh, int remaining)
{
	int nhs = 0;

	while (rtnh_ok(rtnh, remaining)) {
		nhs++;
		rtnh = rtnh_next(rtnh, &remaining);
	}
	return remaining > 0 ? 0 : nhs;
}

static int fib_get_nhs(struct fib_info *fi, struct rtnexthop *rtnh, int remaining,
		       struct fib_config *cfg)
{
	change_nexthops(fi) {
		int attrlen;

		if (!rtnh_ok(rtnh, remaining))
			return -EINVAL;

		nexthop_nh->nh_flags = (cfg->fc_flags & ~0xFF) | rtnh->rtnh_flags;
		nexthop_nh->nh_oif = rtnh->rtnh_ifindex;
		nexthop_nh->nh_weight = rtnh->rtnh_hops + 1;

		attrlen = rtnh_attrlen(rtnh);
		if (attrlen > 0) {
			struct nlattr *attrs = rtnh_attrs(rtnh);
			struct nlattr *nla;
			u32 val = 0;

			nla = nla_find(attrs, attrlen, RTA_GATEWAY);
			if (nla && fib_attr_u32(nla, &val))
				return -EINVAL;
			nexthop_nh->nh_gw = nla ? (__force __be32)val : 0;

			val = 0;
			nla = nla_find(attrs, attrlen, RTA_FLOW);
			if (nla && fib_attr_u32(nla, &val))
				return -EINVAL;
			nexthop_nh->nh_tclassid = val;
			if (nexthop_nh->nh_tclassid)
				fib_num_tclassid_users_add(fi->fib_net, 1);
		}

		rtnh = rtnh_next(rtnh, &remaining);
	} endfor_nexthops(fi)

	return 0;
}

int fib_nh_match(struct fib_config *cfg, struct fib_info *fi)
{
	struct rtnexthop *rtnh;
	int remaining;

	if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
		return 1;

	if (cfg->fc_oif || cfg->fc_gw) {
		if ((!cfg->fc_oif || cfg->fc_oif == fi->fib_nh->nh_oif) &&
		    (!cfg->fc_gw || cfg->fc_gw == fi->fib_nh->nh_gw))
			return 0;
		return 1;
	}

	if (!cfg->fc_mp)
		return 0;

	rtnh = cfg->fc_mp;
	remaining = cfg->fc_mp_len;

	for_nexthops(fi) {
		int attrlen;

		if (!rtnh_ok(rtnh, remaining))
			return -EINVAL;

		if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != nh->nh_oif)
			return 1;

		attrlen = rtnh_attrlen(rtnh);
		if (attrlen > 0) {
			struct nlattr *attrs = rtnh_attrs(rtnh);
			struct nlattr *nla;
			u32 val;

			nla = nla_find(attrs, attrlen, RTA_GATEWAY);
			if (nla) {
				if (fib_attr_u32(nla, &val))
					return -EINVAL;
				if ((__force __be32)val != nh->nh_gw)
					return 1;
			}
			nla = nla_find(attrs, attrlen, RTA_FLOW);
			if (nla) {
				if (fib_attr_u32(nla, &val))
					return -EINVAL;
				if (val != nh->nh_tclassid)
					return 1;
			}
		}

		rtnh = rtnh_next(rtnh, &remaining);
	} endfor_nexthops(fi)
	return 0;
}
EXPORT_SYMBOL(fib_nh_match);

// Validates one next hop and binds it to its device (a reference is taken).
static int fib_check_nh(struct fib_config *cfg, struct fib_info *fi, struct fib_nh *nh)
{
	struct net *net = cfg->fc_nlinfo.nl_net;
	struct net_device *dev;
	int err;

	(void)fi;
	if (nh->nh_gw) {
		struct fib_result res;
		struct flowi4 fl4;

		if (nh->nh_flags & RTNH_F_ONLINK) {
			if (cfg->fc_scope >= RT_SCOPE_LINK)
				return -EINVAL;
			if (inet_addr_type(net, nh->nh_gw) != RTN_UNICAST)
				return -EINVAL;
			dev = __dev_get_by_index(net, nh->nh_oif);
			if (!dev)
				return -ENODEV;
			if (!(dev->flags & IFF_UP))
				return -ENETDOWN;
			nh->nh_dev = dev;
			dev_hold(dev);
			nh->nh_scope = RT_SCOPE_LINK;
			return 0;
		}

		rcu_read_lock();
		memset(&fl4, 0, sizeof(fl4));
		fl4.daddr = nh->nh_gw;
		// The gateway must be reached by a route of at least link scope: never through
		// another gateway.
		fl4.flowi4_scope = cfg->fc_scope + 1;
		if (fl4.flowi4_scope < RT_SCOPE_LINK)
			fl4.flowi4_scope = RT_SCOPE_LINK;
		fl4.flowi4_oif = nh->nh_oif;
		fl4.flowi4_iif = 1; // the loopback device
		err = fib_lookup(net, &fl4, &res);
		if (err) {
			rcu_read_unlock();
			return err;
		}
		err = -EINVAL;
		if (res.type != RTN_UNICAST && res.type != RTN_LOCAL)
			goto out;
		nh->nh_scope = res.scope;
		nh->nh_oif = FIB_RES_OIF(res);
		dev = FIB_RES_DEV(res);
		if (!dev)
			goto out;
		nh->nh_dev = dev;
		dev_hold(dev);
		err = (dev->flags & IFF_UP) ? 0 : -ENETDOWN;
	} else {
		struct in_device *in_dev;

		if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
			return -EINVAL;

		rcu_read_lock();
		err = -ENODEV;
		in_dev = inetdev_by_index(net, nh->nh_oif);
		if (!in_dev)
			goto out;
		err = -ENETDOWN;
		if (!(in_dev->dev->flags & IFF_UP))
			goto out;
		nh->nh_dev = in_dev->dev;
		dev_hold(nh->nh_dev);
		nh->nh_scope = RT_SCOPE_HOST;
		err = 0;
	}
out:
	rcu_read_unlock();
	return err;
}

static int fib_convert_metrics(struct fib_info *fi, const struct fib_config *cfg)
{
	struct nlattr *nla;
	int remaining;

	nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining) {
		int type = nla_type(nla);
		u32 val;

		if (!type)
			continue;
		if (type > RTAX_MAX)
			return -EINVAL;

		if (type == RTAX_CC_ALGO) {
			char tmp[TCP_CA_NAME_MAX];

			nla_strlcpy(tmp, nla, sizeof(tmp));
			val = tcp_ca_get_key_by_name(tmp);
			if (val == TCP_CA_UNSPEC)
				return -EINVAL;
		} else {
			if (fib_attr_u32(nla, &val))
				return -EINVAL;
		}
		if (type == RTAX_ADVMSS && val > 65535 - 40)
			val = 65535 - 40;
		if (type == RTAX_MTU && val > 65535 - 15)
			val = 65535 - 15;
		fi->fib_metrics[type - 1] = val;
	}
	return 0;
}

struct fib_info *fib_create_info(struct fib_config *cfg)
{
	struct net *net = cfg->fc_nlinfo.nl_net;
	struct fib_info *fi = NULL;
	struct fib_info *ofi;
	int nhs = 1;
	int err = -EINVAL;

	if (cfg->fc_type > RTN_MAX)
		goto err_inval;

	// The type's own scope must not be narrower than the route's.
	if (fib_props[cfg->fc_type].scope > cfg->fc_scope)
		goto err_inval;

	if (cfg->fc_mp) {
		nhs = fib_count_nexthops(cfg->fc_mp, cfg->fc_mp_len);
		if (nhs == 0)
			goto err_inval;
	}

	err = -ENOBUFS;
	if ((unsigned int)atomic_read(&fib_info_cnt) >= fib_info_hash_size) {
		unsigned int new_size = fib_info_hash_size << 1;
		struct hlist_head *new_info_hash;
		struct hlist_head *new_laddrhash;
		unsigned int bytes;

		if (!new_size)
			new_size = 16;
		bytes = new_size * sizeof(struct hlist_head *);
		new_info_hash = fib_info_hash_alloc(bytes);
		new_laddrhash = fib_info_hash_alloc(bytes);
		if (!new_info_hash || !new_laddrhash) {
			fib_info_hash_free(new_info_hash, bytes);
			fib_info_hash_free(new_laddrhash, bytes);
		} else {
			fib_info_hash_move(new_info_hash, new_laddrhash, new_size);
		}

		if (!fib_info_hash_size)
			goto failure;
	}

	fi = (struct fib_info *)kzalloc(sizeof(*fi) + nhs * sizeof(struct fib_nh), GFP_KERNEL);
	if (!fi)
		goto failure;
	atomic_inc(&fib_info_cnt);
	if (cfg->fc_mx) {
		fi->fib_metrics = (u32 *)kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL);
		if (!fi->fib_metrics)
			goto failure;
	} else {
		fi->fib_metrics = (u32 *)dst_default_metrics;
	}

	fi->fib_net = net;
	fi->fib_protocol = cfg->fc_protocol;
	fi->fib_scope = cfg->fc_scope;
	fi->fib_flags = cfg->fc_flags;
	fi->fib_priority = cfg->fc_priority;
	fi->fib_prefsrc = cfg->fc_prefsrc;
	fi->fib_type = cfg->fc_type;

	fi->fib_nhs = nhs;
	change_nexthops(fi) {
		nexthop_nh->nh_parent = fi;
		nexthop_nh->nh_pcpu_rth_output = alloc_percpu(struct rtable *);
		if (!nexthop_nh->nh_pcpu_rth_output)
			goto failure;
	} endfor_nexthops(fi)

	if (cfg->fc_mx) {
		err = fib_convert_metrics(fi, cfg);
		if (err)
			goto failure;
	}

	if (cfg->fc_mp) {
		err = fib_get_nhs(fi, cfg->fc_mp, cfg->fc_mp_len, cfg);
		if (err != 0)
			goto failure;
		if (cfg->fc_oif && fi->fib_nh->nh_oif != cfg->fc_oif)
			goto err_inval;
		if (cfg->fc_gw && fi->fib_nh->nh_gw != cfg->fc_gw)
			goto err_inval;
		if (cfg->fc_flow && fi->fib_nh->nh_tclassid != cfg->fc_flow)
			goto err_inval;
	} else {
		struct fib_nh *nh = fi->fib_nh;

		nh->nh_oif = cfg->fc_oif;
		nh->nh_gw = cfg->fc_gw;
		nh->nh_flags = cfg->fc_flags;
		nh->nh_tclassid = cfg->fc_flow;
		if (nh->nh_tclassid)
			fib_num_tclassid_users_add(net, 1);
		nh->nh_weight = 1;
	}

	if (fib_props[cfg->fc_type].error) {
		// Routes that only answer with an error have no next hop to speak of.
		if (cfg->fc_gw || cfg->fc_oif || cfg->fc_mp)
			goto err_inval;
		goto link_it;
	} else {
		switch (cfg->fc_type) {
		case RTN_UNICAST:
		case RTN_LOCAL:
		case RTN_BROADCAST:
		case RTN_ANYCAST:
		case RTN_MULTICAST:
			break;
		default:
			goto err_inval;
		}
	}

	if (cfg->fc_scope > RT_SCOPE_HOST)
		goto err_inval;

	if (cfg->fc_scope == RT_SCOPE_HOST) {
		struct fib_nh *nh = fi->fib_nh;

		// A local address: one next hop, no gateway.
		if (nhs != 1 || nh->nh_gw)
			goto err_inval;
		nh->nh_scope = RT_SCOPE_NOWHERE;
		nh->nh_dev = dev_get_by_index(net, fi->fib_nh->nh_oif);
		err = -ENODEV;
		if (!nh->nh_dev)
			goto failure;
	} else {
		change_nexthops(fi) {
			err = fib_check_nh(cfg, fi, nexthop_nh);
			if (err != 0)
				goto failure;
		} endfor_nexthops(fi)
	}

	if (fi->fib_prefsrc) {
		if (cfg->fc_type != RTN_LOCAL || cfg->fc_dst != fi->fib_prefsrc)
			if (inet_addr_type(net, fi->fib_prefsrc) != RTN_LOCAL)
				goto err_inval;
	}

	change_nexthops(fi) {
		fib_info_update_nh_saddr(net, nexthop_nh);
	} endfor_nexthops(fi)

link_it:
	ofi = fib_find_info(fi);
	if (ofi) {
		fi->fib_dead = 1;
		free_fib_info(fi);
		spin_lock_bh(&fib_info_lock);
		ofi->fib_treeref++;
		spin_unlock_bh(&fib_info_lock);
		return ofi;
	}

	fi->fib_treeref++;
	atomic_inc(&fi->fib_clntref);
	spin_lock_bh(&fib_info_lock);
	hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
	if (fi->fib_prefsrc) {
		struct hlist_head *head = &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)];

		hlist_add_head(&fi->fib_lhash, head);
	}
	change_nexthops(fi) {
		struct hlist_head *head;
		unsigned int hash;

		if (!nexthop_nh->nh_dev)
			continue;
		hash = fib_devindex_hashfn(nexthop_nh->nh_dev->ifindex);
		head = &fib_info_devhash[hash];
		hlist_add_head(&nexthop_nh->nh_hash, head);
	} endfor_nexthops(fi)
	spin_unlock_bh(&fib_info_lock);
	return fi;

err_inval:
	err = -EINVAL;
failure:
	if (fi) {
		fi->fib_dead = 1;
		free_fib_info(fi);
	}
	return (struct fib_info *)ERR_PTR(err);
}
EXPORT_SYMBOL(fib_create_info);

// ---- next-hop state ----

int ip_fib_check_default(__be32 gw, struct net_device *dev)
{
	struct hlist_head *head;
	struct fib_nh *nh;
	unsigned int hash;

	spin_lock(&fib_info_lock);

	hash = fib_devindex_hashfn(dev->ifindex);
	head = &fib_info_devhash[hash];
	hlist_for_each_entry(nh, head, nh_hash) {
		if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_F_DEAD)) {
			spin_unlock(&fib_info_lock);
			return 0;
		}
	}

	spin_unlock(&fib_info_lock);
	return -1;
}
EXPORT_SYMBOL(ip_fib_check_default);

__be32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh)
{
	nh->nh_saddr = inet_select_addr(nh->nh_dev, nh->nh_gw, nh->nh_parent->fib_scope);
	nh->nh_saddr_genid = atomic_read(&net->ipv4.dev_addr_genid);
	return nh->nh_saddr;
}
EXPORT_SYMBOL(fib_info_update_nh_saddr);

int fib_sync_down_addr(struct net *net, __be32 local)
{
	struct hlist_head *head;
	struct fib_info *fi;
	int ret = 0;

	if (!fib_info_laddrhash || local == 0)
		return 0;

	head = &fib_info_laddrhash[fib_laddr_hashfn(local)];
	hlist_for_each_entry(fi, head, fib_lhash) {
		if (fi->fib_net != net)
			continue;
		if (fi->fib_prefsrc == local) {
			fi->fib_flags |= RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}
EXPORT_SYMBOL(fib_sync_down_addr);

int fib_sync_down_dev(struct net_device *dev, int force)
{
	int ret = 0;
	// Without force, next hops of local-address routes (scope nowhere) survive.
	int scope = force ? -1 : RT_SCOPE_NOWHERE;
	struct fib_info *prev_fi = NULL;
	unsigned int hash = fib_devindex_hashfn(dev->ifindex);
	struct hlist_head *head = &fib_info_devhash[hash];
	struct fib_nh *nh;

	hlist_for_each_entry(nh, head, nh_hash) {
		struct fib_info *fi = nh->nh_parent;
		int dead;

		BUG_ON(!fi->fib_nhs);
		// A record's next hops sit together in a bucket: visit each record once.
		if (nh->nh_dev != dev || fi == prev_fi)
			continue;
		prev_fi = fi;
		dead = 0;
		change_nexthops(fi) {
			if (nexthop_nh->nh_flags & RTNH_F_DEAD) {
				dead++;
			} else if (nexthop_nh->nh_dev == dev && nexthop_nh->nh_scope != scope) {
				nexthop_nh->nh_flags |= RTNH_F_DEAD;
				spin_lock_bh(&fib_multipath_lock);
				fi->fib_power -= nexthop_nh->nh_power;
				nexthop_nh->nh_power = 0;
				spin_unlock_bh(&fib_multipath_lock);
				dead++;
			}
			if (force > 1 && nexthop_nh->nh_dev == dev) {
				dead = fi->fib_nhs;
				break;
			}
		} endfor_nexthops(fi)
		if (dead == fi->fib_nhs) {
			fi->fib_flags |= RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}
EXPORT_SYMBOL(fib_sync_down_dev);

int fib_sync_up(struct net_device *dev)
{
	struct fib_info *prev_fi;
	unsigned int hash;
	struct hlist_head *head;
	struct fib_nh *nh;
	int ret;

	if (!(dev->flags & IFF_UP))
		return 0;

	prev_fi = NULL;
	hash = fib_devindex_hashfn(dev->ifindex);
	head = &fib_info_devhash[hash];
	ret = 0;

	hlist_for_each_entry(nh, head, nh_hash) {
		struct fib_info *fi = nh->nh_parent;
		int alive;

		BUG_ON(!fi->fib_nhs);
		if (nh->nh_dev != dev || fi == prev_fi)
			continue;

		prev_fi = fi;
		alive = 0;
		change_nexthops(fi) {
			if (!(nexthop_nh->nh_flags & RTNH_F_DEAD)) {
				alive++;
				continue;
			}
			if (!nexthop_nh->nh_dev || !(nexthop_nh->nh_dev->flags & IFF_UP))
				continue;
			if (nexthop_nh->nh_dev != dev || !__in_dev_get_rtnl(dev))
				continue;
			alive++;
			spin_lock_bh(&fib_multipath_lock);
			nexthop_nh->nh_power = 0;
			nexthop_nh->nh_flags &= ~RTNH_F_DEAD;
			spin_unlock_bh(&fib_multipath_lock);
		} endfor_nexthops(fi)

		if (alive > 0) {
			fi->fib_flags &= ~RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}
EXPORT_SYMBOL(fib_sync_up);

// ---- choosing ----

void fib_select_multipath(struct fib_result *res)
{
	struct fib_info *fi = res->fi;
	int w;

	spin_lock_bh(&fib_multipath_lock);
	if (fi->fib_power <= 0) {
		int power = 0;

		change_nexthops(fi) {
			if (!(nexthop_nh->nh_flags & RTNH_F_DEAD)) {
				power += nexthop_nh->nh_weight;
				nexthop_nh->nh_power = nexthop_nh->nh_weight;
			}
		} endfor_nexthops(fi)
		fi->fib_power = power;
		if (power <= 0) {
			spin_unlock_bh(&fib_multipath_lock);
			res->nh_sel = 0;
			return;
		}
	}

	// Each next hop has as many tokens per round as its weight; the draw only spreads the
	// order within a round.
	w = (unsigned int)jiffies % (unsigned int)fi->fib_power;

	change_nexthops(fi) {
		if (!(nexthop_nh->nh_flags & RTNH_F_DEAD) && nexthop_nh->nh_power) {
			w -= nexthop_nh->nh_power;
			if (w <= 0) {
				nexthop_nh->nh_power--;
				fi->fib_power--;
				res->nh_sel = nhsel;
				spin_unlock_bh(&fib_multipath_lock);
				return;
			}
		}
	} endfor_nexthops(fi)

	res->nh_sel = 0;
	spin_unlock_bh(&fib_multipath_lock);
}
EXPORT_SYMBOL(fib_select_multipath);

static int fib_detect_death(struct fib_info *fi, int order, struct fib_info **last_resort,
			    int *last_idx, int dflt)
{
	struct neighbour *n;
	int state = NUD_NONE;

	n = neigh_lookup(&arp_tbl, &fi->fib_nh[0].nh_gw, fi->fib_dev);
	if (n) {
		state = n->nud_state;
		neigh_release(n);
	}
	if (state == NUD_REACHABLE)
		return 0;
	if ((state & NUD_VALID) && order != dflt)
		return 0;
	if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
		*last_resort = fi;
		*last_idx = order;
	}
	return 1;
}

void fib_select_default(struct fib_result *res)
{
	struct fib_info *fi = NULL, *last_resort = NULL;
	struct hlist_head *fa_head = res->fa_head;
	struct fib_table *tb = res->table;
	u8 slen = 32 - res->prefixlen;
	int order = -1, last_idx = -1;
	u32 last_prio = res->fi->fib_priority;
	struct fib_alias *fa;

	hlist_for_each_entry_rcu(fa, fa_head, fa_list) {
		struct fib_info *next_fi = fa->fa_info;

		// The leaf also holds longer prefixes of the same key and, while the tables share
		// a trie, local routes: only this table's default routes are candidates.
		if (fa->fa_slen != slen || fa->tb_id != tb->tb_id)
			continue;
		if (fa->fa_type != RTN_UNICAST)
			continue;
		if (next_fi->fib_scope != res->scope)
			continue;
		if (next_fi->fib_priority > last_prio)
			break;
		if (!next_fi->fib_nh[0].nh_gw || next_fi->fib_nh[0].nh_scope != RT_SCOPE_LINK)
			continue;

		fib_alias_accessed(fa);

		if (!fi) {
			if (next_fi != res->fi)
				break;
		} else if (!fib_detect_death(fi, order, &last_resort, &last_idx, tb->tb_default)) {
			fib_result_assign(res, fi);
			tb->tb_default = order;
			return;
		}
		fi = next_fi;
		order++;
	}

	if (order <= 0 || !fi) {
		tb->tb_default = -1;
		return;
	}

	if (!fib_detect_death(fi, order, &last_resort, &last_idx, tb->tb_default)) {
		fib_result_assign(res, fi);
		tb->tb_default = order;
		return;
	}

	if (last_idx >= 0)
		fib_result_assign(res, last_resort);
	tb->tb_default = last_idx;
}
EXPORT_SYMBOL(fib_select_default);

// ---- routing messages ----

size_t fib_nlmsg_size(struct fib_info *fi)
{
	size_t payload = NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) /* RTA_TABLE */
			 + nla_total_size(4) /* RTA_DST */
			 + nla_total_size(4) /* RTA_PRIORITY */
			 + nla_total_size(4) /* RTA_PREFSRC */
			 + nla_total_size(TCP_CA_NAME_MAX); /* RTAX_CC_ALGO */

	// Room for every metric.
	payload += nla_total_size((RTAX_MAX * nla_total_size(4)));

	if (fi->fib_nhs) {
		// Each next hop: its record, a gateway and a realm.
		size_t nhsize = nla_total_size(sizeof(struct rtnexthop));

		nhsize += 2 * nla_total_size(4);
		payload += nla_total_size(0) + fi->fib_nhs * nhsize;
	}
	return payload;
}

int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type,
		  __be32 dst, int dst_len, u8 tos, struct fib_info *fi, unsigned int flags)
{
	struct nlmsghdr *nlh;
	struct rtmsg *rtm;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(*rtm), flags);
	if (!nlh)
		return -EMSGSIZE;

	rtm = (struct rtmsg *)nlmsg_data(nlh);
	rtm->rtm_family = AF_INET;
	rtm->rtm_dst_len = dst_len;
	rtm->rtm_src_len = 0;
	rtm->rtm_tos = tos;
	rtm->rtm_table = tb_id < 256 ? tb_id : RT_TABLE_COMPAT;
	rtm->rtm_type = type;
	rtm->rtm_flags = fi->fib_flags;
	rtm->rtm_scope = fi->fib_scope;
	rtm->rtm_protocol = fi->fib_protocol;

	if (nla_put_u32(skb, RTA_TABLE, tb_id))
		goto nla_put_failure;
	if (rtm->rtm_dst_len && nla_put_u32(skb, RTA_DST, (__force u32)dst))
		goto nla_put_failure;
	if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
		goto nla_put_failure;
	if (rtnetlink_put_metrics(skb, fi->fib_metrics) < 0)
		goto nla_put_failure;
	if (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, (__force u32)fi->fib_prefsrc))
		goto nla_put_failure;

	if (fi->fib_nhs == 1) {
		if (fi->fib_nh->nh_gw && nla_put_u32(skb, RTA_GATEWAY, (__force u32)fi->fib_nh->nh_gw))
			goto nla_put_failure;
		if (fi->fib_nh->nh_oif && nla_put_u32(skb, RTA_OIF, fi->fib_nh->nh_oif))
			goto nla_put_failure;
		if (fi->fib_nh[0].nh_tclassid &&
		    nla_put_u32(skb, RTA_FLOW, fi->fib_nh[0].nh_tclassid))
			goto nla_put_failure;
	}

	if (fi->fib_nhs > 1) {
		struct nlattr *mp;

		mp = nla_nest_start(skb, RTA_MULTIPATH);
		if (!mp)
			goto nla_put_failure;

		for_nexthops(fi) {
			struct rtnexthop *rtnh;

			rtnh = (struct rtnexthop *)nla_reserve_nohdr(skb, sizeof(*rtnh));
			if (!rtnh)
				goto nla_put_failure;

			rtnh->rtnh_flags = nh->nh_flags & 0xFF;
			rtnh->rtnh_hops = nh->nh_weight - 1;
			rtnh->rtnh_ifindex = nh->nh_oif;

			if (nh->nh_gw && nla_put_u32(skb, RTA_GATEWAY, (__force u32)nh->nh_gw))
				goto nla_put_failure;
			if (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid))
				goto nla_put_failure;
			// The record's length covers the attributes just added.
			rtnh->rtnh_len = skb_tail_pointer(skb) - (unsigned char *)rtnh;
		} endfor_nexthops(fi)

		nla_nest_end(skb, mp);
	}

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}
EXPORT_SYMBOL(fib_dump_info);

void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id,
	       struct nl_info *info, unsigned int nlm_flags)
{
	struct sk_buff *skb;
	u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
	int err = -ENOBUFS;

	skb = nlmsg_new(fib_nlmsg_size(fa->fa_info), GFP_KERNEL);
	if (!skb)
		goto errout;

	err = fib_dump_info(skb, info->portid, seq, event, tb_id, fa->fa_type, key, dst_len,
			    fa->fa_tos, fa->fa_info, nlm_flags);
	if (err < 0) {
		// The buffer was sized for the largest message this route can give.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, info->nl_net, info->portid, RTNLGRP_IPV4_ROUTE, info->nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(info->nl_net, RTNLGRP_IPV4_ROUTE, err);
}
EXPORT_SYMBOL(rtmsg_fib);
