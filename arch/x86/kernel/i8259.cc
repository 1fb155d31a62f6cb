// The PC's two cascaded 8259A controllers (master 0x20/0x21, slave 0xa0/0xa1 on master input 2),
// presented as the chip "XT-PIC". cached_irq_mask mirrors both mask registers (low byte master);
// it and every port sequence are protected by i8259A_lock, taken with interrupts off.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/irqdesc.h>
#include <norvo/irq.h>
#include <norvo/errno.h>
#include <asm/io.h>
#include <asm/i8259.h>
#include <asm/hw_irq.h>
#include <norvo/spinlock.h>
#include <norvo/lockdep.h>
#include <norvo/syscore_ops.h>

static DEFINE_RAW_SPINLOCK(i8259A_lock);

unsigned int cached_irq_mask = 0xffff;
unsigned int spurious_irq_mask;
int i8259A_auto_eoi;
unsigned char irq_trigger[2];

#define cached_master_mask ((u8)cached_irq_mask)
#define cached_slave_mask ((u8)(cached_irq_mask >> 8))

// The controllers need a few microseconds between accesses; the port-0x80 write is the classic
// delay of about a microsecond.
static void udelay_io(unsigned int us)
{
	while (us--)
		native_io_delay();
}

void mask_8259A_irq(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	raw_spin_lock_irqsave_guard g(&i8259A_lock);

	cached_irq_mask |= mask;
	if (irq & 8)
		outb(cached_slave_mask, PIC_SLAVE_IMR);
	else
		outb(cached_master_mask, PIC_MASTER_IMR);
}

void unmask_8259A_irq(unsigned int irq)
{
	unsigned int mask = ~(1u << irq);
	raw_spin_lock_irqsave_guard g(&i8259A_lock);

	cached_irq_mask &= mask;
	if (irq & 8)
		outb(cached_slave_mask, PIC_SLAVE_IMR);
	else
		outb(cached_master_mask, PIC_MASTER_IMR);
}

void disable_8259A_irq(struct irq_data *data)
{
	mask_8259A_irq(data->irq);
}

void enable_8259A_irq(struct irq_data *data)
{
	unmask_8259A_irq(data->irq);
}

int i8259A_irq_pending(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	raw_spin_lock_irqsave_guard g(&i8259A_lock);

	if (irq < 8)
		return inb(PIC_MASTER_CMD) & mask;
	return inb(PIC_SLAVE_CMD) & (mask >> 8);
}

void make_8259A_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	io_apic_irqs &= ~(1ul << irq);
	irq_set_chip_and_handler(irq, &i8259A_chip, handle_level_irq);
	enable_irq(irq);
}

// Whether the interrupt is really in service: read the in-service register, then select the
// request register again (what a plain read of the command port returns).
static int i8259A_irq_real(unsigned int irq)
{
	int value;
	int irqmask = 1 << irq;

	lockdep_assert_held(&i8259A_lock);
	if (irq < 8) {
		outb(0x0b, PIC_MASTER_CMD);
		value = inb(PIC_MASTER_CMD) & irqmask;
		outb(0x0a, PIC_MASTER_CMD);
		return value;
	}
	outb(0x0b, PIC_SLAVE_CMD);
	value = inb(PIC_SLAVE_CMD) & (irqmask >> 8);
	outb(0x0a, PIC_SLAVE_CMD);
	return value;
}

void mask_and_ack_8259A(struct irq_data *data)
{
	unsigned int irq = data->irq;
	unsigned int irqmask = 1u << irq;
	raw_spin_lock_irqsave_guard g(&i8259A_lock);

	// An interrupt that arrives while masked may be a glitch on the line (spurious).
	if (cached_irq_mask & irqmask) {
		if (!i8259A_irq_real(irq)) {
			if (!(spurious_irq_mask & irqmask)) {
				printk(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
				spurious_irq_mask |= irqmask;
			}
			__atomic_fetch_add(&irq_err_count, 1, __ATOMIC_RELAXED);
		}
	}
	cached_irq_mask |= irqmask;
	if (irq & 8) {
		inb(PIC_SLAVE_IMR);
		outb(cached_slave_mask, PIC_SLAVE_IMR);
		outb(0x60 + (irq & 7), PIC_SLAVE_CMD);
		outb(0x60 + PIC_CASCADE_IR, PIC_MASTER_CMD);
	} else {
		inb(PIC_MASTER_IMR);
		outb(cached_master_mask, PIC_MASTER_IMR);
		outb(0x60 + irq, PIC_MASTER_CMD);
	}
}

// Whether what the controller raises reaches a CPU. With the IO-APIC routing, its output is wired
// to nothing unless the timer had to fall back to it (irq 0 on this chip, LVT0 in ExtINT mode): a
// line the MP table routes nowhere stays here, and a handler on it would never run.
static bool i8259A_delivers(void)
{
	return !io_apic_irqs || irq_get_chip(0) == &i8259A_chip;
}

// A request is refused rather than granted for a line that can deliver nothing: the driver then
// fails to load with an error, instead of a device that looks up but never interrupts.
static int i8259A_irq_request_resources(struct irq_data *data)
{
	if (i8259A_delivers())
		return 0;
	pr_err("IRQ %u: no ISA interrupt source in the MP table; the line stays on the 8259, "
	       "whose output reaches no CPU while the IO-APIC routes interrupts\n", data->irq);
	return -ENXIO;
}

struct irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.irq_disable = disable_8259A_irq,
	.irq_mask = disable_8259A_irq,
	.irq_mask_ack = mask_and_ack_8259A,
	.irq_unmask = enable_8259A_irq,
	.irq_request_resources = i8259A_irq_request_resources,
};

