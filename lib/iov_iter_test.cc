// Iterators over memory segments: every data operation on user, kernel-vector and page-vector
// cursors, with the cursor checked after each step at segment boundaries (ends of segments,
// empty segments), partial copies at a fault in user memory, advancing, the queries, page
// pinning, duplication, import of a user's vector, and the checksumming copies.
//
// User segments lie in the edge fixture: a mapped page whose next page is not mapped. The thread
// runs with a limit at the fixture's edge, so iov_iter_init makes user cursors (the kernel limit
// would make kernel-vector ones).
#include <norvo/ktest.h>
#include <norvo/uio.h>
#include <norvo/errno.h>
#include <norvo/highmem.h>
#include <norvo/uaccess.h>
#include <norvo/slab.h>
#include <norvo/ktest_mem.h>
#include <norvo/checksum.h>
#include <norvo/swap.h>
#include <asm/uaccess_edge.h>
#include "../mm/user_mm_fixture.h"

// Where a cursor is: segment index into the caller's array, offset, segments left, count.
struct cursor_state {
	unsigned long seg;
	size_t offset;
	unsigned long nr_segs;
	size_t count;
};

static bool cursor_is(const struct iov_iter *i, const void *base, size_t seg_size,
		      const struct cursor_state &want)
{
	const void *cur = (i->type & ITER_BVEC) ? (const void *)i->bvec : (const void *)i->iov;

	return cur == (const char *)base + want.seg * seg_size && i->iov_offset == want.offset &&
	       i->nr_segs == want.nr_segs && i->count == want.count;
}

static void expect_cursor(struct ktest *t, int line, const struct iov_iter *i, const void *base,
			  size_t seg_size, const struct cursor_state &want)
{
	t->checks++;
	if (!cursor_is(i, base, seg_size, want)) {
		const void *cur = (i->type & ITER_BVEC) ? (const void *)i->bvec : (const void *)i->iov;
		ktest_fail(t, __FILE__, line,
			   "cursor at seg %ld offset %zu nr_segs %lu count %zu, want %lu %zu %lu %zu",
			   (long)(((const char *)cur - (const char *)base) / (long)seg_size),
			   i->iov_offset, i->nr_segs, i->count, want.seg, want.offset, want.nr_segs,
			   want.count);
	}
}

static void fill(char *p, size_t n, int seed)
{
	for (size_t k = 0; k < n; k++)
		p[k] = (char)(seed + k * 7);
}

// One step of a table: an operation on the cursor with its result and the cursor after it.
enum iter_op { OP_TO, OP_FROM, OP_ZERO, OP_ADVANCE };

struct iter_step {
	enum iter_op op;
	size_t bytes;
	size_t result;
	struct cursor_state after;
};

// The kernel-vector and page-vector tables run over segments of 5, 0, 7, 0, 0, 4 bytes.
static const size_t seg_sizes[] = { 5, 0, 7, 0, 0, 4 };
enum { TOTAL = 16 };

static const struct iter_step boundary_steps[] = {
	{ OP_TO, 0, 0, { 0, 0, 6, 16 } },          // nothing asked: nothing moves
	{ OP_TO, 5, 5, { 1, 0, 5, 11 } },          // exactly the first segment: the empty one next is not passed
	{ OP_FROM, 3, 3, { 2, 3, 4, 8 } },         // passes the empty segment
	{ OP_ADVANCE, 4, 4, { 3, 0, 3, 4 } },      // to the end of a segment
	{ OP_ZERO, 1, 1, { 5, 1, 1, 3 } },         // passes two empty segments
	{ OP_TO, 10, 3, { 6, 0, 0, 0 } },          // clamped to count: the cursor leaves the array
	{ OP_FROM, 1, 0, { 6, 0, 0, 0 } },         // count 0: nothing
};

// Runs the boundary table on a cursor over the segments, keeping a model of the segment bytes.
static void run_boundary_steps(struct ktest *t, struct iov_iter *i, const void *base,
			       size_t seg_size, char *const seg_mem[], int line)
{
	char model[TOTAL], buf[TOTAL], got[TOTAL];
	size_t pos = 0;
	int step = 0;

	for (unsigned int s = 0, at = 0; s < ARRAY_SIZE(seg_sizes); at += seg_sizes[s++])
		memcpy(model + at, seg_mem[s], seg_sizes[s]);

	for (const struct iter_step &st : boundary_steps) {
		size_t r = 0;

		fill(buf, sizeof(buf), 100 + step);
		switch (st.op) {
		case OP_TO:
			r = copy_to_iter(buf, st.bytes, i);
			memcpy(model + pos, buf, r);
			break;
		case OP_FROM:
			memset(got, 0, sizeof(got));
			r = copy_from_iter(got, st.bytes, i);
			KTEST_EXPECT_MEMEQ(t, got, model + pos, r);
			break;
		case OP_ZERO:
			r = iov_iter_zero(st.bytes, i);
			memset(model + pos, 0, r);
			break;
		case OP_ADVANCE:
			iov_iter_advance(i, st.bytes);
			r = st.bytes;
			break;
		}
		pos += r;
		if (r != st.result)
			ktest_fail(t, __FILE__, line, "step %d: %zu bytes, want %zu", step, r, st.result);
		expect_cursor(t, line, i, base, seg_size, st.after);
		step++;
	}
	// The segments hold what the model says.
	for (unsigned int s = 0, at = 0; s < ARRAY_SIZE(seg_sizes); at += seg_sizes[s++])
		KTEST_EXPECT_MEMEQ(t, seg_mem[s], model + at, seg_sizes[s]);
}

static void kvec_boundaries(struct ktest *t)
{
	static char mem[TOTAL];
	struct kvec vec[ARRAY_SIZE(seg_sizes)];
	char *seg_mem[ARRAY_SIZE(seg_sizes)];
	struct iov_iter i;

	fill(mem, sizeof(mem), 1);
	for (unsigned int s = 0, at = 0; s < ARRAY_SIZE(seg_sizes); at += seg_sizes[s++]) {
		vec[s] = { mem + at, seg_sizes[s] };
		seg_mem[s] = mem + at;
	}
	iov_iter_kvec(&i, ITER_KVEC | READ, vec, ARRAY_SIZE(vec), TOTAL);
	KTEST_EXPECT_EQ(t, i.type, ITER_KVEC | READ);
	run_boundary_steps(t, &i, vec, sizeof(vec[0]), seg_mem, __LINE__);
}

