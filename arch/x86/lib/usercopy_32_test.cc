// Tests of the user accessors, without a user address space of their own: the copy paths run on
// kernel buffers with the kernel limit, faults come from an unmapped low page or from the page
// above the edge fixture, and the limit checks run against limits placed inside kernel buffers.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/preempt.h>
#include <norvo/uaccess.h>
#include <asm/processor.h>
#include <asm/uaccess_edge.h>
#include <norvo/module.h>
#include <norvo/export.h>

// Nothing is mapped in the first pages of the address space.
#define UNMAPPED_ADDR 0x00001000UL

struct limit_case {
	unsigned long addr, size, limit;
	bool ok;
};

static void range_check(struct ktest *t)
{
	static const struct limit_case cases[] = {
		{ 0xBFFFFFFC, 4, 0xC0000000, true },  // ends exactly at the limit
		{ 0xBFFFFFFD, 4, 0xC0000000, false }, // one byte over
		{ 0xC0000000, 0, 0xC0000000, true },
		{ 0xC0000000, 1, 0xC0000000, false },
		{ 0xFFFFFFFE, 1, 0xFFFFFFFF, true },
		{ 0xFFFFFFFF, 1, 0xFFFFFFFF, false }, // would end at 2^32
		{ 0xFFFFFFFD, 4, 0xFFFFFFFF, false }, // wraps
		{ 0x10, 0xFFFFFFF8, 0xFFFFFFFF, false },
		{ 0, 0xC0000001, 0xC0000000, false }, // longer than the whole range
		{ 0, 0xC0000000, 0xC0000000, true },
	};
	mm_segment_t old = get_fs();

	for (const struct limit_case &c : cases) {
		set_fs(MAKE_MM_SEG(c.limit));
		KTEST_EXPECT_EQ(t, access_ok(VERIFY_READ, c.addr, c.size), c.ok);
	}
	// Sizes the compiler knows take their own comparison: the same answers at each limit's
	// edge, and at the top of the address space where the end would wrap.
	static const struct {
		unsigned long addr, limit;
		bool ok4, ok16;
	} known[] = {
		{ 0xBFFFFFF0, 0xC0000000, true, true },
		{ 0xBFFFFFFC, 0xC0000000, true, false },
		{ 0xBFFFFFFD, 0xC0000000, false, false },
		{ 0xC0000000, 0xC0000000, false, false },
		{ 0xFFFFFFEF, 0xFFFFFFFF, true, true },
		{ 0xFFFFFFF0, 0xFFFFFFFF, true, false },
		{ 0xFFFFFFFC, 0xFFFFFFFF, false, false },
		{ 0, 0xC0000000, true, true },
	};
	for (const auto &c : known) {
		set_fs(MAKE_MM_SEG(c.limit));
		KTEST_EXPECT_MSG(t, access_ok(VERIFY_READ, c.addr, 4) == c.ok4 &&
					    access_ok(VERIFY_READ, c.addr, 16) == c.ok16 &&
					    access_ok(VERIFY_READ, c.addr, 0) == (c.addr <= c.limit),
				 "%#lx below %#lx", c.addr, c.limit);
	}
	set_fs(old);
	KTEST_EXPECT_EQ(t, USER_DS.seg, 0xC0000000UL);
	KTEST_EXPECT_EQ(t, KERNEL_DS.seg, 0xFFFFFFFFUL);
}

