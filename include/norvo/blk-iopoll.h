// Interrupt mitigation for storage drivers: the interrupt handler schedules the driver's poll
// instance and the BLOCK_IOPOLL softirq calls its poll function, a weight of completions at a
// time, within a budget per softirq run.
#pragma once
#include <norvo/list.h>
#include <norvo/bitops.h>
#include <norvo/compiler.h>

struct blk_iopoll;
typedef int(blk_iopoll_fn)(struct blk_iopoll *, int);

struct blk_iopoll {
	struct list_head list; // on a CPU's poll list while scheduled
	unsigned long state;
	unsigned long data;
	int weight;
	int max;
	blk_iopoll_fn *poll;
};

enum {
	IOPOLL_F_SCHED = 0, // scheduled, or owned by the poller or a disabler
	IOPOLL_F_DISABLE = 1, // a disable is waiting
};

extern "C" {
// Completions one softirq run handles at most (256).
extern int blk_iopoll_budget;
// The driver calls this only after winning IOPOLL_F_SCHED with no disable pending.
void blk_iopoll_sched(struct blk_iopoll *iop);
void blk_iopoll_init(struct blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn);
void blk_iopoll_complete(struct blk_iopoll *iop);
void __blk_iopoll_complete(struct blk_iopoll *iop);
void blk_iopoll_enable(struct blk_iopoll *iop);
void blk_iopoll_disable(struct blk_iopoll *iop);
}
