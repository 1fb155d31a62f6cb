// TCP timers on a fixture sock: when retransmissions give up (per state, knob, option and
// soft error), how the RTO and the probe interval back off, the keepalive probing and its end,
// and the delayed ACK when the timer fires, is deferred by the socket lock, or is re-armed.
// Elapsed time is made by back-dating the stamps the timers measure from, never waited out.
#include "tcp_bare_fixture.h"

static void fire_write_timer(struct tbare_tcp *f)
{
	f->icsk->icsk_timeout = jiffies - 1;
	tbare_in_softirq(f->sk, tcp_write_timer_handler);
}

// A connection with one unanswered segment whose first transmission was `elapsed` ago.
static bool retrans_setup(struct ktest *t, struct tbare_tcp *f, int state, u32 elapsed)
{
	if (!tbare_tcp_up(t, f, state))
		return false;
	if (!tbare_queue_data(f, state == TCP_ESTABLISHED ? 100 : 0, true)) {
		tbare_tcp_down(f);
		KTEST_EXPECT(t, false);
		return false;
	}
	f->icsk->icsk_retransmits = 1;
	f->icsk->icsk_backoff = 1;
	f->tp->retrans_stamp = tcp_time_stamp - elapsed;
	f->icsk->icsk_pending = ICSK_TIME_RETRANS;
	return true;
}

static void retransmission_gives_up_at_its_limit(struct ktest *t)
{
	static const struct {
		const char *name;
		int state;
		int syn_retries; // option, 0 = knob
		int retries2; // knob value for the case
		u32 user_timeout; // jiffies
		u32 elapsed;
		int soft_err;
		bool gives_up;
	} cases[] = {
		// "Short" cases stay 10 jiffies below the limit: the clock may tick meanwhile.
		// 15 retries of a 200 ms RTO doubling to 120 s: 231,150 jiffies (about 924.6 s).
		{ "established, just short", TCP_ESTABLISHED, 0, 15, 0, 231140, 0, false },
		{ "established, at the limit", TCP_ESTABLISHED, 0, 15, 0, 231150, 0, true },
		{ "retries2 3: 15 x 200 ms", TCP_ESTABLISHED, 0, 3, 0, 750, 0, true },
		{ "retries2 3, short", TCP_ESTABLISHED, 0, 3, 0, 740, 0, false },
		// 6 SYN retries from a 1 s RTO: 127 s.
		{ "SYN, just short", TCP_SYN_SENT, 0, 15, 0, 31740, 0, false },
		{ "SYN, at the limit", TCP_SYN_SENT, 0, 15, 0, 31750, 0, true },
		{ "TCP_SYNCNT 2: 7 s", TCP_SYN_SENT, 2, 15, 0, 1750, 0, true },
		{ "TCP_SYNCNT 2, short", TCP_SYN_SENT, 2, 15, 0, 1740, 0, false },
		// The user time-out replaces the retry count, but not for SYNs.
		{ "user time-out 10 s", TCP_ESTABLISHED, 0, 15, 2500, 2500, 0, true },
		{ "user time-out, short", TCP_ESTABLISHED, 0, 15, 2500, 2490, 0, false },
		{ "user time-out ignored by SYN", TCP_SYN_SENT, 0, 15, 2500, 2500, 0, false },
		{ "soft error reported", TCP_ESTABLISHED, 0, 3, 0, 750, EHOSTUNREACH, true },
	};
	int saved_retries2 = sysctl_tcp_retries2;

	for (const auto &c : cases) {
		struct tbare_tcp f;
		unsigned long aborts = tbare_net_mib(NORVO_MIB_TCPABORTONTIMEOUT);

		if (!retrans_setup(t, &f, c.state, c.elapsed))
			break;
		sysctl_tcp_retries2 = c.retries2;
		f.icsk->icsk_syn_retries = (u8)c.syn_retries;
		f.icsk->icsk_user_timeout = c.user_timeout;
		f.sk->sk_err_soft = c.soft_err;
		fire_write_timer(&f);
		sysctl_tcp_retries2 = saved_retries2;

		if (c.gives_up) {
			KTEST_EXPECT_MSG(t, f.sk->sk_state == TCP_CLOSE, "%s: state %d", c.name,
					 f.sk->sk_state);
			KTEST_EXPECT_MSG(t, f.sk->sk_err == (c.soft_err ? c.soft_err : ETIMEDOUT),
					 "%s: err %d", c.name, f.sk->sk_err);
			KTEST_EXPECT_MSG(t, tbare_net_mib(NORVO_MIB_TCPABORTONTIMEOUT) == aborts + 1,
					 "%s: abort not counted", c.name);
			KTEST_EXPECT_MSG(t, tbare_sent_count() == 0, "%s: retransmitted anyway", c.name);
		} else {
			KTEST_EXPECT_MSG(t, f.sk->sk_state == c.state, "%s: state %d", c.name,
					 f.sk->sk_state);
			KTEST_EXPECT_MSG(t, f.sk->sk_err == 0, "%s: err %d", c.name, f.sk->sk_err);
			KTEST_EXPECT_MSG(t, tbare_sent_count() == 1, "%s: %u sent", c.name,
					 tbare_sent_count());
			KTEST_EXPECT_MSG(t, f.icsk->icsk_retransmits == 2, "%s: retransmits %u",
					 c.name, f.icsk->icsk_retransmits);
		}
		tbare_tcp_down(&f);
	}
}

