// Reference-counted lists: insertion order, deletion while iterators stand on nodes, the get/put
// callbacks, and waiting removal of a node, with and without an iterator standing on it.
#include <norvo/ktest.h>
#include <norvo/klist.h>
#include <norvo/panic.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/err.h>
#include "../kernel/sched/thread_fixture.h"

// Items are numbered 1..9 so that an order of items reads as a decimal number.
struct item {
	int id;
	int gets;
	int puts;
	bool linked_at_get;
	bool locked_at_put;
	struct klist_node node;
};

static struct klist items_list;
static struct item items[10];

static struct item *to_item(struct klist_node *n)
{
	return container_of(n, struct item, node);
}

static bool on_items_list(struct klist_node *n)
{
	struct list_head *pos;

	list_for_each(pos, &items_list.k_list)
		if (pos == &n->n_node)
			return true;
	return false;
}

static void item_get(struct klist_node *n)
{
	struct item *it = to_item(n);
	it->gets++;
	it->linked_at_get = on_items_list(n);
}

static void item_put(struct klist_node *n)
{
	struct item *it = to_item(n);
	it->puts++;
	it->locked_at_put = spin_is_locked(&items_list.k_lock);
}

static void items_reset(void)
{
	klist_init(&items_list, item_get, item_put);
	for (int id = 0; id < 10; id++) {
		items[id] = {};
		items[id].id = id;
	}
}

static void items_add_tail(int count)
{
	for (int id = 1; id <= count; id++)
		klist_add_tail(&items[id].node, &items_list);
}

// The live items as an iteration sees them.
static int iter_ids(void)
{
	struct klist_iter i;
	struct klist_node *n;
	int ids = 0;

	klist_iter_init(&items_list, &i);
	while ((n = klist_next(&i)))
		ids = ids * 10 + to_item(n)->id;
	klist_iter_exit(&i);
	return ids;
}

// Everything still linked, dead or not.
static int linked_ids(void)
{
	struct list_head *pos;
	int ids = 0;

	list_for_each(pos, &items_list.k_list)
		ids = ids * 10 + container_of(pos, struct item, node.n_node)->id;
	return ids;
}

static int refs(int id)
{
	return atomic_read(&items[id].node.n_ref.refcount);
}

enum add_kind { ADD_HEAD, ADD_TAIL, ADD_BEHIND, ADD_BEFORE };

struct add_op {
	enum add_kind kind;
	int id;
	int pos; // the item placed relative to, for ADD_BEHIND and ADD_BEFORE
};

static void klist_add_order(struct ktest *t)
{
	static const struct {
		struct add_op ops[6];
		int nops;
		int order;
	} cases[] = {
		{ { { ADD_TAIL, 1, 0 }, { ADD_TAIL, 2, 0 }, { ADD_TAIL, 3, 0 } }, 3, 123 },
		{ { { ADD_HEAD, 1, 0 }, { ADD_HEAD, 2, 0 }, { ADD_HEAD, 3, 0 } }, 3, 321 },
		// Before the first node, behind the last, and in the middle both ways.
		{ { { ADD_TAIL, 3, 0 },
		    { ADD_BEFORE, 1, 3 },
		    { ADD_BEHIND, 2, 1 },
		    { ADD_BEHIND, 5, 3 },
		    { ADD_BEFORE, 4, 5 },
		    { ADD_HEAD, 6, 0 } },
		  6, 612345 },
	};

	for (const auto &c : cases) {
		items_reset();
		for (int k = 0; k < c.nops; k++) {
			const struct add_op *op = &c.ops[k];
			struct klist_node *n = &items[op->id].node, *pos = &items[op->pos].node;
			switch (op->kind) {
			case ADD_HEAD: klist_add_head(n, &items_list); break;
			case ADD_TAIL: klist_add_tail(n, &items_list); break;
			case ADD_BEHIND: klist_add_behind(n, pos); break;
			case ADD_BEFORE: klist_add_before(n, pos); break;
			}
		}
		KTEST_EXPECT_EQ(t, linked_ids(), c.order);
		KTEST_EXPECT_EQ(t, iter_ids(), c.order);
		for (int k = 0; k < c.nops; k++) {
			struct item *it = &items[c.ops[k].id];
			KTEST_EXPECT_EQ(t, it->gets, 1);
			KTEST_EXPECT(t, !it->linked_at_get);
			KTEST_EXPECT_EQ(t, it->puts, 0);
			KTEST_EXPECT(t, klist_node_attached(&it->node));
			// An iteration that ran to the end holds nothing.
			KTEST_EXPECT_EQ(t, refs(it->id), 1);
		}
	}
}

