// Generic interrupt chips: the chip callbacks over the enable/disable/mask/ack/eoi registers, the
// set-up of lines on a chip (directly or through a domain), and the system events of all chips.
//
// Each chip's lock serialises its register writes and mask cache; gc_lock the list of chips.
#include "internals.h"
#include <norvo/irqchip-generic.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/syscore_ops.h>
#include <norvo/init.h>
#include <asm/io.h>

// List of the generic chips that the system events walk. Chips set up directly join it in
// irq_setup_generic_chip, domain chips as soon as they are allocated. A chip has to leave the list
// before its memory goes away.
static LIST_HEAD(gc_list);
static DEFINE_RAW_SPINLOCK(gc_lock);

// The register accessors of a chip take precedence over plain writel, and irq_reg_readl makes the
// same choice for reads. A chip with big-endian registers therefore needs both set, as
// irq_alloc_domain_generic_chips does for IRQ_GC_BE_IO.
static void irq_reg_writel(struct irq_chip_generic *gc, u32 val, unsigned long reg_offset)
{
	void __iomem *addr = (char __iomem *)gc->reg_base + reg_offset;

	if (gc->reg_writel)
		gc->reg_writel(val, addr);
	else
		writel(val, addr);
}

static u32 irq_reg_readl(struct irq_chip_generic *gc, unsigned long reg_offset)
{
	void __iomem *addr = (char __iomem *)gc->reg_base + reg_offset;

	return gc->reg_readl ? gc->reg_readl(addr) : readl(addr);
}

u32 irq_readl_be(void __iomem *addr)
{
	// Swaps the four bytes of what readl returns: 0x01020304 becomes 0x04030201.
	return __builtin_bswap32(readl(addr));
}

void irq_writel_be(u32 val, void __iomem *addr)
{
	writel(__builtin_bswap32(val), addr);
}

// ---- chip callbacks ----

static struct irq_chip_generic *gc_of(struct irq_data *d)
{
	// The set-up paths store the chip here with irq_set_chip_data, so these callbacks work only on
	// lines that went through irq_setup_generic_chip or irq_map_generic_chip.
	return (struct irq_chip_generic *)d->chip_data;
}

void irq_gc_noop(struct irq_data *) {}

// For controllers with separate enable and disable registers: only the line's own bit is written.
// The cache follows along, with a set bit for an enabled line, the counterpart of
// irq_gc_unmask_enable_reg. The lock is taken without touching the interrupt state, here and in
// the callbacks below, so they have to be called with interrupts off.
void irq_gc_mask_disable_reg(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	raw_spin_lock(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.disable);
	*ct->mask_cache &= ~d->mask;
	raw_spin_unlock(&gc->lock);
}

// For controllers with one mask register shared by the lines: the whole cached word is written, so
// the cache must hold the right bit for every other line too. With a cache of 0x05 and a line bit
// of 0x02, 0x07 is written. Update and write share one locked section, or two CPUs could write
// their words in the wrong order.
void irq_gc_mask_set_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	raw_spin_lock(&gc->lock);
	*ct->mask_cache |= d->mask;
	irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
	raw_spin_unlock(&gc->lock);
}

// Reverse of irq_gc_mask_set_bit: a cache of 0x07 and a line bit of 0x02 give 0x05. Which of the
// two masks and which unmasks depends on the polarity of the controller's register.
void irq_gc_mask_clr_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	raw_spin_lock(&gc->lock);
	*ct->mask_cache &= ~d->mask;
	irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
	raw_spin_unlock(&gc->lock);
}

void irq_gc_unmask_enable_reg(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	raw_spin_lock(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.enable);
	*ct->mask_cache |= d->mask;
	raw_spin_unlock(&gc->lock);
}

void irq_gc_ack_set_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	raw_spin_lock(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.ack);
	raw_spin_unlock(&gc->lock);
}

void irq_gc_ack_clr_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	raw_spin_lock(&gc->lock);
	// For registers where a zero bit acknowledges: line bit 0x04 is written as 0xFFFFFFFB, which
	// leaves ones for the other lines.
	irq_reg_writel(gc, ~d->mask, ct->regs.ack);
	raw_spin_unlock(&gc->lock);
}

void irq_gc_mask_disable_reg_and_ack(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	raw_spin_lock(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.mask);
	irq_reg_writel(gc, d->mask, ct->regs.ack);
	raw_spin_unlock(&gc->lock);
}

