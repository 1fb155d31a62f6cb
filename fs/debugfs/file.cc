// Debugfs files over kernel variables: a number read as text at position 0 and later served from
// that text, a number parsed on write; and byte blobs.
#include <norvo/debugfs.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/mutex.h>
#include <norvo/uaccess.h>
#include <norvo/stat.h>

// Number files are the library's attribute files (fs/libfs_files.cc).
#define DEBUGFS_ATTRIBUTE(name, get, set, fmt)                                                   \
	static int name##_open(struct inode *inode, struct file *file)                         \
	{                                                                                        \
		return simple_attr_open(inode, file, get, set, fmt);                             \
	}                                                                                        \
	static const struct file_operations name = {                                           \
		.llseek = generic_file_llseek,                                                   \
		.read = simple_attr_read,                                                        \
		.write = simple_attr_write,                                                      \
		.open = name##_open,                                                             \
		.release = simple_attr_release,                                                  \
	}

// The variant by mode: no write bit reads only, no read bit writes only.
static const struct file_operations *pick(umode_t mode, const struct file_operations *rw,
					  const struct file_operations *ro,
					  const struct file_operations *wo)
{
	// Tested first, so a mode with no bits at all, 0000, also gets the read-only table. One write
	// bit of the three is enough to pass: 0644 goes on, 0444 stops here.
	if (!(mode & S_IWUGO))
		return ro;
	// Reached only with some write bit set: 0200 ends here, 0600 gets both directions.
	if (!(mode & S_IRUGO))
		return wo;
	return rw;
}

// Makes a setter, a getter, three operation tables and the public creator for one variable type.
// The creator passes the variable's address as the entry's data, and the getter and setter receive
// it as their data argument, so the variable must outlive the entry. The setter's cast keeps the
// low bits only: 300 written to a u8 stores 44. Loads and stores take no lock here.
#define DEBUGFS_NUMBER(type, fn, fmt)                                                            \
	static int debugfs_##fn##_set(void *data, u64 val)                                     \
	{                                                                                        \
		*(type *)data = (type)val;                                                       \
		return 0;                                                                        \
	}                                                                                        \
	static int debugfs_##fn##_get(void *data, u64 *val)                                    \
	{                                                                                        \
		*val = *(type *)data;                                                            \
		return 0;                                                                        \
	}                                                                                        \
	DEBUGFS_ATTRIBUTE(fops_##fn, debugfs_##fn##_get, debugfs_##fn##_set, fmt);              \
	DEBUGFS_ATTRIBUTE(fops_##fn##_ro, debugfs_##fn##_get, NULL, fmt);                       \
	DEBUGFS_ATTRIBUTE(fops_##fn##_wo, NULL, debugfs_##fn##_set, fmt);                       \
	struct dentry *debugfs_create_##fn(const char *name, umode_t mode, struct dentry *parent, \
					   type *value)                                          \
	{                                                                                        \
		return debugfs_create_file(name, mode, parent, value,                            \
					   pick(mode, &fops_##fn, &fops_##fn##_ro,               \
						&fops_##fn##_wo));                               \
	}

// The getter widens each value to u64, so the format needs an ll conversion whatever the
// variable's size. The x32 variant is a u32 shown in hex with eight digits: 16 reads as
// 0x00000010.
DEBUGFS_NUMBER(u8, u8, "%llu\n")
DEBUGFS_NUMBER(u16, u16, "%llu\n")
DEBUGFS_NUMBER(u32, u32, "%llu\n")
DEBUGFS_NUMBER(u64, u64, "%llu\n")
DEBUGFS_NUMBER(u32, x32, "0x%08llx\n")

static ssize_t read_file_bool(struct file *file, char __user *user_buf, size_t count,
			      loff_t *ppos)
{
	u32 *val = (u32 *)file->private_data;
	// Any non-zero value reads as Y, not just 1.
	char buf[3] = { *val ? 'Y' : 'N', '\n', '\0' };

	// Length 2 leaves the terminator out. A read at position 0 returns two bytes, and the next
	// one, at position 2, returns 0 for end of file.
	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t write_file_bool(struct file *file, const char __user *user_buf, size_t count,
			       loff_t *)
{
	u32 *val = (u32 *)file->private_data;
	char buf[32];
	// Keeps one byte for the terminator, so at most 31 bytes are looked at. A 40-byte write is
	// judged by its first 31 and still reported as 40.
	size_t buf_size = min(count, sizeof(buf) - 1);
	bool bv;

	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	buf[buf_size] = '\0';
	// Text that strtobool does not recognise leaves the variable as it was, and the writer still
	// gets its full count.
	if (strtobool(buf, &bv) == 0)
		*val = bv;
	return (ssize_t)count;
}

// One table serves every mode, unlike the number files: who may read or write is left to the mode
// bits.
static const struct file_operations fops_bool = {
	.llseek = default_llseek,
	.read = read_file_bool,
	.write = write_file_bool,
	.open = simple_open,
};

// The variable is a u32, not a bool, since the handlers read and write four bytes through this
// pointer. It must stay valid while the entry exists.
struct dentry *debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent,
				   u32 *value)
{
	return debugfs_create_file(name, mode, parent, value, &fops_bool);
}

static ssize_t read_file_blob(struct file *file, char __user *user_buf, size_t count,
			      loff_t *ppos)
{
	// The wrapper is consulted on each read, so a changed pointer or size shows at the next one.
	// Both the wrapper and its bytes must outlive the entry. With size 10, a 16-byte read at
	// position 8 returns 2 bytes.
	struct debugfs_blob_wrapper *blob = (struct debugfs_blob_wrapper *)file->private_data;

	return simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
}

// There is no write handler, so a write bit in the mode does not make the blob writable.
static const struct file_operations fops_blob = {
	.llseek = default_llseek,
	.read = read_file_blob,
	.open = simple_open,
};

struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
				   struct debugfs_blob_wrapper *blob)
{
	return debugfs_create_file(name, mode, parent, blob, &fops_blob);
}
