// Descriptor tables: a task's descriptors, shared by CLONE_FILES. `file_lock` guards every change
// of the table; readers look descriptors up under RCU, the table being replaced (never resized in
// place) when it grows and freed after a grace period.
#pragma once
#include <norvo/fs.h>
#include <norvo/rcupdate.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>

#define NR_OPEN_DEFAULT 32
// The default soft limit on descriptors of a task, and the default ceiling of any table (the
// "nr_open" limit).
#define RLIMIT_NOFILE_DEFAULT 1024
#define NR_OPEN_MAX (1024 * 1024)

struct fdtable {
	unsigned int max_fds;
	struct file **fd;
	unsigned long *close_on_exec;
	unsigned long *open_fds;
	unsigned long *full_fds_bits;
	struct callback_head rcu;
};

struct files_struct {
	atomic_t count;
	bool resize_in_progress;
	wait_queue_head_t resize_wait;
	struct fdtable *fdt;
	struct fdtable fdtab;
	spinlock_t file_lock;
	unsigned int next_fd;
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	unsigned long full_fds_bits_init[1];
	struct file *fd_array[NR_OPEN_DEFAULT];
};

struct fd {
	struct file *file;
	unsigned int flags;
};
#define FDPUT_FPUT 1
#define FDPUT_POS_UNLOCK 2

struct task_struct;
struct kmem_cache;

extern "C" {
extern struct files_struct init_files;
// Every table but init_files comes from this cache (made by proc_caches_init).
extern struct kmem_cache *files_cachep;
extern unsigned int sysctl_nr_open;
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);
int get_unused_fd_flags(unsigned flags);
int __alloc_fd(struct files_struct *files, unsigned start, unsigned end, unsigned flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
int __close_fd(struct files_struct *files, unsigned int fd);
int replace_fd(unsigned fd, struct file *file, unsigned flags);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
int f_dupfd(unsigned int from, struct file *file, unsigned flags);
void do_close_on_exec(struct files_struct *files);
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
void put_files_struct(struct files_struct *fs);
void exit_files(struct task_struct *tsk);
int copy_files(unsigned long clone_flags, struct task_struct *tsk);
unsigned int files_rlimit_nofile(void);
void reset_files_struct(struct files_struct *files);
int unshare_files(struct files_struct **displaced);
}

static inline struct fd __to_fd(unsigned long v)
{
	return (struct fd){ (struct file *)(v & ~3UL), (unsigned int)(v & 3) };
}
static inline struct fd fdget(unsigned int fd) { return __to_fd(__fdget(fd)); }
static inline struct fd fdget_raw(unsigned int fd) { return __to_fd(__fdget_raw(fd)); }
// Inline for what every read, write and socket call of a single-threaded process finds: a
// table no other task uses (only the caller could close the descriptor, and it does not before
// fdput) and a file with none of the `mask` modes (a path-only file; for read and write, a shared
// position to serialise). Anything else, errors included, takes the full lookup. The file such a
// lookup finds, needing no put; NULL sends the caller to the full lookup.
// The table's count compared with 1 in place: atomic_read's single access keeps the compiler
// from folding the load into the compare, and the two instructions come at every such call.
static __always_inline bool __files_unshared(const struct files_struct *files)
{
	bool one;

	asm volatile("cmpl $1, %1" : "=@ccz"(one) : "m"(files->count.counter));
	return one;
}
static __always_inline struct file *__fdget_unshared(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;

	if (likely(files && __files_unshared(files))) {
		struct fdtable *fdt = files->fdt;

		if (likely(fd < fdt->max_fds)) {
			struct file *file = fdt->fd[fd];

			if (likely(file && !(file->f_mode & mask)))
				return file;
		}
	}
	return nullptr;
}
static __always_inline struct file *fdget_pos_unshared(unsigned int fd)
{
	return __fdget_unshared(fd, FM_PATH | FM_ATOMIC_POS);
}
// fdget in line for the calls that take it on every use (the socket calls).
static __always_inline struct fd fdget_inline(unsigned int fd)
{
	struct file *file = __fdget_unshared(fd, FM_PATH);

	if (likely(file))
		return (struct fd){ file, 0 };
	return fdget(fd);
}
static __always_inline struct fd fdget_pos(unsigned int fd)
{
	struct file *file = fdget_pos_unshared(fd);

	if (likely(file))
		return (struct fd){ file, 0 };
	return __to_fd(__fdget_pos(fd));
}
static inline void fdput(struct fd fd)
{
	if (fd.flags & FDPUT_FPUT)
		fput(fd.file);
}
static inline void fdput_pos(struct fd f)
{
	if (f.flags & FDPUT_POS_UNLOCK)
		__f_unlock_pos(f.file);
	fdput(f);
}
// Only a task that uses a table changes it (allocates, installs, closes, grows it); others (the
// proc files, SAK, the cgroup's socket walk) only look. A table with one user is changed by that
// task alone, the caller: the lock keeps no writer out of the steps below, and a reader that
// holds it finds the slot empty or the file set up, the store coming after every store of the
// file's. A close keeps the lock even so, for such a reader's reference taken under it.

