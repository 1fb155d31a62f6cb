// The machine-check core: the lock-free record log behind /dev/mcelog, the per-CPU poll of the
// banks for corrected errors, the exception handler with its rendezvous of all CPUs, the panic
// path, the sysfs and debugfs controls and the boot options.
#include "mce-internal.h"
#include <norvo/memory-failure.h>
#include <asm/apic.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/smp_ops.h>
#include <asm/tsc.h>
#include <asm/traps.h>
#include <norvo/capability.h>
#include <norvo/cmdline.h>
#include <norvo/console.h>
#include <norvo/cpu.h>
#include <norvo/ctype.h>
#include <norvo/debugfs.h>
#include <norvo/delay.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/irq_work.h>
#include <norvo/kallsyms.h>
#include <norvo/kstrtox.h>
#include <norvo/miscdevice.h>
#include <norvo/mutex.h>
#include <norvo/nmi.h>
#include <norvo/notifier.h>
#include <norvo/panic.h>
#include <norvo/poll.h>
#include <norvo/printk.h>
#include <norvo/ratelimit.h>
#include <norvo/rcupdate.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/string.h>
#include <norvo/syscore_ops.h>
#include <norvo/timekeeping.h>
#include <norvo/timer.h>
#include <norvo/uaccess.h>
#include <norvo/umh.h>
#include <norvo/wait.h>
#include <norvo/workqueue.h>

#define CREATE_TRACE_POINTS
#include <trace/events/mce.h>

#undef pr_fmt
#define pr_fmt(fmt) "mce: " fmt
#ifndef X86_CR4_MCE
#define X86_CR4_MCE 0x00000040
#endif
#define HW_ERR "[Hardware Error]: "

#define SIGBUS 7

// Serialises readers of the character device: each read copies the log out and then resets its
// index, so two at once could hand out or wipe the same slots.
static DEFINE_MUTEX(mce_chrdev_read_mutex);

// The value -1 marks settings nobody has chosen yet; __mcheck_cpu_apply_quirks() replaces a
// negative monarch_timeout, and on some older processors a negative bootlog. A bootlog left at -1
// is non-zero and so counts as logging on. tolerant grades the reaction: up to 1 a rendezvous
// timeout panics, below 3 a fatal error panics, and from 3 on neither does.
struct mca_config mca_cfg = {
	.dont_log_ce = false,
	.cmci_disabled = false,
	.ignore_ce = false,
	.disabled = false,
	.ser = false,
	.bios_cmci_threshold = false,
	.banks = 0,
	.bootlog = -1,
	.tolerant = 1,
	.monarch_timeout = -1,
	.panic_timeout = 0,
	.rip_msr = 0,
};
struct mce_vendor_flags mce_flags;

// next is the first slot not yet reserved. A writer reserves by moving it up by one with
// compare-and-swap and publishes the slot through its finished flag; readers swap next back to 0
// once they have caught up with it.
struct mce_log mcelog = {
	.signature = { 'M', 'A', 'C', 'H', 'I', 'N', 'E', 'C', 'H', 'E', 'C', 'K' },
	.len = MCE_LOG_LEN,
	.next = 0,
	.flags = 0,
	.recordlen = sizeof(struct mce),
	.entry = {},
};

// One array for the whole machine, allocated by the first CPU that runs __mcheck_cpu_cap_init()
// and sized by its bank count. The control values are therefore common to the CPUs, although each
// CPU writes them into its own registers.
struct mce_bank *mce_banks;
mce_banks_t mce_banks_ce_disabled;
// Bit 0 is raised by mce_log() and taken down by mce_notify_irq(), so several records logged
// between two notifications cause one wake-up.
unsigned long mce_need_notify;
// A value of 0 keeps mce_start_timer() from arming the poll.
int check_interval = 5 * 60;   // seconds
// Non-zero turns mce_panic() into a report that returns to its caller, so code after a call to it
// does run in this mode.
u64 fake_panic;
// Path of a user program started when records were logged; an empty string means none. The
// argument vector below points into this buffer, so a new path written through sysfs needs no
// other update.
char mce_helper[128];
static char *mce_helper_argv[2] = { mce_helper, NULL };

static DECLARE_WAIT_QUEUE_HEAD(mce_chrdev_wait);
static ATOMIC_NOTIFIER_HEAD(x86_mce_decoder_chain);

// Once set, reads go straight to the in-memory log. It is set when the persistent store has no
// more records or gives an error, and mce_read_apei_reset() opens the store again.
static int mce_apei_read_done;
static ssize_t (*mce_write)(struct file *filp, const char __user *ubuf, size_t usize,
			    loff_t *off);

// One bit per bank, all set at the start, so each CPU polls every bank until bits are taken out,
// as __mce_disable_bank() does.
DEFINE_PER_CPU(mce_banks_t, mce_poll_banks) = ~0u;
// While finished is non-zero in this record, mce_rdmsrl() and mce_wrmsrl() on this CPU work on it
// and leave the hardware alone.
DEFINE_PER_CPU(struct mce, injectm);
DEFINE_PER_CPU(struct device *, mce_device);
// Current distance between polls in jiffies; mce_timer_fn() halves or doubles it as errors come
// and go.
DEFINE_PER_CPU(unsigned long, mce_next_interval);
DEFINE_PER_CPU(unsigned, mce_exception_count);
DEFINE_PER_CPU(unsigned, mce_poll_count);
// The gravest error each CPU met in the running exception. The owner fills it in
// do_machine_check(), and the first CPU to arrive compares and then wipes all of them in
// mce_reign().
static DEFINE_PER_CPU(struct mce, mces_seen);
static DEFINE_PER_CPU(struct timer_list, mce_timer);
static DEFINE_PER_CPU(struct work_struct, mce_work);
static DEFINE_PER_CPU(struct irq_work, mce_irq_work);

static void (*quirk_no_way_out)(int bank, struct mce *m, struct pt_regs *regs);

// ---- register access ---------------------------------------------------------------------------

static int hw_rdmsr(u32 msr, u64 *v)
{
	return rdmsrl_safe(msr, v);
}

static int hw_wrmsr(u32 msr, u64 v)
{
	return wrmsr_safe(msr, (u32)v, (u32)(v >> 32));
}

static u32 hw_apic_read(u32 reg)
{
	return apic_read(reg);
}

static void hw_apic_write(u32 reg, u32 v)
{
	apic_write(reg, v);
}

static int hw_maxlvt(void)
{
	return lapic_get_maxlvt();
}

static int hw_setup_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	return setup_APIC_eilvt(offset, vector, msg_type, mask);
}

static const struct mce_hw_ops mce_hw_default = {
	.read_msr = hw_rdmsr,
	.write_msr = hw_wrmsr,
	.apic_read = hw_apic_read,
	.apic_write = hw_apic_write,
	.maxlvt = hw_maxlvt,
	.setup_eilvt = hw_setup_eilvt,
};
// The mce_hw_* wrappers below go through this pointer, so pointing it at another table redirects
// register access for the whole machine-check code. Reads of the time stamp counter, CPUID and CR4
// do not pass through it.
const struct mce_hw_ops *mce_hw = &mce_hw_default;

// Non-zero means the read failed. The value is zeroed first so that a caller ignoring the result
// does not work on an uninitialised variable.
int mce_hw_rdmsr(u32 msr, u64 *v)
{
	*v = 0;
	return mce_hw->read_msr(msr, v);
}

void mce_hw_wrmsr(u32 msr, u64 v)
{
	mce_hw->write_msr(msr, v);
}

u32 mce_hw_apic_read(u32 reg)
{
	return mce_hw->apic_read(reg);
}

void mce_hw_apic_write(u32 reg, u32 v)
{
	mce_hw->apic_write(reg, v);
}

// The injected record stands for the bank that it names while it is pending.
static u64 *msr_to_offset(u32 msr)
{
	struct mce *m = this_cpu_ptr(&injectm);
	unsigned bank = m->bank;

	// rip_msr is 0 on processors without that register; the second test keeps a request for
	// register 0 from matching it.
	if (msr == mca_cfg.rip_msr && msr)
		return &m->ip;
	if (msr == MSR_IA32_MCx_STATUS(bank))
		return &m->status;
	if (msr == MSR_IA32_MCx_ADDR(bank))
		return &m->addr;
	if (msr == MSR_IA32_MCx_MISC(bank))
		return &m->misc;
	if (msr == MSR_IA32_MCG_STATUS)
		return &m->mcgstatus;
	return NULL;
}

// Never fails towards the caller: an unreadable register gives 0, which for a status register
// means no valid error. During injection a register the record does not model also reads as 0.
u64 mce_rdmsrl(u32 msr)
{
	// Shared by all registers and CPUs, so the log gets one warning in total and a poll repeated
	// for ever cannot flood it.
	static bool warned;
	u64 v;

	if (READ_ONCE(this_cpu_ptr(&injectm)->finished)) {
		u64 *p = msr_to_offset(msr);
		return p ? *p : 0;
	}
	if (mce_hw_rdmsr(msr, &v)) {
		if (!warned) {
			warned = true;
			pr_warn("Unable to read msr %d!\n", (int)msr);
		}
		return 0;
	}
	return v;
}

// During injection the write lands in the record or is dropped, so clearing a bank's status there
// makes the injected error vanish just as a real one would.
void mce_wrmsrl(u32 msr, u64 v)
{
	if (READ_ONCE(this_cpu_ptr(&injectm)->finished)) {
		u64 *p = msr_to_offset(msr);
		if (p)
			*p = v;
		return;
	}
	mce_hw_wrmsr(msr, v);
}

// ---- records and the log -----------------------------------------------------------------------

void mce_setup(struct mce *m)
{
	unsigned cpu = smp_processor_id();

	memset(m, 0, sizeof(*m));
	// Cut to eight bits: CPU 300 is stored here as 44. extcpu, which print_mce() shows, keeps the
	// full number.
	m->cpu = (u8)cpu;
	m->extcpu = cpu;
	m->tsc = rdtsc();
	m->time = (u64)ktime_get_real_seconds();
	m->cpuvendor = boot_cpu_data.x86_vendor;
	m->cpuid = cpuid_eax(1);
	m->socketid = cpu_data(cpu).phys_proc_id;
	m->apicid = cpu_data(cpu).initial_apicid;
	m->mcgcap = mce_rdmsrl(MSR_IA32_MCG_CAP);
}

