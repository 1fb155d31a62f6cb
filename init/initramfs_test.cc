// The archive unpacker: archives built here entry by entry are unpacked into a scratch directory
// (the unpacker writes relative names below the current directory) and the tree is read back
// through the file calls. Each case works in a directory of its own under /ktest-initramfs.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/stat.h>
#include <norvo/fs.h>
#include <norvo/fcntl.h>
#include <norvo/namei.h>
#include <norvo/errno.h>
#include <norvo/decompress/generic.h>
#include <norvo/syscalls.h>
#include "do_mounts.h"

// zlib's deflate makes the compressed fixtures; built without its own allocator.
#define Z_SOLO
#include <zlib.h>

// ---- building archives ------------------------------------------------------------------------

struct cpio_builder {
	char *buf;
	unsigned long len, size;
};

static void cb_init(struct cpio_builder *b, unsigned long size)
{
	b->buf = (char *)vmalloc(size);
	b->len = 0;
	b->size = b->buf ? size : 0;
}

static void cb_bytes(struct cpio_builder *b, const void *p, unsigned long n)
{
	if (b->len + n > b->size) {
		b->size = 0; // marks the builder as overrun; the case then fails on it
		return;
	}
	memcpy(b->buf + b->len, p, n);
	b->len += n;
}

static void cb_pad(struct cpio_builder *b)
{
	static const char zeros[4] = {};
	cb_bytes(b, zeros, (4 - b->len % 4) % 4);
}

struct entry_opts {
	unsigned long ino, nlink, mtime;
	// Header values that differ from the truth, for the cases that lie about lengths.
	unsigned long filesize, namesize;
	bool fake_filesize, fake_namesize;
	const char *magic;
};

static void cb_entry(struct cpio_builder *b, const char *name, unsigned long mode,
		     const void *body, unsigned long body_len, const struct entry_opts *o = NULL)
{
	static const struct entry_opts none = {};
	char header[111];
	unsigned long namesize = strlen(name) + 1;

	if (!o)
		o = &none;
	snprintf(header, sizeof(header),
		 "%s%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX",
		 o->magic ? o->magic : "070701", o->ino ? o->ino : 721, mode, 0UL, 0UL,
		 o->nlink ? o->nlink : 1, o->mtime, o->fake_filesize ? o->filesize : body_len, 0UL,
		 0UL, S_ISCHR(mode) ? 1UL : 0UL, S_ISCHR(mode) ? 3UL : 0UL,
		 o->fake_namesize ? o->namesize : namesize, 0UL);
	cb_bytes(b, header, 110);
	cb_bytes(b, name, namesize);
	cb_pad(b);
	cb_bytes(b, body, body_len);
	cb_pad(b);
}

static void cb_trailer(struct cpio_builder *b)
{
	cb_entry(b, "TRAILER!!!", 0, NULL, 0);
}

// ---- the scratch directory and reading back ---------------------------------------------------

static char case_dir[64];

// Makes /ktest-initramfs/<name> and enters it.
static bool enter(const char *name)
{
	init_mkdir("/ktest-initramfs", 0755);
	snprintf(case_dir, sizeof(case_dir), "/ktest-initramfs/%s", name);
	return init_mkdir(case_dir, 0755) == 0 && init_chdir(case_dir) == 0;
}

static void leave(struct cpio_builder *b)
{
	init_chdir("/");
	vfree(b->buf);
}

// The first bytes of a file (NUL-terminated), or "" when it cannot be read.
static const char *contents(const char *name)
{
	static char out[64];
	long fd = init_open(name, O_RDONLY, 0), n = 0;

	out[0] = '\0';
	if (fd < 0)
		return out;
	n = sys_read((unsigned int)fd, (__force char __user *)out, sizeof(out) - 1);
	out[n > 0 ? n : 0] = '\0';
	sys_close((unsigned int)fd);
	return out;
}

static long lstat_mode(const char *name, struct stat *st)
{
	long err = init_lstat(name, st);
	return err ? err : (long)st->st_mode;
}

