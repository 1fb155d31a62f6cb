// Write-back and dirty throttling: pages and inodes made dirty, single inodes written, the
// flusher's requests and passes, the dirty limits and rate limits, and the pauses of tasks that
// dirty pages. A device is named by its class device; one without shows "(unknown)".
#undef TRACE_SYSTEM
// Traces dirty data from the moment a page or inode is marked, through the flusher's requests and
// the writing of single inodes, to the throttling of the tasks that made it dirty. Most records
// start with the device name, copied in by wb_copy_name, so they can be printed after the device
// has gone. Event classes give related steps one layout, and the event's name tells the steps
// apart. Flag words and reasons are stored as numbers and named at printing by the tables below,
// whose enum values are exported for tools that parse the formats.
#define TRACE_SYSTEM writeback

#if !defined(_TRACE_WRITEBACK_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_WRITEBACK_H

#include <norvo/tracepoint.h>
#include <norvo/backing-dev.h>
#include <norvo/writeback.h>
#include <norvo/device.h>
#include <norvo/fs.h>
#include <norvo/mm.h>
#include <norvo/jiffies.h>
#include <norvo/vmstat.h>
#include <norvo/sched.h>

#ifndef TRACE_WRITEBACK_ONCE
#define TRACE_WRITEBACK_ONCE
// Several bits print joined by "|", such as "I_DIRTY_SYNC|I_DIRTY_PAGES". There is no special case
// for zero, so an inode with no bits set prints an empty string after "state=". A new state bit
// needs an entry here and a TRACE_DEFINE_ENUM below.
#define show_inode_state(state)					\
	__print_flags(state, "|",				\
		{ I_DIRTY_SYNC, "I_DIRTY_SYNC" },		\
		{ I_DIRTY_DATASYNC, "I_DIRTY_DATASYNC" },	\
		{ I_DIRTY_PAGES, "I_DIRTY_PAGES" },		\
		{ I_NEW, "I_NEW" },				\
		{ I_WILL_FREE, "I_WILL_FREE" },			\
		{ I_FREEING, "I_FREEING" },			\
		{ I_CLEAR, "I_CLEAR" },				\
		{ I_SYNC, "I_SYNC" },				\
		{ I_DIRTY_TIME, "I_DIRTY_TIME" },		\
		{ I_DIRTY_TIME_EXPIRED, "I_DIRTY_TIME_EXPIRED" }, \
		{ I_REFERENCED, "I_REFERENCED" })

// A bare list of value and name pairs, without outer braces, because it is pasted in as the last
// arguments of __print_symbolic. A reason that isn't listed prints as a hex number.
#define WB_WORK_REASON							\
	{ WB_REASON_BACKGROUND, "background" },				\
	{ WB_REASON_TRY_TO_FREE_PAGES, "try_to_free_pages" },		\
	{ WB_REASON_SYNC, "sync" },					\
	{ WB_REASON_PERIODIC, "periodic" },				\
	{ WB_REASON_LAPTOP_TIMER, "laptop_timer" },			\
	{ WB_REASON_FREE_MORE_MEM, "free_more_memory" },		\
	{ WB_REASON_FS_FREE_SPACE, "fs_free_space" },			\
	{ WB_REASON_FORKER_THREAD, "forker_thread" }

// The device's name, copied into a 32-byte field. The copy always keeps its terminator: a
// field without one would let the printer run on into the record's other fields.
#define wb_bdi_name(bdi) ((bdi) && (bdi)->dev ? dev_name((bdi)->dev) : "(unknown)")
// The 32 has to match the size of the name arrays in the records. At most 31 characters are kept,
// followed by the terminator, and longer names are cut. wb_bdi_name uses its argument more than
// once, so what is passed must have no side effects.
#define wb_copy_name(dst, bdi) strlcpy(dst, wb_bdi_name(bdi), 32)

