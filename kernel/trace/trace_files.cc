// The tracefs control files of a trace array (the top array's at the root of tracefs) and the
// top array's global files: tracers, sizes, the clock, on/off, latencies, saved command names.
//
// Trust boundary: everything written to these files is user input, copied in with a length
// limit and parsed once here; writers of control state serialise on trace_types_lock.
#include <norvo/ftrace.h>
#include <norvo/trace.h>
#include <norvo/trace_clock.h>
#include <norvo/tracefs.h>
#include <norvo/debugfs.h>
#include <norvo/mount.h>
#include <norvo/fs.h>
#include <norvo/seq_file.h>
#include <norvo/uaccess.h>
#include <norvo/kstrtox.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/preempt.h>
#include <norvo/spinlock.h>
#include <norvo/dcache.h>
#include <norvo/mm.h>
#include <norvo/highmem.h>
#include <norvo/irqflags.h>
#include "trace_entries.h"
#include "trace_internal.h"

struct dentry *trace_create_file(const char *name, umode_t mode, struct dentry *parent,
				 void *data, const struct file_operations *fops)
{
	struct dentry *ret = tracefs_create_file(name, mode, parent, data, fops);

	if (!ret)
		pr_warn("Could not create tracefs '%s' entry\n", name);
	return ret;
}

int tracing_open_generic(struct inode *inode, struct file *filp)
{
	if (tracing_disabled)
		return -ENODEV;
	filp->private_data = inode->i_private;
	return 0;
}

int tracing_open_generic_tr(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;

	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	filp->private_data = inode->i_private;
	return 0;
}

int tracing_release_generic_tr(struct inode *inode, struct file *)
{
	trace_array_put((struct trace_array *)inode->i_private);
	return 0;
}

// A decimal number written by user space.
static int write_ulong(const char __user *ubuf, size_t cnt, unsigned long *val)
{
	return kstrtoul_from_user(ubuf, cnt, 10, val);
}

// ---- available_tracers, current_tracer

static void *t_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	struct tracer *t = (struct tracer *)v;

	(*pos)++;
	t = t ? t->next : nullptr;
	// An instance lists only the tracers it may take.
	while (t && !(tr->flags & TRACE_ARRAY_FL_GLOBAL) && !t->allow_instances)
		t = t->next;
	return t;
}

static void *t_start(struct seq_file *m, loff_t *pos)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	struct tracer *t = trace_types;
	loff_t l = 0;

	mutex_lock(&trace_types_lock);
	while (t && !(tr->flags & TRACE_ARRAY_FL_GLOBAL) && !t->allow_instances)
		t = t->next;
	for (; t && l < *pos; t = (struct tracer *)t_next(m, t, &l))
		;
	return t;
}

static void t_stop(struct seq_file *, void *)
{
	mutex_unlock(&trace_types_lock);
}

static int t_show(struct seq_file *m, void *v)
{
	struct tracer *t = (struct tracer *)v;

	seq_puts(m, t->name);
	seq_putc(m, t->next ? ' ' : '\n');
	return 0;
}

static const struct seq_operations show_traces_seq_ops = {
	.start = t_start, .stop = t_stop, .next = t_next, .show = t_show,
};

// Every file of an array pins it while open: an instance is freed when its directory goes.
static int show_traces_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;

	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	int ret = seq_open(file, &show_traces_seq_ops);
	if (!ret)
		((struct seq_file *)file->private_data)->private_ = tr;
	else
		trace_array_put(tr);
	return ret;
}

static int show_traces_release(struct inode *inode, struct file *file)
{
	trace_array_put((struct trace_array *)inode->i_private);
	return seq_release(inode, file);
}

static const struct file_operations show_traces_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = show_traces_open,
	.release = show_traces_release,
};

static ssize_t tracing_set_trace_read(struct file *filp, char __user *ubuf, size_t cnt,
				      loff_t *ppos)
{
	struct trace_array *tr = (struct trace_array *)filp->private_data;
	char buf[TRACER_NAME_MAX + 2];
	int r;

	mutex_lock(&trace_types_lock);
	r = snprintf(buf, sizeof(buf), "%s\n", tr->current_trace->name);
	mutex_unlock(&trace_types_lock);
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, r);
}

static ssize_t tracing_set_trace_write(struct file *filp, const char __user *ubuf, size_t cnt,
				       loff_t *ppos)
{
	struct trace_array *tr = (struct trace_array *)filp->private_data;
	char buf[TRACER_NAME_MAX + 1];
	size_t len = min(cnt, (size_t)TRACER_NAME_MAX);
	int ret;

	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	buf[len] = 0;
	// Trailing white space only: a name never starts with it.
	for (size_t i = len; i > 1 && isspace(buf[i - 1]); i--)
		buf[i - 1] = 0;
	ret = tracing_set_tracer(tr, buf);
	if (ret < 0)
		return ret;
	*ppos += cnt;
	return cnt;
}

