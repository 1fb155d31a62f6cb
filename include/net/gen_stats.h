// Statistics dumps and the rate estimator: what the owners of byte, packet and queue counters
// (queueing disciplines, classes, actions) call to report them in a routing-netlink message and
// to have their transmit rate estimated.
//
// A dump holds the owner's statistics lock from gnet_stats_start_copy* until
// gnet_stats_finish_copy, or until the copy that fails: a failed copy has already finished the
// dump (lock released, private copy freed) and the caller only abandons the message.
#pragma once
#include <norvo/types.h>
#include <norvo/gen_stats.h>
#include <norvo/seqlock.h>
#include <norvo/spinlock.h>
#include <norvo/percpu.h>

struct sk_buff;
struct nlattr;

// One CPU's share of an owner's counters; syncp lets a 32-bit reader see a whole 64-bit value.
struct gnet_stats_basic_cpu {
	struct gnet_stats_basic_packed bstats;
	seqcount_t syncp;
};

struct gnet_dump {
	spinlock_t *lock;	// the owner's lock, held for the whole dump
	struct sk_buff *skb;
	struct nlattr *tail;	// the nest being filled, NULL without one
	int compat_tc_stats;	// attribute type of the legacy record, 0 for none
	int compat_xstats;	// attribute type of the legacy application copy, 0 for none
	void *xstats;		// private copy of the application data (compat_xstats)
	int xstats_len;
	struct tc_stats tc_stats;	// the legacy record being assembled
};

extern "C" {
int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d);
int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type,
				 int xstats_type, spinlock_t *lock, struct gnet_dump *d);
void __gnet_stats_copy_basic(struct gnet_stats_basic_packed *bstats,
			     struct gnet_stats_basic_cpu __percpu *cpu,
			     const struct gnet_stats_basic_packed *b);
int gnet_stats_copy_basic(struct gnet_dump *d, struct gnet_stats_basic_cpu __percpu *cpu,
			  const struct gnet_stats_basic_packed *b);
int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_basic_packed *b,
			     const struct gnet_stats_rate_est64 *r);
void __gnet_stats_copy_queue(struct gnet_stats_queue *qstats,
			     const struct gnet_stats_queue __percpu *cpu_q,
			     const struct gnet_stats_queue *q, u32 qlen);
int gnet_stats_copy_queue(struct gnet_dump *d, struct gnet_stats_queue __percpu *cpu_q,
			  struct gnet_stats_queue *q, u32 qlen);
int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len);
int gnet_stats_finish_copy(struct gnet_dump *d);

// `opt` is the user's estimator attribute (a struct gnet_estimator payload).
int gen_new_estimator(struct gnet_stats_basic_packed *bstats,
		      struct gnet_stats_basic_cpu __percpu *cpu_bstats,
		      struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock,
		      struct nlattr *opt);
void gen_kill_estimator(struct gnet_stats_basic_packed *bstats,
			struct gnet_stats_rate_est64 *rate_est);
int gen_replace_estimator(struct gnet_stats_basic_packed *bstats,
			  struct gnet_stats_basic_cpu __percpu *cpu_bstats,
			  struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock,
			  struct nlattr *opt);
bool gen_estimator_active(const struct gnet_stats_basic_packed *bstats,
			  const struct gnet_stats_rate_est64 *rate_est);
}
