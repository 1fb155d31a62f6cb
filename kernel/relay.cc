// Relay channels: creation and teardown of channels and their per-CPU buffers, the sub-buffer
// switch that writers call, and the file operations (read, poll, mmap, splice) through which
// user space drains a buffer.
//
// Invariants: subbufs_consumed never passes subbufs_produced; padding[i] is the unused tail of
// sub-buffer i once it has been finished, 0 while it is current. A read position is a byte offset
// inside the n_subbufs * subbuf_size data area, 0 meaning "wherever the oldest unread data is".
//
// Locks: relay_channels_mutex serialises channel creation and closing, flush, reset, late file
// set-up and CPU hot-plug, and protects relay_channels and each channel's buf[] slots. Readers of
// one buffer file are serialised by its inode mutex. Writers take no lock at all; the reader
// reads subbufs_produced without one. Order: the hot-plug lock (get_online_cpus) before
// relay_channels_mutex, as the CPU notifier runs under the former.
#include <norvo/relay.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/mutex.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/poll.h>
#include <norvo/splice.h>
#include <norvo/pipe_fs_i.h>
#include <norvo/cpu.h>
#include <norvo/cpumask.h>
#include <norvo/notifier.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/stat.h>
#include <norvo/uaccess.h>
#include <norvo/jiffies.h>

static LIST_HEAD(relay_channels);
static DEFINE_MUTEX(relay_channels_mutex);

// ---- default callbacks ----------------------------------------------------------------------

// Refuses the switch while every sub-buffer holds unread data: the writer drops records rather
// than overwrite what the reader has not seen.
static int subbuf_start_default_callback(struct rchan_buf *buf, void *, void *, size_t)
{
	return !relay_buf_full(buf);
}

static void buf_mapped_default_callback(struct rchan_buf *, struct file *) {}

static void buf_unmapped_default_callback(struct rchan_buf *, struct file *) {}

static struct dentry *create_buf_file_default_callback(const char *, struct dentry *, umode_t,
						       struct rchan_buf *, int *)
{
	return NULL;
}

static int remove_buf_file_default_callback(struct dentry *)
{
	return -EINVAL;
}

static struct rchan_callbacks default_channel_callbacks = {
	.subbuf_start = subbuf_start_default_callback,
	.buf_mapped = buf_mapped_default_callback,
	.buf_unmapped = buf_unmapped_default_callback,
	.create_buf_file = create_buf_file_default_callback,
	.remove_buf_file = remove_buf_file_default_callback,
};

static void setup_callbacks(struct rchan *chan, struct rchan_callbacks *cb)
{
	if (!cb) {
		chan->cb = &default_channel_callbacks;
		return;
	}
	if (!cb->subbuf_start)
		cb->subbuf_start = subbuf_start_default_callback;
	if (!cb->buf_mapped)
		cb->buf_mapped = buf_mapped_default_callback;
	if (!cb->buf_unmapped)
		cb->buf_unmapped = buf_unmapped_default_callback;
	if (!cb->create_buf_file)
		cb->create_buf_file = create_buf_file_default_callback;
	if (!cb->remove_buf_file)
		cb->remove_buf_file = remove_buf_file_default_callback;
	chan->cb = cb;
}

// ---- buffers --------------------------------------------------------------------------------

int relay_buf_full(struct rchan_buf *buf)
{
	size_t ready = buf->subbufs_produced - buf->subbufs_consumed;

	return ready >= buf->chan->n_subbufs;
}

static int relay_buf_empty(struct rchan_buf *buf)
{
	return READ_ONCE(buf->subbufs_produced) == buf->subbufs_consumed;
}

static void relay_free_page_array(struct page **array)
{
	kvfree(array);
}

