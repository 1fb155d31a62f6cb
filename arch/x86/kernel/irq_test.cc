// Device interrupts end to end: vectors through the stubs and do_IRQ to a registered handler on
// the interrupt stack, stray vectors, and the tick device's and the serial port's interrupts
// delivered by the IO-APIC or the 8259 pair.
#include <norvo/ktest.h>
#include <norvo/irqdesc.h>
#include <norvo/interrupt.h>
#include <norvo/ktest_log.h>
#include <norvo/jiffies.h>
#include <norvo/ratelimit.h>
#include <norvo/string.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/page.h>
#include "early_printk.h"
#include "../../../kernel/time/tick_fixture.h"

struct handler_record {
	unsigned int calls;
	unsigned long sp;
	unsigned long back_link;
	int irq;
	bool have_regs;
	unsigned long orig_ax, cs;
};

static irqreturn_t record_handler(int irq, void *dev_id)
{
	struct handler_record *r = (struct handler_record *)dev_id;
	unsigned long sp;
	asm volatile("movl %%esp, %0" : "=r"(sp));
	r->calls++;
	r->sp = sp;
	// Read here: once the handler returns, any later interrupt that lands on a softirq stack
	// rewrites the back link.
	r->back_link = this_cpu_read(hardirq_stack)[0];
	r->irq = irq;
	// The frame is gone once the interrupt returns: keep what it says.
	struct pt_regs *regs = get_irq_regs();
	r->have_regs = regs != NULL;
	if (regs) {
		r->orig_ax = regs->orig_ax;
		r->cs = regs->cs;
	}
	return IRQ_HANDLED;
}

static unsigned long this_stack_base(void)
{
	unsigned long sp;
	asm volatile("movl %%esp, %0" : "=r"(sp));
	return sp & ~(THREAD_SIZE - 1);
}

// Device vectors the allocator hands out last (it starts low and strides by 16), so that lines
// routed at boot leave them free.
#define TEST_VECTOR 0xec
#define STRAY_VECTOR 0xed
#define RETRIGGERED_VECTOR 0xee

static void device_vector_reaches_handler_on_irq_stack(struct ktest *t)
{
	struct handler_record rec = {};
	struct irqaction act = { .handler = record_handler, .dev_id = &rec, .name = "ktest" };
	int irq = irq_alloc_desc(-1);

	KTEST_ASSERT(t, irq > 0);
	irq_set_chip_and_handler_name((unsigned int)irq, &dummy_irq_chip, handle_edge_irq, "edge");
	KTEST_ASSERT(t, setup_irq((unsigned int)irq, &act) == 0);
	__this_cpu_write(vector_irq[TEST_VECTOR], irq);
	unsigned int before = kstat_irqs((unsigned int)irq);

	asm volatile("int $0xec" ::: "memory");

	__this_cpu_write(vector_irq[TEST_VECTOR], VECTOR_UNUSED);
	remove_irq((unsigned int)irq, &act);
	KTEST_EXPECT_EQ(t, rec.calls, 1);
	KTEST_EXPECT_EQ(t, rec.irq, irq);
	KTEST_EXPECT_EQ(t, kstat_irqs((unsigned int)irq), before + 1);
	irq_free_desc((unsigned int)irq);
	// Taken in kernel mode: the handler ran on the hard-interrupt stack, whose word 0 points
	// back into the interrupted thread stack.
	unsigned long *stack = this_cpu_read(hardirq_stack);
	KTEST_EXPECT_GE(t, rec.sp, (unsigned long)stack);
	KTEST_EXPECT_LT(t, rec.sp, (unsigned long)stack + THREAD_SIZE);
	KTEST_EXPECT_EQ(t, rec.back_link & ~(THREAD_SIZE - 1), this_stack_base());
	KTEST_ASSERT(t, rec.have_regs);
	KTEST_EXPECT_EQ(t, rec.orig_ax, ~(unsigned long)TEST_VECTOR);
	KTEST_EXPECT_EQ(t, rec.cs, 0x60);
	KTEST_EXPECT(t, get_irq_regs() == NULL);
}

