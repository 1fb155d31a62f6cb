// Backing devices: their records, registration on bdi_list, their flushers' work items on the
// "writeback" work queue, congestion state and the queues that reclaim and write-back sleep on
// while devices are congested, and the class "bdi" whose devices show each registered record's
// readahead size and dirty-limit share, with its statistics in debugfs (bdi/<name>/stats). Registration gives the record its class device and list
// entry and lets its flusher run.
//
// bdi_lock (bottom halves off) guards bdi_list and the ratio fields of every device.
#include <norvo/backing-dev.h>
#include <norvo/fs.h>
#include <norvo/mmzone.h>
#include <norvo/sched.h>
#include <norvo/wait.h>
#include <norvo/jiffies.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/log2.h>
#include <norvo/rculist.h>
#include <norvo/workqueue.h>
#include <norvo/writeback.h>
#include <norvo/device.h>
#include <norvo/err.h>
#include <norvo/kstrtox.h>
#include <norvo/debugfs.h>
#include <norvo/seq_file.h>
#include <trace/events/writeback.h>

// Takes a backing device from a bare record to a visible one that can be flushed, and back.
// bdi_init must succeed first, as it builds the counters, lists and delayed work that the rest
// uses. bdi_register then creates the device and its debugfs files and sets BDI_registered, the
// bit that bdi_wakeup_thread_delayed tests before it queues work on bdi_wq. bdi_destroy undoes
// both, unlisting the record and draining the flusher before the device goes. Congestion runs
// apart from this: two counters follow the per-device bits, and sleepers wait on the queue with
// the same index.
LIST_HEAD(bdi_list);
DEFINE_SPINLOCK(bdi_lock);
struct workqueue_struct *bdi_wq;

// The record for inodes that have none: inode_to_bdi returns it for a null inode. default_bdi_init
// initialises it without registering it, and while BDI_registered is clear
// bdi_wakeup_thread_delayed queues nothing for it.
struct backing_dev_info noop_backing_dev_info = {
	.capabilities = BDIC_NO_ACCT_AND_WRITEBACK,
	.name = "noop",
};

static atomic_long_t bdi_seq = ATOMIC_LONG_INIT(0);
// Index 0 counts devices with the async bit set, index 1 those with the sync bit, and
// congestion_wqh is indexed alike. A count moves only when a bit really changes, so marking a
// congested device again does not count it twice.
static atomic_t nr_bdi_congested[2];
static wait_queue_head_t congestion_wqh[2] = {
	__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
	__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1]),
};

// Leaves name, capabilities, ra_pages and state as they were, so the record must come in with
// BDI_registered clear or bdi_register would return early; a zeroed static record will do. On
// failure the counters made so far are released again, and nothing is left for bdi_destroy to
// undo.
int bdi_init(struct backing_dev_info *bdi)
{
	int i, err;

	bdi->dev = NULL;
	bdi->debug_dir = NULL;
	bdi->debug_stats = NULL;
	bdi->min_ratio = 0;
	bdi->max_ratio = 100;
	bdi->max_prop_frac = 1024;
	spin_lock_init(&bdi->wb_lock);
	INIT_LIST_HEAD(&bdi->bdi_list);
	INIT_LIST_HEAD(&bdi->work_list);
	memset(&bdi->wb, 0, sizeof(bdi->wb));
	bdi->wb.bdi = bdi;
	bdi->wb.last_old_flush = jiffies;
	INIT_LIST_HEAD(&bdi->wb.b_dirty);
	INIT_LIST_HEAD(&bdi->wb.b_io);
	INIT_LIST_HEAD(&bdi->wb.b_more_io);
	INIT_LIST_HEAD(&bdi->wb.b_dirty_time);
	spin_lock_init(&bdi->wb.list_lock);
	INIT_DELAYED_WORK(&bdi->wb.dwork, bdi_writeback_workfn);
	for (i = 0; i < NR_BDI_STAT_ITEMS; i++) {
		err = percpu_counter_init(&bdi->bdi_stat[i], 0, GFP_KERNEL);
		if (err)
			goto err;
	}
	bdi->dirty_exceeded = 0;
	bdi->bw_time_stamp = jiffies;
	bdi->written_stamp = 0;
	bdi->balanced_dirty_ratelimit = INIT_BW;
	bdi->dirty_ratelimit = INIT_BW;
	bdi->write_bandwidth = INIT_BW;
	bdi->avg_write_bandwidth = INIT_BW;
	err = fprop_local_init_percpu(&bdi->completions, GFP_KERNEL);
	if (err)
		goto err;
	return 0;
err:
	// i tells how many counters exist. If the third init fails, i is 2 and counters 1 and 0 are
	// destroyed; if fprop_local_init_percpu fails, i is NR_BDI_STAT_ITEMS and they all are.
	while (i--)
		percpu_counter_destroy(&bdi->bdi_stat[i]);
	return err;
}

