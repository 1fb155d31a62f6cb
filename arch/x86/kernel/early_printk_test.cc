// Early consoles: the "earlyprintk=" keyword scan, the legacy-port arguments, the UART set-up and
// output, the VGA text output, and a repeated keyword.
#include <norvo/ktest.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <asm/page.h>
#include "early_printk.h"

struct scan_record {
	char text[128];
	size_t len;
};

static void record_keyword(enum early_printk_kind kind, const char *args, void *data)
{
	static const char *const names[] = { "serial", "pciserial", "vga", "xen", "efi" };
	struct scan_record *r = (struct scan_record *)data;

	if (kind == EARLY_PRINTK_SERIAL || kind == EARLY_PRINTK_PCISERIAL)
		r->len += snprintf(r->text + r->len, sizeof(r->text) - r->len, "%s[%s] ", names[kind], args);
	else
		r->len += snprintf(r->text + r->len, sizeof(r->text) - r->len, "%s ", names[kind]);
}

// Which devices a value names, and the argument text each one gets.
static void keyword_scan(struct ktest *t)
{
	static const struct {
		const char *value;
		bool vga;
		const char *want;
	} cases[] = {
		{ "serial,ttyS1,115200", false, "serial[,ttyS1,115200] " },
		{ "ttyS0,9600", false, "serial[0,9600] " },
		{ "serial", false, "serial[] " },
		{ "serial,ttyS0,115200,keep", false, "serial[,ttyS0,115200,keep] " },
		{ "serial,ttyS0,ttyS1", false, "serial[,ttyS0,ttyS1] serial[1] " },
		{ "vga,serial", true, "vga serial[] " },
		{ "vga,serial", false, "serial[] " },
		{ "pciserial,00:03.0,115200", false, "pciserial[,00:03.0,115200] " },
		{ "efi,keep", false, "efi " },
		{ "xen", false, "xen " },
		{ "myserial", false, "serial[] " },
		{ "bogus", false, "" },
		{ "", false, "" },
	};

	for (auto &c : cases) {
		struct scan_record r = {};

		early_printk_scan(c.value, c.vga, record_keyword, &r);
		KTEST_EXPECT_STREQ(t, r.text, c.want);
	}
}

// A keyword that ends the value must not lead the scan past its end, into the next word of the
// command line that follows it in memory.
static void scan_stops_at_end_of_value(struct ktest *t)
{
	static const char serial_then_vga[] = "serial\0vga=791";
	static const char pci_then_tty[] = "pciserial\0ttyS1";
	struct scan_record a = {}, b = {};

	early_printk_scan(serial_then_vga, true, record_keyword, &a);
	early_printk_scan(pci_then_tty, true, record_keyword, &b);

	KTEST_EXPECT_STREQ(t, a.text, "serial[] ");
	KTEST_EXPECT_STREQ(t, b.text, "pciserial[] ");
}

// Port base and divisor from the text after "serial" or "ttyS".
static void serial_arguments(struct ktest *t)
{
	static const struct {
		const char *args;
		unsigned long base;
		unsigned int divisor;
	} cases[] = {
		{ ",ttyS1,115200", 0x2f8, 1 },
		{ "7", 0x3f8, 12 },
		{ ",0x3e8,38400", 0x3e8, 3 },
		{ ",ttyS0,115200n8", 0x3f8, 12 },
		{ ",ttyS1", 0x2f8, 12 },
		{ ",ttyS,57600", 0x3f8, 2 },
		{ "1,19200", 0x2f8, 6 },
		{ ",ttyS0,0x4b00", 0x3f8, 6 },
		{ ",ttyS0,0", 0x3f8, 12 },
		{ ",ttyS0,99999999999999999999", 0x3f8, 12 },
		{ ",ttyS4294967297,9600", 0x3f8, 12 },
		// The rest of the option after the baud rate is not part of it.
		{ ",ttyS0,115200,keep", 0x3f8, 1 },
		{ ",ttyS1,57600,vga", 0x2f8, 2 },
		// Faster than the UART can go: the fastest rate, not divisor 0.
		{ ",ttyS0,230400", 0x3f8, 1 },
		{ ",ttyS0,921600", 0x3f8, 1 },
		// "0x" without digits names no port: never port 0.
		{ ",0xzz,9600", 0x3f8, 12 },
	};

	for (auto &c : cases) {
		unsigned long base = 0x2e8;
		unsigned int divisor = 0;

		early_serial_parse(c.args, &base, &divisor);
		KTEST_EXPECT_EQ(t, base, c.base);
		KTEST_EXPECT_EQ(t, divisor, c.divisor);
	}

	// No port given: the base stays as it was.
	unsigned long base = 0x2e8;
	unsigned int divisor = 0;
	early_serial_parse("", &base, &divisor);
	KTEST_EXPECT_EQ(t, base, 0x2e8);
	KTEST_EXPECT_EQ(t, divisor, 12);
}