static const struct file_operations set_tracer_fops = {
	.llseek = generic_file_llseek, .read = tracing_set_trace_read, .write = tracing_set_trace_write,
	.open = tracing_open_generic_tr, .release = tracing_release_generic_tr,
};

// ---- buffer sizes

static ssize_t tracing_entries_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct inode *inode = file_inode(filp);
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int cpu = tracing_get_cpu(inode);
	char buf[64];
	int r = 0;

	mutex_lock(&trace_types_lock);
	if (cpu == RING_BUFFER_ALL_CPUS) {
		unsigned long size = 0;
		bool same = true, first = true;
		int i;
		for_each_cpu(i, tracing_buffer_mask) {
			if (first) {
				size = tr->trace_buffer.data[i].entries;
				first = false;
			} else if (size != tr->trace_buffer.data[i].entries) {
				same = false;
				break;
			}
		}
		if (!same)
			r = snprintf(buf, sizeof(buf), "X\n");
		else if (!ring_buffer_expanded)
			r = snprintf(buf, sizeof(buf), "%lu (expanded: %lu)\n", size >> 10,
				     trace_buf_size >> 10);
		else
			r = snprintf(buf, sizeof(buf), "%lu\n", size >> 10);
	} else {
		r = snprintf(buf, sizeof(buf), "%lu\n", tr->trace_buffer.data[cpu].entries >> 10);
	}
	mutex_unlock(&trace_types_lock);
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, r);
}

static ssize_t tracing_entries_write(struct file *filp, const char __user *ubuf, size_t cnt,
				     loff_t *ppos)
{
	struct inode *inode = file_inode(filp);
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int cpu = tracing_get_cpu(inode);
	unsigned long val, bytes;
	int ret;

	ret = write_ulong(ubuf, cnt, &val);
	if (ret)
		return ret;
	// A size whose byte count does not fit the word would wrap to a small buffer.
	if (!val || __builtin_mul_overflow(val, 1024UL, &bytes))
		return -EINVAL;

	mutex_lock(&trace_types_lock);
	if (cpu != RING_BUFFER_ALL_CPUS && !cpumask_test_cpu(cpu, tracing_buffer_mask)) {
		ret = -EINVAL;
	} else {
		ret = __tracing_resize_ring_buffer(tr, bytes, cpu);
		if (ret < 0)
			ret = -ENOMEM;
	}
	mutex_unlock(&trace_types_lock);
	if (ret < 0)
		return ret;
	*ppos += cnt;
	return cnt;
}

static const struct file_operations tracing_entries_fops = {
	.llseek = generic_file_llseek, .read = tracing_entries_read, .write = tracing_entries_write,
	.open = tracing_open_generic_tr, .release = tracing_release_generic_tr,
};

static ssize_t tracing_total_entries_read(struct file *filp, char __user *ubuf, size_t cnt,
					  loff_t *ppos)
{
	struct trace_array *tr = (struct trace_array *)filp->private_data;
	unsigned long size = 0, expanded_size = 0;
	char buf[64];
	int r, cpu;

	mutex_lock(&trace_types_lock);
	for_each_cpu(cpu, tracing_buffer_mask) {
		size += tr->trace_buffer.data[cpu].entries >> 10;
		if (!ring_buffer_expanded)
			expanded_size += trace_buf_size >> 10;
	}
	if (ring_buffer_expanded)
		r = snprintf(buf, sizeof(buf), "%lu\n", size);
	else
		r = snprintf(buf, sizeof(buf), "%lu (expanded: %lu)\n", size, expanded_size);
	mutex_unlock(&trace_types_lock);
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, r);
}

static const struct file_operations tracing_total_entries_fops = {
	.llseek = generic_file_llseek, .read = tracing_total_entries_read,
	.open = tracing_open_generic_tr, .release = tracing_release_generic_tr,
};

static ssize_t tracing_free_buffer_write(struct file *, const char __user *, size_t cnt,
					 loff_t *ppos)
{
	*ppos += cnt;
	return cnt;
}

// Closing frees: a program that dies holding the file open frees the memory as well.
static int tracing_free_buffer_release(struct inode *inode, struct file *)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;

	if (trace_flags & TRACE_ITER_STOP_ON_FREE)
		tracer_tracing_off(tr);
	mutex_lock(&trace_types_lock);
	__tracing_resize_ring_buffer(tr, 0, RING_BUFFER_ALL_CPUS);
	mutex_unlock(&trace_types_lock);
	trace_array_put(tr);
	return 0;
}

