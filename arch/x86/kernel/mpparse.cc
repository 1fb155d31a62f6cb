// The MultiProcessor Specification table (1.1/1.4): finding the floating pointer in low memory,
// reading the configuration table (processors, buses, IO-APICs, interrupt sources) or building one
// of the default configurations, and reserving what firmware put there.
//
// Runs during single-threaded boot; everything it fills is read-only afterwards. Trust boundary:
// the table comes from firmware. Every record is checked to lie within the table's stated length
// before it is read, and a table that fails its checks is dropped whole.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/bitops.h>
#include <norvo/memblock.h>
#include <norvo/hexdump.h>
#include <norvo/mm.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/x86_init.h>
#include <asm/e820.h>
#include <asm/pci_x86.h>
#include <norvo/cmdline.h>

int smp_found_config;
int mpc_default_type;
bool acpi_lapic;
int mp_bus_id_to_type[MAX_MP_BUSSES];
int enable_update_mptable;

static struct mpf_intel *mpf_found;

static int mpf_checksum(const unsigned char *mp, int len)
{
	int sum = 0;

	while (len--)
		sum += *mp++;
	return sum & 0xff;
}

// The virtual address of a firmware range, if it lies in memory the kernel maps.
static void *__init mp_phys_to_virt(unsigned long phys, unsigned long size)
{
	unsigned long limit = max(max_low_pfn_mapped, max_pfn_mapped) << PAGE_SHIFT;

	// The first megabyte is always mapped.
	if (limit < 0x100000)
		limit = 0x100000;
	if (phys >= limit || size > limit - phys)
		return NULL;
	return __va(phys);
}

int default_mpc_apic_id(struct mpc_cpu *m)
{
	return m->apicid;
}

static void __init MP_processor_info(struct mpc_cpu *m)
{
	const char *bootup_cpu = "";
	int apicid;

	if (!(m->cpuflag & CPU_ENABLED)) {
		disabled_cpus++;
		return;
	}
	apicid = x86_init.mpparse.mpc_apic_id(m);
	if (m->cpuflag & CPU_BOOTPROCESSOR) {
		bootup_cpu = " (Bootup-CPU)";
		boot_cpu_physical_apicid = m->apicid;
	}
	printk(KERN_INFO "Processor #%d%s\n", m->apicid, bootup_cpu);
	generic_processor_info(apicid, m->apicver);
}

void default_mpc_oem_bus_info(struct mpc_bus *m, char *str)
{
	memcpy(str, m->bustype, 6);
	str[6] = 0;
	apic_printk(APIC_VERBOSE, "Bus #%d is %s\n", m->busid, str);
}

static void __init MP_bus_info(struct mpc_bus *m)
{
	char str[7];

	x86_init.mpparse.mpc_oem_bus_info(m, str);
	set_bit(m->busid, mp_bus_not_pci);
	if (!strncmp(str, BUSTYPE_ISA, sizeof(BUSTYPE_ISA) - 1)) {
		mp_bus_id_to_type[m->busid] = MP_BUS_ISA;
	} else if (!strncmp(str, BUSTYPE_PCI, sizeof(BUSTYPE_PCI) - 1)) {
		if (x86_init.mpparse.mpc_oem_pci_bus)
			x86_init.mpparse.mpc_oem_pci_bus(m);
		clear_bit(m->busid, mp_bus_not_pci);
		mp_bus_id_to_type[m->busid] = MP_BUS_PCI;
	} else {
		printk(KERN_WARNING "Unknown bustype %s - ignoring\n", str);
	}
}

static void __init MP_ioapic_info(struct mpc_ioapic *m)
{
	struct ioapic_domain_cfg cfg = {
		.type = IOAPIC_DOMAIN_LEGACY,
		.ops = &mp_ioapic_irqdomain_ops,
	};

	if (m->flags & MPC_APIC_USABLE)
		mp_register_ioapic(m->apicid, m->apicaddr, gsi_top, &cfg);
}

static void __init MP_lintsrc_info(struct mpc_lintsrc *m)
{
	apic_printk(APIC_VERBOSE,
		    "Lint: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC LINT %02x\n",
		    m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbusid, m->srcbusirq,
		    m->destapic, m->destapiclint);
}

