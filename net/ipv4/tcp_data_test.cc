// Placing received data: filling holes before out-of-order runs, the SACK blocks that mirror
// the out-of-order queue, duplicates reported as DSACK, old and out-of-window segments, the FIN
// in each state (also out of order, and with data queued beyond it), and the urgent pointer.
#include "tcp_estab_fixture.h"
#include <norvo/uio.h>

static void queue_seg(struct tcpin *f, u32 seq, u32 len, u8 flags = TCPHDR_ACK)
{
	struct sk_buff *skb = tcpin_seg(seq, TCPIN_SND_UNA, flags, len);

	if (skb)
		TCPIN_BH_VOID(tcp_data_queue(f->sk, skb));
}

static bool sack_is(const struct tcp_sock *tp, int i, u32 start, u32 end)
{
	return tp->selective_acks[i].start_seq == start && tp->selective_acks[i].end_seq == end;
}

static bool dsack_is(const struct tcp_sock *tp, u32 start, u32 end)
{
	return tp->rx_opt.dsack && tp->duplicate_sack[0].start_seq == start &&
	       tp->duplicate_sack[0].end_seq == end;
}

static void ofo_fill_and_merge(struct ktest *t)
{
	struct tcpin f;

	if (!tcpin_up(t, &f))
		return;
	unsigned long ofoq = tcpin_mib(NORVO_MIB_TCPOFOQUEUE);

	queue_seg(&f, 2000, 1000);
	queue_seg(&f, 3000, 1000);
	queue_seg(&f, 5000, 1000);
	KTEST_EXPECT_EQ(t, tcpin_mib(NORVO_MIB_TCPOFOQUEUE) - ofoq, 3UL);
	KTEST_EXPECT_EQ(t, f.tp->rcv_nxt, 1000u);
	KTEST_EXPECT(t, skb_queue_empty(&f.sk->sk_receive_queue));
	KTEST_EXPECT_EQ(t, f.tp->rx_opt.num_sacks, 2);
	KTEST_EXPECT(t, sack_is(f.tp, 0, 5000, 6000));
	KTEST_EXPECT(t, sack_is(f.tp, 1, 2000, 4000));
	KTEST_EXPECT_EQ(t, f.tp->pred_flags, 0u);

	// The first hole fills: the run behind it follows at once.
	inet_csk(f.sk)->icsk_ack.pingpong = 1;
	queue_seg(&f, 1000, 1000);
	KTEST_EXPECT_EQ(t, f.tp->rcv_nxt, 4000u);
	KTEST_EXPECT_EQ(t, f.tp->rx_opt.num_sacks, 1);
	KTEST_EXPECT(t, sack_is(f.tp, 0, 5000, 6000));
	KTEST_EXPECT_EQ(t, inet_csk(f.sk)->icsk_ack.pingpong, 1);

	// The last hole: everything is in order, the queue and the blocks are gone.
	queue_seg(&f, 4000, 1000);
	KTEST_EXPECT_EQ(t, f.tp->rcv_nxt, 6000u);
	KTEST_EXPECT(t, skb_queue_empty(&f.tp->out_of_order_queue));
	KTEST_EXPECT_EQ(t, f.tp->rx_opt.num_sacks, 0);
	KTEST_EXPECT_EQ(t, inet_csk(f.sk)->icsk_ack.pingpong, 0);
	KTEST_EXPECT_EQ(t, tcpin_check_queue_bytes(&f.sk->sk_receive_queue, 1000), 5000L);
	KTEST_EXPECT_EQ(t, f.tp->bytes_received, 5000ULL);
	KTEST_EXPECT(t, f.data_ready >= 2);
	// Prediction comes back once nothing is out of order.
	KTEST_EXPECT(t, f.tp->pred_flags != 0);
	tcpin_down(&f);
}

