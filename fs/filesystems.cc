// The registry of file-system types: a singly linked list in registration order, guarded by
// file_systems_lock. Types are never freed while registered.
#include <norvo/fs.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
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
	return single_open(file, filesystems_proc_show, NULL);
}

static const struct file_operations filesystems_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = filesystems_proc_open,
	.release = single_release,
};

static int __init proc_filesystems_init(void)
{
	proc_create("filesystems", 0, NULL, &filesystems_proc_fops);
	return 0;
}
fs_initcall(proc_filesystems_init);
