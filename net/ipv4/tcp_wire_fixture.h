// Test fixture of the TCP output suites (test image only): a bare connection sock of a test
// protocol whose address family "transmits" by keeping every segment in a capture queue, so
// the cases read the wire bytes; write-queue buffers built as the send path builds them; and
// MIB counters read as sums over the CPUs.
//
// The sock is made directly (no socket, no tables, no route): it is in ESTABLISHED state with
// a 1000-byte MSS, a window of 10 segments and a 64 KB peer window unless a case changes them.
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <norvo/skbuff.h>
#include <norvo/netdevice.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include <norvo/timer.h>
#include <norvo/slab.h>
#include <norvo/rcupdate.h>
#include <norvo/bottom_half.h>
#include "../core/net_testkit.h"

#define TWIRE_ISN 1000000u
#define TWIRE_RCV_ISN 5000000u
#define TWIRE_MSS 1000u
#define TWIRE_SPORT 40000
#define TWIRE_DPORT 80

struct twire_sock {
	struct sock *sk;
	struct sk_buff_head sent; // clones handed to queue_xmit, in order
	int xmit_result; // what queue_xmit answers
	int rebuild_result; // what rebuild_header answers
	int md5_calls;
};

// One fixture at a time: the operation tables find it here.
static struct twire_sock *twire_cur;

static int twire_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	(void)sk;
	(void)fl;
	skb_queue_tail(&twire_cur->sent, skb);
	return twire_cur->xmit_result;
}

static int twire_rebuild_header(struct sock *sk)
{
	(void)sk;
	return twire_cur->rebuild_result;
}

// A key object the MD5 operations below recognise; the "digest" is a fixed pattern.
static u8 twire_md5_key_storage;

static struct tcp_md5sig_key *twire_md5_lookup(struct sock *sk, const struct sock *addr_sk)
{
	(void)sk;
	(void)addr_sk;
	return (struct tcp_md5sig_key *)&twire_md5_key_storage;
}

static int twire_md5_hash(char *location, const struct tcp_md5sig_key *md5, const struct sock *sk,
			const struct sk_buff *skb)
{
	(void)md5;
	(void)sk;
	(void)skb;
	memset(location, 0xAB, 16);
	twire_cur->md5_calls++;
	return 0;
}

static const struct tcp_sock_af_ops twire_md5_ops = {
	.md5_lookup = twire_md5_lookup,
	.calc_md5_hash = twire_md5_hash,
	.md5_parse = nullptr,
};

// A transmit timer that only forgets: the cases drive the handlers themselves.
static void twire_timer_noop(unsigned long data)
{
	(void)data;
}

static void twire_write_space(struct sock *sk)
{
	(void)sk;
}

static inline bool twire_open(struct ktest *t, struct twire_sock *f)
{
	struct inet_connection_sock *icsk;
	struct tcp_sock *tp;
	struct sock *sk;

	memset(f, 0, sizeof(*f));
	skb_queue_head_init(&f->sent);
	twire_cur = f;
	tcp_tasklet_init();

	// The kit's TCP test protocol, releasing as TCP does and with room for TCP's headers.
	netkit_tcp_proto.release_cb = tcp_release_cb;
	netkit_tcp_proto.release_flags_offset = offsetof(struct tcp_sock, tsq_flags);
	netkit_tcp_proto.release_flags_mask = TCP_DEFERRED_ALL;
	netkit_tcp_proto.max_header = MAX_TCP_HEADER;
	sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &netkit_tcp_proto);
	KTEST_EXPECT(t, sk != nullptr);
	if (!sk)
		return false;
	f->sk = sk;
	tp = tcp_sk(sk);
	icsk = inet_csk(sk);

	atomic_set(&sk->sk_refcnt, 1);
	skb_queue_head_init(&sk->sk_write_queue);
	skb_queue_head_init(&sk->sk_receive_queue);
	setup_timer(&inet_csk(sk)->icsk_retransmit_timer, twire_timer_noop, 0);
	sk->sk_state = TCP_ESTABLISHED;
	sk->sk_write_space = twire_write_space;
	sk->sk_allocation = GFP_ATOMIC;
	sk->sk_sndbuf = 1 << 20;
	sk->sk_rcvbuf = 1 << 20;
	sk->sk_type = SOCK_STREAM;
	sk->sk_protocol = IPPROTO_TCP;
	// The fake device keeps every segment: pace fast enough that the small-queue limit is
	// its 128 KB ceiling, not two buffers.
	sk->sk_pacing_rate = ~0u;
	inet_sk(sk)->inet_sport = htons(TWIRE_SPORT);
	inet_sk(sk)->inet_dport = htons(TWIRE_DPORT);
	inet_sk(sk)->is_icsk = 1;

	icsk->icsk_af_ops = &netkit_tcp_af_ops<twire_queue_xmit, twire_rebuild_header>;
	icsk->icsk_sync_mss = tcp_sync_mss;
	icsk->icsk_rto = HZ;
	icsk->icsk_ack.rcv_mss = TWIRE_MSS;
	icsk->icsk_ack.ato = TCP_ATO_MIN;
	icsk->icsk_ca_state = TCP_CA_Open;
	// A socket made by the protocol always has a congestion control: loss and CWR ask it
	// for the new threshold.
	icsk->icsk_ca_ops = &tcp_reno;

	INIT_LIST_HEAD(&tp->tsq_node);
	tp->tcp_header_len = sizeof(struct tcphdr);
	tp->mss_cache = TWIRE_MSS;
	tp->advmss = 1460;
	tp->rx_opt.mss_clamp = 1460;
	tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_sml = tp->snd_up = TWIRE_ISN;
	tp->rcv_nxt = tp->rcv_wup = TWIRE_RCV_ISN;
	tp->snd_wnd = 65535;
	tp->max_window = 65535;
	tp->snd_cwnd = 10;
	tp->snd_cwnd_clamp = ~0u;
	tp->snd_ssthresh = 0x7fffffff;
	tp->rcv_wnd = 65535;
	tp->window_clamp = 65535;
	tp->rcv_ssthresh = 65535;
	tp->reordering = 3;
	tp->nonagle = NAGLEF_OFF;
	tp->lsndtime = tcp_time_stamp;
	tp->snd_cwnd_stamp = tcp_time_stamp;
	return true;
}

