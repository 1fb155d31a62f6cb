// Creating tasks: copy_process builds a new task from the calling one, do_fork starts it, and
// kernel_thread makes a kernel thread that begins in a given function.
//
// So far every task is a kernel thread: the address space, file table, file-system context,
// signal state, credentials and pid namespaces that a user process also copies or shares join
// copy_process at their steps when their owners land.
//
// tasklist_lock protects the task list, the parent/child links, nr_threads and total_forks. A new
// task is invisible (on no list) until copy_process links it under that lock, and not runnable
// until do_fork calls wake_up_new_task.
#include <norvo/sched.h>
#include <norvo/completion.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/vmstat.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/random.h>
#include <norvo/bug.h>
#include <norvo/sched/clock.h>
#include <norvo/cpu.h>
#include <asm/processor.h>

// Protects the task list and the process tree: readers walk, creation and release write.
DEFINE_RWLOCK(tasklist_lock);

int nr_threads;
int max_threads;
unsigned long total_forks;
// The task that adopts orphans: process 1 once it exists.
struct task_struct *child_reaper = &init_task;

static struct kmem_cache *task_struct_cachep;

// Pids are handed out in increasing order; after the last one the search starts again above the
// numbers reserved for the first daemons.
static constexpr pid_t PID_MAX_DEFAULT = 0x8000;
static constexpr pid_t RESERVED_PIDS = 300;
static pid_t last_pid;

// The largest thread count that memory can carry: one thread per eight stacks' worth of RAM.
static void set_max_threads(unsigned int max_threads_suggested)
{
	u64 threads = (u64)totalram_pages * PAGE_SIZE / (8 * THREAD_SIZE);

	if (threads > max_threads_suggested)
		threads = max_threads_suggested;
	max_threads = (int)clamp_t(u64, threads, 20, 0x3fffffff);
}

void __init fork_init(void)
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), 16,
					       SLAB_PANIC, NULL);
	arch_task_cache_init();
	set_max_threads(0x3fffffff);
}

// ---- Task records and stacks ----

static void account_kernel_stack(void *stack, int account)
{
	struct zone *zone = page_zone(virt_to_page(stack));

	mod_zone_page_state(zone, NR_KERNEL_STACK, account);
}

static void free_task(struct task_struct *tsk)
{
	account_kernel_stack(tsk->stack, -1);
	free_pages((unsigned long)tsk->stack, THREAD_SIZE_ORDER);
	arch_release_task_struct(tsk);
	kmem_cache_free(task_struct_cachep, tsk);
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(atomic_read(&tsk->usage));
	WARN_ON(tsk == current);
	free_task(tsk);
}

