// FIFOs: capacity rounding and its limits, element copies across the buffer's end, records with
// 1- and 2-byte lengths (clamped to what the length holds), user copies that fault part way, and
// the scatterlists that DMA transfers in and out of the buffer are given.
#include <norvo/ktest.h>
#include <norvo/kfifo.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/slab.h>
#include <norvo/ktest_mem.h>
#include <norvo/scatterlist.h>
#include <norvo/mm.h>
#include <asm/uaccess_edge.h>

static void alloc_sizes(struct ktest *t)
{
	static const struct {
		unsigned int size;
		size_t esize;
		int ret;
		unsigned int mask;
	} cases[] = {
		{ 100, 4, 0, 127 },
		{ 128, 1, 0, 127 },
		{ 2, 16, 0, 1 },
		{ 3, 1, 0, 3 },
		{ 1, 4, -EINVAL, 0 },
		{ 0, 4, -EINVAL, 0 },
		{ 64, 0, -EINVAL, 0 },		// no element size: nothing to divide lengths by
		{ 0x80000001u, 1, -EINVAL, 0 },	// no power of two in 32 bits
		{ 0x40000000u, 8, -EINVAL, 0 },	// 2^33 bytes
		{ 0x80000000u, 2, -EINVAL, 0 },
	};
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		struct __kfifo fifo;
		int ret = __kfifo_alloc(&fifo, c.size, c.esize, GFP_KERNEL | __GFP_NOWARN);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, fifo.mask, c.mask);
		KTEST_EXPECT_EQ(t, fifo.in, 0);
		KTEST_EXPECT_EQ(t, fifo.out, 0);
		KTEST_EXPECT_EQ(t, fifo.data == NULL, ret != 0);
		if (!ret) {
			KTEST_EXPECT_GE(t, ksize(fifo.data), (c.mask + 1) * c.esize);
			__kfifo_free(&fifo);
			KTEST_EXPECT(t, fifo.data == NULL && fifo.mask == 0 && fifo.esize == 0);
		}
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void elements_in_and_out(struct ktest *t)
{
	struct __kfifo fifo;
	u32 src[150], dst[150];

	KTEST_ASSERT(t, __kfifo_alloc(&fifo, 100, sizeof(u32), GFP_KERNEL) == 0);
	for (u32 i = 0; i < ARRAY_SIZE(src); i++)
		src[i] = 0x1000 + i;

	KTEST_EXPECT_EQ(t, __kfifo_in(&fifo, src, 100), 100);
	KTEST_EXPECT_EQ(t, __kfifo_in(&fifo, src + 100, 50), 28);
	KTEST_EXPECT_EQ(t, fifo.in - fifo.out, 128);
	KTEST_EXPECT_EQ(t, __kfifo_in(&fifo, src, 1), 0);

	memset(dst, 0, sizeof(dst));
	KTEST_EXPECT_EQ(t, __kfifo_out_peek(&fifo, dst, 3), 3);
	KTEST_EXPECT_EQ(t, fifo.out, 0);
	KTEST_EXPECT_EQ(t, __kfifo_out(&fifo, dst, 150), 128);
	KTEST_EXPECT_MEMEQ(t, dst, src, 128 * sizeof(u32));
	KTEST_EXPECT_EQ(t, __kfifo_out(&fifo, dst, 1), 0);
	__kfifo_free(&fifo);
}

// The cursors run through 2^32; the copy splits at the buffer's end whatever their values.
static void wrap_around(struct ktest *t)
{
	static const unsigned int starts[] = { 120, 0xfffffff8u };
	unsigned char src[16], dst[16];
	struct __kfifo fifo;

	KTEST_ASSERT(t, __kfifo_alloc(&fifo, 128, 1, GFP_KERNEL) == 0);
	for (unsigned int i = 0; i < sizeof(src); i++)
		src[i] = 0xa0 + i;
	for (unsigned int start : starts) {
		unsigned char *data = (unsigned char *)fifo.data;

		fifo.in = fifo.out = start;
		memset(data, 0, 128);
		KTEST_EXPECT_EQ(t, __kfifo_in(&fifo, src, 16), 16);
		KTEST_EXPECT_MEMEQ(t, data + 120, src, 8);
		KTEST_EXPECT_MEMEQ(t, data, src + 8, 8);
		KTEST_EXPECT_EQ(t, data[8], 0);
		KTEST_EXPECT_EQ(t, __kfifo_out(&fifo, dst, 16), 16);
		KTEST_EXPECT_MEMEQ(t, dst, src, 16);
		KTEST_EXPECT_EQ(t, fifo.out, start + 16);
	}
	__kfifo_free(&fifo);
}