// Allocates the buffer's pages one by one (a large buffer needs no contiguous physical memory)
// and maps them into one contiguous kernel range; each page remembers its buffer.
static void *relay_alloc_buf(struct rchan_buf *buf, size_t size)
{
	unsigned int n_pages = (unsigned int)(size >> PAGE_SHIFT), i;
	size_t array_size = n_pages * sizeof(struct page *);
	void *mem;

	if (array_size > PAGE_SIZE)
		buf->page_array = (struct page **)vzalloc(array_size);
	else
		buf->page_array = (struct page **)kzalloc(array_size, GFP_KERNEL);
	if (!buf->page_array)
		return NULL;
	for (i = 0; i < n_pages; i++) {
		buf->page_array[i] = alloc_page(GFP_KERNEL);
		if (unlikely(!buf->page_array[i]))
			goto depopulate;
		set_page_private(buf->page_array[i], (unsigned long)buf);
	}
	mem = vmap(buf->page_array, n_pages, VMAREA_MAP, PAGE_KERNEL);
	if (!mem)
		goto depopulate;
	memset(mem, 0, size);
	buf->page_count = n_pages;
	return mem;

depopulate:
	while (i--) {
		set_page_private(buf->page_array[i], 0);
		__free_page(buf->page_array[i]);
	}
	relay_free_page_array(buf->page_array);
	buf->page_array = NULL;
	return NULL;
}

static void relay_destroy_channel(struct kref *kref)
{
	kfree(container_of(kref, struct rchan, kref));
}

static struct rchan_buf *relay_create_buf(struct rchan *chan)
{
	struct rchan_buf *buf;

	// The padding array must not wrap its size.
	if (chan->n_subbufs > UINT_MAX / sizeof(size_t))
		return NULL;
	buf = (struct rchan_buf *)kzalloc(sizeof(*buf), GFP_KERNEL);
	if (!buf)
		return NULL;
	buf->padding = (size_t *)kmalloc(chan->n_subbufs * sizeof(size_t), GFP_KERNEL);
	if (!buf->padding)
		goto free_buf;
	buf->start = relay_alloc_buf(buf, chan->alloc_size);
	if (!buf->start)
		goto free_padding;
	buf->chan = chan;
	kref_get(&chan->kref);
	return buf;

free_padding:
	kfree(buf->padding);
free_buf:
	kfree(buf);
	return NULL;
}

static void relay_destroy_buf(struct rchan_buf *buf)
{
	struct rchan *chan = buf->chan;
	unsigned int i;

	if (likely(buf->start)) {
		vunmap(buf->start);
		for (i = 0; i < buf->page_count; i++) {
			set_page_private(buf->page_array[i], 0);
			__free_page(buf->page_array[i]);
		}
		relay_free_page_array(buf->page_array);
	}
	if (chan->buf[buf->cpu] == buf)
		chan->buf[buf->cpu] = NULL;
	kfree(buf->padding);
	kfree(buf);
	kref_put(&chan->kref, relay_destroy_channel);
}

// The last reference: the channel has closed the buffer, no file is open on it and no pipe
// holds one of its pages.
static void relay_remove_buf(struct kref *kref)
{
	relay_destroy_buf(container_of(kref, struct rchan_buf, kref));
}

// Deferred from the switch: a writer may be inside the scheduler, where waking a task directly
// could take the run-queue lock it already holds.
static void wakeup_readers(unsigned long data)
{
	struct rchan_buf *buf = (struct rchan_buf *)data;

	wake_up_interruptible(&buf->read_wait);
}

static void __relay_reset(struct rchan_buf *buf, bool init)
{
	size_t i;

	if (init) {
		init_waitqueue_head(&buf->read_wait);
		kref_init(&buf->kref);
		setup_timer(&buf->timer, wakeup_readers, (unsigned long)buf);
	} else {
		del_timer_sync(&buf->timer);
	}
	buf->subbufs_produced = 0;
	buf->subbufs_consumed = 0;
	buf->bytes_consumed = 0;
	buf->finalized = 0;
	buf->data = buf->start;
	buf->offset = 0;
	for (i = 0; i < buf->chan->n_subbufs; i++)
		buf->padding[i] = 0;
	buf->chan->cb->subbuf_start(buf, buf->data, NULL, 0);
}

static void relay_set_buf_dentry(struct rchan_buf *buf, struct dentry *dentry)
{
	buf->dentry = dentry;
	d_inode(buf->dentry)->i_size = (loff_t)buf->early_bytes;
}

