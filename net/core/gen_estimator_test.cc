// The rate estimator: parameter checks, lookup of every estimator among several that share a
// counter or a rate record, the sampled rates per interval and weight, and removal racing the
// sampling timers.
#include <norvo/ktest.h>
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/rcupdate.h>

namespace {

// An estimator attribute as a user sends it.
struct est_attr {
	struct nlattr nla;
	struct gnet_estimator parm;
	u8 pad[2];
};

struct est_attr make_opt(int interval, int ewma_log, int payload = 2)
{
	struct est_attr a = {};

	a.nla.nla_len = NLA_HDRLEN + payload;
	a.nla.nla_type = 1;
	a.parm.interval = (signed char)interval;
	a.parm.ewma_log = (unsigned char)ewma_log;
	return a;
}

// One owner's counters, lock and published rate.
struct owner {
	spinlock_t lock;
	struct gnet_stats_basic_packed bstats;
	struct gnet_stats_rate_est64 rate;
};

void owner_init(struct owner *o)
{
	memset(o, 0, sizeof(*o));
	spin_lock_init(&o->lock);
}

bool active(struct gnet_stats_basic_packed *b, struct gnet_stats_rate_est64 *r)
{
	rtnl_lock();
	bool res = gen_estimator_active(b, r);
	rtnl_unlock();
	return res;
}

struct gnet_stats_rate_est64 read_rate(struct owner *o)
{
	spin_lock_bh(&o->lock);
	struct gnet_stats_rate_est64 r = o->rate;
	spin_unlock_bh(&o->lock);
	return r;
}

void gen_estimator_parameters(struct ktest *t)
{
	static const struct {
		int interval, ewma_log, payload, want;
	} cases[] = {
		{ 0, 1, 1, -EINVAL },	// payload shorter than the parameters
		{ 0, 1, 0, -EINVAL },
		{ -3, 1, 2, -EINVAL },
		{ 4, 1, 2, -EINVAL },
		{ 127, 1, 2, -EINVAL },
		{ 0, 32, 2, -EINVAL },	// the averages are shifted by this: 32 bits at most
		{ 0, 255, 2, -EINVAL },
		{ -2, 0, 2, 0 },
		{ 3, 31, 2, 0 },
		{ 1, 4, 4, 0 },		// a longer payload is fine
	};
	struct owner o;

	owner_init(&o);
	for (const auto &c : cases) {
		struct est_attr a = make_opt(c.interval, c.ewma_log, c.payload);
		int res = gen_new_estimator(&o.bstats, nullptr, &o.rate, &o.lock, &a.nla);

		KTEST_EXPECT_MSG(t, res == c.want, "interval %d ewma %d payload %d: %d, wanted %d",
				 c.interval, c.ewma_log, c.payload, res, c.want);
		KTEST_EXPECT_EQ(t, active(&o.bstats, &o.rate), res == 0);
		gen_kill_estimator(&o.bstats, &o.rate);
		KTEST_EXPECT(t, !active(&o.bstats, &o.rate));
	}
}

// Estimators sharing one counter record (as a discipline's classes might) or one rate record
// are each found, and killing one leaves exactly the others.
void gen_estimator_shared_keys(struct ktest *t)
{
	constexpr int N = 9;
	static struct gnet_stats_basic_packed shared_b;
	static struct gnet_stats_rate_est64 shared_r;
	static struct gnet_stats_basic_packed own_b[N];
	static struct gnet_stats_rate_est64 own_r[N];
	DEFINE_SPINLOCK(lock);
	struct est_attr a = make_opt(3, 2);
	// Kill order mixes both groups and goes neither up nor down the addresses.
	static const int order[] = { 4, 0, 8, 2, 6, 1, 7, 3, 5 };

	for (int i = 0; i < N; i++) {
		KTEST_ASSERT(t, gen_new_estimator(&shared_b, nullptr, &own_r[i], &lock, &a.nla) == 0);
		KTEST_ASSERT(t, gen_new_estimator(&own_b[i], nullptr, &shared_r, &lock, &a.nla) == 0);
	}
	for (int i = 0; i < N; i++) {
		KTEST_EXPECT_MSG(t, active(&shared_b, &own_r[i]), "shared counter, rate %d lost", i);
		KTEST_EXPECT_MSG(t, active(&own_b[i], &shared_r), "shared rate, counter %d lost", i);
	}
	KTEST_EXPECT(t, !active(&shared_b, &shared_r));

	bool killed[N] = {};

	for (int k : order) {
		gen_kill_estimator(&shared_b, &own_r[k]);
		killed[k] = true;
		for (int i = 0; i < N; i++) {
			KTEST_EXPECT_MSG(t, active(&shared_b, &own_r[i]) == !killed[i],
					 "after killing %d: rate %d active %d", k, i, !killed[i]);
			KTEST_EXPECT_MSG(t, active(&own_b[i], &shared_r),
					 "after killing %d: counter %d lost", k, i);
		}
	}
	for (int k : order)
		gen_kill_estimator(&own_b[k], &shared_r);
	for (int i = 0; i < N; i++)
		KTEST_EXPECT(t, !active(&own_b[i], &shared_r));

	// The same pair registered twice: one kill removes both.
	KTEST_EXPECT_EQ(t, gen_new_estimator(&shared_b, nullptr, &shared_r, &lock, &a.nla), 0);
	KTEST_EXPECT_EQ(t, gen_new_estimator(&shared_b, nullptr, &shared_r, &lock, &a.nla), 0);
	gen_kill_estimator(&shared_b, &shared_r);
	KTEST_EXPECT(t, !active(&shared_b, &shared_r));
}

// Waits for the first sample after `since` to change the published rate; false after 3 periods.
bool wait_for_sample(struct owner *o, u64 old_bps, int interval)
{
	unsigned long until = jiffies + 3 * (62ul << (interval + 2));

	while (time_before(jiffies, until)) {
		if (read_rate(o).bps != old_bps)
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

// One sample of a known growth: the per-period difference scaled to a second (the period being
// 2^interval seconds / 4 ... 2^3) and weighted by 2^-ewma_log from the rate published before.
void gen_estimator_sampled_rates(struct ktest *t)
{
	static const struct {
		int interval, ewma_log;
		u64 start_bps, start_pps;	// published before the estimator starts
		u64 bytes;
		u32 packets;
		u64 want_bps, want_pps;
	} cases[] = {
		// A quarter-second period: four times the growth per second.
		{ -2, 0, 0, 0, 1000, 10, 4000, 40 },
		{ -1, 0, 0, 0, 1000, 10, 2000, 20 },
		{ 0, 0, 0, 0, 1000, 10, 1000, 10 },
		{ 1, 0, 0, 0, 1000, 10, 500, 5 },
		// Weight 1/4: a quarter of the new rate added to three quarters of the old.
		{ -2, 2, 0, 0, 1000, 100, 1000, 100 },
		{ -2, 2, 8000, 800, 1000, 100, 7000, 700 },
		// Above 4 GB/s: the 64-bit rate holds it.
		{ -2, 0, 0, 0, 2000000000ull, 5, 8000000000ull, 20 },
	};
	struct owner o;

	for (const auto &c : cases) {
		owner_init(&o);
		o.bstats.bytes = 123456;	// only growth counts
		o.bstats.packets = 77;
		o.rate.bps = c.start_bps;
		o.rate.pps = c.start_pps;
		struct est_attr a = make_opt(c.interval, c.ewma_log);

		KTEST_ASSERT(t, gen_new_estimator(&o.bstats, nullptr, &o.rate, &o.lock, &a.nla) == 0);
		spin_lock_bh(&o.lock);
		o.bstats.bytes += c.bytes;
		o.bstats.packets += c.packets;
		spin_unlock_bh(&o.lock);
		bool sampled = wait_for_sample(&o, c.start_bps, c.interval);
		struct gnet_stats_rate_est64 r = read_rate(&o);

		gen_kill_estimator(&o.bstats, &o.rate);
		KTEST_EXPECT_MSG(t, sampled && r.bps == c.want_bps && r.pps == c.want_pps,
				 "interval %d ewma %d: %llu B/s %llu p/s, wanted %llu %llu",
				 c.interval, c.ewma_log, r.bps, r.pps, c.want_bps, c.want_pps);
	}
	synchronize_rcu();
}

// Per-CPU counters are what is sampled when the owner keeps them.
void gen_estimator_samples_per_cpu(struct ktest *t)
{
	auto *cpu_b = alloc_percpu(struct gnet_stats_basic_cpu);
	struct owner o;
	struct est_attr a = make_opt(-2, 0);
	int cpu, ncpus = 0;

	KTEST_ASSERT(t, cpu_b);
	owner_init(&o);
	o.bstats.bytes = 1ull << 40;	// never read while per-CPU counters exist
	KTEST_ASSERT(t, gen_new_estimator(&o.bstats, cpu_b, &o.rate, &o.lock, &a.nla) == 0);
	spin_lock_bh(&o.lock);
	for_each_possible_cpu(cpu) {
		per_cpu_ptr(cpu_b, cpu)->bstats.bytes += 250;
		per_cpu_ptr(cpu_b, cpu)->bstats.packets += 1;
		ncpus++;
	}
	o.bstats.bytes += 1ull << 30;
	spin_unlock_bh(&o.lock);
	bool sampled = wait_for_sample(&o, 0, -2);
	struct gnet_stats_rate_est64 r = read_rate(&o);

	gen_kill_estimator(&o.bstats, &o.rate);
	synchronize_rcu();
	free_percpu(cpu_b);
	KTEST_EXPECT(t, sampled);
	KTEST_EXPECT_EQ(t, r.bps, 4ull * 250 * ncpus);
	KTEST_EXPECT_EQ(t, r.pps, 4ull * ncpus);
}

// A dump names the rate only while an estimator runs for it.
void gen_estimator_dump_only_when_active(struct ktest *t)
{
	struct owner o;
	struct est_attr a = make_opt(0, 2);

	owner_init(&o);
	o.rate = { 700, 7 };
	for (int with_est = 0; with_est < 2; with_est++) {
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		struct gnet_dump d;

		KTEST_ASSERT(t, skb);
		if (with_est)
			KTEST_ASSERT(t, gen_new_estimator(&o.bstats, nullptr, &o.rate, &o.lock,
							  &a.nla) == 0);
		rtnl_lock();
		gnet_stats_start_copy(skb, 1, &o.lock, &d);
		KTEST_EXPECT_EQ(t, gnet_stats_copy_rate_est(&d, &o.bstats, &o.rate), 0);
		gnet_stats_finish_copy(&d);
		rtnl_unlock();
		gen_kill_estimator(&o.bstats, &o.rate);
		const struct nlattr *nest = (const struct nlattr *)skb->data;
		KTEST_EXPECT_EQ(t, nest->nla_len,
				with_est ? NLA_HDRLEN + nla_total_size(8) : NLA_HDRLEN);
		kfree_skb(skb);
	}
}

// Owners whose counters grow all the time are killed at random moments while their timers run
// on other CPUs; a killed owner's rate record must never change again.
struct churn {
	struct owner o[16];
	volatile bool stop;
};

int churn_writer(void *arg)
{
	struct churn *c = (struct churn *)arg;

	while (!c->stop) {
		for (auto &o : c->o) {
			spin_lock_bh(&o.lock);
			o.bstats.bytes += 1500;
			o.bstats.packets++;
			spin_unlock_bh(&o.lock);
		}
		cond_resched();
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void gen_estimator_kill_while_sampling(struct ktest *t)
{
	struct churn *c = (struct churn *)kzalloc(sizeof(*c), GFP_KERNEL);
	struct task_struct *writers[2];
	constexpr int SENTINEL = 0x5eed;

	KTEST_ASSERT(t, c);
	for (auto &o : c->o)
		owner_init(&o);
	for (auto &w : writers)
		w = kthread_run(churn_writer, c, "est-churn");
	for (int round = 0; round < 6; round++) {
		for (auto &o : c->o) {
			struct est_attr a = make_opt(-2, 1);

			KTEST_ASSERT(t, gen_new_estimator(&o.bstats, nullptr, &o.rate, &o.lock,
							  &a.nla) == 0);
		}
		schedule_timeout_uninterruptible(30 + 7 * round);
		for (auto &o : c->o) {
			gen_kill_estimator(&o.bstats, &o.rate);
			spin_lock_bh(&o.lock);
			o.rate = { SENTINEL, SENTINEL };
			spin_unlock_bh(&o.lock);
		}
		// Two periods of the fastest timer: any late sample would show.
		schedule_timeout_uninterruptible(2 * 62 + 5);
		for (auto &o : c->o) {
			struct gnet_stats_rate_est64 r = read_rate(&o);

			KTEST_EXPECT_MSG(t, r.bps == SENTINEL && r.pps == SENTINEL,
					 "round %d: a killed estimator wrote %llu/%llu", round, r.bps,
					 r.pps);
		}
	}
	c->stop = true;
	for (auto &w : writers)
		if (!IS_ERR(w))
			kthread_stop(w);
	synchronize_rcu();
	kfree(c);
}

}  // namespace

KTEST_SUITE(gen_estimator,
	    KTEST_CASE(gen_estimator_parameters),
	    KTEST_CASE(gen_estimator_shared_keys),
	    KTEST_CASE(gen_estimator_sampled_rates),
	    KTEST_CASE(gen_estimator_samples_per_cpu),
	    KTEST_CASE(gen_estimator_dump_only_when_active),
	    KTEST_CASE(gen_estimator_kill_while_sampling));
