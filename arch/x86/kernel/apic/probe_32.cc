// The APIC drivers of 32-bit PCs: the flat logical driver ("default", up to 8 CPUs) with the
// members the drivers share, the choice of the driver at boot ("apic=" or the first driver whose
// probe agrees), and the switch to physical mode on larger machines.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/panic.h>
#include <norvo/cmdline.h>
#include <norvo/smp.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/io_apic.h>
#include <asm/x86_init.h>
#include "../cpu/cpu.h"

// Sends to all CPUs go out per CPU rather than as shorthands, which would also reach CPUs that
// are being brought up or are gone.
int no_broadcast = 1;
int def_to_bigsmp;
int apic_chosen_on_cmdline;

// ---- members shared by the drivers ----

int default_apic_id_valid(int apicid)
{
	return apicid < 255;
}

static int default_apic_id_registered(void)
{
	return physid_isset(read_apic_id(), phys_cpu_present_map);
}

const struct cpumask *default_target_cpus(void)
{
	return cpu_online_mask;
}

unsigned long default_check_apicid_used(physid_mask_t *map, int apicid)
{
	return physid_isset(apicid, *map);
}

// Flat logical mode reaches CPUs 0-7 with one destination: they share every vector.
void flat_vector_allocation_domain(int, struct cpumask *retmask, const struct cpumask *)
{
	cpumask_clear(retmask);
	cpumask_bits(retmask)[0] = APIC_ALL_CPUS;
}

void default_vector_allocation_domain(int cpu, struct cpumask *retmask, const struct cpumask *)
{
	cpumask_copy(retmask, cpumask_of((unsigned int)cpu));
}

void default_init_apic_ldr(void)
{
	unsigned long val;

	apic_write(APIC_DFR, APIC_DFR_FLAT);
	val = apic_read(APIC_LDR) & ~APIC_LDR_MASK;
	val |= SET_APIC_LOGICAL_ID(1UL << smp_processor_id());
	apic_write(APIC_LDR, (u32)val);
}

void default_ioapic_phys_id_map(physid_mask_t *phys_map, physid_mask_t *retmap)
{
	*retmap = *phys_map;
}

int default_cpu_present_to_apicid(int mps_cpu)
{
	if (mps_cpu >= 0 && mps_cpu < nr_cpu_ids && cpu_present(mps_cpu))
		return x86_bios_cpu_apicid_early_map[mps_cpu];
	return BAD_APICID;
}

int default_check_phys_apicid_present(int phys_apicid)
{
	return physid_isset(phys_apicid, phys_cpu_present_map);
}

int default_phys_pkg_id(int cpuid_apic, int index_msb)
{
	return cpuid_apic >> index_msb;
}

unsigned int default_get_apic_id(unsigned long x)
{
	unsigned int ver = GET_APIC_VERSION(apic_read(APIC_LVR));

	if (APIC_XAPIC(ver) || boot_cpu_has(X86_FEATURE_EXTD_APICID))
		return (x >> 24) & 0xff;
	return (x >> 24) & 0x0f;
}

int flat_cpu_mask_to_apicid_and(const struct cpumask *cpumask, const struct cpumask *andmask,
				unsigned int *apicid)
{
	unsigned long cpus = cpumask_bits(cpumask)[0] & cpumask_bits(andmask)[0] &
			     cpumask_bits(cpu_online_mask)[0] & APIC_ALL_CPUS;

	if (likely(cpus)) {
		*apicid = (unsigned int)cpus;
		return 0;
	}
	return -EINVAL;
}

int default_cpu_mask_to_apicid_and(const struct cpumask *cpumask, const struct cpumask *andmask,
				   unsigned int *apicid)
{
	int cpu;

	for_each_cpu_and(cpu, cpumask, andmask) {
		if (cpumask_test_cpu(cpu, cpu_online_mask)) {
			*apicid = per_cpu(x86_cpu_to_apicid, cpu);
			return 0;
		}
	}
	return -EINVAL;
}

// The remote-register dump belongs to CPU bring-up; without it there is nothing to inquire.
void default_inquire_remote_apic(int) {}

int default_x86_32_early_logical_apicid(int cpu)
{
	return 1 << cpu;
}

// ---- the flat driver ----

static void setup_apic_flat_routing(void)
{
	printk(KERN_INFO "Enabling APIC mode:  Flat.  Using %d I/O APICs\n", nr_ioapics);
}

static int probe_default(void)
{
	return 1;
}

