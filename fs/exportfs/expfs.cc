// The export layer: handles encoded by a file system (or in the generic inode-number form), and
// decoded back into a dentry connected to the tree. A dentry found from a handle alone may have
// no cached parents: its chain is rebuilt by asking the file system for each parent and
// searching that parent for the child's name.
//
// No lock is held across the steps of a reconnection; a rename that races with it shows as a
// different dentry found under the name, or as no name at all, and is resolved by re-checking
// whether the dentry got connected meanwhile.
#include <norvo/exportfs.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/stat.h>
#include <norvo/cred.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>

static const struct export_operations *export_op(const struct super_block *sb)
{
	return (const struct export_operations *)sb->s_export_op;
}

static bool dentry_connected(const struct dentry *dentry)
{
	return !(dentry->d_flags & DCACHE_DISCONNECTED);
}

static void clear_disconnected(struct dentry *dentry)
{
	dget(dentry);
	while (dentry->d_flags & DCACHE_DISCONNECTED) {
		struct dentry *parent = dget_parent(dentry);

		WARN_ON_ONCE(IS_ROOT(dentry));
		spin_lock(&dentry->d_lockref.lock);
		dentry->d_flags &= ~DCACHE_DISCONNECTED;
		spin_unlock(&dentry->d_lockref.lock);
		dput(dentry);
		dentry = parent;
	}
	dput(dentry);
}

// A rename may have connected the dentry while we looked: it is, when its parents reach a
// connected dentry before a root.
static bool dentry_reconnected(struct dentry *dentry)
{
	bool ok = false;

	dget(dentry);
	for (;;) {
		if (dentry_connected(dentry)) {
			ok = true;
			break;
		}
		if (IS_ROOT(dentry))
			break;
		struct dentry *parent = dget_parent(dentry);
		dput(dentry);
		dentry = parent;
	}
	dput(dentry);
	return ok;
}

static struct dentry *find_acceptable_alias(struct dentry *result,
					    int (*acceptable)(void *, struct dentry *),
					    void *context)
{
	struct dentry *dentry, *toput = nullptr;
	struct inode *inode;

	if (acceptable(context, result))
		return result;
	inode = result->d_inode;
	spin_lock(&dcache_lock);
	hlist_for_each_entry(dentry, &inode->i_dentry, d_u.d_alias) {
		if (dentry == result)
			continue;
		dget(dentry);
		spin_unlock(&dcache_lock);
		if (toput)
			dput(toput);
		if (dentry != result && acceptable(context, dentry)) {
			dput(result);
			return dentry;
		}
		spin_lock(&dcache_lock);
		toput = dentry;
	}
	spin_unlock(&dcache_lock);
	if (toput)
		dput(toput);
	return nullptr;
}

// One step up from a disconnected root: its parent from the file system, and its name there.
// Returns the parent to continue from, NULL when a rename connected the dentry, or an error.
static struct dentry *reconnect_one(struct vfsmount *mnt, struct dentry *dentry, char *nbuf)
{
	const struct export_operations *op = export_op(dentry->d_sb);
	struct dentry *parent, *tmp;
	int err;

	parent = (struct dentry *)ERR_PTR(-EACCES);
	inode_lock(dentry->d_inode);
	if (op->get_parent)
		parent = op->get_parent(dentry);
	inode_unlock(dentry->d_inode);
	if (IS_ERR(parent))
		return parent;

	err = exportfs_get_name(mnt, parent, nbuf, dentry);
	if (err == -ENOENT)
		goto out_reconnected;
	if (err)
		goto out_err;
	inode_lock(parent->d_inode);
	tmp = lookup_one_len(nbuf, parent, (int)strlen(nbuf));
	inode_unlock(parent->d_inode);
	if (IS_ERR(tmp)) {
		err = (int)PTR_ERR(tmp);
		goto out_err;
	}
	if (tmp != dentry) {
		dput(tmp);
		goto out_reconnected;
	}
	dput(tmp);
	if (IS_ROOT(dentry)) {
		err = -ESTALE;
		goto out_err;
	}
	return parent;

out_err:
	dput(parent);
	return (struct dentry *)ERR_PTR(err);
out_reconnected:
	dput(parent);
	if (!dentry_reconnected(dentry))
		return (struct dentry *)ERR_PTR(-ESTALE);
	return nullptr;
}

static int reconnect_path(struct vfsmount *mnt, struct dentry *target_dir, char *nbuf)
{
	struct dentry *dentry, *parent;

	dentry = dget(target_dir);
	while (dentry->d_flags & DCACHE_DISCONNECTED) {
		BUG_ON(dentry == mnt->mnt_sb->s_root);
		if (IS_ROOT(dentry))
			parent = reconnect_one(mnt, dentry, nbuf);
		else
			parent = dget_parent(dentry);
		if (!parent)
			break;
		dput(dentry);
		if (IS_ERR(parent))
			return (int)PTR_ERR(parent);
		dentry = parent;
	}
	dput(dentry);
	clear_disconnected(target_dir);
	return 0;
}

// ---- finding a name ----

struct getdents_callback {
	struct dir_context ctx;
	char *name;
	u64 ino;
	int found;
	int sequence;
};

