// Scheduling domains and root domains: building the per-CPU domain hierarchy from the topology
// table, removing levels that add nothing, attaching it and a root domain to each run queue, and
// replacing the partition of the CPUs into separately balanced sets.
//
// Invariants: every run queue belongs to exactly one root domain (def_root_domain until a
// partition claims it), and a CPU's domains all contain the CPU, each one a superset of the one
// below. Readers see rq->sd and the per-CPU shortcuts under rcu_read_lock_sched(); a replaced
// hierarchy or root domain is freed after a sched grace period. sched_domains_mutex serialises
// every change of the partition; root-domain membership changes under the run-queue lock.
#include "sched.h"
#include "cpudeadline.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/kstrtox.h>
#include <norvo/errno.h>
#include <norvo/sysctl.h>
#include <norvo/cpu.h>
#include <norvo/notifier.h>
#include <norvo/cpuset.h>
#include <asm/smp_ops.h>

// Builds a tree of balancing domains for each CPU of a partition, then publishes it on the CPU's
// run queue together with a root domain shared by the partition. The builder takes its blocks from
// temporary per-level arrays, links domains and groups, claims what the finished trees use and
// frees the rest. Attaching collapses redundant levels, swaps the run queue's pointers and retires
// the old tree through RCU. Repartitioning compares old and new CPU sets, so that unchanged sets
// keep their trees, and takes the sysctl directory down around the change. The notifiers at the
// end drive this from CPU hot-plug, and their priorities make the active mask change before the
// partition is recomputed.
DEFINE_MUTEX(sched_domains_mutex);
cpumask_var_t cpu_isolated_map;
cpumask_var_t fallback_doms;
struct root_domain def_root_domain;
// Highest level number built so far. Building raises it and nothing here lowers it, so it can
// exceed the depth of the present trees.
int sched_domain_level_max;
// Negative means no request: the balancing flags chosen by sd_init() then stand.
int default_relax_domain_level = -1;
bool sched_debug_enabled;

// The current partition; doms_cur may be &fallback_doms, which is never freed.
static cpumask_var_t *doms_cur;
static int ndoms_cur;
static struct sched_domain_attr *dattr_cur;

// Every CPU number a mask may hold, not only those of this machine: arrangements that are not
// this machine's are built too (tests).
#define for_each_map_cpu(cpu, mask) for_each_set_bit(cpu, cpumask_bits(mask), NR_CPUS)

// Shortcuts into the CPU's own tree, recomputed by update_top_cache_domain() at each attach. They
// point at domains that the tree owns and hold no reference of their own.
DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(struct sched_domain *, sd_busy);
DEFINE_PER_CPU(struct sched_domain *, sd_numa);
DEFINE_PER_CPU(struct sched_domain *, sd_asym);

// ---- Boot parameters ----

static int __init isolated_cpu_setup(char *str)
{
	struct cpumask map;

	// A malformed list isolates nothing.
	if (cpulist_parse(str, &map) < 0)
		return 1;
	cpumask_copy(cpu_isolated_map, &map);
	return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

static int __init setup_relax_domain_level(char *str)
{
	// A string that does not parse leaves the level as it was. The return of 1 below marks the
	// option as handled in both cases.
	if (kstrtoint(str, 0, &default_relax_domain_level))
		pr_warn("Unable to set relax_domain_level\n");
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

static int __init sched_debug_setup(char *)
{
	sched_debug_enabled = true;
	return 0;
}
early_param("sched_debug", sched_debug_setup);

// ---- The topology table ----

int cpu_smt_flags(void)
{
	return SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES;
}

int cpu_core_flags(void)
{
	return SD_SHARE_PKG_RESOURCES;
}

const struct cpumask *cpu_smt_mask(int cpu)
{
	return cpu_sibling_mask(cpu);
}

static const struct cpumask *cpu_llc_mask(int cpu)
{
	return cpu_coregroup_mask(cpu);
}

const struct cpumask *cpu_cpu_mask(int)
{
	return cpu_online_mask;
}

// Ordered from the narrowest level to the widest, since the builder makes each entry the parent of
// the one before it. The empty entry ends the table.
struct sched_domain_topology_level default_topology[] = {
	{ .mask = cpu_smt_mask, .sd_flags = cpu_smt_flags, .name = "SMT" },
	{ .mask = cpu_llc_mask, .sd_flags = cpu_core_flags, .name = "MC" },
	{ .mask = cpu_cpu_mask, .name = "DIE" },
	{},
};

struct sched_domain_topology_level *sched_domain_topology = default_topology;

// The table is kept by pointer and the builder stores its working arrays in each level's data
// member, so it must stay allocated and writable for as long as domains may be rebuilt.
void set_sched_topology(struct sched_domain_topology_level *tl)
{
	sched_domain_topology = tl;
}

// ---- Root domains ----

static void free_rootdomain(struct rcu_head *rcu)
{
	struct root_domain *rd = container_of(rcu, struct root_domain, rcu);

	cpudl_cleanup(&rd->cpudl);
	cpupri_cleanup(&rd->cpupri);
	kfree(rd);
}

// Leaves the reference count at zero: references are counted by rq_attach_root(), one per run
// queue. On failure nothing stays allocated inside rd, so the caller has just the block itself to
// release.
int init_rootdomain(struct root_domain *rd)
{
	memset(rd, 0, sizeof(*rd));
	init_dl_bw(&rd->dl_bw);
	if (cpudl_init(&rd->cpudl) != 0)
		return -ENOMEM;
	if (cpupri_init(&rd->cpupri) != 0) {
		cpudl_cleanup(&rd->cpudl);
		return -ENOMEM;
	}
	return 0;
}

void init_defrootdomain(void)
{
	init_rootdomain(&def_root_domain);
	// Must follow init_rootdomain(), whose memset would wipe the count. This extra reference keeps
	// the statically allocated domain from reaching zero and being passed to kfree() when the last
	// run queue leaves it.
	atomic_set(&def_root_domain.refcount, 1);
}

static struct root_domain *alloc_rootdomain(void)
{
	struct root_domain *rd = (struct root_domain *)kmalloc(sizeof(*rd), GFP_KERNEL);

	if (!rd)
		return NULL;
	if (init_rootdomain(rd) != 0) {
		kfree(rd);
		return NULL;
	}
	return rd;
}

void set_rq_online(struct rq *rq)
{
	const struct sched_class *cls;

	if (rq->online)
		return;
	// The bit is set before the class callbacks run, and set_rq_offline() clears it after them, so
	// in both directions the callbacks find this CPU marked online in rq->rd.
	cpumask_set_cpu((unsigned int)rq->cpu, rq->rd->online);
	rq->online = 1;
	for_each_class(cls)
		if (cls->rq_online)
			cls->rq_online(rq);
}

void set_rq_offline(struct rq *rq)
{
	const struct sched_class *cls;

	if (!rq->online)
		return;
	for_each_class(cls)
		if (cls->rq_offline)
			cls->rq_offline(rq);
	cpumask_clear_cpu(rq->cpu, rq->rd->online);
	rq->online = 0;
}

// Moves a run queue from its present root domain to rd under the run-queue lock. The order
// matters: the queue goes offline while rq->rd still names the old domain, because the class
// callbacks and the online mask work through that pointer, and it comes online again after the
// pointer names the new one. A CPU that is not active joins the span but stays offline.
void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
	struct root_domain *old_rd = NULL;
	unsigned long flags;

	raw_spin_lock_irqsave(&rq->lock, flags);
	if (rq->rd) {
		old_rd = rq->rd;
		if (cpumask_test_cpu(rq->cpu, old_rd->online))
			set_rq_offline(rq);
		cpumask_clear_cpu(rq->cpu, old_rd->span);
		// Freed only once no run queue refers to it; def_root_domain keeps its own reference.
		if (!atomic_dec_and_test(&old_rd->refcount))
			old_rd = NULL;
	}
	atomic_inc(&rd->refcount);
	rq->rd = rd;
	cpumask_set_cpu((unsigned int)rq->cpu, rd->span);
	if (cpumask_test_cpu(rq->cpu, cpu_active_mask))
		set_rq_online(rq);
	raw_spin_unlock_irqrestore(&rq->lock, flags);

	// old_rd is non-NULL here just when this queue held the last reference. Readers that fetched
	// the pointer earlier may still be using it, hence the deferred free.
	if (old_rd)
		call_rcu_sched(&old_rd->rcu, free_rootdomain);
}

// ---- Freeing ----

static void free_sched_groups(struct sched_group *sg, int free_sgc)
{
	struct sched_group *tmp, *first = sg;

	if (!sg)
		return;
	do {
		tmp = sg->next;
		if (free_sgc && atomic_dec_and_test(&sg->sgc->ref))
			kfree(sg->sgc);
		kfree(sg);
		sg = tmp;
	} while (sg != first);
}

static void free_sched_domain(struct rcu_head *rcu)
{
	struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);

	// Overlapping domains own private groups; normal ones share the level's groups, each
	// counted by the domains that point at it.
	if (sd->flags & SD_OVERLAP) {
		free_sched_groups(sd->groups, 1);
	} else if (atomic_dec_and_test(&sd->groups->ref)) {
		kfree(sd->groups->sgc);
		kfree(sd->groups);
	}
	kfree(sd);
}