static struct dentry *relay_create_buf_file(struct rchan *chan, struct rchan_buf *buf,
					    unsigned int cpu)
{
	char *tmpname = (char *)kzalloc(RELAY_NAME_MAX, GFP_KERNEL);
	struct dentry *dentry;

	if (!tmpname)
		return NULL;
	snprintf(tmpname, RELAY_NAME_MAX, "%s%u", chan->base_filename, cpu);
	dentry = chan->cb->create_buf_file(tmpname, chan->parent, S_IRUSR, buf, &chan->is_global);
	kfree(tmpname);
	return dentry;
}

// Under relay_channels_mutex. The buffer is complete (reference count, wait queue, timer) before
// its file exists, so that an open racing with the creation finds a usable buffer.
static struct rchan_buf *relay_open_buf(struct rchan *chan, unsigned int cpu)
{
	struct rchan_buf *buf;
	struct dentry *dentry;

	if (chan->is_global)
		return chan->buf[0];
	buf = relay_create_buf(chan);
	if (!buf)
		return NULL;
	buf->cpu = cpu;
	__relay_reset(buf, true);
	if (chan->has_base_filename) {
		dentry = relay_create_buf_file(chan, buf, cpu);
		if (!dentry)
			goto free_buf;
		relay_set_buf_dentry(buf, dentry);
	}
	if (chan->is_global) {
		chan->buf[0] = buf;
		buf->cpu = 0;
	}
	return buf;

free_buf:
	relay_destroy_buf(buf);
	return NULL;
}

// Under relay_channels_mutex.
static void relay_close_buf(struct rchan_buf *buf)
{
	buf->finalized = 1;
	del_timer_sync(&buf->timer);
	buf->chan->cb->remove_buf_file(buf->dentry);
	kref_put(&buf->kref, relay_remove_buf);
}

// ---- channels -------------------------------------------------------------------------------

struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
			 size_t n_subbufs, struct rchan_callbacks *cb, void *private_data)
{
	struct rchan *chan;
	int i;

	if (!subbuf_size || !n_subbufs)
		return NULL;
	// The product must fit in 32 bits, and so must its rounding up to whole pages.
	if (subbuf_size > UINT_MAX / n_subbufs ||
	    subbuf_size * n_subbufs > UINT_MAX - PAGE_SIZE + 1)
		return NULL;
	chan = (struct rchan *)kzalloc(sizeof(*chan), GFP_KERNEL);
	if (!chan)
		return NULL;
	chan->version = RELAYFS_CHANNEL_VERSION;
	chan->n_subbufs = n_subbufs;
	chan->subbuf_size = subbuf_size;
	chan->alloc_size = PAGE_ALIGN(subbuf_size * n_subbufs);
	chan->parent = parent;
	chan->private_data = private_data;
	if (base_filename) {
		chan->has_base_filename = 1;
		strlcpy(chan->base_filename, base_filename, RELAY_NAME_MAX);
	}
	setup_callbacks(chan, cb);
	kref_init(&chan->kref);

	// Held against hot-plug so that a CPU coming up either is online here or finds the channel
	// on the list when its notifier runs.
	get_online_cpus();
	mutex_lock(&relay_channels_mutex);
	for_each_online_cpu(i) {
		chan->buf[i] = relay_open_buf(chan, (unsigned int)i);
		if (!chan->buf[i])
			goto free_bufs;
	}
	list_add(&chan->list, &relay_channels);
	mutex_unlock(&relay_channels_mutex);
	put_online_cpus();
	return chan;

free_bufs:
	if (chan->is_global) {
		if (chan->buf[0])
			relay_close_buf(chan->buf[0]);
	} else {
		for_each_possible_cpu(i)
			if (chan->buf[i])
				relay_close_buf(chan->buf[i]);
	}
	kref_put(&chan->kref, relay_destroy_channel);
	mutex_unlock(&relay_channels_mutex);
	put_online_cpus();
	return NULL;
}

struct relay_buf_dentry {
	struct rchan_buf *buf;
	struct dentry *dentry;
};

static void __relay_set_buf_dentry(void *info)
{
	struct relay_buf_dentry *p = (struct relay_buf_dentry *)info;

	relay_set_buf_dentry(p->buf, p->dentry);
}

