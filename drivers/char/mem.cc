// The memory devices of character major 1: /dev/mem, /dev/port, /dev/null, /dev/zero, /dev/full,
// and the entries that reach the random devices and /dev/kmsg. One open for the whole major hands
// the file over to the operations of its minor's entry in devlist; the table never changes after
// start-up, and no device keeps state of its own beyond the file position.
#include <norvo/cdev.h>
#include <norvo/fs.h>
#include <norvo/mm.h>
#include <norvo/shmem_fs.h>
#include <norvo/uio.h>
#include <norvo/splice.h>
#include <norvo/capability.h>
#include <norvo/sched.h>
#include <norvo/printk.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/mutex.h>
#include <norvo/device.h>
#include <norvo/err.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include "random_internal.h"

#define MEM_MAJOR 1

extern "C" const struct file_operations kmsg_fops;

// The first offset that /dev/mem and /dev/port refuse: from here up a position would read as an
// error number once the seek result passes through a 32-bit long. Negative offsets, read as
// unsigned, lie above it too.
static constexpr u64 MEM_LSEEK_LIMIT = (unsigned long)-MAX_ERRNO;

static int valid_phys_addr_range(phys_addr_t addr, size_t count)
{
	return (u64)addr + count <= (u64)__pa(high_memory);
}

// Applies devmem_is_allowed to every page from pfn over size bytes.
static int range_is_allowed(unsigned long pfn, unsigned long size)
{
	u64 from = (u64)pfn << PAGE_SHIFT;
	u64 to = from + size;
	u64 cursor = from;

	while (cursor < to) {
		if (!devmem_is_allowed(pfn)) {
			printk(KERN_INFO "Program %s tried to access /dev/mem between %Lx->%Lx.\n",
			       current->comm, from, to);
			return 0;
		}
		cursor += PAGE_SIZE;
		pfn++;
	}
	return 1;
}

static ssize_t read_mem(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	phys_addr_t p = (phys_addr_t)*ppos;
	ssize_t read = 0;

	if (!valid_phys_addr_range(p, count))
		return -EFAULT;
	while (count > 0) {
		size_t sz = min_t(size_t, PAGE_SIZE - (p & ~PAGE_MASK), count);
		unsigned long remaining;
		void *ptr;

		if (!range_is_allowed((unsigned long)(p >> PAGE_SHIFT), count))
			return -EPERM;
		ptr = xlate_dev_mem_ptr(p);
		if (!ptr)
			return -EFAULT;
		remaining = copy_to_user(buf, ptr, sz);
		unxlate_dev_mem_ptr(p, ptr);
		if (remaining)
			return -EFAULT;
		buf += sz;
		p += sz;
		count -= sz;
		read += sz;
	}
	*ppos += read;
	return read;
}

static ssize_t write_mem(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	phys_addr_t p = (phys_addr_t)*ppos;
	ssize_t written = 0;

	if (!valid_phys_addr_range(p, count))
		return -EFAULT;
	while (count > 0) {
		size_t sz = min_t(size_t, PAGE_SIZE - (p & ~PAGE_MASK), count);
		unsigned long copied;
		void *ptr;

		if (!range_is_allowed((unsigned long)(p >> PAGE_SHIFT), sz))
			return -EPERM;
		ptr = xlate_dev_mem_ptr(p);
		if (!ptr) {
			if (written)
				break;
			return -EFAULT;
		}
		copied = copy_from_user(ptr, buf, sz);
		unxlate_dev_mem_ptr(p, ptr);
		if (copied) {
			written += sz - copied;
			if (written)
				break;
			return -EFAULT;
		}
		buf += sz;
		p += sz;
		count -= sz;
		written += sz;
	}
	*ppos += written;
	return written;
}

static const struct vm_operations_struct mmap_mem_ops = {};

static int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
	size_t size = vma->vm_end - vma->vm_start;

	if (!range_is_allowed(vma->vm_pgoff, size))
		return -EPERM;
	if (!phys_mem_access_prot_allowed(file, vma->vm_pgoff, size, &vma->vm_page_prot))
		return -EINVAL;
	vma->vm_page_prot = phys_mem_access_prot(file, vma->vm_pgoff, size, vma->vm_page_prot);
	vma->vm_ops = &mmap_mem_ops;
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

// The position is a port number; ports end at 65535.
static constexpr loff_t PORT_LIMIT = 65536;

static ssize_t read_port(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	loff_t i = *ppos;
	char __user *tmp = buf;

	if (!access_ok(VERIFY_WRITE, buf, count))
		return -EFAULT;
	while (count-- > 0 && i < PORT_LIMIT) {
		if (put_user((char)inb((u16)i), tmp) < 0)
			return -EFAULT;
		i++;
		tmp++;
	}
	*ppos = i;
	return tmp - buf;
}

static ssize_t write_port(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	loff_t i = *ppos;
	const char __user *tmp = buf;

	if (!access_ok(VERIFY_READ, buf, count))
		return -EFAULT;
	while (count-- > 0 && i < PORT_LIMIT) {
		char c;

		if (__get_user(c, tmp)) {
			if (tmp > buf)
				break;
			return -EFAULT;
		}
		outb((u8)c, (u16)i);
		i++;
		tmp++;
	}
	*ppos = i;
	return tmp - buf;
}

