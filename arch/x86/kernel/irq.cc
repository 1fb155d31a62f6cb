// Device-interrupt dispatch: from a vector to its interrupt number on this CPU, and on to the
// descriptor's flow handler. Runs with interrupts off on the receiving CPU; vector_irq of a CPU
// is only read here.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/irqdesc.h>
#include <asm/ptrace.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <norvo/hardirq.h>

// Per-CPU (one CPU so far): the interrupt number each vector delivers, or none.
struct vector_map {
	int v[NR_VECTORS];
};

static constexpr struct vector_map make_vector_map()
{
	struct vector_map m = {};
	for (int &e : m.v)
		e = VECTOR_UNUSED;
	return m;
}
extern "C" {
constinit struct vector_map vector_irq_map asm("vector_irq") = make_vector_map();
}

irq_cpustat_t irq_stat;
int irq_err_count;
int irq_mis_count;
struct pt_regs *irq_regs;
void (*x86_platform_ipi_callback)(void);

struct pt_regs *get_irq_regs(void)
{
	return irq_regs;
}

struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old = irq_regs;
	irq_regs = new_regs;
	return old;
}

// The local APIC's end-of-interrupt register; until the APIC code exists there is none to write.
__weak void ack_APIC_irq(void) {}

void ack_bad_irq(unsigned int irq)
{
	printk(KERN_ERR "unexpected IRQ trap at vector %02x\n", irq);
	ack_APIC_irq();
}

// Rate limit of the "No irq handler" message: at most 10 lines per 5-second window of the time
// stamp counter is more than the default limit needs; counted in calls until time exists.
static bool no_handler_ratelimit(void)
{
	static unsigned int printed;
	return printed++ < 10;
}

unsigned int do_IRQ(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	unsigned int vector = ~regs->orig_ax;
	int irq;

	irq_enter();
	irq = vector_irq_map.v[vector];
	if (irq < 0 || !handle_irq((unsigned int)irq, regs)) {
		ack_APIC_irq();
		if (irq != VECTOR_RETRIGGERED) {
			if (no_handler_ratelimit())
				printk(KERN_EMERG "%s: %d.%d No irq handler for vector (irq %d)\n",
				       __func__, 0, vector, irq);
		} else {
			vector_irq_map.v[vector] = VECTOR_UNUSED;
		}
	}
	irq_exit();
	set_irq_regs(old_regs);
	return 1;
}

u64 arch_irq_stat_cpu(unsigned int)
{
	u64 sum = irq_stat.__nmi_count;
	sum += irq_stat.apic_timer_irqs;
	sum += irq_stat.irq_spurious_count;
	sum += irq_stat.apic_perf_irqs;
	sum += irq_stat.apic_irq_work_irqs;
	sum += irq_stat.icr_read_retry_count;
	if (x86_platform_ipi_callback)
		sum += irq_stat.x86_platform_ipis;
	sum += irq_stat.irq_resched_count;
	sum += irq_stat.irq_call_count;
	sum += irq_stat.irq_thermal_count;
	sum += irq_stat.irq_threshold_count;
	return sum;
}

u64 arch_irq_stat(void)
{
	return (u64)READ_ONCE(irq_err_count);
}

int vector_used_by_percpu_irq(unsigned int vector)
{
	return vector_irq_map.v[vector] >= 0;
}
