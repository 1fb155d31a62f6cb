// Event triggers: the command registry, the "trigger" file of every event, the six built-in
// commands (traceon, traceoff, snapshot, stacktrace, enable_event, disable_event) and the calls
// the recording path makes when an event with triggers fires.
//
// Lock order: event_mutex, then trigger_cmd_mutex. An event with triggers is held registered in
// soft mode, so its probe runs even while its records are not kept; the probe walks the trigger
// list under RCU-sched, which is why a removed trigger is freed only after synchronize_sched.
#include "trace_trigger.h"
#include "trace_internal.h"
#include "trace_events_priv.h"
#include "trace_events_filter.h"
#include <norvo/trace_events.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <norvo/rculist.h>
#include <norvo/rcupdate.h>
#include <norvo/module.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/ctype.h>
#include <norvo/fs.h>
#include <norvo/mm.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/bug.h>

// Turns a line written to an event's trigger file into an action that runs when that event fires.
// A write is cut into command, parameter and filter; the command found in this registry picks an
// ops table, builds the trigger and links it into the event's list through its reg callback. When
// the event fires, event_triggers_call walks that list and either runs each action at once or
// reports its type, so that event_triggers_post_call can run it later. Reading the file walks the
// same list under event_mutex and prints each trigger in the syntax used to write it.
static LIST_HEAD(trigger_commands); // (trigger_cmd_mutex) newest first
static DEFINE_MUTEX(trigger_cmd_mutex);

// All bits set marks a trigger without a limit. take_count never decrements this value, and the
// print functions show it as "unlimited" instead of a number.
#define COUNT_UNLIMITED (~0UL)

// ---- firing

enum event_trigger_type event_triggers_call(struct ftrace_event_file *file, void *rec)
{
	// Runs in the probe, so the list and the filters are read under RCU-sched and not under
	// event_mutex. The returned mask holds the types of the post-triggers whose filter matched;
	// the caller hands it to event_triggers_post_call.
	struct event_trigger_data *data;
	enum event_trigger_type tt = ETT_NONE;

	if (list_empty(&file->triggers))
		return tt;
	list_for_each_entry_rcu(data, &file->triggers, list) {
		if (!rec) {
			// Before the record is built: neither filters nor post-triggers exist in this mode.
			data->ops->func(data);
			continue;
		}
		// Loaded once, so that the test and the match use the same filter even if
		// set_trigger_filter swaps the pointer meanwhile. A trigger with no filter, or with a
		// filter that has no root, matches every record.
		struct event_filter *filter = rcu_dereference_sched(data->filter);
		if (filter && filter->root && !filter_match_preds(filter, rec))
			continue;
		// A post-trigger is only noted here. Its filter has already been checked at this point,
		// while the record is at hand, because the later call gets no record.
		if (data->cmd_ops->post_trigger) {
			tt = tt | data->cmd_ops->trigger_type;
			continue;
		}
		data->ops->func(data);
	}
	return tt;
}
EXPORT_SYMBOL_GPL(event_triggers_call);

void event_triggers_post_call(struct ftrace_event_file *file, enum event_trigger_type tt)
{
	// Filters are not looked at again: the type bit alone selects the trigger. That is enough for
	// stacktrace, the one post-trigger here, because register_trigger admits a single trigger of a
	// given type per event.
	struct event_trigger_data *data;

	list_for_each_entry_rcu(data, &file->triggers, list) {
		if (data->cmd_ops->trigger_type & tt)
			data->ops->func(data);
	}
}
EXPORT_SYMBOL_GPL(event_triggers_post_call);

// ---- the trigger file

// The position-0 entry of an event without triggers: the list of commands.
#define SHOW_AVAILABLE_TRIGGERS ((void *)(1UL))

static void *trigger_next(struct seq_file *m, void *t, loff_t *pos)
{
	// The marker is not a list node, so it must be caught before seq_list_next would follow it as
	// one. Moving the position to 1 makes a later trigger_start on a still empty list return NULL,
	// which ends the file after the one help entry.
	auto *event_file = (struct ftrace_event_file *)event_file_data((struct file *)m->private_);

	if (t == SHOW_AVAILABLE_TRIGGERS) {
		(*pos)++;
		return NULL;
	}
	return seq_list_next(t, &event_file->triggers, pos);
}

static void *trigger_start(struct seq_file *m, loff_t *pos)
{
	// The event is looked up again under event_mutex at each start, since the lock is dropped
	// between reads and the event may have gone in the meantime. The lock stays held through next
	// and show until trigger_stop.
	struct ftrace_event_file *event_file;

	mutex_lock(&event_mutex);
	event_file = (struct ftrace_event_file *)event_file_data((struct file *)m->private_);
	if (unlikely(!event_file))
		return ERR_PTR(-ENODEV);
	if (list_empty(&event_file->triggers))
		return *pos == 0 ? SHOW_AVAILABLE_TRIGGERS : NULL;
	return seq_list_start(&event_file->triggers, *pos);
}

static void trigger_stop(struct seq_file *, void *)
{
	// Unlocks without a condition because trigger_start takes the mutex before any of its returns,
	// and seq_file calls stop after start even when start gave NULL or an error.
	mutex_unlock(&event_mutex);
}

