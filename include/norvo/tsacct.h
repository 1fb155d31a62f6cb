// Per-task statistics fields: the memory integrals kept while a task runs, and the delay records
// of tasks (time spent waiting for block I/O, swap-in and memory reclaim).
#pragma once
#include <norvo/types.h>
#include <norvo/spinlock.h>

struct task_struct;

// Set while the current block I/O wait is a swap-in.
#define DELAYACCT_PF_SWAPIN 0x00000001

struct task_delay_info {
	spinlock_t lock;
	unsigned int flags;
	u64 blkio_start;
	u64 blkio_delay;
	u64 swapin_delay;
	u32 blkio_count;
	u32 swapin_count;
	u64 freepages_start;
	u64 freepages_delay;
	u32 freepages_count;
};

extern "C" {
// Memory integrals: resident and virtual pages times microseconds of CPU time.
void acct_update_integrals(struct task_struct *tsk);
void acct_account_cputime(struct task_struct *tsk);
void acct_clear_integrals(struct task_struct *tsk);

extern int delayacct_on;
void delayacct_init(void);
void __delayacct_tsk_init(struct task_struct *tsk);
void __delayacct_tsk_free(struct task_struct *tsk);
void __delayacct_blkio_start(void);
void __delayacct_blkio_end(void);
void __delayacct_freepages_start(void);
void __delayacct_freepages_end(void);
// Block I/O and swap-in delays in clock ticks of 1/100 s.
u64 __delayacct_blkio_ticks(struct task_struct *tsk);
}
