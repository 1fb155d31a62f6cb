// Receiving to user space from a hand-filled receive queue: reads and peeks, the urgent byte
// out of band and inline, the end of the stream, waiting for all data, timeouts and errors,
// repair-mode peeks, the stream reader, poll and the queue-size ioctls.
#include "tcp_socket_fixture.h"
#include <norvo/workqueue.h>
#include <norvo/jiffies.h>
#include <norvo/poll.h>
#include <norvo/socket.h>
#include <norvo/ktest_mem.h>

static void read_then_peek_and_consume(struct ktest *t)
{
	struct tsock f;
	char buf[32] = {};

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	tsock_queue_rcv(&f, "0123456789", 10);

	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT), 10);
	KTEST_EXPECT(t, !memcmp(buf, "0123456789", 10));
	KTEST_EXPECT_EQ(t, f.tp->copied_seq, 5000U);
	KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_receive_queue), 1U);

	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, 4, MSG_DONTWAIT), 4);
	KTEST_EXPECT(t, !memcmp(buf, "0123", 4));
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_DONTWAIT), 6);
	KTEST_EXPECT(t, !memcmp(buf, "456789", 6));
	KTEST_EXPECT_EQ(t, f.tp->copied_seq, 5010U);
	KTEST_EXPECT(t, skb_queue_empty(&f.sk->sk_receive_queue));

	// A read runs across buffers; MSG_TRUNC discards without copying.
	tsock_queue_rcv(&f, "abc", 3);
	tsock_queue_rcv(&f, "defgh", 5);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, 6, MSG_DONTWAIT), 6);
	KTEST_EXPECT(t, !memcmp(buf, "abcdef", 6));
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_TRUNC | MSG_DONTWAIT), 2);
	KTEST_EXPECT_EQ(t, buf[0], 0);
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
	tsock_drop(&f);
}

// Nothing is mapped in the first pages of the address space: a user copy to here faults.
#define RX_UNMAPPED_ADDR 0x00001000UL

// A fault while copying out: -EFAULT when nothing was read yet, else the bytes read before it;
// the read position and the queue keep everything the fault did not deliver.
static void recvmsg_copy_fault(struct ktest *t)
{
	static const struct {
		const char *what;
		const char *first, *second; // the queued buffers
		unsigned int good; // writable bytes before the fault
		int expect;
		unsigned int left; // buffers still queued
	} cases[] = {
		{ "fault at once", "0123456789", nullptr, 0, -EFAULT, 1 },
		{ "fault inside the only buffer", "0123456789", nullptr, 4, -EFAULT, 1 },
		{ "fault at the second buffer", "abcd", "efghij", 4, 4, 1 },
		{ "fault inside the second buffer", "abcd", "efghij", 6, 4, 1 },
	};

	for (const auto &c : cases) {
		struct tsock f;
		char buf[16] = {};
		struct iovec iov[2];
		struct msghdr msg = {};
		unsigned long nr = 0;
		int addr_len = 0;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, TCP_ESTABLISHED);
		tsock_queue_rcv(&f, c.first, (unsigned int)strlen(c.first));
		if (c.second)
			tsock_queue_rcv(&f, c.second, (unsigned int)strlen(c.second));
		if (c.good) {
			iov[nr].iov_base = ktest_user_ptr(buf);
			iov[nr++].iov_len = c.good;
		}
		iov[nr].iov_base = (void __user *)RX_UNMAPPED_ADDR;
		iov[nr++].iov_len = 16;

		mm_segment_t old = get_fs();

		set_fs(USER_DS);
		iov_iter_init(&msg.msg_iter, READ, iov, nr, c.good + 16);
		int ret = tcp_recvmsg(f.sk, &msg, c.good + 16, 1, 0, &addr_len);

		set_fs(old);
		KTEST_EXPECT_MSG(t, ret == c.expect, "%s: %d", c.what, ret);
		u32 read = c.expect > 0 ? (u32)c.expect : 0;

		KTEST_EXPECT_EQ(t, f.tp->copied_seq, 5000U + read);
		KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_receive_queue), c.left);
		KTEST_EXPECT(t, !memcmp(buf, c.first, read));
		// What the fault kept back is read whole by the next call.
		memset(buf, 0, sizeof(buf));
		int rest = (int)(strlen(c.first) + (c.second ? strlen(c.second) : 0) - read);

		KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_DONTWAIT), rest);
		tsock_drop(&f);
	}
}

