// Keeping the saved command names fresh while anyone traces: probes on the scheduler's switch and
// wake-up points, attached for the first user and detached after the last.
//
// sched_register_mutex serialises sched_ref's changes with the attachments; the probes only read
// sched_ref, in scheduler context on any CPU.
#include <norvo/trace.h>
#include <norvo/sched_trace.h>
#include <norvo/sched.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
#include "trace_internal.h"

int sched_ref;
static DEFINE_MUTEX(sched_register_mutex);

static void probe_sched_switch(void *, struct task_struct *prev, struct task_struct *next)
{
	if (unlikely(!READ_ONCE(sched_ref)))
		return;
	tracing_record_cmdline(prev);
	tracing_record_cmdline(next);
}

// The waker, not the woken: the woken task's name is saved when it is switched in.
static void probe_sched_wakeup(void *, struct task_struct *, int)
{
	if (unlikely(!READ_ONCE(sched_ref)))
		return;
	tracing_record_cmdline(current);
}

static int tracing_sched_register(void)
{
	int ret;

	ret = register_trace_sched_wakeup(probe_sched_wakeup, nullptr);
	if (ret) {
		pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup\n");
		return ret;
	}
	ret = register_trace_sched_wakeup_new(probe_sched_wakeup, nullptr);
	if (ret) {
		pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup_new\n");
		goto fail_deprobe;
	}
	ret = register_trace_sched_switch(probe_sched_switch, nullptr);
	if (ret) {
		pr_info("sched trace: Couldn't activate tracepoint probe to kernel_sched_switch\n");
		goto fail_deprobe_wake_new;
	}
	return ret;

fail_deprobe_wake_new:
	unregister_trace_sched_wakeup_new(probe_sched_wakeup, nullptr);
fail_deprobe:
	unregister_trace_sched_wakeup(probe_sched_wakeup, nullptr);
	return ret;
}

static void tracing_sched_unregister(void)
{
	unregister_trace_sched_switch(probe_sched_switch, nullptr);
	unregister_trace_sched_wakeup_new(probe_sched_wakeup, nullptr);
	unregister_trace_sched_wakeup(probe_sched_wakeup, nullptr);
}

void tracing_start_cmdline_record(void)
{
	mutex_lock(&sched_register_mutex);
	if (!(sched_ref++))
		tracing_sched_register();
	mutex_unlock(&sched_register_mutex);
}

void tracing_stop_cmdline_record(void)
{
	mutex_lock(&sched_register_mutex);
	if (!(--sched_ref))
		tracing_sched_unregister();
	mutex_unlock(&sched_register_mutex);
}
