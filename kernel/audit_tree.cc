// Directory-tree rules: a rule on everything below a directory, across the mounts found there.
// The directory's inode and the root of every mount below it are tagged with a chunk, a mark of
// the tree group listing the trees that own it; the path walks of an
// audited call collect the chunks of the inodes they pass, and the exit filter asks whether one of
// them belongs to the rule's tree. A tree whose directory goes takes its rules with it.
#define pr_fmt(fmt) "audit: " fmt
#include "audit.h"
#include "audit_rule.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/user_namespace.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/rcupdate.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/path.h>
#include <norvo/mount.h>
#include <norvo/init.h>
#include <norvo/fsnotify_backend.h>
#include <asm/atomic.h>

extern "C" {

struct audit_tree {
	atomic_t count; // one per rule using it and one per chunk slot it owns
	int goner; // being removed: no new slots
	struct audit_chunk *root; // the chunk of its own directory, or none
	struct list_head chunks; // its slots (audit_node.list)
	struct list_head rules; // audit_krule.rlist
	struct list_head list; // in tree_list while it has rules
	struct rcu_head head;
	char pathname[];
};

// One owner of a chunk.
struct audit_node {
	struct list_head list; // in the owner's chunks
	struct list_head clist; // in the chunk's owners
	struct audit_tree *owner;
	struct audit_chunk *chunk;
};

// One tagged inode; lives as long as its mark, whose references the lookups take.
struct audit_chunk {
	struct fsnotify_mark mark;
	struct list_head owners;
	int count;
	bool dead; // its last owner or its inode is gone
};

static struct fsnotify_group *audit_tree_group;
static LIST_HEAD(tree_list);
// Owner slots, tree roots and the dead flags; never held across allocation or mark operations.
static DEFINE_SPINLOCK(hash_lock);
// Live trees: path walks skip the chunk lookups while there are none.
int audit_n_trees;

static void audit_tree_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct audit_tree, head));
}

static void get_tree(struct audit_tree *tree)
{
	atomic_inc(&tree->count);
}

void audit_put_tree(struct audit_tree *tree)
{
	// Filters read the tree of a rule under RCU.
	if (atomic_dec_and_test(&tree->count))
		call_rcu(&tree->head, audit_tree_free_rcu);
}

const char *audit_tree_path(struct audit_tree *tree)
{
	return tree->pathname;
}

int audit_make_tree(struct audit_krule *rule, char *pathname, u32 op)
{
	size_t len = strlen(pathname);
	struct audit_tree *tree;

	if (!audit_tree_group)
		return -EOPNOTSUPP;
	if (pathname[0] != '/' || rule->listnr != AUDIT_FILTER_EXIT || op != Audit_equal ||
	    rule->inode_f || rule->watch || rule->tree)
		return -EINVAL;
	tree = (struct audit_tree *)kmalloc(sizeof(*tree) + len + 1, GFP_KERNEL);
	if (!tree)
		return -ENOMEM;
	atomic_set(&tree->count, 1);
	tree->goner = 0;
	tree->root = NULL;
	INIT_LIST_HEAD(&tree->chunks);
	INIT_LIST_HEAD(&tree->rules);
	INIT_LIST_HEAD(&tree->list);
	memcpy(tree->pathname, pathname, len + 1);
	rule->tree = tree;
	return 0;
}

// ---- chunks ----

static void audit_tree_free_mark(struct fsnotify_mark *mark)
{
	kfree(container_of(mark, struct audit_chunk, mark));
}

struct audit_chunk *audit_tree_lookup(const struct inode *inode)
{
	struct fsnotify_mark *mark =
		fsnotify_find_inode_mark(audit_tree_group, (struct inode *)inode);

	return mark ? container_of(mark, struct audit_chunk, mark) : NULL;
}

void audit_put_chunk(struct audit_chunk *chunk)
{
	fsnotify_put_mark(&chunk->mark);
}

