// The checked list primitives behind every list_head insertion and deletion.
//
// Each check compares the links the caller is about to rewrite with what a sound list would hold
// there. A failed insertion check is reported and the insertion done anyway (the new entry is
// then at least reachable); a failed deletion check leaves the neighbours alone, because writing
// through a poisoned or stale pointer would spread the damage. No locking of their own.
#include <norvo/list.h>
#include <norvo/printk.h>
#include <norvo/bug.h>

// Reports a broken list invariant with the caller's message; returns cond.
#define LIST_CHECK(cond, fmt, ...) WARN(cond, fmt, ##__VA_ARGS__)

// The reports, out of line and cold: the checks that guard every insertion and deletion then
// cost a few compares in a function that needs no registers saved, and a failed check jumps here.
noinline __cold void __list_add_report(struct list_head *new_, struct list_head *prev,
					    struct list_head *next)
{
	LIST_CHECK(next->prev != prev,
		   "list_add corruption. next->prev should be prev (%p), but was %p. (next=%p).\n",
		   prev, next->prev, next);
	LIST_CHECK(prev->next != next,
		   "list_add corruption. prev->next should be next (%p), but was %p. (prev=%p).\n",
		   next, prev->next, prev);
	LIST_CHECK(new_ == prev || new_ == next, "list_add double add: new=%p, prev=%p, next=%p.\n",
		   new_, prev, next);
	next->prev = new_;
	new_->next = next;
	new_->prev = prev;
	WRITE_ONCE(prev->next, new_);
}

notrace void __list_add(struct list_head *new_, struct list_head *prev, struct list_head *next)
{
	__list_add_inline(new_, prev, next);
}

void __list_add_rcu(struct list_head *new_, struct list_head *prev, struct list_head *next)
{
	LIST_CHECK(next->prev != prev,
		   "list_add_rcu corruption. next->prev should be prev (%p), but was %p. (next=%p).\n",
		   prev, next->prev, next);
	LIST_CHECK(prev->next != next,
		   "list_add_rcu corruption. prev->next should be next (%p), but was %p. (prev=%p).\n",
		   next, prev->next, prev);
	new_->next = next;
	new_->prev = prev;
	// Readers walk next pointers without locks: new_ must be complete before it is reachable.
	__atomic_store_n(&prev->next, new_, __ATOMIC_RELEASE);
	next->prev = new_;
}

// Reports the first broken link around entry, in the order the checks are made, and unlinks
// entry only when none is found (the links may have changed since the caller looked).
static noinline __cold void list_del_report(struct list_head *entry, struct list_head *prev,
					    struct list_head *next)
{
	if (LIST_CHECK(next == LIST_POISON1, "list_del corruption, %p->next is LIST_POISON1 (%p)\n",
		       entry, LIST_POISON1) ||
	    LIST_CHECK(prev == LIST_POISON2, "list_del corruption, %p->prev is LIST_POISON2 (%p)\n",
		       entry, LIST_POISON2) ||
	    LIST_CHECK(prev->next != entry,
		       "list_del corruption. prev->next should be %p, but was %p\n", entry,
		       prev->next) ||
	    LIST_CHECK(next->prev != entry,
		       "list_del corruption. next->prev should be %p, but was %p\n", entry,
		       next->prev))
		return;
	__list_del(prev, next);
}

// The poison tests come first: a poisoned pointer must not be followed.
static __always_inline void list_del_checked(struct list_head *entry)
{
	struct list_head *prev = entry->prev, *next = entry->next;

	if (unlikely(next == LIST_POISON1 || prev == LIST_POISON2 || prev->next != entry ||
		     next->prev != entry)) {
		list_del_report(entry, prev, next);
		return;
	}
	__list_del(prev, next);
}

notrace void __list_del_entry(struct list_head *entry)
{
	list_del_checked(entry);
}

notrace void list_del(struct list_head *entry)
{
	list_del_checked(entry);
	entry->next = (struct list_head *)LIST_POISON1;
	entry->prev = (struct list_head *)LIST_POISON2;
}
