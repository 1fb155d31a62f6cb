// Buffer heads: the rings of block-sized buffers on page-cache pages, the cache of a block
// device's metadata blocks with its per-CPU table of recent buffers, buffer I/O with its
// completions, the associated buffers an fsync writes, and the page operations of block-mapped
// file systems built on them.
#include <norvo/buffer_head.h>
#include <norvo/bio.h>
#include <norvo/blkdev.h>
#include <norvo/fs.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/writeback.h>
#include <norvo/backing-dev.h>
#include <norvo/slab.h>
#include <norvo/percpu.h>
#include <norvo/cpu.h>
#include <norvo/notifier.h>
#include <norvo/swap.h>
#include <norvo/ratelimit.h>
#include <norvo/rmap.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/smp.h>
#include <norvo/wait.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/irqflags.h>
#include <norvo/genhd.h>
#include <trace/events/block.h>

// Slots in each CPU's table of recent buffers. A missed lookup scans them all with interrupts off,
// and every filled slot pins its buffer, so a larger table costs both interrupt latency and
// reclaimable memory.
#define BH_ENTRIES 16

// Set on a request the device refused as not supported.
#define BIO_F_EOPNOTSUPP 7

// The device's logical block size: its queue's, 512 when it has none or reports 0.
static inline unsigned bdev_lbs(struct block_device *bdev)
{
	return queue_logical_block_size(bdev_get_queue(bdev));
}

static struct kmem_cache *bh_cachep;
// Set by buffer_init and compared with the total in recalc_bh_state. Passing it refuses no
// allocation here; it only raises buffer_heads_over_limit.
unsigned long max_buffer_heads;
int buffer_heads_over_limit;

// A head may be freed on another CPU than the one that allocated it, so a single nr can be
// negative and only the sum means anything: 5 allocated on one CPU and 3 of them freed on another
// leave 5 and -3, together 2.
struct bh_accounting {
	int nr; // allocated minus freed on this CPU
	int ratelimit; // calls since the last recount
};
static DEFINE_PER_CPU(struct bh_accounting, bh_accounting);

// Ordered from most to least recently used, slot 0 first. Each filled slot owns one reference on
// its buffer, and a buffer sits in at most one slot. There is no lock: a CPU touches its own table
// with interrupts off, and other CPUs have it emptied by a call that runs there.
struct bh_lru {
	struct buffer_head *bhs[BH_ENTRIES];
};
static DEFINE_PER_CPU(struct bh_lru, bh_lrus);

// ---- the per-page completion lock ----

// The first buffer's BH_Uptodate_Lock serialises the completions of a page's buffers.
static inline void bh_uptodate_lock(struct buffer_head *first)
{
	// The inner loop only reads, so waiters do not keep pulling the cache line away from the
	// holder. Callers must have interrupts off already: a completion interrupting the holder on
	// the same CPU would spin here for ever.
	while (test_and_set_bit(BH_Uptodate_Lock, &first->b_state)) {
		while (test_bit(BH_Uptodate_Lock, &first->b_state))
			cpu_relax();
	}
}
static inline void bh_uptodate_unlock(struct buffer_head *first)
{
	// clear_bit gives no ordering by itself. The barrier makes the holder's changes to the buffer
	// flags visible before the lock is seen free.
	smp_mb__before_atomic();
	clear_bit(BH_Uptodate_Lock, &first->b_state);
}


// ---- allocation and accounting ----

static void recalc_bh_state(void)
{
	// Callers have preemption disabled, so the pointer stays that of the running CPU.
	struct bh_accounting *a = this_cpu_ptr(&bh_accounting);
	long tot = 0;
	int i;

	// The counter is tested before it is raised, so 4096 calls return here and the next one
	// recounts. Adding up all CPUs on each allocation and free would be too costly; in exchange
	// buffer_heads_over_limit can lag behind the true total.
	if (a->ratelimit++ < 4096)
		return;
	a->ratelimit = 0;
	// Online CPUs are enough, because buffer_cpu_notify moves a dead CPU's count to a live one.
	for_each_online_cpu(i)
		tot += per_cpu(bh_accounting, i).nr;
	buffer_heads_over_limit = (tot > (long)max_buffer_heads);
}

struct buffer_head *alloc_buffer_head(gfp_t gfp)
{
	struct buffer_head *bh = (struct buffer_head *)kmem_cache_zalloc(bh_cachep, gfp);

	if (bh) {
		// A zeroed list head does not read as empty. Without this, free_buffer_head would hit its
		// BUG_ON for a buffer that was never on an inode's list.
		INIT_LIST_HEAD(&bh->b_assoc_buffers);
		preempt_disable();
		this_cpu_ptr(&bh_accounting)->nr++;
		recalc_bh_state();
		preempt_enable();
	}
	return bh;
}

void free_buffer_head(struct buffer_head *bh)
{
	// A head still on an inode's list would leave a pointer to freed memory there, so it has to be
	// detached first, as drop_buffers does.
	BUG_ON(!list_empty(&bh->b_assoc_buffers));
	kmem_cache_free(bh_cachep, bh);
	preempt_disable();
	this_cpu_ptr(&bh_accounting)->nr--;
	recalc_bh_state();
	preempt_enable();
}

void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset)
{
	// A highmem page has no permanent kernel address, so b_data then holds just the offset (1024
	// for the second 1K block) and must not be dereferenced. I/O works in both cases because
	// _submit_bh passes on the page and the offset.
	bh->b_page = page;
	BUG_ON(offset >= PAGE_SIZE);
	if (PageHighMem(page))
		bh->b_data = (char *)offset;
	else
		bh->b_data = (char *)page_address(page) + offset;
}

void init_buffer(struct buffer_head *bh, bh_end_io_t *end_io, void *priv)
{
	bh->b_end_io = end_io;
	bh->b_private = priv;
}

// Memory is short for buffer heads: start write-back, let others run, and reclaim a little.
static void free_more_memory(void)
{
	struct zone *zone;

	wakeup_flusher_threads(1024, WB_REASON_FREE_MORE_MEM);
	yield();
	// Reclaim runs with GFP_NOFS since the caller may be inside a file system and hold its locks;
	// re-entering it could deadlock. Without a usable zone the reclaim is skipped.
	struct zonelist *zl = &contig_page_data.node_zonelists[0];
	first_zones_zonelist(zl, gfp_zone(GFP_NOFS), nullptr, &zone);
	if (zone)
		try_to_free_pages(zl, 0, GFP_NOFS, nullptr);
}

struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry)
{
	// The result is a chain that ends in null, not yet a ring; the caller links the last head to
	// the first. With retry set the function loops until memory is found and does not return null.
	struct buffer_head *bh, *head;
	long offset;

try_again:
	head = nullptr;
	// The page is walked backwards, so the last head made is the one for offset 0 and b_this_page
	// leads upwards. With 4096-byte pages and size 1024 the offsets are 3072, 2048, 1024 and 0;
	// the next one, -1024, ends the loop, which is why offset is signed.
	offset = PAGE_SIZE;
	while ((offset -= size) >= 0) {
		bh = alloc_buffer_head(GFP_NOFS);
		if (!bh)
			goto no_grow;
		bh->b_this_page = head;
		// No block yet: all ones, because 0 is a real block number.
		bh->b_blocknr = ~0ULL;
		head = bh;
		bh->b_size = size;
		set_bh_page(bh, page, (unsigned long)offset);
	}
	return head;

no_grow:
	// All or nothing: the heads made so far are freed before giving up or starting over.
	while (head) {
		bh = head;
		head = head->b_this_page;
		free_buffer_head(bh);
	}
	if (!retry)
		return nullptr;
	free_more_memory();
	goto try_again;
}

static void attach_page_buffers(struct page *page, struct buffer_head *head)
{
	// The ring holds a page reference of its own, dropped by __clear_page_buffers, so the page
	// cannot be freed while heads point to it.
	get_page(page);
	SetPagePrivate(page);
	set_page_private(page, (unsigned long)head);
}

static void __clear_page_buffers(struct page *page)
{
	ClearPagePrivate(page);
	set_page_private(page, 0);
	put_page(page);
}

void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state)
{
	struct buffer_head *bh, *head, *tail;

	// With retry set the result is never null, so it is used without a test.
	head = alloc_page_buffers(page, blocksize, 1);
	bh = head;
	do {
		bh->b_state |= b_state;
		tail = bh;
		bh = bh->b_this_page;
	} while (bh);
	tail->b_this_page = head;

	struct address_space *mapping = page->mapping;
	spinlock_t *lock = mapping ? &mapping->private_lock : nullptr;
	if (lock)
		spin_lock(lock);
	// Tested under private_lock, which __set_page_dirty_buffers holds while it dirties buffers and
	// page. Were the page dirtied between this test and the attach, its new buffers would stay
	// clean and write-back would pass over their data.
	if (PageUptodate(page) || PageDirty(page)) {
		bh = head;
		do {
			if (PageDirty(page))
				set_buffer_dirty(bh);
			if (PageUptodate(page))
				set_buffer_uptodate(bh);
			bh = bh->b_this_page;
		} while (bh != head);
	}
	attach_page_buffers(page, head);
	if (lock)
		spin_unlock(lock);
}

struct buffer_head *create_page_buffers(struct page *page, struct inode *inode,
					unsigned int b_state)
{
	BUG_ON(!PageLocked(page));
	// b_state counts only for a ring made here; a ring already on the page keeps its own flags.
	if (!page_has_buffers(page))
		create_empty_buffers(page, 1UL << inode->i_blkbits, b_state);
	return page_buffers(page);
}

// ---- dirtying ----

void __set_page_dirty(struct page *page, struct address_space *mapping, int warn)
{
	unsigned long flags;

	spin_lock_irqsave(&mapping->tree_lock, flags);
	// Tested under tree_lock, as the page may have been truncated meanwhile; a page that left the
	// mapping must not be counted or tagged in its tree.
	if (page->mapping) {
		WARN_ON_ONCE(warn && !PageUptodate(page));
		account_page_dirtied(page, mapping);
		radix_tree_tag_set(&mapping->page_tree, page->index, PAGECACHE_TAG_DIRTY);
	}
	spin_unlock_irqrestore(&mapping->tree_lock, flags);
	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
}

int __set_page_dirty_buffers(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	int newly_dirty;

	if (unlikely(!mapping))
		return !TestSetPageDirty(page);
	// private_lock spans both steps, and the buffers come first. With the page marked first,
	// write-back could find a dirty page with clean buffers, write nothing and lose the change. It
	// also keeps the ring from being attached or freed during the walk.
	spin_lock(&mapping->private_lock);
	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page);
		struct buffer_head *bh = head;

		do {
			set_buffer_dirty(bh);
			bh = bh->b_this_page;
		} while (bh != head);
	}
	newly_dirty = !TestSetPageDirty(page);
	spin_unlock(&mapping->private_lock);
	// Only the caller that turned the page dirty does the accounting, so a page is counted once
	// however many dirty it together.
	if (newly_dirty)
		__set_page_dirty(page, mapping, 1);
	return newly_dirty;
}