// Turns pages per second into kilobytes per second. With 4096-byte pages PAGE_SHIFT is 12, so the
// shift is 2 and 25600 pages/s becomes 102400 KB/s.
#define KBps(x) ((x) << (PAGE_SHIFT - 10))
#endif

// The enum names are numbers by the time anyone reads the formats.
TRACE_DEFINE_ENUM(I_DIRTY_SYNC);
// Without the export, a tool reading the format file would see the name I_DIRTY_DATASYNC and have
// no way to know its value. The same holds for each line of this list.
TRACE_DEFINE_ENUM(I_DIRTY_DATASYNC);
TRACE_DEFINE_ENUM(I_DIRTY_PAGES);
TRACE_DEFINE_ENUM(I_NEW);
TRACE_DEFINE_ENUM(I_WILL_FREE);
TRACE_DEFINE_ENUM(I_FREEING);
TRACE_DEFINE_ENUM(I_CLEAR);
TRACE_DEFINE_ENUM(I_SYNC);
TRACE_DEFINE_ENUM(I_DIRTY_TIME);
TRACE_DEFINE_ENUM(I_DIRTY_TIME_EXPIRED);
TRACE_DEFINE_ENUM(I_REFERENCED);
// From here on the list mirrors WB_WORK_REASON. The two have to be extended together, or a new
// reason is either printed as a number or left unresolved by outside tools.
TRACE_DEFINE_ENUM(WB_REASON_BACKGROUND);
TRACE_DEFINE_ENUM(WB_REASON_TRY_TO_FREE_PAGES);
TRACE_DEFINE_ENUM(WB_REASON_SYNC);
TRACE_DEFINE_ENUM(WB_REASON_PERIODIC);
TRACE_DEFINE_ENUM(WB_REASON_LAPTOP_TIMER);
TRACE_DEFINE_ENUM(WB_REASON_FREE_MORE_MEM);
TRACE_DEFINE_ENUM(WB_REASON_FS_FREE_SPACE);
TRACE_DEFINE_ENUM(WB_REASON_FORKER_THREAD);

// A page may have no mapping. It is then recorded with the name "(unknown)" and inode 0, for
// example "bdi (unknown): ino=0 index=7". The page itself must be valid, since its index is read
// in both cases.
TRACE_EVENT(writeback_dirty_page,
	TP_PROTO(struct page *page, struct address_space *mapping),
	TP_ARGS(page, mapping),
	TP_STRUCT__entry(
		__array(char, name, 32)
		__field(unsigned long, ino)
		__field(unsigned long, index)
	),
	TP_fast_assign(
		wb_copy_name(__entry->name, mapping ? inode_to_bdi(mapping->host) : nullptr);
		__entry->ino = mapping ? mapping->host->i_ino : 0;
		__entry->index = page->index;
	),
	TP_printk("bdi %s: ino=%lu index=%lu", __entry->name, __entry->ino, __entry->index)
);

// state is what the inode holds when the event fires, and flags is what the caller passed.
// Comparing them shows whether the bits were already set or are new. Both are decoded by the same
// table.
DECLARE_EVENT_CLASS(writeback_dirty_inode_template,
	TP_PROTO(struct inode *inode, int flags),
	TP_ARGS(inode, flags),
	TP_STRUCT__entry(
		__array(char, name, 32)
		__field(unsigned long, ino)
		__field(unsigned long, state)
		__field(unsigned long, flags)
	),
	TP_fast_assign(
		wb_copy_name(__entry->name, inode_to_bdi(inode));
		__entry->ino = inode->i_ino;
		__entry->state = inode->i_state;
		__entry->flags = flags;
	),
	TP_printk("bdi %s: ino=%lu state=%s flags=%s", __entry->name, __entry->ino,
		  show_inode_state(__entry->state), show_inode_state(__entry->flags))
);

// Shows the flags a caller asks for, whether or not they change the inode's state.
DEFINE_EVENT(writeback_dirty_inode_template, writeback_mark_inode_dirty,
	TP_PROTO(struct inode *inode, int flags), TP_ARGS(inode, flags));
