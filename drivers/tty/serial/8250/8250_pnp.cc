// Serial ports and internal modems that PnP firmware or ISA PnP cards describe, bound by the PnP
// driver "serial" and registered as 8250 lines. A generic device is taken only when its name
// says modem and it could sit at a legacy COM address: the generic identifiers also cover
// devices that are no UART at all.
#include "8250.h"
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/pnp.h>
#include <norvo/ioport.h>

// A generic device that must look like a modem first.
#define UNKNOWN_DEV 0x3000
// A consumer-infrared port: registered, but no terminal user ever opens it.
#define CIR_PORT 0x0800

// The second field reaches the probe as driver_data: 0 means take the device as it is, UNKNOWN_DEV
// sends it through the name and address check first, and CIR_PORT picks another range and a fixed
// type. PNPC100 and its kin have rows of their own with 0, placed ahead of the PNPCXXX pattern.
static const struct pnp_device_id pnp_dev_table[] = {
	{ "AAC000F", 0 }, { "ADC0001", 0 }, { "ADC0002", 0 }, { "AEI0250", 0 }, { "AEI1240", 0 },
	{ "AKY1021", 0 }, { "ALI5123", 0 }, { "AZT4001", 0 }, { "BDP3336", 0 }, { "BRI0A49", 0 },
	{ "BRI1400", 0 }, { "BRI3400", 0 }, { "BRI0A49", 0 }, { "BDP3336", 0 }, { "CPI4050", 0 },
	{ "CTL3001", 0 }, { "CTL3011", 0 }, { "DAV0336", 0 }, { "DMB1032", 0 }, { "DMB2001", 0 },
	{ "ETT0002", 0 }, { "FUJ0202", 0 }, { "FUJ0205", 0 }, { "FUJ0206", 0 }, { "FUJ0209", 0 },
	{ "GVC000F", 0 }, { "GVC0303", 0 }, { "HAY0001", 0 }, { "HAY000C", 0 }, { "HAY000D", 0 },
	{ "HAY5670", 0 }, { "HAY5674", 0 }, { "HAY5675", 0 }, { "HAYF000", 0 }, { "HAYF001", 0 },
	{ "IBM0033", 0 }, { "PNP4972", 0 }, { "IXDC801", 0 }, { "IXDC901", 0 }, { "IXDD801", 0 },
	{ "IXDD901", 0 }, { "IXDF401", 0 }, { "IXDF801", 0 }, { "IXDF901", 0 }, { "KOR4522", 0 },
	{ "KORF661", 0 }, { "LAS4040", 0 }, { "LAS4540", 0 }, { "LAS5440", 0 }, { "MNP0281", 0 },
	{ "MNP0336", 0 }, { "MNP0339", 0 }, { "MNP0342", 0 }, { "MNP0500", 0 }, { "MNP0501", 0 },
	{ "MNP0502", 0 }, { "MOT1105", 0 }, { "MOT1111", 0 }, { "MOT1114", 0 }, { "MOT1115", 0 },
	{ "MOT1190", 0 }, { "MOT1501", 0 }, { "MOT1502", 0 }, { "MOT1505", 0 }, { "MOT1509", 0 },
	{ "MOT150A", 0 }, { "MOT150F", 0 }, { "MOT1510", 0 }, { "MOT1550", 0 }, { "MOT1560", 0 },
	{ "MOT1580", 0 }, { "MOT15B0", 0 }, { "MOT15F0", 0 }, { "MVX00A1", 0 }, { "MVX00F2", 0 },
	{ "nEC8241", 0 }, { "PMC2430", 0 }, { "PNP0500", 0 }, { "PNP0501", 0 }, { "PNPC000", 0 },
	{ "PNPC001", 0 }, { "PNPC031", 0 }, { "PNPC032", 0 }, { "PNPC100", 0 }, { "PNPC101", 0 },
	{ "PNPC102", 0 }, { "PNPC103", 0 }, { "PNPC104", 0 }, { "PNPC105", 0 }, { "PNPC106", 0 },
	{ "PNPC107", 0 }, { "PNPC108", 0 }, { "PNPC109", 0 }, { "PNPC10A", 0 }, { "PNPC10B", 0 },
	{ "PNPC10C", 0 }, { "PNPC10D", 0 }, { "PNPC10E", 0 }, { "PNPC10F", 0 }, { "PNP2000", 0 },
	{ "ROK0030", 0 }, { "ROK0100", 0 }, { "ROK4120", 0 }, { "ROK4920", 0 }, { "RSS00A0", 0 },
	{ "RSS0262", 0 }, { "RSS0250", 0 }, { "SUP1310", 0 }, { "SUP1381", 0 }, { "SUP1421", 0 },
	{ "SUP1590", 0 }, { "SUP1620", 0 }, { "SUP1760", 0 }, { "SUP2171", 0 }, { "TEX0011", 0 },
	{ "UAC000F", 0 }, { "USR0000", 0 }, { "USR0002", 0 }, { "USR0004", 0 }, { "USR0006", 0 },
	{ "USR0007", 0 }, { "USR0009", 0 }, { "USR2002", 0 }, { "USR2070", 0 }, { "USR2080", 0 },
	{ "USR3031", 0 }, { "USR3050", 0 }, { "USR3070", 0 }, { "USR3080", 0 }, { "USR3090", 0 },
	{ "USR9100", 0 }, { "USR9160", 0 }, { "USR9170", 0 }, { "USR9180", 0 }, { "USR9190", 0 },
	{ "WACFXXX", 0 }, { "FPI2002", 0 }, { "FUJ02B2", 0 }, { "FUJ02B3", 0 }, { "FUJ02B4", 0 },
	{ "FUJ02B6", 0 }, { "FUJ02B7", 0 }, { "FUJ02B8", 0 }, { "FUJ02B9", 0 }, { "FUJ02BC", 0 },
	{ "FUJ02E5", 0 }, { "FUJ02E6", 0 }, { "FUJ02E7", 0 }, { "FUJ02E9", 0 }, { "LTS0001", 0 },
	{ "WCI0003", 0 },
	{ "PNPCXXX", UNKNOWN_DEV }, { "PNPDXXX", UNKNOWN_DEV },
	{ "WEC1022", CIR_PORT }, { "SMCF010", CIR_PORT },
	{ "", 0 },
};

