// IPv4 address configuration: routing-netlink add, delete and dump requests (every length,
// prefix length and lifetime check, replace semantics, the delete selectors, a dump resumed
// across reads), the address message itself, the interface ioctls on devices and alias labels,
// and the IPv4 records of the interface list.
#include "devinet_fixture.h"
#include "lo_fixture.h"
#include <norvo/if.h>
#include <norvo/sockios.h>
#include <norvo/ktest_mem.h>

// ---- add -----------------------------------------------------------------------------------

struct add_case {
	const char *name;
	int payload_cut; // bytes of the ifaddrmsg left out of the message (0: whole)
	int plen;
	int local_len; // -1: no IFA_LOCAL
	__be32 local;
	int label_len; // 0: no IFA_LABEL
	int ci_len; // 0: no IFA_CACHEINFO
	u32 ci_valid, ci_preferred;
	// Non-zero sends the request to interface index 999999 instead of the device's own.
	int bad_index;
	// Expected return of areq_send: 0 for an accepted request, otherwise the negative errno.
	int err;
};

static const struct add_case add_cases[] = {
	{ "short header", 4, 24, 4, IP4(10, 40, 0, 1), 0, 0, 0, 0, 0, -EINVAL },
	{ "prefix length 33", 0, 33, 4, IP4(10, 40, 0, 1), 0, 0, 0, 0, 0, -EINVAL },
	{ "no local address", 0, 24, -1, 0, 0, 0, 0, 0, 0, -EINVAL },
	{ "local address too short", 0, 24, 2, IP4(10, 40, 0, 1), 0, 0, 0, 0, 0, -ERANGE },
	{ "local address too long", 0, 24, 8, IP4(10, 40, 0, 1), 0, 0, 0, 0, 0, -EINVAL },
	{ "label of 16 characters", 0, 24, 4, IP4(10, 40, 0, 1), 16, 0, 0, 0, 0, -ERANGE },
	{ "cache information too short", 0, 24, 4, IP4(10, 40, 0, 1), 0, 12, 10, 10, 0, -ERANGE },
	{ "cache information too long", 0, 24, 4, IP4(10, 40, 0, 1), 0, 20, 10, 10, 0, -EINVAL },
	{ "valid lifetime 0", 0, 24, 4, IP4(10, 40, 0, 1), 0, 16, 0, 0, 0, -EINVAL },
	{ "preferred above valid", 0, 24, 4, IP4(10, 40, 0, 1), 0, 16, 10, 11, 0, -EINVAL },
	{ "no such device", 0, 24, 4, IP4(10, 40, 0, 1), 0, 0, 0, 0, 1, -ENODEV },
	{ "0.0.0.0 is dropped", 0, 24, 4, 0, 0, 0, 0, 0, 0, 0 },
	{ "label of 15 characters", 0, 24, 4, IP4(10, 40, 0, 1), 15, 0, 0, 0, 0, 0 },
	{ "starts deprecated", 0, 24, 4, IP4(10, 41, 0, 1), 0, 16, 30, 0, 0, 0 },
	{ "prefix length 32", 0, 32, 4, IP4(10, 42, 0, 1), 0, 0, 0, 0, 0, 0 },
};

