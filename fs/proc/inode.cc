// Proc inodes and the guarded file operations between the VFS and an entry's creator.
//
// Every call into a creator's operation is counted in the entry's in_use; removal sets the dead
// bit there, waits for the count to drain and closes the files still open, so that no creator's
// operation runs after its entry was removed, and each release runs exactly once.
#include "internal.h"
#include <norvo/dcache.h>
#include <norvo/slab.h>
#include <norvo/poll.h>
#include <norvo/mm.h>
#include <norvo/pid.h>
#include <norvo/sched.h>
#include <norvo/rcupdate.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/printk.h>

#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

static struct kmem_cache *proc_inode_cachep;

// ---- inode life ---------------------------------------------------------------------------------

struct inode *proc_alloc_inode(struct super_block *)
{
	struct proc_inode *ei =
		(struct proc_inode *)kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL);

	if (!ei)
		return NULL;
	ei->pid = NULL;
	ei->fd = 0;
	ei->op.proc_get_link = NULL;
	ei->pde = NULL;
	ei->sysctl = NULL;
	ei->sysctl_entry = NULL;
	ei->ns_ops = NULL;
	return &ei->vfs_inode;
}

static void proc_i_callback(struct rcu_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);

	kmem_cache_free(proc_inode_cachep, PROC_I(inode));
}

void proc_destroy_inode(struct inode *inode)
{
	call_rcu_sched(&inode->i_rcu, proc_i_callback);
}

void proc_evict_inode(struct inode *inode)
{
	struct proc_dir_entry *de;

	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	put_pid(PROC_I(inode)->pid);
	PROC_I(inode)->pid = NULL;
	de = PDE(inode);
	if (de)
		pde_put(de);
	PROC_I(inode)->pde = NULL;
}

static void init_once(void *foo)
{
	struct proc_inode *ei = (struct proc_inode *)foo;

	inode_init_once(&ei->vfs_inode);
}

int proc_init_inodecache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
	return proc_inode_cachep ? 0 : -ENOMEM;
}

// ---- the use protocol ---------------------------------------------------------------------------

bool use_pde(struct proc_dir_entry *pde)
{
	int v = atomic_read(&pde->in_use);

	while (v >= 0) {
		int old = atomic_cmpxchg(&pde->in_use, v, v + 1);

		if (old == v)
			return true;
		v = old;
	}
	return false;
}

void unuse_pde(struct proc_dir_entry *pde)
{
	if ((unsigned int)atomic_dec_return(&pde->in_use) == PDE_DEAD)
		complete(pde->pde_unload_completion);
}

// Called with pde_unload_lock held; returns with it held. The release runs once, by whoever
// gets here first; a second closer waits for it.
static void close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo)
{
	if (pdeo->closing) {
		DECLARE_COMPLETION_ONSTACK(c);

		pdeo->c = &c;
		spin_unlock(&pde->pde_unload_lock);
		wait_for_completion(&c);
		spin_lock(&pde->pde_unload_lock);
	} else {
		struct file *file;

		pdeo->closing = 1;
		spin_unlock(&pde->pde_unload_lock);
		file = pdeo->file;
		pde->proc_fops->release(file_inode(file), file);
		spin_lock(&pde->pde_unload_lock);
		list_del_init(&pdeo->lh);
		if (pdeo->c)
			complete(pdeo->c);
		kfree(pdeo);
	}
}

void proc_entry_rundown(struct proc_dir_entry *de)
{
	DECLARE_COMPLETION_ONSTACK(c);

	de->pde_unload_completion = &c;
	if ((unsigned int)atomic_add_return((int)PDE_DEAD, &de->in_use) != PDE_DEAD)
		wait_for_completion(&c);

	spin_lock(&de->pde_unload_lock);
	while (!list_empty(&de->pde_openers)) {
		struct pde_opener *pdeo =
			list_first_entry(&de->pde_openers, struct pde_opener, lh);

		close_pdeo(de, pdeo);
	}
	spin_unlock(&de->pde_unload_lock);
}

// ---- guarded operations -------------------------------------------------------------------------

static loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	loff_t rv = -EINVAL;

	if (use_pde(pde)) {
		loff_t (*llseek)(struct file *, loff_t, int) = pde->proc_fops->llseek;

		if (!llseek)
			llseek = default_llseek;
		rv = llseek(file, offset, whence);
		unuse_pde(pde);
	}
	return rv;
}

static ssize_t proc_reg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	ssize_t rv = -EIO;

	if (use_pde(pde)) {
		if (pde->proc_fops->read)
			rv = pde->proc_fops->read(file, buf, count, ppos);
		unuse_pde(pde);
	}
	return rv;
}

static ssize_t proc_reg_write(struct file *file, const char __user *buf, size_t count,
			      loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	ssize_t rv = -EIO;

	if (use_pde(pde)) {
		if (pde->proc_fops->write)
			rv = pde->proc_fops->write(file, buf, count, ppos);
		unuse_pde(pde);
	}
	return rv;
}

static unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	unsigned int rv = DEFAULT_POLLMASK;

	if (use_pde(pde)) {
		if (pde->proc_fops->poll)
			rv = pde->proc_fops->poll(file, pts);
		unuse_pde(pde);
	}
	return rv;
}

static long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	long rv = -ENOTTY;

	if (use_pde(pde)) {
		if (pde->proc_fops->unlocked_ioctl)
			rv = pde->proc_fops->unlocked_ioctl(file, cmd, arg);
		unuse_pde(pde);
	}
	return rv;
}

static int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	int rv = -EIO;

	if (use_pde(pde)) {
		if (pde->proc_fops->mmap)
			rv = pde->proc_fops->mmap(file, vma);
		unuse_pde(pde);
	}
	return rv;
}

static unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr,
						unsigned long len, unsigned long pgoff,
						unsigned long flags)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	unsigned long rv = (unsigned long)-EIO;

	if (use_pde(pde)) {
		unsigned long (*get_area)(struct file *, unsigned long, unsigned long, unsigned long,
					  unsigned long) = pde->proc_fops->get_unmapped_area;

		if (!get_area && current->mm)
			get_area = current->mm->get_unmapped_area;
		if (get_area)
			rv = get_area(file, orig_addr, len, pgoff, flags);
		else
			rv = orig_addr;
		unuse_pde(pde);
	}
	return rv;
}

static int proc_reg_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	int rv = 0;
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
	struct pde_opener *pdeo;

	// Allocated before entering, so that removal never waits on an allocation.
	pdeo = (struct pde_opener *)kzalloc(sizeof(struct pde_opener), GFP_KERNEL);
	if (!pdeo)
		return -ENOMEM;
	if (!use_pde(pde)) {
		kfree(pdeo);
		return -ENOENT;
	}
	open = pde->proc_fops->open;
	release = pde->proc_fops->release;
	if (open)
		rv = open(inode, file);
	if (rv == 0 && release) {
		pdeo->file = file;
		spin_lock(&pde->pde_unload_lock);
		list_add(&pdeo->lh, &pde->pde_openers);
		spin_unlock(&pde->pde_unload_lock);
	} else {
		kfree(pdeo);
	}
	unuse_pde(pde);
	return rv;
}

static int proc_reg_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	struct pde_opener *pdeo;

	spin_lock(&pde->pde_unload_lock);
	list_for_each_entry(pdeo, &pde->pde_openers, lh) {
		if (pdeo->file == file) {
			close_pdeo(pde, pdeo);
			break;
		}
	}
	spin_unlock(&pde->pde_unload_lock);
	return 0;
}

const struct file_operations proc_reg_file_ops = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
};

// ---- registered symbolic links ------------------------------------------------------------------

static const char *proc_follow_link(struct dentry *dentry, void **cookie)
{
	struct proc_dir_entry *pde = PDE(dentry->d_inode);

	if (unlikely(!use_pde(pde)))
		return (const char *)ERR_PTR(-EINVAL);
	*cookie = pde;
	return (const char *)pde->data;
}

static void proc_put_link(struct inode *, void *p)
{
	unuse_pde((struct proc_dir_entry *)p);
}

const struct inode_operations proc_link_inode_operations = {
	.follow_link = proc_follow_link,
	.readlink = generic_readlink,
	.put_link = proc_put_link,
};

// ---- permanently empty directories --------------------------------------------------------------

static struct dentry *empty_dir_lookup(struct inode *, struct dentry *, unsigned int)
{
	return (struct dentry *)ERR_PTR(-ENOENT);
}

static int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos == 0) {
		if (!proc_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!proc_emit(ctx, "..", 2, file->f_path.dentry->d_parent->d_inode->i_ino,
			       DT_DIR))
			return 0;
		ctx->pos = 2;
	}
	return 0;
}

// No create, mkdir or link operations: nothing can ever be added.
static const struct inode_operations empty_dir_inode_operations = {
	.lookup = empty_dir_lookup,
};

static const struct file_operations empty_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = empty_dir_readdir,
};

// ---- inodes of entries --------------------------------------------------------------------------

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
	struct inode *inode = new_inode_pseudo(sb);

	if (!inode) {
		pde_put(de);
		return NULL;
	}
	inode->i_ino = de->low_ino;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	PROC_I(inode)->pde = de;

	if (S_ISDIR(de->mode) && !de->proc_iops) {
		inode->i_mode = de->mode;
		set_nlink(inode, 2);
		inode->i_op = &empty_dir_inode_operations;
		inode->i_fop = &empty_dir_operations;
		return inode;
	}
	if (de->mode) {
		inode->i_mode = de->mode;
		inode->i_uid = de->uid;
		inode->i_gid = de->gid;
	}
	if (de->size)
		inode->i_size = de->size;
	if (de->nlink)
		set_nlink(inode, de->nlink);
	WARN_ON(!de->proc_iops);
	inode->i_op = de->proc_iops;
	if (de->proc_fops) {
		if (S_ISREG(inode->i_mode))
			inode->i_fop = &proc_reg_file_ops;
		else
			inode->i_fop = de->proc_fops;
	}
	return inode;
}
