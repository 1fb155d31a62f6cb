// The task statistics family "TASKSTATS" of generic netlink: the record user space receives for
// a task or a thread group (version 8, 328 bytes, laid out as the monitoring programs read it),
// its commands and attributes, and what the exit path and the accounting code call.
#pragma once
#include <norvo/types.h>

#define TASKSTATS_VERSION 8
#define TS_COMM_LEN 32

struct taskstats {
	u16 version;
	u32 ac_exitcode;
	u8 ac_flag;
	u8 ac_nice;
	u64 cpu_count __aligned(8);
	u64 cpu_delay_total;
	u64 blkio_count;
	u64 blkio_delay_total;
	u64 swapin_count;
	u64 swapin_delay_total;
	u64 cpu_run_real_total;
	u64 cpu_run_virtual_total;
	char ac_comm[TS_COMM_LEN];
	u8 ac_sched __aligned(8);
	u8 ac_pad[3];
	u32 ac_uid __aligned(8);
	u32 ac_gid;
	u32 ac_pid;
	u32 ac_ppid;
	u32 ac_btime;
	u64 ac_etime __aligned(8);
	u64 ac_utime;
	u64 ac_stime;
	u64 ac_minflt;
	u64 ac_majflt;
	u64 coremem;
	u64 virtmem;
	u64 hiwater_rss;
	u64 hiwater_vm;
	u64 read_char;
	u64 write_char;
	u64 read_syscalls;
	u64 write_syscalls;
	u64 read_bytes;
	u64 write_bytes;
	u64 cancelled_write_bytes;
	u64 nvcsw;
	u64 nivcsw;
	u64 ac_utimescaled;
	u64 ac_stimescaled;
	u64 cpu_scaled_run_real_total;
	u64 freepages_count;
	u64 freepages_delay_total;
};
static_assert(sizeof(struct taskstats) == 328);
static_assert(__builtin_offsetof(struct taskstats, ac_sched) == 112);
static_assert(__builtin_offsetof(struct taskstats, ac_uid) == 120);
static_assert(__builtin_offsetof(struct taskstats, ac_etime) == 144);
static_assert(__builtin_offsetof(struct taskstats, nvcsw) == 272);

enum {
	TASKSTATS_CMD_UNSPEC = 0,
	TASKSTATS_CMD_GET = 1,
	TASKSTATS_CMD_NEW = 2,
};

enum {
	TASKSTATS_TYPE_UNSPEC = 0,
	TASKSTATS_TYPE_PID = 1,
	TASKSTATS_TYPE_TGID = 2,
	TASKSTATS_TYPE_STATS = 3,
	TASKSTATS_TYPE_AGGR_PID = 4,
	TASKSTATS_TYPE_AGGR_TGID = 5,
	TASKSTATS_TYPE_NULL = 6,
};

enum {
	TASKSTATS_CMD_ATTR_UNSPEC = 0,
	TASKSTATS_CMD_ATTR_PID = 1,
	TASKSTATS_CMD_ATTR_TGID = 2,
	TASKSTATS_CMD_ATTR_REGISTER_CPUMASK = 3,
	TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK = 4,
	TASKSTATS_CMD_ATTR_MAX = TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK,
};

#define TASKSTATS_GENL_NAME "TASKSTATS"
#define TASKSTATS_GENL_VERSION 0x1

// Counts of a control group's tasks by state.
struct cgroupstats {
	u64 nr_sleeping;
	u64 nr_running;
	u64 nr_stopped;
	u64 nr_uninterruptible;
	u64 nr_io_wait;
};
static_assert(sizeof(struct cgroupstats) == 40);

enum {
	CGROUPSTATS_CMD_UNSPEC = 3,	// after the task statistics commands
	CGROUPSTATS_CMD_GET = 4,
	CGROUPSTATS_CMD_NEW = 5,
};

enum {
	CGROUPSTATS_TYPE_UNSPEC = 0,
	CGROUPSTATS_TYPE_CGROUP_STATS = 1,
};

enum {
	CGROUPSTATS_CMD_ATTR_UNSPEC = 0,
	CGROUPSTATS_CMD_ATTR_FD = 1,
};

struct task_struct;
struct signal_struct;
struct user_namespace;
struct pid_namespace;

extern "C" {
// The exit path, for every exiting task; nothing until the family is registered.
void taskstats_exit(struct task_struct *tsk, int group_dead);
// The group's record of its dead threads goes with the process record.
void taskstats_tgid_free(struct signal_struct *sig);

// The accounting parts of a record.
void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns,
		   struct taskstats *stats, struct task_struct *tsk);
void xacct_add_tsk(struct taskstats *stats, struct task_struct *tsk);
void __delayacct_add_tsk(struct taskstats *stats, struct task_struct *tsk);
}
