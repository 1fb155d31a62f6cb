// The kernfs node tree: creation, references, activation and removal, rename, lookup and
// directory reading. kernfs_mutex guards every tree; parent and name are also guarded by
// kernfs_rename_lock for readers that cannot sleep.
#include "kernfs-internal.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/time.h>
#include <norvo/timekeeping.h>
#include <norvo/wait.h>

// Keeps a reference-counted tree of named nodes and shows its directories through VFS operations.
// A node is built detached, linked into its parent's red-black tree by kernfs_add_one, and then
// activated. Its count keeps the memory, while its active value counts running users and blocks
// new ones once the deactivation bias is added. Removal adds that bias to a whole subtree, waits
// for each node's users to leave, unlinks it and drops the creation reference. Lookup,
// revalidation and directory reading work on the same sorted trees, and dentries and half-read
// directory files hold counts of their own.
DEFINE_MUTEX(kernfs_mutex);
static DEFINE_SPINLOCK(kernfs_rename_lock);
// Shared by the two pr_cont functions, which fill it and print from it under kernfs_rename_lock.
static char kernfs_pr_cont_buf[PATH_MAX];

#define rb_to_kn(X) rb_entry((X), struct kernfs_node, rb)

// ---- names and paths ------------------------------------------------------------------------

static int kernfs_name_locked(struct kernfs_node *kn, char *buf, size_t buflen)
{
	const char *name = kn->parent ? kn->name : "/";

	return (int)strlcpy(buf, name, buflen);
}

// Prepends the names from kn up to (not including) the root; NULL and an empty buffer when the
// path does not fit.
static char *kernfs_path_locked(struct kernfs_node *kn, char *buf, size_t buflen)
{
	char *p = buf + buflen;

	if (!buflen)
		return NULL;
	*--p = '\0';
	// The body runs before the parent test, so the root itself, whose name is empty, still yields
	// "/". For a node "b" under a child "a" of the root, the passes write "/b" and then "/a" in
	// front of it.
	do {
		size_t len = strlen(kn->name);

		// Needs room for the name and its slash. With buflen 6 the terminator leaves 5 bytes, so
		// "abcd" just fits as "/abcd" and a fifth letter fails.
		if ((size_t)(p - buf) < len + 1) {
			buf[0] = '\0';
			return NULL;
		}
		p -= len;
		memcpy(p, kn->name, len);
		*--p = '/';
		kn = kn->parent;
	} while (kn && kn->parent);
	return p;
}

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&kernfs_rename_lock, flags);
	ret = kernfs_name_locked(kn, buf, buflen);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return ret;
}

// The result points into buf but not at its start, because the path is built backwards from the
// end; use the returned pointer, not buf.
char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen)
{
	unsigned long flags;
	char *p;

	spin_lock_irqsave(&kernfs_rename_lock, flags);
	p = kernfs_path_locked(kn, buf, buflen);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return p;
}

