// Passthrough requests over the block fixture's request queue: user buffers pinned or copied by
// the queue's alignment rules with the data of a read coming back either way, the refusals of a
// mapping with nothing left behind (also when the queue takes only part of a buffer), kernel
// buffers (a stack buffer always copied), a request for a chain the queue cannot take, a dying
// queue's answer, a copy undone without an address space, and dirtying pages after a read.
#include "blk_fixture.h"
#include "../mm/user_mm_fixture.h"
#include <norvo/blk-exec.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/completion.h>
#include <norvo/highmem.h>
#include <norvo/page-flags.h>
#include <norvo/workqueue.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>

namespace {

const unsigned long ubase = 0x10000000;

struct exec_wait {
	struct completion done;
	int error;
};

void exec_done(struct request *rq, int error)
{
	struct exec_wait *w = (struct exec_wait *)rq->end_io_data;

	w->error = error;
	complete(&w->done);
}

// Fills the data of the first held request with bytes counting from seed and ends it.
void end_held_with_data(struct blk_fix *f, unsigned char seed)
{
	struct request *rq;
	struct req_iterator iter;
	struct bio_vec bv;
	unsigned int n = 0;

	spin_lock_irq(f->q->queue_lock);
	rq = list_first_entry(&f->held, struct request, queuelist);
	list_del_init(&rq->queuelist);
	rq_for_each_segment(bv, rq, iter) {
		unsigned char *p = (unsigned char *)kmap_atomic(bv.bv_page) + bv.bv_offset;

		for (unsigned int i = 0; i < bv.bv_len; i++)
			p[i] = (unsigned char)(seed + n++);
		kunmap_atomic(p);
	}
	__blk_end_request_all(rq, 0);
	spin_unlock_irq(f->q->queue_lock);
}

bool user_counts_from(unsigned long addr, unsigned int len, unsigned char seed)
{
	for (unsigned int i = 0; i < len; i++) {
		unsigned char c;

		if (copy_from_user(&c, (const void __user *)(addr + i), 1) ||
		    c != (unsigned char)(seed + i))
			return false;
	}
	return true;
}

// The task's I/O context comes with its first request and stays: made before a snapshot.
void warm_io_context(struct blk_fix *f)
{
	// A scheduler keeps its queues for a task's reads and for its writes once it has seen
	// one of each: cfq's stay until the disk's queue goes.
	static const int dirs[] = { READ, WRITE };

	for (int rw : dirs) {
		struct request *rq = blk_get_request(f->q, rw, GFP_KERNEL);

		if (!IS_ERR(rq))
			blk_put_request(rq);
	}
}

} // namespace

// Aligned to the queue's mask (511) and of a length without pad bits: pinned in place; else
// copied, the request marked as a copy. A read's data reaches the user buffer either way.
static void map_user_pins_or_copies(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned long offset;
		unsigned int len, pad_mask;
		bool copied;
	} cases[] = {
		{ "page aligned", 0, 4096, 0, false },
		{ "a multiple of 512", 512, 4096, 0, false },
		{ "an odd address", 1, 4096, 0, true },
		{ "a length with pad bits", 0, 4095, 3, true },
		{ "two pages from the middle of one", 2048, 8192, 0, false },
	};
	KTEST_MEM_SNAPSHOT(before);

	for (const auto &c : cases) {
		struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
		struct exec_wait w;
		struct mm_struct *mm;
		struct request *rq;
		struct bio *bio;

		KTEST_ASSERT(t, f);
		f->hold = true;
		f->q->dma_pad_mask = c.pad_mask;
		warm_io_context(f);
		ktest_mem_take(&before);
		mm = user_mm_enter();
		KTEST_ASSERT(t, mm);
		KTEST_ASSERT(t, anon_mmap(ubase, 4 * PAGE_SIZE, RW, PRIV) == (long)ubase);

		rq = blk_get_request(f->q, READ, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(rq));
		blk_rq_set_block_pc(rq);
		KTEST_EXPECT_EQ(t, blk_rq_map_user(f->q, rq, NULL, (void __user *)(ubase + c.offset),
						   c.len, GFP_KERNEL), 0);
		bio = rq->bio;
		KTEST_EXPECT_EQ(t, blk_rq_bytes(rq), c.len);
		KTEST_EXPECT_EQ(t, !!(rq->cmd_flags & REQ_COPY_USER), c.copied);
		// High user pages reach a queue that cannot address them through a bounce copy.
		struct bio *mapped = bio_flagged(bio, BIO_F_BOUNCED) ? (struct bio *)bio->bi_private
								     : bio;
		KTEST_EXPECT_EQ(t, bio_flagged(mapped, BIO_F_USER_MAPPED), !c.copied);

		init_completion(&w.done);
		rq->end_io_data = &w;
		blk_execute_rq_nowait(f->q, NULL, rq, 0, exec_done);
		KTEST_EXPECT_EQ(t, blk_fix_nheld(f), 1);
		end_held_with_data(f, (unsigned char)c.offset + 3);
		wait_for_completion(&w.done);
		KTEST_EXPECT_EQ(t, w.error, 0);
		KTEST_EXPECT_EQ(t, blk_rq_unmap_user(bio), 0);
		blk_put_request(rq);
		if (!user_counts_from(ubase + c.offset, c.len, (unsigned char)c.offset + 3))
			ktest_fail(t, __FILE__, __LINE__, "%s: the read's data is not in the user buffer", c.what);
		user_mm_leave(mm);
		KTEST_EXPECT_MEM_RESTORED(t, &before);
		blk_fix_destroy(f);
	}
}

