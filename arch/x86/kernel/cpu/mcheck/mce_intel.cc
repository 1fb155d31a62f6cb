// Intel corrected-error interrupts: each bank's interrupt is owned by one CPU, which then stops
// polling it; an interrupt storm sends the CPU back to polling until every CPU's storm passed.
#include "mce-internal.h"
#include <asm/apic.h>
#include <asm/processor.h>
#include <asm/irq_vectors.h>
#include <asm/smp_ops.h>
#include <norvo/cpumask.h>
#include <norvo/jiffies.h>
#include <norvo/printk.h>
#include <norvo/smp.h>
#include <norvo/spinlock.h>

// Spreads ownership of the banks over the CPUs through the enable bit in each bank's CTL2
// register: cmci_discover claims a bank whose bit is clear, and a CPU that finds it set leaves the
// bank alone. A claimed bank moves from mce_poll_banks to mce_banks_owned, which the interrupt
// handler then polls. Each CPU also runs a storm state, from none to active to subsided and back,
// driven by cmci_storm_detect on interrupts and by cmci_intel_adjust_timer on the poll timer.
// cmci_discover_lock covers the changes to CTL2 and to ownership, while cmci_storm_on_cpus counts
// the CPUs whose storm is active.
DEFINE_PER_CPU(mce_banks_t, mce_banks_owned);
DEFINE_PER_CPU(int, cmci_storm_state);
DEFINE_PER_CPU(unsigned, cmci_storm_cnt);
DEFINE_PER_CPU(unsigned long, cmci_time_stamp);
DEFINE_PER_CPU(unsigned, cmci_backoff_cnt);
atomic_t cmci_storm_on_cpus;

// The bank registers are shared by the threads of a core.
static DEFINE_RAW_SPINLOCK(cmci_discover_lock);

#define CMCI_THRESHOLD 1
#define CMCI_POLL_INTERVAL (30 * HZ)
#define CMCI_STORM_INTERVAL (HZ)
#define CMCI_STORM_THRESHOLD 15
#define INITIAL_CHECK_INTERVAL (5 * 60)
#define CMCI_STORM_BACKOFF 300

enum { CMCI_STORM_NONE, CMCI_STORM_ACTIVE, CMCI_STORM_SUBSIDED };

static bool cmci_supported(int *banks)
{
	u64 cap;

	if (mca_cfg.cmci_disabled || mca_cfg.ignore_ce)
		return false;
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return false;
	// The corrected-error interrupt has the local vector table entry with index 6, so a highest
	// index below that means there is none.
	if (!boot_cpu_has(X86_FEATURE_APIC) || mce_hw->maxlvt() < 6)
		return false;
	cap = mce_rdmsrl(MSR_IA32_MCG_CAP);
	*banks = (int)min(cap & 0xff, (u64)MAX_NR_BANKS);
	return !!(cap & MCG_CMCI_P);
}

static inline bool bank_in(mce_banks_t set, int i)
{
	return set & (1u << i);
}

bool mce_intel_cmci_poll(void)
{
	if (__this_cpu_read(cmci_storm_state) == CMCI_STORM_NONE)
		return false;
	// An error found refills the countdown and a quiet poll takes one off. At one poll a second,
	// 300 quiet polls in a row, about five minutes, end a storm.
	if (machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned)))
		__this_cpu_write(cmci_backoff_cnt, CMCI_STORM_BACKOFF);
	else
		__this_cpu_dec(cmci_backoff_cnt);
	return true;
}

void mce_intel_hcpu_update(unsigned long cpu)
{
	// Only an active storm is in the count: a subsided one was already taken off in
	// cmci_intel_adjust_timer.
	if (per_cpu(cmci_storm_state, cpu) == CMCI_STORM_ACTIVE)
		atomic_dec(&cmci_storm_on_cpus);
	per_cpu(cmci_storm_state, cpu) = CMCI_STORM_NONE;
}

static void cmci_toggle_interrupt_mode(bool on)
{
	unsigned long flags;
	u64 val;

	raw_spin_lock_irqsave(&cmci_discover_lock, flags);
	mce_banks_t owned = __this_cpu_read(mce_banks_owned);
	for (int bank = 0; bank < MAX_NR_BANKS; bank++) {
		if (!bank_in(owned, bank))
			continue;
		// Read, changed and written back, so that the bank keeps its threshold. Ownership stays
		// too, which is how the same banks are found again when interrupts are turned back on.
		mce_hw_rdmsr(MSR_IA32_MCx_CTL2(bank), &val);
		if (on)
			val |= MCI_CTL2_CMCI_EN;
		else
			val &= ~MCI_CTL2_CMCI_EN;
		mce_hw_wrmsr(MSR_IA32_MCx_CTL2(bank), val);
	}
	raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);
}

