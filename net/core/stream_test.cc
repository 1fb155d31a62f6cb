// Stream waits on a bare sock with a socket: the errors and their order, the timeouts, the
// wake-ups from another context while the socket lock is released, the random back-off of a
// writer short of protocol memory, signals, and the purge of a dead sock's queues.
#include <norvo/ktest.h>
#include <norvo/ktest_task.h>
#include <norvo/net.h>
#include <net/sock.h>
#include <net/stream.h>
#include <net/tcp_states.h>
#include <net/net_namespace.h>
#include <norvo/skbuff.h>
#include <norvo/workqueue.h>
#include <norvo/jiffies.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/sched/signal.h>
#include <norvo/socket.h>
#include <norvo/errno.h>

static bool test_memory_free_answer = true;
static atomic_long_t test_memory_allocated;

static bool test_stream_memory_free(const struct sock *)
{
	return test_memory_free_answer;
}

static struct proto stream_test_proto = {
	.close = nullptr,
	.stream_memory_free = test_stream_memory_free,
	.memory_allocated = &test_memory_allocated,
	.obj_size = sizeof(struct sock),
	.owner = nullptr,
	.name = "STREAMTEST",
};

struct stream_fixture {
	struct socket *sock;
	struct sock *sk;
};

// A sock that owns its lock, as the callers of the waits do, with room in its send buffer.
static bool stream_up(struct ktest *t, struct stream_fixture *f)
{
	test_memory_free_answer = true;
	f->sock = sock_alloc();
	KTEST_EXPECT(t, f->sock != nullptr);
	if (!f->sock)
		return false;
	f->sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &stream_test_proto);
	if (!f->sk) {
		sock_release(f->sock);
		KTEST_EXPECT(t, f->sk != nullptr);
		return false;
	}
	sock_init_data(f->sock, f->sk);
	f->sk->sk_sndbuf = 1000;
	f->sk->sk_wmem_queued = 0;
	lock_sock(f->sk);
	return true;
}

static void stream_down(struct stream_fixture *f)
{
	release_sock(f->sk);
	f->sk->sk_wmem_queued = 0;
	f->sk->sk_state = TCP_CLOSE;
	sock_orphan(f->sk);
	sock_put(f->sk);
	sock_release(f->sock);
}

// A change made from another context after a delay, the way the protocol's softirq work makes
// it while the waiter sleeps; it records what it saw of the waiter.
struct stream_waker {
	struct delayed_work work;
	struct sock *sk;
	int new_state;
	int new_err;
	int new_queued;
	int write_pending_seen;
	bool owned_seen;
};

static void stream_waker_run(struct work_struct *w)
{
	struct stream_waker *k = container_of(w, struct stream_waker, work.work);
	struct sock *sk = k->sk;

	k->write_pending_seen = sk->sk_write_pending;
	k->owned_seen = sock_owned_by_user(sk);
	if (k->new_state >= 0)
		sk->sk_state = (unsigned char)k->new_state;
	sk->sk_err = k->new_err;
	if (k->new_queued >= 0) {
		sk->sk_wmem_queued = k->new_queued;
		sk_stream_write_space(sk);
	} else {
		wake_up_interruptible_all(sk_sleep(sk));
	}
}

static void waker_start(struct stream_waker *k, struct sock *sk, int state, int err, int queued,
			unsigned long delay)
{
	INIT_DELAYED_WORK(&k->work, stream_waker_run);
	k->sk = sk;
	k->new_state = state;
	k->new_err = err;
	k->new_queued = queued;
	k->write_pending_seen = -1;
	k->owned_seen = true;
	schedule_delayed_work(&k->work, delay);
}

