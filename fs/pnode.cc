// Mount propagation: peer groups (the mnt_share ring, one group id), slaves (on their master's
// mnt_slave_list) and the walks over them that repeat a mount or an unmount below every receiver.
//
// Everything here runs under namespace_sem held for writing; the single set of propagation
// state below is only valid because that semaphore serialises all propagations.
#include "internal.h"
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/errno.h>

static inline bool peers(const struct mount *m1, const struct mount *m2)
{
	return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

// Another member of the group to hand the slaves to: one with the same root sees the same tree,
// so it is preferred.
static struct mount *pick_new_master(struct mount *mnt)
{
	struct mount *m;

	if (list_empty(&mnt->mnt_share))
		return nullptr;
	for (m = next_peer(mnt); m != mnt; m = next_peer(m))
		if (m->mnt.mnt_root == mnt->mnt.mnt_root)
			return m;
	return next_peer(mnt);
}

static void do_make_slave(struct mount *mnt)
{
	struct mount *master = pick_new_master(mnt);
	struct mount *slave_mnt;

	if (mnt->mnt_group_id && IS_MNT_SHARED(mnt) && list_empty(&mnt->mnt_share))
		mnt_release_group_id(mnt);
	list_del_init(&mnt->mnt_share);
	mnt->mnt_group_id = 0;
	if (!master)
		master = mnt->mnt_master;
	if (master) {
		list_for_each_entry(slave_mnt, &mnt->mnt_slave_list, mnt_slave)
			slave_mnt->mnt_master = master;
		list_move(&mnt->mnt_slave, &master->mnt_slave_list);
		list_splice_init(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
	} else {
		while (!list_empty(&mnt->mnt_slave_list)) {
			slave_mnt = list_first_entry(&mnt->mnt_slave_list, struct mount, mnt_slave);
			list_del_init(&slave_mnt->mnt_slave);
			slave_mnt->mnt_master = nullptr;
		}
	}
	mnt->mnt_master = master;
	CLEAR_MNT_SHARED(mnt);
}

// type is one of MS_SHARED, MS_SLAVE, MS_PRIVATE, MS_UNBINDABLE; a mount made shared already has
// its group id.
void change_mnt_propagation(struct mount *mnt, int type)
{
	if (type == MS_SHARED) {
		set_mnt_shared(mnt);
		return;
	}
	do_make_slave(mnt);
	if (type != MS_SLAVE) {
		list_del_init(&mnt->mnt_slave);
		mnt->mnt_master = nullptr;
		if (type == MS_UNBINDABLE)
			mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
		else
			mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
	}
}

// Every mount that receives propagation from origin, depth first, each once, origin excluded.
static struct mount *propagation_next(struct mount *m, struct mount *origin)
{
	if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
		return first_slave(m);
	for (;;) {
		struct mount *master = m->mnt_master;

		if (master == origin->mnt_master) {
			struct mount *next = next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (m->mnt_slave.next != &master->mnt_slave_list)
			return next_slave(m);
		m = master;
	}
}

// The first mount of the next group of slaves below origin, or none.
static struct mount *next_group(struct mount *m, struct mount *origin)
{
	for (;;) {
		for (;;) {
			struct mount *next;

			if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
				return first_slave(m);
			next = next_peer(m);
			if (m->mnt_group_id == origin->mnt_group_id) {
				if (next == origin)
					return nullptr;
			} else if (m->mnt_slave.next != &next->mnt_slave) {
				break;
			}
			m = next;
		}
		// m is the last member of its group: climb.
		for (;;) {
			struct mount *master = m->mnt_master;

			if (m->mnt_slave.next != &master->mnt_slave_list)
				return next_slave(m);
			m = next_peer(master);
			if (master->mnt_group_id == origin->mnt_group_id)
				break;
			if (master->mnt_slave.next == &m->mnt_slave)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

static struct mount *last_dest, *last_source, *dest_master;
static struct dentry *mp;
static struct hlist_head *list;

static int propagate_one(struct mount *m)
{
	struct mount *child;
	int type;

	if (IS_MNT_NEW(m))
		return 0;
	// A receiver whose root does not contain the spot cannot see it.
	if (!is_subdir(mp, m->mnt.mnt_root))
		return 0;
	if (peers(m, last_dest)) {
		type = COPY_MAKE_SHARED;
	} else {
		struct mount *n, *p;

		for (n = m;; n = p) {
			p = n->mnt_master;
			if (p == dest_master || IS_MNT_MARKED(p))
				break;
		}
		while (last_dest->mnt_master != p) {
			last_source = last_source->mnt_master;
			last_dest = last_source->mnt_parent;
		}
		if (!peers(n, last_dest)) {
			last_source = last_source->mnt_master;
			last_dest = last_source->mnt_parent;
		}
		type = COPY_SLAVE;
		if (IS_MNT_SHARED(m))
			type |= COPY_MAKE_SHARED;
	}
	if (m->mnt_ns->user_ns != current_mnt_ns()->user_ns)
		type |= COPY_UNPRIVILEGED;
	child = copy_tree(last_source, last_source->mnt.mnt_root, type);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	child->mnt.mnt_flags &= ~MNT_LOCKED;
	mnt_set_mountpoint(m, mp, child);
	last_dest = m;
	last_source = child;
	if (m->mnt_master != dest_master) {
		write_seqlock(&mount_lock);
		SET_MNT_MARK(m->mnt_master);
		write_sequnlock(&mount_lock);
	}
	hlist_add_head(&child->mnt_hash, list);
	return 0;
}

// Copies source_mnt for every receiver of dest_mnt, mounted at dest_mp there but not committed,
// onto tree_list (through mnt_hash). On error the caller removes what was collected.
int propagate_mnt(struct mount *dest_mnt, struct dentry *dest_mp, struct mount *source_mnt,
		  struct hlist_head *tree_list)
{
	struct mount *m, *n;
	int ret = 0;

	last_dest = dest_mnt;
	last_source = source_mnt;
	mp = dest_mp;
	list = tree_list;
	dest_master = dest_mnt->mnt_master;

	for (n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
		ret = propagate_one(n);
		if (ret)
			goto out;
	}
	for (m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
		n = m;
		do {
			ret = propagate_one(n);
			if (ret)
				goto out;
			n = next_peer(n);
		} while (n != m);
	}
out:
	write_seqlock(&mount_lock);
	hlist_for_each_entry(n, tree_list, mnt_hash) {
		m = n->mnt_parent;
		if (m->mnt_master != dest_mnt->mnt_master)
			CLEAR_MNT_MARK(m->mnt_master);
	}
	write_sequnlock(&mount_lock);
	return ret;
}

// mount_lock held.
static bool refcount_exceeds(struct mount *mnt, int count)
{
	return mnt->mnt_count > count;
}

// Whether mnt or any copy of it propagated to its parent's receivers is in use. mount_lock held.
int propagate_mount_busy(struct mount *mnt, int refcnt)
{
	struct mount *parent = mnt->mnt_parent;
	struct mount *m, *child;

	if (mnt == parent)
		return refcount_exceeds(mnt, refcnt);
	if (!list_empty(&mnt->mnt_mounts) || refcount_exceeds(mnt, refcnt))
		return 1;
	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
		if (child && list_empty(&child->mnt_mounts) && refcount_exceeds(child, 1))
			return 1;
	}
	return 0;
}

void propagate_mount_unlock(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;
	struct mount *m, *child;

	BUG_ON(parent == mnt);
	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
		if (child)
			child->mnt.mnt_flags &= ~MNT_LOCKED;
	}
}

static void mark_umount_candidates(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;
	struct mount *m, *child;

	BUG_ON(parent == mnt);
	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
		if (child && (!IS_MNT_LOCKED(child) || IS_MNT_MARKED(m)))
			SET_MNT_MARK(child);
	}
}

static void __propagate_umount(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;
	struct mount *m, *child;

	BUG_ON(parent == mnt);
	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
		if (!child || !IS_MNT_MARKED(child))
			continue;
		CLEAR_MNT_MARK(child);
		// A copy with mounts of its own on it stays.
		if (list_empty(&child->mnt_mounts)) {
			list_del_init(&child->mnt_child);
			child->mnt.mnt_flags |= MNT_UMOUNT;
			list_move_tail(&child->mnt_list, &mnt->mnt_list);
		}
	}
}

// Adds to the unmount list (through mnt_list) the propagated copies that must go with it.
// namespace_sem and mount_lock held.
void propagate_umount(struct list_head *head)
{
	struct mount *mnt;

	list_for_each_entry_reverse(mnt, head, mnt_list)
		mark_umount_candidates(mnt);
	list_for_each_entry(mnt, head, mnt_list)
		__propagate_umount(mnt);
}

// A peer of mnt in the namespace whose root is reachable from root, or none.
static struct mount *get_peer_under_root(struct mount *mnt, struct mnt_namespace *ns,
					 const struct path *root)
{
	struct mount *m = mnt;

	do {
		if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
			return m;
		m = next_peer(m);
	} while (m != mnt);
	return nullptr;
}

// The group id of the nearest master that has a peer visible from root; 0 if none.
int get_dominating_id(struct mount *mnt, const struct path *root)
{
	struct mount *m;

	for (m = mnt->mnt_master; m; m = m->mnt_master) {
		struct mount *d = get_peer_under_root(m, mnt->mnt_ns, root);
		if (d)
			return d->mnt_group_id;
	}
	return 0;
}
