// The local APIC of every CPU in xAPIC (memory-mapped) mode: finding and enabling it at boot, the
// local vector table, task priority, spurious vector and error status, the spurious and error
// interrupts, the shutdown paths, suspend and resume, and the registration of the processors the
// firmware tables list.
//
// Every register access goes through the active driver (`apic`). Programming happens on the CPU
// that owns the APIC with interrupts off. The globals below are set during single-threaded boot
// and read afterwards; eilvt_offsets is shared by all CPUs and changed only by compare-and-swap.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/smp.h>
#include <norvo/delay.h>
#include <norvo/panic.h>
#include <norvo/ioport.h>
#include <norvo/cmdline.h>
#include <norvo/irqdesc.h>
#include <norvo/hardirq.h>
#include <norvo/bug.h>
#include <norvo/kallsyms.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/io_apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/x86_init.h>
#include <norvo/clockchips.h>
#include <norvo/clocksource.h>
#include <norvo/jiffies.h>
#include <norvo/percpu.h>
#include <norvo/acpi_pmtmr.h>
#include <asm/i8253.h>
#include <asm/tsc.h>
#include <norvo/syscore_ops.h>
#include <asm/div64.h>
#include "../cpu/cpu.h"

unsigned long apic_phys;
unsigned long mp_lapic_addr;
unsigned int boot_cpu_physical_apicid = -1U;
u8 boot_cpu_apic_version;
int apic_version[MAX_LOCAL_APIC];
physid_mask_t phys_cpu_present_map;
unsigned int max_physical_apicid;
unsigned int num_processors;
unsigned int disabled_cpus;
// A processor the user asked to leave out ("disable_cpu_apicid"); 0xFF: none.
unsigned int disabled_cpu_apicid = 0xff;
int disable_apic;
int disable_apic_timer;
int force_enable_local_apic;
int enabled_via_apicbase;
int pic_mode;
int local_apic_timer_c2_ok;
int apic_verbosity;
unsigned int lapic_timer_frequency;

DEFINE_PER_CPU(u16, x86_cpu_to_apicid) = BAD_APICID;
DEFINE_PER_CPU(u16, x86_bios_cpu_apicid) = BAD_APICID;
DEFINE_PER_CPU(int, x86_cpu_to_logical_apicid) = BAD_APICID;
// The early maps start with no CPU listed.
template <typename T>
struct early_apicid_map {
	T v[NR_CPUS];
};

template <typename T>
static constexpr early_apicid_map<T> make_early_apicid_map()
{
	early_apicid_map<T> m = {};
	for (T &e : m.v)
		e = (T)BAD_APICID;
	return m;
}

extern "C" {
constinit early_apicid_map<u16> x86_cpu_to_apicid_early
	asm("x86_cpu_to_apicid_early_map") = make_early_apicid_map<u16>();
constinit early_apicid_map<u16> x86_bios_cpu_apicid_early
	asm("x86_bios_cpu_apicid_early_map") = make_early_apicid_map<u16>();
constinit early_apicid_map<int> x86_cpu_to_logical_apicid_early
	asm("x86_cpu_to_logical_apicid_early_map") = make_early_apicid_map<int>();
}

// The extended LVT entries reserved so far (mask, message type and vector; 0 = free).
static unsigned int eilvt_offsets[APIC_EILVT_NR_MAX];

static struct {
	int active;
	unsigned int apic_id;
	unsigned int apic_taskpri;
	unsigned int apic_ldr;
	unsigned int apic_dfr;
	unsigned int apic_spiv;
	unsigned int apic_lvtt;
	unsigned int apic_lvtpc;
	unsigned int apic_lvt0;
	unsigned int apic_lvt1;
	unsigned int apic_lvterr;
	unsigned int apic_tmict;
	unsigned int apic_tdcr;
	unsigned int apic_thmr;
} apic_pm_state;

static struct resource lapic_resource = {
	.name = "Local APIC",
	.flags = RES_FLAG_MEM | RES_FLAG_BUSY,
};

// ---- register access ----

u32 native_apic_mem_read(u32 reg)
{
	return readl((const volatile void __iomem *)(APIC_BASE + reg));
}

void native_apic_mem_write(u32 reg, u32 v)
{
	writel(v, (volatile void __iomem *)(APIC_BASE + reg));
}

u64 native_apic_icr_read(void)
{
	u32 icr1 = apic_read(APIC_ICR), icr2 = apic_read(APIC_ICR2);

	return icr1 | ((u64)icr2 << 32);
}

// Interrupts stay off between the two writes: an interrupt handler's own send could otherwise
// land between the destination and the command.
void native_apic_icr_write(u32 low, u32 id)
{
	unsigned long flags = arch_local_irq_save();

	apic_write(APIC_ICR2, SET_APIC_DEST_FIELD(id));
	apic_write(APIC_ICR, low);
	arch_local_irq_restore(flags);
}