// Called from exception context as well as from the poll, so it takes no lock on the log: a slot
// is reserved by compare-and-swap, filled, and then marked finished. The decoders run before a
// slot is sought and thus see the record even when the log is full; in that case the newest record
// is the one dropped, and the overflow flag tells the reader.
void mce_log(struct mce *mce)
{
	unsigned next, entry;

	atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, mce);
	trace_mce_record(mce);

	// The whole record is copied into the slot below, this flag included. Left at 1 from an
	// earlier call, it would mark the slot complete while the copy is still under way.
	mce->finished = 0;
	smp_wmb();
	for (;;) {
		entry = READ_ONCE(mcelog.next);
		for (;;) {
			// Slots below next still being copied out by a reader are passed over.
			if (entry >= MCE_LOG_LEN) {
				set_bit(MCE_OVERFLOW, (unsigned long *)&mcelog.flags);
				return;
			}
			if (READ_ONCE(mcelog.entry[entry].finished)) {
				entry++;
				continue;
			}
			break;
		}
		smp_rmb();
		next = entry + 1;
		// Another CPU, or an exception on this one, may have taken the slot since next was read.
		// The swap then fails and the search starts again from the new value.
		if (__sync_bool_compare_and_swap(&mcelog.next, entry, next))
			break;
	}
	memcpy(&mcelog.entry[entry], mce, sizeof(*mce));
	// The contents must be visible before the flag. Readers wait for finished and follow it with a
	// read barrier, which pairs with this one.
	smp_wmb();
	WRITE_ONCE(mcelog.entry[entry].finished, 1);
	smp_wmb();
	// The caller's copy gets the flag too, making it byte for byte the same as the slot.
	// mce_panic() relies on that when it uses memcmp to avoid printing the final record twice.
	mce->finished = 1;
	// Reached only when the record was stored; an overflowing one wakes nobody.
	set_bit(0, &mce_need_notify);
}

// Thermal events have no bank of their own, so they travel through the log under the pseudo bank
// number MCE_THERMAL_BANK.
void mce_log_therm_throt_event(u64 status)
{
	struct mce m;

	mce_setup(&m);
	m.bank = MCE_THERMAL_BANK;
	m.status = status;
	mce_log(&m);
}

// Walks the log as a reader does, handing each slot to fn; a slot still being written is
// waited for (wait_ticks per try, tries at most) and, when it stays unfinished, passed to
// skip. Empties the walked slots.
static void mce_drain_log(void (*fn)(struct mce *m), bool report_stuck)
{
	unsigned next, i, prev = 0;

	next = READ_ONCE(mcelog.next);
	do {
		for (i = prev; i < next; i++) {
			unsigned long start = jiffies;
			int retries = 0;
			struct mce *m = &mcelog.entry[i];

			while (!READ_ONCE(m->finished)) {
				// Each try lasts two ticks and the fourth one gives up, so a writer that never
				// finishes holds the walk for about eight ticks per slot.
				if (time_after_eq(jiffies, start + 2)) {
					if (++retries >= 4) {
						if (report_stuck)
							pr_err("skipping error being logged currently!\n");
						break;
					}
					start = jiffies;
				}
				cpu_relax();
			}
			smp_rmb();
			fn(m);
		}
		// The slots must be zero before next returns to 0, because from then on writers reserve
		// them again and look at their finished flags.
		memset(mcelog.entry + prev, 0, (next - prev) * sizeof(struct mce));
		prev = next;
		// Succeeds only if nothing was added meanwhile. With 3 records walked and a fourth just
		// logged, the swap finds 4 instead of 3 and changes nothing; the loop then handles slot 3
		// and tries again with 4.
		next = __sync_val_compare_and_swap(&mcelog.next, prev, 0);
	} while (next != prev);
}

static void mce_decode_one(struct mce *m)
{
	atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, m);
}

// The new decoder is added first and the log replayed afterwards, so errors logged before it was
// registered still reach it. The replay runs the whole chain, so decoders already registered see
// those records again, and the replayed records leave the log.
void mce_register_decode_chain(struct notifier_block *nb)
{
	atomic_notifier_chain_register(&x86_mce_decoder_chain, nb);
	mce_drain_log(mce_decode_one, true);
}
EXPORT_SYMBOL_GPL(mce_register_decode_chain);

void mce_unregister_decode_chain(struct notifier_block *nb)
{
	atomic_notifier_chain_unregister(&x86_mce_decoder_chain, nb);
}
EXPORT_SYMBOL_GPL(mce_unregister_decode_chain);

// ---- printing and panicking --------------------------------------------------------------------

void print_mce(struct mce *m)
{
	// The hint at the end appears at most 10 times in 5 seconds; the error lines themselves are
	// not limited.
	static DEFINE_RATELIMIT_STATE(mce_ascii_rs, 5 * HZ, 10);
	int ret;

	pr_emerg(HW_ERR "CPU %d: Machine Check Exception: %Lx Bank %d: %016Lx\n", (int)m->extcpu,
		 (unsigned long long)m->mcgstatus, (int)m->bank, (unsigned long long)m->status);
	if (m->ip) {
		char sym[KSYM_SYMBOL_LEN] = "";

		// A symbol is looked up only for an address taken in kernel mode; a user address would
		// have no meaning in the kernel's symbol table.
		if (m->cs == __KERNEL_CS)
			sprint_symbol(sym, (unsigned long)m->ip);
		pr_emerg(HW_ERR "RIP%s %02x:<%016Lx> %s%s%s\n",
			 !(m->mcgstatus & MCG_STATUS_EIPV) ? " !INEXACT!" : "", m->cs,
			 (unsigned long long)m->ip, sym[0] ? "{" : "", sym, sym[0] ? "}" : "");
	}
	{
		// Large enough for all three parts: 21 characters for TSC with 16 digits and 22 each for
		// ADDR and MISC make 65.
		char line[96];
		int n = snprintf(line, sizeof(line), "TSC %llx ", (unsigned long long)m->tsc);
		if (m->addr)
			n += snprintf(line + n, sizeof(line) - n, "ADDR %llx ",
				      (unsigned long long)m->addr);
		if (m->misc)
			snprintf(line + n, sizeof(line) - n, "MISC %llx ",
				 (unsigned long long)m->misc);
		pr_emerg(HW_ERR "%s\n", line);
	}
	pr_emerg(HW_ERR "PROCESSOR %u:%x TIME %llu SOCKET %u APIC %x microcode %x\n",
		 (unsigned)m->cpuvendor, m->cpuid, (unsigned long long)m->time, m->socketid,
		 m->apicid, m->extcpu < (u32)nr_cpu_ids ? cpu_data(m->extcpu).microcode : 0u);

	// A decoder that returns NOTIFY_STOP has explained the error itself, so the hint to run an
	// external tool is left out.
	ret = atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, m);
	if (ret == NOTIFY_STOP)
		return;
	if (__ratelimit(&mce_ascii_rs))
		pr_emerg(HW_ERR "Run the above through 'mcelog --ascii'\n");
}

static atomic_t mce_panicked;
atomic_t mce_fake_panicked;
static int cpu_missing;

// Entered by a CPU that finds another one already panicking. Interrupts are turned on so that the
// panicking CPU can stop this one; if nothing has happened after 5,000,000 steps of one
// microsecond, about 5 seconds, this CPU panics in its place.
static void wait_for_panic(void)
{
	long timeout = 5 * USEC_PER_SEC;

	preempt_disable();
	local_irq_enable();
	while (timeout-- > 0)
		udelay(1);
	if (panic_timeout == 0)
		panic_timeout = mca_cfg.panic_timeout;
	panic("Panicing machine check CPU died");
}

// Prints the logged records and final, and copies each to the persistent store. exp is an optional
// explanation and final may be NULL. With fake_panic set it returns, and a second fake panic stays
// silent until mce_reset() clears the counter.
void mce_panic(const char *msg, struct mce *final, const char *exp)
{
	bool store = true;   // until a write to the persistent store fails
	int i;

	if (!fake_panic) {
		// Only one CPU prints and panics; the others wait for it.
		if (atomic_inc_return(&mce_panicked) > 1)
			wait_for_panic();
		barrier();
		bust_spinlocks(1);
		// The exception may have stopped this CPU inside the console's own output.
		console_break_lock();
		console_verbose();
	} else {
		if (atomic_inc_return(&mce_fake_panicked) > 1)
			return;
	}
	// Corrected records first, so that the uncorrected ones stay on the screen.
	for (i = 0; i < MCE_LOG_LEN; i++) {
		struct mce *m = &mcelog.entry[i];
		if (!(m->status & MCI_STATUS_VAL))
			continue;
		if (!(m->status & MCI_STATUS_UC)) {
			print_mce(m);
			// After the first failed write store is false and the short circuit skips the
			// remaining ones, while printing goes on.
			store = store && !apei_write_mce(m);
		}
	}
	for (i = 0; i < MCE_LOG_LEN; i++) {
		struct mce *m = &mcelog.entry[i];
		if (!(m->status & MCI_STATUS_VAL))
			continue;
		if (!(m->status & MCI_STATUS_UC))
			continue;
		// final usually sits in the log as well; it is held back here so that it comes out last,
		// closest to the panic message.
		if (!final || memcmp(m, final, sizeof(struct mce))) {
			print_mce(m);
			store = store && !apei_write_mce(m);
		}
	}
	if (final) {
		print_mce(final);
		store = store && !apei_write_mce(final);
	}
	if (cpu_missing)
		pr_emerg(HW_ERR "Some CPUs didn't answer in synchronization\n");
	if (exp)
		pr_emerg(HW_ERR "Machine check: %s\n", exp);
	if (!fake_panic) {
		// An administrator's own reboot delay wins; the machine-check default fills in only when
		// none is set.
		if (panic_timeout == 0)
			panic_timeout = mca_cfg.panic_timeout;
		panic("%s", msg);
	} else
		pr_emerg(HW_ERR "Fake kernel panic: %s\n", msg);
}

