// The console layer through its own interfaces: the escape interpreter on a console that is not
// shown (sequences in, cells, cursor and rendition out), resizing, the cell encoding of 512-glyph
// fonts, what the VGA driver draws into text memory and refuses, and console switching.
#include <norvo/ktest.h>
#include <norvo/vt_kern.h>
#include <norvo/vt_buffer.h>
#include <norvo/consolemap.h>
#include <norvo/console.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/workqueue.h>
#include <norvo/delay.h>

extern "C" unsigned long vgacon_test_vram(unsigned int *size);

// A console of its own for each case, never the foreground one, and a terminal that is only
// what the interpreter looks at.
#define TEST_CONSOLE 40

struct fixture {
	struct vc_data *vc;
	struct tty_struct *tty;
	const struct consw *sw;
};

static bool fixture_open(struct ktest *t, struct fixture *f, unsigned int num = TEST_CONSOLE)
{
	console_lock();
	int err = vc_allocate(num);
	console_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return false;
	f->vc = vc_cons[num].d;
	f->sw = f->vc->vc_sw;
	f->tty = (struct tty_struct *)kzalloc(sizeof(*f->tty), GFP_KERNEL);
	if (!f->tty)
		return false;
	f->tty->driver_data = f->vc;
	f->tty->port = &f->vc->port;
	console_lock();
	reset_terminal(f->vc, 1);
	console_unlock();
	return true;
}

static void fixture_close(struct fixture *f, unsigned int num = TEST_CONSOLE)
{
	struct vc_data *vc;

	kfree(f->tty);
	console_lock();
	f->vc->vc_sw = f->sw;
	vc = vc_deallocate(num);
	console_unlock();
	if (vc) {
		tty_port_destroy(&vc->port);
		kfree(vc);
	}
}

static void put(struct fixture *f, const char *s)
{
	do_con_write(f->tty, (const unsigned char *)s, (int)strlen(s));
}

static u16 cell(struct vc_data *vc, unsigned int x, unsigned int y)
{
	return scr_readw((u16 *)(vc->vc_origin + y * vc->vc_size_row + 2 * x));
}

// The glyphs of row y from column x, as text (up to n characters).
static void row_text(struct vc_data *vc, unsigned int x, unsigned int y, char *out, unsigned int n)
{
	unsigned int i;

	for (i = 0; i < n && x + i < vc->vc_cols; i++)
		out[i] = (char)(cell(vc, x + i, y) & 0xff);
	out[i] = 0;
}

