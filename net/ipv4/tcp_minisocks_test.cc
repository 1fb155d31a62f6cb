// What TCP decides for its small sockets: segments for a pending request of a listener (a
// repeated SYN, a wrong ACK, out-of-window segments, resets, the deferred accept and a full
// accept queue) and segments for a TIME-WAIT socket in both of its substates, with the
// reference each answer leaves to the caller.
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/inet_common.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include "icmp_fixture.h"

#define TM_PEER IP4(10, 77, 0, 2)

// A segment as the receive entry leaves it: data at the TCP header, the control block filled.
static struct sk_buff *tm_seg(struct icmpns *ns, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags,
			      int payload, const u8 *opt = nullptr, int optlen = 0)
{
	u8 buf[80] = {};
	struct tcphdr *th = (struct tcphdr *)buf;
	int len = (int)sizeof(*th) + optlen + payload;

	th->source = htons(sport);
	th->dest = htons(dport);
	th->seq = htonl(seq);
	th->ack_seq = htonl(ack);
	th->doff = (u16)((sizeof(*th) + (unsigned int)optlen) / 4);
	if (optlen)
		memcpy(th + 1, opt, (size_t)optlen);
	buf[13] = flags;
	th->window = htons(1000);
	struct icmpns_pkt p = { TM_PEER, ICMPNS_LOCAL, IPPROTO_TCP, 0, 0, PACKET_HOST, buf, len };
	struct sk_buff *skb = icmpns_rx(ns, &p);

	if (!skb)
		return nullptr;
	skb_pull(skb, ip_hdr(skb)->ihl * 4);
	skb_reset_transport_header(skb);
	memmove(&TCP_SKB_CB(skb)->header.h4, IPCB(skb), sizeof(struct inet_skb_parm));
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN) +
				   (u32)payload;
	TCP_SKB_CB(skb)->ack_seq = ack;
	TCP_SKB_CB(skb)->tcp_flags = flags;
	TCP_SKB_CB(skb)->tcp_tw_isn = 0;
	return skb;
}

// ---- TIME-WAIT ---------------------------------------------------------------------------

static void tm_tw_noop(unsigned long)
{
}

// A TIME-WAIT socket that has seen the peer's data up to rcv_nxt and sent up to snd_nxt, with
// its timer running as tcp_time_wait leaves it; the test holds one reference besides the
// caller's and the timer's.
static struct inet_timewait_sock *tm_tw(struct net *net, int substate, u32 rcv_nxt, u32 snd_nxt)
{
	struct kmem_cache *slab = tcp_prot.twsk_prot->twsk_slab;
	struct inet_timewait_sock *tw = (struct inet_timewait_sock *)kmem_cache_zalloc(slab, GFP_KERNEL);

	if (!tw)
		return nullptr;
	tw->tw_prot = &tcp_prot;
	tw->tw_net = net;
	tw->tw_family = AF_INET;
	tw->tw_state = TCP_TIME_WAIT;
	tw->tw_substate = (unsigned char)substate;
	tw->tw_dr = &tcp_death_row;
	tw->tw_timeout = TCP_TIMEWAIT_LEN;
	setup_timer(&tw->tw_timer, tm_tw_noop, 0);
	atomic_set(&tw->tw_refcnt, 2);
	tcp_twsk((struct sock *)tw)->tw_rcv_nxt = rcv_nxt;
	tcp_twsk((struct sock *)tw)->tw_snd_nxt = snd_nxt;
	tcp_twsk((struct sock *)tw)->tw_rcv_wnd = 4000;
	inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
	return tw;
}

// A socket freed with its timer still pending would leave the timer in the wheel.
static void tm_tw_release(struct inet_timewait_sock *tw)
{
	inet_twsk_deschedule(tw);
	while (atomic_read(&tw->tw_refcnt) > 0)
		inet_twsk_put(tw);
}

