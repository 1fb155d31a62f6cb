// The simple file library: windows of a buffer at the file position (bounds, faults part way),
// attribute files (one sample per read from the start, 23 bytes looked at per write), transaction
// files (one request per open file, the answer only once set), the addressable-size check, a
// file system filled from a table of files, anonymous inodes and empty directories.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/dcache.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/uaccess.h>
#include <asm/uaccess_edge.h>

static char ubuf[8192];

static void buffer_windows(struct ktest *t)
{
	static const char src[] = "abcdefgh"; // 8 bytes available
	static const struct {
		long long pos;
		size_t count;
		long ret;
		long long pos_after;
	} cases[] = {
		{ 0, 3, 3, 3 },	  { 3, 10, 5, 8 }, { 8, 4, 0, 8 }, // at the end: nothing
		{ 9, 4, 0, 9 },	  { 2, 0, 0, 2 },		     // nothing asked
		{ -1, 4, -EINVAL, -1 },
	};
	for (const auto &c : cases) {
		loff_t pos = c.pos;
		char mem[16];

		memset(ubuf, 0, 16);
		KTEST_EXPECT_EQ(t, simple_read_from_buffer(ktest_user_ptr(ubuf), c.count, &pos, src, 8),
				c.ret);
		KTEST_EXPECT_EQ(t, pos, c.pos_after);
		if (c.ret > 0)
			KTEST_EXPECT_MEMEQ(t, ubuf, src + c.pos, (size_t)c.ret);
		char dst[8] = {};
		pos = c.pos;
		memcpy(ubuf, "ABCDEFGH", 8);
		KTEST_EXPECT_EQ(t, simple_write_to_buffer(dst, 8, &pos, ktest_user_ptr(ubuf), c.count),
				c.ret);
		KTEST_EXPECT_EQ(t, pos, c.pos_after);
		if (c.ret > 0)
			KTEST_EXPECT_MEMEQ(t, dst + c.pos, "ABCDEFGH", (size_t)c.ret);
		pos = c.pos;
		KTEST_EXPECT_EQ(t, memory_read_from_buffer(mem, c.count, &pos, src, 8), c.ret);
	}

	// A user window that runs into an unmapped page: what fits is copied and counted; one that
	// starts there fails.
	struct uaccess_edge e;
	KTEST_ASSERT(t, uaccess_edge_map(&e));
	char dst[8];
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, simple_read_from_buffer(ktest_user_ptr(e.edge - 3), 8, &pos, src, 8), 3);
	KTEST_EXPECT_EQ(t, pos, 3);
	KTEST_EXPECT_MEMEQ(t, e.edge - 3, "abc", 3);
	KTEST_EXPECT_EQ(t, simple_read_from_buffer(ktest_user_ptr(e.edge), 5, &pos, src, 8), -EFAULT);
	KTEST_EXPECT_EQ(t, pos, 3);
	// From user memory, 8-byte aligned so that the copy counts a fault to the byte.
	static char big[200];
	memset(e.edge - 40, 'u', 40);
	pos = 0;
	KTEST_EXPECT_EQ(t, simple_write_to_buffer(big, sizeof(big), &pos,
						  ktest_user_ptr(e.edge - 40), 100),
			40);
	KTEST_EXPECT_EQ(t, pos, 40);
	KTEST_EXPECT(t, !memchr_inv(big, 'u', 40));
	pos = 0;
	KTEST_EXPECT_EQ(t, simple_write_to_buffer(dst, 8, &pos, ktest_user_ptr(e.edge), 8), -EFAULT);
	KTEST_EXPECT_EQ(t, pos, 0);
	uaccess_edge_unmap(&e);
}

// ---- attribute files ----

static u64 attr_value;
static int attr_gets, attr_get_error;

static int attr_get(void *data, u64 *val)
{
	attr_gets++;
	if (attr_get_error)
		return attr_get_error;
	*val = *(u64 *)data;
	return 0;
}

