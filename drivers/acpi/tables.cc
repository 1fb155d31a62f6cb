// The static tables before the interpreter runs: the table manager's first initialisation, the
// call that hands one table to a handler, and the walk over a table's variable-length entries
// (the MADT's above all) with a printer for MADT entries.
//
// Outside input from here: every entry of a walked table. The walk only steps from entry to
// entry within the table's length; each handler checks its entry against its own structure
// before it reads it, and the printer reads nothing beyond what the entry's length covers.
// Start-up runs this single-threaded.
#include <norvo/acpi.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/kstrtox.h>
#include <norvo/printk.h>
#include <norvo/string.h>

#define ACPI_MAX_TABLES 128

int acpi_apic_instance;
bool acpi_verify_table_checksum;

// Kept after start-up: the lookups of later users walk it.
static struct acpi_table_desc initial_tables[ACPI_MAX_TABLES];

static const char *const mps_inti_polarity[] = { "dfl", "high", "res", "low" };
static const char *const mps_inti_trigger[] = { "dfl", "edge", "res", "level" };

static const char *acpi_enabled_name(u32 flags)
{
	return (flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled";
}

#define INTI_POLARITY(f) mps_inti_polarity[(f) & ACPI_MADT_POLARITY_MASK]
#define INTI_TRIGGER(f) mps_inti_trigger[((f) & ACPI_MADT_TRIGGER_MASK) >> 2]

// The entry's structure, when its length covers it: the printer's only way to an entry.
template <typename T> static const T *madt_entry(const struct acpi_subtable_header *header)
{
	return header->length >= sizeof(T) ? (const T *)header : NULL;
}

void acpi_table_print_madt_entry(struct acpi_subtable_header *header)
{
	if (!header)
		return;
	switch (header->type) {
	case ACPI_MADT_TYPE_LOCAL_APIC:
		if (auto *p = madt_entry<acpi_madt_local_apic>(header))
			pr_debug("ACPI: LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n",
				 p->processor_id, p->id, acpi_enabled_name(p->lapic_flags));
		break;
	case ACPI_MADT_TYPE_IO_APIC:
		if (auto *p = madt_entry<acpi_madt_io_apic>(header))
			pr_debug("ACPI: IOAPIC (id[0x%02x] address[0x%08x] gsi_base[%d])\n", p->id,
				 p->address, p->global_irq_base);
		break;
	case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE:
		if (auto *p = madt_entry<acpi_madt_interrupt_override>(header)) {
			pr_info("ACPI: INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus,
				p->source_irq, p->global_irq, INTI_POLARITY(p->inti_flags),
				INTI_TRIGGER(p->inti_flags));
			if (p->inti_flags & ~(ACPI_MADT_POLARITY_MASK | ACPI_MADT_TRIGGER_MASK))
				pr_info("ACPI: INT_SRC_OVR unexpected reserved flags: 0x%x\n",
					p->inti_flags &
						~(ACPI_MADT_POLARITY_MASK | ACPI_MADT_TRIGGER_MASK));
		}
		break;
	case ACPI_MADT_TYPE_NMI_SOURCE:
		if (auto *p = madt_entry<acpi_madt_nmi_source>(header))
			pr_info("ACPI: NMI_SRC (%s %s global_irq %d)\n", INTI_POLARITY(p->inti_flags),
				INTI_TRIGGER(p->inti_flags), p->global_irq);
		break;
	case ACPI_MADT_TYPE_LOCAL_APIC_NMI:
		if (auto *p = madt_entry<acpi_madt_local_apic_nmi>(header))
			pr_info("ACPI: LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n",
				p->processor_id, INTI_POLARITY(p->inti_flags),
				INTI_TRIGGER(p->inti_flags), p->lint);
		break;
	case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE:
		if (auto *p = madt_entry<acpi_madt_local_apic_override>(header))
			pr_info("ACPI: LAPIC_ADDR_OVR (address[%p])\n",
				(void *)(unsigned long)p->address);
		break;
	case ACPI_MADT_TYPE_IO_SAPIC:
		if (auto *p = madt_entry<acpi_madt_io_sapic>(header))
			pr_debug("ACPI: IOSAPIC (id[0x%x] address[%p] gsi_base[%d])\n", p->id,
				 (void *)(unsigned long)p->address, p->global_irq_base);
		break;
	case ACPI_MADT_TYPE_LOCAL_SAPIC:
		if (auto *p = madt_entry<acpi_madt_local_sapic>(header))
			pr_debug("ACPI: LSAPIC (acpi_id[0x%02x] lsapic_id[0x%02x] lsapic_eid[0x%02x] %s)\n",
				 p->processor_id, p->id, p->eid, acpi_enabled_name(p->lapic_flags));
		break;
	case ACPI_MADT_TYPE_INTERRUPT_SOURCE:
		if (auto *p = madt_entry<acpi_madt_interrupt_source>(header))
			pr_info("ACPI: PLAT_INT_SRC (%s %s type[0x%x] id[0x%04x] eid[0x%x] iosapic_vector[0x%x] global_irq[0x%x]\n",
				INTI_POLARITY(p->inti_flags), INTI_TRIGGER(p->inti_flags), p->type,
				p->id, p->eid, p->io_sapic_vector, p->global_irq);
		break;
	case ACPI_MADT_TYPE_LOCAL_X2APIC:
		if (auto *p = madt_entry<acpi_madt_local_x2apic>(header))
			pr_debug("ACPI: X2APIC (apic_id[0x%02x] uid[0x%02x] %s)\n", p->local_apic_id,
				 p->uid, acpi_enabled_name(p->lapic_flags));
		break;
	case ACPI_MADT_TYPE_LOCAL_X2APIC_NMI:
		if (auto *p = madt_entry<acpi_madt_local_x2apic_nmi>(header))
			pr_info("ACPI: X2APIC_NMI (uid[0x%02x] %s %s lint[0x%x])\n", p->uid,
				INTI_POLARITY(p->inti_flags), INTI_TRIGGER(p->inti_flags), p->lint);
		break;
	case ACPI_MADT_TYPE_GENERIC_INTERRUPT:
		if (auto *p = madt_entry<acpi_madt_generic_interrupt>(header))
			pr_debug("ACPI: GICC (acpi_id[0x%04x] address[%llx] MPIDR[0x%llx] %s)\n",
				 p->uid, (unsigned long long)p->base_address,
				 (unsigned long long)p->arm_mpidr, acpi_enabled_name(p->flags));
		break;
	case ACPI_MADT_TYPE_GENERIC_DISTRIBUTOR:
		if (auto *p = madt_entry<acpi_madt_generic_distributor>(header))
			pr_debug("ACPI: GIC Distributor (gic_id[0x%04x] address[%llx] gsi_base[%d])\n",
				 p->gic_id, (unsigned long long)p->base_address, p->global_irq_base);
		break;
	default:
		pr_warn("ACPI: Found unsupported MADT entry (type = 0x%x)\n", header->type);
		break;
	}
}

int acpi_parse_entries(const char *id, unsigned long table_size, acpi_tbl_entry_handler handler,
		       struct acpi_table_header *table_header, int entry_id, unsigned int max_entries)
{
	struct acpi_subtable_header *entry;
	unsigned long table_end;
	unsigned int count = 0;

	if (acpi_disabled)
		return -ENODEV;
	if (!id || !handler || !table_size)
		return -EINVAL;
	if (!table_header) {
		pr_warn("ACPI: %4.4s not present\n", id);
		return -ENODEV;
	}
	table_end = (unsigned long)table_header + table_header->length;
	entry = (struct acpi_subtable_header *)((unsigned long)table_header + table_size);
	while ((unsigned long)entry + sizeof(struct acpi_subtable_header) < table_end) {
		if (entry->type == entry_id && (!max_entries || count < max_entries)) {
			if (handler(entry, table_end))
				return -EINVAL;
			count++;
		} else if (entry->type == entry_id) {
			count++;
		}
		// A zero length would keep the walk on this entry for ever.
		if (entry->length == 0) {
			pr_err("ACPI: [%4.4s:0x%02x] Invalid zero length\n", id, entry_id);
			return -EINVAL;
		}
		entry = (struct acpi_subtable_header *)((unsigned long)entry + entry->length);
	}
	if (max_entries && count > max_entries)
		pr_warn("ACPI: [%4.4s:0x%02x] ignored %i entries of %i found\n", id, entry_id,
			count - max_entries, count);
	return (int)count;
}

// The table a parse call walks: the chosen MADT, the first of everything else. 0 with the table
// (NULL when absent), or the parse call's error for its arguments.
static int acpi_table_lookup(const char *id, bool have_handler, struct acpi_table_header **table,
			     size_t *tbl_size)
{
	*table = NULL;
	if (acpi_disabled)
		return -ENODEV;
	if (!id || !have_handler)
		return -EINVAL;
	acpi_get_table_with_size(id, strncmp(id, ACPI_SIG_MADT, 4) ? 0 : (u32)acpi_apic_instance,
				 table, tbl_size);
	return 0;
}

int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries)
{
	struct acpi_table_header *table_header;
	size_t tbl_size;
	int count = acpi_table_lookup(id, handler, &table_header, &tbl_size);

	if (count)
		return count;
	if (!table_header) {
		pr_warn("ACPI: %4.4s not present\n", id);
		return -ENODEV;
	}
	count = acpi_parse_entries(id, table_size, handler, table_header, entry_id, max_entries);
	early_acpi_os_unmap_memory((char *)table_header, tbl_size);
	return count;
}

