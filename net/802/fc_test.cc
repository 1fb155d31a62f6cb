// The Fibre Channel link layer: device defaults and the header builder's two forms.
#include <norvo/fcdevice.h>
#include <norvo/if_arp.h>
#include <norvo/if_ether.h>
#include "link_fixture.h"

static void fc_device_defaults(struct ktest *t)
{
	static const struct link_defaults want = {
		"fc%d", ARPHRD_IEEE802, 20, 2024, 100, IFF_BROADCAST, &fc_header_ops,
	};
	struct net_device *dev = alloc_fcdev(32);

	KTEST_ASSERT(t, dev);
	link_expect_defaults(t, dev, &want);
	KTEST_EXPECT(t, netdev_priv(dev) != nullptr);
	free_netdev(dev);
}

static void fc_headers(struct ktest *t)
{
	static const u8 llc_ip[8] = { 0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00 };
	static const u8 llc_arp[8] = { 0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x06 };
	static const struct {
		unsigned short type;
		const u8 *daddr, *saddr;
		int ret;
		const u8 *llc; // the LLC/SNAP part, or NULL for the address part alone
	} cases[] = {
		{ ETH_P_IP, link_peer, nullptr, 20, llc_ip },
		{ ETH_P_ARP, link_peer, link_src, 20, llc_arp },
		{ ETH_P_IPV6, link_peer, nullptr, 12, nullptr },
		{ ETH_P_IP, nullptr, nullptr, -20, llc_ip }, // to be resolved
		{ ETH_P_IPV6, nullptr, link_src, -12, nullptr },
	};
	struct net_device *dev = alloc_fcdev(0);

	KTEST_ASSERT(t, dev);
	memcpy(dev->dev_addr, link_own, 6);
	for (const auto &c : cases) {
		struct sk_buff *skb = link_payload(10);

		KTEST_ASSERT(t, skb);
		int ret = dev_hard_header(skb, dev, c.type, c.daddr, c.saddr, 10);
		int hlen = ret < 0 ? -ret : ret;

		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, skb->len, 10u + hlen);
		if (c.daddr)
			KTEST_EXPECT_MEMEQ(t, skb->data, c.daddr, 6);
		KTEST_EXPECT_MEMEQ(t, skb->data + 6, c.saddr ? c.saddr : link_own, 6);
		if (c.llc)
			KTEST_EXPECT_MEMEQ(t, skb->data + 12, c.llc, 8);
		KTEST_EXPECT_EQ(t, skb->data[hlen], 0x5A); // the payload follows at once
		kfree_skb(skb);
	}
	free_netdev(dev);
}

KTEST_SUITE(fc,
	    KTEST_CASE(fc_device_defaults),
	    KTEST_CASE(fc_headers));
