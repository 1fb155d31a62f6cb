// POSIX message queues: every queue is a file of the "mqueue" file system, of which each IPC
// namespace has its own instance, and a queue descriptor is an open file of it. Messages are kept
// per priority in a tree, oldest first within a priority; a sender or receiver that finds a
// sleeper of the other kind hands its message over directly, with the same two-step publication
// as the System V queues, since the sleeper's record is on its stack.
#include "util.h"
#include <norvo/mqueue.h>
#include <norvo/audit.h>
#include <norvo/msg.h>
#include <norvo/init.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/mount.h>
#include <norvo/namei.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/fcntl.h>
#include <norvo/fs_struct.h>
#include <norvo/statfs.h>
#include <norvo/poll.h>
#include <norvo/rbtree.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/posix-timers.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/nsproxy.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/user_namespace.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <norvo/hrtimer.h>
#include <norvo/timekeeping.h>
#include <norvo/sysctl.h>
#include <norvo/syscalls.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>

// Implements queues as inodes whose mqueue_inode_info holds the messages, the sleepers and the
// notification request under the queue's own lock. mq_open and mq_unlink work on names in the
// namespace's internal mount; the other calls go from a descriptor to that structure through
// mq_file_info. A send gives its message to a sleeping receiver or files it in the tree, and a
// receive that makes room pulls in a sleeping sender's message. The user's byte charge and the
// namespace's queue count are taken at creation under mq_lock and given back when the inode is
// evicted.
#define FILENT_SIZE 80
#define DIRENT_SIZE 20

#define SEND 0
#define RECV 1

// A sleeper starts at NONE. The waker sets READY while it still needs the sleeper's record and
// DONE as its last access, after which the record may vanish with the sleeper's stack frame.
#define STATE_NONE 0
#define STATE_READY 1
#define STATE_DONE 2

#define MQ_PRIO_MAX 32768

// One priority that has messages. It leaves the tree with its last message, so the rightmost node
// leads straight to the next message to deliver.
struct posix_msg_tree_node {
	struct rb_node rb_node;
	struct list_head msg_list;
	int priority;
};

// The record of a task in wq_sleep. A sender brings its message in msg; for a receiver the waker
// fills msg in, and it means nothing until state is DONE.
struct ext_wait_queue {
	struct task_struct *task;
	struct list_head list;
	struct msg_msg *msg;
	volatile int state;
};

// One object with the inode, so MQUEUE_I can go from one to the other. The root directory's inode
// has this layout too, but its queue fields are not set up.
struct mqueue_inode_info {
	spinlock_t lock;
	struct inode vfs_inode;
	wait_queue_head_t wait_q;
	struct rb_root msg_tree;
	// At most one spare node. Send and receive allocate it before taking the lock, which can spare
	// msg_insert an atomic allocation.
	struct posix_msg_tree_node *node_cache;
	struct mq_attr attr;
	struct sigevent notify;
	// NULL when nobody is registered. It holds a reference, as does notify_user_ns; the two are
	// set and dropped together.
	struct pid *notify_owner;
	struct user_namespace *notify_user_ns;
	// The user charged for this queue; NULL tells mqueue_evict_inode that there is no charge to
	// give back.
	struct user_struct *user;
	struct ext_wait_queue e_wait_q[2];
	unsigned long qsize;
};

// Guards what outlives a single queue: the users' mq_bytes, mq_queues_count, and the s_fs_info
// link from a super block to its namespace.
DEFINE_SPINLOCK(mq_lock);

static struct kmem_cache *mqueue_inode_cachep;

static struct dentry *mqueue_mount(struct file_system_type *fs_type, int flags, const char *,
				   void *data);
static struct inode *mqueue_alloc_inode(struct super_block *sb);
static void mqueue_destroy_inode(struct inode *inode);
static void mqueue_evict_inode(struct inode *inode);
static int mqueue_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool);
static int mqueue_unlink(struct inode *dir, struct dentry *dentry);
static ssize_t mqueue_read_file(struct file *filp, char __user *u_data, size_t count, loff_t *off);
static unsigned int mqueue_poll_file(struct file *filp, struct poll_table_struct *poll_tab);
static int mqueue_flush_file(struct file *filp, void *);

static const struct inode_operations mqueue_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = mqueue_create,
	.unlink = mqueue_unlink,
};

// The address doubles as a type check: mq_file_info accepts a file only if its f_op points here.
static const struct file_operations mqueue_file_operations = {
	.llseek = default_llseek,
	.read = mqueue_read_file,
	.poll = mqueue_poll_file,
	.flush = mqueue_flush_file,
};

static const struct super_operations mqueue_super_ops = {
	.alloc_inode = mqueue_alloc_inode,
	.destroy_inode = mqueue_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = mqueue_evict_inode,
	.statfs = simple_statfs,
};

static struct file_system_type mqueue_fs_type = {
	.name = "mqueue",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = mqueue_mount,
	.kill_sb = kill_litter_super,
};

static inline struct mqueue_inode_info *MQUEUE_I(struct inode *inode)
{
	return container_of(inode, struct mqueue_inode_info, vfs_inode);
}

// The namespace of a super block with a reference, or NULL once the namespace is gone.
static struct ipc_namespace *get_ns_from_inode(struct inode *inode)
{
	struct ipc_namespace *ns;

	spin_lock(&mq_lock);
	ns = get_ipc_ns((struct ipc_namespace *)inode->i_sb->s_fs_info);
	spin_unlock(&mq_lock);
	return ns;
}

// ---- messages by priority ----