// The page-vector segments sit at the end of one page or straddle a page boundary, so the copies
// map one page at a time.
static void bvec_boundaries(struct ktest *t)
{
	static const unsigned int offsets[] = { 4094, 0, 4200, 10, 20, 100 };
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	struct bio_vec vec[ARRAY_SIZE(seg_sizes)];
	char *seg_mem[ARRAY_SIZE(seg_sizes)];
	struct iov_iter i;
	char *base;

	KTEST_ASSERT(t, pages != NULL);
	base = (char *)page_address(pages);
	fill(base, 8192, 3);
	for (unsigned int s = 0; s < ARRAY_SIZE(seg_sizes); s++) {
		vec[s] = { pages, (unsigned int)seg_sizes[s], offsets[s] };
		seg_mem[s] = base + offsets[s];
	}
	iov_iter_bvec(&i, ITER_BVEC | WRITE, vec, ARRAY_SIZE(vec), TOTAL);
	run_boundary_steps(t, &i, vec, sizeof(vec[0]), seg_mem, __LINE__);
	__free_pages(pages, 1);

	// A fragment of a high page, reachable only through temporary mappings.
	struct page *high = alloc_page(GFP_HIGHUSER);
	char out[8];
	KTEST_ASSERT(t, high != NULL);
	struct bio_vec hv = { high, 8, 4000 };
	iov_iter_bvec(&i, ITER_BVEC | WRITE, &hv, 1, 8);
	KTEST_EXPECT_EQ(t, copy_to_iter("abcdefgh", 8, &i), 8U);
	iov_iter_bvec(&i, ITER_BVEC | READ, &hv, 1, 8);
	KTEST_EXPECT_EQ(t, copy_from_iter(out, 8, &i), 8U);
	KTEST_EXPECT_MEMEQ(t, out, "abcdefgh", 8);
	__free_page(high);
}

// User segments in the edge fixture.
struct user_fixture {
	struct uaccess_edge e;
	mm_segment_t old_fs;
};

static bool user_fixture_enter(struct user_fixture *f)
{
	if (!uaccess_edge_map(&f->e))
		return false;
	f->old_fs = get_fs();
	set_fs(MAKE_MM_SEG((unsigned long)f->e.edge));
	return true;
}

static void user_fixture_leave(struct user_fixture *f)
{
	set_fs(f->old_fs);
	uaccess_edge_unmap(&f->e);
}

// Three user segments: 100 bytes, an empty one, then 100 bytes of which the last 40 lie on the
// unmapped page. Copies stop at the fault with the cursor there.
static void user_copies_stop_at_fault(struct ktest *t)
{
	struct user_fixture f;
	struct iovec vec[3];
	struct iov_iter i;
	// 8-byte aligned like the segments, so that every copy is the string move, which counts a
	// fault to the byte whatever the processor (a misaligned block of 64 bytes or more may take
	// the unrolled copy, which counts whole blocks).
	alignas(8) static char buf[200], back[200];

	KTEST_ASSERT(t, user_fixture_enter(&f));
	char *u0 = f.e.edge - 1000, *u2 = f.e.edge - 60;
	vec[0] = { ktest_user_ptr(u0), 100 };
	vec[1] = { ktest_user_ptr(f.e.edge - 500), 0 };
	vec[2] = { ktest_user_ptr(u2), 100 };

	iov_iter_init(&i, READ, vec, 3, 200);
	KTEST_EXPECT_EQ(t, i.type, ITER_IOVEC | READ);
	fill(buf, sizeof(buf), 9);
	KTEST_EXPECT_EQ(t, copy_to_iter(buf, 200, &i), 160U);
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 2, 60, 1, 40 });
	KTEST_EXPECT_MEMEQ(t, u0, buf, 100);
	KTEST_EXPECT_MEMEQ(t, u2, buf + 100, 60);
	// Nothing more can be copied: the cursor stays at the fault.
	KTEST_EXPECT_EQ(t, copy_to_iter(buf, 10, &i), 0U);
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 2, 60, 1, 40 });

	// copy_from_iter returns the same count and zero-fills the rest of the faulting piece.
	iov_iter_init(&i, WRITE, vec, 3, 200);
	memset(back, 0x5a, sizeof(back));
	KTEST_EXPECT_EQ(t, copy_from_iter(back, 200, &i), 160U);
	KTEST_EXPECT_MEMEQ(t, back, buf, 160);
	KTEST_EXPECT(t, !memchr_inv(back + 160, 0, 40));
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 2, 60, 1, 40 });

	// The non-temporal copy moves 64-byte blocks and counts a faulting block as not copied: the
	// count is what it reports, with everything after it zero.
	iov_iter_init(&i, WRITE, vec, 3, 200);
	memset(back, 0x5a, sizeof(back));
	size_t r = copy_from_iter_nocache(back, 200, &i);
	KTEST_EXPECT(t, r >= 100 && r <= 160);
	KTEST_EXPECT_MEMEQ(t, back, buf, r);
	KTEST_EXPECT(t, !memchr_inv(back + r, 0, 200 - r));
	KTEST_EXPECT_EQ(t, i.count, 200 - r);

	iov_iter_init(&i, READ, vec, 3, 200);
	KTEST_EXPECT_EQ(t, iov_iter_zero(200, &i), 160U);
	KTEST_EXPECT(t, !memchr_inv(u0, 0, 100) && !memchr_inv(u2, 0, 60));
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 2, 60, 1, 40 });

	// A copy ending exactly at the end of the first segment leaves the empty one next.
	iov_iter_init(&i, READ, vec, 3, 200);
	KTEST_EXPECT_EQ(t, copy_to_iter(buf, 100, &i), 100U);
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 1, 0, 2, 100 });
	KTEST_EXPECT_EQ(t, copy_to_iter(buf, 10, &i), 10U);
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 2, 10, 1, 90 });
	user_fixture_leave(&f);
}

