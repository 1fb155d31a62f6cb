// IPv6 addresses over routing netlink: the refusals of add, delete and get requests, what an
// added address keeps (flags a request may set, lifetimes, peer), replacing an address (with
// its change notification), the address message itself, a dump over several buffers, and the
// multicast and anycast listings.
#include "addrconf_cfg_fixture.h"
#include <norvo/jiffies.h>
#include <net/ip_fib.h>

// Netlink bind masks put group n at bit n - 1, hence the shift by one less than the group number.
// newaddr_replace() opens its monitor socket with this mask.
#define IFADDR6_GROUP (1u << (RTNLGRP_IPV6_IFADDR - 1))

// Starts a request and fills the fixed header. The returned pointer aims into r, so a caller may
// still set fields not given here, as newaddr_keeps() does with ifa_flags. Calling it again on the
// same r begins a new request, which several tests rely on.
static struct ifaddrmsg *addr_init(struct v6req *r, int type, u16 flags, int plen, int ifindex)
{
	struct ifaddrmsg *m = (struct ifaddrmsg *)v6req_init(r, type, flags, sizeof(*m));

	m->ifa_family = AF_INET6;
	m->ifa_prefixlen = (u8)plen;
	m->ifa_index = (u32)ifindex;
	return m;
}

// len is the attribute length, so a row can send a cut address: 8 gives an 8-byte attribute
// holding the first half. min() keeps the last argument at 16 or below, so a larger len never
// reads past a.
static void addr_put(struct v6req *r, int type, const char *addr, int len = 16)
{
	struct in6_addr a = A6(addr);

	v6req_put(r, type, &a, len, min(len, 16));
}

// The parameters come as valid, preferred, while the structure begins with the preferred lifetime;
// swapping them in the initializer would turn "300, 200" into a preferred lifetime above the valid
// one. The two stamps are sent as 0.
static void addr_put_ci(struct v6req *r, u32 valid, u32 preferred)
{
	struct ifa_cacheinfo ci = { preferred, valid, 0, 0 };

	v6req_put(r, IFA_CACHEINFO, &ci, sizeof(ci));
}

// What one address message says.
struct addr_msg {
	// A copy of one message, independent of the receive buffer. The has_ fields tell an absent
	// attribute from one that is all zero; ci has no such mark, so a missing IFA_CACHEINFO reads
	// as lifetimes and stamps of 0.
	int type;
	struct ifaddrmsg m;
	struct in6_addr address, local;
	bool has_address, has_local;
	struct ifa_cacheinfo ci;
	u32 flags;
	bool has_flags;
};

// Works for answers, dump entries and notifications alike, since they share the ifaddrmsg header
// and attributes. It does not check the message type; callers that care compare out->type or the
// header themselves.
static void addr_msg_read(const struct nlmsghdr *nlh, struct addr_msg *out)
{
	struct nlattr *tb[IFA_MAX + 1];

	// Clearing first gives attributes that are absent a defined value, also when the caller reuses
	// one addr_msg for several messages.
	memset(out, 0, sizeof(*out));
	out->type = nlh->nlmsg_type;
	memcpy(&out->m, nlmsg_data(nlh), sizeof(out->m));
	v6msg_attrs(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX);
	// The assignment inside the condition is intended: it records the presence of the attribute
	// and guards the copy in one step.
	if ((out->has_address = tb[IFA_ADDRESS] != nullptr))
		memcpy(&out->address, nla_data(tb[IFA_ADDRESS]), 16);
	if ((out->has_local = tb[IFA_LOCAL] != nullptr))
		memcpy(&out->local, nla_data(tb[IFA_LOCAL]), 16);
	if (tb[IFA_CACHEINFO])
		memcpy(&out->ci, nla_data(tb[IFA_CACHEINFO]), sizeof(out->ci));
	if ((out->has_flags = tb[IFA_FLAGS] != nullptr))
		out->flags = nla_get_u32(tb[IFA_FLAGS]);
}

// RTM_GETADDR for addr (on ifindex, 0: any): 0 and the answer, or the error.
static int addr_get(struct socket *s, const char *addr, int ifindex, struct addr_msg *out)
{
	struct v6req r;
	int err;

	addr_init(&r, RTM_GETADDR, 0, 128, ifindex);
	addr_put(&r, IFA_ADDRESS, addr);
	// out is written only when a message came back. On an error it keeps its former content, so
	// the return value has to be looked at first.
	struct nlmsghdr *nlh = v6req_get(s, &r, &err);
	if (nlh)
		addr_msg_read(nlh, out);
	return err;
}

// ---- add -----------------------------------------------------------------------------------

enum { DEV_TEST, DEV_NONE, DEV_NO_IPV6 };