static void sequences_move_and_erase(struct ktest *t)
{
	static const struct {
		const char *in;
		unsigned int x, y;
		unsigned int tx, ty; // where to look
		const char *text;    // what is there
	} cases[] = {
		{ "abc", 3, 0, 0, 0, "abc" },
		{ "\033[5;10Hxy", 11, 4, 9, 4, "xy" },
		{ "\033[5;10H\033[3d", 9, 2, 0, 0, " " },
		{ "\033[10C", 10, 0, 0, 0, " " },
		{ "\033[20G", 19, 0, 0, 0, " " },
		// Huge counts saturate: far right or far down, never a wrapped small move.
		{ "\033[4294967295C", 79, 0, 0, 0, " " },
		{ "\033[99999999999999999999C", 79, 0, 0, 0, " " },
		{ "\033[40C\033[4294967296D", 0, 0, 0, 0, " " },
		{ "\033[99999999999B", 0, 24, 0, 0, " " },
		{ "\033[99999999999;99999999999H", 79, 24, 0, 0, " " },
		{ "ab\bc", 2, 0, 0, 0, "ac" },
		{ "abc\rX", 1, 0, 0, 0, "Xbc" },
		{ "x\ty", 9, 0, 0, 0, "x       y" },
		{ "\033[3gx\t", 79, 0, 0, 0, "x " },
		{ "\033[5G\033Hx\r\t", 4, 0, 0, 0, "    x" },
		{ "abcdef\r\033[2P", 0, 0, 0, 0, "cdef  " },
		{ "abcdef\r\033[2@", 0, 0, 0, 0, "  abcdef" },
		{ "abcdef\r\033[2X", 0, 0, 0, 0, "  cdef" },
		{ "abcdef\033[3D\033[K", 3, 0, 0, 0, "abc   " },
		{ "abcdef\033[3D\033[1K", 3, 0, 0, 0, "    ef" },
		{ "top\nnext\033[A\033[2K", 7, 0, 0, 0, "   " }, // a bare line feed keeps the column
		{ "row0\r\nrow1\033[H\033[L", 0, 0, 0, 1, "row0" },
		{ "row0\r\nrow1\033[H\033[M", 0, 0, 0, 0, "row1" },
		{ "abc\033[2J", 3, 0, 0, 0, "   " },
		{ "abc\033[1;2H\033[J", 1, 0, 0, 0, "a  " },
		{ "abc\033[1;2H\033[1J", 1, 0, 0, 0, "  c" },
		{ "\033[5;1H\033[2;4rX", 1, 0, 0, 0, "X" },         // a region homes the cursor
		{ "\033[2;1rX", 1, 0, 0, 0, "X" },                 // first not below last: unchanged
		{ "\033[2;4r\033[?6h\033[9;1HX", 1, 3, 0, 3, "X" }, // origin mode clips to the region
		{ "\033[3;5H\0337\033[H\0338Z", 5, 2, 4, 2, "Z" },
		{ "\033[3;5H\033[s\033[H\033[uZ", 5, 2, 4, 2, "Z" },
		{ "\033#8", 0, 0, 0, 24, "EEEE" },
		{ "\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17m", 3, 0, 0, 0, "17m" }, // the 16th ";" ends it
		{ "\033[?25l\033[?7lX", 1, 0, 0, 0, "X" },
		{ "\033Eab", 2, 1, 0, 1, "ab" },
		{ "\033[2;3H\033[E", 0, 2, 0, 0, " " },
		{ "\033[5;3H\033[2F", 0, 2, 0, 0, " " },
		{ "\033]2;title\007ok", 2, 0, 0, 0, "ok" }, // an operating-system command is swallowed
		{ "\033[[Aok", 2, 0, 0, 0, "ok" },           // a function-key echo is dropped
		{ "A\030B", 2, 0, 0, 0, "AB" },
	};
	struct fixture f;

	if (!fixture_open(t, &f))
		return;
	for (auto &c : cases) {
		char got[96];

		console_lock();
		reset_terminal(f.vc, 1);
		console_unlock();
		put(&f, c.in);
		row_text(f.vc, c.tx, c.ty, got, (unsigned int)strlen(c.text));
		KTEST_EXPECT_EQ(t, f.vc->vc_x, c.x);
		KTEST_EXPECT_EQ(t, f.vc->vc_y, c.y);
		KTEST_EXPECT_STREQ(t, got, c.text);
		if (f.vc->vc_x != c.x || f.vc->vc_y != c.y || ktest_strcmp(got, c.text))
			printk("  sequence %*phN\n", (int)strlen(c.in), c.in);
	}
	fixture_close(&f);
}

static void wrap_and_scroll(struct ktest *t)
{
	struct fixture f;
	char line[81];

	if (!fixture_open(t, &f))
		return;
	memset(line, 'a', 80);
	line[80] = 0;

	// The last column leaves the cursor there; the next glyph starts the next row.
	put(&f, line);
	KTEST_EXPECT_EQ(t, f.vc->vc_x, 79);
	KTEST_EXPECT_EQ(t, f.vc->vc_y, 0);
	put(&f, "X");
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 1) & 0xff, 'X');
	KTEST_EXPECT_EQ(t, cell(f.vc, 79, 0) & 0xff, 'a');

	// Without auto-wrap the last column is overwritten.
	put(&f, "\033[H\033[?7l");
	put(&f, line);
	put(&f, "Y");
	KTEST_EXPECT_EQ(t, cell(f.vc, 79, 0) & 0xff, 'Y');
	KTEST_EXPECT_EQ(t, f.vc->vc_y, 0);

	// A line feed on the last row of a region scrolls only the region.
	put(&f, "\033[?7h\033[2J\033[H1\r\n2\r\n3\r\n4\r\n5\033[2;4r\033[4;1H\n");
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 0) & 0xff, '1');
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 1) & 0xff, '3');
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 2) & 0xff, '4');
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 3) & 0xff, ' ');
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 4) & 0xff, '5');
	// Reverse index at the region's top scrolls it down.
	put(&f, "\033[2;1H\033M");
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 1) & 0xff, ' ');
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 2) & 0xff, '3');
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 4) & 0xff, '5');

	// A sequence split across writes still acts.
	put(&f, "\033[r\033[Hzz\033");
	put(&f, "[2J");
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 0) & 0xff, ' ');
	fixture_close(&f);
}

