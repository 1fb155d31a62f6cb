// NMI handling: an NMI sent to this CPU reaches the registered handler; the pass rules (every
// handler runs, latched NMIs run one more pass, back-to-back NMIs are swallowed after a double
// event), the reason port's paths, the reports of unknown NMIs, and the backtrace of all CPUs.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/kmsg_dump.h>
#include <norvo/string.h>
#include <norvo/smp.h>
#include <asm/apic.h>
#include <asm/nmi.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/x86_init.h>

struct nmi_log {
	int calls[4];
	int order[8];
	int n;
	int answer[4];
	int nested;
};
static struct nmi_log nl;

#define NMI_TEST_HANDLER(i)                                             \
	static int nmi_test_##i(unsigned int, struct pt_regs *)           \
	{                                                               \
		nl.calls[i]++;                                          \
		if (nl.n < 8)                                           \
			nl.order[nl.n++] = i;                           \
		/* Further NMIs during the pass, as the hardware may latch. */ \
		while (nl.nested > 0) {                                 \
			struct pt_regs r = {};                          \
			nl.nested--;                                    \
			do_nmi(&r, 0);                                  \
		}                                                       \
		return nl.answer[i];                                    \
	}
NMI_TEST_HANDLER(0)
NMI_TEST_HANDLER(1)

static unsigned char fake_reason;

static unsigned char fake_get_nmi_reason(void)
{
	return fake_reason;
}

// An NMI delivered through the local APIC to this CPU runs the handler, and counts in the NMI row.
static void nmi_to_self_reaches_handler(struct ktest *t)
{
	unsigned int before = this_cpu_ptr(&irq_stat)->__nmi_count;

	nl = {};
	nl.answer[0] = 1;
	KTEST_ASSERT(t, register_nmi_handler(NMI_LOCAL, nmi_test_0, 0, "ktest0") == 0);
	apic->send_IPI_mask(cpumask_of(smp_processor_id()), NMI_VECTOR);
	for (unsigned long spin = 0; !READ_ONCE(nl.calls[0]) && spin < 100000000ul; spin++)
		cpu_relax();
	unregister_nmi_handler(NMI_LOCAL, "ktest0");
	KTEST_EXPECT_EQ(t, nl.calls[0], 1);
	KTEST_EXPECT_EQ(t, this_cpu_ptr(&irq_stat)->__nmi_count, before + 1);
}

// Every handler runs even after one claimed the NMI; a first-flag handler runs before handlers
// registered earlier; unregistering takes the handler out.
static void nmi_handlers_all_run_in_order(struct ktest *t)
{
	struct pt_regs r = {};

	nl = {};
	nl.answer[0] = 1;
	nl.answer[1] = 1;
	KTEST_ASSERT(t, register_nmi_handler(NMI_LOCAL, nmi_test_0, 0, "ktest0") == 0);
	KTEST_ASSERT(t, register_nmi_handler(NMI_LOCAL, nmi_test_1, NMI_FLAG_FIRST, "ktest1") == 0);
	r.ip = 0x1000;
	do_nmi(&r, 0);
	KTEST_EXPECT_EQ(t, nl.calls[0], 1);
	KTEST_EXPECT_EQ(t, nl.calls[1], 1);
	KTEST_EXPECT_EQ(t, nl.order[0], 1);
	KTEST_EXPECT_EQ(t, nl.order[1], 0);
	unregister_nmi_handler(NMI_LOCAL, "ktest1");
	do_nmi(&r, 0);
	KTEST_EXPECT_EQ(t, nl.calls[1], 1);
	KTEST_EXPECT_EQ(t, nl.calls[0], 2);
	unregister_nmi_handler(NMI_LOCAL, "ktest0");

	struct nmiaction none = { .handler = NULL, .name = "none" };
	KTEST_EXPECT_EQ(t, __register_nmi_handler(NMI_LOCAL, &none), -EINVAL);
}

// After a pass in which handlers dealt with two events, a following NMI at the same instruction
// with no claimant is swallowed silently; at another instruction it is reported as unknown.
static void nmi_back_to_back_and_unknown(struct ktest *t)
{
	unsigned char (*saved)(void) = x86_platform.get_nmi_reason;
	struct pt_regs r = {};
	struct ktest_log w;

	x86_platform.get_nmi_reason = fake_get_nmi_reason;
	fake_reason = 0;
	nl = {};
	nl.answer[0] = 1;
	nl.answer[1] = 1;
	KTEST_ASSERT(t, register_nmi_handler(NMI_LOCAL, nmi_test_0, 0, "ktest0") == 0);
	KTEST_ASSERT(t, register_nmi_handler(NMI_LOCAL, nmi_test_1, 0, "ktest1") == 0);
	r.ip = 0x2000;
	do_nmi(&r, 0);
	nl.answer[0] = nl.answer[1] = 0;
	ktest_log_start(&w);
	do_nmi(&r, 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, "Uhhuh. NMI received for unknown reason"), 0);
	r.ip = 0x3000;
	do_nmi(&r, 0);
	char msg[64];
	snprintf(msg, sizeof(msg), "Uhhuh. NMI received for unknown reason 00 on CPU %u.",
		 smp_processor_id());
	const char *texts[] = { msg, "Do you have a strange power saving mode enabled?",
				"Dazed and confused, but trying to continue" };
	int counts[3];
	ktest_log_counts(&w, texts, counts, 3);
	for (int count : counts)
		KTEST_EXPECT_EQ(t, count, 1);
	unregister_nmi_handler(NMI_LOCAL, "ktest0");
	unregister_nmi_handler(NMI_LOCAL, "ktest1");
	x86_platform.get_nmi_reason = saved;
}

