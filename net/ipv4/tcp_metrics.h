// The TCP metrics cache's own records, shared by its code and its tests only.
//
// One table for all namespaces: tcp_metrics_hash, 2^tcp_metrics_hash_log chains of
// tcp_metrics_block. Readers walk the chains under RCU; linking, unlinking and reusing an entry
// take tcp_metrics_lock with bottom halves off, and an unlinked entry is freed after a grace
// period. Metric values are plain stores. The Fast Open fields of every entry are guarded by
// one seqlock, fastopen_seqlock.
#pragma once
#include <net/tcp.h>
#include <net/inetpeer.h>
#include <net/genetlink.h>
#include <norvo/tcp_metrics.h>
#include <norvo/seqlock.h>

// Values stored per entry: RTT, RTTVAR, SSTHRESH, CWND, REORDERING.
#define TCP_METRIC_MAX_KERNEL (TCP_METRIC_REORDERING)

struct tcp_fastopen_metrics {
	u16 mss; // the server's MSS seen on a Fast Open SYN-ACK, 0: none
	u16 syn_loss : 10, // consecutive lost Fast Open SYNs
		try_exp : 2; // which cookie option kind to try without a cookie
	unsigned long last_syn_loss; // ticks
	struct tcp_fastopen_cookie cookie;
};

struct tcp_metrics_block {
	struct tcp_metrics_block __rcu *tcpm_next;
	struct net *tcpm_net;
	struct inetpeer_addr tcpm_saddr;
	struct inetpeer_addr tcpm_daddr;
	unsigned long tcpm_stamp; // ticks: last refresh from the route, or last update
	u32 tcpm_ts; // the peer's last timestamp value
	u32 tcpm_ts_stamp; // seconds when tcpm_ts was recorded, 0: none
	u32 tcpm_lock; // bit i: value i comes from the route and is never updated
	u32 tcpm_vals[TCP_METRIC_MAX_KERNEL + 1];
	struct tcp_fastopen_metrics tcpm_fastopen;
	struct rcu_head rcu_head;
};

struct tcpm_hash_bucket {
	struct tcp_metrics_block __rcu *chain;
};

// An entry older than this is refreshed from the route when it is looked up.
#define TCP_METRICS_TIMEOUT (60 * 60 * HZ)
// A chain that already passed this many entries without a match reuses its oldest one.
#define TCP_METRICS_RECLAIM_DEPTH 5

extern "C" {
extern struct tcpm_hash_bucket *tcp_metrics_hash;
extern unsigned int tcp_metrics_hash_log;
extern spinlock_t tcp_metrics_lock;
extern int sysctl_tcp_nometrics_save;

// The chain of a key hash (a remote address folded to 32 bits) in a namespace.
unsigned int tcp_metrics_bucket(unsigned int hash, const struct net *net);
// Callers hold the RCU read lock; the entry stays valid until they drop it.
struct tcp_metrics_block *tcp_get_metrics(struct sock *sk, struct dst_entry *dst, bool create);
void tcpm_suck_dst(struct tcp_metrics_block *tm, const struct dst_entry *dst, bool fastopen_clear);
void tcp_metrics_flush_all(struct net *net);
// Takes tm, which *pp points to, out of its chain and frees it after a grace period. Every
// removal goes through here, with tcp_metrics_lock held, so that no CPU's memo of a recent
// lookup outlives the entry.
void tcpm_unlink(struct tcp_metrics_block __rcu **pp, struct tcp_metrics_block *tm);
int tcp_metrics_fill_info(struct sk_buff *msg, struct tcp_metrics_block *tm);
int tcp_metrics_nl_cmd_get(struct sk_buff *skb, struct genl_info *info);
int tcp_metrics_nl_dump(struct sk_buff *skb, struct netlink_callback *cb);
int tcp_metrics_nl_cmd_del(struct sk_buff *skb, struct genl_info *info);
}