static void renditions_and_colours(struct ktest *t)
{
	static const struct {
		const char *in;
		u8 color;
		unsigned int intensity;
	} cases[] = {
		{ "\033[31m", 0x04, 1 },
		{ "\033[44m", 0x17, 1 },
		{ "\033[1;32m", 0x02, 2 },
		{ "\033[38;5;196m", 0x04, 2 },          // cube red (212, 0, 0)
		{ "\033[38;5;2m", 0x02, 1 },
		{ "\033[38;5;244m", 0x07, 1 },          // grey 128
		{ "\033[38;2;10;10;10m", 0x00, 2 },     // dark grey
		{ "\033[38;2;255;255;0m", 0x06, 2 },
		{ "\033[38;2;1m", 0x07, 2 },            // too few values: only the 2 goes, then bold
		{ "\033[48;2;0;200;0m", 0x27, 1 },
		{ "\033[48;5;4m", 0x17, 1 },            // (0, 0, 170): blue
		{ "\033[31;41m\033[39m", 0x47, 1 },
		{ "\033[31;41m\033[0m", 0x07, 1 },
	};
	struct fixture f;

	if (!fixture_open(t, &f))
		return;
	for (auto &c : cases) {
		console_lock();
		reset_terminal(f.vc, 0);
		console_unlock();
		put(&f, c.in);
		KTEST_EXPECT_EQ(t, f.vc->vc_color, c.color);
		KTEST_EXPECT_EQ(t, f.vc->vc_intensity, c.intensity);
	}

	// Half-bright, underline and italic colours on a colour display; italic wins.
	console_lock();
	reset_terminal(f.vc, 0);
	console_unlock();
	put(&f, "\033[2mh\033[0;4mu\033[3mi");
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 0) >> 8, 0x08);
	KTEST_EXPECT_EQ(t, cell(f.vc, 1, 0) >> 8, 0x03);
	KTEST_EXPECT_EQ(t, cell(f.vc, 2, 0) >> 8, 0x02);
	// Reverse swaps the colour fields.
	put(&f, "\033[0;34;43;7mr");
	KTEST_EXPECT_EQ(t, cell(f.vc, 3, 0) >> 8, 0x16);

	// A palette entry from seven hexadecimal digits.
	put(&f, "\033]P1ff0000");
	KTEST_EXPECT_EQ(t, f.vc->vc_palette[3], 0xff);
	KTEST_EXPECT_EQ(t, f.vc->vc_palette[4], 0);
	KTEST_EXPECT_EQ(t, f.vc->vc_palette[5], 0);
	put(&f, "\033]R");
	KTEST_EXPECT_EQ(t, f.vc->vc_palette[3], 0xaa);
	fixture_close(&f);
}

static void utf8_decoding(struct ktest *t)
{
	static const struct {
		const char *in;
		unsigned int x;
		u16 glyph0, glyph1;
	} cases[] = {
		{ "\xc3\xa9", 1, 0x82, ' ' },         // e acute: code page 437's 0x82
		{ "\xc0\x80", 1, 254, ' ' },          // overlong: U+FFFD
		{ "\xe2\x82" "A", 2, 254, 'A' },      // cut short: U+FFFD, then the A
		{ "\xfe", 1, 254, ' ' },
		{ "\xef\xbb\xbf", 0, ' ', ' ' },      // U+FEFF: nothing, no move
		{ "\xe2\x80\x8b", 0, ' ', ' ' },      // U+200B
		{ "\xef\x81\x81", 1, 0x41, ' ' },     // U+F041: glyph 0x41 directly
		{ "\xe4\xb8\x80", 2, 254, ' ' },      // a wide character takes two cells
		{ "\xc2\x9b" "2J", 0, ' ', ' ' },     // C2 9B is a control-sequence introducer
		{ "\x80", 1, 254, ' ' },
	};
	struct fixture f;

	if (!fixture_open(t, &f))
		return;
	for (auto &c : cases) {
		console_lock();
		reset_terminal(f.vc, 1);
		console_unlock();
		put(&f, c.in);
		KTEST_EXPECT_EQ(t, f.vc->vc_x, c.x);
		KTEST_EXPECT_EQ(t, cell(f.vc, 0, 0) & 0xff, c.glyph0);
		if (c.x == 2)
			KTEST_EXPECT_EQ(t, cell(f.vc, 1, 0) & 0xff, c.glyph1);
	}
	// 8-bit mode: 0x9B itself starts a control sequence.
	put(&f, "\033%@abc\x9b" "2J");
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 0) & 0xff, ' ');
	KTEST_EXPECT_EQ(t, f.vc->vc_utf, 0);
	put(&f, "\033%G");
	KTEST_EXPECT_EQ(t, f.vc->vc_utf, 1);
	fixture_close(&f);
}

