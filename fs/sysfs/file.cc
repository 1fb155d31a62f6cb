// Sysfs attribute files: text attributes go to the kobject type's sysfs_ops, binary ones to
// their own callbacks.
#include "sysfs.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/kallsyms.h>

// Makes and serves the attribute files in a kobject's directory. sysfs_add_file_mode_ns picks one
// of the kernfs_ops tables when a file is created, and kernfs then calls that table's handlers. A
// handler takes the kobject from the parent node's priv and the attribute from the file node's own
// priv, then calls the type's show or store, or the binary attribute's callback. The create calls
// need kobj->sd to be set already, and calls that look up a node drop their reference before
// returning.
static const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
	struct kobject *kobj = (struct kobject *)kn->parent->priv;

	return kobj->ktype ? kobj->ktype->sysfs_ops : NULL;
}

// Reads the whole text at position 0 in one show call; later positions come from that text.
static int sysfs_kf_seq_show(struct seq_file *sf, void *)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	struct kobject *kobj = (struct kobject *)of->kn->parent->priv;
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	ssize_t count;
	char *buf;

	// Ask the sequential file for a bigger buffer when a page does not fit.
	count = (ssize_t)seq_get_buf(sf, &buf);
	if (count < (ssize_t)PAGE_SIZE) {
		// A commit of -1 marks the buffer as overflowed, so the sequential file core retries with
		// a larger one; show is not called until a whole page is free.
		seq_commit(sf, -1);
		return 0;
	}
	// show may return a larger count than it wrote; the reader then gets zeros, not what the
	// buffer held before.
	memset(buf, 0, PAGE_SIZE);

	count = ops->show(kobj, (struct attribute *)of->kn->priv, buf);
	if (count < 0)
		return (int)count;
	// A full page already counts as bad, since text must leave room for its ending NUL. With
	// 4096-byte pages, a return of 4096 or 5000 is reported and cut to 4095.
	if (count >= (ssize_t)PAGE_SIZE) {
		char sym[KSYM_SYMBOL_LEN];

		sprint_symbol_no_offset(sym, (unsigned long)ops->show);
		printk("fill_read_buffer: %s returned bad count\n", sym);
		count = PAGE_SIZE - 1;
	}
	seq_commit(sf, (int)count);
	return 0;
}

static ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count,
				 loff_t pos)
{
	struct bin_attribute *battr = (struct bin_attribute *)of->kn->priv;
	struct kobject *kobj = (struct kobject *)of->kn->parent->priv;
	loff_t size = file_inode(of->file)->i_size;

	if (!count)
		return 0;
	// A size of 0 means no known limit, and the callback then judges the position itself.
	// Otherwise the request is cut at the end: with size 100, a read of 20 at 90 becomes 10, and
	// one at 100 returns 0.
	if (size) {
		if (pos >= size)
			return 0;
		if (pos + (loff_t)count > size)
			count = (size_t)(size - pos);
	}
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, kobj, battr, buf, pos, count);
}

static ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = (struct kobject *)of->kn->parent->priv;
	ssize_t len;

	// The show call is made once, at position 0; the file has nothing after it.
	if (pos)
		return 0;
	// show is given no buffer length, so only the open file's preallocated buffer is accepted. Any
	// other buffer warns once and reads as empty.
	if (WARN_ON_ONCE(buf != of->prealloc_buf))
		return 0;
	len = ops->show(kobj, (struct attribute *)of->kn->priv, buf);
	if (len < 0)
		return len;
	// show does not know how much was asked for: a count of 10 with 25 bytes of text returns 10.
	return min_t(ssize_t, (ssize_t)count, len);
}

// The position is ignored: each non-empty write goes to store as a value of its own, and store's
// result is returned as it is.
static ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = (struct kobject *)of->kn->parent->priv;

	if (!count)
		return 0;
	return ops->store(kobj, (struct attribute *)of->kn->priv, buf, count);
}

static ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count,
				  loff_t pos)
{
	struct bin_attribute *battr = (struct bin_attribute *)of->kn->priv;
	struct kobject *kobj = (struct kobject *)of->kn->parent->priv;
	loff_t size = file_inode(of->file)->i_size;

	if (size) {
		// Writing at or past a known size is an error, where reading there is just end of file. A
		// write that straddles the end is shortened: size 100, position 90 and count 20 pass 10
		// bytes on.
		if (size <= pos)
			return -EFBIG;
		count = (size_t)min_t(loff_t, (loff_t)count, size - pos);
	}
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->file, kobj, battr, buf, pos, count);
}

static int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	struct bin_attribute *battr = (struct bin_attribute *)of->kn->priv;
	struct kobject *kobj = (struct kobject *)of->kn->parent->priv;

	return battr->mmap(of->file, kobj, battr, vma);
}

// For attributes with neither a read nor a write side: the file appears in the directory but has
// no handlers.
static const struct kernfs_ops sysfs_file_kfops_empty = {};

static const struct kernfs_ops sysfs_file_kfops_ro = {
	.seq_show = sysfs_kf_seq_show,
};

static const struct kernfs_ops sysfs_file_kfops_wo = {
	.write = sysfs_kf_write,
};

static const struct kernfs_ops sysfs_file_kfops_rw = {
	.seq_show = sysfs_kf_seq_show,
	.write = sysfs_kf_write,
};

// The preallocated tables use the plain read handler in place of seq_show, so that the text is
// built in the buffer set aside for the open file.
static const struct kernfs_ops sysfs_prealloc_kfops_ro = {
	.read = sysfs_kf_read,
	.prealloc = true,
};

static const struct kernfs_ops sysfs_prealloc_kfops_wo = {
	.prealloc = true,
	.write = sysfs_kf_write,
};

static const struct kernfs_ops sysfs_prealloc_kfops_rw = {
	.read = sysfs_kf_read,
	.prealloc = true,
	.write = sysfs_kf_write,
};

static const struct kernfs_ops sysfs_bin_kfops_ro = {
	.read = sysfs_kf_bin_read,
};

static const struct kernfs_ops sysfs_bin_kfops_wo = {
	.write = sysfs_kf_bin_write,
};

static const struct kernfs_ops sysfs_bin_kfops_rw = {
	.read = sysfs_kf_bin_read,
	.write = sysfs_kf_bin_write,
};

// Chosen whenever the attribute has mmap, even if its read or write is null. That is why the
// binary handlers check their callback and answer -EIO.
static const struct kernfs_ops sysfs_bin_kfops_mmap = {
	.read = sysfs_kf_bin_read,
	.write = sysfs_kf_bin_write,
	.mmap = sysfs_kf_bin_mmap,
};

