// Spin locks, reader-writer spin locks, local-global locks, sequence counters and atomic counters
// in one context: the lock words they leave, the interrupt flag and the preemption word.
#include <norvo/ktest.h>
#include <norvo/spinlock.h>
#include <norvo/lglock.h>
#include <norvo/seqlock.h>
#include <norvo/atomic.h>
#include <norvo/irqflags.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <norvo/kallsyms.h>
#include <norvo/jump_label.h>
#include <asm/io.h>
#include "locking_test.h"

static u16 word(const arch_spinlock_t *l)
{
	return l->head_tail;
}

// The ticket word step by step: tail in the high byte, head in the low byte, steps of 2.
static void ticket_word_steps(struct ktest *t)
{
	DEFINE_RAW_SPINLOCK(lock);
	int pc = preempt_count();

	raw_spin_lock(&lock);
	KTEST_EXPECT_EQ(t, word(&lock.raw_lock), 0x0200);
	KTEST_EXPECT(t, raw_spin_is_locked(&lock));
	KTEST_EXPECT(t, !raw_spin_is_contended(&lock));
	KTEST_EXPECT_EQ(t, raw_spin_trylock(&lock), 0);
	KTEST_EXPECT_EQ(t, word(&lock.raw_lock), 0x0200);
	// The kernel is not preemptible: holding a spin lock leaves the preemption word alone.
	KTEST_EXPECT_EQ(t, preempt_count(), pc);
	raw_spin_unlock(&lock);
	KTEST_EXPECT_EQ(t, word(&lock.raw_lock), 0x0202);
	KTEST_EXPECT(t, !raw_spin_is_locked(&lock));

	KTEST_EXPECT_EQ(t, raw_spin_trylock(&lock), 1);
	KTEST_EXPECT_EQ(t, word(&lock.raw_lock), 0x0402);
	raw_spin_unlock(&lock);
	KTEST_EXPECT_EQ(t, word(&lock.raw_lock), 0x0404);

	// The 8-bit tickets wrap without losing the lock.
	lock.raw_lock.tickets.head = lock.raw_lock.tickets.tail = 0xfe;
	raw_spin_lock(&lock);
	KTEST_EXPECT_EQ(t, word(&lock.raw_lock), 0x00fe);
	KTEST_EXPECT(t, raw_spin_is_locked(&lock));
	raw_spin_unlock(&lock);
	KTEST_EXPECT_EQ(t, word(&lock.raw_lock), 0x0000);
	KTEST_EXPECT_EQ(t, sizeof(spinlock_t), 2);
}

// A second locker queues behind the holder and spins; the hypervisor's spinning hook is called
// once per 32768 spins. Here the hook is the holder: on its second call it releases the lock.
// The hook is every spin lock's while it is installed: the other CPUs' locks go on to the hook
// that was there before.
static struct {
	arch_spinlock_t *lock;
	void (*saved)(struct arch_spinlock *, __ticket_t);
	int calls;
	__ticket_t ticket;
	u16 word_at_first_call;
} spin_hook;

static void counting_lock_spinning(struct arch_spinlock *lock, __ticket_t ticket)
{
	if (lock != spin_hook.lock) {
		spin_hook.saved(lock, ticket);
		return;
	}
	if (spin_hook.calls++ == 0)
		spin_hook.word_at_first_call = lock->head_tail;
	spin_hook.ticket = ticket;
	if (spin_hook.calls == 2)
		arch_spin_unlock(lock);
}

