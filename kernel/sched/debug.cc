// The scheduler's state as text: /proc/sched_debug (global clocks and tunables, then every on-line
// CPU's run queue with its queues and tasks) and the body of /proc/<pid>/sched. A null output
// means the kernel log. Other CPUs' run queues are read without their locks (values may disagree
// with each other) except the three vruntime samples of a fair queue; sched_debug_lock serialises
// the users of the shared group-path buffer.
#include "sched.h"
#include <norvo/sched/clock.h>
#include <norvo/sched/debug.h>
#include <norvo/seq_file.h>
#include <norvo/proc_fs.h>
#include <norvo/utsname.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>
#include <norvo/cpumask.h>
#include <norvo/rbtree.h>
#include <norvo/rculist.h>
#include <norvo/fs.h>
#include <norvo/pid.h>
#include <norvo/sched/signal.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <asm/tsc.h>
#include <stdarg.h>

// Renders scheduler state as lines of text, all through SEQ_printf, so the same printers serve a
// seq_file and the kernel log. A read of the proc file steps through tokens from sched_debug_start
// and sched_debug_next, and sched_debug_show turns a token into the header or one CPU's block;
// sysrq_sched_debug_show makes the same calls in a plain loop. print_cpu holds this lock from its
// first queue to its last task, and print_cfs_rq takes rq->lock inside it, so that is the lock
// order. proc_sched_show_task stands apart and takes neither.
static DEFINE_SPINLOCK(sched_debug_lock);


// To the file, or to the kernel log at the default level when there is none.
static __printf(2, 3) void SEQ_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	if (m)
		seq_vprintf(m, fmt, args);
	else
		vprintk(fmt, args);
	va_end(args);
}

// A value printed "split": the quotient and the six-digit remainder by 1000000, the sign on the
// quotient. The quotient is text so that a value between -1 ms and 0 keeps its sign ("-0.000001"):
// as a number its quotient would be 0 and the sign lost.
struct split_quot {
	// The longest text is that of the most negative value: a sign, 13 digits and the terminator,
	// 15 bytes.
	char s[24];
};

static struct split_quot split_quot_of(long long x)
{
	struct split_quot q;
	// Negating after the cast keeps the most negative value defined, since its magnitude does not
	// fit a long long. For -1500000 the magnitude is 1500000: the quotient text is "-1", and
	// SPLIT_REM gives 500000.
	u64 mag = x < 0 ? -(u64)x : (u64)x;

	snprintf(q.s, sizeof(q.s), "%s%llu", x < 0 ? "-" : "", div_u64(mag, 1000000));
	return q;
}

// The text lives until the end of the full expression that prints it.
#define SPLIT_NS(x) (split_quot_of(x).s)

// Works on the magnitude, so the result is 0 to 999999 and never carries a sign; split_quot_of
// supplies that. Print it with %06ld: 1000001 leaves a remainder of 1, which must appear as
// "1.000001".
static long SPLIT_REM(long long x)
{
	u32 rem;

	div_u64_rem(x < 0 ? -(u64)x : (u64)x, 1000000, &rem);
	return (long)rem;
}

// Overwritten by the next lookup of a non-root group, so a caller holds sched_debug_lock from the
// lookup until the text is printed.
static char group_path[4096];

static const char *task_group_path(struct task_group *tg)
{
	// The root group and a null group get a literal and leave the shared buffer alone.
	if (tg == &root_task_group || !tg)
		return "/";
	if (autogroup_path(tg, group_path, sizeof(group_path)))
		return group_path;
	// Other groups are the control-group layer's, which has no path to give yet.
	strlcpy(group_path, "/?", sizeof(group_path));
	return group_path;
}

// A run-queue field by its name, split.
#define PN_RQ(F) SEQ_printf(m, "  .%-30s: %s.%06ld\n", #F, SPLIT_NS((long long)rq->F), SPLIT_REM((long long)rq->F))