void mark_buffer_dirty(struct buffer_head *bh)
{
	// Dirtying a buffer whose contents are not valid would send those contents to the disk.
	WARN_ON_ONCE(!buffer_uptodate(bh));
	trace_block_dirty_buffer(bh);
	// The unlocked test keeps already dirty buffers (the common case) off the cache line; the
	// barrier orders it after the caller's changes to the data.
	if (buffer_dirty(bh)) {
		smp_mb();
		if (buffer_dirty(bh))
			return;
	}
	// Of several callers just one sees the bit change and goes on to the page. Only this buffer
	// becomes dirty; the page's other buffers keep their state, so write-back can send single
	// blocks.
	if (!test_set_buffer_dirty(bh)) {
		struct page *page = bh->b_page;

		if (!TestSetPageDirty(page)) {
			struct address_space *mapping = page_mapping(page);
			if (mapping)
				__set_page_dirty(page, mapping, 0);
		}
	}
}

void touch_buffer(struct buffer_head *bh)
{
	trace_block_touch_buffer(bh);
	mark_page_accessed(bh->b_page);
}

// ---- locking and references ----

void __lock_buffer(struct buffer_head *bh)
{
	wait_on_bit_lock_io(&bh->b_state, BH_Lock, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(struct buffer_head *bh)
{
	// The first barrier keeps the changes made under the lock ahead of its release. The second
	// orders the release before the look for waiters in wake_up_bit; without it a task just going
	// to sleep could be missed and never woken.
	smp_mb__before_atomic();
	clear_bit(BH_Lock, &bh->b_state);
	smp_mb__after_atomic();
	wake_up_bit(&bh->b_state, BH_Lock);
}

void __wait_on_buffer(struct buffer_head *bh)
{
	wait_on_bit_io(&bh->b_state, BH_Lock, TASK_UNINTERRUPTIBLE);
}

void __brelse(struct buffer_head *bh)
{
	// Dropping a count that is already 0 would make it negative, and the buffer would look busy
	// from then on. Such a call is reported and changes nothing.
	if (atomic_read(&bh->b_count)) {
		put_bh(bh);
		return;
	}
	WARN(1, KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}

void __bforget(struct buffer_head *bh)
{
	// The contents are to be forgotten: without the dirty bit no later write starts for them. The
	// buffer then leaves its inode's list under the lock mark_buffer_dirty_inode took to add it,
	// and the caller's reference goes last, since until then it keeps the head alive.
	clear_buffer_dirty(bh);
	if (bh->b_assoc_map) {
		struct address_space *buffer_mapping = bh->b_page->mapping;

		spin_lock(&buffer_mapping->private_lock);
		list_del_init(&bh->b_assoc_buffers);
		bh->b_assoc_map = nullptr;
		spin_unlock(&buffer_mapping->private_lock);
	}
	__brelse(bh);
}

static inline int buffer_busy(struct buffer_head *bh)
{
	// Only zero or non-zero matters: the count and the flag bits are simply merged. A buffer that
	// is referenced, dirty or locked must not be freed.
	return atomic_read(&bh->b_count) |
	       (bh->b_state & ((1UL << BH_Dirty) | (1UL << BH_Lock)));
}

// ---- associated buffers ----

static void __remove_assoc_queue(struct buffer_head *bh)
{
	// The caller holds the private_lock that guards the list. A null b_assoc_map means that the
	// buffer is on no inode's list.
	list_del_init(&bh->b_assoc_buffers);
	WARN_ON(!bh->b_assoc_map);
	// The link to the file's mapping is about to go, so an earlier write failure is recorded there
	// now; afterwards nothing leads from the buffer to the file.
	if (buffer_write_io_error(bh))
		set_bit(AS_EIO, &bh->b_assoc_map->flags);
	bh->b_assoc_map = nullptr;
}

int inode_has_buffers(struct inode *inode) { return !list_empty(&inode->i_data.private_list); }

void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode)
{
	struct address_space *mapping = inode->i_mapping;
	struct address_space *buffer_mapping = bh->b_page->mapping;

	// The buffer is dirtied before b_assoc_map is tested without a lock. fsync_buffers_list works
	// the other way round, clearing b_assoc_map and then reading the dirty bit, so at least one
	// side notices the other and no dirty buffer is left on no list.
	mark_buffer_dirty(bh);
	// The file's mapping remembers the mapping its associated buffers live in, because that one's
	// private_lock guards the file's list. Buffers from two such mappings would put one list under
	// two locks, hence the BUG_ON.
	if (!mapping->private_data) {
		mapping->private_data = buffer_mapping;
	} else {
		BUG_ON(mapping->private_data != buffer_mapping);
	}
	if (!bh->b_assoc_map) {
		spin_lock(&buffer_mapping->private_lock);
		list_move_tail(&bh->b_assoc_buffers, &mapping->private_list);
		bh->b_assoc_map = mapping;
		spin_unlock(&buffer_mapping->private_lock);
	}
}

static int osync_buffers_list(spinlock_t *lock, struct list_head *list)
{
	struct buffer_head *bh;
	struct list_head *p;
	int err = 0;

	// Starts no write; it only waits for those already under way.
	spin_lock(lock);
repeat:
	list_for_each_prev(p, list) {
		bh = list_entry(p, struct buffer_head, b_assoc_buffers);
		if (buffer_locked(bh)) {
			// The reference keeps the head alive while the lock is dropped for the wait. The list
			// may change in that time, which makes the saved position useless, so the walk starts
			// again from the tail.
			get_bh(bh);
			spin_unlock(lock);
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh))
				err = -EIO;
			brelse(bh);
			spin_lock(lock);
			goto repeat;
		}
	}
	spin_unlock(lock);
	return err;
}

static int fsync_buffers_list(spinlock_t *lock, struct list_head *list)
{
	struct buffer_head *bh;
	struct list_head tmp;
	struct address_space *mapping;
	int err = 0, err2;
	struct blk_plug plug;

	INIT_LIST_HEAD(&tmp);
	blk_start_plug(&plug);
	spin_lock(lock);
	// First pass: each buffer leaves the inode's list. Clean and unlocked ones are done; dirty or
	// locked ones go to tmp, and the dirty ones have their write started. Starting all writes
	// before waiting for any lets the device work on them together.
	while (!list_empty(list)) {
		bh = list_entry(list->next, struct buffer_head, b_assoc_buffers);
		mapping = bh->b_assoc_map;
		__remove_assoc_queue(bh);
		// Orders the clearing of b_assoc_map before the read of the dirty bit, matching
		// mark_buffer_dirty_inode, which sets the bit and then tests b_assoc_map.
		smp_mb();
		if (buffer_dirty(bh) || buffer_locked(bh)) {
			list_add(&bh->b_assoc_buffers, &tmp);
			// The buffer keeps its mapping while on tmp, so that the second pass can return it
			// there and drop_buffers still knows to detach it.
			bh->b_assoc_map = mapping;
			if (buffer_dirty(bh)) {
				// write_dirty_buffer may sleep for the buffer lock, so the spinlock must go; the
				// reference keeps the buffer from being freed meanwhile.
				get_bh(bh);
				spin_unlock(lock);
				write_dirty_buffer(bh, WRITE_SYNC);
				brelse(bh);
				spin_lock(lock);
			}
		}
	}
	// The lock is released before the plug ends, as that hands the collected requests to the
	// device.
	spin_unlock(lock);
	blk_finish_plug(&plug);
	spin_lock(lock);
	while (!list_empty(&tmp)) {
		// list_add put each buffer at the front, so taking them from the back waits in the order
		// in which the writes were started.
		bh = list_entry(tmp.prev, struct buffer_head, b_assoc_buffers);
		get_bh(bh);
		mapping = bh->b_assoc_map;
		__remove_assoc_queue(bh);
		smp_mb();
		// Dirtied again since its write started: it returns to the file's list, so that the next
		// sync finds it.
		if (buffer_dirty(bh)) {
			list_add(&bh->b_assoc_buffers, &mapping->private_list);
			bh->b_assoc_map = mapping;
		}
		spin_unlock(lock);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
		brelse(bh);
		spin_lock(lock);
	}
	spin_unlock(lock);
	// Buffers put back on the list may meanwhile be under a write started by someone else, so
	// those are waited for too. An error from the pass above takes precedence over one found here.
	err2 = osync_buffers_list(lock, list);
	return err ? err : err2;
}

int sync_mapping_buffers(struct address_space *mapping)
{
	struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;

	// Without private_data no buffer was ever associated, and there would be no lock to take.
	if (!buffer_mapping || list_empty(&mapping->private_list))
		return 0;
	return fsync_buffers_list(&buffer_mapping->private_lock, &mapping->private_list);
}

void invalidate_inode_buffers(struct inode *inode)
{
	if (inode_has_buffers(inode)) {
		struct address_space *mapping = &inode->i_data;
		struct list_head *list = &mapping->private_list;
		struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;

		spin_lock(&buffer_mapping->private_lock);
		// Detaches dirty buffers too. They stay dirty in their own mapping, so their writes are
		// not cancelled; only an fsync of this inode no longer covers them.
		while (!list_empty(list))
			__remove_assoc_queue(
				list_entry(list->next, struct buffer_head, b_assoc_buffers));
		spin_unlock(&buffer_mapping->private_lock);
	}
}

int remove_inode_buffers(struct inode *inode)
{
	int ret = 1;

	if (inode_has_buffers(inode)) {
		struct address_space *mapping = &inode->i_data;
		struct list_head *list = &mapping->private_list;
		struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;

		spin_lock(&buffer_mapping->private_lock);
		// Returns 1 when the list ends up empty, 0 at the first dirty buffer. Clean ones met
		// before it are already detached by then and stay so.
		while (!list_empty(list)) {
			struct buffer_head *bh =
				list_entry(list->next, struct buffer_head, b_assoc_buffers);
			if (buffer_dirty(bh)) {
				ret = 0;
				break;
			}
			__remove_assoc_queue(bh);
		}
		spin_unlock(&buffer_mapping->private_lock);
	}
	return ret;
}

// ---- releasing and invalidating ----

