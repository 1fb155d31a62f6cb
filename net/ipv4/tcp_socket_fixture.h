// Test fixture of the TCP socket suites (test image only): a TCP socket made through the socket
// layer with TCP's own socket initialisation and the stream socket operations, put into a
// chosen state with chosen sequence numbers, fed in-order data on its receive queue as the
// receive path would queue it, and read or written through the kernel socket calls.
#pragma once
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/snmp.h>
#include <net/stream.h>
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <net/net_namespace.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/skbuff.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/uio.h>
#include <norvo/uaccess.h>
#include <norvo/bottom_half.h>
#include "../core/net_testkit.h"

// The sock has no route: every transmission fails as IP's output does without one, so
// what a case writes stays queued (unsent) where it can look at it.
static int tsock_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	(void)sk;
	(void)fl;
	kfree_skb(skb);
	return -EHOSTUNREACH;
}

static const struct inet_connection_sock_af_ops tsock_af_ops = {
	.queue_xmit = tsock_queue_xmit,
	.send_check = netkit_tcp_send_check,
	.net_header_len = 20,
	.sockaddr_len = 16,
};

// What the family's destroy does for the timers and queues: a failed transmission may have
// armed the zero-window probe, and the write queue's memory goes back.
static void tsock_destroy(struct sock *sk)
{
	struct sk_buff *skb;

	inet_csk_clear_xmit_timers(sk);

	while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr) {
		sk->sk_wmem_queued -= (int)skb->truesize;
		sk_mem_uncharge(sk, (int)skb->truesize);
		__kfree_skb(skb);
	}
	sk->sk_send_head = nullptr;
	__skb_queue_purge(&tcp_sk(sk)->out_of_order_queue);
	sk_mem_reclaim(sk);
	if (sk->sk_frag.page) {
		put_page(sk->sk_frag.page);
		sk->sk_frag.page = nullptr;
	}
	local_bh_disable();
	this_cpu_dec(tcp_sockets_allocated);
	local_bh_enable();
}

// The kit's TCP test protocol given TCP's own socket calls, orphan count, memory accounting and
// headroom: the socks charge TCP's pools and obey its limits as a real TCP socket does; they stay
// in no table.
static struct proto *tsock_proto(void)
{
	struct proto *p = &netkit_tcp_proto;

	p->close = tcp_close;
	p->disconnect = tcp_disconnect;
	p->ioctl = tcp_ioctl;
	p->destroy = tsock_destroy;
	p->shutdown = tcp_shutdown;
	p->sendmsg = tcp_sendmsg;
	p->recvmsg = tcp_recvmsg;
	p->sendpage = tcp_sendpage;
	p->stream_memory_free = tcp_stream_memory_free;
	p->enter_memory_pressure = tcp_enter_memory_pressure;
	p->memory_allocated = &tcp_memory_allocated;
	p->sockets_allocated = &tcp_sockets_allocated;
	p->memory_pressure = &tcp_memory_pressure;
	p->sysctl_mem = sysctl_tcp_mem;
	p->sysctl_wmem = sysctl_tcp_wmem;
	p->sysctl_rmem = sysctl_tcp_rmem;
	p->max_header = MAX_TCP_HEADER;
	p->no_autobind = true;
	p->orphan_count = &tcp_orphan_count;
	return p;
}

struct tsock {
	struct socket *sock;
	struct sock *sk;
	struct tcp_sock *tp;
};

static inline bool tsock_open(struct ktest *t, struct tsock *f)
{
	f->sock = sock_alloc();
	KTEST_EXPECT(t, f->sock != nullptr);
	if (!f->sock)
		return false;
	f->sock->type = SOCK_STREAM;
	f->sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL, tsock_proto());
	KTEST_EXPECT(t, f->sk != nullptr);
	if (!f->sk) {
		sock_release(f->sock);
		return false;
	}
	sock_init_data(f->sock, f->sk);
	f->sk->sk_protocol = IPPROTO_TCP;
	inet_sk(f->sk)->is_icsk = 1;
	tcp_init_sock(f->sk);
	inet_csk(f->sk)->icsk_af_ops = &tsock_af_ops;
	f->sock->ops = &inet_stream_ops;
	f->tp = tcp_sk(f->sk);
	return true;
}

// Closes through the socket layer (the stream table's release, tcp_release).
static inline void tsock_release(struct tsock *f)
{
	sock_release(f->sock);
}

