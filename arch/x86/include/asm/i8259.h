// The pair of cascaded 8259A controllers, behind the legacy_pic operation table (which has an
// empty variant for machines without them).
#pragma once
#include <norvo/types.h>

#define PIC_MASTER_CMD 0x20
#define PIC_MASTER_IMR 0x21
#define PIC_SLAVE_CMD 0xa0
#define PIC_SLAVE_IMR 0xa1
#define PIC_CASCADE_IR 2

struct irq_chip;
struct irq_data;

struct legacy_pic {
	int nr_legacy_irqs;
	struct irq_chip *chip;
	void (*mask)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*mask_all)(void);
	void (*restore_mask)(void);
	void (*init)(int auto_eoi);
	int (*irq_pending)(unsigned int irq);
	void (*make_irq)(unsigned int irq);
};

extern "C" {
extern struct legacy_pic *legacy_pic;
extern struct legacy_pic default_legacy_pic, null_legacy_pic;
extern struct irq_chip i8259A_chip;
extern unsigned int cached_irq_mask;
extern unsigned int spurious_irq_mask;
extern int i8259A_auto_eoi;
extern unsigned long io_apic_irqs;
extern unsigned char irq_trigger[2];

void mask_8259A_irq(unsigned int irq);
void unmask_8259A_irq(unsigned int irq);
void mask_8259A(void);
void unmask_8259A(void);
void init_8259A(int auto_eoi);
int i8259A_irq_pending(unsigned int irq);
void make_8259A_irq(unsigned int irq);
void mask_and_ack_8259A(struct irq_data *data);
void disable_8259A_irq(struct irq_data *data);
void enable_8259A_irq(struct irq_data *data);
int i8259A_suspend(void);
void i8259A_resume(void);
void i8259A_shutdown(void);
}

static inline int nr_legacy_irqs(void)
{
	return legacy_pic->nr_legacy_irqs;
}
