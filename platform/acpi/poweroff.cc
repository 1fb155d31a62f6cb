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
#include <norvo/vmalloc.h>
#include <norvo/io.h>
#include <norvo/delay.h>
#include <norvo/slab.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>

#include "poweroff.h"

// PM1 control register: sleep type in bits 10-12, sleep enable in bit 13.
#define ACPI_SLP_TYP_SHIFT 10
#define ACPI_SLP_TYP_MASK 0x7
#define ACPI_SLP_EN (1 << 13)

// How long the switch-off may take to act before the caller hears it failed.
#define ACPI_POWER_OFF_WAIT_MS 5000

#define ACPI_HEADER_SIZE 36
#define FADT_DSDT 40
#define FADT_PM1A_CNT_BLK 64
#define FADT_PM1B_CNT_BLK 68
// Larger tables than this are not believed.
#define ACPI_TABLE_MAX (1024 * 1024)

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

// ---- reading physical memory ------------------------------------------------------------------
// The tables usually lie above the end of the direct mapping (in the firmware's reserved range
// at the top of RAM): each is mapped read-only for as long as it is read.

struct acpi_mapping {
	struct vm_struct *area;
	const u8 *p;
};

static bool acpi_map(struct acpi_mapping *m, u64 phys, u32 size)
{
	u64 start = phys & PAGE_MASK, end = (phys + size + PAGE_SIZE - 1) & PAGE_MASK;

	m->area = NULL;
	if (end > (1ULL << 32) || !size)
		return false;
	m->area = get_vm_area((unsigned long)(end - start), VMAREA_IOREMAP);
	if (!m->area)
		return false;
	unsigned long va = (unsigned long)m->area->addr;
	if (ioremap_page_range(va, va + (unsigned long)(end - start), (phys_addr_t)start,
			       PAGE_KERNEL_RO)) {
		free_vm_area(m->area);
		m->area = NULL;
		return false;
	}
	m->p = (const u8 *)(va + (unsigned long)(phys - start));
	return true;
}

static void acpi_unmap(struct acpi_mapping *m)
{
	if (m->area)
		free_vm_area(m->area);
	m->area = NULL;
}

// Maps the table at phys when it carries sig, a length between the header's and the limit, and a
// correct checksum; its length in *len.
static bool acpi_map_table(struct acpi_mapping *m, u64 phys, const char *sig, u32 *len)
{
	if (!acpi_map(m, phys, ACPI_HEADER_SIZE))
		return false;
	bool ok = !memcmp(m->p, sig, 4);
	*len = get_u32(m->p + 4);
	acpi_unmap(m);
	if (!ok || *len < ACPI_HEADER_SIZE || *len > ACPI_TABLE_MAX)
		return false;
	if (!acpi_map(m, phys, *len))
		return false;
	if (!checksum_ok(m->p, *len)) {
		acpi_unmap(m);
		return false;
	}
	return true;
}

// ---- the tables -------------------------------------------------------------------------------

// The RSDP lies on a 16-byte boundary in the first KiB of the extended BIOS data area or in the
// BIOS area 0xe0000-0xfffff, both inside the direct mapping.
static u32 __init find_rsdt(void)
{
	const u8 *areas[2];
	u32 sizes[2];
	u32 ebda = (u32)(*(const u16 *)__va(0x40e)) << 4;

	areas[0] = ebda >= 0x80000 && ebda < 0xa0000 ? (const u8 *)__va(ebda) : NULL;
	sizes[0] = 1024;
	areas[1] = (const u8 *)__va(0xe0000);
	sizes[1] = 0x20000;
	for (int a = 0; a < 2; a++) {
		if (!areas[a])
			continue;
		for (u32 off = 0; off + 20 <= sizes[a]; off += 16) {
			const u8 *p = areas[a] + off;
			if (!memcmp(p, "RSD PTR ", 8) && checksum_ok(p, 20))
				return get_u32(p + 16);
		}
	}
	return 0;
}

// A copy of the firmware's table with the given signature (kfree it), its length in *len; NULL
// when the root table lists none that checks out. Start-up only: the root pointer is searched
// for in memory that is given back afterwards.
u8 *__init acpi_find_table_copy(const char *sig, u32 *len)
{
	struct acpi_mapping rsdt, table;
	u32 rsdt_phys = find_rsdt(), rsdt_len, table_len;
	u8 *copy = NULL;

	if (!rsdt_phys || !acpi_map_table(&rsdt, rsdt_phys, "RSDT", &rsdt_len))
		return NULL;
	for (u32 off = ACPI_HEADER_SIZE; off + 4 <= rsdt_len && !copy; off += 4) {
		if (!acpi_map_table(&table, get_u32(rsdt.p + off), sig, &table_len))
			continue;
		copy = (u8 *)kmalloc(table_len, GFP_KERNEL);
		if (copy) {
			memcpy(copy, table.p, table_len);
			*len = table_len;
		}
		acpi_unmap(&table);
	}
	acpi_unmap(&rsdt);
	return copy;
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
	struct acpi_mapping rsdt, fadt, dsdt;
	u32 rsdt_phys = find_rsdt(), len, fadt_len, dsdt_len;
	u32 fadt_phys = 0, dsdt_phys;
	struct acpi_s5 s5 = {};

	if (!rsdt_phys || !acpi_map_table(&rsdt, rsdt_phys, "RSDT", &len))
		return 0;
	for (u32 off = ACPI_HEADER_SIZE; off + 4 <= len && !fadt_phys; off += 4) {
		u32 table = get_u32(rsdt.p + off);
		if (acpi_map_table(&fadt, table, "FACP", &fadt_len)) {
			acpi_unmap(&fadt);
			fadt_phys = table;
		}
	}
	acpi_unmap(&rsdt);
	if (!fadt_phys || !acpi_map_table(&fadt, fadt_phys, "FACP", &fadt_len))
		return 0;
	if (fadt_len < FADT_PM1B_CNT_BLK + 4) {
		acpi_unmap(&fadt);
		return 0;
	}
	dsdt_phys = get_u32(fadt.p + FADT_DSDT);
	s5.pm1a_cnt = get_u32(fadt.p + FADT_PM1A_CNT_BLK);
	s5.pm1b_cnt = get_u32(fadt.p + FADT_PM1B_CNT_BLK);
	acpi_unmap(&fadt);
	// An I/O port address, of a 16-bit register.
	if (!s5.pm1a_cnt || s5.pm1a_cnt > 0xfffe || s5.pm1b_cnt > 0xfffe)
		return 0;
	if (!acpi_map_table(&dsdt, dsdt_phys, "DSDT", &dsdt_len))
		return 0;
	bool found = acpi_parse_s5(dsdt.p + ACPI_HEADER_SIZE, dsdt_len - ACPI_HEADER_SIZE,
				   &s5.typ_a, &s5.typ_b);
	acpi_unmap(&dsdt);
	if (!found)
		return 0;
	acpi_s5_state = s5;
	if (!pm_power_off)
		pm_power_off = acpi_power_off;
	return 0;
}
device_initcall(acpi_poweroff_init);
