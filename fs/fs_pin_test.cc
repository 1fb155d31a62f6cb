// Pins on a mount and a group list: the owner's callback runs once however many tasks kill the
// pin, a second killer waits for the removal, a removed pin is passed over, and a pin without a
// group lives on the mount list only.
#include <norvo/ktest.h>
#include <norvo/fs_pin.h>
#include <norvo/fs.h>
#include <norvo/namei.h>
#include <norvo/mount.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/rcupdate.h>
#include <norvo/delay.h>
#include <norvo/err.h>
#include "internal.h"

struct test_pin {
	struct fs_pin pin;
	atomic_t kills;
	struct completion entered, release;
	bool block;
};

static void test_pin_kill(struct fs_pin *p)
{
	struct test_pin *tp = container_of(p, struct test_pin, pin);

	atomic_inc(&tp->kills);
	if (tp->block) {
		complete(&tp->entered);
		wait_for_completion(&tp->release);
	}
	pin_remove(p);
}

static void init_test_pin(struct test_pin *tp, bool block)
{
	init_fs_pin(&tp->pin, test_pin_kill);
	atomic_set(&tp->kills, 0);
	init_completion(&tp->entered);
	init_completion(&tp->release);
	tp->block = block;
}

// Every pin of the mount and of the group goes, each callback once; a killed pin is not killed
// again.
static void kill_by_mount_and_group(struct ktest *t)
{
	struct test_pin a, b, c;
	HLIST_HEAD(group);
	struct path root;

	KTEST_ASSERT(t, kern_path("/", 0, &root) == 0);
	init_test_pin(&a, false);
	init_test_pin(&b, false);
	init_test_pin(&c, false);
	pin_insert_group(&a.pin, root.mnt, &group);
	pin_insert_group(&b.pin, root.mnt, nullptr);
	pin_insert_group(&c.pin, root.mnt, &group);
	KTEST_EXPECT(t, hlist_unhashed(&b.pin.s_list));

	group_pin_kill(&group);
	KTEST_EXPECT(t, hlist_empty(&group));
	KTEST_EXPECT_EQ(t, atomic_read(&a.kills), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&c.kills), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&b.kills), 0);
	KTEST_EXPECT(t, hlist_unhashed(&a.pin.m_list));

	mnt_pin_kill(root.mnt);
	KTEST_EXPECT(t, hlist_empty(&real_mount(root.mnt)->mnt_pins));
	KTEST_EXPECT_EQ(t, atomic_read(&b.kills), 1);
	KTEST_EXPECT_EQ(t, b.pin.done, 1);

	// Already removed: returns at once without the callback.
	rcu_read_lock();
	pin_kill(&a.pin);
	KTEST_EXPECT_EQ(t, atomic_read(&a.kills), 1);
	rcu_read_lock();
	pin_kill(nullptr);
	path_put(&root);
}

struct killer {
	struct fs_pin *pin;
	struct completion done;
};

static int kill_thread(void *data)
{
	struct killer *k = (struct killer *)data;

	rcu_read_lock();
	pin_kill(k->pin);
	complete(&k->done);
	return 0;
}

// The second killer sleeps until the first one's callback removes the pin.
static void second_killer_waits(struct ktest *t)
{
	struct test_pin tp;
	struct killer first, second;
	struct path root;
	struct task_struct *th;

	KTEST_ASSERT(t, kern_path("/", 0, &root) == 0);
	init_test_pin(&tp, true);
	pin_insert_group(&tp.pin, root.mnt, nullptr);
	first.pin = second.pin = &tp.pin;
	init_completion(&first.done);
	init_completion(&second.done);
	th = kthread_run(kill_thread, &first, "pin_kill1");
	KTEST_ASSERT(t, !IS_ERR(th));
	wait_for_completion(&tp.entered);
	KTEST_EXPECT_EQ(t, tp.pin.done, -1);
	th = kthread_run(kill_thread, &second, "pin_kill2");
	KTEST_ASSERT(t, !IS_ERR(th));
	msleep(20);
	KTEST_EXPECT(t, !completion_done(&second.done));
	complete(&tp.release);
	wait_for_completion(&first.done);
	wait_for_completion(&second.done);
	KTEST_EXPECT_EQ(t, atomic_read(&tp.kills), 1);
	KTEST_EXPECT_EQ(t, tp.pin.done, 1);
	KTEST_EXPECT(t, hlist_unhashed(&tp.pin.m_list));
	path_put(&root);
}

KTEST_SUITE(fs_pin, KTEST_CASE(kill_by_mount_and_group), KTEST_CASE(second_killer_waits));
