// Choosing the traced functions from user space: the glob patterns matched against the call-site
// records' names, the filter and notrace files of each callback with their commands, the
// listings of the records, the pid filter, and the same patterns given on the boot line.
//
// An open filter file edits a private copy of its callback's hash; the copy is installed when the
// file is closed. ftrace_regex_lock orders the copies and installations of all callbacks (edits
// are rare; one lock is enough), and is taken before ftrace_lock.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/module.h>
#include <norvo/kallsyms.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/sched.h>
#include <norvo/pid.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/kstrtox.h>
#include <norvo/seq_file.h>
#include <norvo/uaccess.h>
#include <norvo/tracefs.h>
#include <norvo/fs.h>
#include <norvo/trace.h>
#include <asm/bitops.h>
#include "ftrace_internal.h"
#include "trace_events_filter.h"

// A token of the filter files: longer ones are refused, not cut.
#define FTRACE_BUFF_MAX 227

static DEFINE_MUTEX(ftrace_regex_lock);
static DEFINE_MUTEX(ftrace_cmd_mutex);
static LIST_HEAD(ftrace_commands);

// ---- patterns

bool ftrace_match(const char *str, const char *regex, int len, int type)
{
	int slen;

	switch (type) {
	case MATCH_FULL:
		return strcmp(str, regex) == 0;
	case MATCH_FRONT_ONLY:
		return strncmp(str, regex, len) == 0;
	case MATCH_MIDDLE_ONLY:
		return strstr(str, regex) != nullptr;
	case MATCH_END_ONLY:
		slen = (int)strlen(str);
		return slen >= len && memcmp(str + slen - len, regex, len) == 0;
	}
	return false;
}

// `cur` follows the walk over the records, which come in rising order of address.
static bool ftrace_match_record(struct kallsyms_cursor *cur, struct dyn_ftrace *rec, const char *mod,
				const char *regex, int len, int type)
{
	char str[KSYM_NAME_LEN];
	char *modname = nullptr;

	if (!kallsyms_lookup_next(cur, rec->ip, &modname, str))
		return false;
	if (mod) {
		if (!modname || strcmp(modname, mod))
			return false;
		if (!len)
			return true;
	}
	return ftrace_match(str, regex, len, type);
}

// Adds the matching records to hash (removes them with a leading "!"): 1 if any matched, 0 if
// none, or a negative error.
static int match_records(struct ftrace_hash *hash, char *buff, int len, const char *mod)
{
	char *search;
	int not_;
	int type = (int)filter_parse_regex(buff, len, &search, &not_);
	int search_len = (int)strlen(search);
	struct ftrace_page *pg;
	struct dyn_ftrace *rec;
	int idx, found = 0, ret = 0;
	struct kallsyms_cursor cur;

	kallsyms_cursor_init(&cur);
	mutex_lock(&ftrace_lock);
	if (ftrace_disabled) {
		mutex_unlock(&ftrace_lock);
		return -ENODEV;
	}
	for_each_rec(pg, idx, rec) {
		if (!ftrace_match_record(&cur, rec, mod, search, search_len, type))
			continue;
		found = 1;
		bool present = ftrace_lookup_ip(hash, rec->ip);
		if (not_) {
			if (present)
				remove_hash_entry(hash, rec->ip);
		} else if (!present) {
			ret = add_hash_entry(hash, rec->ip);
			if (ret)
				break;
		}
	}
	mutex_unlock(&ftrace_lock);
	return ret ? ret : found;
}

// ---- commands

int register_ftrace_command(struct ftrace_func_command *cmd)
{
	struct ftrace_func_command *p;
	int ret = 0;

	mutex_lock(&ftrace_cmd_mutex);
	list_for_each_entry(p, &ftrace_commands, list) {
		if (strcmp(cmd->name, p->name) == 0) {
			ret = -EBUSY;
			goto out;
		}
	}
	list_add(&cmd->list, &ftrace_commands);
out:
	mutex_unlock(&ftrace_cmd_mutex);
	return ret;
}

int unregister_ftrace_command(struct ftrace_func_command *cmd)
{
	struct ftrace_func_command *p, *n;
	int ret = -ENODEV;

	mutex_lock(&ftrace_cmd_mutex);
	list_for_each_entry_safe(p, n, &ftrace_commands, list) {
		if (strcmp(cmd->name, p->name) == 0) {
			list_del_init(&p->list);
			ret = 0;
			break;
		}
	}
	mutex_unlock(&ftrace_cmd_mutex);
	return ret;
}

// pattern:mod:module selects among the module's functions only.
static int ftrace_mod_callback(struct ftrace_hash *hash, char *func, char *, char *param, int)
{
	if (!param)
		return -EINVAL;
	char *module = strsep(&param, ":");
	if (!module || !*module)
		return -EINVAL;
	int ret = match_records(hash, func, (int)strlen(func), module);
	if (!ret)
		return -EINVAL;
	return ret < 0 ? ret : 0;
}

static struct ftrace_func_command ftrace_mod_cmd = {
	.list = LIST_HEAD_INIT(ftrace_mod_cmd.list),
	.name = "mod",
	.func = ftrace_mod_callback,
};