// Black-hole detection: after tcp_retries1 time-outs MTU probing starts; each later time-out
// halves the MSS of the lowest MTU searched, never above tcp_base_mss nor below 68 bytes of
// packet.
static void black_hole_lowers_search_low(struct ktest *t)
{
	static const struct {
		int search_low;
		int want;
	} cases[] = {
		{ 1500, 770 }, // MSS 1460 halved: 730
		{ 770, 405 },
		{ 9000, 1064 }, // half of 8960 is above tcp_base_mss 1024
		{ 100, 88 }, // MSS 60 halved is below the 48-byte floor
	};
	int saved_probing = init_net.ipv4.sysctl_tcp_mtu_probing;
	int saved_base = init_net.ipv4.sysctl_tcp_base_mss;
	struct tbare_tcp f;

	init_net.ipv4.sysctl_tcp_mtu_probing = 1;
	init_net.ipv4.sysctl_tcp_base_mss = 1024;
	// 3 time-outs of a 200 ms RTO doubling: 750 jiffies.
	if (!retrans_setup(t, &f, TCP_ESTABLISHED, 740))
		goto out;
	f.tp->tcp_header_len = 20;
	f.tp->rx_opt.mss_clamp = 65535;
	fire_write_timer(&f);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_mtup.enabled, 0);
	f.tp->retrans_stamp = tcp_time_stamp - 750;
	fire_write_timer(&f);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_mtup.enabled, 1);

	for (const auto &c : cases) {
		f.icsk->icsk_mtup.search_low = c.search_low;
		f.icsk->icsk_pending = ICSK_TIME_RETRANS;
		fire_write_timer(&f);
		KTEST_EXPECT_MSG(t, f.icsk->icsk_mtup.search_low == c.want, "from %d: %d, want %d",
				 c.search_low, f.icsk->icsk_mtup.search_low, c.want);
	}
	skb_queue_purge(&tbare_sent);
	tbare_tcp_down(&f);
out:
	init_net.ipv4.sysctl_tcp_mtu_probing = saved_probing;
	init_net.ipv4.sysctl_tcp_base_mss = saved_base;
}

static int fo_timeouts, fo_rtx;

static void fo_syn_ack_timeout(const struct request_sock *)
{
	fo_timeouts++;
}

static int fo_rtx_syn_ack(struct sock *, struct request_sock *)
{
	fo_rtx++;
	return 0;
}

static const struct request_sock_ops fo_req_ops = {
	.rtx_syn_ack = fo_rtx_syn_ack,
	.syn_ack_timeout = fo_syn_ack_timeout,
};

// A passively opened Fast Open child retransmits its SYN-ACK from its own timer, backing off
// from 1 s to the 120 s ceiling however many time-outs TCP_SYNCNT allows.
static void fastopen_child_resends_synack(struct ktest *t)
{
	static const struct {
		u8 num_timeout;
		unsigned long want;
	} cases[] = {
		{ 0, 500 }, { 1, 1000 }, { 6, 30000 }, { 40, 30000 }, { 100, 30000 },
	};
	struct tbare_tcp f;
	struct request_sock req = {};

	if (!tbare_tcp_up(t, &f, TCP_SYN_RECV))
		return;
	req.rsk_ops = &fo_req_ops;
	f.tp->fastopen_rsk = &req;
	f.icsk->icsk_syn_retries = 127;
	for (const auto &c : cases) {
		fo_timeouts = fo_rtx = 0;
		req.num_timeout = c.num_timeout;
		f.icsk->icsk_pending = ICSK_TIME_RETRANS;
		fire_write_timer(&f);
		KTEST_EXPECT_EQ(t, fo_timeouts, 1);
		KTEST_EXPECT_EQ(t, fo_rtx, 1);
		KTEST_EXPECT_EQ(t, req.num_timeout, c.num_timeout + 1);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_pending, ICSK_TIME_RETRANS);
		KTEST_EXPECT_MSG(t, f.icsk->icsk_timeout - jiffies <= c.want &&
					    f.icsk->icsk_timeout - jiffies + 5 >= c.want,
				 "after %u time-outs: in %lu, want %lu", c.num_timeout,
				 f.icsk->icsk_timeout - jiffies, c.want);
		KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_SYN_RECV);
	}
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	f.tp->fastopen_rsk = nullptr;
	tbare_tcp_down(&f);
}

// A peer that shrank its window to zero under data in flight is probed by retransmitting the
// head without backing off or counting, for as long as it acknowledged something within the
// last 120 s; after that the connection is given up.
static void shrunk_window_keeps_retransmitting(struct ktest *t)
{
	static const struct {
		u32 ack_age;
		bool gives_up;
	} cases[] = {
		{ 0, false },
		{ TCP_RTO_MAX - 10, false },
		{ TCP_RTO_MAX + 10, true },
	};

	for (const auto &c : cases) {
		struct tbare_tcp f;

		// Retransmitting far longer than tcp_retries2 allows: the window rule decides.
		if (!retrans_setup(t, &f, TCP_ESTABLISHED, 300000))
			return;
		f.tp->snd_wnd = 0;
		f.tp->rcv_tstamp = tcp_time_stamp - c.ack_age;
		fire_write_timer(&f);
		if (c.gives_up) {
			KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_CLOSE);
			KTEST_EXPECT_EQ(t, f.sk->sk_err, ETIMEDOUT);
			KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
		} else {
			KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_ESTABLISHED);
			KTEST_EXPECT_EQ(t, tbare_sent_count(), 1u);
			KTEST_EXPECT_EQ(t, f.icsk->icsk_retransmits, 1u);
			KTEST_EXPECT_EQ(t, f.icsk->icsk_backoff, 1u);
			KTEST_EXPECT_EQ(t, f.icsk->icsk_rto, 2 * TCP_TIMEOUT_INIT);
			KTEST_EXPECT_EQ(t, f.icsk->icsk_pending, ICSK_TIME_RETRANS);
		}
		tbare_tcp_down(&f);
	}
}

