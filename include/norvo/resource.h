// Resource limits and usage: the per-process limits (signal_struct.rlim) and the records the
// limit and usage calls exchange with user space.
#pragma once
#include <norvo/types.h>
#include <norvo/time.h>

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16

#define RLIM_INFINITY (~0UL)
#define RLIM64_INFINITY (~0ULL)

#define _STK_LIM (8 * 1024 * 1024)
#define MLOCK_LIMIT (64 * 1024)
#define MQ_BYTES_MAX 819200
#define INR_OPEN_CUR 1024
#define INR_OPEN_MAX 4096

struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};

struct rlimit64 {
	u64 rlim_cur;
	u64 rlim_max;
};
static_assert(sizeof(struct rlimit64) == 16);

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)
#define RUSAGE_THREAD 1

struct rusage {
	struct timeval ru_utime;
	struct timeval ru_stime;
	long ru_maxrss;
	long ru_ixrss;
	long ru_idrss;
	long ru_isrss;
	long ru_minflt;
	long ru_majflt;
	long ru_nswap;
	long ru_inblock;
	long ru_oublock;
	long ru_msgsnd;
	long ru_msgrcv;
	long ru_nsignals;
	long ru_nvcsw;
	long ru_nivcsw;
};
static_assert(sizeof(struct rusage) == 72);

#define PRIO_MIN (-20)
#define PRIO_MAX 20
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

// The boot task's limits, which every process inherits: nothing limited but the stack, core
// dumps, open files, locked memory, message queues and the nice and real-time ceilings (the
// process-count and signal limits are set from memory at start-up).
#define INIT_RLIMITS                                                      \
	{                                                                     \
		[RLIMIT_CPU] = { RLIM_INFINITY, RLIM_INFINITY },              \
		[RLIMIT_FSIZE] = { RLIM_INFINITY, RLIM_INFINITY },            \
		[RLIMIT_DATA] = { RLIM_INFINITY, RLIM_INFINITY },             \
		[RLIMIT_STACK] = { _STK_LIM, RLIM_INFINITY },                 \
		[RLIMIT_CORE] = { 0, RLIM_INFINITY },                         \
		[RLIMIT_RSS] = { RLIM_INFINITY, RLIM_INFINITY },              \
		[RLIMIT_NPROC] = { 0, 0 },                                    \
		[RLIMIT_NOFILE] = { INR_OPEN_CUR, INR_OPEN_MAX },             \
		[RLIMIT_MEMLOCK] = { MLOCK_LIMIT, MLOCK_LIMIT },              \
		[RLIMIT_AS] = { RLIM_INFINITY, RLIM_INFINITY },               \
		[RLIMIT_LOCKS] = { RLIM_INFINITY, RLIM_INFINITY },            \
		[RLIMIT_SIGPENDING] = { 0, 0 },                               \
		[RLIMIT_MSGQUEUE] = { MQ_BYTES_MAX, MQ_BYTES_MAX },           \
		[RLIMIT_NICE] = { 0, 0 },                                     \
		[RLIMIT_RTPRIO] = { 0, 0 },                                   \
		[RLIMIT_RTTIME] = { RLIM_INFINITY, RLIM_INFINITY },           \
	}

struct task_struct;

extern "C" {
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
	       struct rlimit *old_rlim);
void getrusage(struct task_struct *p, int who, struct rusage *ru);
// The CPU limit in seconds as a CPU time in ticks, clamped to the largest one.
unsigned long rlimit_cpu_ticks(unsigned long secs);
}
