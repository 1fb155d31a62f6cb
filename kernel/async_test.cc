// Asynchronous calls and task work.
#include <norvo/ktest.h>
#include <norvo/async.h>
#include <norvo/task_work.h>
#include <norvo/completion.h>
#include <norvo/kthread.h>
#include <norvo/workqueue.h>
#include <norvo/ktest_task.h>

// Calls that block until released, so that the waits can be seen to wait.
struct call {
	struct completion release;
	bool done;
	bool async;
	async_cookie_t cookie;
};

static void call_fn(void *data, async_cookie_t cookie)
{
	struct call *c = (struct call *)data;

	c->async = current_is_async();
	c->cookie = cookie;
	wait_for_completion(&c->release);
	c->done = true;
}

static void call_init(struct call *c)
{
	init_completion(&c->release);
	c->done = false;
	c->async = false;
	c->cookie = 0;
}

// Cookies rise; waiting for a cookie waits only for the calls below it.
static void cookies_and_partial_waits(struct ktest *t)
{
	struct call a, b;

	call_init(&a);
	call_init(&b);
	async_cookie_t ca = async_schedule(call_fn, &a);
	async_cookie_t cb = async_schedule(call_fn, &b);
	KTEST_EXPECT_EQ(t, cb, ca + 1);
	KTEST_EXPECT(t, current->flags & PF_USED_ASYNC);
	complete(&a.release);
	// b still runs, but everything below it has finished.
	async_synchronize_cookie(cb);
	KTEST_EXPECT(t, a.done);
	KTEST_EXPECT_EQ(t, a.cookie, ca);
	KTEST_EXPECT(t, a.async);
	KTEST_EXPECT(t, !b.done);
	complete(&b.release);
	async_synchronize_full();
	KTEST_EXPECT(t, b.done);
	KTEST_EXPECT(t, !current_is_async());
}

// A domain that is not registered is invisible to async_synchronize_full; only its own wait
// waits for its calls. A registered one is waited for by both.
static void domains(struct ktest *t)
{
	static ASYNC_DOMAIN_EXCLUSIVE(exclusive);
	static ASYNC_DOMAIN(registered);
	struct call x, r;

	call_init(&x);
	call_init(&r);
	async_schedule_domain(call_fn, &x, &exclusive);
	async_cookie_t cr = async_schedule_domain(call_fn, &r, &registered);
	complete(&r.release);
	async_synchronize_full();
	KTEST_EXPECT(t, r.done);
	KTEST_EXPECT(t, !x.done);
	// The global wait compares against registered domains only: r's cookie is past.
	async_synchronize_cookie_domain(cr + 1, NULL);
	KTEST_EXPECT(t, !x.done);
	complete(&x.release);
	async_synchronize_full_domain(&exclusive);
	KTEST_EXPECT(t, x.done);
	async_unregister_domain(&registered);
	KTEST_EXPECT(t, !registered.registered);
}

// ---- Task work ----

static int tw_order[8];
static int tw_count;
static struct callback_head tw_late;

static void tw_record(struct callback_head *)
{
	tw_order[tw_count++] = 99;
}

struct tw_item {
	struct callback_head head;
	int id;
};

static void tw_id(struct callback_head *work)
{
	tw_order[tw_count++] = container_of(work, struct tw_item, head)->id;
}

static void tw_adds_more(struct callback_head *work)
{
	tw_id(work);
	init_task_work(&tw_late, tw_record);
	task_work_add(current, &tw_late, false);
}

static struct completion tw_go, tw_ran;

// A kernel thread that runs its task work itself, as the return to user mode will.
static int tw_thread(void *)
{
	wait_for_completion(&tw_go);
	task_work_run();
	complete(&tw_ran);
	// Exiting closes the list.
	current->flags |= PF_EXITING;
	task_work_run();
	current->flags &= ~PF_EXITING;
	complete(&tw_ran);
	ktest_sleep_until_stopped();
	return 0;
}

static void task_work_runs_in_order(struct ktest *t)
{
	struct tw_item items[4] = {};
	struct callback_head other;

	tw_count = 0;
	init_completion(&tw_go);
	init_completion(&tw_ran);
	struct task_struct *k = kthread_run(tw_thread, NULL, "ktest_tw");
	KTEST_ASSERT(t, !IS_ERR(k));

	for (int i = 0; i < 4; i++) {
		items[i].id = i + 1;
		init_task_work(&items[i].head, i == 3 ? tw_adds_more : tw_id);
	}
	KTEST_EXPECT_EQ(t, task_work_add(k, &items[0].head, false), 0);
	KTEST_EXPECT_EQ(t, task_work_add(k, &items[1].head, true), 0);
	KTEST_EXPECT(t, test_tsk_thread_flag(k, THREAD_NOTIFY_RESUME));
	KTEST_EXPECT_EQ(t, task_work_add(k, &items[2].head, false), 0);
	KTEST_EXPECT_EQ(t, task_work_add(k, &items[3].head, false), 0);
	// Two queued with tw_id: the most recent one is removed.
	KTEST_EXPECT(t, task_work_cancel(k, tw_id) == &items[2].head);
	init_task_work(&other, tw_record);
	KTEST_EXPECT(t, task_work_cancel(k, tw_record) == NULL);

	complete(&tw_go);
	wait_for_completion(&tw_ran);
	// Queue order; the work added while running ran in the same call.
	KTEST_EXPECT_EQ(t, tw_count, 4);
	KTEST_EXPECT_EQ(t, tw_order[0], 1);
	KTEST_EXPECT_EQ(t, tw_order[1], 2);
	KTEST_EXPECT_EQ(t, tw_order[2], 4);
	KTEST_EXPECT_EQ(t, tw_order[3], 99);

	wait_for_completion(&tw_ran);
	KTEST_EXPECT_EQ(t, task_work_add(k, &other, false), -ESRCH);
	kthread_stop(k);
}

KTEST_SUITE(async, KTEST_CASE(cookies_and_partial_waits), KTEST_CASE(domains),
	    KTEST_CASE(task_work_runs_in_order));
