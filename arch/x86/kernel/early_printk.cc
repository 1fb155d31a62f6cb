// Early consoles: output devices simple enough to drive before any driver exists, a 16550 UART at
// a legacy port and the VGA text screen, selected by the early option "earlyprintk=".
//
// They keep no locks: the log serialises their use (the console lock), and before the log has
// consoles only the boot CPU runs. Each is registered once; without the word "keep" it is a boot
// console, dropped when the first real console takes over.
//
// Of the devices the option can name, the PCI UART waits for early PCI configuration access,
// the EFI framebuffer for the early mapping service and the fonts, and the hypervisor console for
// the hypervisor guest support; their keywords are recognised and skipped meanwhile.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/console.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/processor.h>
#include <norvo/kstrtox.h>
#include "early_printk.h"

#define DEFAULT_BAUD 9600
// The UART's clock divided by 16: the baud rate of divisor 1.
#define UART_BASE_BAUD 115200
#define LSR_POLLS 0xffff

static const unsigned long legacy_serial_bases[] = { 0x3f8, 0x2f8 };

// ---- the legacy UART --------------------------------------------------------------------------

unsigned long early_serial_base = 0x3f8;

static unsigned int io_serial_in(unsigned long addr, int offset)
{
	return inb(addr + offset);
}

static void io_serial_out(unsigned long addr, int offset, int value)
{
	outb(value, addr + offset);
}

unsigned int (*serial_in)(unsigned long addr, int offset) = io_serial_in;
void (*serial_out)(unsigned long addr, int offset, int value) = io_serial_out;

// A transmitter that never gets ready costs a bounded wait per character, never a hang; the
// character is written anyway.
int early_serial_putc(unsigned char ch)
{
	unsigned int timeout = LSR_POLLS;

	while ((serial_in(early_serial_base, UART_LSR) & UART_LSR_THRE) == 0 && --timeout)
		cpu_relax();
	serial_out(early_serial_base, UART_TX, ch);
	return timeout ? 0 : -1;
}

void early_serial_write(struct console *con, const char *s, unsigned int n)
{
	(void)con;
	while (*s && n-- > 0) {
		if (*s == '\n')
			early_serial_putc('\r');
		early_serial_putc(*s);
		s++;
	}
}

// The bytes that have arrived, without waiting: /dev/console's input before the serial driver
// takes over.
static int early_serial_read(struct console *, char *s, unsigned int n)
{
	unsigned int got = 0;

	while (got < n && (serial_in(early_serial_base, UART_LSR) & UART_LSR_DR))
		s[got++] = (char)serial_in(early_serial_base, UART_RX);
	return (int)got;
}

// 8 data bits, no parity, 1 stop bit, no interrupts, no FIFO, DTR and RTS up; then the divisor.
void early_serial_hw_init(unsigned int divisor)
{
	unsigned char c;

	serial_out(early_serial_base, UART_LCR, 0x3);
	serial_out(early_serial_base, UART_IER, 0);
	serial_out(early_serial_base, UART_FCR, 0);
	serial_out(early_serial_base, UART_MCR, 0x3);

	c = serial_in(early_serial_base, UART_LCR);
	serial_out(early_serial_base, UART_LCR, c | UART_LCR_DLAB);
	serial_out(early_serial_base, UART_DLL, divisor & 0xff);
	serial_out(early_serial_base, UART_DLH, (divisor >> 8) & 0xff);
	serial_out(early_serial_base, UART_LCR, c & ~UART_LCR_DLAB);
}

// Reads a number in `base` (0: the prefix picks it) from s. Returns the end of the digits, or s
// when there were none; *overflow tells whether the value did not fit an unsigned long.
static const char *early_scan_ulong(const char *s, unsigned int base, unsigned long *res, bool *overflow)
{
	unsigned long long v;
	const char *p = base ? s : _parse_integer_fixup_radix(s, &base);
	unsigned int rv = _parse_integer(p, base, &v);
	unsigned int n = rv & ~KSTRTOX_OVERFLOW;

	if (!n)
		return s;
	*overflow = (rv & KSTRTOX_OVERFLOW) || v > ULONG_MAX;
	*res = (unsigned long)v;
	return p + n;
}

// The argument text after "serial" or "ttyS": [,][0x<hex base> | [ttyS]<0 or 1>][,<baud>].
void early_serial_parse(const char *s, unsigned long *base, unsigned int *divisor)
{
	unsigned long baud = DEFAULT_BAUD;
	bool overflow;

	if (*s == ',')
		++s;

	if (*s) {
		unsigned long v;

		if (!strncmp(s, "0x", 2)) {
			// "0x" without digits names no port: fall back to the first legacy port, as for
			// a port number without digits, rather than writing to port 0 (the DMA
			// controller).
			if (early_scan_ulong(s + 2, 16, &v, &overflow) != s + 2)
				*base = v;
			else
				*base = legacy_serial_bases[0];
		} else {
			unsigned long port = 0;

			if (!strncmp(s, "ttyS", 4))
				s += 4;
			if (early_scan_ulong(s, 10, &v, &overflow) == s || overflow || v > 1)
				port = 0;
			else
				port = v;
			*base = legacy_serial_bases[port];
		}
		while (*s && *s != ',')
			s++;
		if (*s == ',')
			s++;
	}

	// The baud rate is the field up to the next comma: what follows it ("keep", another
	// device) belongs to the option, not to the number.
	if (*s) {
		const char *field_end = s;
		unsigned long v;

		while (*field_end && *field_end != ',')
			field_end++;
		if (early_scan_ulong(s, 0, &v, &overflow) == field_end && field_end != s && !overflow &&
		    v != 0)
			baud = v;
	}

	// Rates above the UART's base rate cannot be programmed; divisor 0 would leave the UART in
	// an undefined state. Use the fastest rate there is.
	*divisor = UART_BASE_BAUD / baud;
	if (*divisor == 0)
		*divisor = 1;
}

