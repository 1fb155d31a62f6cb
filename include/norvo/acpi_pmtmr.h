// The ACPI power-management timer: a 24-bit counter at 3,579,545 Hz.
#pragma once
#include <norvo/types.h>

#define PMTMR_TICKS_PER_SEC 3579545
#define ACPI_PM_MASK 0xFFFFFF
// One wrap of the counter, in ticks.
#define ACPI_PM_OVRRUN (1 << 24)

struct clocksource;

extern "C" {
extern struct clocksource clocksource_acpi_pm;
// The timer's I/O port; 0 when there is none (or it failed its checks).
extern u32 pmtmr_ioport;
// "acpi_pm_good": trust the chipset, no slow-read workaround.
extern int acpi_pm_good;

u32 acpi_pm_read_verified(void);
void acpi_pm_need_workaround(void);
void acpi_pm_check_blacklist(unsigned int revision);
void acpi_pm_check_graylist(void);
// The verification at registration, and its two parts.
int acpi_pm_verify(void);
int acpi_pm_check_monotonic(void);
int verify_pmtmr_rate(void);
}

// For early calibration code: 0 without a timer.
static inline u32 acpi_pm_read_early(void)
{
	if (!pmtmr_ioport)
		return 0;
	return acpi_pm_read_verified() & ACPI_PM_MASK;
}
