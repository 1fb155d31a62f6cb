// Start-up of the device model, in the order its pieces lean on each other.
#include "base.h"
#include <norvo/init.h>
#include <norvo/printk.h>

struct kobject *firmware_kobj;
struct kobject *hypervisor_kobj;

void __init driver_init(void)
{
	devtmpfs_init();
	devices_init();
	buses_init();
	classes_init();
	firmware_kobj = kobject_create_and_add("firmware", NULL);
	hypervisor_kobj = kobject_create_and_add("hypervisor", NULL);
	platform_bus_init();
	cpu_dev_init();
	container_dev_init();
}
