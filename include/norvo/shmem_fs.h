// The shared-memory file system: tmpfs mounts, the internal mount behind shared anonymous
// mappings and memfd files, and file seals.
#pragma once
#include <norvo/xattr.h>
#include <norvo/fs.h>
#include <norvo/mm_types.h>
#include <norvo/percpu_counter.h>
#include <norvo/spinlock.h>
#include <norvo/uidgid.h>
#include <norvo/wait.h>
#include <norvo/swap.h>

#define TMPFS_MAGIC 0x01021994

// Seals: each forbids one kind of change for good.
#define SEAL_SEAL 0x0001
#define SEAL_SHRINK 0x0002
#define SEAL_GROW 0x0004
#define SEAL_WRITE 0x0008
#define SEAL_ALL (SEAL_SEAL | SEAL_SHRINK | SEAL_GROW | SEAL_WRITE)

#define MEMFD_CLOEXEC 0x0001U
#define MEMFD_ALLOW_SEALING 0x0002U

// tmpfs files end below 2^43 bytes: every page index fits in 31 bits.
#define SHMEM_MAX_BYTES ((loff_t)0x7ffffffffffLL)
#define SHMEM_MAX_INDEX 0x7fffffffUL

struct shmem_inode_info {
	spinlock_t lock; // alloced, swapped, i_blocks
	unsigned int seals;
	unsigned long flags; // VMF_NO_RESERVE, VMF_LOCKED
	unsigned long alloced; // pages allocated and still charged
	union {
		unsigned long swapped; // data in the page cache: pages on swap
		char *symlink; // a short symbolic link's target
	};
	struct list_head swaplist; // on shmem_swaplist from the first swap-out
	struct simple_xattrs xattrs; // user., trusted. and security. attributes
	struct inode vfs_inode;
};

struct shmem_sb_info {
	unsigned long max_blocks; // 0: no limit
	struct percpu_counter used_blocks;
	unsigned long max_inodes; // 0: no limit
	unsigned long free_inodes;
	spinlock_t stat_lock;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
};

// A preallocation or hole punch in progress, published in i_private under i_lock.
struct shmem_falloc {
	wait_queue_head_t *waitq; // only while punching a hole
	unsigned long start;
	unsigned long next;
	unsigned long nr_falloced;
	unsigned long nr_unswapped;
};

enum sgp_type {
	SGP_READ, // the page if there and up to date; a hole stays a hole
	SGP_CACHE, // allocate when absent
	SGP_DIRTY, // as SGP_CACHE, and a new page is dirtied
	SGP_WRITE, // for a write that fills the page; may go beyond i_size
	SGP_FALLOC, // preallocation; may go beyond i_size
};

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
	return container_of(inode, struct shmem_inode_info, vfs_inode);
}

static inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
	return (struct shmem_sb_info *)sb->s_fs_info;
}

extern "C" {
extern struct vfsmount *shm_mnt;
extern const struct file_operations shmem_file_operations;

int shmem_init(void);
int shmem_fill_super(struct super_block *sb, void *data, int silent);
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);
bool shmem_mapping(struct address_space *mapping);
int shmem_getpage_gfp(struct inode *inode, unsigned long index, struct page **pagep,
		      enum sgp_type sgp, gfp_t gfp, int *fault_type);
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, unsigned long index,
					 gfp_t gfp);
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
int shmem_add_seals(struct file *file, unsigned int seals);
int shmem_get_seals(struct file *file);
// Locks the file's pages in memory for user (charged to its locked-memory allowance: -ENOMEM
// when refused), or unlocks them and returns user's charge.
int shmem_lock(struct file *file, int lock, struct user_struct *user);
// Puts the pages of a file unlocked again back where reclaim finds them.
void shmem_unlock_mapping(struct address_space *mapping);
// Swapoff: puts the locked swap-cache page of `swap` back into the file that holds the entry;
// 0 (also when no file holds it) or -ENOMEM. The caller keeps its lock and reference.
int shmem_unuse(swp_entry_t swap, struct page *page);
}