int relay_late_setup_files(struct rchan *chan, const char *base_filename,
			   struct dentry *parent)
{
	static bool reported;
	struct relay_buf_dentry disp;
	struct dentry *dentry;
	unsigned long flags;
	int i, curr_cpu, err = 0;

	if (!chan || !base_filename)
		return -EINVAL;

	get_online_cpus();
	mutex_lock(&relay_channels_mutex);
	if (unlikely(chan->has_base_filename)) {
		err = -EEXIST;
		goto out;
	}
	strlcpy(chan->base_filename, base_filename, RELAY_NAME_MAX);
	chan->has_base_filename = 1;
	chan->parent = parent;
	for_each_online_cpu(i) {
		if (unlikely(!chan->buf[i])) {
			if (!reported) {
				reported = true;
				pr_err("CPU has no buffer!\n");
				dump_stack();
			}
			err = -EINVAL;
			break;
		}
		// A global buffer is one file, shared by every CPU.
		if (chan->is_global && i)
			break;
		// The file is made first (that may sleep); only the update of the buffer runs on its
		// CPU, where it cannot race with that CPU's writer.
		dentry = relay_create_buf_file(chan, chan->buf[i], (unsigned int)i);
		if (unlikely(!dentry)) {
			err = -EINVAL;
			break;
		}
		curr_cpu = get_cpu();
		if (chan->is_global || curr_cpu == i) {
			local_irq_save(flags);
			relay_set_buf_dentry(chan->buf[i], dentry);
			local_irq_restore(flags);
		} else {
			disp.buf = chan->buf[i];
			disp.dentry = dentry;
			err = smp_call_function_single(i, __relay_set_buf_dentry, &disp, 1);
		}
		put_cpu();
		if (unlikely(err))
			break;
	}
out:
	mutex_unlock(&relay_channels_mutex);
	put_online_cpus();
	return err;
}

size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length)
{
	struct rchan *chan = buf->chan;
	size_t old_subbuf, new_subbuf;
	void *old, *new_;

	if (unlikely(length > chan->subbuf_size))
		goto toobig;

	// After a refused switch the old sub-buffer was already finished: finishing it again would
	// count it twice.
	if (buf->offset != chan->subbuf_size + 1) {
		buf->prev_padding = chan->subbuf_size - buf->offset;
		old_subbuf = buf->subbufs_produced % chan->n_subbufs;
		buf->padding[old_subbuf] = buf->prev_padding;
		buf->subbufs_produced++;
		if (buf->dentry)
			d_inode(buf->dentry)->i_size += (loff_t)(chan->subbuf_size - buf->padding[old_subbuf]);
		else
			buf->early_bytes += chan->subbuf_size - buf->padding[old_subbuf];
		// Pairs with the barrier after poll_wait in relay_file_poll: either the reader sees the
		// new count or the writer sees the reader queued.
		smp_mb();
		if (waitqueue_active(&buf->read_wait))
			mod_timer(&buf->timer, jiffies + 1);
	}

	old = buf->data;
	new_subbuf = buf->subbufs_produced % chan->n_subbufs;
	new_ = (char *)buf->start + new_subbuf * chan->subbuf_size;
	buf->offset = 0;
	if (!chan->cb->subbuf_start(buf, new_, old, buf->prev_padding)) {
		buf->offset = chan->subbuf_size + 1;
		return 0;
	}
	buf->data = new_;
	buf->padding[new_subbuf] = 0;

	if (unlikely(length + buf->offset > chan->subbuf_size))
		goto toobig;
	return length;

toobig:
	chan->last_toobig = length;
	return 0;
}

void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t consumed)
{
	struct rchan_buf *buf;

	if (!chan || cpu >= NR_CPUS || !chan->buf[cpu] || consumed > chan->n_subbufs)
		return;
	buf = chan->buf[cpu];
	if (consumed > buf->subbufs_produced - buf->subbufs_consumed)
		buf->subbufs_consumed = buf->subbufs_produced;
	else
		buf->subbufs_consumed += consumed;
}