unsigned long cmci_intel_adjust_timer(unsigned long interval)
{
	if (__this_cpu_read(cmci_backoff_cnt) > 0 &&
	    __this_cpu_read(cmci_storm_state) == CMCI_STORM_ACTIVE) {
		mce_notify_irq();
		// While the storm lasts, this short interval stands in for the interrupts that were turned
		// off.
		return CMCI_STORM_INTERVAL;
	}
	switch (__this_cpu_read(cmci_storm_state)) {
	case CMCI_STORM_ACTIVE:
		// This CPU's storm passed; the banks go back to interrupts only when every CPU's did.
		__this_cpu_write(cmci_storm_state, CMCI_STORM_SUBSIDED);
		if (atomic_dec_and_test(&cmci_storm_on_cpus))
			pr_notice("CMCI storm subsided: switching to interrupt mode\n");
		// fall through
	case CMCI_STORM_SUBSIDED:
		// A CPU that subsides while another still storms stays in this state and looks again at
		// its next timer call.
		if (!atomic_read(&cmci_storm_on_cpus)) {
			__this_cpu_write(cmci_storm_state, CMCI_STORM_NONE);
			cmci_toggle_interrupt_mode(true);
			// Errors that came in while the interrupt was off may have raised none, so the owned
			// banks are polled once.
			cmci_recheck();
		}
		return CMCI_POLL_INTERVAL;
	default:
		return interval;
	}
}

static bool cmci_storm_detect(void)
{
	unsigned int cnt = __this_cpu_read(cmci_storm_cnt);
	unsigned long ts = __this_cpu_read(cmci_time_stamp);
	unsigned long now = jiffies;
	int r;

	// The timer already polls the owned banks in both other states, so the handler has nothing to
	// do.
	if (__this_cpu_read(cmci_storm_state) != CMCI_STORM_NONE)
		return true;
	// The window starts at its first interrupt and does not slide. Sixteen interrupts within one
	// second count from 1 to 16, and the sixteenth exceeds the threshold of 15; one that comes
	// later than that second starts again at 1.
	if (time_before_eq(now, ts + CMCI_STORM_INTERVAL)) {
		cnt++;
	} else {
		cnt = 1;
		__this_cpu_write(cmci_time_stamp, now);
	}
	__this_cpu_write(cmci_storm_cnt, cnt);
	if (cnt <= CMCI_STORM_THRESHOLD)
		return false;
	cmci_toggle_interrupt_mode(false);
	__this_cpu_write(cmci_storm_state, CMCI_STORM_ACTIVE);
	r = atomic_add_return(1, &cmci_storm_on_cpus);
	mce_timer_kick(CMCI_STORM_INTERVAL);
	__this_cpu_write(cmci_backoff_cnt, CMCI_STORM_BACKOFF);
	// Only the CPU that takes the count from 0 to 1 prints, so storms that overlap are announced
	// once.
	if (r == 1)
		pr_notice("CMCI storm detected: switching to poll mode\n");
	return true;
}

// The corrected-error interrupt: the owned banks are polled, unless they are polled anyway.
void intel_threshold_interrupt(void)
{
	if (cmci_storm_detect())
		return;
	machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned));
	mce_notify_irq();
}

