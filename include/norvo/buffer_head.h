// The buffer head: one file-system block inside a page-cache page, the answer of a block-mapping
// callback, and the unit of buffer I/O.
//
// A page with buffers has PG_private set, holds one extra reference for its ring, and its private
// word points to the first buffer (offset 0); the ring runs in increasing offset order. The page's
// mapping->private_lock guards attaching and detaching against lookups; the page lock guards ring
// creation and removal; BH_Lock serialises I/O on one buffer.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/atomic.h>
#include <norvo/bitops.h>
#include <norvo/fs.h>
#include <norvo/mm.h>
#include <norvo/page-flags.h>
#include <norvo/sched.h>

struct page;
struct block_device;
struct address_space;
struct buffer_head;
struct bio;
struct writeback_control;
struct vm_area_struct;
struct vm_fault;

// Completion callback: it gets the buffer and a flag that is non-zero when the transfer succeeded.
// The result must be taken from that argument, since BH_Uptodate may still show the state from
// before the transfer.
typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

// These are bit numbers for the bit operations on b_state, not masks. BH_Dirty is 1, so its mask
// is 1UL << 1 = 2; passing the enumerator itself as a mask would select BH_Uptodate instead.
enum bh_state_bits {
	BH_Uptodate,
	BH_Dirty,
	BH_Lock,
	BH_Req,
	// No accessor is generated for this bit, so its users have to name BH_Uptodate_Lock in the raw
	// bit operations.
	BH_Uptodate_Lock,
	BH_Mapped,
	BH_New,
	BH_Async_Read,
	BH_Async_Write,
	BH_Delay,
	BH_Boundary,
	BH_Write_EIO,
	BH_Unwritten,
	BH_Quiet,
	BH_Meta,
	BH_Prio,
	BH_Defer_Completion,
	// Not a flag but the first number free for a file system's own bits, currently 17. A new
	// common flag belongs above it, which moves the private ones up; together they must fit in the
	// unsigned long b_state.
	BH_PrivateStart,
};

// Upper bound for arrays with one entry per buffer, as 512 bytes is the smallest block. A
// 4096-byte page gives 8; with 1024-byte blocks only 4 of those are used.
#define MAX_BUF_PER_PAGE (PAGE_SIZE / 512)

struct buffer_head {
	// Flags are changed with atomic bit operations because different holders update different bits
	// at the same time. A plain store to the whole word could lose another CPU's update, so it is
	// only fit for a buffer nobody else can reach yet.
	unsigned long b_state;
	struct buffer_head *b_this_page; // the ring of the page; a chain ending in none while built
	struct page *b_page;
	// The byte position on the device is b_blocknr * b_size: block 10 of 4096 bytes starts at byte
	// 40960, which is 512-byte sector 80. Changing b_size alone therefore moves the buffer to
	// another place on disk.
	u64 b_blocknr; // in units of b_size; all ones until mapped
	size_t b_size;
	char *b_data; // the offset within the page for a high-memory page
	struct block_device *b_bdev;
	bh_end_io_t *b_end_io;
	void *b_private;
	struct list_head b_assoc_buffers; // on b_assoc_map's private_list, else self-linked
	struct address_space *b_assoc_map;
	// Users holding the buffer. Reaching zero frees nothing by itself, since put_bh only
	// decrements.
	atomic_t b_count;
};

// The block-mapping callback: maps file block iblock of inode into bh (b_size comes in set to the
// bytes wanted and may shrink); an unmapped buffer after success is a hole.
typedef int(get_block_t)(struct inode *inode, u64 iblock, struct buffer_head *bh, int create);

