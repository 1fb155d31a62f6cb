// Generic device-control requests: the few every file answers, then the file's own; and the
// extent map with the generic routine that builds one from a block-mapping callback.
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/fiemap.h>
#include <norvo/buffer_head.h>
#include <norvo/capability.h>
#include <norvo/security.h>
#include <norvo/writeback.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>

// Routes each ioctl(2) call from the system call through the security hook to do_vfs_ioctl, which
// handles commands by number and passes the rest to the file's unlocked_ioctl operation, with an
// extra set of commands tried first for regular files. Results go back through the user pointer,
// and the return value is zero or a negative error unless the file's own operation returns
// something else. For extent maps, a file system's fiemap operation can call generic_block_fiemap,
// which walks blocks under the inode lock and hands each finished extent to
// fiemap_fill_next_extent. That function's return of 1 means stop, not failure.
#define FIOCLEX 0x5451
#define FIONCLEX 0x5450
#define FIONBIO 0x5421
#define FIOASYNC 0x5452
#define FIONREAD 0x541B
#define FIOQSIZE 0x5460
#define FIBMAP 1
#define FIGETBSZ 2
#define FIFREEZE 0xC0045877U
#define FITHAW 0xC0045878U
#define FS_IOC_RESVSP 0x402C5828U
#define FS_IOC_RESVSP64 0x402C582AU

#define FALLOC_FL_KEEP_SIZE 0x01

// The reservation request of the two space-reservation commands.
struct space_resv {
	s16 l_type;
	s16 l_whence;
	s64 l_start;
	s64 l_len;
	s32 l_sysid;
	u32 l_pid;
	s32 l_pad[4];
} __attribute__((packed));
// The fields add up to 2+2+8+8+4+4+16 = 44 bytes only because the struct is packed; natural
// alignment would put 4 bytes of padding before l_start. User space passes this exact layout, so
// neither the order nor the widths may change.
static_assert(sizeof(struct space_resv) == 44);

static long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	long error = -ENOTTY;

	// A file without the operation and one whose operation answers -ENOIOCTLCMD look the same to
	// the caller: both give -ENOTTY. The internal code must not reach user space.
	if (!filp->f_op->unlocked_ioctl)
		return error;
	error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	if (error == -ENOIOCTLCMD)
		error = -ENOTTY;
	return error;
}

// Bytes left from the position to the end of a regular file: never negative, at most INT_MAX.
static int file_fionread(struct file *filp, int __user *p)
{
	// The difference is signed, so a position past the end shows up as negative: size 100 and
	// position 150 give -50, reported as 0. The upper cut is needed because the user's slot is an
	// int.
	loff_t res = i_size_read(file_inode(filp)) - filp->f_pos;

	if (res < 0)
		res = 0;
	if (res > INT_MAX)
		res = INT_MAX;
	return put_user((int)res, p);
}

static int ioctl_fibmap(struct file *filp, int __user *p)
{
	struct address_space *mapping = filp->f_mapping;
	int res, block;

	if (!mapping->a_ops->bmap)
		return -EINVAL;
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	res = get_user(block, p);
	if (res)
		return res;
	// Going through unsigned int stops sign extension: a block number with its top bit set is
	// looked up as a large 32-bit number, not as a huge 64-bit one.
	res = (int)bmap(mapping->host, (u64)(unsigned int)block);
	return put_user(res, p);
}

int ioctl_preallocate(struct file *filp, void __user *argp)
{
	struct inode *inode = file_inode(filp);
	struct space_resv sr;

	if (copy_from_user(&sr, argp, sizeof(sr)))
		return -EFAULT;
	// Turns the start into an absolute offset: 0 counts from the beginning, 1 from the file
	// position, 2 from the size. With l_whence 2, a size of 4096 and l_start 100, the reservation
	// starts at 4196.
	switch (sr.l_whence) {
	case 0:
		break;
	case 1:
		sr.l_start += filp->f_pos;
		break;
	case 2:
		sr.l_start += i_size_read(inode);
		break;
	default:
		return -EINVAL;
	}
	// Keeping the size lets the range lie beyond the end of the file without i_size growing.
	return vfs_fallocate(filp, FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

static int file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	int __user *p = (int __user *)arg;

	switch (cmd) {
	case FIBMAP:
		return ioctl_fibmap(filp, p);
	case FIONREAD:
		return file_fionread(filp, p);
	case FS_IOC_RESVSP:
	case FS_IOC_RESVSP64:
		return ioctl_preallocate(filp, (void __user *)arg);
	}
	return (int)vfs_ioctl(filp, cmd, arg);
}

static int ioctl_fionbio(struct file *filp, int __user *argp)
{
	int on;
	int error = get_user(on, argp);

	if (error)
		return error;
	// f_flags is changed by read-modify-write, so without f_lock a concurrent change of another
	// flag could be lost.
	spin_lock(&filp->f_lock);
	if (on)
		filp->f_flags |= O_NONBLOCK;
	else
		filp->f_flags &= ~O_NONBLOCK;
	spin_unlock(&filp->f_lock);
	return 0;
}

static int ioctl_fioasync(unsigned int fd, struct file *filp, int __user *argp)
{
	unsigned int flag;
	int on, error;

	error = get_user(on, argp);
	if (error)
		return error;
	// The exclusive or below is nonzero only when the request differs from the current state.
	// Asking for what is already set skips the operation and returns 0, even on a file that has no
	// fasync.
	flag = on ? FASYNC : 0;
	// The operation sets or clears FASYNC itself.
	if ((flag ^ filp->f_flags) & FASYNC) {
		if (filp->f_op->fasync)
			error = filp->f_op->fasync((int)fd, filp, on);
		else
			error = -ENOTTY;
	}
	// The operation may return a positive value on success; callers see 0.
	return error < 0 ? error : 0;
}

static int ioctl_fsfreeze(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super)
		return -EOPNOTSUPP;
	// A file system's own freeze_super replaces the generic freeze entirely.
	if (sb->s_op->freeze_super)
		return sb->s_op->freeze_super(sb);
	return freeze_super(sb);
}