// Sends every row to one device over one socket, then checks what the accepted rows left on the
// device's list.
static void newaddr_checks(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "ifa%d");
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, dev && s);
	for (const auto &c : add_cases) {
		struct areq r;
		// The label goes out as the first label_len letters with no terminator. 15 letters end at
		// "o" and just fit IFNAMSIZ with a terminator; 16 reach "p" and do not.
		static const char label[] = "abcdefghijklmnopqrstuvwxyz";

		areq_init(&r, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, c.plen, 0,
			  c.bad_index ? 999999 : dev->ifindex);
		// The attribute announces local_len bytes, but c.local holds only 4. The last argument
		// limits what is taken from it, so the 8-byte row can announce too much without reading
		// past the field.
		if (c.local_len >= 0)
			areq_put(&r, IFA_LOCAL, &c.local, c.local_len, min(c.local_len, 4));
		if (c.label_len)
			areq_put(&r, IFA_LABEL, label, c.label_len);
		if (c.ci_len) {
			// The structure holds the preferred lifetime before the valid one, the reverse of the
			// table's columns.
			struct ifa_cacheinfo ci = { c.ci_preferred, c.ci_valid, 0, 0 };

			areq_put(&r, IFA_CACHEINFO, &ci, c.ci_len, min(c.ci_len, 16));
		}
		// Set after the attributes were added, so it overrides the length they built up. A cut of
		// 4 gives 16 + 8 - 4 = 20 bytes, which ends the message halfway through the ifaddrmsg and
		// leaves the attributes outside it.
		if (c.payload_cut)
			r.h.nlmsg_len = NLMSG_HDRLEN + sizeof(r.m) - (u32)c.payload_cut;
		KTEST_EXPECT_MSG(t, areq_send(s, &r) == c.err, "%s", c.name);
	}

	// The lock is held until the last check because the list is walked and the returned ifa
	// pointers are read afterwards.
	rtnl_lock();
	struct in_ifaddr *ifa;
	int count = 0;
	in_dev_for_each_ifa(ifa, __in_dev_get_rtnl(dev))
		count++;
	KTEST_EXPECT_EQ(t, count, 3);
	ifa = ifa_find(dev, IP4(10, 40, 0, 1));
	KTEST_EXPECT(t, ifa && !strcmp(ifa->ifa_label, "abcdefghijklmno"));
	// This row sent no IFA_CACHEINFO, and without lifetimes an address is permanent.
	KTEST_EXPECT(t, ifa && (ifa->ifa_flags & IFA_F_PERMANENT));
	ifa = ifa_find(dev, IP4(10, 41, 0, 1));
	// Preferred 0 with valid 30 deprecates the address at once while it remains usable for its 30
	// seconds.
	KTEST_EXPECT(t, ifa && (ifa->ifa_flags & IFA_F_DEPRECATED) && ifa->ifa_valid_lft == 30);
	ifa = ifa_find(dev, IP4(10, 42, 0, 1));
	KTEST_EXPECT(t, ifa && ifa->ifa_mask == IP4(255, 255, 255, 255));
	// A device configured by hand keeps its values when the defaults change.
	KTEST_EXPECT(t, test_bit(IPV4_DEVCONF_TAG - 1, __in_dev_get_rtnl(dev)->cnf.state));
	rtnl_unlock();
	sock_release(s);
	tdev_unregister(dev);
}

// The same address again: refused, unless replacing, which updates the lifetimes in place.
static void newaddr_replace(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "ifa%d");
	struct socket *s = rt_open(t);
	struct socket *mon = rt_open(t, IFADDR_GROUP);
	struct inaddr_rec rec;
	struct ifa_msg seen[4];

	KTEST_ASSERT(t, dev && s && mon);
	// The rows run in order on one address, and the want fields give its state after each request.
	// The refused rows therefore repeat 100 and 50 rather than their own 200. The third row shows
	// that NLM_F_EXCL wins when NLM_F_REPLACE is given as well.
	static const struct {
		u16 flags;
		u32 valid, preferred;
		int err;
		u32 want_valid, want_preferred;
	} steps[] = {
		{ NLM_F_CREATE | NLM_F_EXCL, 100, 50, 0, 100, 50 },
		{ NLM_F_CREATE, 200, 200, -EEXIST, 100, 50 },
		{ NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL, 200, 200, -EEXIST, 100, 50 },
		{ NLM_F_CREATE | NLM_F_REPLACE, 300, 250, 0, 300, 250 },
	};
	// Started before the first request so that the final count covers all four steps.
	inaddr_rec_start(&rec, dev);
	for (const auto &st : steps) {
		struct areq r;
		struct ifa_cacheinfo ci = { st.preferred, st.valid, 0, 0 };

		areq_init(&r, RTM_NEWADDR, st.flags, 24, 0, dev->ifindex);
		areq_put_u32(&r, IFA_LOCAL, IP4(10, 50, 0, 1));
		areq_put(&r, IFA_CACHEINFO, &ci, sizeof(ci));
		KTEST_EXPECT_EQ(t, areq_send(s, &r), st.err);
		// The address is looked up afresh after every step, refused ones included, so a refusal
		// that changed the lifetimes would be noticed.
		rtnl_lock();
		struct in_ifaddr *ifa = ifa_find(dev, IP4(10, 50, 0, 1));
		KTEST_EXPECT(t, ifa && ifa->ifa_valid_lft == st.want_valid &&
					ifa->ifa_preferred_lft == st.want_preferred);
		rtnl_unlock();
	}
	// One announcement and one up event for the add and for the replace, none for refusals.
	KTEST_EXPECT_EQ(t, ifa_read_msgs(mon, seen, 4, dev), 2);
	KTEST_EXPECT_EQ(t, rec.n, 2);
	// The second announcement belongs to the replace, so it has to carry the new 300 and not the
	// 100 of the add.
	KTEST_EXPECT_EQ(t, seen[1].ci.ifa_valid, 300u);
	inaddr_rec_stop(&rec);
	sock_release(mon);
	sock_release(s);
	tdev_unregister(dev);
}