// A caller's buffer is used up to the largest power of two of elements that fits: a full FIFO
// never writes past the buffer's end.
static void init_caller_buffer(struct ktest *t)
{
	static const struct {
		unsigned int size;
		size_t esize;
		int ret;
		unsigned int mask;
	} cases[] = {
		{ 100, 1, 0, 63 }, { 128, 1, 0, 127 }, { 10, 4, 0, 1 }, { 100, 12, 0, 7 },
		{ 3, 2, -EINVAL, 0 }, { 64, 0, -EINVAL, 0 },
	};
	static unsigned char buf[140];
	unsigned char src[140];

	for (unsigned int i = 0; i < sizeof(src); i++)
		src[i] = i + 1;
	for (const auto &c : cases) {
		struct __kfifo fifo;

		memset(buf, 0xee, sizeof(buf));
		KTEST_EXPECT_EQ(t, __kfifo_init(&fifo, buf, c.size, c.esize), c.ret);
		KTEST_EXPECT_EQ(t, fifo.mask, c.mask);
		if (c.ret)
			continue;
		unsigned int cap = c.mask + 1;
		KTEST_EXPECT_EQ(t, __kfifo_in(&fifo, src, sizeof(src)), cap);
		KTEST_EXPECT_MEMEQ(t, buf, src, cap * c.esize);
		for (unsigned int i = cap * c.esize; i < sizeof(buf); i++)
			if (buf[i] != 0xee) {
				ktest_fail(t, __FILE__, __LINE__, "size %u esize %zu: byte %u written",
					   c.size, c.esize, i);
				break;
			}
	}
}

