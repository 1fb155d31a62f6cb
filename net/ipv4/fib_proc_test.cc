// The routing tables' /proc/net files: the fixed-width route listing of the main table (also
// when read in small pieces), the trie drawing and the trie statistics.
#include <net/ip_fib.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/fcntl.h>
#include "fib_test_fixture.h"
#include "../core/dev_fixture.h"
#include "../core/net_testkit.h"

#define PROC_DIR "/kt-fib-proc"

static bool fx_proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, PROC_DIR, "/net");
}

// The line of /proc/net/route: the text padded with spaces to 127 characters.
static void fx_route_line(char *out, const char *text)
{
	size_t len = strlen(text);

	memcpy(out, text, len);
	memset(out + len, ' ', 127 - len);
	out[127] = '\n';
	out[128] = '\0';
}

static void route_listing_and_trie_files(struct ktest *t)
{
	static char whole[8192], pieces[8192];
	struct net_device *dev;
	struct fib_table *tb;
	struct fib_config net_cfg, gw_cfg;
	char line[160], text[128];
	long n, m;

	if (!fx_proc_mounted(t))
		return;
	dev = tdev_register(t, "fibp%d");
	if (!dev)
		return;
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(dev), 0);
	tb = fib_new_table(&init_net, RT_TABLE_MAIN);
	rtnl_unlock();
	KTEST_ASSERT(t, tb != nullptr);

	net_cfg = fibt_cfg(fibt_ip(192, 168, 1, 0), 24, RTN_UNICAST);
	net_cfg.fc_oif = dev->ifindex;
	net_cfg.fc_table = RT_TABLE_MAIN;
	KTEST_EXPECT_EQ(t, fibt_insert(tb, net_cfg), 0);
	// The default route through a gateway on that network.
	gw_cfg = fibt_cfg(0, 0, RTN_UNICAST);
	gw_cfg.fc_gw = fibt_ip(192, 168, 1, 1);
	gw_cfg.fc_scope = RT_SCOPE_UNIVERSE;
	gw_cfg.fc_table = RT_TABLE_MAIN;
	KTEST_EXPECT_EQ(t, fibt_insert(tb, gw_cfg), 0);

	n = ktest_read_file(PROC_DIR "/net/route", whole, sizeof(whole));
	KTEST_EXPECT_GT(t, n, 0L);
	KTEST_EXPECT_EQ(t, n % 128, 0L);
	fx_route_line(line, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU"
			    "\tWindow\tIRTT");
	KTEST_EXPECT(t, strncmp(whole, line, 128) == 0);

	snprintf(text, sizeof(text), "%s\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0",
		 dev->name);
	fx_route_line(line, text);
	char *dflt = strstr(whole, line);
	KTEST_EXPECT_MSG(t, dflt != nullptr, "no default route line in:\n%s", whole);
	snprintf(text, sizeof(text), "%s\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0",
		 dev->name);
	fx_route_line(line, text);
	char *subnet = strstr(whole, line);
	KTEST_EXPECT_MSG(t, subnet != nullptr, "no subnet line in:\n%s", whole);
	// Key order: the default route first.
	KTEST_EXPECT(t, dflt && subnet && dflt < subnet);

	// Read in pieces that end inside lines, the listing is the same.
	static const size_t chunks[] = { 1, 50, 129, 300 };

	for (size_t chunk : chunks) {
		m = netkit_read_chunked(PROC_DIR "/net/route", pieces, sizeof(pieces), chunk);
		KTEST_EXPECT_MSG(t, m == n && memcmp(whole, pieces, n) == 0, "chunk %zu: %ld of %ld",
				 chunk, m, n);
	}

	n = ktest_read_file(PROC_DIR "/net/fib_trie", whole, sizeof(whole));
	KTEST_EXPECT_GT(t, n, 0L);
	KTEST_EXPECT(t, strstr(whole, "Main:\n") != nullptr);
	KTEST_EXPECT(t, strstr(whole, "|-- 192.168.1.0\n") != nullptr);
	KTEST_EXPECT(t, strstr(whole, "  /24 link UNICAST\n") != nullptr);
	KTEST_EXPECT(t, strstr(whole, "  /0 universe UNICAST\n") != nullptr);
	m = netkit_read_chunked(PROC_DIR "/net/fib_trie", pieces, sizeof(pieces), 37);
	KTEST_EXPECT(t, m == n && memcmp(whole, pieces, n) == 0);

	n = ktest_read_file(PROC_DIR "/net/fib_triestat", whole, sizeof(whole));
	KTEST_EXPECT_GT(t, n, 0L);
	KTEST_EXPECT(t, strncmp(whole,
				"Basic info: size of leaf: 32 bytes, size of tnode: 28 bytes.\n",
				61) == 0);
	KTEST_EXPECT(t, strstr(whole, "Main:\n\tAver depth:     ") != nullptr);
	KTEST_EXPECT(t, strstr(whole, "\nCounters:\n---------\ngets = ") != nullptr);
	KTEST_EXPECT(t, strstr(whole, "skipped node resize = ") != nullptr);

	KTEST_EXPECT_EQ(t, fibt_delete(tb, gw_cfg), 0);
	KTEST_EXPECT_EQ(t, fibt_delete(tb, net_cfg), 0);
	n = ktest_read_file(PROC_DIR "/net/route", whole, sizeof(whole));
	KTEST_EXPECT(t, strstr(whole, dev->name) == nullptr);
	tdev_unregister(dev);
}

KTEST_SUITE(fib_proc, KTEST_CASE(route_listing_and_trie_files));