static void destroy_sched_domain(struct sched_domain *sd)
{
	call_rcu_sched(&sd->rcu, free_sched_domain);
}

// Walks upwards from the lowest domain, fetching the parent before the domain is handed to RCU. A
// NULL sd is an empty tree and does nothing.
static void destroy_sched_domains(struct sched_domain *sd)
{
	while (sd) {
		struct sched_domain *parent = sd->parent;

		destroy_sched_domain(sd);
		sd = parent;
	}
}

// ---- Degenerate levels ----

#define SD_BALANCING_FLAGS                                                                 \
	(SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK | SD_BALANCE_EXEC |        \
	 SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES | SD_SHARE_POWERDOMAIN)

// A level is worth keeping if it spans more than one CPU and either has two or more groups to
// balance between or takes part in affine wake-ups. The test of groups against groups->next
// recognises a ring of one group.
int sd_degenerate(struct sched_domain *sd)
{
	if (cpumask_weight(sched_domain_span(sd)) == 1)
		return 1;
	if ((sd->flags & SD_BALANCING_FLAGS) && sd->groups != sd->groups->next)
		return 0;
	if (sd->flags & SD_WAKE_AFFINE)
		return 0;
	return 1;
}

// Decides whether parent can go while sd stays. Spans must match, and the parent may have no flag
// that the child lacks. Flags that need several groups are first removed from the comparison when
// the parent has a single one; with child flags 0b0011 and remaining parent flags 0b0001 the
// result is 1, with 0b0101 it is 0.
int sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
	unsigned long cflags = (unsigned long)sd->flags, pflags = (unsigned long)parent->flags;

	if (sd_degenerate(parent))
		return 1;
	if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
		return 0;
	// A parent with a single group balances nothing the child does not.
	if (parent->groups == parent->groups->next)
		pflags &= ~(unsigned long)(SD_BALANCING_FLAGS | SD_PREFER_SIBLING | SD_SERIALIZE);
	return !(~cflags & pflags);
}

// Drops the levels of a CPU's hierarchy that add nothing; returns the new lowest domain.
struct sched_domain *sched_domain_collapse(struct sched_domain *sd)
{
	struct sched_domain *tmp;

	for (tmp = sd; tmp;) {
		struct sched_domain *parent = tmp->parent;

		if (!parent)
			break;
		// After a removal tmp stays where it is, so the same domain is next compared with its new
		// parent and several redundant levels in a row all disappear.
		if (sd_parent_degenerate(tmp, parent)) {
			tmp->parent = parent->parent;
			if (parent->parent)
				parent->parent->child = tmp;
			// The level that stays balances for the one dropped, so it keeps its
			// preference for spreading over siblings.
			if (parent->flags & SD_PREFER_SIBLING)
				tmp->flags |= SD_PREFER_SIBLING;
			destroy_sched_domain(parent);
		} else {
			tmp = tmp->parent;
		}
	}
	// The loop removes parents and so cannot remove the bottom level. Example: on a CPU without
	// siblings the lowest span is {0} and the next is 0-3; the loop keeps both, then this step
	// drops {0} and 0-3 becomes the lowest domain. One step is enough, because a second single-CPU
	// level would already have gone as a degenerate parent.
	if (sd && sd_degenerate(sd)) {
		tmp = sd;
		sd = sd->parent;
		destroy_sched_domain(tmp);
		if (sd)
			sd->child = NULL;
	}
	return sd;
}

// ---- The hierarchy as the log shows it ----

static int sched_domain_debug_one(struct sched_domain *sd, int cpu, int level,
				  struct cpumask *groupmask)
{
	struct sched_group *group = sd->groups;
	struct cpumask *span = sched_domain_span(sd);