// One user segment, the usual read or write of one buffer: a request the segment holds moves
// the cursor within it, one that ends it moves past it, and one that runs into the unmapped page
// stops at the fault, with the faulting rest zero-filled on the way in. A request larger than
// the cursor's count (a pipe offers a whole page to a short write) moves only the count.
static void one_user_segment(struct ktest *t)
{
	struct user_fixture f;
	struct iovec vec[1];
	struct iov_iter i;
	alignas(8) static char buf[100], back[100];
	static const struct {
		size_t start, len; // where the segment starts before the edge, and the request
		size_t count;      // the cursor's count over the 100-byte segment
		size_t done, seg, off, nr_segs;
	} cases[] = {
		{ 1000, 30, 100, 30, 0, 30, 1 },   // inside the segment
		{ 1000, 100, 100, 100, 1, 0, 0 },  // ends it exactly
		{ 60, 100, 100, 60, 0, 60, 1 },    // the last 40 bytes lie on the unmapped page
		{ 60, 50, 100, 50, 0, 50, 1 },     // stops short of the unmapped page
		{ 0, 8, 100, 0, 0, 0, 1 },         // wholly unmapped
		{ 1000, 4096, 30, 30, 0, 30, 1 },  // cut to the count, inside the segment
		{ 1000, 4096, 100, 100, 1, 0, 0 }, // cut to the count, which ends the segment
		{ 60, 4096, 100, 60, 0, 60, 1 },   // cut to the count, then stopped at the fault
		{ 1000, 8, 0, 0, 0, 0, 1 },        // nothing left to move
	};

	KTEST_ASSERT(t, user_fixture_enter(&f));
	fill(buf, sizeof(buf), 3);
	for (const auto &c : cases) {
		char *u = f.e.edge - c.start;
		size_t want = min(c.len, c.count);

		vec[0] = { ktest_user_ptr(u), 100 };
		iov_iter_init(&i, READ, vec, 1, c.count);
		KTEST_EXPECT_EQ(t, copy_to_iter(buf, c.len, &i), c.done);
		expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { c.seg, c.off, c.nr_segs, c.count - c.done });
		KTEST_EXPECT_MEMEQ(t, u, buf, c.done);

		iov_iter_init(&i, WRITE, vec, 1, c.count);
		memset(back, 0x5a, sizeof(back));
		KTEST_EXPECT_EQ(t, copy_from_iter(back, c.len, &i), c.done);
		expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { c.seg, c.off, c.nr_segs, c.count - c.done });
		KTEST_EXPECT_MEMEQ(t, back, buf, c.done);
		KTEST_EXPECT(t, !memchr_inv(back + c.done, 0, want - c.done));
		KTEST_EXPECT(t, !memchr_inv(back + want, 0x5a, sizeof(back) - want));
	}
	user_fixture_leave(&f);
}

// The atomic copy into a page does not zero what it could not copy and does not move the cursor.
// The faulting segment is shorter than 64 bytes: larger misaligned blocks take the unrolled copy
// on processors that ask for it (Intel family 6, as QEMU shows itself to several CPUs), which
// counts the whole 64-byte block a fault lands in as not copied.
static void user_copy_into_page_atomic(struct ktest *t)
{
	struct user_fixture f;
	struct iovec vec[2];
	struct iov_iter i;
	struct page *page = alloc_page(GFP_KERNEL);
	char *kp;

	KTEST_ASSERT(t, page != NULL);
	kp = (char *)page_address(page);
	memset(kp, 0x77, PAGE_SIZE);
	KTEST_ASSERT(t, user_fixture_enter(&f));
	fill(f.e.edge - 300, 300, 4);
	vec[0] = { ktest_user_ptr(f.e.edge - 300), 250 };
	vec[1] = { ktest_user_ptr(f.e.edge - 50), 60 };
	iov_iter_init(&i, WRITE, vec, 2, 310);
	KTEST_EXPECT_EQ(t, iov_iter_copy_from_user_atomic(page, &i, 1000, 310), 300U);
	KTEST_EXPECT_MEMEQ(t, kp + 1000, f.e.edge - 300, 300);
	KTEST_EXPECT(t, !memchr_inv(kp + 1300, 0x77, 50));
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 0, 0, 2, 310 });

	// A copy that would leave the page is refused with a warning.
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, iov_iter_copy_from_user_atomic(page, &i, 4000, 200), 0U);
	KTEST_FAULT_END(t);
	user_fixture_leave(&f);
	__free_page(page);
}