// ---- the address message ---------------------------------------------------------------------

static void address_message(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "ifm%d");
	struct socket *s = rt_open(t);
	// Joined to the group before the request is sent; a socket opened later would miss the
	// announcement.
	struct socket *mon = rt_open(t, IFADDR_GROUP);
	struct ifa_msg m[2];
	char label[IFNAMSIZ];

	KTEST_ASSERT(t, dev && s && mon);
	snprintf(label, sizeof(label), "%s:7", dev->name);
	struct areq r;
	struct ifa_cacheinfo ci = { 50, 100, 0, 0 };
	areq_init(&r, RTM_NEWADDR, NLM_F_CREATE, 24, RT_SCOPE_LINK, dev->ifindex);
	areq_put_u32(&r, IFA_LOCAL, IP4(10, 60, 0, 5));
	// Different from IFA_LOCAL on purpose: with .5 and .9, a message that mixed up the two
	// attributes would fail the checks below.
	areq_put_u32(&r, IFA_ADDRESS, IP4(10, 60, 0, 9));
	areq_put_u32(&r, IFA_BROADCAST, IP4(10, 60, 0, 255));
	areq_put(&r, IFA_LABEL, label, (int)strlen(label) + 1);
	// Both flags lie above the low 8 bits, so the attribute must show them in full while the flags
	// byte in the header reads 0.
	areq_put_u32(&r, IFA_FLAGS, 0x1000 | IFA_F_NOPREFIXROUTE);
	areq_put(&r, IFA_CACHEINFO, &ci, sizeof(ci));
	KTEST_ASSERT(t, areq_send(s, &r) == 0);

	// There is room for two messages although one is expected, so a duplicate announcement would
	// return 2 and stop the test here.
	KTEST_ASSERT(t, ifa_read_msgs(mon, m, 2, dev) == 1);
	KTEST_EXPECT_EQ(t, m[0].type, (int)RTM_NEWADDR);
	KTEST_EXPECT(t, m[0].portid != 0); // the requester's
	KTEST_EXPECT_EQ(t, m[0].seq, 4242u);
	KTEST_EXPECT_EQ(t, m[0].prefixlen, 24);
	KTEST_EXPECT_EQ(t, m[0].scope, (int)RT_SCOPE_LINK);
	KTEST_EXPECT_EQ(t, m[0].ifindex, dev->ifindex);
	KTEST_EXPECT_EQ(t, m[0].local, IP4(10, 60, 0, 5));
	KTEST_EXPECT_EQ(t, m[0].address, IP4(10, 60, 0, 9));
	KTEST_EXPECT_EQ(t, m[0].broadcast, IP4(10, 60, 0, 255));
	KTEST_EXPECT_EQ(t, strcmp(m[0].label, label), 0);
	// All 32 bits in the attribute, the low 8 in the header.
	KTEST_EXPECT_EQ(t, m[0].flags, 0x1000u | IFA_F_NOPREFIXROUTE);
	KTEST_EXPECT_EQ(t, (u32)m[0].hdr_flags, 0u);
	// The message reports the time remaining, which may have dropped by a second since the add.
	// Valid may thus read 100 or 99, and preferred 50 or 49.
	KTEST_EXPECT(t, m[0].has_cacheinfo && m[0].ci.ifa_valid <= 100 && m[0].ci.ifa_valid >= 99 &&
				m[0].ci.ifa_prefered <= 50 && m[0].ci.ifa_prefered >= 49);
	// Hundredths of a second since start-up.
	u32 now_cs = (u32)(((u32)jiffies - (u32)INITIAL_JIFFIES) * 100U / HZ);
	// The creation stamp may not lie in the future nor more than 2 seconds back. With now_cs at
	// 5000, stamps from 4800 to 5000 pass.
	KTEST_EXPECT(t, m[0].ci.cstamp <= now_cs && m[0].ci.cstamp + 200 >= now_cs);
	// The order of the attributes within the message. The closing 0 stands for an unused slot, so
	// an extra attribute after IFA_CACHEINFO fails too.
	static const int order[] = { IFA_ADDRESS, IFA_LOCAL, IFA_BROADCAST, IFA_LABEL, IFA_FLAGS,
				     IFA_CACHEINFO, 0 };
	for (int i = 0; i < 7; i++)
		KTEST_EXPECT_EQ(t, m[0].attr_order[i], order[i]);

	// A permanent address reports infinite lifetimes; a change not asked for by a netlink
	// request carries port id and sequence 0; absent attributes are left out.
	KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 61, 0, 1), 24, 0), 0);
	KTEST_ASSERT(t, ifa_read_msgs(mon, m, 2, dev) == 1);
	KTEST_EXPECT_EQ(t, m[0].ci.ifa_valid, INFINITY_LIFE_TIME);
	KTEST_EXPECT_EQ(t, m[0].ci.ifa_prefered, INFINITY_LIFE_TIME);
	KTEST_EXPECT_EQ(t, m[0].portid, 0u);
	KTEST_EXPECT_EQ(t, m[0].seq, 0u);
	// With IFA_BROADCAST left out, the label moves up from index 3 to index 2.
	KTEST_EXPECT_EQ(t, m[0].attr_order[2], (int)IFA_LABEL); // no broadcast
	sock_release(mon);
	sock_release(s);
	tdev_unregister(dev);
}

