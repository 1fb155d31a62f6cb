// Scheduling domains built from topology tables: arrangements of CPUs that this machine need
// not have (a fake table of thread, core and package numbers), then the machine's own CPUs
// through partitions and root domains.
//
// A hierarchy is checked through one line per CPU: for each level from the lowest
// "name:level:span:groups:flags", groups from the CPU's own one, each "cpus*capacity".
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/sysctl.h>
#include <norvo/ktest_mem.h>
#include <norvo/errno.h>
#include "sched.h"

// ---- A fake machine ----

static struct cpumask fake_smt[NR_CPUS], fake_llc[NR_CPUS], fake_all;

// ncpus CPUs numbered thread first, then core, then package; llc_per_pkg: the cores of a
// package share its last-level cache (else every core has its own).
static void fake_layout(int ncpus, int threads, int cores, bool llc_per_pkg)
{
	cpumask_clear(&fake_all);
	for (int i = 0; i < NR_CPUS; i++) {
		cpumask_clear(&fake_smt[i]);
		cpumask_clear(&fake_llc[i]);
	}
	for (int i = 0; i < ncpus; i++) {
		cpumask_set_cpu((unsigned int)i, &fake_all);
		for (int j = 0; j < ncpus; j++) {
			bool same_core = i / threads == j / threads;
			bool same_pkg = i / (threads * cores) == j / (threads * cores);

			if (same_core)
				cpumask_set_cpu((unsigned int)j, &fake_smt[i]);
			if (llc_per_pkg ? same_pkg : same_core)
				cpumask_set_cpu((unsigned int)j, &fake_llc[i]);
		}
	}
}

static const struct cpumask *fake_smt_mask(int cpu)
{
	return &fake_smt[cpu];
}
static const struct cpumask *fake_llc_mask(int cpu)
{
	return &fake_llc[cpu];
}
static const struct cpumask *fake_all_mask(int)
{
	return &fake_all;
}

static struct sched_domain_topology_level fake_topology[] = {
	{ .mask = fake_smt_mask, .sd_flags = cpu_smt_flags, .name = "SMT" },
	{ .mask = fake_llc_mask, .sd_flags = cpu_core_flags, .name = "MC" },
	{ .mask = fake_all_mask, .name = "DIE" },
	{},
};

static struct sched_domain *tree[NR_CPUS];

// Builds the hierarchy of map from table and removes the levels that add nothing, as
// attaching would; returns the builder's result.
static int build_tree(struct sched_domain_topology_level *table, const struct cpumask *map,
		      struct sched_domain_attr *attr = NULL)
{
	int ret;

	mutex_lock(&sched_domains_mutex);
	set_sched_topology(table);
	ret = build_sched_domain_tree(map, attr, tree, false);
	set_sched_topology(default_topology);
	mutex_unlock(&sched_domains_mutex);
	for (int i = 0; i < NR_CPUS; i++)
		tree[i] = sched_domain_collapse(tree[i]);
	return ret;
}

static void free_tree(void)
{
	free_sched_domain_tree(tree);
}

static void describe(struct sched_domain *sd, char *buf, size_t size)
{
	size_t n = 0;

	buf[0] = 0;
	for (; sd; sd = sd->parent) {
		n += (size_t)snprintf(buf + n, size - n, "%s%s:%d:%*pbl:", n ? " | " : "", sd->name,
				      sd->level, NR_CPUS, sd->span);
		struct sched_group *sg = sd->groups;
		do {
			n += (size_t)snprintf(buf + n, size - n, "%s%*pbl*%u", sg == sd->groups ? "" : "/",
					      NR_CPUS, sg->cpumask, sg->sgc->capacity);
			sg = sg->next;
		} while (sg != sd->groups);
		n += (size_t)snprintf(buf + n, size - n, ":%x", sd->flags);
	}
}

static void expect_tree(struct ktest *t, int cpu, const char *want)
{
	char got[256];

	describe(tree[cpu], got, sizeof(got));
	KTEST_EXPECT_STREQ(t, got, want);
}

