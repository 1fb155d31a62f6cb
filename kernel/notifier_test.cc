// Notifier chains: order, the stop bit, bounded calls, removal, and the error encoding.
#include <norvo/ktest.h>
#include <norvo/notifier.h>
#include <norvo/kdebug.h>
#include <norvo/errno.h>

struct probe {
	struct notifier_block nb;
	int id;
	int ret;
	bool unregister_self;
};

static int call_log[16];
static int call_count;
static struct atomic_notifier_head *self_head;

static int probe_call(struct notifier_block *nb, unsigned long val, void *data)
{
	struct probe *p = container_of(nb, struct probe, nb);

	(void)val;
	(void)data;
	if (call_count < (int)ARRAY_SIZE(call_log))
		call_log[call_count] = p->id;
	call_count++;
	if (p->unregister_self)
		atomic_notifier_chain_unregister(self_head, nb);
	return p->ret;
}

static void probes_init(struct probe *p, int n, const int *prio)
{
	for (int i = 0; i < n; i++)
		p[i] = { { probe_call, NULL, prio[i] }, i + 1, NOTIFY_OK, false };
	call_count = 0;
}

static void priority_order(struct ktest *t)
{
	static const int prio[] = { 0, 10, 0, 10, -5, 20 };
	struct probe p[6];
	ATOMIC_NOTIFIER_HEAD(head);
	RAW_NOTIFIER_HEAD(raw);

	probes_init(p, 6, prio);
	for (auto &q : p)
		KTEST_EXPECT_EQ(t, atomic_notifier_chain_register(&head, &q.nb), 0);
	KTEST_EXPECT_EQ(t, atomic_notifier_call_chain(&head, 7, NULL), NOTIFY_OK);
	static const int order[] = { 6, 2, 4, 1, 3, 5 }; // equal priorities in registration order
	KTEST_EXPECT_EQ(t, call_count, 6);
	KTEST_EXPECT_MEMEQ(t, call_log, order, sizeof(order));

	// The raw kind shares the ordering.
	probes_init(p, 6, prio);
	for (auto &q : p)
		raw_notifier_chain_register(&raw, &q.nb);
	KTEST_EXPECT_EQ(t, raw_notifier_call_chain(&raw, 7, NULL), NOTIFY_OK);
	KTEST_EXPECT_MEMEQ(t, call_log, order, sizeof(order));
}

static void stop_and_bounded_calls(struct ktest *t)
{
	static const int prio[] = { 5, 4, 3, 2, 1 };
	struct probe p[5];
	ATOMIC_NOTIFIER_HEAD(head);
	int nr_calls;

	probes_init(p, 5, prio);
	for (auto &q : p)
		atomic_notifier_chain_register(&head, &q.nb);

	p[1].ret = NOTIFY_STOP;
	KTEST_EXPECT_EQ(t, atomic_notifier_call_chain(&head, 0, NULL), NOTIFY_STOP);
	KTEST_EXPECT_EQ(t, call_count, 2);

	p[1].ret = NOTIFY_BAD;
	call_count = 0;
	KTEST_EXPECT_EQ(t, atomic_notifier_call_chain(&head, 0, NULL), NOTIFY_BAD);
	KTEST_EXPECT_EQ(t, call_count, 2);

	p[1].ret = NOTIFY_DONE;
	call_count = 0;
	nr_calls = 0;
	KTEST_EXPECT_EQ(t, __atomic_notifier_call_chain(&head, 0, NULL, 2, &nr_calls), NOTIFY_DONE);
	KTEST_EXPECT_EQ(t, nr_calls, 2);
	KTEST_EXPECT_EQ(t, call_count, 2);

	call_count = 0;
	nr_calls = 0;
	KTEST_EXPECT_EQ(t, __atomic_notifier_call_chain(&head, 0, NULL, 0, &nr_calls), NOTIFY_DONE);
	KTEST_EXPECT_EQ(t, nr_calls, 0);
	KTEST_EXPECT_EQ(t, call_count, 0);

	// A stop counts as a call too.
	p[0].ret = NOTIFY_STOP;
	nr_calls = 0;
	__atomic_notifier_call_chain(&head, 0, NULL, -1, &nr_calls);
	KTEST_EXPECT_EQ(t, nr_calls, 1);
}

