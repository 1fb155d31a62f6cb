// Event triggers: actions that run when one event of one trace array fires (switch tracing on or
// off, take a snapshot, record a stack, switch another event on or off), each with an optional
// count and filter, managed through the event's "trigger" file. The commands are a registry so
// that more can be added.
//
// Writers hold event_mutex (and trigger_cmd_mutex while a command is looked up and run). Probes
// walk an event's trigger list under RCU-sched; a trigger and its filter are freed only after
// every CPU has passed a scheduling point.
#pragma once
#include <norvo/trace_events.h>
#include <norvo/list.h>

struct seq_file;
struct event_filter;

struct event_trigger_ops;
struct event_command;

// One installed trigger.
struct event_trigger_data {
	unsigned long count; // all ones: unlimited (shown as -1)
	int ref;
	struct event_trigger_ops *ops;
	struct event_command *cmd_ops;
	struct event_filter __rcu *filter;
	char *filter_str;
	void *private_data;
	struct list_head list; // (RCU) in the event file's triggers
};

// The target of an enable_event or disable_event trigger, in the same trace array.
struct enable_trigger_data {
	struct ftrace_event_file *file;
	bool enable;
};

struct event_trigger_ops {
	void (*func)(struct event_trigger_data *data);
	int (*init)(struct event_trigger_ops *ops, struct event_trigger_data *data);
	void (*free)(struct event_trigger_ops *ops, struct event_trigger_data *data);
	int (*print)(struct seq_file *m, struct event_trigger_ops *ops,
		     struct event_trigger_data *data);
};

struct event_command {
	struct list_head list;
	const char *name;
	enum event_trigger_type trigger_type;
	bool post_trigger;
	int (*func)(struct event_command *cmd_ops, struct ftrace_event_file *file, char *glob,
		    char *cmd, char *params);
	int (*reg)(char *glob, struct event_trigger_ops *ops, struct event_trigger_data *data,
		   struct ftrace_event_file *file);
	void (*unreg)(char *glob, struct event_trigger_ops *ops, struct event_trigger_data *data,
		      struct ftrace_event_file *file);
	int (*set_filter)(char *filter_str, struct event_trigger_data *data,
			  struct ftrace_event_file *file);
	struct event_trigger_ops *(*get_trigger_ops)(char *cmd, char *param);
};

extern "C" {
extern const struct file_operations event_trigger_fops;

int trace_event_trigger_enable_disable(struct ftrace_event_file *file, int trigger_enable);
void clear_event_triggers(struct trace_array *tr);
int register_event_command(struct event_command *cmd);
int unregister_event_command(struct event_command *cmd);
// At start-up, after the event registry.
int register_trigger_cmds(void);

// The snapshot the snapshot trigger takes (the tracing core's).
void tracing_snapshot(void);
int tracing_alloc_snapshot(void);
}
