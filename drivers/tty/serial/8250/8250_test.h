// What the 8250 suites that register lines of their own share.
#pragma once
#include <norvo/ktest.h>
#include "8250.h"

// A line a test port took goes back to its legacy description, as start-up set it up.
static inline void serial8250_test_restore_legacy(struct ktest *t, int n)
{
	struct uart_8250_port legacy = {};
	struct uart_8250_port *up = serial8250_get_port(n);

	up->port.membase = NULL;
	up->port.mapbase = 0;
	up->port.flags &= ~UPF_IOREMAP;
	legacy.port.iobase = 0x3F8 - 0x100 * (unsigned long)(n & 1) - 0x10 * (unsigned long)(n >> 1);
	legacy.port.irq = (n & 1) ? 3 : 4;
	legacy.port.uartclk = 1843200;
	legacy.port.iotype = UPIO_PORT;
	legacy.port.line = (unsigned int)n;
	legacy.port.flags = n < 3 ? UPF_SKIP_TEST : 0;
	KTEST_EXPECT_EQ(t, serial8250_register_8250_port(&legacy), n);
}
