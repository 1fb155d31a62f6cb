// Sequence counters: readers run without storing anything and retry when a writer intervened.
// sequence is even while no write is in progress and odd during one. Writers of one counter
// exclude each other by a lock of their own; a counter that interrupt handlers read is written
// with interrupts off, or the reader would spin on the odd count forever.
#pragma once
#include <norvo/compiler.h>
#include <asm/barrier.h>
#include <asm/processor.h>

typedef struct seqcount {
	unsigned sequence;
} seqcount_t;

#define SEQCNT_ZERO(lockname) { 0 }

static inline void seqcount_init(seqcount_t *s)
{
	s->sequence = 0;
}

static inline unsigned __read_seqcount_begin(const seqcount_t *s)
{
	unsigned ret;

	for (;;) {
		ret = READ_ONCE(s->sequence);
		if (likely(!(ret & 1)))
			return ret;
		cpu_relax();
	}
}

static inline unsigned read_seqcount_begin(const seqcount_t *s)
{
	unsigned ret = __read_seqcount_begin(s);

	smp_rmb(); // the protected data are read after the count
	return ret;
}

// True when the copies read since start must be thrown away.
static inline int read_seqcount_retry(const seqcount_t *s, unsigned start)
{
	smp_rmb(); // the protected data were read before the count
	return unlikely(READ_ONCE(s->sequence) != start);
}

static inline void raw_write_seqcount_begin(seqcount_t *s)
{
	s->sequence++;
	smp_wmb(); // pairs with the reader's barrier after its read of the count
}

static inline void raw_write_seqcount_end(seqcount_t *s)
{
	smp_wmb(); // pairs with the reader's barrier before its second read of the count
	s->sequence++;
}

#define write_seqcount_begin(s) raw_write_seqcount_begin(s)
#define write_seqcount_end(s) raw_write_seqcount_end(s)
