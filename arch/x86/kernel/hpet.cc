// The High Precision Event Timer: the block the firmware's HPET table names, as the clock source
// "hpet", as the global tick device "hpet" on timer 0 in legacy-replacement mode (which also
// routes timer 1 to the RTC's line, irq 8), and as the emulation of the CMOS clock's interrupts on
// timer 1 for the RTC driver. What remains of the block goes to /dev/hpet.
//
// The block is found and started once, at timer start-up on the boot CPU, before other CPUs run;
// afterwards timer 0 belongs to the tick layer (which serialises its calls) and timer 1 to the RTC
// emulation, whose state the RTC driver changes under rtc_lock and the timer-1 interrupt reads.
// The FSB-capable timers between timer 2 (timer 0 when the block cannot replace the legacy
// timers) and the last one, which the RTC emulation keeps, become per-CPU one-shot devices
// "hpet<n>" driven by message-signalled interrupts, unless every CPU's APIC timer always runs.
// A CPU claims its timer with an atomic test-and-set of the timer's used bit, and programs it
// from itself; the rest of the block goes to /dev/hpet.
#include <norvo/clockchips.h>
#include <norvo/clocksource.h>
#include <norvo/cpumask.h>
#include <norvo/delay.h>
#include <norvo/errno.h>
#include <norvo/hpet.h>
#include <norvo/init.h>
#include <norvo/interrupt.h>
#include <norvo/ioport.h>
#include <norvo/irqflags.h>
#include <norvo/bcd.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/time.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/i8253.h>
#include <asm/mc146818rtc.h>
#include <asm/processor.h>
#include <norvo/rtc.h>
#include <norvo/acpi.h>
#include <norvo/cpu.h>
#include <norvo/irq.h>
#include <norvo/msi.h>
#include <norvo/notifier.h>
#include <norvo/percpu.h>
#include <norvo/workqueue.h>
#include <norvo/completion.h>
#include <norvo/bitops.h>
#include <asm/msi.h>
#include <asm/x86_init.h>
#include <asm/cpufeature.h>
#include "hpet_internal.h"

unsigned long hpet_address;
void __iomem *hpet_virt_address;
unsigned long hpet_freq;
u8 hpet_blockid;
bool boot_hpet_disable;
bool hpet_force_user;
static bool hpet_verbose;
bool hpet_msi_disable;
int hpet_legacy_int_enabled;
static u32 *hpet_boot_cfg;
unsigned long force_hpet_address;
int force_hpet_resume_type;

// The fewest counter ticks between "now" and a comparator that the block is sure to see before
// the counter passes it; the clock-event minimum is half as much again.
#define HPET_MIN_CYCLES 128
#define HPET_MIN_PROG_DELTA (HPET_MIN_CYCLES + (HPET_MIN_CYCLES >> 1))

// The firmware's reserved lines for the timers legacy replacement routes.
#define HPET_LEGACY_8254 2
#define HPET_LEGACY_RTC 8

static inline u32 hpet_readl(unsigned int a)
{
	return readl((u8 __iomem *)hpet_virt_address + a);
}

static inline void hpet_writel(u32 d, unsigned int a)
{
	writel(d, (u8 __iomem *)hpet_virt_address + a);
}

// ---- boot options ---------------------------------------------------------------------------

static int __init hpet_setup(char *str)
{
	while (str) {
		char *next = strchr(str, ',');

		if (next)
			*next++ = '\0';
		if (!strncmp("disable", str, 7))
			boot_hpet_disable = true;
		if (!strncmp("force", str, 5))
			hpet_force_user = true;
		if (!strncmp("verbose", str, 7))
			hpet_verbose = true;
		str = next;
	}
	return 1;
}
__setup("hpet=", hpet_setup);

static int __init disable_hpet(char *)
{
	boot_hpet_disable = true;
	return 1;
}
__setup("nohpet", disable_hpet);

// ---- the firmware's description ---------------------------------------------------------------

// The firmware's HPET table: 36-byte header, then the event-timer block ID, the base address as a
// generic address (space ID, bit width, bit offset, access size, 64-bit address), the block number.
#define ACPI_HPET_ID 36
#define ACPI_HPET_SPACE 40
#define ACPI_HPET_ADDRESS 44
#define ACPI_HPET_NUMBER 52
#define ACPI_HPET_MIN_LEN 56
#define ACPI_SPACE_MEM 0

static struct resource hpet_res;
static char hpet_res_name[16];

