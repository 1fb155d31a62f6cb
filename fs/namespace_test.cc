// The mount tree through the mount calls: propagation between peers and slaves (on mount and
// on unmount, and after type changes), binds with and without their submounts, moves, remounts,
// the unmount flags, pivot_root with its refusals, and mount namespaces copied at clone.
//
// Each case works below a tmpfs of its own on a directory under the root and takes the whole
// tree down with one lazy unmount at the end.
#include "internal.h"
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/fs.h>
#include <norvo/fs_struct.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/nsproxy.h>
#include <norvo/ns_common.h>
#include <norvo/sched.h>
#include <norvo/completion.h>
#include <norvo/stat.h>
#include <norvo/syscalls.h>
#include <norvo/signal_types.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>

#define U(s) ktest_user_str(s)

static long mount_(const char *dev, const char *dir, const char *type, unsigned long flags)
{
	return sys_mount(dev ? U(dev) : nullptr, U(dir), type ? U(type) : nullptr, flags, nullptr);
}

static long umount_(const char *dir, int flags = 0)
{
	return sys_umount(U(dir), flags);
}

static bool exists(const char *path)
{
	static struct stat64 st;
	return sys_stat64(U(path), ktest_user_ptr(&st)) == 0;
}

static long touch(const char *path)
{
	long fd = sys_open(U(path), O_CREAT | O_WRONLY, 0644);
	if (fd < 0)
		return fd;
	sys_close((unsigned)fd);
	return 0;
}

// The mount whose root path names, or none. The tree keeps it while the case runs.
static struct mount *mount_at(const char *p)
{
	struct path path;
	struct mount *m = nullptr;

	if (kern_path(p, LOOKUP_FOLLOW, &path))
		return nullptr;
	if (path.dentry == path.mnt->mnt_root)
		m = real_mount(path.mnt);
	path_put(&path);
	return m;
}

static void mkdirs(struct ktest *t, const char *const *dirs, size_t n)
{
	for (size_t i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, sys_mkdir(U(dirs[i]), 0755), 0);
}

static long inodes_before, dentries_before;

// A private tmpfs on a new directory: the case's own tree.
static bool setup_top(struct ktest *t, const char *top)
{
	flush_delayed_fput();
	inodes_before = get_nr_inodes();
	dentries_before = get_nr_dentry();
	KTEST_EXPECT_EQ(t, sys_mkdir(U(top), 0755), 0);
	long err = mount_("none", top, "tmpfs", 0);
	KTEST_EXPECT_EQ(t, err, 0);
	return err == 0;
}

// Everything the case mounted goes with one lazy unmount, and nothing of it stays behind.
static void teardown_top(struct ktest *t, const char *top)
{
	KTEST_EXPECT_EQ(t, umount_(top, MNT_DETACH), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(top)), 0);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes_before);
	KTEST_EXPECT_EQ(t, get_nr_dentry(), dentries_before);
}

