// Test fixture for the congestion and scoreboard suites: a bare TCP sock in the initial
// namespace, not hashed and never sent from, whose write queue the cases fill with segments
// of chosen sequence ranges and segment counts, and ACK buffers carrying SACK blocks.
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/byteorder.h>
#include <norvo/netdevice.h>
#include <norvo/timer.h>
#include "../core/net_testkit.h"

#define TSB_MSS 1000
#define TSB_ISS 1000000u // first sequence number of the queue: far from 0 on purpose

// The transmit timer of a fixture sock is armed only to be looked at, never to run anything.
static inline void tsb_timer_noop(unsigned long data)
{
	(void)data;
}


struct tsb {
	struct sock *sk;
	struct tcp_sock *tp;
};

// Segments the state machine retransmits on its own reach no network: counted, then dropped.
static int tsb_sent;

static int tsb_queue_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
	tsb_sent++;
	kfree_skb(skb);
	return 0;
}


static inline struct inet_connection_sock *tsb_icsk(struct tsb *f)
{
	return inet_csk(f->sk);
}

static inline bool tsb_open(struct ktest *t, struct tsb *f)
{
	struct tcp_sock *tp = (struct tcp_sock *)kzalloc(sizeof(*tp), GFP_KERNEL);

	f->tp = tp;
	f->sk = (struct sock *)tp;
	if (!tp) {
		KTEST_EXPECT(t, tp);
		return false;
	}
	f->sk = (struct sock *)tp;
	skb_queue_head_init(&f->sk->sk_write_queue);
	sock_net_set(f->sk, &init_net);
	// The kit's TCP test protocol has no memory accounting: the fixture's buffers are never
	// charged to the sock.
	f->sk->sk_prot = &netkit_tcp_proto;
	f->sk->sk_state = TCP_ESTABLISHED;
	// Segmentation offload lets SACKed data merge into its neighbour.
	f->sk->sk_route_caps = NETIF_F_SG | NETIF_F_GSO_MASK;
	tp->snd_cwnd = TCP_INIT_CWND;
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->snd_cwnd_clamp = ~0u;
	tp->reordering = 3;
	tp->mss_cache = TSB_MSS;
	tp->max_window = 1u << 20;
	tp->snd_wnd = 1u << 20;
	tp->snd_una = tp->snd_nxt = TSB_ISS;
	tp->undo_retrans = -1;
	tp->rx_opt.sack_ok = 1;
	inet_csk(f->sk)->icsk_rto = HZ;
	inet_csk(f->sk)->icsk_ca_ops = &tcp_reno;
	atomic_set(&f->sk->sk_refcnt, 1);
	// A sock's own reference in its write allocation: freeing a sent clone must not drop
	// the count to zero and free the sock.
	atomic_set(&f->sk->sk_wmem_alloc, 1);
	f->sk->sk_sndbuf = 1 << 20;
	f->sk->sk_allocation = GFP_ATOMIC;
	f->sk->sk_pacing_rate = ~0u;
	inet_sk(f->sk)->is_icsk = 1;
	INIT_LIST_HEAD(&tp->tsq_node);
	tp->tcp_header_len = sizeof(struct tcphdr);
	tp->advmss = 1460;
	tp->rx_opt.mss_clamp = 1460;
	inet_csk(f->sk)->icsk_af_ops = &netkit_tcp_af_ops<tsb_queue_xmit>;
	inet_csk(f->sk)->icsk_ack.rcv_mss = TSB_MSS;
	// Bounds of the offered window, as the handshake leaves them: a retransmission carries it.
	tp->window_clamp = 65535;
	tp->rcv_ssthresh = 65535;
	f->sk->sk_rcvbuf = 1 << 20;
	tsb_sent = 0;
	setup_timer(&inet_csk(f->sk)->icsk_retransmit_timer, tsb_timer_noop, 0);
	return true;
}

static inline void tsb_close(struct tsb *f)
{
	struct sk_buff *skb;

	if (!f->sk)
		return;
	del_timer_sync(&inet_csk(f->sk)->icsk_retransmit_timer);
	while ((skb = __skb_dequeue(&f->sk->sk_write_queue)) != NULL)
		kfree_skb(skb);
	kfree(f->tp);
	f->sk = NULL;
	f->tp = NULL;
}