// The one place the block's address comes from: the firmware table, read the first time it is
// asked for. 0 when there is none usable.
static unsigned long __init hpet_table_base(void)
{
	static bool looked;
	struct acpi_table_header *table;
	size_t len = 0;
	u32 id;
	u64 base;
	const u8 *t;

	if (looked)
		return hpet_address;
	looked = true;
	if (ACPI_FAILURE(acpi_get_table_with_size("HPET", 0, &table, &len)))
		return 0;
	t = (const u8 *)table;
	if (len < ACPI_HPET_MIN_LEN)
		goto out;
	memcpy(&id, t + ACPI_HPET_ID, 4);
	memcpy(&base, t + ACPI_HPET_ADDRESS, 8);
	if (t[ACPI_HPET_SPACE] != ACPI_SPACE_MEM) {
		pr_warn("ACPI: HPET timers must be located in memory.\n");
		goto out;
	}
	hpet_blockid = t[ACPI_HPET_NUMBER];
	// A block above 4 GB cannot be reached through this kernel's physical addresses.
	if (!base || base >> 32) {
		pr_warn("ACPI: HPET id: %#x base: %#lx is invalid\n", id, (unsigned long)base);
		goto out;
	}
	hpet_address = (unsigned long)base;
	pr_info("ACPI: HPET id: %#x base: %#lx\n", id, hpet_address);
	snprintf(hpet_res_name, sizeof(hpet_res_name), "HPET %u", hpet_blockid);
	hpet_res.name = hpet_res_name;
	hpet_res.flags = RES_FLAG_MEM | RES_FLAG_BUSY;
	hpet_res.start = hpet_address;
	hpet_res.end = hpet_address + HPET_MMAP_SIZE - 1;
out:
	early_acpi_os_unmap_memory(table, len);
	return hpet_address;
}

static int __init hpet_insert_resource(void)
{
	if (!hpet_res.end)
		return 0;
	return insert_resource(&iomem_resource, &hpet_res);
}
late_initcall(hpet_insert_resource);

// ---- the block --------------------------------------------------------------------------------

static bool is_hpet_capable(void)
{
	return !boot_hpet_disable && hpet_address;
}

int is_hpet_enabled(void)
{
	return is_hpet_capable() && hpet_legacy_int_enabled;
}

static void hpet_print_config(const char *where)
{
	u32 id = hpet_readl(HPET_ID);
	unsigned int last = (id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT;

	pr_info("hpet: %s: ID: 0x%x, PERIOD: 0x%x, CFG: 0x%x, STATUS: 0x%x, COUNTER: 0x%x\n", where,
		id, hpet_readl(HPET_PERIOD), hpet_readl(HPET_CFG), hpet_readl(HPET_STATUS),
		hpet_readl(HPET_COUNTER));
	for (unsigned int i = 0; i <= last; i++)
		pr_info("hpet: T%u: CFG: 0x%x, ROUTE: 0x%x, CMP: 0x%x\n", i,
			hpet_readl(HPET_Tn_CFG(i)), hpet_readl(HPET_Tn_ROUTE(i)),
			hpet_readl(HPET_Tn_CMP(i)));
}

static void hpet_stop_counter(void)
{
	hpet_writel(hpet_readl(HPET_CFG) & ~HPET_CFG_ENABLE, HPET_CFG);
}

static void hpet_reset_counter(void)
{
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
}

static void hpet_start_counter(void)
{
	hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_ENABLE, HPET_CFG);
}

void hpet_restart_counter(void)
{
	hpet_stop_counter();
	hpet_reset_counter();
	hpet_start_counter();
}

static void hpet_resume_counter(struct clocksource *)
{
	force_hpet_resume();
	hpet_restart_counter();
}

static void hpet_enable_legacy_int(void)
{
	hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_LEGACY, HPET_CFG);
	hpet_legacy_int_enabled = 1;
}

// ---- clock source -----------------------------------------------------------------------------

static cycle_t read_hpet(struct clocksource *)
{
	return (cycle_t)hpet_readl(HPET_COUNTER);
}

struct clocksource clocksource_hpet = {
	.read = read_hpet,
	.mask = CLOCKSOURCE_MASK(32),
	.archdata = { .vclock_mode = VCLOCK_HPET },
	.name = "hpet",
	.rating = 250,
	.flags = CS_CONTINUOUS,
	.resume = hpet_resume_counter,
};

// A block that does not count would stop time: 200,000 TSC cycles are far more than one tick of
// the slowest counter allowed.
static int __init hpet_clocksource_register(void)
{
	u64 start, now;
	cycle_t t1;

	hpet_restart_counter();
	t1 = hpet_readl(HPET_COUNTER);
	start = rdtsc();
	do {
		cpu_relax();
		now = rdtsc();
	} while (now - start < 200000UL);
	if (t1 == hpet_readl(HPET_COUNTER)) {
		pr_warn("HPET counter not counting. HPET disabled\n");
		return -ENODEV;
	}
	clocksource_register_hz(&clocksource_hpet, (u32)hpet_freq);
	return 0;
}

