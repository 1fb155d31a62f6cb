// The connection state machine: what each state does with each kind of segment (new state,
// reset or not, what goes out), the crossed-SYN and crossed-FIN sequences, the orphan rules of
// FIN-WAIT-1, and what a valid RST leaves behind.
#include "tcp_state_fixture.h"
#include "tcp_cubic.h"
#include "route_internal.h"
#include "lo_fixture.h"
#include <net/snmp.h>
#include <net/route.h>
#include <norvo/errno.h>
#include <norvo/err.h>

static unsigned long tsta_mib(int field)
{
	return snmp_fold_field(init_net.mib.net_statistics, field);
}

// Puts the fixture's sock into `state` with the sequence numbers that state implies: in
// SYN-SENT our SYN is out; in FIN-WAIT-1, CLOSING and LAST-ACK our FIN is out.
static void tsta_enter(struct stm_fx *f, int state)
{
	struct sock *sk = f->sk;
	struct tcp_sock *tp = tcp_sk(sk);

	sk->sk_state = (unsigned char)state;
	switch (state) {
	case TCP_SYN_SENT: {
		struct sk_buff *syn = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);

		// Our SYN, sent and waiting in the write queue for its ACK; a crossed SYN sends it
		// again as the SYN-ACK, so it has room for the headers.
		if (syn) {
			skb_reserve(syn, MAX_TCP_HEADER);
			TCP_SKB_CB(syn)->seq = STM_ISS;
			TCP_SKB_CB(syn)->end_seq = STM_ISS + 1;
			TCP_SKB_CB(syn)->tcp_flags = TCPHDR_SYN;
			tcp_skb_pcount_set(syn, 1);
			__skb_queue_tail(&sk->sk_write_queue, syn);
		}
		tp->snd_una = STM_ISS;
		tp->snd_nxt = tp->write_seq = STM_ISS + 1;
		tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 0;
		tp->retrans_stamp = (u32)jiffies;
		break;
	}
	case TCP_SYN_RECV:
		tp->snd_una = STM_ISS;
		break;
	case TCP_FIN_WAIT1:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		tp->snd_nxt = tp->write_seq = STM_ISS + 2;
		break;
	}
	if (state == TCP_CLOSING || state == TCP_LAST_ACK || state == TCP_CLOSE_WAIT)
		sk->sk_shutdown |= RCV_SHUTDOWN;
	if (state == TCP_CLOSING || state == TCP_LAST_ACK)
		sk->sk_shutdown |= SEND_SHUTDOWN;
}

static const char *const tsta_state_names[] = {
	"?", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
	"CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING", "NEW_SYN_RECV",
};

#define A TCPHDR_ACK
#define S TCPHDR_SYN
#define F TCPHDR_FIN
#define R TCPHDR_RST

// One segment into one state. seq and ack are offsets from the peer's and our ISN (STM_IRS,
// STM_ISS); `out` is the flag byte of what we send back (0: nothing), ret 1 a reset request.
static void state_table(struct ktest *t)
{
	static const struct {
		const char *what;
		int state;
		u8 flags;
		u32 seq; // + STM_IRS
		u32 ack; // + STM_ISS
		unsigned int payload;
		int ret;
		int new_state;
		u8 out;
		int err;
	} cases[] = {
		{ "listen: ACK draws a reset", TCP_LISTEN, A, 1, 1, 0, 1, TCP_LISTEN, 0, 0 },
		{ "listen: RST ignored", TCP_LISTEN, R, 1, 0, 0, 0, TCP_LISTEN, 0, 0 },
		{ "listen: SYN+FIN dropped", TCP_LISTEN, S | F, 0, 0, 0, 0, TCP_LISTEN, 0, 0 },
		{ "listen: no flags dropped", TCP_LISTEN, 0, 0, 0, 0, 0, TCP_LISTEN, 0, 0 },
		{ "close: anything dropped", TCP_CLOSE, S | A, 0, 1, 0, 0, TCP_CLOSE, 0, 0 },
		{ "syn-sent: SYN-ACK", TCP_SYN_SENT, S | A, 0, 1, 0, 0, TCP_ESTABLISHED, A, 0 },
		{ "syn-sent: SYN-ACK acking nothing", TCP_SYN_SENT, S | A, 0, 0, 0, 1, TCP_SYN_SENT, 0, 0 },
		{ "syn-sent: SYN-ACK acking unsent", TCP_SYN_SENT, S | A, 0, 2, 0, 1, TCP_SYN_SENT, 0, 0 },
		{ "syn-sent: RST+ACK refuses", TCP_SYN_SENT, R | A, 0, 1, 0, 0, TCP_CLOSE, 0, ECONNREFUSED },
		{ "syn-sent: RST without ACK ignored", TCP_SYN_SENT, R, 0, 0, 0, 0, TCP_SYN_SENT, 0, 0 },
		{ "syn-sent: ACK without SYN ignored", TCP_SYN_SENT, A, 0, 1, 0, 0, TCP_SYN_SENT, 0, 0 },
		{ "syn-sent: crossed SYN", TCP_SYN_SENT, S, 0, 0, 0, 0, TCP_SYN_RECV, S | A, 0 },
		{ "syn-sent: crossed SYN with data", TCP_SYN_SENT, S, 0, 0, 100, 0, TCP_SYN_RECV, S | A, 0 },
		{ "syn-recv: ACK of our SYN", TCP_SYN_RECV, A, 1, 1, 0, 0, TCP_ESTABLISHED, 0, 0 },
		{ "syn-recv: ACK of unsent data", TCP_SYN_RECV, A, 1, 5, 0, 1, TCP_SYN_RECV, 0, 0 },
		{ "fin-wait-1: ACK of FIN", TCP_FIN_WAIT1, A, 1, 2, 0, 0, TCP_FIN_WAIT2, 0, 0 },
		{ "fin-wait-1: ACK short of FIN", TCP_FIN_WAIT1, A, 1, 1, 0, 0, TCP_FIN_WAIT1, 0, 0 },
		{ "fin-wait-1: crossed FIN", TCP_FIN_WAIT1, F | A, 1, 1, 0, 0, TCP_CLOSING, A, 0 },
		{ "closing: ACK of FIN", TCP_CLOSING, A, 2, 2, 0, 0, TCP_CLOSE, 0, 0 },
		{ "closing: ACK short of FIN", TCP_CLOSING, A, 2, 1, 0, 0, TCP_CLOSING, 0, 0 },
		{ "last-ack: ACK of FIN", TCP_LAST_ACK, A, 2, 2, 0, 0, TCP_CLOSE, 0, 0 },
		{ "last-ack: ACK short of FIN", TCP_LAST_ACK, A, 2, 1, 0, 0, TCP_LAST_ACK, 0, 0 },
		{ "close-wait: data after the FIN", TCP_CLOSE_WAIT, A, 1, 1, 100, 0, TCP_CLOSE_WAIT, 0, 0 },
		{ "close-wait: RST", TCP_CLOSE_WAIT, R | A, 1, 1, 0, 0, TCP_CLOSE, 0, EPIPE },
		{ "established: RST", TCP_ESTABLISHED, R, 1, 0, 0, 0, TCP_CLOSE, 0, ECONNRESET },
		// First data: quick-ACK mode answers at once.
		{ "established: data", TCP_ESTABLISHED, A, 1, 1, 100, 0, TCP_ESTABLISHED, A, 0 },
		// The ACK of a FIN waits, hoping to ride on our own FIN.
		{ "established: FIN", TCP_ESTABLISHED, F | A, 1, 1, 0, 0, TCP_CLOSE_WAIT, 0, 0 },
		{ "established: no ACK, RST, SYN", TCP_ESTABLISHED, 0, 1, 0, 0, 0, TCP_ESTABLISHED, 0, 0 },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, c.state);
		struct sk_buff *skb = stm_seg(c.flags, STM_IRS + c.seq, STM_ISS + c.ack, c.payload);
		KTEST_ASSERT(t, skb != nullptr);
		int ret = tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb));
		if (ret)
			kfree_skb(skb);
		KTEST_EXPECT_MSG(t, ret == c.ret && f.sk->sk_state == c.new_state,
				 "%s: ret %d state %s, expected %d %s", c.what, ret,
				 tsta_state_names[f.sk->sk_state], c.ret, tsta_state_names[c.new_state]);
		KTEST_EXPECT_MSG(t, (c.out ? f.xmits >= 1 && f.last_flags == c.out : f.xmits == 0),
				 "%s: %d segments sent, last flags %#x, expected %#x", c.what, f.xmits,
				 f.last_flags, c.out);
		KTEST_EXPECT_MSG(t, f.sk->sk_err == c.err, "%s: sk_err %d, expected %d", c.what,
				 f.sk->sk_err, c.err);
		KTEST_EXPECT_MSG(t, f.conn_requests == 0, "%s: conn_request called", c.what);
		stm_down(&f);
	}
}

