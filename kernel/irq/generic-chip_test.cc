// Generic chips: the register callbacks on a block of fake registers in memory, lines set up on a
// chip, and the chips of a domain with their mapping rules.
#include <norvo/stop_machine.h>
#include <norvo/syscore_ops.h>
#include <asm/irqflags.h>
#include "irq_fixture.h"
#include <norvo/irqchip-generic.h>
#include <norvo/slab.h>

// Register offsets of the fake block (32-bit registers).
enum { REG_ENABLE = 0x0, REG_DISABLE = 0x4, REG_MASK = 0x8, REG_ACK = 0xc, REG_EOI = 0x10 };

static void set_regs(struct irq_chip_type *ct)
{
	ct->regs.enable = REG_ENABLE;
	ct->regs.disable = REG_DISABLE;
	ct->regs.mask = REG_MASK;
	ct->regs.ack = REG_ACK;
	ct->regs.eoi = REG_EOI;
}

// Each callback writes the line's bit where it should and keeps the mask cache in step.
static void gc_callbacks_write_registers(struct ktest *t)
{
	static u32 regs[8];
	int base = irq_alloc_descs(-1, 0, 4, -1);
	struct irq_chip_generic *gc;
	struct irq_chip_type *ct;

	KTEST_ASSERT(t, base > 0);
	gc = irq_alloc_generic_chip("GC", 1, (unsigned int)base, regs, handle_level_irq);
	KTEST_ASSERT(t, gc);
	ct = gc->chip_types;
	set_regs(ct);
	regs[REG_MASK / 4] = 0xf0;
	irq_setup_generic_chip(gc, 0x5, IRQ_GC_INIT_MASK_CACHE, IRQ_NOREQUEST, IRQ_NOPROBE);
	// Lines 0 and 2 of the chip are set up: one more than the highest.
	KTEST_EXPECT_EQ(t, gc->irq_cnt, 3);
	KTEST_EXPECT_EQ(t, gc->mask_cache, 0xf0);
	struct irq_data *d = irq_get_irq_data((unsigned int)base + 2);
	KTEST_ASSERT(t, d->chip == &ct->chip);
	KTEST_EXPECT_EQ(t, d->mask, 1u << 2);
	KTEST_EXPECT(t, d->chip_data == gc);
	KTEST_EXPECT(t, irq_to_desc((unsigned int)base + 2)->handle_irq == handle_level_irq);
	KTEST_EXPECT_EQ(t, irq_to_desc((unsigned int)base + 2)->status_use_accessors, IRQ_NOPROBE);
	KTEST_EXPECT(t, irq_get_irq_data((unsigned int)base + 1)->chip == &no_irq_chip);

	irq_gc_mask_set_bit(d);
	KTEST_EXPECT_EQ(t, regs[REG_MASK / 4], 0xf4);
	irq_gc_mask_clr_bit(d);
	KTEST_EXPECT_EQ(t, regs[REG_MASK / 4], 0xf0);
	KTEST_EXPECT_EQ(t, gc->mask_cache, 0xf0);
	irq_gc_unmask_enable_reg(d);
	KTEST_EXPECT_EQ(t, regs[REG_ENABLE / 4], 4);
	KTEST_EXPECT_EQ(t, gc->mask_cache, 0xf4);
	irq_gc_mask_disable_reg(d);
	KTEST_EXPECT_EQ(t, regs[REG_DISABLE / 4], 4);
	KTEST_EXPECT_EQ(t, gc->mask_cache, 0xf0);
	irq_gc_ack_set_bit(d);
	KTEST_EXPECT_EQ(t, regs[REG_ACK / 4], 4);
	irq_gc_ack_clr_bit(d);
	KTEST_EXPECT_EQ(t, regs[REG_ACK / 4], ~4u);
	irq_gc_eoi(d);
	KTEST_EXPECT_EQ(t, regs[REG_EOI / 4], 4);
	regs[REG_ACK / 4] = 0;
	irq_gc_mask_disable_reg_and_ack(d);
	KTEST_EXPECT(t, regs[REG_MASK / 4] == 4 && regs[REG_ACK / 4] == 4);

	// Wake-up only for lines the controller can wake with.
	KTEST_EXPECT_EQ(t, irq_gc_set_wake(d, 1), -EINVAL);
	gc->wake_enabled = 4;
	KTEST_EXPECT_EQ(t, irq_gc_set_wake(d, 1), 0);
	KTEST_EXPECT_EQ(t, gc->wake_active, 4);
	KTEST_EXPECT_EQ(t, irq_gc_set_wake(d, 0), 0);
	KTEST_EXPECT_EQ(t, gc->wake_active, 0);

	// Big-endian registers.
	gc->reg_readl = irq_readl_be;
	gc->reg_writel = irq_writel_be;
	irq_gc_eoi(d);
	KTEST_EXPECT_EQ(t, regs[REG_EOI / 4], 0x04000000u);

	irq_remove_generic_chip(gc, 0x5, IRQ_NOPROBE, 0);
	KTEST_EXPECT(t, d->chip == &no_irq_chip);
	KTEST_EXPECT(t, d->chip_data == NULL);
	irq_free_descs((unsigned int)base, 4);
	kfree(gc);
}

