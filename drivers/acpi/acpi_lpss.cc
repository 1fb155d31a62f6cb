// The Intel low-power subsystem (LPSS) blocks: I2C, SPI, UART, SDIO, PWM and DMA controllers
// whose memory window holds a block of private registers (clock, resets, latency tolerance,
// interrupt masks) beside the controller's own. Each becomes a platform device once its block
// is set up; its latency-tolerance registers show in the "lpss_ltr" group.
//
// Outside input: the window comes from _CRS. The block is only touched within the mapping, and
// a window too small for the registers a feature needs turns that feature off.
#include "internal.h"
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/io.h>
#include <norvo/ioport.h>
#include <norvo/platform_device.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <asm/io.h>

#define LPSS_CLK 0x00
#define LPSS_CLK_GATE (1u << 0)
#define LPSS_RESETS 0x04
#define LPSS_RESETS_RESET_FUNC (1u << 0)
#define LPSS_RESETS_RESET_APB (1u << 1)
#define LPSS_GENERAL 0x08
#define LPSS_GENERAL_LTR_MODE_SW (1u << 2)
#define LPSS_GENERAL_UART_RTS_OVRD (1u << 3)
#define LPSS_SW_LTR 0x10
#define LPSS_AUTO_LTR 0x14
#define LPSS_LTR_SNOOP_REQ (1u << 15)
#define LPSS_LTR_SNOOP_MASK 0x9FFFu
#define LPSS_LTR_SNOOP_LAT_1US 0x800u
#define LPSS_LTR_SNOOP_LAT_32US 0xC00u
#define LPSS_LTR_SNOOP_LAT_SHIFT 5
#define LPSS_LTR_SNOOP_LAT_CUTOFF 3000
#define LPSS_LTR_MAX_VAL 0x3FF
#define LPSS_TX_INT 0x20
#define LPSS_TX_INT_MASK (1u << 1)
#define LPSS_UART_CPR 0xF4
#define LPSS_UART_CPR_AFCE (1u << 4)
#define LPSS_I2C_ENABLE 0x6C
#define LPSS_PRV_REG_COUNT 9

#define LPSS_CLK_FLAG 0x1
#define LPSS_CLK_GATE_FLAG 0x2
#define LPSS_CLK_DIVIDER 0x4
#define LPSS_LTR 0x8
#define LPSS_SAVE_CTX 0x10

struct lpss_private_data;

struct lpss_device_desc {
	unsigned int flags;
	const char *clk_con_id;
	unsigned int prv_offset;
	size_t prv_size_override;
	void (*setup)(struct lpss_private_data *pdata);
};

struct lpss_private_data {
	void __iomem *mmio_base;
	resource_size_t mmio_size;
	unsigned int fixed_clk_rate;
	void *clk;
	const struct lpss_device_desc *dev_desc;
	u32 prv_reg_ctx[LPSS_PRV_REG_COUNT];
};

static void __iomem *lpss_prv(struct lpss_private_data *pdata, unsigned int reg)
{
	return (u8 __iomem *)pdata->mmio_base + pdata->dev_desc->prv_offset + reg;
}

static void lpss_deassert_reset(struct lpss_private_data *pdata)
{
	void __iomem *resets = lpss_prv(pdata, LPSS_RESETS);

	writel(readl(resets) | LPSS_RESETS_RESET_FUNC | LPSS_RESETS_RESET_APB, resets);
}

static void lpss_uart_setup(struct lpss_private_data *pdata)
{
	writel(LPSS_TX_INT_MASK, lpss_prv(pdata, LPSS_TX_INT));
	// Without the controller's own flow control the RTS line is driven by the block.
	if (!(readl((u8 __iomem *)pdata->mmio_base + LPSS_UART_CPR) & LPSS_UART_CPR_AFCE)) {
		void __iomem *general = lpss_prv(pdata, LPSS_GENERAL);

		writel(readl(general) | LPSS_GENERAL_UART_RTS_OVRD, general);
	}
}

static void byt_i2c_setup(struct lpss_private_data *pdata)
{
	lpss_deassert_reset(pdata);
	if (readl(lpss_prv(pdata, LPSS_CLK)))
		pdata->fixed_clk_rate = 133000000;
	// The firmware may leave the controller running; its driver expects it stopped.
	writel(0, (u8 __iomem *)pdata->mmio_base + LPSS_I2C_ENABLE);
}

static const struct lpss_device_desc lpt_dev_desc = { 0xF, NULL, 0x800, 0, NULL };
static const struct lpss_device_desc lpt_i2c_dev_desc = { 0xB, NULL, 0x800, 0, NULL };
static const struct lpss_device_desc lpt_uart_dev_desc = { 0xF, "baudclk", 0x800, 0,
							   lpss_uart_setup };
