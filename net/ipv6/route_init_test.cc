// IPv6 routing set-up: the net.ipv6.route knobs with their defaults and units, the flush knob
// and the collection it runs, the special routes of the namespace, and /proc/net/rt6_stats.
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <norvo/delay.h>
#include <norvo/kstrtox.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/sysctl.h>
#include "route_fixture.h"
#include "../core/net_testkit.h"

#define PROC_DIR "/kt-r6-proc"

static bool proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, PROC_DIR);
}

static long read_knob(const char *name)
{
	char path[96], buf[32];
	long v = -1;

	snprintf(path, sizeof(path), PROC_DIR "/sys/net/ipv6/route/%s", name);
	if (ktest_read_file(path, buf, sizeof(buf)) <= 0)
		return -1000;
	buf[strcspn(buf, "\n")] = 0;
	if (kstrtol(buf, 10, &v))
		return -2000;
	return v;
}

static long write_knob(const char *name, const char *text)
{
	char path[96];

	snprintf(path, sizeof(path), PROC_DIR "/sys/net/ipv6/route/%s", name);
	return ktest_write_file(path, text, strlen(text));
}

// Every knob in its unit, with the namespace's default.
static void knob_defaults(struct ktest *t)
{
	KTEST_ASSERT(t, proc_mounted(t));
	static const struct {
		const char *name;
		long value;
		u32 mode;
	} rows[] = {
		{ "gc_thresh", 1024, 0644 },
		{ "max_size", 4096, 0644 },
		{ "gc_min_interval", 0, 0644 }, // half a second, shown in whole seconds
		{ "gc_timeout", 60, 0644 },
		{ "gc_interval", 30, 0644 },
		{ "gc_elasticity", 9, 0644 },
		{ "mtu_expires", 600, 0644 },
		{ "min_adv_mss", 1220, 0644 },
		{ "gc_min_interval_ms", 500, 0644 },
	};
	for (const auto &r : rows) {
		char path[96];

		KTEST_EXPECT_MSG(t, read_knob(r.name) == r.value, "%s: %ld", r.name, read_knob(r.name));
		snprintf(path, sizeof(path), PROC_DIR "/sys/net/ipv6/route/%s", r.name);
		KTEST_EXPECT_MSG(t, (ktest_mode_of(path) & 0777) == r.mode, "%s", r.name);
	}
	KTEST_EXPECT_EQ(t, ktest_mode_of(PROC_DIR "/sys/net/ipv6/route/flush") & 0777, 0200u);
	KTEST_EXPECT_EQ(t, init_net.ipv6.ip6_rt_gc_expire, 30u * HZ);
}

// The two views of the minimum collection interval are one setting.
static void min_interval_views(struct ktest *t)
{
	KTEST_ASSERT(t, proc_mounted(t));
	int saved = init_net.ipv6.sysctl.ip6_rt_gc_min_interval;

	KTEST_EXPECT_GT(t, write_knob("gc_min_interval", "2\n"), 0L);
	KTEST_EXPECT_EQ(t, init_net.ipv6.sysctl.ip6_rt_gc_min_interval, 2 * HZ);
	KTEST_EXPECT_EQ(t, read_knob("gc_min_interval_ms"), 2000L);
	KTEST_EXPECT_GT(t, write_knob("gc_min_interval_ms", "3000\n"), 0L);
	KTEST_EXPECT_EQ(t, read_knob("gc_min_interval"), 3L);
	init_net.ipv6.sysctl.ip6_rt_gc_min_interval = saved;
}