static int drop_buffers(struct page *page, struct buffer_head **buffers_to_free)
{
	struct buffer_head *head = page_buffers(page);
	struct buffer_head *bh = head;

	// All buffers are checked before any is changed, because a page loses its ring whole or not at
	// all. Write errors are recorded on the way even if a later buffer turns out busy.
	do {
		if (buffer_write_io_error(bh) && page->mapping)
			set_bit(AS_EIO, &page->mapping->flags);
		if (buffer_busy(bh))
			return 0;
		bh = bh->b_this_page;
	} while (bh != head);

	// bh is back at head here. With private_lock held no lookup through the page can take a new
	// reference between the check and the detaching.
	do {
		struct buffer_head *next = bh->b_this_page;

		if (bh->b_assoc_map)
			__remove_assoc_queue(bh);
		bh = next;
	} while (bh != head);
	*buffers_to_free = head;
	__clear_page_buffers(page);
	return 1;
}

int try_to_free_buffers(struct page *page)
{
	struct address_space *const mapping = page->mapping;
	struct buffer_head *buffers_to_free = nullptr;
	int ret = 0;

	BUG_ON(!PageLocked(page));
	if (PageWriteback(page))
		return 0;
	if (mapping == nullptr) {
		ret = drop_buffers(page, &buffers_to_free);
		goto out;
	}
	// __find_get_block_slow takes its reference under this lock, so a buffer found idle cannot
	// become referenced before the ring has left the page.
	spin_lock(&mapping->private_lock);
	ret = drop_buffers(page, &buffers_to_free);
	// A page whose buffers are all clean is clean: a dirty page mark left behind would have
	// the flusher write a page without buffers.
	if (ret && TestClearPageDirty(page))
		account_page_cleaned(page, mapping);
	spin_unlock(&mapping->private_lock);
out:
	// The ring is no longer reachable from the page, so the heads can be freed without the lock.
	// Each successor is read before its head goes.
	if (buffers_to_free) {
		struct buffer_head *bh = buffers_to_free;

		do {
			struct buffer_head *next = bh->b_this_page;
			free_buffer_head(bh);
			bh = next;
		} while (bh != buffers_to_free);
	}
	return ret;
}

static void discard_buffer(struct buffer_head *bh)
{
	unsigned long b_state, b_state_old;

	// Taking the buffer lock waits for I/O under way, which still needs the device and the
	// mapping.
	lock_buffer(bh);
	clear_buffer_dirty(bh);
	bh->b_bdev = nullptr;
	b_state = bh->b_state;
	const unsigned long mask = (1UL << BH_Mapped) | (1UL << BH_New) | (1UL << BH_Req) |
				   (1UL << BH_Delay) | (1UL << BH_Unwritten);
	// Other bits of b_state may change at the same time through atomic operations, so a plain
	// store could undo them. cmpxchg returns the value it found; if that differs, the loop tries
	// again with it, and all five bits go in one step.
	for (;;) {
		b_state_old = cmpxchg(&bh->b_state, b_state, (b_state & ~mask));
		if (b_state_old == b_state)
			break;
		b_state = b_state_old;
	}
	unlock_buffer(bh);
}

static int try_to_release_page(struct page *page, gfp_t gfp)
{
	struct address_space *const mapping = page->mapping;

	BUG_ON(!PageLocked(page));
	if (PageWriteback(page))
		return 0;
	// A file system with a releasepage of its own decides; it may keep private state on the
	// buffers that has to be dealt with first.
	if (mapping && mapping->a_ops->releasepage)
		return mapping->a_ops->releasepage(page, gfp);
	return try_to_free_buffers(page);
}

void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	struct buffer_head *head, *bh, *next;
	unsigned int curr_off = 0;
	unsigned int stop = length + offset;

	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	// The second test catches an overflow: offset plus length wrapping round gives a sum below
	// length.
	BUG_ON(stop > PAGE_SIZE || stop < length);

	head = page_buffers(page);
	bh = head;
	// Only buffers wholly inside the range are discarded. With 1024-byte blocks, offset 1500 and
	// length 2596, the buffers at 0 and 1024 start before the range and stay, while those at 2048
	// and 3072 go.
	do {
		unsigned int next_off = curr_off + bh->b_size;
		next = bh->b_this_page;
		if (next_off > stop)
			return;
		if (offset <= curr_off)
			discard_buffer(bh);
		curr_off = next_off;
		bh = next;
	} while (bh != head);
	// Reached only when no buffer extends past the range, so offset 0 means that the whole page
	// was invalidated and the ring is of no more use. A busy ring simply stays; the result is not
	// needed.
	if (offset == 0)
		try_to_release_page(page, (gfp_t)0);
}

static void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	void (*invalidatepage)(struct page *, unsigned int, unsigned int) =
		page->mapping ? page->mapping->a_ops->invalidatepage : nullptr;

	if (!invalidatepage)
		invalidatepage = block_invalidatepage;
	invalidatepage(page, offset, length);
}

void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
	struct buffer_head *head, *bh;

	*dirty = false;
	*writeback = false;
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	if (PageWriteback(page))
		*writeback = true;
	head = page_buffers(page);
	bh = head;
	do {
		// Single buffers can be written without the page's write-back mark, as write_dirty_buffer
		// does, so a locked buffer counts as write-back as well.
		if (buffer_locked(bh))
			*writeback = true;
		if (buffer_dirty(bh))
			*dirty = true;
		bh = bh->b_this_page;
	} while (bh != head);
}

// ---- the block-device buffer cache ----

static inline void check_irqs_on(void)
{
	BUG_ON(irqs_disabled());
}

static void bh_lru_install(struct buffer_head *bh)
{
	struct buffer_head *evictee = nullptr;
	unsigned long flags;

	check_irqs_on();
	local_irq_save(flags);
	struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
	// Already in front: the table's reference exists and the order is right.
	if (lru->bhs[0] != bh) {
		struct buffer_head *bhs[BH_ENTRIES];
		int in, out = 0;

		get_bh(bh);
		bhs[out++] = bh;
		// Rebuilds the table with bh in front. As if there were four slots: installing C into A B
		// C D gives C A B D and drops C's old reference, as the new slot took one; installing E
		// gives E A B C and D is evicted.
		for (in = 0; in < BH_ENTRIES; in++) {
			struct buffer_head *bh2 = lru->bhs[in];

			if (bh2 == bh) {
				__brelse(bh2);
			} else {
				if (out >= BH_ENTRIES) {
					// bh plus the 16 old entries make at most one too many, so there cannot be a
					// second evictee.
					BUG_ON(evictee != nullptr);
					evictee = bh2;
				} else {
					bhs[out++] = bh2;
				}
			}
		}
		while (out < BH_ENTRIES)
			bhs[out++] = nullptr;
		memcpy(lru->bhs, bhs, sizeof(bhs));
	}
	local_irq_restore(flags);
	if (evictee)
		__brelse(evictee);
}

static struct buffer_head *lookup_bh_lru(struct block_device *bdev, u64 block, unsigned size)
{
	struct buffer_head *ret = nullptr;
	unsigned long flags;

	check_irqs_on();
	local_irq_save(flags);
	struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
	for (unsigned i = 0; i < BH_ENTRIES; i++) {
		struct buffer_head *bh = lru->bhs[i];

		// All three must match: the same block number names different bytes on another device or
		// with another block size.
		if (bh && bh->b_blocknr == block && bh->b_bdev == bdev && bh->b_size == size) {
			if (i) {
				// Moves the entries before it down by one and puts the hit in front, so that
				// entries not used for long drift to the end, where bh_lru_install evicts.
				while (i) {
					lru->bhs[i] = lru->bhs[i - 1];
					i--;
				}
				lru->bhs[0] = bh;
			}
			// Taken with interrupts still off: invalidate_bh_lru cannot run on this CPU between
			// the match and this reference and drop the table's own.
			get_bh(bh);
			ret = bh;
			break;
		}
	}
	local_irq_restore(flags);
	return ret;
}

int bh_lru_slot(struct buffer_head *bh)
{
	unsigned long flags;
	// -1 if the buffer is in no slot of the running CPU's table. The task may move to another CPU
	// straight after, so the answer is only a snapshot.
	int slot = -1;

	local_irq_save(flags);
	struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
	for (int i = 0; i < BH_ENTRIES; i++)
		if (lru->bhs[i] == bh)
			slot = i;
	local_irq_restore(flags);
	return slot;
}

static struct buffer_head *__find_get_block_slow(struct block_device *bdev, u64 block)
{
	struct inode *bd_inode = bdev->bd_inode;
	struct address_space *bd_mapping = bd_inode->i_mapping;
	struct buffer_head *ret = nullptr;
	struct buffer_head *head, *bh;
	struct page *page;
	int all_mapped = 1;

	// Device pages are indexed by the device's own block size. With 4096-byte pages and i_blkbits
	// 10 the shift is 2, so block 11 is in page 2, as its fourth buffer.
	u64 index = block >> (PAGE_SHIFT - bd_inode->i_blkbits);
	// Where unsigned long has 32 bits the index may not fit, and cutting it off would find a wrong
	// page.
	if (index > ULONG_MAX)
		return nullptr;
	page = find_get_page(bd_mapping, (unsigned long)index);
	if (!page)
		return nullptr;
	mark_page_accessed(page);
	// Keeps try_to_free_buffers from dropping the ring between finding the buffer and taking a
	// reference on it.
	spin_lock(&bd_mapping->private_lock);
	if (!page_has_buffers(page))
		goto out_unlock;
	head = page_buffers(page);
	bh = head;
	do {
		// An unmapped buffer's block number means nothing yet. One of them also explains a miss,
		// so the message below is kept for rings that are mapped throughout.
		if (!buffer_mapped(bh))
			all_mapped = 0;
		else if (bh->b_blocknr == block) {
			ret = bh;
			get_bh(bh);
			goto out_unlock;
		}
		bh = bh->b_this_page;
	} while (bh != head);
	// Every buffer mapped and none is the block: the page's buffers are of another size or the
	// device's page was filled wrongly.
	if (all_mapped) {
		char b[BDEVNAME_SIZE];

		printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n",
		       (unsigned long long)block, (unsigned long long)head->b_blocknr);
		printk("b_state=0x%08lx, b_size=%zu\n", head->b_state, head->b_size);
		printk("device %s blocksize: %d\n", bdevname(bdev, b), 1 << bd_inode->i_blkbits);
	}
out_unlock:
	spin_unlock(&bd_mapping->private_lock);
	put_page(page);
	return ret;
}

struct buffer_head *__find_get_block(struct block_device *bdev, u64 block, unsigned size)
{
	struct buffer_head *bh = lookup_bh_lru(bdev, block, size);

