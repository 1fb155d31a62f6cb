// Synopsys DesignWare APB UARTs: memory-mapped 16550s that ignore LCR writes while busy, raise
// a "busy" interrupt that only a status read clears, and describe their FIFO in a component
// register. The platform driver "dw-apb-uart" binds those the firmware describes, adapts the
// register access and registers each as an 8250 line. There is no clock framework: the rate
// comes from "clock-frequency" alone.
#include "8250.h"
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/io.h>
#include <norvo/devres.h>
#include <norvo/platform_device.h>
#include <norvo/property.h>
#include <norvo/pm_runtime.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/serial_reg.h>
#include <acpi/acpi_bus.h>

#define DW_UART_USR 0x1f
#define DW_UART_CPR 0xf4
#define DW_UART_UCV 0xf8

// An LCR write the UART ignored is retried this often before the write is given up.
#define DW_LCR_RETRIES 1000

static void dw8250_force_idle(struct uart_port *p)
{
	struct uart_8250_port *up = up_to_u8250p(p);

	serial8250_clear_and_reinit_fifos(up);
	(void)p->serial_in(p, UART_RX);
}

// The port lock may be held: the loop never sleeps.
static void dw8250_check_lcr(struct uart_port *p, int value, void (*out)(struct uart_port *, int, int))
{
	for (int tries = 0; tries < DW_LCR_RETRIES; tries++) {
		unsigned int lcr = p->serial_in(p, UART_LCR);

		// The stick-parity bit may read back differently.
		if ((value & ~UART_LCR_SPAR) == (int)(lcr & ~UART_LCR_SPAR))
			return;
		dw8250_force_idle(p);
		out(p, UART_LCR, value);
	}
}

static void dw8250_raw_out(struct uart_port *p, int offset, int value)
{
	writeb((u8)value, p->membase + (offset << p->regshift));
}

static void dw8250_raw_out32(struct uart_port *p, int offset, int value)
{
	writel((u32)value, p->membase + (offset << p->regshift));
}

void dw8250_serial_out(struct uart_port *p, int offset, int value)
{
	struct dw8250_data *d = (struct dw8250_data *)p->private_data;

	if (offset == UART_MCR)
		d->last_mcr = value;
	dw8250_raw_out(p, offset, value);
	if (offset == UART_LCR)
		dw8250_check_lcr(p, value, dw8250_raw_out);
}

void dw8250_serial_out32(struct uart_port *p, int offset, int value)
{
	struct dw8250_data *d = (struct dw8250_data *)p->private_data;

	if (offset == UART_MCR)
		d->last_mcr = value;
	dw8250_raw_out32(p, offset, value);
	if (offset == UART_LCR)
		dw8250_check_lcr(p, value, dw8250_raw_out32);
}

// With automatic flow control the UART handles CTS itself: report it asserted and steady.
static unsigned int dw8250_modify_msr(struct uart_port *p, int offset, unsigned int value)
{
	struct dw8250_data *d = (struct dw8250_data *)p->private_data;

	if (offset == UART_MSR) {
		if (d->last_mcr & 0x20) {	// automatic flow control
			value |= UART_MSR_CTS;
			value &= ~UART_MSR_DCTS;
		}
		value |= (unsigned int)d->msr_mask_on;
		value &= ~(unsigned int)d->msr_mask_off;
	}
	return value;
}

unsigned int dw8250_serial_in(struct uart_port *p, int offset)
{
	return dw8250_modify_msr(p, offset, readb(p->membase + (offset << p->regshift)));
}

unsigned int dw8250_serial_in32(struct uart_port *p, int offset)
{
	return dw8250_modify_msr(p, offset, readl(p->membase + (offset << p->regshift)));
}

int dw8250_handle_irq(struct uart_port *p)
{
	struct dw8250_data *d = (struct dw8250_data *)p->private_data;
	unsigned int iir = p->serial_in(p, UART_IIR);

	if (serial8250_handle_irq(p, iir))
		return 1;
	// A busy interrupt: an LCR write hit a busy UART; reading the status acknowledges it.
	if ((iir & 0x7) == 0x7) {
		(void)p->serial_in(p, d->usr_reg);
		return 1;
	}
	return 0;
}

static void dw8250_do_pm(struct uart_port *port, unsigned int state, unsigned int old)
{
	if (!state)
		pm_runtime_get_sync(port->dev);
	serial8250_do_pm(port, state, old);
	if (state)
		pm_runtime_put_sync_suspend(port->dev);
}

// What the component registers say about the FIFO (a version of 0: nothing).
void dw8250_setup_port(struct uart_8250_port *up)
{
	struct uart_port *p = &up->port;
	u32 reg = readl(p->membase + DW_UART_UCV);

	if (!reg)
		return;
	pr_debug("Designware UART version %c.%c%c\n", (reg >> 24) & 0xff,
			     (reg >> 16) & 0xff, (reg >> 8) & 0xff);
	reg = readl(p->membase + DW_UART_CPR);
	if (!reg)
		return;
	if ((reg >> 16) & 0xff) {
		p->type = PORT_16550A;
		p->flags |= UPF_FIXED_TYPE;
		p->fifosize = ((reg >> 16) & 0xff) * 16;
		up->tx_loadsz = p->fifosize;
		up->capabilities = UART_CAP_FIFO;
	}
	if (reg & (1 << 4))
		up->capabilities |= UART_CAP_AFE;
}