// What a mapping refuses, and that a refused mapping keeps nothing: not the pages pinned or
// allocated, not the bio, also when the queue took only the first part of the buffer.
static void map_user_refusals(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct mm_struct *mm;
	struct request *rq;

	KTEST_ASSERT(t, f);
	warm_io_context(f);
	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(ubase, 4 * PAGE_SIZE, RW, PRIV) == (long)ubase);
	rq = blk_get_request(f->q, WRITE, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);

	struct iovec holed[3] = { { (void __user *)ubase, 512 },
				  { (void __user *)(ubase + 512), 0 },
				  { (void __user *)(ubase + 1024), 512 } };
	struct iov_iter it;
	iov_iter_init(&it, WRITE, holed, 3, 1024);
	KTEST_EXPECT_EQ(t, blk_rq_map_user_iov(f->q, rq, NULL, &it, GFP_KERNEL), -EINVAL);
	iov_iter_init(&it, WRITE, holed, 1, 0);
	KTEST_EXPECT_EQ(t, blk_rq_map_user_iov(f->q, rq, NULL, &it, GFP_KERNEL), -EINVAL);
	// Past the mapping: pinning faults, and so does the copy of a misaligned buffer.
	KTEST_EXPECT_EQ(t, blk_rq_map_user(f->q, rq, NULL, (void __user *)(ubase + 3 * PAGE_SIZE),
					   2 * PAGE_SIZE, GFP_KERNEL), -EFAULT);
	KTEST_EXPECT_EQ(t, blk_rq_map_user(f->q, rq, NULL, (void __user *)(ubase + 3 * PAGE_SIZE + 1),
					   2 * PAGE_SIZE, GFP_KERNEL), -EFAULT);
	// A queue that takes 4 KiB per request: 8 KiB, pinned or copied, is refused whole.
	blk_queue_max_hw_sectors(f->q, 8);
	KTEST_EXPECT_EQ(t, blk_rq_map_user(f->q, rq, NULL, (void __user *)ubase, 2 * PAGE_SIZE,
					   GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, blk_rq_map_user(f->q, rq, NULL, (void __user *)(ubase + 1),
					   2 * PAGE_SIZE, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT(t, !rq->bio);
	blk_put_request(rq);
	user_mm_leave(mm);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	blk_fix_destroy(f);
}

// Caller-supplied pages: a copy into them, too few of them refused, and a null mapping that
// neither copies back nor frees what the caller owns.
static void map_user_into_given_pages(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct page *pages[2] = { alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL) };
	struct rq_map_data md = { pages, 0, 2, 0, 0, 0 };
	struct mm_struct *mm;
	struct request *rq;
	struct bio *bio;

	KTEST_ASSERT(t, f && pages[0] && pages[1]);
	warm_io_context(f);
	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(ubase, 4 * PAGE_SIZE, RW, PRIV) == (long)ubase);
	KTEST_ASSERT(t, put_user_u32(ubase + PAGE_SIZE, 0x5a5a5a5a) == 0);

	// A write copies the user's data into the caller's pages, aligned or not.
	rq = blk_get_request(f->q, WRITE, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);
	KTEST_ASSERT(t, blk_rq_map_user(f->q, rq, &md, (void __user *)ubase, 2 * PAGE_SIZE,
					GFP_KERNEL) == 0);
	bio = rq->bio;
	KTEST_EXPECT(t, rq->cmd_flags & REQ_COPY_USER);
	KTEST_EXPECT(t, bio->bi_io_vec[1].bv_page == pages[1]);
	KTEST_EXPECT_EQ(t, *(u32 *)page_address(pages[1]), 0x5a5a5a5aU);
	KTEST_EXPECT_EQ(t, blk_execute_rq(f->q, NULL, rq, 0), 0);
	KTEST_EXPECT_EQ(t, blk_rq_unmap_user(bio), 0);

	// Three pages' worth from two given pages.
	KTEST_EXPECT_EQ(t, blk_rq_map_user(f->q, rq, &md, (void __user *)ubase, 3 * PAGE_SIZE,
					   GFP_KERNEL), -ENOMEM);
	blk_put_request(rq);

	// A null mapping of a read: nothing comes back into user memory.
	md.null_mapped = 1;
	rq = blk_get_request(f->q, READ, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);
	memset(page_address(pages[1]), 0xee, 4);
	KTEST_ASSERT(t, blk_rq_map_user(f->q, rq, &md, (void __user *)ubase, 2 * PAGE_SIZE,
					GFP_KERNEL) == 0);
	bio = rq->bio;
	KTEST_EXPECT(t, bio_flagged(bio, BIO_F_NULL_MAPPED));
	KTEST_EXPECT_EQ(t, blk_execute_rq(f->q, NULL, rq, 0), 0);
	KTEST_EXPECT_EQ(t, blk_rq_unmap_user(bio), 0);
	blk_put_request(rq);
	KTEST_EXPECT_EQ(t, get_user_u32(ubase + PAGE_SIZE), 0x5a5a5a5aU);
	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, page_count(pages[0]), 1);
	KTEST_EXPECT_EQ(t, page_count(pages[1]), 1);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	__free_page(pages[0]);
	__free_page(pages[1]);
	blk_fix_destroy(f);
}

