// The tracing core's boot parameters and the dump of the top array's buffer to the console, on
// an oops or a panic when asked for, and on the operator's request (sysrq 'z').
#include <norvo/trace.h>
#include <norvo/trace_seq.h>
#include <norvo/trace_clock.h>
#include <norvo/ring_buffer.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/cmdline.h>
#include <norvo/notifier.h>
#include <norvo/kdebug.h>
#include <norvo/panic.h>
#include <norvo/nmi.h>
#include <norvo/irqflags.h>
#include <norvo/atomic.h>
#include <norvo/smp.h>
#include "trace_entries.h"
#include "trace_internal.h"

int ftrace_dump_on_oops;
int __disable_trace_on_warning;
int tracepoint_printk;

// Start-up copies of the texts, cut to 99 characters.
#define BOOTUP_TEXT 100
static char bootup_tracer_buf[BOOTUP_TEXT] __initdata;
static char trace_boot_options_buf[BOOTUP_TEXT] __initdata;
static char trace_boot_clock_buf[BOOTUP_TEXT] __initdata;
char *trace_boot_options __initdata;
static char *trace_boot_clock __initdata;

static int __init set_cmdline_ftrace(char *str)
{
	strlcpy(bootup_tracer_buf, str, BOOTUP_TEXT);
	default_bootup_tracer = bootup_tracer_buf;
	ring_buffer_expanded = true;
	return 1;
}
__setup("ftrace=", set_cmdline_ftrace);

static int __init boot_alloc_snapshot(char *)
{
	allocate_snapshot = true;
	ring_buffer_expanded = true;
	return 1;
}
__setup("alloc_snapshot", boot_alloc_snapshot);

static int __init set_trace_boot_options(char *str)
{
	strlcpy(trace_boot_options_buf, str, BOOTUP_TEXT);
	trace_boot_options = trace_boot_options_buf;
	return 0;
}
__setup("trace_options=", set_trace_boot_options);

static int __init set_trace_boot_clock(char *str)
{
	strlcpy(trace_boot_clock_buf, str, BOOTUP_TEXT);
	trace_boot_clock = trace_boot_clock_buf;
	return 0;
}
__setup("trace_clock=", set_trace_boot_clock);

static int __init set_buf_size(char *str)
{
	unsigned long buf_size;

	if (!str)
		return 0;
	buf_size = memparse(str, &str);
	// 0 would leave the top array without a buffer.
	if (buf_size == 0)
		return 0;
	trace_buf_size = buf_size;
	return 1;
}
__setup("trace_buf_size=", set_buf_size);

static int __init set_tracing_thresh(char *str)
{
	unsigned long threshold;

	if (!str || kstrtoul(str, 0, &threshold) < 0)
		return 0;
	// An overflowing product is refused as the tracing_thresh file refuses it.
	if (threshold > ULONG_MAX / 1000)
		return 0;
	tracing_thresh = threshold * 1000;
	return 1;
}
__setup("tracing_thresh=", set_tracing_thresh);

static int __init set_ftrace_dump_on_oops(char *str)
{
	if (*str++ != '=' || !*str) {
		ftrace_dump_on_oops = DUMP_ALL;
		return 1;
	}
	if (!strcmp("orig_cpu", str)) {
		ftrace_dump_on_oops = DUMP_ORIG;
		return 1;
	}
	return 0;
}
__setup("ftrace_dump_on_oops", set_ftrace_dump_on_oops);

static int __init stop_trace_on_warning(char *str)
{
	if (strcmp(str, "=0") != 0 && strcmp(str, "=off") != 0)
		__disable_trace_on_warning = 1;
	return 1;
}
__setup("traceoff_on_warning", stop_trace_on_warning);

static int __init set_tracepoint_printk(char *str)
{
	if (strcmp(str, "=0") != 0 && strcmp(str, "=off") != 0)
		tracepoint_printk = 1;
	return 1;
}
__setup("tp_printk", set_tracepoint_printk);

// The end of start-up: the clock asked for on the command line.
void __init trace_boot_apply(void)
{
	if (trace_boot_clock && tracing_set_clock(&global_trace, trace_boot_clock) < 0)
		pr_warn("Trace clock %s not defined, going back to default\n", trace_boot_clock);
}

// Start-up buffers are about to be freed: a boot tracer that never registered is forgotten.
static int __init clear_boot_tracer(void)
{
	if (!default_bootup_tracer)
		return 0;
	printk(KERN_INFO "ftrace bootup tracer '%s' not registered.\n", default_bootup_tracer);
	default_bootup_tracer = nullptr;
	return 0;
}
late_initcall(clear_boot_tracer);

// ---- the dump