void relay_close(struct rchan *chan)
{
	int i;

	if (!chan)
		return;
	mutex_lock(&relay_channels_mutex);
	if (chan->is_global && chan->buf[0]) {
		relay_close_buf(chan->buf[0]);
	} else {
		for_each_possible_cpu(i)
			if (chan->buf[i])
				relay_close_buf(chan->buf[i]);
	}
	if (chan->last_toobig)
		printk(KERN_WARNING "relay: one or more items not logged "
				    "[item size (%Zd) > sub-buffer size (%Zd)]\n",
		       chan->last_toobig, chan->subbuf_size);
	list_del(&chan->list);
	kref_put(&chan->kref, relay_destroy_channel);
	mutex_unlock(&relay_channels_mutex);
}

void relay_flush(struct rchan *chan)
{
	int i;

	if (!chan)
		return;
	if (chan->is_global && chan->buf[0]) {
		relay_switch_subbuf(chan->buf[0], 0);
		return;
	}
	mutex_lock(&relay_channels_mutex);
	for_each_possible_cpu(i)
		if (chan->buf[i])
			relay_switch_subbuf(chan->buf[i], 0);
	mutex_unlock(&relay_channels_mutex);
}

void relay_reset(struct rchan *chan)
{
	int i;

	if (!chan)
		return;
	if (chan->is_global && chan->buf[0]) {
		__relay_reset(chan->buf[0], false);
		return;
	}
	mutex_lock(&relay_channels_mutex);
	for_each_possible_cpu(i)
		if (chan->buf[i])
			__relay_reset(chan->buf[i], false);
	mutex_unlock(&relay_channels_mutex);
}

// ---- reading --------------------------------------------------------------------------------

// Accounts bytes_consumed bytes read at read_pos (0: the oldest unread data): a sub-buffer read
// up to its padding is consumed as a whole, except the one the writer is still in when it is
// exactly full (its switch has not happened yet, and will count it as produced).
static void relay_file_read_consume(struct rchan_buf *buf, size_t read_pos, size_t bytes_consumed)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	size_t read_subbuf;

	if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed)
		return;
	if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
	buf->bytes_consumed += bytes_consumed;
	if (!read_pos)
		read_subbuf = buf->subbufs_consumed % n_subbufs;
	else
		read_subbuf = read_pos / subbuf_size;
	if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
		if (read_subbuf == buf->subbufs_produced % n_subbufs && buf->offset == subbuf_size)
			return;
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
}

static int relay_file_read_avail(struct rchan_buf *buf, size_t read_pos)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	size_t produced = READ_ONCE(buf->subbufs_produced);
	size_t consumed;

	relay_file_read_consume(buf, read_pos, 0);
	consumed = buf->subbufs_consumed;

	if (unlikely(buf->offset > subbuf_size))
		return produced != consumed;

	// The writer went round the ring past the reader (only a callback that allows overwriting
	// lets it): the oldest sub-buffer, possibly half rewritten, is given up.
	if (unlikely(produced - consumed >= n_subbufs)) {
		consumed = produced - n_subbufs + 1;
		buf->subbufs_consumed = consumed;
		buf->bytes_consumed = 0;
	}

	produced = (produced % n_subbufs) * subbuf_size + buf->offset;
	consumed = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
	if (consumed > produced)
		produced += n_subbufs * subbuf_size;
	if (consumed == produced)
		return buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed;
	return 1;
}

// Bytes readable from read_pos without crossing into padding or unwritten space.
static size_t relay_file_read_subbuf_avail(size_t read_pos, struct rchan_buf *buf)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t write_subbuf = (size_t)((char *)buf->data - (char *)buf->start) / subbuf_size;
	size_t write_offset = min(buf->offset, subbuf_size);
	size_t read_subbuf = read_pos / subbuf_size;
	size_t read_offset = read_pos % subbuf_size;
	size_t padding = buf->padding[read_subbuf];

	if (read_subbuf == write_subbuf) {
		if (read_offset + padding < write_offset)
			return write_offset - (read_offset + padding);
		return 0;
	}
	return (subbuf_size - padding) - read_offset;
}

