// The memory controller's pieces that stand on their own: hierarchical page counters (charges
// refused at any level leave every level as it was), the size parser of the control files, the
// pressure levels of a reclaim window (one that freed more than it scanned is "low", not a
// wrapped "critical"), a listener hearing a window, and the owner of an address space following
// its users when the owner exits.
#include <norvo/ktest.h>
#include <norvo/memcontrol.h>
#include <norvo/page_counter.h>
#include <norvo/vmpressure.h>
#include <norvo/eventfd.h>
#include <norvo/completion.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/rcupdate.h>
#include <norvo/syscalls.h>
#include <norvo/workqueue.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_file.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include "user_mm_fixture.h"

#define __WALL 0x40000000

// A three-level chain, root at the top, with room for 10, 6 and 8 pages from the top down: the
// middle is the tightest for the bottom.
static void counter_chain(struct page_counter c[3])
{
	page_counter_init(&c[0], nullptr);
	page_counter_init(&c[1], &c[0]);
	page_counter_init(&c[2], &c[1]);
	c[0].limit = 10;
	c[1].limit = 6;
	c[2].limit = 8;
}

static void try_charge_refused_at_any_level(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned long bottom, middle, top; // charged directly at each level first
		unsigned long nr;
		int refuser; // -1: taken
	} cases[] = {
		{ "fits", 0, 0, 0, 6, -1 },
		{ "over the bottom", 0, 0, 0, 9, 2 },
		{ "over the middle", 4, 2, 0, 1, 1 },
		{ "over the top", 4, 0, 6, 1, 0 },
	};

	for (const auto &k : cases) {
		struct page_counter c[3], *fail = nullptr;
		unsigned long before[3];

		counter_chain(c);
		page_counter_charge(&c[2], k.bottom);
		page_counter_charge(&c[1], k.middle);
		page_counter_charge(&c[0], k.top);
		for (int i = 0; i < 3; i++)
			before[i] = page_counter_read(&c[i]);
		int err = page_counter_try_charge(&c[2], k.nr, &fail);

		KTEST_EXPECT_MSG(t, err == (k.refuser < 0 ? 0 : -ENOMEM), "%s: %d", k.what, err);
		for (int i = 0; i < 3; i++) {
			unsigned long want = before[i] + (k.refuser < 0 ? k.nr : 0);

			// A refusal leaves every level as it was, the ones below the refuser too.
			KTEST_EXPECT_MSG(t, page_counter_read(&c[i]) == want, "%s: level %d holds %lu",
					 k.what, i, page_counter_read(&c[i]));
			KTEST_EXPECT_MSG(t, c[i].failcnt == (i == k.refuser ? 1UL : 0UL),
					 "%s: level %d failcnt %lu", k.what, i, c[i].failcnt);
		}
		if (k.refuser >= 0)
			KTEST_EXPECT_MSG(t, fail == &c[k.refuser], "%s: wrong level reported", k.what);
		if (k.refuser < 0)
			KTEST_EXPECT_EQ(t, c[0].watermark, k.nr);
	}
}

static void limit_below_count_is_busy(struct ktest *t)
{
	struct page_counter c[3], *fail;

	counter_chain(c);
	c[2].limit = 4;
	KTEST_ASSERT(t, page_counter_try_charge(&c[2], 3, &fail) == 0);
	KTEST_EXPECT_EQ(t, page_counter_limit(&c[2], 2), -EBUSY);
	KTEST_EXPECT_EQ(t, c[2].limit, 4UL);
	KTEST_EXPECT_EQ(t, page_counter_limit(&c[2], 3), 0);
	KTEST_EXPECT_EQ(t, page_counter_try_charge(&c[2], 1, &fail), -ENOMEM);
	KTEST_EXPECT_EQ(t, page_counter_limit(&c[2], PAGE_COUNTER_MAX), 0);
	KTEST_EXPECT_EQ(t, page_counter_try_charge(&c[2], 1, &fail), 0);
	page_counter_uncharge(&c[2], 4);
}

