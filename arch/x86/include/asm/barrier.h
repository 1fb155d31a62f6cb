// Memory and compiler barriers of the x86.
//
// The i686 baseline has no MFENCE/LFENCE/SFENCE (they came with SSE/SSE2), so the full barrier is
// a locked add to the top of the stack, which orders every earlier load and store before every
// later one on all x86 processors. Between processors the x86 keeps loads in order with loads and
// stores in order with stores, so the smp_rmb/smp_wmb forms only have to stop the compiler.
#pragma once
#include <norvo/compiler.h>

#define mb() asm volatile("lock; addl $0, 0(%%esp)" : : : "memory", "cc")
#define rmb() mb()
#define wmb() mb()

#define dma_rmb() barrier()
#define dma_wmb() barrier()

#define smp_mb() mb()
#define smp_rmb() barrier()
#define smp_wmb() barrier()
#define smp_read_barrier_depends() do { } while (0)
#define read_barrier_depends() do { } while (0)

// A locked instruction is already a full barrier on x86.
#define smp_mb__before_atomic() barrier()
#define smp_mb__after_atomic() barrier()

#ifdef __cplusplus
// Release and acquire orders come for free from the x86 memory model; only the compiler must be
// kept from moving accesses across them.
#define smp_store_release(p, v)        \
	do {                           \
		barrier();             \
		WRITE_ONCE(*(p), (v)); \
	} while (0)

#define smp_load_acquire(p)                         \
	({                                          \
		__typeof__(*(p)) ___p1 = READ_ONCE(*(p)); \
		barrier();                          \
		___p1;                              \
	})
#endif
