// The out-of-memory killer: when reclaim can free nothing, the task whose death frees the most
// memory is chosen, reported and killed; it may use the reserves to finish dying, and no second
// task is chosen while it lives.
//
// tasklist_lock (read) guards the scans; oom_lock serialises the killers of the zone list.
#include <norvo/memcontrol.h>
#include <norvo/cpuset.h>
#include <norvo/oom.h>
#include <norvo/mm.h>
#include <norvo/sched.h>
#include <norvo/notifier.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/ratelimit.h>
#include <norvo/bug.h>
#include <norvo/mmzone.h>
#include <norvo/jiffies.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/uidgid.h>
#include <norvo/user_namespace.h>
#include <norvo/rcupdate.h>
#include <norvo/signal.h>
#include <norvo/sched/signal.h>
#include <asm/atomic.h>

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;
bool oom_killer_disabled;
atomic_t oom_victims = ATOMIC_INIT(0);

static DEFINE_SPINLOCK(zone_scan_lock);
static BLOCKING_NOTIFIER_HEAD(oom_notify_list);

static bool oom_unkillable_task(struct task_struct *p)
{
	return p->pid == 1 || (p->flags & PF_KTHREAD);
}

// The first thread of p's group that still has an address space, with its task lock held: the
// leader may have exited while other threads go on using the memory.
struct task_struct *find_lock_task_mm(struct task_struct *p)
{
	struct task_struct *t = p;

	rcu_read_lock();
	do {
		task_lock(t);
		if (likely(t->mm)) {
			rcu_read_unlock();
			return t;
		}
		task_unlock(t);
	} while_each_thread(p, t);
	rcu_read_unlock();
	return NULL;
}

unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg, const void *nodemask,
			  unsigned long totalpages)
{
	long points, adj;

	(void)nodemask;
	if (oom_unkillable_task(p) || (memcg && !task_in_mem_cgroup(p, memcg)))
		return 0;
	p = find_lock_task_mm(p);
	if (!p)
		return 0;
	adj = p->signal->oom_score_adj;
	if (adj == OOM_SCORE_ADJ_MIN) {
		task_unlock(p);
		return 0;
	}
	points = (long)(get_mm_rss(p->mm) + get_mm_counter(p->mm, MM_SWAPENTS) +
			atomic_read(&p->mm->nr_ptes) + atomic_read(&p->mm->nr_pmds));
	task_unlock(p);
	if (has_capability_noaudit(p, CAP_SYS_ADMIN))
		points -= points * 3 / 100;
	adj *= (long)(totalpages / 1000);
	points += adj;
	return points > 0 ? (unsigned long)points : 1;
}

void set_current_oom_origin(void)
{
	current->signal->oom_flags |= OOMF_ORIGIN;
}

void clear_current_oom_origin(void)
{
	current->signal->oom_flags &= ~OOMF_ORIGIN;
}

bool oom_task_origin(const struct task_struct *p)
{
	return p->signal->oom_flags & OOMF_ORIGIN;
}

enum oom_scan_t oom_scan_process_thread(struct task_struct *task, bool force_kill)
{
	if (oom_unkillable_task(task))
		return OOM_SCAN_CONTINUE;
	if (test_tsk_thread_flag(task, THREAD_MEMDIE)) {
		if (!force_kill)
			return OOM_SCAN_ABORT;
	}
	if (!task->mm)
		return OOM_SCAN_CONTINUE;
	if (oom_task_origin(task))
		return OOM_SCAN_SELECT;
	if ((task->flags & PF_EXITING) && !force_kill)
		return OOM_SCAN_ABORT;
	return OOM_SCAN_OK;
}

// Caller holds tasklist_lock for reading; the result carries a reference. Every thread is judged
// on its own, so that a group whose leader has exited is still found through its threads.
static struct task_struct *select_bad_process(unsigned int *ppoints, unsigned long totalpages,
					      bool force_kill, bool *abort)
{
	struct task_struct *g, *p, *chosen = NULL;
	unsigned long chosen_points = 0;

	*abort = false;
	rcu_read_lock();
	for_each_process(g) {
		p = g;
		do {
			unsigned long points;

			switch (oom_scan_process_thread(p, force_kill)) {
			case OOM_SCAN_SELECT:
				chosen = p;
				chosen_points = ULONG_MAX;
				continue;
			case OOM_SCAN_CONTINUE:
				continue;
			case OOM_SCAN_ABORT:
				rcu_read_unlock();
				*abort = true;
				return NULL;
			case OOM_SCAN_OK:
				break;
			}
			points = oom_badness(p, NULL, NULL, totalpages);
			if (!points || points < chosen_points)
				continue;
			if (points == chosen_points && chosen && thread_group_leader(chosen))
				continue;
			chosen = p;
			chosen_points = points;
		} while_each_thread(g, p);
	}
	if (chosen)
		get_task_struct(chosen);
	rcu_read_unlock();
	*ppoints = (unsigned int)((u32)chosen_points * 1000U / (u32)totalpages);
	return chosen;
}