static void timewait_segments(struct ktest *t)
{
	static const struct {
		const char *what;
		int substate;
		int seq_off; // from tw_rcv_nxt
		u8 flags;
		int payload;
		u32 snd_nxt;
		enum tcp_tw_status want;
		u32 isn; // for TCP_TW_SYN
		int new_substate;
		int rcv_nxt_off; // tw_rcv_nxt afterwards
		bool killed; // the socket ended: its timer stopped with the timer's reference
		int rfc1337;
	} rows[] = {
		{ "FIN-WAIT-2, new data", TCP_FIN_WAIT2, 0, TCPHDR_ACK, 10, 500, TCP_TW_RST, 0,
		  TCP_FIN_WAIT2, 0, true },
		{ "FIN-WAIT-2, the FIN", TCP_FIN_WAIT2, 0, TCPHDR_ACK | TCPHDR_FIN, 0, 500, TCP_TW_ACK,
		  0, TCP_TIME_WAIT, 1 },
		{ "FIN-WAIT-2, data and FIN", TCP_FIN_WAIT2, 0, TCPHDR_ACK | TCPHDR_FIN, 5, 500,
		  TCP_TW_RST, 0, TCP_FIN_WAIT2, 0, true },
		{ "FIN-WAIT-2, reset", TCP_FIN_WAIT2, 0, TCPHDR_RST, 0, 500, TCP_TW_SUCCESS, 0,
		  TCP_FIN_WAIT2, 0, true },
		{ "FIN-WAIT-2, old duplicate ACK", TCP_FIN_WAIT2, -10, TCPHDR_ACK, 0, 500,
		  TCP_TW_ACK, 0, TCP_FIN_WAIT2, 0 },
		{ "TIME-WAIT, new SYN", TCP_TIME_WAIT, 100, TCPHDR_SYN, 0, 500, TCP_TW_SYN, 500 + 65537,
		  TCP_TIME_WAIT, 0 },
		{ "TIME-WAIT, new SYN past the wrap", TCP_TIME_WAIT, 1, TCPHDR_SYN, 0, 0xfffeffffu,
		  TCP_TW_SYN, 1, TCP_TIME_WAIT, 0 },
		{ "TIME-WAIT, old SYN", TCP_TIME_WAIT, -100, TCPHDR_SYN, 0, 500, TCP_TW_ACK, 0,
		  TCP_TIME_WAIT, 0 },
		{ "TIME-WAIT, repeated FIN", TCP_TIME_WAIT, -1, TCPHDR_ACK | TCPHDR_FIN, 0, 500,
		  TCP_TW_ACK, 0, TCP_TIME_WAIT, 0 },
		{ "TIME-WAIT, exact reset", TCP_TIME_WAIT, 0, TCPHDR_RST, 0, 500, TCP_TW_SUCCESS, 0,
		  TCP_TIME_WAIT, 0, true },
		// The full wait protects a new incarnation from old duplicates: the reset only
		// restarts it.
		{ "TIME-WAIT, exact reset, rfc1337", TCP_TIME_WAIT, 0, TCPHDR_RST, 0, 500,
		  TCP_TW_SUCCESS, 0, TCP_TIME_WAIT, 0, false, 1 },
		// A blind reset must hit the exact sequence number.
		{ "TIME-WAIT, reset off the sequence", TCP_TIME_WAIT, 5, TCPHDR_RST, 0, 500,
		  TCP_TW_SUCCESS, 0, TCP_TIME_WAIT, 0 },
		{ "TIME-WAIT, exact empty ACK", TCP_TIME_WAIT, 0, TCPHDR_ACK, 0, 500, TCP_TW_SUCCESS, 0,
		  TCP_TIME_WAIT, 0 },
	};
	struct icmpns ns;
	const u32 rcv_nxt = 0x10000;
	const int saved_rfc1337 = sysctl_tcp_rfc1337;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct inet_timewait_sock *tw = tm_tw(ns.net, r.substate, rcv_nxt, r.snd_nxt);
		KTEST_ASSERT(t, tw);
		local_bh_disable();
		rcu_read_lock();
		struct sk_buff *skb = tm_seg(&ns, 40000, 80, rcv_nxt + (u32)r.seq_off, r.snd_nxt,
					     r.flags, r.payload);
		enum tcp_tw_status got = TCP_TW_SUCCESS;
		sysctl_tcp_rfc1337 = r.rfc1337;
		if (skb)
			got = tcp_timewait_state_process(tw, skb, tcp_hdr(skb));
		sysctl_tcp_rfc1337 = saved_rfc1337;
		rcu_read_unlock();
		local_bh_enable();
		KTEST_ASSERT(t, skb);

		KTEST_EXPECT_MSG(t, got == r.want, "%s: %d", r.what, got);
		// An answer to send keeps the caller's reference; every other one has released it.
		// A reset, sent or received, ends the socket: its timer and the timer's reference
		// are gone; otherwise the timer runs on with its reference.
		bool kept = got == TCP_TW_ACK || got == TCP_TW_SYN;
		KTEST_EXPECT_MSG(t, atomic_read(&tw->tw_refcnt) == 1 + kept + !r.killed,
				 "%s: refs %d", r.what, atomic_read(&tw->tw_refcnt));
		KTEST_EXPECT_MSG(t, timer_pending(&tw->tw_timer) == !r.killed, "%s: timer %d", r.what,
				 timer_pending(&tw->tw_timer));
		if (got == TCP_TW_SYN)
			KTEST_EXPECT_MSG(t, TCP_SKB_CB(skb)->tcp_tw_isn == r.isn, "%s: isn %u", r.what,
					 TCP_SKB_CB(skb)->tcp_tw_isn);
		KTEST_EXPECT_MSG(t, tw->tw_substate == r.new_substate, "%s", r.what);
		KTEST_EXPECT_MSG(t, tcp_twsk((struct sock *)tw)->tw_rcv_nxt == rcv_nxt + (u32)r.rcv_nxt_off,
				 "%s", r.what);
		kfree_skb(skb);
		tm_tw_release(tw);
	}
	icmpns_stop(&ns);
}

KTEST_SUITE(tcp_timewait, KTEST_CASE(timewait_segments));

// ---- requests ----------------------------------------------------------------------------

struct tm_lsn {
	struct socket *sock;
	struct request_sock *req;
};

#define TM_ISN 1000000u
#define TM_PEER_ISN 5000u

// A listener on port 80 of the namespace and one request from 10.77.0.2:40000 whose SYN-ACK
// is out: the request's own sequence TM_ISN, the peer's TM_PEER_ISN.
static bool tm_listen(struct ktest *t, struct icmpns *ns, struct tm_lsn *l)
{
	int err = __sock_create(ns->net, PF_INET, SOCK_STREAM, IPPROTO_TCP, &l->sock, 1);

	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return false;
	struct sock *sk = l->sock->sk;

	// Bound as listen(2) binds it: a child inherits the listener's port bucket.
	lock_sock(sk);
	sk->sk_state = TCP_LISTEN;
	err = sk->sk_prot->get_port(sk, 80);
	inet_sk(sk)->inet_sport = htons(80);
	sk->sk_max_ack_backlog = 8;
	if (err)
		sk->sk_state = TCP_CLOSE;
	release_sock(sk);
	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		sock_release(l->sock);
		return false;
	}

	l->req = reqsk_alloc(&tcp_request_sock_ops, sk);
	KTEST_EXPECT(t, l->req != nullptr);
	if (!l->req) {
		sock_release(l->sock);
		return false;
	}
	struct request_sock *req = l->req;
	struct tcp_request_sock *treq = tcp_rsk(req);
	memset(&req->__req_common, 0, sizeof(req->__req_common));
	req->__req_common.skc_family = AF_INET;
	req->__req_common.skc_state = TCP_NEW_SYN_RECV;
	req->__req_common.skc_net = ns->net;
	req->__req_common.skc_rcv_saddr = ICMPNS_LOCAL;
	req->__req_common.skc_daddr = TM_PEER;
	req->__req_common.skc_num = 80;
	req->__req_common.skc_dport = htons(40000);
	atomic_set(&req->rsk_refcnt, 1);
	req->mss = 1460;
	req->num_retrans = 0;
	req->num_timeout = 0;
	req->cookie_ts = 0;
	req->rcv_wnd = 29200;
	req->window_clamp = 65535;
	req->ts_recent = 0;
	req->sk = nullptr;
	req->dl_next = nullptr;
	setup_timer(&req->rsk_timer, tm_tw_noop, 0);
	treq->af_specific = &tcp_request_sock_ipv4_ops;
	treq->tfo_listener = false;
	treq->rcv_isn = TM_PEER_ISN;
	treq->rcv_nxt = TM_PEER_ISN + 1;
	treq->snt_isn = TM_ISN;
	treq->snt_synack = tcp_time_stamp;
	treq->last_oow_ack_time = 0;
	treq->tstamp_ok = treq->sack_ok = treq->wscale_ok = treq->ecn_ok = 0;
	treq->acked = 0;
	treq->no_srccheck = 0;
	treq->opt = nullptr;
	treq->synack_dst = nullptr;
	return true;
}

