// The shared-memory file system. tmpfs keeps file data only in the page cache and names only in
// the dentry cache; the same code backs shared anonymous mappings and memfd files through
// unlinked files on an internal mount, so their pages are found through the reverse map like any
// file page and are shared by every VMA made from the mapping (fork, split, mremap).
//
// Under pressure its pages go to swap: they sit on the anonymous LRU lists (they are swap-backed,
// there is no disk copy to drop them for), reclaim hands them to shmem_writepage, and the page's
// tree slot then holds its swap entry as an exceptional entry until a lookup reads it back.
// Swapoff finds the files again through shmem_swaplist.
//
// Space is counted twice: against the mount's block limit (used_blocks, per-CPU) and against the
// commit limit, either for the whole size of the file at once, or page by page for files created
// with VMF_NO_RESERVE (memfd, user-created files, shared anonymous mappings with MAP_NORESERVE).
// Pages leave the cache without telling tmpfs (truncation goes through the page cache), so
// shmem_recalc_inode catches the counts up from nrpages whenever it matters.
#include <norvo/shmem_fs.h>
#include <norvo/xattr.h>
#include <norvo/posix_acl.h>
#include <norvo/posix_acl_xattr.h>
#include <norvo/exportfs.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/mount.h>
#include <norvo/namei.h>
#include <norvo/mm.h>
#include <norvo/pagemap.h>
#include <norvo/highmem.h>
#include <norvo/swap.h>
#include <norvo/uio.h>
#include <norvo/splice.h>
#include <norvo/statfs.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/cred.h>
#include <norvo/user_namespace.h>
#include <norvo/fdtable.h>
#include <norvo/file.h>
#include <norvo/fcntl.h>
#include <norvo/ctype.h>
#include <norvo/math64.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/rcupdate.h>
#include <norvo/writeback.h>
#include <norvo/cmdline.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/timekeeping.h>
#include <norvo/rmap.h>
#include <norvo/migrate.h>
#include <norvo/vmstat.h>
#include "internal.h"

#define BLOCKS_PER_PAGE (PAGE_CACHE_SIZE / 512)
#define SHORT_SYMLINK_LEN 128
#define BOGO_DIRENT_SIZE 20
#define SHMEM_DIR_SIZE 40
#define SHMEM_BATCH 14
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02

struct vfsmount *shm_mnt; // an error pointer if the internal mount failed
static struct kmem_cache *shmem_inode_cachep;

// Inodes that may hold swap entries; the mutex also keeps swapoff's inode from being evicted.
static LIST_HEAD(shmem_swaplist);
static DEFINE_MUTEX(shmem_swaplist_mutex);

static int shmem_writepage(struct page *page, struct writeback_control *wbc);
static int shmem_write_begin(struct file *, struct address_space *mapping, loff_t pos,
			     unsigned len, unsigned, struct page **pagep, void **);
static int shmem_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned,
			   unsigned copied, struct page *page, void *);
static int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
static loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence);
static ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to);
static ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				      size_t len, unsigned int flags);
static int shmem_mmap(struct file *file, struct vm_area_struct *vma);
static long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
static int shmem_setattr(struct dentry *dentry, struct iattr *attr);
static int shmem_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool);
static int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
static int shmem_unlink(struct inode *dir, struct dentry *dentry);
static int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname);
static int shmem_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
static int shmem_rmdir(struct inode *dir, struct dentry *dentry);
static int shmem_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
static int shmem_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry, unsigned int flags);
static int shmem_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode);
static const char *shmem_follow_short_symlink(struct dentry *dentry, void **);
static const char *shmem_follow_link(struct dentry *dentry, void **cookie);
static void shmem_put_link(struct inode *, void *cookie);
static struct inode *shmem_alloc_inode(struct super_block *);
static void shmem_destroy_inode(struct inode *inode);
static void shmem_evict_inode(struct inode *inode);
static void shmem_put_super(struct super_block *sb);
static int shmem_statfs(struct dentry *dentry, struct kstatfs *buf);
static int shmem_remount_fs(struct super_block *sb, int *, char *data);
static int shmem_show_options(struct seq_file *seq, struct dentry *root);
static int shmem_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
			  int flags);
static ssize_t shmem_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
static ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size);
static int shmem_removexattr(struct dentry *dentry, const char *name);

// ---- operation tables ----

static const struct address_space_operations shmem_aops = {
	.writepage = shmem_writepage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
	.migratepage = migrate_page,
	.error_remove_page = generic_error_remove_page,
};

static const struct vm_operations_struct shmem_vm_ops = {
	.fault = shmem_fault,
	.map_pages = filemap_map_pages,
};

const struct file_operations shmem_file_operations = {
	.llseek = shmem_file_llseek,
	.read_iter = shmem_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = shmem_mmap,
	.fsync = noop_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = shmem_file_splice_read,
	.fallocate = shmem_fallocate,
};

static const struct inode_operations shmem_inode_operations = {
	.setattr = shmem_setattr,
	.setxattr = shmem_setxattr,
	.getxattr = shmem_getxattr,
	.listxattr = shmem_listxattr,
	.removexattr = shmem_removexattr,
	.set_acl = simple_set_acl,
};

static const struct inode_operations shmem_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = shmem_create,
	.link = shmem_link,
	.unlink = shmem_unlink,
	.symlink = shmem_symlink,
	.mkdir = shmem_mkdir,
	.rmdir = shmem_rmdir,
	.mknod = shmem_mknod,
	.rename2 = shmem_rename2,
	.setattr = shmem_setattr,
	.setxattr = shmem_setxattr,
	.getxattr = shmem_getxattr,
	.listxattr = shmem_listxattr,
	.removexattr = shmem_removexattr,
	.tmpfile = shmem_tmpfile,
	.set_acl = simple_set_acl,
};

static const struct inode_operations shmem_special_inode_operations = {
	.setattr = shmem_setattr,
	.setxattr = shmem_setxattr,
	.getxattr = shmem_getxattr,
	.listxattr = shmem_listxattr,
	.removexattr = shmem_removexattr,
	.set_acl = simple_set_acl,
};

static const struct inode_operations shmem_short_symlink_operations = {
	.follow_link = shmem_follow_short_symlink,
	.readlink = generic_readlink,
	.setxattr = shmem_setxattr,
	.getxattr = shmem_getxattr,
	.listxattr = shmem_listxattr,
	.removexattr = shmem_removexattr,
};

static const struct inode_operations shmem_symlink_inode_operations = {
	.follow_link = shmem_follow_link,
	.readlink = generic_readlink,
	.put_link = shmem_put_link,
	.setxattr = shmem_setxattr,
	.getxattr = shmem_getxattr,
	.listxattr = shmem_listxattr,
	.removexattr = shmem_removexattr,
};

static const struct super_operations shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.destroy_inode = shmem_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = shmem_evict_inode,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.remount_fs = shmem_remount_fs,
	.show_options = shmem_show_options,
};


// Pages needed for a size, as charged to the commit limit.
static inline long vm_acct(loff_t size)
{
	return (long)(((u64)size + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
}

// ---- accounting ----

static int shmem_acct_size(unsigned long flags, loff_t size)
{
	if (flags & VMF_NO_RESERVE)
		return 0;
	return security_vm_enough_memory_mm(current->mm, vm_acct(size));
}

static void shmem_unacct_size(unsigned long flags, loff_t size)
{
	if (!(flags & VMF_NO_RESERVE))
		vm_unacct_memory(vm_acct(size));
}

static int shmem_reacct_size(unsigned long flags, loff_t oldsize, loff_t newsize)
{
	if (flags & VMF_NO_RESERVE)
		return 0;
	if (vm_acct(newsize) > vm_acct(oldsize))
		return security_vm_enough_memory_mm(current->mm, vm_acct(newsize) - vm_acct(oldsize));
	if (vm_acct(newsize) < vm_acct(oldsize))
		vm_unacct_memory(vm_acct(oldsize) - vm_acct(newsize));
	return 0;
}

// Files without a reservation are charged as their pages come.
static int shmem_acct_block(unsigned long flags)
{
	if (!(flags & VMF_NO_RESERVE))
		return 0;
	return security_vm_enough_memory_mm(current->mm, 1);
}

static void shmem_unacct_blocks(unsigned long flags, long pages)
{
	if (flags & VMF_NO_RESERVE)
		vm_unacct_memory(pages);
}

// info->lock held.
static void shmem_recalc_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	long freed = (long)(info->alloced - info->swapped - inode->i_mapping->nrpages);

	if (freed > 0) {
		struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

		if (sbinfo->max_blocks)
			percpu_counter_add(&sbinfo->used_blocks, -freed);
		info->alloced -= (unsigned long)freed;
		inode->i_blocks -= (u64)freed * BLOCKS_PER_PAGE;
		shmem_unacct_blocks(info->flags, freed);
	}
}

static int shmem_reserve_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	if (sbinfo->max_inodes) {
		spin_lock(&sbinfo->stat_lock);
		if (!sbinfo->free_inodes) {
			spin_unlock(&sbinfo->stat_lock);
			return -ENOSPC;
		}
		sbinfo->free_inodes--;
		spin_unlock(&sbinfo->stat_lock);
	}
	return 0;
}

