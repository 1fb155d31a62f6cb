// Load balancing by its arithmetic: the decision and the imbalance of a pass on crafted group
// statistics, the choice of the busiest group, which tasks may move, and the balance
// intervals. Nothing here touches another CPU's run queue.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include "sched.h"

// ---- The busiest group and the imbalance ----

struct group_figures {
	// Rows in the tables below fill these fields by position, so a new or moved field changes the
	// meaning of the existing initialisers without a compile error wherever the types still
	// convert.
	unsigned long avg_load, group_capacity, load_per_task;
	unsigned int sum_nr_running, idle_cpus, group_weight;
	enum group_type type;
};

// Expands one row into full group statistics. Two values are derived rather than listed:
// group_no_capacity follows the type, and group_usage is capacity times tasks over CPUs, so 2
// tasks on 1 CPU of capacity 1024 give 2048, while 1 task on 2 CPUs of capacity 2048 gives 1024.
// The multiplication comes first to keep the fraction, and max() guards a zero weight.
static void set_stats(struct sg_lb_stats *s, const struct group_figures &f)
{
	memset(s, 0, sizeof(*s));
	s->avg_load = f.avg_load;
	s->group_capacity = f.group_capacity;
	s->load_per_task = f.load_per_task;
	s->sum_nr_running = f.sum_nr_running;
	s->idle_cpus = f.idle_cpus;
	s->group_weight = f.group_weight;
	s->group_type = f.type;
	s->group_no_capacity = f.type == group_overloaded;
	// Fair-class use of the capacity, as the group-capacity tests read it.
	s->group_usage = f.group_capacity * f.sum_nr_running / max(f.group_weight, 1U);
}

static struct sched_group busiest_group, local_group;
static struct sched_group_capacity busiest_sgc;