// Without waiting: the pending error first (taken once), then the state, then the timeout.
static void connect_wait_outcomes(struct ktest *t)
{
	static const struct {
		int state, err;
		long timeo;
		int expect, then;
	} cases[] = {
		{ TCP_SYN_SENT, 0, 0, -EAGAIN, -EAGAIN },
		{ TCP_SYN_RECV, 0, 0, -EAGAIN, -EAGAIN },
		{ TCP_CLOSE, ECONNRESET, 0, -ECONNRESET, -EPIPE },
		{ TCP_SYN_SENT, ECONNREFUSED, 5, -ECONNREFUSED, -EAGAIN },
		{ TCP_ESTABLISHED, 0, 5, -EPIPE, -EPIPE },
		{ TCP_LISTEN, 0, 5, -EPIPE, -EPIPE },
		{ TCP_CLOSE_WAIT, 0, 5, -EPIPE, -EPIPE },
	};
	struct stream_fixture f;

	KTEST_ASSERT(t, stream_up(t, &f));
	for (const auto &c : cases) {
		long timeo = c.timeo;

		f.sk->sk_state = (unsigned char)c.state;
		f.sk->sk_err = c.err;
		int first = sk_stream_wait_connect(f.sk, &timeo);
		timeo = 0;
		int second = sk_stream_wait_connect(f.sk, &timeo);
		KTEST_EXPECT_MSG(t, first == c.expect && second == c.then,
				 "state %d err %d: %d then %d, expected %d then %d", c.state, c.err,
				 first, second, c.expect, c.then);
		KTEST_EXPECT_EQ(t, f.sk->sk_err, 0);
	}

	// A connection that never completes uses up the time, then reports -EAGAIN.
	long timeo = 10;
	unsigned long start = jiffies;
	f.sk->sk_state = TCP_SYN_SENT;
	KTEST_EXPECT_EQ(t, sk_stream_wait_connect(f.sk, &timeo), -EAGAIN);
	KTEST_EXPECT_EQ(t, timeo, 0);
	KTEST_EXPECT_GE(t, (long)(jiffies - start), 10);
	KTEST_EXPECT_EQ(t, f.sk->sk_write_pending, 0);
	stream_down(&f);
}

// The waiter sleeps with the lock released and counted as a pending writer; what the other
// side changes decides the result.
static void connect_wait_woken(struct ktest *t)
{
	static const struct {
		int state, err, expect;
	} cases[] = {
		{ TCP_ESTABLISHED, 0, 0 },
		{ TCP_CLOSE_WAIT, 0, 0 },
		{ TCP_CLOSE, ECONNREFUSED, -ECONNREFUSED },
	};
	struct stream_fixture f;

	KTEST_ASSERT(t, stream_up(t, &f));
	for (const auto &c : cases) {
		struct stream_waker k;
		long timeo = 200;

		f.sk->sk_state = TCP_SYN_SENT;
		waker_start(&k, f.sk, c.state, c.err, -1, 5);
		int ret = sk_stream_wait_connect(f.sk, &timeo);
		cancel_delayed_work_sync(&k.work);
		KTEST_EXPECT_MSG(t, ret == c.expect, "state %d: %d, expected %d", c.state, ret,
				 c.expect);
		KTEST_EXPECT(t, timeo > 0 && timeo < 200);
		KTEST_EXPECT_EQ(t, k.write_pending_seen, 1);
		KTEST_EXPECT(t, !k.owned_seen);
		KTEST_EXPECT_EQ(t, f.sk->sk_write_pending, 0);
	}
	stream_down(&f);
}