// The two-stage page copies: everything through the atomic stage when the user pages are there;
// a first piece whose probe faults goes to the sleeping stage, which copies up to the fault.
static void user_page_copies(struct ktest *t)
{
	struct user_fixture f;
	struct iovec vec[3];
	struct iov_iter i;
	struct page *page = alloc_page(GFP_HIGHUSER);
	char *kp;

	KTEST_ASSERT(t, page != NULL);
	KTEST_ASSERT(t, user_fixture_enter(&f));
	kp = (char *)kmap(page);
	fill(kp, PAGE_SIZE, 11);

	vec[0] = { ktest_user_ptr(f.e.edge - 3000), 1000 };
	vec[1] = { ktest_user_ptr(f.e.edge - 1500), 0 };
	vec[2] = { ktest_user_ptr(f.e.edge - 1000), 500 };
	iov_iter_init(&i, READ, vec, 3, 1500);
	KTEST_EXPECT_EQ(t, copy_page_to_iter(page, 100, 1500, &i), 1500U);
	KTEST_EXPECT_MEMEQ(t, f.e.edge - 3000, kp + 100, 1000);
	KTEST_EXPECT_MEMEQ(t, f.e.edge - 1000, kp + 1100, 500);
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 3, 0, 0, 0 });

	iov_iter_init(&i, WRITE, vec, 3, 1500);
	memset(kp, 0, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, copy_page_from_iter(page, 2000, 1200, &i), 1200U);
	KTEST_EXPECT_MEMEQ(t, kp + 2000, f.e.edge - 3000, 1000);
	KTEST_EXPECT_MEMEQ(t, kp + 3000, f.e.edge - 1000, 200);
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 2, 200, 1, 300 });

	// First piece crosses into the missing page: the probe of its last byte faults, the
	// sleeping stage copies the 32 bytes that are there.
	vec[0] = { ktest_user_ptr(f.e.edge - 32), 100 };
	iov_iter_init(&i, READ, vec, 1, 100);
	fill(kp, PAGE_SIZE, 12);
	KTEST_EXPECT_EQ(t, copy_page_to_iter(page, 0, 100, &i), 32U);
	KTEST_EXPECT_MEMEQ(t, f.e.edge - 32, kp, 32);
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 0, 32, 1, 68 });

	iov_iter_init(&i, WRITE, vec, 1, 100);
	memset(kp, 0x5a, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, copy_page_from_iter(page, 0, 100, &i), 32U);
	KTEST_EXPECT_MEMEQ(t, kp, f.e.edge - 32, 32);
	KTEST_EXPECT(t, !memchr_inv(kp + 32, 0, 68)); // the sleeping stage zero-fills

	// Kernel-vector and page-vector cursors take the page through a plain mapping.
	static char dst[64];
	struct kvec kv = { dst, sizeof(dst) };
	fill(kp, PAGE_SIZE, 13);
	iov_iter_kvec(&i, ITER_KVEC | READ, &kv, 1, sizeof(dst));
	KTEST_EXPECT_EQ(t, copy_page_to_iter(page, 4000, 64, &i), 64U);
	KTEST_EXPECT_MEMEQ(t, dst, kp + 4000, 64);
	KTEST_FAULT_BEGIN(t);
	iov_iter_kvec(&i, ITER_KVEC | READ, &kv, 1, sizeof(dst));
	KTEST_EXPECT_EQ(t, copy_page_to_iter(page, 4090, 64, &i), 0U); // would leave the page
	KTEST_FAULT_END(t);
	kunmap(page);
	user_fixture_leave(&f);
	__free_page(page);
	kmap_flush_unused(); // no persistent mapping outlives the page
}

// A compound allocation outside high memory (the network's page fragments) is one mapping:
// a copy may start past its first page and cross into the next, but not leave the allocation.
static void compound_page_copies(struct ktest *t)
{
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	KTEST_ASSERT(t, page);
	char *kp = (char *)page_address(page);
	static char dst[256];
	struct kvec kv = { dst, sizeof(dst) };
	struct iov_iter i;

	for (unsigned int n = 0; n < 2 * PAGE_SIZE; n++)
		kp[n] = (char)(n * 7 + 1);
	iov_iter_kvec(&i, ITER_KVEC | READ, &kv, 1, sizeof(dst));
	KTEST_EXPECT_EQ(t, copy_page_to_iter(page, PAGE_SIZE - 100, 200, &i), 200U);
	KTEST_EXPECT_MEMEQ(t, dst, kp + PAGE_SIZE - 100, 200);
	iov_iter_kvec(&i, ITER_KVEC | READ, &kv, 1, sizeof(dst));
	KTEST_EXPECT_EQ(t, copy_page_to_iter(page, PAGE_SIZE + 1000, 256, &i), 256U);
	KTEST_EXPECT_MEMEQ(t, dst, kp + PAGE_SIZE + 1000, 256);
	// From the second page on, the room is what is left of the allocation.
	iov_iter_kvec(&i, ITER_KVEC | READ, &kv, 1, sizeof(dst));
	KTEST_EXPECT_EQ(t, copy_page_to_iter(page + 1, 100, 256, &i), 256U);
	KTEST_EXPECT_MEMEQ(t, dst, kp + PAGE_SIZE + 100, 256);
	KTEST_FAULT_BEGIN(t);
	iov_iter_kvec(&i, ITER_KVEC | READ, &kv, 1, sizeof(dst));
	KTEST_EXPECT_EQ(t, copy_page_to_iter(page, 2 * PAGE_SIZE - 100, 200, &i), 0U);
	iov_iter_kvec(&i, ITER_KVEC | READ, &kv, 1, sizeof(dst));
	KTEST_EXPECT_EQ(t, copy_page_to_iter(page + 1, PAGE_SIZE - 100, 200, &i), 0U);
	KTEST_FAULT_END(t);
	// Copies in keep to the same room: a refused one leaves the page alone.
	memset(dst, 0x3c, sizeof(dst));
	KTEST_FAULT_BEGIN(t);
	iov_iter_kvec(&i, ITER_KVEC | WRITE, &kv, 1, sizeof(dst));
	KTEST_EXPECT_EQ(t, copy_page_from_iter(page + 1, PAGE_SIZE - 100, 200, &i), 0U);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, kp[2 * PAGE_SIZE - 100], (char)((2 * PAGE_SIZE - 100) * 7 + 1));
	iov_iter_kvec(&i, ITER_KVEC | WRITE, &kv, 1, sizeof(dst));
	KTEST_EXPECT_EQ(t, copy_page_from_iter(page, 2 * PAGE_SIZE - 256, 256, &i), 256U);
	KTEST_EXPECT(t, !memchr_inv(kp + 2 * PAGE_SIZE - 256, 0x3c, 256));
	__free_pages(page, 1);
}