// Takes rq->lock itself, so the caller must not hold it. The caller needs sched_debug_lock unless
// the queue belongs to the root group, whose path does not use the shared buffer.
void print_cfs_rq(struct seq_file *m, int cpu, struct cfs_rq *cfs_rq)
{
	// The -1 defaults stand for an empty tree: both ends then print as "-0.000001" and the spread
	// as 0. The running entity is kept out of the tree, so a queue whose one task is running shows
	// this too, with nr_running at 1.
	s64 MIN_vruntime = -1, min_vruntime, max_vruntime = -1, spread, rq0_min_vruntime, spread0;
	struct rq *rq = cpu_rq(cpu);
	struct sched_entity *last;
	unsigned long flags;

	SEQ_printf(m, "\ncfs_rq[%d]:%s\n", cpu, task_group_path(cfs_rq->tg));
	SEQ_printf(m, "  .%-30s: %s.%06ld\n", "exec_clock", SPLIT_NS((long long)cfs_rq->exec_clock),
		   SPLIT_REM((long long)cfs_rq->exec_clock));

	// The tree may be rebalanced at any enqueue or dequeue, so the leftmost entity and the walk to
	// the rightmost need the lock. Values are copied out and printed after the unlock, which keeps
	// the slow formatting outside it.
	raw_spin_lock_irqsave(&rq->lock, flags);
	if (cfs_rq->rb_leftmost)
		MIN_vruntime = (s64)rb_entry(cfs_rq->rb_leftmost, struct sched_entity, run_node)->vruntime;
	struct rb_node *rightmost = rb_last(&cfs_rq->tasks_timeline);
	if (rightmost) {
		last = rb_entry(rightmost, struct sched_entity, run_node);
		max_vruntime = (s64)last->vruntime;
	}
	min_vruntime = (s64)cfs_rq->min_vruntime;
	// The reference is CPU 0's root queue, even when cfs_rq is a group's queue. For CPU 0's own
	// root queue spread0 is therefore 0.
	rq0_min_vruntime = (s64)cpu_rq(0)->cfs.min_vruntime;
	raw_spin_unlock_irqrestore(&rq->lock, flags);

	SEQ_printf(m, "  .%-30s: %s.%06ld\n", "MIN_vruntime", SPLIT_NS(MIN_vruntime), SPLIT_REM(MIN_vruntime));
	SEQ_printf(m, "  .%-30s: %s.%06ld\n", "min_vruntime", SPLIT_NS(min_vruntime), SPLIT_REM(min_vruntime));
	SEQ_printf(m, "  .%-30s: %s.%06ld\n", "max_vruntime", SPLIT_NS(max_vruntime), SPLIT_REM(max_vruntime));
	// With the leftmost entity at 5000000 and the rightmost at 7500000 this prints "2.500000".
	spread = max_vruntime - MIN_vruntime;
	SEQ_printf(m, "  .%-30s: %s.%06ld\n", "spread", SPLIT_NS(spread), SPLIT_REM(spread));
	// Negative when this queue's virtual time is behind CPU 0's: 3000000 against 4500000 prints
	// "-1.500000".
	spread0 = min_vruntime - rq0_min_vruntime;
	SEQ_printf(m, "  .%-30s: %s.%06ld\n", "spread0", SPLIT_NS(spread0), SPLIT_REM(spread0));
	SEQ_printf(m, "  .%-30s: %d\n", "nr_spread_over", cfs_rq->nr_spread_over);
	SEQ_printf(m, "  .%-30s: %d\n", "nr_running", cfs_rq->nr_running);
	SEQ_printf(m, "  .%-30s: %ld\n", "load", cfs_rq->load.weight);
	SEQ_printf(m, "  .%-30s: %ld\n", "runnable_load_avg", cfs_rq->runnable_load_avg);
	SEQ_printf(m, "  .%-30s: %ld\n", "blocked_load_avg", cfs_rq->blocked_load_avg);
	SEQ_printf(m, "  .%-30s: %ld\n", "utilization_load_avg", cfs_rq->utilization_load_avg);
	SEQ_printf(m, "  .%-30s: %ld\n", "tg_load_contrib", cfs_rq->tg_load_contrib);
	SEQ_printf(m, "  .%-30s: %d\n", "tg_runnable_contrib", cfs_rq->tg_runnable_contrib);
	SEQ_printf(m, "  .%-30s: %ld\n", "tg_load_avg", (long)atomic_read(&cfs_rq->tg->load_avg));
	SEQ_printf(m, "  .%-30s: %d\n", "tg->runnable_avg", atomic_read(&cfs_rq->tg->runnable_avg));

	// The root group has no entity on any CPU (see init_tg_cfs_entry), so its queues take the else
	// branch and show the run queue's own averages instead.
	struct sched_entity *se = cfs_rq->tg && cfs_rq->tg->se ? cfs_rq->tg->se[cpu] : NULL;
	if (se) {
		SEQ_printf(m, "  .%-30s: %s.%06ld\n", "se->exec_start", SPLIT_NS((long long)se->exec_start), SPLIT_REM((long long)se->exec_start));
		SEQ_printf(m, "  .%-30s: %s.%06ld\n", "se->vruntime", SPLIT_NS((long long)se->vruntime), SPLIT_REM((long long)se->vruntime));
		SEQ_printf(m, "  .%-30s: %s.%06ld\n", "se->sum_exec_runtime", SPLIT_NS((long long)se->sum_exec_runtime), SPLIT_REM((long long)se->sum_exec_runtime));
		SEQ_printf(m, "  .%-30s: %lld\n", "se->load.weight", (long long)se->load.weight);
		SEQ_printf(m, "  .%-30s: %lld\n", "se->avg.runnable_avg_sum", (long long)se->avg.runnable_avg_sum);
		SEQ_printf(m, "  .%-30s: %lld\n", "se->avg.running_avg_sum", (long long)se->avg.running_avg_sum);
		SEQ_printf(m, "  .%-30s: %lld\n", "se->avg.avg_period", (long long)se->avg.avg_period);
		SEQ_printf(m, "  .%-30s: %lld\n", "se->avg.load_avg_contrib", (long long)se->avg.load_avg_contrib);
		SEQ_printf(m, "  .%-30s: %lld\n", "se->avg.utilization_avg_contrib", (long long)se->avg.utilization_avg_contrib);
		SEQ_printf(m, "  .%-30s: %lld\n", "se->avg.decay_count", (long long)se->avg.decay_count);
	} else {
		SEQ_printf(m, "  .%-30s: %lld\n", "avg->runnable_avg_sum", (long long)rq->avg.runnable_avg_sum);
		SEQ_printf(m, "  .%-30s: %lld\n", "avg->avg_period", (long long)rq->avg.avg_period);
	}
}