// Errors and timeouts of the send-space wait, and the back-off of a writer whose own buffer
// has room (the protocol's memory pool is what is short).
static void memory_wait_outcomes(struct ktest *t)
{
	static const struct {
		const char *what;
		int queued, err, shutdown;
		bool pool_free;
		long timeo;
		int expect;
		long min_spent, max_spent; // of the caller's timeout
	} cases[] = {
		{ "error", 1000, ECONNRESET, 0, true, 100, -EPIPE, 0, 0 },
		{ "send shut down", 0, 0, SEND_SHUTDOWN, true, 100, -EPIPE, 0, 0 },
		{ "full, no time", 1000, 0, 0, true, 0, -EAGAIN, 0, 0 },
		{ "full, times out", 1000, 0, 0, true, 8, -EAGAIN, 8, 8 },
		{ "pool refuses, no time", 10, 0, 0, false, 0, -EAGAIN, 0, 0 },
		{ "room: back-off only", 10, 0, 0, true, 1000, 0, 2, 51 },
		{ "room: back-off beyond timeout", 10, 0, 0, true, 1, -EAGAIN, 1, 1 },
	};
	struct stream_fixture f;

	KTEST_ASSERT(t, stream_up(t, &f));
	for (const auto &c : cases) {
		long timeo = c.timeo;
		unsigned long start = jiffies;

		f.sk->sk_wmem_queued = c.queued;
		f.sk->sk_err = c.err;
		f.sk->sk_shutdown = (unsigned char)c.shutdown;
		test_memory_free_answer = c.pool_free;
		f.sock->flags = 0;
		int ret = sk_stream_wait_memory(f.sk, &timeo);
		long elapsed = (long)(jiffies - start);
		KTEST_EXPECT_MSG(t, ret == c.expect, "%s: %d, expected %d", c.what, ret, c.expect);
		KTEST_EXPECT_MSG(t, c.timeo - timeo >= c.min_spent && c.timeo - timeo <= c.max_spent,
				 "%s: %ld of the timeout spent, expected %ld..%ld", c.what,
				 c.timeo - timeo, c.min_spent, c.max_spent);
		KTEST_EXPECT_MSG(t, elapsed >= c.min_spent && elapsed <= 52,
				 "%s: %ld ticks elapsed", c.what, elapsed);
		// The asynchronous-writer bit stays set exactly when the wait ends in an error.
		KTEST_EXPECT_MSG(t, test_bit(SOCK_ASYNC_NOSPACE, &f.sock->flags) == (ret != 0),
				 "%s: async bit", c.what);
		KTEST_EXPECT_EQ(t, f.sk->sk_write_pending, 0);
		f.sk->sk_err = 0;
		f.sk->sk_shutdown = 0;
	}

	// An infinite timeout stays infinite across a back-off.
	long timeo = MAX_SCHEDULE_TIMEOUT;
	test_memory_free_answer = true;
	f.sk->sk_wmem_queued = 10;
	KTEST_EXPECT_EQ(t, sk_stream_wait_memory(f.sk, &timeo), 0);
	KTEST_EXPECT_EQ(t, timeo, MAX_SCHEDULE_TIMEOUT);
	stream_down(&f);
}

// A full writer sleeps until the write-space callback finds enough room again.
static void memory_wait_woken_by_write_space(struct ktest *t)
{
	struct stream_fixture f;
	struct stream_waker k;
	long timeo = 300;

	KTEST_ASSERT(t, stream_up(t, &f));
	f.sk->sk_wmem_queued = 1000;
	f.sock->flags = 0;
	waker_start(&k, f.sk, -1, 0, 100, 6);
	KTEST_EXPECT_EQ(t, sk_stream_wait_memory(f.sk, &timeo), 0);
	cancel_delayed_work_sync(&k.work);
	KTEST_EXPECT_EQ(t, k.write_pending_seen, 1);
	KTEST_EXPECT(t, !k.owned_seen);
	KTEST_EXPECT(t, timeo > 0 && timeo < 300);
	KTEST_EXPECT(t, !test_bit(SOCK_NOSPACE, &f.sock->flags));
	stream_down(&f);
}