// Block 0 is always the newest range; a fifth disjoint range pushes out the oldest, and a range
// bridging two blocks merges them.
static void sack_blocks_newest_first(struct ktest *t)
{
	struct tcpin f;

	if (!tcpin_up(t, &f))
		return;
	for (u32 seq = 2000; seq <= 6000; seq += 1000)
		queue_seg(&f, seq, 100);
	KTEST_EXPECT_EQ(t, f.tp->rx_opt.num_sacks, 4);
	KTEST_EXPECT(t, sack_is(f.tp, 0, 6000, 6100));
	KTEST_EXPECT(t, sack_is(f.tp, 1, 5000, 5100));
	KTEST_EXPECT(t, sack_is(f.tp, 2, 4000, 4100));
	KTEST_EXPECT(t, sack_is(f.tp, 3, 3000, 3100));
	KTEST_EXPECT_EQ(t, skb_queue_len(&f.tp->out_of_order_queue), 5u);

	queue_seg(&f, 3100, 900);
	KTEST_EXPECT_EQ(t, f.tp->rx_opt.num_sacks, 3);
	KTEST_EXPECT(t, sack_is(f.tp, 0, 3000, 4100));
	KTEST_EXPECT(t, sack_is(f.tp, 1, 6000, 6100));
	KTEST_EXPECT(t, sack_is(f.tp, 2, 5000, 5100));

	// Without SACK no blocks are kept at all.
	struct tcpin g;
	tcpin_down(&f);
	if (!tcpin_up(t, &g))
		return;
	g.tp->rx_opt.sack_ok = 0;
	queue_seg(&g, 2000, 100);
	queue_seg(&g, 3000, 100);
	KTEST_EXPECT_EQ(t, g.tp->rx_opt.num_sacks, 0);
	KTEST_EXPECT_EQ(t, skb_queue_len(&g.tp->out_of_order_queue), 2u);
	tcpin_down(&g);
}

// Duplicates inside the out-of-order queue.
static void ofo_duplicates(struct ktest *t)
{
	struct tcpin f;

	if (!tcpin_up(t, &f))
		return;
	unsigned long merged = tcpin_mib(NORVO_MIB_TCPOFOMERGE);
	struct sk_buff_head *ofo = &f.tp->out_of_order_queue;

	queue_seg(&f, 2000, 500);
	queue_seg(&f, 2000, 500);
	KTEST_EXPECT_EQ(t, tcpin_mib(NORVO_MIB_TCPOFOMERGE) - merged, 1UL);
	KTEST_EXPECT(t, dsack_is(f.tp, 2000, 2500));
	KTEST_EXPECT_EQ(t, skb_queue_len(ofo), 1u);

	// One segment covering two queued ones replaces both; the DSACK is one block, so it
	// keeps the first range and grows only by ranges touching it.
	queue_seg(&f, 3000, 500);
	queue_seg(&f, 2000, 2000);
	KTEST_EXPECT_EQ(t, tcpin_mib(NORVO_MIB_TCPOFOMERGE) - merged, 3UL);
	KTEST_EXPECT(t, dsack_is(f.tp, 2000, 2500));
	KTEST_EXPECT_EQ(t, skb_queue_len(ofo), 1u);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb_peek(ofo))->seq, 2000u);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb_peek(ofo))->end_seq, 4000u);

	// Overlapping the tail of a queued one: the overlap is reported, both stay.
	queue_seg(&f, 3900, 600);
	KTEST_EXPECT(t, dsack_is(f.tp, 3900, 4000));
	KTEST_EXPECT_EQ(t, skb_queue_len(ofo), 2u);
	KTEST_EXPECT(t, sack_is(f.tp, 0, 2000, 4500));

	// Filling the hole delivers every byte once.
	queue_seg(&f, 1000, 1000);
	KTEST_EXPECT_EQ(t, f.tp->rcv_nxt, 4500u);
	KTEST_EXPECT_EQ(t, tcpin_check_queue_bytes(&f.sk->sk_receive_queue, 1000), 3500L);
	tcpin_down(&f);
}

// A segment that starts before rcv_nxt and ends beyond it: the old head is a duplicate, the
// rest is new data.
static void partial_old_segment(struct ktest *t)
{
	struct tcpin f;

	if (!tcpin_up(t, &f))
		return;
	unsigned long old = tcpin_mib(NORVO_MIB_TCPDSACKOLDSENT);

	queue_seg(&f, 500, 1000);
	KTEST_EXPECT(t, dsack_is(f.tp, 500, 1000));
	KTEST_EXPECT_EQ(t, tcpin_mib(NORVO_MIB_TCPDSACKOLDSENT) - old, 1UL);
	KTEST_EXPECT_EQ(t, f.tp->rcv_nxt, 1500u);
	KTEST_EXPECT_EQ(t, f.tp->bytes_received, 500ULL);
	KTEST_EXPECT_EQ(t, tcpin_check_queue_bytes(&f.sk->sk_receive_queue, 1000), 500L);
	tcpin_down(&f);
}

