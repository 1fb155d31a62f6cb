// Descriptor tables: a task's open files by number, the lowest free number handed out first,
// close-on-exec bits beside them. file_lock guards every change of the table, its bitmaps and
// next_fd. A table that grows is replaced by a larger copy (never resized in place): the new
// generation is published with a release store and the old one freed after a grace period, so
// that readers under rcu_read_lock (select, poll, /proc) may still be looking at it.
#include <norvo/fdtable.h>
#include <norvo/fs.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bitops.h>
#include <norvo/log2.h>
#include <norvo/syscalls.h>
#include <norvo/vmalloc.h>
#include <norvo/mm.h>
#include <norvo/sched/signal.h>
#include <norvo/printk.h>
#include "internal.h"

unsigned int sysctl_nr_open = NR_OPEN_MAX;

struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.resize_in_progress = false,
	.resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
	.fdt = &init_files.fdtab,
	.fdtab = {
		.max_fds = NR_OPEN_DEFAULT,
		.fd = &init_files.fd_array[0],
		.close_on_exec = init_files.close_on_exec_init,
		.open_fds = init_files.open_fds_init,
		.full_fds_bits = init_files.full_fds_bits_init,
		.rcu = {},
	},
	.file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
	.next_fd = 0,
	.close_on_exec_init = {},
	.open_fds_init = {},
	.full_fds_bits_init = {},
	.fd_array = {},
};

// The per-process limit: the soft open-files resource limit. Growth is bounded separately, by
// sysctl_nr_open.
unsigned int files_rlimit_nofile(void)
{
	return (unsigned int)rlimit(RLIMIT_NOFILE);
}

// Small arrays come from the general allocator, tried once without a warning; what it cannot
// give, and anything large, from virtually contiguous memory. Zeroed either way.
#define FDTABLE_KMALLOC_MAX 32768u

static void *fdtable_array_alloc(size_t size)
{
	void *p = nullptr;

	if (size <= FDTABLE_KMALLOC_MAX)
		p = kzalloc(size, GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	if (!p)
		p = vzalloc(size);
	return p;
}

static void free_fdtable(struct fdtable *fdt)
{
	kvfree(fdt->fd);
	kvfree(fdt->open_fds);
	kfree(fdt);
}

static void free_fdtable_rcu(struct rcu_head *rcu)
{
	free_fdtable(container_of(rcu, struct fdtable, rcu));
}

// A generation that holds descriptor nr: the smallest size of the form 256 * 2^k above nr,
// capped by the global ceiling (rounded up to whole bitmap words).
static struct fdtable *alloc_fdtable(unsigned int nr)
{
	struct fdtable *fdt;
	unsigned int nr_open = READ_ONCE(sysctl_nr_open);
	unsigned int size;
	size_t bitmap;

	size = 256 * (unsigned int)roundup_pow_of_two(nr / 256 + 1);
	if (size > nr_open || size < nr)
		size = ALIGN(nr_open, BITS_PER_LONG);
	fdt = (struct fdtable *)kzalloc(sizeof(*fdt), GFP_KERNEL);
	if (!fdt)
		return nullptr;
	fdt->max_fds = size;
	fdt->fd = (struct file **)fdtable_array_alloc((size_t)size * sizeof(struct file *));
	if (!fdt->fd)
		goto free_fdt;
	bitmap = max((size_t)(2 * size / 8), (size_t)64);
	fdt->open_fds = (unsigned long *)fdtable_array_alloc(bitmap);
	if (!fdt->open_fds)
		goto free_fd;
	fdt->close_on_exec = fdt->open_fds + BITS_TO_LONGS(size);
	fdt->full_fds_bits = nullptr;
	return fdt;

free_fd:
	kvfree(fdt->fd);
free_fdt:
	kfree(fdt);
	return nullptr;
}

// The new generation is all zero beyond the old one's extent.
static void copy_fdtable(struct fdtable *nfdt, struct fdtable *ofdt)
{
	memcpy(nfdt->fd, ofdt->fd, ofdt->max_fds * sizeof(struct file *));
	memcpy(nfdt->open_fds, ofdt->open_fds, ofdt->max_fds / 8);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, ofdt->max_fds / 8);
}

