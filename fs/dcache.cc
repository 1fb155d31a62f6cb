// The directory-entry cache: each dentry names one entry under its parent and holds a reference
// on the parent and on its inode (none for a negative entry). Unused dentries stay hashed on their
// super block's LRU list until pruned or until their file system goes away.
//
// Locks: rename_lock (writer) before dcache_lock before any d_lock (d_lockref.lock) before the
// super block's LRU lock (the shrinker, which finds dentries through the LRU, only tries d_lock).
// dcache_lock guards the hash chains, d_parent, d_name, the d_subdirs lists, the inode alias lists
// and d_inode changes; d_lock guards the count and d_flags. A dentry whose count is 0 has no children
// (each child holds a reference on its parent), so it can be killed leaf first.
//
// The hash chains are also read without any lock (__d_lookup_rcu, for the lock-free path walk):
// every change of a dentry's name, parent or inode is made inside a d_seq write section or
// followed by a d_seq barrier, and a dentry that was ever hashed (or is a root) is freed only
// after a grace period, as is a long name a rename replaced.
#include <norvo/fsnotify.h>
#include <norvo/dcache.h>
#include <norvo/stringhash.h>
#include <norvo/namei.h>
#include <norvo/fs.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/sysctl.h>
#include <norvo/kstrtox.h>
#include <norvo/mm.h>
#include <norvo/rculist.h>
#include <asm/cache.h>
#include "dcache_rcu.h"
#include "inode_put.h"
#include "dcache_alloc.h"
#include "dcache_put.h"


DEFINE_SEQLOCK(rename_lock);
DEFINE_SPINLOCK(dcache_lock);
// Sized at start-up from memory (or "dhash_entries="); never resized.
struct hlist_head *dentry_hashtable;
unsigned int d_hash_rshift; // 32 less the table's order: the bucket is a hash's top bits
static unsigned int d_hash_shift;
static unsigned int d_hash_mask;
static unsigned long dhash_entries;
struct kmem_cache *dentry_cache;
struct dentry_stat_t dentry_stat = { .age_limit = 45 };
atomic_long_t nr_dentry;
static atomic_long_t nr_dentry_unused;

long get_nr_dentry(void) { return atomic_long_read(&nr_dentry); }
long get_nr_dentry_unused(void) { return atomic_long_read(&nr_dentry_unused); }

// fs/dentry-state: the two counts are taken when read, clamped at 0 (a decrement may be seen
// before the increment it pairs with).
int proc_nr_dentry(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		   loff_t *ppos)
{
	long n = get_nr_dentry(), unused = get_nr_dentry_unused();

	dentry_stat.nr_dentry = n < 0 ? 0 : n;
	dentry_stat.nr_unused = unused < 0 ? 0 : unused;
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// Every whole little-endian word w of the name: h = (h + w) * 9; then the remaining bytes, as the
// low bytes of one more word, are added without multiplying. hash_name() in the path walk gives
// the same value for a component, so both may fill the same cache.
unsigned int full_name_hash(const unsigned char *name, unsigned int len)
{
	u32 hash = 0;

	for (; len >= sizeof(u32); len -= sizeof(u32), name += sizeof(u32)) {
		u32 w;

		__builtin_memcpy(&w, name, sizeof(w));
		hash = (hash + w) * 9;
	}
	if (len) {
		u32 w = 0;

		// The bytes past len may be anything, or in a page nobody mapped.
		if (likely(((unsigned long)name & (PAGE_SIZE - 1)) <= PAGE_SIZE - sizeof(u32))) {
			__builtin_memcpy(&w, name, sizeof(w));
			w &= (1u << (8 * len)) - 1;
		} else {
			for (unsigned int i = 0; i < len; i++)
				w |= (u32)name[i] << (8 * i);
		}
		hash += w;
	}
	return hash;
}

// A name too long for d_iname (dcache_put.h). Lock-free lookups may still be comparing against
// it after a rename replaced it, so it is freed after a grace period.
unsigned char *ext_name_alloc(unsigned int len, gfp_t gfp)
{
	struct external_name *ext = (struct external_name *)kmalloc(sizeof(*ext) + len + 1, gfp);

	return ext ? ext->name : nullptr;
}

static void ext_name_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct external_name, rcu));
}

