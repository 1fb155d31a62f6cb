// The /proc/sys tree: registered ctl_table entries kept in directories of red-black trees, and
// the file system that shows them and routes reads and writes to the entries' handlers.
//
// sysctl_lock guards every tree and every header's used/count/nreg; it is a spinlock, never held
// across an allocation, a handler or a wait (each of those drops it and re-checks). A caller
// inside a table holds a "use"; unregistration waits until the last use ends, so no handler runs
// after its table was unregistered. Headers are freed a grace period after their last count,
// because dentry comparison reads them without the lock.
#include "internal.h"
#include <norvo/sysctl.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/completion.h>
#include <norvo/poll.h>
#include <norvo/cred.h>
#include <norvo/nsproxy.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/stat.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <norvo/panic.h>
#include <norvo/init.h>
#include <norvo/fs.h>
#include <norvo/errno.h>

// A header joins a flat table to a parallel array of tree nodes; a directory is itself a header,
// with a one-entry table, plus the tree of its children. __register_sysctl_table walks a path,
// makes directories through get_subdir and hangs the header in the last one with insert_header;
// drop_sysctl_table undoes this upwards as nreg counts reach zero. On the file side an inode
// stores its header and entry, and the operations pin the header with grab_header before they use
// the entry and let go with sysctl_head_finish. Directories of the default set also show what the
// sets found through ns_roots hold.
static DEFINE_SPINLOCK(sysctl_lock);

extern "C" {
extern const struct dentry_operations proc_sys_dentry_operations;
extern const struct file_operations proc_sys_file_operations;
extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_dir_file_operations;
extern const struct inode_operations proc_sys_dir_operations;
}

// A directory whose own entry's child is this table is permanently empty (a mount point).
struct ctl_table sysctl_mount_point[] = { {} };

// The default set's root and the roots prepared by setup_sysctl_set share this one array, so a
// write to its entry is seen by all of them.
static struct ctl_table root_table[] = {
	{ .procname = "", .mode = S_IFDIR | S_IRUGO | S_IXUGO },
	{},
};

// Statically set up, so that tables can be registered before /proc/sys exists.
static struct ctl_table_root sysctl_table_root = {
	.default_set = {
		.is_seen = NULL,
		.dir = {
			.header = {
				.ctl_table = root_table,
				.used = 0,
				.count = 1,
				.nreg = 1,
				.rcu = {},
				.unregistering = NULL,
				.ctl_table_arg = root_table,
				.root = &sysctl_table_root,
				.set = &sysctl_table_root.default_set,
				.parent = NULL,
				.node = NULL,
			},
			.root = RB_ROOT,
		},
	},
	.lookup = NULL,
	.permissions = NULL,
};

static void init_header(struct ctl_table_header *head, struct ctl_table_root *root,
			struct ctl_table_set *set, struct ctl_node *node, struct ctl_table *table);

// The mark sits in the directory's own entry, so the test compares a pointer and does not look at
// the tree.
static bool is_empty_dir(struct ctl_table_header *head)
{
	return head->ctl_table[0].child == sysctl_mount_point;
}

static void set_empty_dir(struct ctl_dir *dir)
{
	dir->header.ctl_table[0].child = sysctl_mount_point;
}

static void clear_empty_dir(struct ctl_dir *dir)
{
	dir->header.ctl_table[0].child = NULL;
}

// Orders by bytes first and by length second, so a name sorts before its own extensions: "net"
// against "netfilter" has three equal bytes, and 3 - 9 = -6 puts "net" first. Lengths are passed
// in because a name looked up need not end in a NUL.
static int namecmp(const char *name1, int len1, const char *name2, int len2)
{
	int cmp = memcmp(name1, name2, (size_t)(len1 < len2 ? len1 : len2));

	if (cmp == 0)
		cmp = len1 - len2;
	return cmp;
}

// ---- the trees (sysctl_lock held) ---------------------------------------------------------------

static struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir,
				    const char *name, int namelen)
{
	struct rb_node *node = dir->root.rb_node;

	while (node) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
		struct ctl_table_header *head = ctl_node->header;
		// node[] and ctl_table[] run in parallel, so the node's index in its header's array is
		// also the index of its entry.
		struct ctl_table *entry = &head->ctl_table[ctl_node - head->node];
		const char *procname = entry->procname;
		int cmp = namecmp(name, namelen, procname, (int)strlen(procname));

		if (cmp < 0) {
			node = node->rb_left;
		} else if (cmp > 0) {
			node = node->rb_right;
		} else {
			*phead = head;
			return entry;
		}
	}
	// *phead is left unwritten on a miss, so callers may read it only after a non-NULL result.
	return NULL;
}

// The recursion reaches the parent first, so the path comes out from the root down.
static void sysctl_print_dir(struct ctl_dir *dir)
{
	if (dir->header.parent)
		sysctl_print_dir(dir->header.parent);
	pr_cont("%s/", dir->header.ctl_table[0].procname);
}

// Links one entry into the tree of head->parent, which must be set already. A name that is already
// there gives -EEXIST and leaves the tree unchanged, so the caller undoes only the earlier
// entries.
static int insert_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
	// The entry's index picks its node, the reverse of the step in find_entry.
	struct rb_node *node = &head->node[entry - head->ctl_table].node;
	struct rb_node **p = &head->parent->root.rb_node;
	struct rb_node *parent = NULL;
	const char *name = entry->procname;
	int namelen = (int)strlen(name);

	while (*p) {
		struct ctl_node *parent_node;
		struct ctl_table_header *parent_head;
		struct ctl_table *parent_entry;
		int cmp;

		parent = *p;
		parent_node = rb_entry(parent, struct ctl_node, node);
		parent_head = parent_node->header;
		parent_entry = &parent_head->ctl_table[parent_node - parent_head->node];
		cmp = namecmp(name, namelen, parent_entry->procname,
			      (int)strlen(parent_entry->procname));
		if (cmp < 0) {
			p = &(*p)->rb_left;
		} else if (cmp > 0) {
			p = &(*p)->rb_right;
		} else {
			pr_err("sysctl duplicate entry: ");
			sysctl_print_dir(head->parent);
			pr_cont("/%s\n", entry->procname);
			return -EEXIST;
		}
	}
	// p still points at the empty link where the search ended, which is the only place that keeps
	// the names in order.
	rb_link_node(node, parent, p);
	rb_insert_color(node, &head->parent->root);
	return 0;
}