static void stray_vectors(struct ktest *t)
{
	// No mapping: the "No irq handler" line, and nothing else happens.
	asm volatile("int $0xed" ::: "memory");
	KTEST_EXPECT_EQ(t, __this_cpu_read(vector_irq[STRAY_VECTOR]), VECTOR_UNUSED);
	// A vector whose interrupt was moved away is reset silently on its next delivery.
	__this_cpu_write(vector_irq[RETRIGGERED_VECTOR], VECTOR_RETRIGGERED);
	asm volatile("int $0xee" ::: "memory");
	KTEST_EXPECT_EQ(t, __this_cpu_read(vector_irq[RETRIGGERED_VECTOR]), VECTOR_UNUSED);
}

// Counts, for each pattern, the lines of the log past the reader's cursor that contain it.
static void count_in_log(struct ktest_log *reader, const char *const *want, int *count, int n)
{
	char line[256];

	for (int i = 0; i < n; i++)
		count[i] = 0;
	while (ktest_log_next(reader, line, sizeof(line))) {
		for (int i = 0; i < n; i++)
			if (strstr(line, want[i]))
				count[i]++;
	}
}

// Time passing beyond one window of the default rate limit.
static void next_ratelimit_window(void)
{
	jiffies_64 += DEFAULT_RATELIMIT_INTERVAL + 1;
}

// "No irq handler" lines are limited per window of the default limit, ten per five seconds, and
// come back in the next window with a count of what was left out; ack_bad_irq's lines have a
// limit of their own.
static void stray_vector_reports_are_rate_limited(struct ktest *t)
{
	static const char *const want[] = {
		"do_IRQ: 0.237 No irq handler for vector (irq -1)",
		"do_IRQ: 5 callbacks suppressed",
		"unexpected IRQ trap at vector 99",
	};
	int burst[3], bad_acks[3], next[3];
	struct ktest_log reader;

	// Whatever was reported before lies a window back. The report that finds a window over only
	// closes it; the one after it opens the next window, so two reports leave a window open
	// whatever state the earlier cases left, and once that window is over the burst below
	// starts from a clean state.
	next_ratelimit_window();
	asm volatile("int $0xed" ::: "memory");
	asm volatile("int $0xed" ::: "memory");
	next_ratelimit_window();
	ktest_log_start(&reader);
	for (int i = 0; i < 15; i++)
		asm volatile("int $0xed" ::: "memory");
	count_in_log(&reader, want, burst, 3);
	for (int i = 0; i < 12; i++)
		ack_bad_irq(0x99);
	count_in_log(&reader, want, bad_acks, 3);
	next_ratelimit_window();
	asm volatile("int $0xed" ::: "memory");
	count_in_log(&reader, want, next, 3);

	KTEST_EXPECT_EQ(t, burst[0], 10);
	KTEST_EXPECT_EQ(t, bad_acks[2], 10);
	KTEST_EXPECT_EQ(t, next[1], 1);
	KTEST_EXPECT_EQ(t, next[0], 1);
}

// Assembly, the symbol table and modules name the local APIC's end-of-interrupt by its plain
// name: the stand-in must carry it, or the APIC code's own definition could not take its place
// and every interrupt would end with the silent stand-in. A weak reference by that name is 0
// when no such symbol exists.
extern "C" void ack_APIC_irq_by_link_name(void) asm("ack_APIC_irq") __weak;

static void ack_apic_irq_has_its_plain_name(struct ktest *t)
{
	KTEST_EXPECT_NE(t, (unsigned long)ack_APIC_irq_by_link_name, 0);
	KTEST_EXPECT_EQ(t, (unsigned long)ack_APIC_irq_by_link_name, (unsigned long)ack_APIC_irq);
}

