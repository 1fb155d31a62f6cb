// The congestion-control registry (errors, default and allowed lists, the per-sock choice) and
// the window growth of Reno and CUBIC against values worked out by hand from their curves.
#include "tcp_scoreboard_fixture.h"
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/timekeeping.h>
#include <norvo/time.h>
#include <norvo/jiffies.h>
#include <norvo/ktest_file.h>
#include <norvo/syscalls.h>
#include <norvo/stat.h>
#include "../core/net_testkit.h"

#define TCX_PROC "/kt-tcp-cong-proc"
#define TCX_KNOB(name) TCX_PROC "/sys/net/ipv4/" name

// ---- registry -------------------------------------------------------------------------------

static int tcx_init_calls;

static void tcx_init(struct sock *sk)
{
	(void)sk;
	tcx_init_calls++;
}

static struct tcp_congestion_ops tcx_algo = {
	.init = tcx_init,
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "tlostest",
};

static struct tcp_congestion_ops tcx_no_avoid = {
	.ssthresh = tcp_reno_ssthresh,
	.name = "tlosbroken",
};

static struct tcp_congestion_ops tcx_second_reno = {
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "reno",
};

static bool tcx_words_have(const char *list, const char *name)
{
	size_t n = strlen(name);

	for (const char *p = list; *p;) {
		if (!strncmp(p, name, n) && (p[n] == ' ' || p[n] == '\0'))
			return true;
		p = strchr(p, ' ');
		if (!p)
			break;
		p++;
	}
	return false;
}

static const struct cred *tcx_unprivileged(struct cred **weak)
{
	*weak = prepare_creds();
	if (!*weak)
		return NULL;
	cap_lower((*weak)->cap_effective, CAP_NET_ADMIN);
	return override_creds(*weak);
}

static void registry_errors(struct ktest *t)
{
	char buf[256], name[TCP_CA_NAME_MAX];

	KTEST_EXPECT_EQ(t, tcp_register_congestion_control(&tcx_no_avoid), -EINVAL);
	KTEST_EXPECT(t, !tcp_ca_find("tlosbroken"));
	KTEST_EXPECT_EQ(t, tcp_register_congestion_control(&tcx_second_reno), -EEXIST);
	KTEST_EXPECT(t, tcp_ca_find("reno") == &tcp_reno);

	KTEST_ASSERT(t, tcp_register_congestion_control(&tcx_algo) == 0);
	KTEST_EXPECT(t, tcp_ca_find("tlostest") == &tcx_algo);
	KTEST_EXPECT_NE(t, tcx_algo.key, 0u);
	KTEST_EXPECT(t, tcp_ca_find_key(tcx_algo.key) == &tcx_algo);
	KTEST_EXPECT_EQ(t, tcp_ca_get_key_by_name("tlostest"), tcx_algo.key);
	KTEST_EXPECT_NE(t, tcp_ca_get_key_by_name("reno"), tcx_algo.key);
	KTEST_EXPECT_STREQ(t, tcp_ca_get_name_by_key(tcx_algo.key, name), "tlostest");
	KTEST_EXPECT_EQ(t, tcp_ca_get_key_by_name("nosuchalgo"), TCP_CA_UNSPEC);
	KTEST_EXPECT(t, !tcp_ca_get_name_by_key(tcx_algo.key + 1, name));
	// Registering the same table twice is a duplicate too.
	KTEST_EXPECT_EQ(t, tcp_register_congestion_control(&tcx_algo), -EEXIST);

	tcp_get_available_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT(t, tcx_words_have(buf, "reno"));
	KTEST_EXPECT(t, tcx_words_have(buf, "cubic"));
	KTEST_EXPECT(t, tcx_words_have(buf, "tlostest"));
	KTEST_EXPECT(t, buf[0] != ' ' && buf[strlen(buf) - 1] != ' ');
	// A short buffer is cut, never overrun.
	memset(buf, 'x', sizeof(buf));
	tcp_get_available_congestion_control(buf, 6);
	KTEST_EXPECT_EQ(t, strlen(buf), 5u);
	KTEST_EXPECT_EQ(t, buf[6], 'x');

	tcp_unregister_congestion_control(&tcx_algo);
	KTEST_EXPECT(t, !tcp_ca_find("tlostest"));
	tcp_get_available_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT(t, !tcx_words_have(buf, "tlostest"));
}