static int attr_set(void *data, u64 val)
{
	*(u64 *)data = val;
	return val == 99 ? -EINVAL : 0;
}

// Only i_private is read at open: raw zeroed storage serves as the inode.
alignas(struct inode) static char attr_inode_mem[sizeof(struct inode)];
#define attr_inode (*(struct inode *)attr_inode_mem)
static struct file attr_file;

static bool attr_open(struct ktest *t, int (*get)(void *, u64 *), int (*set)(void *, u64))
{
	memset(&attr_file, 0, sizeof(attr_file));
	attr_file.f_mode = FM_READ | FM_SEEK | FM_PREAD;
	attr_inode.i_private = &attr_value;
	KTEST_EXPECT_EQ(t, simple_attr_open(&attr_inode, &attr_file, get, set, "%llu\n"), 0);
	return attr_file.private_data != NULL;
}

static void attribute_files(struct ktest *t)
{
	loff_t pos = 0;

	KTEST_ASSERT(t, attr_open(t, attr_get, attr_set));
	// Not seekable.
	KTEST_EXPECT_EQ(t, attr_file.f_mode & (FM_SEEK | FM_PREAD), 0u);
	attr_value = 42;
	attr_gets = 0;
	KTEST_EXPECT_EQ(t, simple_attr_read(&attr_file, ktest_user_ptr(ubuf), 1, &pos), 1);
	KTEST_EXPECT_EQ(t, ubuf[0], '4');
	// The next piece is from the same sample, even after the value changed.
	attr_value = 77;
	KTEST_EXPECT_EQ(t, simple_attr_read(&attr_file, ktest_user_ptr(ubuf), 10, &pos), 2);
	KTEST_EXPECT_MEMEQ(t, ubuf, "2\n", 2);
	KTEST_EXPECT_EQ(t, simple_attr_read(&attr_file, ktest_user_ptr(ubuf), 10, &pos), 0);
	KTEST_EXPECT_EQ(t, attr_gets, 1);
	pos = 0;
	KTEST_EXPECT_EQ(t, simple_attr_read(&attr_file, ktest_user_ptr(ubuf), 10, &pos), 3);
	KTEST_EXPECT_MEMEQ(t, ubuf, "77\n", 3);
	attr_get_error = -EIO;
	pos = 0;
	KTEST_EXPECT_EQ(t, simple_attr_read(&attr_file, ktest_user_ptr(ubuf), 10, &pos), -EIO);
	attr_get_error = 0;

	static const struct {
		const char *text;
		u64 value;
		long ret;
	} writes[] = {
		{ "0x10", 16, 4 },
		{ "017", 15, 3 },
		{ "12abc", 12, 5 },
		// 30 characters: only the first 23 (octal 042) are read, the whole write counts.
		{ "000000000000000000000421111111", 042, 30 },
		{ "99", 99, -EINVAL }, // the setter's refusal is the result
	};
	for (const auto &w : writes) {
		strcpy(ubuf, w.text);
		long ret = simple_attr_write(&attr_file, ktest_user_ptr(ubuf), strlen(w.text), &pos);
		KTEST_EXPECT_MSG(t, ret == w.ret && attr_value == w.value, "\"%s\": %ld, value %llu",
				 w.text, ret, (unsigned long long)attr_value);
	}
	simple_attr_release(&attr_inode, &attr_file);

	// Without a setter no write, without a getter no read.
	KTEST_ASSERT(t, attr_open(t, attr_get, NULL));
	KTEST_EXPECT_EQ(t, simple_attr_write(&attr_file, ktest_user_ptr(ubuf), 1, &pos), -EACCES);
	simple_attr_release(&attr_inode, &attr_file);
	KTEST_ASSERT(t, attr_open(t, NULL, attr_set));
	pos = 0;
	KTEST_EXPECT_EQ(t, simple_attr_read(&attr_file, ktest_user_ptr(ubuf), 1, &pos), -EACCES);
	simple_attr_release(&attr_inode, &attr_file);
}

