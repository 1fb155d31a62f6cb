// Control groups: mount options parsed into masks, names and flags with the refusals; mounts that
// reuse, refuse and remount hierarchies; group and hierarchy numbering; css_sets shared by tasks
// with the same groups and found again on the way back; populated counts up the tree; the sibling
// walk past a released css; boot-option switching of controllers.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_cgroup.h>
#include <norvo/cgroup.h>
#include <norvo/sched.h>
#include <norvo/completion.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/syscalls.h>
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/fcntl.h>
#include <norvo/file.h>
#include <norvo/taskstats.h>

#define U(x) ktest_user_str(x)

static const unsigned int CPU = 1U << cpu_cgrp_id, CPUACCT = 1U << cpuacct_cgrp_id,
			  CPUSET = 1U << cpuset_cgrp_id;

// ---- Option parsing ----

struct option_case {
	const char *data;
	int ret;
	unsigned int mask; // checked on success only
	const char *name;
	unsigned int flags;
};

static const struct option_case option_cases[] = {
	{ "cpu,cpu", 0, CPU, nullptr, 0 },
	{ "cpu,cpuacct", 0, CPU | CPUACCT, nullptr, 0 },
	{ "all,cpu", -EINVAL },
	{ "cpu,all", -EINVAL },
	{ "bogus", -ENOENT },
	{ "cpu,bogus", -ENOENT },
	// Disabled without cgroup_enable=memory: like a name that matches nothing.
	{ "memory", -ENOENT },
	{ "none", -EINVAL },
	{ "none,cpu", -EINVAL },
	{ "none,name=x", 0, 0, "x", 0 },
	{ "name=a b", -EINVAL },
	{ "name=a/b", -EINVAL },
	{ "name=", -EINVAL },
	{ "name=x,name=y", -EINVAL },
	{ "name=ok.1-_,cpu", 0, CPU, "ok.1-_", 0 },
	{ "noprefix,cpu", -EINVAL },
	{ "noprefix,cpuset", 0, CPUSET, nullptr, CGRP_ROOT_NOPREFIX },
	{ "xattr,none,name=q", 0, 0, "q", CGRP_ROOT_XATTR },
	{ "release_agent=/a,release_agent=/b,cpu", -EINVAL },
	{ "", -EINVAL },
	{ "cpu,,cpuacct", -EINVAL },
	{ "cpu,", -EINVAL },
	{ "__DEVEL__sane_behavior", 0, 0, nullptr, CGRP_ROOT_SANE_BEHAVIOR },
	{ "__DEVEL__sane_behavior,cpu", -EINVAL },
};

static void mount_options(struct ktest *t)
{
	for (const struct option_case &c : option_cases) {
		char buf[96];
		struct cgroup_sb_opts opts;

		strlcpy(buf, c.data, sizeof(buf));
		int ret = parse_cgroupfs_options(buf, &opts);
		KTEST_EXPECT_MSG(t, ret == c.ret, "\"%s\": %d, not %d", c.data, ret, c.ret);
		if (!ret && !c.ret) {
			KTEST_EXPECT_MSG(t, opts.subsys_mask == c.mask, "\"%s\": mask %#x", c.data,
					 opts.subsys_mask);
			KTEST_EXPECT_MSG(t, opts.flags == c.flags, "\"%s\": flags %#x", c.data,
					 opts.flags);
			if (c.name)
				KTEST_EXPECT_STREQ(t, opts.name ?: "(none)", c.name);
			else
				KTEST_EXPECT(t, !opts.name);
		}
		kfree(opts.release_agent);
		kfree(opts.name);
	}
}

// Every enabled controller for "all", and for options that name no controller, "none" or name.
static void all_and_nothing_select_enabled(struct ktest *t)
{
	unsigned int enabled = 0;
	struct cgroup_sb_opts opts;
	char all[] = "all", only_flag[] = "clone_children";

	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		if (!cgroup_subsys[i]->disabled)
			enabled |= 1U << i;
	KTEST_EXPECT_EQ(t, enabled & (1U << memory_cgrp_id), 0U);
	KTEST_EXPECT_EQ(t, parse_cgroupfs_options(all, &opts), 0);
	KTEST_EXPECT_EQ(t, opts.subsys_mask, enabled);
	KTEST_EXPECT_EQ(t, parse_cgroupfs_options(only_flag, &opts), 0);
	KTEST_EXPECT_EQ(t, opts.subsys_mask, enabled);
	KTEST_EXPECT(t, opts.cpuset_clone_children);
}

