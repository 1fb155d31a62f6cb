// Connection-oriented socks of the IP families.
#pragma once
#include <net/inet_sock.h>
#include <net/request_sock.h>

struct tcp_congestion_ops;

// Bits of icsk_ack.pending.
enum inet_csk_ack_state_t {
	ICSK_ACK_SCHED = 1,
	ICSK_ACK_TIMER = 2,
	ICSK_ACK_PUSHED = 4,
	ICSK_ACK_PUSHED2 = 8,
};

struct flowi;

// The per-family hooks of a connection sock (IPv4's table is ipv4_specific).
struct inet_connection_sock_af_ops {
	int (*queue_xmit)(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
	void (*send_check)(struct sock *sk, struct sk_buff *skb);
	int (*rebuild_header)(struct sock *sk);
	void (*sk_rx_dst_set)(struct sock *sk, const struct sk_buff *skb);
	int (*conn_request)(struct sock *sk, struct sk_buff *skb);
	struct sock *(*syn_recv_sock)(struct sock *sk, struct sk_buff *skb,
				      struct request_sock *req, struct dst_entry *dst);
	u16 net_header_len;
	u16 net_frag_header_len;
	u16 sockaddr_len;
	int (*setsockopt)(struct sock *sk, int level, int optname, char __user *optval,
			  unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval,
			  int __user *optlen);
	void (*addr2sockaddr)(struct sock *sk, struct sockaddr *);
	int (*bind_conflict)(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
	void (*mtu_reduced)(struct sock *sk);
};

#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/timer_setup.h>

#include <norvo/timer.h>
#define ICSK_CA_PRIV_SIZE (8 * sizeof(u64))
enum {
	ICSK_TIME_RETRANS = 1,
	ICSK_TIME_DACK = 2,
	ICSK_TIME_PROBE0 = 3,
	ICSK_TIME_EARLY_RETRANS = 4,
	ICSK_TIME_LOSS_PROBE = 5,
};

struct sockaddr;

struct flowi4;
struct dst_entry;

extern "C" {
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long),
			       void (*keepalive_handler)(unsigned long));
void __inet_csk_stop_xmit_timers(struct sock *sk);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);
void inet_csk_delete_keepalive_timer(struct sock *sk);

int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
int inet_csk_get_port(struct sock *sk, unsigned short snum);
void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);

int inet_csk_listen_start(struct sock *sk, const int nr_table_entries);
void inet_csk_listen_stop(struct sock *sk);
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err);

void reqsk_queue_hash_req(struct request_sock_queue *queue, u32 hash, struct request_sock *req,
			  unsigned long timeout);
void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req,
				   unsigned long timeout);
struct request_sock *inet_csk_search_req(struct sock *sk, const __be16 rport,
					 const __be32 raddr, const __be32 laddr);
// inet_csk_search_req where the caller found the listener's table missing or its count of
// requests not zero.
struct request_sock *inet_csk_search_req_pending(struct sock *sk, const __be16 rport,
						 const __be32 raddr, const __be32 laddr);
void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req);
int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req);

struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4,
				     const struct request_sock *req);
// inet_csk_route_req for the SYN-ACK of a passive open, the listener's lock held: the last such
// route found is reused for the next request while it stays valid and the flow differs from
// its own in the ports only.
struct dst_entry *inet_csk_route_synack(struct sock *sk, struct flowi4 *fl4,
					const struct request_sock *req);
void inet_csk_keep_synack_route(struct sock *sk, struct request_sock *req, struct dst_entry *dst,
				const struct flowi4 *fl4);
struct dst_entry *inet_csk_route_child_sock(struct sock *sk, struct sock *newsk,
					    const struct request_sock *req);
struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req,
				 const gfp_t priority);
// inet_csk_clone_lock leaving the protocol's own run [own, own + own_len) of the child, past the
// connection sock, as the allocator gave it: for a protocol whose child set-up writes all of it.
struct sock *inet_csk_clone_lock_own(const struct sock *sk, const struct request_sock *req,
				     const gfp_t priority, size_t own, size_t own_len);
// A protocol's clear_sk for a sock that begins with an inet_connection_sock: every field but
// the forward link of the chain node, which lock-free lookups may still follow.
void inet_csk_clear_sk(struct sock *sk, int size);
// inet_csk_clear_sk leaving the inet part's cork as the allocator gave it: for an IPv4
// protocol whose connect writes the flow key (cork.fl.u.ip4) whole before anything reads it, and
// that builds no datagrams in the cork and reads no other form of the flow. A sock of TCP's
// IPv4 size is TCP's, set up by sock_init_data and tcp_v4_init_sock: the runs of it those
// write whole, and the SACK blocks and MTU probe range read only once written, are left too.
void inet_csk_clear_sk4(struct sock *sk, int size);

void inet_csk_prepare_forced_close(struct sock *sk);
void inet_csk_destroy_sock(struct sock *sk);
}

struct sk_buff;
struct request_sock;