// The legacy interrupts keep their vectors 0x30-0x3f on the boot CPU. The 8259 pair serves the
// cascade and every line the IO-APIC does not (all of them without one), with the level flow; the
// IO-APIC's lines run the edge or fast-EOI flow. Only the cascade input is open at the 8259s.
static void legacy_interrupts_on_their_controllers(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, nr_legacy_irqs(), 16);
	KTEST_EXPECT(t, legacy_pic == &default_legacy_pic);
	for (int i = 0; i < 16; i++) {
		struct irq_desc *desc = irq_to_desc((unsigned int)i);

		KTEST_EXPECT_EQ(t, per_cpu(vector_irq, 0)[0x30 + i], i);
		if (desc->irq_data.chip == &ioapic_chip) {
			KTEST_EXPECT(t, desc->handle_irq == handle_edge_irq ||
						desc->handle_irq == handle_fasteoi_irq);
		} else {
			KTEST_EXPECT(t, desc->irq_data.chip == &i8259A_chip);
			KTEST_EXPECT(t, desc->handle_irq == handle_level_irq);
		}
	}
	KTEST_EXPECT(t, irq_to_desc(2)->irq_data.chip == &i8259A_chip);
	KTEST_EXPECT(t, irq_to_desc(2)->action != NULL);
	// With the IO-APIC in use the timer, keyboard and first serial port are its lines.
	if (io_apic_irqs) {
		const unsigned int io_apic_lines[] = { 0, 1, 4 };
		for (unsigned int irq : io_apic_lines)
			KTEST_EXPECT(t, irq_to_desc(irq)->irq_data.chip == &ioapic_chip);
	}
	// Open at the 8259s: the cascade input and the lines it serves that have a handler (the
	// timer's, the keyboard controller's), nothing else; the controllers hold what the cache says.
	// A timer that did not come through its IO-APIC pin at start-up (a slow host can miss the
	// check's ticks) comes from the 8259 through the IO-APIC's ExtINT pin: its 8259 line is open.
	unsigned int open = 0;
	for (unsigned int i = 0; i < 16; i++)
		if (irq_to_desc(i)->irq_data.chip == &i8259A_chip && irq_to_desc(i)->action)
			open |= 1U << i;
	if (timer_through_8259)
		open |= 1U;
	KTEST_EXPECT(t, open & (1U << 2));
	KTEST_EXPECT_EQ(t, (io_apic_irqs & 1) && !timer_through_8259 ? 0U : 1U, open & 1U);
	KTEST_EXPECT_EQ(t, cached_irq_mask, 0xffff & ~open);
	KTEST_EXPECT_EQ(t, inb(0x21), cached_irq_mask & 0xff);
	KTEST_EXPECT_EQ(t, inb(0xa1), (cached_irq_mask >> 8) & 0xff);
	KTEST_EXPECT(t, irq_to_desc(0)->action != NULL);
	KTEST_EXPECT(t, !irqd_irq_masked(irq_get_irq_data(0)));
}

static void spurious_irq7_counted_each_time(struct ktest *t)
{
	struct irq_data d = { .irq = 7 };
	int errs = irq_err_count;
	unsigned int mask = cached_irq_mask;

	// Masked and not in service: spurious, reported once, counted every time.
	mask_and_ack_8259A(&d);
	mask_and_ack_8259A(&d);
	KTEST_EXPECT_EQ(t, irq_err_count, errs + 2);
	KTEST_EXPECT(t, spurious_irq_mask & (1u << 7));
	KTEST_EXPECT_EQ(t, cached_irq_mask, mask);
}

// The global tick device (the HPET's timer 0 in legacy-replacement mode, else the PIT), ticking
// periodically on interrupt 0, through whichever controller serves it (the IO-APIC's pin, or the
// master 8259's input 0).
static void tick_interrupt_arrives_on_irq0(struct ktest *t)
{
	struct handler_record rec = {};
	struct irqaction act = { .handler = record_handler, .dev_id = &rec, .name = "ktest-timer" };
	struct ktest_global_tick tick;
	unsigned int before = kstat_irqs(0);
	// The timer's own action steps aside for the test's.
	struct irqaction *timer = irq_to_desc(0)->action;

	KTEST_ASSERT(t, timer != NULL);
	remove_irq(0, timer);
	ktest_global_tick_take(&tick);
	KTEST_ASSERT(t, setup_irq(0, &act) == 0);
	KTEST_EXPECT(t, !irqd_irq_masked(irq_get_irq_data(0)));
	if (irq_get_chip(0) == &i8259A_chip)
		KTEST_EXPECT_EQ(t, cached_irq_mask & 1, 0);

	local_irq_enable();
	for (unsigned long spin = 0; READ_ONCE(rec.calls) < 5 && spin < 400000000ul; spin++)
		cpu_relax();
	local_irq_disable();

	remove_irq(0, &act);
	KTEST_EXPECT(t, irqd_irq_masked(irq_get_irq_data(0)));
	KTEST_EXPECT_EQ(t, cached_irq_mask & 1, 1);
	// The device goes back to the tick layer, and the timer takes irq 0 back.
	ktest_global_tick_give_back(&tick);
	KTEST_EXPECT_EQ(t, setup_irq(0, timer), 0);
	KTEST_EXPECT(t, !irqd_irq_masked(irq_get_irq_data(0)));
	KTEST_EXPECT_GE(t, rec.calls, 5);
	KTEST_EXPECT_EQ(t, rec.irq, 0);
	KTEST_EXPECT_GE(t, kstat_irqs(0), before + rec.calls);
	KTEST_EXPECT(t, rec.have_regs);
	KTEST_EXPECT_EQ(t, rec.orig_ax, ~0x30ul);
}

