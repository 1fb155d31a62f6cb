// Rate limiting of repeated events (messages): at most `burst` per `interval` jiffies.
#pragma once
#include <norvo/spinlock.h>
#include <norvo/jiffies.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

// `lock` protects the counters. `interval` 0 means no limit; `begin` 0 means no window started.
struct ratelimit_state {
	raw_spinlock_t lock;
	int interval;
	int burst;
	int printed;
	int missed;
	unsigned long begin;
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init)          \
	{                                                              \
		.lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock),           \
		.interval = (interval_init), .burst = (burst_init),    \
	}

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static __always_inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	raw_spin_lock_init(&rs->lock);
	rs->interval = interval;
	rs->burst = burst;
	rs->printed = 0;
	rs->missed = 0;
	rs->begin = 0;
}

extern "C" {
// 1: go ahead; 0: suppress. `func` names the caller in the "callbacks suppressed" report.
int ___ratelimit(struct ratelimit_state *rs, const char *func);
}

#define __ratelimit(state) ___ratelimit(state, __func__)