// Payload buffer of len bytes (byte i of the stream is (seq + i) & 0xff) queued unsent at the
// tail; flags beyond ACK as given; room: linear bytes the buffer could hold (as the send path
// sizes buffers for a whole segment), at least len.
static inline struct sk_buff *twire_queue(struct twire_sock *f, unsigned int len, u8 flags = 0,
					unsigned int room = 0)
{
	struct sock *sk = f->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = sk_stream_alloc_skb(sk, (int)max(len, room), GFP_KERNEL);
	u8 *p;

	if (!skb)
		return nullptr;
	p = skb_put(skb, len);
	for (unsigned int i = 0; i < len; i++)
		p[i] = (u8)(tp->write_seq + i);
	skb->ip_summed = CHECKSUM_PARTIAL;
	TCP_SKB_CB(skb)->seq = tp->write_seq;
	TCP_SKB_CB(skb)->end_seq = tp->write_seq + len + ((flags & (TCPHDR_FIN | TCPHDR_SYN)) ? 1 : 0);
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK | flags;
	TCP_SKB_CB(skb)->sacked = 0;
	tcp_skb_pcount_set(skb, 0);
	sk->sk_wmem_queued += (int)skb->truesize;
	__skb_queue_tail(&sk->sk_write_queue, skb);
	if (!sk->sk_send_head)
		sk->sk_send_head = skb;
	tp->write_seq = TCP_SKB_CB(skb)->end_seq;
	return skb;
}

// Marks everything queued so far as sent, as if by tcp_write_xmit.
static inline int twire_send_all(struct twire_sock *f)
{
	return tcp_write_xmit(f->sk, TWIRE_MSS, NAGLEF_PUSH, 0, GFP_ATOMIC) ? -1 : 0;
}

static inline unsigned int twire_nsent(struct twire_sock *f)
{
	return skb_queue_len(&f->sent);
}

static inline struct sk_buff *twire_sent(struct twire_sock *f, unsigned int i)
{
	struct sk_buff *skb;

	skb_queue_walk(&f->sent, skb)
		if (i-- == 0)
			return skb;
	return nullptr;
}

static inline const struct tcphdr *twire_th(const struct sk_buff *skb)
{
	return (const struct tcphdr *)skb->data;
}

// Payload bytes of a captured segment (after the TCP header).
static inline unsigned int twire_payload(const struct sk_buff *skb)
{
	return skb->len - twire_th(skb)->doff * 4;
}

// Releases the segments captured so far: their completions run tcp_wfree now. A completion
// may bring the small-queue tasklet, whose segment lands in the capture queue at once (any
// interrupt runs it); take the queue whole first so that segment stays for the case to see.
static inline void twire_drop_sent(struct twire_sock *f)
{
	struct sk_buff_head done;
	struct sk_buff *skb;
	unsigned long flags;

	__skb_queue_head_init(&done);
	spin_lock_irqsave(&f->sent.lock, flags);
	skb_queue_splice_tail_init(&f->sent, &done);
	spin_unlock_irqrestore(&f->sent.lock, flags);
	while ((skb = __skb_dequeue(&done)) != NULL)
		kfree_skb(skb);
}

static inline void twire_close(struct twire_sock *f)
{
	struct sock *sk = f->sk;
	struct tcp_sock *tp;
	int i;

	if (!sk)
		return;
	tp = tcp_sk(sk);
	// No completion may hand the sock to the small-queue tasklet once it is going away;
	// one already listed is waited for, since the tasklet still touches it, and it may send
	// (and throttle) once more: repeat until neither it nor a captured segment is left.
	for (i = 0; i < 1000; i++) {
		clear_bit(TSQ_THROTTLED, &tp->tsq_flags);
		twire_drop_sent(f);
		if (!test_bit(TSQ_QUEUED, &tp->tsq_flags) && skb_queue_empty(&f->sent))
			break;
		msleep(1);
	}
	WARN_ON(test_bit(TSQ_QUEUED, &tp->tsq_flags) || !skb_queue_empty(&f->sent));
	sk_stop_timer(sk, &inet_csk(sk)->icsk_retransmit_timer);
	skb_queue_purge(&sk->sk_write_queue);
	sk->sk_send_head = nullptr;
	kfree(rcu_dereference_protected(inet_sk(sk)->inet_opt, 1));
	sk_free(sk);
	f->sk = nullptr;
	twire_cur = nullptr;
}

static inline unsigned long twire_net_mib(int field)
{
	return snmp_fold_field(init_net.mib.net_statistics, field);
}

static inline unsigned long twire_tcp_mib(int field)
{
	return snmp_fold_field(init_net.mib.tcp_statistics, field);
}
