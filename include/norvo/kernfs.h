// Kernfs: the in-memory tree of named nodes behind sysfs. Owners build directories, attribute
// files and links and hang their own pointer and operations on each node; kernfs makes inodes
// and dentries from the nodes on demand. Every call into an owner holds an active reference on
// its node, and removal waits until none is left.
#pragma once

#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/rbtree.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/wait.h>
#include <norvo/idr.h>
#include <norvo/fs.h>

// Nodes form a tree: a kernfs_root points at its top node, a directory holds its children in an
// rbtree, and each node points back at its parent. A node carries one of three payloads, chosen by
// the type bits in its flags. Owners supply behaviour at two levels, kernfs_syscall_ops for the
// whole tree and kernfs_ops for a file, and each open of a file has its own kernfs_open_file to
// pass to them. The inline functions at the end are shorthands that fill in the namespace tag or
// key of the general calls.
struct file;
struct dentry;
struct iattr;
struct seq_file;
struct vm_area_struct;
struct super_block;
struct file_system_type;
struct kernfs_open_node;
struct kernfs_iattrs;

// The type takes the low four bits of kernfs_node.flags and the flags below start at 0x0010, so
// both share one field. Flags of 0x0052 mean a file that is KERNFS_ACTIVATED and
// KERNFS_HAS_SEQ_SHOW.
enum kernfs_node_type {
	KERNFS_DIR = 0x0001,
	KERNFS_FILE = 0x0002,
	KERNFS_LINK = 0x0004,
};

#define KERNFS_TYPE_MASK 0x000f
#define KERNFS_FLAG_MASK (~KERNFS_TYPE_MASK)

// New flags must stay clear of the type bits and within 16 bits, as kernfs_node.flags is an
// unsigned short.
enum kernfs_node_flag {
	KERNFS_ACTIVATED = 0x0010,
	KERNFS_NS = 0x0020,
	KERNFS_HAS_SEQ_SHOW = 0x0040,
	KERNFS_HAS_MMAP = 0x0080,
	KERNFS_LOCKDEP = 0x0100,
	KERNFS_SUICIDAL = 0x0400,
	KERNFS_SUICIDED = 0x0800,
	KERNFS_EMPTY_DIR = 0x1000,
};

// These belong in kernfs_root.flags, not in a node's: 0x0001 here has the same value as KERNFS_DIR
// there.
enum kernfs_root_flag {
	KERNFS_ROOT_CREATE_DEACTIVATED = 0x0001,
	KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002,
};

struct kernfs_elem_dir {
	unsigned long subdirs;
	struct rb_root children;
	// Only the directory payload has this pointer, so the root of a file or link has to be found
	// through its parent.
	struct kernfs_root *root;
};

struct kernfs_elem_symlink {
	struct kernfs_node *target_kn;
};

struct kernfs_elem_attr {
	const struct kernfs_ops *ops;
	struct kernfs_open_node *open;
	loff_t size;
	// The link is part of the node, so a file can be on only one such list at a time.
	struct kernfs_node *notify_next;
};

// Two counts with different jobs: count (kernfs_get, kernfs_put) keeps the node's memory, while
// active (kernfs_get_active, kernfs_put_active) covers calls into the owner. Holding count alone
// does not keep the owner's data behind priv usable, because removal waits only for active
// references.
struct kernfs_node {
	atomic_t count;
	atomic_t active;
	struct kernfs_node *parent;
	const char *name;
	struct rb_node rb;
	const void *ns;
	// Belongs to name and ns together, as kernfs_name_hash takes both; a change of either makes
	// the old value stale.
	unsigned int hash;
	// The members overlap in memory: check kernfs_type before touching one, or a link's target
	// would be read as a file's ops.
	union {
		struct kernfs_elem_dir dir;
		struct kernfs_elem_symlink symlink;
		struct kernfs_elem_attr attr;
	};
	void *priv;
	unsigned short flags;
	umode_t mode;
	unsigned int ino;
	struct kernfs_iattrs *iattr;
};

struct kernfs_syscall_ops {
	int (*remount_fs)(struct kernfs_root *root, int *flags, char *data);
	int (*show_options)(struct seq_file *sf, struct kernfs_root *root);
	int (*mkdir)(struct kernfs_node *parent, const char *name, umode_t mode);
	int (*rmdir)(struct kernfs_node *kn);
	int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
};