// Forms a pair with writeback_dirty_inode; the time between the two is the cost of the step they
// enclose.
DEFINE_EVENT(writeback_dirty_inode_template, writeback_dirty_inode_start,
	TP_PROTO(struct inode *inode, int flags), TP_ARGS(inode, flags));
// Closes the pair. state is read afresh, so it can differ from the one in the start record.
DEFINE_EVENT(writeback_dirty_inode_template, writeback_dirty_inode,
	TP_PROTO(struct inode *inode, int flags), TP_ARGS(inode, flags));

// Copies sync_mode out of the control structure, which often lives on the caller's stack and is
// gone when the record is printed. It prints as a plain number.
DECLARE_EVENT_CLASS(writeback_write_inode_template,
	TP_PROTO(struct inode *inode, struct writeback_control *wbc),
	TP_ARGS(inode, wbc),
	TP_STRUCT__entry(
		__array(char, name, 32)
		__field(unsigned long, ino)
		__field(int, sync_mode)
	),
	TP_fast_assign(
		wb_copy_name(__entry->name, inode_to_bdi(inode));
		__entry->ino = inode->i_ino;
		__entry->sync_mode = wbc->sync_mode;
	),
	TP_printk("bdi %s: ino=%lu sync_mode=%d", __entry->name, __entry->ino,
		  __entry->sync_mode)
);

// Opens the pair around the writing of an inode; match it with writeback_write_inode by device
// name and inode number.
DEFINE_EVENT(writeback_write_inode_template, writeback_write_inode_start,
	TP_PROTO(struct inode *inode, struct writeback_control *wbc), TP_ARGS(inode, wbc));
// Inode numbers are unique just within one filesystem, so ino alone isn't enough to find the start
// record.
DEFINE_EVENT(writeback_write_inode_template, writeback_write_inode,
	TP_PROTO(struct inode *inode, struct writeback_control *wbc), TP_ARGS(inode, wbc));

// The request is copied field by field, so it may be freed as soon as the event has fired. A
// request that isn't tied to one superblock has a null sb and is recorded as device 0, which
// prints "sb_dev 0:0". The reason is stored as a number and looked up in WB_WORK_REASON at
// printing.
DECLARE_EVENT_CLASS(writeback_work_class,
	TP_PROTO(struct backing_dev_info *bdi, struct wb_writeback_work *work),
	TP_ARGS(bdi, work),
	TP_STRUCT__entry(
		__array(char, name, 32)
		__field(long, nr_pages)
		__field(dev_t, sb_dev)
		__field(int, sync_mode)
		__field(int, for_kupdate)
		__field(int, range_cyclic)
		__field(int, for_background)
		__field(int, reason)
	),
	TP_fast_assign(
		wb_copy_name(__entry->name, bdi);
		__entry->nr_pages = work->nr_pages;
		__entry->sb_dev = work->sb ? work->sb->s_dev : 0;
		__entry->sync_mode = work->sync_mode;
		__entry->for_kupdate = work->for_kupdate;
		__entry->range_cyclic = work->range_cyclic;
		__entry->for_background = work->for_background;
		__entry->reason = work->reason;
	),
	TP_printk("bdi %s: sb_dev %d:%d nr_pages=%ld sync_mode=%d kupdate=%d range_cyclic=%d background=%d reason=%s",
		  __entry->name, MAJOR(__entry->sb_dev), MINOR(__entry->sb_dev),
		  __entry->nr_pages, __entry->sync_mode, __entry->for_kupdate,
		  __entry->range_cyclic, __entry->for_background,
		  __print_symbolic(__entry->reason, WB_WORK_REASON))
);

// The five events of this class print the same text, so a request's progress is read from the
// event names.
DEFINE_EVENT(writeback_work_class, writeback_queue,
	TP_PROTO(struct backing_dev_info *bdi, struct wb_writeback_work *work), TP_ARGS(bdi, work));