static void unregistering(struct ktest *t)
{
	static const int prio[] = { 3, 2, 1 };
	struct probe p[3];
	ATOMIC_NOTIFIER_HEAD(head);
	BLOCKING_NOTIFIER_HEAD(bhead);

	probes_init(p, 3, prio);
	for (auto &q : p)
		atomic_notifier_chain_register(&head, &q.nb);
	KTEST_EXPECT_EQ(t, atomic_notifier_chain_unregister(&head, &p[1].nb), 0);
	KTEST_EXPECT_EQ(t, atomic_notifier_chain_unregister(&head, &p[1].nb), -ENOENT);
	atomic_notifier_call_chain(&head, 0, NULL);
	KTEST_EXPECT_EQ(t, call_count, 2);
	KTEST_EXPECT_EQ(t, call_log[1], 3);

	// A callback may take itself off the chain during the call; the walk goes on past it.
	probes_init(p, 3, prio);
	ATOMIC_INIT_NOTIFIER_HEAD(&head);
	for (auto &q : p)
		atomic_notifier_chain_register(&head, &q.nb);
	p[0].unregister_self = true;
	self_head = &head;
	atomic_notifier_call_chain(&head, 0, NULL);
	KTEST_EXPECT_EQ(t, call_count, 3);
	call_count = 0;
	atomic_notifier_call_chain(&head, 0, NULL);
	KTEST_EXPECT_EQ(t, call_count, 2);

	KTEST_EXPECT_EQ(t, blocking_notifier_chain_unregister(&bhead, &p[0].nb), -ENOENT);
}

static void blocking_chain(struct ktest *t)
{
	static const int prio[] = { 1, 2 };
	struct probe p[2];
	BLOCKING_NOTIFIER_HEAD(head);

	probes_init(p, 2, prio);
	KTEST_EXPECT_EQ(t, blocking_notifier_call_chain(&head, 0, NULL), NOTIFY_DONE);
	KTEST_EXPECT_EQ(t, blocking_notifier_chain_register(&head, &p[0].nb), 0);
	KTEST_EXPECT_EQ(t, blocking_notifier_chain_register(&head, &p[1].nb), 0);
	// Already ahead of its own place: the conditional form leaves the chain alone.
	KTEST_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&head, &p[1].nb), 0);
	KTEST_EXPECT_EQ(t, blocking_notifier_call_chain(&head, 0, NULL), NOTIFY_OK);
	KTEST_EXPECT_EQ(t, call_count, 2);
	KTEST_EXPECT_EQ(t, call_log[0], 2);
	KTEST_EXPECT_EQ(t, call_log[1], 1);

	struct srcu_notifier_head sh;
	srcu_init_notifier_head(&sh);
	call_count = 0;
	KTEST_EXPECT_EQ(t, srcu_notifier_chain_register(&sh, &p[0].nb), 0);
	KTEST_EXPECT_EQ(t, srcu_notifier_call_chain(&sh, 0, NULL), NOTIFY_OK);
	KTEST_EXPECT_EQ(t, call_count, 1);
	KTEST_EXPECT_EQ(t, srcu_notifier_chain_unregister(&sh, &p[0].nb), 0);
	KTEST_EXPECT_EQ(t, srcu_notifier_chain_unregister(&sh, &p[0].nb), -ENOENT);
}

static void error_encoding(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, notifier_from_errno(-ENOMEM), 0x800d);
	KTEST_EXPECT_EQ(t, notifier_from_errno(0), NOTIFY_OK);
	static const int errs[] = { 0, -EPERM, -ENOMEM, -EINVAL, -EBUSY };
	for (int e : errs)
		KTEST_EXPECT_EQ(t, notifier_to_errno(notifier_from_errno(e)), e);
	KTEST_EXPECT_EQ(t, notifier_to_errno(NOTIFY_STOP), 0);
	KTEST_EXPECT_EQ(t, notifier_to_errno(NOTIFY_BAD), -1);
	KTEST_EXPECT_EQ(t, notifier_to_errno(NOTIFY_DONE), 0);
}

static struct die_args last_die;
static int die_probe(struct notifier_block *, unsigned long val, void *data)
{
	last_die = *(struct die_args *)data;
	return val == DIE_GPF ? NOTIFY_STOP : NOTIFY_DONE;
}

static void die_chain_events(struct ktest *t)
{
	struct notifier_block nb = { die_probe, NULL, 0 };

	KTEST_EXPECT_EQ(t, register_die_notifier(&nb), 0);
	KTEST_EXPECT_EQ(t, notify_die(DIE_GPF, "general protection", NULL, 0x18, 13, 11), NOTIFY_STOP);
	KTEST_EXPECT_STREQ(t, last_die.str, "general protection");
	KTEST_EXPECT_EQ(t, last_die.err, 0x18);
	KTEST_EXPECT_EQ(t, last_die.trapnr, 13);
	KTEST_EXPECT_EQ(t, last_die.signr, 11);
	KTEST_EXPECT_EQ(t, notify_die(DIE_TRAP, "trap", NULL, 0, 4, 11), NOTIFY_DONE);
	KTEST_EXPECT_EQ(t, unregister_die_notifier(&nb), 0);
	last_die.trapnr = 0;
	notify_die(DIE_GPF, "x", NULL, 0, 13, 11);
	KTEST_EXPECT_EQ(t, last_die.trapnr, 0);
}

KTEST_SUITE(notifier, KTEST_CASE(priority_order), KTEST_CASE(stop_and_bounded_calls),
	    KTEST_CASE(unregistering), KTEST_CASE(blocking_chain), KTEST_CASE(error_encoding),
	    KTEST_CASE(die_chain_events));