static int trigger_show(struct seq_file *m, void *v)
{
	// With the six built-in commands and no trigger set, the second line reads "# traceon traceoff
	// snapshot stacktrace enable_event disable_event". It starts with '#', like the heading, so it
	// cannot be mistaken for a trigger.
	struct event_trigger_data *data;
	struct event_command *p;

	if (v == SHOW_AVAILABLE_TRIGGERS) {
		seq_puts(m, "# Available triggers:\n");
		seq_putc(m, '#');
		// Taken while trigger_start's event_mutex is held, which follows the documented lock
		// order; the write path nests the two in the same way.
		mutex_lock(&trigger_cmd_mutex);
		// The list is newest first; the file shows the registration order.
		list_for_each_entry_reverse(p, &trigger_commands, list)
			seq_printf(m, " %s", p->name);
		seq_putc(m, '\n');
		mutex_unlock(&trigger_cmd_mutex);
		return 0;
	}
	data = list_entry((struct list_head *)v, struct event_trigger_data, list);
	data->ops->print(m, data->ops, data);
	return 0;
}

static const struct seq_operations event_triggers_seq_ops = {
	.start = trigger_start,
	.stop = trigger_stop,
	.next = trigger_next,
	.show = trigger_show,
};

static int event_trigger_regex_open(struct inode *, struct file *file)
{
	// Only a reader gets a seq_file. Its private_ field holds the struct file and not the event,
	// so that the iterator has to ask for the event anew and can notice that it is gone.
	int ret = 0;

	mutex_lock(&event_mutex);
	if (unlikely(!event_file_data(file))) {
		mutex_unlock(&event_mutex);
		return -ENODEV;
	}
	if (file->f_mode & FM_READ) {
		ret = seq_open(file, &event_triggers_seq_ops);
		if (!ret)
			((struct seq_file *)file->private_data)->private_ = file;
	}
	mutex_unlock(&event_mutex);
	return ret;
}

static int trigger_process_regex(struct ftrace_event_file *file, char *buff)
{
	// Splits off the command word and leaves the rest for the command's func. For "!traceoff:5 if
	// pid == 1", buff becomes "!traceoff", command "traceoff" and next "5 if pid == 1". If no
	// separator follows the name, next is NULL. An unknown or empty name gives -EINVAL.
	char *command, *next = buff;
	struct event_command *p;
	int ret = -EINVAL;

	command = strsep(&next, ": \t");
	// The '!' is skipped for the lookup only. It stays in buff, which the callbacks receive as
	// glob and test to tell a removal from an addition.
	command = (command[0] != '!') ? command : command + 1;

	mutex_lock(&trigger_cmd_mutex);
	list_for_each_entry(p, &trigger_commands, list) {
		if (strcmp(p->name, command) == 0) {
			// Called with trigger_cmd_mutex held, so the command cannot be unregistered while it
			// runs. For the same reason a func must not call register_event_command or
			// unregister_event_command, which would wait for that mutex forever.
			ret = p->func(p, file, buff, command, next);
			goto out_unlock;
		}
	}
out_unlock:
	mutex_unlock(&trigger_cmd_mutex);
	return ret;
}

static ssize_t event_trigger_regex_write(struct file *file, const char __user *ubuf, size_t cnt,
					 loff_t *ppos)
{
	// One write is one command: the text is copied to a page, trimmed and run under event_mutex.
	// On success the whole length is reported as consumed; otherwise the command's own error code
	// reaches the writer.
	struct ftrace_event_file *event_file;
	ssize_t ret;
	char *buf;

	if (!cnt)
		return 0;
	// A length of exactly PAGE_SIZE is refused too, because the terminating NUL needs the last
	// byte: with 4096-byte pages the longest command is 4095 bytes.
	if (cnt >= PAGE_SIZE)
		return -EINVAL;
	buf = (char *)__get_free_page(GFP_TEMPORARY);
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, ubuf, cnt)) {
		free_page((unsigned long)buf);
		return -EFAULT;
	}
	buf[cnt] = '\0';
	// The result is ignored on purpose: strim cuts trailing blanks, such as the newline from echo,
	// in place, and the leading ones are passed over by skip_spaces below. buf itself must stay
	// unchanged for free_page.
	strim(buf);

	mutex_lock(&event_mutex);
	event_file = (struct ftrace_event_file *)event_file_data(file);
	if (unlikely(!event_file)) {
		mutex_unlock(&event_mutex);
		free_page((unsigned long)buf);
		return -ENODEV;
	}
	ret = trigger_process_regex(event_file, skip_spaces(buf));
	mutex_unlock(&event_mutex);
	free_page((unsigned long)buf);
	if (ret < 0)
		return ret;
	*ppos += cnt;
	return cnt;
}

static int event_trigger_regex_release(struct inode *inode, struct file *file)
{
	mutex_lock(&event_mutex);
	// Mirrors the open: a file opened for writing only never got a seq_file, so there is none to
	// release.
	if (file->f_mode & FM_READ)
		seq_release(inode, file);
	mutex_unlock(&event_mutex);
	return 0;
}

static ssize_t event_trigger_write(struct file *filp, const char __user *ubuf, size_t cnt,
				   loff_t *ppos)
{
	return event_trigger_regex_write(filp, ubuf, cnt, ppos);
}

static int event_trigger_open(struct inode *inode, struct file *filp)
{
	return event_trigger_regex_open(inode, filp);
}

static int event_trigger_release(struct inode *inode, struct file *file)
{
	return event_trigger_regex_release(inode, file);
}

const struct file_operations event_trigger_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = event_trigger_write,
	.open = event_trigger_open,
	.release = event_trigger_release,
};

// ---- the command registry

