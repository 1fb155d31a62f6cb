// The notification core and its marks, driven through a recording front end: the group order,
// the queue limit with its single overflow event, pinning of marked inodes, ignored masks and
// their re-arming by modifications, the merge of inode and mount lists, parent watching, and
// the removal of marks with their inode and at unmount.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_file.h>
#include <norvo/fsnotify.h>
#include <norvo/fsnotify_backend.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/delay.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include "../internal.h"

#define U(s) ktest_user_ptr((const char *)(s))
#define UP(s) ktest_user_ptr((char *)(s))

// ---- the recording front end ----

struct rec {
	struct fsnotify_group *group;
	struct inode *inode;
	u32 mask;
	bool inode_mark, mount_mark;
	char name[32];
};

static DEFINE_SPINLOCK(rec_lock);
static struct rec recs[16];
static int nr_recs;
static int nr_freeing;

static void recs_reset(void)
{
	spin_lock(&rec_lock);
	nr_recs = 0;
	nr_freeing = 0;
	spin_unlock(&rec_lock);
}

static int rec_handle_event(struct fsnotify_group *group, struct inode *inode,
			    struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
			    u32 mask, void *, int, const unsigned char *file_name, u32)
{
	spin_lock(&rec_lock);
	if (nr_recs < (int)ARRAY_SIZE(recs)) {
		struct rec *r = &recs[nr_recs++];

		r->group = group;
		r->inode = inode;
		r->mask = mask;
		r->inode_mark = inode_mark;
		r->mount_mark = vfsmount_mark;
		r->name[0] = 0;
		if (file_name)
			strlcpy(r->name, (const char *)file_name, sizeof(r->name));
	}
	spin_unlock(&rec_lock);
	return 0;
}

static void rec_freeing_mark(struct fsnotify_mark *, struct fsnotify_group *)
{
	spin_lock(&rec_lock);
	nr_freeing++;
	spin_unlock(&rec_lock);
}

static void rec_free_event(struct fsnotify_event *event)
{
	kfree(event);
}

static const struct fsnotify_ops rec_ops = {
	.handle_event = rec_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = rec_freeing_mark,
	.free_event = rec_free_event,
};

// Every mark this file makes, and those the destruction thread has freed so far.
static atomic_t marks_made = ATOMIC_INIT(0);
static atomic_t marks_freed = ATOMIC_INIT(0);

static void free_test_mark(struct fsnotify_mark *mark)
{
	atomic_inc(&marks_freed);
	kfree(mark);
}

static struct fsnotify_mark *new_mark(u32 mask, u32 ignored, unsigned flags)
{
	struct fsnotify_mark *mark = (struct fsnotify_mark *)kmalloc(sizeof(*mark), GFP_KERNEL);

	if (!mark)
		return nullptr;
	atomic_inc(&marks_made);
	fsnotify_init_mark(mark, free_test_mark);
	mark->mask = mask;
	mark->ignored_mask = ignored;
	mark->flags = flags;
	return mark;
}

static struct fsnotify_event *new_event(u32 mask)
{
	struct fsnotify_event *e = (struct fsnotify_event *)kmalloc(sizeof(*e), GFP_KERNEL);

	if (e)
		fsnotify_init_event(e, nullptr, mask);
	return e;
}

// ---- cases ----

static void group_order_table(struct ktest *t)
{
	struct fsnotify_group g[3] = {};
	struct fsnotify_group *lo = &g[0] < &g[1] ? &g[0] : &g[1];
	struct fsnotify_group *hi = lo == &g[0] ? &g[1] : &g[0];
	static const struct {
		int a, b; // 0 lo, 1 hi, 2 the priority-1 group, 3 none
		int want;
	} cases[] = {
		{ 0, 0, 0 }, { 1, 0, -1 }, { 0, 1, 1 }, { 2, 1, -1 }, { 1, 2, 1 },
		{ 3, 0, 1 }, { 0, 3, -1 }, { 3, 3, 0 },
	};

	g[2].priority = 1;
	struct fsnotify_group *by[4] = { lo, hi, &g[2], nullptr };
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, fsnotify_compare_groups(by[c.a], by[c.b]), c.want);
}

static int merge_all(struct list_head *, struct fsnotify_event *)
{
	return 1;
}