// ---- Arrangements ----

static void domains_of_arrangements(struct ktest *t)
{
	static const struct {
		int ncpus, threads, cores;
		bool llc_per_pkg;
		unsigned long map;	// 0: every CPU
		int cpu;
		const char *want;
	} cases[] = {
		// One CPU: every level spans one CPU and goes.
		{ 1, 1, 1, true, 0, 0, "" },
		// One CPU per package (QEMU's sockets): only the machine-wide level stays.
		{ 2, 1, 1, true, 0, 0, "DIE:2:0-1:0*1024/1*1024:102f" },
		{ 2, 1, 1, true, 0, 1, "DIE:2:0-1:1*1024/0*1024:102f" },
		{ 4, 1, 1, true, 0, 2, "DIE:2:0-3:2*1024/3*1024/0*1024/1*1024:102f" },
		// Two hyper-threaded cores sharing a cache: the cache level spans all, no DIE.
		{ 4, 2, 2, true, 0, 1, "SMT:0:0-1:1*1024/0*1024:12af | MC:1:0-3:0-1*2048/2-3*2048:22f" },
		// Two packages of two cores, no hyper-threads.
		{ 4, 1, 2, true, 0, 3, "MC:1:2-3:3*1024/2*1024:22f | DIE:2:0-3:2-3*2048/0-1*2048:102f" },
		// Two packages of two hyper-threaded cores: all three levels.
		{ 8, 2, 2, true, 0, 5,
		  "SMT:0:4-5:5*1024/4*1024:12af | MC:1:4-7:4-5*2048/6-7*2048:22f | "
		  "DIE:2:0-7:4-7*4096/0-3*4096:102f" },
		// Cores with caches of their own: the cache level equals the thread level and goes.
		{ 4, 2, 2, false, 0, 2, "SMT:0:2-3:2*1024/3*1024:12af | DIE:2:0-3:2-3*2048/0-1*2048:102f" },
		// Four cores sharing one cache: a single level.
		{ 4, 1, 4, true, 0, 0, "MC:1:0-3:0*1024/1*1024/2*1024/3*1024:22f" },
		// A partition inside the machine: only its CPUs count.
		{ 4, 1, 2, true, 0x3, 1, "MC:1:0-1:1*1024/0*1024:22f" },
		{ 4, 1, 1, true, 0xa, 3, "DIE:2:1,3:3*1024/1*1024:102f" },
		{ 4, 1, 1, true, 0x4, 2, "" },
	};

	for (const auto &c : cases) {
		struct cpumask map;

		fake_layout(c.ncpus, c.threads, c.cores, c.llc_per_pkg);
		if (c.map)
			cpumask_bits(&map)[0] = c.map;
		else
			cpumask_copy(&map, &fake_all);
		KTEST_EXPECT_EQ(t, build_tree(fake_topology, &map), 0);
		expect_tree(t, c.cpu, c.want);
		free_tree();
	}
}

// Each group's figures: its weight, the CPUs that balance for it, and all its CPUs busy.
static void group_weights_and_balance_cpus(struct ktest *t)
{
	fake_layout(8, 2, 2, true);
	KTEST_ASSERT(t, build_tree(fake_topology, &fake_all) == 0);
	for (int cpu = 0; cpu < 8; cpu++) {
		struct sched_domain *sd;

		for (sd = tree[cpu]; sd; sd = sd->parent) {
			struct sched_group *sg = sd->groups;
			unsigned int covered = 0;

			KTEST_EXPECT(t, cpumask_test_cpu(cpu, sched_group_cpus(sg)));
			KTEST_EXPECT_EQ(t, sd->span_weight, cpumask_weight(sched_domain_span(sd)));
			do {
				KTEST_EXPECT_EQ(t, sg->group_weight, cpumask_weight(sched_group_cpus(sg)));
				KTEST_EXPECT_EQ(t, group_balance_cpu(sg), cpumask_first(sched_group_cpus(sg)));
				KTEST_EXPECT_EQ(t, atomic_read(&sg->sgc->nr_busy_cpus), (int)sg->group_weight);
				KTEST_EXPECT_EQ(t, covered & cpumask_bits(sched_group_cpus(sg))[0], 0UL);
				covered |= (unsigned int)cpumask_bits(sched_group_cpus(sg))[0];
				sg = sg->next;
			} while (sg != sd->groups);
			KTEST_EXPECT_EQ(t, covered, cpumask_bits(sched_domain_span(sd))[0]);
			if (sd->parent)
				KTEST_EXPECT(t, cpumask_subset(sched_domain_span(sd),
							       sched_domain_span(sd->parent)));
		}
	}
	// The CPUs of one span share one ring of groups.
	KTEST_EXPECT(t, tree[4]->parent->groups->next == tree[6]->parent->groups);
	KTEST_EXPECT(t, tree[0]->parent->parent->groups->next == tree[5]->parent->parent->groups);
	free_tree();
}

