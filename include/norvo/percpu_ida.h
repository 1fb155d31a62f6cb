// Tag pools: small integer tags 0 .. nr_tags - 1, handed out from per-CPU stacks that refill in
// batches from a global stack and, when that is empty, by stealing another CPU's whole stack.
//
// A CPU's stack is changed under its own lock, or under the pool lock by the CPU itself (with
// interrupts off) or by a stealer; the global stack and cpus_have_tags under the pool lock. Every
// lock is taken with interrupts disabled; a remote stack's lock nests inside the pool lock.
#pragma once
#include <norvo/types.h>
#include <norvo/cpumask.h>
#include <norvo/memblock.h>
#include <norvo/percpu.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>

// Defaults of percpu_ida_init: room for 48 tags per CPU, moved in batches of 32.
#define IDA_DEFAULT_PCPU_SIZE ((IDA_DEFAULT_PCPU_BATCH_MOVE * 3) / 2)
#define IDA_DEFAULT_PCPU_BATCH_MOVE 32U

struct percpu_ida_cpu {
	spinlock_t lock;
	unsigned int nr_free;
	unsigned int freelist[]; // percpu_max_size entries, used as a stack
};

struct percpu_ida {
	unsigned int nr_tags;
	unsigned int percpu_max_size;
	unsigned int percpu_batch_size;
	struct percpu_ida_cpu __percpu *tag_cpu;
	// CPUs whose stack may hold tags: a hint for stealing, never trusted without the CPU's lock.
	cpumask_t cpus_have_tags;

	struct {
		spinlock_t lock;
		unsigned int cpu_last_stolen; // where the next steal starts
		wait_queue_head_t wait;       // tasks sleeping for a tag; woken by frees
		unsigned int nr_free;
		unsigned int *freelist; // nr_tags entries, used as a stack
	} __aligned(SMP_CACHE_BYTES);
};

extern "C" {
int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
		      unsigned long batch_size);
void percpu_ida_destroy(struct percpu_ida *pool);
// state 0 (running) never waits: -ENOSPC when no tag is free.
int percpu_ida_alloc(struct percpu_ida *pool, int state);
void percpu_ida_free(struct percpu_ida *pool, unsigned int tag);

typedef int (*percpu_ida_cb)(unsigned int tag, void *data);
int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data);
// Free tags on cpu's stack, or on the global stack when cpu is nr_cpu_ids.
unsigned int percpu_ida_free_tags(struct percpu_ida *pool, int cpu);
}

static inline int percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags)
{
	return __percpu_ida_init(pool, nr_tags, IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_BATCH_MOVE);
}
