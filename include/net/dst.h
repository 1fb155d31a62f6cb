// Destination entries: the protocol-independent head of every routing-cache object (IPv4 and
// IPv6 routes, IPsec bundles embed one first). An entry names the output device, the input and
// output handlers and the metrics, and is counted by every socket and buffer that uses it.
//
// A buffer holds its entry in _skb_refdst: the pointer, with bit 0 set when the buffer only
// borrows it (no reference, valid inside the RCU read section that found it). Anything that
// keeps the buffer past that section must call skb_dst_force first.
//
// Metrics: _metrics points at 16 u32 values; bit 0 set means the array is shared and read-only,
// and the first writer replaces it with a private copy (compare-and-exchange, one winner).
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/bug.h>
#include <norvo/jiffies.h>
#include <norvo/rcupdate.h>
#include <norvo/skbuff.h>
#include <norvo/netdevice.h>
#include <net/dst_ops.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <asm/cmpxchg.h>

struct xfrm_state;

enum {
	DST_NOHASH = 0x0008, // not in a hash table: a child's life follows its parent's
	DST_NOCACHE = 0x0010, // destroyed (after a grace period) when the last reference goes
	DST_NOCOUNT = 0x0020, // not counted in the family's entry counter
};

// Validity states; positive values other than DST_OBSOLETE_DEAD are the family's own.
enum {
	DST_OBSOLETE_NONE = 0,
	DST_OBSOLETE_DEAD = 2,
	DST_OBSOLETE_FORCE_CHK = -1,
	DST_OBSOLETE_KILL = -2,
};

#define DST_METRICS_READ_ONLY 0x1UL
// The next copy-on-write overwrites metrics that a shared per-destination store already holds.
#define DST_METRICS_FORCE_OVERWRITE 0x2UL
#define DST_METRICS_FLAGS 0x3UL

// Metric slots (RTAX_x is stored at index RTAX_x - 1).
enum {
	RTAX_LOCK = 1,
	RTAX_MTU = 2,
	RTAX_WINDOW = 3,
	RTAX_RTT = 4,
	RTAX_RTTVAR = 5,
	RTAX_SSTHRESH = 6,
	RTAX_CWND = 7,
	RTAX_ADVMSS = 8,
	RTAX_REORDERING = 9,
	RTAX_HOPLIMIT = 10,
	RTAX_INITCWND = 11,
	RTAX_FEATURES = 12,
	RTAX_RTO_MIN = 13,
	RTAX_INITRWND = 14,
	RTAX_QUICKACK = 15,
};

struct dst_entry {
	struct callback_head callback_head;
	struct dst_entry *child; // (c) one reference held by this entry
	struct net_device *dev; // one device reference held
	struct dst_ops *ops;
	unsigned long _metrics; // array pointer | DST_METRICS_* flags
	unsigned long expires; // jiffies, 0 = never
	struct dst_entry *path;
	struct dst_entry *from;
	struct xfrm_state *xfrm;
	int (*input)(struct sk_buff *skb);
	int (*output)(struct sock *sk, struct sk_buff *skb);
	unsigned short flags;
	unsigned short pending_confirm;
	short error;
	short obsolete;
	unsigned short header_len;
	unsigned short trailer_len;
	__u32 tclassid;
	atomic_t __refcnt;
	int __use;
	unsigned long lastuse;
	union {
		struct dst_entry *next; // garbage lists (dst_garbage.lock or dst_gc_mutex)
		struct rtable *rt_next;
		struct rt6_info *rt6_next;
		struct dn_route *dn_next;
	};
};

// The collector's state. list: entries newly handed over (lock, bottom halves off). The timer
// fields are written under the lock and read by the collector.
struct dst_garbage_state {
	spinlock_t lock;
	struct dst_entry *list;
	unsigned long timer_inc;
	unsigned long timer_expires;
};

// Collector timing, in jiffies at 250 Hz.
enum : unsigned long {
	DST_GC_MIN = HZ / 10,
	DST_GC_INC = HZ / 2,
	DST_GC_MAX = 120 * HZ,
};