static int __init smp_check_mpc(struct mpc_table *mpc, char *oem, char *str)
{
	if (memcmp(mpc->signature, MPC_SIGNATURE, 4)) {
		printk(KERN_ERR "MPTABLE: bad signature [%c%c%c%c]!\n", mpc->signature[0],
		       mpc->signature[1], mpc->signature[2], mpc->signature[3]);
		return 0;
	}
	if (mpf_checksum((const unsigned char *)mpc, mpc->length)) {
		printk(KERN_ERR "MPTABLE: checksum error!\n");
		return 0;
	}
	if (mpc->spec != 0x01 && mpc->spec != 0x04) {
		printk(KERN_ERR "MPTABLE: bad table version (%d)!!\n", mpc->spec);
		return 0;
	}
	if (!mpc->lapic) {
		printk(KERN_ERR "MPTABLE: null local APIC address!\n");
		return 0;
	}
	memcpy(oem, mpc->oem, 8);
	oem[8] = 0;
	printk(KERN_INFO "MPTABLE: OEM ID: %s\n", oem);
	memcpy(str, mpc->productid, 12);
	str[12] = 0;
	printk(KERN_INFO "MPTABLE: Product ID: %s\n", str);
	printk(KERN_INFO "MPTABLE: APIC at: 0x%X\n", mpc->lapic);
	return 1;
}

void default_smp_read_mpc_oem(struct mpc_table *) {}

static void smp_dump_mptable(struct mpc_table *mpc, const unsigned char *mpt)
{
	pr_err("Your mptable is wrong, contact your HW vendor!\n");
	pr_cont("type %x\n", *mpt);
	print_hex_dump(KERN_ERR, "  ", DUMP_PREFIX_ADDRESS, 16, 1, mpc, mpc->length, true);
}

static size_t mp_entry_size(unsigned char type)
{
	switch (type) {
	case MP_PROCESSOR:
		return sizeof(struct mpc_cpu);
	case MP_BUS:
		return sizeof(struct mpc_bus);
	case MP_IOAPIC:
		return sizeof(struct mpc_ioapic);
	case MP_INTSRC:
		return sizeof(struct mpc_intsrc);
	case MP_LINTSRC:
		return sizeof(struct mpc_lintsrc);
	default:
		return 0;
	}
}

static int __init smp_read_mpc(struct mpc_table *mpc, unsigned int early)
{
	char str[16];
	char oem[10];
	unsigned int count = sizeof(*mpc);
	unsigned char *mpt = (unsigned char *)mpc + count;

	if (!smp_check_mpc(mpc, oem, str))
		return 0;
	if (!acpi_lapic)
		register_lapic_address(mpc->lapic);
	if (early)
		return 1;
	if (mpc->oemptr)
		x86_init.mpparse.smp_read_mpc_oem(mpc);

	x86_init.mpparse.mpc_record(0);
	while (count < mpc->length) {
		size_t size = mp_entry_size(*mpt);

		// An unknown record, or one that does not fit in the table: the table is wrong.
		if (!size || size > (size_t)(mpc->length - count)) {
			smp_dump_mptable(mpc, mpt);
			break;
		}
		switch (*mpt) {
		case MP_PROCESSOR:
			if (!acpi_lapic)
				MP_processor_info((struct mpc_cpu *)mpt);
			break;
		case MP_BUS:
			MP_bus_info((struct mpc_bus *)mpt);
			break;
		case MP_IOAPIC:
			MP_ioapic_info((struct mpc_ioapic *)mpt);
			break;
		case MP_INTSRC:
			mp_save_irq((struct mpc_intsrc *)mpt);
			break;
		case MP_LINTSRC:
			MP_lintsrc_info((struct mpc_lintsrc *)mpt);
			break;
		}
		mpt += size;
		count += (unsigned int)size;
		x86_init.mpparse.mpc_record(1);
	}
	if (!num_processors)
		printk(KERN_ERR "MPTABLE: no processors registered!\n");
	return (int)num_processors;
}