void irq_gc_eoi(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	raw_spin_lock(&gc->lock);
	irq_reg_writel(gc, d->mask, ct->regs.eoi);
	raw_spin_unlock(&gc->lock);
}

// Only records the choice in wake_active; no register is written here. A line whose bit is not in
// wake_enabled cannot wake the system and gets -EINVAL.
int irq_gc_set_wake(struct irq_data *d, unsigned int on)
{
	struct irq_chip_generic *gc = gc_of(d);

	if (!(d->mask & gc->wake_enabled))
		return -EINVAL;
	raw_spin_lock(&gc->lock);
	if (on)
		gc->wake_active |= d->mask;
	else
		gc->wake_active &= ~d->mask;
	raw_spin_unlock(&gc->lock);
	return 0;
}

// ---- set-up ----

static void irq_init_generic_chip(struct irq_chip_generic *gc, const char *name, int num_ct,
				  unsigned int irq_base, void __iomem *reg_base,
				  irq_flow_handler_t handler)
{
	raw_spin_lock_init(&gc->lock);
	gc->num_ct = (unsigned int)num_ct;
	gc->irq_base = irq_base;
	gc->reg_base = reg_base;
	// Only the first chip type gets a name and handler. Whoever allocates more than one type has
	// to fill in the others before irq_setup_alt_chip can select them.
	gc->chip_types->chip.name = name;
	gc->chip_types->handler = handler;
}

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct,
						unsigned int irq_base, void __iomem *reg_base,
						irq_flow_handler_t handler)
{
	struct irq_chip_generic *gc;

	// The first chip type is always filled in.
	if (num_ct < 1)
		return NULL;
	gc = (struct irq_chip_generic *)kzalloc(
		sizeof(*gc) + (size_t)num_ct * sizeof(struct irq_chip_type), GFP_KERNEL);
	if (gc)
		irq_init_generic_chip(gc, name, num_ct, irq_base, reg_base, handler);
	return gc;
}

static void irq_gc_init_mask_cache(struct irq_chip_generic *gc, enum irq_gc_flags flags)
{
	struct irq_chip_type *ct = gc->chip_types;
	// By default all types point at the one cache in the chip, read from the first type's mask
	// register. With IRQ_GC_MASK_CACHE_PER_TYPE each type gets its own cache and register.
	// Callbacks go through ct->mask_cache, so this has to run before a line can be masked.
	u32 *mskptr = &gc->mask_cache;
	unsigned long mskreg = ct->regs.mask;

	for (unsigned int i = 0; i < gc->num_ct; i++) {
		if (flags & IRQ_GC_MASK_CACHE_PER_TYPE) {
			mskptr = &ct[i].mask_cache_priv;
			mskreg = ct[i].regs.mask;
		}
		ct[i].mask_cache = mskptr;
		if (flags & IRQ_GC_INIT_MASK_CACHE)
			*mskptr = irq_reg_readl(gc, mskreg);
	}
}

// The bit of a line within its chip's registers.
static void irq_gc_calc_mask(struct irq_chip *chip, struct irq_data *d, unsigned int idx)
{
	if (chip->irq_calc_mask)
		chip->irq_calc_mask(d);
	else
		d->mask = 1u << idx;
}

void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags,
			    unsigned int clr, unsigned int set)
{
	struct irq_chip_type *ct = gc->chip_types;
	struct irq_chip *chip = &ct->chip;
	unsigned long lflags;
	unsigned int i;

	raw_spin_lock_irqsave(&gc_lock, lflags);
	list_add_tail(&gc->list, &gc_list);
	raw_spin_unlock_irqrestore(&gc_lock, lflags);

	irq_gc_init_mask_cache(gc, flags);
	for (i = gc->irq_base; msk; msk >>= 1, i++) {
		struct irq_data *d;

		if (!(msk & 1))
			continue;
		d = irq_get_irq_data(i);
		// A line without descriptor has nothing to set up.
		if (!d)
			continue;
		if (!(flags & IRQ_GC_NO_MASK))
			irq_gc_calc_mask(chip, d, i - gc->irq_base);
		irq_set_chip_and_handler(i, chip, ct->handler);
		irq_set_chip_data(i, gc);
		irq_modify_status(i, clr, set);
	}
	gc->irq_cnt = i - gc->irq_base;
}

