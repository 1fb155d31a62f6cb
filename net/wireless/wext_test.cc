// Wireless extensions through the device-request path on a registered test device with a
// handler table: dispatch and refusals, the argument checks and copies of variable-length and
// private requests, permissions, the commit step, the events on the routing-netlink link group,
// the spy list with its thresholds, and /proc/net/wireless.
#include <net/iw_handler.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/rtnl_link.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/if_link.h>
#include <norvo/if_arp.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/net.h>
#include <norvo/netlink.h>
#include <norvo/workqueue.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include "../core/net_testkit.h"
#include "../../fs/proc/proc_fixture.h"

// ---- The test driver ----

// What the driver's handlers saw, and what they are told to do.
static struct {
	int calls; // handler calls other than the commit
	int commits;
	unsigned int cmd;
	int length; // wrqu->data.length on entry
	bool extra_is_union;
	u8 extra[64]; // the first bytes of the extra buffer on entry
	u32 mode;
	int ret; // returned by the handlers
	int commit_ret;
	int leave; // the length a get handler leaves
	int fill; // bytes of the pattern it writes (0: leave)
} seen;

static struct iw_statistics wx_stats;
static struct iw_spy_data wx_spy;
static struct iw_public_data wx_public = { .spy_data = &wx_spy, .libipw = nullptr };

static void wx_record(struct iw_request_info *info, union iwreq_data *wrqu, char *extra)
{
	seen.calls++;
	seen.cmd = info->cmd;
	seen.length = wrqu->data.length;
	seen.extra_is_union = extra == (char *)wrqu;
	// Only what the handler may read: the union, or the bytes a set brought in.
	if (seen.extra_is_union)
		memcpy(seen.extra, extra, sizeof(*wrqu));
	else if (extra && IW_IS_SET(info->cmd))
		memcpy(seen.extra, extra, min_t(int, wrqu->data.length, (int)sizeof(seen.extra)));
}

static int wx_commit(struct net_device *, struct iw_request_info *, union iwreq_data *, char *)
{
	seen.commits++;
	return seen.commit_ret;
}

static int wx_get_name(struct net_device *, struct iw_request_info *info, union iwreq_data *wrqu,
		       char *extra)
{
	wx_record(info, wrqu, extra);
	strlcpy(wrqu->name, "IEEE 802.11", IFNAMSIZ);
	return 0;
}

static int wx_set_mode(struct net_device *, struct iw_request_info *info, union iwreq_data *wrqu,
		       char *extra)
{
	wx_record(info, wrqu, extra);
	seen.mode = wrqu->mode;
	return seen.ret;
}

// Sets record what came in; gets leave seen.leave tokens of the byte pattern 0xA0, 0xA1, ...
static int wx_point(struct net_device *, struct iw_request_info *info, union iwreq_data *wrqu,
		    char *extra)
{
	wx_record(info, wrqu, extra);
	if (IW_IS_GET(info->cmd) && seen.ret == 0) {
		wrqu->data.length = seen.leave;
		for (int i = 0; i < (seen.fill ? seen.fill : seen.leave); i++)
			extra[i] = (char)(0xA0 + i);
	}
	return seen.ret;
}

#define WX_NSTD 0x41 // one past 0x8B40, a command number with no description
static iw_handler wx_standard[WX_NSTD];

static const struct iw_priv_args wx_private_args[] = {
	{ 0x8BE0, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, 0, "setint" },
	{ 0x8BE1, 0, IW_PRIV_TYPE_BYTE | 100, "getbytes" },
	{ 0x8BE2, IW_PRIV_TYPE_BYTE | IW_PRIV_SIZE_FIXED | 16, 0, "" }, // sub-command: no room
	{ 0x8BE3, 0, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 4, "getfour" },
	{ 0x8BE4, 0, 0, "none" },
};
static const iw_handler wx_private[] = { wx_point, wx_point, wx_point, wx_point };

static struct iw_statistics *wx_get_stats(struct net_device *)
{
	return &wx_stats;
}

static const struct iw_handler_def wx_handler_def = {
	.standard = wx_standard,
	.num_standard = WX_NSTD,
	.num_private = sizeof(wx_private) / sizeof(wx_private[0]),
	.num_private_args = sizeof(wx_private_args) / sizeof(wx_private_args[0]),
	.private_ = wx_private,
	.private_args = wx_private_args,
	.get_wireless_stats = wx_get_stats,
};

// The same driver without statistics: its /proc line is all zero.
static const struct iw_handler_def wx_bare_def = {
	.standard = wx_standard,
	.num_standard = WX_NSTD,
};

static struct net_device *wx_dev, *wx_bare;