// attr itself becomes the node's priv and is used again on every access, so it must live as long
// as the file.
int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin,
			   umode_t mode, const void *ns)
{
	const struct kernfs_ops *ops;
	struct kernfs_node *kn;
	loff_t size;

	if (!is_bin) {
		struct kobject *kobj = (struct kobject *)parent->priv;
		const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : NULL;

		// The handlers use the type's sysfs_ops without a null check, so a text file must not be
		// created without them.
		if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n",
			 kobject_name(kobj)))
			return -EINVAL;
		// The type's operations decide the table, not the permission bits: a type with only show
		// gets a read-only table even for mode 0644. SYSFS_PREALLOC travels in the mode as a flag
		// and selects the preallocated variant.
		if (sysfs_ops->show && sysfs_ops->store)
			ops = mode & SYSFS_PREALLOC ? &sysfs_prealloc_kfops_rw : &sysfs_file_kfops_rw;
		else if (sysfs_ops->show)
			ops = mode & SYSFS_PREALLOC ? &sysfs_prealloc_kfops_ro : &sysfs_file_kfops_ro;
		else if (sysfs_ops->store)
			ops = mode & SYSFS_PREALLOC ? &sysfs_prealloc_kfops_wo : &sysfs_file_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
		size = PAGE_SIZE;
	} else {
		// The reverse of sysfs_create_bin_file passing &attr->attr; it holds only while attr is
		// the first member of bin_attribute.
		const struct bin_attribute *battr = (const struct bin_attribute *)attr;

		if (battr->mmap)
			ops = &sysfs_bin_kfops_mmap;
		else if (battr->read && battr->write)
			ops = &sysfs_bin_kfops_rw;
		else if (battr->read)
			ops = &sysfs_bin_kfops_ro;
		else if (battr->write)
			ops = &sysfs_bin_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
		size = (loff_t)battr->size;
	}

	// The mask strips SYSFS_PREALLOC and everything else beyond the nine permission bits.
	kn = __kernfs_create_file(parent, attr->name, mode & 0777, size, ops, (void *)attr, ns,
				  NULL);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	BUG_ON(!kobj || !kobj->sd || !attr);
	return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, ns);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute **ptr)
{
	int err = 0;
	int i;

	// The array ends at its first null entry; an empty one returns 0.
	for (i = 0; ptr[i] && !err; i++)
		err = sysfs_create_file(kobj, ptr[i]);
	if (err)
		while (--i >= 0)
			sysfs_remove_file(kobj, ptr[i]);
	return err;
}

int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr,
			    const char *group)
{
	struct kernfs_node *parent;
	int error;

	if (group) {
		parent = kernfs_find_and_get(kobj->sd, group);
	} else {
		parent = kobj->sd;
		// Takes a reference here too, so that the one kernfs_put below fits both branches.
		kernfs_get(parent);
	}
	if (!parent)
		return -ENOENT;
	error = sysfs_add_file_mode_ns(parent, attr, false, attr->mode, NULL);
	kernfs_put(parent);
	return error;
}

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	struct iattr newattrs;
	int rc;

	if (!kn)
		return -ENOENT;
	// Only the permission and special bits come from the caller; the file type stays. A regular
	// file of 0100644 given mode 0600 becomes 0100600.
	newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO));
	newattrs.ia_valid = ATTR_MODE;
	rc = kernfs_setattr(kn, &newattrs);
	kernfs_put(kn);
	return rc;
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	bool ret;

	if (WARN_ON_ONCE(!kn))
		return false;
	// The reference from the lookup keeps kn valid until the call returns, even though the node is
	// being removed.
	ret = kernfs_remove_self(kn);
	kernfs_put(kn);
	return ret;
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute **ptr)
{
	for (int i = 0; ptr[i]; i++)
		sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr,
				  const char *group)
{
	struct kernfs_node *parent;

	if (group) {
		parent = kernfs_find_and_get(kobj->sd, group);
	} else {
		parent = kobj->sd;
		kernfs_get(parent);
	}
	// A missing group is passed over silently, where sysfs_add_file_to_group returns -ENOENT.
	if (parent) {
		kernfs_remove_by_name(parent, attr->name);
		kernfs_put(parent);
	}
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	BUG_ON(!kobj || !kobj->sd || !attr);
	return sysfs_add_file_mode_ns(kobj->sd, &attr->attr, true, attr->attr.mode, NULL);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

// dir and attr are both optional: with neither, the kobject's own directory is notified; with
// both, the file attr inside dir. A name that is not found ends the call without a notification.
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
	struct kernfs_node *kn = kobj->sd, *tmp;

	if (kn && dir)
		kn = kernfs_find_and_get(kn, dir);
	else
		kernfs_get(kn);
	if (kn && attr) {
		// The search needs the directory node, so its reference is dropped only afterwards; kn
		// then holds the attribute's reference or null.
		tmp = kernfs_find_and_get(kn, attr);
		kernfs_put(kn);
		kn = tmp;
	}
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}