static void shmem_free_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	if (sbinfo->max_inodes) {
		spin_lock(&sbinfo->stat_lock);
		sbinfo->free_inodes++;
		spin_unlock(&sbinfo->stat_lock);
	}
}

bool shmem_mapping(struct address_space *mapping)
{
	return mapping->host && mapping->host->i_sb->s_op == &shmem_ops;
}

// ---- page-tree entries: pages and swap entries ----

static inline void *swp_to_radix_entry(swp_entry_t entry)
{
	return (void *)((entry.val << RADIX_TREE_EXCEPTIONAL_SHIFT) | RADIX_TREE_EXCEPTIONAL_ENTRY);
}

static inline swp_entry_t radix_to_swp_entry(void *arg)
{
	return (swp_entry_t){ (unsigned long)arg >> RADIX_TREE_EXCEPTIONAL_SHIFT };
}

// Up to nr (at most a batch) entries from start on with their indices; pages referenced, swap
// entries as they are.
static unsigned shmem_find_get_entries(struct address_space *mapping, unsigned long start,
				       unsigned nr, void **entries, unsigned long *indices)
{
	void **slots[SHMEM_BATCH];
	unsigned n, ret = 0;

	if (nr > SHMEM_BATCH)
		nr = SHMEM_BATCH;
	spin_lock_irq(&mapping->tree_lock);
	n = radix_tree_gang_lookup_slot(&mapping->page_tree, slots, indices, start, nr);
	for (unsigned i = 0; i < n; i++) {
		void *entry = *slots[i];

		if (!entry)
			continue;
		if (!radix_tree_exceptional_entry(entry))
			get_page((struct page *)entry);
		indices[ret] = indices[i];
		entries[ret++] = entry;
	}
	spin_unlock_irq(&mapping->tree_lock);
	return ret;
}

// Whether the tree still holds the swap entry at index (it was not read back or freed).
static bool shmem_confirm_swap(struct address_space *mapping, unsigned long index, swp_entry_t swap)
{
	void *item;

	spin_lock_irq(&mapping->tree_lock);
	item = radix_tree_lookup(&mapping->page_tree, index);
	spin_unlock_irq(&mapping->tree_lock);
	return item == swp_to_radix_entry(swap);
}

// Puts a locked page into the tree, in an empty slot (expected NULL: -EEXIST if taken) or in
// place of the swap entry `expected` (-ENOENT if the slot holds anything else).
static int shmem_add_to_page_cache(struct page *page, struct address_space *mapping,
				   unsigned long index, void *expected, gfp_t gfp)
{
	int error;

	BUG_ON(!PageLocked(page));
	BUG_ON(!PageSwapBacked(page));
	error = radix_tree_maybe_preload(gfp & GFP_RECLAIM_MASK);
	if (error)
		return error;
	get_page(page);
	page->mapping = mapping;
	page->index = index;
	spin_lock_irq(&mapping->tree_lock);
	if (!expected) {
		error = radix_tree_insert(&mapping->page_tree, index, page);
	} else {
		void **slot = radix_tree_lookup_slot(&mapping->page_tree, index);

		if (slot && *slot == expected)
			radix_tree_replace_slot(slot, page);
		else
			error = -ENOENT;
	}
	if (!error) {
		mapping->nrpages++;
		__inc_zone_page_state(page, NR_FILE_PAGES);
		__inc_zone_page_state(page, NR_SHMEM);
	}
	spin_unlock_irq(&mapping->tree_lock);
	radix_tree_preload_end();
	if (error) {
		page->mapping = nullptr;
		put_page(page);
	}
	return error;
}

// As above, charged to the current task's group.
static int shmem_add_charged(struct page *page, struct address_space *mapping, unsigned long index,
			     void *expected, gfp_t gfp)
{
	struct mem_cgroup *memcg = memcg_charge_cache_page(page, gfp);
	int error;

	if (IS_ERR(memcg))
		return (int)PTR_ERR(memcg);
	error = shmem_add_to_page_cache(page, mapping, index, expected, gfp);
	if (error)
		memcg_cancel_user_page(page, memcg);
	else if (PageSwapCache(page))
		// Read back from swap, it may be listed already (with no group, before its charge).
		memcg_commit_lru_page(page, memcg);
	else
		memcg_commit_user_page(page, memcg);
	return error;
}

// Swap-out: the page's slot gets its swap entry, the page leaves the file (not its LRU list).
static void shmem_replace_by_swap(struct page *page, swp_entry_t swap)
{
	struct address_space *mapping = page->mapping;
	void **slot;

	spin_lock_irq(&mapping->tree_lock);
	slot = radix_tree_lookup_slot(&mapping->page_tree, page->index);
	BUG_ON(!slot || *slot != page);
	radix_tree_replace_slot(slot, swp_to_radix_entry(swap));
	page->mapping = nullptr;
	mapping->nrpages--;
	__dec_zone_page_state(page, NR_FILE_PAGES);
	__dec_zone_page_state(page, NR_SHMEM);
	spin_unlock_irq(&mapping->tree_lock);
	put_page(page); // the file's reference
}

// Removes a swap entry the tree still holds at index and frees its slot; 0, or -ENOENT when the
// entry was read back or freed meanwhile.
static int shmem_free_swap(struct address_space *mapping, unsigned long index, void *radswap)
{
	void **slot;
	int error = -ENOENT;

	spin_lock_irq(&mapping->tree_lock);
	slot = radix_tree_lookup_slot(&mapping->page_tree, index);
	if (slot && *slot == radswap) {
		radix_tree_delete(&mapping->page_tree, index);
		error = 0;
	}
	spin_unlock_irq(&mapping->tree_lock);
	if (!error)
		free_swap_and_cache(radix_to_swp_entry(radswap));
	return error;
}

// ---- finding and allocating pages ----

// A page allocated by shmem_getpage_gfp goes again (the file shrank under it): its counts with it.
static void shmem_drop_new_page(struct inode *inode, struct page *page)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

	ClearPageDirty(page);
	delete_from_page_cache(page);
	spin_lock(&info->lock);
	info->alloced--;
	inode->i_blocks -= BLOCKS_PER_PAGE;
	spin_unlock(&info->lock);
	if (sbinfo->max_blocks)
		percpu_counter_add(&sbinfo->used_blocks, -1);
	shmem_unacct_blocks(info->flags, 1);
}

int shmem_getpage_gfp(struct inode *inode, unsigned long index, struct page **pagep,
		      enum sgp_type sgp, gfp_t gfp, int *fault_type)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	bool beyond_ok = sgp == SGP_WRITE || sgp == SGP_FALLOC;
	struct page *page;
	swp_entry_t swap;
	bool alloced;
	int once = 0;
	int error;

	if (index > SHMEM_MAX_INDEX)
		return -EFBIG;
repeat:
	alloced = false;
	swap.val = 0;
	page = (struct page *)find_lock_entry(mapping, index);
	if (radix_tree_exceptional_entry(page)) {
		swap = radix_to_swp_entry(page);
		page = nullptr;
	}
	if (!beyond_ok && ((loff_t)index << PAGE_CACHE_SHIFT) >= i_size_read(inode)) {
		error = -EINVAL;
		goto unlock;
	}
	if (page && sgp == SGP_WRITE)
		mark_page_accessed(page);
	// Preallocated and never written: a hole to readers, a page to fill for everyone else.
	if (page && !PageUptodate(page)) {
		if (sgp != SGP_READ)
			goto clear;
		unlock_page(page);
		put_page(page);
		page = nullptr;
	}
	if (page || (sgp == SGP_READ && !swap.val)) {
		*pagep = page;
		return 0;
	}

	if (swap.val) {
		page = lookup_swap_cache(swap);
		if (!page) {
			if (fault_type)
				*fault_type |= FR_MAJOR;
			page = swapin_readahead(swap, gfp, nullptr, 0);
			if (!page) {
				error = -ENOMEM;
				goto failed;
			}
		}
		lock_page(page);
		// Read back or freed by someone else while we waited: look again.
		if (!PageSwapCache(page) || page_private(page) != swap.val ||
		    !shmem_confirm_swap(mapping, index, swap)) {
			error = -EEXIST;
			goto unlock;
		}
		if (!PageUptodate(page)) {
			error = -EIO;
			goto failed;
		}
		wait_on_page_writeback(page);
		error = shmem_add_charged(page, mapping, index, swp_to_radix_entry(swap), gfp);
		if (error)
			goto failed;
		spin_lock(&info->lock);
		info->swapped--;
		shmem_recalc_inode(inode);
		spin_unlock(&info->lock);
		if (sgp == SGP_WRITE)
			mark_page_accessed(page);
		// The file holds the only copy now.
		delete_from_swap_cache(page);
		set_page_dirty(page);
		swap_free(swap);
	} else {
		if (shmem_acct_block(info->flags)) {
			error = -ENOSPC;
			goto failed;
		}
		if (sbinfo->max_blocks) {
			if (percpu_counter_compare(&sbinfo->used_blocks, (s64)sbinfo->max_blocks) >=
			    0) {
				error = -ENOSPC;
				goto unacct;
			}
			percpu_counter_inc(&sbinfo->used_blocks);
		}
		page = alloc_page(gfp);
		if (!page) {
			error = -ENOMEM;
			goto decused;
		}
		__SetPageSwapBacked(page);
		__SetPageLocked(page);
		if (sgp == SGP_WRITE)
			__SetPageReferenced(page);
		error = shmem_add_charged(page, mapping, index, nullptr,
					  gfp & (__GFP_WAIT | __GFP_IO | __GFP_FS));
		if (error) {
			__ClearPageLocked(page);
			put_page(page);
			page = nullptr;
			goto decused;
		}
		lru_cache_add(page);
		spin_lock(&info->lock);
		info->alloced++;
		inode->i_blocks += BLOCKS_PER_PAGE;
		shmem_recalc_inode(inode);
		spin_unlock(&info->lock);
		alloced = true;
		if (sgp == SGP_FALLOC)
			sgp = SGP_WRITE;
	}
