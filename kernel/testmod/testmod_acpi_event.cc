// A driver's ACPI events as the generic-netlink family "acpi_event" carries them: on load it
// sends `count` events of the class "testmod" from the bus id "TEV0", numbered from 1, for the
// listener of usr/distro/acpi_event.sh.
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/moduleparam.h>
#include <norvo/printk.h>
#include <acpi/acpi_bus.h>

static int count = 1;
module_param(count, int, 0444);
MODULE_PARM_DESC(count, "how many events to send");
MODULE_PARM_TYPE(count, "int");

static int __init testmod_acpi_event_init(void)
{
	for (int i = 0; i < count; i++) {
		int err = acpi_bus_generate_netlink_event("testmod", "TEV0", 0x80, i + 1);

		if (err)
			return err;
	}
	printk(KERN_INFO "testmod_acpi_event: %d sent\n", count);
	return 0;
}

static void __exit testmod_acpi_event_exit(void)
{
}

module_init(testmod_acpi_event_init);
module_exit(testmod_acpi_event_exit);
MODULE_LICENSE("GPL");
MODULE_AUTHOR("Norvo developers");
MODULE_DESCRIPTION("sends ACPI events through the acpi_event family");