static const struct lpss_device_desc lpt_sdio_dev_desc = { 0x8, NULL, 0x1000, 0x1018, NULL };
static const struct lpss_device_desc lpss_dma_desc = { 0x1, NULL, 0, 0, NULL };
static const struct lpss_device_desc byt_pwm_dev_desc = { 0x10, NULL, 0, 0, NULL };
static const struct lpss_device_desc byt_uart_dev_desc = { 0x17, "baudclk", 0x800, 0,
							   lpss_uart_setup };
static const struct lpss_device_desc byt_spi_dev_desc = { 0x17, NULL, 0x400, 0, NULL };
static const struct lpss_device_desc byt_sdio_dev_desc = { 0x1, NULL, 0, 0, NULL };
static const struct lpss_device_desc byt_i2c_dev_desc = { 0x11, NULL, 0x800, 0, byt_i2c_setup };
static const struct lpss_device_desc bsw_spi_dev_desc = { 0x17, NULL, 0x400, 0,
							  lpss_deassert_reset };

#define LPSS_ID(id, desc) { id, (unsigned long)(desc) }
static const struct acpi_device_id acpi_lpss_device_ids[] = {
	LPSS_ID("INTL9C60", &lpss_dma_desc),
	LPSS_ID("INT33C0", &lpt_dev_desc), LPSS_ID("INT33C1", &lpt_dev_desc),
	LPSS_ID("INT33C2", &lpt_i2c_dev_desc), LPSS_ID("INT33C3", &lpt_i2c_dev_desc),
	LPSS_ID("INT33C4", &lpt_uart_dev_desc), LPSS_ID("INT33C5", &lpt_uart_dev_desc),
	LPSS_ID("INT33C6", &lpt_sdio_dev_desc), LPSS_ID("INT33C7", NULL),
	LPSS_ID("80860F09", &byt_pwm_dev_desc), LPSS_ID("80860F0A", &byt_uart_dev_desc),
	LPSS_ID("80860F0E", &byt_spi_dev_desc), LPSS_ID("80860F14", &byt_sdio_dev_desc),
	LPSS_ID("80860F41", &byt_i2c_dev_desc), LPSS_ID("INT33B2", NULL), LPSS_ID("INT33FC", NULL),
	LPSS_ID("80862288", &byt_pwm_dev_desc), LPSS_ID("8086228A", &byt_uart_dev_desc),
	LPSS_ID("8086228E", &bsw_spi_dev_desc), LPSS_ID("808622C1", &byt_i2c_dev_desc),
	LPSS_ID("INT3430", &lpt_dev_desc), LPSS_ID("INT3431", &lpt_dev_desc),
	LPSS_ID("INT3432", &lpt_i2c_dev_desc), LPSS_ID("INT3433", &lpt_i2c_dev_desc),
	LPSS_ID("INT3434", &lpt_uart_dev_desc), LPSS_ID("INT3435", &lpt_uart_dev_desc),
	LPSS_ID("INT3436", &lpt_sdio_dev_desc), LPSS_ID("INT3437", NULL),
	LPSS_ID("INT3438", &lpt_dev_desc),
	{ "", 0 },
};

// STAND-IN: the clock framework registers the block's clock (fixed-rate, or a gate, divider
// and update gate under the shared "clk-lpt" device); without it there is no clock data.
static int register_device_clock(struct acpi_device *, struct lpss_private_data *)
{
	return -ENODEV;
}

// STAND-IN: the clock framework's "clk-lpt" provider, whose start-up the handler waits for.
static int lpt_clk_init(void)
{
	return -ENODEV;
}

// Only the memory ranges of _CRS: the window the block lives in.
static int is_memory(struct acpi_resource *res, void *)
{
	struct resource r;

	return !acpi_dev_resource_memory(res, &r);
}

static void lpss_free(struct lpss_private_data *pdata)
{
	if (pdata->mmio_base)
		iounmap(pdata->mmio_base);
	kfree(pdata);
}

