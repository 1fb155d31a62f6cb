// The anon_vma family's interval trees through fork and exit: whatever order the children go
// in, the tree of the parent's generation stays a red-black tree whose bounds are right, and it
// holds exactly the chains of the address spaces still alive.
#include <norvo/ktest.h>
#include <norvo/mm.h>
#include <norvo/rmap.h>
#include <norvo/rbtree_augmented.h>
#include <norvo/sched.h>
#include "user_mm_fixture.h"

namespace {

constexpr unsigned long BASE = 0x20000000;
constexpr int CHILDREN = 7;

struct tree_check {
	bool ok = true;
	int nodes = 0;
	unsigned long prev_start = 0;
};

unsigned long avc_last(const struct anon_vma_chain *avc)
{
	return avc->vma->vm_pgoff + vma_pages(avc->vma) - 1;
}

// The black height of the subtree at n (0 for an empty one); any broken rule clears c->ok.
int check_subtree(struct rb_node *n, struct rb_node *parent, struct tree_check *c)
{
	if (!n)
		return 1;
	struct anon_vma_chain *avc = rb_entry(n, struct anon_vma_chain, rb);
	unsigned long bound = avc_last(avc);

	if (rb_parent(n) != parent)
		c->ok = false;
	if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) ||
			     (n->rb_right && rb_is_red(n->rb_right))))
		c->ok = false;
	int left = check_subtree(n->rb_left, n, c);
	// In order, starts never fall.
	if (c->nodes && avc->vma->vm_pgoff < c->prev_start)
		c->ok = false;
	c->prev_start = avc->vma->vm_pgoff;
	c->nodes++;
	int right = check_subtree(n->rb_right, n, c);
	struct rb_node *kids[2] = { n->rb_left, n->rb_right };
	for (struct rb_node *k : kids)
		if (k) {
			unsigned long b = rb_entry(k, struct anon_vma_chain, rb)->rb_subtree_last;
			if (b > bound)
				bound = b;
		}
	if (left != right || avc->rb_subtree_last != bound)
		c->ok = false;
	return left + (rb_is_red(n) ? 0 : 1);
}

// Whether the tree is sound and holds `want` chains.
bool tree_sound(struct anon_vma *av, int want)
{
	struct tree_check c;
	struct rb_node *top = av->rb_root.rb_node;

	anon_vma_lock_read(av);
	if (top && rb_is_red(top))
		c.ok = false;
	check_subtree(top, NULL, &c);
	anon_vma_unlock_read(av);
	return c.ok && c.nodes == want;
}

} // namespace

// Children forked before and after the parent's area shrinks (so that bounds differ), released
// in several orders; the tree is checked after every fork and every release.
static void chains_leave_a_sound_tree(struct ktest *t)
{
	static const int orders[][CHILDREN] = {
		{ 0, 1, 2, 3, 4, 5, 6 },
		{ 6, 5, 4, 3, 2, 1, 0 },
		{ 3, 0, 6, 1, 5, 2, 4 },
		{ 4, 6, 0, 2, 5, 3, 1 },
	};

	for (const auto &order : orders) {
		struct mm_struct *mm = user_mm_enter();
		struct mm_struct *child[CHILDREN];
		int alive = 0;

		KTEST_ASSERT(t, mm);
		KTEST_ASSERT(t, anon_mmap(BASE, 4 * PAGE_SIZE, RW, PRIV) == (long)BASE);
		KTEST_EXPECT_EQ(t, put_user_u32(BASE, 0x5eed), 0);
		struct vm_area_struct *vma = find_vma(mm, BASE);
		KTEST_ASSERT(t, vma && vma->anon_vma);
		struct anon_vma *av = vma->anon_vma;

		for (int i = 0; i < CHILDREN; i++) {
			// The first children map all four pages, the later ones one.
			if (i == CHILDREN / 2)
				KTEST_EXPECT_EQ(t, vm_munmap(BASE + PAGE_SIZE, 3 * PAGE_SIZE), 0);
			child[i] = dup_mm(current);
			KTEST_ASSERT(t, child[i]);
			alive++;
			KTEST_EXPECT_MSG(t, tree_sound(av, 1 + alive), "after fork %d", i);
		}
		for (int i : order) {
			mmput(child[i]);
			alive--;
			KTEST_EXPECT_MSG(t, tree_sound(av, 1 + alive), "after child %d left", i);
		}
		KTEST_EXPECT_EQ(t, get_user_u32(BASE), 0x5eedU);
		user_mm_leave(mm);
	}
}

KTEST_SUITE(anon_vma_trees, KTEST_CASE(chains_leave_a_sound_tree));
