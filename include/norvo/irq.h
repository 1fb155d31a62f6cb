// Interrupt lines as controller code sees them: the per-line irq_data, the controller operations
// (irq_chip), the state and settings bits, and the flow handlers that drive a line.
//
// The state bits of irq_data (IRQD_*) and the settings of a descriptor (IRQ_*) change only under
// the descriptor's lock; controller operations are called with it held.
#pragma once
#include <norvo/types.h>
#include <norvo/cpumask.h>

struct irq_desc;
struct irq_chip;
struct irq_domain;
struct msi_desc;
struct msi_msg;
struct seq_file;
struct module;

// Trigger types: the low four bits of a descriptor's settings and of request flags.
#define IRQ_TYPE_NONE 0x00000000
#define IRQ_TYPE_EDGE_RISING 0x00000001
#define IRQ_TYPE_EDGE_FALLING 0x00000002
#define IRQ_TYPE_EDGE_BOTH (IRQ_TYPE_EDGE_RISING | IRQ_TYPE_EDGE_FALLING)
#define IRQ_TYPE_LEVEL_HIGH 0x00000004
#define IRQ_TYPE_LEVEL_LOW 0x00000008
#define IRQ_TYPE_LEVEL_MASK (IRQ_TYPE_LEVEL_LOW | IRQ_TYPE_LEVEL_HIGH)
#define IRQ_TYPE_SENSE_MASK 0x0000000f
#define IRQ_TYPE_DEFAULT IRQ_TYPE_SENSE_MASK
#define IRQ_TYPE_PROBE 0x00000010

// Settings of a descriptor (status_use_accessors), above the trigger type.
#define IRQ_LEVEL (1 << 8)
#define IRQ_PER_CPU (1 << 9)
#define IRQ_NOPROBE (1 << 10)
#define IRQ_NOREQUEST (1 << 11)
#define IRQ_NOAUTOEN (1 << 12)
#define IRQ_NO_BALANCING (1 << 13)
#define IRQ_MOVE_PCNTXT (1 << 14)
#define IRQ_NESTED_THREAD (1 << 15)
#define IRQ_NOTHREAD (1 << 16)
#define IRQ_PER_CPU_DEVID (1 << 17)
#define IRQ_IS_POLLED (1 << 18)

// The settings irq_modify_status may change, and those of a new descriptor.
#define IRQF_MODIFY_MASK                                                                     \
	(IRQ_TYPE_SENSE_MASK | IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOAUTOEN | IRQ_MOVE_PCNTXT |  \
	 IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_NOTHREAD |       \
	 IRQ_PER_CPU_DEVID | IRQ_IS_POLLED)
#define _IRQF_MODIFY_MASK IRQF_MODIFY_MASK
#define _IRQ_DEFAULT_INIT_FLAGS 0
static_assert(IRQF_MODIFY_MASK == 0x7ff0f, "modifiable settings");

// State bits of irq_data (state_use_accessors).
#define IRQD_TRIGGER_MASK 0xf
#define IRQD_SETAFFINITY_PENDING (1 << 8)
#define IRQD_NO_BALANCING (1 << 10)
#define IRQD_PER_CPU (1 << 11)
#define IRQD_AFFINITY_SET (1 << 12)
#define IRQD_LEVEL (1 << 13)
#define IRQD_WAKEUP_STATE (1 << 14)
#define IRQD_MOVE_PCNTXT (1 << 15)
#define IRQD_IRQ_DISABLED (1 << 16)
#define IRQD_IRQ_MASKED (1 << 17)
#define IRQD_IRQ_INPROGRESS (1 << 18)
#define IRQD_WAKEUP_ARMED (1 << 19)

// The part of a descriptor that controller code sees; the first member of irq_desc.
struct irq_data {
	u32 mask;
	unsigned int irq;
	unsigned long hwirq;
	unsigned int node;
	unsigned int state_use_accessors;
	struct irq_chip *chip;
	struct irq_domain *domain;
	void *handler_data;
	void *chip_data;
	struct msi_desc *msi_desc;
	struct cpumask affinity;
};

