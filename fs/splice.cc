// Moving bytes between two open files inside the kernel.
#include <norvo/fs.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>

// STAND-IN: the splice code moves the bytes through a pipe of pages (the input's splice_read into the pipe, the output's splice_write out of it); until it exists they go through one kernel page with the files' read and write operations
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		      unsigned int)
{
	char *buf = (char *)__get_free_page(GFP_KERNEL);
	long ret = 0;

	if (!buf)
		return -ENOMEM;
	while (len) {
		size_t n = len < PAGE_SIZE ? len : PAGE_SIZE;
		mm_segment_t old_fs = get_fs();
		ssize_t r, w;

		set_fs(get_ds());
		r = __vfs_read(in, (char __user *)buf, n, ppos);
		set_fs(old_fs);
		if (r <= 0) {
			if (!ret)
				ret = r;
			break;
		}
		w = __kernel_write(out, buf, (size_t)r, opos);
		if (w < 0) {
			if (!ret)
				ret = w;
			break;
		}
		ret += w;
		len -= (size_t)w;
		// What was read but not written is read again next time.
		*ppos -= r - w;
		if (w < r || (size_t)r < n)
			break;
	}
	free_page((unsigned long)buf);
	return ret;
}
