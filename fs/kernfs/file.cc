// Kernfs files: every call into the owner holds an active reference on the node, so removal
// waits for running calls and refuses new ones. Change notifications are queued from any context
// and delivered by a work item.
#include "kernfs-internal.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/seq_file.h>
#include <norvo/poll.h>
#include <norvo/uaccess.h>
#include <norvo/workqueue.h>
#include <norvo/dcache.h>
#include <norvo/mm.h>

// Plain readiness: readable and writable.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

struct kernfs_open_node {
	atomic_t refcnt;
	atomic_t event;
	wait_queue_head_t poll;
	struct list_head files;
};

static DEFINE_SPINLOCK(kernfs_open_node_lock);
static DEFINE_MUTEX(kernfs_open_file_mutex);

// The end marker of the notification list is the list head's own address, so a NULL
// notify_next means "not queued".
#define KERNFS_NOTIFY_EOL ((struct kernfs_node *)&kernfs_notify_list)
static DEFINE_SPINLOCK(kernfs_notify_lock);
static struct kernfs_node *kernfs_notify_list = KERNFS_NOTIFY_EOL;

static struct kernfs_open_file *kernfs_of(struct file *file)
{
	return (struct kernfs_open_file *)((struct seq_file *)file->private_data)->private_;
}

static const struct kernfs_ops *kernfs_ops(struct kernfs_node *kn)
{
	return kn->attr.ops;
}

// ---- the sequential-file path ---------------------------------------------------------------

static void kernfs_seq_stop_active(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	const struct kernfs_ops *ops = kernfs_ops(of->kn);

	if (ops->seq_stop)
		ops->seq_stop(sf, v);
	kernfs_put_active(of->kn);
}

static void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	const struct kernfs_ops *ops;

	// The mutex is held from start to stop, across the owner's whole iteration.
	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn))
		return ERR_PTR(-ENODEV);
	ops = kernfs_ops(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, ppos);

		if (next == ERR_PTR(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	// A single record, at position 0.
	return *ppos ? NULL : (void *)SEQ_START_TOKEN;
}

static void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	const struct kernfs_ops *ops = kernfs_ops(of->kn);

	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, ppos);

		if (next == ERR_PTR(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	++*ppos;
	return NULL;
}

static void kernfs_seq_stop(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;

	if (v != ERR_PTR(-ENODEV))
		kernfs_seq_stop_active(sf, v);
	mutex_unlock(&of->mutex);
}

static int kernfs_seq_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;

	of->event = atomic_read(&of->kn->attr.open->event);
	return of->kn->attr.ops->seq_show(sf, v);
}

static const struct seq_operations kernfs_seq_ops = {
	.start = kernfs_seq_start,
	.stop = kernfs_seq_stop,
	.next = kernfs_seq_next,
	.show = kernfs_seq_show,
};

// ---- reading and writing without the sequential file ----------------------------------------

static ssize_t kernfs_file_direct_read(struct kernfs_open_file *of, char __user *user_buf,
				       size_t count, loff_t *ppos)
{
	ssize_t len = (ssize_t)min_t(size_t, count, PAGE_SIZE);
	const struct kernfs_ops *ops;
	char *buf;

	// The preallocated buffer holds atomic_write_len + 1 bytes: never read more than that
	// into it.
	if (of->prealloc_buf) {
		size_t room = of->atomic_write_len ? of->atomic_write_len + 1 : PAGE_SIZE + 1;

		len = (ssize_t)min_t(size_t, (size_t)len, room);
		buf = of->prealloc_buf;
	} else {
		buf = (char *)kmalloc((size_t)len, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
	}

	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn)) {
		len = -ENODEV;
		goto out_unlock;
	}
	of->event = atomic_read(&of->kn->attr.open->event);
	ops = kernfs_ops(of->kn);
	if (ops->read)
		len = ops->read(of, buf, (size_t)len, *ppos);
	else
		len = -EINVAL;
	kernfs_put_active(of->kn);
	if (len < 0)
		goto out_unlock;
	if (copy_to_user(user_buf, buf, (size_t)len)) {
		len = -EFAULT;
		goto out_unlock;
	}
	*ppos += len;
out_unlock:
	mutex_unlock(&of->mutex);
	if (buf != of->prealloc_buf)
		kfree(buf);
	return len;
}

static ssize_t kernfs_fop_read(struct file *file, char __user *user_buf, size_t count,
			       loff_t *ppos)
{
	struct kernfs_open_file *of = kernfs_of(file);

	if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read(file, user_buf, count, ppos);
	return kernfs_file_direct_read(of, user_buf, count, ppos);
}

