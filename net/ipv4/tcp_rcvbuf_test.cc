// Receive memory and ACK timing: how far the window may grow per segment, the autotuning step's
// numbers, the delayed-ACK estimator, when an ACK goes out at once, and what a full receive
// buffer costs the queues (collapse first, then out-of-order data, then the new segment).
#include "tcp_state_fixture.h"
#include "tcp_rcvbuf_internal.h"
#include <net/snmp.h>

static int tsta_pressure;

static unsigned long rb_mib(int field)
{
	return snmp_fold_field(init_net.mib.net_statistics, field);
}

// Knobs the numbers below depend on, set for the case and put back after it.
namespace {
struct rb_knobs {
	int rmem2, moderate, adv_win_scale;

	rb_knobs()
		: rmem2(sysctl_tcp_rmem[2]), moderate(sysctl_tcp_moderate_rcvbuf),
		  adv_win_scale(sysctl_tcp_adv_win_scale)
	{
		sysctl_tcp_rmem[2] = 6 * 1024 * 1024;
		sysctl_tcp_moderate_rcvbuf = 1;
		sysctl_tcp_adv_win_scale = 1;
	}
	~rb_knobs()
	{
		sysctl_tcp_rmem[2] = rmem2;
		sysctl_tcp_moderate_rcvbuf = moderate;
		sysctl_tcp_adv_win_scale = adv_win_scale;
		tsta_pressure = 0;
		netkit_tcp_proto.memory_pressure = nullptr;
	}
};
}  // namespace

// A received segment with its header already pulled, as the data path hands it on; `alloc`
// sets how bloated it is (its truesize), the bytes are seq-dependent so that copies show.
static struct sk_buff *rb_data(u32 seq, unsigned int len, unsigned int alloc)
{
	struct sk_buff *skb = alloc_skb(alloc + 128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	skb_reset_transport_header(skb);
	struct tcphdr *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr));
	memset(th, 0, sizeof(*th));
	th->doff = 5;
	th->ack = 1;
	u8 *p = skb_put(skb, len);
	for (unsigned int i = 0; i < len; i++)
		p[i] = (u8)(seq + i);
	__skb_pull(skb, sizeof(struct tcphdr));
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + len;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
	return skb;
}

// rcv_ssthresh moves only as far as the segment's memory cost justifies, never past the clamp
// or the free space, and not at all under memory pressure.
static void grow_window(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 ssthresh, clamp;
		int rcvbuf;
		unsigned int len, alloc;
		bool pressure;
		u32 expect;
	} cases[] = {
		// win(truesize) <= len: two advertised MSS.
		{ "dense", 10000, 65535, 87380, 1460, 1460, false, 10000 + 2920 },
		// Bloated: halve truesize and the limit until it fits: 2 x rcv_mss (536), but at
		// least twice the segment.
		{ "bloated, small ssthresh", 10000, 1000000, 4 << 20, 500, 4000, false, 10000 + 1072 },
		{ "bloated, ssthresh too high", 500000, 1000000, 4 << 20, 500, 4000, false, 500000 },
		{ "at the clamp", 65535, 65535, 200000, 1460, 1460, false, 65535 },
		{ "capped by the clamp", 64000, 65535, 200000, 1460, 1460, false, 65535 },
		{ "beyond the free space", 50000, 65535, 87380, 1460, 1460, false, 50000 },
		{ "memory pressure", 10000, 65535, 87380, 1460, 1460, true, 10000 },
	};

	for (const auto &c : cases) {
		rb_knobs knobs;
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct tcp_sock *tp = tcp_sk(f.sk);
		tp->rcv_ssthresh = c.ssthresh;
		tp->window_clamp = c.clamp;
		f.sk->sk_rcvbuf = c.rcvbuf;
		tsta_pressure = c.pressure;
		netkit_tcp_proto.memory_pressure = &tsta_pressure;
		struct sk_buff *skb = rb_data(STM_IRS + 1, c.len, c.alloc);
		KTEST_ASSERT(t, skb != nullptr);
		inet_csk(f.sk)->icsk_ack.quick = 0;
		tcp_grow_window(f.sk, skb);
		KTEST_EXPECT_MSG(t, tp->rcv_ssthresh == c.expect, "%s: rcv_ssthresh %u, expected %u (truesize %u)",
				 c.what, tp->rcv_ssthresh, c.expect, skb->truesize);
		KTEST_EXPECT_MSG(t, (inet_csk(f.sk)->icsk_ack.quick != 0) == (c.expect != c.ssthresh),
				 "%s: quick %u", c.what, inet_csk(f.sk)->icsk_ack.quick);
		kfree_skb(skb);
		stm_down(&f);
	}
}

