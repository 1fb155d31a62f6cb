// Shared fixtures of the locking and softirq suites.
#pragma once
#include <norvo/interrupt.h>
#include <norvo/irq.h>
#include <norvo/irqdesc.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>

// Runs fn(arg) in hard-interrupt context, the way a device interrupt handler runs: through a
// vector stub, do_IRQ, irq_enter/irq_exit (so softirqs raised by fn run at the exit), on the
// interrupt stack. The line and vector are reserved for these tests.
#define KTEST_IRQ 101
#define KTEST_VECTOR 0x53

struct ktest_irq_call {
	void (*fn)(void *arg);
	void *arg;
};

static irqreturn_t ktest_irq_trampoline(int, void *dev_id)
{
	struct ktest_irq_call *call = (struct ktest_irq_call *)dev_id;
	call->fn(call->arg);
	return IRQ_HANDLED;
}

static inline void ktest_run_in_irq(void (*fn)(void *arg), void *arg)
{
	struct ktest_irq_call call = { fn, arg };
	struct irqaction act = { .handler = ktest_irq_trampoline, .dev_id = &call, .name = "ktest-call" };

	irq_set_chip_and_handler_name(KTEST_IRQ, &dummy_irq_chip, handle_edge_irq, "edge");
	if (setup_irq(KTEST_IRQ, &act))
		return;
	vector_irq[KTEST_VECTOR] = KTEST_IRQ;
	asm volatile("int %0" : : "i"(KTEST_VECTOR) : "memory");
	vector_irq[KTEST_VECTOR] = VECTOR_UNUSED;
	remove_irq(KTEST_IRQ, &act);
}
