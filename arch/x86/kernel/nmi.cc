// Non-maskable interrupts: sorting out which source raised one (every registered local handler,
// then the board's reason port, then "unknown"), collapsing NMIs that arrive during a pass into
// one more pass, and swallowing the stray NMI that follows a pass in which a handler dealt with
// two events.
//
// NMIs are not blocked by disabling interrupts, so the handling path takes no lock that ordinary
// code holds: the handler lists are read without their lock (writers publish entries in the
// RCU-safe order and wait for running passes before returning), nmi_reason_lock serialises only
// the reason port between CPUs. Everything else is per CPU.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/panic.h>
#include <norvo/smp.h>
#include <norvo/delay.h>
#include <norvo/preempt.h>
#include <norvo/spinlock.h>
#include <norvo/rcupdate.h>
#include <norvo/sched/clock.h>
#include <asm/nmi.h>
#include <asm/hw_irq.h>
#include <asm/io.h>
#include <asm/kdebug.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/x86_init.h>

struct nmi_desc {
	raw_spinlock_t lock;
	struct list_head head;
};

static struct nmi_desc nmi_desc[NMI_MAX] = {
	{ __RAW_SPIN_LOCK_UNLOCKED(nmi_desc[0].lock), LIST_HEAD_INIT(nmi_desc[0].head) },
	{ __RAW_SPIN_LOCK_UNLOCKED(nmi_desc[1].lock), LIST_HEAD_INIT(nmi_desc[1].head) },
	{ __RAW_SPIN_LOCK_UNLOCKED(nmi_desc[2].lock), LIST_HEAD_INIT(nmi_desc[2].head) },
	{ __RAW_SPIN_LOCK_UNLOCKED(nmi_desc[3].lock), LIST_HEAD_INIT(nmi_desc[3].head) },
};

struct nmi_stats {
	unsigned int normal;
	unsigned int unknown;
	unsigned int external;
	unsigned int swallow;
};

enum nmi_states {
	NMI_NOT_RUNNING = 0,
	NMI_EXECUTING = 1,
	NMI_LATCHED = 2,
};

static DEFINE_PER_CPU(struct nmi_stats, nmi_stats);
static DEFINE_PER_CPU(bool, swallow_nmi);
static DEFINE_PER_CPU(unsigned long, last_nmi_rip);
static DEFINE_PER_CPU(int, nmi_state);
static DEFINE_PER_CPU(unsigned long, nmi_cr2);

static int ignore_nmis;
int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;
u64 nmi_longest_ns = 1000000;

static DEFINE_RAW_SPINLOCK(nmi_reason_lock);

// Bits of system control port B.
#define NMI_REASON_PORT 0x61
#define NMI_REASON_SERR 0x80
#define NMI_REASON_IOCHK 0x40
#define NMI_REASON_MASK (NMI_REASON_SERR | NMI_REASON_IOCHK)
#define NMI_REASON_CLEAR_SERR 0x04
#define NMI_REASON_CLEAR_IOCHK 0x08
#define NMI_REASON_CLEAR_MASK 0x0f

static int __init setup_unknown_nmi_panic(char *)
{
	unknown_nmi_panic = 1;
	return 1;
}
__setup("unknown_nmi_panic", setup_unknown_nmi_panic);

static struct nmi_desc *nmi_to_desc(unsigned int type)
{
	return &nmi_desc[type];
}

// A handler run that reaches the threshold (1 ms) and is the handler's longest so far.
static void nmi_check_duration(struct nmiaction *action, u64 duration)
{
	if (duration < nmi_longest_ns || duration < action->max_duration)
		return;
	action->max_duration = duration;
}

static int nmi_handle(unsigned int type, struct pt_regs *regs)
{
	struct nmi_desc *desc = nmi_to_desc(type);
	struct list_head *pos;
	int handled = 0;

	rcu_read_lock();
	// Every handler runs, even after one claimed the NMI: edge-triggered NMIs may have merged.
	for (pos = rcu_dereference(desc->head.next); pos != &desc->head;
	     pos = rcu_dereference(pos->next)) {
		struct nmiaction *a = list_entry(pos, struct nmiaction, list);
		u64 delta = sched_clock();
		int thishandled = a->handler(type, regs);

		handled += thishandled;
		delta = sched_clock() - delta;
		// The duration as the trace event carries it: truncated to 32 bits.
		nmi_check_duration(a, (u64)(s64)(int)delta);
	}
	rcu_read_unlock();
	return handled;
}

// The list insertions and removal in the order lock-free readers need: an entry is complete
// before it becomes reachable, and a removed entry still leads on.
static void nmi_list_insert(struct list_head *new_, struct list_head *prev,
			    struct list_head *next)
{
	new_->next = next;
	new_->prev = prev;
	rcu_assign_pointer(prev->next, new_);
	next->prev = new_;
}

static void nmi_list_remove(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	WRITE_ONCE(entry->prev->next, entry->next);
}

int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
	struct nmi_desc *desc;
	unsigned long flags;

	if (!action->handler || type >= NMI_MAX)
		return -EINVAL;
	desc = nmi_to_desc(type);
	raw_spin_lock_irqsave(&desc->lock, flags);
	// These types expect one handler: most such handlers claim every NMI.
	WARN_ON_ONCE(type == NMI_UNKNOWN && !list_empty(&desc->head));
	WARN_ON_ONCE(type == NMI_SERR && !list_empty(&desc->head));
	WARN_ON_ONCE(type == NMI_IO_CHECK && !list_empty(&desc->head));
	if (action->flags & NMI_FLAG_FIRST)
		nmi_list_insert(&action->list, &desc->head, desc->head.next);
	else
		nmi_list_insert(&action->list, desc->head.prev, &desc->head);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

