// Tests of the Internet checksum: published check values, then the summing and copying routines
// against a plain reference over every start alignment, many lengths and page crossings, faults
// on either side of the copy, and the partial-sum arithmetic.
//
// Different ways of summing the same bytes may give different 32-bit partial sums (the odd-start
// rotation, the copy's word lanes); what must agree is the value modulo 0xffff, which is what the
// fold keeps. The reference works in that arithmetic directly: a byte at an even offset of the
// range counts once, a byte at an odd offset 256 times (the high lane of its 16-bit word).
#include <norvo/checksum.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <asm/page.h>
#include <asm/uaccess_edge.h>

#define ONES 0xffffu

// Room for ranges that start in one page and end two pages on.
static u8 pages[3 * PAGE_SIZE] __aligned(PAGE_SIZE);
static u8 copy_dst[3 * PAGE_SIZE] __aligned(PAGE_SIZE);

static u32 ref_sum(const u8 *p, size_t n, u32 sum)
{
	const volatile u8 *v = p;
	u64 s = sum % ONES;

	for (size_t i = 0; i < n; i++)
		s += (i & 1) ? (u32)v[i] << 8 : v[i];
	return (u32)(s % ONES);
}

static u32 mod_ones(u32 partial)
{
	return partial % ONES;
}

// The 16-bit sum as it reads on the wire (network byte order), before complementing.
static u16 wire_sum(__wsum partial)
{
	return __builtin_bswap16((u16)~csum_fold(partial));
}

static void fill_pattern(u8 *p, size_t n, u32 seed)
{
	volatile u8 *v = p;
	for (size_t i = 0; i < n; i++) {
		seed = seed * 1103515245u + 12345u;
		v[i] = (u8)(seed >> 16);
	}
}

struct published_case {
	const char *what;
	u8 bytes[20];
	int len;
	u16 sum;      // ones'-complement sum, big-endian, not complemented
	bool header;  // an IPv4 header with its checksum field filled in
};

static const struct published_case published[] = {
	{ "RFC 1071 section 3", { 0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7 }, 8, 0xddf2,
	  false },
	{ "IPv4 header, checksum b1e6",
	  { 0x45, 0x00, 0x00, 0x3c, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x06, 0xb1, 0xe6, 0xac, 0x10,
	    0x0a, 0x63, 0xac, 0x10, 0x0a, 0x0c },
	  20, 0xffff, true },
	{ "IPv4 header, checksum b861",
	  { 0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0xb8, 0x61, 0xc0, 0xa8,
	    0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7 },
	  20, 0xffff, true },
	{ "no bytes", {}, 0, 0x0000, false },
	{ "odd length", { 0x01, 0x02, 0x03 }, 3, 0x0402, false },
	{ "carry wraps around", { 0xff, 0xff, 0x00, 0x01 }, 4, 0x0001, false },
};

// Each value at every start alignment; a header's stored checksum must be what we compute once
// its field is cleared, and the whole header must check as 0.
static void published_values(struct ktest *t)
{
	for (const struct published_case &c : published) {
		for (int off = 0; off < 4; off++) {
			u8 *p = pages + 64 + off;
			memcpy(p, c.bytes, c.len);
			__wsum s = csum_partial(p, c.len, 0);
			KTEST_EXPECT_MSG(t, wire_sum(s) == c.sum, "%s at +%d: %#x, want %#x", c.what,
					 off, wire_sum(s), c.sum);
			if (!c.header)
				continue;
			u16 stored = (u16)(c.bytes[10] << 8 | c.bytes[11]);
			p[10] = p[11] = 0;
			u16 made = __builtin_bswap16(csum_fold(csum_partial(p, c.len, 0)));
			KTEST_EXPECT_MSG(t, made == stored, "%s at +%d: made %#x", c.what, off, made);
			memcpy(p, c.bytes, c.len);
			KTEST_EXPECT_EQ(t, ip_fast_csum(p, c.len / 4), 0);
			p[10] ^= 0x10;
			KTEST_EXPECT_NE(t, ip_fast_csum(p, c.len / 4), 0);
		}
	}
}