// The count of established connections (CurrEstab) moves with the steps into and out of
// ESTABLISHED only: both ends' handshakes add one, a FIN or RST taken there removes it, the
// close's later steps leave it.
static void established_count_follows_the_state(struct ktest *t)
{
	static const struct {
		const char *what;
		int state;
		u8 flags;
		u32 seq, ack;
		int new_state;
		long moved;
	} cases[] = {
		{ "syn-sent: SYN-ACK", TCP_SYN_SENT, S | A, 0, 1, TCP_ESTABLISHED, 1 },
		{ "syn-recv: ACK of our SYN", TCP_SYN_RECV, A, 1, 1, TCP_ESTABLISHED, 1 },
		{ "fin-wait-1: ACK of FIN", TCP_FIN_WAIT1, A, 1, 2, TCP_FIN_WAIT2, 0 },
		{ "fin-wait-1: crossed FIN", TCP_FIN_WAIT1, F | A, 1, 1, TCP_CLOSING, 0 },
		{ "last-ack: ACK of FIN", TCP_LAST_ACK, A, 2, 2, TCP_CLOSE, 0 },
		{ "established: FIN", TCP_ESTABLISHED, F | A, 1, 1, TCP_CLOSE_WAIT, -1 },
		{ "established: RST", TCP_ESTABLISHED, R, 1, 0, TCP_CLOSE, -1 },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, c.state);
		struct sk_buff *skb = stm_seg(c.flags, STM_IRS + c.seq, STM_ISS + c.ack, 0);
		KTEST_ASSERT(t, skb != nullptr);
		const unsigned long estab =
			snmp_fold_field(sock_net(f.sk)->mib.tcp_statistics, TCP_MIB_CURRESTAB);
		int ret = tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb));
		if (ret)
			kfree_skb(skb);
		const long moved = (long)(snmp_fold_field(sock_net(f.sk)->mib.tcp_statistics,
							  TCP_MIB_CURRESTAB) -
					  estab);
		KTEST_EXPECT_MSG(t, ret == 0 && f.sk->sk_state == c.new_state && moved == c.moved,
				 "%s: ret %d state %s, established count moved %ld, expected %s %ld",
				 c.what, ret, tsta_state_names[f.sk->sk_state], moved,
				 tsta_state_names[c.new_state], c.moved);
		stm_down(&f);
	}
}

// A SYN reaches the family's conn_request; its failure asks for a reset.
static void listen_syn(struct ktest *t)
{
	static const struct {
		int conn_ret;
		int ret;
	} cases[] = { { 0, 0 }, { -1, 1 } };

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_LISTEN));
		f.conn_request_ret = c.conn_ret;
		struct sk_buff *skb = stm_seg(S, STM_IRS, 0, 10);
		KTEST_ASSERT(t, skb != nullptr);
		int ret = tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb));
		if (ret)
			kfree_skb(skb);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, f.conn_requests, 1);
		KTEST_EXPECT_EQ(t, (int)f.sk->sk_state, TCP_LISTEN);
		stm_down(&f);
	}
}

// A SYN-ACK that draws a reset leaves the options as they were before it was parsed.
static void synsent_reset_undoes_options(struct ktest *t)
{
	struct stm_fx f;

	KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
	tsta_enter(&f, TCP_SYN_SENT);
	struct tcp_sock *tp = tcp_sk(f.sk);
	tp->rx_opt.mss_clamp = 1200;
	// MSS 1000, NOP, window scale 7: parsed before the ACK number is found wrong.
	static const u8 opts[] = { 2, 4, 0x03, 0xe8, 1, 3, 3, 7 };
	struct sk_buff *skb = stm_seg(S | A, STM_IRS, STM_ISS, 0, 65535, opts, sizeof(opts));
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb)), 1);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.mss_clamp, 1200);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.wscale_ok, 0);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.snd_wscale, 0);
	KTEST_EXPECT_EQ(t, (int)f.sk->sk_state, TCP_SYN_SENT);
	stm_down(&f);
}

// A timestamp echo on the SYN-ACK must lie between our first SYN and now (after taking our
// clock offset off); otherwise the SYN-ACK is for another connection and draws a reset.
static void synsent_timestamp_echo(struct ktest *t)
{
	static const struct {
		const char *what;
		s32 echo; // relative to now, 0: no echo
		u32 tsoffset;
		int ret;
		int state;
	} cases[] = {
		{ "echo since our SYN", -2, 0, 0, TCP_ESTABLISHED },
		{ "echo with our clock offset", -2, 100000, 0, TCP_ESTABLISHED },
		{ "echo before our SYN", -10, 0, 1, TCP_SYN_SENT },
		{ "echo from the future", 1000, 0, 1, TCP_SYN_SENT },
		{ "no echo", 0, 0, 0, TCP_ESTABLISHED },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, TCP_SYN_SENT);
		struct tcp_sock *tp = tcp_sk(f.sk);
		tp->retrans_stamp = (u32)jiffies - 5;
		tp->tsoffset = c.tsoffset;
		u32 tsval = 0xabcdef01;
		u32 tsecr = c.echo ? (u32)jiffies + (u32)c.echo + c.tsoffset : 0;
		const u8 opts[] = { 1, 1, 8, 10,
				    (u8)(tsval >> 24), (u8)(tsval >> 16), (u8)(tsval >> 8), (u8)tsval,
				    (u8)(tsecr >> 24), (u8)(tsecr >> 16), (u8)(tsecr >> 8), (u8)tsecr };
		unsigned long rejected = tsta_mib(NORVO_MIB_PAWSACTIVEREJECTED);
		struct sk_buff *skb = stm_seg(S | A, STM_IRS, STM_ISS + 1, 0, 65535, opts, sizeof(opts));
		KTEST_ASSERT(t, skb != nullptr);
		int ret = tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb));
		if (ret)
			kfree_skb(skb);
		KTEST_EXPECT_MSG(t, ret == c.ret && f.sk->sk_state == c.state, "%s: ret %d state %s",
				 c.what, ret, tsta_state_names[f.sk->sk_state]);
		KTEST_EXPECT_MSG(t, (tsta_mib(NORVO_MIB_PAWSACTIVEREJECTED) - rejected == 1) == (c.ret == 1),
				 "%s: rejection count", c.what);
		if (c.ret == 0)
			KTEST_EXPECT_MSG(t, tp->rx_opt.tstamp_ok && tp->tcp_header_len == 32 &&
						    tp->advmss == 1448 && tp->rx_opt.ts_recent == tsval,
					 "%s: tstamp_ok %d header %u advmss %u ts_recent %#x", c.what,
					 tp->rx_opt.tstamp_ok, tp->tcp_header_len, tp->advmss,
					 tp->rx_opt.ts_recent);
		else
			KTEST_EXPECT_MSG(t, !tp->rx_opt.tstamp_ok && tp->advmss == 1460,
					 "%s: options kept after the reset", c.what);
		stm_down(&f);
	}
}