static inline void set_task_stack_end_magic(struct task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

// A canary no other stack shares: the pseudo-random generator mixed with the time-stamp
// counter, which differs between any two forks.
static unsigned long fresh_canary(void)
{
	u64 tsc = rdtsc();

	return prandom_u32() ^ (u32)tsc ^ (u32)(tsc >> 32) * 0x9e370001U;
}

static struct task_struct *dup_task_struct(struct task_struct *orig)
{
	struct task_struct *tsk;
	struct thread_info *ti;
	void *stack;

	tsk = (struct task_struct *)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
	if (!tsk)
		return NULL;
	stack = (void *)__get_free_pages(GFP_KERNEL, THREAD_SIZE_ORDER);
	if (!stack)
		goto free_tsk;
	if (arch_dup_task_struct(tsk, orig))
		goto free_stack;

	tsk->stack = stack;
	ti = task_thread_info(tsk);
	*ti = *task_thread_info(orig);
	ti->task = tsk;
	clear_tsk_need_resched(tsk);
	clear_tsk_thread_flag(tsk, THREAD_USER_RETURN_NOTIFY);
	set_task_stack_end_magic(tsk);
	tsk->stack_canary = fresh_canary();
	atomic_set(&tsk->usage, 2);
	tsk->btrace_seq = 0;
	account_kernel_stack(stack, 1);
	return tsk;

free_stack:
	free_pages((unsigned long)stack, THREAD_SIZE_ORDER);
free_tsk:
	kmem_cache_free(task_struct_cachep, tsk);
	return NULL;
}

// ---- Pids ----

// Caller holds tasklist_lock.
static struct task_struct *__find_task_by_pid(pid_t nr)
{
	struct task_struct *p;

	if (nr <= 0)
		return NULL;
	list_for_each_entry(p, &init_task.tasks, tasks)
		if (p->pid == nr)
			return p;
	return NULL;
}

struct task_struct *find_task_by_vpid(pid_t nr)
{
	struct task_struct *p;

	unsigned long flags;

	read_lock_irqsave(&tasklist_lock, flags);
	p = __find_task_by_pid(nr);
	read_unlock_irqrestore(&tasklist_lock, flags);
	return p;
}

// Caller holds tasklist_lock. The next free number after the last one handed out.
static pid_t alloc_pid_nr(void)
{
	pid_t nr = last_pid;

	for (pid_t tries = 0; tries < PID_MAX_DEFAULT; tries++) {
		if (++nr >= PID_MAX_DEFAULT)
			nr = RESERVED_PIDS;
		if (!__find_task_by_pid(nr)) {
			last_pid = nr;
			return nr;
		}
	}
	return -EAGAIN;
}

// ---- copy_process ----

static struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
					unsigned long stack_size, int __user *child_tidptr)
{
	struct task_struct *p;
	unsigned long flags;
	int retval;
	pid_t nr;

	// An address space is shared or copied by the address-space layer; until it exists every
	// caller is a kernel thread.
	if (current->mm)
		return (struct task_struct *)ERR_PTR(-EINVAL);

	p = dup_task_struct(current);
	if (!p)
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	raw_spin_lock_init(&p->pi_lock);
	p->task_works = NULL;
	p->pi_waiters = RB_ROOT;
	p->pi_waiters_leftmost = NULL;
	p->pi_blocked_on = NULL;

	retval = -EAGAIN;
	if (nr_threads >= max_threads)
		goto bad_fork_free;

	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER);
	p->flags |= PF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->vfork_done = NULL;
	spin_lock_init(&p->alloc_lock);
	p->utime = p->stime = p->gtime = 0;
	p->utimescaled = p->stimescaled = 0;
	p->prev_cputime.utime = p->prev_cputime.stime = 0;
	p->default_timer_slack_ns = current->timer_slack_ns;
	p->start_time = local_clock();
	p->real_start_time = p->start_time;

	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_free;

	// A kernel thread has no file table or file-system context to share or copy.
	p->min_flt = p->maj_flt = 0;
	p->nvcsw = p->nivcsw = 0;
	p->last_switch_count = 0;
	p->mm = NULL;
	p->active_mm = NULL;

	retval = copy_thread(clone_flags, stack_start, stack_size, p);
	if (retval)
		goto bad_fork_free;

	// The tid pointers matter only to user threads.
	p->set_child_tid = NULL;
	p->clear_child_tid = NULL;
	(void)child_tidptr;
	p->exit_signal = (int)(clone_flags & CSIGNAL);
	p->group_leader = p;
	p->pdeath_signal = 0;
	p->exit_state = 0;
	INIT_LIST_HEAD(&p->thread_group);
	INIT_LIST_HEAD(&p->thread_node);
	INIT_LIST_HEAD(&p->tasks);

	write_lock_irqsave(&tasklist_lock, flags);
	nr = alloc_pid_nr();
	if (nr < 0) {
		write_unlock_irqrestore(&tasklist_lock, flags);
		retval = nr;
		goto bad_fork_free;
	}
	p->pid = p->tgid = nr;
	p->real_parent = current;
	p->parent = current;
	INIT_LIST_HEAD(&p->ptraced);
	INIT_LIST_HEAD(&p->ptrace_entry);
	p->ptrace = 0;
	p->jobctl = 0;
	// The first process adopts the orphans of the initial namespace.
	if (nr == 1)
		child_reaper = p;
	list_add_tail(&p->sibling, &p->real_parent->children);
	list_add_tail(&p->tasks, &init_task.tasks);
	nr_threads++;
	total_forks++;
	write_unlock_irqrestore(&tasklist_lock, flags);
	return p;

bad_fork_free:
	free_task(p);
	return (struct task_struct *)ERR_PTR(retval);
}

// An idle task for a secondary CPU: a copy of the boot CPU's, with no pid and on no task list,
// placed on its CPU by init_idle.
struct task_struct *fork_idle(int cpu)
{
	struct task_struct *p = dup_task_struct(&init_task);
	unsigned long flags;

	if (!p)
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	raw_spin_lock_init(&p->pi_lock);
	p->task_works = NULL;
	p->pi_waiters = RB_ROOT;
	p->pi_waiters_leftmost = NULL;
	p->pi_blocked_on = NULL;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	INIT_LIST_HEAD(&p->thread_group);
	INIT_LIST_HEAD(&p->thread_node);
	INIT_LIST_HEAD(&p->tasks);
	INIT_LIST_HEAD(&p->ptraced);
	INIT_LIST_HEAD(&p->ptrace_entry);
	spin_lock_init(&p->alloc_lock);
	p->pid = p->tgid = 0;
	p->group_leader = p;
	p->real_parent = p->parent = &init_task;
	p->mm = NULL;
	p->active_mm = &init_mm;
	p->flags = PF_KTHREAD;
	p->thread.sp0 = (unsigned long)task_stack_page(p) + THREAD_SIZE - TOP_OF_KERNEL_STACK_PADDING;
	local_irq_save(flags);
	init_idle(p, cpu);
	local_irq_restore(flags);
	return p;
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	     int __user *, int __user *child_tidptr)
{
	struct task_struct *p;
	pid_t nr;

	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return -EINVAL;

	p = copy_process(clone_flags, stack_start, stack_size, child_tidptr);
	if (IS_ERR(p))
		return PTR_ERR(p);
	nr = p->pid;
	wake_up_new_task(p);
	return nr;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	return (pid_t)do_fork(flags | CLONE_VM | CLONE_UNTRACED, (unsigned long)fn,
			      (unsigned long)arg, NULL, NULL);
}

// ---- Names ----

void set_task_comm(struct task_struct *tsk, const char *buf)
{
	task_lock(tsk);
	strlcpy(tsk->comm, buf, sizeof(tsk->comm));
	task_unlock(tsk);
}

char *get_task_comm(char *buf, struct task_struct *tsk)
{
	task_lock(tsk);
	strncpy(buf, tsk->comm, sizeof(tsk->comm));
	task_unlock(tsk);
	return buf;
}