// A page outside high memory is copied straight between its address and the user segments:
// pieces run from one page of a compound allocation into the next, and a fault ends the copy
// where the user memory ends, the page zero-filled behind it when copying in.
static void direct_user_page_copies(struct ktest *t)
{
	struct user_fixture f;
	struct iovec vec[2];
	struct iov_iter i;
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, !PageHighMem(page));
	KTEST_ASSERT(t, user_fixture_enter(&f));
	char *kp = (char *)page_address(page);
	fill(kp, 2 * PAGE_SIZE, 21);

	vec[0] = { ktest_user_ptr(f.e.edge - 3000), 150 };
	vec[1] = { ktest_user_ptr(f.e.edge - 1000), 250 };
	iov_iter_init(&i, READ, vec, 2, 400);
	KTEST_EXPECT_EQ(t, copy_page_to_iter(page, PAGE_SIZE - 200, 400, &i), 400U);
	KTEST_EXPECT_MEMEQ(t, f.e.edge - 3000, kp + PAGE_SIZE - 200, 150);
	KTEST_EXPECT_MEMEQ(t, f.e.edge - 1000, kp + PAGE_SIZE - 50, 250);
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 2, 0, 0, 0 });

	memset(kp, 0, 2 * PAGE_SIZE);
	iov_iter_init(&i, WRITE, vec, 2, 400);
	KTEST_EXPECT_EQ(t, copy_page_from_iter(page + 1, 8, 300, &i), 300U);
	KTEST_EXPECT_MEMEQ(t, kp + PAGE_SIZE + 8, f.e.edge - 3000, 150);
	KTEST_EXPECT_MEMEQ(t, kp + PAGE_SIZE + 158, f.e.edge - 1000, 150);
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 1, 150, 1, 100 });

	// The user side ends 32 bytes in.
	vec[0] = { ktest_user_ptr(f.e.edge - 32), 100 };
	fill(kp, 2 * PAGE_SIZE, 22);
	iov_iter_init(&i, READ, vec, 1, 100);
	KTEST_EXPECT_EQ(t, copy_page_to_iter(page, PAGE_SIZE + 16, 100, &i), 32U);
	KTEST_EXPECT_MEMEQ(t, f.e.edge - 32, kp + PAGE_SIZE + 16, 32);
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 0, 32, 1, 68 });

	memset(kp, 0x5a, 2 * PAGE_SIZE);
	iov_iter_init(&i, WRITE, vec, 1, 100);
	KTEST_EXPECT_EQ(t, copy_page_from_iter(page, PAGE_SIZE - 16, 100, &i), 32U);
	KTEST_EXPECT_MEMEQ(t, kp + PAGE_SIZE - 16, f.e.edge - 32, 32);
	KTEST_EXPECT(t, !memchr_inv(kp + PAGE_SIZE + 16, 0, 68));
	KTEST_EXPECT(t, !memchr_inv(kp + PAGE_SIZE + 84, 0x5a, PAGE_SIZE - 84));
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 0, 32, 1, 68 });
	user_fixture_leave(&f);
	__free_pages(page, 1);
}

static void queries(struct ktest *t)
{
	// Page-aligned room off the image (which a 32 MB machine must still load); only the
	// addresses are read.
	char *mem = (char *)__get_free_pages(GFP_KERNEL, 2);

	KTEST_ASSERT(t, mem);
	struct kvec kv[4] = { { mem + 512, 512 }, { mem, 0 }, { mem + 4096, 100 }, { mem + 8192, 8 } };
	struct iov_iter i;

	iov_iter_kvec(&i, ITER_KVEC | READ, kv, 4, 620);
	KTEST_EXPECT_EQ(t, iov_iter_single_seg_count(&i), 512U);
	KTEST_EXPECT_EQ(t, iov_iter_alignment(&i),
			((unsigned long)mem + 512) | 512 | ((unsigned long)mem + 4096) | 100 |
				((unsigned long)mem + 8192) | 8);
	KTEST_EXPECT_EQ(t, iov_iter_npages(&i, 10), 3);
	KTEST_EXPECT_EQ(t, iov_iter_npages(&i, 2), 2);
	iov_iter_advance(&i, 600);
	KTEST_EXPECT_EQ(t, iov_iter_single_seg_count(&i), 12U);
	iov_iter_advance(&i, 12);
	KTEST_EXPECT_EQ(t, iov_iter_single_seg_count(&i), 8U); // the last segment: count
	KTEST_EXPECT_EQ(t, iov_iter_alignment(&i), ((unsigned long)mem + 8192) | 8);
	iov_iter_advance(&i, 8);
	KTEST_EXPECT_EQ(t, iov_iter_alignment(&i), 0UL);
	KTEST_EXPECT_EQ(t, iov_iter_npages(&i, 10), 0);

	// Ten pages with maxpages 4: 4.
	struct kvec big = { mem + 100, 9 * PAGE_SIZE };
	iov_iter_kvec(&i, ITER_KVEC | READ, &big, 1, big.iov_len);
	KTEST_EXPECT_EQ(t, iov_iter_npages(&i, 4), 4);
	KTEST_EXPECT_EQ(t, iov_iter_npages(&i, 100), 10);

	// A piece ending at the very top of the address space: counted without wrapping.
	struct kvec top = { (void *)0xfffff800UL, 0x800 };
	iov_iter_kvec(&i, ITER_KVEC | READ, &top, 1, 0x800);
	KTEST_EXPECT_EQ(t, iov_iter_npages(&i, 100), 1);

	struct bio_vec bv[2] = { { pfn_to_page(1), 100, 4000 }, { pfn_to_page(2), 10, 0 } };
	iov_iter_bvec(&i, ITER_BVEC | READ, bv, 2, 110);
	KTEST_EXPECT_EQ(t, iov_iter_npages(&i, 100), 3);
	KTEST_EXPECT_EQ(t, iov_iter_alignment(&i), 4000UL | 100 | 0 | 10);
	free_pages((unsigned long)mem, 2);
}