// A Fast Open SYN-ACK: data sent on the SYN that the peer took is counted a success; data it
// left unacknowledged is sent again and counted a failure.
static void synsent_fastopen_data(struct ktest *t)
{
	static const struct {
		const char *what;
		bool data_left;
		bool unsent; // more data queued behind, not sent yet
		bool acked;
		int active, fail;
	} cases[] = {
		{ "data acknowledged", false, false, true, 1, 0 },
		{ "data acknowledged, more queued", false, true, true, 1, 0 },
		{ "data not acknowledged", true, false, false, 0, 1 },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, TCP_SYN_SENT);
		struct tcp_sock *tp = tcp_sk(f.sk);
		// The SYN itself has been acknowledged and taken off the queue.
		__skb_queue_purge(&f.sk->sk_write_queue);
		tp->syn_fastopen = 1;
		tp->syn_data = 1;
		tp->snd_nxt = tp->write_seq = STM_ISS + 101;
		if (c.data_left) {
			struct sk_buff *data = alloc_skb(MAX_TCP_HEADER + 256, GFP_KERNEL);

			KTEST_ASSERT(t, data != nullptr);
			// Sent again when the peer did not take it: room for the headers.
			skb_reserve(data, MAX_TCP_HEADER);
			memset(skb_put(data, 100), 'd', 100);
			TCP_SKB_CB(data)->seq = STM_ISS + 1;
			TCP_SKB_CB(data)->end_seq = STM_ISS + 101;
			TCP_SKB_CB(data)->tcp_flags = TCPHDR_ACK;
			__skb_queue_tail(&f.sk->sk_write_queue, data);
		}
		if (c.unsent) {
			struct sk_buff *more = alloc_skb(MAX_TCP_HEADER + 256, GFP_KERNEL);

			KTEST_ASSERT(t, more != nullptr);
			skb_reserve(more, MAX_TCP_HEADER);
			memset(skb_put(more, 50), 'm', 50);
			TCP_SKB_CB(more)->seq = STM_ISS + 101;
			TCP_SKB_CB(more)->end_seq = STM_ISS + 151;
			TCP_SKB_CB(more)->tcp_flags = TCPHDR_ACK;
			__skb_queue_tail(&f.sk->sk_write_queue, more);
			f.sk->sk_send_head = more;
			tp->write_seq = STM_ISS + 151;
		}
		unsigned long active = tsta_mib(NORVO_MIB_TCPFASTOPENACTIVE);
		unsigned long fail = tsta_mib(NORVO_MIB_TCPFASTOPENACTIVEFAIL);
		u32 ack = c.data_left ? STM_ISS + 1 : STM_ISS + 101;
		struct sk_buff *skb = stm_seg(S | A, STM_IRS, ack, 0);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb)), 0);
		KTEST_EXPECT_EQ(t, (int)f.sk->sk_state, TCP_ESTABLISHED);
		KTEST_EXPECT_MSG(t, tp->syn_data_acked == c.acked &&
					    (int)(tsta_mib(NORVO_MIB_TCPFASTOPENACTIVE) - active) == c.active &&
					    (int)(tsta_mib(NORVO_MIB_TCPFASTOPENACTIVEFAIL) - fail) == c.fail,
				 "%s: acked %d, active %lu, fail %lu", c.what, tp->syn_data_acked,
				 tsta_mib(NORVO_MIB_TCPFASTOPENACTIVE) - active,
				 tsta_mib(NORVO_MIB_TCPFASTOPENACTIVEFAIL) - fail);
		stm_down(&f);
	}
}

// The handshake's numbers: the SYN-ACK's window is taken unscaled, without window scaling the
// clamp drops to 65535, and copied_seq starts at the peer's first data byte.
static void synsent_synack_numbers(struct ktest *t)
{
	struct stm_fx f;

	KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
	tsta_enter(&f, TCP_SYN_SENT);
	struct tcp_sock *tp = tcp_sk(f.sk);
	tp->window_clamp = 1 << 20;
	tp->rx_opt.rcv_wscale = 5;
	struct sk_buff *skb = stm_seg(S | A, STM_IRS, STM_ISS + 1, 0, 1000);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb)), 0);
	KTEST_EXPECT_EQ(t, (int)f.sk->sk_state, TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, tp->rcv_nxt, STM_IRS + 1);
	KTEST_EXPECT_EQ(t, tp->rcv_wup, STM_IRS + 1);
	KTEST_EXPECT_EQ(t, tp->copied_seq, STM_IRS + 1);
	KTEST_EXPECT_EQ(t, tp->snd_wl1, STM_IRS);
	KTEST_EXPECT_EQ(t, tp->snd_wnd, 1000u);
	KTEST_EXPECT(t, tp->window_clamp <= 65535u);
	KTEST_EXPECT_EQ(t, (int)tp->rx_opt.rcv_wscale, 0);
	KTEST_EXPECT_EQ(t, (int)tp->tcp_header_len, 20);
	KTEST_EXPECT_EQ(t, f.last_ack, STM_IRS + 1);
	KTEST_EXPECT(t, f.state_changes >= 1);
	stm_down(&f);
}

// The SYN-ACK leaves the sizes (MSS, the probe's search) that a full reset and sync give on
// the connection it establishes, whether or not the ACK's own sync could be reused: the peer
// may take or refuse timestamps, offer a window too small for a segment or none, and probing
// or its base MSS may have changed since the SYN. The peer's MSS option lowers the clamp, so a
// size left from before the SYN-ACK shows.
static void synsent_synack_sizes(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 header_len; // as our SYN left it
		bool tstamp;    // the SYN-ACK carries timestamps
		u16 window;
		int probing_syn, base_mss_syn; // base 0: the default
		int probing_synack, base_mss_synack; // base 0: unchanged
		u32 mss;
	} cases[] = {
		{ "timestamps both ways", 32, true, 65535, 0, 0, 0, 0, 524 },
		{ "no timestamps either way", 20, false, 65535, 0, 0, 0, 0, 536 },
		{ "our timestamps refused", 32, false, 65535, 0, 0, 0, 0, 536 },
		{ "timestamps we did not offer", 20, true, 65535, 0, 0, 0, 0, 524 },
		{ "half a small window", 32, true, 600, 0, 0, 0, 0, 300 },
		{ "zero window", 32, true, 0, 0, 0, 0, 0, 524 },
		{ "probing on, a low floor", 32, true, 65535, 2, 256, 2, 0, 256 },
		{ "probing on at the SYN only", 32, true, 65535, 2, 256, 0, 0, 524 },
		{ "probing on since the SYN", 32, true, 65535, 0, 0, 2, 256, 256 },
		{ "base MSS changed since the SYN", 32, true, 65535, 0, 0, 0, 256, 524 },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, TCP_SYN_SENT);
		struct tcp_sock *tp = tcp_sk(f.sk);
		struct inet_connection_sock *icsk = inet_csk(f.sk);
		struct net *net = sock_net(f.sk);
		const int saved_probing = net->ipv4.sysctl_tcp_mtu_probing;
		const int saved_base = net->ipv4.sysctl_tcp_base_mss;

		// As the connect leaves it.
		tp->tcp_header_len = c.header_len;
		tp->rx_opt.mss_clamp = 1460;
		tp->max_window = 0;
		tp->snd_wnd = 0;
		net->ipv4.sysctl_tcp_mtu_probing = c.probing_syn;
		if (c.base_mss_syn)
			net->ipv4.sysctl_tcp_base_mss = c.base_mss_syn;
		tcp_mtup_init_sync_mss(f.sk, 1500);
		net->ipv4.sysctl_tcp_mtu_probing = c.probing_synack;
		if (c.base_mss_synack)
			net->ipv4.sysctl_tcp_base_mss = c.base_mss_synack;

		const u8 opts[] = { 2, 4, 536 >> 8, 536 & 0xff, 1, 1, 8, 10, 0xab, 0xcd, 0xef, 0x01,
				    0, 0, 0, 0 };
		struct sk_buff *skb = stm_seg(S | A, STM_IRS, STM_ISS + 1, 0, c.window, opts,
					      c.tstamp ? sizeof(opts) : 4);
		KTEST_ASSERT(t, skb != nullptr);
		int ret = tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb));
		if (ret)
			kfree_skb(skb);
		KTEST_EXPECT_MSG(t, ret == 0 && f.sk->sk_state == TCP_ESTABLISHED, "%s: ret %d state %s",
				 c.what, ret, tsta_state_names[f.sk->sk_state]);

		const u32 mss = tp->mss_cache;
		const auto got = icsk->icsk_mtup;
		tcp_mtup_init_sync_mss(f.sk, icsk->icsk_pmtu_cookie);
		const auto &want = icsk->icsk_mtup;
		net->ipv4.sysctl_tcp_mtu_probing = saved_probing;
		net->ipv4.sysctl_tcp_base_mss = saved_base;

		KTEST_EXPECT_MSG(t, mss == c.mss && tp->mss_cache == c.mss && icsk->icsk_pmtu_cookie == 1500,
				 "%s: mss %u, full sync %u, want %u; cookie %u", c.what, mss,
				 tp->mss_cache, c.mss, icsk->icsk_pmtu_cookie);
		KTEST_EXPECT_MSG(t, got.enabled == want.enabled && got.search_high == want.search_high &&
					    got.search_low == want.search_low && got.probe_size == 0,
				 "%s: enabled %d/%d, search %d-%d / %d-%d, probe size %d", c.what,
				 got.enabled, want.enabled, got.search_low, got.search_high,
				 want.search_low, want.search_high, got.probe_size);
		stm_down(&f);
	}
}