// One RTM_NEWADDR request and the error it must give. The fields are turned into a message by the
// loop in newaddr_errors().
struct new_case {
	const char *name;
	int cut; // bytes of the ifaddrmsg left out
	int plen;
	int attr; // IFA_ADDRESS, IFA_LOCAL or 0 for none
	const char *addr;
	int addr_len;
	int ci_len; // 0: no IFA_CACHEINFO
	// Sent only when ci_len is the full 16 bytes of ifa_cacheinfo. Any other nonzero ci_len makes
	// an attribute of that size without these values.
	u32 valid, preferred;
	u32 flags_attr; // 0: no IFA_FLAGS
	int dev;
	u16 nl_flags;
	int err;
};

// Order matters from "added" on: the two "again" rows need the address which that row creates, and
// the last row uses a second one. The rows before it must all fail and leave nothing behind.
// "again, exclusive and replacing" shows that NLM_F_EXCL wins over NLM_F_REPLACE, and the last row
// that an absent address is added even without NLM_F_CREATE.
static const struct new_case new_cases[] = {
	{ "short header", 4, 64, IFA_ADDRESS, "2001:db8::1", 16, 0, 0, 0, 0, DEV_TEST, 0,
	  -EINVAL },
	{ "no address", 0, 64, 0, nullptr, 0, 0, 0, 0, 0, DEV_TEST, 0, -EINVAL },
	{ "address of 8 bytes", 0, 64, IFA_ADDRESS, "2001:db8::1", 8, 0, 0, 0, 0, DEV_TEST, 0,
	  -ERANGE },
	{ "cache information of 8 bytes", 0, 64, IFA_ADDRESS, "2001:db8::1", 16, 8, 0, 0, 0,
	  DEV_TEST, 0, -ERANGE },
	{ "prefix length 129", 0, 129, IFA_ADDRESS, "2001:db8::1", 16, 0, 0, 0, 0, DEV_TEST, 0,
	  -EINVAL },
	{ "valid lifetime 0", 0, 64, IFA_ADDRESS, "2001:db8::1", 16, 16, 0, 0, 0, DEV_TEST, 0,
	  -EINVAL },
	{ "preferred above valid", 0, 64, IFA_ADDRESS, "2001:db8::1", 16, 16, 100, 101, 0,
	  DEV_TEST, 0, -EINVAL },
	{ "temporary addresses managed on a /48", 0, 48, IFA_ADDRESS, "2001:db8::1", 16, 0, 0, 0,
	  ADDRF_MANAGETEMPADDR, DEV_TEST, 0, -EINVAL },
	{ "no such device", 0, 64, IFA_ADDRESS, "2001:db8::1", 16, 0, 0, 0, 0, DEV_NONE, 0,
	  -ENODEV },
	{ "device too small for IPv6", 0, 64, IFA_ADDRESS, "2001:db8::1", 16, 0, 0, 0, 0,
	  DEV_NO_IPV6, 0, -ENOBUFS },
	{ "multicast address", 0, 64, IFA_ADDRESS, "ff05::1", 16, 0, 0, 0, 0, DEV_TEST, 0,
	  -EADDRNOTAVAIL },
	{ "unspecified address", 0, 64, IFA_LOCAL, "::", 16, 0, 0, 0, 0, DEV_TEST, 0,
	  -EADDRNOTAVAIL },
	{ "loopback address on an Ethernet device", 0, 128, IFA_ADDRESS, "::1", 16, 0, 0, 0, 0,
	  DEV_TEST, 0, -EADDRNOTAVAIL },
	{ "added", 0, 64, IFA_ADDRESS, "2001:db8::1", 16, 0, 0, 0, 0, DEV_TEST, NLM_F_CREATE, 0 },
	{ "again", 0, 64, IFA_ADDRESS, "2001:db8::1", 16, 0, 0, 0, 0, DEV_TEST, NLM_F_CREATE,
	  -EEXIST },
	{ "again, exclusive and replacing", 0, 64, IFA_LOCAL, "2001:db8::1", 16, 0, 0, 0, 0,
	  DEV_TEST, NLM_F_REPLACE | NLM_F_EXCL, -EEXIST },
	{ "added without the create flag", 0, 64, IFA_LOCAL, "2001:db8::2", 16, 0, 0, 0, 0,
	  DEV_TEST, 0, 0 },
};

