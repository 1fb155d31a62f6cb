// IPv4 per-device configuration: the values, defaults, modes and table order of the shared
// blocks; how device blocks follow "default"; ip_forward reaching every block; which writes
// flush cached routes; namespace copies; netconf queries, dumps and notifications; the IPv4
// part of the link messages; device names that cannot carry IPv4.
#include <norvo/inetdevice.h>
#include <net/netconf.h>
#include <net/route.h>
#include <net/rtnl_link.h>
#include <norvo/if_link.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/uio.h>
#include <norvo/err.h>
#include "../core/dev_fixture.h"
#include "../core/rtnl_fixture.h"
#include "../core/net_testkit.h"

// Runs the configuration code from inside the kernel through the interfaces user space has, sysctl
// files under a proc mount and routing netlink sockets, and compares the outcome with the
// in-memory blocks. Small helpers turn files and messages into plain numbers, and the cases below
// them check those numbers. Most cases work on the initial namespace, whose shared blocks outlive
// a case, so each value written there is put back before the case ends.
#define PROC_DIR "/kt-devinet-proc"
#define CONF PROC_DIR "/sys/net/ipv4/conf/"

static bool proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, PROC_DIR);
}

// The value in a sysctl file, or a marker far outside any value used here.
static long read_int(const char *path)
{
	char buf[32] = {};
	long n = ktest_read_file(path, buf, sizeof(buf) - 1);

	// An error stays readable in the marker: a missing file (-2) gives -100002, an empty one
	// -100000. The buffer starts zeroed and its last byte is not read into, so the text is
	// terminated for the parser.
	if (n <= 0)
		return -100000 + n;
	return simple_strtol(buf, nullptr, 10);
}

// Returns what the write returned. On success that is the length with the newline, so 1 gives 2
// and -7 gives 3, which is where the 2L and 3L in the cases come from.
static long write_int(const char *path, long v)
{
	char buf[24];
	int n = snprintf(buf, sizeof(buf), "%ld\n", v);

	return ktest_write_file(path, buf, n);
}

// buf must hold at least 128 bytes. It is also the return value, so a path lasts only until the
// next call with the same buffer.
static const char *conf(char *buf, const char *dir, const char *name)
{
	snprintf(buf, 128, CONF "%s/%s", dir, name);
	return buf;
}

struct conf_value {
	const char *name;
	// The index is the 1-based constant, one more than the slot in data. all and dflt are kept
	// apart because the two blocks do not start out alike: accept_source_route is 0 in one and 1
	// in the other.
	int index, all, dflt, mode;
};

// In directory order.
static const struct conf_value values[] = {
	{ "forwarding", IPV4_DEVCONF_FORWARDING, 0, 0, 0644 },
	{ "mc_forwarding", IPV4_DEVCONF_MC_FORWARDING, 0, 0, 0444 },
	{ "accept_redirects", IPV4_DEVCONF_ACCEPT_REDIRECTS, 1, 1, 0644 },
	{ "secure_redirects", IPV4_DEVCONF_SECURE_REDIRECTS, 1, 1, 0644 },
	{ "shared_media", IPV4_DEVCONF_SHARED_MEDIA, 1, 1, 0644 },
	{ "rp_filter", IPV4_DEVCONF_RP_FILTER, 0, 0, 0644 },
	{ "send_redirects", IPV4_DEVCONF_SEND_REDIRECTS, 1, 1, 0644 },
	{ "accept_source_route", IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 0, 1, 0644 },
	{ "accept_local", IPV4_DEVCONF_ACCEPT_LOCAL, 0, 0, 0644 },
	{ "src_valid_mark", IPV4_DEVCONF_SRC_VMARK, 0, 0, 0644 },
	{ "proxy_arp", IPV4_DEVCONF_PROXY_ARP, 0, 0, 0644 },
	{ "medium_id", IPV4_DEVCONF_MEDIUM_ID, 0, 0, 0644 },
	{ "bootp_relay", IPV4_DEVCONF_BOOTP_RELAY, 0, 0, 0644 },
	{ "log_martians", IPV4_DEVCONF_LOG_MARTIANS, 0, 0, 0644 },
	{ "tag", IPV4_DEVCONF_TAG, 0, 0, 0644 },
	{ "arp_filter", IPV4_DEVCONF_ARPFILTER, 0, 0, 0644 },
	{ "arp_announce", IPV4_DEVCONF_ARP_ANNOUNCE, 0, 0, 0644 },
	{ "arp_ignore", IPV4_DEVCONF_ARP_IGNORE, 0, 0, 0644 },
	{ "arp_accept", IPV4_DEVCONF_ARP_ACCEPT, 0, 0, 0644 },
	{ "arp_notify", IPV4_DEVCONF_ARP_NOTIFY, 0, 0, 0644 },
	{ "proxy_arp_pvlan", IPV4_DEVCONF_PROXY_ARP_PVLAN, 0, 0, 0644 },
	{ "force_igmp_version", IPV4_DEVCONF_FORCE_IGMP_VERSION, 0, 0, 0644 },
	{ "igmpv2_unsolicited_report_interval", IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
	  10000, 10000, 0644 },
	{ "igmpv3_unsolicited_report_interval", IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
	  1000, 1000, 0644 },
	{ "disable_xfrm", IPV4_DEVCONF_NOXFRM, 0, 0, 0644 },
	{ "disable_policy", IPV4_DEVCONF_NOPOLICY, 0, 0, 0644 },
	{ "promote_secondaries", IPV4_DEVCONF_PROMOTE_SECONDARIES, 0, 0, 0644 },
	{ "route_localnet", IPV4_DEVCONF_ROUTE_LOCALNET, 0, 0, 0644 },
};
// The loops below index this array up to IPV4_DEVCONF_MAX, so a new configuration value without a
// row here has to stop the build.
static_assert(ARRAY_SIZE(values) == IPV4_DEVCONF_MAX);