// An orphan gives up after tcp_orphan_retries time-outs (0 meaning 8 while the RTO can still
// grow, and none at all once it cannot grow and an ICMP error arrived).
static void orphan_retries_limit(struct ktest *t)
{
	static const struct {
		u32 rto;
		int soft_err;
		int knob;
		u32 elapsed;
		bool gives_up;
	} cases[] = {
		{ 250, 0, 0, 25540, false }, // 8 retries: 25,550 jiffies
		{ 250, 0, 0, 25550, true },
		{ 250, 0, 2, 340, false }, // 2 retries: 350 jiffies
		{ 250, 0, 2, 350, true },
		{ 250, EHOSTUNREACH, 2, 340, false }, // still alive: the error does not cut it short
		{ TCP_RTO_MAX, EHOSTUNREACH, 2, 50, true }, // no retry left
		{ TCP_RTO_MAX, 0, 0, 40, false }, // 0 retries: 50 jiffies
		{ TCP_RTO_MAX, 0, 0, 50, true },
	};
	int saved = sysctl_tcp_orphan_retries;

	for (const auto &c : cases) {
		struct tbare_tcp f;

		if (!retrans_setup(t, &f, TCP_ESTABLISHED, c.elapsed))
			break;
		f.icsk->icsk_rto = c.rto;
		f.sk->sk_err_soft = c.soft_err;
		sysctl_tcp_orphan_retries = c.knob;
		sock_hold(f.sk); // giving up destroys the orphan, which drops one reference
		sock_orphan(f.sk);
		fire_write_timer(&f);
		sysctl_tcp_orphan_retries = saved;
		if (c.gives_up) {
			KTEST_EXPECT_MSG(t, f.sk->sk_state == TCP_CLOSE, "rto %u err %d knob %d %u: "
					 "state %d", c.rto, c.soft_err, c.knob, c.elapsed,
					 f.sk->sk_state);
			KTEST_EXPECT_EQ(t, f.sk->sk_err, c.soft_err ? c.soft_err : ETIMEDOUT);
		} else {
			KTEST_EXPECT_MSG(t, f.sk->sk_state == TCP_ESTABLISHED,
					 "rto %u err %d knob %d %u: gave up", c.rto, c.soft_err,
					 c.knob, c.elapsed);
			KTEST_EXPECT_EQ(t, tbare_sent_count(), 1u);
			__sock_put(f.sk);
		}
		tbare_tcp_down(&f);
	}
}

static void rto_doubles_up_to_its_ceiling(struct ktest *t)
{
	struct tbare_tcp f;
	static const u32 expect[] = { 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000 };
	unsigned int n = 0;

	if (!retrans_setup(t, &f, TCP_ESTABLISHED, 0))
		return;
	f.icsk->icsk_retransmits = 0;
	f.icsk->icsk_backoff = 0;
	f.tp->retrans_stamp = tcp_time_stamp;
	for (u32 rto : expect) {
		struct tbare_seg seg;

		fire_write_timer(&f);
		n++;
		KTEST_EXPECT_MSG(t, f.icsk->icsk_rto == rto, "timeout %u: rto %u, want %u", n,
				 f.icsk->icsk_rto, rto);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_backoff, n);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_retransmits, n);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_pending, ICSK_TIME_RETRANS);
		KTEST_EXPECT(t, timer_pending(&f.icsk->icsk_retransmit_timer));
		KTEST_EXPECT_LE(t, f.icsk->icsk_timeout - jiffies, (unsigned long)rto);
		KTEST_EXPECT(t, f.icsk->icsk_timeout - jiffies + 5 >= (unsigned long)rto);
		KTEST_ASSERT(t, tbare_next_sent(&seg));
		KTEST_EXPECT_EQ(t, seg.seq, 1000u);
		KTEST_EXPECT_EQ(t, seg.len, 100u);
	}
	tbare_tcp_down(&f);
}

// The retransmission timer is armed no later than the user time-out's end, so the connection is
// given up then and not at the next backed-off RTO (1 s doubled to 2 s here).
static void retransmission_timer_stops_at_user_timeout(struct ktest *t)
{
	static const struct {
		const char *name;
		int state;
		u32 user_timeout; // jiffies
		u32 elapsed;
		u32 armed; // the timer's delay after the retransmission
	} cases[] = {
		{ "no user time-out", TCP_ESTABLISHED, 0, 600, 500 },
		{ "user time-out far off", TCP_ESTABLISHED, 750, 100, 500 },
		{ "user time-out before the RTO", TCP_ESTABLISHED, 750, 600, 150 },
		{ "SYN ignores the user time-out", TCP_SYN_SENT, 750, 600, 500 },
	};

	for (const auto &c : cases) {
		struct tbare_tcp f;

		if (!retrans_setup(t, &f, c.state, c.elapsed))
			break;
		f.icsk->icsk_user_timeout = c.user_timeout;
		fire_write_timer(&f);
		unsigned long delay = f.icsk->icsk_timeout - jiffies;

		KTEST_EXPECT_MSG(t, tbare_sent_count() == 1, "%s: %u sent", c.name,
				 tbare_sent_count());
		KTEST_EXPECT_MSG(t, timer_pending(&f.icsk->icsk_retransmit_timer), "%s: not armed",
				 c.name);
		KTEST_EXPECT_MSG(t, delay <= c.armed && delay + 5 >= c.armed, "%s: armed for %lu, want %u",
				 c.name, delay, c.armed);
		KTEST_EXPECT_MSG(t, f.icsk->icsk_rto == 500, "%s: rto %u", c.name, f.icsk->icsk_rto);
		if (c.armed < 500) {
			// When the capped timer fires, the connection ends there.
			f.tp->retrans_stamp -= c.armed;
			fire_write_timer(&f);
			KTEST_EXPECT_MSG(t, f.sk->sk_state == TCP_CLOSE, "%s: state %d at the end",
					 c.name, f.sk->sk_state);
			KTEST_EXPECT_MSG(t, f.sk->sk_err == ETIMEDOUT, "%s: err %d", c.name, f.sk->sk_err);
		}
		tbare_tcp_down(&f);
	}
}

// A timer that finds its deadline still ahead only re-arms; one with nothing pending is a no-op.
static void early_or_idle_timer_does_nothing(struct ktest *t)
{
	struct tbare_tcp f;

	if (!retrans_setup(t, &f, TCP_ESTABLISHED, 0))
		return;
	f.icsk->icsk_timeout = jiffies + 1000;
	tbare_in_softirq(f.sk, tcp_write_timer_handler);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_pending, ICSK_TIME_RETRANS);
	KTEST_EXPECT(t, timer_pending(&f.icsk->icsk_retransmit_timer));
	KTEST_EXPECT_EQ(t, f.icsk->icsk_rto, TCP_TIMEOUT_INIT);

	f.icsk->icsk_pending = 0;
	f.icsk->icsk_timeout = jiffies - 1;
	tbare_in_softirq(f.sk, tcp_write_timer_handler);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_retransmits, 1u);
	tbare_tcp_down(&f);
}

