// Spin locks, atomic counters, exchange primitives and semaphores on one CPU: their results, the
// lock word, the interrupt flag and the preemption count they leave behind.
#include <norvo/ktest.h>
#include <norvo/spinlock.h>
#include <norvo/semaphore.h>
#include <norvo/atomic.h>
#include <norvo/irqflags.h>
#include <asm/io.h>

static void ticket_lock(struct ktest *t)
{
	DEFINE_RAW_SPINLOCK(lock);
	int pc = preempt_count();
	int first, second, again;
	bool held, contended;

	for (int i = 0; i < 3; i++) {
		raw_spin_lock(&lock);
		raw_spin_unlock(&lock);
	}
	// Three tickets served: head and tail both advanced.
	KTEST_EXPECT_EQ(t, lock.raw_lock.tickets.head, 3);
	KTEST_EXPECT_EQ(t, lock.raw_lock.tickets.tail, 3);

	first = raw_spin_trylock(&lock);
	held = raw_spin_is_locked(&lock);
	second = raw_spin_trylock(&lock);
	contended = arch_spin_is_contended(&lock.raw_lock);
	// The kernel is not preemptible: holding a spin lock leaves the preemption word alone.
	KTEST_EXPECT_EQ(t, preempt_count(), pc);
	raw_spin_unlock(&lock);
	again = raw_spin_trylock(&lock);
	raw_spin_unlock(&lock);

	KTEST_EXPECT_EQ(t, first, 1);
	KTEST_EXPECT(t, held);
	KTEST_EXPECT_EQ(t, second, 0);
	KTEST_EXPECT(t, !contended);
	KTEST_EXPECT_EQ(t, again, 1);
	KTEST_EXPECT(t, !raw_spin_is_locked(&lock));
	KTEST_EXPECT_EQ(t, preempt_count(), pc);

	// The 16-bit tickets wrap without losing the lock.
	lock.raw_lock.tickets.head = lock.raw_lock.tickets.tail = 0xffff;
	raw_spin_lock(&lock);
	held = raw_spin_is_locked(&lock);
	raw_spin_unlock(&lock);
	KTEST_EXPECT(t, held);
	KTEST_EXPECT(t, !raw_spin_is_locked(&lock));
	KTEST_EXPECT_EQ(t, lock.raw_lock.tickets.head, 0);
}

// irqsave disables interrupts and restores the state it found, on or off; _bh counts a
// soft-interrupt disable. Nothing handles device interrupts yet, so the two 8259s are masked
// while interrupts are briefly on.
static void irqsave_and_bh(struct ktest *t)
{
	DEFINE_SPINLOCK(lock);
	unsigned long flags, inner;
	bool off_inside, on_after, off_inside_nested, on_after_nested;
	int bh_count;
	u8 mask1 = inb(0x21), mask2 = inb(0xa1);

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
	local_irq_disable();
	outb(mask1, 0x21);
	outb(mask2, 0xa1);

	spin_lock_bh(&lock);
	bh_count = softirq_count();
	spin_unlock_bh(&lock);

	KTEST_EXPECT(t, off_inside);
	KTEST_EXPECT(t, on_after);
	KTEST_EXPECT(t, off_inside_nested);
	KTEST_EXPECT(t, on_after_nested);
	KTEST_EXPECT_EQ(t, bh_count, SOFTIRQ_DISABLE_OFFSET);
	KTEST_EXPECT_EQ(t, softirq_count(), 0);
	KTEST_EXPECT(t, !in_interrupt());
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

static void semaphore_counts(struct ktest *t)
{
	struct semaphore sem;
	int first, second, after_up;

	sema_init(&sem, 2);
	down(&sem);
	first = down_trylock(&sem);
	second = down_trylock(&sem);
	up(&sem);
	after_up = down_trylock(&sem);
	up(&sem);
	up(&sem);

	KTEST_EXPECT_EQ(t, first, 0);
	KTEST_EXPECT_EQ(t, second, 1);
	KTEST_EXPECT_EQ(t, after_up, 0);
	KTEST_EXPECT_EQ(t, sem.count, 2);
	KTEST_EXPECT(t, !raw_spin_is_locked(&sem.lock));
}

KTEST_SUITE(locking, KTEST_CASE(ticket_lock), KTEST_CASE(irqsave_and_bh), KTEST_CASE(atomic_counters),
	    KTEST_CASE(semaphore_counts));
