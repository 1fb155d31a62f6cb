// DesignWare APB UARTs on a model: a block of memory stands for the register file, and the
// port's read hook can make the UART ignore LCR writes for a while, as a busy one does. The
// LCR retry and its bound, the busy interrupt, what the component registers give the port and
// its DMA record, the MSR adjustment under automatic flow control, and the probe's refusals.
// Then one UART the firmware describes (tools/aml_vectors.py, table "dwuart"), probed and
// removed, its registers in the display adapter's memory.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/io.h>
#include <norvo/ioport.h>
#include <norvo/platform_device.h>
#include <norvo/serial_reg.h>
#include <norvo/pci.h>
#include <acpi/acpi_bus.h>
#include "../../../acpi/acpi_test.h"
#include "../../../../platform/acpica/aml_kit.h"
#include "8250_test.h"

struct dw_model {
	struct uart_8250_port up;
	struct dw8250_data data;
	u32 regs[64];		// 256 bytes: byte registers at 0..0x1f, the component words at 0xf4
	int lcr_rejects;	// LCR reads that still show the old value
	int lcr_reads, usr_reads;
};

static unsigned char *dw_bytes(struct dw_model *m)
{
	return (unsigned char *)m->regs;
}

static unsigned int dw_model_in(struct uart_port *p, int offset)
{
	struct dw_model *m = container_of(up_to_u8250p(p), struct dw_model, up);

	if (offset == UART_LCR) {
		m->lcr_reads++;
		if (m->lcr_rejects > 0) {
			m->lcr_rejects--;
			return dw_bytes(m)[UART_LCR] ^ 0x01u;
		}
	}
	if (offset == m->data.usr_reg)
		m->usr_reads++;
	return dw8250_serial_in(p, offset);
}

static struct dw_model *dw_new(void)
{
	struct dw_model *m = (struct dw_model *)kzalloc(sizeof(*m), GFP_KERNEL);

	if (!m)
		return NULL;
	spin_lock_init(&m->up.port.lock);
	m->up.port.membase = (unsigned char __iomem *)m->regs;
	m->up.port.iotype = UPIO_MEM;
	m->up.port.serial_in = dw_model_in;
	m->up.port.serial_out = dw8250_serial_out;
	m->up.port.private_data = &m->data;
	m->up.port.type = PORT_8250;
	m->up.port.fifosize = 1;
	m->up.capabilities = 0;
	m->data.usr_reg = 0x1f;
	return m;
}

static void dw_lcr_retry(struct ktest *t)
{
	static const struct {
		int rejects, value;
		int reads;	// LCR reads the write took
	} cases[] = {
		{ 0, 0x03, 1 },
		{ 2, 0x03, 3 },
		// The stick-parity bit reads back as the UART likes.
		{ 0, 0x23, 1 },
		// A UART that never takes the write: given up after 1000 tries, no error.
		{ 5000, 0x1b, 1000 },
	};

	for (const auto &c : cases) {
		struct dw_model *m = dw_new();

		KTEST_ASSERT(t, m);
		m->lcr_rejects = c.rejects;
		m->up.port.serial_out(&m->up.port, UART_LCR, c.value);
		KTEST_EXPECT_EQ(t, m->lcr_reads, c.reads);
		KTEST_EXPECT_EQ(t, (int)dw_bytes(m)[UART_LCR], c.value);
		kfree(m);
	}
	// An MCR write is remembered for the MSR adjustment.
	struct dw_model *m = dw_new();

	KTEST_ASSERT(t, m);
	m->up.port.serial_out(&m->up.port, UART_MCR, 0x22);
	KTEST_EXPECT_EQ(t, m->data.last_mcr, 0x22);
	KTEST_EXPECT_EQ(t, m->lcr_reads, 0);
	kfree(m);
}

static void dw_busy_interrupt(struct ktest *t)
{
	static const struct {
		unsigned char iir;
		int handled, usr_reads;
	} cases[] = {
		{ 0xc7, 1, 1 },		// busy: one status read clears it
		{ 0xc1, 0, 0 },		// nothing pending
	};

	for (const auto &c : cases) {
		struct dw_model *m = dw_new();

		KTEST_ASSERT(t, m);
		dw_bytes(m)[UART_IIR] = c.iir;
		KTEST_EXPECT_EQ(t, dw8250_handle_irq(&m->up.port), c.handled);
		KTEST_EXPECT_EQ(t, m->usr_reads, c.usr_reads);
		kfree(m);
	}
}

