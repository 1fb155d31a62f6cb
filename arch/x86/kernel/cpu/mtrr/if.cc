// /proc/mtrr: the variable registers as text, text commands to add and disable ranges, and the
// requests of the 'M' group. Ranges added through one open file are counted in that file, so that
// closing it removes exactly what it added.
#include <norvo/kernel.h>
#include <norvo/capability.h>
#include <norvo/ctype.h>
#include <norvo/errno.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <asm/cpufeature.h>
#include <asm/uaccess.h>
#include "mtrr.h"

#define FILE_FCOUNT(f) (((struct seq_file *)((f)->private_data))->private_)

static int mtrr_file_add(unsigned long base, unsigned long size, unsigned int type,
			 bool increment, struct file *file, int page)
{
	unsigned int *fcount = (unsigned int *)FILE_FCOUNT(file);
	int reg;

	if (!fcount) {
		fcount = (unsigned int *)kcalloc(MTRR_MAX_VAR_RANGES, sizeof(*fcount), GFP_KERNEL);
		if (!fcount)
			return -ENOMEM;
		FILE_FCOUNT(file) = fcount;
	}
	if (!page) {
		if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1)))
			return -EINVAL;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
	}
	reg = mtrr_add_page(base, size, type, increment);
	if (reg >= 0)
		++fcount[reg];
	return reg;
}

// The file's own count of the register goes first: a range this file never added (or no longer
// holds) must not lose a user that belongs to someone else.
static int mtrr_file_del(unsigned long base, unsigned long size, struct file *file, int page)
{
	unsigned int *fcount = (unsigned int *)FILE_FCOUNT(file);
	unsigned long lbase, lsize;
	mtrr_type ltype;
	int reg = -1;

	if (!page) {
		if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1)))
			return -EINVAL;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
	}
	if (!mtrr_if)
		return -ENXIO;
	for (unsigned i = 0; i < num_var_ranges; ++i) {
		mtrr_if->get(i, &lbase, &lsize, &ltype);
		if (lsize && lbase == base && lsize == size) {
			reg = (int)i;
			break;
		}
	}
	if (reg < 0 || !fcount || fcount[reg] < 1)
		return -EINVAL;
	reg = mtrr_del_page(reg, base, size);
	if (reg < 0)
		return reg;
	--fcount[reg];
	return reg;
}

static ssize_t mtrr_write(struct file *, const char __user *buf, size_t len, loff_t *ppos)
{
	int i, err;
	unsigned long reg;
	unsigned long long base, size;
	char *ptr;
	char line[80];
	size_t linelen;

	(void)ppos;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	memset(line, 0, sizeof(line));
	if (len == 0)
		return -EINVAL;
	// The last byte of a write is its newline.
	linelen = min_t(size_t, len - 1, sizeof(line) - 1);
	if (copy_from_user(line, buf, linelen))
		return -EFAULT;
	ptr = line + strlen(line) - 1;
	if (strlen(line) && *ptr == '\n')
		*ptr = '\0';

	if (!strncmp(line, "disable=", 8)) {
		reg = simple_strtoul(line + 8, &ptr, 0);
		err = mtrr_del_page((int)reg, 0, 0);
		if (err < 0)
			return err;
		return (ssize_t)len;
	}

	if (strncmp(line, "base=", 5))
		return -EINVAL;
	base = simple_strtoull(line + 5, &ptr, 0);
	ptr = skip_spaces(ptr);
	if (strncmp(ptr, "size=", 5))
		return -EINVAL;
	size = simple_strtoull(ptr + 5, &ptr, 0);
	if ((base & 0xfff) || (size & 0xfff))
		return -EINVAL;
	ptr = skip_spaces(ptr);
	if (strncmp(ptr, "type=", 5))
		return -EINVAL;
	ptr = skip_spaces(ptr + 5);

	for (i = 0; i < MTRR_NUM_TYPES; ++i) {
		if (strcmp(ptr, mtrr_attrib_to_str(i)))
			continue;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
		err = mtrr_add_page((unsigned long)base, (unsigned long)size, (unsigned)i, true);
		if (err < 0)
			return err;
		return (ssize_t)len;
	}
	return -EINVAL;
}

