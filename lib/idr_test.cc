// Integer ID maps: lowest-free allocation, ranges, cyclic allocation, removal and reuse, growth
// to more layers and back, ids at the top of the 31-bit space, the walkers, replacement, the
// warnings for ids not allocated, ida bitmaps, and a random run against a model.
#include <norvo/ktest.h>
#include <norvo/idr.h>
#include <norvo/random.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/ktest_mem.h>

static void *ptr(int id)
{
	return (void *)(unsigned long)(0x10000 + id * 4);
}

static void lowest_free_and_reuse(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct idr idr;

	ktest_mem_take(&before);
	idr_init(&idr);
	KTEST_EXPECT(t, idr_is_empty(&idr));
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(0), 0, 0, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 1);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(2), 0, 0, GFP_KERNEL), 2);
	KTEST_EXPECT(t, !idr_is_empty(&idr));
	idr_remove(&idr, 1);
	KTEST_EXPECT(t, idr_find(&idr, 1) == NULL);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 1);
	KTEST_EXPECT(t, idr_find(&idr, 1) == ptr(1));
	KTEST_EXPECT(t, idr_find(&idr, 2) == ptr(2));
	KTEST_EXPECT(t, idr_find(&idr, 3) == NULL);
	KTEST_EXPECT(t, idr_find(&idr, -1) == NULL);

	// Ranges: [5, 6) holds one id; an empty range is refused at once.
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(5), 5, 6, GFP_KERNEL), 5);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(5), 5, 6, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(5), 7, 7, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(3), 0, 4, GFP_KERNEL), 3);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(3), 0, 4, GFP_KERNEL), -ENOSPC);

	// Start 256 needs a second layer.
	KTEST_EXPECT_EQ(t, idr.layers, 1);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(256), 256, 0, GFP_KERNEL), 256);
	KTEST_EXPECT_EQ(t, idr.layers, 2);
	KTEST_EXPECT(t, idr_find(&idr, 256) == ptr(256));
	KTEST_EXPECT(t, idr_find(&idr, 255) == NULL);
	KTEST_EXPECT(t, idr_find(&idr, 65536) == NULL);	// beyond two layers

	static const int low_ids[] = { 0, 1, 2, 3, 5 };
	for (int id : low_ids)
		idr_remove(&idr, id);
	// Only slot 0's subtree is left under the top, and 256 is not in it: no shrink yet.
	KTEST_EXPECT_EQ(t, idr.layers, 2);
	idr_remove(&idr, 256);
	KTEST_EXPECT(t, idr_is_empty(&idr));
	idr_destroy(&idr);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// In an empty idr, start 256 makes a two-layer tree whose slot-0 subtree is missing; removing 256
// leaves nothing, and the layers go.
static void grow_and_shrink(struct ktest *t)
{
	struct idr idr;

	idr_init(&idr);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(7), 7, 0, GFP_KERNEL), 7);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(70000), 70000, 0, GFP_KERNEL), 70000);
	KTEST_EXPECT_EQ(t, idr.layers, 3);
	idr_remove(&idr, 70000);
	// The top's only child is in slot 0 now: the tree drops a layer.
	KTEST_EXPECT_EQ(t, idr.layers, 2);
	KTEST_EXPECT(t, idr_find(&idr, 7) == ptr(7));
	idr_remove(&idr, 7);
	KTEST_EXPECT(t, idr.top == NULL);
	KTEST_EXPECT_EQ(t, idr.layers, 0);
	idr_destroy(&idr);
}