bool audit_tree_match(struct audit_chunk *chunk, struct audit_tree *tree)
{
	struct audit_node *n;
	bool found = false;

	spin_lock(&hash_lock);
	list_for_each_entry(n, &chunk->owners, clist) {
		if (n->owner == tree) {
			found = true;
			break;
		}
	}
	spin_unlock(&hash_lock);
	return found;
}

// Gives the tree a slot in the chunk of inode, made when the inode has none.
static int tag_inode(struct audit_tree *tree, struct inode *inode)
{
	struct audit_chunk *chunk;
	struct audit_node *node, *n;
	int err;

	node = (struct audit_node *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node)
		return -ENOMEM;
	chunk = audit_tree_lookup(inode);
	if (!chunk) {
		chunk = (struct audit_chunk *)kzalloc(sizeof(*chunk), GFP_KERNEL);
		if (!chunk) {
			kfree(node);
			return -ENOMEM;
		}
		INIT_LIST_HEAD(&chunk->owners);
		fsnotify_init_mark(&chunk->mark, audit_tree_free_mark);
		// Events are of no interest; a mask keeps the inode (and its mark) in memory.
		chunk->mark.mask = FSN_IGNORED;
		err = fsnotify_add_mark(&chunk->mark, audit_tree_group, inode, NULL, 0);
		if (err) {
			audit_put_chunk(chunk);
			kfree(node);
			return -ENOSPC;
		}
	}
	err = 0;
	spin_lock(&hash_lock);
	if (chunk->dead) {
		err = -ENOENT;
		goto out;
	}
	if (tree->goner)
		goto out;
	list_for_each_entry(n, &chunk->owners, clist)
		if (n->owner == tree)
			goto out;
	node->owner = tree;
	node->chunk = chunk;
	get_tree(tree);
	list_add_tail(&node->clist, &chunk->owners);
	list_add_tail(&node->list, &tree->chunks);
	chunk->count++;
	if (!tree->root)
		tree->root = chunk;
	node = NULL;
out:
	spin_unlock(&hash_lock);
	kfree(node);
	audit_put_chunk(chunk); // the lookup's, or the creator's of a new one
	return err;
}

static int tag_mount_root(struct dentry *root, void *tree)
{
	return tag_inode((struct audit_tree *)tree, root->d_inode);
}

// The directory and the root of every mount below it.
static int tag_mounts(struct audit_tree *tree, const struct path *path)
{
	return iterate_mounts_under(path, tag_mount_root, tree);
}

// Removes one slot; the chunk goes with its last one.
static void untag_node(struct audit_node *node)
{
	struct audit_chunk *chunk = node->chunk;
	struct audit_tree *tree = node->owner;
	bool last;

	spin_lock(&hash_lock);
	list_del(&node->clist);
	list_del(&node->list);
	if (tree->root == chunk)
		tree->root = NULL;
	last = --chunk->count == 0 && !chunk->dead;
	if (last)
		chunk->dead = true;
	spin_unlock(&hash_lock);
	kfree(node);
	if (last) {
		fsnotify_get_mark(&chunk->mark);
		fsnotify_destroy_mark(&chunk->mark, audit_tree_group);
		fsnotify_put_mark(&chunk->mark);
	}
	audit_put_tree(tree);
}

// All slots of a tree that is going.
static void prune_tree(struct audit_tree *tree)
{
	get_tree(tree);
	for (;;) {
		struct audit_node *node = NULL;

		spin_lock(&hash_lock);
		if (!list_empty(&tree->chunks))
			node = list_first_entry(&tree->chunks, struct audit_node, list);
		spin_unlock(&hash_lock);
		if (!node)
			break;
		untag_node(node);
	}
	audit_put_tree(tree);
}

// audit_filter_mutex held: the tree is no longer live.
static void tree_gone(struct audit_tree *tree)
{
	tree->goner = 1;
	list_del_init(&tree->list);
	audit_n_trees--;
}

