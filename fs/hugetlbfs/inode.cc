// Files of huge pages. A file's pages are pool pages of one huge size, put in its page cache by
// the faults of its mappings (there is no write path); each mount may limit its pages and inodes
// through a sub-pool of the pool. An internal mount per size carries the unnamed files of
// huge-page shared memory and anonymous huge-page mappings.
#include <norvo/hugetlb.h>
#include <norvo/fs.h>
#include <norvo/mount.h>
#include <norvo/dcache.h>
#include <norvo/pagemap.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/rmap.h>
#include <norvo/migrate.h>
#include <norvo/slab.h>
#include <norvo/statfs.h>
#include <norvo/parser.h>
#include <norvo/cmdline.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/uio.h>
#include <norvo/highmem.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/rcupdate.h>
#include <norvo/namei.h>
#include <norvo/ctype.h>
#include <norvo/user_namespace.h>

// Implements a memory-only file system whose file data is huge pages. Mounting parses the options
// into a config, from which fill_super builds the super block's private data: page size, inode
// limit and optional sub-pool. Inodes draw on that limit when allocated and give it back when
// destroyed, and each carries a reservation map in its mapping. Mapping a file reserves pages,
// reading copies from the page cache, and truncation unmaps pages before it removes them.
// hugetlb_file_setup builds unnamed files on the internal mounts that the init function creates,
// so those mounts must exist first.
struct hugetlbfs_config {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	long max_hpages;
	long nr_inodes;
	struct hstate *hstate;
	long min_hpages;
};

// Wraps the generic inode so that the file system can have its own slab cache; container_of turns
// the inode back into the object to free.
struct hugetlbfs_inode_info {
	struct inode vfs_inode;
};

static inline struct hugetlbfs_sb_info *HUGETLBFS_SB(struct super_block *sb)
{
	return (struct hugetlbfs_sb_info *)sb->s_fs_info;
}

static inline struct hugetlbfs_inode_info *HUGETLBFS_I(struct inode *inode)
{
	return container_of(inode, struct hugetlbfs_inode_info, vfs_inode);
}

static struct kmem_cache *hugetlbfs_inode_cachep;
// Indexed like hstates[]; a NULL entry means that no internal mount exists for that page size.
static struct vfsmount *hugetlbfs_vfsmount[HUGE_MAX_HSTATE];

extern const struct super_operations hugetlbfs_ops;
extern const struct address_space_operations hugetlbfs_aops;
extern const struct address_space_operations hugetlbfs_symlink_aops;
extern const struct inode_operations hugetlbfs_dir_inode_operations;
extern const struct inode_operations hugetlbfs_inode_operations;
extern const struct file_operations hugetlbfs_file_operations;

static inline struct hstate *hstate_inode(struct inode *inode)
{
	return HUGETLBFS_SB(inode->i_sb)->hstate;
}

// The address of the operations table is the identity test, so a huge-page file must keep exactly
// this f_op.
bool is_file_hugepages(struct file *file)
{
	return file->f_op == &hugetlbfs_file_operations;
}

// ---- mapping ---------------------------------------------------------------------------------------

static int hugetlbfs_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(file);
	struct hstate *h = hstate_inode(inode);
	loff_t len, vma_len;
	int ret;

	// Before any check: a failed mapping is torn down as huge-page memory.
	vma->vm_flags |= VMF_HUGETLB | VMF_DONT_EXPAND;
	set_bit(MMF_HUGETLB_MAPPED, &vma->vm_mm->flags);
	vma->vm_ops = &hugetlb_vm_ops;
	// The file offset must fall on a huge page boundary. With 4 KB base pages and 2 MB huge pages
	// the mask is 511, so vm_pgoff must be a multiple of 512.
	if (vma->vm_pgoff & (~huge_page_mask(h) >> PAGE_SHIFT))
		return -EINVAL;

	vma_len = (loff_t)(vma->vm_end - vma->vm_start);
	// The end of the mapping as a file offset, not its length. A 4 MB mapping at offset 2 MB gives
	// 6 MB, so with 2 MB pages the range reserved below is huge pages 1 up to, but not including,
	// 3.
	len = vma_len + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	// Held over the reservation and the size update, so that comparing i_size and raising it is
	// one step among mappers of the file.
	mutex_lock(&inode->i_mutex);
	file_accessed(file);
	ret = -ENOMEM;
	if (hugetlb_reserve_pages(inode, (long)(vma->vm_pgoff >> huge_page_order(h)),
				  (long)(len >> huge_page_shift(h)), vma, vma->vm_flags))
		goto out;
	ret = 0;
	// Only a writable mapping extends the file; a read-only one that reaches past the end leaves
	// the size alone.
	if ((vma->vm_flags & VMF_WRITE) && inode->i_size < len)
		i_size_write(inode, len);
