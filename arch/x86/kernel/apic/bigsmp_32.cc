// The APIC driver of larger 32-bit machines: physical destination mode, each line routed to one
// CPU and each IPI sent CPU by CPU to its physical ID.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/smp.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/io_apic.h>

// Latched by probe_bigsmp and not cleared here, so once the driver is chosen each later probe
// answers 1 again.
static int dmi_bigsmp;

// The ID sits in the top byte of the 32-bit register: a value of 0x13000000 gives 0x13.
static unsigned int bigsmp_get_apic_id(unsigned long x)
{
	return (x >> 24) & 0xff;
}

static int bigsmp_apic_id_registered(void)
{
	return 1;
}

// No ID is reported as taken, so io_apic_get_unique_id and setup_ioapic_ids_from_mpc skip their
// search for a free one while this driver is active.
static unsigned long bigsmp_check_apicid_used(physid_mask_t *, int)
{
	return 0;
}

static int bigsmp_early_logical_apicid(int cpu)
{
	return x86_cpu_to_apicid_early_map[cpu];
}

// The logical ID is the CPU's firmware-listed physical ID.
static void bigsmp_init_apic_ldr(void)
{
	unsigned long val;
	// The registers written below belong to the running CPU's own local APIC, so the caller must
	// stay on this CPU throughout.
	int cpu = (int)smp_processor_id();

	apic_write(APIC_DFR, APIC_DFR_FLAT);
	// The other bits of the register are kept; just the ID field is replaced.
	val = apic_read(APIC_LDR) & ~APIC_LDR_MASK;
	val |= SET_APIC_LOGICAL_ID((unsigned long)x86_bios_cpu_apicid_early_map[cpu]);
	apic_write(APIC_LDR, (u32)val);
}

static void bigsmp_setup_apic_routing(void)
{
	printk(KERN_INFO "Enabling APIC mode:  Physflat.  Using %d I/O APICs\n", nr_ioapics);
}

static int bigsmp_cpu_present_to_apicid(int mps_cpu)
{
	// The bounds protect the array lookup; a number outside them, negative ones included, yields
	// BAD_APICID.
	if (mps_cpu >= 0 && mps_cpu < nr_cpu_ids)
		return x86_bios_cpu_apicid_early_map[mps_cpu];
	return BAD_APICID;
}

// IO-APIC IDs may use the IDs of processors beyond the first eight.
static void bigsmp_ioapic_phys_id_map(physid_mask_t *, physid_mask_t *retmap)
{
	physids_promote(0xffUL, retmap);
}

static int bigsmp_check_phys_apicid_present(int)
{
	return 1;
}

// CPUs whose IDs agree above the low index_msb bits share a package: with index_msb 4, IDs 0x12
// and 0x13 both give 1, while 0x20 gives 2.
static int bigsmp_phys_pkg_id(int cpuid_apic, int index_msb)
{
	return cpuid_apic >> index_msb;
}

static void bigsmp_send_IPI_allbutself(int vector)
{
	default_send_IPI_mask_allbutself_phys(cpu_online_mask, vector);
}

static void bigsmp_send_IPI_all(int vector)
{
	default_send_IPI_mask_sequence_phys(cpu_online_mask, vector);
}

// Chosen when the machine has more CPUs than flat mode reaches. The table of boards that need it
// regardless comes with the DMI scan.
static int probe_bigsmp(void)
{
	if (def_to_bigsmp)
		dmi_bigsmp = 1;
	return dmi_bigsmp;
}

// Both destination fields are 0, so a redirection entry built from irq_dest_mode names one
// physical ID. The NULL members have no implementation in this driver.
struct apic apic_bigsmp = {
	.name = "bigsmp",
	.probe = probe_bigsmp,
	.acpi_madt_oem_check = NULL,
	.apic_id_valid = default_apic_id_valid,
	.apic_id_registered = bigsmp_apic_id_registered,
	.irq_delivery_mode = dest_Fixed,
	.irq_dest_mode = 0,
	.target_cpus = default_target_cpus,
	.disable_esr = 1,
	.dest_logical = 0,
	.check_apicid_used = bigsmp_check_apicid_used,
	.vector_allocation_domain = default_vector_allocation_domain,
	.init_apic_ldr = bigsmp_init_apic_ldr,
	.ioapic_phys_id_map = bigsmp_ioapic_phys_id_map,
	.setup_apic_routing = bigsmp_setup_apic_routing,
	.cpu_present_to_apicid = bigsmp_cpu_present_to_apicid,
	.apicid_to_cpu_present = physid_set_mask_of_physid,
	.check_phys_apicid_present = bigsmp_check_phys_apicid_present,
	.phys_pkg_id = bigsmp_phys_pkg_id,
	.get_apic_id = bigsmp_get_apic_id,
	.set_apic_id = NULL,
	.apic_id_mask = 0xffUL << 24,
	.cpu_mask_to_apicid_and = default_cpu_mask_to_apicid_and,
	.send_IPI_mask = default_send_IPI_mask_sequence_phys,
	.send_IPI_mask_allbutself = NULL,
	.send_IPI_allbutself = bigsmp_send_IPI_allbutself,
	.send_IPI_all = bigsmp_send_IPI_all,
	.send_IPI_self = default_send_IPI_self,
	.wakeup_secondary_cpu = NULL,
	.wait_for_init_deassert = true,
	.inquire_remote_apic = default_inquire_remote_apic,
	.read = native_apic_mem_read,
	.write = native_apic_mem_write,
	.eoi_write = native_apic_mem_write,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.wait_icr_idle = native_apic_wait_icr_idle,
	.safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
	.x86_32_early_logical_apicid = bigsmp_early_logical_apicid,
};

void __init generic_bigsmp_probe(void)
{
	int cpu;

	if (!probe_bigsmp())
		return;
	apic = &apic_bigsmp;
	for_each_possible_cpu(cpu) {
		// A CPU still at BAD_APICID has no logical ID to replace. For the others the early map and
		// the per-CPU copy are written together, so that the two stay equal.
		if (x86_cpu_to_logical_apicid_early_map[cpu] == BAD_APICID)
			continue;
		x86_cpu_to_logical_apicid_early_map[cpu] = bigsmp_early_logical_apicid(cpu);
		per_cpu(x86_cpu_to_logical_apicid, cpu) = x86_cpu_to_logical_apicid_early_map[cpu];
	}
	pr_info("Overriding APIC driver with %s\n", apic_bigsmp.name);
}