static bool fdtable_embedded(struct files_struct *files, struct fdtable *fdt)
{
	return fdt == &files->fdtab;
}

// Grows the table to hold nr (file_lock held; dropped around the allocation). Returns 1 if the
// lock was dropped (callers re-read files->fdt), 0 if nothing was needed, or an error.
static int expand_files(struct files_struct *files, unsigned int nr)
{
	struct fdtable *fdt = files->fdt, *new_fdt;

	if (nr < fdt->max_fds)
		return 0;
	if (nr >= READ_ONCE(sysctl_nr_open))
		return -EMFILE;
	spin_unlock(&files->file_lock);
	new_fdt = alloc_fdtable(nr);
	spin_lock(&files->file_lock);
	if (!new_fdt)
		return -ENOMEM;
	// The ceiling may have been lowered meanwhile.
	if (nr >= new_fdt->max_fds) {
		free_fdtable(new_fdt);
		return -EMFILE;
	}
	fdt = files->fdt;
	if (nr < fdt->max_fds) {
		// Another thread grew it meanwhile.
		free_fdtable(new_fdt);
		return 1;
	}
	copy_fdtable(new_fdt, fdt);
	rcu_assign_pointer(files->fdt, new_fdt);
	if (!fdtable_embedded(files, fdt))
		call_rcu(&fdt->rcu, free_fdtable_rcu);
	return 1;
}

static void __set_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
	__set_bit(fd, fdt->close_on_exec);
}
static void __clear_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
	__clear_bit(fd, fdt->close_on_exec);
}

// In line in get_unused_fd_flags, which every open, socket and accept takes its descriptor with.
static __always_inline int alloc_fd_inline(struct files_struct *files, unsigned start, unsigned end,
					   unsigned flags)
{
	unsigned int fd;
	int error;
	struct fdtable *fdt;

	spin_lock(&files->file_lock);
repeat:
	fdt = files->fdt;
	fd = start;
	if (fd < files->next_fd)
		fd = files->next_fd;
	// next_fd is the lowest descriptor that may be free, and most often is: a clear bit there is
	// the search's own answer, without the call.
	if (fd < fdt->max_fds && test_bit(fd, fdt->open_fds))
		fd = (unsigned)find_next_zero_bit(fdt->open_fds, fdt->max_fds, fd);
	error = -EMFILE;
	if (fd >= end)
		goto out;
	error = expand_files(files, fd);
	if (error < 0)
		goto out;
	if (error)
		goto repeat;
	if (start <= files->next_fd)
		files->next_fd = fd + 1;
	__set_bit(fd, fdt->open_fds);
	if (flags & O_CLOEXEC)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
	if (unlikely(fdt->fd[fd])) {
		printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
		fdt->fd[fd] = nullptr;
	}
	error = (int)fd;
out:
	spin_unlock(&files->file_lock);
	return error;
}

int __alloc_fd(struct files_struct *files, unsigned start, unsigned end, unsigned flags)
{
	return alloc_fd_inline(files, start, end, flags);
}

int get_unused_fd_flags(unsigned flags)
{
	return alloc_fd_inline(current->files, 0, (unsigned int)rlimit(RLIMIT_NOFILE), flags);
}

static void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files->fdt;

	__clear_bit(fd, fdt->open_fds);
	if (fd < files->next_fd)
		files->next_fd = fd;
}

void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current->files;

	spin_lock(&files->file_lock);
	__put_unused_fd(files, fd);
	spin_unlock(&files->file_lock);
}

void fd_install(unsigned int fd, struct file *file)
{
	fd_install_inline(fd, file);
}

int __close_fd(struct files_struct *files, unsigned int fd)
{
	struct file *file = close_fd_take_file(files, fd);

	if (!file)
		return -EBADF;
	return filp_close(file, files);
}