// The exact partial sums of the three start alignments of 01 02 03, and that a zero length
// hands back the starting sum untouched.
static void alignment_lanes(struct ktest *t)
{
	static const struct {
		int off;
		u32 want;
	} cases[] = {
		{ 0, 0x00030201 }, // one masked tail word
		{ 2, 0x00000204 }, // a 16-bit word, then the byte
		{ 1, 0x00040200 }, // rotated for the odd start and back
		{ 3, 0x00040200 }, // odd start that leaves a word-aligned rest
	};
	static const u8 bytes[3] = { 1, 2, 3 };

	for (const auto &c : cases) {
		memcpy(pages + 128 + c.off, bytes, 3);
		u32 got = csum_partial(pages + 128 + c.off, 3, 0);
		KTEST_EXPECT_MSG(t, got == c.want, "at +%d: %#x, want %#x", c.off, got, c.want);
		KTEST_EXPECT_EQ(t, csum_fold(got), (u16)~0x0204);
	}
	for (int off = 0; off < 4; off++) {
		int err = 0;
		KTEST_EXPECT_EQ(t, csum_partial(pages + off, 0, 0x89abcdef), 0x89abcdefU);
		KTEST_EXPECT_EQ(t, csum_partial_copy_generic(pages + off, copy_dst + 1, 0, 0x12345678,
							     &err, &err),
				0x12345678U);
		KTEST_EXPECT_EQ(t, err, 0);
	}
}

// Lengths around every path of the two loops: the tail masks, one word less and more than a
// pass of each loop, several passes, and lengths that end just past a page.
static const int lengths[] = {
	0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   15,  31,  60,  63,  64,  65,
	67,  68,  124, 127, 128, 129, 131, 132, 191, 255, 256, 257, 1023, 1500, 4095, 4099,
};
static const u32 start_sums[] = { 0, 1, 0x0000ffff, 0xfffffffe, 0xffffffff, 0x8001c003 };

static void partial_against_reference(struct ktest *t)
{
	int bad = 0;

	fill_pattern(pages, sizeof(pages), 7);
	for (int len : lengths) {
		for (int off = 0; off < 4; off++) {
			for (u32 sum : start_sums) {
				const u8 *p = pages + 100 + off;
				u32 got = csum_partial(p, len, sum), want = ref_sum(p, len, sum);
				if (mod_ones(got) != want && bad++ < 5)
					KTEST_EXPECT_MSG(t, false, "len %d at +%d from %#x: %#x, want %#x",
							 len, off, sum, got, want);
			}
		}
	}
	KTEST_EXPECT_EQ(t, bad, 0);
}

// Ranges that start a few bytes before a page end and run on into the next page or two, and all
// 0xff bytes, which keep the carry busy on every add.
static void partial_across_pages(struct ktest *t)
{
	static const int befores[] = { 1, 2, 3, 4, 5, 127, 128, 129, 4095 };
	static const int lens[] = { 2, 3, 8, 129, 4096, 4101, 8191 };
	int bad = 0;

	for (int ones = 0; ones < 2; ones++) {
		if (ones)
			memset(pages, 0xff, sizeof(pages));
		else
			fill_pattern(pages, sizeof(pages), 11);
		for (int before : befores) {
			for (int len : lens) {
				const u8 *p = pages + PAGE_SIZE - before;
				u32 got = csum_partial(p, len, 0xffff), want = ref_sum(p, len, 0xffff);
				if (mod_ones(got) != want && bad++ < 5)
					KTEST_EXPECT_MSG(t, false, "%d before the page, len %d: %#x, want %#x",
							 before, len, got, want);
			}
		}
	}
	KTEST_EXPECT_EQ(t, bad, 0);
}

// A range that ends exactly where memory ends: the tail may read the rest of its aligned word but
// never beyond, so none of these may fault.
static void partial_ends_at_unmapped_page(struct ktest *t)
{
	struct uaccess_edge e;
	int bad = 0;

	KTEST_ASSERT(t, uaccess_edge_map(&e));
	fill_pattern((u8 *)e.edge - PAGE_SIZE, PAGE_SIZE, 3);
	for (int len = 1; len <= 13; len++) {
		const u8 *p = (const u8 *)e.edge - len;
		if (mod_ones(csum_partial(p, len, 0)) != ref_sum(p, len, 0) && bad++ < 5)
			KTEST_EXPECT_MSG(t, false, "len %d ending at the edge", len);
	}
	KTEST_EXPECT_EQ(t, bad, 0);
	uaccess_edge_unmap(&e);
}

