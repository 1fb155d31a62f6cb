// Kernfs inodes: a view of the nodes, made on demand and dropped as soon as unused. Attribute
// changes made through the VFS are kept on the node, so they outlive the inode.
#include "kernfs-internal.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/stat.h>
#include <norvo/timekeeping.h>
#include <norvo/pagemap.h>

static const struct address_space_operations kernfs_aops = {
	.readpage = simple_readpage,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

static DEFINE_MUTEX(iattr_mutex);

struct kernfs_iattrs *kernfs_iattrs_get(struct kernfs_node *kn)
{
	struct iattr *iattrs;

	mutex_lock(&iattr_mutex);
	if (kn->iattr)
		goto out_unlock;
	kn->iattr = (struct kernfs_iattrs *)kzalloc(sizeof(struct kernfs_iattrs), GFP_KERNEL);
	if (!kn->iattr)
		goto out_unlock;
	iattrs = &kn->iattr->ia_iattr;
	iattrs->ia_mode = kn->mode;
	iattrs->ia_uid = GLOBAL_ROOT_UID;
	iattrs->ia_gid = GLOBAL_ROOT_GID;
	iattrs->ia_atime = iattrs->ia_mtime = iattrs->ia_ctime = current_kernel_time();
	INIT_LIST_HEAD(&kn->iattr->xattrs);
out_unlock:
	mutex_unlock(&iattr_mutex);
	return kn->iattr;
}

void kernfs_iattrs_free(struct kernfs_node *kn)
{
	kfree(kn->iattr);
	kn->iattr = NULL;
}

static int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
	struct iattr *iattrs;
	unsigned int ia_valid = iattr->ia_valid;

	if (!attrs)
		return -ENOMEM;
	iattrs = &attrs->ia_iattr;
	if (ia_valid & ATTR_UID)
		iattrs->ia_uid = iattr->ia_uid;
	if (ia_valid & ATTR_GID)
		iattrs->ia_gid = iattr->ia_gid;
	if (ia_valid & ATTR_ATIME)
		iattrs->ia_atime = iattr->ia_atime;
	if (ia_valid & ATTR_MTIME)
		iattrs->ia_mtime = iattr->ia_mtime;
	if (ia_valid & ATTR_CTIME)
		iattrs->ia_ctime = iattr->ia_ctime;
	if (ia_valid & ATTR_MODE) {
		umode_t mode = iattr->ia_mode;

		iattrs->ia_mode = kn->mode = mode;
	}
	return 0;
}

int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	int ret;

	mutex_lock(&kernfs_mutex);
	ret = __kernfs_setattr(kn, iattr);
	mutex_unlock(&kernfs_mutex);
	return ret;
}

int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	struct kernfs_node *kn = (struct kernfs_node *)dentry->d_fsdata;
	int error;

	if (!kn)
		return -EINVAL;
	mutex_lock(&kernfs_mutex);
	error = inode_change_ok(inode, iattr);
	if (error)
		goto out;
	error = __kernfs_setattr(kn, iattr);
	if (error)
		goto out;
	setattr_copy(inode, iattr);
out:
	mutex_unlock(&kernfs_mutex);
	return error;
}

static void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode)
{
	struct kernfs_iattrs *attrs = kn->iattr;

	inode->i_mode = kn->mode;
	if (attrs) {
		inode->i_uid = attrs->ia_iattr.ia_uid;
		inode->i_gid = attrs->ia_iattr.ia_gid;
		inode->i_atime = attrs->ia_iattr.ia_atime;
		inode->i_mtime = attrs->ia_iattr.ia_mtime;
		inode->i_ctime = attrs->ia_iattr.ia_ctime;
	}
	if (kernfs_type(kn) == KERNFS_DIR)
		set_nlink(inode, (unsigned int)kn->dir.subdirs + 2);
}

int kernfs_iop_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct kernfs_node *kn = (struct kernfs_node *)dentry->d_fsdata;
	struct inode *inode = dentry->d_inode;

	mutex_lock(&kernfs_mutex);
	kernfs_refresh_inode(kn, inode);
	mutex_unlock(&kernfs_mutex);
	generic_fillattr(inode, stat);
	return 0;
}

int kernfs_iop_permission(struct inode *inode, int mask)
{
	struct kernfs_node *kn;

	if (mask & MAY_NOT_BLOCK)
		return -ECHILD;
	kn = (struct kernfs_node *)inode->i_private;
	mutex_lock(&kernfs_mutex);
	kernfs_refresh_inode(kn, inode);
	mutex_unlock(&kernfs_mutex);
	return generic_permission(inode, mask);
}

static const struct inode_operations kernfs_iops = {
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
};

static void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode)
{
	kernfs_get(kn);
	inode->i_private = kn;
	inode->i_mapping->a_ops = &kernfs_aops;
	inode->i_op = &kernfs_iops;
	inode->i_mode = kn->mode;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
	kernfs_refresh_inode(kn, inode);

	switch (kernfs_type(kn)) {
	case KERNFS_DIR:
		inode->i_op = &kernfs_dir_iops;
		inode->i_fop = &kernfs_dir_fops;
		break;
	case KERNFS_FILE:
		inode->i_size = kn->attr.size;
		inode->i_fop = &kernfs_file_fops;
		break;
	case KERNFS_LINK:
		inode->i_op = &kernfs_symlink_iops;
		break;
	}
	unlock_new_inode(inode);
}

struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
	struct inode *inode = iget_locked(sb, kn->ino);

	if (inode && (inode->i_state & I_NEW))
		kernfs_init_inode(kn, inode);
	return inode;
}

void kernfs_evict_inode(struct inode *inode)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;

	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	kernfs_put(kn);
}
