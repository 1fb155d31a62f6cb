// Inode write-back: where __mark_inode_dirty puts an inode on a device that writes back (b_dirty
// or b_dirty_time, and nowhere for an inode under write-back, unhashed, or of the no-op device;
// a device node on its own file system's device, not on the one of the cache it reads through),
// a sync pass over an instance leaving its inodes clean and off the lists, and eviction taking a
// dirty inode off its list and waiting for a write-back in progress. The flusher: periodic write-back within the interval and not before
// the expiry age, fresh stamps for inodes redirtied by a sync pass, the slice rule, requests
// that do nothing, and its settings.
#include <norvo/ktest.h>
#include <norvo/writeback.h>
#include <norvo/backing-dev.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/mount.h>
#include <norvo/namei.h>
#include <norvo/dcache.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/pagemap.h>
#include <norvo/delay.h>
#include <norvo/sched.h>
#include <norvo/sysctl.h>
#include <norvo/string.h>
#include <norvo/ktest_mem.h>
#include <norvo/syscalls.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>

#define TOP "/wb_t"
#define I_DIRTY_ALL_TEST (I_DIRTY | I_DIRTY_TIME)

static struct backing_dev_info test_bdi;

#define U(s) ktest_user_str(s)

// A private ramfs whose instance stands on a device that writes back.
static struct super_block *setup(struct ktest *t)
{
	static bool bdi_ready;
	struct path path;

	if (!bdi_ready) {
		if (bdi_setup_and_register(&test_bdi, "wbtest")) {
			KTEST_EXPECT(t, false);
			return NULL;
		}
		bdi_ready = true;
	}
	KTEST_EXPECT_EQ(t, sys_mkdir(U(TOP), 0755), 0);
	if (sys_mount(U("none"), U(TOP), U("ramfs"), 0, nullptr)) {
		KTEST_EXPECT(t, false);
		return NULL;
	}
	if (kern_path(TOP, 0, &path)) {
		KTEST_EXPECT(t, false);
		return NULL;
	}
	struct super_block *sb = path.dentry->d_sb;
	path_put(&path);
	sb->s_bdi = &test_bdi;
	return sb;
}

static void teardown(struct ktest *t, struct super_block *sb)
{
	sb->s_bdi = NULL;
	KTEST_EXPECT_EQ(t, sys_umount(U(TOP), MNT_DETACH), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U(TOP)), 0);
}

static struct inode *test_inode(struct super_block *sb, bool hashed)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return NULL;
	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFREG | 0644;
	inode->i_mapping->backing_dev_info = &test_bdi;
	if (hashed)
		__insert_inode_hash(inode, inode->i_ino);
	return inode;
}

static bool on_list(struct inode *inode, struct list_head *head)
{
	struct inode *i;

	list_for_each_entry(i, head, i_wb_list)
		if (i == inode)
			return true;
	return false;
}