// An active opener about to write (or in interactive mode) delays the handshake's ACK so that
// it rides on the data.
static void synsent_delayed_ack(struct ktest *t)
{
	struct stm_fx f;

	KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
	tsta_enter(&f, TCP_SYN_SENT);
	f.sk->sk_write_pending = 1;
	struct sk_buff *skb = stm_seg(S | A, STM_IRS, STM_ISS + 1, 0);
	KTEST_ASSERT(t, skb != nullptr);
	unsigned long now = jiffies;
	KTEST_EXPECT_EQ(t, tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb)), 0);
	struct inet_connection_sock *icsk = inet_csk(f.sk);
	KTEST_EXPECT_EQ(t, (int)f.sk->sk_state, TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, f.xmits, 0);
	KTEST_EXPECT(t, (icsk->icsk_ack.pending & (ICSK_ACK_SCHED | ICSK_ACK_TIMER)) ==
				(ICSK_ACK_SCHED | ICSK_ACK_TIMER));
	KTEST_EXPECT(t, timer_pending(&icsk->icsk_delack_timer));
	KTEST_EXPECT(t, icsk->icsk_ack.timeout - now >= TCP_DELACK_MAX &&
				icsk->icsk_ack.timeout - now <= TCP_DELACK_MAX + 2);
	KTEST_EXPECT_EQ(t, (int)icsk->icsk_ack.ato, (int)TCP_ATO_MIN);
	KTEST_EXPECT(t, icsk->icsk_ack.quick >= 2);
	stm_down(&f);
}

// Both ends open at once: SYN-SENT, the peer's SYN (we answer SYN-ACK), then its ACK.
static void simultaneous_open(struct ktest *t)
{
	struct stm_fx f;

	KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
	tsta_enter(&f, TCP_SYN_SENT);
	struct tcp_sock *tp = tcp_sk(f.sk);
	struct sk_buff *skb = stm_seg(S, STM_IRS, 0, 0, 3000);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb)), 0);
	KTEST_EXPECT_EQ(t, (int)f.sk->sk_state, TCP_SYN_RECV);
	KTEST_EXPECT_EQ(t, (int)f.last_flags, S | A);
	KTEST_EXPECT_EQ(t, tp->rcv_nxt, STM_IRS + 1);
	KTEST_EXPECT_EQ(t, tp->max_window, 3000u);

	skb = stm_seg(A, STM_IRS + 1, STM_ISS + 1, 0, 4000);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb)), 0);
	KTEST_EXPECT_EQ(t, (int)f.sk->sk_state, TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, tp->snd_una, STM_ISS + 1);
	KTEST_EXPECT_EQ(t, tp->snd_wnd, 4000u);
	KTEST_EXPECT_EQ(t, tp->copied_seq, STM_IRS + 1);
	KTEST_EXPECT(t, inet_csk(f.sk)->icsk_ack.rcv_mss >= TCP_MIN_MSS);
	stm_down(&f);
}

// Both ends close at once: FIN-WAIT-1, the peer's FIN (we ACK it), then the ACK of ours.
static void simultaneous_close(struct ktest *t)
{
	struct stm_fx f;

	KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
	tsta_enter(&f, TCP_FIN_WAIT1);
	struct sk_buff *skb = stm_seg(F | A, STM_IRS + 1, STM_ISS + 1, 0);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb)), 0);
	KTEST_EXPECT_EQ(t, (int)f.sk->sk_state, TCP_CLOSING);
	KTEST_EXPECT_EQ(t, (int)f.last_flags, A);
	KTEST_EXPECT_EQ(t, f.last_ack, STM_IRS + 2);

	skb = stm_seg(A, STM_IRS + 2, STM_ISS + 2, 0);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb)), 0);
	// The full sock is done: TIME-WAIT lives on in a mini-socket.
	KTEST_EXPECT_EQ(t, (int)f.sk->sk_state, TCP_CLOSE);
	stm_down(&f);
}

// An orphan in FIN-WAIT-1 whose FIN is acknowledged: new data kills it with a reset; a
// negative linger2 closes it; a long linger2 keeps a full sock for the part beyond the
// TIME-WAIT length; otherwise it leaves for a mini-socket at once.
static void finwait1_orphan(struct ktest *t)
{
	static const struct {
		const char *what;
		int linger2;
		unsigned int payload;
		u8 flags;
		int ret;
		int state;
		unsigned long keepalive; // armed for this long, 0: not armed
		bool abort_counted;
	} cases[] = {
		{ "new data", 0, 10, A, 1, TCP_CLOSE, 0, true },
		{ "linger2 negative", -1, 0, A, 1, TCP_CLOSE, 0, true },
		{ "linger2 100 s", 100 * HZ, 0, A, 0, TCP_FIN_WAIT2, 40 * HZ, false },
		{ "default time-out", 0, 0, A, 0, TCP_CLOSE, 0, false },
		{ "FIN with the ACK", 0, 0, A | F, 0, TCP_CLOSE, 0, false },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, TCP_FIN_WAIT1);
		sock_set_flag(f.sk, SOCK_DEAD);
		tcp_sk(f.sk)->linger2 = c.linger2;
		unsigned long aborts = tsta_mib(NORVO_MIB_TCPABORTONDATA);
		unsigned long now = jiffies;
		struct sk_buff *skb = stm_seg(c.flags, STM_IRS + 1, STM_ISS + 2, c.payload);
		KTEST_ASSERT(t, skb != nullptr);
		int ret = tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb));
		if (ret)
			kfree_skb(skb);
		KTEST_EXPECT_MSG(t, ret == c.ret && f.sk->sk_state == c.state,
				 "%s: ret %d state %s", c.what, ret, tsta_state_names[f.sk->sk_state]);
		bool armed = timer_pending(&f.sk->sk_timer);
		if (c.keepalive)
			// The timer wheel may round a long time-out up by a fraction of a percent.
			KTEST_EXPECT_MSG(t, armed && f.sk->sk_timer.expires - now >= c.keepalive &&
						    f.sk->sk_timer.expires - now <= c.keepalive + c.keepalive / 100 + 2,
					 "%s: keepalive %d in %ld", c.what, armed,
					 (long)(f.sk->sk_timer.expires - now));
		KTEST_EXPECT_MSG(t, (tsta_mib(NORVO_MIB_TCPABORTONDATA) - aborts == 1) == c.abort_counted,
				 "%s: abort counted %lu", c.what, tsta_mib(NORVO_MIB_TCPABORTONDATA) - aborts);
		stm_down(&f);
	}
}

// An orphan's FIN that comes with the ACK of ours ends it in TIME-WAIT. The ACK it draws
// acknowledges the FIN and offers the window of the receive memory with the FIN's buffer
// still counted, as the buffer's place in the receive queue counted it; the FIN is one byte
// received, and the socket gives all of its receive memory back. A bare FIN, and one behind
// data already received, which the receive queue trims.
static void finwait1_orphan_fin_ack(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int old; // bytes before the FIN that were received already
	} cases[] = {
		{ "bare FIN", 0 },
		{ "FIN behind old data", 20 },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct sock *sk = f.sk;
		struct tcp_sock *tp = tcp_sk(sk);
		tsta_enter(&f, TCP_FIN_WAIT1);
		sock_set_flag(sk, SOCK_DEAD);
		// A scaled window offered small so far: the ACK's window is the free space, in
		// units of 128 bytes, where the buffer's few hundred bytes of charge show.
		tp->rx_opt.rcv_wscale = 7;
		tp->rcv_wnd = 1280;
		tp->rcv_ssthresh = tp->window_clamp = 1U << 20;
		u64 received = tp->bytes_received;
		struct sk_buff *skb = stm_seg(A | F, STM_IRS + 1 - c.old, STM_ISS + 2, c.old);
		KTEST_ASSERT(t, skb != nullptr);
		int charge = (int)skb->truesize;
		int ret = tcp_rcv_state_process(sk, skb, tcp_hdr(skb));
		if (ret)
			kfree_skb(skb);
		u32 win = ALIGN((u32)tcp_win_from_space(sk->sk_rcvbuf - charge), 128U) >> 7;

		KTEST_EXPECT_MSG(t, ret == 0 && sk->sk_state == TCP_CLOSE && f.destroyed,
				 "%s: ret %d state %s destroyed %d", c.what, ret,
				 tsta_state_names[sk->sk_state], f.destroyed);
		KTEST_EXPECT_MSG(t, f.xmits == 1 && f.last_flags == A && f.last_ack == STM_IRS + 2,
				 "%s: %d sent, flags %#x ack %u", c.what, f.xmits, f.last_flags,
				 f.last_ack - STM_IRS);
		KTEST_EXPECT_MSG(t, f.last_win == win, "%s: window %u, expected %u", c.what,
				 f.last_win, win);
		KTEST_EXPECT_MSG(t, tp->bytes_received - received == 1, "%s: %llu bytes received",
				 c.what, (unsigned long long)(tp->bytes_received - received));
		KTEST_EXPECT_MSG(t, atomic_read(&sk->sk_rmem_alloc) == 0 && sk->sk_forward_alloc == 0 &&
					    skb_queue_empty(&sk->sk_receive_queue),
				 "%s: receive memory %d, forward %d", c.what,
				 atomic_read(&sk->sk_rmem_alloc), sk->sk_forward_alloc);
		stm_down(&f);
	}
}

