// Nulls lists: singly linked hash chains whose end is an odd marker carrying a number (usually
// the chain's slot) instead of NULL. A lock-free reader whose node moved to another chain
// mid-walk ends on a foreign marker and knows to restart; objects must then be reused only as
// objects of the same kind until a grace period passes.
//
// Writers hold the chain's lock; readers walk under RCU with the _rcu variants.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/kernel.h>
#include <norvo/rcupdate.h>
#include <norvo/poison.h>

struct hlist_nulls_node;
struct hlist_nulls_head {
	struct hlist_nulls_node *first;
};

// Same layout as hlist_node, so code that tests a plain node's back pointer reads it the same.
struct hlist_nulls_node {
	struct hlist_nulls_node *next, **pprev;
};

static inline void INIT_HLIST_NULLS_HEAD(struct hlist_nulls_head *h, unsigned long nulls)
{
	h->first = (struct hlist_nulls_node *)(1UL | (nulls << 1));
}

static inline bool is_a_nulls(const struct hlist_nulls_node *ptr)
{
	return ((unsigned long)ptr & 1) != 0;
}

static inline unsigned long get_nulls_value(const struct hlist_nulls_node *ptr)
{
	return (unsigned long)ptr >> 1;
}

static inline bool hlist_nulls_unhashed(const struct hlist_nulls_node *h)
{
	return !h->pprev;
}

static inline bool hlist_nulls_empty(const struct hlist_nulls_head *h)
{
	return is_a_nulls(READ_ONCE(h->first));
}

static inline void __hlist_nulls_del(struct hlist_nulls_node *n)
{
	struct hlist_nulls_node *next = n->next;
	struct hlist_nulls_node **pprev = n->pprev;

	WRITE_ONCE(*pprev, next);
	if (!is_a_nulls(next))
		next->pprev = pprev;
}

// The node is published after its own links are set, so a reader finds it whole.
static inline void hlist_nulls_add_head_rcu(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
	struct hlist_nulls_node *first = h->first;

	n->next = first;
	n->pprev = &h->first;
	smp_wmb();
	WRITE_ONCE(h->first, n);
	if (!is_a_nulls(first))
		first->pprev = &n->next;
}

// The forward link stays for readers standing on the node; the back pointer is cleared so the
// node counts as unhashed.
static inline void hlist_nulls_del_init_rcu(struct hlist_nulls_node *n)
{
	if (!hlist_nulls_unhashed(n)) {
		__hlist_nulls_del(n);
		n->pprev = NULL;
	}
}

static inline void hlist_nulls_del_rcu(struct hlist_nulls_node *n)
{
	__hlist_nulls_del(n);
	n->pprev = (struct hlist_nulls_node **)LIST_POISON2;
}

#define hlist_nulls_entry(ptr, type, member) container_of(ptr, type, member)

// Walks a chain; `pos` is left on the end marker, which the caller may compare with the slot.
#define hlist_nulls_for_each_entry(tpos, pos, head, member)                                  \
	for (pos = (head)->first;                                                            \
	     (!is_a_nulls(pos)) && ({ tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member); 1; }); \
	     pos = pos->next)

#define hlist_nulls_for_each_entry_rcu(tpos, pos, head, member)                              \
	for (pos = READ_ONCE((head)->first);                                                 \
	     (!is_a_nulls(pos)) && ({ tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member); 1; }); \
	     pos = READ_ONCE(pos->next))