// The device carries no traffic, but IPv6 sends its address probes on it while it is up: the
// kit's device frees them.
static struct net_device *wx_register(struct ktest *t, const char *name,
				      const struct iw_handler_def *def)
{
	struct netkit_dev_cfg cfg;

	cfg.name = name;
	struct net_device *dev = netkit_dev_alloc(cfg);

	if (dev) {
		dev->wireless_handlers = def;
		dev->wireless_data = &wx_public;
	}
	return netkit_dev_register_alloc(t, dev, cfg);
}

static void wx_unregister(struct net_device *dev)
{
	netkit_dev_unregister(dev);
}

static bool wx_up(struct ktest *t)
{
	memset(&seen, 0, sizeof(seen));
	memset(&wx_stats, 0, sizeof(wx_stats));
	memset(&wx_spy, 0, sizeof(wx_spy));
	for (auto &h : wx_standard)
		h = nullptr;
	wx_standard[SIOCSIWCOMMIT - SIOCIWFIRST] = wx_commit;
	wx_standard[SIOCGIWNAME - SIOCIWFIRST] = wx_get_name;
	wx_standard[SIOCSIWMODE - SIOCIWFIRST] = wx_set_mode;
	wx_standard[0x40] = wx_set_mode;
	static const unsigned int point_cmds[] = {
		SIOCSIWESSID, SIOCGIWESSID, SIOCSIWNICKN, SIOCGIWNICKN, SIOCSIWGENIE,
		SIOCGIWGENIE, SIOCSIWMLME, SIOCGIWSCAN, SIOCSIWENCODE, SIOCGIWENCODE,
		SIOCSIWENCODEEXT, SIOCGIWENCODEEXT,
	};
	for (unsigned int cmd : point_cmds)
		wx_standard[cmd - SIOCIWFIRST] = wx_point;
	wx_standard[SIOCSIWSPY - SIOCIWFIRST] = iw_handler_set_spy;
	wx_standard[SIOCGIWSPY - SIOCIWFIRST] = iw_handler_get_spy;
	wx_standard[SIOCSIWTHRSPY - SIOCIWFIRST] = iw_handler_set_thrspy;
	wx_standard[SIOCGIWTHRSPY - SIOCIWFIRST] = iw_handler_get_thrspy;

	wx_dev = wx_register(t, "wlt0", &wx_handler_def);
	return wx_dev != nullptr;
}

static void wx_down(void)
{
	wx_unregister(wx_dev);
	wx_dev = nullptr;
}

// One request as user space issues it: the 32-byte record at iwr, for the named device.
static int wx_ioctl(unsigned int cmd, struct iwreq *iwr, const char *name = nullptr)
{
	strlcpy(iwr->ifr_name, name ? name : wx_dev->name, IFNAMSIZ);
	return dev_ioctl(&init_net, cmd, ktest_user_ptr(iwr));
}

// ---- The routing-netlink listener ----

static bool listen_open(struct ktest *t, struct socket **s)
{
	struct sockaddr_nl addr = { AF_NETLINK, 0, 0, 1u << (RTNLGRP_LINK - 1) };

	*s = nullptr;
	if (sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, s) < 0) {
		KTEST_EXPECT(t, false);
		return false;
	}
	if (kernel_bind(*s, (struct sockaddr *)&addr, sizeof(addr))) {
		KTEST_EXPECT(t, false);
		sock_release(*s);
		*s = nullptr;
		return false;
	}
	return true;
}

struct wx_event {
	struct ifinfomsg ifi;
	int len; // bytes of the wireless attribute
	u8 data[128];
};

// The wireless events for dev that reached the link group, in order (at most max); the
// event work is flushed first.
static int read_events(struct socket *s, struct net_device *dev, struct wx_event *ev, int max)
{
	static char buf[8192];
	int found = 0;

	flush_scheduled_work();
	for (;;) {
		struct msghdr msg = {};
		struct kvec v = { buf, sizeof(buf) };
		int n = kernel_recvmsg(s, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);

		if (n <= 0)
			return found;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)buf; nlmsg_ok(nlh, n);
		     nlh = nlmsg_next(nlh, &n)) {
			const struct ifinfomsg *ifi = (const struct ifinfomsg *)nlmsg_data(nlh);
			struct nlattr *a;
			int rem;

			if (nlh->nlmsg_type != RTM_NEWLINK || ifi->ifi_index != dev->ifindex)
				continue;
			nla_for_each_attr(a, nlmsg_attrdata(nlh, sizeof(*ifi)),
					  nlmsg_attrlen(nlh, sizeof(*ifi)), rem) {
				if (nla_type(a) != IFLA_WIRELESS || found >= max)
					continue;
				ev[found].ifi = *ifi;
				ev[found].len = nla_len(a);
				memcpy(ev[found].data, nla_data(a),
				       min_t(int, nla_len(a), (int)sizeof(ev[found].data)));
				found++;
			}
		}
	}
}

