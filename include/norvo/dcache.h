// The directory-entry cache: names under their parents, bound to inodes or negative.
//
// dcache_lock (fs/dcache.cc) guards the tree shape: the hash chains, every d_parent, d_name,
// d_subdirs/d_child, the alias lists and d_inode changes. d_lockref guards a dentry's count and
// flags. Order: dcache_lock before any d_lock; rename_lock's writer before dcache_lock. Lock-free
// readers (__d_lookup_rcu) check what they read against d_seq.
#pragma once
#include <norvo/fs.h>
#include <norvo/lockref.h>

#define DNAME_INLINE_LEN 36

// The name hash and length, readable together.
struct qstr {
	union {
		struct {
			u32 hash;
			u32 len;
		};
		u64 hash_len;
	};
	const unsigned char *name;
};

#define QSTR_INIT(n, l) { { { 0, l } }, (const unsigned char *)n }

struct dentry {
	unsigned int d_flags;
	seqcount_t d_seq;
	struct hlist_node d_hash;
	struct dentry *d_parent;
	struct qstr d_name;
	struct inode *d_inode;
	unsigned char d_iname[DNAME_INLINE_LEN];
	struct lockref d_lockref;
	const struct dentry_operations *d_op;
	struct super_block *d_sb;
	unsigned long d_time;
	void *d_fsdata;
	struct list_head d_lru;
	struct list_head d_child;
	struct list_head d_subdirs;
	union {
		struct hlist_node d_alias;
		struct callback_head d_rcu;
	} d_u;
};

struct dentry_operations {
	int (*d_revalidate)(struct dentry *, unsigned int);
	int (*d_weak_revalidate)(struct dentry *, unsigned int);
	int (*d_hash)(const struct dentry *, struct qstr *);
	int (*d_compare)(const struct dentry *, const struct dentry *, unsigned int, const char *,
			 const struct qstr *);
	int (*d_delete)(const struct dentry *);
	void (*d_release)(struct dentry *);
	void (*d_prune)(struct dentry *);
	void (*d_iput)(struct dentry *, struct inode *);
	char *(*d_dname)(struct dentry *, char *, int);
	struct vfsmount *(*d_automount)(struct path *);
	int (*d_manage)(struct dentry *, bool);
	struct inode *(*d_select_inode)(struct dentry *, unsigned);
};

// d_flags
enum : unsigned int {
	DCACHE_OP_HASH = 0x00000001,
	DCACHE_OP_COMPARE = 0x00000002,
	DCACHE_OP_REVALIDATE = 0x00000004,
	DCACHE_OP_DELETE = 0x00000008,
	DCACHE_OP_PRUNE = 0x00000010,
	DCACHE_DISCONNECTED = 0x00000020,
	DCACHE_REFERENCED = 0x00000040,
	DCACHE_RCUACCESS = 0x00000080,
	DCACHE_CANT_MOUNT = 0x00000100,
	DCACHE_GENOCIDE = 0x00000200,
	DCACHE_SHRINK_LIST = 0x00000400,
	DCACHE_OP_WEAK_REVALIDATE = 0x00000800,
	DCACHE_NFSFS_RENAMED = 0x00001000,
	DCACHE_COOKIE = 0x00002000,
	DCACHE_FSNOTIFY_PARENT_WATCHED = 0x00004000,
	DCACHE_DENTRY_KILLED = 0x00008000,
	DCACHE_MOUNTED = 0x00010000,
	DCACHE_NEED_AUTOMOUNT = 0x00020000,
	DCACHE_MANAGE_TRANSIT = 0x00040000,
	DCACHE_LRU_LIST = 0x00080000,
	DCACHE_ENTRY_TYPE = 0x00700000,
	DCACHE_MISS_TYPE = 0x00000000,
	DCACHE_WHITEOUT_TYPE = 0x00100000,
	DCACHE_DIRECTORY_TYPE = 0x00200000,
	DCACHE_AUTODIR_TYPE = 0x00300000,
	DCACHE_REGULAR_TYPE = 0x00400000,
	DCACHE_SPECIAL_TYPE = 0x00500000,
	DCACHE_SYMLINK_TYPE = 0x00600000,
	DCACHE_FILE_TYPE = 0x00700000,
	DCACHE_MAY_FREE = 0x00800000,
	DCACHE_FALLTHRU = 0x01000000,
	DCACHE_OP_SELECT_INODE = 0x02000000,
};