// The inode's list after a mark, and its state bits.
static void mark_dirty_lists(struct ktest *t)
{
	struct super_block *sb = setup(t);

	if (!sb)
		return;
	struct bdi_writeback *wb = &test_bdi.wb;
	struct inode *a = test_inode(sb, true), *b = test_inode(sb, true);
	struct inode *loose = test_inode(sb, false), *busy = test_inode(sb, true);
	KTEST_ASSERT(t, a && b && loose && busy);

	// Clean to dirty: head of b_dirty, dirtied now; the same bits again change nothing.
	__mark_inode_dirty(a, I_DIRTY_SYNC);
	KTEST_EXPECT(t, wb->b_dirty.next == &a->i_wb_list);
	KTEST_EXPECT(t, !time_after(a->dirtied_when, jiffies));
	const unsigned long stamp = jiffies - 1000;
	a->dirtied_when = stamp;
	__mark_inode_dirty(a, I_DIRTY_SYNC);
	__mark_inode_dirty(a, I_DIRTY_TIME);
	KTEST_EXPECT_EQ(t, a->dirtied_when, stamp);
	KTEST_EXPECT_EQ(t, a->i_state & I_DIRTY_ALL_TEST, (unsigned long)I_DIRTY_SYNC);

	// Timestamps only: b_dirty_time; then inode-dirty moves it to the head of b_dirty.
	__mark_inode_dirty(b, I_DIRTY_TIME);
	KTEST_EXPECT(t, on_list(b, &wb->b_dirty_time));
	KTEST_EXPECT_EQ(t, b->i_state & I_DIRTY_ALL_TEST, (unsigned long)I_DIRTY_TIME);
	__mark_inode_dirty(b, I_DIRTY_DATASYNC);
	KTEST_EXPECT(t, wb->b_dirty.next == &b->i_wb_list);
	KTEST_EXPECT_EQ(t, b->i_state & I_DIRTY_ALL_TEST, (unsigned long)I_DIRTY_DATASYNC);

	// Unhashed, or under write-back: marked only.
	__mark_inode_dirty(loose, I_DIRTY);
	KTEST_EXPECT(t, list_empty(&loose->i_wb_list));
	KTEST_EXPECT_EQ(t, loose->i_state & I_DIRTY, (unsigned long)I_DIRTY);
	busy->i_state |= I_SYNC;
	__mark_inode_dirty(busy, I_DIRTY_PAGES);
	KTEST_EXPECT(t, list_empty(&busy->i_wb_list));
	busy->i_state &= ~(unsigned long)I_SYNC;

	// A sync pass writes both listed inodes and leaves them clean and off the lists.
	down_read(&sb->s_umount);
	sync_inodes_sb(sb);
	up_read(&sb->s_umount);
	struct inode *written[] = { a, b };
	for (struct inode *i : written) {
		KTEST_EXPECT_EQ(t, i->i_state & I_DIRTY_ALL_TEST, 0ul);
		KTEST_EXPECT(t, list_empty(&i->i_wb_list));
	}

	// Eviction of a dirty inode takes it off the device's list.
	__mark_inode_dirty(a, I_DIRTY_SYNC);
	KTEST_EXPECT(t, on_list(a, &wb->b_dirty));
	clear_nlink(a);
	iput(a);
	KTEST_EXPECT(t, list_empty(&wb->b_dirty));
	struct inode *rest[] = { b, loose, busy };
	for (struct inode *i : rest) {
		clear_nlink(i);
		iput(i);
	}
	teardown(t, sb);
}

// A device node reads through the device's cache (its i_mapping), yet its own dirty state is
// listed on its file system's device: the disk behind the borrowed cache, and its lists, can go
// while the node lives on.
static void node_listed_on_its_own_device(struct ktest *t)
{
	static struct backing_dev_info disk_bdi;
	static bool ready;
	struct super_block *sb = setup(t);

	if (!sb)
		return;
	if (!ready) {
		KTEST_ASSERT(t, bdi_setup_and_register(&disk_bdi, "wbdisk") == 0);
		ready = true;
	}
	struct inode *dev = test_inode(sb, true), *node = test_inode(sb, true);
	KTEST_ASSERT(t, dev && node);
	dev->i_data.backing_dev_info = &disk_bdi;
	node->i_mode = S_IFBLK | 0600;
	node->i_mapping = &dev->i_data;

	__mark_inode_dirty(node, I_DIRTY_SYNC);
	__mark_inode_dirty(dev, I_DIRTY_PAGES);
	KTEST_EXPECT(t, on_list(node, &test_bdi.wb.b_dirty));
	KTEST_EXPECT(t, !on_list(node, &disk_bdi.wb.b_dirty));
	KTEST_EXPECT(t, on_list(dev, &disk_bdi.wb.b_dirty));

	clear_nlink(node);
	iput(node);
	KTEST_EXPECT(t, list_empty(&test_bdi.wb.b_dirty));
	KTEST_EXPECT(t, on_list(dev, &disk_bdi.wb.b_dirty));
	clear_nlink(dev);
	iput(dev);
	KTEST_EXPECT(t, list_empty(&disk_bdi.wb.b_dirty));
	teardown(t, sb);
}

// The no-op device does no dirty write-back: its inodes are marked and never listed, and a sync
// pass leaves them as they are.
static void noop_device_only_marks(struct ktest *t)
{
	struct super_block *sb = setup(t);

	if (!sb)
		return;
	sb->s_bdi = NULL;
	struct inode *inode = new_inode(sb);
	KTEST_ASSERT(t, inode);
	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFREG | 0644;
	__insert_inode_hash(inode, inode->i_ino);
	__mark_inode_dirty(inode, I_DIRTY_SYNC);
	KTEST_EXPECT(t, list_empty(&inode->i_wb_list));
	down_read(&sb->s_umount);
	writeback_inodes_sb(sb, WB_REASON_SYNC);
	sync_inodes_sb(sb);
	up_read(&sb->s_umount);
	KTEST_EXPECT_EQ(t, inode->i_state & I_DIRTY_SYNC, (unsigned long)I_DIRTY_SYNC);
	// write_inode_now on such a device writes no pages but clears the inode's own dirt.
	KTEST_EXPECT_EQ(t, write_inode_now(inode, 1), 0);
	KTEST_EXPECT_EQ(t, inode->i_state & I_DIRTY_SYNC, 0ul);
	clear_nlink(inode);
	iput(inode);
	teardown(t, sb);
}