// Which state irq_get_irqchip_state / irq_set_irqchip_state read or change.
enum irqchip_irq_state {
	IRQCHIP_STATE_PENDING = 0,
	IRQCHIP_STATE_ACTIVE = 1,
	IRQCHIP_STATE_MASKED = 2,
	IRQCHIP_STATE_LINE_LEVEL = 3,
};

// Controller operations. Every slot may be empty; all take the line's irq_data.
struct irq_chip {
	const char *name;
	unsigned int (*irq_startup)(struct irq_data *data);
	void (*irq_shutdown)(struct irq_data *data);
	void (*irq_enable)(struct irq_data *data);
	void (*irq_disable)(struct irq_data *data);
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	void (*irq_mask_ack)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	void (*irq_eoi)(struct irq_data *data);
	int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
	int (*irq_retrigger)(struct irq_data *data);
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
	int (*irq_set_wake)(struct irq_data *data, unsigned int on);
	void (*irq_bus_lock)(struct irq_data *data);
	void (*irq_bus_sync_unlock)(struct irq_data *data);
	void (*irq_cpu_online)(struct irq_data *data);
	void (*irq_cpu_offline)(struct irq_data *data);
	void (*irq_suspend)(struct irq_data *data);
	void (*irq_resume)(struct irq_data *data);
	void (*irq_pm_shutdown)(struct irq_data *data);
	void (*irq_calc_mask)(struct irq_data *data);
	void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
	int (*irq_request_resources)(struct irq_data *data);
	void (*irq_release_resources)(struct irq_data *data);
	void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	int (*irq_get_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which,
				     bool *state);
	int (*irq_set_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which,
				     bool state);
	unsigned long flags;
};

// irq_chip flags.
#define IRQCHIP_SET_TYPE_MASKED (1 << 0)
#define IRQCHIP_EOI_IF_HANDLED (1 << 1)
#define IRQCHIP_MASK_ON_SUSPEND (1 << 2)
#define IRQCHIP_ONOFFLINE_ENABLED (1 << 3)
#define IRQCHIP_SKIP_SET_WAKE (1 << 4)
#define IRQCHIP_ONESHOT_SAFE (1 << 5)
#define IRQCHIP_EOI_THREADED (1 << 6)

// Answers of irq_set_affinity besides a negative error.
#define IRQ_SET_MASK_OK 0
#define IRQ_SET_MASK_OK_NOCOPY 1
#define IRQ_SET_MASK_OK_DONE 2

typedef void (*irq_flow_handler_t)(unsigned int irq, struct irq_desc *desc);

extern "C" {
extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;

// Flow handlers.
void handle_level_irq(unsigned int irq, struct irq_desc *desc);
void handle_edge_irq(unsigned int irq, struct irq_desc *desc);
void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc);
void handle_simple_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_devid_irq(unsigned int irq, struct irq_desc *desc);
void handle_bad_irq(unsigned int irq, struct irq_desc *desc);
// For lines demultiplexed from a thread: runs in process context.
void handle_nested_irq(unsigned int irq);

// Line set-up.
int irq_set_chip(unsigned int irq, struct irq_chip *chip);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
struct irq_data *irq_get_irq_data(unsigned int irq);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained,
		       const char *name);
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
int irq_set_percpu_devid(unsigned int irq);
int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);
void irq_cpu_online(void);
void irq_cpu_offline(void);

// Affinity (called with the descriptor lock held where marked locked).
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force);
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
void irq_move_irq(struct irq_data *data);
void irq_move_masked_irq(struct irq_data *data);
int irq_set_irq_wake(unsigned int irq, unsigned int on);

// Allocation of interrupt numbers and descriptors.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node,
		      struct module *owner);
void irq_free_descs(unsigned int irq, unsigned int cnt);
unsigned int irq_alloc_hwirqs(int cnt, int node);
void irq_free_hwirqs(unsigned int from, int cnt);
static inline unsigned int irq_alloc_hwirq(int node)
{
	return irq_alloc_hwirqs(1, node);
}
static inline void irq_free_hwirq(unsigned int irq)
{
	irq_free_hwirqs(irq, 1);
}