// Without other references the list's reference is the last: klist_del and klist_remove both
// release at once, and a released node is clean enough to be added again.
static void klist_del_unreferenced(struct ktest *t)
{
	for (int remove = 0; remove <= 1; remove++) {
		items_reset();
		items_add_tail(3);
		if (remove)
			klist_remove(&items[2].node);
		else
			klist_del(&items[2].node);
		KTEST_EXPECT_EQ(t, items[2].puts, 1);
		KTEST_EXPECT(t, !items[2].locked_at_put);
		KTEST_EXPECT(t, !klist_node_attached(&items[2].node));
		KTEST_EXPECT_EQ(t, linked_ids(), 13);
		KTEST_EXPECT_EQ(t, iter_ids(), 13);

		klist_add_tail(&items[2].node, &items_list);
		KTEST_EXPECT_EQ(t, items[2].gets, 2);
		KTEST_EXPECT(t, klist_node_attached(&items[2].node));
		KTEST_EXPECT_EQ(t, iter_ids(), 132);
		KTEST_EXPECT_EQ(t, items[1].puts + items[3].puts, 0);
	}
}

// Deleting the node an iterator stands on leaves it linked until the iterator moves on; the
// iterator's step releases it and continues with the next live node.
static void klist_del_current(struct ktest *t)
{
	struct klist_iter i;

	items_reset();
	items_add_tail(4);
	klist_iter_init(&items_list, &i);
	KTEST_ASSERT(t, klist_next(&i) == &items[1].node);
	KTEST_ASSERT(t, klist_next(&i) == &items[2].node);
	KTEST_EXPECT_EQ(t, refs(1), 1);
	KTEST_EXPECT_EQ(t, refs(2), 2);

	klist_del(&items[2].node);
	KTEST_EXPECT_EQ(t, refs(2), 1);
	KTEST_EXPECT_EQ(t, items[2].puts, 0);
	KTEST_EXPECT(t, klist_node_attached(&items[2].node));
	KTEST_EXPECT_EQ(t, linked_ids(), 1234);
	// Deleting the successor too: nobody holds it, so it goes at once.
	klist_del(&items[3].node);
	KTEST_EXPECT_EQ(t, items[3].puts, 1);
	KTEST_EXPECT_EQ(t, linked_ids(), 124);

	KTEST_ASSERT(t, klist_next(&i) == &items[4].node);
	KTEST_EXPECT_EQ(t, items[2].puts, 1);
	KTEST_EXPECT(t, !items[2].locked_at_put);
	KTEST_EXPECT(t, !klist_node_attached(&items[2].node));
	KTEST_EXPECT_EQ(t, linked_ids(), 14);

	KTEST_EXPECT(t, klist_next(&i) == NULL);
	KTEST_EXPECT_EQ(t, refs(4), 1);
	klist_iter_exit(&i);
	KTEST_EXPECT_EQ(t, items[1].puts + items[4].puts, 0);
}

// A dead node still held by one iterator is linked but invisible to every other iteration.
static void klist_iter_skips_dead(struct ktest *t)
{
	struct klist_iter a;

	items_reset();
	items_add_tail(3);
	klist_iter_init(&items_list, &a);
	klist_next(&a);
	KTEST_ASSERT(t, klist_next(&a) == &items[2].node);
	klist_del(&items[2].node);

	KTEST_EXPECT_EQ(t, linked_ids(), 123);
	KTEST_EXPECT_EQ(t, iter_ids(), 13);
	// Starting on a live node just before the dead one steps over it too.
	struct klist_iter b;
	klist_iter_init_node(&items_list, &b, &items[1].node);
	KTEST_EXPECT(t, klist_next(&b) == &items[3].node);
	klist_iter_exit(&b);
	KTEST_EXPECT_EQ(t, items[2].puts, 0);

	// Leaving the iteration early drops the last reference just as well.
	klist_iter_exit(&a);
	KTEST_EXPECT(t, a.i_cur == NULL);
	KTEST_EXPECT_EQ(t, items[2].puts, 1);
	KTEST_EXPECT_EQ(t, linked_ids(), 13);
	KTEST_EXPECT_EQ(t, refs(1) + refs(3), 2);
}