// Both forms of the lock: each must tell the held lock from the free one by the exchange's result
// and hand the waiter its own ticket (the tail byte), not the head it found.
static void waiter_calls_spinning_hook_per_threshold(struct ktest *t)
{
	static const struct {
		const char *form;
		void (*lock)(arch_spinlock_t *);
	} forms[] = {
		{ "arch_spin_lock", [](arch_spinlock_t *l) { arch_spin_lock(l); } },
		{ "arch_spin_lock_plain", [](arch_spinlock_t *l) { arch_spin_lock_plain(l); } },
	};

	for (const auto &f : forms) {
		arch_spinlock_t lock = __ARCH_SPIN_LOCK_UNLOCKED;

		spin_hook.calls = 0;
		spin_hook.lock = &lock;
		spin_hook.saved = pv_lock_ops.lock_spinning;
		f.lock(&lock);
		KTEST_EXPECT_MSG(t, word(&lock) == 0x0200, "%s: free lock left %#x", f.form, word(&lock));
		WRITE_ONCE(pv_lock_ops.lock_spinning, counting_lock_spinning);
		f.lock(&lock);
		WRITE_ONCE(pv_lock_ops.lock_spinning, spin_hook.saved);

		KTEST_EXPECT_MSG(t, spin_hook.calls == 2, "%s: hook called %d times", f.form,
				 spin_hook.calls);
		KTEST_EXPECT_MSG(t, spin_hook.ticket == 2, "%s: waited for ticket %u", f.form,
				 spin_hook.ticket);
		KTEST_EXPECT_MSG(t, spin_hook.word_at_first_call == 0x0400, "%s: word %#x at first spin",
				 f.form, spin_hook.word_at_first_call);
		// The second locker holds ticket 2, served once head reached 2.
		KTEST_EXPECT_MSG(t, word(&lock) == 0x0402, "%s: held word %#x", f.form, word(&lock));
		arch_spin_unlock(&lock);
		KTEST_EXPECT_EQ(t, word(&lock), 0x0404);
	}
}

// Like the spinning hook, it passes the other CPUs' locks on.
static struct {
	arch_spinlock_t *lock;
	void (*saved)(struct arch_spinlock *, __ticket_t);
	int calls;
	__ticket_t ticket;
} kick_hook;

static void counting_unlock_kick(struct arch_spinlock *lock, __ticket_t ticket)
{
	if (lock != kick_hook.lock) {
		kick_hook.saved(lock, ticket);
		return;
	}
	kick_hook.calls++;
	kick_hook.ticket = ticket;
}

// The slow-path flag in bit 0 of head: ignored when telling free from held, cleared by trylock and
// by a new holder with nobody behind it, kicked by a paravirtual release.
static void slowpath_flag(struct ktest *t)
{
	static const struct {
		u16 before; // word before
		int free;   // counts as free
		int taken;  // trylock result
		u16 after;  // word after trylock
	} cases[] = {
		{ 0x0405, 1, 1, 0x0604 }, // flag set, head and tail equal otherwise: taken, flag dropped
		{ 0x0605, 0, 0, 0x0605 }, // held by ticket 4, flag set: not taken
		{ 0x0404, 1, 1, 0x0604 },
		{ 0x0604, 0, 0, 0x0604 },
	};
	for (const auto &c : cases) {
		arch_spinlock_t l;
		l.head_tail = c.before;
		KTEST_EXPECT_EQ(t, !arch_spin_is_locked(&l), c.free);
		KTEST_EXPECT_EQ(t, arch_spin_trylock(&l), c.taken);
		KTEST_EXPECT_EQ(t, word(&l), c.after);
	}

	// The new holder (ticket 4) clears the flag when nobody queued behind it, keeps it otherwise.
	arch_spinlock_t l;
	l.head_tail = 0x0605;
	__ticket_check_and_clear_slowpath(&l, 0x05);
	KTEST_EXPECT_EQ(t, word(&l), 0x0604);
	l.head_tail = 0x0805;
	__ticket_check_and_clear_slowpath(&l, 0x05);
	KTEST_EXPECT_EQ(t, word(&l), 0x0805);

	// A locker that finds the lock free but flagged takes it through the spin loop and clears it.
	l.head_tail = 0x0405;
	arch_spin_lock(&l);
	KTEST_EXPECT_EQ(t, word(&l), 0x0604);

	// The paravirtual release sees the flag a sleeping waiter (ticket 6) set and kicks it.
	kick_hook.lock = &l;
	kick_hook.saved = pv_lock_ops.unlock_kick;
	WRITE_ONCE(pv_lock_ops.unlock_kick, counting_unlock_kick);
	kick_hook.calls = 0;
	static_key_slow_inc(&paravirt_ticketlocks_enabled);
	l.head_tail = 0x0805;
	arch_spin_unlock(&l);
	KTEST_EXPECT_EQ(t, kick_hook.calls, 1);
	KTEST_EXPECT_EQ(t, kick_hook.ticket, 6);
	KTEST_EXPECT_EQ(t, word(&l), 0x0807);
	l.head_tail = 0x0806;
	arch_spin_unlock(&l);
	KTEST_EXPECT_EQ(t, kick_hook.calls, 1);
	KTEST_EXPECT_EQ(t, word(&l), 0x0808);
	static_key_slow_dec(&paravirt_ticketlocks_enabled);
	WRITE_ONCE(pv_lock_ops.unlock_kick, kick_hook.saved);

	// Back to the plain release: a flag is carried along and nobody is kicked.
	l.head_tail = 0x0805;
	arch_spin_unlock(&l);
	KTEST_EXPECT_EQ(t, word(&l), 0x0807);
	KTEST_EXPECT_EQ(t, kick_hook.calls, 1);
}