void __d_free_rcu(struct callback_head *head)
{
	__d_free(container_of(head, struct dentry, d_u.d_rcu));
}

static __always_inline unsigned d_op_flags(const struct dentry_operations *op)
{
	unsigned flags = 0;

	if (op->d_hash)
		flags |= DCACHE_OP_HASH;
	if (op->d_compare)
		flags |= DCACHE_OP_COMPARE;
	if (op->d_revalidate)
		flags |= DCACHE_OP_REVALIDATE;
	if (op->d_weak_revalidate)
		flags |= DCACHE_OP_WEAK_REVALIDATE;
	if (op->d_delete)
		flags |= DCACHE_OP_DELETE;
	if (op->d_prune)
		flags |= DCACHE_OP_PRUNE;
	if (op->d_select_inode)
		flags |= DCACHE_OP_SELECT_INODE;
	return flags;
}

static struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
	return __d_alloc_inline(sb, name->name, name->len, name->hash);
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(parent->d_sb, name);

	if (!dentry)
		return nullptr;
	spin_lock(&dcache_lock);
	dentry->d_parent = dget(parent);
	list_add(&dentry->d_child, &parent->d_subdirs);
	spin_unlock(&dcache_lock);
	return dentry;
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(sb, name);

	if (dentry)
		dentry->d_flags |= DCACHE_DISCONNECTED;
	return dentry;
}

// d_alloc_pseudo and d_instantiate in one, for an inode that is new and seen by no one else
// (a socket's, made for this dentry), and a name that is a C string (NUL at its length): the inode has no alias for a walker of its list to find
// and the dentry is in no hash chain, no parent's list and no file yet, so neither dcache_lock nor
// the dentry's lock nor its sequence is taken. What the caller publishes it through (the file,
// the descriptor table) is written after with the barrier that makes these stores seen first.
struct dentry *d_alloc_pseudo_instantiate(struct super_block *sb, const struct qstr *name,
					  struct inode *inode)
{
	return d_alloc_pseudo_instantiate_inline(sb, name->name, name->len, name->hash, inode,
						 d_flags_for_inode(inode));
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct qstr q;

	q.name = (const unsigned char *)name;
	q.len = (u32)strlen(name);
	q.hash = full_name_hash(q.name, q.len);
	return d_alloc(parent, &q);
}

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
	WARN_ON_ONCE(dentry->d_op);
	WARN_ON_ONCE(dentry->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
					DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE |
					DCACHE_OP_SELECT_INODE));
	dentry->d_op = op;
	if (op)
		dentry->d_flags |= d_op_flags(op);
}

// The one writer of s_d_op and s_d_op_flags, so that the two always agree; a super block is
// set up before any dentry of it is allocated.
void set_default_d_op(struct super_block *sb, const struct dentry_operations *op)
{
	sb->s_d_op = op;
	sb->s_d_op_flags = op ? d_op_flags(op) : 0;
}

// dcache_lock held.
static void __d_instantiate(struct dentry *dentry, struct inode *inode)
{
	unsigned add_flags = d_flags_for_inode(inode);

	spin_lock(&dentry->d_lockref.lock);
	if (inode)
		hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
	write_seqcount_begin(&dentry->d_seq);
	dentry->d_inode = inode;
	dentry->d_flags = (dentry->d_flags & ~DCACHE_ENTRY_TYPE) | add_flags;
	fsnotify_d_instantiate(dentry, inode);
	write_seqcount_end(&dentry->d_seq);
	spin_unlock(&dentry->d_lockref.lock);
}

// Takes over the caller's inode reference.
void d_instantiate(struct dentry *dentry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&dentry->d_u.d_alias));
	spin_lock(&dcache_lock);
	__d_instantiate(dentry, inode);
	spin_unlock(&dcache_lock);
}

