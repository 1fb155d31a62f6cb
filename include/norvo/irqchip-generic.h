// Generic interrupt chips: an irq_chip for the common controller whose lines are bits in a few
// 32-bit registers (enable, disable, mask, acknowledge, end-of-interrupt), with a cached copy of
// the mask register; optionally one set of chips per interrupt domain.
//
// Register writes of a chip are serialised by its `lock`; the list of all chips by gc_lock.
#pragma once
#include <norvo/irq.h>
#include <norvo/irqdomain.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>

// Offsets of a chip type's registers from the chip's register base.
struct irq_chip_regs {
	unsigned long enable;
	unsigned long disable;
	unsigned long mask;
	unsigned long ack;
	unsigned long eoi;
	unsigned long type;
	unsigned long polarity;
};

struct irq_chip_type {
	struct irq_chip chip;
	struct irq_chip_regs regs;
	irq_flow_handler_t handler;
	u32 type;
	u32 mask_cache_priv;
	u32 *mask_cache;
};

struct irq_chip_generic {
	raw_spinlock_t lock;
	void __iomem *reg_base;
	u32 (*reg_readl)(void __iomem *addr);
	void (*reg_writel)(u32 val, void __iomem *addr);
	unsigned int irq_base;
	unsigned int irq_cnt;
	u32 mask_cache;
	u32 type_cache;
	u32 polarity_cache;
	u32 wake_enabled;
	u32 wake_active;
	unsigned int num_ct;
	void *private_;
	unsigned long installed;
	unsigned long unused;
	struct irq_domain *domain;
	struct list_head list;
	struct irq_chip_type chip_types[];
};

enum irq_gc_flags {
	IRQ_GC_INIT_MASK_CACHE = 1 << 0,
	IRQ_GC_INIT_NESTED_LOCK = 1 << 1,
	IRQ_GC_MASK_CACHE_PER_TYPE = 1 << 2,
	IRQ_GC_NO_MASK = 1 << 3,
	IRQ_GC_BE_IO = 1 << 4,
};

static inline enum irq_gc_flags operator|(enum irq_gc_flags a, enum irq_gc_flags b)
{
	return (enum irq_gc_flags)((unsigned int)a | (unsigned int)b);
}

// The generic chips of one domain: irqs_per_chip lines each.
struct irq_domain_chip_generic {
	unsigned int irqs_per_chip;
	unsigned int num_chips;
	unsigned int irq_flags_to_clear;
	unsigned int irq_flags_to_set;
	enum irq_gc_flags gc_flags;
	struct irq_chip_generic *gc[];
};

extern "C" {
extern const struct irq_domain_ops irq_generic_chip_ops;

// Chip callbacks, each under the chip's lock.
void irq_gc_noop(struct irq_data *d);
void irq_gc_mask_disable_reg(struct irq_data *d);
void irq_gc_mask_set_bit(struct irq_data *d);
void irq_gc_mask_clr_bit(struct irq_data *d);
void irq_gc_unmask_enable_reg(struct irq_data *d);
void irq_gc_ack_set_bit(struct irq_data *d);
void irq_gc_ack_clr_bit(struct irq_data *d);
void irq_gc_mask_disable_reg_and_ack(struct irq_data *d);
void irq_gc_eoi(struct irq_data *d);
int irq_gc_set_wake(struct irq_data *d, unsigned int on);

// Big-endian register accessors (IRQ_GC_BE_IO).
u32 irq_readl_be(void __iomem *addr);
void irq_writel_be(u32 val, void __iomem *addr);

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct,
						unsigned int irq_base, void __iomem *reg_base,
						irq_flow_handler_t handler);
void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags,
			    unsigned int clr, unsigned int set);
int irq_setup_alt_chip(struct irq_data *d, unsigned int type);
void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr,
			     unsigned int set);

int irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct,
				   const char *name, irq_flow_handler_t handler,
				   unsigned int clr, unsigned int set, enum irq_gc_flags gcflags);
struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq);
int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, unsigned long hw_irq);

// The system events of all generic chips (suspend, resume, shutdown).
int irq_gc_suspend(void);
void irq_gc_resume(void);
void irq_gc_shutdown(void);
}

static inline struct irq_chip_type *irq_data_get_chip_type(struct irq_data *d)
{
	return container_of(d->chip, struct irq_chip_type, chip);
}
