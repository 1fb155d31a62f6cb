// What TCP remembers of each path between connections: round-trip time and its variation,
// slow-start threshold, congestion window, reordering, the peer's last timestamp, and the client
// side of Fast Open; new connections start from these values and closing ones refresh them. The
// generic netlink family "tcp_metrics" shows and erases the entries.
//
// The table, its lock and the entries' layout are described in tcp_metrics.h. Values of one
// entry are updated with plain stores without the lock: two connections closing at once may
// lose one sample, which costs nothing but precision.
#include "tcp_metrics.h"
#include "tcp_internal.h"
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/request_sock.h>
#include <net/net_namespace.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/kstrtox.h>
#include <norvo/irqflags.h>
#include <norvo/mm.h>
#include <norvo/panic.h>
#include <norvo/percpu.h>
#include <norvo/slab.h>
#include <norvo/socket.h>
#include <norvo/timekeeping.h>
#include <norvo/vmalloc.h>

// net.ipv4.tcp_no_metrics_save (sysctl_net_ipv4.cc exposes it).
int sysctl_tcp_nometrics_save;

struct tcpm_hash_bucket *tcp_metrics_hash;
unsigned int tcp_metrics_hash_log;
DEFINE_SPINLOCK(tcp_metrics_lock);
static DEFINE_SEQLOCK(fastopen_seqlock);

// Moves on, under tcp_metrics_lock, whenever an entry leaves its chain or is taken over for
// another pair of addresses: a memo of a lookup made before the move may name freed memory or
// another pair's entry, and is not used.
static unsigned int tcpm_gen;

// A connection looks its entry up when it is established and again when it closes, and the
// next connection usually goes to the same peer: each CPU keeps its last find instead of
// hashing and walking the chain again.
struct tcpm_memo {
	struct tcp_metrics_block *tm;
	const struct net *net;
	unsigned int gen;
	struct inetpeer_addr saddr;
	struct inetpeer_addr daddr;
};
static DEFINE_PER_CPU(struct tcpm_memo, tcpm_memo);

// The route's flag for an entry that serves one destination address only.
static constexpr unsigned short TCPM_DST_HOST = 0x0001;
// The peer's timestamps count as current for this long (seconds): PAWS on a passive open and
// the TIME-WAIT recycling stamps.
static constexpr u32 TCPM_PAWS_MSL = 60;
#define TCPM_USEC_PER_JIFFY (1000000 / HZ)

// ---- addresses and buckets ----------------------------------------------------------------

// In line: each lookup compares two pairs, and a call costs more than the comparison.
static __always_inline bool addr_same(const struct inetpeer_addr *a,
				      const struct inetpeer_addr *b)
{
	if (a->family != b->family)
		return false;
	if (a->family == AF_INET)
		return a->addr.a4 == b->addr.a4;
	return a->addr.a6[0] == b->addr.a6[0] && a->addr.a6[1] == b->addr.a6[1] &&
	       a->addr.a6[2] == b->addr.a6[2] && a->addr.a6[3] == b->addr.a6[3];
}

static unsigned int addr_hash(const struct inetpeer_addr *a)
{
	if (a->family == AF_INET)
		return (unsigned int)a->addr.a4;
	return (unsigned int)(a->addr.a6[0] ^ a->addr.a6[1] ^ a->addr.a6[2] ^ a->addr.a6[3]);
}

static void addr_set4(struct inetpeer_addr *a, __be32 v4)
{
	// Four keys are built per connection: stores in place, not a memset call each.
	__builtin_memset(a, 0, sizeof(*a));
	a->addr.a4 = v4;
	a->family = AF_INET;
}

static void addr_set6(struct inetpeer_addr *a, const u32 *v6)
{
	memcpy(a->addr.a6, v6, sizeof(a->addr.a6));
	a->family = AF_INET6;
}

static bool v6_is_v4mapped(const u32 *a)
{
	return a[0] == 0 && a[1] == 0 && a[2] == htonl(0x0000ffff);
}

unsigned int tcp_metrics_bucket(unsigned int hash, const struct net *net)
{
	// A one-bucket table has no bits to take; the shift below would be by the full width.
	if (!tcp_metrics_hash_log)
		return 0;
	return ((hash ^ net_hash_mix(net)) * 0x9e370001U) >> (32 - tcp_metrics_hash_log);
}

// The key of a socket: an IPv6 socket talking to an IPv4-mapped peer uses the IPv4 pair.
static bool tcpm_sock_key(const struct sock *sk, struct inetpeer_addr *saddr,
			  struct inetpeer_addr *daddr)
{
	if (sk->sk_family == AF_INET) {
		addr_set4(saddr, inet_sk(sk)->inet_saddr);
		addr_set4(daddr, sk->sk_daddr);
		return true;
	}
	if (sk->sk_family == AF_INET6) {
		if (v6_is_v4mapped(sk->sk_v6_daddr)) {
			addr_set4(saddr, inet_sk(sk)->inet_saddr);
			addr_set4(daddr, sk->sk_daddr);
		} else {
			addr_set6(saddr, sk->sk_v6_rcv_saddr);
			addr_set6(daddr, sk->sk_v6_daddr);
		}
		return true;
	}
	return false;
}