// ---- the class "bdi" ----

static struct class_ *bdi_class;

static struct backing_dev_info *dev_bdi(struct device *dev)
{
	return (struct backing_dev_info *)dev_get_drvdata(dev);
}

static ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *, const char *buf,
				   size_t count)
{
	unsigned long read_ahead_kb;
	int ret = kstrtoul(buf, 10, &read_ahead_kb);

	if (ret < 0)
		return ret;
	// Kilobytes become whole pages, rounded down: with 4 KB pages the shift is 2, so 7 gives one
	// page, which reads back as 4, and 3 gives none.
	dev_bdi(dev)->ra_pages = (unsigned int)(read_ahead_kb >> (PAGE_SHIFT - 10));
	return (ssize_t)count;
}

static ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lld\n", (long long)dev_bdi(dev)->ra_pages << (PAGE_SHIFT - 10));
}
static DEVICE_ATTR_RW(read_ahead_kb);

// A ratio written to the attribute, applied by set.
static ssize_t ratio_store(struct device *dev, const char *buf, size_t count,
			   int (*set)(struct backing_dev_info *, unsigned int))
{
	unsigned int ratio;
	int ret = kstrtouint(buf, 10, &ratio);

	if (ret < 0)
		return ret;
	ret = set(dev_bdi(dev), ratio);
	// A setter's 0 has to become count: a write that returns 0 looks unfinished, and a program may
	// send the same bytes again.
	return ret ? ret : (ssize_t)count;
}

static ssize_t min_ratio_store(struct device *dev, struct device_attribute *, const char *buf,
			       size_t count)
{
	return ratio_store(dev, buf, count, bdi_set_min_ratio);
}

static ssize_t min_ratio_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lld\n", (long long)dev_bdi(dev)->min_ratio);
}
static DEVICE_ATTR_RW(min_ratio);

static ssize_t max_ratio_store(struct device *dev, struct device_attribute *, const char *buf,
			       size_t count)
{
	return ratio_store(dev, buf, count, bdi_set_max_ratio);
}

static ssize_t max_ratio_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lld\n", (long long)dev_bdi(dev)->max_ratio);
}
static DEVICE_ATTR_RW(max_ratio);

static ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", bdi_cap_stable_pages_required(dev_bdi(dev)) ? 1 : 0);
}
static DEVICE_ATTR_RO(stable_pages_required);

static struct attribute *bdi_dev_attrs[] = {
	&dev_attr_read_ahead_kb.attr,
	&dev_attr_min_ratio.attr,
	&dev_attr_max_ratio.attr,
	&dev_attr_stable_pages_required.attr,
	NULL,
};

static const struct attribute_group bdi_dev_group = {
	.name = NULL,
	.is_visible = NULL,
	.attrs = bdi_dev_attrs,
};

// Hung on the class as dev_groups, so the driver core makes these files with the device and
// removes them with it; bdi_register needs no code for them.
static const struct attribute_group *bdi_dev_groups[] = { &bdi_dev_group, NULL };

// ---- debugfs: bdi/<name>/stats ----

static struct dentry *bdi_debug_root;