// A chip with a type per trigger: lines switch to the type that serves their trigger.
static void gc_alt_chip(struct ktest *t)
{
	static u32 regs[8];
	int base = irq_alloc_descs(-1, 0, 1, -1);
	struct irq_chip_generic *gc;

	KTEST_ASSERT(t, base > 0);
	gc = irq_alloc_generic_chip("GC", 2, (unsigned int)base, regs, handle_level_irq);
	KTEST_ASSERT(t, gc);
	gc->chip_types[0].type = IRQ_TYPE_LEVEL_MASK;
	gc->chip_types[1].type = IRQ_TYPE_EDGE_BOTH;
	gc->chip_types[1].handler = handle_edge_irq;
	gc->chip_types[1].chip.name = "GC-edge";
	irq_setup_generic_chip(gc, 1, IRQ_GC_MASK_CACHE_PER_TYPE, 0, 0);
	KTEST_EXPECT(t, gc->chip_types[1].mask_cache == &gc->chip_types[1].mask_cache_priv);
	struct irq_data *d = irq_get_irq_data((unsigned int)base);
	KTEST_EXPECT_EQ(t, irq_setup_alt_chip(d, IRQ_TYPE_EDGE_FALLING), 0);
	KTEST_EXPECT(t, d->chip == &gc->chip_types[1].chip);
	KTEST_EXPECT(t, irq_to_desc((unsigned int)base)->handle_irq == handle_edge_irq);
	KTEST_EXPECT_EQ(t, irq_setup_alt_chip(d, IRQ_TYPE_PROBE), -EINVAL);
	irq_remove_generic_chip(gc, 1, 0, 0);
	irq_free_descs((unsigned int)base, 1);
	kfree(gc);
}

// The chips of a domain: 40 lines at 32 per chip are two chips; a hardware number maps onto its
// chip's bit once; the controller's unused bits and too many lines per chip are refused.
static void gc_domain_chips(struct ktest *t)
{
	struct irq_domain *d = irq_domain_add_linear(NULL, 40, &irq_generic_chip_ops, NULL);

	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, irq_alloc_domain_generic_chips(d, 33, 1, "GCD", handle_level_irq, 0, 0,
							  IRQ_GC_INIT_MASK_CACHE),
			-EINVAL);
	KTEST_EXPECT_EQ(t, irq_alloc_domain_generic_chips(d, 0, 1, "GCD", handle_level_irq, 0, 0,
							  IRQ_GC_INIT_MASK_CACHE),
			-EINVAL);
	KTEST_ASSERT(t, irq_alloc_domain_generic_chips(d, 32, 1, "GCD", handle_level_irq,
						       IRQ_NOREQUEST, IRQ_NOPROBE,
						       IRQ_GC_INIT_NESTED_LOCK) == 0);
	KTEST_EXPECT_EQ(t, irq_alloc_domain_generic_chips(d, 32, 1, "GCD", handle_level_irq, 0, 0,
							  IRQ_GC_INIT_MASK_CACHE),
			-EBUSY);
	KTEST_EXPECT_EQ(t, d->gc->num_chips, 2);
	KTEST_EXPECT_EQ(t, d->gc->gc[0]->irq_base, 0);
	KTEST_EXPECT_EQ(t, d->gc->gc[1]->irq_base, 32);
	KTEST_EXPECT_STREQ(t, d->name, "GCD");
	KTEST_EXPECT(t, irq_get_domain_generic_chip(d, 33) == d->gc->gc[1]);
	KTEST_EXPECT(t, irq_get_domain_generic_chip(d, 64) == NULL);

	unsigned int virq = irq_create_mapping(d, 33);
	KTEST_ASSERT(t, virq > 0);
	struct irq_data *data = irq_get_irq_data(virq);
	KTEST_EXPECT(t, data->chip_data == d->gc->gc[1]);
	KTEST_EXPECT_EQ(t, data->mask, 1u << 1);
	KTEST_EXPECT_EQ(t, d->gc->gc[1]->installed, 1UL << 1);
	KTEST_EXPECT(t, irq_settings_test(irq_to_desc(virq), IRQ_NOPROBE));

	// The same hardware number again, onto another line.
	int other = irq_alloc_desc(-1);
	KTEST_ASSERT(t, other > 0);
	KTEST_EXPECT_EQ(t, irq_map_generic_chip(d, (unsigned int)other, 33), -EBUSY);
	d->gc->gc[0]->unused = 1UL << 5;
	KTEST_EXPECT_EQ(t, irq_map_generic_chip(d, (unsigned int)other, 5), -ENOTSUPP);
	KTEST_EXPECT_EQ(t, irq_map_generic_chip(d, (unsigned int)other, 64), -EINVAL);
	irq_free_desc((unsigned int)other);

	irq_dispose_mapping(virq);
	irq_domain_remove(d);
}

