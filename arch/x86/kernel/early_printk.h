// Early consoles (early_printk.cc): what their tests reach besides the "earlyprintk=" option.
#pragma once
#include <norvo/types.h>
#include <norvo/console.h>

// Offsets of the 16550 registers used here.
#define UART_TX 0  // transmit holding (write)
#define UART_RX 0  // receive buffer (read)
#define UART_DLL 0 // divisor low, while DLAB is set
#define UART_IER 1 // interrupt enable
#define UART_DLH 1 // divisor high, while DLAB is set
#define UART_FCR 2 // FIFO control
#define UART_LCR 3 // line control
#define UART_MCR 4 // modem control
#define UART_LSR 5 // line status
#define UART_LCR_DLAB 0x80
#define UART_LSR_THRE 0x20 // transmitter ready for a byte
#define UART_LSR_DR 0x01   // a received byte waits

// The devices an "earlyprintk=" value may name, in the order the scan tests for them.
enum early_printk_kind {
	EARLY_PRINTK_SERIAL,    // legacy port: args is the text after the keyword
	EARLY_PRINTK_PCISERIAL, // PCI UART: args is the text after "pciserial"
	EARLY_PRINTK_VGA,
	EARLY_PRINTK_XEN,
	EARLY_PRINTK_EFI,
};

typedef void (*early_printk_found_t)(enum early_printk_kind kind, const char *args, void *data);

extern "C" {
extern struct console early_serial_console;
extern struct console early_vga_console;
extern unsigned long early_serial_base;
extern unsigned int (*serial_in)(unsigned long addr, int offset);
extern void (*serial_out)(unsigned long addr, int offset, int value);
extern int max_xpos, max_ypos, current_xpos, current_ypos;

// Calls `found` for each device keyword of an "earlyprintk=" value, left to right. "vga" counts
// only on a VGA text-mode boot.
void early_printk_scan(const char *buf, bool vga_text_mode, early_printk_found_t found, void *data);
// Sets up and registers the device of one keyword; `data` points to the "keep" flag.
void early_printk_start(enum early_printk_kind kind, const char *args, void *data);
// The port base and divisor that a legacy-port argument text selects; *base is left alone when
// the text names no port.
void early_serial_parse(const char *s, unsigned long *base, unsigned int *divisor);
void early_serial_hw_init(unsigned int divisor);
int early_serial_putc(unsigned char ch);
void early_serial_write(struct console *con, const char *s, unsigned int n);
void early_vga_write(struct console *con, const char *str, unsigned int n);
}