// The reason port explains the NMI: a PCI system error is reported and its line disabled; with
// no reason bit the NMI is unknown.
static void nmi_reason_port(struct ktest *t)
{
	unsigned char (*saved)(void) = x86_platform.get_nmi_reason;
	struct pt_regs r = {};
	struct ktest_log w;
	char msg[72];

	x86_platform.get_nmi_reason = fake_get_nmi_reason;
	fake_reason = 0xc0;
	r.ip = 0x4000;
	ktest_log_start(&w);
	do_nmi(&r, 0);
	snprintf(msg, sizeof(msg), "NMI: PCI system error (SERR) for reason c0 on CPU %u.",
		 smp_processor_id());
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), 1);

	fake_reason = 0;
	r.ip = 0x5000;
	do_nmi(&r, 0);
	snprintf(msg, sizeof(msg), "Uhhuh. NMI received for unknown reason 00 on CPU %u.",
		 smp_processor_id());
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, msg), 1);
	x86_platform.get_nmi_reason = saved;
}

// NMIs that arrive during a pass latch exactly one more pass, however many arrive; while NMIs are
// ignored they are only counted.
static void nmi_latched_passes_and_ignoring(struct ktest *t)
{
	struct pt_regs r = {};
	unsigned int before;

	nl = {};
	nl.answer[0] = 1;
	KTEST_ASSERT(t, register_nmi_handler(NMI_LOCAL, nmi_test_0, 0, "ktest0") == 0);
	nl.nested = 3;
	r.ip = 0x6000;
	do_nmi(&r, 0);
	KTEST_EXPECT_EQ(t, nl.calls[0], 2);
	KTEST_EXPECT_EQ(t, nl.nested, 0);

	before = this_cpu_ptr(&irq_stat)->__nmi_count;
	stop_nmi();
	do_nmi(&r, 0);
	restart_nmi();
	KTEST_EXPECT_EQ(t, nl.calls[0], 2);
	KTEST_EXPECT_EQ(t, this_cpu_ptr(&irq_stat)->__nmi_count, before + 1);
	unregister_nmi_handler(NMI_LOCAL, "ktest0");
}

// Unregistering a name registered twice removes the first of the two.
static void nmi_unregister_first_of_a_name(struct ktest *t)
{
	struct nmiaction a = { .handler = nmi_test_0, .name = "twice" };
	struct nmiaction b = { .handler = nmi_test_1, .name = "twice" };
	struct pt_regs r = {};

	nl = {};
	KTEST_ASSERT(t, __register_nmi_handler(NMI_LOCAL, &a) == 0);
	KTEST_ASSERT(t, __register_nmi_handler(NMI_LOCAL, &b) == 0);
	unregister_nmi_handler(NMI_LOCAL, "twice");
	nl.answer[1] = 1;
	r.ip = 0x7000;
	do_nmi(&r, 0);
	KTEST_EXPECT_EQ(t, nl.calls[0], 0);
	KTEST_EXPECT_EQ(t, nl.calls[1], 1);
	unregister_nmi_handler(NMI_LOCAL, "twice");
}

// The backtrace of all CPUs: each CPU answers with its report, printed by the requester.
static void nmi_backtrace_all_cpus(struct ktest *t)
{
	struct ktest_log w;
	char msg[40];

	register_trigger_all_cpu_backtrace();
	ktest_log_start(&w);
	arch_trigger_all_cpu_backtrace(true);
	KTEST_EXPECT_EQ(t, ktest_log_count(&w, "sending NMI to all CPUs:"), 1);
	// Each online CPU's report.
	int cpu, reports = 0;
	for_each_online_cpu(cpu) {
		snprintf(msg, sizeof(msg), "NMI backtrace for cpu %d", cpu);
		ktest_log_start(&w);
		arch_trigger_all_cpu_backtrace(true);
		reports += ktest_log_count(&w, msg);
	}
	KTEST_EXPECT_EQ(t, reports, (int)num_online_cpus());
	// Without this CPU, and with it the only one online, nobody is asked.
	if (num_online_cpus() == 1) {
		ktest_log_start(&w);
		arch_trigger_all_cpu_backtrace(false);
		KTEST_EXPECT_EQ(t, ktest_log_count(&w, "sending NMI"), 0);
	}
}

KTEST_SUITE(x86_nmi, KTEST_CASE(nmi_to_self_reaches_handler),
	    KTEST_CASE(nmi_handlers_all_run_in_order), KTEST_CASE(nmi_back_to_back_and_unknown),
	    KTEST_CASE(nmi_reason_port), KTEST_CASE(nmi_latched_passes_and_ignoring),
	    KTEST_CASE(nmi_unregister_first_of_a_name), KTEST_CASE(nmi_backtrace_all_cpus));