clear:
	// A write fills the page itself and zeroes what it leaves (shmem_write_end); a preallocated
	// page stays not up to date so that it still reads as a hole.
	if (sgp != SGP_WRITE && !PageUptodate(page)) {
		clear_highpage(page);
		SetPageUptodate(page);
	}
	if (sgp == SGP_DIRTY)
		set_page_dirty(page);
	if (!beyond_ok && ((loff_t)index << PAGE_CACHE_SHIFT) >= i_size_read(inode)) {
		if (alloced)
			shmem_drop_new_page(inode, page);
		error = -EINVAL;
		goto unlock;
	}
	*pagep = page;
	return 0;

decused:
	if (sbinfo->max_blocks)
		percpu_counter_add(&sbinfo->used_blocks, -1);
unacct:
	shmem_unacct_blocks(info->flags, 1);
failed:
	// The entry went (read back by another lookup, truncated): whatever failed, look again.
	if (swap.val && error != -EINVAL && !shmem_confirm_swap(mapping, index, swap))
		error = -EEXIST;
unlock:
	if (page) {
		unlock_page(page);
		put_page(page);
	}
	// Truncated pages may not have been counted off yet.
	if (error == -ENOSPC && !once++) {
		spin_lock(&info->lock);
		shmem_recalc_inode(inode);
		spin_unlock(&info->lock);
		goto repeat;
	}
	if (error == -EEXIST)
		goto repeat;
	return error;
}

struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, unsigned long index,
					 gfp_t gfp)
{
	struct page *page;
	int error;

	BUG_ON(mapping->a_ops != &shmem_aops);
	error = shmem_getpage_gfp(mapping->host, index, &page, SGP_CACHE, gfp, nullptr);
	if (error)
		return (struct page *)ERR_PTR(error);
	unlock_page(page);
	return page;
}

// Reclaim asks to write a page out (it is locked and no longer mapped): it goes to a swap slot
// and the file keeps the slot's entry. Pages of locked files, and all of them while there is no
// swap, stay dirty and active.
static int shmem_writepage(struct page *page, struct writeback_control *wbc)
{
	struct address_space *mapping = page->mapping;
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	const unsigned long index = page->index;
	swp_entry_t swap;

	if ((info->flags & VMF_LOCKED) || !total_swap_pages)
		goto redirty;
	// Only reclaim writes tmpfs pages out; anyone else would find the page gone from the file.
	if (WARN_ON_ONCE(!wbc->for_reclaim))
		goto redirty;
	if (!PageUptodate(page)) {
		// A preallocation in progress keeps its pages; it sees them counted and gives up
		// rather than fill memory that reclaim is trying to empty.
		if (inode->i_private) {
			struct shmem_falloc *falloc;

			spin_lock(&inode->i_lock);
			falloc = (struct shmem_falloc *)inode->i_private;
			if (falloc && !falloc->waitq && index >= falloc->start && index < falloc->next)
				falloc->nr_unswapped++;
			else
				falloc = nullptr;
			spin_unlock(&inode->i_lock);
			if (falloc)
				goto redirty;
		}
		clear_highpage(page);
		SetPageUptodate(page);
	}
	swap = get_swap_page();
	if (!swap.val)
		goto redirty;
	// Listed before the entry is visible, so that swapoff cannot miss it.
	mutex_lock(&shmem_swaplist_mutex);
	if (list_empty(&info->swaplist))
		list_add_tail(&info->swaplist, &shmem_swaplist);
	if (!add_to_swap_cache(page, swap, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN)) {
		swap_shmem_alloc(swap);
		shmem_replace_by_swap(page, swap);
		spin_lock(&info->lock);
		info->swapped++;
		shmem_recalc_inode(inode);
		spin_unlock(&info->lock);
		mutex_unlock(&shmem_swaplist_mutex);
		BUG_ON(page_mapped(page));
		swap_writepage(page, wbc);
		return 0;
	}
	mutex_unlock(&shmem_swaplist_mutex);
	swapcache_free(swap);
redirty:
	set_page_dirty(page);
	if (wbc->for_reclaim)
		return AOP_WRITEPAGE_ACTIVATE; // the page stays locked
	unlock_page(page);
	return 0;
}

// Swapoff: the inode whose tree holds the entry gets the page back in its place. Searching
// starts at the inode the last search ended at: a file's entries tend to lie together.
int shmem_unuse(swp_entry_t swap, struct page *page)
{
	void *radswap = swp_to_radix_entry(swap);
	struct shmem_inode_info *info, *next;
	struct mem_cgroup *memcg;
	int error = 0;
	bool found = false;

	if (!PageSwapCache(page) || page_private(page) != swap.val)
		return 0;
	// Charged before the mutex: charging may reclaim, and reclaim writing a tmpfs page takes it.
	memcg = memcg_charge_cache_page(page, GFP_KERNEL);
	if (IS_ERR(memcg))
		return (int)PTR_ERR(memcg);
	mutex_lock(&shmem_swaplist_mutex);
	list_for_each_entry_safe(info, next, &shmem_swaplist, swaplist) {
		struct address_space *mapping = info->vfs_inode.i_mapping;
		unsigned long index;

		if (!READ_ONCE(info->swapped)) {
			list_del_init(&info->swaplist);
			continue;
		}
		index = radix_tree_locate_item(&mapping->page_tree, radswap);
		if (index != -1UL) {
			found = true;
			list_move_tail(&shmem_swaplist, &info->swaplist);
			// No allocation: the slot exists and is only replaced.
			error = shmem_add_to_page_cache(page, mapping, index, radswap, GFP_NOWAIT);
			if (error != -ENOMEM) {
				// Back in the file, or truncated meanwhile (-ENOENT): the swap copy
				// is of no use any more.
				delete_from_swap_cache(page);
				set_page_dirty(page);
				if (!error) {
					spin_lock(&info->lock);
					info->swapped--;
					spin_unlock(&info->lock);
					swap_free(swap);
				}
			}
			break;
		}
		cond_resched();
	}
	mutex_unlock(&shmem_swaplist_mutex);
	if (found && !error) {
		memcg_commit_lru_page(page, memcg);
		return 0;
	}
	memcg_cancel_user_page(page, memcg);
	return error == -ENOMEM ? -ENOMEM : 0;
}

// ---- range removal ----

