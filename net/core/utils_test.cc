// The textual address parsers: what each accepts, where it stops, and that a refused text
// leaves the caller's buffer alone; checksum updates for a changed address, against sums
// computed anew.
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/string.h>
#include <norvo/skbuff.h>
#include <norvo/checksum.h>
#include <norvo/jump_label.h>
#include <norvo/workqueue.h>

static void ipv4_text(struct ktest *t)
{
	static const struct {
		const char *s;
		int len, delim;
		int ok;
		u8 want[4];
		int stop; // where parsing stopped
	} cases[] = {
		{ "192.168.0.1", -1, -1, 1, { 192, 168, 0, 1 }, 11 },
		{ "192.168.0.1 rest", -1, -1, 1, { 192, 168, 0, 1 }, 11 },
		{ "10.0.0.255,x", -1, ',', 1, { 10, 0, 0, 255 }, 10 },
		// The length ends the text before its NUL.
		{ "1.2.3.45", 7, '\0', 1, { 1, 2, 3, 4 }, 7 },
		{ "0.0.0.0", -1, '\0', 1, { 0, 0, 0, 0 }, 7 },
		{ "1.2.3.256", -1, -1, 0, {}, 8 },
		{ "1..3.4", -1, -1, 0, {}, 2 },
		{ "1.2.3.4.5", -1, -1, 0, {}, 9 },
		{ "1.2.3", -1, -1, 0, {}, 5 },
		{ "1.2.3.a", -1, -1, 0, {}, 6 },
		{ "1.2.3.4 rest", -1, ',', 0, {}, 7 },
		{ "", -1, -1, 0, {}, 0 },
	};
	for (const auto &c : cases) {
		u8 dst[4] = { 0xee, 0xee, 0xee, 0xee };
		const char *end = NULL;

		KTEST_EXPECT_EQ(t, in4_pton(c.s, c.len, dst, c.delim, &end), c.ok);
		KTEST_EXPECT_MEMEQ(t, dst, c.ok ? c.want : (const u8 *)"\xee\xee\xee\xee", 4);
		KTEST_EXPECT_EQ(t, (int)(end - c.s), c.stop);
	}
}