// Peers receive and send, slaves only receive, private mounts neither; an unmount goes to the
// copies as well.
static void propagation_peers_slaves_private(struct ktest *t)
{
	static const char *const dirs[] = { "/pg/a", "/pg/b", "/pg/c" };
	struct mount *a, *b, *c;

	if (!setup_top(t, "/pg"))
		return;
	mkdirs(t, dirs, ARRAY_SIZE(dirs));
	KTEST_ASSERT(t, mount_("none", "/pg/a", "tmpfs", 0) == 0);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/pg/a", nullptr, MS_SHARED), 0);
	KTEST_EXPECT_EQ(t, mount_("/pg/a", "/pg/b", nullptr, MS_BIND), 0);
	KTEST_EXPECT_EQ(t, mount_("/pg/a", "/pg/c", nullptr, MS_BIND), 0);
	a = mount_at("/pg/a");
	b = mount_at("/pg/b");
	c = mount_at("/pg/c");
	KTEST_ASSERT(t, a && b && c);
	KTEST_EXPECT(t, a->mnt_group_id != 0);
	KTEST_EXPECT_EQ(t, b->mnt_group_id, a->mnt_group_id);
	KTEST_EXPECT_EQ(t, c->mnt_group_id, a->mnt_group_id);

	// A mount below one peer appears below each; the three copies are peers again.
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/pg/a/x"), 0755), 0);
	KTEST_EXPECT_EQ(t, mount_("none", "/pg/b/x", "ramfs", 0), 0);
	KTEST_EXPECT_EQ(t, touch("/pg/a/x/f"), 0);
	KTEST_EXPECT(t, exists("/pg/c/x/f"));
	struct mount *ax = mount_at("/pg/a/x"), *bx = mount_at("/pg/b/x"),
		     *cx = mount_at("/pg/c/x");
	KTEST_ASSERT(t, ax && bx && cx);
	KTEST_EXPECT(t, ax != bx && bx != cx && ax != cx);
	KTEST_EXPECT(t, bx->mnt_group_id != 0);
	KTEST_EXPECT_EQ(t, ax->mnt_group_id, bx->mnt_group_id);
	KTEST_EXPECT_EQ(t, cx->mnt_group_id, bx->mnt_group_id);

	// c becomes a slave: it still receives, but sends nothing back.
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/pg/c", nullptr, MS_SLAVE), 0);
	KTEST_EXPECT_EQ(t, c->mnt_group_id, 0);
	KTEST_EXPECT(t, c->mnt_master == a || c->mnt_master == b);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/pg/a/y"), 0755), 0);
	KTEST_EXPECT_EQ(t, mount_("none", "/pg/c/y", "tmpfs", 0), 0);
	KTEST_EXPECT(t, mount_at("/pg/c/y") != nullptr);
	KTEST_EXPECT(t, mount_at("/pg/a/y") == nullptr);
	KTEST_EXPECT(t, mount_at("/pg/b/y") == nullptr);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/pg/a/z"), 0755), 0);
	KTEST_EXPECT_EQ(t, mount_("none", "/pg/a/z", "tmpfs", 0), 0);
	KTEST_EXPECT(t, mount_at("/pg/b/z") != nullptr);
	KTEST_EXPECT(t, mount_at("/pg/c/z") != nullptr);

	// Unmounting on a peer takes the copies too.
	KTEST_EXPECT_EQ(t, umount_("/pg/a/z"), 0);
	KTEST_EXPECT(t, mount_at("/pg/b/z") == nullptr);
	KTEST_EXPECT(t, mount_at("/pg/c/z") == nullptr);
	KTEST_EXPECT(t, mount_at("/pg/c/y") != nullptr);

	// A copy in use keeps the unmount from happening anywhere.
	KTEST_EXPECT_EQ(t, touch("/pg/b/x/busy"), 0);
	long fd = sys_open(U("/pg/c/x/busy"), O_RDONLY, 0);
	KTEST_EXPECT_GE(t, fd, 0);
	KTEST_EXPECT_EQ(t, umount_("/pg/a/x"), -EBUSY);
	sys_close((unsigned)fd);
	flush_delayed_fput();

	// Private: the group id goes back and nothing arrives any more.
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/pg/c", nullptr, MS_PRIVATE), 0);
	KTEST_EXPECT(t, c->mnt_master == nullptr);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/pg/a/w"), 0755), 0);
	KTEST_EXPECT_EQ(t, mount_("none", "/pg/a/w", "tmpfs", 0), 0);
	KTEST_EXPECT(t, mount_at("/pg/b/w") != nullptr);
	KTEST_EXPECT(t, mount_at("/pg/c/w") == nullptr);
	KTEST_EXPECT_EQ(t, umount_("/pg/a/x"), 0);
	KTEST_EXPECT(t, mount_at("/pg/b/x") == nullptr);
	KTEST_EXPECT(t, mount_at("/pg/c/x") != nullptr);
	teardown_top(t, "/pg");
}