// Every file of both shared blocks shows its default with its mode, the registered tables run
// in directory order with each entry bound to its own block's value, and ip_forward is "all"'s
// forwarding.
static void shared_blocks_defaults(struct ktest *t)
{
	char p[128];
	const struct ipv4_devconf *blocks[2] = { init_net.ipv4.devconf_all,
						 init_net.ipv4.devconf_dflt };

	KTEST_ASSERT(t, proc_mounted(t));
	for (const struct conf_value &v : values) {
		// Names are looked up one by one here, so this loop says nothing about order. The table
		// walk further down covers that.
		KTEST_EXPECT_EQ(t, read_int(conf(p, "all", v.name)), (long)v.all);
		KTEST_EXPECT_EQ(t, read_int(conf(p, "default", v.name)), (long)v.dflt);
		KTEST_EXPECT_EQ(t, ktest_mode_of(conf(p, "all", v.name)) & 0777, (u32)v.mode);
		KTEST_EXPECT_EQ(t, ktest_mode_of(conf(p, "default", v.name)) & 0777, (u32)v.mode);
	}
	for (int b = 0; b < 2; b++) {
		// The walk looks into the registered copy hanging off the block, not the static template,
		// so it checks the pointers after they were moved to this block.
		const struct devinet_sysctl_table *tbl =
			(const struct devinet_sysctl_table *)blocks[b]->sysctl;

		KTEST_ASSERT(t, tbl != nullptr);
		for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
			KTEST_EXPECT_EQ(t, strcmp(tbl->devinet_vars[i].procname, values[i].name), 0);
			// The row position i and the value's index are separate things: the table follows
			// directory order, while data follows the numbering of the constants.
			KTEST_EXPECT(t, tbl->devinet_vars[i].data ==
						&blocks[b]->data[values[i].index - 1]);
			KTEST_EXPECT(t, tbl->devinet_vars[i].extra1 == blocks[b]);
			KTEST_EXPECT(t, tbl->devinet_vars[i].extra2 == &init_net);
		}
		// The entry after the last value must still be empty, or a reader of the table would run
		// past its end.
		KTEST_EXPECT(t, tbl->devinet_vars[IPV4_DEVCONF_MAX].procname == nullptr);
	}
	KTEST_EXPECT_EQ(t, ktest_mode_of(PROC_DIR "/sys/net/ipv4/ip_forward") & 0777, 0644u);
	KTEST_EXPECT_EQ(t, read_int(PROC_DIR "/sys/net/ipv4/ip_forward"), 0L);
	// No bounds on any value.
	KTEST_EXPECT_EQ(t, write_int(conf(p, "all", "tag"), -7), 3L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, "all", "tag")), -7L);
	// Put back to 0, since "all" of the initial namespace is shared with the other cases.
	write_int(conf(p, "all", "tag"), 0);
}