	if (bh == nullptr) {
		// The page cache is searched only after the CPU's table missed; what it finds goes into
		// the table for the next lookup. On either way the buffer comes back with a reference the
		// caller must drop.
		bh = __find_get_block_slow(bdev, block);
		if (bh)
			bh_lru_install(bh);
	} else {
		// The slow path marks the page itself. Without this a buffer always found in the table
		// would leave its page looking unused to reclaim.
		touch_buffer(bh);
	}
	return bh;
}

// The device's last block in units of size, all ones for a device without a size.
static u64 blkdev_max_block(struct block_device *bdev, unsigned size)
{
	u64 retval = ~0ULL;
	loff_t sz = i_size_read(bdev->bd_inode);

	if (sz) {
		unsigned sizebits = (unsigned)ilog2(size);
		retval = (u64)sz >> sizebits;
	}
	return retval;
}

static u64 init_page_buffers(struct page *page, struct block_device *bdev, u64 block, int size)
{
	struct buffer_head *head = page_buffers(page);
	struct buffer_head *bh = head;
	int uptodate = PageUptodate(page);
	u64 end_block = blkdev_max_block(bdev, (unsigned)size);

	do {
		// A buffer already mapped keeps its state; only the block number goes on counting. So a
		// later call on the same ring can still map blocks that a grown device has gained.
		if (!buffer_mapped(bh)) {
			init_buffer(bh, nullptr, nullptr);
			bh->b_bdev = bdev;
			bh->b_blocknr = block;
			if (uptodate)
				set_buffer_uptodate(bh);
			// end_block is the number of whole blocks, so the last valid one is end_block - 1. A
			// device of 10240 bytes with 4096-byte blocks gives 2: blocks 0 and 1 are mapped,
			// block 2 is not.
			if (block < end_block)
				set_buffer_mapped(bh);
		}
		block++;
		bh = bh->b_this_page;
	} while (bh != head);
	return end_block;
}

static void link_dev_buffers(struct page *page, struct buffer_head *head)
{
	struct buffer_head *bh = head, *tail;

	do {
		tail = bh;
		bh = bh->b_this_page;
	} while (bh);
	tail->b_this_page = head;
	attach_page_buffers(page, head);
}

// 1: the page holds buffers of this size for the block; 0: out of memory (retry); -ENXIO: the
// block lies beyond the device.
static int grow_dev_page(struct block_device *bdev, u64 block, unsigned long index, int size,
			 int sizebits, gfp_t gfp)
{
	struct inode *inode = bdev->bd_inode;
	struct page *page;
	struct buffer_head *bh;
	u64 end_block;
	int ret = 0;
	// Without __GFP_FS, reclaim for this page does not call back into file systems, whose locks
	// the caller may hold.
	gfp_t gfp_mask = (mapping_gfp_mask(inode->i_mapping) & ~__GFP_FS) | gfp | __GFP_NOFAIL;

	page = find_or_create_page(inode->i_mapping, index, gfp_mask);
	if (!page)
		return ret;
	BUG_ON(!PageLocked(page));
	if (page_has_buffers(page)) {
		bh = page_buffers(page);
		if (bh->b_size == (size_t)size) {
			end_block = init_page_buffers(page, bdev,
						      (u64)index << sizebits, size);
			goto done;
		}
		// The page's ring has another block size and must go first. If a buffer is busy, 0 is
		// returned as for a lack of memory, and __getblk_slow tries again.
		if (!try_to_free_buffers(page))
			goto failed;
	}
	bh = alloc_page_buffers(page, (unsigned long)size, 0);
	if (!bh)
		goto failed;
	// Linking and filling in happen in one hold of private_lock, so __find_get_block_slow never
	// sees a ring without its block numbers.
	spin_lock(&inode->i_mapping->private_lock);
	link_dev_buffers(page, bh);
	end_block = init_page_buffers(page, bdev, (u64)index << sizebits, size);
	spin_unlock(&inode->i_mapping->private_lock);
done:
	// The ring stays on the page even when the wanted block lies past the end, since earlier
	// blocks of the page may be valid.
	ret = (block < end_block) ? 1 : -ENXIO;
failed:
	unlock_page(page);
	put_page(page);
	return ret;
}

static int grow_buffers(struct block_device *bdev, u64 block, int size, gfp_t gfp)
{
	int sizebits = -1;

	// Finds log2 of the blocks per page. For size 1024 and 4096-byte pages it tries 1024, 2048 and
	// 4096 and stops with sizebits 2, so block 11 belongs to page 11 >> 2 = 2.
	do {
		sizebits++;
	} while ((size << sizebits) < (int)PAGE_SIZE);
	u64 index = block >> sizebits;
	if (unlikely(index != (unsigned long)index)) {
		char b[BDEVNAME_SIZE];

		printk(KERN_ERR "%s: requested out-of-range block %llu for device %s\n", __func__,
		       (unsigned long long)block, bdevname(bdev, b));
		return -EIO;
	}
	return grow_dev_page(bdev, block, (unsigned long)index, size, sizebits, gfp);
}

static struct buffer_head *__getblk_slow(struct block_device *bdev, u64 block, unsigned size,
					 gfp_t gfp)
{
	unsigned lbs = bdev_lbs(bdev);

	// A size that is not a power of two would build rings whose block numbers do not match
	// their offsets: refused like the others.
	if (unlikely(size & (lbs - 1) || (size < 512 || size > PAGE_SIZE) || (size & (size - 1)))) {
		printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
		printk(KERN_ERR "logical block size: %d\n", lbs);
		dump_stack();
		return nullptr;
	}
	// Repeats only while grow_buffers returns 0, that is, while memory is short or an old ring is
	// busy. A negative result, such as a block past the device's end, cannot improve and ends the
	// loop.
	for (;;) {
		struct buffer_head *bh = __find_get_block(bdev, block, size);
		if (bh)
			return bh;
		int ret = grow_buffers(bdev, block, (int)size, gfp);
		if (ret < 0)
			return nullptr;
		if (ret == 0) {
			free_more_memory();
			continue;
		}
		// The page holds the block now. Lookups find device pages by the device's soft
		// block size: a buffer of another size is not found there, and asking again would
		// never end.
		bh = __find_get_block(bdev, block, size);
		return bh;
	}
}

struct buffer_head *__getblk_gfp(struct block_device *bdev, u64 block, unsigned size, gfp_t gfp)
{
	// The buffer returned need not hold valid data: nothing is read here, so the caller must fill
	// it whole or check buffer_uptodate. The result can be null for a refused size or a block
	// beyond the device.
	struct buffer_head *bh = __find_get_block(bdev, block, size);

	cond_resched();
	if (bh == nullptr)
		bh = __getblk_slow(bdev, block, size, gfp);
	return bh;
}

void unmap_underlying_metadata(struct block_device *bdev, u64 block)
{
	struct buffer_head *old_bh;

	cond_resched();
	old_bh = __find_get_block_slow(bdev, block);
	if (old_bh) {
		// A block just given to a file may still have a buffer in the device's cache from its
		// former use, and a late write of that one would overwrite the file's new data. The dirty
		// bit goes first so that no new write starts, then a write under way is waited for.
		clear_buffer_dirty(old_bh);
		wait_on_buffer(old_bh);
		clear_buffer_req(old_bh);
		__brelse(old_bh);
	}
}

static void invalidate_bh_lru(void *)
{
	struct bh_lru *b = this_cpu_ptr(&bh_lrus);

	for (int i = 0; i < BH_ENTRIES; i++) {
		brelse(b->bhs[i]);
		b->bhs[i] = nullptr;
	}
}

static bool has_bh_in_lru(int cpu, void *)
{
	struct bh_lru *b = per_cpu_ptr(&bh_lrus, cpu);

	// Spares CPUs with an empty table the interruption. The table is read from another CPU without
	// a lock, so a buffer installed just after the look is missed.
	for (int i = 0; i < BH_ENTRIES; i++)
		if (b->bhs[i])
			return true;
	return false;
}

void invalidate_bh_lrus(void)
{
	// Table references make buffers busy, and drop_buffers refuses a page with a busy buffer. The
	// 1 makes the call wait until every CPU concerned has emptied its table.
	on_each_cpu_cond(has_bh_in_lru, invalidate_bh_lru, nullptr, 1, GFP_KERNEL);
}

// ---- buffer I/O ----

static DEFINE_RATELIMIT_STATE(buffer_io_error_rs, 5 * HZ, 10);

static void buffer_io_error(struct buffer_head *bh, const char *msg)
{
	char b[BDEVNAME_SIZE];

	// A quiet buffer is tested first, so it does not use up the allowance of 10 messages in 5
	// seconds.
	if (!test_bit(BH_Quiet, &bh->b_state) && ___ratelimit(&buffer_io_error_rs, "buffer_io_error"))
		printk(KERN_ERR "Buffer I/O error on dev %s, logical block %llu%s\n",
		       bdevname(bh->b_bdev, b), (unsigned long long)bh->b_blocknr, msg);
}

static void __end_buffer_read_notouch(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
}

void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
	// Unlocking comes before the reference is dropped: that reference, taken by the submitter, may
	// be the last, and the head could be freed after it.
	__end_buffer_read_notouch(bh, uptodate);
	put_bh(bh);
}

void end_buffer_read_nobh(struct buffer_head *bh, int uptodate)
{
	// No reference is dropped, as none was taken: nobh_write_begin owns these heads and waits for
	// the reads itself.
	__end_buffer_read_notouch(bh, uptodate);
}

void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		buffer_io_error(bh, ", lost sync page write");
		set_buffer_write_io_error(bh);
		// Waiters get no error code; they look at this bit after waking. sync_dirty_buffer and
		// fsync_buffers_list turn a cleared one into -EIO.
		clear_buffer_uptodate(bh);
	}
	unlock_buffer(bh);
	put_bh(bh);
}

void end_buffer_async_read(struct buffer_head *bh, int uptodate)
{
	unsigned long flags;
	struct buffer_head *first, *tmp;
	struct page *page;
	int page_uptodate = 1;

	BUG_ON(!buffer_async_read(bh));
	page = bh->b_page;
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		clear_buffer_uptodate(bh);
		buffer_io_error(bh, ", async page read");
		SetPageError(page);
	}
	first = page_buffers(page);
	local_irq_save(flags);
	// Clearing this buffer's mark and looking for others must be one step. Otherwise two
	// completions ending together could each find the other still marked, and the page would stay
	// locked, or both find none, and it would be unlocked twice.
	bh_uptodate_lock(first);
	clear_buffer_async_read(bh);
	unlock_buffer(bh);
	tmp = bh;
	do {
		if (!buffer_uptodate(tmp))
			page_uptodate = 0;
		if (buffer_async_read(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			goto still_busy;
		}
		tmp = tmp->b_this_page;
	} while (tmp != bh);
	bh_uptodate_unlock(first);
	local_irq_restore(flags);
	// Reached by the last completion only. A failed buffer has cleared its own uptodate bit, but
	// the page error may also come from get_block in block_read_full_page, so both are tested.
	if (page_uptodate && !PageError(page))
		SetPageUptodate(page);
	unlock_page(page);
	return;
still_busy:
	bh_uptodate_unlock(first);
	local_irq_restore(flags);
}

