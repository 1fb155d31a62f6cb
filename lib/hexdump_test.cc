// Hex conversions, MAC parsing and hex-dump lines.
#include <norvo/ktest.h>
#include <norvo/hexdump.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/ktest_log.h>

// Checks the hex helpers against fixed inputs and exact expected text. Buffers are filled with a
// known byte beforehand, so a write past the expected end, or a store on a failed parse, shows up.
// The line formatter is tested directly first, for layout and for cutting to a short buffer;
// print_hex_dump is then tested through the log, which adds the splitting into rows and the
// prefixes.
static void hex_conversions(struct ktest *t)
{
	// "/" and ":" sit just outside "0" to "9" in ASCII, and "@" just before "A", so an off-by-one
	// in a range test fails here.
	static const struct {
		char c;
		int v;
	} digits[] = { { '0', 0 }, { '9', 9 }, { 'a', 10 }, { 'F', 15 }, { 'g', -1 }, { ' ', -1 }, { '/', -1 }, { ':', -1 }, { '@', -1 } };
	for (const auto &d : digits)
		KTEST_EXPECT_EQ(t, hex_to_bin(d.c), d.v);

	u8 bin[4] = { 0, 0, 0, 0 };
	KTEST_EXPECT_EQ(t, hex2bin(bin, "DEadBEef", 4), 0);
	KTEST_EXPECT_MEMEQ(t, bin, "\xde\xad\xbe\xef", 4);
	memset(bin, 0, sizeof(bin));
	// The pairs are "01", "x2" and "03": the first is stored as 1, then "x" ends the conversion.
	KTEST_EXPECT_EQ(t, hex2bin(bin, "01x203", 3), -1);
	KTEST_EXPECT_EQ(t, bin[0], 1); // the bytes before the bad pair are stored

	char hex[9];
	memset(hex, 'z', sizeof(hex));
	KTEST_EXPECT(t, bin2hex(hex, "\x01\xab\xff\x00", 4) == hex + 8);
	KTEST_EXPECT_MEMEQ(t, hex, "01abff00z", 9); // no NUL added
}

static void mac_addresses(struct ktest *t)
{
	// Only the first 17 characters are examined, which is why trailing text is accepted while a
	// string one digit short is not.
	static const struct {
		const char *s;
		bool ok;
	} cases[] = {
		{ "00:1a:2B:3c:4D:ff", true },
		{ "00:1a:2b:3c:4d:ff trailing", true },
		{ "00-1a-2b-3c-4d-ff", false },
		{ "00:1a:2b:3c:4d:f", false },
		{ "00:1a:2b:3c:4d", false },
		{ "0:1a:2b:3c:4d:ff0", false },
		{ "00:1a:2b:3c:4d:fg", false },
		{ "", false },
	};
	for (const auto &c : cases) {
		// The nines must survive a refused address, even one like the "fg" row that fails only at
		// its last digit.
		u8 mac[6] = { 9, 9, 9, 9, 9, 9 };
		KTEST_EXPECT_EQ(t, mac_pton(c.s, mac), c.ok);
		if (c.ok)
			KTEST_EXPECT_MEMEQ(t, mac, "\x00\x1a\x2b\x3c\x4d\xff", 6);
		else
			KTEST_EXPECT_MEMEQ(t, mac, "\x09\x09\x09\x09\x09\x09", 6);
	}
}

// The second eight bytes straddle the printable limits: 0x7e shows as "~", 0x7f and above as dots,
// and 0x20 as a real space at the end of the line.
static const u8 dump_data[32] = { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
				  0x41, 0x42, 0x43, 0x7e, 0x7f, 0x80, 0xe9, 0x20,
				  0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
				  0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f };