// Any channel a DMA controller offers belongs to some other device: only channels the firmware
// names for this UART will do.
static bool dw8250_dma_filter(struct dma_chan *, void *)
{
	return false;
}

void dw8250_attach_dma(struct uart_8250_port *up, struct dw8250_data *d)
{
	d->dma.fn = dw8250_dma_filter;
	d->dma.rx_param = d;
	d->dma.tx_param = d;
	d->dma.rxconf.src_maxburst = up->port.fifosize / 4;
	d->dma.txconf.dst_maxburst = up->port.fifosize / 4;
	up->dma = &d->dma;
}

static int dw8250_probe(struct platform_device *pdev)
{
	struct uart_8250_port uart = {}, *up = &uart;
	struct resource *regs = platform_get_resource(pdev, RES_FLAG_MEM, 0);
	struct uart_port *p = &up->port;
	struct dw8250_data *data;
	u32 clock = 0;
	int irq, ret;

	if (!regs) {
		dev_err(&pdev->dev, "no registers defined\n");
		return -EINVAL;
	}
	irq = platform_get_irq(pdev, 0);
	if (irq < 0) {
		if (irq != -EPROBE_DEFER)
			dev_err(&pdev->dev, "cannot get irq\n");
		return irq;
	}
	spin_lock_init(&p->lock);
	p->mapbase = regs->start;
	p->irq = (unsigned int)irq;
	p->handle_irq = dw8250_handle_irq;
	p->pm = dw8250_do_pm;
	p->type = PORT_8250;
	p->flags = UPF_SHARE_IRQ | UPF_BOOT_AUTOCONF | UPF_FIXED_PORT;
	p->dev = &pdev->dev;
	p->membase = (unsigned char __iomem *)devm_ioremap(&pdev->dev, regs->start, resource_size(regs));
	if (!p->membase)
		return -ENOMEM;
	data = (struct dw8250_data *)devm_kzalloc(&pdev->dev, sizeof(*data), GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	data->usr_reg = DW_UART_USR;
	// STAND-IN: without the clock framework neither the baud clock nor the bus clock exists, so
	// the rate is the firmware property's and nothing is enabled or released.
	device_property_read_u32(&pdev->dev, "clock-frequency", &clock);
	p->uartclk = clock;
	if (!p->uartclk) {
		dev_err(&pdev->dev, "clock rate not defined\n");
		return -EINVAL;
	}
	p->iotype = UPIO_MEM;
	p->serial_in = dw8250_serial_in;
	p->serial_out = dw8250_serial_out;
	p->private_data = data;

	if (pdev->dev.of_node) {
		dw8250_setup_port(up);
		if (p->fifosize)
			dw8250_attach_dma(up, data);
	} else if (pdev->dev.fwnode && is_acpi_node(pdev->dev.fwnode)) {
		dw8250_setup_port(up);
		p->iotype = UPIO_MEM32;
		p->serial_in = dw8250_serial_in32;
		p->serial_out = dw8250_serial_out32;
		p->regshift = 2;
		dw8250_attach_dma(up, data);
	} else {
		return -ENODEV;
	}

	ret = serial8250_register_8250_port(up);
	if (ret < 0)
		return ret;
	data->line = ret;
	platform_set_drvdata(pdev, data);
	pm_runtime_set_active(&pdev->dev);
	pm_runtime_enable(&pdev->dev);
	return 0;
}

static int dw8250_remove(struct platform_device *pdev)
{
	struct dw8250_data *data = (struct dw8250_data *)platform_get_drvdata(pdev);

	pm_runtime_get_sync(&pdev->dev);
	serial8250_unregister_port(data->line);
	pm_runtime_disable(&pdev->dev);
	pm_runtime_put_noidle(&pdev->dev);
	return 0;
}

static int dw8250_suspend(struct device *dev)
{
	struct dw8250_data *data = (struct dw8250_data *)dev_get_drvdata(dev);

	serial8250_suspend_port(data->line);
	return 0;
}

static int dw8250_resume(struct device *dev)
{
	struct dw8250_data *data = (struct dw8250_data *)dev_get_drvdata(dev);

	serial8250_resume_port(data->line);
	return 0;
}

static const struct dev_pm_ops dw8250_pm_ops = {
	.suspend = dw8250_suspend,
	.resume = dw8250_resume,
	.freeze = dw8250_suspend,
	.thaw = dw8250_resume,
	.poweroff = dw8250_suspend,
	.restore = dw8250_resume,
};

static const struct of_device_id dw8250_of_match[] = {
	{ "", "", "snps,dw-apb-uart", NULL },
	{ "", "", "cavium,octeon-3860-uart", NULL },
	{ "", "", "", NULL },
};

static const struct acpi_device_id dw8250_acpi_match[] = {
	{ "INT33C4", 0 }, { "INT33C5", 0 }, { "INT3434", 0 },  { "INT3435", 0 },
	{ "80860F0A", 0 }, { "8086228A", 0 }, { "APMC0D08", 0 }, { "AMD0020", 0 },
	{ "", 0 },
};

static struct platform_driver dw8250_platform_driver = {
	.probe = dw8250_probe,
	.remove = dw8250_remove,
	.driver = {
		.name = "dw-apb-uart",
		.of_match_table = dw8250_of_match,
		.acpi_match_table = dw8250_acpi_match,
		.pm = &dw8250_pm_ops,
	},
};

static int __init dw8250_init(void)
{
	return platform_driver_register(&dw8250_platform_driver);
}
device_initcall(dw8250_init);
