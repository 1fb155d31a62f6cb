// The local APIC: the driver object every APIC access and inter-processor interrupt goes through,
// the register accessors built on it, and the operations other code needs of the APIC.
//
// The driver pointer `apic` is chosen during single-threaded boot and never changes afterwards.
// Register programming happens on the CPU that owns the APIC, with interrupts off.
#pragma once
#include <norvo/types.h>
#include <norvo/cpumask.h>
#include <norvo/percpu.h>
#include <norvo/linkage.h>
#include <norvo/printk.h>
#include <asm/apicdef.h>
#include <asm/mpspec.h>
#include <asm/fixmap.h>
#include <asm/processor.h>

struct seq_file;
struct pt_regs;

// One APIC driver (slots in this order).
struct apic {
	const char *name;
	int (*probe)(void);
	int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);
	int (*apic_id_valid)(int apicid);
	int (*apic_id_registered)(void);
	u32 irq_delivery_mode;
	u32 irq_dest_mode;
	const struct cpumask *(*target_cpus)(void);
	int disable_esr;
	int dest_logical;
	unsigned long (*check_apicid_used)(physid_mask_t *map, int apicid);
	void (*vector_allocation_domain)(int cpu, struct cpumask *retmask,
					 const struct cpumask *mask);
	void (*init_apic_ldr)(void);
	void (*ioapic_phys_id_map)(physid_mask_t *phys_map, physid_mask_t *retmap);
	void (*setup_apic_routing)(void);
	int (*cpu_present_to_apicid)(int mps_cpu);
	void (*apicid_to_cpu_present)(int phys_apicid, physid_mask_t *retmap);
	int (*check_phys_apicid_present)(int phys_apicid);
	int (*phys_pkg_id)(int cpuid_apic, int index_msb);
	unsigned int (*get_apic_id)(unsigned long x);
	unsigned long (*set_apic_id)(unsigned int id);
	unsigned long apic_id_mask;
	int (*cpu_mask_to_apicid_and)(const struct cpumask *cpumask, const struct cpumask *andmask,
				      unsigned int *apicid);
	void (*send_IPI_mask)(const struct cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const struct cpumask *mask, int vector);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);
	int (*wakeup_secondary_cpu)(int apicid, unsigned long start_eip);
	bool wait_for_init_deassert;
	void (*inquire_remote_apic)(int apicid);
	u32 (*read)(u32 reg);
	void (*write)(u32 reg, u32 v);
	void (*eoi_write)(u32 reg, u32 v);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);
	void (*wait_icr_idle)(void);
	u32 (*safe_wait_icr_idle)(void);
	int (*x86_32_early_logical_apicid)(int cpu);
};

// A physical APIC ID that names no APIC.
#define BAD_APICID 0xffu

// The senders' delivery of the NMI vector.
#define NMI_VECTOR 0x02

// Levels of "apic=" verbosity.
#define APIC_QUIET 0
#define APIC_VERBOSE 1
#define APIC_DEBUG 2