void print_rt_rq(struct seq_file *m, int cpu, struct rt_rq *rt_rq)
{
	SEQ_printf(m, "\nrt_rq[%d]:\n", cpu);
	SEQ_printf(m, "  .%-30s: %Ld\n", "rt_nr_running", (long long)rt_rq->rt_nr_running);
	SEQ_printf(m, "  .%-30s: %Ld\n", "rt_throttled", (long long)rt_rq->rt_throttled);
	SEQ_printf(m, "  .%-30s: %s.%06ld\n", "rt_time", SPLIT_NS((long long)rt_rq->rt_time),
		   SPLIT_REM((long long)rt_rq->rt_time));
	// An unlimited budget, RUNTIME_INF, becomes -1 in the signed cast and prints as "-0.000001".
	SEQ_printf(m, "  .%-30s: %s.%06ld\n", "rt_runtime", SPLIT_NS((long long)rt_rq->rt_runtime),
		   SPLIT_REM((long long)rt_rq->rt_runtime));
}

void print_dl_rq(struct seq_file *m, int cpu, struct dl_rq *dl_rq)
{
	SEQ_printf(m, "\ndl_rq[%d]:\n", cpu);
	SEQ_printf(m, "  .%-30s: %ld\n", "dl_nr_running", dl_rq->dl_nr_running);
}

// Prints one table row. The caller holds sched_debug_lock for the group path and an RCU read
// section that keeps p from being freed.
static void print_task(struct seq_file *m, struct rq *rq, struct task_struct *p)
{
	// The mark means running at this moment: a task that is queued but waiting gets a blank, just
	// as a sleeping one does.
	SEQ_printf(m, "%c", rq->curr == p ? 'R' : ' ');
	SEQ_printf(m, "%15s %5d %9s.%06ld %9Ld %5d ", p->comm, p->pid,
		   SPLIT_NS((long long)p->se.vruntime), SPLIT_REM((long long)p->se.vruntime),
		   (long long)(p->nvcsw + p->nivcsw), p->prio);
	// Per-task wait and sleep statistics are not kept.
	SEQ_printf(m, "%15Ld %15Ld %15Ld.%06ld %15Ld.%06ld %15Ld.%06ld", 0LL, 0LL, 0LL, 0L, 0LL, 0L,
		   0LL, 0L);
	// A task whose entity has no fair queue is shown under "/".
	SEQ_printf(m, " %s", task_group_path(p->se.cfs_rq ? p->se.cfs_rq->tg : NULL));
	SEQ_printf(m, "\n");
}

