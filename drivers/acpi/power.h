// The power-resource object (power.cc), for the device-power code and the suites.
#pragma once
#include <acpi/acpi_bus.h>
#include <norvo/mutex.h>

struct acpi_power_resource {
	struct acpi_device device;
	struct list_head list_node;
	char *name;
	u32 system_level;
	u32 order;
	unsigned int ref_count;
	bool wakeup_enabled;
	struct mutex resource_lock;
};

struct acpi_power_resource_entry {
	struct list_head node;
	struct acpi_power_resource *resource;
};

extern "C" {
// The resource object of a power-resource node; NULL when it has none.
struct acpi_power_resource *acpi_power_get_context(acpi_handle handle);
}
