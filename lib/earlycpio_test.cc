// Finding files in cpio archives in memory: the name remainder and data of a match, continuing
// from the returned offset, directories and short names passed over, padding between entries,
// the long-name warning, and every kind of malformed archive ending the search empty.
#include <norvo/ktest.h>
#include <norvo/earlycpio.h>
#include <norvo/audit.h>
#include <norvo/string.h>
#include <norvo/ktest_log.h>

struct cpio_builder {
	char buf[2048] __aligned(4);
	size_t len;
};

static void pad4(struct cpio_builder *b)
{
	while (b->len & 3)
		b->buf[b->len++] = '\0';
}

// Appends one "newc" entry; magic and the name size may be overridden to build bad headers.
static void add_entry(struct cpio_builder *b, const char *name, unsigned int mode, const char *data,
		      unsigned int size, const char *magic = "070701", int namesize = -1,
		      unsigned int filesize = ~0U)
{
	unsigned int ns = namesize >= 0 ? (unsigned int)namesize : strlen(name) + 1;
	unsigned int fs = filesize != ~0U ? filesize : size;

	b->len += snprintf(b->buf + b->len, sizeof(b->buf) - b->len,
			   "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08x%08X", magic, 7, mode,
			   0, 0, 1, 0, fs, 0, 0, 0, 0, ns, 0);
	memcpy(b->buf + b->len, name, strlen(name) + 1);
	b->len += strlen(name) + 1;
	pad4(b);
	memcpy(b->buf + b->len, data, size);
	b->len += size;
	pad4(b);
}

static void finds_microcode(struct ktest *t)
{
	static struct cpio_builder b;
	struct ktest_log r;
	long next = -1;

	b.len = 0;
	add_entry(&b, "kernel", 040755, "", 0);
	add_entry(&b, "kernel/x86/microcode", 040755, "", 0);
	add_entry(&b, "kernel/x86/microcode/GenuineIntel.bin", 0100644, "INTELCODE", 9);
	size_t after_first = b.len;
	memset(b.buf + b.len, 0, 8); // padding between entries
	b.len += 8;
	add_entry(&b, "kernel/x86/microcode/AuthenticAMD.bin", 0100644, "AMD!", 4, "070702");
	add_entry(&b, "TRAILER!!!", 0, "", 0);

	ktest_log_start(&r);
	struct cpio_data cd = find_cpio_data("kernel/x86/microcode/", b.buf, b.len, &next);
	KTEST_ASSERT(t, cd.data != NULL);
	KTEST_EXPECT_STREQ(t, cd.name, "GenuineIntel.bin");
	KTEST_EXPECT_EQ(t, cd.size, 9U);
	KTEST_EXPECT_MEMEQ(t, cd.data, "INTELCODE", 9);
	KTEST_EXPECT_EQ(t, (unsigned long)cd.data & 3, 0UL);
	KTEST_EXPECT_EQ(t, next, (long)after_first);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "exceeding"), 0);

	// Continuing after it finds the next one (magic 070702, behind padding).
	cd = find_cpio_data("kernel/x86/microcode/", b.buf + next, b.len - next, &next);
	KTEST_ASSERT(t, cd.data != NULL);
	KTEST_EXPECT_STREQ(t, cd.name, "AuthenticAMD.bin");
	KTEST_EXPECT_MEMEQ(t, cd.data, "AMD!", 4);

	// A directory is no match; nor is a path longer than the name.
	cd = find_cpio_data("kernel/x86/microcode", b.buf, b.len, &next);
	KTEST_EXPECT_STREQ(t, cd.name, "/GenuineIntel.bin");
	cd = find_cpio_data("kernel/x86/microcode/GenuineIntel.bin.old", b.buf, b.len, &next);
	KTEST_EXPECT(t, cd.data == NULL && cd.size == 0 && cd.name[0] == '\0');
}

static void long_name_warns(struct ktest *t)
{
	static struct cpio_builder b;
	struct ktest_log r;
	long next;

	b.len = 0;
	add_entry(&b, "dir/a_name_of_twenty_two", 0100600, "x", 1);
	add_entry(&b, "TRAILER!!!", 0, "", 0);
	ktest_log_start(&r);
	struct cpio_data cd = find_cpio_data("dir/", b.buf, b.len, &next);
	KTEST_EXPECT_STREQ(t, cd.name, "a_name_of_twenty_");
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "File dir/a_name_of_twenty_two exceeding MAX_CPIO_FILE_NAME [18]"), 1);
}

struct bad_case {
	const char *what;
	const char *magic;
	int namesize;
	unsigned int filesize;
	size_t cut; // bytes removed from the archive's end
};

static void malformed_archives(struct ktest *t)
{
	static const struct bad_case cases[] = {
		{ "old ASCII magic", "070707", -1, ~0U, 0 },
		{ "not hexadecimal", "07070G", -1, ~0U, 0 },
		{ "data past the end", "070701", -1, 0x1000, 0 },
		{ "size that would wrap", "070701", -1, 0xfffffffc, 0 },
		{ "name size that would wrap", "070701", 0x7fffffff, ~0U, 0 },
		{ "name without its NUL", "070701", 4, ~0U, 0 },
		{ "empty name", "070701", 0, ~0U, 0 },
		{ "archive cut short", "070701", -1, ~0U, 200 },
	};
	static struct cpio_builder b;

	for (const struct bad_case &c : cases) {
		long next = -1;

		b.len = 0;
		add_entry(&b, "file", 0100644, "data", 4, c.magic, c.namesize, c.filesize);
		add_entry(&b, "other", 0100644, "more", 4);
		b.len -= min(c.cut, b.len);
		struct cpio_data cd = find_cpio_data("file", b.buf, b.len, &next);
		if (cd.data || cd.size || cd.name[0] || next != -1)
			ktest_fail(t, __FILE__, __LINE__, "%s: found something", c.what);
		t->checks++;
	}
	// Names without their NUL are passed over, not read: the next entry is found.
	b.len = 0;
	add_entry(&b, "fileX", 0100644, "bad", 3, "070701", 4);
	add_entry(&b, "fileY", 0100644, "good", 4);
	long after = -1;
	struct cpio_data good = find_cpio_data("file", b.buf, b.len, &after);
	KTEST_EXPECT(t, good.data != NULL && good.size == 4);
	KTEST_EXPECT_STREQ(t, good.name, "Y");

	// 110 bytes are not a header.
	b.len = 0;
	add_entry(&b, "f", 0100644, "", 0);
	long next = -1;
	KTEST_EXPECT(t, find_cpio_data("f", b.buf, 110, &next).data == NULL);
	KTEST_EXPECT(t, find_cpio_data("f", b.buf, 116, &next).data != NULL);
}

static void audit_classification(struct ktest *t)
{
	static const struct {
		unsigned int nr;
		int cls;
	} cases[] = { { 5, 2 }, { 295, 3 }, { 102, 4 }, { 11, 5 }, { 358, 5 }, { 3, 0 }, { 0, 0 },
		      { 4, 0 }, { 1000, 0 } };

	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, audit_classify_syscall(0, c.nr), c.cls);
	KTEST_EXPECT_EQ(t, audit_classify_arch(0), 0);
	KTEST_EXPECT_EQ(t, audit_classify_arch(0x40000003), 0);
}

KTEST_SUITE(earlycpio, KTEST_CASE(finds_microcode), KTEST_CASE(long_name_warns),
	    KTEST_CASE(malformed_archives), KTEST_CASE(audit_classification));