// The FIN-WAIT-2 time-out is never below 3.5 RTOs: with an RTO of 20 s and the default
// 60 s, the orphan keeps a full sock for 70 - 60 = 10 s.
static void finwait2_time_follows_rto(struct ktest *t)
{
	struct stm_fx f;

	KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
	tsta_enter(&f, TCP_FIN_WAIT1);
	sock_set_flag(f.sk, SOCK_DEAD);
	inet_csk(f.sk)->icsk_rto = 20 * HZ;
	unsigned long now = jiffies;
	struct sk_buff *skb = stm_seg(A, STM_IRS + 1, STM_ISS + 2, 0);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb)), 0);
	KTEST_EXPECT_EQ(t, (int)f.sk->sk_state, TCP_FIN_WAIT2);
	KTEST_EXPECT(t, timer_pending(&f.sk->sk_timer));
	long left = (long)(f.sk->sk_timer.expires - now);
	KTEST_EXPECT_MSG(t, left >= 10 * HZ && left <= 10 * HZ + 10 * HZ / 100 + 2, "keepalive in %ld", left);
	stm_down(&f);
}

// A receive side already shut down takes no new data in FIN-WAIT: the peer is reset.
static void shutdown_rejects_data(struct ktest *t)
{
	static const int states[] = { TCP_FIN_WAIT1, TCP_FIN_WAIT2 };

	for (int state : states) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, state);
		f.sk->sk_shutdown |= RCV_SHUTDOWN;
		unsigned long aborts = tsta_mib(NORVO_MIB_TCPABORTONDATA);
		struct sk_buff *skb = stm_seg(A, STM_IRS + 1, STM_ISS + 1, 50);
		KTEST_ASSERT(t, skb != nullptr);
		int ret = tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb));
		if (ret)
			kfree_skb(skb);
		KTEST_EXPECT_MSG(t, ret == 1 && f.sk->sk_state == TCP_CLOSE && f.sk->sk_err == ECONNRESET,
				 "%s: ret %d state %s err %d", tsta_state_names[state], ret,
				 tsta_state_names[f.sk->sk_state], f.sk->sk_err);
		KTEST_EXPECT_EQ(t, tsta_mib(NORVO_MIB_TCPABORTONDATA) - aborts, 1ul);
		stm_down(&f);
	}
}

// After ESTABLISHED the peer may still send data; an acknowledgement on it that no window of
// ours ever allowed (of unsent data, or older than the largest window) takes the data with it:
// nothing is queued and the state does not move.
static void refused_ack_drops_data(struct ktest *t)
{
	static const struct {
		int state;
		u32 ack; // + STM_ISS
		bool queued;
	} cases[] = {
		{ TCP_FIN_WAIT1, 1 - 40000u - 1, false }, { TCP_FIN_WAIT1, 3, false },
		{ TCP_FIN_WAIT1, 1 - 40000u, true },	   { TCP_FIN_WAIT2, 1 - 40000u - 1, false },
		{ TCP_FIN_WAIT2, 2, false },		   { TCP_FIN_WAIT2, 1, true },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, c.state);
		tcp_sk(f.sk)->max_window = 40000;
		u32 rcv_nxt = tcp_sk(f.sk)->rcv_nxt;
		struct sk_buff *skb = stm_seg(A, STM_IRS + 1, STM_ISS + c.ack, 50);
		KTEST_ASSERT(t, skb != nullptr);
		int ret = tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb));
		if (ret)
			kfree_skb(skb);
		KTEST_EXPECT_MSG(t, ret == 0 && f.sk->sk_state == c.state, "%s ack %+d: ret %d state %s",
				 tsta_state_names[c.state], (int)(c.ack - 1), ret,
				 tsta_state_names[f.sk->sk_state]);
		KTEST_EXPECT_MSG(t, tcp_sk(f.sk)->rcv_nxt == rcv_nxt + (c.queued ? 50 : 0),
				 "%s ack %+d: rcv_nxt moved by %u", tsta_state_names[c.state],
				 (int)(c.ack - 1), tcp_sk(f.sk)->rcv_nxt - rcv_nxt);
		KTEST_EXPECT_MSG(t, skb_queue_len(&f.sk->sk_receive_queue) == (c.queued ? 1u : 0u),
				 "%s ack %+d: %u queued", tsta_state_names[c.state], (int)(c.ack - 1),
				 skb_queue_len(&f.sk->sk_receive_queue));
		stm_down(&f);
	}
}

// tcp_reset: the error per state, a report unless dead, and nothing at all in CLOSE.
static void reset_errors(struct ktest *t)
{
	static const struct {
		int state;
		bool dead;
		int err;
		int reports;
	} cases[] = {
		{ TCP_SYN_SENT, false, ECONNREFUSED, 1 }, { TCP_CLOSE_WAIT, false, EPIPE, 1 },
		{ TCP_ESTABLISHED, false, ECONNRESET, 1 }, { TCP_FIN_WAIT2, true, ECONNRESET, 0 },
		{ TCP_CLOSE, false, 0, 0 },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, c.state));
		if (c.dead)
			sock_set_flag(f.sk, SOCK_DEAD);
		tcp_reset(f.sk);
		KTEST_EXPECT_MSG(t, f.sk->sk_err == c.err && f.error_reports == c.reports &&
					    f.sk->sk_state == TCP_CLOSE,
				 "%s: err %d reports %d state %s", tsta_state_names[c.state], f.sk->sk_err,
				 f.error_reports, tsta_state_names[f.sk->sk_state]);
		stm_down(&f);
	}
}

// The ACK that completes a crossed handshake: unlike a SYN-ACK's, its window is scaled, and
// with timestamps the advertised MSS gives room for the option. The step into ESTABLISHED
// predicts segments with the window the ACK brought, whatever the prediction was before:
// the ACK's own window update builds none outside ESTABLISHED.
static void synrecv_numbers(struct ktest *t)
{
	static const struct {
		u8 snd_wscale;
		bool tstamp;
		u32 snd_wnd;
		u16 advmss;
	} cases[] = { { 0, false, 1000, 1460 }, { 3, false, 8000, 1460 }, { 2, true, 4000, 1448 } };

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, TCP_SYN_RECV);
		struct tcp_sock *tp = tcp_sk(f.sk);
		tp->rx_opt.snd_wscale = c.snd_wscale;
		tp->rx_opt.tstamp_ok = c.tstamp;
		tp->pred_flags = htonl(0x12345678);
		struct sk_buff *skb = stm_seg(A, STM_IRS + 1, STM_ISS + 1, 0, 1000);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb)), 0);
		// The header's length and the ACK flag, and the window as the segment carries it.
		u32 predicted = (u32)tp->tcp_header_len << 26 | 0x00100000u | 1000u;
		KTEST_EXPECT_MSG(t, tp->pred_flags == htonl(predicted),
				 "wscale %u ts %d: pred_flags %#x", c.snd_wscale, c.tstamp,
				 ntohl(tp->pred_flags));
		KTEST_EXPECT_MSG(t, f.sk->sk_state == TCP_ESTABLISHED && tp->snd_wnd == c.snd_wnd &&
					    tp->advmss == c.advmss && tp->snd_una == STM_ISS + 1 &&
					    tp->snd_wl1 == STM_IRS + 1,
				 "wscale %u ts %d: state %s snd_wnd %u advmss %u", c.snd_wscale, c.tstamp,
				 tsta_state_names[f.sk->sk_state], tp->snd_wnd, tp->advmss);
		KTEST_EXPECT(t, f.state_changes >= 1);
		stm_down(&f);
	}
}

static int tsta_write_space_calls;

static void tsta_write_space(struct sock *)
{
	tsta_write_space_calls++;
}

static struct sk_buff *tsta_data(u32 seq, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	memset(skb_put(skb, len), 'd', len);
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + len;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
	tcp_skb_pcount_set(skb, 1);
	return skb;
}