// Segments under 128 bytes never open the window; bigger ones do, up to the clamp, and a
// window at its clamp stays there.
static void small_segments_do_not_grow(struct ktest *t)
{
	static const struct {
		unsigned int len;
		u32 ssthresh, clamp;
		u32 expect; // 0: grows, staying within the clamp
	} cases[] = {
		{ 127, 4000, 65535, 4000 },
		{ 128, 4000, 65535, 0 },
		{ 1000, 4000, 65535, 0 },
		{ 1000, 4000, 4000, 4000 },
		{ 1000, 3999, 4000, 4000 },
		{ 1000, 5000, 4000, 5000 },
	};

	for (const auto &c : cases) {
		rb_knobs knobs;
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct tcp_sock *tp = tcp_sk(f.sk);
		tp->rcv_ssthresh = c.ssthresh;
		tp->window_clamp = c.clamp;
		struct sk_buff *skb = rb_data(tp->rcv_nxt, c.len, c.len);
		KTEST_ASSERT(t, skb != nullptr);
		tcp_event_data_recv(f.sk, skb);
		if (c.expect)
			KTEST_EXPECT_MSG(t, tp->rcv_ssthresh == c.expect,
					 "%u bytes, %u of %u: rcv_ssthresh %u", c.len, c.ssthresh,
					 c.clamp, tp->rcv_ssthresh);
		else
			KTEST_EXPECT_MSG(t, tp->rcv_ssthresh > c.ssthresh &&
						    tp->rcv_ssthresh <= c.clamp,
					 "%u bytes, %u of %u: rcv_ssthresh %u", c.len, c.ssthresh,
					 c.clamp, tp->rcv_ssthresh);
		KTEST_EXPECT(t, inet_csk_ack_scheduled(f.sk));
		kfree_skb(skb);
		stm_down(&f);
	}
}

// One autotuning step after a receive RTT: the window estimate is 2, 3 or 4 times what was
// copied (plus 16, 24 or 32 segments) by how fast the reader sped up; the buffer follows it in
// segments of 3044 bytes (1460 + 688, grown by 128 until half of it covers 1460), never
// beyond tcp_rmem[2] and never shrinking.
static void space_adjust(struct ktest *t)
{
	static const struct {
		const char *what;
		int copied;
		u32 rtt;
		int rcvbuf;
		int rmem2;
		bool locked;
		int expect_rcvbuf;
		u32 expect_clamp;
		int expect_space;
	} cases[] = {
		{ "1.5 times faster", 15000, 8, 87380, 6 << 20, false, 73 * 3044, 4 * 15000 + 32 * 1460, 15000 },
		{ "1.25 times faster", 13000, 8, 87380, 6 << 20, false, 50 * 3044, 74040, 13000 },
		{ "a little faster", 12000, 8, 87380, 6 << 20, false, 32 * 3044, 47360, 12000 },
		{ "not faster", 9000, 8, 87380, 6 << 20, false, 87380, 65535, 10000 },
		{ "buffer locked", 15000, 8, 87380, 6 << 20, true, 87380, 65535, 15000 },
		{ "bounded by tcp_rmem", 15000, 8, 87380, 100000, false, 100000, 4 * 15000 + 32 * 1460, 15000 },
		{ "never shrinks", 15000, 8, 500000, 6 << 20, false, 500000, 65535, 15000 },
		{ "no receive RTT yet", 15000, 0, 87380, 6 << 20, false, 87380, 65535, 10000 },
	};

	for (const auto &c : cases) {
		rb_knobs knobs;
		struct stm_fx f;

		sysctl_tcp_rmem[2] = c.rmem2;
		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct tcp_sock *tp = tcp_sk(f.sk);
		f.sk->sk_rcvbuf = c.rcvbuf;
		if (c.locked)
			f.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		tp->rcv_rtt_est.rtt = c.rtt;
		tp->rcvq_space.space = 10000;
		tp->rcvq_space.seq = tp->copied_seq;
		tp->rcvq_space.time = (u32)jiffies - 10;
		tp->copied_seq += (u32)c.copied;
		tcp_rcv_space_adjust(f.sk);
		KTEST_EXPECT_MSG(t, f.sk->sk_rcvbuf == c.expect_rcvbuf && tp->window_clamp == c.expect_clamp,
				 "%s: rcvbuf %d clamp %u, expected %d %u", c.what, f.sk->sk_rcvbuf,
				 tp->window_clamp, c.expect_rcvbuf, c.expect_clamp);
		KTEST_EXPECT_MSG(t, tp->rcvq_space.space == c.expect_space, "%s: space %d", c.what,
				 tp->rcvq_space.space);
		// A measurement restarts from here unless there was nothing to measure with.
		KTEST_EXPECT_MSG(t, (tp->rcvq_space.seq == tp->copied_seq) == (c.rtt != 0),
				 "%s: measurement restart", c.what);
		stm_down(&f);
	}
}