// Tab stops cover 256 columns; a wider console sets and clears none past them and tabs there to
// the last column, and nothing beside the array is written.
static void tab_stops_past_the_array(struct ktest *t)
{
	struct fixture f;
	unsigned char palette[48];
	int err;

	if (!fixture_open(t, &f))
		return;
	console_lock();
	f.vc->vc_sw = &dummy_con; // a driver that takes any size
	err = vc_resize(f.vc, 300, 10);
	console_unlock();
	KTEST_ASSERT(t, err == 0);
	KTEST_ASSERT(t, f.vc->vc_cols == 300);
	memcpy(palette, f.vc->vc_palette, sizeof(palette));

	put(&f, "\033[3g\033[1;271H\033H\033[1;290H\033H\033[1;280H\033[0g");
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, f.vc->vc_tab_stop[i], 0u);
	KTEST_EXPECT_MEMEQ(t, f.vc->vc_palette, palette, sizeof(palette));
	put(&f, "\033[1;261H\t");
	KTEST_EXPECT_EQ(t, f.vc->vc_x, 299);
	// Stops inside the array still work at its last column.
	put(&f, "\033[1;256H\033H\033[1;200H\t");
	KTEST_EXPECT_EQ(t, f.vc->vc_x, 255);
	fixture_close(&f);
}

static void fill_rows(struct fixture *f, unsigned int rows)
{
	char buf[16];

	put(f, "\033[H\033[2J");
	for (unsigned int r = 0; r < rows; r++) {
		snprintf(buf, sizeof(buf), "\033[%u;1Hr%02u", r + 1, r);
		put(f, buf);
	}
}

// A resize keeps the cursor's line and the cursor on the text it was on.
static void resize_keeps_the_cursor_line(struct ktest *t)
{
	static const struct {
		unsigned int cursor_row, new_rows;
		unsigned int first_row; // old row that becomes row 0
	} cases[] = {
		{ 24, 10, 15 }, // the bottom rows hold the cursor
		{ 12, 10, 7 },  // a window around the cursor
		{ 10, 10, 5 },  // on the first row past the new screen
		{ 3, 10, 0 },
		{ 20, 30, 0 },  // growing keeps everything
	};
	struct fixture f;
	char got[8], want[8];

	if (!fixture_open(t, &f))
		return;
	f.vc->vc_sw = &dummy_con; // a driver that takes any size
	for (auto &c : cases) {
		char buf[24];
		int err;

		console_lock();
		err = vc_resize(f.vc, 80, 25);
		console_unlock();
		KTEST_EXPECT_EQ(t, err, 0);
		fill_rows(&f, 25);
		snprintf(buf, sizeof(buf), "\033[%u;2H", c.cursor_row + 1);
		put(&f, buf);
		console_lock();
		err = vc_resize(f.vc, 0, c.new_rows);
		console_unlock();
		KTEST_EXPECT_EQ(t, err, 0);
		KTEST_EXPECT_EQ(t, f.vc->vc_rows, c.new_rows);
		snprintf(want, sizeof(want), "r%02u", c.first_row);
		row_text(f.vc, 0, 0, got, 3);
		KTEST_EXPECT_STREQ(t, got, want);
		// The cursor is on the same text, one column into its row's label.
		KTEST_EXPECT_EQ(t, f.vc->vc_y, c.cursor_row - c.first_row);
		KTEST_EXPECT_EQ(t, f.vc->vc_x, 1);
		snprintf(want, sizeof(want), "r%02u", c.cursor_row);
		row_text(f.vc, 0, f.vc->vc_y, got, 3);
		KTEST_EXPECT_STREQ(t, got, want);
	}
	console_lock();
	KTEST_EXPECT_EQ(t, vc_resize(f.vc, 0, 0), 0);
	KTEST_EXPECT_EQ(t, vc_resize(f.vc, 40000, 25), -EINVAL);
	KTEST_EXPECT_EQ(t, vc_resize(f.vc, 80, 32768), -EINVAL);
	console_unlock();
	fixture_close(&f);
}