// After the handshake's segment, what waits in the write queue goes out, and a writer that
// found no room hears of the room an acknowledged buffer (the SYN, or data sent on a crossed
// handshake) gave back; with neither, nothing is sent beyond the ACK and no writer is woken.
static void handshake_sends_and_wakes(struct ktest *t)
{
	static const struct {
		const char *what;
		int state;
		bool sent;   // SYN-RECV: 100 bytes sent, acknowledged by the ACK
		bool unsent; // 50 bytes queued behind, not sent yet
		int xmits;
		u32 last_seq; // from our ISN
		int wakes;
	} cases[] = {
		{ "SYN-ACK", TCP_SYN_SENT, false, false, 1, 1, 1 },
		{ "SYN-RECV, nothing queued", TCP_SYN_RECV, false, false, 0, 0, 0 },
		{ "SYN-RECV, sent data acknowledged", TCP_SYN_RECV, true, false, 0, 0, 1 },
		{ "SYN-RECV, data waiting", TCP_SYN_RECV, false, true, 1, 1, 0 },
		{ "SYN-RECV, both", TCP_SYN_RECV, true, true, 1, 101, 1 },
	};

	for (const auto &c : cases) {
		struct stm_fx f;
		struct socket sock = {};

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, c.state);
		struct sock *sk = f.sk;
		struct tcp_sock *tp = tcp_sk(sk);
		u32 ack = STM_ISS + 1;

		if (c.sent) {
			struct sk_buff *data = tsta_data(STM_ISS + 1, 100);

			KTEST_ASSERT(t, data != nullptr);
			skb_mstamp_get(&data->skb_mstamp);
			__skb_queue_tail(&sk->sk_write_queue, data);
			tp->packets_out = 1;
			tp->snd_nxt = tp->write_seq = ack = STM_ISS + 101;
		}
		if (c.unsent) {
			struct sk_buff *more = tsta_data(tp->write_seq, 50);

			KTEST_ASSERT(t, more != nullptr);
			__skb_queue_tail(&sk->sk_write_queue, more);
			sk->sk_send_head = more;
			tp->write_seq += 50;
		}
		// As a created sock has them: the handshake sets the initial window within the clamp.
		tp->snd_cwnd = TCP_INIT_CWND;
		tp->snd_cwnd_clamp = ~0U;
		sk->sk_socket = &sock;
		set_bit(SOCK_NOSPACE, &sock.flags);
		sk->sk_write_space = tsta_write_space;
		tsta_write_space_calls = 0;
		struct sk_buff *skb = c.state == TCP_SYN_SENT ? stm_seg(S | A, STM_IRS, ack, 0)
							      : stm_seg(A, STM_IRS + 1, ack, 0);
		KTEST_ASSERT(t, skb != nullptr);
		int ret = tcp_rcv_state_process(sk, skb, tcp_hdr(skb));
		if (ret)
			kfree_skb(skb);
		KTEST_EXPECT_MSG(t, ret == 0 && sk->sk_state == TCP_ESTABLISHED, "%s: ret %d state %s",
				 c.what, ret, tsta_state_names[sk->sk_state]);
		KTEST_EXPECT_MSG(t, f.xmits == c.xmits && (!c.xmits || f.last_seq - STM_ISS == c.last_seq),
				 "%s: %d sent, the last at %u", c.what, f.xmits, f.last_seq - STM_ISS);
		KTEST_EXPECT_MSG(t, tsta_write_space_calls == c.wakes &&
					    !sock_flag(sk, SOCK_QUEUE_SHRUNK),
				 "%s: %d wake-ups, shrunk mark %d", c.what, tsta_write_space_calls,
				 sock_flag(sk, SOCK_QUEUE_SHRUNK));
		sk->sk_socket = nullptr;
		stm_down(&f);
	}
}

// The passive opener's one round-trip sample, the SYN-ACK's age when its ACK came: the first
// sample sets the estimate, the variance to twice the sample but not below the least time-out,
// and the time-out from the two; a SYN-ACK sent again gives no sample (nor does the echo of a
// peer without timestamps), and an estimate the sock already has is kept.
static void synrecv_rtt_sample(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 age;  // jiffies since the SYN-ACK
		u32 srtt; // the estimate before, 0: none
		u32 retrans;
		bool sample;
	} cases[] = {
		{ "short: the least variance", 5, 0, 0, true },
		{ "long: twice the sample", 40, 0, 0, true },
		{ "SYN-ACK sent again", 40, 0, 1, false },
		{ "an estimate already", 40, 8 * 30000, 0, false },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, TCP_SYN_RECV);
		struct tcp_sock *tp = tcp_sk(f.sk);
		struct inet_connection_sock *icsk = inet_csk(f.sk);
		const u32 rto_min = TCP_RTO_MIN * TICK_USEC;
		const u32 snd_nxt = tp->snd_nxt;

		tp->srtt_us = c.srtt;
		tp->mdev_us = tp->mdev_max_us = tp->rttvar_us = c.srtt ? 50000 : 0;
		tp->rtt_seq = 0;
		tp->total_retrans = c.retrans;
		icsk->icsk_backoff = 2;
		tp->lsndtime = (u32)jiffies - c.age;
		struct sk_buff *skb = stm_seg(A, STM_IRS + 1, STM_ISS + 1, 0);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb)), 0);
		KTEST_EXPECT_EQ(t, (int)f.sk->sk_state, TCP_ESTABLISHED);
		if (!c.sample) {
			KTEST_EXPECT_MSG(t, tp->srtt_us == c.srtt && icsk->icsk_backoff == 2 &&
						    tp->rtt_seq == 0 &&
						    (!c.srtt || tp->rttvar_us == 50000),
					 "%s: srtt %u rttvar %u backoff %u", c.what, tp->srtt_us,
					 tp->rttvar_us, icsk->icsk_backoff);
			stm_down(&f);
			continue;
		}
		// A tick may pass between the stamp and the ACK.
		const u32 ticks = tp->srtt_us / 8 / TICK_USEC;
		const u32 m = ticks * TICK_USEC;
		const u32 rttvar = max(2 * m, rto_min);
		KTEST_EXPECT_MSG(t, (ticks == c.age || ticks == c.age + 1) && tp->srtt_us == 8 * m,
				 "%s: srtt %u", c.what, tp->srtt_us);
		KTEST_EXPECT_MSG(t, tp->mdev_us == 2 * m && tp->rttvar_us == rttvar &&
					    tp->mdev_max_us == rttvar && tp->rtt_seq == snd_nxt,
				 "%s: mdev %u rttvar %u mdev_max %u rtt_seq %u", c.what, tp->mdev_us,
				 tp->rttvar_us, tp->mdev_max_us, tp->rtt_seq - STM_ISS);
		KTEST_EXPECT_MSG(t, icsk->icsk_rto == (m + rttvar + TICK_USEC - 1) / TICK_USEC &&
					    icsk->icsk_backoff == 0,
				 "%s: rto %u backoff %u", c.what, icsk->icsk_rto, icsk->icsk_backoff);
		stm_down(&f);
	}
}

static int tsta_ca_inits;

static void tsta_ca_init(struct sock *)
{
	tsta_ca_inits++;
}

static u32 tsta_ca_ssthresh(struct sock *sk)
{
	return tcp_sk(sk)->snd_ssthresh;
}

static void tsta_ca_cong_avoid(struct sock *, u32, u32)
{
}

static struct tcp_congestion_ops tsta_ca_ops = {
	.init = tsta_ca_init,
	.ssthresh = tsta_ca_ssthresh,
	.cong_avoid = tsta_ca_cong_avoid,
	.name = "tsta",
};