static void default_and_allowed_lists(struct ktest *t)
{
	char def[TCP_CA_NAME_MAX], saved[256], buf[256];
	char text[64];

	tcp_get_default_congestion_control(def);
	KTEST_EXPECT_STREQ(t, def, "cubic");
	tcp_get_allowed_congestion_control(saved, sizeof(saved));
	KTEST_EXPECT(t, tcx_words_have(saved, "cubic"));
	KTEST_EXPECT(t, tcx_words_have(saved, "reno"));

	KTEST_ASSERT(t, tcp_register_congestion_control(&tcx_algo) == 0);
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT(t, !tcx_words_have(buf, "tlostest"));

	// An unknown name anywhere in the list changes nothing.
	strcpy(text, "reno cubic nosuchalgo");
	KTEST_EXPECT_EQ(t, tcp_set_allowed_congestion_control(text), -ENOENT);
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, saved);

	strcpy(text, "tlostest");
	KTEST_EXPECT_EQ(t, tcp_set_allowed_congestion_control(text), 0);
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "tlostest");

	// A new default is allowed from then on; the old default keeps its flag.
	strcpy(text, "cubic");
	KTEST_EXPECT_EQ(t, tcp_set_allowed_congestion_control(text), 0);
	KTEST_EXPECT_EQ(t, tcp_set_default_congestion_control("nosuchalgo"), -ENOENT);
	KTEST_EXPECT_EQ(t, tcp_set_default_congestion_control("reno"), 0);
	tcp_get_default_congestion_control(def);
	KTEST_EXPECT_STREQ(t, def, "reno");
	tcp_get_available_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT(t, !strncmp(buf, "reno ", 5));
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT(t, tcx_words_have(buf, "reno"));
	KTEST_EXPECT(t, tcx_words_have(buf, "cubic"));

	// New socks start with the default.
	{
		struct tsb f;

		if (tsb_open(t, &f)) {
			tcp_assign_congestion_control(f.sk);
			KTEST_EXPECT(t, tsb_icsk(&f)->icsk_ca_ops == &tcp_reno);
			tsb_close(&f);
		}
	}

	KTEST_EXPECT_EQ(t, tcp_set_default_congestion_control("cubic"), 0);
	strcpy(buf, saved);
	KTEST_EXPECT_EQ(t, tcp_set_allowed_congestion_control(buf), 0);
	tcp_unregister_congestion_control(&tcx_algo);
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, saved);
}

// The socket option's choice for privileged and unprivileged callers.
static void sock_choice(struct ktest *t)
{
	static const struct {
		const char *what;
		const char *name;
		bool privileged, dst_locked, closed;
		int err;
		const char *after; // algorithm installed afterwards
		int inits; // init calls made
	} cases[] = {
		{ "unknown", "nosuchalgo", true, false, false, -ENOENT, "reno", 0 },
		{ "not allowed, unprivileged", "tlostest", false, false, false, -EPERM, "reno", 0 },
		{ "not allowed, privileged", "tlostest", true, false, false, 0, "tlostest", 1 },
		{ "closed sock is not initialised", "tlostest", true, false, true, 0, "tlostest", 0 },
		{ "the current one, unprivileged", "reno", false, false, false, 0, "reno", 0 },
		{ "allowed, unprivileged", "cubic", false, false, false, 0, "cubic", 0 },
		{ "fixed by the route", "cubic", true, true, false, -EPERM, "reno", 0 },
	};

	KTEST_ASSERT(t, tcp_register_congestion_control(&tcx_algo) == 0);
	for (const auto &c : cases) {
		struct cred *weak = NULL;
		const struct cred *old = NULL;
		struct tsb f;
		int err;

		if (!tsb_open(t, &f))
			break;
		tsb_icsk(&f)->icsk_ca_ops = &tcp_reno;
		tsb_icsk(&f)->icsk_ca_dst_locked = c.dst_locked;
		if (c.closed)
			f.sk->sk_state = TCP_CLOSE;
		tcx_init_calls = 0;
		if (!c.privileged)
			old = tcx_unprivileged(&weak);
		err = tcp_set_congestion_control(f.sk, c.name);
		if (!c.privileged && weak) {
			revert_creds(old);
			put_cred(weak);
		}
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, want %d", c.what, err, c.err);
		KTEST_EXPECT_MSG(t, !strcmp(tsb_icsk(&f)->icsk_ca_ops->name, c.after), "%s: has %s",
				 c.what, tsb_icsk(&f)->icsk_ca_ops->name);
		KTEST_EXPECT_MSG(t, tcx_init_calls == c.inits, "%s: %d init calls", c.what,
				 tcx_init_calls);
		KTEST_EXPECT_MSG(t, tsb_icsk(&f)->icsk_ca_setsockopt == (c.err == 0), "%s: flag",
				 c.what);
		tcp_cleanup_congestion_control(f.sk);
		tsb_close(&f);
	}
	tcp_unregister_congestion_control(&tcx_algo);
}

