// Character sets: UTF-8 decoding and encoding at their limits, UTF-16 pairs and byte orders,
// conversions that stop for lack of room, and the default table with its fallback.
#include <norvo/ktest.h>
#include <norvo/nls.h>
#include <norvo/string.h>
#include <norvo/errno.h>

static void utf8_decoding(struct ktest *t)
{
	static const struct {
		const char *bytes;
		int len;
		int ret;
		unicode_t value;
	} cases[] = {
		{ "A", 1, 1, 'A' },
		{ "\xc3\xa9", 2, 2, 0xe9 },
		{ "\xe2\x82\xac", 3, 3, 0x20ac },
		{ "\xf0\x9f\x98\x80", 4, 4, 0x1f600 },
		{ "\xc0\x80", 2, -1, 0 },	  // over-long NUL
		{ "\xed\xa0\x80", 3, -1, 0 },	  // a surrogate
		{ "\xe2\x82", 2, -1, 0 },	  // cut short
		{ "\xc3\x41", 2, -1, 0 },	  // not a continuation byte
		{ "\xf4\x90\x80\x80", 4, -1, 0 }, // above U+10FFFF
	};

	for (const auto &c : cases) {
		unicode_t u = 0;

		KTEST_EXPECT_EQ(t, utf8_to_utf32((const u8 *)c.bytes, c.len, &u), c.ret);
		if (c.ret > 0)
			KTEST_EXPECT_EQ(t, u, c.value);
	}
}

static void utf8_encoding(struct ktest *t)
{
	u8 out[8];

	KTEST_EXPECT_EQ(t, utf32_to_utf8(0x1f600, out, sizeof(out)), 4);
	KTEST_EXPECT_MEMEQ(t, out, "\xf0\x9f\x98\x80", 4);
	KTEST_EXPECT_EQ(t, utf32_to_utf8(0xd800, out, sizeof(out)), -1);
	KTEST_EXPECT_EQ(t, utf32_to_utf8(0x110000, out, sizeof(out)), -1);
	KTEST_EXPECT_EQ(t, utf32_to_utf8(0x20ac, out, 2), -1);
	KTEST_EXPECT_EQ(t, utf32_to_utf8('x', NULL, 4), 0);
}

static void utf16_conversions(struct ktest *t)
{
	static const u8 smile[] = "\xf0\x9f\x98\x80" "a";
	wchar_t_nls w[8];
	u8 back[16];

	KTEST_EXPECT_EQ(t, utf8s_to_utf16s(smile, 5, UTF16_HOST_ENDIAN, w, 8), 3);
	KTEST_EXPECT_EQ(t, w[0], 0xd83d);
	KTEST_EXPECT_EQ(t, w[1], 0xde00);
	KTEST_EXPECT_EQ(t, w[2], 'a');
	KTEST_EXPECT_EQ(t, utf8s_to_utf16s(smile, 5, UTF16_BIG_ENDIAN, w, 8), 3);
	KTEST_EXPECT_EQ(t, w[0], 0x3dd8);
	// Room for one unit: the pair does not fit, nothing is written.
	KTEST_EXPECT_EQ(t, utf8s_to_utf16s(smile, 5, UTF16_HOST_ENDIAN, w, 1), 0);
	KTEST_EXPECT_EQ(t, utf8s_to_utf16s((const u8 *)"ab\xe2\x82", 4, UTF16_HOST_ENDIAN, w, 8),
			-EINVAL);

	w[0] = 0xd83d;
	w[1] = 0xde00;
	w[2] = 0xdc00; // a lone low surrogate is skipped
	w[3] = 'z';
	w[4] = 0;
	KTEST_EXPECT_EQ(t, utf16s_to_utf8s(w, 8, UTF16_HOST_ENDIAN, back, sizeof(back)), 5);
	KTEST_EXPECT_MEMEQ(t, back, "\xf0\x9f\x98\x80z", 5);
	// Three bytes of room: the four-byte character is skipped, the next one fits.
	KTEST_EXPECT_EQ(t, utf16s_to_utf8s(w, 4, UTF16_HOST_ENDIAN, back, 3), 1);
	KTEST_EXPECT_EQ(t, back[0], 'z');
}

static void default_table_and_registry(struct ktest *t)
{
	static struct nls_table extra = { .charset = "kt-set", .alias = "kt-alias" };
	struct nls_table *def = load_nls_default();
	unsigned char out[2];
	wchar_t_nls uni;

	KTEST_ASSERT(t, def != NULL);
	KTEST_EXPECT_STREQ(t, def->charset, "default");
	KTEST_EXPECT_EQ(t, def->uni2char(0x41, out, 2), 1);
	KTEST_EXPECT_EQ(t, out[0], 0x41);
	KTEST_EXPECT_EQ(t, def->uni2char(0x100, out, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, def->uni2char(0, out, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, def->uni2char(0x41, out, 0), -ENAMETOOLONG);
	KTEST_EXPECT_EQ(t, def->char2uni((const unsigned char *)"\xe9", 1, &uni), 1);
	KTEST_EXPECT_EQ(t, uni, 0xe9);
	KTEST_EXPECT_EQ(t, def->char2uni((const unsigned char *)"", 1, &uni), -EINVAL);
	KTEST_EXPECT_EQ(t, def->charset2lower['Q'], 'q');
	KTEST_EXPECT_EQ(t, def->charset2upper['q'], 'Q');
	KTEST_EXPECT_EQ(t, def->charset2lower[0xc9], 0xc9);

	KTEST_EXPECT(t, load_nls("kt-none") == NULL);
	KTEST_EXPECT_EQ(t, register_nls(&extra), 0);
	KTEST_EXPECT_EQ(t, register_nls(&extra), -EBUSY);
	KTEST_EXPECT(t, load_nls("kt-alias") == &extra);
	KTEST_EXPECT_EQ(t, unregister_nls(&extra), 0);
	KTEST_EXPECT_EQ(t, unregister_nls(&extra), -EINVAL);
	KTEST_EXPECT(t, load_nls("kt-set") == NULL);
	unload_nls(NULL);
}

KTEST_SUITE(nls, KTEST_CASE(utf8_decoding), KTEST_CASE(utf8_encoding),
	    KTEST_CASE(utf16_conversions), KTEST_CASE(default_table_and_registry));
