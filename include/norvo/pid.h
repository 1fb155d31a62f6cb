// Process identifiers: a pid is a reference-counted record carrying one number per pid-namespace
// level, listing the tasks that use it as thread, process-group or session id. It can outlive
// those tasks; the numbers are freed when the last task leaves it.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

#include <asm/atomic.h>

// The first three values index both a pid's tasks[] lists and a task's pids[] links, so they must
// stay dense from 0; PIDTYPE_MAX is the array size, not a type.
enum pid_type {
	PIDTYPE_PID = 0,
	PIDTYPE_PGID = 1,
	PIDTYPE_SID = 2,
	PIDTYPE_MAX = 3,
};

struct pid_namespace;

struct upid {
	int nr;
	struct pid_namespace *ns;
	struct hlist_node pid_chain;
};

struct pid {
	atomic_t count;
	unsigned int level;
	struct hlist_head tasks[PIDTYPE_MAX];
	struct rcu_head rcu;
	// Declared with one entry but indexed by namespace level, so a pid at level 2 needs storage
	// for numbers[0] to numbers[2]. It has to remain the last member for that extra room to follow
	// it.
	struct upid numbers[1];
};

// A task's link to the pid it uses for one type.
struct pid_link {
	// Chains the task into pid->tasks[type]; the iteration macros below get from this node back to
	// the task.
	struct hlist_node node;
	struct pid *pid;
};

struct task_struct;

extern "C" {
extern struct pid init_struct_pid;
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;

void pidhash_init(void);
void pidmap_init(void);

struct pid *alloc_pid(struct pid_namespace *ns);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void transfer_pid(struct task_struct *old_task, struct task_struct *new_task,
		  enum pid_type type);

struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
int next_pidmap(struct pid_namespace *pid_ns, unsigned int last);
void disable_pid_allocation(struct pid_namespace *ns);

struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
}

// Takes a reference and returns its argument, so it can be used inside an assignment; NULL passes
// through. The increment does not check for a count of zero, so the caller must already be keeping
// the pid alive.
static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		atomic_inc(&pid->count);
	return pid;
}

// The number in the initial namespace.
static inline pid_t pid_nr(struct pid *pid)
{
	// A NULL pid reads as 0.
	return pid ? pid->numbers[0].nr : 0;
}

// Whether any task uses pid as `type`.
static inline bool pid_has_task(struct pid *pid, enum pid_type type)
{
	// Takes no lock, so the answer can be stale by the time it is used unless the caller keeps
	// tasks from attaching or detaching.
	return !hlist_empty(&pid->tasks[type]);
}

// Opens blocks that only while_each_pid_task closes, so the two must be paired with the same
// arguments. A NULL pid runs the body zero times. The list walk is an RCU one, and type is
// evaluated more than once.
#define do_each_pid_task(pid, type, task)                                                    \
	do {                                                                                 \
		if ((pid) != NULL)                                                           \
			hlist_for_each_entry_rcu((task), &(pid)->tasks[type], pids[type].node) {

// For PIDTYPE_PID the walk stops after the first task instead of looking for another; the other
// types go through the whole list.
#define while_each_pid_task(pid, type, task)                                                 \
	if (type == PIDTYPE_PID)                                                             \
		break;                                                                       \
	}                                                                                    \
	} while (0)

// Visits every thread of each listed task: if the list holds A and B, and A has a second thread
// A2, the body sees A, A2, B. A break in the body leaves only the current thread group.
#define do_each_pid_thread(pid, type, task)                                                  \
	do_each_pid_task(pid, type, task) {                                                  \
		struct task_struct *tg___ = task;                                            \
		do {

// The list step continues from task, so task is put back to the listed entry; after a break it may
// still point at another thread of the group.
#define while_each_pid_thread(pid, type, task)                                               \
	} while_each_thread(tg___, task);                                                    \
	task = tg___;                                                                        \
	} while_each_pid_task(pid, type, task)
