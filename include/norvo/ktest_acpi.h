// A MADT of the in-kernel tests' own (test image only): the fixed part, then entries appended one
// by one, the header's length following.
#pragma once
#include <norvo/acpi.h>
#include <norvo/string.h>

struct ktest_madt {
	u8 bytes[256] __aligned(16);
	u32 len;
};

static inline struct acpi_table_header *ktest_madt_table(struct ktest_madt *m)
{
	return (struct acpi_table_header *)m->bytes;
}

static inline void ktest_madt_begin(struct ktest_madt *m, u32 lapic_addr)
{
	struct acpi_table_madt *madt = (struct acpi_table_madt *)m->bytes;

	memset(m->bytes, 0, sizeof(m->bytes));
	memcpy(madt->header.signature, ACPI_SIG_MADT, ACPI_NAME_SIZE);
	memcpy(madt->header.oem_id, "NORVO ", ACPI_OEM_ID_SIZE);
	madt->address = lapic_addr;
	m->len = sizeof(*madt);
	madt->header.length = m->len;
}

// Sets the table's length to len bytes (shorter to cut the last entry off).
static inline void ktest_madt_set_len(struct ktest_madt *m, u32 len)
{
	m->len = len;
	ktest_madt_table(m)->length = len;
}

// An entry of type and length, zero but for its header.
static inline u8 *ktest_madt_entry(struct ktest_madt *m, u8 type, u8 length)
{
	u8 *e = m->bytes + m->len;

	e[0] = type;
	e[1] = length;
	ktest_madt_set_len(m, m->len + length);
	return e;
}
