// Red-black trees: the colour rules, parent links and order hold through thousands of inserts and
// erases; walks in order, in reverse and in post-order.
#include <norvo/ktest.h>
#include <norvo/rbtree_augmented.h>

// Builds trees from one static array of nodes and compares the outcome with a recursive checker
// that recomputes the rules from the raw links. Inserts go through a descent written here, since
// the library leaves key comparison to its user. Each case starts from an empty root of its own
// and rewrites the key and links of every node it inserts, so the array can be reused as long as
// cases run one at a time. Violations are counted along the way and compared with zero afterwards.
struct knode {
	u32 key;
	struct rb_node rb;
};

enum { NNODES = 1500 };
KTEST_BIG_STATIC(knode, nodes, NNODES);

// Descends holding the address of the child pointer to fill, so an empty tree needs no special
// case. Equal keys go right, behind those already present.
static void kinsert(struct rb_root *root, knode *n)
{
	struct rb_node **link = &root->rb_node, *parent = NULL;

	while (*link) {
		parent = *link;
		if (n->key < rb_entry(parent, knode, rb)->key)
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	// Linking only hangs the node in as a leaf; the colour and balance repair that follows relies
	// on its parent link.
	rb_link_node(&n->rb, parent, link);
	rb_insert_color(&n->rb, root);
}

struct tree_check {
	int count;
	// In nodes, not edges: a lone root gives 1, an empty tree 0.
	int height;
	int bad; // broken rule or link
};

// Returns the black height of the subtree; records violations in c.
static int check_subtree(struct rb_node *n, struct rb_node *parent, int depth, tree_check *c)
{
	// A missing child counts as one black level, so a red leaf returns 1 and a black leaf 2.
	if (!n)
		return 1;
	c->count++;
	if (depth > c->height)
		c->height = depth;
	if (rb_parent(n) != parent)
		c->bad++;
	if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) ||
			     (n->rb_right && rb_is_red(n->rb_right))))
		c->bad++;
	u32 key = rb_entry(n, knode, rb)->key;
	// Equal keys are accepted on both sides: inserting 7, 7, 7 makes a right-leaning chain, and
	// the rotation leaves a 7 as left child.
	if (n->rb_left && rb_entry(n->rb_left, knode, rb)->key > key)
		c->bad++;
	if (n->rb_right && rb_entry(n->rb_right, knode, rb)->key < key)
		c->bad++;
	int lh = check_subtree(n->rb_left, n, depth + 1, c);
	int rh = check_subtree(n->rb_right, n, depth + 1, c);
	if (lh != rh)
		c->bad++;
	return lh + rb_is_black(n);
}

static tree_check check_tree(struct rb_root *root)
{
	tree_check c = { 0, 0, 0 };
	// The recursion compares a node only with its children, so a red root has to be caught here.
	if (root->rb_node && !rb_is_black(root->rb_node))
		c.bad++;
	check_subtree(root->rb_node, NULL, 1, &c);
	return c;
}

// Smallest l with 2^l >= n: 1001 gives 10, and 1 gives 0. n must not exceed 2^30, or the shift
// overflows.
static int log2_ceil(int n)
{
	int l = 0;
	while ((1 << l) < n)
		l++;
	return l;
}

static void rbtree_ascending_insert_and_erase(struct ktest *t)
{
	struct rb_root root = RB_ROOT;
	const int n = 1000;

	for (int i = 0; i < n; i++) {
		nodes[i].key = i + 1;
		kinsert(&root, &nodes[i]);
	}
	tree_check c = check_tree(&root);
	KTEST_EXPECT_EQ(t, c.bad, 0);
	KTEST_EXPECT_EQ(t, c.count, n);
	// For 1000 nodes the limit is 2 * 10 = 20; without rebalancing, ascending keys would form a
	// chain 1000 deep.
	KTEST_EXPECT_LE(t, c.height, 2 * log2_ceil(n + 1));

	u32 expect = 1;
	int bad = 0;
	for (struct rb_node *p = rb_first(&root); p; p = rb_next(p))
		bad += rb_entry(p, knode, rb)->key != expect++;
	KTEST_EXPECT_EQ(t, bad, 0);
	KTEST_EXPECT_EQ(t, expect, (u32)n + 1);
	// expect is 1001 here, so decrementing before the comparison starts at 1000 and ends at 1.
	for (struct rb_node *p = rb_last(&root); p; p = rb_prev(p))
		bad += rb_entry(p, knode, rb)->key != --expect;
	KTEST_EXPECT_EQ(t, bad, 0);
	KTEST_EXPECT_EQ(t, expect, 1u);

	for (int i = 0; i < n; i += 2)
		rb_erase(&nodes[i].rb, &root);
	c = check_tree(&root);
	KTEST_EXPECT_EQ(t, c.bad, 0);
	KTEST_EXPECT_EQ(t, c.count, n / 2);
	expect = 2;
	for (struct rb_node *p = rb_first(&root); p; p = rb_next(p), expect += 2)
		bad += rb_entry(p, knode, rb)->key != expect;
	KTEST_EXPECT_EQ(t, bad, 0);
}

