// The shared fixture of the interrupt layer's tests: a fake controller that records every chip
// call in order, a line allocated on it, a test device whose handler counts and answers as told,
// and a watcher that counts log lines since it was started.
//
// Cases run with interrupts off on the boot CPU and fire a line by calling its flow handler
// through generic_handle_irq, as the architecture's entry would.
#pragma once
#include <norvo/ktest_log.h>
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/kmsg_dump.h>
#include <norvo/interrupt.h>
#include <asm/irqflags.h>
#include "internals.h"

// The chip operations a fake chip offers.
enum fake_slot : unsigned int {
	FAKE_STARTUP = 1u << 0,
	FAKE_SHUTDOWN = 1u << 1,
	FAKE_ENABLE = 1u << 2,
	FAKE_DISABLE = 1u << 3,
	FAKE_ACK = 1u << 4,
	FAKE_MASK = 1u << 5,
	FAKE_MASK_ACK = 1u << 6,
	FAKE_UNMASK = 1u << 7,
	FAKE_EOI = 1u << 8,
	FAKE_SET_AFFINITY = 1u << 9,
	FAKE_RETRIGGER = 1u << 10,
	FAKE_SET_TYPE = 1u << 11,
	FAKE_SET_WAKE = 1u << 12,
	FAKE_RESOURCES = 1u << 13,
	FAKE_CHIPSTATE = 1u << 14,
};

// The usual controller: mask, unmask, ack and eoi.
#define FAKE_BASIC (FAKE_ACK | FAKE_MASK | FAKE_UNMASK | FAKE_EOI)

struct fake_chip {
	struct irq_chip chip;
	char log[512];
	size_t len;
	// What the operations that answer return.
	unsigned int startup_ret;
	int set_affinity_ret;
	int set_type_ret;
	int set_wake_ret;
	int resources_ret;
	bool chip_state;
};

static inline struct fake_chip *to_fake(struct irq_data *d)
{
	return container_of(d->chip, struct fake_chip, chip);
}

static inline void fake_record(struct irq_data *d, const char *op)
{
	struct fake_chip *fc = to_fake(d);
	size_t n = strlen(op);

	if (fc->len + n + 2 < sizeof(fc->log)) {
		if (fc->len)
			fc->log[fc->len++] = ' ';
		memcpy(fc->log + fc->len, op, n + 1);
		fc->len += n;
	}
}

static inline void fake_clear(struct fake_chip *fc)
{
	fc->len = 0;
	fc->log[0] = '\0';
}

static inline unsigned int fake_startup(struct irq_data *d)
{
	fake_record(d, "startup");
	return to_fake(d)->startup_ret;
}
static inline void fake_shutdown(struct irq_data *d) { fake_record(d, "shutdown"); }
static inline void fake_enable(struct irq_data *d) { fake_record(d, "enable"); }
static inline void fake_disable(struct irq_data *d) { fake_record(d, "disable"); }
static inline void fake_ack(struct irq_data *d) { fake_record(d, "ack"); }
static inline void fake_mask(struct irq_data *d) { fake_record(d, "mask"); }
static inline void fake_mask_ack(struct irq_data *d) { fake_record(d, "mask_ack"); }
static inline void fake_unmask(struct irq_data *d) { fake_record(d, "unmask"); }
static inline void fake_eoi(struct irq_data *d) { fake_record(d, "eoi"); }
static inline int fake_set_affinity(struct irq_data *d, const struct cpumask *, bool)
{
	fake_record(d, "set_affinity");
	return to_fake(d)->set_affinity_ret;
}
static inline int fake_retrigger(struct irq_data *d)
{
	fake_record(d, "retrigger");
	return 1;
}
static inline int fake_set_type(struct irq_data *d, unsigned int)
{
	fake_record(d, "set_type");
	return to_fake(d)->set_type_ret;
}
static inline int fake_set_wake(struct irq_data *d, unsigned int on)
{
	fake_record(d, on ? "wake_on" : "wake_off");
	return to_fake(d)->set_wake_ret;
}
static inline int fake_request_resources(struct irq_data *d)
{
	fake_record(d, "request_resources");
	return to_fake(d)->resources_ret;
}
static inline void fake_release_resources(struct irq_data *d)
{
	fake_record(d, "release_resources");
}
static inline int fake_get_state(struct irq_data *d, enum irqchip_irq_state, bool *state)
{
	*state = to_fake(d)->chip_state;
	return 0;
}
static inline int fake_set_state(struct irq_data *d, enum irqchip_irq_state, bool state)
{
	to_fake(d)->chip_state = state;
	return 0;
}