// ---- the flusher ----------------------------------------------------------------------------

// What the instance's write_inode and the inodes' writepage saw: when and by whom each write
// happened. An inode flagged to redirty dirties itself again from write_inode, as a file system
// does whose inode write changes the inode.
static struct {
	struct inode *watch, *redirty;
	int inode_writes, page_writes;
	unsigned long written_at;
	bool by_flusher, pages_by_flusher;
} rec;

static struct super_operations wb_sops;
static const struct super_operations *saved_sops;

static int rec_write_inode(struct inode *inode, struct writeback_control *)
{
	if (inode == rec.redirty)
		__mark_inode_dirty(inode, I_DIRTY_SYNC);
	if (inode != rec.watch)
		return 0;
	rec.by_flusher = current->flags & PF_SWAPWRITE;
	rec.written_at = jiffies;
	smp_wmb();
	WRITE_ONCE(rec.inode_writes, rec.inode_writes + 1);
	return 0;
}

static int rec_writepage(struct page *page, struct writeback_control *)
{
	set_page_writeback(page);
	unlock_page(page);
	end_page_writeback(page);
	rec.pages_by_flusher = current->flags & PF_SWAPWRITE;
	WRITE_ONCE(rec.page_writes, rec.page_writes + 1);
	return 0;
}

static const struct address_space_operations rec_aops = {
	.writepage = rec_writepage,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

static struct super_block *setup_recorded(struct ktest *t)
{
	struct super_block *sb = setup(t);

	if (!sb)
		return NULL;
	memset(&rec, 0, sizeof(rec));
	saved_sops = sb->s_op;
	wb_sops = *sb->s_op;
	wb_sops.write_inode = rec_write_inode;
	sb->s_op = &wb_sops;
	return sb;
}

static void teardown_recorded(struct ktest *t, struct super_block *sb)
{
	sb->s_op = saved_sops;
	teardown(t, sb);
}

static void put_test_inode(struct inode *inode)
{
	truncate_inode_pages(inode->i_mapping, 0);
	clear_nlink(inode);
	iput(inode);
}

// Two dirty pages in the inode's cache, through the accounting path a write takes.
static bool dirty_pages(struct inode *inode, int n)
{
	inode->i_mapping->a_ops = &rec_aops;
	for (int i = 0; i < n; i++) {
		struct page *page = find_or_create_page(inode->i_mapping, (unsigned long)i, GFP_KERNEL);

		if (!page)
			return false;
		SetPageUptodate(page);
		set_page_dirty(page);
		unlock_page(page);
		put_page(page);
	}
	return true;
}

// Waits up to `limit` jiffies for the watched inode's write.
static bool wait_for_write(unsigned long limit)
{
	unsigned long end = jiffies + limit;

	while (!READ_ONCE(rec.inode_writes) && time_before(jiffies, end))
		msleep(5);
	smp_rmb();
	return READ_ONCE(rec.inode_writes) != 0;
}

struct interval_save {
	unsigned int writeback, expire;
	interval_save() : writeback(dirty_writeback_interval), expire(dirty_expire_interval) {}
	~interval_save()
	{
		dirty_writeback_interval = writeback;
		dirty_expire_interval = expire;
	}
};

static int write_setting(proc_handler *handler, unsigned int *var, int max, const char *val)
{
	static int zero;
	char buf[16];
	size_t len = strlen(val);
	loff_t pos = 0;
	struct ctl_table tbl = {};

	tbl.procname = "setting";
	tbl.data = var;
	tbl.maxlen = sizeof(*var);
	tbl.mode = 0644;
	tbl.proc_handler = handler;
	tbl.extra1 = &zero;
	tbl.extra2 = &max;
	memcpy(buf, val, len);
	return handler(&tbl, 1, ktest_user_ptr(buf), &len, &pos);
}

// The flusher's interval, set the way the setting sets it (every flusher then rearms with it).
static void set_interval(struct ktest *t, const char *centisecs)
{
	KTEST_EXPECT_EQ(t, write_setting(dirty_writeback_centisecs_handler, &dirty_writeback_interval,
					 (int)(UINT_MAX / 10), centisecs), 0);
	// The run the setting starts is over before the case dirties anything.
	flush_delayed_work(&test_bdi.wb.dwork);
}

// With no age limit the first periodic run writes the inode, its pages and its own dirt, on the
// flusher, within one interval (with two seconds' slack for a loaded host); the inode ends clean
// and off the lists.
static void flusher_writes_within_the_interval(struct ktest *t)
{
	interval_save saved;
	struct super_block *sb = setup_recorded(t);

	if (!sb)
		return;
	set_interval(t, "20"); // 200 ms
	dirty_expire_interval = 0;
	struct inode *inode = test_inode(sb, true);
	KTEST_ASSERT(t, inode);
	rec.watch = inode;
	KTEST_ASSERT(t, dirty_pages(inode, 2));
	__mark_inode_dirty(inode, I_DIRTY_SYNC);
	unsigned long dirtied = inode->dirtied_when;

	KTEST_EXPECT(t, wait_for_write(5 * HZ));
	KTEST_EXPECT(t, rec.by_flusher);
	KTEST_EXPECT_LE(t, rec.written_at - dirtied, msecs_to_jiffies(200) + 2 * HZ);
	KTEST_EXPECT_EQ(t, rec.page_writes, 2);
	inode_wait_for_writeback(inode); // the requeue follows the write
	KTEST_EXPECT_EQ(t, inode->i_state & I_DIRTY_ALL_TEST, 0ul);
	KTEST_EXPECT(t, list_empty(&inode->i_wb_list));
	KTEST_EXPECT(t, !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY));
	put_test_inode(inode);
	teardown_recorded(t, sb);
}

