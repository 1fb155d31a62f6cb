// The access-time update of reads and mappings (touch_atime and file_accessed) on a file of a
// private ramfs, whose super block the cases set to each granularity and to read-only; and where
// an inode goes at its last put (the LRU, the hash, the free) on a pseudo file system.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/file.h>
#include <norvo/mount.h>
#include <norvo/fcntl.h>
#include <norvo/time.h>
#include <norvo/timekeeping.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/syscalls.h>
#include <norvo/pagemap.h>

#define TOP "/inode_t"
#define U(s) ktest_user_str(s)

static bool ts_le(struct timespec a, struct timespec b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

static void touch_path(struct file *f)
{
	touch_atime(&f->f_path);
}

static void touch_file(struct file *f)
{
	file_accessed(f);
}

static void access_time_updates(struct ktest *t)
{
	static const struct timespec old_atime = { 1, 5 };
	static const struct {
		const char *name;
		void (*touch)(struct file *f);
		u32 gran;
		bool inode_noatime, file_noatime, read_only;
		bool updated;
	} cases[] = {
		{ "nanoseconds", touch_path, 1, false, false, false, true },
		{ "nanoseconds, file", touch_file, 1, false, false, false, true },
		{ "whole seconds", touch_path, NSEC_PER_SEC, false, false, false, true },
		{ "whole seconds, file", touch_file, NSEC_PER_SEC, false, false, false, true },
		{ "inode without access times", touch_path, 1, true, false, false, false },
		{ "inode without access times, file", touch_file, NSEC_PER_SEC, true, false, false, false },
		{ "opened without access times", touch_file, 1, false, true, false, false },
		{ "read-only super block", touch_path, 1, false, false, true, false },
		{ "read-only super block, file", touch_file, NSEC_PER_SEC, false, false, true, false },
	};
	struct file *f;
	struct inode *inode;
	struct super_block *sb;
	u32 gran;
	unsigned long sb_flags;

	KTEST_ASSERT(t, sys_mkdir(U(TOP), 0755) == 0);
	KTEST_ASSERT(t, sys_mount(U("none"), U(TOP), U("ramfs"), 0, nullptr) == 0);
	f = filp_open(TOP "/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
	KTEST_ASSERT(t, !IS_ERR(f));
	inode = f->f_path.dentry->d_inode;
	sb = inode->i_sb;
	gran = sb->s_time_gran;
	sb_flags = sb->s_flags;

	for (const auto &c : cases) {
		struct timespec before, after, now;

		inode->i_atime = old_atime;
		sb->s_time_gran = c.gran;
		if (c.read_only)
			sb->s_flags |= MS_RDONLY;
		if (c.inode_noatime)
			inode->i_flags |= S_NOATIME;
		if (c.file_noatime)
			f->f_flags |= O_NOATIME;
		before = timespec_trunc(current_kernel_time(), c.gran);
		c.touch(f);
		after = current_kernel_time();
		now = inode->i_atime;
		inode->i_flags &= ~S_NOATIME;
		f->f_flags &= ~O_NOATIME;
		sb->s_flags = sb_flags;
		sb->s_time_gran = gran;

		if (!c.updated) {
			KTEST_EXPECT_MSG(t, timespec_equal(&now, &old_atime), "%s: access time %ld.%09ld",
					 c.name, (long)now.tv_sec, now.tv_nsec);
			continue;
		}
		// The clock may tick during the call: the time lies between the readings around it,
		// and carries no finer part than the granularity allows.
		KTEST_EXPECT_MSG(t, ts_le(before, now) && ts_le(now, after),
				 "%s: access time %ld.%09ld outside %ld.%09ld .. %ld.%09ld", c.name,
				 (long)now.tv_sec, now.tv_nsec, (long)before.tv_sec, before.tv_nsec,
				 (long)after.tv_sec, after.tv_nsec);
		KTEST_EXPECT_MSG(t, now.tv_nsec % (long)c.gran == 0, "%s: %ld nanoseconds", c.name,
				 now.tv_nsec);
	}

	filp_close(f, NULL);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, sys_umount(U(TOP), MNT_DETACH), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(TOP)), 0);
	flush_delayed_fput();
}

// ---- the last put ----

static atomic_t kti_freed;

static void kti_destroy_inode(struct inode *inode)
{
	atomic_inc(&kti_freed);
	free_inode_nonrcu(inode);
}