static void fault_in_probes(struct ktest *t)
{
	struct user_fixture f;
	struct iovec vec[2];
	struct iov_iter i;

	KTEST_ASSERT(t, user_fixture_enter(&f));
	vec[0] = { ktest_user_ptr(f.e.edge - 10), 20 };
	vec[1] = { ktest_user_ptr(f.e.edge - 3000), 100 };
	iov_iter_init(&i, WRITE, vec, 2, 120);
	KTEST_EXPECT_EQ(t, iov_iter_fault_in_readable(&i, 10), 0);
	KTEST_EXPECT_EQ(t, iov_iter_fault_in_readable(&i, 11), -EFAULT);
	KTEST_EXPECT_EQ(t, iov_iter_fault_in_readable(&i, 0), 0);
	KTEST_EXPECT_EQ(t, iov_iter_fault_in_multipages_readable(&i, 10), 0);
	KTEST_EXPECT_EQ(t, iov_iter_fault_in_multipages_readable(&i, 120), -EFAULT);

	vec[0] = { ktest_user_ptr(f.e.edge - 4096), 4096 };
	iov_iter_init(&i, WRITE, vec, 2, 4196);
	KTEST_EXPECT_EQ(t, iov_iter_fault_in_multipages_readable(&i, 4196), 0);
	iov_iter_advance(&i, 4000);
	KTEST_EXPECT_EQ(t, iov_iter_fault_in_readable(&i, 500), 0); // only within the segment

	// Kernel vectors are never probed.
	struct kvec kv = { f.e.edge - 10, 20 };
	iov_iter_kvec(&i, ITER_KVEC | WRITE, &kv, 1, 20);
	KTEST_EXPECT_EQ(t, iov_iter_fault_in_readable(&i, 20), 0);
	KTEST_EXPECT_EQ(t, iov_iter_fault_in_multipages_readable(&i, 20), 0);
	user_fixture_leave(&f);
}

static void init_and_import(struct ktest *t)
{
	mm_segment_t old = get_fs();
	struct iovec iov;
	struct iov_iter i;
	struct iovec v = { NULL, 0 };

	// The kernel limit turns a user vector into a kernel one.
	set_fs(KERNEL_DS);
	iov_iter_init(&i, WRITE, &v, 1, 0);
	KTEST_EXPECT_EQ(t, i.type, ITER_KVEC | WRITE);
	KTEST_EXPECT_EQ(t, import_single_range(READ, (void __user *)0x1000, 0x80000000UL, &iov, &i), 0);
	KTEST_EXPECT_EQ(t, iov.iov_len, 0x7ffff000U);
	KTEST_EXPECT_EQ(t, i.count, 0x7ffff000U);
	KTEST_EXPECT_EQ(t, import_single_range(READ, (void __user *)0xfffff000UL, 0x2000, &iov, &i),
			-EFAULT); // wraps

	set_fs(USER_DS);
	iov_iter_init(&i, READ, &v, 1, 0);
	KTEST_EXPECT_EQ(t, i.type, ITER_IOVEC | READ);
	KTEST_EXPECT_EQ(t, import_single_range(WRITE, (void __user *)0xbffff000UL, 0x1000, &iov, &i), 0);
	KTEST_EXPECT_EQ(t, i.type, ITER_IOVEC | WRITE);
	KTEST_EXPECT(t, i.iov == &iov && i.nr_segs == 1);
	KTEST_EXPECT_EQ(t, import_single_range(WRITE, (void __user *)0xbffff000UL, 0x1001, &iov, &i),
			-EFAULT); // ends beyond the user limit
	set_fs(old);
}

// User segments are pinned in the caller's address space: a piece over a page boundary yields
// both pages (faulted in when needed, writable for a read cursor); a piece that runs into a
// hole yields the pages before it; one that starts in a hole is refused.
static void user_pages_pinned(struct ktest *t)
{
	const unsigned long a = 0x10000000;
	struct page *pages[4], **alloced = NULL;
	struct mm_struct *mm = user_mm_enter();
	struct iov_iter i;
	size_t start = 0;

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(a, 2 * PAGE_SIZE, RW, PRIV) == (long)a);
	KTEST_EXPECT_EQ(t, put_user_u32(a + PAGE_SIZE, 0x5a5a), 0);

	struct iovec uv = { (void __user *)(a + PAGE_SIZE - 100), 300 };
	i = { ITER_IOVEC | READ, 0, 300, { &uv }, 1 };
	KTEST_EXPECT_EQ(t, iov_iter_get_pages(&i, pages, 300, 4, &start), 300);
	KTEST_EXPECT_EQ(t, start, PAGE_SIZE - 100);
	// User pages may be high ones: reached through a mapping of their own.
	KTEST_EXPECT_EQ(t, *(u32 *)kmap(pages[1]), 0x5a5aU);
	kunmap(pages[1]);
	// The read cursor's pages receive data: what is stored through them is seen by user space.
	*(u32 *)kmap(pages[0]) = 0x77;
	kunmap(pages[0]);
	KTEST_EXPECT_EQ(t, get_user_u32(a), 0x77U);
	put_page(pages[0]);
	put_page(pages[1]);
	KTEST_EXPECT_EQ(t, iov_iter_get_pages(&i, pages, 300, 1, &start), 100);
	put_page(pages[0]);

	uv = { (void __user *)(a + PAGE_SIZE + 8), 2 * PAGE_SIZE };
	i = { ITER_IOVEC | WRITE, 0, 2 * PAGE_SIZE, { &uv }, 1 };
	KTEST_EXPECT_EQ(t, iov_iter_get_pages_alloc(&i, &alloced, 2 * PAGE_SIZE, &start),
			(ssize_t)(PAGE_SIZE - 8));
	KTEST_ASSERT(t, alloced);
	KTEST_EXPECT_EQ(t, *(u32 *)kmap(alloced[0]), 0x5a5aU);
	kunmap(alloced[0]);
	put_page(alloced[0]);
	kfree(alloced);

	uv = { (void __user *)(a + 2 * PAGE_SIZE), 100 };
	i = { ITER_IOVEC | READ, 0, 100, { &uv }, 1 };
	KTEST_EXPECT_EQ(t, iov_iter_get_pages(&i, pages, 100, 4, &start), -EFAULT);
	KTEST_EXPECT_EQ(t, iov_iter_get_pages_alloc(&i, &alloced, 100, &start), -EFAULT);
	user_mm_leave(mm);
}