// Removes the pages wholly inside [lstart, lend] (lend inclusive, -1 for the end) and zeroes the
// covered parts of the edge pages. With unfalloc only the pages an interrupted preallocation
// left not up to date go; everything holding data stays.
static void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	unsigned long start = (unsigned long)((lstart + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	unsigned long end = lend == -1 ? ~0UL : (unsigned long)((lend + 1) >> PAGE_CACHE_SHIFT);
	unsigned partial_start = lstart & (PAGE_CACHE_SIZE - 1);
	unsigned partial_end = (lend + 1) & (PAGE_CACHE_SIZE - 1);
	void *entries[SHMEM_BATCH];
	unsigned long indices[SHMEM_BATCH];
	unsigned long index = start;
	long nr_swaps_freed = 0;
	bool retry = false;
	unsigned n;

	if (lend == -1)
		partial_end = 0;
	while (index < end &&
	       (n = shmem_find_get_entries(mapping, index,
					   (unsigned)min(end - index, (unsigned long)SHMEM_BATCH),
					   entries, indices))) {
		for (unsigned i = 0; i < n; i++) {
			index = indices[i];
			if (index >= end) {
				for (; i < n; i++)
					if (!radix_tree_exceptional_entry(entries[i]))
						put_page((struct page *)entries[i]);
				goto partial;
			}
			if (radix_tree_exceptional_entry(entries[i])) {
				// An undo leaves data alone; a swap entry is data.
				if (unfalloc)
					continue;
				if (!shmem_free_swap(mapping, index, entries[i])) {
					nr_swaps_freed++;
					continue;
				}
				// Read back meanwhile: the page is there now.
				retry = true;
			} else {
				struct page *page = (struct page *)entries[i];

				lock_page(page);
				if (page->mapping == mapping && (!unfalloc || !PageUptodate(page))) {
					if (page_mapped(page))
						unmap_mapping_range(
							mapping, (loff_t)page->index << PAGE_CACHE_SHIFT,
							PAGE_CACHE_SIZE, 0);
					ClearPageDirty(page);
					delete_from_page_cache(page);
				} else if (page->mapping != mapping && !unfalloc) {
					// Swapped out meanwhile: its entry is there now.
					retry = true;
				}
				unlock_page(page);
				put_page(page);
			}
			if (retry) {
				for (i++; i < n; i++)
					if (!radix_tree_exceptional_entry(entries[i]))
						put_page((struct page *)entries[i]);
				break;
			}
		}
		if (retry)
			retry = false; // this index once more
		else
			index++;
		cond_resched();
	}
partial:
	if (!unfalloc && partial_start) {
		struct page *page = nullptr;

		shmem_getpage_gfp(inode, start - 1, &page, SGP_READ, (gfp_t)0, nullptr);
		if (page) {
			unsigned top = PAGE_CACHE_SIZE;

			if (start > end) {
				top = partial_end;
				partial_end = 0;
			}
			zero_user_segment(page, partial_start, top);
			set_page_dirty(page);
			unlock_page(page);
			put_page(page);
		}
	}
	if (!unfalloc && partial_end) {
		struct page *page = nullptr;

		shmem_getpage_gfp(inode, end, &page, SGP_READ, (gfp_t)0, nullptr);
		if (page) {
			zero_user_segment(page, 0, partial_end);
			set_page_dirty(page);
			unlock_page(page);
			put_page(page);
		}
	}
	spin_lock(&info->lock);
	info->swapped -= (unsigned long)nr_swaps_freed;
	shmem_recalc_inode(inode);
	spin_unlock(&info->lock);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	shmem_undo_range(inode, lstart, lend, false);
	inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
}

// ---- extended attributes ----

static const struct xattr_handler *const shmem_xattr_handlers[] = {
	&posix_acl_access_xattr_handler,
	&posix_acl_default_xattr_handler,
	nullptr,
};

// Every exec asks for an attribute by name, so the prefix tests are compared in line, a byte
// against a constant each, rather than through strncmp. A prefix holds no NUL: a shorter name
// differs from it at its terminator, so no read goes past the name.
static __always_inline bool shmem_name_has_prefix(const char *name, const char *prefix, size_t len)
{
#pragma GCC unroll 16
	for (size_t i = 0; i < len; i++)
		if (name[i] != prefix[i])
			return false;
	return true;
}

// The name spaces kept in the inode's own list; "system." names go to the handlers (the ACLs). A
// name with the prefix only names nothing.
static int shmem_xattr_validate(const char *name)
{
	if (shmem_name_has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
		return name[XATTR_SECURITY_PREFIX_LEN] ? 0 : -EINVAL;
	if (shmem_name_has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
		return name[XATTR_TRUSTED_PREFIX_LEN] ? 0 : -EINVAL;
	if (shmem_name_has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN))
		return name[XATTR_USER_PREFIX_LEN] ? 0 : -EINVAL;
	return -EOPNOTSUPP;
}

static bool shmem_system_name(const char *name)
{
	return shmem_name_has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN);
}

static int shmem_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
			  int flags)
{
	struct shmem_inode_info *info = SHMEM_I(dentry->d_inode);
	int err;

	if (shmem_system_name(name))
		return generic_setxattr(dentry, name, value, size, flags);
	err = shmem_xattr_validate(name);
	if (err)
		return err;
	err = simple_xattr_set(&info->xattrs, name, value, size, flags);
	if (!err)
		dentry->d_inode->i_ctime = current_fs_time(dentry->d_inode->i_sb);
	return err;
}

static ssize_t shmem_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
	struct shmem_inode_info *info = SHMEM_I(dentry->d_inode);
	int err;

	if (shmem_system_name(name))
		return generic_getxattr(dentry, name, buffer, size);
	err = shmem_xattr_validate(name);
	if (err)
		return err;
	return simple_xattr_get(&info->xattrs, name, buffer, size);
}

static int shmem_removexattr(struct dentry *dentry, const char *name)
{
	struct shmem_inode_info *info = SHMEM_I(dentry->d_inode);
	int err;

	if (shmem_system_name(name))
		return generic_removexattr(dentry, name);
	err = shmem_xattr_validate(name);
	if (err)
		return err;
	err = simple_xattr_remove(&info->xattrs, name);
	if (!err)
		dentry->d_inode->i_ctime = current_fs_time(dentry->d_inode->i_sb);
	return err;
}

// The ACL names of the ACLs present, then the inode's own list.
static ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	struct inode *inode = dentry->d_inode;
	struct shmem_inode_info *info = SHMEM_I(inode);
	const char *acl_names[2];
	size_t used = 0;
	int n = 0;
	ssize_t rest;

	if (inode->i_acl && inode->i_acl != ACL_UNCACHED)
		acl_names[n++] = XATTR_NAME_POSIX_ACL_ACCESS;
	if (inode->i_default_acl && inode->i_default_acl != ACL_UNCACHED)
		acl_names[n++] = XATTR_NAME_POSIX_ACL_DEFAULT;
	for (int i = 0; i < n; i++) {
		size_t len = strlen(acl_names[i]) + 1;

		if (buffer) {
			if (size < used + len)
				return -ERANGE;
			memcpy(buffer + used, acl_names[i], len);
		}
		used += len;
	}
	rest = simple_xattr_list(&info->xattrs, buffer ? buffer + used : nullptr,
				 buffer ? size - used : 0);
	if (rest < 0)
		return rest;
	return (ssize_t)used + rest;
}

// ---- file handles ----
// Handles take the generic form (inode number and generation); every named entry stays in the
// dentry cache, so a decoded inode always has a connected alias.

static struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len,
					 int fh_type)
{
	struct dentry *dentry = nullptr;
	struct inode *inode;

	if (fh_len < 2 || (fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT))
		return nullptr;
	inode = ilookup(sb, fid->i32.ino);
	if (inode) {
		if (inode->i_generation == fid->i32.gen && inode->i_nlink)
			dentry = d_find_alias(inode);
		iput(inode);
	}
	return dentry;
}

static struct dentry *shmem_get_parent(struct dentry *)
{
	return (struct dentry *)ERR_PTR(-ESTALE);
}

static const struct export_operations shmem_export_ops = {
	.fh_to_dentry = shmem_fh_to_dentry,
	.get_parent = shmem_get_parent,
};

// ---- attributes and eviction ----

static int shmem_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	struct shmem_inode_info *info = SHMEM_I(inode);
	int error;

	error = inode_change_ok(inode, attr);
	if (error)
		return error;
	if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
		loff_t oldsize = inode->i_size;
		loff_t newsize = attr->ia_size;

		if ((newsize < oldsize && (info->seals & SEAL_SHRINK)) ||
		    (newsize > oldsize && (info->seals & SEAL_GROW)))
			return -EPERM;
		if (newsize != oldsize) {
			error = shmem_reacct_size(info->flags, oldsize, newsize);
			if (error)
				return error;
			i_size_write(inode, newsize);
			inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
		}
		if (newsize < oldsize) {
			loff_t holebegin = (loff_t)round_up((u64)newsize, PAGE_CACHE_SIZE);

			unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
			shmem_truncate_range(inode, newsize, (loff_t)-1);
			// A fault may have mapped a page again while the cache was emptied.
			unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
		}
	}
	setattr_copy(inode, attr);
	if (attr->ia_valid & ATTR_MODE)
		error = posix_acl_chmod(inode, inode->i_mode);
	return error;
}

static void shmem_evict_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);

	if (inode->i_mapping->a_ops == &shmem_aops) {
		shmem_unacct_size(info->flags, inode->i_size);
		inode->i_size = 0;
		shmem_truncate_range(inode, 0, (loff_t)-1);
		if (!list_empty(&info->swaplist)) {
			mutex_lock(&shmem_swaplist_mutex);
			list_del_init(&info->swaplist);
			mutex_unlock(&shmem_swaplist_mutex);
		}
	} else if (S_ISLNK(inode->i_mode)) {
		kfree(info->symlink);
		info->symlink = nullptr;
	}
	simple_xattrs_free(&info->xattrs);
	WARN_ON(inode->i_blocks);
	shmem_free_inode(inode->i_sb);
	clear_inode(inode);
}

// ---- inodes ----

static struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir,
				     umode_t mode, dev_t dev, unsigned long flags)
{
	struct shmem_inode_info *info;
	struct inode *inode;

	if (shmem_reserve_inode(sb))
		return nullptr;
	inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb);
		return nullptr;
	}
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_blocks = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	inode->i_generation = (u32)get_seconds();
	// In the inode hash so that a file handle finds it again by number.
	__insert_inode_hash(inode, inode->i_ino);
	info = SHMEM_I(inode);
	spin_lock_init(&info->lock);
	info->seals = SEAL_SEAL;
	info->flags = flags & VMF_NO_RESERVE;
	info->alloced = 0;
	info->swapped = 0;
	INIT_LIST_HEAD(&info->swaplist);
	simple_xattrs_init(&info->xattrs);
	// Pages of this file system go nowhere but to swap: they are never written back.
	mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
	switch (mode & S_IFMT) {
	default:
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		break;
	case S_IFDIR:
		inc_nlink(inode);
		inode->i_size = SHMEM_DIR_SIZE;
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		break;
	case S_IFLNK:
		break;
	}
	return inode;
}

