// The platform hook tables: native defaults that platform variants (hypervisor guests, special
// boards) replace before use. Every member is called through its table, never directly.
#pragma once
#include <norvo/types.h>

// Declares five global tables of function pointers, which let generic x86 code reach
// platform-specific behaviour through one extra pointer load. The tables are plain writable
// objects, so a platform swaps a single member and leaves its neighbours alone. The plain
// functions declared at the end have signatures matching members of the tables, some of them empty
// bodies by name and by use as fillers. Forward declarations suffice for the types here, as they
// appear only behind pointers.
struct mpc_bus;
struct mpc_cpu;
struct mpc_table;
struct pci_dev;
struct msi_msg;
struct irq_data;
struct cpumask;
struct IO_APIC_route_entry;
struct timespec;

struct x86_init_resources {
	void (*probe_roms)(void);
	void (*reserve_resources)(void);
	const char *(*memory_setup)(void);
};

struct x86_init_mpparse {
	void (*mpc_record)(unsigned int mode);
	void (*setup_ioapic_ids)(void);
	int (*mpc_apic_id)(struct mpc_cpu *m);
	void (*smp_read_mpc_oem)(struct mpc_table *mpc);
	void (*mpc_oem_pci_bus)(struct mpc_bus *m);
	void (*mpc_oem_bus_info)(struct mpc_bus *m, char *name);
	void (*find_smp_config)(void);
	void (*get_smp_config)(unsigned int early);
};

struct x86_init_irqs {
	void (*pre_vector_init)(void);
	void (*intr_init)(void);
	void (*trap_init)(void);
};

struct x86_init_oem {
	void (*arch_setup)(void);
	void (*banner)(void);
};

struct x86_init_paging {
	void (*pagetable_init)(void);
};

struct x86_init_timers {
	void (*setup_percpu_clockev)(void);
	void (*tsc_pre_init)(void);
	void (*timer_init)(void);
	void (*wallclock_init)(void);
};

struct x86_init_iommu {
	int (*iommu_init)(void);
};

struct x86_init_pci {
	int (*arch_init)(void);
	int (*init)(void);
	void (*init_irq)(void);
	void (*fixup_irqs)(void);
};

// The groups are embedded by value, not pointed to, so a hook is reached as
// x86_init.irqs.intr_init() and replacing it cannot disturb another table.
struct x86_init_ops {
	struct x86_init_resources resources;
	struct x86_init_mpparse mpparse;
	struct x86_init_irqs irqs;
	struct x86_init_oem oem;
	struct x86_init_paging paging;
	struct x86_init_timers timers;
	struct x86_init_iommu iommu;
	struct x86_init_pci pci;
};

// A table apart from x86_init: these hooks take the processor being brought up as their context,
// and fixup_cpu_id is handed its cpuinfo and node.
struct x86_cpuinit_ops {
	void (*setup_percpu_clockev)(void);
	void (*early_percpu_clock_init)(void);
	void (*fixup_cpu_id)(struct cpuinfo_x86 *c, int node);
};

struct x86_platform_ops {
	unsigned long (*calibrate_tsc)(void);
	void (*get_wallclock)(struct timespec *ts);
	int (*set_wallclock)(const struct timespec *ts);
	void (*iommu_shutdown)(void);
	bool (*is_untracked_pat_range)(u64 start, u64 end);
	void (*nmi_init)(void);
	unsigned char (*get_nmi_reason)(void);
	int (*i8042_detect)(void);
	void (*save_sched_clock_state)(void);
	void (*restore_sched_clock_state)(void);
	void (*apic_post_init)(void);
};

// The first four arch_ functions declared at the end share their signatures with setup_msi_irqs,
// teardown_msi_irqs, teardown_msi_irq and restore_msi_irqs. A replacement must keep the exact
// signature, since a call through a mismatched pointer type is undefined.
struct x86_msi_ops {
	int (*setup_msi_irqs)(struct pci_dev *dev, int nvec, int type);
	void (*compose_msi_msg)(struct pci_dev *dev, unsigned int irq, unsigned int dest,
				struct msi_msg *msg, u8 hpet_id);
	void (*teardown_msi_irq)(unsigned int irq);
	void (*teardown_msi_irqs)(struct pci_dev *dev);
	void (*restore_msi_irqs)(struct pci_dev *dev);
	int (*setup_hpet_msi)(unsigned int irq, unsigned int id);
};

struct x86_io_apic_ops {
	void (*init)(void);
	unsigned int (*read)(unsigned int apic, unsigned int reg);
	void (*write)(unsigned int apic, unsigned int reg, unsigned int value);
	void (*modify)(unsigned int apic, unsigned int reg, unsigned int value);
	void (*disable)(void);
	void (*print_entries)(unsigned int apic, unsigned int nr_entries);
	int (*set_affinity)(struct irq_data *data, const struct cpumask *mask, bool force);
	int (*setup_entry)(int irq, struct IO_APIC_route_entry *entry, unsigned int destination,
			   int vector, void *attr);
	void (*eoi_ioapic_pin)(int apic, int pin, int vector);
};

extern "C" {
extern struct x86_init_ops x86_init;
extern struct x86_cpuinit_ops x86_cpuinit;
extern struct x86_platform_ops x86_platform;
extern struct x86_msi_ops x86_msi;
// The variable has the same name as its type, so in C++ it hides the type's plain name. Later uses
// of the type must be written with the struct keyword.
extern struct x86_io_apic_ops x86_io_apic_ops;

void x86_init_noop(void);
// Fits hooks that take one unsigned int, such as mpc_record and get_smp_config, which
// x86_init_noop cannot fill.
void x86_init_uint_noop(unsigned int unused);
int iommu_init_noop(void);
void iommu_shutdown_noop(void);
bool is_ISA_range(u64 start, u64 end);
void default_nmi_init(void);
unsigned char default_get_nmi_reason(void);
int default_i8042_detect(void);

int arch_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
void arch_teardown_msi_irqs(struct pci_dev *dev);
void arch_teardown_msi_irq(unsigned int irq);
void arch_restore_msi_irqs(struct pci_dev *dev);
}