static void relax_level(struct ktest *t)
{
	static const struct {
		int attr;	// -2: no attribute
		int def;
		const char *want;
	} cases[] = {
		{ -2, -1, "SMT:0:0-1:0*1024/1*1024:12af | MC:1:0-3:0-1*2048/2-3*2048:22f | "
			  "DIE:2:0-7:0-3*4096/4-7*4096:102f" },
		{ 1, -1, "SMT:0:0-1:0*1024/1*1024:12bf | MC:1:0-3:0-1*2048/2-3*2048:23f | "
			 "DIE:2:0-7:0-3*4096/4-7*4096:102d" },
		{ 0, -1, "SMT:0:0-1:0*1024/1*1024:12bf | MC:1:0-3:0-1*2048/2-3*2048:22d | "
			 "DIE:2:0-7:0-3*4096/4-7*4096:102d" },
		// Without an attribute, or with -1, the boot parameter's level applies.
		{ -2, 0, "SMT:0:0-1:0*1024/1*1024:12bf | MC:1:0-3:0-1*2048/2-3*2048:22d | "
			 "DIE:2:0-7:0-3*4096/4-7*4096:102d" },
		{ -1, 2, "SMT:0:0-1:0*1024/1*1024:12bf | MC:1:0-3:0-1*2048/2-3*2048:23f | "
			 "DIE:2:0-7:0-3*4096/4-7*4096:103f" },
		// An attribute wins over the boot parameter.
		{ 0, 2, "SMT:0:0-1:0*1024/1*1024:12bf | MC:1:0-3:0-1*2048/2-3*2048:22d | "
			"DIE:2:0-7:0-3*4096/4-7*4096:102d" },
	};
	int saved = default_relax_domain_level;

	fake_layout(8, 2, 2, true);
	for (const auto &c : cases) {
		struct sched_domain_attr attr = { c.attr };

		default_relax_domain_level = c.def;
		KTEST_EXPECT_EQ(t, build_tree(fake_topology, &fake_all, c.attr == -2 ? NULL : &attr), 0);
		expect_tree(t, 0, c.want);
		free_tree();
	}
	default_relax_domain_level = saved;
}

// A level whose masks are not nested is reported and widened to contain the level below.
static void broken_topology_widened(struct ktest *t)
{
	struct ktest_log log;

	fake_layout(4, 2, 2, true);
	// CPU 0's cache level leaves out its own sibling, CPU 1.
	cpumask_clear_cpu(1, &fake_llc[0]);
	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, build_tree(fake_topology, &fake_all), 0);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "BUG: arch topology borken"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "     the SMT domain not a subset of the MC domain"), 1);
	expect_tree(t, 0, "SMT:0:0-1:0*1024/1*1024:12af | MC:1:0-3:0-1*2048/2-3*2048:22f");
	free_tree();
}