static int filldir_one(struct dir_context *ctx, const char *name, int len, loff_t, u64 ino,
		       unsigned int)
{
	struct getdents_callback *buf = container_of(ctx, struct getdents_callback, ctx);

	buf->sequence++;
	if (buf->ino == ino && len <= 255) {
		memcpy(buf->name, name, (size_t)len);
		buf->name[len] = '\0';
		buf->found = 1;
		return -1; // stop here
	}
	return 0;
}

static int get_name(const struct path *path, char *name, struct dentry *child)
{
	struct inode *dir = path->dentry->d_inode;
	struct getdents_callback buffer = {};
	struct kstat stat;
	struct path child_path = { .mnt = path->mnt, .dentry = child };
	struct file *file;
	int error;

	if (!dir || !S_ISDIR(dir->i_mode))
		return -ENOTDIR;
	if (!dir->i_fop)
		return -EINVAL;
	error = vfs_getattr(&child_path, &stat);
	if (error)
		return error;
	buffer.ino = stat.ino;
	file = dentry_open(path, O_RDONLY, current_cred());
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	error = -EINVAL;
	if (!file->f_op->iterate)
		goto out_close;
	buffer.ctx.actor = filldir_one;
	buffer.name = name;
	buffer.sequence = 0;
	for (;;) {
		int old_seq = buffer.sequence;

		error = iterate_dir(file, &buffer.ctx);
		if (buffer.found) {
			error = 0;
			break;
		}
		if (error < 0)
			break;
		error = -ENOENT;
		if (old_seq == buffer.sequence)
			break;
	}
out_close:
	fput(file);
	return error;
}

int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child)
{
	const struct export_operations *nop = export_op(dir->d_sb);
	struct path path = { .mnt = mnt, .dentry = dir };

	if (nop->get_name)
		return nop->get_name(dir, name, child);
	return get_name(&path, name, child);
}

// ---- encoding ----

static int export_encode_fh(struct inode *inode, struct fid *fid, int *max_len,
			    struct inode *parent)
{
	int len = *max_len;
	int type = FILEID_INO32_GEN;

	if (parent && len < 4) {
		*max_len = 4;
		return FILEID_INVALID;
	}
	if (len < 2) {
		*max_len = 2;
		return FILEID_INVALID;
	}
	len = 2;
	fid->i32.ino = (u32)inode->i_ino;
	fid->i32.gen = inode->i_generation;
	if (parent) {
		fid->i32.parent_ino = (u32)parent->i_ino;
		fid->i32.parent_gen = parent->i_generation;
		len = 4;
		type = FILEID_INO32_GEN_PARENT;
	}
	*max_len = len;
	return type;
}

int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len,
			     struct inode *parent)
{
	const struct export_operations *nop = export_op(inode->i_sb);

	if (nop && nop->encode_fh)
		return nop->encode_fh(inode, fid->raw, max_len, parent);
	return export_encode_fh(inode, fid, max_len, parent);
}

int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable)
{
	struct dentry *p = nullptr;
	struct inode *inode = dentry->d_inode, *parent = nullptr;
	int error;

	if (connectable && !S_ISDIR(inode->i_mode)) {
		p = dget_parent(dentry);
		parent = p->d_inode;
	}
	error = exportfs_encode_inode_fh(inode, fid, max_len, parent);
	dput(p);
	return error;
}

// ---- decoding ----

struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len,
				  int fileid_type, int (*acceptable)(void *, struct dentry *),
				  void *context)
{
	const struct export_operations *nop = export_op(mnt->mnt_sb);
	struct dentry *result, *alias;
	char nbuf[256];
	int err;

	if (!nop || !nop->fh_to_dentry)
		return (struct dentry *)ERR_PTR(-ESTALE);
	result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
	if (!result)
		result = (struct dentry *)ERR_PTR(-ESTALE);
	if (IS_ERR(result))
		return result;

	if (d_is_dir(result)) {
		// A directory has one dentry: it must be made reachable from the root.
		if (result->d_flags & DCACHE_DISCONNECTED) {
			err = reconnect_path(mnt, result, nbuf);
			if (err)
				goto err_result;
		}
		if (!acceptable(context, result)) {
			err = -EACCES;
			goto err_result;
		}
		return result;
	}

	alias = find_acceptable_alias(result, acceptable, context);
	if (alias)
		return alias;

	// Try to find a connected alias through the parent the handle names.
	struct dentry *target_dir, *nresult;

	err = -ESTALE;
	if (!nop->fh_to_parent)
		goto err_result;
	target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
	if (!target_dir)
		goto err_result;
	err = (int)PTR_ERR(target_dir);
	if (IS_ERR(target_dir))
		goto err_result;
	err = reconnect_path(mnt, target_dir, nbuf);
	if (err) {
		dput(target_dir);
		goto err_result;
	}
	err = exportfs_get_name(mnt, target_dir, nbuf, result);
	if (!err) {
		inode_lock(target_dir->d_inode);
		nresult = lookup_one_len(nbuf, target_dir, (int)strlen(nbuf));
		inode_unlock(target_dir->d_inode);
		if (!IS_ERR(nresult)) {
			if (nresult->d_inode) {
				dput(result);
				result = nresult;
			} else {
				dput(nresult);
			}
		}
	}
	dput(target_dir);
	alias = find_acceptable_alias(result, acceptable, context);
	if (!alias) {
		err = -EACCES;
		goto err_result;
	}
	return alias;

err_result:
	dput(result);
	return (struct dentry *)ERR_PTR(err);
}
