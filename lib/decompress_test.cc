// The decompressors against data that the host's own tools compressed (the same payload this file
// computes): every method whole, after and before other data, cut short and spoiled.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/decompress/generic.h>
#include <norvo/string.h>
#include <norvo/vmalloc.h>
#include <norvo/vmstat.h>

// Must match tools/gen_decompress_vectors.py.
static const size_t payload_size = 3 * 32 * 1024 + 1234;

static u8 payload_byte_state(size_t i, u32 *x)
{
	static const char text[] = "the initial ram file system, packed small. ";

	if ((i >> 12) & 1) {
		*x ^= *x << 13;
		*x ^= *x >> 17;
		*x ^= *x << 5;
		return (u8)*x;
	}
	return (u8)text[i % (sizeof(text) - 1)];
}

#define VECTOR(name)                                                                         \
	extern "C" const unsigned char dtest_##name[], dtest_##name##_end[];
VECTOR(gzip)
VECTOR(bzip2)
VECTOR(lzma)
VECTOR(xz_crc32)
VECTOR(xz_crc64)
VECTOR(lzo)
VECTOR(lz4)

static const struct vector {
	const char *method;
	const unsigned char *start, *end;
	bool spoil_detected; // a flipped bit in the body is caught by a checksum
} vectors[] = {
	{ "gzip", dtest_gzip, dtest_gzip_end, true },
	{ "bzip2", dtest_bzip2, dtest_bzip2_end, true },
	{ "lzma", dtest_lzma, dtest_lzma_end, false },
	{ "xz", dtest_xz_crc32, dtest_xz_crc32_end, true },
	{ "xz", dtest_xz_crc64, dtest_xz_crc64_end, true },
	{ "lzo", dtest_lzo, dtest_lzo_end, true },
	{ "lz4", dtest_lz4, dtest_lz4_end, false },
};

// What flush received: compared with the payload as it arrives.
static struct {
	size_t got;
	u32 x;
	bool mismatch;
	unsigned chunks;
	long refuse_after; // flush takes only this many calls, then fails (-1: never)
	char error[64];
} sink;

static long check_flush(void *buf, unsigned long n)
{
	const u8 *p = (const u8 *)buf;

	if (sink.refuse_after >= 0 && sink.chunks >= (unsigned long)sink.refuse_after)
		return 0;
	sink.chunks++;
	for (unsigned long i = 0; i < n; i++, sink.got++)
		if (sink.got >= payload_size || p[i] != payload_byte_state(sink.got, &sink.x))
			sink.mismatch = true;
	return (long)n;
}

static void note_error(const char *why)
{
	if (!sink.error[0])
		strlcpy(sink.error, why, sizeof(sink.error));
}

static void sink_reset(long refuse_after = -1)
{
	memset(&sink, 0, sizeof(sink));
	sink.x = 0x2545F491;
	sink.refuse_after = refuse_after;
}

// Runs the piece in buf through the method its magic names.
static int run(struct ktest *t, const struct vector &v, unsigned char *buf, long len, long *pos)
{
	const char *name;
	decompress_fn fn = decompress_method(buf, len, &name);

	KTEST_EXPECT(t, fn != NULL);
	KTEST_EXPECT_STREQ(t, name ? name : "(none)", v.method);
	*pos = -1;
	return fn ? fn(buf, len, NULL, check_flush, NULL, pos, note_error) : -1;
}

// The legacy LZ4 format decodes into a buffer of a whole 8 MB block. A small machine, after the
// folder's other suites, may not have that much free, and the page allocator's answer to a kernel
// thread it cannot serve is the end of the machine: the method runs only where it fits (the
// 128 MB and 1 GB boots run it always).
static bool fits_here(const struct vector &v)
{
	const unsigned long need = (8UL << 20) + (2UL << 20);

	if (strcmp(v.method, "lz4") || global_page_state(NR_FREE_PAGES) >= need >> PAGE_SHIFT)
		return true;
	printk("ktest: the lz4 vector needs 10 MB free: not run at this memory size\n");
	return false;
}