// The edge/level control registers: a set bit marks a level-triggered ISA line.
static int __init ELCR_trigger(unsigned int irq)
{
	unsigned int port = 0x4d0 + (irq >> 3);

	return (inb((u16)port) >> (irq & 7)) & 1;
}

static void __init construct_default_ioirq_mptable(int mpc_default_type)
{
	struct mpc_intsrc intsrc;
	int ELCR_fallback = 0;

	intsrc.type = MP_INTSRC;
	intsrc.irqflag = 0;
	intsrc.srcbus = 0;
	intsrc.dstapic = (unsigned char)mpc_ioapic_id(0);
	intsrc.irqtype = mp_INT;

	// An ISA/PCI board with no interrupt information: the ELCR tells which lines are PCI
	// (level), if it passes the check that lines 0, 1, 2 and 13 are never level.
	if (mpc_default_type == 5) {
		pr_info("ISA/PCI bus type with no IRQ information... falling back to ELCR\n");
		if (ELCR_trigger(0) || ELCR_trigger(1) || ELCR_trigger(2) || ELCR_trigger(13)) {
			pr_err("ELCR contains invalid data... not using ELCR\n");
		} else {
			pr_info("Using ELCR to identify PCI interrupts\n");
			ELCR_fallback = 1;
		}
	}
	for (int i = 0; i < 16; i++) {
		// Line 2 is the cascade; configuration 2 has no 0 and 13 either.
		if (i == 2 || (mpc_default_type == 2 && (i == 0 || i == 13)))
			continue;
		if (ELCR_fallback)
			intsrc.irqflag = ELCR_trigger((unsigned int)i) ?
						 (MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_HIGH) : 0;
		intsrc.srcbusirq = (unsigned char)i;
		// The timer comes in on pin 2.
		intsrc.dstirq = (unsigned char)(i ? i : 2);
		mp_save_irq(&intsrc);
	}
	intsrc.irqtype = mp_ExtINT;
	intsrc.srcbusirq = 0;
	intsrc.dstirq = 0;
	mp_save_irq(&intsrc);
}

static void __init construct_default_ISA_mptable(int mpc_default_type)
{
	static const int linttypes[2] = { mp_ExtINT, mp_NMI };
	struct mpc_cpu processor;
	struct mpc_bus bus;
	struct mpc_ioapic ioapic;
	struct mpc_lintsrc lintsrc;

	mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;

	// Two processors, with an integrated APIC or a discrete 82489DX.
	processor.type = MP_PROCESSOR;
	processor.apicver = mpc_default_type > 4 ? 0x10 : 0x01;
	processor.cpuflag = CPU_ENABLED;
	processor.cpufeature = ((unsigned int)boot_cpu_data.x86 << 8) |
			       ((unsigned int)boot_cpu_data.x86_model << 4) | boot_cpu_data.x86_mask;
	processor.featureflag = boot_cpu_data.x86_capability[0];
	processor.reserved[0] = 0;
	processor.reserved[1] = 0;
	for (int i = 0; i < 2; i++) {
		processor.apicid = (unsigned char)i;
		MP_processor_info(&processor);
	}

	bus.type = MP_BUS;
	bus.busid = 0;
	switch (mpc_default_type) {
	case 1:
	case 5:
		memcpy(bus.bustype, "ISA   ", 6);
		break;
	case 2:
	case 3:
	case 6:
		memcpy(bus.bustype, "EISA  ", 6);
		break;
	default:
		pr_err("???\nUnknown standard configuration %d\n", mpc_default_type);
		memcpy(bus.bustype, "ISA   ", 6);
		break;
	}
	MP_bus_info(&bus);
	if (mpc_default_type > 4) {
		bus.busid = 1;
		memcpy(bus.bustype, "PCI   ", 6);
		MP_bus_info(&bus);
	}

	ioapic.type = MP_IOAPIC;
	ioapic.apicid = 2;
	ioapic.apicver = mpc_default_type > 4 ? 0x10 : 0x01;
	ioapic.flags = MPC_APIC_USABLE;
	ioapic.apicaddr = IO_APIC_DEFAULT_PHYS_BASE;
	MP_ioapic_info(&ioapic);

	construct_default_ioirq_mptable(mpc_default_type);

	lintsrc.type = MP_LINTSRC;
	lintsrc.irqflag = 0;
	lintsrc.srcbusid = 0;
	lintsrc.srcbusirq = 0;
	lintsrc.destapic = MP_APIC_ALL;
	for (int i = 0; i < 2; i++) {
		lintsrc.irqtype = (unsigned char)linttypes[i];
		lintsrc.destapiclint = (unsigned char)i;
		MP_lintsrc_info(&lintsrc);
	}
}