void pr_cont_kernfs_name(struct kernfs_node *kn)
{
	unsigned long flags;

	spin_lock_irqsave(&kernfs_rename_lock, flags);
	kernfs_name_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	pr_cont("%s", kernfs_pr_cont_buf);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

void pr_cont_kernfs_path(struct kernfs_node *kn)
{
	unsigned long flags;
	char *p;

	spin_lock_irqsave(&kernfs_rename_lock, flags);
	p = kernfs_path_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	if (p)
		pr_cont("%s", p);
	else
		pr_cont("<name too long>");
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

// Takes the reference under the lock so that kernfs_rename_ns cannot swap the parent and drop the
// old one between the read and the get. The root gives NULL. The caller must put the result.
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
	struct kernfs_node *parent;
	unsigned long flags;

	spin_lock_irqsave(&kernfs_rename_lock, flags);
	parent = kn->parent;
	kernfs_get(parent);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return parent;
}

// ---- hash and ordering ----------------------------------------------------------------------

unsigned int kernfs_name_hash(const char *name, const void *ns)
{
	u32 hash = 0;

	for (; *name; name++) {
		// Sign-extends the byte first, so names with bytes of 0x80 and above hash the same whether
		// or not plain char is signed.
		u32 c = (u32)(s32)(s8)*name;

		hash = (hash + (c << 4) + (c >> 4)) * 11;
	}
	hash ^= ((u32)(uintptr_t)ns * 0x9E370001u) >> 1;
	hash &= 0x7fffffffU;
	// 0, 1 and the end marker are directory-reading positions of their own.
	if (hash < 2)
		hash += 2;
	if (hash >= 0x7fffffffU)
		hash = 0x7ffffffe;
	return hash;
}

// Orders by hash, then namespace pointer, then name. Insertion, search and directory reading
// depend on this one order; colliding hashes are told apart by the later keys.
static int kernfs_name_compare(unsigned int hash, const char *name, const void *ns,
			       const struct kernfs_node *kn)
{
	if (hash != kn->hash)
		return hash < kn->hash ? -1 : 1;
	if (ns != kn->ns)
		return (uintptr_t)ns < (uintptr_t)kn->ns ? -1 : 1;
	return strcmp(name, kn->name);
}

static int kernfs_sd_compare(const struct kernfs_node *left, const struct kernfs_node *right)
{
	return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

// Needs kn->hash, kn->ns and kn->name in their final state, since they fix the place in the tree.
// On -EEXIST nothing has been changed. The caller holds kernfs_mutex.
static int kernfs_link_sibling(struct kernfs_node *kn)
{
	struct rb_node **node = &kn->parent->dir.children.rb_node;
	struct rb_node *parent = NULL;

	while (*node) {
		struct kernfs_node *pos = rb_to_kn(*node);
		int result = kernfs_sd_compare(kn, pos);

		parent = *node;
		if (result < 0)
			node = &pos->rb.rb_left;
		else if (result > 0)
			node = &pos->rb.rb_right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->rb, parent, node);
	rb_insert_color(&kn->rb, &kn->parent->dir.children);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs++;
	return 0;
}

// Whether this call unlinked it: false for a node that was not linked.
static bool kernfs_unlink_sibling(struct kernfs_node *kn)
{
	if (RB_EMPTY_NODE(&kn->rb))
		return false;
	// Works through kn->parent, so a rename must unlink before it changes the parent; otherwise
	// the wrong tree and the wrong subdirs count would be altered.
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs--;
	rb_erase(&kn->rb, &kn->parent->dir.children);
	RB_CLEAR_NODE(&kn->rb);
	return true;
}

static void kernfs_touch_dir(struct kernfs_node *parent)
{
	// A directory with no attribute block has no stored times to update.
	struct kernfs_iattrs *ps_iattr = parent->iattr;

	if (ps_iattr)
		ps_iattr->ia_iattr.ia_ctime = ps_iattr->ia_iattr.ia_mtime = current_kernel_time();
}

// ---- references -----------------------------------------------------------------------------

struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
	int v;

	if (!kn)
		return NULL;
	v = atomic_read(&kn->active);
	while (v >= 0) {
		int old = atomic_cmpxchg(&kn->active, v, v + 1);

		if (old == v)
			return kn;
		v = old;
	}
	return NULL;
}

void kernfs_put_active(struct kernfs_node *kn)
{
	struct kernfs_root *root;

	if (!kn)
		return;
	// Read before the decrement: after it, a waiting remover may go on and free kn.
	root = kernfs_root(kn);
	// Equality means that the node is deactivated and this was its last user. With two users the
	// value is bias + 2, and only the second put reaches the bias and wakes the waiters.
	if (atomic_dec_return(&kn->active) != KN_DEACTIVATED_BIAS)
		return;
	wake_up_all(&root->deactivate_waitq);
}

void kernfs_get(struct kernfs_node *kn)
{
	if (kn) {
		WARN_ON(!atomic_read(&kn->count));
		atomic_inc(&kn->count);
	}
}

// Frees the node on the last put, then drops the reference it held on its parent. Going up in a
// loop instead of recursing keeps stack use flat however deep the tree is.
void kernfs_put(struct kernfs_node *kn)
{
	struct kernfs_node *parent;
	struct kernfs_root *root;

	if (!kn || !atomic_dec_and_test(&kn->count))
		return;
	// Fetched once, since every ancestor visited by the loop belongs to the same root.
	root = kernfs_root(kn);
repeat:
	// Every active reference is gone by now, or something called back into a freed owner.
	WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
		  "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
		  kn->parent ? kn->parent->name : "", kn->name, atomic_read(&kn->active));
	// Saved before kn is freed, for the step up to the parent.
	parent = kn->parent;
	if (kernfs_type(kn) == KERNFS_LINK)
		kernfs_put(kn->symlink.target_kn);
	kfree_const(kn->name);
	kernfs_iattrs_free(kn);
	ida_simple_remove(&root->ino_ida, kn->ino);
	kmem_cache_free(kernfs_node_cache, kn);

	kn = parent;
	if (kn) {
		if (atomic_dec_and_test(&kn->count))
			goto repeat;
	} else {
		// The root node is gone: so is its hierarchy.
		ida_destroy(&root->ino_ida);
		kfree(root);
	}
}