static void pinning_and_dup(struct ktest *t)
{
	// Compound, so that references may be taken through its second page.
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	struct page *pages[4], **alloced = NULL;
	KTEST_MEM_SNAPSHOT(before);
	struct iov_iter i, copy;
	size_t start = 99;
	char kbuf[16];

	KTEST_ASSERT(t, page != NULL);
	// The pages user_pages_pinned faults in go through this CPU's LRU vector, whose filling
	// drains it: pages an earlier suite's process left waiting there, their last reference the
	// vector's, would be freed inside the snapshots.
	lru_add_drain_all();
	ktest_mem_take(&before);

	struct kvec kv = { kbuf, sizeof(kbuf) };
	iov_iter_kvec(&i, ITER_KVEC | READ, &kv, 1, sizeof(kbuf));
	KTEST_EXPECT_EQ(t, iov_iter_get_pages(&i, pages, 16, 4, &start), -EFAULT);
	KTEST_EXPECT_EQ(t, iov_iter_get_pages_alloc(&i, &alloced, 16, &start), -EFAULT);

	// A fragment running over two pages yields at most the rest of its first page.
	struct bio_vec bv[2] = { { page, 0, 0 }, { page, 300, 3996 } };
	int count_before = page_count(page);
	iov_iter_bvec(&i, ITER_BVEC | WRITE, bv, 2, 300);
	KTEST_EXPECT_EQ(t, iov_iter_get_pages(&i, pages, 1000, 4, &start), 100);
	KTEST_EXPECT(t, pages[0] == page && start == 3996);
	KTEST_EXPECT_EQ(t, page_count(page), count_before + 1);
	iov_iter_advance(&i, 150);
	KTEST_EXPECT_EQ(t, iov_iter_get_pages(&i, pages, 1000, 4, &start), 150);
	KTEST_EXPECT(t, pages[0] == page + 1 && start == 50);
	KTEST_EXPECT_EQ(t, iov_iter_get_pages_alloc(&i, &alloced, 20, &start), 20);
	KTEST_EXPECT(t, alloced && alloced[0] == page + 1);
	put_page(page);
	put_page(page + 1);
	put_page(page + 1);
	kfree(alloced);
	KTEST_EXPECT_EQ(t, page_count(page), count_before);
	KTEST_EXPECT_EQ(t, iov_iter_get_pages(&i, pages, 0, 4, &start), 0);

	user_pages_pinned(t);

	// dup_iter copies the remaining segments.
	iov_iter_bvec(&i, ITER_BVEC | WRITE, bv, 2, 300);
	iov_iter_advance(&i, 10);
	const void *dup = dup_iter(&copy, &i, GFP_KERNEL);
	KTEST_ASSERT(t, dup != NULL);
	KTEST_EXPECT(t, copy.bvec == dup && copy.bvec != i.bvec);
	KTEST_EXPECT(t, copy.count == 290 && copy.iov_offset == 10 && copy.nr_segs == 1);
	KTEST_EXPECT(t, copy.bvec[0].bv_len == 300 && copy.bvec[0].bv_offset == 3996);
	kfree(dup);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
	__free_pages(page, 1);
}

// A user's vector, itself in user memory: the fast array serves short vectors and nothing is
// left to free; a long one comes back as the array to free; every refusal frees what was
// allocated and leaves nothing to free.
static void import_user_vector(struct ktest *t)
{
	struct user_fixture f;
	struct iovec fast[UIO_FASTIOV];
	struct iov_iter i;
	KTEST_MEM_SNAPSHOT(before);

	KTEST_ASSERT(t, user_fixture_enter(&f));
	struct iovec *uvec = (struct iovec *)(f.e.edge - 1024); // room for 128 records
	char *data = f.e.edge - 2048;
	static const struct {
		unsigned int nr_segs;
		size_t bad_len; // when non-zero: the length of the last segment
		bool vector_faults; // the vector's last record lies on the unmapped page
		long result;
		bool heap;
	} cases[] = {
		{ 2, 0, false, 0, false },
		{ UIO_FASTIOV, 0, false, 0, false },
		{ UIO_FASTIOV + 2, 0, false, 0, true },
		{ 3, (size_t)-1, false, -EINVAL, false },     // a negative length
		{ UIO_FASTIOV + 2, (size_t)-1, false, -EINVAL, false },
		{ 128 + 1, 0, true, -EFAULT, false },
		{ UIO_MAXIOV + 1, 0, false, -EINVAL, false },
	};
	for (const auto &c : cases) {
		unsigned int in_mem = min(c.nr_segs, 128u);

		for (unsigned int k = 0; k < in_mem; k++)
			uvec[k] = { ktest_user_ptr(data + k), 1 };
		if (c.bad_len)
			uvec[in_mem - 1].iov_len = c.bad_len;
		struct iovec *iov = fast;
		ktest_mem_take(&before);
		ssize_t r = import_iovec(WRITE, (const struct iovec __user *)ktest_user_ptr(uvec),
					 c.nr_segs, UIO_FASTIOV, &iov, &i);
		KTEST_EXPECT_MSG(t, r == c.result, "%u segments: %ld, want %ld", c.nr_segs, (long)r,
				 c.result);
		KTEST_EXPECT_EQ(t, iov != NULL, c.heap);
		if (!r) {
			KTEST_EXPECT(t, i.iov == (c.heap ? iov : fast));
			KTEST_EXPECT_EQ(t, i.type, ITER_IOVEC | WRITE);
			KTEST_EXPECT_EQ(t, i.nr_segs, (unsigned long)c.nr_segs);
			KTEST_EXPECT_EQ(t, i.count, (size_t)c.nr_segs);
			KTEST_EXPECT_EQ(t, i.iov_offset, 0U);
		}
		kfree(iov);
		KTEST_EXPECT_MEM_RESTORED(t, &before);
	}
	user_fixture_leave(&f);
}

// The folded checksum of what a checksumming copy counted.
static u16 folded(__wsum sum)
{
	return (u16)csum_fold(sum);
}