// ---- delete --------------------------------------------------------------------------------

static void deladdr_selectors(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "ifd%d");
	struct socket *s = rt_open(t);
	char alias[IFNAMSIZ];

	KTEST_ASSERT(t, dev && s);
	snprintf(alias, sizeof(alias), "%s:2", dev->name);
	// Four separate subnets make four primaries, so each delete takes exactly one address and no
	// secondaries with it. All have the same scope, so the list keeps the order of these calls,
	// which the row deleting "the first" depends on.
	KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 70, 0, 1), 24, 0), 0);
	KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 71, 0, 1), 16, 0, alias), 0);
	KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 72, 0, 1), 24, 0), 0);
	KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 73, 0, 1), 24, 0), 0);

	static const struct {
		const char *name;
		// The first three choose which attributes are sent; the last swaps in interface index
		// 999999.
		bool local, label, address, bad_index;
		__be32 local_v, address_v;
		int plen, local_len;
		// Read only when label is set.
		const char *label_v; // nullptr: the alias
		int err;
		// Address that must be off the list afterwards; 0 skips the check.
		__be32 gone;
	} cases[] = {
		{ "no such device", 0, 0, 0, 1, 0, 0, 0, 4, "", -ENODEV, 0 },
		{ "bad attribute length", 1, 0, 0, 0, IP4(10, 70, 0, 1), 0, 0, 8, "", -EINVAL, 0 },
		{ "no such local address", 1, 0, 0, 0, IP4(10, 70, 0, 2), 0, 0, 4, "", -EADDRNOTAVAIL,
		  0 },
		{ "prefix covers, length differs", 0, 0, 1, 0, 0, IP4(10, 72, 0, 0), 16, 4, "",
		  -EADDRNOTAVAIL, 0 },
		{ "by prefix", 0, 0, 1, 0, 0, IP4(10, 72, 0, 77), 24, 4, "", 0, IP4(10, 72, 0, 1) },
		{ "by label", 0, 1, 0, 0, 0, 0, 0, 4, nullptr, 0, IP4(10, 71, 0, 1) },
		{ "by local address", 1, 0, 0, 0, IP4(10, 73, 0, 1), 0, 0, 4, "", 0,
		  IP4(10, 73, 0, 1) },
		{ "by nothing but the index: the first", 0, 0, 0, 0, 0, 0, 0, 4, "", 0,
		  IP4(10, 70, 0, 1) },
		{ "nothing left", 0, 0, 0, 0, 0, 0, 0, 4, "", -EADDRNOTAVAIL, 0 },
	};
	for (const auto &c : cases) {
		struct areq r;

		areq_init(&r, RTM_DELADDR, 0, c.plen, 0, c.bad_index ? 999999 : dev->ifindex);
		if (c.local)
			areq_put(&r, IFA_LOCAL, &c.local_v, c.local_len, 4);
		if (c.address)
			areq_put_u32(&r, IFA_ADDRESS, c.address_v);
		if (c.label) {
			const char *l = c.label_v ? c.label_v : alias;

			areq_put(&r, IFA_LABEL, l, (int)strlen(l) + 1);
		}
		KTEST_EXPECT_MSG(t, areq_send(s, &r) == c.err, "%s", c.name);
		if (c.gone) {
			rtnl_lock();
			KTEST_EXPECT_MSG(t, !ifa_find(dev, c.gone), "%s", c.name);
			rtnl_unlock();
		}
	}
	sock_release(s);
	tdev_unregister(dev);
}

