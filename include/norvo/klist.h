// Reference-counted lists whose iterators survive concurrent removal.
//
// Every node holds a count: one reference for being on the list, one more for each iterator
// standing on it. Deleting a node only marks it dead and drops the list's reference; it stays
// linked (and iterators step over it) until its last reference goes, so an iterator's current
// node is always still on the list when the iterator moves on. k_lock guards the links and every
// reference drop; get runs before a node is linked, put after k_lock is released.
#pragma once
#include <norvo/list.h>
#include <norvo/kref.h>
#include <norvo/spinlock.h>

struct klist_node;

struct klist {
	spinlock_t k_lock;
	struct list_head k_list;
	void (*get)(struct klist_node *);
	void (*put)(struct klist_node *);
};

struct klist_node {
	// The owning klist; bit 0 is the dead flag, so a klist must be at least 2-byte aligned.
	void *n_klist;
	struct list_head n_node;
	struct kref n_ref;
};

static_assert(alignof(struct klist) >= 2, "the dead flag lives in bit 0 of a klist pointer");

struct klist_iter {
	struct klist *i_klist;
	struct klist_node *i_cur;
};

extern "C" {
void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));

void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
// n goes right after / right before pos, on pos's list.
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);

void klist_del(struct klist_node *n);
// As klist_del, then waits until n is released; n may be freed once it returns.
void klist_remove(struct klist_node *n);

int klist_node_attached(struct klist_node *n);

void klist_iter_init(struct klist *k, struct klist_iter *i);
// The iterator stands on n (holding a reference): the first klist_next returns n's successor.
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
void klist_iter_exit(struct klist_iter *i);
struct klist_node *klist_next(struct klist_iter *i);
}
