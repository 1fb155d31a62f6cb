// Sequential files driven through seq_read and seq_lseek: a generator of numbered records (one
// of them larger than a page, one that its show skips) read back in pieces of many sizes, seeks
// into the middle of records, one-record files, and the output primitives at the buffer's end.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>

enum { NR_RECORDS = 40, BIG_RECORD = 7, BIG_SIZE = 10000, SKIPPED = 12 };

struct gen {
	int shows[NR_RECORDS]; // show calls per record
	int starts, stops;
};

static struct gen gen;

static void *gen_start(struct seq_file *, loff_t *pos)
{
	gen.starts++;
	return *pos < NR_RECORDS ? (void *)(long)(*pos + 1) : nullptr;
}

static void *gen_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return *pos < NR_RECORDS ? (void *)(long)(*pos + 1) : nullptr;
}

static void gen_stop(struct seq_file *, void *)
{
	gen.stops++;
}

static int gen_show(struct seq_file *m, void *v)
{
	long i = (long)v - 1;

	gen.shows[i]++;
	seq_printf(m, "record %ld:", i);
	if (i == BIG_RECORD) {
		for (int k = 0; k < BIG_SIZE; k++)
			seq_putc(m, (char)('a' + k % 26));
	}
	seq_putc(m, '\n');
	// Written, then dropped: the record must vanish from the output.
	return i == SKIPPED ? 1 : 0;
}

static const struct seq_operations gen_ops = {
	.start = gen_start,
	.stop = gen_stop,
	.next = gen_next,
	.show = gen_show,
};

static char expected[NR_RECORDS * 16 + BIG_SIZE];
static size_t expected_len;

static void build_expected(void)
{
	char *p = expected;

	for (int i = 0; i < NR_RECORDS; i++) {
		if (i == SKIPPED)
			continue;
		p += sprintf(p, "record %d:", i);
		if (i == BIG_RECORD)
			for (int k = 0; k < BIG_SIZE; k++)
				*p++ = (char)('a' + k % 26);
		*p++ = '\n';
	}
	expected_len = (size_t)(p - expected);
}

static struct file file;

static int open_gen(void)
{
	memset(&file, 0, sizeof(file));
	memset(&gen, 0, sizeof(gen));
	file.f_cred = current_cred();
	file.f_mode = FM_READ | FM_PREAD | FM_PWRITE;
	return seq_open(&file, &gen_ops);
}

static struct seq_file *seq(void)
{
	return (struct seq_file *)file.private_data;
}

static char out[sizeof(expected) + 64];

// Reads everything in pieces of `chunk` bytes through the file position.
static size_t read_all(struct ktest *t, size_t chunk)
{
	size_t total = 0;

	for (;;) {
		ssize_t n = seq_read(&file, ktest_user_ptr(out + total), chunk, &file.f_pos);
		if (n <= 0) {
			KTEST_EXPECT_EQ(t, n, 0);
			break;
		}
		total += (size_t)n;
		if (total > sizeof(expected))
			break;
	}
	return total;
}

// Every piece size gives the same byte stream; a record's rest is served without showing it
// again; the buffer doubles from a page until the large record fits; every start is stopped.
static void reads_of_every_size_give_one_stream(struct ktest *t)
{
	static const size_t chunks[] = { 1, 2, 7, 100, 4095, 4096, 4097, 20000, sizeof(out) };

	build_expected();
	for (size_t chunk : chunks) {
		KTEST_ASSERT(t, open_gen() == 0);
		size_t got = read_all(t, chunk);
		if (got != expected_len || memcmp(out, expected, expected_len))
			ktest_fail(t, __FILE__, __LINE__, "chunk %zu: %zu bytes, want %zu", chunk, got,
				   expected_len);
		t->checks++;
		KTEST_EXPECT_EQ(t, seq()->size, (size_t)16384);
		KTEST_EXPECT_EQ(t, gen.starts, gen.stops);
		// Byte by byte, each record is shown once (the large one once per buffer size
		// tried): the rest of a record comes from the buffer.
		if (chunk == 1) {
			for (int i = 0; i < NR_RECORDS; i++)
				KTEST_EXPECT_EQ(t, gen.shows[i], i == BIG_RECORD ? 3 : 1);
		}
		KTEST_EXPECT_EQ(t, seq_release(nullptr, &file), 0);
	}
}