// The key of a request or TIME-WAIT socket, both of which carry the common part only.
static bool tcpm_common_key(const struct sock_common *c, struct inetpeer_addr *saddr,
			    struct inetpeer_addr *daddr)
{
	if (c->skc_family == AF_INET) {
		addr_set4(saddr, c->skc_rcv_saddr);
		addr_set4(daddr, c->skc_daddr);
		return true;
	}
	if (c->skc_family == AF_INET6) {
		if (v6_is_v4mapped(c->skc_v6_daddr)) {
			addr_set4(saddr, c->skc_rcv_saddr);
			addr_set4(daddr, c->skc_daddr);
		} else {
			addr_set6(saddr, c->skc_v6_rcv_saddr);
			addr_set6(daddr, c->skc_v6_daddr);
		}
		return true;
	}
	return false;
}

// ---- entries ------------------------------------------------------------------------------

static bool tcp_metric_locked(const struct tcp_metrics_block *tm, enum tcp_metric_index idx)
{
	return tm->tcpm_lock & (1U << idx);
}

static u32 tcp_metric_get(const struct tcp_metrics_block *tm, enum tcp_metric_index idx)
{
	return READ_ONCE(tm->tcpm_vals[idx]);
}

static void tcp_metric_set(struct tcp_metrics_block *tm, enum tcp_metric_index idx, u32 val)
{
	WRITE_ONCE(tm->tcpm_vals[idx], val);
}

void tcpm_suck_dst(struct tcp_metrics_block *tm, const struct dst_entry *dst, bool fastopen_clear)
{
	u32 val = 0;

	tm->tcpm_stamp = jiffies;
	if (dst_metric_locked(dst, RTAX_RTT))
		val |= 1U << TCP_METRIC_RTT;
	if (dst_metric_locked(dst, RTAX_RTTVAR))
		val |= 1U << TCP_METRIC_RTTVAR;
	if (dst_metric_locked(dst, RTAX_SSTHRESH))
		val |= 1U << TCP_METRIC_SSTHRESH;
	if (dst_metric_locked(dst, RTAX_CWND))
		val |= 1U << TCP_METRIC_CWND;
	if (dst_metric_locked(dst, RTAX_REORDERING))
		val |= 1U << TCP_METRIC_REORDERING;
	tm->tcpm_lock = val;

	// The route keeps its times in milliseconds.
	tm->tcpm_vals[TCP_METRIC_RTT] = dst_metric_raw(dst, RTAX_RTT) * 1000;
	tm->tcpm_vals[TCP_METRIC_RTTVAR] = dst_metric_raw(dst, RTAX_RTTVAR) * 1000;
	tm->tcpm_vals[TCP_METRIC_SSTHRESH] = dst_metric_raw(dst, RTAX_SSTHRESH);
	tm->tcpm_vals[TCP_METRIC_CWND] = dst_metric_raw(dst, RTAX_CWND);
	tm->tcpm_vals[TCP_METRIC_REORDERING] = dst_metric_raw(dst, RTAX_REORDERING);
	tm->tcpm_ts = 0;
	tm->tcpm_ts_stamp = 0;
	if (fastopen_clear) {
		tm->tcpm_fastopen.mss = 0;
		tm->tcpm_fastopen.syn_loss = 0;
		tm->tcpm_fastopen.try_exp = 0;
		tm->tcpm_fastopen.cookie.exp = false;
		tm->tcpm_fastopen.cookie.len = 0;
	}
}

static void tcpm_check_stamp(struct tcp_metrics_block *tm, const struct dst_entry *dst)
{
	if (tm && unlikely(time_after(jiffies, tm->tcpm_stamp + TCP_METRICS_TIMEOUT)))
		tcpm_suck_dst(tm, dst, false);
}

// The first match in a chain. *depth counts the entries passed without one.
static struct tcp_metrics_block *tcpm_find(const struct inetpeer_addr *saddr,
					   const struct inetpeer_addr *daddr,
					   const struct net *net, unsigned int bucket, int *depth)
{
	struct tcp_metrics_block *tm;
	int n = 0;

	for (tm = rcu_dereference(tcp_metrics_hash[bucket].chain); tm;
	     tm = rcu_dereference(tm->tcpm_next)) {
		if (addr_same(&tm->tcpm_saddr, saddr) && addr_same(&tm->tcpm_daddr, daddr) &&
		    net_eq(tm->tcpm_net, net))
			break;
		n++;
	}
	if (depth)
		*depth = n;
	return tm;
}

static struct tcp_metrics_block *tcpm_new(struct dst_entry *dst, const struct inetpeer_addr *saddr,
					  const struct inetpeer_addr *daddr, unsigned int bucket)
{
	struct net *net = dev_net(dst->dev);
	struct tcp_metrics_block *tm;
	bool reclaim = false;
	int depth;

	spin_lock_bh(&tcp_metrics_lock);
	// Another CPU may have added the entry while this one waited for the lock.
	tm = tcpm_find(saddr, daddr, net, bucket, &depth);
	if (tm) {
		tcpm_check_stamp(tm, dst);
		goto out_unlock;
	}
	if (depth > TCP_METRICS_RECLAIM_DEPTH)
		reclaim = true;

	if (unlikely(reclaim)) {
		struct tcp_metrics_block *oldest;

		oldest = rcu_dereference_protected(tcp_metrics_hash[bucket].chain, 1);
		for (tm = rcu_dereference_protected(oldest->tcpm_next, 1); tm;
		     tm = rcu_dereference_protected(tm->tcpm_next, 1)) {
			if (time_before(tm->tcpm_stamp, oldest->tcpm_stamp))
				oldest = tm;
		}
		tm = oldest;
		WRITE_ONCE(tcpm_gen, tcpm_gen + 1);
		smp_wmb();
	} else {
		tm = (struct tcp_metrics_block *)kzalloc(sizeof(*tm), GFP_ATOMIC);
		if (!tm)
			goto out_unlock;
	}
	tm->tcpm_net = net;
	tm->tcpm_saddr = *saddr;
	tm->tcpm_daddr = *daddr;
	tcpm_suck_dst(tm, dst, true);

	if (likely(!reclaim)) {
		tm->tcpm_next = tcp_metrics_hash[bucket].chain;
		rcu_assign_pointer(tcp_metrics_hash[bucket].chain, tm);
	}
out_unlock:
	spin_unlock_bh(&tcp_metrics_lock);
	return tm;
}