static int ftrace_process_regex(struct ftrace_hash *hash, char *buff, int len, int enable)
{
	char *next = buff;
	char *func = strsep(&next, ":");
	struct ftrace_func_command *p;
	int ret;

	if (!next) {
		ret = match_records(hash, func, len, nullptr);
		if (!ret)
			return -EINVAL;
		return ret < 0 ? ret : 0;
	}
	char *command = strsep(&next, ":");
	ret = -EINVAL;
	mutex_lock(&ftrace_cmd_mutex);
	list_for_each_entry(p, &ftrace_commands, list) {
		if (strcmp(p->name, command) == 0) {
			ret = p->func(hash, func, command, next, enable);
			break;
		}
	}
	mutex_unlock(&ftrace_cmd_mutex);
	return ret;
}

// ---- the token parser

struct trace_parser {
	bool cont;
	char buffer[FTRACE_BUFF_MAX];
	unsigned int idx;
};

static bool parser_loaded(const struct trace_parser *p)
{
	return p->idx && !p->cont;
}

// Reads at most one token from the user's text (continuing one the last call left open):
// the bytes consumed, or -EFAULT, or -EINVAL for a token that does not fit.
static ssize_t parser_get(struct trace_parser *p, const char __user *ubuf, size_t cnt)
{
	size_t read = 0;
	char ch;

	if (!p->cont) {
		p->idx = 0;
		while (read < cnt) {
			if (get_user(ch, ubuf + read))
				return -EFAULT;
			if (!isspace(ch))
				break;
			read++;
		}
		if (read == cnt)
			return (ssize_t)read;
	}
	while (read < cnt) {
		if (get_user(ch, ubuf + read))
			return -EFAULT;
		read++;
		if (isspace(ch)) {
			p->buffer[p->idx] = 0;
			p->cont = false;
			return (ssize_t)read;
		}
		if (p->idx >= sizeof(p->buffer) - 1) {
			p->idx = 0;
			p->cont = false;
			return -EINVAL;
		}
		p->buffer[p->idx++] = ch;
	}
	p->buffer[p->idx] = 0;
	p->cont = true;
	return (ssize_t)read;
}

// ---- the listings

enum {
	FTRACE_ITER_FILTER = 1,
	FTRACE_ITER_NOTRACE = 2,
	FTRACE_ITER_PRINTALL = 4,
	FTRACE_ITER_DO_HASH = 8,
	FTRACE_ITER_HASH = 16,
	FTRACE_ITER_ENABLED = 32,
};

// Where a listing stands: nothing yet, the one-line summary, a record, a probe, the end.
enum { ITER_START, ITER_SUMMARY, ITER_RECORDS, ITER_PROBES, ITER_END };

struct ftrace_iterator {
	struct ftrace_page *pg;
	struct dyn_ftrace *func;
	struct ftrace_func_probe *probe;
	struct trace_parser parser;
	struct ftrace_hash *hash;
	struct ftrace_ops *ops;
	struct trace_array *tr;
	struct list_head edit_node;
	loff_t hidx;
	// The line the walk stands at, and the block list's generation it was made in.
	loff_t pos;
	unsigned long gen;
	int idx;
	int phase;
	unsigned int flags;
};

// The edits under way and the instances' callbacks: a departing module's addresses must leave
// them too, registered or not. (f) ftrace_lock
static LIST_HEAD(open_edits);
static LIST_HEAD(instance_ops);

struct instance_ops {
	struct ftrace_ops ops;
	struct list_head list;
};

static bool rec_listed(struct ftrace_iterator *it, struct dyn_ftrace *rec)
{
	if (it->flags & FTRACE_ITER_ENABLED)
		return rec->flags & FTRACE_FL_ENABLED;
	if (it->flags & FTRACE_ITER_FILTER)
		return ftrace_lookup_ip(it->ops->func_hash->filter_hash, rec->ip);
	if (it->flags & FTRACE_ITER_NOTRACE)
		return ftrace_lookup_ip(it->ops->func_hash->notrace_hash, rec->ip);
	return true;
}

// Moves to the next line: whether there is one.
static bool iter_step(struct ftrace_iterator *it)
{
	struct dyn_ftrace *rec = nullptr;

	switch (it->phase) {
	case ITER_START:
		if (it->flags & FTRACE_ITER_PRINTALL) {
			it->phase = ITER_SUMMARY;
			return true;
		}
		it->phase = ITER_RECORDS;
		for (rec = rec_iter_first(&it->pg, &it->idx); rec && !rec_listed(it, rec);
		     rec = rec_iter_next(&it->pg, &it->idx))
			;
		break;
	case ITER_RECORDS:
		do
			rec = rec_iter_next(&it->pg, &it->idx);
		while (rec && !rec_listed(it, rec));
		break;
	case ITER_PROBES:
		it->probe = ftrace_probe_at(++it->hidx);
		if (!it->probe)
			it->phase = ITER_END;
		return it->probe;
	case ITER_SUMMARY:
	default:
		break;
	}
	it->func = rec;
	if (rec)
		return true;
	if (it->phase != ITER_END && (it->flags & FTRACE_ITER_DO_HASH)) {
		it->phase = ITER_PROBES;
		it->flags |= FTRACE_ITER_HASH;
		it->hidx = 0;
		it->probe = ftrace_probe_at(0);
		if (it->probe)
			return true;
	}
	it->phase = ITER_END;
	return false;
}

static struct ftrace_iterator *seq_iter(struct seq_file *m)
{
	return (struct ftrace_iterator *)m->private_;
}