// A mount on a shared mount with a non-shared slave and a shared pair of slaves: the single
// slave gets a slave copy, the pair a shared pair of copies, all slaves of the new mount; a
// receiver whose root does not contain the spot gets nothing.
static void propagation_to_slave_groups(struct ktest *t)
{
	static const char *const dirs[] = { "/ps/m", "/ps/s1", "/ps/s2", "/ps/s3", "/ps/sub" };

	if (!setup_top(t, "/ps"))
		return;
	mkdirs(t, dirs, ARRAY_SIZE(dirs));
	KTEST_ASSERT(t, mount_("none", "/ps/m", "tmpfs", 0) == 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/ps/m/d"), 0755), 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/ps/m/inner"), 0755), 0);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/ps/m", nullptr, MS_SHARED), 0);
	KTEST_EXPECT_EQ(t, mount_("/ps/m", "/ps/s1", nullptr, MS_BIND), 0);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/ps/s1", nullptr, MS_SLAVE), 0);
	KTEST_EXPECT_EQ(t, mount_("/ps/m", "/ps/s2", nullptr, MS_BIND), 0);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/ps/s2", nullptr, MS_SLAVE), 0);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/ps/s2", nullptr, MS_SHARED), 0);
	KTEST_EXPECT_EQ(t, mount_("/ps/s2", "/ps/s3", nullptr, MS_BIND), 0);
	KTEST_EXPECT_EQ(t, mount_("/ps/m/inner", "/ps/sub", nullptr, MS_BIND), 0);

	struct mount *m = mount_at("/ps/m"), *s1 = mount_at("/ps/s1"), *s2 = mount_at("/ps/s2"),
		     *s3 = mount_at("/ps/s3"), *sub = mount_at("/ps/sub");
	KTEST_ASSERT(t, m && s1 && s2 && s3 && sub);
	KTEST_EXPECT(t, s1->mnt_master == m && s2->mnt_master == m && s3->mnt_master == m);
	KTEST_EXPECT(t, s2->mnt_group_id && s2->mnt_group_id == s3->mnt_group_id);
	KTEST_EXPECT(t, s2->mnt_group_id != m->mnt_group_id);
	KTEST_EXPECT(t, sub->mnt_group_id == m->mnt_group_id);

	KTEST_EXPECT_EQ(t, mount_("none", "/ps/m/d", "tmpfs", 0), 0);
	struct mount *md = mount_at("/ps/m/d"), *d1 = mount_at("/ps/s1/d"),
		     *d2 = mount_at("/ps/s2/d"), *d3 = mount_at("/ps/s3/d");
	KTEST_ASSERT(t, md && d1 && d2 && d3);
	KTEST_EXPECT(t, d1->mnt_master == md && d1->mnt_group_id == 0 && !IS_MNT_SHARED(d1));
	KTEST_EXPECT(t, d2->mnt_master == md && d3->mnt_master == md);
	KTEST_EXPECT(t, d2->mnt_group_id && d2->mnt_group_id == d3->mnt_group_id);
	KTEST_EXPECT(t, IS_MNT_SHARED(d2) && IS_MNT_SHARED(d3));
	KTEST_EXPECT(t, list_empty(&sub->mnt_mounts));
	KTEST_EXPECT_EQ(t, umount_("/ps/m/d"), 0);
	KTEST_EXPECT(t, mount_at("/ps/s1/d") == nullptr);
	KTEST_EXPECT(t, mount_at("/ps/s3/d") == nullptr);
	teardown_top(t, "/ps");
}

struct type_case {
	const char *path;
	unsigned long flags;
	long want;
};

// Type changes: exactly one type, on a mount's root; making the last member private gives the
// group id back.
static void change_type_rules(struct ktest *t)
{
	static const struct type_case cases[] = {
		{ "/tc/a", MS_SHARED | MS_PRIVATE, -EINVAL },
		{ "/tc/a", MS_SLAVE | MS_UNBINDABLE, -EINVAL },
		{ "/tc/a/sub", MS_SHARED, -EINVAL },
		{ "/tc/a", MS_SHARED | MS_REC | MS_SILENT, 0 },
		{ "/tc/a", MS_PRIVATE, 0 },
		{ "/tc/a", MS_UNBINDABLE, 0 },
		{ "/tc/nope", MS_PRIVATE, -ENOENT },
	};

	if (!setup_top(t, "/tc"))
		return;
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/tc/a"), 0755), 0);
	KTEST_ASSERT(t, mount_("none", "/tc/a", "tmpfs", 0) == 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/tc/a/sub"), 0755), 0);
	for (const struct type_case &c : cases) {
		long got = mount_(nullptr, c.path, nullptr, c.flags);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s %#lx: %ld, want %ld", c.path, c.flags, got,
				   c.want);
		t->checks++;
	}
	struct mount *a = mount_at("/tc/a");
	KTEST_ASSERT(t, a);
	KTEST_EXPECT(t, IS_MNT_UNBINDABLE(a));
	KTEST_EXPECT_EQ(t, mount_("/tc/a", "/tc/a/sub", nullptr, MS_BIND), -EINVAL);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/tc/a", nullptr, MS_SHARED), 0);
	KTEST_EXPECT(t, !IS_MNT_UNBINDABLE(a) && a->mnt_group_id != 0);
	// A fresh group id is the lowest free one: the released id comes back.
	int id = a->mnt_group_id;
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/tc/a", nullptr, MS_PRIVATE), 0);
	KTEST_EXPECT_EQ(t, a->mnt_group_id, 0);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/tc/a", nullptr, MS_SHARED), 0);
	KTEST_EXPECT_EQ(t, a->mnt_group_id, id);
	teardown_top(t, "/tc");
}