// ---- dump ----------------------------------------------------------------------------------

// More addresses than one read holds: every address once, in list order, across reads.
static void dump_resumes(struct ktest *t)
{
	enum { N = 100 };
	struct lo_guard lo_up; // loopback has its own address once it has been up
	struct net_device *dev = tdev_register(t, "ifu%d");
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, dev && s);
	for (int i = 0; i < N; i++)
		KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 80, (u8)(i / 200), (u8)(i % 200 + 1)), 32, 0),
				0);
	struct {
		struct nlmsghdr h;
		struct ifaddrmsg m;
	} req = {};
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETADDR;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.m.ifa_family = AF_INET;
	KTEST_ASSERT(t, rt_send(s, &req, sizeof(req)) > 0);

	// Ten spare places let repeated addresses show up as a count above N instead of being cut off
	// at N.
	static __be32 got[N + 10];
	int ngot = 0, reads = 0, lo = 0;
	bool done = false;
	// The cap on reads ends the loop even if NLMSG_DONE does not arrive; done then stays false and
	// the check below fails.
	while (!done && reads < 100) {
		int n = rt_read(s);

		if (n <= 0)
			break;
		reads++;
		// One read can hold many messages, and nlmsg_next takes each one's length off n. All must
		// be handled before the next rt_read, which fills the same rdbuf, so addresses are copied
		// out to got.
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf; nlmsg_ok(nlh, n);
		     nlh = nlmsg_next(nlh, &n)) {
			struct ifa_msg m;

			// The break leaves only the inner loop; done ends the outer one.
			if (nlh->nlmsg_type == NLMSG_DONE) {
				done = true;
				break;
			}
			if (!ifa_parse(nlh, &m))
				continue;
			KTEST_EXPECT(t, m.nlflags & NLM_F_MULTI);
			// The dump covers the other devices of the namespace as well. Loopback's address is
			// counted across all reads and must appear exactly once.
			lo += m.local == IP4(127, 0, 0, 1);
			if (m.ifindex == dev->ifindex && ngot < N + 10)
				got[ngot++] = m.local;
		}
	}
	KTEST_EXPECT(t, done);
	KTEST_EXPECT(t, reads >= 2); // the dump was resumed at least once
	KTEST_EXPECT_EQ(t, lo, 1);
	// Fewer would mean addresses lost where the dump was resumed, more that some were sent twice.
	KTEST_EXPECT_EQ(t, ngot, (int)N);
	for (int i = 0; i < ngot && i < N; i++)
		KTEST_EXPECT_MSG(t, got[i] == IP4(10, 80, (u8)(i / 200), (u8)(i % 200 + 1)), "entry %d",
				 i);
	sock_release(s);
	tdev_unregister(dev);
}

// ---- ioctls --------------------------------------------------------------------------------

static int ioctl_addr(unsigned int cmd, const char *name, __be32 addr, u16 family = AF_INET,
		      __be32 *out = nullptr)
{
	struct ifreq ifr = {};
	// The request and the reply share this one address field: a set reads it, a get overwrites it.
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;

	strlcpy(ifr.ifr_name, name, IFNAMSIZ);
	sin->sin_family = family;
	sin->sin_addr.s_addr = addr;
	int err = devinet_ioctl(&init_net, cmd, ktest_user_ptr(&ifr));
	// Stored on failure too, when it may still be the address passed in, so callers look at the
	// result first.
	if (out)
		*out = sin->sin_addr.s_addr;
	// 30000 matches no expected result, so a successful call that leaves the wrong family fails
	// the caller's comparison. Gets are mostly sent with family 0, so AF_INET can only have come
	// from the ioctl.
	if (!err && out && sin->sin_family != AF_INET)
		return 30000;
	return err;
}