out:
	mutex_unlock(&inode->i_mutex);
	return ret;
}

// Huge-page aligned placement inside the user half of the address space.
unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags)
{
	struct hstate *h = hstate_inode(file_inode(file));
	struct mm_struct *mm = current->mm;
	struct vm_unmapped_area_info info = {};
	struct vm_area_struct *vma;

	(void)pgoff;
	// The length must be whole huge pages, even for MAP_FIXED, which otherwise takes the caller's
	// address after an alignment check alone.
	if (len & ~huge_page_mask(h))
		return (unsigned long)-EINVAL;
	if (len > TASK_SIZE)
		return (unsigned long)-ENOMEM;
	if (flags & MAP_FIXED) {
		if (addr & ~huge_page_mask(h))
			return (unsigned long)-EINVAL;
		return addr;
	}
	if (addr) {
		// The hint is rounded up to a huge page and used only if the range fits before the next
		// mapping. Subtracting len from TASK_SIZE, which the check above keeps from going
		// negative, avoids an overflow in addr + len.
		addr = ALIGN(addr, huge_page_size(h));
		vma = find_vma(mm, addr);
		if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->vm_start))
			return addr;
	}
	info.length = len;
	// Selects the address bits between the base page and the huge page, 0x1ff000 for 4 KB and 2 MB
	// pages; with a zero offset the search must return addresses where they are all clear.
	info.align_mask = PAGE_MASK & ~huge_page_mask(h);
	info.align_offset = 0;
	// The search direction follows the layout of the address space: bottom-up from the legacy
	// base, or top-down from mmap_base.
	if (mm->get_unmapped_area == arch_get_unmapped_area) {
		info.low_limit = mm->mmap_legacy_base;
		info.high_limit = TASK_SIZE;
		return vm_unmapped_area(&info);
	}
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.low_limit = PAGE_SIZE;
	info.high_limit = mm->mmap_base;
	// A failure comes back as a negative errno, which is never page aligned, so the low bits tell
	// it from an address.
	addr = vm_unmapped_area(&info);
	// No room below the base: the area above the legacy base.
	if (addr & ~PAGE_MASK) {
		info.flags = 0;
		info.low_limit = TASK_UNMAPPED_BASE;
		info.high_limit = TASK_SIZE;
		addr = vm_unmapped_area(&info);
	}
	return addr;
}

// ---- reading -------------------------------------------------------------------------------------

static ssize_t hugetlbfs_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct hstate *h = hstate_inode(file_inode(file));
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	// The position is split into a huge page index and an offset inside that page: with 2 MB
	// pages, position 3 MB is index 1, offset 1 MB.
	unsigned long index = (unsigned long)(iocb->ki_pos >> huge_page_shift(h));
	unsigned long offset = (unsigned long)(iocb->ki_pos & ~huge_page_mask(h));
	unsigned long end_index;
	loff_t isize;
	ssize_t retval = 0;

	while (iov_iter_count(to)) {
		struct page *page;
		size_t nr, copied;

		nr = huge_page_size(h);
		// The size is read again for each page, so a truncation during a long read ends it at the
		// new end of file.
		isize = i_size_read(inode);
		// An empty file must stop here, because isize - 1 below would be negative.
		if (!isize)
			break;
		end_index = (unsigned long)((isize - 1) >> huge_page_shift(h));
		if (index > end_index)
			break;
		if (index == end_index) {
			// Bytes valid in the last page. A size that is an exact multiple gives a full page,
			// not zero: 4 MB with 2 MB pages gives end_index 1 and nr 2 MB.
			nr = (size_t)(((isize - 1) & ~huge_page_mask(h)) + 1);
			if (nr <= offset)
				break;
		}
		nr = nr - offset;

		page = find_lock_page(mapping, index);
		if (unlikely(page == NULL)) {
			// A hole reads as zeros.
			copied = iov_iter_zero(nr, to);
		} else {
			// The lock is dropped before the copy, which may fault on the user buffer and sleep;
			// the reference from the lookup keeps the page alive until put_page.
			unlock_page(page);
			copied = 0;
			while (copied < nr) {
				// The copy goes one base page at a time, as copy_page_to_iter is given a single
				// subpage and an offset within it. The first chunk may be short, so that later
				// ones start on a page boundary.
				size_t in = (offset + copied) & ~PAGE_MASK;
				size_t chunk = min(nr - copied, PAGE_SIZE - in);
				size_t n = copy_page_to_iter(page + ((offset + copied) >> PAGE_SHIFT),
							     in, chunk, to);

				copied += n;
				if (n < chunk)
					break;
			}
			put_page(page);
		}
		offset += copied;
		retval += (ssize_t)copied;
		// A short copy with room left in the iterator means the user buffer faulted. Bytes already
		// copied are returned as a partial read, and -EFAULT only if there are none. A short copy
		// that filled the iterator is the normal end.
		if (copied != nr && iov_iter_count(to)) {
			if (!retval)
				retval = -EFAULT;
			break;
		}
		// Carries a full page into the index: an offset of 2 MB becomes index + 1, offset 0.
		index += offset >> huge_page_shift(h);
		offset &= ~huge_page_mask(h);
	}
	iocb->ki_pos = ((loff_t)index << huge_page_shift(h)) + (loff_t)offset;
	return retval;
}