	cpumask_clear(groupmask);
	// The level doubles as the field width of an empty string, which indents higher domains
	// further.
	printk(KERN_DEBUG "%*s domain %d: ", level, "", level);
	if (!(sd->flags & SD_LOAD_BALANCE)) {
		printk(KERN_CONT "does not load-balance\n");
		if (sd->parent)
			printk(KERN_ERR "ERROR: !SD_LOAD_BALANCE domain has parent");
		return -1;
	}
	printk(KERN_CONT "span %*pbl level %s\n", NR_CPUS, cpumask_bits(span), sd->name);
	if (!cpumask_test_cpu(cpu, span))
		printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
	if (group && !cpumask_test_cpu(cpu, sched_group_cpus(group)))
		printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);

	printk(KERN_DEBUG "%*s groups:", level + 1, "");
	do {
		if (!group) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: group is NULL\n");
			break;
		}
		if (cpumask_empty(sched_group_cpus(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: empty group\n");
			break;
		}
		if (!(sd->flags & SD_OVERLAP) &&
		    cpumask_intersects(groupmask, sched_group_cpus(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: repeated CPUs\n");
			break;
		}
		cpumask_or(groupmask, groupmask, sched_group_cpus(group));
		printk(KERN_CONT " %*pbl", NR_CPUS, cpumask_bits(sched_group_cpus(group)));
		if (group->sgc->capacity != SCHED_CAPACITY_SCALE)
			printk(KERN_CONT " (cpu_capacity = %d)", group->sgc->capacity);
		group = group->next;
	} while (group != sd->groups);
	printk(KERN_CONT "\n");

	if (!cpumask_equal(span, groupmask))
		printk(KERN_ERR "ERROR: groups don't span domain->span\n");
	if (sd->parent && !cpumask_subset(span, sched_domain_span(sd->parent)))
		printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
	return 0;
}

void sched_domain_debug(struct sched_domain *sd, int cpu)
{
	struct cpumask groupmask;
	int level = 0;

	if (!sched_debug_enabled)
		return;
	if (!sd) {
		printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
		return;
	}
	printk(KERN_DEBUG "CPU%d attaching sched-domain:\n", cpu);
	for (; sd; sd = sd->parent, level++)
		if (sched_domain_debug_one(sd, cpu, level, &groupmask))
			break;
}

// ---- Attaching ----

static struct sched_domain *highest_flag_domain(int cpu, int flag)
{
	struct sched_domain *sd, *hsd = NULL;

	for_each_domain(cpu, sd) {
		if (!(sd->flags & flag))
			break;
		hsd = sd;
	}
	return hsd;
}

static struct sched_domain *lowest_flag_domain(int cpu, int flag)
{
	struct sched_domain *sd;

	for_each_domain(cpu, sd)
		if (sd->flags & flag)
			break;
	return sd;
}

static void update_top_cache_domain(int cpu)
{
	struct sched_domain *sd, *busy_sd = NULL;
	// These defaults describe a CPU that shares its cache with nobody: a set of one, named after
	// itself. If CPUs 0-3 share a cache, all four get id 0 and size 4, so equal ids mean a shared
	// cache.
	int id = cpu, size = 1;

	sd = highest_flag_domain(cpu, SD_SHARE_PKG_RESOURCES);
	if (sd) {
		id = (int)cpumask_first(sched_domain_span(sd));
		size = (int)cpumask_weight(sched_domain_span(sd));
		busy_sd = sd->parent;
	}
	rcu_assign_pointer(per_cpu(sd_busy, cpu), busy_sd);
	rcu_assign_pointer(per_cpu(sd_llc, cpu), sd);
	per_cpu(sd_llc_size, cpu) = size;
	per_cpu(sd_llc_id, cpu) = id;
	rcu_assign_pointer(per_cpu(sd_numa, cpu), lowest_flag_domain(cpu, SD_NUMA));
	rcu_assign_pointer(per_cpu(sd_asym, cpu), highest_flag_domain(cpu, SD_ASYM_PACKING));
}

// Makes sd the live tree of cpu and takes over its ownership. A NULL sd detaches the CPU, leaving
// it without domains but still in a root domain. Both callers here hold rcu_read_lock_sched()
// around their loop over the CPUs.
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct sched_domain *old;

	sd = sched_domain_collapse(sd);
	sched_domain_debug(sd, cpu);
	rq_attach_root(rq, rd);
	// The old tree is retired after the new pointer is published; in the other order a reader
	// could start on a tree already queued for freeing.
	old = rq->sd;
	rcu_assign_pointer(rq->sd, sd);
	destroy_sched_domains(old);
	update_top_cache_domain(cpu);
}

// ---- Building ----

static void free_sd_data(struct sd_data *sdd)
{
	for (unsigned int j = 0; j < NR_CPUS; j++) {
		if (sdd->sd) {
			struct sched_domain *sd = sdd->sd[j];

			// An overlapping domain that was not claimed may hold private groups.
			if (sd && (sd->flags & SD_OVERLAP))
				free_sched_groups(sd->groups, 0);
			kfree(sd);
		}
		if (sdd->sg)
			kfree(sdd->sg[j]);
		if (sdd->sgc)
			kfree(sdd->sgc[j]);
	}
	kfree(sdd->sd);
	kfree(sdd->sg);
	kfree(sdd->sgc);
	sdd->sd = NULL;
	sdd->sg = NULL;
	sdd->sgc = NULL;
}

// The per-CPU arrays are NR_CPUS long so that a map may name any CPU number.
static int alloc_sd_data(struct sd_data *sdd, const struct cpumask *cpu_map)
{
	unsigned int j;

	sdd->sd = (struct sched_domain **)kzalloc(NR_CPUS * sizeof(void *), GFP_KERNEL);
	sdd->sg = (struct sched_group **)kzalloc(NR_CPUS * sizeof(void *), GFP_KERNEL);
	sdd->sgc = (struct sched_group_capacity **)kzalloc(NR_CPUS * sizeof(void *), GFP_KERNEL);
	if (!sdd->sd || !sdd->sg || !sdd->sgc)
		return -ENOMEM;
	for_each_map_cpu(j, cpu_map) {
		struct sched_domain *sd = (struct sched_domain *)kzalloc(sizeof(*sd), GFP_KERNEL);
		struct sched_group *sg = (struct sched_group *)kzalloc(sizeof(*sg), GFP_KERNEL);
		struct sched_group_capacity *sgc =
			(struct sched_group_capacity *)kzalloc(sizeof(*sgc), GFP_KERNEL);

		// Stored before the check, so that after a partial failure free_sd_data() finds the blocks
		// that were obtained. Nothing is unwound here.
		sdd->sd[j] = sd;
		sdd->sg[j] = sg;
		sdd->sgc[j] = sgc;
		if (!sd || !sg || !sgc)
			return -ENOMEM;
		sg->next = sg;
	}
	return 0;
}

static void set_domain_attribute(struct sched_domain *sd, struct sched_domain_attr *attr)
{
	int request;

	// A partition's own level wins if it is not negative, otherwise the boot parameter applies,
	// and if that is negative too the flags stay as they are. With a request of 1, levels 0 and 1
	// get wake and new-idle balancing while level 2 loses both.
	if (!attr || attr->relax_domain_level < 0) {
		if (default_relax_domain_level < 0)
			return;
		request = default_relax_domain_level;
	} else {
		request = attr->relax_domain_level;
	}
	if (request < sd->level)
		sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
	else
		sd->flags |= (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

static struct sched_domain *sd_init(struct sched_domain_topology_level *tl, int cpu)
{
	struct sd_data *sdd = &tl->data;
	struct sched_domain *sd = sdd->sd[cpu];
	// Counted from the level's full mask, before build_sched_domain() restricts the span to the
	// partition. A mask of 8 CPUs gives intervals of 8 to 16 even if the partition contains just 4
	// of them.
	unsigned int sd_weight = cpumask_weight(tl->mask(cpu));
	int sd_flags = tl->sd_flags ? tl->sd_flags() : 0;

	if (WARN_ONCE(sd_flags & ~TOPOLOGY_SD_FLAGS, "wrong sd_flags in topology description\n"))
		sd_flags &= TOPOLOGY_SD_FLAGS;

	// Clears links and span as well, so the level number starts at 0 and the group pointer at
	// NULL. The failure path depends on that NULL for overlapping domains whose groups were not
	// built.
	memset(sd, 0, sizeof(*sd));
	sd->min_interval = sd_weight;
	sd->max_interval = 2 * sd_weight;
	sd->busy_factor = 32;
	sd->imbalance_pct = 125;
	sd->balance_interval = sd_weight;
	sd->last_balance = jiffies;
	sd->next_decay_max_lb_cost = jiffies;
	sd->name = tl->name;
	sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
		    SD_WAKE_AFFINE | sd_flags;

	// Threads of one core are tested first because the SMT level also carries the shared-cache
	// flag; in the other order it would be tuned as a plain cache level. The 125 set above
	// survives just for levels with neither flag.
	if (sd->flags & SD_SHARE_CPUCAPACITY) {
		sd->flags |= SD_PREFER_SIBLING;
		sd->imbalance_pct = 110;
		sd->smt_gain = 1178;	// about 15% more than one thread alone
	} else if (sd->flags & SD_SHARE_PKG_RESOURCES) {
		sd->imbalance_pct = 117;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
	} else {
		sd->flags |= SD_PREFER_SIBLING;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
		sd->idle_idx = 1;
	}
	// The way back to the level's arrays, through which the group builders reach the domains of
	// other CPUs at the same level.
	sd->private_ = sdd;
	return sd;
}

static struct sched_domain *build_sched_domain(struct sched_domain_topology_level *tl,
					       const struct cpumask *cpu_map,
					       struct sched_domain_attr *attr,
					       struct sched_domain *child, int cpu)
{
	struct sched_domain *sd = sd_init(tl, cpu);

	// Limiting the span to cpu_map keeps balancing inside the partition, whatever the hardware
	// mask covers.
	cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));
	if (child) {
		// Levels are counted from the bottom of the built tree: the first domain keeps 0 and each
		// parent is one higher.
		sd->level = child->level + 1;
		sched_domain_level_max = max(sched_domain_level_max, sd->level);
		child->parent = sd;
		sd->child = child;
		if (!cpumask_subset(sched_domain_span(child), sched_domain_span(sd))) {
			pr_err("BUG: arch topology borken\n");
			pr_err("     the %s domain not a subset of the %s domain\n", child->name,
			       sd->name);
			// Balancing assumes nesting: widen rather than build a broken tree.
			cpumask_or(sched_domain_span(sd), sched_domain_span(sd),
				   sched_domain_span(child));
		}
	}
	set_domain_attribute(sd, attr);
	return sd;
}

// The group of a normal domain that cpu belongs to: named by the first CPU of cpu's child
// domain, whose group and capacity blocks it uses.
static int get_group(int cpu, struct sd_data *sdd, struct sched_group **sg)
{
	struct sched_domain *sd = sdd->sd[cpu];
	struct sched_domain *child = sd->child;

	if (child)
		cpu = (int)cpumask_first(sched_domain_span(child));
	if (sg) {
		*sg = sdd->sg[cpu];
		(*sg)->sgc = sdd->sgc[cpu];
		atomic_set(&(*sg)->sgc->ref, 1);
	}
	return cpu;
}

// Links the groups of a non-overlapping domain into a ring shared by the CPUs of the span. With
// sibling pairs 0-1 and 2-3 under a span of 0-3, CPU 0 makes group 0 from {0,1} and group 2 from
// {2,3} and links 0 -> 2 -> 0; CPUs 1 to 3 just point at their own group in that ring.
static int build_sched_groups(struct sched_domain *sd, int cpu)
{
	struct sched_group *first = NULL, *last = NULL;
	struct sd_data *sdd = (struct sd_data *)sd->private_;
	const struct cpumask *span = sched_domain_span(sd);
	struct cpumask covered;
	unsigned int i;

	get_group(cpu, sdd, &sd->groups);
	// One reference per domain pointing at the group. claim_allocations() reads the count to see
	// whether the group is in use, and free_sched_domain() drops it.
	atomic_inc(&sd->groups->ref);
	// The caller visits CPUs in ascending order, so the first CPU of the span has linked the ring
	// before the others arrive here. Building it again would be wasted work.
	if ((unsigned int)cpu != cpumask_first(span))
		return 0;

	cpumask_clear(&covered);
	for_each_map_cpu(i, span) {
		struct sched_group *sg;
		int group;
		unsigned int j;

		if (cpumask_test_cpu((int)i, &covered))
			continue;
		group = get_group((int)i, sdd, &sg);
		cpumask_setall(sched_group_mask(sg));
		for_each_map_cpu(j, span) {
			if (get_group((int)j, sdd, NULL) != group)
				continue;
			cpumask_set_cpu(j, &covered);
			cpumask_set_cpu(j, sched_group_cpus(sg));
		}
		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
	}
	// The span contains cpu, so at least one group was made and last is not NULL.
	last->next = first;
	return 0;
}

// The CPUs that may balance for an overlapping group: those whose domain at this level
// spans the whole group.
static void build_group_mask(struct sched_domain *sd, struct sched_group *sg)
{
	struct sd_data *sdd = (struct sd_data *)sd->private_;
	unsigned int i;

	for_each_map_cpu(i, sched_group_cpus(sg)) {
		struct sched_domain *sibling = sdd->sd[i];

		if (!cpumask_subset(sched_group_cpus(sg), sched_domain_span(sibling)))
			continue;
		cpumask_set_cpu(i, sched_group_mask(sg));
	}
}

// Gives this CPU's domain a private ring of groups, since spans that overlap differ from CPU to
// CPU and cannot share one. Each group is the child span of the first CPU not yet covered, or that
// CPU alone at the lowest level. Groups may overlap: covered prevents starting from a CPU already
// included, not including one twice.
static int build_overlap_sched_groups(struct sched_domain *sd, int cpu)
{
	struct sched_group *first = NULL, *last = NULL, *groups = NULL, *sg;
	const struct cpumask *span = sched_domain_span(sd);
	struct sd_data *sdd = (struct sd_data *)sd->private_;
	struct cpumask covered;
	unsigned int i;

	cpumask_clear(&covered);
	for_each_map_cpu(i, span) {
		struct sched_domain *sibling = sdd->sd[i];
		const struct cpumask *sg_span;

		if (cpumask_test_cpu((int)i, &covered))
			continue;
		if (!cpumask_test_cpu((int)i, sched_domain_span(sibling)))
			continue;
		sg = (struct sched_group *)kzalloc(sizeof(*sg), GFP_KERNEL);
		if (!sg)
			goto fail;
		if (sibling->child)
			cpumask_copy(sched_group_cpus(sg), sched_domain_span(sibling->child));
		else
			cpumask_set_cpu(i, sched_group_cpus(sg));
		sg_span = sched_group_cpus(sg);
		cpumask_or(&covered, &covered, sg_span);

		// The group is private but its capacity block is shared with the groups that other CPUs'
		// domains derive from the same CPU i. The first user, seeing the count go from 0 to 1,
		// fills in the balance mask for all of them.
		sg->sgc = sdd->sgc[i];
		if (atomic_inc_return(&sg->sgc->ref) == 1)
			build_group_mask(sd, sg);
		// A starting value that counts each CPU as full, so a group of four gets four times the
		// scale. init_sched_groups_capacity() replaces it when it handles the group's balancing
		// CPU.
		sg->sgc->capacity = (unsigned int)(SCHED_CAPACITY_SCALE * cpumask_weight(sg_span));

		// The domain's list starts at the group holding cpu, unless another group names
		// cpu as its balancer.
		if ((!groups && cpumask_test_cpu(cpu, sg_span)) ||
		    group_balance_cpu(sg) == (unsigned int)cpu)
			groups = sg;
		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
		// The ring is closed after each addition, not once at the end, so that free_sched_groups()
		// can walk it if a later allocation fails.
		last->next = first;
	}
	sd->groups = groups;
	return 0;

fail:
	free_sched_groups(first, 0);
	return -ENOMEM;
}

// Blocks a built hierarchy uses are taken out of the builder's arrays so that the final clean
// up leaves them alone.
static void claim_allocations(int cpu, struct sched_domain *sd)
{
	struct sd_data *sdd = (struct sd_data *)sd->private_;

	WARN_ON_ONCE(sdd->sd[cpu] != sd);
	sdd->sd[cpu] = NULL;
	if (atomic_read(&sdd->sg[cpu]->ref))
		sdd->sg[cpu] = NULL;
	if (atomic_read(&sdd->sgc[cpu]->ref))
		sdd->sgc[cpu] = NULL;
}

static void init_sched_groups_capacity(int cpu, struct sched_domain *sd, bool machine)
{
	struct sched_group *sg = sd->groups;

	do {
		sg->group_weight = cpumask_weight(sched_group_cpus(sg));
		sg = sg->next;
	} while (sg != sd->groups);

	// The loop has come back to the domain's first group, the one holding cpu. Its capacity is
	// computed by a single CPU, the group's balancer; the others have set the weights and leave.
	if ((unsigned int)cpu != group_balance_cpu(sg))
		return;
	if (machine) {
		update_group_capacity(sd, cpu);
	} else {
		// A map that is not the machine's has no run queues to measure: full CPUs.
		unsigned int capacity = 0;

		// Sums the child's groups, which together make up this group. Two single-thread groups at
		// full scale below therefore give twice the scale here.
		if (sd->child) {
			struct sched_group *g = sd->child->groups;

			do {
				capacity += g->sgc->capacity;
				g = g->next;
			} while (g != sd->child->groups);
		} else {
			capacity = SCHED_CAPACITY_SCALE;
		}
		sg->sgc->capacity = capacity;
	}
	// The group starts with every CPU counted as busy.
	atomic_set(&sg->sgc->nr_busy_cpus, (int)sg->group_weight);
}

static void free_domain_data(void)
{
	struct sched_domain_topology_level *tl;

	for_each_sd_topology(tl)
		free_sd_data(&tl->data);
}

// Builds the trees of cpu_map without attaching them. It creates and links the domains, then forms
// groups, which needs the domains of other CPUs to exist, and then claims blocks and computes
// capacities. lowest must have NR_CPUS entries; on failure they are all NULL. With machine false,
// capacities come from the map alone, without touching run queues. The levels' working arrays are
// shared state, so two builds must not run at once.
int build_sched_domain_tree(const struct cpumask *cpu_map, struct sched_domain_attr *attr,
			    struct sched_domain **lowest, bool machine)
{
	struct sched_domain_topology_level *tl;
	struct sched_domain *sd;
	int i, ret = -ENOMEM;

	for (i = 0; i < NR_CPUS; i++)
		lowest[i] = NULL;
	for_each_sd_topology(tl)
		if (alloc_sd_data(&tl->data, cpu_map))
			goto out;

	for_each_map_cpu(i, cpu_map) {
		sd = NULL;
		for_each_sd_topology(tl) {
			sd = build_sched_domain(tl, cpu_map, attr, sd, i);
			// The first table entry is the bottom of the tree; the parents are reached from it.
			if (tl == sched_domain_topology)
				lowest[i] = sd;
			if ((tl->flags & SDTL_OVERLAP) || sched_feat(FORCE_SD_OVERLAP))
				sd->flags |= SD_OVERLAP;
			// Once a domain covers the whole map, a wider level would add no CPU. For a map of 0-3
			// that shares one cache, building stops at MC and the DIE blocks stay unclaimed.
			if (cpumask_equal(cpu_map, sched_domain_span(sd)))
				break;
		}
	}

	for_each_map_cpu(i, cpu_map) {
		for (sd = lowest[i]; sd; sd = sd->parent) {
			sd->span_weight = cpumask_weight(sched_domain_span(sd));
			if (sd->flags & SD_OVERLAP)
				ret = build_overlap_sched_groups(sd, i);
			else
				ret = build_sched_groups(sd, i);
			if (ret)
				goto out_unbuilt;
		}
	}

	// From the highest CPU down, so that the capacities of lower levels are known before a
	// group above sums them.
	for (i = NR_CPUS - 1; i >= 0; i--) {
		if (!cpumask_test_cpu(i, cpu_map))
			continue;
		for (sd = lowest[i]; sd; sd = sd->parent) {
			claim_allocations(i, sd);
			init_sched_groups_capacity(i, sd, machine);
		}
	}
	ret = 0;
	goto out;

out_unbuilt:
	// The domains still belong to the arrays, which are about to be freed, so the caller must not
	// be left with pointers to them.
	for (i = 0; i < NR_CPUS; i++)
		lowest[i] = NULL;
out:
	// Runs after success too, where it frees just the blocks that no tree claimed.
	free_domain_data();
	return ret;
}

// Retires trees that a caller built and still owns. Clearing the slots makes a second call
// harmless.
void free_sched_domain_tree(struct sched_domain **lowest)
{
	for (int i = 0; i < NR_CPUS; i++) {
		destroy_sched_domains(lowest[i]);
		lowest[i] = NULL;
	}
}

// Gives one set of CPUs its own root domain and trees and makes them live. If the trees cannot be
// built, the CPUs are left as they were, since attaching starts after the last step that can fail.
int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr)
{
	struct sched_domain **lowest;
	struct root_domain *rd;
	int i, ret = -ENOMEM;

	lowest = (struct sched_domain **)kzalloc(NR_CPUS * sizeof(void *), GFP_KERNEL);
	if (!lowest)
		return -ENOMEM;
	rd = alloc_rootdomain();
	if (!rd)
		goto out;
	ret = build_sched_domain_tree(cpu_map, attr, lowest, true);
	if (ret)
		goto out_free_rd;

	rcu_read_lock_sched();
	for_each_map_cpu(i, cpu_map)
		cpu_attach_domain(lowest[i], rd, i);
	rcu_read_unlock_sched();

out_free_rd:
	if (!atomic_read(&rd->refcount))
		kfree(rd);
out:
	kfree(lowest);
	return ret;
}