static int ioctl_flags(const char *name, short flags)
{
	struct ifreq ifr = {};

	strlcpy(ifr.ifr_name, name, IFNAMSIZ);
	// This is the complete set of flags, not a change to it: passing 0 asks for IFF_UP to be
	// cleared.
	ifr.ifr_flags = flags;
	return devinet_ioctl(&init_net, SIOCSIFFLAGS, ktest_user_ptr(&ifr));
}

static void ioctl_device_address(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "ifi%d");
	__be32 v = 0;

	KTEST_ASSERT(t, dev != nullptr);
	const char *name = dev->name;
	static const struct {
		unsigned int cmd;
		__be32 arg;
		// Most gets send 0, because with AF_INET a get takes the address in the request as the one
		// to look for.
		u16 family;
		int err;
		__be32 want; // for get requests
	} steps[] = {
		{ SIOCGIFADDR, 0, AF_INET, -EADDRNOTAVAIL, 0 },
		{ SIOCSIFNETMASK, IP4(255, 0, 0, 0), AF_INET, -EADDRNOTAVAIL, 0 },
		{ SIOCSIFADDR, IP4(224, 0, 0, 1), AF_INET, -EINVAL, 0 }, // multicast
		{ SIOCSIFADDR, IP4(240, 0, 0, 1), AF_INET, -EINVAL, 0 }, // class E
		{ SIOCSIFADDR, IP4(192, 168, 1, 5), 0, -EINVAL, 0 }, // not AF_INET
		{ SIOCSIFADDR, IP4(192, 168, 1, 5), AF_INET, 0, 0 },
		{ SIOCGIFADDR, 0, 0, 0, IP4(192, 168, 1, 5) },
		{ SIOCGIFNETMASK, 0, 0, 0, IP4(255, 255, 255, 0) }, // class C
		{ SIOCGIFBRDADDR, 0, 0, 0, IP4(192, 168, 1, 255) },
		{ SIOCGIFDSTADDR, 0, 0, 0, IP4(192, 168, 1, 5) },
		{ SIOCSIFNETMASK, IP4(255, 0, 255, 0), AF_INET, -EINVAL, 0 },
		// The derived broadcast follows the mask.
		{ SIOCSIFNETMASK, IP4(255, 255, 0, 0), AF_INET, 0, 0 },
		{ SIOCGIFBRDADDR, 0, 0, 0, IP4(192, 168, 255, 255) },
		// One set by hand does not.
		{ SIOCSIFBRDADDR, IP4(192, 168, 9, 9), AF_INET, 0, 0 },
		{ SIOCSIFNETMASK, IP4(255, 255, 255, 0), AF_INET, 0, 0 },
		{ SIOCGIFBRDADDR, 0, 0, 0, IP4(192, 168, 9, 9) },
		{ SIOCSIFDSTADDR, IP4(239, 1, 1, 1), AF_INET, -EINVAL, 0 },
		{ SIOCSIFDSTADDR, IP4(192, 168, 1, 7), AF_INET, 0, 0 },
		{ SIOCGIFDSTADDR, 0, 0, 0, IP4(192, 168, 1, 7) },
		// A new address replaces the old one and starts from its class again.
		{ SIOCSIFADDR, IP4(10, 2, 3, 4), AF_INET, 0, 0 },
		{ SIOCGIFNETMASK, 0, 0, 0, IP4(255, 0, 0, 0) },
		{ SIOCGIFBRDADDR, 0, 0, 0, IP4(10, 255, 255, 255) },
		{ SIOCSIFADDR, IP4(172, 16, 1, 1), AF_INET, 0, 0 },
		{ SIOCGIFNETMASK, 0, 0, 0, IP4(255, 255, 0, 0) },
		{ 0x8920, 0, AF_INET, -EINVAL, 0 }, // not an address request
	};
	for (const auto &s : steps) {
		v = 0;
		int err = ioctl_addr(s.cmd, name, s.arg, s.family, &v);

		KTEST_EXPECT_MSG(t, err == s.err, "cmd %#x arg %08x: %d", s.cmd, ntohl(s.arg), err);
		// After a set, v carries no answer worth comparing, so only the four get commands are
		// checked.
		if (!err && (s.cmd == SIOCGIFADDR || s.cmd == SIOCGIFNETMASK ||
			     s.cmd == SIOCGIFBRDADDR || s.cmd == SIOCGIFDSTADDR))
			KTEST_EXPECT_MSG(t, v == s.want, "cmd %#x: %08x", s.cmd, ntohl(v));
	}
	rtnl_lock();
	struct in_ifaddr *ifa = __in_dev_get_rtnl(dev)->ifa_list;
	// Three SIOCSIFADDR calls succeeded, yet a single entry remains because each one replaced the
	// address before it.
	KTEST_EXPECT(t, ifa && !ifa->ifa_next && (ifa->ifa_flags & IFA_F_PERMANENT));
	rtnl_unlock();

	// A loopback-net address gets host scope.
	KTEST_EXPECT_EQ(t, ioctl_addr(SIOCSIFADDR, name, IP4(127, 0, 0, 9)), 0);
	rtnl_lock();
	ifa = __in_dev_get_rtnl(dev)->ifa_list;
	KTEST_EXPECT(t, ifa && ifa->ifa_scope == RT_SCOPE_HOST && ifa->ifa_prefixlen == 8);
	rtnl_unlock();

	KTEST_EXPECT_EQ(t, ioctl_addr(SIOCGIFADDR, "nosuchdev0", 0), -ENODEV);
	tdev_unregister(dev);
}