static struct file *__fget(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;
	struct file *file = nullptr;

	if (!files)
		return nullptr;
	spin_lock(&files->file_lock);
	if (fd < files->fdt->max_fds) {
		file = files->fdt->fd[fd];
		if (file && (file->f_mode & mask))
			file = nullptr;
		if (file)
			get_file(file);
	}
	spin_unlock(&files->file_lock);
	return file;
}

struct file *fget(unsigned int fd)
{
	return __fget(fd, FM_PATH);
}

struct file *fget_raw(unsigned int fd)
{
	return __fget(fd, 0);
}

// A table no other task uses cannot lose the file while the caller runs: only the caller could
// close or replace the descriptor, and it does not until the handle is put. Such a lookup takes
// neither the table lock nor a reference. A shared table gets the full lookup and its reference.
static __always_inline unsigned long __fget_light(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;
	struct file *file;

	if (unlikely(!files))
		return 0;
	if (likely(atomic_read(&files->count) == 1)) {
		struct fdtable *fdt = files->fdt;

		if (unlikely(fd >= fdt->max_fds))
			return 0;
		file = fdt->fd[fd];
		if (!file || (file->f_mode & mask))
			return 0;
		return (unsigned long)file;
	}
	file = __fget(fd, mask);
	return file ? (unsigned long)file | FDPUT_FPUT : 0;
}

notrace unsigned long __fdget(unsigned int fd)
{
	return __fget_light(fd, FM_PATH);
}

unsigned long __fdget_raw(unsigned int fd)
{
	return __fget_light(fd, 0);
}

// Position updates of a regular file shared with another descriptor holder are serialised.
unsigned long __fdget_pos(unsigned int fd)
{
	unsigned long v = __fdget(fd);
	struct file *file = (struct file *)(v & ~3UL);

	// Another holder of the file (a duplicate, a fork, or the table when this lookup took its
	// own reference) could move the position at the same time.
	if (file && (file->f_mode & FM_ATOMIC_POS)) {
		if (atomic_read(&file->f_count) > 1) {
			v |= FDPUT_POS_UNLOCK;
			mutex_lock(&file->f_pos_lock);
		}
	}
	return v;
}

void __f_unlock_pos(struct file *f)
{
	mutex_unlock(&f->f_pos_lock);
}

void set_close_on_exec(unsigned int fd, int flag)
{
	struct files_struct *files = current->files;

	spin_lock(&files->file_lock);
	if (flag)
		__set_close_on_exec(fd, files->fdt);
	else
		__clear_close_on_exec(fd, files->fdt);
	spin_unlock(&files->file_lock);
}

bool get_close_on_exec(unsigned int fd)
{
	struct files_struct *files = current->files;
	bool res;

	spin_lock(&files->file_lock);
	res = fd < files->fdt->max_fds && test_bit(fd, files->fdt->close_on_exec);
	spin_unlock(&files->file_lock);
	return res;
}

// Installs file at fd, closing what was there (file_lock held, dropped).
static int do_dup2(struct files_struct *files, struct file *file, unsigned fd, unsigned flags)
{
	struct file *tofree;
	struct fdtable *fdt = files->fdt;

	tofree = fdt->fd[fd];
	if (!tofree && test_bit(fd, fdt->open_fds)) {
		// Reserved by an open in progress.
		spin_unlock(&files->file_lock);
		return -EBUSY;
	}
	get_file(file);
	fdt->fd[fd] = file;
	__set_bit(fd, fdt->open_fds);
	if (flags & O_CLOEXEC)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
	spin_unlock(&files->file_lock);
	if (tofree)
		filp_close(tofree, files);
	return (int)fd;
}

int replace_fd(unsigned fd, struct file *file, unsigned flags)
{
	struct files_struct *files = current->files;
	int err;

	if (!file)
		return __close_fd(files, fd);
	if (fd >= files_rlimit_nofile())
		return -EBADF;
	spin_lock(&files->file_lock);
	err = expand_files(files, fd);
	if (unlikely(err < 0)) {
		spin_unlock(&files->file_lock);
		return err;
	}
	return do_dup2(files, file, fd, flags);
}