// ---- The sysctl directory ----

// "kernel/sched_domain/cpu<N>/domain<L>/<field>", rebuilt with every partition. The directory
// tables and their names are allocated here; the leaf entries point into live domains, which is
// why the directory goes before, and comes back after, every change of the hierarchy.
static struct ctl_table sd_ctl_dir[] = {
	{ .procname = "sched_domain", .mode = 0555 },
	{},
};
struct ctl_table sd_ctl_root[] = {
	{ .procname = "kernel", .mode = 0555, .child = sd_ctl_dir },
	{},
};
static bool sd_sysctl_registered;
static struct ctl_table_header *sd_sysctl_header;

static int min_load_idx = 0;
static int max_load_idx = CPU_LOAD_IDX_MAX - 1;

// The longest domain name a file shows.
#define SD_NAME_MAX 128

static void sd_free_ctl_entry(struct ctl_table **tablep)
{
	struct ctl_table *entry;

	// Only directories own what they point at: their tables and their names.
	for (entry = *tablep; entry->mode; entry++) {
		if (entry->child)
			sd_free_ctl_entry(&entry->child);
		if (!entry->proc_handler)
			kfree(entry->procname);
	}
	kfree(*tablep);
	*tablep = NULL;
}

static void set_table_entry(struct ctl_table *entry, const char *procname, void *data, int maxlen,
			    umode_t mode, proc_handler *handler, bool load_idx)
{
	entry->procname = procname;
	entry->data = data;
	entry->maxlen = maxlen;
	entry->mode = mode;
	entry->proc_handler = handler;
	// Restricts the value to 0 up to CPU_LOAD_IDX_MAX - 1, for fields that serve as load indices.
	// The other entries get no limits.
	if (load_idx) {
		entry->extra1 = &min_load_idx;
		entry->extra2 = &max_load_idx;
	}
}