// An iterator started at a node holds one reference on it and continues after it.
static void klist_iter_init_at_node(struct ktest *t)
{
	struct klist_iter i;

	items_reset();
	items_add_tail(3);
	klist_iter_init_node(&items_list, &i, &items[2].node);
	KTEST_EXPECT_EQ(t, refs(2), 2);
	KTEST_ASSERT(t, klist_next(&i) == &items[3].node);
	KTEST_EXPECT_EQ(t, refs(2), 1);
	KTEST_EXPECT_EQ(t, refs(3), 2);
	klist_iter_exit(&i);
	KTEST_EXPECT_EQ(t, refs(3), 1);
	// Exiting twice, or an iterator that never moved, drops nothing more.
	klist_iter_exit(&i);
	KTEST_EXPECT_EQ(t, refs(3), 1);
	KTEST_EXPECT_EQ(t, items[2].puts + items[3].puts, 0);
}

// Deleting a node twice is reported; the second delete still drops a reference (here the
// iterator's, which the caller must then forget).
static void klist_del_twice_warns(struct ktest *t)
{
	struct klist_iter i;
	u64 id;

	items_reset();
	items_add_tail(1);
	klist_iter_init(&items_list, &i);
	KTEST_ASSERT(t, klist_next(&i) == &items[1].node);
	klist_del(&items[1].node);

	KTEST_FAULT_BEGIN(t);
	print_oops_end_marker(); // gives the report identifier its first value
	id = oops_id;
	klist_del(&items[1].node);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, oops_id, id + 1);
	KTEST_EXPECT_EQ(t, items[1].puts, 1);
	KTEST_EXPECT(t, !klist_node_attached(&items[1].node));
	KTEST_EXPECT(t, list_empty(&items_list.k_list));
}

// Either callback may be absent.
static void klist_without_callbacks(struct ktest *t)
{
	struct klist bare;
	struct klist_node a, b;
	struct klist_iter i;

	klist_init(&bare, NULL, NULL);
	klist_add_tail(&a, &bare);
	klist_add_head(&b, &bare);
	klist_iter_init(&bare, &i);
	KTEST_ASSERT(t, klist_next(&i) == &b);
	klist_del(&b);
	KTEST_EXPECT(t, klist_next(&i) == &a);
	KTEST_EXPECT(t, !klist_node_attached(&b));
	klist_iter_exit(&i);
	klist_remove(&a);
	KTEST_EXPECT(t, list_empty(&bare.k_list));
}

struct remover {
	struct klist_node *node;
	struct completion done;
};

static int remover_fn(void *data)
{
	struct remover *r = (struct remover *)data;

	klist_remove(r->node);
	complete(&r->done);
	return 0;
}

// klist_remove of the node an iterator stands on sleeps until the iterator moves on, which
// releases the node and wakes the remover.
static void klist_remove_waits_for_iterator(struct ktest *t)
{
	static struct remover r;
	struct klist_iter i;

	items_reset();
	items_add_tail(2);
	klist_iter_init(&items_list, &i);
	KTEST_ASSERT(t, klist_next(&i) == &items[1].node);
	r.node = &items[1].node;
	init_completion(&r.done);
	struct task_struct *k = kthread_create(remover_fn, &r, "ktest_klist");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, smp_processor_id());
	run_until_sleep(k);
	KTEST_EXPECT_EQ(t, k->state, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT(t, !completion_done(&r.done));
	KTEST_EXPECT(t, klist_node_attached(&items[1].node));
	KTEST_EXPECT_EQ(t, items[1].puts, 0);

	KTEST_EXPECT(t, klist_next(&i) == &items[2].node);
	wait_for_completion(&r.done);
	KTEST_EXPECT(t, !klist_node_attached(&items[1].node));
	KTEST_EXPECT_EQ(t, items[1].puts, 1);
	klist_iter_exit(&i);
}

KTEST_SUITE(klist, KTEST_CASE(klist_add_order), KTEST_CASE(klist_del_unreferenced),
	    KTEST_CASE(klist_del_current), KTEST_CASE(klist_iter_skips_dead),
	    KTEST_CASE(klist_iter_init_at_node), KTEST_CASE(klist_without_callbacks),
	    KTEST_CASE(klist_del_twice_warns),
	    KTEST_CASE(klist_remove_waits_for_iterator));
