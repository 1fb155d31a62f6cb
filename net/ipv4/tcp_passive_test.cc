// Passive open: the request a SYN leaves behind, the SYN-flood and accept-queue rules with
// their counters, SYN cookies, ECN negotiation, and that every route taken is given back.
#include "tcp_state_fixture.h"
#include <net/dst.h>
#include <net/route.h>
#include <net/snmp.h>
#include <norvo/slab.h>

static unsigned long pv_mib(int field)
{
	return snmp_fold_field(init_net.mib.net_statistics, field);
}

#define PV_INIT_SEQ 0x11110000u
#define PV_COOKIE_SEQ 0xc00c1e00u
#define PV_MAX_REQS 4

// What the family operations saw.
struct pv_fx {
	struct stm_fx base;
	struct sock *listener;
	struct request_sock *queued[PV_MAX_REQS];
	unsigned long queued_timeout;
	int nqueued;
	int synacks;
	int synack_ret;
	u32 synack_isn; // what the last SYN-ACK was built from
	u16 synack_mss;
	bool synack_ecn;
	bool synack_cookie_ts;
	int routes_taken;
	bool no_route;
	struct dst_entry dst;
	u32 metrics[RTAX_MAX];
};

static struct pv_fx *pv_cur;

// A route without an advertised-MSS metric falls back on its family's default, as IPv4's does.
static unsigned int pv_default_advmss(const struct dst_entry *)
{
	return 1460;
}

static struct dst_ops pv_dst_ops = {
	.default_advmss = pv_default_advmss,
};

static void pv_init_req(struct request_sock *req, struct sock *, struct sk_buff *)
{
	req->__req_common.skc_daddr = htonl(0x0a000002);
	req->__req_common.skc_rcv_saddr = htonl(0x0a000001);
}

static u32 pv_cookie_init_seq(struct sock *, const struct sk_buff *, u16 *mss)
{
	*mss = 1000;
	return PV_COOKIE_SEQ;
}

static struct dst_entry *pv_route_req(struct sock *, struct flowi *, const struct request_sock *,
				      bool *strict)
{
	if (pv_cur->no_route)
		return nullptr;
	if (strict)
		*strict = true;
	pv_cur->routes_taken++;
	dst_hold(&pv_cur->dst);
	return &pv_cur->dst;
}

static u32 pv_init_seq(const struct sk_buff *)
{
	return PV_INIT_SEQ;
}

// The SYN-ACK takes the route with it, as the real one hands it to the packet.
static int pv_send_synack(struct sock *, struct dst_entry *dst, struct flowi *,
			  struct request_sock *req, u16, struct tcp_fastopen_cookie *)
{
	pv_cur->synacks++;
	pv_cur->synack_isn = tcp_rsk(req)->snt_isn;
	pv_cur->synack_mss = req->mss;
	pv_cur->synack_ecn = tcp_rsk(req)->ecn_ok;
	pv_cur->synack_cookie_ts = req->cookie_ts;
	dst_release(dst);
	return pv_cur->synack_ret;
}

static void pv_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
	if (pv_cur->nqueued < PV_MAX_REQS) {
		pv_cur->queued[pv_cur->nqueued++] = req;
		pv_cur->queued_timeout = timeout;
		reqsk_queue_added(&inet_csk(sk)->icsk_accept_queue);
	}
}

static const struct tcp_request_sock_ops pv_af_ops = {
	.mss_clamp = 536,
	.init_req = pv_init_req,
	.cookie_init_seq = pv_cookie_init_seq,
	.route_req = pv_route_req,
	.init_seq = pv_init_seq,
	.send_synack = pv_send_synack,
	.queue_hash_add = pv_queue_hash_add,
};

static char pv_slab_name[] = "TCPTEST";
static struct request_sock_ops pv_rsk_ops = {
	.family = AF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab_name = pv_slab_name,
};

static struct tcp_congestion_ops pv_ecn_ca = {
	.flags = TCP_CONG_NEEDS_ECN,
	.name = "pv_ecn",
};

