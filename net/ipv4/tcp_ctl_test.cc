// TCP control segments on a fixture sock: the SYN of connect (header length, ECN request,
// sequence numbers, timer), the SYN-ACK of a simultaneous open, pure ACKs, resets, the FIN with
// and without memory pressure, and the probes; flags and sequence numbers are read from what
// the family was handed.
#include "tcp_bare_fixture.h"
#include <net/route.h>
#include <net/rtnetlink.h>
#include <norvo/netdevice.h>
#include <norvo/err.h>
#include <norvo/uio.h>
#include "lo_fixture.h"
#include "tcp_pair_fixture.h"


// A sock of an opened connection: besides the fixture's numbers it has offered a receive
// window, which every segment it sends chooses its window from.
static bool ctl_up(struct ktest *t, struct tbare_tcp *f, int state = TCP_ESTABLISHED)
{
	if (!tbare_tcp_up(t, f, state))
		return false;
	f->tp->window_clamp = 65535;
	f->tp->rcv_ssthresh = 65535;
	f->tp->rcv_wnd = 65535;
	return true;
}

// The route is set up by the case itself; a connection that completes at once (repair) only
// checks it again.
static int ctl_rebuild_header(struct sock *)
{
	return 0;
}

// The fixture family, able to finish a connection.
static struct inet_connection_sock_af_ops ctl_af_ops;

// A sock ready for connect: SYN_SENT with a route to the loopback address.
static bool connect_setup(struct ktest *t, struct tbare_tcp *f, u32 isn)
{
	struct rtable *rt;

	if (!tbare_tcp_up(t, f, TCP_SYN_SENT, isn))
		return false;
	ctl_af_ops = tbare_af_ops;
	ctl_af_ops.rebuild_header = ctl_rebuild_header;
	f->icsk->icsk_af_ops = &ctl_af_ops;
	rt = ip_route_output(&init_net, htonl(0x7f000001), 0, 0, 0);
	KTEST_EXPECT_MSG(t, !IS_ERR(rt), "no route to loopback: %ld", PTR_ERR(rt));
	if (IS_ERR(rt)) {
		tbare_tcp_down(f);
		return false;
	}
	sk_setup_caps(f->sk, &rt->dst);
	f->tp->rcv_nxt = 0;
	return true;
}

static void connect_sends_syn(struct ktest *t)
{
	static const struct {
		const char *name;
		int timestamps;
		int ecn;
		u16 header_len;
		u8 flags;
		u8 ecn_flags;
	} cases[] = {
		{ "defaults", 1, 2, 32, TCPHDR_SYN, 0 },
		{ "no timestamps", 0, 2, 20, TCPHDR_SYN, 0 },
		{ "ECN requested", 1, 1, 32, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, ECNF_OK },
		{ "ECN off", 1, 0, 32, TCPHDR_SYN, 0 },
	};
	lo_guard lo;
	int saved_ts = sysctl_tcp_timestamps, saved_ecn = init_net.ipv4.sysctl_tcp_ecn;

	for (const auto &c : cases) {
		struct tbare_tcp f;
		struct tbare_seg seg;
		unsigned long opens = tbare_tcp_mib(TCP_MIB_ACTIVEOPENS);
		struct sk_buff *syn;
		int err;

		if (!connect_setup(t, &f, 0xfffffff0))
			break;
		sysctl_tcp_timestamps = c.timestamps;
		init_net.ipv4.sysctl_tcp_ecn = c.ecn;
		err = tcp_connect(f.sk);
		sysctl_tcp_timestamps = saved_ts;
		init_net.ipv4.sysctl_tcp_ecn = saved_ecn;

		KTEST_EXPECT_MSG(t, err == 0, "%s: %d", c.name, err);
		KTEST_EXPECT_MSG(t, f.tp->tcp_header_len == c.header_len, "%s: header %u", c.name,
				 f.tp->tcp_header_len);
		KTEST_EXPECT_MSG(t, f.tp->ecn_flags == c.ecn_flags, "%s: ecn %u", c.name,
				 f.tp->ecn_flags);
		// The SYN leaves as the general transmit's clone of its buffer: the companion, marked
		// a clone and nothing else, with the buffer's header room to write in and a reference
		// to the released data.
		syn = tcp_write_queue_head(f.sk);
		KTEST_ASSERT(t, syn != nullptr);
		struct sk_buff *sent = skb_peek(&tbare_sent);

		KTEST_ASSERT(t, sent == &container_of(syn, struct sk_buff_fclones, skb1)->skb2);
		KTEST_EXPECT_MSG(t, skb_clone_bits(sent) ==
					    (SKB_CLONED_BITS | SKB_FCLONE_CLONE << SKB_FCLONE_SHIFT) &&
					    sent->hdr_len == skb_headroom(syn) && syn->cloned &&
					    atomic_read(&skb_shinfo(syn)->dataref) ==
						    (1 << SKB_DATAREF_SHIFT) + 2,
				 "%s: clone bits %#x, header room %u of %u, dataref %#x", c.name,
				 skb_clone_bits(sent), sent->hdr_len, skb_headroom(syn),
				 atomic_read(&skb_shinfo(syn)->dataref));
		KTEST_ASSERT(t, tbare_next_sent(&seg));
		KTEST_EXPECT_MSG(t, seg.flags == c.flags, "%s: flags %#x", c.name, seg.flags);
		KTEST_EXPECT_EQ(t, seg.seq, 0xfffffff0u);
		KTEST_EXPECT_EQ(t, seg.len, 0u);
		// The SYN stays queued as sent data: one sequence number, in flight.
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(syn)->seq, 0xfffffff0u);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(syn)->end_seq, 0xfffffff1u);
		KTEST_EXPECT(t, tcp_send_head(f.sk) == nullptr);
		KTEST_EXPECT_EQ(t, f.tp->write_seq, 0xfffffff1u);
		KTEST_EXPECT_EQ(t, f.tp->snd_nxt, 0xfffffff1u);
		KTEST_EXPECT_EQ(t, f.tp->snd_una, 0xfffffff0u);
		KTEST_EXPECT_EQ(t, f.tp->pushed_seq, 0xfffffff1u);
		KTEST_EXPECT_EQ(t, f.tp->packets_out, 1u);
		// Its memory is the queue's, charged to the sock.
		KTEST_EXPECT_EQ(t, f.sk->sk_wmem_queued, (int)syn->truesize);
		KTEST_EXPECT(t, syn->nohdr);
		KTEST_EXPECT_EQ(t, f.tp->rcv_nxt, 0u);
		KTEST_EXPECT_EQ(t, f.tp->snd_wnd, 0u);
		KTEST_EXPECT(t, f.tp->retrans_stamp != 0);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_rto, TCP_TIMEOUT_INIT);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_pending, ICSK_TIME_RETRANS);
		KTEST_EXPECT(t, timer_pending(&f.icsk->icsk_retransmit_timer));
		KTEST_EXPECT_LE(t, f.icsk->icsk_timeout - jiffies, (unsigned long)TCP_TIMEOUT_INIT);
		KTEST_EXPECT_EQ(t, tbare_tcp_mib(TCP_MIB_ACTIVEOPENS), opens + 1);
		tbare_tcp_down(&f);
	}
}

// The connect's SYN carries the options its switches ask for in the fixed layout: the segment
// size, SACK-permitted (merged into the timestamps' word when both go), the timestamps and the
// scale. The size is the route's, or the user's below it. In `expect` the size's two bytes and
// the scale's byte are the sock's, filled in below, and the timestamps' eight bytes are checked
// apart.
static void connect_syn_option_bytes(struct ktest *t)
{
	static const struct {
		const char *name;
		int ts, ws, sack;
		u16 user_mss;
		unsigned int optlen;
		u8 expect[20];
	} cases[] = {
		{ "all three", 1, 1, 1, 0, 20,
		  { 2, 4, 0, 0, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 0 } },
		{ "all three, the user's size", 1, 1, 1, 600, 20,
		  { 2, 4, 0, 0, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 0 } },
		{ "no timestamps", 0, 1, 1, 0, 12, { 2, 4, 0, 0, 1, 1, 4, 2, 1, 3, 3, 0 } },
		{ "no SACK", 1, 1, 0, 0, 20,
		  { 2, 4, 0, 0, 1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 0 } },
		{ "no scale", 1, 0, 1, 0, 16, { 2, 4, 0, 0, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0 } },
		{ "the size alone", 0, 0, 0, 0, 4, { 2, 4, 0, 0 } },
	};
	lo_guard lo;
	int saved_ts = sysctl_tcp_timestamps, saved_ws = sysctl_tcp_window_scaling,
	    saved_sack = sysctl_tcp_sack;

	for (const auto &c : cases) {
		struct tbare_tcp f;
		struct sk_buff *sent;
		const u8 *th, *o;
		u8 want[20], got[20];
		int err;

		if (!connect_setup(t, &f, 1000))
			break;
		f.tp->rx_opt.ts_recent = 0x11223344;
		f.tp->tsoffset = 0x1000;
		f.tp->rx_opt.user_mss = c.user_mss;
		sysctl_tcp_timestamps = c.ts;
		sysctl_tcp_window_scaling = c.ws;
		sysctl_tcp_sack = c.sack;
		err = tcp_connect(f.sk);
		sysctl_tcp_timestamps = saved_ts;
		sysctl_tcp_window_scaling = saved_ws;
		sysctl_tcp_sack = saved_sack;
		KTEST_EXPECT_MSG(t, err == 0, "%s: %d", c.name, err);
		KTEST_EXPECT_MSG(t, f.tp->advmss == (c.user_mss ? c.user_mss :
							      ipv4_dst_metric_advmss(__sk_dst_get(f.sk))),
				 "%s: size %u", c.name, f.tp->advmss);
		sent = skb_peek(&tbare_sent);
		KTEST_ASSERT(t, sent != nullptr);
		th = sent->data;
		o = th + sizeof(struct tcphdr);
		KTEST_EXPECT_MSG(t, (th[12] >> 4) * 4u == 20 + c.optlen, "%s: header %u", c.name,
				 (th[12] >> 4) * 4u);
		memcpy(want, c.expect, c.optlen);
		want[2] = (u8)(f.tp->advmss >> 8);
		want[3] = (u8)f.tp->advmss;
		if (c.ws)
			want[c.optlen - 1] = f.tp->rx_opt.rcv_wscale;
		memcpy(got, o, c.optlen);
		if (c.ts) {
			const struct sk_buff *syn = tcp_write_queue_head(f.sk);
			u32 tsval = (u32)o[8] << 24 | (u32)o[9] << 16 | (u32)o[10] << 8 | o[11];
			u32 tsecr = (u32)o[12] << 24 | (u32)o[13] << 16 | (u32)o[14] << 8 | o[15];

			KTEST_EXPECT_MSG(t, syn && tsval == syn->skb_mstamp.stamp_jiffies + 0x1000,
					 "%s: TSval %#x", c.name, tsval);
			KTEST_EXPECT_MSG(t, tsecr == 0x11223344, "%s: TSecr %#x", c.name, tsecr);
			memset(got + 8, 0, 8);
		}
		KTEST_EXPECT_MSG(t, !memcmp(got, want, c.optlen),
				 "%s: option bytes %02x %02x %02x %02x %02x %02x %02x %02x", c.name,
				 got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7]);
		tbare_tcp_down(&f);
	}
}