// The running sum over pieces of odd lengths matches the sum over the bytes as one piece, for
// every kind of segment; a user piece that faults counts as not copied and adds nothing.
static void checksumming_copies(struct ktest *t)
{
	static char src[300], dst[300];
	struct iov_iter i;
	__wsum sum;

	fill(src, sizeof(src), 3);
	u16 want8 = folded(csum_partial(src, 8, 0));

	// Kernel vectors: 3 + 5 bytes, and 1 + 0 + 7.
	static const size_t splits[][3] = { { 3, 5, 0 }, { 1, 0, 7 }, { 8, 0, 0 } };
	for (const auto &sp : splits) {
		struct kvec v[3];
		size_t off = 0;

		memset(dst, 0, sizeof(dst));
		for (int k = 0; k < 3; k++) {
			v[k] = { dst + off, sp[k] };
			off += sp[k];
		}
		iov_iter_kvec(&i, ITER_KVEC | READ, v, 3, 8);
		sum = 0;
		KTEST_EXPECT_EQ(t, csum_and_copy_to_iter(src, 8, &sum, &i), 8U);
		KTEST_EXPECT_EQ(t, folded(sum), want8);
		KTEST_EXPECT_MEMEQ(t, dst, src, 8);
		KTEST_EXPECT_EQ(t, i.count, 0U);
		for (int k = 0; k < 3; k++)
			v[k].iov_base = src + ((char *)v[k].iov_base - dst);
		iov_iter_kvec(&i, ITER_KVEC | WRITE, v, 3, 8);
		sum = 0;
		memset(dst, 0, sizeof(dst));
		KTEST_EXPECT_EQ(t, csum_and_copy_from_iter(dst, 8, &sum, &i), 8U);
		KTEST_EXPECT_EQ(t, folded(sum), want8);
		KTEST_EXPECT_MEMEQ(t, dst, src, 8);
	}

	// The sum carries on from what the caller passed in.
	struct kvec one = { src + 8, 5 };
	iov_iter_kvec(&i, ITER_KVEC | WRITE, &one, 1, 5);
	sum = csum_partial(src, 8, 0);
	KTEST_EXPECT_EQ(t, csum_and_copy_from_iter(dst, 5, &sum, &i), 5U);
	KTEST_EXPECT_EQ(t, folded(sum), folded(csum_partial(src, 13, 0)));

	// A page fragment across a page boundary, starting at an odd offset.
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	KTEST_ASSERT(t, pages != NULL);
	char *pbase = (char *)page_address(pages);
	memcpy(pbase + 4091, src, 13);
	// The second fragment runs from the first page into the second.
	struct bio_vec bv[2] = { { pages, 3, 4091 }, { pages, 10, 4094 } };
	iov_iter_bvec(&i, ITER_BVEC | WRITE, bv, 2, 13);
	sum = 0;
	memset(dst, 0, sizeof(dst));
	KTEST_EXPECT_EQ(t, csum_and_copy_from_iter(dst, 13, &sum, &i), 13U);
	KTEST_EXPECT_MEMEQ(t, dst, src, 3);
	KTEST_EXPECT_MEMEQ(t, dst + 3, src + 3, 10);
	KTEST_EXPECT_EQ(t, folded(sum), folded(csum_partial(src, 13, 0)));
	iov_iter_bvec(&i, ITER_BVEC | READ, bv, 2, 13);
	sum = 0;
	memset(pbase + 4091, 0, 13);
	KTEST_EXPECT_EQ(t, csum_and_copy_to_iter(src, 13, &sum, &i), 13U);
	KTEST_EXPECT_MEMEQ(t, pbase + 4091, src, 3);
	KTEST_EXPECT_MEMEQ(t, pbase + 4094, src + 3, 10);
	KTEST_EXPECT_EQ(t, folded(sum), folded(csum_partial(src, 13, 0)));
	__free_pages(pages, 1);

	// User segments: 3 bytes, 5 bytes, then 100 of which the last 40 lie on the unmapped page.
	struct user_fixture f;
	KTEST_ASSERT(t, user_fixture_enter(&f));
	char *u = f.e.edge - 1000, *u2 = f.e.edge - 60;
	struct iovec vec[3] = { { ktest_user_ptr(u), 3 }, { ktest_user_ptr(u + 500), 5 },
				{ ktest_user_ptr(u2), 100 } };
	iov_iter_init(&i, READ, vec, 3, 108);
	sum = 0;
	KTEST_EXPECT_EQ(t, csum_and_copy_to_iter(src, 108, &sum, &i), 8U);
	KTEST_EXPECT_EQ(t, folded(sum), want8);
	KTEST_EXPECT_MEMEQ(t, u, src, 3);
	KTEST_EXPECT_MEMEQ(t, u + 500, src + 3, 5);
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 2, 0, 1, 100 });

	memcpy(u2, src + 8, 60);
	iov_iter_init(&i, WRITE, vec, 3, 108);
	sum = 0;
	memset(dst, 0x5a, sizeof(dst));
	KTEST_EXPECT_EQ(t, csum_and_copy_from_iter(dst, 108, &sum, &i), 8U);
	KTEST_EXPECT_EQ(t, folded(sum), want8);
	KTEST_EXPECT_MEMEQ(t, dst, src, 8);
	expect_cursor(t, __LINE__, &i, vec, sizeof(vec[0]), { 2, 0, 1, 100 });
	// Within the mapped part the third piece counts.
	iov_iter_init(&i, WRITE, vec, 3, 68);
	sum = 0;
	KTEST_EXPECT_EQ(t, csum_and_copy_from_iter(dst, 68, &sum, &i), 68U);
	KTEST_EXPECT_EQ(t, folded(sum), folded(csum_partial(src, 68, 0)));
	user_fixture_leave(&f);
}

KTEST_SUITE(iov_iter, KTEST_CASE(kvec_boundaries), KTEST_CASE(bvec_boundaries),
	    KTEST_CASE(user_copies_stop_at_fault), KTEST_CASE(one_user_segment), KTEST_CASE(user_copy_into_page_atomic),
	    KTEST_CASE(user_page_copies), KTEST_CASE(compound_page_copies),
	    KTEST_CASE(direct_user_page_copies), KTEST_CASE(queries), KTEST_CASE(fault_in_probes),
	    KTEST_CASE(init_and_import), KTEST_CASE(pinning_and_dup), KTEST_CASE(import_user_vector),
	    KTEST_CASE(checksumming_copies));