static int bdi_debug_stats_show(struct seq_file *m, void *)
{
	struct backing_dev_info *bdi = (struct backing_dev_info *)m->private_;
	struct bdi_writeback *wb = &bdi->wb;
	unsigned long background_thresh, dirty_thresh, bdi_thresh;
	unsigned long nr_dirty = 0, nr_io = 0, nr_more_io = 0, nr_dirty_time = 0;
	struct inode *inode;

	// The lock keeps inodes from moving between the lists during the count. It is dropped before
	// the thresholds and the printing, which need only the numbers.
	spin_lock(&wb->list_lock);
	list_for_each_entry(inode, &wb->b_dirty, i_wb_list)
		nr_dirty++;
	list_for_each_entry(inode, &wb->b_io, i_wb_list)
		nr_io++;
	list_for_each_entry(inode, &wb->b_more_io, i_wb_list)
		nr_more_io++;
	list_for_each_entry(inode, &wb->b_dirty_time, i_wb_list)
		if (inode->i_state & I_DIRTY_TIME)
			nr_dirty_time++;
	spin_unlock(&wb->list_lock);

	global_dirty_limits(&background_thresh, &dirty_thresh);
	bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);

// Pages to kilobytes: with 4 KB pages 25 pages print as 100. The counters go through max_t because
// an approximate per-CPU sum can be briefly negative and would print as a huge unsigned number.
#define K(x) ((x) << (PAGE_SHIFT - 10))
	seq_printf(m,
		   "BdiWriteback:       %10lu kB\n"
		   "BdiReclaimable:     %10lu kB\n"
		   "BdiDirtyThresh:     %10lu kB\n"
		   "DirtyThresh:        %10lu kB\n"
		   "BackgroundThresh:   %10lu kB\n"
		   "BdiDirtied:         %10lu kB\n"
		   "BdiWritten:         %10lu kB\n"
		   "BdiWriteBandwidth:  %10lu kBps\n"
		   "b_dirty:            %10lu\n"
		   "b_io:               %10lu\n"
		   "b_more_io:          %10lu\n"
		   "b_dirty_time:       %10lu\n"
		   "bdi_list:           %10u\n"
		   "state:              %10lx\n",
		   (unsigned long)K(max_t(s64, bdi_stat(bdi, BDI_WRITEBACK), 0)),
		   (unsigned long)K(max_t(s64, bdi_stat(bdi, BDI_RECLAIMABLE), 0)),
		   K(bdi_thresh), K(dirty_thresh), K(background_thresh),
		   (unsigned long)K(max_t(s64, bdi_stat(bdi, BDI_DIRTIED), 0)),
		   (unsigned long)K(max_t(s64, bdi_stat(bdi, BDI_WRITTEN), 0)),
		   K(bdi->write_bandwidth), nr_dirty, nr_io, nr_more_io, nr_dirty_time,
		   !list_empty(&bdi->bdi_list) ? 1U : 0U, bdi->state);
#undef K
	return 0;
}

static int bdi_debug_stats_open(struct inode *inode, struct file *file)
{
	return single_open(file, bdi_debug_stats_show, inode->i_private);
}

static const struct file_operations bdi_debug_stats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = bdi_debug_stats_open,
	.release = single_release,
};

// Failures to make the files are ignored: the device works without them.
static void bdi_debug_register(struct backing_dev_info *bdi, const char *name)
{
	// NULL in either field means there is nothing to remove. bdi_debug_unregister relies on that,
	// so an error pointer must not stay here.
	bdi->debug_dir = debugfs_create_dir(name, bdi_debug_root);
	if (IS_ERR_OR_NULL(bdi->debug_dir)) {
		bdi->debug_dir = NULL;
		return;
	}
	bdi->debug_stats = debugfs_create_file("stats", 0444, bdi->debug_dir, bdi,
					       &bdi_debug_stats_fops);
	if (IS_ERR(bdi->debug_stats))
		bdi->debug_stats = NULL;
}

static void bdi_debug_unregister(struct backing_dev_info *bdi)
{
	// The file goes first, so that the directory is empty when its own turn comes.
	if (bdi->debug_stats)
		debugfs_remove(bdi->debug_stats);
	if (bdi->debug_dir)
		debugfs_remove(bdi->debug_dir);
	bdi->debug_stats = NULL;
	bdi->debug_dir = NULL;
}

