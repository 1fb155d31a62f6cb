// The emergency stop of the other CPUs called a second time, as a crash after an emergency
// restart that already stopped them does: the stop handler is linked into the NMI list once, and
// the list still ends where it began.
#include <norvo/ktest.h>
#include <norvo/kexec.h>
#include <norvo/list.h>
#include <norvo/smp.h>
#include <norvo/string.h>
#include <asm/apic.h>
#include <asm/irqflags.h>
#include <asm/nmi.h>
#include <asm/ptrace.h>

static int probe_calls;
static int stop_calls;

static int shootdown_probe(unsigned int, struct pt_regs *)
{
	WRITE_ONCE(probe_calls, probe_calls + 1);
	return NMI_HANDLED;
}

static struct nmiaction probe_action = {
	.handler = shootdown_probe,
	.name = "ktest-probe",
};

static void count_stop(int, struct pt_regs *)
{
	stop_calls++;
}

// Run alone on one CPU: nothing else is stopped, the second call does not wait a second for a
// CPU halted inside its first NMI.
static void shootdown_twice(struct ktest *t)
{
	struct list_head *head, *pos;
	int crash = 0, steps;
	bool closed = false;

	// At the tail: the entry after it is the list head itself.
	KTEST_ASSERT(t, __register_nmi_handler(NMI_LOCAL, &probe_action) == 0);
	head = probe_action.list.next;
	nmi_shootdown_cpus(count_stop);
	nmi_shootdown_cpus(count_stop);
	// A bounded walk: a record linked twice leads back to itself for ever.
	pos = head->next;
	for (steps = 0; steps < 32; steps++, pos = pos->next) {
		if (pos == head) {
			closed = true;
			break;
		}
		if (!strcmp(list_entry(pos, struct nmiaction, list)->name, "crash"))
			crash++;
	}
	KTEST_EXPECT_EQ(t, crash, 1);
	KTEST_ASSERT(t, closed);
	KTEST_EXPECT(t, head->next->prev == head && probe_action.list.prev->next == &probe_action.list);

	// The stopping CPU's own NMI still passes through the whole list, without running the stop
	// callback there.
	apic->send_IPI_mask(cpumask_of(smp_processor_id()), NMI_VECTOR);
	for (unsigned long spin = 0; !READ_ONCE(probe_calls) && spin < 100000000ul; spin++)
		cpu_relax();
	KTEST_EXPECT_EQ(t, READ_ONCE(probe_calls), 1);
	KTEST_EXPECT_EQ(t, stop_calls, 0);
	local_irq_enable();
}

KTEST_SUITE(crash_shootdown, KTEST_CASE(shootdown_twice));