static int __init check_physptr(struct mpf_intel *mpf, unsigned int early)
{
	struct mpc_table *mpc =
		(struct mpc_table *)mp_phys_to_virt(mpf->physptr, sizeof(struct mpc_table));

	if (mpc)
		mpc = (struct mpc_table *)mp_phys_to_virt(mpf->physptr, mpc->length);
	if (!mpc || !smp_read_mpc(mpc, early)) {
		smp_found_config = 0;
		pr_err("BIOS bug, MP table errors detected!...\n");
		pr_cont("... disabling SMP support. (tell your hw vendor)\n");
		return -1;
	}
	if (early)
		return -1;

	// Without explicit interrupt sources the low pins get the ISA defaults.
	if (!mp_irq_entries) {
		struct mpc_bus bus;

		pr_err("BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n");
		bus.type = MP_BUS;
		bus.busid = 0;
		memcpy(bus.bustype, "ISA   ", 6);
		MP_bus_info(&bus);
		construct_default_ioirq_mptable(0);
	}
	return 0;
}

void __init default_get_smp_config(unsigned int early)
{
	struct mpf_intel *mpf = mpf_found;

	if (!mpf)
		return;
	if (acpi_lapic && early)
		return;
	// ACPI described the machine, and _PRT routes its PCI interrupts.
	if (acpi_lapic && acpi_ioapic)
		return;

	printk(KERN_INFO "Intel MultiProcessor Specification v1.%d\n", mpf->specification);
	if (mpf->feature2 & (1 << 7)) {
		printk(KERN_INFO "    IMCR and PIC compatibility mode.\n");
		pic_mode = 1;
	} else {
		printk(KERN_INFO "    Virtual Wire compatibility mode.\n");
		pic_mode = 0;
	}

	if (mpf->feature1) {
		if (early) {
			mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
			return;
		}
		mpc_default_type = mpf->feature1;
		printk(KERN_INFO "Default MP configuration #%d\n", mpf->feature1);
		construct_default_ISA_mptable(mpf->feature1);
	} else if (mpf->physptr) {
		if (check_physptr(mpf, early))
			return;
	} else {
		// Neither a configuration number nor a table: nothing describes the machine.
		smp_found_config = 0;
		return;
	}
	if (!early)
		printk(KERN_INFO "Processors: %d\n", num_processors);
}

static unsigned long __init get_mpc_size(unsigned long physptr)
{
	struct mpc_table *mpc = (struct mpc_table *)mp_phys_to_virt(physptr, sizeof(*mpc));
	unsigned long size;

	if (!mpc)
		return 0;
	size = mpc->length;
	apic_printk(APIC_VERBOSE, "  mpc: %lx-%lx\n", physptr, physptr + size);
	return size;
}

static int __init smp_scan_config(unsigned long base, unsigned long length)
{
	apic_printk(APIC_VERBOSE, "Scan for SMP in [mem %#010lx-%#010lx]\n", base,
		    base + length - 1);
	for (; length > 0; base += 16, length -= 16) {
		unsigned int *bp = (unsigned int *)__va(base);
		struct mpf_intel *mpf = (struct mpf_intel *)bp;
		unsigned long mem;

		if (*bp != SMP_MAGIC_IDENT || mpf->length != 1 ||
		    mpf_checksum((const unsigned char *)bp, 16) ||
		    (mpf->specification != 1 && mpf->specification != 4))
			continue;
		smp_found_config = 1;
		mpf_found = mpf;
		mem = (unsigned long)virt_to_phys(mpf);
		pr_info("found SMP MP-table at [mem %#010llx-%#010llx] mapped at [%p]\n",
			(unsigned long long)mem, (unsigned long long)mem + sizeof(*mpf) - 1, mpf);
		memblock_reserve(mem, sizeof(*mpf));
		if (mpf->physptr) {
			unsigned long size = get_mpc_size(mpf->physptr);

			if (size)
				memblock_reserve(mpf->physptr, size);
		}
		return 1;
	}
	return 0;
}

