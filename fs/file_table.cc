// Open-file objects: allocated within the file-max limit, released at the last fput. The final
// release runs as task work for a user task; kernel threads and interrupt context queue it on
// delayed_fput_list for the system work queue, which flush_delayed_fput also drains at once.
#include <norvo/fsnotify.h>
#include <norvo/fs.h>
#include <norvo/eventpoll.h>
#include <norvo/pid.h>
#include <norvo/cdev.h>
#include <norvo/filelock.h>
#include <norvo/dcache.h>
#include <norvo/mount.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/hardirq.h>
#include <norvo/task_work.h>
#include <norvo/workqueue.h>
#include <norvo/llist.h>
#include <norvo/sysctl.h>
#include "internal.h"
#include "file_table_internal.h"
#include "file_alloc.h"

struct files_stat_struct files_stat = { .max_files = 8192 };
struct kmem_cache *filp_cachep;
atomic_long_t nr_files;

long get_nr_files(void)
{
	return atomic_long_read(&nr_files);
}

// fs/file-nr: the count is taken when read; the free count stays 0 (no free list is kept).
int proc_nr_files(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		  loff_t *ppos)
{
	long n = get_nr_files();

	files_stat.nr_files = n < 0 ? 0 : (unsigned long)n;
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// The file's limit reached: only the privileged may open more.
noinline bool filp_over_limit(void)
{
	if (capable(CAP_SYS_ADMIN))
		return false;
	printk_ratelimited(KERN_INFO "VFS: file-max limit %lu reached\n", files_stat.max_files);
	return true;
}

struct file *get_empty_filp(void)
{
	long err;
	struct file *f = filp_alloc(&err);

	if (unlikely(!f))
		return (struct file *)ERR_PTR(err);
	file_init(f, file_cred(), nullptr, nullptr, nullptr, nullptr, nullptr, 0);
	atomic_long_inc(&nr_files);
	return f;
}

struct file *alloc_file(const struct path *path, fmode_t mode, const struct file_operations *fop)
{
	return alloc_file_inline(path, mode, fop);
}

// An open that failed before the file got its path.
void put_filp(struct file *file)
{
	if (atomic_dec_and_test(&file->f_count))
		file_free(file);
}

static void __fput(struct file *file)
{
	__fput_inline(file);
}

static LLIST_HEAD(delayed_fput_list);

static void delayed_fput(struct work_struct *)
{
	struct llist_node *node = llist_del_all(&delayed_fput_list);
	struct llist_node *next;

	for (; node; node = next) {
		next = llist_next(node);
		__fput(llist_entry(node, struct file, f_u.fu_llist));
	}
}

static notrace void ____fput(struct callback_head *work)
{
	__fput(container_of(work, struct file, f_u.fu_rcuhead));
}

static DECLARE_DELAYED_WORK(delayed_fput_work, delayed_fput);

void flush_delayed_fput(void)
{
	delayed_fput(nullptr);
	// The work item may have taken the list already and still be releasing it.
	flush_delayed_work(&delayed_fput_work);
}

notrace void fput(struct file *file)
{
	if (atomic_dec_and_test(&file->f_count)) {
		struct task_struct *task = current;

		// Only a task that returns to user mode, or one that is exiting, runs its task work.
		if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD) &&
			   (task->mm || (task->flags & PF_EXITING)))) {
			init_task_work(&file->f_u.fu_rcuhead, ____fput);
			if (!task_work_add(task, &file->f_u.fu_rcuhead, true))
				return;
		}
		if (llist_add(&file->f_u.fu_llist, &delayed_fput_list))
			schedule_delayed_work(&delayed_fput_work, 1);
	}
}

// For callers that need the release done before they go on (kernel threads closing what they
// opened).
void __fput_sync(struct file *file)
{
	if (atomic_dec_and_test(&file->f_count))
		__fput_inline(file);
}

int get_write_access(struct inode *inode)
{
	int v = atomic_read(&inode->i_writecount);

	for (;;) {
		if (v < 0)
			return -ETXTBSY;
		int old = atomic_cmpxchg(&inode->i_writecount, v, v + 1);
		if (old == v)
			return 0;
		v = old;
	}
}

int deny_write_access(struct file *file)
{
	atomic_t *count = &file_inode(file)->i_writecount;
	int v = atomic_read(count);

	for (;;) {
		if (v > 0)
			return -ETXTBSY;
		int old = atomic_cmpxchg(count, v, v - 1);
		if (old == v)
			return 0;
		v = old;
	}
}

void __init files_init(unsigned long mempages)
{
	unsigned long n;

	filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0,
					SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	n = (mempages * (PAGE_SIZE / 1024)) / 10;
	files_stat.max_files = max_t(unsigned long, n, 8192);
}