// Every size reaches a value whose last byte is the last one below the limit, and is refused one
// byte higher: a failed load hands back 0, a failed store writes nothing.
static void single_values_at_the_limit(struct ktest *t)
{
	static u8 buf[32] __aligned(8);
	mm_segment_t old = get_fs();
	unsigned long limit = (unsigned long)buf + 16;
	u64 v64;
	u32 v32;
	u16 v16;
	u8 v8;

	for (unsigned int i = 0; i < sizeof(buf); i++)
		buf[i] = (u8)(0x10 + i);
	set_fs(MAKE_MM_SEG(limit));

	v8 = 0xee;
	KTEST_EXPECT_EQ(t, get_user(v8, (u8 __user *)(limit - 1)), 0);
	KTEST_EXPECT_EQ(t, v8, 0x1f);
	KTEST_EXPECT_EQ(t, get_user(v8, (u8 __user *)limit), -EFAULT);
	KTEST_EXPECT_EQ(t, v8, 0);

	v16 = 0xeeee;
	KTEST_EXPECT_EQ(t, get_user(v16, (u16 __user *)(limit - 2)), 0);
	KTEST_EXPECT_EQ(t, v16, 0x1f1e);
	KTEST_EXPECT_EQ(t, get_user(v16, (u16 __user *)(limit - 1)), -EFAULT);
	KTEST_EXPECT_EQ(t, v16, 0);

	v32 = 0xeeeeeeee;
	KTEST_EXPECT_EQ(t, get_user(v32, (u32 __user *)(limit - 4)), 0);
	KTEST_EXPECT_EQ(t, v32, 0x1f1e1d1cU);
	KTEST_EXPECT_EQ(t, get_user(v32, (u32 __user *)(limit - 3)), -EFAULT);
	KTEST_EXPECT_EQ(t, v32, 0U);

	v64 = ~0ULL;
	KTEST_EXPECT_EQ(t, get_user(v64, (u64 __user *)(limit - 8)), 0);
	KTEST_EXPECT_EQ(t, v64, 0x1f1e1d1c1b1a1918ULL); // low half from the lower address
	KTEST_EXPECT_EQ(t, get_user(v64, (u64 __user *)(limit - 7)), -EFAULT);
	KTEST_EXPECT_EQ(t, v64, 0ULL);

	// Stores: accepted up to the limit, nothing written past it.
	KTEST_EXPECT_EQ(t, put_user((u8)0xa1, (u8 __user *)(limit - 1)), 0);
	KTEST_EXPECT_EQ(t, put_user((u8)0xa2, (u8 __user *)limit), -EFAULT);
	KTEST_EXPECT_EQ(t, put_user((u16)0xb2b1, (u16 __user *)(limit - 3)), 0);
	KTEST_EXPECT_EQ(t, put_user((u16)0xb4b3, (u16 __user *)(limit - 1)), -EFAULT);
	KTEST_EXPECT_EQ(t, put_user((u32)0xc4c3c2c1, (u32 __user *)(limit - 7)), 0);
	KTEST_EXPECT_EQ(t, put_user((u32)0xd4d3d2d1, (u32 __user *)(limit - 3)), -EFAULT);
	KTEST_EXPECT_EQ(t, put_user((u64)0xe8e7e6e5e4e3e2e1ULL, (u64 __user *)(limit - 16)), 0);
	KTEST_EXPECT_EQ(t, put_user((u64)0xf8f7f6f5f4f3f2f1ULL, (u64 __user *)(limit - 7)), -EFAULT);
	static const u8 want[20] = { 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0x18, 0xc1,
				     0xc2, 0xc3, 0xc4, 0xb1, 0xb2, 0xa1, 0x20, 0x21, 0x22, 0x23 };
	KTEST_EXPECT_MEMEQ(t, buf, want, sizeof(want));
	set_fs(old);
}