static void every_method_gives_the_payload_back(struct ktest *t)
{
	for (const auto &v : vectors) {
		if (!fits_here(v))
			continue;
		long len = v.end - v.start, pos;
		unsigned char *buf = (unsigned char *)vmalloc(len + 64);

		KTEST_ASSERT(t, buf);
		memcpy(buf, v.start, len);
		// What follows the piece in an archive: its own bytes must stay unread.
		memcpy(buf + len, "07070100000000", 14);
		memset(buf + len + 14, 0, 50);
		sink_reset();
		KTEST_EXPECT_EQ(t, run(t, v, buf, len + 64, &pos), 0);
		KTEST_EXPECT_EQ(t, sink.got, payload_size);
		KTEST_EXPECT(t, !sink.mismatch);
		KTEST_EXPECT_EQ(t, pos, len);
		KTEST_EXPECT_GT(t, sink.chunks, 0u);
		if (sink.error[0])
			ktest_fail(t, __FILE__, __LINE__, "%s: %s", v.method, sink.error);
		vfree(buf);
	}
}

static void cut_short_or_spoiled_fails(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);

	// A first whole run of each: the page tables that map the decoders' large buffers are
	// allocated once and stay, which is not what the snapshot looks for.
	for (const auto &v : vectors) {
		long pos;
		if (!fits_here(v))
			continue;
		sink_reset();
		run(t, v, (unsigned char *)v.start, v.end - v.start, &pos);
	}
	for (const auto &v : vectors) {
		long len = v.end - v.start, pos;

		if (!fits_here(v))
			continue;
		ktest_mem_take(&before);
		unsigned char *buf = (unsigned char *)vmalloc(len);
		KTEST_ASSERT(t, buf);
		// Cut short: the output so far may be right, the call must not succeed.
		memcpy(buf, v.start, len);
		sink_reset();
		KTEST_EXPECT_EQ(t, run(t, v, buf, len / 2, &pos), -1);
		KTEST_EXPECT(t, sink.error[0] != 0);
		KTEST_EXPECT(t, sink.got < payload_size);
		KTEST_EXPECT(t, pos >= 0 && pos <= len / 2);

		// One flipped bit in the middle of the body.
		buf[len / 2] ^= 0x10;
		sink_reset();
		int ret = run(t, v, buf, len, &pos);
		if (v.spoil_detected)
			KTEST_EXPECT_EQ(t, ret, -1);
		else // no checksum: at least the output differs
			KTEST_EXPECT(t, ret == -1 || sink.mismatch || sink.got != payload_size);
		vfree(buf);
		KTEST_EXPECT_MEM_RESTORED(t, &before);
	}
}

// A flush that does not take its chunk stops the decompressor with an error.
static void refused_output_stops(struct ktest *t)
{
	for (const auto &v : vectors) {
		long len = v.end - v.start, pos;
		if (!fits_here(v))
			continue;
		unsigned char *buf = (unsigned char *)vmalloc(len);

		KTEST_ASSERT(t, buf);
		memcpy(buf, v.start, len);
		sink_reset(0);
		KTEST_EXPECT_EQ(t, run(t, v, buf, len, &pos), -1);
		KTEST_EXPECT_STREQ(t, sink.error, "write error");
		vfree(buf);
	}
}

static void methods_by_magic(struct ktest *t)
{
	static const struct {
		unsigned char magic[2];
		const char *name;
	} cases[] = {
		{ { 0x1f, 0x8b }, "gzip" }, { { 0x1f, 0x9e }, "gzip" }, { { 0x42, 0x5a }, "bzip2" },
		{ { 0x5d, 0x00 }, "lzma" }, { { 0xfd, 0x37 }, "xz" },	 { { 0x89, 0x4c }, "lzo" },
		{ { 0x02, 0x21 }, "lz4" },  { { 0x30, 0x37 }, NULL },	 { { 0x1f, 0x00 }, NULL },
		{ { 0x00, 0x00 }, NULL },
	};
	for (const auto &c : cases) {
		const char *name = "unset";
		decompress_fn fn = decompress_method(c.magic, 2, &name);
		KTEST_EXPECT_EQ(t, fn != NULL, c.name != NULL);
		KTEST_EXPECT_STREQ(t, name ? name : "(none)", c.name ? c.name : "(none)");
	}
	const char *name = "unset";
	KTEST_EXPECT(t, decompress_method((const unsigned char *)"\x1f", 1, &name) == NULL);
	KTEST_EXPECT(t, name == NULL);
}

KTEST_SUITE(decompress, KTEST_CASE(every_method_gives_the_payload_back),
	    KTEST_CASE(cut_short_or_spoiled_fails), KTEST_CASE(refused_output_stops),
	    KTEST_CASE(methods_by_magic));