// With a limit of 3 the fourth event queues the overflow event instead (length 4); later ones
// are dropped while it stands, even once a reader made room, until it is taken off the queue.
static void queue_limit_and_overflow(struct ktest *t)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&rec_ops);
	struct fsnotify_event *e;

	KTEST_ASSERT(t, !IS_ERR(group));
	KTEST_EXPECT_EQ(t, group->max_events, 0xffffffffu);
	group->overflow_event = new_event(FSN_Q_OVERFLOW);
	group->max_events = 3;
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT_EQ(t, fsnotify_add_event(group, new_event(FSN_ACCESS), nullptr),
				FSN_QUEUED);
	// Merged away: the caller keeps and frees its event.
	e = new_event(FSN_OPEN);
	KTEST_EXPECT_EQ(t, fsnotify_add_event(group, e, merge_all), 1);
	KTEST_EXPECT_EQ(t, group->q_len, 2u);
	kfree(e);
	KTEST_EXPECT_EQ(t, fsnotify_add_event(group, new_event(FSN_ATTRIB), merge_all), 1);
	KTEST_EXPECT_EQ(t, fsnotify_add_event(group, new_event(FSN_ATTRIB), nullptr), FSN_QUEUED);
	for (int i = 0; i < 3; i++) {
		e = new_event(FSN_MODIFY);
		KTEST_EXPECT_EQ(t, fsnotify_add_event(group, e, nullptr), FSN_OVERFLOWED);
		KTEST_EXPECT(t, list_empty(&e->list));
		kfree(e);
	}
	KTEST_EXPECT_EQ(t, group->q_len, 4u);
	for (int round = 0; round < 2; round++) {
		mutex_lock(&group->notification_mutex);
		e = fsnotify_remove_first_event(group);
		mutex_unlock(&group->notification_mutex);
		KTEST_EXPECT_EQ(t, e->mask, FSN_ACCESS);
		kfree(e);
		e = new_event(FSN_MODIFY);
		// First still full; then room, and the event goes in behind the overflow event.
		KTEST_EXPECT_EQ(t, fsnotify_add_event(group, e, nullptr),
				round ? FSN_QUEUED : FSN_OVERFLOWED);
		if (!round)
			kfree(e);
	}
	static const u32 want[] = { FSN_ATTRIB, FSN_Q_OVERFLOW, FSN_MODIFY };
	KTEST_EXPECT_EQ(t, group->q_len, 3u);
	for (u32 w : want) {
		mutex_lock(&group->notification_mutex);
		e = fsnotify_remove_first_event(group);
		mutex_unlock(&group->notification_mutex);
		KTEST_EXPECT_EQ(t, e->mask, w);
		fsnotify_destroy_event(group, e); // the overflow event is the group's: kept
	}
	KTEST_EXPECT(t, list_empty(&group->overflow_event->list));
	KTEST_EXPECT_EQ(t, group->q_len, 0u);
	fsnotify_destroy_group(group);
}

// A zero mask does not pin; the first non-zero mask does; destruction lets go. A second mark of
// one group on one inode is refused.
static void mark_pins_inode(struct ktest *t)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&rec_ops);
	struct fsnotify_mark *mark = new_mark(0, 0, 0), *dup = new_mark(FSN_OPEN, 0, 0);
	struct path path;
	struct inode *inode;
	int count, marks = atomic_read(&fsnotify_live_marks);

	KTEST_ASSERT(t, !IS_ERR(group) && mark && dup);
	KTEST_ASSERT(t, ktest_make_file("/fsn_pin") == 0);
	KTEST_ASSERT(t, kern_path("/fsn_pin", 0, &path) == 0);
	inode = path.dentry->d_inode;
	count = atomic_read(&inode->i_count);
	recs_reset();

	KTEST_EXPECT_EQ(t, fsnotify_add_mark(mark, group, inode, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), count);
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, 0u);
	spin_lock(&mark->lock);
	fsnotify_set_mark_mask_locked(mark, FSN_ACCESS);
	spin_unlock(&mark->lock);
	fsnotify_recalc_inode_mask(inode);
	KTEST_EXPECT(t, mark->flags & FSN_MARK_PINNED);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), count + 1);
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, FSN_ACCESS);
	KTEST_EXPECT_EQ(t, fsnotify_add_mark(dup, group, inode, nullptr, 0), -EEXIST);
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, FSN_ACCESS);
	KTEST_EXPECT_EQ(t, atomic_read(&fsnotify_live_marks), marks + 1);
	fsnotify_put_mark(dup);

	struct fsnotify_mark *found = fsnotify_find_inode_mark(group, inode);
	KTEST_EXPECT(t, found == mark);
	if (found)
		fsnotify_put_mark(found);
	fsnotify_destroy_mark(mark, group);
	fsnotify_destroy_mark(mark, group); // a second destruction does nothing
	KTEST_EXPECT_EQ(t, nr_freeing, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&fsnotify_live_marks), marks);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), count);
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, 0u);
	KTEST_EXPECT(t, !fsnotify_find_inode_mark(group, inode));
	fsnotify_put_mark(mark);
	path_put(&path);
	fsnotify_destroy_group(group);
	sys_unlink(U("/fsn_pin"));
}