static void erase_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
	struct rb_node *node = &head->node[entry - head->ctl_table].node;

	rb_erase(node, &head->parent->root);
}

// The header must be fully inserted: erasing a node that was never linked would damage the tree.
// insert_header therefore undoes a partial insertion with a loop of its own.
static void erase_header(struct ctl_table_header *head)
{
	for (struct ctl_table *entry = head->ctl_table; entry->procname; entry++)
		erase_entry(head, entry);
}

// Puts all entries of a header into dir, or none, with sysctl_lock held throughout so that no
// lookup sees a partial table. On success the header keeps an nreg on dir, which holds the
// directory for as long as the header is registered.
static int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
{
	struct ctl_table *entry;
	int err;

	// A directory marked as a mount point takes no further entries.
	if (is_empty_dir(&dir->header))
		return -EROFS;
	// Marking works only on a directory without children, since the mark promises that it is
	// empty.
	if (header->ctl_table == sysctl_mount_point) {
		if (!RB_EMPTY_ROOT(&dir->root))
			return -EINVAL;
		set_empty_dir(dir);
	}
	dir->header.nreg++;
	// insert_entry finds the tree through header->parent, so this comes before the loop.
	header->parent = dir;
	for (entry = header->ctl_table; entry->procname; entry++) {
		err = insert_entry(header, entry);
		if (err)
			goto fail;
	}
	return 0;
fail:
	// entry stands at the one that failed. If index 2 failed, the loop erases 1 and then 0 and
	// stops, and never touches the unlinked node 2.
	while (entry-- > header->ctl_table)
		erase_entry(header, entry);
	if (header->ctl_table == sysctl_mount_point)
		clear_empty_dir(dir);
	// A NULL parent tells start_unregistering and drop_sysctl_table that the header is in no tree
	// and holds nothing on a directory.
	header->parent = NULL;
	dir->header.nreg--;
	return err;
}

// ---- uses and references ------------------------------------------------------------------------

static bool use_table(struct ctl_table_header *p)
{
	// Once unregistering is set no new use can begin, so used can only fall and the wait in
	// start_unregistering comes to an end.
	if (unlikely(p->unregistering))
		return false;
	p->used++;
	return true;
}

static void unuse_table(struct ctl_table_header *p)
{
	// Only the last user to leave wakes the unregistering thread, and only if one is waiting; a
	// non-NULL marker is never met here, as it is set only when used is zero.
	if (!--p->used)
		if (unlikely(p->unregistering))
			complete(p->unregistering);
}

static void free_head(struct rcu_head *rcu)
{
	kfree(container_of(rcu, struct ctl_table_header, rcu));
}

// sysctl_lock held.
static void __sysctl_head_put(struct ctl_table_header *head)
{
	// count covers the registration and the inodes that point at the header; it is separate from
	// used, which covers only operations in progress.
	if (!--head->count)
		call_rcu(&head->rcu, free_head);
}

// For callers that do not hold sysctl_lock; __sysctl_head_put expects it held.
void sysctl_head_put(struct ctl_table_header *head)
{
	spin_lock(&sysctl_lock);
	__sysctl_head_put(head);
	spin_unlock(&sysctl_lock);
}

// Waits for the users to leave; sysctl_lock held, dropped around the wait.
static void start_unregistering(struct ctl_table_header *p)
{
	// Sleeps only if somebody is inside. The caller must expect that the lock was released
	// meanwhile and that the trees may have changed.
	if (unlikely(p->used)) {
		struct completion wait;

		init_completion(&wait);
		// Set before the lock is dropped, so a newcomer is refused from this moment. The
		// completion may live on the stack because this function does not return before it is
		// signalled.
		p->unregistering = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
		spin_lock(&sysctl_lock);
	} else {
		// Anything non-NULL: nobody is inside, nobody may enter.
		p->unregistering = (struct completion *)ERR_PTR(-EINVAL);
	}
	// A directory made by a walk that lost its race was never inserted.
	if (p->parent)
		erase_header(p);
}

// Turns a pointer that is already kept alive by a count into a use. The result is the same header,
// or -ENOENT as an error pointer once unregistration has begun.
static struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
	BUG_ON(!head);
	spin_lock(&sysctl_lock);
	if (!use_table(head))
		head = (struct ctl_table_header *)ERR_PTR(-ENOENT);
	spin_unlock(&sysctl_lock);
	return head;
}

// Accepts NULL, but not an error pointer, so callers test the result of a grab before they get
// here.
static void sysctl_head_finish(struct ctl_table_header *head)
{
	if (!head)
		return;
	spin_lock(&sysctl_lock);
	unuse_table(head);
	spin_unlock(&sysctl_lock);
}

static struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir,
				      const char *name, int namelen)
{
	struct ctl_table_header *head;
	struct ctl_table *entry;

	spin_lock(&sysctl_lock);
	entry = find_entry(&head, dir, name, namelen);
	// Finding the entry and taking the use happen under one hold of the lock; between two holds
	// the header could be unregistered and freed. An entry whose header is on its way out counts
	// as missing.
	if (entry && use_table(head))
		*phead = head;
	else
		entry = NULL;
	spin_unlock(&sysctl_lock);
	return entry;
}

// Walks on in name order past entries whose headers are being unregistered. The one returned
// carries a use that the caller must end.
static struct ctl_node *first_usable_entry(struct rb_node *node)
{
	for (; node; node = rb_next(node)) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);

		if (use_table(ctl_node->header))
			return ctl_node;
	}
	return NULL;
}