// The kernel limit still refuses an access that wraps, and a fault inside the limit comes back as
// -EFAULT with the value cleared, for every size.
static void single_values_that_fault(struct ktest *t)
{
	mm_segment_t old = get_fs();
	struct uaccess_edge e;
	u64 v64 = ~0ULL;
	u32 v32 = ~0U;
	u16 v16 = 0xffff;
	u8 v8 = 0xff;

	set_fs(KERNEL_DS);
	KTEST_EXPECT_EQ(t, get_user(v32, (u32 __user *)0xFFFFFFFDUL), -EFAULT);
	KTEST_EXPECT_EQ(t, v32, 0U);
	KTEST_EXPECT_EQ(t, put_user(v32, (u32 __user *)0xFFFFFFFDUL), -EFAULT);

	KTEST_EXPECT_EQ(t, get_user(v8, (u8 __user *)UNMAPPED_ADDR), -EFAULT);
	KTEST_EXPECT_EQ(t, get_user(v16, (u16 __user *)UNMAPPED_ADDR), -EFAULT);
	v32 = ~0U;
	KTEST_EXPECT_EQ(t, get_user(v32, (u32 __user *)UNMAPPED_ADDR), -EFAULT);
	KTEST_EXPECT_EQ(t, get_user(v64, (u64 __user *)UNMAPPED_ADDR), -EFAULT);
	KTEST_EXPECT_EQ(t, v8, 0);
	KTEST_EXPECT_EQ(t, v16, 0);
	KTEST_EXPECT_EQ(t, v32, 0U);
	KTEST_EXPECT_EQ(t, v64, 0ULL);
	KTEST_EXPECT_EQ(t, put_user((u8)1, (u8 __user *)UNMAPPED_ADDR), -EFAULT);
	KTEST_EXPECT_EQ(t, put_user((u16)1, (u16 __user *)UNMAPPED_ADDR), -EFAULT);
	KTEST_EXPECT_EQ(t, put_user((u32)1, (u32 __user *)UNMAPPED_ADDR), -EFAULT);
	KTEST_EXPECT_EQ(t, put_user((u64)1, (u64 __user *)UNMAPPED_ADDR), -EFAULT);

	// 8 bytes whose high half lies on the missing page: the low half read must not leak out.
	KTEST_ASSERT(t, uaccess_edge_map(&e));
	memset(e.edge - 8, 0x5a, 8);
	v64 = ~0ULL;
	KTEST_EXPECT_EQ(t, get_user(v64, ktest_user_ptr((u64 *)(e.edge - 4))), -EFAULT);
	KTEST_EXPECT_EQ(t, v64, 0ULL);
	KTEST_EXPECT_EQ(t, put_user((u64)0x1122334455667788ULL, ktest_user_ptr((u64 *)(e.edge - 4))),
			-EFAULT);
	uaccess_edge_unmap(&e);
	set_fs(old);
}

static void fill_pattern(u8 *p, unsigned long n, u8 seed)
{
	for (unsigned long i = 0; i < n; i++)
		p[i] = (u8)(seed + i * 7);
}

// Complete copies in both directions and through every loop, with both alignment masks.
static void block_copies_complete(struct ktest *t)
{
	static u8 src[600], dst[600];
	static const unsigned long sizes[] = { 0, 1, 7, 8, 9, 63, 64, 65, 67, 68, 200, 513 };
	static const unsigned long offsets[][2] = { { 0, 0 }, { 0, 3 }, { 5, 1 }, { 4, 0 } };
	static const int masks[] = { 0, 7 };
	int saved_mask = movsl_mask.mask;
	mm_segment_t old = get_fs();

	set_fs(KERNEL_DS);
	for (int mask : masks) {
		movsl_mask.mask = mask;
		for (const auto &off : offsets) {
			for (unsigned long n : sizes) {
				u8 *s = src + off[0], *d = dst + off[1];
				fill_pattern(src, sizeof(src), (u8)(n + off[0]));
				memset(dst, 0xaa, sizeof(dst));
				KTEST_EXPECT_EQ(t, copy_to_user(ktest_user_ptr(d), s, n), 0UL);
				KTEST_EXPECT_MEMEQ(t, d, s, n);
				KTEST_EXPECT_EQ(t, d[n], 0xaa);
				memset(dst, 0xaa, sizeof(dst));
				KTEST_EXPECT_EQ(t, copy_from_user(d, ktest_user_ptr(s), n), 0UL);
				KTEST_EXPECT_MEMEQ(t, d, s, n);
				memset(dst, 0xaa, sizeof(dst));
				KTEST_EXPECT_EQ(t, __copy_from_user_nocache(d, ktest_user_ptr(s), n), 0UL);
				KTEST_EXPECT_MEMEQ(t, d, s, n);
				KTEST_EXPECT_EQ(t, d[n], 0xaa);
				memset(dst, 0xaa, sizeof(dst));
				KTEST_EXPECT_EQ(t, __copy_user_intel(ktest_user_ptr(d), s, n), 0UL);
				KTEST_EXPECT_MEMEQ(t, d, s, n);
				KTEST_EXPECT_EQ(t, d[n], 0xaa);
			}
		}
	}
	movsl_mask.mask = saved_mask;
	set_fs(old);
}