// ---- clock event devices ----------------------------------------------------------------------

int __hpet_next_event(void __iomem *base, unsigned long delta, int timer)
{
	u32 cnt;
	s32 res;

	cnt = readl((u8 __iomem *)base + HPET_COUNTER) + (u32)delta;
	writel(cnt, (u8 __iomem *)base + HPET_Tn_CMP(timer));
	// The block may have passed the new comparator while it was being written (slow emulated
	// or SMI-interrupted accesses); it then interrupts only after a full wrap of the counter.
	res = (s32)(cnt - readl((u8 __iomem *)base + HPET_COUNTER));
	return res < HPET_MIN_CYCLES ? -ETIME : 0;
}

static void hpet_set_mode(enum clock_event_mode mode, struct clock_event_device *evt, int timer)
{
	unsigned int cfg, cmp, now;
	u64 delta;

	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC:
		hpet_stop_counter();
		delta = ((u64)(NSEC_PER_SEC / HZ)) * evt->mult;
		delta >>= evt->shift;
		now = hpet_readl(HPET_COUNTER);
		cmp = now + (unsigned int)delta;
		cfg = hpet_readl(HPET_Tn_CFG(timer));
		cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
		hpet_writel(cfg, HPET_Tn_CFG(timer));
		hpet_writel(cmp, HPET_Tn_CMP(timer));
		// Some blocks take the second write as the period only once the first has settled.
		udelay(1);
		hpet_writel((unsigned int)delta, HPET_Tn_CMP(timer));
		hpet_start_counter();
		if (hpet_verbose)
			hpet_print_config("periodic");
		break;
	case CLOCK_EVT_MODE_ONESHOT:
		cfg = hpet_readl(HPET_Tn_CFG(timer));
		cfg &= ~HPET_TN_PERIODIC;
		cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
		hpet_writel(cfg, HPET_Tn_CFG(timer));
		break;
	case CLOCK_EVT_MODE_UNUSED:
	case CLOCK_EVT_MODE_SHUTDOWN:
		cfg = hpet_readl(HPET_Tn_CFG(timer));
		cfg &= ~HPET_TN_ENABLE;
		hpet_writel(cfg, HPET_Tn_CFG(timer));
		break;
	case CLOCK_EVT_MODE_RESUME:
		if (timer == 0)
			hpet_enable_legacy_int();
		if (hpet_verbose)
			hpet_print_config("resume");
		break;
	}
}

static void hpet_legacy_set_mode(enum clock_event_mode mode, struct clock_event_device *evt)
{
	hpet_set_mode(mode, evt, 0);
}

static int hpet_legacy_next_event(unsigned long delta, struct clock_event_device *)
{
	return __hpet_next_event(hpet_virt_address, delta, 0);
}

struct clock_event_device hpet_clockevent = {
	.set_next_event = hpet_legacy_next_event,
	.features = CE_FEAT_PERIODIC | CE_FEAT_ONESHOT,
	.set_mode = hpet_legacy_set_mode,
	.name = "hpet",
	.rating = 50,
	.irq = 0,
};

static void __init hpet_legacy_clockevent_register(void)
{
	hpet_enable_legacy_int();
	hpet_clockevent.cpumask = cpumask_of(smp_processor_id());
	clockevents_config_and_register(&hpet_clockevent, (u32)hpet_freq, HPET_MIN_PROG_DELTA,
					0x7FFFFFFF);
	global_clock_event = &hpet_clockevent;
	pr_debug("hpet clockevent registered\n");
}

// ---- per-CPU devices on the message-signalled timers ------------------------------------------

#define HPET_DEV_USED_BIT 2
#define HPET_DEV_USED (1 << HPET_DEV_USED_BIT)
#define HPET_DEV_VALID 0x8
#define HPET_DEV_FSB_CAP 0x1000
#define HPET_DEV_PERI_CAP 0x2000

struct hpet_dev {
	struct clock_event_device evt;
	unsigned int num;
	int cpu;
	unsigned int irq;
	unsigned long flags;
	char name[10];
};

static struct hpet_dev *hpet_devs;
static unsigned int hpet_num_timers;
static DEFINE_PER_CPU(struct hpet_dev *, cpu_hpet_dev);