// Generates set_buffer_x, clear_buffer_x and buffer_x for one flag. The bit name and the function
// suffix are separate arguments because they can differ: (Lock, locked) tests BH_Lock in
// buffer_locked. The test is only a snapshot, so a decision that must be made by a single caller
// needs the test_set or test_clear form.
#define BUFFER_FNS(bit, name)                                                                      \
	static inline void set_buffer_##name(struct buffer_head *bh)                               \
	{                                                                                          \
		set_bit(BH_##bit, &bh->b_state);                                                   \
	}                                                                                          \
	static inline void clear_buffer_##name(struct buffer_head *bh)                             \
	{                                                                                          \
		clear_bit(BH_##bit, &bh->b_state);                                                 \
	}                                                                                          \
	static inline int buffer_##name(const struct buffer_head *bh)                              \
	{                                                                                          \
		return test_bit(BH_##bit, &bh->b_state);                                           \
	}
// Both return the old value of the bit in one atomic step. If two CPUs call
// test_clear_buffer_dirty on a dirty buffer, just one sees non-zero and takes on the write; a
// separate test and clear would let both through.
#define TAS_BUFFER_FNS(bit, name)                                                                  \
	static inline int test_set_buffer_##name(struct buffer_head *bh)                           \
	{                                                                                          \
		return test_and_set_bit(BH_##bit, &bh->b_state);                                   \
	}                                                                                          \
	static inline int test_clear_buffer_##name(struct buffer_head *bh)                         \
	{                                                                                          \
		return test_and_clear_bit(BH_##bit, &bh->b_state);                                 \
	}

// These accessors touch b_state and nothing else. set_buffer_dirty, for example, leaves the page
// and its mapping unaware of the change, which is why mark_buffer_dirty exists beside it.
BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Quiet, quiet)
BUFFER_FNS(Meta, meta)
BUFFER_FNS(Prio, prio)
BUFFER_FNS(Defer_Completion, defer_completion)

static inline bool page_has_buffers(const struct page *page) { return PagePrivate(page); }
// Casts the private word without looking at PG_private, so the caller checks page_has_buffers
// first and holds the page lock or private_lock, or else the ring could be detached while it is
// being walked.
static inline struct buffer_head *page_buffers(const struct page *page)
{
	return (struct buffer_head *)page_private(page);
}
static inline unsigned long bh_offset(const struct buffer_head *bh)
{
	// Pages are aligned to their size, so the low bits of an address are the offset: with
	// 4096-byte pages an address ending in 0x2400 gives 0x400. For a high-memory page b_data is
	// already below PAGE_SIZE and the mask leaves it unchanged.
	return (unsigned long)bh->b_data & (PAGE_SIZE - 1);
}

// The caller must already have something that keeps the buffer alive, such as a reference or the
// lock it was found under; the increment cannot revive a buffer being freed.
static inline void get_bh(struct buffer_head *bh) { atomic_inc(&bh->b_count); }
static inline void put_bh(struct buffer_head *bh)
{
	// atomic_dec implies no ordering. The barrier makes this CPU's earlier accesses to the buffer
	// complete before the count drops; otherwise another CPU could see zero and free the buffer
	// while they are still under way.
	smp_mb__before_atomic();
	atomic_dec(&bh->b_count);
}

// The usual way for a mapping callback to report one block. The mapped bit is set before the
// fields are filled and without a barrier, so the caller must keep others from reading the mapping
// meanwhile. Other flags, such as BH_New, are left alone and have to be set separately.
static inline void map_bh(struct buffer_head *bh, struct super_block *sb, u64 block)
{
	set_buffer_mapped(bh);
	bh->b_bdev = (struct block_device *)sb->s_bdev;
	bh->b_blocknr = block;
	// Overwrites the requested length with one block. A callback asked for 32768 bytes that found
	// eight contiguous 4096-byte blocks must store the larger b_size after this call, not before
	// it.
	bh->b_size = sb->s_blocksize;
}

extern "C" {
extern int buffer_heads_over_limit;
extern unsigned long max_buffer_heads;

// Allocation and rings.
struct buffer_head *alloc_buffer_head(gfp_t gfp);
void free_buffer_head(struct buffer_head *bh);
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry);
void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state);
struct buffer_head *create_page_buffers(struct page *page, struct inode *inode,
					unsigned int b_state);
void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset);
void init_buffer(struct buffer_head *bh, bh_end_io_t *end_io, void *priv);
int try_to_free_buffers(struct page *page);
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
int __set_page_dirty_buffers(struct page *page);
void __set_page_dirty(struct page *page, struct address_space *mapping, int warn);
void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback);

// The block-device buffer cache.
struct buffer_head *__find_get_block(struct block_device *bdev, u64 block, unsigned size);
struct buffer_head *__getblk_gfp(struct block_device *bdev, u64 block, unsigned size, gfp_t gfp);
void unmap_underlying_metadata(struct block_device *bdev, u64 block);
void invalidate_bh_lrus(void);
// Whether this CPU's table of recent buffers holds bh, and at which slot (-1: not there).
int bh_lru_slot(struct buffer_head *bh);

// References, dirtying and locking.
void __brelse(struct buffer_head *bh);
void __bforget(struct buffer_head *bh);
void mark_buffer_dirty(struct buffer_head *bh);
void __lock_buffer(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
void __wait_on_buffer(struct buffer_head *bh);
void touch_buffer(struct buffer_head *bh);

// Buffer I/O (rw: request flags, bit 0 for a write).
int submit_bh(int rw, struct buffer_head *bh);
int _submit_bh(int rw, struct buffer_head *bh, unsigned long bio_flags);
void guard_bio_eod(int rw, struct bio *bio);
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
void end_buffer_read_nobh(struct buffer_head *bh, int uptodate);
void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
void end_buffer_async_read(struct buffer_head *bh, int uptodate);
void end_buffer_async_write(struct buffer_head *bh, int uptodate);
void mark_buffer_async_read(struct buffer_head *bh);
void mark_buffer_async_write(struct buffer_head *bh);
void mark_buffer_async_write_endio(struct buffer_head *bh, bh_end_io_t *handler);
// Returns nothing, so a caller that needs the outcome waits for each buffer and then looks at its
// state.
void ll_rw_block(int rw, int nr, struct buffer_head *bhs[]);
void write_dirty_buffer(struct buffer_head *bh, int rw);
int __sync_dirty_buffer(struct buffer_head *bh, int rw);
int sync_dirty_buffer(struct buffer_head *bh);
int bh_submit_read(struct buffer_head *bh);
int bh_uptodate_or_lock(struct buffer_head *bh);
struct buffer_head *__bread_gfp(struct block_device *bdev, u64 block, unsigned size, gfp_t gfp);
void __breadahead(struct block_device *bdev, u64 block, unsigned size);
void write_boundary_block(struct block_device *bdev, u64 bblock, unsigned blocksize);

// Associated buffers of an inode, written by its fsync.
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
int sync_mapping_buffers(struct address_space *mapping);
int inode_has_buffers(struct inode *inode);
void invalidate_inode_buffers(struct inode *inode);
int remove_inode_buffers(struct inode *inode);

// Block-mapped page operations.
int block_read_full_page(struct page *page, get_block_t *get_block);
int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block);
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		      struct page **pagep, get_block_t *get_block);
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		    unsigned copied, struct page *page, void *fsdata);
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		      unsigned copied, struct page *page, void *fsdata);
int block_commit_write(struct page *page, unsigned from, unsigned to);
void page_zero_new_buffers(struct page *page, unsigned from, unsigned to);
int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block,
		     loff_t *bytes);