static int msg_insert(struct msg_msg *msg, struct mqueue_inode_info *info)
{
	// Queue lock held. Lower priorities lie to the left; if the priority is not found, p ends at
	// the empty link where its new node goes.
	struct rb_node **p = &info->msg_tree.rb_node, *parent = NULL;
	struct posix_msg_tree_node *leaf;

	while (*p) {
		parent = *p;
		leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
		if (likely(leaf->priority == msg->m_type))
			goto insert_msg;
		else if (msg->m_type < leaf->priority)
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	// A new priority takes the spare node first. The fallback has to be GFP_ATOMIC because a
	// spinlock is held; if it fails, nothing in the tree or the counters has changed yet.
	if (info->node_cache) {
		leaf = info->node_cache;
		info->node_cache = NULL;
	} else {
		leaf = (struct posix_msg_tree_node *)kmalloc(sizeof(*leaf), GFP_ATOMIC);
		if (!leaf)
			return -ENOMEM;
	}
	INIT_LIST_HEAD(&leaf->msg_list);
	leaf->priority = (int)msg->m_type;
	rb_link_node(&leaf->rb_node, parent, p);
	rb_insert_color(&leaf->rb_node, &info->msg_tree);
insert_msg:
	info->attr.mq_curmsgs++;
	info->qsize += msg->m_ts;
	list_add_tail(&msg->m_list, &leaf->msg_list);
	return 0;
}

// Takes an empty node out of the tree and keeps it as the spare if that place is free, else frees
// it.
static void drop_leaf(struct mqueue_inode_info *info, struct posix_msg_tree_node *leaf)
{
	rb_erase(&leaf->rb_node, &info->msg_tree);
	if (info->node_cache)
		kfree(leaf);
	else
		info->node_cache = leaf;
}

// The oldest message of the highest priority.
static struct msg_msg *msg_get(struct mqueue_inode_info *info)
{
	struct rb_node *parent;
	struct posix_msg_tree_node *leaf;
	struct msg_msg *msg;

try_again:
	// The rightmost node has the highest priority: of messages at 5, 5 and 9 the 9 goes first,
	// then the earlier 5.
	parent = rb_last(&info->msg_tree);
	if (!parent) {
		if (info->attr.mq_curmsgs) {
			printk_once(KERN_WARNING "Inconsistency in POSIX message queue, no tree element, but supposedly messages should exist!\n");
			info->attr.mq_curmsgs = 0;
		}
		return NULL;
	}
	leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
	if (unlikely(list_empty(&leaf->msg_list))) {
		printk_once(KERN_WARNING "Inconsistency in POSIX message queue, empty leaf node but we haven't implemented lazy leaf delete!\n");
		drop_leaf(info, leaf);
		goto try_again;
	}
	msg = list_first_entry(&leaf->msg_list, struct msg_msg, m_list);
	list_del(&msg->m_list);
	// No empty node may stay behind, since rb_last would find it before lower priorities that
	// still hold messages.
	if (list_empty(&leaf->msg_list))
		drop_leaf(info, leaf);
	info->attr.mq_curmsgs--;
	info->qsize -= msg->m_ts;
	return msg;
}

// ---- inodes and the file system ----

static unsigned long mq_charge(struct mq_attr *attr)
{
	// The worst case for a queue: a header per message, a node per possible priority and the full
	// message space. For 40000 messages of 100 bytes that is 40000 headers, 32768 nodes and
	// 4000000 bytes. Creation and eviction both compute it from limits that stay fixed for the
	// queue's life, so the two amounts agree.
	unsigned long mq_treesize = attr->mq_maxmsg * sizeof(struct msg_msg) +
				    min_t(unsigned int, attr->mq_maxmsg, MQ_PRIO_MAX) *
					    sizeof(struct posix_msg_tree_node);

	return mq_treesize + (unsigned long)attr->mq_maxmsg * attr->mq_msgsize;
}

static struct inode *mqueue_get_inode(struct super_block *sb, struct ipc_namespace *ipc_ns,
				      umode_t mode, struct mq_attr *attr)
{
	struct user_struct *u = current_user();
	struct inode *inode = new_inode(sb);
	int ret = -ENOMEM;

	if (!inode)
		goto err;
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_mtime = inode->i_ctime = inode->i_atime = current_fs_time(sb);

	if (S_ISREG(mode)) {
		struct mqueue_inode_info *info = MQUEUE_I(inode);
		unsigned long mq_bytes;

		inode->i_fop = &mqueue_file_operations;
		inode->i_size = FILENT_SIZE;
		// The slab constructor prepares vfs_inode alone, and a recycled object can still carry an
		// earlier queue's values, so every queue field is set here, before anything can fail.
		spin_lock_init(&info->lock);
		init_waitqueue_head(&info->wait_q);
		INIT_LIST_HEAD(&info->e_wait_q[0].list);
		INIT_LIST_HEAD(&info->e_wait_q[1].list);
		info->notify_owner = NULL;
		info->notify_user_ns = NULL;
		info->qsize = 0;
		info->user = NULL;
		info->msg_tree = RB_ROOT;
		info->node_cache = NULL;
		memset(&info->attr, 0, sizeof(info->attr));
		memset(&info->notify, 0, sizeof(info->notify));
		info->attr.mq_maxmsg = min(ipc_ns->mq_msg_max, ipc_ns->mq_msg_default);
		info->attr.mq_msgsize = min(ipc_ns->mq_msgsize_max, ipc_ns->mq_msgsize_default);
		if (attr) {
			info->attr.mq_maxmsg = attr->mq_maxmsg;
			info->attr.mq_msgsize = attr->mq_msgsize;
		}
		mq_bytes = mq_charge(&info->attr);

		spin_lock(&mq_lock);
		// The first test catches a sum that wraps round. Test and addition share one mq_lock
		// section, or two concurrent creations could both pass on the same old total.
		if (u->mq_bytes + mq_bytes < u->mq_bytes ||
		    u->mq_bytes + mq_bytes > rlimit(RLIMIT_MSGQUEUE)) {
			spin_unlock(&mq_lock);
			ret = -EMFILE;
			goto out_inode;
		}
		u->mq_bytes += mq_bytes;
		spin_unlock(&mq_lock);
		// Set only once the charge is made. On the out_inode path user is still NULL, so the
		// eviction that iput starts gives nothing back.
		info->user = get_uid(u);
	} else if (S_ISDIR(mode)) {
		inc_nlink(inode);
		inode->i_size = 2 * DIRENT_SIZE;
		inode->i_op = &mqueue_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
	}
	return inode;

out_inode:
	iput(inode);
err:
	return (struct inode *)ERR_PTR(ret);
}

static int mqueue_fill_super(struct super_block *sb, void *data, int)
{
	struct ipc_namespace *ns = (struct ipc_namespace *)data;
	struct inode *inode;

	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = MQUEUE_MAGIC;
	sb->s_op = &mqueue_super_ops;
	sb->s_time_gran = 1;

	inode = mqueue_get_inode(sb, ns, S_IFDIR | S_ISVTX | S_IRWXUGO, NULL);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	return 0;
}

// sget reuses the super block whose s_fs_info is this namespace. After mq_clear_sbinfo the field
// is NULL, and the super block no longer matches.
static int mqueue_test_super(struct super_block *sb, void *data)
{
	return sb->s_fs_info == data;
}

static int mqueue_set_super(struct super_block *sb, void *data)
{
	int err = set_anon_super(sb, NULL);

	if (!err)
		sb->s_fs_info = data;
	return err;
}

// One super block per namespace: an internal mount names it, a user mount takes the caller's.
static struct dentry *mqueue_mount(struct file_system_type *fs_type, int flags, const char *,
				   void *data)
{
	struct ipc_namespace *ns;
	struct super_block *sb;
	int err;

	if (flags & MS_KERNMOUNT) {
		ns = (struct ipc_namespace *)data;
	} else {
		ns = current->nsproxy->ipc_ns;
		if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
			return (struct dentry *)ERR_PTR(-EPERM);
	}
	sb = sget(fs_type, mqueue_test_super, mqueue_set_super, flags, ns);
	if (IS_ERR(sb))
		return (struct dentry *)ERR_CAST(sb);
	if (!sb->s_root) {
		err = mqueue_fill_super(sb, ns, flags & MS_SILENT ? 1 : 0);
		if (err) {
			deactivate_locked_super(sb);
			return (struct dentry *)ERR_PTR(err);
		}
		sb->s_flags |= MS_ACTIVE;
	}
	return dget(sb->s_root);
}

static struct inode *mqueue_alloc_inode(struct super_block *)
{
	struct mqueue_inode_info *ei =
		(struct mqueue_inode_info *)kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL);

	return ei ? &ei->vfs_inode : NULL;
}