void __init default_find_smp_config(void)
{
	unsigned int address;

	// The bottom 1 KB, the top 1 KB of base memory, the BIOS ROM, then the EBDA.
	if (smp_scan_config(0x0, 0x400) || smp_scan_config(639 * 0x400, 0x400) ||
	    smp_scan_config(0xf0000, 0x10000))
		return;
	address = *(unsigned short *)__va(0x40e);
	address <<= 4;
	if (address)
		smp_scan_config(address, 0x400);
}

// ---- rewriting the table for kernels that read only it ------------------------------------------
// With "update_mptable" the PCI interrupt routes found through ACPI replace the level, active-low
// sources of the firmware's table, in place when the table is writable, else ("alloc_mptable") in a
// copy in memory reserved at boot that the floating pointer is pointed at.

static int alloc_mptable;
static unsigned long mpc_new_phys;
static unsigned long mpc_new_length = 4096;

#define MP_LEVEL_LOW 0x0f	// trigger level (3 << 2), polarity active low (3)
#define SPARE_SLOT_NUM 20

static int __init update_mptable_setup(char *)
{
	enable_update_mptable = 1;
	pci_routeirq = 1;
	return 0;
}
early_param("update_mptable", update_mptable_setup);

static int __init parse_alloc_mptable_opt(char *p)
{
	enable_update_mptable = 1;
	pci_routeirq = 1;
	alloc_mptable = 1;
	if (p)
		mpc_new_length = (unsigned long)memparse(p, &p);
	return 0;
}
early_param("alloc_mptable", parse_alloc_mptable_opt);

void __init early_reserve_e820_mpc_new(void)
{
	// A length of 0 reserves nothing: the update then finds no room and says so.
	if (enable_update_mptable && alloc_mptable && mpc_new_length)
		mpc_new_phys = (unsigned long)early_reserve_e820(mpc_new_length, 4);
}

static void print_mp_irq_info(const char *prefix, const struct mpc_intsrc *m)
{
	apic_printk(APIC_VERBOSE,
		    "%sInt: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
		    prefix, m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbus, m->srcbusirq,
		    m->dstapic, m->dstirq);
}

static bool level_low_int(const struct mpc_intsrc *m)
{
	return m->irqtype == mp_INT && m->irqflag == MP_LEVEL_LOW;
}

// The first level, active-low source for the record's bus and bus interrupt that no other record
// took yet; -1 when there is none.
static int unclaimed_source_for(const struct mpc_intsrc *m, const struct mpc_intsrc *srcs, int nr,
				const bool *claimed)
{
	for (int i = 0; i < nr; i++)
		if (level_low_int(&srcs[i]) && !claimed[i] && srcs[i].srcbus == m->srcbus &&
		    srcs[i].srcbusirq == m->srcbusirq)
			return i;
	return -1;
}