// Segments that place nothing.
static void nothing_placed(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 seq;
		u32 len;
		u32 rcv_wnd;
		bool ack_owed;
		bool dsack;
		bool lost_ack; // counted as a lost ACK of ours
	} cases[] = {
		{ "wholly old", 500, 500, TCPIN_RCV_WND, true, true, true },
		{ "at the right edge", 1000 + TCPIN_RCV_WND, 100, TCPIN_RCV_WND, true, false, false },
		{ "in order into a zero window", 1000, 100, 0, true, false, false },
		{ "partly old into a zero window", 900, 200, 0, true, true, false },
		{ "no data", 1000, 0, TCPIN_RCV_WND, false, false, false },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		f.tp->rcv_wnd = c.rcv_wnd;
		unsigned long lost = tcpin_mib(NORVO_MIB_DELAYEDACKLOST);

		queue_seg(&f, c.seq, c.len);
		KTEST_EXPECT_MSG(t, f.tp->rcv_nxt == 1000, "%s: rcv_nxt %u", c.what, f.tp->rcv_nxt);
		KTEST_EXPECT_MSG(t,
				 skb_queue_empty(&f.sk->sk_receive_queue) &&
					 skb_queue_empty(&f.tp->out_of_order_queue),
				 "%s: queued", c.what);
		KTEST_EXPECT_MSG(t, !!inet_csk_ack_scheduled(f.sk) == c.ack_owed, "%s: ACK owed",
				 c.what);
		KTEST_EXPECT_MSG(t, f.tp->rx_opt.dsack == c.dsack, "%s: DSACK", c.what);
		KTEST_EXPECT_MSG(t, (tcpin_mib(NORVO_MIB_DELAYEDACKLOST) - lost) == c.lost_ack,
				 "%s: lost ACK count", c.what);
		tcpin_down(&f);
	}
}

// An in-order FIN in each state that can receive one.
static void fin_by_state(struct ktest *t)
{
	static const struct {
		const char *what;
		int state;
		int expect;
		bool acked_at_once; // the ACK goes out with the state change instead of being owed
		long estab; // the change in the count of established connections
	} cases[] = {
		{ "established", TCP_ESTABLISHED, TCP_CLOSE_WAIT, false, -1 },
		{ "handshake ending", TCP_SYN_RECV, TCP_CLOSE_WAIT, false, 0 },
		{ "simultaneous close", TCP_FIN_WAIT1, TCP_CLOSING, true, 0 },
		{ "retransmitted FIN", TCP_CLOSE_WAIT, TCP_CLOSE_WAIT, false, 0 },
		{ "retransmitted FIN while closing", TCP_LAST_ACK, TCP_LAST_ACK, false, 0 },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		f.sk->sk_state = (unsigned char)c.state;
		const unsigned long estab =
			snmp_fold_field(sock_net(f.sk)->mib.tcp_statistics, TCP_MIB_CURRESTAB);
		queue_seg(&f, 1000, 100, TCPHDR_ACK | TCPHDR_FIN);
		KTEST_EXPECT_MSG(t, f.sk->sk_state == c.expect, "%s: state %d", c.what,
				 f.sk->sk_state);
		const long moved = (long)(snmp_fold_field(sock_net(f.sk)->mib.tcp_statistics,
							  TCP_MIB_CURRESTAB) -
					  estab);
		KTEST_EXPECT_MSG(t, moved == c.estab, "%s: established count moved %ld", c.what,
				 moved);
		KTEST_EXPECT_MSG(t, f.tp->rcv_nxt == 1101, "%s: rcv_nxt %u", c.what, f.tp->rcv_nxt);
		KTEST_EXPECT_MSG(t,
				 (f.sk->sk_shutdown & RCV_SHUTDOWN) && sock_flag(f.sk, SOCK_DONE),
				 "%s: receive side shut", c.what);
		KTEST_EXPECT_MSG(t, f.state_change == 1, "%s: state change told %d times", c.what,
				 f.state_change);
		if (c.acked_at_once)
			KTEST_EXPECT_MSG(t, f.sent == 1 && !inet_csk_ack_scheduled(f.sk),
					 "%s: %d sent, ACK still owed %d", c.what, f.sent,
					 inet_csk_ack_scheduled(f.sk));
		else
			KTEST_EXPECT_MSG(t, inet_csk_ack_scheduled(f.sk), "%s: ACK owed", c.what);
		if (c.expect == TCP_CLOSE_WAIT && c.state != TCP_CLOSE_WAIT)
			KTEST_EXPECT_MSG(t, inet_csk(f.sk)->icsk_ack.pingpong == 1, "%s: interactive",
					 c.what);
		tcpin_down(&f);
	}
}