static const struct file_operations tracing_free_buffer_fops = {
	.write = tracing_free_buffer_write, .open = tracing_open_generic_tr,
	.release = tracing_free_buffer_release,
};

// ---- trace_clock

static int tracing_clock_show(struct seq_file *m, void *)
{
	struct trace_array *tr = (struct trace_array *)m->private_;

	for (int i = 0; i < trace_clocks_count; i++)
		seq_printf(m, "%s%s%s%s", i ? " " : "", i == tr->clock_id ? "[" : "",
			   trace_clocks[i].name, i == tr->clock_id ? "]" : "");
	seq_putc(m, '\n');
	return 0;
}

// A single-shot sequential file of the array that pins it while open.
int tracing_single_open_tr(struct inode *inode, struct file *file,
			   int (*show)(struct seq_file *, void *))
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret;

	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(tr))
		return -ENODEV;
	ret = single_open(file, show, inode->i_private);
	if (ret < 0)
		trace_array_put(tr);
	return ret;
}

int tracing_single_release_tr(struct inode *inode, struct file *file)
{
	trace_array_put((struct trace_array *)inode->i_private);
	return single_release(inode, file);
}

// One short word written to a single-shot file of an array, applied whole: 63 bytes at most.
ssize_t tracing_write_word(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos,
			   int (*apply)(struct trace_array *tr, char *word))
{
	struct seq_file *m = (struct seq_file *)filp->private_data;
	struct trace_array *tr = (struct trace_array *)m->private_;
	char buf[64];
	int ret;

	if (cnt >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	ret = apply(tr, buf);
	if (ret < 0)
		return ret;
	*fpos += cnt;
	return cnt;
}

static int tracing_clock_open(struct inode *inode, struct file *file)
{
	return tracing_single_open_tr(inode, file, tracing_clock_show);
}

static int set_clock_word(struct trace_array *tr, char *word)
{
	return tracing_set_clock(tr, strim(word));
}

static ssize_t tracing_clock_write(struct file *filp, const char __user *ubuf, size_t cnt,
				   loff_t *fpos)
{
	return tracing_write_word(filp, ubuf, cnt, fpos, set_clock_word);
}

static const struct file_operations trace_clock_fops = {
	.llseek = seq_lseek, .read = seq_read, .write = tracing_clock_write,
	.open = tracing_clock_open, .release = tracing_single_release_tr,
};

// ---- tracing_on

static ssize_t rb_simple_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = (struct trace_array *)filp->private_data;
	char buf[64];
	int r = snprintf(buf, sizeof(buf), "%d\n", tracer_tracing_is_on(tr));

	return simple_read_from_buffer(ubuf, cnt, ppos, buf, r);
}

static ssize_t rb_simple_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = (struct trace_array *)filp->private_data;
	unsigned long val;
	int ret;

	ret = write_ulong(ubuf, cnt, &val);
	if (ret)
		return ret;
	if (tr->trace_buffer.buffer) {
		mutex_lock(&trace_types_lock);
		if (val) {
			tracer_tracing_on(tr);
			if (tr->current_trace->start)
				tr->current_trace->start(tr);
		} else {
			tracer_tracing_off(tr);
			if (tr->current_trace->stop)
				tr->current_trace->stop(tr);
		}
		mutex_unlock(&trace_types_lock);
	}
	(*ppos)++;
	return cnt;
}

static const struct file_operations rb_simple_fops = {
	.llseek = default_llseek, .read = rb_simple_read, .write = rb_simple_write,
	.open = tracing_open_generic_tr, .release = tracing_release_generic_tr,
};

// ---- tracing_max_latency, tracing_thresh

static ssize_t tracing_nsecs_read(unsigned long *ptr, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	long val = *ptr == (unsigned long)-1 ? -1 : (long)(*ptr / 1000);
	int r = snprintf(buf, sizeof(buf), "%ld\n", val);

	if (r > (int)sizeof(buf))
		r = sizeof(buf);
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, r);
}

// Microseconds in, nanoseconds stored: a value whose product does not fit is refused.
static ssize_t tracing_nsecs_write(unsigned long *ptr, const char __user *ubuf, size_t cnt)
{
	unsigned long val, ns;
	int ret = write_ulong(ubuf, cnt, &val);

	if (ret)
		return ret;
	if (__builtin_mul_overflow(val, 1000UL, &ns))
		return -EINVAL;
	*ptr = ns;
	return cnt;
}

