// The trace event registry: every named event of the image, of the loaded modules and of the
// run-time probe events, one state record and one tracefs directory (made when first looked up)
// per event per trace array, switching events on and off (directly, or held "soft" by triggers),
// and the reserve/commit pair through which every generated probe writes its record.
//
// Lock order: trace_types_lock, then event_mutex, then trace_event_sem. Probes run on any CPU
// with preemption disabled and take none of them: they read a file's flags once, and flags change
// only by atomic bit operations.
//
// A subsystem's event directories are made when first looked up: tracefs walks the array's files
// for them under its directory's inode lock, where event_mutex cannot be taken (event_mutex comes
// before the inode locks). So a trace array's events list and each file's system change under
// event_mutex and event_dir_lock both, and that walk holds event_dir_lock alone; it is taken after
// every other lock and around nothing that takes one.
#include <norvo/trace_events.h>
#include <norvo/trace.h>
#include <norvo/tracefs.h>
#include <norvo/tracepoint.h>
#include <norvo/ring_buffer.h>
#include <norvo/module.h>
#include <norvo/notifier.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/kernel.h>
#include <norvo/kallsyms.h>
#include <norvo/spinlock.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/bitops.h>
#include <norvo/irqflags.h>
#include <norvo/preempt.h>
#include <norvo/rcupdate.h>
#include <norvo/rwsem.h>
#include <norvo/dcache.h>
#include <norvo/cmdline.h>
#include <norvo/lockdep.h>
#include <norvo/mutex.h>
#include "trace_events_filter.h"
#include "trace_events_priv.h"
#include "trace_trigger.h"
#include "trace_internal.h"

LIST_HEAD(ftrace_events);
LIST_HEAD(event_subsystems);
char bootup_event_buf[BOOTUP_EVENT_BUF] __initdata;

static struct kmem_cache *file_cachep;
static DEFINE_MUTEX(event_dir_lock);

extern "C" struct trace_enum_map *__start_ftrace_enum_maps[];
extern "C" struct trace_enum_map *__stop_ftrace_enum_maps[];

bool event_selectable(struct ftrace_event_call *call)
{
	return ftrace_event_name(call) && call->class_ && call->class_->reg &&
	       !(call->flags & TRACE_EVENT_FL_IGNORE_ENABLE);
}

// ---- enabling

int __ftrace_event_enable_disable(struct ftrace_event_file *file, int enable, int soft_disable)
{
	struct ftrace_event_call *call = file->event_call;
	bool disable;
	int ret = 0;

	switch (enable) {
	case 0:
		if (soft_disable) {
			if (atomic_dec_return(&file->sm_ref) > 0)
				break;
			disable = test_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
			clear_bit(FTRACE_EVENT_FL_SOFT_MODE_BIT, &file->flags);
		} else {
			// A soft-mode user keeps the tracepoint registered.
			disable = !test_bit(FTRACE_EVENT_FL_SOFT_MODE_BIT, &file->flags);
		}
		if (disable && test_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags)) {
			clear_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags);
			if (test_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags)) {
				tracing_stop_cmdline_record();
				clear_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
			}
			call->class_->reg(call, TRACE_REG_UNREGISTER, file);
		}
		if (test_bit(FTRACE_EVENT_FL_SOFT_MODE_BIT, &file->flags))
			set_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
		else
			clear_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
		break;
	case 1:
		if (!soft_disable) {
			clear_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
		} else {
			if (atomic_inc_return(&file->sm_ref) > 1)
				break;
			set_bit(FTRACE_EVENT_FL_SOFT_MODE_BIT, &file->flags);
		}
		if (test_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags))
			break;
		// Registered but silent until a user enable clears the mark.
		if (soft_disable)
			set_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
		{
			bool cmd = false;

			if (trace_flags & TRACE_ITER_RECORD_CMD) {
				cmd = true;
				tracing_start_cmdline_record();
				set_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
			}
			ret = call->class_->reg(call, TRACE_REG_REGISTER, file);
			if (ret) {
				if (cmd) {
					tracing_stop_cmdline_record();
					clear_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
				}
				pr_info("event trace: Could not enable event %s\n",
					ftrace_event_name(call));
				break;
			}
			set_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags);
			call->flags |= TRACE_EVENT_FL_WAS_ENABLED;
		}
		break;
	}
	return ret;
}

int trace_event_enable_disable(struct ftrace_event_file *file, int enable, int soft_disable)
{
	return __ftrace_event_enable_disable(file, enable, soft_disable);
}

void trace_event_enable_cmd_record(bool enable)
{
	struct ftrace_event_file *file;
	struct trace_array *tr;

	mutex_lock(&event_mutex);
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		list_for_each_entry(file, &tr->events, list) {
			if (!test_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags))
				continue;
			if (enable) {
				tracing_start_cmdline_record();
				set_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
			} else {
				tracing_stop_cmdline_record();
				clear_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
			}
		}
	}
	mutex_unlock(&event_mutex);
}