// ---- transaction files ----

static void transaction_files(struct ktest *t)
{
	static struct file f;
	loff_t pos = 0;
	char *req;

	memset(&f, 0, sizeof(f));
	KTEST_EXPECT_EQ(t, sizeof(struct simple_transaction_argresp), 4u);
	KTEST_EXPECT_EQ(t, SIMPLE_TRANSACTION_LIMIT, 4092u);
	// Nothing written yet: nothing to read.
	KTEST_EXPECT_EQ(t, simple_transaction_read(&f, ktest_user_ptr(ubuf), 10, &pos), 0);
	req = simple_transaction_get(&f, ktest_user_ptr(ubuf), 4092);
	KTEST_EXPECT_EQ(t, PTR_ERR(req), -EFBIG);
	KTEST_EXPECT(t, f.private_data == NULL);

	memset(ubuf, 'r', 4091);
	req = simple_transaction_get(&f, ktest_user_ptr(ubuf), 4091);
	KTEST_ASSERT(t, !IS_ERR(req));
	KTEST_EXPECT_EQ(t, strlen(req), 4091u); // the zeroed page ends it
	// One request per open file.
	KTEST_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(&f, ktest_user_ptr(ubuf), 3)), -EBUSY);
	// Until the answer is set a read sees nothing.
	KTEST_EXPECT_EQ(t, simple_transaction_read(&f, ktest_user_ptr(ubuf), 10, &pos), 0);
	memcpy(req, "answer", 6);
	simple_transaction_set(&f, 6);
	memset(ubuf, 0, 16);
	KTEST_EXPECT_EQ(t, simple_transaction_read(&f, ktest_user_ptr(ubuf), 4, &pos), 4);
	KTEST_EXPECT_EQ(t, simple_transaction_read(&f, ktest_user_ptr(ubuf + 4), 10, &pos), 2);
	KTEST_EXPECT_MEMEQ(t, ubuf, "answer", 6);
	KTEST_EXPECT_EQ(t, simple_transaction_release(NULL, &f), 0);

	// A request from an unmapped page: -EFAULT, and the page stays for the release.
	struct uaccess_edge e;
	KTEST_ASSERT(t, uaccess_edge_map(&e));
	memset(&f, 0, sizeof(f));
	KTEST_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(&f, ktest_user_ptr(e.edge), 4)), -EFAULT);
	KTEST_EXPECT(t, f.private_data != NULL);
	KTEST_EXPECT_EQ(t, simple_transaction_release(NULL, &f), 0);
	uaccess_edge_unmap(&e);
}

static void addressable_sizes(struct ktest *t)
{
	static const struct {
		unsigned int bits;
		u64 blocks;
		int ret;
	} cases[] = {
		{ 12, 0, 0 },
		{ 8, 0, 0 },	   // no blocks: anything goes
		{ 8, 1, -EINVAL }, { 13, 1, -EINVAL },
		{ 12, 1ULL << 32, 0 },
		{ 12, (1ULL << 32) + 1, -EFBIG }, // page index beyond 32 bits
		{ 9, 1ULL << 35, 0 },
		{ 9, (1ULL << 35) + 1, -EFBIG },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, generic_check_addressable(c.bits, c.blocks) == c.ret,
				 "bits %u blocks %llu", c.bits, (unsigned long long)c.blocks);
}

// ---- a file system filled from a table -------------------------------------------------------

static const struct file_operations table_fops = {};
static const struct tree_descr *table;

static int table_fill(struct super_block *sb, void *, int)
{
	return simple_fill_super(sb, 0x6b746673, table);
}

static struct dentry *table_mount(struct file_system_type *type, int flags, const char *,
				  void *data)
{
	return mount_nodev(type, flags, data, table_fill);
}

static struct file_system_type table_fs = {
	.name = "ktlibfs",
	.mount = table_mount,
	.kill_sb = kill_litter_super,
};

