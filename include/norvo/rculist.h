// Lists whose readers walk them under rcu_read_lock while one updater at a time (under its own
// lock) adds and removes entries. A removed entry keeps its forward link until a grace period
// has passed, so a reader standing on it still finds its way on.
#pragma once
#include <norvo/list.h>
#include <norvo/rcupdate.h>
#include <norvo/poison.h>

#define list_next_rcu(list) (*((struct list_head __rcu **)(&(list)->next)))

static inline void list_add_rcu(struct list_head *new_, struct list_head *head)
{
	__list_add_rcu(new_, head, head->next);
}

static inline void list_add_tail_rcu(struct list_head *new_, struct list_head *head)
{
	__list_add_rcu(new_, head->prev, head);
}

// Only the backward link is poisoned: readers may still be on the entry.
static inline void list_del_rcu(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->prev = (struct list_head *)LIST_POISON2;
}

#define list_entry_rcu(ptr, type, member) container_of(READ_ONCE(ptr), type, member)

#define list_for_each_entry_rcu(pos, head, member)                                          \
	for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member);                   \
	     &pos->member != (head);                                                          \
	     pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))