// ---- deferred recovery -------------------------------------------------------------------------

// Frames to recover, filled in exception context and drained by the CPU's work item. One slot
// stays free to tell a full ring from an empty one.
#define MCE_RING_SIZE 16
struct mce_ring {
	unsigned short start;
	unsigned short end;
	unsigned long ring[MCE_RING_SIZE];
};
static DEFINE_PER_CPU(struct mce_ring, mce_ring);

static bool mce_ring_empty(void)
{
	struct mce_ring *r = this_cpu_ptr(&mce_ring);
	return r->start == r->end;
}

// Works on the current CPU's ring, so the caller must have preemption off. False means the ring is
// empty and leaves the output untouched.
bool mce_ring_get(unsigned long *pfn)
{
	struct mce_ring *r = this_cpu_ptr(&mce_ring);

	if (r->start == r->end)
		return false;
	*pfn = r->ring[r->start];
	r->start = (unsigned short)((r->start + 1) % MCE_RING_SIZE);
	return true;
}

// Returns -1 when full and drops the frame. With start at 0 and end at 15 the next index would be
// 0, equal to start, so 15 frames are the most that 16 slots hold.
int mce_ring_add(unsigned long pfn)
{
	struct mce_ring *r = this_cpu_ptr(&mce_ring);
	unsigned next = (r->end + 1) % MCE_RING_SIZE;

	if (next == r->start)
		return -1;
	r->ring[r->end] = pfn;
	// A machine check can interrupt the code that drains this ring. The frame number is written
	// before end moves, so that no slot is counted before it is filled.
	wmb();
	r->end = (unsigned short)next;
	return 0;
}

// A suite that fakes machine checks watches the calls here instead, so that its made-up frames
// are never taken out of use.
unsigned long (*memory_failure_hook)(unsigned long pfn, int vector, int flags);

// All memory recovery goes through here, from the work item and from the exception's own path, so
// a single hook catches both. A negative result means the page was not recovered.
int mce_memory_failure(unsigned long pfn, int vector, int flags)
{
	if (memory_failure_hook)
		return (int)memory_failure_hook(pfn, vector, flags);
	return memory_failure(pfn, vector, flags);
}

static void mce_process_work(struct work_struct *)
{
	unsigned long pfn;

	preempt_disable();
	while (mce_ring_get(&pfn)) {
		// Taking a page out of use may sleep, so preemption is off just for the access to the
		// ring.
		preempt_enable();
		mce_memory_failure(pfn, 18, 0);
		preempt_disable();
	}
	preempt_enable();
}

void mce_schedule_work(void)
{
	// Reads this CPU's ring and queues this CPU's work item, so it has to be called on the CPU
	// that added the frames.
	if (!mce_ring_empty())
		schedule_work(this_cpu_ptr(&mce_work));
}

static void mce_irq_work_cb(struct irq_work *)
{
	mce_notify_irq();
	mce_schedule_work();
}

// Wake-ups and work queueing take locks. If the interrupted code had interrupts on, it held none
// of the interrupt-disabling ones and the calls can be made at once. Otherwise they could deadlock
// against it, and the irq_work runs them after interrupts are back on.
static void mce_report_event(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF) {
		mce_notify_irq();
		mce_schedule_work();
		return;
	}
	irq_work_queue(this_cpu_ptr(&mce_irq_work));
}

// ---- polling -----------------------------------------------------------------------------------

// Memory errors are recognised only on Intel processors.
static bool memory_error(struct mce *m)
{
	u16 code = (u16)(m->status & 0xffff);

	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return false;
	// Each mask leaves bit 12 out, so that bit does not influence the match. For example, code
	// 0x109f masked with 0xef80 gives 0x80 and passes the first test.
	return (code & 0xef80) == 0x80 || (code & 0xef00) == 0x100 || (code & 0xeffc) == 0xc;
}

static void mce_read_aux(struct mce *m, int i)
{
	if (m->status & MCI_STATUS_MISCV)
		m->misc = mce_rdmsrl(MSR_IA32_MCx_MISC(i));
	if (m->status & MCI_STATUS_ADDRV) {
		m->addr = mce_rdmsrl(MSR_IA32_MCx_ADDR(i));
		// With recovery support the address is only good down to MISC's granularity.
		if (mca_cfg.ser && (m->status & MCI_STATUS_MISCV)) {
			u8 shift = (u8)MCI_MISC_ADDR_LSB(m->misc);
			if (shift < 64) {
				// Shifting down and up again zeroes the bits below the reported granularity: with
				// a shift of 12, 0x12345678 becomes 0x12345000.
				m->addr >>= shift;
				m->addr <<= shift;
			}
		}
	}
}

// Reads the banks selected in b on the current CPU, logs what it finds and clears each bank it has
// handled. Banks whose control value is 0 are passed over. The result tells that something was
// handed to mce_log(), even if the log was full at that moment.
bool machine_check_poll(enum mcp_flags flags, mce_banks_t *b)
{
	bool error_logged = false;
	struct mce m;
	int i;

	u64 tsc;

	this_cpu_inc(mce_poll_count);
	mce_setup(&m);
	tsc = m.tsc;
	m.mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
	for (i = 0; i < mca_cfg.banks; i++) {
		int severity;

		if (!mce_banks[i].ctl || !(*b & (1u << i)))
			continue;
		m.misc = 0;
		m.addr = 0;
		m.bank = (u8)i;
		// Without MCP_TIMESTAMP the record carries a time stamp of 0. The poll at CPU start does
		// not pass that flag, since errors found there may have happened long before.
		m.tsc = 0;

		barrier();
		m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
		if (!(m.status & MCI_STATUS_VAL))
			continue;
		// Uncorrected errors are the exception handler's, unless asked for.
		if (!(flags & MCP_UC) &&
		    (m.status & (mca_cfg.ser ? MCI_STATUS_S : MCI_STATUS_UC)))
			continue;
		mce_read_aux(&m, i);
		if (flags & MCP_TIMESTAMP)
			m.tsc = tsc;
		severity = mce_severity(&m, mca_cfg.tolerant, NULL, false);
		// A deferred error has not been consumed yet, so the page can be dealt with later by the
		// work item instead of in an exception. Without a valid address there is no page to act
		// on.
		if (severity == MCE_DEFERRED_SEVERITY && memory_error(&m) &&
		    (m.status & MCI_STATUS_ADDRV)) {
			mce_ring_add((unsigned long)(m.addr >> PAGE_SHIFT));
			mce_schedule_work();
		}
		if (!(flags & MCP_DONTLOG) && !mca_cfg.dont_log_ce) {
			mce_log(&m);
			error_logged = true;
		}
		// Cleared after the record has been made, as the bank holds the sole copy until then.
		// Banks skipped above keep their status for the exception handler.
		mce_wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
	}
	sync_core();
	return error_logged;
}
EXPORT_SYMBOL_GPL(machine_check_poll);

// ---- the exception -----------------------------------------------------------------------------

static atomic_t global_nwo;
static atomic_t mce_callin;
static atomic_t mce_executing;

// A quick first look at all banks before the CPUs meet. It notes in validp which ones hold an
// error and returns 1 if any is fatal; when several are, the message of the last one stays. The
// vendor quirk runs before grading because it may correct the record's instruction pointer and
// status flags.
static int mce_no_way_out(struct mce *m, char **msg, unsigned long *validp, struct pt_regs *regs)
{
	int i, ret = 0;

	for (i = 0; i < mca_cfg.banks; i++) {
		char *tmp = NULL;

		m->status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
		if (m->status & MCI_STATUS_VAL) {
			__set_bit(i, validp);
			if (quirk_no_way_out)
				quirk_no_way_out(i, m, regs);
		}
		if (mce_severity(m, mca_cfg.tolerant, &tmp, true) >= MCE_PANIC_SEVERITY) {
			*msg = tmp;
			ret = 1;
		}
	}
	return ret;
}

// A rendezvous wait ran out: with a low tolerance the machine stops; otherwise the CPU goes on
// alone and the missing CPUs are reported.
static int mce_timed_out(u64 *t, const char *msg)
{
	rmb();
	if (atomic_read(&mce_panicked))
		wait_for_panic();
	if (!mca_cfg.monarch_timeout)
		goto out;
	if ((s64)*t < 100) {
		if (mca_cfg.tolerant <= 1)
			mce_panic(msg, NULL, NULL);
		cpu_missing = 1;
		return 1;
	}
	*t -= 100;
out:
	// The waits run with interrupts off and may last long enough for the watchdog to report a
	// lockup.
	touch_nmi_watchdog();
	return 0;
}

// Gathers all online CPUs and then lets them through one by one. Returns the arrival number, 1
// being the CPU that later judges for all, or -1 when there is no rendezvous or it timed out. On
// success no_way_out becomes the verdict of all CPUs together.
static int mce_start(int *no_way_out)
{
	int order;
	int cpus = (int)num_online_cpus();
	u64 timeout = (u64)mca_cfg.monarch_timeout * NSEC_PER_USEC;

	if (!timeout)
		return -1;
	// The vote is added before the arrival is counted, so a CPU that sees the full count also sees
	// every vote.
	atomic_add(*no_way_out, &global_nwo);
	order = atomic_inc_return(&mce_callin);
	while (atomic_read(&mce_callin) != cpus) {
		if (mce_timed_out(&timeout, "Timeout: Not all CPUs entered broadcast exception handler")) {
			atomic_set(&global_nwo, 0);
			return -1;
		}
		ndelay(100);
	}
	smp_rmb();
	if (order == 1) {
		atomic_set(&mce_executing, 1);
	} else {
		// Turns follow the order of arrival. The first CPU sets the counter to 1 and each CPU
		// raises it in mce_end() after its scan; the third thus waits until two have finished.
		// Banks shared between CPUs are in this way never scanned by two at once.
		while (atomic_read(&mce_executing) < order) {
			if (mce_timed_out(&timeout,
					  "Timeout: Subject CPUs unable to finish machine check processing")) {
				atomic_set(&global_nwo, 0);
				return -1;
			}
			ndelay(100);
		}
	}
	*no_way_out = atomic_read(&global_nwo);
	return order;
}