struct dentry *d_make_root(struct inode *root_inode)
{
	static const struct qstr name = QSTR_INIT("/", 1);
	struct dentry *res = nullptr;

	if (root_inode) {
		res = __d_alloc(root_inode->i_sb, &name);
		// A root is where lock-free walks start (mount roots, process roots).
		if (res) {
			res->d_flags |= DCACHE_RCUACCESS;
			d_instantiate(res, root_inode);
		}
		else
			iput(root_inode);
	}
	return res;
}

void d_tmpfile(struct dentry *dentry, struct inode *inode)
{
	drop_nlink(inode);
	d_instantiate(dentry, inode);
}

// dcache_lock held. Once hashed, a dentry can be found by lock-free walks: from then on it is
// freed only after a grace period.
static void __d_rehash(struct dentry *entry)
{
	if (!(entry->d_flags & DCACHE_RCUACCESS)) {
		spin_lock(&entry->d_lockref.lock);
		entry->d_flags |= DCACHE_RCUACCESS;
		spin_unlock(&entry->d_lockref.lock);
	}
	hlist_add_head_rcu(&entry->d_hash, d_hash(entry->d_parent, entry->d_name.hash));
}

void d_rehash(struct dentry *entry)
{
	spin_lock(&dcache_lock);
	__d_rehash(entry);
	spin_unlock(&dcache_lock);
}

void d_add(struct dentry *entry, struct inode *inode)
{
	spin_lock(&dcache_lock);
	__d_instantiate(entry, inode);
	__d_rehash(entry);
	spin_unlock(&dcache_lock);
}

// dcache_lock held.
void __d_drop(struct dentry *dentry)
{
	if (!d_unhashed(dentry)) {
		// The forward link stays: a lock-free lookup standing on this entry goes on along
		// the chain.
		hlist_del_init_rcu(&dentry->d_hash);
		write_seqcount_barrier(&dentry->d_seq);
	}
}

void d_drop(struct dentry *dentry)
{
	spin_lock(&dcache_lock);
	__d_drop(dentry);
	spin_unlock(&dcache_lock);
}

static bool d_name_eq(const struct dentry *parent, const struct dentry *dentry,
		      const struct qstr *name)
{
	if (dentry->d_name.len != name->len)
		return false;
	if (parent->d_flags & DCACHE_OP_COMPARE)
		return !parent->d_op->d_compare(parent, dentry, dentry->d_name.len,
						(const char *)dentry->d_name.name, name);
	return !memcmp(dentry->d_name.name, name->name, name->len);
}

struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name,
			      unsigned *seqp)
{
	return d_lookup_rcu_inline(parent, name, seqp);
}

// dcache_lock held; returns a referenced dentry.
static struct dentry *__d_lookup_locked(const struct dentry *parent, const struct qstr *name)
{
	struct hlist_head *b = d_hash(parent, name->hash);
	struct dentry *dentry;

	hlist_for_each_entry(dentry, b, d_hash) {
		if (dentry->d_name.hash != name->hash || dentry->d_parent != parent)
			continue;
		if (!d_name_eq(parent, dentry, name))
			continue;
		spin_lock(&dentry->d_lockref.lock);
		if (dentry->d_lockref.count < 0) {
			spin_unlock(&dentry->d_lockref.lock);
			continue;
		}
		dentry->d_lockref.count++;
		dentry->d_flags |= DCACHE_REFERENCED;
		spin_unlock(&dentry->d_lockref.lock);
		return dentry;
	}
	return nullptr;
}

struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
	struct dentry *found;

	spin_lock(&dcache_lock);
	found = __d_lookup_locked(parent, name);
	spin_unlock(&dcache_lock);
	return found;
}

struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
	return __d_lookup(parent, name);
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
	name->hash = full_name_hash(name->name, name->len);
	if (dir->d_flags & DCACHE_OP_HASH) {
		int err = dir->d_op->d_hash(dir, name);
		if (err < 0)
			return (struct dentry *)ERR_PTR(err);
	}
	return d_lookup(dir, name);
}