static void tm_unlisten(struct tm_lsn *l)
{
	reqsk_put(l->req);
	lock_sock(l->sock->sk);
	tcp_set_state(l->sock->sk, TCP_CLOSE);
	release_sock(l->sock->sk);
	sock_release(l->sock);
}

static struct sock *tm_check(struct icmpns *ns, struct tm_lsn *l, u32 seq, u32 ack, u8 flags,
			     int payload, const u8 *opt = nullptr, int optlen = 0)
{
	struct sock *sk = l->sock->sk;
	struct sock *got = nullptr;

	local_bh_disable();
	rcu_read_lock();
	struct sk_buff *skb = tm_seg(ns, 40000, 80, seq, ack, flags, payload, opt, optlen);
	if (skb) {
		bh_lock_sock(sk);
		got = tcp_check_req(sk, skb, l->req, false);
		bh_unlock_sock(sk);
		kfree_skb(skb);
	}
	rcu_read_unlock();
	local_bh_enable();
	return got;
}

static unsigned long tm_netmib(struct net *net, int field)
{
	return snmp_fold_field(net->mib.net_statistics, field);
}

// The answers a listener gives for segments that do not complete the handshake.
static void request_segments(struct ktest *t)
{
	static const struct {
		const char *what;
		int seq_off; // from the peer's ISN + 1
		int ack_off; // from our ISN + 1
		u8 flags;
		bool is_listener; // the caller is to reset
		bool ack_sent; // an ACK went to the peer
		int embryonic; // NORVO_MIB_EMBRYONICRSTS
		int attempt_fails;
	} rows[] = {
		{ "ACK for a sequence we never sent", 0, 5, TCPHDR_ACK, true, false, 0, 0 },
		{ "segment beyond the window", 40000, 0, TCPHDR_ACK, false, true, 0, 0 },
		{ "reset beyond the window", 40000, 0, TCPHDR_RST, false, false, 0, 0 },
		{ "reset in the window", 0, 0, TCPHDR_RST, false, false, 1, 1 },
		{ "no ACK", 0, 0, TCPHDR_PSH, false, false, 0, 0 },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct tm_lsn l;

		KTEST_ASSERT(t, tm_listen(t, &ns, &l));
		unsigned long emb = tm_netmib(ns.net, NORVO_MIB_EMBRYONICRSTS);
		unsigned long fails = snmp_fold_field(ns.net->mib.tcp_statistics, TCP_MIB_ATTEMPTFAILS);

		struct sock *got = tm_check(&ns, &l, TM_PEER_ISN + 1 + (u32)r.seq_off,
					    TM_ISN + 1 + (u32)r.ack_off, r.flags, 0);
		KTEST_EXPECT_MSG(t, got == (r.is_listener ? l.sock->sk : nullptr), "%s", r.what);
		struct sk_buff *c = icmpns_take(&ns);
		KTEST_EXPECT_MSG(t, (c != nullptr) == r.ack_sent, "%s", r.what);
		if (c) {
			const struct iphdr *iph = (const struct iphdr *)skb_network_header(c);
			const struct tcphdr *th = (const struct tcphdr *)((const u8 *)iph + iph->ihl * 4);
			KTEST_EXPECT(t, th->ack && !th->rst && !th->syn);
			KTEST_EXPECT_EQ(t, ntohl(th->seq), TM_ISN + 1);
			KTEST_EXPECT_EQ(t, ntohl(th->ack_seq), TM_PEER_ISN + 1);
			kfree_skb(c);
		}
		KTEST_EXPECT_MSG(t, tm_netmib(ns.net, NORVO_MIB_EMBRYONICRSTS) - emb ==
					    (unsigned long)r.embryonic, "%s", r.what);
		KTEST_EXPECT_MSG(t, snmp_fold_field(ns.net->mib.tcp_statistics, TCP_MIB_ATTEMPTFAILS) -
					    fails == (unsigned long)r.attempt_fails, "%s", r.what);
		KTEST_EXPECT_EQ(t, tcp_rsk(l.req)->acked, 0);
		tm_unlisten(&l);
	}
	icmpns_stop(&ns);
}

// The peer's SYN again (our SYN-ACK was lost): a fresh SYN-ACK, and the request's timer pushed
// out by its current time-out; a repeat within the rate limit draws nothing.
static void repeated_syn(struct ktest *t)
{
	struct icmpns ns;
	struct tm_lsn l;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	KTEST_ASSERT(t, tm_listen(t, &ns, &l));
	l.req->num_timeout = 1;
	mod_timer(&l.req->rsk_timer, jiffies + HZ / 4);
	unsigned long now = jiffies;
	unsigned long synretrans = tm_netmib(ns.net, NORVO_MIB_TCPSYNRETRANS);

	KTEST_EXPECT(t, tm_check(&ns, &l, TM_PEER_ISN, 0, TCPHDR_SYN, 0) == nullptr);
	struct sk_buff *c = icmpns_take(&ns);
	KTEST_EXPECT(t, c != nullptr);
	if (c) {
		const struct iphdr *iph = (const struct iphdr *)skb_network_header(c);
		const struct tcphdr *th = (const struct tcphdr *)((const u8 *)iph + iph->ihl * 4);
		KTEST_EXPECT(t, th->syn && th->ack && !th->rst);
		KTEST_EXPECT_EQ(t, ntohl(th->seq), TM_ISN);
		KTEST_EXPECT_EQ(t, ntohl(th->ack_seq), TM_PEER_ISN + 1);
		kfree_skb(c);
	}
	KTEST_EXPECT_EQ(t, tm_netmib(ns.net, NORVO_MIB_TCPSYNRETRANS) - synretrans, 1UL);
	KTEST_EXPECT(t, timer_pending(&l.req->rsk_timer));
	unsigned long left = l.req->rsk_timer.expires - now;
	const unsigned long timeout = TCP_TIMEOUT_INIT << 1;
	KTEST_EXPECT_MSG(t, left >= timeout && left <= timeout + timeout / 256 + 2,
			 "timer in %lu", left);

	unsigned long skipped = tm_netmib(ns.net, NORVO_MIB_TCPACKSKIPPEDSYNRECV);
	KTEST_EXPECT(t, tm_check(&ns, &l, TM_PEER_ISN, 0, TCPHDR_SYN, 0) == nullptr);
	KTEST_EXPECT_EQ(t, icmpns_count(&ns), 0);
	KTEST_EXPECT_EQ(t, tm_netmib(ns.net, NORVO_MIB_TCPACKSKIPPEDSYNRECV) - skipped, 1UL);
	KTEST_EXPECT_EQ(t, tm_netmib(ns.net, NORVO_MIB_TCPSYNRETRANS) - synretrans, 1UL);
	KTEST_EXPECT_EQ(t, tcp_rsk(l.req)->acked, 0);

	// The request is freed with the listener: its timer must not outlive it.
	del_timer_sync(&l.req->rsk_timer);
	tm_unlisten(&l);
	icmpns_stop(&ns);
}

