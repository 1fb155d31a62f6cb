// Bringing up the CPUs: which CPUs can ever exist, waking each secondary CPU with INIT/STARTUP
// through the real-mode trampoline, its first steps in start_secondary, and the topology masks
// the scheduler reads.
//
// The starting CPU and the boot CPU meet only through cpu_initialized_mask (set by the target),
// cpu_callout_mask (set by the boot CPU: go on) and cpu_callin_mask (set by the target: done),
// with full barriers between the stores. CPU bring-up itself is serialised by the hot-plug
// core's cpu_add_remove_lock, which also covers the trampoline hand-off words below. A CPU is set
// online under vector_lock, which vector allocation holds too.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <asm/alternative.h>
#include <asm/ptrace.h>
#include <norvo/init.h>
#include <norvo/cmdline.h>
#include <norvo/cpumask.h>
#include <norvo/cpu.h>
#include <norvo/delay.h>
#include <norvo/sched.h>
#include <norvo/smp.h>
#include <norvo/irq.h>
#include <norvo/jiffies.h>
#include <norvo/spinlock.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/mc146818rtc.h>
#include <asm/mpspec.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <asm/setup.h>
#include <asm/smp_ops.h>
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <asm/tsc.h>
#include <asm/mtrr.h>
#include <asm/microcode.h>

#undef pr_fmt
#define pr_fmt(fmt) "smpboot: " fmt

extern "C" {
extern unsigned long stack_start;
extern unsigned long initial_code;
void identify_secondary_cpu(struct cpuinfo_x86 *c);
void print_cpu_info(struct cpuinfo_x86 *c);
void cpu_init(void);
void calibrate_delay(void);
void start_secondary(void *unused);
extern int smp_num_siblings;
}

DEFINE_PER_CPU(struct cpuinfo_x86, cpu_info);
DEFINE_PER_CPU(cpumask_t, cpu_sibling_map);
DEFINE_PER_CPU(cpumask_t, cpu_core_map);
DEFINE_PER_CPU(cpumask_t, cpu_llc_shared_map);
unsigned long cpu_callin_mask[1];
unsigned long cpu_sibling_setup_mask[1];

static atomic_t init_deasserted;
int enable_start_cpu0;
static int cpu0_logical_apicid;

#define callin_mask to_cpumask(cpu_callin_mask)
#define callout_mask to_cpumask(cpu_callout_mask)
#define initialized_mask to_cpumask(cpu_initialized_mask)
#define sibling_setup_mask to_cpumask(cpu_sibling_setup_mask)

// ---- possible CPUs ----------------------------------------------------------------------------

// "possible_cpus=": how many CPUs may exist (-1: as the tables list them).
static int setup_possible_cpus = -1;

static int __init _setup_possible_cpus(char *str)
{
	get_option(&str, &setup_possible_cpus);
	return 0;
}
early_param("possible_cpus", _setup_possible_cpus);

void __init prefill_possible_map(void)
{
	unsigned int max_cpus = setup_max_cpus;
	int i, possible;

	// No processor from the tables: the boot CPU.
	if (!num_processors)
		num_processors = 1;
	i = max_cpus ? (int)max_cpus : 1;
	if (setup_possible_cpus == -1) {
		possible = (int)num_processors;
		// Disabled processors may be added by hot-plug.
		if (max_cpus)
			possible += (int)disabled_cpus;
	} else {
		possible = setup_possible_cpus;
	}
	if (possible > nr_cpu_ids) {
		pr_warn("%d Processors exceeds NR_CPUS limit of %d\n", possible, nr_cpu_ids);
		possible = nr_cpu_ids;
	}
	if (!max_cpus && possible > i) {
		pr_warn("%d Processors exceeds max_cpus limit of %u\n", possible, max_cpus);
		possible = i;
	}
	pr_info("Allowing %d CPUs, %d hotplug CPUs\n", possible,
		max(possible - (int)num_processors, 0));
	for (i = 0; i < NR_CPUS; i++)
		set_cpu_possible((unsigned int)i, i < possible);
	nr_cpu_ids = possible;
}