void native_apic_wait_icr_idle(void)
{
	while (apic_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

// At most about 100 ms; an NMI must get out even to a CPU whose ICR is stuck.
u32 native_safe_apic_wait_icr_idle(void)
{
	u32 send_status;
	int timeout = 0;

	do {
		send_status = apic_read(APIC_ICR) & APIC_ICR_BUSY;
		if (!send_status)
			break;
		inc_irq_stat(&irq_cpustat_t::icr_read_retry_count);
		udelay(100);
	} while (timeout++ < 1000);
	return send_status;
}

void ack_APIC_irq(void)
{
	apic_eoi();
}

// ---- what kind of APIC ----

static int lapic_get_version(void)
{
	return GET_APIC_VERSION(apic_read(APIC_LVR));
}

static int lapic_is_integrated(void)
{
	return APIC_INTEGRATED(lapic_get_version());
}

int lapic_get_maxlvt(void)
{
	unsigned int v = apic_read(APIC_LVR);

	return APIC_INTEGRATED(GET_APIC_VERSION(v)) ? GET_APIC_MAXLVT(v) : 2;
}

int modern_apic(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xf)
		return 1;
	return lapic_get_version() >= 0x14;
}

int get_physical_broadcast(void)
{
	return modern_apic() ? 0xff : 0xf;
}

unsigned int read_apic_id(void)
{
	return apic->get_apic_id(apic_read(APIC_ID));
}

int hard_smp_processor_id(void)
{
	return (int)read_apic_id();
}

// ---- boot options ----

static int __init parse_disable_apic(char *)
{
	disable_apic = 1;
	setup_clear_cpu_cap(X86_FEATURE_APIC);
	return 0;
}
early_param("disableapic", parse_disable_apic);
__setup_param("nolapic", parse_nolapic, parse_disable_apic, 1);

static int __init parse_lapic(char *arg)
{
	if (!arg)
		force_enable_local_apic = 1;
	else if (!strcmp(arg, "notscdeadline"))
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	return 0;
}
early_param("lapic", parse_lapic);

static int __init parse_lapic_timer_c2_ok(char *)
{
	local_apic_timer_c2_ok = 1;
	return 0;
}
early_param("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);

static int __init parse_disable_apic_timer(char *)
{
	disable_apic_timer = 1;
	return 0;
}
early_param("noapictimer", parse_disable_apic_timer);
__setup_param("nolapic_timer", parse_nolapic_timer, parse_disable_apic_timer, 1);

// "apic=" takes a verbosity here; a driver name is the driver selection's.
static int __init apic_set_verbosity(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp("debug", arg)) {
		apic_verbosity = APIC_DEBUG;
	} else if (!strcmp("verbose", arg)) {
		apic_verbosity = APIC_VERBOSE;
	} else {
		pr_warn("APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n",
			arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic", apic_set_verbosity);

static int __init apic_set_disabled_cpu_apicid(char *arg)
{
	if (!arg || !get_option(&arg, (int *)&disabled_cpu_apicid))
		return -EINVAL;
	return 0;
}
early_param("disable_cpu_apicid", apic_set_disabled_cpu_apicid);

// ---- per-CPU set-up ----

void clear_local_APIC(void)
{
	int maxlvt;
	u32 v;

	if (!apic_phys)
		return;
	maxlvt = lapic_get_maxlvt();
	// Masking the error vector first: the writes below could raise errors.
	if (maxlvt >= 3) {
		v = ERROR_APIC_VECTOR;
		apic_write(APIC_LVTERR, v | APIC_LVT_MASKED);
	}
	v = apic_read(APIC_LVTT);
	apic_write(APIC_LVTT, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT0);
	apic_write(APIC_LVT0, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT1);
	apic_write(APIC_LVT1, v | APIC_LVT_MASKED);
	if (maxlvt >= 4) {
		v = apic_read(APIC_LVTPC);
		apic_write(APIC_LVTPC, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 5) {
		v = apic_read(APIC_LVTTHMR);
		apic_write(APIC_LVTTHMR, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 6) {
		v = apic_read(APIC_LVTCMCI);
		if (!(v & APIC_LVT_MASKED))
			apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
	}
	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);
	if (lapic_is_integrated()) {
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
	}
}

void disable_local_APIC(void)
{
	unsigned int value;

	if (!apic_phys)
		return;
	clear_local_APIC();
	value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);
	// Leave the APIC as the firmware had it.
	if (enabled_via_apicbase) {
		unsigned int l, h;

		rdmsr(MSR_IA32_APICBASE, l, h);
		l &= ~MSR_IA32_APICBASE_ENABLE;
		wrmsr(MSR_IA32_APICBASE, l, h);
	}
}

void lapic_shutdown(void)
{
	unsigned long flags;

	if (!boot_cpu_has(X86_FEATURE_APIC) && !apic_from_smp_config())
		return;
	flags = arch_local_irq_save();
	if (enabled_via_apicbase)
		disable_local_APIC();
	else
		clear_local_APIC();
	arch_local_irq_restore(flags);
}

// The boot CPU in virtual-wire mode before SMP set-up: the 8259 reaches it through LVT0.
void __init init_bsp_APIC(void)
{
	unsigned int value;

	if (smp_found_config || !boot_cpu_has(X86_FEATURE_APIC))
		return;
	clear_local_APIC();
	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED;
	// Pentium 4s (Intel family 15) get focus checking; others are safer without it.
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 15)
		value &= ~APIC_SPIV_FOCUS_DISABLED;
	else
		value |= APIC_SPIV_FOCUS_DISABLED;
	value |= SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	value = APIC_DM_NMI;
	if (!lapic_is_integrated())
		value |= APIC_LVT_LEVEL_TRIGGER;
	apic_write(APIC_LVT1, value);
}

// Stale in-service bits left by firmware or a previous kernel would block every lower priority:
// end them, while requests keep arriving, for a bounded time. Only an EOI ends an in-service bit;
// a request still waiting becomes in service only when this CPU takes it, which it cannot do with
// interrupts off, nor with them on while the APIC is not yet enabled (as at this CPU's set-up on
// a kernel's boot after kexec, where an IPI the old kernel received is still waiting). Such a
// request stays until it can be taken and is then handled like any other, so once a pass found
// nothing in service there is no more to wait for here.
void lapic_drain_pending(void)
{
	long long max_loops = 1000000;
	unsigned int queued, value;
	int acked = 0, acked_before;

	do {
		queued = 0;
		acked_before = acked;
		for (int i = APIC_ISR_NR - 1; i >= 0; i--)
			queued |= apic_read(APIC_IRR + (u32)i * 0x10);
		for (int i = APIC_ISR_NR - 1; i >= 0; i--) {
			value = apic_read(APIC_ISR + (u32)i * 0x10);
			for (int j = 31; j >= 0; j--) {
				if (value & (1u << j)) {
					ack_APIC_irq();
					acked++;
				}
			}
		}
		if (acked > 256) {
			printk(KERN_ERR "LAPIC pending interrupts after %d EOI\n", acked);
			break;
		}
		if (acked == acked_before)
			break;
		if (queued)
			max_loops--;
	} while (queued && max_loops > 0);
	WARN_ON(max_loops <= 0);
}

void setup_local_APIC(void)
{
	int cpu = (int)smp_processor_id();
	unsigned int value;

	if (disable_apic) {
		disable_ioapic_support();
		return;
	}
	if (lapic_is_integrated() && apic->disable_esr) {
		apic_write(APIC_ESR, 0);
		apic_write(APIC_ESR, 0);
		apic_write(APIC_ESR, 0);
		apic_write(APIC_ESR, 0);
	}
	// The driver must see this CPU's APIC among those the firmware listed.
	BUG_ON(!apic->apic_id_registered());

	apic->init_apic_ldr();
	{
		int logical_apicid = x86_cpu_to_logical_apicid_early_map[cpu];
		int ldr_apicid = (int)GET_APIC_LOGICAL_ID(apic_read(APIC_LDR));

		WARN_ON(logical_apicid != (int)BAD_APICID && logical_apicid != ldr_apicid);
		x86_cpu_to_logical_apicid_early_map[cpu] = ldr_apicid;
		per_cpu(x86_cpu_to_logical_apicid, cpu) = ldr_apicid;
	}

	// Accept every interrupt: priorities are never raised later.
	value = apic_read(APIC_TASKPRI);
	value &= ~APIC_TPRI_MASK;
	apic_write(APIC_TASKPRI, value);

	lapic_drain_pending();

	value = apic_read(APIC_SPIV);
	value &= ~0x3ffu;
	value |= APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	// Only the boot CPU takes the 8259's interrupts through LVT0, and only when the board
	// starts in PIC mode or the firmware left the line open.
	value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (!cpu && (pic_mode || !value)) {
		value = APIC_DM_EXTINT;
		apic_printk(APIC_VERBOSE, "enabled ExtINT on CPU#%d\n", cpu);
	} else {
		value = APIC_DM_EXTINT | APIC_LVT_MASKED;
		apic_printk(APIC_VERBOSE, "masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write(APIC_LVT0, value);

	value = cpu ? APIC_DM_NMI | APIC_LVT_MASKED : APIC_DM_NMI;
	if (!lapic_is_integrated())
		value |= APIC_LVT_LEVEL_TRIGGER;
	apic_write(APIC_LVT1, value);
}

static void lapic_setup_esr(void)
{
	unsigned int oldvalue, value, maxlvt;

	if (!lapic_is_integrated()) {
		pr_info("No ESR for 82489DX.\n");
		return;
	}
	if (apic->disable_esr) {
		pr_info("Leaving ESR disabled.\n");
		return;
	}
	maxlvt = (unsigned int)lapic_get_maxlvt();
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	oldvalue = apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
	// The ESR is read-write-to-clear on Pentiums: write before reading.
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	value = apic_read(APIC_ESR);
	if (value != oldvalue)
		apic_printk(APIC_VERBOSE,
			    "ESR value before enabling vector: 0x%08x  after: 0x%08x\n", oldvalue,
			    value);
}

void end_local_APIC_setup(void)
{
	unsigned int value;

	lapic_setup_esr();
	value = apic_read(APIC_LVTT);
	value |= APIC_LVT_MASKED | LOCAL_TIMER_VECTOR;
	apic_write(APIC_LVTT, value);
	apic_pm_state.active = 1;
}

void apic_ap_setup(void)
{
	setup_local_APIC();
	end_local_APIC_setup();
}

// The board's IMCR routes the 8259 either straight to the boot CPU (PIC mode) or to the APIC.
static void connect_bsp_APIC(void)
{
	if (!pic_mode)
		return;
	clear_local_APIC();
	apic_printk(APIC_VERBOSE, "leaving PIC mode, enabling APIC mode.\n");
	outb(0x70, 0x22);
	outb(0x01, 0x23);
}

int apic_bsp_setup(bool upmode)
{
	int id;

	connect_bsp_APIC();
	if (upmode) {
		boot_cpu_physical_apicid = read_apic_id();
		physid_set_mask_of_physid((int)boot_cpu_physical_apicid, &phys_cpu_present_map);
	}
	setup_local_APIC();
	id = (int)GET_APIC_LOGICAL_ID(apic_read(APIC_LDR));
	enable_IO_APIC();
	end_local_APIC_setup();
	setup_IO_APIC();
	if (x86_init.timers.setup_percpu_clockev)
		x86_init.timers.setup_percpu_clockev();
	return id;
}

int __init APIC_init_uniprocessor(void)
{
	if (disable_apic) {
		pr_info("Apic disabled\n");
		return -1;
	}
	if (!smp_found_config && !boot_cpu_has(X86_FEATURE_APIC)) {
		disable_apic = 1;
		return -1;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC) &&
	    APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid & 0xff])) {
		pr_err("BIOS bug, local APIC 0x%x not detected!...\n", boot_cpu_physical_apicid);
		return -1;
	}
	if (!smp_found_config)
		disable_ioapic_support();
	default_setup_apic_routing();
	apic_bsp_setup(true);
	return 0;
}

// Older APICs arbitrate by an ID that INIT sets: make them agree with the APIC IDs.
void sync_Arb_IDs(void)
{
	if (modern_apic() || boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		return;
	apic_wait_icr_idle();
	apic_printk(APIC_DEBUG, "Synchronizing Arb IDs.\n");
	apic_write(APIC_ICR, APIC_DEST_ALLINC | APIC_INT_LEVELTRIG | APIC_DM_INIT);
}

void disconnect_bsp_APIC(int virt_wire_setup)
{
	unsigned int value;

	if (pic_mode) {
		apic_printk(APIC_VERBOSE, "disabling APIC mode, entering PIC mode.\n");
		outb(0x70, 0x22);
		outb(0x00, 0x23);
		return;
	}
	// Virtual wire: the 8259 through LVT0, NMIs through LVT1.
	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED;
	value |= 0xf;
	apic_write(APIC_SPIV, value);
	if (!virt_wire_setup) {
		value = apic_read(APIC_LVT0);
		value &= ~(APIC_MODE_MASK | APIC_SEND_PENDING | APIC_INPUT_POLARITY |
			   APIC_LVT_REMOTE_IRR | APIC_LVT_LEVEL_TRIGGER);
		value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING;
		value = SET_APIC_DELIVERY_MODE(value, APIC_MODE_EXTINT);
		value &= ~APIC_LVT_MASKED;
		apic_write(APIC_LVT0, value);
	} else {
		apic_write(APIC_LVT0, APIC_LVT_MASKED);
	}
	value = apic_read(APIC_LVT1);
	value &= ~(APIC_MODE_MASK | APIC_SEND_PENDING | APIC_INPUT_POLARITY |
		   APIC_LVT_REMOTE_IRR | APIC_LVT_LEVEL_TRIGGER);
	value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING;
	value = SET_APIC_DELIVERY_MODE(value, APIC_MODE_NMI);
	value &= ~APIC_LVT_MASKED;
	apic_write(APIC_LVT1, value);
}

int setup_profiling_timer(unsigned int)
{
	return -EINVAL;
}

// ---- detection and mapping ----

static bool x2apic_enabled(void)
{
	u64 msr;

	if (!boot_cpu_has(X86_FEATURE_X2APIC) || rdmsrl_safe(MSR_IA32_APICBASE, &msr))
		return false;
	return msr & MSR_IA32_APICBASE_EXTD;
}

// Whether this CPU model has a local APIC that can be used at all.
static int __init detect_init_APIC_supported(void)
{
	if (disable_apic)
		return -1;
	switch (boot_cpu_data.x86_vendor) {
	case X86_VENDOR_AMD:
		if ((boot_cpu_data.x86 == 6 && boot_cpu_data.x86_model > 1) ||
		    boot_cpu_data.x86 >= 15)
			return 0;
		break;
	case X86_VENDOR_INTEL:
		if (boot_cpu_data.x86 == 6 || boot_cpu_data.x86 == 15 ||
		    (boot_cpu_data.x86 == 5 && boot_cpu_has(X86_FEATURE_APIC)))
			return 0;
		break;
	default:
		break;
	}
	printk(KERN_INFO "No local APIC present or hardware disabled\n");
	return -1;
}

static int __init apic_force_enable(unsigned long addr)
{
	u32 h, l;

	if (disable_apic)
		return -1;
	if (boot_cpu_data.x86 >= 6) {
		rdmsr(MSR_IA32_APICBASE, l, h);
		if (!(l & MSR_IA32_APICBASE_ENABLE)) {
			pr_info("Local APIC disabled by BIOS -- reenabling.\n");
			l &= ~MSR_IA32_APICBASE_BASE;
			l |= MSR_IA32_APICBASE_ENABLE | (u32)addr;
			wrmsr(MSR_IA32_APICBASE, l, h);
			enabled_via_apicbase = 1;
		}
	}
	return 0;
}

static int __init apic_verify(void)
{
	u32 features = cpuid_edx(1);

	if (!(features & (1u << 9))) {
		pr_warn("Could not enable APIC!\n");
		return -1;
	}
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
	if (boot_cpu_data.x86 >= 6) {
		u64 base = native_read_msr(MSR_IA32_APICBASE);

		if (base & MSR_IA32_APICBASE_ENABLE)
			mp_lapic_addr = (u32)base & MSR_IA32_APICBASE_BASE;
	}
	pr_info("Found and enabled local APIC!\n");
	return 0;
}

static int __init detect_init_APIC(void)
{
	if (detect_init_APIC_supported())
		return -1;
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		if (!force_enable_local_apic) {
			pr_info("Local APIC disabled by BIOS -- you can enable it with \"lapic\"\n");
			return -1;
		}
		if (apic_force_enable(APIC_DEFAULT_PHYS_BASE))
			return -1;
	} else if (apic_verify()) {
		return -1;
	}
	apic_pm_state.active = 1;
	return 0;
}

void __init register_lapic_address(unsigned long address)
{
	mp_lapic_addr = address;
	set_fixmap_nocache(FIX_APIC_BASE, address);
	apic_printk(APIC_VERBOSE, "mapped APIC to %16lx (%16lx)\n", APIC_BASE, address);
	if (boot_cpu_physical_apicid == -1U) {
		boot_cpu_physical_apicid = read_apic_id();
		apic_version[boot_cpu_physical_apicid & 0xff] =
			(int)GET_APIC_VERSION(apic_read(APIC_LVR));
	}
}

void __init init_apic_mappings(void)
{
	unsigned int new_apicid;

	if (x2apic_enabled())
		panic("BIOS has enabled x2apic but kernel doesn't support x2apic, please disable x2apic in BIOS.\n");

	// Without firmware tables, find the APIC from the processor itself.
	if (!smp_found_config && detect_init_APIC()) {
		pr_info("APIC: disable apic facility\n");
		pr_info("APIC: switched to apic NOOP\n");
		apic = &apic_noop;
		return;
	}
	apic_phys = mp_lapic_addr;
	// Tables that named the address have mapped it already.
	if (!smp_found_config)
		register_lapic_address(apic_phys);

	new_apicid = read_apic_id();
	if (boot_cpu_physical_apicid != new_apicid) {
		boot_cpu_physical_apicid = new_apicid;
		apic_version[new_apicid & 0xff] = (int)GET_APIC_VERSION(apic_read(APIC_LVR));
	}
	boot_cpu_apic_version = (u8)apic_version[boot_cpu_physical_apicid & 0xff];
}

static int __init lapic_insert_resource(void)
{
	if (!apic_phys)
		return -1;
	lapic_resource.start = apic_phys;
	lapic_resource.end = lapic_resource.start + PAGE_SIZE - 1;
	insert_resource(&iomem_resource, &lapic_resource);
	return 0;
}
late_initcall(lapic_insert_resource);

// ---- extended LVT entries ----

static bool eilvt_entry_is_changeable(unsigned int old, unsigned int new_)
{
	return (old & APIC_EILVT_MASKED) || (new_ == APIC_EILVT_MASKED) ||
	       ((new_ & ~APIC_EILVT_MASKED) == old);
}

// Reserves an extended LVT offset for all CPUs: the new value, or the reservation that stands.
static unsigned int reserve_eilvt_offset(int offset, unsigned int new_)
{
	unsigned int rsvd, vector;

	if (offset >= APIC_EILVT_NR_MAX)
		return ~0u;
	rsvd = READ_ONCE(eilvt_offsets[offset]);
	do {
		vector = rsvd & ~APIC_EILVT_MASKED;
		// Another vector holds it: only masking or the same vector may take over.
		if (vector && !eilvt_entry_is_changeable(vector, new_))
			return rsvd;
	} while (!__atomic_compare_exchange_n(&eilvt_offsets[offset], &rsvd, new_, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
	if ((new_ & ~APIC_EILVT_MASKED) && (new_ & ~APIC_EILVT_MASKED) != vector)
		pr_info("LVT offset %d assigned for vector 0x%02x\n", offset,
			new_ & ~APIC_EILVT_MASKED);
	return new_;
}

int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	unsigned long reg = APIC_EILVTn(offset);
	unsigned int new_, old, reserved;

	new_ = (unsigned int)mask << 16 | (unsigned int)msg_type << 8 | vector;
	old = offset < APIC_EILVT_NR_MAX ? apic_read((u32)reg) : 0;
	reserved = reserve_eilvt_offset(offset, new_);
	if (reserved != new_) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on another cpu\n",
		       smp_processor_id(), reg, offset, new_, reserved);
		return -EINVAL;
	}
	if (!eilvt_entry_is_changeable(old, new_)) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on this cpu\n",
		       smp_processor_id(), reg, offset, new_, old);
		return -EBUSY;
	}
	apic_write((u32)reg, new_);
	return 0;
}