// A modification clears an ignored mask unless it survives modifications, also on a mark that
// does not ask for modifications; the next read is then reported.
static void modify_rearms_ignored(struct ktest *t)
{
	static const struct {
		u32 mask;
		unsigned flags;
		int modify_events;
		bool access_after_modify;
	} cases[] = {
		{ FSN_ACCESS | FSN_MODIFY, 0, 1, true },
		{ FSN_ACCESS | FSN_MODIFY, FSN_MARK_IGNORED_SURV_MODIFY, 1, false },
		{ FSN_ACCESS, 0, 0, true },
	};
	struct path path;

	KTEST_ASSERT(t, ktest_make_file("/fsn_ign") == 0);
	KTEST_ASSERT(t, kern_path("/fsn_ign", 0, &path) == 0);
	for (const auto &c : cases) {
		struct fsnotify_group *group = fsnotify_alloc_group(&rec_ops);
		struct fsnotify_mark *mark = new_mark(c.mask, FSN_ACCESS, c.flags);
		struct inode *inode = path.dentry->d_inode;

		KTEST_ASSERT(t, !IS_ERR(group) && mark);
		KTEST_ASSERT(t, fsnotify_add_mark(mark, group, inode, nullptr, 0) == 0);
		recs_reset();
		fsnotify(inode, FSN_ACCESS, &path, FSN_DATA_PATH, nullptr, 0);
		KTEST_EXPECT_EQ(t, nr_recs, 0);
		fsnotify(inode, FSN_MODIFY, &path, FSN_DATA_PATH, nullptr, 0);
		KTEST_EXPECT_EQ(t, nr_recs, c.modify_events);
		fsnotify(inode, FSN_ACCESS, &path, FSN_DATA_PATH, nullptr, 0);
		KTEST_EXPECT_EQ(t, nr_recs, c.modify_events + (c.access_after_modify ? 1 : 0));
		KTEST_EXPECT_EQ(t, mark->ignored_mask, c.access_after_modify ? 0u : (u32)FSN_ACCESS);
		fsnotify_put_mark(mark);
		fsnotify_destroy_group(group);
	}
	path_put(&path);
	sys_unlink(U("/fsn_ign"));
}

// Two groups of equal priority each mark the inode and its mount: each group is called once
// with both its marks, the groups in one order. One group's inode ignored bits silence its own
// mount mark only.
static void inode_and_mount_lists_merge(struct ktest *t)
{
	struct fsnotify_group *a = fsnotify_alloc_group(&rec_ops);
	struct fsnotify_group *b = fsnotify_alloc_group(&rec_ops);
	struct fsnotify_mark *m[4];
	struct path path;
	struct inode *inode;

	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	KTEST_ASSERT(t, ktest_make_file("/fsn_mnt") == 0);
	KTEST_ASSERT(t, kern_path("/fsn_mnt", 0, &path) == 0);
	inode = path.dentry->d_inode;
	m[0] = new_mark(FSN_ACCESS, 0, 0);
	m[1] = new_mark(FSN_OPEN, 0, 0);
	m[2] = new_mark(FSN_ACCESS, 0, 0);
	m[3] = new_mark(FSN_OPEN, 0, 0);
	KTEST_ASSERT(t, m[0] && m[1] && m[2] && m[3]);
	KTEST_ASSERT(t, fsnotify_add_mark(m[0], a, inode, nullptr, 0) == 0);
	KTEST_ASSERT(t, fsnotify_add_mark(m[1], a, nullptr, path.mnt, 0) == 0);
	KTEST_ASSERT(t, fsnotify_add_mark(m[3], b, nullptr, path.mnt, 0) == 0);
	KTEST_ASSERT(t, fsnotify_add_mark(m[2], b, inode, nullptr, 0) == 0);

	recs_reset();
	fsnotify(inode, FSN_OPEN, &path, FSN_DATA_PATH, nullptr, 0);
	KTEST_ASSERT(t, nr_recs == 2);
	struct fsnotify_group *first = fsnotify_compare_groups(a, b) < 0 ? a : b;
	KTEST_EXPECT(t, recs[0].group == first);
	KTEST_EXPECT(t, recs[1].group != first);
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT(t, recs[i].inode_mark && recs[i].mount_mark);

	spin_lock(&m[0]->lock);
	fsnotify_set_mark_ignored_mask_locked(m[0], FSN_OPEN);
	spin_unlock(&m[0]->lock);
	recs_reset();
	fsnotify(inode, FSN_OPEN, &path, FSN_DATA_PATH, nullptr, 0);
	KTEST_EXPECT_EQ(t, nr_recs, 1);
	KTEST_EXPECT(t, recs[0].group == b);
	// Without a path there is no mount: only inode marks are walked.
	recs_reset();
	fsnotify(inode, FSN_OPEN, inode, FSN_DATA_INODE, nullptr, 0);
	KTEST_EXPECT_EQ(t, nr_recs, 0);

	for (int i = 0; i < 4; i++)
		fsnotify_put_mark(m[i]);
	fsnotify_destroy_group(a);
	fsnotify_destroy_group(b);
	KTEST_EXPECT_EQ(t, real_mount(path.mnt)->mnt_fsnotify_mask, 0u);
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, 0u);
	path_put(&path);
	sys_unlink(U("/fsn_mnt"));
}

