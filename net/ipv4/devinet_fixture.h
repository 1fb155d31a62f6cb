// Test fixture of the IPv4 address suites (test image only): adding and deleting addresses on a
// test device as the kernel's own callers do, the expected shape of a device's list, a recorder
// of the address notifier chain, and address messages built for and read from routing netlink.
#pragma once
#include <norvo/inetdevice.h>
#include <norvo/if_addr.h>
#include <norvo/in.h>
#include <net/ip_fib.h>
#include <norvo/ktest.h>
#include <norvo/notifier.h>
#include <norvo/string.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include "../core/dev_fixture.h"
#include "../core/rtnl_fixture.h"
#include "../core/net_testkit.h"

static constexpr __be32 IP4(u8 a, u8 b, u8 c, u8 d)
{
	return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

#define IFADDR_GROUP (1u << (RTNLGRP_IPV4_IFADDR - 1))

// Adds local/plen (peer = local) with this scope, address flags, label (the device name by
// default) and lifetimes, as the loopback and ioctl paths do.
static inline int ifa_add_flags(struct net_device *dev, __be32 local, int plen, int scope,
				u32 flags, const char *label = nullptr, u32 valid = INFINITY_LIFE_TIME,
				u32 preferred = INFINITY_LIFE_TIME)
{
	struct in_ifaddr *ifa = inet_alloc_ifa();
	int err;

	if (!ifa)
		return -ENOMEM;
	ifa->ifa_local = ifa->ifa_address = local;
	ifa->ifa_prefixlen = (unsigned char)plen;
	ifa->ifa_mask = inet_make_mask(plen);
	ifa->ifa_scope = (unsigned char)scope;
	ifa->ifa_flags = flags;
	strlcpy(ifa->ifa_label, label ? label : dev->name, IFNAMSIZ);
	set_ifa_lifetime(ifa, valid, preferred);
	rtnl_lock();
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev) {
		rtnl_unlock();
		inet_free_ifa(ifa);
		return -ENODEV;
	}
	in_dev_hold(in_dev);
	ifa->ifa_dev = in_dev;
	err = inet_insert_ifa(ifa);
	rtnl_unlock();
	return err;
}

static inline int ifa_add(struct net_device *dev, __be32 local, int plen, int scope,
			  const char *label = nullptr, u32 valid = INFINITY_LIFE_TIME,
			  u32 preferred = INFINITY_LIFE_TIME)
{
	return ifa_add_flags(dev, local, plen, scope, 0, label, valid, preferred);
}

// RTNL held.
static inline struct in_ifaddr *ifa_find(struct net_device *dev, __be32 local)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct in_ifaddr *ifa;

	if (!in_dev)
		return nullptr;
	in_dev_for_each_ifa(ifa, in_dev)
		if (ifa->ifa_local == local)
			return ifa;
	return nullptr;
}

static inline int ifa_del(struct net_device *dev, __be32 local)
{
	struct in_device *in_dev;
	struct in_ifaddr **ifap;
	int err = -ENOENT;

	rtnl_lock();
	in_dev = __in_dev_get_rtnl(dev);
	for (ifap = in_dev ? &in_dev->ifa_list : nullptr; ifap && *ifap; ifap = &(*ifap)->ifa_next) {
		if ((*ifap)->ifa_local == local) {
			inet_del_ifa(in_dev, ifap, 1);
			err = 0;
			break;
		}
	}
	rtnl_unlock();
	return err;
}

struct ifa_want {
	__be32 local;
	bool secondary;
};

// The device's list is exactly want, in order.
static inline void ifa_expect_list(struct ktest *t, struct net_device *dev,
				   const struct ifa_want *want, int n)
{
	struct in_ifaddr *ifa;
	int i = 0;

	rtnl_lock();
	in_dev_for_each_ifa(ifa, __in_dev_get_rtnl(dev)) {
		if (i < n) {
			KTEST_EXPECT_MSG(t, ifa->ifa_local == want[i].local, "entry %d: %08x", i,
					 ntohl(ifa->ifa_local));
			KTEST_EXPECT_MSG(t, !!(ifa->ifa_flags & IFA_F_SECONDARY) == want[i].secondary,
					 "entry %d: flags %#x", i, ifa->ifa_flags);
		}
		i++;
	}
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, i, n);
}

// ---- the address notifier chain ----

struct inaddr_rec {
	struct notifier_block nb;
	struct net_device *dev; // record only this device's addresses
	int n;
	unsigned long ev[32];
	__be32 local[32];
};

static int inaddr_rec_call(struct notifier_block *nb, unsigned long ev, void *ptr)
{
	struct inaddr_rec *r = container_of(nb, struct inaddr_rec, nb);
	struct in_ifaddr *ifa = (struct in_ifaddr *)ptr;

	if (ifa->ifa_dev->dev == r->dev && r->n < 32) {
		r->ev[r->n] = ev;
		r->local[r->n] = ifa->ifa_local;
		r->n++;
	}
	return NOTIFY_DONE;
}

static inline void inaddr_rec_start(struct inaddr_rec *r, struct net_device *dev)
{
	memset(r, 0, sizeof(*r));
	r->nb.notifier_call = inaddr_rec_call;
	r->dev = dev;
	register_inetaddr_notifier(&r->nb);
}

