// The list primitives and their corruption checks. The messages themselves are matched on the
// console by the list-corruption boot test; these cases check what the checks do to the list.
#include <norvo/ktest.h>
#include <norvo/list.h>

#define BOGUS ((struct list_head *)0x0badc0de)

struct item {
	int v;
	struct list_head node;
};

// Builds head <-> a <-> b <-> c.
struct trio {
	struct list_head head;
	struct item a, b, c;
};

static void trio_init(trio *f)
{
	INIT_LIST_HEAD(&f->head);
	f->a.v = 1;
	f->b.v = 2;
	f->c.v = 3;
	list_add_tail(&f->a.node, &f->head);
	list_add_tail(&f->b.node, &f->head);
	list_add_tail(&f->c.node, &f->head);
}

static void list_basic_operations(struct ktest *t)
{
	static trio f;
	struct item *pos, *n;
	int sum = 0, order = 0;

	trio_init(&f);
	list_for_each_entry(pos, &f.head, node)
		order = order * 10 + pos->v;
	KTEST_EXPECT_EQ(t, order, 123);

	list_move_tail(&f.a.node, &f.head);
	order = 0;
	list_for_each_entry_reverse(pos, &f.head, node)
		order = order * 10 + pos->v;
	KTEST_EXPECT_EQ(t, order, 132);

	list_for_each_entry_safe(pos, n, &f.head, node) {
		sum += pos->v;
		list_del_init(&pos->node);
	}
	KTEST_EXPECT_EQ(t, sum, 6);
	KTEST_EXPECT(t, list_empty(&f.head));
	KTEST_EXPECT(t, list_empty(&f.b.node));
}

static void list_splice_and_cut(struct ktest *t)
{
	static trio f;
	static struct item d, e;
	static LIST_HEAD(other);
	struct item *pos;
	int order = 0;

	trio_init(&f);
	d.v = 4;
	e.v = 5;
	INIT_LIST_HEAD(&other);
	list_add_tail(&d.node, &other);
	list_add_tail(&e.node, &other);
	list_splice_tail_init(&other, &f.head);
	KTEST_EXPECT(t, list_empty(&other));
	list_for_each_entry(pos, &f.head, node)
		order = order * 10 + pos->v;
	KTEST_EXPECT_EQ(t, order, 12345);

	list_cut_position(&other, &f.head, &f.b.node);
	order = 0;
	list_for_each_entry(pos, &other, node)
		order = order * 10 + pos->v;
	KTEST_EXPECT_EQ(t, order, 12);
	KTEST_EXPECT_EQ(t, (long)list_first_entry(&f.head, struct item, node), (long)&f.c);
	KTEST_EXPECT_EQ(t, (long)f.c.node.prev, (long)&f.head);
}

// Deleting twice: the second deletion finds the poison, reports it and writes nothing through it.
static void list_double_delete(struct ktest *t)
{
	static trio f;

	trio_init(&f);
	list_del(&f.b.node);
	KTEST_EXPECT_EQ(t, (long)f.b.node.next, (long)LIST_POISON1);
	KTEST_EXPECT_EQ(t, (long)f.b.node.prev, (long)LIST_POISON2);
	KTEST_EXPECT_EQ(t, (long)f.a.node.next, (long)&f.c.node);
	KTEST_EXPECT_EQ(t, (long)f.c.node.prev, (long)&f.a.node);

	KTEST_FAULT_BEGIN(t);
	list_del(&f.b.node);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, (long)f.a.node.next, (long)&f.c.node);
	KTEST_EXPECT_EQ(t, (long)f.c.node.prev, (long)&f.a.node);
	KTEST_EXPECT_EQ(t, (long)f.b.node.next, (long)LIST_POISON1);
}

// Each broken neighbour link stops the unlink: neither neighbour nor the entry changes.
static void list_del_corrupt_neighbours(struct ktest *t)
{
	static trio f;
	enum { PREV_NEXT, NEXT_PREV, OWN_PREV_POISON };

	for (int which = PREV_NEXT; which <= OWN_PREV_POISON; which++) {
		trio_init(&f);
		switch (which) {
		case PREV_NEXT: f.a.node.next = BOGUS; break;
		case NEXT_PREV: f.c.node.prev = BOGUS; break;
		default: f.b.node.prev = (struct list_head *)LIST_POISON2; break;
		}
		struct list_head a = f.a.node, b = f.b.node, c = f.c.node;

		KTEST_FAULT_BEGIN(t);
		__list_del_entry(&f.b.node);
		KTEST_FAULT_END(t);
		KTEST_EXPECT_MEMEQ(t, &f.a.node, &a, sizeof(a));
		KTEST_EXPECT_MEMEQ(t, &f.b.node, &b, sizeof(b));
		KTEST_EXPECT_MEMEQ(t, &f.c.node, &c, sizeof(c));
	}
}

