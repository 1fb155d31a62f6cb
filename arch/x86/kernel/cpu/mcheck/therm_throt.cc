// Thermal events of Intel processors: the thermal interrupt is set up per CPU, throttling and
// power-limit events are counted and reported at most once per five minutes, throttling
// starts are logged as machine-check records, and threshold crossings go to a platform hook.
#include "mce-internal.h"
#include <asm/apic.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/init.h>
#include <norvo/jiffies.h>
#include <norvo/notifier.h>
#include <norvo/printk.h>
#include <norvo/smp.h>
#include <norvo/sysfs.h>
#include <norvo/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/irq_cpustat.h>
#include <asm/irq_vectors.h>

#define CHECK_INTERVAL (300 * HZ)
#define THERMAL_THROTTLING_EVENT 0
#define POWER_LIMIT_EVENT 1
#define CORE_LEVEL 0
#define PACKAGE_LEVEL 1

#define MSR_IA32_THERM_CONTROL 0x0000019a
#define MSR_IA32_THERM_INTERRUPT 0x0000019b
#define MSR_IA32_THERM_STATUS 0x0000019c
#define MSR_THERM2_CTL 0x0000019d
#define MSR_IA32_PACKAGE_THERM_STATUS 0x000001b1
#define MSR_IA32_PACKAGE_THERM_INTERRUPT 0x000001b2
#define THERM_STATUS_PROCHOT (1ull << 0)
#define THERM_LOG_THRESHOLD0 (1ull << 7)
#define THERM_LOG_THRESHOLD1 (1ull << 9)
#define THERM_STATUS_POWER_LIMIT (1ull << 10)
#define THERM_INT_HIGH_ENABLE (1ull << 0)
#define THERM_INT_LOW_ENABLE (1ull << 1)
#define THERM_INT_PLN_ENABLE (1ull << 24)
#define MSR_IA32_MISC_ENABLE_TM1 (1ull << 3)
#define MSR_IA32_MISC_ENABLE_TM2 (1ull << 13)
#define MSR_THERM2_CTL_TM_SELECT (1ull << 16)

DEFINE_PER_CPU(struct thermal_state, thermal_state);
atomic_t therm_throt_en = ATOMIC_INIT(0);
u32 lvtthmr_init;
int int_pln_enable;

int (*platform_thermal_notify)(u64 msr_val);
int (*platform_thermal_package_notify)(u64 msr_val);
bool (*platform_thermal_package_rate_control)(void);

static int __init int_pln_enable_setup(char *)
{
	int_pln_enable = 1;
	return 1;
}
__setup("int_pln_enable", int_pln_enable_setup);

int therm_throt_process(bool new_event, int event, int level)
{
	struct _thermal_state *state;
	unsigned int this_cpu = smp_processor_id();
	bool old_event;
	u64 now = get_jiffies_64();
	struct thermal_state *pstate = &per_cpu(thermal_state, this_cpu);

	if (level == CORE_LEVEL) {
		if (event == THERMAL_THROTTLING_EVENT)
			state = &pstate->core_throttle;
		else if (event == POWER_LIMIT_EVENT)
			state = &pstate->core_power_limit;
		else
			return 0;
	} else if (level == PACKAGE_LEVEL) {
		if (event == THERMAL_THROTTLING_EVENT)
			state = &pstate->package_throttle;
		else if (event == POWER_LIMIT_EVENT)
			state = &pstate->package_power_limit;
		else
			return 0;
	} else {
		return 0;
	}

	old_event = state->new_event;
	state->new_event = new_event;
	if (new_event)
		state->count++;
	if (time_before64(now, state->next_check) && state->count != state->last_count)
		return 0;
	state->next_check = now + CHECK_INTERVAL;
	state->last_count = state->count;

	if (new_event) {
		if (event == THERMAL_THROTTLING_EVENT)
			pr_crit("CPU%d: %s temperature above threshold, cpu clock throttled (total events = %lu)\n",
				this_cpu, level == CORE_LEVEL ? "Core" : "Package", state->count);
		return 1;
	}
	if (old_event) {
		if (event == THERMAL_THROTTLING_EVENT)
			pr_info("CPU%d: %s temperature/speed normal\n", this_cpu,
				level == CORE_LEVEL ? "Core" : "Package");
		return 1;
	}
	return 0;
}