void end_buffer_async_write(struct buffer_head *bh, int uptodate)
{
	unsigned long flags;
	struct buffer_head *first, *tmp;
	struct page *page;

	BUG_ON(!buffer_async_write(bh));
	page = bh->b_page;
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		buffer_io_error(bh, ", lost async page write");
		// The mark on the mapping outlives this page and lets a later sync report the failure. The
		// mapping is null if the page was truncated meanwhile.
		if (page->mapping)
			set_bit(AS_EIO, &page->mapping->flags);
		set_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
		SetPageError(page);
	}
	first = page_buffers(page);
	local_irq_save(flags);
	// As for reads, clearing the mark and looking for others are one step, so exactly one
	// completion ends the page's write-back.
	bh_uptodate_lock(first);
	clear_buffer_async_write(bh);
	unlock_buffer(bh);
	tmp = bh->b_this_page;
	while (tmp != bh) {
		if (buffer_async_write(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			goto still_busy;
		}
		tmp = tmp->b_this_page;
	}
	bh_uptodate_unlock(first);
	local_irq_restore(flags);
	end_page_writeback(page);
	return;
still_busy:
	bh_uptodate_unlock(first);
	local_irq_restore(flags);
}

void mark_buffer_async_read(struct buffer_head *bh)
{
	bh->b_end_io = end_buffer_async_read;
	set_buffer_async_read(bh);
}

void mark_buffer_async_write_endio(struct buffer_head *bh, bh_end_io_t *handler)
{
	bh->b_end_io = handler;
	set_buffer_async_write(bh);
}

void mark_buffer_async_write(struct buffer_head *bh)
{
	mark_buffer_async_write_endio(bh, end_buffer_async_write);
}

static void end_bio_bh_io_sync(struct bio *bio, int err)
{
	struct buffer_head *bh = (struct buffer_head *)bio->bi_private;

	// The completion cannot return a value to the submitter, so the refusal is left on the bio,
	// where _submit_bh looks for it.
	if (err == -EOPNOTSUPP)
		bio_set_flag(bio, BIO_F_EOPNOTSUPP);
	if (unlikely(bio_flagged(bio, BIO_F_QUIET)))
		set_bit(BH_Quiet, &bh->b_state);
	bh->b_end_io(bh, bio_flagged(bio, BIO_F_UPTODATE));
	bio_put(bio);
}

void guard_bio_eod(int rw, struct bio *bio)
{
	u64 maxsector;
	struct bio_vec *bvec = &bio->bi_io_vec[bio->bi_vcnt - 1];
	unsigned truncated_bytes;

	maxsector = (u64)i_size_read(bio->bi_bdev->bd_inode) >> 9;
	// With size 0 there is no end to go by, so the request is left as it is.
	if (!maxsector)
		return;
	// A request starting past the end is left uncut as well; trimming it would leave no bytes.
	if (unlikely(bio->bi_iter.bi_sector >= maxsector))
		return;
	// From here on maxsector is the number of sectors left from the start of the request. On a
	// device of 9 sectors a 4096-byte read at sector 8 has 1 left: truncated_bytes is 4096 - 512 =
	// 3584, the request shrinks to 512 bytes and the other 3584 of the page are zeroed.
	maxsector -= bio->bi_iter.bi_sector;
	if (likely((bio->bi_iter.bi_size >> 9) <= maxsector))
		return;
	truncated_bytes = bio->bi_iter.bi_size - (unsigned)(maxsector << 9);
	bio->bi_iter.bi_size -= truncated_bytes;
	bvec->bv_len -= truncated_bytes;
	// The part past the device's end reads as zeros.
	if (!(rw & (1 << __REQ_WRITE)))
		zero_user(bvec->bv_page, bvec->bv_offset + bvec->bv_len, truncated_bytes);
}

int _submit_bh(int rw, struct buffer_head *bh, unsigned long bio_flags)
{
	struct bio *bio;
	int ret = 0;

	// The caller locks the buffer and sets b_end_io; that function unlocks it when the I/O ends.
	// Delayed and unwritten buffers are refused, because they have no disk contents that could be
	// read or simply overwritten.
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->b_end_io);
	BUG_ON(buffer_delay(bh));
	BUG_ON(buffer_unwritten(bh));

	// A rewrite forgets the failure of an earlier write.
	if (test_set_buffer_req(bh) && (rw & (1 << __REQ_WRITE)))
		clear_buffer_write_io_error(bh);

	bio = bio_alloc(GFP_NOIO, 1);
	// Sectors are 512 bytes: block 10 of 4096 bytes starts at sector 10 * 8 = 80.
	bio->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> 9);
	bio->bi_bdev = bh->b_bdev;
	bio->bi_io_vec[0].bv_page = bh->b_page;
	bio->bi_io_vec[0].bv_len = (unsigned)bh->b_size;
	bio->bi_io_vec[0].bv_offset = (unsigned)bh_offset(bh);
	bio->bi_vcnt = 1;
	bio->bi_iter.bi_size = (unsigned)bh->b_size;
	bio->bi_end_io = end_bio_bh_io_sync;
	bio->bi_private = bh;
	bio->bi_flags |= (unsigned)bio_flags;

	guard_bio_eod(rw, bio);

	if (buffer_meta(bh))
		rw |= 1 << __REQ_META;
	if (buffer_prio(bh))
		rw |= 1 << __REQ_PRIO;
	// The completion drops a reference and may run before submit_bio returns, so this second one
	// keeps the bio readable for the flag test. A refusal is seen here only if the request has
	// completed by then.
	bio_get(bio);
	submit_bio(rw, bio);
	if (bio_flagged(bio, BIO_F_EOPNOTSUPP))
		ret = -EOPNOTSUPP;
	bio_put(bio);
	return ret;
}

int submit_bh(int rw, struct buffer_head *bh) { return _submit_bh(rw, bh, 0); }

void ll_rw_block(int rw, int nr, struct buffer_head *bhs[])
{
	for (int i = 0; i < nr; i++) {
		struct buffer_head *bh = bhs[i];

		// A locked buffer is skipped, not waited for, so it may miss the write the caller wanted.
		// Where the data must reach the disk, write_dirty_buffer is the one to use, as it waits
		// for the lock.
		if (!trylock_buffer(bh))
			continue;
		// Every write form writes: a synchronous write flag must never turn into a read
		// of the buffer, nor a write of a buffer whose data is not valid.
		if (rw & (1 << __REQ_WRITE)) {
			// The dirty bit goes before the write starts, so a change made during the write sets
			// it again and is written later.
			if (test_clear_buffer_dirty(bh)) {
				bh->b_end_io = end_buffer_write_sync;
				get_bh(bh);
				submit_bh(rw, bh);
				continue;
			}
		} else {
			if (!buffer_uptodate(bh)) {
				bh->b_end_io = end_buffer_read_sync;
				get_bh(bh);
				submit_bh(rw, bh);
				continue;
			}
		}
		unlock_buffer(bh);
	}
}

void write_dirty_buffer(struct buffer_head *bh, int rw)
{
	// Waits for earlier I/O on the buffer but not for the write it starts: the lock is released by
	// end_buffer_write_sync, and a caller that needs the result follows with wait_on_buffer.
	lock_buffer(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return;
	}
	bh->b_end_io = end_buffer_write_sync;
	get_bh(bh);
	submit_bh(rw, bh);
}

int __sync_dirty_buffer(struct buffer_head *bh, int rw)
{
	int ret = 0;

	// The completion drops the reference taken below, and the buffer is still read after that, so
	// the caller must hold one of its own.
	WARN_ON(atomic_read(&bh->b_count) < 1);
	lock_buffer(bh);
	if (test_clear_buffer_dirty(bh)) {
		get_bh(bh);
		bh->b_end_io = end_buffer_write_sync;
		ret = submit_bh(rw, bh);
		wait_on_buffer(bh);
		// Success of submit_bh only means that the request went out; whether the write worked
		// shows in the uptodate bit after the wait.
		if (!ret && !buffer_uptodate(bh))
			ret = -EIO;
	} else {
		unlock_buffer(bh);
	}
	return ret;
}

int sync_dirty_buffer(struct buffer_head *bh) { return __sync_dirty_buffer(bh, WRITE_SYNC); }

int bh_submit_read(struct buffer_head *bh)
{
	// Called with the buffer locked and returns with it unlocked in every case: here, or by the
	// read's completion.
	BUG_ON(!buffer_locked(bh));
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	submit_bh(READ, bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return 0;
	return -EIO;
}

int bh_uptodate_or_lock(struct buffer_head *bh)
{
	if (!buffer_uptodate(bh)) {
		lock_buffer(bh);
		// Tested again under the lock, as whoever held it may have read the data in. Returning 0
		// leaves the buffer locked, ready for the caller to read it, for instance with
		// bh_submit_read; returning 1 leaves it unlocked.
		if (!buffer_uptodate(bh))
			return 0;
		unlock_buffer(bh);
	}
	return 1;
}

struct buffer_head *__bread_gfp(struct block_device *bdev, u64 block, unsigned size, gfp_t gfp)
{
	struct buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);

	if (likely(bh) && !buffer_uptodate(bh)) {
		lock_buffer(bh);
		// Another task may have completed the read while this one waited for the lock.
		if (buffer_uptodate(bh)) {
			unlock_buffer(bh);
			return bh;
		}
		// One reference for the completion to drop; the one from __getblk_gfp goes to the caller,
		// or is dropped here if the read fails.
		get_bh(bh);
		bh->b_end_io = end_buffer_read_sync;
		submit_bh(READ, bh);
		wait_on_buffer(bh);
		if (buffer_uptodate(bh))
			return bh;
		brelse(bh);
		return nullptr;
	}
	return bh;
}

void __breadahead(struct block_device *bdev, u64 block, unsigned size)
{
	struct buffer_head *bh = __getblk_gfp(bdev, block, size, __GFP_MOVABLE);

	if (likely(bh)) {
		ll_rw_block(1 << __REQ_RAHEAD, 1, &bh);
		// Nobody waits for the read, so its result is not reported. The read holds a reference of
		// its own until it is done.
		brelse(bh);
	}
}

void write_boundary_block(struct block_device *bdev, u64 bblock, unsigned blocksize)
{
	// Concerns the block after bblock, and only if it is cached already; nothing is read in for
	// it.
	struct buffer_head *bh = __find_get_block(bdev, bblock + 1, blocksize);

	if (bh) {
		if (buffer_dirty(bh))
			ll_rw_block(WRITE, 1, &bh);
		put_bh(bh);
	}
}