// audit_filter_mutex held: every rule of the tree goes, each reported.
static void kill_rules(struct audit_tree *tree)
{
	struct audit_krule *r, *next;

	list_for_each_entry_safe(r, next, &tree->rules, rlist) {
		struct audit_buffer *ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_CONFIG_CHANGE);

		if (ab) {
			audit_log_format(ab, "op=");
			audit_log_string(ab, "remove_rule");
			audit_log_format(ab, " dir=");
			audit_log_untrustedstring(ab, tree->pathname);
			audit_log_key(ab, r->filterkey);
			audit_log_format(ab, " list=%d res=1", r->listnr);
			audit_log_end(ab);
		}
		list_del_init(&r->rlist);
		audit_kill_rule(container_of(r, struct audit_entry, rule));
	}
}

// The notification layer frees a chunk's mark with its inode (deleted, or its file system
// unmounted): the trees rooted there go with their rules. Our own removals mark the chunk dead
// first, so they never come here holding the filter lock.
static void audit_tree_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *)
{
	struct audit_chunk *chunk = container_of(mark, struct audit_chunk, mark);
	struct audit_node *node, *next;
	LIST_HEAD(dying);
	LIST_HEAD(nodes);

	spin_lock(&hash_lock);
	bool dead = chunk->dead;
	spin_unlock(&hash_lock);
	if (dead)
		return;
	mutex_lock(&audit_filter_mutex);
	spin_lock(&hash_lock);
	if (chunk->dead) {
		spin_unlock(&hash_lock);
		mutex_unlock(&audit_filter_mutex);
		return;
	}
	chunk->dead = true;
	list_for_each_entry_safe(node, next, &chunk->owners, clist) {
		struct audit_tree *tree = node->owner;

		if (tree->root == chunk) {
			tree->root = NULL;
			if (!tree->goner) {
				get_tree(tree);
				tree->goner = 1;
				list_move(&tree->list, &dying);
			}
		}
		list_del(&node->clist);
		list_del(&node->list);
		list_add(&node->clist, &nodes);
		chunk->count--;
	}
	spin_unlock(&hash_lock);
	list_for_each_entry_safe(node, next, &nodes, clist) {
		audit_put_tree(node->owner);
		kfree(node);
	}
	while (!list_empty(&dying)) {
		struct audit_tree *tree = list_first_entry(&dying, struct audit_tree, list);

		list_del_init(&tree->list);
		audit_n_trees--;
		kill_rules(tree);
		prune_tree(tree);
		audit_put_tree(tree);
	}
	mutex_unlock(&audit_filter_mutex);
}

static int audit_tree_handle_event(struct fsnotify_group *, struct inode *, struct fsnotify_mark *,
				   struct fsnotify_mark *, u32, void *, int,
				   const unsigned char *, u32)
{
	return 0;
}

static const struct fsnotify_ops audit_tree_ops = {
	.handle_event = audit_tree_handle_event,
	.free_group_priv = NULL,
	.freeing_mark = audit_tree_freeing_mark,
	.free_event = NULL,
};

// ---- rules ----

static struct audit_tree *find_live_tree(const char *pathname)
{
	struct audit_tree *tree;

	list_for_each_entry(tree, &tree_list, list)
		if (!tree->goner && !strcmp(tree->pathname, pathname))
			return tree;
	return NULL;
}

// audit_filter_mutex held, released while the directory is looked up and tagged.
int audit_add_tree_rule(struct audit_krule *rule)
{
	struct audit_tree *seed = rule->tree, *tree;
	struct path path;
	int err;

	tree = find_live_tree(seed->pathname);
	if (tree) {
		// The rule's reference moves to the tree already there.
		get_tree(tree);
		rule->tree = tree;
		audit_put_tree(seed);
		list_add(&rule->rlist, &tree->rules);
		return 0;
	}
	tree = seed;
	list_add(&tree->list, &tree_list);
	audit_n_trees++;
	mutex_unlock(&audit_filter_mutex);

	err = kern_path(tree->pathname, 0, &path);
	if (!err) {
		err = tag_mounts(tree, &path);
		path_put(&path);
	}

	mutex_lock(&audit_filter_mutex);
	// Its directory went while it was tagged.
	if (!err && tree->goner)
		err = -ENOENT;
	if (err) {
		if (!tree->goner)
			tree_gone(tree);
		mutex_unlock(&audit_filter_mutex);
		prune_tree(tree);
		mutex_lock(&audit_filter_mutex);
		return err;
	}
	// Only now does the rule count as added: a tree killed before has no rule to report.
	list_add(&rule->rlist, &tree->rules);
	return 0;
}

