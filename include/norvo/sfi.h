// Simple Firmware Interface tables: the system table "SYST" found below 1 MB, the tables it
// lists, and the ACPI tables of its "XSDT", for platforms that have no ACPI.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

#define SFI_SIG_SYST "SYST"
#define SFI_SIG_XSDT "XSDT"
#define SFI_SIGNATURE_SIZE 4
#define SFI_OEM_ID_SIZE 6
#define SFI_OEM_TABLE_ID_SIZE 8

// Where SYST may lie, scanned at 16-byte steps.
#define SFI_SYST_SEARCH_BEGIN 0x000e0000
#define SFI_SYST_SEARCH_END 0x000fffff

// An ACPI table's header is 36 bytes; its first 24 have this same layout.
#define SFI_ACPI_TABLE_HEADER_LEN 36

struct sfi_table_header {
	char sig[SFI_SIGNATURE_SIZE];
	u32 len;
	u8 rev;
	u8 csum;
	char oem_id[SFI_OEM_ID_SIZE];
	char oem_table_id[SFI_OEM_TABLE_ID_SIZE];
} __packed;
static_assert(sizeof(struct sfi_table_header) == 24);

struct sfi_table_simple {
	struct sfi_table_header header;
	u64 pentry[];
} __packed;

struct sfi_table_key {
	const char *sig;
	const char *oem_id;
	const char *oem_table_id;
};

typedef int (*sfi_table_handler)(struct sfi_table_header *table);

extern "C" {
extern int sfi_disabled;

void sfi_init(void);
void sfi_init_late(void);
int sfi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
		    sfi_table_handler handler);
int sfi_acpi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
			 sfi_table_handler handler);
struct sfi_table_header *sfi_get_table(struct sfi_table_key *key);
void sfi_put_table(struct sfi_table_header *table);
struct sfi_table_header *sfi_check_table(u64 pa, struct sfi_table_key *key);

// The platform's own set-up over the tables; 0 or a failure that disables SFI.
int sfi_platform_init(void);

// Takes the SYST at pa as the scan would have found it (the checks of a candidate, then of every
// table it lists, without the platform's set-up), and forgets it again: for fixtures, which
// cannot live where the scan looks.
int sfi_init_at(u64 pa);
void sfi_reset_for_test(void);
}