// The connect's set-up resets the path-MTU probe and syncs the segment size with the route's
// MTU as tcp_mtup_init_sync_mss does, with no window offered yet to bound it, probing on or off.
static void connect_syncs_the_size(struct ktest *t)
{
	static const struct {
		const char *name;
		int probing;
		u16 user_mss;
	} cases[] = {
		{ "probing off", 0, 0 },
		{ "probing off, the user's size", 0, 600 },
		{ "probing on", 2, 0 },
		{ "probing on, the user's size", 2, 600 },
	};
	lo_guard lo;
	int saved = init_net.ipv4.sysctl_tcp_mtu_probing;

	for (const auto &c : cases) {
		struct tbare_tcp f;

		if (!connect_setup(t, &f, 1000))
			break;
		// The clamp IPv4's connect starts a connection with.
		f.tp->rx_opt.mss_clamp = 536;
		f.tp->rx_opt.user_mss = c.user_mss;
		init_net.ipv4.sysctl_tcp_mtu_probing = c.probing;
		KTEST_EXPECT_MSG(t, tcp_connect(f.sk) == 0, "%s", c.name);
		const struct inet_connection_sock *icsk = f.icsk;
		const u32 pmtu = icsk->icsk_pmtu_cookie;
		const u32 mss = f.tp->mss_cache;
		const int high = icsk->icsk_mtup.search_high, low = icsk->icsk_mtup.search_low;
		const bool enabled = icsk->icsk_mtup.enabled;

		KTEST_EXPECT_MSG(t, pmtu == dst_mtu(__sk_dst_get(f.sk)), "%s: path MTU %u", c.name,
				 pmtu);
		KTEST_EXPECT_MSG(t, f.tp->max_window == 0, "%s: window %u", c.name,
				 f.tp->max_window);
		// The general form, on the same sock, is the reference.
		f.icsk->icsk_mtup.search_high = f.icsk->icsk_mtup.search_low = 0;
		f.tp->mss_cache = 0;
		tcp_mtup_init_sync_mss(f.sk, pmtu);
		KTEST_EXPECT_MSG(t, mss == f.tp->mss_cache && high == icsk->icsk_mtup.search_high &&
					    low == icsk->icsk_mtup.search_low &&
					    enabled == (c.probing > 1) && enabled == icsk->icsk_mtup.enabled &&
					    !icsk->icsk_mtup.probe_size,
				 "%s: size %u/%u, search %d-%d / %d-%d, probing %d", c.name, mss,
				 f.tp->mss_cache, low, high, icsk->icsk_mtup.search_low,
				 icsk->icsk_mtup.search_high, enabled);
		init_net.ipv4.sysctl_tcp_mtu_probing = saved;
		tbare_tcp_down(&f);
	}
	init_net.ipv4.sysctl_tcp_mtu_probing = saved;
}

// The connect reads its route's metrics: the advertised size, the window's bound, the initial
// receive window, the congestion control and ECN. A route with the shared metrics, which are
// all zero, and none of its own has none of them; a route with its own array, even an all-zero
// one, or with a learned path MTU is read as any other.
static void connect_takes_route_metrics(struct ktest *t)
{
	enum { NONE, OWN_ZERO, ADVMSS, WINDOW, INITRWND, ECN, CC, PMTU };
	static const struct {
		const char *name;
		int route;
		u16 advmss; // 0: the device's
		u32 clamp; // 0: the largest the scale allows
		u32 rcv_wnd; // 0: not checked
		bool ecn;
		bool reno;
		u32 pmtu; // 0: the device's
	} cases[] = {
		{ "no metrics", NONE, 0, 0, 0, false, false, 0 },
		{ "its own all-zero metrics", OWN_ZERO, 0, 0, 0, false, false, 0 },
		{ "advertised size", ADVMSS, 1000, 0, 20000, false, false, 0 },
		{ "window bound", WINDOW, 0, 20000, 0, false, false, 0 },
		{ "initial receive window", INITRWND, 1000, 0, 3000, false, false, 0 },
		{ "ECN feature", ECN, 0, 0, 0, true, false, 0 },
		{ "congestion control", CC, 0, 0, 0, false, true, 0 },
		{ "learned path MTU", PMTU, 0, 0, 0, false, false, 1400 },
	};
	lo_guard lo;
	int saved_ecn = init_net.ipv4.sysctl_tcp_ecn;
	const u32 reno = tcp_ca_get_key_by_name("reno");

	KTEST_ASSERT(t, reno != TCP_CA_UNSPEC);
	for (const auto &c : cases) {
		struct tbare_tcp f;
		struct tbare_seg seg;
		u32 metrics[RTAX_MAX] = {};

		if (!connect_setup(t, &f, 1000))
			break;
		struct dst_entry *dst = __sk_dst_get(f.sk);
		struct rtable *rt = (struct rtable *)dst;
		const unsigned long saved_metrics = dst->_metrics;
		const u32 saved_pmtu = rt->rt_pmtu;
		const unsigned long saved_expires = dst->expires;
		const unsigned int dev_mtu = dst->dev->mtu;

		KTEST_EXPECT_MSG(t, saved_metrics ==
					    (unsigned long)dst_default_metrics + DST_METRICS_READ_ONLY &&
					    !saved_pmtu,
				 "%s: the loopback route has metrics of its own", c.name);
		switch (c.route) {
		case ADVMSS:
			metrics[RTAX_ADVMSS - 1] = 1000;
			break;
		case WINDOW:
			metrics[RTAX_WINDOW - 1] = 20000;
			break;
		case INITRWND:
			metrics[RTAX_ADVMSS - 1] = 1000;
			metrics[RTAX_INITRWND - 1] = 3;
			break;
		case ECN:
			metrics[RTAX_FEATURES - 1] = 0x1;
			break;
		case CC:
			metrics[RTAX_CC_ALGO - 1] = reno;
			break;
		}
		if (c.route != NONE && c.route != PMTU)
			dst_init_metrics(dst, metrics, true);
		if (c.route == PMTU) {
			rt->rt_pmtu = c.pmtu;
			dst->expires = jiffies + 10 * HZ;
		}
		f.tp->window_clamp = 0;
		f.tp->rx_opt.user_mss = 0;
		// The fixture's own choice is the one a route may name: start from another.
		f.icsk->icsk_ca_ops = &cubictcp;
		init_net.ipv4.sysctl_tcp_ecn = 2;
		const int err = tcp_connect(f.sk);
		init_net.ipv4.sysctl_tcp_ecn = saved_ecn;
		dst->_metrics = saved_metrics;
		rt->rt_pmtu = saved_pmtu;
		dst->expires = saved_expires;

		KTEST_EXPECT_MSG(t, err == 0, "%s: %d", c.name, err);
		const u32 advmss = c.advmss ? c.advmss : ipv4_mtu_advmss(dev_mtu);
		const u32 pmtu = c.pmtu ? c.pmtu : min(dev_mtu, 65535U);
		const u8 wscale = f.tp->rx_opt.rcv_wscale;
		const u32 clamp = c.clamp ? c.clamp : 65535U << wscale;

		KTEST_EXPECT_MSG(t, f.tp->advmss == advmss, "%s: advertised size %u, not %u", c.name,
				 f.tp->advmss, advmss);
		KTEST_EXPECT_MSG(t, f.icsk->icsk_pmtu_cookie == pmtu, "%s: path MTU %u, not %u",
				 c.name, f.icsk->icsk_pmtu_cookie, pmtu);
		KTEST_EXPECT_MSG(t, f.tp->window_clamp == clamp, "%s: window bound %u, not %u",
				 c.name, f.tp->window_clamp, clamp);
		if (c.rcv_wnd) {
			// The initial window counts whole segments only above the scale's unit.
			KTEST_ASSERT(t, (1U << wscale) < c.advmss);
			KTEST_EXPECT_MSG(t, f.tp->rcv_wnd == c.rcv_wnd, "%s: receive window %u, not %u",
					 c.name, f.tp->rcv_wnd, c.rcv_wnd);
		}
		KTEST_EXPECT_MSG(t, !!f.tp->ecn_flags == c.ecn, "%s: ecn %u", c.name,
				 f.tp->ecn_flags);
		KTEST_ASSERT(t, tbare_next_sent(&seg));
		KTEST_EXPECT_MSG(t, !!(seg.flags & (TCPHDR_ECE | TCPHDR_CWR)) == c.ecn,
				 "%s: SYN flags %#x", c.name, seg.flags);
		KTEST_EXPECT_MSG(t, f.icsk->icsk_ca_ops == (c.reno ? &tcp_reno : &cubictcp),
				 "%s: congestion control %s", c.name,
				 f.icsk->icsk_ca_ops ? f.icsk->icsk_ca_ops->name : "(none)");
		tbare_tcp_down(&f);
	}
	init_net.ipv4.sysctl_tcp_ecn = saved_ecn;
}