// Refuses every write through the page cache; since no write ever begins, write_end must not be
// reached and treats a call as a kernel bug.
static int hugetlbfs_write_begin(struct file *, struct address_space *, loff_t, unsigned,
				 unsigned, struct page **, void **)
{
	return -EINVAL;
}

static int hugetlbfs_write_end(struct file *, struct address_space *, loff_t, unsigned, unsigned,
			       struct page *, void *)
{
	BUG();
	return -EINVAL;
}

// The dirty state of a huge page is kept on its head page, so a tail page is first mapped to its
// head.
static int hugetlbfs_set_page_dirty(struct page *page)
{
	SetPageDirty(compound_head(page));
	return 0;
}

// ---- truncation ------------------------------------------------------------------------------------

// Unmaps [pgoff, end of each mapping) of every mapping of the file that reaches beyond pgoff.
static void hugetlb_vmtruncate_list(struct rb_root *root, unsigned long pgoff)
{
	struct vm_area_struct *vma;

	vma_interval_tree_foreach(vma, root, pgoff, ULONG_MAX) {
		unsigned long v_offset;

		// Both offsets count base pages. A mapping that starts before the cut keeps its front:
		// with vm_pgoff 0 and pgoff 512, unmapping starts 2 MB into it. One that starts at or
		// after the cut is unmapped whole.
		if (vma->vm_pgoff < pgoff)
			v_offset = (pgoff - vma->vm_pgoff) << PAGE_SHIFT;
		else
			v_offset = 0;
		unmap_hugepage_range(vma, vma->vm_start + v_offset, vma->vm_end, NULL);
	}
}

#define TRUNC_BATCH 14

// Removes the cached pages from lstart to the end of the file and hands their number to the
// reservation code. Indexes here count huge pages, unlike the base page offsets used for
// unmapping.
static void truncate_hugepages(struct inode *inode, loff_t lstart)
{
	struct hstate *h = hstate_inode(inode);
	struct address_space *mapping = &inode->i_data;
	const unsigned long start = (unsigned long)(lstart >> huge_page_shift(h));
	struct page *pages[TRUNC_BATCH];
	unsigned long next = start;
	long freed = 0;

	for (;;) {
		unsigned int n = find_get_pages(mapping, next, TRUNC_BATCH, pages);

		if (!n) {
			// Done only when a search that began at start finds nothing; otherwise the scan
			// restarts, to catch pages added behind it. With pages 0 to 19 the lookups return 14,
			// 6, 0 and, after the restart, 0.
			if (next == start)
				break;
			next = start;
			continue;
		}
		for (unsigned int i = 0; i < n; i++) {
			struct page *page = pages[i];

			lock_page(page);
			// Moves next past the highest index seen, so the following lookup resumes after this
			// batch even when the file has holes.
			if (page->index > next)
				next = page->index;
			++next;
			// The contents are being discarded and have no backing store, so the dirty mark is
			// dropped before the page leaves the cache.
			ClearPageDirty(page);
			ClearPageUptodate(page);
			delete_from_page_cache(page);
			unlock_page(page);
			freed++;
		}
		// Drops the references taken by find_get_pages; those of the page cache went with
		// delete_from_page_cache.
		for (unsigned int i = 0; i < n; i++)
			put_page(pages[i]);
		cond_resched();
	}
	// Runs even when no page was freed, since reservations past start may exist without pages.
	hugetlb_unreserve_pages(inode, (long)start, freed);
}

// Sets the size, shrinking or growing, to a multiple of the huge page size; any other offset gives
// -EINVAL with nothing changed.
static int hugetlb_vmtruncate(struct inode *inode, loff_t offset)
{
	struct address_space *mapping = inode->i_mapping;
	struct hstate *h = hstate_inode(inode);
	unsigned long pgoff;

	if (offset & ~huge_page_mask(h))
		return -EINVAL;
	pgoff = (unsigned long)(offset >> PAGE_SHIFT);
	// The order matters: the new size stops readers at the new end, the mappings then lose the
	// pages, and only after that do the pages leave the cache.
	i_size_write(inode, offset);
	i_mmap_lock_write(mapping);
	if (!RB_EMPTY_ROOT(&mapping->i_mmap))
		hugetlb_vmtruncate_list(&mapping->i_mmap, pgoff);
	i_mmap_unlock_write(mapping);
	truncate_hugepages(inode, offset);
	return 0;
}

