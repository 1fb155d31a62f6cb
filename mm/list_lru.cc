// list_lru: per-node lists of reclaimable objects (directory entries, inodes, page-cache nodes
// holding only shadows) that shrinkers walk. The node lock guards the list and its count; walk
// callbacks get the lock so that they may drop it, and then ask for a restart.
#include <norvo/list_lru.h>
#include <norvo/slab.h>
#include <norvo/numa.h>
#include <norvo/errno.h>
#include <norvo/bug.h>

int __list_lru_init(struct list_lru *lru, bool memcg_aware, void *key)
{
	(void)memcg_aware; // no control groups: one list per node
	(void)key;
	lru->node = (struct list_lru_node *)kcalloc(MAX_NUMNODES, sizeof(*lru->node), GFP_KERNEL);
	if (!lru->node)
		return -ENOMEM;
	for (int i = 0; i < MAX_NUMNODES; i++) {
		spin_lock_init(&lru->node[i].lock);
		INIT_LIST_HEAD(&lru->node[i].lru.list);
		lru->node[i].lru.nr_items = 0;
	}
	return 0;
}

void list_lru_destroy(struct list_lru *lru)
{
	if (!lru->node)
		return;
	kfree(lru->node);
	lru->node = nullptr;
}

bool list_lru_add(struct list_lru *lru, struct list_head *item)
{
	struct list_lru_node *nlru = &lru->node[0];
	bool added = false;

	spin_lock(&nlru->lock);
	if (list_empty(item)) {
		list_add_tail(item, &nlru->lru.list);
		nlru->lru.nr_items++;
		added = true;
	}
	spin_unlock(&nlru->lock);
	return added;
}

bool list_lru_del(struct list_lru *lru, struct list_head *item)
{
	struct list_lru_node *nlru = &lru->node[0];
	bool removed = false;

	spin_lock(&nlru->lock);
	if (!list_empty(item)) {
		list_del_init(item);
		nlru->lru.nr_items--;
		removed = true;
	}
	spin_unlock(&nlru->lock);
	return removed;
}

void list_lru_isolate(struct list_lru_one *list, struct list_head *item)
{
	list_del_init(item);
	list->nr_items--;
}

void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item,
			   struct list_head *head)
{
	list_move(item, head);
	list->nr_items--;
}

unsigned long list_lru_count_node(struct list_lru *lru, int nid)
{
	struct list_lru_node *nlru = &lru->node[nid];
	unsigned long count;

	spin_lock(&nlru->lock);
	count = (unsigned long)nlru->lru.nr_items;
	spin_unlock(&nlru->lock);
	return count;
}

unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg)
{
	(void)memcg;
	return list_lru_count_node(lru, nid);
}

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
				 void *cb_arg, unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = &lru->node[nid];
	struct list_head *item, *n;
	unsigned long isolated = 0;

	spin_lock(&nlru->lock);
restart:
	list_for_each_safe(item, n, &nlru->lru.list) {
		// Counted before the call, so that a walk that keeps restarting still ends.
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;
		switch (isolate(item, &nlru->lru, &nlru->lock, cb_arg)) {
		case LRU_REMOVED_RETRY:
			isolated++;
			goto restart;
		case LRU_REMOVED:
			isolated++;
			break;
		case LRU_ROTATE:
			list_move_tail(item, &nlru->lru.list);
			break;
		case LRU_SKIP:
			break;
		case LRU_RETRY:
			goto restart;
		default:
			BUG();
		}
	}
	spin_unlock(&nlru->lock);
	return isolated;
}

unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk)
{
	(void)memcg;
	return list_lru_walk_node(lru, nid, isolate, cb_arg, nr_to_walk);
}