// A module's algorithm as the default: a new sock takes it with a count on the module while
// the module lives, and the next one, CUBIC, without touching the count once it is going.
static void module_owned_default(struct ktest *t)
{
	static struct module tcx_mod;
	static struct tcp_congestion_ops tcx_owned = {
		.ssthresh = tcp_reno_ssthresh,
		.cong_avoid = tcp_reno_cong_avoid,
		.name = "tlosowned",
	};
	static const struct {
		const char *what;
		enum module_state state;
		const char *after;
		unsigned long refs; // the module's count while the sock holds its algorithm
	} cases[] = {
		{ "live module", MODULE_STATE_LIVE, "tlosowned", 1 },
		{ "module going", MODULE_STATE_GOING, "cubic", 0 },
	};

	atomic_set(&tcx_mod.refcnt, 1);
	tcx_owned.owner = &tcx_mod;
	KTEST_ASSERT(t, tcp_register_congestion_control(&tcx_owned) == 0);
	KTEST_ASSERT(t, tcp_set_default_congestion_control("tlosowned") == 0);
	for (const auto &c : cases) {
		struct tsb f;

		if (!tsb_open(t, &f))
			break;
		tcx_mod.state = c.state;
		tcp_assign_congestion_control(f.sk);
		KTEST_EXPECT_MSG(t, !strcmp(tsb_icsk(&f)->icsk_ca_ops->name, c.after), "%s: has %s",
				 c.what, tsb_icsk(&f)->icsk_ca_ops->name);
		KTEST_EXPECT_MSG(t, module_refcount(&tcx_mod) == c.refs, "%s: count %lu", c.what,
				 module_refcount(&tcx_mod));
		tcp_cleanup_congestion_control(f.sk);
		KTEST_EXPECT_MSG(t, module_refcount(&tcx_mod) == 0, "%s: count %lu after", c.what,
				 module_refcount(&tcx_mod));
		tsb_close(&f);
	}
	tcx_mod.state = MODULE_STATE_LIVE;
	KTEST_EXPECT_EQ(t, tcp_set_default_congestion_control("cubic"), 0);
	tcp_unregister_congestion_control(&tcx_owned);
}

static bool tcx_proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, TCX_PROC);
}