static void *t_start(struct seq_file *m, loff_t *pos)
{
	struct ftrace_iterator *it = seq_iter(m);

	mutex_lock(&ftrace_lock);
	if (ftrace_disabled)
		return nullptr;
	bool printall = ((it->flags & FTRACE_ITER_FILTER) &&
			 ftrace_hash_empty(it->ops->func_hash->filter_hash)) ||
			((it->flags & FTRACE_ITER_NOTRACE) &&
			 ftrace_hash_empty(it->ops->func_hash->notrace_hash));
	// A read in pieces goes on from the record the last piece stopped at, as long as no block
	// has left meanwhile: walking again from the first record for every piece makes a listing
	// of all functions cost the square of their number.
	if (it->phase == ITER_RECORDS && !printall && *pos >= it->pos &&
	    it->gen == ftrace_blocks_generation()) {
		for (; it->pos < *pos; it->pos++)
			if (!iter_step(it))
				return nullptr;
		return it;
	}
	// Blocks may have gone, or the reader went back: the walk starts over.
	it->flags &= ~(FTRACE_ITER_PRINTALL | FTRACE_ITER_HASH);
	if (printall)
		it->flags |= FTRACE_ITER_PRINTALL;
	it->phase = ITER_START;
	it->gen = ftrace_blocks_generation();
	for (it->pos = 0; it->pos <= *pos; it->pos++)
		if (!iter_step(it))
			return nullptr;
	it->pos = *pos;
	return it;
}

static void *t_next(struct seq_file *m, void *, loff_t *pos)
{
	struct ftrace_iterator *it = seq_iter(m);

	it->pos = ++*pos;
	return iter_step(it) ? it : nullptr;
}

static void t_stop(struct seq_file *, void *)
{
	mutex_unlock(&ftrace_lock);
}

static int t_show(struct seq_file *m, void *)
{
	struct ftrace_iterator *it = seq_iter(m);
	struct dyn_ftrace *rec = it->func;

	switch (it->phase) {
	case ITER_SUMMARY:
		seq_puts(m, (it->flags & FTRACE_ITER_NOTRACE) ? "#### no functions disabled ####\n"
							       : "#### all functions enabled ####\n");
		return 0;
	case ITER_PROBES:
		return ftrace_probe_show(m, it->probe);
	case ITER_RECORDS:
		break;
	default:
		return 0;
	}
	// The name from the symbol lookup itself, the count digit by digit: the formatter's way
	// through "%ps" and "%ld" makes a dozen more calls a line, each of them a record of its own
	// while the function tracer follows every function.
	char name[KSYM_SYMBOL_LEN];
	sprint_symbol_no_offset(name, rec->ip);
	seq_puts(m, name);
	if (it->flags & FTRACE_ITER_ENABLED) {
		seq_putc(m, ' ');
		seq_put_decimal_ull(m, '(', ftrace_rec_count(rec));
		seq_puts(m, (rec->flags & FTRACE_FL_REGS) ? ") R" : ")  ");
		seq_puts(m, (rec->flags & FTRACE_FL_IPMODIFY) ? " I" : "  ");
	}
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations show_ftrace_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

static int ftrace_listing_open(struct file *file, struct ftrace_iterator *it)
{
	int ret = seq_open(file, &show_ftrace_seq_ops);

	if (ret)
		return ret;
	((struct seq_file *)file->private_data)->private_ = it;
	return 0;
}

static int ftrace_list_open(struct file *file, unsigned int flags)
{
	if (!(flags & FTRACE_ITER_ENABLED) && ftrace_disabled)
		return -ENODEV;
	struct ftrace_iterator *it = (struct ftrace_iterator *)kzalloc(sizeof(*it), GFP_KERNEL);
	if (!it)
		return -ENOMEM;
	it->flags = flags;
	it->ops = &global_ops;
	int ret = ftrace_listing_open(file, it);
	if (ret)
		kfree(it);
	return ret;
}

static int ftrace_avail_open(struct inode *, struct file *file)
{
	return ftrace_list_open(file, 0);
}

static int ftrace_enabled_open(struct inode *, struct file *file)
{
	return ftrace_list_open(file, FTRACE_ITER_ENABLED);
}

static int ftrace_list_release(struct inode *inode, struct file *file)
{
	kfree(seq_iter((struct seq_file *)file->private_data));
	return seq_release(inode, file);
}

static const struct file_operations ftrace_avail_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_avail_open,
	.release = ftrace_list_release,
};

static const struct file_operations ftrace_enabled_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_enabled_open,
	.release = ftrace_list_release,
};

// ---- set_ftrace_filter and set_ftrace_notrace

static struct ftrace_iterator *file_iter(struct file *file)
{
	if (file->f_mode & FM_READ)
		return seq_iter((struct seq_file *)file->private_data);
	return (struct ftrace_iterator *)file->private_data;
}

static void regex_iter_free(struct ftrace_iterator *it)
{
	free_ftrace_hash(it->hash);
	if (it->tr)
		trace_array_put(it->tr);
	kfree(it);
}

static struct trace_array *get_array_of_ops(struct ftrace_ops *ops)
{
	struct trace_array *tr, *found = nullptr;

	mutex_lock(&trace_types_lock);
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		if (tr->ops == ops) {
			tr->ref++;
			found = tr;
			break;
		}
	}
	mutex_unlock(&trace_types_lock);
	return found;
}

