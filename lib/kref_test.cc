// Reference counts: the count follows gets and puts, and release runs once, at the last put.
#include <norvo/ktest.h>
#include <norvo/kref.h>
#include <norvo/panic.h>

struct counted {
	int releases;
	struct kref ref;
};

static void counted_release(struct kref *ref)
{
	container_of(ref, struct counted, ref)->releases++;
}

static void kref_counts_and_release(struct ktest *t)
{
	struct counted c = {};

	kref_init(&c.ref);
	KTEST_EXPECT_EQ(t, atomic_read(&c.ref.refcount), 1);
	kref_get(&c.ref);
	kref_get(&c.ref);
	KTEST_EXPECT_EQ(t, atomic_read(&c.ref.refcount), 3);

	KTEST_EXPECT_EQ(t, kref_put(&c.ref, counted_release), 0);
	KTEST_EXPECT_EQ(t, kref_put(&c.ref, counted_release), 0);
	KTEST_EXPECT_EQ(t, c.releases, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&c.ref.refcount), 1);
	KTEST_EXPECT_EQ(t, kref_put(&c.ref, counted_release), 1);
	KTEST_EXPECT_EQ(t, c.releases, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&c.ref.refcount), 0);
}

// A get that finds no reference is reported once, and still counts.
static void kref_get_on_zero_warns_once(struct ktest *t)
{
	struct counted c = {};
	u64 id;

	KTEST_FAULT_BEGIN(t);
	print_oops_end_marker(); // gives the report identifier its first value
	id = oops_id;
	for (int round = 0; round < 2; round++) {
		atomic_set(&c.ref.refcount, 0);
		kref_get(&c.ref);
		KTEST_EXPECT_EQ(t, atomic_read(&c.ref.refcount), 1);
	}
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, oops_id, id + 1);
}

KTEST_SUITE(kref, KTEST_CASE(kref_counts_and_release), KTEST_CASE(kref_get_on_zero_warns_once));