// Every release site of the image holds the plain add itself, byte for byte the copy behind its
// trampoline's jump; switched to the paravirtual release it is that jump, with the add's tail
// left behind it, and switched back it is the add again.
static void release_sites_switch_and_return(struct ktest *t)
{
	struct static_key *key = &paravirt_ticketlocks_enabled;
	struct jump_entry *first = (struct jump_entry *)((unsigned long)key->entries & ~JUMP_TYPE_MASK);
	// The add with its 32-bit displacement and its immediate: the shortest form a site holds.
	const int insn = 7;

	for (int step = 0; step < 3; step++) {
		const bool jump = step == 1;
		if (step == 1)
			static_key_slow_inc(key);
		else if (step == 2)
			static_key_slow_dec(key);
		int sites = 0;
		unsigned long bad = 0;
		for (struct jump_entry *e = first;
		     e < __stop___jump_table && e->key == (u32)(unsigned long)key; e++) {
			if (!kernel_text_address(e->code))
				continue;
			const unsigned char *site = (const unsigned char *)(unsigned long)e->code;
			const unsigned char *tramp = (const unsigned char *)(unsigned long)e->target;
			const unsigned char *copy = tramp + 5;
			s32 disp;
			memcpy(&disp, site + 1, 4);
			bool ok = tramp[0] == 0xe9 && copy[0] == 0x80 && (copy[1] & 0x38) == 0 &&
				  !memcmp(site + 5, copy + 5, insn - 5);
			if (jump)
				ok = ok && site[0] == 0xe9 && e->code + 5 + disp == e->target;
			else
				ok = ok && !memcmp(site, copy, 5);
			sites++;
			if (!ok && !bad)
				bad = e->code;
		}
		KTEST_EXPECT_MSG(t, sites > 100, "step %d: %d release sites", step, sites);
		KTEST_EXPECT_MSG(t, !bad, "step %d: site %#lx holds the wrong code", step, bad);
	}
}

static void lock_text_range(struct ktest *t)
{
	static const struct {
		unsigned long addr;
		int in;
	} cases[] = {
		{ (unsigned long)_raw_spin_lock, 1 },
		{ (unsigned long)_raw_write_unlock_irqrestore, 1 },
		{ (unsigned long)__lock_text_start, 1 },
		{ (unsigned long)__lock_text_end, 0 },
		{ (unsigned long)__lock_text_end - 1, 1 },
		{ (unsigned long)__lock_text_start - 1, 0 },
		{ (unsigned long)in_lock_functions, 0 },
		{ (unsigned long)queue_write_lock_slowpath, 0 },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, in_lock_functions(c.addr), c.in);
}

