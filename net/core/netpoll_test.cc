// Netpoll against a test device that captures what its transmit routine is given and can be
// told to refuse: option strings with their exact messages, attaching and detaching with the
// errors of each step, the headers and checksums of sent datagrams, the bounded spin and the
// queue runner of a busy device, and the device lock that open and close take.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/netpoll.h>
#include <norvo/inetdevice.h>
#include <net/addrconf.h>
#include <norvo/etherdevice.h>
#include <norvo/checksum.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/workqueue.h>
#include <norvo/slab.h>
#include <norvo/bottom_half.h>
#include <net/rtnetlink.h>
#include "net_testkit.h"

// ---- the test device ----------------------------------------------------------------------------

// What the kit's device does not count itself.
struct npdev_priv {
	int polls, setups, cleanups;
	int setup_err;
};

static struct npdev_priv *npdev_priv(struct net_device *dev)
{
	return (struct npdev_priv *)netkit_extra(dev);
}

static void npdev_poll_controller(struct net_device *dev)
{
	npdev_priv(dev)->polls++;
}

static int npdev_netpoll_setup(struct net_device *dev, struct netpoll_info *)
{
	npdev_priv(dev)->setups++;
	return npdev_priv(dev)->setup_err;
}

static void npdev_netpoll_cleanup(struct net_device *dev)
{
	npdev_priv(dev)->cleanups++;
}

static const struct net_device_ops npdev_ops = {
	.ndo_start_xmit = netkit_xmit,
	.ndo_poll_controller = npdev_poll_controller,
	.ndo_netpoll_setup = npdev_netpoll_setup,
	.ndo_netpoll_cleanup = npdev_netpoll_cleanup,
};

static const struct net_device_ops npdev_nopoll_ops = {
	.ndo_start_xmit = netkit_xmit,
};

static const u8 npdev_mac[ETH_ALEN] = { 0x02, 0x00, 0x5e, 0x20, 0x00, 0x07 };
static const u8 peer_mac[ETH_ALEN] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };

// The kit's device keeping every frame; the cases count the frames the driver is given and
// choose the device's addresses.
static struct net_device *npdev_register(struct ktest *t, const struct net_device_ops *ops,
					 bool up)
{
	struct netkit_dev_cfg cfg;

	cfg.name = "np%d";
	cfg.ops = ops;
	cfg.extra = sizeof(struct npdev_priv);
	cfg.mac = npdev_mac;
	cfg.keep = true;
	cfg.ipv6_off = true;
	cfg.up = up;
	return netkit_dev_register(t, cfg);
}

static void npdev_unregister(struct net_device *dev)
{
	netkit_dev_unregister(dev);
}

static void np_init(struct netpoll *np, struct net_device *dev, bool ipv6)
{
	memset(np, 0, sizeof(*np));
	np->name = "nptest";
	if (dev)
		strlcpy(np->dev_name, dev->name, IFNAMSIZ);
	np->ipv6 = ipv6;
	np->local_port = 6665;
	np->remote_port = 6666;
	if (ipv6) {
		in6_pton("fd00::1", -1, np->local_ip.in6.s6_addr, -1, nullptr);
		in6_pton("fd00::2", -1, np->remote_ip.in6.s6_addr, -1, nullptr);
	} else {
		np->local_ip.ip = htonl(0x0a000001);
		np->remote_ip.ip = htonl(0x0a000002);
	}
	memcpy(np->remote_mac, peer_mac, ETH_ALEN);
}

// The log records since r, compared line by line with want (level 6 unless given).
static void expect_log(struct ktest *t, struct ktest_log *r, const char *const *want, int n,
		       int level = 6)
{
	char line[160];
	int lvl, i = 0;

	while (ktest_log_next(r, line, sizeof(line), &lvl)) {
		if (strncmp(line, "netpoll: ", 9))
			continue;
		KTEST_EXPECT_MSG(t, i < n && !strcmp(line, want[i]) && lvl == level,
				 "line %d: \"%s\" (level %d), expected \"%s\"", i, line, lvl,
				 i < n ? want[i] : "nothing");
		i++;
	}
	KTEST_EXPECT_MSG(t, i == n, "%d netpoll lines, expected %d", i, n);
}

// ---- options --------------------------------------------------------------------------------------