// One autotuning step after a receive RTT in which 15000 bytes were read against 10000 in the
// one before: a sender 1.5 times faster.
static void rb_faster_sender(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->rcv_rtt_est.rtt = 8;
	tp->rcvq_space.space = 10000;
	tp->rcvq_space.seq = tp->copied_seq;
	tp->rcvq_space.time = (u32)jiffies - 10;
	tp->copied_seq += 15000;
	tcp_rcv_space_adjust(sk);
}

// The same step with other segment sizes and window scales: the per-segment memory is the least
// advmss + 688 + 128 n whose window share covers advmss (a loopback MSS needs some 500 steps).
// A scale that leaves no memory able to cover the segment gives tcp_rmem[2] instead of looping.
static void space_adjust_segment_memory(struct ktest *t)
{
	static const struct {
		int advmss, scale;
		int expect_rcvbuf;
	} cases[] = {
		{ 1460, 1, 73 * 3044 },	     // half of 3044 covers 1460, half of 2916 not
		{ 1460, 2, 73 * 2148 },	     // three quarters of the bare 2148 already do
		{ 1460, 3, 73 * 2148 },
		{ 1460, -1, 73 * 3044 },    // 3044 >> 1 = 1522, 2916 >> 1 = 1458
		{ 1460, -2, 73 * 5860 },    // 5860 >> 2 = 1465, 5732 >> 2 = 1433
		{ 65483, 1, 32 * 131067 },  // 507 steps: 131067 - 65533 = 65534, 506 give 65470
		{ 1460, -31, 6 << 20 },
	};

	for (const auto &c : cases) {
		rb_knobs knobs;
		struct stm_fx f;

		sysctl_tcp_adv_win_scale = c.scale;
		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct tcp_sock *tp = tcp_sk(f.sk);
		tp->advmss = (u16)c.advmss;
		f.sk->sk_rcvbuf = 87380;
		rb_faster_sender(f.sk);
		KTEST_EXPECT_MSG(t, f.sk->sk_rcvbuf == c.expect_rcvbuf,
				 "advmss %d scale %d: rcvbuf %d, expected %d", c.advmss, c.scale,
				 f.sk->sk_rcvbuf, c.expect_rcvbuf);
		stm_down(&f);
	}
}

// The delayed-ACK time-out follows the gaps between data segments.
static void ato_estimator(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 ato;
		u32 gap;
		u32 expect;
		bool quick_raised;
	} cases[] = {
		{ "first data", 0, 0, 10, true },
		{ "back to back", 40, 0, 25, false },
		{ "back to back at the floor", 10, 0, 10, false },
		{ "gap below ato", 40, 20, 40, false },
		{ "gap below ato, bounded by the RTO", 200, 190, 250, false },
		{ "sender paused beyond the RTO", 40, 300, 40, true },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct inet_connection_sock *icsk = inet_csk(f.sk);
		icsk->icsk_rto = 250;
		icsk->icsk_ack.ato = c.ato;
		icsk->icsk_ack.quick = 0;
		icsk->icsk_ack.lrcvtime = (u32)jiffies - c.gap;
		struct sk_buff *skb = rb_data(tcp_sk(f.sk)->rcv_nxt, 100, 100);
		KTEST_ASSERT(t, skb != nullptr);
		tcp_event_data_recv(f.sk, skb);
		// A tick may pass between setting the last arrival and the call.
		KTEST_EXPECT_MSG(t, icsk->icsk_ack.ato >= c.expect && icsk->icsk_ack.ato <= c.expect + 1,
				 "%s: ato %u, expected %u", c.what,
				 icsk->icsk_ack.ato, c.expect);
		KTEST_EXPECT_MSG(t, (icsk->icsk_ack.quick != 0) == c.quick_raised, "%s: quick %u",
				 c.what, icsk->icsk_ack.quick);
		KTEST_EXPECT(t, icsk->icsk_ack.lrcvtime - (u32)jiffies <= 1 ||
					(u32)jiffies - icsk->icsk_ack.lrcvtime <= 1);
		kfree_skb(skb);
		stm_down(&f);
	}
}

// Quick ACKs granted: half the window in receive segments, at least 2, at most 16, and never
// lowered by a later grant.
static void quickack_count(struct ktest *t)
{
	static const struct {
		u32 rcv_wnd;
		u16 rcv_mss;
		u8 before;
		u8 expect;
	} cases[] = {
		{ 1000, 1460, 0, 2 }, { 14600, 1460, 0, 5 }, { 65535, 536, 0, 16 },
		{ 14600, 1460, 9, 9 }, { 14600, 1460, 3, 5 },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct inet_connection_sock *icsk = inet_csk(f.sk);
		tcp_sk(f.sk)->rcv_wnd = c.rcv_wnd;
		icsk->icsk_ack.rcv_mss = c.rcv_mss;
		icsk->icsk_ack.quick = c.before;
		icsk->icsk_ack.pingpong = 1;
		tcp_enter_quickack_mode(f.sk);
		KTEST_EXPECT_MSG(t, icsk->icsk_ack.quick == c.expect, "wnd %u mss %u: quick %u, expected %u",
				 c.rcv_wnd, c.rcv_mss, icsk->icsk_ack.quick, c.expect);
		KTEST_EXPECT(t, icsk->icsk_ack.pingpong == 0 && icsk->icsk_ack.ato == TCP_ATO_MIN);
		KTEST_EXPECT(t, tcp_in_quickack_mode(f.sk));
		stm_down(&f);
	}
}