static const struct super_operations kti_sops = {
	.destroy_inode = kti_destroy_inode,
	.statfs = simple_statfs,
};

static struct dentry *kti_mount(struct file_system_type *type, int, const char *, void *)
{
	return mount_pseudo(type, "kti:", &kti_sops, NULL, 0x6b74696eUL);
}

static struct file_system_type kti_fs = {
	.name = "ktinodes",
	.mount = kti_mount,
	.kill_sb = kill_anon_super,
};

// An unhashed inode is freed at its last put; a hashed one with a link stays, unused, on the LRU
// and in the hash until it loses its link; a hashed one without a link leaves the hash at its
// last put, so that a lookup of its number cannot find freed memory.
static void last_put(struct ktest *t)
{
	static const struct {
		const char *name;
		bool hashed;
		bool linked;
		bool cached; // kept after the last put
	} cases[] = {
		{ "pseudo", false, true, false },
		{ "hashed, linked", true, true, true },
		{ "hashed, unlinked", true, false, false },
	};

	KTEST_ASSERT(t, register_filesystem(&kti_fs) == 0);
	struct vfsmount *mnt = kern_mount(&kti_fs);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;
	unsigned long ino = 1000;

	for (const auto &c : cases) {
		ino++;
		int freed = atomic_read(&kti_freed);
		long unused = sb->s_nr_inodes_unused;
		struct inode *inode = c.hashed ? iget_locked(sb, ino) : new_inode_pseudo(sb);
		KTEST_ASSERT(t, inode);
		inode->i_mode = S_IFREG | 0600;
		if (c.hashed)
			unlock_new_inode(inode);
		if (!c.linked)
			clear_nlink(inode);
		iput(inode);

		int gone = atomic_read(&kti_freed) - freed;
		long more = sb->s_nr_inodes_unused - unused;
		KTEST_EXPECT_MSG(t, gone == (c.cached ? 0 : 1), "%s: %d freed", c.name, gone);
		KTEST_EXPECT_MSG(t, more == (c.cached ? 1 : 0), "%s: %ld more unused", c.name, more);
		struct inode *found = ilookup(sb, ino);
		KTEST_EXPECT_MSG(t, c.cached ? found == inode : found == NULL, "%s: lookup %p", c.name,
				 found);
		if (!found)
			continue;
		// Unlinked while unused: the next last put takes it off the LRU and out of the hash.
		clear_nlink(found);
		iput(found);
		KTEST_EXPECT_MSG(t, atomic_read(&kti_freed) - freed == 1, "%s, unlinked: not freed",
				 c.name);
		KTEST_EXPECT_MSG(t, sb->s_nr_inodes_unused == unused, "%s, unlinked: still unused",
				 c.name);
		KTEST_EXPECT_MSG(t, ilookup(sb, ino) == NULL, "%s, unlinked", c.name);
	}
	kern_unmount(mnt);
	KTEST_EXPECT_EQ(t, unregister_filesystem(&kti_fs), 0);
}