// A fake UART: records register writes; LSR says ready unless told otherwise.
static struct {
	int offsets[96];
	int values[96];
	int n;
	int lsr_polls;
	bool never_ready;
	u8 lcr;
} uart;

static unsigned int fake_serial_in(unsigned long addr, int offset)
{
	(void)addr;
	if (offset == UART_LSR) {
		uart.lsr_polls++;
		return uart.never_ready ? 0 : UART_LSR_THRE;
	}
	if (offset == UART_LCR)
		return uart.lcr;
	return 0;
}

static void fake_serial_out(unsigned long addr, int offset, int value)
{
	(void)addr;
	if (offset == UART_LCR)
		uart.lcr = value;
	if (uart.n < (int)ARRAY_SIZE(uart.offsets)) {
		uart.offsets[uart.n] = offset;
		uart.values[uart.n] = value;
	}
	uart.n++;
}

// Swaps the fake UART in; nothing may print until it is swapped out (the live console writes
// through the same accessors).
static void fake_uart_begin(bool never_ready)
{
	memset(&uart, 0, sizeof(uart));
	uart.never_ready = never_ready;
	serial_in = fake_serial_in;
	serial_out = fake_serial_out;
}

static unsigned int (*saved_in)(unsigned long, int);
static void (*saved_out)(unsigned long, int, int);

static void fake_uart_end(void)
{
	serial_in = saved_in;
	serial_out = saved_out;
}

static void uart_setup_sequence(struct ktest *t)
{
	static const int want_offsets[] = { UART_LCR, UART_IER, UART_FCR, UART_MCR, UART_LCR, UART_DLL, UART_DLH, UART_LCR };
	static const int want_values[] = { 0x03, 0, 0, 0x03, 0x83, 0x34, 0x12, 0x03 };

	saved_in = serial_in;
	saved_out = serial_out;
	fake_uart_begin(false);
	early_serial_hw_init(0x1234);
	fake_uart_end();

	KTEST_ASSERT(t, uart.n == (int)ARRAY_SIZE(want_offsets));
	for (int i = 0; i < uart.n; i++) {
		KTEST_EXPECT_EQ(t, uart.offsets[i], want_offsets[i]);
		KTEST_EXPECT_EQ(t, uart.values[i], want_values[i]);
	}
}

static void uart_output(struct ktest *t)
{
	int ready, stuck, stuck_polls, stuck_writes, crlf_n, limit_n;
	int crlf[8], limit[8];

	saved_in = serial_in;
	saved_out = serial_out;

	fake_uart_begin(false);
	ready = early_serial_putc('x');
	fake_uart_end();
	KTEST_EXPECT_EQ(t, ready, 0);
	KTEST_EXPECT_EQ(t, uart.lsr_polls, 1);

	// A transmitter that never gets ready: bounded polling, the byte is written anyway.
	fake_uart_begin(true);
	stuck = early_serial_putc('y');
	stuck_polls = uart.lsr_polls;
	stuck_writes = uart.n;
	fake_uart_end();
	KTEST_EXPECT_EQ(t, stuck, -1);
	KTEST_EXPECT_EQ(t, stuck_polls, 65535);
	KTEST_EXPECT_EQ(t, stuck_writes, 1);
	KTEST_EXPECT_EQ(t, uart.values[0], 'y');

	// Newlines become CR LF; output stops at a NUL or after n characters.
	fake_uart_begin(false);
	early_serial_write(&early_serial_console, "a\nb\0c", 5);
	crlf_n = uart.n;
	memcpy(crlf, uart.values, sizeof(crlf));
	fake_uart_begin(false);
	early_serial_write(&early_serial_console, "abc", 2);
	limit_n = uart.n;
	memcpy(limit, uart.values, sizeof(limit));
	fake_uart_end();

	KTEST_EXPECT_EQ(t, crlf_n, 4);
	KTEST_EXPECT_EQ(t, crlf[0], 'a');
	KTEST_EXPECT_EQ(t, crlf[1], '\r');
	KTEST_EXPECT_EQ(t, crlf[2], '\n');
	KTEST_EXPECT_EQ(t, crlf[3], 'b');
	KTEST_EXPECT_EQ(t, limit_n, 2);
	KTEST_EXPECT_EQ(t, limit[1], 'b');
}