// ---- interrupts of the APIC itself ----

static void lapic_timer_setup(enum clock_event_mode mode, struct clock_event_device *evt);

// Each CPU's timer as a clock event device.
DEFINE_PER_CPU(struct clock_event_device, lapic_events);

static void local_apic_timer_interrupt(void)
{
	int cpu = (int)smp_processor_id();
	struct clock_event_device *evt = &per_cpu(lapic_events, cpu);

	// No clock event drives this CPU's timer: the interrupt is stray, and the timer stays off.
	if (!evt->event_handler) {
		pr_warn("Spurious LAPIC timer interrupt on cpu %d\n", cpu);
		lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, evt);
		return;
	}
	inc_irq_stat(&irq_cpustat_t::apic_timer_irqs);
	evt->event_handler(evt);
}

// Where the tick that last gave this CPU's turn away had interrupted it, or 0.
static DEFINE_PER_CPU(unsigned long, tick_yield_ip);

// Whether the tick finds this CPU waiting rather than busy: the interrupted kernel code had just
// paused (a spinning waiter) or halted (idle), or nothing but the previous tick's handler has
// run since that tick gave the turn away (the tick returned to where it came in and was taken
// again at once). Only the core kernel's text is read, whose bytes are all mapped; the word
// before a module's first instruction need not be.
static bool tick_finds_cpu_waiting(const struct pt_regs *regs)
{
	const u8 *ip = (const u8 *)regs->ip;

	if (regs->ip == __this_cpu_read(tick_yield_ip))
		return true;
	if (user_mode(regs) || !core_kernel_text(regs->ip - 2) || !core_kernel_text(regs->ip))
		return false;
	return (ip[-2] == 0xf3 && ip[-1] == 0x90) || ip[-1] == 0xf4;
}

