// Backtraces of all CPUs through NMIs: each CPU's NMI handler writes its registers and stack into
// a buffer of its own instead of the log (an NMI may interrupt the log's own locks), and the
// requester prints the buffers once the CPUs have answered.
//
// The masks change by atomic bit operations, also in NMI context; a CPU's buffer is written only
// by its own handler and read by the requester after that CPU left backtrace_mask (or after the
// time-out, when a late writer may still append). One request runs at a time (backtrace_flag).
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/seq_buf.h>
#include <norvo/smp.h>
#include <norvo/delay.h>
#include <norvo/bitops.h>
#include <asm/apic.h>
#include <asm/nmi.h>
#include <asm/kdebug.h>
#include <asm/ptrace.h>

#define NMI_BUF_SIZE 4096

struct nmi_seq_buf {
	unsigned char buffer[NMI_BUF_SIZE];
	struct seq_buf seq;
};

static DEFINE_PER_CPU(struct nmi_seq_buf, nmi_print_seq);
static struct cpumask backtrace_mask;
static struct cpumask printtrace_mask;
static unsigned long backtrace_flag;

static void print_seq_line(struct nmi_seq_buf *s, unsigned int start, unsigned int end)
{
	const char *buf = (const char *)s->buffer + start;

	printk("%.*s", (int)(end - start) + 1, buf);
}

void arch_trigger_all_cpu_backtrace(bool include_self)
{
	int this_cpu = (int)get_cpu();
	int cpu;

	// A dump is running already: this request adds nothing.
	if (test_and_set_bit(0, &backtrace_flag)) {
		put_cpu();
		return;
	}
	cpumask_copy(&backtrace_mask, cpu_online_mask);
	if (!include_self)
		cpumask_clear_cpu(this_cpu, &backtrace_mask);
	cpumask_copy(&printtrace_mask, &backtrace_mask);
	for_each_cpu(cpu, &backtrace_mask) {
		struct nmi_seq_buf *s = &per_cpu(nmi_print_seq, cpu);

		seq_buf_init(&s->seq, (char *)s->buffer, NMI_BUF_SIZE);
	}

	if (!cpumask_empty(&backtrace_mask)) {
		pr_info("sending NMI to %s CPUs:\n", include_self ? "all" : "other");
		apic->send_IPI_mask(&backtrace_mask, NMI_VECTOR);
	}
	// Up to ten seconds for the CPUs to answer.
	for (int i = 0; i < 10 * 1000; i++) {
		if (cpumask_empty(&backtrace_mask))
			break;
		mdelay(1);
	}

	for_each_cpu(cpu, &printtrace_mask) {
		struct nmi_seq_buf *s = &per_cpu(nmi_print_seq, cpu);
		unsigned int len = seq_buf_used(&s->seq), last_i = 0;

		if (!len)
			continue;
		for (unsigned int i = 0; i < len; i++) {
			if (s->buffer[i] == '\n') {
				print_seq_line(s, last_i, i);
				last_i = i + 1;
			}
		}
		// A last line the report did not finish.
		if (last_i < len) {
			print_seq_line(s, last_i, len - 1);
			pr_cont("\n");
		}
	}

	clear_bit(0, &backtrace_flag);
	smp_mb__after_atomic();
	put_cpu();
}

static int nmi_vprintk(const char *fmt, va_list args)
{
	struct nmi_seq_buf *s = this_cpu_ptr(&nmi_print_seq);
	unsigned int len = seq_buf_used(&s->seq);

	seq_buf_vprintf(&s->seq, fmt, args);
	return (int)(seq_buf_used(&s->seq) - len);
}

static int arch_trigger_all_cpu_backtrace_handler(unsigned int, struct pt_regs *regs)
{
	int cpu = (int)smp_processor_id();
	printk_func_t saved;

	if (!cpumask_test_cpu(cpu, &backtrace_mask))
		return NMI_DONE;
	// printk's per-CPU formatting entry is diverted into this CPU's buffer.
	saved = this_cpu_read(printk_func);
	__this_cpu_write(printk_func, nmi_vprintk);
	printk(KERN_WARNING "NMI backtrace for cpu %d\n", cpu);
	show_regs(regs);
	__this_cpu_write(printk_func, saved);
	cpumask_test_and_clear_cpu(cpu, &backtrace_mask);
	return NMI_HANDLED;
}

int __init register_trigger_all_cpu_backtrace(void)
{
	static bool registered;

	if (registered)
		return 0;
	registered = true;
	return register_nmi_handler(NMI_LOCAL, arch_trigger_all_cpu_backtrace_handler, 0,
				    "arch_bt");
}
early_initcall(register_trigger_all_cpu_backtrace);