static void mqueue_i_callback(struct rcu_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);

	kmem_cache_free(mqueue_inode_cachep, MQUEUE_I(inode));
}

static void mqueue_destroy_inode(struct inode *inode)
{
	// The memory is freed only after an RCU grace period, as lookups under RCU may still be
	// reading the inode.
	call_rcu(&inode->i_rcu, mqueue_i_callback);
}

// Last stage of a queue, when neither a name nor a descriptor holds it any more. It also runs for
// an inode that mqueue_get_inode gave up, whose queue fields must therefore be valid already.
static void mqueue_evict_inode(struct inode *inode)
{
	struct mqueue_inode_info *info;
	struct user_struct *user;
	struct ipc_namespace *ipc_ns;
	struct msg_msg *msg;

	clear_inode(inode);
	if (S_ISDIR(inode->i_mode))
		return;
	ipc_ns = get_ns_from_inode(inode);
	info = MQUEUE_I(inode);
	spin_lock(&info->lock);
	while ((msg = msg_get(info)) != NULL)
		free_msg(msg);
	kfree(info->node_cache);
	info->node_cache = NULL;
	spin_unlock(&info->lock);

	user = info->user;
	// Charge and queue count go together: where no charge was made, mqueue_create takes the count
	// back itself.
	if (user) {
		unsigned long mq_bytes = mq_charge(&info->attr);

		spin_lock(&mq_lock);
		user->mq_bytes -= mq_bytes;
		// The namespace may be gone already: then its queue count went with it.
		if (ipc_ns)
			ipc_ns->mq_queues_count--;
		spin_unlock(&mq_lock);
		free_uid(user);
	}
	if (ipc_ns)
		put_ipc_ns(ipc_ns);
}

// Reached through vfs_create. d_fsdata carries the attributes from do_create; NULL there selects
// the namespace's defaults.
static int mqueue_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	struct inode *inode;
	struct mq_attr *attr = (struct mq_attr *)dentry->d_fsdata;
	struct ipc_namespace *ipc_ns;
	int error;

	spin_lock(&mq_lock);
	ipc_ns = (struct ipc_namespace *)dir->i_sb->s_fs_info;
	if (!ipc_ns) {
		error = -EACCES;
		goto out_unlock;
	}
	// CAP_SYS_RESOURCE may exceed the limit. The slot is counted before the inode exists, because
	// mqueue_get_inode may sleep and takes mq_lock itself; if it fails, the slot is given back
	// below.
	if (ipc_ns->mq_queues_count >= ipc_ns->mq_queues_max && !capable(CAP_SYS_RESOURCE)) {
		error = -ENOSPC;
		goto out_unlock;
	}
	ipc_ns->mq_queues_count++;
	spin_unlock(&mq_lock);

	inode = mqueue_get_inode(dir->i_sb, ipc_ns, mode, attr);
	if (IS_ERR(inode)) {
		error = (int)PTR_ERR(inode);
		spin_lock(&mq_lock);
		ipc_ns->mq_queues_count--;
		goto out_unlock;
	}
	dir->i_size += DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = dir->i_atime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	// The queue exists until it is unlinked.
	dget(dentry);
	return 0;

out_unlock:
	spin_unlock(&mq_lock);
	return error;
}

// The dput matches the dget in mqueue_create. Open descriptors hold the inode, so the queue goes
// on working for them, and its charge and count are returned only after the last one is closed.
static int mqueue_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	dir->i_ctime = dir->i_mtime = dir->i_atime = current_fs_time(dir->i_sb);
	dir->i_size -= DIRENT_SIZE;
	drop_nlink(inode);
	dput(dentry);
	return 0;
}

// ---- the queue file ----

static void set_times(struct inode *inode, bool modified)
{
	inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	if (modified)
		inode->i_mtime = inode->i_atime;
}