void mptable_replace_intsrc(struct mpc_table *mpc, const struct mpc_intsrc *srcs, int nr,
			    unsigned long room)
{
	struct mpc_intsrc *spare[SPARE_SLOT_NUM];
	bool claimed[MAX_IRQ_SOURCES] = {};
	unsigned int count = sizeof(*mpc);
	unsigned char *mpt = (unsigned char *)mpc + count;
	int nr_spare = 0;

	printk(KERN_INFO "mpc_length %x\n", mpc->length);
	while (count < mpc->length) {
		size_t size = mp_entry_size(*mpt);

		if (!size || size > (size_t)(mpc->length - count)) {
			smp_dump_mptable(mpc, mpt);
			goto out;
		}
		if (*mpt == MP_INTSRC) {
			struct mpc_intsrc *m = (struct mpc_intsrc *)mpt;

			if (m->irqtype == mp_INT && m->irqflag == MP_LEVEL_LOW) {
				int i = unclaimed_source_for(m, srcs, nr, claimed);

				print_mp_irq_info("OLD ", m);
				if (i >= 0) {
					claimed[i] = true;
					*m = srcs[i];
					print_mp_irq_info("NEW ", m);
				} else if (nr_spare < SPARE_SLOT_NUM) {
					spare[nr_spare++] = m;
				}
			}
		}
		mpt += size;
		count += (unsigned int)size;
	}

	for (int i = 0; i < nr; i++) {
		if (!level_low_int(&srcs[i]) || claimed[i])
			continue;
		if (nr_spare > 0) {
			apic_printk(APIC_VERBOSE, "*NEW* found\n");
			*spare[--nr_spare] = srcs[i];
			continue;
		}
		// Only a table of our own has room behind its records.
		if (count + sizeof(struct mpc_intsrc) > room) {
			WARN(1, "update_mptable: No spare slots (length: %x)\n", count);
			goto out;
		}
		memcpy(mpt, &srcs[i], sizeof(struct mpc_intsrc));
		mpt += sizeof(struct mpc_intsrc);
		count += sizeof(struct mpc_intsrc);
		mpc->length = (unsigned short)count;
		// The header's record count describes the table to its readers as its length does.
		mpc->oemcount++;
	}
out:
	mpc->checksum = 0;
	mpc->checksum = (char)-mpf_checksum((const unsigned char *)mpc, mpc->length);
}

static int __init update_mp_table(void)
{
	struct mpf_intel *mpf = mpf_found;
	struct mpc_table *mpc;
	char oem[10], str[16];

	if (!enable_update_mptable || !mpf || mpf->feature1 || !mpf->physptr)
		return 0;
	mpc = (struct mpc_table *)mp_phys_to_virt(mpf->physptr, sizeof(*mpc));
	if (!mpc || mpc->length < sizeof(*mpc))
		return 0;
	mpc = (struct mpc_table *)mp_phys_to_virt(mpf->physptr, mpc->length);
	if (!mpc || !smp_check_mpc(mpc, oem, str))
		return 0;
	printk(KERN_INFO "mpf: %llx\n", (unsigned long long)virt_to_phys(mpf));
	printk(KERN_INFO "physptr: %x\n", mpf->physptr);

	if (mpc_new_phys && mpc->length > mpc_new_length) {
		mpc_new_phys = 0;
		printk(KERN_INFO "mpc_new_length is %ld, please use alloc_mptable=8k\n",
		       (long)mpc_new_length);
	}
	if (!mpc_new_phys) {
		// Firmware tables often sit in shadowed ROM, where writes vanish: two different
		// checksum bytes that leave the sum unchanged were never stored.
		mpc->checksum = 0;
		int with_zero = mpf_checksum((const unsigned char *)mpc, mpc->length);
		mpc->checksum = (char)0xff;
		int with_ff = mpf_checksum((const unsigned char *)mpc, mpc->length);
		if (with_zero == with_ff) {
			printk(KERN_INFO "mpc is readonly, please try alloc_mptable instead\n");
			return 0;
		}
		printk(KERN_INFO "use in-position replacing\n");
	} else {
		struct mpc_table *mpc_new = (struct mpc_table *)__va(mpc_new_phys);

		memcpy(mpc_new, mpc, mpc->length);
		mpc = mpc_new;
		mpf->physptr = (unsigned int)mpc_new_phys;
		mpf->checksum = 0;
		mpf->checksum = (unsigned char)-mpf_checksum((const unsigned char *)mpf, 16);
		// Read back: a pointer in shadowed ROM keeps the firmware's table.
		printk(KERN_INFO "physptr new: %x\n", READ_ONCE(mpf->physptr));
	}
	mptable_replace_intsrc(mpc, mp_irqs, mp_irq_entries, mpc_new_phys ? mpc_new_length : 0);
	return 0;
}
late_initcall(update_mp_table);