// ---- activation and removal -----------------------------------------------------------------

static struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
	struct kernfs_node *last;

	while (true) {
		struct rb_node *rbn;

		last = pos;
		if (kernfs_type(pos) != KERNFS_DIR)
			break;
		rbn = rb_first(&pos->dir.children);
		if (!rbn)
			break;
		pos = rb_to_kn(rbn);
	}
	return last;
}

// Post-order: children before their parent, root last.
static struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos,
						       struct kernfs_node *root)
{
	struct rb_node *rbn;

	if (!pos)
		return kernfs_leftmost_descendant(root);
	if (pos == root)
		return NULL;
	rbn = rb_next(&pos->rb);
	// A next sibling may have children of its own, so the walk starts at the bottom of that
	// subtree; without a sibling, the parent is due.
	if (rbn)
		return kernfs_leftmost_descendant(rb_to_kn(rbn));
	return pos->parent;
}

// Activates kn and everything below it. Nodes already activated are skipped, so a second call
// changes nothing.
void kernfs_activate(struct kernfs_node *kn)
{
	struct kernfs_node *pos = NULL;

	mutex_lock(&kernfs_mutex);
	while ((pos = kernfs_next_descendant_post(pos, kn))) {
		if (!pos || (pos->flags & KERNFS_ACTIVATED))
			continue;
		WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
		WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
		// Takes the value from the bias to 0, the first value that kernfs_get_active accepts.
		atomic_sub(KN_DEACTIVATED_BIAS, &pos->active);
		pos->flags |= KERNFS_ACTIVATED;
	}
	mutex_unlock(&kernfs_mutex);
}