struct gc_event_log {
	unsigned int suspends, resumes;
	unsigned int line;
};
static struct gc_event_log gc_events;

static void gc_suspend(struct irq_data *d)
{
	gc_events.suspends++;
	gc_events.line = d->irq;
}

static void gc_resume(struct irq_data *)
{
	gc_events.resumes++;
}

// System events reach each chip once, with its first line (a domain chip: its lowest installed
// line; none installed, no call).
// A suspend runs the system-core operations with the other CPUs stopped: their ticks would
// read the clock that timekeeping's own operation has suspended.
static int gc_syscore_cycle(void *ret)
{
	*(int *)ret = syscore_suspend();
	syscore_resume();
	return 0;
}

static void gc_system_events(struct ktest *t)
{
	struct irq_domain *d = irq_domain_add_linear(NULL, 8, &irq_generic_chip_ops, NULL);

	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, irq_alloc_domain_generic_chips(d, 8, 1, "GCE", handle_level_irq, 0, 0,
						       (enum irq_gc_flags)0) == 0);
	struct irq_chip *chip = &d->gc->gc[0]->chip_types[0].chip;
	chip->irq_suspend = gc_suspend;
	chip->irq_resume = gc_resume;
	gc_events = {};
	KTEST_EXPECT_EQ(t, irq_gc_suspend(), 0);
	KTEST_EXPECT_EQ(t, gc_events.suspends, 0);

	unsigned int v6 = irq_create_mapping(d, 6);
	unsigned int v3 = irq_create_mapping(d, 3);
	KTEST_ASSERT(t, v6 && v3);
	irq_gc_suspend();
	irq_gc_resume();
	KTEST_EXPECT_EQ(t, gc_events.suspends, 1);
	KTEST_EXPECT_EQ(t, gc_events.resumes, 1);
	KTEST_EXPECT_EQ(t, gc_events.line, v3);

	// The machine's own suspend and resume reach the chips: their operations are registered
	// as system-core operations at start.
	int suspended = -1;
	gc_events = {};
	stop_machine(gc_syscore_cycle, &suspended, cpumask_of(raw_smp_processor_id()));
	KTEST_EXPECT_EQ(t, suspended, 0);
	KTEST_EXPECT_EQ(t, gc_events.suspends, 1);
	KTEST_EXPECT_EQ(t, gc_events.resumes, 1);
	KTEST_EXPECT_EQ(t, gc_events.line, v3);
	irq_dispose_mapping(v6);
	irq_dispose_mapping(v3);
	irq_domain_remove(d);
}

KTEST_SUITE(irq_generic_chip, KTEST_CASE(gc_callbacks_write_registers), KTEST_CASE(gc_alt_chip),
	    KTEST_CASE(gc_domain_chips), KTEST_CASE(gc_system_events));
