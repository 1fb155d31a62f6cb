// The socket-lock contract of TCP's handlers: a handler that needs its caller's socket lock warns,
// once per call, when called without it, and is silent while a process owns the sock or softirq
// code holds its spin lock. The socks are closed, so each handler returns right after its check.
#include <net/tcp.h>
#include <net/tcp6.h>
#include "tcp_internal.h"
#include <norvo/ktest.h>
#include <norvo/panic.h>
#include <norvo/slab.h>

// The number of warnings printed since the call before: each report ends with the marker that
// advances oops_id by one.
static u64 warnings_since(u64 *mark)
{
	u64 n = oops_id - *mark;

	*mark = oops_id;
	return n;
}

static struct sock *closed_sock(void)
{
	struct sock *sk = (struct sock *)kzalloc(sizeof(struct tcp6_sock), GFP_KERNEL);

	if (sk) {
		spin_lock_init(&sk->sk_lock.slock);
		sk->sk_state = TCP_CLOSE;
	}
	return sk;
}

static const struct {
	const char *name;
	void (*handler)(struct sock *sk);
} handlers[] = {
	{ "sock_owned_by_me", sock_owned_by_me },
	{ "tcp_v4_mtu_reduced", tcp_v4_mtu_reduced },
	{ "tcp_v6_mtu_reduced", tcp_v6_mtu_reduced },
};

static void silent_under_the_lock(struct ktest *t)
{
	struct sock *sk = closed_sock();
	u64 mark, softirq[ARRAY_SIZE(handlers)], owner[ARRAY_SIZE(handlers)];

	KTEST_ASSERT(t, sk);
	mark = oops_id;
	for (size_t i = 0; i < ARRAY_SIZE(handlers); i++) {
		spin_lock_bh(&sk->sk_lock.slock);
		handlers[i].handler(sk);
		spin_unlock_bh(&sk->sk_lock.slock);
		softirq[i] = warnings_since(&mark);

		// What lock_sock leaves behind for the owner once it has let go of the spin lock.
		sk->sk_lock.owned = 1;
		handlers[i].handler(sk);
		sk->sk_lock.owned = 0;
		owner[i] = warnings_since(&mark);
	}

	for (size_t i = 0; i < ARRAY_SIZE(handlers); i++) {
		KTEST_EXPECT_EQ(t, softirq[i], 0);
		KTEST_EXPECT_EQ(t, owner[i], 0);
		if (softirq[i] || owner[i])
			printk("ktest: %s warned under the lock\n", handlers[i].name);
	}
	kfree(sk);
}

static void warns_without_the_lock(struct ktest *t)
{
	struct sock *sk = closed_sock();
	u64 mark, warned[ARRAY_SIZE(handlers)];

	KTEST_ASSERT(t, sk);
	KTEST_FAULT_BEGIN(t);
	print_oops_end_marker(); // gives the report identifier its first value
	mark = oops_id;
	for (size_t i = 0; i < ARRAY_SIZE(handlers); i++) {
		handlers[i].handler(sk);
		warned[i] = warnings_since(&mark);
	}
	KTEST_FAULT_END(t);

	for (size_t i = 0; i < ARRAY_SIZE(handlers); i++) {
		KTEST_EXPECT_EQ(t, warned[i], 1);
		if (warned[i] != 1)
			printk("ktest: %s: %llu warnings\n", handlers[i].name, warned[i]);
	}
	kfree(sk);
}

KTEST_SUITE(tcp_lock, KTEST_CASE(silent_under_the_lock), KTEST_CASE(warns_without_the_lock));
