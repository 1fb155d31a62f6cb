// The PnP driver "serial" on devices of a fake protocol: which identifiers and names it takes,
// the port each one gets, the infrared port it keeps but refuses, and the line going back when
// the device goes. The ports sit where no UART answers in the test machine (0x3E8), so each
// registers as a line of unknown type.
#include <norvo/ktest.h>
#include <norvo/pnp.h>
#include <norvo/ioport.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include "8250_test.h"

static int kt_set(struct pnp_dev *)
{
	return 0;
}

static int kt_disable(struct pnp_dev *)
{
	return 0;
}

static struct pnp_protocol kt_serial_protocol = {
	.protocol_list = {},
	.name = "ktest serial PnP",
	.get = NULL,
	.set = kt_set,
	.disable = kt_disable,
};

static int line_at(unsigned long iobase)
{
	for (int n = 0; n < 32; n++) {
		struct uart_8250_port *up = serial8250_get_port(n);

		if (up && up->port.iobase == iobase && up->port.type != PORT_UNKNOWN)
			return n;
	}
	return -1;
}

static void pnp_ports(struct ktest *t)
{
	static const struct {
		const char *id, *name;
		unsigned long io[3];	 // current 8-port ranges, 0 = none
		unsigned long mem;	 // current memory range, 0 = none
		int irq_flags;		 // of interrupt 5; -1: no interrupt
		unsigned long option;	 // a possible 8-port base, 0 = none
		bool bound;
		unsigned int flags;	 // port flags the line must carry
	} cases[] = {
		// A listed identifier: its first range and interrupt, shared when the firmware
		// says so.
		{ "PNP0501", "COM", { 0x3e8 }, 0, IORESOURCE_IRQ_SHAREABLE, 0, true,
		  UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ },
		{ "PNP0501", "COM", { 0x3e8 }, 0, IORESOURCE_IRQ_HIGHEDGE, 0, true,
		  UPF_SKIP_TEST | UPF_BOOT_AUTOCONF },
		// Generic identifiers need a modem's name and a legacy base.
		{ "PNPC1A0", "ACME 56K Voice", { 0x3e8 }, 0, -1, 0x3e8, true,
		  UPF_SKIP_TEST | UPF_BOOT_AUTOCONF },
		{ "PNPD010", "ACME V.90", { 0x3e8 }, 0, -1, 0x3e8, true, UPF_BOOT_AUTOCONF },
		{ "PNPC1A0", "ACME Sound", { 0x3e8 }, 0, -1, 0x3e8, false, 0 },
		{ "PNPC1A0", "ACME Fax", { 0x3e8 }, 0, -1, 0x300, false, 0 },
		{ "PNPC1A0", "ACME Fax", { 0x3e8 }, 0, -1, 0, false, 0 },
		// No range at all.
		{ "PNP0501", "COM", { 0 }, 0, 0, 0, false, 0 },
		// Only memory: mapped when the port's resources are requested.
		{ "PNP0501", "COM", { 0 }, 0xd0000000, 0, 0, true, UPF_IOREMAP | UPF_BOOT_AUTOCONF },
	};

	KTEST_ASSERT(t, pnp_register_protocol(&kt_serial_protocol) == 0);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		struct pnp_dev *dev = pnp_alloc_dev(&kt_serial_protocol, (int)i, c.id);

		KTEST_ASSERT(t, dev);
		strlcpy(dev->name, c.name, sizeof(dev->name));
		dev->capabilities = PNP_READ | PNP_WRITE | PNP_DISABLE | PNP_CONFIGURABLE;
		dev->active = 1;
		for (unsigned long b : c.io)
			if (b)
				pnp_add_io_resource(dev, b, b + 7, 0);
		if (c.mem)
			pnp_add_mem_resource(dev, c.mem, c.mem + 0xfff, 0);
		if (c.irq_flags >= 0)
			pnp_add_irq_resource(dev, 5, c.irq_flags);
		if (c.option)
			pnp_register_port_resource(dev, 0, c.option, c.option, 0, 8, 0);
		KTEST_ASSERT(t, pnp_add_device(dev) == 0);

		KTEST_EXPECT_EQ(t, dev->dev.driver != NULL, c.bound);
		if (dev->dev.driver) {
			long line = (long)pnp_get_drvdata(dev) - 1;
			struct uart_8250_port *up = serial8250_get_port((int)line);

			KTEST_ASSERT(t, line >= 0 && up);
			KTEST_EXPECT_STREQ(t, dev->dev.driver->name, "serial");
			KTEST_EXPECT(t, up->port.dev == &dev->dev);
			KTEST_EXPECT_EQ(t, up->port.flags & c.flags, c.flags);
			KTEST_EXPECT_EQ(t, up->port.uartclk, 1843200U);
			KTEST_EXPECT_EQ(t, up->port.irq, c.irq_flags >= 0 ? 5U : 0U);
			if (c.mem) {
				KTEST_EXPECT_EQ(t, (unsigned long)up->port.mapbase, c.mem);
				KTEST_EXPECT_EQ(t, up->port.iotype, UPIO_MEM);
			} else {
				KTEST_EXPECT_EQ(t, up->port.iobase, c.io[0]);
				KTEST_EXPECT_EQ(t, up->port.iotype, UPIO_PORT);
			}
			// Not the console's line.
			KTEST_EXPECT_EQ(t, dev->capabilities & PNP_CONSOLE, 0);
			__pnp_remove_device(dev);
			// The line no longer belongs to the device.
			KTEST_EXPECT(t, up->port.dev == NULL || strcmp(dev_name(up->port.dev), "serial8250") == 0);
			serial8250_test_restore_legacy(t, (int)line);
		} else {
			__pnp_remove_device(dev);
		}
	}
	pnp_unregister_protocol(&kt_serial_protocol);
}

// An infrared port is registered with its own type at its third range, but the probe refuses
// the device: no terminal user is to open it.
static void pnp_infrared_port(struct ktest *t)
{
	struct pnp_dev *dev;
	int line;

	KTEST_ASSERT(t, pnp_register_protocol(&kt_serial_protocol) == 0);
	dev = pnp_alloc_dev(&kt_serial_protocol, 0x20, "WEC1022");
	KTEST_ASSERT(t, dev);
	dev->active = 1;
	pnp_add_io_resource(dev, 0x100, 0x107, 0);
	pnp_add_io_resource(dev, 0x108, 0x10f, 0);
	pnp_add_io_resource(dev, 0x3e8, 0x3ef, 0);
	pnp_add_irq_resource(dev, 5, 0);
	KTEST_ASSERT(t, pnp_add_device(dev) == 0);
	KTEST_EXPECT(t, dev->dev.driver == NULL);
	line = line_at(0x3e8);
	KTEST_EXPECT(t, line >= 0);
	if (line >= 0) {
		struct uart_8250_port *up = serial8250_get_port(line);

		KTEST_EXPECT_EQ(t, up->port.type, (unsigned int)PORT_8250_CIR);
		KTEST_EXPECT_EQ(t, up->port.flags & (UPF_FIXED_PORT | UPF_FIXED_TYPE),
				UPF_FIXED_PORT | UPF_FIXED_TYPE);
		serial8250_unregister_port(line);
		serial8250_test_restore_legacy(t, line);
	}
	KTEST_EXPECT_EQ(t, line_at(0x100), -1);
	__pnp_remove_device(dev);
	pnp_unregister_protocol(&kt_serial_protocol);
}

KTEST_SUITE(serial8250_pnp, KTEST_CASE(pnp_ports), KTEST_CASE(pnp_infrared_port));