// Knobs the cases change, put back afterwards.
namespace {
struct pv_knobs {
	int syncookies, backlog, ecn;

	pv_knobs()
		: syncookies(sysctl_tcp_syncookies), backlog(sysctl_max_syn_backlog),
		  ecn(init_net.ipv4.sysctl_tcp_ecn)
	{
	}
	~pv_knobs()
	{
		sysctl_tcp_syncookies = syncookies;
		sysctl_max_syn_backlog = backlog;
		init_net.ipv4.sysctl_tcp_ecn = ecn;
	}
};
}  // namespace

// A listener with a 512-entry SYN table (backlog 256) and room for 4 unaccepted children.
static bool pv_up(struct ktest *t, struct pv_fx *f)
{
	memset(f, 0, sizeof(*f));
	pv_rsk_ops.slab = kmem_cache_create("tcptest_req", sizeof(struct tcp_request_sock), 0, 0,
					    nullptr);
	KTEST_EXPECT(t, pv_rsk_ops.slab != nullptr);
	if (!pv_rsk_ops.slab)
		return false;
	if (!stm_up(t, &f->base, TCP_LISTEN))
		return false;
	f->listener = f->base.sk;
	f->listener->sk_max_ack_backlog = 4;
	f->listener->sk_bound_dev_if = 7;
	f->listener->sk_mark = 0x55;
	sysctl_max_syn_backlog = 256;
	KTEST_EXPECT_EQ(t, reqsk_queue_alloc(&inet_csk(f->listener)->icsk_accept_queue, 256), 0);
	KTEST_EXPECT_EQ(t, (int)inet_csk(f->listener)->icsk_accept_queue.listen_opt->max_qlen_log, 9);
	atomic_set(&f->dst.__refcnt, 1);
	f->dst.ops = &pv_dst_ops;
	dst_init_metrics(&f->dst, f->metrics, true);
	pv_cur = f;
	return true;
}

static void pv_down(struct ktest *t, struct pv_fx *f)
{
	struct request_sock_queue *queue = &inet_csk(f->listener)->icsk_accept_queue;

	for (int i = 0; i < f->nqueued; i++) {
		reqsk_queue_removed(queue, f->queued[i]);
		reqsk_free(f->queued[i]);
	}
	// Every route the passive open took was handed on or given back.
	KTEST_EXPECT_MSG(t, atomic_read(&f->dst.__refcnt) == 1, "route references %d",
			 atomic_read(&f->dst.__refcnt));
	__reqsk_queue_destroy(queue);
	// And every request gave its listener reference back.
	KTEST_EXPECT_EQ(t, atomic_read(&f->listener->sk_refcnt), 1);
	pv_cur = nullptr;
	stm_down(&f->base);
	kmem_cache_destroy(pv_rsk_ops.slab);
	pv_rsk_ops.slab = nullptr;
}

static struct sk_buff *pv_syn(u8 extra_flags = 0, u32 tw_isn = 0)
{
	struct sk_buff *skb = stm_seg(TCPHDR_SYN | extra_flags, STM_IRS, 0, 0);

	if (skb)
		TCP_SKB_CB(skb)->tcp_tw_isn = tw_isn;
	return skb;
}

static int pv_request(struct pv_fx *f, struct sk_buff *skb)
{
	int ret = tcp_conn_request(&pv_rsk_ops, &pv_af_ops, f->listener, skb);

	kfree_skb(skb);
	return ret;
}