extern "C" {
extern const u32 dst_default_metrics[RTAX_MAX];
extern struct dst_garbage_state dst_garbage;
extern struct delayed_work dst_gc_work;

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref,
		int initial_obsolete, unsigned short flags);
void __dst_free(struct dst_entry *dst);
struct dst_entry *dst_destroy(struct dst_entry *dst);
void dst_release(struct dst_entry *dst);
// What follows the drop of a last reference (or of one too many); nocache as read before it.
void __dst_release_last(struct dst_entry *dst, int newrefcnt, unsigned short nocache);
int dst_discard(struct sk_buff *skb);
int dst_discard_sk(struct sock *sk, struct sk_buff *skb);
u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old);
void dst_init(void);
// The collector's work function; one pass over the busy list and the new entries.
void dst_gc_task(struct work_struct *work);
}

static inline u32 *dst_metrics_ptr(const struct dst_entry *dst)
{
	return (u32 *)(READ_ONCE(dst->_metrics) & ~DST_METRICS_FLAGS);
}

static inline bool dst_metrics_read_only(const struct dst_entry *dst)
{
	return READ_ONCE(dst->_metrics) & DST_METRICS_READ_ONLY;
}

static inline void dst_destroy_metrics_generic(struct dst_entry *dst)
{
	unsigned long val = READ_ONCE(dst->_metrics);

	if (!(val & DST_METRICS_READ_ONLY))
		__dst_destroy_metrics_generic(dst, val);
}

// A writable metrics array, copied from the shared one on first write; NULL when the copy
// could not be made (the entry keeps its shared metrics).
static inline u32 *dst_metrics_write_ptr(struct dst_entry *dst)
{
	unsigned long p = READ_ONCE(dst->_metrics);

	BUG_ON(!p);
	if (p & DST_METRICS_READ_ONLY)
		return dst->ops->cow_metrics(dst, p);
	return (u32 *)(p & ~DST_METRICS_FLAGS);
}

static inline void dst_init_metrics(struct dst_entry *dst, const u32 *src_metrics, bool read_only)
{
	dst->_metrics = (unsigned long)src_metrics | (read_only ? DST_METRICS_READ_ONLY : 0);
}

static inline void dst_metrics_set_force_overwrite(struct dst_entry *dst)
{
	unsigned long val = READ_ONCE(dst->_metrics);

	if (val & DST_METRICS_READ_ONLY)
		cmpxchg(&dst->_metrics, val, val | DST_METRICS_FORCE_OVERWRITE);
}

static inline u32 dst_metric_raw(const struct dst_entry *dst, int metric)
{
	return dst_metrics_ptr(dst)[metric - 1];
}

static inline u32 dst_metric(const struct dst_entry *dst, int metric)
{
	WARN_ON_ONCE(metric == RTAX_HOPLIMIT || metric == RTAX_ADVMSS || metric == RTAX_MTU);
	return dst_metric_raw(dst, metric);
}

static inline u32 dst_metric_advmss(const struct dst_entry *dst)
{
	u32 advmss = dst_metric_raw(dst, RTAX_ADVMSS);

	if (!advmss)
		advmss = dst->ops->default_advmss(dst);
	return advmss;
}

static inline void dst_metric_set(struct dst_entry *dst, int metric, u32 val)
{
	u32 *p = dst_metrics_write_ptr(dst);

	if (p)
		p[metric - 1] = val;
}

static inline bool dst_metric_locked(const struct dst_entry *dst, int metric)
{
	return dst_metric(dst, RTAX_LOCK) & (1 << metric);
}

static inline u32 dst_mtu(const struct dst_entry *dst)
{
	return dst->ops->mtu(dst);
}

// ---- references ----

static inline void dst_hold(struct dst_entry *dst)
{
	atomic_inc(&dst->__refcnt);
}

static inline void dst_use(struct dst_entry *dst, unsigned long time)
{
	dst_hold(dst);
	dst->__use++;
	dst->lastuse = time;
}