static long link_length(const char *name)
{
	static char target[PATH_MAX];
	return sys_readlink((__force const char __user *)name, (__force char __user *)target,
			    sizeof(target));
}

// ---- cases ------------------------------------------------------------------------------------

static void entry_types_land_with_their_attributes(struct ktest *t)
{
	struct cpio_builder b;
	struct stat st;
	struct entry_opts dir_time = { .mtime = 1000000 };

	KTEST_ASSERT(t, enter("types"));
	cb_init(&b, 4096);
	cb_entry(&b, "d", S_IFDIR | 0750, NULL, 0, &dir_time);
	cb_entry(&b, "d/f", S_IFREG | 0640, "hello", 5);
	cb_entry(&b, "d/l", S_IFLNK | 0777, "f", 1);
	cb_entry(&b, "d/c", S_IFCHR | 0600, NULL, 0);
	cb_entry(&b, "d/p", S_IFIFO | 0644, NULL, 0);
	cb_trailer(&b);
	KTEST_ASSERT(t, b.size);

	KTEST_EXPECT(t, unpack_to_rootfs(b.buf, b.len) == NULL);
	KTEST_EXPECT_EQ(t, lstat_mode("d", &st), S_IFDIR | 0750);
	// Set after the entries below it were made, so it is the archive's.
	KTEST_EXPECT_EQ(t, st.st_mtime, 1000000);
	KTEST_EXPECT_EQ(t, lstat_mode("d/f", &st), S_IFREG | 0640);
	KTEST_EXPECT_EQ(t, st.st_size, 5);
	KTEST_EXPECT_STREQ(t, contents("d/f"), "hello");
	KTEST_EXPECT_EQ(t, lstat_mode("d/l", &st) & S_IFMT, S_IFLNK);
	KTEST_EXPECT_STREQ(t, contents("d/l"), "hello");
	KTEST_EXPECT_EQ(t, lstat_mode("d/c", &st), S_IFCHR | 0600);
	KTEST_EXPECT_EQ(t, st.st_rdev, new_encode_dev(MKDEV(1, 3)));
	KTEST_EXPECT_EQ(t, lstat_mode("d/p", &st), S_IFIFO | 0644);
	leave(&b);
}

// Archives and NUL padding follow each other; a later entry of another type replaces an earlier
// one, an existing directory stays.
static void concatenated_archives_form_one_tree(struct ktest *t)
{
	struct cpio_builder b;
	struct stat st;
	static const char pad[13] = {};

	KTEST_ASSERT(t, enter("concat"));
	cb_init(&b, 4096);
	cb_entry(&b, "x", S_IFDIR | 0755, NULL, 0);
	cb_entry(&b, "keep", S_IFDIR | 0755, NULL, 0);
	cb_entry(&b, "keep/a", S_IFREG | 0644, "1", 1);
	cb_trailer(&b);
	cb_bytes(&b, pad, sizeof(pad)); // leaves the next archive misaligned
	cb_pad(&b);
	cb_entry(&b, "x", S_IFREG | 0644, "file", 4);
	cb_entry(&b, "keep", S_IFDIR | 0700, NULL, 0);
	cb_trailer(&b);
	KTEST_ASSERT(t, b.size);

	KTEST_EXPECT(t, unpack_to_rootfs(b.buf, b.len) == NULL);
	KTEST_EXPECT_EQ(t, lstat_mode("x", &st), S_IFREG | 0644);
	KTEST_EXPECT_STREQ(t, contents("x"), "file");
	KTEST_EXPECT_EQ(t, lstat_mode("keep", &st) & S_IFMT, S_IFDIR);
	KTEST_EXPECT_STREQ(t, contents("keep/a"), "1");
	leave(&b);
}