static size_t relay_file_read_start_pos(size_t read_pos, struct rchan_buf *buf)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t n_subbufs = buf->chan->n_subbufs;
	size_t read_subbuf, padding_start, padding_end;

	if (!read_pos)
		read_pos = (buf->subbufs_consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
	read_subbuf = read_pos / subbuf_size;
	padding_start = (read_subbuf + 1) * subbuf_size - buf->padding[read_subbuf];
	padding_end = (read_subbuf + 1) * subbuf_size;
	if (read_pos >= padding_start && read_pos < padding_end) {
		read_subbuf = (read_subbuf + 1) % n_subbufs;
		read_pos = read_subbuf * subbuf_size;
	}
	return read_pos;
}

static size_t relay_file_read_end_pos(struct rchan_buf *buf, size_t read_pos, size_t count)
{
	size_t subbuf_size = buf->chan->subbuf_size;
	size_t read_subbuf = read_pos / subbuf_size;
	size_t end_pos;

	if (read_pos % subbuf_size + count + buf->padding[read_subbuf] == subbuf_size)
		end_pos = (read_subbuf + 1) * subbuf_size;
	else
		end_pos = read_pos + count;
	if (end_pos >= subbuf_size * buf->chan->n_subbufs)
		end_pos = 0;
	return end_pos;
}

static int relay_file_open(struct inode *inode, struct file *filp)
{
	struct rchan_buf *buf = (struct rchan_buf *)inode->i_private;

	kref_get(&buf->kref);
	filp->private_data = buf;
	return nonseekable_open(inode, filp);
}

static int relay_file_release(struct inode *, struct file *filp)
{
	struct rchan_buf *buf = (struct rchan_buf *)filp->private_data;

	kref_put(&buf->kref, relay_remove_buf);
	return 0;
}

// Never waits for data: readers that want to sleep use poll.
static ssize_t relay_file_read(struct file *filp, char __user *buffer, size_t count, loff_t *ppos)
{
	struct rchan_buf *buf = (struct rchan_buf *)filp->private_data;
	size_t data_size = buf->chan->subbuf_size * buf->chan->n_subbufs;
	size_t read_start, avail, written = 0;
	int err = 0;

	if (!count)
		return 0;
	inode_lock(file_inode(filp));
	do {
		// Splicing moves the same position on without wrapping it.
		size_t pos = (size_t)((u64)*ppos % data_size);

		if (!relay_file_read_avail(buf, pos))
			break;
		read_start = relay_file_read_start_pos(pos, buf);
		avail = relay_file_read_subbuf_avail(read_start, buf);
		if (!avail)
			break;
		avail = min(count, avail);
		if (copy_to_user(buffer, (char *)buf->start + read_start, avail)) {
			err = -EFAULT;
			break;
		}
		buffer += avail;
		written += avail;
		count -= avail;
		relay_file_read_consume(buf, read_start, avail);
		*ppos = (loff_t)relay_file_read_end_pos(buf, read_start, avail);
	} while (count);
	inode_unlock(file_inode(filp));
	// A bad user pointer is reported as such, never as the end of the data.
	return written ? (ssize_t)written : err;
}

static unsigned int relay_file_poll(struct file *filp, poll_table *wait)
{
	struct rchan_buf *buf = (struct rchan_buf *)filp->private_data;
	unsigned int mask = 0;

	if (buf->finalized)
		return POLLERR;
	if (filp->f_mode & FM_READ) {
		poll_wait(filp, &buf->read_wait, wait);
		// Pairs with the writer's barrier in relay_switch_subbuf.
		smp_mb();
		if (!relay_buf_empty(buf))
			mask |= POLLIN | POLLRDNORM;
	}
	return mask;
}

// ---- mapping --------------------------------------------------------------------------------

static int relay_buf_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct rchan_buf *buf = (struct rchan_buf *)vma->vm_private_data;
	struct page *page;

	if (!buf)
		return FR_OOM;
	// The page array, not the kernel mapping, so that an offset mapping cannot reach past the
	// buffer's own pages.
	if (vmf->pgoff >= buf->page_count)
		return FR_SIGBUS;
	page = buf->page_array[vmf->pgoff];
	if (!page)
		return FR_SIGBUS;
	get_page(page);
	vmf->page = page;
	return 0;
}

