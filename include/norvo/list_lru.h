// list_lru: a per-node list of objects that a shrinker walks, each object linked by a list_head
// of its own (on a list exactly when the head is not empty). One memory node here.
#pragma once
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/types.h>

enum lru_status {
	LRU_REMOVED,	   // the item was removed from the list
	LRU_REMOVED_RETRY, // removed, the lock was dropped: restart
	LRU_ROTATE,	   // move the item to the tail
	LRU_SKIP,	   // leave it where it is
	LRU_RETRY,	   // the lock was dropped: restart
};

struct list_lru_one {
	struct list_head list;
	long nr_items;
};

struct list_lru_node {
	spinlock_t lock;
	struct list_lru_one lru;
} __attribute__((aligned(64)));

struct list_lru {
	struct list_lru_node *node;
};

struct mem_cgroup;

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, struct list_lru_one *list,
					    spinlock_t *lock, void *cb_arg);

extern "C" {
int __list_lru_init(struct list_lru *lru, bool memcg_aware, void *key);
void list_lru_destroy(struct list_lru *lru);
bool list_lru_add(struct list_lru *lru, struct list_head *item);
bool list_lru_del(struct list_lru *lru, struct list_head *item);
unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
				 void *cb_arg, unsigned long *nr_to_walk);
void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item,
			   struct list_head *head);
}

static inline int list_lru_init(struct list_lru *lru) { return __list_lru_init(lru, false, nullptr); }
static inline unsigned long list_lru_count(struct list_lru *lru) { return list_lru_count_node(lru, 0); }
static inline unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate,
					  void *cb_arg, unsigned long nr_to_walk)
{
	return list_lru_walk_node(lru, 0, isolate, cb_arg, &nr_to_walk);
}