// A second "serial" keyword is refused without touching the port of the console in use.
static void repeated_serial_keeps_port(struct ktest *t)
{
	unsigned long base = early_serial_base;
	bool keep = false;
	int setup_writes = 0;
	bool accessors_kept;

	KTEST_ASSERT(t, early_serial_console.index != -1);

	saved_in = serial_in;
	saved_out = serial_out;
	fake_uart_begin(false);
	early_printk_start(EARLY_PRINTK_SERIAL, "1,9600", &keep);
	accessors_kept = serial_out == fake_serial_out;
	for (int i = 0; i < uart.n && i < (int)ARRAY_SIZE(uart.offsets); i++)
		if (uart.offsets[i] != UART_TX)
			setup_writes++;
	fake_uart_end();

	KTEST_EXPECT_EQ(t, early_serial_base, base);
	KTEST_EXPECT(t, accessors_kept);
	KTEST_EXPECT_EQ(t, setup_writes, 0);
	// The refusal was printed (through the fake UART).
	KTEST_EXPECT_GT(t, uart.n, 0);
}

static u16 saved_screen[80 * 25];

static volatile u16 *screen(void)
{
	return (volatile u16 *)__va(0xb8000);
}

static void vga_output(struct ktest *t)
{
	int sx = current_xpos, sy = current_ypos, mx = max_xpos, my = max_ypos;
	static char line[82];
	u16 wrapped, wrapped_next, scrolled_up, last_row_z, last_row_rest, high_byte, after_cr;
	int x_after_wrap, y_after_wrap, y_after_scroll;

	for (int i = 0; i < 80 * 25; i++)
		saved_screen[i] = screen()[i];
	max_xpos = 80;
	max_ypos = 25;

	// 81 characters without a newline: the 81st lands in column 0 of the next row.
	current_xpos = 0;
	current_ypos = 0;
	memset(line, 'A', 80);
	line[80] = 'B';
	line[81] = '\0';
	early_vga_write(&early_vga_console, line, 81);
	wrapped = screen()[79];
	wrapped_next = screen()[80];
	x_after_wrap = current_xpos;
	y_after_wrap = current_ypos;

	// '\r' is ignored; bytes above 0x7f keep the grey-on-black attribute.
	early_vga_write(&early_vga_console, "\r\xe9", 2);
	after_cr = screen()[81];
	high_byte = after_cr;

	// Past the last row the screen scrolls up one row and the last row is blanked.
	screen()[80 * 5] = 0x0700 | 'M';
	current_xpos = 0;
	current_ypos = 25;
	early_vga_write(&early_vga_console, "Z", 1);
	scrolled_up = screen()[80 * 4];
	last_row_z = screen()[80 * 24];
	last_row_rest = screen()[80 * 24 + 1];
	y_after_scroll = current_ypos;

	for (int i = 0; i < 80 * 25; i++)
		screen()[i] = saved_screen[i];
	current_xpos = sx;
	current_ypos = sy;
	max_xpos = mx;
	max_ypos = my;

	KTEST_EXPECT_EQ(t, wrapped, 0x0700 | 'A');
	KTEST_EXPECT_EQ(t, wrapped_next, 0x0700 | 'B');
	KTEST_EXPECT_EQ(t, x_after_wrap, 1);
	KTEST_EXPECT_EQ(t, y_after_wrap, 1);
	KTEST_EXPECT_EQ(t, high_byte, 0x07e9);
	KTEST_EXPECT_EQ(t, scrolled_up, 0x0700 | 'M');
	KTEST_EXPECT_EQ(t, last_row_z, 0x0700 | 'Z');
	KTEST_EXPECT_EQ(t, last_row_rest, 0x0720);
	KTEST_EXPECT_EQ(t, y_after_scroll, 24);
}

KTEST_SUITE(early_printk, KTEST_CASE(keyword_scan), KTEST_CASE(scan_stops_at_end_of_value),
	    KTEST_CASE(serial_arguments), KTEST_CASE(uart_setup_sequence), KTEST_CASE(uart_output),
	    KTEST_CASE(repeated_serial_keeps_port), KTEST_CASE(vga_output));