int register_event_command(struct event_command *cmd)
{
	// The name is the key, so a second command with a registered name gets -EBUSY and the list is
	// left as it was. The structure is linked in, not copied, and must therefore outlive its
	// registration.
	struct event_command *p;
	int ret = 0;

	mutex_lock(&trigger_cmd_mutex);
	list_for_each_entry(p, &trigger_commands, list) {
		if (strcmp(cmd->name, p->name) == 0) {
			ret = -EBUSY;
			goto out_unlock;
		}
	}
	list_add(&cmd->list, &trigger_commands);
out_unlock:
	mutex_unlock(&trigger_cmd_mutex);
	return ret;
}

int unregister_event_command(struct event_command *cmd)
{
	// Looks the entry up by name and unlinks the one found, or returns -ENODEV if there is none.
	// The _safe walk is not strictly needed, as the loop is left right after the removal.
	struct event_command *p, *n;
	int ret = -ENODEV;

	mutex_lock(&trigger_cmd_mutex);
	list_for_each_entry_safe(p, n, &trigger_commands, list) {
		if (strcmp(cmd->name, p->name) == 0) {
			ret = 0;
			list_del_init(&p->list);
			goto out_unlock;
		}
	}
out_unlock:
	mutex_unlock(&trigger_cmd_mutex);
	return ret;
}

// ---- the common parts of every trigger

static int event_trigger_print(const char *name, struct seq_file *m, void *data, char *filter_str)
{
	// The count travels in the pointer argument. A trigger with 3 firings left and a filter prints
	// as "traceoff:count=3 if pid == 1". The number is what remains, not what was first asked for.
	unsigned long count = (unsigned long)data;

	seq_puts(m, name);
	if (count == COUNT_UNLIMITED)
		seq_puts(m, ":unlimited");
	else
		seq_printf(m, ":count=%ld", count);
	if (filter_str)
		seq_printf(m, " if %s\n", filter_str);
	else
		seq_putc(m, '\n');
	return 0;
}

static int event_trigger_init(struct event_trigger_ops *, struct event_trigger_data *data)
{
	// The count starts at 0 from kzalloc, so registration brings it to 1, and the matching free
	// call takes it back to 0 and releases the trigger.
	data->ref++;
	return 0;
}

static void set_trigger_filter_none(struct event_trigger_data *data)
{
	// A NULL filter string tells set_filter to drop both the filter and its text. The file
	// argument may be NULL here because that path never looks at the event.
	if (data->cmd_ops->set_filter)
		data->cmd_ops->set_filter(NULL, data, NULL);
}

static void event_trigger_free(struct event_trigger_ops *, struct event_trigger_data *data)
{
	// A free without a matching init warns once and leaves the memory alone, instead of driving
	// the count below zero.
	if (WARN_ON_ONCE(data->ref <= 0))
		return;
	data->ref--;
	if (!data->ref) {
		// This waits for a grace period only if there was a filter to drop, so the trigger itself
		// still needs the wait that follows.
		set_trigger_filter_none(data);
		// No probe may still be running the trigger.
		synchronize_sched();
		kfree(data);
	}
}

int trace_event_trigger_enable_disable(struct ftrace_event_file *file, int trigger_enable)
{
	// Counts the triggers on the event in tm_ref, and only the first and the last one change its
	// state. With two triggers the count goes 1, 2, 1, 0: the event enters soft mode at the first
	// step and leaves it at the last, while the steps between return 0 at once.
	int ret = 0;

	if (trigger_enable) {
		if (atomic_inc_return(&file->tm_ref) > 1)
			return ret;
		set_bit(FTRACE_EVENT_FL_TRIGGER_MODE_BIT, &file->flags);
		ret = trace_event_enable_disable(file, 1, 1);
	} else {
		if (atomic_dec_return(&file->tm_ref) > 0)
			return ret;
		clear_bit(FTRACE_EVENT_FL_TRIGGER_MODE_BIT, &file->flags);
		ret = trace_event_enable_disable(file, 0, 1);
	}
	return ret;
}

void clear_event_triggers(struct trace_array *tr)
{
	struct ftrace_event_file *file;

	list_for_each_entry(file, &tr->events, list) {
		struct event_trigger_data *data, *n;

		list_for_each_entry_safe(data, n, &file->triggers, list) {
			trace_event_trigger_enable_disable(file, 0);
			if (data->ops->free)
				data->ops->free(data->ops, data);
		}
	}
}

// A filter or a post-trigger makes the probe build the record before the triggers run.
static void update_cond_flag(struct ftrace_event_file *file)
{
	// Works the flag out afresh from the whole list, since removing one trigger says nothing about
	// the others: another may still have a filter or be a post-trigger. It must be called after
	// each change to the list.
	struct event_trigger_data *data;
	bool set_cond = false;

	list_for_each_entry_rcu(data, &file->triggers, list) {
		if (rcu_access_pointer(data->filter) || data->cmd_ops->post_trigger) {
			set_cond = true;
			break;
		}
	}
	if (set_cond)
		set_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags);
	else
		clear_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags);
}

static int register_trigger(char *, struct event_trigger_ops *, struct event_trigger_data *data,
			    struct ftrace_event_file *file)
{
	// Returns the number of triggers registered: 1 on success, 0 if the event could not be
	// enabled, or a negative error. The callers turn 1 into 0 and 0 into -ENOENT.
	struct event_trigger_data *test;
	int ret = 0;

	list_for_each_entry_rcu(test, &file->triggers, list) {
		// Compares types, not names. Since traceon and traceoff share ETT_TRACE_ONOFF, an event
		// holds one of them at a time, and changing a count or filter means removing the trigger
		// before adding it again.
		if (test->cmd_ops->trigger_type == data->cmd_ops->trigger_type)
			return -EEXIST;
	}
	if (data->ops->init) {
		ret = data->ops->init(data->ops, data);
		if (ret < 0)
			return ret;
	}
	// Publishes the trigger to probes that may already be walking the list, so its ops, count and
	// filter must be complete by now.
	list_add_rcu(&data->list, &file->triggers);
	ret++;
	if (trace_event_trigger_enable_disable(file, 1) < 0) {
		list_del_rcu(&data->list);
		ret--;
	}
	update_cond_flag(file);
	return ret;
}