// The final ACK with the accept queue full: ignored and remembered, or, with
// tcp_abort_on_overflow, answered with a reset; both count an overflow and a drop. With
// TCP_DEFER_ACCEPT a bare ACK only marks the request.
static void final_ack_not_accepted(struct ktest *t)
{
	static const struct {
		const char *what;
		bool full;
		int abort;
		u8 defer;
		bool reset;
		int overflows;
	} rows[] = {
		{ "queue full", true, 0, 0, false, 1 },
		{ "queue full, abort on overflow", true, 1, 0, true, 1 },
		{ "deferred accept", false, 0, 3, false, 0 },
	};
	struct icmpns ns;
	int saved_abort = sysctl_tcp_abort_on_overflow;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct tm_lsn l;

		KTEST_ASSERT(t, tm_listen(t, &ns, &l));
		struct sock *sk = l.sock->sk;
		if (r.full)
			sk->sk_ack_backlog = sk->sk_max_ack_backlog + 1;
		inet_csk(sk)->icsk_accept_queue.rskq_defer_accept = r.defer;
		sysctl_tcp_abort_on_overflow = r.abort;
		unsigned long over = tm_netmib(ns.net, NORVO_MIB_LISTENOVERFLOWS);
		unsigned long drops = tm_netmib(ns.net, NORVO_MIB_LISTENDROPS);

		struct sock *got = tm_check(&ns, &l, TM_PEER_ISN + 1, TM_ISN + 1, TCPHDR_ACK, 0);
		KTEST_EXPECT_MSG(t, got == nullptr, "%s", r.what);
		KTEST_EXPECT_MSG(t, tcp_rsk(l.req)->acked == !r.reset, "%s", r.what);
		KTEST_EXPECT_MSG(t, tm_netmib(ns.net, NORVO_MIB_LISTENOVERFLOWS) - over ==
					    (unsigned long)r.overflows, "%s", r.what);
		KTEST_EXPECT_MSG(t, tm_netmib(ns.net, NORVO_MIB_LISTENDROPS) - drops ==
					    (unsigned long)r.overflows, "%s", r.what);
		struct sk_buff *c = icmpns_take(&ns);
		KTEST_EXPECT_MSG(t, (c != nullptr) == r.reset, "%s", r.what);
		if (c) {
			const struct iphdr *iph = (const struct iphdr *)skb_network_header(c);
			const struct tcphdr *th = (const struct tcphdr *)((const u8 *)iph + iph->ihl * 4);
			KTEST_EXPECT(t, th->rst);
			KTEST_EXPECT_EQ(t, ntohl(th->seq), TM_ISN + 1);
			kfree_skb(c);
		}
		sk->sk_ack_backlog = 0;
		tm_unlisten(&l);
	}
	sysctl_tcp_abort_on_overflow = saved_abort;
	icmpns_stop(&ns);
}

// A request's timestamp check: an older stamp than the request's is refused with an ACK, an
// accepted one becomes the request's; the usual aligned layout and any other give the same,
// and with timestamps off the option is not looked at.
static void request_timestamps(struct ktest *t)
{
	static const struct {
		const char *what;
		bool aligned; // NOP, NOP, timestamp; else the timestamp first and the NOPs after
		int timestamps; // the sysctl
		u32 recent; // the request's stamp before
		u32 tsval;
		bool refused;
		u32 want_recent;
	} rows[] = {
		{ "aligned, newer", true, 1, 1000, 2000, false, 2000 },
		{ "aligned, older", true, 1, 1000, 100, true, 1000 },
		{ "aligned, equal", true, 1, 1000, 1000, false, 1000 },
		{ "aligned, newer across the wrap", true, 1, 0xfffffff0u, 0x10, false, 0x10 },
		{ "aligned, older across the wrap", true, 1, 0x10, 0xfffffff0u, true, 0x10 },
		// Older by the sequence rule, but a request that saw no stamp compares none.
		{ "aligned, older than no stamp", true, 1, 0, 0x90000000u, false, 0x90000000u },
		{ "aligned, timestamps off", true, 0, 1000, 100, false, 1000 },
		{ "other layout, newer", false, 1, 1000, 2000, false, 2000 },
		{ "other layout, older", false, 1, 1000, 100, true, 1000 },
		{ "other layout, timestamps off", false, 0, 1000, 100, false, 1000 },
	};
	int saved_ts = sysctl_tcp_timestamps;
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		u8 opt[TCPOLEN_TSTAMP_ALIGNED] = {};
		int at = r.aligned ? 2 : 0;
		struct tm_lsn l;

		if (r.aligned) {
			opt[0] = opt[1] = TCPOPT_NOP;
		} else {
			opt[10] = opt[11] = TCPOPT_NOP;
		}
		opt[at] = TCPOPT_TIMESTAMP;
		opt[at + 1] = TCPOLEN_TIMESTAMP;
		const __be32 stamps[2] = { htonl(r.tsval), htonl(7) };
		memcpy(opt + at + 2, stamps, sizeof(stamps));
		KTEST_ASSERT(t, tm_listen(t, &ns, &l));
		l.req->ts_recent = r.recent;
		unsigned long paws = tm_netmib(ns.net, NORVO_MIB_PAWSESTABREJECTED);

		sysctl_tcp_timestamps = r.timestamps;
		struct sock *got = tm_check(&ns, &l, TM_PEER_ISN + 1, 0, TCPHDR_PSH, 0, opt,
					    (int)sizeof(opt));
		sysctl_tcp_timestamps = saved_ts;
		KTEST_EXPECT_MSG(t, got == nullptr, "%s", r.what);
		struct sk_buff *c = icmpns_take(&ns);
		KTEST_EXPECT_MSG(t, (c != nullptr) == r.refused, "%s: ACK", r.what);
		kfree_skb(c);
		KTEST_EXPECT_MSG(t, tm_netmib(ns.net, NORVO_MIB_PAWSESTABREJECTED) - paws ==
					    (unsigned long)r.refused, "%s: count", r.what);
		KTEST_EXPECT_MSG(t, l.req->ts_recent == r.want_recent, "%s: recent %u", r.what,
				 l.req->ts_recent);
		tm_unlisten(&l);
	}
	icmpns_stop(&ns);
}

