// Global files whose text other subsystems render into plain buffers or seq_bufs: buddyinfo,
// vmstat, zoneinfo, pagetypeinfo, vmallocinfo and timer_list. Each read renders the whole text
// once into a buffer that doubles until it fits, so a single read returns all of it.
#include "internal.h"
#include <norvo/seq_file.h>
#include <norvo/seq_buf.h>
#include <norvo/vmstat.h>
#include <norvo/vmalloc.h>
#include <norvo/slab.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include "../../kernel/time/timer-internal.h"

// Renders into buf (size bytes): the length. Renderers truncate silently, so a text that fills
// the buffer to its last byte is taken as cut short and rendered again into a larger one.
typedef ssize_t (*buffer_renderer_t)(char *buf, size_t size);

static int render_whole(struct seq_file *m, buffer_renderer_t render)
{
	size_t size = PAGE_SIZE;

	for (;;) {
		char *buf = (char *)kmalloc(size, GFP_KERNEL);
		ssize_t len;

		if (!buf)
			return -ENOMEM;
		len = render(buf, size);
		if (len >= 0 && (size_t)len < size - 1) {
			seq_write(m, buf, (size_t)len);
			kfree(buf);
			return 0;
		}
		kfree(buf);
		if (len < 0)
			return (int)len;
		if (size >= KMALLOC_MAX_SIZE)
			return -ENOMEM;
		size <<= 1;
	}
}

static ssize_t render_buddyinfo(char *buf, size_t size)
{
	return (ssize_t)vmstat_show_buddyinfo(buf, size);
}

static ssize_t render_timer_list(char *buf, size_t size)
{
	struct seq_buf s;

	seq_buf_init(&s, buf, (unsigned int)size);
	timer_list_show_all(&s);
	return seq_buf_has_overflowed(&s) ? (ssize_t)size : (ssize_t)s.len;
}

static ssize_t render_timer_stats(char *buf, size_t size)
{
	struct seq_buf s;

	seq_buf_init(&s, buf, (unsigned int)size);
	tstats_show(&s);
	return seq_buf_has_overflowed(&s) ? (ssize_t)size : (ssize_t)s.len;
}

static ssize_t render_vmallocinfo(char *buf, size_t size)
{
	struct seq_buf s;
	loff_t pos = 0;
	void *v;

	seq_buf_init(&s, buf, (unsigned int)size);
	for (v = vmallocinfo_start(&pos); v; v = vmallocinfo_next(v, &pos))
		if (vmallocinfo_show(&s, v) < 0 || seq_buf_has_overflowed(&s))
			break;
	vmallocinfo_stop(v);
	return seq_buf_has_overflowed(&s) ? (ssize_t)size : (ssize_t)s.len;
}

static int proc_rendered_show(struct seq_file *m, void *)
{
	return render_whole(m, (buffer_renderer_t)m->private_);
}

#define RENDERED_FILE(name, render)                                                      \
	static int name##_open(struct inode *, struct file *file)                        \
	{                                                                                \
		return single_open(file, proc_rendered_show, (void *)(render));          \
	}                                                                                \
	static const struct file_operations name##_fops = {                              \
		.llseek = seq_lseek,                                                     \
		.read = seq_read,                                                        \
		.open = name##_open,                                                     \
		.release = single_release,                                               \
	}

RENDERED_FILE(buddyinfo, render_buddyinfo);
RENDERED_FILE(vmstat, vmstat_show_vmstat);
RENDERED_FILE(zoneinfo, vmstat_show_zoneinfo);
RENDERED_FILE(pagetypeinfo, vmstat_show_pagetypeinfo);
RENDERED_FILE(vmallocinfo, render_vmallocinfo);
RENDERED_FILE(timer_list, render_timer_list);

// Writing "1\n" or "0\n" switches the collection on or off.
static ssize_t timer_stats_write(struct file *, const char __user *buf, size_t count, loff_t *offs)
{
	return tstats_write(buf, count, offs);
}

static int timer_stats_open(struct inode *, struct file *file)
{
	return single_open(file, proc_rendered_show, (void *)render_timer_stats);
}

static const struct file_operations timer_stats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = timer_stats_write,
	.open = timer_stats_open,
	.release = single_release,
};

static int __init proc_kernel_files_init(void)
{
	proc_create("buddyinfo", 0444, NULL, &buddyinfo_fops);
	proc_create("vmstat", 0444, NULL, &vmstat_fops);
	proc_create("zoneinfo", 0444, NULL, &zoneinfo_fops);
	proc_create("pagetypeinfo", 0444, NULL, &pagetypeinfo_fops);
	proc_create("vmallocinfo", 0400, NULL, &vmallocinfo_fops);
	proc_create("timer_list", 0444, NULL, &timer_list_fops);
	proc_create("timer_stats", 0644, NULL, &timer_stats_fops);
	return 0;
}
fs_initcall(proc_kernel_files_init);
