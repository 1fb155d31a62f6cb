// list_lru: adding and removing report whether they changed anything, and a walk acts on each
// callback answer and stops after the number of visits it was given, restarts included.
#include <norvo/ktest.h>
#include <norvo/list_lru.h>
#include <norvo/kernel.h>

struct lru_item {
	struct list_head link;
	int id;
	enum lru_status answer;
	int visits;
};

static enum lru_status answer_of(struct list_head *link, struct list_lru_one *list,
				 spinlock_t *lock, void *arg)
{
	struct lru_item *it = container_of(link, struct lru_item, link);
	enum lru_status answer = it->answer;
	int *order = (int *)arg;

	it->visits++;
	order[order[0]++ + 1] = it->id;
	switch (answer) {
	case LRU_REMOVED:
		list_lru_isolate(list, link);
		break;
	case LRU_REMOVED_RETRY:
		list_lru_isolate(list, link);
		// Drops the lock as a callback that must sleep would, and takes it back.
		spin_unlock(lock);
		spin_lock(lock);
		break;
	case LRU_RETRY:
		it->answer = LRU_SKIP; // only once
		break;
	default:
		break;
	}
	return answer;
}

static void add_del_and_walk(struct ktest *t)
{
	static struct lru_item items[5];
	static int order[32];
	struct list_lru lru;
	const enum lru_status answers[5] = {LRU_ROTATE, LRU_REMOVED, LRU_REMOVED_RETRY, LRU_SKIP,
					    LRU_RETRY};

	KTEST_ASSERT(t, list_lru_init(&lru) == 0);
	for (int i = 0; i < 5; i++) {
		INIT_LIST_HEAD(&items[i].link);
		items[i].id = i;
		items[i].answer = answers[i];
		items[i].visits = 0;
		KTEST_EXPECT(t, list_lru_add(&lru, &items[i].link));
	}
	KTEST_EXPECT(t, !list_lru_add(&lru, &items[0].link));
	KTEST_EXPECT_EQ(t, list_lru_count(&lru), 5ul);
	KTEST_EXPECT(t, list_lru_del(&lru, &items[4].link));
	KTEST_EXPECT(t, !list_lru_del(&lru, &items[4].link));
	KTEST_EXPECT_EQ(t, list_lru_count(&lru), 4ul);
	KTEST_EXPECT(t, list_lru_add(&lru, &items[4].link));

	// 0 rotates, 1 goes, 2 goes and restarts; 3 skips, 4 asks once for a restart; the second
	// pass skips 3 and 4 and rotates 0, and the budget of 8 visits ends the walk there.
	order[0] = 0;
	KTEST_EXPECT_EQ(t, list_lru_walk(&lru, answer_of, order, 8), 2ul);
	{
		static const int want[] = {0, 1, 2, 3, 4, 3, 4, 0};
		KTEST_EXPECT_EQ(t, order[0], 8);
		for (int i = 0; i < 8; i++)
			KTEST_EXPECT_EQ(t, order[i + 1], want[i]);
	}
	KTEST_EXPECT_EQ(t, list_lru_count(&lru), 3ul);
	KTEST_EXPECT(t, list_empty(&items[1].link) && list_empty(&items[2].link));
	// The rotated item went to the tail.
	KTEST_EXPECT(t, lru.node[0].lru.list.prev == &items[0].link);
	KTEST_EXPECT(t, list_lru_del(&lru, &items[0].link));
	KTEST_EXPECT(t, list_lru_del(&lru, &items[3].link));
	KTEST_EXPECT(t, list_lru_del(&lru, &items[4].link));
	KTEST_EXPECT_EQ(t, list_lru_count(&lru), 0ul);
	list_lru_destroy(&lru);
	KTEST_EXPECT(t, lru.node == nullptr);
}

KTEST_SUITE(list_lru, KTEST_CASE(add_del_and_walk));
