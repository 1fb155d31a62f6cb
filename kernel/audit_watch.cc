// Path watches: a rule on one path name, whether or not a file is there yet. The directory of
// every watched path carries a mark of the watch group; its events move the watch to the inode
// now found at the path (copying the rules into the new inode's bucket) or drop the rules when
// the directory itself goes.
#define pr_fmt(fmt) "audit: " fmt
#include "audit.h"
#include "audit_rule.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/user_namespace.h>
#include <norvo/mutex.h>
#include <norvo/rculist.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/namei.h>
#include <norvo/path.h>
#include <norvo/init.h>
#include <norvo/fsnotify_backend.h>
#include <asm/atomic.h>

extern "C" {

struct audit_watch {
	atomic_t count; // one per rule, and one while attached to a parent
	dev_t dev; // all ones while no file is at the path
	unsigned long ino;
	char *path;
	struct audit_parent *parent;
	struct list_head wlist; // in the parent's watches
	struct list_head rules; // audit_krule.rlist
};

// One watched directory; lives as long as its mark.
struct audit_parent {
	struct list_head watches;
	struct fsnotify_mark mark;
};

static struct fsnotify_group *audit_watch_group;

#define AUDIT_FS_WATCH                                                                         \
	(FSN_MOVED_FROM | FSN_MOVED_TO | FSN_CREATE | FSN_DELETE | FSN_DELETE_SELF |           \
	 FSN_MOVE_SELF | FSN_EVENT_ON_CHILD)
static_assert(AUDIT_FS_WATCH == 0x08000FC0);

#define AUDIT_DEV_UNSET ((dev_t)-1)
#define AUDIT_INO_UNSET ((unsigned long)-1)

static void audit_free_parent(struct fsnotify_mark *mark)
{
	struct audit_parent *parent = container_of(mark, struct audit_parent, mark);

	WARN_ON(!list_empty(&parent->watches));
	kfree(parent);
}

static void audit_get_parent(struct audit_parent *parent)
{
	fsnotify_get_mark(&parent->mark);
}

static void audit_put_parent(struct audit_parent *parent)
{
	fsnotify_put_mark(&parent->mark);
}

// The parent of an inode with one reference, or none.
static struct audit_parent *audit_find_parent(struct inode *inode)
{
	struct fsnotify_mark *mark = fsnotify_find_inode_mark(audit_watch_group, inode);

	return mark ? container_of(mark, struct audit_parent, mark) : NULL;
}

void audit_get_watch(struct audit_watch *watch)
{
	atomic_inc(&watch->count);
}

void audit_put_watch(struct audit_watch *watch)
{
	if (!atomic_dec_and_test(&watch->count))
		return;
	WARN_ON(watch->parent);
	WARN_ON(!list_empty(&watch->rules));
	kfree(watch->path);
	kfree(watch);
}

char *audit_watch_path(struct audit_watch *watch)
{
	return watch->path;
}

unsigned long audit_watch_inode(struct audit_watch *watch)
{
	return watch->ino;
}

int audit_watch_compare(struct audit_watch *watch, unsigned long ino, u32 dev)
{
	return watch->ino != AUDIT_INO_UNSET && watch->ino == ino && watch->dev == dev;
}

// Leaves the parent, dropping the two references between them.
static void audit_remove_watch(struct audit_watch *watch)
{
	list_del(&watch->wlist);
	audit_put_parent(watch->parent);
	watch->parent = NULL;
	audit_put_watch(watch);
}

static struct audit_watch *audit_init_watch(char *path)
{
	struct audit_watch *watch = (struct audit_watch *)kzalloc(sizeof(*watch), GFP_KERNEL);

	if (!watch)
		return NULL;
	INIT_LIST_HEAD(&watch->rules);
	atomic_set(&watch->count, 1);
	watch->path = path;
	watch->dev = AUDIT_DEV_UNSET;
	watch->ino = AUDIT_INO_UNSET;
	return watch;
}

int audit_to_watch(struct audit_krule *krule, char *path, int len, u32 op)
{
	struct audit_watch *watch;

	if (!audit_watch_group)
		return -EOPNOTSUPP;
	if (path[0] != '/' || path[len - 1] == '/' || krule->listnr != AUDIT_FILTER_EXIT ||
	    op != Audit_equal || krule->inode_f || krule->watch || krule->tree)
		return -EINVAL;
	watch = audit_init_watch(path);
	if (!watch)
		return -ENOMEM;
	audit_get_watch(watch);
	krule->watch = watch;
	return 0;
}

// ---- adding ----

static struct audit_parent *audit_init_parent(struct inode *inode, int *err)
{
	struct audit_parent *parent = (struct audit_parent *)kzalloc(sizeof(*parent), GFP_KERNEL);

	if (!parent) {
		*err = -ENOMEM;
		return NULL;
	}
	INIT_LIST_HEAD(&parent->watches);
	fsnotify_init_mark(&parent->mark, audit_free_parent);
	parent->mark.mask = AUDIT_FS_WATCH;
	*err = fsnotify_add_mark(&parent->mark, audit_watch_group, inode, NULL, 0);
	if (*err) {
		// The failed add has released the mark's list reference; this is the creator's.
		audit_put_parent(parent);
		return NULL;
	}
	return parent;
}

// The directory of the watch's path, and the inode now at the path.
static int audit_get_nd(struct audit_watch *watch, struct path *parent)
{
	int plen = parent_len(watch->path);
	char *dir = kstrndup(watch->path, (size_t)plen, GFP_KERNEL);
	const char *last = watch->path + plen;
	struct dentry *d;
	int err;

	if (!dir)
		return -ENOMEM;
	err = kern_path(dir, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, parent);
	kfree(dir);
	if (err)
		return err;
	inode_lock(parent->dentry->d_inode);
	d = lookup_one_len(last, parent->dentry, (int)strlen(last));
	inode_unlock(parent->dentry->d_inode);
	if (IS_ERR(d)) {
		path_put(parent);
		return (int)PTR_ERR(d);
	}
	if (d->d_inode) {
		watch->dev = d->d_inode->i_sb->s_dev;
		watch->ino = d->d_inode->i_ino;
	}
	dput(d);
	return 0;
}

// A watch of the same path already there takes the rule; else the new watch joins the parent.
static void audit_add_to_parent(struct audit_krule *krule, struct audit_parent *parent)
{
	struct audit_watch *w, *watch = krule->watch;

	list_for_each_entry(w, &parent->watches, wlist) {
		if (strcmp(watch->path, w->path))
			continue;
		// The rule's reference and the watch's first one.
		audit_put_watch(watch);
		audit_put_watch(watch);
		audit_get_watch(w);
		krule->watch = w;
		return;
	}
	// The watch's first reference becomes the parent's.
	audit_get_parent(parent);
	watch->parent = parent;
	list_add(&watch->wlist, &parent->watches);
}

int audit_add_watch(struct audit_krule *krule, struct list_head **list)
{
	struct audit_watch *watch = krule->watch;
	struct audit_parent *parent;
	struct path dir;
	int err;

	// The lookup may sleep on the file system: the rule lists stay usable meanwhile.
	mutex_unlock(&audit_filter_mutex);
	err = audit_get_nd(watch, &dir);
	mutex_lock(&audit_filter_mutex);
	if (err)
		return err;
	parent = audit_find_parent(dir.dentry->d_inode);
	if (!parent) {
		parent = audit_init_parent(dir.dentry->d_inode, &err);
		if (!parent) {
			path_put(&dir);
			return err;
		}
	}
	audit_add_to_parent(krule, parent);
	watch = krule->watch;
	list_add(&krule->rlist, &watch->rules);
	*list = &audit_inode_hash[watch->ino % AUDIT_INODE_BUCKETS];
	audit_put_parent(parent); // the lookup's, or the creator's of a new one
	path_put(&dir);
	return 0;
}

void audit_remove_watch_rule(struct audit_krule *krule)
{
	struct audit_watch *watch = krule->watch;
	struct audit_parent *parent = watch->parent;

	list_del(&krule->rlist);
	if (!list_empty(&watch->rules) || !parent)
		return;
	audit_remove_watch(watch);
	if (list_empty(&parent->watches)) {
		audit_get_parent(parent);
		fsnotify_destroy_mark(&parent->mark, audit_watch_group);
		audit_put_parent(parent);
	}
}

// ---- events ----

static void audit_watch_log_rule_change(struct audit_krule *r, struct audit_watch *w,
					const char *op)
{
	struct audit_buffer *ab;

	if (!audit_enabled)
		return;
	ab = audit_log_start(NULL, GFP_NOFS, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return;
	audit_log_format(ab, "auid=%u ses=%u op=", from_kuid(&init_user_ns, current->loginuid),
			 current->sessionid);
	audit_log_string(ab, op);
	audit_log_format(ab, " path=");
	audit_log_untrustedstring(ab, w->path);
	audit_log_key(ab, r->filterkey);
	audit_log_format(ab, " list=%d res=1", r->listnr);
	audit_log_end(ab);
}

// The rules of the first watch whose path ends in dname move to a new watch with the inode now
// found there (none when invalidating).
static void audit_update_watch(struct audit_parent *parent, const char *dname, dev_t dev,
			       unsigned long ino, bool invalidating)
{
	struct audit_watch *owatch, *nwatch, *nextw;
	struct audit_krule *r, *nextr;
	struct audit_entry *oentry, *nentry;

	mutex_lock(&audit_filter_mutex);
	list_for_each_entry_safe(owatch, nextw, &parent->watches, wlist) {
		if (audit_compare_dname_path(dname, owatch->path, -1))
			continue;
		// The call that removes the file is judged while the old rules still apply.
		if (invalidating)
			audit_filter_current_inodes();
		char *path = kstrdup(owatch->path, GFP_NOFS);
		nwatch = path ? audit_init_watch(path) : NULL;
		if (!nwatch) {
			kfree(path);
			audit_panic("error updating watch, skipping");
			break;
		}
		audit_get_parent(parent);
		nwatch->parent = parent;
		nwatch->dev = dev;
		nwatch->ino = ino;

		list_for_each_entry_safe(r, nextr, &owatch->rules, rlist) {
			oentry = container_of(r, struct audit_entry, rule);
			list_del(&oentry->rule.rlist);
			list_del_rcu(&oentry->list);
			nentry = audit_dupe_rule(&oentry->rule);
			if (!nentry) {
				list_del(&oentry->rule.list);
				audit_panic("error updating watch, removing");
			} else {
				// The copy took a reference on the old watch.
				audit_put_watch(nentry->rule.watch);
				audit_get_watch(nwatch);
				nentry->rule.watch = nwatch;
				list_add(&nentry->rule.rlist, &nwatch->rules);
				list_add_rcu(&nentry->list,
					     &audit_inode_hash[nwatch->ino % AUDIT_INODE_BUCKETS]);
				list_replace(&oentry->rule.list, &nentry->rule.list);
			}
			audit_watch_log_rule_change(r, owatch, "updated_rules");
			call_rcu(&oentry->rcu, audit_free_rule_rcu);
		}
		audit_remove_watch(owatch);
		list_add(&nwatch->wlist, &parent->watches);
		break;
	}
	mutex_unlock(&audit_filter_mutex);
}

// The directory is gone: every rule of every watch in it goes with it.
static void audit_remove_parent_watches(struct audit_parent *parent)
{
	struct audit_watch *w, *nextw;
	struct audit_krule *r, *nextr;

	mutex_lock(&audit_filter_mutex);
	list_for_each_entry_safe(w, nextw, &parent->watches, wlist) {
		list_for_each_entry_safe(r, nextr, &w->rules, rlist) {
			struct audit_entry *e = container_of(r, struct audit_entry, rule);

			audit_watch_log_rule_change(r, w, "remove_rule");
			list_del(&r->rlist);
			audit_kill_rule(e);
		}
		audit_remove_watch(w);
	}
	mutex_unlock(&audit_filter_mutex);
}

static int audit_watch_handle_event(struct fsnotify_group *, struct inode *,
				    struct fsnotify_mark *inode_mark, struct fsnotify_mark *,
				    u32 mask, void *data, int data_type,
				    const unsigned char *dname, u32)
{
	struct audit_parent *parent;
	struct inode *inode;

	if (!inode_mark)
		return 0;
	parent = container_of(inode_mark, struct audit_parent, mark);
	if (data_type == FSN_DATA_INODE)
		inode = (struct inode *)data;
	else if (data_type == FSN_DATA_PATH)
		inode = ((const struct path *)data)->dentry->d_inode;
	else
		return 0;

	if ((mask & (FSN_CREATE | FSN_MOVED_TO)) && inode && dname)
		audit_update_watch(parent, (const char *)dname, inode->i_sb->s_dev, inode->i_ino,
				   false);
	else if ((mask & (FSN_DELETE | FSN_MOVED_FROM)) && dname)
		audit_update_watch(parent, (const char *)dname, AUDIT_DEV_UNSET, AUDIT_INO_UNSET,
				   true);
	else if (mask & (FSN_DELETE_SELF | FSN_UNMOUNT | FSN_MOVE_SELF)) {
		audit_remove_parent_watches(parent);
		audit_get_parent(parent);
		fsnotify_destroy_mark(&parent->mark, audit_watch_group);
		audit_put_parent(parent);
	}
	return 0;
}

// A directory whose mark goes with its inode (its file system unmounted) takes its rules along;
// our own removals leave no watch behind, so they never come here with the filter lock held.
static void audit_watch_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *)
{
	struct audit_parent *parent = container_of(mark, struct audit_parent, mark);

	if (!list_empty(&parent->watches))
		audit_remove_parent_watches(parent);
}

static const struct fsnotify_ops audit_watch_fsnotify_ops = {
	.handle_event = audit_watch_handle_event,
	.free_group_priv = NULL,
	.freeing_mark = audit_watch_freeing_mark,
	.free_event = NULL,
};

struct fsnotify_group *audit_notify_group(const struct fsnotify_ops *ops, const char *failure)
{
	struct fsnotify_group *group = fsnotify_alloc_group(ops);

	if (!IS_ERR(group))
		return group;
	audit_panic(failure);
	return NULL;
}

static int __init audit_watch_init(void)
{
	audit_watch_group = audit_notify_group(&audit_watch_fsnotify_ops,
					       "cannot create audit fsnotify group");
	return 0;
}
device_initcall(audit_watch_init);
}