int acpi_lpss_create_device(struct acpi_device *adev, const struct acpi_device_id *id)
{
	const struct lpss_device_desc *dev_desc = (const struct lpss_device_desc *)id->driver_data;
	struct lpss_private_data *pdata;
	struct resource_entry *rentry;
	struct platform_device *pdev;
	LIST_HEAD(resource_list);
	int ret;

	if (!dev_desc) {
		pdev = acpi_create_platform_device(adev);
		return IS_ERR_OR_NULL(pdev) ? (int)PTR_ERR(pdev) : 1;
	}
	pdata = (struct lpss_private_data *)kzalloc(sizeof(*pdata), GFP_KERNEL);
	if (!pdata)
		return -ENOMEM;
	ret = acpi_dev_get_resources(adev, &resource_list, is_memory, NULL);
	if (ret < 0)
		goto err_out;
	list_for_each_entry(rentry, &resource_list, node) {
		if (resource_type(rentry->res) == RES_FLAG_MEM) {
			pdata->mmio_size = dev_desc->prv_size_override ? dev_desc->prv_size_override
								       : resource_size(rentry->res);
			pdata->mmio_base = ioremap_nocache(rentry->res->start,
							   (unsigned long)pdata->mmio_size);
			break;
		}
	}
	acpi_dev_free_resource_list(&resource_list);
	// The set-up writes the private block and the controller registers before it: a window
	// without them cannot be set up.
	if (!pdata->mmio_base ||
	    (dev_desc->setup &&
	     pdata->mmio_size < (resource_size_t)dev_desc->prv_offset + LPSS_TX_INT + 4)) {
		ret = -ENOMEM;
		goto err_out;
	}
	pdata->dev_desc = dev_desc;
	if (dev_desc->setup)
		dev_desc->setup(pdata);
	if (dev_desc->flags & LPSS_CLK_FLAG) {
		ret = register_device_clock(adev, pdata);
		if (ret) {
			// Skip the device, but continue the namespace scan.
			ret = 0;
			goto err_out;
		}
	}
	// The firmware may have left the block off while reporting it in D0.
	acpi_device_fix_up_power(adev);
	adev->driver_data = pdata;
	pdev = acpi_create_platform_device(adev);
	if (!IS_ERR_OR_NULL(pdev))
		return 1;
	ret = (int)PTR_ERR(pdev);
	adev->driver_data = NULL;
err_out:
	lpss_free(pdata);
	return ret;
}

// The latency tolerance in microseconds as the software LTR register's snoop field: below
// 1024 µs in 1 µs units, below the cut-off in 32 µs units with the request bit, at or beyond it
// the largest value without a request. A negative value hands the register back to hardware.
void acpi_lpss_set_ltr(struct device *dev, s32 val)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	struct lpss_private_data *pdata;
	u32 ltr, general;

	if (!adev || !(pdata = (struct lpss_private_data *)acpi_driver_data(adev)) ||
	    !pdata->mmio_base || pdata->mmio_size < pdata->dev_desc->prv_offset + LPSS_AUTO_LTR + 4)
		return;
	general = readl(lpss_prv(pdata, LPSS_GENERAL));
	if (val < 0) {
		if (general & LPSS_GENERAL_LTR_MODE_SW)
			writel(general & ~LPSS_GENERAL_LTR_MODE_SW, lpss_prv(pdata, LPSS_GENERAL));
		return;
	}
	ltr = readl(lpss_prv(pdata, LPSS_SW_LTR)) & 0xFFFF0000u;
	if (val >= LPSS_LTR_SNOOP_LAT_CUTOFF)
		ltr |= LPSS_LTR_SNOOP_LAT_32US | LPSS_LTR_MAX_VAL;
	else if (val <= LPSS_LTR_MAX_VAL)
		ltr |= LPSS_LTR_SNOOP_REQ | LPSS_LTR_SNOOP_LAT_1US | (u32)val;
	else
		ltr |= LPSS_LTR_SNOOP_REQ | LPSS_LTR_SNOOP_LAT_32US |
		       ((u32)val >> LPSS_LTR_SNOOP_LAT_SHIFT);
	writel(ltr, lpss_prv(pdata, LPSS_SW_LTR));
	if (!(general & LPSS_GENERAL_LTR_MODE_SW))
		writel(general | LPSS_GENERAL_LTR_MODE_SW, lpss_prv(pdata, LPSS_GENERAL));
}

// ---- the "lpss_ltr" group -----------------------------------------------------------------------

static ssize_t lpss_ltr_show_reg(struct device *dev, char *buf, unsigned int reg, bool mode)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	struct lpss_private_data *pdata;
	u32 val;

	if (!adev || !(pdata = (struct lpss_private_data *)acpi_driver_data(adev)) ||
	    !pdata->mmio_base) {
		dev_warn(dev, "LPSS device without companion or mapping\n");
		return -ENODEV;
	}
	// STAND-IN: a run-time suspended block reads as -EAGAIN once run-time power management
	// of ACPI devices joins.
	val = readl(lpss_prv(pdata, reg));
	if (mode)
		return sprintf(buf, "%s\n", val & LPSS_GENERAL_LTR_MODE_SW ? "sw" : "auto");
	return sprintf(buf, "%08x\n", val);
}