static inline void fake_chip_init(struct fake_chip *fc, const char *name, unsigned int slots,
				  unsigned long flags = 0)
{
	memset(fc, 0, sizeof(*fc));
	fc->chip.name = name;
	fc->chip.flags = flags;
	if (slots & FAKE_STARTUP)
		fc->chip.irq_startup = fake_startup;
	if (slots & FAKE_SHUTDOWN)
		fc->chip.irq_shutdown = fake_shutdown;
	if (slots & FAKE_ENABLE)
		fc->chip.irq_enable = fake_enable;
	if (slots & FAKE_DISABLE)
		fc->chip.irq_disable = fake_disable;
	if (slots & FAKE_ACK)
		fc->chip.irq_ack = fake_ack;
	if (slots & FAKE_MASK)
		fc->chip.irq_mask = fake_mask;
	if (slots & FAKE_MASK_ACK)
		fc->chip.irq_mask_ack = fake_mask_ack;
	if (slots & FAKE_UNMASK)
		fc->chip.irq_unmask = fake_unmask;
	if (slots & FAKE_EOI)
		fc->chip.irq_eoi = fake_eoi;
	if (slots & FAKE_SET_AFFINITY)
		fc->chip.irq_set_affinity = fake_set_affinity;
	if (slots & FAKE_RETRIGGER)
		fc->chip.irq_retrigger = fake_retrigger;
	if (slots & FAKE_SET_TYPE)
		fc->chip.irq_set_type = fake_set_type;
	if (slots & FAKE_SET_WAKE)
		fc->chip.irq_set_wake = fake_set_wake;
	if (slots & FAKE_RESOURCES) {
		fc->chip.irq_request_resources = fake_request_resources;
		fc->chip.irq_release_resources = fake_release_resources;
	}
	if (slots & FAKE_CHIPSTATE) {
		fc->chip.irq_get_irqchip_state = fake_get_state;
		fc->chip.irq_set_irqchip_state = fake_set_state;
	}
}

// A line of its own on a fake chip, with a flow handler.
struct test_line {
	unsigned int irq;
	struct irq_desc *desc;
	struct fake_chip fc;
};

static inline bool test_line_init(struct test_line *l, irq_flow_handler_t flow,
				  unsigned int slots, unsigned long chip_flags = 0)
{
	int irq = irq_alloc_desc(-1);

	if (irq <= 0)
		return false;
	l->irq = (unsigned int)irq;
	l->desc = irq_to_desc(l->irq);
	fake_chip_init(&l->fc, "fake", slots, chip_flags);
	irq_set_chip_and_handler_name(l->irq, &l->fc.chip, flow, "flow");
	fake_clear(&l->fc);
	return true;
}

// Frees what the case left requested (by cookie) and the descriptor.
static inline void test_line_release(struct test_line *l)
{
	struct irqaction *action;

	while ((action = l->desc->action) != NULL) {
		if (irq_settings_is_per_cpu_devid(l->desc)) {
			disable_percpu_irq(l->irq);
			free_percpu_irq(l->irq, action->percpu_dev_id);
		} else {
			free_irq(l->irq, action->dev_id);
		}
		// A case that left the line in a state where nothing can be freed.
		if (l->desc->action == action)
			break;
	}
	irq_free_desc(l->irq);
}

// Fires the line as the interrupt entry would: interrupts off, through its flow handler.
static inline void test_fire(struct test_line *l)
{
	unsigned long flags = arch_local_irq_save();
	generic_handle_irq(l->irq);
	arch_local_irq_restore(flags);
}

// A device: counts its handler's calls and answers `ret`; `during` runs inside the handler.
struct test_dev {
	unsigned int calls;
	unsigned int thread_calls;
	irqreturn_t ret;
	int irq;
	void (*during)(struct test_dev *dev);
	void *arg;
};

static inline irqreturn_t test_handler(int irq, void *dev_id)
{
	struct test_dev *dev = (struct test_dev *)dev_id;

	dev->calls++;
	dev->irq = irq;
	if (dev->during)
		dev->during(dev);
	return dev->ret;
}

static inline irqreturn_t test_thread_fn(int irq, void *dev_id)
{
	struct test_dev *dev = (struct test_dev *)dev_id;

	dev->thread_calls++;
	dev->irq = irq;
	return dev->ret;
}

static inline bool irqd_test(struct test_line *l, unsigned int bits)
{
	return l->desc->irq_data.state_use_accessors & bits;
}