static void newaddr_errors(struct ktest *t)
{
	struct net_device *dev = cfg_dev(t, "ada%d");
	struct net_device *small = tdev_alloc("ads%d");
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, dev && small && s);
	// IPv6 needs an MTU of at least 1280. Setting 1000 before registration means the device never
	// gets its IPv6 state, which the check after registration confirms; the DEV_NO_IPV6 row
	// depends on that.
	small->mtu = 1000;
	KTEST_ASSERT(t, register_netdev(small) == 0);
	KTEST_EXPECT(t, __in6_dev_get(small) == nullptr);

	for (const auto &c : new_cases) {
		struct v6req r;
		// 999999 stands for an index that no device has.
		int ifindex = c.dev == DEV_TEST ? dev->ifindex : c.dev == DEV_NONE ? 999999 : small->ifindex;

		addr_init(&r, RTM_NEWADDR, c.nl_flags, c.plen, ifindex);
		if (c.attr)
			addr_put(&r, c.attr, c.addr, c.addr_len);
		// A full-sized attribute carries the lifetimes of the row. Other sizes are there to test
		// the length check, so their content does not matter.
		if (c.ci_len == (int)sizeof(struct ifa_cacheinfo))
			addr_put_ci(&r, c.valid, c.preferred);
		else if (c.ci_len)
			v6req_put(&r, IFA_CACHEINFO, nullptr, c.ci_len);
		if (c.flags_attr)
			v6req_put_u32(&r, IFA_FLAGS, c.flags_attr);
		// Done last, so that it overrides the length after the attributes are in place. With cut 4
		// the message claims 16 + 8 - 4 = 20 bytes: the netlink header is whole, the ifaddrmsg is
		// not.
		if (c.cut)
			r.h.nlmsg_len = NLMSG_HDRLEN + sizeof(struct ifaddrmsg) - (u32)c.cut;
		int err = v6req_ack(s, &r);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, want %d", c.name, err, c.err);
	}
	// Exactly the two that were accepted.
	KTEST_EXPECT_EQ(t, ipv6_count_addresses(__in6_dev_get(dev)), 2);
	KTEST_EXPECT(t, cfg_flags_of(dev, "2001:db8::1") != 0xdead0000);
	KTEST_EXPECT(t, cfg_flags_of(dev, "2001:db8::2") != 0xdead0000);
	sock_release(s);
	tdev_unregister(small);
	tdev_unregister(dev);
}

