// The 8250 kind of the early serial console: polled output on a 16550-compatible UART, talking
// to its registers directly.
#include "../earlycon.h"
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/delay.h>
#include <asm/io.h>

// Polls a UART for console output. early_serial8250_setup checks that the port has an address,
// programs the line only when a baud rate was given, and installs early_serial8250_write, which
// sends its characters through serial_putc. All register traffic passes through the two accessors
// here, which pick width and spacing from port->iotype; an unknown type reads as 0 and drops
// writes.
unsigned int serial8250_early_in(struct uart_port *port, int offset)
{
	switch (port->iotype) {
	case UPIO_MEM:
		return readb(port->membase + offset);
	case UPIO_MEM32:
		return readl(port->membase + (offset << 2));
	case UPIO_MEM32BE:
		return ioread32be(port->membase + (offset << 2));
	case UPIO_PORT:
		return inb((u16)(port->iobase + (unsigned long)offset));
	default:
		return 0;
	}
}

void serial8250_early_out(struct uart_port *port, int offset, int value)
{
	switch (port->iotype) {
	case UPIO_MEM:
		writeb((u8)value, port->membase + offset);
		break;
	case UPIO_MEM32:
		writel((u32)value, port->membase + (offset << 2));
		break;
	case UPIO_MEM32BE:
		iowrite32be((u32)value, port->membase + (offset << 2));
		break;
	case UPIO_PORT:
		outb((u8)value, (u16)(port->iobase + (unsigned long)offset));
		break;
	default:
		break;
	}
}

// THRE alone means the holding register is free; TEMT as well means the shift register has
// drained, so the last character has left.
#define BOTH_EMPTY (UART_LSR_TEMT | UART_LSR_THRE)

// A UART that never reports an empty transmitter costs 10 ms per character, never a hang.
static void wait_for_xmitr(struct uart_port *port)
{
	unsigned int tries = 10000;

	while ((serial8250_early_in(port, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY && --tries)
		udelay(1);
}

static void serial_putc(struct uart_port *port, int c)
{
	wait_for_xmitr(port);
	serial8250_early_out(port, UART_TX, c);
}

static void early_serial8250_write(struct console *console, const char *s, unsigned int count)
{
	struct earlycon_device *device = (struct earlycon_device *)console->data;
	struct uart_port *port = &device->port;
	unsigned int ier;

	// Polled output must not raise interrupts, so IER is cut down to its UUE bit and put back once
	// the last character has drained; a zero IER needs neither.
	ier = serial8250_early_in(port, UART_IER);
	if (ier)
		serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE));
	uart_console_write(port, s, count, serial_putc);
	wait_for_xmitr(port);
	if (ier)
		serial8250_early_out(port, UART_IER, (int)ier);
}

static void init_port(struct earlycon_device *device)
{
	struct uart_port *port = &device->port;
	unsigned int divisor;
	unsigned int c;

	serial8250_early_out(port, UART_LCR, 0x3);
	serial8250_early_out(port, UART_IER, (int)(serial8250_early_in(port, UART_IER) & UART_IER_UUE));
	serial8250_early_out(port, UART_FCR, 0);
	serial8250_early_out(port, UART_MCR, 0x3);
	// Rounds to the nearest divisor: 1843200 Hz at 9600 baud gives (1843200 + 76800) / 153600 =
	// 12.
	divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
	c = serial8250_early_in(port, UART_LCR);
	// DLAB turns offsets 0 and 1 into the divisor latch; left set, later characters would land in
	// DLL.
	serial8250_early_out(port, UART_LCR, (int)(c | UART_LCR_DLAB));
	serial8250_early_out(port, UART_DLL, (int)(divisor & 0xff));
	serial8250_early_out(port, UART_DLM, (int)((divisor >> 8) & 0xff));
	serial8250_early_out(port, UART_LCR, (int)(c & ~UART_LCR_DLAB));
}

int early_serial8250_setup(struct earlycon_device *device, const char *)
{
	struct uart_port *port = &device->port;

	if (!(device->port.membase || device->port.iobase))
		return -ENODEV;
	if (!device->baud) {
		// Keep the firmware's settings; only mask the interrupts.
		serial8250_early_out(port, UART_IER,
				     (int)(serial8250_early_in(port, UART_IER) & UART_IER_UUE));
	} else {
		init_port(device);
	}
	device->con->write = early_serial8250_write;
	return 0;
}