// ---- aliases ----

struct dentry *d_find_any_alias(struct inode *inode)
{
	struct dentry *de = nullptr;

	spin_lock(&dcache_lock);
	if (!hlist_empty(&inode->i_dentry)) {
		de = hlist_entry(inode->i_dentry.first, struct dentry, d_u.d_alias);
		lockref_get(&de->d_lockref);
	}
	spin_unlock(&dcache_lock);
	return de;
}

struct dentry *d_find_alias(struct inode *inode)
{
	struct dentry *alias, *discon = nullptr;

	spin_lock(&dcache_lock);
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		if (S_ISDIR(inode->i_mode) || !d_unhashed(alias)) {
			if (IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED)) {
				discon = alias;
				continue;
			}
			lockref_get(&alias->d_lockref);
			spin_unlock(&dcache_lock);
			return alias;
		}
	}
	if (discon)
		lockref_get(&discon->d_lockref);
	spin_unlock(&dcache_lock);
	return discon;
}

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
	if (IS_ERR(inode))
		return (struct dentry *)ERR_CAST(inode);
	if (inode && S_ISDIR(inode->i_mode)) {
		struct dentry *alias = d_find_any_alias(inode);
		if (alias) {
			// A directory has one name: the cached one moves here.
			d_move(alias, dentry);
			iput(inode);
			return alias;
		}
	}
	d_add(dentry, inode);
	return nullptr;
}

// ---- the final put ----

// d_lock held, the dentry not on the LRU.
static void d_lru_add(struct dentry *dentry)
{
	struct super_block *sb = dentry->d_sb;

	spin_lock(&sb->s_dentry_lru_lock);
	dentry->d_flags |= DCACHE_LRU_LIST;
	list_add(&dentry->d_lru, &sb->s_dentry_lru);
	sb->s_nr_dentry_unused++;
	atomic_long_inc(&nr_dentry_unused);
	spin_unlock(&sb->s_dentry_lru_lock);
}

void d_lru_del(struct dentry *dentry)
{
	struct super_block *sb = dentry->d_sb;

	spin_lock(&sb->s_dentry_lru_lock);
	if (dentry->d_flags & DCACHE_LRU_LIST) {
		dentry->d_flags &= ~DCACHE_LRU_LIST;
		list_del_init(&dentry->d_lru);
		sb->s_nr_dentry_unused--;
		atomic_long_dec(&nr_dentry_unused);
	}
	spin_unlock(&sb->s_dentry_lru_lock);
}

// __dentry_kill (dcache_put.h) for the ways here other than the last put's in line.
static noinline struct dentry *dentry_kill(struct dentry *dentry)
{
	return __dentry_kill(dentry);
}

// The last reference, d_lock held, of a dentry that dput could not kill at once: it is kept
// unused on the LRU, or killed. Returns the parent to put next, if any.
noinline struct dentry *dput_last(struct dentry *dentry)
{
	if (dentry->d_flags & DCACHE_OP_DELETE) {
		if (dentry->d_op->d_delete(dentry))
			goto kill_it;
	}
	if (d_unhashed(dentry))
		goto kill_it;
	dentry->d_flags |= DCACHE_REFERENCED;
	dentry->d_lockref.count = 0;
	// Under d_lock: once the count is 0 and d_lock dropped, a lookup and a kill on another CPU
	// may free the dentry, and d_flags changes only under d_lock.
	if (!(dentry->d_flags & DCACHE_LRU_LIST))
		d_lru_add(dentry);
	spin_unlock(&dentry->d_lockref.lock);
	return nullptr;

kill_it:
	spin_unlock(&dentry->d_lockref.lock);
	spin_lock(&dcache_lock);
	spin_lock(&dentry->d_lockref.lock);
	if (dentry->d_lockref.count != 1) {
		// Found by a lookup meanwhile: it lives on.
		dentry->d_lockref.count--;
		spin_unlock(&dentry->d_lockref.lock);
		spin_unlock(&dcache_lock);
		return nullptr;
	}
	dentry->d_lockref.count = 0;
	return dentry_kill(dentry);
}