// audit_filter_mutex held: the last rule of a tree takes its tags with it.
int audit_remove_tree_rule(struct audit_krule *rule)
{
	struct audit_tree *tree = rule->tree;

	if (!tree)
		return 0;
	list_del_init(&rule->rlist);
	if (list_empty(&tree->rules) && !tree->goner) {
		tree_gone(tree);
		prune_tree(tree);
	}
	return 1;
}

// The live trees, each with a reference, so that paths are looked up without the filter lock (a
// lookup may wait for a directory that a task deleting it holds while it takes the filter lock).
static struct audit_tree **live_trees(int *n)
{
	struct audit_tree **v, *tree;
	int count = 0;

	mutex_lock(&audit_filter_mutex);
	v = (struct audit_tree **)kcalloc((size_t)audit_n_trees + 1, sizeof(*v), GFP_KERNEL);
	if (v) {
		list_for_each_entry(tree, &tree_list, list) {
			get_tree(tree);
			v[count++] = tree;
		}
	}
	mutex_unlock(&audit_filter_mutex);
	*n = count;
	return v;
}

static void put_trees(struct audit_tree **v, int n)
{
	for (int i = 0; i < n; i++)
		audit_put_tree(v[i]);
	kfree(v);
}

// Trees whose directory is no longer found where their path says go with their rules.
void audit_trim_trees(void)
{
	int n;
	struct audit_tree **v = live_trees(&n);

	if (!v)
		return;
	for (int i = 0; i < n; i++) {
		struct audit_tree *tree = v[i];
		struct audit_chunk *chunk = NULL;
		struct path path;

		if (!kern_path(tree->pathname, 0, &path)) {
			chunk = audit_tree_lookup(path.dentry->d_inode);
			path_put(&path);
		}
		mutex_lock(&audit_filter_mutex);
		spin_lock(&hash_lock);
		bool rooted = chunk && tree->root == chunk;
		spin_unlock(&hash_lock);
		if (!rooted && !tree->goner) {
			tree_gone(tree);
			kill_rules(tree);
			prune_tree(tree);
		}
		mutex_unlock(&audit_filter_mutex);
		if (chunk)
			audit_put_chunk(chunk);
	}
	put_trees(v, n);
}

// Every tree at or under old is also tagged at new.
int audit_tag_tree(char *old, char *newp)
{
	struct path old_path, new_path;
	struct audit_tree **v;
	int err, n;

	if (!audit_tree_group)
		return -EOPNOTSUPP;
	err = kern_path(newp, 0, &new_path);
	if (err)
		return err;
	err = kern_path(old, 0, &old_path);
	if (err) {
		path_put(&new_path);
		return err;
	}
	v = live_trees(&n);
	if (!v)
		err = -ENOMEM;
	for (int i = 0; v && i < n && !err; i++) {
		struct path tree_path;

		if (kern_path(v[i]->pathname, 0, &tree_path))
			continue;
		if (path_is_under(&tree_path, &old_path))
			err = tag_mounts(v[i], &new_path);
		path_put(&tree_path);
	}
	if (v)
		put_trees(v, n);
	path_put(&old_path);
	path_put(&new_path);
	return err;
}

static int __init audit_tree_init(void)
{
	audit_tree_group = audit_notify_group(&audit_tree_ops,
					      "cannot initialize fsnotify group for rectree watches");
	return 0;
}
device_initcall(audit_tree_init);
}