// Periodic runs every 50 ms leave an inode alone until it has been dirty for the expiry age
// (400 ms), while an inode dirty for longer than that goes at an early run.
static void expire_age_is_respected(struct ktest *t)
{
	interval_save saved;
	struct super_block *sb = setup_recorded(t);

	if (!sb)
		return;
	set_interval(t, "5");
	dirty_expire_interval = 40;
	const unsigned long expire = msecs_to_jiffies(400);
	struct inode *old = test_inode(sb, true), *young = test_inode(sb, true);
	KTEST_ASSERT(t, old && young);

	// The old one first: b_dirty stays ordered by age.
	rec.watch = old;
	__mark_inode_dirty(old, I_DIRTY_SYNC);
	old->dirtied_when = jiffies - expire - HZ;
	__mark_inode_dirty(young, I_DIRTY_SYNC);
	unsigned long dirtied = young->dirtied_when;
	KTEST_EXPECT(t, wait_for_write(5 * HZ));

	rec.inode_writes = 0;
	rec.watch = young;
	KTEST_EXPECT(t, wait_for_write(expire + 5 * HZ));
	KTEST_EXPECT(t, rec.by_flusher);
	KTEST_EXPECT_GE(t, rec.written_at - dirtied, expire);
	put_test_inode(old);
	put_test_inode(young);
	teardown_recorded(t, sb);
}

// Over the background threshold (one page here) the flusher writes dirty pages long before they
// expire, when asked to by the throttling path; below it (the usual threshold), the same request
// writes nothing young.
static void background_writeback_over_the_threshold(struct ktest *t)
{
	interval_save saved;
	int saved_bg_ratio = dirty_background_ratio;
	unsigned long saved_bg_bytes = dirty_background_bytes;
	struct super_block *sb = setup_recorded(t);

	if (!sb)
		return;
	dirty_expire_interval = 3000;
	struct inode *inode = test_inode(sb, true), *young = test_inode(sb, true);
	KTEST_ASSERT(t, inode && young);
	KTEST_ASSERT(t, dirty_background_bytes_set(PAGE_SIZE) == 0);
	// Enough pages that the per-CPU counts reach the global ones.
	KTEST_ASSERT(t, dirty_pages(inode, 64));
	bdi_start_background_writeback(&test_bdi);
	unsigned long end = jiffies + 5 * HZ;
	while (READ_ONCE(rec.page_writes) < 64 && time_before(jiffies, end))
		msleep(5);
	KTEST_EXPECT_EQ(t, READ_ONCE(rec.page_writes), 64);
	KTEST_EXPECT(t, rec.pages_by_flusher);
	inode_wait_for_writeback(inode);
	KTEST_EXPECT(t, !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY));

	dirty_background_bytes = saved_bg_bytes;
	dirty_background_ratio = saved_bg_ratio;
	rec.page_writes = 0;
	KTEST_ASSERT(t, dirty_pages(young, 1));
	bdi_start_background_writeback(&test_bdi);
	msleep(200);
	KTEST_EXPECT_EQ(t, READ_ONCE(rec.page_writes), 0);
	KTEST_EXPECT(t, mapping_tagged(young->i_mapping, PAGECACHE_TAG_DIRTY));
	put_test_inode(inode);
	put_test_inode(young);
	teardown_recorded(t, sb);
}

