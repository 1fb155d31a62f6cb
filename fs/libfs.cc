// The library of simple in-memory file systems: directories whose only record is the dentry
// cache (each entry pinned by an extra reference), listings that walk d_subdirs behind a cursor
// dentry, and pages that live only in the page cache.
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/statfs.h>
#include <norvo/namei.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/mount.h>
#include <norvo/spinlock.h>
#include <norvo/cred.h>
#include <norvo/printk.h>

int simple_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;

	generic_fillattr(inode, stat);
	stat->blocks = inode->i_mapping->nrpages << (PAGE_CACHE_SHIFT - 9);
	return 0;
}

int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	buf->f_type = (s32)dentry->d_sb->s_magic;
	buf->f_bsize = PAGE_CACHE_SIZE;
	buf->f_namelen = NAME_MAX;
	return 0;
}

int always_delete_dentry(const struct dentry *)
{
	return 1;
}

const struct dentry_operations simple_dentry_operations = {
	.d_delete = always_delete_dentry,
};

// Every name not in the cache is absent: the lookup leaves a negative entry (unhashed when the
// file system keeps no negative entries, so that it goes at its last put).
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	if (dentry->d_name.len > NAME_MAX)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	if (!dentry->d_sb->s_d_op)
		d_set_d_op(dentry, &simple_dentry_operations);
	(void)dir;
	d_add(dentry, nullptr);
	return nullptr;
}

int simple_open(struct inode *inode, struct file *file)
{
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

int dcache_dir_open(struct inode *, struct file *file)
{
	static const struct qstr cursor_name = QSTR_INIT(".", 1);

	file->private_data = d_alloc(file->f_path.dentry, &cursor_name);
	return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *, struct file *file)
{
	dput((struct dentry *)file->private_data);
	return 0;
}

// Cursors are unhashed, negative entries on d_subdirs; a listing skips them and negative entries.
static bool simple_positive(const struct dentry *dentry)
{
	return dentry->d_inode && !d_unhashed(dentry);
}

// Moves the cursor after the entry at position `offset` (counting from 2, after "." and "..").
static void move_cursor_to(struct dentry *dentry, struct dentry *cursor, loff_t offset)
{
	struct list_head *p;
	loff_t n = offset - 2;

	spin_lock(&dcache_lock);
	list_del(&cursor->d_child);
	p = dentry->d_subdirs.next;
	while (n && p != &dentry->d_subdirs) {
		struct dentry *next = list_entry(p, struct dentry, d_child);
		if (simple_positive(next))
			n--;
		p = p->next;
	}
	list_add_tail(&cursor->d_child, p);
	spin_unlock(&dcache_lock);
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
	struct dentry *dentry = file->f_path.dentry;

	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		return -EINVAL;
	}
	if (offset != file->f_pos) {
		file->f_pos = offset;
		if (file->f_pos >= 2)
			move_cursor_to(dentry, (struct dentry *)file->private_data, file->f_pos);
	}
	return offset;
}