// A SYN leaves one request in the SYN table, filled from the SYN and the listener.
static void request_fields(struct ktest *t)
{
	pv_knobs knobs;
	struct pv_fx f;

	KTEST_ASSERT(t, pv_up(t, &f));
	unsigned long drops = pv_mib(NORVO_MIB_LISTENDROPS);
	unsigned long now = jiffies;
	KTEST_EXPECT_EQ(t, pv_request(&f, pv_syn()), 0);
	KTEST_ASSERT(t, f.nqueued == 1);
	struct request_sock *req = f.queued[0];
	struct tcp_request_sock *treq = tcp_rsk(req);
	KTEST_EXPECT_EQ(t, f.synacks, 1);
	KTEST_EXPECT_EQ(t, f.queued_timeout, (unsigned long)TCP_TIMEOUT_INIT);
	KTEST_EXPECT(t, req->rsk_listener == f.listener && req->rsk_ops == &pv_rsk_ops);
	KTEST_EXPECT(t, treq->af_specific == &pv_af_ops);
	KTEST_EXPECT_EQ(t, (int)req->__req_common.skc_state, TCP_NEW_SYN_RECV);
	KTEST_EXPECT(t, req->__req_common.skc_net == &init_net);
	KTEST_EXPECT_EQ(t, (int)req->__req_common.skc_family, AF_INET);
	KTEST_EXPECT_EQ(t, ntohs(req->__req_common.skc_dport), 40000);
	KTEST_EXPECT_EQ(t, (int)req->__req_common.skc_num, 80);
	KTEST_EXPECT_EQ(t, treq->ir_iif, 7);
	KTEST_EXPECT_EQ(t, treq->ir_mark, 0x55u);
	KTEST_EXPECT_EQ(t, treq->rcv_isn, STM_IRS);
	KTEST_EXPECT_EQ(t, treq->rcv_nxt, STM_IRS + 1);
	KTEST_EXPECT_EQ(t, treq->snt_isn, PV_INIT_SEQ);
	KTEST_EXPECT(t, treq->snt_synack - (u32)now <= 1);
	KTEST_EXPECT_EQ(t, (int)req->mss, 536);
	KTEST_EXPECT_EQ(t, (int)req->cookie_ts, 0);
	KTEST_EXPECT(t, !treq->acked && !treq->ecn_ok && !treq->tfo_listener);
	KTEST_EXPECT_EQ(t, pv_mib(NORVO_MIB_LISTENDROPS), drops);
	pv_down(t, &f);
}