static struct hpet_dev *EVT_TO_HPET_DEV(struct clock_event_device *evtdev)
{
	return container_of(evtdev, struct hpet_dev, evt);
}

void hpet_msi_unmask(struct irq_data *data)
{
	struct hpet_dev *hdev = (struct hpet_dev *)irq_data_get_irq_handler_data(data);
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(hdev->num));

	cfg |= HPET_TN_ENABLE | HPET_TN_FSB;
	hpet_writel(cfg, HPET_Tn_CFG(hdev->num));
}

void hpet_msi_mask(struct irq_data *data)
{
	struct hpet_dev *hdev = (struct hpet_dev *)irq_data_get_irq_handler_data(data);
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(hdev->num));

	cfg &= ~(HPET_TN_ENABLE | HPET_TN_FSB);
	hpet_writel(cfg, HPET_Tn_CFG(hdev->num));
}

void hpet_msi_write(struct hpet_dev *hdev, struct msi_msg *msg)
{
	hpet_writel(msg->data, HPET_Tn_FSB_DATA(hdev->num));
	hpet_writel(msg->address_lo, HPET_Tn_FSB_ADDR(hdev->num));
}

void hpet_msi_read(struct hpet_dev *hdev, struct msi_msg *msg)
{
	msg->data = hpet_readl(HPET_Tn_FSB_DATA(hdev->num));
	msg->address_lo = hpet_readl(HPET_Tn_FSB_ADDR(hdev->num));
	msg->address_hi = 0;
}

static void hpet_msi_set_mode(enum clock_event_mode mode, struct clock_event_device *evt)
{
	struct hpet_dev *hdev = EVT_TO_HPET_DEV(evt);

	if (mode == CLOCK_EVT_MODE_RESUME) {
		// The message registers lost their contents with the block's power.
		x86_msi.setup_hpet_msi(hdev->irq, hpet_blockid);
		disable_irq(hdev->irq);
		irq_set_affinity(hdev->irq, cpumask_of(hdev->cpu));
		enable_irq(hdev->irq);
		if (hpet_verbose)
			hpet_print_config("resume");
		return;
	}
	hpet_set_mode(mode, evt, (int)hdev->num);
}

static int hpet_msi_next_event(unsigned long delta, struct clock_event_device *evt)
{
	struct hpet_dev *hdev = EVT_TO_HPET_DEV(evt);

	return __hpet_next_event(hpet_virt_address, delta, (int)hdev->num);
}

static int hpet_setup_msi_irq(unsigned int irq)
{
	if (x86_msi.setup_hpet_msi(irq, hpet_blockid)) {
		irq_free_hwirq(irq);
		return -EINVAL;
	}
	return 0;
}

static irqreturn_t hpet_interrupt_handler(int, void *data)
{
	struct hpet_dev *dev = (struct hpet_dev *)data;
	struct clock_event_device *hevt = &dev->evt;

	if (!hevt->event_handler) {
		printk(KERN_INFO "Spurious HPET timer interrupt on HPET timer %d\n", dev->num);
		return IRQ_HANDLED;
	}
	hevt->event_handler(hevt);
	return IRQ_HANDLED;
}

static int hpet_setup_irq(struct hpet_dev *dev)
{
	if (request_irq(dev->irq, hpet_interrupt_handler, IRQF_TIMER | IRQF_NOBALANCING, dev->name,
			dev))
		return -1;
	disable_irq(dev->irq);
	irq_set_affinity(dev->irq, cpumask_of(dev->cpu));
	enable_irq(dev->irq);
	printk(KERN_DEBUG "hpet: %s irq %d for MSI\n", dev->name, dev->irq);
	return 0;
}

// Runs on the CPU the device is for.
static void init_one_hpet_msi_clockevent(struct hpet_dev *hdev, int cpu)
{
	struct clock_event_device *evt = &hdev->evt;

	if (!(hdev->flags & HPET_DEV_VALID))
		return;
	hdev->cpu = cpu;
	per_cpu(cpu_hpet_dev, cpu) = hdev;
	evt->name = hdev->name;
	hpet_setup_irq(hdev);
	evt->irq = (int)hdev->irq;
	evt->rating = 110;
	evt->features = CE_FEAT_ONESHOT;
	if (hdev->flags & HPET_DEV_PERI_CAP)
		evt->features |= CE_FEAT_PERIODIC;
	evt->set_mode = hpet_msi_set_mode;
	evt->set_next_event = hpet_msi_next_event;
	evt->cpumask = cpumask_of(hdev->cpu);
	clockevents_config_and_register(evt, (u32)hpet_freq, HPET_MIN_PROG_DELTA, 0x7FFFFFFF);
}