static struct inode *child_inode(struct dentry *root, const char *name)
{
	struct qstr q = QSTR_INIT(name, (u32)strlen(name));
	struct dentry *d = d_hash_and_lookup(root, &q);
	struct inode *inode = d && !IS_ERR(d) ? d_inode(d) : NULL;

	if (d && !IS_ERR(d))
		dput(d);
	return inode;
}

static void table_file_system(struct ktest *t)
{
	static const struct tree_descr files[] = {
		{ NULL, NULL, 0 }, { NULL, NULL, 0 }, // 0 unused; 1 would be the root's number
		{ "a", &table_fops, 0644 },
		{ NULL, NULL, 0 },
		{ "b", &table_fops, 0400 },
		{ "", NULL, 0 },
		{ "after-the-end", &table_fops, 0644 },
	};
	static const struct tree_descr index_one[] = {
		{ NULL, NULL, 0 }, { "one", &table_fops, 0600 }, { "", NULL, 0 },
	};
	struct ktest_log log;

	KTEST_ASSERT(t, register_filesystem(&table_fs) == 0);
	table = files;
	struct vfsmount *mnt = kern_mount(&table_fs);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct dentry *root = mnt->mnt_root;
	KTEST_EXPECT_EQ(t, root->d_sb->s_magic, 0x6b746673UL);
	KTEST_EXPECT_EQ(t, d_inode(root)->i_ino, 1UL);
	KTEST_EXPECT_EQ(t, d_inode(root)->i_mode, (umode_t)(S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, d_inode(root)->i_nlink, 2u);
	struct inode *a = child_inode(root, "a"), *b = child_inode(root, "b");
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, a->i_ino, 2UL);
	KTEST_EXPECT_EQ(t, a->i_mode, (umode_t)(S_IFREG | 0644));
	KTEST_EXPECT(t, a->i_fop == &table_fops);
	KTEST_EXPECT_EQ(t, b->i_ino, 4UL);
	KTEST_EXPECT_EQ(t, b->i_mode, (umode_t)(S_IFREG | 0400));
	KTEST_EXPECT(t, child_inode(root, "after-the-end") == NULL);

	// An anonymous inode of this super block and an empty directory.
	struct inode *anon = alloc_anon_inode(root->d_sb);
	KTEST_ASSERT(t, !IS_ERR(anon));
	KTEST_EXPECT_EQ(t, anon->i_state & I_DIRTY, (unsigned long)I_DIRTY);
	KTEST_EXPECT_EQ(t, anon->i_mode, (umode_t)0600);
	KTEST_EXPECT_NE(t, anon->i_flags & S_PRIVATE, 0u);
	KTEST_EXPECT(t, !is_empty_dir_inode(anon));
	make_empty_dir_inode(anon);
	KTEST_EXPECT(t, is_empty_dir_inode(anon));
	KTEST_EXPECT_EQ(t, anon->i_mode, (umode_t)(S_IFDIR | 0555));
	KTEST_EXPECT_EQ(t, anon->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, PTR_ERR(anon->i_op->lookup(anon, root, 0)), -ENOENT);
	KTEST_EXPECT_EQ(t, anon->i_op->setattr(root, NULL), -EPERM);
	iput(anon);
	kern_unmount(mnt);

	// A file at index 1: warned about, made anyway.
	table = index_one;
	ktest_log_start(&log);
	mnt = kern_mount(&table_fs);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "simple_fill_super: ktlibfs passed in a files "
						 "arraywith an index of 1!"),
			1);
	KTEST_EXPECT(t, child_inode(mnt->mnt_root, "one") != NULL);
	kern_unmount(mnt);
	KTEST_EXPECT_EQ(t, unregister_filesystem(&table_fs), 0);
}

KTEST_SUITE(libfs, KTEST_CASE(buffer_windows), KTEST_CASE(attribute_files),
	    KTEST_CASE(transaction_files),
	    KTEST_CASE(addressable_sizes), KTEST_CASE(table_file_system));
