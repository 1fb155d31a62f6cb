// The generic netlink family "tcp_metrics" as user space sees it: its commands, its
// attributes, and the numbering of the values nested in TCP_METRICS_ATTR_VALS.
#pragma once

#define TCP_METRICS_GENL_NAME "tcp_metrics"
#define TCP_METRICS_GENL_VERSION 0x1

// What a cache entry stores, by index; the nested value attributes number them from 1. The two
// microsecond forms exist only on the wire.
enum tcp_metric_index {
	TCP_METRIC_RTT = 0, // eighths of a microsecond, as the socket's smoothed RTT
	TCP_METRIC_RTTVAR = 1, // microseconds
	TCP_METRIC_SSTHRESH = 2,
	TCP_METRIC_CWND = 3,
	TCP_METRIC_REORDERING = 4,
	TCP_METRIC_RTT_US = 5,
	TCP_METRIC_RTTVAR_US = 6,
	__TCP_METRIC_MAX,
};
#define TCP_METRIC_MAX (__TCP_METRIC_MAX - 1)

enum {
	TCP_METRICS_ATTR_UNSPEC = 0,
	TCP_METRICS_ATTR_ADDR_IPV4 = 1, // u32
	TCP_METRICS_ATTR_ADDR_IPV6 = 2, // 16 bytes
	TCP_METRICS_ATTR_AGE = 3, // u64 milliseconds
	TCP_METRICS_ATTR_TW_TSVAL = 4, // u32
	TCP_METRICS_ATTR_TW_TS_STAMP = 5, // s32 seconds ago
	TCP_METRICS_ATTR_VALS = 6, // nested
	TCP_METRICS_ATTR_FOPEN_MSS = 7, // u16
	TCP_METRICS_ATTR_FOPEN_SYN_DROPS = 8, // u16
	TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS = 9, // u64 milliseconds ago
	TCP_METRICS_ATTR_FOPEN_COOKIE = 10, // the cookie's bytes
	TCP_METRICS_ATTR_SADDR_IPV4 = 11, // u32
	TCP_METRICS_ATTR_SADDR_IPV6 = 12, // 16 bytes
	__TCP_METRICS_ATTR_MAX,
};
#define TCP_METRICS_ATTR_MAX (__TCP_METRICS_ATTR_MAX - 1)

enum {
	TCP_METRICS_CMD_UNSPEC = 0,
	TCP_METRICS_CMD_GET = 1,
	TCP_METRICS_CMD_DEL = 2,
	__TCP_METRICS_CMD_MAX,
};
#define TCP_METRICS_CMD_MAX (__TCP_METRICS_CMD_MAX - 1)