static void option_strings(struct ktest *t)
{
	static const char *const full[] = {
		"netpoll: nptest: local port 1234",
		"netpoll: nptest: local IPv4 address 10.0.0.1",
		"netpoll: nptest: interface 'eth1'",
		"netpoll: nptest: remote port 514",
		"netpoll: nptest: remote IPv4 address 10.0.0.9",
		"netpoll: nptest: remote ethernet address 00:11:22:33:44:55",
	};
	static const char *const kept[] = {
		"netpoll: nptest: local port 6665",
		"netpoll: nptest: local IPv4 address 192.168.1.1",
		"netpoll: nptest: interface 'old0'",
		"netpoll: nptest: remote port 6666",
		"netpoll: nptest: remote IPv4 address 10.9.8.7",
		"netpoll: nptest: remote ethernet address aa:bb:cc:dd:ee:ff",
	};
	static const char *const v6[] = {
		"netpoll: nptest: local port 6665",
		"netpoll: nptest: local IPv6 address fd00::1",
		"netpoll: nptest: interface 'abcdefghijklmno'",
		"netpoll: nptest: remote port 6666",
		"netpoll: nptest: remote IPv6 address fd00::2",
		"netpoll: nptest: remote ethernet address aa:bb:cc:dd:ee:ff",
	};
	static const char *const mixed[] = { "netpoll: nptest: couldn't parse config at 'fd00::2'!" };
	static const char *const blank[] = { "netpoll: nptest: warning: whitespace is not allowed",
					     "netpoll: nptest: couldn't parse config at ' 514'!" };
	static const char *const noslash[] = {
		"netpoll: nptest: couldn't parse config at '10.0.0.9'!" };
	static const char *const badport[] = { "netpoll: nptest: couldn't parse config at '70000'!" };
	static const char *const badmac[] = { "netpoll: nptest: couldn't parse config at '00:11:zz'!" };
	static const char *const noat[] = { "netpoll: nptest: couldn't parse config at '10.0.0.1'!" };
	static const char *const badaddr[] = { "netpoll: nptest: couldn't parse config at '10.0.0'!" };
	static const struct {
		const char *opt;
		int ret;
		const char *const *lines;
		int nlines;
	} cases[] = {
		{ "1234@10.0.0.1/eth1,514@10.0.0.9/00:11:22:33:44:55", 0, full, 6 },
		{ "@/,@10.9.8.7/", 0, kept, 6 },
		{ "@fd00::1/abcdefghijklmnopq,@fd00::2/", 0, v6, 6 },
		{ "@10.0.0.1/,@fd00::2/", -1, mixed, 1 },
		{ "1@10.0.0.1/eth0, 514@10.0.0.9/", -1, blank, 2 },
		{ "1@10.0.0.1/eth0,514@10.0.0.9", -1, noslash, 1 },
		{ "70000@/,@10.0.0.9/", -1, badport, 1 },
		{ "@/,@10.0.0.9/00:11:zz", -1, badmac, 1 },
		{ "10.0.0.1", -1, noat, 1 },
		{ "@/,@10.0.0/", -1, badaddr, 1 },
	};

	for (const auto &c : cases) {
		struct netpoll np;
		struct ktest_log log;
		char opt[80];

		memset(&np, 0, sizeof(np));
		np.name = "nptest";
		np.local_port = 6665;
		np.remote_port = 6666;
		np.local_ip.ip = htonl(0xc0a80101);
		strlcpy(np.dev_name, "old0", sizeof(np.dev_name));
		memset(np.remote_mac, 0, ETH_ALEN);
		static const u8 old_mac[ETH_ALEN] = { 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
		memcpy(np.remote_mac, old_mac, ETH_ALEN);
		strlcpy(opt, c.opt, sizeof(opt));

		ktest_log_start(&log);
		int ret = netpoll_parse_options(&np, opt);
		KTEST_EXPECT_MSG(t, ret == c.ret, "\"%s\": %d", c.opt, ret);
		expect_log(t, &log, c.lines, c.nlines);
	}

	// The fields themselves, for the string that sets them all.
	struct netpoll np;
	char opt[] = "1234@10.0.0.1/eth1,514@10.0.0.9/00:11:22:33:44:55";

	memset(&np, 0, sizeof(np));
	np.name = "nptest";
	KTEST_ASSERT(t, netpoll_parse_options(&np, opt) == 0);
	KTEST_EXPECT_EQ(t, np.local_port, 1234);
	KTEST_EXPECT_EQ(t, np.remote_port, 514);
	KTEST_EXPECT_EQ(t, np.local_ip.ip, htonl(0x0a000001));
	KTEST_EXPECT_EQ(t, np.remote_ip.ip, htonl(0x0a000009));
	KTEST_EXPECT_STREQ(t, np.dev_name, "eth1");
	KTEST_EXPECT(t, !np.ipv6);
	KTEST_EXPECT_MEMEQ(t, np.remote_mac, peer_mac, ETH_ALEN);
}

// ---- attaching ----------------------------------------------------------------------------------

static void setup_errors(struct ktest *t)
{
	struct net_device *nopoll = npdev_register(t, &npdev_nopoll_ops, true);
	struct net_device *dev = npdev_register(t, &npdev_ops, true);
	struct ktest_log log;
	struct netpoll np;

	KTEST_ASSERT(t, nopoll && dev);

	np_init(&np, nullptr, false);
	strlcpy(np.dev_name, "nosuch0", IFNAMSIZ);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, netpoll_setup(&np), -ENODEV);
	static const char *const missing[] = { "netpoll: nptest: nosuch0 doesn't exist, aborting" };
	expect_log(t, &log, missing, 1, 3);

	// No polling entry: refused, and the device keeps no netpoll state or extra reference.
	int refs = netdev_refcnt_read(nopoll);
	np_init(&np, nopoll, false);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, netpoll_setup(&np), -ENOTSUPP);
	char want[80];
	snprintf(want, sizeof(want), "netpoll: nptest: %s doesn't support polling, aborting",
		 nopoll->name);
	const char *const nosupport[] = { want };
	expect_log(t, &log, nosupport, 1, 3);
	KTEST_EXPECT(t, nopoll->npinfo == nullptr);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(nopoll), refs);
	// The record is not attached: a clean-up releases nothing.
	KTEST_EXPECT(t, np.dev == nullptr);
	netpoll_cleanup(&np);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(nopoll), refs);

	// Marked as not supporting netpoll: the same.
	refs = netdev_refcnt_read(dev);
	dev->priv_flags |= IFF_DISABLE_NETPOLL;
	np_init(&np, dev, false);
	KTEST_EXPECT_EQ(t, netpoll_setup(&np), -ENOTSUPP);
	dev->priv_flags &= ~IFF_DISABLE_NETPOLL;
	KTEST_EXPECT(t, dev->npinfo == nullptr);

	// The driver's own set-up fails: its error, and no state left behind.
	npdev_priv(dev)->setup_err = -EIO;
	np_init(&np, dev, false);
	KTEST_EXPECT_EQ(t, netpoll_setup(&np), -EIO);
	npdev_priv(dev)->setup_err = 0;
	KTEST_EXPECT(t, dev->npinfo == nullptr);
	KTEST_EXPECT_EQ(t, npdev_priv(dev)->setups, 1);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);

	// A slave of another device.
	struct net_device *master = npdev_register(t, &npdev_ops, true);
	KTEST_ASSERT(t, master != nullptr);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, netdev_master_upper_dev_link(dev, master), 0);
	rtnl_unlock();
	np_init(&np, dev, false);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, netpoll_setup(&np), -EBUSY);
	snprintf(want, sizeof(want), "netpoll: nptest: %s is a slave device, aborting", dev->name);
	expect_log(t, &log, nosupport, 1, 3);
	rtnl_lock();
	netdev_upper_dev_unlink(dev, master);
	rtnl_unlock();
	npdev_unregister(master);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);

	npdev_unregister(nopoll);
	npdev_unregister(dev);
}