// One buffer of 10 bytes in its linear part and 20 in a page, read (or first peeked) in steps
// through a user segment: a step that ends in the linear part is copied from it, one that
// reaches past it from where each byte lies, and every step gets the stream's next bytes.
// Each case goes through recvmsg and, but for a peek, through the file's read(2).
static void reads_across_head_and_pages(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int steps[4]; // bytes asked for, in turn, until a 0
		bool peek_first; // the first step peeks, the read then starts over
	} cases[] = {
		{ "ending at the linear part's last byte", { 10, 20 }, false },
		{ "one past the linear part", { 11, 19 }, false },
		{ "from inside the linear part into the page", { 4, 10, 16 }, false },
		{ "wholly inside the page", { 12, 5, 13 }, false },
		{ "all at once", { 30 }, false },
		{ "more than there is", { 32 }, false },
		{ "a peek one past the linear part", { 11, 30 }, true },
	};
	const unsigned int head = 10, paged = 20;

	for (unsigned int k = 0; k < 2 * ARRAY_SIZE(cases); k++) {
		const auto &c = cases[k / 2];
		bool by_file = k % 2;
		struct file *file = nullptr;
		struct tsock f;
		char want[30], buf[32];
		unsigned int at = 0;

		if (by_file && c.peek_first)
			continue;
		for (unsigned int i = 0; i < sizeof(want); i++)
			want[i] = (char)('A' + i);
		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, TCP_ESTABLISHED);
		struct sk_buff *skb = alloc_skb(head + 32, GFP_KERNEL);
		struct page *page = skb ? alloc_page(GFP_KERNEL) : nullptr;
		KTEST_ASSERT(t, page);
		memcpy(skb_put(skb, head), want, head);
		// What lies behind the linear part must never be read as the stream.
		memset(skb_tail_pointer(skb), '?', 32);
		memcpy(page_address(page), want + head, paged);
		skb_add_rx_frag(skb, 0, page, 0, (int)paged, PAGE_SIZE);
		TCP_SKB_CB(skb)->seq = f.tp->rcv_nxt;
		TCP_SKB_CB(skb)->end_seq = f.tp->rcv_nxt + skb->len;
		TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
		local_bh_disable();
		__skb_queue_tail(&f.sk->sk_receive_queue, skb);
		f.tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
		local_bh_enable();
		if (by_file) {
			file = sock_alloc_file(f.sock, O_NONBLOCK, nullptr);
			KTEST_ASSERT(t, !IS_ERR(file));
		}

		for (unsigned int i = 0; i < 4 && c.steps[i]; i++) {
			bool peek = c.peek_first && i == 0;
			unsigned int expect = min(c.steps[i], head + paged - at);
			struct iovec iov = { ktest_user_ptr(buf), c.steps[i] };
			struct msghdr msg = {};
			int addr_len = 0, ret;
			mm_segment_t old = get_fs();

			memset(buf, 0, sizeof(buf));
			if (by_file) {
				loff_t pos = 0;

				set_fs(KERNEL_DS);
				ret = (int)__vfs_read(file, ktest_user_ptr(buf), c.steps[i], &pos);
			} else {
				set_fs(USER_DS);
				iov_iter_init(&msg.msg_iter, READ, &iov, 1, c.steps[i]);
				ret = tcp_recvmsg(f.sk, &msg, c.steps[i], 1, peek ? MSG_PEEK : 0,
						  &addr_len);
			}
			set_fs(old);
			KTEST_EXPECT_MSG(t, ret == (int)expect, "%s%s, step %u: %d", c.what,
					 by_file ? " (file)" : "", i, ret);
			if (ret != (int)expect)
				break;
			KTEST_EXPECT_MSG(t, !memcmp(buf, want + at, expect), "%s%s, step %u: bytes",
					 c.what, by_file ? " (file)" : "", i);
			if (!peek)
				at += expect;
		}
		KTEST_EXPECT_MSG(t, f.tp->copied_seq == 5000U + at, "%s%s: read position", c.what,
				 by_file ? " (file)" : "");
		if (file) {
			// The file's last put releases the socket.
			f.sk->sk_state = TCP_CLOSE;
			fput(file);
		} else {
			tsock_drop(&f);
		}
	}
}

// The urgent byte is skipped in the stream unless kept inline; it is read once out of band.
static void urgent_byte_out_of_band(struct ktest *t)
{
	struct tsock f;
	char buf[16] = {};
	unsigned int mflags = 0;
	int mark = -1;

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	tsock_queue_rcv(&f, "abcXdef", 7);
	tsock_set_urgent(&f, 3, 'X');

	KTEST_EXPECT_EQ(t, tsock_ioctl(&f, SIOCINQ, &mark), 0);
	KTEST_EXPECT_EQ(t, mark, 3);
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_DONTWAIT), 3);
	KTEST_EXPECT(t, !memcmp(buf, "abc", 3));
	KTEST_EXPECT_EQ(t, tsock_ioctl(&f, SIOCATMARK, &mark), 0);
	KTEST_EXPECT_EQ(t, mark, 1);

	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_OOB | MSG_PEEK, &mflags), 1);
	KTEST_EXPECT_EQ(t, buf[0], 'X');
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_OOB, &mflags), 1);
	KTEST_EXPECT_EQ(t, buf[0], 'X');
	KTEST_EXPECT(t, mflags & MSG_OOB);
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_OOB), -EINVAL);

	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_DONTWAIT), 3);
	KTEST_EXPECT(t, !memcmp(buf, "def", 3));
	KTEST_EXPECT_EQ(t, f.tp->urg_data, 0);
	tsock_drop(&f);
}

