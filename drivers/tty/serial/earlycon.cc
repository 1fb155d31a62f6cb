// The early serial console: from command-line parsing on, "earlycon=" starts a polled console
// on a UART before any driver exists. It is a boot console, retired when the real one registers.
#include <norvo/serial_core.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/console.h>
#include <asm/fixmap.h>
#include "earlycon.h"

static struct console early_con = {
	.name = "uart",
	.write = nullptr,
	.read = nullptr,
	.device = nullptr,
	.unblank = nullptr,
	.setup = nullptr,
	.match = nullptr,
	.flags = CONSOLE_FLAG_REPLAY | CONSOLE_FLAG_EARLY,
	.index = -1,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

struct earlycon_device early_console_dev = {
	.con = &early_con,
	.port = {},
	.options = {},
	.baud = 0,
};

// The kinds "earlycon=" knows, searched in order until the empty name.
static const struct earlycon_id earlycon_table[] = {
	{ "uart", early_serial8250_setup },
	{ "uart8250", early_serial8250_setup },
	{ "", nullptr },
};

static void __iomem *earlycon_map(unsigned long long paddr)
{
	set_fixmap_nocache(FIX_EARLYCON_MEM_BASE, (phys_addr_t)(paddr & PAGE_MASK));
	return (void __iomem *)(fix_to_virt(FIX_EARLYCON_MEM_BASE) + (unsigned long)(paddr & ~PAGE_MASK));
}

static int parse_options(struct earlycon_device *device, char *options)
{
	struct uart_port *port = &device->port;
	unsigned long long addr;
	unsigned char iotype;
	size_t length;

	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return -EINVAL;
	switch (iotype) {
	case UPIO_MEM32:
		port->regshift = 2;
		[[fallthrough]];
	case UPIO_MEM:
		port->mapbase = (unsigned long)addr;
		break;
	case UPIO_PORT:
		port->iobase = (unsigned long)addr;
		break;
	default:
		return -EINVAL;
	}
	port->iotype = iotype;
	if (options) {
		device->baud = (unsigned int)simple_strtoul(options, NULL, 0);
		length = strcspn(options, " ");
		if (length > sizeof(device->options) - 1)
			length = sizeof(device->options) - 1;
		memcpy(device->options, options, length);
		device->options[length] = '\0';
	}
	if (iotype == UPIO_MEM || iotype == UPIO_MEM32)
		pr_info("earlycon: Early serial console at MMIO%s 0x%llx (options '%s')\n",
			iotype == UPIO_MEM32 ? "32" : "", (unsigned long long)port->mapbase, device->options);
	else
		pr_info("earlycon: Early serial console at I/O port 0x%lx (options '%s')\n", port->iobase,
			device->options);
	return 0;
}

int setup_earlycon(char *buf)
{
	const struct earlycon_id *match;
	struct earlycon_device *device = &early_console_dev;
	char *options = NULL;
	int err;

	if (!buf || !buf[0])
		return -EINVAL;
	if (early_con.flags & CONSOLE_FLAG_ON)
		return -EALREADY;
	for (match = earlycon_table; match->name[0]; match++) {
		size_t len = strlen(match->name);

		if (strncmp(buf, match->name, len) != 0)
			continue;
		if (buf[len] == ',') {
			options = buf + len + 1;
			break;
		}
		if (buf[len] == '\0')
			break;
	}
	if (!match->name[0])
		return -ENOENT;

	if (options) {
		err = parse_options(device, options);
		// A parsed address consumes the options; an unparsable one goes to the set-up as text.
		if (!err)
			options = NULL;
	}
	device->port.uartclk = 115200 * 16;
	if (device->port.mapbase)
		device->port.membase = (unsigned char __iomem *)earlycon_map(device->port.mapbase);

	early_con.data = device;
	err = match->setup(device, options);
	if (err < 0)
		return err;
	if (!early_con.write)
		return -ENODEV;
	register_console(&early_con);
	return 0;
}

// An unknown kind or a second early console is no error of the command line.
static int __init param_setup_earlycon(char *buf)
{
	int err;

	if (!buf || !buf[0])
		return 0;
	err = setup_earlycon(buf);
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}
early_param("earlycon", param_setup_earlycon);