static void __init early_serial_init(const char *s)
{
	unsigned int divisor;

	early_serial_parse(s, &early_serial_base, &divisor);
	serial_in = io_serial_in;
	serial_out = io_serial_out;
	early_serial_hw_init(divisor);
}

struct console early_serial_console = {
	.name = "earlyser",
	.write = early_serial_write,
	.read = early_serial_read,
	.flags = CONSOLE_FLAG_REPLAY,
	.index = -1,
};

// ---- the VGA text screen ----------------------------------------------------------------------

#define VGA_TEXT_PHYS 0xb8000
#define VGA_BLANK 0x0720
#define VGA_ATTR (0x07 << 8)

int max_xpos = 80;
int max_ypos = 25;
int current_xpos;
int current_ypos = 25;

static volatile u16 *vga_cell(int row, int col)
{
	return (volatile u16 *)__va(VGA_TEXT_PHYS) + max_xpos * row + col;
}

// Writes cells without moving the hardware cursor; scrolls by copying the screen up one row.
void early_vga_write(struct console *con, const char *str, unsigned int n)
{
	char c;

	(void)con;
	while ((c = *str++) != '\0' && n-- > 0) {
		if (current_ypos >= max_ypos) {
			int row;

			for (row = 1; row < max_ypos; row++)
				for (int col = 0; col < max_xpos; col++)
					*vga_cell(row - 1, col) = *vga_cell(row, col);
			for (int col = 0; col < max_xpos; col++)
				*vga_cell(max_ypos - 1, col) = VGA_BLANK;
			current_ypos = max_ypos - 1;
		}
		if (c == '\n') {
			current_xpos = 0;
			current_ypos++;
		} else if (c != '\r') {
			*vga_cell(current_ypos, current_xpos++) = VGA_ATTR | (unsigned char)c;
			if (current_xpos >= max_xpos) {
				current_xpos = 0;
				current_ypos++;
			}
		}
	}
}

struct console early_vga_console = {
	.name = "earlyvga",
	.write = early_vga_write,
	.flags = CONSOLE_FLAG_REPLAY,
	.index = -1,
};

// ---- "earlyprintk=" ---------------------------------------------------------------------------

static bool early_console_used(struct console *con)
{
	if (con->index == -1)
		return false;
	printk(KERN_CRIT "ERROR: earlyprintk= %s already used\n", con->name);
	return true;
}

static void __init early_console_register(struct console *con, bool keep_early)
{
	if (early_console_used(con))
		return;
	early_console = con;
	if (keep_early)
		early_console->flags &= ~CONSOLE_FLAG_EARLY;
	else
		early_console->flags |= CONSOLE_FLAG_EARLY;
	register_console(early_console);
}

void early_printk_scan(const char *buf, bool vga_text_mode, early_printk_found_t found, void *data)
{
	while (*buf != '\0') {
		if (!strncmp(buf, "serial", 6)) {
			buf += 6;
			found(EARLY_PRINTK_SERIAL, buf, data);
			if (!strncmp(buf, ",ttyS", 5))
				buf += 5;
		}
		if (!strncmp(buf, "ttyS", 4))
			found(EARLY_PRINTK_SERIAL, buf + 4, data);
		if (!strncmp(buf, "pciserial", 9)) {
			found(EARLY_PRINTK_PCISERIAL, buf + 9, data);
			// So that the "serial" inside it is not matched again.
			buf += 9;
		}
		if (!strncmp(buf, "vga", 3) && vga_text_mode)
			found(EARLY_PRINTK_VGA, buf + 3, data);
		if (!strncmp(buf, "xen", 3))
			found(EARLY_PRINTK_XEN, buf + 3, data);
		if (!strncmp(buf, "efi", 3))
			found(EARLY_PRINTK_EFI, buf + 3, data);
		// A keyword skipped above may end the value: never step over its terminator into
		// whatever follows it in memory (the next word of the command line).
		if (*buf == '\0')
			break;
		buf++;
	}
}

void early_printk_start(enum early_printk_kind kind, const char *args, void *data)
{
	bool keep = *(bool *)data;

	switch (kind) {
	case EARLY_PRINTK_SERIAL:
		// A second "serial" must leave the first console's port alone.
		if (early_console_used(&early_serial_console))
			return;
		early_serial_init(args);
		early_console_register(&early_serial_console, keep);
		break;
	case EARLY_PRINTK_VGA:
		if (early_console_used(&early_vga_console))
			return;
		max_xpos = boot_params.screen_info.orig_video_cols;
		max_ypos = boot_params.screen_info.orig_video_lines;
		current_ypos = boot_params.screen_info.orig_y;
		early_console_register(&early_vga_console, keep);
		break;
	case EARLY_PRINTK_PCISERIAL:
	case EARLY_PRINTK_XEN:
	case EARLY_PRINTK_EFI:
		break;
	}
}

static int __init setup_early_printk(char *buf)
{
	bool keep;

	if (!buf)
		return 0;
	// Only the first "earlyprintk=" that sets up a console counts.
	if (early_console)
		return 0;

	keep = strstr(buf, "keep") != NULL;
	early_printk_scan(buf, boot_params.screen_info.orig_video_isVGA == 1, early_printk_start, &keep);
	return 0;
}
early_param("earlyprintk", setup_early_printk);