int f_dupfd(unsigned int from, struct file *file, unsigned flags)
{
	int err;

	if (from >= files_rlimit_nofile())
		return -EINVAL;
	err = __alloc_fd(current->files, from, files_rlimit_nofile(), flags);
	if (err >= 0) {
		get_file(file);
		fd_install((unsigned)err, file);
	}
	return err;
}

SYSCALL_DEFINE3(dup3, unsigned int, oldfd, unsigned int, newfd, int, flags)
{
	int err = -EBADF;
	struct file *file;
	struct files_struct *files = current->files;

	if ((flags & ~O_CLOEXEC) != 0)
		return -EINVAL;
	if (unlikely(oldfd == newfd))
		return -EINVAL;
	if (newfd >= files_rlimit_nofile())
		return -EBADF;
	spin_lock(&files->file_lock);
	err = expand_files(files, newfd);
	file = oldfd < files->fdt->max_fds ? files->fdt->fd[oldfd] : nullptr;
	if (unlikely(!file)) {
		spin_unlock(&files->file_lock);
		return -EBADF;
	}
	if (unlikely(err < 0)) {
		spin_unlock(&files->file_lock);
		return err == -EMFILE ? -EBADF : err;
	}
	return do_dup2(files, file, newfd, (unsigned)flags);
}

SYSCALL_DEFINE2(dup2, unsigned int, oldfd, unsigned int, newfd)
{
	if (unlikely(newfd == oldfd)) {
		struct file *f = fget_raw(oldfd);
		if (!f)
			return -EBADF;
		fput(f);
		return oldfd;
	}
	return sys_dup3(oldfd, newfd, 0);
}

SYSCALL_DEFINE1(dup, unsigned int, fildes)
{
	int ret = -EBADF;
	struct file *file = fget_raw(fildes);

	if (file) {
		ret = get_unused_fd_flags(0);
		if (ret >= 0)
			fd_install((unsigned)ret, file);
		else
			fput(file);
	}
	return ret;
}

// A word of the bitmap at a time: most tables have no close-on-exec descriptor at all. The table
// may be replaced while the lock is dropped for a close, so it is looked up again for each word.
void do_close_on_exec(struct files_struct *files)
{
	spin_lock(&files->file_lock);
	for (unsigned int word = 0; word * BITS_PER_LONG < files->fdt->max_fds; word++) {
		unsigned long set = files->fdt->close_on_exec[word];

		while (set) {
			unsigned int fd = word * BITS_PER_LONG + (unsigned int)__ffs(set);
			struct fdtable *fdt = files->fdt;
			struct file *file = fdt->fd[fd];

			set &= set - 1;
			if (!file)
				continue;
			fdt->fd[fd] = nullptr;
			__clear_close_on_exec(fd, fdt);
			__put_unused_fd(files, fd);
			spin_unlock(&files->file_lock);
			filp_close(file, files);
			spin_lock(&files->file_lock);
		}
	}
	spin_unlock(&files->file_lock);
}

// One past the highest open descriptor; max_fds is always a whole number of words.
static unsigned int count_open_files(const struct fdtable *fdt)
{
	for (unsigned int w = fdt->max_fds / BITS_PER_LONG; w > 0; w--) {
		unsigned long bits = fdt->open_fds[w - 1];
		if (bits)
			return (w - 1) * BITS_PER_LONG + (unsigned int)__fls(bits) + 1;
	}
	return 0;
}

// The copy, or an ERR_PTR: a fork's caller then keeps no error word on its stack (whose address
// would cost it the stack guard).
static struct files_struct *dup_fd_table(struct files_struct *oldf)
{
	struct files_struct *newf;
	struct fdtable *old_fdt, *new_fdt;
	unsigned int open_files;

	newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		return (struct files_struct *)ERR_PTR(-ENOMEM);
	// Cleared inline (every fork comes here; memset is a call): the descriptor slots and bits
	// that the copy below does not fill must read as empty.
	__builtin_memset(newf, 0, sizeof(*newf));
	atomic_set(&newf->count, 1);
	spin_lock_init(&newf->file_lock);
	init_waitqueue_head(&newf->resize_wait);
	newf->next_fd = 0;
	new_fdt = &newf->fdtab;
	new_fdt->max_fds = NR_OPEN_DEFAULT;
	new_fdt->close_on_exec = newf->close_on_exec_init;
	new_fdt->open_fds = newf->open_fds_init;
	new_fdt->full_fds_bits = newf->full_fds_bits_init;
	new_fdt->fd = &newf->fd_array[0];

	spin_lock(&oldf->file_lock);
	old_fdt = oldf->fdt;
	open_files = count_open_files(old_fdt);
	while (open_files > new_fdt->max_fds) {
		spin_unlock(&oldf->file_lock);
		if (new_fdt != &newf->fdtab)
			free_fdtable(new_fdt);
		new_fdt = alloc_fdtable(open_files - 1);
		if (!new_fdt) {
			kmem_cache_free(files_cachep, newf);
			return (struct files_struct *)ERR_PTR(-ENOMEM);
		}
		// The ceiling was lowered below what the parent has open.
		if (new_fdt->max_fds < open_files) {
			free_fdtable(new_fdt);
			kmem_cache_free(files_cachep, newf);
			return (struct files_struct *)ERR_PTR(-EMFILE);
		}
		spin_lock(&oldf->file_lock);
		old_fdt = oldf->fdt;
		open_files = count_open_files(old_fdt);
	}
	for (unsigned i = 0; i < open_files; i++) {
		struct file *f = old_fdt->fd[i];
		if (f) {
			get_file(f);
			new_fdt->fd[i] = f;
			__set_bit(i, new_fdt->open_fds);
			if (test_bit(i, old_fdt->close_on_exec))
				__set_bit(i, new_fdt->close_on_exec);
		} else if (test_bit(i, old_fdt->open_fds)) {
			// Reserved by an open in progress in the parent: not the child's.
		}
	}
	spin_unlock(&oldf->file_lock);
	newf->fdt = new_fdt;
	return newf;
}

struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
	struct files_struct *newf = dup_fd_table(oldf);

	if (IS_ERR(newf)) {
		*errorp = (int)PTR_ERR(newf);
		return nullptr;
	}
	*errorp = 0;
	return newf;
}

static void close_files(struct files_struct *files)
{
	struct fdtable *fdt = files->fdt;

	// Every installed file has its open bit set: only those words need looking at.
	for (unsigned w = 0; w < fdt->max_fds / BITS_PER_LONG; w++) {
		unsigned long bits = fdt->open_fds[w];
		while (bits) {
			unsigned i = w * BITS_PER_LONG + (unsigned)__ffs(bits);
			struct file *file = fdt->fd[i];
			bits &= bits - 1;
			if (file) {
				fdt->fd[i] = nullptr;
				filp_close(file, files);
				cond_resched();
			}
		}
	}
}

void put_files_struct(struct files_struct *files)
{
	if (atomic_dec_and_test(&files->count)) {
		close_files(files);
		if (!fdtable_embedded(files, files->fdt))
			free_fdtable(files->fdt);
		if (files != &init_files)
			kmem_cache_free(files_cachep, files);
	}
}

void exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;

	if (files) {
		task_lock(tsk);
		tsk->files = nullptr;
		task_unlock(tsk);
		put_files_struct(files);
	}
}

int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
	struct files_struct *oldf = current->files, *newf;

	if (!oldf) {
		tsk->files = nullptr;
		return 0;
	}
	if (clone_flags & CLONE_FILES) {
		atomic_inc(&oldf->count);
		tsk->files = oldf;
		return 0;
	}
	newf = dup_fd_table(oldf);
	if (IS_ERR(newf))
		return (int)PTR_ERR(newf);
	tsk->files = newf;
	return 0;
}

// A failed exec puts back the table unshare_files displaced.
void reset_files_struct(struct files_struct *files)
{
	struct task_struct *tsk = current;
	struct files_struct *old = tsk->files;

	task_lock(tsk);
	tsk->files = files;
	task_unlock(tsk);
	put_files_struct(old);
}