// The listener's own rules before a request is made or kept: SYN table full (cookies or a
// drop), accept queue full while young requests pile up, the last quarter of the backlog kept
// without cookies, a reused TIME-WAIT pair exempt from all of them, a failed SYN-ACK.
static void flood_rules(struct ktest *t)
{
	enum { QFULL = -1 };
	static const struct {
		const char *what;
		int syncookies;
		int qlen; // pending requests already in the table; QFULL: all 512
		int young;
		u32 backlog_children; // unaccepted children beyond the limit of 4
		u32 tw_isn;
		int synack_ret;
		bool queued, synack, cookie;
		int drops, qfull_drop, qfull_cookie, overflows;
	} cases[] = {
		{ "table full, no cookies", 0, QFULL, 0, 0, 0, 0, false, false, false, 1, 1, 0, 0 },
		{ "table full, cookies", 1, QFULL, 0, 0, 0, 0, false, true, true, 1, 0, 1, 0 },
		{ "cookies always", 2, 0, 0, 0, 0, 0, false, true, true, 1, 0, 1, 0 },
		{ "table full, TIME-WAIT reuse", 0, QFULL, 0, 0, 12345, 0, true, true, false, 0, 0, 0, 0 },
		{ "accept queue full, young requests", 1, 2, 2, 1, 0, 0, false, false, false, 1, 0, 0, 1 },
		{ "accept queue full, one young request", 1, 1, 1, 1, 0, 0, true, true, false, 0, 0, 0, 0 },
		{ "last quarter, no cookies", 0, 193, 0, 0, 0, 0, false, false, false, 1, 0, 0, 0 },
		{ "just before the last quarter", 0, 192, 0, 0, 0, 0, true, true, false, 0, 0, 0, 0 },
		{ "last quarter, TIME-WAIT reuse", 0, 200, 0, 0, 777, 0, true, true, false, 0, 0, 0, 0 },
		{ "last quarter, cookies on", 1, 200, 0, 0, 0, 0, true, true, false, 0, 0, 0, 0 },
		{ "SYN-ACK not sent", 1, 0, 0, 0, 0, -1, false, true, false, 1, 0, 0, 0 },
	};

	for (const auto &c : cases) {
		pv_knobs knobs;
		struct pv_fx f;

		KTEST_ASSERT(t, pv_up(t, &f));
		sysctl_tcp_syncookies = c.syncookies;
		f.synack_ret = c.synack_ret;
		struct listen_sock *lopt = inet_csk(f.listener)->icsk_accept_queue.listen_opt;
		int qlen = c.qlen == QFULL ? 1 << lopt->max_qlen_log : c.qlen;
		lopt->qlen_inc = qlen;
		lopt->young_inc = c.young;
		lopt->synflood_warned = 1; // the message itself is another case's
		f.listener->sk_ack_backlog = f.listener->sk_max_ack_backlog + c.backlog_children;
		unsigned long drops = pv_mib(NORVO_MIB_LISTENDROPS);
		unsigned long qdrop = pv_mib(NORVO_MIB_TCPREQQFULLDROP);
		unsigned long qcookie = pv_mib(NORVO_MIB_TCPREQQFULLDOCOOKIES);
		unsigned long over = pv_mib(NORVO_MIB_LISTENOVERFLOWS);

		KTEST_EXPECT_EQ(t, pv_request(&f, pv_syn(0, c.tw_isn)), 0);
		KTEST_EXPECT_MSG(t, (f.nqueued == 1) == c.queued && (f.synacks == 1) == c.synack,
				 "%s: queued %d, SYN-ACKs %d", c.what, f.nqueued, f.synacks);
		if (c.queued && f.nqueued == 1)
			KTEST_EXPECT_MSG(t, tcp_rsk(f.queued[0])->snt_isn == (c.tw_isn ? c.tw_isn : PV_INIT_SEQ),
					 "%s: ISN %#x", c.what, tcp_rsk(f.queued[0])->snt_isn);
		KTEST_EXPECT_MSG(t, (int)(pv_mib(NORVO_MIB_LISTENDROPS) - drops) == c.drops &&
					    (int)(pv_mib(NORVO_MIB_TCPREQQFULLDROP) - qdrop) == c.qfull_drop &&
					    (int)(pv_mib(NORVO_MIB_TCPREQQFULLDOCOOKIES) - qcookie) == c.qfull_cookie &&
					    (int)(pv_mib(NORVO_MIB_LISTENOVERFLOWS) - over) == c.overflows,
				 "%s: drops %lu, full-drop %lu, full-cookie %lu, overflows %lu", c.what,
				 pv_mib(NORVO_MIB_LISTENDROPS) - drops, pv_mib(NORVO_MIB_TCPREQQFULLDROP) - qdrop,
				 pv_mib(NORVO_MIB_TCPREQQFULLDOCOOKIES) - qcookie,
				 pv_mib(NORVO_MIB_LISTENOVERFLOWS) - over);
		lopt->qlen_inc -= qlen;
		lopt->young_inc -= c.young;
		f.listener->sk_ack_backlog = 0;
		pv_down(t, &f);
	}
}

// The flood is reported once per listener, and never when cookies are always on.
static void flood_warned_once(struct ktest *t)
{
	static const struct {
		int syncookies;
		u8 warned;
	} cases[] = { { 1, 1 }, { 0, 1 }, { 2, 0 } };

	for (const auto &c : cases) {
		pv_knobs knobs;
		struct pv_fx f;

		KTEST_ASSERT(t, pv_up(t, &f));
		sysctl_tcp_syncookies = c.syncookies;
		struct listen_sock *lopt = inet_csk(f.listener)->icsk_accept_queue.listen_opt;
		int qlen = 1 << lopt->max_qlen_log;
		lopt->qlen_inc = qlen;
		for (int i = 0; i < 2; i++)
			pv_request(&f, pv_syn());
		KTEST_EXPECT_MSG(t, lopt->synflood_warned == c.warned, "syncookies %d: warned %u",
				 c.syncookies, lopt->synflood_warned);
		lopt->qlen_inc -= qlen;
		pv_down(t, &f);
	}
}