// sub and event null mean any; match (either name) is only for the bare-word form.
int __ftrace_set_clr_event_nolock(struct trace_array *tr, const char *match, const char *sub,
				  const char *event, int set)
{
	struct ftrace_event_file *file;
	int ret = -EINVAL;

	// One write may switch every event: their tracepoints' sites are patched together.
	jump_label_batch_begin();
	list_for_each_entry(file, &tr->events, list) {
		struct ftrace_event_call *call = file->event_call;
		const char *name = ftrace_event_name(call);

		if (!event_selectable(call))
			continue;
		if (match && strcmp(match, name) && strcmp(match, call->class_->system))
			continue;
		if (sub && strcmp(sub, call->class_->system))
			continue;
		if (event && strcmp(event, name))
			continue;
		__ftrace_event_enable_disable(file, set, 0);
		ret = 0;
	}
	jump_label_batch_end();
	return ret;
}

int __ftrace_set_clr_event(struct trace_array *tr, const char *match, const char *sub,
			   const char *event, int set)
{
	int ret;

	mutex_lock(&event_mutex);
	ret = __ftrace_set_clr_event_nolock(tr, match, sub, event, set);
	mutex_unlock(&event_mutex);
	return ret;
}

int ftrace_set_clr_event(struct trace_array *tr, char *buf, int set)
{
	char *event = nullptr, *sub = nullptr, *match;
	char *colon = strchr(buf, ':');
	int ret;

	if (colon) {
		*colon = '\0';
		sub = buf;
		event = colon + 1;
		match = nullptr;
		if (!*sub || !strcmp(sub, "*"))
			sub = nullptr;
		if (!*event || !strcmp(event, "*"))
			event = nullptr;
	} else {
		match = buf;
	}
	ret = __ftrace_set_clr_event(tr, match, sub, event, set);
	if (colon)
		*colon = ':';
	return ret;
}

int trace_set_clr_event(const char *system, const char *event, int set)
{
	struct trace_array *tr = top_trace_array();

	if (!tr)
		return -ENODEV;
	return __ftrace_set_clr_event(tr, nullptr, system, event, set);
}

struct ftrace_event_file *find_event_file(struct trace_array *tr, const char *system,
					  const char *event)
{
	struct ftrace_event_file *file;

	list_for_each_entry(file, &tr->events, list) {
		struct ftrace_event_call *call = file->event_call;

		if (!event_selectable(call))
			continue;
		if (!strcmp(event, ftrace_event_name(call)) && !strcmp(system, call->class_->system))
			return file;
	}
	return nullptr;
}

// ---- the generated events' operations

int ftrace_event_reg(struct ftrace_event_call *call, enum trace_reg type, void *data)
{
	WARN_ON(!(call->flags & TRACE_EVENT_FL_TRACEPOINT));
	switch (type) {
	case TRACE_REG_REGISTER:
		return tracepoint_probe_register(call->tp, call->class_->probe, data);
	case TRACE_REG_UNREGISTER:
		tracepoint_probe_unregister(call->tp, call->class_->probe, data);
		return 0;
	case TRACE_REG_PERF_REGISTER:
		return tracepoint_probe_register(call->tp, call->class_->perf_probe, call);
	case TRACE_REG_PERF_UNREGISTER:
		tracepoint_probe_unregister(call->tp, call->class_->perf_probe, call);
		return 0;
	default:
		return 0;
	}
}

int trace_event_raw_init(struct ftrace_event_call *call)
{
	if (!register_ftrace_event(&call->event))
		return -ENODEV;
	return 0;
}

