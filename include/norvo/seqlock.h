// Sequence counters and sequence locks: readers run without any store and retry when a writer
// intervened. The counter is even while no write is in progress and odd during one.
//
// Writers of one seqcount_t exclude each other by a lock of their own; seqlock_t carries one. A
// counter that interrupt handlers read is written with interrupts off.
#pragma once
#include <norvo/spinlock.h>
#include <asm/barrier.h>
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

static __always_inline unsigned read_seqcount_begin(const seqcount_t *s)
{
	unsigned ret = __read_seqcount_begin(s);
	smp_rmb();
	return ret;
}

static __always_inline int read_seqcount_retry(const seqcount_t *s, unsigned start)
{
	smp_rmb();
	return unlikely(READ_ONCE(s->sequence) != start);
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

typedef struct {
	struct seqcount seqcount;
	spinlock_t lock;
} seqlock_t;

#define __SEQLOCK_UNLOCKED(lockname) { .seqcount = SEQCNT_ZERO(lockname), .lock = __SPIN_LOCK_UNLOCKED(lockname) }
#define DEFINE_SEQLOCK(x) seqlock_t x = __SEQLOCK_UNLOCKED(x)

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