// Without a local address the device's own is taken: the first IPv4 one, or the first IPv6 one
// that is not link-local.
static void setup_local_address(struct ktest *t)
{
	struct net_device *dev = npdev_register(t, &npdev_ops, true);
	struct ktest_log log;
	struct netpoll np;
	char want[80];
	const char *const lines[] = { want };

	KTEST_ASSERT(t, dev != nullptr);
	// Every setup below, failed or cleaned up, leaves the device's references as they were.
	int refs = netdev_refcnt_read(dev);

	for (int ipv6 = 0; ipv6 < 2; ipv6++) {
		np_init(&np, dev, ipv6);
		memset(&np.local_ip, 0, sizeof(np.local_ip));
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, netpoll_setup(&np), -EDESTADDRREQ);
		snprintf(want, sizeof(want), "netpoll: nptest: no %s address for %s, aborting",
			 ipv6 ? "IPv6" : "IP", dev->name);
		expect_log(t, &log, lines, 1, 3);
		KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);
	}

	struct in_ifaddr second = {}, first = {};
	second.ifa_local = htonl(0x0a000063);
	first.ifa_next = &second;
	first.ifa_local = htonl(0x0a010203);
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	in_dev->ifa_list = &first;
	np_init(&np, dev, false);
	np.local_ip.ip = 0;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, netpoll_setup(&np), 0);
	KTEST_EXPECT_EQ(t, np.local_ip.ip, htonl(0x0a010203));
	strlcpy(want, "netpoll: nptest: local IP 10.1.2.3", sizeof(want));
	expect_log(t, &log, lines, 1);
	netpoll_cleanup(&np);
	in_dev->ifa_list = nullptr;
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);

	// The addresses go on the device's own IPv6 record, which is empty with IPv6 off.
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct inet6_ifaddr link = {}, global = {};
	KTEST_ASSERT(t, idev != nullptr);
	KTEST_ASSERT(t, list_empty(&idev->addr_list));
	in6_pton("fe80::1", -1, link.addr.s6_addr, -1, nullptr);
	in6_pton("2001:db8::5", -1, global.addr.s6_addr, -1, nullptr);
	write_lock_bh(&idev->lock);
	list_add_tail(&link.if_list, &idev->addr_list);
	list_add_tail(&global.if_list, &idev->addr_list);
	write_unlock_bh(&idev->lock);
	np_init(&np, dev, true);
	memset(&np.local_ip, 0, sizeof(np.local_ip));
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, netpoll_setup(&np), 0);
	KTEST_EXPECT_MEMEQ(t, np.local_ip.in6.s6_addr, global.addr.s6_addr, 16);
	strlcpy(want, "netpoll: nptest: local IPv6 2001:db8::5", sizeof(want));
	expect_log(t, &log, lines, 1);
	netpoll_cleanup(&np);
	write_lock_bh(&idev->lock);
	list_del(&link.if_list);
	list_del(&global.if_list);
	write_unlock_bh(&idev->lock);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);
	npdev_unregister(dev);
}