static void allocation_limits(struct ktest *t)
{
	console_lock();
	KTEST_EXPECT_EQ(t, vc_allocate(63), -ENXIO);
	KTEST_EXPECT_EQ(t, vc_allocate(1u << 31), -ENXIO);
	KTEST_EXPECT(t, vc_deallocate(63) == NULL);
	KTEST_EXPECT_EQ(t, vc_cons_allocated(0), 1);
	KTEST_EXPECT_EQ(t, vc_cons_allocated(63), 0);
	KTEST_EXPECT_EQ(t, vc_cons_allocated((unsigned int)-1), 0);
	console_unlock();
	// An unallocated console cannot be switched to, and nothing is scheduled.
	KTEST_EXPECT_EQ(t, set_console(50), -EINVAL);
	KTEST_EXPECT_EQ(t, set_console(-1), -EINVAL);
	KTEST_EXPECT_EQ(t, want_console, -1);
}

// With a 512-glyph font the ninth glyph bit goes where the driver keeps it: bit 8 (attribute
// moved up by one) for a driver without its own attributes, attribute bit 3 on VGA.
static void glyph_512_cells(struct ktest *t)
{
	struct fixture f;

	if (!fixture_open(t, &f))
		return;

	console_lock();
	f.vc->vc_sw = &dummy_con;
	f.vc->vc_hi_font_mask = 0x100;
	reset_terminal(f.vc, 1);
	console_unlock();
	put(&f, "\xef\x86\xab"); // U+F1AB: glyph 0x1ab
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 0), 0x0fab);
	put(&f, "\xef\x82\xab");
	KTEST_EXPECT_EQ(t, cell(f.vc, 1, 0), 0x0eab);

	console_lock();
	f.vc->vc_sw = &vga_con;
	f.vc->vc_hi_font_mask = 0x800;
	reset_terminal(f.vc, 1);
	console_unlock();
	put(&f, "\xef\x86\xab\xef\x82\xab");
	KTEST_EXPECT_EQ(t, cell(f.vc, 0, 0), 0x0fab);
	KTEST_EXPECT_EQ(t, cell(f.vc, 1, 0), 0x07ab);
	// Bright text cannot set the font bit by itself.
	put(&f, "\033[1m\xef\x82\xab");
	KTEST_EXPECT_EQ(t, cell(f.vc, 2, 0), 0x07ab);
	KTEST_EXPECT_EQ(t, screen_glyph(f.vc, 0), 0x1ab);
	KTEST_EXPECT_EQ(t, screen_glyph(f.vc, 2), 0xab);

	console_lock();
	f.vc->vc_hi_font_mask = 0;
	console_unlock();
	fixture_close(&f);
}

static void unicode_map_lookups(struct ktest *t)
{
	struct vc_data *vc = vc_cons[0].d;

	console_lock();
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0xf041), 0x41);
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0x10000), -4);
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0x1b), -1);
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0x200d), -2);
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 'A'), 'A');
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0x2592), 0xb1);
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0x00c1), 'A');
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0xfffd), 254);
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0x4e00), -4);
	KTEST_EXPECT_EQ(t, inverse_translate(vc, 0x41, 0), 0x41);
	KTEST_EXPECT_EQ(t, inverse_translate(vc, 0x82, 1), 0xe9);
	KTEST_EXPECT_EQ(t, inverse_translate(vc, 600, 1), 0);
	console_unlock();
	KTEST_EXPECT_EQ(t, conv_8bit_to_uni(0x80), 0x80u);
	KTEST_EXPECT_EQ(t, conv_uni_to_8bit(0x41), 0x41);
	KTEST_EXPECT_EQ(t, conv_uni_to_8bit(0x2592), -1);
}

