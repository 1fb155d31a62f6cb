// The event control files: set_event and available_events, the enable files of an array, of a
// subsystem and of an event, the filter files, id, format and the buffer header descriptions.
//
// Trust boundary: everything written here is user input, copied in with a length limit. A file
// of a removed event has lost its private data; every operation that needs it reads it again
// under event_mutex and answers -ENODEV when it is gone.
#include <norvo/trace_events.h>
#include <norvo/trace.h>
#include <norvo/trace_seq.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/uaccess.h>
#include <norvo/kstrtox.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/err.h>
#include <norvo/fcntl.h>
#include "trace_events_filter.h"
#include "trace_events_priv.h"

// ---- available_events and set_event

// available_events lists the files whose event can be enabled, set_event the enabled ones.
static void *next_listed(struct seq_file *m, void *v, loff_t *pos, bool enabled)
{
	auto *file = (struct ftrace_event_file *)v;
	auto *tr = (struct trace_array *)m->private_;

	(*pos)++;
	// The position rises once per call, whether or not a file is found, so it counts listed files
	// and not list entries. Files that fail the test are passed over without using up a position.
	list_for_each_entry_continue(file, &tr->events, list) {
		// An enabled listing needs just the flag. The other listing asks for a class with a reg
		// callback, because an event without one cannot be switched on through these files.
		if (enabled ? (file->flags & FTRACE_EVENT_FL_ENABLED)
			    : (file->event_call->class_ && file->event_call->class_->reg))
			return file;
	}
	return nullptr;
}

// Takes event_mutex until the stop; positions count from the array's first file each time.
static void *start_listed(struct seq_file *m, loff_t *pos, bool enabled)
{
	auto *tr = (struct trace_array *)m->private_;
	struct ftrace_event_file *file;
	loff_t l;

	mutex_lock(&event_mutex);
	file = list_entry(&tr->events, struct ftrace_event_file, list);
	// next_listed advances l, and the loop runs *pos + 1 times. Position 0 gives the first listed
	// file; position 2 takes three steps and gives the third. Running out of files gives null,
	// which ends the listing.
	for (l = 0; l <= *pos;) {
		file = (struct ftrace_event_file *)next_listed(m, file, &l, enabled);
		if (!file)
			break;
	}
	return file;
}

static void *t_next(struct seq_file *m, void *v, loff_t *pos)
{
	return next_listed(m, v, pos, false);
}

static void *t_start(struct seq_file *m, loff_t *pos)
{
	return start_listed(m, pos, false);
}

static void *s_next(struct seq_file *m, void *v, loff_t *pos)
{
	return next_listed(m, v, pos, true);
}

static void *s_start(struct seq_file *m, loff_t *pos)
{
	return start_listed(m, pos, true);
}

static int t_show(struct seq_file *m, void *v)
{
	auto *file = (struct ftrace_event_file *)v;
	struct ftrace_event_call *call = file->event_call;

	// Events of the top system are printed by bare name, the others as system:name.
	if (strcmp(call->class_->system, TRACE_SYSTEM_TOP) != 0)
		seq_printf(m, "%s:", call->class_->system);
	seq_printf(m, "%s\n", ftrace_event_name(call));
	return 0;
}

static void t_stop(struct seq_file *, void *)
{
	// Pairs with the lock in start_listed. The seq_file code calls stop even when start returned
	// null, so start must take the mutex on every path.
	mutex_unlock(&event_mutex);
}

static const struct seq_operations show_event_seq_ops = {
	.start = t_start, .stop = t_stop, .next = t_next, .show = t_show,
};

static const struct seq_operations show_set_event_seq_ops = {
	.start = s_start, .stop = t_stop, .next = s_next, .show = t_show,
};

static int ftrace_event_open(struct inode *inode, struct file *file,
			     const struct seq_operations *seq_ops)
{
	int ret = seq_open(file, seq_ops);

	// The array can be stored only after seq_open succeeds, because seq_open is what allocates the
	// seq_file and puts it in file->private_data.
	if (ret < 0)
		return ret;
	((struct seq_file *)file->private_data)->private_ = inode->i_private;
	return 0;
}

static int ftrace_event_avail_open(struct inode *inode, struct file *file)
{
	return ftrace_event_open(inode, file, &show_event_seq_ops);
}

