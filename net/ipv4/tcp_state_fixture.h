// Test fixture of the state-machine, passive-open and receive-buffer suites (test image only):
// a bare TCP sock with its numbers set by hand, segments built as IPv4 input hands them to TCP
// (data at the TCP header, control block filled), and family operations that record what the
// sock transmits instead of sending it.
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/request_sock.h>
#include <net/net_namespace.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <norvo/ktest.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>
#include "../core/net_testkit.h"

struct stm_fx {
	struct sock *sk;
	int xmits; // segments handed to the family
	u8 last_flags;
	u32 last_seq;
	u32 last_ack;
	u16 last_win; // as on the wire, unscaled
	// The buffer the last segment went in and its data area, for their identity.
	const struct sk_buff *last_skb;
	const unsigned char *last_head;
	int conn_requests;
	int conn_request_ret;
	int state_changes;
	int error_reports;
	bool destroyed; // TCP gave the sock up (an orphan that closed)
};

static struct stm_fx *stm_cur;

static int stm_queue_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
	const struct tcphdr *th = tcp_hdr(skb);

	if (stm_cur) {
		stm_cur->xmits++;
		stm_cur->last_flags = (u8)tcp_flag_byte(th);
		stm_cur->last_seq = ntohl(th->seq);
		stm_cur->last_ack = ntohl(th->ack_seq);
		stm_cur->last_win = ntohs(th->window);
		stm_cur->last_skb = skb;
		stm_cur->last_head = skb->head;
	}
	kfree_skb(skb);
	return 0;
}

static void stm_rx_dst_set(struct sock *, const struct sk_buff *)
{
}

static int stm_conn_request(struct sock *, struct sk_buff *)
{
	if (stm_cur)
		stm_cur->conn_requests++;
	return stm_cur ? stm_cur->conn_request_ret : 0;
}

static const struct inet_connection_sock_af_ops stm_af_ops = {
	.queue_xmit = stm_queue_xmit,
	.send_check = netkit_tcp_send_check,
	.rebuild_header = netkit_tcp_rebuild_header,
	.sk_rx_dst_set = stm_rx_dst_set,
	.conn_request = stm_conn_request,
	.net_header_len = 20,
	.sockaddr_len = 16,
};

// An orphan that closes gives its last reference away; the case still looks at the sock
// afterwards, so the fixture keeps it until stm_down.
static void stm_destroy(struct sock *sk)
{
	if (stm_cur && stm_cur->sk == sk) {
		stm_cur->destroyed = true;
		sock_hold(sk);
	}
}


static void stm_state_change(struct sock *)
{
	if (stm_cur)
		stm_cur->state_changes++;
}

static void stm_error_report(struct sock *)
{
	if (stm_cur)
		stm_cur->error_reports++;
}

static void stm_timer_noop(unsigned long)
{
}

// The local port of the fixture's sock, the segments' destination. A connection that ends in
// TIME-WAIT leaves a mini-socket on its port's bind bucket, so the sock is bound like a real one.
#define STM_PORT 80

static inline struct inet_bind_hashbucket *stm_bhead(void)
{
	return &tcp_hashinfo.bhash[inet_bhashfn(&init_net, STM_PORT, tcp_hashinfo.bhash_size)];
}

static inline struct inet_bind_bucket *stm_bucket(struct inet_bind_hashbucket *head)
{
	struct inet_bind_bucket *tb;

	hlist_for_each_entry(tb, &head->chain, node)
		if (ib_net(tb) == &init_net && tb->port == STM_PORT)
			return tb;
	return nullptr;
}

static inline bool stm_bind(struct sock *sk)
{
	struct inet_bind_hashbucket *head = stm_bhead();
	struct inet_bind_bucket *tb;

	spin_lock_bh(&head->lock);
	tb = stm_bucket(head);
	if (!tb)
		tb = inet_bind_bucket_create(tcp_hashinfo.bind_bucket_cachep, &init_net, head,
					     STM_PORT);
	if (tb)
		inet_bind_hash(sk, tb, STM_PORT);
	spin_unlock_bh(&head->lock);
	inet_sk(sk)->inet_sport = htons(STM_PORT);
	return tb != nullptr;
}

// TIME-WAIT mini-sockets the fixture's socks left behind would hold the port for a minute.
static inline void stm_kill_timewait(void)
{
	struct inet_bind_hashbucket *head = stm_bhead();

	for (;;) {
		struct inet_timewait_sock *found = nullptr;
		struct inet_bind_bucket *tb;

		spin_lock_bh(&head->lock);
		tb = stm_bucket(head);
		if (tb) {
			struct sock_common *skc;

			hlist_for_each_entry(skc, &tb->owners, skc_bind_node)
				if (skc->skc_state == TCP_TIME_WAIT && skc->skc_prot == &netkit_tcp_proto) {
					found = (struct inet_timewait_sock *)skc;
					atomic_inc(&found->tw_refcnt);
					break;
				}
		}
		spin_unlock_bh(&head->lock);
		if (!found)
			return;
		inet_twsk_deschedule(found);
		inet_twsk_put(found);
	}
}

// ISNs of the two ends, far apart so that a mix-up shows.
#define STM_ISS 1000000u
#define STM_IRS 5000000u