// A cookie SYN-ACK carries the cookie's ISN and MSS and is never queued; without a timestamp
// it can carry no options, so no ECN either.
static void cookie_request(struct ktest *t)
{
	pv_knobs knobs;
	struct pv_fx f;

	KTEST_ASSERT(t, pv_up(t, &f));
	sysctl_tcp_syncookies = 2;
	init_net.ipv4.sysctl_tcp_ecn = 1;
	KTEST_EXPECT_EQ(t, pv_request(&f, pv_syn(TCPHDR_ECE | TCPHDR_CWR)), 0);
	KTEST_EXPECT_EQ(t, f.synacks, 1);
	KTEST_EXPECT_EQ(t, f.nqueued, 0);
	KTEST_EXPECT_EQ(t, f.synack_isn, PV_COOKIE_SEQ);
	KTEST_EXPECT_EQ(t, (int)f.synack_mss, 1000);
	KTEST_EXPECT(t, !f.synack_ecn && !f.synack_cookie_ts);
	pv_down(t, &f);
}

// ECN is granted only to a SYN with ECE and CWR, and then when the namespace or the route
// allows it and the SYN itself is not ECT-marked, or when the congestion module needs it.
static void ecn_negotiation(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 flags;
		u8 dsfield;
		int sysctl;
		u32 feature;
		bool ca_needs;
		bool ecn_ok;
	} cases[] = {
		{ "asked, allowed", TCPHDR_ECE | TCPHDR_CWR, 0, 1, 0, false, true },
		{ "ECE only", TCPHDR_ECE, 0, 1, 0, false, false },
		{ "asked, ECT-marked SYN", TCPHDR_ECE | TCPHDR_CWR, 2, 1, 0, false, false },
		{ "ECT-marked, module needs ECN", TCPHDR_ECE | TCPHDR_CWR, 2, 0, 0, true, true },
		{ "route feature", TCPHDR_ECE | TCPHDR_CWR, 0, 0, 1, false, true },
		{ "not allowed", TCPHDR_ECE | TCPHDR_CWR, 0, 0, 0, false, false },
		{ "not asked, module needs ECN", 0, 0, 1, 1, true, false },
	};

	for (const auto &c : cases) {
		pv_knobs knobs;
		struct pv_fx f;

		KTEST_ASSERT(t, pv_up(t, &f));
		init_net.ipv4.sysctl_tcp_ecn = c.sysctl;
		f.metrics[RTAX_FEATURES - 1] = c.feature;
		inet_csk(f.listener)->icsk_ca_ops = c.ca_needs ? &pv_ecn_ca : &tcp_reno;
		struct sk_buff *skb = pv_syn(c.flags);
		KTEST_ASSERT(t, skb != nullptr);
		TCP_SKB_CB(skb)->ip_dsfield = c.dsfield;
		pv_request(&f, skb);
		KTEST_ASSERT(t, f.nqueued == 1);
		KTEST_EXPECT_MSG(t, tcp_rsk(f.queued[0])->ecn_ok == c.ecn_ok, "%s: ecn_ok %d", c.what,
				 tcp_rsk(f.queued[0])->ecn_ok);
		inet_csk(f.listener)->icsk_ca_ops = &tcp_reno;
		pv_down(t, &f);
	}
}

// A route that advertises what an IPv4 route with no metric of its own would: the reference for
// IPv4's own routes below.
static unsigned int pv_device_advmss(const struct dst_entry *dst)
{
	return ipv4_mtu_advmss(dst->dev->mtu);
}

static struct dst_ops pv_device_dst_ops = {
	.default_advmss = pv_device_advmss,
};