static void long_texts_are_cut(struct ktest *t)
{
	static char buf[5000];
	struct cgroup_sb_opts opts;
	size_t n = strlen("release_agent=");

	memcpy(buf, "release_agent=", n);
	memset(buf + n, 'a', 4500);
	strcpy(buf + n + 4500, ",name=");
	memset(buf + strlen(buf), 'b', 100);
	KTEST_ASSERT(t, parse_cgroupfs_options(buf, &opts) == 0);
	KTEST_EXPECT_EQ(t, strlen(opts.release_agent), (size_t)CGROUP_RELEASE_AGENT_MAX - 1);
	KTEST_EXPECT_EQ(t, strlen(opts.name), (size_t)MAX_CGROUP_ROOT_NAMELEN - 1);
	kfree(opts.release_agent);
	kfree(opts.name);
}

// ---- Boot options ----

static void boot_option_switches_controllers(struct ktest *t)
{
	struct cgroup_sb_opts opts;
	char list[] = "bogus,,net_prio", back[] = "net_prio", name[] = "net_prio";

	KTEST_ASSERT(t, !net_prio_cgrp_subsys.disabled);
	KTEST_EXPECT_EQ(t, cgroup_set_disabled(list, true), 1);
	KTEST_EXPECT(t, net_prio_cgrp_subsys.disabled);
	KTEST_EXPECT_EQ(t, parse_cgroupfs_options(name, &opts), -ENOENT);
	KTEST_EXPECT_EQ(t, cgroup_set_disabled(back, false), 1);
	KTEST_EXPECT(t, !net_prio_cgrp_subsys.disabled);
	strcpy(name, "net_prio");
	KTEST_EXPECT_EQ(t, parse_cgroupfs_options(name, &opts), 0);
	KTEST_EXPECT_EQ(t, opts.subsys_mask, 1U << net_prio_cgrp_id);
}

// ---- Tree walk ----

// Siblings in serial order; the walk from a released one goes on with the next serial number.
static void walk_continues_after_released_sibling(struct ktest *t)
{
	static struct cgroup_subsys_state parent, kids[3];

	INIT_LIST_HEAD(&parent.children);
	for (int i = 0; i < 3; i++) {
		kids[i] = {};
		kids[i].serial_nr = 10 + (u64)i;
		kids[i].parent = &parent;
		INIT_LIST_HEAD(&kids[i].children);
		list_add_tail(&kids[i].sibling, &parent.children);
	}
	KTEST_EXPECT(t, css_next_child(nullptr, &parent) == &kids[0]);
	KTEST_EXPECT(t, css_next_child(&kids[0], &parent) == &kids[1]);
	list_del(&kids[1].sibling);
	kids[1].flags |= CSS_RELEASED;
	KTEST_EXPECT(t, css_next_child(&kids[1], &parent) == &kids[2]);
	KTEST_EXPECT(t, css_next_child(&kids[2], &parent) == nullptr);
	list_del(&kids[0].sibling);
	kids[0].flags |= CSS_RELEASED;
	KTEST_EXPECT(t, css_next_child(&kids[0], &parent) == &kids[2]);
	KTEST_EXPECT(t, css_next_descendant_pre(nullptr, &parent) == &parent);
	KTEST_EXPECT(t, css_next_descendant_pre(&parent, &parent) == &kids[2]);
	KTEST_EXPECT(t, css_next_descendant_post(nullptr, &parent) == &kids[2]);
	KTEST_EXPECT(t, css_next_descendant_post(&kids[2], &parent) == &parent);
}

// ---- Mounted hierarchies ----

struct mount_case {
	const char *dir;
	const char *opts;
	long ret;
};