void smp_apic_timer_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	bool waiting = tick_finds_cpu_waiting(regs);

	// End of interrupt first: a long handler must not hold back the next tick.
	ack_APIC_irq();
	irq_enter();
	local_apic_timer_interrupt();
	irq_exit();
	set_irq_regs(old_regs);
	// A busy CPU gives way once per tick. An emulator that runs the CPUs in turns on one host
	// thread ends a turn only at a pause or a halt, each turn lasting to the next timer event,
	// and so hands the CPU behind one that never waits turns with nothing left for as long as
	// that one stays busy. Spinning waiters pause, but the CPU they wait for may be that starved
	// neighbour (the next in line for a lock that the others, the time-keeping CPU among them,
	// spin on with interrupts off: no jiffies-driven timer then runs anywhere until the busy CPU
	// happens to wait). The pause ends the busy CPU's turn at its tick, and the neighbour's next
	// turn has time in it. A waiting CPU does not give way: its turn ended where it waited, and
	// the tick is the first thing of its next one, which giving away as well would leave its own
	// loop behind its tick every time. On hardware the pause costs a few cycles per tick.
	if (waiting) {
		__this_cpu_write(tick_yield_ip, 0UL);
	} else {
		__this_cpu_write(tick_yield_ip, regs->ip);
		cpu_relax();
	}
}

