// Namespaces: new host-name namespaces seen only by their members, user namespaces with their
// privilege rules and their id maps written once, pid namespaces with nested numbering, their
// init reaping the rest, and entering one for the next children; and every record given back.
#include <norvo/ktest.h>
#include <norvo/ktest_task.h>
#include <norvo/ktest_mem.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/completion.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/nsproxy.h>
#include <norvo/utsname.h>
#include <norvo/user_namespace.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/reboot.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/sysctl.h>
#include <norvo/syscalls.h>

extern "C" {
extern int unprivileged_userns_clone;
}

#define U(x) ktest_user_ptr(x)

static void become_user(uid_t uid)
{
	struct cred *c = prepare_creds();

	c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(uid);
	c->gid = c->egid = c->sgid = c->fsgid = KGIDT_INIT(uid);
	c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
	free_uid(c->user);
	c->user = alloc_uid(c->uid);
	commit_creds(c);
}

// ---- Host names ----

static void new_uts_body(struct ktest *t)
{
	struct new_utsname n;

	KTEST_EXPECT(t, current->nsproxy != &init_nsproxy);
	KTEST_EXPECT(t, current->nsproxy->uts_ns != &init_uts_ns);
	KTEST_EXPECT_EQ(t, sys_sethostname(U((char *)"inner"), 5), 0);
	KTEST_EXPECT_EQ(t, sys_newuname(U(&n)), 0);
	KTEST_EXPECT_STREQ(t, n.nodename, "inner");
	KTEST_EXPECT_STREQ(t, n.sysname, "Norvo");
	KTEST_EXPECT_STREQ(t, init_utsname()->nodename, "(none)");
}

static void unprivileged_uts_body(struct ktest *t)
{
	become_user(1000);
	KTEST_EXPECT_EQ(t, ktest_try_in_child(t, new_uts_body, CLONE_NEWUTS), -EPERM);
	KTEST_EXPECT_EQ(t, sys_unshare(CLONE_NEWUTS), -EPERM);
	// A new user namespace grants what the host-name namespace needs.
	unprivileged_userns_clone = 1;
	KTEST_EXPECT(t, ktest_try_in_child(t, new_uts_body, CLONE_NEWUSER | CLONE_NEWUTS) > 0);
	unprivileged_userns_clone = 0;
	KTEST_EXPECT_EQ(t, ktest_try_in_child(t, new_uts_body, CLONE_NEWUSER | CLONE_NEWUTS),
			-EPERM);
}

// Two tasks share a set; one moves to a new host-name namespace, the other keeps the old one.
static struct completion sharer_started, sharer_go;
static struct nsproxy *sharer_seen;

static int sharer(void *)
{
	complete(&sharer_started);
	wait_for_completion(&sharer_go);
	sharer_seen = current->nsproxy;
	do_exit(0);
}

static void shared_set_body(struct ktest *t)
{
	struct nsproxy *old = current->nsproxy;
	int status;

	init_completion(&sharer_started);
	init_completion(&sharer_go);
	pid_t pid = kernel_thread(sharer, NULL, SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	wait_for_completion(&sharer_started);
	KTEST_EXPECT_EQ(t, sys_unshare(CLONE_NEWUTS), 0);
	KTEST_EXPECT(t, current->nsproxy != old);
	KTEST_EXPECT_EQ(t, sys_sethostname(U((char *)"moved"), 5), 0);
	complete(&sharer_go);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);
	KTEST_EXPECT(t, sharer_seen == old);
	KTEST_EXPECT_STREQ(t, old->uts_ns->name.nodename, "(none)");
}

// Caches made on first need and kept (the pid records of each nesting depth, the slab caches'
// per-CPU stores of namespace records): one unmeasured round makes them.
static void warm_up(struct ktest *t, void (*body)(struct ktest *t), unsigned long flags)
{
	ktest_try_in_child(t, body, flags);
}

