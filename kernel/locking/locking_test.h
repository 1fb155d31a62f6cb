// Shared fixtures of the locking and softirq suites.
#pragma once
#include <norvo/interrupt.h>
#include <norvo/irq.h>
#include <norvo/irqdesc.h>
#include <norvo/smp.h>
#include <norvo/errno.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>

// Runs fn(arg) in hard-interrupt context, the way a device interrupt handler runs: through a
// vector stub, do_IRQ, irq_enter/irq_exit (so softirqs raised by fn run at the exit), on the
// interrupt stack. The line is the tests' own, allocated at first use and kept with its action
// (so that a call from atomic context allocates nothing); the vector is one the allocator hands
// out last, mapped on the calling CPU only while the call runs. The per-CPU flow lets several
// CPUs run their calls at once.
#define KTEST_VECTOR 0xeb

struct ktest_irq_call {
	void (*fn)(void *arg);
	void *arg;
};

// The call each CPU's next interrupt on the line runs.
static struct ktest_irq_call *ktest_irq_calls[NR_CPUS];

static irqreturn_t ktest_irq_trampoline(int, void *)
{
	struct ktest_irq_call *call = ktest_irq_calls[raw_smp_processor_id()];

	if (!call)
		return IRQ_NONE;
	call->fn(call->arg);
	return IRQ_HANDLED;
}

// The tests' line, or a negative error when it cannot be set up.
static inline int ktest_irq_line(void)
{
	static struct irqaction act = { .handler = ktest_irq_trampoline, .name = "ktest-call" };
	static int line = -1;
	int irq;

	if (line >= 0)
		return line;
	irq = irq_alloc_desc(-1);
	if (irq < 0)
		return irq;
	irq_set_chip_and_handler_name((unsigned int)irq, &dummy_irq_chip, handle_percpu_irq,
				      "percpu");
	if (setup_irq((unsigned int)irq, &act)) {
		irq_free_desc((unsigned int)irq);
		return -EBUSY;
	}
	line = irq;
	return line;
}

static inline void ktest_run_in_irq(void (*fn)(void *arg), void *arg)
{
	struct ktest_irq_call call = { fn, arg };
	int irq = ktest_irq_line();
	int cpu = raw_smp_processor_id();

	if (irq < 0)
		return;
	ktest_irq_calls[cpu] = &call;
	__this_cpu_write(vector_irq[KTEST_VECTOR], irq);
	asm volatile("int %0" : : "i"(KTEST_VECTOR) : "memory");
	__this_cpu_write(vector_irq[KTEST_VECTOR], VECTOR_UNUSED);
	ktest_irq_calls[cpu] = NULL;
}

#include <norvo/kmsg_dump.h>
#include <norvo/string.h>
#include <norvo/kernel.h>

// The last record of the kernel log that contains want, copied into buf.
static inline bool ktest_last_log_line(const char *want, char *buf, size_t size)
{
	struct kmsg_dumper reader = {};
	char line[200];
	size_t len;
	bool found = false;

	reader.active = true;
	kmsg_dump_rewind(&reader);
	while (kmsg_dump_get_line(&reader, false, line, sizeof(line), &len)) {
		line[min(len, sizeof(line) - 1)] = '\0';
		if (strstr(line, want)) {
			strlcpy(buf, line, size);
			found = true;
		}
	}
	return found;
}

#include <norvo/sched.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/err.h>
#include "../sched/thread_fixture.h"

// The task has gone to sleep: off its run queue in a sleeping state.
static inline bool ktest_task_asleep(struct task_struct *p)
{
	return READ_ONCE(p->state) != TASK_RUNNING && !READ_ONCE(p->on_rq);
}

// A kernel thread of one test case: runs fn(arg) at the given nice value, then signals `done`. The
// task may be gone once ktest_thread_join has returned.
struct ktest_thread {
	int (*fn)(void *arg);
	void *arg;
	struct completion done;
	struct task_struct *task;
	int ret;
};

static int ktest_thread_main(void *data)
{
	struct ktest_thread *kt = (struct ktest_thread *)data;

	kt->ret = kt->fn(kt->arg);
	complete(&kt->done);
	return 0;
}

// Creates the thread, asleep until ktest_thread_wake.
static inline bool ktest_thread_create(struct ktest_thread *kt, int (*fn)(void *), void *arg, int nice)
{
	kt->fn = fn;
	kt->arg = arg;
	kt->ret = 0;
	init_completion(&kt->done);
	kt->task = kthread_create(ktest_thread_main, kt, "ktest-lock");
	if (IS_ERR(kt->task))
		return false;
	set_user_nice(kt->task, nice);
	return true;
}

// Level with us in virtual time, so that it takes turns with us and with the others woken the
// same way (see the scheduler's thread fixture).
static inline void ktest_thread_wake(struct ktest_thread *kt)
{
	catch_up(kt->task);
	wake_up_process(kt->task);
}

static inline bool ktest_thread_start(struct ktest_thread *kt, int (*fn)(void *), void *arg, int nice)
{
	if (!ktest_thread_create(kt, fn, arg, nice))
		return false;
	ktest_thread_wake(kt);
	return true;
}

// Starts the thread and lets it run until it has gone to sleep (blocked on a lock, say).
static inline bool ktest_thread_start_until_asleep(struct ktest_thread *kt, int (*fn)(void *), void *arg,
						   int nice)
{
	// On this CPU: on another, a waiter for a lock whose holder runs here would spin rather
	// than sleep.
	if (!ktest_thread_create(kt, fn, arg, nice))
		return false;
	kthread_bind(kt->task, smp_processor_id());
	unsigned long switches = READ_ONCE(kt->task->nvcsw);
	ktest_thread_wake(kt);
	// A wake-up may still wait in the CPU's list: it has run once it has switched out.
	return yield_until(completion_done(&kt->done) ||
			   (READ_ONCE(kt->task->nvcsw) != switches && ktest_task_asleep(kt->task)));
}

static inline int ktest_thread_join(struct ktest_thread *kt)
{
	wait_for_completion(&kt->done);
	return kt->ret;
}