int generic_cont_expand_simple(struct inode *inode, loff_t size);
// A parameter of function type is adjusted to a pointer, so get_block_t get_block here and
// get_block_t *get_block elsewhere accept the same argument.
int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block);
int __block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block);
int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);
int block_write_full_page(struct page *page, get_block_t *get_block,
			  struct writeback_control *wbc);
int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
			    struct writeback_control *wbc, bh_end_io_t *handler);
u64 generic_block_bmap(struct address_space *mapping, u64 block, get_block_t *get_block);
int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count);

// The same without buffers attached to the data pages: a page keeps buffers only after a failed
// or short write (or when it had them already).
int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata, get_block_t *get_block);
int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		   unsigned copied, struct page *page, void *fsdata);
int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);
void attach_nobh_buffers(struct page *page, struct buffer_head *head);

// Multi-page I/O.
int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
		    get_block_t get_block);
int mpage_readpage(struct page *page, get_block_t get_block);
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc,
		     get_block_t get_block);
int mpage_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);

void buffer_init(void);
}

static inline void brelse(struct buffer_head *bh)
{
	// Lets error paths release the result of a lookup that found nothing without a test of their
	// own; __brelse is reached only with a real buffer.
	if (bh)
		__brelse(bh);
}
static inline void bforget(struct buffer_head *bh)
{
	if (bh)
		__bforget(bh);
}
static inline void wait_on_buffer(struct buffer_head *bh)
{
	// May schedule even when the buffer turns out to be unlocked, so this must not be called with
	// a spinlock held or from an interrupt.
	cond_resched();
	// Waiting does not take the lock: someone else may have locked the buffer again by the time
	// this returns. Callers after a read check buffer_uptodate, as the end of I/O does not mean
	// success.
	if (buffer_locked(bh))
		__wait_on_buffer(bh);
}
static inline int trylock_buffer(struct buffer_head *bh)
{
	// The old bit is inverted: 0 before means the lock is now ours and gives 1, while 1 before
	// gives 0 and changes nothing. No owner is recorded, so the lock can be released from another
	// context, such as I/O completion.
	return !test_and_set_bit(BH_Lock, &bh->b_state);
}
static inline void lock_buffer(struct buffer_head *bh)
{
	cond_resched();
	// The uncontended case costs one atomic operation; only a failed attempt goes to the sleeping
	// path.
	if (!trylock_buffer(bh))
		__lock_buffer(bh);
}
static inline struct buffer_head *__getblk(struct block_device *bdev, u64 block, unsigned size)
{
	// __GFP_MOVABLE allows the backing page to come from movable memory. A caller that pins the
	// buffer for a long time should pass its own flags to __getblk_gfp, because a pinned page
	// cannot be migrated.
	return __getblk_gfp(bdev, block, size, __GFP_MOVABLE);
}
static inline struct buffer_head *__bread(struct block_device *bdev, u64 block, unsigned size)
{
	return __bread_gfp(bdev, block, size, __GFP_MOVABLE);
}