static struct inode *shmem_alloc_inode(struct super_block *)
{
	struct shmem_inode_info *info =
		(struct shmem_inode_info *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);

	return info ? &info->vfs_inode : nullptr;
}

static void shmem_destroy_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);

	kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

// Path walks under RCU may still look at the inode.
static void shmem_destroy_inode(struct inode *inode)
{
	call_rcu(&inode->i_rcu, shmem_destroy_callback);
}

static void shmem_init_inode(void *foo)
{
	struct shmem_inode_info *info = (struct shmem_inode_info *)foo;

	inode_init_once(&info->vfs_inode);
}

// ---- directory operations ----

static int shmem_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, dev, VMF_NO_RESERVE);
	int error;

	if (!inode)
		return -ENOSPC;
	error = simple_acl_create(dir, inode);
	if (error) {
		iput(inode);
		return error;
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	dget(dentry); // the entry stays in the cache until it is removed
	return 0;
}

static int shmem_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return shmem_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int shmem_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = shmem_mknod(dir, dentry, mode | S_IFDIR, 0);

	if (error)
		return error;
	inc_nlink(dir);
	return 0;
}

static int shmem_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, 0, VMF_NO_RESERVE);
	int error;

	if (!inode)
		return -ENOSPC;
	error = simple_acl_create(dir, inode);
	if (error) {
		iput(inode);
		return error;
	}
	d_tmpfile(dentry, inode);
	return 0;
}

// Each hard link counts as an inode against the mount's limit; the first name of an unnamed file
// (O_TMPFILE) uses the count its inode already holds.
static int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	int error;

	if (inode->i_nlink) {
		error = shmem_reserve_inode(inode->i_sb);
		if (error)
			return error;
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

static int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode(inode->i_sb);
	dir->i_size -= BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	drop_nlink(inode);
	dput(dentry);
	return 0;
}

static int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(dentry->d_inode);
	drop_nlink(dir);
	return shmem_unlink(dir, dentry);
}

// Two names swap places: only a directory that changes parent moves a link count.
static int shmem_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry)
{
	bool old_is_dir = d_is_dir(old_dentry);
	bool new_is_dir = d_is_dir(new_dentry);

	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
		old_dentry->d_inode->i_ctime = new_dentry->d_inode->i_ctime =
			current_fs_time(old_dir->i_sb);
	return 0;
}

// The path walk moves the entries; only counts and times change here. Whiteouts are refused
// before reaching us.
static int shmem_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry, unsigned int flags)
{
	struct inode *inode = old_dentry->d_inode;
	bool they_are_dirs = S_ISDIR(inode->i_mode);

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return shmem_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (new_dentry->d_inode) {
		(void)shmem_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(new_dentry->d_inode);
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
		current_fs_time(old_dir->i_sb);
	return 0;
}

// Short targets live beside the inode; longer ones in page 0 of its cache. i_size is the
// target's length; the stored copy keeps its terminating zero.
static int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	size_t len = strlen(symname) + 1;
	struct inode *inode;

	if (len > PAGE_CACHE_SIZE)
		return -ENAMETOOLONG;
	inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0, VMF_NO_RESERVE);
	if (!inode)
		return -ENOSPC;
	inode->i_size = (loff_t)(len - 1);
	if (len <= SHORT_SYMLINK_LEN) {
		char *copy = (char *)kmalloc(len, GFP_KERNEL);

		if (!copy) {
			iput(inode);
			return -ENOMEM;
		}
		memcpy(copy, symname, len);
		SHMEM_I(inode)->symlink = copy;
		inode->i_op = &shmem_short_symlink_operations;
	} else {
		struct page *page;
		int error;

		inode->i_mapping->a_ops = &shmem_aops;
		error = shmem_getpage_gfp(inode, 0, &page, SGP_WRITE,
					  mapping_gfp_mask(inode->i_mapping), nullptr);
		if (error) {
			iput(inode);
			return error;
		}
		inode->i_op = &shmem_symlink_inode_operations;
		memcpy(kmap(page), symname, len);
		kunmap(page);
		SetPageUptodate(page);
		set_page_dirty(page);
		unlock_page(page);
		put_page(page);
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

static const char *shmem_follow_short_symlink(struct dentry *dentry, void **)
{
	return SHMEM_I(dentry->d_inode)->symlink;
}

static const char *shmem_follow_link(struct dentry *dentry, void **cookie)
{
	struct page *page = nullptr;
	int error = shmem_getpage_gfp(dentry->d_inode, 0, &page, SGP_READ, (gfp_t)0, nullptr);

	if (error)
		return (const char *)ERR_PTR(error);
	if (!page)
		return (const char *)ERR_PTR(-EIO);
	unlock_page(page);
	*cookie = page;
	return (const char *)kmap(page);
}

static void shmem_put_link(struct inode *, void *cookie)
{
	struct page *page = (struct page *)cookie;

	kunmap(page);
	mark_page_accessed(page);
	put_page(page);
}

// ---- the data path ----

static int shmem_write_begin(struct file *, struct address_space *mapping, loff_t pos,
			     unsigned len, unsigned, struct page **pagep, void **)
{
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	unsigned long index = (unsigned long)(pos >> PAGE_CACHE_SHIFT);

	if (unlikely(info->seals)) {
		if (info->seals & SEAL_WRITE)
			return -EPERM;
		if ((info->seals & SEAL_GROW) && pos + len > inode->i_size)
			return -EPERM;
	}
	return shmem_getpage_gfp(inode, index, pagep, SGP_WRITE, mapping_gfp_mask(mapping), nullptr);
}

static int shmem_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned,
			   unsigned copied, struct page *page, void *)
{
	struct inode *inode = mapping->host;

	if (pos + copied > inode->i_size)
		i_size_write(inode, pos + copied);
	if (!PageUptodate(page)) {
		if (copied < PAGE_CACHE_SIZE) {
			unsigned from = pos & (PAGE_CACHE_SIZE - 1);

			zero_user_segments(page, 0, from, from + copied, PAGE_CACHE_SIZE);
		}
		SetPageUptodate(page);
	}
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return (int)copied;
}

// Holes read as zeros without allocating; reads into kernel buffers (splice, exec) allocate
// and dirty the pages, as those readers may hand them on.
static ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	struct address_space *mapping = inode->i_mapping;
	loff_t *ppos = &iocb->ki_pos;
	enum sgp_type sgp = iter_is_iovec(to) ? SGP_READ : SGP_DIRTY;
	unsigned long index = (unsigned long)(*ppos >> PAGE_CACHE_SHIFT);
	unsigned long offset = (unsigned long)(*ppos & (PAGE_CACHE_SIZE - 1));
	ssize_t retval = 0;
	int error = 0;

	for (;;) {
		struct page *page = nullptr;
		unsigned long end_index, nr, ret;
		loff_t i_size = i_size_read(inode);

		end_index = (unsigned long)(i_size >> PAGE_CACHE_SHIFT);
		if (index > end_index)
			break;
		if (index == end_index) {
			nr = (unsigned long)(i_size & (PAGE_CACHE_SIZE - 1));
			if (nr <= offset)
				break;
		}
		error = shmem_getpage_gfp(inode, index, &page, sgp, mapping_gfp_mask(mapping),
					  nullptr);
		if (error) {
			if (error == -EINVAL)
				error = 0;
			break;
		}
		if (page)
			unlock_page(page);

		// The size may have changed while we looked.
		nr = PAGE_CACHE_SIZE;
		i_size = i_size_read(inode);
		end_index = (unsigned long)(i_size >> PAGE_CACHE_SHIFT);
		if (index == end_index) {
			nr = (unsigned long)(i_size & (PAGE_CACHE_SIZE - 1));
			if (nr <= offset) {
				if (page)
					put_page(page);
				break;
			}
		}
		nr -= offset;
		if (page) {
			if (!offset)
				mark_page_accessed(page);
			ret = copy_page_to_iter(page, offset, nr, to);
			put_page(page);
		} else {
			ret = iov_iter_zero(nr, to);
		}
		retval += ret;
		offset += ret;
		index += offset >> PAGE_CACHE_SHIFT;
		offset &= PAGE_CACHE_SIZE - 1;
		if (!iov_iter_count(to))
			break;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
		cond_resched();
	}
	*ppos = ((loff_t)index << PAGE_CACHE_SHIFT) + offset;
	file_accessed(file);
	return retval ? retval : error;
}