// The last put's body (dcache_put.h) in a frame of its own, for a file's release and dput.
noinline void dput_likely_last(struct dentry *dentry)
{
	dput_likely_last_inline(dentry);
}

// A reference that is not the last, most puts' (a path walk's), is dropped without the lock in a
// frame that keeps only the dentry; the last goes to dput_likely_last.
void dput(struct dentry *dentry)
{
	if (unlikely(!dentry))
		return;
	if (READ_ONCE(dentry->d_lockref.count) != 1) {
		if (lockref_put_fast(&dentry->d_lockref) || lockref_put_or_lock(&dentry->d_lockref))
			return;
		dentry = dput_last(dentry);
		if (!dentry)
			return;
	}
	dput_likely_last(dentry);
}

struct dentry *dget_parent(struct dentry *dentry)
{
	struct dentry *ret;

	spin_lock(&dcache_lock);
	ret = dentry->d_parent;
	lockref_get(&ret->d_lockref);
	spin_unlock(&dcache_lock);
	return ret;
}

// Unlink: an entry nobody else uses turns negative at once; one in use is only unhashed, so that
// its users keep a valid (now unreachable) object.
void d_delete(struct dentry *dentry)
{
	struct inode *inode;
	bool isdir;

	spin_lock(&dcache_lock);
	spin_lock(&dentry->d_lockref.lock);
	inode = dentry->d_inode;
	isdir = inode && S_ISDIR(inode->i_mode);
	if (dentry->d_lockref.count == 1 && inode) {
		dentry->d_flags &= ~DCACHE_CANT_MOUNT;
		hlist_del_init(&dentry->d_u.d_alias);
		write_seqcount_begin(&dentry->d_seq);
		dentry->d_inode = nullptr;
		dentry->d_flags &= ~DCACHE_ENTRY_TYPE;
		write_seqcount_end(&dentry->d_seq);
		spin_unlock(&dentry->d_lockref.lock);
		spin_unlock(&dcache_lock);
		if (!inode->i_nlink)
			fsnotify_inoderemove(inode);
		if (dentry->d_op && dentry->d_op->d_iput)
			dentry->d_op->d_iput(dentry, inode);
		else
			iput(inode);
		fsnotify_nameremove(dentry, isdir);
		return;
	}
	spin_unlock(&dentry->d_lockref.lock);
	__d_drop(dentry);
	spin_unlock(&dcache_lock);
	fsnotify_nameremove(dentry, isdir);
}

int d_invalidate(struct dentry *dentry)
{
	if (d_unhashed(dentry))
		return 0;
	shrink_dcache_parent(dentry);
	d_drop(dentry);
	return 0;
}

// ---- moving ----

// Copies target's name into dentry (dcache_lock held); an external name of dentry is returned for
// the caller to free once the locks are dropped.
static const unsigned char *copy_name(struct dentry *dentry, const struct qstr *name,
				      unsigned char *ext)
{
	const unsigned char *old = dname_external(dentry) ? dentry->d_name.name : nullptr;

	if (name->len > DNAME_INLINE_LEN - 1) {
		memcpy(ext, name->name, name->len);
		ext[name->len] = 0;
		dentry->d_name.name = ext;
	} else {
		memcpy(dentry->d_iname, name->name, name->len);
		dentry->d_iname[name->len] = 0;
		dentry->d_name.name = dentry->d_iname;
	}
	dentry->d_name.len = name->len;
	dentry->d_name.hash = name->hash;
	return old;
}

bool d_ancestor_of(struct dentry *p1, struct dentry *p2)
{
	return d_ancestor(p1, p2) != nullptr;
}