struct inet_connection_sock {
	struct inet_sock icsk_inet; // must stay first
	struct request_sock_queue icsk_accept_queue;
	struct inet_bind_bucket *icsk_bind_hash;
	struct timer_list icsk_retransmit_timer;
	struct timer_list icsk_delack_timer;
	u32 icsk_rto;
	const struct tcp_congestion_ops *icsk_ca_ops;
	unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
	u8 icsk_ca_state : 6, icsk_ca_setsockopt : 1, icsk_ca_dst_locked : 1;
	u8 icsk_pending;
	u8 icsk_backoff;
	u8 icsk_probes_out;
	struct {
		u8 pending; // ICSK_ACK_* bits
		u8 quick;
		u8 pingpong; // interactive mode
		u8 blocked; // the delayed ACK found the socket locked
		u32 ato;
		unsigned long timeout;
		u32 lrcvtime;
		u16 last_seg_size;
		u16 rcv_mss;
	} icsk_ack;

	const struct inet_connection_sock_af_ops *icsk_af_ops;
	unsigned long icsk_timeout;
	u32 icsk_pmtu_cookie;
	u16 icsk_ext_hdr_len;
	struct {
		int enabled;
		int search_high;
		int search_low;
		int probe_size;
		u32 probe_timestamp;
	} icsk_mtup;

	u8 icsk_retransmits;
	u8 icsk_syn_retries;
	u32 icsk_user_timeout;
	// When the current run of unanswered zero-window probes began (jiffies): every probe
	// re-stamps the send head, so the user time-out is measured from here.
	u32 icsk_probes_tstamp;

	u64 icsk_ca_priv[8];





};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return (struct inet_connection_sock *)sk;
}

// In line: a connection's end asks twice (when it closes and when it is destroyed), and by the
// second time the three timers are idle.
static inline void inet_csk_clear_xmit_timers(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_pending = icsk->icsk_ack.pending = icsk->icsk_ack.blocked = 0;
	if (timer_pending(&icsk->icsk_retransmit_timer) || timer_pending(&icsk->icsk_delack_timer) ||
	    timer_pending(&sk->sk_timer))
		__inet_csk_stop_xmit_timers(sk);
}

// Moves one of the sock's deadline timers to `expires` unless it is pending to fire no later
// (its handler then re-arms for the deadline kept in the sock), with sk_reset_timer's steps in
// line: every connection arms its transmit and delayed-ACK timers through here, and the call
// would add a frame to each arming.
static __always_inline void inet_csk_reset_deadline_timer(struct sock *sk,
							  struct timer_list *timer,
							  unsigned long expires)
{
	if (timer_pending(timer) && !time_after(timer->expires, expires))
		return;
	if (!__mod_timer_slack(timer, expires))
		sock_hold(sk);
}

// inet_csk_init_xmit_timers' body, in line for the protocol's two set-ups that every connection
// makes (a new socket's and a passive open's child), where the set-up's call and its forwarder's
// cost as much as their stores.
static __always_inline void __inet_csk_init_xmit_timers(struct sock *sk,
							void (*retransmit_handler)(unsigned long),
							void (*delack_handler)(unsigned long),
							void (*keepalive_handler)(unsigned long))
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tvec_base *base = raw_cpu_read(tvec_bases);

	setup_timer_on_base(&icsk->icsk_retransmit_timer, base, retransmit_handler,
			    (unsigned long)sk);
	setup_timer_on_base(&icsk->icsk_delack_timer, base, delack_handler, (unsigned long)sk);
	setup_timer_on_base(&sk->sk_timer, base, keepalive_handler, (unsigned long)sk);
	icsk->icsk_pending = icsk->icsk_ack.pending = 0;
}

// sk_stop_timer for a timer of a connection that ends. Most of the three are idle by then, and
// del_timer would only find that out itself, one call deeper; for a pending one the call to
// sk_stop_timer around del_timer costs as much as the reference it drops.
static __always_inline void inet_csk_stop_timer(struct sock *sk, struct timer_list *timer)
{
	if (timer_pending(timer) && del_timer(timer))
		__sock_put(sk);
}

// __inet_csk_stop_xmit_timers' body, in line where every connection ends (tcp_done), which
// finds a timer pending at nearly every end.
static __always_inline void __inet_csk_stop_xmit_timers_inline(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct timer_list *rtx = &icsk->icsk_retransmit_timer, *dack = &icsk->icsk_delack_timer;

	// A connection that received data last has both pending at its end (the delayed ACK's
	// stays pending after the ACK went out with data): one lock of the wheel takes both.
	if (timer_pending(rtx) && timer_pending(dack)) {
		int stopped = del_timer_pair(rtx, dack);

		if (stopped & 1)
			__sock_put(sk);
		if (stopped & 2)
			__sock_put(sk);
	} else {
		inet_csk_stop_timer(sk, rtx);
		inet_csk_stop_timer(sk, dack);
	}
	inet_csk_stop_timer(sk, &sk->sk_timer);
}