// Reading flush is refused; each write runs a collection with the delay set before it: a
// non-forced one with the default timeout after 0, a forced one with the old delay otherwise.
static void flush_runs_collection(struct ktest *t)
{
	KTEST_ASSERT(t, proc_mounted(t));
	struct ctl_table *table = ipv6_route_sysctl_init(&init_net);
	KTEST_ASSERT(t, table);
	KTEST_EXPECT_STREQ(t, table[0].procname, "flush");
	char buf[8];
	size_t len = sizeof(buf);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, table[0].proc_handler(&table[0], 0, ktest_user_ptr(buf), &len, &pos),
			-EINVAL);
	kfree(table);

	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:f1::", 64, nullptr, dev }), 0);
	struct rt6_info *clone = r6_out("2001:db8:f1::9");
	KTEST_EXPECT(t, clone->rt6i_flags & RT6F_CACHE);
	ip6_rt_put(clone);
	msleep(100); // idle for longer than 5 ticks

	init_net.ipv6.sysctl.flush_delay = 0;
	KTEST_EXPECT_GT(t, write_knob("flush", "5\n"), 0L);
	KTEST_EXPECT_EQ(t, init_net.ipv6.sysctl.flush_delay, 5);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:f1::9", 128, dev), 1);
	KTEST_EXPECT_GT(t, write_knob("flush", "0\n"), 0L);
	KTEST_EXPECT_EQ(t, init_net.ipv6.sysctl.flush_delay, 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:f1::9", 128, dev), 0);
	KTEST_EXPECT_EQ(t, r6_count("2001:db8:f1::", 64, dev), 1);
	tdev_unregister(dev);
}

// The special routes: one of each, on loopback, rejecting with their errors.
static void special_routes(struct ktest *t)
{
	static const struct {
		struct rt6_info *rt;
		int error;
	} rows[] = {
		{ init_net.ipv6.ip6_null_entry, -ENETUNREACH },
		{ init_net.ipv6.ip6_prohibit_entry, -EACCES },
		{ init_net.ipv6.ip6_blk_hole_entry, -EINVAL },
	};
	for (const auto &r : rows) {
		KTEST_ASSERT(t, r.rt);
		KTEST_EXPECT_EQ(t, r.rt->dst.error, r.error);
		KTEST_EXPECT(t, r.rt->dst.dev == init_net.loopback_dev);
		KTEST_EXPECT_EQ(t, r.rt->rt6i_flags, (u32)(RT6F_REJECT | RT6F_NONEXTHOP));
		KTEST_EXPECT_EQ(t, r.rt->rt6i_metric, ~0u);
		KTEST_EXPECT(t, r.rt->dst.path == &r.rt->dst);
		KTEST_EXPECT(t, r.rt->dst.ops == &init_net.ipv6.ip6_dst_ops);
		KTEST_EXPECT(t, dst_metrics_read_only(&r.rt->dst));
	}
}

// Seven four-digit columns; the unmaintained ones stay zero, the route entries count, and the
// sixth is the namespace's exact count of cache entries.
static void rt6_stats_file(struct ktest *t)
{
	KTEST_ASSERT(t, proc_mounted(t));
	struct net_device *dev = r6_dev_up(t);
	KTEST_ASSERT(t, dev);
	unsigned int col[2][7];

	for (int pass = 0; pass < 2; pass++) {
		char buf[128];
		long n = ktest_read_file(PROC_DIR "/net/rt6_stats", buf, sizeof(buf));

		KTEST_ASSERT(t, n == 35);
		KTEST_EXPECT_EQ(t, buf[34], '\n');
		for (int i = 0; i < 7; i++) {
			char field[5];

			memcpy(field, buf + i * 5, 4);
			field[4] = 0;
			KTEST_EXPECT(t, i == 6 || buf[i * 5 + 4] == ' ');
			KTEST_EXPECT(t, kstrtouint(field, 16, &col[pass][i]) == 0);
		}
		KTEST_EXPECT_EQ(t, col[pass][0], 0u);
		KTEST_EXPECT_EQ(t, col[pass][2], 0u);
		KTEST_EXPECT_EQ(t, col[pass][4], 0u);
		if (!pass)
			KTEST_EXPECT_EQ(t, r6_add({ "2001:db8:5a::", 64, nullptr, dev }), 0);
	}
	KTEST_EXPECT_EQ(t, col[1][3], col[0][3] + 1);
	KTEST_EXPECT_EQ(t, (int)col[1][5], dst_entries_get_slow(&init_net.ipv6.ip6_dst_ops));
	tdev_unregister(dev);
}

KTEST_SUITE(ip6_route_init, KTEST_CASE(knob_defaults), KTEST_CASE(min_interval_views),
	    KTEST_CASE(flush_runs_collection), KTEST_CASE(special_routes),
	    KTEST_CASE(rt6_stats_file));
