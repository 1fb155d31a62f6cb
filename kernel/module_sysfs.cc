// /sys/module/<name> of a loaded module.
#include "module_internal.h"

int module_sysfs_setup(struct module *, const struct load_info *)
{
	return 0;
}

void module_sysfs_teardown(struct module *)
{
}
