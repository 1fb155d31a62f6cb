// The boot task (process 0): its record and its stack, 8 KB aligned, the first thing in the data
// section. It runs start-up and then becomes the boot CPU's idle task.
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/mm_types.h>
#include <norvo/cred.h>
#include <norvo/nsproxy.h>
#include <norvo/pid.h>
#include <asm/page.h>
#include <asm/segment.h>
#include <asm/thread_info.h>

// The timer slack every task starts with, in nanoseconds.
static constexpr unsigned long init_timer_slack_ns = 50000;

// The boot task's thread group: every process inherits its limits (the process-count and
// pending-signal limits are sized from memory by fork_init).
struct signal_struct init_signals = {
	.sigcnt = { 1 },
	.live = { 1 },
	.nr_threads = 1,
	.thread_head = LIST_HEAD_INIT(init_task.thread_node),
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.curr_target = &init_task,
	.shared_pending = {
		.list = LIST_HEAD_INIT(init_signals.shared_pending.list),
		.signal = {},
	},
	.leader_pid = &init_struct_pid,
	.rlim = INIT_RLIMITS,
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
	.posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
	.cputimer = { .lock = __RAW_SPIN_LOCK_UNLOCKED(init_signals.cputimer.lock) },
	.cpu_timers = {
		LIST_HEAD_INIT(init_signals.cpu_timers[0]),
		LIST_HEAD_INIT(init_signals.cpu_timers[1]),
		LIST_HEAD_INIT(init_signals.cpu_timers[2]),
	},
};

struct sighand_struct init_sighand = {
	.count = { 1 },
	.action = {},
	.siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

// The boot thread is a kernel thread: its user accessors may reach every address until it becomes
// a user process and takes the user limit.
union thread_union init_thread_union __attribute__((section(".data..init_task"), aligned(THREAD_SIZE))) = {
	.thread_info = {
		.task = &init_task,
		.flags = 0,
		.status = 0,
		.cpu = 0,
		.saved_preempt_count = (int)INIT_PREEMPT_COUNT,
		.addr_limit = 0xFFFFFFFFUL,
	},
};
static_assert(TI_addr_limit == 5 * sizeof(unsigned long));
static_assert(sizeof(init_thread_union) == THREAD_SIZE);

struct task_struct init_task = {
	.state = TASK_RUNNING,
	.stack = &init_thread_union,
	.usage = { 2 },
	.flags = PF_KTHREAD,
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	.se = {
		.group_node = LIST_HEAD_INIT(init_task.se.group_node),
	},
	.rt = {
		.run_list = LIST_HEAD_INIT(init_task.rt.run_list),
		// A task that later becomes round-robin starts with a whole slice, not an empty one.
		.time_slice = RR_TIMESLICE,
	},
	.policy = SCHED_NORMAL,
	.nr_cpus_allowed = NR_CPUS,
	.cpus_allowed = CPU_MASK_ALL,
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.pushable_tasks = PLIST_NODE_INIT(init_task.pushable_tasks, MAX_PRIO),
	.mm = NULL,
	.active_mm = &init_mm,
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.group_leader = &init_task,
	.ptraced = LIST_HEAD_INIT(init_task.ptraced),
	.ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
	.thread_group = LIST_HEAD_INIT(init_task.thread_group),
	.thread_node = LIST_HEAD_INIT(init_signals.thread_head),
	.pids = {
		[PIDTYPE_PID] = { .node = {}, .pid = &init_struct_pid },
		[PIDTYPE_PGID] = { .node = {}, .pid = &init_struct_pid },
		[PIDTYPE_SID] = { .node = {}, .pid = &init_struct_pid },
	},
	.real_cred = &init_cred,
	.cred = &init_cred,
	.nsproxy = &init_nsproxy,
	.signal = &init_signals,
	.sighand = &init_sighand,
	.pending = {
		.list = LIST_HEAD_INIT(init_task.pending.list),
		.signal = {},
	},
	// Inherited by every task: restart_syscall with nothing to restart answers EINTR.
	.restart_block = { .fn = do_no_restart_syscall },
	.comm = "swapper",
	.thread = {
		.sp0 = (unsigned long)&init_thread_union + THREAD_SIZE - TOP_OF_KERNEL_STACK_PADDING,
		.sysenter_cs = __KERNEL_CS,
	},
	.alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
	.timer_slack_ns = init_timer_slack_ns,
	.default_timer_slack_ns = init_timer_slack_ns,
	.cpu_timers = {
		LIST_HEAD_INIT(init_task.cpu_timers[0]),
		LIST_HEAD_INIT(init_task.cpu_timers[1]),
		LIST_HEAD_INIT(init_task.cpu_timers[2]),
	},
	.loginuid = INVALID_UID,
	.sessionid = ~0u,
	.cpuset_mem_spread_rotor = NUMA_NO_NODE,
	.cpuset_slab_spread_rotor = NUMA_NO_NODE,
};
