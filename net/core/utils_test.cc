// The textual address parsers: what each accepts, where it stops, and that a refused text
// leaves the caller's buffer alone.
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/string.h>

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

KTEST_SUITE(net_utils, KTEST_CASE(ipv4_text), KTEST_CASE(ipv6_text));