// Switches off lock-up detection ("noirqdebug"; also chipset quirks).
int noirqdebug_setup(char *str);
// Set: no line's affinity may change (chipsets that lose interrupts moved between CPUs).
extern int no_irq_affinity;

// The architecture's side of allocation and start-up.
int arch_setup_hwirq(unsigned int irq, int node);
void arch_teardown_hwirq(unsigned int irq);
unsigned int arch_dynirq_lower_bound(unsigned int from);
int arch_probe_nr_irqs(void);
int arch_early_irq_init(void);
}

#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, NULL)
#define irq_alloc_desc(node) irq_alloc_descs(-1, 0, 1, node)
#define irq_alloc_desc_at(at, node) irq_alloc_descs(at, at, 1, node)
#define irq_alloc_desc_from(from, node) irq_alloc_descs(-1, from, 1, node)
#define irq_alloc_descs_from(from, cnt, node) irq_alloc_descs(-1, from, cnt, node)

static inline void irq_free_desc(unsigned int irq)
{
	irq_free_descs(irq, 1);
}

static inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip,
					    irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, NULL);
}

static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 0, NULL);
}

static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 1, NULL);
}

static inline void irq_set_status_flags(unsigned int irq, unsigned long set)
{
	irq_modify_status(irq, 0, set);
}

static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr)
{
	irq_modify_status(irq, clr, 0);
}

static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }
static inline void irq_set_nested_thread(unsigned int irq, bool nest)
{
	if (nest)
		irq_modify_status(irq, 0, IRQ_NESTED_THREAD);
	else
		irq_modify_status(irq, IRQ_NESTED_THREAD, 0);
}

// ---- irq_data state accessors ----

static inline u32 irqd_get_trigger_type(struct irq_data *d)
{
	return d->state_use_accessors & IRQD_TRIGGER_MASK;
}

static inline void irqd_set_trigger_type(struct irq_data *d, u32 type)
{
	d->state_use_accessors &= ~IRQD_TRIGGER_MASK;
	d->state_use_accessors |= type & IRQD_TRIGGER_MASK;
}

#define IRQD_TEST(name, bit)                                      \
	static inline bool irqd_##name(const struct irq_data *d)  \
	{                                                         \
		return d->state_use_accessors & (bit);            \
	}
IRQD_TEST(is_setaffinity_pending, IRQD_SETAFFINITY_PENDING)
IRQD_TEST(is_per_cpu, IRQD_PER_CPU)
IRQD_TEST(affinity_was_set, IRQD_AFFINITY_SET)
IRQD_TEST(is_level_type, IRQD_LEVEL)
IRQD_TEST(is_wakeup_set, IRQD_WAKEUP_STATE)
IRQD_TEST(can_move_in_process_context, IRQD_MOVE_PCNTXT)
IRQD_TEST(irq_disabled, IRQD_IRQ_DISABLED)
IRQD_TEST(irq_masked, IRQD_IRQ_MASKED)
IRQD_TEST(irq_inprogress, IRQD_IRQ_INPROGRESS)
IRQD_TEST(is_wakeup_armed, IRQD_WAKEUP_ARMED)
#undef IRQD_TEST

static inline bool irqd_can_balance(const struct irq_data *d)
{
	return !(d->state_use_accessors & (IRQD_PER_CPU | IRQD_NO_BALANCING));
}

static inline unsigned long irqd_to_hwirq(const struct irq_data *d)
{
	return d->hwirq;
}

static inline void *irq_data_get_irq_chip_data(const struct irq_data *d)
{
	return d->chip_data;
}

static inline struct irq_chip *irq_data_get_irq_chip(const struct irq_data *d)
{
	return d->chip;
}

static inline void *irq_data_get_irq_handler_data(const struct irq_data *d)
{
	return d->handler_data;
}

static inline struct irq_chip *irq_get_chip(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->chip : NULL;
}

static inline void *irq_get_chip_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->chip_data : NULL;
}

static inline void *irq_get_handler_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->handler_data : NULL;
}