extern "C" {
extern struct apic *apic;
extern struct apic apic_noop;
extern struct apic apic_default;
extern struct apic apic_bigsmp;

extern unsigned long apic_phys;
extern int apic_verbosity;
extern int disable_apic;
extern int disable_apic_timer;
extern int force_enable_local_apic;
extern int enabled_via_apicbase;
extern int local_apic_timer_c2_ok;
extern unsigned int lapic_timer_frequency;
extern unsigned int disabled_cpu_apicid;
extern int no_broadcast;
extern int def_to_bigsmp;
extern int apic_chosen_on_cmdline;

// Per CPU: the physical and BIOS-listed APIC IDs (16 bits) and the logical ID (32 bits); each
// has an early array used before the per-CPU areas exist.
DECLARE_PER_CPU(u16, x86_cpu_to_apicid);
DECLARE_PER_CPU(u16, x86_bios_cpu_apicid);
DECLARE_PER_CPU(int, x86_cpu_to_logical_apicid);
extern u16 x86_cpu_to_apicid_early_map[NR_CPUS];
extern u16 x86_bios_cpu_apicid_early_map[NR_CPUS];
extern int x86_cpu_to_logical_apicid_early_map[NR_CPUS];

// Register access on the active driver's memory-mapped page.
u32 native_apic_mem_read(u32 reg);
void native_apic_mem_write(u32 reg, u32 v);
u64 native_apic_icr_read(void);
void native_apic_icr_write(u32 low, u32 id);
void native_apic_wait_icr_idle(void);
u32 native_safe_apic_wait_icr_idle(void);

// Local APIC life cycle.
int lapic_get_maxlvt(void);
int modern_apic(void);
int get_physical_broadcast(void);
unsigned int read_apic_id(void);
int hard_smp_processor_id(void);
void lapic_drain_pending(void);
void setup_local_APIC(void);
void end_local_APIC_setup(void);
void apic_ap_setup(void);
int apic_bsp_setup(bool upmode);
int APIC_init_uniprocessor(void);
void init_bsp_APIC(void);
void sync_Arb_IDs(void);
void init_apic_mappings(void);
void register_lapic_address(unsigned long address);
void clear_local_APIC(void);
void disable_local_APIC(void);
void lapic_shutdown(void);
void disconnect_bsp_APIC(int virt_wire_setup);
void setup_boot_APIC_clock(void);
void setup_secondary_APIC_clock(void);
int setup_profiling_timer(unsigned int multiplier);
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
// The per-CPU APIC ID maps take over from the early arrays once the per-CPU areas exist.
void apic_setup_percpu_maps(void);
int lapic_suspend(void);
void lapic_resume(void);
// End of interrupt at this CPU's local APIC.
void ack_APIC_irq(void);

// System-interrupt handlers (entered from the vector stubs with the register frame).
void smp_apic_timer_interrupt(struct pt_regs *regs);
void smp_spurious_interrupt(struct pt_regs *regs);
void smp_error_interrupt(struct pt_regs *regs);
void smp_trace_apic_timer_interrupt(struct pt_regs *regs);
void smp_trace_spurious_interrupt(struct pt_regs *regs);
void smp_trace_error_interrupt(struct pt_regs *regs);

// The drivers' shared members.
int default_apic_id_valid(int apicid);
const struct cpumask *default_target_cpus(void);
unsigned long default_check_apicid_used(physid_mask_t *map, int apicid);
void default_ioapic_phys_id_map(physid_mask_t *phys_map, physid_mask_t *retmap);
int default_cpu_present_to_apicid(int mps_cpu);
int default_check_phys_apicid_present(int phys_apicid);
int default_phys_pkg_id(int cpuid_apic, int index_msb);
unsigned int default_get_apic_id(unsigned long x);
void default_init_apic_ldr(void);
int default_cpu_mask_to_apicid_and(const struct cpumask *cpumask, const struct cpumask *andmask,
				   unsigned int *apicid);
int flat_cpu_mask_to_apicid_and(const struct cpumask *cpumask, const struct cpumask *andmask,
				unsigned int *apicid);
void flat_vector_allocation_domain(int cpu, struct cpumask *retmask,
				   const struct cpumask *mask);
void default_vector_allocation_domain(int cpu, struct cpumask *retmask,
				      const struct cpumask *mask);
void default_inquire_remote_apic(int apicid);
int default_x86_32_early_logical_apicid(int cpu);

// Choosing the driver.
void generic_apic_probe(void);
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
void default_setup_apic_routing(void);
void generic_bigsmp_probe(void);
int safe_smp_processor_id(void);

// IPI senders.
void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector);
void default_send_IPI_mask_sequence_logical(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_logical(const struct cpumask *mask, int vector);
void default_send_IPI_mask_logical(const struct cpumask *mask, int vector);
void default_send_IPI_allbutself(int vector);
void default_send_IPI_all(int vector);
void default_send_IPI_self(int vector);
void __default_send_IPI_shortcut(unsigned int shortcut, int vector, unsigned int dest);
void __default_send_IPI_dest_field(unsigned int mask, int vector, unsigned int dest);
}

// ---- register accessors through the active driver ----

static inline u32 apic_read(u32 reg)
{
	return apic->read(reg);
}

static inline void apic_write(u32 reg, u32 val)
{
	apic->write(reg, val);
}

static inline void apic_eoi(void)
{
	apic->eoi_write(APIC_EOI, APIC_EOI_ACK);
}

static inline u64 apic_icr_read(void)
{
	return apic->icr_read();
}

static inline void apic_icr_write(u32 low, u32 high)
{
	apic->icr_write(low, high);
}

static inline void apic_wait_icr_idle(void)
{
	apic->wait_icr_idle();
}

static inline u32 safe_apic_wait_icr_idle(void)
{
	return apic->safe_wait_icr_idle();
}

// The ICR command bits for a vector: the NMI vector goes with NMI delivery, any other fixed.
static inline unsigned int __prepare_ICR(unsigned int shortcut, int vector, unsigned int dest)
{
	unsigned int icr = shortcut | dest;

	if (vector == NMI_VECTOR)
		icr |= APIC_DM_NMI;
	else
		icr |= APIC_DM_FIXED | (unsigned int)vector;
	return icr;
}

static inline bool apic_from_smp_config(void)
{
	return smp_found_config && !disable_apic;
}

#define apic_printk(v, fmt, ...)                          \
	do {                                              \
		if ((v) <= apic_verbosity)                \
			printk(fmt, ##__VA_ARGS__);       \
	} while (0)