// The request's window and its bound come from the route's metrics: the advertised size, the
// window's bound and the initial window. An IPv4 route with the shared metrics, all zero, has
// none of them, and yields what any route with an all-zero array of its own does; IPv4's
// routes with metrics of their own are read as any other.
static void request_takes_route_metrics(struct ktest *t)
{
	static const struct {
		const char *what;
		bool shared; // the shared metrics, else an array of the route's own
		u32 advmss, window, initrwnd;
		u16 user_mss;
		u32 clamp, rcv_wnd; // 0: as the reference route gives them
	} cases[] = {
		{ "no metrics", true, 0, 0, 0, 0, 0, 0 },
		{ "no metrics, the user's size", true, 0, 0, 0, 1000, 0, 20000 },
		{ "its own all-zero metrics", false, 0, 0, 0, 0, 0, 0 },
		{ "advertised size", false, 1000, 0, 0, 0, 0, 20000 },
		{ "window bound", false, 0, 20000, 0, 0, 20000, 0 },
		{ "initial window", false, 1000, 0, 3, 0, 0, 3000 },
	};
	struct net_device *dev = init_net.loopback_dev;

	for (const auto &c : cases) {
		u32 got[3], want[3];

		// The reference first: a route of other operations, with its own array of the
		// same values and the default size an IPv4 route takes from its device.
		for (int ipv4 = 0; ipv4 < 2; ipv4++) {
			pv_knobs knobs;
			struct pv_fx f;

			KTEST_ASSERT(t, pv_up(t, &f));
			f.dst.dev = dev;
			f.dst.ops = ipv4 ? &ipv4_dst_ops : &pv_device_dst_ops;
			f.metrics[RTAX_ADVMSS - 1] = c.advmss;
			f.metrics[RTAX_WINDOW - 1] = c.window;
			f.metrics[RTAX_INITRWND - 1] = c.initrwnd;
			if (ipv4 && c.shared)
				dst_init_metrics(&f.dst, dst_default_metrics, true);
			tcp_sk(f.listener)->rx_opt.user_mss = c.user_mss;
			tcp_sk(f.listener)->window_clamp = 0;
			pv_request(&f, pv_syn(0));
			KTEST_ASSERT(t, f.nqueued == 1);
			const struct request_sock *req = f.queued[0];
			u32 *out = ipv4 ? got : want;

			out[0] = req->window_clamp;
			out[1] = req->rcv_wnd;
			out[2] = tcp_rsk(req)->rcv_wscale;
			tcp_sk(f.listener)->rx_opt.user_mss = 0;
			f.dst.ops = &pv_dst_ops;
			pv_down(t, &f);
		}
		KTEST_EXPECT_MSG(t, !memcmp(got, want, sizeof(got)),
				 "%s: bound %u, window %u, scale %u; the reference's %u, %u, %u",
				 c.what, got[0], got[1], got[2], want[0], want[1], want[2]);
		KTEST_EXPECT_MSG(t, !c.clamp || got[0] == c.clamp, "%s: bound %u, not %u", c.what,
				 got[0], c.clamp);
		KTEST_EXPECT_MSG(t, !c.rcv_wnd || got[1] == c.rcv_wnd, "%s: window %u, not %u",
				 c.what, got[1], c.rcv_wnd);
	}
}

// No route for the SYN-ACK: nothing is sent, the request is freed, the SYN counted dropped.
static void no_route(struct ktest *t)
{
	pv_knobs knobs;
	struct pv_fx f;

	KTEST_ASSERT(t, pv_up(t, &f));
	f.no_route = true;
	unsigned long drops = pv_mib(NORVO_MIB_LISTENDROPS);
	KTEST_EXPECT_EQ(t, pv_request(&f, pv_syn()), 0);
	KTEST_EXPECT(t, f.synacks == 0 && f.nqueued == 0);
	KTEST_EXPECT_EQ(t, pv_mib(NORVO_MIB_LISTENDROPS) - drops, 1ul);
	pv_down(t, &f);
}

KTEST_SUITE(tcp_passive, KTEST_CASE(request_fields), KTEST_CASE(flood_rules),
	    KTEST_CASE(flood_warned_once), KTEST_CASE(cookie_request), KTEST_CASE(ecn_negotiation),
	    KTEST_CASE(request_takes_route_metrics), KTEST_CASE(no_route));