static void sizes_parse_to_pages(struct ktest *t)
{
	static const struct {
		const char *text, *max;
		int err;
		unsigned long pages;
	} cases[] = {
		{ "-1", "-1", 0, PAGE_COUNTER_MAX },
		{ "max", "max", 0, PAGE_COUNTER_MAX },
		{ "max", "-1", -EINVAL, 0 },
		{ "-1", "max", -EINVAL, 0 }, // no sizes below zero
		{ "4k", "-1", 0, 1 },
		{ "4097", "-1", 0, 1 },
		{ "4095", "-1", 0, 0 },
		{ "16M", "-1", 0, 4096 },
		{ "0x2000", "-1", 0, 2 },
		{ "64G", "-1", 0, 16777216 },
		{ "9E", "-1", 0, PAGE_COUNTER_MAX }, // clamped to the counter maximum
		{ "12abc", "-1", -EINVAL, 0 },
		{ "", "-1", -EINVAL, 0 },
		{ "k", "-1", 0, 0 }, // a suffix alone is a count of 0
		{ "4k ", "-1", -EINVAL, 0 },
	};

	for (const auto &c : cases) {
		unsigned long pages = 12345;
		int err = page_counter_memparse(c.text, c.max, &pages);

		KTEST_EXPECT_MSG(t, err == c.err, "\"%s\": %d, not %d", c.text, err, c.err);
		if (!err && !c.err)
			KTEST_EXPECT_MSG(t, pages == c.pages, "\"%s\": %lu pages, not %lu", c.text,
					 pages, c.pages);
	}
}

static void pressure_levels(struct ktest *t)
{
	static const struct {
		unsigned long scanned, reclaimed;
		enum vmpressure_levels level;
	} cases[] = {
		{ 512, 512, VMPRESSURE_LOW },
		{ 600, 100, VMPRESSURE_MEDIUM }, // (700 - 116) * 100 / 700 = 83
		{ 512, 0, VMPRESSURE_CRITICAL },
		{ 1000, 500, VMPRESSURE_LOW }, // 33
		{ 1000, 200, VMPRESSURE_MEDIUM }, // 66
		{ 1000, 10, VMPRESSURE_CRITICAL }, // 98
		// More freed than scanned (a huge page, the slab): no pressure, not a wrapped number.
		{ 512, 513, VMPRESSURE_LOW },
		{ 512, 2048, VMPRESSURE_LOW },
	};

	for (const auto &c : cases) {
		enum vmpressure_levels level = vmpressure_calc_level(c.scanned, c.reclaimed);

		KTEST_EXPECT_MSG(t, level == c.level, "s %lu r %lu: level %d, not %d", c.scanned,
				 c.reclaimed, level, c.level);
	}
}

// The root group's pressure state serves global reclaim: a window of reclaim without progress
// reaches a "low" listener (every level does), one of atomic allocations never fills.
static void pressure_listener_hears_window(struct ktest *t)
{
	struct vmpressure *vmpr = memcg_to_vmpressure(nullptr);
	struct eventfd_ctx *ctx;
	u64 cnt = 0;
	int fd;

	KTEST_ASSERT(t, vmpr && root_mem_cgroup);
	fd = (int)sys_eventfd2(0, 0);
	KTEST_ASSERT(t, fd >= 0);
	ctx = eventfd_ctx_fdget(fd);
	KTEST_ASSERT(t, !IS_ERR(ctx));
	KTEST_EXPECT_EQ(t, vmpressure_register_event(root_mem_cgroup, ctx, "low "), -EINVAL);
	KTEST_EXPECT_EQ(t, vmpressure_register_event(root_mem_cgroup, ctx, "Low"), -EINVAL);
	KTEST_ASSERT(t, vmpressure_register_event(root_mem_cgroup, ctx, "low") == 0);

	for (int i = 0; i < 4; i++)
		vmpressure(GFP_ATOMIC, nullptr, 256, 0);
	flush_work(&vmpr->work);
	KTEST_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &cnt), (ssize_t)-EAGAIN);

	vmpressure_prio(GFP_KERNEL, nullptr, 4); // a priority above 3 reports nothing
	flush_work(&vmpr->work);
	KTEST_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &cnt), (ssize_t)-EAGAIN);
	vmpressure_prio(GFP_KERNEL, nullptr, 3);
	flush_work(&vmpr->work);
	KTEST_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &cnt), (ssize_t)0);
	KTEST_EXPECT_EQ(t, cnt, 1ULL);

	vmpressure_unregister_event(root_mem_cgroup, ctx);
	vmpressure_prio(GFP_KERNEL, nullptr, 0);
	flush_work(&vmpr->work);
	KTEST_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &cnt), (ssize_t)-EAGAIN);
	eventfd_ctx_put(ctx);
	sys_close((unsigned int)fd);
}

// ---- the address space's owner -------------------------------------------------------------------

// A process that enters an address space of its own and makes a child sharing it (or none); the
// test then lets the owner or the child exit first and looks at the owner left behind.
struct owner_fixture {
	struct completion ready, child_go, owner_go;
	struct mm_struct *mm;
	pid_t owner, child;
	bool with_child;
};

