// The elevator framework and its two schedulers: sorted dispatch round the boundary, merge
// lookups and their refusals, run-time switching through the "scheduler" attribute, deadline's
// direction choices and tunables; and the merge limits of requests.
#include "blk_fixture.h"
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/module.h>

static struct request *fake_rq(struct request_queue *q, sector_t sector, unsigned int bytes)
{
	struct request *rq = (struct request *)kzalloc(sizeof(*rq), GFP_KERNEL);

	blk_rq_init(q, rq);
	rq->cmd_type = REQ_TYPE_FS;
	rq->__sector = sector;
	rq->__data_len = bytes;
	return rq;
}

// With the boundary at 1000 and 1200, 50 on the dispatch list, 1100 goes first, 1300 after
// 1200, and 10 before 50: one ascending sweep that wraps once.
static void elv_dispatch_sort_sweeps(struct ktest *t)
{
	static const sector_t inserted[] = { 1100, 1300, 10 };
	static const sector_t want[] = { 1100, 1200, 1300, 10, 50 };
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct request *rqs[5];
	struct request *rq;
	int i = 0;

	KTEST_ASSERT(t, f);
	spin_lock_irq(f->q->queue_lock);
	f->q->end_sector = 1000;
	rqs[0] = fake_rq(f->q, 1200, 4096);
	rqs[1] = fake_rq(f->q, 50, 4096);
	list_add_tail(&rqs[0]->queuelist, &f->q->queue_head);
	list_add_tail(&rqs[1]->queuelist, &f->q->queue_head);
	for (int k = 0; k < 3; k++) {
		rqs[2 + k] = fake_rq(f->q, inserted[k], 4096);
		f->q->nr_sorted++;
		elv_dispatch_sort(f->q, rqs[2 + k]);
	}
	list_for_each_entry(rq, &f->q->queue_head, queuelist) {
		KTEST_EXPECT_MSG(t, i < 5 && blk_rq_pos(rq) == want[i], "place %d: %llu", i,
				 (unsigned long long)blk_rq_pos(rq));
		i++;
	}
	KTEST_EXPECT_EQ(t, i, 5);
	for (auto *r : rqs) {
		list_del_init(&r->queuelist);
		kfree(r);
	}
	spin_unlock_irq(f->q->queue_lock);
	blk_fix_destroy(f);
}

// Equal start sectors both stay in the tree, the later one to the right.
static void elv_rb_equal_starts(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct rb_root root = RB_ROOT;
	struct request *a, *b;

	KTEST_ASSERT(t, f);
	a = fake_rq(f->q, 500, 512);
	b = fake_rq(f->q, 500, 1024);
	elv_rb_add(&root, a);
	elv_rb_add(&root, b);
	KTEST_EXPECT(t, elv_rb_latter_request(f->q, a) == b);
	KTEST_EXPECT(t, elv_rb_former_request(f->q, b) == a);
	elv_rb_del(&root, a);
	KTEST_EXPECT(t, elv_rb_find(&root, 500) == b);
	elv_rb_del(&root, b);
	KTEST_EXPECT(t, elv_rb_find(&root, 500) == nullptr);
	kfree(a);
	kfree(b);
	blk_fix_destroy(f);
}

static void submit_n(struct blk_fix *f, int rw, const sector_t *sectors, int n,
		     struct blk_fix_done *done)
{
	for (int i = 0; i < n; i++)
		submit_bio(rw, blk_fix_bio(f, &f->bdev, sectors[i], 1, 4096, &done[i]));
}

// Queues start with cfq; a switch strips blanks, a repeat is a no-op, an unknown
// name is refused and the old scheduler stays; I/O goes on across the switches.
static void elv_switch_by_name(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	static const sector_t s1[] = { 40, 48, 0 };
	struct blk_fix_done done[3] = {};
	struct ktest_log log;
	char page[64];
	ssize_t n;

	KTEST_ASSERT(t, f);
	KTEST_EXPECT_STREQ(t, f->q->elevator->type->elevator_name, "cfq");
	elv_iosched_show(f->q, page);
	KTEST_EXPECT_STREQ(t, page, "noop deadline [cfq] \n");

	mutex_lock(&f->q->sysfs_lock);
	n = elv_iosched_store(f->q, "  deadline\n", 11);
	mutex_unlock(&f->q->sysfs_lock);
	KTEST_EXPECT_EQ(t, n, 11);
	elv_iosched_show(f->q, page);
	KTEST_EXPECT_STREQ(t, page, "noop [deadline] cfq \n");
	submit_n(f, WRITE, s1, 3, done);
	KTEST_EXPECT(t, done[0].calls == 1 && done[1].calls == 1 && done[2].calls == 1);

	mutex_lock(&f->q->sysfs_lock);
	KTEST_EXPECT_EQ(t, elv_iosched_store(f->q, "deadline", 8), 8);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, elv_iosched_store(f->q, "nosuch", 6), -EINVAL);
	mutex_unlock(&f->q->sysfs_lock);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "elevator: type nosuch not found"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "elevator: switch to nosuch failed"), 1);
	KTEST_EXPECT_STREQ(t, f->q->elevator->type->elevator_name, "deadline");

	KTEST_EXPECT_EQ(t, elevator_change(f->q, "noop"), 0);
	KTEST_EXPECT_STREQ(t, f->q->elevator->type->elevator_name, "noop");
	memset(done, 0, sizeof(done));
	submit_n(f, READ, s1, 3, done);
	KTEST_EXPECT(t, done[0].calls == 1 && done[1].calls == 1 && done[2].calls == 1);
	KTEST_EXPECT(t, !blk_queue_bypass(f->q) || f->q->bypass_depth == 1);
	blk_fix_destroy(f);
}