// Switches a line to the first chip type whose type bits overlap the requested trigger, replacing
// chip and flow handler together. The line's mask and chip data stay, as both types belong to the
// same generic chip. Without a match nothing changes.
int irq_setup_alt_chip(struct irq_data *d, unsigned int type)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = gc->chip_types;

	for (unsigned int i = 0; i < gc->num_ct; i++, ct++) {
		if (ct->type & type) {
			d->chip = &ct->chip;
			irq_data_to_desc(d)->handle_irq = ct->handler;
			return 0;
		}
	}
	return -EINVAL;
}

void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr,
			     unsigned int set)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&gc_lock, flags);
	list_del(&gc->list);
	raw_spin_unlock_irqrestore(&gc_lock, flags);

	for (unsigned int i = 0; msk; msk >>= 1, i++) {
		unsigned int irq = gc->irq_base + i;

		if (!(msk & 1))
			continue;
		// Uninstalling the flow handler masks the line first.
		irq_set_handler(irq, NULL);
		// The chip and its data are replaced only after the handler is gone, because masking still
		// goes through the old chip's callback, which finds the generic chip through the chip
		// data.
		irq_set_chip(irq, &no_irq_chip);
		irq_set_chip_data(irq, NULL);
		irq_modify_status(irq, clr, set);
	}
}

// ---- domain chips ----

int irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct,
				   const char *name, irq_flow_handler_t handler,
				   unsigned int clr, unsigned int set, enum irq_gc_flags gcflags)
{
	struct irq_domain_chip_generic *dgc;
	size_t gc_sz, dgc_sz;
	unsigned int numchips;
	unsigned long flags;
	char *tmp;

	if (d->gc)
		return -EBUSY;
	// A line's bit must fit the 32-bit registers and the installed/unused words.
	if (irqs_per_chip < 1 || irqs_per_chip > 32 || num_ct < 1)
		return -EINVAL;
	// Rounded up so that a partly filled last chip exists: 100 lines at 32 per chip give 4 chips
	// with bases 0, 32, 64 and 96. An empty domain gives zero chips and is refused.
	numchips = DIV_ROUND_UP(d->revmap_size, (unsigned int)irqs_per_chip);
	if (!numchips)
		return -EINVAL;

	// One allocation: the header, the chip pointers, then the chips with their types.
	gc_sz = sizeof(struct irq_chip_generic) + (size_t)num_ct * sizeof(struct irq_chip_type);
	dgc_sz = sizeof(*dgc) + numchips * sizeof(struct irq_chip_generic *);
	tmp = (char *)kzalloc(dgc_sz + numchips * gc_sz, GFP_KERNEL);
	if (!tmp)
		return -ENOMEM;
	dgc = (struct irq_domain_chip_generic *)tmp;
	dgc->irqs_per_chip = (unsigned int)irqs_per_chip;
	dgc->num_chips = numchips;
	dgc->irq_flags_to_set = set;
	dgc->irq_flags_to_clear = clr;
	dgc->gc_flags = gcflags;
	d->gc = dgc;

	tmp += dgc_sz;
	for (unsigned int i = 0; i < numchips; i++, tmp += gc_sz) {
		struct irq_chip_generic *gc = (struct irq_chip_generic *)tmp;

		dgc->gc[i] = gc;
		// The base of a domain chip is a hardware number, not an interrupt number. The register
		// base starts as NULL; the driver has to set it, and the register offsets, before the
		// first line is mapped or masked.
		irq_init_generic_chip(gc, name, num_ct, i * (unsigned int)irqs_per_chip, NULL,
				      handler);
		gc->domain = d;
		if (gcflags & IRQ_GC_BE_IO) {
			gc->reg_readl = irq_readl_be;
			gc->reg_writel = irq_writel_be;
		}
		raw_spin_lock_irqsave(&gc_lock, flags);
		list_add_tail(&gc->list, &gc_list);
		raw_spin_unlock_irqrestore(&gc_lock, flags);
	}
	d->name = name;
	return 0;
}

// Chips and header share one allocation, so every chip is unlinked before the single kfree. Mapped
// lines keep a pointer to their chip as chip data and are not touched here; they must be gone
// beforehand.
void irq_domain_free_generic_chips(struct irq_domain *d)
{
	struct irq_domain_chip_generic *dgc = d->gc;
	unsigned long flags;

	if (!dgc)
		return;
	raw_spin_lock_irqsave(&gc_lock, flags);
	for (unsigned int i = 0; i < dgc->num_chips; i++)
		list_del(&dgc->gc[i]->list);
	raw_spin_unlock_irqrestore(&gc_lock, flags);
	d->gc = NULL;
	kfree(dgc);
}

struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq)
{
	struct irq_domain_chip_generic *dgc = d->gc;
	unsigned int idx;

	if (!dgc)
		return NULL;
	idx = hw_irq / dgc->irqs_per_chip;
	return idx < dgc->num_chips ? dgc->gc[idx] : NULL;
}

int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, unsigned long hw_irq)
{
	struct irq_data *data = irq_get_irq_data(virq);
	struct irq_domain_chip_generic *dgc = d->gc;
	struct irq_chip_generic *gc;
	struct irq_chip_type *ct;
	unsigned long flags, idx;

	if (!dgc)
		return -ENODEV;
	idx = hw_irq / dgc->irqs_per_chip;
	if (idx >= dgc->num_chips || !data)
		return -EINVAL;
	gc = dgc->gc[idx];
	idx = hw_irq % dgc->irqs_per_chip;
	if (test_bit((long)idx, &gc->unused))
		return -ENOTSUPP;
	if (test_bit((long)idx, &gc->installed))
		return -EBUSY;

	ct = gc->chip_types;
	// The mask cache is read when the chip gets its first line.
	if (!gc->installed) {
		raw_spin_lock_irqsave(&gc->lock, flags);
		irq_gc_init_mask_cache(gc, dgc->gc_flags);
		raw_spin_unlock_irqrestore(&gc->lock, flags);
	}
	// Set only after the cache is initialised, since an empty installed word is what marks the
	// chip's first line.
	set_bit((long)idx, &gc->installed);
	irq_gc_calc_mask(&ct->chip, data, (unsigned int)idx);
	irq_set_chip_and_handler(virq, &ct->chip, ct->handler);
	irq_set_chip_data(virq, gc);
	irq_modify_status(virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
	return 0;
}

const struct irq_domain_ops irq_generic_chip_ops = {
	.map = irq_map_generic_chip,
	.xlate = irq_domain_xlate_onetwocell,
};

// ---- system events ----

// The line a chip's system event is called with: its first line, or for a domain chip the line
// of its lowest installed index (none when nothing is installed).
static struct irq_data *irq_gc_get_irq_data(struct irq_chip_generic *gc)
{
	unsigned int virq;

	if (!gc->domain)
		return irq_get_irq_data(gc->irq_base);
	if (!gc->installed)
		return NULL;
	virq = irq_find_mapping(gc->domain, gc->irq_base + __ffs(gc->installed));
	return virq ? irq_get_irq_data(virq) : NULL;
}

// Calls one system-event slot of every chip's first type.
static void irq_gc_call_all(void (*irq_chip::*slot)(struct irq_data *))
{
	struct irq_chip_generic *gc;

	list_for_each_entry(gc, &gc_list, list) {
		void (*fn)(struct irq_data *) = gc->chip_types->chip.*slot;
		struct irq_data *data;

		if (!fn)
			continue;
		data = irq_gc_get_irq_data(gc);
		// The callback runs once per chip, not per line, and reaches the chip through the line's
		// data; a chip without such a line is skipped.
		if (data)
			fn(data);
	}
}

int irq_gc_suspend(void)
{
	irq_gc_call_all(&irq_chip::irq_suspend);
	// The chip callbacks return nothing, so generic chips never stop a suspend.
	return 0;
}

void irq_gc_resume(void)
{
	irq_gc_call_all(&irq_chip::irq_resume);
}

void irq_gc_shutdown(void)
{
	irq_gc_call_all(&irq_chip::irq_pm_shutdown);
}

// The chips' own suspend, resume and shutdown run as system-core operations: after every device
// has gone down, with one CPU left and interrupts off.
static struct syscore_ops irq_gc_syscore_ops = {
	.node = {},
	.suspend = irq_gc_suspend,
	.resume = irq_gc_resume,
	.shutdown = irq_gc_shutdown,
};

static int __init irq_gc_init_ops(void)
{
	// One registration serves all chips: the list is walked when an event happens, so chips added
	// later are included.
	register_syscore_ops(&irq_gc_syscore_ops);
	return 0;
}
device_initcall(irq_gc_init_ops);