// The file's own pages are lent to the pipe; holes get pages (clean, so they still read as
// zeros) since a pipe buffer needs one.
static ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				      size_t len, unsigned int flags)
{
	struct address_space *mapping = in->f_mapping;
	struct inode *inode = mapping->host;
	struct page *pages[PIPE_DEF_BUFFERS];
	struct partial_page partial[PIPE_DEF_BUFFERS];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = PIPE_DEF_BUFFERS,
		.flags = flags,
		.ops = &page_cache_pipe_buf_ops,
		.spd_release = spd_release_page,
	};
	loff_t isize = i_size_read(inode);
	unsigned long index, nr_pages, page_nr;
	unsigned int loff;
	ssize_t error = 0;

	if (unlikely(*ppos >= isize))
		return 0;
	if ((u64)(isize - *ppos) < (u64)len)
		len = (size_t)(isize - *ppos);
	if (splice_grow_spd(pipe, &spd))
		return -ENOMEM;
	index = (unsigned long)(*ppos >> PAGE_CACHE_SHIFT);
	loff = (unsigned int)(*ppos & ~PAGE_CACHE_MASK);
	// Counted in 64 bits: a length near 4 GiB plus the offset must not wrap.
	nr_pages = (unsigned long)min(((u64)len + loff + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT,
				      (u64)spd.nr_pages_max);

	for (page_nr = 0; page_nr < nr_pages && len; page_nr++, index++) {
		unsigned int this_len = (unsigned int)min((size_t)(PAGE_CACHE_SIZE - loff), len);
		struct page *page = find_get_page(mapping, index);
		unsigned long end_index;

		if (!page || !PageUptodate(page) || page->mapping != mapping) {
			if (page)
				put_page(page);
			error = shmem_getpage_gfp(inode, index, &page, SGP_CACHE,
						  mapping_gfp_mask(mapping), nullptr);
			if (error) {
				// Past the end of a file that shrank: the end of the data.
				if (error == -EINVAL)
					error = 0;
				break;
			}
			unlock_page(page);
		}
		// The size again, after the page: a truncation since shows here.
		isize = i_size_read(inode);
		end_index = (unsigned long)((isize - 1) >> PAGE_CACHE_SHIFT);
		if (unlikely(!isize || index > end_index)) {
			put_page(page);
			break;
		}
		if (index == end_index) {
			unsigned int plen = (unsigned int)(((isize - 1) & ~PAGE_CACHE_MASK) + 1);

			if (plen <= loff) {
				put_page(page);
				break;
			}
			this_len = min(this_len, plen - loff);
			len = this_len;
		}
		spd.pages[page_nr] = page;
		spd.partial[page_nr].offset = loff;
		spd.partial[page_nr].len = this_len;
		spd.partial[page_nr].private_ = 0;
		spd.nr_pages++;
		len -= this_len;
		loff = 0;
	}
	if (spd.nr_pages)
		error = splice_to_pipe(pipe, &spd);
	splice_shrink_spd(&spd);
	if (error > 0) {
		*ppos += error;
		file_accessed(in);
	}
	return error;
}

// The first index in [index, end) that is data (want_data) or a hole; end if none. A page that
// is not up to date (preallocated, never written) is a hole.
static unsigned long shmem_seek_hole_data(struct address_space *mapping, unsigned long index,
					  unsigned long end, bool want_data)
{
	void *entries[SHMEM_BATCH];
	unsigned long indices[SHMEM_BATCH];
	unsigned nr = 1;

	for (;;) {
		unsigned n = shmem_find_get_entries(mapping, index, nr, entries, indices);
		bool done = false;

		if (!n) {
			if (!want_data)
				return index < end ? index : end;
			return end;
		}
		for (unsigned i = 0; i < n; i++) {
			void *entry = entries[i];

			if (!done) {
				if (indices[i] > index && !want_data) {
					done = true; // a missing index
				} else {
					if (indices[i] > index)
						index = indices[i];
					if (index >= end) {
						done = true;
					} else if ((radix_tree_exceptional_entry(entry) ||
						    PageUptodate((struct page *)entry)) == want_data) {
						done = true; // a swapped page is data
					} else {
						index++;
					}
				}
			}
			if (!radix_tree_exceptional_entry(entry))
				put_page((struct page *)entry);
		}
		if (done || index >= end)
			return min(index, end);
		nr = SHMEM_BATCH;
		cond_resched();
	}
}

static loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;
	struct address_space *mapping = file->f_mapping;
	unsigned long start, end, new_index;
	loff_t new_offset;

	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(file, offset, whence, SHMEM_MAX_BYTES,
						i_size_read(inode));
	inode_lock(inode);
	if (offset < 0) {
		offset = -EINVAL;
	} else if (offset >= inode->i_size) {
		offset = -ENXIO;
	} else {
		start = (unsigned long)(offset >> PAGE_CACHE_SHIFT);
		end = (unsigned long)((inode->i_size + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
		new_index = shmem_seek_hole_data(mapping, start, end, whence == SEEK_DATA);
		new_offset = (loff_t)new_index << PAGE_CACHE_SHIFT;
		if (new_offset > offset) {
			if (new_offset < inode->i_size)
				offset = new_offset;
			else if (whence == SEEK_DATA)
				offset = -ENXIO;
			else
				offset = inode->i_size;
		}
	}
	if (offset >= 0)
		offset = vfs_setpos(file, offset, SHMEM_MAX_BYTES);
	inode_unlock(inode);
	return offset;
}

static long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_falloc shmem_falloc;
	unsigned long start, index, end;
	loff_t sum;
	int error;

	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
		return -EOPNOTSUPP;
	if (__builtin_add_overflow(offset, len, &sum))
		return -EFBIG;
	inode_lock(inode);

	if (mode & FALLOC_FL_PUNCH_HOLE) {
		struct address_space *mapping = file->f_mapping;
		loff_t unmap_start = (loff_t)round_up((u64)offset, PAGE_SIZE);
		loff_t unmap_end = (loff_t)round_down((u64)sum, PAGE_SIZE) - 1;
		wait_queue_head_t shmem_falloc_waitq;

		if (info->seals & SEAL_WRITE) {
			error = -EPERM;
			goto out;
		}
		init_waitqueue_head(&shmem_falloc_waitq);
		shmem_falloc.waitq = &shmem_falloc_waitq;
		shmem_falloc.start = (unsigned long)(unmap_start >> PAGE_SHIFT);
		shmem_falloc.next = (unsigned long)((unmap_end + 1) >> PAGE_SHIFT);
		spin_lock(&inode->i_lock);
		inode->i_private = &shmem_falloc;
		spin_unlock(&inode->i_lock);

		if ((u64)unmap_end > (u64)unmap_start && unmap_end >= 0)
			unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
		shmem_truncate_range(inode, offset, sum - 1);

		spin_lock(&inode->i_lock);
		inode->i_private = nullptr;
		wake_up_all(&shmem_falloc_waitq);
		spin_unlock(&inode->i_lock);
		error = 0;
		goto out;
	}

	error = inode_newsize_ok(inode, sum);
	if (error)
		goto out;
	if ((info->seals & SEAL_GROW) && sum > inode->i_size) {
		error = -EPERM;
		goto out;
	}
	start = (unsigned long)(offset >> PAGE_CACHE_SHIFT);
	end = (unsigned long)((sum + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
		error = -ENOSPC;
		goto out;
	}

	shmem_falloc.waitq = nullptr;
	shmem_falloc.start = start;
	shmem_falloc.next = start;
	shmem_falloc.nr_falloced = 0;
	shmem_falloc.nr_unswapped = 0;
	spin_lock(&inode->i_lock);
	inode->i_private = &shmem_falloc;
	spin_unlock(&inode->i_lock);

	for (index = start; index < end; index++) {
		struct page *page;

		if (signal_pending(current))
			error = -EINTR;
		else if (shmem_falloc.nr_unswapped > shmem_falloc.nr_falloced)
			error = -ENOMEM;
		else
			error = shmem_getpage_gfp(inode, index, &page, SGP_FALLOC,
						  mapping_gfp_mask(inode->i_mapping), nullptr);
		if (error) {
			// Only what this call added and nobody wrote goes again.
			if (index > start)
				shmem_undo_range(inode, (loff_t)start << PAGE_CACHE_SHIFT,
						 ((loff_t)index << PAGE_CACHE_SHIFT) - 1, true);
			goto undone;
		}
		shmem_falloc.next++;
		if (!PageUptodate(page))
			shmem_falloc.nr_falloced++;
		set_page_dirty(page);
		unlock_page(page);
		put_page(page);
		cond_resched();
	}
	if (!(mode & FALLOC_FL_KEEP_SIZE) && sum > inode->i_size)
		i_size_write(inode, sum);
	inode->i_ctime = current_fs_time(inode->i_sb);
undone:
	spin_lock(&inode->i_lock);
	inode->i_private = nullptr;
	spin_unlock(&inode->i_lock);
out:
	inode_unlock(inode);
	return error;
}

// ---- mappings ----

// A fault inside a hole being punched waits for the punch, then lets the caller retry: pages
// faulted in meanwhile would otherwise survive the punch.
static int shmem_fault_in_punch(struct vm_area_struct *vma, struct vm_fault *vmf,
				struct inode *inode)
{
	struct shmem_falloc *falloc;
	int ret;

	spin_lock(&inode->i_lock);
	falloc = (struct shmem_falloc *)inode->i_private;
	if (!falloc || !falloc->waitq || vmf->pgoff < falloc->start ||
	    vmf->pgoff >= falloc->next) {
		spin_unlock(&inode->i_lock);
		return 0;
	}
	wait_queue_head_t *waitq = falloc->waitq;
	DEFINE_WAIT(shmem_fault_wait);

	ret = FR_NOPAGE;
	if ((vmf->flags & FF_ALLOW_RETRY) && !(vmf->flags & FF_RETRY_NOWAIT)) {
		up_read(&vma->vm_mm->mmap_sem);
		ret = FR_RETRY;
	}
	prepare_to_wait(waitq, &shmem_fault_wait, TASK_UNINTERRUPTIBLE);
	spin_unlock(&inode->i_lock);
	schedule();
	// The punch woke us and took us off its queue (which lives on its stack) under i_lock.
	spin_lock(&inode->i_lock);
	finish_wait(waitq, &shmem_fault_wait);
	spin_unlock(&inode->i_lock);
	return ret;
}

static int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct inode *inode = file_inode(vma->vm_file);
	int error;

	if (unlikely(inode->i_private)) {
		int ret = shmem_fault_in_punch(vma, vmf, inode);

		if (ret)
			return ret;
	}
	int ret = 0;

	error = shmem_getpage_gfp(inode, vmf->pgoff, &vmf->page, SGP_CACHE,
				  mapping_gfp_mask(inode->i_mapping), &ret);
	if (error)
		return error == -ENOMEM ? FR_OOM : FR_SIGBUS;
	if (ret & FR_MAJOR) {
		count_vm_event(PGMAJFAULT);
		mem_cgroup_count_vm_event(vma->vm_mm, PGMAJFAULT);
	}
	return ret | FR_LOCKED;
}