// Alias labels: their own addresses, found by full label; a get that names an address finds
// that one; clearing the up flag on an alias removes its address only.
static void ioctl_alias_labels(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "ifj%d");
	char alias[IFNAMSIZ], other[IFNAMSIZ];
	__be32 v;

	KTEST_ASSERT(t, dev != nullptr);
	snprintf(alias, sizeof(alias), "%s:1", dev->name);
	// No address is ever given this label; it serves the lookups that must fail although the
	// device itself exists.
	snprintf(other, sizeof(other), "%s:9", dev->name);
	KTEST_EXPECT_EQ(t, ioctl_addr(SIOCSIFADDR, dev->name, IP4(10, 90, 0, 1)), 0);
	KTEST_EXPECT_EQ(t, ioctl_addr(SIOCSIFADDR, alias, IP4(172, 20, 0, 1)), 0);
	KTEST_EXPECT_EQ(t, ioctl_addr(SIOCGIFADDR, alias, 0, 0, &v), 0);
	KTEST_EXPECT_EQ(t, v, IP4(172, 20, 0, 1));
	KTEST_EXPECT_EQ(t, ioctl_addr(SIOCGIFADDR, dev->name, 0, 0, &v), 0);
	KTEST_EXPECT_EQ(t, v, IP4(10, 90, 0, 1));
	KTEST_EXPECT_EQ(t, ioctl_addr(SIOCGIFADDR, other, 0, 0, &v), -EADDRNOTAVAIL);
	rtnl_lock();
	struct in_ifaddr *ifa = ifa_find(dev, IP4(172, 20, 0, 1));
	KTEST_EXPECT(t, ifa && !strcmp(ifa->ifa_label, alias) && ifa->ifa_prefixlen == 16);
	rtnl_unlock();

	// A second address under the alias: a get naming it with family AF_INET finds it; without
	// the family the label's first address answers.
	KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(192, 168, 92, 1), 24, 0, alias), 0);
	KTEST_EXPECT_EQ(t, ioctl_addr(SIOCGIFNETMASK, alias, IP4(192, 168, 92, 1), AF_INET, &v), 0);
	KTEST_EXPECT_EQ(t, v, IP4(255, 255, 255, 0));
	KTEST_EXPECT_EQ(t, ioctl_addr(SIOCGIFNETMASK, alias, IP4(192, 168, 92, 1), 0, &v), 0);
	KTEST_EXPECT_EQ(t, v, IP4(255, 255, 0, 0));

	KTEST_EXPECT_EQ(t, ioctl_flags(other, 0), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, ioctl_flags(alias, IFF_UP), 0); // up: nothing to do
	KTEST_EXPECT_EQ(t, ioctl_flags(alias, 0), 0);
	rtnl_lock();
	KTEST_EXPECT(t, !ifa_find(dev, IP4(172, 20, 0, 1)));
	KTEST_EXPECT(t, ifa_find(dev, IP4(192, 168, 92, 1)) != nullptr);
	KTEST_EXPECT(t, ifa_find(dev, IP4(10, 90, 0, 1)) != nullptr);
	rtnl_unlock();
	// Without an alias the flags go to the device.
	KTEST_EXPECT_EQ(t, ioctl_flags(dev->name, IFF_UP), 0);
	KTEST_EXPECT(t, dev->flags & IFF_UP);
	KTEST_EXPECT_EQ(t, ioctl_flags(dev->name, 0), 0);
	KTEST_EXPECT(t, !(dev->flags & IFF_UP));
	tdev_unregister(dev);
}