// An established connection: our ISN STM_ISS (nothing unacknowledged), the peer's STM_IRS,
// a 64 KB window both ways, MSS 1460, receive buffer 87380.
static inline bool stm_up(struct ktest *t, struct stm_fx *f, int state)
{
	struct sock *sk;
	struct tcp_sock *tp;
	struct inet_connection_sock *icsk;

	memset(f, 0, sizeof(*f));
	sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &netkit_tcp_proto);
	KTEST_EXPECT(t, sk != nullptr);
	if (!sk)
		return false;
	sock_init_data(nullptr, sk);
	// Filled here: the tables are the real TCP ones, known only at run time.
	netkit_tcp_proto.h.hashinfo = &tcp_hashinfo;
	netkit_tcp_proto.twsk_prot = tcp_prot.twsk_prot;
	netkit_tcp_proto.destroy = stm_destroy;
	// TCP's paths take its memory to be accounted, as every TCP protocol's is.
	netkit_tcp_proto.memory_allocated = &tcp_memory_allocated;
	netkit_tcp_proto.sockets_allocated = &tcp_sockets_allocated;
	netkit_tcp_proto.memory_pressure = &tcp_memory_pressure;
	netkit_tcp_proto.sysctl_mem = sysctl_tcp_mem;
	netkit_tcp_proto.sysctl_wmem = sysctl_tcp_wmem;
	netkit_tcp_proto.sysctl_rmem = sysctl_tcp_rmem;
	f->sk = sk;
	stm_cur = f;
	if (!stm_bind(sk)) {
		KTEST_EXPECT(t, false);
		return false;
	}
	sk->sk_state_change = stm_state_change;
	sk->sk_error_report = stm_error_report;
	sk->sk_state = (unsigned char)state;
	sk->sk_rcvbuf = 87380;
	sk->sk_sndbuf = 16384;
	tp = tcp_sk(sk);
	icsk = inet_csk(sk);
	icsk->icsk_af_ops = &stm_af_ops;
	// A created TCP sock always has a congestion control; Reno needs no module reference.
	icsk->icsk_ca_ops = &tcp_reno;
	setup_timer(&icsk->icsk_retransmit_timer, stm_timer_noop, 0);
	setup_timer(&icsk->icsk_delack_timer, stm_timer_noop, 0);
	setup_timer(&sk->sk_timer, stm_timer_noop, 0);
	skb_queue_head_init(&tp->out_of_order_queue);
	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	icsk->icsk_ack.rcv_mss = 536;
	tp->snd_una = tp->snd_nxt = tp->write_seq = STM_ISS + 1;
	tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = STM_IRS + 1;
	tp->rcv_wnd = tp->snd_wnd = 65535;
	tp->window_clamp = 65535;
	tp->rcv_ssthresh = 65535;
	tp->advmss = 1460;
	tp->mss_cache = 1460;
	tp->tcp_header_len = sizeof(struct tcphdr);
	tp->rx_opt.mss_clamp = 1460;
	f->sk = sk;
	stm_cur = f;
	return true;
}

static inline void stm_down(struct stm_fx *f)
{
	struct sock *sk = f->sk;

	stm_cur = nullptr;
	stm_kill_timewait();
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	sk_stop_timer(sk, &inet_csk(sk)->icsk_retransmit_timer);
	sk_stop_timer(sk, &inet_csk(sk)->icsk_delack_timer);
	sk_stop_timer(sk, &sk->sk_timer);
	__skb_queue_purge(&tcp_sk(sk)->out_of_order_queue);
	__skb_queue_purge(&sk->sk_receive_queue);
	__skb_queue_purge(&sk->sk_write_queue);
	sk->sk_send_head = nullptr;
	sk->sk_state = TCP_CLOSE;
	sock_put(sk);
}

// A segment as TCP input sees it: data at the TCP header, the control block filled.
static inline struct sk_buff *stm_seg(u8 flags, u32 seq, u32 ack, unsigned int payload,
				u16 window = 65535, const u8 *opts = nullptr, unsigned int optlen = 0)
{
	struct sk_buff *skb = alloc_skb(128 + sizeof(struct tcphdr) + 40 + payload + 64, GFP_KERNEL);
	struct tcphdr *th;

	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	th = (struct tcphdr *)skb_put(skb, sizeof(*th));
	memset(th, 0, sizeof(*th));
	skb_reset_transport_header(skb);
	th->source = htons(40000);
	th->dest = htons(80);
	th->seq = htonl(seq);
	th->ack_seq = htonl(ack);
	th->doff = (sizeof(*th) + optlen) / 4;
	((u8 *)th)[13] = flags;
	th->window = htons(window);
	if (optlen)
		memcpy(skb_put(skb, optlen), opts, optlen);
	memset(skb_put(skb, payload), 'x', payload);
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + payload + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
	TCP_SKB_CB(skb)->ack_seq = ack;
	TCP_SKB_CB(skb)->tcp_flags = flags;
	TCP_SKB_CB(skb)->tcp_tw_isn = 0;
	TCP_SKB_CB(skb)->ip_dsfield = 0;
	return skb;
}