// Called with kernfs_mutex held, but drops and retakes it while draining, so callers must not rely
// on tree state read earlier. Does nothing for NULL or for a node that is already unlinked.
static void __kernfs_remove(struct kernfs_node *kn)
{
	struct kernfs_node *pos;

	if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb)))
		return;
	pr_debug("kernfs %s: removing\n", kn->name);

	// The whole subtree is closed to new users before any node is drained. Nodes still at the bias
	// are left alone, since adding it twice would break the equality that the drain waits for.
	pos = NULL;
	while ((pos = kernfs_next_descendant_post(pos, kn)))
		if (kernfs_active(pos))
			atomic_add(KN_DEACTIVATED_BIAS, &pos->active);

	// Starts again from the leftmost descendant on each pass, because the tree may have changed
	// while the mutex was dropped. Children therefore go before their parents, and kn goes last.
	do {
		pos = kernfs_leftmost_descendant(kn);
		// The reference keeps pos while the mutex is dropped for the drain.
		kernfs_get(pos);

		if (kn->flags & KERNFS_ACTIVATED) {
			struct kernfs_root *root = kernfs_root(pos);

			WARN_ON_ONCE(kernfs_active(pos));
			// The users being waited for may need kernfs_mutex to finish, so sleeping here with it
			// held could deadlock.
			mutex_unlock(&kernfs_mutex);
			wait_event(root->deactivate_waitq,
				   atomic_read(&pos->active) == KN_DEACTIVATED_BIAS);
			kernfs_drain_open_files(pos);
			mutex_lock(&kernfs_mutex);
		} else {
			WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
		}

		// This put drops the creation reference. When two removers meet on one node, only the one
		// whose unlink succeeds drops it; the root has no sibling link to test.
		if (!pos->parent) {
			kernfs_put(pos);
		} else if (kernfs_unlink_sibling(pos)) {
			kernfs_touch_dir(pos->parent);
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (pos != kn);
}

void kernfs_remove(struct kernfs_node *kn)
{
	mutex_lock(&kernfs_mutex);
	__kernfs_remove(kn);
	mutex_unlock(&kernfs_mutex);
}

// Gives up the caller's own active reference, so that a removal does not wait for the callback
// that started it. The caller must hold a count on kn or otherwise keep it alive.
void kernfs_break_active_protection(struct kernfs_node *kn)
{
	kernfs_put_active(kn);
}

void kernfs_unbreak_active_protection(struct kernfs_node *kn)
{
	// Increments without a test, unlike kernfs_get_active, because the node may be deactivated by
	// now. The value then goes from the bias to bias + 1 until the matching put.
	atomic_inc(&kn->active);
}

// Lets a callback that holds an active reference on kn remove kn. Of several concurrent callers
// the first does the removal and gets true; the others wait for it and get false.
bool kernfs_remove_self(struct kernfs_node *kn)
{
	bool ret;

	mutex_lock(&kernfs_mutex);
	kernfs_break_active_protection(kn);

	if (!(kn->flags & KERNFS_SUICIDAL)) {
		kn->flags |= KERNFS_SUICIDAL;
		__kernfs_remove(kn);
		kn->flags |= KERNFS_SUICIDED;
		ret = true;
	} else {
		wait_queue_head_t *waitq = &kernfs_root(kn)->deactivate_waitq;
		DEFINE_WAIT(wait);

		while (true) {
			// Queued before the test, because kernfs_put_active wakes without taking the mutex and
			// a wake-up between test and sleep would be lost.
			prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
			// The winner holds the mutex from setting KERNFS_SUICIDED until it has retaken its
			// active reference. Seeing the flag together with the bare bias thus means that the
			// winner has since put that reference.
			if ((kn->flags & KERNFS_SUICIDED) &&
			    atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)
				break;
			mutex_unlock(&kernfs_mutex);
			schedule();
			mutex_lock(&kernfs_mutex);
		}
		finish_wait(waitq, &wait);
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
		ret = false;
	}

	// The caller's kernfs_put_active at the end of its callback balances this.
	kernfs_unbreak_active_protection(kn);
	mutex_unlock(&kernfs_mutex);
	return ret;
}

// ---- creation -------------------------------------------------------------------------------

static struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name,
					     umode_t mode, unsigned flags)
{
	struct kernfs_node *kn;
	int ret;

	name = kstrdup_const(name, GFP_KERNEL);
	if (!name)
		return NULL;
	kn = (struct kernfs_node *)kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL);
	if (!kn)
		goto err_out1;
	// Numbers start at 1, and an end of 0 sets no upper limit of its own.
	ret = ida_simple_get(&root->ino_ida, 1, 0, GFP_KERNEL);
	if (ret < 0)
		goto err_out2;
	kn->ino = (unsigned int)ret;

	// The one count is the creation reference, dropped by removal or by a creator whose
	// kernfs_add_one failed. The node starts deactivated and marked as unlinked.
	atomic_set(&kn->count, 1);
	atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
	RB_CLEAR_NODE(&kn->rb);
	kn->name = name;
	kn->mode = mode;
	kn->flags = (unsigned short)flags;
	return kn;

err_out2:
	kmem_cache_free(kernfs_node_cache, kn);
err_out1:
	kfree_const(name);
	return NULL;
}

// The result is not in the tree yet. The caller fills in the remaining fields, then calls
// kernfs_add_one, and on failure puts the node, which also drops the parent reference taken here.
struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode,
				    unsigned flags)
{
	struct kernfs_node *kn = __kernfs_new_node(kernfs_root(parent), name, mode, flags);

	if (kn) {
		kernfs_get(parent);
		kn->parent = parent;
	}
	return kn;
}

