// The IPv6 statistics files: "snmp6" (names, order, formats, the per-type ICMPv6 lines),
// "sockstat6", and an interface's file under "dev_snmp6".
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <net/ipv6.h>
#include "ip6_test_fixture.h"
#include "../core/dev_fixture.h"

#define PROC_BUF 16384
#define PROC_ROOT "/kt-ip6proc"

// The test image mounts no /proc: a private mount serves the suite.
static bool proc_mounted(struct ktest *t)
{
	static bool mounted;

	if (!mounted) {
		sys_mkdir(ktest_user_str(PROC_ROOT), 0755);
		if (sys_mount(ktest_user_str("proc"), ktest_user_str(PROC_ROOT), ktest_user_str("proc"),
			      0, nullptr)) {
			KTEST_EXPECT(t, false);
			return false;
		}
		mounted = true;
	}
	return true;
}

// The value of the line named name in text, or -1 when there is none.
static long proc_value(const char *text, const char *name)
{
	size_t n = strlen(name);

	for (const char *p = text; *p;) {
		const char *eol = strchr(p, '\n');

		if (!strncmp(p, name, n) && (p[n] == ' ' || p[n] == '\t')) {
			const char *v = strchr(p, '\t');
			long val = 0;

			if (!v)
				return -1;
			for (v++; *v >= '0' && *v <= '9'; v++)
				val = val * 10 + (*v - '0');
			return val;
		}
		if (!eol)
			break;
		p = eol + 1;
	}
	return -1;
}

static void snmp6_layout(struct ktest *t)
{
	char *buf = (char *)kmalloc(PROC_BUF, GFP_KERNEL);
	atomic_long_t *msg = init_net.mib.icmpv6msg_statistics->mibs;
	long len, echos, reply_out;

	KTEST_ASSERT(t, buf);
	KTEST_ASSERT(t, proc_mounted(t));
	len = ktest_read_file(PROC_ROOT "/net/snmp6", buf, PROC_BUF);
	KTEST_ASSERT(t, len > 0);
	// The first line: the name padded to 32 columns, a tab, the value.
	KTEST_EXPECT(t, !strncmp(buf, "Ip6InReceives                   \t", 33));
	// Order of the groups: IPv6, ICMPv6, per-type ICMPv6, UDP, UDP-Lite.
	{
		const char *ip6 = strstr(buf, "Ip6InCEPkts"), *icmp = strstr(buf, "Icmp6InMsgs");
		const char *named = strstr(buf, "Icmp6InDestUnreachs"), *udp = strstr(buf, "Udp6InDatagrams");
		const char *lite = strstr(buf, "UdpLite6InDatagrams");

		KTEST_EXPECT(t, ip6 && icmp && named && udp && lite);
		KTEST_EXPECT(t, ip6 < icmp && icmp < named && named < udp && udp < lite);
	}
	// Counters that are never printed.
	KTEST_EXPECT(t, !strstr(buf, "Ip6InCsumErrors") && !strstr(buf, "Ip6InBcastPkts"));
	KTEST_EXPECT(t, proc_value(buf, "Icmp6OutMLDv2Reports") >= 0);
	KTEST_EXPECT(t, proc_value(buf, "Icmp6InType255") < 0);

	// One received echo request shows under its name and under its number.
	echos = proc_value(buf, "Icmp6InEchos");
	reply_out = proc_value(buf, "Icmp6OutEchoReplies");
	KTEST_EXPECT(t, echos >= 0 && reply_out >= 0);
	atomic_long_inc(&msg[128]);
	atomic_long_inc(&msg[256 + 129]);
	atomic_long_inc(&msg[200]);
	len = ktest_read_file(PROC_ROOT "/net/snmp6", buf, PROC_BUF);
	atomic_long_dec(&msg[128]);
	atomic_long_dec(&msg[256 + 129]);
	atomic_long_dec(&msg[200]);
	KTEST_ASSERT(t, len > 0);
	KTEST_EXPECT_EQ(t, proc_value(buf, "Icmp6InEchos"), echos + 1);
	KTEST_EXPECT_EQ(t, proc_value(buf, "Icmp6InType128"), echos + 1);
	KTEST_EXPECT_EQ(t, proc_value(buf, "Icmp6OutEchoReplies"), reply_out + 1);
	KTEST_EXPECT_EQ(t, proc_value(buf, "Icmp6OutType129"), reply_out + 1);
	// An unnamed type shows by number only.
	KTEST_EXPECT(t, proc_value(buf, "Icmp6InType200") >= 1);
	kfree(buf);
}

static void sockstat6_lines(struct ktest *t)
{
	char buf[256];
	const char *raw;

	KTEST_ASSERT(t, proc_mounted(t));
	KTEST_ASSERT(t, ktest_read_file(PROC_ROOT "/net/sockstat6", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "TCP6: inuse 0\nUDP6: inuse 0\nUDPLITE6: inuse 0\nRAW6: inuse ",
				 58));
	raw = strstr(buf, "RAW6: inuse ");
	KTEST_ASSERT(t, raw);
	raw = strchr(raw, '\n');
	KTEST_ASSERT(t, raw);
	KTEST_EXPECT(t, !strcmp(raw + 1, "FRAG6: inuse 0 memory 0\n"));
}

// An interface's file: its index first, its own counters, no UDP; gone once unregistered.
static void dev_snmp6_file(struct ktest *t)
{
	char *buf = (char *)kmalloc(PROC_BUF, GFP_KERNEL);
	char path[64];
	struct net_device *dev;
	struct ip6t_idev f;
	char head[48];

	KTEST_ASSERT(t, buf);
	KTEST_ASSERT(t, proc_mounted(t));
	dev = tdev_register(t, "v6st%d");
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, ip6t_idev_get(&f, dev));
	if (f.own)
		KTEST_EXPECT_EQ(t, snmp6_register_dev(f.idev), 0);
	snprintf(path, sizeof(path), PROC_ROOT "/net/dev_snmp6/%s", dev->name);
	KTEST_ASSERT(t, ktest_read_file(path, buf, PROC_BUF) > 0);
	snprintf(head, sizeof(head), "%-32s\t%d\n", "ifIndex", dev->ifindex);
	KTEST_EXPECT(t, !strncmp(buf, head, strlen(head)));
	KTEST_EXPECT(t, !strstr(buf, "Udp6"));
	KTEST_EXPECT(t, proc_value(buf, "Icmp6InMsgs") == 0);

	// Its counters are its own: a count on the interface shows in its file.
	{
		long before = proc_value(buf, "Ip6InDiscards");

		IP6_INC_STATS(&init_net, f.idev, IPSTATS_MIB_INDISCARDS);
		KTEST_ASSERT(t, ktest_read_file(path, buf, PROC_BUF) > 0);
		KTEST_EXPECT_EQ(t, proc_value(buf, "Ip6InDiscards"), before + 1);
	}

	KTEST_EXPECT_EQ(t, snmp6_register_dev(nullptr), -EINVAL);
	if (f.own) {
		KTEST_EXPECT_EQ(t, snmp6_unregister_dev(f.idev), 0);
		KTEST_EXPECT(t, ktest_read_file(path, buf, PROC_BUF) < 0);
		KTEST_EXPECT_EQ(t, snmp6_unregister_dev(f.idev), -EINVAL);
	}
	ip6t_idev_put(&f);
	tdev_unregister(dev);
	kfree(buf);
}

KTEST_SUITE(ipv6_proc, KTEST_CASE(snmp6_layout), KTEST_CASE(sockstat6_lines),
	    KTEST_CASE(dev_snmp6_file));
