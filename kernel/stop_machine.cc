// The CPU stopper and stop-machine.
#include <norvo/stop_machine.h>
#include <norvo/smp.h>

// STAND-IN: the stopper of cpu runs fn(arg) from work_buf in its thread, queued without waiting; until stoppers exist only the calling CPU can run it, at once
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg,
			 struct cpu_stop_work *work_buf)
{
	work_buf->fn = fn;
	work_buf->arg = arg;
	work_buf->done = NULL;
	if (cpu == smp_processor_id())
		fn(arg);
}