int ftrace_raw_output_prep(struct trace_iterator *iter, struct trace_event *trace_event)
{
	struct ftrace_event_call *call = container_of(trace_event, struct ftrace_event_call, event);

	if (WARN_ON_ONCE(iter->ent->type != trace_event->type))
		return TRACE_TYPE_UNHANDLED;
	trace_seq_init(&iter->tmp_seq);
	trace_seq_printf(&iter->seq, "%s: ", ftrace_event_name(call));
	return trace_seq_has_overflowed(&iter->seq) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

// ---- writing a record

static struct ring_buffer_event *
trace_event_buffer_lock_reserve(struct ring_buffer **current_rb, struct ftrace_event_file *file,
				int type, unsigned long len, unsigned long flags, int pc)
{
	struct ring_buffer_event *entry;

	*current_rb = file->tr->trace_buffer.buffer;
	entry = trace_buffer_lock_reserve(*current_rb, type, len, flags, pc);
	// A conditional trigger still tests the record when the array's buffer takes none.
	if (!entry && (file->flags & FTRACE_EVENT_FL_TRIGGER_COND) && temp_buffer) {
		*current_rb = temp_buffer;
		entry = trace_buffer_lock_reserve(*current_rb, type, len, flags, pc);
	}
	return entry;
}

void *ftrace_event_buffer_reserve(struct ftrace_event_buffer *fbuffer,
				  struct ftrace_event_file *ftrace_file, unsigned long len)
{
	struct ftrace_event_call *event_call = ftrace_file->event_call;

	local_save_flags(fbuffer->flags);
	fbuffer->pc = preempt_count();
	fbuffer->ftrace_file = ftrace_file;
	fbuffer->event = trace_event_buffer_lock_reserve(&fbuffer->buffer, ftrace_file,
							 event_call->event.type, len,
							 fbuffer->flags, fbuffer->pc);
	if (!fbuffer->event)
		return nullptr;
	fbuffer->entry = ring_buffer_event_data(fbuffer->event);
	return fbuffer->entry;
}

static int filter_check_discard(struct ftrace_event_file *file, void *rec,
				struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	struct ftrace_event_call *call = file->event_call;
	struct event_filter *filter;

	if (call->flags & TRACE_EVENT_FL_USE_CALL_FILTER) {
		if (!(call->flags & TRACE_EVENT_FL_FILTERED))
			return 0;
		filter = rcu_dereference_sched(call->filter);
	} else {
		if (!(file->flags & FTRACE_EVENT_FL_FILTERED))
			return 0;
		filter = rcu_dereference_sched(file->filter);
	}
	if (filter && filter->root && !filter_match_preds(filter, rec)) {
		ring_buffer_discard_commit(buffer, event);
		return 1;
	}
	return 0;
}

struct trace_iterator *tracepoint_print_iter;
static DEFINE_RAW_SPINLOCK(tracepoint_iter_lock);

// The record as its output function prints it, written to the kernel log ("tp_printk").
static void output_printk(struct ftrace_event_buffer *fbuffer)
{
	struct trace_event *event = &fbuffer->ftrace_file->event_call->event;
	struct trace_iterator *iter = tracepoint_print_iter;
	unsigned long flags;

	if (!iter || !event->funcs || !event->funcs->trace)
		return;
	raw_spin_lock_irqsave(&tracepoint_iter_lock, flags);
	trace_seq_init(&iter->seq);
	iter->ent = (struct trace_entry *)fbuffer->entry;
	event->funcs->trace(iter, 0, event);
	trace_seq_putc(&iter->seq, 0);
	printk("%s", iter->seq.buffer);
	raw_spin_unlock_irqrestore(&tracepoint_iter_lock, flags);
}

void ftrace_event_buffer_commit(struct ftrace_event_buffer *fbuffer)
{
	struct ftrace_event_file *file = fbuffer->ftrace_file;

	enum event_trigger_type tt = ETT_NONE;

	if (unlikely(tracepoint_printk))
		output_printk(fbuffer);

	// Triggers with a condition see the record before it is kept or dropped.
	if (test_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags))
		tt = event_triggers_call(file, fbuffer->entry);
	if (test_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags))
		ring_buffer_discard_commit(fbuffer->buffer, fbuffer->event);
	else if (!filter_check_discard(file, fbuffer->entry, fbuffer->buffer, fbuffer->event))
		trace_buffer_unlock_commit(fbuffer->buffer, fbuffer->event, fbuffer->flags,
					   fbuffer->pc);
	// The post-triggers run whether the record was kept or not.
	if (tt)
		event_triggers_post_call(file, tt);
}

// ---- subsystems and directories

static void __get_system(struct event_subsystem *system)
{
	WARN_ON_ONCE(!(system->ref_count & ~SYSTEM_FL_FREE_NAME));
	system->ref_count++;
}

static void __put_system(struct event_subsystem *system)
{
	struct event_filter *filter = system->filter;

	WARN_ON_ONCE(!(system->ref_count & ~SYSTEM_FL_FREE_NAME));
	if (--system->ref_count & ~SYSTEM_FL_FREE_NAME)
		return;
	list_del(&system->list);
	if (filter) {
		kfree(filter->filter_string);
		kfree(filter);
	}
	if (system->ref_count & SYSTEM_FL_FREE_NAME)
		kfree(system->name);
	kfree(system);
}

void __get_system_dir(struct ftrace_subsystem_dir *dir)
{
	WARN_ON_ONCE(dir->ref_count == 0);
	dir->ref_count++;
	__get_system(dir->subsystem);
}