// Bottom halves look entries up too: the memo is read and written with interrupts off.
// `match` tells whether the memo's pair is the one looked up.
template <typename Match>
static __always_inline struct tcp_metrics_block *tcpm_memo_lookup(const struct net *net,
								  Match match)
{
	struct tcp_metrics_block *tm = nullptr;
	const struct tcpm_memo *m;
	unsigned long flags;

	local_irq_save(flags);
	m = this_cpu_ptr(&tcpm_memo);
	if (m->tm && m->gen == READ_ONCE(tcpm_gen) && net_eq(m->net, net) && match(m))
		tm = m->tm;
	local_irq_restore(flags);
	return tm;
}

static struct tcp_metrics_block *tcpm_memo_find(const struct inetpeer_addr *saddr,
						const struct inetpeer_addr *daddr,
						const struct net *net)
{
	return tcpm_memo_lookup(net, [&](const struct tcpm_memo *m) {
		return addr_same(&m->daddr, daddr) && addr_same(&m->saddr, saddr);
	});
}

// The same test for an IPv4 socket without building its keys: a memo of IPv4 keys holds the
// family and the address word, and addr_same compares no more. One socket's key gives the memo
// both its addresses (tcpm_sock_key), so the two are of one family and one test asks for both.
static __always_inline struct tcp_metrics_block *tcpm_memo_find4(__be32 saddr, __be32 daddr,
								 const struct net *net)
{
	return tcpm_memo_lookup(net, [&](const struct tcpm_memo *m) {
		return m->daddr.family == AF_INET && m->daddr.addr.a4 == daddr &&
		       m->saddr.addr.a4 == saddr;
	});
}

static void tcpm_memo_set(struct tcp_metrics_block *tm, const struct inetpeer_addr *saddr,
			  const struct inetpeer_addr *daddr, const struct net *net, unsigned int gen)
{
	struct tcpm_memo *m;
	unsigned long flags;

	local_irq_save(flags);
	m = this_cpu_ptr(&tcpm_memo);
	m->tm = tm;
	m->net = net;
	m->gen = gen;
	m->saddr = *saddr;
	m->daddr = *daddr;
	local_irq_restore(flags);
}

void tcpm_unlink(struct tcp_metrics_block __rcu **pp, struct tcp_metrics_block *tm)
{
	WRITE_ONCE(tcpm_gen, tcpm_gen + 1);
	smp_wmb();
	rcu_assign_pointer(*pp, tm->tcpm_next);
	kfree_rcu(tm, rcu_head);
}

// Past the memo of IPv4 keys: the socket's keys and the walk. Out of line so that the hit,
// nearly every call, takes no stack guard for the keys whose addresses escape here.
static noinline struct tcp_metrics_block *tcp_get_metrics_walk(struct sock *sk,
							       struct dst_entry *dst,
							       struct net *net, bool create)
{
	struct inetpeer_addr saddr, daddr;
	struct tcp_metrics_block *tm;
	unsigned int bucket, gen;

	if (!tcpm_sock_key(sk, &saddr, &daddr))
		return nullptr;
	if (sk->sk_family != AF_INET) {
		tm = tcpm_memo_find(&saddr, &daddr, net);
		if (tm) {
			tcpm_check_stamp(tm, dst);
			return tm;
		}
	}
	// Read before the walk: a removal that overtakes the walk then voids the memo.
	gen = READ_ONCE(tcpm_gen);
	smp_rmb();
	bucket = tcp_metrics_bucket(addr_hash(&daddr), net);
	tm = tcpm_find(&saddr, &daddr, net, bucket, nullptr);
	if (!tm && create)
		tm = tcpm_new(dst, &saddr, &daddr, bucket);
	else
		tcpm_check_stamp(tm, dst);
	if (tm)
		tcpm_memo_set(tm, &saddr, &daddr, net, gen);
	return tm;
}

// tcp_get_metrics for a route known to be there and its namespace: in line in the start of a
// connection, which has both at hand already, so that the memo's hit makes no call.
static __always_inline struct tcp_metrics_block *__tcp_get_metrics(struct sock *sk,
								   struct dst_entry *dst,
								   struct net *net, bool create)
{
	struct tcp_metrics_block *tm;

	if (!tcp_metrics_hash)
		return nullptr;
	if (sk->sk_family == AF_INET) {
		tm = tcpm_memo_find4(inet_sk(sk)->inet_saddr, sk->sk_daddr, net);
		if (tm) {
			tcpm_check_stamp(tm, dst);
			return tm;
		}
	}
	return tcp_get_metrics_walk(sk, dst, net, create);
}

struct tcp_metrics_block *tcp_get_metrics(struct sock *sk, struct dst_entry *dst, bool create)
{
	if (!dst)
		return nullptr;
	return __tcp_get_metrics(sk, dst, dev_net(dst->dev), create);
}

// ---- connections --------------------------------------------------------------------------