void smp_trace_apic_timer_interrupt(struct pt_regs *regs)
{
	smp_apic_timer_interrupt(regs);
}

static void __smp_spurious_interrupt(u8 vector)
{
	u32 v;

	// A spurious interrupt is not in service and needs no EOI, but one delivered through a
	// real vector is: end it only then.
	v = apic_read(APIC_ISR + ((vector & ~0x1fu) >> 1));
	if (v & (1u << (vector & 0x1f)))
		ack_APIC_irq();
	inc_irq_stat(&irq_cpustat_t::irq_spurious_count);
	pr_info("spurious APIC interrupt through vector %02x on CPU#%d, should never happen.\n",
		vector, smp_processor_id());
}

void smp_spurious_interrupt(struct pt_regs *regs)
{
	irq_enter();
	__smp_spurious_interrupt((u8)~regs->orig_ax);
	irq_exit();
}

void smp_trace_spurious_interrupt(struct pt_regs *regs)
{
	smp_spurious_interrupt(regs);
}

static void __smp_error_interrupt(void)
{
	static const char *const error_interrupt_reason[] = {
		"Send CS error",		/* APIC Error Bit 0 */
		"Receive CS error",		/* APIC Error Bit 1 */
		"Send accept error",		/* APIC Error Bit 2 */
		"Receive accept error",		/* APIC Error Bit 3 */
		"Redirectable IPI",		/* APIC Error Bit 4 */
		"Send illegal vector",		/* APIC Error Bit 5 */
		"Received illegal vector",	/* APIC Error Bit 6 */
		"Illegal register address",	/* APIC Error Bit 7 */
	};
	u32 v, i = 0;

	if (lapic_get_maxlvt() > 3)
		apic_write(APIC_ESR, 0);
	v = apic_read(APIC_ESR);
	ack_APIC_irq();
	__atomic_fetch_add(&irq_err_count, 1, __ATOMIC_RELAXED);

	apic_printk(APIC_DEBUG, KERN_DEBUG "APIC error on CPU%d: %02x", smp_processor_id(), v);
	v &= 0xff;
	while (v) {
		if (v & 0x1)
			apic_printk(APIC_DEBUG, KERN_CONT " : %s", error_interrupt_reason[i]);
		i++;
		v >>= 1;
	}
	apic_printk(APIC_DEBUG, KERN_CONT "\n");
}

void smp_error_interrupt(struct pt_regs *)
{
	irq_enter();
	__smp_error_interrupt();
	irq_exit();
}

void smp_trace_error_interrupt(struct pt_regs *regs)
{
	smp_error_interrupt(regs);
}

// ---- processors listed by firmware ----

// Set once the per-CPU maps hold the ids: a processor added later goes into them directly.
static bool apic_percpu_maps_ready;

static void set_early_apicid(int cpu, int apicid)
{
	x86_cpu_to_apicid_early_map[cpu] = (u16)apicid;
	x86_bios_cpu_apicid_early_map[cpu] = (u16)apicid;
	x86_cpu_to_logical_apicid_early_map[cpu] = apic->x86_32_early_logical_apicid(cpu);
	if (apic_percpu_maps_ready) {
		per_cpu(x86_cpu_to_apicid, cpu) = (u16)apicid;
		per_cpu(x86_bios_cpu_apicid, cpu) = (u16)apicid;
		per_cpu(x86_cpu_to_logical_apicid, cpu) = x86_cpu_to_logical_apicid_early_map[cpu];
	}
}

int generic_processor_info(int apicid, int version)
{
	int cpu, max = nr_cpu_ids;
	bool boot_cpu_detected =
		physid_isset(boot_cpu_physical_apicid & 0xff, phys_cpu_present_map);

	// A processor the user left out, unless it is the one running.
	if (disabled_cpu_apicid != 0xff && disabled_cpu_apicid != read_apic_id() &&
	    disabled_cpu_apicid == (unsigned int)apicid) {
		int thiscpu = (int)(num_processors + disabled_cpus);

		pr_warn("APIC: Disabling requested cpu. Processor %d/0x%x ignored.\n", thiscpu,
			apicid);
		disabled_cpus++;
		return -ENODEV;
	}
	// Keep a slot for the boot CPU while it has not been listed.
	if (!boot_cpu_detected && num_processors >= (unsigned int)(max - 1) &&
	    (unsigned int)apicid != boot_cpu_physical_apicid) {
		int thiscpu = max + (int)disabled_cpus - 1;

		pr_warn("ACPI: NR_CPUS/possible_cpus limit of %i almost reached. Keeping one slot for boot cpu.  Processor %d/0x%x ignored.\n",
			max, thiscpu, apicid);
		disabled_cpus++;
		return -ENODEV;
	}
	if (num_processors >= (unsigned int)nr_cpu_ids) {
		int thiscpu = max + (int)disabled_cpus;

		pr_warn("ACPI: NR_CPUS/possible_cpus limit of %i reached.  Processor %d/0x%x ignored.\n",
			max, thiscpu, apicid);
		disabled_cpus++;
		return -EINVAL;
	}

	num_processors++;
	if ((unsigned int)apicid == boot_cpu_physical_apicid) {
		cpu = 0;
	} else {
		cpu = (int)cpumask_next_zero(-1, cpu_present_mask);
	}

	if (version == 0x0) {
		pr_warn("BIOS bug: APIC version is 0 for CPU %d/0x%x, fixing up to 0x10\n", cpu,
			apicid);
		version = 0x10;
	}
	apic_version[apicid & 0xff] = version;
	if (version != apic_version[boot_cpu_physical_apicid & 0xff])
		pr_warn("BIOS bug: APIC version mismatch, boot CPU: %x, CPU %d: version %x\n",
			apic_version[boot_cpu_physical_apicid & 0xff], cpu, version);

	physid_set(apicid, phys_cpu_present_map);
	if ((unsigned int)apicid > max_physical_apicid)
		max_physical_apicid = (unsigned int)apicid;
	set_early_apicid(cpu, apicid);
	cpumask_set_cpu((unsigned int)cpu, to_cpumask(cpu_possible_bits));
	cpumask_set_cpu((unsigned int)cpu, to_cpumask(cpu_present_bits));
	return cpu;
}