// Returns once no CPU can still be running the removed handler: every other online CPU has been
// seen outside its NMI passes.
static void nmi_wait_for_passes(void)
{
	int self = (int)smp_processor_id(), cpu;

	for_each_online_cpu(cpu) {
		if (cpu == self)
			continue;
		while (READ_ONCE(per_cpu(nmi_state, cpu)) != NMI_NOT_RUNNING)
			cpu_relax();
	}
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
	struct nmi_desc *desc;
	struct nmiaction *n;
	unsigned long flags;

	if (type >= NMI_MAX)
		return;
	desc = nmi_to_desc(type);
	raw_spin_lock_irqsave(&desc->lock, flags);
	list_for_each_entry(n, &desc->head, list) {
		if (!strcmp(n->name, name)) {
			WARN(in_nmi(), "Trying to free NMI (%s) from NMI context!\n", n->name);
			nmi_list_remove(&n->list);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	nmi_wait_for_passes();
}

// The external NMI input is edge-triggered and may have become active again meanwhile: toggling
// the NMI-disable bit of the CMOS index port re-arms it.
static void nmi_rearm_latch(void)
{
	outb(0x8f, 0x70);
	inb(0x71);
	outb(0x0f, 0x70);
	inb(0x71);
}

static void pci_serr_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_SERR, regs))
		return;
	pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	if (panic_on_unrecovered_nmi)
		panic("NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");
	// Clear and disable the SERR line: it stays disabled.
	reason = (reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_SERR;
	outb(reason, NMI_REASON_PORT);
}

static void io_check_error(unsigned char reason, struct pt_regs *regs)
{
	unsigned long i;

	if (nmi_handle(NMI_IO_CHECK, regs))
		return;
	pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	show_regs(regs);
	if (panic_on_io_nmi)
		panic("NMI IOCK error: Not continuing");
	// Clear and disable the line, wait about two seconds, and enable it again.
	reason = (reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
	i = 19999;
	while (--i)
		udelay(100);
	reason &= ~NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
}

static void unknown_nmi_error(unsigned char reason, struct pt_regs *regs)
{
	int handled = nmi_handle(NMI_UNKNOWN, regs);

	if (handled) {
		__this_cpu_add(nmi_stats.unknown, (unsigned int)handled);
		return;
	}
	__this_cpu_add(nmi_stats.unknown, 1);
	pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	pr_emerg("Do you have a strange power saving mode enabled?\n");
	if (unknown_nmi_panic || panic_on_unrecovered_nmi)
		panic("NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");
}

static void default_do_nmi(struct pt_regs *regs)
{
	unsigned char reason = 0;
	bool b2b = false;
	int handled;

	// An NMI at the same instruction as the last one may be the second event of a pass that
	// handled two: the back-to-back case.
	if (regs->ip == __this_cpu_read(last_nmi_rip))
		b2b = true;
	else
		__this_cpu_write(swallow_nmi, false);
	__this_cpu_write(last_nmi_rip, regs->ip);

	handled = nmi_handle(NMI_LOCAL, regs);
	__this_cpu_add(nmi_stats.normal, (unsigned int)handled);
	if (handled) {
		// One event may have latched another NMI that nobody will claim.
		if (handled > 1)
			__this_cpu_write(swallow_nmi, true);
		return;
	}

	raw_spin_lock(&nmi_reason_lock);
	reason = x86_platform.get_nmi_reason();
	if (reason & NMI_REASON_MASK) {
		if (reason & NMI_REASON_SERR)
			pci_serr_error(reason, regs);
		else if (reason & NMI_REASON_IOCHK)
			io_check_error(reason, regs);
		nmi_rearm_latch();
		__this_cpu_add(nmi_stats.external, 1);
		raw_spin_unlock(&nmi_reason_lock);
		return;
	}
	raw_spin_unlock(&nmi_reason_lock);

	if (b2b && __this_cpu_read(swallow_nmi))
		__this_cpu_add(nmi_stats.swallow, 1);
	else
		unknown_nmi_error(reason, regs);
}

static void nmi_context_enter(void)
{
	BUG_ON(in_nmi());
	preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
}

static void nmi_context_exit(void)
{
	preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}

static void write_cr2(unsigned long val)
{
	asm volatile("mov %0, %%cr2" : : "r"(val) : "memory");
}

// An NMI that arrives during a pass (the iret of a nested exception re-enables NMIs) only
// latches another pass: however many arrive, exactly one more pass runs.
void do_nmi(struct pt_regs *regs, long)
{
	if (this_cpu_read(nmi_state) != NMI_NOT_RUNNING) {
		this_cpu_write(nmi_state, NMI_LATCHED);
		return;
	}
	this_cpu_write(nmi_state, NMI_EXECUTING);
	// A page fault inside the handlers would change CR2 under the interrupted fault handler.
	this_cpu_write(nmi_cr2, read_cr2());
	for (;;) {
		nmi_context_enter();
		inc_irq_stat(&irq_cpustat_t::__nmi_count);
		if (!READ_ONCE(ignore_nmis))
			default_do_nmi(regs);
		nmi_context_exit();
		if (unlikely(this_cpu_read(nmi_cr2) != read_cr2()))
			write_cr2(this_cpu_read(nmi_cr2));
		int state = this_cpu_read(nmi_state) - 1;
		this_cpu_write(nmi_state, state);
		if (!state)
			break;
	}
}

void stop_nmi(void)
{
	__atomic_fetch_add(&ignore_nmis, 1, __ATOMIC_SEQ_CST);
}

void restart_nmi(void)
{
	__atomic_fetch_sub(&ignore_nmis, 1, __ATOMIC_SEQ_CST);
}

void local_touch_nmi(void)
{
	__this_cpu_write(last_nmi_rip, 0);
}
