// Test fixture of the segment acceptance, ACK and data-placement suites (test image only): an
// established TCP sock made directly (no tables, no route), and segments built as the IPv4
// receive routine hands them over: header at the transport header, control block filled.
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/snmp.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/skbuff.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/delay.h>
#include <norvo/bottom_half.h>
#include "../core/net_testkit.h"


// The connection every case starts from: we expect 1000 next and offer 10000 bytes; we have
// sent up to 5000 and all of it is acknowledged; the peer offers 20000 bytes.
#define TCPIN_RCV_NXT 1000u
#define TCPIN_RCV_WND 10000u
#define TCPIN_SND_UNA 5000u
#define TCPIN_SND_WND 20000u

struct tcpin {
	struct sock *sk;
	struct tcp_sock *tp;
	int data_ready;
	int state_change;
	int error_report;
	int sent; // segments the sock handed down to the network layer
	// The SACK option of the last segment sent: how many blocks, and the first (a DSACK
	// when one was owed).
	int sack_blocks;
	u32 sack0_start, sack0_end;
};

static struct tcpin *tcpin_current;

static inline u32 tcpin_be32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

static inline void tcpin_note_sack(struct tcpin *f, const struct sk_buff *skb)
{
	const u8 *th = skb->data;
	int hlen = (th[12] >> 4) * 4;
	int i = (int)sizeof(struct tcphdr);

	f->sack_blocks = 0;
	while (i < hlen) {
		u8 kind = th[i];

		if (kind == TCPOPT_EOL)
			break;
		if (kind == TCPOPT_NOP) {
			i++;
			continue;
		}
		if (i + 1 >= hlen || th[i + 1] < 2 || i + th[i + 1] > hlen)
			break;
		if (kind == TCPOPT_SACK && th[i + 1] >= 10) {
			f->sack_blocks = (th[i + 1] - 2) / 8;
			f->sack0_start = tcpin_be32(th + i + 2);
			f->sack0_end = tcpin_be32(th + i + 6);
		}
		i += th[i + 1];
	}
}

// No route: what the sock sends (ACKs, mostly) is counted and dropped here.
static int tcpin_queue_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
	if (tcpin_current) {
		tcpin_current->sent++;
		tcpin_note_sack(tcpin_current, skb);
	}
	kfree_skb(skb);
	return 0;
}


static void tcpin_data_ready(struct sock *)
{
	tcpin_current->data_ready++;
}

static void tcpin_state_change(struct sock *)
{
	tcpin_current->state_change++;
}

static void tcpin_error_report(struct sock *)
{
	tcpin_current->error_report++;
}

static void tcpin_write_space(struct sock *)
{
}

static void tcpin_xmit_timer(unsigned long)
{
}

static inline bool tcpin_up(struct ktest *t, struct tcpin *f)
{
	memset(f, 0, sizeof(*f));
	f->sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &netkit_tcp_proto);
	KTEST_EXPECT(t, f->sk != nullptr);
	if (!f->sk)
		return false;
	tcpin_current = f;
	sock_init_data(nullptr, f->sk);
	struct sock *sk = f->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	f->tp = tp;
	sk->sk_state = TCP_ESTABLISHED;
	sk->sk_data_ready = tcpin_data_ready;
	sk->sk_state_change = tcpin_state_change;
	sk->sk_error_report = tcpin_error_report;
	sk->sk_write_space = tcpin_write_space;
	sk->sk_rcvbuf = 1 << 20;
	sk->sk_sndbuf = 1 << 20;
	skb_queue_head_init(&tp->out_of_order_queue);
	skb_queue_head_init(&tp->ucopy.prequeue);
	seqcount_init(&tp->syncp);
	setup_timer(&icsk->icsk_retransmit_timer, tcpin_xmit_timer, (unsigned long)sk);
	// A delayed ACK is armed, looked at, never run.
	setup_timer(&icsk->icsk_delack_timer, tcpin_xmit_timer, (unsigned long)sk);
	sk->sk_allocation = GFP_ATOMIC;
	sk->sk_pacing_rate = ~0u;
	inet_sk(sk)->inet_sport = htons(40000);
	inet_sk(sk)->inet_dport = htons(80);
	inet_sk(sk)->is_icsk = 1;
	INIT_LIST_HEAD(&tp->tsq_node);
	icsk->icsk_af_ops = &netkit_tcp_af_ops<tcpin_queue_xmit>;
	// The receive window is rounded to what the peer sends; a zero here divides by zero.
	icsk->icsk_ack.rcv_mss = 1000;
	icsk->icsk_ack.ato = TCP_ATO_MIN;
	tp->advmss = 1460;
	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	icsk->icsk_ca_state = TCP_CA_Open;
	// Loss and window reduction ask the congestion control for their thresholds.
	icsk->icsk_ca_ops = &tcp_reno;
	tp->tcp_header_len = sizeof(struct tcphdr);
	tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = TCPIN_RCV_NXT;
	tp->rcv_wnd = TCPIN_RCV_WND;
	// What the handshake leaves behind: the window offered in every ACK is bounded by these.
	tp->window_clamp = 65535;
	tp->rcv_ssthresh = TCPIN_RCV_WND;
	tp->snd_una = tp->snd_nxt = tp->snd_up = tp->write_seq = TCPIN_SND_UNA;
	tp->snd_wl1 = TCPIN_RCV_NXT - 1;
	tp->snd_wnd = tp->max_window = TCPIN_SND_WND;
	tp->mss_cache = 1000;
	tp->snd_cwnd = 10;
	tp->snd_ssthresh = 0x7fffffff;
	tp->reordering = 3;
	tp->rx_opt.sack_ok = 1;
	tp->rx_opt.mss_clamp = 1460;
	return true;
}