// Binds: one mount, or with MS_REC its submounts except unbindable ones and what is below them;
// the old magic in the flags is dropped.
static void bind_with_and_without_submounts(struct ktest *t)
{
	static const char *const dirs[] = { "/bd/a", "/bd/one", "/bd/rec", "/bd/magic" };

	if (!setup_top(t, "/bd"))
		return;
	mkdirs(t, dirs, ARRAY_SIZE(dirs));
	KTEST_ASSERT(t, mount_("none", "/bd/a", "tmpfs", 0) == 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/bd/a/n"), 0755), 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/bd/a/u"), 0755), 0);
	KTEST_EXPECT_EQ(t, mount_("none", "/bd/a/n", "tmpfs", 0), 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/bd/a/n/deep"), 0755), 0);
	KTEST_EXPECT_EQ(t, mount_("none", "/bd/a/n/deep", "ramfs", 0), 0);
	KTEST_EXPECT_EQ(t, mount_("none", "/bd/a/u", "tmpfs", 0), 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/bd/a/u/under"), 0755), 0);
	KTEST_EXPECT_EQ(t, mount_("none", "/bd/a/u/under", "tmpfs", 0), 0);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/bd/a/u", nullptr, MS_UNBINDABLE), 0);

	KTEST_EXPECT_EQ(t, mount_("/bd/a/u", "/bd/one", nullptr, MS_BIND), -EINVAL);
	KTEST_EXPECT_EQ(t, mount_("/bd/a", "/bd/one", nullptr, MS_BIND), 0);
	KTEST_EXPECT(t, mount_at("/bd/one") != nullptr);
	KTEST_EXPECT(t, mount_at("/bd/one/n") == nullptr);
	KTEST_EXPECT_EQ(t, mount_("/bd/a", "/bd/rec", nullptr, MS_BIND | MS_REC), 0);
	KTEST_EXPECT(t, mount_at("/bd/rec/n") != nullptr);
	KTEST_EXPECT(t, mount_at("/bd/rec/n/deep") != nullptr);
	KTEST_EXPECT(t, mount_at("/bd/rec/u") == nullptr);
	KTEST_EXPECT(t, !exists("/bd/rec/u/under"));
	KTEST_EXPECT_EQ(t, mount_("/bd/a", "/bd/magic", nullptr, MS_MGC_VAL | MS_BIND), 0);
	KTEST_EXPECT(t, mount_at("/bd/magic") != nullptr);
	KTEST_EXPECT_EQ(t, mount_("", "/bd/magic", nullptr, MS_BIND), -EINVAL);
	KTEST_EXPECT_EQ(t, mount_("/bd/none", "/bd/magic", nullptr, MS_BIND), -ENOENT);
	teardown_top(t, "/bd");
}

// A remount of a bind with MS_RDONLY makes only that mount read-only; a remount without
// access-time flags keeps the mount's.
static void remount_bind_read_only(struct ktest *t)
{
	static const char *const dirs[] = { "/rm/a", "/rm/b" };

	if (!setup_top(t, "/rm"))
		return;
	mkdirs(t, dirs, ARRAY_SIZE(dirs));
	KTEST_ASSERT(t, mount_("none", "/rm/a", "tmpfs", MS_NOATIME) == 0);
	KTEST_EXPECT_EQ(t, mount_("/rm/a", "/rm/b", nullptr, MS_BIND), 0);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/rm/b", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
	KTEST_EXPECT_EQ(t, touch("/rm/b/f"), -EROFS);
	KTEST_EXPECT_EQ(t, touch("/rm/a/f"), 0);
	KTEST_EXPECT(t, exists("/rm/b/f"));
	struct mount *a = mount_at("/rm/a");
	KTEST_ASSERT(t, a);
	KTEST_EXPECT(t, a->mnt.mnt_flags & MNT_NOATIME);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/rm/a", nullptr, MS_REMOUNT), 0);
	KTEST_EXPECT(t, a->mnt.mnt_flags & MNT_NOATIME);
	// A writer keeps a switch to read-only from happening.
	long fd = sys_open(U("/rm/a/f"), O_WRONLY, 0);
	KTEST_EXPECT_GE(t, fd, 0);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/rm/a", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY),
			-EBUSY);
	sys_close((unsigned)fd);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/rm/a", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/rm/a/nope", nullptr, MS_REMOUNT), -ENOENT);
	teardown_top(t, "/rm");
}