static void mounts_reuse_and_refuse(struct ktest *t)
{
	static const struct mount_case cases[] = {
		{ "/cgk-a", "cpu,cpuacct", 0 },
		// cpu sits on a hierarchy with cpuacct: no other hierarchy may take it.
		{ "/cgk-b", "cpu", -EBUSY },
		{ "/cgk-b", "cpu,cpuacct,name=other", -EBUSY },
		{ "/cgk-c", "none,name=cgk", 0 },
		// The name matches, the controllers do not.
		{ "/cgk-d", "cpuset,name=cgk", -EBUSY },
		{ "/cgk-d", "", -EINVAL },
		{ "/cgk-d", "none", -EINVAL },
		{ "/cgk-d", "nonesuch", -ENOENT },
		// The same set again, and the name alone: the existing hierarchies.
		{ "/cgk-e", "cpuacct,cpu", 0 },
		{ "/cgk-f", "name=cgk", 0 },
	};
	char buf[256];

	for (const struct mount_case &c : cases)
		KTEST_EXPECT_MSG(t, ktest_cgroup_mount(c.dir, c.opts) == c.ret, "%s -o %s", c.dir, c.opts);

	// One hierarchy behind both mounts: a group made in one shows in the other.
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/cgk-a/kid"), 0755), 0L);
	KTEST_EXPECT_GE(t, ktest_read_file("/cgk-e/kid/tasks", buf, sizeof(buf)), 0L);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/cgk-f/x"), 0755), 0L);
	KTEST_EXPECT(t, ktest_mode_of("/cgk-c/x") != 0);

	// Remount: a name change is refused before the children are looked at.
	KTEST_EXPECT_EQ(t, sys_mount(nullptr, U("/cgk-a"), nullptr, MS_REMOUNT,
				     U("cpu,cpuacct,name=new")), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys_mount(nullptr, U("/cgk-a"), nullptr, MS_REMOUNT, U("cpu")),
			(long)-EBUSY);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-a/kid")), 0L);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-f/x")), 0L);
	// The removed child's css keeps its controller bound until it is freed.
	ktest_cgroup_settle();
	// Without children, remount hands cpuacct back to the default hierarchy.
	KTEST_EXPECT_EQ(t, sys_mount(nullptr, U("/cgk-a"), nullptr, MS_REMOUNT, U("cpu")), 0L);
	KTEST_EXPECT(t, cpuacct_cgrp_subsys.root == &cgrp_dfl_root);
	KTEST_EXPECT(t, cpu_cgrp_subsys.root != &cgrp_dfl_root);

	static const char *const mounted[] = { "/cgk-a", "/cgk-c", "/cgk-e",
					       "/cgk-f" };
	for (const char *dir : mounted)
		KTEST_EXPECT_MSG(t, sys_umount(U(dir), 0) == 0, "umount %s", dir);
	// Unmounted without children, the hierarchies go and their controllers come home.
	ktest_cgroup_settle();
	KTEST_EXPECT(t, cpu_cgrp_subsys.root == &cgrp_dfl_root);
	KTEST_EXPECT(t, !ktest_cgroup_root_named("cgk"));
}

static void numbering(struct ktest *t)
{
	struct cgroup_root *root;
	int first_id;

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgk-n", "none,name=cgk-n") == 0);
	root = ktest_cgroup_root_named("cgk-n");
	KTEST_ASSERT(t, root);
	first_id = root->hierarchy_id;
	KTEST_EXPECT_GE(t, first_id, 1);
	KTEST_EXPECT_EQ(t, root->cgrp.id, 1);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/cgk-n/a"), 0755), 0L);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/cgk-n/b"), 0755), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_at(root, "a")->id, 2);
	KTEST_EXPECT_EQ(t, ktest_cgroup_at(root, "b")->id, 3);
	KTEST_EXPECT_EQ(t, atomic_read(&root->nr_cgrps), 3);
	KTEST_EXPECT_EQ(t, sys_mkdir(U("/cgk-n/bad\nname"), 0755), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-n/a")), 0L);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-n/b")), 0L);
	KTEST_EXPECT_EQ(t, sys_umount(U("/cgk-n"), 0), 0L);

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgk-n", "none,name=cgk-n2") == 0);
	root = ktest_cgroup_root_named("cgk-n2");
	KTEST_ASSERT(t, root);
	// Hierarchy ids are handed out cyclically: the one just freed is not taken again.
	KTEST_EXPECT_GT(t, root->hierarchy_id, first_id);
	KTEST_EXPECT_EQ(t, sys_umount(U("/cgk-n"), 0), 0L);
}