// Copies that run into the missing page; `before` bytes of the user side lie below the edge.
// The string moves count what is left per word (the word that straddles the edge is not copied);
// the unrolled loop counts per 64-byte block (bytes of the faulting block already stored count
// as not copied). The two directions align different sides, hence two expectations.
struct partial_case {
	unsigned long n, before, kernel_off;
	int mask;
	unsigned long left_from, left_to;
};

static void block_copies_partial(struct ktest *t)
{
	static const struct partial_case cases[] = {
		{ 1, 0, 0, 0, 1, 1 },          // nothing before the edge
		{ 4, 2, 1, 0, 2, 2 },          // short copies: exact
		{ 7, 5, 0, 0, 2, 2 },          // byte run only: exact
		{ 100, 36, 0, 0, 64, 64 },     // word run meets the edge on a word boundary
		{ 100, 37, 0, 0, 64, 63 },     // word straddling the edge
		{ 100, 37, 3, 0, 63, 63 },     // alignment run first, then words
		{ 64, 10, 0, 0, 56, 54 },      // co-aligned: string moves even at 64
		{ 64, 10, 3, 7, 64, 64 },      // exactly 64, misaligned: unrolled, whole block lost
		{ 63, 10, 3, 7, 54, 53 },      // below 64 always the string moves
		{ 200, 74, 3, 7, 136, 136 },   // fault 10 bytes into the second block
		{ 200, 198, 3, 7, 4, 4 },      // three blocks through, fault in the word tail
	};
	static u8 kbuf[256] __aligned(8);
	int saved_mask = movsl_mask.mask;
	mm_segment_t old = get_fs();
	struct uaccess_edge e;

	KTEST_ASSERT(t, uaccess_edge_map(&e));
	set_fs(KERNEL_DS);
	for (const struct partial_case &c : cases) {
		const u8 *src = (const u8 *)e.edge - c.before;
		u8 *d = kbuf + c.kernel_off;
		unsigned long done = c.n - c.left_from;

		fill_pattern((u8 *)e.edge - PAGE_SIZE, PAGE_SIZE, 1);
		movsl_mask.mask = c.mask;
		memset(kbuf, 0xaa, sizeof(kbuf));
		KTEST_EXPECT_EQ(t, copy_from_user(d, ktest_user_ptr(src), c.n), c.left_from);
		KTEST_EXPECT_MEMEQ(t, d, src, done);
		bool zeroed = true;
		for (unsigned long i = done; i < c.n; i++)
			zeroed &= d[i] == 0;
		KTEST_EXPECT(t, zeroed);
		KTEST_EXPECT_EQ(t, d[c.n], 0xaa);

		// The non-zeroing form leaves the end it never reached alone.
		memset(kbuf, 0xaa, sizeof(kbuf));
		KTEST_EXPECT_EQ(t, __copy_from_user_inatomic(d, ktest_user_ptr(src), c.n), c.left_from);
		KTEST_EXPECT_MEMEQ(t, d, src, done);
		KTEST_EXPECT_EQ(t, d[c.n - 1], 0xaa);

		// The in-line form of the reads and writes: the same count, the same cleared tail.
		memset(kbuf, 0xaa, sizeof(kbuf));
		KTEST_EXPECT_EQ(t, __copy_from_user_small(d, ktest_user_ptr(src), c.n), c.left_from);
		KTEST_EXPECT_MEMEQ(t, d, src, done);
		zeroed = true;
		for (unsigned long i = done; i < c.n; i++)
			zeroed &= d[i] == 0;
		KTEST_EXPECT(t, zeroed);
		KTEST_EXPECT_EQ(t, d[c.n], 0xaa);

		// To user memory: the destination runs into the missing page.
		u8 *ud = (u8 *)e.edge - c.before;
		fill_pattern(kbuf, sizeof(kbuf), 9);
		memset(e.edge - PAGE_SIZE, 0, PAGE_SIZE);
		KTEST_EXPECT_EQ(t, copy_to_user(ktest_user_ptr(ud), d, c.n), c.left_to);
		KTEST_EXPECT_MEMEQ(t, ud, d, c.n - c.left_to);
		memset(e.edge - PAGE_SIZE, 0, PAGE_SIZE);
		KTEST_EXPECT_EQ(t, __copy_to_user_small(ktest_user_ptr(ud), d, c.n), c.left_to);
		KTEST_EXPECT_MEMEQ(t, ud, d, c.n - c.left_to);
	}
	movsl_mask.mask = saved_mask;
	set_fs(old);
	uaccess_edge_unmap(&e);
}