// A device that is down is opened; carrier reported at once is not trusted.
static void setup_opens_device(struct ktest *t)
{
	struct net_device *dev = npdev_register(t, &npdev_ops, false);
	struct ktest_log log;
	struct netpoll np;
	char want0[80], want1[80];
	const char *const lines[] = { want0, want1 };

	KTEST_ASSERT(t, dev != nullptr);
	np_init(&np, dev, false);
	snprintf(want0, sizeof(want0), "netpoll: nptest: device %s not up yet, forcing it",
		 dev->name);
	strlcpy(want1, "netpoll: nptest: carrier detect appears untrustworthy, waiting 4 seconds",
		sizeof(want1));
	unsigned long start = jiffies;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, netpoll_setup(&np), 0);
	KTEST_EXPECT(t, netif_running(dev));
	KTEST_EXPECT_GE(t, (long)(jiffies - start), 4 * HZ);
	// The first line is information, the second a notice.
	char line[160];
	int lvl, n = 0;
	while (ktest_log_next(&log, line, sizeof(line), &lvl)) {
		if (strncmp(line, "netpoll: ", 9))
			continue;
		KTEST_EXPECT_MSG(t, n < 2 && !strcmp(line, lines[n]) && lvl == (n ? 5 : 6),
				 "\"%s\" level %d", line, lvl);
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 2);
	netpoll_cleanup(&np);
	npdev_unregister(dev);
}

// ---- sending ------------------------------------------------------------------------------------

static void send_one(struct netpoll *np, const char *msg, int len)
{
	netpoll_send_udp(np, msg, len);
}