static int ftrace_event_set_open(struct inode *inode, struct file *file)
{
	auto *tr = (struct trace_array *)inode->i_private;
	int ret;

	// The open file holds this reference until ftrace_event_release, so the array stays valid for
	// the reads and writes in between.
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	// Opening for writing with truncation switches off the array's events before any word arrives:
	// the null names select no particular system or event. A shell's > therefore replaces the
	// enabled set, while >> adds to it.
	if ((file->f_mode & FM_WRITE) && (file->f_flags & O_TRUNC))
		__ftrace_set_clr_event(tr, nullptr, nullptr, nullptr, 0);
	ret = ftrace_event_open(inode, file, &show_set_event_seq_ops);
	// Release is not called for an open that failed, so the reference has to be given back here.
	if (ret < 0)
		trace_array_put(tr);
	return ret;
}

static int ftrace_event_release(struct inode *inode, struct file *file)
{
	auto *tr = (struct trace_array *)inode->i_private;

	trace_array_put(tr);
	return seq_release(inode, file);
}

// Size of the word buffer with its terminator, so a word may have 127 characters, a leading !
// included.
#define EVENT_WORD_MAX 128

// One blank-separated word per call: the answer is what was consumed, the word and the blank
// after it, so that a write of several words comes back for the rest.
static ssize_t ftrace_event_write(struct file *file, const char __user *ubuf, size_t cnt,
				  loff_t *ppos)
{
	auto *m = (struct seq_file *)file->private_data;
	auto *tr = (struct trace_array *)m->private_;
	char word[EVENT_WORD_MAX];
	size_t read = 0, len = 0;
	char ch;
	ssize_t ret;

	if (!cnt)
		return 0;
	ret = tracing_update_buffers();
	if (ret < 0)
		return ret;

	// read counts the characters fetched, and ch holds the latest one not yet stored. For "a b"
	// with cnt 3, the first call stores a, fetches the blank and returns 2; the caller's next
	// write, "b" with cnt 1, stores b and returns 1.
	if (get_user(ch, ubuf++))
		return -EFAULT;
	read++;
	while (read < cnt && isspace(ch)) {
		if (get_user(ch, ubuf++))
			return -EFAULT;
		read++;
	}
	// The write held nothing but blanks. They are reported as consumed and no event is changed.
	if (isspace(ch))
		return read;
	while (!isspace(ch)) {
		// Tested before storing, so that one byte stays free for the terminator. An overlong word
		// fails as a whole and is not cut, since a shortened name could match a different event.
		if (len >= EVENT_WORD_MAX - 1)
			return -EINVAL;
		word[len++] = ch;
		// The input may end without a blank after the word. Testing the count before the next
		// get_user keeps the loop from reading past the user's buffer.
		if (read >= cnt)
			break;
		if (get_user(ch, ubuf++))
			return -EFAULT;
		read++;
	}
	word[len] = '\0';

	int set = 1;
	char *buf = word;

	// A leading ! turns the word into a request to disable; the mark is stripped before the name
	// is matched.
	if (*buf == '!') {
		buf++;
		set = 0;
	}
	ret = ftrace_set_clr_event(tr, buf, set);
	if (ret)
		return ret;
	*ppos += read;
	return read;
}

const struct file_operations ftrace_avail_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = ftrace_event_avail_open,
	.release = seq_release,
};

const struct file_operations ftrace_set_event_fops = {
	.llseek = seq_lseek, .read = seq_read, .write = ftrace_event_write,
	.open = ftrace_event_set_open, .release = ftrace_event_release,
};

// ---- events/enable and SYSTEM/enable

static int subsystem_open(struct inode *inode, struct file *filp)
{
	struct ftrace_subsystem_dir *dir = nullptr, *iter;
	struct trace_array *tr;
	int ret;

	// i_private is compared with the directories still on the lists and is not followed until a
	// match proves that it is live. trace_types_lock covers the walk over arrays and event_mutex
	// the walk over their systems; they are taken in this order.
	if (tracing_is_disabled())
		return -ENODEV;
	mutex_lock(&trace_types_lock);
	mutex_lock(&event_mutex);
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		list_for_each_entry(iter, &tr->systems, list) {
			if (iter == inode->i_private) {
				// A directory with no events left counts as gone: dir stays null and the open
				// answers -ENODEV. Otherwise the reference is taken before event_mutex is dropped,
				// so the directory cannot disappear between the lookup and its use.
				if (iter->nr_events) {
					dir = iter;
					__get_system_dir(dir);
				}
				goto found;
			}
		}
	}