// Fast Open connect: without a cookie (and without the knob that allows it) the SYN carries
// no data; with bit 0x4 it carries as much as one segment takes, queued after the plain SYN
// so that a retransmission sends the SYN alone.
static void fastopen_syn_data(struct ktest *t)
{
	static const struct {
		const char *name;
		int knob;
		size_t size;
		int copied;
		bool detached;
	} cases[] = {
		{ "no cookie", 1, 100, 0, false },
		{ "without cookie allowed", 5, 100, 100, true },
		{ "limited to one segment", 5, 5000, 1420, false },
	};
	lo_guard lo;
	int saved = sysctl_tcp_fastopen;
	KTEST_BIG(char, data, 5000);

	for (const auto &c : cases) {
		struct tbare_tcp f;
		struct tbare_seg seg;
		struct tcp_fastopen_request fo = {};
		struct msghdr msg = {};
		struct kvec iov = { data, c.size };
		unsigned long orig = tbare_net_mib(NORVO_MIB_TCPORIGDATASENT);
		struct sk_buff *skb;

		if (!connect_setup(t, &f, 100))
			break;
		memset(data, 'd', sizeof(data));
		iov_iter_kvec(&msg.msg_iter, WRITE | ITER_KVEC, &iov, 1, c.size);
		fo.data = &msg;
		fo.size = c.size;
		f.tp->fastopen_req = &fo;
		f.tp->syn_fastopen = 1;
		// Connecting sizes the MSS from the route (loopback's MTU is 64K), so a path MTU
		// set beforehand would not last: bound the segment by the user's MSS instead.
		f.tp->rx_opt.user_mss = 1460;
		sysctl_tcp_fastopen = c.knob;
		KTEST_EXPECT_EQ(t, tcp_connect(f.sk), 0);
		sysctl_tcp_fastopen = saved;

		KTEST_EXPECT_MSG(t, fo.copied == c.copied, "%s: copied %d", c.name, fo.copied);
		KTEST_EXPECT_MSG(t, (fo.data == nullptr) == c.detached, "%s: data %s", c.name,
				 fo.data ? "attached" : "detached");
		KTEST_EXPECT_EQ(t, fo.cookie.len, -1);
		KTEST_EXPECT_EQ(t, f.tp->syn_data, c.copied > 0);
		KTEST_ASSERT(t, tbare_next_sent(&seg));
		KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_SYN);
		KTEST_EXPECT_EQ(t, seg.seq, 100u);
		KTEST_EXPECT_MSG(t, seg.len == (unsigned int)c.copied, "%s: SYN carried %u", c.name,
				 seg.len);
		KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);

		skb = tcp_write_queue_head(f.sk);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->tcp_flags, TCPHDR_SYN);
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq, 101u);
		KTEST_EXPECT_EQ(t, skb->len, 0u);
		if (c.copied) {
			struct sk_buff *d = skb->next;

			KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 2u);
			KTEST_EXPECT_EQ(t, TCP_SKB_CB(d)->seq, 101u);
			KTEST_EXPECT_EQ(t, TCP_SKB_CB(d)->end_seq, 101u + c.copied);
			KTEST_EXPECT_EQ(t, TCP_SKB_CB(d)->tcp_flags, TCPHDR_ACK | TCPHDR_PSH);
			KTEST_EXPECT_EQ(t, f.tp->packets_out, 2u);
			KTEST_EXPECT_EQ(t, tbare_net_mib(NORVO_MIB_TCPORIGDATASENT), orig + 1);
		} else {
			KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 1u);
		}
		KTEST_EXPECT_EQ(t, f.tp->snd_nxt, 101u + c.copied);
		KTEST_EXPECT_EQ(t, f.tp->write_seq, 101u + c.copied);
		f.tp->fastopen_req = nullptr;
		tbare_tcp_down(&f);
	}
}

// The connect's SYN made from a kept pair, whose header the take leaves uncleared where the
// connect stores first, is the SYN a pair from the caches gives: over a pair scribbled with
// either filling its header ends up as a clean connect's but for its queue's links, its send
// time, the padding before its control block and the IP layer's area of that block. Its send
// time is this transmit's, and the segment handed down has that area clear. A Fast Open SYN,
// which takes its data's send time, too.
static void connect_syn_from_kept_pair(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 fill;
		bool fastopen;
	} cases[] = {
		{ "plain", 0xa5, false },
		{ "plain, other filling", 0x5a, false },
		{ "with data", 0xa5, true },
		{ "with data, other filling", 0x5a, true },
	};
	constexpr unsigned int from = __builtin_offsetof(struct sk_buff, sk);
	constexpr unsigned int to = __builtin_offsetof(struct sk_buff, protocol);
	static char data[100];
	lo_guard lo;
	int saved = sysctl_tcp_fastopen;

	memset(data, 'd', sizeof(data));
	for (const auto &c : cases) {
		struct tbare_tcp clean, dirty;
		struct tcp_fastopen_request fo[2] = {};
		struct msghdr msg[2] = {};
		struct kvec iov[2] = { { data, sizeof(data) }, { data, sizeof(data) } };
		struct tbare_tcp *both[] = { &clean, &dirty };
		struct skb_mstamp before, after;
		struct tbare_seg seg;

		if (!connect_setup(t, &clean, 100))
			break;
		if (!connect_setup(t, &dirty, 100)) {
			tbare_tcp_down(&clean);
			break;
		}
		for (int i = 0; i < 2 && c.fastopen; i++) {
			iov_iter_kvec(&msg[i].msg_iter, WRITE | ITER_KVEC, &iov[i], 1, sizeof(data));
			fo[i].data = &msg[i];
			fo[i].size = sizeof(data);
			both[i]->tp->fastopen_req = &fo[i];
			both[i]->tp->syn_fastopen = 1;
		}
		sysctl_tcp_fastopen = 5; // data without a cookie

		skb_spares_drain();
		KTEST_EXPECT_EQ(t, tcp_connect(clean.sk), 0);
		struct sk_buff *ref = tcp_write_queue_head(clean.sk);
		skb_queue_purge(&tbare_sent);

		skb_spares_drain();
		struct sk_buff *spare = tcp_keep_scribbled_pair(dirty.sk, 0, false, c.fill);
		KTEST_EXPECT_MSG(t, spare, "%s: pair not kept", c.what);
		skb_mstamp_get(&before);
		KTEST_EXPECT_EQ(t, spare ? tcp_connect(dirty.sk) : 0, 0);
		skb_mstamp_get(&after);
		sysctl_tcp_fastopen = saved;
		struct sk_buff *syn = tcp_write_queue_head(dirty.sk);

		KTEST_EXPECT_MSG(t, !spare || syn == spare, "%s: kept pair not taken", c.what);
		if (spare && ref && syn == spare) {
			KTEST_EXPECT(t, syn->prev == (struct sk_buff *)&dirty.sk->sk_write_queue);
			KTEST_EXPECT(t, syn->next == (c.fastopen ? skb_peek_tail(&dirty.sk->sk_write_queue)
								 : (struct sk_buff *)&dirty.sk->sk_write_queue));
			for (unsigned int off = from; off < to; off += sizeof(u32)) {
				if (tcp_kept_pair_word_unread(off))
					continue;
				u32 got = *(const u32 *)((const char *)syn + off);
				u32 want = *(const u32 *)((const char *)ref + off);

				KTEST_EXPECT_MSG(t, got == want, "%s: word at %u: %#x, a clean pair's %#x",
						 c.what, off, got, want);
			}
			KTEST_EXPECT_MSG(t, (s32)(syn->skb_mstamp.stamp_us - before.stamp_us) >= 0 &&
						    (s32)(after.stamp_us - syn->skb_mstamp.stamp_us) >= 0 &&
						    (s32)(syn->skb_mstamp.stamp_jiffies -
							  before.stamp_jiffies) >= 0 &&
						    (s32)(after.stamp_jiffies -
							  syn->skb_mstamp.stamp_jiffies) >= 0,
					 "%s: send time %u/%u outside %u/%u-%u/%u", c.what,
					 syn->skb_mstamp.stamp_us, syn->skb_mstamp.stamp_jiffies,
					 before.stamp_us, before.stamp_jiffies, after.stamp_us,
					 after.stamp_jiffies);
			struct sk_buff *sent = skb_peek(&tbare_sent);
			bool clear = sent != nullptr;

			for (unsigned int i = 0; sent && i < sizeof(((struct tcp_skb_cb *)0)->header); i++)
				clear &= !sent->cb[i];
			KTEST_EXPECT_MSG(t, clear, "%s: IP area handed down", c.what);
			KTEST_ASSERT(t, tbare_next_sent(&seg));
			KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_SYN);
			KTEST_EXPECT_EQ(t, seg.seq, 100u);
			KTEST_EXPECT_EQ(t, seg.len, c.fastopen ? (unsigned int)sizeof(data) : 0u);
		}
		for (struct tbare_tcp *f : both) {
			f->tp->fastopen_req = nullptr;
			tbare_tcp_down(f);
		}
	}
}