void mask_8259A(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

void unmask_8259A(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(cached_master_mask, PIC_MASTER_IMR);
	outb(cached_slave_mask, PIC_SLAVE_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

static void legacy_pic_noop(void) {}
static void legacy_pic_uint_noop(unsigned int) {}
static void legacy_pic_int_noop(int) {}
static int legacy_pic_irq_pending_noop(unsigned int)
{
	return 0;
}

struct legacy_pic null_legacy_pic = {
	.nr_legacy_irqs = 0,
	.chip = &dummy_irq_chip,
	.mask = legacy_pic_uint_noop,
	.unmask = legacy_pic_uint_noop,
	.mask_all = legacy_pic_noop,
	.restore_mask = legacy_pic_noop,
	.init = legacy_pic_int_noop,
	.irq_pending = legacy_pic_irq_pending_noop,
	.make_irq = legacy_pic_uint_noop,
};

struct legacy_pic default_legacy_pic = {
	.nr_legacy_irqs = NR_LEGACY_IRQS,
	.chip = &i8259A_chip,
	.mask = mask_8259A_irq,
	.unmask = unmask_8259A_irq,
	.mask_all = mask_8259A,
	.restore_mask = unmask_8259A,
	.init = init_8259A,
	.irq_pending = i8259A_irq_pending,
	.make_irq = make_8259A_irq,
};

struct legacy_pic *legacy_pic = &default_legacy_pic;

void init_8259A(int auto_eoi)
{
	unsigned long flags;
	unsigned char new_val;

	i8259A_auto_eoi = auto_eoi;
	raw_spin_lock_irqsave(&i8259A_lock, flags);

	// A master that does not keep the mask we write is not there.
	outb(0xff, PIC_SLAVE_IMR);
	outb(0xfb, PIC_MASTER_IMR);
	new_val = inb(PIC_MASTER_IMR);
	if (new_val != 0xfb) {
		printk(KERN_INFO "Using NULL legacy PIC\n");
		legacy_pic = &null_legacy_pic;
		raw_spin_unlock_irqrestore(&i8259A_lock, flags);
		return;
	}

	outb(0xff, PIC_MASTER_IMR);
	outb(0x11, PIC_MASTER_CMD);
	udelay_io(2);
	outb(ISA_IRQ_VECTOR(0), PIC_MASTER_IMR);
	udelay_io(2);
	outb(1u << PIC_CASCADE_IR, PIC_MASTER_IMR);
	udelay_io(2);
	outb(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR);
	udelay_io(2);

	outb(0x11, PIC_SLAVE_CMD);
	udelay_io(2);
	outb(ISA_IRQ_VECTOR(8), PIC_SLAVE_IMR);
	udelay_io(2);
	outb(PIC_CASCADE_IR, PIC_SLAVE_IMR);
	udelay_io(2);
	// The slave never uses automatic end of interrupt.
	outb(0x01, PIC_SLAVE_IMR);
	udelay_io(2);

	i8259A_chip.irq_mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;

	udelay_io(100);
	outb(cached_master_mask, PIC_MASTER_IMR);
	outb(cached_slave_mask, PIC_SLAVE_IMR);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

int i8259A_suspend(void)
{
	irq_trigger[0] = inb(0x4d0) & 0xf8;
	irq_trigger[1] = inb(0x4d1) & 0xde;
	return 0;
}

void i8259A_resume(void)
{
	init_8259A(i8259A_auto_eoi);
	outb(irq_trigger[0], 0x4d0);
	outb(irq_trigger[1], 0x4d1);
}

void i8259A_shutdown(void)
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

static struct syscore_ops i8259_syscore_ops = {
	.suspend = i8259A_suspend,
	.resume = i8259A_resume,
	.shutdown = i8259A_shutdown,
};

// Only the real controllers: a machine that replaced them has nothing here to put back.
static int __init i8259A_init_ops(void)
{
	if (legacy_pic == &default_legacy_pic)
		register_syscore_ops(&i8259_syscore_ops);
	return 0;
}
device_initcall(i8259A_init_ops);