// ---- topology ---------------------------------------------------------------------------------

static bool match_smt(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	return c->phys_proc_id == o->phys_proc_id && c->cpu_core_id == o->cpu_core_id;
}

static bool match_die(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	return c->phys_proc_id == o->phys_proc_id;
}

static void link_mask(cpumask_t *(*mask)(int), int a, int b)
{
	cpumask_set_cpu((unsigned int)a, mask(b));
	cpumask_set_cpu((unsigned int)b, mask(a));
}

static cpumask_t *sibling_of(int cpu) { return &per_cpu(cpu_sibling_map, cpu); }
static cpumask_t *core_of(int cpu) { return &per_cpu(cpu_core_map, cpu); }
static cpumask_t *llc_of(int cpu) { return &per_cpu(cpu_llc_shared_map, cpu); }

void set_cpu_sibling_map(int cpu)
{
	bool has_mp = smp_num_siblings > 1 || boot_cpu_data.x86_max_cores > 1;
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	int i;

	cpumask_set_cpu((unsigned int)cpu, sibling_setup_mask);
	if (!has_mp) {
		cpumask_set_cpu((unsigned int)cpu, sibling_of(cpu));
		cpumask_set_cpu((unsigned int)cpu, llc_of(cpu));
		cpumask_set_cpu((unsigned int)cpu, core_of(cpu));
		c->booted_cores = 1;
		return;
	}
	// Without a last-level-cache ID a package shares its cache.
	for_each_cpu(i, sibling_setup_mask) {
		struct cpuinfo_x86 *o = &cpu_data(i);

		if (i == cpu || (smp_num_siblings > 1 && match_smt(c, o)))
			link_mask(sibling_of, cpu, i);
		if (i == cpu || match_die(c, o))
			link_mask(llc_of, cpu, i);
	}
	for_each_cpu(i, sibling_setup_mask) {
		if (i != cpu && !match_die(c, &cpu_data(i)))
			continue;
		link_mask(core_of, cpu, i);
		if (cpumask_weight(sibling_of(cpu)) == 1) {
			// The new CPU is the first thread of its core: one more core in the package.
			if ((int)cpumask_first(sibling_of(i)) == i)
				c->booted_cores++;
			if (i != cpu)
				cpu_data(i).booted_cores++;
		} else if (i != cpu && !c->booted_cores) {
			c->booted_cores = cpu_data(i).booted_cores;
		}
	}
}

static void remove_siblinginfo(int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	int sibling;

	for_each_cpu(sibling, core_of(cpu)) {
		cpumask_clear_cpu(cpu, core_of(sibling));
		// This CPU was the last thread of its core: one core fewer in the package.
		if (cpumask_weight(sibling_of(cpu)) == 1)
			cpu_data(sibling).booted_cores--;
	}
	for_each_cpu(sibling, sibling_of(cpu))
		cpumask_clear_cpu(cpu, sibling_of(sibling));
	for_each_cpu(sibling, llc_of(cpu))
		cpumask_clear_cpu(cpu, llc_of(sibling));
	cpumask_clear(llc_of(cpu));
	cpumask_clear(sibling_of(cpu));
	cpumask_clear(core_of(cpu));
	c->phys_proc_id = 0;
	c->cpu_core_id = 0;
	cpumask_clear_cpu(cpu, sibling_setup_mask);
}

void smp_store_cpu_info(int id)
{
	struct cpuinfo_x86 *c = &cpu_data(id);

	*c = boot_cpu_data;
	c->cpu_index = (u16)id;
	if (id != 0)
		identify_secondary_cpu(c);
}

void remove_cpu_from_maps(int cpu)
{
	set_cpu_online((unsigned int)cpu, false);
	cpumask_clear_cpu(cpu, callout_mask);
	cpumask_clear_cpu(cpu, callin_mask);
	cpumask_clear_cpu(cpu, initialized_mask);
}

// ---- the target's side ------------------------------------------------------------------------