// A mount mark alone hears reads and writes of a file whose inode has no marks, and the count of
// live mount marks that lets such events skip the walk follows adds, a refused duplicate and
// the group's end.
static void mount_mark_hears_unmarked_inode(struct ktest *t)
{
	struct fsnotify_group *g = fsnotify_alloc_group(&rec_ops);
	struct fsnotify_mark *m, *dup;
	struct path path;
	struct file *f;
	int base = atomic_read(&fsnotify_mount_marks), marks = atomic_read(&fsnotify_live_marks);

	KTEST_ASSERT(t, !IS_ERR(g));
	KTEST_ASSERT(t, ktest_make_file("/fsn_mcount") == 0);
	KTEST_ASSERT(t, kern_path("/fsn_mcount", 0, &path) == 0);
	f = filp_open("/fsn_mcount", O_RDWR, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	m = new_mark(FSN_ACCESS | FSN_MODIFY, 0, 0);
	dup = new_mark(FSN_ACCESS, 0, 0);
	KTEST_ASSERT(t, m && dup);

	recs_reset();
	fsnotify_access(f);
	KTEST_EXPECT_EQ(t, nr_recs, 0);
	KTEST_ASSERT(t, fsnotify_add_mark(m, g, nullptr, path.mnt, 0) == 0);
	KTEST_EXPECT_EQ(t, atomic_read(&fsnotify_mount_marks), base + 1);
	KTEST_EXPECT_EQ(t, fsnotify_add_mark(dup, g, nullptr, path.mnt, 0), -EEXIST);
	KTEST_EXPECT_EQ(t, atomic_read(&fsnotify_mount_marks), base + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&fsnotify_live_marks), marks + 1);
	KTEST_EXPECT(t, !path.dentry->d_inode->i_fsnotify_marks.first);

	static const u32 events[] = { FSN_ACCESS, FSN_MODIFY };
	for (u32 ev : events) {
		recs_reset();
		if (ev == FSN_ACCESS)
			fsnotify_access(f);
		else
			fsnotify_modify(f);
		KTEST_ASSERT(t, nr_recs == 1);
		KTEST_EXPECT_EQ(t, recs[0].mask, ev);
		KTEST_EXPECT(t, recs[0].mount_mark && !recs[0].inode_mark);
	}

	fsnotify_put_mark(dup);
	fsnotify_put_mark(m);
	fsnotify_destroy_group(g);
	KTEST_EXPECT_EQ(t, atomic_read(&fsnotify_mount_marks), base);
	KTEST_EXPECT_EQ(t, atomic_read(&fsnotify_live_marks), marks);
	fput(f);
	flush_delayed_fput();
	path_put(&path);
	sys_unlink(U("/fsn_mcount"));
}