// The three knobs read and write the registry.
static void knobs_show_registry(struct ktest *t)
{
	static const struct {
		const char *knob, *write;
		long result;
		const char *after; // what the knob reads afterwards
	} cases[] = {
		{ TCX_KNOB("tcp_available_congestion_control"), NULL, 0, "cubic reno\n" },
		{ TCX_KNOB("tcp_allowed_congestion_control"), NULL, 0, "cubic reno\n" },
		{ TCX_KNOB("tcp_allowed_congestion_control"), "reno cubic nosuchalgo", -ENOENT,
		  "cubic reno\n" },
		{ TCX_KNOB("tcp_allowed_congestion_control"), "reno", 4, "reno\n" },
		{ TCX_KNOB("tcp_allowed_congestion_control"), "cubic reno", 10, "cubic reno\n" },
		{ TCX_KNOB("tcp_congestion_control"), "nosuchalgo", -ENOENT, "cubic\n" },
		{ TCX_KNOB("tcp_congestion_control"), "reno", 4, "reno\n" },
		{ TCX_KNOB("tcp_available_congestion_control"), NULL, 0, "reno cubic\n" },
		{ TCX_KNOB("tcp_congestion_control"), "cubic", 5, "cubic\n" },
	};
	char buf[128];

	if (!tcx_proc_mounted(t))
		return;
	for (const auto &c : cases) {
		if (c.write) {
			long n = ktest_write_file(c.knob, c.write, strlen(c.write));

			KTEST_EXPECT_MSG(t, n == c.result, "%s <- \"%s\": %ld, want %ld", c.knob,
					 c.write, n, c.result);
		}
		long n = ktest_read_file(c.knob, buf, sizeof(buf));
		KTEST_EXPECT_MSG(t, n > 0 && !strcmp(buf, c.after), "%s: \"%s\", want \"%s\"",
				 c.knob, n > 0 ? buf : "", c.after);
	}
	KTEST_EXPECT_EQ(t, ktest_mode_of(TCX_KNOB("tcp_available_congestion_control")) & 0777,
			0444u);
}

// ---- Reno -----------------------------------------------------------------------------------

static void slow_start_and_additive_increase(struct ktest *t)
{
	static const struct {
		u32 cwnd, ssthresh, clamp, acked;
		u32 want_cwnd, want_left;
	} ss[] = {
		{ 9, 10, ~0u, 4, 11, 2 }, // crosses ssthresh: stops one above it
		{ 10, 100, ~0u, 5, 15, 0 },
		{ 10, 100, 12, 5, 12, 0 }, // the clamp wins
		{ 10, 10, ~0u, 1, 11, 0 },
	};
	static const struct {
		u32 cwnd, cnt, w, acked;
		u32 want_cwnd, want_cnt;
	} ai[] = {
		{ 10, 0, 10, 9, 10, 9 },
		{ 10, 9, 10, 1, 11, 0 },
		{ 10, 5, 10, 25, 13, 0 }, // 30 packets at w 10 earn three
		{ 10, 12, 10, 1, 11, 1 }, // credit from a larger w pays out first
	};

	static const struct {
		u32 cwnd, want;
	} half[] = { { 100, 50 }, { 5, 2 }, { 3, 2 }, { 1, 2 } };
	struct tsb f;

	if (!tsb_open(t, &f))
		return;
	struct tcp_sock *tp = f.tp;
	for (const auto &c : ss) {
		tp->snd_cwnd = c.cwnd;
		tp->snd_ssthresh = c.ssthresh;
		tp->snd_cwnd_clamp = c.clamp;
		u32 left = tcp_slow_start(tp, c.acked);
		KTEST_EXPECT_MSG(t, tp->snd_cwnd == c.want_cwnd && left == c.want_left,
				 "slow start %u/%u +%u: cwnd %u left %u", c.cwnd, c.ssthresh, c.acked,
				 tp->snd_cwnd, left);
	}
	for (const auto &c : ai) {
		tp->snd_cwnd = c.cwnd;
		tp->snd_cwnd_cnt = c.cnt;
		tp->snd_cwnd_clamp = ~0u;
		tcp_cong_avoid_ai(tp, c.w, c.acked);
		KTEST_EXPECT_MSG(t, tp->snd_cwnd == c.want_cwnd && tp->snd_cwnd_cnt == c.want_cnt,
				 "ai %u cnt %u w %u +%u: cwnd %u cnt %u", c.cwnd, c.cnt, c.w, c.acked,
				 tp->snd_cwnd, tp->snd_cwnd_cnt);
	}
	for (const auto &h : half) {
		tp->snd_cwnd = h.cwnd;
		KTEST_EXPECT_EQ(t, tcp_reno_ssthresh(f.sk), h.want);
	}
	tsb_close(&f);
}