static ssize_t kernfs_fop_write(struct file *file, const char __user *user_buf, size_t count,
				loff_t *ppos)
{
	struct kernfs_open_file *of = kernfs_of(file);
	const struct kernfs_ops *ops;
	size_t len;
	char *buf;

	if (of->atomic_write_len) {
		len = count;
		if (len > of->atomic_write_len)
			return -E2BIG;
	} else {
		len = min_t(size_t, count, PAGE_SIZE);
	}

	buf = of->prealloc_buf;
	if (!buf)
		buf = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	ssize_t ret;

	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn)) {
		ret = -ENODEV;
		goto out_unlock;
	}
	if (copy_from_user(buf, user_buf, len)) {
		ret = -EFAULT;
		goto out_put;
	}
	buf[len] = '\0';
	ops = kernfs_ops(of->kn);
	if (ops->write)
		ret = ops->write(of, buf, len, *ppos);
	else
		ret = -EINVAL;
out_put:
	kernfs_put_active(of->kn);
out_unlock:
	mutex_unlock(&of->mutex);
	if (buf != of->prealloc_buf)
		kfree(buf);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

static int kernfs_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_of(file);
	const struct kernfs_ops *ops;
	int rc;

	if (!(of->kn->flags & KERNFS_HAS_MMAP))
		return -ENODEV;
	mutex_lock(&of->mutex);
	rc = -ENODEV;
	if (!kernfs_get_active(of->kn))
		goto out_unlock;
	ops = kernfs_ops(of->kn);
	rc = ops->mmap(of, vma);
	if (!rc)
		of->mmapped = true;
	kernfs_put_active(of->kn);
out_unlock:
	mutex_unlock(&of->mutex);
	return rc;
}

// ---- open and release -----------------------------------------------------------------------

static int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	struct kernfs_open_node *on, *new_on = NULL;

retry:
	mutex_lock(&kernfs_open_file_mutex);
	spin_lock_irq(&kernfs_open_node_lock);
	if (!kn->attr.open && new_on) {
		kn->attr.open = new_on;
		new_on = NULL;
	}
	on = kn->attr.open;
	if (on) {
		atomic_inc(&on->refcnt);
		list_add_tail(&of->list, &on->files);
	}
	spin_unlock_irq(&kernfs_open_node_lock);
	mutex_unlock(&kernfs_open_file_mutex);

	if (on) {
		kfree(new_on);
		return 0;
	}
	new_on = (struct kernfs_open_node *)kmalloc(sizeof(*new_on), GFP_KERNEL);
	if (!new_on)
		return -ENOMEM;
	atomic_set(&new_on->refcnt, 0);
	atomic_set(&new_on->event, 1);
	init_waitqueue_head(&new_on->poll);
	INIT_LIST_HEAD(&new_on->files);
	goto retry;
}

static void kernfs_put_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	struct kernfs_open_node *on = kn->attr.open;
	unsigned long flags;

	mutex_lock(&kernfs_open_file_mutex);
	spin_lock_irqsave(&kernfs_open_node_lock, flags);
	if (of)
		list_del(&of->list);
	if (atomic_dec_and_test(&on->refcnt))
		kn->attr.open = NULL;
	else
		on = NULL;
	spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
	mutex_unlock(&kernfs_open_file_mutex);
	kfree(on);
}

static int kernfs_fop_open(struct inode *inode, struct file *file)
{
	struct kernfs_node *kn = (struct kernfs_node *)file->f_path.dentry->d_fsdata;
	struct kernfs_root *root = kernfs_root(kn);
	const struct kernfs_ops *ops;
	struct kernfs_open_file *of;
	bool has_read, has_write, has_mmap;
	int error = -EACCES;

	if (!kernfs_get_active(kn))
		return -ENODEV;
	ops = kernfs_ops(kn);
	has_read = ops->seq_show || ops->read || ops->mmap;
	has_write = ops->write || ops->mmap;
	has_mmap = ops->mmap;

	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
		if ((file->f_mode & FM_WRITE) && (!(inode->i_mode & S_IWUGO) || !has_write))
			goto err_out;
		if ((file->f_mode & FM_READ) && (!(inode->i_mode & S_IRUGO) || !has_read))
			goto err_out;
	}
	(void)has_mmap;

	error = -ENOMEM;
	of = (struct kernfs_open_file *)kzalloc(sizeof(*of), GFP_KERNEL);
	if (!of)
		goto err_out;
	mutex_init(&of->mutex);
	of->kn = kn;
	of->file = file;
	of->atomic_write_len = ops->atomic_write_len;

	error = -EINVAL;
	if (ops->prealloc && ops->seq_show)
		goto err_free;
	if (ops->prealloc) {
		size_t len = of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;

		error = -ENOMEM;
		of->prealloc_buf = (char *)kmalloc(len + 1, GFP_KERNEL);
		if (!of->prealloc_buf)
			goto err_free;
	}

	// Every open gets a sequential file, so that the open file is always reached the same way.
	if (ops->seq_show)
		error = seq_open(file, &kernfs_seq_ops);
	else
		error = seq_open(file, NULL);
	if (error)
		goto err_free;
	((struct seq_file *)file->private_data)->private_ = of;
	if (file->f_mode & FM_WRITE)
		file->f_mode |= FM_PWRITE;

	error = kernfs_get_open_node(kn, of);
	if (error)
		goto err_seq_release;

	kernfs_put_active(kn);
	return 0;