// Set against writeback_queue, the timestamps show how long a request waited to be picked up.
DEFINE_EVENT(writeback_work_class, writeback_exec,
	TP_PROTO(struct backing_dev_info *bdi, struct wb_writeback_work *work), TP_ARGS(bdi, work));
// nr_pages is read from the request anew at each event, so a change between records shows up in
// the trace.
DEFINE_EVENT(writeback_work_class, writeback_start,
	TP_PROTO(struct backing_dev_info *bdi, struct wb_writeback_work *work), TP_ARGS(bdi, work));
// Comes with the same fields as writeback_start, which makes the two directly comparable.
DEFINE_EVENT(writeback_work_class, writeback_written,
	TP_PROTO(struct backing_dev_info *bdi, struct wb_writeback_work *work), TP_ARGS(bdi, work));
// Like the others, it must fire while work is still valid, because the class reads through the
// pointer.
DEFINE_EVENT(writeback_work_class, writeback_wait,
	TP_PROTO(struct backing_dev_info *bdi, struct wb_writeback_work *work), TP_ARGS(bdi, work));

// Prints a bare number without a device name, so a reader has to tell from the task which flusher
// it belongs to.
TRACE_EVENT(writeback_pages_written,
	TP_PROTO(long pages_written),
	TP_ARGS(pages_written),
	TP_STRUCT__entry(
		__field(long, pages)
	),
	TP_fast_assign(
		__entry->pages = pages_written;
	),
	TP_printk("%ld", __entry->pages)
);

// For events where the device is all there is to tell. A null bdi is accepted and shows
// "(unknown)".
DECLARE_EVENT_CLASS(writeback_class,
	TP_PROTO(struct backing_dev_info *bdi),
	TP_ARGS(bdi),
	TP_STRUCT__entry(
		__array(char, name, 32)
	),
	TP_fast_assign(
		wb_copy_name(__entry->name, bdi);
	),
	TP_printk("bdi %s", __entry->name)
);

// Marks a flusher that found nothing to do.
DEFINE_EVENT(writeback_class, writeback_nowork,
	TP_PROTO(struct backing_dev_info *bdi), TP_ARGS(bdi));
// Carries no reason or page count; those are found in the records of writeback_work_class.
DEFINE_EVENT(writeback_class, writeback_wake_background,
	TP_PROTO(struct backing_dev_info *bdi), TP_ARGS(bdi));
// The name is "(unknown)" if the device hasn't been attached to the bdi when this fires.
DEFINE_EVENT(writeback_class, writeback_bdi_register,
	TP_PROTO(struct backing_dev_info *bdi), TP_ARGS(bdi));

// A snapshot of the control structure at one moment. nr_to_write is the budget still left, so it
// can differ from one record to the next in the same pass. The short labels in the output stand
// for the fields in the order given: towrt is nr_to_write, skip is pages_skipped, kupd is
// for_kupdate, bgrd is for_background and reclm is for_reclaim. The range is printed in hex.
DECLARE_EVENT_CLASS(wbc_class,
	TP_PROTO(struct writeback_control *wbc, struct backing_dev_info *bdi),
	TP_ARGS(wbc, bdi),
	TP_STRUCT__entry(
		__array(char, name, 32)
		__field(long, nr_to_write)
		__field(long, pages_skipped)
		__field(int, sync_mode)
		__field(int, for_kupdate)
		__field(int, for_background)
		__field(int, for_reclaim)
		__field(int, range_cyclic)
		__field(long, range_start)
		__field(long, range_end)
	),
	TP_fast_assign(
		wb_copy_name(__entry->name, bdi);
		__entry->nr_to_write = wbc->nr_to_write;
		__entry->pages_skipped = wbc->pages_skipped;
		__entry->sync_mode = wbc->sync_mode;
		__entry->for_kupdate = wbc->for_kupdate;
		__entry->for_background = wbc->for_background;
		__entry->for_reclaim = wbc->for_reclaim;
		__entry->range_cyclic = wbc->range_cyclic;
		__entry->range_start = (long)wbc->range_start;
		__entry->range_end = (long)wbc->range_end;
	),
	TP_printk("bdi %s: towrt=%ld skip=%ld mode=%d kupd=%d bgrd=%d reclm=%d cyclic=%d start=0x%lx end=0x%lx",
		  __entry->name, __entry->nr_to_write, __entry->pages_skipped,
		  __entry->sync_mode, __entry->for_kupdate, __entry->for_background,
		  __entry->for_reclaim, __entry->range_cyclic, __entry->range_start,
		  __entry->range_end)
);

