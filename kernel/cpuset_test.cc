// Cpusets on a mounted legacy hierarchy: the control files' names, modes and contents; the
// refusals of writes that would break the tree's rules; tasks placed on their cpuset's CPUs and
// nodes on attach and on every later change, with what /proc shows of it; tasks moved up when
// their CPUs go offline; the scheduling-domain partition the tree gives; the memory-pressure
// meter's decay; the allocator's node question.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_task.h>
#include <norvo/cgroup.h>
#include <norvo/cpuset.h>
#include <norvo/sched.h>
#include <norvo/completion.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/syscalls.h>
#include <norvo/stat.h>
#include <norvo/cpu.h>
#include <norvo/gfp.h>
#include <norvo/rcupdate.h>
#include "cpuset_internal.h"

#define U(x) ktest_user_str(x)
#define MNT "/csk"
#define PROC "/csk-proc"

// ---- Fixture ----

static long cs_write(const char *path, const char *text)
{
	char full[128];

	snprintf(full, sizeof(full), MNT "/%s", path);
	return ktest_write_file(full, text, strlen(text));
}

// The file's contents, or "ERR<n>" when it cannot be read.
static const char *cs_read(const char *path)
{
	static char buf[256];
	char full[128];
	long n;

	snprintf(full, sizeof(full), MNT "/%s", path);
	n = ktest_read_file(full, buf, sizeof(buf));
	if (n < 0)
		snprintf(buf, sizeof(buf), "ERR%ld", n);
	return buf;
}

static bool cs_mount(struct ktest *t)
{
	sys_mkdir(U(MNT), 0755);
	long ret = sys_mount(U("cgroup"), U(MNT), U("cgroup"), 0, U("cpuset"));
	KTEST_EXPECT_MSG(t, ret == 0, "mount -o cpuset: %ld", ret);
	return ret == 0;
}

// Lets removed groups and then the unmounted hierarchy finish dying (release, grace period,
// free, each queued by the one before), so that the next mount makes a new one instead of
// being told to start over.
static void cs_settle(void)
{
	for (int i = 0; i < 3; i++) {
		flush_workqueue(cgroup_destroy_wq);
		rcu_barrier_sched();
	}
	flush_workqueue(cgroup_destroy_wq);
}

static void cs_unmount(struct ktest *t, const char *const *groups, int n)
{
	for (int i = n - 1; i >= 0; i--) {
		char full[128];

		snprintf(full, sizeof(full), MNT "/%s", groups[i]);
		KTEST_EXPECT_MSG(t, sys_rmdir(U(full)) == 0, "rmdir %s", full);
	}
	cs_settle();
	KTEST_EXPECT_EQ(t, sys_umount(U(MNT), 0), 0L);
	// The last references may be dropped on other CPUs after the flushes: wait, bounded.
	for (int i = 0; i < 500 && READ_ONCE(cpuset_cgrp_subsys.root) != &cgrp_dfl_root; i++) {
		cs_settle();
		schedule_timeout_uninterruptible(1);
	}
	KTEST_EXPECT_MSG(t, cpuset_cgrp_subsys.root == &cgrp_dfl_root,
			 "the unmounted hierarchy still holds the controller");
}

static void cs_mkdirs(struct ktest *t, const char *const *groups, int n)
{
	for (int i = 0; i < n; i++) {
		char full[128];

		snprintf(full, sizeof(full), MNT "/%s", groups[i]);
		KTEST_EXPECT_MSG(t, sys_mkdir(U(full), 0755) == 0, "mkdir %s", full);
	}
}

// A child that waits until it is let go, for moving between cpusets.
static struct completion waiter_started, waiter_go;
static struct ktest_child waiter_child;

static void waiter_body(struct ktest *)
{
	complete(&waiter_started);
	wait_for_completion(&waiter_go);
}

static struct task_struct *start_waiter(struct ktest *t, pid_t *pid)
{
	struct task_struct *task;

	init_completion(&waiter_started);
	init_completion(&waiter_go);
	waiter_child.t = t;
	waiter_child.body = waiter_body;
	*pid = ktest_start_child(&waiter_child);
	if (*pid < 0)
		return nullptr;
	wait_for_completion(&waiter_started);
	rcu_read_lock();
	task = find_task_by_vpid(*pid);
	rcu_read_unlock();
	return task;
}

