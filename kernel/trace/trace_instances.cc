// Trace instances: further trace arrays, each with its own buffers, tracer, clock and CPU mask,
// made by mkdir under "instances" and removed by rmdir there.
//
// Both run under trace_types_lock, so they cannot race with tracer switches, with the opens that
// take array references, or with each other. Tracefs drops the directory's inode lock around
// them, so making the instance's files here takes it again without deadlock.
#include <norvo/trace.h>
#include <norvo/tracefs.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/trace_events.h>
#include <norvo/ftrace.h>
#include "trace_internal.h"

static struct dentry *trace_instance_dir;

static struct trace_array *find_instance(const char *name)
{
	struct trace_array *tr;

	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		if (tr->name && strcmp(tr->name, name) == 0)
			return tr;
	}
	return nullptr;
}

int instance_mkdir(const char *name)
{
	struct trace_array *tr;
	int ret;

	mutex_lock(&trace_types_lock);
	ret = -EEXIST;
	if (find_instance(name))
		goto out_unlock;

	ret = -ENOMEM;
	tr = (struct trace_array *)kzalloc(sizeof(*tr), GFP_KERNEL);
	if (!tr)
		goto out_unlock;
	tr->name = kstrdup(name, GFP_KERNEL);
	if (!tr->name)
		goto out_free_tr;

	raw_spin_lock_init(&tr->start_lock);
	tr->max_lock = (arch_spinlock_t)__ARCH_SPIN_LOCK_UNLOCKED;
	INIT_LIST_HEAD(&tr->systems);
	INIT_LIST_HEAD(&tr->events);
	tr->current_trace = &nop_trace;
	cpumask_setall(tr->tracing_cpumask);

	// Always the full size: only the top array starts small until first used.
	if (allocate_trace_buffers(tr, (int)trace_buf_size) < 0)
		goto out_free_tr;

	tr->dir = tracefs_create_dir(name, trace_instance_dir);
	if (!tr->dir)
		goto out_free_tr;

	ret = event_trace_add_tracer(tr->dir, tr);
	if (ret) {
		tracefs_remove_recursive(tr->dir);
		goto out_free_tr;
	}
	init_tracer_tracefs(tr, tr->dir);
	// Without its callback the instance still works, but for the function tracer.
	ftrace_create_function_files(tr, tr->dir);
	list_add(&tr->list, &ftrace_trace_arrays);
	mutex_unlock(&trace_types_lock);
	return 0;

out_free_tr:
	free_trace_buffers(tr);
	kfree(tr->name);
	kfree(tr);
out_unlock:
	mutex_unlock(&trace_types_lock);
	return ret;
}

int instance_rmdir(const char *name)
{
	struct trace_array *tr;
	int ret;

	mutex_lock(&trace_types_lock);
	ret = -ENODEV;
	tr = find_instance(name);
	if (!tr)
		goto out_unlock;
	ret = -EBUSY;
	if (tr->ref || (tr->current_trace && tr->current_trace->ref))
		goto out_unlock;

	list_del(&tr->list);
	if (tr->current_trace != &nop_trace) {
		tr->current_trace->enabled--;
		if (tr->current_trace->reset)
			tr->current_trace->reset(tr);
		tr->current_trace = &nop_trace;
	}
	event_trace_del_tracer(tr);
	ftrace_destroy_function_files(tr);
	tracefs_remove_recursive(tr->dir);
	free_trace_buffers(tr);
	kfree(tr->name);
	kfree(tr);
	ret = 0;
out_unlock:
	mutex_unlock(&trace_types_lock);
	return ret;
}

void __init create_trace_instances(struct dentry *d_tracer)
{
	trace_instance_dir = tracefs_create_instance_dir("instances", d_tracer, instance_mkdir,
							 instance_rmdir);
	if (WARN_ON(!trace_instance_dir))
		return;
}