static int owner_child_fn(void *arg)
{
	struct owner_fixture *f = (struct owner_fixture *)arg;

	wait_for_completion(&f->child_go);
	do_exit(0);
}

static int owner_fn(void *arg)
{
	struct owner_fixture *f = (struct owner_fixture *)arg;

	f->mm = user_mm_enter();
	if (f->mm && f->with_child)
		f->child = kernel_thread(owner_child_fn, f, CLONE_VM | SIGCHLD);
	complete(&f->ready);
	wait_for_completion(&f->owner_go);
	do_exit(0);
}

static struct task_struct *owner_task_of(pid_t nr)
{
	struct task_struct *p;

	rcu_read_lock();
	p = find_task_by_vpid(nr);
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

static void owner_start(struct ktest *t, struct owner_fixture *f, bool with_child)
{
	init_completion(&f->ready);
	init_completion(&f->child_go);
	init_completion(&f->owner_go);
	f->mm = nullptr;
	f->child = 0;
	f->with_child = with_child;
	f->owner = kernel_thread(owner_fn, f, SIGCHLD);
	KTEST_ASSERT(t, f->owner > 0);
	wait_for_completion(&f->ready);
}

static void reap(struct ktest *t, pid_t pid)
{
	int status = -1;

	KTEST_EXPECT_EQ(t, kernel_wait4(pid, ktest_user_ptr(&status), __WALL, NULL), pid);
	KTEST_EXPECT_EQ(t, status, 0);
}

// The owner exits while a child still uses the space: the child becomes the owner, and the
// charges of the space never read the exited task.
static void owner_passes_to_a_user(struct ktest *t)
{
	struct owner_fixture f;
	struct task_struct *child;

	owner_start(t, &f, true);
	KTEST_ASSERT(t, f.mm && f.child > 0);
	child = owner_task_of(f.child);
	KTEST_ASSERT(t, child);
	struct task_struct *first = READ_ONCE(f.mm->owner);

	KTEST_EXPECT(t, first && first->pid == f.owner);
	atomic_inc(&f.mm->mm_count); // the record outlives both users for the look below
	complete(&f.owner_go);
	reap(t, f.owner);
	KTEST_EXPECT(t, READ_ONCE(f.mm->owner) == child);
	complete(&f.child_go);
	// The orphan came to this process, which reaps it.
	reap(t, f.child);
	KTEST_EXPECT(t, READ_ONCE(f.mm->owner) == nullptr);
	mmdrop(f.mm);
	put_task_struct(child);
}

// A user that is not the owner leaves: the owner stays.
static void owner_stays_when_another_user_exits(struct ktest *t)
{
	struct owner_fixture f;
	struct task_struct *owner;

	owner_start(t, &f, true);
	KTEST_ASSERT(t, f.mm && f.child > 0);
	owner = owner_task_of(f.owner);
	KTEST_ASSERT(t, owner);
	struct task_struct *child = owner_task_of(f.child);

	KTEST_ASSERT(t, child);
	complete(&f.child_go);
	// The child is its parent's to reap; it is enough that it has exited.
	for (int turn = 0; turn < 100000 && !READ_ONCE(child->exit_state); turn++)
		yield();
	KTEST_EXPECT(t, READ_ONCE(child->exit_state));
	KTEST_EXPECT(t, READ_ONCE(f.mm->owner) == owner);
	complete(&f.owner_go);
	reap(t, f.owner);
	// Orphaned by its parent's exit, the zombie came to this process.
	reap(t, f.child);
	put_task_struct(child);
	put_task_struct(owner);
}

// The owner exits with only a temporary holder left (a /proc reader, say): no task uses the
// space, so nobody owns it, rather than the exited task.
static void owner_cleared_without_task_users(struct ktest *t)
{
	struct owner_fixture f;
	struct task_struct *owner;
	struct mm_struct *held;

	owner_start(t, &f, false);
	KTEST_ASSERT(t, f.mm);
	owner = owner_task_of(f.owner);
	KTEST_ASSERT(t, owner);
	// What get_task_mm takes for a reader.
	held = f.mm;
	atomic_inc(&held->mm_users);
	complete(&f.owner_go);
	reap(t, f.owner);
	KTEST_EXPECT(t, READ_ONCE(held->owner) == nullptr);
	mmput(held);
	put_task_struct(owner);
}

KTEST_SUITE(memcontrol, KTEST_CASE(try_charge_refused_at_any_level),
	    KTEST_CASE(limit_below_count_is_busy), KTEST_CASE(sizes_parse_to_pages),
	    KTEST_CASE(pressure_levels), KTEST_CASE(pressure_listener_hears_window),
	    KTEST_CASE(owner_passes_to_a_user), KTEST_CASE(owner_stays_when_another_user_exits),
	    KTEST_CASE(owner_cleared_without_task_users));

// ---- charging ------------------------------------------------------------------------------------

#define MCG_DIR "/ktest-memcg"
static constexpr unsigned long MCG_AT = 0x30000000;

static bool mcg_write(struct ktest *t, const char *path, const char *text)
{
	long n = ktest_write_file(path, text, strlen(text));

	KTEST_EXPECT_MSG(t, n == (long)strlen(text), "%s: %ld", path, n);
	return n == (long)strlen(text);
}

static long mcg_touch(unsigned long first, unsigned long n)
{
	for (unsigned long i = first; i < first + n; i++) {
		int err = put_user_u32(MCG_AT + i * PAGE_SIZE, 1);

		if (err)
			return err;
	}
	return 0;
}

// With the controller off a fault's page carries no group and no hierarchy takes the controller.
// With it on (its own boot), faults in a group with a limit of 100 pages: the first takes a batch
// of 32 and the next 31 come from this CPU's cache without touching the counter; once a batch no
// longer fits, single pages fill the limit exactly, the refused batches counted as failures; the
// root group is never charged; unmapping gives everything back.
static void faults_charge_in_batches(struct ktest *t)
{
	struct mm_struct *mm;
	char pid[16];

	if (mem_cgroup_disabled()) {
		KTEST_EXPECT(t, sys_mkdir(ktest_user_str(MCG_DIR), 0755) == 0 ||
				       ktest_mode_of(MCG_DIR));
		KTEST_EXPECT(t, sys_mount(ktest_user_str("cgroup"), ktest_user_str(MCG_DIR),
					  ktest_user_str("cgroup"), 0, ktest_user_str("memory")) < 0);
		mm = user_mm_enter();
		KTEST_ASSERT(t, mm);
		KTEST_ASSERT(t, anon_mmap(MCG_AT, PAGE_SIZE, RW, PRIV) == (long)MCG_AT);
		KTEST_ASSERT(t, mcg_touch(0, 1) == 0);
		struct page *page = follow_page_mask(find_vma(mm, MCG_AT), MCG_AT, 0);

		KTEST_EXPECT(t, page && !page->mem_cgroup);
		user_mm_leave(mm);
		sys_rmdir(ktest_user_str(MCG_DIR));
		return;
	}

	KTEST_ASSERT(t, sys_mkdir(ktest_user_str(MCG_DIR), 0755) == 0);
	KTEST_ASSERT(t, sys_mount(ktest_user_str("cgroup"), ktest_user_str(MCG_DIR),
				  ktest_user_str("cgroup"), 0, ktest_user_str("memory")) == 0);
	KTEST_ASSERT(t, sys_mkdir(ktest_user_str(MCG_DIR "/g"), 0755) == 0);
	KTEST_ASSERT(t, mcg_write(t, MCG_DIR "/g/memory.limit_in_bytes", "400k"));
	snprintf(pid, sizeof(pid), "%d", task_tgid_vnr(current));
	KTEST_ASSERT(t, mcg_write(t, MCG_DIR "/g/tasks", pid));

	struct mem_cgroup *g = mem_cgroup_from_task(current);

	KTEST_ASSERT(t, g && g != root_mem_cgroup);
	KTEST_EXPECT_EQ(t, g->memory.limit, 100UL);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(MCG_AT, 128 * PAGE_SIZE, RW, PRIV) == (long)MCG_AT);