// The first serial port on interrupt 4, through whichever controller serves it: each time its
// transmitter interrupt is enabled on an idle transmitter it raises the line once, and the handler
// takes it down again by reading the cause and disabling the source. Three rounds show that every
// delivery was acknowledged at the controller.
#define COM1 0x3f8
#define UART_IIR 2
#define UART_IER_THRI 0x02
#define UART_IIR_NO_INT 0x01
#define UART_IIR_THRI 0x02
#define UART_MCR_OUT2 0x08 // gates the port's interrupt onto the bus

struct serial_record {
	unsigned int calls;
	int irq;
	unsigned char iir;
};

static irqreturn_t serial_handler(int irq, void *dev_id)
{
	struct serial_record *r = (struct serial_record *)dev_id;
	unsigned char iir = inb(COM1 + UART_IIR);

	if (iir & UART_IIR_NO_INT)
		return IRQ_NONE;
	outb(0, COM1 + UART_IER);
	r->calls++;
	r->irq = irq;
	r->iir = iir;
	return IRQ_HANDLED;
}

static void serial_interrupt_arrives_on_irq4(struct ktest *t)
{
	struct serial_record rec = {};
	struct irqaction act = { .handler = serial_handler, .dev_id = &rec, .name = "ktest-serial" };
	unsigned int before = kstat_irqs(4);
	unsigned char mcr = inb(COM1 + UART_MCR);
	unsigned int rounds = 0;

	KTEST_ASSERT(t, setup_irq(4, &act) == 0);
	KTEST_EXPECT(t, irq_get_chip(4) == ((io_apic_irqs & (1UL << 4)) ? &ioapic_chip : &i8259A_chip));
	outb(mcr | UART_MCR_OUT2, COM1 + UART_MCR);
	local_irq_enable();
	for (; rounds < 3; rounds++) {
		unsigned long spin = 0;

		outb(UART_IER_THRI, COM1 + UART_IER);
		while (READ_ONCE(rec.calls) == rounds && ++spin < 100000000ul)
			cpu_relax();
		if (READ_ONCE(rec.calls) == rounds)
			break;
	}
	local_irq_disable();
	outb(0, COM1 + UART_IER);
	outb(mcr, COM1 + UART_MCR);
	remove_irq(4, &act);

	KTEST_EXPECT_EQ(t, rounds, 3);
	KTEST_EXPECT_EQ(t, rec.calls, 3);
	KTEST_EXPECT_EQ(t, rec.irq, 4);
	KTEST_EXPECT_EQ(t, rec.iir & 0x0f, UART_IIR_THRI);
	KTEST_EXPECT_EQ(t, kstat_irqs(4), before + 3);
	KTEST_EXPECT(t, irqd_irq_masked(irq_get_irq_data(4)));
}

KTEST_SUITE(x86_irq, KTEST_CASE(device_vector_reaches_handler_on_irq_stack),
	    KTEST_CASE(stray_vectors), KTEST_CASE(stray_vector_reports_are_rate_limited),
	    KTEST_CASE(ack_apic_irq_has_its_plain_name),
	    KTEST_CASE(legacy_interrupts_on_their_controllers),
	    KTEST_CASE(spurious_irq7_counted_each_time), KTEST_CASE(tick_interrupt_arrives_on_irq0),
	    KTEST_CASE(serial_interrupt_arrives_on_irq4));
