// The 8250 driver's lines: the table of ports (the four legacy PC ports first), their console,
// and their registration with the serial core as "ttyS" (major 4, minors 64 and up).
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "8250."
#include "8250.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/console.h>
#include <norvo/interrupt.h>
#include <norvo/moduleparam.h>
#include <norvo/mutex.h>
#include <norvo/string.h>

#define UART_NR 32
#define BASE_BAUD (1843200 / 16)
#define STD_COM_FLAGS (UPF_BOOT_AUTOCONF | UPF_SKIP_TEST)

struct old_serial_port {
	unsigned int uart;
	unsigned int baud_base;
	unsigned int port;
	unsigned int irq;
	unsigned int flags;
};

static const struct old_serial_port old_serial_port[] = {
	{ 0, BASE_BAUD, 0x3F8, 4, STD_COM_FLAGS },
	{ 0, BASE_BAUD, 0x2F8, 3, STD_COM_FLAGS },
	{ 0, BASE_BAUD, 0x3E8, 4, STD_COM_FLAGS },
	{ 0, BASE_BAUD, 0x2E8, 3, STD_COM_FLAGS },
};

static unsigned int nr_uarts = 4;
static unsigned int share_irqs = 1;
static unsigned int skip_txen_test;
// Lines set up and searched (at most UART_NR); 0 leaves every port to whoever drives it directly.
module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);

static struct uart_8250_port serial8250_ports[UART_NR];
static DEFINE_MUTEX(serial_mutex);


static void __init serial8250_isa_init_ports(void)
{
	static int first = 1;
	unsigned int i, irqflag = 0;

	if (!first)
		return;
	first = 0;
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	for (i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		struct uart_port *port = &up->port;

		port->line = i;
		spin_lock_init(&port->lock);
		port->ops = &serial8250_pops;
		up->mcr_mask = 0xff;
		up->mcr_force = 0;
		up->cur_iotype = 0xFF;
	}
	if (share_irqs)
		irqflag = IRQF_SHARED;

	for (i = 0; i < ARRAY_SIZE(old_serial_port) && i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		struct uart_port *port = &up->port;

		port->iobase = old_serial_port[i].port;
		port->irq = old_serial_port[i].irq;
		port->irqflags = irqflag;
		port->uartclk = old_serial_port[i].baud_base * 16;
		port->flags = old_serial_port[i].flags;
		port->iotype = UPIO_PORT;
		serial8250_set_defaults(up);
	}
}

// ---- the console ------------------------------------------------------------------------------

static void univ8250_console_write(struct console *co, const char *s, unsigned int count)
{
	struct uart_8250_port *up = &serial8250_ports[co->index];

	serial8250_console_write(up, s, count);
}

static int univ8250_console_setup(struct console *co, char *options)
{
	struct uart_port *port;

	// An index past the lines prints on the first one.
	if (co->index < 0 || (unsigned int)co->index >= nr_uarts)
		co->index = 0;
	port = &serial8250_ports[co->index].port;
	port->cons = co;
	// Without options the console keeps the rate the port was left at (the early console's):
	// a slower default would stretch every kernel line on a port that models its line speed.
	return serial8250_console_setup(port, options, true);
}

static struct console univ8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.read = nullptr,
	.device = uart_console_device,
	.unblank = nullptr,
	.setup = univ8250_console_setup,
	.match = nullptr,
	.flags = CONSOLE_FLAG_REPLAY | CONSOLE_FLAG_ANY_CPU,
	.index = -1,
	.cflag = 0,
	.data = &serial8250_reg,
	.next = nullptr,
};

static int __init univ8250_console_init(void)
{
	serial8250_isa_init_ports();
	register_console(&univ8250_console);
	return 0;
}
console_initcall(univ8250_console_init);

struct uart_driver serial8250_reg = {
	.owner = nullptr,
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = TTY_MAJOR,
	.minor = 64,
	.nr = UART_NR,
	.cons = &univ8250_console,
	.state = nullptr,
	.tty_driver = nullptr,
};

static void __init serial8250_register_ports(struct uart_driver *drv)
{
	unsigned int i;

	for (i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		if (skip_txen_test)
			up->port.flags |= UPF_NO_TXEN_TEST;
		uart_add_one_port(drv, &up->port);
	}
}

static int __init serial8250_init(void)
{
	int ret;

	serial8250_isa_init_ports();
	pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts,
		share_irqs ? "en" : "dis");
	serial8250_reg.nr = UART_NR;
	ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;
	mutex_lock(&serial_mutex);
	serial8250_register_ports(&serial8250_reg);
	mutex_unlock(&serial_mutex);
	return 0;
}
device_initcall(serial8250_init);