// The match is by substring and case-sensitive, hence the three spellings of the words. Comma,
// point and bare forms of the speeds are separate entries for the same reason.
static const char *const modem_names[] = {
	"MODEM", "Modem", "modem", "FAX", "Fax", "fax", "56K", "56k", "K56", "33.6", "28.8", "14.4",
	"33,600", "28,800", "14,400", "33.600", "28.800", "14.400", "33600", "28800", "14400",
	"V.90", "V.34", "V.32",
};

// A single fragment is enough: "ACME 56K Voice" passes through "56K", while "ACME Sound" contains
// none of them and fails.
static bool check_name(const char *name)
{
	for (const char *frag : modem_names)
		if (strstr(name, frag))
			return true;
	return false;
}

// Asks whether the device could be configured to eight ports at a legacy COM base, not where it
// sits now. A device now at 0x3e8 whose only option is 0x300 therefore fails.
static bool check_resources(struct pnp_dev *dev)
{
	static const resource_size_t base[] = { 0x2f8, 0x3f8, 0x2e8, 0x3e8 };

	for (resource_size_t b : base)
		if (pnp_possible_config(dev, (int)RES_FLAG_IO, b, 8))
			return true;
	return false;
}

// A generic identifier is shared by far more than modems: the name and the legacy address
// are the only evidence that a UART sits behind it.
static int serial_pnp_guess_board(struct pnp_dev *dev)
{
	// The card's name counts as well, because a function on a multi-function card may have a name
	// that says nothing about a modem.
	if (!(check_name(dev->name) || (dev->card && check_name(dev->card->name))))
		return -ENODEV;
	if (check_resources(dev))
		return 0;
	return -ENODEV;
}

// Gives the probe one test for a usable resource: NULL stands for a range or interrupt that it
// must not use.
static struct resource *valid_res(struct pnp_dev *dev, unsigned long type, unsigned int n)
{
	struct resource *res = pnp_get_resource(dev, type, n);

	return pnp_resource_enabled(res) ? res : NULL;
}