// A pseudo dentry made in place on a new inode is the dentry that d_alloc_pseudo and d_instantiate
// make: the same name, flags (type, disconnected, no watched parent), inode and alias, its own
// parent; and its last put takes the inode with it.
static void pseudo_dentry_in_place(struct ktest *t)
{
	static const struct {
		const char *name;
		umode_t mode;
	} cases[] = {
		{ "socket", S_IFSOCK | 0777 },
		{ "regular", S_IFREG | 0600 },
		{ "directory", S_IFDIR | 0700 },
		{ "symlink", S_IFLNK | 0777 },
		{ "fifo", S_IFIFO | 0600 },
	};
	static const struct qstr name = QSTR_INIT("TCP", 3);

	KTEST_ASSERT(t, register_filesystem(&kti_fs) == 0);
	struct vfsmount *mnt = kern_mount(&kti_fs);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;

	for (const auto &c : cases) {
		struct inode *in_place = new_inode_pseudo(sb), *apart = new_inode_pseudo(sb);
		KTEST_ASSERT(t, in_place && apart);
		in_place->i_mode = apart->i_mode = c.mode;
		struct dentry *d = d_alloc_pseudo_instantiate(sb, &name, in_place);
		struct dentry *e = d_alloc_pseudo(sb, &name);
		KTEST_ASSERT(t, d && e);
		d_instantiate(e, apart);

		KTEST_EXPECT_MSG(t, d->d_flags == e->d_flags, "%s: flags %#x, apart %#x", c.name,
				 d->d_flags, e->d_flags);
		KTEST_EXPECT_MSG(t, d->d_flags & DCACHE_DISCONNECTED, "%s: connected", c.name);
		KTEST_EXPECT_MSG(t, d->d_inode == in_place && d->d_parent == d && IS_ROOT(d),
				 "%s: inode %p parent %p", c.name, d->d_inode, d->d_parent);
		KTEST_EXPECT_MSG(t, in_place->i_dentry.first == &d->d_u.d_alias &&
				 !d->d_u.d_alias.next &&
				 d->d_u.d_alias.pprev == &in_place->i_dentry.first,
				 "%s: alias list", c.name);
		KTEST_EXPECT_MSG(t, d->d_name.len == 3 && !memcmp(d->d_name.name, "TCP", 4),
				 "%s: name", c.name);
		KTEST_EXPECT_MSG(t, d_unhashed(d) && list_empty(&d->d_child) && d->d_lockref.count == 1,
				 "%s: hashed, linked or counted", c.name);
		KTEST_EXPECT_MSG(t, d_find_any_alias(in_place) == d, "%s: alias not found", c.name);
		dput(d); // the find's reference

		int freed = atomic_read(&kti_freed);
		dput(d);
		dput(e);
		KTEST_EXPECT_MSG(t, atomic_read(&kti_freed) - freed == 2, "%s: %d inodes freed", c.name,
				 atomic_read(&kti_freed) - freed);
	}
	kern_unmount(mnt);
	KTEST_EXPECT_EQ(t, unregister_filesystem(&kti_fs), 0);
}

// The in-place dentry's name is the one d_alloc_pseudo copies, for every length a name copy
// treats apart: none, one byte, the short pieces, the word pieces, the longest kept in the dentry
// and the first one that is not. The source is a C string, with bytes after its NUL that no copy
// may take.
static void pseudo_dentry_names(struct ktest *t)
{
	static const u32 lens[] = { 0, 1, 2, 3, 4, 6, 7, 8, 9, DNAME_INLINE_LEN - 1,
				    DNAME_INLINE_LEN, DNAME_INLINE_LEN + 13 };
	static char src[DNAME_INLINE_LEN + 24];

	KTEST_ASSERT(t, register_filesystem(&kti_fs) == 0);
	struct vfsmount *mnt = kern_mount(&kti_fs);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;

	for (u32 len : lens) {
		for (u32 i = 0; i < sizeof(src); i++)
			src[i] = (char)('a' + i % 26);
		src[len] = 0;
		struct qstr name = QSTR_INIT(src, 0);
		name.len = len;
		struct inode *in_place = new_inode_pseudo(sb);
		KTEST_ASSERT(t, in_place);
		in_place->i_mode = S_IFSOCK | 0777;
		struct dentry *d = d_alloc_pseudo_instantiate(sb, &name, in_place);
		struct dentry *e = d_alloc_pseudo(sb, &name);
		KTEST_ASSERT(t, d && e);

		KTEST_EXPECT_MSG(t, d->d_name.len == len && e->d_name.len == len,
				 "length %u: %u, apart %u", len, d->d_name.len, e->d_name.len);
		KTEST_EXPECT_MSG(t, !memcmp(d->d_name.name, e->d_name.name, len + 1) &&
				 !memcmp(d->d_name.name, src, len + 1),
				 "length %u: name %s, apart %s", len, d->d_name.name, e->d_name.name);
		KTEST_EXPECT_MSG(t, (d->d_name.name == d->d_iname) == (len < DNAME_INLINE_LEN),
				 "length %u: kept %s", len,
				 d->d_name.name == d->d_iname ? "in line" : "apart");
		dput(d);
		dput(e);
	}
	kern_unmount(mnt);
	KTEST_EXPECT_EQ(t, unregister_filesystem(&kti_fs), 0);
}

static atomic_t kti_deletes;

static int kti_d_delete(const struct dentry *)
{
	atomic_inc(&kti_deletes);
	return 1;
}

static const struct dentry_operations kti_kill_dops = {
	.d_delete = kti_d_delete,
};

