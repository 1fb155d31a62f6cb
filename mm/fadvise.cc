// fadvise: what a program says about its future use of a file range: the readahead mode of the
// open file, reading ahead now, or dropping the clean cached pages it will not need.
#include <norvo/pagemap.h>
#include <norvo/backing-dev.h>
#include <norvo/writeback.h>
#include <norvo/swap.h>
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/syscalls.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>

#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5

extern "C" long vfs_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);

long vfs_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
	struct fd f = fdget((unsigned int)fd);
	struct address_space *mapping;
	struct backing_dev_info *bdi;
	loff_t endbyte;
	long ret = 0;

	if (!f.file)
		return -EBADF;
	if (S_ISFIFO(file_inode(f.file)->i_mode)) {
		ret = -ESPIPE;
		goto out;
	}
	mapping = f.file->f_mapping;
	if (!mapping || len < 0) {
		ret = -EINVAL;
		goto out;
	}
	bdi = mapping_bdi(mapping);
	// The range's last byte, in 64 bits; an empty or overflowing length means the whole file.
	endbyte = (loff_t)((u64)offset + (u64)len);
	if (!len || endbyte < len)
		endbyte = -1;
	else
		endbyte--;

	switch (advice) {
	case POSIX_FADV_NORMAL:
		f.file->f_ra.ra_pages = bdi->ra_pages;
		spin_lock(&f.file->f_lock);
		f.file->f_mode &= ~FM_RANDOM;
		spin_unlock(&f.file->f_lock);
		break;
	case POSIX_FADV_RANDOM:
		spin_lock(&f.file->f_lock);
		f.file->f_mode |= FM_RANDOM;
		spin_unlock(&f.file->f_lock);
		break;
	case POSIX_FADV_SEQUENTIAL:
		f.file->f_ra.ra_pages = bdi->ra_pages * 2;
		spin_lock(&f.file->f_lock);
		f.file->f_mode &= ~FM_RANDOM;
		spin_unlock(&f.file->f_lock);
		break;
	case POSIX_FADV_WILLNEED: {
		u64 start_index = (u64)offset >> PAGE_CACHE_SHIFT;
		u64 end_index = (u64)endbyte >> PAGE_CACHE_SHIFT;
		u64 nrpages = end_index - start_index + 1;

		if (offset < 0 || start_index > ULONG_MAX)
			break;
		if (!nrpages || nrpages > ULONG_MAX)
			nrpages = ULONG_MAX;
		force_page_cache_readahead(mapping, f.file, (unsigned long)start_index,
					   (unsigned long)nrpages);
		break;
	}
	case POSIX_FADV_NOREUSE:
		break;
	case POSIX_FADV_DONTNEED: {
		u64 start_index, end_index;

		if (!bdi_write_congested(bdi))
			__filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
		// Only whole pages inside the range go.
		start_index = ((u64)offset + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
		end_index = (u64)endbyte >> PAGE_CACHE_SHIFT;
		if (offset < 0 || start_index > ULONG_MAX)
			break;
		if (end_index > ULONG_MAX)
			end_index = ULONG_MAX;
		if (end_index >= start_index) {
			unsigned long count = invalidate_mapping_pages(mapping,
								       (unsigned long)start_index,
								       (unsigned long)end_index);
			// Pages still in the per-CPU add batches hold references: drain and retry.
			if (count < end_index - start_index + 1) {
				lru_add_drain_all();
				invalidate_mapping_pages(mapping, (unsigned long)start_index,
							 (unsigned long)end_index);
			}
		}
		break;
	}
	default:
		ret = -EINVAL;
	}
out:
	fdput(f);
	return ret;
}

// The trust boundary: every argument comes from user space; 64-bit values come as two words.
SYSCALL_DEFINE6(fadvise64_64, int, fd, unsigned long, offset_lo, unsigned long, offset_hi,
		unsigned long, len_lo, unsigned long, len_hi, int, advice)
{
	return vfs_fadvise64_64(fd, (loff_t)(((u64)offset_hi << 32) | offset_lo),
				(loff_t)(((u64)len_hi << 32) | len_lo), advice);
}

SYSCALL_DEFINE5(fadvise64, int, fd, unsigned long, offset_lo, unsigned long, offset_hi,
		size_t, len, int, advice)
{
	return vfs_fadvise64_64(fd, (loff_t)(((u64)offset_hi << 32) | offset_lo), (loff_t)len,
				advice);
}