// Gives dentry the name and parent of target; target is unhashed. The callers hold the
// directories' locks (and the super block's rename mutex for a move between directories).
void d_move(struct dentry *dentry, struct dentry *target)
{
	unsigned char *ext = nullptr;
	const unsigned char *old_name;
	struct dentry *old_parent = nullptr;

	if (target->d_name.len > DNAME_INLINE_LEN - 1) {
		// A move cannot fail: a long name that cannot be copied keeps its old one.
		ext = ext_name_alloc(target->d_name.len, GFP_KERNEL | __GFP_NOFAIL);
	}
	write_seqlock(&rename_lock);
	spin_lock(&dcache_lock);
	write_seqcount_begin(&dentry->d_seq);
	__d_drop(dentry);
	__d_drop(target);
	old_name = copy_name(dentry, &target->d_name, ext);
	if (dentry->d_parent != target->d_parent) {
		old_parent = dentry->d_parent;
		dentry->d_parent = target->d_parent;
		lockref_get(&dentry->d_parent->d_lockref);
	}
	list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
	spin_lock(&dentry->d_lockref.lock);
	fsnotify_d_move(dentry);
	spin_unlock(&dentry->d_lockref.lock);
	__d_rehash(dentry);
	write_seqcount_end(&dentry->d_seq);
	spin_unlock(&dcache_lock);
	write_sequnlock(&rename_lock);
	if (old_name)
		call_rcu(&ext_name(old_name)->rcu, ext_name_free_rcu);
	dput(old_parent);
}

// Swaps the names of two entries (dcache_lock held). External names change owner; inline ones
// are copied.
static void swap_names(struct dentry *a, struct dentry *b)
{
	if (dname_external(a) && dname_external(b)) {
		swap(a->d_name.name, b->d_name.name);
	} else if (dname_external(a)) {
		memcpy(a->d_iname, b->d_name.name, b->d_name.len + 1);
		b->d_name.name = a->d_name.name;
		a->d_name.name = a->d_iname;
	} else if (dname_external(b)) {
		memcpy(b->d_iname, a->d_name.name, a->d_name.len + 1);
		a->d_name.name = b->d_name.name;
		b->d_name.name = b->d_iname;
	} else {
		unsigned char tmp[DNAME_INLINE_LEN];

		memcpy(tmp, a->d_iname, DNAME_INLINE_LEN);
		memcpy(a->d_iname, b->d_iname, DNAME_INLINE_LEN);
		memcpy(b->d_iname, tmp, DNAME_INLINE_LEN);
	}
	swap(a->d_name.len, b->d_name.len);
	swap(a->d_name.hash, b->d_name.hash);
}

// Swaps the names and places of two positive entries (an exchanging rename); each keeps the
// parent reference the other held. Same locking as d_move.
void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
	WARN_ON(!dentry1->d_inode || !dentry2->d_inode);
	WARN_ON(IS_ROOT(dentry1) || IS_ROOT(dentry2));
	write_seqlock(&rename_lock);
	spin_lock(&dcache_lock);
	write_seqcount_begin(&dentry1->d_seq);
	write_seqcount_begin(&dentry2->d_seq);
	__d_drop(dentry1);
	__d_drop(dentry2);
	swap_names(dentry1, dentry2);
	swap(dentry1->d_parent, dentry2->d_parent);
	list_move(&dentry1->d_child, &dentry1->d_parent->d_subdirs);
	list_move(&dentry2->d_child, &dentry2->d_parent->d_subdirs);
	spin_lock(&dentry1->d_lockref.lock);
	fsnotify_d_move(dentry1);
	spin_unlock(&dentry1->d_lockref.lock);
	spin_lock(&dentry2->d_lockref.lock);
	fsnotify_d_move(dentry2);
	spin_unlock(&dentry2->d_lockref.lock);
	__d_rehash(dentry1);
	__d_rehash(dentry2);
	write_seqcount_end(&dentry2->d_seq);
	write_seqcount_end(&dentry1->d_seq);
	spin_unlock(&dcache_lock);
	write_sequnlock(&rename_lock);
}

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
	struct dentry *p;

	for (p = p2; !IS_ROOT(p); p = p->d_parent) {
		if (p->d_parent == p1)
			return p;
	}
	return nullptr;
}

bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	bool result;
	unsigned seq;

	if (new_dentry == old_dentry)
		return true;
	do {
		seq = read_seqbegin(&rename_lock);
		spin_lock(&dcache_lock);
		result = d_ancestor(old_dentry, new_dentry) != nullptr;
		spin_unlock(&dcache_lock);
	} while (read_seqretry(&rename_lock, seq));
	return result;
}

// A move unhashes and rehashes the entry under dcache_lock: only there is "unlinked" a state
// rather than a moment of a rename.
bool d_unlinked_stable(struct dentry *dentry)
{
	bool res;

	spin_lock(&dcache_lock);
	res = d_unlinked(dentry);
	spin_unlock(&dcache_lock);
	return res;
}

void d_set_mounted(struct dentry *dentry)
{
	spin_lock(&dentry->d_lockref.lock);
	dentry->d_flags |= DCACHE_MOUNTED;
	spin_unlock(&dentry->d_lockref.lock);
}

// ---- reclaim and tree walks ----

// Kills unused dentries of the tree below parent until none is left; leaves parent itself.
void shrink_dcache_parent(struct dentry *parent)
{
	for (;;) {
		struct dentry *victim = nullptr, *d;
		struct list_head *next;
		struct dentry *this_parent;

		spin_lock(&dcache_lock);
		// Depth-first walk for a child with count 0 (it has no children of its own).
		this_parent = parent;
		next = this_parent->d_subdirs.next;
resume:
		while (next != &this_parent->d_subdirs) {
			d = list_entry(next, struct dentry, d_child);
			next = next->next;
			spin_lock(&d->d_lockref.lock);
			if (d->d_lockref.count == 0) {
				victim = d;
				goto found;
			}
			spin_unlock(&d->d_lockref.lock);
			if (!list_empty(&d->d_subdirs)) {
				this_parent = d;
				next = d->d_subdirs.next;
				goto resume;
			}
		}
		if (this_parent != parent) {
			d = this_parent;
			this_parent = d->d_parent;
			next = d->d_child.next;
			goto resume;
		}
		spin_unlock(&dcache_lock);
		return;
found: {
		struct dentry *p = dentry_kill(victim);
		// Dropping the parent may leave it unused; the next round finds it.
		if (p)
			dput(p);
	}
	}
}

long prune_dcache_sb(struct super_block *sb, long nr)
{
	long freed = 0;

	while (nr-- > 0) {
		struct dentry *dentry = nullptr;

		spin_lock(&dcache_lock);
		spin_lock(&sb->s_dentry_lru_lock);
		while (!list_empty(&sb->s_dentry_lru)) {
			struct dentry *d = list_last_entry(&sb->s_dentry_lru, struct dentry, d_lru);
			if (!spin_trylock(&d->d_lockref.lock)) {
				// Its last put holds d_lock and waits for the LRU lock.
				spin_unlock(&sb->s_dentry_lru_lock);
				cpu_relax();
				spin_lock(&sb->s_dentry_lru_lock);
				continue;
			}
			if (d->d_lockref.count) {
				// In use again: off the list until its next last put.
				d->d_flags &= ~DCACHE_LRU_LIST;
				list_del_init(&d->d_lru);
				sb->s_nr_dentry_unused--;
				atomic_long_dec(&nr_dentry_unused);
				spin_unlock(&d->d_lockref.lock);
				continue;
			}
			if (d->d_flags & DCACHE_REFERENCED) {
				d->d_flags &= ~DCACHE_REFERENCED;
				list_move(&d->d_lru, &sb->s_dentry_lru);
				spin_unlock(&d->d_lockref.lock);
				continue;
			}
			dentry = d;
			break;
		}
		spin_unlock(&sb->s_dentry_lru_lock);
		if (!dentry) {
			spin_unlock(&dcache_lock);
			break;
		}
		struct dentry *parent = dentry_kill(dentry);
		freed++;
		dput(parent);
	}
	return freed;
}