// The last put of a dentry: an unhashed one dies with its inode, a hashed one stays unused on the
// LRU with its inode, one whose operation says delete dies hashed or not, the operation asked
// once; the puts before the last leave it counted and alive.
static void dentry_last_put(struct ktest *t)
{
	static const struct {
		const char *name;
		bool hashed;
		bool delete_op;
		int refs;
		bool dies;
	} cases[] = {
		{ "unhashed", false, false, 1, true },
		{ "unhashed, 3 references", false, false, 3, true },
		{ "hashed", true, false, 1, false },
		{ "hashed, 2 references", true, false, 2, false },
		{ "unhashed, delete operation", false, true, 2, true },
		{ "hashed, delete operation", true, true, 1, true },
	};
	static const struct qstr name = QSTR_INIT("kti-dput", 8);

	KTEST_ASSERT(t, register_filesystem(&kti_fs) == 0);
	struct vfsmount *mnt = kern_mount(&kti_fs);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;

	for (const auto &c : cases) {
		struct inode *inode = new_inode_pseudo(sb);
		KTEST_ASSERT(t, inode);
		inode->i_mode = S_IFREG | 0600;
		struct dentry *d = d_alloc_pseudo(sb, &name);
		KTEST_ASSERT(t, d);
		if (c.delete_op)
			d_set_d_op(d, &kti_kill_dops);
		d_instantiate(d, inode);
		if (c.hashed)
			d_rehash(d);
		for (int i = 1; i < c.refs; i++)
			dget(d);
		int freed = atomic_read(&kti_freed), deletes = atomic_read(&kti_deletes);
		for (int i = 1; i < c.refs; i++)
			dput(d);
		KTEST_EXPECT_MSG(t, d->d_lockref.count == 1 && atomic_read(&kti_freed) == freed,
				 "%s: count %d before the last put", c.name, d->d_lockref.count);
		dput(d);
		int gone = atomic_read(&kti_freed) - freed;
		KTEST_EXPECT_MSG(t, gone == (c.dies ? 1 : 0), "%s: %d freed", c.name, gone);
		KTEST_EXPECT_MSG(t, atomic_read(&kti_deletes) - deletes == (c.delete_op ? 1 : 0),
				 "%s: delete asked %d times", c.name, atomic_read(&kti_deletes) - deletes);
		if (c.dies)
			continue;
		KTEST_EXPECT_MSG(t, d->d_lockref.count == 0 && (d->d_flags & DCACHE_LRU_LIST),
				 "%s: count %d, flags %#x kept", c.name, d->d_lockref.count, d->d_flags);
		// Found again, dropped from the hash and put: now it dies, off the LRU.
		dget(d);
		d_drop(d);
		dput(d);
		KTEST_EXPECT_MSG(t, atomic_read(&kti_freed) - freed == 1, "%s: not freed once dropped",
				 c.name);
	}
	kern_unmount(mnt);
	KTEST_EXPECT_EQ(t, unregister_filesystem(&kti_fs), 0);
}

// ---- what eviction leaves for the destroy ----

// What the inode looked like when its super block was asked to destroy it.
static struct {
	unsigned long state;
	bool exiting;
	bool on_sb_list;
	bool hashed;
	int evicts;
} kte_seen;
static int kte_evicts;

static void kte_destroy_inode(struct inode *inode)
{
	kte_seen.state = inode->i_state;
	kte_seen.exiting = mapping_exiting(&inode->i_data);
	kte_seen.on_sb_list = !list_empty(&inode->i_sb_list);
	kte_seen.hashed = !hlist_unhashed(&inode->i_hash);
	kte_seen.evicts = kte_evicts;
	atomic_inc(&kti_freed);
	free_inode_nonrcu(inode);
}

static void kte_evict_inode(struct inode *inode)
{
	kte_evicts++;
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
}

static const struct super_operations kte_sops = {
	.destroy_inode = kte_destroy_inode,
	.statfs = simple_statfs,
};

static const struct super_operations kte_evict_sops = {
	.destroy_inode = kte_destroy_inode,
	.evict_inode = kte_evict_inode,
	.statfs = simple_statfs,
};

static struct dentry *kte_mount(struct file_system_type *type, int, const char *, void *)
{
	return mount_pseudo(type, "kte:", &kte_sops, NULL, 0x6b746576UL);
}