// The copy at every pair of start alignments: the bytes land, nothing around them changes, and
// the sum agrees with the reference.
static void copy_against_reference(struct ktest *t)
{
	int bad = 0;

	fill_pattern(pages, sizeof(pages), 5);
	for (int len : lengths) {
		for (int soff = 0; soff < 4; soff++) {
			for (int doff = 0; doff < 4; doff++) {
				const u8 *s = pages + PAGE_SIZE - 70 + soff;
				u8 *d = copy_dst + 8 + doff;
				u32 sum = start_sums[(len + soff + doff) % ARRAY_SIZE(start_sums)];
				memset(copy_dst, 0xaa, len + 16);
				u32 got = csum_partial_copy_nocheck(s, d, len, sum);
				bool ok = mod_ones(got) == ref_sum(s, len, sum) && !memcmp(d, s, len) &&
					  d[-1] == 0xaa && d[len] == 0xaa;
				if (!ok && bad++ < 5)
					KTEST_EXPECT_MSG(t, false, "len %d from +%d to +%d: sum %#x", len,
							 soff, doff, got);
			}
		}
	}
	KTEST_EXPECT_EQ(t, bad, 0);
}

// Copies that run into the unmapped page on one side. A source fault clears the whole
// destination and reports through the source code only; a destination fault keeps what was
// stored (whole words before the faulting one) and reports through the destination code only.
struct copy_fault_case {
	int len, before; // before: bytes of the faulting side below the edge
};

static const struct copy_fault_case copy_faults[] = {
	{ 300, 100 }, // the classic: a third of the way
	{ 300, 0 },   // the very first load or store
	{ 7, 5 },     // in the tail's 16-bit move
	{ 7, 6 },     // in the tail's byte move
	{ 64, 32 },   // the second line of a full pass
	{ 129, 64 },  // the first word of the second pass
	{ 200, 131 }, // a word straddling the edge
	{ 70, 70 },   // ends exactly at the edge: no fault
};

static void copy_source_faults(struct ktest *t)
{
	struct uaccess_edge e;

	KTEST_ASSERT(t, uaccess_edge_map(&e));
	fill_pattern((u8 *)e.edge - PAGE_SIZE, PAGE_SIZE, 9);
	for (const struct copy_fault_case &c : copy_faults) {
		const u8 *s = (const u8 *)e.edge - c.before;
		int serr = 1, derr = 2;
		bool faults = c.before < c.len;

		memset(copy_dst, 0xaa, c.len + 1);
		u32 got = csum_partial_copy_generic(s, copy_dst, c.len, 0, &serr, &derr);
		KTEST_EXPECT_MSG(t, serr == (faults ? -EFAULT : 1), "%d of %d: source code %d",
				 c.before, c.len, serr);
		KTEST_EXPECT_MSG(t, derr == 2, "%d of %d: destination code %d", c.before, c.len,
				 derr);
		if (faults) {
			bool zero = true;
			for (int i = 0; i < c.len; i++)
				zero &= copy_dst[i] == 0;
			KTEST_EXPECT_MSG(t, zero, "%d of %d: destination not cleared", c.before, c.len);
		} else {
			KTEST_EXPECT_MEMEQ(t, copy_dst, s, c.len);
			KTEST_EXPECT_EQ(t, mod_ones(got), ref_sum(s, c.len, 0));
		}
		KTEST_EXPECT_EQ(t, copy_dst[c.len], 0xaa);
	}

	// What was summed before the fault comes back: all 100 readable bytes here. All-ones bytes
	// leave a carry pending at the fault, which must not be lost.
	for (int ones = 0; ones < 2; ones++) {
		int serr = 0, derr = 0;
		const u8 *s = (const u8 *)e.edge - 100;
		if (ones)
			memset(e.edge - PAGE_SIZE, 0xff, PAGE_SIZE);
		u32 got = csum_partial_copy_generic(s, copy_dst, 300, 0x1234, &serr, &derr);
		KTEST_EXPECT_MSG(t, mod_ones(got) == ref_sum(s, 100, 0x1234), "%s: sum %#x",
				 ones ? "all ones" : "pattern", got);
	}
	uaccess_edge_unmap(&e);
}