static void stop_waiter(struct ktest *t, pid_t pid)
{
	complete(&waiter_go);
	ktest_wait_child(t, pid);
}

static long move_to(const char *group, pid_t pid)
{
	char path[64], text[16];

	snprintf(path, sizeof(path), "%s%stasks", group, *group ? "/" : "");
	snprintf(text, sizeof(text), "%d\n", pid);
	return cs_write(path, text);
}

static const char *mask_list(const struct cpumask *m)
{
	static char buf[64];

	snprintf(buf, sizeof(buf), "%*pbl\n", nr_cpu_ids, cpumask_bits(m));
	return buf;
}

// ---- Files ----

struct file_case {
	const char *path;
	u32 mode; // 0: absent
	const char *text; // expected contents, nullptr: the active CPUs
};

static void files_have_names_modes_and_contents(struct ktest *t)
{
	static const char *const groups[] = { "a" };
	static const struct file_case cases[] = {
		{ "cpuset.cpus", 0644, nullptr },
		{ "cpuset.mems", 0644, "0\n" },
		{ "cpuset.effective_cpus", 0444, nullptr },
		{ "cpuset.effective_mems", 0444, "0\n" },
		{ "cpuset.cpu_exclusive", 0644, "1\n" },
		{ "cpuset.mem_exclusive", 0644, "1\n" },
		{ "cpuset.mem_hardwall", 0644, "0\n" },
		{ "cpuset.sched_load_balance", 0644, "1\n" },
		{ "cpuset.sched_relax_domain_level", 0644, "-1\n" },
		{ "cpuset.memory_migrate", 0644, "0\n" },
		{ "cpuset.memory_pressure", 0444, "0\n" },
		{ "cpuset.memory_spread_page", 0644, "0\n" },
		{ "cpuset.memory_spread_slab", 0644, "0\n" },
		{ "cpuset.memory_pressure_enabled", 0644, "0\n" },
		// A new group starts empty, balancing, with the system's relax level.
		{ "a/cpuset.cpus", 0644, "\n" },
		{ "a/cpuset.mems", 0644, "\n" },
		{ "a/cpuset.effective_cpus", 0444, "\n" },
		{ "a/cpuset.cpu_exclusive", 0644, "0\n" },
		{ "a/cpuset.mem_exclusive", 0644, "0\n" },
		{ "a/cpuset.sched_load_balance", 0644, "1\n" },
		{ "a/cpuset.sched_relax_domain_level", 0644, "-1\n" },
		{ "a/cpuset.memory_pressure", 0444, "0\n" },
		{ "a/cpuset.memory_pressure_enabled", 0, nullptr },
	};
	char active[64];

	KTEST_ASSERT(t, cs_mount(t));
	cs_mkdirs(t, groups, 1);
	snprintf(active, sizeof(active), "%s", mask_list(cpu_active_mask));
	for (const struct file_case &c : cases) {
		char full[128];

		snprintf(full, sizeof(full), MNT "/%s", c.path);
		KTEST_EXPECT_MSG(t, ktest_mode_of(full) == (c.mode ? (S_IFREG | c.mode) : 0),
				 "%s: mode 0%o", c.path, ktest_mode_of(full));
		if (c.mode)
			KTEST_EXPECT_MSG(t, !strcmp(cs_read(c.path), c.text ?: active), "%s: \"%s\"",
					 c.path, cs_read(c.path));
	}
	cs_unmount(t, groups, 1);
}

// ---- Validation ----

struct write_case {
	const char *path;
	const char *text;
	long ret; // 0: the whole text accepted
};