// A scheduler that lives in a module: the type the queue runs holds one reference to its owner,
// and a switch to it that fails, before or after its init allocated the instance, leaves the
// owner's count where it was and the old scheduler running.
static struct module elv_mod_owner;
static struct elevator_type elv_mod_type;
static elevator_init_fn_t *elv_mod_real_init;
static int elv_mod_fail; // 0 init works, 1 fails before allocating, 2 fails after

static int elv_mod_init(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq;

	if (elv_mod_fail == 1)
		return -ENOMEM;
	if (elv_mod_fail == 2) {
		eq = elevator_alloc(q, e);
		if (!eq)
			return -ENOMEM;
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	return elv_mod_real_init(q, e);
}

static void elv_module_owner_counts(struct ktest *t)
{
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	static const sector_t s1[] = { 8, 16, 0 };
	struct blk_fix_done done[3] = {};

	KTEST_ASSERT(t, f);
	KTEST_ASSERT(t, elevator_change(f->q, "noop") == 0);
	elv_mod_type = *f->q->elevator->type;
	elv_mod_real_init = elv_mod_type.ops.elevator_init_fn;
	elv_mod_type.ops.elevator_init_fn = elv_mod_init;
	strlcpy(elv_mod_type.elevator_name, "elvmod", sizeof(elv_mod_type.elevator_name));
	elv_mod_type.elevator_owner = &elv_mod_owner;
	elv_mod_owner.state = MODULE_STATE_LIVE;
	atomic_set(&elv_mod_owner.refcnt, 1);
	INIT_LIST_HEAD(&elv_mod_type.list);
	KTEST_ASSERT(t, elv_register(&elv_mod_type) == 0);

	elv_mod_fail = 0;
	KTEST_EXPECT_EQ(t, elevator_change(f->q, "elvmod"), 0);
	KTEST_EXPECT_STREQ(t, f->q->elevator->type->elevator_name, "elvmod");
	KTEST_EXPECT_EQ(t, module_refcount(&elv_mod_owner), 1ul);
	submit_n(f, WRITE, s1, 3, done);
	KTEST_EXPECT(t, done[0].calls == 1 && done[1].calls == 1 && done[2].calls == 1);
	KTEST_EXPECT_EQ(t, elevator_change(f->q, "noop"), 0);
	KTEST_EXPECT_EQ(t, module_refcount(&elv_mod_owner), 0ul);

	for (elv_mod_fail = 1; elv_mod_fail <= 2; elv_mod_fail++) {
		KTEST_EXPECT_EQ(t, elevator_change(f->q, "elvmod"), -ENOMEM);
		KTEST_EXPECT_STREQ(t, f->q->elevator->type->elevator_name, "noop");
		KTEST_EXPECT_MSG(t, module_refcount(&elv_mod_owner) == 0ul, "failure %d: %lu",
				 elv_mod_fail, module_refcount(&elv_mod_owner));
	}
	memset(done, 0, sizeof(done));
	submit_n(f, READ, s1, 3, done);
	KTEST_EXPECT(t, done[0].calls == 1 && done[1].calls == 1 && done[2].calls == 1);
	elv_unregister(&elv_mod_type);
	blk_fix_destroy(f);
}

static int dispatch_one(struct request_queue *q)
{
	struct request *rq;
	int dir;

	if (!q->elevator->type->ops.elevator_dispatch_fn(q, 0))
		return -1;
	rq = list_last_entry(&q->queue_head, struct request, queuelist);
	dir = rq_data_dir(rq);
	return dir;
}

// With reads and writes always waiting, reads pass over writes twice, then a write goes.
static void deadline_direction_choices(struct ktest *t)
{
	static const sector_t reads[] = { 0, 100, 200, 300, 400, 500, 600 };
	static const sector_t writes[] = { 5000, 5100, 5200 };
	static const int want[] = { READ, READ, WRITE, READ, READ, WRITE, READ, READ, WRITE, READ };
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct blk_fix_done rdone[7] = {}, wdone[3] = {};
	const struct elv_fs_entry *e;

	KTEST_ASSERT(t, f);
	KTEST_ASSERT(t, elevator_change(f->q, "deadline") == 0);
	// One request per batch: every call chooses afresh.
	for (e = f->q->elevator->type->elevator_attrs; e->attr.name; e++)
		if (!strcmp(e->attr.name, "fifo_batch"))
			e->store(f->q->elevator, "1", 1);
	f->no_fetch = true;
	submit_n(f, READ, reads, 7, rdone);
	submit_n(f, WRITE, writes, 3, wdone);
	spin_lock_irq(f->q->queue_lock);
	for (int i = 0; i < 10; i++)
		KTEST_EXPECT_MSG(t, dispatch_one(f->q) == want[i], "choice %d", i);
	KTEST_EXPECT_EQ(t, dispatch_one(f->q), -1);
	f->no_fetch = false;
	__blk_run_queue(f->q);
	spin_unlock_irq(f->q->queue_lock);
	for (int i = 0; i < 7; i++)
		KTEST_EXPECT_EQ(t, rdone[i].calls, 1);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, wdone[i].calls, 1);
	blk_fix_destroy(f);
}