// A device's block starts from "default"; later "default" writes reach only devices that did not
// set the value themselves; a device made later starts from the new default.
static void devices_follow_default(struct ktest *t)
{
	char p[128];
	struct net_device *a = tdev_register(t, "dcfa%d");
	struct net_device *b = tdev_register(t, "dcfb%d");

	KTEST_ASSERT(t, proc_mounted(t) && a && b);
	KTEST_EXPECT(t, __in_dev_get_rtnl(a) != nullptr);
	// accept_source_route is 1 in "default" but 0 in "all", so reading 1 shows which block the
	// device was copied from.
	KTEST_EXPECT_EQ(t, read_int(conf(p, a->name, "accept_source_route")), 1L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, a->name, "igmpv2_unsolicited_report_interval")), 10000L);
	// The value is already 0, so this write changes nothing but the mark. That mark alone must
	// keep b out of the "default" change below.
	KTEST_EXPECT_EQ(t, write_int(conf(p, b->name, "rp_filter"), 0), 2L);
	KTEST_EXPECT(t, test_bit(IPV4_DEVCONF_RP_FILTER - 1, __in_dev_get_rtnl(b)->cnf.state));
	KTEST_EXPECT(t, !test_bit(IPV4_DEVCONF_RP_FILTER - 1, __in_dev_get_rtnl(a)->cnf.state));

	// a has no mark and follows to 1, b is marked and keeps 0, and "all" is not a follower.
	KTEST_EXPECT_EQ(t, write_int(conf(p, "default", "rp_filter"), 1), 2L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, a->name, "rp_filter")), 1L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, b->name, "rp_filter")), 0L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, "all", "rp_filter")), 0L);
	// A later device copies the whole block, the marks of values written on it included.
	struct net_device *c = tdev_register(t, "dcfc%d");
	if (c) {
		// The write to "default" above marked rp_filter in that block, so c starts with both the 1
		// and the mark. tag was never written on "default" up to here, so c still follows it.
		KTEST_EXPECT_EQ(t, read_int(conf(p, c->name, "rp_filter")), 1L);
		KTEST_EXPECT(t, test_bit(IPV4_DEVCONF_RP_FILTER - 1, __in_dev_get_rtnl(c)->cnf.state));
		KTEST_EXPECT(t, !test_bit(IPV4_DEVCONF_TAG - 1, __in_dev_get_rtnl(c)->cnf.state));
	}

	// A value marked as set (as configuring an address does) stops following as well.
	rtnl_lock();
	// Marks all values of a at once without changing them, so a keeps the 1 it had picked up for
	// rp_filter.
	ipv4_devconf_setall(__in_dev_get_rtnl(a));
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, write_int(conf(p, "default", "rp_filter"), 0), 2L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, a->name, "rp_filter")), 1L);
	// The three devices now differ: b is marked for rp_filter only and c inherited only that mark,
	// so both take the 4. a is marked throughout and stays at 0.
	KTEST_EXPECT_EQ(t, write_int(conf(p, "default", "tag"), 4), 2L);
	if (c)
		KTEST_EXPECT_EQ(t, read_int(conf(p, c->name, "tag")), 4L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, b->name, "tag")), 4L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, a->name, "tag")), 0L);
	KTEST_EXPECT_EQ(t, write_int(conf(p, "default", "tag"), 0), 2L);
	tdev_unregister(c);
	tdev_unregister(b);
	tdev_unregister(a);
	// The directory goes with the device.
	KTEST_EXPECT_EQ(t, ktest_mode_of(CONF "dcfa0"), 0u);
}

// ---- routing netlink --------------------------------------------------------------------------

struct seen_conf {
	int ifindex;
	// Tells the two kinds of message apart: a change notification for one value has 1, a full
	// answer to a query or dump has 4.
	int nattrs; // besides the index
	long fwd, rp, mc, proxy; // -1 when absent
};

// Parses one netconf message; false if it is not one.
static bool parse_conf(const struct nlmsghdr *nlh, struct seen_conf *c)
{
	struct nlattr *tb[NETCONFA_MAX + 1];
	// Indexed by attribute type. The first two slots are empty because the loop below starts at
	// NETCONFA_FORWARDING, and the order of the rest must match the attribute numbers.
	long *vals[] = { nullptr, nullptr, &c->fwd, &c->rp, &c->mc, &c->proxy };

	// The order matters: the type is checked before the payload is read as a netconfmsg, and tb is
	// filled by nlmsg_parse before it is looked at.
	if (nlh->nlmsg_type != RTM_NEWNETCONF ||
	    ((const struct netconfmsg *)nlmsg_data(nlh))->ncm_family != AF_INET ||
	    nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, nullptr) < 0 ||
	    !tb[NETCONFA_IFINDEX])
		return false;
	c->ifindex = (int)nla_get_u32(tb[NETCONFA_IFINDEX]);
	c->nattrs = 0;
	for (int i = NETCONFA_FORWARDING; i <= NETCONFA_PROXY_NEIGH; i++) {
		*vals[i] = tb[i] ? (long)nla_get_u32(tb[i]) : -1;
		// Counts presence, not value, so an attribute that carries 0 still counts.
		c->nattrs += tb[i] != nullptr;
	}
	return true;
}