// The frame of one datagram, header by header, with both checksums verified.
static void check_frame(struct ktest *t, struct netpoll *np, struct sk_buff *skb, const u8 *msg,
			int len, u16 *ip_id)
{
	const u8 *f = skb->data;
	int ip_hlen = np->ipv6 ? 40 : 20;
	const u8 *ip = f + ETH_HLEN, *udp = ip + ip_hlen;

	KTEST_ASSERT(t, (int)skb->len == ETH_HLEN + ip_hlen + 8 + len);
	KTEST_EXPECT_MEMEQ(t, f, peer_mac, ETH_ALEN);
	KTEST_EXPECT_MEMEQ(t, f + ETH_ALEN, npdev_mac, ETH_ALEN);
	__be16 type = htons(np->ipv6 ? ETH_P_IPV6 : ETH_P_IP);
	KTEST_EXPECT_MEMEQ(t, f + 12, &type, 2);
	KTEST_EXPECT_EQ(t, skb->protocol, type);
	KTEST_EXPECT(t, skb->dev == np->dev);

	if (np->ipv6) {
		static const u8 head[8] = { 0x60, 0, 0, 0, 0, 0, 17, 32 };
		u8 want[8];

		memcpy(want, head, 8);
		want[4] = (u8)((8 + len) >> 8);
		want[5] = (u8)(8 + len);
		KTEST_EXPECT_MEMEQ(t, ip, want, 8);
		KTEST_EXPECT_MEMEQ(t, ip + 8, np->local_ip.in6.s6_addr, 16);
		KTEST_EXPECT_MEMEQ(t, ip + 24, np->remote_ip.in6.s6_addr, 16);
		KTEST_EXPECT_EQ(t, csum_ipv6_magic(&np->local_ip.in6, &np->remote_ip.in6, 8 + len, 17,
						   csum_partial(udp, 8 + len, 0)), 0);
	} else {
		KTEST_EXPECT_EQ(t, ip[0], 0x45);
		KTEST_EXPECT_EQ(t, ip[1], 0);
		KTEST_EXPECT_EQ(t, (ip[2] << 8) | ip[3], 28 + len);
		*ip_id = (u16)((ip[4] << 8) | ip[5]);
		KTEST_EXPECT_EQ(t, (ip[6] << 8) | ip[7], 0);
		KTEST_EXPECT_EQ(t, ip[8], 64);
		KTEST_EXPECT_EQ(t, ip[9], 17);
		KTEST_EXPECT_MEMEQ(t, ip + 12, &np->local_ip.ip, 4);
		KTEST_EXPECT_MEMEQ(t, ip + 16, &np->remote_ip.ip, 4);
		KTEST_EXPECT_EQ(t, ip_fast_csum(ip, 5), 0);
		KTEST_EXPECT_EQ(t, csum_tcpudp_magic(np->local_ip.ip, np->remote_ip.ip, 8 + len, 17,
						     csum_partial(udp, 8 + len, 0)), 0);
	}
	KTEST_EXPECT_EQ(t, (udp[0] << 8) | udp[1], np->local_port);
	KTEST_EXPECT_EQ(t, (udp[2] << 8) | udp[3], np->remote_port);
	KTEST_EXPECT_EQ(t, (udp[4] << 8) | udp[5], 8 + len);
	KTEST_EXPECT_NE(t, (udp[6] << 8) | udp[7], 0);
	KTEST_EXPECT_MEMEQ(t, udp + 8, msg, len);
}

static void udp_datagrams(struct ktest *t)
{
	struct net_device *dev = npdev_register(t, &npdev_ops, true);
	struct npdev_priv *p;
	struct netpoll np;
	static const char msg[] = "kernel: hello over netpoll\n";

	KTEST_ASSERT(t, dev != nullptr);
	p = npdev_priv(dev);
	for (int ipv6 = 0; ipv6 < 2; ipv6++) {
		u16 ids[2] = {};

		np_init(&np, dev, ipv6);
		KTEST_ASSERT(t, netpoll_setup(&np) == 0);
		KTEST_EXPECT_EQ(t, p->setups, 1);
		for (int i = 0; i < 2; i++) {
			// An odd length, then one that needs the pool's full size.
			static char big[1460];
			const char *m = i ? big : msg;
			int len = i ? (int)sizeof(big) : (int)sizeof(msg) - 1;

			memset(big, 'x', sizeof(big));
			send_one(&np, m, len);
			struct sk_buff *skb = netkit_take(dev);
			KTEST_ASSERT(t, skb != nullptr);
			check_frame(t, &np, skb, (const u8 *)m, len, &ids[i]);
			kfree_skb(skb);
		}
		if (!ipv6)
			KTEST_EXPECT_EQ(t, (u16)(ids[1] - ids[0]), 1);
		netpoll_cleanup(&np);
		KTEST_EXPECT_EQ(t, p->cleanups, 1);
		KTEST_EXPECT(t, dev->npinfo == nullptr && np.dev == nullptr);
		p->setups = p->cleanups = 0;
	}
	npdev_unregister(dev);
}

// A UDP checksum that comes out as 0 is sent as 0xffff (0 means "none" on the wire).
static void udp_checksum_zero(struct ktest *t)
{
	struct net_device *dev = npdev_register(t, &npdev_ops, true);
	struct netpoll np;
	u8 msg[16] = { 'z', 'e', 'r', 'o' };
	u8 hdr[8 + sizeof(msg)];

	KTEST_ASSERT(t, dev != nullptr);
	np_init(&np, dev, false);
	KTEST_ASSERT(t, netpoll_setup(&np) == 0);
	// The checksum with the last word 0 is exactly the word that makes the sum all ones.
	hdr[0] = np.local_port >> 8;
	hdr[1] = (u8)np.local_port;
	hdr[2] = np.remote_port >> 8;
	hdr[3] = (u8)np.remote_port;
	hdr[4] = 0;
	hdr[5] = sizeof(hdr);
	hdr[6] = hdr[7] = 0;
	memcpy(hdr + 8, msg, sizeof(msg));
	__sum16 c = csum_tcpudp_magic(np.local_ip.ip, np.remote_ip.ip, sizeof(hdr), 17,
				      csum_partial(hdr, sizeof(hdr), 0));
	memcpy(msg + sizeof(msg) - 2, &c, 2);

	send_one(&np, (const char *)msg, sizeof(msg));
	struct sk_buff *skb = netkit_take(dev);
	KTEST_ASSERT(t, skb != nullptr);
	const u8 *udp = skb->data + ETH_HLEN + 20;
	KTEST_EXPECT_EQ(t, (udp[6] << 8) | udp[7], 0xffff);
	kfree_skb(skb);
	netpoll_cleanup(&np);
	npdev_unregister(dev);
}

