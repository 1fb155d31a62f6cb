// Test fixture of the IPv6 configuration suites (test image only): routing-netlink requests
// built from a fixed header and attributes, sent on a kernel socket, with the acknowledgement's
// error or the first answer read back; IPv6 addresses written as text.
#pragma once
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <norvo/ipv6_netlink.h>
#include <norvo/if_addr.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include <norvo/spinlock.h>
#include "../core/dev_fixture.h"
#include "../core/rtnl_fixture.h"
#include "../core/net_testkit.h"

// "2001:db8::1" and the like; the test's own tables are well-formed, so a malformed text fails
// the case instead of being reported.
static inline struct in6_addr A6(const char *s)
{
	struct in6_addr a = {};
	u16 words[8] = {};
	int n = 0, gap = -1;

	while (*s && n < 8) {
		if (s[0] == ':' && s[1] == ':') {
			gap = n;
			s += 2;
			continue;
		}
		if (*s == ':')
			s++;
		u16 w = 0;
		while (*s && *s != ':') {
			char c = *s++;
			w = (u16)(w << 4 | (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10));
		}
		words[n++] = w;
	}
	if (gap >= 0) {
		int tail = n - gap;

		for (int i = 0; i < tail; i++)
			words[7 - i] = words[n - 1 - i];
		for (int i = gap; i < 8 - tail; i++)
			words[i] = 0;
	}
	for (int i = 0; i < 8; i++)
		a.s6_addr16[i] = htons(words[i]);
	return a;
}

// A request: netlink header, a fixed payload of hlen bytes, then attributes.
struct v6req {
	struct nlmsghdr h;
	u8 body[512];
};

static inline void *v6req_init(struct v6req *r, int type, u16 flags, int hlen)
{
	memset(r, 0, sizeof(*r));
	r->h.nlmsg_type = (u16)type;
	r->h.nlmsg_flags = (u16)(NLM_F_REQUEST | flags);
	r->h.nlmsg_seq = 4711;
	r->h.nlmsg_len = NLMSG_HDRLEN + (u32)hlen;
	return r->body;
}

// An attribute of len payload bytes (data may be shorter; the rest is zero).
static inline void v6req_put(struct v6req *r, int type, const void *data, int len, int dlen = -1)
{
	netkit_attr_put(&r->h, type, data, len, dlen);
}

static inline void v6req_put_u32(struct v6req *r, int type, u32 v)
{
	v6req_put(r, type, &v, 4);
}

// Sends a request that asks for an acknowledgement; its error (a large positive value if none
// came).
static inline int v6req_ack(struct socket *s, struct v6req *r)
{
	r->h.nlmsg_flags |= NLM_F_ACK;
	if (rt_send(s, r, r->h.nlmsg_len) < 0)
		return 10000;
	int n = rt_read(s);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;

	if (n < (int)NLMSG_HDRLEN || nlh->nlmsg_type != NLMSG_ERROR)
		return 20000;
	return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
}

// Sends a request that is answered by one message; that message in rdbuf, or nullptr with the
// error in *err.
static inline struct nlmsghdr *v6req_get(struct socket *s, struct v6req *r, int *err)
{
	*err = 0;
	if (rt_send(s, r, r->h.nlmsg_len) < 0) {
		*err = 10000;
		return nullptr;
	}
	int n = rt_read(s);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;

	if (n < (int)NLMSG_HDRLEN) {
		*err = 20000;
		return nullptr;
	}
	if (nlh->nlmsg_type == NLMSG_ERROR) {
		*err = ((struct nlmsgerr *)nlmsg_data(nlh))->error;
		return nullptr;
	}
	return nlh;
}

// The attributes of a message whose fixed payload is hlen bytes, indexed by type (no policy).
static inline void v6msg_attrs(const struct nlmsghdr *nlh, int hlen, struct nlattr **tb, int max)
{
	for (int i = 0; i <= max; i++)
		tb[i] = nullptr;
	nla_parse(tb, max, nlmsg_attrdata(nlh, hlen), nlmsg_attrlen(nlh, hlen), nullptr);
}

// ---- addresses on test devices ----

// Adds addr/plen on dev as a manual address (RTNL taken here); flags as a request gives them.
static inline int cfg_add(struct net_device *dev, const char *addr, int plen,
			  u32 flags = 0, u32 valid = INFINITY_LIFE_TIME,
			  u32 preferred = INFINITY_LIFE_TIME)
{
	struct in6_addr a = A6(addr);
	int err;

	rtnl_lock();
	err = inet6_addr_add(dev_net(dev), dev->ifindex, &a, nullptr, (unsigned int)plen, flags,
			     preferred, valid);
	rtnl_unlock();
	return err;
}

// The flags of addr on dev, or 0xdead0000 when it is not there.
static inline u32 cfg_flags_of(struct net_device *dev, const char *addr)
{
	struct in6_addr a = A6(addr);
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), &a, dev, 1);
	u32 flags;

	if (!ifp)
		return 0xdead0000;
	flags = READ_ONCE(ifp->flags);
	in6_ifa_put(ifp);
	return flags;
}

// Waits (guest time) until duplicate address detection has finished with addr; false if it
// is still tentative after 3 s.
static inline bool cfg_settled(struct net_device *dev, const char *addr)
{
	for (int i = 0; i < 300; i++) {
		u32 f = cfg_flags_of(dev, addr);

		if (f != 0xdead0000 && !(f & ADDRF_TENTATIVE))
			return true;
		msleep(10);
	}
	return false;
}

// Sets and clears flags of addr on dev directly, to put a candidate in a state that would
// otherwise take a router, a privacy-address service or a running DAD to reach.
static inline void cfg_flags_set(struct net_device *dev, const char *addr, u32 set, u32 clear)
{
	struct in6_addr a = A6(addr);
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), &a, dev, 1);

	if (!ifp)
		return;
	spin_lock_bh(&ifp->lock);
	ifp->flags = (ifp->flags & ~clear) | set;
	spin_unlock_bh(&ifp->lock);
	in6_ifa_put(ifp);
}

// A test device whose IPv6 record lets manual addresses complete DAD while the link is down.
static inline struct net_device *cfg_dev(struct ktest *t, const char *name)
{
	struct net_device *dev = tdev_register(t, name);
	struct inet6_dev *idev;

	if (!dev)
		return nullptr;
	rtnl_lock();
	idev = __in6_dev_get(dev);
	if (idev)
		idev->cnf.accept_dad = 0;
	rtnl_unlock();
	KTEST_EXPECT(t, idev != nullptr);
	if (!idev) {
		// The callers assert on the result: a device without IPv6 ends the case here.
		tdev_unregister(dev);
		return nullptr;
	}
	return dev;
}
