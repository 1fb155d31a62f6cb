// Small services around memory: freeing memory of either allocator, duplicating memory and
// strings (from the kernel or from user space), reads and writes of kernel memory that may
// fault, a process's command line, the task a stack mapping belongs to, and the two files a
// stacked file system may attach to a mapping.
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/sched.h>
#include <norvo/rcupdate.h>
#include <norvo/export.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

// ---- duplicates -------------------------------------------------------------------------------

// The copies are charged to whoever called the duplicating function, not to it.
char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	size_t len;
	char *buf;

	if (!s)
		return NULL;
	len = strnlen(s, max);
	buf = (char *)kmalloc_track_caller(len + 1, gfp);
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}
EXPORT_SYMBOL(kstrndup);

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc_track_caller(len, gfp);

	if (p)
		memcpy(p, src, len);
	return p;
}
EXPORT_SYMBOL(kmemdup);

void *memdup_user(const void __user *src, size_t len)
{
	void *p = kmalloc_track_caller(len, GFP_KERNEL);

	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}
EXPORT_SYMBOL(memdup_user);

char *strndup_user(const char __user *s, long n)
{
	long length = strnlen_user(s, n);
	char *p;

	if (!length)
		return (char *)ERR_PTR(-EFAULT);
	if (length > n)
		return (char *)ERR_PTR(-EINVAL);
	p = (char *)memdup_user(s, (size_t)length);
	if (IS_ERR(p))
		return p;
	// The string may have changed between the measure and the copy.
	p[length - 1] = '\0';
	return p;
}
EXPORT_SYMBOL(strndup_user);

// ---- kernel memory that may fault ---------------------------------------------------------------

// A fault is not handled (no page is brought in, nothing is oopsed): it ends the copy.
long __probe_kernel_read(void *dst, const void *src, size_t size)
{
	mm_segment_t old_fs = get_fs();
	long ret;

	set_fs(KERNEL_DS);
	pagefault_disable();
	ret = (long)__copy_from_user_inatomic(dst, (__force const void __user *)src, size);
	pagefault_enable();
	set_fs(old_fs);
	return ret ? -EFAULT : 0;
}
EXPORT_SYMBOL_GPL(__probe_kernel_read);

long probe_kernel_write(void *dst, const void *src, size_t size)
{
	mm_segment_t old_fs = get_fs();
	long ret;

	set_fs(KERNEL_DS);
	pagefault_disable();
	ret = (long)__copy_to_user_inatomic((__force void __user *)dst, src, size);
	pagefault_enable();
	set_fs(old_fs);
	return ret ? -EFAULT : 0;
}
EXPORT_SYMBOL_GPL(probe_kernel_write);

// ---- processes --------------------------------------------------------------------------------

// The user stack pointer a thread left in its entry frame, at the top of its kernel stack.
static unsigned long task_user_sp(struct task_struct *t)
{
	const struct pt_regs *regs = (const struct pt_regs *)((unsigned long)t->stack + THREAD_SIZE -
							       TOP_OF_KERNEL_STACK_PADDING) -
				     1;

	return regs->sp;
}

static bool sp_in_vma(struct task_struct *t, struct vm_area_struct *vma)
{
	unsigned long sp = task_user_sp(t);

	return sp >= vma->vm_start && sp <= vma->vm_end;
}

struct task_struct *task_of_stack(struct task_struct *task, struct vm_area_struct *vma,
				  bool in_group)
{
	struct task_struct *t, *found = NULL;

	if (sp_in_vma(task, vma))
		return task;
	if (!in_group)
		return NULL;
	rcu_read_lock();
	t = task;
	while_each_thread(task, t) {
		if (sp_in_vma(t, vma)) {
			found = t;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
	struct mm_struct *mm = get_task_mm(task);
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned int len;
	int res = 0;

	if (!mm)
		return 0;
	if (!mm->arg_end)
		goto out_mm;
	down_read(&mm->mmap_sem);
	arg_start = mm->arg_start;
	arg_end = mm->arg_end;
	env_start = mm->env_start;
	env_end = mm->env_end;
	up_read(&mm->mmap_sem);

	len = (unsigned int)(arg_end - arg_start);
	if (len > (unsigned int)buflen)
		len = (unsigned int)buflen;
	res = access_process_vm(task, arg_start, buffer, (int)len, 0);

	// A program that rewrote its arguments may have run them on into the environment: then
	// the command line is what comes before the first zero, wherever that is.
	if (res > 0 && buffer[res - 1] != '\0' && len < (unsigned int)buflen) {
		len = (unsigned int)strnlen(buffer, (size_t)res);
		if (len < (unsigned int)res) {
			res = (int)len;
		} else {
			len = (unsigned int)(env_end - env_start);
			if (len > (unsigned int)(buflen - res))
				len = (unsigned int)(buflen - res);
			res += access_process_vm(task, env_start, buffer + res, (int)len, 0);
			res = (int)strnlen(buffer, (size_t)res);
		}
	}
out_mm:
	mmput(mm);
	return res;
}

// ---- the second file of a stacked file system ---------------------------------------------------

// A mapping with both files holds both: every reference, release and time update goes to both.
void vma_do_get_file(struct vm_area_struct *vma)
{
	get_file(vma->vm_file);
	if (vma->vm_prfile)
		get_file(vma->vm_prfile);
}

void vma_do_fput(struct vm_area_struct *vma)
{
	struct file *prfile = vma->vm_prfile;

	fput(vma->vm_file);
	if (prfile)
		fput(prfile);
}

void vma_do_file_update_time(struct vm_area_struct *vma)
{
	file_update_time(vma->vm_file);
	if (vma->vm_prfile)
		file_update_time(vma->vm_prfile);
}

// What users are shown: the file they mapped, not the one beneath it.
struct file *vma_do_pr_or_file(struct vm_area_struct *vma)
{
	return vma->vm_prfile && vma->vm_file ? vma->vm_prfile : vma->vm_file;
}