static inline void dst_use_noref(struct dst_entry *dst, unsigned long time)
{
	dst->__use++;
	dst->lastuse = time;
}

static inline struct dst_entry *dst_clone(struct dst_entry *dst)
{
	if (dst)
		atomic_inc(&dst->__refcnt);
	return dst;
}

// A counted reference on an entry borrowed inside an RCU read-side section. A cached entry lives
// while its slot holds it, at a count of zero too, and is released only a grace period after it
// leaves the slot: it can always be held. An uncached one goes when its count reaches zero.
// In line: a segment added to an owned socket's backlog counts its route here.
static __always_inline bool dst_hold_safe(struct dst_entry *dst)
{
	if (dst->flags & DST_NOCACHE)
		return atomic_inc_not_zero(&dst->__refcnt);
	atomic_inc(&dst->__refcnt);
	return true;
}

// Drops a family table's reference on an entry leaving it: cached entries go to the collector,
// uncached ones are released.
static inline void dst_free(struct dst_entry *dst)
{
	if (dst->obsolete > 0)
		return;
	if (!atomic_read(&dst->__refcnt)) {
		dst = dst_destroy(dst);
		if (!dst)
			return;
	}
	__dst_free(dst);
}

// ---- the buffer's entry ----

#define SKB_DST_NOREF 1UL
#define SKB_DST_PTRMASK ~(SKB_DST_NOREF)

static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
	return (struct dst_entry *)(skb->_skb_refdst & SKB_DST_PTRMASK);
}

// Sets the buffer's entry; the caller's reference passes to the buffer.
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst)
{
	skb->_skb_refdst = (unsigned long)dst;
}

// Sets a borrowed entry: no reference taken, the caller is inside an RCU read section.
static inline void skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst)
{
	skb->_skb_refdst = (unsigned long)dst | SKB_DST_NOREF;
}

static inline bool skb_dst_is_noref(const struct sk_buff *skb)
{
	return (skb->_skb_refdst & SKB_DST_NOREF) && skb_dst(skb);
}

// dst_release's body. The flags are read before the drop: once the count is down, the entry
// may be another holder's last and go.
static __always_inline void __dst_release(struct dst_entry *dst)
{
	unsigned short nocache = dst->flags & DST_NOCACHE;
	int newrefcnt = atomic_dec_return(&dst->__refcnt);

	if (unlikely(newrefcnt <= 0))
		__dst_release_last(dst, newrefcnt, nocache);
}

// In line for the packet's counted route: every freed packet that carried one drops it here,
// and it is seldom the last.
static inline void refdst_drop(unsigned long refdst)
{
	if (!(refdst & SKB_DST_NOREF)) {
		struct dst_entry *dst = (struct dst_entry *)(refdst & SKB_DST_PTRMASK);

		if (dst)
			__dst_release(dst);
	}
}

static inline void skb_dst_drop(struct sk_buff *skb)
{
	if (skb->_skb_refdst) {
		refdst_drop(skb->_skb_refdst);
		skb->_skb_refdst = 0UL;
	}
}

// skb_spare_keep, or __kfree_skb where it is not kept, for a received packet done with: on
// loopback it holds the sender's route, counted, and nothing else to give up (no owner, security
// path or tracking), which is given up here in line; anything else is skb_spare_keep's. The
// out-of-line keep made a frame and tested the buffer's class, its plainness and the place
// again for the drop of the one reference.
static __always_inline void skb_spare_keep_or_free_routed(struct sk_buff *skb)
{
	unsigned long refdst = skb->_skb_refdst;

	if (likely(refdst && !(refdst & SKB_DST_NOREF) && !skb->destructor &&
		   !((unsigned long)skb->sp | (unsigned long)skb->nfct |
		     (unsigned long)skb->nf_bridge))) {
		if (!skb_spare_class(skb) || !skb_recyclable(skb) || this_cpu_read(skb_spare)) {
			__kfree_skb(skb);
			return;
		}
		// Emptied: the free below, where an interrupt filled the place meanwhile, must not
		// drop it again; a kept spare's take sets the word up afresh.
		skb->_skb_refdst = 0UL;
		__dst_release((struct dst_entry *)(refdst & SKB_DST_PTRMASK));
		if (this_cpu_cmpxchg(skb_spare, (struct sk_buff *)NULL, skb) != NULL)
			__kfree_skb(skb);
		return;
	}
	if (!skb_spare_keep(skb))
		__kfree_skb(skb);
}

