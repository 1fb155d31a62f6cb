// The tree of registered /proc entries: creation, lookup, listing and removal, and the inode
// numbers of the whole file system.
//
// Every entry's children sit in a red-black tree ordered by name length and then bytes;
// proc_subdir_lock guards all those trees and the parent links, and is never held while an
// entry's operations run, while a listing hands a name out, or while a removal waits.
#include "internal.h"
#include <norvo/dcache.h>
#include <norvo/idr.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/printk.h>

static DEFINE_SPINLOCK(proc_subdir_lock);
static DEFINE_IDA(proc_inum_ida);
static DEFINE_SPINLOCK(proc_inum_lock);

#define PROC_DYNAMIC_FIRST 0xF0000000U

// ---- inode numbers ------------------------------------------------------------------------------

int proc_alloc_inum(unsigned int *inum)
{
	int i;
	int error;

retry:
	if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL))
		return -ENOMEM;
	spin_lock_irq(&proc_inum_lock);
	error = ida_get_new(&proc_inum_ida, &i);
	spin_unlock_irq(&proc_inum_lock);
	if (error == -EAGAIN)
		goto retry;
	else if (error)
		return error;
	if (i > 0x0FFFFFFF) {
		spin_lock_irq(&proc_inum_lock);
		ida_remove(&proc_inum_ida, i);
		spin_unlock_irq(&proc_inum_lock);
		return -ENOSPC;
	}
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

void proc_free_inum(unsigned int inum)
{
	unsigned long flags;

	spin_lock_irqsave(&proc_inum_lock, flags);
	ida_remove(&proc_inum_ida, (int)(inum - PROC_DYNAMIC_FIRST));
	spin_unlock_irqrestore(&proc_inum_lock, flags);
}

// ---- the children trees -------------------------------------------------------------------------

// Shorter names first, then byte order: "zz" sorts before "aaa".
static int proc_match(unsigned int len, const char *name, const struct proc_dir_entry *de)
{
	if (len < de->namelen)
		return -1;
	if (len > de->namelen)
		return 1;
	return memcmp(name, de->name, len);
}

static struct proc_dir_entry *pde_subdir_first(struct proc_dir_entry *dir)
{
	return rb_entry_safe(rb_first(&dir->subdir), struct proc_dir_entry, subdir_node);
}

static struct proc_dir_entry *pde_subdir_next(struct proc_dir_entry *dir)
{
	return rb_entry_safe(rb_next(&dir->subdir_node), struct proc_dir_entry, subdir_node);
}

static struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name,
					      unsigned int len)
{
	struct rb_node *node = dir->subdir.rb_node;

	while (node) {
		struct proc_dir_entry *de = rb_entry(node, struct proc_dir_entry, subdir_node);
		int result = proc_match(len, name, de);

		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return de;
	}
	return NULL;
}

static bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
	struct rb_root *root = &dir->subdir;
	struct rb_node **link = &root->rb_node, *parent = NULL;

	while (*link) {
		struct proc_dir_entry *e = rb_entry(*link, struct proc_dir_entry, subdir_node);
		int result = proc_match(de->namelen, de->name, e);

		parent = *link;
		if (result < 0)
			link = &(*link)->rb_left;
		else if (result > 0)
			link = &(*link)->rb_right;
		else
			return false;
	}
	rb_link_node(&de->subdir_node, parent, link);
	rb_insert_color(&de->subdir_node, root);
	return true;
}

// Walks the "/"-separated components of name below *ret (the root for none) and leaves the
// final component in *residual. Called with proc_subdir_lock held.
static int __xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	const char *cp = name, *next;
	struct proc_dir_entry *de = *ret ? *ret : &proc_root;
	unsigned int len;

	while (true) {
		next = strchr(cp, '/');
		if (!next)
			break;
		len = (unsigned int)(next - cp);
		de = pde_subdir_find(de, cp, len);
		if (!de) {
			WARN(1, "name '%s'\n", name);
			return -ENOENT;
		}
		cp += len + 1;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

static int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	int rv;

	spin_lock(&proc_subdir_lock);
	rv = __xlate_proc_name(name, ret, residual);
	spin_unlock(&proc_subdir_lock);
	return rv;
}

// ---- registration -------------------------------------------------------------------------------

int proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
	int ret = proc_alloc_inum(&dp->low_ino);

	if (ret)
		return ret;
	spin_lock(&proc_subdir_lock);
	dp->parent = dir;
	if (!pde_subdir_insert(dir, dp)) {
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
		spin_unlock(&proc_subdir_lock);
		proc_free_inum(dp->low_ino);
		return -EEXIST;
	}
	spin_unlock(&proc_subdir_lock);
	return 0;
}