// A threshold state is due when its rate limit passed; it then waits another five minutes.
static bool thresh_event_due(struct _thermal_state *state)
{
	u64 now = get_jiffies_64();

	if (time_before64(now, state->next_check))
		return false;
	state->next_check = now + CHECK_INTERVAL;
	return true;
}

static void notify_package_thresholds(u64 msr_val)
{
	struct thermal_state *ts = this_cpu_ptr(&thermal_state);
	bool notify_thres_0 = false, notify_thres_1 = false;

	if (!platform_thermal_package_notify)
		return;
	if ((msr_val & THERM_LOG_THRESHOLD0) && thresh_event_due(&ts->pkg_thresh0))
		notify_thres_0 = true;
	if ((msr_val & THERM_LOG_THRESHOLD1) && thresh_event_due(&ts->pkg_thresh1))
		notify_thres_1 = true;
	if (!(msr_val & (THERM_LOG_THRESHOLD0 | THERM_LOG_THRESHOLD1)))
		return;
	// A hook that limits its own rate is told once, whatever the states say.
	if (platform_thermal_package_rate_control && platform_thermal_package_rate_control()) {
		platform_thermal_package_notify(msr_val);
		return;
	}
	if (notify_thres_0)
		platform_thermal_package_notify(msr_val);
	if (notify_thres_1)
		platform_thermal_package_notify(msr_val);
}

static void notify_core_thresholds(u64 msr_val)
{
	struct thermal_state *ts = this_cpu_ptr(&thermal_state);

	if (!platform_thermal_notify)
		return;
	if ((msr_val & THERM_LOG_THRESHOLD0) && thresh_event_due(&ts->core_thresh0))
		platform_thermal_notify(msr_val);
	if ((msr_val & THERM_LOG_THRESHOLD1) && thresh_event_due(&ts->core_thresh1))
		platform_thermal_notify(msr_val);
}

void intel_thermal_interrupt(void)
{
	u64 msr_val;

	mce_hw_rdmsr(MSR_IA32_THERM_STATUS, &msr_val);
	notify_core_thresholds(msr_val);
	if (therm_throt_process(msr_val & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT,
				CORE_LEVEL) != 0)
		mce_log_therm_throt_event(msr_val);
	if (cpu_has(this_cpu_ptr(&cpu_info), X86_FEATURE_PLN) && int_pln_enable)
		therm_throt_process(msr_val & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT,
				    CORE_LEVEL);
	if (cpu_has(this_cpu_ptr(&cpu_info), X86_FEATURE_PTS)) {
		mce_hw_rdmsr(MSR_IA32_PACKAGE_THERM_STATUS, &msr_val);
		notify_package_thresholds(msr_val);
		therm_throt_process(msr_val & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT,
				    PACKAGE_LEVEL);
		if (cpu_has(this_cpu_ptr(&cpu_info), X86_FEATURE_PLN) && int_pln_enable)
			therm_throt_process(msr_val & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT,
					    PACKAGE_LEVEL);
	}
}

static void unexpected_thermal_interrupt(void)
{
	pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
}

void (*smp_thermal_vector)(void) = unexpected_thermal_interrupt;

void smp_thermal_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	inc_irq_stat(&irq_cpustat_t::irq_thermal_count);
	smp_thermal_vector();
	irq_exit();
	ack_APIC_irq();
	set_irq_regs(old_regs);
}

void smp_trace_thermal_interrupt(struct pt_regs *regs)
{
	smp_thermal_interrupt(regs);
}