// What an added address keeps: the flags a request may set (from IFA_FLAGS, or the 8-bit field
// without it), ADDRF_PERMANENT for an infinite valid lifetime, ADDRF_DEPRECATED for a
// preferred lifetime of 0, the lifetimes, and a peer given by IFA_ADDRESS beside IFA_LOCAL.
static void newaddr_keeps(struct ktest *t)
{
	// Each row uses an address of its own, because the requests carry NLM_F_EXCL and the addresses
	// stay on the device until the end.
	static const struct {
		const char *name, *addr, *peer;
		int plen;
		bool ci;
		u32 valid, preferred;
		bool flags_attr;
		u32 req_flags;
		// Not simply the request flags. In "request flags reduced" eight flags are asked for;
		// NODAD, HOMEADDRESS and NOPREFIXROUTE survive, the other five are dropped, and PERMANENT
		// is added because without IFA_CACHEINFO the valid lifetime is infinite.
		u32 want_flags; // once DAD is over
	} cases[] = {
		{ "plain", "2001:db8:1::1", nullptr, 64, false, 0, 0, false, 0, ADDRF_PERMANENT },
		{ "request flags reduced", "2001:db8:1::2", nullptr, 64, false, 0, 0, true,
		  ADDRF_NODAD | ADDRF_OPTIMISTIC | ADDRF_DADFAILED | ADDRF_HOMEADDRESS |
			  ADDRF_NOPREFIXROUTE | ADDRF_DEPRECATED | ADDRF_STABLE_PRIVACY | ADDRF_TEMPORARY,
		  ADDRF_PERMANENT | ADDRF_NODAD | ADDRF_HOMEADDRESS | ADDRF_NOPREFIXROUTE },
		{ "8-bit flags without IFA_FLAGS", "2001:db8:1::3", nullptr, 64, false, 0, 0, false,
		  ADDRF_NODAD | ADDRF_HOMEADDRESS, ADDRF_PERMANENT | ADDRF_NODAD | ADDRF_HOMEADDRESS },
		{ "finite lifetimes", "2001:db8:1::4", nullptr, 64, true, 300, 200, false, 0, 0 },
		{ "preferred lifetime 0: deprecated", "2001:db8:1::5", nullptr, 64, true, 300, 0, false,
		  0, ADDRF_DEPRECATED },
		{ "infinite valid, preferred 0", "2001:db8:1::6", nullptr, 64, true, INFINITY_LIFE_TIME, 0,
		  false, 0, ADDRF_PERMANENT | ADDRF_DEPRECATED },
		{ "point to point", "2001:db8:2::1", "2001:db8:2::2", 128, false, 0, 0, false, 0,
		  ADDRF_PERMANENT },
		{ "the same address twice is no peer", "2001:db8:2::5", "2001:db8:2::5", 128, false, 0, 0,
		  false, 0, ADDRF_PERMANENT },
	};
	struct net_device *dev = cfg_dev(t, "adk%d");
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, dev && s);
	for (const auto &c : cases) {
		struct v6req r;
		struct ifaddrmsg *m = addr_init(&r, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, c.plen,
						dev->ifindex);

		// IFA_LOCAL is the interface's own address. IFA_ADDRESS beside it names the peer, and is
		// left out for rows without one.
		addr_put(&r, IFA_LOCAL, c.addr);
		if (c.peer)
			addr_put(&r, IFA_ADDRESS, c.peer);
		if (c.ci)
			addr_put_ci(&r, c.valid, c.preferred);
		// The request flags travel in one place only, so each row shows which of the two sources
		// was used. The 8-bit field can carry just the low byte.
		if (c.flags_attr)
			v6req_put_u32(&r, IFA_FLAGS, c.req_flags);
		else
			m->ifa_flags = (u8)c.req_flags;
		KTEST_EXPECT_MSG(t, v6req_ack(s, &r) == 0, "%s", c.name);
		// Duplicate address detection has to end before the flags are compared, as a tentative
		// address would show a flag that no row expects.
		KTEST_EXPECT_MSG(t, cfg_settled(dev, c.addr), "%s: settles", c.name);

		struct addr_msg a;
		KTEST_EXPECT_MSG(t, addr_get(s, c.addr, 0, &a) == 0, "%s: get", c.name);
		// The answer gives the flags twice: in full in IFA_FLAGS, and cut to the low 8 bits in the
		// header. Both must agree with want_flags.
		KTEST_EXPECT_MSG(t, a.has_flags && a.flags == c.want_flags && a.m.ifa_flags == (u8)c.want_flags,
				 "%s: flags %#x/%#x, want %#x", c.name, a.flags, a.m.ifa_flags, c.want_flags);
		// A request without IFA_CACHEINFO gets infinite lifetimes.
		u32 want_valid = c.ci ? c.valid : INFINITY_LIFE_TIME;
		u32 want_pref = c.ci ? c.preferred : INFINITY_LIFE_TIME;
		// Finite lifetimes count down from the moment of the request (a second may pass).
		KTEST_EXPECT_MSG(t, a.ci.ifa_valid <= want_valid && (u64)a.ci.ifa_valid + 1 >= want_valid,
				 "%s: valid %u", c.name, a.ci.ifa_valid);
		// For a wanted 200 this accepts 200 or 199. The sum is taken in 64 bits because
		// INFINITY_LIFE_TIME is the largest u32: adding 1 in 32 bits would wrap to 0 and fail the
		// infinite rows.
		KTEST_EXPECT_MSG(t, a.ci.ifa_prefered <= want_pref && (u64)a.ci.ifa_prefered + 1 >= want_pref,
				 "%s: preferred %u", c.name, a.ci.ifa_prefered);
		struct in6_addr want_addr = A6(c.addr);
		// A peer equal to the address itself counts as none, so such a row expects the plain form
		// of the answer.
		bool p2p = c.peer && strcmp(c.peer, c.addr);
		if (p2p) {
			struct in6_addr want_peer = A6(c.peer);

			// With a peer, IFA_LOCAL holds the own address and IFA_ADDRESS the other end, the same
			// layout as in the request.
			KTEST_EXPECT_MSG(t, a.has_local && ipv6_addr_equal(&a.local, &want_addr) &&
						    a.has_address && ipv6_addr_equal(&a.address, &want_peer),
					 "%s: local %pI6c address %pI6c", c.name, &a.local, &a.address);
		} else {
			// Without a peer the own address comes back in IFA_ADDRESS and IFA_LOCAL is absent,
			// although the request sent it as IFA_LOCAL.
			KTEST_EXPECT_MSG(t, !a.has_local && a.has_address &&
						    ipv6_addr_equal(&a.address, &want_addr),
					 "%s: address %pI6c", c.name, &a.address);
		}
	}
	sock_release(s);
	tdev_unregister(dev);
}