	static const struct {
		unsigned long touched; // pages faulted in so far
		unsigned long count; // the group's counter then
	} steps[] = {
		{ 1, 32 }, { 32, 32 }, { 33, 64 }, { 64, 64 }, { 65, 96 }, { 96, 96 }, { 97, 97 },
		{ 100, 100 },
	};
	unsigned long touched = 0;

	for (const auto &s : steps) {
		KTEST_ASSERT(t, mcg_touch(touched, s.touched - touched) == 0);
		touched = s.touched;
		KTEST_EXPECT_MSG(t, page_counter_read(&g->memory) == s.count,
				 "%lu pages touched: count %lu, not %lu", touched,
				 page_counter_read(&g->memory), s.count);
	}
	KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(g, MEM_CGROUP_STAT_RSS), 100L);
	KTEST_EXPECT_EQ(t, mem_cgroup_read_events(g, MEM_CGROUP_EVENTS_PGFAULT), 100UL);
	KTEST_EXPECT_EQ(t, mem_cgroup_read_events(g, MEM_CGROUP_EVENTS_PGPGIN), 100UL);
	KTEST_EXPECT_EQ(t, g->memory.watermark, 100UL);
	// Pages 97 to 100: each first tried a batch of 32.
	KTEST_EXPECT_EQ(t, g->memory.failcnt, 4UL);
	KTEST_EXPECT_EQ(t, page_counter_read(&root_mem_cgroup->memory), 0UL);

	// At the limit: what a charge of one more page does depends on the caller.
	static const struct {
		const char *what;
		gfp_t gfp;
		bool exiting, may_oom;
		int err;
		bool to_root, recorded;
	} full[] = {
		// Without waiting: refused at once, no reclaim, nothing recorded.
		{ "no wait", GFP_NOWAIT, false, true, -ENOMEM, false, false },
		// A dying task passes, charged to nobody (the root group).
		{ "exiting", GFP_KERNEL, true, true, 0, true, false },
		// After reclaim and the retries: refused; a user fault's charge records the OOM.
		{ "kernel", GFP_KERNEL, false, false, -ENOMEM, false, false },
		{ "user fault", GFP_KERNEL, false, true, -ENOMEM, false, true },
	};
	struct page *extra = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, extra);
	for (const auto &c : full) {
		struct mem_cgroup *memcg = nullptr;
		unsigned long failcnt = g->memory.failcnt;
		unsigned long ooms = mem_cgroup_read_events(g, MEMCG_OOM);

		if (c.exiting)
			current->flags |= PF_EXITING;
		current->memcg_oom.may_oom = c.may_oom;
		int err = mem_cgroup_try_charge(extra, mm, c.gfp, &memcg);

		current->memcg_oom.may_oom = 0;
		current->flags &= ~PF_EXITING;
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d", c.what, err);
		if (!err) {
			KTEST_EXPECT_MSG(t, memcg == (c.to_root ? root_mem_cgroup : g), "%s: group",
					 c.what);
			mem_cgroup_cancel_charge(extra, memcg);
		}
		// The batch and then the single page were refused; reclaim's retries try again.
		bool retried = c.gfp == GFP_KERNEL && !c.exiting;

		KTEST_EXPECT_MSG(t, retried ? g->memory.failcnt > failcnt + 2 :
					      g->memory.failcnt == failcnt + 2,
				 "%s: failcnt %lu, was %lu", c.what, g->memory.failcnt, failcnt);
		KTEST_EXPECT_MSG(t, page_counter_read(&g->memory) == 100, "%s: count %lu", c.what,
				 page_counter_read(&g->memory));
		KTEST_EXPECT_MSG(t, (current->memcg_oom.memcg == g) == c.recorded,
				 "%s: OOM recorded: %d", c.what, current->memcg_oom.memcg == g);
		// Only the charges that went through reclaim and its retries count as OOM events.
		KTEST_EXPECT_MSG(t, mem_cgroup_read_events(g, MEMCG_OOM) == ooms + retried,
				 "%s: OOM events %lu", c.what, mem_cgroup_read_events(g, MEMCG_OOM));
		// The fault's end with no OOM result only clears the record.
		if (c.recorded)
			KTEST_EXPECT(t, mem_cgroup_oom_synchronize(false));
		KTEST_EXPECT(t, !current->memcg_oom.memcg);
	}
	KTEST_EXPECT_EQ(t, page_counter_read(&root_mem_cgroup->memory), 0UL);
	__free_page(extra);

	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, page_counter_read(&g->memory), 0UL);
	KTEST_EXPECT_EQ(t, mem_cgroup_read_stat(g, MEM_CGROUP_STAT_RSS), 0L);
	mcg_write(t, MCG_DIR "/tasks", pid);
	KTEST_EXPECT(t, mem_cgroup_from_task(current) == root_mem_cgroup);
	KTEST_EXPECT_EQ(t, sys_rmdir(ktest_user_str(MCG_DIR "/g")), 0);
	KTEST_EXPECT_EQ(t, sys_umount(ktest_user_str(MCG_DIR), 0), 0);
	sys_rmdir(ktest_user_str(MCG_DIR));
}

KTEST_SUITE(memcg_charge, KTEST_CASE(faults_charge_in_batches));