static ssize_t tracing_max_lat_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = (struct trace_array *)filp->private_data;

	return tracing_nsecs_read(&tr->max_latency, ubuf, cnt, ppos);
}

static ssize_t tracing_max_lat_write(struct file *filp, const char __user *ubuf, size_t cnt,
				     loff_t *)
{
	struct trace_array *tr = (struct trace_array *)filp->private_data;

	return tracing_nsecs_write(&tr->max_latency, ubuf, cnt);
}

static const struct file_operations tracing_max_lat_fops = {
	.llseek = generic_file_llseek, .read = tracing_max_lat_read, .write = tracing_max_lat_write,
	.open = tracing_open_generic_tr, .release = tracing_release_generic_tr,
};

static ssize_t tracing_thresh_read(struct file *, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return tracing_nsecs_read(&tracing_thresh, ubuf, cnt, ppos);
}

static ssize_t tracing_thresh_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *)
{
	struct trace_array *tr = &global_trace;
	ssize_t ret;

	mutex_lock(&trace_types_lock);
	ret = tracing_nsecs_write(&tracing_thresh, ubuf, cnt);
	if (ret >= 0 && tr->current_trace->update_thresh) {
		int r = tr->current_trace->update_thresh(tr);
		if (r < 0)
			ret = r;
	}
	mutex_unlock(&trace_types_lock);
	return ret;
}

static const struct file_operations tracing_thresh_fops = {
	.llseek = generic_file_llseek, .read = tracing_thresh_read, .write = tracing_thresh_write,
	.open = tracing_open_generic,
};

// ---- tracing_cpumask

static DEFINE_MUTEX(tracing_cpumask_update_lock);

static ssize_t tracing_cpumask_read(struct file *filp, char __user *ubuf, size_t count,
				    loff_t *ppos)
{
	struct trace_array *tr = (struct trace_array *)file_inode(filp)->i_private;
	char buf[NR_CPUS / 4 + NR_CPUS / 32 + 2];
	int len;

	mutex_lock(&tracing_cpumask_update_lock);
	len = snprintf(buf, sizeof(buf), "%*pb\n", nr_cpu_ids, cpumask_bits(tr->tracing_cpumask));
	if (len >= (int)count) {
		len = -EINVAL;
		goto out;
	}
	len = simple_read_from_buffer(ubuf, count, ppos, buf, len);
out:
	mutex_unlock(&tracing_cpumask_update_lock);
	return len;
}

static ssize_t tracing_cpumask_write(struct file *filp, const char __user *ubuf, size_t count,
				     loff_t *)
{
	struct trace_array *tr = (struct trace_array *)file_inode(filp)->i_private;
	struct cpumask mask;
	int cpu, err;

	cpumask_clear(&mask);
	err = bitmap_parse_user(ubuf, count, cpumask_bits(&mask), nr_cpumask_bits);
	if (err)
		return err;

	mutex_lock(&tracing_cpumask_update_lock);
	// No buffer swap may run while the per-CPU disable counts change hands.
	local_irq_disable();
	arch_spin_lock(&tr->max_lock);
	for_each_cpu(cpu, tracing_buffer_mask) {
		bool was = cpumask_test_cpu(cpu, tr->tracing_cpumask);
		bool now = cpumask_test_cpu(cpu, &mask);
		if (was && !now) {
			atomic_inc(&tr->trace_buffer.data[cpu].disabled);
			ring_buffer_record_disable_cpu(tr->trace_buffer.buffer, cpu);
		} else if (!was && now) {
			atomic_dec(&tr->trace_buffer.data[cpu].disabled);
			ring_buffer_record_enable_cpu(tr->trace_buffer.buffer, cpu);
		}
	}
	arch_spin_unlock(&tr->max_lock);
	local_irq_enable();
	cpumask_copy(tr->tracing_cpumask, &mask);
	mutex_unlock(&tracing_cpumask_update_lock);
	return count;
}

static const struct file_operations tracing_cpumask_fops = {
	.llseek = generic_file_llseek, .read = tracing_cpumask_read, .write = tracing_cpumask_write,
	.open = tracing_open_generic_tr, .release = tracing_release_generic_tr,
};

// ---- saved_cmdlines, saved_cmdlines_size: the table is held locked from start to stop

static unsigned *saved_cmdlines_from(unsigned i, loff_t skip)
{
	for (; i < savedcmd->cmdline_num; i++) {
		if (savedcmd->map_cmdline_to_pid[i] == NO_CMDLINE_MAP)
			continue;
		if (skip-- == 0)
			return &savedcmd->map_cmdline_to_pid[i];
	}
	return nullptr;
}