static int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	file_accessed(file);
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

// ---- mounts ----

static unsigned long shmem_default_max_blocks(void)
{
	return totalram_pages / 2;
}

static unsigned long shmem_default_max_inodes(void)
{
	return min(totalram_pages - totalhigh_pages, totalram_pages / 2);
}

// Options are separated by commas, but a comma followed by a digit continues the value (NUMA
// node lists). Returns 0, or 1 for a bad option (logged).
static int shmem_parse_options(char *options, struct shmem_sb_info *sbinfo, bool remount)
{
	char *this_char, *value, *rest;
	kuid_t uid;
	kgid_t gid;

	while (options != nullptr) {
		this_char = options;
		for (;;) {
			options = strchr(options, ',');
			if (options == nullptr)
				break;
			options++;
			if (!isdigit(*options)) {
				options[-1] = '\0';
				break;
			}
		}
		if (!*this_char)
			continue;
		value = strchr(this_char, '=');
		if (value) {
			*value++ = 0;
		} else {
			printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", this_char);
			return 1;
		}
		if (!strcmp(this_char, "size")) {
			unsigned long long size = memparse(value, &rest);

			if (*rest == '%') {
				size <<= PAGE_SHIFT;
				size *= totalram_pages;
				do_div(size, 100);
				rest++;
			}
			if (*rest)
				goto bad_val;
			sbinfo->max_blocks = (unsigned long)DIV_ROUND_UP(size, PAGE_CACHE_SIZE);
		} else if (!strcmp(this_char, "nr_blocks")) {
			sbinfo->max_blocks = (unsigned long)memparse(value, &rest);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "nr_inodes")) {
			sbinfo->max_inodes = (unsigned long)memparse(value, &rest);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "mode")) {
			if (remount)
				continue;
			sbinfo->mode = (umode_t)(simple_strtoul(value, &rest, 8) & 07777);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "uid")) {
			if (remount)
				continue;
			uid = make_kuid(current_user_ns(), (uid_t)simple_strtoul(value, &rest, 0));
			if (*rest || !uid_valid(uid))
				goto bad_val;
			sbinfo->uid = uid;
		} else if (!strcmp(this_char, "gid")) {
			if (remount)
				continue;
			gid = make_kgid(current_user_ns(), (gid_t)simple_strtoul(value, &rest, 0));
			if (*rest || !gid_valid(gid))
				goto bad_val;
			sbinfo->gid = gid;
		} else if (!strcmp(this_char, "mpol")) {
			goto bad_val; // no memory policies without NUMA
		} else {
			printk(KERN_ERR "tmpfs: Bad mount option %s\n", this_char);
			return 1;
		}
	}
	return 0;

bad_val:
	printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
	return 1;
}

// A limit may shrink to what is in use but never come or go while anything is.
static int shmem_remount_fs(struct super_block *sb, int *, char *data)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	struct shmem_sb_info config = *sbinfo;
	unsigned long inodes;
	int error = -EINVAL;

	if (shmem_parse_options(data, &config, true))
		return error;
	spin_lock(&sbinfo->stat_lock);
	inodes = sbinfo->max_inodes - sbinfo->free_inodes;
	if (percpu_counter_compare(&sbinfo->used_blocks, (s64)config.max_blocks) > 0)
		goto out;
	if (config.max_inodes < inodes)
		goto out;
	if (config.max_blocks && !sbinfo->max_blocks)
		goto out;
	if (config.max_inodes && !sbinfo->max_inodes)
		goto out;
	error = 0;
	sbinfo->max_blocks = config.max_blocks;
	sbinfo->max_inodes = config.max_inodes;
	sbinfo->free_inodes = config.max_inodes - inodes;
out:
	spin_unlock(&sbinfo->stat_lock);
	return error;
}

static int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);

	if (sbinfo->max_blocks != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_CACHE_SHIFT - 10));
	if (sbinfo->max_inodes != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
	if (sbinfo->mode != (S_IRWXUGO | S_ISVTX))
		seq_printf(seq, ",mode=%03ho", (unsigned short)sbinfo->mode);
	if (!uid_eq(sbinfo->uid, GLOBAL_ROOT_UID))
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
	if (!gid_eq(sbinfo->gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
	return 0;
}

static int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);

	buf->f_type = TMPFS_MAGIC;
	buf->f_bsize = PAGE_CACHE_SIZE;
	buf->f_namelen = NAME_MAX;
	if (sbinfo->max_blocks) {
		s64 used = percpu_counter_sum(&sbinfo->used_blocks);
		u64 left = used < (s64)sbinfo->max_blocks ? sbinfo->max_blocks - (u64)used : 0;

		buf->f_blocks = sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree = left;
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		buf->f_ffree = sbinfo->free_inodes;
	}
	return 0;
}

static void shmem_put_super(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	percpu_counter_destroy(&sbinfo->used_blocks);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
}

int shmem_fill_super(struct super_block *sb, void *data, int)
{
	struct shmem_sb_info *sbinfo;
	struct inode *inode;

	sbinfo = (struct shmem_sb_info *)kzalloc(sizeof(*sbinfo), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	sbinfo->mode = S_IRWXUGO | S_ISVTX;
	sbinfo->uid = current_fsuid();
	sbinfo->gid = current_fsgid();
	sb->s_fs_info = sbinfo;
	// The internal mount has no limits: its files are charged to the commit limit instead.
	if (sb->s_flags & MS_KERNMOUNT) {
		sb->s_flags |= MS_NOUSER;
	} else {
		sbinfo->max_blocks = shmem_default_max_blocks();
		sbinfo->max_inodes = shmem_default_max_inodes();
		if (shmem_parse_options((char *)data, sbinfo, false))
			goto failed;
	}
	spin_lock_init(&sbinfo->stat_lock);
	if (percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL))
		goto failed_nomem;
	sbinfo->free_inodes = sbinfo->max_inodes;
	sb->s_maxbytes = SHMEM_MAX_BYTES;
	sb->s_blocksize = PAGE_CACHE_SIZE;
	sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_time_gran = 1;
	sb->s_flags |= MS_NOSEC | MS_POSIXACL;
	sb->s_xattr = (const void *const *)shmem_xattr_handlers;
	sb->s_export_op = &shmem_export_ops;

	inode = shmem_get_inode(sb, nullptr, S_IFDIR | sbinfo->mode, 0, VMF_NO_RESERVE);
	if (!inode)
		goto failed_counter;
	inode->i_uid = sbinfo->uid;
	inode->i_gid = sbinfo->gid;
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM; // put_super frees the rest with the super block
	return 0;

failed_counter:
	percpu_counter_destroy(&sbinfo->used_blocks);
failed_nomem:
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
	return -ENOMEM;
failed:
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
	return -EINVAL;
}

static struct dentry *shmem_mount(struct file_system_type *fs_type, int flags, const char *,
				  void *data)
{
	return mount_nodev(fs_type, flags, data, shmem_fill_super);
}

static struct file_system_type shmem_fs_type = {
	.name = "tmpfs",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = shmem_mount,
	.kill_sb = kill_litter_super,
};

// Called early for the root file system and again as an initcall; the second call does nothing.
int __init shmem_init(void)
{
	int error;

	if (shmem_inode_cachep)
		return 0;
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info),
					       0, SLAB_PANIC, shmem_init_inode);
	error = register_filesystem(&shmem_fs_type);
	if (error) {
		printk(KERN_ERR "Could not register tmpfs\n");
		goto out2;
	}
	shm_mnt = kern_mount(&shmem_fs_type);
	if (IS_ERR(shm_mnt)) {
		error = (int)PTR_ERR(shm_mnt);
		printk(KERN_ERR "Could not kern_mount tmpfs\n");
		goto out1;
	}
	return 0;

