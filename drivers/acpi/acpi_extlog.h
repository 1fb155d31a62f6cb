// The extended error log's directory and record area, for suites that bring their own in memory:
// each swap exchanges these with the driver's.
#pragma once
#include <norvo/types.h>

struct mce;
struct acpi_hest_generic_status;

struct extlog_test_state {
	void *dir;      // the directory, its 64-byte header first
	u64 dir_size;   // with the header
	u32 per_cpu;    // entries of each processor
	u64 base;       // the area's address as the entries give it
	size_t size;
	void *area;     // where the kernel reads the area
	void *buf;      // the driver's copy, ELOG_ENTRY_LEN bytes
};

extern "C" {
void extlog_swap_for_test(struct extlog_test_state *s);
struct acpi_hest_generic_status *extlog_entry_for_test(int cpu, int bank);
// The decode chain's call for one machine check: NOTIFY_DONE when no entry is used.
int extlog_print_for_test(struct mce *m);
}