static void copy_destination_faults(struct ktest *t)
{
	struct uaccess_edge e;

	KTEST_ASSERT(t, uaccess_edge_map(&e));
	for (int ones = 0; ones < 2; ones++) {
		if (ones)
			memset(pages, 0xff, 512); // a carry pending at every fault
		else
			fill_pattern(pages, 512, 13);
		for (const struct copy_fault_case &c : copy_faults) {
			u8 *d = (u8 *)e.edge - c.before;
			int serr = 1, derr = 2;
			bool faults = c.before < c.len;
			int stored = faults ? c.before & ~3 : c.len;

			memset(e.edge - 512, 0x55, 512);
			u32 got = csum_partial_copy_generic(pages, d, c.len, 0, &serr, &derr);
			KTEST_EXPECT_MSG(t, derr == (faults ? -EFAULT : 2),
					 "%d of %d: destination code %d", c.before, c.len, derr);
			KTEST_EXPECT_MSG(t, serr == 1, "%d of %d: source code %d", c.before, c.len,
					 serr);
			KTEST_EXPECT_MEMEQ(t, d, pages, stored);
			KTEST_EXPECT_MSG(t, mod_ones(got) == ref_sum(pages, stored, 0),
					 "%d of %d: sum %#x is not that of the %d bytes stored",
					 c.before, c.len, got, stored);
			KTEST_EXPECT_EQ(t, d[-1], 0x55);
		}
	}
	uaccess_edge_unmap(&e);
}

// The user-memory wrappers: a range the limit refuses is never touched, a fault inside the limit
// comes back as -EFAULT, and a good copy leaves the code alone.
static void user_copy_wrappers(struct ktest *t)
{
	static u8 kbuf[200], saved[64];
	mm_segment_t old = get_fs();
	struct uaccess_edge e;
	int err;

	KTEST_ASSERT(t, uaccess_edge_map(&e));
	fill_pattern(kbuf, sizeof(kbuf), 17);

	set_fs(USER_DS);
	err = 0;
	memset(copy_dst, 0xaa, 64);
	KTEST_EXPECT_EQ(t, csum_and_copy_from_user(ktest_user_ptr(kbuf), copy_dst, 64, 5, &err), 5U);
	KTEST_EXPECT_EQ(t, err, -EFAULT);
	KTEST_EXPECT_EQ(t, copy_dst[0], 0);
	KTEST_EXPECT_EQ(t, copy_dst[63], 0);
	err = 0;
	memcpy(saved, kbuf + 100, 64);
	KTEST_EXPECT_EQ(t, csum_and_copy_to_user(kbuf, ktest_user_ptr(kbuf + 100), 64, 5, &err), 5U);
	KTEST_EXPECT_EQ(t, err, -EFAULT);
	KTEST_EXPECT_MEMEQ(t, kbuf + 100, saved, 64);
	// A negative length from a careless caller is refused like a bad range, not run.
	err = 0;
	KTEST_EXPECT_EQ(t, csum_and_copy_from_user((const void __user *)0x1000UL, copy_dst, -4, 5,
						   &err),
			5U);
	KTEST_EXPECT_EQ(t, err, -EFAULT);

	set_fs(KERNEL_DS);
	err = 0;
	u32 got = csum_and_copy_from_user(ktest_user_ptr(kbuf), copy_dst, 150, 0, &err);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_MEMEQ(t, copy_dst, kbuf, 150);
	KTEST_EXPECT_EQ(t, mod_ones(got), ref_sum(kbuf, 150, 0));

	memset(copy_dst, 0xaa, 150);
	err = 0;
	csum_and_copy_from_user(ktest_user_ptr((u8 *)e.edge - 40), copy_dst, 150, 0, &err);
	KTEST_EXPECT_EQ(t, err, -EFAULT);
	KTEST_EXPECT_EQ(t, copy_dst[0], 0);
	KTEST_EXPECT_EQ(t, copy_dst[149], 0);

	err = 0;
	got = csum_and_copy_to_user(kbuf, ktest_user_ptr((u8 *)e.edge - 150), 150, 0, &err);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_MEMEQ(t, e.edge - 150, kbuf, 150);
	KTEST_EXPECT_EQ(t, mod_ones(got), ref_sum(kbuf, 150, 0));
	err = 0;
	csum_and_copy_to_user(kbuf, ktest_user_ptr((u8 *)e.edge - 40), 150, 0, &err);
	KTEST_EXPECT_EQ(t, err, -EFAULT);
	set_fs(old);
	uaccess_edge_unmap(&e);
}