static void deadline_tunables(struct ktest *t)
{
	static const struct {
		const char *file, *write, *reads;
	} cases[] = {
		{ "writes_starved", "7abc", "7\n" },
		{ "writes_starved", "-3", "-3\n" },
		{ "read_expire", "-5", "0\n" },
		{ "write_expire", "2000", "2000\n" },
		{ "front_merges", "9", "1\n" },
		{ "front_merges", "-1", "0\n" },
		{ "fifo_batch", "x", "0\n" },
	};
	static const struct {
		const char *file, *reads;
	} defaults[] = {
		{ "read_expire", "500\n" }, { "write_expire", "5000\n" }, { "writes_starved", "2\n" },
		{ "front_merges", "1\n" }, { "fifo_batch", "16\n" },
	};
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	char page[32];

	KTEST_ASSERT(t, f);
	KTEST_ASSERT(t, elevator_change(f->q, "deadline") == 0);
	auto find = [&](const char *name) -> const struct elv_fs_entry * {
		for (const struct elv_fs_entry *e = f->q->elevator->type->elevator_attrs;
		     e->attr.name; e++)
			if (!strcmp(e->attr.name, name))
				return e;
		return nullptr;
	};
	for (const auto &d : defaults) {
		const struct elv_fs_entry *e = find(d.file);

		KTEST_ASSERT(t, e && e->attr.mode == 0644);
		e->show(f->q->elevator, page);
		KTEST_EXPECT_MSG(t, !strcmp(page, d.reads), "%s reads %s", d.file, page);
	}
	for (const auto &c : cases) {
		const struct elv_fs_entry *e = find(c.file);
		size_t len = strlen(c.write);

		KTEST_EXPECT_EQ(t, e->store(f->q->elevator, c.write, len), (ssize_t)len);
		e->show(f->q->elevator, page);
		KTEST_EXPECT_MSG(t, !strcmp(page, c.reads), "%s after %s reads %s", c.file, c.write,
				 page);
	}
	blk_fix_destroy(f);
}

// A back merge past max_sectors marks the request unmergeable and forgets it as merge target;
// adjacent bios within the limit join one request.
static void merge_limits(struct ktest *t)
{
	static const sector_t s[] = { 64, 72, 80 };
	struct blk_fix *f = blk_fix_create(BLK_FIX_RQ);
	struct blk_fix_done done[3] = {};
	struct request *rq;

	KTEST_ASSERT(t, f);
	f->no_fetch = true;
	f->q->limits.max_sectors = 16;
	submit_n(f, WRITE, s, 3, done);
	spin_lock_irq(f->q->queue_lock);
	KTEST_EXPECT_EQ(t, f->q->nr_sorted, 2);
	rq = f->q->last_merge;
	KTEST_EXPECT(t, rq == nullptr || blk_rq_pos(rq) == 80);
	f->no_fetch = false;
	__blk_run_queue(f->q);
	spin_unlock_irq(f->q->queue_lock);
	KTEST_ASSERT(t, f->nlog == 2);
	KTEST_EXPECT_EQ(t, f->log[0].sector, 64);
	KTEST_EXPECT_EQ(t, f->log[0].nbios, 2);
	KTEST_EXPECT(t, f->log[0].flags & REQ_NOMERGE);
	KTEST_EXPECT_EQ(t, f->log[1].sector, 80);

	// chunk_sectors 256: a request at 200 may grow to 56 sectors.
	rq = fake_rq(f->q, 200, 512);
	blk_queue_chunk_sectors(f->q, 256);
	f->q->limits.max_sectors = 1024;
	KTEST_EXPECT_EQ(t, blk_rq_max_sectors(rq), 56);
	rq->cmd_flags |= REQ_DISCARD;
	f->q->limits.max_discard_sectors = 0xFFFFFFFF;
	f->q->limits.chunk_sectors = 0;
	KTEST_EXPECT_EQ(t, blk_rq_max_sectors(rq), 0x7FFFFF);
	kfree(rq);
	blk_fix_destroy(f);
}

KTEST_SUITE(block_elevator, KTEST_CASE(elv_dispatch_sort_sweeps), KTEST_CASE(elv_rb_equal_starts),
	    KTEST_CASE(elv_switch_by_name), KTEST_CASE(elv_module_owner_counts),
	    KTEST_CASE(deadline_direction_choices), KTEST_CASE(deadline_tunables),
	    KTEST_CASE(merge_limits));
