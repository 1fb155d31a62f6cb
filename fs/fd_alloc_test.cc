// A new descriptor, taken by the general call and by the in-line form socket(2) and accept(2)
// use, from the same states of the task's table: the lowest free one whether or not the table's
// hint of it is free, its close-on-exec bit as asked whatever the slot held before, the limit
// refused, and a table that is full grown. The in-line forms change a table of one user without
// its lock, a shared one under it: each case runs on both. The descriptors are reserved only (no
// file is installed) and given back after each case, but for the install's own case.
#include <norvo/ktest.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/slab.h>
#include <norvo/bitops.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/err.h>

namespace {

int take_general(unsigned flags)
{
	return get_unused_fd_flags(flags);
}

int take_in_line(unsigned flags)
{
	return get_unused_fd_flags_inline(flags);
}

enum fd_state {
	HINT_FREE, // the hint is the lowest free descriptor
	HINT_TAKEN, // the hint is a descriptor in use, the next one free
	STALE_CLOEXEC, // the hint's slot still has the close-on-exec bit of its last user
	AT_LIMIT, // the hint is the task's limit
	TABLE_FULL, // the hint is the table's size
};

struct slot_view {
	unsigned int next_fd, max_fds;
	bool open, cloexec;
};

slot_view view(struct files_struct *files, int fd)
{
	slot_view v;

	spin_lock(&files->file_lock);
	struct fdtable *fdt = files->fdt;
	v.next_fd = files->next_fd;
	v.max_fds = fdt->max_fds;
	v.open = fd >= 0 && (unsigned)fd < fdt->max_fds && test_bit(fd, fdt->open_fds);
	v.cloexec = fd >= 0 && (unsigned)fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
	spin_unlock(&files->file_lock);
	return v;
}

// The lowest descriptor at or above `from` that is not in use.
int lowest_free_from(struct files_struct *files, unsigned int from)
{
	spin_lock(&files->file_lock);
	struct fdtable *fdt = files->fdt;
	int fd = (int)find_next_zero_bit(fdt->open_fds, fdt->max_fds, from);
	spin_unlock(&files->file_lock);
	return fd;
}

void run_case(struct ktest *t, const char *way, int (*take)(unsigned), fd_state state,
	      unsigned flags)
{
	struct files_struct *files = current->files;
	struct rlimit *lim = &current->signal->rlim[RLIMIT_NOFILE];
	unsigned long cur = lim->rlim_cur;
	int *held = nullptr, nheld = 0, want = -EMFILE;

	// The hint made the lowest free descriptor first, whatever an earlier user left.
	int base = get_unused_fd_flags(0);
	KTEST_ASSERT(t, base >= 0);
	put_unused_fd((unsigned)base);

	unsigned int old_max = view(files, base).max_fds;
	held = (int *)kcalloc(old_max + 2, sizeof(int), GFP_KERNEL);
	KTEST_ASSERT(t, held);
	switch (state) {
	case HINT_FREE:
		want = base;
		break;
	case HINT_TAKEN: {
		// Two taken, the first given back and taken again: the hint is the second.
		held[nheld++] = get_unused_fd_flags(0);
		int second = get_unused_fd_flags(0);
		put_unused_fd((unsigned)held[0]);
		held[0] = get_unused_fd_flags(0);
		held[nheld++] = second;
		want = lowest_free_from(files, (unsigned)second + 1);
		break;
	}
	case STALE_CLOEXEC: {
		int fd = get_unused_fd_flags(flags ? 0 : O_CLOEXEC);
		put_unused_fd((unsigned)fd);
		want = base;
		break;
	}
	case AT_LIMIT:
		lim->rlim_cur = (unsigned long)base;
		want = -EMFILE;
		break;
	case TABLE_FULL:
		// Growing past the limit would be refused instead: an earlier case grew the table.
		if (cur <= old_max)
			lim->rlim_cur = old_max + 1;
		while (view(files, -1).next_fd < old_max && nheld < (int)old_max + 2)
			held[nheld++] = get_unused_fd_flags(0);
		want = (int)old_max;
		break;
	}
	slot_view before = view(files, want);

	int fd = take(flags);

	slot_view after = view(files, fd);
	lim->rlim_cur = cur;
	KTEST_EXPECT_MSG(t, fd == want, "%s, state %d, flags %#x: descriptor %d, wanted %d", way,
			 (int)state, flags, fd, want);
	if (want >= 0) {
		KTEST_EXPECT_MSG(t, !before.open && after.open, "%s, state %d: not taken", way,
				 (int)state);
		KTEST_EXPECT_MSG(t, after.cloexec == !!(flags & O_CLOEXEC),
				 "%s, state %d, flags %#x: close-on-exec %d", way, (int)state, flags,
				 after.cloexec);
		KTEST_EXPECT_MSG(t, after.next_fd == (unsigned)want + 1,
				 "%s, state %d: hint %u after %d", way, (int)state, after.next_fd, want);
	} else {
		KTEST_EXPECT_MSG(t, after.next_fd == before.next_fd && !view(files, base).open,
				 "%s: the refusal moved the table", way);
	}
	if (state == TABLE_FULL)
		KTEST_EXPECT_MSG(t, after.max_fds > old_max, "%s: table of %u not grown", way,
				 after.max_fds);
	if (fd >= 0)
		put_unused_fd((unsigned)fd);
	for (int i = 0; i < nheld; i++)
		if (held[i] >= 0)
			put_unused_fd((unsigned)held[i]);
	kfree(held);
}

// The table as a case wants it: this task's alone (a copy of its own if it shared one), or shared
// by a second reference held for the case, as a thread's would be.
struct table_use {
	bool shared;
	struct files_struct *displaced;
};

bool table_enter(struct ktest *t, struct table_use *u)
{
	u->displaced = nullptr;
	if (u->shared) {
		atomic_inc(&current->files->count);
		return true;
	}
	int err = unshare_files(&u->displaced);
	KTEST_EXPECT_MSG(t, !err, "unshare_files: %d", err);
	return !err && atomic_read(&current->files->count) == 1;
}

void table_leave(struct table_use *u)
{
	if (u->shared)
		atomic_dec(&current->files->count);
	else if (u->displaced)
		reset_files_struct(u->displaced);
}

void new_descriptor_either_way(struct ktest *t)
{
	static const struct {
		const char *way;
		int (*take)(unsigned);
	} ways[] = {
		{ "get_unused_fd_flags", take_general },
		{ "in line", take_in_line },
	};
	static const fd_state states[] = { HINT_FREE, HINT_TAKEN, STALE_CLOEXEC, AT_LIMIT,
					   TABLE_FULL };
	static const unsigned flag_sets[] = { 0, O_CLOEXEC };

	KTEST_ASSERT(t, current->files);
	static const bool table_shared[] = { false, true };

	for (bool shared : table_shared) {
		struct table_use u = { shared, nullptr };

		if (table_enter(t, &u))
			for (const auto &w : ways)
				for (fd_state s : states)
					for (unsigned flags : flag_sets)
						run_case(t, w.way, w.take, s, flags);
		table_leave(&u);
	}
}

// The in-line take and install give the descriptor its file on either table: the slot holds it,
// a lookup finds it with the table's reference alone, and the close gives the descriptor back.
void install_either_table(struct ktest *t)
{
	KTEST_ASSERT(t, current->files);
	static const bool table_shared[] = { false, true };

	for (bool shared : table_shared) {
		struct table_use u = { shared, nullptr };

		if (!table_enter(t, &u)) {
			table_leave(&u);
			continue;
		}
		struct files_struct *files = current->files;
		struct file *file = filp_open("/", O_RDONLY | O_DIRECTORY, 0);

		KTEST_EXPECT_MSG(t, !IS_ERR(file), "open /: %ld", PTR_ERR(file));
		if (IS_ERR(file)) {
			table_leave(&u);
			continue;
		}
		int fd = get_unused_fd_flags_inline(O_CLOEXEC);

		KTEST_EXPECT_MSG(t, fd >= 0, "shared %d: descriptor %d", shared, fd);
		if (fd < 0) {
			fput(file);
			table_leave(&u);
			continue;
		}
		fd_install_inline((unsigned)fd, file);
		slot_view v = view(files, fd);

		KTEST_EXPECT_MSG(t, v.open && v.cloexec && v.next_fd == (unsigned)fd + 1,
				 "shared %d: open %d close-on-exec %d hint %u", shared, v.open,
				 v.cloexec, v.next_fd);
		KTEST_EXPECT_MSG(t, files->fdt->fd[fd] == file, "shared %d: slot not the file",
				 shared);
		KTEST_EXPECT_EQ(t, atomic_read(&file->f_count), 1);
		struct file *found = fget((unsigned)fd);

		KTEST_EXPECT_MSG(t, found == file, "shared %d: lookup gave %p", shared, found);
		if (found)
			fput(found);
		KTEST_EXPECT_EQ(t, __close_fd(files, (unsigned)fd), 0);
		v = view(files, fd);
		KTEST_EXPECT_MSG(t, !v.open && !files->fdt->fd[fd] && v.next_fd == (unsigned)fd,
				 "shared %d: close left open %d hint %u", shared, v.open, v.next_fd);
		table_leave(&u);
	}
}

} // namespace

KTEST_SUITE(fd_alloc, KTEST_CASE(new_descriptor_either_way), KTEST_CASE(install_either_table));