static int ftrace_regex_open(struct ftrace_ops *ops, unsigned int flags, struct file *file)
{
	if (ftrace_disabled)
		return -ENODEV;
	struct ftrace_iterator *it = (struct ftrace_iterator *)kzalloc(sizeof(*it), GFP_KERNEL);
	if (!it)
		return -ENOMEM;
	it->ops = ops;
	it->flags = flags;
	// An instance's callback lives as long as the instance; the open keeps the instance. Found
	// by address alone: a removed instance's callback may be gone already.
	if (ops != &global_ops) {
		it->tr = get_array_of_ops(ops);
		if (!it->tr) {
			kfree(it);
			return -ENODEV;
		}
	}
	if (!ops->func_hash)
		ops->func_hash = &ops->local_hash;

	int ret = 0;
	mutex_lock(&ftrace_regex_lock);
	if (file->f_mode & FM_WRITE) {
		struct ftrace_hash *cur = (flags & FTRACE_ITER_NOTRACE) ? ops->func_hash->notrace_hash
									: ops->func_hash->filter_hash;
		it->hash = (file->f_flags & O_TRUNC) ? alloc_ftrace_hash(FTRACE_HASH_BITS)
						     : copy_ftrace_hash(cur);
		if (!it->hash) {
			ret = -ENOMEM;
		} else {
			mutex_lock(&ftrace_lock);
			list_add(&it->edit_node, &open_edits);
			mutex_unlock(&ftrace_lock);
		}
	}
	if (!ret) {
		if (file->f_mode & FM_READ)
			ret = ftrace_listing_open(file, it);
		else
			file->private_data = it;
	}
	mutex_unlock(&ftrace_regex_lock);
	if (ret) {
		if (it->hash) {
			mutex_lock(&ftrace_lock);
			list_del(&it->edit_node);
			mutex_unlock(&ftrace_lock);
		}
		regex_iter_free(it);
	}
	return ret;
}

static int ftrace_filter_open(struct inode *inode, struct file *file)
{
	return ftrace_regex_open((struct ftrace_ops *)inode->i_private,
				 FTRACE_ITER_FILTER | FTRACE_ITER_DO_HASH, file);
}

static int ftrace_notrace_open(struct inode *inode, struct file *file)
{
	return ftrace_regex_open((struct ftrace_ops *)inode->i_private, FTRACE_ITER_NOTRACE, file);
}

// Every whole token of the text is taken; a failing one stops the call there, so that a writer
// that retries the rest sees its error.
static ssize_t ftrace_regex_write(struct file *file, const char __user *ubuf, size_t cnt,
				  loff_t *ppos, int enable)
{
	struct ftrace_iterator *it = file_iter(file);
	size_t done = 0;

	while (done < cnt) {
		ssize_t read = parser_get(&it->parser, ubuf + done, cnt - done);

		if (read < 0)
			return done ? (ssize_t)done : read;
		if (parser_loaded(&it->parser)) {
			int ret = ftrace_process_regex(it->hash, it->parser.buffer, (int)it->parser.idx,
						       enable);
			it->parser.idx = 0;
			if (ret < 0)
				return done ? (ssize_t)done : ret;
		}
		done += (size_t)read;
	}
	*ppos += (loff_t)done;
	return (ssize_t)done;
}

static ssize_t ftrace_filter_write(struct file *file, const char __user *ubuf, size_t cnt,
				   loff_t *ppos)
{
	return ftrace_regex_write(file, ubuf, cnt, ppos, 1);
}

static ssize_t ftrace_notrace_write(struct file *file, const char __user *ubuf, size_t cnt,
				    loff_t *ppos)
{
	return ftrace_regex_write(file, ubuf, cnt, ppos, 0);
}

static int ftrace_regex_release(struct inode *inode, struct file *file)
{
	struct ftrace_iterator *it = file_iter(file);

	if (file->f_mode & FM_READ)
		seq_release(inode, file);
	if (file->f_mode & FM_WRITE) {
		// A token the writer did not end is a plain pattern; a command needs its blank.
		if (it->parser.idx) {
			it->parser.buffer[it->parser.idx] = 0;
			match_records(it->hash, it->parser.buffer, (int)it->parser.idx, nullptr);
		}
		// Leaving the open edits and installing are one step: a module that departs in
		// between would leave its addresses in the installed hash.
		struct ftrace_hash *old = it->hash;
		int ret;
		mutex_lock(&ftrace_regex_lock);
		mutex_lock(&ftrace_lock);
		list_del(&it->edit_node);
		if (!ftrace_disabled)
			old = __ftrace_hash_install(it->ops, !(it->flags & FTRACE_ITER_NOTRACE),
						    it->hash, &ret);
		mutex_unlock(&ftrace_lock);
		mutex_unlock(&ftrace_regex_lock);
		it->hash = nullptr;
		if (old) {
			synchronize_sched();
			free_ftrace_hash(old);
		}
	}
	regex_iter_free(it);
	return 0;
}

static loff_t ftrace_filter_lseek(struct file *file, loff_t offset, int whence)
{
	if (file->f_mode & FM_READ)
		return seq_lseek(file, offset, whence);
	file->f_pos = 1;
	return 1;
}

static const struct file_operations ftrace_filter_fops = {
	.llseek = ftrace_filter_lseek,
	.read = seq_read,
	.write = ftrace_filter_write,
	.open = ftrace_filter_open,
	.release = ftrace_regex_release,
};

static const struct file_operations ftrace_notrace_fops = {
	.llseek = ftrace_filter_lseek,
	.read = seq_read,
	.write = ftrace_notrace_write,
	.open = ftrace_notrace_open,
	.release = ftrace_regex_release,
};

void ftrace_create_filter_files(struct ftrace_ops *ops, struct dentry *parent)
{
	tracefs_create_file("set_ftrace_filter", 0644, parent, ops, &ftrace_filter_fops);
	tracefs_create_file("set_ftrace_notrace", 0644, parent, ops, &ftrace_notrace_fops);
}