// irqsave disables interrupts and restores the state it found, on or off; _bh counts a softirq
// disable of 512 and nothing else. The two 8259s are masked while interrupts are briefly on.
static void irqsave_and_bh(struct ktest *t)
{
	DEFINE_SPINLOCK(lock);
	DEFINE_RWLOCK(rw);
	unsigned long flags, inner, outer;
	bool off_inside, on_after, off_inside_nested, on_after_nested, off_rw, on_rw;
	int pc = preempt_count(), bh_count, bh_read, bh_write, bh_try;
	u8 mask1 = inb(0x21), mask2 = inb(0xa1);

	local_save_flags(outer);
	outb(0xff, 0x21);
	outb(0xff, 0xa1);
	local_irq_enable();
	spin_lock_irqsave(&lock, flags);
	off_inside = irqs_disabled();
	raw_spin_unlock_irqrestore(&lock.rlock, flags);
	on_after = !irqs_disabled();

	spin_lock_irqsave(&lock, flags);
	local_irq_save(inner);
	off_inside_nested = irqs_disabled();
	local_irq_restore(inner);
	spin_unlock_irqrestore(&lock, flags);
	on_after_nested = !irqs_disabled();

	write_lock_irq(&rw);
	off_rw = irqs_disabled();
	write_unlock_irq(&rw);
	on_rw = !irqs_disabled();

	spin_lock_bh(&lock);
	bh_count = preempt_count() - pc;
	spin_unlock_bh(&lock);
	read_lock_bh(&rw);
	bh_read = preempt_count() - pc;
	read_unlock_bh(&rw);
	write_lock_bh(&rw);
	bh_write = preempt_count() - pc;
	write_unlock_bh(&rw);
	spin_lock(&lock);
	bh_try = spin_trylock_bh(&lock);
	spin_unlock(&lock);
	local_irq_restore(outer);
	outb(mask1, 0x21);
	outb(mask2, 0xa1);

	KTEST_EXPECT(t, off_inside);
	KTEST_EXPECT(t, on_after);
	KTEST_EXPECT(t, off_inside_nested);
	KTEST_EXPECT(t, on_after_nested);
	KTEST_EXPECT(t, off_rw);
	KTEST_EXPECT(t, on_rw);
	KTEST_EXPECT_EQ(t, bh_count, SOFTIRQ_DISABLE_OFFSET);
	KTEST_EXPECT_EQ(t, bh_read, SOFTIRQ_DISABLE_OFFSET);
	KTEST_EXPECT_EQ(t, bh_write, SOFTIRQ_DISABLE_OFFSET);
	// A failed _bh trylock gives its softirq disable back.
	KTEST_EXPECT_EQ(t, bh_try, 0);
	KTEST_EXPECT_EQ(t, preempt_count(), pc);
	KTEST_EXPECT(t, !spin_is_locked(&lock));
}

static int cnts(rwlock_t *l)
{
	return atomic_read(&l->raw_lock.cnts);
}

// The reader-writer word: readers in units of 256, the writer byte 0xff, trylocks that refuse.
static void rwlock_word(struct ktest *t)
{
	DEFINE_RWLOCK(rw);

	read_lock(&rw);
	read_lock(&rw);
	KTEST_EXPECT_EQ(t, cnts(&rw), 512);
	KTEST_EXPECT_EQ(t, write_trylock(&rw), 0);
	KTEST_EXPECT_EQ(t, read_trylock(&rw), 1);
	KTEST_EXPECT_EQ(t, cnts(&rw), 768);
	read_unlock(&rw);
	read_unlock(&rw);
	read_unlock(&rw);
	KTEST_EXPECT_EQ(t, cnts(&rw), 0);

	write_lock(&rw);
	KTEST_EXPECT_EQ(t, cnts(&rw), 0xff);
	KTEST_EXPECT_EQ(t, read_trylock(&rw), 0);
	KTEST_EXPECT_EQ(t, write_trylock(&rw), 0);
	KTEST_EXPECT_EQ(t, cnts(&rw), 0xff);
	write_unlock(&rw);
	KTEST_EXPECT_EQ(t, cnts(&rw), 0);

	// A waiting writer (byte 1) turns trylocking readers away.
	atomic_set(&rw.raw_lock.cnts, _QW_WAITING);
	KTEST_EXPECT_EQ(t, read_trylock(&rw), 0);
	KTEST_EXPECT_EQ(t, cnts(&rw), _QW_WAITING);

	// Write unlock stores only the writer byte: units that interrupt-context readers added while
	// spinning stay, and all of them proceed at once.
	atomic_set(&rw.raw_lock.cnts, 0xff + 3 * 256);
	write_unlock(&rw);
	KTEST_EXPECT_EQ(t, cnts(&rw), 3 * 256);
}