static void records(struct ktest *t)
{
	unsigned char src[20], dst[20];
	struct __kfifo fifo;

	for (unsigned int i = 0; i < sizeof(src); i++)
		src[i] = 0x30 + i;
	KTEST_ASSERT(t, __kfifo_alloc(&fifo, 32, 1, GFP_KERNEL) == 0);

	KTEST_EXPECT_EQ(t, __kfifo_out_r(&fifo, dst, 4, 1), 0);	// empty
	KTEST_EXPECT_EQ(t, __kfifo_in_r(&fifo, src, 10, 1), 10);
	KTEST_EXPECT_EQ(t, __kfifo_in_r(&fifo, src + 10, 3, 1), 3);
	KTEST_EXPECT_EQ(t, fifo.in, 15);
	KTEST_EXPECT_EQ(t, __kfifo_len_r(&fifo, 1), 10);

	// 17 bytes free: an 16-byte record needs 17 and fits, a 17-byte one does not.
	KTEST_EXPECT_EQ(t, __kfifo_in_r(&fifo, src, 17, 1), 0);
	KTEST_EXPECT_EQ(t, fifo.in, 15);

	memset(dst, 0, sizeof(dst));
	KTEST_EXPECT_EQ(t, __kfifo_out_peek_r(&fifo, dst, 20, 1), 10);
	KTEST_EXPECT_MEMEQ(t, dst, src, 10);
	KTEST_EXPECT_EQ(t, fifo.out, 0);

	// A short buffer takes the head of the record; the rest of the record is dropped.
	KTEST_EXPECT_EQ(t, __kfifo_out_r(&fifo, dst, 4, 1), 4);
	KTEST_EXPECT_MEMEQ(t, dst, src, 4);
	KTEST_EXPECT_EQ(t, fifo.out, 11);
	KTEST_EXPECT_EQ(t, __kfifo_len_r(&fifo, 1), 3);
	__kfifo_skip_r(&fifo, 1);
	KTEST_EXPECT_EQ(t, fifo.out, fifo.in);

	// Two-byte lengths, the prefix split across the buffer's end.
	fifo.in = fifo.out = 31;
	KTEST_EXPECT_EQ(t, __kfifo_in_r(&fifo, src, 12, 2), 12);
	KTEST_EXPECT_EQ(t, ((unsigned char *)fifo.data)[31], 12);
	KTEST_EXPECT_EQ(t, ((unsigned char *)fifo.data)[0], 0);
	KTEST_EXPECT_EQ(t, __kfifo_len_r(&fifo, 2), 12);
	KTEST_EXPECT_EQ(t, __kfifo_out_r(&fifo, dst, 20, 2), 12);
	KTEST_EXPECT_MEMEQ(t, dst, src, 12);

	// A record of exactly the free space fits.
	fifo.in = fifo.out = 0;
	KTEST_EXPECT_EQ(t, __kfifo_in_r(&fifo, src, 10, 1), 10);
	KTEST_EXPECT_EQ(t, __kfifo_in_r(&fifo, src, 20, 1), 20);
	KTEST_EXPECT_EQ(t, fifo.in - fifo.out, 32);
	__kfifo_free(&fifo);

	// With exactly 10 bytes free, a 10-byte record does not fit beside its length.
	KTEST_ASSERT(t, __kfifo_alloc(&fifo, 16, 1, GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, __kfifo_in_r(&fifo, src, 5, 1), 5);
	KTEST_EXPECT_EQ(t, __kfifo_in_r(&fifo, src, 10, 1), 0);
	KTEST_EXPECT_EQ(t, __kfifo_in_r(&fifo, src, 9, 1), 9);
	__kfifo_free(&fifo);
}

// A record longer than its length field can say is stored at the field's maximum, so the length
// and the data stored agree and the record after it is read intact.
static void record_length_clamped(struct ktest *t)
{
	static const struct {
		unsigned int len;
		size_t recsize;
		unsigned int stored;
	} cases[] = { { 300, 1, 255 }, { 255, 1, 255 }, { 70000, 2, 65535 }, { 65535, 2, 65535 } };
	KTEST_BIG(unsigned char, src, 70000);
	KTEST_BIG(unsigned char, dst, 70000);
	struct __kfifo fifo;

	for (unsigned int i = 0; i < sizeof(src); i++)
		src[i] = i * 7 + (i >> 8);
	KTEST_EXPECT_EQ(t, __kfifo_max_r(300, 1), 255);
	KTEST_EXPECT_EQ(t, __kfifo_max_r(70000, 2), 65535);
	KTEST_EXPECT_EQ(t, __kfifo_max_r(40, 1), 40);

	KTEST_ASSERT(t, __kfifo_alloc(&fifo, 1 << 17, 1, GFP_KERNEL) == 0);
	for (const auto &c : cases) {
		fifo.in = fifo.out = 0;
		KTEST_EXPECT_EQ(t, __kfifo_in_r(&fifo, src, c.len, c.recsize), c.stored);
		KTEST_EXPECT_EQ(t, __kfifo_in_r(&fifo, "next", 4, c.recsize), 4);
		KTEST_EXPECT_EQ(t, __kfifo_len_r(&fifo, c.recsize), c.stored);
		KTEST_EXPECT_EQ(t, __kfifo_out_r(&fifo, dst, sizeof(dst), c.recsize), c.stored);
		KTEST_EXPECT_MEMEQ(t, dst, src, c.stored);
		KTEST_EXPECT_EQ(t, __kfifo_out_r(&fifo, dst, sizeof(dst), c.recsize), 4);
		KTEST_EXPECT_MEMEQ(t, dst, "next", 4);
		KTEST_EXPECT_EQ(t, fifo.in, fifo.out);
	}

	// The DMA completion stores the clamped length too.
	fifo.in = fifo.out = 0;
	__kfifo_dma_in_finish_r(&fifo, 1000, 1);
	KTEST_EXPECT_EQ(t, fifo.in, 256);
	KTEST_EXPECT_EQ(t, __kfifo_len_r(&fifo, 1), 255);
	__kfifo_dma_out_finish_r(&fifo, 1);
	KTEST_EXPECT_EQ(t, fifo.out, 256);
	__kfifo_free(&fifo);
}

// User copies with a fault part way: only whole elements count, the cursor moves past them.
static void user_copies_fault(struct ktest *t)
{
	mm_segment_t old = get_fs();
	struct uaccess_edge e;
	struct __kfifo fifo;
	unsigned int copied;
	u32 buf[8];

	KTEST_ASSERT(t, uaccess_edge_map(&e));
	set_fs(KERNEL_DS);
	KTEST_ASSERT(t, __kfifo_alloc(&fifo, 16, sizeof(u32), GFP_KERNEL) == 0);
	for (int i = 0; i < 16; i++)
		e.edge[-16 + i] = 0x40 + i;

	// 10 readable bytes of a 16-byte request: two whole elements arrive.
	fifo.in = fifo.out = 14;	// and the copy wraps after the first two
	KTEST_EXPECT_EQ(t, __kfifo_from_user(&fifo, ktest_user_ptr(e.edge - 10), 16, &copied), -EFAULT);
	KTEST_EXPECT_EQ(t, copied, 8);
	KTEST_EXPECT_EQ(t, fifo.in, 16);
	KTEST_EXPECT_EQ(t, __kfifo_out(&fifo, buf, 8), 2);
	KTEST_EXPECT_MEMEQ(t, buf, e.edge - 10, 8);

	// Without a fault: the byte count is cut to whole elements and to the free space.
	KTEST_EXPECT_EQ(t, __kfifo_from_user(&fifo, ktest_user_ptr(e.edge - 16), 15, &copied), 0);
	KTEST_EXPECT_EQ(t, copied, 12);
	KTEST_EXPECT_EQ(t, fifo.in - fifo.out, 3);

	// To user memory: 6 bytes before the edge hold one element; it leaves the FIFO.
	KTEST_EXPECT_EQ(t, __kfifo_to_user(&fifo, ktest_user_ptr(e.edge - 6), 12, &copied), -EFAULT);
	KTEST_EXPECT_EQ(t, copied, 4);
	KTEST_EXPECT_EQ(t, fifo.in - fifo.out, 2);
	KTEST_EXPECT_MEMEQ(t, e.edge - 6, "\x40\x41\x42\x43", 4);
	KTEST_EXPECT_EQ(t, __kfifo_to_user(&fifo, ktest_user_ptr(e.edge - 64), 100, &copied), 0);
	KTEST_EXPECT_EQ(t, copied, 8);
	KTEST_EXPECT_EQ(t, fifo.in, fifo.out);
	__kfifo_free(&fifo);

	set_fs(old);
	uaccess_edge_unmap(&e);
}

static void user_records(struct ktest *t)
{
	mm_segment_t old = get_fs();
	static unsigned char src[300], dst[300];
	struct uaccess_edge e;
	struct __kfifo fifo;
	unsigned int copied;

	KTEST_ASSERT(t, uaccess_edge_map(&e));
	set_fs(KERNEL_DS);
	KTEST_ASSERT(t, __kfifo_alloc(&fifo, 512, 1, GFP_KERNEL) == 0);
	for (unsigned int i = 0; i < sizeof(src); i++)
		src[i] = i ^ 0x5a;

	// 300 bytes with a 1-byte length: a 255-byte record.
	KTEST_EXPECT_EQ(t, __kfifo_from_user_r(&fifo, ktest_user_ptr(src), 300, &copied, 1), 0);
	KTEST_EXPECT_EQ(t, copied, 255);
	KTEST_EXPECT_EQ(t, fifo.in, 256);
	KTEST_EXPECT_EQ(t, __kfifo_len_r(&fifo, 1), 255);

	// A fault adds nothing.
	KTEST_EXPECT_EQ(t, __kfifo_from_user_r(&fifo, ktest_user_ptr(e.edge - 20), 40, &copied, 1), -EFAULT);
	KTEST_EXPECT_EQ(t, copied, 0);
	KTEST_EXPECT_EQ(t, fifo.in, 256);

	// A second record leaves 55 bytes; a 100-byte record then finds no room: nothing copied,
	// no error.
	KTEST_EXPECT_EQ(t, __kfifo_from_user_r(&fifo, ktest_user_ptr(src + 50), 200, &copied, 1), 0);
	KTEST_EXPECT_EQ(t, copied, 200);
	KTEST_EXPECT_EQ(t, __kfifo_from_user_r(&fifo, ktest_user_ptr(src), 100, &copied, 1), 0);
	KTEST_EXPECT_EQ(t, copied, 0);
	KTEST_EXPECT_EQ(t, fifo.in, 457);

	// To user memory: a fault leaves the record in place; a short buffer consumes it whole.
	KTEST_EXPECT_EQ(t, __kfifo_to_user_r(&fifo, ktest_user_ptr(e.edge - 100), 255, &copied, 1), -EFAULT);
	KTEST_EXPECT_EQ(t, copied, 0);
	KTEST_EXPECT_EQ(t, fifo.out, 0);
	KTEST_EXPECT_EQ(t, __kfifo_to_user_r(&fifo, ktest_user_ptr(dst), 100, &copied, 1), 0);
	KTEST_EXPECT_EQ(t, copied, 100);
	KTEST_EXPECT_MEMEQ(t, dst, src, 100);
	KTEST_EXPECT_EQ(t, fifo.out, 256);
	KTEST_EXPECT_EQ(t, __kfifo_to_user_r(&fifo, ktest_user_ptr(dst), 300, &copied, 1), 0);
	KTEST_EXPECT_EQ(t, copied, 200);
	KTEST_EXPECT_MEMEQ(t, dst, src + 50, 200);
	KTEST_EXPECT_EQ(t, __kfifo_to_user_r(&fifo, ktest_user_ptr(dst), 100, &copied, 1), 0);
	KTEST_EXPECT_EQ(t, copied, 0);
	__kfifo_free(&fifo);

	set_fs(old);
	uaccess_edge_unmap(&e);
}

// An entry as DMA sees it: the bytes it covers, as an address in the buffer, and its length.
static bool sg_is(const struct scatterlist *sg, const void *at, unsigned int len)
{
	return page_address(sg_page((struct scatterlist *)sg)) == (void *)((unsigned long)at & PAGE_MASK) &&
	       sg->offset == offset_in_page(at) && sg->length == len;
}

// A 2-page buffer is physically contiguous: each of the two pieces of a wrapped range is one
// entry, split only at the buffer's end, whatever page boundary it crosses; nents bounds them.
static void dma_scatterlists(struct ktest *t)
{
	struct __kfifo fifo;
	struct scatterlist sg[4];
	static const struct {
		bool in;
		unsigned int start, fill; // in and out are start + fill and start
		unsigned int len;
		int nents;
		unsigned int entries;
		unsigned int off0, len0, len1; // the first entry at off0; the second at 0
	} cases[] = {
		// Free space from in = 8000: 192 bytes to the end, then the start of the buffer.
		{ true, 8000, 0, 400, 4, 2, 8000, 192, 208 },
		// More than the free space is cut to it.
		{ true, 8000, 8000, 500, 4, 1, 0, 192, 0 },
		{ true, 100, 0, 5000, 4, 1, 100, 5000, 0 }, // across a page boundary: one entry
		{ true, 8000, 0, 400, 1, 1, 8000, 192, 0 }, // no room for the second piece
		{ true, 0, 8192, 10, 4, 0, 0, 0, 0 },       // full
		// The fill from out.
		{ false, 8100, 300, 1000, 4, 2, 8100, 92, 208 },
		{ false, 8100, 0, 10, 4, 0, 0, 0, 0 },      // empty
	};

	KTEST_ASSERT(t, __kfifo_alloc(&fifo, 8192, 1, GFP_KERNEL) == 0);
	char *data = (char *)fifo.data;
	for (const auto &c : cases) {
		fifo.out = c.start;
		fifo.in = c.start + c.fill;
		sg_init_table(sg, 4);
		unsigned int n = c.in ? __kfifo_dma_in_prepare(&fifo, sg, c.nents, c.len)
				      : __kfifo_dma_out_prepare(&fifo, sg, c.nents, c.len);
		KTEST_EXPECT_MSG(t, n == c.entries, "start %u fill %u len %u: %u entries", c.start,
				 c.fill, c.len, n);
		unsigned int off0 = c.in ? (c.start + c.fill) % 8192 : c.off0;
		if (n >= 1)
			KTEST_EXPECT(t, sg_is(&sg[0], data + off0, c.len0));
		if (n >= 2)
			KTEST_EXPECT(t, sg_is(&sg[1], data, c.len1));
		// Preparing moves neither cursor.
		KTEST_EXPECT_EQ(t, fifo.in - fifo.out, c.fill);
	}
	__kfifo_free(&fifo);

	// Elements of 4 bytes: lengths and offsets are in elements.
	KTEST_ASSERT(t, __kfifo_alloc(&fifo, 1024, 4, GFP_KERNEL) == 0);
	fifo.in = fifo.out = 1020;
	sg_init_table(sg, 4);
	KTEST_EXPECT_EQ(t, __kfifo_dma_in_prepare(&fifo, sg, 4, 10), 2U);
	KTEST_EXPECT(t, sg_is(&sg[0], (char *)fifo.data + 4080, 16));
	KTEST_EXPECT(t, sg_is(&sg[1], fifo.data, 24));
	__kfifo_free(&fifo);
}

// A record received by DMA: the entries lie after the room for its length, which the finish
// writes; sent by DMA, the entries are the record's data and the finish skips it.
static void dma_records(struct ktest *t)
{
	struct __kfifo fifo;
	struct scatterlist sg[2];
	char out[300];

	KTEST_ASSERT(t, __kfifo_alloc(&fifo, 256, 1, GFP_KERNEL) == 0);
	char *data = (char *)fifo.data;
	fifo.in = fifo.out = 250;
	sg_init_table(sg, 2);
	// 2-byte lengths: the data starts at 252 and wraps after 4 bytes.
	KTEST_EXPECT_EQ(t, __kfifo_dma_in_prepare_r(&fifo, sg, 2, 10, 2), 2U);
	KTEST_EXPECT(t, sg_is(&sg[0], data + 252, 4));
	KTEST_EXPECT(t, sg_is(&sg[1], data, 6));
	KTEST_EXPECT_EQ(t, fifo.in, 250U);
	memcpy(data + 252, "abcd", 4);
	memcpy(data, "efghij", 6);
	__kfifo_dma_in_finish_r(&fifo, 10, 2);
	KTEST_EXPECT_EQ(t, fifo.in, 262U);
	KTEST_EXPECT_EQ(t, __kfifo_len_r(&fifo, 2), 10U);

	// Sending it: the data after the prefix, then the record is gone.
	sg_init_table(sg, 2);
	KTEST_EXPECT_EQ(t, __kfifo_dma_out_prepare_r(&fifo, sg, 2, 10, 2), 2U);
	KTEST_EXPECT(t, sg_is(&sg[0], data + 252, 4));
	KTEST_EXPECT(t, sg_is(&sg[1], data, 6));
	KTEST_EXPECT_EQ(t, __kfifo_dma_out_prepare_r(&fifo, sg, 2, 11, 2), 0U); // beyond the fill
	__kfifo_dma_out_finish_r(&fifo, 2);
	KTEST_EXPECT_EQ(t, fifo.out, 262U);

	// A record that does not fit, and one clamped to what a 1-byte length holds.
	fifo.in = fifo.out = 0;
	KTEST_EXPECT_EQ(t, __kfifo_dma_in_prepare_r(&fifo, sg, 2, 255, 2), 0U);
	KTEST_EXPECT_EQ(t, __kfifo_dma_in_prepare_r(&fifo, sg, 1, 300, 1), 1U);
	KTEST_EXPECT(t, sg_is(&sg[0], data + 1, 255));
	__kfifo_dma_in_finish_r(&fifo, 300, 1);
	KTEST_EXPECT_EQ(t, fifo.in, 256U);
	KTEST_EXPECT_EQ(t, __kfifo_out_r(&fifo, out, sizeof(out), 1), 255U);
	__kfifo_free(&fifo);
}

KTEST_SUITE(kfifo, KTEST_CASE(alloc_sizes), KTEST_CASE(elements_in_and_out),
	    KTEST_CASE(wrap_around), KTEST_CASE(init_caller_buffer), KTEST_CASE(records),
	    KTEST_CASE(record_length_clamped), KTEST_CASE(user_copies_fault),
	    KTEST_CASE(user_records), KTEST_CASE(dma_scatterlists), KTEST_CASE(dma_records));