// One ACK per packet, a window's worth per round trip: doubling up to ssthresh, then one packet
// per round trip.
static void reno_growth_per_round(struct ktest *t)
{
	static const u32 want[] = { 20, 21, 22, 23, 24, 25 };
	struct tsb f;

	if (!tsb_open(t, &f))
		return;
	f.tp->snd_cwnd = 10;
	f.tp->snd_ssthresh = 20;
	f.tp->is_cwnd_limited = 1;
	for (u32 r = 0; r < ARRAY_SIZE(want); r++) {
		u32 n = f.tp->snd_cwnd;

		f.tp->max_packets_out = n;
		for (u32 i = 0; i < n; i++)
			tcp_reno_cong_avoid(f.sk, 0, 1);
		KTEST_EXPECT_MSG(t, f.tp->snd_cwnd == want[r], "round %u: cwnd %u, want %u", r,
				 f.tp->snd_cwnd, want[r]);
	}

	// Not limited by the window: no growth.
	f.tp->is_cwnd_limited = 0;
	u32 before = f.tp->snd_cwnd;
	for (int i = 0; i < 100; i++)
		tcp_reno_cong_avoid(f.sk, 0, 1);
	KTEST_EXPECT_EQ(t, f.tp->snd_cwnd, before);
	tsb_close(&f);
}

// ---- CUBIC ----------------------------------------------------------------------------------

// CUBIC's private state, in the order its record keeps it.
struct tcx_bictcp {
	u32 cnt, last_max_cwnd, loss_cwnd, last_cwnd, last_time, bic_origin_point, bic_K;
	u32 delay_min, epoch_start, ack_cnt, tcp_cwnd;
	u8 sample_cnt, found;
	u32 round_start, end_seq, last_ack, curr_rtt;
};

static bool tcx_cubic_sock(struct ktest *t, struct tsb *f, const struct tcp_congestion_ops **ops)
{
	*ops = tcp_ca_find("cubic");
	if (!*ops) {
		KTEST_EXPECT(t, *ops);
		return false;
	}
	if (!tsb_open(t, f))
		return false;
	tsb_icsk(f)->icsk_ca_ops = *ops;
	(*ops)->init(f->sk);
	return true;
}

static struct tcx_bictcp *tcx_ca(struct tsb *f)
{
	return (struct tcx_bictcp *)inet_csk_ca(f->sk);
}

static void cubic_reduction_and_undo(struct ktest *t)
{
	static const struct {
		u32 cwnd, prior_max;
		u32 want_ssthresh, want_max;
	} cases[] = {
		{ 100, 0, 70, 100 },
		{ 100, 120, 70, 85 }, // fast convergence: below the previous W_max
		{ 100, 100, 70, 100 },
		{ 2, 0, 2, 2 },
	};
	const struct tcp_congestion_ops *ops;
	struct tsb f;

	for (const auto &c : cases) {
		if (!tcx_cubic_sock(t, &f, &ops))
			return;
		tcx_ca(&f)->last_max_cwnd = c.prior_max;
		f.tp->snd_cwnd = c.cwnd;
		u32 ss = ops->ssthresh(f.sk);
		KTEST_EXPECT_MSG(t, ss == c.want_ssthresh && tcx_ca(&f)->last_max_cwnd == c.want_max,
				 "loss at %u (W_max %u): ssthresh %u W_max %u", c.cwnd, c.prior_max, ss,
				 tcx_ca(&f)->last_max_cwnd);
		KTEST_EXPECT_EQ(t, tcx_ca(&f)->loss_cwnd, c.cwnd);
		KTEST_EXPECT_EQ(t, tcx_ca(&f)->epoch_start, 0u);
		// A spurious loss restores at least the window it happened at.
		f.tp->snd_cwnd = ss;
		KTEST_EXPECT_EQ(t, ops->undo_cwnd(f.sk), c.cwnd);
		f.tp->snd_cwnd = c.cwnd + 5;
		KTEST_EXPECT_EQ(t, ops->undo_cwnd(f.sk), c.cwnd + 5);
		tsb_close(&f);
	}
}

