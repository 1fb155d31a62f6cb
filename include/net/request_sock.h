// Request socks: the half-open connections of a listener, kept in a hash table (the listen_sock)
// until the handshake completes, then on the accept queue with their child sock; and the Fast
// Open bookkeeping of requests whose child exists before the handshake is done.
//
// Locks: syn_wait_lock (bottom halves off) guards listen_opt and the table's chains; the
// listener's socket lock guards the accept queue and the *_inc counters; the *_dec counters are
// atomic because request timers drop requests too. fastopen_queue.lock guards its list and qlen.
#pragma once
#include <norvo/types.h>
#include <norvo/spinlock.h>
#include <norvo/timer.h>
#include <norvo/slab.h>
#include <norvo/bug.h>
#include <asm/atomic.h>
#include <asm/cache.h>
#include <net/sock.h>
#include <net/flow.h>

struct request_sock {
	struct sock_common __req_common;
#define rsk_refcnt __req_common.skc_refcnt
#define rsk_hash __req_common.skc_hash
	struct request_sock *dl_next; // table chain, accept queue or Fast Open reset list
	struct sock *rsk_listener;    // counted reference
	u16 mss;
	u8 num_retrans;
	u8 cookie_ts : 1;
	u8 num_timeout : 7;
	u32 window_clamp;
	u32 rcv_wnd;
	u32 ts_recent;
	struct timer_list rsk_timer; // holds a reference of its own while pending
	const struct request_sock_ops *rsk_ops;
	struct sock *sk; // the child once created
	u32 secid;
	u32 peer_secid;
};

// A request begins with the common part of a sock: lookups keyed by addresses take either.
static inline struct sock *req_to_sk(struct request_sock *req)
{
	return (struct sock *)req;
}

struct listen_sock {
	int qlen_inc; // listener lock
	int young_inc; // listener lock
	atomic_t qlen_dec; // request timers change these too
	atomic_t young_dec;
	u8 max_qlen_log ____cacheline_aligned;
	u8 synflood_warned;
	u32 hash_rnd;
	u32 nr_table_entries; // a power of two
	// The last SYN-ACK's route (counted), the flow that found it and the flow as the lookup
	// left it (inet_csk_route_synack; listener lock).
	struct dst_entry *synack_dst;
	struct flowi4 synack_key;
	struct flowi4 synack_fl4;
	// The request added last, while it is in the table (the table lock): a handshake's ACK
	// mostly follows its own SYN.
	struct request_sock *syn_last;
	struct request_sock *syn_table[];
};

struct fastopen_queue {
	struct request_sock *rskq_rst_head; // requests reset by the peer, kept to count against
	struct request_sock *rskq_rst_tail; // max_qlen for a while
	spinlock_t lock;
	int qlen;
	int max_qlen;
};

struct request_sock_queue {
	struct request_sock *rskq_accept_head;
	struct request_sock *rskq_accept_tail;
	u8 rskq_defer_accept;
	struct listen_sock *listen_opt;
	struct fastopen_queue *fastopenq;
	spinlock_t syn_wait_lock ____cacheline_aligned;
};

extern "C" {
// Upper bound of the table size; TCP's "tcp_max_syn_backlog" sysctl sets it.
extern int sysctl_max_syn_backlog;

int reqsk_queue_alloc(struct request_sock_queue *queue, unsigned int nr_table_entries);
void __reqsk_queue_destroy(struct request_sock_queue *queue);
void reqsk_queue_destroy(struct request_sock_queue *queue);
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset);
}

// A new request holds a reference on its listener; its own count starts at 0 and is set by
// whoever publishes it (the table's and the timer's references).
static inline struct request_sock *reqsk_alloc(const struct request_sock_ops *ops,
					       struct sock *sk_listener)
{
	struct request_sock *req = (struct request_sock *)kmem_cache_alloc(ops->slab, GFP_ATOMIC);

	if (req) {
		req->rsk_ops = ops;
		sock_hold(sk_listener);
		req->rsk_listener = sk_listener;
		atomic_set(&req->rsk_refcnt, 0);
	}
	return req;
}

static inline void reqsk_free(struct request_sock *req)
{
	WARN_ON_ONCE(atomic_read(&req->rsk_refcnt) != 0);
	if (req->rsk_ops->destructor)
		req->rsk_ops->destructor(req);
	if (req->rsk_listener)
		sock_put(req->rsk_listener);
	kmem_cache_free(req->rsk_ops->slab, req);
}

static inline void reqsk_put(struct request_sock *req)
{
	if (atomic_dec_and_test(&req->rsk_refcnt))
		reqsk_free(req);
}

static inline int listen_sock_qlen(const struct listen_sock *lopt)
{
	return lopt->qlen_inc - atomic_read(&lopt->qlen_dec);
}

static inline int listen_sock_young(const struct listen_sock *lopt)
{
	return lopt->young_inc - atomic_read(&lopt->young_dec);
}

static inline int reqsk_queue_len(const struct request_sock_queue *queue)
{
	const struct listen_sock *lopt = queue->listen_opt;

	return lopt ? listen_sock_qlen(lopt) : 0;
}

static inline int reqsk_queue_len_young(const struct request_sock_queue *queue)
{
	return listen_sock_young(queue->listen_opt);
}

// Full once the pending requests reach the table size.
static inline int reqsk_queue_is_full(const struct request_sock_queue *queue)
{
	return reqsk_queue_len(queue) >> queue->listen_opt->max_qlen_log;
}

// A request entered the table: it is young until its first retransmission time-out.
static inline void reqsk_queue_added(struct request_sock_queue *queue)
{
	struct listen_sock *lopt = queue->listen_opt;

	lopt->young_inc++;
	lopt->qlen_inc++;
}

static inline void reqsk_queue_removed(struct request_sock_queue *queue,
				       const struct request_sock *req)
{
	struct listen_sock *lopt = queue->listen_opt;

	if (req->num_timeout == 0)
		atomic_inc(&lopt->young_dec);
	atomic_inc(&lopt->qlen_dec);
}

static inline bool reqsk_queue_empty(const struct request_sock_queue *queue)
{
	return queue->rskq_accept_head == nullptr;
}

// Appends an established request with its child to the accept queue (listener lock held).
static inline void reqsk_queue_add(struct request_sock_queue *queue, struct request_sock *req,
				   struct sock *parent, struct sock *child)
{
	req->sk = child;
	sk_acceptq_added(parent);
	if (!queue->rskq_accept_head)
		queue->rskq_accept_head = req;
	else
		queue->rskq_accept_tail->dl_next = req;
	queue->rskq_accept_tail = req;
	req->dl_next = nullptr;
}

// Takes the oldest request off the accept queue; the caller checked that there is one.
static inline struct request_sock *reqsk_queue_remove(struct request_sock_queue *queue)
{
	struct request_sock *req = queue->rskq_accept_head;

	WARN_ON(req == nullptr);
	queue->rskq_accept_head = req->dl_next;
	if (!queue->rskq_accept_head)
		queue->rskq_accept_tail = nullptr;
	return req;
}