// The callback can never be registered again afterwards.
void ftrace_destroy_filter_files(struct ftrace_ops *ops)
{
	int ret = -EBUSY;

	mutex_lock(&ftrace_lock);
	if (ops->flags & FTRACE_OPS_FL_ENABLED)
		ret = __unregister_ftrace_function(ops);
	ops->flags |= FTRACE_OPS_FL_DELETED;
	mutex_unlock(&ftrace_lock);
	if (!ret)
		synchronize_sched();
}

int ftrace_create_function_files(struct trace_array *tr, struct dentry *parent)
{
	if (tr == &global_trace)
		return 0;
	struct instance_ops *io = (struct instance_ops *)kzalloc(sizeof(*io), GFP_KERNEL);
	if (!io)
		return -ENOMEM;
	struct ftrace_ops *ops = &io->ops;
	ops->func = ftrace_stub;
	ops->flags = FTRACE_OPS_FL_RECURSION_SAFE;
	ops->private_data = tr;
	mutex_lock(&ftrace_lock);
	list_add(&io->list, &instance_ops);
	mutex_unlock(&ftrace_lock);
	tr->ops = ops;
	ftrace_create_filter_files(ops, parent);
	return 0;
}

void ftrace_destroy_function_files(struct trace_array *tr)
{
	if (tr == &global_trace || !tr->ops)
		return;
	struct instance_ops *io = container_of(tr->ops, struct instance_ops, ops);
	ftrace_destroy_filter_files(tr->ops);
	mutex_lock(&ftrace_lock);
	list_del(&io->list);
	mutex_unlock(&ftrace_lock);
	ftrace_free_filter(tr->ops);
	kfree(io);
	tr->ops = nullptr;
}

// ---- set_ftrace_pid

struct ftrace_pid {
	struct list_head list;
	struct pid *pid;
};

// (f) ftrace_lock
static LIST_HEAD(ftrace_pids);

bool ftrace_pid_list_empty(void)
{
	return list_empty(&ftrace_pids);
}

void ftrace_pid_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
		     struct pt_regs *regs)
{
	if (!test_bit(TSK_TRACE_FL_TRACE_BIT, &current->trace))
		return;
	op->saved_func(ip, parent_ip, op, regs);
}

// With ftrace_lock held: the callbacks that honour the list call through the pid check while it
// holds anything.
static void ftrace_update_pid_func(void)
{
	if (!ftrace_has_callbacks())
		return;
	ftrace_repoint_pid_ops(!ftrace_pid_list_empty());
}

static void set_pid_trace_bits(struct pid *pid, bool on)
{
	if (pid == &init_struct_pid) {
		int cpu;

		get_online_cpus();
		for_each_online_cpu(cpu) {
			struct task_struct *idle = idle_task(cpu);
			if (on)
				set_bit(TSK_TRACE_FL_TRACE_BIT, &idle->trace);
			else
				clear_bit(TSK_TRACE_FL_TRACE_BIT, &idle->trace);
		}
		put_online_cpus();
		return;
	}
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	if (task) {
		if (on)
			set_bit(TSK_TRACE_FL_TRACE_BIT, &task->trace);
		else
			clear_bit(TSK_TRACE_FL_TRACE_BIT, &task->trace);
	}
	rcu_read_unlock();
}

static void clear_ftrace_pids(void)
{
	struct ftrace_pid *fp, *n;

	list_for_each_entry_safe(fp, n, &ftrace_pids, list) {
		set_pid_trace_bits(fp->pid, false);
		list_del(&fp->list);
		put_pid(fp->pid);
		kfree(fp);
	}
}

static void *fpid_start(struct seq_file *, loff_t *pos)
{
	mutex_lock(&ftrace_lock);
	if (list_empty(&ftrace_pids) && !*pos)
		return (void *)1;
	return seq_list_start(&ftrace_pids, *pos);
}

static void *fpid_next(struct seq_file *, void *v, loff_t *pos)
{
	if (v == (void *)1) {
		++*pos;
		return nullptr;
	}
	return seq_list_next(v, &ftrace_pids, pos);
}

static void fpid_stop(struct seq_file *, void *)
{
	mutex_unlock(&ftrace_lock);
}

static int fpid_show(struct seq_file *m, void *v)
{
	if (v == (void *)1) {
		seq_puts(m, "no pid\n");
		return 0;
	}
	const struct ftrace_pid *fp = list_entry((struct list_head *)v, struct ftrace_pid, list);
	if (fp->pid == &init_struct_pid)
		seq_puts(m, "swapper tasks\n");
	else
		seq_printf(m, "%u\n", (unsigned int)pid_vnr(fp->pid));
	return 0;
}

static const struct seq_operations ftrace_pid_sops = {
	.start = fpid_start,
	.stop = fpid_stop,
	.next = fpid_next,
	.show = fpid_show,
};

static int ftrace_pid_open(struct inode *, struct file *file)
{
	if ((file->f_mode & FM_WRITE) && (file->f_flags & O_TRUNC)) {
		mutex_lock(&ftrace_lock);
		clear_ftrace_pids();
		ftrace_update_pid_func();
		mutex_unlock(&ftrace_lock);
	}
	if (file->f_mode & FM_READ)
		return seq_open(file, &ftrace_pid_sops);
	return 0;
}