static void css_sets_are_shared(struct ktest *t)
{
	static struct ktest_sleeper a, b;
	struct cgroup_root *root;
	struct cgroup *g;
	struct css_set *before;
	int count;

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgk-s", "none,name=cgk-s") == 0);
	root = ktest_cgroup_root_named("cgk-s");
	KTEST_ASSERT(t, root && sys_mkdir(U("/cgk-s/g"), 0755) == 0);
	g = ktest_cgroup_at(root, "g");
	ktest_sleeper_start(&a);
	ktest_sleeper_start(&b);
	before = a.task->cgroups;
	KTEST_EXPECT(t, b.task->cgroups == before);
	count = css_set_count;

	KTEST_EXPECT_GT(t, ktest_cgroup_move("/cgk-s/g/tasks", a.pid), 0L);
	KTEST_EXPECT(t, a.task->cgroups != before);
	KTEST_EXPECT_EQ(t, css_set_count, count + 1);
	KTEST_EXPECT_GE(t, ktest_cgroup_move("/cgk-s/g/tasks", b.pid), 0L);
	// Same groups everywhere, one set.
	KTEST_EXPECT(t, b.task->cgroups == a.task->cgroups);
	KTEST_EXPECT_EQ(t, css_set_count, count + 1);
	KTEST_EXPECT(t, cset_cgroup_from_root(a.task->cgroups, root) == g);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-s/g")), (long)-EBUSY);

	// Back to the root: the old set, which its other users kept.
	KTEST_EXPECT_GE(t, ktest_cgroup_move("/cgk-s/tasks", a.pid), 0L);
	KTEST_EXPECT(t, a.task->cgroups == before);
	KTEST_EXPECT_GE(t, ktest_cgroup_move("/cgk-s/tasks", b.pid), 0L);
	KTEST_EXPECT_EQ(t, css_set_count, count);

	struct move_error {
		const char *text;
		long ret;
	};
	static const struct move_error errors[] = {
		{ "-1", -EINVAL }, { "x1", -EINVAL }, { "", -EINVAL }, { "0x7fffff00", -ESRCH },
	};
	for (const struct move_error &e : errors)
		KTEST_EXPECT_MSG(t, ktest_write_file("/cgk-s/g/tasks", e.text, strlen(e.text)) ==
					    e.ret,
				 "\"%s\"", e.text);
	// "0" is the writer itself; "cgroup.procs" moves its whole process, which is this thread.
	KTEST_EXPECT_EQ(t, ktest_write_file("/cgk-s/g/cgroup.procs", "0", 1), 1L);
	KTEST_EXPECT(t, cset_cgroup_from_root(current->cgroups, root) == g);
	KTEST_EXPECT_EQ(t, ktest_write_file("/cgk-s/tasks", "0", 1), 1L);

	ktest_sleeper_stop(&a);
	ktest_sleeper_stop(&b);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-s/g")), 0L);
	KTEST_EXPECT_EQ(t, sys_umount(U("/cgk-s"), 0), 0L);
}

static void populated_counts_follow_tasks(struct ktest *t)
{
	static struct ktest_sleeper s;
	struct cgroup_root *root;
	struct cgroup *p, *q, *r;

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgk-p", "none,name=cgk-p") == 0);
	root = ktest_cgroup_root_named("cgk-p");
	KTEST_ASSERT(t, root);
	KTEST_ASSERT(t, sys_mkdir(U("/cgk-p/p"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgk-p/p/q"), 0755) == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgk-p/p/r"), 0755) == 0);
	p = ktest_cgroup_at(root, "p");
	q = (struct cgroup *)kernfs_find_and_get(p->kn, "q")->priv;
	r = (struct cgroup *)kernfs_find_and_get(p->kn, "r")->priv;
	kernfs_put(q->kn);
	kernfs_put(r->kn);
	ktest_sleeper_start(&s);
	KTEST_EXPECT_EQ(t, p->populated_cnt, 0);
	int root_cnt = root->cgrp.populated_cnt;

	KTEST_EXPECT_GE(t, ktest_cgroup_move("/cgk-p/p/q/tasks", s.pid), 0L);
	KTEST_EXPECT_EQ(t, q->populated_cnt, 1);
	KTEST_EXPECT_EQ(t, p->populated_cnt, 1);
	KTEST_EXPECT_EQ(t, root->cgrp.populated_cnt, root_cnt + 1);
	// A second populated child counts in its parent, but the parent was populated already: the
	// count further up stays.
	KTEST_EXPECT_EQ(t, ktest_write_file("/cgk-p/p/r/tasks", "0", 1), 1L);
	KTEST_EXPECT_EQ(t, r->populated_cnt, 1);
	KTEST_EXPECT_EQ(t, p->populated_cnt, 2);
	KTEST_EXPECT_EQ(t, root->cgrp.populated_cnt, root_cnt + 1);
	KTEST_EXPECT_EQ(t, ktest_write_file("/cgk-p/tasks", "0", 1), 1L);
	KTEST_EXPECT_EQ(t, p->populated_cnt, 1);
	// The task's exit empties its group.
	ktest_sleeper_stop(&s);
	KTEST_EXPECT_EQ(t, q->populated_cnt, 0);
	KTEST_EXPECT_EQ(t, p->populated_cnt, 0);
	KTEST_EXPECT_EQ(t, root->cgrp.populated_cnt, root_cnt);

	static const char *const groups[] = { "/cgk-p/p/q", "/cgk-p/p/r", "/cgk-p/p" };
	for (const char *dir : groups)
		KTEST_EXPECT_EQ(t, sys_rmdir(U(dir)), 0L);
	KTEST_EXPECT_EQ(t, sys_umount(U("/cgk-p"), 0), 0L);
}