static void writes_are_validated(struct ktest *t)
{
	static const char *const groups[] = { "a", "b", "a/c" };
	char beyond[8];
	static char fits[300], too_long[300];
	pid_t pid;

	// A CPU number that may exist but is not online at any size these tests run at.
	snprintf(beyond, sizeof(beyond), "%d", nr_cpu_ids);
	memset(fits, ' ', 291);
	fits[291] = '0';
	memset(too_long, ' ', 292);
	too_long[292] = '0';
	const struct write_case cases[] = {
		{ "cpuset.cpus", "0", -EACCES },
		{ "cpuset.mems", "0", -EACCES },
		{ "a/cpuset.cpus", beyond, -EINVAL },
		{ "a/cpuset.cpus", "x", -EINVAL },
		{ "a/cpuset.mems", "1", -ERANGE },
		{ "a/cpuset.cpus", too_long, -E2BIG },
		{ "a/cpuset.cpus", fits, 0 },
		{ "a/cpuset.mems", "0", 0 },
		{ "b/cpuset.cpus", "0", 0 },
		{ "b/cpuset.mems", "0", 0 },
		{ "a/c/cpuset.cpus", "0", 0 },
		{ "a/c/cpuset.mems", "0", 0 },
		// A child outside its parent, or exclusive where the parent is not.
		{ "a/cpuset.cpus", "\n", -EBUSY },
		{ "a/cpuset.mems", "\n", -EBUSY },
		{ "a/c/cpuset.cpu_exclusive", "1", -EACCES },
		// Siblings that overlap cannot be exclusive.
		{ "a/cpuset.cpu_exclusive", "1", -EINVAL },
		{ "a/cpuset.mem_exclusive", "1", -EINVAL },
		{ "b/cpuset.cpus", "\n", 0 },
		{ "a/cpuset.cpu_exclusive", "1", 0 },
		{ "b/cpuset.cpus", "0", -EINVAL },
		{ "a/cpuset.cpu_exclusive", "0", 0 },
		{ "b/cpuset.cpus", "0", 0 },
		// Read-only, but root may open it for writing.
		{ "a/cpuset.memory_pressure", "1", -EACCES },
		{ "a/cpuset.mem_hardwall", "2", 0 },
		{ "a/cpuset.sched_relax_domain_level", "-2", -EINVAL },
		{ "a/cpuset.sched_relax_domain_level", "-1", 0 },
	};

	KTEST_ASSERT(t, cs_mount(t));
	cs_mkdirs(t, groups, 3);
	for (const struct write_case &c : cases) {
		long want = c.ret ? c.ret : (long)strlen(c.text);
		long got = cs_write(c.path, c.text);

		KTEST_EXPECT_MSG(t, got == want, "%s <- \"%.16s\": %ld, not %ld", c.path, c.text, got,
				 want);
	}
	KTEST_EXPECT_STREQ(t, cs_read("a/cpuset.mem_hardwall"), "1\n");
	// Only the low 32 bits of a flag's value count.
	KTEST_EXPECT_EQ(t, cs_write("a/cpuset.mem_hardwall", "4294967296"), 10L);
	KTEST_EXPECT_STREQ(t, cs_read("a/cpuset.mem_hardwall"), "0\n");
	// Levels run below the deepest domain level the scheduler built.
	char level[16];
	snprintf(level, sizeof(level), "%d", sched_domain_level_max);
	KTEST_EXPECT_EQ(t, cs_write("a/cpuset.sched_relax_domain_level", level), (long)-EINVAL);

	// A cpuset with tasks keeps its CPUs and nodes; one without any may lose them.
	KTEST_ASSERT(t, start_waiter(t, &pid));
	KTEST_EXPECT_EQ(t, move_to("b", pid) > 0, true);
	KTEST_EXPECT_EQ(t, cs_write("b/cpuset.cpus", "\n"), (long)-ENOSPC);
	KTEST_EXPECT_EQ(t, cs_write("b/cpuset.mems", "\n"), (long)-ENOSPC);
	KTEST_EXPECT_STREQ(t, cs_read("b/cpuset.cpus"), "0\n");
	KTEST_EXPECT_EQ(t, move_to("", pid) > 0, true);
	KTEST_EXPECT_EQ(t, cs_write("b/cpuset.cpus", "\n"), 1L);
	// Nor may a task join a cpuset without CPUs or without nodes.
	KTEST_EXPECT_EQ(t, move_to("b", pid), (long)-ENOSPC);
	KTEST_EXPECT_EQ(t, cs_write("b/cpuset.cpus", "0"), 1L);
	KTEST_EXPECT_EQ(t, cs_write("b/cpuset.mems", "\n"), 1L);
	KTEST_EXPECT_EQ(t, move_to("b", pid), (long)-ENOSPC);
	stop_waiter(t, pid);
	cs_unmount(t, groups, 3);
}