static u16 ev_u16(const struct wx_event *e, int off)
{
	u16 v;

	memcpy(&v, e->data + off, 2);
	return v;
}

// ---- Cases ----

static void dispatch_and_refusals(struct ktest *t)
{
	static const struct {
		unsigned int cmd;
		const char *dev; // NULL: the wireless test device
		int ret;
		int calls;
	} cases[] = {
		{ SIOCGIWNAME, nullptr, 0, 1 },
		{ SIOCGIWNAME, "nosuch9", -ENODEV, 0 },
		{ SIOCGIWNAME, "lo", -EOPNOTSUPP, 0 }, // no table, no generic request operation
		{ SIOCGIWRATE, nullptr, -EOPNOTSUPP, 0 }, // an empty slot
		{ SIOCGIWPRIV, "lo", -EOPNOTSUPP, 0 },
		{ SIOCGIWSTATS, "lo", -EOPNOTSUPP, 0 }, // answered here, but lo has no statistics
		{ 0x8B40, nullptr, -EOPNOTSUPP, 0 }, // a handler, but no description
		{ 0x8BE5, nullptr, -EOPNOTSUPP, 0 }, // past the private handlers
	};

	KTEST_ASSERT(t, wx_up(t));
	for (const auto &c : cases) {
		struct iwreq iwr = {};
		struct iw_statistics scratch;

		iwr.u.data.pointer = ktest_user_ptr(&scratch);
		iwr.u.data.length = sizeof(scratch);
		seen.calls = 0;
		KTEST_EXPECT_MSG(t, wx_ioctl(c.cmd, &iwr, c.dev) == c.ret, "cmd %#x on %s", c.cmd,
				 c.dev ? c.dev : "wlt0");
		KTEST_EXPECT_EQ(t, seen.calls, c.calls);
	}

	// The name comes back in the copied-out record, with the request's device name.
	struct iwreq iwr = {};

	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCGIWNAME, &iwr), 0);
	KTEST_EXPECT_STREQ(t, iwr.u.name, "IEEE 802.11");
	KTEST_EXPECT_STREQ(t, iwr.ifr_name, "wlt0");
	KTEST_EXPECT_EQ(t, seen.cmd, (unsigned int)SIOCGIWNAME);

	// A bad request address is refused before anything runs.
	seen.calls = 0;
	KTEST_EXPECT_EQ(t, dev_ioctl(&init_net, SIOCGIWNAME, (void __user *)nullptr), -EFAULT);
	KTEST_EXPECT_EQ(t, seen.calls, 0);
	wx_down();
}

static void admin_only_requests(struct ktest *t)
{
	static const struct {
		unsigned int cmd;
		int ret;
	} cases[] = {
		{ SIOCGIWENCODE, -EPERM },
		{ SIOCGIWENCODEEXT, -EPERM },
		{ SIOCSIWMODE, -EPERM },
		{ SIOCSIWESSID, -EPERM },
		{ SIOCGIWNAME, 0 }, // an ordinary read reaches the driver
	};

	KTEST_ASSERT(t, wx_up(t));
	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_NET_ADMIN);

	for (const auto &c : cases) {
		struct iwreq iwr = {};

		seen.calls = 0;
		const struct cred *old = override_creds(weak);
		int ret = wx_ioctl(c.cmd, &iwr);
		revert_creds(old);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, seen.calls, c.ret ? 0 : 1);
	}
	put_cred(weak);
	wx_down();
}

