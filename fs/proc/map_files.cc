// /proc/<tgid>/map_files: one link per file-backed mapping, named by its exact address range and
// leading to the mapped file. Only an administrator who may also read the task's memory sees it.
// Names and modes are copied under the address space's read lock and the dentries made after it
// is dropped; a cached name stays valid only while a mapping with exactly that range exists.
#include "internal.h"
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/capability.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/kernel.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// "%lx-%lx" of two 32-bit addresses: at most 17 characters.
struct map_files_info {
	unsigned int mode;
	unsigned int len;
	char name[18];
};

// Both the range's ends and the mapping's must agree: a name outlives a split or a merge.
static int dname_to_vma_addr(const struct qstr *name, unsigned long *start, unsigned long *end)
{
	if (sscanf((const char *)name->name, "%lx-%lx", start, end) != 2)
		return -EINVAL;
	return 0;
}

static struct vm_area_struct *find_exact_vma(struct mm_struct *mm, unsigned long start,
					     unsigned long end)
{
	struct vm_area_struct *vma = find_vma(mm, start);

	if (vma && (vma->vm_start != start || vma->vm_end != end))
		vma = NULL;
	return vma;
}

// The address space of a task the caller may read, kept in use; NULL when it has none.
static struct mm_struct *map_files_mm(struct task_struct *task)
{
	struct mm_struct *mm;

	if (mutex_lock_killable(&task->signal->cred_guard_mutex))
		return (struct mm_struct *)ERR_PTR(-EINTR);
	mm = get_task_mm(task);
	if (mm && mm != current->mm && !ptrace_may_access(task, PTRACE_MODE_READ)) {
		mmput(mm);
		mm = (struct mm_struct *)ERR_PTR(-EACCES);
	}
	mutex_unlock(&task->signal->cred_guard_mutex);
	return mm;
}

static int map_files_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	unsigned long vm_start, vm_end;
	bool exact_vma_exists = false;
	struct mm_struct *mm = NULL;
	struct task_struct *task;
	struct inode *inode;

	if (flags & LOOKUP_RCU)
		return -ECHILD;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	inode = dentry->d_inode;
	task = get_proc_task(inode);
	if (!task)
		return 0;
	mm = map_files_mm(task);
	if (!IS_ERR_OR_NULL(mm)) {
		if (!dname_to_vma_addr(&dentry->d_name, &vm_start, &vm_end)) {
			down_read(&mm->mmap_sem);
			exact_vma_exists = find_exact_vma(mm, vm_start, vm_end) != NULL;
			up_read(&mm->mmap_sem);
		}
		mmput(mm);
	}
	if (exact_vma_exists)
		task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	put_task_struct(task);
	return exact_vma_exists ? 1 : 0;
}

static const struct dentry_operations tid_map_files_dentry_operations = {
	.d_revalidate = map_files_d_revalidate,
	.d_delete = pid_delete_dentry,
};

static int proc_map_files_get_link(struct dentry *dentry, struct path *path)
{
	unsigned long vm_start, vm_end;
	struct vm_area_struct *vma;
	struct task_struct *task;
	struct mm_struct *mm;
	int rc = -ENOENT;

	task = get_proc_task(dentry->d_inode);
	if (!task)
		return -ENOENT;
	mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	rc = dname_to_vma_addr(&dentry->d_name, &vm_start, &vm_end);
	if (rc)
		goto out_mmput;
	rc = -ENOENT;
	down_read(&mm->mmap_sem);
	vma = find_exact_vma(mm, vm_start, vm_end);
	if (vma && vma->vm_file) {
		*path = vma->vm_file->f_path;
		path_get(path);
		rc = 0;
	}
	up_read(&mm->mmap_sem);
out_mmput:
	mmput(mm);
	return rc;
}

static int proc_map_files_instantiate(struct inode *dir, struct dentry *dentry,
				      struct task_struct *task, const void *ptr)
{
	unsigned int mode = (unsigned int)(unsigned long)ptr;
	struct proc_inode *ei;
	struct inode *inode;

	inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	ei = PROC_I(inode);
	ei->op.proc_get_link = proc_map_files_get_link;
	inode->i_op = &proc_pid_link_inode_operations;
	inode->i_size = 64;
	inode->i_mode = S_IFLNK;
	if (mode & FM_READ)
		inode->i_mode |= S_IRUSR;
	if (mode & FM_WRITE)
		inode->i_mode |= S_IWUSR;
	d_set_d_op(dentry, &tid_map_files_dentry_operations);
	d_add(dentry, inode);
	return 0;
}

// Every operation of the directory: an administrator who may also read the task's memory.
static struct task_struct *map_files_task(struct inode *dir, int *err)
{
	struct task_struct *task;

	*err = -EPERM;
	if (!capable(CAP_SYS_ADMIN))
		return NULL;
	*err = -ENOENT;
	task = get_proc_task(dir);
	if (!task)
		return NULL;
	*err = -EACCES;
	if (!ptrace_may_access(task, PTRACE_MODE_READ)) {
		put_task_struct(task);
		return NULL;
	}
	return task;
}

static struct dentry *proc_map_files_lookup(struct inode *dir, struct dentry *dentry,
					    unsigned int)
{
	unsigned long vm_start, vm_end;
	struct vm_area_struct *vma;
	struct task_struct *task;
	struct mm_struct *mm;
	int result;

	task = map_files_task(dir, &result);
	if (!task)
		goto out;
	result = -ENOENT;
	if (dname_to_vma_addr(&dentry->d_name, &vm_start, &vm_end))
		goto out_put_task;
	mm = get_task_mm(task);
	if (!mm)
		goto out_put_task;
	down_read(&mm->mmap_sem);
	vma = find_exact_vma(mm, vm_start, vm_end);
	if (vma && vma->vm_file)
		result = proc_map_files_instantiate(dir, dentry, task,
						    (void *)(unsigned long)vma->vm_file->f_mode);
	up_read(&mm->mmap_sem);
	mmput(mm);
out_put_task:
	put_task_struct(task);
out:
	return (struct dentry *)ERR_PTR(result);
}

// Names and modes are copied under the lock and emitted after it: making a dentry may sleep.
static int proc_map_files_readdir(struct file *file, struct dir_context *ctx)
{
	struct map_files_info *info = NULL;
	unsigned long nr_files = 0, pos, i;
	struct vm_area_struct *vma;
	struct task_struct *task;
	struct mm_struct *mm;
	int ret;

	task = map_files_task(file_inode(file), &ret);
	if (!task)
		return ret;
	ret = 0;
	if (!proc_emit_dots(file, ctx))
		goto out_put_task;
	mm = get_task_mm(task);
	if (!mm)
		goto out_put_task;
	down_read(&mm->mmap_sem);
	pos = 2;
	for (vma = mm->mmap; vma; vma = vma->vm_next)
		if (vma->vm_file && ++pos > (unsigned long)ctx->pos)
			nr_files++;
	if (nr_files) {
		info = (struct map_files_info *)kmalloc(nr_files * sizeof(*info), GFP_KERNEL);
		if (!info) {
			ret = -ENOMEM;
			up_read(&mm->mmap_sem);
			mmput(mm);
			goto out_put_task;
		}
		pos = 2;
		i = 0;
		for (vma = mm->mmap; vma && i < nr_files; vma = vma->vm_next) {
			if (!vma->vm_file || ++pos <= (unsigned long)ctx->pos)
				continue;
			info[i].mode = vma->vm_file->f_mode;
			info[i].len = (unsigned int)snprintf(info[i].name, sizeof(info[i].name),
							     "%lx-%lx", vma->vm_start, vma->vm_end);
			i++;
		}
		nr_files = i;
	}
	up_read(&mm->mmap_sem);
	mmput(mm);
	for (i = 0; i < nr_files; i++) {
		if (!proc_fill_cache(file, ctx, info[i].name, (int)info[i].len,
				     proc_map_files_instantiate, task,
				     (void *)(unsigned long)info[i].mode))
			break;
		ctx->pos++;
	}
	kfree(info);
out_put_task:
	put_task_struct(task);
	return ret;
}

const struct inode_operations proc_map_files_inode_operations = {
	.lookup = proc_map_files_lookup,
	.permission = proc_fd_permission,
	.setattr = proc_setattr,
};

const struct file_operations proc_map_files_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_map_files_readdir,
};