// Run by the first CPU while the others still wait in mce_end(), so the mces_seen records hold
// still. It picks the gravest one and panics if it is fatal; otherwise it wipes them all for the
// next exception.
static void mce_reign(void)
{
	int cpu;
	struct mce *m = NULL;
	int global_worst = 0;
	char *msg = NULL;
	char *nmsg = NULL;

	for_each_possible_cpu(cpu) {
		int severity = mce_severity(&per_cpu(mces_seen, cpu), mca_cfg.tolerant, &nmsg, true);
		if (severity > global_worst) {
			msg = nmsg;
			global_worst = severity;
			m = &per_cpu(mces_seen, cpu);
		}
	}
	if (m && global_worst >= MCE_PANIC_SEVERITY && mca_cfg.tolerant < 3)
		mce_panic("Fatal machine check", m, msg);
	// Somebody entered the handler, yet no CPU found an error it could own.
	if (global_worst <= MCE_KEEP_SEVERITY && mca_cfg.tolerant < 3)
		mce_panic("Fatal machine check from unknown source", NULL, NULL);
	for_each_possible_cpu(cpu)
		memset(&per_cpu(mces_seen, cpu), 0, sizeof(struct mce));
}

// Second half of the rendezvous; order is what mce_start() returned. A result of 0 means that the
// verdict for all CPUs has been given, -1 that this CPU has to judge by its own findings.
static int mce_end(int order)
{
	int ret = -1;
	u64 timeout = (u64)mca_cfg.monarch_timeout * NSEC_PER_USEC;

	if (!timeout)
		goto reset;
	if (order < 0)
		goto reset;
	atomic_inc(&mce_executing);
	if (order == 1) {
		int cpus = (int)num_online_cpus();

		// The counter started at 1 and each CPU adds one, so with 4 CPUs it reaches 5 when the
		// last has finished its scan.
		while (atomic_read(&mce_executing) <= cpus) {
			if (mce_timed_out(&timeout,
					  "Timeout: Monarch CPU unable to finish machine check processing"))
				goto reset;
			ndelay(100);
		}
		mce_reign();
		barrier();
		ret = 0;
	} else {
		// The first CPU zeroes the counter after mce_reign(), which releases the others together.
		while (atomic_read(&mce_executing) != 0) {
			if (mce_timed_out(&timeout,
					  "Timeout: Monarch CPU did not finish machine check processing"))
				goto reset;
			ndelay(100);
		}
		return 0;
	}
reset:
	// mce_executing is cleared last: the waiting CPUs leave when they see it at 0, and by then the
	// other two counters must be ready for a new machine check.
	atomic_set(&global_nwo, 0);
	atomic_set(&mce_callin, 0);
	barrier();
	atomic_set(&mce_executing, 0);
	return ret;
}

static void mce_clear_state(unsigned long *toclear)
{
	for (int i = 0; i < mca_cfg.banks; i++)
		if (test_bit(i, toclear))
			mce_wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
}

// Usable for recovery: a physical address whose granularity is at most a page.
static bool mce_usable_address(struct mce *m)
{
	// The granularity and the kind of address are both kept in MISC, so the address alone is not
	// enough.
	if (!(m->status & MCI_STATUS_MISCV) || !(m->status & MCI_STATUS_ADDRV))
		return false;
	if (MCI_MISC_ADDR_LSB(m->misc) > PAGE_SHIFT)
		return false;
	if (MCI_MISC_ADDR_MODE(m->misc) != MCI_MISC_ADDR_PHYS)
		return false;
	return true;
}

static void mce_gather_info(struct mce *m, struct pt_regs *regs)
{
	mce_setup(m);
	m->mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
	if (regs) {
		// Without either flag the saved registers have no known relation to the error, and the
		// record is left without an instruction pointer.
		if (m->mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV)) {
			m->ip = regs->ip;
			m->cs = (u8)regs->cs;
		}
		// Where the processor keeps the instruction pointer in a machine-check register, that
		// value takes precedence over the one on the stack.
		if (mca_cfg.rip_msr)
			m->ip = mce_rdmsrl(mca_cfg.rip_msr);
	}
}

// Notes which banks hold errors, meets the other CPUs, then scans those banks in turn, logging and
// grading each. After the common verdict it panics, sends a signal or recovers the page.
// Everything up to the clearing of MCG_STATUS runs in exception context and must not sleep;
// recovery of an action-required error comes after that, with interrupts on.
void do_machine_check(struct pt_regs *regs, long error_code)
{
	struct mca_config *cfg = &mca_cfg;
	struct mce m, *final;
	int i, worst = 0, severity;
	int order = -1;
	int no_way_out = 0;
	int kill_it = 0;
	unsigned long toclear[1] = { 0 };
	unsigned long valid_banks[1] = { 0 };
	const char *msg = "Unknown";
	char *nwo_msg = NULL;
	u64 recover_paddr = ~0ull;
	int flags = MFF_ACTION_REQUIRED;
	int prev_state;

	(void)error_code;
	prev_state = ist_enter(regs);
	this_cpu_inc(mce_exception_count);
	// Also covers an exception that arrives when no banks have been counted; there would be
	// nothing to read.
	if (!cfg->banks)
		goto out;

	mce_gather_info(&m, regs);
	final = this_cpu_ptr(&mces_seen);
	*final = m;

	no_way_out = mce_no_way_out(&m, &nwo_msg, valid_banks, regs);
	if (no_way_out && nwo_msg)
		msg = nwo_msg;
	barrier();
	// The interrupted code cannot be resumed at its instruction pointer. Unless the error is
	// recovered or fatal, the current task gets a SIGBUS below.
	if (!(m.mcgstatus & MCG_STATUS_RIPV))
		kill_it = 1;

	order = mce_start(&no_way_out);
	for (i = 0; i < cfg->banks; i++) {
		char *smsg = NULL;

		__clear_bit(i, toclear);
		// Only errors present on entry are handled; one that turns up during the rendezvous keeps
		// its status.
		if (!test_bit(i, valid_banks))
			continue;
		if (!mce_banks[i].ctl)
			continue;
		m.misc = 0;
		m.addr = 0;
		m.bank = (u8)i;
		// Read again, because a bank shared with another CPU may have been handled and cleared by
		// one whose turn came earlier.
		m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
		if (!(m.status & MCI_STATUS_VAL))
			continue;
		// A corrected error is the poll's, unless the machine goes down anyway.
		if (!(m.status & (cfg->ser ? MCI_STATUS_S : MCI_STATUS_UC)) && !no_way_out)
			continue;
		// The handler takes no locks: what lockdep knows of the interrupted code still holds.
		add_taint(TAINT_MACHINE_CHECK, LOCKDEP_STILL_OK);
		severity = mce_severity(&m, cfg->tolerant, &smsg, true);
		// These errors need no action from the exception. Skipping them before the toclear bit is
		// set leaves them in the bank.
		if ((severity == MCE_KEEP_SEVERITY || severity == MCE_UCNA_SEVERITY) && !no_way_out)
			continue;
		// A bank graded as no error is cleared too, but not logged.
		__set_bit(i, toclear);
		if (severity == MCE_NO_SEVERITY)
			continue;
		mce_read_aux(&m, i);
		if (severity == MCE_AO_SEVERITY && mce_usable_address(&m))
			mce_ring_add((unsigned long)(m.addr >> PAGE_SHIFT));
		mce_log(&m);
		if (severity > worst) {
			*final = m;
			worst = severity;
		}
	}
	// Copied before mce_end(), since the first CPU wipes the mces_seen records there.
	m = *final;

	// On a fatal error the banks keep their contents, so the poll at the next boot can still find
	// them.
	if (!no_way_out)
		mce_clear_state(toclear);

	// Without a common verdict the other CPUs' votes do not count, and this CPU decides by the
	// worst error of its own.
	if (mce_end(order) < 0)
		no_way_out = worst >= MCE_PANIC_SEVERITY;

	if (cfg->tolerant < 3) {
		if (no_way_out)
			mce_panic("Fatal machine check on current CPU", &m, msg);
		// Recovery runs in the interrupted task, which must be a user one: an action-required
		// error in the kernel (AMD's rule grades one so) has nobody to recover it.
		if (worst == MCE_AR_SEVERITY && !user_mode(regs))
			mce_panic("Fatal machine check on current CPU", &m, msg);
		else if (worst == MCE_AR_SEVERITY) {
			recover_paddr = m.addr;
			if (!(m.mcgstatus & MCG_STATUS_RIPV))
				flags |= MFF_MUST_KILL;
		} else if (kill_it) {
			force_sig(SIGBUS, current);
		}
	}
	if (worst > 0)
		mce_report_event(regs);
	// As long as the in-progress flag in MCG_STATUS is set, another machine check shuts the
	// processor down. It is cleared after the records are saved but before the recovery below,
	// which may take long.
	mce_wrmsrl(MSR_IA32_MCG_STATUS, 0);
	sync_core();
out:
	// All ones means there is nothing to recover. An address gets here only for an exception from
	// user mode, which is why the handler may leave atomic context, turn interrupts on and let the
	// page code sleep.
	if (recover_paddr != ~0ull) {
		pr_err("Uncorrected hardware memory error in user-access at %llx",
		       (unsigned long long)recover_paddr);
		ist_begin_non_atomic(regs);
		local_irq_enable();
		// If the page cannot be recovered the task must not go on with the bad data, so it gets
		// the signal instead.
		if (mce_memory_failure((unsigned long)(recover_paddr >> PAGE_SHIFT), 18, flags) < 0) {
			pr_err("Memory error not recovered");
			force_sig(SIGBUS, current);
		}
		local_irq_disable();
		ist_end_non_atomic();
	}
	ist_exit(regs, prev_state);
}
EXPORT_SYMBOL_GPL(do_machine_check);