// Reads every queued notification: how many there were; each one's index into seen.
static int read_notes(struct socket *s, struct seen_conf *seen, int max)
{
	// Reads until the socket has nothing more, so it also serves to empty the queue before a step.
	// Messages that are not netconf, or that come after max entries, are consumed without being
	// counted.
	int count = 0, n;

	while ((n = rt_read(s)) > 0) {
		struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;

		for (; nlmsg_ok(nlh, n); nlh = nlmsg_next(nlh, &n))
			if (count < max && parse_conf(nlh, &seen[count]))
				count++;
	}
	return count;
}

// Asking for exactly one attribute makes a message that also carries unrelated values fail the
// match.
static bool has_note(const struct seen_conf *seen, int n, int ifindex, long fwd)
{
	for (int i = 0; i < n; i++)
		if (seen[i].ifindex == ifindex && seen[i].fwd == fwd && seen[i].nattrs == 1)
			return true;
	return false;
}

// Netlink groups are numbered from 1 while the subscription is a bit mask, so group g is bit g -
// 1.
#define IPV4_NETCONF_GROUP (1u << (RTNLGRP_IPV4_NETCONF - 1))
#define IP_FORWARD PROC_DIR "/sys/net/ipv4/ip_forward"

// ip_forward switches "all", "default" and every device, turns "all" redirects off while
// forwarding, tells the netconf group about each block, and flushes cached routes; the same
// value again does nothing; a busy RTNL makes the write come back unchanged.
static void ip_forward_reaches_every_block(struct ktest *t)
{
	// Static because 64 entries of 40 bytes, 2560 in all, are a lot for a kernel stack.
	static struct seen_conf seen[64];
	char p[128];
	struct net_device *a = tdev_register(t, "dcff%d");
	struct socket *mon = rt_open(t, IPV4_NETCONF_GROUP);

	KTEST_ASSERT(t, proc_mounted(t) && a && mon);
	struct in_device *in_dev = __in_dev_get_rtnl(a);
	// A flush shows as a change of this generation number, so each step compares it with the
	// number taken just before.
	int gen = atomic_read(&init_net.ipv4.rt_genid);

	// Registering the device may have queued messages already. They are dropped so that the next
	// read sees only the effect of the write.
	read_notes(mon, seen, 64);
	KTEST_EXPECT_EQ(t, write_int(IP_FORWARD, 1), 2L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, "all", "forwarding")), 1L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, "default", "forwarding")), 1L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, a->name, "forwarding")), 1L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, "all", "accept_redirects")), 0L);
	// Only the "all" value of accept_redirects is switched, so the device keeps the 1 it copied
	// from "default".
	KTEST_EXPECT_EQ(t, read_int(conf(p, a->name, "accept_redirects")), 1L);
	// The device gets forwarding as a value of its own, so later writes to "default" must not be
	// expected to change it.
	KTEST_EXPECT(t, test_bit(IPV4_DEVCONF_FORWARDING - 1, in_dev->cnf.state));
	KTEST_EXPECT(t, atomic_read(&init_net.ipv4.rt_genid) != gen);
	int n = read_notes(mon, seen, 64);
	KTEST_EXPECT(t, has_note(seen, n, NETCONFA_IFINDEX_ALL, 1));
	KTEST_EXPECT(t, has_note(seen, n, NETCONFA_IFINDEX_DEFAULT, 1));
	KTEST_EXPECT(t, has_note(seen, n, a->ifindex, 1));

	gen = atomic_read(&init_net.ipv4.rt_genid);
	// The stored value equals the written one, so the handler gets no further than the comparison:
	// no message and no flush.
	KTEST_EXPECT_EQ(t, write_int(IP_FORWARD, 1), 2L);
	KTEST_EXPECT_EQ(t, read_notes(mon, seen, 64), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&init_net.ipv4.rt_genid), gen);

	// A device's own switch tells about that device only.
	KTEST_EXPECT_EQ(t, write_int(conf(p, a->name, "forwarding"), 0), 2L);
	n = read_notes(mon, seen, 64);
	// Exactly one, so neither "all" nor "default" was announced along with the device.
	KTEST_EXPECT_EQ(t, n, 1);
	KTEST_EXPECT(t, has_note(seen, n, a->ifindex, 0));

	// "all" still holds 1 although a was switched off by itself, so this is a real change and
	// walks the devices again.
	KTEST_EXPECT_EQ(t, write_int(IP_FORWARD, 0), 2L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, "all", "accept_redirects")), 1L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, "default", "forwarding")), 0L);
	read_notes(mon, seen, 64);

	// "default" alone: one notification, for -2.
	KTEST_EXPECT_EQ(t, write_int(conf(p, "default", "forwarding"), 1), 2L);
	n = read_notes(mon, seen, 64);
	KTEST_EXPECT_EQ(t, n, 1);
	KTEST_EXPECT(t, has_note(seen, n, NETCONFA_IFINDEX_DEFAULT, 1));
	// Writing "default" does not work upwards: "all" keeps its 0.
	KTEST_EXPECT_EQ(t, read_int(conf(p, "all", "forwarding")), 0L);
	write_int(conf(p, "default", "forwarding"), 0);

	// The mutex is not recursive, so holding it in this very thread is enough to make the
	// handler's try-lock fail.
	rtnl_lock();
	long r = write_int(IP_FORWARD, 1);
	rtnl_unlock();
	// The handler left the flag set on this thread. No return to user mode follows that would
	// clear it, and interruptible waits in later code would end early.
	clear_tsk_thread_flag(current, THREAD_SIGNAL_PENDING);
	KTEST_EXPECT_EQ(t, r, (long)-ERESTARTNOINTR);
	// The 1 had been stored before the lock was tried, so reading 0 shows that it was taken back.
	// "default" still at 0 shows that the device walk never started.
	KTEST_EXPECT_EQ(t, read_int(IP_FORWARD), 0L);
	KTEST_EXPECT_EQ(t, read_int(conf(p, "default", "forwarding")), 0L);

	sock_release(mon);
	tdev_unregister(a);
}

