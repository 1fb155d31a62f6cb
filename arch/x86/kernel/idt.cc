// The two interrupt descriptor tables and the helpers that write gates into them. Every gate goes
// into both tables; they differ only where a tracing stub exists. The tables are built on the
// boot CPU before interrupts are enabled and shared by all CPUs.
#include <norvo/kernel.h>
#include <asm/segment.h>
#include <asm/desc.h>
#include <asm/irq_vectors.h>
#include <asm/irqflags.h>
#include <norvo/bug.h>

struct gate_struct idt_table[IDT_ENTRIES] __aligned(4096);
struct gate_struct trace_idt_table[IDT_ENTRIES] __aligned(4096);
struct desc_ptr trace_idt_descr = { IDT_ENTRIES * 8 - 1, (unsigned long)trace_idt_table };
unsigned long used_vectors[IDT_ENTRIES / 32];
int first_system_vector = FIRST_SYSTEM_VECTOR;
int trace_idt_ctr;

static void write_idt_entry(struct gate_struct *idt, unsigned int entry, const struct gate_struct *g)
{
	idt[entry] = *g;
}

static void _set_gate(unsigned int gate, unsigned type, const void *addr, unsigned dpl,
		      unsigned short seg)
{
	struct gate_struct s;
	pack_gate(&s, (u8)type, (unsigned long)addr, dpl, 0, seg);
	write_idt_entry(idt_table, gate, &s);
	write_idt_entry(trace_idt_table, gate, &s);
}

void set_intr_gate(unsigned int n, const void *addr)
{
	BUG_ON(n > 0xff);
	_set_gate(n, GATE_INTERRUPT, addr, 0, __KERNEL_CS);
}

// The tracing IDT's own gate for a system vector whose stub has a tracing twin.
void set_trace_intr_gate(unsigned int n, const void *addr)
{
	struct gate_struct s;

	BUG_ON(n > 0xff);
	pack_gate(&s, GATE_INTERRUPT, (unsigned long)addr, 0, 0, __KERNEL_CS);
	write_idt_entry(trace_idt_table, n, &s);
}

void set_system_intr_gate(unsigned int n, const void *addr)
{
	BUG_ON(n > 0xff);
	_set_gate(n, GATE_INTERRUPT, addr, 3, __KERNEL_CS);
}

void set_system_trap_gate(unsigned int n, const void *addr)
{
	BUG_ON(n > 0xff);
	_set_gate(n, GATE_TRAP, addr, 3, __KERNEL_CS);
}

void set_task_gate(unsigned int n, unsigned int gdt_entry)
{
	BUG_ON(n > 0xff);
	_set_gate(n, GATE_TASK, NULL, 0, (unsigned short)(gdt_entry << 3));
}

void alloc_system_vector(int vector)
{
	BUG_ON(test_used_vector(vector));
	set_used_vector(vector);
	if (first_system_vector > vector)
		first_system_vector = vector;
}

void alloc_intr_gate(unsigned int n, const void *addr)
{
	alloc_system_vector((int)n);
	set_intr_gate(n, addr);
}

void load_current_idt(void)
{
	if (READ_ONCE(trace_idt_ctr))
		load_idt(&trace_idt_descr);
	else
		load_idt(&idt_descr);
}

void switch_idt(void *)
{
	unsigned long flags = arch_local_irq_save();
	load_current_idt();
	arch_local_irq_restore(flags);
}