// The entry of the connection's start for its end, as tcp_get_metrics would find it: with the
// generation unchanged since before the start's lookup, that entry is still on its chain for
// the same addresses, and no second entry for them can have been added ahead of it (a new
// entry is made only where a locked lookup finds none). The sock's addresses are fixed while it
// is connected; the namespace is the route's, as the lookup's is.
static __always_inline struct tcp_metrics_block *tcpm_start_entry(const struct tcp_sock *tp,
								  const struct dst_entry *dst)
{
	struct tcp_metrics_block *tm = tp->tcpm_start;

	if (!tm || tp->tcpm_start_gen != READ_ONCE(tcpm_gen) ||
	    !net_eq(tp->tcpm_start_net, dev_net(dst->dev)))
		return nullptr;
	tcpm_check_stamp(tm, dst);
	return tm;
}

void tcp_update_metrics(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct dst_entry *dst = __sk_dst_get(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_metrics_block *tm;
	u32 rtt, val;
	int m;

	if (sysctl_tcp_nometrics_save || !dst)
		return;

	if (dst->flags & TCPM_DST_HOST)
		dst->pending_confirm = 1;

	rcu_read_lock();
	tm = tcpm_start_entry(tp, dst);
	if (icsk->icsk_backoff || !tp->srtt_us) {
		// The connection timed out or never measured a round trip: what it would store
		// says nothing, and the stored RTT may be why it timed out.
		if (!tm)
			tm = tcp_get_metrics(sk, dst, false);
		if (tm && !tcp_metric_locked(tm, TCP_METRIC_RTT))
			tcp_metric_set(tm, TCP_METRIC_RTT, 0);
		goto out_unlock;
	}
	if (!tm)
		tm = tcp_get_metrics(sk, dst, true);
	if (!tm)
		goto out_unlock;

	rtt = tcp_metric_get(tm, TCP_METRIC_RTT);
	m = (int)(rtt - tp->srtt_us);

	// A larger new RTT replaces the stored one at once, a smaller one only decays it:
	// overestimating the RTT costs less than underestimating it.
	if (!tcp_metric_locked(tm, TCP_METRIC_RTT)) {
		if (m <= 0)
			rtt = tp->srtt_us;
		else
			rtt -= (u32)(m >> 3);
		tcp_metric_set(tm, TCP_METRIC_RTT, rtt);
	}

	if (!tcp_metric_locked(tm, TCP_METRIC_RTTVAR)) {
		u32 var, d;

		if (m < 0)
			m = -m;
		d = (u32)m >> 1;
		if (d < tp->mdev_us)
			d = tp->mdev_us;
		var = tcp_metric_get(tm, TCP_METRIC_RTTVAR);
		if (d >= var)
			var = d;
		else
			var -= (var - d) >> 2;
		tcp_metric_set(tm, TCP_METRIC_RTTVAR, var);
	}

	if (tcp_in_initial_slowstart(tp)) {
		// Slow start never ended: the window only says how far it got.
		if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
			val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
			if (val && (tp->snd_cwnd >> 1) > val)
				tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_cwnd >> 1);
		}
		if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
			val = tcp_metric_get(tm, TCP_METRIC_CWND);
			if (tp->snd_cwnd > val)
				tcp_metric_set(tm, TCP_METRIC_CWND, tp->snd_cwnd);
		}
	} else if (tp->snd_cwnd > tp->snd_ssthresh && icsk->icsk_ca_state == TCP_CA_Open) {
		// Congestion avoidance in the open state: the window is a real measurement.
		if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH))
			tcp_metric_set(tm, TCP_METRIC_SSTHRESH, max(tp->snd_cwnd >> 1, tp->snd_ssthresh));
		if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
			val = tcp_metric_get(tm, TCP_METRIC_CWND);
			tcp_metric_set(tm, TCP_METRIC_CWND, (val + tp->snd_cwnd) >> 1);
		}
	} else {
		// In recovery or below the threshold the window means little; the threshold may be
		// off too, so it only grows.
		if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
			val = tcp_metric_get(tm, TCP_METRIC_CWND);
			tcp_metric_set(tm, TCP_METRIC_CWND, (val + tp->snd_ssthresh) >> 1);
		}
		if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
			val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
			if (val && tp->snd_ssthresh > val)
				tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_ssthresh);
		}
		if (!tcp_metric_locked(tm, TCP_METRIC_REORDERING)) {
			val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
			if (val < tp->reordering && tp->reordering != (u32)sysctl_tcp_reordering)
				tcp_metric_set(tm, TCP_METRIC_REORDERING, tp->reordering);
		}
	}
	tm->tcpm_stamp = jiffies;
out_unlock:
	rcu_read_unlock();
}

// The route's RTO floor when it locks one, else the protocol's.
static u32 tcpm_rto_min(const struct dst_entry *dst)
{
	if (dst && dst_metric_locked(dst, RTAX_RTO_MIN))
		return (u32)msecs_to_jiffies(dst_metric(dst, RTAX_RTO_MIN));
	return TCP_RTO_MIN;
}