static bool wait_frames(struct net_device *dev, unsigned int n)
{
	for (int i = 0; i < 2000 && (unsigned int)netkit_count(dev) < n; i++)
		msleep(1);
	return (unsigned int)netkit_count(dev) == n;
}

// A busy driver gets one tick of tries (80, each followed by a poll), then the queue runner
// retries every 0.1 s until the driver takes the packet.
static void busy_device_retries(struct ktest *t)
{
	struct net_device *dev = npdev_register(t, &npdev_ops, true);
	struct npdev_priv *p;
	struct netpoll np;

	KTEST_ASSERT(t, dev != nullptr);
	p = npdev_priv(dev);
	np_init(&np, dev, false);
	KTEST_ASSERT(t, netpoll_setup(&np) == 0);
	netkit(dev)->busy = 83;
	netkit(dev)->tx_calls = p->polls = 0;
	unsigned long start = jiffies;
	struct sk_buff_head *txq = &dev->npinfo->txq;
	unsigned long flags;

	// Nothing runs the queue until interrupts are back on here.
	local_irq_save(flags);
	netpoll_send_udp(&np, "busy", 4);
	int direct_calls = netkit(dev)->tx_calls, direct_polls = p->polls;
	unsigned int queued = skb_queue_len(txq);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, direct_calls, 80);
	KTEST_EXPECT_EQ(t, direct_polls, 80);
	KTEST_EXPECT_EQ(t, queued, 1u);
	KTEST_EXPECT(t, wait_frames(dev, 1));
	KTEST_EXPECT_EQ(t, netkit(dev)->tx_calls, 84);
	KTEST_EXPECT_EQ(t, p->polls, 80);
	KTEST_EXPECT_GE(t, (long)(jiffies - start), 3 * (HZ / 10));
	netpoll_cleanup(&np);
	npdev_unregister(dev);
}

// While a packet waits in the queue, later ones go behind it without trying the driver, so
// the messages arrive in order; a device that is down takes nothing.
static void queued_order_and_stopped_device(struct ktest *t)
{
	struct net_device *dev = npdev_register(t, &npdev_ops, true);
	struct npdev_priv *p;
	struct netpoll np;

	KTEST_ASSERT(t, dev != nullptr);
	p = npdev_priv(dev);
	np_init(&np, dev, false);
	KTEST_ASSERT(t, netpoll_setup(&np) == 0);

	netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
	netkit(dev)->tx_calls = p->polls = 0;
	netpoll_send_udp(&np, "first", 5);
	KTEST_EXPECT_EQ(t, netkit(dev)->tx_calls, 0);
	KTEST_EXPECT_EQ(t, p->polls, 80);
	netpoll_send_udp(&np, "second", 6);
	KTEST_EXPECT_EQ(t, p->polls, 80);
	KTEST_EXPECT_EQ(t, netkit(dev)->tx_calls, 0);
	netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
	KTEST_EXPECT(t, wait_frames(dev, 2));
	static const char *const order[] = { "first", "second" };
	for (const char *want : order) {
		struct sk_buff *skb = netkit_take(dev);

		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_MEMEQ(t, skb->data + skb->len - strlen(want), want, strlen(want));
		kfree_skb(skb);
	}

	// Down: the packet is dropped at once, and nothing is queued.
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	netkit(dev)->tx_calls = 0;
	netpoll_send_udp(&np, "lost", 4);
	KTEST_EXPECT_EQ(t, netkit(dev)->tx_calls, 0);
	KTEST_EXPECT_EQ(t, skb_queue_len(&dev->npinfo->txq), 0u);
	netpoll_cleanup(&np);
	npdev_unregister(dev);
}

