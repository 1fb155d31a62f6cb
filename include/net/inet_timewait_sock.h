// TIME-WAIT socks: the small record that keeps a closed connection's four-tuple in the tables
// for a while after an active close, in place of the full sock.
//
// References: one for the established chain, one for the bind bucket, one for the pending
// timer, plus temporary ones of lookups and callers. The count is 0 until the hash dance
// publishes the sock, so lookups (increment-if-not-zero) never take a half-made one.
#pragma once
#include <norvo/types.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/list.h>
#include <norvo/list_nulls.h>
#include <asm/atomic.h>
#include <asm/cache.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/tcp_states.h>

struct inet_hashinfo;
struct inet_bind_bucket;

// The limits of the TIME-WAIT socks of one protocol.
struct inet_timewait_death_row {
	atomic_t tw_count; // scheduled TIME-WAIT socks
	struct inet_hashinfo *hashinfo ____cacheline_aligned;
	int sysctl_tw_recycle;
	int sysctl_max_tw_buckets;
};

struct inet_timewait_sock {
	struct sock_common __tw_common;
#define tw_family __tw_common.skc_family
#define tw_state __tw_common.skc_state
#define tw_reuse __tw_common.skc_reuse
#define tw_reuseport __tw_common.skc_reuseport
#define tw_ipv6only __tw_common.skc_ipv6only
#define tw_bound_dev_if __tw_common.skc_bound_dev_if
#define tw_node __tw_common.skc_nulls_node
#define tw_bind_node __tw_common.skc_bind_node
#define tw_refcnt __tw_common.skc_refcnt
#define tw_hash __tw_common.skc_hash
#define tw_prot __tw_common.skc_prot
#define tw_net __tw_common.skc_net
#define tw_daddr __tw_common.skc_daddr
#define tw_v6_daddr __tw_common.skc_v6_daddr
#define tw_rcv_saddr __tw_common.skc_rcv_saddr
#define tw_v6_rcv_saddr __tw_common.skc_v6_rcv_saddr
#define tw_dport __tw_common.skc_dport
#define tw_num __tw_common.skc_num
#define tw_cookie __tw_common.skc_cookie
	int tw_timeout; // ticks: used when a segment reschedules the sock
	volatile unsigned char tw_substate; // TCP_TIME_WAIT or TCP_FIN_WAIT2
	unsigned char tw_rcv_wscale;
	__be16 tw_sport;
	unsigned int tw_kill : 1, // the timer is a short one (at most 4 s)
		tw_transparent : 1, tw_flowlabel : 20, tw_pad : 2, tw_tos : 8;
	struct timer_list tw_timer;
	struct inet_bind_bucket *tw_tb; // (c) the bind-hash bucket lock
	struct inet_timewait_death_row *tw_dr;
};

static inline struct inet_timewait_sock *inet_twsk(const struct sock *sk)
{
	return (struct inet_timewait_sock *)sk;
}

// Timers of at most this many ticks count a TIME-WAIT sock as killed rather than expired.
#define INET_TWDR_TWKILL_SLOTS_TICKS (4 * HZ)

extern "C" {
struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk,
					   struct inet_timewait_death_row *dr, const int state);
void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk,
			   struct inet_hashinfo *hashinfo);
void inet_twsk_schedule(struct inet_timewait_sock *tw, const int timeo);
void inet_twsk_deschedule(struct inet_timewait_sock *tw);
void inet_twsk_put(struct inet_timewait_sock *tw);
// The last reference is gone: the protocol's destructor, then back to the slab.
void inet_twsk_free(struct inet_timewait_sock *tw);
// Caller holds the established stripe lock of tw's hash.
int inet_twsk_unhash(struct inet_timewait_sock *tw);
// Caller holds the bind-bucket lock of tw's port.
int inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo);
void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *twdr,
		     int family);
// __inet_twsk_hashdance for a sock that gives its port up as it closes (its bucket set, the
// port not locked by bind(2)): it leaves the port's owners in the same step, with its bucket
// and number cleared as inet_put_port leaves them.
void inet_twsk_hashdance_put_port(struct inet_timewait_sock *tw, struct sock *sk,
				  struct inet_hashinfo *hashinfo);

// TCP's TIME-WAIT limits (net.ipv4.tcp_tw_recycle, net.ipv4.tcp_max_tw_buckets).
extern struct inet_timewait_death_row tcp_death_row;
}

// inet_twsk_schedule's body, in line where every active close's TIME-WAIT sock is made.
static __always_inline void __inet_twsk_schedule(struct inet_timewait_sock *tw, const int timeo)
{
	tw->tw_kill = timeo <= INET_TWDR_TWKILL_SLOTS_TICKS;
	// A timer that was already pending keeps the reference and the count it has.
	if (!mod_timer_pinned(&tw->tw_timer, jiffies + (unsigned long)timeo)) {
		atomic_inc(&tw->tw_refcnt);
		atomic_inc(&tw->tw_dr->tw_count);
	}
}

// __inet_twsk_schedule and the caller's inet_twsk_put, for the maker of the sock: a timer it
// starts takes the maker's reference over, where the schedule took one of its own and the put
// dropped the maker's right after. One started meanwhile (by a segment for the sock found in
// its chain) already holds its own, and the maker's is put.
static __always_inline void inet_twsk_schedule_put(struct inet_timewait_sock *tw, const int timeo)
{
	tw->tw_kill = timeo <= INET_TWDR_TWKILL_SLOTS_TICKS;
	if (!mod_timer_pinned(&tw->tw_timer, jiffies + (unsigned long)timeo))
		atomic_inc(&tw->tw_dr->tw_count);
	else
		inet_twsk_put(tw);
}

// inet_twsk_schedule_put with del_timer of `stop` in the same step of the wheel
// (mod_timer_pinned_del): true if `stop` was pending.
static __always_inline bool inet_twsk_schedule_put_stop(struct inet_timewait_sock *tw,
							const int timeo, struct timer_list *stop)
{
	int ret;

	tw->tw_kill = timeo <= INET_TWDR_TWKILL_SLOTS_TICKS;
	ret = mod_timer_pinned_del(&tw->tw_timer, jiffies + (unsigned long)timeo, stop);
	if (!(ret & 1))
		atomic_inc(&tw->tw_dr->tw_count);
	else
		inet_twsk_put(tw);
	return ret & 2;
}