// Sandy Bridge reports instruction-fetch errors in bank 0 with neither IP valid, although
// the registers hold the faulting instruction.
static void quirk_sandybridge_ifu(int bank, struct mce *m, struct pt_regs *regs)
{
	if (bank != 0)
		return;
	if ((m->mcgstatus & (MCG_STATUS_EIPV | MCG_STATUS_RIPV)) != 0)
		return;
	// All eight flags are compared: the overflow and corrupt-context flags must be clear and the
	// other six set. Anything else is a different error, where trusting the saved registers would
	// be wrong.
	if ((m->status & (MCI_STATUS_OVER | MCI_STATUS_UC | MCI_STATUS_EN | MCI_STATUS_MISCV |
			  MCI_STATUS_ADDRV | MCI_STATUS_PCC | MCI_STATUS_S | MCI_STATUS_AR)) !=
	    (MCI_STATUS_UC | MCI_STATUS_EN | MCI_STATUS_MISCV | MCI_STATUS_ADDRV | MCI_STATUS_S |
	     MCI_STATUS_AR))
		return;
	if ((m->status & 0xefff) != 0x150)
		return;
	if (regs) {
		m->mcgstatus |= MCG_STATUS_EIPV;
		m->ip = regs->ip;
		m->cs = (u8)regs->cs;
	}
}

// ---- notification and the poll timer -----------------------------------------------------------

static void mce_do_trigger(struct work_struct *)
{
	call_usermodehelper(mce_helper, mce_helper_argv, NULL, HELPER_NO_WAIT);
}
static DECLARE_WORK(mce_trigger_work, mce_do_trigger);

// Takes the pending flag atomically, so of several CPUs calling it one does the waking. Returns 1
// if there were new records, which mce_timer_fn() uses to choose its next interval.
int mce_notify_irq(void)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 60 * HZ, 2);

	if (test_and_clear_bit(0, &mce_need_notify)) {
		wake_up_interruptible(&mce_chrdev_wait);
		if (mce_helper[0])
			schedule_work(&mce_trigger_work);
		if (__ratelimit(&ratelimit))
			pr_info(HW_ERR "Machine check events logged\n");
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(mce_notify_irq);

static unsigned long mce_adjust_timer_default(unsigned long interval)
{
	return interval;
}
// Replaced by __mcheck_cpu_init_vendor() on Intel processors; the default leaves the interval as
// it is.
unsigned long (*mce_adjust_timer)(unsigned long interval) = mce_adjust_timer_default;

// Brings a pending timer forward but never pushes it back, so a request for a quick poll is not
// undone by a slower one. Interrupts are off so that the timer cannot fire or be armed between the
// test and the change.
static void __restart_timer(struct timer_list *t, unsigned long interval)
{
	unsigned long when = jiffies + interval;
	unsigned long flags;

	local_irq_save(flags);
	if (timer_pending(t)) {
		if (time_before(when, t->expires))
			mod_timer(t, when);
	} else {
		t->expires = round_jiffies(when);
		add_timer_on(t, (int)smp_processor_id());
	}
	local_irq_restore(flags);
}

static unsigned long mce_max_interval(void)
{
	return round_jiffies_relative((unsigned long)check_interval * HZ);
}

// The per-CPU poll. From 300 seconds the interval falls to 150, 75 and so on while new records
// turn up, with 10 ms as the floor, and doubles again up to check_interval once they stop. While
// mce_intel_cmci_poll() reports true, the vendor's function sets the interval instead.
static void mce_timer_fn(unsigned long data)
{
	struct timer_list *t = this_cpu_ptr(&mce_timer);
	unsigned cpu = smp_processor_id();
	unsigned long iv;

	WARN_ON(cpu != data);
	iv = __this_cpu_read(mce_next_interval);
	if (mce_available(&cpu_data(cpu)))
		machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_poll_banks));
	if (mce_intel_cmci_poll()) {
		iv = mce_adjust_timer(iv);
		goto done;
	}
	// Busy banks are looked at more often, down to twice a tick pair.
	if (mce_notify_irq())
		iv = max(iv / 2, (unsigned long)(HZ / 100));
	else
		iv = min(iv * 2, mce_max_interval());
done:
	__this_cpu_write(mce_next_interval, iv);
	__restart_timer(t, iv);
}

// Makes this CPU poll within the given number of jiffies. The stored interval is lowered as well,
// because mce_timer_fn() derives the next wait from it.
void mce_timer_kick(unsigned long interval)
{
	struct timer_list *t = this_cpu_ptr(&mce_timer);
	unsigned long iv = __this_cpu_read(mce_next_interval);

	__restart_timer(t, interval);
	if (interval < iv)
		__this_cpu_write(mce_next_interval, interval);
}

static void mce_timer_delete_all(void)
{
	int cpu;

	for_each_online_cpu(cpu)
		del_timer_sync(&per_cpu(mce_timer, cpu));
}

static void mce_start_timer(unsigned int cpu, struct timer_list *t)
{
	unsigned long iv = (unsigned long)check_interval * HZ;

	// With corrected errors ignored or an interval of 0 the timer stays set up but unarmed.
	if (mca_cfg.ignore_ce || !iv)
		return;
	per_cpu(mce_next_interval, cpu) = iv;
	t->expires = round_jiffies(jiffies + iv);
	add_timer_on(t, (int)cpu);
}

static void mce_init_timer(void)
{
	struct timer_list *t = this_cpu_ptr(&mce_timer);
	unsigned cpu = smp_processor_id();

	setup_timer(t, mce_timer_fn, cpu);
	mce_start_timer(cpu, t);
}

// ---- per-CPU set-up ----------------------------------------------------------------------------

bool mce_available(struct cpuinfo_x86 *c)
{
	if (mca_cfg.disabled)
		return false;
	return cpu_has(c, X86_FEATURE_MCE) && cpu_has(c, X86_FEATURE_MCA);
}

static int __mcheck_cpu_mce_banks_init(void)
{
	// All ones enables every error type a bank can report. A bank with init false is never
	// programmed by this code, though it is still scanned as long as its control value is
	// non-zero.
	u8 num_banks = mca_cfg.banks;

	mce_banks = (struct mce_bank *)kcalloc(num_banks, sizeof(struct mce_bank), GFP_KERNEL);
	if (!mce_banks)
		return -ENOMEM;
	for (int i = 0; i < num_banks; i++) {
		mce_banks[i].ctl = ~0ull;
		mce_banks[i].init = true;
	}
	return 0;
}

static int __mcheck_cpu_cap_init(void)
{
	unsigned b;
	u64 cap;

	cap = mce_rdmsrl(MSR_IA32_MCG_CAP);
	b = (unsigned)(cap & MCG_BANKCNT_MASK);
	if (!mca_cfg.banks)
		pr_info("CPU supports %d MCE banks\n", (int)b);
	if (b > MAX_NR_BANKS) {
		pr_warn("Using only %u machine check banks out of %u\n", MAX_NR_BANKS, b);
		b = MAX_NR_BANKS;
	}
	// Banks beyond the first CPU's would index past the array the first CPU sized.
	WARN_ON(mca_cfg.banks != 0 && b != mca_cfg.banks);
	// The first CPU allocates the array; a later one with more banks is held to that size, and one
	// with fewer lowers the count for all.
	if (!mce_banks) {
		mca_cfg.banks = (u8)b;
		int err = __mcheck_cpu_mce_banks_init();
		if (err)
			return err;
	} else if (b > mca_cfg.banks) {
		b = mca_cfg.banks;
	}
	mca_cfg.banks = (u8)b;
	// Nine is the lowest count of extended registers accepted for reading the instruction pointer
	// from MSR_IA32_MCG_EIP.
	if ((cap & MCG_EXT_P) && MCG_EXT_CNT(cap) >= 9)
		mca_cfg.rip_msr = MSR_IA32_MCG_EIP;
	if (cap & MCG_SER_P)
		mca_cfg.ser = true;
	return 0;
}

// Used at CPU start, after sysfs changes and on resume. The poll comes first, because the loop at
// the end zeroes the status registers and would destroy errors left from before.
static void __mcheck_cpu_init_generic(void)
{
	enum mcp_flags m_fl = MCP_UC;
	mce_banks_t all_banks = ~0u;
	u64 cap;

	if (!mca_cfg.bootlog)
		m_fl = (enum mcp_flags)(MCP_UC | MCP_DONTLOG);
	// Errors left from before the reset are logged, unless boot logging is off.
	machine_check_poll(m_fl, &all_banks);
	cr4_set_bits(X86_CR4_MCE);
	cap = mce_rdmsrl(MSR_IA32_MCG_CAP);
	if (cap & MCG_CTL_P)
		mce_wrmsrl(MSR_IA32_MCG_CTL, ~0ull);
	for (int i = 0; i < mca_cfg.banks; i++) {
		struct mce_bank *b = &mce_banks[i];
		// Neither the control nor the status register of such a bank is written.
		if (!b->init)
			continue;
		mce_wrmsrl(MSR_IA32_MCx_CTL(i), b->ctl);
		mce_wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
	}
}