// Replacing an existing address changes its lifetimes and request flags in place, announces
// the change, and refuses what an add would refuse.
static void newaddr_replace(struct ktest *t)
{
	// The steps act on one address in sequence, each starting from what the last left. Refused
	// steps therefore repeat the wanted values of the step before them. Flags are replaced, not
	// merged: going from NODAD with infinite lifetimes to HOMEADDRESS with 500 and 0 clears both
	// NODAD and PERMANENT, and sets DEPRECATED.
	static const struct {
		int plen;
		u32 valid, preferred, flags;
		int err;
		u32 want_flags, want_valid, want_pref;
	} steps[] = {
		{ 64, 200, 100, 0, 0, 0, 200, 100 },
		{ 64, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, ADDRF_NODAD, 0,
		  ADDRF_PERMANENT | ADDRF_NODAD, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME },
		{ 64, 0, 0, 0, -EINVAL, ADDRF_PERMANENT | ADDRF_NODAD, INFINITY_LIFE_TIME,
		  INFINITY_LIFE_TIME },
		{ 64, 100, 200, 0, -EINVAL, ADDRF_PERMANENT | ADDRF_NODAD, INFINITY_LIFE_TIME,
		  INFINITY_LIFE_TIME },
		{ 64, 500, 0, ADDRF_HOMEADDRESS, 0, ADDRF_DEPRECATED | ADDRF_HOMEADDRESS, 500, 0 },
		{ 64, 600, 600, ADDRF_MANAGETEMPADDR, 0, ADDRF_MANAGETEMPADDR, 600, 600 },
		{ 64, 600, 600, ADDRF_NOPREFIXROUTE, 0, ADDRF_NOPREFIXROUTE, 600, 600 },
	};
	struct net_device *dev = cfg_dev(t, "adr%d");
	struct net_device *dev48 = cfg_dev(t, "adr%d");
	// Notifications get a socket of their own, so they do not mix with the acknowledgements and
	// answers read from s. It is opened before the first request in order to see every change.
	struct socket *s = rt_open(t), *mon = rt_open(t, IFADDR6_GROUP);

	KTEST_ASSERT(t, dev && dev48 && s && mon);
	for (int i = 0; i < (int)ARRAY_SIZE(steps); i++) {
		const auto &st = steps[i];
		struct v6req r;

		// Step 0 must create the address and the later ones must find it, hence NLM_F_EXCL first
		// and NLM_F_REPLACE afterwards.
		addr_init(&r, RTM_NEWADDR, NLM_F_CREATE | (i ? NLM_F_REPLACE : NLM_F_EXCL), st.plen,
			  dev->ifindex);
		addr_put(&r, IFA_LOCAL, "2001:db8:3::1");
		addr_put_ci(&r, st.valid, st.preferred);
		v6req_put_u32(&r, IFA_FLAGS, st.flags);
		KTEST_EXPECT_MSG(t, v6req_ack(s, &r) == st.err, "step %d", i);
		// Only the new address is waited for. Later steps compare the flags at once, so a
		// replacement that made the address tentative again would fail them. Waiting here also
		// lets the notifications of step 0 arrive before they are read.
		if (i == 0)
			KTEST_EXPECT(t, cfg_settled(dev, "2001:db8:3::1"));

		struct addr_msg a;
		KTEST_EXPECT_EQ(t, addr_get(s, "2001:db8:3::1", dev->ifindex, &a), 0);
		KTEST_EXPECT_MSG(t, a.flags == st.want_flags, "step %d: flags %#x", i, a.flags);
		KTEST_EXPECT_MSG(t, a.ci.ifa_valid <= st.want_valid && (u64)a.ci.ifa_valid + 1 >= st.want_valid,
				 "step %d: valid %u", i, a.ci.ifa_valid);
		KTEST_EXPECT_MSG(t, a.ci.ifa_prefered <= st.want_pref && (u64)a.ci.ifa_prefered + 1 >= st.want_pref,
				 "step %d: preferred %u", i, a.ci.ifa_prefered);

		// Every accepted change is announced with what the address now is; a refused one is
		// not.
		struct addr_msg last = {};
		int n = 0;
		// Emptied in every step, also after a refusal, so that n counts the notifications of this
		// step alone.
		while (rt_read(mon) > 0) {
			struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
			struct addr_msg m;

			addr_msg_read(nlh, &m);
			// The group reports changes on any interface; those of other devices are not counted.
			if (m.m.ifa_index == (u32)dev->ifindex) {
				last = m;
				n++;
			}
		}
		if (st.err) {
			KTEST_EXPECT_MSG(t, n == 0, "step %d: %d notifications", i, n);
		} else {
			// More than one notification is allowed, since a change may be announced again as its
			// state moves on. Only the last has to show the final flags.
			KTEST_EXPECT_MSG(t, n >= 1 && last.type == RTM_NEWADDR && last.flags == st.want_flags,
					 "step %d: %d notifications, last %d flags %#x", i, n, last.type,
					 last.flags);
		}
	}
	// Managing temporary addresses needs a /64.
	KTEST_EXPECT_EQ(t, cfg_add(dev48, "2001:db8:4::1", 48), 0);
	KTEST_EXPECT(t, cfg_settled(dev48, "2001:db8:4::1"));
	struct v6req r;
	// The address was added with /48 and no such flag, so this request reaches the replace path.
	// The step with the same flag on a /64 was accepted, which leaves the prefix length as the
	// reason for the refusal.
	addr_init(&r, RTM_NEWADDR, NLM_F_REPLACE, 48, dev48->ifindex);
	addr_put(&r, IFA_LOCAL, "2001:db8:4::1");
	v6req_put_u32(&r, IFA_FLAGS, ADDRF_MANAGETEMPADDR);
	KTEST_EXPECT_EQ(t, v6req_ack(s, &r), -EINVAL);
	sock_release(mon);
	sock_release(s);
	tdev_unregister(dev48);
	tdev_unregister(dev);
}

// ---- delete and get ------------------------------------------------------------------------