// The child the handshake's last ACK makes of `req`; with `ca`, its congestion control taken
// next from the route `dst` (or none), as the family's set-up takes it (IPv4's in line).
static struct sock *tm_child(struct icmpns *ns, struct sock *sk, struct request_sock *req,
			     bool ca, struct dst_entry *dst)
{
	local_bh_disable();
	rcu_read_lock();
	struct sk_buff *skb = tm_seg(ns, 40000, 80, TM_PEER_ISN + 1, TM_ISN + 1, TCPHDR_ACK, 0);
	struct sock *child = skb ? tcp_create_openreq_child(sk, req, skb) : nullptr;
	if (child && ca)
		tcp_ca_openreq_child(child, dst);
	kfree_skb(skb);
	rcu_read_unlock();
	local_bh_enable();
	return child;
}

// The child's options are the request's, never the listener's: each flag of the word, the
// scales only with scaling, SACK with forward acknowledgment's mark when that is on, and the
// window clamp held to 16 bits without scaling.
static void child_takes_request_options(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 tstamp, sack, wscale, snd_wscale, rcv_wscale;
		int fack;
		u32 clamp;
		u8 want_sack;
		u32 want_clamp;
	} rows[] = {
		{ "no options", 0, 0, 0, 7, 9, 1, 100000, 0, 65535 },
		{ "all, forward acks", 1, 1, 1, 7, 9, 1, 100000, 3, 100000 },
		{ "SACK alone, no forward acks", 0, 1, 0, 0, 0, 0, 100000, 1, 65535 },
		{ "scaling alone", 0, 0, 1, 14, 2, 1, 70000, 0, 70000 },
		{ "timestamps alone", 1, 0, 0, 3, 3, 1, 1000, 0, 1000 },
	};
	int saved_fack = sysctl_tcp_fack;
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct tm_lsn l;

		KTEST_ASSERT(t, tm_listen(t, &ns, &l));
		struct sock *sk = l.sock->sk;
		struct tcp_options_received saved = tcp_sk(sk)->rx_opt;
		struct tcp_request_sock *treq = tcp_rsk(l.req);

		// Every flag of the listener's own set, so that a copied one shows.
		tcp_sk(sk)->rx_opt.saw_tstamp = tcp_sk(sk)->rx_opt.dsack = 1;
		tcp_sk(sk)->rx_opt.tstamp_ok = tcp_sk(sk)->rx_opt.wscale_ok = 1;
		tcp_sk(sk)->rx_opt.sack_ok = 15;
		tcp_sk(sk)->rx_opt.snd_wscale = tcp_sk(sk)->rx_opt.rcv_wscale = 15;
		treq->tstamp_ok = r.tstamp;
		treq->sack_ok = r.sack;
		treq->wscale_ok = r.wscale;
		treq->snd_wscale = r.snd_wscale;
		treq->rcv_wscale = r.rcv_wscale;
		l.req->window_clamp = r.clamp;
		sysctl_tcp_fack = r.fack;

		struct sock *child = tm_child(&ns, sk, l.req, false, nullptr);
		sysctl_tcp_fack = saved_fack;
		tcp_sk(sk)->rx_opt = saved;
		KTEST_EXPECT_MSG(t, child, "%s", r.what);
		if (!child) {
			tm_unlisten(&l);
			continue;
		}

		const struct tcp_sock *ctp = tcp_sk(child);
		u8 snd = r.wscale ? r.snd_wscale : 0, rcv = r.wscale ? r.rcv_wscale : 0;
		KTEST_EXPECT_MSG(t, !ctp->rx_opt.saw_tstamp && !ctp->rx_opt.dsack, "%s", r.what);
		KTEST_EXPECT_MSG(t, ctp->rx_opt.tstamp_ok == r.tstamp, "%s: timestamps %u", r.what,
				 ctp->rx_opt.tstamp_ok);
		KTEST_EXPECT_MSG(t, ctp->rx_opt.wscale_ok == r.wscale, "%s: scaling %u", r.what,
				 ctp->rx_opt.wscale_ok);
		KTEST_EXPECT_MSG(t, ctp->rx_opt.sack_ok == r.want_sack, "%s: SACK %u", r.what,
				 ctp->rx_opt.sack_ok);
		KTEST_EXPECT_MSG(t, ctp->rx_opt.snd_wscale == snd && ctp->rx_opt.rcv_wscale == rcv,
				 "%s: scales %u/%u", r.what, ctp->rx_opt.snd_wscale,
				 ctp->rx_opt.rcv_wscale);
		KTEST_EXPECT_MSG(t, ctp->rx_opt.num_sacks == 0, "%s", r.what);
		KTEST_EXPECT_MSG(t, ctp->window_clamp == r.want_clamp, "%s: clamp %u", r.what,
				 ctp->window_clamp);
		KTEST_EXPECT_MSG(t, ctp->snd_wnd == 1000u << snd && ctp->max_window == ctp->snd_wnd,
				 "%s: window %u", r.what, ctp->snd_wnd);
		KTEST_EXPECT_MSG(t, ctp->tcp_header_len ==
					    sizeof(struct tcphdr) + (r.tstamp ? TCPOLEN_TSTAMP_ALIGNED : 0),
				 "%s: header %u", r.what, ctp->tcp_header_len);

		local_bh_disable();
		inet_csk_prepare_forced_close(child);
		tcp_done(child);
		local_bh_enable();
		tm_unlisten(&l);
	}
	icmpns_stop(&ns);
}