static void clone_children_copies_unless_a_sibling_is_exclusive(struct ktest *t)
{
	static const char *const groups[] = { "a", "a/x", "a/y" };

	KTEST_ASSERT(t, cs_mount(t));
	cs_mkdirs(t, groups, 1);
	KTEST_EXPECT_EQ(t, cs_write("a/cpuset.cpus", "0"), 1L);
	KTEST_EXPECT_EQ(t, cs_write("a/cpuset.mems", "0"), 1L);
	KTEST_EXPECT_EQ(t, cs_write("a/cpuset.cpu_exclusive", "1"), 1L);
	KTEST_EXPECT_EQ(t, cs_write("a/cgroup.clone_children", "1"), 1L);
	cs_mkdirs(t, groups + 1, 1);
	KTEST_EXPECT_STREQ(t, cs_read("a/x/cpuset.cpus"), "0\n");
	KTEST_EXPECT_STREQ(t, cs_read("a/x/cpuset.effective_mems"), "0\n");
	KTEST_EXPECT_EQ(t, cs_write("a/x/cpuset.cpu_exclusive", "1"), 1L);
	cs_mkdirs(t, groups + 2, 1);
	KTEST_EXPECT_STREQ(t, cs_read("a/y/cpuset.cpus"), "\n");
	KTEST_EXPECT_STREQ(t, cs_read("a/y/cpuset.mems"), "\n");
	cs_unmount(t, groups, 3);
}

// ---- Placement ----

static const char *proc_read(pid_t pid, const char *file)
{
	static char buf[1024];
	char path[64];
	long n;

	snprintf(path, sizeof(path), PROC "/%d/%s", pid, file);
	n = ktest_read_file(path, buf, sizeof(buf));
	if (n < 0)
		snprintf(buf, sizeof(buf), "ERR%ld", n);
	return buf;
}

static void tasks_take_their_cpusets_cpus_and_nodes(struct ktest *t)
{
	static const char *const groups[] = { "a" };
	unsigned int last = (unsigned int)nr_cpu_ids - 1;
	char text[16], row[64];
	cpumask_t all, got;
	pid_t pid;
	struct task_struct *task;

	KTEST_ASSERT(t, cpu_online(last));
	KTEST_ASSERT(t, cs_mount(t));
	sys_mkdir(U(PROC), 0755);
	KTEST_ASSERT(t, sys_mount(U("proc"), U(PROC), U("proc"), 0, nullptr) == 0);
	cs_mkdirs(t, groups, 1);
	snprintf(text, sizeof(text), "%u", last);
	KTEST_EXPECT_EQ(t, cs_write("a/cpuset.cpus", text), (long)strlen(text));
	KTEST_EXPECT_EQ(t, cs_write("a/cpuset.mems", "0"), 1L);
	KTEST_EXPECT_EQ(t, cs_write("a/cpuset.memory_spread_page", "1"), 1L);

	task = start_waiter(t, &pid);
	KTEST_ASSERT(t, task);
	KTEST_EXPECT_STREQ(t, proc_read(pid, "cpuset"), "/\n");
	KTEST_EXPECT(t, !test_bit(PFA_SPREAD_PAGE, &task->atomic_flags));
	KTEST_EXPECT_GT(t, move_to("a", pid), 0L);
	KTEST_EXPECT(t, cpumask_equal(&task->cpus_allowed, cpumask_of(last)));
	KTEST_EXPECT(t, node_isset(0, &task->mems_allowed));
	KTEST_EXPECT(t, test_bit(PFA_SPREAD_PAGE, &task->atomic_flags));
	KTEST_EXPECT_STREQ(t, proc_read(pid, "cpuset"), "/a\n");
	const char *status = proc_read(pid, "status");
	snprintf(row, sizeof(row), "\nCpus_allowed_list:\t%u\n", last);
	KTEST_EXPECT_MSG(t, strstr(status, row), "no \"%s\" in status", row);
	KTEST_EXPECT(t, strstr(status, "\nMems_allowed:\t1\nMems_allowed_list:\t0\n"));

	// Asking for every CPU gets what the cpuset allows.
	cpumask_setall(&all);
	KTEST_EXPECT_EQ(t, sys_sched_setaffinity(pid, sizeof(all), (unsigned long __user *)
						 ktest_user_ptr(&all)), 0L);
	KTEST_EXPECT(t, cpumask_equal(&task->cpus_allowed, cpumask_of(last)));
	KTEST_EXPECT_EQ(t, sys_sched_getaffinity(pid, sizeof(got), (unsigned long __user *)
						 ktest_user_ptr(&got)), (long)sizeof(got));
	KTEST_EXPECT(t, cpumask_equal(&got, cpumask_of(last)));

	// When none of a task's own CPUs is usable, the scheduler's first widening gives it its
	// cpuset's CPUs, not every CPU. The mask is set by hand as only a CPU's loss would leave it.
	unsigned long flags;
	raw_spin_lock_irqsave(&task->pi_lock, flags);
	do_set_cpus_allowed(task, cpumask_of(0));
	cpuset_cpus_allowed_fallback(task);
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	KTEST_EXPECT(t, cpumask_equal(&task->cpus_allowed, cpumask_of(last)));

	// A change of the cpuset's CPUs moves its tasks.
	KTEST_EXPECT_EQ(t, cs_write("a/cpuset.cpus", "0"), 1L);
	KTEST_EXPECT(t, cpumask_equal(&task->cpus_allowed, cpumask_of(0)));
	KTEST_EXPECT_EQ(t, cs_write("a/cpuset.memory_spread_page", "0"), 1L);
	KTEST_EXPECT(t, !test_bit(PFA_SPREAD_PAGE, &task->atomic_flags));

	// Back in the top cpuset a task may run anywhere.
	KTEST_EXPECT_GT(t, move_to("", pid), 0L);
	KTEST_EXPECT(t, cpumask_equal(&task->cpus_allowed, cpu_possible_mask));
	KTEST_EXPECT_STREQ(t, proc_read(pid, "cpuset"), "/\n");
	stop_waiter(t, pid);
	KTEST_EXPECT_EQ(t, sys_umount(U(PROC), 0), 0L);
	cs_unmount(t, groups, 1);
}