static void *saved_cmdlines_start(struct seq_file *, loff_t *pos)
{
	preempt_disable();
	arch_spin_lock(&trace_cmdline_lock);
	return saved_cmdlines_from(0, *pos);
}

static void *saved_cmdlines_next(struct seq_file *, void *v, loff_t *pos)
{
	(*pos)++;
	return saved_cmdlines_from((unsigned *)v - savedcmd->map_cmdline_to_pid + 1, 0);
}

static void saved_cmdlines_stop(struct seq_file *, void *)
{
	arch_spin_unlock(&trace_cmdline_lock);
	preempt_enable();
}

static int saved_cmdlines_show(struct seq_file *m, void *v)
{
	char buf[TASK_COMM_LEN];
	unsigned pid = *(unsigned *)v;

	__trace_find_cmdline(pid, buf);
	seq_printf(m, "%d %s\n", pid, buf);
	return 0;
}

static const struct seq_operations tracing_saved_cmdlines_seq_ops = {
	.start = saved_cmdlines_start, .stop = saved_cmdlines_stop, .next = saved_cmdlines_next,
	.show = saved_cmdlines_show,
};

static int tracing_saved_cmdlines_open(struct inode *, struct file *filp)
{
	if (tracing_disabled)
		return -ENODEV;
	return seq_open(filp, &tracing_saved_cmdlines_seq_ops);
}

static const struct file_operations tracing_saved_cmdlines_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = tracing_saved_cmdlines_open,
	.release = seq_release,
};

static ssize_t tracing_saved_cmdlines_size_read(struct file *, char __user *ubuf, size_t cnt,
						 loff_t *ppos)
{
	char buf[64];
	int r;

	preempt_disable();
	arch_spin_lock(&trace_cmdline_lock);
	r = snprintf(buf, sizeof(buf), "%u\n", savedcmd->cmdline_num);
	arch_spin_unlock(&trace_cmdline_lock);
	preempt_enable();
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, r);
}

static ssize_t tracing_saved_cmdlines_size_write(struct file *, const char __user *ubuf, size_t cnt,
						  loff_t *ppos)
{
	unsigned long val;
	int ret = write_ulong(ubuf, cnt, &val);

	if (ret)
		return ret;
	if (val > UINT_MAX)
		return -EINVAL;
	ret = tracing_resize_saved_cmdlines((unsigned)val);
	if (ret < 0)
		return ret;
	*ppos += cnt;
	return cnt;
}

static const struct file_operations tracing_saved_cmdlines_size_fops = {
	.llseek = generic_file_llseek, .read = tracing_saved_cmdlines_size_read,
	.write = tracing_saved_cmdlines_size_write, .open = tracing_open_generic,
};

// ---- trace_marker

#define TRACE_MARKER_MAX 1024

// The text is copied straight from the writer's pinned pages into the reservation: a fault while
// holding a reservation could not be served.
ssize_t tracing_mark_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos)
{
	struct trace_array *tr = (struct trace_array *)filp->private_data;
	unsigned long addr = (unsigned long)ubuf;
	struct page *pages[2];
	void *map_page[2];
	int nr_pages = 1, offset, i, ret;
	unsigned long irq_flags;
	ssize_t written;

	if (tracing_disabled || !(trace_flags & TRACE_ITER_MARKERS))
		return -EINVAL;
	if (cnt > TRACE_MARKER_MAX)
		cnt = TRACE_MARKER_MAX;
	// Nothing to store; the text's last byte below would be read before the buffer.
	if (!cnt)
		return 0;
	if ((addr & PAGE_MASK) != ((addr + cnt - 1) & PAGE_MASK))
		nr_pages = 2;
	offset = addr & (PAGE_SIZE - 1);
	addr &= PAGE_MASK;

	ret = get_user_pages_fast(addr, nr_pages, 0, pages);
	if (ret < nr_pages) {
		while (--ret >= 0)
			put_page(pages[ret]);
		return -EFAULT;
	}
	for (i = 0; i < nr_pages; i++)
		map_page[i] = kmap_atomic(pages[i]);

	local_save_flags(irq_flags);
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event = trace_buffer_lock_reserve(
		buffer, TRACE_PRINT, sizeof(struct print_entry) + cnt + 2, irq_flags, preempt_count());
	if (!event) {
		written = -EBADF;
		goto out_unlock;
	}
	{
		auto *entry = (struct print_entry *)ring_buffer_event_data(event);
		entry->ip = (unsigned long)&tracing_mark_write;
		if (nr_pages == 2) {
			size_t len = PAGE_SIZE - offset;
			memcpy(entry->buf, (char *)map_page[0] + offset, len);
			memcpy(entry->buf + len, map_page[1], cnt - len);
		} else {
			memcpy(entry->buf, (char *)map_page[0] + offset, cnt);
		}
		if (entry->buf[cnt - 1] != '\n') {
			entry->buf[cnt] = '\n';
			entry->buf[cnt + 1] = 0;
		} else {
			entry->buf[cnt] = 0;
		}
	}
	__buffer_unlock_commit(buffer, event);
	written = cnt;
	*fpos += written;
out_unlock:
	for (i = nr_pages - 1; i >= 0; i--) {
		kunmap_atomic(map_page[i]);
		put_page(pages[i]);
	}
	return written;
}