static void top_of_the_id_space(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct idr idr;

	ktest_mem_take(&before);
	idr_init(&idr);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(1), 0x7ffffffe, 0, GFP_KERNEL), 0x7ffffffe);
	KTEST_EXPECT_EQ(t, idr.layers, 4);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(2), 0x7ffffffe, 0, GFP_KERNEL), 0x7fffffff);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(3), 0x7ffffffe, 0, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(3), INT_MAX, 0, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT(t, idr_find(&idr, 0x7fffffff) == ptr(2));
	int id = 0x7ffffff0;
	KTEST_EXPECT(t, idr_get_next(&idr, &id) == ptr(1));
	KTEST_EXPECT_EQ(t, id, 0x7ffffffe);
	id = 0x7fffffff;
	KTEST_EXPECT(t, idr_get_next(&idr, &id) == ptr(2));
	// Cyclic allocation that ends at the top starts over at the bottom.
	KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ptr(4), 0x7ffffff0, 0, GFP_KERNEL), 0x7ffffff0);
	idr.cur = INT_MAX;
	KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ptr(5), 0x7ffffff0, 0, GFP_KERNEL), 0x7ffffff1);
	idr_remove(&idr, 0x7ffffffe);
	idr_remove(&idr, 0x7fffffff);
	idr_remove(&idr, 0x7ffffff0);
	idr_remove(&idr, 0x7ffffff1);
	KTEST_EXPECT(t, idr_is_empty(&idr));
	idr_destroy(&idr);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void cyclic(struct ktest *t)
{
	struct idr idr;

	idr_init(&idr);
	KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ptr(1), 1, 5, GFP_KERNEL), 1);
	KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ptr(2), 1, 5, GFP_KERNEL), 2);
	idr_remove(&idr, 1);
	KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ptr(3), 1, 5, GFP_KERNEL), 3);
	KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ptr(4), 1, 5, GFP_KERNEL), 4);
	// The end is reached: the lowest free id from the start.
	KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ptr(1), 1, 5, GFP_KERNEL), 1);
	KTEST_EXPECT_EQ(t, idr.cur, 2);
	KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ptr(9), 1, 5, GFP_KERNEL), -ENOSPC);
	for (int id = 1; id <= 4; id++)
		idr_remove(&idr, id);
	idr_destroy(&idr);
}

static int visits;

static int stop_at_ten(int id, void *p, void *data)
{
	visits++;
	if (p != ptr(id))
		return -1;
	return id == (long)data ? 100 + id : 0;
}

static void walkers_and_replace(struct ktest *t)
{
	static const int ids[] = { 0, 3, 10, 255, 256, 4000, 65536 };
	struct idr idr;

	idr_init(&idr);
	for (int id : ids)
		KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(id), id, 0, GFP_KERNEL), id);
	// A slot with a NULL pointer is allocated but not walked.
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, NULL, 20, 0, GFP_KERNEL), 20);

	visits = 0;
	KTEST_EXPECT_EQ(t, idr_for_each(&idr, stop_at_ten, (void *)10L), 110);
	KTEST_EXPECT_EQ(t, visits, 3);
	visits = 0;
	KTEST_EXPECT_EQ(t, idr_for_each(&idr, stop_at_ten, (void *)-5L), 0);
	KTEST_EXPECT_EQ(t, visits, 7);

	int id, n = 0;
	void *entry;
	idr_for_each_entry(&idr, entry, id) {
		KTEST_EXPECT_EQ(t, id, ids[n]);
		KTEST_EXPECT(t, entry == ptr(id));
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 7);
	id = 257;
	KTEST_EXPECT(t, idr_get_next(&idr, &id) == ptr(4000));
	KTEST_EXPECT_EQ(t, id, 4000);

	KTEST_EXPECT(t, idr_replace(&idr, ptr(99), 3) == ptr(3));
	KTEST_EXPECT(t, idr_find(&idr, 3) == ptr(99));
	KTEST_EXPECT(t, idr_replace(&idr, ptr(99), 20) == NULL);
	KTEST_EXPECT_EQ(t, PTR_ERR(idr_replace(&idr, ptr(1), -1)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(idr_replace(&idr, ptr(1), 4)), -ENOENT);
	KTEST_EXPECT_EQ(t, PTR_ERR(idr_replace(&idr, ptr(1), 1 << 30)), -ENOENT);

	// Destroying frees the layers and leaves the user's pointers alone.
	idr_destroy(&idr);
	KTEST_EXPECT(t, idr.top == NULL && idr_is_empty(&idr));
}