static void relay_file_mmap_close(struct vm_area_struct *vma)
{
	struct rchan_buf *buf = (struct rchan_buf *)vma->vm_private_data;

	buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

static const struct vm_operations_struct relay_file_mmap_ops = {
	.close = relay_file_mmap_close,
	.fault = relay_buf_fault,
};

static int relay_file_mmap(struct file *filp, struct vm_area_struct *vma)
{
	struct rchan_buf *buf = (struct rchan_buf *)filp->private_data;
	unsigned long length = vma->vm_end - vma->vm_start;

	if (!buf)
		return -EBADF;
	if (length != (unsigned long)buf->chan->alloc_size)
		return -EINVAL;
	vma->vm_ops = &relay_file_mmap_ops;
	vma->vm_flags |= VMF_DONT_EXPAND;
	vma->vm_private_data = buf;
	buf->chan->cb->buf_mapped(buf, filp);
	return 0;
}

// ---- splicing -------------------------------------------------------------------------------

// A page in a pipe pins both itself and its buffer: the buffer's accounting runs when the pipe
// lets go of it, which may be after the channel was closed.
static void relay_consume_bytes(struct rchan_buf *rbuf, size_t bytes_consumed)
{
	rbuf->bytes_consumed += bytes_consumed;
	if (rbuf->bytes_consumed >= rbuf->chan->subbuf_size) {
		relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
		rbuf->bytes_consumed %= rbuf->chan->subbuf_size;
	}
}

static void relay_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *pipe_buf)
{
	struct rchan_buf *rbuf = (struct rchan_buf *)page_private(pipe_buf->page);

	relay_consume_bytes(rbuf, pipe_buf->private_);
	put_page(pipe_buf->page);
	kref_put(&rbuf->kref, relay_remove_buf);
}

static void relay_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *pipe_buf)
{
	struct rchan_buf *rbuf = (struct rchan_buf *)page_private(pipe_buf->page);

	get_page(pipe_buf->page);
	kref_get(&rbuf->kref);
}

// The pages stay the buffer's: nobody may take them.
static int relay_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 1;
}

static const struct pipe_buf_operations relay_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = relay_pipe_buf_release,
	.steal = relay_pipe_buf_steal,
	.get = relay_pipe_buf_get,
};

// Pages that never made it into the pipe.
static void relay_page_release(struct splice_pipe_desc *spd, unsigned int i)
{
	struct rchan_buf *rbuf = (struct rchan_buf *)page_private(spd->pages[i]);

	put_page(spd->pages[i]);
	kref_put(&rbuf->kref, relay_remove_buf);
}

