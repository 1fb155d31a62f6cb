// Core dumps: the dump in progress that a format's writer fills through the output helpers, and
// the entry the signal code calls when a signal's default action dumps core.
#pragma once
#include <norvo/types.h>
#include <norvo/signal_types.h>

struct file;
struct pt_regs;
struct task_struct;
struct completion;

struct coredump_params {
	const siginfo_t *siginfo;
	struct pt_regs *regs;
	struct file *file;
	unsigned long limit;
	unsigned long mm_flags;
	loff_t written;
};

struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

struct core_state {
	atomic_t nr_threads;
	struct core_thread dumper;
	struct completion *startup;
};

#define CORENAME_MAX_SIZE 128
// The group's exit code gains this bit when a core was written.
#define CORE_DUMPED_BIT 0x80
// The address space's dump-filter bits (bit n of the user's filter is flag bit n + 2).
#define MMF_DUMP_ANON_PRIVATE 2
#define MMF_DUMP_ANON_SHARED 3
#define MMF_DUMP_MAPPED_PRIVATE 4
#define MMF_DUMP_MAPPED_SHARED 5
#define MMF_DUMP_ELF_HEADERS 6
#define MMF_DUMP_HUGETLB_PRIVATE 7
#define MMF_DUMP_HUGETLB_SHARED 8

extern "C" {
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern unsigned int core_pipe_limit;

void do_coredump(const siginfo_t *siginfo);
int dump_emit(struct coredump_params *cprm, const void *addr, int nr);
int dump_skip(struct coredump_params *cprm, size_t nr);
int dump_align(struct coredump_params *cprm, int align);
}