// The in-line copy of short pieces: complete at every size and alignment around its word run and
// its threshold; into the missing page it counts from the word that faulted (or, in the byte
// tail, the byte), copies everything before it and leaves the rest of the destination alone.
struct inline_partial_case {
	unsigned long n, before, kernel_off, left;
};

static void inline_copies(struct ktest *t)
{
	static u8 src[300], dst[300];
	static const unsigned long sizes[] = { 0, 1, 3, 4, 5, 8, 13, 62, 63, 64, 65, 200 };
	static const unsigned long offsets[][2] = { { 0, 0 }, { 0, 3 }, { 5, 1 }, { 2, 2 } };
	static const struct inline_partial_case cases[] = {
		{ 1, 0, 0, 1 },    // nothing before the edge: the byte tail faults at once
		{ 4, 0, 1, 4 },    // the only word faults
		{ 13, 8, 3, 5 },   // third word faults: two copied, the word and the byte tail left
		{ 13, 10, 0, 5 },  // the word straddling the edge is not copied
		{ 14, 12, 0, 2 },  // words all in, the byte tail faults
		{ 63, 60, 1, 3 },  // last size in line
		{ 64, 37, 3, 27 }, // out of line from 64 on, counted by the out-of-line copy
	};
	static u8 kbuf[128] __aligned(8);
	int saved_mask = movsl_mask.mask;
	mm_segment_t old = get_fs();
	struct uaccess_edge e;

	set_fs(KERNEL_DS);
	// The out-of-line case is counted by the string moves.
	movsl_mask.mask = 0;
	for (const auto &off : offsets) {
		for (unsigned long n : sizes) {
			u8 *sp = src + off[0], *d = dst + off[1];

			fill_pattern(src, sizeof(src), (u8)(n + off[1]));
			memset(dst, 0xaa, sizeof(dst));
			KTEST_EXPECT_EQ(t, __copy_from_user_inline(d, ktest_user_ptr(sp), n), 0UL);
			KTEST_EXPECT_MEMEQ(t, d, sp, n);
			KTEST_EXPECT_EQ(t, d[n], 0xaa);
			if (off[1])
				KTEST_EXPECT_EQ(t, d[-1], 0xaa);
		}
	}
	KTEST_ASSERT(t, uaccess_edge_map(&e));
	for (const struct inline_partial_case &c : cases) {
		const u8 *sp = (const u8 *)e.edge - c.before;
		u8 *d = kbuf + c.kernel_off;
		unsigned long done = c.n - c.left;
		bool untouched = true;

		fill_pattern((u8 *)e.edge - PAGE_SIZE, PAGE_SIZE, 3);
		memset(kbuf, 0xaa, sizeof(kbuf));
		KTEST_EXPECT_EQ(t, __copy_from_user_inline(d, ktest_user_ptr(sp), c.n), c.left);
		KTEST_EXPECT_MEMEQ(t, d, sp, done);
		for (unsigned long i = done; i < c.n; i++)
			untouched &= d[i] == 0xaa;
		KTEST_EXPECT(t, untouched);
	}
	// Whole words to user memory: complete, and up to the missing page.
	static const unsigned long word_counts[] = { 0, 1, 7, 40 };
	for (unsigned long words : word_counts) {
		u32 *ud = (u32 *)(void *)(e.edge - PAGE_SIZE);

		fill_pattern(kbuf, sizeof(kbuf), (u8)words);
		memset(e.edge - PAGE_SIZE, 0, PAGE_SIZE);
		KTEST_EXPECT_EQ(t, __copy_to_user_words(ktest_user_ptr(ud), kbuf, words), 0UL);
		KTEST_EXPECT_MEMEQ(t, ud, kbuf, words * 4);
		KTEST_EXPECT_EQ(t, ud[words], 0U);
		ud = (u32 *)(void *)(e.edge - 8);
		KTEST_EXPECT_EQ(t, __copy_to_user_words(ktest_user_ptr(ud), kbuf, words),
				words > 2 ? words - 2 : 0UL);
		KTEST_EXPECT_MEMEQ(t, ud, kbuf, min(words, 2UL) * 4);
	}
	movsl_mask.mask = saved_mask;
	set_fs(old);
	uaccess_edge_unmap(&e);
}