// Either end's step into ESTABLISHED starts the sock's algorithm once: CUBIC's state, whatever
// it held, comes out as its start leaves it (with HyStart a round from now and the flight's
// end; without, the configured initial threshold), and another algorithm has its own start
// called.
static void handshake_starts_the_algorithm(struct ktest *t)
{
	static const struct {
		const char *what;
		int state;
		bool cubic;
		int hystart;
		int initial_ssthresh;
	} cases[] = {
		{ "SYN-ACK, CUBIC", TCP_SYN_SENT, true, 1, 0 },
		{ "ACK, CUBIC", TCP_SYN_RECV, true, 1, 0 },
		{ "ACK, CUBIC without HyStart", TCP_SYN_RECV, true, 0, 0 },
		{ "SYN-ACK, CUBIC without HyStart, a threshold", TCP_SYN_SENT, true, 0, 30 },
		{ "SYN-ACK, another algorithm", TCP_SYN_SENT, false, 1, 0 },
		{ "ACK, another algorithm", TCP_SYN_RECV, false, 1, 0 },
	};
	const int saved_hystart = hystart, saved_initial = initial_ssthresh;

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, c.state);
		struct sock *sk = f.sk;
		struct tcp_sock *tp = tcp_sk(sk);
		struct bictcp *ca = (struct bictcp *)inet_csk_ca(sk);

		inet_csk(sk)->icsk_ca_ops = c.cubic ? &cubictcp : &tsta_ca_ops;
		memset(ca, 0x5a, sizeof(*ca));
		const struct bictcp left = *ca;
		tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
		hystart = c.hystart;
		initial_ssthresh = c.initial_ssthresh;
		tsta_ca_inits = 0;
		struct sk_buff *skb = c.state == TCP_SYN_SENT ? stm_seg(S | A, STM_IRS, STM_ISS + 1, 0)
							      : stm_seg(A, STM_IRS + 1, STM_ISS + 1, 0);
		KTEST_ASSERT(t, skb != nullptr);
		int ret = tcp_rcv_state_process(sk, skb, tcp_hdr(skb));
		hystart = saved_hystart;
		initial_ssthresh = saved_initial;
		if (ret)
			kfree_skb(skb);
		KTEST_EXPECT_MSG(t, ret == 0 && sk->sk_state == TCP_ESTABLISHED, "%s: ret %d state %s",
				 c.what, ret, tsta_state_names[sk->sk_state]);
		if (!c.cubic) {
			KTEST_EXPECT_MSG(t, tsta_ca_inits == 1 && !memcmp(ca, &left, sizeof(*ca)),
					 "%s: %d starts", c.what, tsta_ca_inits);
			inet_csk(sk)->icsk_ca_ops = &tcp_reno;
			stm_down(&f);
			continue;
		}
		KTEST_EXPECT_MSG(t, !ca->cnt && !ca->last_max_cwnd && !ca->loss_cwnd && !ca->last_cwnd &&
					    !ca->last_time && !ca->bic_origin_point && !ca->bic_K &&
					    !ca->delay_min && !ca->epoch_start && !ca->ack_cnt &&
					    !ca->tcp_cwnd && !ca->found,
				 "%s: state left: cnt %u max %u loss %u delay_min %u epoch %u found %u",
				 c.what, ca->cnt, ca->last_max_cwnd, ca->loss_cwnd, ca->delay_min,
				 ca->epoch_start, ca->found);
		if (c.hystart)
			KTEST_EXPECT_MSG(t, ca->round_start == ca->last_ack &&
						    ca->round_start != left.round_start &&
						    ca->end_seq == tp->snd_nxt && !ca->curr_rtt &&
						    !ca->sample_cnt,
					 "%s: round %u/%u end %u", c.what, ca->round_start, ca->last_ack,
					 ca->end_seq - STM_ISS);
		else
			KTEST_EXPECT_MSG(t, ca->round_start == left.round_start &&
						    ca->end_seq == left.end_seq &&
						    tp->snd_ssthresh == (c.initial_ssthresh
									 ? (u32)c.initial_ssthresh
									 : TCP_INFINITE_SSTHRESH),
					 "%s: round %#x, ssthresh %u", c.what, ca->round_start,
					 tp->snd_ssthresh);
		inet_csk(sk)->icsk_ca_ops = &tcp_reno;
		stm_down(&f);
	}
}

// The active opener's last step: header prediction only without window scaling, and the
// keepalive timer when asked for, with the socket's own time or the system's.
static void finish_connect(struct ktest *t)
{
	static const struct {
		u8 snd_wscale;
		bool keepopen;
		unsigned int keepalive_time;
		bool predicted;
		unsigned long timer;
	} cases[] = {
		{ 0, false, 0, true, 0 },
		{ 4, false, 0, false, 0 },
		{ 0, true, 0, true, 7200 * HZ },
		{ 0, true, 30 * HZ, true, 30 * HZ },
	};
	int saved = sysctl_tcp_keepalive_time;

	sysctl_tcp_keepalive_time = 7200 * HZ;
	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_SYN_SENT));
		struct tcp_sock *tp = tcp_sk(f.sk);
		tp->rx_opt.snd_wscale = c.snd_wscale;
		tp->keepalive_time = c.keepalive_time;
		tp->pred_flags = htonl(0x12345678);
		if (c.keepopen)
			sock_set_flag(f.sk, SOCK_KEEPOPEN);
		unsigned long now = jiffies;
		tcp_finish_connect(f.sk, nullptr);
		KTEST_EXPECT_EQ(t, (int)f.sk->sk_state, TCP_ESTABLISHED);
		KTEST_EXPECT_MSG(t, (tp->pred_flags != 0) == c.predicted &&
					    (!c.predicted || tp->pred_flags != htonl(0x12345678)),
				 "wscale %u: pred_flags %#x", c.snd_wscale, ntohl(tp->pred_flags));
		bool armed = timer_pending(&f.sk->sk_timer);
		KTEST_EXPECT_MSG(t, armed == (c.timer != 0) &&
					    (!armed || (f.sk->sk_timer.expires - now >= c.timer &&
							f.sk->sk_timer.expires - now <= c.timer + c.timer / 100 + 2)),
				 "keepalive %u: armed %d", c.keepalive_time, armed);
		KTEST_EXPECT_EQ(t, f.state_changes, 1);
		stm_down(&f);
	}
	sysctl_tcp_keepalive_time = saved;
}

// An IPv4 active opener's step into ESTABLISHED keeps its cached route when it is still good,
// reference and all, and replaces one gone stale by a fresh lookup's before the metrics read it.
static void finish_connect_checks_the_route(struct ktest *t)
{
	static const enum lo_route_kind kinds[] = { LO_ROUTE_LIVE, LO_ROUTE_FLUSHED, LO_ROUTE_KILLED };
	static const char *const names[] = { "live", "flushed", "killed" };
	lo_guard lo;

	for (auto kind : kinds) {
		struct socket *sock;
		int held;
		struct dst_entry *old = lo_tcp_cached_route(t, &sock, 40001, kind, &held);

		KTEST_ASSERT(t, old);
		struct sock *sk = sock->sk;
		KTEST_EXPECT(t, inet_csk(sk)->icsk_af_ops == &ipv4_specific);
		sk->sk_state = TCP_SYN_SENT;
		tcp_finish_connect(sk, nullptr);
		KTEST_EXPECT_MSG(t, sk->sk_state == TCP_ESTABLISHED, "%s: state %d", names[kind],
				 sk->sk_state);
		struct dst_entry *now = __sk_dst_get(sk);
		lo_expect_route_checked(t, names[kind], kind, old, held, now,
					now && ipv4_dst_valid(now));
		// The metrics' start entry is the one for the route the step kept.
		KTEST_EXPECT_MSG(t, tcp_sk(sk)->tcpm_start != nullptr, "%s: metrics", names[kind]);
		tcp_set_state(sk, TCP_CLOSE);
		release_sock(sk);
		sock_release(sock);
		dst_release(old);
	}
}

// Into TIME-WAIT (the ACK of our FIN in CLOSING, the peer's FIN in FIN-WAIT-2): the full sock
// keeps no timer pending, and each timer that was pending gives back the reference it held.
static void time_wait_stops_the_timers(struct ktest *t)
{
	static const struct {
		const char *what;
		int state;
		u8 flags;
		u32 seq, ack;
		bool rtx, dack;
	} cases[] = {
		{ "closing: the FIN's timer", TCP_CLOSING, A, 2, 2, true, false },
		{ "closing: both timers", TCP_CLOSING, A, 2, 2, true, true },
		{ "closing: no timer", TCP_CLOSING, A, 2, 2, false, false },
		{ "fin-wait-2: the FIN's timer", TCP_FIN_WAIT2, F | A, 1, 2, true, false },
		{ "fin-wait-2: the delayed ACK's", TCP_FIN_WAIT2, F | A, 1, 2, false, true },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, c.state);
		if (c.state == TCP_FIN_WAIT2)
			tcp_sk(f.sk)->snd_una = tcp_sk(f.sk)->snd_nxt = tcp_sk(f.sk)->write_seq =
				STM_ISS + 2;
		struct inet_connection_sock *icsk = inet_csk(f.sk);
		if (c.rtx)
			sk_reset_timer(f.sk, &icsk->icsk_retransmit_timer, jiffies + icsk->icsk_rto);
		if (c.dack)
			sk_reset_timer(f.sk, &icsk->icsk_delack_timer, jiffies + TCP_DELACK_MAX);
		int refs = atomic_read(&f.sk->sk_refcnt);
		struct sk_buff *skb = stm_seg(c.flags, STM_IRS + c.seq, STM_ISS + c.ack, 0);
		KTEST_ASSERT(t, skb != nullptr);
		int ret = tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb));
		if (ret)
			kfree_skb(skb);
		KTEST_EXPECT_MSG(t, ret == 0 && f.sk->sk_state == TCP_CLOSE, "%s: ret %d state %s",
				 c.what, ret, tsta_state_names[f.sk->sk_state]);
		KTEST_EXPECT_MSG(t, !timer_pending(&icsk->icsk_retransmit_timer) &&
					    !timer_pending(&icsk->icsk_delack_timer),
				 "%s: a timer still pending", c.what);
		KTEST_EXPECT_MSG(t, atomic_read(&f.sk->sk_refcnt) == refs - c.rtx - c.dack,
				 "%s: %d references, %d before", c.what,
				 atomic_read(&f.sk->sk_refcnt), refs);
		stm_down(&f);
	}
}