// Takes the bdi as its own argument because the class doesn't get the device from wbc.
DEFINE_EVENT(wbc_class, wbc_writepage,
	TP_PROTO(struct writeback_control *wbc, struct backing_dev_info *bdi), TP_ARGS(wbc, bdi));

// older_than_this is an optional cutoff in jiffies. Without one, older is 0 and age is -1, which
// keeps "no cutoff" apart from a cutoff of just now, whose age is 0. With HZ at 100, a cutoff 3000
// jiffies back gives an age of 30000 ms. The unsigned subtraction stays right when jiffies wraps.
// The pointer is followed here and not at printing, so it need not stay valid afterwards.
TRACE_EVENT(writeback_queue_io,
	TP_PROTO(struct bdi_writeback *wb, struct wb_writeback_work *work, int moved),
	TP_ARGS(wb, work, moved),
	TP_STRUCT__entry(
		__array(char, name, 32)
		__field(unsigned long, older)
		__field(long, age)
		__field(int, moved)
		__field(int, reason)
	),
	TP_fast_assign(
		unsigned long *older_than_this = work->older_than_this;
		wb_copy_name(__entry->name, wb->bdi);
		__entry->older = older_than_this ? *older_than_this : 0;
		__entry->age = older_than_this ?
			(long)jiffies_to_msecs(jiffies - *older_than_this) : -1;
		__entry->moved = moved;
		__entry->reason = work->reason;
	),
	TP_printk("bdi %s: older=%lu age=%ld enqueue=%d reason=%s", __entry->name,
		  __entry->older, __entry->age, __entry->moved,
		  __print_symbolic(__entry->reason, WB_WORK_REASON))
);

// The two thresholds come from the caller; everything else is read here. The counters are read one
// after another while other CPUs change them, so the figures needn't add up exactly. All values
// are in pages, unlike the rates in bdi_dirty_ratelimit, which are converted.
TRACE_EVENT(global_dirty_state,
	TP_PROTO(unsigned long background_thresh, unsigned long dirty_thresh),
	TP_ARGS(background_thresh, dirty_thresh),
	TP_STRUCT__entry(
		__field(unsigned long, nr_dirty)
		__field(unsigned long, nr_writeback)
		__field(unsigned long, nr_unstable)
		__field(unsigned long, background_thresh)
		__field(unsigned long, dirty_thresh)
		__field(unsigned long, dirty_limit)
		__field(unsigned long, nr_dirtied)
		__field(unsigned long, nr_written)
	),
	TP_fast_assign(
		__entry->nr_dirty = global_page_state(NR_FILE_DIRTY);
		__entry->nr_writeback = global_page_state(NR_WRITEBACK);
		__entry->nr_unstable = global_page_state(NR_UNSTABLE_NFS);
		__entry->nr_dirtied = global_page_state(NR_DIRTIED);
		__entry->nr_written = global_page_state(NR_WRITTEN);
		__entry->background_thresh = background_thresh;
		__entry->dirty_thresh = dirty_thresh;
		__entry->dirty_limit = global_dirty_limit;
	),
	TP_printk("dirty=%lu writeback=%lu unstable=%lu bg_thresh=%lu thresh=%lu limit=%lu dirtied=%lu written=%lu",
		  __entry->nr_dirty, __entry->nr_writeback, __entry->nr_unstable,
		  __entry->background_thresh, __entry->dirty_thresh,
		  __entry->dirty_limit, __entry->nr_dirtied, __entry->nr_written)
);