static void fin_and_ofo_data(struct ktest *t)
{
	struct tcpin f;

	// Data the peer sent after its FIN is dropped.
	if (!tcpin_up(t, &f))
		return;
	queue_seg(&f, 3000, 100);
	KTEST_EXPECT_EQ(t, f.tp->rx_opt.num_sacks, 1);
	queue_seg(&f, 1000, 100, TCPHDR_ACK | TCPHDR_FIN);
	KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_CLOSE_WAIT);
	KTEST_EXPECT(t, skb_queue_empty(&f.tp->out_of_order_queue));
	KTEST_EXPECT_EQ(t, f.tp->rx_opt.num_sacks, 0);
	KTEST_EXPECT_EQ(t, f.tp->rcv_nxt, 1101u);
	tcpin_down(&f);

	// A FIN that arrived out of order acts when the hole before it fills.
	if (!tcpin_up(t, &f))
		return;
	queue_seg(&f, 1100, 100, TCPHDR_ACK | TCPHDR_FIN);
	KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_ESTABLISHED);
	queue_seg(&f, 1000, 100);
	KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_CLOSE_WAIT);
	KTEST_EXPECT_EQ(t, f.tp->rcv_nxt, 1201u);
	KTEST_EXPECT_EQ(t, tcpin_check_queue_bytes(&f.sk->sk_receive_queue, 1000), 200L);
	tcpin_down(&f);
}

// The urgent pointer: with the historical reading (the default) it points one past the urgent
// byte; with the standard's reading at it. Bytes of the segment at 1000 are 0xe8, 0xe9, ...
static void urgent_pointer(struct ktest *t)
{
	static const struct {
		const char *what;
		int stdurg;
		u16 urg_ptr;
		u32 rcv_nxt;
		u16 urg_data;
		u32 urg_seq;
	} cases[] = {
		{ "pointer 1", 0, 1, 1000, URGF_VALID | 0xe8, 1000 },
		{ "pointer 1, standard reading", 1, 1, 1000, URGF_VALID | 0xe9, 1001 },
		{ "pointer 0", 0, 0, 1000, URGF_VALID | 0xe8, 1000 },
		{ "pointer 0, standard reading", 1, 0, 1000, URGF_VALID | 0xe8, 1000 },
		{ "last byte", 0, 6, 1000, URGF_VALID | 0xed, 1005 },
		{ "beyond this segment", 0, 10, 1000, URGF_NOTYET, 1009 },
		{ "already received", 0, 2, 1500, 0, 0 },
	};
	int saved = sysctl_tcp_stdurg;

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			break;
		sysctl_tcp_stdurg = c.stdurg;
		f.tp->rcv_nxt = f.tp->copied_seq = c.rcv_nxt;
		tcp_fast_path_on(f.tp);
		struct sk_buff *skb = tcpin_seg(1000, TCPIN_SND_UNA, TCPHDR_ACK | TCPHDR_URG, 6, 20000,
					      { nullptr, 0 }, c.urg_ptr);

		if (skb) {
			TCPIN_BH_VOID(tcp_urg(f.sk, skb, tcp_hdr(skb)));
			kfree_skb(skb);
		}
		KTEST_EXPECT_MSG(t, f.tp->urg_data == c.urg_data, "%s: urg_data %x", c.what,
				 f.tp->urg_data);
		if (c.urg_data) {
			KTEST_EXPECT_MSG(t, f.tp->urg_seq == c.urg_seq, "%s: urg_seq %u", c.what,
					 f.tp->urg_seq);
			KTEST_EXPECT_MSG(t, f.tp->pred_flags == 0, "%s: prediction on", c.what);
		}
		tcpin_down(&f);
	}
	sysctl_tcp_stdurg = saved;
}