// One record's text at emergency level, at most 1000 characters of it.
static void trace_printk_seq(struct trace_seq *s)
{
	unsigned int len = (unsigned int)trace_seq_used(s);

	if (len > 1000)
		len = 1000;
	if (WARN_ONCE(len >= TRACE_SEQ_BUFFER_SIZE, "max length reached"))
		len = TRACE_SEQ_BUFFER_SIZE - 1;
	s->buffer[len] = 0;
	printk(KERN_EMERG "%s", s->buffer);
	trace_seq_init(s);
}

static void trace_init_global_iter(struct trace_iterator *iter)
{
	iter->tr = &global_trace;
	iter->trace = iter->tr->current_trace;
	iter->cpu_file = RING_BUFFER_ALL_CPUS;
	iter->trace_buffer = &global_trace.trace_buffer;
	if (iter->trace && iter->trace->open)
		iter->trace->open(iter);
	if (ring_buffer_overruns(iter->trace_buffer->buffer))
		iter->iter_flags |= TRACE_FILE_ANNOTATE;
	if (trace_clocks[iter->tr->clock_id].in_ns)
		iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
}

void ftrace_dump(enum ftrace_dump_mode oops_dump_mode)
{
	// Static: an oops may come with no stack to spare for the iterator and its text pages.
	static struct trace_iterator iter;
	static atomic_t dump_running;
	unsigned int old_userobj;
	unsigned long flags;
	int cnt = 0, cpu;

	if (atomic_inc_return(&dump_running) != 1) {
		atomic_dec(&dump_running);
		return;
	}
	// For good: what the dump consumes cannot be told apart from what came after.
	tracing_off();
	local_irq_save(flags);
	memset(&iter, 0, sizeof(iter));
	trace_seq_init(&iter.seq);
	trace_seq_init(&iter.tmp_seq);
	trace_init_global_iter(&iter);
	for_each_cpu(cpu, tracing_buffer_mask)
		atomic_inc(&iter.trace_buffer->data[cpu].disabled);
	old_userobj = trace_flags & TRACE_ITER_SYM_USEROBJ;
	trace_flags &= ~TRACE_ITER_SYM_USEROBJ;

	switch (oops_dump_mode) {
	case DUMP_ALL:
		iter.cpu_file = RING_BUFFER_ALL_CPUS;
		break;
	case DUMP_ORIG:
		iter.cpu_file = raw_smp_processor_id();
		break;
	case DUMP_NONE:
		goto out_enable;
	default:
		printk(KERN_EMERG "Bad dumping mode, switching to all CPUs dump\n");
		iter.cpu_file = RING_BUFFER_ALL_CPUS;
	}

	printk(KERN_EMERG "Dumping ftrace buffer:\n");
	while (iter.trace_buffer->buffer && !trace_empty(&iter)) {
		if (!cnt)
			printk(KERN_EMERG "---------------------------------\n");
		cnt++;
		// The text and what follows it in the iterator are per record.
		memset(&iter.seq, 0, sizeof(iter) - offsetof(struct trace_iterator, seq));
		trace_seq_init(&iter.seq);
		iter.iter_flags |= TRACE_FILE_LAT_FMT;
		iter.pos = -1;
		if (trace_find_next_entry_inc(&iter) != nullptr) {
			int ret = print_trace_line(&iter);
			if (ret != TRACE_TYPE_NO_CONSUME)
				trace_consume(&iter);
		}
		touch_nmi_watchdog();
		trace_printk_seq(&iter.seq);
	}
	if (!cnt)
		printk(KERN_EMERG "   (ftrace buffer empty)\n");
	else
		printk(KERN_EMERG "---------------------------------\n");

out_enable:
	trace_flags |= old_userobj;
	for_each_cpu(cpu, tracing_buffer_mask)
		atomic_dec(&iter.trace_buffer->data[cpu].disabled);
	atomic_dec(&dump_running);
	local_irq_restore(flags);
}

static int trace_panic_handler(struct notifier_block *, unsigned long, void *)
{
	if (ftrace_dump_on_oops)
		ftrace_dump((enum ftrace_dump_mode)ftrace_dump_on_oops);
	return NOTIFY_OK;
}

static struct notifier_block trace_panic_notifier = {
	.notifier_call = trace_panic_handler,
	.priority = 150,
};

static int trace_die_handler(struct notifier_block *, unsigned long val, void *)
{
	if (val == DIE_OOPS && ftrace_dump_on_oops)
		ftrace_dump((enum ftrace_dump_mode)ftrace_dump_on_oops);
	return NOTIFY_OK;
}

static struct notifier_block trace_die_notifier = {
	.notifier_call = trace_die_handler,
	.priority = 200,
};

void __init trace_register_dump_notifiers(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &trace_panic_notifier);
	register_die_notifier(&trace_die_notifier);
}