static struct hpet_dev *hpet_get_unused_timer(void)
{
	if (!hpet_devs)
		return NULL;
	for (unsigned int i = 0; i < hpet_num_timers; i++) {
		struct hpet_dev *hdev = &hpet_devs[i];

		if (!(hdev->flags & HPET_DEV_VALID))
			continue;
		if (test_and_set_bit(HPET_DEV_USED_BIT, &hdev->flags))
			continue;
		return hdev;
	}
	return NULL;
}

struct hpet_work_struct {
	struct delayed_work work;
	struct completion complete;
};

static void hpet_work(struct work_struct *w)
{
	struct hpet_work_struct *hpet_work = container_of(w, struct hpet_work_struct, work.work);
	int cpu = (int)smp_processor_id();
	struct hpet_dev *hdev = hpet_get_unused_timer();

	if (hdev)
		init_one_hpet_msi_clockevent(hdev, cpu);
	complete(&hpet_work->complete);
}

static int hpet_cpuhp_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned long cpu = (unsigned long)hcpu;
	struct hpet_work_struct work;
	struct hpet_dev *hdev = per_cpu(cpu_hpet_dev, cpu);

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		INIT_DELAYED_WORK(&work.work, hpet_work);
		init_completion(&work.complete);
		schedule_delayed_work_on((int)cpu, &work.work, 0);
		wait_for_completion(&work.complete);
		break;
	case CPU_DEAD:
		if (hdev) {
			free_irq(hdev->irq, hdev);
			hdev->flags &= ~HPET_DEV_USED;
			per_cpu(cpu_hpet_dev, cpu) = NULL;
		}
		break;
	}
	return NOTIFY_OK;
}

static bool hpet_msi_usable(void)
{
	return !hpet_msi_disable && !boot_cpu_has(X86_FEATURE_ARAT);
}

static void __init hpet_msi_capability_lookup(unsigned int start_timer)
{
	unsigned int id, num_timers, num_timers_used = 0;

	if (!hpet_msi_usable())
		return;
	id = hpet_readl(HPET_ID);
	num_timers = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;

	hpet_devs = (struct hpet_dev *)kcalloc(num_timers, sizeof(struct hpet_dev), GFP_KERNEL);
	if (!hpet_devs)
		return;
	hpet_num_timers = num_timers;

	// The last timer is the RTC emulation's.
	for (unsigned int i = start_timer; i < num_timers - 1; i++) {
		struct hpet_dev *hdev = &hpet_devs[num_timers_used];
		unsigned int cfg = hpet_readl(HPET_Tn_CFG(i));
		unsigned int irq;

		if (!(cfg & HPET_TN_FSB_CAP))
			continue;
		hdev->flags = 0;
		if (cfg & HPET_TN_PERIODIC_CAP)
			hdev->flags |= HPET_DEV_PERI_CAP;
		hdev->num = i;
		snprintf(hdev->name, sizeof(hdev->name), "hpet%d", i);

		irq = irq_alloc_hwirq(-1);
		if (!irq)
			continue;
		irq_set_handler_data(irq, hdev);
		hdev->irq = irq;
		if (hpet_setup_msi_irq(irq))
			continue;
		hdev->flags |= HPET_DEV_FSB_CAP | HPET_DEV_VALID;
		num_timers_used++;
		if (num_timers_used == (unsigned int)num_possible_cpus())
			break;
	}
	printk(KERN_INFO "HPET: %d timers in total, %d timers will be used for per-cpu timer\n",
	       num_timers, num_timers_used);
}

// /dev/hpet must not hand out a timer a CPU programs.
static void __init hpet_reserve_msi_timers(struct hpet_data *hd)
{
	if (!hpet_devs)
		return;
	for (unsigned int i = 0; i < hpet_num_timers; i++) {
		struct hpet_dev *hdev = &hpet_devs[i];

		if (!(hdev->flags & HPET_DEV_VALID) || hdev->num >= HPET_MAX_TIMERS)
			continue;
		hd->hd_irq[hdev->num] = hdev->irq;
		hd->hd_state |= 1u << hdev->num;
	}
}

// ---- start-up and shut-down -------------------------------------------------------------------

static void __init hpet_give_up(void)
{
	iounmap(hpet_virt_address);
	hpet_virt_address = NULL;
	hpet_address = 0;
}