// A tag carried beside the packet goes into the frame behind the addresses when the device
// cannot insert that kind of tag itself, without the tag-present marker.
static void vlan_tags(struct ktest *t)
{
	static const struct {
		u16 proto;
		bool hw_ctag;
		bool inserted;
	} cases[] = {
		{ ETH_P_8021Q, false, true },
		{ ETH_P_8021AD, false, true },
		{ ETH_P_8021Q, true, false },
		{ ETH_P_8021AD, true, true },
	};
	struct net_device *dev = npdev_register(t, &npdev_ops, true);
	struct netpoll np;

	KTEST_ASSERT(t, dev != nullptr);
	np_init(&np, dev, false);
	KTEST_ASSERT(t, netpoll_setup(&np) == 0);
	for (const auto &c : cases) {
		static const u8 body[18] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x5e,
					     0x20, 0x00, 0x07, 0x08, 0x00, 'd', 'a', 't', 'a' };
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

		KTEST_ASSERT(t, skb != nullptr);
		skb_reserve(skb, 32);
		memcpy(skb_put(skb, sizeof(body)), body, sizeof(body));
		skb_reset_mac_header(skb);
		skb->dev = dev;
		skb->protocol = htons(ETH_P_IP);
		skb->vlan_proto = htons(c.proto);
		skb->vlan_tci = VLAN_TAG_PRESENT | 0x0123;
		if (c.hw_ctag)
			dev->features |= NETIF_F_HW_VLAN_CTAG_TX;
		else
			dev->features &= ~NETIF_F_HW_VLAN_CTAG_TX;
		netpoll_send_skb(&np, skb);

		skb = netkit_take(dev);
		KTEST_ASSERT(t, skb != nullptr);
		if (c.inserted) {
			const u8 tag[4] = { (u8)(c.proto >> 8), (u8)c.proto, 0x01, 0x23 };

			KTEST_EXPECT_EQ(t, skb->len, sizeof(body) + 4);
			KTEST_EXPECT_MEMEQ(t, skb->data, body, 12);
			KTEST_EXPECT_MSG(t, !memcmp(skb->data + 12, tag, 4),
					 "proto %#x: tag %02x%02x %02x%02x", c.proto, skb->data[12],
					 skb->data[13], skb->data[14], skb->data[15]);
			KTEST_EXPECT_MEMEQ(t, skb->data + 16, body + 12, sizeof(body) - 12);
			KTEST_EXPECT(t, !skb_vlan_tag_present(skb));
		} else {
			KTEST_EXPECT_EQ(t, skb->len, sizeof(body));
			KTEST_EXPECT_MEMEQ(t, skb->data, body, sizeof(body));
			KTEST_EXPECT_EQ(t, skb->vlan_tci, VLAN_TAG_PRESENT | 0x0123);
		}
		kfree_skb(skb);
	}
	dev->features &= ~NETIF_F_HW_VLAN_CTAG_TX;
	netpoll_cleanup(&np);
	npdev_unregister(dev);
}

// Sent from inside the device's own poll on this CPU, a packet does not re-enter the driver:
// it waits for the queue runner.
static void no_recursion_from_poll(struct ktest *t)
{
	struct net_device *dev = npdev_register(t, &npdev_ops, true);
	struct napi_struct napi;
	struct npdev_priv *p;
	struct netpoll np;
	unsigned long flags;

	KTEST_ASSERT(t, dev != nullptr);
	p = npdev_priv(dev);
	np_init(&np, dev, false);
	KTEST_ASSERT(t, netpoll_setup(&np) == 0);
	netif_napi_add(dev, &napi, nullptr, 16);
	clear_bit(NAPI_STATE_SCHED, &napi.state);
	netkit(dev)->tx_calls = p->polls = 0;

	local_irq_save(flags);
	napi.poll_owner = (int)smp_processor_id();
	netpoll_send_udp(&np, "inner", 5);
	int calls = netkit(dev)->tx_calls, polls = p->polls;
	napi.poll_owner = -1;
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, calls, 0);
	KTEST_EXPECT_EQ(t, polls, 0);
	KTEST_EXPECT(t, wait_frames(dev, 1));
	KTEST_EXPECT_EQ(t, netkit(dev)->tx_calls, 1);

	netif_napi_del(&napi);
	netpoll_cleanup(&np);
	npdev_unregister(dev);
}

// ---- polling and detaching ----------------------------------------------------------------------

static int napi_budget_seen, napi_polls;
static bool napi_npsvc_seen;

static int np_napi_poll(struct napi_struct *n, int budget)
{
	napi_polls++;
	napi_budget_seen = budget;
	napi_npsvc_seen = test_bit(NAPI_STATE_NPSVC, &n->state);
	return 0;
}