// Random keys (with duplicates), inserts and erases interleaved; the rules are checked as we go.
static void rbtree_random_stress(struct ktest *t)
{
	static bool in[NNODES];
	struct rb_root root = RB_ROOT;
	// The xorshift state must not be zero, or it would stay zero; the fixed seed repeats the same
	// sequence on each run.
	u32 xs = 0x6b8b4567;
	int present = 0, bad_checks = 0, bad_counts = 0, max_height = 0;

	for (int i = 0; i < NNODES; i++)
		in[i] = false;
	for (int op = 0; op < 12000; op++) {
		xs ^= xs << 13;
		xs ^= xs >> 17;
		xs ^= xs << 5;
		int i = xs % NNODES;
		if (in[i]) {
			rb_erase(&nodes[i].rb, &root);
			present--;
		} else {
			// The key changes only while the node is outside the tree; changing it in place would
			// break the order.
			nodes[i].key = (xs >> 12) % 4000;
			kinsert(&root, &nodes[i]);
			present++;
		}
		in[i] = !in[i];
		if (op % 64 == 0 || op > 11900) {
			tree_check c = check_tree(&root);
			bad_checks += c.bad;
			bad_counts += c.count != present;
			// Stays 0 unless a height exceeds the bound, hence the expectation of zero below.
			if (c.height > 2 * log2_ceil(present + 1))
				max_height = c.height;
		}
	}
	KTEST_EXPECT_EQ(t, bad_checks, 0);
	KTEST_EXPECT_EQ(t, bad_counts, 0);
	KTEST_EXPECT_EQ(t, max_height, 0);

	// Erase what is left, checking on the way down to an empty tree.
	for (int i = 0; i < NNODES; i++)
		if (in[i]) {
			rb_erase(&nodes[i].rb, &root);
			if (i % 32 == 0)
				bad_checks += check_tree(&root).bad;
		}
	KTEST_EXPECT_EQ(t, bad_checks, 0);
	KTEST_EXPECT(t, RB_EMPTY_ROOT(&root));
}

static void rbtree_walk_edges(struct ktest *t)
{
	struct rb_root root = RB_ROOT;
	static knode lone = { 5, {} };

	KTEST_EXPECT_EQ(t, (long)rb_first(&root), 0);
	KTEST_EXPECT_EQ(t, (long)rb_last(&root), 0);
	KTEST_EXPECT_EQ(t, (long)rb_first_postorder(&root), 0);
	KTEST_EXPECT_EQ(t, (long)rb_next_postorder(NULL), 0);
	RB_CLEAR_NODE(&lone.rb);
	KTEST_EXPECT_EQ(t, (long)rb_next(&lone.rb), 0);
	KTEST_EXPECT_EQ(t, (long)rb_prev(&lone.rb), 0);

	for (int i = 0; i < 10; i++) {
		nodes[i].key = i;
		kinsert(&root, &nodes[i]);
	}
	KTEST_EXPECT_EQ(t, (long)rb_next(&nodes[9].rb), 0);
	KTEST_EXPECT_EQ(t, (long)rb_prev(&nodes[0].rb), 0);
	KTEST_EXPECT_EQ(t, (long)rb_first(&root), (long)&nodes[0].rb);
	KTEST_EXPECT_EQ(t, (long)rb_last(&root), (long)&nodes[9].rb);
}

// Post-order reaches every node exactly once, each after both of its children.
static void rbtree_postorder(struct ktest *t)
{
	static bool seen[NNODES];
	struct rb_root root = RB_ROOT;
	knode *pos, *n;
	int visited = 0, bad = 0;

	for (int i = 0; i < 300; i++) {
		// 37 shares no factor with 300, so the keys are a permutation of 0 to 299 in scattered
		// order.
		nodes[i].key = (i * 37) % 300;
		seen[i] = false;
		kinsert(&root, &nodes[i]);
	}
	rbtree_postorder_for_each_entry_safe(pos, n, &root, rb) {
		struct rb_node *l = pos->rb.rb_left, *r = pos->rb.rb_right;
		if ((l && !seen[rb_entry(l, knode, rb) - nodes]) || (r && !seen[rb_entry(r, knode, rb) - nodes]))
			bad++;
		if (seen[pos - nodes])
			bad++;
		seen[pos - nodes] = true;
		visited++;
	}
	KTEST_EXPECT_EQ(t, visited, 300);
	KTEST_EXPECT_EQ(t, bad, 0);
}

// A replacement takes the victim's place, colour and children; the tree stays valid.
static void rbtree_replace(struct ktest *t)
{
	struct rb_root root = RB_ROOT;
	static knode spare;

	for (int i = 0; i < 50; i++) {
		nodes[i].key = i * 2;
		kinsert(&root, &nodes[i]);
	}
	// Replacement compares no keys, so the spare must carry the same one, 40, to keep the order.
	spare.key = nodes[20].key;
	unsigned long colour = rb_color(&nodes[20].rb);
	rb_replace_node(&nodes[20].rb, &spare.rb, &root);
	tree_check c = check_tree(&root);
	KTEST_EXPECT_EQ(t, c.bad, 0);
	KTEST_EXPECT_EQ(t, c.count, 50);
	KTEST_EXPECT_EQ(t, rb_color(&spare.rb), colour);
	KTEST_EXPECT_EQ(t, (long)rb_next(&nodes[19].rb), (long)&spare.rb);
	KTEST_EXPECT_EQ(t, (long)rb_next(&spare.rb), (long)&nodes[21].rb);
}

KTEST_SUITE(rbtree, KTEST_CASE(rbtree_ascending_insert_and_erase), KTEST_CASE(rbtree_random_stress),
	    KTEST_CASE(rbtree_walk_edges), KTEST_CASE(rbtree_postorder), KTEST_CASE(rbtree_replace));