static void thin_stream_keeps_linear_timeouts(struct ktest *t)
{
	struct tbare_tcp f;
	u32 linear;

	if (!retrans_setup(t, &f, TCP_ESTABLISHED, 0))
		return;
	tbare_queue_data(&f, 100, true); // two segments in flight
	f.icsk->icsk_retransmits = 0;
	f.icsk->icsk_backoff = 0;
	f.tp->retrans_stamp = tcp_time_stamp;
	f.tp->snd_ssthresh = 10; // past the initial slow start
	f.tp->srtt_us = 8 * 100000; // 100 ms
	f.tp->rttvar_us = 200000;
	f.tp->thin_lto = 1;
	linear = usecs_to_jiffies(100000 + 200000);

	for (int i = 1; i <= 8; i++) {
		u32 before_rto = f.icsk->icsk_rto;

		fire_write_timer(&f);
		if (i <= TCP_THIN_LINEAR_RETRIES) {
			KTEST_EXPECT_MSG(t, f.icsk->icsk_rto == linear, "retry %d: rto %u, want %u",
					 i, f.icsk->icsk_rto, linear);
			KTEST_EXPECT_EQ(t, f.icsk->icsk_backoff, 0u);
		} else {
			KTEST_EXPECT_MSG(t, f.icsk->icsk_rto == 2 * before_rto,
					 "retry %d: rto %u after %u", i, f.icsk->icsk_rto, before_rto);
		}
	}
	skb_queue_purge(&tbare_sent);
	tbare_tcp_down(&f);
}

// The first time-out of a series is counted by the state it interrupted; later ones are not.
static void first_timeout_counted_by_state(struct ktest *t)
{
	static const struct {
		u8 ca_state;
		bool sack;
		u32 sacked_out;
		int field;
	} cases[] = {
		{ TCP_CA_Open, false, 0, NORVO_MIB_TCPTIMEOUTS },
		{ TCP_CA_Recovery, true, 0, NORVO_MIB_TCPSACKRECOVERYFAIL },
		{ TCP_CA_Recovery, false, 0, NORVO_MIB_TCPRENORECOVERYFAIL },
		{ TCP_CA_Loss, false, 0, NORVO_MIB_TCPLOSSFAILURES },
		{ TCP_CA_Disorder, true, 0, NORVO_MIB_TCPSACKFAILURES },
		{ TCP_CA_Open, false, 1, NORVO_MIB_TCPRENOFAILURES },
	};

	for (const auto &c : cases) {
		struct tbare_tcp f;
		unsigned long before_first, before_second;

		if (!retrans_setup(t, &f, TCP_ESTABLISHED, 0))
			return;
		f.icsk->icsk_retransmits = 0;
		f.icsk->icsk_backoff = 0;
		f.icsk->icsk_ca_state = c.ca_state;
		f.tp->rx_opt.sack_ok = c.sack;
		f.tp->sacked_out = c.sacked_out;
		before_first = tbare_net_mib(c.field);
		fire_write_timer(&f);
		before_second = tbare_net_mib(c.field);
		KTEST_EXPECT_MSG(t, before_second == before_first + 1, "state %u sack %d: field %d",
				 c.ca_state, c.sack, c.field);
		f.icsk->icsk_ca_state = c.ca_state;
		fire_write_timer(&f);
		KTEST_EXPECT_MSG(t, tbare_net_mib(c.field) == before_second,
				 "state %u: second time-out counted", c.ca_state);
		tbare_tcp_down(&f);
	}
}

// A retransmission the local queue refuses neither backs off nor counts, and is retried soon.
static void refused_retransmission_retries_soon(struct ktest *t)
{
	struct tbare_tcp f;

	if (!retrans_setup(t, &f, TCP_ESTABLISHED, 0))
		return;
	f.icsk->icsk_retransmits = 0;
	f.icsk->icsk_backoff = 0;
	f.icsk->icsk_rto = 1000;
	tbare_xmit_result = 1;
	fire_write_timer(&f);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_retransmits, 1u);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_backoff, 0u);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_rto, 1000u);
	KTEST_EXPECT_LE(t, f.icsk->icsk_timeout - jiffies, (unsigned long)TCP_RESOURCE_PROBE_INTERVAL);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_pending, ICSK_TIME_RETRANS);
	tbare_tcp_down(&f);
}

// Zero-window probes: each unanswered one doubles the interval (up to 120 s, and only while
// the back-off is below tcp_retries2); a probe the local queue refuses keeps it at 500 ms.
static void window_probe_backs_off(struct ktest *t)
{
	struct tbare_tcp f;
	struct tbare_seg seg;

	if (!tbare_tcp_up(t, &f))
		return;
	f.tp->snd_wnd = 0;
	tbare_queue_data(&f, 100, false);
	f.icsk->icsk_rto = 250;
	for (u32 i = 1; i <= 10; i++) {
		u64 want = min((u64)250 << i, (u64)TCP_RTO_MAX);

		f.icsk->icsk_pending = ICSK_TIME_PROBE0;
		fire_write_timer(&f);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_probes_out, i);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_backoff, i);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_pending, ICSK_TIME_PROBE0);
		KTEST_EXPECT_MSG(t, f.icsk->icsk_timeout - jiffies <= want &&
					    f.icsk->icsk_timeout - jiffies + 5 >= want,
				 "probe %u: in %lu, want %llu", i, f.icsk->icsk_timeout - jiffies, want);
		KTEST_ASSERT(t, tbare_next_sent(&seg));
		// A bare ACK one below snd_una: the peer must answer with its window.
		KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_ACK);
		KTEST_EXPECT_EQ(t, seg.seq, 999u);
		KTEST_EXPECT_EQ(t, seg.len, 0u);
	}

	tbare_xmit_result = 1;
	f.icsk->icsk_pending = ICSK_TIME_PROBE0;
	fire_write_timer(&f);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_probes_out, 10u);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_backoff, 10u);
	KTEST_EXPECT_LE(t, f.icsk->icsk_timeout - jiffies, (unsigned long)TCP_RESOURCE_PROBE_INTERVAL);

	// A back-off beyond the width of the shift still means the longest interval.
	tbare_xmit_result = 0;
	int saved_retries2 = sysctl_tcp_retries2;

	sysctl_tcp_retries2 = 200;
	f.icsk->icsk_backoff = 70;
	f.icsk->icsk_probes_out = 0;
	f.icsk->icsk_pending = ICSK_TIME_PROBE0;
	fire_write_timer(&f);
	sysctl_tcp_retries2 = saved_retries2;
	KTEST_EXPECT_EQ(t, f.icsk->icsk_backoff, 71u);
	KTEST_EXPECT_GE(t, f.icsk->icsk_timeout - jiffies + 5, (unsigned long)TCP_RTO_MAX);
	skb_queue_purge(&tbare_sent);

	// Too many unanswered probes: the connection is given up.
	f.icsk->icsk_probes_out = (u8)(sysctl_tcp_retries2 + 1);
	f.icsk->icsk_pending = ICSK_TIME_PROBE0;
	fire_write_timer(&f);
	KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_CLOSE);
	KTEST_EXPECT_EQ(t, f.sk->sk_err, ETIMEDOUT);
	tbare_tcp_down(&f);
}