// A user MSS lowers what is advertised and clamps the peer's; a refused transmission other
// than a refused connection is left to the retransmit timer.
static void connect_user_mss_and_errors(struct ktest *t)
{
	lo_guard lo;
	struct tbare_tcp f;

	if (!connect_setup(t, &f, 1))
		return;
	f.tp->rx_opt.user_mss = 600;
	tbare_xmit_result = 1;
	KTEST_EXPECT_EQ(t, tcp_connect(f.sk), 0);
	KTEST_EXPECT_EQ(t, f.tp->rx_opt.mss_clamp, 600);
	KTEST_EXPECT_EQ(t, f.tp->advmss, 600);
	KTEST_EXPECT_EQ(t, f.tp->snd_nxt, 2u);
	KTEST_EXPECT(t, timer_pending(&f.icsk->icsk_retransmit_timer));
	tbare_tcp_down(&f);

	if (!connect_setup(t, &f, 1))
		return;
	tbare_xmit_result = -ECONNREFUSED;
	KTEST_EXPECT_EQ(t, tcp_connect(f.sk), -ECONNREFUSED);
	KTEST_EXPECT(t, !timer_pending(&f.icsk->icsk_retransmit_timer));
	tbare_tcp_down(&f);

	// Repair mode builds the connection without a SYN.
	if (!connect_setup(t, &f, 1))
		return;
	f.tp->repair = 1;
	f.tp->rcv_nxt = 4242;
	KTEST_EXPECT_EQ(t, tcp_connect(f.sk), 0);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	KTEST_EXPECT_EQ(t, f.tp->rcv_nxt, 4242u);
	KTEST_EXPECT_EQ(t, f.tp->copied_seq, 4242u);
	KTEST_EXPECT(t, tcp_write_queue_empty(f.sk));
	f.tp->repair = 0;
	tbare_tcp_down(&f);
}

static void synack_of_simultaneous_open(struct ktest *t)
{
	static const struct {
		u8 syn_flags;
		u8 ecn_flags;
		u8 want;
	} cases[] = {
		{ TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, 0, TCPHDR_SYN | TCPHDR_ACK },
		{ TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, ECNF_OK,
		  TCPHDR_SYN | TCPHDR_ACK | TCPHDR_ECE },
		{ TCPHDR_SYN, 0, TCPHDR_SYN | TCPHDR_ACK },
	};

	for (const auto &c : cases) {
		struct tbare_tcp f;
		struct tbare_seg seg;
		struct sk_buff *skb;

		if (!ctl_up(t, &f, TCP_SYN_RECV))
			return;
		skb = tbare_queue_data(&f, 0, true);
		KTEST_ASSERT(t, skb != nullptr);
		TCP_SKB_CB(skb)->tcp_flags = c.syn_flags;
		TCP_SKB_CB(skb)->end_seq++;
		f.tp->ecn_flags = c.ecn_flags;
		KTEST_EXPECT_EQ(t, tcp_send_synack(f.sk), 0);
		KTEST_ASSERT(t, tbare_next_sent(&seg));
		KTEST_EXPECT_MSG(t, seg.flags == c.want, "flags %#x, want %#x", seg.flags, c.want);
		KTEST_EXPECT_EQ(t, seg.seq, 1000u);
		tbare_tcp_down(&f);
	}

	// Anything but a SYN at the head is a broken queue.
	struct tbare_tcp f;

	if (!ctl_up(t, &f, TCP_SYN_RECV))
		return;
	KTEST_EXPECT_EQ(t, tcp_send_synack(f.sk), -EFAULT);
	tbare_queue_data(&f, 10, true);
	KTEST_EXPECT_EQ(t, tcp_send_synack(f.sk), -EFAULT);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	tbare_tcp_down(&f);
}

// Pure ACKs and resets carry snd_nxt, or the end of the peer's window when that shrank below
// it, so the peer never drops them as out of window.
static void ack_and_reset_sequence(struct ktest *t)
{
	static const struct {
		u32 snd_una, snd_nxt, snd_wnd;
		u32 want;
	} cases[] = {
		{ 1000, 3000, 65535, 3000 },
		{ 1000, 3000, 500, 1500 },
		{ 0xffffff00, 0x100, 0x10, 0xffffff10 },
		{ 0xffffff00, 0x100, 0x1000, 0x100 },
	};

	for (const auto &c : cases) {
		struct tbare_tcp f;
		struct tbare_seg seg;
		unsigned long rsts = tbare_tcp_mib(TCP_MIB_OUTRSTS);
		unsigned long segs = tbare_tcp_mib(TCP_MIB_OUTSEGS);
		int wmem;

		if (!ctl_up(t, &f))
			return;
		wmem = atomic_read(&f.sk->sk_wmem_alloc);
		// No urgent data: the urgent pointer stays with snd_una.
		f.tp->snd_una = f.tp->snd_up = c.snd_una;
		f.tp->snd_nxt = c.snd_nxt;
		f.tp->snd_wnd = c.snd_wnd;
		f.icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;

		tcp_send_ack(f.sk);
		KTEST_ASSERT(t, tbare_next_sent(&seg));
		KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_ACK);
		KTEST_EXPECT_MSG(t, seg.seq == c.want, "ack: seq %#x, want %#x", seg.seq, c.want);
		KTEST_EXPECT_EQ(t, seg.ack, 5000u);
		KTEST_EXPECT_EQ(t, seg.len, 0u);
		// Counted as sent, the pending ACK cleared, and its charge given back once freed.
		KTEST_EXPECT_EQ(t, tbare_tcp_mib(TCP_MIB_OUTSEGS), segs + 1);
		KTEST_EXPECT_EQ(t, f.icsk->icsk_ack.pending, 0);
		KTEST_EXPECT_EQ(t, atomic_read(&f.sk->sk_wmem_alloc), wmem);

		tcp_send_active_reset(f.sk, GFP_KERNEL);
		KTEST_ASSERT(t, tbare_next_sent(&seg));
		KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_RST | TCPHDR_ACK);
		KTEST_EXPECT_MSG(t, seg.seq == c.want, "rst: seq %#x, want %#x", seg.seq, c.want);
		KTEST_EXPECT_EQ(t, tbare_tcp_mib(TCP_MIB_OUTRSTS), rsts + 1);
		tbare_tcp_down(&f);
	}
}

// The ACK of a reader that found the window at least doubled: the same segment and the same
// receive state as an ACK sent from the same state by tcp_send_ack, scaled or not, with the
// buffer more than half full (which drops the quick ACKs and, under memory pressure, the
// threshold) or empty.
struct reader_ack {
	u16 window;
	u32 rcv_wnd, rcv_wup, rcv_ssthresh;
	u8 quick;
	unsigned int sent;
	u32 seq;
	u8 flags; // the header's flag byte
	unsigned int payload; // bytes past the TCP header: none in an ACK
	bool segmented; // a segmentation size or type on the ACK: never
};

// A used buffer of the ACK's size class as the CPU's spare, which an ACK takes in line: every
// byte of its data, control block and stamp set, and a stream segment's marks.
static void ctl_dirty_spare(struct ktest *t)
{
	struct sk_buff *used = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);

	KTEST_EXPECT(t, used);
	if (!used)
		return;
	memset(skb_put(used, 64), 0xa5, 64);
	memset(used->cb, 0xa5, sizeof(used->cb));
	used->tstamp = -1;
	used->protocol = htons(ETH_P_IP);
	// A stream segment's marks, which the ACK's set-up takes as cleared.
	skb_shinfo(used)->gso_size = 1448;
	skb_shinfo(used)->gso_type = SKB_GSO_TCPV4;
	if (!skb_spare_keep(used))
		kfree_skb(used);
}

// How the ACK is asked for: tcp_send_ack, the reader's clean-up after 100 bytes, or read(2) of
// the 100 bytes queued, which works the window out in its own frame.
enum reader_ack_by { ACK_PLAIN, ACK_CLEANUP, ACK_READ };