out1:
	unregister_filesystem(&shmem_fs_type);
out2:
	kmem_cache_destroy(shmem_inode_cachep);
	shmem_inode_cachep = nullptr;
	shm_mnt = (struct vfsmount *)ERR_PTR(error);
	return error;
}
fs_initcall(shmem_init);

// ---- unlinked files for other subsystems ----

static struct file *__shmem_file_setup(const char *name, loff_t size, unsigned long flags,
				       unsigned int i_flags)
{
	struct qstr qname = QSTR_INIT(name, (u32)strlen(name));
	struct inode *inode;
	struct file *res;
	struct path path;

	if (!shm_mnt)
		return (struct file *)ERR_PTR(-ENODEV);
	if (IS_ERR(shm_mnt))
		return (struct file *)shm_mnt;
	if (size < 0 || size > SHMEM_MAX_BYTES)
		return (struct file *)ERR_PTR(-EINVAL);
	if (shmem_acct_size(flags, size))
		return (struct file *)ERR_PTR(-ENOMEM);

	res = (struct file *)ERR_PTR(-ENOMEM);
	path.dentry = d_alloc_pseudo(shm_mnt->mnt_sb, &qname);
	if (!path.dentry)
		goto put_memory;
	path.mnt = mntget(shm_mnt);

	res = (struct file *)ERR_PTR(-ENOSPC);
	inode = shmem_get_inode(shm_mnt->mnt_sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
	if (!inode)
		goto put_path;
	inode->i_flags |= i_flags;
	d_instantiate(path.dentry, inode);
	inode->i_size = size;
	clear_nlink(inode); // no name reaches it
	res = alloc_file(&path, FM_READ | FM_WRITE, &shmem_file_operations);
	if (IS_ERR(res))
		goto put_path_only; // the inode goes with the path, its charge with the eviction
	return res;

put_path:
	path_put(&path);
put_memory:
	shmem_unacct_size(flags, size);
	return res;
put_path_only:
	path_put(&path);
	return res;
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(name, size, flags, 0);
}

// For files only the kernel sees: the security hooks pass them by.
// The charge is the size at the time of locking; the same size is given back on unlock, since a
// segment's size never changes.
int shmem_lock(struct file *file, int lock, struct user_struct *user)
{
	struct inode *inode = file_inode(file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	int retval = -ENOMEM;

	spin_lock(&info->lock);
	if (lock && !(info->flags & VMF_LOCKED)) {
		if (!user_shm_lock((size_t)inode->i_size, user))
			goto out_nomem;
		info->flags |= VMF_LOCKED;
		mapping_set_unevictable(file->f_mapping);
	}
	if (!lock && (info->flags & VMF_LOCKED) && user) {
		user_shm_unlock((size_t)inode->i_size, user);
		info->flags &= ~VMF_LOCKED;
		mapping_clear_unevictable(file->f_mapping);
	}
	retval = 0;
out_nomem:
	spin_unlock(&info->lock);
	return retval;
}

// Reclaim moved the pages it found of a locked file to the unevictable list; they come back
// to the evictable lists unless the file was locked again meanwhile.
void shmem_unlock_mapping(struct address_space *mapping)
{
	void *entries[SHMEM_BATCH];
	unsigned long indices[SHMEM_BATCH];
	unsigned long index = 0;
	unsigned n;

	while (!mapping_unevictable(mapping) &&
	       (n = shmem_find_get_entries(mapping, index, SHMEM_BATCH, entries, indices))) {
		for (unsigned i = 0; i < n; i++) {
			struct page *page = (struct page *)entries[i];

			index = indices[i] + 1;
			if (radix_tree_exceptional_entry(page))
				continue;
			if (PageUnevictable(page) && !PageMlocked(page))
				lru_move_page(page, false);
			put_page(page);
		}
		cond_resched();
	}
}

struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(name, size, flags, S_PRIVATE);
}

// A shared anonymous mapping becomes a mapping of a file of its size, named "dev/zero".
int shmem_zero_setup(struct vm_area_struct *vma)
{
	loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
	struct file *file;

	file = shmem_file_setup("dev/zero", size, vma->vm_flags);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = file;
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

// ---- memfd and seals ----

#define MFD_NAME_PREFIX "memfd:"
#define MFD_NAME_PREFIX_LEN (sizeof(MFD_NAME_PREFIX) - 1)
#define MFD_NAME_MAX_LEN (NAME_MAX - MFD_NAME_PREFIX_LEN)

SYSCALL_DEFINE2(memfd_create, const char __user *, uname, unsigned int, flags)
{
	struct shmem_inode_info *info;
	struct file *file;
	char *name;
	long len;
	int fd, error;

	if (flags & ~(MEMFD_CLOEXEC | MEMFD_ALLOW_SEALING))
		return -EINVAL;
	len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
	if (len <= 0)
		return -EFAULT;
	if (len > (long)MFD_NAME_MAX_LEN + 1)
		return -EINVAL;
	name = (char *)kmalloc(MFD_NAME_PREFIX_LEN + (size_t)len, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	strcpy(name, MFD_NAME_PREFIX);
	// The name may change under us: what was copied must still end where it was measured.
	if (copy_from_user(&name[MFD_NAME_PREFIX_LEN], uname, (unsigned long)len) ||
	    name[MFD_NAME_PREFIX_LEN + (size_t)len - 1]) {
		error = -EFAULT;
		goto err_name;
	}
	fd = get_unused_fd_flags((flags & MEMFD_CLOEXEC) ? O_CLOEXEC : 0);
	if (fd < 0) {
		error = fd;
		goto err_name;
	}
	file = shmem_file_setup(name, 0, VMF_NO_RESERVE);
	if (IS_ERR(file)) {
		error = (int)PTR_ERR(file);
		goto err_fd;
	}
	info = SHMEM_I(file_inode(file));
	file->f_mode |= FM_SEEK | FM_PREAD | FM_PWRITE;
	file->f_flags |= O_RDWR | O_LARGEFILE;
	if (flags & MEMFD_ALLOW_SEALING)
		info->seals &= ~SEAL_SEAL;
	fd_install((unsigned)fd, file);
	kfree(name);
	return fd;

err_fd:
	put_unused_fd((unsigned)fd);
err_name:
	kfree(name);
	return error;
}

// Pages someone beyond the cache and the mappings holds (direct I/O in flight, pinned user
// pages) could still be written after SEAL_WRITE; sealing waits for them a little, then fails.
#define SHMEM_PIN_EXTRA(page) (page_count(page) - page_mapcount(page))
#define LAST_SCAN 4

static int shmem_wait_for_pins(struct address_space *mapping)
{
	struct page *pages[SHMEM_BATCH];
	unsigned long index;
	unsigned n;
	int error = 0;

	// New pages wait in the CPUs' LRU vectors with a reference each: not a pin.
	lru_add_drain_all();
	for (int scan = 0; scan <= LAST_SCAN; scan++) {
		bool pinned = false;

		if (scan) {
			schedule_timeout_killable((long)((250u << scan) / 200));
			if (fatal_signal_pending(current))
				scan = LAST_SCAN;
		}
		index = 0;
		while ((n = find_get_pages(mapping, index, SHMEM_BATCH, pages))) {
			for (unsigned i = 0; i < n; i++) {
				struct page *page = pages[i];

				index = page->index + 1;
				// Our own lookup reference is the one beyond the cache's.
				if (SHMEM_PIN_EXTRA(page) > 2)
					pinned = true;
				put_page(page);
			}
			cond_resched();
		}
		if (!pinned)
			return 0;
		if (scan == LAST_SCAN)
			error = -EBUSY;
	}
	return error;
}

int shmem_add_seals(struct file *file, unsigned int seals)
{
	struct inode *inode = file_inode(file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	int error;

	if (file->f_op != &shmem_file_operations)
		return -EINVAL;
	if (!(file->f_mode & FM_WRITE))
		return -EPERM;
	if (seals & ~(unsigned int)SEAL_ALL)
		return -EINVAL;
	inode_lock(inode);
	if (info->seals & SEAL_SEAL) {
		error = -EPERM;
		goto unlock;
	}
	if ((seals & SEAL_WRITE) && !(info->seals & SEAL_WRITE)) {
		// No new writable mapping from here on; an existing one refuses the seal.
		if (mapping_deny_writable(file->f_mapping)) {
			error = -EBUSY;
			goto unlock;
		}
		error = shmem_wait_for_pins(file->f_mapping);
		if (error) {
			mapping_allow_writable(file->f_mapping);
			goto unlock;
		}
	}
	info->seals |= seals;
	error = 0;
unlock:
	inode_unlock(inode);
	return error;
}

int shmem_get_seals(struct file *file)
{
	if (file->f_op != &shmem_file_operations)
		return -EINVAL;
	return (int)SHMEM_I(file_inode(file))->seals;
}

long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case F_ADD_SEALS:
		return shmem_add_seals(file, (unsigned int)arg);
	case F_GET_SEALS:
		return shmem_get_seals(file);
	default:
		return -EINVAL;
	}
}
