// container_of: the enclosing structure from a member pointer, and the type check that refuses a
// pointer of another type, looked at where it matters: at compile time.
#include <norvo/ktest.h>
#include <norvo/kernel.h>
#include <norvo/list.h>
#include <norvo/rbtree.h>

struct co_outer {
	int key;
	struct list_head node;
	struct rb_node rb;
	char name[8];
};

template <typename P>
concept node_resolves = requires(P p) { container_of(p, struct co_outer, node); };
template <typename P>
concept rb_resolves = requires(P p) { container_of(p, struct co_outer, rb); };
template <typename P>
concept name_resolves = requires(P p) { container_of(p, struct co_outer, name); };

// The member's own type, const or not, and an array member's element or array pointer.
static_assert(node_resolves<struct list_head *> && node_resolves<const struct list_head *>);
static_assert(rb_resolves<struct rb_node *> && rb_resolves<struct rb_node *const>);
static_assert(name_resolves<char *> && name_resolves<const char *> && name_resolves<char (*)[8]>);
// Another member's type, a void pointer, a plain address or an array of another size: no.
static_assert(!node_resolves<struct rb_node *>);
static_assert(!rb_resolves<struct list_head *>);
static_assert(!node_resolves<void *>);
static_assert(!node_resolves<unsigned long>);
static_assert(!node_resolves<struct co_outer *>);
static_assert(!name_resolves<int *>);
static_assert(!name_resolves<char (*)[4]>);

static void container_of_finds_the_structure(struct ktest *t)
{
	struct co_outer o = {};
	const struct co_outer *co = &o;

	KTEST_EXPECT(t, container_of(&o.node, struct co_outer, node) == &o);
	KTEST_EXPECT(t, container_of(&o.rb, struct co_outer, rb) == &o);
	KTEST_EXPECT(t, container_of(&o.name[0], struct co_outer, name) == &o);
	KTEST_EXPECT(t, container_of(&co->node, struct co_outer, node) == &o);
	INIT_LIST_HEAD(&o.node);
	KTEST_EXPECT(t, list_entry(o.node.next, struct co_outer, node) == &o);
}

KTEST_SUITE(container_of, KTEST_CASE(container_of_finds_the_structure));