// `spare`: a used buffer of the ACK's size class waits as the CPU's spare, which the reader's ACK
// takes in line; it must go out as a fresh buffer would, though the take leaves its stamp and
// control block as the last user wrote them. Every form finds the same 100 bytes received.
static bool reader_ack_run(struct ktest *t, u8 wscale, int rmem, int pressure, reader_ack_by by,
			   struct reader_ack *out, bool spare = false, u32 rcv_wnd = 1000,
			   u32 rcv_ssthresh = 65535)
{
	struct tbare_tcp f;
	struct sk_buff *skb;

	if (!ctl_up(t, &f))
		return false;
	if (spare)
		ctl_dirty_spare(t);
	f.tp->rx_opt.rcv_wscale = wscale;
	f.tp->advmss = 1000;
	f.tp->rcv_wnd = rcv_wnd;
	f.tp->rcv_ssthresh = rcv_ssthresh;
	f.sk->sk_rcvbuf = 131072;
	f.icsk->icsk_ack.quick = 3;
	atomic_set(&f.sk->sk_rmem_alloc, rmem);
	// Unowned, so that its reading leaves the receive memory as set.
	skb = alloc_skb(100, GFP_KERNEL);
	KTEST_EXPECT(t, skb);
	if (!skb) {
		tbare_tcp_down(&f);
		return false;
	}
	memset(skb_put(skb, 100), 'r', 100);
	TCP_SKB_CB(skb)->seq = f.tp->rcv_nxt;
	TCP_SKB_CB(skb)->end_seq = f.tp->rcv_nxt + 100;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
	skb_queue_tail(&f.sk->sk_receive_queue, skb);
	f.tp->rcv_nxt += 100;
	tcp_memory_pressure = pressure;
	if (by == ACK_READ) {
		// All read(2) looks at of its file.
		static struct file file;
		static char buf[100];
		mm_segment_t old = get_fs();

		file.private_data = f.sock;
		file.f_flags = O_NONBLOCK;
		set_fs(KERNEL_DS);
		KTEST_EXPECT_EQ(t, tcp_read_user(&file, ktest_user_ptr(buf), sizeof(buf)), 100);
		set_fs(old);
	} else if (by == ACK_CLEANUP) {
		tcp_cleanup_rbuf(f.sk, 100);
	} else {
		tcp_send_ack(f.sk);
	}
	tcp_memory_pressure = 0;
	atomic_set(&f.sk->sk_rmem_alloc, 0);

	out->sent = tbare_sent_count();
	skb = skb_dequeue(&tbare_sent);
	out->window = skb ? ntohs(((const struct tcphdr *)skb->data)->window) : 0;
	out->seq = skb ? ntohl(((const struct tcphdr *)skb->data)->seq) : 0;
	out->flags = skb ? ((const u8 *)skb->data)[13] : 0;
	out->payload = skb ? skb->len - ((const struct tcphdr *)skb->data)->doff * 4u : 0;
	out->segmented = skb && (skb_shinfo(skb)->gso_size || skb_shinfo(skb)->gso_type);
	kfree_skb(skb);
	out->rcv_wnd = f.tp->rcv_wnd;
	out->rcv_wup = f.tp->rcv_wup;
	out->rcv_ssthresh = f.tp->rcv_ssthresh;
	out->quick = f.icsk->icsk_ack.quick;
	tbare_tcp_down(&f);
	return true;
}

static void reader_ack_window(struct ktest *t)
{
	static const struct {
		u8 wscale;
		int rmem, pressure;
	} cases[] = {
		{ 7, 0, 0 },
		{ 0, 0, 0 },
		{ 2, 80000, 0 },
		{ 2, 80000, 1 },
		{ 0, 80000, 1 },
	};

	for (int form = 0; form < 4; form++)
	for (const auto &c : cases) {
		struct reader_ack reader, plain;
		bool spare = form & 1;
		reader_ack_by by = form & 2 ? ACK_READ : ACK_CLEANUP;

		if (!reader_ack_run(t, c.wscale, c.rmem, c.pressure, by, &reader, spare) ||
		    !reader_ack_run(t, c.wscale, c.rmem, c.pressure, ACK_PLAIN, &plain))
			return;
		KTEST_EXPECT_MSG(t, reader.sent == 1, "form %d scale %u rmem %d: reader sent %u", form,
				 c.wscale, c.rmem, reader.sent);
		KTEST_EXPECT_MSG(t, reader.window == plain.window,
				 "form %d scale %u rmem %d: window %u, %u", form, c.wscale, c.rmem,
				 reader.window, plain.window);
		KTEST_EXPECT_GE(t, (u32)reader.window << c.wscale, 2000u);
		KTEST_EXPECT_MSG(t, reader.seq == plain.seq && reader.flags == plain.flags,
				 "spare %d: seq %#x flags %#x, want %#x %#x", spare, reader.seq,
				 reader.flags, plain.seq, plain.flags);
		KTEST_EXPECT_MSG(t, reader.payload == 0, "spare %d: %u bytes after the header", spare,
				 reader.payload);
		KTEST_EXPECT_MSG(t, !reader.segmented && !plain.segmented,
				 "spare %d: segmentation marks on the ACK", spare);
		KTEST_EXPECT_EQ(t, reader.rcv_wnd, plain.rcv_wnd);
		KTEST_EXPECT_EQ(t, reader.rcv_wup, plain.rcv_wup);
		KTEST_EXPECT_EQ(t, reader.rcv_ssthresh, plain.rcv_ssthresh);
		KTEST_EXPECT_EQ(t, reader.quick, plain.quick);
		// The full buffer's branch was the one taken; else the ACK used up one quick ACK.
		KTEST_EXPECT_EQ(t, reader.quick, (c.rmem ? 0 : 2));
		KTEST_EXPECT_EQ(t, reader.rcv_ssthresh, (c.pressure ? 4000u : 65535u));
	}
}

// After reading the 100 bytes the window left open is rcv_wnd - 100, and an update goes when the
// window offered could at least double it. The offer is the ceiling rounded up to the scale, so
// a ceiling just below the doubled window still reaches it; a window read down to nothing is
// always worth reopening; a ceiling whose rounding stays below the double sends nothing.
static void reader_window_reaches_scaled_ceiling(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 wscale;
		u32 rcv_wnd, ssthresh;
		bool ack;
	} cases[] = {
		{ "scale 7, ceiling one below the double", 7, 100 + 4096, 8191, true },
		{ "scale 14, ceiling one below the double", 14, 100 + 16384, 32767, true },
		{ "scale 7, ceiling rounds to one step short", 7, 100 + 4096, 8064, false },
		{ "scale 7, window read down to nothing", 7, 100, 65535, true },
		{ "unscaled, window read down to nothing", 0, 100, 65535, true },
	};

	for (const auto &c : cases)
	for (int read = 0; read < 2; read++) {
		struct reader_ack out;
		u32 want = 2 * (c.rcv_wnd - 100);

		if (!reader_ack_run(t, c.wscale, 0, 0, read ? ACK_READ : ACK_CLEANUP, &out, false,
				    c.rcv_wnd, c.ssthresh))
			return;
		KTEST_EXPECT_MSG(t, out.sent == (c.ack ? 1u : 0u), "%s%s: %u sent", c.what,
				 read ? " (read)" : "", out.sent);
		if (c.ack)
			KTEST_EXPECT_MSG(t, ((u32)out.window << c.wscale) >= want && out.window,
					 "%s%s: window %u", c.what, read ? " (read)" : "",
					 (u32)out.window << c.wscale);
	}
}

// A pure ACK's timestamp option carries the tick it is sent at plus the offset and the peer's
// last stamp, and the buffer reaches the family with its stamp cleared and the pure ACK's size:
// alike with the option alone and with a SACK block (the general form), in a fresh buffer and
// in a spare whose stamp and size its last user left set.
static void ack_timestamp_is_the_tick(struct ktest *t)
{
	for (int sack = 0; sack < 2; sack++)
	for (int spare = 0; spare < 2; spare++) {
		struct tbare_tcp f;
		struct sk_buff *skb;
		const u8 *th, *o, *end;
		bool ts_seen = false, sack_seen = false;
		u32 before_tick, after_tick;

		if (!ctl_up(t, &f))
			return;
		f.tp->rx_opt.tstamp_ok = 1;
		f.tp->tsoffset = 0x70000000;
		f.tp->rx_opt.ts_recent = 0x12345678;
		if (sack) {
			f.tp->rx_opt.sack_ok = TCP_SACK_SEEN;
			f.tp->rx_opt.num_sacks = 1;
			f.tp->selective_acks[0].start_seq = f.tp->rcv_nxt + 1000;
			f.tp->selective_acks[0].end_seq = f.tp->rcv_nxt + 2000;
		}
		if (spare)
			ctl_dirty_spare(t);
		before_tick = tcp_time_stamp;
		tcp_send_ack(f.sk);
		after_tick = tcp_time_stamp;
		skb = skb_dequeue(&tbare_sent);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_MSG(t, skb->tstamp == 0, "sack %d spare %d: stamp %lld left", sack,
				 spare, (long long)skb->tstamp);
		KTEST_EXPECT_MSG(t, skb->truesize == TCP_PURE_ACK_TRUESIZE,
				 "sack %d spare %d: size %u", sack, spare, skb->truesize);
		th = skb->data;
		end = th + (th[12] >> 4) * 4;
		for (o = th + sizeof(struct tcphdr); o < end && *o != TCPOPT_EOL;) {
			if (*o == TCPOPT_NOP) {
				o++;
				continue;
			}
			if (*o == TCPOPT_TIMESTAMP) {
				u32 tsval = ntohl(*(const __be32 *)(o + 2)) - 0x70000000;
				u32 tsecr = ntohl(*(const __be32 *)(o + 6));

				ts_seen = true;
				KTEST_EXPECT_MSG(t, tsval - before_tick <= after_tick - before_tick,
						 "sack %d spare %d: TSval %#x less the offset, ticks %#x..%#x",
						 sack, spare, tsval, before_tick, after_tick);
				KTEST_EXPECT_EQ(t, tsecr, 0x12345678u);
			}
			sack_seen |= *o == TCPOPT_SACK;
			o += o[1] ? o[1] : 1;
		}
		KTEST_EXPECT_MSG(t, ts_seen && sack_seen == (sack != 0), "sack %d spare %d: TS %d SACK %d",
				 sack, spare, ts_seen, sack_seen);
		kfree_skb(skb);
		tbare_tcp_down(&f);
	}
}