// Moves: not into itself, not out of a shared parent, only whole mounts.
static void move_mount_rules(struct ktest *t)
{
	static const char *const dirs[] = { "/mv/a", "/mv/b", "/mv/s", "/mv/c" };

	if (!setup_top(t, "/mv"))
		return;
	mkdirs(t, dirs, ARRAY_SIZE(dirs));
	KTEST_ASSERT(t, mount_("none", "/mv/a", "tmpfs", 0) == 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/mv/a/sub"), 0755), 0);
	KTEST_EXPECT_EQ(t, touch("/mv/a/mark"), 0);
	KTEST_EXPECT_EQ(t, mount_("/mv/a", "/mv/a/sub", nullptr, MS_MOVE), -ELOOP);
	KTEST_EXPECT_EQ(t, mount_("/mv/a/sub", "/mv/b", nullptr, MS_MOVE), -EINVAL);
	KTEST_EXPECT_EQ(t, mount_("/mv/a", "/mv/b", nullptr, MS_MOVE), 0);
	KTEST_EXPECT(t, exists("/mv/b/mark"));
	KTEST_EXPECT(t, !exists("/mv/a/mark"));
	KTEST_EXPECT(t, mount_at("/mv/a") == nullptr);

	KTEST_EXPECT_EQ(t, mount_("none", "/mv/s", "tmpfs", 0), 0);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/mv/s", nullptr, MS_SHARED), 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/mv/s/in"), 0755), 0);
	KTEST_EXPECT_EQ(t, mount_("none", "/mv/s/in", "tmpfs", 0), 0);
	KTEST_EXPECT_EQ(t, mount_("/mv/s/in", "/mv/c", nullptr, MS_MOVE), -EINVAL);
	// Into a shared mount: the moved mount is propagated like a new one.
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/mv/s/here"), 0755), 0);
	KTEST_EXPECT_EQ(t, mount_("/mv/s", "/mv/c", nullptr, MS_BIND), 0);
	KTEST_EXPECT_EQ(t, mount_("/mv/b", "/mv/s/here", nullptr, MS_MOVE), 0);
	KTEST_EXPECT(t, exists("/mv/s/here/mark"));
	KTEST_EXPECT(t, exists("/mv/c/here/mark"));
	teardown_top(t, "/mv");
}

struct umount_case {
	const char *path;
	int flags;
	long want;
};

// The unmount flags: unknown bits, expiry in two steps that any use restarts, busy mounts and
// the lazy form that leaves open files working.
static void umount_flags_and_expiry(struct ktest *t)
{
	static const struct umount_case cases[] = {
		{ "/um/a", 0x10, -EINVAL },
		{ "/um", (int)0x80000000, -EINVAL },
		{ "/um/d", 0, -EINVAL },
		{ "/um/none", 0, -ENOENT },
		{ "/um/a", MNT_EXPIRE | MNT_DETACH, -EINVAL },
		{ "/um/a", MNT_EXPIRE | MNT_FORCE, -EINVAL },
		{ "/um/a", MNT_EXPIRE, -EAGAIN },
		{ "/um/a", MNT_EXPIRE, 0 },
	};
	static char buf[8];

	if (!setup_top(t, "/um"))
		return;
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/um/a"), 0755), 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/um/d"), 0755), 0);
	KTEST_ASSERT(t, mount_("none", "/um/a", "tmpfs", 0) == 0);
	for (const struct umount_case &c : cases) {
		long got = umount_(c.path, c.flags);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "umount %s %#x: %ld, want %ld", c.path,
				   c.flags, got, c.want);
		t->checks++;
	}
	KTEST_EXPECT(t, mount_at("/um/a") == nullptr);

	// A use between the two expiry calls starts over.
	KTEST_ASSERT(t, mount_("none", "/um/a", "tmpfs", 0) == 0);
	KTEST_EXPECT_EQ(t, umount_("/um/a", MNT_EXPIRE), -EAGAIN);
	KTEST_EXPECT(t, exists("/um/a/."));
	KTEST_EXPECT_EQ(t, umount_("/um/a", MNT_EXPIRE), -EAGAIN);
	KTEST_EXPECT_EQ(t, umount_("/um/a", MNT_EXPIRE), 0);

	// Busy, then lazily detached: the open file still reads.
	KTEST_ASSERT(t, mount_("none", "/um/a", "tmpfs", 0) == 0);
	long fd = sys_open(U("/um/a/f"), O_CREAT | O_RDWR, 0644);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_write((unsigned)fd, U("data"), 4), 4);
	KTEST_EXPECT_EQ(t, umount_("/um/a"), -EBUSY);
	KTEST_EXPECT_EQ(t, umount_("/um/a", MNT_EXPIRE), -EBUSY);
	KTEST_EXPECT_EQ(t, umount_("/um/a", MNT_DETACH), 0);
	KTEST_EXPECT(t, !exists("/um/a/f"));
	KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_SET), 0);
	KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, ktest_user_ptr(buf), sizeof(buf)), 4);
	KTEST_EXPECT(t, !memcmp(buf, "data", 4));
	KTEST_EXPECT_EQ(t, sys_close((unsigned)fd), 0);
	flush_delayed_fput();
	teardown_top(t, "/um");
}