// ---- CPU hot-plug ----

static void offline_cpu_moves_tasks_up(struct ktest *t)
{
	static const char *const groups[] = { "p", "p/k" };
	unsigned int victim = (unsigned int)nr_cpu_ids - 1;
	char text[16], left[16];
	cpumask_t saved;
	pid_t pid;
	struct task_struct *task;

	if (num_online_cpus() < 2) {
		// Alone, the boot CPU never goes down.
		KTEST_EXPECT_EQ(t, num_online_cpus(), 1u);
		return;
	}
	KTEST_ASSERT(t, ktest_pin_to_cpu0(&saved));
	KTEST_ASSERT(t, cs_mount(t));
	cs_mkdirs(t, groups, 2);
	snprintf(text, sizeof(text), "0-%u", victim);
	snprintf(left, sizeof(left), victim == 1 ? "0\n" : "0-%u\n", victim - 1);
	KTEST_EXPECT_GT(t, cs_write("p/cpuset.cpus", text), 0L);
	KTEST_EXPECT_EQ(t, cs_write("p/cpuset.mems", "0"), 1L);
	snprintf(text, sizeof(text), "%u", victim);
	KTEST_EXPECT_GT(t, cs_write("p/k/cpuset.cpus", text), 0L);
	KTEST_EXPECT_EQ(t, cs_write("p/k/cpuset.mems", "0"), 1L);
	task = start_waiter(t, &pid);
	KTEST_ASSERT(t, task);
	KTEST_EXPECT_GT(t, move_to("p/k", pid), 0L);

	KTEST_ASSERT(t, cpu_down(victim) == 0);
	cpuset_wait_for_hotplug();
	KTEST_EXPECT_STREQ(t, cs_read("cpuset.cpus"), mask_list(cpu_active_mask));
	KTEST_EXPECT_STREQ(t, cs_read("p/cpuset.cpus"), left);
	KTEST_EXPECT_STREQ(t, cs_read("p/k/cpuset.cpus"), "\n");
	// The emptied cpuset's task is in its parent, which still has CPUs.
	char pidline[16];
	snprintf(pidline, sizeof(pidline), "%d\n", pid);
	KTEST_EXPECT_STREQ(t, cs_read("p/tasks"), pidline);
	KTEST_EXPECT_STREQ(t, cs_read("p/k/tasks"), "");
	KTEST_EXPECT_STREQ(t, mask_list(&task->cpus_allowed), left);

	KTEST_ASSERT(t, cpu_up(victim) == 0);
	cpuset_wait_for_hotplug();
	KTEST_EXPECT_STREQ(t, cs_read("cpuset.cpus"), mask_list(cpu_active_mask));
	// A legacy cpuset's configured CPUs followed the loss and stay as they are.
	KTEST_EXPECT_STREQ(t, cs_read("p/cpuset.cpus"), left);
	stop_waiter(t, pid);
	cs_unmount(t, groups, 2);
	ktest_unpin(&saved);
}

