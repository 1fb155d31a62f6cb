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

// The new entry takes the old one's place; a reader on the old entry still finds its way on.
static inline void list_replace_rcu(struct list_head *old, struct list_head *new_)
{
	new_->next = old->next;
	new_->prev = old->prev;
	rcu_assign_pointer(list_next_rcu(new_->prev), new_);
	new_->next->prev = new_;
	old->prev = (struct list_head *)LIST_POISON2;
}

#define list_entry_rcu(ptr, type, member) container_of(READ_ONCE(ptr), type, member)

#define list_for_each_entry_rcu(pos, head, member)                                          \
	for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member);                   \
	     &pos->member != (head);                                                          \
	     pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))

// The node is published after its own links are set, so a reader finds it whole.
static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;

	n->next = first;
	n->pprev = &h->first;
	smp_wmb();
	WRITE_ONCE(h->first, n);
	if (first)
		first->pprev = &n->next;
}

// As hlist_add_head_rcu, before an existing node.
static inline void hlist_add_before_rcu(struct hlist_node *n, struct hlist_node *next)
{
	n->pprev = next->pprev;
	n->next = next;
	smp_wmb();
	WRITE_ONCE(*n->pprev, n);
	next->pprev = &n->next;
}

// As hlist_add_head_rcu, after an existing node.
static inline void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
	n->next = prev->next;
	n->pprev = &prev->next;
	smp_wmb();
	WRITE_ONCE(prev->next, n);
	if (n->next)
		n->next->pprev = &n->next;
}

// The forward link stays for readers standing on the node.
static inline void hlist_del_rcu(struct hlist_node *n)
{
	__hlist_del(n);
	n->pprev = (struct hlist_node **)LIST_POISON2;
}

static inline void hlist_del_init_rcu(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		n->pprev = NULL;
	}
}

#define hlist_for_each_entry_rcu(pos, head, member)                                         \
	for (pos = hlist_entry_safe(READ_ONCE((head)->first), __typeof__(*(pos)), member); pos;  \
	     pos = hlist_entry_safe(READ_ONCE((pos)->member.next), __typeof__(*(pos)), member))