static int hugetlbfs_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	int error;

	error = inode_change_ok(inode, attr);
	if (error)
		return error;
	if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
		error = hugetlb_vmtruncate(inode, attr->ia_size);
		if (error)
			return error;
	}
	// setattr_copy does not touch the size, which hugetlb_vmtruncate has already set; a failed
	// truncation returns earlier, so no other attribute changes either.
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

static void hugetlbfs_evict_inode(struct inode *inode)
{
	struct resv_map *resv_map;

	if (S_ISREG(inode->i_mode))
		truncate_hugepages(inode, 0);
	resv_map = (struct resv_map *)inode->i_mapping->private_data;
	// The root directory's map goes with it, like any other.
	if (resv_map)
		kref_put(&resv_map->refs, resv_map_release);
	inode->i_mapping->private_data = NULL;
	clear_inode(inode);
}

// ---- inodes ----------------------------------------------------------------------------------------

static struct inode *hugetlbfs_get_inode(struct super_block *sb, struct inode *dir, umode_t mode,
					 dev_t dev)
{
	// Allocated before the inode so that a failure needs little undoing; once stored in
	// private_data, the map belongs to the inode.
	struct resv_map *resv_map = resv_map_alloc();
	struct inode *inode;

	if (!resv_map)
		return NULL;
	inode = new_inode(sb);
	if (!inode) {
		kref_put(&resv_map->refs, resv_map_release);
		return NULL;
	}
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_mapping->a_ops = &hugetlbfs_aops;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	inode->i_mapping->private_data = resv_map;
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &hugetlbfs_inode_operations;
		inode->i_fop = &hugetlbfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &hugetlbfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// A directory starts with two links, its name and its own dot entry.
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		break;
	}
	return inode;
}

// Common path for files, directories and special nodes. A NULL inode is reported as -ENOSPC
// whether the inode limit or memory ran out.
static int hugetlbfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = hugetlbfs_get_inode(dir->i_sb, dir, mode, dev);

	if (!inode)
		return -ENOSPC;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	dget(dentry); // pinned until unlinked
	return 0;
}

static int hugetlbfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retval = hugetlbfs_mknod(dir, dentry, mode | S_IFDIR, 0);

	// The dot-dot entry of the new directory is a link to its parent, counted only once the
	// creation has succeeded.
	if (!retval)
		inc_nlink(dir);
	return retval;
}

static int hugetlbfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return hugetlbfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int hugetlbfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode;
	int error = -ENOSPC;

	inode = hugetlbfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
	if (inode) {
		int l = (int)strlen(symname) + 1;

		// Replaces the huge page operations, whose write_begin fails, before page_symlink writes
		// the target through them.
		inode->i_mapping->a_ops = &hugetlbfs_symlink_aops;
		error = page_symlink(inode, symname, l);
		if (!error) {
			d_instantiate(dentry, inode);
			dget(dentry);
		} else {
			// The inode was not attached to the dentry yet, so this drops its only reference and
			// it is evicted.
			iput(inode);
		}
	}
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	return error;
}

static struct inode *hugetlbfs_alloc_inode(struct super_block *sb)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(sb);
	struct hugetlbfs_inode_info *p;

	// A negative count means no limit and is left alone, which is why each change of the count is
	// behind this test. With a limit, the inode is charged before allocation and refunded if the
	// slab allocation fails.
	if (sbinfo->free_inodes >= 0) {
		spin_lock(&sbinfo->stat_lock);
		if (!sbinfo->free_inodes) {
			spin_unlock(&sbinfo->stat_lock);
			return NULL;
		}
		sbinfo->free_inodes--;
		spin_unlock(&sbinfo->stat_lock);
	}
	p = (struct hugetlbfs_inode_info *)kmem_cache_alloc(hugetlbfs_inode_cachep, GFP_KERNEL);
	if (unlikely(!p)) {
		if (sbinfo->free_inodes >= 0) {
			spin_lock(&sbinfo->stat_lock);
			sbinfo->free_inodes++;
			spin_unlock(&sbinfo->stat_lock);
		}
		return NULL;
	}
	return &p->vfs_inode;
}

// Runs after a grace period, so lockless path walks that still see the inode do not touch freed
// memory.
static void hugetlbfs_i_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);

	kmem_cache_free(hugetlbfs_inode_cachep, HUGETLBFS_I(inode));
}