static ssize_t ftrace_pid_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *)
{
	char buf[64];
	long val;

	if (cnt >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	char *text = strim(buf);
	if (!*text)
		return 1;
	int ret = kstrtol(text, 10, &val);
	if (ret < 0)
		return ret;

	mutex_lock(&ftrace_lock);
	struct pid *pid = val ? find_get_pid((int)val) : get_pid(&init_struct_pid);
	struct ftrace_pid *fp;
	if (!pid) {
		ret = -EINVAL;
		goto out;
	}
	list_for_each_entry(fp, &ftrace_pids, list) {
		if (fp->pid == pid) {
			put_pid(pid);
			goto done;
		}
	}
	fp = (struct ftrace_pid *)kmalloc(sizeof(*fp), GFP_KERNEL);
	if (!fp) {
		put_pid(pid);
		ret = -ENOMEM;
		goto out;
	}
	fp->pid = pid;
	list_add(&fp->list, &ftrace_pids);
	set_pid_trace_bits(pid, true);
	ftrace_update_pid_func();
done:
	ret = (int)cnt;
out:
	mutex_unlock(&ftrace_lock);
	return ret;
}

static int ftrace_pid_release(struct inode *inode, struct file *file)
{
	if (file->f_mode & FM_READ)
		seq_release(inode, file);
	return 0;
}

static const struct file_operations ftrace_pid_fops = {
	.llseek = ftrace_filter_lseek,
	.read = seq_read,
	.write = ftrace_pid_write,
	.open = ftrace_pid_open,
	.release = ftrace_pid_release,
};

// ---- set_graph_function and set_graph_notrace

// The graph tracer reads the lists at function entry without a lock: an address is written
// before the count that covers it. In the function list a departing module's addresses become
// placeholders (0, which no function has) rather than going, so that the list is never emptied
// into "every function" behind its owner's back.
#define FTRACE_GRAPH_MAX_FUNCS 32

static DEFINE_MUTEX(graph_lock);
// (g) graph_lock for writers
static unsigned long ftrace_graph_funcs[FTRACE_GRAPH_MAX_FUNCS];
static int ftrace_graph_count;
static unsigned long ftrace_graph_notrace_funcs[FTRACE_GRAPH_MAX_FUNCS];
static int ftrace_graph_notrace_count;

static bool graph_listed(const unsigned long *table, int count, unsigned long addr)
{
	for (int i = 0; i < count; i++)
		if (READ_ONCE(table[i]) == addr)
			return true;
	return false;
}

bool ftrace_graph_addr(unsigned long addr)
{
	int count = READ_ONCE(ftrace_graph_count);

	smp_rmb();
	return !count || graph_listed(ftrace_graph_funcs, count, addr);
}

bool ftrace_graph_notrace_addr(unsigned long addr)
{
	int count = READ_ONCE(ftrace_graph_notrace_count);

	smp_rmb();
	return count && graph_listed(ftrace_graph_notrace_funcs, count, addr);
}

// The last slot moves into slot i. A reader racing with it may miss the moved function once;
// none reads past the count or a slot being cleared.
static void graph_drop_slot(unsigned long *table, int *count, int i)
{
	int last = *count - 1;
	unsigned long moved = table[last];

	WRITE_ONCE(*count, last);
	smp_wmb();
	WRITE_ONCE(table[i], moved);
	table[last] = 0;
}

// Under graph_lock: adds the functions of one pattern to the list (removes them with "!").
static int ftrace_set_func(unsigned long *table, int *count, int size, char *buffer)
{
	char *search;
	int not_;
	int type = (int)filter_parse_regex(buffer, (int)strlen(buffer), &search, &not_);
	int search_len = (int)strlen(search);
	struct ftrace_page *pg;
	struct dyn_ftrace *rec;
	int idx, fail = 1;
	struct kallsyms_cursor cur;

	if (!not_ && *count >= size)
		return -EBUSY;
	kallsyms_cursor_init(&cur);
	mutex_lock(&ftrace_lock);
	if (ftrace_disabled) {
		mutex_unlock(&ftrace_lock);
		return -ENODEV;
	}
	for_each_rec(pg, idx, rec) {
		if (!ftrace_match_record(&cur, rec, nullptr, search, search_len, type))
			continue;
		int i = 0;
		while (i < *count && table[i] != rec->ip)
			i++;
		if (!not_) {
			fail = 0;
			if (i == *count) {
				WRITE_ONCE(table[i], rec->ip);
				smp_wmb();
				WRITE_ONCE(*count, i + 1);
				if (*count >= size)
					break;
			}
		} else if (i < *count) {
			fail = 0;
			graph_drop_slot(table, count, i);
		}
	}
	mutex_unlock(&ftrace_lock);
	return fail ? -EINVAL : 0;
}

struct ftrace_graph_data {
	unsigned long *table;
	int size;
	int *count;
	const struct seq_operations *seq_ops;
};

// The listing's positions are the list's slots; placeholders are skipped, and an empty list is
// one summary line.
static void *g_at(struct ftrace_graph_data *fgd, loff_t pos)
{
	for (loff_t i = pos; i < *fgd->count; i++)
		if (fgd->table[i])
			return &fgd->table[i];
	return nullptr;
}

static struct ftrace_graph_data *g_data(struct seq_file *m)
{
	return (struct ftrace_graph_data *)m->private_;
}

static void *g_start(struct seq_file *m, loff_t *pos)
{
	struct ftrace_graph_data *fgd = g_data(m);

	mutex_lock(&graph_lock);
	if (!*fgd->count && !*pos)
		return (void *)1;
	void *v = g_at(fgd, *pos);
	if (v)
		*pos = (unsigned long *)v - fgd->table;
	return v;
}

static void *g_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct ftrace_graph_data *fgd = g_data(m);

	if (v == (void *)1) {
		++*pos;
		return nullptr;
	}
	v = g_at(fgd, *pos + 1);
	*pos = v ? (unsigned long *)v - fgd->table : *fgd->count;
	return v;
}