struct irq_reader {
	rwlock_t *lock;
	int cnts_inside;
	bool done;
};

static void read_lock_in_irq(void *arg)
{
	struct irq_reader *r = (struct irq_reader *)arg;

	read_lock(r->lock);
	r->cnts_inside = atomic_read(&r->lock->raw_lock.cnts);
	read_unlock(r->lock);
	r->done = true;
}

// An interrupt-context reader never queues: it passes a writer that merely waits, where a task
// reader would wait behind it.
static void irq_reader_passes_waiting_writer(struct ktest *t)
{
	DEFINE_RWLOCK(rw);
	struct irq_reader r = { &rw, 0, false };

	read_lock(&rw); // the interrupted task's own read lock
	atomic_add(_QW_WAITING, &rw.raw_lock.cnts);
	ktest_run_in_irq(read_lock_in_irq, &r);
	KTEST_EXPECT(t, r.done);
	KTEST_EXPECT_EQ(t, r.cnts_inside, 2 * 256 + _QW_WAITING);
	KTEST_EXPECT_EQ(t, cnts(&rw), 256 + _QW_WAITING);
	atomic_sub(_QW_WAITING, &rw.raw_lock.cnts);
	read_unlock(&rw);
	KTEST_EXPECT_EQ(t, cnts(&rw), 0);
}

DEFINE_STATIC_LGLOCK(test_lglock);

// A local lock takes only this CPU's word; the global lock takes every possible CPU's word.
static void lglock_local_and_global(struct ktest *t)
{
	int cpu, held = 0, possible = 0;

	lg_local_lock(&test_lglock);
	KTEST_EXPECT(t, arch_spin_is_locked(per_cpu_ptr(test_lglock.lock, smp_processor_id())));
	for_each_possible_cpu(cpu)
		held += arch_spin_is_locked(per_cpu_ptr(test_lglock.lock, cpu));
	KTEST_EXPECT_EQ(t, held, 1);
	lg_local_unlock(&test_lglock);

	lg_local_lock_cpu(&test_lglock, 0);
	KTEST_EXPECT(t, arch_spin_is_locked(per_cpu_ptr(test_lglock.lock, 0)));
	lg_local_unlock_cpu(&test_lglock, 0);

	lg_global_lock(&test_lglock);
	held = 0;
	for_each_possible_cpu(cpu) {
		possible++;
		held += arch_spin_is_locked(per_cpu_ptr(test_lglock.lock, cpu));
	}
	lg_global_unlock(&test_lglock);
	KTEST_EXPECT_EQ(t, held, possible);
	held = 0;
	for_each_possible_cpu(cpu)
		held += arch_spin_is_locked(per_cpu_ptr(test_lglock.lock, cpu));
	KTEST_EXPECT_EQ(t, held, 0);
}

// Readers keep their copies only when no writer intervened; the lock-or-retry reader's second pass
// holds the lock.
static void seqcount_readers_retry(struct ktest *t)
{
	DEFINE_SEQLOCK(sl);
	unsigned start;

	start = read_seqbegin(&sl);
	KTEST_EXPECT_EQ(t, start, 0);
	KTEST_EXPECT(t, !read_seqretry(&sl, start));

	write_seqlock(&sl);
	KTEST_EXPECT_EQ(t, sl.seqcount.sequence, 1);
	KTEST_EXPECT(t, spin_is_locked(&sl.lock));
	KTEST_EXPECT_EQ(t, raw_read_seqcount(&sl.seqcount), 1);
	write_sequnlock(&sl);
	KTEST_EXPECT(t, !spin_is_locked(&sl.lock));
	KTEST_EXPECT(t, read_seqretry(&sl, start));
	start = read_seqbegin(&sl);
	KTEST_EXPECT_EQ(t, start, 2);

	write_seqcount_barrier(&sl.seqcount);
	KTEST_EXPECT(t, read_seqretry(&sl, start));

	unsigned long flags;
	write_seqlock_irqsave(&sl, flags);
	KTEST_EXPECT(t, irqs_disabled());
	write_sequnlock_irqrestore(&sl, flags);
	KTEST_EXPECT_EQ(t, sl.seqcount.sequence, 6);

	// Lock-or-retry: a write during the first pass forces a second, locked pass.
	int seq = 0, passes = 0;
	bool locked_pass = false;
again:
	passes++;
	read_seqbegin_or_lock(&sl, &seq);
	locked_pass = spin_is_locked(&sl.lock);
	if (passes == 1) {
		write_seqlock(&sl);
		write_sequnlock(&sl);
	}
	if (need_seqretry(&sl, seq)) {
		seq = 1;
		goto again;
	}
	done_seqretry(&sl, seq);
	KTEST_EXPECT_EQ(t, passes, 2);
	KTEST_EXPECT(t, locked_pass);
	KTEST_EXPECT(t, !spin_is_locked(&sl.lock));
}