static void unregister_trigger(char *, struct event_trigger_ops *, struct event_trigger_data *test,
			       struct ftrace_event_file *file)
{
	// test is only a search key: its type is compared and nothing else of it is used, so a count
	// or filter given with the removal plays no part.
	struct event_trigger_data *data;
	bool unregistered = false;

	list_for_each_entry_rcu(data, &file->triggers, list) {
		if (data->cmd_ops->trigger_type == test->cmd_ops->trigger_type) {
			unregistered = true;
			// The removed node keeps its forward link, so a probe standing on it can finish its
			// walk. Its memory is released only by the free call after the loop.
			list_del_rcu(&data->list);
			update_cond_flag(file);
			trace_event_trigger_enable_disable(file, 0);
			break;
		}
	}
	// data points at the removed trigger only if the loop was left by break, which is what
	// unregistered records. After a full walk it would not be a valid entry.
	if (unregistered && data->ops->free)
		data->ops->free(data->ops, data);
}

// A count: its text before any ':' is a number in any base; empty is refused.
static int parse_count(char *param, unsigned long *count)
{
	// Base 0 lets the prefix decide: "10" is ten, "0x10" sixteen and "010" eight. For "5:x" only
	// "5" is read. Zero is accepted and gives a trigger that never fires, since take_count refuses
	// it.
	char *number = strsep(&param, ":");

	if (!strlen(number))
		return -EINVAL;
	return kstrtoul(number, 0, count);
}

// traceon, traceoff, snapshot, stacktrace: [!]name[:count][ if filter]
static int event_trigger_callback(struct event_command *cmd_ops, struct ftrace_event_file *file,
				  char *glob, char *cmd, char *param)
{
	// Parses in two cuts. For "traceoff:5 if pid == 1" param arrives as "5 if pid == 1"; trigger
	// becomes "5" and param "if pid == 1". For "traceoff if pid == 1" the first character is no
	// digit, so trigger stays NULL and param goes to the filter parser whole.
	struct event_trigger_data *trigger_data;
	struct event_trigger_ops *trigger_ops;
	char *trigger = NULL;
	int ret;

	// The part before the filter is the count, if it starts with a digit.
	if (param && isdigit(param[0]))
		trigger = strsep(&param, " \t");

	// Whether a count was written chooses the ops table, so the uncounted functions never touch
	// the count. The number itself is parsed later, and only for an addition.
	trigger_ops = cmd_ops->get_trigger_ops(cmd, trigger);
	ret = -ENOMEM;
	trigger_data = (struct event_trigger_data *)kzalloc(sizeof(*trigger_data), GFP_KERNEL);
	if (!trigger_data)
		goto out;
	trigger_data->count = COUNT_UNLIMITED;
	trigger_data->ops = trigger_ops;
	trigger_data->cmd_ops = cmd_ops;
	INIT_LIST_HEAD(&trigger_data->list);

	// For a removal the fresh trigger_data merely carries the type to search for. It was never
	// linked into the list, so it can be freed at once without a grace period.
	if (glob[0] == '!') {
		cmd_ops->unreg(glob + 1, trigger_ops, trigger_data, file);
		kfree(trigger_data);
		ret = 0;
		goto out;
	}

	if (trigger) {
		ret = parse_count(trigger, &trigger_data->count);
		if (ret)
			goto out_free;
	}

	if (!param) // no filter
		goto out_reg;
	// Must come before reg: once the trigger is on the list a probe can run it, and it would fire
	// unfiltered until the filter was in place.
	ret = cmd_ops->set_filter(param, trigger_data, file);
	if (ret < 0)
		goto out_free;

out_reg:
	ret = cmd_ops->reg(glob, trigger_ops, trigger_data, file);
	// Nothing registered is a refusal.
	if (!ret) {
		ret = -ENOENT;
		goto out_free;
	} else if (ret < 0) {
		goto out_free;
	}
	ret = 0;
out:
	return ret;

out_free:
	set_trigger_filter_none(trigger_data);
	kfree(trigger_data);
	goto out;
}

static int set_trigger_filter(char *filter_str, struct event_trigger_data *trigger_data,
			      struct ftrace_event_file *file)
{
	// Expects "if" followed by the expression. "if pid == 1" is cut so that filter_str is left as
	// "pid == 1", which is both compiled and kept as text. Any other first word, or an "if" with
	// nothing after it, is refused before the current filter is touched.
	struct event_trigger_data *data = trigger_data;
	struct event_filter *filter = NULL, *tmp;
	int ret = -EINVAL;
	char *s;

	if (!filter_str) // clear the current filter
		goto assign;
	s = strsep(&filter_str, " \t");
	if (!strlen(s) || strcmp(s, "if") != 0)
		goto out;
	if (!filter_str)
		goto out;

