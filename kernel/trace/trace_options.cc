// Trace options: the core switches of trace_flags and the current tracer's own, set by name
// through "trace_options", by 0/1 through the files of the "options" directory, or from the
// boot line.
//
// trace_flags is one word for every array, written only under trace_types_lock; the recording
// and printing paths read it without a lock and may see either side of a change.
#include <norvo/trace.h>
#include <norvo/tracefs.h>
#include <norvo/fs.h>
#include <norvo/seq_file.h>
#include <norvo/uaccess.h>
#include <norvo/kstrtox.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include "trace_internal.h"

// Indexed by bit number: the order of the listings is how user space sees the bits.
const char *const trace_options[] = {
	"print-parent", "sym-offset", "sym-addr", "verbose", "raw", "hex", "bin", "block",
	"stacktrace", "trace_printk", "ftrace_preempt", "branch", "annotate", "userstacktrace",
	"sym-userobj", "printk-msg-only", "context-info", "latency-format", "sleep-time",
	"graph-time", "record-cmd", "overwrite", "disable_on_free", "irq-info", "markers",
	"function-trace", nullptr,
};

// The top array's current tracer's option files.
static struct trace_option_dentry *topts;

int trace_keep_overwrite(struct tracer *tracer, u32 mask, int set)
{
	if (tracer->enabled && (mask & TRACE_ITER_OVERWRITE) && !set)
		return -1;
	return 0;
}

int set_tracer_flag(struct trace_array *tr, unsigned int mask, int enabled)
{
	if (!!(trace_flags & mask) == !!enabled)
		return 0;
	if (tr->current_trace->flag_changed && tr->current_trace->flag_changed(tr, mask, !!enabled))
		return -EINVAL;

	if (enabled)
		trace_flags |= mask;
	else
		trace_flags &= ~mask;

	if (mask & TRACE_ITER_OVERWRITE) {
		if (tr->trace_buffer.buffer)
			ring_buffer_change_overwrite(tr->trace_buffer.buffer, enabled);
		if (tr->max_buffer.buffer)
			ring_buffer_change_overwrite(tr->max_buffer.buffer, enabled);
	}
	return 0;
}

static int __set_tracer_option(struct trace_array *tr, struct tracer_flags *tracer_flags,
			       struct tracer_opt *opts, int neg)
{
	struct tracer *trace = tr->current_trace;
	int ret = trace->set_flag(tr, tracer_flags->val, opts->bit, !neg);

	if (ret)
		return ret;
	if (neg)
		tracer_flags->val &= ~opts->bit;
	else
		tracer_flags->val |= opts->bit;
	return 0;
}

static int set_tracer_option(struct trace_array *tr, const char *cmp, int neg)
{
	struct tracer_flags *tracer_flags = tr->current_trace->flags;

	for (struct tracer_opt *opts = tracer_flags->opts; opts->name; opts++) {
		if (strcmp(cmp, opts->name) == 0)
			return __set_tracer_option(tr, tracer_flags, opts, neg);
	}
	return -EINVAL;
}

int trace_set_options(struct trace_array *tr, char *option)
{
	char *cmp = strim(option);
	int neg = 0, ret = -ENODEV, i;

	if (strncmp(cmp, "no", 2) == 0) {
		neg = 1;
		cmp += 2;
	}

	mutex_lock(&trace_types_lock);
	for (i = 0; trace_options[i]; i++) {
		if (strcmp(cmp, trace_options[i]) == 0) {
			ret = set_tracer_flag(tr, 1U << i, !neg);
			break;
		}
	}
	if (!trace_options[i])
		ret = set_tracer_option(tr, cmp, neg);
	mutex_unlock(&trace_types_lock);
	return ret;
}

// ---- trace_options

static int tracing_trace_options_show(struct seq_file *m, void *)
{
	struct trace_array *tr = (struct trace_array *)m->private_;

	mutex_lock(&trace_types_lock);
	for (int i = 0; trace_options[i]; i++)
		seq_printf(m, "%s%s\n", (trace_flags & (1U << i)) ? "" : "no", trace_options[i]);

	struct tracer_flags *flags = tr->current_trace->flags;
	for (struct tracer_opt *opt = flags->opts; opt->name; opt++)
		seq_printf(m, "%s%s\n", (flags->val & opt->bit) ? "" : "no", opt->name);
	mutex_unlock(&trace_types_lock);
	return 0;
}

static int tracing_trace_options_open(struct inode *inode, struct file *file)
{
	return tracing_single_open_tr(inode, file, tracing_trace_options_show);
}

static ssize_t tracing_trace_options_write(struct file *filp, const char __user *ubuf, size_t cnt,
					   loff_t *ppos)
{
	return tracing_write_word(filp, ubuf, cnt, ppos, trace_set_options);
}

const struct file_operations tracing_iter_fops = {
	.llseek = seq_lseek, .read = seq_read, .write = tracing_trace_options_write,
	.open = tracing_trace_options_open, .release = tracing_single_release_tr,
};

// ---- the files of the "options" directory

static ssize_t read_bit(char __user *ubuf, size_t cnt, loff_t *ppos, bool set)
{
	return simple_read_from_buffer(ubuf, cnt, ppos, set ? "1\n" : "0\n", 2);
}

// A written 0 or 1.
static int write_bit(const char __user *ubuf, size_t cnt, unsigned long *val)
{
	int ret = kstrtoul_from_user(ubuf, cnt, 10, val);

	if (ret)
		return ret;
	return *val > 1 ? -EINVAL : 0;
}

