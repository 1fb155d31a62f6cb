// What the device-object suites share: sysfs and proc mounted where they look, and a check
// that also ends a helper answering true or false.
#pragma once
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/acpi.h>
#include <acpi/acpi_bus.h>

#define SYS "/ktest_acpi_sys"
#define PROC "/ktest_acpi_proc"

#define EXPECT_OR_FALSE(t, cond)                                                               \
	do {                                                                                   \
		if (!(cond)) {                                                                 \
			KTEST_EXPECT(t, cond);                                                 \
			return false;                                                          \
		}                                                                              \
	} while (0)

// Both mounted once for the boot; false, with the failure recorded, when one cannot be.
static inline bool acpi_test_mounted(struct ktest *t)
{
	return ktest_sysfs_at(t, SYS) && ktest_procfs_at(t, PROC);
}

// The device object of a namespace path; NULL when there is none.
static inline struct acpi_device *acpi_test_adev(const char *path)
{
	struct acpi_device *adev = NULL;
	acpi_handle h;

	if (acpi_get_handle(NULL, path, &h) || acpi_bus_get_device(h, &adev))
		return NULL;
	return adev;
}