// The receive-MSS guess: least of advmss, mss_cache, half the window and 536, at least 88.
static void rcv_mss_guess(struct ktest *t)
{
	static const struct {
		u16 advmss;
		u32 mss_cache, rcv_wnd;
		u16 expect;
	} cases[] = {
		{ 1460, 1460, 65535, 536 }, { 400, 1460, 65535, 400 }, { 1460, 300, 65535, 300 },
		{ 1460, 1460, 600, 300 },  { 1460, 1460, 100, 88 },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tcp_sk(f.sk)->advmss = c.advmss;
		tcp_sk(f.sk)->mss_cache = c.mss_cache;
		tcp_sk(f.sk)->rcv_wnd = c.rcv_wnd;
		tcp_initialize_rcv_mss(f.sk);
		KTEST_EXPECT_EQ(t, (int)inet_csk(f.sk)->icsk_ack.rcv_mss, (int)c.expect);
		stm_down(&f);
	}
}

// What each data segment tells of the peer's MSS and pushes: a segment of at least rcv_mss
// raises it; a full-looking one (a header's worth beyond the floor and not pushed, or past the
// default MSS) sets it when its length repeats; any other small one marks a push, a second in
// a row also the second mark. Bits already pending stay.
static void rcv_mss_measure(struct ktest *t)
{
	enum : u8 { S = ICSK_ACK_SCHED, T = ICSK_ACK_TIMER, P = ICSK_ACK_PUSHED,
		    P2 = ICSK_ACK_PUSHED2 };
	static const struct {
		const char *what;
		unsigned int len;
		bool psh;
		u16 rcv_mss, lss;
		u8 pending;
		u16 expect_mss, expect_lss;
		u8 expect_pending;
	} cases[] = {
		{ "full segment", 1460, true, 536, 300, 0, 1460, 0, S },
		{ "small push", 100, true, 536, 300, 0, 536, 0, S | P },
		{ "second push", 100, true, 536, 0, P, 536, 0, S | P | P2 },
		{ "push with the timer armed", 1, true, 536, 0, T | P, 536, 0, S | T | P | P2 },
		{ "repeated full-looking length", 300, false, 536, 300, 0, 300, 300, S },
		{ "new full-looking length", 300, false, 536, 200, T, 536, 300, S | T | P },
		{ "below the floor, unpushed", 60, false, 536, 60, 0, 536, 0, S | P },
		{ "pushed past the default", 1000, true, 1460, 1000, 0, 1000, 1000, S },
		{ "pushed past the default, new", 1000, true, 1460, 900, P, 1460, 1000,
		  S | P | P2 },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct inet_connection_sock *icsk = inet_csk(f.sk);
		tcp_sk(f.sk)->tcp_header_len = sizeof(struct tcphdr);
		icsk->icsk_ack.rcv_mss = c.rcv_mss;
		icsk->icsk_ack.last_seg_size = c.lss;
		icsk->icsk_ack.pending = c.pending;
		struct sk_buff *skb = rb_data(tcp_sk(f.sk)->rcv_nxt, c.len, c.len);
		KTEST_ASSERT(t, skb != nullptr);
		tcp_hdr(skb)->psh = c.psh;
		tcp_event_data_recv(f.sk, skb);
		KTEST_EXPECT_MSG(t, icsk->icsk_ack.rcv_mss == c.expect_mss &&
					    icsk->icsk_ack.last_seg_size == c.expect_lss &&
					    icsk->icsk_ack.pending == c.expect_pending,
				 "%s: rcv_mss %u last %u pending %#x, expected %u %u %#x", c.what,
				 icsk->icsk_ack.rcv_mss, icsk->icsk_ack.last_seg_size,
				 icsk->icsk_ack.pending, c.expect_mss, c.expect_lss,
				 c.expect_pending);
		kfree_skb(skb);
		stm_down(&f);
	}
}