// Variable-length arguments: the checks against the description, what the handler sees, and
// what comes back.
static void point_arguments(struct ktest *t)
{
	enum { NO_PTR = 1, NUL_LAST = 2 };
	static const struct {
		unsigned int cmd;
		int length;
		int opts;
		int key_len; // of an extended-encryption record in the buffer
		int leave; // what a get handler leaves
		int ret;
		int seen_len; // the handler's length on entry; -1 not called
		int out_len; // the length copied back (gets that succeed)
	} cases[] = {
		// Network names: one token less for a max + 1 length or a set ending in NUL.
		{ SIOCSIWESSID, 33, 0, 0, 0, 0, 32, 0 },
		{ SIOCSIWESSID, 34, 0, 0, 0, -EFAULT, -1, 0 },
		{ SIOCSIWESSID, 5, NUL_LAST, 0, 0, 0, 4, 0 },
		{ SIOCSIWESSID, 5, 0, 0, 0, 0, 5, 0 },
		{ SIOCSIWESSID, 0, NO_PTR, 0, 0, 0, 0, 0 },
		{ SIOCSIWNICKN, 3, NO_PTR, 0, 0, -EFAULT, -1, 0 },
		{ SIOCGIWESSID, 33, 0, 0, 8, 0, 32, 9 },
		{ SIOCGIWESSID, 32, 0, 0, 32, 0, 32, 32 },
		// Sets: pointer, maximum and minimum.
		{ SIOCSIWGENIE, 3, NO_PTR, 0, 0, -EFAULT, -1, 0 },
		{ SIOCSIWGENIE, 1025, 0, 0, 0, -E2BIG, -1, 0 },
		{ SIOCSIWGENIE, 1024, 0, 0, 0, 0, 1024, 0 },
		{ SIOCSIWMLME, 19, 0, 0, 0, -EINVAL, -1, 0 },
		{ SIOCSIWMLME, 20, 0, 0, 0, 0, 20, 0 },
		// Gets: the handler works on max tokens; what it leaves must fit the user's buffer.
		{ SIOCGIWGENIE, 10, NO_PTR, 0, 0, -EFAULT, -1, 0 },
		{ SIOCGIWGENIE, 10, 0, 0, 12, -E2BIG, 1024, 0 },
		{ SIOCGIWGENIE, 100, 0, 0, 12, 0, 1024, 12 },
		{ SIOCGIWGENIE, 5000, 0, 0, 12, 0, 1024, 12 },
		// A read that may ask for more than the maximum gets the user's length.
		{ SIOCGIWSCAN, 5000, 0, 0, 5000, 0, 5000, 5000 },
		{ SIOCGIWSCAN, 10, 0, 0, 10, 0, 10, 10 },
		// The key an extended-encryption record announces must be in the data.
		{ SIOCSIWENCODEEXT, 44, 0, 8, 0, -EFAULT, -1, 0 },
		{ SIOCSIWENCODEEXT, 44, 0, 4, 0, 0, 44, 0 },
		{ SIOCSIWENCODEEXT, 39, 0, 0, 0, -EINVAL, -1, 0 },
	};
	const size_t size = 8192;
	u8 *buf = (u8 *)kmalloc(size, GFP_KERNEL);

	KTEST_ASSERT(t, buf);
	KTEST_ASSERT(t, wx_up(t));
	for (const auto &c : cases) {
		struct iwreq iwr = {};

		memset(buf, 'x', size);
		if (c.opts & NUL_LAST)
			buf[c.length - 1] = '\0';
		if (c.cmd == SIOCSIWENCODEEXT) {
			struct iw_encode_ext *ee = (struct iw_encode_ext *)buf;

			memset(ee, 0, sizeof(*ee));
			ee->key_len = c.key_len;
		}
		iwr.u.data.pointer = (c.opts & NO_PTR) ? nullptr : ktest_user_ptr(buf);
		iwr.u.data.length = c.length;
		iwr.u.data.flags = 0x55;
		seen.calls = 0;
		seen.length = -1;
		seen.leave = c.leave;
		int ret = wx_ioctl(c.cmd, &iwr);

		KTEST_EXPECT_MSG(t, ret == c.ret, "cmd %#x length %d: %d", c.cmd, c.length, ret);
		KTEST_EXPECT_MSG(t, seen.length == c.seen_len, "cmd %#x length %d: handler saw %d",
				 c.cmd, c.length, seen.length);
		// A set's bytes reached the handler up to the length it was given.
		if (c.ret == 0 && IW_IS_SET(c.cmd) && c.seen_len > 0)
			KTEST_EXPECT_EQ(t, seen.extra[min(c.seen_len, 64) - 1], 'x');
		if (ret == 0 && IW_IS_GET(c.cmd)) {
			KTEST_EXPECT_EQ(t, (int)iwr.u.data.length, c.out_len);
			KTEST_EXPECT_EQ(t, iwr.u.data.flags, 0x55);
			KTEST_EXPECT_EQ(t, buf[0], 0xA0);
			KTEST_EXPECT_EQ(t, buf[c.leave - 1], (u8)(0xA0 + c.leave - 1));
			// Exactly the returned length was copied out.
			KTEST_EXPECT_EQ(t, buf[c.out_len], 'x');
		}
	}
	wx_down();
	kfree(buf);
}