int kernfs_add_one(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	bool has_ns;
	int ret;

	mutex_lock(&kernfs_mutex);
	ret = -EINVAL;
	has_ns = kernfs_ns_enabled(parent);
	// A parent with namespaces enabled requires a tag on each child, and one without them accepts
	// none.
	if (has_ns != (bool)kn->ns) {
		WARN(1, KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n",
		     has_ns ? "required" : "invalid", parent->name, kn->name);
		goto out_unlock;
	}
	if (kernfs_type(parent) != KERNFS_DIR)
		goto out_unlock;
	ret = -ENOENT;
	if (parent->flags & KERNFS_EMPTY_DIR)
		goto out_unlock;
	// Refuses a parent that is being removed, but accepts one not yet activated, so a hidden
	// subtree can be built first and activated as a whole.
	if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent))
		goto out_unlock;

	// Computed here because creators set kn->ns only after kernfs_new_node.
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	ret = kernfs_link_sibling(kn);
	if (ret)
		goto out_unlock;
	kernfs_touch_dir(parent);
	mutex_unlock(&kernfs_mutex);

	// Activate only after the node is linked and set up, so that lookups cannot see it half
	// made.
	if (!(kernfs_root(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return 0;

out_unlock:
	mutex_unlock(&kernfs_mutex);
	return ret;
}

// The caller holds kernfs_mutex. The result carries no reference and may be a node already being
// removed, so callers that care must check kernfs_active.
static struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name,
					  const void *ns)
{
	struct rb_node *node = parent->dir.children.rb_node;
	bool has_ns = kernfs_ns_enabled(parent);
	unsigned int hash;

	if (has_ns != (bool)ns) {
		WARN(1, KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n",
		     has_ns ? "required" : "invalid", parent->name, name);
		return NULL;
	}
	hash = kernfs_name_hash(name, ns);
	while (node) {
		struct kernfs_node *kn = rb_to_kn(node);
		int result = kernfs_name_compare(hash, name, ns, kn);

		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return kn;
	}
	return NULL;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name,
					   const void *ns)
{
	struct kernfs_node *kn;

	mutex_lock(&kernfs_mutex);
	kn = kernfs_find_ns(parent, name, ns);
	// Taken before the mutex is dropped, so a removal cannot free the node in between. A miss
	// passes NULL, which kernfs_get ignores.
	kernfs_get(kn);
	mutex_unlock(&kernfs_mutex);
	return kn;
}

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags,
				       void *priv)
{
	struct kernfs_root *root = (struct kernfs_root *)kzalloc(sizeof(*root), GFP_KERNEL);
	struct kernfs_node *kn;

	if (!root)
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	ida_init(&root->ino_ida);
	INIT_LIST_HEAD(&root->supers);

	kn = __kernfs_new_node(root, "", S_IFDIR | S_IRUGO | S_IXUGO, KERNFS_DIR);
	if (!kn) {
		ida_destroy(&root->ino_ida);
		kfree(root);
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	}
	kn->priv = priv;
	kn->dir.root = root;
	root->syscall_ops = scops;
	root->flags = flags;
	root->kn = kn;
	init_waitqueue_head(&root->deactivate_waitq);

	// The wait queue and root pointers are in place by now; activation makes the node usable.
	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return root;
}

void kernfs_destroy_root(struct kernfs_root *root)
{
	// Drops the creation reference of the root node. The kernfs_root itself is freed by kernfs_put
	// when the last count on that node goes, which can be later.
	kernfs_remove(root->kn);
}

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name,
					 umode_t mode, void *priv, const void *ns)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, KERNFS_DIR);
	int rc;

	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	kn->dir.root = parent->dir.root;
	kn->ns = ns;
	kn->priv = priv;
	rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(rc);
}

struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IRUGO | S_IXUGO | S_IFDIR,
						 KERNFS_DIR);
	int rc;

	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	// Set before the node is linked, so no child can be added first; kernfs_add_one then refuses
	// children with -ENOENT.
	kn->flags |= KERNFS_EMPTY_DIR;
	kn->dir.root = parent->dir.root;
	rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(rc);
}

