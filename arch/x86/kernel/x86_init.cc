// The platform hook tables with their native defaults. A slot may be empty (its default's owner
// fills it, or the platform has nothing there); callers check for that.
#include <asm/x86_init.h>
#include <asm/processor.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/e820.h>
#include <asm/hw_irq.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <asm/mpspec.h>
#include <asm/io_apic.h>
#include <asm/apic.h>
#include <asm/probe_roms.h>
#include <asm/msi.h>
#include <norvo/msi.h>

// Sets up five writable tables of function pointers for the x86 code to call through, so a
// platform can take over a step by storing its own function in a slot. The small functions here
// fill slots where the native case needs no work or has a fixed or one-line answer. A replacement
// counts from the next call through its slot, so it has to be stored before the step it is meant
// to change. The MSI functions at the end load their pointer from x86_msi on each call and so
// follow such a change too.
void x86_init_noop(void) {}
void x86_init_uint_noop(unsigned int) {}
int iommu_init_noop(void) { return 0; }
void iommu_shutdown_noop(void) {}

// The legacy video and BIOS area needs no memory-type tracking.
bool is_ISA_range(u64 start, u64 end) { return start >= 0xa0000 && end <= 0x100000; }
void default_nmi_init(void) {}
// Port 0x61 is the PC's system control port, whose top two bits tell a memory or system error from
// an I/O check.
unsigned char default_get_nmi_reason(void) { return inb(0x61); }
int default_i8042_detect(void) { return 1; }

// C++ wants designated initialisers in member order, so a new hook goes where its struct declares
// it.
struct x86_init_ops x86_init = {
	.resources = {
		.probe_roms = probe_roms,
		.reserve_resources = reserve_standard_io_resources,
		.memory_setup = default_machine_specific_memory_setup,
	},
	.mpparse = {
		.mpc_record = x86_init_uint_noop,
		.setup_ioapic_ids = x86_init_noop,
		.mpc_apic_id = default_mpc_apic_id,
		.smp_read_mpc_oem = default_smp_read_mpc_oem,
		.mpc_oem_bus_info = default_mpc_oem_bus_info,
		.find_smp_config = default_find_smp_config,
		.get_smp_config = default_get_smp_config,
	},
	.irqs = {
		.pre_vector_init = init_ISA_irqs,
		.intr_init = native_init_IRQ,
		.trap_init = x86_init_noop,
	},
	.oem = {
		.arch_setup = x86_init_noop,
	},
	.paging = {
		.pagetable_init = native_pagetable_init,
	},
	.timers = {
		.setup_percpu_clockev = setup_boot_APIC_clock,
		.tsc_pre_init = x86_init_noop,
		.timer_init = hpet_time_init,
		.wallclock_init = x86_init_noop,
	},
	.iommu = {
		.iommu_init = iommu_init_noop,
	},
	.pci = {},
};

struct x86_cpuinit_ops x86_cpuinit = {
	.early_percpu_clock_init = x86_init_noop,
};

// is_ISA_range takes an exclusive end: 0xa0000 to 0x100000 is untracked, but 0x9f000 to 0xa1000,
// which straddles the lower edge, is not.
struct x86_platform_ops x86_platform = {
	.calibrate_tsc = native_calibrate_tsc,
	.get_wallclock = mach_get_cmos_time,
	.set_wallclock = mach_set_rtc_mmss,
	.iommu_shutdown = iommu_shutdown_noop,
	.is_untracked_pat_range = is_ISA_range,
	.nmi_init = default_nmi_init,
	.get_nmi_reason = default_get_nmi_reason,
	.i8042_detect = default_i8042_detect,
	.save_sched_clock_state = tsc_save_sched_clock_state,
	.restore_sched_clock_state = tsc_restore_sched_clock_state,
};

// The forwarders below call setup_msi_irqs, both teardown slots and restore_msi_irqs without a
// test, so these four must hold a function.
struct x86_msi_ops x86_msi = {
	.setup_msi_irqs = native_setup_msi_irqs,
	.compose_msi_msg = native_compose_msi_msg,
	.teardown_msi_irq = native_teardown_msi_irq,
	.teardown_msi_irqs = default_teardown_msi_irqs,
	.restore_msi_irqs = default_restore_msi_irqs,
	.setup_hpet_msi = default_setup_hpet_msi,
};
struct x86_io_apic_ops x86_io_apic_ops = {
	.init = native_io_apic_init_mappings,
	.read = native_io_apic_read,
	.write = native_io_apic_write,
	.modify = native_io_apic_modify,
	.disable = native_disable_io_apic,
	.print_entries = native_io_apic_print_entries,
	.set_affinity = native_ioapic_set_affinity,
	.setup_entry = native_setup_ioapic_entry,
	.eoi_ioapic_pin = native_eoi_ioapic_pin,
};

// The generic MSI layer reaches the table only through these forwarders.
int arch_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	return x86_msi.setup_msi_irqs(dev, nvec, type);
}
void arch_teardown_msi_irqs(struct pci_dev *dev) { x86_msi.teardown_msi_irqs(dev); }
void arch_teardown_msi_irq(unsigned int irq) { x86_msi.teardown_msi_irq(irq); }
void arch_restore_msi_irqs(struct pci_dev *dev) { x86_msi.restore_msi_irqs(dev); }