struct seek_case {
	loff_t offset;
	int whence;
	loff_t want;
};

// Seeks replay the iterator to any offset, also inside a record; only SEEK_SET and SEEK_CUR are
// taken, and no negative result.
static void seeks_land_inside_records(struct ktest *t)
{
	static const struct seek_case cases[] = {
		{ 5, SEEK_SET, 5 },
		{ 300, SEEK_SET, 300 },
		{ 40, SEEK_CUR, 340 },
		{ -1, SEEK_SET, -EINVAL },
		{ 0, SEEK_END, -EINVAL },
		{ -100000, SEEK_CUR, -EINVAL },
		{ 0, SEEK_SET, 0 },
	};
	static char buf[64];

	build_expected();
	KTEST_ASSERT(t, open_gen() == 0);
	for (const struct seek_case &c : cases) {
		loff_t before = file.f_pos;
		loff_t got = seq_lseek(&file, c.offset, c.whence);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "seek %lld/%d: %lld, want %lld", c.offset,
				   c.whence, got, c.want);
		t->checks++;
		loff_t pos = got >= 0 ? got : before;
		KTEST_EXPECT_EQ(t, file.f_pos, pos);
		ssize_t n = seq_read(&file, ktest_user_ptr(buf), 20, &file.f_pos);
		KTEST_EXPECT_EQ(t, n, (ssize_t)20);
		KTEST_EXPECT(t, !memcmp(buf, expected + pos, 20));
		seq_lseek(&file, pos, SEEK_SET);
	}
	// Into the middle of the large record, then past the end.
	loff_t mid = 3000;
	KTEST_EXPECT_EQ(t, seq_lseek(&file, mid, SEEK_SET), mid);
	KTEST_EXPECT_EQ(t, seq_read(&file, ktest_user_ptr(buf), 30, &file.f_pos), (ssize_t)30);
	KTEST_EXPECT(t, !memcmp(buf, expected + mid, 30));
	KTEST_EXPECT_EQ(t, seq_lseek(&file, (loff_t)expected_len + 10, SEEK_SET),
			(loff_t)expected_len + 10);
	KTEST_EXPECT_EQ(t, seq_read(&file, ktest_user_ptr(buf), 30, &file.f_pos), 0);
	// A positioned read at another offset replays too.
	loff_t at = 200;
	KTEST_EXPECT_EQ(t, seq_read(&file, ktest_user_ptr(buf), 10, &at), (ssize_t)10);
	KTEST_EXPECT(t, !memcmp(buf, expected + 200, 10));
	KTEST_EXPECT(t, !(file.f_mode & FM_PWRITE));
	KTEST_EXPECT_EQ(t, seq_release(nullptr, &file), 0);
}

static int show_hello(struct seq_file *m, void *)
{
	seq_printf(m, "hello %s\n", (const char *)m->private_);
	return 0;
}