void start_secondary(void *)
{
	int cpu;

	load_ucode_ap();
	// Sets this CPU in cpu_initialized_mask and waits for the callout.
	cpu_init();
	preempt_disable();
	cpu = (int)smp_processor_id();
	apic_ap_setup();
	setup_vector_irq(cpu);
	smp_store_cpu_info(cpu);
	calibrate_delay();
	cpu_data(cpu).loops_per_jiffy = loops_per_jiffy;
	pr_debug("Stack at about %p\n", &cpu);
	set_cpu_sibling_map(cpu);
	smp_wmb();
	notify_cpu_starting((unsigned int)cpu);
	cpumask_set_cpu((unsigned int)cpu, callin_mask);

	enable_start_cpu0 = 0;
	// The trampoline came through the boot page table; the kernel's own takes over, lent to
	// the idle task like any kernel thread's.
	current->active_mm = &init_mm;
	enter_lazy_tlb(&init_mm, current);
	write_cr3(__pa(swapper_pg_dir));
	__flush_tlb_all();
	check_tsc_sync_target();

	lock_vector_lock();
	set_cpu_online((unsigned int)cpu, true);
	unlock_vector_lock();
	cpu_set_state_online((unsigned int)cpu);
	local_irq_enable();
	setup_secondary_APIC_clock();
	smp_wmb();
	cpu_startup_entry(CPUHP_ONLINE);
}

// ---- the boot CPU's side ----------------------------------------------------------------------

static int wakeup_secondary_cpu_via_init(int phys_apicid, unsigned long start_eip)
{
	unsigned long send_status, accept_status = 0;
	int maxlvt, num_starts, j;

	maxlvt = lapic_get_maxlvt();
	if (APIC_INTEGRATED(apic_version[phys_apicid])) {
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
	}

	pr_debug("Asserting INIT\n");
	apic_icr_write(APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT, (u32)phys_apicid);
	pr_debug("Waiting for send to finish...\n");
	send_status = safe_apic_wait_icr_idle();
	mdelay(10);

	pr_debug("Deasserting INIT\n");
	apic_icr_write(APIC_INT_LEVELTRIG | APIC_DM_INIT, (u32)phys_apicid);
	pr_debug("Waiting for send to finish...\n");
	send_status = safe_apic_wait_icr_idle();
	mb();
	atomic_set(&init_deasserted, 1);

	// An 82489DX takes no STARTUP message: INIT alone starts it.
	num_starts = APIC_INTEGRATED(apic_version[phys_apicid]) ? 2 : 0;
	pr_debug("#startup loops: %d\n", num_starts);

	for (j = 1; j <= num_starts; j++) {
		pr_debug("Sending STARTUP #%d\n", j);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
		pr_debug("After apic_write\n");
		apic_icr_write(APIC_DM_STARTUP | (u32)(start_eip >> 12), (u32)phys_apicid);
		udelay(300);
		pr_debug("Startup point 1\n");
		pr_debug("Waiting for send to finish...\n");
		send_status = safe_apic_wait_icr_idle();
		udelay(200);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		accept_status = apic_read(APIC_ESR) & 0xEF;
		if (send_status || accept_status)
			break;
	}
	pr_debug("After Startup\n");
	if (send_status)
		pr_err("APIC never delivered???\n");
	if (accept_status)
		pr_err("APIC delivery error (%lx)\n", accept_status);
	return (int)(send_status | accept_status);
}

int wakeup_secondary_cpu_via_nmi(int apicid, unsigned long)
{
	unsigned long send_status, accept_status = 0;
	int maxlvt = lapic_get_maxlvt();

	apic_icr_write(APIC_DM_NMI | apic->dest_logical, (u32)apicid);
	pr_debug("Waiting for send to finish...\n");
	send_status = safe_apic_wait_icr_idle();
	udelay(200);
	if (APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid])) {
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		accept_status = apic_read(APIC_ESR) & 0xEF;
	}
	pr_debug("NMI sent\n");
	if (send_status)
		pr_err("APIC never delivered???\n");
	if (accept_status)
		pr_err("APIC delivery error (%lx)\n", accept_status);
	return (int)(send_status | accept_status);
}