// The receive RTT, in eighths of a jiffy. A segment of at least a full MSS that echoes a
// timestamp is a sample, smoothed an eighth of the error at a time (the first one taken whole,
// an age of 0 counted as 1); a sample per window of data can only overestimate, so it
// replaces the estimate only when lower.
static void rcv_rtt_samples(struct ktest *t)
{
	static const struct {
		const char *what;
		bool per_window;
		u32 rtt; // the estimate before
		u32 age; // jiffies since the echoed timestamp, or the per-window sample
		bool echoed;
		unsigned int len;
		u32 expect;
	} cases[] = {
		{ "first sample", false, 0, 5, true, 1000, 40 },
		{ "smoothed down", false, 80, 2, true, 1000, 72 },
		{ "smoothed up", false, 8, 20, true, 1000, 27 },
		{ "age 0 counts as 1", false, 0, 0, true, 1000, 8 },
		{ "longer than the MSS", false, 80, 2, true, 1500, 72 },
		{ "shorter than the MSS", false, 80, 2, true, 999, 80 },
		{ "no timestamp echoed", false, 80, 2, false, 1000, 80 },
		{ "window: lower replaces", true, 80, 5, false, 0, 40 },
		{ "window: higher kept out", true, 80, 20, false, 0, 80 },
		{ "window: first sample", true, 0, 3, false, 0, 24 },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct tcp_sock *tp = tcp_sk(f.sk);
		inet_csk(f.sk)->icsk_ack.rcv_mss = 1000;
		if (c.per_window) {
			tp->rcv_rtt_est.rtt = c.rtt;
			tcp_rcv_rtt_update(tp, c.age, 1);
		} else {
			struct sk_buff *skb = rb_data(STM_IRS + 1, c.len, c.len);
			unsigned long flags;
			u32 now;

			KTEST_ASSERT(t, skb != nullptr);
			// The age is taken from jiffies: measure again if a tick fell in between.
			do {
				local_irq_save(flags);
				now = (u32)jiffies;
				tp->rcv_rtt_est.rtt = c.rtt;
				tp->rx_opt.rcv_tsecr = c.echoed ? now - c.age : 0;
				tcp_rcv_rtt_measure_ts(f.sk, skb);
				local_irq_restore(flags);
			} while (now != (u32)jiffies);
			kfree_skb(skb);
		}
		KTEST_EXPECT_MSG(t, tp->rcv_rtt_est.rtt == c.expect, "%s: rtt %u, expected %u",
				 c.what, tp->rcv_rtt_est.rtt, c.expect);
		stm_down(&f);
	}
}

// ACK now: more than one full segment unacknowledged (and the window would not shrink), or
// quick-ACK mode, or out-of-order data; otherwise the delayed ACK is armed.
static void ack_now_or_later(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 unacked;
		u8 quick;
		u8 pingpong;
		bool ofo;
		int ofo_possible;
		bool now;
	} cases[] = {
		{ "one segment", 536, 0, 0, false, 1, false },
		{ "two segments", 1072, 0, 0, false, 1, true },
		{ "quick-ACK mode", 0, 3, 0, false, 1, true },
		{ "quick count but interactive", 0, 3, 1, false, 1, false },
		{ "out-of-order data", 0, 0, 0, true, 1, true },
		{ "out-of-order data, not asked", 0, 0, 0, true, 0, false },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct tcp_sock *tp = tcp_sk(f.sk);
		struct inet_connection_sock *icsk = inet_csk(f.sk);
		tp->rcv_wnd = 20000;
		tp->rcv_nxt = tp->rcv_wup + c.unacked;
		icsk->icsk_ack.quick = c.quick;
		icsk->icsk_ack.pingpong = c.pingpong;
		icsk->icsk_ack.ato = TCP_ATO_MIN;
		inet_csk_schedule_ack(f.sk);
		struct sk_buff *ofo = nullptr;
		if (c.ofo) {
			ofo = rb_data(tp->rcv_nxt + 1000, 100, 100);
			KTEST_ASSERT(t, ofo != nullptr);
			__skb_queue_tail(&tp->out_of_order_queue, ofo);
		}
		__tcp_ack_snd_check(f.sk, c.ofo_possible);
		KTEST_EXPECT_MSG(t, (f.xmits == 1) == c.now && (f.xmits == 0) == !c.now,
				 "%s: %d ACKs sent", c.what, f.xmits);
		KTEST_EXPECT_MSG(t, c.now || timer_pending(&icsk->icsk_delack_timer),
				 "%s: delayed ACK not armed", c.what);
		stm_down(&f);
	}
}

// Builds a queue of segments from `first`, each `len` bytes in an `alloc`-byte buffer, with the
// gaps given (a segment starts `gap` bytes after the previous end), charged to the sock.
static bool rb_fill(struct stm_fx *f, struct sk_buff_head *list, u32 first, int n,
		    unsigned int len, unsigned int alloc, const u32 *gaps)
{
	u32 seq = first;

	for (int i = 0; i < n; i++) {
		seq += gaps ? gaps[i] : 0;
		struct sk_buff *skb = rb_data(seq, len, alloc);

		if (!skb)
			return false;
		skb_set_owner_r(skb, f->sk);
		__skb_queue_tail(list, skb);
		seq += len;
	}
	return true;
}