// A one-record file reads whole, then ends.
static void single_open_reads_once(struct ktest *t)
{
	static char data[] = "world";
	static char buf[64];
	struct ktest_mem before;

	ktest_mem_take(&before);
	memset(&file, 0, sizeof(file));
	file.f_cred = current_cred();
	KTEST_ASSERT(t, single_open(&file, show_hello, data) == 0);
	KTEST_EXPECT_EQ(t, seq_read(&file, ktest_user_ptr(buf), sizeof(buf), &file.f_pos),
			(ssize_t)12);
	KTEST_EXPECT(t, !memcmp(buf, "hello world\n", 12));
	KTEST_EXPECT_EQ(t, seq_read(&file, ktest_user_ptr(buf), sizeof(buf), &file.f_pos), 0);
	KTEST_EXPECT_EQ(t, single_release(nullptr, &file), 0);

	memset(&file, 0, sizeof(file));
	file.f_cred = current_cred();
	KTEST_ASSERT(t, single_open_size(&file, show_hello, data, 3 * PAGE_SIZE) == 0);
	KTEST_EXPECT_EQ(t, seq()->size, (size_t)(3 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, seq_read(&file, ktest_user_ptr(buf), 5, &file.f_pos), (ssize_t)5);
	KTEST_EXPECT_EQ(t, seq_read(&file, ktest_user_ptr(buf), sizeof(buf), &file.f_pos),
			(ssize_t)7);
	KTEST_EXPECT(t, !memcmp(buf, " world\n", 7));
	KTEST_EXPECT_EQ(t, single_release(nullptr, &file), 0);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static char edge_buf[16];
static struct seq_file m;

static void reset(void)
{
	memset(&m, 0, sizeof(m));
	m.buf = edge_buf;
	m.size = sizeof(edge_buf);
	memset(edge_buf, 0, sizeof(edge_buf));
}

// The primitives at the end of the buffer: one byte stays free except for seq_putc, escapes
// need room for all four bytes, numbers and padding.
static void output_primitives_at_the_edge(struct ktest *t)
{
	reset();
	KTEST_EXPECT_EQ(t, seq_puts(&m, "0123456789abcde"), 0);
	KTEST_EXPECT_EQ(t, m.count, (size_t)15);
	KTEST_EXPECT_EQ(t, seq_putc(&m, 'f'), 0);
	KTEST_EXPECT(t, seq_has_overflowed(&m));
	KTEST_EXPECT_EQ(t, seq_putc(&m, 'g'), -1);

	reset();
	KTEST_EXPECT_EQ(t, seq_puts(&m, "0123456789abcdef"), -1);
	KTEST_EXPECT(t, seq_has_overflowed(&m));

	reset();
	KTEST_EXPECT_EQ(t, seq_escape(&m, "a b\\c", " \t\n\\"), 0);
	KTEST_EXPECT_EQ(t, m.count, (size_t)11);
	KTEST_EXPECT(t, !memcmp(edge_buf, "a\\040b\\134c", 11));
	reset();
	m.count = 13;
	KTEST_EXPECT_EQ(t, seq_escape(&m, " ", " "), -1);
	KTEST_EXPECT(t, seq_has_overflowed(&m));

	reset();
	KTEST_EXPECT_EQ(t, seq_put_decimal_ll(&m, ' ', -42), 0);
	KTEST_EXPECT_EQ(t, seq_put_decimal_ull(&m, ':', 7), 0);
	KTEST_EXPECT_EQ(t, seq_put_decimal_ull(&m, 0, 1234), 0);
	KTEST_EXPECT_EQ(t, m.count, (size_t)10);
	KTEST_EXPECT(t, !memcmp(edge_buf, " -42:71234", 10));
	KTEST_EXPECT_EQ(t, seq_put_decimal_ull(&m, ' ', 123456), -1);

	reset();
	seq_setwidth(&m, 6);
	seq_puts(&m, "ab");
	seq_pad(&m, '|');
	KTEST_EXPECT_EQ(t, m.count, (size_t)7);
	KTEST_EXPECT(t, !memcmp(edge_buf, "ab    |", 7));
	// Escapes that would overtake the unread text fail.
	static char tight[8] = "  ";
	KTEST_EXPECT(t, mangle_path(tight, tight, " ") == nullptr);

	static char path[32] = "x";
	strcpy(path + 8, "a b");
	char *end = mangle_path(path, path + 8, " ");
	KTEST_ASSERT(t, end != nullptr);
	KTEST_EXPECT_EQ(t, end - path, 6);
	KTEST_EXPECT(t, !memcmp(path, "a\\040b", 6));
}

KTEST_SUITE(seq_file, KTEST_CASE(reads_of_every_size_give_one_stream),
	    KTEST_CASE(seeks_land_inside_records), KTEST_CASE(single_open_reads_once),
	    KTEST_CASE(output_primitives_at_the_edge));