// Shows the queue's state as a line of text and takes no message. The line is built anew on each
// call and *off picks the part: with 60 characters, offset 50 and count 100 give 10 bytes, and
// offset 60 gives end of file.
static ssize_t mqueue_read_file(struct file *filp, char __user *u_data, size_t count, loff_t *off)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
	char buffer[FILENT_SIZE];
	size_t len;

	spin_lock(&info->lock);
	snprintf(buffer, sizeof(buffer), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n",
		 info->qsize, info->notify_owner ? info->notify.sigev_notify : 0,
		 (info->notify_owner && info->notify.sigev_notify == SIGEV_SIGNAL) ?
			 info->notify.sigev_signo : 0,
		 pid_vnr(info->notify_owner));
	spin_unlock(&info->lock);
	buffer[sizeof(buffer) - 1] = '\0';
	len = strlen(buffer);
	if (*off < 0 || (size_t)*off >= len)
		return 0;
	if (count > len - (size_t)*off)
		count = len - (size_t)*off;
	if (copy_to_user(u_data, buffer + *off, count))
		return -EFAULT;
	*off += count;
	if (count)
		set_times(file_inode(filp), false);
	return (ssize_t)count;
}

static void remove_notification(struct mqueue_inode_info *info)
{
	put_pid(info->notify_owner);
	if (info->notify_user_ns)
		put_user_ns(info->notify_user_ns);
	info->notify_owner = NULL;
	info->notify_user_ns = NULL;
}

// flush runs on each close of a descriptor, so a process loses its registration by closing one
// descriptor of the queue, even if another stays open.
static int mqueue_flush_file(struct file *filp, void *)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));

	spin_lock(&info->lock);
	if (task_tgid(current) == info->notify_owner)
		remove_notification(info);
	spin_unlock(&info->lock);
	return 0;
}

static unsigned int mqueue_poll_file(struct file *filp, struct poll_table_struct *poll_tab)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
	unsigned int retval = 0;

	// Registering on wait_q before the counts are read means that a change after the check still
	// wakes the poller.
	poll_wait(filp, &info->wait_q, poll_tab);
	spin_lock(&info->lock);
	if (info->attr.mq_curmsgs)
		retval = POLLIN | POLLRDNORM;
	if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
		retval |= POLLOUT | POLLWRNORM;
	spin_unlock(&info->lock);
	return retval;
}

// ---- sleeping and hand-off ----

// Keeps the list ordered by static priority; the waiter served first is the last one.
static void wq_add(struct mqueue_inode_info *info, int sr, struct ext_wait_queue *ewp)
{
	// A lower static_prio is a higher priority. The entry goes in front of the first one with an
	// equal or lower value: adding 120 to the list 130, 120 gives 130, new 120, old 120. The old
	// 120 stays last and is served first, so equals are served in order of arrival.
	struct ext_wait_queue *walk;

	ewp->task = current;
	list_for_each_entry(walk, &info->e_wait_q[sr].list, list) {
		if (walk->task->static_prio <= current->static_prio) {
			list_add_tail(&ewp->list, &walk->list);
			return;
		}
	}
	list_add_tail(&ewp->list, &info->e_wait_q[sr].list);
}

// Queue locked on entry, unlocked on return. 0 when the hand-off happened.
static int wq_sleep(struct mqueue_inode_info *info, int sr, const struct timespec *abs_timeout,
		    struct ext_wait_queue *ewp)
{
	int retval;

	wq_add(info, sr, ewp);
	for (;;) {
		// Set before the lock is dropped: a wakeup that arrives between unlock and schedule then
		// makes schedule return instead of being lost.
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&info->lock);
		if (abs_timeout) {
			// The deadline is wall-clock time but the timer runs on the monotonic clock, so each
			// round converts it anew: deadline 100 s, wall clock 97 s and monotonic clock 500 s
			// give an expiry at 503 s. A deadline already past expires at once.
			ktime_t left = ktime_sub(timespec_to_ktime(*abs_timeout), ktime_get_real());
			ktime_t expires = ktime_add(ktime_get(), left > 0 ? left : 0);

			schedule_hrtimeout(&expires, HRTIMER_MODE_ABS);
		} else {
			schedule();
		}
		// READY lasts only for the waker's last few accesses, hence the spin. Returning earlier
		// would take the stack record away while the waker uses it.
		while (ewp->state == STATE_READY)
			cpu_relax();
		if (ewp->state == STATE_DONE) {
			retval = 0;
			goto out;
		}
		// A waker may have finished since the test above. Hand-offs run under this lock, so the
		// state is now NONE or DONE, and DONE must win over a signal or timeout: a receiver would
		// otherwise lose its message, and a sender would free one that is already queued.
		spin_lock(&info->lock);
		if (ewp->state == STATE_DONE) {
			retval = 0;
			goto out_unlock;
		}
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (abs_timeout &&
		    ktime_compare(ktime_get_real(), timespec_to_ktime(*abs_timeout)) >= 0) {
			retval = -ETIMEDOUT;
			break;
		}
	}
	// Only a sleeper that gives up takes itself off the list; after a hand-off the waker has done
	// it.
	list_del(&ewp->list);
out_unlock:
	spin_unlock(&info->lock);
out:
	return retval;
}

static struct ext_wait_queue *wq_get_first_waiter(struct mqueue_inode_info *info, int sr)
{
	struct list_head *ptr = info->e_wait_q[sr].list.prev;

	if (ptr == &info->e_wait_q[sr].list)
		return NULL;
	return list_entry(ptr, struct ext_wait_queue, list);
}

// Queue lock held, just after a message went into the tree. A count of 1 means the queue was empty
// before, the one change that notifies. A hand-off to a sleeping receiver does not come here, so
// that receiver has precedence over the registered process.
static void __do_notify(struct mqueue_inode_info *info)
{
	if (info->notify_owner && info->attr.mq_curmsgs == 1) {
		struct siginfo sig_i;

		switch (info->notify.sigev_notify) {
		case SIGEV_NONE:
			break;
		case SIGEV_SIGNAL:
			memset(&sig_i, 0, sizeof(sig_i));
			sig_i.si_signo = info->notify.sigev_signo;
			sig_i.si_errno = 0;
			sig_i.si_code = SI_MESGQ;
			sig_i._sifields._rt._sigval = info->notify.sigev_value;
			rcu_read_lock();
			// The sender's ids are given as the registered process sees them: the pid in the
			// owner's pid namespace, the uid in the user namespace saved at registration.
			sig_i._sifields._rt._pid =
				task_tgid_nr_ns(current, info->notify_owner->numbers[info->notify_owner->level].ns);
			sig_i._sifields._rt._uid =
				from_kuid_munged(info->notify_user_ns, current_uid());
			rcu_read_unlock();
			kill_pid_info(info->notify.sigev_signo, &sig_i, info->notify_owner);
			break;
		}
		// A registration serves once, SIGEV_NONE included; the process has to register again for
		// the next arrival.
		remove_notification(info);
	}
	wake_up(&info->wait_q);
}