// Lists the threads assigned to rq_cpu, sleeping ones included, whatever the table's title says.
// Each call walks all the system's threads and filters them by CPU.
static void print_rq(struct seq_file *m, struct rq *rq, int rq_cpu)
{
	struct task_struct *g, *p;

	SEQ_printf(m, "\nrunnable tasks:\n");
	SEQ_printf(m, "            task   PID         tree-key  switches  prio     exec-runtime         sum-exec        sum-sleep\n");
	SEQ_printf(m, "------------------------------------------------------------------------------------------------------------\n");
	// RCU keeps the task structures in memory during the walk but does not stop tasks from
	// migrating, so one that moves between two CPUs' blocks can show up in both or in neither.
	rcu_read_lock();
	for_each_process(g) {
		// for_each_process yields thread-group leaders; the inner loop starts at the leader and
		// goes round its other threads.
		p = g;
		do {
			if ((int)task_cpu(p) == rq_cpu)
				print_task(m, rq, p);
		} while_each_thread(g, p);
	}
	rcu_read_unlock();
}

static void print_cpu(struct seq_file *m, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;
	// cpu_khz is a single global, so all blocks show the same frequency. 2400123 prints as
	// "2400.123 MHz", and an unset 0 is replaced by 1 and prints as "0.001 MHz".
	unsigned int freq = cpu_khz ? (unsigned int)cpu_khz : 1;

	SEQ_printf(m, "cpu#%d, %u.%03u MHz\n", cpu, freq / 1000, freq % 1000);
	SEQ_printf(m, "  .%-30s: %ld\n", "nr_running", (long)rq->nr_running);
	SEQ_printf(m, "  .%-30s: %lu\n", "load", rq->load.weight);
	SEQ_printf(m, "  .%-30s: %Ld\n", "nr_switches", (long long)rq->nr_switches);
	SEQ_printf(m, "  .%-30s: %ld\n", "nr_load_updates", (long)rq->nr_load_updates);
	SEQ_printf(m, "  .%-30s: %ld\n", "nr_uninterruptible", (long)rq->nr_uninterruptible);
	// PN_RQ uses its argument both as the label and as a field of rq, and relies on locals named m
	// and rq.
	PN_RQ(next_balance);
	SEQ_printf(m, "  .%-30s: %ld\n", "curr->pid", (long)(rq->curr ? rq->curr->pid : 0));
	PN_RQ(clock);
	PN_RQ(clock_task);
	for (int i = 0; i < 5; i++) {
		char name[16];

		snprintf(name, sizeof(name), "cpu_load[%d]", i);
		SEQ_printf(m, "  .%-30s: %ld\n", name, (long)rq->cpu_load[i]);
	}

	// Held until the tasks are printed, because both the queue headings and the task rows may use
	// group_path. With interrupts off, a handler on this CPU that dumps the same state cannot spin
	// on a lock its own CPU holds.
	spin_lock_irqsave(&sched_debug_lock, flags);
	struct cfs_rq *cfs_rq;
	// The list holds children ahead of their parents, so a group's queue is printed before the one
	// above it.
	list_for_each_entry_rcu(cfs_rq, &rq->leaf_cfs_rq_list, leaf_cfs_rq_list)
		print_cfs_rq(m, cpu, cfs_rq);
	// A queue joins the list when its first entity is enqueued. Until then the root queue is
	// printed directly, so the block still has a fair section.
	if (list_empty(&rq->leaf_cfs_rq_list))
		print_cfs_rq(m, cpu, &rq->cfs);
	print_rt_rq(m, cpu, &rq->rt);
	print_dl_rq(m, cpu, &rq->dl);
	print_rq(m, rq, cpu);
	spin_unlock_irqrestore(&sched_debug_lock, flags);
	SEQ_printf(m, "\n");
}