// A broken neighbour on insertion is reported, and the entry is still linked between the two;
// the in-line insertion checks as the call does.
static void list_add_corrupt_neighbours(struct ktest *t)
{
	static trio f;
	static struct item n;
	enum { PLAIN, RCU, INLINE };

	for (int form = PLAIN; form <= INLINE; form++)
		for (int which = 0; which < 2; which++) {
			trio_init(&f);
			if (which)
				f.b.node.prev = BOGUS; // next->prev broken
			else
				f.a.node.next = BOGUS; // prev->next broken
			KTEST_FAULT_BEGIN(t);
			if (form == RCU)
				__list_add_rcu(&n.node, &f.a.node, &f.b.node);
			else if (form == INLINE)
				__list_add_inline(&n.node, &f.a.node, &f.b.node);
			else
				__list_add(&n.node, &f.a.node, &f.b.node);
			KTEST_FAULT_END(t);
			KTEST_EXPECT_EQ(t, (long)f.a.node.next, (long)&n.node);
			KTEST_EXPECT_EQ(t, (long)f.b.node.prev, (long)&n.node);
			KTEST_EXPECT_EQ(t, (long)n.node.next, (long)&f.b.node);
			KTEST_EXPECT_EQ(t, (long)n.node.prev, (long)&f.a.node);
		}
}

// Adding an entry at the place where it already is: reported, and linked as asked (the entry
// then points at itself). The in-line tail insertion checks as the call does.
static void list_double_add(struct ktest *t)
{
	static trio f;

	trio_init(&f);
	KTEST_FAULT_BEGIN(t);
	list_add(&f.a.node, &f.head);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, (long)f.head.next, (long)&f.a.node);
	KTEST_EXPECT_EQ(t, (long)f.a.node.prev, (long)&f.head);
	KTEST_EXPECT_EQ(t, (long)f.a.node.next, (long)&f.a.node);

	trio_init(&f);
	KTEST_FAULT_BEGIN(t);
	list_add_tail_inline(&f.c.node, &f.head);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, (long)f.head.prev, (long)&f.c.node);
	KTEST_EXPECT_EQ(t, (long)f.c.node.prev, (long)&f.c.node);
	KTEST_EXPECT_EQ(t, (long)f.c.node.next, (long)&f.c.node);
}

struct hitem {
	int v;
	struct hlist_node node;
};

static void hlist_operations(struct ktest *t)
{
	static HLIST_HEAD(bucket);
	static HLIST_HEAD(moved);
	static hitem x = { 1, {} }, y = { 2, {} }, z = { 3, {} };
	hitem *pos;
	struct hlist_node *tmp;
	int order = 0;

	INIT_HLIST_NODE(&x.node);
	KTEST_EXPECT(t, hlist_unhashed(&x.node));
	hlist_add_head(&y.node, &bucket);
	hlist_add_before(&x.node, &y.node);
	hlist_add_behind(&z.node, &y.node);
	hlist_for_each_entry(pos, &bucket, node)
		order = order * 10 + pos->v;
	KTEST_EXPECT_EQ(t, order, 123);

	hlist_del_init(&y.node);
	KTEST_EXPECT(t, hlist_unhashed(&y.node));
	KTEST_EXPECT_EQ(t, (long)x.node.next, (long)&z.node);
	KTEST_EXPECT_EQ(t, (long)z.node.pprev, (long)&x.node.next);

	hlist_move_list(&bucket, &moved);
	KTEST_EXPECT(t, hlist_empty(&bucket));
	order = 0;
	hlist_for_each_entry_safe(pos, tmp, &moved, node) {
		order = order * 10 + pos->v;
		hlist_del(&pos->node);
	}
	KTEST_EXPECT_EQ(t, order, 13);
	KTEST_EXPECT(t, hlist_empty(&moved));
}

KTEST_SUITE(list_debug, KTEST_CASE(list_basic_operations), KTEST_CASE(list_splice_and_cut),
	    KTEST_CASE(list_double_delete), KTEST_CASE(list_del_corrupt_neighbours),
	    KTEST_CASE(list_add_corrupt_neighbours), KTEST_CASE(list_double_add),
	    KTEST_CASE(hlist_operations));