// ---- block-mapped page operations ----

int block_read_full_page(struct page *page, get_block_t *get_block)
{
	struct inode *inode = page->mapping->host;
	u64 iblock, lblock;
	struct buffer_head *bh, *head, *arr[MAX_BUF_PER_PAGE];
	unsigned int blocksize, bbits;
	int nr, i;
	int fully_mapped = 1;

	head = create_page_buffers(page, inode, 0);
	blocksize = (unsigned)head->b_size;
	bbits = (unsigned)ilog2(blocksize);

	iblock = (u64)page->index << (PAGE_SHIFT - bbits);
	// Rounded up, so this is the number of blocks in the file: size 5000 with 1024-byte blocks
	// gives 6023 >> 10 = 5, blocks 0 to 4. Blocks from lblock on are not looked up.
	lblock = ((u64)i_size_read(inode) + blocksize - 1) >> bbits;
	bh = head;
	nr = 0;
	i = 0;
	do {
		if (buffer_uptodate(bh))
			continue;
		if (!buffer_mapped(bh)) {
			int err = 0;

			fully_mapped = 0;
			if (iblock < lblock) {
				WARN_ON(bh->b_size != blocksize);
				err = get_block(inode, iblock, bh, 0);
				if (err)
					SetPageError(page);
			}
			// A hole or a block past the end reads as zeros, without I/O. After a get_block error
			// the block is zeroed too but not marked valid, so the page does not become uptodate.
			if (!buffer_mapped(bh)) {
				zero_user(page, i * blocksize, blocksize);
				if (!err)
					set_buffer_uptodate(bh);
				continue;
			}
			// get_block may have read the data itself.
			if (buffer_uptodate(bh))
				continue;
		}
		arr[nr++] = bh;
	} while (i++, iblock++, (bh = bh->b_this_page) != head);

	if (fully_mapped)
		SetPageMappedToDisk(page);

	// Without a read no completion will come to unlock the page, so it is done here.
	if (!nr) {
		if (!PageError(page))
			SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	// All buffers are locked and marked before the first read starts. Otherwise an early
	// completion would find no other marked buffer and unlock the page with reads still to come.
	for (i = 0; i < nr; i++) {
		bh = arr[i];
		lock_buffer(bh);
		mark_buffer_async_read(bh);
	}
	for (i = 0; i < nr; i++) {
		bh = arr[i];
		// Someone else may have read the buffer before its lock was taken here. It is marked
		// already, so its completion is called by hand to keep the page's ending right.
		if (buffer_uptodate(bh))
			end_buffer_async_read(bh, 1);
		else
			submit_bh(READ, bh);
	}
	return 0;
}

void page_zero_new_buffers(struct page *page, unsigned from, unsigned to)
{
	unsigned int block_start, block_end;
	struct buffer_head *head, *bh;

	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	bh = head = page_buffers(page);
	block_start = 0;
	do {
		block_end = block_start + (unsigned)bh->b_size;
		// A new block was just allocated, and the disk still holds whatever was there before. If
		// the write fails, the part of it inside the range is zeroed and dirtied so that the file
		// does not show those old contents.
		if (buffer_new(bh)) {
			if (block_end > from && block_start < to) {
				if (!PageUptodate(page)) {
					unsigned start = max(from, block_start);
					unsigned size = min(to, block_end) - start;

					zero_user(page, start, size);
					set_buffer_uptodate(bh);
				}
				clear_buffer_new(bh);
				mark_buffer_dirty(bh);
			}
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
}

int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block)
{
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
	unsigned to = from + len;
	struct inode *inode = page->mapping->host;
	unsigned block_start, block_end;
	u64 block;
	int err = 0;
	unsigned blocksize, bbits;
	// Two slots are enough: only blocks the write covers in part need reading, and these can only
	// be the first and the last of the range.
	struct buffer_head *bh, *head, *wait[2], **wait_bh = wait;

	BUG_ON(!PageLocked(page));
	BUG_ON(from > PAGE_SIZE);
	BUG_ON(to > PAGE_SIZE);
	BUG_ON(from > to);

	head = create_page_buffers(page, inode, 0);
	blocksize = (unsigned)head->b_size;
	bbits = (unsigned)ilog2(blocksize);
	block = (u64)page->index << (PAGE_SHIFT - bbits);

	// bh equals head both on the first round and at the end; block_start being 0 tells the first
	// round apart.
	for (bh = head, block_start = 0; bh != head || !block_start;
	     block++, block_start = block_end, bh = bh->b_this_page) {
		block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (PageUptodate(page)) {
				if (!buffer_uptodate(bh))
					set_buffer_uptodate(bh);
			}
			continue;
		}
		// Left from an earlier call. It must go, or a failure now would make page_zero_new_buffers
		// treat old data as a fresh block and zero it.
		if (buffer_new(bh))
			clear_buffer_new(bh);
		if (!buffer_mapped(bh)) {
			WARN_ON(bh->b_size != blocksize);
			err = get_block(inode, block, bh, 1);
			if (err)
				break;
			if (buffer_new(bh)) {
				unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
				if (PageUptodate(page)) {
					clear_buffer_new(bh);
					set_buffer_uptodate(bh);
					mark_buffer_dirty(bh);
					continue;
				}
				// Zeros what the write leaves out of the new block, before and after it. With
				// 1024-byte blocks, from 500 and to 1500, block 0 gets 0 to 500 zeroed and the
				// other range, 1500 to 1024, is empty; block 1 gets 1500 to 2048.
				if (block_end > to || block_start < from)
					zero_user_segments(page, to, block_end, block_start, from);
				continue;
			}
		}
		if (PageUptodate(page)) {
			if (!buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
		    (block_start < from || block_end > to)) {
			ll_rw_block(READ, 1, &bh);
			*wait_bh++ = bh;
		}
	}
	// Done even when get_block failed: the reads already started still fill this page and have to
	// end before anything is zeroed.
	while (wait_bh > wait) {
		wait_on_buffer(*--wait_bh);
		if (!buffer_uptodate(*wait_bh))
			err = -EIO;
	}
	if (unlikely(err))
		page_zero_new_buffers(page, from, to);
	return err;
}

static int __block_commit_write(struct inode *, struct page *page, unsigned from, unsigned to)
{
	unsigned block_start, block_end;
	int partial = 0;
	unsigned blocksize;
	struct buffer_head *bh, *head;

	bh = head = page_buffers(page);
	blocksize = (unsigned)bh->b_size;
	block_start = 0;
	do {
		block_end = block_start + blocksize;
		// A block outside the write that is not valid keeps the page from becoming uptodate. With
		// 1024-byte blocks a write of 0 to 1500 validates the first two buffers; the last two may
		// never have been read.
		if (block_end <= from || block_start >= to) {
			if (!buffer_uptodate(bh))
				partial = 1;
		} else {
			// The whole block counts as valid although the write may cover only part of it,
			// because __block_write_begin has read or zeroed the rest.
			set_buffer_uptodate(bh);
			mark_buffer_dirty(bh);
		}
		clear_buffer_new(bh);
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
	if (!partial)
		SetPageUptodate(page);
	return 0;
}

int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		      struct page **pagep, get_block_t *get_block)
{
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	struct page *page;
	int status;

	page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	// On success the page is handed over locked and referenced, and block_write_end's caller
	// releases it. On failure both are undone here and *pagep becomes null.
	status = __block_write_begin(page, pos, len, get_block);
	if (unlikely(status)) {
		unlock_page(page);
		put_page(page);
		page = nullptr;
	}
	*pagep = page;
	return status;
}

int block_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned len,
		    unsigned copied, struct page *page, void *)
{
	struct inode *inode = mapping->host;
	unsigned start = (unsigned)(pos & (PAGE_SIZE - 1));

	if (unlikely(copied < len)) {
		// A short copy into a page that is not up to date would leave stale data in the
		// uncopied part: commit nothing and let the caller repeat the write.
		if (!PageUptodate(page))
			copied = 0;
		page_zero_new_buffers(page, start + copied, start + len);
	}
	__block_commit_write(inode, page, start, start + copied);
	return (int)copied;
}

int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		      unsigned copied, struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	int i_size_changed = 0;

	copied = (unsigned)block_write_end(file, mapping, pos, len, copied, page, fsdata);
	// The size only grows here, and does so under the page lock: write-back taking the page with
	// the old size would zero the new bytes as lying past the end.
	if (pos + copied > inode->i_size) {
		i_size_write(inode, pos + copied);
		i_size_changed = 1;
	}
	unlock_page(page);
	put_page(page);
	// Marked after the page lock goes: the inode's write-out may need the page.
	if (i_size_changed)
		mark_inode_dirty(inode);
	return (int)copied;
}

int block_commit_write(struct page *page, unsigned from, unsigned to)
{
	struct inode *inode = page->mapping->host;

	__block_commit_write(inode, page, from, to);
	return 0;
}

static int cont_expand_zero(struct file *file, struct address_space *mapping, loff_t pos,
			    loff_t *bytes)
{
	struct inode *inode = mapping->host;
	unsigned blocksize = 1U << inode->i_blkbits;
	struct page *page;
	void *fsdata;
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT), curidx;
	unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1)), zerofrom, len;
	int err = 0;

	// Fills whole pages with zeros from *bytes up to the page of pos. The loop itself only rounds
	// *bytes up, so it relies on the file system's write callbacks to move it on; otherwise it
	// would not end.
	while (index > (curidx = (unsigned long)(*bytes >> PAGE_SHIFT))) {
		zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
		// Rounds up to the next block: 1000 with 512-byte blocks becomes 1023 and then 1024.
		// zerofrom keeps the old value, so the zeros still start right behind the existing data.
		if (zerofrom & (blocksize - 1)) {
			*bytes |= (blocksize - 1);
			(*bytes)++;
		}
		len = (unsigned)PAGE_SIZE - zerofrom;
		err = mapping->a_ops->write_begin(file, mapping, (loff_t)curidx << PAGE_SHIFT | zerofrom,
						  len, AOP_FLAG_UNINTERRUPTIBLE, &page, &fsdata);
		if (err)
			return err;
		zero_user(page, zerofrom, len);
		err = mapping->a_ops->write_end(file, mapping, (loff_t)curidx << PAGE_SHIFT | zerofrom,
						len, len, page, fsdata);
		if (err < 0)
			return err;
		// Writing zeros copies nothing from user memory, so a short result would be a broken
		// write_end.
		BUG_ON((unsigned)err != len);
		err = 0;
		balance_dirty_pages_ratelimited(mapping);
		if (unlikely(fatal_signal_pending(current)))
			return -EINTR;
	}
	// The page of pos itself: zeros only from the end of the valid part up to pos, as the caller's
	// write follows there. If pos is not past that end there is no gap.
	if (index == curidx) {
		zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
		if (offset <= zerofrom)
			return 0;
		if (zerofrom & (blocksize - 1)) {
			*bytes |= (blocksize - 1);
			(*bytes)++;
		}
		len = offset - zerofrom;
		err = mapping->a_ops->write_begin(file, mapping, (loff_t)curidx << PAGE_SHIFT | zerofrom,
						  len, AOP_FLAG_UNINTERRUPTIBLE, &page, &fsdata);
		if (err)
			return err;
		zero_user(page, zerofrom, len);
		err = mapping->a_ops->write_end(file, mapping, (loff_t)curidx << PAGE_SHIFT | zerofrom,
						len, len, page, fsdata);
		if (err < 0)
			return err;
		BUG_ON((unsigned)err != len);
		err = 0;
	}
	return err;
}