// Which writes flush cached routes, on "all".
static void writes_that_flush(struct ktest *t)
{
	// Rows for the same name form a chain: from must be what the row before left behind, and the
	// last row of each name returns it to 0. Three behaviours are covered: flush on switching off
	// only (accept_local), on any change (route_localnet, promote_secondaries), and not at all
	// (log_martians).
	static const struct {
		const char *name;
		int from, to;
		bool flushes;
	} cases[] = {
		{ "accept_local", 0, 1, false }, { "accept_local", 1, 0, true },
		{ "route_localnet", 0, 1, true }, { "route_localnet", 1, 1, false },
		{ "route_localnet", 1, 0, true }, { "disable_policy", 0, 0, false },
		{ "promote_secondaries", 0, 3, true }, { "promote_secondaries", 3, 0, true },
		{ "log_martians", 0, 1, false }, { "log_martians", 1, 0, false },
	};
	char p[128];

	KTEST_ASSERT(t, proc_mounted(t));
	for (const auto &c : cases) {
		// Checks the chain before the write. With a wrong starting value the expectation about
		// flushing would mean nothing.
		KTEST_EXPECT_EQ(t, read_int(conf(p, "all", c.name)), (long)c.from);
		int gen = atomic_read(&init_net.ipv4.rt_genid);

		KTEST_EXPECT_EQ(t, write_int(conf(p, "all", c.name), c.to) > 0, true);
		KTEST_EXPECT_EQ(t, atomic_read(&init_net.ipv4.rt_genid) != gen, c.flushes);
	}
}

// A new namespace copies the initial namespace's blocks as they are now, into blocks and tables
// of its own.
static void namespace_copies_blocks(struct ktest *t)
{
	char p[128];

	KTEST_ASSERT(t, proc_mounted(t));
	// Both values differ from their built-in defaults of 0, so a namespace built from the defaults
	// instead of the current blocks would be noticed.
	KTEST_EXPECT_EQ(t, write_int(conf(p, "all", "log_martians"), 1), 2L);
	KTEST_EXPECT_EQ(t, write_int(conf(p, "default", "medium_id"), 5), 2L);
	// The caller owns a reference to the new namespace and gives it back with put_net below.
	struct net *net = copy_net_ns(CLONE_NEWNET, current_cred()->user_ns, &init_net);

	KTEST_ASSERT(t, !IS_ERR(net));
	struct ipv4_devconf *all = net->ipv4.devconf_all, *dflt = net->ipv4.devconf_dflt;

	KTEST_EXPECT(t, all != init_net.ipv4.devconf_all && dflt != init_net.ipv4.devconf_dflt);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF(*all, LOG_MARTIANS), 1);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF(*dflt, MEDIUM_ID), 5);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF(*dflt, ACCEPT_SOURCE_ROUTE), 1);
	// The marks are copied along with the values.
	KTEST_EXPECT(t, test_bit(IPV4_DEVCONF_LOG_MARTIANS - 1, all->state));
	const struct devinet_sysctl_table *tbl = (const struct devinet_sysctl_table *)all->sysctl;

	KTEST_EXPECT(t, tbl && tbl != init_net.ipv4.devconf_all->sysctl);
	if (tbl) {
		// Slot 0 is forwarding in both the table and the block. It must point into the new block,
		// or writes in this namespace would change the initial one.
		KTEST_EXPECT(t, tbl->devinet_vars[0].data == &all->data[0]);
		KTEST_EXPECT(t, tbl->devinet_vars[0].extra2 == net);
	}
	// ip_forward has a table of its own per namespace, pointing at the same value as
	// conf/all/forwarding there.
	KTEST_EXPECT(t, net->ipv4.forw_hdr->ctl_table_arg[0].data == &all->data[0]);
	// Its loopback device started from its own "default".
	struct in_device *lo = net->loopback_dev ? __in_dev_get_rtnl(net->loopback_dev) : nullptr;
	KTEST_EXPECT(t, lo != nullptr);
	if (lo) {
		KTEST_EXPECT_EQ(t, IN_DEV_CONF_GET(lo, MEDIUM_ID), 5);
		// The default for disable_xfrm is 0, so this 1 was set for the loopback device itself and
		// not copied. The mark on disable_policy likewise keeps later "default" writes from
		// undoing it.
		KTEST_EXPECT_EQ(t, IN_DEV_CONF_GET(lo, NOXFRM), 1);
		KTEST_EXPECT(t, test_bit(IPV4_DEVCONF_NOPOLICY - 1, lo->cnf.state));
	}
	put_net(net);
	write_int(conf(p, "all", "log_martians"), 0);
	write_int(conf(p, "default", "medium_id"), 0);
}