// ---- Scheduling domains ----

struct partition {
	int ndoms;
	cpumask_t doms[3];
};

static struct partition current_partition(void)
{
	struct partition p = {};
	struct sched_domain_attr *attr;
	cpumask_var_t *doms;

	mutex_lock(&cpuset_mutex);
	p.ndoms = generate_sched_domains(&doms, &attr);
	mutex_unlock(&cpuset_mutex);
	for (int i = 0; doms && i < p.ndoms && i < 3; i++)
		cpumask_copy(&p.doms[i], doms[i]);
	free_sched_domains(doms, (unsigned int)p.ndoms);
	kfree(attr);
	return p;
}

static void domains_follow_the_tree(struct ktest *t)
{
	static const char *const groups[] = { "a", "b", "c" };
	struct partition p;
	cpumask_t usable;

	if (num_online_cpus() < 2) {
		KTEST_EXPECT_EQ(t, current_partition().ndoms, 1);
		return;
	}
	KTEST_ASSERT(t, cs_mount(t));
	cs_mkdirs(t, groups, 3);
	static const struct write_case setup[] = {
		{ "a/cpuset.cpus", "0" },  { "a/cpuset.mems", "0" },
		{ "b/cpuset.cpus", "1" },  { "b/cpuset.mems", "0" },
		{ "c/cpuset.sched_load_balance", "0" },
	};
	for (const struct write_case &c : setup)
		KTEST_EXPECT_MSG(t, cs_write(c.path, c.text) > 0, "%s", c.path);

	// Balancing at the top: one domain over every usable CPU.
	cpumask_andnot(&usable, cpu_active_mask, cpu_isolated_map);
	p = current_partition();
	KTEST_EXPECT_EQ(t, p.ndoms, 1);
	KTEST_EXPECT(t, cpumask_equal(&p.doms[0], &usable));

	// Two balancing children with disjoint CPUs: two domains.
	KTEST_EXPECT_EQ(t, cs_write("cpuset.sched_load_balance", "0"), 1L);
	p = current_partition();
	KTEST_EXPECT_EQ(t, p.ndoms, 2);
	KTEST_EXPECT(t, cpumask_equal(&p.doms[0], cpumask_of(0)));
	KTEST_EXPECT(t, cpumask_equal(&p.doms[1], cpumask_of(1)));

	// A third that overlaps both merges all three.
	KTEST_EXPECT_EQ(t, cs_write("c/cpuset.cpus", "0-1"), 3L);
	KTEST_EXPECT_EQ(t, cs_write("c/cpuset.sched_load_balance", "1"), 1L);
	p = current_partition();
	KTEST_EXPECT_EQ(t, p.ndoms, 1);
	KTEST_EXPECT_STREQ(t, mask_list(&p.doms[0]), "0-1\n");

	// Nothing balancing: no CPU is in a domain.
	for (const char *g : groups) {
		char path[64];

		snprintf(path, sizeof(path), "%s/cpuset.sched_load_balance", g);
		KTEST_EXPECT_EQ(t, cs_write(path, "0"), 1L);
	}
	KTEST_EXPECT_EQ(t, current_partition().ndoms, 0);

	KTEST_EXPECT_EQ(t, cs_write("cpuset.sched_load_balance", "1"), 1L);
	KTEST_EXPECT_EQ(t, current_partition().ndoms, 1);
	cs_unmount(t, groups, 3);
}