// A pure ACK in the CPU's spare, whose take leaves the words the ACK stores before anything
// reads them, scribbled over below its offsets with either filling but for the words every
// buffer in the place holds cleared (and the clone bits, which say what the buffer's memory is):
// it goes down as a clean buffer's ACK from the same state does, every header word, the TCP
// header, length, size and owner alike, but for the words that no one reads before storing (the
// padding before the control block and its tail) and the two the family's output stores from
// the socket (the priority and the mark; see the IPv4 output's tests). The checksum's start
// and offset are the real IPv4 send check's.
static void ack_over_scribbled_spare(struct ktest *t)
{
	constexpr unsigned int from = __builtin_offsetof(struct sk_buff, dev);
	constexpr unsigned int to = __builtin_offsetof(struct sk_buff, protocol);
	constexpr unsigned int bits = __builtin_offsetof(struct sk_buff, __cloned_offset) & ~3u;
	static const u8 fills[] = { 0xa5, 0x5a };
	static struct inet_connection_sock_af_ops ops;

	ops = tbare_af_ops;
	ops.send_check = tcp_v4_send_check;
	for (u8 fill : fills) {
		struct tbare_tcp clean, dirty;
		unsigned long flags;

		if (!ctl_up(t, &clean))
			return;
		clean.icsk->icsk_af_ops = &ops;
		skb_spares_drain();
		tcp_send_ack(clean.sk);
		struct sk_buff *ref = skb_dequeue(&tbare_sent);
		KTEST_EXPECT(t, ref);
		if (!ref || !ctl_up(t, &dirty)) {
			kfree_skb(ref);
			tbare_tcp_down(&clean);
			return;
		}
		dirty.icsk->icsk_af_ops = &ops;
		skb_spares_drain();
		struct sk_buff *spare = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
		KTEST_EXPECT(t, spare);
		local_irq_save(flags);
		bool kept = spare && skb_spare_keep(spare);
		if (kept) {
			u32 clone_word = *(u32 *)((char *)spare + bits);

			memset(spare, fill, to);
			*(u32 *)((char *)spare + bits) = clone_word;
			for (unsigned int off = 0; off < to; off += sizeof(u32))
				if (skb_spare_word_clear(off))
					*(u32 *)((char *)spare + off) = 0;
		}
		local_irq_restore(flags);
		KTEST_EXPECT_MSG(t, kept, "fill %#x: spare not kept", fill);
		if (spare && !kept)
			kfree_skb(spare);
		tcp_send_ack(dirty.sk);
		struct sk_buff *got = skb_dequeue(&tbare_sent);

		KTEST_EXPECT_MSG(t, !kept || got == spare, "fill %#x: spare not taken", fill);
		if (kept && got == spare) {
			for (unsigned int off = from; off < to; off += sizeof(u32)) {
				if (tcp_kept_pair_word_unread(off) ||
				    off == __builtin_offsetof(struct sk_buff, priority) ||
				    off == __builtin_offsetof(struct sk_buff, mark))
					continue;
				u32 have = *(const u32 *)((const char *)got + off);
				u32 want = *(const u32 *)((const char *)ref + off);

				KTEST_EXPECT_MSG(t, have == want,
						 "fill %#x: word at %u: %#x, a clean buffer's %#x", fill,
						 off, have, want);
			}
			KTEST_EXPECT(t, got->sk == dirty.sk);
			KTEST_EXPECT_EQ(t, got->len, ref->len);
			KTEST_EXPECT_EQ(t, got->truesize, ref->truesize);
			KTEST_EXPECT_EQ(t, skb_network_offset(got), skb_network_offset(ref));
			KTEST_EXPECT(t, got->len == ref->len &&
					       !memcmp(got->data, ref->data, min(got->len, ref->len)));
		}
		kfree_skb(got);
		kfree_skb(ref);
		tbare_tcp_down(&dirty);
		tbare_tcp_down(&clean);
	}
}

static void no_ack_once_closed_and_failed_reset_counted(struct ktest *t)
{
	struct tbare_tcp f;
	unsigned long failed = tbare_net_mib(NORVO_MIB_TCPABORTFAILED);

	if (!ctl_up(t, &f, TCP_CLOSE))
		return;
	tcp_send_ack(f.sk);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	tbare_xmit_result = 1;
	f.sk->sk_state = TCP_ESTABLISHED;
	tcp_send_active_reset(f.sk, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, tbare_net_mib(NORVO_MIB_TCPABORTFAILED), failed + 1);
	tbare_tcp_down(&f);
}

// Under memory pressure with everything sent, the FIN is added to the last buffer and leaves
// with its retransmission; otherwise it is a buffer of its own, queued as the send head.
static void fin_rides_or_gets_own_buffer(struct ktest *t)
{
	struct tbare_tcp f;
	struct sk_buff *tail, *fin;

	if (!ctl_up(t, &f))
		return;
	tail = tbare_queue_data(&f, 100, true);
	KTEST_ASSERT(t, tail != nullptr);
	tcp_memory_pressure = 1;
	tcp_send_fin(f.sk);
	KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 1u);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(tail)->tcp_flags, TCPHDR_ACK | TCPHDR_FIN);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(tail)->end_seq, 1101u);
	KTEST_EXPECT_EQ(t, f.tp->write_seq, 1101u);
	KTEST_EXPECT_EQ(t, f.tp->snd_nxt, 1101u);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	tbare_tcp_down(&f);

	if (!ctl_up(t, &f))
		return;
	tail = tbare_queue_data(&f, 100, true);
	KTEST_ASSERT(t, tail != nullptr);
	tcp_send_fin(f.sk);
	KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 2u);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(tail)->tcp_flags, TCPHDR_ACK);
	fin = tcp_write_queue_tail(f.sk);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(fin)->tcp_flags, TCPHDR_ACK | TCPHDR_FIN);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(fin)->seq, 1100u);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(fin)->end_seq, 1101u);
	KTEST_EXPECT_EQ(t, fin->len, 0u);
	KTEST_EXPECT_EQ(t, f.tp->write_seq, 1101u);
	tbare_tcp_down(&f);

	// Unsent data: the FIN joins it whatever the memory state.
	if (!ctl_up(t, &f))
		return;
	tail = tbare_queue_data(&f, 50, false);
	KTEST_ASSERT(t, tail != nullptr);
	tcp_send_fin(f.sk);
	KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 1u);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(tail)->tcp_flags, TCPHDR_ACK | TCPHDR_FIN);
	KTEST_EXPECT_EQ(t, TCP_SKB_CB(tail)->end_seq, 1051u);
	KTEST_EXPECT_EQ(t, f.tp->write_seq, 1051u);
	tbare_tcp_down(&f);
}

// The close's FIN in a buffer of its own leaves as the clone the general transmit makes of it
// (a shutdown's takes the general push), from every state a close sends it in, with the
// flight's window free or full (which never holds a lone FIN back): the buffer's companion, marked and counted alike, with the same header
// on the wire, and the flight, the small segment's mark and the timer's kind left alike. The
// established row, which the push hands to the general path, is the reference; so is a sock
// probing the path MTU, whose queue the push hands to the loop too; a closed sock sends nothing.
static void fin_own_buffer_leaves_as_general_clone(struct ktest *t)
{
	static const struct {
		const char *name;
		int state;
		bool probing;
	} cases[] = {
		{ "established", TCP_ESTABLISHED },
		{ "fin-wait-1", TCP_FIN_WAIT1 },
		{ "fin-wait-1, probing the path MTU", TCP_FIN_WAIT1, true },
		{ "last-ack", TCP_LAST_ACK },
		{ "last-ack, probing the path MTU", TCP_LAST_ACK, true },
		{ "closing", TCP_CLOSING },
		{ "closed", TCP_CLOSE },
	};
	struct sent_clone {
		u8 bits;
		u16 hdr_len;
		int fclone_ref, dataref;
		unsigned int len;
		u8 th[20];
		u32 packets_out, snd_sml;
		u8 pending;
	} ref = {}, got;

	for (int full = 0; full < 2; full++) {
		for (const auto &c : cases) {
			struct tbare_tcp f;

			if (!ctl_up(t, &f, c.state))
				return;
			// The window full of segments sent before (the test's own count, no buffers).
			const u32 flight = full ? f.tp->snd_cwnd : 0;
			f.tp->packets_out = flight;
			inet_csk(f.sk)->icsk_mtup.enabled = c.probing;
			tcp_send_fin_reclaim(f.sk);
			struct sk_buff *fin = tcp_write_queue_tail(f.sk);

			KTEST_ASSERT(t, fin && TCP_SKB_CB(fin)->tcp_flags == (TCPHDR_ACK | TCPHDR_FIN));
			if (c.state == TCP_CLOSE) {
				KTEST_EXPECT_MSG(t, tbare_sent_count() == 0, "%s: %u sent", c.name,
						 tbare_sent_count());
				tbare_tcp_down(&f);
				continue;
			}
			struct sk_buff *sent = skb_peek(&tbare_sent);
			struct sk_buff_fclones *pair = container_of(fin, struct sk_buff_fclones, skb1);

			KTEST_ASSERT(t, tbare_sent_count() == 1 && sent == &pair->skb2);
			got = { skb_clone_bits(sent), sent->hdr_len, atomic_read(&pair->fclone_ref),
				atomic_read(&skb_shinfo(fin)->dataref), sent->len, {},
				f.tp->packets_out, f.tp->snd_sml, inet_csk(f.sk)->icsk_pending };
			memcpy(got.th, sent->data, sizeof(got.th));
			f.tp->packets_out -= flight;
			KTEST_EXPECT_MSG(t, fin->cloned && f.sk->sk_send_head == nullptr &&
						    f.tp->snd_nxt == 1001,
					 "%s: cloned %d, send head %p, snd_nxt %u", c.name, fin->cloned,
					 f.sk->sk_send_head, f.tp->snd_nxt);
			if (c.state == TCP_ESTABLISHED)
				ref = got;
			KTEST_EXPECT_MSG(t, got.bits == ref.bits && got.hdr_len == ref.hdr_len &&
						    got.fclone_ref == ref.fclone_ref &&
						    got.dataref == ref.dataref && got.len == ref.len,
					 "%s: bits %#x hdr_len %u pair %d dataref %#x len %u", c.name, got.bits,
					 got.hdr_len, got.fclone_ref, got.dataref, got.len);
			KTEST_EXPECT_MSG(t, !memcmp(got.th, ref.th, sizeof(got.th)), "%s: header differs",
					 c.name);
			KTEST_EXPECT_MSG(t, got.packets_out == flight + 1 && got.packets_out == ref.packets_out &&
						    got.snd_sml == 1001 && got.snd_sml == ref.snd_sml &&
						    got.pending == ref.pending,
					 "%s, window %s: %u out, small mark %u, timer %u", c.name,
					 full ? "full" : "free", got.packets_out, got.snd_sml, got.pending);
			tbare_tcp_down(&f);
		}
	}
}

