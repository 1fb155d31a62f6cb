// list_sort on a static array of nodes: order, stability, back links, and the periodic
// self-comparison on a long uncompared tail.
#include <norvo/ktest.h>
#include <norvo/list_sort.h>

struct elem {
	u32 key;
	u32 seq;
	struct list_head list;
};

enum { NELEM = 5000 };
KTEST_BIG_STATIC(elem, elems, NELEM);
static int self_compares, compares;

static int cmp_elem(void *priv, struct list_head *a, struct list_head *b)
{
	(void)priv;
	compares++;
	if (a == b) {
		self_compares++;
		return 0;
	}
	elem *x = list_entry(a, elem, list), *y = list_entry(b, elem, list);
	return x->key > y->key ? 1 : x->key < y->key ? -1 : 0;
}

static u32 xs = 0x2545f491;
static u32 xorshift32(void)
{
	xs ^= xs << 13;
	xs ^= xs >> 17;
	xs ^= xs << 5;
	return xs;
}

// Walks the ring both ways: every link agrees, order is by key then seq, and all n are present.
static void check_sorted(struct ktest *t, struct list_head *head, int n)
{
	struct list_head *p;
	int count = 0, bad_links = 0, bad_order = 0;
	elem *prev = nullptr;

	list_for_each(p, head) {
		elem *e = list_entry(p, elem, list);
		if (p->next->prev != p || p->prev->next != p)
			bad_links++;
		if (prev && (prev->key > e->key || (prev->key == e->key && prev->seq >= e->seq)))
			bad_order++;
		prev = e;
		if (++count > n)
			break;
	}
	KTEST_EXPECT_EQ(t, count, n);
	KTEST_EXPECT_EQ(t, bad_links, 0);
	KTEST_EXPECT_EQ(t, bad_order, 0);
	KTEST_EXPECT_EQ(t, head->next->prev, head);
	KTEST_EXPECT_EQ(t, head->prev->next, head);
}

static void build(struct list_head *head, int n, u32 key_range, bool ascending)
{
	INIT_LIST_HEAD(head);
	for (int i = 0; i < n; i++) {
		elems[i].key = ascending ? (u32)i : xorshift32() % key_range;
		elems[i].seq = i;
		list_add_tail(&elems[i].list, head);
	}
}

// Few distinct keys among many elements: equal keys must keep their insertion order.
static void list_sort_stable_large(struct ktest *t)
{
	static const struct {
		int n;
		u32 keys;
	} cases[] = { { NELEM, 7 }, { NELEM, 1000000 }, { 257, 2 }, { 2, 1 }, { 3, 3 } };
	LIST_HEAD(head);

	for (auto &c : cases) {
		build(&head, c.n, c.keys, false);
		list_sort(nullptr, &head, cmp_elem);
		check_sorted(t, &head, c.n);
	}
}

// An empty list and a single element stay as they are without any comparison.
static void list_sort_trivial(struct ktest *t)
{
	LIST_HEAD(head);

	compares = 0;
	list_sort(nullptr, &head, cmp_elem);
	KTEST_EXPECT(t, list_empty(&head));
	build(&head, 1, 1, false);
	list_sort(nullptr, &head, cmp_elem);
	KTEST_EXPECT_EQ(t, compares, 0);
	KTEST_EXPECT_EQ(t, head.next, &elems[0].list);
	KTEST_EXPECT_EQ(t, head.prev, &elems[0].list);
	KTEST_EXPECT_EQ(t, elems[0].list.next, &head);
	KTEST_EXPECT_EQ(t, elems[0].list.prev, &head);
}

// Sorted input of 5000: the last merge ends with a tail of 904 elements relinked without
// comparisons, during which cmp(x, x) is called every 256 elements.
static void list_sort_long_tail_yields(struct ktest *t)
{
	LIST_HEAD(head);

	build(&head, NELEM, 0, true);
	self_compares = 0;
	list_sort(nullptr, &head, cmp_elem);
	check_sorted(t, &head, NELEM);
	KTEST_EXPECT_EQ(t, self_compares, (NELEM - 4096) / 256);
}

KTEST_SUITE(list_sort, KTEST_CASE(list_sort_stable_large), KTEST_CASE(list_sort_trivial),
	    KTEST_CASE(list_sort_long_tail_yields));
