// The net.ipv4 tables as /proc/sys shows them: defaults in the text's units, bounds that
// refuse a write and keep the old value, the paired knobs' ordering rules, and the copy of the
// per-namespace table that every new namespace gets.
#include <net/request_sock.h>
#include <net/inet_common.h>
#include <net/net_namespace.h>
#include <norvo/sysctl.h>
#include <norvo/nsproxy.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/uidgid.h>
#include <norvo/user_namespace.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/err.h>
#include "../core/net_testkit.h"

#define PROC_DIR "/kt-ipv4-proc"
#define KNOB(name) PROC_DIR "/sys/net/ipv4/" name

extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_invalid_ratelimit;

static bool proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, PROC_DIR);
}

static long write_text(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

// What each knob shows before anyone wrote it, in the text's own unit.
static void defaults_in_text_units(struct ktest *t)
{
	static const struct {
		const char *path, *text;
	} cases[] = {
		{ KNOB("ip_default_ttl"), "64\n" },
		{ KNOB("tcp_keepalive_time"), "7200\n" },
		{ KNOB("tcp_keepalive_intvl"), "75\n" },
		{ KNOB("tcp_fin_timeout"), "60\n" },
		{ KNOB("tcp_invalid_ratelimit"), "500\n" },
		{ KNOB("tcp_notsent_lowat"), "-1\n" },
		{ KNOB("tcp_early_retrans"), "3\n" },
		{ KNOB("igmp_qrv"), "2\n" },
		{ KNOB("inet_peer_minttl"), "120\n" },
		{ KNOB("inet_peer_maxttl"), "600\n" },
		{ KNOB("tcp_max_tw_buckets"), "16384\n" },
		{ KNOB("tcp_congestion_control"), "cubic\n" },
		{ KNOB("icmp_msgs_per_sec"), "1000\n" },
		{ KNOB("ip_local_port_range"), "32768\t61000\n" },
		{ KNOB("ping_group_range"), "1\t0\n" },
		{ KNOB("icmp_ratelimit"), "1000\n" },
		{ KNOB("icmp_ratemask"), "6168\n" },
		{ KNOB("icmp_echo_ignore_broadcasts"), "1\n" },
		{ KNOB("tcp_ecn"), "2\n" },
		{ KNOB("tcp_base_mss"), "1024\n" },
		{ KNOB("tcp_probe_interval"), "600\n" },
		{ KNOB("ip_nonlocal_bind"), "0\n" },
	};
	char buf[64];

	if (!proc_mounted(t))
		return;
	for (const auto &c : cases) {
		long n = ktest_read_file(c.path, buf, sizeof(buf));

		KTEST_EXPECT_MSG(t, n > 0 && !strcmp(buf, c.text), "%s: %ld \"%s\", want \"%s\"",
				 c.path, n, n > 0 ? buf : "", c.text);
	}
	// TCP's start-up sizes the SYN backlog from its connection table, never below 128; the
	// file shows what it chose.
	{
		char want[16];
		long n = ktest_read_file(KNOB("tcp_max_syn_backlog"), buf, sizeof(buf));

		snprintf(want, sizeof(want), "%d\n", sysctl_max_syn_backlog);
		KTEST_EXPECT_GE(t, sysctl_max_syn_backlog, 128);
		KTEST_EXPECT_MSG(t, n > 0 && !strcmp(buf, want), "tcp_max_syn_backlog: \"%s\", want \"%s\"",
				 n > 0 ? buf : "", want);
	}
	// Seconds and milliseconds in the text, jiffies in memory.
	KTEST_EXPECT_EQ(t, sysctl_tcp_keepalive_time, 7200 * HZ);
	KTEST_EXPECT_EQ(t, sysctl_tcp_invalid_ratelimit, HZ / 2);
	KTEST_EXPECT_EQ(t, init_net.ipv4.sysctl_icmp_ratelimit, HZ);

	static const struct {
		const char *path;
		u32 mode;
	} modes[] = {
		{ KNOB("tcp_fastopen_key"), 0600 },
		{ KNOB("tcp_available_congestion_control"), 0444 },
		{ KNOB("ip_default_ttl"), 0644 },
		{ KNOB("ip_local_port_range"), 0644 },
	};
	for (const auto &m : modes)
		KTEST_EXPECT_MSG(t, (ktest_mode_of(m.path) & 0777) == m.mode, "%s: mode %o", m.path,
				 ktest_mode_of(m.path) & 0777);
}

// A value outside a knob's bounds is refused with -EINVAL and the old value stays; the bounds
// themselves are accepted.
static void bounds_refuse_and_keep(struct ktest *t)
{
	static const struct {
		const char *path, *write;
		long err;
	} cases[] = {
		{ KNOB("ip_default_ttl"), "0", -EINVAL },
		{ KNOB("ip_default_ttl"), "256", -EINVAL },
		{ KNOB("ip_default_ttl"), "255", 3 },
		{ KNOB("ip_default_ttl"), "1", 1 },
		{ KNOB("igmp_qrv"), "0", -EINVAL },
		{ KNOB("igmp_qrv"), "1", 1 },
		{ KNOB("tcp_early_retrans"), "5", -EINVAL },
		{ KNOB("tcp_early_retrans"), "0", 1 },
		{ KNOB("tcp_adv_win_scale"), "-32", -EINVAL },
		{ KNOB("tcp_adv_win_scale"), "-31", 3 },
		{ KNOB("tcp_autocorking"), "2", -EINVAL },
		{ KNOB("tcp_syn_retries"), "128", -EINVAL },
		{ KNOB("tcp_syn_retries"), "0", -EINVAL },
		{ KNOB("tcp_retries1"), "256", -EINVAL },
		{ KNOB("udp_rmem_min"), "0", -EINVAL },
		{ KNOB("icmp_msgs_burst"), "-1", -EINVAL },
		{ KNOB("tcp_wmem"), "0 16384 65536", -EINVAL },
		{ KNOB("tcp_congestion_control"), "cubicx", -ENOENT },
		{ KNOB("tcp_fastopen_key"), "not-a-key", -EINVAL },
	};
	char before[128], after[128];

	if (!proc_mounted(t))
		return;
	for (const auto &c : cases) {
		KTEST_ASSERT(t, ktest_read_file(c.path, before, sizeof(before)) > 0);
		long n = write_text(c.path, c.write);
		KTEST_EXPECT_MSG(t, n == c.err, "%s <- %s: %ld, want %ld", c.path, c.write, n, c.err);
		KTEST_ASSERT(t, ktest_read_file(c.path, after, sizeof(after)) > 0);
		if (c.err < 0) {
			KTEST_EXPECT_MSG(t, !strcmp(before, after), "%s changed to \"%s\"", c.path,
					 after);
		} else {
			char want[32];

			snprintf(want, sizeof(want), "%s\n", c.write);
			KTEST_EXPECT_MSG(t, !strcmp(after, want), "%s: \"%s\"", c.path, after);
		}
		// Put the old value back for the next case and suite.
		before[strlen(before) - 1] = '\0';
		if (strcmp(c.path, KNOB("tcp_fastopen_key")))
			write_text(c.path, before);
	}
}

// The local port range: an inverted pair or a value below 1 is refused and the range stays; an
// accepted pair is what automatic binding reads.
static void local_port_range_order(struct ktest *t)
{
	static const struct {
		const char *write;
		long err;
		int low, high;
	} cases[] = {
		{ "61000 32768", -EINVAL, 32768, 61000 },
		{ "0 100", -EINVAL, 32768, 61000 },
		{ "100 65536", -EINVAL, 32768, 61000 },
		{ "1024 2048", 9, 1024, 2048 },
		{ "5000 5000", 9, 5000, 5000 },
		{ "32768 61000", 11, 32768, 61000 },
	};

	if (!proc_mounted(t))
		return;
	for (const auto &c : cases) {
		int low, high;
		long n = write_text(KNOB("ip_local_port_range"), c.write);

		KTEST_EXPECT_MSG(t, n == c.err, "\"%s\": %ld", c.write, n);
		inet_get_local_port_range(&init_net, &low, &high);
		KTEST_EXPECT_MSG(t, low == c.low && high == c.high, "\"%s\": %d-%d", c.write, low,
				 high);
	}
}

// The ping group range: a pair is stored as kernel group ids; an inverted pair closes ping
// sockets to everyone (1 to 0).
static void ping_group_range_pairs(struct ktest *t)
{
	static const struct {
		const char *write, *read;
		gid_t low, high;
	} cases[] = {
		{ "0 10", "0\t10\n", 0, 10 },
		{ "100 50", "1\t0\n", 1, 0 },
		{ "7 7", "7\t7\n", 7, 7 },
		{ "1 0", "1\t0\n", 1, 0 },
	};
	char buf[32];

	if (!proc_mounted(t))
		return;
	for (const auto &c : cases) {
		long n = write_text(KNOB("ping_group_range"), c.write);

		KTEST_EXPECT_MSG(t, n == (long)strlen(c.write), "\"%s\": %ld", c.write, n);
		KTEST_ASSERT(t, ktest_read_file(KNOB("ping_group_range"), buf, sizeof(buf)) > 0);
		KTEST_EXPECT_MSG(t, !strcmp(buf, c.read), "\"%s\" reads \"%s\"", c.write, buf);
		KTEST_EXPECT_EQ(t, __kgid_val(init_net.ipv4.ping_group_range.range[0]), c.low);
		KTEST_EXPECT_EQ(t, __kgid_val(init_net.ipv4.ping_group_range.range[1]), c.high);
	}
}

// The Fast Open key reads as four words, zeros before any key exists, and takes any four
// hexadecimal words.
static void fastopen_key_words(struct ktest *t)
{
	char buf[64];

	if (!proc_mounted(t))
		return;
	KTEST_EXPECT_EQ(t, write_text(KNOB("tcp_fastopen_key"), "1-a2-ffffffff-0"), 15L);
	KTEST_ASSERT(t, ktest_read_file(KNOB("tcp_fastopen_key"), buf, sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf, "00000001-000000a2-ffffffff-00000000\n");
	KTEST_EXPECT_EQ(t, write_text(KNOB("tcp_fastopen_key"), "1-2-3"), -EINVAL);
	KTEST_ASSERT(t, ktest_read_file(KNOB("tcp_fastopen_key"), buf, sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf, "00000001-000000a2-ffffffff-00000000\n");
}

static struct ctl_table *entry_of(struct ctl_table *table, const char *name)
{
	for (; table->procname; table++)
		if (!strcmp(table->procname, name))
			return table;
	return nullptr;
}

static int call_handler(struct ctl_table *e, int write, char *buf, size_t *len)
{
	loff_t pos = 0;

	return e->proc_handler(e, write, ktest_user_ptr(buf), len, &pos);
}

// A new namespace gets its own copy of the per-namespace table, pointing at its own state with
// the defaults; writes through it leave the initial namespace alone.
static void namespace_gets_own_copy(struct ktest *t)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, current_cred()->user_ns, &init_net);

	KTEST_ASSERT(t, !IS_ERR(net));
	KTEST_ASSERT(t, net->ipv4.ipv4_hdr);
	struct ctl_table *table = net->ipv4.ipv4_hdr->ctl_table_arg;
	struct ctl_table *init_table = init_net.ipv4.ipv4_hdr->ctl_table_arg;

	KTEST_EXPECT(t, table != init_table);
	KTEST_EXPECT(t, net->ipv4.sysctl_local_reserved_ports != nullptr);
	KTEST_EXPECT(t, net->ipv4.sysctl_local_reserved_ports !=
				init_net.ipv4.sysctl_local_reserved_ports);

	// Every entry of the copy points at the same field of the new namespace.
	int entries = 0;
	for (struct ctl_table *e = table, *i = init_table; e->procname; e++, i++, entries++)
		KTEST_EXPECT_MSG(t, (char *)e->data - (char *)net == (char *)i->data - (char *)&init_net,
				 "%s points elsewhere", e->procname);
	KTEST_EXPECT_EQ(t, entries, 19);

	struct ctl_table *ecn = entry_of(table, "tcp_ecn");
	KTEST_ASSERT(t, ecn);
	KTEST_EXPECT(t, ecn->data == &net->ipv4.sysctl_tcp_ecn);
	KTEST_EXPECT_EQ(t, net->ipv4.sysctl_tcp_ecn, 2);
	char buf[32] = "1";
	size_t len = 1;
	KTEST_EXPECT_EQ(t, call_handler(ecn, 1, buf, &len), 0);
	KTEST_EXPECT_EQ(t, net->ipv4.sysctl_tcp_ecn, 1);
	KTEST_EXPECT_EQ(t, init_net.ipv4.sysctl_tcp_ecn, 2);

	struct ctl_table *range = entry_of(table, "ip_local_port_range");
	KTEST_ASSERT(t, range);
	int low, high;
	inet_get_local_port_range(net, &low, &high);
	KTEST_EXPECT_EQ(t, low, 32768);
	KTEST_EXPECT_EQ(t, high, 61000);
	strcpy(buf, "2000 3000");
	len = strlen(buf);
	KTEST_EXPECT_EQ(t, call_handler(range, 1, buf, &len), 0);
	inet_get_local_port_range(net, &low, &high);
	KTEST_EXPECT_EQ(t, low, 2000);
	KTEST_EXPECT_EQ(t, high, 3000);
	inet_get_local_port_range(&init_net, &low, &high);
	KTEST_EXPECT_EQ(t, low, 32768);

	struct ctl_table *ping = entry_of(table, "ping_group_range");
	KTEST_ASSERT(t, ping);
	len = sizeof(buf);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, call_handler(ping, 0, buf, &len), 0);
	KTEST_EXPECT_STREQ(t, buf, "1\t0\n");

	put_net(net);
}

KTEST_SUITE(sysctl_net_ipv4, KTEST_CASE(defaults_in_text_units), KTEST_CASE(bounds_refuse_and_keep),
	    KTEST_CASE(local_port_range_order), KTEST_CASE(ping_group_range_pairs),
	    KTEST_CASE(fastopen_key_words), KTEST_CASE(namespace_gets_own_copy));