int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	struct kernfs_node *kn;

	if (!parent) {
		WARN(1, KERN_WARNING "kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	mutex_lock(&kernfs_mutex);
	kn = kernfs_find_ns(parent, name, ns);
	if (kn)
		__kernfs_remove(kn);
	mutex_unlock(&kernfs_mutex);
	// kn may already be freed here; only whether it was found is used.
	return kn ? 0 : -ENOENT;
}

// Moves kn to another parent, name or namespace in one step under kernfs_mutex. The checks and the
// allocation come first, so a failure leaves the node where it was. The root cannot be renamed,
// and a rename to the present place returns 0.
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent,
		     const char *new_name, const void *new_ns)
{
	struct kernfs_node *old_parent;
	const char *old_name = NULL;
	unsigned long flags;
	int error;

	if (!kn->parent)
		return -EINVAL;

	mutex_lock(&kernfs_mutex);
	error = -ENOENT;
	if (!kernfs_active(kn) || !kernfs_active(new_parent) ||
	    (new_parent->flags & KERNFS_EMPTY_DIR))
		goto out;
	error = 0;
	if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
		goto out;
	error = -EEXIST;
	if (kernfs_find_ns(new_parent, new_name, new_ns))
		goto out;
	if (strcmp(kn->name, new_name) != 0) {
		error = -ENOMEM;
		new_name = kstrdup_const(new_name, GFP_KERNEL);
		if (!new_name)
			goto out;
	} else {
		// NULL now means that the name stays, so no copy is made and none is freed below.
		new_name = NULL;
	}

	// Must precede the field changes, because the tree is sorted by them and the node hangs in the
	// old parent's tree.
	kernfs_unlink_sibling(kn);
	// The node owns a reference on its parent: the new one is taken before the switch, and the old
	// one is put after it.
	kernfs_get(new_parent);

	spin_lock_irqsave(&kernfs_rename_lock, flags);
	old_parent = kn->parent;
	kn->parent = new_parent;
	kn->ns = new_ns;
	if (new_name) {
		old_name = kn->name;
		kn->name = new_name;
	}
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);

	// Name and namespace both feed the hash, so it is recomputed before the node is linked in its
	// new place.
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	kernfs_link_sibling(kn);
	kernfs_put(old_parent);
	kfree_const(old_name);
	error = 0;
out:
	mutex_unlock(&kernfs_mutex);
	return error;
}

// Must run while the directory is empty, since children added without a tag would not match later
// lookups.
void kernfs_enable_ns(struct kernfs_node *kn)
{
	WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
	WARN_ON_ONCE(!RB_EMPTY_ROOT(&kn->dir.children));
	kn->flags |= KERNFS_NS;
}

// ---- the VFS side: dentries, lookup, directory system calls ---------------------------------

struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry)
{
	if (kernfs_root_from_sb(dentry->d_sb))
		return (struct kernfs_node *)dentry->d_fsdata;
	return NULL;
}

static int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct kernfs_node *kn;

	// Taking the mutex can sleep, which an RCU walk must not do; -ECHILD makes the VFS retry with
	// references held.
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	// Negative dentries are not kept, since a node of that name may have been added since.
	if (!dentry->d_inode)
		return 0;
	kn = (struct kernfs_node *)dentry->d_fsdata;
	// The root of a hierarchy stays as long as its super block.
	if (!kn->parent)
		return 1;
	mutex_lock(&kernfs_mutex);
	if (!kernfs_active(kn))
		goto out_bad;
	// This and the two tests below catch a node that was moved, renamed or retagged after the
	// dentry was set up.
	if (dentry->d_parent->d_fsdata != kn->parent)
		goto out_bad;
	if (strcmp(dentry->d_name.name ? (const char *)dentry->d_name.name : "", kn->name) != 0)
		goto out_bad;
	if (kn->parent && kernfs_ns_enabled(kn->parent) &&
	    kernfs_info(dentry->d_sb)->ns != kn->ns)
		goto out_bad;
	mutex_unlock(&kernfs_mutex);
	return 1;
