// The hardware error device (PNP0C33): firmware notifies it when error records are waiting;
// every notification goes to the chain of those who asked, whatever event the firmware raised.
#include <acpi/hed.h>
#include <acpi/acpi_bus.h>
#include <norvo/notifier.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/export.h>

static const struct acpi_device_id acpi_hed_ids[] = {
	{ "PNP0C33", 0 },
	{ "", 0 },
};

static acpi_handle hed_handle;

static BLOCKING_NOTIFIER_HEAD(acpi_hed_notify_list);

int register_acpi_hed_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&acpi_hed_notify_list, nb);
}
EXPORT_SYMBOL_GPL(register_acpi_hed_notifier);

int unregister_acpi_hed_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&acpi_hed_notify_list, nb);
}
EXPORT_SYMBOL_GPL(unregister_acpi_hed_notifier);

// SCI to report hardware error is forwarded to the listeners of HED; it is used by the error
// sources signalled by SCI.
static void acpi_hed_notify(struct acpi_device *, u32)
{
	blocking_notifier_call_chain(&acpi_hed_notify_list, 0, NULL);
}

static int acpi_hed_add(struct acpi_device *device)
{
	// Only one hardware error device.
	if (hed_handle)
		return -EINVAL;
	hed_handle = device->handle;
	return 0;
}

static int acpi_hed_remove(struct acpi_device *)
{
	hed_handle = NULL;
	return 0;
}

static struct acpi_driver acpi_hed_driver = {
	.name = "hardware_error_device",
	.class_ = "hardware_error",
	.ids = acpi_hed_ids,
	.flags = 0,
	.ops = { .add = acpi_hed_add, .remove = acpi_hed_remove, .notify = acpi_hed_notify },
};

// The device is the driver's own: claimed at the scan, so that it is never taken for a platform
// device, whose companion would keep the driver from binding when it registers later.
static int acpi_hed_scan_attach(struct acpi_device *, const struct acpi_device_id *)
{
	return 1;
}

static struct acpi_scan_handler acpi_hed_handler = {
	.ids = acpi_hed_ids,
	.attach = acpi_hed_scan_attach,
};

static int __init acpi_hed_scan_init(void)
{
	return acpi_scan_add_handler(&acpi_hed_handler);
}
arch_initcall(acpi_hed_scan_init);

static int __init acpi_hed_driver_init(void)
{
	return acpi_bus_register_driver(&acpi_hed_driver);
}
device_initcall(acpi_hed_driver_init);