// ---- the VGA screen ----------------------------------------------------------------------------

static struct tty_struct *fg_tty(struct vc_data *vc)
{
	struct tty_struct *tty = (struct tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL);

	if (tty) {
		tty->driver_data = vc;
		tty->port = &vc->port;
	}
	return tty;
}

static void vga_text_memory_shows_the_foreground(struct ktest *t)
{
	struct vc_data *vc = vc_cons[fg_console].d;
	unsigned int size;
	unsigned long vram = vgacon_test_vram(&size);
	struct tty_struct *tty = fg_tty(vc);
	const char *s = "\033[H\033[2J\033[1;31mHi\033[0m\r\n\033[44mX";
	volatile u16 *screen;

	KTEST_ASSERT(t, tty);
	KTEST_ASSERT(t, vc->vc_sw == &vga_con);
	KTEST_EXPECT_EQ(t, size, 0x8000u);
	do_con_write(tty, (const unsigned char *)s, (int)strlen(s));
	console_lock();
	// The visible screen lives in text memory, wherever hardware scrolling moved its start.
	KTEST_EXPECT(t, vc->vc_origin >= vram && vc->vc_scr_end <= vram + size);
	screen = (volatile u16 *)vc->vc_origin;
	KTEST_EXPECT_EQ(t, screen[0], 0x0c48); // bright red 'H'
	KTEST_EXPECT_EQ(t, screen[1], 0x0c69);
	KTEST_EXPECT_EQ(t, screen[2], 0x0720);
	KTEST_EXPECT_EQ(t, screen[80], 0x1758);
	console_unlock();

	// Scrolling a full screen past the bottom moves the display start, never past the memory.
	for (int i = 0; i < 200; i++)
		do_con_write(tty, (const unsigned char *)"line\r\n", 6);
	console_lock();
	KTEST_EXPECT(t, vc->vc_origin >= vram && vc->vc_scr_end <= vram + size);
	screen = (volatile u16 *)vc->vc_origin;
	KTEST_EXPECT_EQ(t, screen[23 * 80] & 0xff, 'l');
	KTEST_EXPECT_EQ(t, screen[24 * 80] & 0xff, ' ');
	KTEST_EXPECT_EQ(t, vc->vc_pos, vc->vc_origin + 24 * vc->vc_size_row);
	console_unlock();
	do_con_write(tty, (const unsigned char *)"\033[H\033[2J", 7);
	kfree(tty);
}

