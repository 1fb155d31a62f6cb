// Built-in fonts: lookup by name, the default choice, and the glyph layout.
#include <norvo/ktest.h>
#include <norvo/font.h>

static void font_find(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, find_font("VGA8x8"), &font_vga_8x8);
	KTEST_EXPECT_EQ(t, find_font("VGA8x16"), &font_vga_8x16);
	KTEST_EXPECT_EQ(t, find_font("vga8x16"), NULL);
	KTEST_EXPECT_EQ(t, find_font("VGA8x1"), NULL);
	KTEST_EXPECT_EQ(t, font_vga_8x8.idx, VGA8x8_IDX);
	KTEST_EXPECT_EQ(t, font_vga_8x16.idx, VGA8x16_IDX);
}

static void font_default_choice(struct ktest *t)
{
	static const struct {
		int xres, yres;
		u32 w, h;
		const struct font_desc *want;
	} cases[] = {
		{ 640, 480, ~0U, ~0U, &font_vga_8x16 },
		{ 640, 200, ~0U, ~0U, &font_vga_8x8 },
		{ 640, 399, ~0U, ~0U, &font_vga_8x8 },
		{ 640, 400, ~0U, ~0U, &font_vga_8x16 },
		// Only 8-pixel-high fonts acceptable: both score 1000, table order decides.
		{ 640, 480, ~0U, 1U << 7, &font_vga_8x8 },
		// Only 16-pixel-high fonts acceptable on a small screen: a tie again.
		{ 640, 200, ~0U, 1U << 15, &font_vga_8x8 },
		// Nothing acceptable: the height rule alone.
		{ 640, 480, 0, 0, &font_vga_8x16 },
		{ 640, 480, 1U << 6, ~0U, &font_vga_8x16 },
	};

	for (auto &c : cases)
		KTEST_EXPECT_EQ(t, get_default_font(c.xres, c.yres, c.w, c.h), c.want);
}

// Glyphs are height bytes each in code page 437 order: blank NUL, the full block 0xdb, and the
// rows of 'A'.
static void font_glyph_layout(struct ktest *t)
{
	static const u8 a16[16] = { 0x00, 0x00, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe,
				    0xc6, 0xc6, 0xc6, 0xc6, 0x00, 0x00, 0x00, 0x00 };
	static const u8 a8[8] = { 0x30, 0x78, 0xcc, 0xcc, 0xfc, 0xcc, 0xcc, 0x00 };
	static const u8 zero[16] = {}, full[16] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
						   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	const u8 *g16 = (const u8 *)font_vga_8x16.data, *g8 = (const u8 *)font_vga_8x8.data;

	KTEST_EXPECT_MEMEQ(t, g16 + 'A' * 16, a16, 16);
	KTEST_EXPECT_MEMEQ(t, g8 + 'A' * 8, a8, 8);
	KTEST_EXPECT_MEMEQ(t, g16, zero, 16);
	KTEST_EXPECT_MEMEQ(t, g8, zero, 8);
	KTEST_EXPECT_MEMEQ(t, g16 + 0xdb * 16, full, 16);
	KTEST_EXPECT_MEMEQ(t, g8 + 0xdb * 8, full, 8);
	KTEST_EXPECT_EQ(t, font_vga_8x16.width, 8);
	KTEST_EXPECT_EQ(t, font_vga_8x16.height, 16);
	KTEST_EXPECT_EQ(t, font_vga_8x8.height, 8);
}

KTEST_SUITE(fonts, KTEST_CASE(font_find), KTEST_CASE(font_default_choice),
	    KTEST_CASE(font_glyph_layout));