// Overlapping levels: each domain has private groups, the spans of the level-below domains of
// its CPUs, sharing capacity records between domains.
static const struct cpumask *pair_mask(int cpu)
{
	return &fake_smt[cpu];
}
static struct cpumask near_masks[NR_CPUS];
static const struct cpumask *near_mask(int cpu)
{
	return &near_masks[cpu];
}
static struct sched_domain_topology_level overlap_topology[] = {
	{ .mask = pair_mask, .sd_flags = cpu_smt_flags, .name = "PAIR" },
	{ .mask = near_mask, .flags = SDTL_OVERLAP, .name = "NEAR" },
	{},
};

static void overlapping_groups(struct ktest *t)
{
	// Three pairs in a ring; each pair's neighbourhood is itself and the next pair.
	fake_layout(6, 2, 1, false);
	for (int i = 0; i < 6; i++) {
		int pair = i / 2, next = (pair + 1) % 3;

		cpumask_clear(&near_masks[i]);
		cpumask_bits(&near_masks[i])[0] = (3UL << (2 * pair)) | (3UL << (2 * next));
	}
	KTEST_ASSERT(t, build_tree(overlap_topology, &fake_all) == 0);
	expect_tree(t, 0, "PAIR:0:0-1:0*1024/1*1024:12af | NEAR:1:0-3:0-1*2048/2-3*2048:302f");
	expect_tree(t, 3, "PAIR:0:2-3:3*1024/2*1024:12af | NEAR:1:2-5:2-3*2048/4-5*2048:302f");
	expect_tree(t, 4, "PAIR:0:4-5:4*1024/5*1024:12af | NEAR:1:0-1,4-5:4-5*2048/0-1*2048:302f");
	// The pair 0-1 in CPU 0's and CPU 4's domains: two groups, one capacity record.
	struct sched_group *g0 = tree[0]->parent->groups, *g4 = tree[4]->parent->groups->next;
	KTEST_EXPECT(t, g0 != g4);
	KTEST_EXPECT(t, g0->sgc == g4->sgc);
	// CPUs 0, 1, 4 and 5 all have the pair in their neighbourhood.
	KTEST_EXPECT_EQ(t, atomic_read(&g0->sgc->ref), 4);
	KTEST_EXPECT_EQ(t, cpumask_bits(sched_group_mask(g0))[0], 0x3UL);
	free_tree();
}

// ---- What the log shows ----

static void debug_lines(struct ktest *t)
{
	static const char *const want[] = {
		"CPU3 attaching sched-domain:",
		" domain 0: span 2-3 level MC",
		"  groups: 3 2",
		"  domain 1: span 0-3 level DIE",
		"   groups: 2-3 (cpu_capacity = 2048) 0-1 (cpu_capacity = 2048)",
		"CPU0 attaching NULL sched-domain.",
	};
	struct ktest_log log;
	char line[160];
	bool saved = sched_debug_enabled;
	unsigned int n = 0;

	fake_layout(4, 1, 2, true);
	KTEST_ASSERT(t, build_tree(fake_topology, &fake_all) == 0);
	ktest_log_start(&log);
	sched_debug_enabled = true;
	sched_domain_debug(tree[3], 3);
	sched_domain_debug(NULL, 0);
	sched_debug_enabled = saved;
	while (ktest_log_next(&log, line, sizeof(line)) && n < ARRAY_SIZE(want)) {
		KTEST_EXPECT_STREQ(t, line, want[n]);
		n++;
	}
	KTEST_EXPECT_EQ(t, n, ARRAY_SIZE(want));
	free_tree();

	// Without "sched_debug" nothing is printed.
	sched_debug_enabled = false;
	ktest_log_start(&log);
	sched_domain_debug(NULL, 0);
	sched_debug_enabled = saved;
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "attaching"), 0);
}

// ---- Degenerate levels ----