static void atomic_counters(struct ktest *t)
{
	atomic_t v = ATOMIC_INIT(5);

	KTEST_EXPECT_EQ(t, atomic_add_return(3, &v), 8);
	KTEST_EXPECT_EQ(t, atomic_sub_return(10, &v), -2);
	KTEST_EXPECT(t, atomic_add_negative(1, &v));
	KTEST_EXPECT(t, atomic_inc_and_test(&v));
	KTEST_EXPECT_EQ(t, atomic_read(&v), 0);
	KTEST_EXPECT(t, !atomic_dec_and_test(&v));
	KTEST_EXPECT(t, atomic_sub_and_test(-1, &v));
	KTEST_EXPECT_EQ(t, atomic_cmpxchg(&v, 1, 7), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&v), 0);
	KTEST_EXPECT_EQ(t, atomic_cmpxchg(&v, 0, 7), 0);
	KTEST_EXPECT_EQ(t, atomic_xchg(&v, 9), 7);
	KTEST_EXPECT(t, !atomic_add_unless(&v, 1, 9));
	KTEST_EXPECT(t, atomic_inc_not_zero(&v));
	KTEST_EXPECT_EQ(t, atomic_read(&v), 10);
	atomic_set(&v, 0);
	KTEST_EXPECT(t, !atomic_inc_not_zero(&v));
	KTEST_EXPECT_EQ(t, atomic_dec_if_positive(&v), -1);
	KTEST_EXPECT_EQ(t, atomic_read(&v), 0);
	atomic_or(0x30, &v);
	atomic_and(0x10, &v);
	KTEST_EXPECT_EQ(t, atomic_read(&v), 0x10);

	// Every width of the exchange primitives, including values with the top bit set.
	u8 b = 0xf0;
	u16 w = 0x8001;
	u32 l = 0x80000001;
	KTEST_EXPECT_EQ(t, xchg(&b, 0x0f), 0xf0);
	KTEST_EXPECT_EQ(t, cmpxchg(&w, 0x8001, 0x7fff), 0x8001);
	KTEST_EXPECT_EQ(t, cmpxchg(&w, 0x8001, 0x1234), 0x7fff);
	KTEST_EXPECT_EQ(t, xadd(&l, 0x7fffffff), 0x80000001u);
	KTEST_EXPECT_EQ(t, b, 0x0f);
	KTEST_EXPECT_EQ(t, w, 0x7fff);
	KTEST_EXPECT_EQ(t, l, 0u);
}

// ---- Contention between threads and interrupt handlers ----

// One kind of busy-waiting lock, taken by threads in turn while interrupt handlers try it.
struct spin_kind {
	const char *name;
	void (*lock)(void);
	void (*unlock)(void);
	int (*irq_try)(void); // 1 when the handler got in (and left again)
};

static DEFINE_SPINLOCK(kind_spin);
static DEFINE_RWLOCK(kind_rw);
static DEFINE_SEQLOCK(kind_seq);
DEFINE_STATIC_LGLOCK(kind_lg);