// Feeds ready-made statistics to busiest_group_from_stats(), so a row controls the totals and both
// groups directly and no run queue has to be loaded.
static void imbalance_table(struct ktest *t)
{
	// The expected imbalances follow from the domain average, total_load x 1024 / total_capacity.
	// For the new-idle row that is 3948 x 1024 / 2048 = 1974: the busiest group is 74 above it and
	// the local group 74 below. Scaled by capacity, the busiest can give 74 and the local group
	// could take 148, and the smaller figure wins.
	static const struct {
		const char *what;
		enum cpu_idle_type idle;
		int sd_flags, dst_cpu;
		struct group_figures busiest, local;
		// Totals are independent of the two groups, so a row can imply further ones. In "local
		// above the domain average" the groups account for load 4100 and capacity 2048, but the
		// totals are 4600 and 3072. The average drops to 1533, below the local 2000; the two
		// groups alone would average 2050.
		unsigned long total_load, total_capacity;
		bool want_busiest;
		// In the row with both groups overloaded, the average is 2560 and the excess 1536, which
		// would allow 1536 x 2048 / 1024 = 3072. The expected 2048 comes from the tighter cap: 3
		// tasks x 1024 less capacity 2048 leaves 1024, and 1024 x 2048 / 1024 = 2048.
		long want_imbalance;
	} cases[] = {
		{ "busiest runs nothing", CPU_NOT_IDLE, 0, 0,
		  { 0, 1024, 0, 0, 1, 1, group_other }, { 0, 1024, 0, 0, 1, 1, group_other },
		  0, 2048, false, 0 },
		{ "three tasks against one", CPU_NOT_IDLE, 0, 0,
		  { 3072, 1024, 1024, 3, 0, 1, group_other }, { 1024, 1024, 1024, 1, 0, 1, group_other },
		  4096, 2048, true, 1024 },
		{ "within imbalance_pct", CPU_NOT_IDLE, 0, 0,
		  { 1200, 1024, 1200, 1, 0, 1, group_other }, { 1000, 1024, 1000, 1, 0, 1, group_other },
		  2200, 2048, false, 0 },
		{ "local above the domain average", CPU_NOT_IDLE, 0, 0,
		  { 2100, 1024, 2100, 1, 0, 1, group_other }, { 2000, 1024, 2000, 1, 0, 1, group_other },
		  4600, 3072, false, 0 },
		{ "idle pass, busiest has as many idle CPUs", CPU_IDLE, 0, 0,
		  { 2048, 2048, 1024, 2, 0, 2, group_other }, { 0, 2048, 0, 1, 1, 2, group_other },
		  2048, 4096, false, 0 },
		{ "idle pass, two idle CPUs here", CPU_IDLE, 0, 0,
		  { 2048, 2048, 1024, 2, 0, 2, group_other }, { 0, 2048, 0, 1, 2, 2, group_other },
		  2048, 4096, true, 1024 },
		{ "imbalanced group is balanced whatever the averages", CPU_NOT_IDLE, 0, 0,
		  { 1000, 1024, 1000, 1, 0, 1, group_imbalanced },
		  { 1500, 1024, 1500, 1, 0, 1, group_other }, 2500, 2048, true, 0 },
		{ "busy pass within imbalance_pct", CPU_NOT_IDLE, 0, 0,
		  { 2048, 1024, 1024, 2, 0, 1, group_overloaded },
		  { 1900, 2048, 1900, 1, 1, 2, group_other }, 3948, 2048, false, 0 },
		{ "new-idle pass, room here, none there", CPU_NEWLY_IDLE, 0, 0,
		  { 2048, 1024, 1024, 2, 0, 1, group_overloaded },
		  { 1900, 2048, 1900, 1, 1, 2, group_other }, 3948, 2048, true, 74 },
		// Products of loads and capacities beyond 32 bits.
		{ "heavy loads", CPU_NOT_IDLE, 0, 0,
		  { 4000000, 4096, 1000000, 16, 0, 4, group_other },
		  { 1024, 4096, 1024, 4, 0, 4, group_other }, 16004096, 8192, true, 7997952 },
		{ "both overloaded: only the load above capacity", CPU_NOT_IDLE, 0, 0,
		  { 4096, 2048, 1000, 3, 0, 2, group_overloaded },
		  { 1024, 2048, 682, 3, 0, 2, group_overloaded }, 10240, 4096, true, 2048 },
		{ "small imbalance, one task moves", CPU_NOT_IDLE, 0, 0,
		  { 2048, 1024, 1024, 2, 0, 1, group_other }, { 1024, 1024, 1024, 1, 0, 1, group_other },
		  3072, 2048, true, 1024 },
		{ "small imbalance, moving loses throughput", CPU_NOT_IDLE, 0, 0,
		  { 1536, 1024, 512, 3, 0, 1, group_other }, { 1100, 1024, 1100, 1, 0, 1, group_other },
		  2636, 2048, true, 218 },
		{ "packing: idle lower CPU takes all", CPU_IDLE, SD_ASYM_PACKING, 0,
		  { 1500, 1024, 1500, 1, 0, 1, group_other }, { 0, 1024, 0, 0, 1, 1, group_other },
		  1500, 2048, true, 1500 },
		{ "packing: not from a lower group", CPU_IDLE, SD_ASYM_PACKING, 2,
		  { 1500, 1024, 1500, 1, 0, 1, group_other }, { 0, 1024, 0, 1, 1, 1, group_other },
		  1500, 2048, false, 0 },
	};

	for (const auto &c : cases) {
		struct sched_domain sd;
		struct sd_lb_stats sds;
		struct lb_env env;

		memset(&sd, 0, sizeof(sd));
		// At 125 the busiest group must exceed the local load by more than a quarter on a busy
		// pass: 1200 x 100 = 120000 does not exceed 1000 x 125 = 125000, so that row expects no
		// busiest group.
		sd.imbalance_pct = 125;
		sd.flags = SD_LOAD_BALANCE | c.sd_flags;
		memset(&env, 0, sizeof(env));
		env.sd = &sd;
		env.idle = c.idle;
		env.dst_cpu = c.dst_cpu;
		// No row expects -1, so a path that returns without writing the imbalance fails its row,
		// including the rows that expect 0.
		env.imbalance = -1;
		memset(&sds, 0, sizeof(sds));
		busiest_group.sgc = &busiest_sgc;
		cpumask_clear(sched_group_cpus(&busiest_group));
		// The packing rows compare dst_cpu with this first CPU of the busiest group: destination 0
		// is below 1 and may pull, destination 2 is above it and may not.
		cpumask_set_cpu(1, sched_group_cpus(&busiest_group));
		sds.busiest = &busiest_group;
		sds.local = &local_group;
		set_stats(&sds.busiest_stat, c.busiest);
		set_stats(&sds.local_stat, c.local);
		sds.total_load = c.total_load;
		sds.total_capacity = c.total_capacity;

		struct sched_group *got = busiest_group_from_stats(&env, &sds);
		// One combined check per row, so that the failure message can carry the row's name and
		// both results.
		if ((got != NULL) != c.want_busiest || env.imbalance != c.want_imbalance)
			ktest_fail(t, __FILE__, __LINE__, "%s: busiest %s, imbalance %ld", c.what,
				   got ? "found" : "none", env.imbalance);
		t->checks++;
	}
}