// The non-temporal copy keeps the string moves up to 64 bytes whatever the alignment.
static void nocache_threshold(struct ktest *t)
{
	static u8 dst[128] __aligned(8);
	int saved_mask = movsl_mask.mask;
	mm_segment_t old = get_fs();
	struct uaccess_edge e;

	KTEST_ASSERT(t, uaccess_edge_map(&e));
	set_fs(KERNEL_DS);
	movsl_mask.mask = 7;
	memset(dst, 0xaa, sizeof(dst));
	KTEST_EXPECT_EQ(t, __copy_from_user_nocache(dst, ktest_user_ptr(e.edge - 10), 64), 56UL);
	for (int i = 8; i < 64; i++)
		KTEST_EXPECT_EQ(t, dst[i], 0);
	memset(dst, 0xaa, sizeof(dst));
	KTEST_EXPECT_EQ(t, __copy_from_user_inatomic_nocache(dst, ktest_user_ptr(e.edge - 10), 64), 56UL);
	KTEST_EXPECT_EQ(t, dst[8], 0xaa);
	movsl_mask.mask = saved_mask;
	set_fs(old);
	uaccess_edge_unmap(&e);
}

// A range the limit refuses: nothing is read or written, and the kernel buffer of a refused read
// is zero-filled whole.
static void refused_ranges(struct ktest *t)
{
	static u8 kbuf[100], dst[100];
	mm_segment_t old = get_fs();

	memset(kbuf, 0x33, sizeof(kbuf));
	memset(dst, 0xaa, sizeof(dst));
	set_fs(USER_DS);
	KTEST_EXPECT_EQ(t, copy_from_user(dst, (const void __user *)(0xC0000000UL - 50), 100), 100UL);
	for (u8 b : dst)
		KTEST_EXPECT_EQ(t, b, 0);
	// Kernel addresses lie above the user limit.
	KTEST_EXPECT_EQ(t, copy_to_user(ktest_user_ptr(kbuf), dst, 100), 100UL);
	KTEST_EXPECT_EQ(t, clear_user(ktest_user_ptr(kbuf), 100), 100UL);
	for (u8 b : kbuf)
		KTEST_EXPECT_EQ(t, b, 0x33);
	u32 v = 7;
	KTEST_EXPECT_EQ(t, get_user(v, ktest_user_ptr((u32 *)kbuf)), -EFAULT);
	KTEST_EXPECT_EQ(t, put_user(v, ktest_user_ptr((u32 *)kbuf)), -EFAULT);
	set_fs(old);
}