static int serial_pnp_probe(struct pnp_dev *dev, const struct pnp_device_id *dev_id)
{
	struct uart_8250_port uart;
	struct resource *irq, *io, *mem;
	unsigned long flags = dev_id->driver_data;
	int line;

	// The guess comes before anything is filled in or registered, so a refused generic device
	// leaves no trace.
	if (flags & UNKNOWN_DEV) {
		int ret = serial_pnp_guess_board(dev);

		if (ret < 0)
			return ret;
	}
	// Fields not set below must read as zero. An irq of 0, for instance, means that the port has
	// no interrupt line.
	memset(&uart, 0, sizeof(uart));
	irq = valid_res(dev, RES_FLAG_IRQ, 0);
	if (irq)
		uart.port.irq = (unsigned int)irq->start;
	// An infrared port has its UART in the third I/O range. If that one is missing, the next
	// branch tries the first range, as for other devices. Memory is used only when no I/O range is
	// usable.
	if ((flags & CIR_PORT) && (io = valid_res(dev, RES_FLAG_IO, 2)) != NULL) {
		uart.port.iobase = (unsigned long)io->start;
		uart.port.iotype = UPIO_PORT;
	} else if ((io = valid_res(dev, RES_FLAG_IO, 0)) != NULL) {
		uart.port.iobase = (unsigned long)io->start;
		uart.port.iotype = UPIO_PORT;
	} else if ((mem = valid_res(dev, RES_FLAG_MEM, 0)) != NULL) {
		// Only the bus address is known here. UPF_IOREMAP makes the port code map it when it
		// claims the port's resources, and unmap it on release.
		uart.port.mapbase = mem->start;
		uart.port.iotype = UPIO_MEM;
		uart.port.flags = UPF_IOREMAP;
	} else
		return -ENODEV;

	// The fixed type matters beyond its name: start-up, resource requests and configuration in the
	// port code each test for PORT_8250_CIR and turn back.
	if (flags & CIR_PORT) {
		uart.port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
		uart.port.type = PORT_8250_CIR;
	}
	// UPF_SKIP_TEST leaves out the loop-back test of autoconfiguration; the interrupt-enable test
	// there still runs.
	uart.port.flags |= UPF_SKIP_TEST | UPF_BOOT_AUTOCONF;
	if (irq && (irq->flags & IORESOURCE_IRQ_SHAREABLE))
		uart.port.flags |= UPF_SHARE_IRQ;
	// 1843200 / 16 gives 115200, the highest rate of a standard PC serial port.
	uart.port.uartclk = 1843200;
	uart.port.dev = &dev->dev;

	// For an infrared port the probe fails on purpose even when registration succeeded: the line
	// stays registered, but no PnP driver data is set and the device stays unbound.
	line = serial8250_register_8250_port(&uart);
	if (line < 0 || (flags & CIR_PORT))
		return -ENODEV;
	// The console's PnP device must not be disabled or powered down under it.
	if (uart_console(&serial8250_get_port(line)->port))
		dev->capabilities |= PNP_CONSOLE;
	pnp_set_drvdata(dev, (void *)((long)line + 1));
	return 0;
}

static void serial_pnp_remove(struct pnp_dev *dev)
{
	long line = (long)pnp_get_drvdata(dev);

	// Clears the mark the probe may have set for a console, so that the device can be disabled
	// normally once this driver has left it.
	dev->capabilities &= ~PNP_CONSOLE;
	if (line)
		serial8250_unregister_port((int)(line - 1));
}

static int serial_pnp_suspend(struct pnp_dev *dev, pm_message_t)
{
	long line = (long)pnp_get_drvdata(dev);

	// Zero means no line was recorded. Without this test line - 1 would pass -1 to the port code.
	if (!line)
		return -ENODEV;
	serial8250_suspend_port((int)(line - 1));
	return 0;
}

static int serial_pnp_resume(struct pnp_dev *dev)
{
	long line = (long)pnp_get_drvdata(dev);

	if (!line)
		return -ENODEV;
	serial8250_resume_port((int)(line - 1));
	return 0;
}

static struct pnp_driver serial_pnp_driver = {
	.name = "serial",
	.id_table = pnp_dev_table,
	.flags = 0,
	.probe = serial_pnp_probe,
	.remove = serial_pnp_remove,
	.shutdown = NULL,
	.suspend = serial_pnp_suspend,
	.resume = serial_pnp_resume,
	.driver = {},
};

int serial8250_pnp_init(void)
{
	return pnp_register_driver(&serial_pnp_driver);
}

void serial8250_pnp_exit(void)
{
	pnp_unregister_driver(&serial_pnp_driver);
}
