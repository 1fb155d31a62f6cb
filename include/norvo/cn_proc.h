// Process events over the connector: the record user programs receive for each life-cycle
// event of a process, the listen/ignore control word, and the hooks the process code calls.
//
// proc_event and the control word cross the user-kernel boundary: sizes and offsets are fixed.
#pragma once
#include <norvo/types.h>

struct task_struct;

enum proc_cn_mcast_op {
	PROC_CN_MCAST_LISTEN = 1,
	PROC_CN_MCAST_IGNORE = 2,
};

enum what : u32 {
	PROC_EVENT_NONE = 0x00000000,
	PROC_EVENT_FORK = 0x00000001,
	PROC_EVENT_EXEC = 0x00000002,
	PROC_EVENT_UID = 0x00000004,
	PROC_EVENT_GID = 0x00000040,
	PROC_EVENT_SID = 0x00000080,
	PROC_EVENT_PTRACE = 0x00000100,
	PROC_EVENT_COMM = 0x00000200,
	PROC_EVENT_COREDUMP = 0x40000000,
	PROC_EVENT_EXIT = 0x80000000,
};

// ptrace_id values of proc_ptrace_connector: the request numbers of attach and detach.
#define PROC_PTRACE_ATTACH 16
#define PROC_PTRACE_DETACH 17

struct proc_event {
	enum what what;
	u32 cpu;
	u64 __attribute__((aligned(8))) timestamp_ns;
	union {
		struct {
			u32 err;
		} ack;
		struct fork_proc_event {
			u32 parent_pid;
			u32 parent_tgid;
			u32 child_pid;
			u32 child_tgid;
		} fork;
		struct exec_proc_event {
			u32 process_pid;
			u32 process_tgid;
		} exec;
		struct id_proc_event {
			u32 process_pid;
			u32 process_tgid;
			union {
				u32 ruid;
				u32 rgid;
			} r;
			union {
				u32 euid;
				u32 egid;
			} e;
		} id;
		struct sid_proc_event {
			u32 process_pid;
			u32 process_tgid;
		} sid;
		struct ptrace_proc_event {
			u32 process_pid;
			u32 process_tgid;
			u32 tracer_pid;
			u32 tracer_tgid;
		} ptrace;
		struct comm_proc_event {
			u32 process_pid;
			u32 process_tgid;
			char comm[16];
		} comm;
		struct coredump_proc_event {
			u32 process_pid;
			u32 process_tgid;
		} coredump;
		struct exit_proc_event {
			u32 process_pid;
			u32 process_tgid;
			u32 exit_code;
			u32 exit_signal;
		} exit;
		u8 raw[24];
	} event_data;
};
static_assert(sizeof(struct proc_event) == 40);
static_assert(__builtin_offsetof(struct proc_event, cpu) == 4);
static_assert(__builtin_offsetof(struct proc_event, timestamp_ns) == 8);
static_assert(__builtin_offsetof(struct proc_event, event_data) == 16);
static_assert(__builtin_offsetof(struct proc_event, event_data.exit.exit_signal) == 28);
static_assert(__builtin_offsetof(struct proc_event, event_data.comm.comm) == 24);

extern "C" {
void proc_fork_connector(struct task_struct *task);
void proc_exec_connector(struct task_struct *task);
void proc_id_connector(struct task_struct *task, int which_id);
void proc_sid_connector(struct task_struct *task);
void proc_ptrace_connector(struct task_struct *task, int ptrace_id);
void proc_comm_connector(struct task_struct *task);
void proc_coredump_connector(struct task_struct *task);
void proc_exit_connector(struct task_struct *task);
}