// A copy of a read undone by a thread without an address space frees its pages and copies
// nothing.
static void uncopy_without_address_space(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct mm_struct *mm;
	struct request *rq;
	struct bio *bio;

	KTEST_ASSERT(t, f);
	warm_io_context(f);
	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(ubase, PAGE_SIZE, RW, PRIV) == (long)ubase);
	rq = blk_get_request(f->q, READ, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);
	KTEST_ASSERT(t, blk_rq_map_user(f->q, rq, NULL, (void __user *)(ubase + 3), 100,
					GFP_KERNEL) == 0);
	bio = rq->bio;
	KTEST_EXPECT(t, rq->cmd_flags & REQ_COPY_USER);
	KTEST_EXPECT_EQ(t, blk_execute_rq(f->q, NULL, rq, 1), 0);
	user_mm_leave(mm);
	KTEST_EXPECT(t, !current->mm);
	KTEST_EXPECT_EQ(t, blk_rq_unmap_user(bio), 0);
	blk_put_request(rq);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	blk_fix_destroy(f);
}

// Kernel buffers: one on the stack is always copied (and a read's data comes back into it);
// an aligned heap buffer is mapped; bad lengths are refused.
static void map_kern_buffers(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	unsigned char stack_buf[512] __attribute__((aligned(512)));
	void *heap = kmalloc(1024, GFP_KERNEL);
	struct exec_wait w;
	struct request *rq;
	bool same = true;

	KTEST_ASSERT(t, f && heap);
	f->hold = true;
	rq = blk_get_request(f->q, READ, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);
	KTEST_EXPECT_EQ(t, blk_rq_map_kern(f->q, rq, NULL, 512, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, blk_rq_map_kern(f->q, rq, stack_buf, 0, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, blk_rq_map_kern(f->q, rq, heap, (queue_max_hw_sectors(f->q) << 9) + 512,
					   GFP_KERNEL), -EINVAL);
	memset(stack_buf, 0, sizeof(stack_buf));
	KTEST_ASSERT(t, blk_rq_map_kern(f->q, rq, stack_buf, sizeof(stack_buf), GFP_KERNEL) == 0);
	KTEST_EXPECT(t, rq->cmd_flags & REQ_COPY_USER);
	init_completion(&w.done);
	rq->end_io_data = &w;
	blk_execute_rq_nowait(f->q, NULL, rq, 0, exec_done);
	end_held_with_data(f, 9);
	wait_for_completion(&w.done);
	blk_put_request(rq);
	for (unsigned int i = 0; i < sizeof(stack_buf); i++)
		same &= stack_buf[i] == (unsigned char)(9 + i);
	KTEST_EXPECT(t, same);

	f->hold = false;
	rq = blk_get_request(f->q, WRITE, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);
	KTEST_ASSERT(t, blk_rq_map_kern(f->q, rq, heap, 1024, GFP_KERNEL) == 0);
	KTEST_EXPECT(t, !(rq->cmd_flags & REQ_COPY_USER));
	KTEST_EXPECT(t, rq->bio->bi_rw & REQ_WRITE);
	KTEST_EXPECT_EQ(t, blk_execute_rq(f->q, NULL, rq, 0), 0);
	blk_put_request(rq);
	kfree(heap);
	blk_fix_destroy(f);
}

// A chain of bios larger than the queue takes is refused; the bios stay the caller's and the
// request goes without them.
static void make_request_refuses_chain(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct bio *a, *b;
	struct request *rq;

	KTEST_ASSERT(t, f);
	blk_queue_max_hw_sectors(f->q, 8);
	a = blk_fix_bio(f, &f->bdev, 0, 1, 4096, NULL);
	b = blk_fix_bio(f, &f->bdev, 8, 1, 4096, NULL);
	KTEST_ASSERT(t, a && b);
	a->bi_next = b;
	rq = blk_make_request(f->q, a, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, PTR_ERR(rq), -EINVAL);
	KTEST_EXPECT(t, a->bi_next == b);
	// One of them fits.
	a->bi_next = NULL;
	rq = blk_make_request(f->q, a, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	KTEST_EXPECT_EQ(t, rq->cmd_type, REQ_TYPE_BLOCK_PC);
	KTEST_EXPECT_EQ(t, blk_rq_bytes(rq), 4096U);
	KTEST_EXPECT_EQ(t, blk_execute_rq(f->q, NULL, rq, 0), 0);
	blk_put_request(rq);
	// a ended with the request (the fixture's end frees it); b never went anywhere.
	__free_page(b->bi_io_vec[0].bv_page);
	bio_put(b);
	blk_fix_destroy(f);
}

// A dying queue ends the command at once: -ENXIO in its result, -EIO for the waiter; and a
// driver's failure with a result reads as -EIO too.
static void execute_results(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct request *rq;

	KTEST_ASSERT(t, f);
	rq = blk_get_request(f->q, READ, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);
	rq->cmd[0] = 0x00;
	rq->cmd_len = 6;
	KTEST_EXPECT_EQ(t, blk_execute_rq(f->q, NULL, rq, 0), 0);
	KTEST_EXPECT(t, !rq->sense && !rq->sense_len);
	blk_put_request(rq);

	rq = blk_get_request(f->q, READ, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);
	blk_set_queue_dying(f->q);
	KTEST_EXPECT_EQ(t, blk_execute_rq(f->q, NULL, rq, 1), -EIO);
	KTEST_EXPECT_EQ(t, rq->errors, -ENXIO);
	KTEST_EXPECT(t, rq->cmd_flags & REQ_QUIET);
	KTEST_EXPECT_EQ(t, f->nlog, 1);
	blk_put_request(rq);
	blk_fix_destroy(f);
}

// Pages already dirty are released at once (and the bio with them); a clean one is dirtied by
// the work item, which then releases it.
static void check_pages_dirty(struct ktest *t)
{
	static const bool kinds[] = { true, false };

	for (bool dirty : kinds) {
		struct page *page = alloc_page(GFP_KERNEL);
		struct bio *bio = bio_kmalloc(GFP_KERNEL, 1);

		KTEST_ASSERT(t, page && bio);
		get_page(page);
		if (dirty)
			SetPageDirty(page);
		bio->bi_io_vec[0] = { page, (unsigned int)PAGE_SIZE, 0 };
		bio->bi_vcnt = 1;
		bio->bi_iter.bi_size = PAGE_SIZE;
		bio_check_pages_dirty(bio);
		if (!dirty)
			flush_scheduled_work();
		KTEST_EXPECT_EQ(t, page_count(page), 1);
		KTEST_EXPECT(t, PageDirty(page));
		ClearPageDirty(page);
		__free_page(page);
	}
}

KTEST_SUITE(block_exec, KTEST_CASE(map_user_pins_or_copies), KTEST_CASE(map_user_refusals),
	    KTEST_CASE(map_user_into_given_pages),
	    KTEST_CASE(uncopy_without_address_space), KTEST_CASE(map_kern_buffers),
	    KTEST_CASE(make_request_refuses_chain), KTEST_CASE(execute_results),
	    KTEST_CASE(check_pages_dirty));
