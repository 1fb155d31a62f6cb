// Function commands that switch a trace event of the top array on or off when a function is
// entered: pattern:enable_event:system:event[:count] and the same with disable_event. While
// such probes exist the event is held in soft mode, so switching it is one flag bit.
//
// Commands run under event_mutex, taken before the probe registry's locks; the probes' free
// step therefore finds it held.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/module.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/seq_file.h>
#include <norvo/bug.h>
#include <norvo/ftrace.h>
#include <norvo/trace.h>
#include <norvo/trace_events.h>
#include <asm/bitops.h>

#define COUNT_UNLIMITED (~0UL)

struct event_probe_data {
	struct ftrace_event_file *file;
	unsigned long count;
	int ref;
	bool enable;
};

static void set_soft(struct event_probe_data *data)
{
	if (data->enable)
		clear_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &data->file->flags);
	else
		set_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &data->file->flags);
}

static void event_enable_probe(unsigned long, unsigned long, void **_data)
{
	struct event_probe_data *data = (struct event_probe_data *)*_data;

	if (data)
		set_soft(data);
}

// The count is shared by all functions of one command: exactly count switches, however many
// CPUs hit them at once.
static void event_enable_count_probe(unsigned long, unsigned long, void **_data)
{
	struct event_probe_data *data = (struct event_probe_data *)*_data;

	if (!data)
		return;
	bool soft_disabled = test_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &data->file->flags);
	if (data->enable != soft_disabled)
		return;
	for (;;) {
		unsigned long old = READ_ONCE(data->count);

		if (!old)
			return;
		if (old == COUNT_UNLIMITED || cmpxchg(&data->count, old, old - 1) == old)
			break;
	}
	set_soft(data);
}

static int event_enable_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *,
			      void *_data)
{
	struct event_probe_data *data = (struct event_probe_data *)_data;
	struct ftrace_event_call *call = data->file->event_call;

	seq_printf(m, "%ps:", (void *)ip);
	seq_printf(m, "%s:%s:%s", data->enable ? "enable_event" : "disable_event",
		   call->class_->system, ftrace_event_name(call));
	if (data->count == COUNT_UNLIMITED)
		seq_puts(m, ":unlimited\n");
	else
		seq_printf(m, ":count=%ld\n", (long)data->count);
	return 0;
}

static int event_enable_init(struct ftrace_probe_ops *, unsigned long, void **_data)
{
	struct event_probe_data *data = (struct event_probe_data *)*_data;

	data->ref++;
	return 0;
}

static void event_enable_free(struct ftrace_probe_ops *, unsigned long, void **_data)
{
	struct event_probe_data *data = (struct event_probe_data *)*_data;

	if (WARN_ON_ONCE(!data || data->ref <= 0))
		return;
	if (!--data->ref) {
		trace_event_enable_disable(data->file, 0, 1);
		module_put(data->file->event_call->mod);
		kfree(data);
	}
	*_data = nullptr;
}

static struct ftrace_probe_ops event_enable_probe_ops = {
	.func = event_enable_probe,
	.init = event_enable_init,
	.free = event_enable_free,
	.print = event_enable_print,
};
static struct ftrace_probe_ops event_enable_count_probe_ops = {
	.func = event_enable_count_probe,
	.init = event_enable_init,
	.free = event_enable_free,
	.print = event_enable_print,
};
static struct ftrace_probe_ops event_disable_probe_ops = {
	.func = event_enable_probe,
	.init = event_enable_init,
	.free = event_enable_free,
	.print = event_enable_print,
};
static struct ftrace_probe_ops event_disable_count_probe_ops = {
	.func = event_enable_count_probe,
	.init = event_enable_init,
	.free = event_enable_free,
	.print = event_enable_print,
};

static int event_enable_func(struct ftrace_hash *, char *glob, char *cmd, char *param,
			     int enabled)
{
	struct trace_array *tr = &global_trace;
	struct ftrace_probe_ops *ops;
	struct event_probe_data *data;
	struct ftrace_event_file *file;
	int ret;

	if (!enabled || !param)
		return -EINVAL;
	char *system = strsep(&param, ":");
	if (!param)
		return -EINVAL;
	char *event = strsep(&param, ":");

	mutex_lock(&event_mutex);
	ret = -EINVAL;
	file = find_event_file(tr, system, event);
	if (!file)
		goto out;
	{
		bool enable = strcmp(cmd, "enable_event") == 0;

		if (enable)
			ops = param ? &event_enable_count_probe_ops : &event_enable_probe_ops;
		else
			ops = param ? &event_disable_count_probe_ops : &event_disable_probe_ops;
		if (glob[0] == '!') {
			unregister_ftrace_function_probe_func(glob + 1, ops);
			ret = 0;
			goto out;
		}
		ret = -ENOMEM;
		data = (struct event_probe_data *)kzalloc(sizeof(*data), GFP_KERNEL);
		if (!data)
			goto out;
		data->enable = enable;
		data->count = COUNT_UNLIMITED;
		data->file = file;
	}
	if (param) {
		char *number = strsep(&param, ":");

		ret = -EINVAL;
		if (!*number)
			goto out_free;
		ret = kstrtoul(number, 0, &data->count);
		if (ret)
			goto out_free;
	}
	// The target's module stays while a probe points at it.
	ret = -EBUSY;
	if (!try_module_get(file->event_call->mod))
		goto out_free;
	ret = trace_event_enable_disable(file, 1, 1);
	if (ret < 0)
		goto out_put;
	ret = register_ftrace_function_probe(glob, ops, data);
	if (ret <= 0) {
		if (!ret)
			ret = -ENOENT;
		goto out_disable;
	}
	ret = 0;
out:
	mutex_unlock(&event_mutex);
	return ret;

out_disable:
	trace_event_enable_disable(file, 0, 1);
out_put:
	module_put(file->event_call->mod);
out_free:
	kfree(data);
	goto out;
}

static struct ftrace_func_command event_enable_cmd = {
	.list = LIST_HEAD_INIT(event_enable_cmd.list),
	.name = "enable_event",
	.func = event_enable_func,
};

static struct ftrace_func_command event_disable_cmd = {
	.list = LIST_HEAD_INIT(event_disable_cmd.list),
	.name = "disable_event",
	.func = event_enable_func,
};

static int __init register_event_cmds(void)
{
	if (ftrace_is_dead())
		return 0;
	int ret = register_ftrace_command(&event_enable_cmd);
	if (WARN_ON(ret < 0))
		return ret;
	ret = register_ftrace_command(&event_disable_cmd);
	if (WARN_ON(ret < 0))
		unregister_ftrace_command(&event_enable_cmd);
	return ret;
}
core_initcall(register_event_cmds);
