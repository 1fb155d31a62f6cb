// Interval tree queries against a brute-force scan, and the subtree maxima through changes.
#include <norvo/ktest.h>
#include <norvo/interval_tree.h>

// Checks the interval tree in two ways: three fixed intervals with worked answers, and a long
// random run compared with a linear scan. In the random run, in_tree mirrors which slots of ivs
// are linked, so the scan can compute the expected matches without consulting the tree. Mismatches
// are tallied in counters and asserted once at the end, and the subtree maxima are recomputed from
// the leaves up.
enum { NIV = 400 };
static struct interval_tree_node ivs[NIV];
static bool in_tree[NIV];

// Must be non-zero before the first draw, because the shifts and xors map zero to zero.
static u32 xs;
static u32 xorshift32(void)
{
	xs ^= xs << 13;
	xs ^= xs >> 17;
	xs ^= xs << 5;
	return xs;
}

// Every node's __subtree_last is the maximum last of its subtree; returns that maximum.
static unsigned long check_subtree_last(struct rb_node *rb, int *bad)
{
	if (!rb)
		return 0;
	struct interval_tree_node *n = rb_entry(rb, struct interval_tree_node, rb);
	unsigned long m = n->last, l = check_subtree_last(rb->rb_left, bad),
		      r = check_subtree_last(rb->rb_right, bad);
	if (rb->rb_left && l > m)
		m = l;
	if (rb->rb_right && r > m)
		m = r;
	// The recomputed value, not the stored one, goes up to the parent, so one stale node does not
	// count against its ancestors.
	if (n->__subtree_last != m)
		(*bad)++;
	return m;
}

static void interval_tree_examples(struct ktest *t)
{
	static struct interval_tree_node a, b, c;
	struct rb_root root = RB_ROOT;
	struct interval_tree_node *n;

	a.start = 1, a.last = 5;
	b.start = 3, b.last = 3;
	c.start = 10, c.last = 20;
	// Inserted in descending start order, so the ascending results below come from the tree.
	interval_tree_insert(&c, &root);
	interval_tree_insert(&b, &root);
	interval_tree_insert(&a, &root);

	n = interval_tree_iter_first(&root, 2, 4);
	KTEST_EXPECT_EQ(t, n, &a);
	KTEST_EXPECT_EQ(t, interval_tree_iter_next(n, 2, 4), &b);
	KTEST_EXPECT_EQ(t, interval_tree_iter_next(&b, 2, 4), NULL);
	KTEST_EXPECT_EQ(t, interval_tree_iter_first(&root, 6, 9), NULL);
	// Both ends are inclusive: 5 touches the end of a and 10 the start of c, while b, ending at 3,
	// is skipped.
	n = interval_tree_iter_first(&root, 5, 10);
	KTEST_EXPECT_EQ(t, n, &a);
	KTEST_EXPECT_EQ(t, interval_tree_iter_next(n, 5, 10), &c);
	KTEST_EXPECT_EQ(t, interval_tree_iter_next(&c, 5, 10), NULL);
	// Past every interval's end: refused at the root.
	KTEST_EXPECT_EQ(t, interval_tree_iter_first(&root, 21, ~0UL), NULL);

	interval_tree_remove(&a, &root);
	KTEST_EXPECT_EQ(t, interval_tree_iter_first(&root, 2, 4), &b);
}

// Random intervals, random queries; after every change the answer is the brute-force answer in
// ascending start order (equal starts in insertion order, which is how the tree keeps them).
static void interval_tree_random_vs_scan(struct ktest *t)
{
	struct rb_root root = RB_ROOT;
	static int order[NIV];
	int bad_query = 0, bad_max = 0, queries = 0, inserted = 0;

	xs = 0x1f2e3d4c;
	for (int i = 0; i < NIV; i++)
		in_tree[i] = false;

	for (int round = 0; round < 3000; round++) {
		int i = xorshift32() % NIV;
		if (in_tree[i]) {
			interval_tree_remove(&ivs[i], &root);
			in_tree[i] = false;
		} else {
			// The bounds change only while the node is unlinked, since the tree is ordered by
			// start.
			ivs[i].start = xorshift32() % 5000;
			ivs[i].last = ivs[i].start + xorshift32() % 300;
			interval_tree_insert(&ivs[i], &root);
			in_tree[i] = true;
			// A reinserted slot gets a fresh number, as it goes behind equal starts already
			// present.
			order[i] = inserted++;
		}
		// Rounds 0, 8, up to 2992 are checked, giving 375 queries.
		if (round % 8)
			continue;
		check_subtree_last(root.rb_node, &bad_max);

		unsigned long qs = xorshift32() % 5400, ql = qs + xorshift32() % 200;
		struct interval_tree_node *prev = NULL;
		int found = 0;
		for (struct interval_tree_node *n = interval_tree_iter_first(&root, qs, ql); n;
		     n = interval_tree_iter_next(n, qs, ql)) {
			found++;
			int idx = n - ivs;
			if (!in_tree[idx] || n->start > ql || n->last < qs)
				bad_query++;
			if (prev && (prev->start > n->start ||
				     (prev->start == n->start && order[prev - ivs] > order[idx])))
				bad_query++;
			prev = n;
		}
		// The count exposes missed intervals, which the checks on returned nodes cannot see.
		int want = 0;
		for (int j = 0; j < NIV; j++)
			want += in_tree[j] && ivs[j].start <= ql && ivs[j].last >= qs;
		if (want != found)
			bad_query++;
		queries++;
	}
	KTEST_EXPECT_EQ(t, bad_query, 0);
	KTEST_EXPECT_EQ(t, bad_max, 0);
	KTEST_EXPECT_GT(t, queries, 300);
}

KTEST_SUITE(interval_tree, KTEST_CASE(interval_tree_examples), KTEST_CASE(interval_tree_random_vs_scan));
