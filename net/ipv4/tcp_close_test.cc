// Close, shutdown and disconnect: which ending each state gets (FIN, reset or nothing), the
// resets that unread data, a zero linger, a negative FIN-WAIT-2 lifetime or too many orphans
// force, the FIN-WAIT-2 hand-over, and what a disconnect leaves behind.
#include "tcp_socket_fixture.h"
#include <norvo/timer.h>
#include <norvo/jiffies.h>

struct close_outcome {
	int state; // after close
	bool fin; // a FIN took a sequence number
	bool rst;
};

// Closes through the socket layer and reports the outcome; the socket stays readable through
// the extra reference until tsock_close_done.
static void tsock_close_observe(struct tsock *f, struct close_outcome *o)
{
	struct sock *sk = f->sk;
	u32 seq = f->tp->write_seq;
	unsigned long rsts = tsock_tcp_mib(TCP_MIB_OUTRSTS);

	sock_hold(sk);
	tsock_release(f);
	o->state = sk->sk_state;
	o->fin = tcp_sk(sk)->write_seq == seq + 1;
	o->rst = tsock_tcp_mib(TCP_MIB_OUTRSTS) != rsts;
}

static void tsock_close_done(struct sock *sk)
{
	tsock_finish_orphan(sk);
	sock_put(sk);
}

static void close_by_state(struct ktest *t)
{
	static const struct {
		int state;
		struct close_outcome expect;
	} cases[] = {
		{ TCP_ESTABLISHED, { TCP_FIN_WAIT1, true, false } },
		{ TCP_SYN_RECV, { TCP_FIN_WAIT1, true, false } },
		{ TCP_CLOSE_WAIT, { TCP_LAST_ACK, true, false } },
		{ TCP_SYN_SENT, { TCP_CLOSE, false, false } },
		{ TCP_FIN_WAIT1, { TCP_FIN_WAIT1, false, false } },
		{ TCP_LAST_ACK, { TCP_LAST_ACK, false, false } },
		{ TCP_CLOSING, { TCP_CLOSING, false, false } },
		{ TCP_CLOSE, { TCP_CLOSE, false, false } },
	};

	for (const auto &c : cases) {
		struct tsock f;
		struct close_outcome o;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, c.state);
		struct sock *sk = f.sk;

		tsock_close_observe(&f, &o);
		KTEST_EXPECT_MSG(t, o.state == c.expect.state, "close in %d: state %d", c.state,
				 o.state);
		KTEST_EXPECT_MSG(t, o.fin == c.expect.fin, "close in %d: fin %d", c.state, o.fin);
		KTEST_EXPECT_MSG(t, o.rst == c.expect.rst, "close in %d: reset %d", c.state, o.rst);
		KTEST_EXPECT(t, sock_flag(sk, SOCK_DEAD));
		KTEST_EXPECT_EQ(t, sk->sk_shutdown, SHUTDOWN_MASK);
		tsock_close_done(sk);
	}
}

// Each abortive ending with its counter.
static void close_resets(struct ktest *t)
{
	static const struct {
		const char *what;
		int state;
		unsigned int unread;
		bool zero_linger;
		int linger2;
		bool no_orphans;
		int mib;
		bool fin; // the orderly close began before the reset
	} cases[] = {
		{ "unread data", TCP_ESTABLISHED, 3, false, 0, false, NORVO_MIB_TCPABORTONCLOSE, false },
		{ "unread data in CLOSE_WAIT", TCP_CLOSE_WAIT, 7, false, 0, false,
		  NORVO_MIB_TCPABORTONCLOSE, false },
		{ "zero linger", TCP_ESTABLISHED, 0, true, 0, false, NORVO_MIB_TCPABORTONDATA, false },
		{ "negative FIN-WAIT-2 lifetime", TCP_FIN_WAIT2, 0, false, -1, false,
		  NORVO_MIB_TCPABORTONLINGER, false },
		{ "orphan limit", TCP_ESTABLISHED, 0, false, 0, true, NORVO_MIB_TCPABORTONMEMORY, true },
	};
	int saved_max = sysctl_tcp_max_orphans;

	for (const auto &c : cases) {
		struct tsock f;
		struct close_outcome o;
		char data[8] = "abcdefg";

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, c.state);
		struct sock *sk = f.sk;

		if (c.unread)
			tsock_queue_rcv(&f, data, c.unread);
		if (c.zero_linger) {
			sock_set_flag(sk, SOCK_LINGER);
			sk->sk_lingertime = 0;
		}
		f.tp->linger2 = c.linger2;
		if (c.no_orphans)
			sysctl_tcp_max_orphans = 0;
		unsigned long before = tsock_ext_mib(c.mib);

		tsock_close_observe(&f, &o);
		sysctl_tcp_max_orphans = saved_max;
		KTEST_EXPECT_MSG(t, o.state == TCP_CLOSE, "%s: state %d", c.what, o.state);
		KTEST_EXPECT_MSG(t, o.rst, "%s: no reset", c.what);
		KTEST_EXPECT_MSG(t, o.fin == c.fin, "%s: FIN %d", c.what, o.fin);
		KTEST_EXPECT_MSG(t, tsock_ext_mib(c.mib) - before == 1, "%s: counter moved by %lu",
				 c.what, tsock_ext_mib(c.mib) - before);
		KTEST_EXPECT(t, skb_queue_empty(&sk->sk_receive_queue));
		tsock_close_done(sk);
	}
}