static void urgent_byte_inline(struct ktest *t)
{
	struct tsock f;
	char buf[16] = {};

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	sock_set_flag(f.sk, SOCK_URGINLINE);
	tsock_queue_rcv(&f, "abcXdef", 7);
	tsock_set_urgent(&f, 3, 'X');

	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_OOB), -EINVAL);
	// The mark still stops a read, but the byte stays in the stream.
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_DONTWAIT), 3);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_DONTWAIT), 4);
	KTEST_EXPECT(t, !memcmp(buf, "Xdef", 4));
	tsock_drop(&f);
}

// Out-of-band reads never block and tell apart "none", "not yet" and "stream over".
static void urgent_read_states(struct ktest *t)
{
	static const struct {
		u16 urg_data;
		int state;
		bool done;
		int shutdown;
		int len;
		int expect;
		bool trunc;
	} cases[] = {
		{ 0, TCP_ESTABLISHED, false, 0, 8, -EINVAL, false },
		{ URGF_READ, TCP_ESTABLISHED, false, 0, 8, -EINVAL, false },
		{ URGF_NOTYET, TCP_ESTABLISHED, false, 0, 8, -EAGAIN, false },
		{ URGF_NOTYET, TCP_ESTABLISHED, false, RCV_SHUTDOWN, 8, 0, false },
		{ URGF_NOTYET, TCP_CLOSE, false, 0, 8, -ENOTCONN, false },
		{ URGF_NOTYET, TCP_CLOSE, true, 0, 8, 0, false },
		{ URGF_VALID | 'Z', TCP_ESTABLISHED, false, 0, 0, 0, true },
	};

	for (const auto &c : cases) {
		struct tsock f;
		char buf[8];
		unsigned int mflags = 0;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, c.state);
		f.tp->urg_data = c.urg_data;
		if (c.done)
			sock_set_flag(f.sk, SOCK_DONE);
		f.sk->sk_shutdown = (unsigned int)c.shutdown;
		int ret = tsock_recv(&f, buf, (size_t)c.len, MSG_OOB, &mflags);

		KTEST_EXPECT_MSG(t, ret == c.expect, "urg %x state %d: %d", c.urg_data, c.state, ret);
		KTEST_EXPECT_EQ(t, !!(mflags & MSG_TRUNC), c.trunc);
		tsock_drop(&f);
	}
}

static void end_of_stream_and_errors(struct ktest *t)
{
	struct tsock f;
	char buf[16];
	int inq = -1;

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_CLOSE_WAIT);
	tsock_queue_rcv(&f, "hello", 5, true);
	KTEST_EXPECT_EQ(t, tsock_ioctl(&f, SIOCINQ, &inq), 0);
	KTEST_EXPECT_EQ(t, inq, 5);
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), 0), 5);
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), 0), 0);
	KTEST_EXPECT_EQ(t, f.tp->copied_seq, f.tp->rcv_nxt);
	tsock_drop(&f);

	static const struct {
		const char *what;
		int state;
		int err;
		bool repair;
		int expect;
	} cases[] = {
		{ "listener", TCP_LISTEN, 0, false, -ENOTCONN },
		{ "never connected", TCP_CLOSE, 0, false, -ENOTCONN },
		{ "reset", TCP_CLOSE, ECONNRESET, false, -ECONNRESET },
		{ "nothing yet", TCP_ESTABLISHED, 0, false, -EAGAIN },
		{ "repair without peek", TCP_ESTABLISHED, 0, true, -EPERM },
	};

	for (const auto &c : cases) {
		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, c.state);
		f.sk->sk_err = c.err;
		f.tp->repair = c.repair;
		int ret = tsock_recv(&f, buf, sizeof(buf), MSG_DONTWAIT);

		KTEST_EXPECT_MSG(t, ret == c.expect, "%s: %d", c.what, ret);
		f.tp->repair = 0;
		tsock_drop(&f);
	}
}

// A peek in repair mode reads the send queue whole, or the receive queue as usual.
static void repair_peeks(struct ktest *t)
{
	struct tsock f;
	char buf[16] = {};

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, tsock_send(&f, "unsent", 6, MSG_DONTWAIT), 6);
	tsock_queue_rcv(&f, "in", 2);
	f.tp->repair = 1;
	f.tp->repair_queue = TCP_SEND_QUEUE;
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_PEEK), 6);
	KTEST_EXPECT(t, !memcmp(buf, "unsent", 6));
	f.tp->repair_queue = TCP_RECV_QUEUE;
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT), 2);
	KTEST_EXPECT(t, !memcmp(buf, "in", 2));
	f.tp->repair_queue = TCP_NO_QUEUE;
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), MSG_PEEK), -EINVAL);
	f.tp->repair = 0;
	tsock_drop(&f);
}

// Data arriving later, the way the receive path queues it and wakes the reader.
struct rx_feeder {
	struct delayed_work work;
	struct tsock *f;
	const char *data;
	unsigned int len;
	bool fin;
	int rounds;
};