static inline void __skb_dst_copy(struct sk_buff *nskb, unsigned long refdst)
{
	nskb->_skb_refdst = refdst;
	if (!(nskb->_skb_refdst & SKB_DST_NOREF))
		dst_clone(skb_dst(nskb));
}

static inline void skb_dst_copy(struct sk_buff *nskb, const struct sk_buff *oskb)
{
	__skb_dst_copy(nskb, oskb->_skb_refdst);
}

// Turns a borrowed entry into a counted one, so the buffer may outlive the RCU section
// (queued, looped back, deferred). An entry already at zero is dropped instead.
static __always_inline void skb_dst_force(struct sk_buff *skb)
{
	if (skb_dst_is_noref(skb)) {
		struct dst_entry *dst = skb_dst(skb);

		skb->_skb_refdst = (unsigned long)dst;
		if (!dst_hold_safe(dst))
			skb->_skb_refdst = 0;
	}
}

static inline int dst_output_sk(struct sock *sk, struct sk_buff *skb)
{
	return skb_dst(skb)->output(sk, skb);
}

static inline int dst_output(struct sk_buff *skb)
{
	return dst_output_sk(skb->sk, skb);
}

static inline int dst_input(struct sk_buff *skb)
{
	return skb_dst(skb)->input(skb);
}

// The entry if it is still usable, else NULL. Any non-zero state asks the family: dead entries
// (positive) and those that must be checked on every use (IPv4's DST_OBSOLETE_FORCE_CHK).
static inline struct dst_entry *dst_check(struct dst_entry *dst, u32 cookie)
{
	if (dst->obsolete)
		dst = dst->ops->check(dst, cookie);
	return dst;
}

// ---- a socket's cached output route ----
// sk_dst_cache holds a reference. Writers that own the socket lock use the __ forms; the others
// swap the pointer atomically so that concurrent users never drop the same reference twice.

static inline struct dst_entry *__sk_dst_get(struct sock *sk)
{
	return READ_ONCE(sk->sk_dst_cache);
}

// The cached route with a reference of the caller's own, or NULL (none, or being freed).
static inline struct dst_entry *sk_dst_get(struct sock *sk)
{
	struct dst_entry *dst;

	rcu_read_lock();
	dst = READ_ONCE(sk->sk_dst_cache);
	if (dst && !atomic_inc_not_zero(&dst->__refcnt))
		dst = NULL;
	rcu_read_unlock();
	return dst;
}

static inline void __sk_dst_set(struct sock *sk, struct dst_entry *dst)
{
	struct dst_entry *old_dst;

	sk_tx_queue_clear(sk);
	old_dst = sk->sk_dst_cache;
	WRITE_ONCE(sk->sk_dst_cache, dst);
	dst_release(old_dst);
}

static inline void sk_dst_set(struct sock *sk, struct dst_entry *dst)
{
	sk_tx_queue_clear(sk);
	dst_release(xchg(&sk->sk_dst_cache, dst));
}

static inline void __sk_dst_reset(struct sock *sk)
{
	__sk_dst_set(sk, NULL);
}

static inline void sk_dst_reset(struct sock *sk)
{
	sk_dst_set(sk, NULL);
}

// sk_dst_check, in line for a sender that checks its cached route on every packet; a route
// that fails the check goes out of line.
static inline struct dst_entry *sk_dst_check_inline(struct sock *sk, u32 cookie)
{
	struct dst_entry *dst = sk_dst_get(sk);

	if (dst && dst->obsolete && unlikely(!dst->ops->check(dst, cookie))) {
		sk_dst_drop_stale(sk, dst);
		return NULL;
	}
	return dst;
}