	// The filter is the carrying event's, not the target's.
	ret = create_event_filter(file->event_call, filter_str, false, &filter);
	if (ret)
		goto out;
assign:
	// The new filter is published before the old one is freed. Probes then see one or the other,
	// and after the grace period none can still hold the old one.
	tmp = rcu_access_pointer(data->filter);
	rcu_assign_pointer(data->filter, filter);
	if (tmp) {
		// No probe may still read the old filter.
		synchronize_sched();
		free_event_filter(tmp);
	}
	// The text is there for printing only; probes use the compiled filter. It therefore needs no
	// grace period, unlike the filter above.
	kfree(data->filter_str);
	data->filter_str = NULL;
	if (filter_str) {
		data->filter_str = kstrdup(filter_str, GFP_KERNEL);
		if (!data->filter_str) {
			// Withdrawn before it is freed below: a probe may have seen it.
			RCU_INIT_POINTER(data->filter, NULL);
			synchronize_sched();
			ret = -ENOMEM;
		}
	}
out:
	// A build error leaves the failed filter for its release here.
	if (ret && filter && filter != rcu_access_pointer(data->filter))
		free_event_filter(filter);
	return ret;
}

// ---- traceon and traceoff

static void traceon_trigger(struct event_trigger_data *)
{
	// Skips the call when tracing already runs, so a frequent event does not switch it on again at
	// each hit.
	if (tracing_is_on())
		return;
	tracing_on();
}

// Counts are decremented by compare-and-exchange, so that two CPUs firing together never take
// one below zero (which would read as unlimited).
static bool take_count(struct event_trigger_data *data)
{
	// Traced with a count of 1 and two CPUs: both read 1, the first exchange stores 0 and
	// succeeds, the second sees 0 instead of 1, loops and returns false. So exactly one of them
	// fires. An unlimited count is left unchanged.
	unsigned long old = READ_ONCE(data->count);

	for (;;) {
		if (!old)
			return false;
		if (old == COUNT_UNLIMITED)
			return true;
		unsigned long seen = cmpxchg(&data->count, old, old - 1);
		if (seen == old)
			return true;
		old = seen;
	}
}

static void traceon_count_trigger(struct event_trigger_data *data)
{
	// The state is tested before the count is taken, so a hit that finds tracing already on costs
	// nothing. With a count of 2, two real switches from off to on are allowed, however many hits
	// lie between them.
	if (tracing_is_on())
		return;
	if (!take_count(data))
		return;
	tracing_on();
}

static void traceoff_trigger(struct event_trigger_data *)
{
	if (!tracing_is_on())
		return;
	tracing_off();
}

static void traceoff_count_trigger(struct event_trigger_data *data)
{
	// Mirror image of traceon_count_trigger: hits while tracing is already off leave the count
	// alone.
	if (!tracing_is_on())
		return;
	if (!take_count(data))
		return;
	tracing_off();
}

static int traceon_trigger_print(struct seq_file *m, struct event_trigger_ops *,
				 struct event_trigger_data *data)
{
	return event_trigger_print("traceon", m, (void *)data->count, data->filter_str);
}

static int traceoff_trigger_print(struct seq_file *m, struct event_trigger_ops *,
				  struct event_trigger_data *data)
{
	return event_trigger_print("traceoff", m, (void *)data->count, data->filter_str);
}

static struct event_trigger_ops traceon_trigger_ops = {
	.func = traceon_trigger,
	.init = event_trigger_init,
	.free = event_trigger_free,
	.print = traceon_trigger_print,
};

// Differs from the uncounted table only in func. Both share the print function, which tells them
// apart by the count value.
static struct event_trigger_ops traceon_count_trigger_ops = {
	.func = traceon_count_trigger,
	.init = event_trigger_init,
	.free = event_trigger_free,
	.print = traceon_trigger_print,
};

static struct event_trigger_ops traceoff_trigger_ops = {
	.func = traceoff_trigger,
	.init = event_trigger_init,
	.free = event_trigger_free,
	.print = traceoff_trigger_print,
};

static struct event_trigger_ops traceoff_count_trigger_ops = {
	.func = traceoff_count_trigger,
	.init = event_trigger_init,
	.free = event_trigger_free,
	.print = traceoff_trigger_print,
};

static struct event_trigger_ops *onoff_get_trigger_ops(char *cmd, char *param)
{
	// param is tested for presence only; its text is not parsed here. Any command name other than
	// "traceon" selects the traceoff tables.
	if (strcmp(cmd, "traceon") == 0)
		return param ? &traceon_count_trigger_ops : &traceon_trigger_ops;
	return param ? &traceoff_count_trigger_ops : &traceoff_trigger_ops;
}

static struct event_command trigger_traceon_cmd = {
	.list = LIST_HEAD_INIT(trigger_traceon_cmd.list),
	.name = "traceon",
	.trigger_type = ETT_TRACE_ONOFF,
	.post_trigger = false,
	.func = event_trigger_callback,
	.reg = register_trigger,
	.unreg = unregister_trigger,
	.set_filter = set_trigger_filter,
	.get_trigger_ops = onoff_get_trigger_ops,
};

// Shares its type, callbacks and ops selector with traceon. The name handed to
// onoff_get_trigger_ops is what separates the two, and the shared type keeps them from being on
// one event together.
static struct event_command trigger_traceoff_cmd = {
	.list = LIST_HEAD_INIT(trigger_traceoff_cmd.list),
	.name = "traceoff",
	.trigger_type = ETT_TRACE_ONOFF,
	.post_trigger = false,
	.func = event_trigger_callback,
	.reg = register_trigger,
	.unreg = unregister_trigger,
	.set_filter = set_trigger_filter,
	.get_trigger_ops = onoff_get_trigger_ops,
};

// ---- snapshot

static void snapshot_trigger(struct event_trigger_data *)
{
	tracing_snapshot();
}

static void snapshot_count_trigger(struct event_trigger_data *data)
{
	// Unlike the on/off triggers there is no state to test first, so each hit that reaches this
	// point uses up one count.
	if (!take_count(data))
		return;
	snapshot_trigger(data);
}