// Once the window opens (data in flight or nothing unsent) probing stops and resets.
static void window_probe_stops_when_window_opens(struct ktest *t)
{
	struct tbare_tcp f;

	if (!tbare_tcp_up(t, &f))
		return;
	f.icsk->icsk_probes_out = 3;
	f.icsk->icsk_backoff = 3;
	tcp_send_probe0(f.sk);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_probes_out, 0u);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_backoff, 0u);
	KTEST_EXPECT(t, !timer_pending(&f.icsk->icsk_retransmit_timer));
	skb_queue_purge(&tbare_sent);
	tbare_tcp_down(&f);
}

static void run_keepalive(struct tbare_tcp *f)
{
	sock_hold(f->sk); // the reference of the armed timer, which the timer drops
	local_bh_disable();
	tcp_keepalive_timer((unsigned long)f->sk);
	local_bh_enable();
}

// Keepalive with short option values: the first probe after the idle time, then one per
// interval, and a reset after the allowed number of unanswered probes.
static void keepalive_probes_then_resets(struct ktest *t)
{
	struct tbare_tcp f;
	struct tbare_seg seg;

	if (!tbare_tcp_up(t, &f))
		return;
	sock_set_flag(f.sk, SOCK_KEEPOPEN);
	f.tp->keepalive_time = 40 * HZ;
	f.tp->keepalive_intvl = 3 * HZ;
	f.tp->keepalive_probes = 3;

	// Idle for 10 s of 40: no probe; the next check comes when the idle time is reached.
	f.tp->rcv_tstamp = f.icsk->icsk_ack.lrcvtime = tcp_time_stamp - 10 * HZ;
	run_keepalive(&f);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	KTEST_EXPECT(t, timer_pending(&f.sk->sk_timer));
	KTEST_EXPECT_LE(t, f.sk->sk_timer.expires - jiffies, tbare_slack(30UL * HZ));
	KTEST_EXPECT_GE(t, f.sk->sk_timer.expires - jiffies + 5, 30UL * HZ);

	f.tp->rcv_tstamp = f.icsk->icsk_ack.lrcvtime = tcp_time_stamp - 41 * HZ;
	for (u32 i = 1; i <= 3; i++) {
		run_keepalive(&f);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_probes_out, i);
		KTEST_ASSERT(t, tbare_next_sent(&seg));
		KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_ACK);
		KTEST_EXPECT_EQ(t, seg.seq, 999u);
		KTEST_EXPECT_LE(t, f.sk->sk_timer.expires - jiffies, tbare_slack(3UL * HZ));
		KTEST_EXPECT_GE(t, f.sk->sk_timer.expires - jiffies + 5, 3UL * HZ);
	}
	run_keepalive(&f);
	KTEST_ASSERT(t, tbare_next_sent(&seg));
	KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_RST | TCPHDR_ACK);
	KTEST_EXPECT_EQ(t, seg.seq, 1000u);
	KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_CLOSE);
	KTEST_EXPECT_EQ(t, f.sk->sk_err, ETIMEDOUT);
	tbare_tcp_down(&f);
}

// Keepalive is off for busy connections (re-armed for the idle time), for sockets without
// SO_KEEPALIVE and for a sock a process holds (retried after 12 jiffies).
// An orphan in FIN-WAIT-2 whose FIN time is no longer than TIME-WAIT (or that asked to close at
// once) is reset and destroyed when its timer fires.
static void fin_wait2_orphan_reset(struct ktest *t)
{
	static const struct {
		int linger2;
	} cases[] = { { -1 }, { 0 }, { 30 * HZ } };

	for (const auto &c : cases) {
		struct tbare_tcp f;
		struct tbare_seg seg;

		if (!tbare_tcp_up(t, &f, TCP_FIN_WAIT2))
			return;
		f.tp->linger2 = c.linger2;
		sock_hold(f.sk); // the destruction drops one reference; the fixture keeps its own
		sock_orphan(f.sk);
		run_keepalive(&f);
		KTEST_ASSERT(t, tbare_next_sent(&seg));
		KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_RST | TCPHDR_ACK);
		KTEST_EXPECT_EQ(t, seg.seq, 1000u);
		KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_CLOSE);
		KTEST_EXPECT(t, !timer_pending(&f.sk->sk_timer));
		tbare_tcp_down(&f);
	}
}

static void keepalive_leaves_busy_connections(struct ktest *t)
{
	struct tbare_tcp f;

	if (!tbare_tcp_up(t, &f))
		return;
	sock_set_flag(f.sk, SOCK_KEEPOPEN);
	f.tp->keepalive_time = 40 * HZ;
	f.tp->rcv_tstamp = f.icsk->icsk_ack.lrcvtime = tcp_time_stamp - 100 * HZ;
	tbare_queue_data(&f, 10, true);
	run_keepalive(&f);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_probes_out, 0u);
	KTEST_EXPECT_GE(t, f.sk->sk_timer.expires - jiffies + 5, 40UL * HZ);

	lock_sock(f.sk);
	run_keepalive(&f);
	KTEST_EXPECT_LE(t, f.sk->sk_timer.expires - jiffies, tbare_slack((unsigned long)HZ / 20));
	release_sock(f.sk);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);

	f.tp->packets_out = 0;
	sock_reset_flag(f.sk, SOCK_KEEPOPEN);
	sk_stop_timer(f.sk, &f.sk->sk_timer);
	run_keepalive(&f);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	KTEST_EXPECT(t, !timer_pending(&f.sk->sk_timer));
	tbare_tcp_down(&f);
}