static ssize_t read_null(struct file *, char __user *, size_t, loff_t *)
{
	return 0;
}

static ssize_t write_null(struct file *, const char __user *, size_t count, loff_t *)
{
	return count;
}

static ssize_t read_iter_null(struct kiocb *, struct iov_iter *)
{
	return 0;
}

static ssize_t write_iter_null(struct kiocb *, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);

	iov_iter_advance(from, count);
	return count;
}

static ssize_t read_iter_zero(struct kiocb *, struct iov_iter *iter)
{
	size_t written = 0;

	while (iov_iter_count(iter)) {
		size_t chunk = min_t(size_t, iov_iter_count(iter), PAGE_SIZE);
		size_t n = iov_iter_zero(chunk, iter);

		if (!n)
			return written ? (ssize_t)written : -EFAULT;
		written += n;
		if (signal_pending(current))
			return written ? (ssize_t)written : -ERESTARTSYS;
		_cond_resched();
	}
	return written;
}

static int mmap_zero(struct file *, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VMF_SHARED)
		return shmem_zero_setup(vma);
	return 0;
}

static ssize_t write_full(struct file *, const char __user *, size_t, loff_t *)
{
	return -ENOSPC;
}

static int pipe_to_null(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *sd)
{
	return (int)sd->len;
}

static ssize_t splice_write_null(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				 size_t len, unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

static loff_t null_lseek(struct file *file, loff_t, int)
{
	return file->f_pos = 0;
}

static loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
	loff_t ret;

	inode_lock(file_inode(file));
	switch (orig) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if ((u64)offset >= MEM_LSEEK_LIMIT) {
			ret = -EOVERFLOW;
			break;
		}
		file->f_pos = offset;
		ret = file->f_pos;
		break;
	default:
		ret = -EINVAL;
	}
	inode_unlock(file_inode(file));
	return ret;
}

static int open_port(struct inode *, struct file *)
{
	return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

static const struct file_operations mem_fops = {
	.llseek = memory_lseek,
	.read = read_mem,
	.write = write_mem,
	.mmap = mmap_mem,
	.open = open_port,
};

static const struct file_operations null_fops = {
	.llseek = null_lseek,
	.read = read_null,
	.write = write_null,
	.read_iter = read_iter_null,
	.write_iter = write_iter_null,
	.splice_write = splice_write_null,
};

static const struct file_operations port_fops = {
	.llseek = memory_lseek,
	.read = read_port,
	.write = write_port,
	.open = open_port,
};

static const struct file_operations zero_fops = {
	.llseek = null_lseek,
	.write = write_null,
	.read_iter = read_iter_zero,
	.write_iter = write_iter_null,
	.mmap = mmap_zero,
	.splice_read = default_file_splice_read,
};

static const struct file_operations full_fops = {
	.llseek = null_lseek,
	.write = write_full,
	.read_iter = read_iter_zero,
};

static struct memdev {
	const char *name;
	umode_t mode;
	const struct file_operations *fops;
	fmode_t fmode;
} devlist[] = {
	/* 0 */ {},
	/* 1 */ { "mem", 0, &mem_fops, FM_UNSIGNED_OFFSET },
	/* 2 */ {},
	/* 3 */ { "null", 0666, &null_fops, 0 },
	/* 4 */ { "port", 0, &port_fops, 0 },
	/* 5 */ { "zero", 0666, &zero_fops, 0 },
	/* 6 */ {},
	/* 7 */ { "full", 0666, &full_fops, 0 },
	/* 8 */ { "random", 0666, &random_fops, 0 },
	/* 9 */ { "urandom", 0666, &urandom_fops, 0 },
	/* 10 */ {},
	/* 11 */ { "kmsg", 0644, &kmsg_fops, 0 },
};

static int memory_open(struct inode *inode, struct file *filp)
{
	unsigned int minor = iminor(inode);
	const struct memdev *dev;

	if (minor >= ARRAY_SIZE(devlist))
		return -ENXIO;
	dev = &devlist[minor];
	if (!dev->fops)
		return -ENXIO;
	filp->f_op = dev->fops;
	filp->f_mode |= dev->fmode;
	if (dev->fops->open)
		return dev->fops->open(inode, filp);
	return 0;
}

static const struct file_operations memory_fops = {
	.llseek = noop_llseek,
	.open = memory_open,
};

static struct class_ *mem_class;

// Only the node's mode comes from the table; the name is the device's own.
static char *mem_devnode(struct device *dev, umode_t *mode)
{
	if (mode && devlist[MINOR(dev->devt)].mode)
		*mode = devlist[MINOR(dev->devt)].mode;
	return NULL;
}

static int __init chr_dev_init(void)
{
	if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", MEM_MAJOR);

	mem_class = class_create(NULL, "mem");
	if (IS_ERR(mem_class))
		return (int)PTR_ERR(mem_class);
	mem_class->devnode = mem_devnode;
	for (unsigned int minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
		if (!devlist[minor].name)
			continue;
		device_create(mem_class, NULL, MKDEV(MEM_MAJOR, minor), NULL, "%s", devlist[minor].name);
	}
	return 0;
}
fs_initcall(chr_dev_init);