static void degenerate_rules(struct ktest *t)
{
	static struct sched_group one, a, b;
	static struct sched_domain sd, parent;
	static const struct {
		int flags;
		unsigned long span;
		bool two_groups;
		int want;
	} cases[] = {
		{ 0x2f, 0x1, true, 1 },		// one CPU
		{ 0x2f, 0x3, true, 0 },		// balances two groups
		{ 0x1, 0x3, false, 1 },		// balances a single group
		{ 0x20, 0x3, false, 0 },	// wake-affine keeps it
		{ 0x0, 0x3, true, 1 },		// no balancing flag
	};

	one.next = &one;
	a.next = &b;
	b.next = &a;
	for (const auto &c : cases) {
		memset(&sd, 0, sizeof(sd));
		sd.flags = c.flags;
		sd.span[0] = c.span;
		sd.groups = c.two_groups ? &a : &one;
		KTEST_EXPECT_EQ(t, sd_degenerate(&sd), c.want);
	}

	// A parent with the child's span and no flag the child lacks adds nothing; with a
	// single group its balancing flags do not count.
	static const struct {
		int cflags, pflags;
		unsigned long pspan;
		bool ptwo;
		int want;
	} pcases[] = {
		{ 0x2f, 0x2f, 0x3, true, 1 },
		{ 0x2f, 0x22f, 0x3, true, 0 },	// the parent shares a cache the child does not
		{ 0x2f, 0x22f, 0x3, false, 1 },
		{ 0x2f, 0x2f, 0xf, true, 0 },	// wider
		{ 0x2f, 0x102f, 0x3, false, 1 },
		{ 0x2f, 0x402f, 0x3, false, 0 },	// NUMA is not a balancing flag
	};
	for (const auto &c : pcases) {
		memset(&sd, 0, sizeof(sd));
		memset(&parent, 0, sizeof(parent));
		sd.flags = c.cflags;
		sd.span[0] = 0x3;
		sd.groups = &a;
		parent.flags = c.pflags;
		parent.span[0] = c.pspan;
		parent.groups = c.ptwo ? &a : &one;
		KTEST_EXPECT_EQ(t, sd_parent_degenerate(&sd, &parent), c.want);
	}
}

// ---- This machine ----

static void partition_of_this_machine(struct ktest *t)
{
	cpumask_var_t *doms = alloc_sched_domains(1);
	int cpu = (int)cpumask_first(cpu_active_mask), nr = (int)cpumask_weight(cpu_active_mask);

	KTEST_ASSERT(t, doms != NULL);
	cpumask_copy(doms[0], cpu_active_mask);
	partition_sched_domains(1, doms, NULL);

	struct root_domain *rd = cpu_rq(cpu)->rd;
	KTEST_EXPECT(t, rd != &def_root_domain);
	KTEST_EXPECT(t, cpumask_equal(rd->span, cpu_active_mask));
	KTEST_EXPECT(t, cpumask_equal(rd->online, cpu_active_mask));
	KTEST_EXPECT_EQ(t, atomic_read(&rd->refcount), nr);
	for (int i = 0; i < nr_cpu_ids; i++) {
		if (!cpu_active(i))
			continue;
		struct sched_domain *sd = cpu_rq(i)->sd;

		KTEST_EXPECT(t, cpu_rq(i)->rd == rd);
		if (nr == 1) {
			// Alone, the CPU has nothing to balance with.
			KTEST_EXPECT(t, sd == NULL);
			KTEST_EXPECT_EQ(t, per_cpu(sd_llc_id, i), i);
			KTEST_EXPECT_EQ(t, per_cpu(sd_llc_size, i), 1);
			continue;
		}
		KTEST_ASSERT(t, sd != NULL);
		while (sd->parent)
			sd = sd->parent;
		KTEST_EXPECT(t, cpumask_equal(sched_domain_span(sd), cpu_active_mask));
	}
	KTEST_EXPECT(t, cpumask_empty(def_root_domain.span) ||
				!cpumask_intersects(def_root_domain.span, cpu_active_mask));

	// The same mask again: nothing is rebuilt.
	doms = alloc_sched_domains(1);
	KTEST_ASSERT(t, doms != NULL);
	cpumask_copy(doms[0], cpu_active_mask);
	partition_sched_domains(1, doms, NULL);
	KTEST_EXPECT(t, cpu_rq(cpu)->rd == rd);

	// An attribute that differs rebuilds.
	doms = alloc_sched_domains(1);
	struct sched_domain_attr *attr =
		(struct sched_domain_attr *)kmalloc(sizeof(*attr), GFP_KERNEL);
	KTEST_ASSERT(t, doms && attr);
	attr->relax_domain_level = 0;
	cpumask_copy(doms[0], cpu_active_mask);
	partition_sched_domains(1, doms, attr);
	KTEST_EXPECT(t, cpu_rq(cpu)->rd != rd);

	// The default partition again: every active CPU that is not isolated.
	partition_sched_domains(1, NULL, NULL);
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, cpu_rq(cpu)->rd->span));
	KTEST_EXPECT(t, cpu_rq(cpu)->rd != &def_root_domain);
}