// The growth step (packets acknowledged per packet of window) along the curve after a loss at
// 100 packets: W(t) = 100 - 0.4 (K - t)^3 packets, t in seconds, K = cbrt(30 / 0.4) = 4.217 s.
static void cubic_curve(struct ktest *t)
{
	static const struct {
		const char *where;
		u32 after_jiffies; // since the epoch began; 0 means at the plateau (K)
		s32 after_k; // jiffies added to K
		u32 cwnd;
		u32 lo, hi; // cwnd / (W(t) - cwnd), with W(t) cut to whole packets
	} cases[] = {
		{ "1 s after the loss, W 87.3", HZ, 0, 80, 9, 11 }, // fast towards W_max
		{ "at the plateau, W 100", 0, 0, 99, 49, 99 }, // slow around it
		{ "3 s past the plateau, W 110.8", 0, 3 * HZ, 105, 17, 21 }, // fast again
		{ "at the plateau, beyond W", 0, 0, 101, 10100, 10100 }, // 100 x cwnd
	};
	const struct tcp_congestion_ops *ops;
	struct tsb f;

	if (!tcx_cubic_sock(t, &f, &ops))
		return;
	f.tp->snd_cwnd = 100;
	f.tp->snd_ssthresh = ops->ssthresh(f.sk);
	KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 70u);
	f.tp->snd_cwnd = 71;
	f.tp->is_cwnd_limited = 1;
	ops->cong_avoid(f.sk, 0, 1); // starts the epoch
	struct tcx_bictcp *ca = tcx_ca(&f);
	KTEST_EXPECT_NE(t, ca->epoch_start, 0u);
	KTEST_EXPECT_EQ(t, ca->bic_origin_point, 100u);
	// K for 29 packets short of W_max: cbrt(29 / 0.4) = 4.170 s = 4270 / 1024 s.
	KTEST_EXPECT_MSG(t, ca->bic_K >= 4250 && ca->bic_K <= 4290, "K %u", ca->bic_K);
	u32 k_jiffies = ca->bic_K * HZ / 1024;

	for (const auto &c : cases) {
		u32 now = (u32)jiffies;
		u32 since = c.after_jiffies ? c.after_jiffies : k_jiffies + c.after_k;

		ca->epoch_start = now - since;
		ca->last_cwnd = 0;
		ca->last_time = now - 100;
		ca->ack_cnt = 0;
		ca->tcp_cwnd = 0;
		f.tp->snd_cwnd = c.cwnd;
		f.tp->snd_cwnd_cnt = 0;
		ops->cong_avoid(f.sk, 0, 1);
		KTEST_EXPECT_MSG(t, ca->cnt >= c.lo && ca->cnt <= c.hi, "%s: cnt %u, want %u..%u",
				 c.where, ca->cnt, c.lo, c.hi);
	}
	tsb_close(&f);

	// K for the 30-packet reduction of the loss at 100: about 4.2 s.
	if (!tcx_cubic_sock(t, &f, &ops))
		return;
	f.tp->snd_cwnd = 100;
	f.tp->snd_ssthresh = ops->ssthresh(f.sk);
	f.tp->snd_cwnd = 70;
	f.tp->snd_ssthresh = 69;
	f.tp->is_cwnd_limited = 1;
	ops->cong_avoid(f.sk, 0, 1);
	KTEST_EXPECT_MSG(t, tcx_ca(&f)->bic_K >= 4300 && tcx_ca(&f)->bic_K <= 4340, "K %u",
			 tcx_ca(&f)->bic_K);
	tsb_close(&f);

	// Before any loss: at least one packet per 20 acknowledged, and the Reno estimate
	// takes over when it is ahead.
	if (!tcx_cubic_sock(t, &f, &ops))
		return;
	f.tp->snd_cwnd = 50;
	f.tp->snd_ssthresh = 40;
	f.tp->is_cwnd_limited = 1;
	ops->cong_avoid(f.sk, 0, 1);
	KTEST_EXPECT_EQ(t, tcx_ca(&f)->cnt, 20u);
	tcx_ca(&f)->last_cwnd = 0;
	tcx_ca(&f)->last_time = (u32)jiffies - 100;
	tcx_ca(&f)->ack_cnt = 10 * 94; // ten increments of a Reno window at 50 x 15 / 8 = 93
	tcx_ca(&f)->tcp_cwnd = 50;
	ops->cong_avoid(f.sk, 0, 0);
	KTEST_EXPECT_EQ(t, tcx_ca(&f)->tcp_cwnd, 60u);
	KTEST_EXPECT_EQ(t, tcx_ca(&f)->cnt, 5u); // 50 / (60 - 50)
	tsb_close(&f);
}