// Ids not allocated: a warning, and nothing changes. Negative ids are ignored quietly.
static void remove_not_allocated(struct ktest *t)
{
	struct idr idr;
	struct ida ida;

	idr_init(&idr);
	ida_init(&ida);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(7), 7, 0, GFP_KERNEL), 7);
	idr_remove(&idr, 7);
	idr_remove(&idr, -3);
	KTEST_FAULT_BEGIN(t);
	idr_remove(&idr, 7);
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, idr_is_empty(&idr));

	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 0, 0, GFP_KERNEL), 0);
	KTEST_FAULT_BEGIN(t);
	ida_remove(&ida, 1);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 0, 0, GFP_KERNEL), 1);

	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(1), -1, 0, GFP_KERNEL), -EINVAL);
	KTEST_FAULT_END(t);
	idr_destroy(&idr);
	ida_destroy(&ida);
}

static void preload(struct ktest *t)
{
	int count = preempt_count();
	struct idr idr;

	idr_init(&idr);
	idr_preload(GFP_KERNEL);
	KTEST_EXPECT_EQ(t, preempt_count(), count); // preemption-disable does not count here
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(300000), 300000, 0, GFP_NOWAIT), 300000);
	idr_preload_end();
	KTEST_EXPECT_EQ(t, preempt_count(), count);
	KTEST_EXPECT(t, idr_find(&idr, 300000) == ptr(300000));
	idr_remove(&idr, 300000);
	idr_destroy(&idr);
}

static void ida_bitmaps(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct ida ida;

	ktest_mem_take(&before);
	ida_init(&ida);
	for (int i = 0; i < 992; i++)
		if (ida_simple_get(&ida, 0, 0, GFP_KERNEL) != i) {
			ktest_fail(t, __FILE__, __LINE__, "id %d not handed out in order", i);
			break;
		}
	struct idr_layer *leaf = ida.idr.top;
	KTEST_ASSERT(t, leaf != NULL);
	KTEST_EXPECT(t, leaf->ary[1] == NULL);
	KTEST_EXPECT(t, test_bit(0, leaf->bitmap));	// bitmap 0 is full
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 0, 0, GFP_KERNEL), 992);
	KTEST_EXPECT(t, leaf->ary[1] != NULL);

	// Removal and reuse.
	ida_simple_remove(&ida, 5);
	KTEST_EXPECT(t, !test_bit(0, leaf->bitmap));
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 0, 0, GFP_KERNEL), 5);
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 0, 0, GFP_KERNEL), 993);

	// [10, 11) has one id, taken already; [2000, 2001) has one free.
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 10, 11, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 2000, 2001, GFP_KERNEL), 2000);
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 2000, 2001, GFP_KERNEL), -ENOSPC);

	// Destroying with ids still allocated gives back their bitmaps too.
	ida_destroy(&ida);
	KTEST_EXPECT_MEM_RESTORED(t, &before);

	ida_init(&ida);
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 10, 11, GFP_KERNEL), 10);
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 10, 11, GFP_KERNEL), -ENOSPC);
	ida_simple_remove(&ida, 10);
	KTEST_EXPECT(t, ida.idr.top == NULL);
	ida_destroy(&ida);

	// Without ida_pre_get there is nothing to allocate with.
	int id;
	ida_init(&ida);
	KTEST_EXPECT_EQ(t, ida_get_new(&ida, &id), -EAGAIN);
	KTEST_EXPECT_EQ(t, ida_pre_get(&ida, GFP_KERNEL), 1);
	KTEST_EXPECT_EQ(t, ida_get_new_above(&ida, 5000, &id), 0);
	KTEST_EXPECT_EQ(t, id, 5000);
	ida_remove(&ida, 5000);
	ida_destroy(&ida);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// The last bitmap reaches past 2^31 - 1: its ids beyond that are refused.