// Needs the bank array, so it runs after __mcheck_cpu_cap_init(), and settles bootlog before
// __mcheck_cpu_init_generic() reads it. A negative result makes the caller switch machine checks
// off.
static int __mcheck_cpu_apply_quirks(struct cpuinfo_x86 *c)
{
	struct mca_config *cfg = &mca_cfg;

	if (c->x86_vendor == X86_VENDOR_UNKNOWN) {
		pr_info("unknown CPU type - not enabling MCE support\n");
		return -EOPNOTSUPP;
	}
	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (c->x86 == 15 && cfg->banks > 4)
			// The GART's table-walk errors in bank 4 are reported elsewhere.
			clear_bit(10, (unsigned long *)&mce_banks[4].ctl);
		if (c->x86 <= 17 && cfg->bootlog < 0)
			// Old AMD processors keep stale errors across a reset.
			cfg->bootlog = 0;
		if (c->x86 == 6 && cfg->banks > 0)
			mce_banks[0].ctl = 0;
		if (c->x86 == 0x15 && c->x86_model <= 0xf)
			mce_flags.overflow_recov = 1;
		if (c->x86 == 0x15 && c->x86_model >= 0x10 && c->x86_model <= 0x1f) {
			// These parts report a spurious overflow for some north-bridge errors.
			static const u32 msrs[] = { 0x413, 0xc0000408 };
			u64 hwcr = mce_rdmsrl(0xc0010015);
			// Bit 18 is raised for the two writes only if it was clear, and the register then gets
			// its earlier value back.
			bool hwcr_clear = !(hwcr & (1ull << 18));

			if (hwcr_clear)
				mce_wrmsrl(0xc0010015, hwcr | (1ull << 18));
			for (u32 msr : msrs) {
				u64 v = mce_rdmsrl(msr);
				mce_wrmsrl(msr, v & ~(1ull << 62));
			}
			if (hwcr_clear)
				mce_wrmsrl(0xc0010015, hwcr);
		}
	}
	if (c->x86_vendor == X86_VENDOR_INTEL) {
		// Bank 0 of early family-6 parts belongs to firmware.
		if (c->x86 == 6 && c->x86_model < 0x1a && cfg->banks > 0)
			mce_banks[0].init = false;
		if ((c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xe)) &&
		    cfg->monarch_timeout < 0)
			cfg->monarch_timeout = USEC_PER_SEC;
		if (c->x86 == 6 && c->x86_model <= 13 && cfg->bootlog < 0)
			cfg->bootlog = 0;
		if (c->x86 == 6 && c->x86_model == 45)
			quirk_no_way_out = quirk_sandybridge_ifu;
	}
	// Still unset means no processor rule asked for a rendezvous. With 0, mce_start() returns at
	// once and each CPU handles the exception alone.
	if (cfg->monarch_timeout < 0)
		cfg->monarch_timeout = 0;
	// When errors are logged at boot, a panic should lead to a reboot so that they are picked up;
	// mce_panic() uses this delay if no other is set.
	if (cfg->bootlog != 0)
		cfg->panic_timeout = 30;
	return 0;
}

// Returns 1 to end the set-up of such a processor before its bank registers are read.
static int __mcheck_cpu_ancient_init(struct cpuinfo_x86 *c)
{
	// Family-5 Intel and Centaur parts report machine checks in their own way, not here.
	if (c->x86 == 5 && (c->x86_vendor == X86_VENDOR_INTEL || c->x86_vendor == X86_VENDOR_CENTAUR))
		return 1;
	return 0;
}

static void __mcheck_cpu_init_vendor(struct cpuinfo_x86 *c)
{
	switch (c->x86_vendor) {
	case X86_VENDOR_INTEL:
		mce_intel_feature_init(c);
		mce_adjust_timer = cmci_intel_adjust_timer;
		break;
	case X86_VENDOR_AMD: {
		mce_amd_feature_init(c);
		if (c->extended_cpuid_level >= 0x80000007)
			mce_flags.overflow_recov = cpuid_ebx(0x80000007) & 1;
		break;
	}
	default:
		break;
	}
}

// Runs on each CPU as it comes up. The handler is installed before __mcheck_cpu_init_generic()
// enables the exception in CR4, and the bank count and quirks come before both, as the programming
// depends on them.
void mcheck_cpu_init(struct cpuinfo_x86 *c)
{
	if (mca_cfg.disabled)
		return;
	if (__mcheck_cpu_ancient_init(c))
		return;
	if (!mce_available(c))
		return;
	if (__mcheck_cpu_cap_init() < 0 || __mcheck_cpu_apply_quirks(c) < 0) {
		// The setting is global, so a failure on one CPU makes mce_available() false for all.
		mca_cfg.disabled = true;
		return;
	}
	machine_check_vector = do_machine_check;
	__mcheck_cpu_init_generic();
	__mcheck_cpu_init_vendor(c);
	mce_init_timer();
	INIT_WORK(this_cpu_ptr(&mce_work), mce_process_work);
	init_irq_work(this_cpu_ptr(&mce_irq_work), mce_irq_work_cb);
}

int mcheck_init(void)
{
	mcheck_intel_therm_init();
	mcheck_vendor_init_severity();
	return 0;
}

// ---- /dev/mcelog -------------------------------------------------------------------------------

static DEFINE_SPINLOCK(mce_chrdev_state_lock);
static int mce_chrdev_open_count;
static int mce_chrdev_open_exclu;

// Either one exclusive opener or any number of ordinary ones: O_EXCL fails if anybody has the
// device open, and nobody gets in while an exclusive user holds it.
static int mce_chrdev_open(struct inode *inode, struct file *file)
{
	spin_lock(&mce_chrdev_state_lock);
	if (mce_chrdev_open_exclu || (mce_chrdev_open_count && (file->f_flags & O_EXCL))) {
		spin_unlock(&mce_chrdev_state_lock);
		return -EBUSY;
	}
	if (file->f_flags & O_EXCL)
		mce_chrdev_open_exclu = 1;
	mce_chrdev_open_count++;
	spin_unlock(&mce_chrdev_state_lock);
	return nonseekable_open(inode, file);
}

static int mce_chrdev_release(struct inode *, struct file *)
{
	spin_lock(&mce_chrdev_state_lock);
	mce_chrdev_open_count--;
	// An exclusive opener is alone, so whenever the flag is set the file being closed is the one
	// that set it.
	mce_chrdev_open_exclu = 0;
	spin_unlock(&mce_chrdev_state_lock);
	return 0;
}

static void collect_tscs(void *data)
{
	unsigned long long *cpu_tsc = (unsigned long long *)data;

	cpu_tsc[smp_processor_id()] = rdtsc();
}

void mce_read_apei_reset(void)
{
	mce_apei_read_done = 0;
}

// One record of the persistent store, cleared there once copied; 0 when the store is done.
static ssize_t __mce_read_apei(char __user **ubuf, size_t usize)
{
	struct mce m;
	u64 record_id;
	ssize_t rc;

	if (usize < sizeof(struct mce))
		return -EINVAL;
	rc = apei_read_mce(&m, &record_id);
	// A result of 0 is the end of the store, a negative one an error; both close the store for
	// later reads.
	if (rc <= 0) {
		mce_apei_read_done = 1;
		// An absent store is no error: the in-memory log follows.
		if (rc == -ENODEV)
			return 0;
		return rc;
	}
	rc = -EFAULT;
	if (copy_to_user(*ubuf, &m, sizeof(struct mce)))
		return rc;
	// A record the store cannot clear would come back on every read: reading the store ends.
	rc = apei_clear_mce(record_id);
	if (rc) {
		mce_apei_read_done = 1;
		return rc;
	}
	*ubuf += sizeof(struct mce);
	return 0;
}

// Hands out either one record from the persistent store or the whole in-memory log, never both in
// one call. Returns the number of bytes copied, 0 for an empty log; an error replaces the count
// even if some records were copied.
static ssize_t mce_chrdev_read(struct file *, char __user *ubuf, size_t usize, loff_t *off)
{
	char __user *buf = ubuf;
	unsigned long *cpu_tsc;
	unsigned prev, next;
	int i, err;

	cpu_tsc = (unsigned long *)kmalloc_array(nr_cpu_ids, sizeof(unsigned long long), GFP_KERNEL);
	if (!cpu_tsc)
		return -ENOMEM;
	mutex_lock(&mce_chrdev_read_mutex);

	if (!mce_apei_read_done) {
		err = (int)__mce_read_apei(&buf, usize);
		// A moved buffer pointer means one stored record was delivered. The in-memory log has its
		// turn in a later read, once the store is done.
		if (err || buf != ubuf)
			goto out;
	}
	next = READ_ONCE(mcelog.next);
	// Only whole reads: the log is emptied by each one.
	err = -EINVAL;
	if (*off != 0 || usize < MCE_LOG_LEN * sizeof(struct mce))
		goto out;

	err = 0;
	prev = 0;
	do {
		for (i = (int)prev; i < (int)next; i++) {
			unsigned long start = jiffies;
			struct mce *m = &mcelog.entry[i];

			while (!READ_ONCE(m->finished)) {
				// A writer that has not finished after two ticks is given up: its slot is wiped
				// and the user buffer does not advance.
				if (time_after_eq(jiffies, start + 2)) {
					memset(m, 0, sizeof(*m));
					goto timeout;
				}
				cpu_relax();
			}
			smp_rmb();
			err |= copy_to_user(buf, m, sizeof(*m)) ? 1 : 0;
			buf += sizeof(*m);
timeout:
			;
		}
		memset(mcelog.entry + prev, 0, (next - prev) * sizeof(struct mce));
		prev = next;
		next = __sync_val_compare_and_swap(&mcelog.next, prev, 0);
	} while (next != prev);

	// Waits until code that was running with preemption off has finished, a logger that had
	// already reserved a slot among it.
	synchronize_sched();
	// Records being written while the log was swapped: those older than each CPU's clock now.
	on_each_cpu(collect_tscs, cpu_tsc, 1);
	for (i = (int)next; i < MCE_LOG_LEN; i++) {
		struct mce *m = &mcelog.entry[i];
		unsigned long long *tscs = (unsigned long long *)cpu_tsc;

		if (m->finished && m->cpu < nr_cpu_ids && m->tsc < tscs[m->cpu]) {
			err |= copy_to_user(buf, m, sizeof(*m)) ? 1 : 0;
			smp_rmb();
			buf += sizeof(*m);
			memset(m, 0, sizeof(*m));
		}
	}
	if (err)
		err = -EFAULT;
out:
	mutex_unlock(&mce_chrdev_read_mutex);
	kfree(cpu_tsc);
	return err ? err : buf - ubuf;
}

// Readable when either source has something: a reserved slot in the log, or a record in the store
// as long as that has not been read to its end.
static unsigned int mce_chrdev_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &mce_chrdev_wait, wait);
	if (READ_ONCE(mcelog.next))
		return POLLIN | POLLRDNORM;
	if (!mce_apei_read_done && apei_check_mce())
		return POLLIN | POLLRDNORM;
	return 0;
}