static int __init bdi_class_init(void)
{
	bdi_class = class_create(NULL, "bdi");
	if (IS_ERR(bdi_class)) {
		int err = (int)PTR_ERR(bdi_class);

		bdi_class = NULL;
		return err;
	}
	// Set before a device is created in the class, since the driver core reads it when a device is
	// added.
	bdi_class->dev_groups = bdi_dev_groups;
	bdi_debug_root = debugfs_create_dir("bdi", NULL);
	if (IS_ERR(bdi_debug_root))
		bdi_debug_root = NULL;
	return 0;
}
postcore_initcall(bdi_class_init);

// ---- registration ----

int bdi_register(struct backing_dev_info *bdi, void *parent, const char *fmt, ...)
{
	va_list args;
	struct device *dev;

	// A second call for a registered record reports success and changes nothing; its parent and
	// name are ignored.
	if (bdi->dev || test_bit(BDI_registered, &bdi->state))
		return 0;
	va_start(args, fmt);
	// The record becomes the device's driver data, which dev_bdi reads back in the attribute
	// handlers. Device number 0:0 means that no device node is made.
	dev = device_create_vargs(bdi_class, (struct device *)parent, MKDEV(0, 0), bdi, fmt, args);
	va_end(args);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	bdi->dev = dev;
	bdi_debug_register(bdi, dev_name(dev));
	// The name borrowed here lives in the device, so bdi_unregister has to drop it before the
	// device goes.
	if (!bdi->name)
		bdi->name = dev_name(dev);
	// The bit is set before the record is listed, so whoever finds it on bdi_list finds it already
	// able to take work.
	set_bit(BDI_registered, &bdi->state);
	trace_writeback_bdi_register(bdi);
	spin_lock_bh(&bdi_lock);
	list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
	spin_unlock_bh(&bdi_lock);
	return 0;
}

int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev)
{
	return bdi_register(bdi, NULL, "%u:%u", MAJOR(dev), MINOR(dev));
}

int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name)
{
	int err;

	bdi->name = name;
	bdi->capabilities = 0;
	err = bdi_init(bdi);
	if (err)
		return err;
	// The sequence number keeps records of the same name apart: the first one registered as "abc"
	// while bdi_seq is 0 becomes "abc-1". The device name takes at most 28 characters of name,
	// while bdi->name keeps the caller's pointer, which must stay valid as long as the record uses
	// it.
	err = bdi_register(bdi, NULL, "%.28s-%ld", name, atomic_long_add_return(1, &bdi_seq));
	if (err)
		bdi_destroy(bdi);
	return err;
}

// After this no request reaches the flusher (they finish at once) and its last run is over.
static void bdi_wb_shutdown(struct backing_dev_info *bdi)
{
	// bdi_wakeup_thread_delayed holds the same lock from its test of the bit to its queueing, so
	// once it is released here no such call can slip a new run in behind the final flush.
	spin_lock_bh(&bdi->wb_lock);
	clear_bit(BDI_registered, &bdi->state);
	spin_unlock_bh(&bdi->wb_lock);
	// The flusher runs once more at once, empties work_list, and does not rearm: nothing can
	// queue it again.
	mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
	flush_delayed_work(&bdi->wb.dwork);
	WARN_ON(!list_empty(&bdi->work_list));
}

void bdi_unregister(struct backing_dev_info *bdi)
{
	if (!test_bit(BDI_registered, &bdi->state))
		return;
	// Unlisting stops new walkers of bdi_list from finding the record, and synchronize_rcu waits
	// for those already standing on it. Only then may the flusher and the device be taken away.
	spin_lock_bh(&bdi_lock);
	list_del_rcu(&bdi->bdi_list);
	spin_unlock_bh(&bdi_lock);
	synchronize_rcu();
	bdi_wb_shutdown(bdi);
	// Compares pointers, not text: only a name borrowed in bdi_register is cleared. A name the
	// caller supplied stays for the next registration.
	if (bdi->name == dev_name(bdi->dev))
		bdi->name = NULL;
	bdi_debug_unregister(bdi);
	device_unregister(bdi->dev);
	bdi->dev = NULL;
}

// Also serves a record that was initialised but not registered, as when bdi_setup_and_register
// fails: bdi_unregister sees the clear bit and returns, and just the counters are released.
void bdi_destroy(struct backing_dev_info *bdi)
{
	bdi_unregister(bdi);
	for (int i = 0; i < NR_BDI_STAT_ITEMS; i++)
		percpu_counter_destroy(&bdi->bdi_stat[i]);
	fprop_local_destroy_percpu(&bdi->completions);
}