// A name of the root that reads as a process number would shadow that process's directory.
static bool name_is_pid(const char *fn, unsigned int len)
{
	unsigned int n = 0;

	if (len > 1 && *fn == '0')
		return false;
	for (unsigned int i = 0; i < len; i++) {
		unsigned int c = (unsigned char)fn[i] - '0';

		if (c > 9)
			return false;
		if (n >= (~0U - 9) / 10)
			return false;
		n = n * 10 + c;
	}
	return true;
}

static struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name,
					    umode_t mode, unsigned int nlink)
{
	struct proc_dir_entry *ent;
	const char *fn;
	size_t qlen;

	if (xlate_proc_name(name, parent, &fn) != 0)
		return NULL;
	qlen = strlen(fn);
	if (WARN(qlen < 1 || qlen > 255, "name len %u\n", (unsigned int)qlen))
		return NULL;
	if (*parent == &proc_root && name_is_pid(fn, (unsigned int)qlen)) {
		WARN(1, "create '/proc/%s' by hand\n", fn);
		return NULL;
	}
	if (WARN(!(*parent)->proc_iops && S_ISDIR((*parent)->mode),
		 "attempt to add to permanently empty directory"))
		return NULL;

	ent = (struct proc_dir_entry *)kzalloc(sizeof(*ent) + qlen + 1, GFP_KERNEL);
	if (!ent)
		return NULL;
	ent->name = (const char *)(ent + 1);
	memcpy(ent + 1, fn, qlen + 1);
	ent->namelen = (u8)qlen;
	ent->mode = mode;
	ent->nlink = nlink;
	ent->subdir = RB_ROOT;
	atomic_set(&ent->count, 1);
	spin_lock_init(&ent->pde_unload_lock);
	INIT_LIST_HEAD(&ent->pde_openers);
	return ent;
}

static int proc_notify_change(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	struct proc_dir_entry *de = PDE(inode);
	int error = inode_change_ok(inode, iattr);

	if (error)
		return error;
	setattr_copy(inode, iattr);
	mark_inode_dirty(inode);
	// Later inodes of the entry keep what was set.
	proc_set_user(de, inode->i_uid, inode->i_gid);
	de->mode = inode->i_mode;
	return 0;
}

int proc_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	struct proc_dir_entry *de = PDE(inode);

	if (de && de->nlink)
		set_nlink(inode, de->nlink);
	generic_fillattr(inode, stat);
	return 0;
}

static const struct inode_operations proc_file_inode_operations = {
	.setattr = proc_notify_change,
};

static const struct file_operations proc_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_readdir,
};

static const struct inode_operations proc_dir_inode_operations = {
	.lookup = proc_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_getattr,
};

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent,
				    const char *dest)
{
	struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO |
								       S_IXUGO, 1);

	if (!ent)
		return NULL;
	ent->data = kmalloc((ent->size = (loff_t)strlen(dest)) + 1, GFP_KERNEL);
	if (!ent->data) {
		kfree(ent);
		return NULL;
	}
	strcpy((char *)ent->data, dest);
	ent->proc_iops = &proc_link_inode_operations;
	if (proc_register(parent, ent) < 0) {
		kfree(ent->data);
		kfree(ent);
		return NULL;
	}
	return ent;
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode,
				       struct proc_dir_entry *parent, void *data)
{
	struct proc_dir_entry *ent;

	if (mode == 0)
		mode = S_IRUGO | S_IXUGO;
	ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
	if (!ent)
		return NULL;
	ent->data = data;
	ent->proc_fops = &proc_dir_operations;
	ent->proc_iops = &proc_dir_inode_operations;
	parent->nlink++;
	if (proc_register(parent, ent) < 0) {
		kfree(ent);
		parent->nlink--;
		return NULL;
	}
	return ent;
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode,
				       struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, mode, parent, NULL);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, 0, parent, NULL);
}

// A directory nothing can be added to, for something to be mounted on.
struct proc_dir_entry *proc_create_mount_point(const char *name)
{
	struct proc_dir_entry *ent, *parent = NULL;

	ent = __proc_create(&parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2);
	if (!ent)
		return NULL;
	parent->nlink++;
	if (proc_register(parent, ent) < 0) {
		kfree(ent);
		parent->nlink--;
		return NULL;
	}
	return ent;
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
					struct proc_dir_entry *parent,
					const struct file_operations *proc_fops, void *data)
{
	struct proc_dir_entry *pde;

	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if (!S_ISREG(mode)) {
		WARN_ON(1);
		return NULL;
	}
	BUG_ON(proc_fops == NULL);
	if ((mode & S_IALLUGO) == 0)
		mode |= S_IRUGO;
	pde = __proc_create(&parent, name, mode, 1);
	if (!pde)
		return NULL;
	pde->proc_fops = proc_fops;
	pde->data = data;
	pde->proc_iops = &proc_file_inode_operations;
	if (proc_register(parent, pde) < 0) {
		kfree(pde);
		return NULL;
	}
	return pde;
}

