// Page migration: one record per migrate_pages call, with how many pages moved and why.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM migrate

#if !defined(_TRACE_MIGRATE_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_MIGRATE_H

#include <norvo/tracepoint.h>
#include <norvo/types.h>
#include <norvo/migrate.h>
#include <norvo/sched.h>
#include <norvo/string.h>

#ifndef TRACE_MIGRATE_ONCE
#define TRACE_MIGRATE_ONCE
#define MIGRATE_MODE						\
	{ MIGRATE_ASYNC, "MIGRATE_ASYNC" },			\
	{ MIGRATE_SYNC_LIGHT, "MIGRATE_SYNC_LIGHT" },		\
	{ MIGRATE_SYNC, "MIGRATE_SYNC" }

#define MIGRATE_REASON						\
	{ MR_COMPACTION, "compaction" },			\
	{ MR_MEMORY_FAILURE, "memory_failure" },		\
	{ MR_MEMORY_HOTPLUG, "memory_hotplug" },		\
	{ MR_SYSCALL, "syscall_or_cpuset" },			\
	{ MR_MEMPOLICY_MBIND, "mempolicy_mbind" },		\
	{ MR_NUMA_MISPLACED, "numa_misplaced" },		\
	{ MR_CMA, "cma" }
#endif

TRACE_DEFINE_ENUM(MIGRATE_ASYNC);
TRACE_DEFINE_ENUM(MIGRATE_SYNC_LIGHT);
TRACE_DEFINE_ENUM(MIGRATE_SYNC);
TRACE_DEFINE_ENUM(MR_COMPACTION);
TRACE_DEFINE_ENUM(MR_MEMORY_FAILURE);
TRACE_DEFINE_ENUM(MR_MEMORY_HOTPLUG);
TRACE_DEFINE_ENUM(MR_SYSCALL);
TRACE_DEFINE_ENUM(MR_MEMPOLICY_MBIND);
TRACE_DEFINE_ENUM(MR_NUMA_MISPLACED);
TRACE_DEFINE_ENUM(MR_CMA);

TRACE_EVENT(mm_migrate_pages,
	TP_PROTO(unsigned long succeeded, unsigned long failed, enum migrate_mode mode,
		 int reason),
	TP_ARGS(succeeded, failed, mode, reason),
	TP_STRUCT__entry(
		__field(unsigned long, succeeded)
		__field(unsigned long, failed)
		__field(enum migrate_mode, mode)
		__field(int, reason)
	),
	TP_fast_assign(
		__entry->succeeded = succeeded;
		__entry->failed = failed;
		__entry->mode = mode;
		__entry->reason = reason;
	),
	TP_printk("nr_succeeded=%lu nr_failed=%lu mode=%s reason=%s", __entry->succeeded,
		  __entry->failed, __print_symbolic(__entry->mode, MIGRATE_MODE),
		  __print_symbolic(__entry->reason, MIGRATE_REASON))
);

// A single node has nowhere else to move a page to: declared so that its format is there.
TRACE_EVENT(mm_numa_migrate_ratelimit,
	TP_PROTO(struct task_struct *p, int dst_nid, unsigned long nr_pages),
	TP_ARGS(p, dst_nid, nr_pages),
	TP_STRUCT__entry(
		__array(char, comm, 16)
		__field(pid_t, pid)
		__field(int, dst_nid)
		__field(unsigned long, nr_pages)
	),
	TP_fast_assign(
		memcpy(__entry->comm, p->comm, 16);
		__entry->pid = p->pid;
		__entry->dst_nid = dst_nid;
		__entry->nr_pages = nr_pages;
	),
	TP_printk("comm=%s pid=%d dst_nid=%d nr_pages=%lu", __entry->comm, __entry->pid,
		  __entry->dst_nid, __entry->nr_pages)
);

#endif // _TRACE_MIGRATE_H

#include <trace/define_trace.h>