static void rx_feeder_run(struct work_struct *w)
{
	struct rx_feeder *r = container_of(w, struct rx_feeder, work.work);
	struct sock *sk = r->f->sk;

	local_bh_disable();
	bh_lock_sock(sk);
	// The reader still owns the socket: try again shortly, as the backlog would.
	if (sock_owned_by_user(sk) && r->rounds++ < 1000) {
		bh_unlock_sock(sk);
		local_bh_enable();
		schedule_delayed_work(&r->work, 1);
		return;
	}
	tsock_queue_rcv(r->f, r->data, r->len, r->fin);
	bh_unlock_sock(sk);
	local_bh_enable();
	sk->sk_data_ready(sk);
}

// MSG_WAITALL returns only once everything asked for arrived, or the stream ended, or the
// timeout ran out; then it returns what it has.
static void waitall_and_timeouts(struct ktest *t)
{
	static const struct {
		const char *what;
		const char *later;
		bool fin;
		long timeo;
		int flags;
		int expect;
	} cases[] = {
		{ "all arrives", "456789", false, MAX_SCHEDULE_TIMEOUT, MSG_WAITALL, 10 },
		{ "stream ends", "45", true, MAX_SCHEDULE_TIMEOUT, MSG_WAITALL, 6 },
		{ "timeout with data", nullptr, false, 5, MSG_WAITALL, 4 },
		{ "without waitall", "456789", false, MAX_SCHEDULE_TIMEOUT, 0, 4 },
	};

	for (const auto &c : cases) {
		struct tsock f;
		struct rx_feeder r = {};
		char buf[16] = {};

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, TCP_ESTABLISHED);
		f.sk->sk_rcvtimeo = c.timeo;
		tsock_queue_rcv(&f, "0123", 4);
		if (c.later) {
			INIT_DELAYED_WORK(&r.work, rx_feeder_run);
			r.f = &f;
			r.data = c.later;
			r.len = (unsigned int)strlen(c.later);
			r.fin = c.fin;
			schedule_delayed_work(&r.work, 2);
		}
		int ret = tsock_recv(&f, buf, 10, c.flags);

		KTEST_EXPECT_MSG(t, ret == c.expect, "%s: %d", c.what, ret);
		if (c.later)
			cancel_delayed_work_sync(&r.work);
		KTEST_EXPECT(t, !memcmp(buf, "0123456789", (size_t)(ret > 0 ? ret : 0)));
		tsock_drop(&f);
	}

	// Nothing at all within the timeout.
	struct tsock f;
	char buf[10];

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	f.sk->sk_rcvtimeo = 3;
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, 4, 0), -EAGAIN);
	tsock_drop(&f);

	// Data that wakes the reader without completing it: the second wait gets what the
	// first left of the timeout, not the whole timeout again (that would end at 30 ticks).
	struct rx_feeder r = {};

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	f.sk->sk_rcvtimeo = 20;
	INIT_DELAYED_WORK(&r.work, rx_feeder_run);
	r.f = &f;
	r.data = "01";
	r.len = 2;
	schedule_delayed_work(&r.work, 10);
	unsigned long start = jiffies;
	int ret = tsock_recv(&f, buf, sizeof(buf), MSG_WAITALL);
	long waited = (long)(jiffies - start);

	cancel_delayed_work_sync(&r.work);
	KTEST_EXPECT_EQ(t, ret, 2);
	KTEST_EXPECT_MSG(t, waited >= 20 && waited < 27, "waited %ld ticks of 20", waited);
	tsock_drop(&f);
}

// The receive handler as the prequeue runs it: the segment joins the receive queue in order.
static struct tsock *pq_fixture;

static int pq_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);

	TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
	TCP_SKB_CB(skb)->end_seq = tp->rcv_nxt + skb->len;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
	__skb_queue_tail(&sk->sk_receive_queue, skb);
	tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
	return 0;
}

struct pq_feeder {
	struct delayed_work work;
	int rounds;
};

// Segments for a sleeping reader go to its prequeue; it processes them itself when woken.
static void pq_feeder_run(struct work_struct *w)
{
	struct pq_feeder *r = container_of(w, struct pq_feeder, work.work);
	struct sock *sk = pq_fixture->sk;
	struct tcp_sock *tp = pq_fixture->tp;
	struct sk_buff *skb;

	local_bh_disable();
	bh_lock_sock(sk);
	if ((sock_owned_by_user(sk) || !tp->ucopy.task) && r->rounds++ < 1000) {
		bh_unlock_sock(sk);
		local_bh_enable();
		schedule_delayed_work(&r->work, 1);
		return;
	}
	skb = alloc_skb(16, GFP_ATOMIC);
	if (skb) {
		memcpy(skb_put(skb, 5), "later", 5);
		__skb_queue_tail(&tp->ucopy.prequeue, skb);
		tp->ucopy.memory += (int)skb->truesize;
	}
	bh_unlock_sock(sk);
	local_bh_enable();
	wake_up_interruptible(sk_sleep(sk));
}