static int tm_ca_states[2], tm_ca_state_calls;

static void tm_ca_set_state(struct sock *, u8 state)
{
	if (tm_ca_state_calls < 2)
		tm_ca_states[tm_ca_state_calls] = state;
	tm_ca_state_calls++;
}

static struct tcp_congestion_ops tm_ca_hears_state = {
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.set_state = tm_ca_set_state,
	.name = "tmstate",
};

// A child starts in the open state whatever its listener's was: an algorithm the user chose for
// the listener, which the child keeps, hears the change once; CUBIC, the default, is given it
// without its hook, which acts on the loss state alone.
static void child_enters_open_state(struct ktest *t)
{
	static const struct {
		const char *what;
		struct tcp_congestion_ops *ca; // the user's choice, or the default
		int calls;
	} rows[] = {
		{ "the default", nullptr, 0 },
		{ "an algorithm that hears states", &tm_ca_hears_state, 1 },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct tm_lsn l;

		KTEST_ASSERT(t, tm_listen(t, &ns, &l));
		struct sock *sk = l.sock->sk;
		const struct tcp_congestion_ops *saved = inet_csk(sk)->icsk_ca_ops;

		if (r.ca) {
			inet_csk(sk)->icsk_ca_ops = r.ca;
			inet_csk(sk)->icsk_ca_setsockopt = 1;
		}
		inet_csk(sk)->icsk_ca_state = TCP_CA_Loss;
		tm_ca_state_calls = 0;

		struct sock *child = tm_child(&ns, sk, l.req, true, nullptr);
		inet_csk(sk)->icsk_ca_ops = saved;
		inet_csk(sk)->icsk_ca_setsockopt = 0;
		inet_csk(sk)->icsk_ca_state = TCP_CA_Open;
		KTEST_EXPECT_MSG(t, child, "%s", r.what);
		if (!child) {
			tm_unlisten(&l);
			continue;
		}
		KTEST_EXPECT_MSG(t, inet_csk(child)->icsk_ca_ops == (r.ca ? r.ca : &cubictcp),
				 "%s: algorithm %s", r.what, inet_csk(child)->icsk_ca_ops->name);
		KTEST_EXPECT_MSG(t, inet_csk(child)->icsk_ca_state == TCP_CA_Open, "%s: state %u",
				 r.what, inet_csk(child)->icsk_ca_state);
		KTEST_EXPECT_MSG(t, tm_ca_state_calls == r.calls && (!r.calls ||
								     tm_ca_states[0] == TCP_CA_Open),
				 "%s: %d calls, first state %d", r.what, tm_ca_state_calls,
				 tm_ca_states[0]);

		local_bh_disable();
		inet_csk_prepare_forced_close(child);
		tcp_done(child);
		local_bh_enable();
		tm_unlisten(&l);
	}
	icmpns_stop(&ns);
}

// A child's congestion control: the one its route names when that is registered and its module
// can be pinned, and with it whether the route locks it; else the listener's when the user chose
// it and its module can be pinned; else the system default. Every algorithm the child holds
// holds its module, which the child's end lets go.
static void child_takes_route_algorithm(struct ktest *t)
{
	static struct module tm_mod;
	static struct tcp_congestion_ops tm_ca_owned = {
		.ssthresh = tcp_reno_ssthresh,
		.cong_avoid = tcp_reno_cong_avoid,
		.name = "tmowned",
	};
	enum { NO_KEY, RENO, OWNED, UNKNOWN };
	static const struct {
		const char *what;
		int route; // the algorithm the route names
		bool locked; // and whether it locks it
		bool user_owned; // the listener's user chose the module's algorithm
		enum module_state state;
		const struct tcp_congestion_ops *want;
		bool want_locked;
		unsigned long refs; // the module's count while the child lives
	} rows[] = {
		{ "no route algorithm", NO_KEY, false, false, MODULE_STATE_LIVE, &cubictcp, false, 0 },
		{ "the route's", RENO, false, false, MODULE_STATE_LIVE, &tcp_reno, false, 0 },
		{ "the route's, locked", RENO, true, false, MODULE_STATE_LIVE, &tcp_reno, true, 0 },
		{ "the route's, over the user's", RENO, false, true, MODULE_STATE_LIVE, &tcp_reno,
		  false, 1 },
		{ "the route's module's", OWNED, true, false, MODULE_STATE_LIVE, &tm_ca_owned, true,
		  1 },
		{ "the route's module going", OWNED, true, false, MODULE_STATE_GOING, &cubictcp, false,
		  0 },
		{ "a key nobody has", UNKNOWN, true, false, MODULE_STATE_LIVE, &cubictcp, false, 0 },
		{ "the user's module's", NO_KEY, false, true, MODULE_STATE_LIVE, &tm_ca_owned, false,
		  2 },
		{ "the user's module going", NO_KEY, false, true, MODULE_STATE_GOING, &cubictcp, false,
		  1 },
	};
	struct icmpns ns;

	atomic_set(&tm_mod.refcnt, 1);
	tm_mod.state = MODULE_STATE_LIVE;
	tm_ca_owned.owner = &tm_mod;
	KTEST_ASSERT(t, tcp_register_congestion_control(&tm_ca_owned) == 0);
	if (!icmpns_start(t, &ns)) {
		tcp_unregister_congestion_control(&tm_ca_owned);
		return;
	}
	for (const auto &r : rows) {
		u32 metrics[RTAX_MAX] = {};
		struct dst_entry dst = {};
		struct tm_lsn l;

		if (!tm_listen(t, &ns, &l))
			break;
		struct sock *sk = l.sock->sk;
		const struct tcp_congestion_ops *saved = inet_csk(sk)->icsk_ca_ops;

		if (r.user_owned) {
			// The user's choice holds the module for the listener.
			KTEST_EXPECT(t, try_module_get(&tm_mod));
			inet_csk(sk)->icsk_ca_ops = &tm_ca_owned;
			inet_csk(sk)->icsk_ca_setsockopt = 1;
		}
		metrics[RTAX_CC_ALGO - 1] = r.route == RENO	 ? tcp_reno.key
					    : r.route == OWNED	 ? tm_ca_owned.key
					    : r.route == UNKNOWN ? 0x5a5a5a5a
								 : TCP_CA_UNSPEC;
		if (r.locked)
			metrics[RTAX_LOCK - 1] = 1 << RTAX_CC_ALGO;
		dst_init_metrics(&dst, metrics, true);
		tm_mod.state = r.state;

		struct sock *child = tm_child(&ns, sk, l.req, true, &dst);
		tm_mod.state = MODULE_STATE_LIVE;
		KTEST_EXPECT_MSG(t, child, "%s", r.what);
		if (child) {
			KTEST_EXPECT_MSG(t, inet_csk(child)->icsk_ca_ops == r.want, "%s: algorithm %s",
					 r.what, inet_csk(child)->icsk_ca_ops->name);
			KTEST_EXPECT_MSG(t, inet_csk(child)->icsk_ca_dst_locked == r.want_locked,
					 "%s: locked %u", r.what, inet_csk(child)->icsk_ca_dst_locked);
			KTEST_EXPECT_MSG(t, module_refcount(&tm_mod) == r.refs, "%s: count %lu",
					 r.what, module_refcount(&tm_mod));
			local_bh_disable();
			inet_csk_prepare_forced_close(child);
			tcp_done(child);
			local_bh_enable();
		}
		// The child's end gave back what it took: only the listener's hold is left.
		KTEST_EXPECT_MSG(t, module_refcount(&tm_mod) == (r.user_owned ? 1UL : 0UL),
				 "%s: count %lu after", r.what, module_refcount(&tm_mod));
		if (r.user_owned) {
			module_put(&tm_mod);
			inet_csk(sk)->icsk_ca_ops = saved;
			inet_csk(sk)->icsk_ca_setsockopt = 0;
		}
		tm_unlisten(&l);
	}
	icmpns_stop(&ns);
	tcp_unregister_congestion_control(&tm_ca_owned);
}