// A buffer of len zero bytes at the tail of the write queue, charged to it; pcount > 1 makes it
// a multi-packet segment of len / pcount bytes each. Its send state is the caller's to set.
static inline struct sk_buff *tcpin_queue_seg(struct tcpin *f, u32 seq, u32 len, u32 pcount)
{
	struct sk_buff *skb = alloc_skb(64 + len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	memset(skb_put(skb, len), 0, len);
	memset(skb->cb, 0, sizeof(skb->cb));
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + len;
	TCP_SKB_CB(skb)->tcp_gso_segs = (u16)pcount;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
	skb_shinfo(skb)->gso_size = (unsigned short)(pcount > 1 ? len / pcount : 0);
	__skb_queue_tail(&f->sk->sk_write_queue, skb);
	f->sk->sk_wmem_queued += (int)skb->truesize;
	return skb;
}

static inline void tcpin_down(struct tcpin *f)
{
	struct sock *sk = f->sk;
	struct tcp_sock *tp = tcp_sk(sk);

	sk_stop_timer(sk, &inet_csk(sk)->icsk_retransmit_timer);
	sk_stop_timer(sk, &inet_csk(sk)->icsk_delack_timer);
	__skb_queue_purge(&tp->out_of_order_queue);
	__skb_queue_purge(&sk->sk_receive_queue);
	__skb_queue_purge(&sk->sk_write_queue);
	sk->sk_send_head = nullptr;
	sk->sk_state = TCP_CLOSE;
	sock_put(sk);
	tcpin_current = nullptr;
}

struct tcpin_opts {
	const u8 *bytes;
	int len; // padded by the builder to whole words
};

// A segment as the receive routine hands it over. Payload byte i is (seq + i) & 0xff, so the
// bytes a queue holds show which sequence numbers they came from.
static inline struct sk_buff *tcpin_seg(u32 seq, u32 ack, u8 flags, u32 dlen, u16 win = 20000,
				      struct tcpin_opts opts = { nullptr, 0 }, u16 urg_ptr = 0)
{
	unsigned int olen = (unsigned int)(opts.len + 3) & ~3u;
	unsigned int hlen = sizeof(struct tcphdr) + olen;
	struct sk_buff *skb = alloc_skb(64 + hlen + dlen, GFP_KERNEL);
	struct tcphdr *th;
	u8 *data;

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_transport_header(skb);
	th = (struct tcphdr *)skb_put(skb, hlen);
	memset(th, 0, hlen);
	th->source = htons(80);
	th->dest = htons(40000);
	th->seq = htonl(seq);
	th->ack_seq = htonl(ack);
	th->doff = (u16)(hlen / 4);
	((u8 *)th)[13] = flags;
	th->window = htons(win);
	th->urg_ptr = htons(urg_ptr);
	if (opts.len)
		memcpy(th + 1, opts.bytes, (size_t)opts.len);
	data = (u8 *)skb_put(skb, dlen);
	for (u32 i = 0; i < dlen; i++)
		data[i] = (u8)(seq + i);
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	memset(skb->cb, 0, sizeof(skb->cb));
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq =
		seq + dlen + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
	TCP_SKB_CB(skb)->ack_seq = ack;
	TCP_SKB_CB(skb)->tcp_flags = flags;
	return skb;
}

// NOP, NOP, timestamp: what a timestamping peer puts on every segment.
struct tcpin_ts_opt {
	u8 b[12];
};

static inline struct tcpin_ts_opt tcpin_ts(u32 tsval, u32 tsecr)
{
	struct tcpin_ts_opt o = { { TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP,
				  (u8)(tsval >> 24), (u8)(tsval >> 16), (u8)(tsval >> 8), (u8)tsval,
				  (u8)(tsecr >> 24), (u8)(tsecr >> 16), (u8)(tsecr >> 8),
				  (u8)tsecr } };
	return o;
}

static inline unsigned long tcpin_mib(int field)
{
	return snmp_fold_field(init_net.mib.net_statistics, field);
}

static inline unsigned long tcpin_tcp_mib(int field)
{
	return snmp_fold_field(init_net.mib.tcp_statistics, field);
}

// Runs a receive-path function as the softirq would: bottom halves off.
#define TCPIN_BH(expr)                    \
	({                              \
		local_bh_disable();     \
		auto __r = (expr);      \
		local_bh_enable();      \
		__r;                    \
	})

#define TCPIN_BH_VOID(stmt)           \
	do {                        \
		local_bh_disable(); \
		stmt;               \
		local_bh_enable();  \
	} while (0)

// The bytes of a queue, in order, from sequence number from on; returns how many matched the
// pattern of tcpin_seg, or -1 at the first byte that does not.
static inline long tcpin_check_queue_bytes(struct sk_buff_head *q, u32 from)
{
	long n = 0;
	u32 next = from;
	struct sk_buff *skb;

	skb_queue_walk(q, skb) {
		u32 seq = TCP_SKB_CB(skb)->seq;
		u32 len = skb->len;

		if (seq != next && !(before(seq, next) && after(seq + len, next)))
			return -1;
		for (u32 off = next - seq; off < len; off++) {
			u8 b;

			if (skb_copy_bits(skb, (int)off, &b, 1) || b != (u8)(seq + off))
				return -1;
			n++;
		}
		next = seq + len;
	}
	return n;
}
