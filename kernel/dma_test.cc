// ISA DMA channel claims and /proc/dma, and the user-return notifiers' list and flag.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/preempt.h>
#include <norvo/sched.h>
#include <norvo/user-return-notifier.h>
#include <norvo/poison.h>
#include <asm/dma.h>
#include <asm/ptrace.h>
#include "../fs/proc/proc_fixture.h"

#define MNT "/proc-dma-test"

extern "C" void do_notify_resume(struct pt_regs *regs, void *, u32 thread_info_flags);

static char proc_text[256];

static void channel_claims(struct ktest *t)
{
	KTEST_ASSERT(t, proc_fixture_mount(MNT) == 0);
	// The cascade channel is claimed at start-up and stays so.
	KTEST_EXPECT_EQ(t, request_dma(4, "ktest"), -EBUSY);
	KTEST_EXPECT_EQ(t, request_dma(8, "ktest"), -EINVAL);
	KTEST_EXPECT_EQ(t, request_dma(~0u, "ktest"), -EINVAL);

	KTEST_ASSERT(t, request_dma(3, "ktest-three") == 0);
	KTEST_EXPECT_EQ(t, request_dma(3, "ktest-again"), -EBUSY);
	KTEST_ASSERT(t, request_dma(0, "ktest-zero") == 0);
	KTEST_ASSERT(t, ktest_read_file(MNT "/dma", proc_text, sizeof(proc_text)) > 0);
	KTEST_EXPECT_STREQ(t, proc_text, " 0: ktest-zero\n 3: ktest-three\n 4: cascade\n");

	free_dma(3);
	free_dma(0);
	// Freeing a free channel, or one that does not exist, only warns.
	free_dma(3);
	free_dma(8);
	KTEST_ASSERT(t, ktest_read_file(MNT "/dma", proc_text, sizeof(proc_text)) > 0);
	KTEST_EXPECT_STREQ(t, proc_text, " 4: cascade\n");
	KTEST_EXPECT_EQ(t, request_dma(3, "ktest-three"), 0);
	free_dma(3);
	proc_fixture_unmount(MNT);
}

struct counted_notifier {
	struct user_return_notifier urn;
	int calls, order;
	bool leave;
};

static int call_clock;

static void count_return(struct user_return_notifier *urn)
{
	struct counted_notifier *c = container_of(urn, struct counted_notifier, urn);

	c->calls++;
	c->order = ++call_clock;
	if (c->leave)
		user_return_notifier_unregister(urn);
}

// Newest first; one that unregisters itself from its callback does not stop the others; the
// flag stays while any notifier is left and goes with the last one.
static void notifiers_fire_in_order(struct ktest *t)
{
	struct counted_notifier a = {}, b = {}, c = {};
	struct pt_regs regs = {};

	a.urn.on_user_return = b.urn.on_user_return = c.urn.on_user_return = count_return;
	b.leave = true;
	call_clock = 0;

	preempt_disable();
	KTEST_EXPECT(t, !test_tsk_thread_flag(current, THREAD_USER_RETURN_NOTIFY));
	user_return_notifier_register(&a.urn);
	KTEST_EXPECT(t, test_tsk_thread_flag(current, THREAD_USER_RETURN_NOTIFY));
	user_return_notifier_register(&b.urn);
	user_return_notifier_register(&c.urn);
	// The way the return path calls in.
	do_notify_resume(&regs, NULL, 1u << THREAD_USER_RETURN_NOTIFY);
	KTEST_EXPECT_EQ(t, c.order, 1);
	KTEST_EXPECT_EQ(t, b.order, 2);
	KTEST_EXPECT_EQ(t, a.order, 3);
	KTEST_EXPECT_EQ(t, b.urn.link.pprev, (struct hlist_node **)LIST_POISON2);
	KTEST_EXPECT(t, test_tsk_thread_flag(current, THREAD_USER_RETURN_NOTIFY));

	fire_user_return_notifiers();
	KTEST_EXPECT_EQ(t, a.calls, 2);
	KTEST_EXPECT_EQ(t, b.calls, 1);
	KTEST_EXPECT_EQ(t, c.calls, 2);

	user_return_notifier_unregister(&a.urn);
	KTEST_EXPECT(t, test_tsk_thread_flag(current, THREAD_USER_RETURN_NOTIFY));
	user_return_notifier_unregister(&c.urn);
	KTEST_EXPECT(t, !test_tsk_thread_flag(current, THREAD_USER_RETURN_NOTIFY));
	fire_user_return_notifiers();
	KTEST_EXPECT_EQ(t, a.calls + c.calls, 4);
	preempt_enable();
}

KTEST_SUITE(isa_dma, KTEST_CASE(channel_claims), KTEST_CASE(notifiers_fire_in_order));