// ---- Memory ----

static void pressure_meter_decays(struct ktest *t)
{
	struct fmeter a, b;

	fmeter_init(&a);
	for (int i = 0; i < 10; i++)
		fmeter_markevent_at(&a, 100);
	// Nothing is folded in before a whole second has passed.
	KTEST_EXPECT_EQ(t, fmeter_getrate_at(&a, 100), 0);
	int burst = fmeter_getrate_at(&a, 101);
	KTEST_EXPECT_EQ(t, burst, 670);
	// Ten quiet seconds: about half.
	int later = fmeter_getrate_at(&a, 111);
	KTEST_EXPECT_MSG(t, later >= burst * 45 / 100 && later <= burst * 55 / 100, "%d", later);

	// Events beyond the cap count no more; a long silence decays 99 seconds' worth at most.
	fmeter_init(&a);
	fmeter_init(&b);
	for (int i = 0; i < 1000; i++)
		fmeter_markevent_at(&a, 10);
	for (int i = 0; i < 5000; i++)
		fmeter_markevent_at(&b, 10);
	KTEST_EXPECT_EQ(t, fmeter_getrate_at(&a, 11), fmeter_getrate_at(&b, 11));
	int after99 = fmeter_getrate_at(&a, 11 + 99);
	KTEST_EXPECT_GT(t, after99, 0);
	KTEST_EXPECT_EQ(t, fmeter_getrate_at(&b, 11 + 5000), after99);

	// A clock that went back decays nothing but still counts the events.
	fmeter_init(&a);
	fmeter_getrate_at(&a, 50);
	fmeter_markevent_at(&a, 50);
	KTEST_EXPECT_EQ(t, fmeter_getrate_at(&a, 40), 67);
	KTEST_EXPECT_EQ(t, fmeter_getrate_at(&a, 30), 67);
}

struct node_case {
	int node;
	gfp_t gfp;
	int allowed;
};

// With one memory node no cpuset can leave it out, so the task's own mask is emptied by hand
// for the duration of the questions: then the nearest hardwall or exclusive ancestor decides,
// unless the request is hardwall itself.
static void node_allowed_falls_back_to_hardwall_ancestor(struct ktest *t)
{
	static const struct node_case own[] = {
		{ 0, GFP_KERNEL, 1 },
		{ 0, GFP_KERNEL | __GFP_HARDWALL, 1 },
	};
	static const struct node_case emptied[] = {
		{ 0, GFP_KERNEL, 1 },
		{ 0, GFP_KERNEL | __GFP_HARDWALL, 0 },
		{ 1, GFP_KERNEL, 0 },
	};
	int got[3];
	nodemask_t saved;

	for (const struct node_case &c : own)
		KTEST_EXPECT_EQ(t, __cpuset_node_allowed(c.node, c.gfp), c.allowed);
	task_lock(current);
	saved = current->mems_allowed;
	nodes_clear(&current->mems_allowed);
	for (int i = 0; i < 3; i++)
		got[i] = __cpuset_node_allowed(emptied[i].node, emptied[i].gfp);
	current->mems_allowed = saved;
	task_unlock(current);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_MSG(t, got[i] == emptied[i].allowed, "node %d gfp 0x%x: %d",
				 emptied[i].node, (unsigned int)emptied[i].gfp, got[i]);
	// One node: every spread lands on it.
	KTEST_EXPECT_EQ(t, cpuset_mem_spread_node(), 0);
	KTEST_EXPECT_EQ(t, cpuset_slab_spread_node(), 0);
}

KTEST_SUITE(cpuset,
	KTEST_CASE(files_have_names_modes_and_contents),
	KTEST_CASE(writes_are_validated),
	KTEST_CASE(clone_children_copies_unless_a_sibling_is_exclusive),
	KTEST_CASE(tasks_take_their_cpusets_cpus_and_nodes),
	KTEST_CASE(offline_cpu_moves_tasks_up),
	KTEST_CASE(domains_follow_the_tree),
	KTEST_CASE(pressure_meter_decays),
	KTEST_CASE(node_allowed_falls_back_to_hardwall_ancestor));