// Every enable and interrupt bit off, so that nothing the firmware left running fires before its
// owner programs it; what was there is kept for hpet_disable.
static void __init hpet_quiesce(unsigned int last)
{
	u32 cfg = hpet_readl(HPET_CFG);

	hpet_boot_cfg = (u32 *)kcalloc(last + 2, sizeof(*hpet_boot_cfg), GFP_KERNEL);
	if (hpet_boot_cfg)
		hpet_boot_cfg[0] = cfg;
	else
		pr_warn("HPET initial state will not be saved\n");
	cfg &= ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY);
	hpet_writel(cfg, HPET_CFG);
	if (cfg)
		pr_warn("HPET: Unrecognized bits %#x set in global cfg\n", cfg);

	for (unsigned int i = 0; i <= last; i++) {
		cfg = hpet_readl(HPET_Tn_CFG(i));
		if (hpet_boot_cfg)
			hpet_boot_cfg[i + 1] = cfg;
		cfg &= ~(HPET_TN_ENABLE | HPET_TN_LEVEL | HPET_TN_FSB);
		hpet_writel(cfg, HPET_Tn_CFG(i));
		cfg &= ~(HPET_TN_PERIODIC | HPET_TN_PERIODIC_CAP | HPET_TN_64BIT_CAP | HPET_TN_32BIT |
			 HPET_TN_ROUTE | HPET_TN_FSB | HPET_TN_FSB_CAP);
		if (cfg)
			pr_warn("HPET: Unrecognized bits %#x set in cfg#%u\n", cfg, i);
	}
}

