// The network view of /proc: the root link "net" to the reader's own process, and the
// per-process "net" directory that shows the entry tree of that process's network namespace.
#include "internal.h"
#include <norvo/sched.h>
#include <norvo/nsproxy.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>

extern "C" {
struct net;
struct proc_dir_entry *net_proc_dir(struct net *net);
}

// The namespace is looked up at each operation: a held-open directory of a process that has
// exited, or changed namespace, follows the process.
static struct proc_dir_entry *get_proc_task_net(struct inode *dir)
{
	struct proc_dir_entry *de = NULL;
	struct task_struct *task;
	struct nsproxy *ns;

	rcu_read_lock();
	task = pid_task(proc_pid(dir), PIDTYPE_PID);
	if (task) {
		task_lock(task);
		ns = task->nsproxy;
		if (ns && ns->net_ns)
			de = net_proc_dir(ns->net_ns);
		task_unlock(task);
	}
	rcu_read_unlock();
	return de;
}

static struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry,
					   unsigned int)
{
	struct proc_dir_entry *de = get_proc_task_net(dir);

	if (!de)
		return (struct dentry *)ERR_PTR(-ENOENT);
	return proc_lookup_de(de, dir, dentry);
}

static int proc_tgid_net_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	struct proc_dir_entry *de = get_proc_task_net(inode);

	generic_fillattr(inode, stat);
	if (de)
		stat->nlink = de->nlink;
	return 0;
}

static int proc_tgid_net_readdir(struct file *file, struct dir_context *ctx)
{
	struct proc_dir_entry *de = get_proc_task_net(file_inode(file));

	if (!de)
		return -EINVAL;
	return proc_readdir_de(de, file, ctx);
}

const struct inode_operations proc_net_inode_operations = {
	.lookup = proc_tgid_net_lookup,
	.getattr = proc_tgid_net_getattr,
};

const struct file_operations proc_net_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_tgid_net_readdir,
};

int __init proc_net_init(void)
{
	proc_symlink("net", NULL, "self/net");
	return 0;
}