// With a user time-out the probe count no longer matters: probing ends once the idle time
// reaches the time-out and a probe went unanswered.
static void keepalive_ends_at_user_timeout(struct ktest *t)
{
	struct tbare_tcp f;

	if (!tbare_tcp_up(t, &f))
		return;
	sock_set_flag(f.sk, SOCK_KEEPOPEN);
	f.tp->keepalive_time = 10 * HZ;
	f.tp->keepalive_probes = 1;
	f.icsk->icsk_user_timeout = 60 * HZ;
	f.icsk->icsk_probes_out = 5;
	f.tp->rcv_tstamp = f.icsk->icsk_ack.lrcvtime = tcp_time_stamp - 30 * HZ;
	run_keepalive(&f);
	KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_probes_out, 6u);

	f.tp->rcv_tstamp = f.icsk->icsk_ack.lrcvtime = tcp_time_stamp - 60 * HZ;
	run_keepalive(&f);
	KTEST_EXPECT_EQ(t, f.sk->sk_state, TCP_CLOSE);
	KTEST_EXPECT_EQ(t, f.sk->sk_err, ETIMEDOUT);
	tbare_tcp_down(&f);
}

static void set_keepalive_arms_and_stops(struct ktest *t)
{
	struct tbare_tcp f;

	if (!tbare_tcp_up(t, &f, TCP_LISTEN))
		return;
	tcp_set_keepalive(f.sk, 1);
	KTEST_EXPECT(t, !timer_pending(&f.sk->sk_timer));
	f.sk->sk_state = TCP_ESTABLISHED;
	f.tp->keepalive_time = 7 * HZ;
	tcp_set_keepalive(f.sk, 1);
	KTEST_EXPECT(t, timer_pending(&f.sk->sk_timer));
	KTEST_EXPECT_GE(t, f.sk->sk_timer.expires - jiffies + 5, 7UL * HZ);
	tcp_set_keepalive(f.sk, 0);
	KTEST_EXPECT(t, !timer_pending(&f.sk->sk_timer));
	tbare_tcp_down(&f);
}

// The delayed ACK fires: the ACK goes out, and the next delay adapts (longer outside
// interactive mode, bounded by the RTO; interactive mode ends).
static void delayed_ack_fires_and_adapts(struct ktest *t)
{
	static const struct {
		u8 pingpong;
		u32 ato, rto;
		u32 want_ato;
		u8 want_pingpong;
	} cases[] = {
		{ 0, 20, 250, 40, 0 },
		{ 0, 200, 250, 250, 0 },
		{ 1, 40, 250, TCP_ATO_MIN, 0 },
	};

	for (const auto &c : cases) {
		struct tbare_tcp f;
		struct tbare_seg seg;
		unsigned long acks = tbare_net_mib(NORVO_MIB_DELAYEDACKS);

		if (!tbare_tcp_up(t, &f))
			return;
		f.icsk->icsk_ack.pingpong = c.pingpong;
		f.icsk->icsk_ack.ato = c.ato;
		f.icsk->icsk_rto = c.rto;
		f.icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
		f.icsk->icsk_ack.timeout = jiffies - 1;
		tbare_in_softirq(f.sk, tcp_delack_timer_handler);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_ack.ato, c.want_ato);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_ack.pingpong, c.want_pingpong);
		KTEST_EXPECT_EQ(t, tbare_net_mib(NORVO_MIB_DELAYEDACKS), acks + 1);
		KTEST_ASSERT(t, tbare_next_sent(&seg));
		KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_ACK);
		KTEST_EXPECT_EQ(t, seg.seq, 1000u);
		KTEST_EXPECT_EQ(t, seg.ack, 5000u);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_ack.pending & ICSK_ACK_TIMER, 0);
		tbare_tcp_down(&f);
	}
}

static void delayed_ack_waits_for_its_deadline(struct ktest *t)
{
	struct tbare_tcp f;

	if (!tbare_tcp_up(t, &f))
		return;
	f.icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	f.icsk->icsk_ack.timeout = jiffies + 100;
	tbare_in_softirq(f.sk, tcp_delack_timer_handler);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	KTEST_EXPECT(t, timer_pending(&f.icsk->icsk_delack_timer));
	KTEST_EXPECT_EQ(t, f.icsk->icsk_ack.pending, ICSK_ACK_SCHED | ICSK_ACK_TIMER);

	// Timer armed but no ACK scheduled any more (an ACK left meanwhile): nothing to send.
	f.icsk->icsk_ack.pending = ICSK_ACK_TIMER;
	f.icsk->icsk_ack.timeout = jiffies - 1;
	tbare_in_softirq(f.sk, tcp_delack_timer_handler);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_ack.pending, 0);
	tbare_tcp_down(&f);
}

// A delayed ACK that fires while a process holds the sock is counted as locked and left to
// the lock's release; the next delayed ACK then goes out at once.
static void delayed_ack_deferred_while_owned(struct ktest *t)
{
	struct tbare_tcp f;
	unsigned long locked = tbare_net_mib(NORVO_MIB_DELAYEDACKLOCKED);
	int refs;

	if (!tbare_tcp_up(t, &f))
		return;
	f.icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	f.icsk->icsk_ack.timeout = jiffies - 1;
	lock_sock(f.sk);
	refs = atomic_read(&f.sk->sk_refcnt);
	sock_hold(f.sk); // the armed timer's reference
	local_bh_disable();
	tcp_delack_timer((unsigned long)f.sk);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_ack.blocked, 1);
	KTEST_EXPECT(t, test_bit(TCP_DELACK_TIMER_DEFERRED, &f.tp->tsq_flags));
	KTEST_EXPECT_EQ(t, tbare_net_mib(NORVO_MIB_DELAYEDACKLOCKED), locked + 1);
	// The deferred work keeps the sock alive until it runs.
	KTEST_EXPECT_EQ(t, atomic_read(&f.sk->sk_refcnt), refs + 1);
	release_sock(f.sk);

	// What the release runs for the flag.
	if (test_and_clear_bit(TCP_DELACK_TIMER_DEFERRED, &f.tp->tsq_flags)) {
		tbare_in_softirq(f.sk, tcp_delack_timer_handler);
		__sock_put(f.sk);
	}
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 1u);
	skb_queue_purge(&tbare_sent);

	// Blocked once: the next delayed ACK is not delayed again.
	f.icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	f.icsk->icsk_ack.timeout = jiffies + 100;
	f.icsk->icsk_ack.blocked = 1;
	tcp_send_delayed_ack(f.sk);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 1u);
	tbare_tcp_down(&f);
}