static void ipv6_text(struct ktest *t)
{
	static const u8 zero[16] = {};
	static const u8 loop[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	static const u8 link[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	static const u8 mapped[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1 };
	static const u8 full[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0xab, 0xcd };
	static const u8 tail_zero[16] = { 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0 };
	static const u8 mid[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0x0b };
	static const struct {
		const char *s;
		int delim;
		const u8 *want; // nothing: refused
		int stop;
	} cases[] = {
		{ "::", -1, zero, 2 },
		{ "::1", -1, loop, 3 },
		{ "fe80::1", -1, link, 7 },
		{ "FE80::1%eth0", '%', link, 7 },
		{ "::ffff:10.0.0.1", -1, mapped, 15 },
		{ "2001:db8:1:2:3:4:5:abcd", -1, full, 23 },
		{ "1:2:3:4:5:6:7::", -1, tail_zero, 15 },
		{ "2001:db8::a:b and more", -1, mid, 13 },
		{ "1::2::3", -1, NULL, 5 },
		{ "12345::", -1, NULL, 4 },
		{ "1:2:3:4:5:6:7:8:9", -1, NULL, 17 },
		{ "1:2:3:4:5:6:7", -1, NULL, 13 },
		{ "1:2:3:4:5:6:7:8::", -1, NULL, 17 },
		{ ":1", -1, NULL, 0 },
		{ "1:", -1, NULL, 2 },
		{ "1:::2", -1, NULL, 3 },
		{ "::1:2:3:4:5:6:7:8", -1, NULL, 17 },
		{ "1:2:3:4:5:6:7:1.2.3.4", -1, NULL, 14 },
		{ "::10.0.0.256", -1, NULL, 2 },
		{ "fe80::g", ',', NULL, 6 },
	};
	for (const auto &c : cases) {
		u8 dst[16];
		const char *end = NULL;

		memset(dst, 0xee, sizeof(dst));
		KTEST_EXPECT_EQ(t, in6_pton(c.s, -1, dst, c.delim, &end), c.want ? 1 : 0);
		if (c.want) {
			KTEST_EXPECT_MEMEQ(t, dst, c.want, 16);
		} else {
			for (u8 b : dst)
				KTEST_EXPECT_EQ(t, b, 0xee);
		}
		KTEST_EXPECT_EQ(t, (int)(end - c.s), c.stop);
	}
	// A length that cuts the text short ends it there.
	{
		u8 dst[16];

		KTEST_EXPECT_EQ(t, in6_pton("::1ab", 3, dst, -1, NULL), 1);
		KTEST_EXPECT_MEMEQ(t, dst, loop, 16);
	}
}

// A transport checksum over a pseudo-header (addresses, protocol, length) and a payload: after
// an address changes, the updated field must equal the sum computed with the new address. The
// pseudo-header sum a partial checksum holds follows too, and only when asked; a complete
// receive sum follows the address word.
static void checksum_replace(struct ktest *t)
{
	static const u8 payload[] = "a transport payload of odd length";
	const __be32 old_a = (__force __be32)0x0100000a, new_a = (__force __be32)0x6401a8c0,
		     peer = (__force __be32)0x0200000a;
	const u32 len = sizeof(payload);
	const __wsum data = csum_partial(payload, (int)len, 0);
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	KTEST_ASSERT(t, skb);

	const struct {
		const char *what;
		u8 ip_summed;
		bool pseudohdr;
		u16 before, want;
	} cases[] = {
		{ "none", CHECKSUM_NONE, true, csum_tcpudp_magic(old_a, peer, len, 6, data),
		  csum_tcpudp_magic(new_a, peer, len, 6, data) },
		{ "partial", CHECKSUM_PARTIAL, true, (u16)~csum_tcpudp_magic(old_a, peer, len, 6, 0),
		  (u16)~csum_tcpudp_magic(new_a, peer, len, 6, 0) },
		{ "partial, not in the pseudo-header", CHECKSUM_PARTIAL, false,
		  (u16)~csum_tcpudp_magic(old_a, peer, len, 6, 0),
		  (u16)~csum_tcpudp_magic(old_a, peer, len, 6, 0) },
	};
	for (const auto &c : cases) {
		u16 field = c.before;

		skb->ip_summed = c.ip_summed;
		inet_proto_csum_replace4(&field, skb, old_a, new_a, c.pseudohdr);
		KTEST_EXPECT_MSG(t, field == c.want, "%s: %#x, want %#x", c.what, field, c.want);
	}

	// A complete receive sum (the payload's, without the pseudo-header) moves against the
	// address, so that checking it with the new pseudo-header gives what the old one gave.
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = data;
	u16 field = csum_tcpudp_magic(old_a, peer, len, 6, data);
	inet_proto_csum_replace4(&field, skb, old_a, new_a, true);
	KTEST_EXPECT_EQ(t, csum_tcpudp_magic(new_a, peer, len, 6, skb->csum),
			csum_tcpudp_magic(old_a, peer, len, 6, data));
	KTEST_EXPECT_EQ(t, field, csum_tcpudp_magic(new_a, peer, len, 6, data));

	// The same for a 16-byte address at the start of the summed bytes.
	static u8 with_a[16 + sizeof(payload)], with_b[16 + sizeof(payload)];
	KTEST_ASSERT(t, in6_pton("2001:db8::1", -1, with_a, -1, NULL) &&
				in6_pton("fe80::abcd:1", -1, with_b, -1, NULL));
	memcpy(with_a + 16, payload, len);
	memcpy(with_b + 16, payload, len);
	skb->ip_summed = CHECKSUM_NONE;
	field = csum_fold(csum_partial(with_a, (int)sizeof(with_a), 0));
	inet_proto_csum_replace16(&field, skb, (const __be32 *)with_a, (const __be32 *)with_b, true);
	KTEST_EXPECT_EQ(t, field, csum_fold(csum_partial(with_b, (int)sizeof(with_b), 0)));

	kfree_skb(skb);
}

// The first call fills the buffer and reports it; later calls leave it alone; the key the
// callers test goes off once the deferred work has run, at its patched sites too.
static void random_once(struct ktest *t)
{
	static struct static_key key = STATIC_KEY_INIT_TRUE;
	static bool done;
	u8 secret[16] = {}, again[16];
	static const u8 zero[16] = {};

	KTEST_EXPECT(t, static_key_true(&key));
	KTEST_EXPECT(t, __net_get_random_once(secret, sizeof(secret), &done, &key));
	KTEST_EXPECT(t, done);
	KTEST_EXPECT(t, memcmp(secret, zero, sizeof(secret)) != 0);
	memcpy(again, secret, sizeof(again));
	KTEST_EXPECT(t, !__net_get_random_once(secret, sizeof(secret), &done, &key));
	KTEST_EXPECT_MEMEQ(t, secret, again, sizeof(secret));
	flush_scheduled_work();
	KTEST_EXPECT(t, !static_key_enabled(&key));
	KTEST_EXPECT(t, !static_key_true(&key));
}

KTEST_SUITE(net_utils, KTEST_CASE(ipv4_text), KTEST_CASE(ipv6_text), KTEST_CASE(checksum_replace),
	    KTEST_CASE(random_once));