// A directory that watches children hears its child's reads and writes with the child's name;
// one that does not ask for child events hears nothing. Unlinking the child reports deletion to
// the directory and the child's own marks go with it.
static void parent_hears_children(struct ktest *t)
{
	static const struct {
		u32 mask;
		int recs;
	} cases[] = {
		{ FSN_EVENT_ON_CHILD | FSN_MODIFY | FSN_DELETE, 2 },
		{ FSN_MODIFY | FSN_DELETE, 0 },
	};
	char buf[4] = "abc";

	KTEST_ASSERT(t, sys_mkdir(U("/fsn_dir"), 0755) == 0);
	for (const auto &c : cases) {
		struct fsnotify_group *group = fsnotify_alloc_group(&rec_ops);
		struct fsnotify_mark *mark = new_mark(c.mask, 0, 0);
		struct fsnotify_mark *child_mark = new_mark(FSN_DELETE_SELF, 0, 0);
		struct path dir, child;
		long fd;

		KTEST_ASSERT(t, !IS_ERR(group) && mark && child_mark);
		KTEST_ASSERT(t, ktest_make_file("/fsn_dir/kid") == 0);
		KTEST_ASSERT(t, kern_path("/fsn_dir", 0, &dir) == 0);
		KTEST_ASSERT(t, kern_path("/fsn_dir/kid", 0, &child) == 0);
		KTEST_ASSERT(t, fsnotify_add_mark(mark, group, dir.dentry->d_inode, nullptr, 0) == 0);
		KTEST_ASSERT(t, fsnotify_add_mark(child_mark, group, child.dentry->d_inode, nullptr,
						  0) == 0);
		KTEST_EXPECT_EQ(t, !!(child.dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED),
				!!(c.mask & FSN_EVENT_ON_CHILD));
		path_put(&child);
		recs_reset();
		fd = sys_open(U("/fsn_dir/kid"), O_WRONLY, 0);
		KTEST_ASSERT(t, fd >= 0);
		KTEST_EXPECT_EQ(t, sys_write((unsigned)fd, ktest_user_ptr(buf), 3), 3);
		sys_close((unsigned)fd);
		flush_delayed_fput();
		KTEST_EXPECT_EQ(t, sys_unlink(U("/fsn_dir/kid")), 0);
		// The write reaches a parent watching children; the unlink gives the child's
		// delete-self, then the parent's delete, both with the child's name.
		KTEST_ASSERT(t, nr_recs == 1 + c.recs);
		const struct rec *r = recs;
		if (c.recs) {
			KTEST_EXPECT_EQ(t, r->mask, FSN_MODIFY | FSN_EVENT_ON_CHILD);
			KTEST_EXPECT_EQ(t, strcmp(r->name, "kid"), 0);
			r++;
		}
		KTEST_EXPECT_EQ(t, r->mask, FSN_DELETE_SELF);
		KTEST_EXPECT_EQ(t, r->name[0], 0);
		if (c.recs) {
			r++;
			KTEST_EXPECT_EQ(t, r->mask, FSN_DELETE | FSN_EVENT_ON_CHILD);
			KTEST_EXPECT_EQ(t, strcmp(r->name, "kid"), 0);
		}
		// The child's mark was destroyed with its inode.
		KTEST_EXPECT_EQ(t, nr_freeing, 1);
		fsnotify_put_mark(mark);
		fsnotify_put_mark(child_mark);
		path_put(&dir);
		fsnotify_destroy_group(group);
	}
	sys_rmdir(U("/fsn_dir"));
}

// Unmounting delivers the unmount event to every watched inode and removes the marks before
// the super block goes.
static void unmount_removes_marks(struct ktest *t)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&rec_ops);
	struct fsnotify_mark *marks[2] = { new_mark(FSN_UNMOUNT, 0, 0), new_mark(FSN_UNMOUNT, 0, 0) };
	static const char *const names[2] = { "/fsn_um/a", "/fsn_um/b" };

	KTEST_ASSERT(t, !IS_ERR(group) && marks[0] && marks[1]);
	KTEST_ASSERT(t, sys_mkdir(U("/fsn_um"), 0755) == 0);
	KTEST_ASSERT(t, sys_mount(UP("none"), UP("/fsn_um"), UP("tmpfs"), 0, nullptr) == 0);
	for (int i = 0; i < 2; i++) {
		struct path p;

		KTEST_ASSERT(t, ktest_make_file(names[i]) == 0);
		KTEST_ASSERT(t, kern_path(names[i], 0, &p) == 0);
		KTEST_ASSERT(t, fsnotify_add_mark(marks[i], group, p.dentry->d_inode, nullptr, 0) == 0);
		path_put(&p);
	}
	recs_reset();
	KTEST_EXPECT_EQ(t, sys_umount(UP("/fsn_um"), 0), 0);
	KTEST_EXPECT_EQ(t, nr_recs, 2);
	for (int i = 0; i < nr_recs; i++)
		KTEST_EXPECT_EQ(t, recs[i].mask, FSN_UNMOUNT);
	KTEST_EXPECT_EQ(t, nr_freeing, 2);
	KTEST_EXPECT_EQ(t, atomic_read(&group->num_marks), 0);
	for (int i = 0; i < 2; i++)
		fsnotify_put_mark(marks[i]);
	fsnotify_destroy_group(group);
	sys_rmdir(U("/fsn_um"));
}