static void dump_tasks(struct mem_cgroup *memcg)
{
	struct task_struct *p;

	pr_info("[ pid ]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name\n");
	list_for_each_entry(p, &init_task.tasks, tasks) {
		struct task_struct *task;

		if (oom_unkillable_task(p) || (memcg && !task_in_mem_cgroup(p, memcg)))
			continue;
		task = find_lock_task_mm(p);
		if (!task)
			continue;
		pr_info("[%5d] %5d %5d %8lu %8lu %7ld %7ld %8lu         %5hd %s\n", task->pid,
			from_kuid(&init_user_ns, task_uid(task)),
			task->tgid, task->mm->total_vm, get_mm_rss(task->mm),
			(long)atomic_read(&task->mm->nr_ptes), (long)atomic_read(&task->mm->nr_pmds),
			get_mm_counter(task->mm, MM_SWAPENTS), (short)task->signal->oom_score_adj, task->comm);
		task_unlock(task);
	}
}

// Caller holds tasklist_lock for reading.
static void dump_header(struct task_struct *p, gfp_t gfp_mask, int order,
			struct mem_cgroup *memcg = nullptr)
{
	task_lock(current);
	pr_warn("%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_score_adj=%hd\n", current->comm,
		(unsigned int)gfp_mask, order, (short)current->signal->oom_score_adj);
	cpuset_print_task_mems_allowed(current);
	task_unlock(current);
	dump_stack();
	if (memcg)
		mem_cgroup_print_oom_info(memcg, p);
	else
		show_mem(0);
	if (sysctl_oom_dump_tasks)
		dump_tasks(memcg);
}

void mark_tsk_oom_victim(struct task_struct *tsk)
{
	WARN_ON(oom_killer_disabled);
	if (test_and_set_tsk_thread_flag(tsk, THREAD_MEMDIE))
		return;
	atomic_inc(&oom_victims);
}

void unmark_oom_victim(void)
{
	if (!test_and_clear_tsk_thread_flag(current, THREAD_MEMDIE))
		return;
	atomic_dec(&oom_victims);
}

#define K(x) ((x) << (PAGE_SHIFT - 10))

// Caller holds tasklist_lock for reading and a reference on p, which is dropped here.
void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
		      unsigned long totalpages, struct mem_cgroup *memcg, const void *nodemask,
		      const char *message)
{
	static DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);
	struct task_struct *victim = p;
	struct mm_struct *mm;

	task_lock(p);
	if (p->mm && (p->flags & PF_EXITING)) {
		mark_tsk_oom_victim(p);
		task_unlock(p);
		put_task_struct(p);
		return;
	}
	task_unlock(p);

	if (__ratelimit(&oom_rs))
		dump_header(p, gfp_mask, order, memcg);
	pr_err("%s: Kill process %d (%s) score %d or sacrifice child\n", message, p->pid, p->comm,
	       (int)points);

	// A child with memory of its own that scores highest goes instead: killing it loses less
	// work. The caller's task-list lock keeps the children's list still.
	unsigned long victim_points = 0;
	struct task_struct *t = p;
	do {
		struct task_struct *child;

		list_for_each_entry(child, &t->children, sibling) {
			unsigned long child_points;

			if (child->mm == p->mm)
				continue;
			child_points = oom_badness(child, memcg, nodemask, totalpages);
			if (child_points > victim_points) {
				put_task_struct(victim);
				victim = child;
				victim_points = child_points;
				get_task_struct(victim);
			}
		}
	} while_each_thread(p, t);

	p = find_lock_task_mm(victim);
	if (!p) {
		put_task_struct(victim);
		return;
	}
	if (p != victim) {
		get_task_struct(p);
		put_task_struct(victim);
		victim = p;
	}
	mm = victim->mm;
	mark_tsk_oom_victim(victim);
	pr_err("Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB\n",
	       victim->pid, victim->comm, K(mm->total_vm), K(get_mm_counter(mm, MM_ANONPAGES)),
	       K(get_mm_counter(mm, MM_FILEPAGES)));
	task_unlock(victim);

	// Every other process using the same memory must die too, or the memory stays; they are
	// not marked and get no reserves.
	rcu_read_lock();
	for_each_process(p) {
		if (p->mm != mm || same_thread_group(p, victim) || (p->flags & PF_KTHREAD))
			continue;
		if (p->signal->oom_score_adj == OOM_SCORE_ADJ_MIN)
			continue;
		pr_err("Kill process %d (%s) sharing same memory\n", p->pid, p->comm);
		do_send_sig_info(SIGKILL, SEND_FORCED, p, true);
	}
	rcu_read_unlock();

	do_send_sig_info(SIGKILL, SEND_FORCED, victim, true);
	put_task_struct(victim);
}