static void statistics_and_private_list(struct ktest *t)
{
	struct iw_priv_args list[20];
	struct iw_statistics st;
	struct iwreq iwr = {};

	KTEST_ASSERT(t, wx_up(t));
	wx_stats.status = 0x12;
	wx_stats.qual = { 70, 200, 10, IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_UPDATED };
	wx_stats.discard.misc = 5;

	// Too small a buffer for the 32 bytes.
	iwr.u.data.pointer = ktest_user_ptr(&st);
	iwr.u.data.length = 16;
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCGIWSTATS, &iwr), -E2BIG);

	// Read without asking to consume the marks, then with.
	static const u16 read_flags[] = { 0, 1 };

	for (u16 flags : read_flags) {
		memset(&st, 0, sizeof(st));
		iwr.u.data.length = sizeof(st);
		iwr.u.data.flags = flags;
		KTEST_EXPECT_EQ(t, wx_ioctl(SIOCGIWSTATS, &iwr), 0);
		KTEST_EXPECT_EQ(t, iwr.u.data.length, 32);
		KTEST_EXPECT_EQ(t, st.status, 0x12);
		KTEST_EXPECT_EQ(t, st.qual.level, 200);
		KTEST_EXPECT_EQ(t, st.discard.misc, 5u);
		KTEST_EXPECT_EQ(t, st.qual.updated, IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_UPDATED);
		KTEST_EXPECT_EQ(t, wx_stats.qual.updated,
				flags ? 0 : IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_UPDATED);
	}

	// The private list: too small a buffer learns nothing back (a failed read copies nothing),
	// a large one (past the 16-entry maximum) gets all five.
	memset(&iwr, 0, sizeof(iwr));
	iwr.u.data.pointer = ktest_user_ptr(list);
	iwr.u.data.length = 3;
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCGIWPRIV, &iwr), -E2BIG);
	iwr.u.data.length = 20;
	memset(list, 0, sizeof(list));
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCGIWPRIV, &iwr), 0);
	KTEST_EXPECT_EQ(t, iwr.u.data.length, 5);
	KTEST_EXPECT_MEMEQ(t, list, wx_private_args, sizeof(wx_private_args));
	KTEST_EXPECT_EQ(t, list[5].cmd, 0u);

	// A driver may call the exported handler itself; without a buffer it gets an error, not a
	// copy through a null pointer.
	struct iw_request_info info = {};
	union iwreq_data wrqu = {};

	wrqu.data.length = 20;
	KTEST_EXPECT_EQ(t, iw_handler_get_private(wx_dev, &info, &wrqu, nullptr), -EINVAL);
	wx_down();
}

static void private_requests(struct ktest *t)
{
	static const struct {
		unsigned int cmd;
		int length;
		bool no_ptr;
		int leave;
		int fill;
		int ret;
		bool called;
		bool in_union;
		int copied; // bytes copied out by a get
	} cases[] = {
		{ 0x8BE0, 0, true, 0, 0, 0, true, true, 0 }, // a fixed integer rides in the union
		{ 0x8BE3, 0, true, 0, 0, 0, true, true, 0 }, // 16 fixed bytes fit the union
		{ 0x8BE1, 50, false, 30, 0, 0, true, false, 30 },
		{ 0x8BE1, 50, false, 150, 100, 0, true, false, 100 }, // no more than the count
		{ 0x8BE1, 50, true, 0, 0, -EFAULT, false, false, 0 },
		{ 0x8BE2, 16, false, 0, 0, 0, true, false, 0 }, // 16 + 4 for the sub-command: outside
		{ 0x8BE2, 17, false, 0, 0, -E2BIG, false, false, 0 },
		{ 0x8BE2, 3, true, 0, 0, -EFAULT, false, false, 0 },
	};
	u8 buf[256];

	KTEST_ASSERT(t, wx_up(t));
	for (const auto &c : cases) {
		struct iwreq iwr = {};

		memset(buf, 'p', sizeof(buf));
		iwr.u.data.pointer = c.no_ptr ? nullptr : ktest_user_ptr(buf);
		iwr.u.data.length = c.length;
		seen.calls = 0;
		seen.leave = c.leave;
		seen.fill = c.fill;
		seen.extra_is_union = false;
		int ret = wx_ioctl(c.cmd, &iwr);

		KTEST_EXPECT_MSG(t, ret == c.ret, "cmd %#x: %d", c.cmd, ret);
		KTEST_EXPECT_EQ(t, seen.calls, c.called ? 1 : 0);
		KTEST_EXPECT_EQ(t, seen.extra_is_union, c.in_union);
		if (c.cmd == 0x8BE2 && c.ret == 0)
			KTEST_EXPECT_EQ(t, seen.extra[15], 'p');
		if (c.copied) {
			KTEST_EXPECT_EQ(t, buf[c.copied - 1], (u8)(0xA0 + c.copied - 1));
			KTEST_EXPECT_EQ(t, buf[c.copied], 'p');
		}
	}
	wx_down();
}