found:
	mutex_unlock(&event_mutex);
	mutex_unlock(&trace_types_lock);
	if (!dir)
		return -ENODEV;
	if (trace_array_get(dir->tr) < 0) {
		put_system(dir);
		return -ENODEV;
	}
	ret = tracing_open_generic(inode, filp);
	if (ret < 0) {
		// The array is put first because dir->tr is read through dir, which may be freed by
		// put_system.
		trace_array_put(dir->tr);
		put_system(dir);
	}
	return ret;
}

static int system_tr_open(struct inode *inode, struct file *filp)
{
	auto *tr = (struct trace_array *)inode->i_private;
	struct ftrace_subsystem_dir *dir;

	// The test for disabled tracing comes first, so that path leaves with no reference taken.
	if (tracing_is_disabled() || trace_array_get(tr) < 0)
		return -ENODEV;
	// Zeroed memory leaves subsystem null. The shared read, write and release functions take that
	// as the mark of events/enable, which covers the whole array.
	dir = (struct ftrace_subsystem_dir *)kzalloc(sizeof(*dir), GFP_KERNEL);
	if (!dir) {
		trace_array_put(tr);
		return -ENOMEM;
	}
	dir->tr = tr;
	filp->private_data = dir;
	return 0;
}

static int subsystem_release(struct inode *, struct file *file)
{
	auto *dir = (struct ftrace_subsystem_dir *)file->private_data;

	// Must come before dir is released, since the array pointer is stored in it.
	trace_array_put(dir->tr);
	// events/enable carries a record of its own, with no subsystem.
	if (dir->subsystem)
		put_system(dir);
	else
		kfree(dir);
	return 0;
}

static ssize_t system_enable_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	static const char set_to_char[4] = { '?', '0', '1', 'X' };
	auto *dir = (struct ftrace_subsystem_dir *)filp->private_data;
	struct event_subsystem *system = dir->subsystem;
	struct trace_array *tr = dir->tr;
	struct ftrace_event_file *file;
	char buf[2];
	// Bit 0 records that a disabled event was seen and bit 1 an enabled one. This indexes
	// set_to_char: 1 gives 0, 2 gives 1, 3 gives X for a mixture, and 0 gives ? when no event
	// qualified.
	int set = 0;

	mutex_lock(&event_mutex);
	list_for_each_entry(file, &tr->events, list) {
		struct ftrace_event_call *call = file->event_call;

		// Events that cannot be enabled are left out; otherwise they would count as disabled and
		// turn a fully enabled system into X.
		if (!ftrace_event_name(call) || !call->class_ || !call->class_->reg)
			continue;
		if (system && strcmp(call->class_->system, system->name) != 0)
			continue;
		set |= 1 << !!(file->flags & FTRACE_EVENT_FL_ENABLED);
		// Both states have been seen, so no further event can change the answer.
		if (set == 3)
			break;
	}
	mutex_unlock(&event_mutex);
	buf[0] = set_to_char[set];
	buf[1] = '\n';
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, 2);
}

static ssize_t system_enable_write(struct file *filp, const char __user *ubuf, size_t cnt,
				   loff_t *ppos)
{
	auto *dir = (struct ftrace_subsystem_dir *)filp->private_data;
	struct event_subsystem *system = dir->subsystem;
	unsigned long val;
	ssize_t ret;

	ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	ret = tracing_update_buffers();
	if (ret < 0)
		return ret;
	if (val != 0 && val != 1)
		return -EINVAL;
	// A null system name, as for events/enable, puts no limit on the system, so the value goes to
	// the events of the whole array.
	ret = __ftrace_set_clr_event(dir->tr, nullptr, system ? system->name : nullptr, nullptr,
				     (int)val);
	if (ret)
		return ret;
	*ppos += cnt;
	return cnt;
}