// Expiry lists: two passes without use take a mount away; a use in between restarts the count.
static void expiry_list_passes(struct ktest *t)
{
	static LIST_HEAD(expiring);

	if (!setup_top(t, "/ex"))
		return;
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/ex/a"), 0755), 0);
	KTEST_ASSERT(t, mount_("none", "/ex/a", "tmpfs", 0) == 0);
	struct mount *a = mount_at("/ex/a");
	KTEST_ASSERT(t, a);
	mnt_set_expiry(&a->mnt, &expiring);
	mark_mounts_for_expiry(&expiring);
	KTEST_EXPECT(t, mount_at("/ex/a") == a);
	// mount_at used it: the mark is gone again.
	mark_mounts_for_expiry(&expiring);
	KTEST_EXPECT(t, mount_at("/ex/a") == a);
	mark_mounts_for_expiry(&expiring);
	mark_mounts_for_expiry(&expiring);
	KTEST_EXPECT(t, list_empty(&expiring));
	KTEST_EXPECT(t, mount_at("/ex/a") == nullptr);
	teardown_top(t, "/ex");
}

static int chroot_to(const char *p)
{
	struct path path;
	int err = kern_path(p, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path);

	if (err)
		return err;
	set_fs_root(current->fs, &path);
	set_fs_pwd(current->fs, &path);
	path_put(&path);
	return 0;
}

struct pivot_case {
	const char *new_root, *put_old;
	long want;
};

// pivot_root: its refusals, then an exchange that moves the caller's root and working
// directory and leaves the old root below put_old.
static void pivot_root_rules(struct ktest *t)
{
	static const struct pivot_case cases[] = {
		{ "/new", "/side", -EINVAL },       // put_old not below the new root
		{ "/new/old", "/new/old", -EINVAL }, // new root not a mount's root
		{ "/other", "/new/old", -EBUSY },   // new root on the current root mount
		{ "/", "/new/old", -EBUSY },        // new root is the current root
		{ "/new", "/", -EBUSY },            // put_old on the current root mount
		{ "/nope", "/new/old", -ENOENT },
		{ "/new/marker", "/new/old", -ENOTDIR },
		{ "/new", "/new/nope", -ENOENT },
	};
	static const char *const dirs[] = { "/pr/new", "/pr/other", "/pr/side" };
	struct path saved;

	if (!setup_top(t, "/pr"))
		return;
	mkdirs(t, dirs, ARRAY_SIZE(dirs));
	KTEST_ASSERT(t, mount_("none", "/pr/new", "tmpfs", 0) == 0);
	KTEST_ASSERT(t, mount_("none", "/pr/side", "tmpfs", 0) == 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/pr/new/old"), 0755), 0);
	KTEST_EXPECT_EQ(t, touch("/pr/new/marker"), 0);
	// The initial root mount has no parent: it cannot be pivoted away.
	KTEST_EXPECT_EQ(t, sys_pivot_root(U("/pr/new"), U("/pr/new/old")), -EINVAL);

	get_fs_root(current->fs, &saved);
	KTEST_ASSERT(t, chroot_to("/pr") == 0);
	for (const struct pivot_case &c : cases) {
		long got = sys_pivot_root(U(c.new_root), U(c.put_old));
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "pivot_root(%s, %s): %ld, want %ld",
				   c.new_root, c.put_old, got, c.want);
		t->checks++;
	}
	KTEST_EXPECT_EQ(t, sys_pivot_root(U("/new"), U("/new/old")), 0);
	KTEST_EXPECT(t, exists("/marker"));
	KTEST_EXPECT(t, exists("/old/other"));
	KTEST_EXPECT(t, exists("marker")); // the working directory moved too
	KTEST_EXPECT(t, current->fs->root.dentry == current->fs->root.mnt->mnt_root);
	set_fs_root(current->fs, &saved);
	set_fs_pwd(current->fs, &saved);
	path_put(&saved);

	KTEST_EXPECT(t, exists("/pr/marker"));
	KTEST_EXPECT(t, exists("/pr/old/new"));
	KTEST_EXPECT_EQ(t, umount_("/pr/old", MNT_DETACH), 0);
	teardown_top(t, "/pr");
}