static const struct file_operations tracing_mark_fops = {
	.llseek = generic_file_llseek, .write = tracing_mark_write, .open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

// ---- README

static const char readme_msg[] =
	"tracing mini-HOWTO:\n\n"
	"# echo 0 > tracing_on : quick way to disable tracing\n"
	"# echo 1 > tracing_on : quick way to re-enable tracing\n\n"
	" Important files:\n"
	"  trace\t\t\t- The static contents of the buffer\n"
	"\t\t\t  To clear the buffer write into this file: echo > trace\n"
	"  trace_pipe\t\t- A consuming read to see the contents of the buffer\n"
	"  current_tracer\t- function and latency tracers\n"
	"  available_tracers\t- list of configured tracers for current_tracer\n"
	"  buffer_size_kb\t- view and modify size of per cpu buffer\n"
	"  buffer_total_size_kb  - view total size of all cpu buffers\n\n"
	"  trace_clock\t\t-change the clock used to order events\n"
	"       local:   Per cpu clock but may not be synced across CPUs\n"
	"      global:   Synced across CPUs but slows tracing down.\n"
	"     counter:   Not a clock, but just an increment\n"
	"      uptime:   Jiffy counter from time of boot\n"
	"        perf:   Same clock that perf events use\n"
	"     x86-tsc:   TSC cycle counter\n"
	"\n  trace_marker\t\t- Writes into this file writes into the kernel buffer\n"
	"  tracing_cpumask\t- Limit which CPUs to trace\n"
	"  instances\t\t- Make sub-buffers with: mkdir instances/foo\n"
	"\t\t\t  Remove sub-buffer with rmdir\n"
	"  trace_options\t\t- Set format or modify how tracing happens\n"
	"\t\t\t  Disable an option by adding a suffix 'no' to the\n"
	"\t\t\t  option name\n"
	"  saved_cmdlines_size\t- echo command number in here to store comm-pid list\n"
	"\n  available_filter_functions - list of functions that can be filtered on\n"
	"  set_ftrace_filter\t- echo function name in here to only trace these\n"
	"\t\t\t  functions\n"
	"\t    accepts: func_full_name, *func_end, func_begin*, *func_middle*\n"
	"\t    modules: Can select a group via module\n"
	"\t     Format: :mod:<module-name>\n"
	"\t    triggers: a command to perform when function is hit\n"
	"\t      Format: <function>:<trigger>[:count]\n"
	"\t     trigger: traceon, traceoff\n"
	"\t\t      enable_event:<system>:<event>\n"
	"\t\t      disable_event:<system>:<event>\n"
	"\t\t      stacktrace\n"
	"\t\t      snapshot\n"
	"\t\t      dump\n"
	"\t\t      cpudump\n"
	"\t     The first one will disable tracing every time do_fault is hit\n"
	"\t     The second will disable tracing at most 3 times when do_trap is hit\n"
	"\t     To remove trigger without count:\n"
	"\t       echo '!<function>:<trigger> > set_ftrace_filter\n"
	"  set_ftrace_notrace\t- echo function name in here to never trace.\n"
	"\t    accepts: func_full_name, *func_end, func_begin*, *func_middle*\n"
	"  set_ftrace_pid\t- Write pid(s) to only function trace those pids\n"
	"\t\t    (function)\n"
	"  set_graph_function\t- Trace the nested calls of a function (function_graph)\n"
	"  set_graph_notrace\t- Do not trace the nested calls of a function (function_graph)\n"
	"  max_graph_depth\t- Trace a limited depth of nested calls (0 is unlimited)\n"
	"\n  snapshot\t\t- Like 'trace' but shows the content of the static\n"
	"\t\t\t  snapshot buffer. Read the contents for more\n"
	"\t\t\t  information\n"
	"  stack_trace\t\t- Shows the max stack trace when active\n"
	"  stack_max_size\t- Shows current max stack size that was traced\n"
	"\t\t\t  Write into this file to reset the max size (trigger a\n"
	"\t\t\t  new trace)\n"
	"  stack_trace_filter\t- Like set_ftrace_filter but limits what stack_trace\n"
	"\t\t\t  traces\n"
	"  events/\t\t- Directory containing all trace event subsystems:\n"
	"      enable\t\t- Write 0/1 to enable/disable tracing of all events\n"
	"  events/<system>/\t- Directory containing all trace events for <system>:\n"
	"      enable\t\t- Write 0/1 to enable/disable tracing of all <system>\n"
	"\t\t\t  events\n"
	"      filter\t\t- If set, only events passing filter are traced\n"
	"  events/<system>/<event>/\t- Directory containing control files for\n"
	"\t\t\t  <event>:\n"
	"      enable\t\t- Write 0/1 to enable/disable tracing of <event>\n"
	"      filter\t\t- If set, only events passing filter are traced\n"
	"      trigger\t\t- If set, a command to perform when event is hit\n"
	"\t    Format: <trigger>[:count][if <filter>]\n"
	"\t   trigger: traceon, traceoff\n"
	"\t            enable_event:<system>:<event>\n"
	"\t            disable_event:<system>:<event>\n"
	"\t\t    stacktrace\n"
	"\t\t    snapshot\n"
	"\t   example: echo traceoff > events/block/block_unplug/trigger\n"
	"\t            echo traceoff:3 > events/block/block_unplug/trigger\n"
	"\t            echo 'enable_event:kmem:kmalloc:3 if nr_rq > 1' > \\\n"
	"\t                  events/block/block_unplug/trigger\n"
	"\t   The first disables tracing every time block_unplug is hit.\n"
	"\t   The second disables tracing the first 3 times block_unplug is hit.\n"
	"\t   The third enables the kmalloc event the first 3 times block_unplug\n"
	"\t     is hit and has value of greater than 1 for the 'nr_rq' event field.\n"
	"\t   Like function triggers, the counter is only decremented if it\n"
	"\t    enabled or disabled tracing.\n"
	"\t   To remove a trigger without a count:\n"
	"\t     echo '!<trigger> > <system>/<event>/trigger\n"
	"\t   To remove a trigger with a count:\n"
	"\t     echo '!<trigger>:0 > <system>/<event>/trigger\n"
	"\t   Filters can be ignored when removing a trigger.\n";

static ssize_t tracing_readme_read(struct file *, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return simple_read_from_buffer(ubuf, cnt, ppos, readme_msg, strlen(readme_msg));
}

static const struct file_operations tracing_readme_fops = {
	.llseek = generic_file_llseek, .read = tracing_readme_read, .open = tracing_open_generic,
};

// ---- creating the files

static struct dentry *trace_create_cpu_file(const char *name, umode_t mode, struct dentry *parent,
					    struct trace_array *tr, long cpu,
					    const struct file_operations *fops)
{
	struct dentry *ret = trace_create_file(name, mode, parent, tr, fops);

	// CPU + 1, so that an inode without one (0) stands for every CPU.
	if (ret)
		ret->d_inode->i_cdev = (struct cdev *)(cpu + 1);
	return ret;
}

// The directory of an array's files: the top array's are at the root of tracefs (its dir is the
// debug file system's automount point, not a tracefs directory).
struct dentry *tracing_get_dentry(struct trace_array *tr)
{
	return (tr->flags & TRACE_ARRAY_FL_GLOBAL) ? nullptr : tr->dir;
}

static struct dentry *tracing_dentry_percpu(struct trace_array *tr, long cpu)
{
	static bool warned;

	if (tr->percpu_dir)
		return tr->percpu_dir;
	tr->percpu_dir = tracefs_create_dir("per_cpu", tracing_get_dentry(tr));
	if (!tr->percpu_dir && !warned) {
		warned = true;
		pr_warn("Could not create tracefs directory 'per_cpu/%ld'\n", cpu);
	}
	return tr->percpu_dir;
}

static void tracing_init_tracefs_percpu(struct trace_array *tr, long cpu)
{
	struct dentry *d_percpu = tracing_dentry_percpu(tr, cpu);
	char cpu_dir[30];

	if (!d_percpu)
		return;
	snprintf(cpu_dir, sizeof(cpu_dir), "cpu%ld", cpu);
	struct dentry *d_cpu = tracefs_create_dir(cpu_dir, d_percpu);
	if (!d_cpu) {
		pr_warn("Could not create tracefs '%s' entry\n", cpu_dir);
		return;
	}
	trace_create_cpu_file("trace_pipe", 0444, d_cpu, tr, cpu, &tracing_pipe_fops);
	trace_create_cpu_file("trace", 0644, d_cpu, tr, cpu, &tracing_fops);
	trace_create_cpu_file("trace_pipe_raw", 0444, d_cpu, tr, cpu, &tracing_buffers_fops);
	trace_create_cpu_file("stats", 0444, d_cpu, tr, cpu, &tracing_stats_fops);
	trace_create_cpu_file("buffer_size_kb", 0444, d_cpu, tr, cpu, &tracing_entries_fops);
	trace_create_cpu_file("snapshot", 0644, d_cpu, tr, cpu, &snapshot_fops);
	trace_create_cpu_file("snapshot_raw", 0444, d_cpu, tr, cpu, &snapshot_raw_fops);
}

void init_tracer_tracefs(struct trace_array *tr, struct dentry *d_tracer)
{
	int cpu;

	trace_create_file("available_tracers", 0444, d_tracer, tr, &show_traces_fops);
	trace_create_file("current_tracer", 0644, d_tracer, tr, &set_tracer_fops);
	trace_create_file("tracing_cpumask", 0644, d_tracer, tr, &tracing_cpumask_fops);
	trace_create_file("trace", 0644, d_tracer, tr, &tracing_fops);
	trace_create_file("trace_pipe", 0444, d_tracer, tr, &tracing_pipe_fops);
	trace_create_file("buffer_size_kb", 0644, d_tracer, tr, &tracing_entries_fops);
	trace_create_file("buffer_total_size_kb", 0444, d_tracer, tr, &tracing_total_entries_fops);
	trace_create_file("free_buffer", 0200, d_tracer, tr, &tracing_free_buffer_fops);
	trace_create_file("trace_options", 0644, d_tracer, tr, &tracing_iter_fops);
	trace_create_file("trace_marker", 0220, d_tracer, tr, &tracing_mark_fops);
	trace_create_file("trace_clock", 0644, d_tracer, tr, &trace_clock_fops);
	trace_create_file("tracing_on", 0644, d_tracer, tr, &rb_simple_fops);
	trace_create_file("tracing_max_latency", 0644, d_tracer, tr, &tracing_max_lat_fops);
	trace_create_file("snapshot", 0644, d_tracer, tr, &snapshot_fops);
	for_each_cpu(cpu, tracing_buffer_mask)
		tracing_init_tracefs_percpu(tr, cpu);
}

// Mounted on the debug file system's "tracing" directory when a walk enters it, so that tools
// that look for the files under /sys/kernel/debug/tracing find tracefs there.
static struct vfsmount *trace_automount(void *)
{
	struct file_system_type *type = get_fs_type("tracefs");
	struct vfsmount *mnt;

	if (!type)
		return nullptr;
	mnt = vfs_kern_mount(type, 0, "tracefs", nullptr);
	put_filesystem(type);
	if (IS_ERR(mnt))
		return nullptr;
	mntget(mnt);
	return mnt;
}

// The parent of the top array's files: null, the root of tracefs. Made once, with the debug file
// system's automount point.
struct dentry *tracing_init_dentry(void)
{
	struct trace_array *tr = &global_trace;

	if (tr->dir)
		return nullptr;
	if (WARN_ON(!debugfs_initialized()))
		return (struct dentry *)ERR_PTR(-ENODEV);
	tr->dir = debugfs_create_automount("tracing", nullptr, trace_automount, nullptr);
	if (!tr->dir) {
		pr_warn_once("Could not create debugfs directory 'tracing'\n");
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return nullptr;
}

static int __init tracer_init_tracefs(void)
{
	if (!tracefs_initialized() || tracing_disabled)
		return 0;
	// The top array's files sit at the root of tracefs.
	struct dentry *d_tracer = tracing_init_dentry();
	if (IS_ERR(d_tracer))
		return 0;
	init_tracer_tracefs(&global_trace, d_tracer);
	create_trace_options_dir(&global_trace);
	create_trace_instances(d_tracer);
	trace_create_file("tracing_thresh", 0644, d_tracer, &global_trace, &tracing_thresh_fops);
	trace_create_file("README", 0444, d_tracer, nullptr, &tracing_readme_fops);
	trace_create_file("saved_cmdlines", 0444, d_tracer, nullptr, &tracing_saved_cmdlines_fops);
	trace_create_file("saved_cmdlines_size", 0644, d_tracer, nullptr,
			  &tracing_saved_cmdlines_size_fops);
	ftrace_create_root_files();
	return 0;
}
fs_initcall(tracer_init_tracefs);