static long mce_chrdev_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	int __user *p = (int __user *)arg;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	switch (cmd) {
	case MCE_GET_RECORD_LEN:
		return put_user((int)sizeof(struct mce), p);
	case MCE_GET_LOG_LEN:
		return put_user(MCE_LOG_LEN, p);
	case MCE_GETCLEAR_FLAGS: {
		// Read and cleared in one step, so an overflow flagged by mce_log() in between is not
		// lost.
		unsigned flags = __atomic_exchange_n(&mcelog.flags, 0u, __ATOMIC_SEQ_CST);
		return put_user((int)flags, p);
	}
	default:
		return -ENOTTY;
	}
}

// Until a callback is registered, writes to the device fail with -EINVAL.
void register_mce_write_callback(ssize_t (*fn)(struct file *filp, const char __user *ubuf,
					       size_t usize, loff_t *off))
{
	mce_write = fn;
}
EXPORT_SYMBOL_GPL(register_mce_write_callback);

static ssize_t mce_chrdev_write(struct file *filp, const char __user *ubuf, size_t usize,
				loff_t *off)
{
	if (mce_write)
		return mce_write(filp, ubuf, usize, off);
	return -EINVAL;
}

static const struct file_operations mce_chrdev_ops = {
	.owner = NULL,
	.llseek = no_llseek,
	.read = mce_chrdev_read,
	.write = mce_chrdev_write,
	.poll = mce_chrdev_poll,
	.unlocked_ioctl = mce_chrdev_ioctl,
	.open = mce_chrdev_open,
	.release = mce_chrdev_release,
};

static struct miscdevice mce_chrdev_device = {
	.minor = MISC_MCELOG_MINOR,
	.name = "mcelog",
	.fops = &mce_chrdev_ops,
};

// ---- sysfs -------------------------------------------------------------------------------------

static struct bus_type mce_subsys = {
	.name = "machinecheck",
	.dev_name = "machinecheck",
};

static void __mcheck_cpu_restart(void *)
{
	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	__mcheck_cpu_init_generic();
	mce_init_timer();
}

// Every CPU takes the new settings: timers are stopped, banks re-programmed, timers restarted.
void mce_cpu_restart_all(void)
{
	// The timers must be stopped before mce_init_timer() sets them up again, as initialising a
	// pending timer would corrupt the timer lists.
	mce_timer_delete_all();
	on_each_cpu(__mcheck_cpu_restart, NULL, 1);
}

static struct mce_bank *attr_to_bank(struct device_attribute *attr)
{
	return container_of(attr, struct mce_bank, attr);
}

static ssize_t show_bank(struct device *, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%llx\n", (unsigned long long)attr_to_bank(attr)->ctl);
}

// The file appears under each CPU's device but changes the shared array, so the value holds for
// all CPUs. Writing 0 also takes the bank out of the poll and the exception scan, which both skip
// banks with a zero control value.
static ssize_t set_bank(struct device *, struct device_attribute *attr, const char *buf,
			size_t size)
{
	u64 v;

	if (kstrtou64(buf, 0, &v) < 0)
		return -EINVAL;
	attr_to_bank(attr)->ctl = v;
	mce_cpu_restart_all();
	return (ssize_t)size;
}

static ssize_t show_trigger(struct device *, struct device_attribute *, char *buf)
{
	strcpy(buf, mce_helper);
	strcat(buf, "\n");
	return (ssize_t)strlen(mce_helper) + 1;
}

static ssize_t set_trigger(struct device *, struct device_attribute *, const char *buf,
			   size_t siz)
{
	size_t n = 0;
	char *p;

	// Stops at the end of the input, at a zero byte or at 127 characters, which leaves room for
	// the terminator.
	while (n < sizeof(mce_helper) - 1 && n < siz && buf[n]) {
		mce_helper[n] = buf[n];
		n++;
	}
	mce_helper[n] = '\0';
	p = strchr(mce_helper, '\n');
	if (p)
		*p = 0;
	// The newline counts as consumed: "/bin/x" with a newline stores 6 characters and returns 7. A
	// lone newline empties the path and returns 1.
	return (ssize_t)(strlen(mce_helper) + !!p);
}

static void mce_disable_cmci(void *)
{
	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	cmci_clear();
}

// all tells whether the poll timer has to be started as well; turning the interrupts back on alone
// leaves a running timer untouched.
static void mce_enable_ce(void *all)
{
	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	cmci_reenable();
	cmci_recheck();
	if (all)
		mce_init_timer();
}

static ssize_t set_ignore_ce(struct device *, struct device_attribute *, const char *buf,
			     size_t size)
{
	u64 new_v;

	if (kstrtou64(buf, 0, &new_v) < 0)
		return -EINVAL;
	// Writing the value already in force does nothing, so timers and banks are not disturbed.
	if (mca_cfg.ignore_ce ^ !!new_v) {
		if (new_v) {
			mce_timer_delete_all();
			on_each_cpu(mce_disable_cmci, NULL, 1);
			mca_cfg.ignore_ce = true;
		} else {
			// Cleared before the CPUs are called, because mce_start_timer() refuses to arm the
			// timer while the flag is set.
			mca_cfg.ignore_ce = false;
			on_each_cpu(mce_enable_ce, (void *)1, 1);
		}
	}
	return (ssize_t)size;
}

// Switches just the corrected-error interrupt; unlike set_ignore_ce() it leaves the poll timers
// running, so corrected errors are still found.
static ssize_t set_cmci_disabled(struct device *, struct device_attribute *, const char *buf,
				 size_t size)
{
	u64 new_v;

	if (kstrtou64(buf, 0, &new_v) < 0)
		return -EINVAL;
	if (mca_cfg.cmci_disabled ^ !!new_v) {
		if (new_v) {
			on_each_cpu(mce_disable_cmci, NULL, 1);
			mca_cfg.cmci_disabled = true;
		} else {
			mca_cfg.cmci_disabled = false;
			on_each_cpu(mce_enable_ce, NULL, 1);
		}
	}
	return (ssize_t)size;
}

// Interval changes re-arm every CPU's poll. The interval is kept within what a timer can wait.
static ssize_t store_int_with_restart(struct device *s, struct device_attribute *attr,
				      const char *buf, size_t size)
{
	long v;

	// Negative intervals are refused, while 0 is accepted and ends polling.
	if (kstrtol(buf, 10, &v) < 0 || v < 0)
		return -EINVAL;
	if (v > (long)(MAX_JIFFY_OFFSET / HZ))
		v = (long)(MAX_JIFFY_OFFSET / HZ);
	(void)s;
	*(int *)container_of(attr, struct dev_ext_attribute, attr)->var = (int)v;
	mce_cpu_restart_all();
	return (ssize_t)size;
}

static ssize_t show_bool_u8(struct device *, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", *(bool *)container_of(attr, struct dev_ext_attribute, attr)->var);
}

static ssize_t store_bool_u8(struct device *, struct device_attribute *attr, const char *buf,
			     size_t size)
{
	bool v;

	if (strtobool(buf, &v) < 0)
		return -EINVAL;
	*(bool *)container_of(attr, struct dev_ext_attribute, attr)->var = v;
	return (ssize_t)size;
}

static DEVICE_ATTR(trigger, 0644, show_trigger, set_trigger);
static struct dev_ext_attribute dev_attr_tolerant = {
	__ATTR(tolerant, 0644, device_show_int, device_store_int), &mca_cfg.tolerant };
static struct dev_ext_attribute dev_attr_monarch_timeout = {
	__ATTR(monarch_timeout, 0644, device_show_int, device_store_int),
	&mca_cfg.monarch_timeout };
static struct dev_ext_attribute dev_attr_dont_log_ce = {
	__ATTR(dont_log_ce, 0644, show_bool_u8, store_bool_u8), &mca_cfg.dont_log_ce };
static struct dev_ext_attribute dev_attr_check_interval = {
	__ATTR(check_interval, 0644, device_show_int, store_int_with_restart), &check_interval };
static struct dev_ext_attribute dev_attr_ignore_ce = {
	__ATTR(ignore_ce, 0644, show_bool_u8, set_ignore_ce), &mca_cfg.ignore_ce };
static struct dev_ext_attribute dev_attr_cmci_disabled = {
	__ATTR(cmci_disabled, 0644, show_bool_u8, set_cmci_disabled), &mca_cfg.cmci_disabled };

static struct device_attribute *mce_device_attrs[] = {
	&dev_attr_tolerant.attr, &dev_attr_check_interval.attr, &dev_attr_trigger,
	&dev_attr_monarch_timeout.attr, &dev_attr_dont_log_ce.attr, &dev_attr_ignore_ce.attr,
	&dev_attr_cmci_disabled.attr, NULL
};

// Marks the CPUs whose device was completely built, so that mce_device_remove() can be called for
// any CPU.
static cpumask_t mce_device_initialized;

static void mce_device_release(struct device *dev)
{
	kfree(dev);
}

static int mce_device_create(unsigned int cpu)
{
	struct device *dev;
	int err, i, j;

	if (!mce_available(&boot_cpu_data))
		return -EIO;
	dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return -ENOMEM;
	dev->id = cpu;
	dev->bus = &mce_subsys;
	dev->release = &mce_device_release;
	err = device_register(dev);
	if (err) {
		// After a failed registration the device is dropped through its reference count, and
		// mce_device_release() frees it; a direct kfree would bypass that.
		put_device(dev);
		return err;
	}
	for (i = 0; mce_device_attrs[i]; i++) {
		err = device_create_file(dev, mce_device_attrs[i]);
		if (err)
			goto error;
	}
	for (j = 0; j < mca_cfg.banks; j++) {
		err = device_create_file(dev, &mce_banks[j].attr);
		if (err)
			goto error2;
	}
	cpumask_set_cpu(cpu, &mce_device_initialized);
	per_cpu(mce_device, cpu) = dev;
	return 0;
// Undoes the steps in reverse. If the third bank file fails, j is 2 and files 1 and 0 are removed;
// i then still stands at the end of the list, so the fall-through removes all the general files
// too.
error2:
	while (--j >= 0)
		device_remove_file(dev, &mce_banks[j].attr);
error:
	while (--i >= 0)
		device_remove_file(dev, mce_device_attrs[i]);
	device_unregister(dev);
	return err;
}

