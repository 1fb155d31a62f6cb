// The registry of file-system types: a singly linked list in registration order, guarded by
// file_systems_lock. Types are never freed while registered. /proc/filesystems shows the list,
// and the old sysfs(2) call shows it by index.
#include <norvo/fs.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <norvo/namei.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/seq_file.h>
#include <norvo/proc_fs.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <asm/page.h>

static struct file_system_type *file_systems;
static DEFINE_RWLOCK(file_systems_lock);

static struct file_system_type **find_filesystem(const char *name, unsigned len)
{
	struct file_system_type **p;

	for (p = &file_systems; *p; p = &(*p)->next)
		if (strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0)
			break;
	return p;
}

int register_filesystem(struct file_system_type *fs)
{
	int res = 0;
	struct file_system_type **p;

	BUG_ON(strchr(fs->name, '.'));
	if (fs->next)
		return -EBUSY;
	write_lock(&file_systems_lock);
	p = find_filesystem(fs->name, (unsigned)strlen(fs->name));
	if (*p)
		res = -EBUSY;
	else
		*p = fs;
	write_unlock(&file_systems_lock);
	return res;
}

int unregister_filesystem(struct file_system_type *fs)
{
	struct file_system_type **tmp;

	write_lock(&file_systems_lock);
	for (tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
		if (fs == *tmp) {
			*tmp = fs->next;
			fs->next = nullptr;
			write_unlock(&file_systems_lock);
			return 0;
		}
	}
	write_unlock(&file_systems_lock);
	return -EINVAL;
}

// A name of the form "type.subtype" finds "type" when the type carries subtypes. Without module
// loading an unknown name has nowhere else to come from.
struct file_system_type *get_fs_type(const char *name)
{
	struct file_system_type *fs;
	const char *dot = strchr(name, '.');
	unsigned len = dot ? (unsigned)(dot - name) : (unsigned)strlen(name);

	read_lock(&file_systems_lock);
	fs = *find_filesystem(name, len);
	read_unlock(&file_systems_lock);
	if (fs && dot && !(fs->fs_flags & FS_HAS_SUBTYPE))
		fs = nullptr;
	return fs;
}

void put_filesystem(struct file_system_type *)
{
}

// ---- the old sysfs(2): the registry by index ----

static int fs_index(const char __user *__name)
{
	struct file_system_type *tmp;
	struct filename *name = getname(__name);
	int err, index;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	err = -EINVAL;
	read_lock(&file_systems_lock);
	for (tmp = file_systems, index = 0; tmp; tmp = tmp->next, index++) {
		if (strcmp(tmp->name, name->name) == 0) {
			err = index;
			break;
		}
	}
	read_unlock(&file_systems_lock);
	putname(name);
	return err;
}

static int fs_name(unsigned int index, char __user *buf)
{
	struct file_system_type *tmp;
	const char *name = nullptr;

	read_lock(&file_systems_lock);
	for (tmp = file_systems; tmp; tmp = tmp->next, index--)
		if (index == 0) {
			name = tmp->name;
			break;
		}
	read_unlock(&file_systems_lock);
	if (!name)
		return -EINVAL;
	// Registered types are never freed, so the name stays readable after the lock is gone.
	return copy_to_user(buf, name, strlen(name) + 1) ? -EFAULT : 0;
}

static int fs_maxindex(void)
{
	struct file_system_type *tmp;
	int index = 0;

	read_lock(&file_systems_lock);
	for (tmp = file_systems; tmp; tmp = tmp->next)
		index++;
	read_unlock(&file_systems_lock);
	return index;
}

SYSCALL_DEFINE3(sysfs, int, option, unsigned long, arg1, unsigned long, arg2)
{
	switch (option) {
	case 1:
		return fs_index((const char __user *)arg1);
	case 2:
		return fs_name((unsigned int)arg1, (char __user *)arg2);
	case 3:
		return fs_maxindex();
	default:
		return -EINVAL;
	}
}

// ---- /proc/filesystems ----

// Type list as mount(8) and friends read it: "nodev" marks types that need no block device.
int get_filesystem_list(char *buf)
{
	int len = 0;
	struct file_system_type *tmp;

	read_lock(&file_systems_lock);
	for (tmp = file_systems; tmp && len < (int)PAGE_SIZE - 80; tmp = tmp->next)
		len += sprintf(buf + len, "%s\t%s\n",
			       (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
	read_unlock(&file_systems_lock);
	return len;
}

static int filesystems_proc_show(struct seq_file *m, void *)
{
	struct file_system_type *tmp;

	read_lock(&file_systems_lock);
	for (tmp = file_systems; tmp; tmp = tmp->next)
		seq_printf(m, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev",
			   tmp->name);
	read_unlock(&file_systems_lock);
	return 0;
}

static int filesystems_proc_open(struct inode *, struct file *file)
{
	return single_open(file, filesystems_proc_show, nullptr);
}

static const struct file_operations filesystems_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = filesystems_proc_open,
	.release = single_release,
};

static int __init proc_filesystems_init(void)
{
	proc_create("filesystems", 0, nullptr, &filesystems_proc_fops);
	return 0;
}
fs_initcall(proc_filesystems_init);