struct ns_child {
	struct ktest *t;
	struct completion cloned, parent_mounted;
};

static int ns_child_fn(void *arg)
{
	struct ns_child *c = (struct ns_child *)arg;
	struct ktest *t = c->t;

	KTEST_EXPECT(t, current_mnt_ns() != &init_mnt_ns);
	KTEST_EXPECT(t, real_mount(current->fs->root.mnt)->mnt_ns == current_mnt_ns());
	// Its own mount stays its own; one below a shared mount reaches the parent's namespace.
	KTEST_EXPECT_EQ(t, mount_("none", "/ns/p", "tmpfs", 0), 0);
	KTEST_EXPECT_EQ(t, touch("/ns/p/child"), 0);
	KTEST_EXPECT_EQ(t, mount_("none", "/ns/shr/d", "ramfs", 0), 0);
	KTEST_EXPECT_EQ(t, touch("/ns/shr/d/from_child"), 0);
	complete(&c->cloned);
	wait_for_completion(&c->parent_mounted);
	KTEST_EXPECT(t, !exists("/ns/later/parent"));
	KTEST_EXPECT(t, exists("/ns/p/child"));
	do_exit(0);
}

// A namespace copied at clone: independent for private mounts, still peers for shared ones;
// the copy goes away with its last task.
static void namespace_copy_at_clone(struct ktest *t)
{
	static const char *const dirs[] = { "/ns/p", "/ns/shr", "/ns/later" };
	static struct ns_child c;
	static int status;

	if (!setup_top(t, "/ns"))
		return;
	mkdirs(t, dirs, ARRAY_SIZE(dirs));
	KTEST_ASSERT(t, mount_("none", "/ns/shr", "tmpfs", 0) == 0);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/ns/shr/d"), 0755), 0);
	KTEST_EXPECT_EQ(t, mount_(nullptr, "/ns/shr", nullptr, MS_SHARED), 0);
	c.t = t;
	init_completion(&c.cloned);
	init_completion(&c.parent_mounted);
	KTEST_EXPECT_EQ(t, kernel_thread(ns_child_fn, &c, CLONE_NEWNS | CLONE_FS | SIGCHLD),
			-EINVAL);
	pid_t pid = kernel_thread(ns_child_fn, &c, CLONE_NEWNS | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	wait_for_completion(&c.cloned);
	KTEST_EXPECT(t, !exists("/ns/p/child"));
	KTEST_EXPECT(t, exists("/ns/shr/d/from_child"));
	KTEST_EXPECT_EQ(t, mount_("none", "/ns/later", "tmpfs", 0), 0);
	KTEST_EXPECT_EQ(t, touch("/ns/later/parent"), 0);
	complete(&c.parent_mounted);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, ktest_user_ptr(&status), 0, nullptr), pid);
	KTEST_EXPECT_EQ(t, status, 0);
	// The child's namespace is gone: the copy of the shared mount went with it.
	struct mount *shr = mount_at("/ns/shr");
	KTEST_ASSERT(t, shr);
	KTEST_EXPECT(t, list_empty(&shr->mnt_share));
	KTEST_EXPECT_EQ(t, umount_("/ns/shr/d"), 0);
	teardown_top(t, "/ns");
}

// The namespace file at path is what path shows (a bind mount of one), or something else.
static bool is_ns_file(const char *p)
{
	struct path path;
	bool ns;

	if (kern_path(p, LOOKUP_FOLLOW, &path))
		return false;
	ns = path.dentry->d_sb->s_magic == NSFS_MAGIC;
	path_put(&path);
	return ns;
}

struct ns_file_child {
	struct ktest *t;
	bool check_copy; // report what its copy of the tree shows
	bool net_bound, mnt_bound;
	struct completion started, release;
};

static int ns_file_child_fn(void *arg)
{
	struct ns_file_child *c = (struct ns_file_child *)arg;

	if (c->check_copy) {
		c->net_bound = is_ns_file("/nsf/net");
		c->mnt_bound = is_ns_file("/nsf/mnt");
	}
	complete(&c->started);
	wait_for_completion(&c->release);
	do_exit(0);
}