static void ida_top(struct ktest *t)
{
	struct ida ida;

	ida_init(&ida);
	for (int i = 0; i < 16; i++)
		KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 0x7ffffff0, 0, GFP_KERNEL), 0x7ffffff0 + i);
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 0x7ffffff0, 0, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT_EQ(t, ida_simple_get(&ida, 0x7fffff00, 0, GFP_KERNEL), 0x7fffff00);
	for (int i = 0; i < 16; i++)
		ida_simple_remove(&ida, 0x7ffffff0 + i);
	ida_simple_remove(&ida, 0x7fffff00);
	KTEST_EXPECT(t, ida.idr.top == NULL);
	ida_destroy(&ida);
}

// ---- random run against a model ---------------------------------------------------------------

#define MODEL_MAX 1500

static int model_ids[MODEL_MAX];
static unsigned int model_n;

static unsigned int model_find(int id)
{
	unsigned int i = 0;

	while (i < model_n && model_ids[i] < id)
		i++;
	return i;
}

// The lowest id >= start not in the model.
static int model_lowest_free(int start)
{
	unsigned int i = model_find(start);
	int id = start;

	while (i < model_n && model_ids[i] == id) {
		i++;
		id++;
	}
	return id;
}

static void random_against_model(struct ktest *t)
{
	struct rnd_state rnd = { 0x2545f491, 0x9e3779b9, 0x7f4a7c15, 0xf39cc060 };
	KTEST_MEM_SNAPSHOT(before);
	struct idr idr;

	ktest_mem_take(&before);
	idr_init(&idr);
	model_n = 0;
	for (int step = 0; step < 10000 && !t->failed; step++) {
		u32 r = prandom_u32_state(&rnd);
		// Starts cluster so that leaves fill up and full bits matter.
		int start = (r & 3) == 0 ? (int)(prandom_u32_state(&rnd) % 200000)
					 : (int)(prandom_u32_state(&rnd) % 1200);
		unsigned int op = (r >> 2) % 8;

		t->checks++;
		if (op < 4 && model_n < MODEL_MAX && step < 8000) {
			int end = op == 0 ? start + 1 + (int)((r >> 5) % 40) : 0;
			int want = model_lowest_free(start);
			if (end && want >= end)
				want = -ENOSPC;
			int id = idr_alloc(&idr, ptr(start), start, end, GFP_KERNEL);
			if (id != want) {
				ktest_fail(t, __FILE__, __LINE__, "step %d: alloc from %d gave %d, not %d",
					   step, start, id, want);
				break;
			}
			if (id >= 0) {
				unsigned int i = model_find(id);
				memmove(&model_ids[i + 1], &model_ids[i], (model_n - i) * sizeof(int));
				model_ids[i] = id;
				model_n++;
			}
		} else if (op < 6 || step >= 8000) {
			if (!model_n)
				continue;
			unsigned int i = prandom_u32_state(&rnd) % model_n;
			idr_remove(&idr, model_ids[i]);
			memmove(&model_ids[i], &model_ids[i + 1], (model_n - i - 1) * sizeof(int));
			model_n--;
		} else {
			unsigned int i = model_find(start);
			int id = start;
			void *p = idr_get_next(&idr, &id);
			bool found = idr_find(&idr, start) != NULL;
			if (found != (i < model_n && model_ids[i] == start))
				ktest_fail(t, __FILE__, __LINE__, "step %d: find %d", step, start);
			if (i < model_n ? (!p || id != model_ids[i]) : p != NULL)
				ktest_fail(t, __FILE__, __LINE__, "step %d: next from %d gave %d", step,
					   start, id);
		}
	}
	KTEST_EXPECT(t, idr_is_empty(&idr));
	KTEST_EXPECT_EQ(t, idr.layers, 0);
	idr_destroy(&idr);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(idr, KTEST_CASE(lowest_free_and_reuse), KTEST_CASE(grow_and_shrink),
	    KTEST_CASE(top_of_the_id_space), KTEST_CASE(cyclic), KTEST_CASE(walkers_and_replace),
	    KTEST_CASE(remove_not_allocated), KTEST_CASE(preload), KTEST_CASE(ida_bitmaps),
	    KTEST_CASE(ida_top), KTEST_CASE(random_against_model));