// All six rates go through KBps, so they can be compared with each other directly. A new rate
// field must be converted as well. bdi must not be null here: wb_copy_name would accept that, but
// the bandwidth fields are read straight from it.
TRACE_EVENT(bdi_dirty_ratelimit,
	TP_PROTO(struct backing_dev_info *bdi, unsigned long dirty_rate,
		 unsigned long task_ratelimit),
	TP_ARGS(bdi, dirty_rate, task_ratelimit),
	TP_STRUCT__entry(
		__array(char, bdi, 32)
		__field(unsigned long, write_bw)
		__field(unsigned long, avg_write_bw)
		__field(unsigned long, dirty_rate)
		__field(unsigned long, dirty_ratelimit)
		__field(unsigned long, task_ratelimit)
		__field(unsigned long, balanced_dirty_ratelimit)
	),
	TP_fast_assign(
		wb_copy_name(__entry->bdi, bdi);
		__entry->write_bw = KBps(bdi->write_bandwidth);
		__entry->avg_write_bw = KBps(bdi->avg_write_bandwidth);
		__entry->dirty_rate = KBps(dirty_rate);
		__entry->dirty_ratelimit = KBps(bdi->dirty_ratelimit);
		__entry->task_ratelimit = KBps(task_ratelimit);
		__entry->balanced_dirty_ratelimit = KBps(bdi->balanced_dirty_ratelimit);
	),
	TP_printk("bdi %s: write_bw=%lu awrite_bw=%lu dirty_rate=%lu dirty_ratelimit=%lu task_ratelimit=%lu balanced_dirty_ratelimit=%lu",
		  __entry->bdi, __entry->write_bw, __entry->avg_write_bw,
		  __entry->dirty_rate, __entry->dirty_ratelimit,
		  __entry->task_ratelimit, __entry->balanced_dirty_ratelimit)
);

// Rebuilds the targets for dirty pages from the caller's thresholds. With thresh 2000, bg_thresh
// 1000 and a global limit of 2100, freerun is 1500 and setpoint (2100 + 1500) / 2 = 1800. A device
// with bdi_thresh 500 gets 1800 * 500 / 2001 = 449; the + 1 prevents division by zero. Times are
// converted from jiffies to milliseconds: 25 jiffies at HZ 100 is 250. think is the time since the
// task's last pause, or 0 if none is recorded. It must fire in the throttled task's own context,
// because it reads current.
TRACE_EVENT(balance_dirty_pages,
	TP_PROTO(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
		 unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
		 unsigned long dirty_ratelimit, unsigned long task_ratelimit,
		 unsigned long dirtied, unsigned long period, long pause,
		 unsigned long start_time),
	TP_ARGS(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, dirty_ratelimit,
		task_ratelimit, dirtied, period, pause, start_time),
	TP_STRUCT__entry(
		__array(char, bdi, 32)
		__field(unsigned long, limit)
		__field(unsigned long, setpoint)
		__field(unsigned long, dirty)
		__field(unsigned long, bdi_setpoint)
		__field(unsigned long, bdi_dirty)
		__field(unsigned long, dirty_ratelimit)
		__field(unsigned long, task_ratelimit)
		__field(unsigned int, dirtied)
		__field(unsigned int, dirtied_pause)
		__field(unsigned long, paused)
		__field(long, pause)
		__field(unsigned long, period)
		__field(long, think)
	),
	TP_fast_assign(
		unsigned long freerun = (thresh + bg_thresh) / 2;
		wb_copy_name(__entry->bdi, bdi);
		__entry->limit = global_dirty_limit;
		__entry->setpoint = (global_dirty_limit + freerun) / 2;
		__entry->dirty = dirty;
		__entry->bdi_setpoint = __entry->setpoint * bdi_thresh / (thresh + 1);
		__entry->bdi_dirty = bdi_dirty;
		__entry->dirty_ratelimit = KBps(dirty_ratelimit);
		__entry->task_ratelimit = KBps(task_ratelimit);
		__entry->dirtied = (unsigned int)dirtied;
		__entry->dirtied_pause = (unsigned int)current->nr_dirtied_pause;
		__entry->think = current->dirty_paused_when == 0 ? 0 :
			(long)(jiffies - current->dirty_paused_when) * 1000 / HZ;
		__entry->period = period * 1000 / HZ;
		__entry->pause = pause * 1000 / HZ;
		__entry->paused = (jiffies - start_time) * 1000 / HZ;
	),
	TP_printk("bdi %s: limit=%lu setpoint=%lu dirty=%lu bdi_setpoint=%lu bdi_dirty=%lu dirty_ratelimit=%lu task_ratelimit=%lu dirtied=%u dirtied_pause=%u paused=%lu pause=%ld period=%lu think=%ld",
		  __entry->bdi, __entry->limit, __entry->setpoint, __entry->dirty,
		  __entry->bdi_setpoint, __entry->bdi_dirty, __entry->dirty_ratelimit,
		  __entry->task_ratelimit, __entry->dirtied, __entry->dirtied_pause,
		  __entry->paused, __entry->pause, __entry->period, __entry->think)
);