static void dw_component_registers(struct ktest *t)
{
	static const struct {
		u32 version, params;
		unsigned int type, fifosize, caps;
	} cases[] = {
		{ 0, 0x00040010, PORT_8250, 1, 0 },		// no version: nothing to learn
		{ 0x3331302a, 0, PORT_8250, 1, 0 },		// no parameters
		{ 0x3331302a, 0x00040000, PORT_16550A, 64, UART_CAP_FIFO },
		{ 0x3331302a, 0x00010010, PORT_16550A, 16, UART_CAP_FIFO | UART_CAP_AFE },
	};

	for (const auto &c : cases) {
		struct dw_model *m = dw_new();

		KTEST_ASSERT(t, m);
		m->regs[0xf8 / 4] = c.version;
		m->regs[0xf4 / 4] = c.params;
		dw8250_setup_port(&m->up);
		KTEST_EXPECT_EQ(t, m->up.port.type, c.type);
		KTEST_EXPECT_EQ(t, m->up.port.fifosize, c.fifosize);
		KTEST_EXPECT_EQ(t, (unsigned int)m->up.capabilities, c.caps);
		if (c.type == PORT_16550A) {
			KTEST_EXPECT_EQ(t, m->up.tx_loadsz, c.fifosize);
			KTEST_EXPECT(t, m->up.port.flags & UPF_FIXED_TYPE);
		}
		kfree(m);
	}
}

// The DMA record: bursts of a quarter of the FIFO, and no channel taken from a controller the
// firmware did not name for this UART.
static void dw_dma_record(struct ktest *t)
{
	static const struct {
		u32 params;
		u32 burst;
	} cases[] = {
		{ 0x00040000, 16 }, // 64 bytes
		{ 0x00010000, 4 },  // 16 bytes
	};
	struct dma_chan other = {};

	for (const auto &c : cases) {
		struct dw_model *m = dw_new();

		KTEST_ASSERT(t, m);
		m->regs[0xf8 / 4] = 0x3331302a;
		m->regs[0xf4 / 4] = c.params;
		dw8250_setup_port(&m->up);
		dw8250_attach_dma(&m->up, &m->data);
		KTEST_EXPECT(t, m->up.dma == &m->data.dma);
		KTEST_EXPECT_EQ(t, m->data.dma.rxconf.src_maxburst, c.burst);
		KTEST_EXPECT_EQ(t, m->data.dma.txconf.dst_maxburst, c.burst);
		KTEST_EXPECT(t, m->data.dma.rx_param == &m->data && m->data.dma.tx_param == &m->data);
		KTEST_EXPECT(t, m->data.dma.fn && !m->data.dma.fn(&other, m->data.dma.rx_param));
		kfree(m);
	}
}

static void dw_modem_status(struct ktest *t)
{
	static const struct {
		int mcr;
		unsigned char msr, want;
	} cases[] = {
		{ 0x03, 0x01, 0x01 },	// no automatic flow control: as read
		{ 0x23, 0x01, 0x10 },	// CTS shown steady and asserted
		{ 0x23, 0x10, 0x10 },
	};

	for (const auto &c : cases) {
		struct dw_model *m = dw_new();

		KTEST_ASSERT(t, m);
		m->up.port.serial_out(&m->up.port, UART_MCR, c.mcr);
		dw_bytes(m)[UART_MSR] = c.msr;
		KTEST_EXPECT_EQ(t, m->up.port.serial_in(&m->up.port, UART_MSR), (unsigned int)c.want);
		kfree(m);
	}
}

// Without registers, interrupt or rate the probe refuses the device and says why.
static void dw_probe_refusals(struct ktest *t)
{
	static const struct {
		bool mem, irq;
		const char *msg;
	} cases[] = {
		{ false, true, "no registers defined" },
		{ true, false, "cannot get irq" },
		{ true, true, "clock rate not defined" },
	};

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		struct resource res[2] = {};
		unsigned int n = 0;
		struct platform_device *pdev = platform_device_alloc("dw-apb-uart", 40 + (int)i);
		struct ktest_log log;

		KTEST_ASSERT(t, pdev);
		if (c.mem) {
			res[n].start = 0xd0000000;
			res[n].end = 0xd0000fff;
			res[n].flags = RES_FLAG_MEM;
			n++;
		}
		if (c.irq) {
			res[n].start = res[n].end = 5;
			res[n].flags = RES_FLAG_IRQ;
			n++;
		}
		if (n)
			KTEST_ASSERT(t, platform_device_add_resources(pdev, res, n) == 0);
		ktest_log_start(&log);
		KTEST_ASSERT(t, platform_device_add(pdev) == 0);
		KTEST_EXPECT(t, pdev->dev.driver == NULL);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, c.msg), 1);
		platform_device_unregister(pdev);
	}
}