static void g_stop(struct seq_file *, void *)
{
	mutex_unlock(&graph_lock);
}

static int g_show(struct seq_file *m, void *v)
{
	if (v == (void *)1) {
		seq_puts(m, g_data(m)->table == ftrace_graph_notrace_funcs
				    ? "#### no functions disabled ####\n"
				    : "#### all functions enabled ####\n");
		return 0;
	}
	seq_printf(m, "%ps\n", (void *)*(unsigned long *)v);
	return 0;
}

static const struct seq_operations ftrace_graph_seq_ops = {
	.start = g_start,
	.stop = g_stop,
	.next = g_next,
	.show = g_show,
};

static int __ftrace_graph_open(struct file *file, unsigned long *table, int *count)
{
	if (ftrace_disabled)
		return -ENODEV;
	struct ftrace_graph_data *fgd =
		(struct ftrace_graph_data *)kzalloc(sizeof(*fgd), GFP_KERNEL);
	if (!fgd)
		return -ENOMEM;
	fgd->table = table;
	fgd->size = FTRACE_GRAPH_MAX_FUNCS;
	fgd->count = count;
	fgd->seq_ops = &ftrace_graph_seq_ops;

	int ret = 0;
	mutex_lock(&graph_lock);
	if ((file->f_mode & FM_WRITE) && (file->f_flags & O_TRUNC)) {
		WRITE_ONCE(*count, 0);
		smp_wmb();
		memset(table, 0, FTRACE_GRAPH_MAX_FUNCS * sizeof(*table));
	}
	if (file->f_mode & FM_READ) {
		ret = seq_open(file, fgd->seq_ops);
		if (!ret)
			((struct seq_file *)file->private_data)->private_ = fgd;
	} else {
		file->private_data = fgd;
	}
	mutex_unlock(&graph_lock);
	if (ret)
		kfree(fgd);
	return ret;
}

static int ftrace_graph_open(struct inode *, struct file *file)
{
	return __ftrace_graph_open(file, ftrace_graph_funcs, &ftrace_graph_count);
}

static int ftrace_graph_notrace_open(struct inode *, struct file *file)
{
	return __ftrace_graph_open(file, ftrace_graph_notrace_funcs, &ftrace_graph_notrace_count);
}

static struct ftrace_graph_data *graph_file_data(struct file *file)
{
	if (file->f_mode & FM_READ)
		return g_data((struct seq_file *)file->private_data);
	return (struct ftrace_graph_data *)file->private_data;
}

static int ftrace_graph_release(struct inode *inode, struct file *file)
{
	struct ftrace_graph_data *fgd = graph_file_data(file);

	if (file->f_mode & FM_READ)
		seq_release(inode, file);
	kfree(fgd);
	return 0;
}

// One pattern per call: the bytes it took, so that a writer's remaining text comes back in the
// next call. A pattern the call ends without a blank is taken whole.
static ssize_t ftrace_graph_write(struct file *file, const char __user *ubuf, size_t cnt,
				  loff_t *ppos)
{
	struct ftrace_graph_data *fgd = graph_file_data(file);

	if (!cnt)
		return 0;
	struct trace_parser *parser = (struct trace_parser *)kzalloc(sizeof(*parser), GFP_KERNEL);
	if (!parser)
		return -ENOMEM;
	ssize_t read = parser_get(parser, ubuf, cnt);
	if (read >= 0 && parser->idx) {
		parser->buffer[parser->idx] = 0;
		mutex_lock(&graph_lock);
		int ret = ftrace_set_func(fgd->table, fgd->count, fgd->size, parser->buffer);
		mutex_unlock(&graph_lock);
		if (ret)
			read = ret;
	}
	if (read > 0)
		*ppos += read;
	kfree(parser);
	return read;
}

static const struct file_operations ftrace_graph_fops = {
	.llseek = ftrace_filter_lseek,
	.read = seq_read,
	.write = ftrace_graph_write,
	.open = ftrace_graph_open,
	.release = ftrace_graph_release,
};

static const struct file_operations ftrace_graph_notrace_fops = {
	.llseek = ftrace_filter_lseek,
	.read = seq_read,
	.write = ftrace_graph_write,
	.open = ftrace_graph_notrace_open,
	.release = ftrace_graph_release,
};

// ---- a departing module

// The function list keeps a departing module's slots as placeholders, so that it never empties
// into "every function"; the notrace list lets them go.
static void graph_forget(unsigned long *table, int *count, unsigned long start, unsigned long end,
			 bool drop)
{
	for (int i = 0; i < *count;) {
		if (table[i] < start || table[i] >= end) {
			i++;
		} else if (!drop) {
			WRITE_ONCE(table[i], 0UL);
			i++;
		} else {
			graph_drop_slot(table, count, i);
		}
	}
}