// Each byte of a queue still holds the value rb_data gave it for its sequence number.
static bool rb_bytes_intact(const struct sk_buff_head *list)
{
	const struct sk_buff *skb;

	skb_queue_walk(list, skb) {
		u32 seq = TCP_SKB_CB(skb)->seq;

		if (TCP_SKB_CB(skb)->end_seq - seq != skb->len)
			return false;
		for (unsigned int i = 0; i < skb->len; i++) {
			u8 b;

			if (skb_copy_bits(skb, (int)i, &b, 1) || b != (u8)(seq + i))
				return false;
		}
	}
	return true;
}

// A reader that does not read: bloated in-order segments are collapsed into dense buffers,
// the stream's bytes unchanged, and the new segment fits.
static void prune_collapses_receive_queue(struct ktest *t)
{
	rb_knobs knobs;
	struct stm_fx f;

	KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
	struct tcp_sock *tp = tcp_sk(f.sk);
	KTEST_ASSERT(t, rb_fill(&f, &f.sk->sk_receive_queue, tp->copied_seq, 10, 100, 2000, nullptr));
	tp->rcv_nxt = tp->copied_seq + 1000;
	// A buffer the user fixed: the squeeze may not simply grow it.
	f.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	f.sk->sk_rcvbuf = 8000;
	int before_mem = atomic_read(&f.sk->sk_rmem_alloc);
	KTEST_EXPECT(t, before_mem > 8000);
	unsigned long called = rb_mib(NORVO_MIB_PRUNECALLED);
	unsigned long collapsed = rb_mib(NORVO_MIB_TCPRCVCOLLAPSED);

	struct sk_buff *skb = rb_data(tp->rcv_nxt, 100, 100);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, tcp_try_rmem_schedule(f.sk, skb, skb->truesize), 0);
	KTEST_EXPECT(t, atomic_read(&f.sk->sk_rmem_alloc) <= f.sk->sk_rcvbuf);
	KTEST_EXPECT_EQ(t, (int)skb_queue_len(&f.sk->sk_receive_queue), 1);
	struct sk_buff *head = skb_peek(&f.sk->sk_receive_queue);
	KTEST_EXPECT(t, TCP_SKB_CB(head)->seq == tp->copied_seq && TCP_SKB_CB(head)->end_seq == tp->rcv_nxt);
	KTEST_EXPECT(t, rb_bytes_intact(&f.sk->sk_receive_queue));
	KTEST_EXPECT_EQ(t, rb_mib(NORVO_MIB_PRUNECALLED) - called, 1ul);
	KTEST_EXPECT_EQ(t, rb_mib(NORVO_MIB_TCPRCVCOLLAPSED) - collapsed, 10ul);
	kfree_skb(skb);
	stm_down(&f);
}

// Out-of-order runs are collapsed each on its own: a gap in sequence space survives.
static void prune_keeps_ofo_gaps(struct ktest *t)
{
	rb_knobs knobs;
	struct stm_fx f;
	static const u32 gaps[] = { 1000, 0, 0, 500, 0 };

	KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
	struct tcp_sock *tp = tcp_sk(f.sk);
	KTEST_ASSERT(t, rb_fill(&f, &tp->out_of_order_queue, tp->rcv_nxt, 5, 100, 2000, gaps));
	f.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	f.sk->sk_rcvbuf = 8000;
	struct sk_buff *skb = rb_data(tp->rcv_nxt, 100, 100);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, tcp_try_rmem_schedule(f.sk, skb, skb->truesize), 0);
	KTEST_EXPECT_EQ(t, (int)skb_queue_len(&tp->out_of_order_queue), 2);
	struct sk_buff *a = skb_peek(&tp->out_of_order_queue);
	struct sk_buff *b = skb_peek_tail(&tp->out_of_order_queue);
	u32 base = tp->rcv_nxt + 1000;
	KTEST_EXPECT(t, TCP_SKB_CB(a)->seq == base && TCP_SKB_CB(a)->end_seq == base + 300);
	KTEST_EXPECT(t, TCP_SKB_CB(b)->seq == base + 800 && TCP_SKB_CB(b)->end_seq == base + 1000);
	KTEST_EXPECT(t, rb_bytes_intact(&tp->out_of_order_queue));
	kfree_skb(skb);
	stm_down(&f);
}