// Closes a socket the case is done with, without the ending its state would give it.
static inline void tsock_drop(struct tsock *f)
{
	f->sk->sk_state = TCP_CLOSE;
	tsock_release(f);
}

// Ends an orphan the close left behind, as the protocol would once its peer answered.
static inline void tsock_finish_orphan(struct sock *sk)
{
	local_bh_disable();
	bh_lock_sock(sk);
	if (sk->sk_state != TCP_CLOSE)
		tcp_done(sk);
	bh_unlock_sock(sk);
	local_bh_enable();
}

// A connection in `state` whose send side starts at snd and receive side at rcv.
static inline void tsock_connect(struct tsock *f, int state, u32 snd = 1000, u32 rcv = 5000)
{
	struct tcp_sock *tp = f->tp;

	tp->snd_una = tp->snd_nxt = tp->write_seq = tp->pushed_seq = tp->snd_up = snd;
	tp->rcv_nxt = tp->copied_seq = tp->rcv_wup = rcv;
	tp->max_window = 65535;
	tp->snd_wnd = 65535;
	tp->mss_cache = 1000;
	// mss_cache counts the payload after this header; without it every send would shrink
	// the MSS by a header's length.
	tp->tcp_header_len = sizeof(struct tcphdr);
	// The receive side as the handshake leaves it: the window we offer is chosen from
	// these, and a zero clamp or receive MSS would make that choice divide by zero.
	tp->advmss = 1000;
	tp->rcv_wnd = 65535;
	tp->window_clamp = 65535;
	tp->rcv_ssthresh = 65535;
	tcp_initialize_rcv_mss(f->sk);
	f->sk->sk_state = (unsigned char)state;
	f->sock->state = SS_CONNECTED;
}

// In-order data as the receive path queues it; fin ends the stream after it.
static inline void tsock_queue_rcv(struct tsock *f, const char *data, unsigned int len, bool fin = false)
{
	struct sk_buff *skb = alloc_skb(len + 16, GFP_KERNEL);
	struct tcp_sock *tp = f->tp;

	if (!skb)
		return;
	memcpy(skb_put(skb, len), data, len);
	TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
	TCP_SKB_CB(skb)->end_seq = tp->rcv_nxt + len + (fin ? 1 : 0);
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK | (fin ? TCPHDR_FIN : 0);
	local_bh_disable();
	__skb_queue_tail(&f->sk->sk_receive_queue, skb);
	tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
	if (fin) {
		f->sk->sk_shutdown |= RCV_SHUTDOWN;
		sock_set_flag(f->sk, SOCK_DONE);
	}
	local_bh_enable();
}

// Marks the byte at offset off of the unread stream as urgent.
static inline void tsock_set_urgent(struct tsock *f, u32 off, char byte)
{
	f->tp->urg_seq = f->tp->copied_seq + off;
	f->tp->urg_data = (u16)(URGF_VALID | (u8)byte);
}

static inline int tsock_recv(struct tsock *f, void *buf, size_t len, int flags,
			   unsigned int *msg_flags = nullptr)
{
	struct msghdr msg = {};
	struct kvec iov = { buf, len };
	int ret = kernel_recvmsg(f->sock, &msg, &iov, 1, len, flags);

	if (msg_flags)
		*msg_flags = msg.msg_flags;
	return ret;
}

static inline int tsock_send(struct tsock *f, const void *buf, size_t len, int flags)
{
	struct msghdr msg = {};
	struct kvec iov = { (void *)buf, len };

	msg.msg_flags = (unsigned int)flags;
	return kernel_sendmsg(f->sock, &msg, &iov, 1, len);
}

static inline int tsock_ioctl(struct tsock *f, int cmd, int *answ)
{
	mm_segment_t old = get_fs();
	int err;

	set_fs(KERNEL_DS);
	err = tcp_ioctl(f->sk, cmd, (unsigned long)answ);
	set_fs(old);
	return err;
}

static inline unsigned long tsock_tcp_mib(int field)
{
	return snmp_fold_field(init_net.mib.tcp_statistics, field);
}

static inline unsigned long tsock_ext_mib(int field)
{
	return snmp_fold_field(init_net.mib.net_statistics, field);
}

static inline unsigned int tsock_write_queue_len(struct tsock *f)
{
	return skb_queue_len(&f->sk->sk_write_queue);
}
