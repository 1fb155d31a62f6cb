// Tests that count a rate-limited network message: every suite of a boot shares the one limit, so
// an earlier suite's messages could use up the burst before the message a test waits for.
#pragma once

#include <norvo/net.h>
#include <norvo/ratelimit.h>

struct net_ratelimit_lift {
	int burst;

	net_ratelimit_lift() : burst(net_ratelimit_state.burst) { net_ratelimit_state.burst = 1 << 20; }
	~net_ratelimit_lift() { net_ratelimit_state.burst = burst; }
};
