// Requests for legacy lines: one left on the 8259 pair while the IO-APIC routes interrupts is
// refused with an error and a line in the log (nothing it raises reaches a CPU), one the IO-APIC
// serves is granted, and a refused request leaves the line as it was.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/irqdesc.h>
#include <norvo/interrupt.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>

static irqreturn_t never_called(int, void *)
{
	return IRQ_HANDLED;
}

// A legacy line without a handler whose chip is `chip`, other than the cascade; -1 if none.
static int free_legacy_line(struct irq_chip *chip)
{
	for (unsigned int irq = 1; irq < 16; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);

		if (irq != 2 && desc && desc->irq_data.chip == chip && !desc->action)
			return (int)irq;
	}
	return -1;
}

static void request_on_a_line_that_delivers_nothing(struct ktest *t)
{
	static int cookie;
	struct ktest_log log;
	int irq;
	unsigned int mask_before;

	if (!io_apic_irqs || irq_get_chip(0) == &i8259A_chip) {
		// Every line of the pair delivers then (no IO-APIC, or the timer's ExtINT fallback).
		KTEST_EXPECT_EQ(t, i8259A_chip.irq_request_resources(irq_get_irq_data(9)), 0);
		return;
	}
	// QEMU's MP table lists no ISA source for 9: it stays on the 8259 pair. The MADT's
	// overrides and identity routes leave no legacy line there.
	if (acpi_ioapic) {
		KTEST_EXPECT_EQ(t, free_legacy_line(&i8259A_chip), -1);
	} else {
		KTEST_EXPECT(t, irq_get_chip(9) == &i8259A_chip);
		irq = free_legacy_line(&i8259A_chip);
		KTEST_ASSERT(t, irq > 0);

		mask_before = cached_irq_mask;
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, request_irq((unsigned int)irq, never_called, 0, "ktest-xtpic",
					       &cookie),
				-ENXIO);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "no ISA interrupt source in the MP table"),
				1);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "Failed to request resources for ktest-xtpic"),
				1);
		KTEST_EXPECT(t, irq_to_desc((unsigned int)irq)->action == NULL);
		KTEST_EXPECT_EQ(t, cached_irq_mask, mask_before);
	}

	// A line the IO-APIC serves is granted as before.
	irq = free_legacy_line(&ioapic_chip);
	KTEST_ASSERT(t, irq > 0);
	KTEST_EXPECT_EQ(t, request_irq((unsigned int)irq, never_called, 0, "ktest-ioapic", &cookie), 0);
	KTEST_EXPECT(t, irq_to_desc((unsigned int)irq)->action != NULL);
	free_irq((unsigned int)irq, &cookie);
}

KTEST_SUITE(x86_i8259, KTEST_CASE(request_on_a_line_that_delivers_nothing));