bool intel_thermal_supported(struct cpuinfo_x86 *c)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return false;
	if (!cpu_has(c, X86_FEATURE_ACPI) || !cpu_has(c, X86_FEATURE_TM))
		return false;
	return true;
}

void mcheck_intel_therm_init(void)
{
	// Later CPUs start with a reset LVT: the firmware's value is taken from the boot CPU.
	if (intel_thermal_supported(&boot_cpu_data))
		lvtthmr_init = mce_hw_apic_read(APIC_LVTTHMR);
}

void intel_init_thermal(struct cpuinfo_x86 *c)
{
	unsigned int cpu = smp_processor_id();
	int tm2 = 0;
	u64 l;
	u32 h;

	if (!intel_thermal_supported(c))
		return;
	h = lvtthmr_init;
	if ((h & APIC_DM_FIXED_MASK) != APIC_DM_FIXED)
		mce_hw_apic_write(APIC_LVTTHMR, lvtthmr_init);

	mce_hw_rdmsr(MSR_IA32_MISC_ENABLE, &l);
	if ((l & MSR_IA32_MISC_ENABLE_TM1) && (h & APIC_DM_SMI)) {
		if (system_state == SYSTEM_BOOTING)
			pr_debug("CPU%d: Thermal monitoring handled by SMI\n", cpu);
		return;
	}
	if (h & APIC_VECTOR_MASK) {
		pr_debug("CPU%d: Thermal LVT vector (%#x) already installed\n", cpu,
			 h & APIC_VECTOR_MASK);
		return;
	}
	if (cpu_has(c, X86_FEATURE_TM2)) {
		if (c->x86 == 6 && (c->x86_model == 9 || c->x86_model == 13)) {
			u64 t;
			mce_hw_rdmsr(MSR_THERM2_CTL, &t);
			if (t & MSR_THERM2_CTL_TM_SELECT)
				tm2 = 1;
		} else if (l & MSR_IA32_MISC_ENABLE_TM2) {
			tm2 = 1;
		}
	}
	h = THERMAL_APIC_VECTOR | APIC_DM_FIXED | APIC_LVT_MASKED;
	mce_hw_apic_write(APIC_LVTTHMR, h);

	mce_hw_rdmsr(MSR_IA32_THERM_INTERRUPT, &l);
	l |= THERM_INT_HIGH_ENABLE | THERM_INT_LOW_ENABLE;
	if (cpu_has(c, X86_FEATURE_PLN)) {
		if (int_pln_enable)
			l |= THERM_INT_PLN_ENABLE;
		else
			l &= ~THERM_INT_PLN_ENABLE;
	}
	mce_hw_wrmsr(MSR_IA32_THERM_INTERRUPT, l);
	if (cpu_has(c, X86_FEATURE_PTS)) {
		mce_hw_rdmsr(MSR_IA32_PACKAGE_THERM_INTERRUPT, &l);
		l |= THERM_INT_HIGH_ENABLE | THERM_INT_LOW_ENABLE;
		if (cpu_has(c, X86_FEATURE_PLN)) {
			if (int_pln_enable)
				l |= THERM_INT_PLN_ENABLE;
			else
				l &= ~THERM_INT_PLN_ENABLE;
		}
		mce_hw_wrmsr(MSR_IA32_PACKAGE_THERM_INTERRUPT, l);
	}
	smp_thermal_vector = intel_thermal_interrupt;
	mce_hw_rdmsr(MSR_IA32_MISC_ENABLE, &l);
	mce_hw_wrmsr(MSR_IA32_MISC_ENABLE, l | MSR_IA32_MISC_ENABLE_TM1);
	mce_hw_apic_write(APIC_LVTTHMR, THERMAL_APIC_VECTOR | APIC_DM_FIXED);
	{
		static bool told;
		if (!told) {
			told = true;
			pr_info("CPU0: Thermal monitoring enabled (%s)\n", tm2 ? "TM2" : "TM1");
		}
	}
	atomic_set(&therm_throt_en, 1);
}

