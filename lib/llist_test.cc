// Lock-free list operations in a single thread: results and order.
#include <norvo/ktest.h>
#include <norvo/llist.h>

struct job {
	int id;
	struct llist_node node;
};

static void llist_push_pop_order(struct ktest *t)
{
	static job jobs[4] = { { 1, {} }, { 2, {} }, { 3, {} }, { 4, {} } };
	LLIST_HEAD(head);
	struct llist_node *n;

	KTEST_EXPECT(t, llist_empty(&head));
	KTEST_EXPECT(t, llist_add(&jobs[0].node, &head));
	KTEST_EXPECT(t, !llist_add(&jobs[1].node, &head));
	// A pre-linked batch 3 -> 4 goes on the front as a whole.
	jobs[2].node.next = &jobs[3].node;
	KTEST_EXPECT(t, !llist_add_batch(&jobs[2].node, &jobs[3].node, &head));

	int order = 0;
	while ((n = llist_del_first(&head)))
		order = order * 10 + llist_entry(n, job, node)->id;
	KTEST_EXPECT_EQ(t, order, 3421);
	KTEST_EXPECT(t, llist_empty(&head));
	KTEST_EXPECT_EQ(t, (long)llist_del_first(&head), 0);
	// Once drained, the next push is again the one onto an empty list.
	KTEST_EXPECT(t, llist_add(&jobs[0].node, &head));
}

// del_all detaches newest-first; reversing gives arrival order.
static void llist_del_all_and_reverse(struct ktest *t)
{
	static job jobs[5];
	LLIST_HEAD(head);
	job *pos, *tmp;
	int order = 0;

	KTEST_EXPECT_EQ(t, (long)llist_reverse_order(nullptr), 0);
	for (int i = 0; i < 5; i++) {
		jobs[i].id = i + 1;
		llist_add(&jobs[i].node, &head);
	}
	struct llist_node *all = llist_del_all(&head);
	KTEST_EXPECT(t, llist_empty(&head));
	llist_for_each_entry_safe(pos, tmp, llist_reverse_order(all), node) {
		order = order * 10 + pos->id;
		pos->node.next = nullptr;
	}
	KTEST_EXPECT_EQ(t, order, 12345);
}

KTEST_SUITE(llist, KTEST_CASE(llist_push_pop_order), KTEST_CASE(llist_del_all_and_reverse));