static inline void pipelined_send(struct mqueue_inode_info *, struct msg_msg *message,
				  struct ext_wait_queue *receiver)
{
	// Queue lock held. The message skips the tree, so mq_curmsgs and qsize stay as they are.
	receiver->msg = message;
	list_del(&receiver->list);
	receiver->state = STATE_READY;
	wake_up_process(receiver->task);
	// Keeps the earlier writes to the record ahead of DONE: a receiver that sees DONE must also
	// see msg.
	smp_wmb();
	receiver->state = STATE_DONE;
}

// A receiver made room: the first sleeping sender's message goes in.
static inline void pipelined_receive(struct mqueue_inode_info *info)
{
	// Queue lock held, after msg_get took a message. With no sender asleep the free slot is
	// announced to pollers; otherwise the sender's message fills it and the queue is full again.
	struct ext_wait_queue *sender = wq_get_first_waiter(info, SEND);

	if (!sender) {
		wake_up_interruptible(&info->wait_q);
		return;
	}
	if (msg_insert(sender->msg, info))
		return;
	list_del(&sender->list);
	sender->state = STATE_READY;
	wake_up_process(sender->task);
	smp_wmb();
	sender->state = STATE_DONE;
}

// ---- system calls ----

static int mq_attr_ok(struct ipc_namespace *ipc_ns, struct mq_attr *attr)
{
	int mq_treesize;
	unsigned long total_size;

	// Zero is refused too; the division below relies on a nonzero mq_maxmsg.
	if (attr->mq_maxmsg <= 0 || attr->mq_msgsize <= 0)
		return -EINVAL;
	if (capable(CAP_SYS_RESOURCE)) {
		if (attr->mq_maxmsg > HARD_MSGMAX || attr->mq_msgsize > HARD_MSGSIZEMAX)
			return -EINVAL;
	} else {
		if ((unsigned long)attr->mq_maxmsg > ipc_ns->mq_msg_max ||
		    (unsigned long)attr->mq_msgsize > ipc_ns->mq_msgsize_max)
			return -EINVAL;
	}
	// Both limits are tunables: the product and the charge must not wrap.
	if ((unsigned long)attr->mq_msgsize > ULONG_MAX / (unsigned long)attr->mq_maxmsg)
		return -EOVERFLOW;
	// The header and node terms of mq_charge; a change there has to be made here too.
	mq_treesize = (int)(attr->mq_maxmsg * sizeof(struct msg_msg) +
			    min_t(unsigned int, attr->mq_maxmsg, MQ_PRIO_MAX) *
				    sizeof(struct posix_msg_tree_node));
	total_size = (unsigned long)attr->mq_maxmsg * (unsigned long)attr->mq_msgsize;
	if (total_size + mq_treesize < total_size)
		return -EOVERFLOW;
	return 0;
}

// mq_open holds the directory lock and has found the name unused. oflag is not checked against
// mode: a creator may open the queue for writing even if mode grants nobody write access.
static struct file *do_create(struct ipc_namespace *ipc_ns, struct inode *dir, struct path *path,
			      int oflag, umode_t mode, struct mq_attr *attr)
{
	const struct cred *cred = current_cred();
	int ret;

	if (attr) {
		ret = mq_attr_ok(ipc_ns, attr);
		if (ret)
			return (struct file *)ERR_PTR(ret);
		// The attributes reach mqueue_create through the new entry.
		path->dentry->d_fsdata = attr;
	} else {
		// The defaults are only checked here; with no attributes passed on, mqueue_get_inode
		// derives the same values itself.
		struct mq_attr def_attr;

		def_attr.mq_maxmsg = min(ipc_ns->mq_msg_max, ipc_ns->mq_msg_default);
		def_attr.mq_msgsize = min(ipc_ns->mq_msgsize_max, ipc_ns->mq_msgsize_default);
		ret = mq_attr_ok(ipc_ns, &def_attr);
		if (ret)
			return (struct file *)ERR_PTR(ret);
	}
	mode &= ~current_umask();
	ret = vfs_create(dir, path->dentry, (umode_t)((mode & 07777) | S_IFREG), true);
	// attr lies on mq_open's stack, so the entry, which can outlive the call, must not keep the
	// pointer.
	path->dentry->d_fsdata = NULL;
	if (ret)
		return (struct file *)ERR_PTR(ret);
	return dentry_open(path, oflag, cred);
}

static struct file *do_open(struct path *path, int oflag)
{
	// Indexed by access mode: 0 reads, 1 writes, 2 does both. The value 3 has no element, so it is
	// refused before the lookup.
	static const int oflag2acc[O_ACCMODE] = { MAY_READ, MAY_WRITE, MAY_WRITE | MAY_READ };
	int acc;

	if ((oflag & O_ACCMODE) == (O_RDWR | O_WRONLY))
		return (struct file *)ERR_PTR(-EINVAL);
	acc = oflag2acc[oflag & O_ACCMODE];
	if (inode_permission(d_inode(path->dentry), acc))
		return (struct file *)ERR_PTR(-EACCES);
	return dentry_open(path, oflag, current_cred());
}

SYSCALL_DEFINE4(mq_open, const char __user *, u_name, int, oflag, umode_t, mode,
		struct mq_attr __user *, u_attr)
{
	struct ipc_namespace *ipc_ns = current->nsproxy->ipc_ns;
	struct vfsmount *mnt = ipc_ns->mq_mnt;
	struct dentry *root = mnt->mnt_root;
	struct mq_attr attr;
	struct filename *name;
	struct path path;
	struct file *filp;
	int fd, error = 0, ro;

	if (u_attr && copy_from_user(&attr, u_attr, sizeof(attr)))
		return -EFAULT;
	audit_mq_open(oflag, mode, u_attr ? &attr : NULL);
	name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	// Reserved first, so that running out of descriptors cannot leave a newly created queue
	// behind.
	fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		goto out_putname;