// Offers one candidate group to update_sd_pick_busiest() against the busiest found so far. The
// loads often point the other way from the expected answer, so a row shows which criterion takes
// precedence: an overloaded group at load 10 beats an ordinary one at 3000.
static void pick_busiest_table(struct ktest *t)
{
	static const struct {
		const char *what;
		enum cpu_idle_type idle;
		int sd_flags;
		enum group_type cur_type, type;
		unsigned long cur_avg, avg;
		unsigned int nr;
		// CPU numbers matter just for packing, where the destination is CPU 0. A candidate
		// starting at CPU 2 replaces a busiest group starting at 3 but not one starting at 1,
		// although its load of 1001 is above 1000 in both rows.
		int cur_first, first;	// first CPUs; cur_first -1: no busiest yet
		bool want;
	} cases[] = {
		{ "higher type wins", CPU_NOT_IDLE, 0, group_other, group_overloaded, 3000, 10, 1, 1, 2,
		  true },
		{ "lower type loses", CPU_NOT_IDLE, 0, group_imbalanced, group_other, 10, 3000, 1, 1, 2,
		  false },
		{ "same type, higher load", CPU_NOT_IDLE, 0, group_other, group_other, 1000, 1001, 1, 1,
		  2, true },
		{ "same type, same load", CPU_NOT_IDLE, 0, group_other, group_other, 1000, 1000, 1, 1, 2,
		  false },
		{ "packing, busy pass: by load", CPU_NOT_IDLE, SD_ASYM_PACKING, group_other, group_other,
		  1000, 1001, 1, 1, 2, true },
		{ "packing: the first higher group", CPU_IDLE, SD_ASYM_PACKING, group_other,
		  group_other, 0, 1001, 1, -1, 2, true },
		{ "packing: a lower group beats a higher one", CPU_IDLE, SD_ASYM_PACKING, group_other,
		  group_other, 1000, 1001, 1, 3, 2, true },
		{ "packing: not a higher group over a lower", CPU_IDLE, SD_ASYM_PACKING, group_other,
		  group_other, 1000, 1001, 1, 1, 2, false },
		{ "packing: an idle group is no source", CPU_IDLE, SD_ASYM_PACKING, group_other,
		  group_other, 0, 1001, 0, -1, 2, false },
	};
	static struct sched_group cur, sg;

	for (const auto &c : cases) {
		struct sched_domain sd;
		struct sd_lb_stats sds;
		struct sg_lb_stats sgs;
		struct lb_env env;

		memset(&sd, 0, sizeof(sd));
		sd.flags = SD_LOAD_BALANCE | c.sd_flags;
		memset(&env, 0, sizeof(env));
		env.sd = &sd;
		env.idle = c.idle;
		env.dst_cpu = 0;
		memset(&sds, 0, sizeof(sds));
		memset(&sgs, 0, sizeof(sgs));
		// With -1 the pointer stays NULL from the memset, as at the start of a scan before any
		// group has been chosen.
		if (c.cur_first >= 0) {
			cpumask_clear(sched_group_cpus(&cur));
			cpumask_set_cpu((unsigned int)c.cur_first, sched_group_cpus(&cur));
			sds.busiest = &cur;
		}
		sds.busiest_stat.group_type = c.cur_type;
		sds.busiest_stat.avg_load = c.cur_avg;
		cpumask_clear(sched_group_cpus(&sg));
		cpumask_set_cpu((unsigned int)c.first, sched_group_cpus(&sg));
		sgs.group_type = c.type;
		sgs.avg_load = c.avg;
		sgs.sum_nr_running = c.nr;
		if (update_sd_pick_busiest(&env, &sds, &sg, &sgs) != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s", c.what);
		t->checks++;
	}
}

static void group_capacity_figures(struct ktest *t)
{
	// With more tasks than or as many tasks as CPUs, usage decides: 1500 x 125 = 187500 is below
	// 2048 x 100 = 204800 and leaves room, while 1700 x 125 = 212500 does not. In the first row
	// one task on two CPUs is enough, even at full usage.
	static const struct {
		unsigned int nr, weight;
		unsigned long capacity, usage;
		bool has_capacity;
	} cases[] = {
		{ 1, 2, 2048, 2048, true },	// a CPU free
		{ 2, 2, 2048, 1500, true },	// busy but not full
		{ 2, 2, 2048, 1700, false },	// 2048 x 100 <= 1700 x 125
		{ 3, 2, 2048, 1024, true },
		{ 3, 2, 2048, 2048, false },
	};
	struct sched_domain sd;
	struct lb_env env;

	memset(&sd, 0, sizeof(sd));
	sd.imbalance_pct = 125;
	memset(&env, 0, sizeof(env));
	env.sd = &sd;
	for (const auto &c : cases) {
		struct sg_lb_stats sgs;

		memset(&sgs, 0, sizeof(sgs));
		sgs.sum_nr_running = c.nr;
		sgs.group_weight = c.weight;
		sgs.group_capacity = c.capacity;
		sgs.group_usage = c.usage;
		KTEST_EXPECT_EQ(t, group_has_capacity(&env, &sgs), c.has_capacity);
	}

	// A CPU that lost capacity to other work, either side of the thresholds.
	struct rq rq;
	memset(&rq, 0, sizeof(rq));
	rq.cpu_capacity_orig = 1024;
	// The limit is 1024 x 100 = 102400. 820 x 125 = 102500 stays above it and 819 x 125 = 102375
	// falls below, so one unit of capacity flips the answer.
	rq.cpu_capacity = 820;
	sd.imbalance_pct = 125;
	KTEST_EXPECT(t, !check_cpu_capacity(&rq, &sd));	// 820 x 125 > 1024 x 100
	rq.cpu_capacity = 819;
	KTEST_EXPECT(t, check_cpu_capacity(&rq, &sd));
	sd.imbalance_pct = 110;
	// The same edge at 110 percent: 931 x 110 = 102410 and 930 x 110 = 102300. This shows that the
	// threshold follows the domain's imbalance_pct.
	rq.cpu_capacity = 931;
	KTEST_EXPECT(t, !check_cpu_capacity(&rq, &sd));
	rq.cpu_capacity = 930;
	KTEST_EXPECT(t, check_cpu_capacity(&rq, &sd));
}

// ---- Which tasks may move ----

static void migration_rules(struct ktest *t)
{
	static const struct {
		const char *what;
		bool fair, idle_policy, running, buddy, allowed_here;
		u64 ran_ago;
		unsigned int cost, failed, dst_running;
		bool want;
		// A task allowed on the destination clears LBF_ALL_PINNED even when it is then refused as
		// hot or running, hence the 0 in those rows. The pinned row keeps the flag and gains two
		// more.
		unsigned int want_flags;	// starting from LBF_ALL_PINNED
		int want_new_dst;
	} cases[] = {
		{ "ran 100 us ago: cache-hot", true, false, false, false, true, 100000, 500000, 0, 1,
		  false, 0, -1 },
		{ "hot, but balancing failed often", true, false, false, false, true, 100000, 500000, 2,
		  1, true, 0, -1 },
		{ "ran 1 ms ago", true, false, false, false, true, 1000000, 500000, 0, 1, true, 0, -1 },
		{ "migration cost -1: always hot", true, false, false, false, true, 1000000000,
		  (unsigned int)-1, 0, 1, false, 0, -1 },
		{ "migration cost 0: never hot", true, false, false, false, true, 0, 0, 0, 1, true, 0,
		  -1 },
		{ "a buddy where the destination runs work", true, false, false, true, true, 1000000,
		  500000, 0, 1, false, 0, -1 },
		{ "a buddy to an empty destination", true, false, false, true, true, 1000000, 500000, 0,
		  0, true, 0, -1 },
		{ "idle policy is never hot", true, true, false, false, true, 0, 500000, 0, 1, true, 0,
		  -1 },
		{ "another class is never hot", false, false, false, false, true, 0, 500000, 0, 1, true,
		  0, -1 },
		{ "running", true, false, true, false, true, 1000000, 500000, 0, 1, false, 0, -1 },
		{ "pinned elsewhere: a sibling takes it", true, false, false, false, false, 1000000,
		  500000, 0, 1, false, LBF_ALL_PINNED | LBF_SOME_PINNED | LBF_DST_PINNED, 1 },
	};
	static struct task_struct p;
	static struct rq src, dst;
	static struct cfs_rq cfs;
	struct sched_domain sd;
	struct cpumask cpus, grp;
	unsigned int saved_cost = sysctl_sched_migration_cost;

	memset(&sd, 0, sizeof(sd));
	// A row with 2 failed passes exceeds this limit of 1, and its hot task may move; rows with 0
	// failures stay under it.
	sd.cache_nice_tries = 1;
	cpumask_clear(&cpus);
	cpumask_bits(&cpus)[0] = 0xf;
	cpumask_clear(&grp);
	cpumask_bits(&grp)[0] = 0x3;	// destination 0 and its sibling 1
	for (const auto &c : cases) {
		struct lb_env env;

		// A sibling is a CPU this machine can have.
		if (c.want_new_dst >= nr_cpu_ids)
			continue;

		memset(&p, 0, sizeof(p));
		memset(&cfs, 0, sizeof(cfs));
		p.sched_class = c.fair ? &fair_sched_class : &rt_sched_class;
		p.policy = c.idle_policy ? SCHED_IDLE : SCHED_NORMAL;
		p.on_cpu = c.running;
		p.se.cfs_rq = &cfs;
		if (c.buddy)
			cfs.next = &p.se;
		cpumask_clear(&p.cpus_allowed);
		cpumask_set_cpu(c.allowed_here ? 0 : 1, &p.cpus_allowed);
		// Ten seconds on the clock keeps the subtraction below from wrapping, as the longest
		// ran_ago in the table is one second.
		src.clock_task = 10000000000ULL;
		p.se.exec_start = src.clock_task - c.ran_ago;
		// The two buddy rows differ in this count alone: with 1 task running the buddy stays, with
		// 0 it may move.
		dst.nr_running = c.dst_running;
		// This is the live system-wide tunable, not a copy, so it is saved before the loop and put
		// back right after it.
		sysctl_sched_migration_cost = c.cost;
		sd.nr_balance_failed = c.failed;

		memset(&env, 0, sizeof(env));
		env.sd = &sd;
		env.src_rq = &src;
		env.dst_rq = &dst;
		env.dst_cpu = 0;
		env.dst_grpmask = &grp;
		env.cpus = &cpus;
		env.new_dst_cpu = -1;
		env.flags = LBF_ALL_PINNED;
		bool got = can_migrate_task(&p, &env);
		if (got != c.want || env.flags != c.want_flags || env.new_dst_cpu != c.want_new_dst)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, flags %#x, new destination %d",
				   c.what, got, env.flags, env.new_dst_cpu);
		t->checks++;
	}
	sysctl_sched_migration_cost = saved_cost;

	// Pinned away with no sibling to offer (a new-idle pass), or a sibling already found.
	struct lb_env env;
	// Here dst_grpmask stays NULL and flags start at 0, so a task allowed on CPU 2 alone can add
	// LBF_SOME_PINNED and nothing else.
	memset(&env, 0, sizeof(env));
	env.sd = &sd;
	env.src_rq = &src;
	env.dst_rq = &dst;
	env.dst_cpu = 0;
	env.cpus = &cpus;
	env.new_dst_cpu = -1;
	cpumask_clear(&p.cpus_allowed);
	cpumask_set_cpu(2, &p.cpus_allowed);
	KTEST_EXPECT(t, !can_migrate_task(&p, &env));
	KTEST_EXPECT_EQ(t, env.flags, (unsigned int)LBF_SOME_PINNED);
	env.dst_grpmask = &grp;
	env.flags = LBF_DST_PINNED;
	// CPU 5 lies outside the sibling mask, so a second search would show up as a change to 1,
	// which the task is now allowed to use.
	env.new_dst_cpu = 5;
	cpumask_set_cpu(1, &p.cpus_allowed);
	KTEST_EXPECT(t, !can_migrate_task(&p, &env));
	KTEST_EXPECT_EQ(t, env.new_dst_cpu, 5);
	// The sibling must also be a candidate of the pass.
	env.flags = 0;
	// CPU 1 is still a sibling and still allowed for the task; removing it from the candidates is
	// the single reason no new destination is offered.
	cpumask_clear_cpu(1, &cpus);
	KTEST_EXPECT(t, !can_migrate_task(&p, &env));
	KTEST_EXPECT_EQ(t, env.flags, (unsigned int)LBF_SOME_PINNED);
}