struct churn {
	struct inode *inode;
	struct path *path;
	atomic_t stop;
	struct completion done;
};

static int event_thread(void *data)
{
	struct churn *c = (struct churn *)data;

	while (!atomic_read(&c->stop)) {
		fsnotify(c->inode, FSN_ACCESS, c->path, FSN_DATA_PATH, nullptr, 0);
		fsnotify(c->inode, FSN_MODIFY, c->path, FSN_DATA_PATH, nullptr, 0);
		cond_resched();
	}
	complete(&c->done);
	return 0;
}

// Marks come and go on one inode and its mount while other CPUs dispatch events through them:
// every mark is freed, only after its readers left, and nothing is left behind.
static void marks_churn_under_events(struct ktest *t)
{
	enum { ROUNDS = 200, THREADS = 2 };
	struct fsnotify_group *group = fsnotify_alloc_group(&rec_ops);
	struct churn c[THREADS];
	struct path path;
	int made = 0, base;

	// The earlier cases' marks may still wait for their grace period: they are not this
	// case's to count.
	for (int waited = 0; atomic_read(&marks_freed) < atomic_read(&marks_made) && waited < 5000;
	     waited += 10)
		msleep(10);
	base = atomic_read(&marks_freed);
	KTEST_ASSERT(t, !IS_ERR(group));
	KTEST_ASSERT(t, ktest_make_file("/fsn_churn") == 0);
	KTEST_ASSERT(t, kern_path("/fsn_churn", 0, &path) == 0);
	for (auto &ch : c) {
		ch.inode = path.dentry->d_inode;
		ch.path = &path;
		atomic_set(&ch.stop, 0);
		init_completion(&ch.done);
		KTEST_ASSERT(t, !IS_ERR(kthread_run(event_thread, &ch, "fsn_churn")));
	}
	for (int i = 0; i < ROUNDS; i++) {
		struct fsnotify_mark *im = new_mark(FSN_ACCESS | FSN_MODIFY, FSN_ACCESS, 0);
		struct fsnotify_mark *mm = new_mark(FSN_ACCESS, 0, 0);

		if (!im || !mm) {
			kfree(im);
			kfree(mm);
			break;
		}
		made += 2;
		fsnotify_add_mark(im, group, path.dentry->d_inode, nullptr, 0);
		fsnotify_add_mark(mm, group, nullptr, path.mnt, 0);
		if (i & 1)
			fsnotify_clear_marks_by_group(group);
		else {
			fsnotify_destroy_mark(im, group);
			fsnotify_destroy_mark(mm, group);
		}
		fsnotify_put_mark(im);
		fsnotify_put_mark(mm);
	}
	for (auto &ch : c) {
		atomic_set(&ch.stop, 1);
		wait_for_completion(&ch.done);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&group->num_marks), 0);
	KTEST_EXPECT_EQ(t, path.dentry->d_inode->i_fsnotify_mask, 0u);
	KTEST_EXPECT_EQ(t, real_mount(path.mnt)->mnt_fsnotify_mask, 0u);
	// The destruction thread frees them after a grace period.
	for (int waited = 0; atomic_read(&marks_freed) - base < made && waited < 5000; waited += 10)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&marks_freed) - base, made);
	fsnotify_destroy_group(group);
	path_put(&path);
	sys_unlink(U("/fsn_churn"));
}

KTEST_SUITE(fsnotify, KTEST_CASE(group_order_table), KTEST_CASE(queue_limit_and_overflow),
	    KTEST_CASE(mark_pins_inode), KTEST_CASE(modify_rearms_ignored),
	    KTEST_CASE(inode_and_mount_lists_merge),
	    KTEST_CASE(mount_mark_hears_unmarked_inode), KTEST_CASE(parent_hears_children),
	    KTEST_CASE(unmount_removes_marks), KTEST_CASE(marks_churn_under_events));