void ftrace_forget_range(unsigned long start, unsigned long end)
{
	struct ftrace_func_entry *gone = nullptr;
	struct ftrace_iterator *it;
	struct instance_ops *io;

	mutex_lock(&graph_lock);
	mutex_lock(&ftrace_lock);
	graph_forget(ftrace_graph_funcs, &ftrace_graph_count, start, end, false);
	graph_forget(ftrace_graph_notrace_funcs, &ftrace_graph_notrace_count, start, end, true);
	ftrace_ops_hash_forget(global_ops.func_hash, start, end, &gone);
	list_for_each_entry(io, &instance_ops, list)
		if (io->ops.func_hash)
			ftrace_ops_hash_forget(io->ops.func_hash, start, end, &gone);
	// An edit's hash is its own; what it loses can go at once.
	list_for_each_entry(it, &open_edits, edit_node) {
		if (it->flags & FTRACE_ITER_NOTRACE)
			ftrace_hash_forget(it->hash, start, end, &gone);
		else
			ftrace_hash_forget(it->hash, start, end, nullptr);
	}
	ftrace_ops_forget_range(start, end, &gone);
	mutex_unlock(&ftrace_lock);
	mutex_unlock(&graph_lock);
	if (gone) {
		synchronize_sched();
		ftrace_free_entries(gone);
	}
}

// ---- dyn_ftrace_total_info and the root's files

static ssize_t total_info_read(struct file *, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[32];
	int n = snprintf(buf, sizeof(buf), "%ld \n", (long)READ_ONCE(ftrace_update_tot_cnt));

	return simple_read_from_buffer(ubuf, cnt, ppos, buf, n);
}

static const struct file_operations total_info_fops = {
	.llseek = default_llseek,
	.read = total_info_read,
};

// The root's function-tracing files (the core creates the rest of the root).
void ftrace_create_root_files(void)
{
	tracefs_create_file("dyn_ftrace_total_info", 0444, nullptr, nullptr, &total_info_fops);
	tracefs_create_file("available_filter_functions", 0444, nullptr, nullptr,
			    &ftrace_avail_fops);
	tracefs_create_file("enabled_functions", 0444, nullptr, nullptr, &ftrace_enabled_fops);
	ftrace_create_filter_files(&global_ops, nullptr);
	// Read-only by mode, yet written: only a writer that overrides permissions changes them.
	tracefs_create_file("set_graph_function", 0444, nullptr, nullptr, &ftrace_graph_fops);
	tracefs_create_file("set_graph_notrace", 0444, nullptr, nullptr, &ftrace_graph_notrace_fops);
	tracefs_create_file("set_ftrace_pid", 0644, nullptr, nullptr, &ftrace_pid_fops);
}

static int __init ftrace_mod_cmd_init(void)
{
	return register_ftrace_command(&ftrace_mod_cmd);
}
core_initcall(ftrace_mod_cmd_init);

// ---- the boot line

#define FTRACE_FILTER_SIZE 2048
static char ftrace_filter_buf[FTRACE_FILTER_SIZE] __initdata;
static char ftrace_notrace_buf[FTRACE_FILTER_SIZE] __initdata;
static char ftrace_graph_buf[FTRACE_FILTER_SIZE] __initdata;
static char ftrace_graph_notrace_buf[FTRACE_FILTER_SIZE] __initdata;

static int __init set_ftrace_filter(char *str)
{
	strlcpy(ftrace_filter_buf, str, FTRACE_FILTER_SIZE);
	return 1;
}
__setup("ftrace_filter=", set_ftrace_filter);

static int __init set_ftrace_notrace(char *str)
{
	strlcpy(ftrace_notrace_buf, str, FTRACE_FILTER_SIZE);
	return 1;
}
__setup("ftrace_notrace=", set_ftrace_notrace);

static int __init set_graph_function(char *str)
{
	strlcpy(ftrace_graph_buf, str, FTRACE_FILTER_SIZE);
	return 1;
}
__setup("ftrace_graph_filter=", set_graph_function);

static int __init set_graph_notrace_function(char *str)
{
	strlcpy(ftrace_graph_notrace_buf, str, FTRACE_FILTER_SIZE);
	return 1;
}
__setup("ftrace_graph_notrace=", set_graph_notrace_function);

// Adds each of buf's comma-separated patterns to the callback's filter (enable) or notrace hash.
// All go into one copy, installed once: at start-up nothing may wait for a grace period.
int ftrace_set_early_filter(struct ftrace_ops *ops, char *buf, int enable)
{
	if (!ops->func_hash)
		ops->func_hash = &ops->local_hash;
	struct ftrace_hash *hash = copy_ftrace_hash(enable ? ops->func_hash->filter_hash
							  : ops->func_hash->notrace_hash);
	char *func;

	if (!hash)
		return -ENOMEM;
	while ((func = strsep(&buf, ","))) {
		if (!*func)
			continue;
		if (match_records(hash, func, (int)strlen(func), nullptr) <= 0)
			pr_debug("ftrace: function %s not traceable\n", func);
	}
	return ftrace_hash_install(ops, enable, hash);
}

static void __init set_early_graph(char *buf, unsigned long *table, int *count)
{
	char *func;

	mutex_lock(&graph_lock);
	while ((func = strsep(&buf, ","))) {
		if (*func && ftrace_set_func(table, count, FTRACE_GRAPH_MAX_FUNCS, func) < 0)
			pr_debug("ftrace: function %s not traceable\n", func);
	}
	mutex_unlock(&graph_lock);
}

void __init ftrace_apply_boot_filters(void)
{
	if (ftrace_filter_buf[0])
		ftrace_set_early_filter(&global_ops, ftrace_filter_buf, 1);
	if (ftrace_notrace_buf[0])
		ftrace_set_early_filter(&global_ops, ftrace_notrace_buf, 0);
	if (ftrace_graph_buf[0])
		set_early_graph(ftrace_graph_buf, ftrace_graph_funcs, &ftrace_graph_count);
	if (ftrace_graph_notrace_buf[0])
		set_early_graph(ftrace_graph_notrace_buf, ftrace_graph_notrace_funcs,
				&ftrace_graph_notrace_count);
}