// "x86: Booting SMP configuration:" once, then each CPU's number on one line while booting;
// later bring-ups get a line each.
static void announce_cpu(int cpu, int apicid)
{
	static int current_node = -1;
	int node = 0;
	int max_cpu_present = (int)cpumask_last(cpu_present_mask);
	int width = 1;

	for (int n = max_cpu_present; n >= 10; n /= 10)
		width++;
	width++;
	if (system_state == SYSTEM_BOOTING) {
		if (current_node == -1)
			printk(KERN_INFO "x86: Booting SMP configuration:\n");
		if (node != current_node) {
			if (current_node > -1)
				pr_cont("\n");
			current_node = node;
			printk(KERN_INFO ".... node %*s#%d, CPUs:  ", 2 - 1, " ", node);
		}
		// The boot CPU's column is left blank before CPU 1.
		if (cpu == 1)
			pr_cont("%*s", width + 1, " ");
		pr_cont("%*s#%d", width - 1, " ", cpu);
	} else {
		pr_info("Booting Node %d Processor %d APIC 0x%x\n", node, cpu, apicid);
	}
}

// Hand-off words for the trampoline and start-up code; the hot-plug lock serialises bring-ups.
static void set_trampoline_handoff(int cpu, struct task_struct *idle)
{
	early_gdt_descr.address = (unsigned long)get_cpu_gdt_table((unsigned int)cpu);
	initial_code = (unsigned long)start_secondary;
	stack_start = (unsigned long)task_stack_page(idle) + THREAD_SIZE - TOP_OF_KERNEL_STACK_PADDING -
		      sizeof(struct pt_regs);
	idle->thread.sp = stack_start;
}

static void smpboot_setup_warm_reset_vector(unsigned long start_eip)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	CMOS_WRITE(0xa, 0xf);
	spin_unlock_irqrestore(&rtc_lock, flags);
	__flush_tlb();
	pr_debug("Setting warm reset code and vector.\n");
	*((volatile unsigned short *)__va(0x469)) = (unsigned short)(start_eip >> 4);
	pr_debug("1.\n");
	*((volatile unsigned short *)__va(0x467)) = (unsigned short)(start_eip & 0xf);
	pr_debug("2.\n");
	pr_debug("3.\n");
}

static void smpboot_restore_warm_reset_vector(void)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	CMOS_WRITE(0, 0xf);
	spin_unlock_irqrestore(&rtc_lock, flags);
	*((volatile u32 *)__va(0x467)) = 0;
}

// Polls `cond` every 100 µs, yielding the processor, until it holds or `timeout` jiffies pass
// (0: no limit).
template <typename F>
static bool smpboot_wait(F cond, unsigned long timeout)
{
	unsigned long end = jiffies + timeout;

	while (!cond()) {
		if (timeout && time_after(jiffies, end))
			return false;
		udelay(100);
		schedule();
	}
	return true;
}

static int do_boot_cpu(int apicid, int cpu, struct task_struct *idle)
{
	struct trampoline_header *th =
		(struct trampoline_header *)__va(real_mode_header->trampoline_header);
	unsigned long start_ip = real_mode_header->trampoline_start;
	int boot_error;

	set_trampoline_handoff(cpu, idle);
	announce_cpu(cpu, apicid);

	atomic_set(&init_deasserted, 0);
	smpboot_setup_warm_reset_vector(start_ip);
	if (APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid])) {
		apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
	}
	cpumask_clear_cpu(cpu, initialized_mask);
	smp_mb();

	if (apic->wakeup_secondary_cpu) {
		boot_error = apic->wakeup_secondary_cpu(apicid, start_ip);
	} else {
		preempt_disable();
		boot_error = wakeup_secondary_cpu_via_init(apicid, start_ip);
		preempt_enable();
	}

	if (!boot_error) {
		if (smpboot_wait([cpu] { return cpumask_test_cpu(cpu, initialized_mask); },
				 10 * HZ))
			cpumask_set_cpu((unsigned int)cpu, callout_mask);
		else
			boot_error = -1;
	}
	if (!boot_error)
		smpboot_wait([cpu] { return cpumask_test_cpu(cpu, callin_mask); }, 0);

	WRITE_ONCE(th->status, 0);
	smpboot_restore_warm_reset_vector();
	return boot_error;
}

