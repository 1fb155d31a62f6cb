// The APIC driver of machines without a usable local APIC: every send and register access does
// nothing. A register access on a machine that does have a usable APIC is a bug, reported once
// for reads and once for writes.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/io_apic.h>

// Provides a struct apic whose callbacks can be called through the same pointers as a real
// driver's. Sends and ICR writes have empty bodies, waits return at once, reads give zero, and CPU
// 0 is the target. No state is kept here; the register handlers consult the boot CPU's features
// and disable_apic only to decide whether to warn.
static void noop_init_apic_ldr(void) {}
static void noop_send_IPI_mask(const struct cpumask *, int) {}
static void noop_send_IPI_mask_allbutself(const struct cpumask *, int) {}
static void noop_send_IPI_allbutself(int) {}
static void noop_send_IPI_all(int) {}
static void noop_send_IPI_self(int) {}
static void noop_apic_wait_icr_idle(void) {}
static void noop_apic_icr_write(u32, u32) {}

static int noop_wakeup_secondary_cpu(int, unsigned long)
{
	// Nonzero, unlike the other stubs, because no start-up request is sent and the call must not
	// look successful.
	return -1;
}

static u32 noop_safe_apic_wait_icr_idle(void)
{
	// Zero means no send is pending, in step with noop_apic_icr_read(), whose value has no busy
	// bit set.
	return 0;
}

static u64 noop_apic_icr_read(void)
{
	return 0;
}

static int noop_phys_pkg_id(int, int)
{
	return 0;
}

static unsigned int noop_get_apic_id(unsigned long)
{
	return 0;
}

static int noop_probe(void)
{
	return 0;
}

static int noop_apic_id_registered(void)
{
	// Tests ID 0, the same ID noop_get_apic_id() returns, so no register is read.
	return physid_isset(0, phys_cpu_present_map);
}

static const struct cpumask *noop_target_cpus(void)
{
	return cpumask_of(0);
}

static void noop_vector_allocation_domain(int cpu, struct cpumask *retmask,
					  const struct cpumask *)
{
	if (cpu != 0)
		pr_warn("APIC: Vector allocated for non-BSP cpu\n");
	// The warning does not refuse the request: for cpu 2 it is logged and retmask still becomes
	// just CPU 2.
	cpumask_copy(retmask, cpumask_of(cpu));
}

static u32 noop_apic_read(u32)
{
	WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_APIC) && !disable_apic);
	return 0;
}

static void noop_apic_write(u32, u32)
{
	// Also reached through eoi_write, so an EOI can use up the single report.
	WARN_ON_ONCE(boot_cpu_has(X86_FEATURE_APIC) && !disable_apic);
}

static int noop_x86_32_early_logical_apicid(int)
{
	// Not 0, which would pass for a real ID.
	return BAD_APICID;
}

// The entries left NULL have no stub to fall back on.
struct apic apic_noop = {
	.name = "noop",
	.probe = noop_probe,
	.acpi_madt_oem_check = NULL,
	.apic_id_valid = default_apic_id_valid,
	.apic_id_registered = noop_apic_id_registered,
	.irq_delivery_mode = dest_LowestPrio,
	.irq_dest_mode = 1,
	.target_cpus = noop_target_cpus,
	.disable_esr = 0,
	.dest_logical = APIC_DEST_LOGICAL,
	.check_apicid_used = default_check_apicid_used,
	.vector_allocation_domain = noop_vector_allocation_domain,
	.init_apic_ldr = noop_init_apic_ldr,
	.ioapic_phys_id_map = default_ioapic_phys_id_map,
	.setup_apic_routing = NULL,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = physid_set_mask_of_physid,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = noop_phys_pkg_id,
	.get_apic_id = noop_get_apic_id,
	.set_apic_id = NULL,
	.apic_id_mask = 0x0f << 24,
	.cpu_mask_to_apicid_and = flat_cpu_mask_to_apicid_and,
	.send_IPI_mask = noop_send_IPI_mask,
	.send_IPI_mask_allbutself = noop_send_IPI_mask_allbutself,
	.send_IPI_allbutself = noop_send_IPI_allbutself,
	.send_IPI_all = noop_send_IPI_all,
	.send_IPI_self = noop_send_IPI_self,
	.wakeup_secondary_cpu = noop_wakeup_secondary_cpu,
	.wait_for_init_deassert = false,
	.inquire_remote_apic = NULL,
	.read = noop_apic_read,
	.write = noop_apic_write,
	.eoi_write = noop_apic_write,
	.icr_read = noop_apic_icr_read,
	.icr_write = noop_apic_icr_write,
	.wait_icr_idle = noop_apic_wait_icr_idle,
	.safe_wait_icr_idle = noop_safe_apic_wait_icr_idle,
	.x86_32_early_logical_apicid = noop_x86_32_early_logical_apicid,
};
