// /proc/net/if_inet6: the exact line of an address (digits, index, prefix length, scope, flags,
// name), and a file larger than one read buffer read in small uneven pieces, each address
// exactly once.
#include "addrconf_cfg_fixture.h"
#include "addrconf_fixture.h"

#define IF6_FILE AC_PROC "/net/if_inet6"

#define IF6_BUF_SIZE 32768
KTEST_BIG_STATIC(char, if6_buf, IF6_BUF_SIZE);

// The whole file, read fd-wise in pieces of chunk bytes; its length or the error.
static long if6_read(size_t chunk)
{
	return netkit_read_chunked(IF6_FILE, if6_buf, IF6_BUF_SIZE, chunk);
}

static void line_format(struct ktest *t)
{
	static const struct {
		const char *addr;
		int plen;
		u32 flags;
		const char *digits, *rest; // rest: prefix length, scope, flags
	} cases[] = {
		{ "fe80::1", 64, 0, "fe800000000000000000000000000001", "40 20 80" },
		{ "2001:db8::1", 48, ADDRF_NODAD, "20010db8000000000000000000000001", "30 00 82" },
		{ "fec0::5", 10, ADDRF_HOMEADDRESS, "fec00000000000000000000000000005", "0a 40 90" },
		{ "2001:db8:ff::abcd", 128, ADDRF_NOPREFIXROUTE, "20010db800ff0000000000000000abcd",
		  "80 00 80" },
	};
	struct net_device *dev = cfg_dev(t, "if6t%d");

	KTEST_ASSERT(t, dev != nullptr);
	KTEST_ASSERT(t, ac_proc_mounted(t));
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, cfg_add(dev, c.addr, c.plen, c.flags), 0);
		KTEST_EXPECT(t, cfg_settled(dev, c.addr));
	}
	// A deprecated address shows its flag too.
	KTEST_EXPECT_EQ(t, cfg_add(dev, "2001:db8:1::9", 64, 0, 1000, 0), 0);
	KTEST_EXPECT(t, cfg_settled(dev, "2001:db8:1::9"));

	long n = if6_read(4096);
	KTEST_ASSERT(t, n > 0);
	for (const auto &c : cases) {
		char want[80];

		snprintf(want, sizeof(want), "%s %02x %s %8s\n", c.digits, dev->ifindex, c.rest,
			 dev->name);
		KTEST_EXPECT_MSG(t, strstr(if6_buf, want) != nullptr, "no line \"%s\"", want);
	}
	char want[80];
	snprintf(want, sizeof(want), "20010db8000100000000000000000009 %02x 40 00 20 %8s\n",
		 dev->ifindex, dev->name);
	KTEST_EXPECT_MSG(t, strstr(if6_buf, want) != nullptr, "no line \"%s\"", want);

	// Every line has the same shape: 32 hex digits, four hex fields, a name in 8 columns. The
	// interface index takes two digits at least and more past 0xff (a long-running system
	// numbers its devices that high).
	int lines = 0;
	for (char *p = if6_buf; *p; lines++) {
		char *nl = strchr(p, '\n');

		KTEST_ASSERT(t, nl != nullptr);
		const char *f = p + 33;
		int w = 0;

		while (f + w < nl && ((f[w] >= '0' && f[w] <= '9') || (f[w] >= 'a' && f[w] <= 'f')))
			w++;
		KTEST_EXPECT_MSG(t, p[32] == ' ' && w >= 2 && nl - (f + w) >= 18 && f[w] == ' ' &&
					    f[w + 3] == ' ' && f[w + 6] == ' ' && f[w + 9] == ' ',
				 "line %d: \"%.*s\"", lines, (int)(nl - p), p);
		p = nl + 1;
	}
	KTEST_EXPECT(t, lines >= 5);
	tdev_unregister(dev);
	// Gone with the device.
	n = if6_read(4096);
	KTEST_EXPECT(t, n >= 0 && !strstr(if6_buf, "20010db8000100000000000000000009"));
}

// Several buffers' worth of addresses, read 61, 4000 and 16384 bytes at a time: each appears once,
// and the reads agree.
static void long_file(struct ktest *t)
{
	const int N = 300;
	struct net_device *dev = cfg_dev(t, "if6l%d");
	static u8 seen[300];
	char a[48];

	KTEST_ASSERT(t, dev != nullptr);
	KTEST_ASSERT(t, ac_proc_mounted(t));
	for (int i = 0; i < N; i++) {
		snprintf(a, sizeof(a), "2001:db8:9::%x", i + 1);
		KTEST_EXPECT_EQ(t, cfg_add(dev, a, 128, ADDRF_NOPREFIXROUTE), 0);
	}
	snprintf(a, sizeof(a), "2001:db8:9::%x", N);
	KTEST_EXPECT(t, cfg_settled(dev, a));

	KTEST_BIG(char, first, 32768);
	static const size_t chunks[] = { 61, 4000, 16384 };
	for (size_t chunk : chunks) {
		long n = if6_read(chunk);

		KTEST_EXPECT_MSG(t, n > 0 && n < (long)IF6_BUF_SIZE - 1, "chunk %zu: %ld", chunk, n);
		if (n <= 0)
			break;
		memset(seen, 0, sizeof(seen));
		int bad = 0;
		for (char *p = if6_buf; *p;) {
			char *nl = strchr(p, '\n');

			if (!nl)
				break;
			if (!strncmp(p, "20010db8000900000000000000000", 29)) {
				unsigned long v = simple_strtoul(p + 29, nullptr, 16);

				if (v >= 1 && v <= (unsigned long)N)
					seen[v - 1]++;
				else
					bad++;
			}
			p = nl + 1;
		}
		KTEST_EXPECT_EQ(t, bad, 0);
		int once = 0;
		for (int i = 0; i < N; i++)
			once += seen[i] == 1;
		KTEST_EXPECT_MSG(t, once == N, "chunk %zu: %d of %d once", chunk, once, N);
		if (chunk == chunks[0])
			strcpy(first, if6_buf);
		else
			KTEST_EXPECT(t, !strcmp(first, if6_buf));
	}
	tdev_unregister(dev);
}

KTEST_SUITE(ip6_if_inet6, KTEST_CASE(line_format), KTEST_CASE(long_file));
