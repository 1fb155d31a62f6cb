// Dynamic queue limits: how much a queue may hand to its hardware before the completions of
// earlier objects come back, sized to just keep the hardware from running dry.
//
// One enqueuer and one completer, each serialised by the queue's own locks. The enqueue side
// writes the first three fields, the completer the rest; they sit on separate cache lines so the
// two sides do not bounce one line between them. The counters wrap at 2^32; "at or after" tests
// use the signed difference.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

// The largest limit: well inside the signed range so that counter differences stay meaningful.
#define DQL_MAX_LIMIT 0x70000000u

struct dql {
	// Enqueue side.
	unsigned int num_queued;
	unsigned int adj_limit;
	unsigned int last_obj_cnt;

	// Completion side.
	unsigned int limit __aligned(64);
	unsigned int num_completed;
	unsigned int prev_ovlimit;
	unsigned int prev_num_queued;
	unsigned int prev_last_obj_cnt;
	unsigned int lowest_slack;
	unsigned long slack_start_time;
	unsigned int max_limit;
	unsigned int min_limit;
	unsigned int slack_hold_time;
};

static_assert(__builtin_offsetof(struct dql, limit) == 64, "completion fields on their own line");

// Records count objects handed to the hardware.
static inline void dql_queued(struct dql *dql, unsigned int count)
{
	dql->last_obj_cnt = count;
	barrier();
	WRITE_ONCE(dql->num_queued, dql->num_queued + count);
}

// How much more may be queued; negative once the limit is reached.
static inline int dql_avail(const struct dql *dql)
{
	return (int)(READ_ONCE(dql->adj_limit) - READ_ONCE(dql->num_queued));
}

extern "C" {
void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
int dql_init(struct dql *dql, unsigned int hold_time);
}