// The room a FIN's buffer is allocated with (tcp_ctl.cc).
constexpr unsigned int fin_room = 304;

// What a pair's destructor gave back, when it was kept in the FIN's place.
static int fin_pair_destructor_runs;
static void fin_pair_destructor(struct sk_buff *)
{
	fin_pair_destructor_runs++;
}

// A pair of the FIN's buffer size given up as an acknowledged FIN's is, the first place empty,
// to the FIN's place; `owned`: with a destructor, which the keep's out-of-line path runs. Once
// kept it is scribbled with `fill` below its offsets, but for the words every pair in the
// places holds cleared, which are left as the keep left them. Null when it was not kept.
static struct sk_buff *fin_place_scribbled_pair(u8 fill, bool owned)
{
	constexpr unsigned int to = __builtin_offsetof(struct sk_buff, protocol);
	struct sk_buff *spare = alloc_skb_fclone(fin_room, GFP_KERNEL);
	unsigned long flags;

	if (!spare)
		return nullptr;
	skb_header_release(spare);
	kfree_skb(skb_clone(spare, GFP_KERNEL));
	if (owned)
		spare->destructor = fin_pair_destructor;
	local_irq_save(flags);
	bool kept = skb_fclone_spare_keep_fin(spare);
	for (unsigned int off = 0; kept && off < to; off += sizeof(u32))
		if (!skb_fclone_spare_word_clear(off))
			memset((char *)spare + off, fill, sizeof(u32));
	local_irq_restore(flags);
	if (!kept) {
		spare->destructor = nullptr;
		__kfree_skb(spare);
	}
	return kept ? spare : nullptr;
}

// The close's FIN buffer made from a kept pair, whose header the take leaves uncleared where the
// FIN's set-up stores first and where the places hold their pairs cleared, is the FIN a pair from
// the caches gives, from the first place or the FIN's (also one given up with a destructor, whose
// keep empties what it gives up): over a pair scribbled with either filling, its header ends up
// as a clean FIN's but for its queue's links, its send time, the padding before its control
// block, the IP layer's area of it and its tail; the segment handed down is the clean one's, with
// that area clear. A closed sock's FIN stays queued, with the same header.
static void fin_from_kept_pair(struct ktest *t)
{
	enum { FIRST, FIN_PLACE, FIN_PLACE_OWNED };
	static const struct {
		const char *what;
		int place;
		u8 fill;
		int state;
	} cases[] = {
		{ "first place", FIRST, 0xa5, TCP_FIN_WAIT1 },
		{ "first place, other filling", FIRST, 0x5a, TCP_LAST_ACK },
		{ "first place, closed", FIRST, 0xa5, TCP_CLOSE },
		{ "FIN's place", FIN_PLACE, 0xa5, TCP_FIN_WAIT1 },
		{ "FIN's place, other filling", FIN_PLACE, 0x5a, TCP_LAST_ACK },
		{ "FIN's place, given up owned", FIN_PLACE_OWNED, 0xa5, TCP_FIN_WAIT1 },
	};
	constexpr unsigned int from = __builtin_offsetof(struct sk_buff, sk);
	constexpr unsigned int to = __builtin_offsetof(struct sk_buff, protocol);

	for (const auto &c : cases) {
		struct tbare_tcp clean, dirty;
		u8 want_th[60], got_th[60];
		unsigned int want_th_len = 0;
		struct tbare_seg seg;

		if (!ctl_up(t, &clean, c.state))
			return;
		skb_spares_drain();
		tcp_send_fin_reclaim(clean.sk);
		struct sk_buff *ref = tcp_write_queue_tail(clean.sk);
		struct sk_buff *ref_sent = skb_peek(&tbare_sent);

		KTEST_ASSERT(t, ref != nullptr);
		// Read while the clean FIN's own clone is out, as the other's is where it is read.
		const int want_dataref = atomic_read(&skb_shinfo(ref)->dataref);
		if (ref_sent) {
			want_th_len = min(tcp_hdrlen(ref_sent), (unsigned int)sizeof(want_th));
			memcpy(want_th, skb_transport_header(ref_sent), want_th_len);
		}
		skb_queue_purge(&tbare_sent);
		if (!ctl_up(t, &dirty, c.state)) {
			tbare_tcp_down(&clean);
			return;
		}

		skb_spares_drain();
		fin_pair_destructor_runs = 0;
		struct sk_buff *spare =
			c.place == FIRST
				? tcp_keep_scribbled_pair(dirty.sk,
							  fin_room -
								  dirty.sk->sk_prot->max_header,
							  false, c.fill)
				: fin_place_scribbled_pair(c.fill, c.place == FIN_PLACE_OWNED);
		KTEST_EXPECT_MSG(t, spare, "%s: pair not kept", c.what);
		KTEST_EXPECT_EQ(t, fin_pair_destructor_runs, c.place == FIN_PLACE_OWNED ? 1 : 0);
		if (spare)
			tcp_send_fin_reclaim(dirty.sk);
		struct sk_buff *fin = tcp_write_queue_tail(dirty.sk);

		KTEST_EXPECT_MSG(t, !spare || fin == spare, "%s: kept pair not taken", c.what);
		if (spare && fin == spare) {
			KTEST_EXPECT(t, fin->prev == (struct sk_buff *)&dirty.sk->sk_write_queue &&
						fin->next == (struct sk_buff *)&dirty.sk->sk_write_queue);
			for (unsigned int off = from; off < to; off += sizeof(u32)) {
				if (tcp_kept_pair_word_unread(off))
					continue;
				u32 got = *(const u32 *)((const char *)fin + off);
				u32 want = *(const u32 *)((const char *)ref + off);

				KTEST_EXPECT_MSG(t, got == want, "%s: word at %u: %#x, a clean pair's %#x",
						 c.what, off, got, want);
			}
			KTEST_EXPECT_MSG(t, atomic_read(&fin->users) == atomic_read(&ref->users) &&
						    fin->truesize == ref->truesize &&
						    skb_headroom(fin) == skb_headroom(ref) &&
						    atomic_read(&skb_shinfo(fin)->dataref) == want_dataref,
					 "%s: users %d, size %u, room %u, data references %#x", c.what,
					 atomic_read(&fin->users), fin->truesize, skb_headroom(fin),
					 atomic_read(&skb_shinfo(fin)->dataref));
			struct sk_buff *sent = skb_peek(&tbare_sent);

			KTEST_EXPECT_MSG(t, (sent != nullptr) == (ref_sent != nullptr),
					 "%s: sent %p, the clean FIN %p", c.what, sent, ref_sent);
			if (sent) {
				bool clear = true;

				for (unsigned int i = 0; i < sizeof(((struct tcp_skb_cb *)0)->header); i++)
					clear &= !sent->cb[i];
				KTEST_EXPECT_MSG(t, clear, "%s: IP area handed down", c.what);
				unsigned int got_th_len = min(tcp_hdrlen(sent), (unsigned int)sizeof(got_th));

				memcpy(got_th, skb_transport_header(sent), got_th_len);
				KTEST_EXPECT_MSG(t, got_th_len == want_th_len &&
							    !memcmp(got_th, want_th, got_th_len),
						 "%s: header differs", c.what);
				KTEST_ASSERT(t, tbare_next_sent(&seg));
				KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_ACK | TCPHDR_FIN);
				KTEST_EXPECT_EQ(t, seg.len, 0u);
			}
		}
		skb_queue_purge(&tbare_sent);
		tbare_tcp_down(&clean);
		tbare_tcp_down(&dirty);
	}
	skb_spares_drain();
}

// A close's FIN takes the reclaim of the freed receive memory with its own charge: the forward
// allocation, the protocol's total and its pressure flag end as a reclaim followed by
// tcp_send_fin leaves them. Rows: no whole page to give back; one page given back and taken
// again; a page given back with the FIN paid from what is left; several pages; under pressure,
// lifted by the reclaim's total and kept above the limit.
static atomic_long_t fin_mem_total;
static int fin_mem_pressure;
static long fin_mem_limits[3] = { 1000, 2000, 3000 };

struct fin_mem_end {
	int forward_alloc;
	long total;
	int pressure;
};

static bool fin_mem_run(struct ktest *t, int forward_alloc, int pressure, long total,
			bool merged, struct fin_mem_end *end)
{
	struct tbare_tcp f;
	struct proto prot;
	struct proto *saved;

	if (!ctl_up(t, &f))
		return false;
	saved = f.sk->sk_prot;
	prot = *saved;
	prot.memory_allocated = &fin_mem_total;
	prot.memory_pressure = &fin_mem_pressure;
	prot.sysctl_mem = fin_mem_limits;
	f.sk->sk_prot = &prot;
	atomic_long_set(&fin_mem_total, total);
	fin_mem_pressure = pressure;
	f.sk->sk_forward_alloc = forward_alloc;
	if (merged) {
		tcp_send_fin_reclaim(f.sk);
	} else {
		sk_mem_reclaim(f.sk);
		tcp_send_fin(f.sk);
	}
	end->forward_alloc = f.sk->sk_forward_alloc;
	end->total = atomic_long_read(&fin_mem_total);
	end->pressure = fin_mem_pressure;
	KTEST_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 1u);
	f.sk->sk_prot = saved;
	f.sk->sk_forward_alloc = 0;
	tbare_tcp_down(&f);
	return true;
}