// Polling calls the controller and every scheduled context with a zero budget, marked as
// netpoll's; while open or close holds the device lock nothing is polled.
static void polling(struct ktest *t)
{
	struct net_device *dev = npdev_register(t, &npdev_ops, true);
	struct napi_struct napi;
	struct netpoll np;
	struct npdev_priv *p;

	KTEST_ASSERT(t, dev != nullptr);
	p = npdev_priv(dev);
	np_init(&np, dev, false);
	KTEST_ASSERT(t, netpoll_setup(&np) == 0);
	netif_napi_add(dev, &napi, np_napi_poll, 16);
	napi_polls = 0;
	napi_budget_seen = -1;
	p->polls = 0;

	// Scheduled (netif_napi_add leaves the bit set until the driver enables it).
	local_bh_disable();
	netpoll_poll_dev(dev);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, p->polls, 1);
	KTEST_EXPECT_EQ(t, napi_polls, 1);
	KTEST_EXPECT_EQ(t, napi_budget_seen, 0);
	KTEST_EXPECT(t, napi_npsvc_seen);
	KTEST_EXPECT(t, !test_bit(NAPI_STATE_NPSVC, &napi.state));

	// Not scheduled: only the controller.
	clear_bit(NAPI_STATE_SCHED, &napi.state);
	local_bh_disable();
	netpoll_poll_dev(dev);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, p->polls, 2);
	KTEST_EXPECT_EQ(t, napi_polls, 1);

	// Open or close in progress.
	netpoll_poll_disable(dev);
	local_bh_disable();
	netpoll_poll_dev(dev);
	local_bh_enable();
	netpoll_poll_enable(dev);
	KTEST_EXPECT_EQ(t, p->polls, 2);

	// A close and an open release the lock again.
	rtnl_lock();
	dev_close(dev);
	KTEST_EXPECT_EQ(t, dev_open(dev), 0);
	rtnl_unlock();
	local_bh_disable();
	netpoll_poll_dev(dev);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, p->polls, 3);

	netif_napi_del(&napi);
	netpoll_cleanup(&np);
	npdev_unregister(dev);
}

// Records share the device's state; it goes with the last of them.
static void shared_state_and_async_detach(struct ktest *t)
{
	struct net_device *dev = npdev_register(t, &npdev_ops, true);
	struct npdev_priv *p;
	struct netpoll a, b;

	KTEST_ASSERT(t, dev != nullptr);
	p = npdev_priv(dev);
	int refs = netdev_refcnt_read(dev);
	np_init(&a, dev, false);
	np_init(&b, dev, false);
	KTEST_ASSERT(t, netpoll_setup(&a) == 0);
	struct netpoll_info *ni = dev->npinfo;
	KTEST_ASSERT(t, netpoll_setup(&b) == 0);
	KTEST_EXPECT(t, dev->npinfo == ni);
	KTEST_EXPECT_EQ(t, atomic_read(&ni->refcnt), 2);
	KTEST_EXPECT(t, ni->netpoll == &b);
	KTEST_EXPECT_EQ(t, p->setups, 1);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs + 2);

	netpoll_cleanup(&a);
	KTEST_EXPECT(t, dev->npinfo == ni);
	KTEST_EXPECT_EQ(t, atomic_read(&ni->refcnt), 1);
	KTEST_EXPECT_EQ(t, p->cleanups, 0);
	// The remaining record still sends.
	netpoll_send_udp(&b, "still", 5);
	KTEST_EXPECT_EQ(t, netkit_count(dev), 1);
	netpoll_cleanup(&b);
	KTEST_EXPECT(t, dev->npinfo == nullptr);
	KTEST_EXPECT_EQ(t, p->cleanups, 1);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);

	// Asynchronous detach: the work detaches and frees the record.
	struct netpoll *np = (struct netpoll *)kmalloc(sizeof(*np), GFP_KERNEL);
	KTEST_ASSERT(t, np != nullptr);
	np_init(np, dev, false);
	KTEST_ASSERT(t, netpoll_setup(np) == 0);
	KTEST_EXPECT(t, dev->npinfo != nullptr);
	__netpoll_free_async(np);
	flush_scheduled_work();
	KTEST_EXPECT(t, dev->npinfo == nullptr);
	KTEST_EXPECT_EQ(t, p->cleanups, 2);
	// The asynchronous path leaves the device reference to its owner, as the record's user
	// took it through netpoll_setup.
	dev_put(dev);
	npdev_unregister(dev);
}

KTEST_SUITE(netpoll, KTEST_CASE(option_strings), KTEST_CASE(setup_errors),
	    KTEST_CASE(setup_local_address), KTEST_CASE(setup_opens_device),
	    KTEST_CASE(udp_datagrams), KTEST_CASE(udp_checksum_zero), KTEST_CASE(busy_device_retries),
	    KTEST_CASE(queued_order_and_stopped_device), KTEST_CASE(vlan_tags),
	    KTEST_CASE(no_recursion_from_poll), KTEST_CASE(polling),
	    KTEST_CASE(shared_state_and_async_detach));