static struct dentry *kte_evict_mount(struct file_system_type *type, int, const char *, void *)
{
	return mount_pseudo(type, "kte-evict:", &kte_evict_sops, NULL, 0x6b746577UL);
}

static struct file_system_type kte_fs = {
	.name = "ktevict",
	.mount = kte_mount,
	.kill_sb = kill_anon_super,
};

static struct file_system_type kte_evict_fs = {
	.name = "ktevict-op",
	.mount = kte_evict_mount,
	.kill_sb = kill_anon_super,
};

// Every last put that evicts leaves the same inode for the destroy, whichever way it went: freeing
// and cleared, its mapping exiting, off its super block's list and out of the hash, with the file
// system's own evict operation run once where it has one. The plain pseudo inode (a socket's)
// and those with something to undo (a list, a hash chain, an operation, a device) are all here.
static void evict_leaves(struct ktest *t)
{
	static const struct {
		const char *name;
		bool evict_op;
		bool listed; // on the super block's inode list (new_inode)
		bool hashed;
		unsigned int mode;
	} cases[] = {
		{ "pseudo socket", false, false, false, S_IFSOCK | 0777 },
		{ "pseudo regular", false, false, false, S_IFREG | 0600 },
		{ "listed", false, true, false, S_IFREG | 0600 },
		{ "hashed, unlinked", false, false, true, S_IFREG | 0600 },
		{ "character device", false, true, false, S_IFCHR | 0600 },
		{ "symbolic link", false, false, false, S_IFLNK | 0777 },
		{ "evict operation", true, false, false, S_IFSOCK | 0777 },
		{ "evict operation, listed", true, true, false, S_IFREG | 0600 },
	};

	KTEST_ASSERT(t, register_filesystem(&kte_fs) == 0);
	KTEST_ASSERT(t, register_filesystem(&kte_evict_fs) == 0);
	struct vfsmount *plain = kern_mount(&kte_fs), *with_op = kern_mount(&kte_evict_fs);
	KTEST_ASSERT(t, !IS_ERR(plain) && !IS_ERR(with_op));
	unsigned long ino = 2000;

	for (const auto &c : cases) {
		struct super_block *sb = (c.evict_op ? with_op : plain)->mnt_sb;
		struct inode *inode;

		ino++;
		if (c.hashed)
			inode = iget_locked(sb, ino);
		else
			inode = c.listed ? new_inode(sb) : new_inode_pseudo(sb);
		KTEST_ASSERT(t, inode);
		inode->i_mode = (umode_t)c.mode;
		if (c.hashed) {
			unlock_new_inode(inode);
			clear_nlink(inode);
		}
		int freed = atomic_read(&kti_freed);
		kte_evicts = 0;
		memset(&kte_seen, 0, sizeof(kte_seen));
		iput(inode);

		KTEST_EXPECT_MSG(t, atomic_read(&kti_freed) - freed == 1, "%s: %d freed", c.name,
				 atomic_read(&kti_freed) - freed);
		KTEST_EXPECT_MSG(t, kte_seen.state == (I_FREEING | I_CLEAR), "%s: state %#lx",
				 c.name, kte_seen.state);
		KTEST_EXPECT_MSG(t, kte_seen.exiting, "%s: mapping not exiting", c.name);
		KTEST_EXPECT_MSG(t, !kte_seen.on_sb_list && !kte_seen.hashed,
				 "%s: listed %d, hashed %d at the destroy", c.name, kte_seen.on_sb_list,
				 kte_seen.hashed);
		KTEST_EXPECT_MSG(t, kte_seen.evicts == (c.evict_op ? 1 : 0), "%s: %d evicts", c.name,
				 kte_seen.evicts);
		KTEST_EXPECT_MSG(t, ilookup(sb, ino) == NULL, "%s: still found", c.name);
	}
	kern_unmount(with_op);
	kern_unmount(plain);
	KTEST_EXPECT_EQ(t, unregister_filesystem(&kte_evict_fs), 0);
	KTEST_EXPECT_EQ(t, unregister_filesystem(&kte_fs), 0);
}

KTEST_SUITE(inode_times, KTEST_CASE(access_time_updates), KTEST_CASE(last_put),
	    KTEST_CASE(pseudo_dentry_in_place), KTEST_CASE(pseudo_dentry_names),
	    KTEST_CASE(dentry_last_put),
	    KTEST_CASE(evict_leaves));