void check_panic_on_oom(enum oom_constraint constraint, gfp_t gfp_mask, int order)
{
	if (likely(!sysctl_panic_on_oom))
		return;
	if (sysctl_panic_on_oom != 2 && constraint != CONSTRAINT_NONE)
		return;
	dump_header(NULL, gfp_mask, order);
	panic("Out of memory: %s panic_on_oom is enabled\n",
	      sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

bool oom_zonelist_trylock(struct zonelist *zonelist, gfp_t gfp_mask)
{
	struct zoneref *z;
	struct zone *zone;
	bool ret = true;

	spin_lock(&zone_scan_lock);
	for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask)) {
		if (test_bit(ZONE_OOM_LOCKED, &zone->flags)) {
			ret = false;
			goto out;
		}
	}
	for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask))
		set_bit(ZONE_OOM_LOCKED, &zone->flags);
out:
	spin_unlock(&zone_scan_lock);
	return ret;
}

void oom_zonelist_unlock(struct zonelist *zonelist, gfp_t gfp_mask)
{
	struct zoneref *z;
	struct zone *zone;

	spin_lock(&zone_scan_lock);
	for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask))
		clear_bit(ZONE_OOM_LOCKED, &zone->flags);
	spin_unlock(&zone_scan_lock);
}

static void __out_of_memory(gfp_t gfp_mask, int order, bool force_kill)
{
	struct task_struct *p;
	unsigned long totalpages;
	unsigned long freed = 0;
	unsigned int points = 0;
	unsigned long flags;
	bool abort;

	blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
	if (freed > 0)
		return;

	// A task already dying uses the reserves to finish.
	if (current->mm && (fatal_signal_pending(current) || (current->flags & PF_EXITING))) {
		mark_tsk_oom_victim(current);
		return;
	}

	totalpages = totalram_pages + total_swap_pages;
	check_panic_on_oom(CONSTRAINT_NONE, gfp_mask, order);

	read_lock_irqsave(&tasklist_lock, flags);
	if (sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
	    current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
		get_task_struct(current);
		oom_kill_process(current, gfp_mask, order, 0, totalpages, NULL, NULL,
				 "Out of memory (oom_kill_allocating_task)");
		read_unlock_irqrestore(&tasklist_lock, flags);
		return;
	}

	p = select_bad_process(&points, totalpages, force_kill, &abort);
	if (abort) {
		read_unlock_irqrestore(&tasklist_lock, flags);
		return;
	}
	if (!p) {
		dump_header(NULL, gfp_mask, order);
		read_unlock_irqrestore(&tasklist_lock, flags);
		panic("Out of memory and no killable processes...\n");
	}
	oom_kill_process(p, gfp_mask, order, points, totalpages, NULL, NULL, "Out of memory");
	read_unlock_irqrestore(&tasklist_lock, flags);
	// Give the victim a moment to exit before the allocation is retried.
	if (!test_tsk_thread_flag(current, THREAD_MEMDIE))
		schedule_timeout_killable(1);
}

bool out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, void *nodemask,
		   bool force_kill)
{
	(void)zonelist;
	(void)nodemask;
	if (oom_killer_disabled)
		return false;
	__out_of_memory(gfp_mask, order, force_kill);
	return true;
}

void pagefault_out_of_memory(void)
{
	struct zonelist *zonelist = &contig_page_data.node_zonelists[0];

	if (mem_cgroup_oom_synchronize(true))
		return;
	if (!oom_zonelist_trylock(zonelist, GFP_KERNEL))
		return;
	if (!oom_killer_disabled)
		__out_of_memory((gfp_t)0, 0, false);
	else
		WARN_ON(test_tsk_thread_flag(current, THREAD_MEMDIE));
	oom_zonelist_unlock(zonelist, GFP_KERNEL);
}

int register_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&oom_notify_list, nb);
}

int unregister_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}

bool oom_killer_disable(void)
{
	if (test_tsk_thread_flag(current, THREAD_MEMDIE))
		return false;
	oom_killer_disabled = true;
	while (atomic_read(&oom_victims))
		schedule_timeout_uninterruptible(1);
	return true;
}

void oom_killer_enable(void)
{
	oom_killer_disabled = false;
}