// Attaching a run queue moves it between root domains: spans, online masks, references.
static void root_domain_membership(struct ktest *t)
{
	struct root_domain *rd = (struct root_domain *)kmalloc(sizeof(*rd), GFP_KERNEL);
	int cpu = (int)smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct root_domain *old = rq->rd;
	int old_refs = atomic_read(&old->refcount);

	KTEST_ASSERT(t, rd != NULL);
	// A private domain that the test keeps a reference on, so it is never freed under it.
	KTEST_EXPECT_EQ(t, init_rootdomain(rd), 0);
	atomic_set(&rd->refcount, 1);
	KTEST_EXPECT_EQ(t, rd->dl_bw.bw, (950000ULL << 20) / 1000000ULL);

	atomic_inc(&old->refcount);	// nor the old one
	rq_attach_root(rq, rd);
	KTEST_EXPECT(t, rq->rd == rd);
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, rd->span));
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, rd->online));
	KTEST_EXPECT_EQ(t, rq->online, 1);
	KTEST_EXPECT(t, !cpumask_test_cpu(cpu, old->span));
	KTEST_EXPECT(t, !cpumask_test_cpu(cpu, old->online));
	KTEST_EXPECT_EQ(t, atomic_read(&rd->refcount), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&old->refcount), old_refs);

	rq_attach_root(rq, old);
	KTEST_EXPECT(t, rq->rd == old);
	KTEST_EXPECT(t, cpumask_empty(rd->span));
	KTEST_EXPECT(t, cpumask_empty(rd->online));
	KTEST_EXPECT_EQ(t, atomic_read(&rd->refcount), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&old->refcount), old_refs + 1);
	atomic_dec(&old->refcount);
	kfree(rd);
}

// ---- The sysctl directory ----

static char sysctl_io[64];

static struct ctl_table *sysctl_entry(struct ctl_table *table, const char *name)
{
	for (; table && table->procname; table++)
		if (!strcmp(table->procname, name))
			return table;
	return NULL;
}

static int sysctl_write(struct ctl_table *entry, const char *text)
{
	size_t len = strlen(text);
	loff_t pos = 0;

	memcpy(sysctl_io, text, len);
	return entry->proc_handler(entry, 1, ktest_user_ptr(sysctl_io), &len, &pos);
}

static const char *sysctl_read(struct ctl_table *entry)
{
	size_t len = sizeof(sysctl_io) - 1;
	loff_t pos = 0;

	memset(sysctl_io, 0, sizeof(sysctl_io));
	entry->proc_handler(entry, 0, ktest_user_ptr(sysctl_io), &len, &pos);
	return sysctl_io;
}