static void commit_after_accepted_set(struct ktest *t)
{
	static const struct {
		bool up;
		int ret, commit_ret;
		int result, commits;
	} cases[] = {
		{ false, -EINPROGRESS, -EIO, 0, 0 }, // down: nothing to apply yet
		{ true, -EINPROGRESS, 0, 0, 1 },
		{ true, -EINPROGRESS, -EIO, -EIO, 1 },
		{ true, 0, -EIO, 0, 0 },
		{ true, -EINVAL, 0, -EINVAL, 0 },
	};

	KTEST_ASSERT(t, wx_up(t));
	for (const auto &c : cases) {
		struct iwreq iwr = {};

		rtnl_lock();
		if (c.up)
			KTEST_EXPECT_EQ(t, dev_open(wx_dev), 0);
		else
			dev_close(wx_dev);
		rtnl_unlock();
		seen.commits = 0;
		seen.ret = c.ret;
		seen.commit_ret = c.commit_ret;
		iwr.u.mode = 2;
		KTEST_EXPECT_EQ(t, wx_ioctl(SIOCSIWMODE, &iwr), c.result);
		KTEST_EXPECT_EQ(t, seen.commits, c.commits);
		KTEST_EXPECT_EQ(t, seen.mode, 2u);
	}
	wx_down();
}

static void events_on_the_link_group(struct ktest *t)
{
	static struct wx_event ev[4];
	struct ktest_log log;
	struct socket *s;
	struct iwreq iwr = {};
	char name[8] = "home";

	KTEST_ASSERT(t, wx_up(t));
	if (!listen_open(t, &s))
		goto out;
	read_events(s, wx_dev, ev, 4);

	// A fixed-size set: len 8, the command, the 4-byte mode.
	iwr.u.mode = 3;
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCSIWMODE, &iwr), 0);
	KTEST_ASSERT(t, read_events(s, wx_dev, ev, 4) == 1);
	KTEST_EXPECT_EQ(t, ev[0].ifi.ifi_type, ARPHRD_ETHER);
	KTEST_EXPECT_EQ(t, ev[0].ifi.ifi_family, 0);
	KTEST_EXPECT_EQ(t, ev[0].ifi.ifi_change, 0u);
	KTEST_EXPECT_EQ(t, ev[0].len, 8);
	KTEST_EXPECT_EQ(t, ev_u16(&ev[0], 0), 8);
	KTEST_EXPECT_EQ(t, ev_u16(&ev[0], 2), SIOCSIWMODE);
	KTEST_EXPECT_EQ(t, ev[0].data[4], 3);

	// A failed set sends nothing; a read never does.
	seen.ret = -EINVAL;
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCSIWMODE, &iwr), -EINVAL);
	seen.ret = 0;
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCGIWNAME, &iwr), 0);
	KTEST_EXPECT_EQ(t, read_events(s, wx_dev, ev, 4), 0);

	// A name: length and flags, then the bytes.
	memset(&iwr, 0, sizeof(iwr));
	iwr.u.essid.pointer = ktest_user_ptr(name);
	iwr.u.essid.length = 4;
	iwr.u.essid.flags = 1;
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCSIWESSID, &iwr), 0);
	KTEST_ASSERT(t, read_events(s, wx_dev, ev, 4) == 1);
	KTEST_EXPECT_EQ(t, ev[0].len, 12);
	KTEST_EXPECT_EQ(t, ev_u16(&ev[0], 0), 12);
	KTEST_EXPECT_EQ(t, ev_u16(&ev[0], 2), SIOCSIWESSID);
	KTEST_EXPECT_EQ(t, ev_u16(&ev[0], 4), 4);
	KTEST_EXPECT_EQ(t, ev_u16(&ev[0], 6), 1);
	KTEST_EXPECT_MEMEQ(t, ev[0].data + 8, "home", 4);

	// Encryption keys never travel in the event.
	iwr.u.encoding.length = 4;
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCSIWENCODE, &iwr), 0);
	KTEST_ASSERT(t, read_events(s, wx_dev, ev, 4) == 1);
	KTEST_EXPECT_EQ(t, ev[0].len, 8);
	KTEST_EXPECT_EQ(t, ev_u16(&ev[0], 4), 4);

	// Driver events: sizes checked against the event table, unknown ones refused.
	{
		static const struct {
			unsigned int cmd;
			u16 length;
			int len; // of the event sent; 0: none
			const char *logged;
		} cases[] = {
			{ IWEVCUSTOM, 3, 11, nullptr },
			{ IWEVCUSTOM, 300, 0, "(WE) : Wireless Event (cmd=0x8C02) too big (300)" },
			{ IWEVPMKIDCAND, 24, 32, nullptr },
			{ 0x8C0A, 0, 0, "(WE) : Invalid/Unknown Wireless Event (0x8C0A)" },
			{ 0x8B37, 0, 0, "(WE) : Invalid/Unknown Wireless Event (0x8B37)" },
			{ IWEVQUAL, 0, 8, nullptr },
		};
		static char extra[300];

		memset(extra, 'e', sizeof(extra));
		for (const auto &c : cases) {
			union iwreq_data wrqu = {};

			wrqu.data.length = c.length;
			ktest_log_start(&log);
			wireless_send_event(wx_dev, c.cmd, &wrqu, extra);
			int n = read_events(s, wx_dev, ev, 4);

			KTEST_EXPECT_EQ(t, n, c.len ? 1 : 0);
			if (n == 1)
				KTEST_EXPECT_EQ(t, ev[0].len, c.len);
			if (c.logged)
				KTEST_EXPECT_EQ(t, ktest_log_count(&log, c.logged), 1);
		}
	}
	sock_release(s);