out_bad:
	mutex_unlock(&kernfs_mutex);
	return 0;
}

static void kernfs_dop_release(struct dentry *dentry)
{
	// Drops the reference taken in kernfs_iop_lookup. A dentry whose lookup found nothing has NULL
	// here, which kernfs_put ignores.
	kernfs_put((struct kernfs_node *)dentry->d_fsdata);
}

const struct dentry_operations kernfs_dops = {
	.d_revalidate = kernfs_dop_revalidate,
	.d_release = kernfs_dop_release,
};

static struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct kernfs_node *parent = (struct kernfs_node *)dentry->d_parent->d_fsdata;
	struct dentry *ret;
	struct kernfs_node *kn;
	struct inode *inode;
	const void *ns = NULL;

	(void)dir;
	mutex_lock(&kernfs_mutex);
	if (kernfs_ns_enabled(parent))
		ns = kernfs_info(dir->i_sb)->ns;
	kn = kernfs_find_ns(parent, (const char *)dentry->d_name.name, ns);
	if (!kn || !kernfs_active(kn)) {
		ret = NULL;
		goto out_unlock;
	}
	kernfs_get(kn);
	// The dentry owns the reference from here on, so the failure path below needs no put:
	// kernfs_dop_release does it.
	dentry->d_fsdata = kn;
	inode = kernfs_get_inode(dir->i_sb, kn);
	if (!inode) {
		ret = (struct dentry *)ERR_PTR(-ENOMEM);
		goto out_unlock;
	}
	ret = d_splice_alias(inode, dentry);
out_unlock:
	mutex_unlock(&kernfs_mutex);
	return ret;
}

static int kernfs_iop_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct kernfs_node *parent = (struct kernfs_node *)dir->i_private;
	struct kernfs_syscall_ops *scops = kernfs_root(parent)->syscall_ops;
	int ret;

	if (!scops || !scops->mkdir)
		return -EPERM;
	// Keeps the parent from being drained and unlinked while the callback runs.
	if (!kernfs_get_active(parent))
		return -ENODEV;
	ret = scops->mkdir(parent, (const char *)dentry->d_name.name, mode);
	kernfs_put_active(parent);
	return ret;
}

static int kernfs_iop_rmdir(struct inode *, struct dentry *dentry)
{
	struct kernfs_node *kn = (struct kernfs_node *)dentry->d_fsdata;
	struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
	int ret;

	if (!scops || !scops->rmdir)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	// The callback runs with an active reference on the very node it is to remove. A plain
	// kernfs_remove would wait for that reference forever; kernfs_remove_self gives it up first.
	ret = scops->rmdir(kn);
	kernfs_put_active(kn);
	return ret;
}

static int kernfs_iop_rename(struct inode *, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry)
{
	struct kernfs_node *kn = (struct kernfs_node *)old_dentry->d_fsdata;
	struct kernfs_node *new_parent = (struct kernfs_node *)new_dir->i_private;
	struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
	int ret;

	if (!scops || !scops->rename)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	// Both nodes must stay active during the callback, so failing on the second undoes the first.
	if (!kernfs_get_active(new_parent)) {
		kernfs_put_active(kn);
		return -ENODEV;
	}
	ret = scops->rename(kn, new_parent, (const char *)new_dentry->d_name.name);
	kernfs_put_active(new_parent);
	kernfs_put_active(kn);
	return ret;
}

const struct inode_operations kernfs_dir_iops = {
	.lookup = kernfs_iop_lookup,
	.permission = kernfs_iop_permission,
	.mkdir = kernfs_iop_mkdir,
	.rmdir = kernfs_iop_rmdir,
	.rename = kernfs_iop_rename,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
};

// ---- directory reading ----------------------------------------------------------------------

static struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent,
					  loff_t hash, struct kernfs_node *pos)
{
	if (pos) {
		// While the mutex was dropped, the saved node may have been removed, moved or renamed, or
		// the file offset changed by a seek.
		bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;

		// A valid pos survives this put: it is still active, and removal needs the mutex to
		// deactivate and unlink it.
		kernfs_put(pos);
		if (!valid)
			pos = NULL;
	}
	// Excludes the dot positions and the INT_MAX end marker, so reading again after the end finds
	// nothing.
	if (!pos && hash > 1 && hash < INT_MAX) {
		struct rb_node *node = parent->dir.children.rb_node;

		while (node) {
			pos = rb_to_kn(node);
			if (hash < pos->hash)
				node = node->rb_left;
			else if (hash > pos->hash)
				node = node->rb_right;
			else
				break;
		}
	}
	// Skip over entries that are being removed or belong to another namespace.
	while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
		struct rb_node *node = rb_next(&pos->rb);

		pos = node ? rb_to_kn(node) : NULL;
	}
	return pos;
}

static struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent,
					       loff_t hash, struct kernfs_node *pos)
{
	pos = kernfs_dir_pos(ns, parent, hash, pos);
	if (pos) {
		do {
			struct rb_node *node = rb_next(&pos->rb);

			pos = node ? rb_to_kn(node) : NULL;
		} while (pos && (!kernfs_active(pos) || pos->ns != ns));
	}
	return pos;
}

static bool kernfs_emit_dots(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;

	if (ctx->pos == 0) {
		// A nonzero result means that the entry was not taken. The position then stays put, and
		// the next call offers the same entry again.
		if (ctx->actor(ctx, ".", 1, ctx->pos, dentry->d_inode->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		unsigned long ino;

		// Keeps d_parent from changing while its inode number is read.
		spin_lock(&dentry->d_lockref.lock);
		ino = dentry->d_parent->d_inode->i_ino;
		spin_unlock(&dentry->d_lockref.lock);
		if (ctx->actor(ctx, "..", 2, ctx->pos, ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

static int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct kernfs_node *parent = (struct kernfs_node *)dentry->d_fsdata;
	struct kernfs_node *pos = (struct kernfs_node *)file->private_data;
	const void *ns = NULL;

	if (!kernfs_emit_dots(file, ctx))
		return 0;
	mutex_lock(&kernfs_mutex);
	if (kernfs_ns_enabled(parent))
		ns = kernfs_info(dentry->d_sb)->ns;

	for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
	     pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
		const char *name = pos->name;
		// The file type bits of the mode match the DT_ values: S_IFDIR is 0040000, which shifted
		// right by 12 gives 4, DT_DIR.
		unsigned int type = (unsigned int)(pos->mode >> 12) & 15;
		int len = (int)strlen(name);
		unsigned int ino = pos->ino;

		// Recorded before the entry is offered. If the actor refuses it, the next call finds this
		// node in private_data and starts with it again.
		ctx->pos = pos->hash;
		file->private_data = pos;
		// This reference belongs to file->private_data. The next kernfs_dir_pos call drops it, or
		// kernfs_dir_fop_release if reading stops here.
		kernfs_get(pos);

		mutex_unlock(&kernfs_mutex);
		if (ctx->actor(ctx, name, len, ctx->pos, ino, type))
			return 0;
		mutex_lock(&kernfs_mutex);
	}
	mutex_unlock(&kernfs_mutex);
	// The last saved reference was already dropped by the step that found no further entry.
	file->private_data = NULL;
	ctx->pos = INT_MAX;
	return 0;
}

static loff_t kernfs_dir_fop_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	loff_t ret;

	// The VFS runs kernfs_fop_readdir under the inode lock too, so a seek cannot move the offset
	// in the middle of a read.
	inode_lock(inode);
	ret = generic_file_llseek(file, offset, whence);
	inode_unlock(inode);
	return ret;
}

static int kernfs_dir_fop_release(struct inode *, struct file *filp)
{
	// Non-NULL only when reading stopped before the end of the directory.
	kernfs_put((struct kernfs_node *)filp->private_data);
	return 0;
}

const struct file_operations kernfs_dir_fops = {
	.llseek = kernfs_dir_fop_llseek,
	.read = generic_read_dir,
	.iterate = kernfs_fop_readdir,
	.release = kernfs_dir_fop_release,
};