struct kernfs_root {
	struct kernfs_node *kn;
	unsigned int flags;
	struct ida ino_ida;
	struct kernfs_syscall_ops *syscall_ops;
	struct list_head supers;
	// One queue serves the whole tree, so a wake-up may concern another node; a waiter must check
	// its own node's active count again before going on.
	wait_queue_head_t deactivate_waitq;
};

struct kernfs_open_file {
	struct kernfs_node *kn;
	struct file *file;
	// Private to this open, unlike kn->priv, which all opens of the node share.
	void *priv;
	struct mutex mutex;
	int event;
	struct list_head list;
	char *prealloc_buf;
	size_t atomic_write_len;
	bool mmapped;
	const struct vm_operations_struct *vm_ops;
};

// A file produces its text either through the seq_* calls, which get a seq_file, or through read,
// which gets the open file and a plain buffer.
struct kernfs_ops {
	int (*seq_show)(struct seq_file *sf, void *v);
	void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	size_t atomic_write_len;
	bool prealloc;
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
};

static inline enum kernfs_node_type kernfs_type(const struct kernfs_node *kn)
{
	return (enum kernfs_node_type)(kn->flags & KERNFS_TYPE_MASK);
}

static inline bool kernfs_ns_enabled(const struct kernfs_node *kn)
{
	// The bool return type turns the masked value 0x0020 into true.
	return kn->flags & KERNFS_NS;
}

extern "C" {

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen);
void pr_cont_kernfs_name(struct kernfs_node *kn);
void pr_cont_kernfs_path(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn);
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name,
					   const void *ns);
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_active(struct kernfs_node *kn);
void kernfs_put_active(struct kernfs_node *kn);
struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry);
struct kernfs_root *kernfs_root_from_sb(struct super_block *sb);
unsigned int kernfs_name_hash(const char *name, const void *ns);

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags,
				       void *priv);
void kernfs_destroy_root(struct kernfs_root *root);
struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name,
					 umode_t mode, void *priv, const void *ns);
struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name);
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name,
					 umode_t mode, loff_t size, const struct kernfs_ops *ops,
					 void *priv, const void *ns, void *key);
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
				       struct kernfs_node *target);
void kernfs_activate(struct kernfs_node *kn);
void kernfs_remove(struct kernfs_node *kn);
// A callback already holds an active reference on its own node, so calling kernfs_remove on that
// node from inside it would wait for itself forever. Breaking the protection gives that reference
// up for a while, and each break needs its matching unbreak; kernfs_remove_self serves a node that
// removes itself.
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);
bool kernfs_remove_self(struct kernfs_node *kn);
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent,
		     const char *new_name, const void *new_ns);
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
void kernfs_notify(struct kernfs_node *kn);
void kernfs_enable_ns(struct kernfs_node *kn);

const void *kernfs_super_ns(struct super_block *sb);
struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags,
			       struct kernfs_root *root, unsigned long magic,
			       bool *new_sb_created, const void *ns);
void kernfs_kill_sb(struct super_block *sb);
struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns);
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);

void kernfs_init(void);

} // extern "C"

// Passes no tag; a child created under a namespace tag must be looked up with the _ns form and
// that same tag.
static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *kn, const char *name)
{
	return kernfs_find_and_get_ns(kn, name, NULL);
}

static inline struct kernfs_node *kernfs_create_dir(struct kernfs_node *parent, const char *name,
						    umode_t mode, void *priv)
{
	return kernfs_create_dir_ns(parent, name, mode, priv, NULL);
}

static inline struct kernfs_node *kernfs_create_file_ns(struct kernfs_node *parent,
							const char *name, umode_t mode,
							loff_t size, const struct kernfs_ops *ops,
							void *priv, const void *ns)
{
	return __kernfs_create_file(parent, name, mode, size, ops, priv, ns, NULL);
}

static inline int kernfs_remove_by_name(struct kernfs_node *parent, const char *name)
{
	return kernfs_remove_by_name_ns(parent, name, NULL);
}

static inline int kernfs_rename(struct kernfs_node *kn, struct kernfs_node *new_parent,
				const char *new_name)
{
	// Passes the node's present tag, not NULL as the other shorthands do, so a rename or move
	// keeps the node in its namespace.
	return kernfs_rename_ns(kn, new_parent, new_name, kn->ns);
}