// When collapsing is not enough, out-of-order data and every SACK block go; when even that is
// not enough (or there was none), the new segment is refused.
static void prune_drops_in_order(struct ktest *t)
{
	static const struct {
		const char *what;
		int ofo_segs;
		int rcv_segs;
		int expect;
		bool ofo_pruned;
	} cases[] = {
		{ "out-of-order data goes", 6, 2, 0, true },
		{ "in-order data is kept, the segment refused", 0, 6, -1, false },
		{ "both", 3, 6, -1, true },
	};

	for (const auto &c : cases) {
		rb_knobs knobs;
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct tcp_sock *tp = tcp_sk(f.sk);
		// Dense segments: collapsing them gains nothing.
		KTEST_ASSERT(t, rb_fill(&f, &f.sk->sk_receive_queue, tp->copied_seq, c.rcv_segs, 1460, 1460, nullptr));
		tp->rcv_nxt = tp->copied_seq + 1460 * c.rcv_segs;
		static const u32 gaps[] = { 3000, 0, 0, 0, 0, 0 };
		KTEST_ASSERT(t, rb_fill(&f, &tp->out_of_order_queue, tp->rcv_nxt, c.ofo_segs, 1460, 1460, gaps));
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		tp->rx_opt.num_sacks = 1;
		tp->rx_opt.dsack = 1;
		tp->pred_flags = htonl(0x50100000);
		f.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		f.sk->sk_rcvbuf = 6000;
		unsigned long ofo = rb_mib(NORVO_MIB_OFOPRUNED);
		unsigned long pruned = rb_mib(NORVO_MIB_RCVPRUNED);
		struct sk_buff *skb = rb_data(tp->rcv_nxt, 1460, 1460);
		KTEST_ASSERT(t, skb != nullptr);
		int ret = tcp_try_rmem_schedule(f.sk, skb, skb->truesize);
		KTEST_EXPECT_MSG(t, ret == c.expect, "%s: %d", c.what, ret);
		KTEST_EXPECT_MSG(t, (rb_mib(NORVO_MIB_OFOPRUNED) - ofo == 1) == c.ofo_pruned &&
					    skb_queue_empty(&tp->out_of_order_queue),
				 "%s: out-of-order queue %u", c.what, skb_queue_len(&tp->out_of_order_queue));
		if (c.ofo_pruned)
			KTEST_EXPECT_MSG(t, tp->rx_opt.num_sacks == 0 && tp->rx_opt.dsack == 0,
					 "%s: SACK blocks still advertised", c.what);
		KTEST_EXPECT_EQ(t, (int)skb_queue_len(&f.sk->sk_receive_queue), c.rcv_segs);
		KTEST_EXPECT_MSG(t, (rb_mib(NORVO_MIB_RCVPRUNED) - pruned == 1) == (c.expect < 0) &&
					    (tp->pred_flags == 0) == (c.expect < 0),
				 "%s: refusal not recorded", c.what);
		kfree_skb(skb);
		stm_down(&f);
	}
}

// Sizing at establishment: the buffer covers 4 x two initial windows of segments, the clamp
// keeps 1/2^app_win of the full window (and one segment) for the application.
static void init_buffer_space(struct ktest *t)
{
	rb_knobs knobs;
	struct stm_fx f;

	KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
	struct tcp_sock *tp = tcp_sk(f.sk);
	f.sk->sk_rcvbuf = 4096;
	tp->window_clamp = 1 << 30;
	tp->rcv_ssthresh = 1 << 30;
	tcp_init_buffer_space(f.sk);
	int need = 2 * (1460 + 688) * (int)tcp_default_init_rwnd(1460) * 4;
	KTEST_EXPECT_EQ(t, f.sk->sk_rcvbuf, need);
	int full = need / 2;
	KTEST_EXPECT_EQ(t, tp->window_clamp, (u32)(full - 1460));
	KTEST_EXPECT_EQ(t, tp->rcv_ssthresh, tp->window_clamp);
	KTEST_EXPECT_EQ(t, tp->rcvq_space.space, (int)tp->rcv_wnd);
	KTEST_EXPECT_EQ(t, tp->rcvq_space.seq, tp->copied_seq);

	// A buffer the user set is left alone, and the clamp follows it.
	f.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	f.sk->sk_rcvbuf = 20000;
	tp->window_clamp = 1 << 30;
	tcp_init_buffer_space(f.sk);
	KTEST_EXPECT_EQ(t, f.sk->sk_rcvbuf, 20000);
	KTEST_EXPECT_EQ(t, tp->window_clamp, 10000u - 1460u);
	stm_down(&f);
}