struct conf_req {
	struct nlmsghdr h;
	struct netconfmsg m;
	// netconfmsg is a single byte and attributes start on a 4-byte boundary, so three bytes of
	// padding put the attribute where the parser looks for it.
	u8 pad[3];
	struct nlattr a;
	// Two words, so that the over-long 8-byte index fits as well.
	u32 v[2];
};

// Sends a netconf query: the error of its acknowledgement, or 0 with the answer in *c.
static int conf_query(struct socket *s, int attr_len, int ifindex, int payload,
		      struct seen_conf *c)
{
	struct conf_req r = {};

	r.h.nlmsg_type = RTM_GETNETCONF;
	r.h.nlmsg_flags = NLM_F_REQUEST;
	r.h.nlmsg_seq = 7;
	r.m.ncm_family = AF_INET;
	r.h.nlmsg_len = NLMSG_HDRLEN + payload;
	// A negative attr_len sends the header with payload bytes only. Otherwise payload is ignored
	// and the length follows the attribute: 4 bytes give 16 + 4 + 4 + 4 = 28, and 2 bytes give 28
	// too, as the padding is counted.
	if (attr_len >= 0) {
		r.a.nla_len = (u16)(NLA_HDRLEN + attr_len);
		r.a.nla_type = NETCONFA_IFINDEX;
		r.v[0] = (u32)ifindex;
		r.h.nlmsg_len = NLMSG_HDRLEN + 4 + NLA_HDRLEN + NLA_ALIGN(attr_len);
	}
	// The results 10000, 20000 and 30000 lie outside the range of error codes, so a failed send, a
	// short read and an unexpected answer can be told apart in the test output.
	if (rt_send(s, &r, r.h.nlmsg_len) < 0)
		return 10000;
	int n = rt_read(s);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;

	if (n < (int)NLMSG_HDRLEN)
		return 20000;
	if (nlh->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
	return parse_conf(nlh, c) ? 0 : 30000;
}

// Queries: the selectors and the checks of outside input.
static void netconf_query(struct ktest *t)
{
	struct net_device *a = tdev_register(t, "dcfq%d");
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, a && s);
	rtnl_lock();
	// Two different non-zero values, so that an answer with the attributes swapped or taken from a
	// shared block does not pass.
	ipv4_devconf_set(__in_dev_get_rtnl(a), IPV4_DEVCONF_RP_FILTER, 2);
	ipv4_devconf_set(__in_dev_get_rtnl(a), IPV4_DEVCONF_PROXY_ARP, 3);
	rtnl_unlock();

	static const struct {
		int attr_len, ifindex, payload, err;
	} cases[] = {
		{ -1, 0, 1, -EINVAL }, // no index
		{ 2, NETCONFA_IFINDEX_ALL, 1, -ERANGE }, // index too short for the parser
		{ 8, NETCONFA_IFINDEX_ALL, 1, -EINVAL }, // index too long
		{ 4, 999999, 1, -EINVAL }, // no such device
		{ 4, NETCONFA_IFINDEX_ALL, 1, 0 },
		{ 4, NETCONFA_IFINDEX_DEFAULT, 1, 0 },
		{ 4, 0, 1, 0 }, // the test device
	};
	for (const auto &c : cases) {
		struct seen_conf got = {};
		// The device's index is known only at run time, so a 0 in the table stands for it.
		int ifindex = c.ifindex ? c.ifindex : a->ifindex;

		KTEST_EXPECT_EQ(t, conf_query(s, c.attr_len, ifindex, c.payload, &got), c.err);
		if (c.err)
			continue;
		KTEST_EXPECT_EQ(t, got.ifindex, ifindex);
		// Without a request for one particular value the answer carries all four: forwarding,
		// rp_filter, mc_forwarding and proxy_arp.
		KTEST_EXPECT_EQ(t, got.nattrs, 4);
		KTEST_EXPECT_EQ(t, got.rp, ifindex == a->ifindex ? 2L : 0L);
		KTEST_EXPECT_EQ(t, got.proxy, ifindex == a->ifindex ? 3L : 0L);
		KTEST_EXPECT_EQ(t, got.fwd, 0L);
		KTEST_EXPECT_EQ(t, got.mc, 0L);
	}
	sock_release(s);
	tdev_unregister(a);
}

