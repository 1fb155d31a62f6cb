// What the device-object suites share: sysfs and proc mounted where they look, and a check
// that also ends a helper answering true or false.
#pragma once
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>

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
	if (!ktest_sysfs_at(t, SYS))
		return false;
	if (S_ISDIR(ktest_mode_of(PROC "/sys")))
		return true;
	sys_mkdir(ktest_user_str(PROC), 0755);
	long err = sys_mount(ktest_user_str("proc"), ktest_user_str(PROC), ktest_user_str("proc"), 0,
			     nullptr);
	KTEST_EXPECT_EQ(t, err, 0L);
	return err == 0;
}