static int ioctl_fsthaw(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (sb->s_op->thaw_super)
		return sb->s_op->thaw_super(sb);
	return thaw_super(sb);
}

// ---- extent maps ----

int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags)
{
	// A flag passes only if it is in both FIEMAP_FLAGS_COMPAT and the file system's set. On
	// refusal fi_flags is overwritten with just the offending bits, which ioctl_fiemap copies back
	// so that the caller learns which ones failed.
	u32 incompat = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);

	if (incompat) {
		fieinfo->fi_flags = incompat;
		return -EBADR;
	}
	return 0;
}

int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len,
			    u32 flags)
{
	struct fiemap_extent extent;
	struct fiemap_extent __user *dest = fieinfo->fi_extents_start;

	// With no array the call only counts extents, so it never reports full and stops only at the
	// last extent.
	if (fieinfo->fi_extents_max == 0) {
		fieinfo->fi_extents_mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
		return 1;
	// Some flags imply a more general one, added here so that callers need to pass only the
	// specific flag.
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;

	memset(&extent, 0, sizeof(extent));
	extent.fe_logical = logical;
	extent.fe_physical = phys;
	extent.fe_length = len;
	extent.fe_flags = flags;
	// The count so far is also the index of the next free slot. With room for 3 and 2 mapped, this
	// extent goes to slot 2, the count becomes 3 and the return is 1, which spares the walk a
	// further lookup.
	dest += fieinfo->fi_extents_mapped;
	if (copy_to_user(dest, &extent, sizeof(extent)))
		return -EFAULT;
	fieinfo->fi_extents_mapped++;
	if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
		return 1;
	return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

static int ioctl_fiemap(struct file *filp, unsigned long arg)
{
	struct fiemap fiemap;
	struct fiemap __user *ufiemap = (struct fiemap __user *)arg;
	struct fiemap_extent_info fieinfo = {};
	struct inode *inode = file_inode(filp);
	struct super_block *sb = inode->i_sb;
	u64 len, maxbytes;
	int error;

	if (!inode->i_op->fiemap)
		return -EOPNOTSUPP;
	if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
		return -EFAULT;
	// Bounding the count also bounds the byte size computed for access_ok below.
	if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;

	// The range is cut to what the file system can hold; a start beyond that is refused.
	maxbytes = (u64)sb->s_maxbytes;
	if (fiemap.fm_length == 0)
		return -EINVAL;
	if (fiemap.fm_start > maxbytes)
		return -EFBIG;
	len = fiemap.fm_length;
	// Testing len against maxbytes first keeps the subtraction from wrapping. With maxbytes 1000,
	// start 900 and length 200, 800 is below 900, so the length becomes 100.
	if (len > maxbytes || maxbytes - len < fiemap.fm_start)
		len = maxbytes - fiemap.fm_start;

	fieinfo.fi_flags = fiemap.fm_flags;
	fieinfo.fi_extents_max = fiemap.fm_extent_count;
	fieinfo.fi_extents_start = ufiemap->fm_extents;
	if (fiemap.fm_extent_count != 0 &&
	    !access_ok(VERIFY_WRITE, fieinfo.fi_extents_start,
		       fieinfo.fi_extents_max * sizeof(struct fiemap_extent)))
		return -EFAULT;

	if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC)
		filemap_write_and_wait(inode->i_mapping);

	error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, len);
	// Copied back on failure too, since the refused flags travel in fm_flags. A failed copy
	// replaces the earlier error.
	fiemap.fm_flags = fieinfo.fi_flags;
	fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
	if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
		error = -EFAULT;
	return error;
}

static inline u64 blk_to_logical(struct inode *inode, u64 blk)
{
	return blk << inode->i_blkbits;
}

static inline u64 logical_to_blk(struct inode *inode, u64 offset)
{
	return offset >> inode->i_blkbits;
}