void tcp_init_metrics(struct sock *sk)
{
	struct dst_entry *dst = __sk_dst_get(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_metrics_block *tm;
	u32 val, crtt = 0; // cached RTT, eighths of a microsecond
	unsigned int gen;
	struct net *net;

	tp->tcpm_start = nullptr;
	if (!dst)
		goto reset;

	dst->pending_confirm = 1;
	net = dev_net(dst->dev);

	rcu_read_lock();
	// Read before the lookup, as the memo's is: a removal that overtakes it voids the entry.
	gen = READ_ONCE(tcpm_gen);
	smp_rmb();
	tm = __tcp_get_metrics(sk, dst, net, true);
	if (!tm) {
		rcu_read_unlock();
		goto reset;
	}
	tp->tcpm_start = tm;
	tp->tcpm_start_net = net;
	tp->tcpm_start_gen = gen;

	if (tcp_metric_locked(tm, TCP_METRIC_CWND))
		tp->snd_cwnd_clamp = tcp_metric_get(tm, TCP_METRIC_CWND);

	val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
	if (val) {
		tp->snd_ssthresh = min(val, tp->snd_cwnd_clamp);
	} else {
		// The handshake may have lowered it for no good reason.
		tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	}
	val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
	if (val && tp->reordering != val) {
		// A path known to reorder: FACK and early retransmit would count reordering as
		// loss.
		tcp_disable_fack(tp);
		tp->do_early_retrans = 0;
		tp->reordering = val;
	}
	crtt = tcp_metric_get(tm, TCP_METRIC_RTT);
	rcu_read_unlock();
reset:
	// The handshake's small segments make a poor RTT sample for data: a larger cached RTT
	// seeds the first RTO only, and the estimator itself is left as the handshake set it.
	// Without any sample, fall back to a conservative 3 s.
	if (crtt > tp->srtt_us) {
		u32 c = crtt / (8 * TCPM_USEC_PER_JIFFY);

		inet_csk(sk)->icsk_rto = c + max(2 * c, tcpm_rto_min(dst));
	} else if (tp->srtt_us == 0) {
		tp->rttvar_us = jiffies_to_usecs(TCP_TIMEOUT_FALLBACK);
		tp->mdev_us = tp->rttvar_us;
		tp->mdev_max_us = tp->rttvar_us;
		inet_csk(sk)->icsk_rto = TCP_TIMEOUT_FALLBACK;
	}
	// More than one lost SYN or SYN-ACK says the path is poor: start with one segment.
	if (tp->total_retrans > 1)
		tp->snd_cwnd = 1;
	else
		tp->snd_cwnd = __tcp_init_cwnd(tp, dst);
	tp->snd_cwnd_stamp = tcp_time_stamp;
}

bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check,
			bool timestamps)
{
	struct inetpeer_addr saddr, daddr;
	struct tcp_metrics_block *tm;
	bool ret;

	if (!dst)
		return false;

	rcu_read_lock();
	tm = nullptr;
	if (tcp_metrics_hash && tcpm_common_key(&req->__req_common, &saddr, &daddr)) {
		struct net *net = dev_net(dst->dev);

		tm = tcpm_find(&saddr, &daddr, net, tcp_metrics_bucket(addr_hash(&daddr), net),
			       nullptr);
		tcpm_check_stamp(tm, dst);
	}
	if (paws_check) {
		// A recent stamp with a newer timestamp than the request's (or a request without
		// timestamps) looks like an old duplicate.
		if (tm && (u32)get_seconds() - tm->tcpm_ts_stamp < TCPM_PAWS_MSL &&
		    ((s32)(tm->tcpm_ts - req->ts_recent) > TCP_PAWS_WINDOW || !timestamps))
			ret = false;
		else
			ret = true;
	} else {
		ret = tm && tcp_metric_get(tm, TCP_METRIC_RTT) && tm->tcpm_ts_stamp;
	}
	rcu_read_unlock();
	return ret;
}

// ---- timestamps for TIME-WAIT recycling ---------------------------------------------------

void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst)
{
	struct tcp_metrics_block *tm;

	rcu_read_lock();
	tm = tcp_get_metrics(sk, dst, true);
	if (tm) {
		struct tcp_sock *tp = tcp_sk(sk);

		if ((u32)get_seconds() - tm->tcpm_ts_stamp <= TCPM_PAWS_MSL) {
			tp->rx_opt.ts_recent_stamp = tm->tcpm_ts_stamp;
			tp->rx_opt.ts_recent = tm->tcpm_ts;
		}
	}
	rcu_read_unlock();
}

// Stores the socket's stamp when it is newer than the entry's, or when the entry's has gone
// stale and is not newer than the socket's.
static void tcpm_store_stamp(struct tcp_metrics_block *tm, u32 ts_recent, long ts_recent_stamp)
{
	if ((s32)(tm->tcpm_ts - ts_recent) <= 0 ||
	    ((u32)get_seconds() - tm->tcpm_ts_stamp > TCPM_PAWS_MSL &&
	     tm->tcpm_ts_stamp <= (u32)ts_recent_stamp)) {
		tm->tcpm_ts_stamp = (u32)ts_recent_stamp;
		tm->tcpm_ts = ts_recent;
	}
}

bool tcp_remember_stamp(struct sock *sk)
{
	struct dst_entry *dst = __sk_dst_get(sk);
	struct tcp_metrics_block *tm;
	bool ret = false;

	if (!dst)
		return false;
	rcu_read_lock();
	tm = tcp_get_metrics(sk, dst, true);
	if (tm) {
		struct tcp_sock *tp = tcp_sk(sk);

		tcpm_store_stamp(tm, tp->rx_opt.ts_recent, tp->rx_opt.ts_recent_stamp);
		ret = true;
	}
	rcu_read_unlock();
	return ret;
}

bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw)
{
	struct inetpeer_addr saddr, daddr;
	struct tcp_metrics_block *tm;
	bool ret = false;

	if (!tcp_metrics_hash || !tcpm_common_key(&tw->__tw_common, &saddr, &daddr))
		return false;
	rcu_read_lock();
	tm = tcpm_find(&saddr, &daddr, tw->tw_net,
		       tcp_metrics_bucket(addr_hash(&daddr), tw->tw_net), nullptr);
	if (tm) {
		const struct tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);

		tcpm_store_stamp(tm, tcptw->tw_ts_recent, tcptw->tw_ts_recent_stamp);
		ret = true;
	}
	rcu_read_unlock();
	return ret;
}

// ---- client Fast Open ---------------------------------------------------------------------

void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie,
			    int *syn_loss, unsigned long *last_syn_loss)
{
	struct tcp_metrics_block *tm;

	rcu_read_lock();
	tm = tcp_get_metrics(sk, __sk_dst_get(sk), false);
	if (tm) {
		struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
		unsigned int seq;

		do {
			seq = read_seqbegin(&fastopen_seqlock);
			if (tfom->mss)
				*mss = tfom->mss;
			*cookie = tfom->cookie;
			if (cookie->len <= 0 && tfom->try_exp == 1)
				cookie->exp = true;
			*syn_loss = tfom->syn_loss;
			*last_syn_loss = *syn_loss ? tfom->last_syn_loss : 0;
		} while (read_seqretry(&fastopen_seqlock, seq));
	}
	rcu_read_unlock();
}

void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie,
			    bool syn_lost, u16 try_exp)
{
	struct dst_entry *dst = __sk_dst_get(sk);
	struct tcp_metrics_block *tm;

	if (!dst)
		return;
	rcu_read_lock();
	tm = tcp_get_metrics(sk, dst, true);
	if (tm) {
		struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;

		write_seqlock_bh(&fastopen_seqlock);
		if (mss)
			tfom->mss = mss;
		// A lost SYN reports no cookie at all.
		if (cookie && cookie->len > 0)
			tfom->cookie = *cookie;
		else if (try_exp > tfom->try_exp && tfom->cookie.len <= 0 && !tfom->cookie.exp)
			tfom->try_exp = try_exp & 3;
		if (syn_lost) {
			++tfom->syn_loss;
			tfom->last_syn_loss = jiffies;
		} else {
			tfom->syn_loss = 0;
		}
		write_sequnlock_bh(&fastopen_seqlock);
	}
	rcu_read_unlock();
}

// ---- flushing -----------------------------------------------------------------------------

void tcp_metrics_flush_all(struct net *net)
{
	unsigned int rows = 1U << tcp_metrics_hash_log;

	if (!tcp_metrics_hash)
		return;
	for (unsigned int row = 0; row < rows; row++) {
		struct tcp_metrics_block __rcu **pp;
		struct tcp_metrics_block *tm;

		spin_lock_bh(&tcp_metrics_lock);
		pp = &tcp_metrics_hash[row].chain;
		while ((tm = rcu_dereference_protected(*pp, 1)) != nullptr) {
			if (net_eq(tm->tcpm_net, net)) {
				tcpm_unlink(pp, tm);
			} else {
				pp = &tm->tcpm_next;
			}
		}
		spin_unlock_bh(&tcp_metrics_lock);
	}
}

// ---- generic netlink ----------------------------------------------------------------------

static const struct nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
	/* UNSPEC */ {},
	/* ADDR_IPV4 */ { NLA_U32, 0 },
	/* ADDR_IPV6 */ { NLA_BINARY, 16 },
};

static const struct genl_ops tcp_metrics_nl_ops[] = {
	{
		.policy = tcp_metrics_nl_policy,
		.doit = tcp_metrics_nl_cmd_get,
		.dumpit = tcp_metrics_nl_dump,
		.cmd = TCP_METRICS_CMD_GET,
	},
	{
		.policy = tcp_metrics_nl_policy,
		.doit = tcp_metrics_nl_cmd_del,
		.cmd = TCP_METRICS_CMD_DEL,
		.flags = GENL_ADMIN_PERM,
	},
};

static struct genl_family tcp_metrics_nl_family = {
	.id = GENL_ID_GENERATE,
	.hdrsize = 0,
	.name = TCP_METRICS_GENL_NAME,
	.version = TCP_METRICS_GENL_VERSION,
	.maxattr = TCP_METRICS_ATTR_MAX,
	.netnsok = true,
	.ops = tcp_metrics_nl_ops,
	.n_ops = ARRAY_SIZE(tcp_metrics_nl_ops),
};

static int nla_put_msecs_since(struct sk_buff *msg, int type, unsigned long since)
{
	return nla_put_u64(msg, type, jiffies_to_msecs(jiffies - since));
}