// dirtied_when is stored in jiffies, while age is worked out in seconds when the line is printed.
// An inode dirtied at 1000 and printed at 4500 shows age=35 with HZ at 100. For a buffer read
// later, dirtied_when is the value fixed at the time of the event.
TRACE_EVENT(writeback_sb_inodes_requeue,
	TP_PROTO(struct inode *inode),
	TP_ARGS(inode),
	TP_STRUCT__entry(
		__array(char, name, 32)
		__field(unsigned long, ino)
		__field(unsigned long, state)
		__field(unsigned long, dirtied_when)
	),
	TP_fast_assign(
		wb_copy_name(__entry->name, inode_to_bdi(inode));
		__entry->ino = inode->i_ino;
		__entry->state = inode->i_state;
		__entry->dirtied_when = inode->dirtied_when;
	),
	TP_printk("bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu", __entry->name,
		  __entry->ino, show_inode_state(__entry->state), __entry->dirtied_when,
		  (jiffies - __entry->dirtied_when) / HZ)
);

// Both times are in microseconds. usec_delayed well below usec_timeout means that the sleeper was
// woken before its time ran out; usec_timeout=100000 with usec_delayed=20000 is a wait cut short
// after a fifth.
DECLARE_EVENT_CLASS(writeback_congest_waited_template,
	TP_PROTO(unsigned int usec_timeout, unsigned int usec_delayed),
	TP_ARGS(usec_timeout, usec_delayed),
	TP_STRUCT__entry(
		__field(unsigned int, usec_timeout)
		__field(unsigned int, usec_delayed)
	),
	TP_fast_assign(
		__entry->usec_timeout = usec_timeout;
		__entry->usec_delayed = usec_delayed;
	),
	TP_printk("usec_timeout=%u usec_delayed=%u", __entry->usec_timeout,
		  __entry->usec_delayed)
);

// Shares its layout with writeback_wait_iff_congested, so the delays of both can be summed by one
// script.
DEFINE_EVENT(writeback_congest_waited_template, writeback_congestion_wait,
	TP_PROTO(unsigned int usec_timeout, unsigned int usec_delayed),
	TP_ARGS(usec_timeout, usec_delayed));
// The name marks a conditional wait, so a usec_delayed near 0 is an ordinary result here.
DEFINE_EVENT(writeback_congest_waited_template, writeback_wait_iff_congested,
	TP_PROTO(unsigned int usec_timeout, unsigned int usec_delayed),
	TP_ARGS(usec_timeout, usec_delayed));