// Claims for this CPU each bank that no CPU has taken yet. The lock makes the test of the enable
// bit and its setting one step, so two CPUs running this together cannot both claim a bank. Banks
// already owned are skipped, which makes a repeated call harmless to them.
static void cmci_discover(int banks)
{
	mce_banks_t *owned = this_cpu_ptr(&mce_banks_owned);
	unsigned long flags;
	int i;
	bool bios_wrong_thresh = false;

	raw_spin_lock_irqsave(&cmci_discover_lock, flags);
	for (i = 0; i < banks; i++) {
		u64 val;
		bool bios_zero_thresh = false;

		if (bank_in(*owned, i))
			continue;
		// Firmware handles this bank's corrected errors.
		if (bank_in(mce_banks_ce_disabled, i))
			continue;
		mce_hw_rdmsr(MSR_IA32_MCx_CTL2(i), &val);
		// Another CPU already owns the bank: it is neither polled nor interrupting here.
		if (val & MCI_CTL2_CMCI_EN) {
			*owned &= ~(1u << i);
			*this_cpu_ptr(&mce_poll_banks) &= ~(1u << i);
			continue;
		}
		// Without the boot option, whatever threshold firmware left is replaced by 1, an interrupt
		// for every corrected error; with it, a threshold that is not zero is kept.
		if (!mca_cfg.bios_cmci_threshold) {
			val &= ~MCI_CTL2_CMCI_THRESHOLD_MASK;
			val |= CMCI_THRESHOLD;
		} else if (!(val & MCI_CTL2_CMCI_THRESHOLD_MASK)) {
			// Firmware gave no threshold: the bank would interrupt on nothing.
			bios_zero_thresh = true;
			val |= CMCI_THRESHOLD;
		}
		val |= MCI_CTL2_CMCI_EN;
		mce_hw_wrmsr(MSR_IA32_MCx_CTL2(i), val);
		// Read back because the enable bit stays set only in a bank that supports the interrupt;
		// any other remains with the poll timer.
		mce_hw_rdmsr(MSR_IA32_MCx_CTL2(i), &val);
		if (val & MCI_CTL2_CMCI_EN) {
			*owned |= 1u << i;
			*this_cpu_ptr(&mce_poll_banks) &= ~(1u << i);
			if (mca_cfg.bios_cmci_threshold && bios_zero_thresh &&
			    (val & MCI_CTL2_CMCI_THRESHOLD_MASK))
				bios_wrong_thresh = true;
		} else {
			WARN_ON(!bank_in(*this_cpu_ptr(&mce_poll_banks), i));
		}
	}
	raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);
	// Printed after the lock is released, and once only, however many CPUs come through here.
	if (mca_cfg.bios_cmci_threshold && bios_wrong_thresh) {
		static bool told;
		if (!told) {
			told = true;
			pr_info("bios_cmci_threshold: Some banks do not have valid thresholds set\n");
			pr_info("bios_cmci_threshold: Make sure your BIOS supports this boot option\n");
		}
	}
}

void cmci_recheck(void)
{
	unsigned long flags;
	int banks;

	if (!mce_available(this_cpu_ptr(&cpu_info)) || !cmci_supported(&banks))
		return;
	// With interrupts off, the threshold handler cannot poll the same banks on this CPU in the
	// middle of this poll.
	local_irq_save(flags);
	machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned));
	local_irq_restore(flags);
}

// The caller holds cmci_discover_lock. A bank this CPU does not own is left untouched, since its
// enable bit is another CPU's claim.
static void __cmci_disable_bank(int bank)
{
	u64 val;

	if (!bank_in(__this_cpu_read(mce_banks_owned), bank))
		return;
	mce_hw_rdmsr(MSR_IA32_MCx_CTL2(bank), &val);
	val &= ~MCI_CTL2_CMCI_EN;
	mce_hw_wrmsr(MSR_IA32_MCx_CTL2(bank), val);
	*this_cpu_ptr(&mce_banks_owned) &= ~(1u << bank);
}

// Gives up all of this CPU's banks. Their enable bits are then clear, so a later cmci_discover on
// another CPU can claim them.
void cmci_clear(void)
{
	unsigned long flags;
	int i, banks;

	if (!cmci_supported(&banks))
		return;
	raw_spin_lock_irqsave(&cmci_discover_lock, flags);
	for (i = 0; i < banks; i++)
		__cmci_disable_bank(i);
	raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);
}

static void cmci_rediscover_work_func(void *)
{
	int banks;

	if (cmci_supported(&banks))
		cmci_discover(banks);
}

void cmci_rediscover(void)
{
	int banks;

	if (!cmci_supported(&banks))
		return;
	// Every online CPU tries and the first to take the lock gets the free banks; the last argument
	// makes the call wait until all have finished.
	on_each_cpu(cmci_rediscover_work_func, NULL, 1);
}

// Claims free banks for the calling CPU alone, where cmci_rediscover asks them all.
void cmci_reenable(void)
{
	int banks;

	if (cmci_supported(&banks))
		cmci_discover(banks);
}

void cmci_disable_bank(int bank)
{
	int banks;
	unsigned long flags;

	if (!cmci_supported(&banks))
		return;
	raw_spin_lock_irqsave(&cmci_discover_lock, flags);
	__cmci_disable_bank(bank);
	raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);
}

static void intel_init_cmci(void)
{
	int banks;

	if (!cmci_supported(&banks))
		return;
	// The handler is set before any bank can interrupt, and the APIC entry is programmed after the
	// banks are claimed. The closing recheck collects errors that arrived before the entry was
	// ready.
	mce_threshold_vector = intel_threshold_interrupt;
	cmci_discover(banks);
	mce_hw_apic_write(APIC_LVTCMCI, THRESHOLD_APIC_VECTOR | APIC_DM_FIXED);
	cmci_recheck();
}

void mce_intel_feature_init(struct cpuinfo_x86 *c)
{
	intel_init_thermal(c);
	intel_init_cmci();
}