int tcp_metrics_fill_info(struct sk_buff *msg, struct tcp_metrics_block *tm)
{
	struct tcp_fastopen_metrics tfom;
	struct nlattr *nest;
	unsigned int seq;
	int n = 0;

	switch (tm->tcpm_daddr.family) {
	case AF_INET:
		if (nla_put_u32(msg, TCP_METRICS_ATTR_ADDR_IPV4, tm->tcpm_daddr.addr.a4) < 0 ||
		    nla_put_u32(msg, TCP_METRICS_ATTR_SADDR_IPV4, tm->tcpm_saddr.addr.a4) < 0)
			return -EMSGSIZE;
		break;
	case AF_INET6:
		if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV6, 16, tm->tcpm_daddr.addr.a6) < 0 ||
		    nla_put(msg, TCP_METRICS_ATTR_SADDR_IPV6, 16, tm->tcpm_saddr.addr.a6) < 0)
			return -EMSGSIZE;
		break;
	default:
		return -EAFNOSUPPORT;
	}

	if (nla_put_msecs_since(msg, TCP_METRICS_ATTR_AGE, tm->tcpm_stamp) < 0)
		return -EMSGSIZE;
	if (tm->tcpm_ts_stamp) {
		s32 ago = (s32)((u32)get_seconds() - tm->tcpm_ts_stamp);

		if (nla_put(msg, TCP_METRICS_ATTR_TW_TS_STAMP, sizeof(ago), &ago) < 0 ||
		    nla_put_u32(msg, TCP_METRICS_ATTR_TW_TSVAL, tm->tcpm_ts) < 0)
			return -EMSGSIZE;
	}

	nest = nla_nest_start(msg, TCP_METRICS_ATTR_VALS);
	if (!nest)
		return -EMSGSIZE;
	for (int i = 0; i <= TCP_METRIC_MAX_KERNEL; i++) {
		u32 val = tcp_metric_get(tm, (enum tcp_metric_index)i);

		if (!val)
			continue;
		// The times go out twice: as stored, and in the milliseconds older readers expect
		// (never 0, which would read as "none").
		if (i == TCP_METRIC_RTT) {
			if (nla_put_u32(msg, TCP_METRIC_RTT_US + 1, val) < 0)
				return -EMSGSIZE;
			n++;
			val = max(val / 1000, 1U);
		}
		if (i == TCP_METRIC_RTTVAR) {
			if (nla_put_u32(msg, TCP_METRIC_RTTVAR_US + 1, val) < 0)
				return -EMSGSIZE;
			n++;
			val = max(val / 1000, 1U);
		}
		if (nla_put_u32(msg, i + 1, val) < 0)
			return -EMSGSIZE;
		n++;
	}
	if (n)
		nla_nest_end(msg, nest);
	else
		nla_nest_cancel(msg, nest);

	do {
		seq = read_seqbegin(&fastopen_seqlock);
		tfom = tm->tcpm_fastopen;
	} while (read_seqretry(&fastopen_seqlock, seq));
	if (tfom.mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, tfom.mss) < 0)
		return -EMSGSIZE;
	if (tfom.syn_loss &&
	    (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, tfom.syn_loss) < 0 ||
	     nla_put_msecs_since(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS, tfom.last_syn_loss) < 0))
		return -EMSGSIZE;
	if (tfom.cookie.len > 0 &&
	    nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, tfom.cookie.len, tfom.cookie.val) < 0)
		return -EMSGSIZE;
	return 0;
}

static int tcp_metrics_dump_info(struct sk_buff *skb, struct netlink_callback *cb,
				 struct tcp_metrics_block *tm)
{
	void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
				&tcp_metrics_nl_family, NLM_F_MULTI, TCP_METRICS_CMD_GET);

	if (!hdr)
		return -EMSGSIZE;
	if (tcp_metrics_fill_info(skb, tm) < 0) {
		genlmsg_cancel(skb, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(skb, hdr);
	return 0;
}

// args[0]: the row to resume at; args[1]: the position in that row's chain (entries of every
// namespace count, so that a resumed dump finds its place again).
int tcp_metrics_nl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	unsigned int max_rows = tcp_metrics_hash ? 1U << tcp_metrics_hash_log : 0;
	unsigned int row, s_row = (unsigned int)cb->args[0];
	int s_col = (int)cb->args[1], col = s_col;

	for (row = s_row; row < max_rows; row++, s_col = 0) {
		struct tcp_metrics_block *tm;

		rcu_read_lock();
		for (col = 0, tm = rcu_dereference(tcp_metrics_hash[row].chain); tm;
		     tm = rcu_dereference(tm->tcpm_next), col++) {
			if (!net_eq(tm->tcpm_net, net))
				continue;
			if (col < s_col)
				continue;
			if (tcp_metrics_dump_info(skb, cb, tm) < 0) {
				rcu_read_unlock();
				goto done;
			}
		}
		rcu_read_unlock();
	}
done:
	cb->args[0] = row;
	cb->args[1] = col;
	return (int)skb->len;
}

// Reads an address from the pair of attributes v4/v6. Returns 0 with the address, 1 when
// neither is present, or -EINVAL for an IPv6 address of the wrong size. The IPv4 form is
// checked for its size here too: the local-address attributes have no policy.
static int parse_nl_addr_pair(struct genl_info *info, struct inetpeer_addr *addr,
			      unsigned int *hash, int v4, int v6)
{
	struct nlattr *a = info->attrs[v4];

	if (a) {
		if (nla_len(a) < (int)sizeof(__be32))
			return -EINVAL;
		addr_set4(addr, nla_get_u32(a));
		if (hash)
			*hash = addr_hash(addr);
		return 0;
	}
	a = info->attrs[v6];
	if (a) {
		if (nla_len(a) != 16)
			return -EINVAL;
		addr_set6(addr, (const u32 *)nla_data(a));
		if (hash)
			*hash = addr_hash(addr);
		return 0;
	}
	return 1;
}

static int parse_nl_addr(struct genl_info *info, struct inetpeer_addr *addr, unsigned int *hash)
{
	return parse_nl_addr_pair(info, addr, hash, TCP_METRICS_ATTR_ADDR_IPV4,
				  TCP_METRICS_ATTR_ADDR_IPV6);
}