void proc_set_size(struct proc_dir_entry *de, loff_t size)
{
	de->size = size;
}

void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
	de->uid = uid;
	de->gid = gid;
}

void *PDE_DATA(const struct inode *inode)
{
	return PDE(inode)->data;
}

void *proc_get_parent_data(const struct inode *inode)
{
	return PDE(inode)->parent->data;
}

struct proc_dir_entry *pde_get(struct proc_dir_entry *pde)
{
	atomic_inc(&pde->count);
	return pde;
}

void pde_put(struct proc_dir_entry *pde)
{
	if (atomic_dec_and_test(&pde->count)) {
		proc_free_inum(pde->low_ino);
		if (S_ISLNK(pde->mode))
			kfree(pde->data);
		kfree(pde);
	}
}

// ---- lookup and listing -------------------------------------------------------------------------

struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode;

	(void)dir;
	spin_lock(&proc_subdir_lock);
	de = pde_subdir_find(de, (const char *)dentry->d_name.name, dentry->d_name.len);
	if (de) {
		pde_get(de);
		spin_unlock(&proc_subdir_lock);
		inode = proc_get_inode(dir->i_sb, de);
		if (!inode)
			return (struct dentry *)ERR_PTR(-ENOMEM);
		// Entries come and go with their owners: an unused dentry is not worth keeping.
		d_set_d_op(dentry, &simple_dentry_operations);
		d_add(dentry, inode);
		return NULL;
	}
	spin_unlock(&proc_subdir_lock);
	return (struct dentry *)ERR_PTR(-ENOENT);
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookup_de(PDE(dir), dir, dentry);
}

// Answers 1 when every child was emitted, 0 when the consumer stopped first.
int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	int i;

	if (ctx->pos == 0) {
		if (!proc_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *parent = dget_parent(dentry);
		u64 ino = parent->d_inode->i_ino;

		dput(parent);
		if (!proc_emit(ctx, "..", 2, ino, DT_DIR))
			return 0;
		ctx->pos = 2;
	}

	spin_lock(&proc_subdir_lock);
	de = pde_subdir_first(de);
	i = (int)ctx->pos - 2;
	for (;;) {
		if (!de) {
			spin_unlock(&proc_subdir_lock);
			return 1;
		}
		if (!i)
			break;
		de = pde_subdir_next(de);
		i--;
	}
	do {
		struct proc_dir_entry *next;

		pde_get(de);
		spin_unlock(&proc_subdir_lock);
		if (!proc_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
			pde_put(de);
			return 0;
		}
		spin_lock(&proc_subdir_lock);
		ctx->pos++;
		next = pde_subdir_next(de);
		pde_put(de);
		de = next;
	} while (de);
	spin_unlock(&proc_subdir_lock);
	return 1;
}

int proc_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_readdir_de(PDE(file_inode(file)), file, ctx);
}

// ---- removal ------------------------------------------------------------------------------------

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *de = NULL;
	const char *fn = name;
	unsigned int len;

	spin_lock(&proc_subdir_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		spin_unlock(&proc_subdir_lock);
		return;
	}
	len = (unsigned int)strlen(fn);
	de = pde_subdir_find(parent, fn, len);
	if (de)
		rb_erase(&de->subdir_node, &parent->subdir);
	spin_unlock(&proc_subdir_lock);
	if (!de) {
		WARN(1, "name '%s'\n", name);
		return;
	}

	proc_entry_rundown(de);
	if (S_ISDIR(de->mode))
		parent->nlink--;
	de->nlink = 0;
	WARN(pde_subdir_first(de), "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
	     __func__, de->parent->name, de->name, pde_subdir_first(de)->name);
	pde_put(de);
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *root = NULL, *de, *next;
	const char *fn = name;
	unsigned int len;

	spin_lock(&proc_subdir_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		spin_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	len = (unsigned int)strlen(fn);
	root = pde_subdir_find(parent, fn, len);
	if (!root) {
		spin_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	rb_erase(&root->subdir_node, &parent->subdir);

	// Bottom up: each entry goes after its children, and after its own users have left.
	de = root;
	while (1) {
		next = pde_subdir_first(de);
		if (next) {
			rb_erase(&next->subdir_node, &de->subdir);
			de = next;
			continue;
		}
		spin_unlock(&proc_subdir_lock);

		proc_entry_rundown(de);
		next = de->parent;
		if (S_ISDIR(de->mode))
			next->nlink--;
		de->nlink = 0;
		if (de == root)
			break;
		pde_put(de);

		spin_lock(&proc_subdir_lock);
		de = next;
	}
	pde_put(root);
	return 0;
}

void proc_remove(struct proc_dir_entry *de)
{
	if (de)
		remove_proc_subtree(de->name, de->parent);
}