static void dump_lines(struct ktest *t)
{
	// Groups print as little-endian numbers, so bytes 00 01 give "0100". The ASCII column depends
	// on the row and group size, not on the data length: 16*2 + 16/1 + 1 = 49 for single bytes,
	// 16*2 + 16/4 + 1 = 37 for groups of four.
	static const struct {
		size_t len;
		int rowsize, groupsize;
		bool ascii;
		const char *line;
	} cases[] = {
		{ 16, 16, 1, true,
		  "00 01 02 03 04 05 06 07 41 42 43 7e 7f 80 e9 20  ........ABC~... " },
		{ 16, 16, 1, false, "00 01 02 03 04 05 06 07 41 42 43 7e 7f 80 e9 20" },
		{ 16, 16, 2, false, "0100 0302 0504 0706 4241 7e43 807f 20e9" },
		{ 16, 16, 4, true, "03020100 07060504 7e434241 20e9807f  ........ABC~... " },
		{ 16, 16, 8, false, "0706050403020100 20e9807f7e434241" },
		{ 3, 16, 2, false, "00 01 02" },          // 3 bytes do not split into pairs
		{ 6, 16, 4, false, "00 01 02 03 04 05" },
		{ 4, 16, 3, false, "00 01 02 03" },        // no such group size
		{ 3, 16, 1, true, "00 01 02                                         ..." }, // column 49
		{ 40, 7, 1, false, "00 01 02 03 04 05 06 07 41 42 43 7e 7f 80 e9 20" }, // row 16
		{ 32, 32, 8, false,
		  "0706050403020100 20e9807f7e434241 1716151413121110 1f1e1d1c1b1a1918" },
		{ 0, 16, 1, true, "" },
	};
	for (const auto &c : cases) {
		char line[160];
		memset(line, 'z', sizeof(line));
		int n = hex_dump_to_buffer(dump_data, c.len, c.rowsize, c.groupsize, line, sizeof(line), c.ascii);
		KTEST_EXPECT_STREQ(t, line, c.line);
		KTEST_EXPECT_EQ(t, n, strlen(c.line));
	}
	// Full row of 32 single bytes with ASCII: the ASCII column starts at 32*2 + 32 + 1.
	char line[160];
	int n = hex_dump_to_buffer(dump_data, 32, 32, 1, line, sizeof(line), true);
	KTEST_EXPECT_EQ(t, n, 97 + 32);
	// The hex part is 32*3 - 1 = 95 characters, so 95 and 96 are padding; column 105 is data byte
	// 8, 0x41.
	KTEST_EXPECT_EQ(t, line[95], ' ');
	KTEST_EXPECT_EQ(t, line[97], '.');
	KTEST_EXPECT_EQ(t, line[105], 'A');
}

static void dump_line_cut(struct ktest *t)
{
	char line[20];

	memset(line, 'z', sizeof(line));
	// Too small: cut and terminated, and the length of the whole line is returned.
	int n = hex_dump_to_buffer(dump_data, 16, 16, 1, line, 10, true);
	KTEST_EXPECT_EQ(t, n, 49 + 16);
	// Nine characters and the NUL fill the ten bytes, so line[10] keeps its fill.
	KTEST_EXPECT_STREQ(t, line, "00 01 02 ");
	KTEST_EXPECT_EQ(t, line[10], 'z');
	n = hex_dump_to_buffer(dump_data, 8, 16, 2, line, 6, false);
	// Four groups of four digits and a space, less the space the last group does not have.
	KTEST_EXPECT_EQ(t, n, 4 * 5 - 1);
	KTEST_EXPECT_STREQ(t, line, "0100 ");
	// No room at all: nothing written.
	n = hex_dump_to_buffer(dump_data, 4, 16, 1, line, 0, false);
	KTEST_EXPECT_EQ(t, n, 11);
	// This "0" is left from the previous call.
	KTEST_EXPECT_EQ(t, line[0], '0');
}

// print_hex_dump's lines, read back from the log: one record each, and none for no data.
static void dump_to_log(struct ktest *t)
{
	static const u8 data[20] = { 'h', 'e', 'x', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x41, 0x42, 0x43, 0x44 };
	struct ktest_log log;
	char addr[48], line[128];

	// Reading starts from here, so this must come before the dumps.
	ktest_log_start(&log);
	print_hex_dump(KERN_INFO, "raw: ", DUMP_PREFIX_NONE, 16, 1, data, 3, false);
	print_hex_dump(KERN_INFO, "off: ", DUMP_PREFIX_OFFSET, 16, 4, data, sizeof(data), true);
	// A row size of 7 is taken as 16.
	print_hex_dump(KERN_INFO, "adr: ", DUMP_PREFIX_ADDRESS, 7, 1, data, 2, false);
	print_hex_dump(KERN_INFO, "none: ", DUMP_PREFIX_NONE, 16, 1, data, 0, false);

	// Formatted with the same %p as the dump, so the test does not depend on where data is placed.
	snprintf(addr, sizeof(addr), "adr: %p: 68 65", data);
	const char *const want[] = {
		"raw: 68 65 78",
		"off: 00000000: 00786568 04030201 08070605 0c0b0a09  hex.............",
		"off: 00000010: 44434241                             ABCD",
		addr,
	};
	for (const char *w : want) {
		KTEST_ASSERT(t, ktest_log_next(&log, line, sizeof(line)));
		KTEST_EXPECT_STREQ(t, line, w);
	}
	// A further record here would mean that the zero-length dump printed something.
	KTEST_EXPECT(t, !ktest_log_next(&log, line, sizeof(line)));
}

KTEST_SUITE(hexdump, KTEST_CASE(hex_conversions), KTEST_CASE(mac_addresses), KTEST_CASE(dump_lines),
	    KTEST_CASE(dump_line_cut),
	    KTEST_CASE(dump_to_log));