static inline void inaddr_rec_stop(struct inaddr_rec *r)
{
	unregister_inetaddr_notifier(&r->nb);
}

// ---- address messages ----

struct ifa_msg {
	int type;
	u16 nlflags;
	u32 portid, seq;
	int ifindex, prefixlen, scope;
	u32 flags; // IFA_FLAGS
	u8 hdr_flags; // the header's 8 bits
	__be32 local, address, broadcast;
	char label[IFNAMSIZ];
	bool has_cacheinfo;
	struct ifa_cacheinfo ci;
	int attr_order[IFA_MAX + 1]; // attribute types in the order they came, 0-terminated
};

// False if nlh is not an IPv4 address message.
static inline bool ifa_parse(const struct nlmsghdr *nlh, struct ifa_msg *m)
{
	const struct ifaddrmsg *ifm = (const struct ifaddrmsg *)nlmsg_data(nlh);
	struct nlattr *tb[IFA_MAX + 1];
	const struct nlattr *a;
	int rem, k = 0;

	if ((nlh->nlmsg_type != RTM_NEWADDR && nlh->nlmsg_type != RTM_DELADDR) ||
	    ifm->ifa_family != AF_INET ||
	    nlmsg_parse(nlh, sizeof(*ifm), tb, IFA_MAX, nullptr) < 0)
		return false;
	memset(m, 0, sizeof(*m));
	m->type = nlh->nlmsg_type;
	m->nlflags = nlh->nlmsg_flags;
	m->portid = nlh->nlmsg_pid;
	m->seq = nlh->nlmsg_seq;
	m->ifindex = (int)ifm->ifa_index;
	m->prefixlen = ifm->ifa_prefixlen;
	m->scope = ifm->ifa_scope;
	m->hdr_flags = ifm->ifa_flags;
	if (tb[IFA_LOCAL])
		m->local = nla_get_u32(tb[IFA_LOCAL]);
	if (tb[IFA_ADDRESS])
		m->address = nla_get_u32(tb[IFA_ADDRESS]);
	if (tb[IFA_BROADCAST])
		m->broadcast = nla_get_u32(tb[IFA_BROADCAST]);
	if (tb[IFA_FLAGS])
		m->flags = nla_get_u32(tb[IFA_FLAGS]);
	if (tb[IFA_LABEL])
		nla_strlcpy(m->label, tb[IFA_LABEL], IFNAMSIZ);
	if (tb[IFA_CACHEINFO] && nla_len(tb[IFA_CACHEINFO]) == sizeof(m->ci)) {
		m->has_cacheinfo = true;
		memcpy(&m->ci, nla_data(tb[IFA_CACHEINFO]), sizeof(m->ci));
	}
	nla_for_each_attr(a, nlmsg_attrdata(nlh, sizeof(*ifm)), nlmsg_attrlen(nlh, sizeof(*ifm)), rem)
		if (k < IFA_MAX)
			m->attr_order[k++] = nla_type(a);
	return true;
}

// Reads every queued address message of dev (of any device when dev is none); how many.
static inline int ifa_read_msgs(struct socket *s, struct ifa_msg *seen, int max,
				struct net_device *dev = nullptr)
{
	int count = 0, n;

	while ((n = rt_read(s)) > 0) {
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf; nlmsg_ok(nlh, n);
		     nlh = nlmsg_next(nlh, &n)) {
			struct ifa_msg m;

			if (!ifa_parse(nlh, &m) || (dev && m.ifindex != dev->ifindex))
				continue;
			if (count < max)
				seen[count] = m;
			count++;
		}
	}
	return count;
}

// An address request under construction: header, ifaddrmsg, then attributes.
struct areq {
	struct nlmsghdr h;
	struct ifaddrmsg m;
	u8 attrs[256];
};

static inline void areq_init(struct areq *r, int type, u16 flags, int plen, int scope,
			     int ifindex)
{
	memset(r, 0, sizeof(*r));
	r->h.nlmsg_type = (u16)type;
	r->h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
	r->h.nlmsg_seq = 4242;
	r->h.nlmsg_len = NLMSG_HDRLEN + sizeof(r->m);
	r->m.ifa_family = AF_INET;
	r->m.ifa_prefixlen = (u8)plen;
	r->m.ifa_scope = (u8)scope;
	r->m.ifa_index = (u32)ifindex;
}

// An attribute of len payload bytes (data may be shorter; the rest is zero).
static inline void areq_put(struct areq *r, int type, const void *data, int len, int dlen = -1)
{
	netkit_attr_put(&r->h, type, data, len, dlen);
}

static inline void areq_put_u32(struct areq *r, int type, u32 v)
{
	areq_put(r, type, &v, 4);
}

// Sends the request; the error of its acknowledgement (a large positive value if none came).
static inline int areq_send(struct socket *s, struct areq *r)
{
	if (rt_send(s, r, r->h.nlmsg_len) < 0)
		return 10000;
	int n = rt_read(s);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;

	if (n < (int)NLMSG_HDRLEN || nlh->nlmsg_type != NLMSG_ERROR)
		return 20000;
	return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
}