static void write_timer_deferred_while_owned(struct ktest *t)
{
	struct tbare_tcp f;

	if (!retrans_setup(t, &f, TCP_ESTABLISHED, 0))
		return;
	f.icsk->icsk_timeout = jiffies - 1;
	lock_sock(f.sk);
	sock_hold(f.sk);
	local_bh_disable();
	tcp_write_timer((unsigned long)f.sk);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	KTEST_EXPECT_EQ(t, f.icsk->icsk_retransmits, 1u);
	KTEST_EXPECT(t, test_and_clear_bit(TCP_WRITE_TIMER_DEFERRED, &f.tp->tsq_flags));
	__sock_put(f.sk);
	release_sock(f.sk);
	tbare_tcp_down(&f);
}

// The delay of a scheduled ACK: ato bounded by 500 ms for bulk flows, 200 ms when
// interactive or pushed, and by the RTT when one is known; small values are kept.
static void delayed_ack_delay_bounds(struct ktest *t)
{
	static const struct {
		u32 ato;
		u8 pingpong, pushed;
		u32 srtt_ms;
		u32 want;
	} cases[] = {
		{ 100, 0, 0, 0, 100 },
		{ 200, 0, 0, 0, 125 },
		{ 200, 1, 0, 0, 50 },
		{ 200, 0, 1, 0, 50 },
		{ 100, 0, 0, 80, 20 },
		{ 100, 0, 0, 8, 10 },
		{ 8, 1, 0, 8, 8 },
	};

	for (const auto &c : cases) {
		struct tbare_tcp f;
		unsigned long start;

		if (!tbare_tcp_up(t, &f))
			return;
		f.icsk->icsk_ack.ato = c.ato;
		f.icsk->icsk_ack.pingpong = c.pingpong;
		f.icsk->icsk_ack.pending = c.pushed ? ICSK_ACK_PUSHED : 0;
		f.tp->srtt_us = c.srtt_ms * 1000 * 8;
		start = jiffies;
		tcp_send_delayed_ack(f.sk);
		KTEST_EXPECT_MSG(t, f.icsk->icsk_ack.timeout - start >= c.want &&
					    f.icsk->icsk_ack.timeout - jiffies <= c.want,
				 "ato %u pingpong %u pushed %u srtt %u: delay %lu, want %u", c.ato,
				 c.pingpong, c.pushed, c.srtt_ms, f.icsk->icsk_ack.timeout - start,
				 c.want);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_ack.pending & (ICSK_ACK_SCHED | ICSK_ACK_TIMER),
				ICSK_ACK_SCHED | ICSK_ACK_TIMER);
		KTEST_EXPECT(t, timer_pending(&f.icsk->icsk_delack_timer));
		KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
		tbare_tcp_down(&f);
	}
}

// An earlier pending deadline is kept; one within a quarter of the delay sends at once.
static void delayed_ack_keeps_earlier_deadline(struct ktest *t)
{
	struct tbare_tcp f;

	if (!tbare_tcp_up(t, &f))
		return;
	f.icsk->icsk_ack.ato = 100;
	tcp_send_delayed_ack(f.sk);
	f.icsk->icsk_ack.timeout = jiffies + 60;
	sk_reset_timer(f.sk, &f.icsk->icsk_delack_timer, f.icsk->icsk_ack.timeout);
	tcp_send_delayed_ack(f.sk);
	KTEST_EXPECT_LE(t, f.icsk->icsk_ack.timeout - jiffies, 60UL);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);

	f.icsk->icsk_ack.timeout = jiffies + 10;
	tcp_send_delayed_ack(f.sk);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 1u);
	tbare_tcp_down(&f);
}

static int delack_heard;
static enum tcp_ca_event delack_event;

static void delack_cwnd_event(struct sock *, enum tcp_ca_event event)
{
	delack_heard++;
	delack_event = event;
}

// A delayed ACK is an event for the congestion control: an algorithm with the hook hears it
// once, the built-in ones have none; the ACK is scheduled whichever runs.
static void delayed_ack_tells_congestion_control(struct ktest *t)
{
	static struct tcp_congestion_ops hearing = {
		.ssthresh = tcp_reno_ssthresh,
		.cong_avoid = tcp_reno_cong_avoid,
		.cwnd_event = delack_cwnd_event,
		.name = "hearing",
	};
	static const struct {
		const struct tcp_congestion_ops *ops;
		int heard;
	} cases[] = {
		{ &hearing, 1 },
		{ &cubictcp, 0 },
		{ &tcp_reno, 0 },
	};

	for (const auto &c : cases) {
		struct tbare_tcp f;

		if (!tbare_tcp_up(t, &f))
			return;
		f.icsk->icsk_ca_ops = c.ops;
		f.icsk->icsk_ack.ato = TCP_ATO_MIN;
		delack_heard = 0;
		delack_event = CA_EVENT_TX_START;
		tcp_send_delayed_ack(f.sk);
		KTEST_EXPECT_MSG(t, delack_heard == c.heard, "%s: heard %d", c.ops->name,
				 delack_heard);
		if (c.heard)
			KTEST_EXPECT_EQ(t, delack_event, CA_EVENT_DELAYED_ACK);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_ack.pending & (ICSK_ACK_SCHED | ICSK_ACK_TIMER),
				ICSK_ACK_SCHED | ICSK_ACK_TIMER);
		KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
		f.icsk->icsk_ca_ops = &tcp_reno;
		tbare_tcp_down(&f);
	}
}