// ---- sysfs -------------------------------------------------------------------------------------

#define define_therm_throt_device_show_func(event, name)                                    \
	static ssize_t therm_throt_device_show_##event##_##name(                             \
		struct device *dev, struct device_attribute *, char *buf)                    \
	{                                                                                    \
		unsigned int cpu = dev->id;                                                  \
		ssize_t ret = 0;                                                             \
		preempt_disable();                                                           \
		if (cpu_online(cpu))                                                         \
			ret = sprintf(buf, "%lu\n", per_cpu(thermal_state, cpu).event.name); \
		preempt_enable();                                                            \
		return ret;                                                                  \
	}

define_therm_throt_device_show_func(core_throttle, count)
define_therm_throt_device_show_func(core_power_limit, count)
define_therm_throt_device_show_func(package_throttle, count)
define_therm_throt_device_show_func(package_power_limit, count)

static DEVICE_ATTR(core_throttle_count, 0444, therm_throt_device_show_core_throttle_count, NULL);
static DEVICE_ATTR(core_power_limit_count, 0444, therm_throt_device_show_core_power_limit_count,
		   NULL);
static DEVICE_ATTR(package_throttle_count, 0444, therm_throt_device_show_package_throttle_count,
		   NULL);
static DEVICE_ATTR(package_power_limit_count, 0444,
		   therm_throt_device_show_package_power_limit_count, NULL);

static struct attribute *thermal_throttle_attrs[] = { &dev_attr_core_throttle_count.attr, NULL };
static const struct attribute_group thermal_attr_group = {
	.name = "thermal_throttle",
	.attrs = thermal_throttle_attrs,
};

static int thermal_throttle_add_dev(struct device *dev, unsigned int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	int err;

	err = sysfs_create_group(&dev->kobj, &thermal_attr_group);
	if (err)
		return err;
	if (cpu_has(c, X86_FEATURE_PLN) && int_pln_enable)
		err = sysfs_add_file_to_group(&dev->kobj, &dev_attr_core_power_limit_count.attr,
					      thermal_attr_group.name);
	if (cpu_has(c, X86_FEATURE_PTS)) {
		err = sysfs_add_file_to_group(&dev->kobj, &dev_attr_package_throttle_count.attr,
					      thermal_attr_group.name);
		if (cpu_has(c, X86_FEATURE_PLN) && int_pln_enable)
			err = sysfs_add_file_to_group(&dev->kobj,
						      &dev_attr_package_power_limit_count.attr,
						      thermal_attr_group.name);
	}
	return err;
}

static void thermal_throttle_remove_dev(struct device *dev)
{
	sysfs_remove_group(&dev->kobj, &thermal_attr_group);
}

static int thermal_throttle_cpu_callback(struct notifier_block *, unsigned long action,
					 void *hcpu)
{
	unsigned int cpu = (unsigned long)hcpu;
	struct device *dev = get_cpu_device(cpu);
	int err = 0;

	if (!dev)
		return NOTIFY_OK;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		err = thermal_throttle_add_dev(dev, cpu);
		WARN_ON(err);
		break;
	case CPU_UP_CANCELED:
	case CPU_DEAD:
		thermal_throttle_remove_dev(dev);
		break;
	}
	return notifier_from_errno(err);
}

static struct notifier_block thermal_throttle_cpu_notifier = {
	.notifier_call = thermal_throttle_cpu_callback,
};

static int __init thermal_throttle_init_device(void)
{
	int cpu;

	if (!atomic_read(&therm_throt_en))
		return 0;
	cpu_maps_update_begin();
	__register_cpu_notifier(&thermal_throttle_cpu_notifier);
	for_each_online_cpu(cpu) {
		struct device *dev = get_cpu_device((unsigned)cpu);
		if (dev)
			WARN_ON(thermal_throttle_add_dev(dev, (unsigned)cpu));
	}
	cpu_maps_update_done();
	return 0;
}
device_initcall(thermal_throttle_init_device);