int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned flags, struct page **pagep, void **, get_block_t *get_block,
		     loff_t *bytes)
{
	struct inode *inode = mapping->host;
	unsigned blocksize = 1U << inode->i_blkbits;
	int err = cont_expand_zero(file, mapping, pos, bytes);

	if (err)
		return err;
	unsigned zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
	if (pos + len > *bytes && zerofrom & (blocksize - 1)) {
		*bytes |= (blocksize - 1);
		(*bytes)++;
	}
	return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}

int generic_cont_expand_simple(struct inode *inode, loff_t size)
{
	struct address_space *mapping = inode->i_mapping;
	struct page *page;
	void *fsdata;
	int err = inode_newsize_ok(inode, size);

	if (err)
		return err;
	// Extends the file by an empty write at the new size: write_begin can fill the gap, as
	// cont_write_begin does, and write_end sees a position past i_size and raises it, as
	// generic_write_end does.
	err = mapping->a_ops->write_begin(nullptr, mapping, size, 0,
					  AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND, &page,
					  &fsdata);
	if (err)
		return err;
	err = mapping->a_ops->write_end(nullptr, mapping, size, 0, 0, page, fsdata);
	BUG_ON(err > 0);
	return err;
}

int __block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vma->vm_file);
	unsigned long end;
	loff_t size;
	int ret;

	lock_page(page);
	size = i_size_read(inode);
	// Between the fault and the page lock the page may have been truncated or the file shortened,
	// so both are checked again under the lock.
	if ((page->mapping != inode->i_mapping) || ((loff_t)page->index << PAGE_SHIFT) > size) {
		ret = -EFAULT;
		goto out_unlock;
	}
	// In the file's last page only the part inside it is prepared: with size 5000, page 1 ends at
	// 8192, so end is 5000 - 4096 = 904.
	if ((((loff_t)page->index + 1) << PAGE_SHIFT) > size)
		end = (unsigned long)(size & ~PAGE_MASK);
	else
		end = PAGE_SIZE;
	ret = __block_write_begin(page, 0, (unsigned)end, get_block);
	if (!ret)
		ret = block_commit_write(page, 0, (unsigned)end);
	if (unlikely(ret < 0))
		goto out_unlock;
	set_page_dirty(page);
	// Lets write-back that needs unchanging contents finish before the mapping can modify the
	// page. On success the page stays locked, which block_page_mkwrite reports as FR_LOCKED.
	wait_for_stable_page(page);
	return 0;
out_unlock:
	unlock_page(page);
	return ret;
}

int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block)
{
	struct super_block *sb = file_inode(vma->vm_file)->i_sb;
	int ret;

	// Taken before the page lock and held across the whole change, so that a freeze of the file
	// system waits for it and a frozen one holds the fault back here.
	__sb_start_write(sb, SB_FREEZE_PAGEFAULT);
	file_update_time(vma->vm_file);
	ret = __block_page_mkwrite(vma, vmf, get_block);
	__sb_end_write(sb, SB_FREEZE_PAGEFAULT);
	if (ret == 0)
		return FR_LOCKED;
	// The page is gone from the file: not an error for the task, which faults again and finds the
	// present state.
	if (ret == -EFAULT)
		return FR_NOPAGE;
	if (ret == -ENOMEM)
		return FR_OOM;
	if (ret == -EAGAIN)
		return FR_RETRY;
	return FR_SIGBUS;
}

// Where truncation at `from` zeroes: its offset in the page, the file block holding it, and the
// bytes from it to that block's end (0 at a block boundary: nothing to zero).
static unsigned truncate_tail(struct inode *inode, loff_t from, unsigned *offset, u64 *iblock)
{
	const unsigned bbits = inode->i_blkbits;
	unsigned rest;

	*offset = (unsigned)(from & (PAGE_SIZE - 1));
	*iblock = ((u64)(from >> PAGE_SHIFT) << (PAGE_SHIFT - bbits)) + (*offset >> bbits);
	// From 5000 with 1024-byte blocks and 4096-byte pages: the offset is 904, the file block 4 + 0
	// = 4, rest is 904, and the 1024 - 904 = 120 bytes up to the block's end are to be zeroed.
	rest = *offset & ((1U << bbits) - 1);
	return rest ? (1U << bbits) - rest : 0;
}

int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	unsigned blocksize = 1U << inode->i_blkbits;
	unsigned offset, length;
	u64 iblock;
	struct page *page;
	struct buffer_head *bh;
	int err;

	length = truncate_tail(inode, from, &offset, &iblock);
	if (!length)
		return 0;
	page = grab_cache_page_write_begin(mapping, (unsigned long)(from >> PAGE_SHIFT), 0);
	err = -ENOMEM;
	if (!page)
		goto out;
	if (!page_has_buffers(page))
		create_empty_buffers(page, blocksize, 0);
	bh = page_buffers(page);
	// Steps to the buffer holding offset: with 1024-byte blocks and offset 2500 it passes 1024 and
	// 2048, two steps, and stops at the third buffer.
	for (unsigned pos = blocksize; offset >= pos; pos += blocksize)
		bh = bh->b_this_page;
	err = 0;
	if (!buffer_mapped(bh)) {
		WARN_ON(bh->b_size != blocksize);
		err = get_block(inode, iblock, bh, 0);
		if (err)
			goto unlock;
		// Still unmapped after a lookup without creation means a hole, which reads as zeros
		// already; err is 0.
		if (!buffer_mapped(bh))
			goto unlock;
	}
	if (PageUptodate(page))
		set_buffer_uptodate(bh);
	// The rest of the block must be valid before the block is dirtied, so it is read first.
	// Delayed and unwritten blocks have nothing on the disk to read.
	if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
		err = -EIO;
		ll_rw_block(READ, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			goto unlock;
	}
	zero_user(page, offset, length);
	mark_buffer_dirty(bh);
	err = 0;
unlock:
	unlock_page(page);
	put_page(page);
out:
	return err;
}

int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
			    struct writeback_control *wbc, bh_end_io_t *handler)
{
	int err;
	u64 block, last_block;
	struct buffer_head *bh, *head;
	unsigned int blocksize, bbits;
	int nr_underway = 0;
	int write_op = (wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE);

	// A dirty page without buffers has to be written whole, so a ring made here starts dirty and
	// uptodate throughout.
	head = create_page_buffers(page, inode, (1 << BH_Dirty) | (1 << BH_Uptodate));
	bh = head;
	blocksize = (unsigned)bh->b_size;
	bbits = (unsigned)ilog2(blocksize);
	block = (u64)page->index << (PAGE_SHIFT - bbits);
	last_block = ((u64)i_size_read(inode) - 1) >> bbits;