static int register_snapshot_trigger(char *glob, struct event_trigger_ops *ops,
				     struct event_trigger_data *data,
				     struct ftrace_event_file *file)
{
	int ret = register_trigger(glob, ops, data, file);

	if (ret > 0 && tracing_alloc_snapshot() != 0) {
		unregister_trigger(glob, ops, data, file);
		ret = 0;
	}
	return ret;
}

static int snapshot_trigger_print(struct seq_file *m, struct event_trigger_ops *,
				  struct event_trigger_data *data)
{
	return event_trigger_print("snapshot", m, (void *)data->count, data->filter_str);
}

static struct event_trigger_ops snapshot_trigger_ops = {
	.func = snapshot_trigger,
	.init = event_trigger_init,
	.free = event_trigger_free,
	.print = snapshot_trigger_print,
};

static struct event_trigger_ops snapshot_count_trigger_ops = {
	.func = snapshot_count_trigger,
	.init = event_trigger_init,
	.free = event_trigger_free,
	.print = snapshot_trigger_print,
};

static struct event_trigger_ops *snapshot_get_trigger_ops(char *, char *param)
{
	return param ? &snapshot_count_trigger_ops : &snapshot_trigger_ops;
}

static struct event_command trigger_snapshot_cmd = {
	.list = LIST_HEAD_INIT(trigger_snapshot_cmd.list),
	.name = "snapshot",
	.trigger_type = ETT_SNAPSHOT,
	.post_trigger = false,
	.func = event_trigger_callback,
	.reg = register_snapshot_trigger,
	.unreg = unregister_trigger,
	.set_filter = set_trigger_filter,
	.get_trigger_ops = snapshot_get_trigger_ops,
};

// ---- stacktrace

// The trigger's own frames down to the probe are not the event's stack.
#define STACK_SKIP 3

static void stacktrace_trigger(struct event_trigger_data *)
{
	trace_dump_stack(STACK_SKIP);
}

static void stacktrace_count_trigger(struct event_trigger_data *data)
{
	if (!take_count(data))
		return;
	stacktrace_trigger(data);
}

static int stacktrace_trigger_print(struct seq_file *m, struct event_trigger_ops *,
				    struct event_trigger_data *data)
{
	return event_trigger_print("stacktrace", m, (void *)data->count, data->filter_str);
}

static struct event_trigger_ops stacktrace_trigger_ops = {
	.func = stacktrace_trigger,
	.init = event_trigger_init,
	.free = event_trigger_free,
	.print = stacktrace_trigger_print,
};

static struct event_trigger_ops stacktrace_count_trigger_ops = {
	.func = stacktrace_count_trigger,
	.init = event_trigger_init,
	.free = event_trigger_free,
	.print = stacktrace_trigger_print,
};

static struct event_trigger_ops *stacktrace_get_trigger_ops(char *, char *param)
{
	return param ? &stacktrace_count_trigger_ops : &stacktrace_trigger_ops;
}

// Being a post-trigger, it makes update_cond_flag set the condition bit even without a filter.
// event_triggers_call then only reports its type, and the stack is dumped from
// event_triggers_post_call.
static struct event_command trigger_stacktrace_cmd = {
	.list = LIST_HEAD_INIT(trigger_stacktrace_cmd.list),
	.name = "stacktrace",
	.trigger_type = ETT_STACKTRACE,
	// The stack follows the record it belongs to.
	.post_trigger = true,
	.func = event_trigger_callback,
	.reg = register_trigger,
	.unreg = unregister_trigger,
	.set_filter = set_trigger_filter,
	.get_trigger_ops = stacktrace_get_trigger_ops,
};

// ---- enable_event and disable_event

static void event_enable_trigger(struct event_trigger_data *data)
{
	// Only flips a bit, because this runs in a probe, where event_mutex cannot be taken. It works
	// since the target was put into soft mode when the trigger was added, so its probe is already
	// in place.
	auto *enable_data = (struct enable_trigger_data *)data->private_data;

	if (enable_data->enable)
		clear_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &enable_data->file->flags);
	else
		set_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &enable_data->file->flags);
}

static void event_enable_count_trigger(struct event_trigger_data *data)
{
	auto *enable_data = (struct enable_trigger_data *)data->private_data;

	// A used-up trigger leaves early, before it looks at the target. take_count below still
	// decides, since another CPU may take the last count in between.
	if (!data->count)
		return;
	// Already in the wanted state: the hit does not count.
	if (enable_data->enable ==
	    !(enable_data->file->flags & FTRACE_EVENT_FL_SOFT_DISABLED))
		return;
	if (!take_count(data))
		return;
	event_enable_trigger(data);
}

static int event_enable_trigger_print(struct seq_file *m, struct event_trigger_ops *,
				      struct event_trigger_data *data)
{
	// Prints the line as it would be written, with the target between name and count, for example
	// "enable_event:sched:sched_switch:count=2". The target comes from private_data, not from the
	// event that carries the trigger.
	auto *enable_data = (struct enable_trigger_data *)data->private_data;
	struct ftrace_event_call *call = enable_data->file->event_call;

	seq_printf(m, "%s:%s:%s", enable_data->enable ? "enable_event" : "disable_event",
		   call->class_->system, ftrace_event_name(call));
	if (data->count == COUNT_UNLIMITED)
		seq_puts(m, ":unlimited");
	else
		seq_printf(m, ":count=%ld", data->count);
	if (data->filter_str)
		seq_printf(m, " if %s\n", data->filter_str);
	else
		seq_putc(m, '\n');
	return 0;
}

