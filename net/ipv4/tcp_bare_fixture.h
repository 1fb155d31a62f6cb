// Test fixture of the timer, control-segment and socket-option suites (test image only): a TCP
// sock on a bare socket whose family hands every segment to a capture list instead of IP, so
// that a case reads the flags and sequence numbers of what would have gone on the wire.
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/netns/mib.h>
#include <net/snmp.h>
#include <net/dst.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include <norvo/bottom_half.h>
#include <asm/uaccess.h>
#include <norvo/percpu.h>
#include "../core/net_testkit.h"

// Answer of the next transmissions (0 sent; positive: the local queue dropped it).
static int tbare_xmit_result;
static struct sk_buff_head tbare_sent;
// What the address-family option hooks were last asked for.
static int tbare_af_level, tbare_af_optname;

static int tbare_queue_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
	if (tbare_xmit_result) {
		kfree_skb(skb);
		return tbare_xmit_result;
	}
	skb_queue_tail(&tbare_sent, skb);
	return 0;
}


static int tbare_af_setsockopt(struct sock *, int level, int optname, char __user *, unsigned int)
{
	tbare_af_level = level;
	tbare_af_optname = optname;
	return -EDOM; // a value TCP itself never answers
}

static int tbare_af_getsockopt(struct sock *, int level, int optname, char __user *, int __user *)
{
	tbare_af_level = level;
	tbare_af_optname = optname;
	return -EDOM;
}

static const struct inet_connection_sock_af_ops tbare_af_ops = {
	.queue_xmit = tbare_queue_xmit,
	.send_check = netkit_tcp_send_check,
	.rebuild_header = netkit_tcp_rebuild_header,
	.net_header_len = 20,
	.sockaddr_len = 16,
	.setsockopt = tbare_af_setsockopt,
	.getsockopt = tbare_af_getsockopt,
};

// The protocol's destructor empties the write queue before the generic teardown checks it.
static void tbare_destroy(struct sock *sk)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr) {
		sk->sk_wmem_queued -= skb->truesize;
		kfree_skb(skb);
	}
	sk->sk_send_head = nullptr;
}

// One segment as the peer would see it: the fields a control segment is judged by.
struct tbare_seg {
	u32 seq;
	u32 ack;
	u8 flags;
	unsigned int len; // payload bytes
};

static inline bool tbare_next_sent(struct tbare_seg *seg)
{
	struct sk_buff *skb = skb_dequeue(&tbare_sent);
	const u8 *th;

	if (!skb)
		return false;
	th = skb->data;
	seg->seq = ntohl(*(const __be32 *)(th + 4));
	seg->ack = ntohl(*(const __be32 *)(th + 8));
	seg->flags = th[13];
	seg->len = skb->len - (th[12] >> 4) * 4;
	kfree_skb(skb);
	return true;
}

static inline unsigned int tbare_sent_count(void)
{
	return skb_queue_len(&tbare_sent);
}

struct tbare_tcp {
	struct socket *sock;
	struct sock *sk;
	struct tcp_sock *tp;
	struct inet_connection_sock *icsk;
};