// An orphan in FIN-WAIT-2 stays a full socket for the part of its lifetime beyond the
// time-wait length, with the keepalive timer standing in as FIN-WAIT-2 timer.
static void close_fin_wait2_lifetime(struct ktest *t)
{
	static const struct {
		int linger2;
		bool stays;
		unsigned long keepalive; // timer distance when it stays
	} cases[] = {
		{ 90 * HZ, true, 30 * HZ },
		{ 61 * HZ, true, 1 * HZ },
	};

	for (const auto &c : cases) {
		struct tsock f;
		struct close_outcome o;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, TCP_FIN_WAIT2);
		struct sock *sk = f.sk;

		inet_csk(sk)->icsk_rto = HZ / 5;
		f.tp->linger2 = c.linger2;
		unsigned long now = jiffies;

		tsock_close_observe(&f, &o);
		KTEST_EXPECT_MSG(t, (o.state == TCP_FIN_WAIT2) == c.stays, "linger2 %d: state %d",
				 c.linger2, o.state);
		KTEST_EXPECT(t, !o.rst);
		if (c.stays) {
			KTEST_EXPECT(t, timer_pending(&sk->sk_timer));
			KTEST_EXPECT_MSG(t, sk->sk_timer.expires - now >= c.keepalive &&
						    sk->sk_timer.expires - now <= c.keepalive + HZ,
					 "linger2 %d: timer in %lu", c.linger2, sk->sk_timer.expires - now);
		}
		tsock_close_done(sk);
	}
}

static void shutdown_send_side(struct ktest *t)
{
	static const struct {
		int state, how;
		int expect_state;
		bool fin;
	} cases[] = {
		{ TCP_ESTABLISHED, SEND_SHUTDOWN, TCP_FIN_WAIT1, true },
		{ TCP_ESTABLISHED, SHUTDOWN_MASK, TCP_FIN_WAIT1, true },
		{ TCP_ESTABLISHED, RCV_SHUTDOWN, TCP_ESTABLISHED, false },
		{ TCP_SYN_RECV, SEND_SHUTDOWN, TCP_FIN_WAIT1, true },
		{ TCP_CLOSE_WAIT, SEND_SHUTDOWN, TCP_LAST_ACK, true },
		{ TCP_SYN_SENT, SEND_SHUTDOWN, TCP_CLOSE, false },
		{ TCP_FIN_WAIT1, SEND_SHUTDOWN, TCP_FIN_WAIT1, false },
		{ TCP_LISTEN, SEND_SHUTDOWN, TCP_LISTEN, false },
	};

	for (const auto &c : cases) {
		struct tsock f;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, c.state);
		u32 seq = f.tp->write_seq;

		lock_sock(f.sk);
		tcp_shutdown(f.sk, c.how);
		release_sock(f.sk);
		KTEST_EXPECT_MSG(t, f.sk->sk_state == c.expect_state, "%d/%d: state %d", c.state,
				 c.how, f.sk->sk_state);
		KTEST_EXPECT_MSG(t, (f.tp->write_seq == seq + 1) == c.fin, "%d/%d: write_seq +%u",
				 c.state, c.how, f.tp->write_seq - seq);
		// A second shutdown changes nothing.
		seq = f.tp->write_seq;
		int state = f.sk->sk_state;

		lock_sock(f.sk);
		tcp_shutdown(f.sk, c.how);
		release_sock(f.sk);
		KTEST_EXPECT_EQ(t, f.sk->sk_state, state);
		KTEST_EXPECT_EQ(t, f.tp->write_seq, seq);
		f.sk->sk_state = TCP_CLOSE;
		tsock_release(&f);
	}
}