// The per-CPU maps take over from the early arrays once the per-CPU areas exist.
void apic_setup_percpu_maps(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		per_cpu(x86_cpu_to_apicid, cpu) = x86_cpu_to_apicid_early_map[cpu];
		per_cpu(x86_bios_cpu_apicid, cpu) = x86_bios_cpu_apicid_early_map[cpu];
		per_cpu(x86_cpu_to_logical_apicid, cpu) = x86_cpu_to_logical_apicid_early_map[cpu];
	}
	apic_percpu_maps_ready = true;
}

// ---- suspend and resume ----

int lapic_suspend(void)
{
	unsigned long flags;
	int maxlvt;

	if (!apic_pm_state.active)
		return 0;
	maxlvt = lapic_get_maxlvt();
	apic_pm_state.apic_id = apic_read(APIC_ID);
	apic_pm_state.apic_taskpri = apic_read(APIC_TASKPRI);
	apic_pm_state.apic_ldr = apic_read(APIC_LDR);
	apic_pm_state.apic_dfr = apic_read(APIC_DFR);
	apic_pm_state.apic_spiv = apic_read(APIC_SPIV);
	apic_pm_state.apic_lvtt = apic_read(APIC_LVTT);
	if (maxlvt >= 4)
		apic_pm_state.apic_lvtpc = apic_read(APIC_LVTPC);
	apic_pm_state.apic_lvt0 = apic_read(APIC_LVT0);
	apic_pm_state.apic_lvt1 = apic_read(APIC_LVT1);
	apic_pm_state.apic_lvterr = apic_read(APIC_LVTERR);
	apic_pm_state.apic_tmict = apic_read(APIC_TMICT);
	apic_pm_state.apic_tdcr = apic_read(APIC_TDCR);
	if (maxlvt >= 5)
		apic_pm_state.apic_thmr = apic_read(APIC_LVTTHMR);
	flags = arch_local_irq_save();
	disable_local_APIC();
	arch_local_irq_restore(flags);
	return 0;
}

void lapic_resume(void)
{
	unsigned long flags;
	unsigned int l, h;
	int maxlvt;

	if (!apic_pm_state.active)
		return;
	flags = arch_local_irq_save();
	// Nothing may interrupt through the IO-APIC or the 8259 while the APIC is rebuilt.
	mask_ioapic_entries();
	legacy_pic->mask_all();
	if (boot_cpu_data.x86 >= 6) {
		rdmsr(MSR_IA32_APICBASE, l, h);
		l &= ~MSR_IA32_APICBASE_BASE;
		l |= MSR_IA32_APICBASE_ENABLE | (u32)mp_lapic_addr;
		wrmsr(MSR_IA32_APICBASE, l, h);
	}
	maxlvt = lapic_get_maxlvt();
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_ID, apic_pm_state.apic_id);
	apic_write(APIC_DFR, apic_pm_state.apic_dfr);
	apic_write(APIC_LDR, apic_pm_state.apic_ldr);
	apic_write(APIC_TASKPRI, apic_pm_state.apic_taskpri);
	apic_write(APIC_SPIV, apic_pm_state.apic_spiv);
	apic_write(APIC_LVT0, apic_pm_state.apic_lvt0);
	apic_write(APIC_LVT1, apic_pm_state.apic_lvt1);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, apic_pm_state.apic_thmr);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_pm_state.apic_lvtpc);
	apic_write(APIC_LVTT, apic_pm_state.apic_lvtt);
	apic_write(APIC_TDCR, apic_pm_state.apic_tdcr);
	apic_write(APIC_TMICT, apic_pm_state.apic_tmict);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, apic_pm_state.apic_lvterr);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
	arch_local_irq_restore(flags);
}

// A sleep in S3 resets the APIC with the rest of the machine: its registers come back from
// what lapic_suspend kept.
static struct syscore_ops lapic_syscore_ops = {
	.suspend = lapic_suspend,
	.resume = lapic_resume,
};

static int __init init_lapic_sysfs(void)
{
	if (boot_cpu_has(X86_FEATURE_APIC))
		register_syscore_ops(&lapic_syscore_ops);
	return 0;
}
core_initcall(init_lapic_sysfs);

// ---- the local APIC timer ----

// The calibration window: 25 ticks of the global tick device, 100 ms at 250 Hz.
#define LAPIC_CAL_LOOPS (HZ / 10)

// The counting timer runs at the bus clock divided by 16; the deadline counts TSC cycles, in
// units of 32 for the tick layer's factors.
#define APIC_DIVISOR 16
#define TSC_DIVISOR 32

// The PM timer runs at 3,579,545 Hz: 100 ms are this many of its counts, give or take 1 %.
#define PMTMR_TICKS_PER_SEC 3579545
#define LAPIC_CAL_PM_TICKS (PMTMR_TICKS_PER_SEC / 10)
#define LAPIC_CAL_PM_SLACK (PMTMR_TICKS_PER_SEC / 1000)

static int lapic_next_event(unsigned long delta, struct clock_event_device *)
{
	apic_write(APIC_TMICT, (u32)delta);
	return 0;
}

static int lapic_next_deadline(unsigned long delta, struct clock_event_device *)
{
	wrmsrl(MSR_IA32_TSC_DEADLINE, rdtsc() + (u64)delta * TSC_DIVISOR);
	return 0;
}

static void lapic_timer_broadcast(const struct cpumask *mask)
{
	apic->send_IPI_mask(mask, LOCAL_TIMER_VECTOR);
}

// The template of every CPU's device; calibration fills in its factors.
static struct clock_event_device lapic_clockevent = {
	.set_next_event = lapic_next_event,
	.mult = 1,
	.shift = 32,
	.features = CE_FEAT_PERIODIC | CE_FEAT_ONESHOT | CE_FEAT_C3STOP | CE_FEAT_DUMMY,
	.set_mode = lapic_timer_setup,
	.broadcast = lapic_timer_broadcast,
	.name = "lapic",
	.rating = 100,
	.irq = -1,
};