static void clearing(struct ktest *t)
{
	static const struct {
		unsigned long n, before, left;
	} cases[] = {
		{ 7, 4, 3 },     // faults on the fifth byte
		{ 100, 37, 64 }, // word run: the straddling word and all after it
		{ 3, 3, 0 },
		{ 9, 9, 0 },
	};
	mm_segment_t old = get_fs();
	struct uaccess_edge e;

	KTEST_ASSERT(t, uaccess_edge_map(&e));
	set_fs(KERNEL_DS);
	for (const auto &c : cases) {
		u8 *p = (u8 *)e.edge - c.before;
		memset(e.edge - 128, 0x77, 128);
		KTEST_EXPECT_EQ(t, clear_user(ktest_user_ptr(p), c.n), c.left);
		bool zero = true;
		for (unsigned long i = 0; i < c.n - c.left; i++)
			zero &= p[i] == 0;
		KTEST_EXPECT(t, zero);
		KTEST_EXPECT_EQ(t, p[-1], 0x77);
	}
	KTEST_EXPECT_EQ(t, __clear_user((void __user *)UNMAPPED_ADDR, 10), 10UL);
	set_fs(old);
	uaccess_edge_unmap(&e);
}

// The sampler copy checks against the fixed user limit even when the thread runs with the kernel
// limit, never zero-fills, and leaves the preemption count as it found it.
static void nmi_copy(struct ktest *t)
{
	static u8 kbuf[16], dst[16];
	mm_segment_t old = get_fs();
	int pc = preempt_count();

	set_fs(KERNEL_DS);
	memset(dst, 0xaa, sizeof(dst));
	KTEST_EXPECT_EQ(t, copy_from_user_nmi(dst, ktest_user_ptr(kbuf), sizeof(kbuf)), 16UL);
	KTEST_EXPECT_EQ(t, copy_from_user_nmi(dst, (const void __user *)(0xC0000000UL - 15), 16), 16UL);
	KTEST_EXPECT_EQ(t, copy_from_user_nmi(dst, (const void __user *)UNMAPPED_ADDR, 16), 16UL);
	KTEST_EXPECT_EQ(t, dst[0], 0xaa);
	KTEST_EXPECT_EQ(t, preempt_count(), pc);
	set_fs(old);
}

// Modules reach user memory only through these: each is in the export table, at its address.
static void exported_to_modules(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long addr;
	} routines[] = {
		{ "__get_user_1", (unsigned long)__get_user_1 },
		{ "__get_user_2", (unsigned long)__get_user_2 },
		{ "__get_user_4", (unsigned long)__get_user_4 },
		{ "__get_user_8", (unsigned long)__get_user_8 },
		{ "__put_user_1", (unsigned long)__put_user_1 },
		{ "__put_user_2", (unsigned long)__put_user_2 },
		{ "__put_user_4", (unsigned long)__put_user_4 },
		{ "__put_user_8", (unsigned long)__put_user_8 },
		{ "_copy_to_user", (unsigned long)_copy_to_user },
		{ "_copy_from_user", (unsigned long)_copy_from_user },
		{ "__copy_to_user_ll", (unsigned long)__copy_to_user_ll },
		{ "__copy_from_user_ll", (unsigned long)__copy_from_user_ll },
		{ "__copy_from_user_ll_nozero", (unsigned long)__copy_from_user_ll_nozero },
		{ "__copy_from_user_ll_nocache", (unsigned long)__copy_from_user_ll_nocache },
		{ "__copy_from_user_ll_nocache_nozero",
		  (unsigned long)__copy_from_user_ll_nocache_nozero },
		{ "__copy_user_intel", (unsigned long)__copy_user_intel },
		{ "clear_user", (unsigned long)clear_user },
		{ "__clear_user", (unsigned long)__clear_user },
		{ "copy_from_user_nmi", (unsigned long)copy_from_user_nmi },
	};

	for (const auto &r : routines) {
		const struct kernel_symbol *sym = find_symbol(r.name, NULL, NULL, false);

		KTEST_EXPECT_MSG(t, sym && sym->value == r.addr, "%s not exported", r.name);
	}
}

KTEST_SUITE(uaccess, KTEST_CASE(range_check), KTEST_CASE(single_values_at_the_limit),
	    KTEST_CASE(single_values_that_fault), KTEST_CASE(block_copies_complete),
	    KTEST_CASE(block_copies_partial), KTEST_CASE(nocache_threshold),
	    KTEST_CASE(refused_ranges), KTEST_CASE(clearing), KTEST_CASE(nmi_copy),
	    KTEST_CASE(inline_copies), KTEST_CASE(exported_to_modules));