static ssize_t auto_ltr_show(struct device *dev, struct device_attribute *, char *buf)
{
	return lpss_ltr_show_reg(dev, buf, LPSS_AUTO_LTR, false);
}

static ssize_t sw_ltr_show(struct device *dev, struct device_attribute *, char *buf)
{
	return lpss_ltr_show_reg(dev, buf, LPSS_SW_LTR, false);
}

static ssize_t ltr_mode_show(struct device *dev, struct device_attribute *, char *buf)
{
	return lpss_ltr_show_reg(dev, buf, LPSS_GENERAL, true);
}

static DEVICE_ATTR(auto_ltr, 0440, auto_ltr_show, NULL);
static DEVICE_ATTR(sw_ltr, 0440, sw_ltr_show, NULL);
static DEVICE_ATTR(ltr_mode, 0440, ltr_mode_show, NULL);

static struct attribute *lpss_attrs[] = {
	&dev_attr_auto_ltr.attr, &dev_attr_sw_ltr.attr, &dev_attr_ltr_mode.attr, NULL,
};

static const struct attribute_group lpss_attr_group = { "lpss_ltr", NULL, lpss_attrs, NULL };

static struct lpss_private_data *lpss_ltr_data(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	const struct acpi_device_id *id;
	struct lpss_private_data *pdata;

	if (!adev || acpi_match_device_ids(adev, acpi_lpss_device_ids))
		return NULL;
	id = __acpi_match_device(adev, acpi_lpss_device_ids);
	pdata = (struct lpss_private_data *)acpi_driver_data(adev);
	if (!id || !id->driver_data || !pdata || pdata->dev_desc != (void *)id->driver_data)
		return NULL;
	return pdata;
}

static bool lpss_ltr_fits(struct device *dev, struct lpss_private_data *pdata)
{
	if (!pdata->mmio_base)
		return false;
	if (pdata->mmio_size < pdata->dev_desc->prv_offset + LPSS_AUTO_LTR + 4) {
		dev_err(dev, "MMIO size insufficient to access LTR\n");
		return false;
	}
	return true;
}

static int acpi_lpss_platform_notify(struct notifier_block *, unsigned long action, void *data)
{
	struct device *dev = (struct device *)data;
	struct lpss_private_data *pdata = lpss_ltr_data(dev);

	if (!pdata || !(pdata->dev_desc->flags & LPSS_LTR))
		return 0;
	// STAND-IN: the LPSS power-management domain (context save and restore around
	// suspend) is set and cleared here once ACPI device power management joins.
	if (action == BUS_EVENT_ADD_DEVICE) {
		if (lpss_ltr_fits(dev, pdata) && sysfs_create_group(&dev->kobj, &lpss_attr_group))
			dev_err(dev, "failed to create the lpss_ltr group\n");
	} else if (action == BUS_EVENT_DEL_DEVICE) {
		sysfs_remove_group(&dev->kobj, &lpss_attr_group);
	}
	return 0;
}

static struct notifier_block acpi_lpss_nb = { acpi_lpss_platform_notify, NULL, 0 };

// Binding a driver to the platform device would install the latency-tolerance hook; the
// window must cover the LTR registers for it.
static void acpi_lpss_bind(struct device *dev)
{
	struct lpss_private_data *pdata = lpss_ltr_data(dev);

	if (!pdata || !(pdata->dev_desc->flags & LPSS_LTR))
		return;
	// STAND-IN: the power-management core's per-device latency-tolerance hook receives
	// acpi_lpss_set_ltr here; this system has no such hook yet.
	lpss_ltr_fits(dev, pdata);
}

static void acpi_lpss_unbind(struct device *)
{
}

static struct acpi_scan_handler lpss_handler = {
	.ids = acpi_lpss_device_ids,
	.attach = acpi_lpss_create_device,
	.bind = acpi_lpss_bind,
	.unbind = acpi_lpss_unbind,
};

// The handler and the platform-bus notifier, once.
void acpi_lpss_handler_register(void)
{
	static bool registered;

	if (registered)
		return;
	registered = true;
	bus_register_notifier(&platform_bus_type, &acpi_lpss_nb);
	acpi_scan_add_handler(&lpss_handler);
}

// The handler comes only with the block's clock provider: without it LPSS objects are
// ordinary platform devices.
void acpi_lpss_init(void)
{
	if (lpt_clk_init())
		return;
	acpi_lpss_handler_register();
}