// An inode redirtied while a sync pass writes it is requeued with a fresh stamp, so the pass's
// age limit does not take it again and it waits its full age for the periodic write.
static void redirtied_during_sync_gets_a_fresh_stamp(struct ktest *t)
{
	struct super_block *sb = setup_recorded(t);

	if (!sb)
		return;
	struct inode *inode = test_inode(sb, true);
	KTEST_ASSERT(t, inode);
	rec.redirty = inode;
	__mark_inode_dirty(inode, I_DIRTY_SYNC);
	inode->dirtied_when = jiffies - 10 * HZ;
	unsigned long start = jiffies;
	down_read(&sb->s_umount);
	sync_inodes_sb(sb);
	up_read(&sb->s_umount);
	KTEST_EXPECT(t, inode->i_state & I_DIRTY_SYNC);
	KTEST_EXPECT(t, on_list(inode, &test_bdi.wb.b_dirty));
	KTEST_EXPECT(t, !time_before(inode->dirtied_when, start));
	rec.redirty = NULL;
	put_test_inode(inode);
	teardown_recorded(t, sb);
}

// The slice of one inode: half a second of bandwidth, at most an eighth of the dirty limit, no
// more than the request asks, rounded to whole 1024 pages and never below them; all of it for
// data-integrity and tagged passes.
static void slice_sizes(struct ktest *t)
{
	static const struct {
		enum writeback_sync_modes mode;
		bool tagged;
		unsigned long bandwidth, limit;
		long nr_pages, slice;
	} cases[] = {
		{ WB_SYNC_NONE, false, 10000, 80000, 100000, 5120 },
		{ WB_SYNC_NONE, false, 10000, 80000, 1, 1024 },
		{ WB_SYNC_NONE, false, 100000, 16000, 100000, 2048 },	// the limit's eighth: 2000
		{ WB_SYNC_NONE, false, 10000, 80000, 3000, 3072 },	// the request: 3000
		{ WB_SYNC_NONE, false, 0, 80000, 100000, 1024 },
		{ WB_SYNC_ALL, false, 10000, 80000, 1, LONG_MAX },
		{ WB_SYNC_NONE, true, 10000, 80000, 1, LONG_MAX },
	};
	unsigned long saved_limit = global_dirty_limit;
	struct backing_dev_info bdi = {};

	for (auto &c : cases) {
		struct wb_writeback_work work = {};

		work.sync_mode = c.mode;
		work.tagged_writepages = c.tagged;
		work.nr_pages = c.nr_pages;
		bdi.avg_write_bandwidth = c.bandwidth;
		global_dirty_limit = c.limit;
		KTEST_EXPECT_EQ(t, writeback_chunk_size(&bdi, &work), c.slice);
	}
	global_dirty_limit = saved_limit;
}

// Requests that have nothing to do return at once: on an unregistered device (completed without
// effect), and the "try" form while the device's write-back runs (1) or while the instance is
// busy (0).
static void requests_that_do_nothing(struct ktest *t)
{
	static struct backing_dev_info idle, unregistered;
	static bool ready;
	struct super_block *sb = setup_recorded(t);

	if (!sb)
		return;
	if (!ready) {
		KTEST_ASSERT(t, bdi_setup_and_register(&idle, "wbidle") == 0);
		KTEST_ASSERT(t, bdi_init(&unregistered) == 0);
		ready = true;
	}
	struct inode *inode = test_inode(sb, true);
	KTEST_ASSERT(t, inode);
	rec.watch = inode;
	__mark_inode_dirty(inode, I_DIRTY_SYNC);

	sb->s_bdi = &unregistered;
	down_read(&sb->s_umount);
	writeback_inodes_sb_nr(sb, 100, WB_REASON_SYNC);
	sync_inodes_sb(sb);
	up_read(&sb->s_umount);
	KTEST_EXPECT(t, inode->i_state & I_DIRTY_SYNC);

	sb->s_bdi = &idle;
	down_write(&sb->s_umount);
	set_bit(BDI_writeback_running, &idle.state);
	KTEST_EXPECT_EQ(t, try_to_writeback_inodes_sb(sb, WB_REASON_SYNC), 1);
	clear_bit(BDI_writeback_running, &idle.state);
	KTEST_EXPECT_EQ(t, try_to_writeback_inodes_sb(sb, WB_REASON_SYNC), 0);
	up_write(&sb->s_umount);
	KTEST_EXPECT(t, inode->i_state & I_DIRTY_SYNC);
	KTEST_EXPECT_EQ(t, rec.inode_writes, 0);

	sb->s_bdi = &test_bdi;
	put_test_inode(inode);
	teardown_recorded(t, sb);
}