static void hugetlbfs_destroy_inode(struct inode *inode)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(inode->i_sb);

	// The limit is given back at once, without waiting for the grace period; the callback then
	// needs only the inode and not the super block's data.
	if (sbinfo->free_inodes >= 0) {
		spin_lock(&sbinfo->stat_lock);
		sbinfo->free_inodes++;
		spin_unlock(&sbinfo->stat_lock);
	}
	call_rcu(&inode->i_rcu, hugetlbfs_i_callback);
}

// Slab constructor: it runs when the cache creates an object, not at each allocation, so inodes
// must go back to the cache in their initialised state.
static void init_once(void *foo)
{
	struct hugetlbfs_inode_info *ei = (struct hugetlbfs_inode_info *)foo;

	inode_init_once(&ei->vfs_inode);
}

// ---- the super block -------------------------------------------------------------------------------

static int hugetlbfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(dentry->d_sb);
	struct hstate *h = hstate_inode(dentry->d_inode);

	buf->f_type = (s32)HUGETLBFS_MAGIC;
	// The block counts below are in huge pages, which makes the huge page size the block size.
	buf->f_bsize = (s32)huge_page_size(h);
	if (sbinfo) {
		spin_lock(&sbinfo->stat_lock);
		// A mount with neither maximum nor minimum has no sub-pool and shows no counts.
		if (sbinfo->spool) {
			long free_pages;

			// The sub-pool lock nests inside stat_lock.
			spin_lock(&sbinfo->spool->lock);
			buf->f_blocks = (u64)sbinfo->spool->max_hpages;
			free_pages = sbinfo->spool->max_hpages - sbinfo->spool->used_hpages;
			buf->f_bavail = buf->f_bfree = (u64)free_pages;
			spin_unlock(&sbinfo->spool->lock);
			buf->f_files = (u64)sbinfo->max_inodes;
			buf->f_ffree = (u64)sbinfo->free_inodes;
		}
		spin_unlock(&sbinfo->stat_lock);
	}
	buf->f_namelen = NAME_MAX;
	return 0;
}

static void hugetlbfs_put_super(struct super_block *sb)
{
	struct hugetlbfs_sb_info *sbi = HUGETLBFS_SB(sb);

	if (sbi) {
		sb->s_fs_info = NULL;
		if (sbi->spool)
			hugepage_put_subpool(sbi->spool);
		kfree(sbi);
	}
}

static int hugetlbfs_show_options(struct seq_file *m, struct dentry *root)
{
	const char *options = root->d_sb->s_options;

	if (options) {
		seq_putc(m, ',');
		// Escapes blanks, newlines and backslashes, which would otherwise break up the fields of
		// the mount table line.
		seq_escape(m, options, " \t\n\\");
	}
	return 0;
}

enum {
	Opt_size, Opt_nr_inodes, Opt_mode, Opt_uid, Opt_gid, Opt_pagesize, Opt_min_size, Opt_err,
};

static const match_table_t tokens = {
	{ Opt_size, "size=%s" },       { Opt_nr_inodes, "nr_inodes=%s" },
	{ Opt_mode, "mode=%o" },       { Opt_uid, "uid=%u" },
	{ Opt_gid, "gid=%u" },         { Opt_pagesize, "pagesize=%s" },
	{ Opt_min_size, "min_size=%s" }, { Opt_err, NULL },
};

enum hugetlbfs_size_type { NO_SIZE, SIZE_STD, SIZE_PERCENT };

// A size in huge pages: bytes, or a percentage of the pool's persistent size.
static long hugetlbfs_size_to_hpages(struct hstate *h, unsigned long long size_opt,
				     enum hugetlbfs_size_type val_type)
{
	// -1 stands for an option that was not given, which differs from an explicit size of 0.
	if (val_type == NO_SIZE)
		return -1;
	if (val_type == SIZE_PERCENT) {
		// Scaled to bytes so that both kinds share the final shift. 25 percent of a 10-page pool
		// is 2.5 pages, which rounds down to 2; likewise 5 MB with 2 MB pages gives 2.
		size_opt <<= huge_page_shift(h);
		size_opt *= h->max_huge_pages;
		size_opt /= 100;
	}
	size_opt >>= huge_page_shift(h);
	return (long)size_opt;
}

