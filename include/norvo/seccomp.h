// Secure computing: confining a thread's system calls (kernel/seccomp.cc).
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

#define SCF_MODE_DISABLED 0
#define SCF_MODE_STRICT 1
#define SCF_MODE_FILTER 2

#define SCF_SET_MODE_STRICT 0
#define SCF_SET_MODE_FILTER 1
#define SCF_FLAG_TSYNC 0x1

// Filter return values (user ABI): the action in bits 16-30, data in bits 0-15; a lower action
// is more restrictive.
#define SCF_RET_KILL 0x00000000U
#define SCF_RET_TRAP 0x00030000U
#define SCF_RET_ERRNO 0x00050000U
#define SCF_RET_TRACE 0x7ff00000U
#define SCF_RET_ALLOW 0x7fff0000U
#define SCF_RET_ACTION 0x7fff0000U
#define SCF_RET_DATA 0x0000ffffU

// Results of the first stage of the entry check; any other value is a TRACE result for the
// second stage.
#define SCF_PHASE1_RUN 0
#define SCF_PHASE1_SKIP 1

// The input of every filter (user ABI).
struct seccomp_data {
	int nr;
	u32 arch;
	u64 instruction_pointer;
	u64 args[6];
};
static_assert(sizeof(struct seccomp_data) == 64);

struct task_struct;
struct sock_fprog;

extern "C" {
u32 seccomp_phase1(struct seccomp_data *sd);
int seccomp_phase2(u32 phase1_result);
int __secure_computing(void);
long prctl_get_seccomp(void);
long prctl_set_seccomp(unsigned long mode, char __user *filter);
// Fork shares the parent's filter chain with the child (under the parent's siglock).
void get_seccomp_filter(struct task_struct *tsk);
void put_seccomp_filter(struct task_struct *tsk);
void copy_seccomp(struct task_struct *p);
}