struct ctl_table *sd_alloc_ctl_domain_table(struct sched_domain *sd)
{
	// Thirteen entries are filled and the fourteenth stays zero as the terminator. Adding a field
	// means enlarging this count.
	struct ctl_table *table = (struct ctl_table *)kcalloc(14, sizeof(struct ctl_table), GFP_KERNEL);

	if (!table)
		return NULL;
	set_table_entry(&table[0], "min_interval", &sd->min_interval, sizeof(long), 0644,
			proc_doulongvec_minmax, false);
	set_table_entry(&table[1], "max_interval", &sd->max_interval, sizeof(long), 0644,
			proc_doulongvec_minmax, false);
	set_table_entry(&table[2], "busy_idx", &sd->busy_idx, sizeof(int), 0644,
			proc_dointvec_minmax, true);
	set_table_entry(&table[3], "idle_idx", &sd->idle_idx, sizeof(int), 0644,
			proc_dointvec_minmax, true);
	set_table_entry(&table[4], "newidle_idx", &sd->newidle_idx, sizeof(int), 0644,
			proc_dointvec_minmax, true);
	set_table_entry(&table[5], "wake_idx", &sd->wake_idx, sizeof(int), 0644,
			proc_dointvec_minmax, true);
	set_table_entry(&table[6], "forkexec_idx", &sd->forkexec_idx, sizeof(int), 0644,
			proc_dointvec_minmax, true);
	set_table_entry(&table[7], "busy_factor", &sd->busy_factor, sizeof(int), 0644,
			proc_dointvec_minmax, false);
	set_table_entry(&table[8], "imbalance_pct", &sd->imbalance_pct, sizeof(int), 0644,
			proc_dointvec_minmax, false);
	set_table_entry(&table[9], "cache_nice_tries", &sd->cache_nice_tries, sizeof(int), 0644,
			proc_dointvec_minmax, false);
	set_table_entry(&table[10], "flags", &sd->flags, sizeof(int), 0644, proc_dointvec_minmax,
			false);
	// The low half of the 64-bit cost (little-endian).
	set_table_entry(&table[11], "max_newidle_lb_cost", &sd->max_newidle_lb_cost, sizeof(long),
			0644, proc_doulongvec_minmax, false);
	set_table_entry(&table[12], "name", (void *)sd->name, SD_NAME_MAX, 0444, proc_dostring,
			false);
	return table;
}