const struct file_operations ftrace_tr_enable_fops = {
	.llseek = default_llseek, .read = system_enable_read, .write = system_enable_write,
	.open = system_tr_open, .release = subsystem_release,
};

const struct file_operations ftrace_system_enable_fops = {
	.llseek = default_llseek, .read = system_enable_read, .write = system_enable_write,
	.open = subsystem_open, .release = subsystem_release,
};

// ---- SYSTEM/filter

// The one-shot text files: the whole text at position 0, end of file anywhere else.
static ssize_t one_shot_read(char __user *ubuf, size_t cnt, loff_t *ppos, struct trace_seq *s)
{
	ssize_t n = trace_seq_used(s);

	// The callers answer 0 once the position is nonzero, so a reader gets at most cnt bytes of the
	// text and should bring a buffer that holds all of it.
	if ((size_t)n > cnt)
		n = cnt;
	if (copy_to_user(ubuf, s->buffer, n))
		return -EFAULT;
	*ppos += n;
	return n;
}

static ssize_t subsystem_filter_read(struct file *filp, char __user *ubuf, size_t cnt,
				     loff_t *ppos)
{
	auto *dir = (struct ftrace_subsystem_dir *)filp->private_data;
	struct event_subsystem *system = dir->subsystem;
	struct trace_seq *s;
	ssize_t r;

	if (*ppos)
		return 0;
	s = (struct trace_seq *)kmalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);
	print_subsystem_event_filter(system, s);
	r = one_shot_read(ubuf, cnt, ppos, s);
	kfree(s);
	return r;
}

// The filter text of a write, zero-ended, in a page; an error pointer when it cannot be had.
static char *filter_text_from_user(const char __user *ubuf, size_t cnt)
{
	char *buf;

	// The limit leaves room for the terminator: with 4096-byte pages the longest text is 4095
	// bytes, and the zero goes into the last byte. On success the caller owns the page and must
	// free it.
	if (cnt >= PAGE_SIZE)
		return (char *)ERR_PTR(-EINVAL);
	buf = (char *)__get_free_page(GFP_TEMPORARY);
	if (!buf)
		return (char *)ERR_PTR(-ENOMEM);
	if (copy_from_user(buf, ubuf, cnt)) {
		free_page((unsigned long)buf);
		return (char *)ERR_PTR(-EFAULT);
	}
	buf[cnt] = '\0';
	return buf;
}

static ssize_t subsystem_filter_write(struct file *filp, const char __user *ubuf, size_t cnt,
				      loff_t *ppos)
{
	auto *dir = (struct ftrace_subsystem_dir *)filp->private_data;
	char *buf = filter_text_from_user(ubuf, cnt);
	int err;

	if (IS_ERR(buf))
		return PTR_ERR(buf);
	// dir and its array are kept alive by the references subsystem_open took, so no lookup is
	// repeated here.
	err = apply_subsystem_event_filter_list(dir, &dir->tr->events, buf);
	free_page((unsigned long)buf);
	if (err < 0)
		return err;
	*ppos += cnt;
	return cnt;
}

const struct file_operations ftrace_subsystem_filter_fops = {
	.llseek = default_llseek, .read = subsystem_filter_read, .write = subsystem_filter_write,
	.open = subsystem_open, .release = subsystem_release,
};

// ---- EVENT/enable, id, filter

static ssize_t event_enable_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct ftrace_event_file *file;
	unsigned long flags = 0;
	// Four bytes are exactly enough for the longest answer: a digit, the star, the newline and the
	// terminator.
	char buf[4] = "0";

	mutex_lock(&event_mutex);
	file = (struct ftrace_event_file *)event_file_data(filp);
	// The flags are copied under the mutex, because file may be gone after the unlock; from there
	// on the pointer is only compared with null.
	if (file)
		flags = file->flags;
	mutex_unlock(&event_mutex);
	if (!file)
		return -ENODEV;
	// The digit tells whether the event is effectively on, the star that soft mode or soft
	// disabling is involved. Enabled with soft mode reads 1*, enabled but soft-disabled reads 0*,
	// and plainly enabled reads 1.
	if ((flags & FTRACE_EVENT_FL_ENABLED) && !(flags & FTRACE_EVENT_FL_SOFT_DISABLED))
		buf[0] = '1';
	if (flags & (FTRACE_EVENT_FL_SOFT_DISABLED | FTRACE_EVENT_FL_SOFT_MODE))
		strcat(buf, "*");
	strcat(buf, "\n");
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, strlen(buf));
}