static void prequeue_processed_by_reader(struct ktest *t)
{
	struct tsock f;
	struct pq_feeder r = {};
	char buf[16] = {};

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	f.sk->sk_backlog_rcv = pq_backlog_rcv;
	pq_fixture = &f;
	unsigned long before = tsock_ext_mib(NORVO_MIB_TCPPREQUEUED);

	INIT_DELAYED_WORK(&r.work, pq_feeder_run);
	schedule_delayed_work(&r.work, 2);
	KTEST_EXPECT_EQ(t, tsock_recv(&f, buf, sizeof(buf), 0), 5);
	cancel_delayed_work_sync(&r.work);
	KTEST_EXPECT(t, !memcmp(buf, "later", 5));
	KTEST_EXPECT_GE(t, tsock_ext_mib(NORVO_MIB_TCPPREQUEUED) - before, 1UL);
	// The reader is uninstalled before the call returns.
	KTEST_EXPECT(t, f.tp->ucopy.task == nullptr);
	KTEST_EXPECT_EQ(t, f.tp->ucopy.len, 0);
	KTEST_EXPECT_EQ(t, f.tp->ucopy.memory, 0);
	KTEST_EXPECT(t, skb_queue_empty(&f.tp->ucopy.prequeue));
	tsock_drop(&f);
}

// The delayed ACK a data segment left to a sleeping reader arms: three quarters of the smallest
// retransmission time-out, the route's only where the route locks it, at most TCP_RTO_MAX; an
// ACK already scheduled keeps its time-out.
static void prequeue_arms_delayed_ack(struct ktest *t)
{
	static const struct {
		const char *what;
		bool route;
		u32 lock; // RTAX_* bits
		u32 rto_min_ms;
		bool scheduled; // an ACK already scheduled, its time-out 7 ticks away
		unsigned long want; // ticks from now
	} cases[] = {
		{ "no route", false, 0, 0, false, (3 * TCP_RTO_MIN) / 4 },
		{ "a route without a floor", true, 0, 0, false, (3 * TCP_RTO_MIN) / 4 },
		{ "an unlocked floor is not used", true, 0, 400, false, (3 * TCP_RTO_MIN) / 4 },
		{ "the route's locked floor", true, 1U << RTAX_RTO_MIN, 400,
		  false, (3 * msecs_to_jiffies(400)) / 4 },
		{ "a locked floor past the largest time-out", true, 1U << RTAX_RTO_MIN, 10000000,
		  false, TCP_RTO_MAX },
		{ "an ACK already scheduled", false, 0, 0, true, 7 },
	};

	for (const auto &c : cases) {
		struct dst_entry dst;
		u32 metrics[RTAX_MAX] = {};
		struct tsock f;
		struct sk_buff *skb;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, TCP_ESTABLISHED);
		memset(&dst, 0, sizeof(dst));
		dst.dev = init_net.loopback_dev;
		metrics[RTAX_LOCK - 1] = c.lock;
		metrics[RTAX_RTO_MIN - 1] = c.rto_min_ms;
		dst_init_metrics(&dst, metrics, false);
		skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_reset_transport_header(skb);
		memset(skb_put(skb, sizeof(struct tcphdr) + 1), 0, sizeof(struct tcphdr) + 1);
		tcp_hdr(skb)->doff = sizeof(struct tcphdr) / 4;

		struct inet_connection_sock *icsk = inet_csk(f.sk);
		const int low_latency = sysctl_tcp_low_latency;
		sysctl_tcp_low_latency = 0;
		local_bh_disable();
		bh_lock_sock(f.sk);
		f.sk->sk_dst_cache = c.route ? &dst : nullptr;
		f.tp->ucopy.task = current;
		const unsigned long before = jiffies;
		if (c.scheduled) {
			icsk->icsk_ack.pending = ICSK_ACK_SCHED;
			icsk->icsk_ack.timeout = before + 7;
		}
		const bool queued = tcp_prequeue(f.sk, skb);
		const unsigned long after = jiffies;
		const u8 pending = icsk->icsk_ack.pending;
		const unsigned long timeout = icsk->icsk_ack.timeout;
		const bool armed = timer_pending(&icsk->icsk_delack_timer);

		inet_csk_clear_xmit_timers(f.sk);
		__skb_queue_purge(&f.tp->ucopy.prequeue);
		f.tp->ucopy.memory = 0;
		f.tp->ucopy.task = nullptr;
		f.sk->sk_dst_cache = nullptr;
		icsk->icsk_ack.pending = 0;
		bh_unlock_sock(f.sk);
		local_bh_enable();
		sysctl_tcp_low_latency = low_latency;

		KTEST_EXPECT_MSG(t, queued, "%s: not queued", c.what);
		KTEST_EXPECT_MSG(t, timeout - before >= c.want && timeout - after <= c.want,
				 "%s: time-out %ld ticks away, want %lu", c.what,
				 (long)(timeout - before), c.want);
		if (!c.scheduled)
			KTEST_EXPECT_MSG(t, (pending & (ICSK_ACK_SCHED | ICSK_ACK_TIMER)) ==
						    (ICSK_ACK_SCHED | ICSK_ACK_TIMER) && armed,
					 "%s: pending %#x, timer armed %d", c.what, pending, armed);
		tsock_drop(&f);
	}
}