// A connected-looking sock: sequence space at `isn`, a window open, default timers.
static inline bool tbare_tcp_up(struct ktest *t, struct tbare_tcp *f, int state = TCP_ESTABLISHED,
			      u32 isn = 1000)
{
	if (!tbare_sent.next)
		skb_queue_head_init(&tbare_sent);
	// The kit's TCP test protocol, with the destructor above and room for TCP's headers; dead
	// socks are counted as orphans until destroyed.
	netkit_tcp_proto.destroy = tbare_destroy;
	netkit_tcp_proto.max_header = 304;
	if (!netkit_tcp_proto.orphan_count)
		netkit_tcp_proto.orphan_count = alloc_percpu(int);
	skb_queue_purge(&tbare_sent);
	tbare_xmit_result = 0;
	tcp_memory_pressure = 0;
	f->sock = sock_alloc();
	KTEST_EXPECT(t, f->sock != nullptr);
	if (!f->sock)
		return false;
	f->sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &netkit_tcp_proto);
	KTEST_EXPECT(t, f->sk != nullptr);
	if (!f->sk) {
		sock_release(f->sock);
		return false;
	}
	sock_init_data(f->sock, f->sk);
	f->tp = tcp_sk(f->sk);
	f->icsk = inet_csk(f->sk);
	skb_queue_head_init(&f->tp->ucopy.prequeue);
	tcp_init_xmit_timers(f->sk);
	f->icsk->icsk_af_ops = &tbare_af_ops;
	f->icsk->icsk_rto = TCP_TIMEOUT_INIT;
	f->icsk->icsk_ack.ato = TCP_ATO_MIN;
	// What an opened connection has: a congestion control for loss and CWR to ask, and a
	// receive MSS estimate that the window offered in every ACK is rounded to.
	f->icsk->icsk_ca_ops = &tcp_reno;
	f->icsk->icsk_ack.rcv_mss = TCP_MSS_DEFAULT;
	// The handshake's bounds on the offered window: with a zero clamp there is no MSS to
	// round the window of an ACK to.
	f->tp->window_clamp = 65535;
	f->tp->rcv_ssthresh = 65535;
	f->tp->mdev_us = 1000000;
	f->tp->snd_cwnd = 10;
	f->tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	f->tp->mss_cache = 536;
	f->tp->reordering = 3;
	f->tp->write_seq = f->tp->snd_una = f->tp->snd_nxt = f->tp->snd_up = isn;
	f->tp->pushed_seq = isn;
	f->tp->snd_wnd = 65535;
	f->tp->rcv_nxt = f->tp->rcv_wup = f->tp->copied_seq = 5000;
	f->tp->rcv_tstamp = f->tp->lsndtime = tcp_time_stamp;
	f->icsk->icsk_ack.lrcvtime = tcp_time_stamp;
	inet_sk(f->sk)->inet_sport = htons(4000);
	inet_sk(f->sk)->inet_dport = htons(80);
	f->sk->sk_state = (unsigned char)state;
	return true;
}

// Queues `len` payload bytes at write_seq; `sent` makes them in flight, otherwise the send head.
static inline struct sk_buff *tbare_queue_data(struct tbare_tcp *f, unsigned int len, bool sent)
{
	struct sk_buff *skb = alloc_skb_fclone(304 + len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 304);
	memset(skb_put(skb, len), 'x', len);
	memset(skb->cb, 0, sizeof(skb->cb));
	TCP_SKB_CB(skb)->seq = f->tp->write_seq;
	TCP_SKB_CB(skb)->end_seq = f->tp->write_seq + len;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
	tcp_skb_pcount_set(skb, 1);
	skb_queue_tail(&f->sk->sk_write_queue, skb);
	f->sk->sk_wmem_queued += skb->truesize;
	f->tp->write_seq += len;
	if (sent) {
		f->tp->snd_nxt = f->tp->write_seq;
		f->tp->packets_out++;
		skb_mstamp_get(&skb->skb_mstamp);
	} else if (!f->sk->sk_send_head) {
		f->sk->sk_send_head = skb;
	}
	return skb;
}

static inline void tbare_tcp_down(struct tbare_tcp *f)
{
	struct sk_buff *skb;

	inet_csk_clear_xmit_timers(f->sk);
	while ((skb = skb_dequeue(&f->sk->sk_write_queue)) != nullptr) {
		f->sk->sk_wmem_queued -= skb->truesize;
		kfree_skb(skb);
	}
	f->sk->sk_send_head = nullptr;
	f->sk->sk_wmem_queued = 0;
	sk_dst_reset(f->sk);
	f->sk->sk_state = TCP_CLOSE;
	sock_orphan(f->sk);
	sock_put(f->sk);
	sock_release(f->sock);
	skb_queue_purge(&tbare_sent);
	tbare_xmit_result = 0;
	tcp_memory_pressure = 0;
}

// The latest a timer armed `delay` jiffies ago may expire: the timer wheel rounds unpinned
// timers up by up to 1/256 of their delay.
static inline unsigned long tbare_slack(unsigned long delay)
{
	return delay + delay / 256 + 1;
}

static inline unsigned long tbare_net_mib(int field)
{
	return snmp_fold_field(init_net.mib.net_statistics, field);
}

static inline unsigned long tbare_tcp_mib(int field)
{
	return snmp_fold_field(init_net.mib.tcp_statistics, field);
}

// Runs a timer's work as the timer softirq would, with the sock not owned by a process.
template <typename F> static inline void tbare_in_softirq(struct sock *sk, F fn)
{
	local_bh_disable();
	bh_lock_sock(sk);
	fn(sk);
	bh_unlock_sock(sk);
	local_bh_enable();
}
