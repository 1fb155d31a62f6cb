// The net.ipv6 tables: the defaults and modes of every file, the units of idgen_delay, the
// lower bound of mld_qrv, and a namespace's own copy of the per-namespace table next to its
// route and ICMPv6 tables.
#include "addrconf_fixture.h"
#include <norvo/sysctl.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/err.h>

struct ipv6_knob {
	const char *name;
	long dflt;
	size_t field; // offset in netns_sysctl_ipv6, or SIZE_MAX for a global
};

#define NS_KNOB(n, d, f) { n, d, offsetof(struct netns_sysctl_ipv6, f) }
static const struct ipv6_knob knobs[] = {
	NS_KNOB("bindv6only", 0, bindv6only),
	NS_KNOB("anycast_src_echo_reply", 0, anycast_src_echo_reply),
	NS_KNOB("flowlabel_consistency", 1, flowlabel_consistency),
	NS_KNOB("auto_flowlabels", 0, auto_flowlabels),
	NS_KNOB("fwmark_reflect", 0, fwmark_reflect),
	NS_KNOB("idgen_retries", 3, idgen_retries),
	NS_KNOB("idgen_delay", 1, idgen_delay), // seconds shown
	{ "mld_max_msf", 64, SIZE_MAX },
	{ "mld_qrv", 2, SIZE_MAX },
};

// Every file shows its default with mode 0644, and the per-namespace table runs in file order.
static void defaults_and_modes(struct ktest *t)
{
	char p[128];

	KTEST_ASSERT(t, ac_proc_mounted(t));
	for (const auto &k : knobs) {
		snprintf(p, sizeof(p), AC_SYS "%s", k.name);
		KTEST_EXPECT_MSG(t, ac_read_int(p) == k.dflt, "%s reads %ld", k.name, ac_read_int(p));
		KTEST_EXPECT_MSG(t, (ktest_mode_of(p) & 0777) == 0644, "%s mode %o", k.name,
				 ktest_mode_of(p) & 0777);
	}
	struct ctl_table *tbl = init_net.ipv6.sysctl.hdr->ctl_table_arg;
	int i = 0;
	for (; tbl[i].procname; i++) {
		KTEST_ASSERT(t, i < 7);
		KTEST_EXPECT_STREQ(t, tbl[i].procname, knobs[i].name);
		KTEST_EXPECT(t, (char *)tbl[i].data ==
					(char *)&init_net.ipv6.sysctl + knobs[i].field);
	}
	KTEST_EXPECT_EQ(t, i, 7);
	KTEST_EXPECT(t, init_net.ipv6.sysctl.route_hdr != nullptr);
	KTEST_EXPECT(t, init_net.ipv6.sysctl.icmp_hdr != nullptr);
}

// idgen_delay is kept in ticks and shown in seconds; mld_qrv refuses values below 1 and keeps
// its value; mld_max_msf has no bound.
static void units_and_bounds(struct ktest *t)
{
	KTEST_ASSERT(t, ac_proc_mounted(t));
	KTEST_EXPECT_EQ(t, ac_write_int(AC_SYS "idgen_delay", 3), 2L);
	KTEST_EXPECT_EQ(t, init_net.ipv6.sysctl.idgen_delay, 3 * HZ);
	KTEST_EXPECT_EQ(t, ac_read_int(AC_SYS "idgen_delay"), 3L);
	ac_write_int(AC_SYS "idgen_delay", 1);
	KTEST_EXPECT_EQ(t, init_net.ipv6.sysctl.idgen_delay, HZ);

	static const struct {
		long value, result, after;
	} qrv[] = { { 0, -EINVAL, 2 }, { -3, -EINVAL, 2 }, { 1, 2, 1 }, { 7, 2, 7 } };
	for (const auto &c : qrv) {
		KTEST_EXPECT_MSG(t, ac_write_int(AC_SYS "mld_qrv", c.value) == c.result,
				 "mld_qrv=%ld", c.value);
		KTEST_EXPECT_EQ(t, (long)sysctl_mld_qrv, c.after);
	}
	ac_write_int(AC_SYS "mld_qrv", 2);
	KTEST_EXPECT_EQ(t, ac_write_int(AC_SYS "mld_max_msf", 0), 2L);
	KTEST_EXPECT_EQ(t, sysctl_mld_max_msf, 0);
	ac_write_int(AC_SYS "mld_max_msf", 64);
}

// A new namespace has its own copy of the seven entries with the defaults, and its own route and
// ICMPv6 tables; a write through its copy leaves the initial namespace alone.
static void namespace_gets_own_copy(struct ktest *t)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, current_cred()->user_ns, &init_net);

	KTEST_ASSERT(t, !IS_ERR(net));
	KTEST_EXPECT(t, net->ipv6.sysctl.route_hdr && net->ipv6.sysctl.icmp_hdr);
	KTEST_EXPECT(t, net->ipv6.sysctl.route_hdr != init_net.ipv6.sysctl.route_hdr);
	struct ctl_table *tbl = net->ipv6.sysctl.hdr->ctl_table_arg;
	KTEST_EXPECT(t, tbl != init_net.ipv6.sysctl.hdr->ctl_table_arg);
	for (int i = 0; i < 7; i++)
		KTEST_EXPECT_MSG(t, (char *)tbl[i].data == (char *)&net->ipv6.sysctl + knobs[i].field,
				 "%s points elsewhere", tbl[i].procname);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.idgen_retries, 3);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.flowlabel_consistency, 1);

	char buf[8] = "1";
	size_t len = 1;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, tbl[0].proc_handler(&tbl[0], 1, ktest_user_ptr(buf), &len, &pos), 0);
	KTEST_EXPECT_EQ(t, net->ipv6.sysctl.bindv6only, 1);
	KTEST_EXPECT_EQ(t, init_net.ipv6.sysctl.bindv6only, 0);
	put_net(net);
}

KTEST_SUITE(sysctl_net_ipv6, KTEST_CASE(defaults_and_modes), KTEST_CASE(units_and_bounds),
	    KTEST_CASE(namespace_gets_own_copy));
