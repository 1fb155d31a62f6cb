// Provisional printk: formats and writes straight to the first serial port; replaced by the log
// ring and the console layer.
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/console.h>
#include <asm/io.h>

static void serial_putc(char c)
{
	while (!(inb(0x3f8 + 5) & 0x20))
		;
	outb(c, 0x3f8);
}

asmlinkage int vprintk(const char *fmt, va_list args)
{
	char buf[1024];
	int n = vsnprintf(buf, sizeof(buf), fmt, args);
	const char *p = buf;
	while (*p) {
		if (p[0] == '\001' && p[1]) {
			p += 2;
			continue;
		}
		if (*p == '\n')
			serial_putc('\r');
		serial_putc(*p++);
	}
	return n;
}

asmlinkage int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

void console_init(void) {}