// The statistics of a group directory's own tasks; other files and directories are refused, a
// removed group is gone.
static long stats_of(const char *path, int flags, struct cgroupstats *stats)
{
	long fd = sys_open(U(path), flags, 0);
	struct file *f;
	long ret;

	if (fd < 0)
		return fd;
	f = fget((unsigned int)fd);
	*stats = {};
	ret = cgroupstats_build(stats, f->f_path.dentry);
	fput(f);
	ktest_close_now(fd);
	return ret;
}

static void statistics_count_states(struct ktest *t)
{
	static struct ktest_sleeper a, b;
	struct cgroupstats st;
	long dirfd;

	KTEST_ASSERT(t, ktest_cgroup_mount("/cgk-st", "none,name=cgk-st") == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgk-st/g"), 0755) == 0);
	ktest_sleeper_start(&a);
	ktest_sleeper_start(&b);
	KTEST_EXPECT_EQ(t, stats_of("/cgk-st/g", O_RDONLY | O_DIRECTORY, &st), 0L);
	KTEST_EXPECT_EQ(t, st.nr_uninterruptible + st.nr_sleeping + st.nr_running, 0ULL);
	KTEST_EXPECT_GT(t, ktest_cgroup_move("/cgk-st/g/tasks", a.pid), 0L);
	KTEST_EXPECT_GT(t, ktest_cgroup_move("/cgk-st/g/tasks", b.pid), 0L);
	// Both wait for their completion, which sleeps uninterruptibly.
	KTEST_EXPECT_EQ(t, stats_of("/cgk-st/g", O_RDONLY | O_DIRECTORY, &st), 0L);
	KTEST_EXPECT_EQ(t, st.nr_uninterruptible, 2ULL);
	KTEST_EXPECT_EQ(t, st.nr_sleeping + st.nr_running + st.nr_stopped + st.nr_io_wait, 0ULL);
	KTEST_EXPECT_EQ(t, stats_of("/cgk-st/g/tasks", O_RDONLY, &st), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, stats_of("/", O_RDONLY | O_DIRECTORY, &st), (long)-EINVAL);
	ktest_sleeper_stop(&a);
	ktest_sleeper_stop(&b);

	dirfd = sys_open(U("/cgk-st/g"), O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, dirfd >= 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-st/g")), 0L);
	struct file *f = fget((unsigned int)dirfd);
	KTEST_EXPECT_EQ(t, (long)cgroupstats_build(&st, f->f_path.dentry), (long)-ENOENT);
	fput(f);
	ktest_close_now(dirfd);
	KTEST_EXPECT_EQ(t, sys_umount(U("/cgk-st"), 0), 0L);
}

KTEST_SUITE(cgroup,
	KTEST_CASE(mount_options),
	KTEST_CASE(all_and_nothing_select_enabled),
	KTEST_CASE(long_texts_are_cut),
	KTEST_CASE(boot_option_switches_controllers),
	KTEST_CASE(walk_continues_after_released_sibling),
	KTEST_CASE(mounts_reuse_and_refuse),
	KTEST_CASE(numbering),
	KTEST_CASE(css_sets_are_shared),
	KTEST_CASE(populated_counts_follow_tasks),
	KTEST_CASE(statistics_count_states));