static bool dir_emit_dots(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos == 0) {
		if (ctx->actor(ctx, ".", 1, ctx->pos, file_inode(file)->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *parent = file->f_path.dentry->d_parent;
		if (ctx->actor(ctx, "..", 2, ctx->pos, parent->d_inode->i_ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

// Lists the positive children after the cursor, moving the cursor behind each one emitted. The
// emit copies to user memory and may fault, so dcache_lock is dropped around it while the entry
// is held.
int dcache_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct dentry *cursor = (struct dentry *)file->private_data;
	struct list_head *p;

	if (!dir_emit_dots(file, ctx))
		return 0;
	if (ctx->pos == 2)
		move_cursor_to(dentry, cursor, 2);
	spin_lock(&dcache_lock);
	p = cursor->d_child.next;
	while (p != &dentry->d_subdirs) {
		struct dentry *next = list_entry(p, struct dentry, d_child);
		if (!simple_positive(next)) {
			p = p->next;
			continue;
		}
		dget(next);
		spin_unlock(&dcache_lock);
		int stop = ctx->actor(ctx, (const char *)next->d_name.name, next->d_name.len,
				      ctx->pos, next->d_inode->i_ino, dt_type(next->d_inode));
		spin_lock(&dcache_lock);
		if (stop) {
			spin_unlock(&dcache_lock);
			dput(next);
			return 0;
		}
		// The cursor follows the entry just emitted (which may have moved meanwhile).
		list_move(&cursor->d_child, &next->d_child);
		ctx->pos++;
		p = cursor->d_child.next;
		spin_unlock(&dcache_lock);
		dput(next);
		spin_lock(&dcache_lock);
		p = cursor->d_child.next;
	}
	spin_unlock(&dcache_lock);
	return 0;
}

ssize_t generic_read_dir(struct file *, char __user *, size_t, loff_t *)
{
	return -EISDIR;
}

int noop_fsync(struct file *, loff_t, loff_t, int)
{
	return 0;
}

const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

const struct inode_operations simple_dir_inode_operations = {
	.lookup = simple_lookup,
};

int simple_empty(struct dentry *dentry)
{
	struct dentry *child;
	int ret = 0;

	spin_lock(&dcache_lock);
	list_for_each_entry(child, &dentry->d_subdirs, d_child) {
		if (simple_positive(child))
			goto out;
	}
	ret = 1;
out:
	spin_unlock(&dcache_lock);
	return ret;
}

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;

	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
	drop_nlink(inode);
	dput(dentry);
	return 0;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(dentry->d_inode);
	simple_unlink(dir, dentry);
	drop_nlink(dir);
	return 0;
}

int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry)
{
	struct inode *inode = old_dentry->d_inode;
	int they_are_dirs = S_ISDIR(inode->i_mode);

	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (new_dentry->d_inode) {
		simple_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(new_dentry->d_inode);
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
		inode->i_ctime = current_fs_time(old_dir->i_sb);
	return 0;
}

int simple_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	int error;

	error = inode_change_ok(inode, iattr);
	if (error)
		return error;
	if (iattr->ia_valid & ATTR_SIZE)
		truncate_setsize(inode, iattr->ia_size);
	setattr_copy(inode, iattr);
	mark_inode_dirty(inode);
	return 0;
}

int simple_readpage(struct file *, struct page *page)
{
	clear_highpage(page);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

int simple_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len,
		       unsigned flags, struct page **pagep, void **)
{
	struct page *page;
	unsigned long index = (unsigned long)(pos >> PAGE_CACHE_SHIFT);

	page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	if (!PageUptodate(page) && (len != PAGE_CACHE_SIZE)) {
		unsigned from = pos & (PAGE_CACHE_SIZE - 1);
		zero_user_segments(page, 0, from, from + len, PAGE_CACHE_SIZE);
	}
	return 0;
}

// A short copy leaves bytes of the range unwritten. On a page that was not up to date they hold
// nothing yet and are zeroed; on an up-to-date page they are file data and stay as they are.
int simple_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned copied, struct page *page, void *)
{
	struct inode *inode = page->mapping->host;
	loff_t last_pos = pos + copied;

	(void)mapping;
	if (!PageUptodate(page)) {
		if (copied < len) {
			unsigned from = pos & (PAGE_CACHE_SIZE - 1);
			zero_user(page, from + copied, len - copied);
		}
		SetPageUptodate(page);
	}
	if (last_pos > inode->i_size)
		i_size_write(inode, last_pos);
	set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
	return (int)copied;
}

int __set_page_dirty_no_writeback(struct page *page)
{
	if (!PageDirty(page))
		return !TestSetPageDirty(page);
	return 0;
}

// The hidden mount of a kernel-internal file system (pipes, anonymous inodes): one super block
// that user space can never mount, with a root directory nobody can enter.
struct dentry *mount_pseudo(struct file_system_type *fs_type, const char *name,
			    const struct super_operations *ops, const struct dentry_operations *dops,
			    unsigned long magic)
{
	static const struct super_operations default_ops = { .statfs = simple_statfs };
	struct super_block *s = sget(fs_type, nullptr, set_anon_super, MS_NOUSER, nullptr);
	struct qstr d_name = QSTR_INIT(name, (u32)strlen(name));
	struct dentry *dentry;
	struct inode *root;

	if (IS_ERR(s))
		return (struct dentry *)ERR_CAST(s);
	s->s_maxbytes = (1LL << 43) - 1;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = ops ? ops : &default_ops;
	s->s_time_gran = 1;
	root = new_inode(s);
	if (!root)
		goto enomem;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(s);
	dentry = d_alloc_pseudo(s, &d_name);
	if (!dentry) {
		iput(root);
		goto enomem;
	}
	d_instantiate(dentry, root);
	s->s_root = dentry;
	set_default_d_op(s, dops);
	s->s_flags |= MS_ACTIVE;
	return dget(s->s_root);

enomem:
	deactivate_locked_super(s);
	return (struct dentry *)ERR_PTR(-ENOMEM);
}

// ---- internal mounts ------------------------------------------------------------------------

static DEFINE_SPINLOCK(pin_fs_lock);

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt = NULL;

	spin_lock(&pin_fs_lock);
	if (unlikely(!*mount)) {
		// Mounting sleeps: done outside the lock, and the loser of a race drops its mount.
		spin_unlock(&pin_fs_lock);
		mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, NULL);
		if (IS_ERR(mnt))
			return (int)PTR_ERR(mnt);
		spin_lock(&pin_fs_lock);
		if (!*mount)
			*mount = mnt;
	}
	mntget(*mount);
	++*count;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
	return 0;
}