static void deladdr_and_get(struct ktest *t)
{
	// other has IPv6 but never gets the address, so it can show that a lookup is tied to the named
	// device.
	struct net_device *dev = cfg_dev(t, "add%d"), *other = cfg_dev(t, "add%d");
	struct net_device *small = tdev_alloc("ads%d");
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, dev && other && small && s);
	// Below the IPv6 minimum of 1280 and set before registration, so this device has no IPv6 state
	// for the -ENXIO row.
	small->mtu = 1000;
	KTEST_ASSERT(t, register_netdev(small) == 0);
	KTEST_EXPECT_EQ(t, cfg_add(dev, "2001:db8:5::1", 64), 0);
	KTEST_EXPECT(t, cfg_settled(dev, "2001:db8:5::1"));

	// Get: strict about the device when one is named and exists.
	struct addr_msg a;
	KTEST_EXPECT_EQ(t, addr_get(s, "2001:db8:5::1", 0, &a), 0);
	KTEST_EXPECT_EQ(t, addr_get(s, "2001:db8:5::1", dev->ifindex, &a), 0);
	KTEST_EXPECT_EQ(t, addr_get(s, "2001:db8:5::1", other->ifindex, &a), -EADDRNOTAVAIL);
	// An index without a device does not fail the lookup: it is then done as if no device had been
	// named. Compare the line before, where the device exists and the answer is an error.
	KTEST_EXPECT_EQ(t, addr_get(s, "2001:db8:5::1", 999999, &a), 0);
	KTEST_EXPECT_EQ(t, addr_get(s, "2001:db8:5::2", 0, &a), -EADDRNOTAVAIL);
	struct v6req r;
	// A get request with no address attribute at all, which addr_get() cannot build.
	addr_init(&r, RTM_GETADDR, 0, 128, 0);
	int err;
	KTEST_EXPECT(t, v6req_get(s, &r, &err) == nullptr && err == -EINVAL);

	// Order matters: the rows before "deleted" must leave the address in place, and "deleted
	// already" needs it gone. "other prefix length" shows that the address alone is not enough: a
	// /64 is not removed by a request for /48.
	static const struct {
		const char *name, *addr;
		int plen, dev; // 0 the device, 1 none, 2 no IPv6
		int err;
	} dels[] = {
		{ "no address", nullptr, 64, 0, -EINVAL },
		{ "prefix length 129", "2001:db8:5::1", 129, 0, -EINVAL },
		{ "no such device", "2001:db8:5::1", 64, 1, -ENODEV },
		{ "device without IPv6", "2001:db8:5::1", 64, 2, -ENXIO },
		{ "other prefix length", "2001:db8:5::1", 48, 0, -EADDRNOTAVAIL },
		{ "absent address", "2001:db8:5::2", 64, 0, -EADDRNOTAVAIL },
		{ "deleted", "2001:db8:5::1", 64, 0, 0 },
		{ "deleted already", "2001:db8:5::1", 64, 0, -EADDRNOTAVAIL },
	};
	for (const auto &d : dels) {
		// Restarts r, so no attribute of the previous row is left in the "no address" or any later
		// request.
		addr_init(&r, RTM_DELADDR, 0, d.plen,
			  d.dev == 0 ? dev->ifindex : d.dev == 1 ? 999999 : small->ifindex);
		if (d.addr)
			addr_put(&r, IFA_ADDRESS, d.addr);
		err = v6req_ack(s, &r);
		KTEST_EXPECT_MSG(t, err == d.err, "%s: %d, want %d", d.name, err, d.err);
	}
	KTEST_EXPECT_EQ(t, addr_get(s, "2001:db8:5::1", 0, &a), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, ipv6_count_addresses(__in6_dev_get(dev)), 0);
	sock_release(s);
	tdev_unregister(small);
	tdev_unregister(other);
	tdev_unregister(dev);
}