static void host_name_namespaces(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);

	warm_up(t, new_uts_body, CLONE_NEWUTS);
	warm_up(t, unprivileged_uts_body, 0);
	ktest_mem_take(&before);
	KTEST_EXPECT(t, ktest_try_in_child(t, new_uts_body, CLONE_NEWUTS) > 0);
	KTEST_EXPECT_STREQ(t, init_utsname()->nodename, "(none)");
	KTEST_EXPECT_EQ(t, ktest_try_in_child(t, new_uts_body, CLONE_NEWIPC | CLONE_SYSVSEM),
			-EINVAL);
	ktest_try_in_child(t, unprivileged_uts_body, 0);
	ktest_try_in_child(t, shared_set_body, 0);
	// No namespace file exists to enter.
	KTEST_EXPECT_EQ(t, sys_setns(-1, 0), -EBADF);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- User namespaces ----

static void new_user_ns_body(struct ktest *t)
{
	const struct cred *cred;

	become_user(1000);
	unprivileged_userns_clone = 1;
	KTEST_EXPECT_EQ(t, sys_unshare(CLONE_NEWUSER), 0);
	unprivileged_userns_clone = 0;
	cred = current_cred();
	KTEST_ASSERT(t, cred->user_ns != &init_user_ns);
	KTEST_EXPECT_EQ(t, cred->user_ns->level, 1);
	KTEST_EXPECT(t, cred->user_ns->parent == &init_user_ns);
	KTEST_EXPECT_EQ(t, __kuid_val(cred->user_ns->owner), 1000U);
	KTEST_EXPECT(t, cap_raised(cred->cap_effective, CAP_SYS_ADMIN));
	KTEST_EXPECT(t, cap_isclear(cred->cap_inheritable));
	// Nothing is mapped: the caller's own id shows as the overflow id.
	KTEST_EXPECT_EQ(t, sys_getuid(), 65534);
	KTEST_EXPECT(t, ns_capable(cred->user_ns, CAP_SYS_ADMIN));
	KTEST_EXPECT(t, !ns_capable(&init_user_ns, CAP_SYS_ADMIN));
	// Entering one's own namespace is refused.
	KTEST_EXPECT_EQ(t, userns_operations.install(current->nsproxy, &cred->user_ns->ns),
			-EINVAL);
}

static ssize_t write_map(ssize_t (*w)(struct file *, const char __user *, size_t, loff_t *),
			 struct user_namespace *ns, const struct cred *opener, const char *text);
static void deny_setgroups(struct user_namespace *ns);

// A chain of namespaces each created inside the previous, the creator mapping itself into each
// (it must be someone in the parent to create a child): 33 deep at most.
static void nesting_body(struct ktest *t)
{
	long ret = 0;
	int made = 0;

	unprivileged_userns_clone = 1;
	while (made < 40) {
		ret = sys_unshare(CLONE_NEWUSER);
		if (ret)
			break;
		made++;
		deny_setgroups(current_user_ns());
		if (write_map(proc_uid_map_write, current_user_ns(), current_cred(), "0 0 1") != 5 ||
		    write_map(proc_gid_map_write, current_user_ns(), current_cred(), "0 0 1") != 5)
			break;
	}
	unprivileged_userns_clone = 0;
	KTEST_EXPECT_EQ(t, ret, -EUSERS);
	KTEST_EXPECT_EQ(t, made, 33);
	KTEST_EXPECT_EQ(t, current_user_ns()->level, 33);
}

// Without the switch an unprivileged caller may not make one, nor new namespaces of other kinds.
static void unprivileged_refused_body(struct ktest *t)
{
	become_user(1000);
	KTEST_EXPECT_EQ(t, sys_unshare(CLONE_NEWUSER), -EPERM);
	KTEST_EXPECT_EQ(t, ktest_try_in_child(t, new_user_ns_body, CLONE_NEWUSER), -EPERM);
	KTEST_EXPECT(t, current_user_ns() == &init_user_ns);
	// Flags unshare does not know.
	KTEST_EXPECT_EQ(t, sys_unshare(CLONE_PTRACE), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_unshare(CLONE_NEWNET), -EPERM);
	// Requests with nothing to unshare succeed.
	KTEST_EXPECT_EQ(t, sys_unshare(CLONE_VM | CLONE_FILES | CLONE_FS), 0);
}