// Fills in what the options name and leaves the caller's defaults for the rest. The string is cut
// up in place, and with no options at all the function returns before touching the config.
static int hugetlbfs_parse_options(char *options, struct hugetlbfs_config *pconfig)
{
	char *p, *rest;
	substring_t args[MAX_OPT_ARGS];
	int option;
	unsigned long long max_size_opt = 0, min_size_opt = 0;
	enum hugetlbfs_size_type max_val_type = NO_SIZE, min_val_type = NO_SIZE;

	if (!options)
		return 0;
	while ((p = strsep(&options, ",")) != NULL) {
		int token;

		// Empty items, as from two commas in a row, are skipped.
		if (!*p)
			continue;
		token = match_token(p, tokens, args);
		switch (token) {
		case Opt_uid:
			if (match_int(&args[0], &option))
				goto bad_val;
			pconfig->uid = make_kuid(current_user_ns(), (uid_t)option);
			if (!uid_valid(pconfig->uid))
				goto bad_val;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option))
				goto bad_val;
			pconfig->gid = make_kgid(current_user_ns(), (gid_t)option);
			if (!gid_valid(pconfig->gid))
				goto bad_val;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				goto bad_val;
			// Keeps the permission and sticky bits and drops set-user-ID and set-group-ID:
			// mode=4755 becomes 0755.
			pconfig->mode = (umode_t)(option & 01777U);
			break;
		case Opt_size:
		case Opt_min_size: {
			unsigned long long *size = token == Opt_size ? &max_size_opt : &min_size_opt;
			enum hugetlbfs_size_type *type =
				token == Opt_size ? &max_val_type : &min_val_type;

			// memparse gives 0 for text that is not a number, so a leading digit is required; this
			// also refuses a minus sign.
			if (!isdigit(*args[0].from))
				goto bad_val;
			*size = memparse(args[0].from, &rest);
			*type = SIZE_STD;
			// rest points just after the number and any size suffix, so size=50% is recognised
			// here as a percentage.
			if (*rest == '%')
				*type = SIZE_PERCENT;
			break;
		}
		case Opt_nr_inodes:
			if (!isdigit(*args[0].from))
				goto bad_val;
			// Suffixes work here too: nr_inodes=4k allows 4096 inodes.
			pconfig->nr_inodes = (long)memparse(args[0].from, &rest);
			break;
		case Opt_pagesize: {
			unsigned long ps = (unsigned long)memparse(args[0].from, &rest);

			pconfig->hstate = size_to_hstate(ps);
			if (!pconfig->hstate) {
				printk(KERN_ERR "hugetlbfs: Unsupported page size %lu MB\n", ps >> 20);
				return -EINVAL;
			}
			break;
		}
		default:
			printk(KERN_ERR "hugetlbfs: Bad mount option: \"%s\"\n", p);
			return -EINVAL;
		}
	}

	// The size options are read against the page size the whole option list chose.
	pconfig->max_hpages = hugetlbfs_size_to_hpages(pconfig->hstate, max_size_opt, max_val_type);
	pconfig->min_hpages = hugetlbfs_size_to_hpages(pconfig->hstate, min_size_opt, min_val_type);
	// Compared in whole huge pages after rounding, and only if a maximum was given. With 2 MB
	// pages, size=4M,min_size=8M is 2 against 4 and is refused.
	if (pconfig->max_hpages != -1 && pconfig->min_hpages > pconfig->max_hpages) {
		printk(KERN_ERR "hugetlbfs: minimum size can not be greater than maximum size\n");
		return -EINVAL;
	}
	return 0;

bad_val:
	printk(KERN_ERR "hugetlbfs: Bad value '%s' for mount option '%s'\n", args[0].from, p);
	return -EINVAL;
}