// The peer's FIN in FIN-WAIT-2 ends the connection. A sock that user space still holds (a
// shutdown for writing) hears of it twice, from the close and from the FIN, and what sat in the
// out-of-order queue goes; an orphan is handed to its destruction and told nothing.
static void finwait2_fin_ends_the_sock(struct ktest *t)
{
	static const struct {
		const char *what;
		bool orphan;
		int state_changes;
	} cases[] = {
		{ "held by user space", false, 2 },
		{ "orphan", true, 0 },
	};

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		struct sock *sk = f.sk;
		struct tcp_sock *tp = tcp_sk(sk);
		tsta_enter(&f, TCP_FIN_WAIT2);
		sk->sk_shutdown |= SEND_SHUTDOWN;
		tp->snd_una = tp->snd_nxt = tp->write_seq = STM_ISS + 2;
		if (c.orphan)
			sock_set_flag(sk, SOCK_DEAD);
		// Data beyond a hole that the FIN, in order, can only have made garbage.
		struct sk_buff *ofo = stm_seg(A, STM_IRS + 100, STM_ISS + 2, 10);
		KTEST_ASSERT(t, ofo != nullptr);
		__skb_queue_tail(&tp->out_of_order_queue, ofo);
		struct sk_buff *skb = stm_seg(A | F, STM_IRS + 1, STM_ISS + 2, 0);
		KTEST_ASSERT(t, skb != nullptr);
		int ret = tcp_rcv_state_process(sk, skb, tcp_hdr(skb));
		if (ret)
			kfree_skb(skb);

		KTEST_EXPECT_MSG(t, ret == 0 && sk->sk_state == TCP_CLOSE && f.destroyed == c.orphan,
				 "%s: ret %d state %s destroyed %d", c.what, ret,
				 tsta_state_names[sk->sk_state], f.destroyed);
		KTEST_EXPECT_MSG(t, f.xmits == 1 && f.last_flags == A && f.last_ack == STM_IRS + 2,
				 "%s: %d sent, flags %#x ack %u", c.what, f.xmits, f.last_flags,
				 f.last_ack - STM_IRS);
		KTEST_EXPECT_MSG(t, f.state_changes == c.state_changes, "%s: %d state changes",
				 c.what, f.state_changes);
		// The orphan's queues are its destruction's to empty.
		if (!c.orphan)
			KTEST_EXPECT_MSG(t, skb_queue_empty(&tp->out_of_order_queue),
					 "%s: out-of-order queue kept", c.what);
		stm_down(&f);
	}
}

// The ACK of a SYN-ACK goes in the SYN-ACK's own buffer where the CPU's place would have kept
// it for that ACK: a plain, linear buffer of the ACK's class holding the sender's counted route,
// whatever the place holds, which stays there. One with a borrowed route goes through the place
// as before (the ACK takes it from there when the place was empty), and a cloned one is freed,
// the ACK's buffer coming from the place or the caches. The SYN-ACK's route reference is given
// back in every case, once.
static void synsent_ack_takes_synack_buffer(struct ktest *t)
{
	static const struct {
		const char *what;
		bool counted, place_full, cloned;
		bool in_synack; // the ACK went in the SYN-ACK's buffer
	} cases[] = {
		{ "counted route", true, false, false, true },
		{ "counted route, place full", true, true, false, true },
		{ "borrowed route", false, false, false, true },
		{ "borrowed route, place full", false, true, false, false },
		{ "cloned", true, false, true, false },
	};
	struct lo_guard lo;
	struct rtable *rt = ip_route_output(&init_net, htonl(0x7f000001), 0, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(rt));
	struct dst_entry *dst = &rt->dst;

	for (const auto &c : cases) {
		struct stm_fx f;

		KTEST_ASSERT(t, stm_up(t, &f, TCP_ESTABLISHED));
		tsta_enter(&f, TCP_SYN_SENT);
		struct sk_buff *skb = stm_seg(S | A, STM_IRS, STM_ISS + 1, 0);
		struct sk_buff *placed = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
		KTEST_ASSERT(t, skb && placed);
		int refs = atomic_read(&dst->__refcnt);
		if (c.counted)
			skb_dst_set(skb, dst_clone(dst));
		else
			skb_dst_set_noref(skb, dst);
		struct sk_buff *clone = c.cloned ? skb_clone(skb, GFP_KERNEL) : nullptr;
		KTEST_ASSERT(t, !c.cloned || clone);
		// A freed header may come straight back from its cache: the data area tells.
		const unsigned char *head = skb->head;
		skb_spares_drain();
		bool kept = !c.place_full || skb_spare_keep(placed);
		int ret = tcp_rcv_state_process(f.sk, skb, tcp_hdr(skb));
		struct sk_buff *left = this_cpu_read(skb_spare);
		KTEST_EXPECT_MSG(t, kept, "%s: place not filled", c.what);
		KTEST_EXPECT_MSG(t, ret == 0 && f.sk->sk_state == TCP_ESTABLISHED && f.xmits == 1 &&
					    f.last_flags == A,
				 "%s: ret %d state %d, %d sent, flags %#x", c.what, ret,
				 f.sk->sk_state, f.xmits, f.last_flags);
		bool in_synack = f.last_skb == skb && f.last_head == head;
		KTEST_EXPECT_MSG(t, in_synack == c.in_synack, "%s: ACK in %s", c.what,
				 in_synack ? "the SYN-ACK" : "another buffer");
		// A full place keeps its buffer when the SYN-ACK served, and gives it to the ACK
		// otherwise; the SYN-ACK's own keep never fills it.
		if (c.place_full)
			KTEST_EXPECT_MSG(t, (left == placed) == c.in_synack, "%s: place holds %p, %p put",
					 c.what, left, placed);
		KTEST_EXPECT_MSG(t, left != skb, "%s: SYN-ACK left in the place", c.what);
		kfree_skb(clone);
		KTEST_EXPECT_MSG(t, atomic_read(&dst->__refcnt) == refs, "%s: route count %d, was %d",
				 c.what, atomic_read(&dst->__refcnt), refs);
		// The placed buffer is the ACK's, freed once sent, or the place's, drained below.
		if (!c.place_full)
			kfree_skb(placed);
		skb_spares_drain();
		stm_down(&f);
	}
	ip_rt_put(rt);
}

KTEST_SUITE(tcp_state, KTEST_CASE(state_table), KTEST_CASE(established_count_follows_the_state),
	    KTEST_CASE(listen_syn),
	    KTEST_CASE(synsent_reset_undoes_options), KTEST_CASE(synsent_synack_numbers),
	    KTEST_CASE(synsent_synack_sizes),
	    KTEST_CASE(synsent_delayed_ack), KTEST_CASE(synsent_ack_takes_synack_buffer), KTEST_CASE(simultaneous_open),
	    KTEST_CASE(simultaneous_close), KTEST_CASE(finwait1_orphan), KTEST_CASE(finwait1_orphan_fin_ack),
	    KTEST_CASE(finwait2_time_follows_rto), KTEST_CASE(shutdown_rejects_data),
	    KTEST_CASE(refused_ack_drops_data), KTEST_CASE(reset_errors),
	    KTEST_CASE(synrecv_numbers), KTEST_CASE(handshake_sends_and_wakes),
	    KTEST_CASE(synrecv_rtt_sample),
	    KTEST_CASE(handshake_starts_the_algorithm),
	    KTEST_CASE(finish_connect), KTEST_CASE(finish_connect_checks_the_route),
	    KTEST_CASE(synsent_timestamp_echo), KTEST_CASE(synsent_fastopen_data),
	    KTEST_CASE(time_wait_stops_the_timers), KTEST_CASE(finwait2_fin_ends_the_sock));
