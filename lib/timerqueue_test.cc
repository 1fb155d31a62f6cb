// Timer queue: the earliest node stays known through adds and deletes; equal expiries keep order.
#include <norvo/ktest.h>
#include <norvo/timerqueue.h>

static void timerqueue_next_tracking(struct ktest *t)
{
	static struct timerqueue_node n[4];
	static const ktime_t exp[] = { 30, 10, 20, 10 };
	struct timerqueue_head head;

	timerqueue_init_head(&head);
	KTEST_EXPECT_EQ(t, timerqueue_getnext(&head), NULL);
	for (int i = 0; i < 4; i++) {
		timerqueue_init(&n[i]);
		n[i].expires = exp[i];
		timerqueue_add(&head, &n[i]);
	}
	KTEST_EXPECT_EQ(t, timerqueue_getnext(&head), &n[1]);

	// Expiry order 10 (first), 10 (second), 20, 30.
	static const int walk[] = { 1, 3, 2, 0 };
	struct timerqueue_node *p = timerqueue_getnext(&head);
	for (int i = 0; i < 4; i++, p = timerqueue_iterate_next(p))
		KTEST_EXPECT_EQ(t, p, &n[walk[i]]);
	KTEST_EXPECT_EQ(t, p, NULL);
	KTEST_EXPECT_EQ(t, timerqueue_iterate_next(NULL), NULL);

	timerqueue_del(&head, &n[1]);
	KTEST_EXPECT_EQ(t, timerqueue_getnext(&head), &n[3]);
	KTEST_EXPECT(t, RB_EMPTY_NODE(&n[1].node));
	// Deleting a node that is not next leaves next alone.
	timerqueue_del(&head, &n[0]);
	KTEST_EXPECT_EQ(t, timerqueue_getnext(&head), &n[3]);
	// An earlier arrival takes over; an equal one does not.
	n[1].expires = 10;
	timerqueue_add(&head, &n[1]);
	KTEST_EXPECT_EQ(t, timerqueue_getnext(&head), &n[3]);
	n[0].expires = 5;
	timerqueue_add(&head, &n[0]);
	KTEST_EXPECT_EQ(t, timerqueue_getnext(&head), &n[0]);
	for (int i = 0; i < 4; i++)
		timerqueue_del(&head, &n[i]);
	KTEST_EXPECT_EQ(t, timerqueue_getnext(&head), NULL);
	KTEST_EXPECT(t, RB_EMPTY_ROOT(&head.head));
}

// Many random expiries: next is always the minimum of what is queued.
static void timerqueue_random_min(struct ktest *t)
{
	enum { N = 256 };
	static struct timerqueue_node n[N];
	static bool queued[N];
	struct timerqueue_head head;
	u32 xs = 0xabcdef01;
	int bad = 0;

	timerqueue_init_head(&head);
	for (int i = 0; i < N; i++) {
		timerqueue_init(&n[i]);
		queued[i] = false;
	}
	for (int op = 0; op < 4000; op++) {
		xs ^= xs << 13;
		xs ^= xs >> 17;
		xs ^= xs << 5;
		int i = xs % N;
		if (queued[i])
			timerqueue_del(&head, &n[i]);
		else {
			n[i].expires = (ktime_t)(xs >> 10) - 0x100000 + ((ktime_t)1 << 40);
			timerqueue_add(&head, &n[i]);
		}
		queued[i] = !queued[i];

		struct timerqueue_node *min = NULL;
		for (int j = 0; j < N; j++)
			if (queued[j] && (!min || n[j].expires < min->expires))
				min = &n[j];
		if (!min ? head.next != NULL : (!head.next || head.next->expires != min->expires))
			bad++;
	}
	KTEST_EXPECT_EQ(t, bad, 0);
}

// Adding a node that is still queued is reported once; the add itself still happens.
static void timerqueue_requeue_warns(struct ktest *t)
{
	static struct timerqueue_node a;
	struct timerqueue_head q1, q2;

	timerqueue_init_head(&q1);
	timerqueue_init_head(&q2);
	timerqueue_init(&a);
	a.expires = 1;
	timerqueue_add(&q1, &a);
	KTEST_FAULT_BEGIN(t);
	timerqueue_add(&q2, &a);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, timerqueue_getnext(&q2), &a);
}

KTEST_SUITE(timerqueue, KTEST_CASE(timerqueue_next_tracking), KTEST_CASE(timerqueue_random_min),
	    KTEST_CASE(timerqueue_requeue_warns));
