// The platform error interfaces as other subsystems see them: the hardware error source table
// walk, the error-record store, and their switches.
#pragma once
#include <norvo/types.h>

#define APEI_ERST_INVALID_RECORD_ID 0xffffffffffffffffULL

struct acpi_hest_header;
struct cper_record_header;

extern "C" {
extern bool hest_disable;
extern int erst_disable;
// Whether the store is up (start-up succeeded): the machine-check code then keeps its records
// there.
extern bool erst_available;

typedef int (*apei_hest_func_t)(struct acpi_hest_header *hest_hdr, void *data);
int apei_hest_parse(apei_hest_func_t func, void *data);
void acpi_hest_init(void);

ssize_t erst_get_record_count(void);
int erst_get_record_id_begin(int *pos);
int erst_get_record_id_next(int *pos, u64 *record_id);
void erst_get_record_id_end(void);
ssize_t erst_read(u64 record_id, struct cper_record_header *record, size_t buflen);
int erst_write(const struct cper_record_header *record);
int erst_clear(u64 record_id);

u64 cper_next_record_id(void);

// The platform's walk over address ranges the error-record code must not claim (the PCI
// configuration windows).
extern int (*arch_apei_filter_addr)(int (*func)(u64 start, u64 size, void *data), void *data);
int pci_mmcfg_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data);

// The machine-check code's hook: called once the store is up.
void apei_mce_erst_ready(void);
}