int __init hpet_enable(void)
{
	u32 hpet_period, id;
	unsigned int i, last;

	hpet_table_base();
	if (!is_hpet_capable())
		return 0;

	hpet_virt_address = ioremap_nocache(hpet_address, HPET_MMAP_SIZE);
	if (!hpet_virt_address) {
		hpet_address = 0;
		return 0;
	}

	// A block behind a bridge that is not yet decoding reads as all ones.
	for (i = 0; hpet_readl(HPET_CFG) == 0xFFFFFFFF; i++) {
		if (i == 1000) {
			pr_warn("HPET config register value = 0xFFFFFFFF. Disabling HPET\n");
			goto out_nohpet;
		}
	}

	hpet_period = hpet_readl(HPET_PERIOD);
	if (hpet_period < HPET_MIN_PERIOD || hpet_period > HPET_MAX_PERIOD)
		goto out_nohpet;
	hpet_freq = (unsigned long)(FSEC_PER_SEC / hpet_period);

	id = hpet_readl(HPET_ID);
	if (hpet_verbose)
		hpet_print_config("enable");
	last = (id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT;
	// One timer cannot be both the tick and the RTC's.
	if (!last)
		goto out_nohpet;

	hpet_quiesce(last);
	if (hpet_clocksource_register())
		goto out_nohpet;

	if (id & HPET_ID_LEGSUP) {
		hpet_legacy_clockevent_register();
		return 1;
	}
	return 0;

out_nohpet:
	hpet_give_up();
	return 0;
}

// What the firmware left, so that the next kernel (after a crash, too) finds the block as this
// one did.
void hpet_disable(void)
{
	unsigned int cfg;

	if (!is_hpet_capable() || !hpet_virt_address)
		return;
	if (hpet_boot_cfg) {
		cfg = *hpet_boot_cfg;
	} else {
		cfg = hpet_readl(HPET_CFG) & ~HPET_CFG_LEGACY;
		hpet_legacy_int_enabled = 0;
	}
	hpet_writel(cfg & ~HPET_CFG_ENABLE, HPET_CFG);
	if (!hpet_boot_cfg)
		return;
	unsigned int last = (hpet_readl(HPET_ID) & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT;
	for (unsigned int i = 0; i <= last; i++)
		hpet_writel(hpet_boot_cfg[i + 1], HPET_Tn_CFG(i));
	if (*hpet_boot_cfg & HPET_CFG_ENABLE)
		hpet_writel(*hpet_boot_cfg, HPET_CFG);
}

// Timers 0 and 1 are the tick's and the RTC's for good; the others go to /dev/hpet with the
// line the firmware routed them to.
static void __init hpet_reserve_platform_timers(u32 id)
{
	struct hpet_data hd;
	unsigned int nrtimers = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;

	memset(&hd, 0, sizeof(hd));
	hd.hd_phys_address = hpet_address;
	hd.hd_address = hpet_virt_address;
	hd.hd_nirqs = (unsigned short)nrtimers;
	hd.hd_state = 0x3;
	hd.hd_irq[0] = HPET_LEGACY_8254;
	hd.hd_irq[1] = HPET_LEGACY_RTC;
	for (unsigned int i = 2; i < nrtimers && i < HPET_MAX_TIMERS; i++)
		hd.hd_irq[i] = (hpet_readl(HPET_Tn_CFG(i)) & HPET_TN_ROUTE) >> HPET_TN_ROUTE_SHIFT;
	hpet_reserve_msi_timers(&hd);
	hpet_alloc(&hd);
}

static int __init hpet_late_init(void)
{
	if (boot_hpet_disable)
		return -ENODEV;
	if (!hpet_address) {
		if (!force_hpet_address)
			return -ENODEV;
		hpet_address = force_hpet_address;
		hpet_enable();
	}
	if (!hpet_virt_address)
		return -ENODEV;

	if (hpet_readl(HPET_ID) & HPET_ID_LEGSUP)
		hpet_msi_capability_lookup(2);
	else
		hpet_msi_capability_lookup(0);
	hpet_reserve_platform_timers(hpet_readl(HPET_ID));
	if (hpet_verbose)
		hpet_print_config("late");
	if (!hpet_msi_usable())
		return 0;

	int cpu;

	static struct notifier_block hpet_cpuhp_nb = { .notifier_call = hpet_cpuhp_notify,
						       .priority = -20 };

	cpu_maps_update_begin();
	for_each_online_cpu(cpu)
		hpet_cpuhp_notify(NULL, CPU_ONLINE, (void *)(long)cpu);
	__register_cpu_notifier(&hpet_cpuhp_nb);
	cpu_maps_update_done();
	return 0;
}
fs_initcall(hpet_late_init);

// ---- the RTC's interrupts on timer 1 ----------------------------------------------------------

// Each emulated interrupt reports one interrupt (bits 8 and up) of the kinds in the low byte.
#define RTC_NUM_INTS 1

// Changed by the RTC driver under rtc_lock; read by the timer-1 interrupt.
static struct hpet_rtc_state hpet_rtc;
static unsigned long hpet_default_delta;
static unsigned long hpet_pie_delta;
static u32 hpet_t1_cmp;
static rtc_irq_handler irq_handler;
#define hpet_rtc_flags hpet_rtc.flags

int hpet_register_irq_handler(rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return -ENODEV;
	if (irq_handler)
		return -EBUSY;
	irq_handler = handler;
	return 0;
}

void hpet_unregister_irq_handler(rtc_irq_handler)
{
	if (!is_hpet_enabled())
		return;
	irq_handler = NULL;
	hpet_rtc_flags = 0;
}

// One 1/64 s step of timer 1, from the tick device's conversion (ticks = ns * mult >> shift).
static unsigned long hpet_rtc_default_delta(void)
{
	if (!hpet_default_delta) {
		u64 clc = (u64)hpet_clockevent.mult * NSEC_PER_SEC;

		clc >>= hpet_clockevent.shift + 6;
		hpet_default_delta = (unsigned long)clc;
	}
	return hpet_default_delta;
}

static unsigned long hpet_rtc_step(void)
{
	if (!(hpet_rtc_flags & RTC_PIE) || hpet_rtc.pie_limit)
		return hpet_rtc_default_delta();
	return hpet_pie_delta;
}

int hpet_rtc_timer_init(void)
{
	unsigned long flags, delta;
	unsigned int cfg;

	if (!is_hpet_enabled())
		return 0;
	delta = hpet_rtc_step();
	local_irq_save(flags);
	hpet_t1_cmp = (u32)(hpet_readl(HPET_COUNTER) + delta);
	hpet_writel(hpet_t1_cmp, HPET_Tn_CMP(1));
	cfg = hpet_readl(HPET_Tn_CFG(1));
	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(1));
	local_irq_restore(flags);
	return 1;
}

static void hpet_disable_rtc_channel(void)
{
	hpet_writel(hpet_readl(HPET_Tn_CFG(1)) & ~HPET_TN_ENABLE, HPET_Tn_CFG(1));
}

int hpet_mask_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	hpet_rtc_flags &= ~bit_mask;
	if (!hpet_rtc_flags)
		hpet_disable_rtc_channel();
	return 1;
}

int hpet_set_rtc_irq_bit(unsigned long bit_mask)
{
	unsigned long oldbits = hpet_rtc_flags;

	if (!is_hpet_enabled())
		return 0;
	hpet_rtc_flags |= bit_mask;
	if ((bit_mask & RTC_UIE) && !(oldbits & RTC_UIE))
		hpet_rtc.prev_update_sec = -1;
	if (!oldbits)
		hpet_rtc_timer_init();
	return 1;
}