// Indexed by sysctl_sched_tunable_scaling, so the order must match enum sched_tunable_scaling.
static const char *const sched_tunable_scaling_names[] = { "none", "logaritmic", "linear" };

static void sched_debug_header(struct seq_file *m)
{
	u64 ktime, sched_clk, cpu_clk;
	unsigned long flags;

	// Keeps interrupts and migration from coming between the three reads, so that the clocks can
	// be compared with one another.
	local_irq_save(flags);
	ktime = (u64)ktime_get();
	sched_clk = sched_clock();
	cpu_clk = local_clock();
	local_irq_restore(flags);

	const char *version = init_utsname()->version;
	// Keeps the version's first word: "#12 SMP" gives "#12". Without a blank, strchrnul returns
	// the end of the string and the whole of it is printed.
	int vlen = (int)(strchrnul(version, ' ') - version);
	SEQ_printf(m, "Sched Debug Version: v0.11, %s %.*s\n", init_utsname()->release, vlen, version);
	SEQ_printf(m, "%-40s: %s.%06ld\n", "ktime", SPLIT_NS((long long)ktime), SPLIT_REM((long long)ktime));
	SEQ_printf(m, "%-40s: %s.%06ld\n", "sched_clk", SPLIT_NS((long long)sched_clk), SPLIT_REM((long long)sched_clk));
	SEQ_printf(m, "%-40s: %s.%06ld\n", "cpu_clk", SPLIT_NS((long long)cpu_clk), SPLIT_REM((long long)cpu_clk));
	SEQ_printf(m, "%-40s: %Ld\n", "jiffies", (long long)get_jiffies_64());
	SEQ_printf(m, "%-40s: %Ld\n", "sched_clock_stable()", (long long)sched_clock_stable());
	SEQ_printf(m, "\n");
	SEQ_printf(m, "sysctl_sched\n");
	// The tunables are in nanoseconds, so a latency of 6000000 prints as "6.000000".
	SEQ_printf(m, "  .%-40s: %s.%06ld\n", "sysctl_sched_latency", SPLIT_NS(sysctl_sched_latency), SPLIT_REM(sysctl_sched_latency));
	SEQ_printf(m, "  .%-40s: %s.%06ld\n", "sysctl_sched_min_granularity", SPLIT_NS(sysctl_sched_min_granularity), SPLIT_REM(sysctl_sched_min_granularity));
	SEQ_printf(m, "  .%-40s: %s.%06ld\n", "sysctl_sched_wakeup_granularity", SPLIT_NS(sysctl_sched_wakeup_granularity), SPLIT_REM(sysctl_sched_wakeup_granularity));
	SEQ_printf(m, "  .%-40s: %Ld\n", "sysctl_sched_child_runs_first", (long long)sysctl_sched_child_runs_first);
	SEQ_printf(m, "  .%-40s: %Ld\n", "sysctl_sched_features", (long long)sysctl_sched_features);
	// The number printed, the bound check and the index all come from one copy, since a sysctl
	// write may change the tunable meanwhile.
	unsigned int scaling = sysctl_sched_tunable_scaling;
	SEQ_printf(m, "  .%-40s: %d (%s)\n", "sysctl_sched_tunable_scaling", scaling,
		   scaling < 3 ? sched_tunable_scaling_names[scaling] : "?");
	SEQ_printf(m, "\n");
}

// Undoes the token's encoding: 1 is the header, 2 is CPU 0, 5 is CPU 3.
static int sched_debug_show(struct seq_file *m, void *v)
{
	int cpu = (int)(unsigned long)v;

	if (cpu != 1)
		print_cpu(m, cpu - 2);
	else
		sched_debug_header(m);
	return 0;
}

// The lock is taken anew for each CPU and not at all for the header, so output from two
// simultaneous dumps can interleave.
void sysrq_sched_debug_show(void)
{
	int cpu;

	sched_debug_header(NULL);
	for_each_online_cpu(cpu)
		print_cpu(NULL, cpu);
}