// The receive handler as the established path runs it for a reader sleeping in the call: the
// segment's bytes go straight into the reader's cursor.
static int pq_copy_rcv(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int chunk = (int)skb->len;

	if (tp->ucopy.task == current && chunk <= tp->ucopy.len &&
	    !skb_copy_datagram_iter(skb, 0, &tp->ucopy.msg->msg_iter, chunk)) {
		tp->ucopy.len -= chunk;
		tp->copied_seq += (u32)chunk;
		tp->rcv_nxt += (u32)chunk;
		__kfree_skb(skb);
		return 0;
	}
	return pq_backlog_rcv(sk, skb);
}

// read(2) of a kernel caller, under the kernel limit, into its own buffer: the copy that the
// receive path makes for the sleeping reader reaches the buffer through the call's cursor.
static void prequeue_copy_into_kernel_read(struct ktest *t)
{
	struct tsock f;
	struct pq_feeder r = {};
	struct file *file;
	char buf[16] = {};
	loff_t pos = 0;

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	f.sk->sk_backlog_rcv = pq_copy_rcv;
	pq_fixture = &f;
	file = sock_alloc_file(f.sock, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(file));
	unsigned long before = tsock_ext_mib(NORVO_MIB_TCPDIRECTCOPYFROMPREQUEUE);
	u32 start = f.tp->copied_seq;

	INIT_DELAYED_WORK(&r.work, pq_feeder_run);
	schedule_delayed_work(&r.work, 2);
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	ssize_t got = __vfs_read(file, (char __user *)buf, sizeof(buf), &pos);
	set_fs(old);
	cancel_delayed_work_sync(&r.work);
	KTEST_EXPECT_EQ(t, got, (ssize_t)5);
	KTEST_EXPECT(t, !memcmp(buf, "later", 6));
	KTEST_EXPECT_EQ(t, tsock_ext_mib(NORVO_MIB_TCPDIRECTCOPYFROMPREQUEUE) - before, 5UL);
	KTEST_EXPECT_EQ(t, f.tp->copied_seq - start, 5U);
	KTEST_EXPECT(t, skb_queue_empty(&f.sk->sk_receive_queue));
	// The file's last put releases the socket.
	f.sk->sk_state = TCP_CLOSE;
	fput(file);
}

// read(2)'s own form: a blocking read waits for the low-water mark (out its timeout, when
// nothing more comes), a mark of one is met by what is there, and a file opened non-blocking
// never waits, with data below the mark or with none.
static void read_low_water_and_nonblock(struct ktest *t)
{
	static const struct {
		const char *what;
		int lowat;
		unsigned int queued;
		unsigned int count;
		unsigned int fflags;
		long timeo;
		ssize_t expect;
		bool waits;
	} cases[] = {
		{ "mark of one", 1, 4, 10, 0, 5, 4, false },
		{ "mark above the data", 8, 4, 10, 0, 5, 4, true },
		{ "mark above the data, non-blocking", 8, 4, 10, O_NONBLOCK, 5, 4, false },
		{ "nothing queued, non-blocking", 1, 0, 10, O_NONBLOCK, 5, -EAGAIN, false },
		{ "nothing queued, timeout", 1, 0, 10, 0, 5, -EAGAIN, true },
	};

	for (const auto &c : cases) {
		struct tsock f;
		struct file *file;
		char buf[16] = {};
		loff_t pos = 0;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, TCP_ESTABLISHED);
		f.sk->sk_rcvlowat = c.lowat;
		f.sk->sk_rcvtimeo = c.timeo;
		if (c.queued)
			tsock_queue_rcv(&f, "0123456789", c.queued);
		file = sock_alloc_file(f.sock, c.fflags, nullptr);
		KTEST_ASSERT(t, !IS_ERR(file));
		mm_segment_t old = get_fs();
		unsigned long start = jiffies;

		set_fs(KERNEL_DS);
		ssize_t got = __vfs_read(file, (char __user *)buf, c.count, &pos);
		set_fs(old);
		long waited = (long)(jiffies - start);

		KTEST_EXPECT_MSG(t, got == c.expect, "%s: %ld", c.what, (long)got);
		KTEST_EXPECT_MSG(t, c.waits ? waited >= c.timeo : waited < 2, "%s: waited %ld ticks",
				 c.what, waited);
		if (got > 0)
			KTEST_EXPECT_MSG(t, !memcmp(buf, "0123456789", (size_t)got), "%s: bytes",
					 c.what);
		// The file's last put releases the socket.
		f.sk->sk_state = TCP_CLOSE;
		fput(file);
	}
}

struct rs_actor_state {
	unsigned int take; // bytes the actor accepts per call
	char seen[32];
	unsigned int n;
};

static int rs_actor(read_descriptor_t *desc, struct sk_buff *skb, unsigned int offset, size_t len)
{
	struct rs_actor_state *s = (struct rs_actor_state *)desc->arg.data;
	size_t n = min(len, (size_t)s->take);

	n = min(n, desc->count);
	if (skb_copy_bits(skb, (int)offset, s->seen + s->n, (int)n))
		return -EFAULT;
	s->n += (unsigned int)n;
	desc->count -= n;
	return (int)n;
}

