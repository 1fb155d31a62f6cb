// Power-off through the ACPI sleep state S5, for a kernel without an ACPI subsystem: just enough
// of the firmware's tables to find the PM1 control blocks (FADT) and the S5 sleep types (the
// \_S5 package of the DSDT), and the register write that switches the machine off.
//
// The tables come from the firmware and are read defensively: every table is checked for its
// signature, a plausible length and its checksum before a field of it is used, and the AML is
// only scanned for the one package, within the table's length. Found once at start-up; the
// values never change afterwards, so the power-off path takes no lock.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/reboot.h>
#include <norvo/io.h>
#include <norvo/delay.h>
#include <asm/io.h>

#include <norvo/acpi.h>

#include "poweroff.h"

// PM1 control register: sleep type in bits 10-12, sleep enable in bit 13.
#define ACPI_SLP_TYP_SHIFT 10
#define ACPI_SLP_TYP_MASK 0x7
#define ACPI_SLP_EN (1 << 13)

// How long the switch-off may take to act before the caller hears it failed.
#define ACPI_POWER_OFF_WAIT_MS 5000

#define ACPI_HEADER_SIZE 36
#define FADT_PM1A_CNT_BLK 64
#define FADT_PM1B_CNT_BLK 68

struct acpi_s5 acpi_s5_state;

static bool checksum_ok(const u8 *p, u32 len)
{
	u8 sum = 0;

	for (u32 i = 0; i < len; i++)
		sum = (u8)(sum + p[i]);
	return sum == 0;
}

static inline u32 get_u32(const u8 *p)
{
	return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

// The FADT's and the DSDT's bytes, from the tables start-up listed; believed only with a correct
// checksum, whatever the table manager's own setting.
static struct acpi_table_header *acpi_poweroff_table(const char *sig)
{
	struct acpi_table_header *t;

	if (ACPI_FAILURE(acpi_get_table(sig, 0, &t)) || !checksum_ok((const u8 *)t, t->length))
		return NULL;
	return t;
}

// One element of the \_S5 package: a byte-prefixed constant, Zero, One, or a bare byte.
static const u8 *aml_small_integer(const u8 *p, const u8 *end, u32 *value)
{
	if (p >= end)
		return NULL;
	if (*p == 0x0a) { // BytePrefix
		if (p + 1 >= end)
			return NULL;
		*value = p[1];
		return p + 2;
	}
	*value = *p == 0x01 ? 1 : (*p == 0x00 ? 0 : *p);
	return p + 1;
}

bool acpi_parse_s5(const u8 *aml, u32 len, u32 *typ_a, u32 *typ_b)
{
	const u8 *end = aml + len;

	for (const u8 *p = aml; p + 4 < end; p++) {
		if (memcmp(p, "_S5_", 4))
			continue;
		const u8 *q = p + 4;
		if (*q != 0x12) // PackageOp
			continue;
		q++;
		if (q >= end)
			return false;
		// PkgLength: the top two bits of its lead byte count the bytes that follow it.
		q += 1 + ((*q >> 6) & 3);
		q++; // NumElements
		q = aml_small_integer(q, end, typ_a);
		if (!q)
			return false;
		return aml_small_integer(q, end, typ_b) != NULL;
	}
	return false;
}

static void acpi_power_off(void)
{
	const struct acpi_s5 *s5 = &acpi_s5_state;

	outw((u16)(((s5->typ_a & ACPI_SLP_TYP_MASK) << ACPI_SLP_TYP_SHIFT) | ACPI_SLP_EN),
	     (u16)s5->pm1a_cnt);
	if (s5->pm1b_cnt)
		outw((u16)(((s5->typ_b & ACPI_SLP_TYP_MASK) << ACPI_SLP_TYP_SHIFT) | ACPI_SLP_EN),
		     (u16)s5->pm1b_cnt);
	// The chipset takes a moment to cut the power: the caller learns of a failure only once
	// that moment is surely over. The wait touches no device: a virtual machine acts on the
	// switch-off outside the CPU, and register reads that each stop the CPU for the machine's
	// device model could hold that work off past any count of them on a busy host.
	mdelay(ACPI_POWER_OFF_WAIT_MS);
}

static int __init acpi_poweroff_init(void)
{
	const u8 *fadt = (const u8 *)acpi_poweroff_table(ACPI_SIG_FADT);
	const struct acpi_table_header *dsdt;
	struct acpi_s5 s5 = {};

	if (!fadt || get_u32(fadt + 4) < FADT_PM1B_CNT_BLK + 4)
		return 0;
	s5.pm1a_cnt = get_u32(fadt + FADT_PM1A_CNT_BLK);
	s5.pm1b_cnt = get_u32(fadt + FADT_PM1B_CNT_BLK);
	// An I/O port address, of a 16-bit register.
	if (!s5.pm1a_cnt || s5.pm1a_cnt > 0xfffe || s5.pm1b_cnt > 0xfffe)
		return 0;
	dsdt = acpi_poweroff_table(ACPI_SIG_DSDT);
	if (!dsdt)
		return 0;
	if (!acpi_parse_s5((const u8 *)dsdt + ACPI_HEADER_SIZE, dsdt->length - ACPI_HEADER_SIZE,
			   &s5.typ_a, &s5.typ_b))
		return 0;
	acpi_s5_state = s5;
	if (!pm_power_off)
		pm_power_off = acpi_power_off;
	return 0;
}
device_initcall(acpi_poweroff_init);