// The dump: one message per device with IPv4 state, then "all" and "default".
static void netconf_dump(struct ktest *t)
{
	struct socket *s = rt_open(t);
	struct net_device *dev;
	int want = 0, got = 0, last[2] = { 0, 0 };
	bool done = false;

	KTEST_ASSERT(t, s != nullptr);
	rtnl_lock();
	// Devices without IPv4 state are left out of the count, as the dump has no message for them.
	for_each_netdev(&init_net, dev)
		want += __in_dev_get_rtnl(dev) != nullptr;
	rtnl_unlock();

	KTEST_ASSERT(t, rt_dump_request(s, RTM_GETNETCONF, AF_INET) > 0);
	// A dump can span several reads. The limit of 50 ends the test if the closing message never
	// arrives, and done then reports the failure.
	for (int reads = 0; reads < 50 && !done; reads++) {
		int n = rt_read(s);

		if (n <= 0)
			break;
		for (struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf; nlmsg_ok(nlh, n);
		     nlh = nlmsg_next(nlh, &n)) {
			struct seen_conf c;

			// The break leaves only the walk through this buffer, while done ends the outer loop.
			if (nlh->nlmsg_type == NLMSG_DONE) {
				done = true;
				break;
			}
			KTEST_EXPECT(t, nlh->nlmsg_flags & NLM_F_MULTI);
			if (parse_conf(nlh, &c)) {
				KTEST_EXPECT_EQ(t, c.nattrs, 4);
				// Keeps the last two indexes seen. After the final message they must be "all" and
				// then "default", which checks the order without storing the whole dump.
				last[0] = last[1];
				last[1] = c.ifindex;
				got++;
			}
		}
	}
	KTEST_EXPECT(t, done);
	KTEST_EXPECT_EQ(t, got, want + 2);
	KTEST_EXPECT_EQ(t, last[0], NETCONFA_IFINDEX_ALL);
	KTEST_EXPECT_EQ(t, last[1], NETCONFA_IFINDEX_DEFAULT);
	sock_release(s);
}