struct dentry_stat_t {
	long nr_dentry;
	long nr_unused;
	long age_limit;
	long want_pages;
	long dummy[2];
};

extern "C" {
extern seqlock_t rename_lock;
extern spinlock_t dcache_lock;
extern struct dentry_stat_t dentry_stat;
void dcache_init(void);
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
struct dentry *d_make_root(struct inode *root_inode);
void d_instantiate(struct dentry *dentry, struct inode *inode);
void d_add(struct dentry *dentry, struct inode *inode);
void d_rehash(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void __d_drop(struct dentry *dentry);
void d_delete(struct dentry *dentry);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name,
			      unsigned *seqp);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_find_alias(struct inode *inode);
struct dentry *d_find_any_alias(struct inode *inode);
void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
bool d_ancestor_of(struct dentry *p1, struct dentry *p2);
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
void set_default_d_op(struct super_block *sb, const struct dentry_operations *op);
struct dentry *dget_parent(struct dentry *dentry);
void dput(struct dentry *dentry);
void dput_likely_last(struct dentry *dentry);
int d_invalidate(struct dentry *dentry);
void shrink_dcache_parent(struct dentry *parent);
void shrink_dcache_sb(struct super_block *sb);
void shrink_dcache_for_umount(struct super_block *sb);
long prune_dcache_sb(struct super_block *sb, long nr);
void d_genocide(struct dentry *root);
int have_submounts(struct dentry *parent);
void d_tmpfile(struct dentry *dentry, struct inode *inode);
unsigned int full_name_hash(const unsigned char *name, unsigned int len);

char *d_path(const struct path *path, char *buf, int buflen);
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
char *d_absolute_path(const struct path *path, char *buf, int buflen);
char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen);
char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...);
void d_set_mounted(struct dentry *dentry);
bool d_unlinked_stable(struct dentry *dentry);
long get_nr_dentry(void);
long get_nr_dentry_unused(void);
// The name is a C string: its byte at name->len is a NUL.
struct dentry *d_alloc_pseudo_instantiate(struct super_block *sb, const struct qstr *name,
					  struct inode *inode);
}

static inline struct dentry *dget(struct dentry *dentry)
{
	if (dentry && !lockref_get_fast(&dentry->d_lockref))
		lockref_get(&dentry->d_lockref);
	return dentry;
}
static inline struct dentry *dget_dlock(struct dentry *dentry)
{
	if (dentry)
		dentry->d_lockref.count++;
	return dentry;
}
static inline unsigned d_count(const struct dentry *dentry) { return dentry->d_lockref.count; }
static inline bool d_unhashed(const struct dentry *dentry) { return hlist_unhashed(&dentry->d_hash); }
static inline bool d_unlinked(const struct dentry *dentry)
{
	return d_unhashed(dentry) && dentry->d_parent != dentry;
}
static inline bool IS_ROOT(const struct dentry *dentry) { return dentry == dentry->d_parent; }
static inline bool d_mountpoint(const struct dentry *dentry)
{
	return dentry->d_flags & DCACHE_MOUNTED;
}
static inline struct inode *d_inode(const struct dentry *dentry) { return dentry->d_inode; }
static inline struct inode *d_backing_inode(const struct dentry *dentry) { return dentry->d_inode; }
static inline bool d_really_is_negative(const struct dentry *dentry) { return !dentry->d_inode; }
static inline bool d_really_is_positive(const struct dentry *dentry) { return dentry->d_inode; }
static inline unsigned d_entry_type(const struct dentry *d) { return d->d_flags & DCACHE_ENTRY_TYPE; }
static inline bool d_is_miss(const struct dentry *d) { return d_entry_type(d) == DCACHE_MISS_TYPE; }
static inline bool d_is_negative(const struct dentry *d) { return d_is_miss(d); }
static inline bool d_is_positive(const struct dentry *d) { return !d_is_negative(d); }
static inline bool d_can_lookup(const struct dentry *d)
{
	return d_entry_type(d) == DCACHE_DIRECTORY_TYPE;
}
static inline bool d_is_autodir(const struct dentry *d)
{
	return d_entry_type(d) == DCACHE_AUTODIR_TYPE;
}
static inline bool d_is_dir(const struct dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
static inline bool d_is_symlink(const struct dentry *d)
{
	return d_entry_type(d) == DCACHE_SYMLINK_TYPE;
}
static inline bool d_is_reg(const struct dentry *d) { return d_entry_type(d) == DCACHE_REGULAR_TYPE; }