void __put_system_dir(struct ftrace_subsystem_dir *dir)
{
	WARN_ON_ONCE(dir->ref_count == 0);
	// The subsystem outlives every directory that refers to it.
	WARN_ON_ONCE((dir->subsystem->ref_count & ~SYSTEM_FL_FREE_NAME) == 1 && dir->ref_count != 1);
	__put_system(dir->subsystem);
	if (!--dir->ref_count)
		kfree(dir);
}

void put_system(struct ftrace_subsystem_dir *dir)
{
	mutex_lock(&event_mutex);
	__put_system_dir(dir);
	mutex_unlock(&event_mutex);
}

static struct event_subsystem *create_new_subsystem(const char *name)
{
	auto *system = (struct event_subsystem *)kmalloc(sizeof(struct event_subsystem), GFP_KERNEL);

	if (!system)
		return nullptr;
	system->ref_count = 1;
	// The image's names live as long as the system; a module's go with it.
	if (!core_kernel_data((unsigned long)name)) {
		system->ref_count |= SYSTEM_FL_FREE_NAME;
		system->name = kstrdup(name, GFP_KERNEL);
		if (!system->name)
			goto out_free;
	} else {
		system->name = name;
	}
	system->filter = (struct event_filter *)kzalloc(sizeof(struct event_filter), GFP_KERNEL);
	if (!system->filter)
		goto out_free;
	list_add(&system->list, &event_subsystems);
	return system;

out_free:
	if (system->ref_count & SYSTEM_FL_FREE_NAME)
		kfree(system->name);
	kfree(system);
	return nullptr;
}

static bool event_has_enable(struct ftrace_event_call *call)
{
	return call->class_->reg && !(call->flags & TRACE_EVENT_FL_IGNORE_ENABLE);
}

static bool event_has_id(struct ftrace_event_call *call)
{
	return call->event.type && call->class_->reg;
}

// The files of an event's directory, in the order they are listed: made on first use, since
// most of the hundreds of events in every trace array are never looked at.
static bool event_dir_next(void *data, unsigned long *pos, struct tracefs_entry *e)
{
	auto *file = (struct ftrace_event_file *)data;
	struct ftrace_event_call *call = file->event_call;
	unsigned long index = (*pos)++;

	if (!event_has_enable(call))
		index++;
	if (index >= 1 && !event_has_id(call))
		index++;
	switch (index) {
	case 0:
		*e = { "enable", 0644, &ftrace_enable_fops, nullptr, file };
		return true;
	case 1:
		*e = { "id", 0444, &ftrace_event_id_fops, nullptr, (void *)(long)call->event.type };
		return true;
	case 2:
		*e = { "filter", 0644, &ftrace_event_filter_fops, nullptr, file };
		return true;
	case 3:
		*e = { "trigger", 0644, &event_trigger_fops, nullptr, file };
		return true;
	case 4:
		*e = { "format", 0444, &ftrace_event_format_fops, nullptr, call };
		return true;
	}
	return false;
}

static const struct tracefs_dir_table event_dir_table = TRACEFS_DIR_TABLE(event_dir_next, nullptr);

static void event_file_attach(struct ftrace_event_file *file, struct ftrace_subsystem_dir *dir)
{
	mutex_lock(&event_dir_lock);
	file->system = dir;
	mutex_unlock(&event_dir_lock);
}

// A subsystem directory lists its events' directories, in the array's order: the event's name,
// its file as data. *pos is the list entry of the last one given.
static bool system_dir_next(void *data, unsigned long *pos, struct tracefs_entry *e)
{
	auto *dir = (struct ftrace_subsystem_dir *)data;
	struct list_head *head = &dir->tr->events;
	struct list_head *at = *pos ? (struct list_head *)*pos : head;

	lockdep_assert_held(&event_dir_lock);
	for (at = at->next; at != head; at = at->next) {
		struct ftrace_event_file *file = list_entry(at, struct ftrace_event_file, list);

		if (file->system != dir)
			continue;
		*e = { ftrace_event_name(file->event_call), S_IFDIR, nullptr, &event_dir_table, file };
		*pos = (unsigned long)at;
		return true;
	}
	return false;
}

static const struct tracefs_dir_table system_dir_table =
	TRACEFS_DIR_TABLE(system_dir_next, &event_dir_lock);

// The array's directory of that subsystem, made if missing, with one more event counted; the
// caller attaches the event's file to it.
static struct ftrace_subsystem_dir *event_subsystem_dir(struct trace_array *tr, const char *name,
							struct dentry *parent)
{
	struct ftrace_subsystem_dir *dir;
	struct event_subsystem *system;
	struct dentry *entry;

	list_for_each_entry(dir, &tr->systems, list) {
		if (strcmp(dir->subsystem->name, name) == 0) {
			dir->nr_events++;
			return dir;
		}
	}
	system = nullptr;
	list_for_each_entry(system, &event_subsystems, list) {
		if (strcmp(system->name, name) == 0)
			break;
	}
	if (&system->list == &event_subsystems)
		system = nullptr;