AML_TEST_TABLE(dwuart);

static struct platform_device *dw_pdev_of(struct acpi_device *adev)
{
	struct device *dev = NULL;

	mutex_lock(&adev->physical_node_lock);
	if (!list_empty(&adev->physical_node_list))
		dev = list_first_entry(&adev->physical_node_list, struct acpi_device_physical_node,
				       node)->dev;
	mutex_unlock(&adev->physical_node_lock);
	return dev && dev->bus == &platform_bus_type ? to_platform_device(dev) : NULL;
}

// The firmware's UART: 32-bit registers four bytes apart, its rate from the property (no clock
// to ask), the FIFO from the component registers and DMA bursts of a quarter of it. Removal
// gives the line back.
static void dw_acpi_port(struct ktest *t)
{
	struct pci_dev *vga = pci_get_device(0x1234, 0x1111, NULL);
	union acpi_object *o = NULL;
	acpi_handle h;
	u64 base;

	KTEST_ASSERT(t, vga);
	// Clear of what the LPSS suite keeps in the same memory.
	base = pci_resource_start(vga, 0) + 0x100000;
	pci_dev_put(vga);
	u8 __iomem *regs = (u8 __iomem *)ioremap_nocache((resource_size_t)base, 0x1000);
	KTEST_ASSERT(t, regs);
	for (u32 off = 0; off < 0x100; off += 4)
		writel(0, regs + off);
	writel(0x3331302a, regs + 0xf8); // version 3.10*
	writel(0x00040000, regs + 0xf4); // a 64-byte FIFO

	if (!aml_kit_load(t, aml_dwuart)) {
		iounmap(regs);
		return;
	}
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\NDW0.SETB", &base, 1, &o), AE_OK);
	kfree(o);
	acpi_scan_init();
	KTEST_EXPECT_EQ(t, acpi_get_handle(NULL, "\\NDW0", &h), AE_OK);
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(h), 0);
	acpi_scan_lock_release();

	struct acpi_device *adev = acpi_test_adev("\\NDW0.URT");
	struct platform_device *pdev = adev ? dw_pdev_of(adev) : NULL;
	KTEST_EXPECT(t, pdev && pdev->dev.driver && !strcmp(pdev->dev.driver->name, "dw-apb-uart"));
	if (pdev && pdev->dev.driver) {
		struct dw8250_data *d = (struct dw8250_data *)platform_get_drvdata(pdev);
		struct uart_8250_port *up = serial8250_get_port(d->line);
		int line = d->line;

		KTEST_EXPECT_EQ(t, up->port.mapbase, base);
		KTEST_EXPECT_EQ(t, up->port.iotype, UPIO_MEM32);
		KTEST_EXPECT_EQ(t, up->port.regshift, 2);
		KTEST_EXPECT(t, up->port.serial_in == dw8250_serial_in32);
		KTEST_EXPECT_EQ(t, up->port.uartclk, 48000000u);
		KTEST_EXPECT_EQ(t, up->port.type, (unsigned int)PORT_16550A);
		KTEST_EXPECT_EQ(t, up->port.fifosize, 64);
		KTEST_EXPECT_EQ(t, up->port.irq, 5u);
		KTEST_EXPECT(t, up->dma == &d->dma && d->dma.rxconf.src_maxburst == 16 &&
				       d->dma.txconf.dst_maxburst == 16);
		platform_device_unregister(pdev);
		KTEST_EXPECT_EQ(t, up->port.type, (unsigned int)PORT_UNKNOWN);
		serial8250_test_restore_legacy(t, line);
	} else if (pdev) {
		platform_device_unregister(pdev);
	}
	aml_kit_unload(t, "\\NDW0");
	acpi_scan_flush_removals();
	iounmap(regs);
}

KTEST_SUITE(serial8250_dw, KTEST_CASE(dw_lcr_retry), KTEST_CASE(dw_busy_interrupt),
	    KTEST_CASE(dw_component_registers), KTEST_CASE(dw_dma_record), KTEST_CASE(dw_modem_status),
	    KTEST_CASE(dw_probe_refusals), KTEST_CASE(dw_acpi_port));