static int hugetlbfs_fill_super(struct super_block *sb, void *data, int)
{
	struct hugetlbfs_config config;
	struct hugetlbfs_sb_info *sbinfo;
	struct inode *inode;
	int ret;

	// The defaults that unnamed options keep: no limits, the mounter's ids and the default huge
	// page size.
	config.max_hpages = -1;
	config.nr_inodes = -1;
	config.uid = current_fsuid();
	config.gid = current_fsgid();
	config.mode = 0755;
	config.hstate = &default_hstate;
	config.min_hpages = -1;
	// Kept as given for the mount table (the parse cuts the text up).
	if (data && *(char *)data) {
		sb->s_options = kstrdup((char *)data, GFP_KERNEL);
		if (!sb->s_options)
			return -ENOMEM;
	}
	ret = hugetlbfs_parse_options((char *)data, &config);
	if (ret)
		return ret;

	sbinfo = (struct hugetlbfs_sb_info *)kmalloc(sizeof(*sbinfo), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	sb->s_fs_info = sbinfo;
	sbinfo->hstate = config.hstate;
	spin_lock_init(&sbinfo->stat_lock);
	sbinfo->max_inodes = config.nr_inodes;
	sbinfo->free_inodes = config.nr_inodes;
	sbinfo->spool = NULL;
	// Either limit alone is enough to need a sub-pool; without one, spool stays NULL and the other
	// functions test for that.
	if (config.max_hpages != -1 || config.min_hpages != -1) {
		sbinfo->spool =
			hugepage_new_subpool(config.hstate, config.max_hpages, config.min_hpages);
		if (!sbinfo->spool)
			goto out_free;
	}
	sb->s_maxbytes = 0x7FFFFFFFFFFLL;
	sb->s_blocksize = huge_page_size(config.hstate);
	sb->s_blocksize_bits = (unsigned char)huge_page_shift(config.hstate);
	sb->s_magic = HUGETLBFS_MAGIC;
	// Must be set before the root inode is made, because new_inode allocates through these
	// operations, which in turn read s_fs_info. The root therefore uses up one inode of the limit:
	// nr_inodes=10 leaves 9.
	sb->s_op = &hugetlbfs_ops;
	sb->s_time_gran = 1;
	inode = hugetlbfs_get_inode(sb, NULL, S_IFDIR | config.mode, 0);
	if (!inode)
		goto out_free;
	inode->i_uid = config.uid;
	inode->i_gid = config.gid;
	// d_make_root drops the inode itself on failure, so the error path has no iput. That drop
	// still needs sbinfo, which is freed only afterwards.
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		goto out_free;
	return 0;
out_free:
	if (sbinfo->spool)
		hugepage_put_subpool(sbinfo->spool);
	kfree(sbinfo);
	sb->s_fs_info = NULL;
	return -ENOMEM;
}

static struct dentry *hugetlbfs_mount(struct file_system_type *fs_type, int flags, const char *,
				      void *data)
{
	return mount_nodev(fs_type, flags, data, hugetlbfs_fill_super);
}

// kill_litter_super drops the extra dentry references that mknod and symlink took to keep names in
// memory, so they do not outlive the mount.
static struct file_system_type hugetlbfs_fs_type = {
	.name = "hugetlbfs",
	.mount = hugetlbfs_mount,
	.kill_sb = kill_litter_super,
};

// ---- operations ------------------------------------------------------------------------------------

// No disk behind the cache and no page statistics to move: the slot and the data are all.
static int hugetlbfs_migrate_page(struct address_space *mapping, struct page *newpage,
				  struct page *page, enum migrate_mode mode)
{
	int rc;

	(void)mode;
	rc = migrate_huge_page_move_mapping(mapping, newpage, page);
	// The contents are copied only after the new page has taken over the cache slot; on failure
	// the old page stays in use.
	if (rc != MIGRATEPAGE_SUCCESS)
		return rc;
	migrate_page_copy(newpage, page);
	return MIGRATEPAGE_SUCCESS;
}

const struct address_space_operations hugetlbfs_aops = {
	.set_page_dirty = hugetlbfs_set_page_dirty,
	.write_begin = hugetlbfs_write_begin,
	.write_end = hugetlbfs_write_end,
	.migratepage = hugetlbfs_migrate_page,
};

// A link's target is an ordinary page of its own cache.
const struct address_space_operations hugetlbfs_symlink_aops = {
	.readpage = simple_readpage,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

// There is no write operation, and fsync has nothing to do as no storage lies behind the files.
const struct file_operations hugetlbfs_file_operations = {
	.llseek = default_llseek,
	.read_iter = hugetlbfs_read_iter,
	.mmap = hugetlbfs_file_mmap,
	.fsync = noop_fsync,
	.get_unmapped_area = hugetlb_get_unmapped_area,
};

const struct inode_operations hugetlbfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = hugetlbfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = hugetlbfs_symlink,
	.mkdir = hugetlbfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = hugetlbfs_mknod,
	.rename = simple_rename,
	.setattr = hugetlbfs_setattr,
};

const struct inode_operations hugetlbfs_inode_operations = {
	.setattr = hugetlbfs_setattr,
};

// generic_delete_inode lets an inode go with its last reference instead of caching it, as there is
// no disk to read it back from.
const struct super_operations hugetlbfs_ops = {
	.alloc_inode = hugetlbfs_alloc_inode,
	.destroy_inode = hugetlbfs_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = hugetlbfs_evict_inode,
	.put_super = hugetlbfs_put_super,
	.statfs = hugetlbfs_statfs,
	.show_options = hugetlbfs_show_options,
};

// ---- unnamed files for shared memory and anonymous mappings ----------------------------------------

static bool can_do_hugetlb_shm(void)
{
	// The group number is taken in the initial user namespace, so a task in another namespace does
	// not match through its own numbering.
	kgid_t shm_group = make_kgid(&init_user_ns, (gid_t)sysctl_hugetlb_shm_group);

	return capable(CAP_IPC_LOCK) || in_group_p(shm_group);
}

static int get_hstate_idx(int page_size_log)
{
	struct hstate *h = size_to_hstate(1UL << page_size_log);

	if (!h)
		return -1;
	// The pointer difference is the index shared by hstates[] and hugetlbfs_vfsmount[]. A log of
	// 21 looks up the 2 MB pool, and a size without a pool gives -1.
	return (int)(h - hstates);
}

struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag,
				struct user_struct **user, int creat_flags, int page_size_log)
{
	struct qstr qname = QSTR_INIT(name, (u32)strlen(name));
	struct file *file = (struct file *)ERR_PTR(-ENOMEM);
	struct inode *inode;
	struct path path;
	struct hstate *hstate;
	int hstate_idx;