static void spin_kind_lock(void) { spin_lock(&kind_spin); }
static void spin_kind_unlock(void) { spin_unlock(&kind_spin); }
static int spin_kind_try(void)
{
	if (!spin_trylock(&kind_spin))
		return 0;
	spin_unlock(&kind_spin);
	return 1;
}
static void rw_kind_lock(void) { write_lock_bh(&kind_rw); }
static void rw_kind_unlock(void) { write_unlock_bh(&kind_rw); }
static int rw_kind_try(void)
{
	if (!read_trylock(&kind_rw))
		return 0;
	read_unlock(&kind_rw);
	return 1;
}
static void seq_kind_lock(void) { write_seqlock(&kind_seq); }
static void seq_kind_unlock(void) { write_sequnlock(&kind_seq); }
// A reader never blocks the writer; it sees the write in progress and would retry.
static int seq_kind_try(void)
{
	return !(raw_read_seqcount(&kind_seq.seqcount) & 1);
}
static void lg_kind_lock(void) { lg_global_lock(&kind_lg); }
static void lg_kind_unlock(void) { lg_global_unlock(&kind_lg); }
static int lg_kind_try(void)
{
	arch_spinlock_t *mine = this_cpu_ptr(kind_lg.lock);
	if (!arch_spin_trylock(mine))
		return 0;
	arch_spin_unlock(mine);
	return 1;
}

static const struct spin_kind spin_kinds[] = {
	{ "spinlock", spin_kind_lock, spin_kind_unlock, spin_kind_try },
	{ "rwlock", rw_kind_lock, rw_kind_unlock, rw_kind_try },
	{ "seqlock", seq_kind_lock, seq_kind_unlock, seq_kind_try },
	{ "lglock", lg_kind_lock, lg_kind_unlock, lg_kind_try },
};

static struct {
	const struct spin_kind *kind;
	int counter, irq_got_in, irq_tries, free_tries, free_got_in;
} spin_run;

static void irq_try_lock(void *)
{
	spin_run.irq_tries++;
	spin_run.irq_got_in += spin_run.kind->irq_try();
}

static void irq_try_free_lock(void *)
{
	spin_run.free_tries++;
	spin_run.free_got_in += spin_run.kind->irq_try();
}

// Each round takes the lock, has an interrupt handler try it while held, and updates the counter
// in two steps; between rounds the threads take turns (and with several CPUs, run at once).
static int spin_kind_worker(void *)
{
	for (int i = 0; i < 10; i++) {
		spin_run.kind->lock();
		int v = spin_run.counter;
		ktest_run_in_irq(irq_try_lock, NULL);
		spin_run.counter = v + 1;
		spin_run.kind->unlock();
		ktest_run_in_irq(irq_try_free_lock, NULL);
		yield();
	}
	return 0;
}

static void busy_locks_exclude_threads_and_handlers(struct ktest *t)
{
	for (const auto &k : spin_kinds) {
		struct ktest_thread th[3];

		printk("ktest:     case: %s\n", k.name);
		memset(&spin_run, 0, sizeof(spin_run));
		spin_run.kind = &k;
		// On this CPU: the handler's try of a free lock must find it free, which a worker
		// holding it on another CPU would not.
		for (auto &w : th) {
			KTEST_ASSERT(t, ktest_thread_create(&w, spin_kind_worker, NULL, 0));
			kthread_bind(w.task, smp_processor_id());
		}
		for (auto &w : th)
			ktest_thread_wake(&w);
		for (auto &w : th)
			ktest_thread_join(&w);
		KTEST_EXPECT_EQ(t, spin_run.counter, 30);
		KTEST_EXPECT_EQ(t, spin_run.irq_tries, 30);
		KTEST_EXPECT_EQ(t, spin_run.irq_got_in, 0);
		KTEST_EXPECT_EQ(t, spin_run.free_got_in, spin_run.free_tries);
	}
}

KTEST_SUITE(locking, KTEST_CASE(ticket_word_steps), KTEST_CASE(waiter_calls_spinning_hook_per_threshold),
	    KTEST_CASE(slowpath_flag),
	    KTEST_CASE(release_sites_switch_and_return), KTEST_CASE(lock_text_range), KTEST_CASE(irqsave_and_bh),
	    KTEST_CASE(rwlock_word), KTEST_CASE(irq_reader_passes_waiting_writer),
	    KTEST_CASE(lglock_local_and_global), KTEST_CASE(seqcount_readers_retry),
	    KTEST_CASE(busy_locks_exclude_threads_and_handlers), KTEST_CASE(atomic_counters));