// nr_to_write is the budget the caller started with, and wbc->nr_to_write is what is left of it.
// wrote is the difference: a budget of 1024 with 1000 left gives 24. The caller has to pass the
// original budget and not the current one, or wrote would be 0. As in writeback_sb_inodes_requeue,
// age is computed at printing.
DECLARE_EVENT_CLASS(writeback_single_inode_template,
	TP_PROTO(struct inode *inode, struct writeback_control *wbc, unsigned long nr_to_write),
	TP_ARGS(inode, wbc, nr_to_write),
	TP_STRUCT__entry(
		__array(char, name, 32)
		__field(unsigned long, ino)
		__field(unsigned long, state)
		__field(unsigned long, dirtied_when)
		__field(unsigned long, writeback_index)
		__field(long, nr_to_write)
		__field(unsigned long, wrote)
	),
	TP_fast_assign(
		wb_copy_name(__entry->name, inode_to_bdi(inode));
		__entry->ino = inode->i_ino;
		__entry->state = inode->i_state;
		__entry->dirtied_when = inode->dirtied_when;
		__entry->writeback_index = inode->i_mapping->writeback_index;
		__entry->nr_to_write = (long)nr_to_write;
		__entry->wrote = nr_to_write - wbc->nr_to_write;
	),
	TP_printk("bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu index=%lu to_write=%ld wrote=%lu",
		  __entry->name, __entry->ino, show_inode_state(__entry->state),
		  __entry->dirtied_when, (jiffies - __entry->dirtied_when) / HZ,
		  __entry->writeback_index, __entry->nr_to_write, __entry->wrote)
);

// Fires with the budget untouched if nothing has been written yet, and wrote is then 0.
DEFINE_EVENT(writeback_single_inode_template, writeback_single_inode_start,
	TP_PROTO(struct inode *inode, struct writeback_control *wbc, unsigned long nr_to_write),
	TP_ARGS(inode, wbc, nr_to_write));
// Here wrote gives the pages charged to this inode, and state shows which dirty bits remain.
DEFINE_EVENT(writeback_single_inode_template, writeback_single_inode,
	TP_PROTO(struct inode *inode, struct writeback_control *wbc, unsigned long nr_to_write),
	TP_ARGS(inode, wbc, nr_to_write));

// Identifies the filesystem by device number and not by bdi name, so the inode's superblock must
// be valid. mode is printed in octal with a leading 0: a regular file with permissions 644 shows
// 0100644. dirtied is in raw jiffies, with no age beside it.
DECLARE_EVENT_CLASS(writeback_lazytime_template,
	TP_PROTO(struct inode *inode),
	TP_ARGS(inode),
	TP_STRUCT__entry(
		__field(dev_t, dev)
		__field(unsigned long, ino)
		__field(unsigned long, state)
		__field(__u16, mode)
		__field(unsigned long, dirtied_when)
	),
	TP_fast_assign(
		__entry->dev = inode->i_sb->s_dev;
		__entry->ino = inode->i_ino;
		__entry->state = inode->i_state;
		__entry->mode = inode->i_mode;
		__entry->dirtied_when = inode->dirtied_when;
	),
	TP_printk("dev %d,%d ino %lu dirtied %lu state %s mode 0%o", MAJOR(__entry->dev),
		  MINOR(__entry->dev), __entry->ino, __entry->dirtied_when,
		  show_inode_state(__entry->state), __entry->mode)
);

// The three events of this class take nothing but the inode, and all else is read from it as they
// fire.
DEFINE_EVENT(writeback_lazytime_template, writeback_lazytime,
	TP_PROTO(struct inode *inode), TP_ARGS(inode));
// Needs the inode to be still intact, since the class reads its superblock, state and mode.
DEFINE_EVENT(writeback_lazytime_template, writeback_lazytime_iput,
	TP_PROTO(struct inode *inode), TP_ARGS(inode));
// Uses this class and not writeback_dirty_inode_template, so it has no flags and shows a device
// number where the other dirty-inode events show a name.
DEFINE_EVENT(writeback_lazytime_template, writeback_dirty_inode_enqueue,
	TP_PROTO(struct inode *inode), TP_ARGS(inode));

#endif // _TRACE_WRITEBACK_H

#include <trace/define_trace.h>