	// A page_size_log of 0 selects the default huge page size.
	hstate_idx = page_size_log ? get_hstate_idx(page_size_log) : (int)default_hstate_idx;
	if (hstate_idx < 0)
		return (struct file *)ERR_PTR(-ENODEV);
	*user = NULL;
	if (!hugetlbfs_vfsmount[hstate_idx])
		return (struct file *)ERR_PTR(-ENOENT);

	// Shared memory needs the capability or the group, or else is charged to the user's
	// locked-memory limit. A non-NULL *user on return tells the caller that this charge was taken
	// and has to be released later; the failure paths release it here.
	if (creat_flags == HUGETLB_SHMFS_INODE && !can_do_hugetlb_shm()) {
		*user = current_user();
		if (user_shm_lock(size, *user)) {
			task_lock(current);
			printk_once(KERN_WARNING
				    "hugetlbfs: %s (%d): Using mlock ulimits for SHM_HUGETLB is deprecated\n",
				    current->comm, current->pid);
			task_unlock(current);
		} else {
			*user = NULL;
			return (struct file *)ERR_PTR(-EPERM);
		}
	}

	path.dentry = d_alloc_pseudo(hugetlbfs_vfsmount[hstate_idx]->mnt_sb, &qname);
	if (!path.dentry)
		goto out_shm_unlock;
	path.mnt = mntget(hugetlbfs_vfsmount[hstate_idx]);
	file = (struct file *)ERR_PTR(-ENOSPC);
	inode = hugetlbfs_get_inode(path.dentry->d_sb, NULL, S_IFREG | S_IRWXUGO, 0);
	if (!inode)
		goto out_dentry;
	hstate = hstate_inode(inode);
	file = (struct file *)ERR_PTR(-ENOMEM);
	// Reserves the whole file from page 0 with no mapping given; a nonzero result is a failure.
	if (hugetlb_reserve_pages(inode, 0, (long)(size >> huge_page_shift(hstate)), NULL,
				  acctflag)) {
		// Attaching the inode even on failure lets path_put at out_dentry release it along with
		// the dentry.
		d_instantiate(path.dentry, inode);
		goto out_dentry;
	}
	d_instantiate(path.dentry, inode);
	inode->i_size = (loff_t)size;
	// No directory holds a name for this file, so its link count is zero and it lives only as long
	// as it is referenced.
	clear_nlink(inode);
	file = alloc_file(&path, FM_READ | FM_WRITE, &hugetlbfs_file_operations);
	if (IS_ERR(file))
		goto out_dentry;
	// On success the file has taken over the dentry and mount references, so path must not be put
	// here.
	return file;

out_dentry:
	path_put(&path);
out_shm_unlock:
	if (*user) {
		user_shm_unlock(size, *user);
		*user = NULL;
	}
	return file;
}

static int __init init_hugetlbfs_fs(void)
{
	int error;

	hugetlbfs_inode_cachep = kmem_cache_create("hugetlbfs_inode_cache",
						   sizeof(struct hugetlbfs_inode_info), 0, 0,
						   init_once);
	if (!hugetlbfs_inode_cachep)
		return -ENOMEM;
	error = register_filesystem(&hugetlbfs_fs_type);
	if (error) {
		kmem_cache_destroy(hugetlbfs_inode_cachep);
		return error;
	}
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];
		char buf[16];
		struct vfsmount *mnt;

		snprintf(buf, sizeof(buf), "pagesize=%luK", huge_page_size(h) / 1024);
		mnt = kern_mount_data(&hugetlbfs_fs_type, buf);
		if (IS_ERR(mnt)) {
			printk(KERN_ERR "hugetlbfs: Cannot mount internal hugetlbfs for page size %luK",
			       huge_page_size(h) / 1024);
			hugetlbfs_vfsmount[i] = NULL;
			// A size other than the default is optional: its slot stays NULL, hugetlb_file_setup
			// answers -ENOENT for it, and the error is not kept.
			if (i == default_hstate_idx)
				error = (int)PTR_ERR(mnt);
		} else {
			hugetlbfs_vfsmount[i] = mnt;
		}
	}
	// Without a mount for the default size nothing can use the file system.
	if (!hugetlbfs_vfsmount[default_hstate_idx]) {
		kmem_cache_destroy(hugetlbfs_inode_cachep);
		return error;
	}
	return 0;
}
// After the pools (hugetlb_init): one internal mount per size they registered.
late_initcall(init_hugetlbfs_fs);