	dir = (struct ftrace_subsystem_dir *)kmalloc(sizeof(*dir), GFP_KERNEL);
	if (!dir)
		goto out_fail;
	if (!system) {
		system = create_new_subsystem(name);
		if (!system)
			goto out_free;
	} else {
		__get_system(system);
	}
	// Complete before the directory shows: a lookup may walk it at once.
	dir->tr = tr;
	dir->ref_count = 1;
	dir->nr_events = 1;
	dir->subsystem = system;
	dir->entry = tracefs_create_table_dir(name, parent, &system_dir_table, dir);
	if (!dir->entry) {
		pr_warn("Failed to create system directory %s\n", name);
		__put_system(system);
		goto out_free;
	}

	entry = tracefs_create_file("filter", 0644, dir->entry, dir, &ftrace_subsystem_filter_fops);
	if (!entry) {
		kfree(system->filter);
		system->filter = nullptr;
		pr_warn("Could not create tracefs '%s/filter' entry\n", name);
	}
	tracefs_create_file("enable", 0644, dir->entry, dir, &ftrace_system_enable_fops);
	list_add(&dir->list, &tr->systems);
	return dir;

out_free:
	kfree(dir);
out_fail:
	// Only the allocation failures come here with no message yet.
	if (!dir || !system)
		pr_warn("No memory to create event subsystem %s\n", name);
	return nullptr;
}


// An event whose fields cannot be declared keeps a directory with only its enable and id files,
// made at once: that is rare enough to cost nothing overall.
static int event_create_partial_dir(struct dentry *d_events, struct ftrace_event_file *file,
				    const char *name)
{
	struct ftrace_event_call *call = file->event_call;

	file->dir = tracefs_create_dir(name, d_events);
	if (!file->dir) {
		pr_warn("Could not create tracefs '%s' directory\n", name);
		return -1;
	}
	if (event_has_enable(call))
		tracefs_create_file("enable", 0644, file->dir, file, &ftrace_enable_fops);
	if (event_has_id(call))
		tracefs_create_file("id", 0444, file->dir, (void *)(long)call->event.type,
				    &ftrace_event_id_fops);
	pr_warn("Could not initialize trace point events/%s\n", name);
	return -1;
}

// The fields are declared first: a subsystem's event shows in its directory once attached.
static int event_create_dir(struct dentry *parent, struct ftrace_event_file *file)
{
	struct ftrace_event_call *call = file->event_call;
	const char *name = ftrace_event_name(call);
	struct ftrace_subsystem_dir *dir = nullptr;
	bool fields = true;
	int ret = 0;

	// A class may declare no fields at all (only the record header).
	if (list_empty(trace_get_fields(call)) && call->class_->define_fields)
		fields = call->class_->define_fields(call) >= 0;
	if (strcmp(call->class_->system, TRACE_SYSTEM_TOP) != 0) {
		dir = event_subsystem_dir(file->tr, call->class_->system, parent);
		if (!dir)
			return -ENOMEM;
		parent = dir->entry;
	}
	if (!fields) {
		ret = event_create_partial_dir(parent, file, name);
	} else if (!dir) {
		file->dir = tracefs_create_table_dir(name, parent, &event_dir_table, file);
		if (!file->dir) {
			pr_warn("Could not create tracefs '%s' directory\n", name);
			ret = -1;
		}
	}
	// A subsystem's event gets its directory when first looked up there.
	if (dir)
		event_file_attach(file, dir);
	return ret;
}

// Handles still open on a removed event's files find their private data gone.
static void remove_subsystem(struct ftrace_subsystem_dir *dir)
{
	if (!dir)
		return;
	if (!--dir->nr_events) {
		tracefs_clear_private(dir->entry);
		tracefs_remove_recursive(dir->entry);
		list_del(&dir->list);
		__put_system_dir(dir);
	}
}

static void remove_event_file_dir(struct ftrace_event_file *file)
{
	struct dentry *dir = file->dir, *made = nullptr;

	// Unlinked first: from here on no lookup in its subsystem's directory makes its directory,
	// and one made before is in the cache.
	mutex_lock(&event_dir_lock);
	list_del(&file->list);
	mutex_unlock(&event_dir_lock);
	if (!dir && file->system)
		dir = made = tracefs_made_child(file->system->entry, ftrace_event_name(file->event_call));
	if (dir) {
		tracefs_clear_private(dir);
		tracefs_remove_recursive(dir);
	}
	dput(made);
	remove_subsystem(file->system);
	free_event_filter(file->filter);
	kmem_cache_free(file_cachep, file);
}