// Fold and the partial-sum arithmetic, on values where the end-around carry matters.
static void partial_sum_arithmetic(struct ktest *t)
{
	static const struct {
		u32 sum;
		u16 folded;
	} folds[] = {
		{ 0x00000000, 0xffff }, { 0x0000ffff, 0x0000 }, { 0xffffffff, 0x0000 },
		{ 0x0001fffe, 0x0000 }, { 0x12345678, (u16)~0x68ac }, { 0x8000ffff, (u16)~0x8000 },
	};
	for (const auto &c : folds)
		KTEST_EXPECT_MSG(t, csum_fold(c.sum) == c.folded, "fold %#x: %#x", c.sum,
				 csum_fold(c.sum));

	KTEST_EXPECT_EQ(t, csum_add(0xffffffff, 1), 1U);
	KTEST_EXPECT_EQ(t, csum_add(0x80000000, 0x80000000), 1U);
	KTEST_EXPECT_EQ(t, csum_add(3, 4), 7U);
	for (u32 a : start_sums)
		for (u32 b : start_sums)
			KTEST_EXPECT_MSG(t, mod_ones(csum_sub(csum_add(a, b), b)) == mod_ones(a),
					 "%#x + %#x - %#x", a, b, b);

	// A range summed in two blocks and joined by position equals the range summed whole, for
	// splits at even and odd offsets and starts at every alignment.
	fill_pattern(pages, 64, 21);
	for (int off = 0; off < 4; off++) {
		const u8 *p = pages + off;
		for (int split = 0; split <= 41; split++) {
			__wsum whole = csum_partial(p, 41, 0);
			__wsum joined = csum_block_add(csum_partial(p, split, 0),
						       csum_partial(p + split, 41 - split, 0), split);
			KTEST_EXPECT_MSG(t, mod_ones(joined) == mod_ones(whole), "split at %d, +%d",
					 split, off);
		}
	}
}

// The pseudo-header helpers against the same pseudo-header laid out in memory and summed with
// the segment. Lengths above 255 and odd ones catch a length in the wrong lanes.
static void pseudo_headers(struct ktest *t)
{
	static const u16 lens[] = { 8, 9, 20, 255, 256, 1400 };
	static const u8 protos[] = { 6, 17, 58 };
	static u8 buf[1500 + 40];
	static const u8 v4src[4] = { 192, 168, 0, 1 }, v4dst[4] = { 10, 1, 2, 250 };
	static const u8 v6src[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff,
				      0xfe, 0x33, 0x44, 0x55 };
	static const u8 v6dst[16] = { 0x20, 0x01, 0x0d, 0xb8, 0x85, 0xa3, 0, 0, 0, 0, 0x8a, 0x2e,
				      0x03, 0x70, 0x73, 0x34 };
	__be32 saddr, daddr;

	memcpy(&saddr, v4src, 4);
	memcpy(&daddr, v4dst, 4);
	for (u16 len : lens) {
		for (u8 proto : protos) {
			u8 *seg = buf + 40;
			fill_pattern(seg, len, len + proto);
			__wsum data = csum_partial(seg, len, 0);

			u8 *ph = buf + 28; // 12 bytes just before the segment
			memcpy(ph, v4src, 4);
			memcpy(ph + 4, v4dst, 4);
			ph[8] = 0;
			ph[9] = proto;
			ph[10] = (u8)(len >> 8);
			ph[11] = (u8)len;
			u16 want = csum_fold(csum_partial(ph, 12 + len, 0));
			KTEST_EXPECT_MSG(t, csum_tcpudp_magic(saddr, daddr, len, proto, data) == want,
					 "IPv4 len %u proto %u", len, proto);

			ph = buf; // 40 bytes before the segment
			memcpy(ph, v6src, 16);
			memcpy(ph + 16, v6dst, 16);
			ph[32] = 0;
			ph[33] = 0;
			ph[34] = (u8)(len >> 8);
			ph[35] = (u8)len;
			ph[36] = ph[37] = ph[38] = 0;
			ph[39] = proto;
			want = csum_fold(csum_partial(ph, 40 + len, 0));
			u16 got = csum_ipv6_magic((const struct in6_addr *)v6src,
						  (const struct in6_addr *)v6dst, len, proto, data);
			KTEST_EXPECT_MSG(t, got == want, "IPv6 len %u proto %u: %#x, want %#x", len,
					 proto, got, want);
		}
	}
}

KTEST_SUITE(checksum, KTEST_CASE(published_values), KTEST_CASE(alignment_lanes),
	    KTEST_CASE(partial_against_reference), KTEST_CASE(partial_across_pages),
	    KTEST_CASE(partial_ends_at_unmapped_page), KTEST_CASE(copy_against_reference),
	    KTEST_CASE(copy_source_faults), KTEST_CASE(copy_destination_faults),
	    KTEST_CASE(user_copy_wrappers), KTEST_CASE(partial_sum_arithmetic),
	    KTEST_CASE(pseudo_headers));
