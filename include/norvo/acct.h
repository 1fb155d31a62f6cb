// Process accounting: one record per exiting process written to the file acct() names, per pid
// namespace.
#pragma once
#include <norvo/types.h>

// A 16-bit count: a 3-bit base-8 exponent above a 13-bit mantissa.
typedef u16 comp_t;

#define ACCT_VERSION 3
// ac_flag bits.
#define AFORK 0x01 // forked, never exec'd
#define ASU 0x02   // used superuser privilege
#define ACORE 0x08 // dumped core
#define AXSIG 0x10 // killed by a signal

// The record, in the machine's byte order.
struct acct_v3 {
	char ac_flag;
	char ac_version;
	u16 ac_tty;
	u32 ac_exitcode;
	u32 ac_uid;
	u32 ac_gid;
	u32 ac_pid;
	u32 ac_ppid;
	u32 ac_btime;
	u32 ac_etime; // an IEEE single-precision float
	comp_t ac_utime;
	comp_t ac_stime;
	comp_t ac_mem;
	comp_t ac_io;
	comp_t ac_rw;
	comp_t ac_minflt;
	comp_t ac_majflt;
	comp_t ac_swaps;
	char ac_comm[16];
};
static_assert(sizeof(struct acct_v3) == 64);
static_assert(__builtin_offsetof(struct acct_v3, ac_etime) == 28);
static_assert(__builtin_offsetof(struct acct_v3, ac_comm) == 48);

// What the threads of a group leave for its record, collected as each exits.
struct pacct_struct {
	int ac_flag;
	long ac_exitcode;
	unsigned long ac_mem;
	u64 ac_utime, ac_stime;
	unsigned long ac_minflt, ac_majflt;
};

struct pid_namespace;
struct task_struct;

extern "C" {
extern int acct_parm[3];
// The namespace is dying: its accounting file is closed.
void acct_exit_ns(struct pid_namespace *ns);
// Each exiting thread adds its share; the group's last thread writes the records.
void acct_collect(long exitcode, int group_dead);
void acct_process(void);
comp_t encode_comp_t(unsigned long value);
u32 encode_float(u64 value);
}