// ---- interface list ------------------------------------------------------------------------

static void gifconf_records(struct ktest *t)
{
	struct net_device *dev = tdev_register(t, "ifg%d");
	char alias[IFNAMSIZ];
	// One record more than the three addresses need, so the byte just past the last record, at
	// offset 96, can still be examined.
	static struct ifreq recs[4];

	KTEST_ASSERT(t, dev != nullptr);
	snprintf(alias, sizeof(alias), "%s:3", dev->name);
	KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 95, 0, 1), 24, 0), 0);
	KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 96, 0, 1), 24, 0, alias), 0);
	KTEST_EXPECT_EQ(t, ifa_add(dev, IP4(10, 97, 0, 1), 24, 0), 0);

	// A record takes 32 bytes, so three addresses make 96. A length of 95 holds two whole records
	// and returns 64; 31 holds none and returns 0.
	static const struct {
		bool buf;
		int len, want;
	} cases[] = {
		{ false, 0, 96 }, // counting only
		{ true, 128, 96 },
		{ true, 95, 64 }, // stops when a whole record no longer fits
		{ true, 31, 0 },
	};
	for (const auto &c : cases) {
		// Filled again for every case, so records from the previous one cannot pass for new ones
		// and untouched bytes stay recognisable.
		memset(recs, 0xa5, sizeof(recs));
		rtnl_lock();
		int got = inet_gifconf(dev, c.buf ? ktest_user_ptr((char *)recs) : nullptr, c.len);
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, got, c.want);
		// Without a buffer only the returned size can be checked.
		if (!c.buf)
			continue;
		static const __be32 addrs[] = { IP4(10, 95, 0, 1), IP4(10, 96, 0, 1),
						IP4(10, 97, 0, 1) };
		for (int i = 0; i < got / 32; i++) {
			const struct sockaddr_in *sin = (const struct sockaddr_in *)&recs[i].ifr_addr;
			static const u8 zero[8] = {};

			// Records follow list order, and the middle address is the one added under the alias.
			KTEST_EXPECT_EQ(t, strcmp(recs[i].ifr_name, i == 1 ? alias : dev->name), 0);
			KTEST_EXPECT_EQ(t, (int)sin->sin_family, AF_INET);
			KTEST_EXPECT_EQ(t, (int)sin->sin_port, 0);
			KTEST_EXPECT_EQ(t, sin->sin_addr.s_addr, addrs[i]);
			// The buffer was full of 0xa5, so zeros here prove that the padding was cleared and
			// not just skipped.
			KTEST_EXPECT_EQ(t, memcmp(sin->sin_zero, zero, 8), 0);
		}
		// Nothing written beyond the records.
		KTEST_EXPECT_EQ(t, ((u8 *)recs)[got], 0xa5);
	}
	tdev_unregister(dev);
}

// The case functions are static and are reached only through this list, so a new one has to be
// added here to run.
KTEST_SUITE(devinet_cfg, KTEST_CASE(newaddr_checks), KTEST_CASE(newaddr_replace),
	    KTEST_CASE(address_message), KTEST_CASE(deladdr_selectors), KTEST_CASE(dump_resumes),
	    KTEST_CASE(ioctl_device_address), KTEST_CASE(ioctl_alias_labels),
	    KTEST_CASE(gifconf_records));