static void first_entry(struct ctl_dir *dir, struct ctl_table_header **phead,
			struct ctl_table **pentry)
{
	struct ctl_table_header *head = NULL;
	struct ctl_table *entry = NULL;
	struct ctl_node *ctl_node;

	spin_lock(&sysctl_lock);
	ctl_node = first_usable_entry(rb_first(&dir->root));
	spin_unlock(&sysctl_lock);
	if (ctl_node) {
		// Reading the node after the unlock is sound because the use taken above keeps its header
		// from being erased and freed.
		head = ctl_node->header;
		entry = &head->ctl_table[ctl_node - head->node];
	}
	*phead = head;
	*pentry = entry;
}

// Moves a listing one entry on and hands the use over from the old header to the new one. At the
// end both results are NULL and no use is left.
static void next_entry(struct ctl_table_header **phead, struct ctl_table **pentry)
{
	struct ctl_table_header *head = *phead;
	struct ctl_table *entry = *pentry;
	struct ctl_node *ctl_node = &head->node[entry - head->ctl_table];

	spin_lock(&sysctl_lock);
	// The old node stays linked while it has a use, since erasing waits for the last one. Ending
	// the use and stepping with rb_next therefore share one hold of the lock; with an unlock
	// between them the node could be gone.
	unuse_table(head);
	ctl_node = first_usable_entry(rb_next(&ctl_node->node));
	spin_unlock(&sysctl_lock);
	head = NULL;
	if (ctl_node) {
		head = ctl_node->header;
		entry = &head->ctl_table[ctl_node - head->node];
	}
	*phead = head;
	*pentry = entry;
}

// ---- access -------------------------------------------------------------------------------------

// Root gets the owner bits, group 0 the group bits, everybody else the other bits.
static int test_perm(int mode, int op)
{
	if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
		mode >>= 6;
	else if (in_egroup_p(GLOBAL_ROOT_GID))
		mode >>= 3;
	// With mode 0644 and MAY_WRITE (2), root is left with 6 in the low bits, and 2 & ~6 is 0, so
	// access is granted. For others the low bits are 4, and 2 & ~4 is 2, so it is refused. Other
	// bits in op are masked out.
	if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	return -EACCES;
}

static int sysctl_perm(struct ctl_table_header *head, struct ctl_table *table, int op)
{
	struct ctl_table_root *root = head->root;
	int mode;

	// A root may compute the mode for the caller; otherwise the entry's own mode counts.
	if (root->permissions)
		mode = root->permissions(head, table);
	else
		mode = table->mode;
	return test_perm(mode, op);
}

// Pins the header behind an inode for the length of one operation; each successful call needs a
// sysctl_head_finish.
static struct ctl_table_header *grab_header(struct inode *inode)
{
	struct ctl_table_header *head = PROC_I(inode)->sysctl;

	// An inode without a header stands for the top directory, so it gets the root of the default
	// set.
	if (!head)
		head = &sysctl_table_root.default_set.dir.header;
	return sysctl_head_grab(head);
}

// ---- inodes -------------------------------------------------------------------------------------

static struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
					 struct ctl_table *table)
{
	struct inode *inode;
	struct proc_inode *ei;

	inode = new_inode(sb);
	if (!inode)
		return NULL;
	inode->i_ino = get_next_ino();
	spin_lock(&sysctl_lock);
	// This count lets the inode outlive the registration: the header's memory stays valid for
	// checks of unregistering, though the entry may no longer be used. The caller holds a use, so
	// the header cannot vanish before the count is taken.
	head->count++;
	spin_unlock(&sysctl_lock);
	ei = PROC_I(inode);
	ei->sysctl = head;
	ei->sysctl_entry = table;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	inode->i_mode = table->mode;
	// The entry's mode alone decides between file and directory. Entries made by new_dir carry
	// S_IFDIR, while registered files carry permission bits only and get S_IFREG here.
	if (!S_ISDIR(table->mode)) {
		inode->i_mode |= S_IFREG;
		inode->i_op = &proc_sys_inode_operations;
		inode->i_fop = &proc_sys_file_operations;
	} else {
		inode->i_mode |= S_IFDIR;
		inode->i_op = &proc_sys_dir_operations;
		inode->i_fop = &proc_sys_dir_file_operations;
	}
	return inode;
}

// ---- sets that follow the caller's namespaces --------------------------------------------------

// Roots whose set depends on the caller's namespaces (the network sysctls): a directory of the
// default set also shows what the caller's set of such a root holds at the same path.
#define MAX_NS_ROOTS 2
// Filled from the front by register_sysctl_root and never shortened, so a reader that has seen
// nr_ns_roots may use the slots below it without a lock.
static struct ctl_table_root *ns_roots[MAX_NS_ROOTS];
static int nr_ns_roots;

static struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, int namelen);

// The directory at the same path as `dir` (of the default set) in `set`. sysctl_lock held.
static struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir)
{
	struct ctl_dir *parent;
	const char *procname;

	// A directory without a parent is the top of its set, where the recursion ends. For net/ipv4
	// it climbs to the top, then looks up "net" and "ipv4" in the other set on the way back.
	if (!dir->header.parent)
		return &set->dir;
	parent = xlate_dir(set, dir->header.parent);
	if (IS_ERR(parent))
		return parent;
	procname = dir->header.ctl_table[0].procname;
	// Only searches: a path that the other set does not hold comes back as an error pointer and no
	// directory is made.
	return find_subdir(parent, procname, (int)strlen(procname));
}

// The caller's counterpart of a default-set directory in root `i`, with a use held, or NULL.
static struct ctl_table_header *grab_ns_dir(int i, struct ctl_dir *dir)
{
	struct ctl_table_root *root = ns_roots[i];
	struct ctl_table_set *set;
	struct ctl_dir *d;