	// A mount that refuses writing matters only if a queue has to be created, so the result is
	// kept and opening goes on. It also decides whether mnt_drop_write is due.
	ro = mnt_want_write(mnt);
	// Held from the lookup to the end of creation, so two callers with O_CREAT and O_EXCL cannot
	// both find the name free.
	inode_lock(d_inode(root));
	path.dentry = lookup_one_len(name->name, root, (int)strlen(name->name));
	if (IS_ERR(path.dentry)) {
		error = (int)PTR_ERR(path.dentry);
		goto out_putfd;
	}
	path.mnt = mntget(mnt);

	if (oflag & O_CREAT) {
		if (d_really_is_positive(path.dentry)) {
			if (oflag & O_EXCL) {
				error = -EEXIST;
				goto out;
			}
			filp = do_open(&path, oflag);
		} else {
			if (ro) {
				error = ro;
				goto out;
			}
			filp = do_create(ipc_ns, d_inode(root), &path, oflag, mode,
					 u_attr ? &attr : NULL);
		}
	} else {
		if (d_really_is_negative(path.dentry)) {
			error = -ENOENT;
			goto out;
		}
		filp = do_open(&path, oflag);
	}

	if (!IS_ERR(filp))
		fd_install(fd, filp);
	else
		error = (int)PTR_ERR(filp);
out:
	path_put(&path);
out_putfd:
	// error is zero exactly when the file was installed; a descriptor that was merely reserved
	// goes back.
	if (error) {
		put_unused_fd(fd);
		fd = error;
	}
	inode_unlock(d_inode(root));
	if (!ro)
		mnt_drop_write(mnt);
out_putname:
	putname(name);
	return fd;
}

SYSCALL_DEFINE1(mq_unlink, const char __user *, u_name)
{
	struct ipc_namespace *ipc_ns = current->nsproxy->ipc_ns;
	struct vfsmount *mnt = ipc_ns->mq_mnt;
	struct filename *name;
	struct dentry *dentry;
	struct inode *inode = NULL;
	int err;

	name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	err = mnt_want_write(mnt);
	if (err)
		goto out_name;
	inode_lock(d_inode(mnt->mnt_root));
	dentry = lookup_one_len(name->name, mnt->mnt_root, (int)strlen(name->name));
	if (IS_ERR(dentry)) {
		err = (int)PTR_ERR(dentry);
		goto out_unlock;
	}
	inode = d_inode(dentry);
	if (!inode) {
		err = -ENOENT;
	} else {
		// Keeps the inode past dput and the unlock. The iput below may be the last one, and
		// eviction then frees the messages without holding up the directory.
		ihold(inode);
		err = vfs_unlink(d_inode(dentry->d_parent), dentry, NULL);
	}
	dput(dentry);
out_unlock:
	inode_unlock(d_inode(mnt->mnt_root));
	if (inode)
		iput(inode);
	mnt_drop_write(mnt);
out_name:
	putname(name);
	return err;
}

static int prepare_timeout(const struct timespec __user *u_abs_timeout, struct timespec *ts)
{
	if (copy_from_user(ts, u_abs_timeout, sizeof(*ts)))
		return -EFAULT;
	// A time already past is valid: it matters only to a call that has to sleep, which then times
	// out.
	if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;
	return 0;
}

// The queue of a descriptor: open, a queue file, and open in the given mode.
static struct mqueue_inode_info *mq_file_info(struct fd f, fmode_t need)
{
	if (!f.file)
		return (struct mqueue_inode_info *)ERR_PTR(-EBADF);
	if (f.file->f_op != &mqueue_file_operations)
		return (struct mqueue_inode_info *)ERR_PTR(-EBADF);
	if (need && !(f.file->f_mode & need))
		return (struct mqueue_inode_info *)ERR_PTR(-EBADF);
	return MQUEUE_I(file_inode(f.file));
}

// Delivers at once if a receiver sleeps or there is room, else fails with -EAGAIN or sleeps.
// msg_ptr becomes NULL once the message has a new owner; what it still holds at out_free is freed.
SYSCALL_DEFINE5(mq_timedsend, int, mqdes, const char __user *, u_msg_ptr, size_t, msg_len,
		unsigned int, msg_prio, const struct timespec __user *, u_abs_timeout)
{
	struct fd f;
	struct mqueue_inode_info *info;
	struct ext_wait_queue wait;
	struct ext_wait_queue *receiver;
	struct msg_msg *msg_ptr;
	struct posix_msg_tree_node *new_leaf = NULL;
	struct timespec ts, *timeout = NULL;
	int ret = 0;

	if (u_abs_timeout) {
		ret = prepare_timeout(u_abs_timeout, &ts);
		if (ret)
			return ret;
		timeout = &ts;
	}
	audit_mq_sendrecv(mqdes, msg_len, msg_prio, timeout);
	if (unlikely(msg_prio >= (unsigned long)MQ_PRIO_MAX))
		return -EINVAL;

	f = fdget(mqdes);
	info = mq_file_info(f, FM_WRITE);
	if (IS_ERR(info)) {
		ret = (int)PTR_ERR(info);
		goto out_fput;
	}
	// The length is unsigned: a "negative" one is simply too long.
	if (unlikely(msg_len > (size_t)info->attr.mq_msgsize)) {
		ret = -EMSGSIZE;
		goto out_fput;
	}
	msg_ptr = load_msg(u_msg_ptr, msg_len);
	if (IS_ERR(msg_ptr)) {
		ret = (int)PTR_ERR(msg_ptr);
		goto out_fput;
	}
	msg_ptr->m_ts = msg_len;
	msg_ptr->m_type = msg_prio;

	// Allocated here because GFP_KERNEL may sleep. The unlocked look is only a hint: the test is
	// repeated under the lock and a superfluous node freed. Failure is no error, as msg_insert can
	// still allocate.
	if (!info->node_cache)
		new_leaf = (struct posix_msg_tree_node *)kmalloc(sizeof(*new_leaf), GFP_KERNEL);

	spin_lock(&info->lock);
	if (!info->node_cache && new_leaf) {
		INIT_LIST_HEAD(&new_leaf->msg_list);
		info->node_cache = new_leaf;
		new_leaf = NULL;
	} else {
		kfree(new_leaf);
	}

	if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
		if (f.file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
		} else {
			wait.task = current;
			wait.msg = msg_ptr;
			wait.state = STATE_NONE;
			// wq_sleep has already released the lock, hence the jump past out_unlock.
			ret = wq_sleep(info, SEND, timeout, &wait);
			// The message belongs to the queue after a hand-off.
			if (!ret)
				msg_ptr = NULL;
			goto out_free;
		}
	} else {
		// Receivers go to sleep only on an empty queue, so the direct hand-off does not pass over
		// an older message.
		receiver = wq_get_first_waiter(info, RECV);
		if (receiver) {
			pipelined_send(info, msg_ptr, receiver);
		} else {
			ret = msg_insert(msg_ptr, info);
			if (ret)
				goto out_unlock;
			__do_notify(info);
		}
		set_times(file_inode(f.file), true);
		msg_ptr = NULL;
	}