// ---- Intervals ----

static void balance_intervals(struct ktest *t)
{
	// The expected values assume a 4 ms jiffy. An interval of 8 ms times busy_factor 32 is 256 ms,
	// or 64 jiffies, which fits under a maximum of 100 but is cut to 25 by the smaller one. The
	// factor applies just when busy is set.
	static const struct {
		unsigned int interval_ms, busy_factor;
		int busy;
		unsigned long max_interval;
		unsigned long want;
	} cases[] = {
		{ 8, 32, 0, 25, 2 },	// 8 ms is two jiffies
		{ 8, 32, 1, 25, 25 },	// 256 ms, clamped on one CPU
		{ 8, 32, 1, 100, 64 },	// four CPUs: room for 64 jiffies
		{ 1, 32, 0, 25, 1 },	// at least one jiffy
		{ 0, 32, 0, 25, 1 },
		{ 512, 32, 1, 100, 100 },
	};
	// The loop and update_max_interval() both overwrite this global, so the restore has to stay
	// last.
	unsigned long saved = max_load_balance_interval;
	struct sched_domain sd;

	memset(&sd, 0, sizeof(sd));
	for (const auto &c : cases) {
		sd.balance_interval = c.interval_ms;
		sd.busy_factor = c.busy_factor;
		max_load_balance_interval = c.max_interval;
		KTEST_EXPECT_EQ(t, get_sd_balance_interval(&sd, c.busy), c.want);
	}
	// Recomputes the maximum from the online CPUs, discarding the last row's value. At 250 jiffies
	// per second, one CPU gives 25 and four give 100, the limits used in the table.
	update_max_interval();
	KTEST_EXPECT_EQ(t, max_load_balance_interval, HZ * num_online_cpus() / 10);
	max_load_balance_interval = saved;
}

KTEST_SUITE(sched_balance_math, KTEST_CASE(imbalance_table), KTEST_CASE(pick_busiest_table),
	    KTEST_CASE(group_capacity_figures), KTEST_CASE(migration_rules),
	    KTEST_CASE(balance_intervals));