int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
			  unsigned int max_entries)
{
	return acpi_table_parse_entries(ACPI_SIG_MADT, sizeof(struct acpi_table_madt), id, handler,
					max_entries);
}

int acpi_table_parse(const char *id, acpi_tbl_table_handler handler)
{
	struct acpi_table_header *table;
	size_t tbl_size;
	int ret = acpi_table_lookup(id, handler, &table, &tbl_size);

	if (ret)
		return ret;
	if (!table)
		return -ENODEV;
	handler(table);
	early_acpi_os_unmap_memory(table, tbl_size);
	return 0;
}

// Firmware that lists two MADTs usually meant the second for another operating system: the
// first is used unless the user chose.
void __init acpi_check_multiple_madt(void)
{
	struct acpi_table_header *table = NULL;
	size_t tbl_size;

	acpi_get_table_with_size(ACPI_SIG_MADT, 2, &table, &tbl_size);
	if (table) {
		pr_warn("ACPI: BIOS bug: multiple APIC/MADT found, using %d\n", acpi_apic_instance);
		pr_warn("ACPI: If \"acpi_apic_instance=%d\" works better, notify norvo-devel@lists.norvo.org\n",
			acpi_apic_instance ? 0 : 2);
		early_acpi_os_unmap_memory(table, tbl_size);
	} else {
		acpi_apic_instance = 0;
	}
}

int __init acpi_table_init(void)
{
	if (acpi_verify_table_checksum) {
		pr_info("ACPI: Early table checksum verification enabled\n");
		acpi_gbl_verify_table_checksum = true;
	} else {
		pr_info("ACPI: Early table checksum verification disabled\n");
		acpi_gbl_verify_table_checksum = false;
	}
	if (ACPI_FAILURE(acpi_initialize_tables(initial_tables, ACPI_MAX_TABLES, 0)))
		return -EINVAL;
	acpi_check_multiple_madt();
	return 0;
}

static int __init acpi_parse_apic_instance(char *str)
{
	unsigned int instance;

	if (!str || kstrtouint(str, 0, &instance) || instance > 0x7fffffff)
		return -EINVAL;
	acpi_apic_instance = (int)instance;
	pr_notice("ACPI: Shall use APIC/MADT table %d\n", acpi_apic_instance);
	return 0;
}
early_param("acpi_apic_instance", acpi_parse_apic_instance);

static int __init acpi_force_table_verification_setup(char *)
{
	acpi_verify_table_checksum = true;
	return 0;
}
early_param("acpi_force_table_verification", acpi_force_table_verification_setup);