// The next periodic run, one write-back interval from now. A run already due sooner (a queued
// request) is not put off.
void bdi_wakeup_thread_delayed(struct backing_dev_info *bdi)
{
	// The interval is in hundredths of a second: 500 becomes 5000 ms.
	unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);

	spin_lock_bh(&bdi->wb_lock);
	if (test_bit(BDI_registered, &bdi->state))
		queue_delayed_work(bdi_wq, &bdi->wb.dwork, timeout);
	spin_unlock_bh(&bdi->wb_lock);
}

// Inodes on b_dirty_time do not count. The lists are read without list_lock, so the answer may be
// out of date by the time the caller uses it.
int bdi_has_dirty_io(struct backing_dev_info *bdi)
{
	return !list_empty(&bdi->wb.b_dirty) || !list_empty(&bdi->wb.b_io) ||
	       !list_empty(&bdi->wb.b_more_io);
}

struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
	if (!inode)
		return &noop_backing_dev_info;
	// The inode's own cache, not the one it reads through: a device node borrows the device's
	// cache via i_mapping, but its own dirty state belongs to its file system, and the disk
	// behind the borrowed cache can go (and its lists with it) while the node lives on.
	return mapping_bdi(&inode->i_data);
}

// ---- congestion ----

void clear_bdi_congested(struct backing_dev_info *bdi, int sync)
{
	int bit = sync ? BDI_sync_congested : BDI_async_congested;
	wait_queue_head_t *wqh = &congestion_wqh[!!sync];

	if (test_and_clear_bit(bit, &bdi->state))
		atomic_dec(&nr_bdi_congested[!!sync]);
	// Orders the cleared bit and the count before the unlocked look at the queue, which saves
	// taking the queue's lock when nobody sleeps. A waiter that queues itself just after the look
	// sleeps until a later wake-up or its timeout.
	smp_mb__after_atomic();
	if (waitqueue_active(wqh))
		wake_up(wqh);
}

void set_bdi_congested(struct backing_dev_info *bdi, int sync)
{
	int bit = sync ? BDI_sync_congested : BDI_async_congested;

	if (!test_and_set_bit(bit, &bdi->state))
		atomic_inc(&nr_bdi_congested[!!sync]);
}

// Sleeps without asking whether a device is congested, and signals do not cut the sleep short. The
// result is the jiffies left: 0 if the timeout ran out, more if clear_bdi_congested woke the
// sleeper.
long congestion_wait(int sync, long timeout)
{
	wait_queue_head_t *wqh = &congestion_wqh[!!sync];
	unsigned long start = jiffies;
	DEFINE_WAIT(wait);
	long ret;

	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	ret = io_schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	trace_writeback_congestion_wait(jiffies_to_usecs((unsigned long)timeout),
					jiffies_to_usecs(jiffies - start));
	return ret;
}

long wait_iff_congested(struct zone *zone, int sync, long timeout)
{
	wait_queue_head_t *wqh = &congestion_wqh[!!sync];
	DEFINE_WAIT(wait);
	long ret;

	unsigned long start = jiffies;

	(void)zone; // zones carry no congested mark: a device's own state decides
	// The count covers the whole system, not the caller's zone. With no device congested this only
	// offers the CPU to others and returns the full timeout, as if no time had passed.
	if (atomic_read(&nr_bdi_congested[!!sync]) == 0) {
		cond_resched();
		ret = timeout;
		goto out;
	}
	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	ret = io_schedule_timeout(timeout);
	finish_wait(wqh, &wait);
out:
	trace_writeback_wait_iff_congested(jiffies_to_usecs((unsigned long)timeout),
					   jiffies_to_usecs(jiffies - start));
	return ret;
}

static int __init default_bdi_init(void)
{
	// Write-back is needed to free memory, so it must advance when memory is short: WQ_MEM_RECLAIM
	// keeps a rescuer thread ready for that. WQ_FREEZABLE holds the flushers still during suspend.
	bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND, 0);
	if (!bdi_wq)
		return -ENOMEM;
	return bdi_init(&noop_backing_dev_info);
}
subsys_initcall(default_bdi_init);