// A sent segment of pcount packets of TSB_MSS bytes, its data in a page so that it can be
// shifted into a neighbour; it is appended and counted as in flight.
static inline struct sk_buff *tsb_push_sent(struct ktest *t, struct tsb *f, unsigned pcount)
{
	struct tcp_sock *tp = f->tp;
	unsigned int len = pcount * TSB_MSS;
	// Room for the headers: a retransmission pushes them in front of the data.
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
	struct page *page;

	if (!skb) {
		KTEST_EXPECT(t, skb);
		return NULL;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < len)
		order++;
	page = alloc_pages(GFP_KERNEL | __GFP_COMP, order);
	if (!page) {
		KTEST_EXPECT(t, page);
		kfree_skb(skb);
		return NULL;
	}
	skb_fill_page_desc(skb, 0, page, 0, len);
	skb->len += len;
	skb->data_len += len;
	skb->truesize += len;
	skb->ip_summed = CHECKSUM_PARTIAL;
	memset(skb->cb, 0, sizeof(skb->cb));
	TCP_SKB_CB(skb)->seq = tp->snd_nxt;
	TCP_SKB_CB(skb)->end_seq = tp->snd_nxt + len;
	TCP_SKB_CB(skb)->tcp_flags = 0x10; // ACK
	tcp_skb_pcount_set(skb, pcount);
	if (pcount > 1) {
		skb_shinfo(skb)->gso_size = TSB_MSS;
		skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	}
	skb->skb_mstamp.stamp_us = 1;
	skb->skb_mstamp.stamp_jiffies = (u32)jiffies;
	__skb_queue_tail(&f->sk->sk_write_queue, skb);
	tp->snd_nxt += len;
	tp->packets_out += pcount;
	return skb;
}

// n one-packet segments.
static inline bool tsb_push_n(struct ktest *t, struct tsb *f, int n)
{
	for (int i = 0; i < n; i++)
		if (!tsb_push_sent(t, f, 1))
			return false;
	return true;
}

// The queued segment that starts at packet index idx (0 = snd_una), or NULL.
static inline struct sk_buff *tsb_seg_at(struct tsb *f, u32 seq)
{
	struct sk_buff *skb;

	skb_queue_walk(&f->sk->sk_write_queue, skb)
		if (TCP_SKB_CB(skb)->seq == seq)
			return skb;
	return NULL;
}

static inline u32 tsb_seq(unsigned int pkt)
{
	return TSB_ISS + pkt * TSB_MSS;
}

struct tsb_block {
	u32 start, end; // packet indexes from TSB_ISS, end exclusive
};

// An ACK buffer of the kind the input side hands the scoreboard: a TCP header whose options
// hold one SACK option with the given blocks (raw sequence numbers), the control block's
// `sacked` its offset and `ack_seq` the acknowledgement number.
static inline struct sk_buff *tsb_ack_raw(struct ktest *t, u32 ack, const struct tcp_sack_block *b,
					   int n)
{
	int optlen = 2 + 8 * n;
	int hdrlen = 20 + ((2 + optlen + 3) & ~3);
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	u8 *th;

	if (!skb) {
		KTEST_EXPECT(t, skb);
		return NULL;
	}
	skb_reserve(skb, 64);
	skb_reset_transport_header(skb);
	th = (u8 *)skb_put(skb, hdrlen);
	memset(th, 0, hdrlen);
	th[12] = (u8)((hdrlen / 4) << 4);
	th[20] = 1; // NOP
	th[21] = 1;
	th[22] = 5; // SACK
	th[23] = (u8)optlen;
	for (int i = 0; i < n; i++) {
		__be32 s = cpu_to_be32(b[i].start_seq), e = cpu_to_be32(b[i].end_seq);

		memcpy(th + 24 + 8 * i, &s, 4);
		memcpy(th + 28 + 8 * i, &e, 4);
	}
	memset(skb->cb, 0, sizeof(skb->cb));
	TCP_SKB_CB(skb)->sacked = 22;
	TCP_SKB_CB(skb)->ack_seq = ack;
	return skb;
}

// The same with blocks given as packet indexes.
static inline struct sk_buff *tsb_ack(struct ktest *t, unsigned ack_pkt,
				       const struct tsb_block *b, int n)
{
	struct tcp_sack_block raw[4];

	for (int i = 0; i < n && i < 4; i++) {
		raw[i].start_seq = tsb_seq(b[i].start);
		raw[i].end_seq = tsb_seq(b[i].end);
	}
	return tsb_ack_raw(t, tsb_seq(ack_pkt), raw, n);
}

// Which packets (by index) carry the SACKed mark, as a bit string; a multi-packet segment
// marks all of its packets.
static inline u64 tsb_sacked_map(struct tsb *f)
{
	struct sk_buff *skb;
	u64 map = 0;

	skb_queue_walk(&f->sk->sk_write_queue, skb) {
		u32 first = (TCP_SKB_CB(skb)->seq - TSB_ISS) / TSB_MSS;

		if (!(TCP_SKB_CB(skb)->sacked & TCPSEG_SACKED))
			continue;
		for (u32 i = 0; i < (u32)tcp_skb_pcount(skb); i++)
			map |= 1ull << (first + i);
	}
	return map;
}

static inline u64 tsb_mark_map(struct tsb *f, u8 mark)
{
	struct sk_buff *skb;
	u64 map = 0;

	skb_queue_walk(&f->sk->sk_write_queue, skb) {
		u32 first = (TCP_SKB_CB(skb)->seq - TSB_ISS) / TSB_MSS;

		if (!(TCP_SKB_CB(skb)->sacked & mark))
			continue;
		for (u32 i = 0; i < (u32)tcp_skb_pcount(skb); i++)
			map |= 1ull << (first + i);
	}
	return map;
}

static inline unsigned long tsb_mib(int field)
{
	return netkit_mib_sum(init_net.mib.net_statistics, field);
}