out_unlock:
	spin_unlock(&info->lock);
out_free:
	if (msg_ptr)
		free_msg(msg_ptr);
out_fput:
	fdput(f);
	return ret;
}

SYSCALL_DEFINE5(mq_timedreceive, int, mqdes, char __user *, u_msg_ptr, size_t, msg_len,
		unsigned int __user *, u_msg_prio, const struct timespec __user *, u_abs_timeout)
{
	ssize_t ret;
	struct msg_msg *msg_ptr;
	struct fd f;
	struct mqueue_inode_info *info;
	struct ext_wait_queue wait;
	struct posix_msg_tree_node *new_leaf = NULL;
	struct timespec ts, *timeout = NULL;

	if (u_abs_timeout) {
		int res = prepare_timeout(u_abs_timeout, &ts);

		if (res)
			return res;
		timeout = &ts;
	}
	audit_mq_sendrecv(mqdes, msg_len, 0, timeout);
	f = fdget(mqdes);
	info = mq_file_info(f, FM_READ);
	if (IS_ERR(info)) {
		ret = PTR_ERR(info);
		goto out_fput;
	}
	// Measured against the queue's limit, not the next message: with a limit of 8192 a buffer of
	// 100 is refused even if only 5 bytes are waiting.
	if (unlikely(msg_len < (size_t)info->attr.mq_msgsize)) {
		ret = -EMSGSIZE;
		goto out_fput;
	}
	// Wanted here too, because pipelined_receive may have to file a sender's message under a new
	// priority.
	if (!info->node_cache)
		new_leaf = (struct posix_msg_tree_node *)kmalloc(sizeof(*new_leaf), GFP_KERNEL);

	spin_lock(&info->lock);
	if (!info->node_cache && new_leaf) {
		INIT_LIST_HEAD(&new_leaf->msg_list);
		info->node_cache = new_leaf;
	} else {
		kfree(new_leaf);
	}

	if (info->attr.mq_curmsgs == 0) {
		if (f.file->f_flags & O_NONBLOCK) {
			spin_unlock(&info->lock);
			ret = -EAGAIN;
		} else {
			wait.task = current;
			wait.state = STATE_NONE;
			// Returns with the lock released. wait.msg has a value only if the result is 0, the
			// one case that uses msg_ptr.
			ret = wq_sleep(info, RECV, timeout, &wait);
			msg_ptr = wait.msg;
		}
	} else {
		msg_ptr = msg_get(info);
		set_times(file_inode(f.file), true);
		// After msg_get, when a slot is free, and before the unlock, so that no newcomer can take
		// the slot from a sender that has waited.
		pipelined_receive(info);
		spin_unlock(&info->lock);
		ret = 0;
	}
	if (ret == 0) {
		// The message belongs to this call now, so copying needs no lock. If a copy fails, the
		// message is freed all the same and -EFAULT returned.
		ret = (ssize_t)msg_ptr->m_ts;
		if ((u_msg_prio && put_user((unsigned int)msg_ptr->m_type, u_msg_prio)) ||
		    store_msg(u_msg_ptr, msg_ptr, msg_ptr->m_ts))
			ret = -EFAULT;
		free_msg(msg_ptr);
	}
out_fput:
	fdput(f);
	return ret;
}

// Registers the calling process for one notification, or with a null pointer cancels its
// registration. A queue has one registration at a time: a second attempt, even by the owner, gets
// -EBUSY.
SYSCALL_DEFINE2(mq_notify, int, mqdes, const struct sigevent __user *, u_notification)
{
	struct mqueue_inode_info *info;
	struct sigevent notification;
	struct fd f;
	int ret = 0;

	if (u_notification) {
		if (copy_from_user(&notification, u_notification, sizeof(notification)))
			return -EFAULT;
		if (unlikely(notification.sigev_notify != SIGEV_NONE &&
			     notification.sigev_notify != SIGEV_SIGNAL &&
			     notification.sigev_notify != SIGEV_THREAD))
			return -EINVAL;
		if (notification.sigev_notify == SIGEV_SIGNAL &&
		    !valid_signal(notification.sigev_signo))
			return -EINVAL;
		// Thread notification goes through a netlink socket, and there are none here: the
		// descriptor cannot be one.
		if (notification.sigev_notify == SIGEV_THREAD) {
			struct fd nf = fdget(notification.sigev_signo);

			if (!nf.file)
				return -EBADF;
			fdput(nf);
			return -ENOTSOCK;
		}
	}
	audit_mq_notify(mqdes, u_notification ? &notification : NULL);

	f = fdget(mqdes);
	info = mq_file_info(f, 0);
	if (IS_ERR(info)) {
		ret = (int)PTR_ERR(info);
		goto out;
	}

	spin_lock(&info->lock);
	if (!u_notification) {
		if (info->notify_owner == task_tgid(current)) {
			remove_notification(info);
			set_times(file_inode(f.file), false);
		}
	} else if (info->notify_owner) {
		ret = -EBUSY;
	} else {
		switch (notification.sigev_notify) {
		case SIGEV_NONE:
			info->notify.sigev_notify = SIGEV_NONE;
			break;
		case SIGEV_SIGNAL:
			info->notify.sigev_signo = notification.sigev_signo;
			info->notify.sigev_value = notification.sigev_value;
			info->notify.sigev_notify = SIGEV_SIGNAL;
			break;
		}
		// The thread group is registered, not the thread, so another thread of the process can
		// cancel. remove_notification drops both references.
		info->notify_owner = get_pid(task_tgid(current));
		info->notify_user_ns = get_user_ns(current_user_ns());
		set_times(file_inode(f.file), false);
	}
	spin_unlock(&info->lock);
out:
	fdput(f);
	return ret;
}

