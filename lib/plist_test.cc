// Priority lists: order, the run-leader ring, deletion and requeue, against a brute-force model.
#include <norvo/ktest.h>
#include <norvo/plist.h>

struct waiter {
	int id;
	struct plist_node pl;
};

// node_list ascends (ties by insertion); the ring links exactly each run's first node, in order
// (a single run's leader is a ring of one, i.e. self-linked); other nodes are off the ring.
static bool plist_valid(struct plist_head *head)
{
	struct plist_node *pos, *prev = nullptr;
	struct list_head *ring = nullptr;

	plist_for_each(pos, head) {
		bool leader = !prev || prev->prio != pos->prio;
		if (prev && prev->prio > pos->prio)
			return false;
		if (!leader && !list_empty(&pos->prio_list))
			return false;
		if (leader) {
			if (ring && ring->next != &pos->prio_list)
				return false;
			ring = &pos->prio_list;
		}
		prev = pos;
	}
	return !ring || ring->next == &plist_first(head)->prio_list;
}

static int ids_in_order(struct plist_head *head)
{
	struct waiter *w;
	int order = 0;
	plist_for_each_entry(w, head, pl)
		order = order * 10 + w->id;
	return order;
}

static void plist_order_and_requeue(struct ktest *t)
{
	static waiter w[4];
	static const int prios[] = { 3, 1, 3, 2 };
	PLIST_HEAD(head);

	for (int i = 0; i < 4; i++) {
		w[i].id = i + 1;
		plist_node_init(&w[i].pl, prios[i]);
		plist_add(&w[i].pl, &head);
	}
	// Priorities 1, 2, 3 (first added), 3 (second added).
	KTEST_EXPECT_EQ(t, ids_in_order(&head), 2413);
	KTEST_EXPECT(t, plist_valid(&head));

	plist_requeue(&w[0].pl, &head);
	KTEST_EXPECT_EQ(t, ids_in_order(&head), 2431);
	KTEST_EXPECT(t, plist_valid(&head));
	// Last of its priority, or alone in it: stays.
	plist_requeue(&w[0].pl, &head);
	plist_requeue(&w[1].pl, &head);
	KTEST_EXPECT_EQ(t, ids_in_order(&head), 2431);

	// Deleting the leader of the 3-run hands the ring place to the next 3.
	plist_del(&w[2].pl, &head);
	KTEST_EXPECT(t, plist_node_empty(&w[2].pl));
	KTEST_EXPECT(t, list_empty(&w[2].pl.prio_list));
	KTEST_EXPECT_EQ(t, ids_in_order(&head), 241);
	KTEST_EXPECT(t, plist_valid(&head));
	KTEST_EXPECT_EQ(t, plist_first(&head)->prio, 1);
	KTEST_EXPECT_EQ(t, plist_last(&head)->prio, 3);
}

// Random adds and deletes, checked after each step against a model kept as (prio, stamp) pairs.
static void plist_random_against_model(struct ktest *t)
{
	enum { N = 64, STEPS = 2000 };
	static waiter w[N];
	static int stamp[N];
	static bool queued[N];
	PLIST_HEAD(head);
	u32 xs = 0x9e3779b9;
	int bad = 0, clock = 0;

	for (int i = 0; i < N; i++) {
		w[i].id = i;
		queued[i] = false;
	}
	for (int step = 0; step < STEPS; step++) {
		xs ^= xs << 13;
		xs ^= xs >> 17;
		xs ^= xs << 5;
		int i = xs % N;
		if (queued[i]) {
			plist_del(&w[i].pl, &head);
			queued[i] = false;
		} else {
			plist_node_init(&w[i].pl, (int)((xs >> 8) % 9) - 4);
			plist_add(&w[i].pl, &head);
			stamp[i] = clock++;
			queued[i] = true;
		}
		if (!plist_valid(&head))
			bad++;
		// The model: queued nodes sorted by (prio, stamp) must match node_list.
		struct waiter *pos, *prev = nullptr;
		int count = 0;
		plist_for_each_entry(pos, &head, pl) {
			if (!queued[pos->id] ||
			    (prev && prev->pl.prio == pos->pl.prio && stamp[prev->id] > stamp[pos->id]))
				bad++;
			prev = pos;
			count++;
		}
		for (int j = 0; j < N; j++)
			count -= queued[j];
		if (count)
			bad++;
	}
	KTEST_EXPECT_EQ(t, bad, 0);
}

KTEST_SUITE(plist, KTEST_CASE(plist_order_and_requeue), KTEST_CASE(plist_random_against_model));