// Two entries of one file (same inode and device numbers, nlink 2): the second is a link to the
// first and its body is the shared file's data.
static void hard_links_share_the_file(struct ktest *t)
{
	struct cpio_builder b;
	struct stat st1, st2;
	struct entry_opts linked = { .ino = 42, .nlink = 2 };

	KTEST_ASSERT(t, enter("hardlink"));
	cb_init(&b, 4096);
	cb_entry(&b, "one", S_IFREG | 0644, NULL, 0, &linked);
	cb_entry(&b, "two", S_IFREG | 0644, "shared", 6, &linked);
	cb_trailer(&b);
	KTEST_ASSERT(t, b.size);

	KTEST_EXPECT(t, unpack_to_rootfs(b.buf, b.len) == NULL);
	KTEST_ASSERT(t, init_lstat("one", &st1) == 0 && init_lstat("two", &st2) == 0);
	KTEST_EXPECT_EQ(t, st1.st_ino, st2.st_ino);
	KTEST_EXPECT_EQ(t, st1.st_nlink, 2);
	KTEST_EXPECT_STREQ(t, contents("one"), "shared");
	leave(&b);
}

// A name of the longest accepted length and a link target of the longest length gathered into
// one buffer; then a name one byte too long is passed over, and the archive goes on.
static void longest_names_and_targets(struct ktest *t)
{
	struct cpio_builder b;
	struct stat st;
	char *name = (char *)kmalloc(PATH_MAX + 2, GFP_KERNEL);
	char *target = (char *)kmalloc(PATH_MAX + 1, GFP_KERNEL);
	size_t n = 0;

	KTEST_ASSERT(t, name && target && enter("long"));
	cb_init(&b, 64 * 1024);
	// Directories of 250-character names, each created by the archive, so that a link name of
	// 4095 characters has a place to live.
	while (n + 251 < PATH_MAX - 1 - 2) {
		memset(name + n, 'd', 250);
		name[n + 250] = '\0';
		cb_entry(&b, name, S_IFDIR | 0755, NULL, 0);
		name[n + 250] = '/';
		n += 251;
	}
	memset(name + n, 'l', PATH_MAX - 1 - n);
	name[PATH_MAX - 1] = '\0';
	memset(target, 't', PATH_MAX - 1);
	target[PATH_MAX - 1] = '\0';
	// A 4096-byte body: the target and its NUL, the largest the unpacker gathers.
	cb_entry(&b, name, S_IFLNK | 0777, target, PATH_MAX);
	name[PATH_MAX - 1] = 'x';
	name[PATH_MAX] = '\0';
	cb_entry(&b, name, S_IFREG | 0644, "skipped", 7);
	cb_entry(&b, "after", S_IFREG | 0644, "still here", 10);
	cb_trailer(&b);
	KTEST_ASSERT(t, b.size);

	KTEST_EXPECT(t, unpack_to_rootfs(b.buf, b.len) == NULL);
	name[PATH_MAX - 1] = '\0';
	KTEST_EXPECT_EQ(t, lstat_mode(name, &st) & S_IFMT, S_IFLNK);
	KTEST_EXPECT_EQ(t, link_length(name), PATH_MAX - 1);
	KTEST_EXPECT_STREQ(t, contents("after"), "still here");
	kfree(name);
	kfree(target);
	leave(&b);
}

// Body lengths near 2^32: the next header lies beyond the end of the input, so everything after
// the entry is its body, and nothing after it may be taken for an entry.
static void body_lengths_near_4g_do_not_wrap(struct ktest *t)
{
	static const unsigned long lengths[] = { 0xffffffffUL, 0xfffffff0UL, 0xffffff00UL };

	for (unsigned long len : lengths) {
		struct cpio_builder b;
		char dir[32];
		struct stat st;
		struct entry_opts huge = { .filesize = len, .fake_filesize = true };

		snprintf(dir, sizeof(dir), "huge-%lx", len);
		KTEST_ASSERT(t, enter(dir));
		cb_init(&b, 4096);
		cb_entry(&b, "fifo", S_IFIFO | 0644, NULL, 0, &huge);
		cb_entry(&b, "behind", S_IFREG | 0644, "x", 1);
		cb_trailer(&b);
		KTEST_ASSERT(t, b.size);

		KTEST_EXPECT(t, unpack_to_rootfs(b.buf, b.len) == NULL);
		KTEST_EXPECT_EQ(t, init_lstat("behind", &st), -ENOENT);
		KTEST_EXPECT_EQ(t, init_lstat("TRAILER!!!", &st), -ENOENT);
		leave(&b);
	}
}