// The interval settings take a count from 0 up to where it would wrap in jiffies; anything else
// is refused and changes nothing.
static void interval_settings(struct ktest *t)
{
	static const struct {
		proc_handler *handler;
		unsigned int *var;
		int max;
		const char *too_big;
	} settings[] = {
		{ dirty_writeback_centisecs_handler, &dirty_writeback_interval, 429496729, "429496730\n" },
		{ proc_dointvec_minmax, &dirty_expire_interval, 429496729, "429496730\n" },
		{ dirtytime_interval_handler, &dirtytime_expire_interval, 4294967, "4294968\n" },
	};
	for (auto &s : settings) {
		unsigned int saved = *s.var;

		KTEST_EXPECT_EQ(t, write_setting(s.handler, s.var, s.max, "250\n"), 0);
		KTEST_EXPECT_EQ(t, *s.var, 250u);
		KTEST_EXPECT_EQ(t, write_setting(s.handler, s.var, s.max, "-1\n"), -EINVAL);
		KTEST_EXPECT_EQ(t, write_setting(s.handler, s.var, s.max, s.too_big), -EINVAL);
		KTEST_EXPECT_EQ(t, *s.var, 250u);
		KTEST_EXPECT_EQ(t, write_setting(s.handler, s.var, s.max, "0\n"), 0);
		KTEST_EXPECT_EQ(t, *s.var, 0u);
		*s.var = saved;
	}
}

struct evict_waiter {
	struct inode *inode;
	struct completion done;
};

static int evict_last_reference(void *arg)
{
	struct evict_waiter *w = (struct evict_waiter *)arg;

	iput(w->inode);
	complete(&w->done);
	return 0;
}

// The last reference to an inode under write-back goes: its eviction waits for the write-back
// to end, and finishes once it has.
static void eviction_waits_for_writeback(struct ktest *t)
{
	struct super_block *sb = setup(t);

	if (!sb)
		return;
	struct evict_waiter w = { .inode = test_inode(sb, false) };
	KTEST_ASSERT(t, w.inode);
	init_completion(&w.done);
	clear_nlink(w.inode);
	spin_lock(&w.inode->i_lock);
	w.inode->i_state |= I_SYNC;
	spin_unlock(&w.inode->i_lock);

	KTEST_ASSERT(t, !IS_ERR(kthread_run(evict_last_reference, &w, "wb_evict")));
	bool early = wait_for_completion_timeout(&w.done, msecs_to_jiffies(100)) != 0;
	KTEST_EXPECT_MSG(t, !early, "the inode was evicted under write-back");
	if (!early) {
		// As the write-back's end does it.
		spin_lock(&w.inode->i_lock);
		w.inode->i_state &= ~(unsigned long)I_SYNC;
		smp_mb();
		wake_up_bit(&w.inode->i_state, __builtin_ctz(I_SYNC));
		spin_unlock(&w.inode->i_lock);
		KTEST_EXPECT(t, wait_for_completion_timeout(&w.done, 5 * HZ) != 0);
	}
	teardown(t, sb);
}

KTEST_SUITE(writeback, KTEST_CASE(mark_dirty_lists), KTEST_CASE(node_listed_on_its_own_device),
	    KTEST_CASE(noop_device_only_marks), KTEST_CASE(flusher_writes_within_the_interval),
	    KTEST_CASE(expire_age_is_respected),
	    KTEST_CASE(background_writeback_over_the_threshold),
	    KTEST_CASE(redirtied_during_sync_gets_a_fresh_stamp), KTEST_CASE(slice_sizes),
	    KTEST_CASE(requests_that_do_nothing), KTEST_CASE(interval_settings),
	    KTEST_CASE(eviction_waits_for_writeback));