static pid_t start_ns_file_child(struct ktest *t, struct ns_file_child *c, bool check_copy)
{
	c->t = t;
	c->check_copy = check_copy;
	init_completion(&c->started);
	init_completion(&c->release);
	pid_t pid = kernel_thread(ns_file_child_fn, c, CLONE_NEWNS | SIGCHLD);
	if (pid > 0)
		wait_for_completion(&c->started);
	return pid;
}

static void end_ns_file_child(struct ktest *t, struct ns_file_child *c, pid_t pid)
{
	static int status;

	complete(&c->release);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, ktest_user_ptr(&status), 0, nullptr), pid);
}

// Namespace files bound onto files: a network namespace's file anywhere; a mount namespace's only
// when it is younger than the caller's (an older one could end up holding itself), and such a
// mount is left out of namespace copies, while the network one is copied. Unmounting lets go of
// what the mounts held (the case's closing count of inodes and dentries).
static void bind_namespace_files(struct ktest *t)
{
	static const char *const files[] = { "/nsf/net", "/nsf/mnt", "/nsf/own" };
	static struct ns_file_child younger, copier;
	char path[48];

	// proc keeps the entries it looked up: they are looked up before the count is taken.
	KTEST_ASSERT(t, sys_mkdir(U("/nsfproc"), 0755) == 0);
	KTEST_ASSERT(t, mount_("proc", "/nsfproc", "proc", 0) == 0);
	KTEST_EXPECT(t, exists("/nsfproc/self/ns/net"));
	KTEST_EXPECT(t, exists("/nsfproc/self/ns/mnt"));
	if (!setup_top(t, "/nsf"))
		return;
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/nsf/dir"), 0755), 0);
	for (const char *f : files)
		KTEST_EXPECT_EQ(t, touch(f), 0);

	static const struct {
		const char *source, *target;
		long result;
	} binds[] = {
		{ "/nsfproc/self/ns/net", "/nsf/net", 0 },
		{ "/nsfproc/self/ns/mnt", "/nsf/own", -EINVAL },
		{ "/nsfproc/self/ns/net", "/nsf/dir", -ENOTDIR },
	};
	for (const auto &b : binds)
		KTEST_EXPECT_MSG(t, mount_(b.source, b.target, nullptr, MS_BIND) == b.result,
				 "%s on %s", b.source, b.target);
	KTEST_EXPECT(t, is_ns_file("/nsf/net"));
	KTEST_EXPECT(t, !is_ns_file("/nsf/own"));

	pid_t pid = start_ns_file_child(t, &younger, false);
	KTEST_ASSERT(t, pid > 0);
	snprintf(path, sizeof(path), "/nsfproc/%d/ns/mnt", pid);
	KTEST_EXPECT_EQ(t, mount_(path, "/nsf/mnt", nullptr, MS_BIND), 0);
	KTEST_EXPECT(t, is_ns_file("/nsf/mnt"));

	pid_t copy_pid = start_ns_file_child(t, &copier, true);
	KTEST_ASSERT(t, copy_pid > 0);
	KTEST_EXPECT(t, copier.net_bound);
	KTEST_EXPECT(t, !copier.mnt_bound);
	end_ns_file_child(t, &copier, copy_pid);

	// The younger namespace outlives its only task while the mount holds it.
	end_ns_file_child(t, &younger, pid);
	KTEST_EXPECT(t, is_ns_file("/nsf/mnt"));
	static const char *const bound[] = { "/nsf/net", "/nsf/mnt" };
	for (const char *f : bound) {
		KTEST_EXPECT_MSG(t, umount_(f) == 0, "%s", f);
		KTEST_EXPECT_MSG(t, !is_ns_file(f), "%s", f);
	}
	teardown_top(t, "/nsf");
	KTEST_EXPECT_EQ(t, umount_("/nsfproc"), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/nsfproc")), 0);
}

KTEST_SUITE(mount, KTEST_CASE(propagation_peers_slaves_private),
	    KTEST_CASE(propagation_to_slave_groups), KTEST_CASE(change_type_rules),
	    KTEST_CASE(bind_with_and_without_submounts), KTEST_CASE(remount_bind_read_only),
	    KTEST_CASE(move_mount_rules), KTEST_CASE(umount_flags_and_expiry),
	    KTEST_CASE(expiry_list_passes),
	    KTEST_CASE(pivot_root_rules), KTEST_CASE(namespace_copy_at_clone),
	    KTEST_CASE(bind_namespace_files));