int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec)
{
	if (!is_hpet_enabled())
		return 0;
	hpet_rtc.alarm.tm_hour = hrs;
	hpet_rtc.alarm.tm_min = min;
	hpet_rtc.alarm.tm_sec = sec;
	return 1;
}

int hpet_set_periodic_freq(unsigned long freq)
{
	if (!is_hpet_enabled() || !freq)
		return 0;
	if (freq <= 64) {
		hpet_rtc.pie_limit = 64 / freq;
	} else {
		u64 clc = (u64)hpet_clockevent.mult * NSEC_PER_SEC;

		clc /= freq;
		clc >>= hpet_clockevent.shift;
		hpet_pie_delta = (unsigned long)clc;
		hpet_rtc.pie_limit = 0;
	}
	return 1;
}

int hpet_rtc_dropped_irq(void)
{
	return is_hpet_enabled();
}

// Whether a comparator value c still lies ahead of the counter value n (32-bit, wrapping).
static bool hpet_cnt_ahead(u32 c, u32 n)
{
	return (s32)(c - n) > 0;
}

static void hpet_rtc_timer_reinit(void)
{
	unsigned long delta;
	int lost_ints = -1;

	if (!hpet_rtc_flags)
		hpet_disable_rtc_channel();
	delta = hpet_rtc_step();
	// A late interrupt (a host that did not run the guest, a long section with interrupts
	// off) still has its comparator behind the counter: step on past it, counting the steps
	// missed, rather than wait a full counter wrap.
	do {
		hpet_t1_cmp += (u32)delta;
		hpet_writel(hpet_t1_cmp, HPET_Tn_CMP(1));
		lost_ints++;
	} while (!hpet_cnt_ahead(hpet_t1_cmp, hpet_readl(HPET_COUNTER)));
	if (lost_ints) {
		if (hpet_rtc_flags & RTC_PIE)
			hpet_rtc.pie_count += (unsigned long)lost_ints;
		pr_warn_ratelimited("hpet1: lost %d rtc interrupts\n", lost_ints);
	}
}

// The clock's time of day, waiting out an update in progress (the chip updates within 2 ms of
// raising the flag; 20 ms leaves no doubt).
static void hpet_rtc_read_time(struct hpet_rtc_time *tm)
{
	unsigned long flags;
	unsigned char ctrl;

	spin_lock_irqsave(&rtc_lock, flags);
	if (CMOS_READ(RTC_FREQ_SELECT) & RTC_UIP) {
		spin_unlock_irqrestore(&rtc_lock, flags);
		mdelay(20);
		spin_lock_irqsave(&rtc_lock, flags);
	}
	tm->tm_sec = CMOS_READ(RTC_SECONDS);
	tm->tm_min = CMOS_READ(RTC_MINUTES);
	tm->tm_hour = CMOS_READ(RTC_HOURS);
	ctrl = CMOS_READ(RTC_CONTROL);
	spin_unlock_irqrestore(&rtc_lock, flags);
	if (!(ctrl & RTC_DM_BINARY)) {
		tm->tm_sec = bcd2bin((unsigned char)tm->tm_sec);
		tm->tm_min = bcd2bin((unsigned char)tm->tm_min);
		tm->tm_hour = bcd2bin((unsigned char)tm->tm_hour);
	}
}

unsigned long hpet_rtc_step_flags(struct hpet_rtc_state *st, const struct hpet_rtc_time *now)
{
	unsigned long f = 0;

	// The first interrupt after update mode came on has no second to compare with.
	if ((st->flags & RTC_UIE) && now->tm_sec != st->prev_update_sec) {
		if (st->prev_update_sec >= 0)
			f = RTC_UF;
		st->prev_update_sec = now->tm_sec;
	}
	if ((st->flags & RTC_PIE) && ++st->pie_count >= st->pie_limit) {
		f |= RTC_PF;
		st->pie_count = 0;
	}
	if ((st->flags & RTC_AIE) && now->tm_sec == st->alarm.tm_sec &&
	    now->tm_min == st->alarm.tm_min && now->tm_hour == st->alarm.tm_hour)
		f |= RTC_AF;
	return f;
}

irqreturn_t hpet_rtc_interrupt(int, void *dev_id)
{
	struct hpet_rtc_time now = {};
	unsigned long flags;

	hpet_rtc_timer_reinit();
	if (hpet_rtc_flags & (RTC_UIE | RTC_AIE))
		hpet_rtc_read_time(&now);
	flags = hpet_rtc_step_flags(&hpet_rtc, &now);
	if (flags && irq_handler)
		irq_handler((int)(flags | RTC_IRQF | (RTC_NUM_INTS << 8)), dev_id);
	return IRQ_HANDLED;
}