static struct ftrace_event_file *trace_create_new_event(struct ftrace_event_call *call,
							 struct trace_array *tr)
{
	auto *file = (struct ftrace_event_file *)kmem_cache_zalloc(file_cachep, GFP_KERNEL);

	if (!file)
		return nullptr;
	file->event_call = call;
	file->tr = tr;
	atomic_set(&file->sm_ref, 0);
	atomic_set(&file->tm_ref, 0);
	INIT_LIST_HEAD(&file->triggers);
	mutex_lock(&event_dir_lock);
	list_add(&file->list, &tr->events);
	mutex_unlock(&event_dir_lock);
	return file;
}

static int __trace_add_new_event(struct ftrace_event_call *call, struct trace_array *tr)
{
	struct ftrace_event_file *file = trace_create_new_event(call, tr);

	if (!file)
		return -ENOMEM;
	return event_create_dir(tr->event_dir, file);
}

static void add_event_to_tracers(struct ftrace_event_call *call)
{
	struct trace_array *tr;

	list_for_each_entry(tr, &ftrace_trace_arrays, list)
		__trace_add_new_event(call, tr);
}

static int event_init(struct ftrace_event_call *call)
{
	const char *name = ftrace_event_name(call);
	int ret = 0;

	if (WARN_ON(!name))
		return -EINVAL;
	if (call->class_->raw_init) {
		ret = call->class_->raw_init(call);
		if (ret < 0 && ret != -ENOSYS)
			pr_warn("Could not initialize trace events/%s\n", name);
	}
	return ret;
}

static int __register_event(struct ftrace_event_call *call, struct module *mod)
{
	int ret = event_init(call);

	if (ret < 0)
		return ret;
	list_add(&call->list, &ftrace_events);
	call->mod = mod;
	return 0;
}

int trace_add_event_call(struct ftrace_event_call *call)
{
	int ret;

	mutex_lock(&trace_types_lock);
	mutex_lock(&event_mutex);
	ret = __register_event(call, nullptr);
	if (ret >= 0)
		add_event_to_tracers(call);
	mutex_unlock(&event_mutex);
	mutex_unlock(&trace_types_lock);
	return ret;
}

static void __trace_remove_event_call(struct ftrace_event_call *call)
{
	struct ftrace_event_file *file, *next;
	struct trace_array *tr;

	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		list_for_each_entry(file, &tr->events, list) {
			if (file->event_call == call) {
				__ftrace_event_enable_disable(file, 0, 0);
				break;
			}
		}
	}
	if (call->event.funcs)
		__unregister_ftrace_event(&call->event);
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		list_for_each_entry_safe(file, next, &tr->events, list) {
			if (file->event_call == call) {
				remove_event_file_dir(file);
				break;
			}
		}
	}
	list_del(&call->list);
	trace_destroy_fields(call);
	free_event_filter(call->filter);
	call->filter = nullptr;
}

static int probe_remove_event_call(struct ftrace_event_call *call)
{
	struct ftrace_event_file *file;
	struct trace_array *tr;

	if (call->perf_refcount)
		return -EBUSY;
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		list_for_each_entry(file, &tr->events, list) {
			if (file->event_call != call)
				continue;
			// Also when only a soft-mode user holds it.
			if (file->flags & FTRACE_EVENT_FL_ENABLED)
				return -EBUSY;
			break;
		}
	}
	__trace_remove_event_call(call);
	return 0;
}

int trace_remove_event_call(struct ftrace_event_call *call)
{
	int ret;

	mutex_lock(&trace_types_lock);
	mutex_lock(&event_mutex);
	down_write(&trace_event_sem);
	ret = probe_remove_event_call(call);
	up_write(&trace_event_sem);
	mutex_unlock(&event_mutex);
	mutex_unlock(&trace_types_lock);
	return ret;
}

// ---- print-format enum names

static bool enum_name_char(char c)
{
	return isalnum(c) || c == '_';
}

static const char *skip_identifier(const char *p)
{
	while (enum_name_char(*p))
		p++;
	return p;
}