static long mtrr_ioctl(struct file *file, unsigned int cmd, unsigned long __arg)
{
	int err = 0;
	mtrr_type type;
	unsigned long base;
	unsigned long size;
	struct mtrr_sentry sentry;
	struct mtrr_gentry gentry;
	void __user *arg = (void __user *)__arg;

	memset(&gentry, 0, sizeof(gentry));
	switch (cmd) {
	case MTRRIOC_ADD_ENTRY:
	case MTRRIOC_SET_ENTRY:
	case MTRRIOC_DEL_ENTRY:
	case MTRRIOC_KILL_ENTRY:
	case MTRRIOC_ADD_PAGE_ENTRY:
	case MTRRIOC_SET_PAGE_ENTRY:
	case MTRRIOC_DEL_PAGE_ENTRY:
	case MTRRIOC_KILL_PAGE_ENTRY:
		if (copy_from_user(&sentry, arg, sizeof(sentry)))
			return -EFAULT;
		break;
	case MTRRIOC_GET_ENTRY:
	case MTRRIOC_GET_PAGE_ENTRY:
		if (copy_from_user(&gentry, arg, sizeof(gentry)))
			return -EFAULT;
		break;
	default:
		return -ENOTTY;
	}

	switch (cmd) {
	case MTRRIOC_ADD_ENTRY:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		err = mtrr_file_add(sentry.base, sentry.size, sentry.type, true, file, 0);
		break;
	case MTRRIOC_SET_ENTRY:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		err = mtrr_add(sentry.base, sentry.size, sentry.type, false);
		break;
	case MTRRIOC_DEL_ENTRY:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		err = mtrr_file_del(sentry.base, sentry.size, file, 0);
		break;
	case MTRRIOC_KILL_ENTRY:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		err = mtrr_del(-1, sentry.base, sentry.size);
		break;
	case MTRRIOC_GET_ENTRY:
		if (gentry.regnum >= num_var_ranges)
			return -EINVAL;
		mtrr_if->get(gentry.regnum, &base, &size, &type);
		// The byte form cannot express a range at or above 4 GiB, nor a 4 GiB size.
		if (base + size - 1 >= (1UL << (8 * sizeof(gentry.size) - PAGE_SHIFT)) ||
		    size >= (1UL << (8 * sizeof(gentry.size) - PAGE_SHIFT))) {
			gentry.base = gentry.size = gentry.type = 0;
		} else {
			gentry.base = (u32)(base << PAGE_SHIFT);
			gentry.size = (u32)(size << PAGE_SHIFT);
			gentry.type = type;
		}
		break;
	case MTRRIOC_ADD_PAGE_ENTRY:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		err = mtrr_file_add(sentry.base, sentry.size, sentry.type, true, file, 1);
		break;
	case MTRRIOC_SET_PAGE_ENTRY:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		err = mtrr_add_page(sentry.base, sentry.size, sentry.type, false);
		break;
	case MTRRIOC_DEL_PAGE_ENTRY:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		err = mtrr_file_del(sentry.base, sentry.size, file, 1);
		break;
	case MTRRIOC_KILL_PAGE_ENTRY:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		err = mtrr_del_page(-1, sentry.base, sentry.size);
		break;
	case MTRRIOC_GET_PAGE_ENTRY:
		if (gentry.regnum >= num_var_ranges)
			return -EINVAL;
		mtrr_if->get(gentry.regnum, &base, &size, &type);
		gentry.base = (u32)base;
		gentry.size = (u32)size;
		gentry.type = type;
		break;
	}

	if (err)
		return err;

	switch (cmd) {
	case MTRRIOC_GET_ENTRY:
	case MTRRIOC_GET_PAGE_ENTRY:
		if (copy_to_user(arg, &gentry, sizeof(gentry)))
			err = -EFAULT;
		break;
	}
	return err;
}

static int mtrr_close(struct inode *ino, struct file *file)
{
	unsigned int *fcount = (unsigned int *)FILE_FCOUNT(file);

	if (fcount) {
		for (unsigned i = 0; i < num_var_ranges; ++i) {
			while (fcount[i] > 0) {
				mtrr_del((int)i, 0, 0);
				--fcount[i];
			}
		}
		kfree(fcount);
		FILE_FCOUNT(file) = NULL;
	}
	return single_release(ino, file);
}

static int mtrr_seq_show(struct seq_file *seq, void *)
{
	char factor;
	int i, max;
	mtrr_type type;
	unsigned long base, size;

	max = (int)num_var_ranges;
	for (i = 0; i < max; i++) {
		mtrr_if->get((unsigned)i, &base, &size, &type);
		if (size == 0) {
			mtrr_usage_table[i] = 0;
			continue;
		}
		if (size < (0x100000 >> PAGE_SHIFT)) {
			factor = 'K';
			size <<= PAGE_SHIFT - 10;
		} else {
			factor = 'M';
			size >>= 20 - PAGE_SHIFT;
		}
		// The base in pages, printed before "000" so that it reads as a byte address.
		seq_printf(seq, "reg%02i: base=0x%06lx000 (%5luMB), size=%5lu%cB, count=%d: %s\n", i,
			   base, base >> (20 - PAGE_SHIFT), size, factor, mtrr_usage_table[i],
			   mtrr_attrib_to_str(type));
	}
	return 0;
}

static int mtrr_open(struct inode *inode, struct file *file)
{
	(void)inode;
	if (!mtrr_if)
		return -EIO;
	if (!mtrr_if->get)
		return -ENXIO;
	return single_open(file, mtrr_seq_show, NULL);
}

static const struct file_operations mtrr_fops = {
	.owner = NULL,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = mtrr_write,
	.unlocked_ioctl = mtrr_ioctl,
	.compat_ioctl = mtrr_ioctl,
	.open = mtrr_open,
	.release = mtrr_close,
};

static int __init mtrr_if_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_MTRR) && !boot_cpu_has(X86_FEATURE_K6_MTRR) &&
	    !boot_cpu_has(X86_FEATURE_CYRIX_ARR) && !boot_cpu_has(X86_FEATURE_CENTAUR_MCR))
		return -ENODEV;
	proc_create("mtrr", S_IWUSR | S_IRUGO, NULL, &mtrr_fops);
	return 0;
}
arch_initcall(mtrr_if_init);