static void mce_device_remove(unsigned int cpu)
{
	struct device *dev = per_cpu(mce_device, cpu);

	if (!cpumask_test_cpu(cpu, &mce_device_initialized))
		return;
	for (int i = 0; mce_device_attrs[i]; i++)
		device_remove_file(dev, mce_device_attrs[i]);
	for (int i = 0; i < mca_cfg.banks; i++)
		device_remove_file(dev, &mce_banks[i].attr);
	device_unregister(dev);
	cpumask_clear_cpu(cpu, &mce_device_initialized);
	per_cpu(mce_device, cpu) = NULL;
}

// Runs on the CPU going down. While tasks are frozen, as in a suspend, the corrected-error
// interrupts keep their assignment; the banks are switched off in either case.
static void mce_disable_cpu(void *h)
{
	unsigned long action = *(unsigned long *)h;

	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	if (!(action & CPU_TASKS_FROZEN))
		cmci_clear();
	for (int i = 0; i < mca_cfg.banks; i++)
		if (mce_banks[i].init)
			mce_wrmsrl(MSR_IA32_MCx_CTL(i), 0);
}

static void mce_reenable_cpu(void *h)
{
	unsigned long action = *(unsigned long *)h;

	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	if (!(action & CPU_TASKS_FROZEN))
		cmci_reenable();
	for (int i = 0; i < mca_cfg.banks; i++)
		if (mce_banks[i].init)
			mce_wrmsrl(MSR_IA32_MCx_CTL(i), mce_banks[i].ctl);
}

void (*threshold_cpu_callback)(unsigned long action, unsigned int cpu);

// Follows CPUs as they come and go. Going down first silences the banks and then stops the timer,
// and a failed attempt restores both. After CPU_DEAD the remaining CPUs look for banks the dead
// one had been serving, except when tasks are frozen.
static int mce_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned long)hcpu;
	struct timer_list *t = &per_cpu(mce_timer, cpu);

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		mce_device_create(cpu);
		if (threshold_cpu_callback)
			threshold_cpu_callback(action, cpu);
		break;
	case CPU_DEAD:
		if (threshold_cpu_callback)
			threshold_cpu_callback(action, cpu);
		mce_device_remove(cpu);
		mce_intel_hcpu_update(cpu);
		if (!(action & CPU_TASKS_FROZEN))
			cmci_rediscover();
		break;
	case CPU_DOWN_PREPARE:
		smp_call_function_single((int)cpu, mce_disable_cpu, &action, 1);
		del_timer_sync(t);
		break;
	case CPU_DOWN_FAILED:
		smp_call_function_single((int)cpu, mce_reenable_cpu, &action, 1);
		mce_start_timer(cpu, t);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block mce_cpu_notifier = {
	.notifier_call = mce_cpu_callback,
};

// Affects the CPU it runs on, since the control registers belong to each CPU. Banks left to
// firmware are not touched.
static void mce_disable_error_reporting(void)
{
	for (int i = 0; i < mca_cfg.banks; i++)
		if (mce_banks[i].init)
			mce_wrmsrl(MSR_IA32_MCx_CTL(i), 0);
}

static int mce_syscore_suspend(void)
{
	mce_disable_error_reporting();
	return 0;
}

static void mce_syscore_shutdown(void)
{
	mce_disable_error_reporting();
}

// The registers may have lost their contents during the suspend, so the banks and the vendor
// features are programmed afresh; the poll timer is not part of this.
static void mce_syscore_resume(void)
{
	__mcheck_cpu_init_generic();
	__mcheck_cpu_init_vendor(this_cpu_ptr(&cpu_info));
}

static struct syscore_ops mce_syscore_ops = {
	.node = {},
	.suspend = mce_syscore_suspend,
	.resume = mce_syscore_resume,
	.shutdown = mce_syscore_shutdown,
};

// The name is kept inside the bank's own structure because the attribute stores a pointer to it.
static void mce_init_banks(void)
{
	for (int i = 0; i < mca_cfg.banks; i++) {
		struct mce_bank *b = &mce_banks[i];
		struct device_attribute *a = &b->attr;

		snprintf(b->attrname, sizeof(b->attrname), "bank%d", i);
		a->attr.name = b->attrname;
		a->attr.mode = 0644;
		a->show = show_bank;
		a->store = set_bank;
	}
}

static int mcheck_init_device(void)
{
	int err, i = 0;

	if (!mce_available(&boot_cpu_data)) {
		err = -EIO;
		goto err_out;
	}
	mce_init_banks();
	err = subsys_system_register(&mce_subsys, NULL);
	if (err)
		goto err_out;
	// Held across the loop and the registration of the notifier, so no CPU can come or go in
	// between and be left without a device or with one too many.
	cpu_maps_update_begin();
	for_each_online_cpu(i) {
		err = mce_device_create(i);
		if (err) {
			cpu_maps_update_done();
			goto err_device_create;
		}
	}
	__register_cpu_notifier(&mce_cpu_notifier);
	cpu_maps_update_done();
	register_syscore_ops(&mce_syscore_ops);
	err = misc_register(&mce_chrdev_device);
	if (err)
		goto err_register;
	return 0;
err_register:
	unregister_syscore_ops(&mce_syscore_ops);
	unregister_cpu_notifier(&mce_cpu_notifier);
err_device_create:
	// Goes through all possible CPUs, as the set of online ones may have changed; those without a
	// device are skipped by mce_device_remove().
	for_each_possible_cpu(i)
		mce_device_remove(i);
err_out:
	pr_err("Unable to init device /dev/mcelog (rc: %d)\n", err);
	return err;
}
device_initcall(mcheck_init_device);

// ---- boot options ------------------------------------------------------------------------------

bool mce_parse_option(char *str)
{
	struct mca_config *cfg = &mca_cfg;

	if (*str == 0)
		return true;
	if (*str == '=')
		str++;
	if (!strcmp(str, "off"))
		cfg->disabled = true;
	else if (!strcmp(str, "no_cmci"))
		cfg->cmci_disabled = true;
	else if (!strcmp(str, "dont_log_ce"))
		cfg->dont_log_ce = true;
	else if (!strcmp(str, "ignore_ce"))
		cfg->ignore_ce = true;
	else if (!strcmp(str, "bootlog") || !strcmp(str, "nobootlog"))
		cfg->bootlog = (s8)(str[0] == 'b');
	else if (!strcmp(str, "bios_cmci_threshold"))
		cfg->bios_cmci_threshold = true;
	else if (isdigit((unsigned char)str[0])) {
		// A result of 2 means a number followed by a comma, so a second one is read: "=2,500000"
		// sets tolerant to 2 and the rendezvous limit to 500,000 microseconds, half a second.
		if (get_option(&str, &cfg->tolerant) == 2)
			get_option(&str, &cfg->monarch_timeout);
	} else {
		pr_info("mce argument %s ignored. Please use /sys\n", str);
		return false;
	}
	return true;
}

static int __init mcheck_enable(char *str)
{
	return mce_parse_option(str) ? 1 : 0;
}
__setup("mce", mcheck_enable);

static int __init mcheck_disable(char *)
{
	mca_cfg.disabled = true;
	return 1;
}
__setup("nomce", mcheck_disable);

// ---- debugfs -----------------------------------------------------------------------------------

struct dentry *mce_get_debugfs_dir(void)
{
	static struct dentry *dmce;

	if (!dmce)
		dmce = debugfs_create_dir("mce", NULL);
	return dmce;
}

// After a fake panic the system goes on running, so the rendezvous counters can be left half way;
// they must be back at 0 before the next test.
static void mce_reset(void)
{
	cpu_missing = 0;
	atomic_set(&mce_fake_panicked, 0);
	atomic_set(&mce_executing, 0);
	atomic_set(&mce_callin, 0);
	atomic_set(&global_nwo, 0);
}

static ssize_t fake_panic_read(struct file *, char __user *ubuf, size_t count, loff_t *ppos)
{
	char buf[24];
	int n = snprintf(buf, sizeof(buf), "%llu\n", (unsigned long long)fake_panic);

	return simple_read_from_buffer(ubuf, count, ppos, buf, (size_t)n);
}

static ssize_t fake_panic_write(struct file *, const char __user *ubuf, size_t count, loff_t *)
{
	char buf[24];
	u64 val;

	// Leaves room for the terminator, so at most 23 bytes are accepted.
	if (count >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, count))
		return -EFAULT;
	buf[count] = 0;
	if (kstrtou64(strim(buf), 0, &val))
		return -EINVAL;
	// The counters are reset before the mode changes, which also lets the next fake panic print
	// again.
	mce_reset();
	fake_panic = val;
	return (ssize_t)count;
}

static const struct file_operations fake_panic_fops = {
	.owner = NULL,
	.llseek = no_llseek,
	.read = fake_panic_read,
	.write = fake_panic_write,
	.open = simple_open,
};

static int __init mcheck_debugfs_init(void)
{
	struct dentry *dmce = mce_get_debugfs_dir();

	if (!dmce)
		return -ENOMEM;
	if (!debugfs_create_file("fake_panic", 0444, dmce, NULL, &fake_panic_fops))
		return -ENOMEM;
	return 0;
}
late_initcall(mcheck_debugfs_init);

static void __mce_disable_bank(void *arg)
{
	int bank = *((int *)arg);

	*this_cpu_ptr(&mce_poll_banks) &= ~(1u << bank);
	cmci_disable_bank(bank);
}

// Takes a bank out of corrected-error handling on every online CPU: out of the poll mask and out
// of the interrupt set-up. Its control value stays, so the exception handler still looks at it.
void mce_disable_bank(int bank)
{
	if (bank < 0 || bank >= mca_cfg.banks) {
		pr_warn("[Firmware Bug]: Ignoring request to disable invalid MCA bank %d.\n", bank);
		return;
	}
	mce_banks_ce_disabled |= 1u << bank;
	// Waits for all CPUs to finish, which the pointer to the local variable requires.
	on_each_cpu(__mce_disable_bank, &bank, 1);
}