// No geometry may need more cells than the adapter's text memory holds: not from a resize
// (the kernel's or a user's), not from a font so small that the rows would multiply.
static void vga_refuses_geometry_beyond_text_memory(struct ktest *t)
{
	struct vc_data *vc = vc_cons[fg_console].d;
	struct console_font font;
	KTEST_BIG(unsigned char, data, 8192);

	console_lock();
	vc->vc_resize_user = 1;
	KTEST_EXPECT_EQ(t, vc_resize(vc, 80, 250), -EINVAL);
	KTEST_EXPECT_EQ(t, vc->vc_rows, 25u);
	KTEST_EXPECT_EQ(t, vc_resize(vc, 200, 100), -EINVAL);
	KTEST_EXPECT_EQ(t, vc_resize(vc, 81, 25), -EINVAL); // odd width, the kernel's request
	vc->vc_resize_user = 1;
	KTEST_EXPECT_EQ(t, vc_resize(vc, 81, 25), 0);       // a user's: accepted, hardware unchanged
	KTEST_EXPECT_EQ(t, vc_resize(vc, 80, 25), 0);
	KTEST_EXPECT_EQ(t, vc->vc_cols, 80u);

	memset(&font, 0, sizeof(font));
	font.width = 8;
	font.charcount = 256;
	font.data = data;
	font.height = 1; // 400 rows of 80 cells: 64000 bytes
	KTEST_EXPECT_EQ(t, vc->vc_sw->con_font_set(vc, &font, 0), -EINVAL);
	font.height = 16;
	font.width = 9;
	KTEST_EXPECT_EQ(t, vc->vc_sw->con_font_set(vc, &font, 0), -EINVAL);
	font.width = 8;
	font.charcount = 300;
	KTEST_EXPECT_EQ(t, vc->vc_sw->con_font_set(vc, &font, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, vc->vc_rows, 25u);
	console_unlock();
}

static void vga_scroll_and_resize_rules(struct ktest *t)
{
	struct vc_data *vc = vc_cons[fg_console].d;

	console_lock();
	// Only whole-screen scrolls of fewer than half the rows go to the hardware.
	KTEST_EXPECT_EQ(t, vga_con.con_scroll(vc, 0, vc->vc_rows, SM_UP, vc->vc_rows / 2), 0);
	KTEST_EXPECT_EQ(t, vga_con.con_scroll(vc, 1, vc->vc_rows, SM_UP, 1), 0);
	KTEST_EXPECT_EQ(t, vga_con.con_resize(vc, 81, 25, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, vga_con.con_resize(vc, 81, 25, 1), 0);
	KTEST_EXPECT_EQ(t, vga_con.con_resize(vc, 80, 25, 0), 0);
	console_unlock();
}

static bool wait_for_fg(int n)
{
	for (int i = 0; i < 2000 && fg_console != n; i++)
		msleep(5);
	return fg_console == n;
}

static void switching_swaps_screens(struct ktest *t)
{
	struct fixture f;
	struct vc_data *vc0 = vc_cons[0].d;
	struct tty_struct *tty0 = fg_tty(vc0);
	unsigned int size;
	unsigned long vram = vgacon_test_vram(&size);

	KTEST_ASSERT(t, tty0);
	KTEST_ASSERT(t, fg_console == 0);
	if (!fixture_open(t, &f, 5)) {
		kfree(tty0);
		return;
	}
	do_con_write(tty0, (const unsigned char *)"\033[H\033[2Jzero", 12);
	put(&f, "\033[H\033[2Jfive");

	KTEST_EXPECT_EQ(t, set_console(5), 0);
	KTEST_ASSERT(t, wait_for_fg(5));
	console_lock();
	KTEST_EXPECT_EQ(t, last_console, 0);
	KTEST_EXPECT(t, f.vc->vc_origin == vram);
	KTEST_EXPECT_EQ(t, *(volatile u16 *)vram & 0xff, 'f');
	// Console 0 went back to its own buffer with its text.
	KTEST_EXPECT(t, vc0->vc_origin == (unsigned long)vc0->vc_screenbuf);
	KTEST_EXPECT_EQ(t, vc0->vc_screenbuf[0] & 0xff, 'z');
	console_unlock();
	// Writing to the hidden console changes only its buffer.
	do_con_write(tty0, (const unsigned char *)"\rZ", 2);
	KTEST_EXPECT_EQ(t, vc0->vc_screenbuf[0] & 0xff, 'Z');
	KTEST_EXPECT_EQ(t, *(volatile u16 *)vram & 0xff, 'f');

	// A console that is foreground cannot be freed.
	KTEST_EXPECT_EQ(t, set_console(0), 0);
	KTEST_ASSERT(t, wait_for_fg(0));
	console_lock();
	KTEST_EXPECT_EQ(t, *(volatile u16 *)vc0->vc_origin & 0xff, 'Z');
	console_unlock();
	do_con_write(tty0, (const unsigned char *)"\033[H\033[2J", 7);
	kfree(tty0);
	fixture_close(&f, 5);
}

KTEST_SUITE(vt_escape, KTEST_CASE(sequences_move_and_erase), KTEST_CASE(wrap_and_scroll),
	    KTEST_CASE(renditions_and_colours), KTEST_CASE(utf8_decoding), KTEST_CASE(tab_stops_past_the_array),
	    KTEST_CASE(glyph_512_cells), KTEST_CASE(unicode_map_lookups));
KTEST_SUITE(vt_console, KTEST_CASE(resize_keeps_the_cursor_line), KTEST_CASE(allocation_limits),
	    KTEST_CASE(vga_text_memory_shows_the_foreground), KTEST_CASE(vga_refuses_geometry_beyond_text_memory),
	    KTEST_CASE(vga_scroll_and_resize_rules), KTEST_CASE(switching_swaps_screens));