// A local address that is absent or malformed does not narrow the match.
static bool parse_nl_saddr(struct genl_info *info, struct inetpeer_addr *addr)
{
	return parse_nl_addr_pair(info, addr, nullptr, TCP_METRICS_ATTR_SADDR_IPV4,
				  TCP_METRICS_ATTR_SADDR_IPV6) == 0;
}

static bool tcpm_nl_match(const struct tcp_metrics_block *tm, const struct inetpeer_addr *daddr,
			  const struct inetpeer_addr *saddr, bool src, const struct net *net)
{
	return addr_same(&tm->tcpm_daddr, daddr) && (!src || addr_same(&tm->tcpm_saddr, saddr)) &&
	       net_eq(tm->tcpm_net, net);
}

int tcp_metrics_nl_cmd_get(struct sk_buff *, struct genl_info *info)
{
	struct inetpeer_addr saddr, daddr;
	struct net *net = genl_info_net(info);
	struct tcp_metrics_block *tm;
	unsigned int hash = 0;
	struct sk_buff *msg;
	void *reply;
	bool src;
	int ret;

	ret = parse_nl_addr(info, &daddr, &hash);
	if (ret < 0)
		return ret;
	if (ret > 0)
		return -EAFNOSUPPORT;
	src = parse_nl_saddr(info, &saddr);

	msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	reply = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0,
			    info->genlhdr->cmd);
	if (!reply) {
		ret = -EMSGSIZE;
		goto out_free;
	}

	ret = -ESRCH;
	if (tcp_metrics_hash) {
		rcu_read_lock();
		for (tm = rcu_dereference(tcp_metrics_hash[tcp_metrics_bucket(hash, net)].chain); tm;
		     tm = rcu_dereference(tm->tcpm_next)) {
			if (tcpm_nl_match(tm, &daddr, &saddr, src, net)) {
				ret = tcp_metrics_fill_info(msg, tm);
				break;
			}
		}
		rcu_read_unlock();
	}
	if (ret < 0)
		goto out_free;

	genlmsg_end(msg, reply);
	return genlmsg_reply(msg, info);

out_free:
	nlmsg_free(msg);
	return ret;
}

int tcp_metrics_nl_cmd_del(struct sk_buff *, struct genl_info *info)
{
	struct inetpeer_addr saddr, daddr;
	struct net *net = genl_info_net(info);
	struct tcp_metrics_block __rcu **pp;
	struct tcp_metrics_block *tm;
	unsigned int hash = 0;
	bool src, found = false;
	int ret;

	ret = parse_nl_addr(info, &daddr, &hash);
	if (ret < 0)
		return ret;
	if (ret > 0) {
		tcp_metrics_flush_all(net);
		return 0;
	}
	src = parse_nl_saddr(info, &saddr);
	if (!tcp_metrics_hash)
		return -ESRCH;

	spin_lock_bh(&tcp_metrics_lock);
	pp = &tcp_metrics_hash[tcp_metrics_bucket(hash, net)].chain;
	while ((tm = rcu_dereference_protected(*pp, 1)) != nullptr) {
		if (tcpm_nl_match(tm, &daddr, &saddr, src, net)) {
			tcpm_unlink(pp, tm);
			found = true;
		} else {
			pp = &tm->tcpm_next;
		}
	}
	spin_unlock_bh(&tcp_metrics_lock);
	return found ? 0 : -ESRCH;
}

// ---- start-up and namespaces --------------------------------------------------------------

static unsigned int tcpmhash_entries;

static int __init set_tcpmhash_entries(char *str)
{
	unsigned int entries;

	if (!str)
		return 0;
	if (kstrtouint(str, 0, &entries))
		return 0;
	tcpmhash_entries = entries;
	return 1;
}
__setup("tcpmhash_entries=", set_tcpmhash_entries);

// log2 of the bucket count for a wanted number of entries, rounded up.
static unsigned int tcpm_hash_log_for(unsigned int slots)
{
	unsigned int log = 0;

	while (log < 32 && ((u64)1 << log) < slots)
		log++;
	return log;
}

static int tcp_net_metrics_init(struct net *net)
{
	unsigned int slots = tcpmhash_entries;
	u64 size;

	// One table serves every namespace: only the first one makes it.
	if (!net_eq(net, &init_net))
		return 0;
	if (!slots)
		slots = totalram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
	tcp_metrics_hash_log = tcpm_hash_log_for(slots);
	// A boot parameter asking for more buckets than the address space holds cannot be met.
	size = (u64)sizeof(struct tcpm_hash_bucket) << tcp_metrics_hash_log;
	if (size > (u64)ULONG_MAX / 2)
		return -ENOMEM;
	tcp_metrics_hash = (struct tcpm_hash_bucket *)kzalloc((size_t)size,
							      GFP_KERNEL | __GFP_NOWARN);
	if (!tcp_metrics_hash)
		tcp_metrics_hash = (struct tcpm_hash_bucket *)vzalloc((unsigned long)size);
	if (!tcp_metrics_hash)
		return -ENOMEM;
	return 0;
}

static void tcp_net_metrics_exit(struct net *net)
{
	tcp_metrics_flush_all(net);
}

static struct pernet_operations tcp_net_metrics_ops = {
	.init = tcp_net_metrics_init,
	.exit = tcp_net_metrics_exit,
};

void __init tcp_metrics_init(void)
{
	if (register_pernet_subsys(&tcp_net_metrics_ops) < 0)
		panic("Could not allocate the tcp_metrics hash table\n");
	if (genl_register_family(&tcp_metrics_nl_family) < 0)
		panic("Could not register tcp_metrics generic netlink\n");
}