SYSCALL_DEFINE3(mq_getsetattr, int, mqdes, const struct mq_attr __user *, u_mqstat,
		struct mq_attr __user *, u_omqstat)
{
	struct mq_attr mqstat, omqstat;
	struct mqueue_inode_info *info;
	struct fd f;
	int ret = 0;

	if (u_mqstat) {
		if (copy_from_user(&mqstat, u_mqstat, sizeof(mqstat)))
			return -EFAULT;
		if (mqstat.mq_flags & ~O_NONBLOCK)
			return -EINVAL;
	}
	f = fdget(mqdes);
	info = mq_file_info(f, 0);
	if (IS_ERR(info)) {
		ret = (int)PTR_ERR(info);
		goto out;
	}

	spin_lock(&info->lock);
	// Copied before the change, so the caller gets the old flag. The flag belongs to the open file
	// and not to the queue, so two separate opens of one queue may differ in it.
	omqstat = info->attr;
	omqstat.mq_flags = f.file->f_flags & O_NONBLOCK;
	if (u_mqstat) {
		audit_mq_getsetattr(mqdes, &mqstat);
		spin_lock(&f.file->f_lock);
		if (mqstat.mq_flags & O_NONBLOCK)
			f.file->f_flags |= O_NONBLOCK;
		else
			f.file->f_flags &= ~O_NONBLOCK;
		spin_unlock(&f.file->f_lock);
		set_times(file_inode(f.file), false);
	}
	spin_unlock(&info->lock);
	if (u_omqstat && copy_to_user(u_omqstat, &omqstat, sizeof(omqstat)))
		ret = -EFAULT;
out:
	fdput(f);
	return ret;
}



// ---- namespaces ----

int mq_init_ns(struct ipc_namespace *ns)
{
	ns->mq_queues_count = 0;
	ns->mq_queues_max = DFLT_QUEUESMAX;
	ns->mq_msg_max = DFLT_MSGMAX;
	ns->mq_msgsize_max = DFLT_MSGSIZEMAX;
	ns->mq_msg_default = DFLT_MSG;
	ns->mq_msgsize_default = DFLT_MSGSIZE;
	// ns travels as the mount data, which mqueue_mount reads for a kernel mount. On failure mq_mnt
	// is reset, so no error pointer stays in the namespace.
	ns->mq_mnt = kern_mount_data(&mqueue_fs_type, ns);
	if (IS_ERR(ns->mq_mnt)) {
		int err = (int)PTR_ERR(ns->mq_mnt);

		ns->mq_mnt = NULL;
		return err;
	}
	return 0;
}

// From here on mqueue_create fails with -EACCES and eviction leaves the namespace's count alone.
// It takes no lock itself, while those two read the field under mq_lock.
void mq_clear_sbinfo(struct ipc_namespace *ns)
{
	ns->mq_mnt->mnt_sb->s_fs_info = NULL;
}

void mq_put_mnt(struct ipc_namespace *ns)
{
	kern_unmount(ns->mq_mnt);
}

// ---- tunables under /proc/sys/fs/mqueue ----

static int msg_max_limit_min = MIN_MSGMAX;
static int msg_max_limit_max = HARD_MSGMAX;
static int msg_maxsize_limit_min = MIN_MSGSIZEMAX;
static int msg_maxsize_limit_max = HARD_MSGSIZEMAX;

// The proc_ipc handlers shift these init_ipc_ns addresses to the caller's namespace. A new limit
// affects queues created later; an existing queue keeps the limits stored in its inode.
static struct ctl_table mq_sysctls[] = {
	{ .procname = "queues_max", .data = &init_ipc_ns.mq_queues_max, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec },
	{ .procname = "msg_max", .data = &init_ipc_ns.mq_msg_max, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &msg_max_limit_min,
	  .extra2 = &msg_max_limit_max },
	{ .procname = "msgsize_max", .data = &init_ipc_ns.mq_msgsize_max, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax,
	  .extra1 = &msg_maxsize_limit_min, .extra2 = &msg_maxsize_limit_max },
	{ .procname = "msg_default", .data = &init_ipc_ns.mq_msg_default, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &msg_max_limit_min,
	  .extra2 = &msg_max_limit_max },
	{ .procname = "msgsize_default", .data = &init_ipc_ns.mq_msgsize_default,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax,
	  .extra1 = &msg_maxsize_limit_min, .extra2 = &msg_maxsize_limit_max },
	{},
};

// Slab constructor: it runs when an object's memory is first set up, not at each allocation, so
// per-queue state is left to mqueue_get_inode.
static void init_once(void *foo)
{
	struct mqueue_inode_info *p = (struct mqueue_inode_info *)foo;

	inode_init_once(&p->vfs_inode);
}

static int __init init_mqueue_fs(void)
{
	int error;

	mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache",
						sizeof(struct mqueue_inode_info), 0,
						SLAB_HWCACHE_ALIGN, init_once);
	if (!mqueue_inode_cachep)
		return -ENOMEM;
	register_sysctl("fs/mqueue", mq_sysctls);
	error = register_filesystem(&mqueue_fs_type);
	if (error)
		goto out_cache;
	// Mounts at once and takes the root inode from mqueue_inode_cachep, so the cache has to exist
	// by now.
	error = mq_init_ns(&init_ipc_ns);
	if (error)
		goto out_filesystem;
	return 0;

out_filesystem:
	unregister_filesystem(&mqueue_fs_type);
out_cache:
	kmem_cache_destroy(mqueue_inode_cachep);
	return error;
}
device_initcall(init_mqueue_fs);