static void user_namespaces(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	ktest_try_in_child(t, new_user_ns_body, 0);
	ktest_try_in_child(t, nesting_body, 0);
	ktest_try_in_child(t, unprivileged_refused_body, 0);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A map file of ns opened by the holder of `opener`, as the process file system opens it.
struct map_file {
	struct seq_file seq;
	struct file file;
};

static void map_file_open(struct map_file *f, struct user_namespace *ns, const struct cred *opener)
{
	memset(f, 0, sizeof(*f));
	f->seq.private_ = ns;
	f->seq.user_ns = opener->user_ns;
	f->file.private_data = &f->seq;
	f->file.f_cred = opener;
}

static ssize_t write_map(ssize_t (*w)(struct file *, const char __user *, size_t, loff_t *),
			 struct user_namespace *ns, const struct cred *opener, const char *text)
{
	struct map_file f;
	loff_t pos = 0;

	map_file_open(&f, ns, opener);
	return w(&f.file, U(text), strlen(text), &pos);
}

static const struct map_case {
	const char *what;
	const char *text;
	ssize_t ret;
	u32 extents;
} uid_map_cases[] = {
	{ "count 0", "0 0 0\n", -EINVAL, 0 },
	{ "first is no id", "4294967295 0 1\n", -EINVAL, 0 },
	{ "lower first is no id", "0 4294967295 1\n", -EINVAL, 0 },
	{ "range wraps", "4294967290 0 10\n", -EINVAL, 0 },
	{ "overlap upper", "0 100 10\n5 200 10\n", -EINVAL, 0 },
	{ "overlap lower", "0 100 10\n50 105 10\n", -EINVAL, 0 },
	{ "six extents", "0 0 1\n1 1 1\n2 2 1\n3 3 1\n4 4 1\n5 5 1\n", -EINVAL, 0 },
	{ "no white space", "0 1000,1\n", -EINVAL, 0 },
	{ "trailing text", "0 1000 1 x\n", -EINVAL, 0 },
	{ "number too large", "0 1000 4294967296\n", -EINVAL, 0 },
	{ "empty", "\n", -EINVAL, 0 },
	{ "five extents", " 0 0 1\n1\t1 1 \n2 2 1\n3 3 1\n4 4 1", 0, 5 },
	{ "written twice", "10 10 1\n", -EPERM, 5 },
};

static void deny_setgroups(struct user_namespace *ns)
{
	struct map_file f;
	loff_t pos = 0;

	map_file_open(&f, ns, current_cred());
	proc_setgroups_write(&f.file, U("deny"), 4, &pos);
}

static void privileged_maps(struct ktest *t)
{
	struct cred *c = prepare_creds();

	KTEST_ASSERT(t, c);
	KTEST_ASSERT(t, create_user_ns(c) == 0);
	struct user_namespace *ns = c->user_ns;

	for (const auto &mc : uid_map_cases) {
		ssize_t want = mc.ret ? mc.ret : (ssize_t)strlen(mc.text);
		ssize_t ret = write_map(proc_uid_map_write, ns, current_cred(), mc.text);

		if (ret != want || ns->uid_map.nr_extents != mc.extents)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld with %u extents, want %ld with %u",
				   mc.what, (long)ret, ns->uid_map.nr_extents, (long)want,
				   mc.extents);
		t->checks++;
	}
	KTEST_EXPECT_EQ(t, __kuid_val(make_kuid(ns, 3)), 3U);
	KTEST_EXPECT_EQ(t, from_kuid(ns, KUIDT_INIT(7)), (uid_t)-1);
	KTEST_EXPECT_EQ(t, from_kuid_munged(ns, KUIDT_INIT(7)), 65534U);

	// A write at an offset, or of a page or more, is refused.
	struct map_file f;
	KTEST_BIG(char, big, PAGE_SIZE);
	loff_t pos = 1;
	map_file_open(&f, ns, current_cred());
	KTEST_EXPECT_EQ(t, proc_gid_map_write(&f.file, U("0 0 1\n"), 6, &pos), -EINVAL);
	pos = 0;
	memset(big, ' ', sizeof(big));
	KTEST_EXPECT_EQ(t, proc_gid_map_write(&f.file, U(big), sizeof(big), &pos), -EINVAL);
	// The project-id map needs no capability; a range outside the parent's map is refused.
	KTEST_EXPECT_EQ(t, write_map(proc_projid_map_write, ns, current_cred(), "0 5 3\n"), 6);
	KTEST_EXPECT_EQ(t, from_kprojid_munged(ns, 9), 65534U);
	// The initial namespace's maps are fixed.
	KTEST_EXPECT_EQ(t, write_map(proc_uid_map_write, &init_user_ns, current_cred(), "0 0 1\n"),
			-EPERM);

	// Each extent reads back as three right-aligned columns.
	static char out[256];
	struct seq_file s = {};
	s.buf = out;
	s.size = sizeof(out);
	s.private_ = &init_user_ns;
	s.user_ns = &init_user_ns;
	loff_t ipos = 0;
	void *v = uid_m_start(&s, &ipos);
	KTEST_ASSERT(t, v);
	uid_m_show(&s, v);
	KTEST_EXPECT(t, m_next(&s, v, &ipos) == NULL);
	out[s.count] = 0;
	KTEST_EXPECT_STREQ(t, out, "         0          0 4294967295\n");

	put_cred(c);
}

