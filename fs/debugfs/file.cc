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

// Copies what is left of a kernel buffer from *ppos to the user.
static ssize_t read_from_buffer(char __user *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	loff_t pos = *ppos;

	if (pos < 0)
		return -EINVAL;
	if (pos >= (loff_t)available || !count)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	if (copy_to_user(to, (const char *)from + pos, count))
		return -EFAULT;
	*ppos = pos + (loff_t)count;
	return (ssize_t)count;
}

// One open of a number file: its text and the value's accessors.
struct simple_attr {
	int (*get)(void *, u64 *);
	int (*set)(void *, u64);
	char get_buf[24];
	char set_buf[24];
	void *data;
	const char *fmt;
	struct mutex mutex;
};

static int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
			    int (*set)(void *, u64), const char *fmt)
{
	struct simple_attr *attr = (struct simple_attr *)kzalloc(sizeof(*attr), GFP_KERNEL);

	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->i_private;
	attr->fmt = fmt;
	mutex_init(&attr->mutex);
	file->private_data = attr;
	return 0;
}

static int simple_attr_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

static ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	size_t size;
	ssize_t ret;

	if (!attr->get)
		return -EACCES;
	ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;
	if (*ppos) {
		size = strlen(attr->get_buf);
	} else {
		u64 val;

		ret = attr->get(attr->data, &val);
		if (ret)
			goto out;
		size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt,
					 (unsigned long long)val);
	}
	if (*ppos >= (loff_t)size) {
		ret = 0;
		goto out;
	}
	if (len > size - (size_t)*ppos)
		len = size - (size_t)*ppos;
	ret = copy_to_user(buf, attr->get_buf + *ppos, len) ? -EFAULT : (ssize_t)len;
	if (ret > 0)
		*ppos += ret;
out:
	mutex_unlock(&attr->mutex);
	return ret;
}

static ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len,
				 loff_t *)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	unsigned long long val;
	size_t size;
	ssize_t ret;

	if (!attr->set)
		return -EACCES;
	ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;
	ret = -EFAULT;
	size = min(sizeof(attr->set_buf) - 1, len);
	if (copy_from_user(attr->set_buf, buf, size))
		goto out;
	attr->set_buf[size] = '\0';
	val = simple_strtoll(attr->set_buf, NULL, 0);
	ret = attr->set(attr->data, val);
	if (ret == 0)
		ret = (ssize_t)len;
out:
	mutex_unlock(&attr->mutex);
	return ret;
}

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
	if (!(mode & S_IWUGO))
		return ro;
	if (!(mode & S_IRUGO))
		return wo;
	return rw;
}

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

DEBUGFS_NUMBER(u8, u8, "%llu\n")
DEBUGFS_NUMBER(u16, u16, "%llu\n")
DEBUGFS_NUMBER(u32, u32, "%llu\n")
DEBUGFS_NUMBER(u64, u64, "%llu\n")
DEBUGFS_NUMBER(u32, x32, "0x%08llx\n")

static ssize_t read_file_bool(struct file *file, char __user *user_buf, size_t count,
			      loff_t *ppos)
{
	u32 *val = (u32 *)file->private_data;
	char buf[3] = { *val ? 'Y' : 'N', '\n', '\0' };

	return read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t write_file_bool(struct file *file, const char __user *user_buf, size_t count,
			       loff_t *)
{
	u32 *val = (u32 *)file->private_data;
	char buf[32];
	size_t buf_size = min(count, sizeof(buf) - 1);
	bool bv;

	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	buf[buf_size] = '\0';
	if (strtobool(buf, &bv) == 0)
		*val = bv;
	return (ssize_t)count;
}

static const struct file_operations fops_bool = {
	.llseek = default_llseek,
	.read = read_file_bool,
	.write = write_file_bool,
	.open = simple_open,
};

struct dentry *debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent,
				   u32 *value)
{
	return debugfs_create_file(name, mode, parent, value, &fops_bool);
}

static ssize_t read_file_blob(struct file *file, char __user *user_buf, size_t count,
			      loff_t *ppos)
{
	struct debugfs_blob_wrapper *blob = (struct debugfs_blob_wrapper *)file->private_data;

	return read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
}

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