err_seq_release:
	seq_release(inode, file);
err_free:
	kfree(of->prealloc_buf);
	kfree(of);
err_out:
	kernfs_put_active(kn);
	return error;
}

static int kernfs_fop_release(struct inode *inode, struct file *filp)
{
	struct kernfs_node *kn = (struct kernfs_node *)filp->f_path.dentry->d_fsdata;
	struct kernfs_open_file *of = kernfs_of(filp);

	kernfs_put_open_node(kn, of);
	seq_release(inode, filp);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

// Mappings are not wrapped yet: a node with an mmap operation is drained like any other.
void kernfs_drain_open_files(struct kernfs_node *)
{
}

static unsigned int kernfs_fop_poll(struct file *filp, poll_table *wait)
{
	struct kernfs_open_file *of = kernfs_of(filp);
	struct kernfs_node *kn = (struct kernfs_node *)filp->f_path.dentry->d_fsdata;
	struct kernfs_open_node *on = kn->attr.open;

	if (!kernfs_get_active(kn))
		goto trigger;
	poll_wait(filp, &on->poll, wait);
	kernfs_put_active(kn);
	if (of->event != atomic_read(&on->event))
		goto trigger;
	return DEFAULT_POLLMASK;
trigger:
	return DEFAULT_POLLMASK | POLLERR | POLLPRI;
}

const struct file_operations kernfs_file_fops = {
	.llseek = generic_file_llseek,
	.read = kernfs_fop_read,
	.write = kernfs_fop_write,
	.poll = kernfs_fop_poll,
	.mmap = kernfs_fop_mmap,
	.open = kernfs_fop_open,
	.release = kernfs_fop_release,
};

// ---- change notification --------------------------------------------------------------------

static void kernfs_notify_workfn(struct work_struct *)
{
	struct kernfs_node *kn;
	struct kernfs_open_node *on;
	unsigned long flags;

repeat:
	spin_lock_irqsave(&kernfs_notify_lock, flags);
	kn = kernfs_notify_list;
	if (kn == KERNFS_NOTIFY_EOL) {
		spin_unlock_irqrestore(&kernfs_notify_lock, flags);
		return;
	}
	kernfs_notify_list = kn->attr.notify_next;
	kn->attr.notify_next = NULL;
	spin_unlock_irqrestore(&kernfs_notify_lock, flags);

	spin_lock_irqsave(&kernfs_open_node_lock, flags);
	on = kn->attr.open;
	if (on) {
		atomic_inc(&on->event);
		wake_up_interruptible(&on->poll);
	}
	spin_unlock_irqrestore(&kernfs_open_node_lock, flags);

	kernfs_put(kn);
	goto repeat;
}

static DECLARE_WORK(kernfs_notify_work, kernfs_notify_workfn);

void kernfs_notify(struct kernfs_node *kn)
{
	unsigned long flags;

	if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
		return;
	spin_lock_irqsave(&kernfs_notify_lock, flags);
	if (!kn->attr.notify_next) {
		kernfs_get(kn);
		kn->attr.notify_next = kernfs_notify_list;
		kernfs_notify_list = kn;
		schedule_work(&kernfs_notify_work);
	}
	spin_unlock_irqrestore(&kernfs_notify_lock, flags);
}

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name,
					 umode_t mode, loff_t size, const struct kernfs_ops *ops,
					 void *priv, const void *ns, void *)
{
	struct kernfs_node *kn;
	unsigned flags = KERNFS_FILE;
	int rc;

	kn = kernfs_new_node(parent, name, (umode_t)((mode & S_IALLUGO) | S_IFREG), flags);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	if (ops->seq_show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;
	rc = kernfs_add_one(kn);
	if (rc) {
		kernfs_put(kn);
		return (struct kernfs_node *)ERR_PTR(rc);
	}
	return kn;
}