// Splices from *ppos up to the end of its sub-buffer's data. Returns the bytes the position
// advances (the data plus, when the data reached it, the padding), with the data bytes alone in
// *nonpad_ret.
static ssize_t subbuf_splice_actor(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				   size_t len, unsigned int flags, ssize_t *nonpad_ret)
{
	struct rchan_buf *rbuf = (struct rchan_buf *)in->private_data;
	size_t subbuf_size = rbuf->chan->subbuf_size;
	// The data area, not alloc_size: the page rounding beyond it holds no sub-buffer.
	size_t data_size = subbuf_size * rbuf->chan->n_subbufs;
	size_t read_start = (size_t)((u64)*ppos % data_size);
	size_t read_subbuf = read_start / subbuf_size;
	size_t padding = rbuf->padding[read_subbuf];
	size_t nonpad_end = read_subbuf * subbuf_size + subbuf_size - padding;
	unsigned int subbuf_pages = rbuf->page_count, pidx, poff, nr_pages;
	struct page *pages[PIPE_DEF_BUFFERS];
	struct partial_page partial[PIPE_DEF_BUFFERS];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = PIPE_DEF_BUFFERS,
		.flags = flags,
		.ops = &relay_pipe_buf_ops,
		.spd_release = relay_page_release,
	};
	size_t total_len = 0;
	ssize_t ret;

	if (rbuf->subbufs_produced == rbuf->subbufs_consumed)
		return 0;
	if (splice_grow_spd(pipe, &spd))
		return -ENOMEM;

	if (len > subbuf_size - read_start % subbuf_size)
		len = subbuf_size - read_start % subbuf_size;
	pidx = (unsigned int)(read_start / PAGE_SIZE) % subbuf_pages;
	poff = (unsigned int)(read_start & ~PAGE_MASK);
	nr_pages = min(subbuf_pages, spd.nr_pages_max);

	while ((unsigned int)spd.nr_pages < nr_pages && len) {
		size_t cur_pos = read_start + total_len;
		size_t this_len = min(len, (size_t)(PAGE_SIZE - poff));
		size_t this_end = cur_pos + this_len;
		size_t private_ = this_len;
		bool reaches_padding = this_end >= nonpad_end;
		struct page *page = rbuf->page_array[pidx];

		if (reaches_padding) {
			this_len = nonpad_end > cur_pos ? nonpad_end - cur_pos : 0;
			private_ = this_len + padding;
		}
		get_page(page);
		kref_get(&rbuf->kref);
		spd.pages[spd.nr_pages] = page;
		spd.partial[spd.nr_pages].offset = poff;
		spd.partial[spd.nr_pages].len = (unsigned int)this_len;
		spd.partial[spd.nr_pages].private_ = private_;
		spd.nr_pages++;
		len -= min(len, this_len);
		total_len += this_len;
		poff = 0;
		pidx = (pidx + 1) % subbuf_pages;
		if (reaches_padding)
			break;
	}

	ret = 0;
	if (!spd.nr_pages)
		goto out;
	ret = *nonpad_ret = splice_to_pipe(pipe, &spd);
	if (ret < 0 || (size_t)ret < total_len)
		goto out;
	if (read_start + (size_t)ret == nonpad_end)
		ret += (ssize_t)padding;
out:
	splice_shrink_spd(&spd);
	return ret;
}

static ssize_t relay_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				      size_t len, unsigned int flags)
{
	ssize_t spliced = 0, ret = 0, nonpad_ret = 0;

	while (len && !spliced) {
		ret = subbuf_splice_actor(in, ppos, pipe, len, flags, &nonpad_ret);
		if (ret < 0)
			break;
		if (!ret) {
			if (flags & SPLICE_NONBLOCK)
				ret = -EAGAIN;
			break;
		}
		*ppos += ret;
		len = (size_t)ret > len ? 0 : len - (size_t)ret;
		spliced += nonpad_ret;
		nonpad_ret = 0;
	}
	return spliced ? spliced : ret;
}

const struct file_operations relay_file_operations = {
	.llseek = no_llseek,
	.read = relay_file_read,
	.poll = relay_file_poll,
	.mmap = relay_file_mmap,
	.open = relay_file_open,
	.release = relay_file_release,
	.splice_read = relay_file_splice_read,
};

// ---- CPU hot-plug ---------------------------------------------------------------------------

// Buffers are made before a CPU runs anything that could write; those of CPUs that go down stay
// until their channel closes, so that their data can still be read.
static int relay_hotcpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int hotcpu = (unsigned int)(unsigned long)hcpu;
	struct rchan *chan;

	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN:
		mutex_lock(&relay_channels_mutex);
		list_for_each_entry(chan, &relay_channels, list) {
			if (chan->buf[hotcpu])
				continue;
			chan->buf[hotcpu] = relay_open_buf(chan, hotcpu);
			if (!chan->buf[hotcpu]) {
				printk(KERN_ERR "relay_hotcpu_callback: cpu %d buffer creation failed\n",
				       hotcpu);
				mutex_unlock(&relay_channels_mutex);
				return notifier_from_errno(-ENOMEM);
			}
		}
		mutex_unlock(&relay_channels_mutex);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block relay_hotcpu_nb = {
	.notifier_call = relay_hotcpu_callback,
	.next = NULL,
	.priority = 0,
};

static int __init relay_init(void)
{
	register_cpu_notifier(&relay_hotcpu_nb);
	return 0;
}
early_initcall(relay_init);