static void domain_files(struct ktest *t)
{
	static const char *const names[] = {
		"min_interval", "max_interval", "busy_idx", "idle_idx", "newidle_idx", "wake_idx",
		"forkexec_idx", "busy_factor", "imbalance_pct", "cache_nice_tries", "flags",
		"max_newidle_lb_cost", "name",
	};

	fake_layout(4, 1, 1, true);
	KTEST_ASSERT(t, build_tree(fake_topology, &fake_all) == 0);
	struct sched_domain *sd = tree[0];
	struct ctl_table *table = sd_alloc_ctl_domain_table(sd);
	KTEST_ASSERT(t, table != NULL);
	for (const char *name : names) {
		struct ctl_table *e = sysctl_entry(table, name);

		KTEST_ASSERT(t, e != NULL);
		KTEST_EXPECT_EQ(t, e->mode, strcmp(name, "name") ? 0644 : 0444);
	}

	// Load indexes stay within the history kept: 5 is refused and the value kept.
	struct ctl_table *busy = sysctl_entry(table, "busy_idx");
	KTEST_EXPECT_EQ(t, sysctl_write(busy, "5"), -EINVAL);
	KTEST_EXPECT_EQ(t, sd->busy_idx, 2U);
	KTEST_EXPECT_EQ(t, sysctl_write(busy, "4"), 0);
	KTEST_EXPECT_EQ(t, sd->busy_idx, 4U);
	KTEST_EXPECT_EQ(t, sysctl_write(sysctl_entry(table, "imbalance_pct"), "140"), 0);
	KTEST_EXPECT_EQ(t, sd->imbalance_pct, 140U);
	KTEST_EXPECT_EQ(t, sysctl_write(sysctl_entry(table, "max_interval"), "77"), 0);
	KTEST_EXPECT_EQ(t, sd->max_interval, 77UL);
	// The cost file shows the low 32 bits of the 64-bit figure.
	sd->max_newidle_lb_cost = (7ULL << 32) | 123456;
	KTEST_EXPECT_STREQ(t, sysctl_read(sysctl_entry(table, "max_newidle_lb_cost")), "123456\n");
	KTEST_EXPECT_STREQ(t, sysctl_read(sysctl_entry(table, "name")), "DIE\n");
	KTEST_EXPECT_STREQ(t, sysctl_read(sysctl_entry(table, "flags")), "4143\n");
	kfree(table);
	free_tree();
}

// After a partition the directory has one entry per possible CPU, each with its levels.
static void domain_directory(struct ktest *t)
{
	partition_sched_domains(1, NULL, NULL);
	struct ctl_table *dir = sysctl_entry(sd_ctl_root, "kernel");
	KTEST_ASSERT(t, dir != NULL);
	dir = sysctl_entry(dir->child, "sched_domain");
	KTEST_ASSERT(t, dir != NULL && dir->child != NULL);
	KTEST_EXPECT_EQ(t, dir->mode, 0555);

	int n = 0;
	for (struct ctl_table *cpu = dir->child; cpu->procname; cpu++, n++) {
		char want[16];
		int levels = 0;
		struct sched_domain *sd;

		snprintf(want, sizeof(want), "cpu%d", n);
		KTEST_EXPECT_STREQ(t, cpu->procname, want);
		KTEST_EXPECT_EQ(t, cpu->mode, 0555);
		rcu_read_lock_sched();
		for_each_domain(n, sd)
			levels++;
		rcu_read_unlock_sched();
		int files = 0;
		for (struct ctl_table *d = cpu->child; d && d->procname; d++, files++) {
			snprintf(want, sizeof(want), "domain%d", files);
			KTEST_EXPECT_STREQ(t, d->procname, want);
			KTEST_EXPECT(t, sysctl_entry(d->child, "imbalance_pct") != NULL);
		}
		KTEST_EXPECT_EQ(t, files, levels);
	}
	KTEST_EXPECT_EQ(t, n, (int)num_possible_cpus());
}

KTEST_SUITE(sched_topology, KTEST_CASE(domains_of_arrangements),
	    KTEST_CASE(group_weights_and_balance_cpus), KTEST_CASE(relax_level),
	    KTEST_CASE(broken_topology_widened), KTEST_CASE(overlapping_groups),
	    KTEST_CASE(debug_lines), KTEST_CASE(degenerate_rules),
	    KTEST_CASE(partition_of_this_machine), KTEST_CASE(root_domain_membership),
	    KTEST_CASE(domain_files), KTEST_CASE(domain_directory));