// The stream reader stops at its budget and at urgent data, frees what it consumed and moves
// the read position with it; a FIN ends it.
static void read_sock_budget_and_fin(struct ktest *t)
{
	struct tsock f;
	struct rs_actor_state s = {};
	read_descriptor_t desc = {};

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	tsock_queue_rcv(&f, "abcde", 5);
	tsock_queue_rcv(&f, "fgh", 3, true);
	s.take = 2;
	desc.arg.data = &s;
	desc.count = 6;
	lock_sock(f.sk);
	KTEST_EXPECT_EQ(t, tcp_read_sock(f.sk, &desc, rs_actor), 6);
	KTEST_EXPECT_EQ(t, f.tp->copied_seq, 5006U);
	KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_receive_queue), 1U);
	desc.count = 100;
	KTEST_EXPECT_EQ(t, tcp_read_sock(f.sk, &desc, rs_actor), 2);
	release_sock(f.sk);
	KTEST_EXPECT(t, !memcmp(s.seen, "abcdefgh", 8));
	// The FIN was consumed with the last buffer.
	KTEST_EXPECT_EQ(t, f.tp->copied_seq, f.tp->rcv_nxt);
	KTEST_EXPECT(t, skb_queue_empty(&f.sk->sk_receive_queue));
	tsock_drop(&f);

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	tsock_queue_rcv(&f, "12U45", 5);
	tsock_set_urgent(&f, 2, 'U');
	s = {};
	s.take = 100;
	desc.arg.data = &s;
	desc.count = 100;
	lock_sock(f.sk);
	KTEST_EXPECT_EQ(t, tcp_read_sock(f.sk, &desc, rs_actor), 2);
	f.sk->sk_state = TCP_LISTEN;
	KTEST_EXPECT_EQ(t, tcp_read_sock(f.sk, &desc, rs_actor), -ENOTCONN);
	release_sock(f.sk);
	tsock_drop(&f);
}

static void poll_by_state(struct ktest *t)
{
	static const struct {
		const char *what;
		int state;
		int shutdown;
		int err;
		unsigned int queued; // bytes ready to read
		bool urgent_at_read; // the only byte is the urgent one
		unsigned int expect;
	} cases[] = {
		{ "connecting", TCP_SYN_SENT, 0, 0, 0, false, 0 },
		{ "idle", TCP_ESTABLISHED, 0, 0, 0, false, POLLOUT | POLLWRNORM },
		{ "data", TCP_ESTABLISHED, 0, 0, 3, false, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM },
		{ "only the urgent byte", TCP_ESTABLISHED, 0, 0, 1, true,
		  POLLPRI | POLLOUT | POLLWRNORM },
		{ "peer closed", TCP_CLOSE_WAIT, RCV_SHUTDOWN, 0, 0, false,
		  POLLIN | POLLRDNORM | POLLRDHUP | POLLOUT | POLLWRNORM },
		{ "reset", TCP_CLOSE, SHUTDOWN_MASK, ECONNRESET, 0, false,
		  POLLERR | POLLHUP | POLLIN | POLLRDNORM | POLLRDHUP | POLLOUT | POLLWRNORM },
		{ "listener", TCP_LISTEN, 0, 0, 0, false, 0 },
	};

	for (const auto &c : cases) {
		struct tsock f;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, c.state);
		if (c.queued)
			tsock_queue_rcv(&f, "xyz", c.queued);
		if (c.urgent_at_read)
			tsock_set_urgent(&f, 0, 'x');
		f.sk->sk_shutdown = (unsigned int)c.shutdown;
		f.sk->sk_err = c.err;
		unsigned int mask = tcp_poll(nullptr, f.sock, nullptr);

		KTEST_EXPECT_MSG(t, mask == c.expect, "%s: %x, expected %x", c.what, mask, c.expect);
		f.sk->sk_err = 0;
		tsock_drop(&f);
	}
}

// A full send buffer is not writable and leaves the no-space marks for the wake-up.
static void poll_full_send_buffer(struct ktest *t)
{
	struct tsock f;

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	f.sk->sk_wmem_queued = f.sk->sk_sndbuf;
	unsigned int mask = tcp_poll(nullptr, f.sock, nullptr);

	KTEST_EXPECT_EQ(t, mask & (POLLOUT | POLLWRNORM), 0U);
	KTEST_EXPECT(t, test_bit(SOCK_NOSPACE, &f.sock->flags));
	f.sk->sk_wmem_queued = 0;
	tsock_drop(&f);
}

