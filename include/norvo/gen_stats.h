// Statistics records that routing-netlink messages carry for queueing disciplines, classes and
// actions: the attributes of the statistics nest, their payloads, the legacy whole record and the
// rate-estimator parameters a user passes in. Layouts are seen by user space.
#pragma once
#include <norvo/types.h>
#include <stddef.h>

// Attribute types inside the statistics nest.
enum {
	TCA_STATS_UNSPEC = 0,
	TCA_STATS_BASIC = 1,
	TCA_STATS_RATE_EST = 2,
	TCA_STATS_QUEUE = 3,
	TCA_STATS_APP = 4,
	TCA_STATS_RATE_EST64 = 5,
	__TCA_STATS_MAX,
};
#define TCA_STATS_MAX (__TCA_STATS_MAX - 1)

struct gnet_stats_basic_packed {
	u64 bytes;
	u32 packets;
} __attribute__((packed));
static_assert(sizeof(struct gnet_stats_basic_packed) == 12);

struct gnet_stats_rate_est {
	u32 bps;
	u32 pps;
};
static_assert(sizeof(struct gnet_stats_rate_est) == 8);

struct gnet_stats_rate_est64 {
	u64 bps;
	u64 pps;
};
static_assert(sizeof(struct gnet_stats_rate_est64) == 16);

struct gnet_stats_queue {
	u32 qlen;
	u32 backlog;
	u32 drops;
	u32 requeues;
	u32 overlimits;
};
static_assert(sizeof(struct gnet_stats_queue) == 20);

// The payload of a user's estimator attribute: the sampling interval (2^interval quarter
// seconds, -2..3) and the averaging weight 2^-ewma_log.
struct gnet_estimator {
	signed char interval;
	unsigned char ewma_log;
};
static_assert(sizeof(struct gnet_estimator) == 2);

// The older whole record, still sent to users that ask for it.
struct tc_stats {
	u64 bytes;
	u32 packets;
	u32 drops;
	u32 overlimits;
	u32 bps;
	u32 pps;
	u32 qlen;
	u32 backlog;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct tc_stats) == 36);
static_assert(offsetof(struct tc_stats, packets) == 8);
static_assert(offsetof(struct tc_stats, backlog) == 32);