struct apic apic_default = {
	.name = "default",
	.probe = probe_default,
	.acpi_madt_oem_check = NULL,
	.apic_id_valid = default_apic_id_valid,
	.apic_id_registered = default_apic_id_registered,
	.irq_delivery_mode = dest_LowestPrio,
	.irq_dest_mode = 1,
	.target_cpus = default_target_cpus,
	.disable_esr = 0,
	.dest_logical = APIC_DEST_LOGICAL,
	.check_apicid_used = default_check_apicid_used,
	.vector_allocation_domain = flat_vector_allocation_domain,
	.init_apic_ldr = default_init_apic_ldr,
	.ioapic_phys_id_map = default_ioapic_phys_id_map,
	.setup_apic_routing = setup_apic_flat_routing,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = physid_set_mask_of_physid,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = default_phys_pkg_id,
	.get_apic_id = default_get_apic_id,
	.set_apic_id = NULL,
	.apic_id_mask = 0x0f << 24,
	.cpu_mask_to_apicid_and = flat_cpu_mask_to_apicid_and,
	.send_IPI_mask = default_send_IPI_mask_logical,
	.send_IPI_mask_allbutself = default_send_IPI_mask_allbutself_logical,
	.send_IPI_allbutself = default_send_IPI_allbutself,
	.send_IPI_all = default_send_IPI_all,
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
	.x86_32_early_logical_apicid = default_x86_32_early_logical_apicid,
};

struct apic *apic = &apic_default;

// The drivers in the order the probe tries them.
static struct apic *const apic_drivers[] = {
	&apic_bigsmp,
	&apic_default,
};

// ---- choosing the driver ----

static int __init parse_apic(char *arg)
{
	if (!arg)
		return -EINVAL;
	for (struct apic *drv : apic_drivers) {
		if (!strcmp(drv->name, arg)) {
			apic = drv;
			apic_chosen_on_cmdline = 1;
			return 0;
		}
	}
	// Not a driver: perhaps a verbosity level, which the local APIC code takes.
	return 0;
}
early_param("apic", parse_apic);

static int __init no_ipi_broadcast(char *str)
{
	get_option(&str, &no_broadcast);
	pr_info("Using %s mode\n", no_broadcast ? "No IPI Broadcast" : "IPI Broadcast");
	return 1;
}
__setup("no_ipi_broadcast=", no_ipi_broadcast);

static int __init print_ipi_mode(void)
{
	pr_info("Using IPI %s mode\n", no_broadcast ? "No-Shortcut" : "Shortcut");
	return 0;
}
late_initcall(print_ipi_mode);

void __init generic_apic_probe(void)
{
	if (!apic_chosen_on_cmdline) {
		struct apic *found = NULL;

		for (struct apic *drv : apic_drivers) {
			if (drv->probe()) {
				found = drv;
				break;
			}
		}
		if (!found)
			panic("Didn't find an APIC driver");
		apic = found;
	}
	printk(KERN_INFO "Using APIC driver %s\n", apic->name);
}

int __init default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	for (struct apic *drv : apic_drivers) {
		if (!drv->acpi_madt_oem_check)
			continue;
		if (!drv->acpi_madt_oem_check(oem_id, oem_table_id))
			continue;
		if (!apic_chosen_on_cmdline) {
			apic = drv;
			printk(KERN_INFO "Switched to APIC driver `%s'.\n", apic->name);
		}
		return 1;
	}
	return 0;
}

void __init default_setup_apic_routing(void)
{
	int version = apic_version[boot_cpu_physical_apicid & 0xff];

	// Flat logical mode addresses at most 8 CPUs.
	if (num_possible_cpus() > 8) {
		switch (boot_cpu_data.x86_vendor) {
		case X86_VENDOR_INTEL:
			if (!APIC_XAPIC(version)) {
				def_to_bigsmp = 0;
				break;
			}
			[[fallthrough]];
		case X86_VENDOR_AMD:
			def_to_bigsmp = 1;
			break;
		default:
			break;
		}
	}
	if (!apic_chosen_on_cmdline && apic == &apic_default)
		generic_bigsmp_probe();
	if (apic->setup_apic_routing)
		apic->setup_apic_routing();
	if (x86_platform.apic_post_init)
		x86_platform.apic_post_init();
}

static int convert_apicid_to_cpu(int apic_id)
{
	int cpu;

	for_each_possible_cpu(cpu)
		if (per_cpu(x86_cpu_to_apicid, cpu) == apic_id)
			return cpu;
	return -1;
}

int safe_smp_processor_id(void)
{
	int apicid, cpuid;

	if (!boot_cpu_has(X86_FEATURE_APIC))
		return 0;
	apicid = hard_smp_processor_id();
	if (apicid == BAD_APICID)
		return 0;
	cpuid = convert_apicid_to_cpu(apicid);
	return cpuid >= 0 ? cpuid : 0;
}