// Room counts only when half of what is queued fits and the buffer and the pool allow more.
static void write_space_threshold(struct ktest *t)
{
	static const struct {
		int sndbuf, queued;
		bool pool_free, writeable;
	} cases[] = {
		{ 1000, 600, true, true },   // 400 free >= 300
		{ 1000, 666, true, true },   // 334 free >= 333
		{ 1000, 668, true, false },  // 332 free < 334
		{ 1000, 1000, true, false }, // buffer full
		{ 1000, 0, true, true },
		{ 1000, 100, false, false }, // the protocol's pool says no
	};
	struct stream_fixture f;

	KTEST_ASSERT(t, stream_up(t, &f));
	for (const auto &c : cases) {
		f.sk->sk_sndbuf = c.sndbuf;
		f.sk->sk_wmem_queued = c.queued;
		test_memory_free_answer = c.pool_free;
		set_bit(SOCK_NOSPACE, &f.sock->flags);
		sk_stream_write_space(f.sk);
		KTEST_EXPECT_MSG(t, !test_bit(SOCK_NOSPACE, &f.sock->flags) == c.writeable,
				 "sndbuf %d queued %d pool %d: no-space bit %d", c.sndbuf, c.queued,
				 c.pool_free, test_bit(SOCK_NOSPACE, &f.sock->flags));
	}
	stream_down(&f);
}

// The close wait: no time means no wait; otherwise until the closing states are left or the
// time is up.
static void close_wait(struct ktest *t)
{
	static const struct {
		int state;
		long timeout;
		int wake_state; // -1: nobody wakes
		long min_ticks, max_ticks;
	} cases[] = {
		{ TCP_FIN_WAIT1, 0, -1, 0, 0 },
		{ TCP_FIN_WAIT1, 20, -1, 20, 21 },
		{ TCP_LAST_ACK, 20, -1, 20, 21 },
		{ TCP_CLOSING, 200, TCP_TIME_WAIT, 5, 10 },
		{ TCP_FIN_WAIT1, 200, TCP_FIN_WAIT2, 5, 10 },
		{ TCP_FIN_WAIT2, 200, -1, 0, 0 },
	};
	struct stream_fixture f;

	KTEST_ASSERT(t, stream_up(t, &f));
	for (const auto &c : cases) {
		struct stream_waker k;
		unsigned long start = jiffies;

		f.sk->sk_state = (unsigned char)c.state;
		if (c.wake_state >= 0)
			waker_start(&k, f.sk, c.wake_state, 0, -1, 5);
		sk_stream_wait_close(f.sk, c.timeout);
		long elapsed = (long)(jiffies - start);
		if (c.wake_state >= 0) {
			cancel_delayed_work_sync(&k.work);
			KTEST_EXPECT_EQ(t, k.write_pending_seen, 0);
		}
		KTEST_EXPECT_MSG(t, elapsed >= c.min_ticks && elapsed <= c.max_ticks,
				 "state %d timeout %ld: %ld ticks", c.state, c.timeout, elapsed);
	}
	stream_down(&f);
}

static bool pending(int sig)
{
	bool r;

	spin_lock_irq(&current->sighand->siglock);
	r = sigismember(&current->pending.signal, sig);
	spin_unlock_irq(&current->sighand->siglock);
	return r;
}