static struct ctl_table *sd_alloc_ctl_cpu_table(int cpu)
{
	struct ctl_table *entry, *table;
	struct sched_domain *sd;
	int domain_num = 0, i = 0;

	for_each_domain(cpu, sd)
		domain_num++;
	// The additional zeroed entry ends the table, so a CPU without domains gets an empty
	// directory.
	entry = table = (struct ctl_table *)kcalloc((size_t)domain_num + 1, sizeof(struct ctl_table),
						    GFP_KERNEL);
	if (!table)
		return NULL;
	for_each_domain(cpu, sd) {
		entry->procname = kasprintf(GFP_KERNEL, "domain%d", i);
		entry->mode = 0555;
		entry->child = sd_alloc_ctl_domain_table(sd);
		entry++;
		i++;
	}
	return table;
}

static void register_sched_domain_sysctl(void)
{
	int i, cpu_num = (int)num_possible_cpus();
	struct ctl_table *entry =
		(struct ctl_table *)kcalloc((size_t)cpu_num + 1, sizeof(struct ctl_table), GFP_KERNEL);

	WARN_ON(sd_ctl_dir[0].child);
	sd_ctl_dir[0].child = entry;
	// Without memory for the directory nothing is registered; scheduling is unaffected, and the
	// next partition change tries again.
	if (!entry)
		return;
	for_each_possible_cpu(i) {
		entry->procname = kasprintf(GFP_KERNEL, "cpu%d", i);
		entry->mode = 0555;
		entry->child = sd_alloc_ctl_cpu_table(i);
		entry++;
	}
	WARN_ON(sd_sysctl_registered);
	sd_sysctl_registered = true;
	sd_sysctl_header = register_sysctl_table(sd_ctl_root);
}