out:
	wx_down();
}

static void spy_list_and_thresholds(struct ktest *t)
{
	static const u8 a[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x0a };
	static const u8 b[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x0b };
	static const u8 c_[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x0c };
	static struct wx_event ev[4];
	struct sockaddr addrs[IW_MAX_SPY] = {};
	u8 got[IW_MAX_SPY * (sizeof(struct sockaddr) + sizeof(struct iw_quality))];
	struct iw_thrspy thr = {};
	struct iwreq iwr = {};
	struct socket *s;

	KTEST_ASSERT(t, wx_up(t));
	if (!listen_open(t, &s))
		goto out;

	// A listed twice: both records take its quality.
	memcpy(addrs[0].sa_data, a, ETH_ALEN);
	memcpy(addrs[1].sa_data, b, ETH_ALEN);
	memcpy(addrs[2].sa_data, a, ETH_ALEN);
	iwr.u.data.pointer = ktest_user_ptr(addrs);
	iwr.u.data.length = 3;
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCSIWSPY, &iwr), 0);
	KTEST_EXPECT_EQ(t, wx_spy.spy_number, 3);
	iwr.u.data.length = IW_MAX_SPY + 1;
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCSIWSPY, &iwr), -E2BIG);

	{
		struct iw_quality q = { 60, 80, 0, IW_QUAL_LEVEL_UPDATED };

		wireless_spy_update(wx_dev, (unsigned char *)a, &q);
	}
	memset(got, 0, sizeof(got));
	iwr.u.data.pointer = ktest_user_ptr(got);
	iwr.u.data.length = IW_MAX_SPY;
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCGIWSPY, &iwr), 0);
	KTEST_EXPECT_EQ(t, iwr.u.data.length, 3);
	{
		const struct sockaddr *sa = (const struct sockaddr *)got;
		const struct iw_quality *q = (const struct iw_quality *)(got + 3 * sizeof(*sa));

		KTEST_EXPECT_EQ(t, sa[0].sa_family, ARPHRD_ETHER);
		KTEST_EXPECT_MEMEQ(t, sa[1].sa_data, b, ETH_ALEN);
		KTEST_EXPECT_MEMEQ(t, sa[2].sa_data, a, ETH_ALEN);
		KTEST_EXPECT_EQ(t, q[0].level, 80);
		KTEST_EXPECT_EQ(t, q[1].level, 0);
		KTEST_EXPECT_EQ(t, q[2].level, 80);
		KTEST_EXPECT_EQ(t, q[2].updated, IW_QUAL_LEVEL_UPDATED);
	}
	// Reading consumed the marks.
	KTEST_EXPECT_EQ(t, wx_spy.spy_stat[0].updated, 0);

	// Thresholds 50/100: a crossing each way sends one event; the band between, the exact
	// threshold and unlisted peers send none.
	read_events(s, wx_dev, ev, 4);
	thr.low.level = 50;
	thr.high.level = 100;
	iwr.u.data.pointer = ktest_user_ptr(&thr);
	iwr.u.data.length = 1;
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCSIWTHRSPY, &iwr), 0);
	memset(&thr, 0, sizeof(thr));
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCGIWTHRSPY, &iwr), 0);
	KTEST_EXPECT_EQ(t, iwr.u.data.length, 1);
	KTEST_EXPECT_EQ(t, thr.low.level, 50);
	KTEST_EXPECT_EQ(t, thr.high.level, 100);
	// The first entry of a looks below the threshold already; only the last entry counts.
	wx_spy.spy_thr_under[0] = 1;
	{
		static const struct {
			const u8 *addr;
			u8 level;
			int events;
		} steps[] = {
			{ a, 40, 1 }, { a, 45, 0 }, { a, 100, 0 }, { c_, 200, 0 }, { a, 101, 1 },
			{ a, 50, 0 }, { b, 10, 1 },
		};

		for (const auto &st : steps) {
			struct iw_quality q = { 1, st.level, 0, IW_QUAL_LEVEL_UPDATED };

			wireless_spy_update(wx_dev, (unsigned char *)st.addr, &q);
			int n = read_events(s, wx_dev, ev, 4);

			KTEST_EXPECT_MSG(t, n == st.events, "level %u: %d events", st.level, n);
			if (n != 1)
				continue;
			const struct iw_thrspy *rec = (const struct iw_thrspy *)(ev[0].data + 8);

			KTEST_EXPECT_EQ(t, ev[0].len, 8 + (int)sizeof(struct iw_thrspy));
			KTEST_EXPECT_EQ(t, ev_u16(&ev[0], 2), SIOCGIWTHRSPY);
			KTEST_EXPECT_EQ(t, ev_u16(&ev[0], 4), 1);
			KTEST_EXPECT_EQ(t, rec->addr.sa_family, ARPHRD_ETHER);
			KTEST_EXPECT_MEMEQ(t, rec->addr.sa_data, st.addr, ETH_ALEN);
			KTEST_EXPECT_EQ(t, rec->qual.level, st.level);
			KTEST_EXPECT_EQ(t, rec->low.level, 50);
			KTEST_EXPECT_EQ(t, rec->high.level, 100);
		}
	}

	// Without spy data the handlers refuse.
	wx_dev->wireless_data = nullptr;
	iwr.u.data.pointer = ktest_user_ptr(got);
	iwr.u.data.length = IW_MAX_SPY;
	KTEST_EXPECT_EQ(t, wx_ioctl(SIOCGIWSPY, &iwr), -EOPNOTSUPP);
	sock_release(s);