static void signals_body(struct ktest *t)
{
	struct stream_fixture f;
	long timeo;

	// SIGPIPE blocked stays pending for the check instead of ending the thread; SIGUSR1 gets
	// a handler address, as a program's would be, which this thread never returns to run.
	sigset_t block;
	struct k_sigaction caught = {};

	flush_signal_handlers(current, 1);
	sigemptyset(&block);
	sigaddset(&block, SIGPIPE);
	KTEST_ASSERT(t, sigprocmask(SIG_BLOCK, &block, nullptr) == 0);
	caught.sa.sa_handler = (__sighandler_t)0x10000;
	KTEST_ASSERT(t, do_sigaction(SIGUSR1, &caught, nullptr) == 0);
	KTEST_ASSERT(t, stream_up(t, &f));

	// A broken pipe raises SIGPIPE unless the caller asked otherwise or an error is pending.
	static const struct {
		int err, flags, sk_err, expect;
		bool sigpipe;
	} errors[] = {
		{ -EPIPE, 0, 0, -EPIPE, true },
		{ -EPIPE, MSG_NOSIGNAL, 0, -EPIPE, false },
		{ -EPIPE, 0, ECONNRESET, -ECONNRESET, false },
		{ -EAGAIN, 0, ECONNRESET, -EAGAIN, false },
	};
	for (const auto &e : errors) {
		f.sk->sk_err = e.sk_err;
		int ret = sk_stream_error(f.sk, e.flags, e.err);
		KTEST_EXPECT_MSG(t, ret == e.expect && pending(SIGPIPE) == e.sigpipe,
				 "err %d flags %#x sk_err %d: %d, SIGPIPE %d", e.err, e.flags,
				 e.sk_err, ret, pending(SIGPIPE));
		flush_signals(current);
		f.sk->sk_err = 0;
	}

	// A pending signal ends every wait at once.
	send_sig(SIGUSR1, current, 0);
	KTEST_ASSERT(t, signal_pending(current));
	unsigned long start = jiffies;
	f.sk->sk_state = TCP_SYN_SENT;
	timeo = 100;
	KTEST_EXPECT_EQ(t, sk_stream_wait_connect(f.sk, &timeo), -EINTR);
	timeo = MAX_SCHEDULE_TIMEOUT;
	KTEST_EXPECT_EQ(t, sk_stream_wait_connect(f.sk, &timeo), -ERESTARTSYS);
	f.sk->sk_wmem_queued = 1000;
	timeo = 100;
	KTEST_EXPECT_EQ(t, sk_stream_wait_memory(f.sk, &timeo), -EINTR);
	timeo = MAX_SCHEDULE_TIMEOUT;
	KTEST_EXPECT_EQ(t, sk_stream_wait_memory(f.sk, &timeo), -ERESTARTSYS);
	f.sk->sk_state = TCP_FIN_WAIT1;
	sk_stream_wait_close(f.sk, 100);
	KTEST_EXPECT_LT(t, (long)(jiffies - start), 100);
	flush_signals(current);
	stream_down(&f);
}

static void signals(struct ktest *t)
{
	ktest_in_child(t, signals_body);
}

static int freed_buffers;

static void count_free(struct sk_buff *)
{
	freed_buffers++;
}

// A dead sock gives back its received and error buffers and the whole pages it kept charged.
static void kill_queues(struct ktest *t)
{
	struct stream_fixture f;

	KTEST_ASSERT(t, stream_up(t, &f));
	freed_buffers = 0;
	for (int i = 0; i < 3; i++) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

		KTEST_ASSERT(t, skb != nullptr);
		skb->destructor = count_free;
		skb_queue_tail(i < 2 ? &f.sk->sk_receive_queue : &f.sk->sk_error_queue, skb);
	}
	atomic_long_set(&test_memory_allocated, 2);
	f.sk->sk_forward_alloc = 2 * SK_MEM_QUANTUM;
	sk_stream_kill_queues(f.sk);
	KTEST_EXPECT_EQ(t, freed_buffers, 3);
	KTEST_EXPECT(t, skb_queue_empty(&f.sk->sk_receive_queue));
	KTEST_EXPECT(t, skb_queue_empty(&f.sk->sk_error_queue));
	KTEST_EXPECT_EQ(t, f.sk->sk_forward_alloc, 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&test_memory_allocated), 0);
	stream_down(&f);
}

KTEST_SUITE(stream, KTEST_CASE(connect_wait_outcomes), KTEST_CASE(connect_wait_woken),
	    KTEST_CASE(memory_wait_outcomes), KTEST_CASE(memory_wait_woken_by_write_space),
	    KTEST_CASE(write_space_threshold), KTEST_CASE(close_wait), KTEST_CASE(signals),
	    KTEST_CASE(kill_queues));