// Whether an open file's record is still one of the current tracer's: a tracer switch frees the
// records of the files it removes while they may still be open. Caller holds trace_types_lock;
// the record is only compared, never read, until it is known to be live.
static bool topt_live(const struct trace_option_dentry *topt)
{
	if (!topts)
		return false;
	for (const struct trace_option_dentry *t = topts; t->opt; t++) {
		if (t == topt)
			return true;
	}
	return false;
}

static ssize_t trace_options_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *topt = (struct trace_option_dentry *)filp->private_data;
	bool set;

	mutex_lock(&trace_types_lock);
	if (!topt_live(topt)) {
		mutex_unlock(&trace_types_lock);
		return -ENODEV;
	}
	set = topt->flags->val & topt->opt->bit;
	mutex_unlock(&trace_types_lock);
	return read_bit(ubuf, cnt, ppos, set);
}

static ssize_t trace_options_write(struct file *filp, const char __user *ubuf, size_t cnt,
				   loff_t *ppos)
{
	auto *topt = (struct trace_option_dentry *)filp->private_data;
	unsigned long val;
	int ret = write_bit(ubuf, cnt, &val);

	if (ret)
		return ret;
	mutex_lock(&trace_types_lock);
	if (!topt_live(topt))
		ret = -ENODEV;
	else if (!!(topt->flags->val & topt->opt->bit) != val)
		ret = __set_tracer_option(topt->tr, topt->flags, topt->opt, !val);
	mutex_unlock(&trace_types_lock);
	if (ret)
		return ret;
	*ppos += cnt;
	return cnt;
}

static const struct file_operations trace_options_fops = {
	.llseek = generic_file_llseek, .read = trace_options_read, .write = trace_options_write,
	.open = tracing_open_generic,
};

static ssize_t trace_options_core_read(struct file *filp, char __user *ubuf, size_t cnt,
				       loff_t *ppos)
{
	long index = (long)filp->private_data;

	return read_bit(ubuf, cnt, ppos, trace_flags & (1U << index));
}

static ssize_t trace_options_core_write(struct file *filp, const char __user *ubuf, size_t cnt,
					loff_t *ppos)
{
	long index = (long)filp->private_data;
	unsigned long val;
	int ret = write_bit(ubuf, cnt, &val);

	if (ret)
		return ret;
	mutex_lock(&trace_types_lock);
	ret = set_tracer_flag(&global_trace, 1U << index, val);
	mutex_unlock(&trace_types_lock);
	if (ret < 0)
		return ret;
	*ppos += cnt;
	return cnt;
}

static const struct file_operations trace_options_core_fops = {
	.llseek = generic_file_llseek, .read = trace_options_core_read,
	.write = trace_options_core_write, .open = tracing_open_generic,
};

static struct dentry *trace_options_init_dentry(struct trace_array *tr)
{
	if (tr->options)
		return tr->options;
	tr->options = tracefs_create_dir("options", tracing_get_dentry(tr));
	if (!tr->options)
		pr_warn("Could not create tracefs directory 'options'\n");
	return tr->options;
}

struct trace_option_dentry *create_trace_option_files(struct trace_array *tr,
						      struct tracer *tracer)
{
	struct trace_option_dentry *arr;
	struct tracer_flags *flags = tracer->flags;
	int cnt = 0;

	if (!flags || !flags->opts)
		return nullptr;
	while (flags->opts[cnt].name)
		cnt++;
	arr = (struct trace_option_dentry *)kcalloc(cnt + 1, sizeof(*arr), GFP_KERNEL);
	if (!arr)
		return nullptr;
	for (int i = 0; i < cnt; i++) {
		struct dentry *dir = trace_options_init_dentry(tr);
		arr[i].opt = &flags->opts[i];
		arr[i].flags = flags;
		arr[i].tr = tr;
		if (!dir)
			continue;
		arr[i].entry = trace_create_file(flags->opts[i].name, 0644, dir, &arr[i],
						 &trace_options_fops);
	}
	return arr;
}

void destroy_trace_option_files(struct trace_option_dentry *arr)
{
	if (!arr)
		return;
	for (struct trace_option_dentry *t = arr; t->opt; t++) {
		if (t->entry)
			tracefs_remove(t->entry);
	}
	kfree(arr);
}

void update_tracer_options(struct trace_array *tr, struct tracer *t)
{
	// Instances get no tracer option files; before tracefs has its files there is nothing to
	// change (the start-up makes them for the tracer current then).
	if (!(tr->flags & TRACE_ARRAY_FL_GLOBAL) || !tr->options)
		return;
	destroy_trace_option_files(topts);
	topts = create_trace_option_files(tr, t);
}

void create_trace_options_dir(struct trace_array *tr)
{
	struct dentry *d = trace_options_init_dentry(tr);

	if (!d)
		return;
	for (long i = 0; trace_options[i]; i++)
		trace_create_file(trace_options[i], 0644, d, (void *)i, &trace_options_core_fops);
	mutex_lock(&trace_types_lock);
	topts = create_trace_option_files(tr, tr->current_trace);
	mutex_unlock(&trace_types_lock);
}

// The boot text: option words separated by commas, each applied as a write to "trace_options"
// would apply it; a word that is not an option does not stop the rest.
void trace_apply_option_list(char *buf)
{
	char *option;

	while ((option = strsep(&buf, ",")) != nullptr) {
		if (*option)
			trace_set_options(&global_trace, option);
	}
}

void __init trace_apply_boot_options(void)
{
	if (trace_boot_options)
		trace_apply_option_list(trace_boot_options);
}