// The message of one address: family, prefix length, scope by address kind, index, and the
// creation and update stamps in hundredths of a second since start-up.
static void address_message(struct ktest *t)
{
	// The scope follows the kind of address and not the prefix length: fd00::6 is a unique local
	// address, yet it is reported with universe scope like 2001:db8:6::1.
	static const struct {
		const char *addr;
		int plen;
		u8 scope;
	} cases[] = {
		{ "2001:db8:6::1", 64, RT_SCOPE_UNIVERSE },
		{ "fe80::6", 64, RT_SCOPE_LINK },
		{ "fec0::6", 48, RT_SCOPE_SITE },
		{ "fd00::6", 8, RT_SCOPE_UNIVERSE },
	};
	struct net_device *dev = cfg_dev(t, "adm%d");
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, dev && s);
	for (const auto &c : cases) {
		// The tick counter does not start at 0, so INITIAL_JIFFIES is taken off first. The product
		// is formed in 64 bits to keep it from overflowing. With HZ 1000, 2500 ticks give 2500 *
		// 100 / 1000 = 250 hundredths.
		u32 before = (u32)(((u64)(u32)(jiffies - INITIAL_JIFFIES) * 100) / HZ);

		KTEST_EXPECT_EQ(t, cfg_add(dev, c.addr, c.plen), 0);
		KTEST_EXPECT(t, cfg_settled(dev, c.addr));
		u32 after = (u32)(((u64)(u32)(jiffies - INITIAL_JIFFIES) * 100) / HZ);
		struct addr_msg a;

		KTEST_EXPECT_EQ(t, addr_get(s, c.addr, dev->ifindex, &a), 0);
		KTEST_EXPECT_MSG(t, a.type == RTM_NEWADDR && a.m.ifa_family == AF_INET6 &&
					    a.m.ifa_prefixlen == c.plen && a.m.ifa_scope == c.scope &&
					    a.m.ifa_index == (u32)dev->ifindex,
				 "%s: type %d family %d /%d scope %d index %u", c.addr, a.type,
				 a.m.ifa_family, a.m.ifa_prefixlen, a.m.ifa_scope, a.m.ifa_index);
		// The creation stamp must lie between the readings taken before the add and after
		// settling. Nothing has updated the address since, so both stamps are equal.
		KTEST_EXPECT_MSG(t, a.ci.cstamp >= before && a.ci.cstamp <= after &&
					    a.ci.tstamp == a.ci.cstamp,
				 "%s: stamps %u %u, between %u and %u", c.addr, a.ci.cstamp,
				 a.ci.tstamp, before, after);
		// The notification buffer size holds a full message with a peer.
		struct sk_buff *skb = nlmsg_new(inet6_ifaddr_msgsize(), GFP_KERNEL);
		struct in6_addr x = A6(c.addr);
		// Takes a reference, which in6_ifa_put() below gives back.
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &x, dev, 1);

		KTEST_ASSERT(t, skb && ifp);
		// Any peer other than the unspecified address makes the message carry both IFA_LOCAL and
		// IFA_ADDRESS, its longest form here; the address itself serves well enough.
		ifp->peer_addr = x;
		KTEST_EXPECT_EQ(t, inet6_fill_ifaddr(skb, ifp, 0, 0, RTM_NEWADDR, 0), 0);
		// 16 for the netlink header, 8 for ifaddrmsg, 20 for each of the two addresses, 20 for the
		// cache information and 8 for the flags, attribute headers included: 92.
		KTEST_EXPECT_EQ(t, (int)skb->len, 92);
		// The address is still live on the device, so the borrowed peer is removed before the
		// reference is dropped.
		ifp->peer_addr = in6addr_any;
		in6_ifa_put(ifp);
		kfree_skb(skb);
	}
	sock_release(s);
	tdev_unregister(dev);
}

// ---- dumps ---------------------------------------------------------------------------------

// More addresses than one buffer holds: every one exactly once, none of another family.
static void dump_many(struct ktest *t)
{
	// Must match the size of seen. Without a peer a message takes 72 bytes, so 200 of them come to
	// 14400.
	const int N = 200;
	struct net_device *dev = cfg_dev(t, "adu%d");
	struct socket *s = rt_open(t);
	static u8 seen[200];
	char a[48];

	KTEST_ASSERT(t, dev && s);
	for (int i = 0; i < N; i++) {
		// Numbers run from 1 to N and are written in hexadecimal, so the last address ends in c8.
		snprintf(a, sizeof(a), "2001:db8:7::%x", i + 1);
		// ADDRF_NOPREFIXROUTE avoids a prefix route for each of the 200 addresses.
		KTEST_EXPECT_EQ(t, cfg_add(dev, a, 128, ADDRF_NOPREFIXROUTE), 0);
	}
	snprintf(a, sizeof(a), "2001:db8:7::%x", N);
	KTEST_EXPECT(t, cfg_settled(dev, a));

	memset(seen, 0, sizeof(seen));
	struct v6req r;
	addr_init(&r, RTM_GETADDR, NLM_F_DUMP, 0, 0);
	KTEST_ASSERT(t, rt_send(s, &r, r.h.nlmsg_len) >= 0);
	int bad = 0;
	// The callback returns 1 for a message that counts and 0 for one to skip, which makes n the
	// number of addresses on this device.
	int n = rt_read_dump(s, [&](struct nlmsghdr *nlh, int) {
		struct addr_msg m;

		addr_msg_read(nlh, &m);
		// Checked before the device filter, so entries of other interfaces must also be IPv6
		// address messages marked as part of a multipart answer.
		if (nlh->nlmsg_type != RTM_NEWADDR || m.m.ifa_family != AF_INET6 ||
		    !(nlh->nlmsg_flags & NLM_F_MULTI))
			bad++;
		if (m.m.ifa_index != (u32)dev->ifindex)
			return 0;
		// The low 32 bits give the number back: 2001:db8:7::1 marks seen[0] and ::c8 marks
		// seen[199]. The range check also keeps a foreign address from writing outside the array.
		u32 last = ntohl(m.address.s6_addr32[3]);
		if (last >= 1 && last <= (u32)N)
			seen[last - 1]++;
		else
			bad++;
		return 1;
	});
	KTEST_EXPECT_EQ(t, n, N);
	KTEST_EXPECT_EQ(t, bad, 0);
	// The total alone would not notice one address missing and another listed twice.
	for (int i = 0; i < N; i++)
		KTEST_EXPECT_MSG(t, seen[i] == 1, "2001:db8:7::%x seen %d times", i + 1, seen[i]);
	sock_release(s);
	tdev_unregister(dev);
}