int common_cpu_up(unsigned int cpu, struct task_struct *idle)
{
	alternatives_enable_smp();
	per_cpu(current_task, cpu) = idle;
	irq_ctx_init((int)cpu);
	per_cpu(cpu_current_top_of_stack, cpu) = (unsigned long)task_stack_page(idle) + THREAD_SIZE;
	per_cpu(kernel_stack, cpu) = (unsigned long)task_stack_page(idle) + THREAD_SIZE;
	return 0;
}

int native_cpu_up(unsigned int cpu, struct task_struct *tidle)
{
	int apicid = apic->cpu_present_to_apicid((int)cpu);
	unsigned long flags;
	int err;

	if (apicid == BAD_APICID || !physid_isset(apicid, phys_cpu_present_map) ||
	    !apic->apic_id_valid(apicid)) {
		pr_err("%s: bad cpu %d\n", __func__, cpu);
		return -EINVAL;
	}
	if (cpumask_test_cpu((int)cpu, callin_mask)) {
		pr_debug("do_boot_cpu %d Already started\n", cpu);
		return -ENOSYS;
	}

	err = cpu_check_up_prepare(cpu);
	if (err && err != -EBUSY)
		return err;
	err = common_cpu_up(cpu, tidle);
	if (err)
		return err;

	err = do_boot_cpu(apicid, (int)cpu, tidle);
	if (err) {
		pr_err("do_boot_cpu failed(%d) to wakeup CPU#%u\n", err, cpu);
		return -EIO;
	}

	local_irq_save(flags);
	check_tsc_sync_source((int)cpu);
	local_irq_restore(flags);
	while (!cpu_online(cpu))
		cpu_relax();
	return 0;
}

void arch_disable_smp_support(void)
{
	disable_ioapic_support();
}

static void disable_smp(void)
{
	pr_info("SMP disabled\n");
	disable_ioapic_support();
	init_cpu_present(cpumask_of(0));
	init_cpu_possible(cpumask_of(0));
	if (smp_found_config)
		physid_set_mask_of_physid((int)boot_cpu_physical_apicid, &phys_cpu_present_map);
	else
		physid_set_mask_of_physid(0, &phys_cpu_present_map);
	cpumask_set_cpu(0, sibling_of(0));
	cpumask_set_cpu(0, core_of(0));
}

void native_smp_prepare_boot_cpu(void)
{
	int me = (int)smp_processor_id();

	switch_to_new_gdt(me);
	cpumask_set_cpu((unsigned int)me, callout_mask);
	cpu_set_state_online((unsigned int)me);
}