// ECN marks on received data: the first congestion mark is echoed until the peer answers with
// CWR.
static void ecn_marks(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 flags_before;
		u8 dsfield;
		u8 flags_after;
	} cases[] = {
		{ "congestion experienced", ECNF_OK, 3, ECNF_OK | ECNF_DEMAND_CWR | ECNF_SEEN },
		{ "ECT(0)", ECNF_OK, 2, ECNF_OK | ECNF_SEEN },
		{ "ECT(1)", ECNF_OK, 1, ECNF_OK | ECNF_SEEN },
		{ "not ECT", ECNF_OK, 0, ECNF_OK },
		{ "not ECT after marks", ECNF_OK | ECNF_SEEN, 0, ECNF_OK | ECNF_SEEN },
	};

	for (const auto &c : cases) {
		struct tcpin f;

		if (!tcpin_up(t, &f))
			return;
		f.tp->ecn_flags = c.flags_before;
		struct sk_buff *skb = tcpin_seg(2000, TCPIN_SND_UNA, TCPHDR_ACK, 10);

		if (skb) {
			TCP_SKB_CB(skb)->ip_dsfield = c.dsfield;
			__tcp_ecn_check_ce(f.tp, skb);
			kfree_skb(skb);
		}
		KTEST_EXPECT_MSG(t, f.tp->ecn_flags == c.flags_after, "%s: flags %x", c.what,
				 f.tp->ecn_flags);
		tcpin_down(&f);
	}

	// CWR from the peer ends the echo.
	struct tcpin f;
	if (!tcpin_up(t, &f))
		return;
	f.tp->ecn_flags = ECNF_OK | ECNF_DEMAND_CWR | ECNF_SEEN;
	queue_seg(&f, 1000, 10, TCPHDR_ACK | TCPHDR_CWR);
	KTEST_EXPECT_EQ(t, f.tp->ecn_flags, ECNF_OK | ECNF_SEEN);
	tcpin_down(&f);
}

// Repair mode puts data on the receive queue as if it had arrived in order.
static void repair_queue_data(struct ktest *t)
{
	struct tcpin f;
	u8 buf[100];
	struct kvec kv = { buf, sizeof(buf) };
	struct msghdr msg = {};

	if (!tcpin_up(t, &f))
		return;
	for (int i = 0; i < 100; i++)
		buf[i] = (u8)(1000 + i);
	iov_iter_kvec(&msg.msg_iter, WRITE | ITER_KVEC, &kv, 1, sizeof(buf));
	KTEST_EXPECT_EQ(t, tcp_send_rcvq(f.sk, &msg, 0), 0);
	KTEST_EXPECT_EQ(t, tcp_send_rcvq(f.sk, &msg, sizeof(buf)), (int)sizeof(buf));
	KTEST_EXPECT_EQ(t, f.tp->rcv_nxt, 1100u);
	KTEST_EXPECT_EQ(t, tcpin_check_queue_bytes(&f.sk->sk_receive_queue, 1000), 100L);
	struct sk_buff *skb = skb_peek(&f.sk->sk_receive_queue);
	if (skb)
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->ack_seq, TCPIN_SND_UNA - 1);
	tcpin_down(&f);
}

KTEST_SUITE(tcp_data, KTEST_CASE(ofo_fill_and_merge), KTEST_CASE(sack_blocks_newest_first),
	    KTEST_CASE(ofo_duplicates), KTEST_CASE(partial_old_segment),
	    KTEST_CASE(nothing_placed), KTEST_CASE(fin_by_state), KTEST_CASE(fin_and_ofo_data),
	    KTEST_CASE(urgent_pointer), KTEST_CASE(ecn_marks),
	    KTEST_CASE(repair_queue_data));