// Position 0 is the header; position n the n-th on-line CPU. The token is CPU + 2 (1 is the
// header), since a null token ends the sequence.
static void *sched_debug_start(struct seq_file *, loff_t *offset)
{
	// On return the offset is the found CPU's number plus 1, which steps over holes in the mask.
	// With CPUs 0 and 2 on-line, offset 1 finds CPU 0 and stays 1; offset 2 searches after CPU 0,
	// finds CPU 2 and becomes 3; offset 4 finds none and ends the sequence.
	unsigned long n = (unsigned long)*offset;

	if (n == 0)
		return (void *)1;
	n--;
	if (n > 0)
		n = (unsigned long)cpumask_next((int)n - 1, cpu_online_mask);
	else
		n = (unsigned long)cpumask_first(cpu_online_mask);
	*offset = (loff_t)(n + 1);
	if (n < (unsigned long)nr_cpu_ids)
		return (void *)(n + 2);
	return NULL;
}

// The offset stands at the last CPU plus 1, so after the increment the search in sched_debug_start
// begins just past that CPU.
static void *sched_debug_next(struct seq_file *file, void *, loff_t *offset)
{
	(*offset)++;
	return sched_debug_start(file, offset);
}

// Nothing to release: start and next take no lock or reference, so the on-line mask may change
// between two blocks.
static void sched_debug_stop(struct seq_file *, void *) {}

static const struct seq_operations sched_debug_sops = {
	.start = sched_debug_start,
	.stop = sched_debug_stop,
	.next = sched_debug_next,
	.show = sched_debug_show,
};

static int sched_debug_open(struct inode *, struct file *filp)
{
	return seq_open(filp, &sched_debug_sops);
}

// seq_release frees what seq_open allocated, so the two must stay paired.
static const struct file_operations sched_debug_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sched_debug_open,
	.release = seq_release,
};

static int __init init_sched_debug_procfs(void)
{
	if (!proc_create("sched_debug", 0444, NULL, &sched_debug_fops))
		return -ENOMEM;
	return 0;
}
device_initcall(init_sched_debug_procfs);

// ---- the per-task view -----------------------------------------------------------------------

#define PN_T(F) SEQ_printf(m, "%-45s:%14s.%06ld\n", #F, SPLIT_NS((long long)p->F), SPLIT_REM((long long)p->F))
// Relies on locals named m and p. The width of 21 equals PN_T's 14 digits, point and 6 decimals,
// so plain and split values end in the same column.
#define P_T(F) SEQ_printf(m, "%-45s:%21Ld\n", #F, (long long)p->F)

void proc_sched_show_task(struct task_struct *p, struct seq_file *m)
{
	// Summed before the two counters are printed below, so for a running task the total may be
	// less than their sum.
	unsigned long nr_switches = p->nvcsw + p->nivcsw;

	SEQ_printf(m, "%s (%d, #threads: %d)\n", p->comm, p->pid, get_nr_threads(p));
	SEQ_printf(m, "---------------------------------------------------------"
		      "----------\n");
	PN_T(se.exec_start);
	PN_T(se.vruntime);
	PN_T(se.sum_exec_runtime);
	SEQ_printf(m, "%-45s:%21Ld\n", "nr_switches", (long long)nr_switches);
	SEQ_printf(m, "%-45s:%21Ld\n", "nr_voluntary_switches", (long long)p->nvcsw);
	SEQ_printf(m, "%-45s:%21Ld\n", "nr_involuntary_switches", (long long)p->nivcsw);
	P_T(se.load.weight);
	P_T(se.avg.runnable_avg_sum);
	P_T(se.avg.running_avg_sum);
	P_T(se.avg.avg_period);
	P_T(se.avg.load_avg_contrib);
	P_T(se.avg.utilization_avg_contrib);
	P_T(se.avg.decay_count);
	P_T(policy);
	P_T(prio);
	{
		// The CPU number is taken once, so both reads name the same CPU's clock even if the caller
		// migrates in between. The raw form is usable with preemption enabled.
		unsigned int this_cpu = raw_smp_processor_id();
		u64 t0 = cpu_clock((int)this_cpu);
		u64 t1 = cpu_clock((int)this_cpu);

		// The difference between two back-to-back reads shows what one clock read costs, or 0 when
		// the clock is too coarse to tell.
		SEQ_printf(m, "%-45s:%21Ld\n", "clock-delta", (long long)(t1 - t0));
	}
}

// Writes reset nothing in this system.
void proc_sched_set_task(struct task_struct *) {}