	// Only default-set directories are translated. Without this test a directory that already
	// belongs to a namespace's set would be looked up a second time.
	if (dir->header.set != &sysctl_table_root.default_set || !root->lookup)
		return NULL;
	set = root->lookup(root, current->nsproxy);
	if (!set)
		return NULL;
	spin_lock(&sysctl_lock);
	d = xlate_dir(set, dir);
	// The use is taken before the unlock, as the directory found could otherwise be unregistered
	// at once.
	if (IS_ERR(d) || !use_table(&d->header))
		d = NULL;
	spin_unlock(&sysctl_lock);
	return d ? &d->header : NULL;
}

// Resolves a name in the directory's own tree first and in the caller's namespace sets only after
// a miss, so the default set wins when both hold a name. Success is a NULL return with the dentry
// filled in; a name found nowhere gives -ENOENT.
static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct ctl_table_header *head = grab_header(dir);
	struct ctl_table_header *h = NULL;
	const struct qstr *name = &dentry->d_name;
	struct ctl_table *p;
	struct inode *inode;
	struct dentry *err = (struct dentry *)ERR_PTR(-ENOENT);
	struct ctl_dir *ctl_dir;

	if (IS_ERR(head))
		return (struct dentry *)ERR_CAST(head);
	// The header of a directory inode is the one embedded in its ctl_dir, so container_of leads to
	// the tree.
	ctl_dir = container_of(head, struct ctl_dir, header);
	p = lookup_entry(&h, ctl_dir, (const char *)name->name, (int)name->len);
	for (int i = 0; !p && i < READ_ONCE(nr_ns_roots); i++) {
		struct ctl_table_header *nh = grab_ns_dir(i, ctl_dir);

		if (!nh)
			continue;
		p = lookup_entry(&h, container_of(nh, struct ctl_dir, header),
				 (const char *)name->name, (int)name->len);
		// h has a use of its own by now if something was found, so the directory it came from can
		// be let go.
		sysctl_head_finish(nh);
	}
	if (!p)
		goto out;
	err = (struct dentry *)ERR_PTR(-ENOMEM);
	inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
	if (!inode)
		goto out;
	err = NULL;
	// The operations go in before d_add makes the dentry findable, so that proc_sys_compare
	// already guards it against callers from other namespaces.
	d_set_d_op(dentry, &proc_sys_dentry_operations);
	d_add(dentry, inode);
out:
	if (h)
		sysctl_head_finish(h);
	sysctl_head_finish(head);
	return err;
}

// Shared path of read and write. The header's use is held across the handler, which may sleep, and
// unregistration waits for it to end.
static ssize_t proc_sys_call_handler(struct file *filp, void __user *buf, size_t count,
				     loff_t *ppos, int write)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = grab_header(inode);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	ssize_t error;
	size_t res;

	if (IS_ERR(head))
		return PTR_ERR(head);
	error = -EPERM;
	// Checked at each read and write and not just at open, so a descriptor passed to another
	// process is judged by the credentials of whoever uses it.
	if (sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ))
		goto out;
	error = -EINVAL;
	if (!table->proc_handler)
		goto out;
	res = count;
	// The handler gets the requested size in res and leaves the size it handled there. Its 0 means
	// success and is replaced by that size: a 100-byte read that yields 5 bytes returns 5.
	error = table->proc_handler(table, write, buf, &res, ppos);
	if (!error)
		error = (ssize_t)res;
out:
	sysctl_head_finish(head);
	return error;
}

static ssize_t proc_sys_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	return proc_sys_call_handler(filp, (void __user *)buf, count, ppos, 0);
}

static ssize_t proc_sys_write(struct file *filp, const char __user *buf, size_t count,
			      loff_t *ppos)
{
	return proc_sys_call_handler(filp, (void __user *)buf, count, ppos, 1);
}

static int proc_sys_open(struct inode *inode, struct file *filp)
{
	struct ctl_table_header *head = grab_header(inode);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	// Remembers the event count as of now, so that poll reports only changes made after the open.
	if (table->poll)
		filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
	sysctl_head_finish(head);
	return 0;
}

static unsigned int proc_sys_poll(struct file *filp, poll_table *wait)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = grab_header(inode);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	// Without a change the file is readable and writable at once, so a waiter that wants changes
	// has to ask for POLLPRI or rely on POLLERR.
	unsigned int ret = (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
	unsigned long event;

	if (IS_ERR(head))
		return POLLERR | POLLHUP;
	if (!table->proc_handler || !table->poll)
		goto out;
	event = (unsigned long)filp->private_data;
	// Queued before the counter is compared: a notification that falls between the two steps
	// either shows in the counter or wakes the waiter.
	poll_wait(filp, &table->poll->wait, wait);
	if (event != (unsigned long)atomic_read(&table->poll->event)) {
		// Saving the new count makes a change show once per open file. A file opened at 3 and
		// polled at 4 reports the change and stores 4; the next poll finds them equal.
		filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
		ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
	}
out:
	sysctl_head_finish(head);
	return ret;
}

void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	// The counter moves before the wake-up, so a woken poller already finds the new value.
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

// Emits one entry of a listing, with its inode number and type taken from the dentry, which is
// made here if it is not cached. The caller must hold a use on head, since the name emitted is the
// table's own string. False ends the listing: either memory ran out or the reader's buffer is
// full.
static bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx,
				struct ctl_table_header *head, struct ctl_table *table)
{
	struct dentry *child, *dir = file->f_path.dentry;
	struct inode *inode;
	struct qstr qname;
	u64 ino = 0;
	unsigned int type = DT_UNKNOWN;

	qname.name = (const unsigned char *)table->procname;
	qname.len = (u32)strlen(table->procname);
	qname.hash = full_name_hash(qname.name, qname.len);
	child = d_lookup(dir, &qname);
	if (!child) {
		child = d_alloc(dir, &qname);
		if (!child)
			return false;
		inode = proc_sys_make_inode(dir->d_sb, head, table);
		if (!inode) {
			dput(child);
			return false;
		}
		d_set_d_op(child, &proc_sys_dentry_operations);
		d_add(child, inode);
	}
	inode = child->d_inode;
	ino = inode->i_ino;
	// The file type bits shifted down give the directory entry type: 0040000 >> 12 is 4, a
	// directory, and 0100000 >> 12 is 8, a regular file.
	type = inode->i_mode >> 12;
	// ino and type were copied first, as the inode may go away with this reference.
	dput(child);
	return proc_emit(ctx, (const char *)qname.name, (int)qname.len, ino, type);
}

