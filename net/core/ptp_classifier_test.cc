// The PTP classifier on built frames: each transport with and without a VLAN tag, the version
// taken from the message, and the frames that must not be classified (general messages, other
// ports and protocols, fragments, frames cut short).
#include <norvo/ktest.h>
#include <norvo/ptp_classify.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/kernel.h>

enum transport { T_IPV4, T_IPV6, T_L2, T_OTHER };

struct frame_case {
	const char *what;
	enum transport tr;
	bool vlan;
	u8 msgtype;     // first PTP byte (message type in the low nibble)
	u8 version;
	u16 port;       // UDP destination port
	u8 proto;       // IPv4 protocol / IPv6 next header
	u16 frag;       // IPv4 flags and fragment offset
	u8 ihl;         // IPv4 header words
	unsigned int cut; // frame length limit, 0 for none
	unsigned int want;
};

static void put16(u8 *p, u16 v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
}

// Builds the frame into `buf`; returns its length.
static unsigned int build(u8 *buf, const struct frame_case &c)
{
	unsigned int off = 12, ptp = 0, len;

	memset(buf, 0, 256);
	memset(buf, 0x11, 12); // addresses
	if (c.vlan) {
		put16(buf + off, 0x8100);
		put16(buf + off + 2, 0x0005);
		off += 4;
	}
	switch (c.tr) {
	case T_IPV4: {
		unsigned int ihl = c.ihl * 4u;

		put16(buf + off, 0x0800);
		off += 2;
		buf[off] = (u8)(0x40 | c.ihl);
		put16(buf + off + 6, c.frag);
		buf[off + 9] = c.proto;
		put16(buf + off + ihl + 2, c.port);
		ptp = off + ihl + 8;
		break;
	}
	case T_IPV6:
		put16(buf + off, 0x86dd);
		off += 2;
		buf[off] = 0x60;
		buf[off + 6] = c.proto;
		put16(buf + off + 40 + 2, c.port);
		ptp = off + 48;
		break;
	case T_L2:
		put16(buf + off, 0x88f7);
		ptp = off + 2;
		break;
	case T_OTHER:
		put16(buf + off, 0x0806);
		ptp = off + 2;
		break;
	}
	buf[ptp] = c.msgtype;
	buf[ptp + 1] = c.version;
	len = ptp + 44;
	return c.cut && c.cut < len ? c.cut : len;
}

static void frames_are_classified(struct ktest *t)
{
	static const struct frame_case cases[] = {
		{ "IPv4 event, version 2", T_IPV4, false, 0x00, 2, 319, 17, 0, 5, 0, 0x12 },
		{ "IPv4 with options", T_IPV4, false, 0x01, 2, 319, 17, 0, 7, 0, 0x12 },
		{ "IPv4 version 1", T_IPV4, false, 0x00, 1, 319, 17, 0, 5, 0, 0x11 },
		{ "IPv4 in a VLAN", T_IPV4, true, 0x00, 2, 319, 17, 0, 5, 0, 0x52 },
		{ "IPv4, don't-fragment set", T_IPV4, false, 0x00, 2, 319, 17, 0x4000, 5, 0, 0x12 },
		{ "IPv6 event", T_IPV6, false, 0x00, 2, 319, 17, 0, 0, 0, 0x22 },
		{ "IPv6 in a VLAN", T_IPV6, true, 0x00, 2, 319, 17, 0, 0, 0, 0x62 },
		{ "Ethernet event", T_L2, false, 0x03, 2, 0, 0, 0, 0, 0, 0x32 },
		{ "Ethernet in a VLAN", T_L2, true, 0x00, 1, 0, 0, 0, 0, 0, 0x71 },
		// The upper nibble of the version byte is not the version.
		{ "Ethernet, reserved bits", T_L2, false, 0x00, 0xf2, 0, 0, 0, 0, 0, 0x32 },
		{ "Ethernet general message", T_L2, false, 0x0b, 2, 0, 0, 0, 0, 0, 0 },
		{ "Ethernet general message in a VLAN", T_L2, true, 0x08, 2, 0, 0, 0, 0, 0, 0 },
		{ "IPv4 general port", T_IPV4, false, 0x00, 2, 320, 17, 0, 5, 0, 0 },
		{ "IPv4 TCP", T_IPV4, false, 0x00, 2, 319, 6, 0, 5, 0, 0 },
		{ "IPv4 later fragment", T_IPV4, false, 0x00, 2, 319, 17, 0x0010, 5, 0, 0 },
		{ "IPv4 later fragment in a VLAN", T_IPV4, true, 0x00, 2, 319, 17, 0x2001, 5, 0, 0 },
		{ "IPv6 general port", T_IPV6, false, 0x00, 2, 320, 17, 0, 0, 0, 0 },
		{ "IPv6 not UDP", T_IPV6, true, 0x00, 2, 319, 6, 0, 0, 0, 0 },
		{ "ARP", T_OTHER, false, 0x00, 2, 0, 0, 0, 0, 0, 0 },
		{ "ARP in a VLAN", T_OTHER, true, 0x00, 2, 0, 0, 0, 0, 0, 0 },
		// Loads past the end of the frame end the program with nothing.
		{ "IPv4 cut before the version", T_IPV4, false, 0x00, 2, 319, 17, 0, 5, 43, 0 },
		{ "cut inside the type", T_IPV4, false, 0x00, 2, 319, 17, 0, 5, 13, 0 },
	};
	static u8 buf[256];

	for (const auto &c : cases) {
		unsigned int len = build(buf, c);
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		unsigned int got;

		KTEST_ASSERT(t, skb);
		memcpy(skb_put(skb, len), buf, len);
		got = ptp_classify_raw(skb);
		KTEST_EXPECT_MSG(t, got == c.want, "\"%s\": %#x, want %#x", c.what, got, c.want);
		kfree_skb(skb);
	}
}

KTEST_SUITE(ptp_classifier,
	KTEST_CASE(frames_are_classified));