// A name whose length field runs past its NUL-less text is no name.
static void names_without_their_nul_are_passed_over(struct ktest *t)
{
	struct cpio_builder b;
	struct stat st;
	struct entry_opts cut = { .namesize = 3, .fake_namesize = true };

	KTEST_ASSERT(t, enter("nonul"));
	cb_init(&b, 4096);
	// "abcd" with a name length of 3: the third byte is 'c', not the NUL.
	cb_entry(&b, "abcd", S_IFREG | 0644, NULL, 0, &cut);
	cb_entry(&b, "ok", S_IFREG | 0644, "y", 1);
	cb_trailer(&b);
	KTEST_ASSERT(t, b.size);

	KTEST_EXPECT(t, unpack_to_rootfs(b.buf, b.len) == NULL);
	KTEST_EXPECT_EQ(t, init_lstat("ab", &st), -ENOENT);
	KTEST_EXPECT_EQ(t, init_lstat("abc", &st), -ENOENT);
	KTEST_EXPECT_STREQ(t, contents("ok"), "y");
	leave(&b);
}

static voidpf test_zalloc(voidpf, uInt items, uInt size)
{
	return decompress_alloc_array(items, size);
}

static void test_zfree(voidpf, voidpf p)
{
	decompress_free(p);
}

// The archive as one gzip member, in a new vmalloc buffer (NULL on failure).
static char *gzip_of(const char *in, unsigned long len, unsigned long *out_len)
{
	z_stream strm = {};
	char *out;

	strm.zalloc = test_zalloc;
	strm.zfree = test_zfree;
	if (deflateInit2(&strm, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
		return NULL;
	unsigned long size = deflateBound(&strm, len) + 64;
	out = (char *)vmalloc(size);
	if (out) {
		strm.next_in = (Bytef *)in;
		strm.avail_in = (uInt)len;
		strm.next_out = (Bytef *)out;
		strm.avail_out = (uInt)size;
		if (deflate(&strm, Z_FINISH) != Z_STREAM_END) {
			vfree(out);
			out = NULL;
		}
		*out_len = strm.total_out;
	}
	deflateEnd(&strm);
	return out;
}

// The decoder hands its output over in 64 KiB chunks: a header that straddles two of them is
// gathered piece by piece. The entry behind it has a name too long to take and is passed over;
// the unpacker must then look for the next header, not parse the gathered one again.
static void headers_across_decoder_chunks(struct ktest *t)
{
	static const unsigned long chunk = 64 * 1024;
	struct cpio_builder b;
	unsigned long gz_len = 0;
	char *body, *long_name, *gz;

	KTEST_ASSERT(t, enter("chunks"));
	body = (char *)vmalloc(chunk);
	long_name = (char *)kmalloc(PATH_MAX + 2, GFP_KERNEL);
	KTEST_ASSERT(t, body && long_name);
	cb_init(&b, 2 * chunk);
	memset(body, 'p', chunk);
	// "pad": a 116-byte header and name, then a body that ends 52 bytes before the chunk's end.
	cb_entry(&b, "pad", S_IFREG | 0644, body, chunk - 52 - 116);
	KTEST_EXPECT_EQ(t, b.len, chunk - 52);
	memset(long_name, 'n', PATH_MAX);
	long_name[PATH_MAX] = '\0';
	cb_entry(&b, long_name, S_IFREG | 0644, "lost", 4);
	cb_entry(&b, "after", S_IFREG | 0644, "ok", 2);
	cb_entry(&b, "split", S_IFDIR | 0755, NULL, 0);
	cb_trailer(&b);
	KTEST_ASSERT(t, b.size);
	gz = gzip_of(b.buf, b.len, &gz_len);
	KTEST_ASSERT(t, gz);

	char *msg = unpack_to_rootfs(gz, gz_len);
	KTEST_EXPECT(t, msg == NULL);
	if (msg)
		ktest_fail(t, __FILE__, __LINE__, "unpacking said: %s", msg);
	struct stat st;
	KTEST_EXPECT_EQ(t, lstat_mode("pad", &st), S_IFREG | 0644);
	KTEST_EXPECT_EQ(t, st.st_size, chunk - 52 - 116);
	KTEST_EXPECT_STREQ(t, contents("after"), "ok");
	KTEST_EXPECT_EQ(t, lstat_mode("split", &st), S_IFDIR | 0755);
	vfree(gz);
	vfree(body);
	kfree(long_name);
	leave(&b);
}

// Stands for a kernel built without the lz4 decoder.
static decompress_fn lookup_without_lz4(const unsigned char *inbuf, long len, const char **name)
{
	decompress_fn fn = decompress_method(inbuf, len, name);
	return (*name && !strcmp(*name, "lz4")) ? NULL : fn;
}

// Each fault stops the unpacking with the first error's text. An archive (when asked for) comes
// between the lead and the tail bytes.
static void errors_are_reported_by_their_text(struct ktest *t)
{
	static const struct {
		const char *what;
		const char *lead;
		unsigned long lead_len;
		bool archive;
		const char *magic;
		const char *tail;
		unsigned long tail_len;
		const char *message;
	} cases[] = {
		{ "old format", "", 0, true, "070707", "", 0,
		  "incorrect cpio method used: use -H newc option" },
		{ "no magic", "", 0, true, "070702", "", 0, "no cpio magic" },
		{ "junk at an aligned offset", "", 0, true, NULL, "J", 1, "junk in compressed archive" },
		{ "junk after padding", "", 0, true, NULL, "\0J", 2, "broken padding" },
		{ "missing decoder", "\x02\x21\x4c\x18", 4, false, NULL, "", 0,
		  "compression method lz4 not configured" },
		{ "unknown method", "\x11\x22", 2, false, NULL, "", 0, "junk in compressed archive" },
	};
	auto saved = initramfs_decompress_method;
	int i = 0;

	initramfs_decompress_method = lookup_without_lz4;
	for (const auto &c : cases) {
		struct cpio_builder b;
		struct entry_opts o = { .magic = c.magic };
		char dir[16];
		char *msg;

		cb_init(&b, 4096);
		cb_bytes(&b, c.lead, c.lead_len);
		if (c.archive) {
			cb_entry(&b, "e", S_IFDIR | 0755, NULL, 0, &o);
			cb_trailer(&b);
		}
		cb_bytes(&b, c.tail, c.tail_len);
		KTEST_ASSERT(t, b.size);
		snprintf(dir, sizeof(dir), "err%d", i++);
		KTEST_ASSERT(t, enter(dir));
		msg = unpack_to_rootfs(b.buf, b.len);
		if (!msg || strcmp(msg, c.message))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", expected \"%s\"", c.what,
				   msg ? msg : "(none)", c.message);
		t->checks++;
		leave(&b);
	}
	initramfs_decompress_method = saved;
}

KTEST_SUITE(initramfs,
	    KTEST_CASE(entry_types_land_with_their_attributes),
	    KTEST_CASE(concatenated_archives_form_one_tree),
	    KTEST_CASE(hard_links_share_the_file),
	    KTEST_CASE(longest_names_and_targets),
	    KTEST_CASE(body_lengths_near_4g_do_not_wrap),
	    KTEST_CASE(headers_across_decoder_chunks),
	    KTEST_CASE(names_without_their_nul_are_passed_over),
	    KTEST_CASE(errors_are_reported_by_their_text));
