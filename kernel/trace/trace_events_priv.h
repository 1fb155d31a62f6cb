// What the event registry and its control files share: the file operations the registry hangs
// on the directories it makes, and the registry's helpers the files call.
#pragma once
#include <norvo/trace_events.h>
#include <norvo/fs.h>

#define BOOTUP_EVENT_BUF 2048
// Events of this system sit directly in the events directory.
#define TRACE_SYSTEM_TOP "TRACE_SYSTEM"
// The top bit of a subsystem's count: its name was copied and goes with it.
#define SYSTEM_FL_FREE_NAME (1 << 31)

extern "C" {
extern struct list_head event_subsystems;
extern char bootup_event_buf[BOOTUP_EVENT_BUF];

extern const struct file_operations ftrace_avail_fops;
extern const struct file_operations ftrace_set_event_fops;
extern const struct file_operations ftrace_tr_enable_fops;
extern const struct file_operations ftrace_system_enable_fops;
extern const struct file_operations ftrace_subsystem_filter_fops;
extern const struct file_operations ftrace_enable_fops;
extern const struct file_operations ftrace_event_id_fops;
extern const struct file_operations ftrace_event_filter_fops;
extern const struct file_operations ftrace_event_format_fops;
extern const struct file_operations ftrace_show_header_fops;

// Called with event_mutex held.
int __ftrace_event_enable_disable(struct ftrace_event_file *file, int enable, int soft_disable);
int __ftrace_set_clr_event_nolock(struct trace_array *tr, const char *match, const char *sub,
				  const char *event, int set);
int __ftrace_set_clr_event(struct trace_array *tr, const char *match, const char *sub,
			   const char *event, int set);
void __put_system_dir(struct ftrace_subsystem_dir *dir);
void __get_system_dir(struct ftrace_subsystem_dir *dir);
void put_system(struct ftrace_subsystem_dir *dir);
// The events an array's files act on: named, with a registration operation, not hidden.
bool event_selectable(struct ftrace_event_call *call);
}

// The event a control file belongs to; none once the event is gone.
static inline void *event_file_data(struct file *filp)
{
	return READ_ONCE(file_inode(filp)->i_private);
}

// The top array, once the core has made it.
static inline struct trace_array *top_trace_array(void)
{
	if (list_empty(&ftrace_trace_arrays))
		return nullptr;
	return &global_trace;
}