// A child made in memory left dirty: the clone leaves the connection's own fields as the
// allocator gave them, and the set-up must write every one but the SACK blocks, which it marks
// empty, the metrics entry's namespace and generation, whose entry it clears, and the
// out-of-order queue's lock, never taken. Two children made over memory dirtied with different
// bytes are alike to the object's last byte, once the pointers into each (its lists' heads) are
// taken relative to it and those are left out; a field the set-up missed shows each memory's
// byte.
static void child_over_dirty_memory(struct ktest *t)
{
	static const u8 poison[2] = { 0xa5, 0x5a };
	constexpr size_t from = sizeof(struct inet_connection_sock);
	constexpr size_t sacks = offsetof(struct tcp_sock, duplicate_sack);
	constexpr size_t sacks_end = offsetof(struct tcp_sock, tsq_node);
	constexpr size_t pad_at = offsetof(struct sk_buff_head, lock) + sizeof(spinlock_t);
	constexpr size_t pad = offsetof(struct tcp_sock, ucopy.prequeue) + pad_at;
	constexpr size_t ofo_lock = offsetof(struct tcp_sock, out_of_order_queue) +
				    offsetof(struct sk_buff_head, lock);
	struct icmpns ns;
	struct tm_lsn l;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	KTEST_ASSERT(t, tm_listen(t, &ns, &l));
	struct sock *sk = l.sock->sk;
	struct kmem_cache *slab = sk->sk_prot->slab;
	const size_t size = sk->sk_prot->obj_size;
	const size_t words = (size - from) / sizeof(unsigned long);
	unsigned long *image[2] = {
		(unsigned long *)kmalloc(size - from, GFP_KERNEL),
		(unsigned long *)kmalloc(size - from, GFP_KERNEL),
	};

	KTEST_ASSERT(t, slab && image[0] && image[1]);
	// No timestamps: their recent stamp is the second the child is made in.
	tcp_rsk(l.req)->tstamp_ok = 0;
	for (int i = 0; i < 2; i++) {
		local_bh_disable();
		rcu_read_lock();
		struct sk_buff *skb = tm_seg(&ns, 40000, 80, TM_PEER_ISN + 1, TM_ISN + 1,
					     TCPHDR_ACK, 0);
		// The allocator hands back the object this CPU freed last.
		struct sock *obj = (struct sock *)kmem_cache_alloc(slab, GFP_ATOMIC);
		struct sock *child = nullptr;

		if (obj) {
			void *security = obj->sk_security;

			memset(obj, poison[i], size);
			obj->sk_security = security;
			kmem_cache_free(slab, obj);
			child = skb ? tcp_create_openreq_child(sk, l.req, skb) : nullptr;
		}
		kfree_skb(skb);
		rcu_read_unlock();
		local_bh_enable();
		KTEST_ASSERT(t, child);
		KTEST_EXPECT_MSG(t, child == obj, "child %d not made in the dirtied object", i);
		memcpy(image[i], (const char *)child + from, size - from);
		// Nothing reads the tail padding of the queue head after its lock.
		memset((char *)image[i] + pad - from, 0, sizeof(struct sk_buff_head) - pad_at);
		KTEST_EXPECT_EQ(t, image[i][(sacks - from) / sizeof(long)], 0x01010101UL * poison[i]);
		KTEST_EXPECT_EQ(t, tcp_sk(child)->rx_opt.num_sacks, 0);
		KTEST_EXPECT_EQ(t, tcp_sk(child)->rx_opt.dsack, 0);
		KTEST_EXPECT(t, !tcp_sk(child)->tcpm_start);
		memset((char *)image[i] + sacks - from, 0, sacks_end - sacks);
		memset((char *)image[i] + ofo_lock - from, 0,
		       sizeof(struct sk_buff_head) - offsetof(struct sk_buff_head, lock));
		for (size_t j = 0; j < words; j++) {
			unsigned long v = image[i][j];

			if (v >= (unsigned long)child && v < (unsigned long)child + size)
				image[i][j] = v - (unsigned long)child;
		}
		local_bh_disable();
		inet_csk_prepare_forced_close(child);
		tcp_done(child);
		local_bh_enable();
	}
	size_t differ = ktest_first_differing_word(image[0], image[1], words);
	KTEST_EXPECT_MSG(t, differ == words, "offset %zu: %lx over %02x, %lx over %02x",
			 from + differ * sizeof(unsigned long), differ < words ? image[0][differ] : 0,
			 poison[0], differ < words ? image[1][differ] : 0, poison[1]);
	kfree(image[0]);
	kfree(image[1]);
	tm_unlisten(&l);
	icmpns_stop(&ns);
}