static void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
	unsigned int lvtt_value, tmp_value;

	lvtt_value = LOCAL_TIMER_VECTOR;
	if (!oneshot)
		lvtt_value |= APIC_LVT_TIMER_PERIODIC;
	else if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER) && tsc_khz)
		lvtt_value |= APIC_LVT_TIMER_TSCDEADLINE;
	if (!lapic_is_integrated())
		lvtt_value |= SET_APIC_TIMER_BASE(APIC_TIMER_BASE_DIV);
	if (!irqen)
		lvtt_value |= APIC_LVT_MASKED;
	apic_write(APIC_LVTT, lvtt_value);

	if (lvtt_value & APIC_LVT_TIMER_TSCDEADLINE) {
		// The deadline MSR must not be written before the mode change has reached the APIC.
		asm volatile("mfence" ::: "memory");
		printk_once(KERN_DEBUG "TSC deadline timer enabled\n");
		return;
	}

	tmp_value = apic_read(APIC_TDCR);
	apic_write(APIC_TDCR, (tmp_value & ~(APIC_TDR_DIV_1 | APIC_TDR_DIV_TMBASE)) | APIC_TDR_DIV_16);
	if (!oneshot)
		apic_write(APIC_TMICT, clocks / APIC_DIVISOR);
}

static void lapic_timer_setup(enum clock_event_mode mode, struct clock_event_device *evt)
{
	unsigned long flags;
	unsigned int v;

	// A timer that failed calibration is never programmed: the broadcast ticks for it.
	if (evt->features & CE_FEAT_DUMMY)
		return;

	local_irq_save(flags);
	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC:
	case CLOCK_EVT_MODE_ONESHOT:
		__setup_APIC_LVTT(lapic_timer_frequency, mode != CLOCK_EVT_MODE_PERIODIC, 1);
		break;
	case CLOCK_EVT_MODE_UNUSED:
	case CLOCK_EVT_MODE_SHUTDOWN:
		v = apic_read(APIC_LVTT);
		v |= (APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
		apic_write(APIC_LVTT, v);
		apic_write(APIC_TMICT, 0);
		break;
	case CLOCK_EVT_MODE_RESUME:
		break;
	}
	local_irq_restore(flags);
}

// Whether the boot CPU set up its timer (working or as a placeholder).
static bool lapic_timer_set_up;

// This CPU's device, from the template.
static void setup_APIC_timer(void)
{
	lapic_timer_set_up = true;
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

	// The CPUs are alike: the boot CPU's word stands for this one's, filled in or not yet.
	if (boot_cpu_has(X86_FEATURE_ARAT)) {
		lapic_clockevent.features &= ~CE_FEAT_C3STOP;
		// An always-running timer is better than any global device.
		lapic_clockevent.rating = 150;
	}

	memcpy(levt, &lapic_clockevent, sizeof(*levt));
	levt->cpumask = cpumask_of(smp_processor_id());

	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER) && tsc_khz) {
		levt->features &= ~(CE_FEAT_PERIODIC | CE_FEAT_DUMMY);
		levt->set_next_event = lapic_next_deadline;
		clockevents_config_and_register(levt, (u32)((tsc_khz / TSC_DIVISOR) * 1000), 0xF,
						~0UL);
	} else {
		clockevents_register_device(levt);
	}
}

// What the calibration handler saw on the first and the last tick of the window.
static int lapic_cal_loops;
static long lapic_cal_t1, lapic_cal_t2;
static unsigned long long lapic_cal_tsc1, lapic_cal_tsc2;
static unsigned long lapic_cal_pm1, lapic_cal_pm2;
static unsigned long lapic_cal_j1, lapic_cal_j2;

// Runs in place of the tick's handler for the window.
static void __init lapic_cal_handler(struct clock_event_device *)
{
	unsigned long long tsc = 0;
	long tapic = (long)apic_read(APIC_TMCCT);
	unsigned long pm = acpi_pm_read_early();

	if (boot_cpu_has(X86_FEATURE_TSC))
		tsc = rdtsc();

	int loop = lapic_cal_loops;

	WRITE_ONCE(lapic_cal_loops, loop + 1);
	switch (loop) {
	case 0:
		lapic_cal_t1 = tapic;
		lapic_cal_tsc1 = tsc;
		lapic_cal_pm1 = pm;
		lapic_cal_j1 = jiffies;
		break;
	case LAPIC_CAL_LOOPS:
		lapic_cal_t2 = tapic;
		lapic_cal_tsc2 = tsc;
		if (pm < lapic_cal_pm1)
			pm += ACPI_PM_OVRRUN;
		lapic_cal_pm2 = pm;
		lapic_cal_j2 = jiffies;
		break;
	}
}

