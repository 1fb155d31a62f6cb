// The network view of /proc: the root link "net" to the reader's own process, the per-process
// "net" directory that shows the entry tree of that process's network namespace, and that tree
// itself: one detached directory per namespace (with "stat" inside), whose data is the
// namespace, so that files below it find their namespace through their parent.
#include "internal.h"
#include <norvo/sched.h>
#include <norvo/nsproxy.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/seq_file_net.h>
#include <net/net_namespace.h>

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

struct proc_dir_entry *net_proc_dir(struct net *net)
{
	return net->proc_net;
}

// ---- sequence files of a namespace --------------------------------------------------------------

// A reference on the namespace of the entry's directory, or NULL once it is dying.
static struct net *get_proc_net(const struct inode *inode)
{
	return maybe_get_net((struct net *)PDE(inode)->parent->data);
}

int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops,
		 int size)
{
	struct seq_net_private *p;
	struct net *net;

	BUG_ON(size < (int)sizeof(*p));
	net = get_proc_net(inode);
	if (!net)
		return -ENXIO;
	p = (struct seq_net_private *)__seq_open_private(file, ops, size);
	if (!p) {
		put_net(net);
		return -ENOMEM;
	}
	p->net = net;
	return 0;
}

int single_open_net(struct inode *inode, struct file *file,
		    int (*show)(struct seq_file *, void *))
{
	struct net *net = get_proc_net(inode);
	int err;

	if (!net)
		return -ENXIO;
	err = single_open(file, show, net);
	if (err < 0)
		put_net(net);
	return err;
}

int seq_release_net(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;

	put_net(seq_file_net(seq));
	seq_release_private(inode, file);
	return 0;
}

int single_release_net(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;

	put_net(seq_file_single_net(seq));
	return single_release(inode, file);
}

// ---- the per-namespace tree ---------------------------------------------------------------------

static int proc_net_ns_init(struct net *net)
{
	struct proc_dir_entry *netd, *net_statd;
	int err = -ENOMEM;

	netd = (struct proc_dir_entry *)kzalloc(sizeof(*netd) + 4, GFP_KERNEL);
	if (!netd)
		goto out;
	netd->name = (const char *)(netd + 1);
	memcpy(netd + 1, "net", 4);
	netd->namelen = 3;
	netd->mode = S_IFDIR | S_IRUGO | S_IXUGO;
	netd->nlink = 2;
	netd->subdir = RB_ROOT;
	netd->data = net;
	netd->parent = &proc_root;
	// Children may only be added to a directory that can be looked up in.
	netd->proc_iops = &proc_net_inode_operations;
	netd->proc_fops = &proc_net_operations;
	atomic_set(&netd->count, 1);
	spin_lock_init(&netd->pde_unload_lock);
	INIT_LIST_HEAD(&netd->pde_openers);
	err = proc_alloc_inum(&netd->low_ino);
	if (err)
		goto free_net;
	err = -ENOMEM;
	net_statd = proc_mkdir_data("stat", 0, netd, net);
	if (!net_statd)
		goto free_net;
	net->proc_net = netd;
	net->proc_net_stat = net_statd;
	return 0;

free_net:
	pde_put(netd);
out:
	return err;
}

static void proc_net_ns_exit(struct net *net)
{
	remove_proc_entry("stat", net->proc_net);
	pde_put(net->proc_net);
}

static struct pernet_operations proc_net_ns_ops = {
	.init = proc_net_ns_init,
	.exit = proc_net_ns_exit,
};

int __init proc_net_init(void)
{
	proc_symlink("net", NULL, "self/net");
	return register_pernet_subsys(&proc_net_ns_ops);
}