static void event_enable_trigger_free(struct event_trigger_ops *, struct event_trigger_data *data)
{
	// Like event_trigger_free, but it also gives back what event_enable_trigger_func took for the
	// target: the soft-mode enable and the module reference.
	auto *enable_data = (struct enable_trigger_data *)data->private_data;

	if (WARN_ON_ONCE(data->ref <= 0))
		return;
	data->ref--;
	if (!data->ref) {
		// The target leaves the soft mode it entered for this trigger.
		trace_event_enable_disable(enable_data->file, 0, 1);
		module_put(enable_data->file->event_call->mod);
		set_trigger_filter_none(data);
		// Needed even though dropping a filter may already have waited, because a trigger without
		// a filter gets no wait there. Probes reach enable_data through private_data, so both
		// structures are freed after this point.
		synchronize_sched();
		kfree(enable_data);
		kfree(data);
	}
}

static struct event_trigger_ops event_enable_trigger_ops = {
	.func = event_enable_trigger,
	.init = event_trigger_init,
	.free = event_enable_trigger_free,
	.print = event_enable_trigger_print,
};

static struct event_trigger_ops event_enable_count_trigger_ops = {
	.func = event_enable_count_trigger,
	.init = event_trigger_init,
	.free = event_enable_trigger_free,
	.print = event_enable_trigger_print,
};

// Uses the same functions as the enable tables; the direction comes from enable_data->enable at
// run time.
static struct event_trigger_ops event_disable_trigger_ops = {
	.func = event_enable_trigger,
	.init = event_trigger_init,
	.free = event_enable_trigger_free,
	.print = event_enable_trigger_print,
};

static struct event_trigger_ops event_disable_count_trigger_ops = {
	.func = event_enable_count_trigger,
	.init = event_trigger_init,
	.free = event_enable_trigger_free,
	.print = event_enable_trigger_print,
};

// [!]enable_event:system:event[:count][ if filter], likewise disable_event.
static int event_enable_trigger_func(struct event_command *cmd_ops,
				     struct ftrace_event_file *file, char *glob, char *cmd,
				     char *param)
{
	// For "enable_event:sched:sched_switch:2 if prev_pid == 0" the first cut gives trigger
	// "sched:sched_switch:2" and param "if prev_pid == 0". The next two give system "sched" and
	// event "sched_switch", leaving trigger as "2". Without a count trigger ends up NULL and the
	// count stays unlimited.
	struct ftrace_event_file *event_enable_file;
	struct enable_trigger_data *enable_data;
	struct event_trigger_data *trigger_data;
	struct event_trigger_ops *trigger_ops;
	struct trace_array *tr = file->tr;
	const char *system, *event;
	char *trigger;
	char *number;
	bool enable;
	int ret;

	if (!param)
		return -EINVAL;
	// Separate the target from the filter (the filter starts after the first blank).
	trigger = strsep(&param, " \t");
	if (!trigger)
		return -EINVAL;
	system = strsep(&trigger, ":");
	if (!trigger)
		return -EINVAL;
	event = strsep(&trigger, ":");

	ret = -EINVAL;
	// Searched in the trace array of the event that carries the trigger, so a trigger acts on
	// events of its own instance. An unknown target is refused with -EINVAL, for a removal as
	// well.
	event_enable_file = find_event_file(tr, system, event);
	if (!event_enable_file)
		goto out;

	enable = strcmp(cmd, "enable_event") == 0;
	trigger_ops = cmd_ops->get_trigger_ops(cmd, trigger);

	ret = -ENOMEM;
	trigger_data = (struct event_trigger_data *)kzalloc(sizeof(*trigger_data), GFP_KERNEL);
	if (!trigger_data)
		goto out;
	enable_data = (struct enable_trigger_data *)kzalloc(sizeof(*enable_data), GFP_KERNEL);
	if (!enable_data) {
		kfree(trigger_data);
		goto out;
	}
	trigger_data->count = COUNT_UNLIMITED;
	trigger_data->ops = trigger_ops;
	trigger_data->cmd_ops = cmd_ops;
	INIT_LIST_HEAD(&trigger_data->list);
	RCU_INIT_POINTER(trigger_data->filter, NULL);
	enable_data->enable = enable;
	enable_data->file = event_enable_file;
	trigger_data->private_data = enable_data;

	// The key for a removal is the type plus the target file, which is why enable_data had to be
	// filled in first. Both structures are only search keys here and are freed directly.
	if (glob[0] == '!') {
		cmd_ops->unreg(glob + 1, trigger_ops, trigger_data, file);
		kfree(trigger_data);
		kfree(enable_data);
		ret = 0;
		goto out;
	}

	if (trigger) {
		number = strsep(&trigger, ":");
		ret = -EINVAL;
		if (!strlen(number))
			goto out_free;
		ret = kstrtoul(number, 0, &trigger_data->count);
		if (ret)
			goto out_free;
	}

	if (param) {
		ret = cmd_ops->set_filter(param, trigger_data, file);
		if (ret < 0)
			goto out_free;
	}

	// The target's module stays while a trigger points at it.
	ret = -EBUSY;
	if (!try_module_get(event_enable_file->event_call->mod))
		goto out_free;
	// Done before reg, because the trigger may fire as soon as it is listed and its bit flip has
	// an effect only on a target whose probe is running.
	ret = trace_event_enable_disable(event_enable_file, 1, 1);
	if (ret < 0)
		goto out_put;
	ret = cmd_ops->reg(glob, trigger_ops, trigger_data, file);
	if (!ret) {
		ret = -ENOENT;
		goto out_disable;
	} else if (ret < 0) {
		goto out_disable;
	}
	ret = 0;
out:
	return ret;

out_disable:
	// The labels undo the steps in reverse order, each falling through to the next: leave soft
	// mode, drop the module reference, then free the filter and both structures.
	trace_event_enable_disable(event_enable_file, 0, 1);
out_put:
	module_put(event_enable_file->event_call->mod);
out_free:
	set_trigger_filter_none(trigger_data);
	kfree(trigger_data);
	kfree(enable_data);
	goto out;
}

