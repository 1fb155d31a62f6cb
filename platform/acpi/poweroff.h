// Power-off through ACPI S5 (poweroff.cc): what its tests reach.
#pragma once
#include <norvo/types.h>

struct acpi_s5 {
	u32 pm1a_cnt, pm1b_cnt; // I/O ports of the PM1 control blocks (b: 0 when absent)
	u32 typ_a, typ_b;       // the S5 sleep types for each
};

extern "C" {
// What start-up found; all zero when the firmware's tables did not give it.
extern struct acpi_s5 acpi_s5_state;
// The firmware's table of that signature as a copy the caller frees; NULL when there is none.
u8 *acpi_find_table_copy(const char *sig, u32 *len);
// The S5 sleep types from the \_S5 package of an AML byte stream; false when it has none.
bool acpi_parse_s5(const u8 *aml, u32 len, u32 *typ_a, u32 *typ_b);
}