// Whether `dir` itself holds an entry called `name`.
static bool in_dir(struct ctl_dir *dir, const char *name)
{
	struct ctl_table_header *h;
	bool found;

	spin_lock(&sysctl_lock);
	found = find_entry(&h, dir, name, (int)strlen(name)) != NULL;
	spin_unlock(&sysctl_lock);
	return found;
}

// Lists the dots, then the directory's own entries, then those of the caller's namespace sets,
// with one running position across all of them. A listing that was cut short starts again from the
// top and counts its way back to ctx->pos.
static int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
	struct ctl_table_header *head = grab_header(file_inode(file));
	struct ctl_table_header *h = NULL;
	struct ctl_table *entry;
	struct ctl_dir *ctl_dir;
	unsigned long pos;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	ctl_dir = container_of(head, struct ctl_dir, header);
	if (!proc_emit_dots(file, ctx))
		goto out;
	pos = 2;
	for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
		// The dots are positions 0 and 1. When resuming at ctx->pos 4, the entries at 2 and 3 are
		// passed over and the next is emitted, after which ctx->pos becomes 5.
		if (pos++ < (unsigned long)ctx->pos)
			continue;
		if (!proc_sys_fill_cache(file, ctx, h, entry)) {
			// Leaving the loop skips next_entry, which would have ended this use. h keeps its
			// value from here on only as a sign that the listing stopped early.
			sysctl_head_finish(h);
			break;
		}
		ctx->pos = (loff_t)pos;
	}
	if (h)
		goto out;
	for (int i = 0; i < READ_ONCE(nr_ns_roots); i++) {
		struct ctl_table_header *nh = grab_ns_dir(i, ctl_dir);

		if (!nh)
			continue;
		for (first_entry(container_of(nh, struct ctl_dir, header), &h, &entry); h;
		     next_entry(&h, &entry)) {
			// A directory both sets hold (the root's "net") is listed once, from the first.
			if (in_dir(ctl_dir, entry->procname))
				continue;
			if (pos++ < (unsigned long)ctx->pos)
				continue;
			if (!proc_sys_fill_cache(file, ctx, h, entry)) {
				sysctl_head_finish(h);
				break;
			}
			ctx->pos = (loff_t)pos;
		}
		// Ends the use on the namespace directory itself; the entries inside had uses of their
		// own.
		sysctl_head_finish(nh);
		if (h)
			break;
	}
out:
	sysctl_head_finish(head);
	return 0;
}

static int proc_sys_permission(struct inode *inode, int mask)
{
	struct ctl_table_header *head;
	struct ctl_table *table;
	int error;

	// Files are never executable.
	if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
		return -EACCES;
	head = grab_header(inode);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	table = PROC_I(inode)->sysctl_entry;
	// An inode without an entry is the top directory: it may be read and searched, never written.
	if (!table)
		error = mask & MAY_WRITE ? -EACCES : 0;
	else
		error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);
	sysctl_head_finish(head);
	return error;
}

static int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	int error;

	// Mode and owner come from the table, so changes to them are refused for everybody; other
	// attributes, such as times, go through the usual checks.
	if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	error = inode_change_ok(inode, attr);
	if (error)
		return error;
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

static int proc_sys_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	struct ctl_table_header *head = grab_header(inode);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	generic_fillattr(inode, stat);
	// Permission bits are taken from the table at each call, so a mode changed after the inode was
	// made still shows; the file type stays the inode's.
	if (table)
		stat->mode = (umode_t)((stat->mode & S_IFMT) | table->mode);
	sysctl_head_finish(head);
	return 0;
}

const struct file_operations proc_sys_file_operations = {
	.llseek = default_llseek,
	.read = proc_sys_read,
	.write = proc_sys_write,
	.poll = proc_sys_poll,
	.open = proc_sys_open,
};

const struct file_operations proc_sys_dir_file_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_sys_readdir,
};

const struct inode_operations proc_sys_inode_operations = {
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

const struct inode_operations proc_sys_dir_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

// ---- dentries -----------------------------------------------------------------------------------

static int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
	// Asks the path walk to come back in its reference-taking mode.
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	// Zero makes the dcache discard the name, so a later registration of the same name is looked
	// up afresh.
	return !PROC_I(dentry->d_inode)->sysctl->unregistering;
}

static int proc_sys_delete(const struct dentry *dentry)
{
	// Nonzero drops the dentry with its last reference instead of keeping it cached, which also
	// lets go of an inode that holds a count on a dead header.
	return !!PROC_I(dentry->d_inode)->sysctl->unregistering;
}

static int sysctl_is_seen(struct ctl_table_header *p)
{
	struct ctl_table_set *set = p->set;
	int res;

	spin_lock(&sysctl_lock);
	// A header being unregistered is seen by nobody; a set without an is_seen hook is seen by
	// everybody.
	if (p->unregistering)
		res = 0;
	else if (!set->is_seen)
		res = 1;
	else
		res = set->is_seen(set);
	spin_unlock(&sysctl_lock);
	return res;
}

// A cached name of another namespace's set is never reused.
static int proc_sys_compare(const struct dentry *, const struct dentry *dentry, unsigned int len,
			    const char *str, const struct qstr *name)
{
	struct ctl_table_header *head;
	struct inode *inode;

	// This runs without a lock on the dentry, so the inode is read once and may be missing. As in
	// any d_compare, nonzero means no match.
	inode = READ_ONCE(dentry->d_inode);
	if (!inode)
		return 1;
	if (name->len != len)
		return 1;
	if (memcmp(name->name, str, len))
		return 1;
	// The name alone is not enough: two namespaces can hold the same path, and each may match only
	// the dentry whose set it can see.
	head = READ_ONCE(PROC_I(inode)->sysctl);
	return !head || !sysctl_is_seen(head);
}

