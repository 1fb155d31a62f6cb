// Sequence counters and sequence locks: readers run without any store and retry when a writer
// intervened.
//
// The counter is even while no write is in progress and odd during one. A writer makes it odd,
// updates the data and makes it even again, with a write barrier on each side of the updates (on
// x86 stores stay in program order, so the barrier only holds the compiler). A reader waits for an
// even value, copies the data, and keeps the copies only if the counter still has that value.
//
// Writers of one seqcount_t must exclude each other by a lock of their own; seqlock_t carries one.
// A counter that interrupt handlers read must be written with interrupts off, or a reader that
// interrupted the writer on its CPU would spin forever on the odd value.
#pragma once
#include <norvo/spinlock.h>
#include <asm/processor.h>

typedef struct seqcount {
	unsigned sequence;
} seqcount_t;

#define SEQCNT_ZERO(name) { .sequence = 0 }
static __always_inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }

static __always_inline unsigned __read_seqcount_begin(const seqcount_t *s)
{
	unsigned ret;

	for (;;) {
		ret = READ_ONCE(s->sequence);
		if (likely(!(ret & 1)))
			return ret;
		cpu_relax();
	}
}

// The counter right now, even or odd: for readers that handle a write in progress themselves.
static __always_inline unsigned raw_read_seqcount(const seqcount_t *s)
{
	unsigned ret = READ_ONCE(s->sequence);
	smp_rmb();
	return ret;
}

static __always_inline unsigned raw_read_seqcount_begin(const seqcount_t *s)
{
	unsigned ret = __read_seqcount_begin(s);
	smp_rmb();
	return ret;
}

static __always_inline unsigned read_seqcount_begin(const seqcount_t *s)
{
	return raw_read_seqcount_begin(s);
}

// Without the read barrier: the caller orders its reads itself.
static __always_inline int __read_seqcount_retry(const seqcount_t *s, unsigned start)
{
	return unlikely(READ_ONCE(s->sequence) != start);
}

static __always_inline int read_seqcount_retry(const seqcount_t *s, unsigned start)
{
	smp_rmb();
	return __read_seqcount_retry(s, start);
}

static __always_inline void raw_write_seqcount_begin(seqcount_t *s)
{
	s->sequence++;
	smp_wmb();
}

static __always_inline void raw_write_seqcount_end(seqcount_t *s)
{
	smp_wmb();
	s->sequence++;
}

static __always_inline void write_seqcount_begin(seqcount_t *s) { raw_write_seqcount_begin(s); }
static __always_inline void write_seqcount_end(seqcount_t *s) { raw_write_seqcount_end(s); }

// Makes readers that started before it retry, without a write section.
static __always_inline void write_seqcount_barrier(seqcount_t *s)
{
	smp_wmb();
	s->sequence += 2;
}

typedef struct {
	struct seqcount seqcount;
	spinlock_t lock;
} seqlock_t;

#define __SEQLOCK_UNLOCKED(lockname) { .seqcount = SEQCNT_ZERO(lockname), .lock = __SPIN_LOCK_UNLOCKED(lockname) }
#define DEFINE_SEQLOCK(x) seqlock_t x = __SEQLOCK_UNLOCKED(x)

static __always_inline void seqlock_init(seqlock_t *sl)
{
	seqcount_init(&sl->seqcount);
	spin_lock_init(&sl->lock);
}

static __always_inline unsigned read_seqbegin(const seqlock_t *sl)
{
	return read_seqcount_begin(&sl->seqcount);
}

static __always_inline unsigned read_seqretry(const seqlock_t *sl, unsigned start)
{
	return read_seqcount_retry(&sl->seqcount, start);
}

static __always_inline void write_seqlock(seqlock_t *sl)
{
	spin_lock(&sl->lock);
	write_seqcount_begin(&sl->seqcount);
}

static __always_inline void write_sequnlock(seqlock_t *sl)
{
	write_seqcount_end(&sl->seqcount);
	spin_unlock(&sl->lock);
}

static __always_inline void write_seqlock_bh(seqlock_t *sl)
{
	spin_lock_bh(&sl->lock);
	write_seqcount_begin(&sl->seqcount);
}

static __always_inline void write_sequnlock_bh(seqlock_t *sl)
{
	write_seqcount_end(&sl->seqcount);
	spin_unlock_bh(&sl->lock);
}

static __always_inline void write_seqlock_irq(seqlock_t *sl)
{
	spin_lock_irq(&sl->lock);
	write_seqcount_begin(&sl->seqcount);
}

static __always_inline void write_sequnlock_irq(seqlock_t *sl)
{
	write_seqcount_end(&sl->seqcount);
	spin_unlock_irq(&sl->lock);
}

static __always_inline unsigned long __write_seqlock_irqsave(seqlock_t *sl)
{
	unsigned long flags;

	spin_lock_irqsave(&sl->lock, flags);
	write_seqcount_begin(&sl->seqcount);
	return flags;
}
#define write_seqlock_irqsave(lock, flags) do { (flags) = __write_seqlock_irqsave(lock); } while (0)

static __always_inline void write_sequnlock_irqrestore(seqlock_t *sl, unsigned long flags)
{
	write_seqcount_end(&sl->seqcount);
	spin_unlock_irqrestore(&sl->lock, flags);
}

// A reader that excludes writers instead of retrying (the second pass of the lock-or-retry form).
static __always_inline void read_seqlock_excl(seqlock_t *sl) { spin_lock(&sl->lock); }
static __always_inline void read_sequnlock_excl(seqlock_t *sl) { spin_unlock(&sl->lock); }

static __always_inline unsigned long __read_seqlock_excl_irqsave(seqlock_t *sl)
{
	unsigned long flags;

	spin_lock_irqsave(&sl->lock, flags);
	return flags;
}

// Lock-or-retry readers. Start with *seq even (0): the first pass reads locklessly; when
// need_seqretry() asks for a second pass the caller sets *seq odd (1) and runs it, and that pass
// holds the lock (interrupts saved) and cannot fail:
//
//	int seq = 0;
//	unsigned long flags;
// again:
//	flags = read_seqbegin_or_lock_irqsave(&lock, &seq);
//	... read ...
//	if (need_seqretry(&lock, seq)) { seq = 1; goto again; }
//	done_seqretry_irqrestore(&lock, seq, flags);
static __always_inline void read_seqbegin_or_lock(seqlock_t *sl, int *seq)
{
	if (!(*seq & 1))
		*seq = (int)read_seqbegin(sl);
	else
		read_seqlock_excl(sl);
}

static __always_inline unsigned long read_seqbegin_or_lock_irqsave(seqlock_t *sl, int *seq)
{
	unsigned long flags = 0;

	if (!(*seq & 1))
		*seq = (int)read_seqbegin(sl);
	else
		flags = __read_seqlock_excl_irqsave(sl);
	return flags;
}

static __always_inline int need_seqretry(seqlock_t *sl, int seq)
{
	return !(seq & 1) && read_seqretry(sl, (unsigned)seq);
}

static __always_inline void done_seqretry(seqlock_t *sl, int seq)
{
	if (seq & 1)
		read_sequnlock_excl(sl);
}

static __always_inline void done_seqretry_irqrestore(seqlock_t *sl, int seq, unsigned long flags)
{
	if (seq & 1)
		spin_unlock_irqrestore(&sl->lock, flags);
}