// Rewrites one print format in place. Every step that skips "the character after" something
// stops at the terminating zero instead of walking past it.
static void update_event_printk(struct ftrace_event_call *call, struct trace_enum_map *map)
{
	size_t len = strlen(map->enum_string);
	bool in_string = false;
	char *ptr;

	for (ptr = call->print_fmt; *ptr; ptr++) {
		if (*ptr == '\\') {
			ptr++;
			if (!*ptr)
				break;
			continue;
		}
		if (*ptr == '"') {
			in_string = !in_string;
			continue;
		}
		if (in_string)
			continue;
		if (isdigit(*ptr)) {
			while (isalnum(ptr[1]))
				ptr++;
			if (!ptr[1])
				break;
			ptr++; // the character after the number
			continue;
		}
		if (isalpha(*ptr) || *ptr == '_') {
			if (!strncmp(map->enum_string, ptr, len) && !enum_name_char(ptr[len])) {
				char num[sizeof(long) * 3 + 2];
				int n = snprintf(num, sizeof(num), "%ld", (long)map->enum_value);

				if (WARN_ON_ONCE((size_t)n > len))
					return;
				memcpy(ptr, num, n);
				memmove(ptr + n, ptr + len, strlen(ptr + len) + 1);
				ptr += n - 1; // the last digit
				if (!ptr[1])
					break;
				ptr++; // the character after the digits
				continue;
			}
			const char *end = skip_identifier(ptr);
			// A record member is never an enum name.
			for (;;) {
				if (*end == '.')
					end = skip_identifier(end + 1);
				else if (end[0] == '-' && end[1] == '>')
					end = skip_identifier(end + 2);
				else
					break;
			}
			ptr = (char *)end;
			if (!*ptr)
				break;
			continue; // the loop steps over the character after the identifier
		}
	}
}

void trace_event_enum_update(struct trace_enum_map **map, int len)
{
	struct ftrace_event_call *call, *p;
	const char *last_system = nullptr;
	int first = 0, next_first;
	int i;

	down_write(&trace_event_sem);
	list_for_each_entry_safe(call, p, &ftrace_events, list) {
		if (call->class_->system != last_system) {
			first = 0;
			last_system = call->class_->system;
		}
		// The next call of this system starts at this call's first match, which may be map 0.
		next_first = -1;
		for (i = first; i < len; i++) {
			if (call->class_->system == map[i]->system) {
				if (next_first < 0)
					next_first = i;
				update_event_printk(call, map[i]);
			}
		}
		if (next_first >= 0)
			first = next_first;
	}
	up_write(&trace_event_sem);
}

// ---- modules

static void trace_module_add_events(struct module *mod)
{
	for (unsigned int i = 0; i < mod->num_trace_events; i++) {
		struct ftrace_event_call *call = mod->trace_events[i];

		if (__register_event(call, mod) >= 0)
			add_event_to_tracers(call);
	}
}

static void trace_module_remove_events(struct module *mod)
{
	struct ftrace_event_call *call, *p;
	bool clear_trace = false;

	down_write(&trace_event_sem);
	list_for_each_entry_safe(call, p, &ftrace_events, list) {
		if (call->mod != mod)
			continue;
		if (call->flags & TRACE_EVENT_FL_WAS_ENABLED)
			clear_trace = true;
		__trace_remove_event_call(call);
	}
	up_write(&trace_event_sem);
	// Its records would print through the output functions that leave with it.
	if (clear_trace)
		tracing_reset_all_online_cpus();
}

static int trace_module_notify(struct notifier_block *, unsigned long val, void *data)
{
	auto *mod = (struct module *)data;

	mutex_lock(&trace_types_lock);
	mutex_lock(&event_mutex);
	switch (val) {
	case MODULE_STATE_COMING:
		trace_module_add_events(mod);
		break;
	case MODULE_STATE_GOING:
		trace_module_remove_events(mod);
		break;
	}
	mutex_unlock(&event_mutex);
	mutex_unlock(&trace_types_lock);
	if (val == MODULE_STATE_COMING && mod->num_trace_enums)
		trace_event_enum_update(mod->trace_enums, mod->num_trace_enums);
	return 0;
}

static struct notifier_block trace_module_nb = {
	.notifier_call = trace_module_notify,
	.next = nullptr,
	.priority = 1,
};

// ---- trace arrays

static int create_event_toplevel_files(struct dentry *parent, struct trace_array *tr)
{
	struct dentry *d_events;

	if (!tracefs_create_file("set_event", 0644, parent, tr, &ftrace_set_event_fops)) {
		pr_warn("Could not create tracefs 'set_event' entry\n");
		return -ENOMEM;
	}
	d_events = tracefs_create_dir("events", parent);
	if (!d_events) {
		pr_warn("Could not create tracefs 'events' directory\n");
		return -ENOMEM;
	}
	tracefs_create_file("header_page", 0444, d_events, (void *)ring_buffer_print_page_header,
			    &ftrace_show_header_fops);
	tracefs_create_file("header_event", 0444, d_events, (void *)ring_buffer_print_entry_header,
			    &ftrace_show_header_fops);
	tracefs_create_file("enable", 0644, d_events, tr, &ftrace_tr_enable_fops);
	tr->event_dir = d_events;
	return 0;
}

static void __trace_early_add_event_dirs(struct trace_array *tr)
{
	struct ftrace_event_file *file;

	list_for_each_entry(file, &tr->events, list) {
		if (event_create_dir(tr->event_dir, file) < 0)
			pr_warn("Could not create directory for event %s\n",
				ftrace_event_name(file->event_call));
	}
}