// The caller holds i_mutex, so the size cannot change under the walk.
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start,
			   loff_t len, get_block_t *get_block)
{
	struct buffer_head map_bh;
	u64 start_blk, last_blk, logical = 0, phys = 0, size = 0;
	u32 flags = FIEMAP_EXTENT_MERGED;
	bool past_eof = false, whole_file = false;
	loff_t isize = i_size_read(inode);
	// The largest 32-bit size that is a whole number of blocks: with 4096-byte blocks, 0xFFFFF000.
	const u64 max_map = (u64)(UINT_MAX & ~((1U << inode->i_blkbits) - 1));
	int ret;

	ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC);
	if (ret)
		return ret;

	// A length reaching to or past the size maps the whole file, and only then does data
	// beyond the last asked block still belong in the map.
	if (len >= isize) {
		whole_file = true;
		len = isize;
	}
	// A length under one block is raised to one; otherwise a start and length of 0 would make the
	// last byte -1 and last_blk enormous.
	if (logical_to_blk(inode, (u64)len) == 0)
		len = (loff_t)blk_to_logical(inode, 1);

	start_blk = logical_to_blk(inode, (u64)start);
	last_blk = logical_to_blk(inode, (u64)(start + len - 1));

	// logical, phys and size hold one pending extent, reported only when a later step shows what
	// follows, because only then is it known to be the last. Take an 8192-byte file of 4096-byte
	// blocks, mapped in one run: the first pass stores the run and sets past_eof, the second finds
	// block 2 unmapped and reports the run with FIEMAP_EXTENT_LAST.
	do {
		memset(&map_bh, 0, sizeof(map_bh));
		// b_size is 32 bits wide: a length of 4 GiB or more must not wrap to a size that
		// maps nothing and so never advances.
		map_bh.b_size = (size_t)min_t(u64, (u64)len, max_map);
		ret = get_block(inode, start_blk, &map_bh, 0);
		if (ret)
			break;

		if (!buffer_mapped(&map_bh)) {
			// Holes are stepped over one block at a time.
			start_blk++;
			if (!past_eof && blk_to_logical(inode, start_blk) >= (u64)isize)
				past_eof = true;
			if (past_eof && size) {
				flags = FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST;
				ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
			} else if (size) {
				ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
				// The pending extent is now reported; clearing size keeps the next pass from
				// reporting it again.
				size = 0;
			}
			if (start_blk > last_blk || past_eof || ret)
				break;
		} else {
			// Past the asked range the next extent only closes the pending one.
			if (start_blk > last_blk && !whole_file) {
				ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
				break;
			}
			if (size) {
				ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
				if (ret)
					break;
			}
			logical = blk_to_logical(inode, start_blk);
			phys = blk_to_logical(inode, map_bh.b_blocknr);
			// get_block has set b_size to the length of the run it mapped, and start_blk advances
			// by that many blocks.
			size = map_bh.b_size;
			flags = FIEMAP_EXTENT_MERGED;
			start_blk += logical_to_blk(inode, size);
			if (!past_eof && logical + size >= (u64)isize)
				past_eof = true;
		}
		cond_resched();
		// A large sparse file can take very many passes, so a killed task must be able to leave.
		if (fatal_signal_pending(current)) {
			ret = -EINTR;
			break;
		}
	} while (1);

	// A full array or the last extent is not an error.
	if (ret == 1)
		ret = 0;
	return ret;
}

int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start,
			 u64 len, get_block_t *get_block)
{
	int ret;

	inode_lock(inode);
	ret = __generic_block_fiemap(inode, fieinfo, (loff_t)start, (loff_t)len, get_block);
	inode_unlock(inode);
	return ret;
}

long do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	int __user *argp = (int __user *)arg;
	struct inode *inode = file_inode(filp);

	switch (cmd) {
	case FIOCLEX:
		// Close-on-exec belongs to the descriptor, not the open file, hence the fd parameter.
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, argp);
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			loff_t res = inode_get_bytes(inode);
			return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	case FIOASYNC:
		return ioctl_fioasync(fd, filp, argp);
	case FIFREEZE:
		return ioctl_fsfreeze(filp);
	case FITHAW:
		return ioctl_fsthaw(filp);
	case FS_IOC_FIEMAP:
		return ioctl_fiemap(filp, arg);
	case FIGETBSZ:
		return put_user((int)inode->i_sb->s_blocksize, argp);
	default:
		// FIBMAP and the other commands of file_ioctl are recognised only on regular files, so a
		// device may use the same numbers for itself.
		if (S_ISREG(inode->i_mode))
			return file_ioctl(filp, cmd, arg);
		return vfs_ioctl(filp, cmd, arg);
	}
}

SYSCALL_DEFINE3(ioctl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
	struct fd f = fdget(fd);
	long error;

	if (!f.file)
		return -EBADF;
	// The hook runs before any command is interpreted, and its refusal still passes through fdput,
	// which must pair with fdget.
	error = security_file_ioctl(f.file, cmd, arg);
	if (!error)
		error = do_vfs_ioctl(f.file, fd, cmd, arg);
	fdput(f);
	return error;
}
