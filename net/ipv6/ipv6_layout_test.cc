// The bit-field layouts of the shared IPv6 records, checked against the bytes the wire and user
// space put there: a wrong bit-field order compiles cleanly and only shows as misread packets.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/ipv6.h>
#include <norvo/icmpv6.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/ip6_checksum.h>
#include <net/transp_v6.h>
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <net/rawv6.h>
#include <net/netns/ipv6.h>
#include <net/net_namespace.h>

// Byte 0 of the fixed header: version in the high nibble, traffic class high bits below.
static void ipv6_layout_fixed_header(struct ktest *t)
{
	struct ipv6hdr h;
	u8 *b = (u8 *)&h;

	memset(&h, 0, sizeof(h));
	b[0] = 0x6a;
	b[1] = 0xb1;
	b[2] = 0x23;
	b[3] = 0x45;
	KTEST_EXPECT_EQ(t, h.version, 6);
	KTEST_EXPECT_EQ(t, h.priority, 0xa);
	KTEST_EXPECT_EQ(t, ip6_tclass(ip6_flowinfo(&h)), 0xab);
	KTEST_EXPECT_EQ(t, ntohl(ip6_flowlabel(&h)), 0x12345u);
	KTEST_EXPECT_EQ(t, ipv6_get_dsfield(&h), 0xab);

	ip6_flow_hdr(&h, 0xcd, htonl(0x6789a));
	KTEST_EXPECT_EQ(t, b[0], 0x6c);
	KTEST_EXPECT_EQ(t, b[1], 0xd6);
	KTEST_EXPECT_EQ(t, b[2], 0x78);
	KTEST_EXPECT_EQ(t, b[3], 0x9a);
}

// Option bytes whose flag bits the receive paths test: prefix information (on-link 0x80,
// autonomous 0x40) and route information (preference at bits 3-4).
static void ipv6_layout_option_flags(struct ktest *t)
{
	struct prefix_info pi;
	struct route_info ri;

	memset(&pi, 0, sizeof(pi));
	((u8 *)&pi)[3] = 0x80;
	KTEST_EXPECT_EQ(t, pi.onlink, 1);
	KTEST_EXPECT_EQ(t, pi.autoconf, 0);
	((u8 *)&pi)[3] = 0x40;
	KTEST_EXPECT_EQ(t, pi.onlink, 0);
	KTEST_EXPECT_EQ(t, pi.autoconf, 1);

	memset(&ri, 0, sizeof(ri));
	((u8 *)&ri)[3] = 0x18;
	KTEST_EXPECT_EQ(t, ri.route_pref, 3);
	((u8 *)&ri)[3] = 0x08;
	KTEST_EXPECT_EQ(t, ri.route_pref, ICMPV6_ROUTER_PREF_HIGH);
}

// The receive-option bits overlay the 16-bit word in the order the socket options number them.
static void ipv6_layout_rxopt_bits(struct ktest *t)
{
	struct ipv6_pinfo np;

	memset(&np, 0, sizeof(np));
	np.rxopt.bits.srcrt = 1;
	KTEST_EXPECT_EQ(t, np.rxopt.all, 0x0001);
	np.rxopt.all = 0;
	np.rxopt.bits.rxinfo = 1;
	KTEST_EXPECT_EQ(t, np.rxopt.all, 0x0004);
	np.rxopt.all = 0;
	np.rxopt.bits.rxflow = 1;
	KTEST_EXPECT_EQ(t, np.rxopt.all, 0x0400);
	np.rxopt.all = 0;
	np.rxopt.bits.rxorigdstaddr = 1;
	KTEST_EXPECT_EQ(t, np.rxopt.all, 0x2000);

	// The signed 9-bit hop limits keep -1 and 255 apart.
	np.hop_limit = -1;
	np.mcast_hops = 255;
	KTEST_EXPECT_EQ(t, np.hop_limit, -1);
	KTEST_EXPECT_EQ(t, np.mcast_hops, 255);
}

KTEST_SUITE(ipv6_layout, KTEST_CASE(ipv6_layout_fixed_header), KTEST_CASE(ipv6_layout_option_flags),
	    KTEST_CASE(ipv6_layout_rxopt_bits));