// The owner maps its own id alone without privilege; its gid only after "deny".
static void owner_maps_body(struct ktest *t)
{
	become_user(1000);
	unprivileged_userns_clone = 1;
	KTEST_ASSERT(t, sys_unshare(CLONE_NEWUSER) == 0);
	unprivileged_userns_clone = 0;
	struct user_namespace *ns = current_user_ns();
	const struct cred *me = current_cred();

	KTEST_EXPECT_EQ(t, write_map(proc_uid_map_write, ns, me, "0 1000 2\n"), -EPERM);
	KTEST_EXPECT_EQ(t, write_map(proc_uid_map_write, ns, me, "0 1001 1\n"), -EPERM);
	KTEST_EXPECT_EQ(t, write_map(proc_uid_map_write, ns, me, "0 1000 1\n"), 9);
	KTEST_EXPECT_EQ(t, sys_getuid(), 0);
	KTEST_EXPECT_EQ(t, write_map(proc_uid_map_write, ns, me, "0 1000 1\n"), -EPERM);

	struct map_file f;
	loff_t pos = 0;
	map_file_open(&f, ns, me);
	KTEST_EXPECT(t, !userns_may_setgroups(ns));
	KTEST_EXPECT_EQ(t, write_map(proc_gid_map_write, ns, me, "0 1000 1\n"), -EPERM);
	KTEST_EXPECT_EQ(t, proc_setgroups_write(&f.file, U("maybe"), 5, &pos), -EINVAL);
	KTEST_EXPECT_EQ(t, proc_setgroups_write(&f.file, U("deny    "), 8, &pos), -EINVAL);
	KTEST_EXPECT_EQ(t, proc_setgroups_write(&f.file, U("deny  "), 6, &pos), 6);
	pos = 0;
	KTEST_EXPECT_EQ(t, proc_setgroups_write(&f.file, U("allow"), 5, &pos), -EPERM);
	KTEST_EXPECT_EQ(t, write_map(proc_gid_map_write, ns, me, "0 1000 1\n"), 9);
	KTEST_EXPECT(t, !userns_may_setgroups(ns));
	pos = 0;
	KTEST_EXPECT_EQ(t, proc_setgroups_write(&f.file, U("deny"), 4, &pos), -EPERM);
	static char out[16];
	struct seq_file s = {};
	s.buf = out;
	s.size = sizeof(out);
	s.private_ = ns;
	proc_setgroups_show(&s, NULL);
	out[s.count] = 0;
	KTEST_EXPECT_STREQ(t, out, "deny\n");
}

static void id_maps(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);

	ktest_mem_take(&before);
	privileged_maps(t);
	ktest_try_in_child(t, owner_maps_body, 0);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- Pid namespaces ----

static pid_t seen_vpid, seen_child_vpid, seen_parent_vpid;
static int member_exited;

static int ns_member(void *)
{
	seen_child_vpid = task_pid_vnr(current);
	// Outlives the init for a while: the init's exit must wait for it.
	for (int i = 0; i < 200; i++)
		yield();
	WRITE_ONCE(member_exited, 1);
	do_exit(0);
}