// socket(2)'s sock made in memory left dirty: the clear leaves the cork, the accept queue's
// padding, the transmit timers and some of TCP's own runs as the allocator gave them, and the
// rest must come out alike over memory dirtied with different bytes, to the object's last byte,
// once the pointers into it are taken relative to it. The cork's flow key is read only once
// connect has written all of it; the SACK blocks, the metrics entry's namespace and generation
// and the MTU probe's range only once written, as far as the counts (none) say, with the entry
// (none) and while a probe's size (none) is set.
static void socket_over_dirty_memory(struct ktest *t)
{
	static const u8 poison[2] = { 0xa5, 0x5a };
	constexpr size_t next = offsetof(struct sock, sk_node.next);
	constexpr size_t cork = offsetof(struct inet_sock, cork);
	constexpr size_t kept_end = offsetof(struct inet_connection_sock, icsk_delack_timer) +
				    sizeof(struct timer_list);
	constexpr size_t sacks = offsetof(struct tcp_sock, duplicate_sack);
	constexpr size_t sacks_end = offsetof(struct tcp_sock, tsq_node);
	constexpr size_t probe = offsetof(struct tcp_sock, mtu_probe);
	constexpr size_t last_end = offsetof(struct tcp_sock, snd_cwnd_clamp) + sizeof(u32);
	const size_t size = tcp_prot.obj_size;
	const size_t words = size / sizeof(unsigned long);
	struct kmem_cache *slab = tcp_prot.slab;
	struct icmpns ns;
	struct flowi4 flow[2];
	unsigned long *image[2] = {
		(unsigned long *)kmalloc(size, GFP_KERNEL),
		(unsigned long *)kmalloc(size, GFP_KERNEL),
	};

	KTEST_ASSERT(t, slab && image[0] && image[1]);
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (int i = 0; i < 2; i++) {
		struct socket *sock = nullptr;
		struct sock *obj = (struct sock *)kmem_cache_alloc(slab, GFP_KERNEL);

		KTEST_ASSERT(t, obj);
		void *security = obj->sk_security;

		memset(obj, poison[i], size);
		obj->sk_security = security;
		kmem_cache_free(slab, obj);
		int err = __sock_create(ns.net, PF_INET, SOCK_STREAM, IPPROTO_TCP, &sock, 1);
		KTEST_ASSERT(t, err == 0);
		struct sock *sk = sock->sk;
		KTEST_EXPECT_MSG(t, sk == obj, "socket %d not made in the dirtied object", i);
		memcpy(image[i], sk, size);
		KTEST_EXPECT_EQ(t, image[i][next / sizeof(long)], 0x01010101UL * poison[i]);
		memset((char *)image[i] + next, 0, sizeof(void *));
		memset((char *)image[i] + cork, 0, kept_end - cork);
		KTEST_EXPECT_EQ(t, image[i][sacks / sizeof(long)], 0x01010101UL * poison[i]);
		KTEST_EXPECT_EQ(t, tcp_sk(sk)->rx_opt.num_sacks, 0);
		KTEST_EXPECT_EQ(t, tcp_sk(sk)->rx_opt.dsack, 0);
		KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_mtup.probe_size, 0);
		KTEST_EXPECT(t, !tcp_sk(sk)->tcpm_start);
		memset((char *)image[i] + sacks, 0, sacks_end - sacks);
		memset((char *)image[i] + probe, 0, sizeof(tcp_sk(sk)->mtu_probe));
		// The object's padding after its last field.
		memset((char *)image[i] + last_end, 0, size - last_end);
		for (size_t j = 0; j < words; j++) {
			unsigned long v = image[i][j];

			if (v >= (unsigned long)sk && v < (unsigned long)sk + size)
				image[i][j] = v - (unsigned long)sk;
		}
		KTEST_EXPECT(t, sk->sk_socket == sock);
		// The socket's own objects may be others the second time.
		image[i][offsetof(struct sock, sk_socket) / sizeof(long)] = 0;
		image[i][offsetof(struct sock, sk_wq) / sizeof(long)] = 0;

		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(40000);
		sin.sin_addr.s_addr = TM_PEER;
		err = kernel_connect(sock, (struct sockaddr *)&sin, sizeof(sin), O_NONBLOCK);
		KTEST_EXPECT_EQ(t, err, -EINPROGRESS);
		struct inet_sock *inet = inet_sk(sk);
		flow[i] = inet->cork.fl.u.ip4;
		KTEST_EXPECT(t, flow[i].fl4_sport == inet->inet_sport &&
					flow[i].fl4_dport == htons(40000));
		KTEST_EXPECT_EQ(t, inet->inet_daddr, (__be32)TM_PEER);
		sock_release(sock);
	}
	size_t differ = ktest_first_differing_word(image[0], image[1], words);
	KTEST_EXPECT_MSG(t, differ == words, "offset %zu: %lx over %02x, %lx over %02x",
			 differ * sizeof(unsigned long), differ < words ? image[0][differ] : 0,
			 poison[0], differ < words ? image[1][differ] : 0, poison[1]);
	// The port is each connection's own.
	KTEST_EXPECT(t, flowi4_same_but_ports(&flow[0], &flow[1]));
	KTEST_EXPECT_EQ(t, flow[0].daddr, (__be32)TM_PEER);
	KTEST_EXPECT_EQ(t, flow[0].saddr, (__be32)ICMPNS_LOCAL);
	kfree(image[0]);
	kfree(image[1]);
	icmpns_stop(&ns);
}

KTEST_SUITE(tcp_request, KTEST_CASE(request_segments), KTEST_CASE(repeated_syn),
	    KTEST_CASE(final_ack_not_accepted), KTEST_CASE(request_timestamps),
	    KTEST_CASE(child_takes_request_options), KTEST_CASE(child_enters_open_state),
	    KTEST_CASE(child_takes_route_algorithm),
	    KTEST_CASE(child_over_dirty_memory),
	    KTEST_CASE(socket_over_dirty_memory));