// HyStart's delay rule: eight samples per round, and their minimum must exceed the least RTT
// by clamp(RTT / 8, 4 ms, 16 ms).
static void hystart_delay_exit(struct ktest *t)
{
	static const struct {
		u32 base_ms, round_ms;
		bool exits;
	} cases[] = {
		{ 40, 44, false }, // 5 ms margin at 40 ms: 4 ms more is not enough
		{ 40, 46, true },
		{ 20, 24, false }, // the 4 ms floor
		{ 20, 25, true },
		{ 200, 215, false }, // 25 ms would be an eighth; the 16 ms ceiling applies
		{ 200, 217, true },
	};
	const struct tcp_congestion_ops *ops;

	for (const auto &c : cases) {
		struct tsb f;

		if (!tcx_cubic_sock(t, &f, &ops))
			return;
		f.tp->snd_cwnd = 32;
		ops->pkts_acked(f.sk, 1, c.base_ms * 1000);
		// A new round, kept free of the ACK-train rule by restarting its clock.
		tcx_ca(&f)->curr_rtt = 0;
		tcx_ca(&f)->sample_cnt = 0;
		for (int i = 0; i < 9; i++) {
			tcx_ca(&f)->round_start = tcx_ca(&f)->last_ack;
			ops->pkts_acked(f.sk, 1, c.round_ms * 1000);
		}
		bool exited = f.tp->snd_ssthresh == 32;
		KTEST_EXPECT_MSG(t, exited == c.exits, "%u ms then %u ms: exit %d", c.base_ms,
				 c.round_ms, exited);
		KTEST_EXPECT_EQ(t, (tcx_ca(&f)->found & 2) != 0, c.exits);
		tsb_close(&f);
	}
}

// HyStart's ACK-train rule runs on a clock that setting the time of day does not move: a step
// back of the wall clock must not look like a train that lasted for ages.
static void hystart_clock_ignores_wall_clock(struct ktest *t)
{
	const struct tcp_congestion_ops *ops;
	struct timespec64 now, back;
	struct tsb f;

	if (!tcx_cubic_sock(t, &f, &ops))
		return;
	f.tp->snd_cwnd = 32;
	ops->pkts_acked(f.sk, 1, 100 * 1000); // least RTT 100 ms: a train must last 50 ms
	KTEST_EXPECT_EQ(t, tcx_ca(&f)->found, 0);

	getnstimeofday64(&now);
	back = now;
	back.tv_sec -= 3600;
	KTEST_ASSERT(t, do_settimeofday64(&back) == 0);
	ops->pkts_acked(f.sk, 1, 100 * 1000);
	ops->pkts_acked(f.sk, 1, 100 * 1000);
	getnstimeofday64(&back);
	back.tv_sec += 3600;
	do_settimeofday64(&back);

	KTEST_EXPECT_EQ(t, tcx_ca(&f)->found & 1, 0);
	KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
	tsb_close(&f);

	// The rule itself works: ACKs 1 ms apart for longer than half the least RTT.
	if (!tcx_cubic_sock(t, &f, &ops))
		return;
	f.tp->snd_cwnd = 32;
	ops->pkts_acked(f.sk, 1, 10 * 1000); // least RTT 10 ms: a train must last 5 ms
	tcx_ca(&f)->round_start -= 6;
	ops->pkts_acked(f.sk, 1, 10 * 1000);
	KTEST_EXPECT_EQ(t, tcx_ca(&f)->found & 1, 1);
	KTEST_EXPECT_EQ(t, f.tp->snd_ssthresh, 32u);
	tsb_close(&f);
}

KTEST_SUITE(tcp_cong, KTEST_CASE(registry_errors), KTEST_CASE(default_and_allowed_lists),
	    KTEST_CASE(sock_choice), KTEST_CASE(module_owned_default),
	    KTEST_CASE(knobs_show_registry),
	    KTEST_CASE(slow_start_and_additive_increase),
	    KTEST_CASE(reno_growth_per_round), KTEST_CASE(cubic_reduction_and_undo),
	    KTEST_CASE(cubic_curve), KTEST_CASE(hystart_delay_exit),
	    KTEST_CASE(hystart_clock_ignores_wall_clock));