out:
	wx_down();
}

#define PROC_MNT "/proc-wext-test"

static void proc_net_wireless(struct ktest *t)
{
	static const char head[] =
		"Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
		" face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
	static const char first[] =
		"  wlt0: 0012   70.  -56.   10        1      2      3      4      5        6\n";
	static const char again[] =
		"  wlt0: 0012   70   -56    10        1      2      3      4      5        6\n";
	static const char bare[] =
		"  wlt1: 0000    0     0     0        0      0      0      0      0        0\n";
	const size_t size = 4096;
	char *text = (char *)kmalloc(size, GFP_KERNEL);

	KTEST_ASSERT(t, text);
	KTEST_ASSERT(t, wx_up(t));
	wx_bare = wx_register(t, "wlt1", &wx_bare_def);
	KTEST_ASSERT(t, proc_fixture_mount(PROC_MNT) == 0);

	// Level 200 in dBm is -56; noise 10 in dBm stays 10 (a positive power).
	wx_stats.status = 0x12;
	wx_stats.qual = { 70, 200, 10, IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_UPDATED | IW_QUAL_DBM };
	wx_stats.discard = { 1, 2, 3, 4, 5 };
	wx_stats.miss.beacon = 6;

	KTEST_EXPECT_GT(t, ktest_read_file(PROC_MNT "/net/wireless", text, size), 0);
	KTEST_EXPECT(t, strncmp(text, head, sizeof(head) - 1) == 0);
	KTEST_EXPECT(t, strstr(text, first) != nullptr);
	KTEST_EXPECT(t, strstr(text, bare) != nullptr);
	KTEST_EXPECT(t, strstr(text, "lo:") == nullptr); // not wireless
	// Showing the statistics consumed the marks; the dBm mode stays.
	KTEST_EXPECT_EQ(t, wx_stats.qual.updated, IW_QUAL_DBM);
	KTEST_EXPECT_GT(t, ktest_read_file(PROC_MNT "/net/wireless", text, size), 0);
	KTEST_EXPECT(t, strstr(text, again) != nullptr);
	KTEST_EXPECT_EQ(t, ktest_mode_of(PROC_MNT "/net/wireless") & 0777, 0444);

	proc_fixture_unmount(PROC_MNT);
	wx_unregister(wx_bare);
	wx_bare = nullptr;
	wx_down();
	kfree(text);
}

KTEST_SUITE(wext,
	    KTEST_CASE(dispatch_and_refusals),
	    KTEST_CASE(admin_only_requests),
	    KTEST_CASE(point_arguments),
	    KTEST_CASE(statistics_and_private_list),
	    KTEST_CASE(private_requests),
	    KTEST_CASE(commit_after_accepted_set),
	    KTEST_CASE(events_on_the_link_group),
	    KTEST_CASE(spy_list_and_thresholds),
	    KTEST_CASE(proc_net_wireless));