static ssize_t event_enable_write(struct file *filp, const char __user *ubuf, size_t cnt,
				  loff_t *ppos)
{
	struct ftrace_event_file *file;
	unsigned long val;
	int ret;

	ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	ret = tracing_update_buffers();
	if (ret < 0)
		return ret;
	if (val != 0 && val != 1)
		return -EINVAL;
	mutex_lock(&event_mutex);
	file = (struct ftrace_event_file *)event_file_data(filp);
	// The lookup and the switch share one hold of event_mutex, so the event cannot be removed
	// between them.
	ret = file ? __ftrace_event_enable_disable(file, (int)val, 0) : -ENODEV;
	mutex_unlock(&event_mutex);
	if (ret)
		return ret;
	*ppos += cnt;
	return cnt;
}

static ssize_t event_id_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	// The private data here is the id itself stored in a pointer, not an address. A removed event
	// therefore reads as id 0, which is answered with -ENODEV.
	int id = (int)(long)event_file_data(filp);
	char buf[32];
	int len;

	if (*ppos)
		return 0;
	if (unlikely(!id))
		return -ENODEV;
	len = snprintf(buf, sizeof(buf), "%d\n", id);
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, len);
}

static ssize_t event_filter_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct ftrace_event_file *file;
	struct trace_seq *s;
	ssize_t r = -ENODEV;

	if (*ppos)
		return 0;
	s = (struct trace_seq *)kmalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);
	mutex_lock(&event_mutex);
	file = (struct ftrace_event_file *)event_file_data(filp);
	if (file)
		print_event_filter(file, s);
	// The text is complete in s by now, so the copy to user space, which may fault and sleep, runs
	// without event_mutex.
	mutex_unlock(&event_mutex);
	if (file)
		r = one_shot_read(ubuf, cnt, ppos, s);
	kfree(s);
	return r;
}

static ssize_t event_filter_write(struct file *filp, const char __user *ubuf, size_t cnt,
				  loff_t *ppos)
{
	struct ftrace_event_file *file;
	// The text is fetched before the mutex is taken, which keeps user-space faults out of the
	// locked section. The page is freed whether or not the event still exists.
	char *buf = filter_text_from_user(ubuf, cnt);
	int err = -ENODEV;

	if (IS_ERR(buf))
		return PTR_ERR(buf);
	mutex_lock(&event_mutex);
	file = (struct ftrace_event_file *)event_file_data(filp);
	if (file)
		err = apply_event_filter(file, buf);
	mutex_unlock(&event_mutex);
	free_page((unsigned long)buf);
	if (err < 0)
		return err;
	*ppos += cnt;
	return cnt;
}

const struct file_operations ftrace_enable_fops = {
	.llseek = default_llseek, .read = event_enable_read, .write = event_enable_write,
	.open = tracing_open_generic,
};

const struct file_operations ftrace_event_id_fops = {
	.llseek = default_llseek, .read = event_id_read,
};

const struct file_operations ftrace_event_filter_fops = {
	.llseek = default_llseek, .read = event_filter_read, .write = event_filter_write,
	.open = tracing_open_generic,
};

// ---- format

enum {
	// These markers share the iterator's pointer with real list nodes; as small integers they
	// cannot equal a node's address. Numbering starts at 1 because 0 would be null, the end of the
	// sequence.
	FORMAT_HEADER = 1,
	FORMAT_FIELD_SEPERATOR = 2,
	FORMAT_PRINTFMT = 3,
};