void native_smp_prepare_cpus(unsigned int max_cpus)
{
	// The CPUs that come up take the boot CPU's memory types all at once, when every one is up.
	set_mtrr_aps_delayed_init();
	smp_store_cpu_info(0);
	cpumask_clear(callin_mask);
	cpumask_set_cpu(0, callin_mask);
	set_cpu_sibling_map(0);

	if (!physid_isset(hard_smp_processor_id(), phys_cpu_present_map)) {
		pr_warn("weird, boot CPU (#%d) not listed by the BIOS\n", hard_smp_processor_id());
		physid_set(hard_smp_processor_id(), phys_cpu_present_map);
	}
	if (!smp_found_config && !boot_cpu_has(X86_FEATURE_APIC)) {
		disable_smp();
		if (APIC_init_uniprocessor())
			pr_notice("Local APIC not detected. Using dummy APIC emulation.\n");
		return;
	}
	if (!smp_found_config) {
		pr_notice("SMP motherboard not detected\n");
		disable_smp();
		if (APIC_init_uniprocessor())
			pr_notice("Local APIC not detected. Using dummy APIC emulation.\n");
		return;
	}
	if (!apic->check_phys_apicid_present((int)boot_cpu_physical_apicid)) {
		pr_notice("weird, boot CPU (#%d) not listed by the BIOS\n", boot_cpu_physical_apicid);
		physid_set(hard_smp_processor_id(), phys_cpu_present_map);
	}
	if (APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid]) &&
	    !boot_cpu_has(X86_FEATURE_APIC)) {
		disable_smp();
		if (!disable_apic) {
			pr_err("BIOS bug, local APIC #%d not detected!...\n", boot_cpu_physical_apicid);
			pr_err("... forcing use of dummy APIC emulation (tell your hw vendor)\n");
		} else {
			// "nolapic": the uniprocessor set-up reports it and leaves the APIC alone.
			APIC_init_uniprocessor();
		}
		return;
	}
	if (!max_cpus) {
		pr_info("SMP mode deactivated\n");
		disable_smp();
		default_setup_apic_routing();
		apic_bsp_setup(false);
		return;
	}

	default_setup_apic_routing();
	if (read_apic_id() != boot_cpu_physical_apicid)
		panic("Boot APIC ID in local APIC unexpected (%d vs %d)", read_apic_id(),
		      boot_cpu_physical_apicid);
	cpu0_logical_apicid = apic_bsp_setup(false);
	pr_info("CPU%d: ", 0);
	print_cpu_info(&cpu_data(0));
}

void native_smp_cpus_done(unsigned int)
{
	unsigned long bogosum = 0;
	int cpu;

	pr_debug("Boot done\n");
	for_each_possible_cpu(cpu)
		if (cpumask_test_cpu(cpu, callout_mask))
			bogosum += cpu_data(cpu).loops_per_jiffy;
	pr_info("Total of %d processors activated (%lu.%02lu BogoMIPS)\n", num_online_cpus(),
		bogosum / (500000 / HZ), (bogosum / (5000 / HZ)) % 100);
	mtrr_aps_init();
}

void smp_announce(void)
{
	int nr_nodes = 1;

	pr_cont("\n");
	printk(KERN_INFO "x86: Booted up %d node%s, %d CPUs\n", nr_nodes, nr_nodes > 1 ? "s" : "",
	       num_online_cpus());
}

// ---- going down -------------------------------------------------------------------------------

void cpu_disable_common(void)
{
	int cpu = (int)smp_processor_id();

	remove_siblinginfo(cpu);
	lock_vector_lock();
	remove_cpu_from_maps(cpu);
	unlock_vector_lock();
	fixup_irqs();
}

int native_cpu_disable(void)
{
	int ret = check_irq_vectors_for_cpu_disable();

	if (ret)
		return ret;
	clear_local_APIC();
	cpu_disable_common();
	return 0;
}

int common_cpu_die(unsigned int cpu)
{
	if (cpu_wait_death(cpu, 5)) {
		if (system_state == SYSTEM_RUNNING)
			pr_info("CPU %u is now offline\n", cpu);
		return 0;
	}
	pr_err("CPU %u didn't die...\n", cpu);
	return -1;
}

void native_cpu_die(unsigned int cpu)
{
	common_cpu_die(cpu);
}

void play_dead_common(void)
{
	idle_task_exit();
	if (this_cpu_read(cpu_tlbstate.state) == TLBSTATE_LAZY)
		leave_mm((int)smp_processor_id());
	(void)cpu_report_death();
	local_irq_disable();
}

void arch_cpu_idle_dead(void)
{
	smp_ops.play_dead();
}

// The memory-type set-up of restarted CPUs is deferred to here, to do them all at once, when the
// MTRR code exists; nothing else needs the bracket.
void arch_enable_nonboot_cpus_begin(void)
{
}

void arch_enable_nonboot_cpus_end(void)
{
}

// A dead CPU waits here for the INIT that starts it again; nothing wakes it from halt but that.
void native_play_dead(void)
{
	play_dead_common();
	asm volatile("wbinvd" : : : "memory");
	for (;;)
		native_halt();
}
