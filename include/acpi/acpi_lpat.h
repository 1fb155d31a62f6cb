// Linear piecewise approximation tables ("LPAT" objects): a sensor's raw readings and the
// temperatures they stand for, converted both ways for the sensor drivers.
#pragma once
#include <acpi/actypes.h>

struct acpi_lpat {
	int temp;
	int raw;
};

struct acpi_lpat_conversion_table {
	struct acpi_lpat *lpat;
	int lpat_count;
};

extern "C" {
// The table of the device's LPAT object, or NULL when it has none or it is not a table of pairs.
struct acpi_lpat_conversion_table *acpi_lpat_get_conversion_table(acpi_handle handle);
void acpi_lpat_free_conversion_table(struct acpi_lpat_conversion_table *table);
// -ENOENT when the value lies outside the table.
int acpi_lpat_raw_to_temp(struct acpi_lpat_conversion_table *table, int raw);
int acpi_lpat_temp_to_raw(struct acpi_lpat_conversion_table *table, int temp);
}