static void queue_size_ioctls(struct ktest *t)
{
	static const struct {
		int state;
		int cmd;
		int expect_err;
		int expect;
	} cases[] = {
		{ TCP_ESTABLISHED, SIOCINQ, 0, 7 },
		{ TCP_ESTABLISHED, SIOCOUTQ, 0, 300 },
		{ TCP_ESTABLISHED, SIOCOUTQNSD, 0, 100 },
		{ TCP_ESTABLISHED, SIOCATMARK, 0, 0 },
		{ TCP_SYN_RECV, SIOCINQ, 0, 0 },
		{ TCP_SYN_SENT, SIOCOUTQ, 0, 0 },
		{ TCP_SYN_SENT, SIOCOUTQNSD, 0, 0 },
		{ TCP_LISTEN, SIOCINQ, -EINVAL, -1 },
		{ TCP_LISTEN, SIOCOUTQ, -EINVAL, -1 },
		{ TCP_LISTEN, SIOCOUTQNSD, -EINVAL, -1 },
		{ TCP_ESTABLISHED, 0x89ff, -ENOIOCTLCMD, -1 },
	};

	for (const auto &c : cases) {
		struct tsock f;
		int answ = -1;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, c.state);
		// 300 bytes written, 200 of them sent, none acknowledged; 7 bytes unread.
		f.tp->write_seq += 300;
		f.tp->snd_nxt += 200;
		f.tp->rcv_nxt += 7;
		KTEST_EXPECT_MSG(t, tsock_ioctl(&f, c.cmd, &answ) == c.expect_err, "state %d cmd %x",
				 c.state, c.cmd);
		KTEST_EXPECT_MSG(t, answ == c.expect, "state %d cmd %x: %d", c.state, c.cmd, answ);
		f.tp->rcv_nxt = f.tp->copied_seq;
		tsock_drop(&f);
	}
}

// read(2) of the socket's file takes a way of its own into the receive: it answers as recvmsg
// does, with the file's O_NONBLOCK for MSG_DONTWAIT, and the socket layer's own answers (a
// position, a zero length) before any of it. Each case reads twice: `len` at `pos`, then the rest.
static void read_of_the_file(struct ktest *t)
{
	static const struct {
		const char *what;
		int state;
		int err;
		bool nonblock, fin;
		const char *data;
		size_t len;
		loff_t pos;
		ssize_t first, then;
	} cases[] = {
		{ "a shorter read", TCP_ESTABLISHED, 0, true, false, "hello", 3, 0, 3, 2 },
		{ "all, then nothing yet", TCP_ESTABLISHED, 0, true, false, "hello", 16, 0, 5, -EAGAIN },
		{ "all, then the end", TCP_CLOSE_WAIT, 0, false, true, "hello", 16, 0, 5, 0 },
		{ "zero length", TCP_ESTABLISHED, 0, true, false, "hello", 0, 0, 0, 5 },
		{ "a position", TCP_ESTABLISHED, 0, true, false, "hello", 16, 1, -ESPIPE, 5 },
		{ "listener", TCP_LISTEN, 0, true, false, nullptr, 16, 0, -ENOTCONN, -ENOTCONN },
		{ "reset", TCP_CLOSE, ECONNRESET, false, false, nullptr, 16, 0, -ECONNRESET, -ENOTCONN },
	};

	for (const auto &c : cases) {
		struct tsock f;
		struct file *file;
		char buf[16] = {};
		loff_t pos = c.pos;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, c.state);
		f.sk->sk_err = c.err;
		if (c.data)
			tsock_queue_rcv(&f, c.data, (unsigned int)strlen(c.data), c.fin);
		file = sock_alloc_file(f.sock, c.nonblock ? O_NONBLOCK : 0, nullptr);
		KTEST_ASSERT(t, !IS_ERR(file));

		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		ssize_t first = __vfs_read(file, (char __user *)buf, c.len, &pos);
		size_t got = first > 0 ? (size_t)first : 0;
		pos = 0;
		ssize_t then = __vfs_read(file, (char __user *)buf + got, sizeof(buf) - got, &pos);
		set_fs(old);

		KTEST_EXPECT_MSG(t, first == c.first && then == c.then, "%s: %d, %d", c.what,
				 (int)first, (int)then);
		got += then > 0 ? (size_t)then : 0;
		if (c.data)
			KTEST_EXPECT_MSG(t, !memcmp(buf, c.data, got), "%s: %.16s", c.what, buf);
		KTEST_EXPECT_EQ(t, pos, (loff_t)0);
		// The file's last put releases the socket.
		f.sk->sk_state = TCP_CLOSE;
		fput(file);
	}
}

KTEST_SUITE(tcp_recvmsg, KTEST_CASE(read_then_peek_and_consume), KTEST_CASE(recvmsg_copy_fault),
	    KTEST_CASE(reads_across_head_and_pages),
	    KTEST_CASE(urgent_byte_out_of_band),
	    KTEST_CASE(urgent_byte_inline), KTEST_CASE(urgent_read_states),
	    KTEST_CASE(end_of_stream_and_errors), KTEST_CASE(read_of_the_file),
	    KTEST_CASE(repair_peeks),
	    KTEST_CASE(waitall_and_timeouts), KTEST_CASE(prequeue_processed_by_reader),
	    KTEST_CASE(prequeue_arms_delayed_ack),
	    KTEST_CASE(prequeue_copy_into_kernel_read), KTEST_CASE(read_low_water_and_nonblock),
	    KTEST_CASE(read_sock_budget_and_fin),
	    KTEST_CASE(poll_by_state), KTEST_CASE(poll_full_send_buffer),
	    KTEST_CASE(queue_size_ioctls));