static int ns_init(void *)
{
	seen_vpid = task_pid_vnr(current);
	seen_parent_vpid = pid_nr_ns(task_pid(current->real_parent), task_active_pid_ns(current));
	kernel_thread(ns_member, NULL, SIGCHLD);
	do_exit(0);
}

static void nested_numbering(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	unsigned int hashed = init_pid_ns.nr_hashed;
	int status = -1;

	pid_t warm = kernel_thread(ns_init, NULL, CLONE_NEWPID | SIGCHLD);
	KTEST_ASSERT(t, warm > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(warm, U(&status), 0, NULL), warm);
	ktest_mem_take(&before);
	member_exited = 0;
	seen_vpid = seen_child_vpid = seen_parent_vpid = -1;
	pid_t pid = kernel_thread(ns_init, NULL, CLONE_NEWPID | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);
	// The init's exit reaped its namespace first.
	KTEST_EXPECT_EQ(t, READ_ONCE(member_exited), 1);
	KTEST_EXPECT_EQ(t, seen_vpid, 1);
	KTEST_EXPECT_EQ(t, seen_child_vpid, 2);
	// The parent lives outside: it has no number there.
	KTEST_EXPECT_EQ(t, seen_parent_vpid, 0);
	KTEST_EXPECT_EQ(t, init_pid_ns.nr_hashed, hashed);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Each level makes the next inside itself: 32 levels below the initial one at most.
static long deepest_error;
static int deepest_level;

static int nest_pid_ns(void *)
{
	int status;
	unsigned int level = task_active_pid_ns(current)->level;
	pid_t pid = kernel_thread(nest_pid_ns, NULL, CLONE_NEWPID | SIGCHLD);

	if (pid < 0) {
		deepest_error = pid;
		deepest_level = (int)level;
	} else {
		kernel_wait4(pid, U(&status), 0, NULL);
	}
	do_exit(0);
}

static void nesting_limit(struct ktest *t)
{
	int status;

	deepest_error = 0;
	pid_t pid = kernel_thread(nest_pid_ns, NULL, CLONE_NEWPID | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);
	KTEST_EXPECT_EQ(t, deepest_error, -EINVAL);
	KTEST_EXPECT_EQ(t, deepest_level, 32);
}

// Entering a child's namespace: the caller keeps its numbers, its next children live there.
static struct completion holder_started, holder_go;

static int ns_holder(void *)
{
	complete(&holder_started);
	wait_for_completion(&holder_go);
	do_exit(0);
}

static int entered_child(void *)
{
	seen_child_vpid = task_pid_vnr(current);
	do_exit(0);
}

static void enter_body(struct ktest *t)
{
	int status;
	pid_t my_pid = task_pid_vnr(current);

	init_completion(&holder_started);
	init_completion(&holder_go);
	pid_t holder = kernel_thread(ns_holder, NULL, CLONE_NEWPID | SIGCHLD);
	KTEST_ASSERT(t, holder > 0);
	wait_for_completion(&holder_started);

	rcu_read_lock();
	struct task_struct *h = find_task_by_vpid(holder);
	if (h)
		get_task_struct(h);
	rcu_read_unlock();
	KTEST_ASSERT(t, h);
	struct ns_common *ns = pidns_operations.get(h);
	put_task_struct(h);
	KTEST_ASSERT(t, ns);
	struct nsproxy *set = create_new_namespaces(0, current, current_user_ns(), current->fs);
	KTEST_ASSERT(t, !IS_ERR(set));
	KTEST_EXPECT_EQ(t, pidns_operations.install(set, ns), 0);
	switch_task_namespaces(current, set);

	// The caller's namespace or a descendant only: its parent is refused.
	struct nsproxy *set2 = create_new_namespaces(0, current, current_user_ns(), current->fs);
	KTEST_ASSERT(t, !IS_ERR(set2));
	struct pid_namespace *child_ns = container_of(ns, struct pid_namespace, ns);
	KTEST_EXPECT_EQ(t, pidns_operations.install(set2, &child_ns->ns), 0);
	free_nsproxy(set2);

	seen_child_vpid = -1;
	pid_t c = kernel_thread(entered_child, NULL, SIGCHLD);
	KTEST_ASSERT(t, c > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(c, U(&status), 0, NULL), c);
	KTEST_EXPECT_EQ(t, seen_child_vpid, 2);
	KTEST_EXPECT_EQ(t, task_pid_vnr(current), my_pid);
	pidns_operations.put(ns);

	complete(&holder_go);
	KTEST_EXPECT_EQ(t, kernel_wait4(holder, U(&status), 0, NULL), holder);
}

static void unprivileged_enter_body(struct ktest *t)
{
	struct ns_common *ns = pidns_operations.get(current);
	struct nsproxy *set = create_new_namespaces(0, current, current_user_ns(), current->fs);

	KTEST_ASSERT(t, !IS_ERR(set));
	become_user(1000);
	KTEST_EXPECT_EQ(t, pidns_operations.install(set, ns), -EPERM);
	free_nsproxy(set);
	pidns_operations.put(ns);
}

static void entering_a_namespace(struct ktest *t)
{
	ktest_try_in_child(t, enter_body, 0);
	ktest_try_in_child(t, unprivileged_enter_body, 0);
}

// A reboot request inside a namespace ends the caller, and marks the namespace; outside it acts
// on the machine (not tried here), and an unknown command is refused.
static int rebooter(void *)
{
	reboot_pid_ns(task_active_pid_ns(current), (int)LINUX_REBOOT_CMD_POWER_OFF);
	// Not reached.
	WRITE_ONCE(member_exited, 2);
	do_exit(0);
}

static int reboot_ns_init(void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	int status;
	struct pid_namespace *ns = task_active_pid_ns(current);

	KTEST_EXPECT_EQ(t, reboot_pid_ns(ns, (int)LINUX_REBOOT_CMD_CAD_ON), -EINVAL);
	pid_t pid = kernel_thread(rebooter, NULL, SIGCHLD);
	// The reboot kills this init: its wait ends either with the child or with the kill.
	long r = kernel_wait4(pid, U(&status), 0, NULL);
	KTEST_EXPECT(t, r == pid || (r == -ERESTARTSYS && signal_pending(current)));
	KTEST_EXPECT_EQ(t, ns->reboot, SIGINT);
	do_exit(0);
}

static void reboot_inside_a_namespace(struct ktest *t)
{
	int status;

	member_exited = 0;
	KTEST_EXPECT_EQ(t, reboot_pid_ns(&init_pid_ns, (int)LINUX_REBOOT_CMD_RESTART), 0);
	pid_t pid = kernel_thread(reboot_ns_init, t, CLONE_NEWPID | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);
	KTEST_EXPECT_EQ(t, member_exited, 0);
}

// ns_last_pid moves where the namespace's next number search starts.
static long write_last_pid(const char *text)
{
	size_t len = strlen(text);
	loff_t pos = 0;

	return pid_ns_ctl_handler(pid_ns_ctl_table, 1, (void __user *)U(text), &len, &pos);
}

static int last_pid_init(void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	char buf[16] = {};
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;
	int status;

	KTEST_EXPECT_EQ(t, write_last_pid("999"), 0);
	KTEST_EXPECT_EQ(t, pid_ns_ctl_handler(pid_ns_ctl_table, 0, U(buf), &len, &pos), 0);
	KTEST_EXPECT_STREQ(t, buf, "999\n");
	pid_t pid = kernel_thread(entered_child, NULL, SIGCHLD);
	KTEST_EXPECT_EQ(t, pid, 1000);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);
	KTEST_EXPECT_EQ(t, write_last_pid("40000"), -EINVAL);
	KTEST_EXPECT_EQ(t, write_last_pid("-1"), -EINVAL);
	become_user(1000);
	KTEST_EXPECT_EQ(t, write_last_pid("5"), -EPERM);
	do_exit(0);
}

static void next_number_search(struct ktest *t)
{
	int status;
	pid_t pid = kernel_thread(last_pid_init, t, CLONE_NEWPID | SIGCHLD);

	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);
}

KTEST_SUITE(namespaces,
	KTEST_CASE(host_name_namespaces),
	KTEST_CASE(user_namespaces),
	KTEST_CASE(id_maps),
	KTEST_CASE(nested_numbering),
	KTEST_CASE(nesting_limit),
	KTEST_CASE(entering_a_namespace),
	KTEST_CASE(reboot_inside_a_namespace),
	KTEST_CASE(next_number_search));