// Fields are kept newest first; the format shows them in the order they were defined.
static void *f_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *call = (struct ftrace_event_call *)event_file_data((struct file *)m->private_);
	struct list_head *common_head = &ftrace_common_fields;
	struct list_head *head = trace_get_fields(call);
	struct list_head *node = (struct list_head *)v;

	(*pos)++;
	// A marker is replaced by the head of the list that follows it, so the common step to prev
	// reaches that list's tail, its oldest field. With four common fields and one event field,
	// position 0 is the header, 1 to 4 the common fields, 5 the separator, 6 the event field and 7
	// the print format.
	switch ((unsigned long)v) {
	case FORMAT_HEADER:
		node = common_head;
		break;
	case FORMAT_FIELD_SEPERATOR:
		node = head;
		break;
	case FORMAT_PRINTFMT:
		return nullptr;
	}
	node = node->prev;
	// Back at a head means the list is used up, and the next marker takes over. An empty list
	// works too: its head's prev is the head itself.
	if (node == common_head)
		return (void *)FORMAT_FIELD_SEPERATOR;
	if (node == head)
		return (void *)FORMAT_PRINTFMT;
	return node;
}

static void *f_start(struct seq_file *m, loff_t *pos)
{
	loff_t l = 0;
	void *p;

	mutex_lock(&event_mutex);
	// The error is returned with the mutex still held; seq_file calls f_stop for an error pointer
	// as well, and that unlocks it.
	if (!event_file_data((struct file *)m->private_))
		return ERR_PTR(-ENODEV);
	p = (void *)FORMAT_HEADER;
	// The walk is replayed from the header on each start, with f_next advancing l. No node pointer
	// is kept across reads, during which the mutex is free.
	while (l < *pos && p)
		p = f_next(m, p, &l);
	return p;
}

static void f_stop(struct seq_file *, void *)
{
	mutex_unlock(&event_mutex);
}

static int f_show(struct seq_file *m, void *v)
{
	auto *call = (struct ftrace_event_call *)event_file_data((struct file *)m->private_);
	struct ftrace_event_field *field;
	const char *array_descriptor;

	switch ((unsigned long)v) {
	case FORMAT_HEADER:
		seq_printf(m, "name: %s\n", ftrace_event_name(call));
		seq_printf(m, "ID: %d\n", call->event.type);
		seq_puts(m, "format:\n");
		return 0;
	case FORMAT_FIELD_SEPERATOR:
		seq_putc(m, '\n');
		return 0;
	case FORMAT_PRINTFMT:
		seq_printf(m, "\nprint fmt: %s\n", call->print_fmt);
		return 0;
	}

	field = list_entry((struct list_head *)v, struct ftrace_event_field, link);
	// The name stands between an array's element type and its dimension.
	array_descriptor = strchr(field->type, '[');
	// A location word describes where the data lies, so its brackets belong to the type and it is
	// printed whole: "__data_loc char[]" with name x gives "__data_loc char[] x". A type of
	// "char[16]" is split instead and gives "char x[16]".
	if (!strncmp(field->type, "__data_loc", 10))
		array_descriptor = nullptr;
	if (!array_descriptor)
		seq_printf(m, "\tfield:%s %s;\toffset:%u;\tsize:%u;\tsigned:%d;\n", field->type,
			   field->name, field->offset, field->size, !!field->is_signed);
	else
		seq_printf(m, "\tfield:%.*s %s%s;\toffset:%u;\tsize:%u;\tsigned:%d;\n",
			   (int)(array_descriptor - field->type), field->type, field->name,
			   array_descriptor, field->offset, field->size, !!field->is_signed);
	return 0;
}

static const struct seq_operations trace_format_seq_ops = {
	.start = f_start, .stop = f_stop, .next = f_next, .show = f_show,
};

static int trace_format_open(struct inode *, struct file *file)
{
	int ret = seq_open(file, &trace_format_seq_ops);

	if (ret < 0)
		return ret;
	// The iterator reads the call through the file, so a removed event is seen as such.
	((struct seq_file *)file->private_data)->private_ = file;
	return 0;
}

const struct file_operations ftrace_event_format_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = trace_format_open, .release = seq_release,
};

// ---- header_page, header_event

static ssize_t show_header(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	// The private data is a function that writes the description, so one set of operations can
	// serve each header file.
	auto *func = (int (*)(struct trace_seq *))filp->private_data;
	struct trace_seq *s;
	ssize_t r;

	if (*ppos)
		return 0;
	s = (struct trace_seq *)kmalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);
	func(s);
	r = one_shot_read(ubuf, cnt, ppos, s);
	kfree(s);
	return r;
}

const struct file_operations ftrace_show_header_fops = {
	.llseek = default_llseek, .read = show_header, .open = tracing_open_generic,
};