void simple_release_fs(struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt;

	spin_lock(&pin_fs_lock);
	mnt = *mount;
	if (!--*count)
		*mount = NULL;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

// ---- file systems made of a fixed table of files ---------------------------------------------

const struct super_operations simple_super_operations = {
	.statfs = simple_statfs,
};

int simple_nosetlease(struct file *, long, struct file_lock **, void **)
{
	return -EINVAL;
}

// The root is inode 1, so a table entry at index 1 would share its number: warned about and
// made anyway, as the table asks. A failure drops every entry made so far with the root.
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files)
{
	struct inode *inode;
	struct dentry *root, *dentry;
	int i;

	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = &simple_super_operations;
	s->s_time_gran = 1;

	inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	inode->i_ino = 1;
	inode->i_mode = S_IFDIR | 0755;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);
	root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	for (i = 0; !files->name || files->name[0]; i++, files++) {
		if (!files->name)
			continue;
		if (unlikely(i == 1))
			printk(KERN_WARNING "%s: %s passed in a files array"
			       "with an index of 1!\n", __func__, s->s_type->name);
		dentry = d_alloc_name(root, files->name);
		if (!dentry)
			goto out;
		inode = new_inode(s);
		if (!inode) {
			dput(dentry);
			goto out;
		}
		inode->i_mode = S_IFREG | files->mode;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
		inode->i_fop = files->ops;
		inode->i_ino = (unsigned long)i;
		d_add(dentry, inode);
	}
	s->s_root = root;
	return 0;
out:
	d_genocide(root);
	shrink_dcache_parent(root);
	dput(root);
	return -ENOMEM;
}

// Largest block number and page index a file system of this geometry may use.
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
	u64 last_fs_block = num_blocks - 1;
	u64 last_fs_page;

	if (unlikely(num_blocks == 0))
		return 0;
	if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
		return -EINVAL;
	last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
	// Page indices are 32 bits wide here.
	if (last_fs_block > (~0ULL >> (blocksize_bits - 9)) || last_fs_page > (u64)~0UL)
		return -EFBIG;
	return 0;
}

// For links whose follow_link allocated the text: the walk hands the allocation back here. An
// error pointer stands for no text.
void kfree_put_link(struct inode *, void *cookie)
{
	if (!IS_ERR(cookie))
		kfree(cookie);
}

// ---- anonymous inodes and empty directories ----------------------------------------------------

// Pages of an anonymous inode are never written back: dirtying them records nothing.
static int anon_set_page_dirty(struct page *)
{
	return 0;
}

static const struct address_space_operations anon_aops = {
	.set_page_dirty = anon_set_page_dirty,
};

// Born with every dirty bit set, so that marking it dirty finds nothing new and never queues it
// for write-back.
struct inode *alloc_anon_inode(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);

	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_ino = get_next_ino();
	inode->i_mapping->a_ops = &anon_aops;
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_flags |= S_PRIVATE;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
	return inode;
}

static struct dentry *empty_dir_lookup(struct inode *, struct dentry *, unsigned int)
{
	return (struct dentry *)ERR_PTR(-ENOENT);
}

static int empty_dir_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	generic_fillattr(d_inode(dentry), stat);
	return 0;
}

static int empty_dir_setattr(struct dentry *, struct iattr *)
{
	return -EPERM;
}

static int empty_dir_setxattr(struct dentry *, const char *, const void *, size_t, int)
{
	return -EOPNOTSUPP;
}

static ssize_t empty_dir_getxattr(struct dentry *, const char *, void *, size_t)
{
	return -EOPNOTSUPP;
}

static int empty_dir_removexattr(struct dentry *, const char *)
{
	return -EOPNOTSUPP;
}

static ssize_t empty_dir_listxattr(struct dentry *, char *, size_t)
{
	return -EOPNOTSUPP;
}

static const struct inode_operations empty_dir_inode_operations = {
	.lookup = empty_dir_lookup,
	.setattr = empty_dir_setattr,
	.getattr = empty_dir_getattr,
	.setxattr = empty_dir_setxattr,
	.getxattr = empty_dir_getxattr,
	.listxattr = empty_dir_listxattr,
	.removexattr = empty_dir_removexattr,
};

static loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence)
{
	// Only "." and ".." are there.
	return generic_file_llseek_size(file, offset, whence, 2, 2);
}

static int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
	dir_emit_dots(file, ctx);
	return 0;
}

static const struct file_operations empty_dir_operations = {
	.llseek = empty_dir_llseek,
	.read = generic_read_dir,
	.iterate = empty_dir_readdir,
	.fsync = noop_fsync,
};

void make_empty_dir_inode(struct inode *inode)
{
	set_nlink(inode, 2);
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
	inode->i_uid = GLOBAL_ROOT_UID;
	inode->i_gid = GLOBAL_ROOT_GID;
	inode->i_rdev = 0;
	inode->i_size = 0;
	inode->i_blkbits = PAGE_SHIFT;
	inode->i_blocks = 0;
	inode->i_op = &empty_dir_inode_operations;
	inode->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(struct inode *inode)
{
	return inode->i_fop == &empty_dir_operations && inode->i_op == &empty_dir_inode_operations;
}
