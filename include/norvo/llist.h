// Lock-free singly linked lists, newest first.
//
// Any number of producers may push (llist_add, llist_add_batch) concurrently with each other,
// with llist_del_all, and with one consumer in llist_del_first. Two concurrent llist_del_first
// calls are not allowed: a node popped and pushed again between another popper's load and its
// compare-and-exchange would corrupt the list (the ABA problem).
#pragma once
#include <norvo/types.h>
#include <norvo/kernel.h>

struct llist_node {
	struct llist_node *next;
};

struct llist_head {
	struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) { NULL }
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

extern "C" {
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
		     struct llist_head *head);
struct llist_node *llist_del_first(struct llist_head *head);
struct llist_node *llist_reverse_order(struct llist_node *head);
}

static inline void init_llist_head(struct llist_head *list)
{
	list->first = NULL;
}

static inline bool llist_empty(const struct llist_head *head)
{
	return READ_ONCE(head->first) == NULL;
}

static inline struct llist_node *llist_next(struct llist_node *node)
{
	return node->next;
}

// True when the list was empty before: the pusher that sees true is the one to notify a consumer.
static inline bool llist_add(struct llist_node *new_, struct llist_head *head)
{
	return llist_add_batch(new_, new_, head);
}

// Detaches the whole list; safe against concurrent pushes.
static inline struct llist_node *llist_del_all(struct llist_head *head)
{
	return __atomic_exchange_n(&head->first, (struct llist_node *)NULL, __ATOMIC_SEQ_CST);
}

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_entry_safe(ptr, type, member)                          \
	({                                                           \
		struct llist_node *____ptr = (ptr);                  \
		____ptr ? llist_entry(____ptr, type, member) : NULL; \
	})
#define llist_for_each_entry(pos, node, member)                                   \
	for ((pos) = llist_entry_safe((node), __typeof__(*(pos)), member); pos;     \
	     (pos) = llist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define llist_for_each_entry_safe(pos, n, node, member)                                  \
	for (pos = llist_entry_safe((node), __typeof__(*pos), member);                      \
	     pos && (n = llist_entry_safe(pos->member.next, __typeof__(*n), member), true); \
	     pos = n)