static void unregister_sched_domain_sysctl(void)
{
	sd_sysctl_registered = false;
	unregister_sysctl_table(sd_sysctl_header);
	sd_sysctl_header = NULL;
	if (sd_ctl_dir[0].child)
		sd_free_ctl_entry(&sd_ctl_dir[0].child);
}

// ---- Partitions ----

cpumask_var_t *alloc_sched_domains(unsigned int ndoms)
{
	// The masks are not initialised; the caller must fill each one before handing the array to
	// partition_sched_domains().
	return (cpumask_var_t *)kmalloc(ndoms * sizeof(cpumask_var_t), GFP_KERNEL);
}

void free_sched_domains(cpumask_var_t doms[], unsigned int)
{
	kfree(doms);
}

// Returning 0 says that the hardware layout has not changed, which allows matching sets to keep
// their trees. A nonzero value would switch off both comparisons below and rebuild every set.
static int arch_update_cpu_topology(void)
{
	return 0;
}

// Leaves the CPUs without domains and moves their run queues to the default root domain, from
// which a later build claims them.
static void detach_destroy_domains(const struct cpumask *cpu_map)
{
	unsigned int i;

	rcu_read_lock_sched();
	for_each_map_cpu(i, cpu_map)
		cpu_attach_domain(NULL, &def_root_domain, (int)i);
	rcu_read_unlock_sched();
}

// Absent attributes compare as relax level -1.
static bool dattrs_equal(struct sched_domain_attr *cur, int idx_cur, struct sched_domain_attr *nw,
			 int idx_new)
{
	if (!nw && !cur)
		return true;
	int a = cur ? cur[idx_cur].relax_domain_level : -1;
	int b = nw ? nw[idx_new].relax_domain_level : -1;
	return a == b;
}

// Replaces the partition by difference and takes ownership of doms_new and dattr_new. Going from
// {0-3},{4-7} to {0-3},{4-5},{6-7} leaves the first set alone, detaches 4-7, then builds the two
// new sets. Detaching comes first for the whole partition, so that a CPU changing sets has left
// its old one before it joins another. A NULL doms_new means one default set of the active,
// non-isolated CPUs.
void partition_sched_domains(int ndoms_new, cpumask_var_t doms_new[],
			     struct sched_domain_attr *dattr_new)
{
	int i, j, n, new_topology;

	mutex_lock(&sched_domains_mutex);
	unregister_sched_domain_sysctl();
	new_topology = arch_update_cpu_topology();

	// With no new list nothing can match, so the first loop detaches every current set.
	n = doms_new ? ndoms_new : 0;
	for (i = 0; i < ndoms_cur; i++) {
		for (j = 0; j < n && !new_topology; j++)
			if (cpumask_equal(doms_cur[i], doms_new[j]) &&
			    dattrs_equal(dattr_cur, i, dattr_new, j))
				goto match1;
		detach_destroy_domains(doms_cur[i]);
match1:;
	}

	n = ndoms_cur;
	if (!doms_new) {
		// Everything was detached above, so nothing may be taken for unchanged. doms_cur may
		// itself be fallback_doms, just overwritten: comparing would then match the mask with
		// itself and leave its CPUs without domains.
		n = 0;
		doms_new = &fallback_doms;
		cpumask_andnot(doms_new[0], cpu_active_mask, cpu_isolated_map);
		WARN_ON_ONCE(dattr_new);
	}
	for (i = 0; i < ndoms_new; i++) {
		for (j = 0; j < n && !new_topology; j++)
			if (cpumask_equal(doms_new[i], doms_cur[j]) &&
			    dattrs_equal(dattr_new, i, dattr_cur, j))
				goto match2;
		build_sched_domains(doms_new[i], dattr_new ? dattr_new + i : NULL);
match2:;
	}

	// The arrays passed in last time are released after the final comparison that reads them. The
	// ones stored now are freed by the next call.
	if (doms_cur != &fallback_doms)
		free_sched_domains(doms_cur, (unsigned int)ndoms_cur);
	kfree(dattr_cur);
	doms_cur = doms_new;
	dattr_cur = dattr_new;
	ndoms_cur = ndoms_new;
	register_sched_domain_sysctl();
	mutex_unlock(&sched_domains_mutex);
}

// ---- CPU hot-plug of run queues ----

static int migration_call(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	// Masking the frozen bit treats suspend and resume like ordinary hot-plug here; the cpuset
	// callbacks below tell them apart.
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		rq->calc_load_update = calc_load_update;
		break;
	case CPU_ONLINE:
		raw_spin_lock_irqsave(&rq->lock, flags);
		// The queue comes online in whichever root domain holds it by now. If rq_attach_root() has
		// already done so, set_rq_online() returns at once.
		if (rq->rd) {
			BUG_ON(!cpumask_test_cpu(cpu, rq->rd->span));
			set_rq_online(rq);
		}
		raw_spin_unlock_irqrestore(&rq->lock, flags);
		break;
	case CPU_DYING:
		// On the dying CPU with every other CPU stopped: wake-ups queued for it land first,
		// then everything but the stopper moves away.
		sched_ttwu_pending();
		raw_spin_lock_irqsave(&rq->lock, flags);
		if (rq->rd) {
			BUG_ON(!cpumask_test_cpu(cpu, rq->rd->span));
			set_rq_offline(rq);
		}
		migrate_tasks((unsigned int)cpu);
		// The one task left is the stopper that runs this code.
		BUG_ON(rq->nr_running != 1);
		raw_spin_unlock_irqrestore(&rq->lock, flags);
		break;
	case CPU_DEAD:
		calc_load_migrate(rq);
		break;
	}
	update_max_interval();
	return NOTIFY_OK;
}

