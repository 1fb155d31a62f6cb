// The Mobility Header filter of raw IPv6 sockets and the route-optimisation state checks of
// the two Mobile IPv6 transform types.
#include <norvo/ktest.h>
#include <net/xfrm_path.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include "../ipv4/lo_fixture.h"

// ::1 to ::1 with a Mobility Header of (hdrlen + 1) * 8 bytes (or only `len` bytes of it).
static struct sk_buff *mt_mh(u8 proto, u8 hdrlen, u8 type, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	struct ipv6hdr *ip6;
	u8 *mh;

	if (!skb)
		return NULL;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	ip6 = (struct ipv6hdr *)skb_put(skb, sizeof(*ip6));
	memset(ip6, 0, sizeof(*ip6));
	ip6->version = 6;
	ip6->nexthdr = IPPROTO_MH;
	ip6->hop_limit = 64;
	ip6->saddr = in6addr_loopback;
	ip6->daddr = in6addr_loopback;
	ip6->payload_len = htons((u16)len);
	skb_set_transport_header(skb, sizeof(*ip6));
	mh = (u8 *)skb_put(skb, len);
	memset(mh, 0, len);
	if (len > 0)
		mh[0] = proto;
	if (len > 1)
		mh[1] = hdrlen;
	if (len > 2)
		mh[2] = type;
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = init_net.loopback_dev;
	return skb;
}

static void mh_filter(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 proto, hdrlen, type;
		unsigned int len;
		int verdict;
	} cases[] = {
		{ "binding refresh request, hdrlen 0", NEXTHDR_NONE, 0, 0, 8, 0 },
		{ "binding update, hdrlen 1", NEXTHDR_NONE, 1, 5, 16, 0 },
		{ "binding update, hdrlen 0 (too short)", NEXTHDR_NONE, 0, 5, 8, -1 },
		{ "home test, hdrlen 1 (too short)", NEXTHDR_NONE, 1, 3, 16, -1 },
		{ "binding error, hdrlen 2", NEXTHDR_NONE, 2, 7, 24, 0 },
		{ "unknown type, hdrlen 0", NEXTHDR_NONE, 0, 42, 8, 0 },
		{ "payload protocol TCP", IPPROTO_TCP, 1, 5, 16, -1 },
		{ "header longer than the packet", NEXTHDR_NONE, 3, 5, 16, -1 },
		{ "fewer than 6 bytes", NEXTHDR_NONE, 0, 0, 4, -1 },
	};
	lo_guard lo;

	for (const auto &c : cases) {
		struct sk_buff *skb = mt_mh(c.proto, c.hdrlen, c.type, c.len);
		int verdict;

		KTEST_ASSERT(t, skb);
		local_bh_disable();
		verdict = mip6_mh_filter(nullptr, skb);
		local_bh_enable();
		KTEST_EXPECT_MSG(t, verdict == c.verdict, "%s: %d, expected %d", c.what, verdict,
				 c.verdict);
		kfree_skb(skb);
	}
}

// Route optimisation states carry no SPI and must be in route-optimisation mode; a good one
// gets the 24-byte header length.
static void ro_state_init(struct ktest *t)
{
	static const struct {
		u8 proto;
		__be32 spi;
		u8 mode;
		int err;
	} cases[] = {
		{ NEXTHDR_DEST, 0, XFRM_MODE_ROUTEOPTIMIZATION, 0 },
		{ NEXTHDR_ROUTING, 0, XFRM_MODE_ROUTEOPTIMIZATION, 0 },
		{ NEXTHDR_DEST, htonl(5), XFRM_MODE_ROUTEOPTIMIZATION, -EINVAL },
		{ NEXTHDR_ROUTING, htonl(5), XFRM_MODE_ROUTEOPTIMIZATION, -EINVAL },
		{ NEXTHDR_DEST, 0, XFRM_MODE_TRANSPORT, -EINVAL },
		{ NEXTHDR_ROUTING, 0, XFRM_MODE_TRANSPORT, -EINVAL },
	};

	for (const auto &c : cases) {
		const struct xfrm_type *type = xfrm_get_type(c.proto, AF_INET6);
		struct xfrm_state *x;

		KTEST_ASSERT(t, type);
		x = xfrm_state_alloc(&init_net);
		KTEST_ASSERT(t, x);
		x->id.proto = c.proto;
		x->id.spi = c.spi;
		x->props.mode = c.mode;
		x->props.family = AF_INET6;
		KTEST_EXPECT_EQ(t, type->init_state(x), c.err);
		if (!c.err)
			KTEST_EXPECT_EQ(t, x->props.header_len, 24);
		xfrm_put_type(type);
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
	}
}

KTEST_SUITE(mip6, KTEST_CASE(mh_filter), KTEST_CASE(ro_state_init));