// fd_install's body, in line in socket(2) and accept(2), which install a descriptor for every
// connection, where the call's frame cost as much as the store under the lock.
static __always_inline void fd_install_inline(unsigned int fd, struct file *file)
{
	struct files_struct *files = current->files;
	struct fdtable *fdt;

	if (likely(atomic_read(&files->count) == 1)) {
		struct file **slot = &files->fdt->fd[fd];

		BUG_ON(*slot != nullptr);
		rcu_assign_pointer(*slot, file);
		return;
	}
	spin_lock(&files->file_lock);
	fdt = files->fdt;
	BUG_ON(fdt->fd[fd] != nullptr);
	fdt->fd[fd] = file;
	spin_unlock(&files->file_lock);
}
// next_fd free, below the limit and inside the table: taken and -1 returned otherwise.
static __always_inline int __get_unused_fd_next(struct files_struct *files, unsigned int end,
						unsigned flags)
{
	struct fdtable *fdt = files->fdt;
	unsigned int fd = files->next_fd;

	if (likely(fd < fdt->max_fds && fd < end && !test_bit(fd, fdt->open_fds) &&
		   !fdt->fd[fd])) {
		files->next_fd = fd + 1;
		__set_bit(fd, fdt->open_fds);
		if (flags & O_CLOEXEC)
			__set_bit(fd, fdt->close_on_exec);
		else
			__clear_bit(fd, fdt->close_on_exec);
		// nr_open is capped below 2^31, and a table below it: the caller's test of an
		// error folds away.
		if ((int)fd < 0)
			__builtin_unreachable();
		return (int)fd;
	}
	return -1;
}
// get_unused_fd_flags in line for what socket(2) and accept(2) find nearly always: the lowest
// descriptor that may be free (next_fd) is free, below the limit and in the table. Anything
// else is left to the call, which looks again under the lock it takes anew.
static __always_inline int get_unused_fd_flags_inline(unsigned flags)
{
	struct files_struct *files = current->files;
	unsigned int end = (unsigned int)rlimit(RLIMIT_NOFILE);
	int fd;

	if (likely(atomic_read(&files->count) == 1)) {
		fd = __get_unused_fd_next(files, end, flags);
		if (likely(fd >= 0))
			return fd;
	} else {
		spin_lock(&files->file_lock);
		fd = __get_unused_fd_next(files, end, flags);
		spin_unlock(&files->file_lock);
		if (likely(fd >= 0))
			return fd;
	}
	return get_unused_fd_flags(flags);
}
// Under file_lock or rcu_read_lock: a replaced generation lives until a grace period has passed.
static inline struct fdtable *files_fdtable(struct files_struct *files)
{
	return rcu_dereference(files->fdt);
}