// The transmit and delayed-ACK timers move only for a deadline earlier than their pending
// expiry. A later deadline leaves the timer where it is: when it fires first, the handler finds
// the deadline ahead, sends nothing and re-arms for it. Each arming path is taken in turn.
static void arm_xmit(struct tbare_tcp *f, unsigned long when)
{
	inet_csk_reset_xmit_timer(f->sk, ICSK_TIME_RETRANS, when, TCP_RTO_MAX);
}

static void arm_rto(struct tbare_tcp *f, unsigned long when)
{
	f->icsk->icsk_rto = (u32)when;
	tcp_rearm_rto(f->sk);
}

static void arm_dack(struct tbare_tcp *f, unsigned long when)
{
	inet_csk_reset_xmit_timer(f->sk, ICSK_TIME_DACK, when, TCP_RTO_MAX);
}

static void deadline_timers_move_only_earlier(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*arm)(struct tbare_tcp *, unsigned long);
		bool dack;
	} kinds[] = {
		{ "transmit timer", arm_xmit, false },
		{ "RTO re-armed after an ACK", arm_rto, false },
		{ "delayed ACK", arm_dack, true },
	};

	for (const auto &k : kinds) {
		struct tbare_tcp f;

		if (!tbare_tcp_up(t, &f))
			break;
		f.tp->packets_out = 1;
		struct timer_list *timer = k.dack ? &f.icsk->icsk_delack_timer
						  : &f.icsk->icsk_retransmit_timer;
		unsigned long *deadline = k.dack ? &f.icsk->icsk_ack.timeout : &f.icsk->icsk_timeout;
		int refs = atomic_read(&f.sk->sk_refcnt);

		k.arm(&f, 100);
		unsigned long first = *deadline;
		KTEST_EXPECT_MSG(t, timer_pending(timer), "%s: not armed", k.name);
		KTEST_EXPECT_MSG(t, timer->expires == first, "%s: expires %ld from the deadline",
				 k.name, (long)(timer->expires - first));
		KTEST_EXPECT_MSG(t, atomic_read(&f.sk->sk_refcnt) == refs + 1,
				 "%s: an idle timer took no reference", k.name);

		k.arm(&f, 200);
		KTEST_EXPECT_MSG(t, time_after(*deadline, first), "%s: deadline not moved", k.name);
		KTEST_EXPECT_MSG(t, timer->expires == first, "%s: timer moved out to a later deadline",
				 k.name);
		KTEST_EXPECT_MSG(t, atomic_read(&f.sk->sk_refcnt) == refs + 1,
				 "%s: a pending timer took a second reference", k.name);
		if (!k.dack)
			KTEST_EXPECT_EQ(t, f.icsk->icsk_pending, ICSK_TIME_RETRANS);

		// The early expiry: nothing is due yet, so the handler only re-arms for the deadline.
		tbare_in_softirq(f.sk, k.dack ? tcp_delack_timer_handler : tcp_write_timer_handler);
		KTEST_EXPECT_MSG(t, tbare_sent_count() == 0, "%s: sent before the deadline", k.name);
		KTEST_EXPECT_MSG(t, timer_pending(timer) && timer->expires == *deadline,
				 "%s: expiry %ld from the deadline after the early fire", k.name,
				 (long)(timer->expires - *deadline));

		k.arm(&f, 50);
		KTEST_EXPECT_MSG(t, timer->expires == *deadline && time_before(*deadline, first),
				 "%s: an earlier deadline did not move the timer (%ld from it)", k.name,
				 (long)(timer->expires - *deadline));
		KTEST_EXPECT_MSG(t, atomic_read(&f.sk->sk_refcnt) == refs + 1,
				 "%s: references %d, want %d", k.name, atomic_read(&f.sk->sk_refcnt),
				 refs + 1);
		f.tp->packets_out = 0;
		tbare_tcp_down(&f);
	}
}

static void syn_ack_timeout_counts(struct ktest *t)
{
	struct tbare_tcp f;
	struct request_sock req = {};
	unsigned long before_count = tbare_net_mib(NORVO_MIB_TCPTIMEOUTS);

	if (!tbare_tcp_up(t, &f, TCP_LISTEN))
		return;
	req.rsk_listener = f.sk;
	tcp_syn_ack_timeout(&req);
	KTEST_EXPECT_EQ(t, tbare_net_mib(NORVO_MIB_TCPTIMEOUTS), before_count + 1);
	tbare_tcp_down(&f);
}

KTEST_SUITE(tcp_timers, KTEST_CASE(retransmission_gives_up_at_its_limit),
	    KTEST_CASE(retransmission_timer_stops_at_user_timeout),
	    KTEST_CASE(rto_doubles_up_to_its_ceiling), KTEST_CASE(black_hole_lowers_search_low),
	    KTEST_CASE(fastopen_child_resends_synack),
	    KTEST_CASE(shrunk_window_keeps_retransmitting), KTEST_CASE(orphan_retries_limit),
	    KTEST_CASE(early_or_idle_timer_does_nothing),
	    KTEST_CASE(thin_stream_keeps_linear_timeouts),
	    KTEST_CASE(first_timeout_counted_by_state),
	    KTEST_CASE(refused_retransmission_retries_soon), KTEST_CASE(window_probe_backs_off),
	    KTEST_CASE(window_probe_stops_when_window_opens),
	    KTEST_CASE(keepalive_probes_then_resets), KTEST_CASE(fin_wait2_orphan_reset),
	    KTEST_CASE(keepalive_leaves_busy_connections),
	    KTEST_CASE(keepalive_ends_at_user_timeout), KTEST_CASE(set_keepalive_arms_and_stops),
	    KTEST_CASE(delayed_ack_fires_and_adapts), KTEST_CASE(delayed_ack_waits_for_its_deadline),
	    KTEST_CASE(delayed_ack_deferred_while_owned),
	    KTEST_CASE(write_timer_deferred_while_owned), KTEST_CASE(delayed_ack_delay_bounds),
	    KTEST_CASE(delayed_ack_keeps_earlier_deadline),
	    KTEST_CASE(delayed_ack_tells_congestion_control),
	    KTEST_CASE(deadline_timers_move_only_earlier), KTEST_CASE(syn_ack_timeout_counts));