int event_trace_add_tracer(struct dentry *parent, struct trace_array *tr)
{
	struct ftrace_event_call *call;
	int ret;

	mutex_lock(&event_mutex);
	ret = create_event_toplevel_files(parent, tr);
	if (!ret) {
		down_write(&trace_event_sem);
		list_for_each_entry(call, &ftrace_events, list) {
			if (__trace_add_new_event(call, tr) < 0)
				pr_warn("Could not create directory for event %s\n",
					ftrace_event_name(call));
		}
		up_write(&trace_event_sem);
	}
	mutex_unlock(&event_mutex);
	return ret;
}

int event_trace_del_tracer(struct trace_array *tr)
{
	struct ftrace_event_file *file, *next;

	mutex_lock(&event_mutex);
	clear_event_triggers(tr);
	__ftrace_set_clr_event_nolock(tr, nullptr, nullptr, nullptr, 0);
	// No probe may still hold one of the files freed below.
	synchronize_sched();
	down_write(&trace_event_sem);
	list_for_each_entry_safe(file, next, &tr->events, list)
		remove_event_file_dir(file);
	tracefs_remove_recursive(tr->event_dir);
	tr->event_dir = nullptr;
	up_write(&trace_event_sem);
	mutex_unlock(&event_mutex);
	return 0;
}

// ---- start-up

static __init void early_enable_events(struct trace_array *tr, bool disable_first)
{
	char *buf = bootup_event_buf;
	char *token;

	for (;;) {
		token = strsep(&buf, ",");
		if (!token)
			break;
		if (*token) {
			if (disable_first)
				ftrace_set_clr_event(tr, token, 0);
			if (ftrace_set_clr_event(tr, token, 1))
				pr_warn("Failed to enable trace event: %s\n", token);
		}
		// Put the separator back so the list can be walked again.
		if (buf)
			*(buf - 1) = ',';
	}
}

void __init trace_event_init(void)
{
	struct ftrace_event_call **iter, *call;
	struct trace_array *tr;

	file_cachep = kmem_cache_create("ftrace_event_file", sizeof(struct ftrace_event_file), 0,
					SLAB_PANIC, nullptr);
	tr = top_trace_array();
	if (!tr)
		return;
	for (iter = __start_ftrace_events; iter < __stop_ftrace_events; iter++) {
		call = *iter;
		if (!event_init(call))
			list_add(&call->list, &ftrace_events);
	}
	list_for_each_entry(call, &ftrace_events, list) {
		if (WARN_ON(call->mod))
			continue;
		if (!trace_create_new_event(call, tr))
			pr_warn("Could not create early event %s\n", ftrace_event_name(call));
	}
	// The image's enum names are in its print formats from the start.
	trace_event_enum_update(__start_ftrace_enum_maps,
				(int)(__stop_ftrace_enum_maps - __start_ftrace_enum_maps));
	trace_printk_start_comm();
	register_trigger_cmds();
	// Not yet the boot list: registering a probe patches the tracepoint's static key, and the
	// text patching needs the trap handlers, which are not there this early.
}

// The boot list, once the tracepoints' static keys can be patched.
static __init int event_trace_enable_again(void)
{
	struct trace_array *tr = top_trace_array();

	if (!tr)
		return -ENODEV;
	early_enable_events(tr, true);
	return 0;
}
early_initcall(event_trace_enable_again);

static __init int event_trace_init(void)
{
	struct trace_array *tr = top_trace_array();
	struct dentry *d_tracer;
	int ret;

	if (!tr)
		return -ENODEV;
	d_tracer = tracing_init_dentry();
	if (IS_ERR(d_tracer))
		return 0;
	if (!tracefs_create_file("available_events", 0444, d_tracer, tr, &ftrace_avail_fops))
		pr_warn("Could not create tracefs 'available_events' entry\n");
	if (trace_define_common_fields())
		pr_warn("tracing: Failed to allocate common fields");

	mutex_lock(&event_mutex);
	ret = create_event_toplevel_files(d_tracer, tr);
	if (!ret) {
		down_write(&trace_event_sem);
		__trace_early_add_event_dirs(tr);
		up_write(&trace_event_sem);
	}
	mutex_unlock(&event_mutex);
	if (ret)
		return ret;
	if (register_module_notifier(&trace_module_nb))
		pr_warn("Failed to register trace events module notifier\n");
	return 0;
}
fs_initcall(event_trace_init);

static __init int setup_trace_event(char *str)
{
	strlcpy(bootup_event_buf, str, BOOTUP_EVENT_BUF);
	ring_buffer_expanded = true;
	tracing_selftest_disabled = true;
	return 1;
}
__setup("trace_event=", setup_trace_event);