// Scales the deltas to the PM timer when it disagrees with the tick by more than 1 %. Returns
// whether the PM timer was there to check against.
static int __init calibrate_by_pmtimer(long deltapm, long *delta, long *deltatsc)
{
	const long pm_100ms = LAPIC_CAL_PM_TICKS;
	const long pm_thresh = LAPIC_CAL_PM_SLACK;
	unsigned long mult;
	u64 res;

	apic_printk(APIC_VERBOSE, "... PM-Timer delta = %ld\n", deltapm);
	if (deltapm <= 0)
		return -1;

	mult = (unsigned long)div_u64(((u64)NSEC_PER_SEC << 22) + PMTMR_TICKS_PER_SEC / 2,
				      PMTMR_TICKS_PER_SEC);
	if (deltapm > (pm_100ms - pm_thresh) && deltapm < (pm_100ms + pm_thresh)) {
		apic_printk(APIC_VERBOSE, "... PM-Timer result ok\n");
		return 0;
	}

	res = (((u64)deltapm) * mult) >> 22;
	do_div(res, 1000000);
	pr_warn("APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n", (long)res);

	res = (u64)*delta * pm_100ms;
	do_div(res, deltapm);
	pr_info("APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)res, *delta);
	*delta = (long)res;

	if (boot_cpu_has(X86_FEATURE_TSC)) {
		res = (u64)*deltatsc * pm_100ms;
		do_div(res, deltapm);
		apic_printk(APIC_VERBOSE, "TSC delta adjusted to PM-Timer: %lu (%ld)\n",
			    (unsigned long)res, *deltatsc);
		*deltatsc = (long)res;
	}
	return 0;
}

// Without a PM timer, a TSC whose rate was measured on the PIT's counter serves the same way:
// under a virtual machine the tick interrupts themselves may come late or be lost, their
// counts may not. Returns whether it could be used.
static int __init calibrate_by_tsc(long *delta, u64 deltatsc)
{
	u64 want, slack, res;

	if (!boot_cpu_has(X86_FEATURE_TSC) || !tsc_khz || check_tsc_unstable() || !deltatsc)
		return -1;
	want = (u64)tsc_khz * (1000 / (HZ / LAPIC_CAL_LOOPS));
	slack = div_u64(want, 100);
	if (deltatsc > want - slack && deltatsc < want + slack) {
		apic_printk(APIC_VERBOSE, "... TSC result ok\n");
		return 0;
	}
	res = div64_u64((u64)*delta * want, deltatsc);
	apic_printk(APIC_VERBOSE, "APIC delta adjusted to TSC: %lu (%ld)\n", (unsigned long)res,
		    *delta);
	*delta = (long)res;
	return 0;
}

// Waits, interrupts on, until the handler has seen the whole window, halting between ticks: the
// handler reads its counts at the interrupt whatever the CPU did before it, and a CPU that spins
// through the window costs a host that counts instructions the whole window's worth of them.
// Returns with interrupts off.
static void __init lapic_cal_wait(void)
{
	for (;;) {
		local_irq_disable();
		if (READ_ONCE(lapic_cal_loops) > LAPIC_CAL_LOOPS)
			return;
		// sti holds off interrupts for one instruction: the tick cannot slip in before the hlt.
		asm volatile("sti; hlt" : : : "memory");
	}
}

static int __init calibrate_APIC_clock(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);
	void (*real_handler)(struct clock_event_device *dev);
	unsigned long deltaj;
	long delta, deltatsc;
	int pm_referenced = 0;

	// The deadline runs on the TSC, whose rate is known.
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER) && tsc_khz)
		return 0;

	// Platform code may know the rate already.
	if (lapic_timer_frequency) {
		apic_printk(APIC_VERBOSE, "lapic timer already calibrated %d\n",
			    lapic_timer_frequency);
		lapic_clockevent.mult = (u32)div_sc(lapic_timer_frequency / APIC_DIVISOR, TICK_NSEC,
						    lapic_clockevent.shift);
		lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFFFF, &lapic_clockevent);
		lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xF, &lapic_clockevent);
		lapic_clockevent.max_delta_ticks = 0x7FFFFF;
		lapic_clockevent.min_delta_ticks = 0xF;
		lapic_clockevent.features &= ~CE_FEAT_DUMMY;
		return 0;
	}

	apic_printk(APIC_VERBOSE, "Using local APIC timer interrupts.\n"
				  "calibrating APIC timer ...\n");

	local_irq_disable();
	real_handler = global_clock_event->event_handler;
	global_clock_event->event_handler = lapic_cal_handler;
	lapic_cal_loops = 0;
	// Counting down from the top, masked: only the count is read.
	__setup_APIC_LVTT(0xffffffff, 0, 0);
	lapic_cal_wait();
	global_clock_event->event_handler = real_handler;

	delta = lapic_cal_t1 - lapic_cal_t2;
	apic_printk(APIC_VERBOSE, "... lapic delta = %ld\n", delta);
	deltatsc = (long)(lapic_cal_tsc2 - lapic_cal_tsc1);

	pm_referenced = !calibrate_by_pmtimer((long)(lapic_cal_pm2 - lapic_cal_pm1), &delta,
					      &deltatsc);
	if (!pm_referenced)
		pm_referenced = !calibrate_by_tsc(&delta, lapic_cal_tsc2 - lapic_cal_tsc1);

	// 64-bit products: the counts of a fast bus shifted by 32 do not fit a word.
	lapic_clockevent.mult = (u32)div_sc((unsigned long)delta, TICK_NSEC * LAPIC_CAL_LOOPS,
					    lapic_clockevent.shift);
	lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFFFFFF, &lapic_clockevent);
	lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xF, &lapic_clockevent);
	lapic_clockevent.max_delta_ticks = 0x7FFFFFFF;
	lapic_clockevent.min_delta_ticks = 0xF;

	lapic_timer_frequency = (unsigned int)(((u64)delta * APIC_DIVISOR) / LAPIC_CAL_LOOPS);

	apic_printk(APIC_VERBOSE, "..... delta %ld\n", delta);
	apic_printk(APIC_VERBOSE, "..... mult: %u\n", lapic_clockevent.mult);
	apic_printk(APIC_VERBOSE, "..... calibration result: %u\n", lapic_timer_frequency);
	if (boot_cpu_has(X86_FEATURE_TSC))
		apic_printk(APIC_VERBOSE, "..... CPU clock speed is %ld.%04ld MHz.\n",
			    (deltatsc / LAPIC_CAL_LOOPS) / (1000000 / HZ),
			    (deltatsc / LAPIC_CAL_LOOPS) % (1000000 / HZ));
	apic_printk(APIC_VERBOSE, "..... host bus clock speed is %u.%04u MHz.\n",
		    lapic_timer_frequency / (1000000 / HZ), lapic_timer_frequency % (1000000 / HZ));

	if (lapic_timer_frequency < (1000000 / HZ)) {
		local_irq_enable();
		pr_warn("APIC frequency too slow, disabling apic timer\n");
		return -1;
	}

	levt->features &= ~CE_FEAT_DUMMY;

	// Without the PM timer to vouch for it, the result is checked against jiffies: 25 periods
	// of the timer must take 25 ticks, give or take two.
	if (!pm_referenced) {
		apic_printk(APIC_VERBOSE, "... verify APIC timer\n");
		levt->event_handler = lapic_cal_handler;
		lapic_timer_setup(CLOCK_EVT_MODE_PERIODIC, levt);
		lapic_cal_loops = -1;
		lapic_cal_wait();
		local_irq_enable();
		lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, levt);
		levt->event_handler = NULL;

		deltaj = lapic_cal_j2 - lapic_cal_j1;
		apic_printk(APIC_VERBOSE, "... jiffies delta = %lu\n", deltaj);
		if (deltaj >= LAPIC_CAL_LOOPS - 2 && deltaj <= LAPIC_CAL_LOOPS + 2)
			apic_printk(APIC_VERBOSE, "... jiffies result ok\n");
		else
			levt->features |= CE_FEAT_DUMMY;
	} else {
		local_irq_enable();
	}

	if (levt->features & CE_FEAT_DUMMY) {
		pr_warn("APIC timer disabled due to verification failure\n");
		return -1;
	}
	return 0;
}

void __init setup_boot_APIC_clock(void)
{
	// Without a timer of their own, the CPUs tick through the broadcast device; a lone CPU
	// needs no placeholder for that.
	if (disable_apic_timer) {
		pr_info("Disabling APIC timer\n");
		if (num_possible_cpus() > 1) {
			lapic_clockevent.mult = 1;
			setup_APIC_timer();
		}
		return;
	}

	if (calibrate_APIC_clock()) {
		if (num_possible_cpus() > 1)
			setup_APIC_timer();
		return;
	}

	lapic_clockevent.features &= ~CE_FEAT_DUMMY;
	setup_APIC_timer();
}

void setup_secondary_APIC_clock(void)
{
	// The secondaries follow the boot CPU, whose set-up decided the template.
	if (lapic_timer_set_up)
		setup_APIC_timer();
}