static void disconnect_resets_and_moves_on(struct ktest *t)
{
	static const struct {
		int state;
		bool unsent;
		u32 write_seq;
		int err;
		bool rst;
	} cases[] = {
		{ TCP_ESTABLISHED, false, 1000, ECONNRESET, true },
		{ TCP_CLOSE_WAIT, false, 1000, ECONNRESET, true },
		{ TCP_FIN_WAIT2, false, 1000, ECONNRESET, true },
		{ TCP_LAST_ACK, false, 1000, 0, false },
		{ TCP_LAST_ACK, true, 1000, ECONNRESET, true },
		{ TCP_SYN_SENT, false, 1000, ECONNRESET, false },
		{ TCP_CLOSE, false, 1000, 0, false },
		// The new start would be 0, which means "none": it becomes 1.
		{ TCP_ESTABLISHED, false, (u32)-(5000 + 2), ECONNRESET, true },
	};

	for (const auto &c : cases) {
		struct tsock f;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, c.state, c.write_seq);
		f.tp->max_window = 5000;
		if (c.unsent)
			f.tp->write_seq += 10;
		inet_sk(f.sk)->inet_dport = htons(80);
		inet_sk(f.sk)->inet_rcv_saddr = htonl(0x7f000001);
		unsigned long rsts = tsock_tcp_mib(TCP_MIB_OUTRSTS);
		u32 expect_seq = f.tp->write_seq + 5000 + 2;

		if (!expect_seq)
			expect_seq = 1;
		lock_sock(f.sk);
		KTEST_EXPECT_EQ(t, tcp_disconnect(f.sk, 0), 0);
		release_sock(f.sk);
		KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_CLOSE);
		KTEST_EXPECT_MSG(t, f.sk->sk_err == c.err, "state %d: err %d", c.state, f.sk->sk_err);
		KTEST_EXPECT_MSG(t, (tsock_tcp_mib(TCP_MIB_OUTRSTS) != rsts) == c.rst, "state %d: reset",
				 c.state);
		KTEST_EXPECT_EQ(t, f.tp->write_seq, expect_seq);
		KTEST_EXPECT_EQ(t, inet_sk(f.sk)->inet_dport, 0);
		KTEST_EXPECT_EQ(t, inet_sk(f.sk)->inet_rcv_saddr, 0U);
		KTEST_EXPECT_EQ(t, f.sk->sk_shutdown, 0U);
		KTEST_EXPECT_EQ(t, f.tp->snd_cwnd, 2U);
		KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 0x7fffffffU);
		f.sk->sk_err = 0;
		tsock_release(&f);
	}
}

// Repair mode tears down silently; a user-bound source address survives.
static void disconnect_repair_and_bound_address(struct ktest *t)
{
	struct tsock f;
	char data[4] = "xyz";

	if (!tsock_open(t, &f))
		return;
	tsock_connect(&f, TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, tsock_send(&f, data, 3, MSG_DONTWAIT), 3);
	tsock_queue_rcv(&f, data, 3);
	f.tp->repair = 1;
	f.sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	inet_sk(f.sk)->inet_rcv_saddr = htonl(0x7f000001);
	unsigned long rsts = tsock_tcp_mib(TCP_MIB_OUTRSTS);

	lock_sock(f.sk);
	tcp_disconnect(f.sk, 0);
	release_sock(f.sk);
	KTEST_EXPECT_EQ(t, f.sk->sk_err, ECONNABORTED);
	KTEST_EXPECT_EQ(t, tsock_tcp_mib(TCP_MIB_OUTRSTS), rsts);
	KTEST_EXPECT_EQ(t, inet_sk(f.sk)->inet_rcv_saddr, htonl(0x7f000001));
	KTEST_EXPECT(t, skb_queue_empty(&f.sk->sk_receive_queue));
	KTEST_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
	KTEST_EXPECT_EQ(t, f.sk->sk_wmem_queued, 0);
	KTEST_EXPECT(t, f.sk->sk_send_head == nullptr);
	f.tp->repair = 0;
	f.sk->sk_err = 0;
	tsock_release(&f);
}

// A linger time holds the closer until its FIN is answered or the time runs out; here no
// answer comes, so the close takes the whole time and leaves the FIN outstanding. Without
// lingering the same close does not wait.
static void close_lingers(struct ktest *t)
{
	static const struct {
		bool linger;
		unsigned long time;
	} cases[] = {
		{ true, 3 },
		{ true, 1 },
		{ false, 0 },
	};

	for (const auto &c : cases) {
		struct tsock f;
		struct close_outcome o;

		if (!tsock_open(t, &f))
			return;
		tsock_connect(&f, TCP_ESTABLISHED);
		struct sock *sk = f.sk;

		if (c.linger) {
			sock_set_flag(sk, SOCK_LINGER);
			sk->sk_lingertime = c.time;
		}
		unsigned long start = jiffies;

		tsock_close_observe(&f, &o);
		unsigned long took = jiffies - start;

		KTEST_EXPECT_MSG(t, o.state == TCP_FIN_WAIT1 && o.fin && !o.rst,
				 "linger %lu: state %d fin %d reset %d", c.time, o.state, o.fin, o.rst);
		if (c.linger)
			KTEST_EXPECT_MSG(t, took >= c.time, "linger %lu: close took %lu", c.time,
					 took);
		tsock_close_done(sk);
	}
}

KTEST_SUITE(tcp_close, KTEST_CASE(close_by_state), KTEST_CASE(close_resets),
	    KTEST_CASE(close_fin_wait2_lifetime), KTEST_CASE(close_lingers),
	    KTEST_CASE(shutdown_send_side),
	    KTEST_CASE(disconnect_resets_and_moves_on),
	    KTEST_CASE(disconnect_repair_and_bound_address));
