// The CMOS RAM of the real-time clock as an AML address space: firmware methods read and write
// its bytes through operation regions of the CMOS space, under the clock driver's own lock.
#include "internal.h"
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/spinlock.h>
#include <asm/mc146818rtc.h>

acpi_status acpi_cmos_rtc_space_handler(u32 function, acpi_physical_address address, u32 bits,
					u64 *value, void *, void *)
{
	unsigned long flags;
	u8 *bytes = (u8 *)value;

	if (!value || address > 0xff || (function != ACPI_READ && function != ACPI_WRITE))
		return AE_BAD_PARAMETER;
	// The value is whole bytes, as many as the access is wide, in order from its address; the
	// index wraps within the 256 the space has. The lock keeps a multi-byte access whole for the
	// clock driver.
	spin_lock_irqsave(&rtc_lock, flags);
	for (u32 i = 0; i < (bits + 7) / 8; i++) {
		unsigned char reg = (unsigned char)((address + i) & 0xff);

		if (function == ACPI_READ)
			bytes[i] = rtc_cmos_read(reg);
		else
			rtc_cmos_write(bytes[i], reg);
	}
	spin_unlock_irqrestore(&rtc_lock, flags);
	return AE_OK;
}

static int acpi_install_cmos_rtc_space_handler(struct acpi_device *adev,
					       const struct acpi_device_id *)
{
	acpi_status status = acpi_install_address_space_handler(
		adev->handle, ACPI_ADR_SPACE_CMOS, acpi_cmos_rtc_space_handler, NULL, NULL);

	if (ACPI_FAILURE(status)) {
		pr_err("ACPI: Error installing CMOS-RTC region handler\n");
		return -ENODEV;
	}
	return 1;
}

static void acpi_remove_cmos_rtc_space_handler(struct acpi_device *adev)
{
	if (ACPI_FAILURE(acpi_remove_address_space_handler(adev->handle, ACPI_ADR_SPACE_CMOS,
							   acpi_cmos_rtc_space_handler)))
		pr_err("ACPI: Error removing CMOS-RTC region handler\n");
}

static const struct acpi_device_id acpi_cmos_rtc_ids[] = {
	{ "PNP0B00", 0 }, { "PNP0B01", 0 }, { "PNP0B02", 0 }, { "", 0 } };

static struct acpi_scan_handler cmos_rtc_handler = {
	.ids = acpi_cmos_rtc_ids,
	.attach = acpi_install_cmos_rtc_space_handler,
	.detach = acpi_remove_cmos_rtc_space_handler,
};

void acpi_cmos_rtc_init(void)
{
	acpi_scan_add_handler(&cmos_rtc_handler);
}