	do {
		if (block > last_block) {
			// Past the end of file: the page was dirtied by a mapping and holds only
			// zeros beyond it.
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
		} else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
			WARN_ON(bh->b_size != blocksize);
			err = get_block(inode, block, bh, 1);
			if (err)
				goto recover;
			clear_buffer_delay(bh);
			if (buffer_new(bh)) {
				clear_buffer_new(bh);
				unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
			}
		}
		bh = bh->b_this_page;
		block++;
	} while (bh != head);

	do {
		if (!buffer_mapped(bh))
			continue;
		// A write for data integrity waits for each buffer. Otherwise a busy buffer is left out
		// and the page marked dirty again, so that a later pass writes it.
		if (wbc->sync_mode != WB_SYNC_NONE) {
			lock_buffer(bh);
		} else if (!trylock_buffer(bh)) {
			redirty_page_for_writepage(wbc, page);
			continue;
		}
		if (test_clear_buffer_dirty(bh))
			mark_buffer_async_write_endio(bh, handler);
		else
			unlock_buffer(bh);
	} while ((bh = bh->b_this_page) != head);

	BUG_ON(PageWriteback(page));
	// Set before the first write starts, because a completion may run at once and end the
	// write-back. All buffers are marked by now, so no completion takes itself for the last too
	// early.
	set_page_writeback(page);
	do {
		struct buffer_head *next = bh->b_this_page;
		if (buffer_async_write(bh)) {
			submit_bh(write_op, bh);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(page);
	err = 0;
done:
	// No buffer needed writing, so no completion will end the page's write-back.
	if (nr_underway == 0)
		end_page_writeback(page);
	return err;

recover:
	// A block could not be mapped. Buffers mapped before the failure are still written, since
	// their blocks may be newly allocated and hold old disk contents; the others lose their dirty
	// bit, and the loss is reported through the mapping's error flags.
	bh = head;
	do {
		if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
			lock_buffer(bh);
			mark_buffer_async_write_endio(bh, handler);
		} else {
			clear_buffer_dirty(bh);
		}
	} while ((bh = bh->b_this_page) != head);
	SetPageError(page);
	BUG_ON(PageWriteback(page));
	// Running out of space gets its own flag, so that it can be told apart from an I/O failure
	// later.
	if (err == -ENOSPC)
		set_bit(AS_ENOSPC, &page->mapping->flags);
	else
		set_bit(AS_EIO, &page->mapping->flags);
	set_page_writeback(page);
	do {
		struct buffer_head *next = bh->b_this_page;
		if (buffer_async_write(bh)) {
			clear_buffer_dirty(bh);
			submit_bh(write_op, bh);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(page);
	goto done;
}

int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
	struct inode *const inode = page->mapping->host;
	loff_t i_size = i_size_read(inode);
	// The index of the page holding the end. Size 5000 gives 1 with offset 904: page 0 goes out
	// whole, page 1 is zeroed from 904, page 2 is dropped. Size 8192 gives 2 with offset 0, so
	// page 2 is wholly outside.
	const unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
	unsigned offset;

	if (page->index < end_index)
		return __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
	offset = (unsigned)(i_size & (PAGE_SIZE - 1));
	if (page->index >= end_index + 1 || !offset) {
		// A truncation is racing: the page lies wholly beyond the end.
		do_invalidatepage(page, 0, PAGE_SIZE);
		unlock_page(page);
		return 0;
	}
	// The part past the end may have been written through a mapping: it goes out as zeros.
	zero_user_segment(page, offset, PAGE_SIZE);
	return __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
}

u64 generic_block_bmap(struct address_space *mapping, u64 block, get_block_t *get_block)
{
	struct buffer_head tmp = {};
	struct inode *inode = mapping->host;

	// tmp starts as zeros and the result of get_block is not looked at, so a block it leaves
	// unmapped and untouched comes back as 0.
	tmp.b_size = 1UL << inode->i_blkbits;
	get_block(inode, block, &tmp, 0);
	return tmp.b_blocknr;
}

int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count)
{
	unsigned block_start, block_end, blocksize;
	unsigned to;
	struct buffer_head *bh, *head;
	int ret = 1;

	if (!page_has_buffers(page))
		return 0;
	head = page_buffers(page);
	blocksize = (unsigned)head->b_size;
	to = (unsigned)min_t(unsigned long, PAGE_SIZE - from, count);
	to = (unsigned)from + to;
	// The range touches both the first and the last block, so every block would have to be valid;
	// the partial check then has nothing to offer and 0 is returned. With 1024-byte blocks, from
	// 100 and count 4000, to is cut to 4096, which is above 3072.
	if (from < blocksize && to > PAGE_SIZE - blocksize)
		return 0;
	bh = head;
	block_start = 0;
	do {
		block_end = block_start + blocksize;
		if (block_end > from && block_start < to) {
			if (!buffer_uptodate(bh)) {
				ret = 0;
				break;
			}
			if (block_end >= to)
				break;
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
	return ret;
}

// ---- block-mapped page operations without attached buffers ----

// Makes a chain from nobh_write_begin the page's ring, dirty if the page is.
void attach_nobh_buffers(struct page *page, struct buffer_head *head)
{
	struct buffer_head *bh;

	BUG_ON(!PageLocked(page));
	spin_lock(&page->mapping->private_lock);
	bh = head;
	do {
		if (PageDirty(page))
			set_buffer_dirty(bh);
		// The end of the chain is turned back to head, which makes it a ring and also ends this
		// loop.
		if (!bh->b_this_page)
			bh->b_this_page = head;
		bh = bh->b_this_page;
	} while (bh != head);
	attach_page_buffers(page, head);
	spin_unlock(&page->mapping->private_lock);
}

static void free_buffer_chain(struct buffer_head *head)
{
	while (head) {
		struct buffer_head *bh = head;

		head = head->b_this_page;
		free_buffer_head(bh);
	}
}

int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned blocksize = 1U << blkbits;
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
	unsigned to = from + len;
	unsigned block_start, block_end;
	struct buffer_head *head, *bh;
	struct page *page;
	u64 block;
	int nr_reads = 0, is_mapped_to_disk = 1;
	int ret = 0;

	page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	*fsdata = nullptr;

	// A page that has a ring already takes the ordinary way. *fsdata stays null, which tells
	// nobh_write_end that there is no chain to free.
	if (page_has_buffers(page)) {
		ret = __block_write_begin(page, pos, len, get_block);
		if (unlikely(ret))
			goto out_release;
		return ret;
	}
	// Every block is on the disk and the page holds them all: nothing to map or read. A page
	// left not up to date by a failed read is prepared like any other, or write_end would
	// mark its stale bytes valid.
	if (PageMappedToDisk(page) && PageUptodate(page))
		return 0;

	// Buffers for this call alone: the page keeps none unless the write fails.
	head = alloc_page_buffers(page, blocksize, 0);
	if (!head) {
		ret = -ENOMEM;
		goto out_release;
	}
	block = (u64)page->index << (PAGE_SHIFT - blkbits);
	for (block_start = 0, bh = head; block_start < PAGE_SIZE;
	     block++, block_start = block_end, bh = bh->b_this_page) {
		block_end = block_start + blocksize;
		bh->b_state = 0;
		// Blocks that start before the write's end are allocated, later ones only looked up. With
		// 1024-byte blocks and a write of 1500 to 2500, blocks 0 to 2 may be created and block 3
		// is not.
		ret = get_block(inode, block, bh, block_start < to);
		if (ret)
			goto failed;
		if (!buffer_mapped(bh))
			is_mapped_to_disk = 0;
		if (buffer_new(bh))
			unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
		if (PageUptodate(page)) {
			set_buffer_uptodate(bh);
			continue;
		}
		if (buffer_new(bh) || !buffer_mapped(bh)) {
			// Only this block's bytes outside the write.
			zero_user_segments(page, block_start, min(from, block_end),
					   max(to, block_start), block_end);
			continue;
		}
		if (buffer_uptodate(bh))
			continue;
		// Every mapped block not covered whole is read, even one outside the write, because
		// nobh_write_end marks the entire page valid.
		if (block_start < from || block_end > to) {
			lock_buffer(bh);
			bh->b_end_io = end_buffer_read_nobh;
			submit_bh(READ, bh);
			nr_reads++;
		}
	}
	if (nr_reads) {
		// Only the reads decide: blocks the write covers whole, and new ones, are not up to
		// date yet and need not be.
		for (bh = head; bh; bh = bh->b_this_page) {
			wait_on_buffer(bh);
			if (buffer_req(bh) && !buffer_uptodate(bh))
				ret = -EIO;
		}
		if (ret)
			goto failed;
	}
	if (is_mapped_to_disk)
		SetPageMappedToDisk(page);
	*fsdata = head;
	return 0;

failed:
	BUG_ON(!ret);
	// The page keeps the buffers so that the new blocks' zeros and dirt are not lost.
	attach_nobh_buffers(page, head);
	page_zero_new_buffers(page, from, to);
out_release:
	unlock_page(page);
	put_page(page);
	*pagep = nullptr;
	return ret;
}

int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		   unsigned copied, struct page *page, void *fsdata)
{
	struct inode *inode = page->mapping->host;
	struct buffer_head *head = (struct buffer_head *)fsdata;

	// Either the chain travels in fsdata or the page has a ring, never both.
	BUG_ON(fsdata != nullptr && page_has_buffers(page));
	// A short copy keeps the buffers: the page is committed block by block.
	if (unlikely(copied < len) && head)
		attach_nobh_buffers(page, head);
	if (page_has_buffers(page))
		return generic_write_end(file, mapping, pos, len, copied, page, fsdata);

	// The write was copied whole into a page prepared whole, or it was short but the page was
	// valid from the start, so one mark covers all of it.
	SetPageUptodate(page);
	set_page_dirty(page);
	if (pos + copied > inode->i_size) {
		i_size_write(inode, pos + copied);
		mark_inode_dirty(inode);
	}
	unlock_page(page);
	put_page(page);
	// The heads served just this write and are not on the page; a null chain frees nothing.
	free_buffer_chain(head);
	return (int)copied;
}

int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
	struct inode *const inode = page->mapping->host;
	loff_t i_size = i_size_read(inode);
	const unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
	unsigned offset;
	int ret;

	if (page->index >= end_index) {
		offset = (unsigned)(i_size & (PAGE_SIZE - 1));
		// Wholly beyond the end: a truncation is racing and will drop the page.
		if (page->index >= end_index + 1 || !offset) {
			unlock_page(page);
			return 0;
		}
		zero_user_segment(page, offset, PAGE_SIZE);
	}
	ret = mpage_writepage(page, get_block, wbc);
	// The direct way left the page to the buffer path, which gives it a ring and writes block by
	// block.
	if (ret == -EAGAIN)
		ret = __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
	return ret;
}

int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	struct buffer_head map_bh = {};
	unsigned offset, length;
	struct page *page;
	u64 iblock;
	int err;

	length = truncate_tail(inode, from, &offset, &iblock);
	if (!length)
		return 0;
	page = grab_cache_page_write_begin(mapping, (unsigned long)(from >> PAGE_SHIFT), 0);
	if (!page)
		return -ENOMEM;
	// A page with a ring is left to block_truncate_page. That function finds and locks the page
	// itself, so lock and reference must be given up before the call.
	if (page_has_buffers(page))
		goto has_buffers;

	map_bh.b_size = 1U << inode->i_blkbits;
	err = get_block(inode, iblock, &map_bh, 0);
	if (err || !buffer_mapped(&map_bh)) // an error, or a hole: nothing to zero
		goto unlock;
	if (!PageUptodate(page)) {
		err = mapping->a_ops->readpage(nullptr, page);
		// readpage takes over the page lock and releases it, so on an error only the reference is
		// left to drop.
		if (err) {
			put_page(page);
			return err;
		}
		// The page was unlocked during the read, so its state is checked anew: the read may have
		// failed, and a ring may have been attached to it.
		lock_page(page);
		if (!PageUptodate(page)) {
			err = -EIO;
			goto unlock;
		}
		if (page_has_buffers(page))
			goto has_buffers;
	}
	zero_user(page, offset, length);
	set_page_dirty(page);
	err = 0;
unlock:
	unlock_page(page);
	put_page(page);
	return err;

has_buffers:
	unlock_page(page);
	put_page(page);
	return block_truncate_page(mapping, from, get_block);
}

// ---- start-up ----

static int buffer_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		int cpu = (int)(long)hcpu;
		struct bh_lru *b = &per_cpu(bh_lrus, cpu);

		// The dead CPU no longer runs, so its table can be emptied from here. References left in
		// it would keep those buffers busy and their pages from being freed.
		for (int i = 0; i < BH_ENTRIES; i++) {
			brelse(b->bhs[i]);
			b->bhs[i] = nullptr;
		}
		// Its count moves to a live CPU, because recalc_bh_state adds up the online ones only.
		this_cpu_add(bh_accounting.nr, per_cpu(bh_accounting, cpu).nr);
		per_cpu(bh_accounting, cpu).nr = 0;
	}
	return NOTIFY_OK;
}

void __init buffer_init(void)
{
	unsigned long nrpages;

	// SLAB_PANIC stops the boot if the cache cannot be made, so bh_cachep needs no test later.
	bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
				      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
	// A tenth of the pages usable for buffers, each holding as many heads as fit in a page.
	nrpages = (nr_free_buffer_pages() * 10) / 100;
	// If a head took 104 bytes, 39 would fit into a 4096-byte page, and 100000 usable pages would
	// give a limit of 10000 * 39 = 390000 heads.
	max_buffer_heads = nrpages * (PAGE_SIZE / sizeof(struct buffer_head));
	cpu_notifier(buffer_cpu_notify, 0);
}
