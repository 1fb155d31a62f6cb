// The low-power-subsystem blocks on windows of the suite's: the display adapter's frame buffer,
// memory the suite can read back, stands in for their registers. The suite's table (table
// "lpss" of tools/aml_vectors.py) is moved onto it before it loads.
#include "internal.h"
#include "acpi_test.h"
#include "../../platform/acpica/aml_kit.h"
#include <norvo/io.h>
#include <norvo/acpi.h>
#include <norvo/pci.h>
#include <norvo/platform_device.h>
#include <norvo/string.h>
#include <asm/io.h>

AML_TEST_TABLE(lpss);
extern "C" const u8 aml_lpss_end[];

#define PLACEHOLDER 0x7A5A0000u
#define WINDOWS 0x6000u

static u8 __iomem *regs;

static u32 reg(u32 off)
{
	return readl(regs + off);
}

static struct acpi_device *lpss_dev(const char *path)
{
	struct acpi_device *adev = NULL;
	acpi_handle h;

	if (acpi_get_handle(NULL, path, &h) || acpi_bus_get_device(h, &adev))
		return NULL;
	return adev;
}

static struct platform_device *pdev_of(struct acpi_device *adev)
{
	struct acpi_device_physical_node *pn;
	struct device *dev = NULL;

	mutex_lock(&adev->physical_node_lock);
	if (!list_empty(&adev->physical_node_list)) {
		pn = list_first_entry(&adev->physical_node_list, struct acpi_device_physical_node, node);
		dev = pn->dev;
	}
	mutex_unlock(&adev->physical_node_lock);
	return dev && dev->bus == &platform_bus_type ? to_platform_device(dev) : NULL;
}

static const char *ltr_file(struct platform_device *pdev, const char *name)
{
	static char buf[32];
	char path[128];

	snprintf(path, sizeof(path), SYS "/bus/platform/devices/%s/lpss_ltr/%s",
		 dev_name(&pdev->dev), name);
	if (ktest_read_file(path, buf, sizeof(buf)) < 0)
		strcpy(buf, "(unreadable)");
	return buf;
}

// The table with its windows moved to phys, its checksum made good again.
static u8 *moved_table(u32 phys)
{
	size_t len = (size_t)(aml_lpss_end - aml_lpss);
	u8 *t = (u8 *)kmemdup(aml_lpss, len, GFP_KERNEL);
	u8 sum = 0;

	if (!t)
		return NULL;
	for (size_t i = 0; i + 4 <= len; i++) {
		u32 v;

		memcpy(&v, t + i, 4);
		if ((v & 0xFFFF0FFFu) == PLACEHOLDER) {
			v = phys + (v - PLACEHOLDER);
			memcpy(t + i, &v, 4);
		}
	}
	t[9] = 0;
	for (size_t i = 0; i < len; i++)
		sum = (u8)(sum + t[i]);
	t[9] = (u8)-sum;
	return t;
}

static void blocks_on_their_windows(struct ktest *t)
{
	KTEST_ASSERT(t, acpi_test_mounted(t));
	struct pci_dev *vga = pci_get_device(0x1234, 0x1111, NULL);
	KTEST_ASSERT(t, vga);
	u32 fb = (u32)pci_resource_start(vga, 0);
	pci_dev_put(vga);
	KTEST_ASSERT(t, fb && !(fb & 0xFFFF));
	regs = (u8 __iomem *)ioremap_nocache(fb, WINDOWS);
	KTEST_ASSERT(t, regs);
	for (u32 off = 0; off < WINDOWS; off += 4)
		writel(0, regs + off);
	// What the firmware left: the I2C block's clock running and its controller enabled; the
	// UART without automatic flow control.
	writel(0x1, regs + 0x800);
	writel(0x1, regs + 0x6C);

	acpi_lpss_handler_register();
	u8 *table = moved_table(fb);
	KTEST_ASSERT(t, table);
	KTEST_ASSERT(t, aml_kit_load(t, table));
	kfree(table);
	acpi_scan_init();
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(ACPI_ROOT_OBJECT), 0);
	acpi_scan_lock_release();

	struct acpi_device *i2c = lpss_dev("\\NVL0.I2C0"), *uart = lpss_dev("\\NVL0.URT0"),
			   *sdio = lpss_dev("\\NVL0.SDI0"), *plain = lpss_dev("\\NVL0.PLN0");
	KTEST_ASSERT(t, i2c && uart && sdio && plain);

	// I2C (the Bay Trail block's set-up): resets released, the controller stopped; no clock
	// to register, so the block is left to the default platform device without LPSS data.
	KTEST_EXPECT_EQ(t, reg(0x804), 0x3u);
	KTEST_EXPECT_EQ(t, reg(0x6C), 0u);
	KTEST_EXPECT(t, !i2c->handler && !acpi_driver_data(i2c) && pdev_of(i2c));
	// UART: the TX interrupt masked and RTS overridden.
	KTEST_EXPECT_EQ(t, reg(0x2000 + 0x820), 0x2u);
	KTEST_EXPECT_EQ(t, reg(0x2000 + 0x808), 0x8u);
	// A block without descriptor, and the SDIO block (no clock) with its LTR registers.
	KTEST_EXPECT(t, plain->handler && pdev_of(plain) && !acpi_driver_data(plain));
	struct platform_device *pdev = pdev_of(sdio);
	KTEST_ASSERT(t, sdio->handler && pdev && acpi_driver_data(sdio));
	KTEST_EXPECT_STREQ(t, ltr_file(pdev, "ltr_mode"), "auto\n");
	writel(0xABCD0000u, regs + 0x4000 + 0x1010);
	writel(0x12345678u, regs + 0x4000 + 0x1014);
	KTEST_EXPECT_STREQ(t, ltr_file(pdev, "auto_ltr"), "12345678\n");

	static const struct {
		s32 us;
		const char *sw_ltr, *mode;
	} ltr[] = {
		{ 2000, "abcd8c3e\n", "sw\n" }, // 62 units of 32 µs, requested
		{ 500, "abcd89f4\n", "sw\n" },  // 1 µs units up to 1023
		{ 1023, "abcd8bff\n", "sw\n" },
		{ 1024, "abcd8c20\n", "sw\n" },
		{ 3000, "abcd0fff\n", "sw\n" }, // the largest value, no request
		{ -1, "abcd0fff\n", "auto\n" }, // back to the hardware's value
	};
	for (const auto &c : ltr) {
		acpi_lpss_set_ltr(&pdev->dev, c.us);
		KTEST_EXPECT_MSG(t, !strcmp(ltr_file(pdev, "sw_ltr"), c.sw_ltr) &&
					    !strcmp(ltr_file(pdev, "ltr_mode"), c.mode),
				 "%d us: %s", (int)c.us, ltr_file(pdev, "sw_ltr"));
	}

	// Away with the table: the platform devices first, so that the objects can go.
	struct acpi_device *all[] = { i2c, uart, sdio, plain };
	for (auto *a : all)
		for (struct platform_device *p; (p = pdev_of(a));)
			platform_device_unregister(p);
	aml_kit_unload(t, "\\NVL0");
	acpi_scan_flush_removals();
	iounmap(regs);
}

KTEST_SUITE(acpi_lpss, KTEST_CASE(blocks_on_their_windows));