const struct dentry_operations proc_sys_dentry_operations = {
	.d_revalidate = proc_sys_revalidate,
	.d_compare = proc_sys_compare,
	.d_delete = proc_sys_delete,
};

// ---- registration -------------------------------------------------------------------------------

static void init_header(struct ctl_table_header *head, struct ctl_table_root *root,
			struct ctl_table_set *set, struct ctl_node *node, struct ctl_table *table)
{
	head->ctl_table = table;
	head->ctl_table_arg = table;
	head->used = 0;
	// This count belongs to the registration and is dropped in drop_sysctl_table when nreg, which
	// also starts at 1, reaches zero.
	head->count = 1;
	head->nreg = 1;
	head->unregistering = NULL;
	head->root = root;
	head->set = set;
	head->parent = NULL;
	head->node = node;
	// Each node points back to its header, without which find_entry could not get from a tree node
	// to its entry. Set roots pass NULL, as they are not linked into a tree.
	if (node) {
		for (struct ctl_table *entry = table; entry->procname; entry++, node++)
			node->header = head;
	}
}

// Builds a directory in one allocation: the ctl_dir, one node, a two-entry table whose second
// entry stays zero as the terminator, and the name. All of it is freed with the header, and the
// directory is in no tree yet.
static struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, int namelen)
{
	struct ctl_table *table;
	struct ctl_dir *new_;
	struct ctl_node *node;
	char *new_name;

	new_ = (struct ctl_dir *)kzalloc(sizeof(*new_) + sizeof(struct ctl_node) +
						 sizeof(struct ctl_table) * 2 + (size_t)namelen + 1,
					 GFP_KERNEL);
	if (!new_)
		return NULL;
	node = (struct ctl_node *)(new_ + 1);
	table = (struct ctl_table *)(node + 1);
	new_name = (char *)(table + 2);
	// The name is copied because it is a slice of the caller's path, neither NUL-terminated nor
	// sure to last.
	memcpy(new_name, name, (size_t)namelen);
	new_name[namelen] = '\0';
	table[0].procname = new_name;
	table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
	init_header(&new_->header, set->dir.header.root, set, node, table);
	return new_;
}

static void drop_sysctl_table(struct ctl_table_header *header);

// The subdirectory `name` of dir, made when missing, with an nreg taken on it; the walk's nreg
// on dir is dropped. sysctl_lock held, dropped around the allocation.
static struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
	struct ctl_table_header *head;
	struct ctl_table *entry = find_entry(&head, dir, name, namelen);

	if (!entry)
		return (struct ctl_dir *)ERR_PTR(-ENOENT);
	// Must come before container_of: only a header made by new_dir lies inside a ctl_dir, while a
	// file's header is followed by its nodes. sysctl_check_table keeps directory modes out of
	// registered tables, so the mode is a reliable sign.
	if (!S_ISDIR(entry->mode))
		return (struct ctl_dir *)ERR_PTR(-ENOTDIR);
	return container_of(head, struct ctl_dir, header);
}

// One step of the registration walk, entered with sysctl_lock held. The walk's nreg moves from dir
// to the subdirectory, which is made if missing. On failure the nreg on dir is dropped all the
// same, so the caller has nothing left to release.
static struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
	struct ctl_table_set *set = dir->header.set;
	struct ctl_dir *subdir, *new_ = NULL;
	int err;

	subdir = find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;
	// The allocation may sleep. dir survives the gap because the walk still holds its nreg.
	spin_unlock(&sysctl_lock);
	new_ = new_dir(set, name, namelen);
	spin_lock(&sysctl_lock);
	subdir = (struct ctl_dir *)ERR_PTR(-ENOMEM);
	if (!new_)
		goto failed;
	// Another registration may have made it meanwhile.
	subdir = find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;
	err = insert_header(dir, &new_->header);
	subdir = (struct ctl_dir *)ERR_PTR(err);
	if (err)
		goto failed;
	subdir = new_;
found:
	// A new directory goes from 1 to 2 here and back to 1 when its creation's share is dropped
	// below. One that already had a single registration goes to 2 and stays there.
	subdir->header.nreg++;
failed:
	if (IS_ERR(subdir)) {
		// Printed before dir is dropped, since the message walks up from dir.
		pr_err("sysctl could not get directory: ");
		sysctl_print_dir(dir);
		pr_cont("/%*.*s %ld\n", namelen, namelen, name, PTR_ERR(subdir));
	}
	// Safe for the path just found or made, because the subdirectory's insertion holds an nreg of
	// its own on dir.
	drop_sysctl_table(&dir->header);
	// The creation's own registration: an inserted directory keeps the walk's.
	if (new_)
		drop_sysctl_table(&new_->header);
	return subdir;
}

// These library handlers work on the entry's data and maxlen, so a table without them is rejected
// at registration; a handler not in this list may do without.
static bool handler_needs_data(proc_handler *h)
{
	return h == proc_dostring || h == proc_dointvec || h == proc_dointvec_minmax ||
	       h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies ||
	       h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
	       h == proc_doulongvec_ms_jiffies_minmax;
}