void shrink_dcache_sb(struct super_block *sb)
{
	while (prune_dcache_sb(sb, 1024) > 0)
		;
}

// At unmount: the root loses the super block's reference and the whole tree goes; a dentry still
// in use at this point is a leak of its holder, reported and left alone.
void shrink_dcache_for_umount(struct super_block *sb)
{
	struct dentry *root = sb->s_root;

	if (!root)
		return;
	sb->s_root = nullptr;
	shrink_dcache_parent(root);
	spin_lock(&dcache_lock);
	spin_lock(&root->d_lockref.lock);
	if (root->d_lockref.count != 1 || !list_empty(&root->d_subdirs)) {
		printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s} still in use (%d) [unmount of %s %s]\n",
		       root, root->d_inode ? root->d_inode->i_ino : 0UL, root->d_name.name,
		       root->d_lockref.count, sb->s_type->name, sb->s_id);
		WARN_ON(1);
		spin_unlock(&root->d_lockref.lock);
		spin_unlock(&dcache_lock);
		return;
	}
	root->d_lockref.count = 0;
	dentry_kill(root);
}

// Drops the reference every positive entry below root holds on itself (file systems that pin
// their entries, as the RAM file system does), once each.
void d_genocide(struct dentry *parent)
{
	struct dentry *this_parent = parent;
	struct list_head *next;

	spin_lock(&dcache_lock);
	next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		struct dentry *d = list_entry(next, struct dentry, d_child);
		next = next->next;
		if (d_unhashed(d) || !d->d_inode)
			continue;
		spin_lock(&d->d_lockref.lock);
		if (!(d->d_flags & DCACHE_GENOCIDE)) {
			d->d_flags |= DCACHE_GENOCIDE;
			d->d_lockref.count--;
		}
		spin_unlock(&d->d_lockref.lock);
		if (!list_empty(&d->d_subdirs)) {
			this_parent = d;
			next = d->d_subdirs.next;
			goto resume;
		}
	}
	if (this_parent != parent) {
		struct dentry *d = this_parent;
		this_parent = d->d_parent;
		next = d->d_child.next;
		goto resume;
	}
	spin_unlock(&dcache_lock);
}

int have_submounts(struct dentry *parent)
{
	struct dentry *this_parent = parent;
	struct list_head *next;

	if (d_mountpoint(parent))
		return 1;
	spin_lock(&dcache_lock);
	next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		struct dentry *d = list_entry(next, struct dentry, d_child);
		next = next->next;
		if (d_mountpoint(d)) {
			spin_unlock(&dcache_lock);
			return 1;
		}
		if (!list_empty(&d->d_subdirs)) {
			this_parent = d;
			next = d->d_subdirs.next;
			goto resume;
		}
	}
	if (this_parent != parent) {
		struct dentry *d = this_parent;
		this_parent = d->d_parent;
		next = d->d_child.next;
		goto resume;
	}
	spin_unlock(&dcache_lock);
	return 0;
}

static int __init set_dhash_entries(char *str)
{
	if (!str)
		return 0;
	return kstrtoul(str, 0, &dhash_entries) ? 0 : 1;
}
__setup("dhash_entries=", set_dhash_entries);

// One bucket per 8 KiB of directly mapped memory, from boot memory before the page allocator.
void __init dcache_init_early(void)
{
	dentry_hashtable = (struct hlist_head *)alloc_large_system_hash(
		"Dentry cache", sizeof(struct hlist_head), dhash_entries, 13, HASH_EARLY,
		&d_hash_shift, &d_hash_mask, 0, 0);
	d_hash_rshift = 32 - d_hash_shift;
	for (unsigned int i = 0; i <= d_hash_mask; i++)
		INIT_HLIST_HEAD(&dentry_hashtable[i]);
}

void __init dcache_init(void)
{
	names_cache_init();
	dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), 4,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
}