// A link request carrying IPv4 values: the checks of each inner attribute, explicit sets, and
// the values shown back in the link message.
static void link_attribute(struct ktest *t)
{
	struct net_device *a = tdev_register(t, "dcfl%d");
	struct socket *s = rt_open(t);

	KTEST_ASSERT(t, a && s);
	// Types 0 and 29 lie just outside the valid range 1 to 28, and a 2-byte value is too short for
	// an int. The last row uses 28 to show that the upper limit itself is accepted.
	static const struct {
		int type, len, err;
	} cases[] = {
		{ 0, 4, -EINVAL },
		{ IPV4_DEVCONF_MAX + 1, 4, -EINVAL },
		{ IPV4_DEVCONF_LOG_MARTIANS, 2, -EINVAL },
		{ IPV4_DEVCONF_LOG_MARTIANS, 4, 0 },
		{ IPV4_DEVCONF_MAX, 4, 0 },
	};
	for (const auto &c : cases) {
		struct {
			struct nlmsghdr h;
			struct ifinfomsg i;
			// Four headers in a row: each attribute contains only the next one, down to the value,
			// so a flat struct has the layout of the nested message.
			struct nlattr af, inet, conf, val;
			u32 v;
		} r = {};
		r.h.nlmsg_type = RTM_SETLINK;
		r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
		// The value's 4 bytes are taken off and its padded length is added, so a 2-byte value
		// still sends 52 bytes.
		r.h.nlmsg_len = sizeof(r) - 4 + NLA_ALIGN(c.len);
		r.i.ifi_index = a->ifindex;
		// Built from the inside out, as each length includes the one within it: for a 4-byte value
		// 8, 12, 16 and 20.
		r.val = { (u16)(NLA_HDRLEN + c.len), (u16)c.type };
		r.conf = { (u16)(r.val.nla_len + 4), IFLA_INET_CONF };
		r.inet = { (u16)(r.conf.nla_len + 4), AF_INET };
		r.af = { (u16)(r.inet.nla_len + 4), IFLA_AF_SPEC };
		r.v = 1234;
		int gen = atomic_read(&init_net.ipv4.rt_genid);

		KTEST_ASSERT(t, rt_send(s, &r, r.h.nlmsg_len) > 0);
		int n = rt_read(s);
		struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;

		KTEST_ASSERT(t, n >= (int)NLMSG_HDRLEN && nlh->nlmsg_type == NLMSG_ERROR);
		KTEST_EXPECT_EQ(t, ((struct nlmsgerr *)nlmsg_data(nlh))->error, c.err);
		if (c.err)
			continue;
		struct in_device *in_dev = __in_dev_get_rtnl(a);
		KTEST_EXPECT_EQ(t, ipv4_devconf_get(in_dev, c.type), 1234);
		KTEST_EXPECT(t, test_bit(c.type - 1, in_dev->cnf.state));
		// Setting log_martians or route_localnet this way flushes nothing, unlike a sysctl write
		// that changes route_localnet.
		KTEST_EXPECT_EQ(t, atomic_read(&init_net.ipv4.rt_genid), gen);
	}
	// A value that no row set is still at its default.
	KTEST_EXPECT_EQ(t, IN_DEV_CONF_GET(__in_dev_get_rtnl(a), TAG), 0);

	// Shown back: the 28 values as u32, value 1 first.
	struct {
		struct nlmsghdr h;
		struct ifinfomsg i;
	} g = {};
	g.h.nlmsg_len = sizeof(g);
	g.h.nlmsg_type = RTM_GETLINK;
	g.h.nlmsg_flags = NLM_F_REQUEST;
	g.i.ifi_index = a->ifindex;
	KTEST_ASSERT(t, rt_send(s, &g, sizeof(g)) > 0);
	int n = rt_read(s);
	struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
	struct nlattr *tb[IFLA_MAX + 1];

	KTEST_ASSERT(t, n > (int)NLMSG_HDRLEN && nlh->nlmsg_type == RTM_NEWLINK);
	KTEST_ASSERT(t, nlmsg_parse(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, nullptr) == 0 &&
				tb[IFLA_AF_SPEC]);
	// The values sit two levels down: the AF_INET entry within IFLA_AF_SPEC, then IFLA_INET_CONF
	// within that.
	struct nlattr *inet = nla_find((struct nlattr *)nla_data(tb[IFLA_AF_SPEC]),
				       nla_len(tb[IFLA_AF_SPEC]), AF_INET);
	KTEST_ASSERT(t, inet != nullptr);
	struct nlattr *cf = nla_find((struct nlattr *)nla_data(inet), nla_len(inet), IFLA_INET_CONF);
	// The length must be exactly 28 * 4 = 112 bytes, which also makes the fixed indexes below
	// valid.
	KTEST_ASSERT(t, cf && nla_len(cf) == IPV4_DEVCONF_MAX * 4);
	const u32 *v = (const u32 *)nla_data(cf);
	KTEST_EXPECT_EQ(t, v[IPV4_DEVCONF_LOG_MARTIANS - 1], 1234u);
	KTEST_EXPECT_EQ(t, v[IPV4_DEVCONF_MAX - 1], 1234u);
	// A value the requests never touched, showing that the array holds the whole block and not
	// just what was set.
	KTEST_EXPECT_EQ(t, v[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1], 1u);
	sock_release(s);
	tdev_unregister(a);
}

// The shared blocks' directory names cannot be device names here: no IPv4, no device.
static void shared_names_refused(struct ktest *t)
{
	static const char *const names[] = { "all", "default" };

	for (const char *name : names) {
		struct net_device *dev = tdev_alloc(name);

		KTEST_ASSERT(t, dev != nullptr);
		// devinet_sysctl_register refuses the name, and that error must come all the way back and
		// stop the registration of the device.
		KTEST_EXPECT_EQ(t, register_netdev(dev), -EINVAL);
		// The device was never registered, so it is freed directly instead of going through
		// tdev_unregister.
		free_netdev(dev);
	}
	// A name that merely begins with "all" is fine, because the comparison is on the whole name.
	struct net_device *ok = tdev_register(t, "alls");
	tdev_unregister(ok);
}

KTEST_SUITE(devinet, KTEST_CASE(shared_blocks_defaults), KTEST_CASE(devices_follow_default),
	    KTEST_CASE(ip_forward_reaches_every_block), KTEST_CASE(writes_that_flush),
	    KTEST_CASE(namespace_copies_blocks), KTEST_CASE(netconf_query), KTEST_CASE(netconf_dump),
	    KTEST_CASE(link_attribute), KTEST_CASE(shared_names_refused));