static void sysctl_err(const char *path, struct ctl_table *table, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

static void sysctl_err(const char *path, struct ctl_table *table, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	// %pV expands the caller's format inside this one, so path, entry and reason form a single
	// message.
	pr_err("sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
	va_end(args);
}

// Goes on after an error so that all bad entries are reported in one go; one of them is enough to
// refuse the table.
static int sysctl_check_table(const char *path, struct ctl_table *table)
{
	int err = 0;

	for (; table->procname; table++) {
		// Only flat tables get this far; nested ones are split up earlier by
		// register_leaf_sysctl_tables.
		if (table->child)
			{
			sysctl_err(path, table, "Not a file");
			err = -EINVAL;
		}
		if (table->proc_handler && handler_needs_data(table->proc_handler)) {
			if (!table->data)
				{
			sysctl_err(path, table, "No data");
			err = -EINVAL;
		}
			if (!table->maxlen)
				{
			sysctl_err(path, table, "No maxlen");
			err = -EINVAL;
		}
		} else if (!table->proc_handler) {
			{
			sysctl_err(path, table, "No proc_handler");
			err = -EINVAL;
		}
		}
		// Only read and write bits are allowed. 0644 passes; 0755 & 0666 is 0644, which differs
		// from 0755, so it is refused, as is a mode with file type bits.
		if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode)
			{
			sysctl_err(path, table, "bogus .mode 0%o", table->mode);
			err = -EINVAL;
		}
	}
	return err;
}

// Registers one flat table under path and makes missing directories on the way. The table is not
// copied, so it must stay in place until the header is unregistered. NULL means that nothing
// stayed registered.
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 struct ctl_table *table)
{
	struct ctl_table_root *root = set->dir.header.root;
	struct ctl_table_header *header;
	const char *name, *nextname;
	struct ctl_dir *dir;
	struct ctl_table *entry;
	struct ctl_node *node;
	int nr_entries = 0;

	for (entry = table; entry->procname; entry++)
		nr_entries++;
	// Header and nodes share one allocation, with one node for each entry before the terminator.
	header = (struct ctl_table_header *)kzalloc(
		sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * (size_t)nr_entries,
		GFP_KERNEL);
	if (!header)
		return NULL;
	node = (struct ctl_node *)(header + 1);
	init_header(header, root, set, node, table);
	if (sysctl_check_table(path, table))
		goto fail;

	spin_lock(&sysctl_lock);
	dir = &set->dir;
	// The walk holds an nreg on each directory it stands in.
	dir->header.nreg++;
	spin_unlock(&sysctl_lock);

	for (name = path; name; name = nextname) {
		int namelen;

		// For "net/ipv4" the first round takes "net" with length 3 and the second "ipv4" with
		// length 4, after which nextname is NULL and the walk ends.
		nextname = strchr(name, '/');
		if (nextname) {
			namelen = (int)(nextname - name);
			nextname++;
		} else {
			namelen = (int)strlen(name);
		}
		// Doubled and trailing slashes give empty parts. append_path leaves a trailing slash, so
		// "kernel/" ends in such a part.
		if (namelen == 0)
			continue;
		spin_lock(&sysctl_lock);
		dir = get_subdir(dir, name, namelen);
		spin_unlock(&sysctl_lock);
		// get_subdir has already dropped the walk's nreg, so only the header is left to free.
		if (IS_ERR(dir))
			goto fail;
	}
	spin_lock(&sysctl_lock);
	if (insert_header(dir, header))
		goto fail_put_dir_locked;
	// The inserted header now holds its own nreg on dir, so the walk's can go without the
	// directory disappearing.
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
	return header;

fail_put_dir_locked:
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
fail:
	// Freed at once, without a grace period: no inode was ever made for this header.
	kfree(header);
	dump_stack();
	return NULL;
}

struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
	return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}

// Adds "name/" at pos and returns the new end, so appending "net" moves pos by 4. If name, slash
// and NUL might not fit in PATH_MAX it returns NULL and writes nothing.
static char *append_path(const char *path, char *pos, const char *name)
{
	size_t namelen = strlen(name);

	if ((size_t)(pos - path) + namelen + 2 >= PATH_MAX)
		return NULL;
	memcpy(pos, name, namelen);
	pos[namelen] = '/';
	pos[namelen + 1] = '\0';
	return pos + namelen + 1;
}

// Counts the flat tables that a nested one splits into: one for the files of a level, if it has
// some, plus those of its subdirectories. One file beside a directory of two files gives 2.
// Registration and unregistration both rely on this number, so the table must keep its shape in
// between.
static int count_subheaders(struct ctl_table *table)
{
	int has_files = 0, nr_subheaders = 0;

	// An empty table still takes one header, as a mount point does. NULL also counts as one, which
	// is what a leaf header without a copied table has in ctl_table_arg.
	if (!table || !table->procname)
		return 1;
	for (struct ctl_table *entry = table; entry->procname; entry++) {
		if (entry->child)
			nr_subheaders += count_subheaders(entry->child);
		else
			has_files = 1;
	}
	return nr_subheaders + has_files;
}

// Registers the files of this level and then descends. *subheader is the next free slot of the
// outer header's array and moves on with each success, so after a failure the caller knows exactly
// which headers to undo.
static int register_leaf_sysctl_tables(const char *path, char *pos,
				       struct ctl_table_header ***subheader,
				       struct ctl_table_set *set, struct ctl_table *table)
{
	struct ctl_table *ctl_table_arg = NULL, *entry, *files;
	int nr_files = 0, nr_dirs = 0, err = -ENOMEM;

	for (entry = table; entry->procname; entry++) {
		if (entry->child)
			nr_dirs++;
		else
			nr_files++;
	}
	files = table;
	// Files mixed with directories are copied into a table of their own.
	if (nr_dirs && nr_files) {
		struct ctl_table *new_;

		files = (struct ctl_table *)kcalloc((size_t)nr_files + 1, sizeof(struct ctl_table),
						    GFP_KERNEL);
		if (!files)
			goto out;
		ctl_table_arg = files;
		for (new_ = files, entry = table; entry->procname; entry++) {
			if (entry->child)
				continue;
			*new_ = *entry;
			new_++;
		}
	}
	// A level with only directories needs no header, but an empty level gets one, in step with
	// count_subheaders.
	if (nr_files || !nr_dirs) {
		struct ctl_table_header *header = __register_sysctl_table(set, path, files);

		if (!header) {
			kfree(ctl_table_arg);
			goto out;
		}
		// Remember the copy so that unregistration frees it.
		header->ctl_table_arg = ctl_table_arg;
		**subheader = header;
		(*subheader)++;
	}
	for (entry = table; entry->procname; entry++) {
		char *child_pos;

		if (!entry->child)
			continue;
		err = -ENAMETOOLONG;
		child_pos = append_path(path, pos, entry->procname);
		if (!child_pos)
			goto out;
		err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
		// Cuts the path back to this level, so the next sibling does not inherit the child's name.
		pos[0] = '\0';
		if (err)
			goto out;
	}
	err = 0;
out:
	return err;
}

struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set,
						 const struct ctl_path *path,
						 struct ctl_table *table)
{
	struct ctl_table *ctl_table_arg = table;
	int nr_subheaders = count_subheaders(table);
	struct ctl_table_header *header = NULL, **subheaders, **subheader;
	const struct ctl_path *component;
	char *new_path, *pos;

	pos = new_path = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!new_path)
		return NULL;
	pos[0] = '\0';
	for (component = path; component->procname; component++) {
		pos = append_path(new_path, pos, component->procname);
		if (!pos)
			goto out;
	}
	// A level that is nothing but one directory moves into the path: kernel holding only pty,
	// which holds two files, becomes the path "kernel/pty/" and a flat table of two.
	while (table->procname && table->child && !table[1].procname) {
		pos = append_path(new_path, pos, table->procname);
		if (!pos)
			goto out;
		table = table->child;
	}
	// After the loop above, a count of one means that the table has no directories left, because a
	// directory beside anything else would add a second header.
	if (nr_subheaders == 1) {
		header = __register_sysctl_table(set, new_path, table);
		if (header)
			header->ctl_table_arg = ctl_table_arg;
	} else {
		// This outer header is only a container for the array behind it. It never enters a tree,
		// so a plain kfree releases it.
		header = (struct ctl_table_header *)kzalloc(
			sizeof(*header) + sizeof(*subheaders) * (size_t)nr_subheaders, GFP_KERNEL);
		if (!header)
			goto out;
		subheaders = (struct ctl_table_header **)(header + 1);
		subheader = subheaders;
		// The original table is kept, not the shortened one, because unregister_sysctl_table
		// counts it again to learn the length of the array.
		header->ctl_table_arg = ctl_table_arg;
		if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table))
			goto err_register_leaves;
	}
out:
	kfree(new_path);
	return header;

err_register_leaves:
	// Only slots below subheader were filled. ctl_table_arg is read before unregistering, since
	// the header may be gone afterwards; it is the copied table or NULL.
	while (subheader > subheaders) {
		struct ctl_table_header *subh = *(--subheader);
		struct ctl_table *t = subh->ctl_table_arg;

		unregister_sysctl_table(subh);
		kfree(t);
	}
	kfree(header);
	header = NULL;
	goto out;
}

struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path,
					       struct ctl_table *table)
{
	return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}

struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	static const struct ctl_path null_path[] = { {} };

	return register_sysctl_paths(null_path, table);
}

// Drops one registration; the last one unlinks the header (after its users left) and moves on
// to the parent directory. sysctl_lock held.
static void drop_sysctl_table(struct ctl_table_header *header)
{
	struct ctl_dir *parent = header->parent;

	// Other registrations still rely on this header: for a directory, the headers inside it or a
	// walk standing in it.
	if (--header->nreg)
		return;
	start_unregistering(header);
	if (!--header->count)
		call_rcu(&header->rcu, free_head);
	// Gives back the nreg that insert_header took on the directory. Removing the last table under
	// net/ipv4 thus removes ipv4, and then net if nothing else is in it.
	if (parent)
		drop_sysctl_table(&parent->header);
}

// Takes back a whole registration and may sleep until running handlers have finished, so it must
// not be called from one of the table's own handlers. NULL is ignored.
void unregister_sysctl_table(struct ctl_table_header *header)
{
	int nr_subheaders;

	if (header == NULL)
		return;
	nr_subheaders = count_subheaders(header->ctl_table_arg);
	if (unlikely(nr_subheaders > 1)) {
		struct ctl_table_header **subheaders = (struct ctl_table_header **)(header + 1);

		// Goes backwards through the array, so that later tables leave before earlier ones.
		for (int i = nr_subheaders - 1; i >= 0; i--) {
			struct ctl_table_header *subh = subheaders[i];
			struct ctl_table *table = subh->ctl_table_arg;

			unregister_sysctl_table(subh);
			kfree(table);
		}
		kfree(header);
		return;
	}
	spin_lock(&sysctl_lock);
	drop_sysctl_table(header);
	spin_unlock(&sysctl_lock);
}

// Prepares an empty set. Its root has no parent, which ends the climb in xlate_dir and
// sysctl_print_dir, and its first nreg keeps it alive when the tables below it come and go.
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *))
{
	memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
	init_header(&set->dir.header, root, set, NULL, root_table);
}

// Frees nothing; it warns if tables are still registered in the set.
void retire_sysctl_set(struct ctl_table_set *set)
{
	WARN_ON(!RB_EMPTY_ROOT(&set->dir.root));
}

void register_sysctl_root(struct ctl_table_root *root)
{
	// There are MAX_NS_ROOTS slots, so a third root is refused with a warning and its sets stay
	// out of lookups and listings.
	if (WARN_ON(nr_ns_roots >= MAX_NS_ROOTS))
		return;
	ns_roots[nr_ns_roots] = root;
	// The slot is filled before readers may look at it.
	smp_store_release(&nr_ns_roots, nr_ns_roots + 1);
}

int __init proc_sys_init(void)
{
	struct proc_dir_entry *proc_sys_root;

	proc_sys_root = proc_mkdir("sys", NULL);
	if (!proc_sys_root)
		return -ENOMEM;
	// Replaces the entry's operations with those of this file, so lookups below "sys" go to the
	// sysctl trees and not to proc's own entries.
	proc_sys_root->proc_iops = &proc_sys_dir_operations;
	proc_sys_root->proc_fops = &proc_sys_dir_file_operations;
	proc_sys_root->nlink = 0;
	return sysctl_init();
}
