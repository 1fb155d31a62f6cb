// The x86 platform over SFI: the processors of the "CPUS" table and the IO-APICs of the "APIC"
// table, registered as the MP table's would be. Start-up only, before other CPUs run.
#include <norvo/sfi.h>
#include <norvo/init.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>

#define SFI_SIG_CPUS "CPUS"
#define SFI_SIG_APIC "APIC"

// SFI gives no local APIC address of its own: the architectural one.
static unsigned long sfi_lapic_addr __initdata = APIC_DEFAULT_PHYS_BASE;

static int __init sfi_parse_cpus(struct sfi_table_header *table)
{
	// Entries of 32 bits (an APIC id each) after the header; the length was checked.
	u32 num = (table->len - sizeof(*table)) / sizeof(u32);
	const u32 *apic_id = (const u32 *)(table + 1);

	for (u32 i = 0; i < num; i++)
		generic_processor_info(apic_id[i], 0);
	return 0;
}

static int __init sfi_parse_ioapic(struct sfi_table_header *table)
{
	static struct ioapic_domain_cfg cfg = {
		.type = IOAPIC_DOMAIN_STRICT,
		.ops = &mp_ioapic_irqdomain_ops,
		.dev = NULL,
	};
	struct sfi_table_simple *sb = (struct sfi_table_simple *)table;
	u32 num = (table->len - sizeof(*table)) / sizeof(u64);

	for (u32 i = 0; i < num; i++)
		mp_register_ioapic(i, sb->pentry[i], gsi_top, &cfg);
	// The IO-APICs take the interrupts from the 8259s.
	pic_mode = 0;
	return 0;
}

int __init sfi_platform_init(void)
{
	register_lapic_address(sfi_lapic_addr);
	sfi_table_parse(SFI_SIG_CPUS, NULL, NULL, sfi_parse_cpus);
	sfi_table_parse(SFI_SIG_APIC, NULL, NULL, sfi_parse_ioapic);
	return 0;
}