// The multicast listing shows the groups an interface holds (its all-nodes groups among them)
// with their fixed fields; the anycast listing of an interface without anycast addresses is
// empty.
static void dump_multicast_anycast(struct ktest *t)
{
	struct net_device *dev = cfg_dev(t, "adc%d");
	struct socket *s = rt_open(t);
	struct in6_addr site = A6("ff05::1:3");

	KTEST_ASSERT(t, dev && s);
	// Joining and leaving a group on a device needs the RTNL lock. It is released before the dump
	// requests are sent.
	rtnl_lock();
	KTEST_EXPECT_EQ(t, ipv6_dev_mc_inc(dev, &site), 0);
	rtnl_unlock();

	// The scope is reported coarsely: the link-local and interface-local all-nodes groups both
	// appear as universe, and only the site-local group gets a scope of its own.
	static const struct {
		const char *group;
		u8 scope;
	} want[] = { { "ff02::1", RT_SCOPE_UNIVERSE }, { "ff01::1", RT_SCOPE_UNIVERSE },
		     { "ff05::1:3", RT_SCOPE_SITE } };
	int found[3] = {};
	struct v6req r;

	addr_init(&r, RTM_GETMULTICAST, NLM_F_DUMP, 0, 0);
	KTEST_ASSERT(t, rt_send(s, &r, r.h.nlmsg_len) >= 0);
	int n = rt_read_dump(s, [&](struct nlmsghdr *nlh, int) {
		struct ifaddrmsg *m = (struct ifaddrmsg *)nlmsg_data(nlh);
		struct nlattr *tb[IFA_MAX + 1];

		if (m->ifa_index != (u32)dev->ifindex)
			return 0;
		v6msg_attrs(nlh, sizeof(*m), tb, IFA_MAX);
		// Entries carry the type of the request, RTM_GETMULTICAST, and the group stands in
		// IFA_MULTICAST, not in IFA_ADDRESS.
		KTEST_EXPECT(t, nlh->nlmsg_type == RTM_GETMULTICAST && m->ifa_prefixlen == 128 &&
					m->ifa_flags == ADDRF_PERMANENT && tb[IFA_MULTICAST] &&
					tb[IFA_CACHEINFO] && !tb[IFA_ADDRESS]);
		// The expectation above does not end the callback, so missing attributes have to be caught
		// before their data is read. The entry still counts.
		if (!tb[IFA_MULTICAST] || !tb[IFA_CACHEINFO])
			return 1;
		struct ifa_cacheinfo ci;
		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		KTEST_EXPECT(t, ci.ifa_valid == INFINITY_LIFE_TIME && ci.ifa_prefered == INFINITY_LIFE_TIME);
		for (int i = 0; i < 3; i++) {
			struct in6_addr g = A6(want[i].group);

			if (!memcmp(nla_data(tb[IFA_MULTICAST]), &g, 16)) {
				found[i]++;
				KTEST_EXPECT_MSG(t, m->ifa_scope == want[i].scope, "%s: scope %d",
						 want[i].group, m->ifa_scope);
			}
		}
		return 1;
	});
	// A lower bound, as the interface may hold further groups. The three known ones must each be
	// listed exactly once.
	KTEST_EXPECT(t, n >= 3);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_MSG(t, found[i] == 1, "%s listed %d times", want[i].group, found[i]);

	addr_init(&r, RTM_GETANYCAST, NLM_F_DUMP, 0, 0);
	KTEST_ASSERT(t, rt_send(s, &r, r.h.nlmsg_len) >= 0);
	n = rt_read_dump(s, [&](struct nlmsghdr *nlh, int) {
		struct ifaddrmsg *m = (struct ifaddrmsg *)nlmsg_data(nlh);

		// Counts entries of this device only; other interfaces may have anycast addresses without
		// failing the test.
		return m->ifa_index == (u32)dev->ifindex ? 1 : 0;
	});
	KTEST_EXPECT_EQ(t, n, 0);

	// Gives back the membership taken at the start, while the device is still registered.
	rtnl_lock();
	KTEST_EXPECT_EQ(t, ipv6_dev_mc_dec(dev, &site), 0);
	rtnl_unlock();
	sock_release(s);
	tdev_unregister(dev);
}

// Each case creates and unregisters its own devices and opens its own sockets, so none depends on
// what another leaves behind.
KTEST_SUITE(ip6_addrconf_nl, KTEST_CASE(newaddr_errors), KTEST_CASE(newaddr_keeps),
	    KTEST_CASE(newaddr_replace), KTEST_CASE(deladdr_and_get), KTEST_CASE(address_message),
	    KTEST_CASE(dump_many), KTEST_CASE(dump_multicast_anycast));