static int event_enable_register_trigger(char *, struct event_trigger_ops *,
					 struct event_trigger_data *data,
					 struct ftrace_event_file *file)
{
	// Same return values as register_trigger, but the duplicate test also compares the target. One
	// event can thus carry several of these triggers, each for a different target. An enable and a
	// disable for the same target still collide, as both have type ETT_EVENT_ENABLE.
	auto *enable_data = (struct enable_trigger_data *)data->private_data;
	struct event_trigger_data *test;
	int ret = 0;

	list_for_each_entry_rcu(test, &file->triggers, list) {
		auto *test_enable_data = (struct enable_trigger_data *)test->private_data;

		// Triggers of the other commands leave private_data NULL from kzalloc, so they are passed
		// over before their target would be read.
		if (test_enable_data && test->cmd_ops->trigger_type == data->cmd_ops->trigger_type &&
		    test_enable_data->file == enable_data->file)
			return -EEXIST;
	}
	if (data->ops->init) {
		ret = data->ops->init(data->ops, data);
		if (ret < 0)
			return ret;
	}
	list_add_rcu(&data->list, &file->triggers);
	ret++;
	if (trace_event_trigger_enable_disable(file, 1) < 0) {
		list_del_rcu(&data->list);
		ret--;
	}
	update_cond_flag(file);
	return ret;
}

static void event_enable_unregister_trigger(char *, struct event_trigger_ops *,
					    struct event_trigger_data *test,
					    struct ftrace_event_file *file)
{
	// Matches on type and target, so "!disable_event:sched:sched_switch" also removes an
	// enable_event trigger for that target. The count and the filter are not compared.
	auto *enable_data = (struct enable_trigger_data *)test->private_data;
	struct event_trigger_data *data;
	bool unregistered = false;

	list_for_each_entry_rcu(data, &file->triggers, list) {
		auto *data_enable_data = (struct enable_trigger_data *)data->private_data;

		if (data_enable_data && data->cmd_ops->trigger_type == test->cmd_ops->trigger_type &&
		    data_enable_data->file == enable_data->file) {
			unregistered = true;
			list_del_rcu(&data->list);
			update_cond_flag(file);
			trace_event_trigger_enable_disable(file, 0);
			break;
		}
	}
	if (unregistered && data->ops->free)
		data->ops->free(data->ops, data);
}

static struct event_trigger_ops *event_enable_get_trigger_ops(char *cmd, char *param)
{
	bool enable = strcmp(cmd, "enable_event") == 0;

	if (enable)
		return param ? &event_enable_count_trigger_ops : &event_enable_trigger_ops;
	return param ? &event_disable_count_trigger_ops : &event_disable_trigger_ops;
}

static struct event_command trigger_enable_cmd = {
	.list = LIST_HEAD_INIT(trigger_enable_cmd.list),
	.name = "enable_event",
	.trigger_type = ETT_EVENT_ENABLE,
	.post_trigger = false,
	.func = event_enable_trigger_func,
	.reg = event_enable_register_trigger,
	.unreg = event_enable_unregister_trigger,
	.set_filter = set_trigger_filter,
	.get_trigger_ops = event_enable_get_trigger_ops,
};

// Shares its type and callbacks with enable_event; event_enable_trigger_func tells the two apart
// by the command name alone.
static struct event_command trigger_disable_cmd = {
	.list = LIST_HEAD_INIT(trigger_disable_cmd.list),
	.name = "disable_event",
	.trigger_type = ETT_EVENT_ENABLE,
	.post_trigger = false,
	.func = event_enable_trigger_func,
	.reg = event_enable_register_trigger,
	.unreg = event_enable_unregister_trigger,
	.set_filter = set_trigger_filter,
	.get_trigger_ops = event_enable_get_trigger_ops,
};

// ---- start-up

static __init int register_trigger_onoff_cmds(void)
{
	// The pair is registered as a unit: if traceoff fails, traceon is taken out again and the
	// error is returned.
	int ret;

	ret = register_event_command(&trigger_traceon_cmd);
	if (WARN_ON(ret < 0))
		return ret;
	ret = register_event_command(&trigger_traceoff_cmd);
	if (WARN_ON(ret < 0))
		unregister_event_command(&trigger_traceon_cmd);
	return ret;
}

static __init int register_trigger_enable_disable_cmds(void)
{
	int ret;

	ret = register_event_command(&trigger_enable_cmd);
	if (WARN_ON(ret < 0))
		return ret;
	ret = register_event_command(&trigger_disable_cmd);
	if (WARN_ON(ret < 0))
		unregister_event_command(&trigger_enable_cmd);
	return ret;
}

__init int register_trigger_cmds(void)
{
	// Failures warn but do not stop the rest, so one command that cannot be registered leaves the
	// others usable. The order of these calls is the order shown by the trigger file.
	register_trigger_onoff_cmds();
	WARN_ON(register_event_command(&trigger_snapshot_cmd) < 0);
	WARN_ON(register_event_command(&trigger_stacktrace_cmd) < 0);
	register_trigger_enable_disable_cmds();
	return 0;
}