static int sched_cpu_active(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_STARTING:
		cpu_rq(cpu)->age_stamp = sched_clock_cpu(cpu);
		return NOTIFY_OK;
	case CPU_ONLINE:
	// An unplug that was given up had already cleared the active bit in sched_cpu_inactive(), so
	// it is set again here.
	case CPU_DOWN_FAILED:
		set_cpu_active((unsigned int)cpu, true);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

static int sched_cpu_inactive(struct notifier_block *, unsigned long action, void *hcpu)
{
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_DOWN_PREPARE:
		set_cpu_active((unsigned int)(unsigned long)hcpu, false);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

// The cpuset controller rebuilds the partition from its tree after every change of the active
// CPUs; while a suspend takes CPUs down one by one, the single default domain stands in.
static int num_cpus_frozen;

static int cpuset_cpu_active(struct notifier_block *, unsigned long action, void *)
{
	switch (action) {
	case CPU_ONLINE:
		cpuset_update_active_cpus(true);
		return NOTIFY_OK;
	case CPU_ONLINE | CPU_TASKS_FROZEN:
	case CPU_DOWN_FAILED | CPU_TASKS_FROZEN:
		// Resuming CPUs one by one: rebuild once, when the last of them is back.
		num_cpus_frozen--;
		if (likely(num_cpus_frozen)) {
			partition_sched_domains(1, NULL, NULL);
			return NOTIFY_OK;
		}
		cpuset_update_active_cpus(true);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

static int cpuset_cpu_inactive(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;

	switch (action) {
	case CPU_DOWN_PREPARE: {
		struct dl_bw *dl_b;
		bool overflow;
		unsigned long flags;
		unsigned int cpus;

		rcu_read_lock_sched();
		dl_b = &cpu_rq(cpu)->rd->dl_bw;
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		{
			struct cpumask active;

			cpumask_and(&active, cpu_rq(cpu)->rd->span, cpu_active_mask);
			cpus = cpumask_weight(&active);
		}
		// The bandwidth granted must still fit with one CPU fewer (64-bit product).
		overflow = dl_b->bw != (u64)-1 && dl_b->bw * (u64)(cpus - 1) < dl_b->total_bw;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		rcu_read_unlock_sched();
		if (overflow)
			return notifier_from_errno(-EBUSY);
		cpuset_update_active_cpus(false);
		return NOTIFY_OK;
	}
	case CPU_DOWN_PREPARE | CPU_TASKS_FROZEN:
		// Counted so that resume can tell when the last CPU has returned. The cpusets themselves
		// are left untouched, which lets their partition be restored then.
		num_cpus_frozen++;
		partition_sched_domains(1, NULL, NULL);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

static int __init migration_init(void)
{
	void *cpu = (void *)(unsigned long)smp_processor_id();
	int err;

	// The CPU running this came up before the notifier was registered, so its two events are
	// replayed by hand.
	err = migration_call(NULL, CPU_UP_PREPARE, cpu);
	BUG_ON(notifier_to_errno(err));
	migration_call(NULL, CPU_ONLINE, cpu);
	cpu_notifier(migration_call, 10);
	// Higher priorities run first. Coming up, the active bit is set at the highest priority and
	// the cpuset callback follows one step lower; going down, the bit is cleared one step before
	// the cpuset callback at the lowest priority. Either way the partition is computed from an
	// active mask that is already up to date.
	cpu_notifier(sched_cpu_active, 2147483647);
	cpu_notifier(sched_cpu_inactive, -2147483647);
	return 0;
}
early_initcall(migration_init);

// Sets up the first partition, a single set of the active CPUs that are not isolated. If its array
// cannot be allocated, fallback_doms stands in, which partition_sched_domains() knows not to free.
void sched_init_domains(void)
{
	mutex_lock(&sched_domains_mutex);
	arch_update_cpu_topology();
	ndoms_cur = 1;
	doms_cur = alloc_sched_domains(1);
	if (!doms_cur)
		doms_cur = &fallback_doms;
	cpumask_andnot(doms_cur[0], cpu_active_mask, cpu_isolated_map);
	build_sched_domains(doms_cur[0], NULL);
	register_sched_domain_sysctl();
	mutex_unlock(&sched_domains_mutex);

	cpu_notifier(cpuset_cpu_active, 2147483646);
	// Written as a subtraction because 2147483648 does not fit in an int; the result is the lowest
	// int value.
	cpu_notifier(cpuset_cpu_inactive, -2147483647 - 1);
}

bool cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial)
{
	struct dl_bw *dl_b;
	bool ret = true;
	unsigned long flags;

	// An empty set has no first CPU whose run queue could be looked up, and no bandwidth to lose.
	if (cpumask_empty(cur))
		return true;
	rcu_read_lock_sched();
	dl_b = &cpu_rq((int)cpumask_first(cur))->rd->dl_bw;
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	// The product is 64-bit: bw alone may use 20 bits of fraction.
	if (dl_b->bw != (u64)-1 && dl_b->bw * cpumask_weight(trial) < dl_b->total_bw)
		ret = false;
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	rcu_read_unlock_sched();
	return ret;
}

// Returns 0 if p may move to the given CPUs. For a deadline task whose root domain has no CPU
// among them, this is more than a question: success has already added the task's bandwidth to the
// destination. Within the same root domain nothing needs reserving, as the bandwidth is already
// counted there.
int task_can_attach(struct task_struct *p, const struct cpumask *cs_cpus_allowed)
{
	int ret = 0;

	// A thread its creator bound to CPUs keeps them whatever its group says.
	if (p->flags & PF_NO_SETAFFINITY)
		return -EINVAL;
	rcu_read_lock_sched();
	if (dl_task(p) && !cpumask_intersects(task_rq(p)->rd->span, cs_cpus_allowed)) {
		unsigned int dest_cpu = cpumask_any_and(cpu_active_mask, cs_cpus_allowed);
		struct dl_bw *dl_b;
		unsigned long flags;
		unsigned int cpus;

		// None of the requested CPUs is active, so there is no root domain to reserve bandwidth
		// in.
		if (dest_cpu >= (unsigned int)nr_cpu_ids) {
			ret = -EINVAL;
			goto out;
		}
		dl_b = &cpu_rq((int)dest_cpu)->rd->dl_bw;
		// Check and reservation share one lock hold; otherwise two tasks could both pass the test
		// and together exceed the limit.
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		{
			struct cpumask active;

			cpumask_and(&active, cpu_rq((int)dest_cpu)->rd->span, cpu_active_mask);
			cpus = cpumask_weight(&active);
		}
		// The task's bandwidth is reserved in the destination now; its move releases it
		// from the old domain.
		if (dl_b->bw != (u64)-1 && dl_b->bw * (u64)cpus < dl_b->total_bw + p->dl.dl_bw)
			ret = -EBUSY;
		else
			dl_b->total_bw += p->dl.dl_bw;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	}
out:
	rcu_read_unlock_sched();
	return ret;
}