static void fin_takes_close_reclaim(struct ktest *t)
{
	struct tbare_tcp f;
	int fin_size;

	// The FIN buffer's charge, as the cases below are placed around it.
	if (!ctl_up(t, &f))
		return;
	tcp_send_fin(f.sk);
	fin_size = (int)tcp_write_queue_tail(f.sk)->truesize;
	tbare_tcp_down(&f);
	KTEST_ASSERT(t, fin_size > 0 && fin_size < SK_MEM_QUANTUM);

	const struct {
		const char *name;
		int forward_alloc;
		int pressure;
		long total;
	} cases[] = {
		{ "nothing to give back", SK_MEM_QUANTUM - 1, 0, 100 },
		{ "nothing, short of the FIN", fin_size - 1, 0, 100 },
		{ "one page back and again", SK_MEM_QUANTUM, 0, 100 },
		{ "one page, FIN just not covered", SK_MEM_QUANTUM + fin_size - 1, 0, 100 },
		{ "one page, FIN covered", SK_MEM_QUANTUM + fin_size, 0, 100 },
		{ "several pages", 4 * SK_MEM_QUANTUM + 17, 0, 100 },
		{ "pressure lifted", 3 * SK_MEM_QUANTUM + fin_size, 1, 1001 },
		{ "pressure kept", 2 * SK_MEM_QUANTUM, 1, 1500 },
	};

	for (const auto &c : cases) {
		struct fin_mem_end two, one;

		if (!fin_mem_run(t, c.forward_alloc, c.pressure, c.total, false, &two) ||
		    !fin_mem_run(t, c.forward_alloc, c.pressure, c.total, true, &one))
			return;
		KTEST_EXPECT_MSG(t, one.forward_alloc == two.forward_alloc,
				 "%s: forward allocation %d, two steps leave %d", c.name,
				 one.forward_alloc, two.forward_alloc);
		KTEST_EXPECT_MSG(t, one.total == two.total, "%s: total %ld, two steps leave %ld",
				 c.name, one.total, two.total);
		KTEST_EXPECT_MSG(t, one.pressure == two.pressure,
				 "%s: pressure %d, two steps leave %d", c.name, one.pressure,
				 two.pressure);
	}
}

// An acknowledged linear segment that the CPU's first place for a pair did not keep: a FIN's
// pair goes to the place kept for FINs and is the next FIN buffer's (tcp_send_fin's allocation,
// the first place empty); any other segment's is freed, and that place is left for a FIN.
static void acked_unkept_fin_kept_for_the_next_fin(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 flags;
		bool kept;
	} cases[] = {
		{ "FIN", TCPHDR_FIN | TCPHDR_ACK, true },
		{ "data", TCPHDR_ACK | TCPHDR_PSH, false },
		{ "SYN", TCPHDR_SYN, false },
	};
	// The room a FIN's buffer is allocated with (tcp_ctl.cc).
	constexpr unsigned int room = 304;
	struct ktest_mem before;

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		unsigned long flags;

		skb_spares_drain();
		struct sk_buff *skb = alloc_skb_fclone(room, GFP_ATOMIC);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, room);
		skb_header_release(skb);
		kfree_skb(skb_clone(skb, GFP_ATOMIC));
		TCP_SKB_CB(skb)->tcp_flags = c.flags;
		unsigned char *head = skb->head;

		local_irq_save(flags);
		tcp_free_acked_unkept(skb);
		struct sk_buff *got = c.kept ? alloc_skb_fclone(room, GFP_ATOMIC) : NULL;
		local_irq_restore(flags);
		if (c.kept) {
			KTEST_EXPECT_MSG(t, got == skb && got->head == head, "%s: not kept", c.name);
			kfree_skb(got);
		} else {
			struct sk_buff *probe = __alloc_skb(room, GFP_ATOMIC, SKB_ALLOC_FCLONE);

			KTEST_ASSERT(t, probe);
			local_irq_save(flags);
			bool placed = skb_fclone_spare_keep_fin(probe);
			if (!placed)
				__kfree_skb(probe);
			local_irq_restore(flags);
			KTEST_EXPECT_MSG(t, placed, "%s: the FIN's place taken", c.name);
		}
	}
	skb_spares_drain();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Probes: a window probe only on an established connection, with the window-update marker;
// a wake-up sends the head of the queue when the window allows, else a bare ACK, preceded
// by an urgent probe while urgent data is pending.
static void probes(struct ktest *t)
{
	struct tbare_tcp f;
	struct tbare_seg seg;

	if (!ctl_up(t, &f, TCP_CLOSE_WAIT))
		return;
	tcp_send_window_probe(f.sk);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	f.sk->sk_state = TCP_ESTABLISHED;
	tcp_send_window_probe(f.sk);
	KTEST_EXPECT_EQ(t, f.tp->snd_wl1, 4999u);
	KTEST_ASSERT(t, tbare_next_sent(&seg));
	KTEST_EXPECT_EQ(t, seg.seq, 999u);
	KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_ACK);

	f.tp->snd_up = f.tp->snd_una + 10;
	KTEST_EXPECT_EQ(t, tcp_write_wakeup(f.sk), 0);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 2u);
	KTEST_ASSERT(t, tbare_next_sent(&seg));
	KTEST_EXPECT_EQ(t, seg.seq, 1000u);
	KTEST_ASSERT(t, tbare_next_sent(&seg));
	KTEST_EXPECT_EQ(t, seg.seq, 999u);
	f.tp->snd_up = f.tp->snd_una;

	// Data in the window: the head goes out with PSH and becomes in flight.
	tbare_queue_data(&f, 200, false);
	KTEST_EXPECT_EQ(t, tcp_write_wakeup(f.sk), 0);
	KTEST_ASSERT(t, tbare_next_sent(&seg));
	KTEST_EXPECT_EQ(t, seg.seq, 1000u);
	KTEST_EXPECT_EQ(t, seg.len, 200u);
	KTEST_EXPECT_EQ(t, seg.flags, TCPHDR_ACK | TCPHDR_PSH);
	KTEST_EXPECT_EQ(t, f.tp->pushed_seq, 1200u);
	KTEST_EXPECT(t, tcp_send_head(f.sk) == nullptr);

	f.sk->sk_state = TCP_CLOSE;
	KTEST_EXPECT_EQ(t, tcp_write_wakeup(f.sk), -1);
	KTEST_EXPECT_EQ(t, tbare_sent_count(), 0u);
	tbare_tcp_down(&f);
}

static int tbare_send_synack(struct sock *, struct dst_entry *dst, struct flowi *,
			   struct request_sock *, u16, struct tcp_fastopen_cookie *foc)
{
	return dst || foc ? -EINVAL : tbare_xmit_result;
}

static const struct tcp_request_sock_ops tbare_req_ops = {
	.send_synack = tbare_send_synack,
};

static void synack_retransmission_counted(struct ktest *t)
{
	struct tbare_tcp f;
	struct tcp_request_sock treq = {};
	unsigned long segs = tbare_tcp_mib(TCP_MIB_RETRANSSEGS);
	unsigned long synretrans = tbare_net_mib(NORVO_MIB_TCPSYNRETRANS);

	if (!ctl_up(t, &f, TCP_LISTEN))
		return;
	treq.af_specific = &tbare_req_ops;
	KTEST_EXPECT_EQ(t, tcp_rtx_synack(f.sk, &treq.req), 0);
	KTEST_EXPECT_EQ(t, tbare_tcp_mib(TCP_MIB_RETRANSSEGS), segs + 1);
	KTEST_EXPECT_EQ(t, tbare_net_mib(NORVO_MIB_TCPSYNRETRANS), synretrans + 1);
	tbare_xmit_result = -ENOMEM;
	KTEST_EXPECT_EQ(t, tcp_rtx_synack(f.sk, &treq.req), -ENOMEM);
	KTEST_EXPECT_EQ(t, tbare_net_mib(NORVO_MIB_TCPSYNRETRANS), synretrans + 1);
	tbare_tcp_down(&f);
}

KTEST_SUITE(tcp_ctl, KTEST_CASE(connect_sends_syn), KTEST_CASE(connect_syn_option_bytes),
	    KTEST_CASE(connect_takes_route_metrics),
	    KTEST_CASE(connect_syncs_the_size), KTEST_CASE(fastopen_syn_data),
	    KTEST_CASE(connect_syn_from_kept_pair),
	    KTEST_CASE(connect_user_mss_and_errors),
	    KTEST_CASE(synack_of_simultaneous_open), KTEST_CASE(ack_and_reset_sequence),
	    KTEST_CASE(ack_timestamp_is_the_tick), KTEST_CASE(ack_over_scribbled_spare),
	    KTEST_CASE(no_ack_once_closed_and_failed_reset_counted),
	    KTEST_CASE(fin_rides_or_gets_own_buffer),
	    KTEST_CASE(fin_own_buffer_leaves_as_general_clone), KTEST_CASE(fin_takes_close_reclaim),
	    KTEST_CASE(acked_unkept_fin_kept_for_the_next_fin), KTEST_CASE(fin_from_kept_pair),
	    KTEST_CASE(probes),
	    KTEST_CASE(synack_retransmission_counted), KTEST_CASE(reader_ack_window),
	    KTEST_CASE(reader_window_reaches_scaled_ceiling));
