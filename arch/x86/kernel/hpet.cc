// The High Precision Event Timer: found through the ACPI HPET table.
#include <asm/hpet.h>

// No HPET can be found before the ACPI table manager exists.
// STAND-IN: the HPET code maps the block named by the ACPI HPET table, checks and starts its main counter, registers the "hpet" clock source and clock event devices, and returns 1
int hpet_enable(void)
{
	return 0;
}

// STAND-IN: the HPET code reports whether hpet_enable succeeded
int is_hpet_enabled(void)
{
	return 0;
}