// The clamp under the knobs that shape it: the window's share of the buffer (adv_win_scale, a
// negative one a plain shift), the application's reserve (app_win: none at 0) and the floor of
// four segments on the reserve; a clamp already under the full window keeps only the one-segment
// rule. The buffer is the user's, so that only the clamp moves.
static void init_buffer_space_knobs(struct ktest *t)
{
	static const struct {
		const char *what;
		int adv_win_scale, app_win, rcvbuf;
		u32 clamp, ssthresh, expect_clamp, expect_ssthresh;
	} cases[] = {
		{ "negative scale: a quarter, under four segments", -2, 31, 20000, 1u << 30, 1u << 30,
		  3540, 3540 },
		{ "scale 0: the whole buffer", 0, 31, 8000, 1u << 30, 1u << 30, 6540, 6540 },
		{ "reserve of a quarter, no segment kept back", 2, 2, 40000, 1u << 30, 1u << 30, 22500,
		  22500 },
		{ "no reserve", 1, 0, 20000, 1u << 30, 1u << 30, 10000, 10000 },
		{ "reserve raised to four segments", 1, 1, 14000, 1u << 30, 1u << 30, 5540, 5540 },
		{ "clamp under the window, one segment short", 1, 31, 20000, 9000, 1u << 30, 8540, 8540 },
		{ "clamp well under the window", 1, 31, 20000, 5000, 3000, 5000, 3000 },
	};
	const int app_win = sysctl_tcp_app_win;

	for (const auto &c : cases) {
		rb_knobs knobs;
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct tcp_sock *tp = tcp_sk(f.sk);
		sysctl_tcp_adv_win_scale = c.adv_win_scale;
		sysctl_tcp_app_win = c.app_win;
		f.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		f.sk->sk_rcvbuf = c.rcvbuf;
		tp->window_clamp = c.clamp;
		tp->rcv_ssthresh = c.ssthresh;
		tcp_init_buffer_space(f.sk);
		sysctl_tcp_app_win = app_win;
		KTEST_EXPECT_MSG(t, tp->advmss == 1460 && tp->window_clamp == c.expect_clamp &&
					    tp->rcv_ssthresh == c.expect_ssthresh && f.sk->sk_rcvbuf == c.rcvbuf,
				 "%s: advmss %u, clamp %u, ssthresh %u, rcvbuf %d", c.what, tp->advmss,
				 tp->window_clamp, tp->rcv_ssthresh, f.sk->sk_rcvbuf);
		stm_down(&f);
	}
}

// A route whose card holds a few frames bounds the window: a sender may put all of it in
// flight, and what the card has no room for is lost. The bound holds when the connection is
// set up and when autotuning raises the buffer; a card without such a limit, or one that holds
// more than the window would be anyway, changes nothing.
static void window_bounded_by_card(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int frames;
		u32 expect_init, expect_grown;
	} cases[] = {
		{ "no limit", 0, 87380 / 2 - 1460, 4 * 15000 + 32 * 1460 },
		{ "13 frames", 13, 13 * 1460, 13 * 1460 },
		{ "one frame: two segments still", 1, 2 * 1460, 2 * 1460 },
		{ "more than the window", 1000, 87380 / 2 - 1460, 4 * 15000 + 32 * 1460 },
	};
	struct net_device *dev = (struct net_device *)kzalloc(sizeof(*dev), GFP_KERNEL);

	KTEST_ASSERT(t, dev != nullptr);
	for (const auto &c : cases) {
		rb_knobs knobs;
		struct stm_fx f;
		struct dst_entry dst;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct tcp_sock *tp = tcp_sk(f.sk);
		struct dst_entry *was = f.sk->sk_dst_cache;

		memset(&dst, 0, sizeof(dst));
		dev->rx_ring_frames = c.frames;
		dst.dev = dev;
		f.sk->sk_dst_cache = &dst;
		f.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		tp->window_clamp = 1 << 30;
		tcp_init_buffer_space(f.sk);
		KTEST_EXPECT_MSG(t, tp->window_clamp == c.expect_init && tp->rcv_ssthresh <= c.expect_init,
				 "%s: set up with clamp %u, ssthresh %u, expected %u", c.what,
				 tp->window_clamp, tp->rcv_ssthresh, c.expect_init);

		// Autotuning, a sender 1.5 times faster than in the RTT before (as in space_adjust).
		f.sk->sk_userlocks &= ~SOCK_RCVBUF_LOCK;
		rb_faster_sender(f.sk);
		KTEST_EXPECT_MSG(t, f.sk->sk_rcvbuf == 73 * 3044 && tp->window_clamp == c.expect_grown,
				 "%s: grown to rcvbuf %d, clamp %u, expected %u", c.what,
				 f.sk->sk_rcvbuf, tp->window_clamp, c.expect_grown);
		f.sk->sk_dst_cache = was;
		stm_down(&f);
	}
	kfree(dev);
}

KTEST_SUITE(tcp_rcvbuf, KTEST_CASE(grow_window), KTEST_CASE(small_segments_do_not_grow),
	    KTEST_CASE(space_adjust), KTEST_CASE(space_adjust_segment_memory),
	    KTEST_CASE(ato_estimator), KTEST_CASE(quickack_count),
	    KTEST_CASE(rcv_mss_guess), KTEST_CASE(rcv_mss_measure), KTEST_CASE(rcv_rtt_samples),
	    KTEST_CASE(ack_now_or_later),
	    KTEST_CASE(prune_collapses_receive_queue), KTEST_CASE(prune_keeps_ofo_gaps),
	    KTEST_CASE(prune_drops_in_order), KTEST_CASE(init_buffer_space),
	    KTEST_CASE(init_buffer_space_knobs), KTEST_CASE(window_bounded_by_card));
