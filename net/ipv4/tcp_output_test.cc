// Segment transmission: the header and option bytes on the wire, the advertised window, the
// urgent pointer, the initial window and the congestion-window restart after idle.
#include "tcp_wire_fixture.h"
#include "lo_fixture.h"
#include <net/route.h>

static u32 tout_be32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

static const u8 *tout_opts(const struct sk_buff *skb)
{
	return skb->data + sizeof(struct tcphdr);
}

// A SYN (no ACK) at the head of the write queue, transmitted once; the captured clone.
// The SACK and digest state both option tables start from: blocks to report (the D-SACK
// first when asked), and a digest key through the fixture's operations (the caller drops the
// key count it takes).
static void tout_sack_state(struct tcp_sock *tp, u8 num_sacks, bool dsack, bool md5)
{
	tp->rx_opt.sack_ok = 1;
	tp->rx_opt.num_sacks = num_sacks;
	tp->rx_opt.dsack = dsack;
	tp->duplicate_sack[0] = { 10, 20 };
	for (u32 i = 0; i < 4; i++)
		tp->selective_acks[i] = { 100 * (i + 1), 100 * (i + 1) + 50 };
	if (md5) {
		tp->af_specific = &twire_md5_ops;
		atomic_inc(&tcp_md5_sockets);
	}
}

// The SACK option at o: its kind word and `blocks` blocks, the D-SACK first when dsack.
static void tout_expect_sack_blocks(struct ktest *t, const char *what, const u8 *o,
				    const struct tcp_sock *tp, unsigned int blocks, bool dsack)
{
	static const u8 kind[4] = { 1, 1, 5, 0 };

	if (!blocks)
		return;
	KTEST_EXPECT_MSG(t, !memcmp(o, kind, 3) && o[3] == 2 + 8 * blocks,
			 "%s: SACK kind word %02x %02x %02x %02x", what, o[0], o[1], o[2], o[3]);
	for (unsigned int i = 0; i < blocks; i++) {
		const struct tcp_sack_block *want =
			dsack ? (i == 0 ? &tp->duplicate_sack[0] : &tp->selective_acks[i - 1]) :
				&tp->selective_acks[i];

		KTEST_EXPECT_MSG(t, tout_be32(o + 4 + 8 * i) == want->start_seq &&
					 tout_be32(o + 8 + 8 * i) == want->end_seq,
				 "%s: block %u", what, i);
	}
}

static struct sk_buff *tout_send_syn(struct ktest *t, struct twire_sock *f)
{
	struct sk_buff *skb = twire_queue(f, 0, TCPHDR_SYN);

	KTEST_EXPECT(t, skb != nullptr);
	if (!skb)
		return nullptr;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_SYN;
	tcp_skb_pcount_set(skb, 1);
	KTEST_EXPECT_EQ(t, tcp_transmit_skb(f->sk, skb, 1, GFP_KERNEL), 0);
	KTEST_EXPECT(t, twire_nsent(f) == 1);
	return twire_sent(f, 0);
}

static void syn_option_layouts(struct ktest *t)
{
	static const struct {
		const char *what;
		bool ts, ws, sack, md5;
		s8 cookie_len;
		bool cookie_exp;
		unsigned int optlen;
		u8 expect[40]; // TSval/TSecr bytes are checked separately
	} cases[] = {
		{ "timestamps merge SACK-permitted", true, true, true, false, -1, false, 20,
		  { 2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 7 } },
		{ "SACK-permitted alone is padded", false, true, true, false, -1, false, 12,
		  { 2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7 } },
		{ "timestamps alone", true, false, false, false, -1, false, 16,
		  { 2, 4, 0x05, 0xb4, 1, 1, 8, 10 } },
		{ "MD5 excludes timestamps and a 16-byte experimental cookie", true, true, true, true,
		  16, true, 32,
		  { 1, 1, 19, 18, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab,
		    0xab, 0xab, 0xab, 0xab, 0xab, 2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7 } },
		{ "8-byte cookie in kind 34 is followed by two NOPs", false, false, false, false, 8,
		  false, 16, { 2, 4, 0x05, 0xb4, 34, 10, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1 } },
		{ "6-byte cookie in kind 34 needs no padding", false, false, false, false, 6, false,
		  12, { 2, 4, 0x05, 0xb4, 34, 8, 1, 2, 3, 4, 5, 6 } },
		{ "4-byte experimental cookie", false, false, false, false, 4, true, 12,
		  { 2, 4, 0x05, 0xb4, 254, 8, 0xf9, 0x89, 1, 2, 3, 4 } },
		{ "timestamps, SACK-permitted and the scale, then an 8-byte cookie", true, true, true,
		  false, 8, false, 32,
		  { 2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 7, 34, 10, 1, 2, 3,
		    4, 5, 6, 7, 8, 1, 1 } },
	};
	int saved_ts = sysctl_tcp_timestamps, saved_ws = sysctl_tcp_window_scaling,
	    saved_sack = sysctl_tcp_sack;

	for (const auto &c : cases) {
		struct tcp_fastopen_request fo = {};
		struct twire_sock f;
		struct sk_buff *skb, *orig;
		const struct tcphdr *th;
		struct tcp_sock *tp;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		sysctl_tcp_timestamps = c.ts;
		sysctl_tcp_window_scaling = c.ws;
		sysctl_tcp_sack = c.sack;
		tp->rx_opt.rcv_wscale = 7;
		tp->rx_opt.ts_recent = 0x11223344;
		tp->tsoffset = 0x1000;
		tp->rcv_wnd = 100000;
		// Segments look for keys only while some socket holds a key list: the fake
		// lookup stands for one.
		if (c.md5) {
			tp->af_specific = &twire_md5_ops;
			atomic_inc(&tcp_md5_sockets);
		}
		if (c.cookie_len >= 0) {
			fo.cookie.len = c.cookie_len;
			fo.cookie.exp = c.cookie_exp;
			for (int i = 0; i < c.cookie_len; i++)
				fo.cookie.val[i] = (u8)(i + 1);
			tp->fastopen_req = &fo;
		}
		skb = tout_send_syn(t, &f);
		if (!skb) {
			if (c.md5)
				atomic_dec(&tcp_md5_sockets);
			twire_close(&f);
			return;
		}
		orig = tcp_write_queue_head(f.sk);
		th = twire_th(skb);
		KTEST_EXPECT_MSG(t, th->doff * 4u == 20 + c.optlen, "%s: header %u", c.what,
				 th->doff * 4u);
		KTEST_EXPECT_MSG(t, tcp_flag_byte(th) == TCPHDR_SYN, "%s: flags %#x", c.what,
				 tcp_flag_byte(th));
		KTEST_EXPECT_MSG(t, ntohs(th->window) == 65535, "%s: SYN window %u", c.what,
				 ntohs(th->window));
		KTEST_EXPECT_MSG(t, ntohl(th->seq) == TWIRE_ISN, "%s: seq", c.what);
		if (c.ts) {
			// TSval and TSecr follow the 4-byte MSS and the kind word.
			u32 tsval = tout_be32(tout_opts(skb) + 8);
			u32 tsecr = tout_be32(tout_opts(skb) + 12);

			if (!c.md5) {
				KTEST_EXPECT_MSG(t, tsval == orig->skb_mstamp.stamp_jiffies + 0x1000,
						 "%s: TSval %#x", c.what, tsval);
				KTEST_EXPECT_MSG(t, tsecr == 0x11223344, "%s: TSecr %#x", c.what,
						 tsecr);
			}
		}
		u8 got[40];

		memcpy(got, tout_opts(skb), c.optlen);
		if (c.ts && !c.md5)
			memset(got + 8, 0, 8);
		KTEST_EXPECT_MSG(t, !memcmp(got, c.expect, c.optlen), "%s: option bytes", c.what);
		KTEST_EXPECT_MSG(t, (c.md5 ? 1 : 0) == f.md5_calls, "%s: digest written %d",
				 c.what, f.md5_calls);
		KTEST_EXPECT_MSG(t, tp->syn_fastopen == (c.cookie_len >= 0 && !c.md5), "%s: syn_fastopen",
				 c.what);
		tp->fastopen_req = nullptr;
		if (c.md5)
			atomic_dec(&tcp_md5_sockets);
		twire_close(&f);
	}
	sysctl_tcp_timestamps = saved_ts;
	sysctl_tcp_window_scaling = saved_ws;
	sysctl_tcp_sack = saved_sack;
}

// The MSS a SYN offers is the sock's, or its route's if that is less, which the sock then keeps.
static void syn_mss_from_the_route(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 advmss, want;
	} cases[] = {
		{ "the loopback route's lower figure", 65535, 65495 },
		{ "the sock's own lower figure", 1000, 1000 },
	};
	lo_guard lo;

	for (const auto &c : cases) {
		struct twire_sock f;
		struct sk_buff *skb;
		struct rtable *rt;
		const u8 *o;

		if (!twire_open(t, &f))
			return;
		rt = ip_route_output(&init_net, htonl(0x7f000001), 0, 0, 0);
		KTEST_EXPECT_MSG(t, !IS_ERR(rt), "no route to loopback: %ld", PTR_ERR(rt));
		if (IS_ERR(rt)) {
			twire_close(&f);
			return;
		}
		sk_dst_set(f.sk, &rt->dst);
		tcp_sk(f.sk)->advmss = c.advmss;
		skb = tout_send_syn(t, &f);
		if (skb) {
			o = tout_opts(skb);
			KTEST_EXPECT_MSG(t, o[0] == TCPOPT_MSS && o[1] == TCPOLEN_MSS &&
						    (o[2] << 8 | o[3]) == c.want,
					 "%s: option %u %u %u", c.what, o[0], o[1], o[2] << 8 | o[3]);
		}
		KTEST_EXPECT_MSG(t, tcp_sk(f.sk)->advmss == c.want, "%s: the sock keeps %u",
				 c.what, tcp_sk(f.sk)->advmss);
		twire_close(&f);
	}
}

// Options of segments after the handshake: timestamps, then SACK blocks (D-SACK first), all
// counted against the 40 bytes.
static void established_options_and_sack_blocks(struct ktest *t)
{
	static const struct {
		const char *what;
		bool ts, md5, dsack;
		u8 num_sacks;
		unsigned int optlen, blocks;
	} cases[] = {
		{ "two SACK blocks", false, false, false, 2, 20, 2 },
		{ "D-SACK first, then the SACK blocks", true, false, true, 2, 12 + 28, 3 },
		{ "timestamps leave room for three blocks", true, false, false, 4, 12 + 28, 3 },
		{ "MD5 and timestamps leave no room for SACK", true, true, false, 1, 32, 0 },
	};

	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;
		struct sk_buff *skb;
		const u8 *o;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		tp->rx_opt.tstamp_ok = c.ts;
		tout_sack_state(tp, c.num_sacks, c.dsack, c.md5);
		skb = twire_queue(&f, 100);
		tcp_skb_pcount_set(skb, 1);
		KTEST_EXPECT_EQ(t, tcp_transmit_skb(f.sk, skb, 1, GFP_KERNEL), 0);
		if (c.md5)
			atomic_dec(&tcp_md5_sockets);
		skb = twire_sent(&f, 0);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_MSG(t, twire_th(skb)->doff * 4u == 20 + c.optlen, "%s: header %u", c.what,
				 twire_th(skb)->doff * 4u);
		KTEST_EXPECT_MSG(t, twire_payload(skb) == 100, "%s: payload", c.what);
		o = tout_opts(skb) + (c.md5 ? 20 : 0) + (c.ts ? 12 : 0);
		tout_expect_sack_blocks(t, c.what, o, tp, c.blocks, c.dsack);
		KTEST_EXPECT_MSG(t, !(c.blocks && tp->rx_opt.dsack), "%s: D-SACK still pending",
				 c.what);
		twire_close(&f);
	}
}

// An established segment with neither SACK blocks nor a digest key carries the timestamps or
// nothing. Its option words must be the same whether a key elsewhere in the system sends it
// through the full option choice or not, and the values those of the buffer and the sock.
static void established_timestamps_on_the_wire(struct ktest *t)
{
	static const struct {
		const char *what;
		bool ts, keys_elsewhere;
	} cases[] = {
		{ "no options", false, false },
		{ "no options, a key on another socket", false, true },
		{ "timestamps", true, false },
		{ "timestamps, a key on another socket", true, true },
	};
	static const u8 ts_kind[4] = { TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP };

	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;
		struct sk_buff *skb, *orig;
		const u8 *o;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		tp->rx_opt.tstamp_ok = c.ts;
		tp->rx_opt.ts_recent = 0x11223344;
		tp->tsoffset = 0x1000;
		orig = twire_queue(&f, 100);
		KTEST_ASSERT(t, orig != nullptr);
		tcp_skb_pcount_set(orig, 1);
		if (c.keys_elsewhere)
			atomic_inc(&tcp_md5_sockets);
		KTEST_EXPECT_EQ(t, tcp_transmit_skb(f.sk, orig, 1, GFP_KERNEL), 0);
		if (c.keys_elsewhere)
			atomic_dec(&tcp_md5_sockets);
		skb = twire_sent(&f, 0);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_MSG(t, twire_th(skb)->doff * 4u == 20u + (c.ts ? 12u : 0u),
				 "%s: header %u", c.what, twire_th(skb)->doff * 4u);
		KTEST_EXPECT_MSG(t, twire_payload(skb) == 100, "%s: payload", c.what);
		o = tout_opts(skb);
		if (c.ts) {
			KTEST_EXPECT_MSG(t, !memcmp(o, ts_kind, 4), "%s: kind word %02x %02x %02x %02x",
					 c.what, o[0], o[1], o[2], o[3]);
			KTEST_EXPECT_MSG(t, tout_be32(o + 4) == orig->skb_mstamp.stamp_jiffies + 0x1000,
					 "%s: TSval %#x", c.what, tout_be32(o + 4));
			KTEST_EXPECT_MSG(t, tout_be32(o + 8) == 0x11223344, "%s: TSecr %#x", c.what,
					 tout_be32(o + 8));
		}
		KTEST_EXPECT_MSG(t, f.md5_calls == 0, "%s: digest written %d", c.what, f.md5_calls);
		twire_close(&f);
	}
}

// The transmit path hands the option chooser an uncleared set: what it writes must not depend
// on what the set held before, with and without each established option.
static void established_options_ignore_stale_set(struct ktest *t)
{
	static const struct {
		const char *what;
		bool ts;
		u8 num_sacks;
	} cases[] = {
		{ "no options", false, 0 },
		{ "timestamps", true, 0 },
		{ "one SACK block", false, 1 },
		{ "timestamps and two SACK blocks", true, 2 },
	};

	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;
		struct sk_buff *skb;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		tp->rx_opt.tstamp_ok = c.ts;
		tp->rx_opt.sack_ok = 1;
		for (u32 i = 0; i < 4; i++)
			tp->selective_acks[i] = { 100 * (i + 1), 100 * (i + 1) + 50 };
		skb = twire_queue(&f, 100);
		KTEST_ASSERT(t, skb != nullptr);

		// Room beyond the 40 option bytes: a stale MSS or block count would write past them.
		u8 wire[2][128];
		unsigned int size[2];
		for (int stale = 0; stale < 2; stale++) {
			struct tcp_out_options opts;
			struct tcp_md5sig_key *md5;

			memset(&opts, stale ? 0xa5 : 0, sizeof(opts));
			memset(wire[stale], 0xee, sizeof(wire[stale]));
			tp->rx_opt.num_sacks = c.num_sacks;
			size[stale] = tcp_established_options(f.sk, skb, &opts, &md5);
			tcp_options_write((__be32 *)wire[stale], tp, &opts);
		}
		KTEST_EXPECT_MSG(t, size[0] == size[1], "%s: %u bytes from a stale set, %u from a clear set",
				 c.what, size[1], size[0]);
		KTEST_EXPECT_MSG(t, !memcmp(wire[0], wire[1], sizeof(wire[0])),
				 "%s: a stale set wrote other option bytes", c.what);
		unsigned int want = (c.ts ? 12u : 0u) + (c.num_sacks ? 4u + 8u * c.num_sacks : 0u);
		KTEST_EXPECT_MSG(t, size[0] == want, "%s: %u option bytes, want %u", c.what, size[0],
				 want);
		twire_close(&f);
	}
}

// A pure ACK carries the established options a data segment would, D-SACK first, with or without
// a digest key; it goes out as one segment, counted once, its out-of-order bit by the send
// memory already in use.
static void pure_ack_options_and_marks(struct ktest *t)
{
	static const struct {
		const char *what;
		bool ts, md5, dsack;
		u8 num_sacks;
		int wmem; // send memory already charged
		unsigned int optlen, blocks;
	} cases[] = {
		{ "no options", false, false, false, 0, 0, 0, 0 },
		{ "timestamps", true, false, false, 0, 0, 12, 0 },
		{ "timestamps, send memory in use", true, false, false, 0, TCP_OOO_OKAY_WMEM, 12, 0 },
		{ "two SACK blocks", false, false, false, 2, 0, 20, 2 },
		{ "timestamps, D-SACK and two blocks", true, false, true, 2, 0, 12 + 28, 3 },
		{ "digest and timestamps", true, true, false, 1, 0, 32, 0 },
	};
	static const u8 ts_kind[4] = { TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP };

	for (const auto &c : cases) {
		unsigned long segs = twire_tcp_mib(TCP_MIB_OUTSEGS);
		struct twire_sock f;
		struct tcp_sock *tp;
		struct sk_buff *skb;
		const u8 *o;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		tp->rx_opt.tstamp_ok = c.ts;
		tp->rx_opt.ts_recent = 0x11223344;
		tout_sack_state(tp, c.num_sacks, c.dsack, c.md5);
		atomic_add(c.wmem, &f.sk->sk_wmem_alloc);
		tcp_send_ack(f.sk);
		atomic_sub(c.wmem, &f.sk->sk_wmem_alloc);
		if (c.md5)
			atomic_dec(&tcp_md5_sockets);
		KTEST_ASSERT(t, twire_nsent(&f) == 1);
		skb = twire_sent(&f, 0);
		KTEST_EXPECT_MSG(t, twire_th(skb)->doff * 4u == 20 + c.optlen, "%s: header %u", c.what,
				 twire_th(skb)->doff * 4u);
		KTEST_EXPECT_MSG(t, skb->data[13] == TCPHDR_ACK && twire_payload(skb) == 0,
				 "%s: flags %#x, %u bytes", c.what, skb->data[13], twire_payload(skb));
		KTEST_EXPECT_MSG(t, f.md5_calls == (c.md5 ? 1 : 0), "%s: digest written %d", c.what,
				 f.md5_calls);
		o = tout_opts(skb) + (c.md5 ? 20 : 0);
		if (c.ts) {
			KTEST_EXPECT_MSG(t, !memcmp(o, ts_kind, 4) && tout_be32(o + 8) == 0x11223344,
					 "%s: timestamp words %02x %02x %02x %02x, TSecr %#x", c.what,
					 o[0], o[1], o[2], o[3], tout_be32(o + 8));
			o += 12;
		}
		tout_expect_sack_blocks(t, c.what, o, tp, c.blocks, c.dsack);
		KTEST_EXPECT_MSG(t, skb_shinfo(skb)->gso_segs == 1, "%s: %u segments", c.what,
				 skb_shinfo(skb)->gso_segs);
		KTEST_EXPECT_MSG(t, skb->ooo_okay == (c.wmem == 0),
				 "%s: out-of-order bit %u", c.what, skb->ooo_okay);
		KTEST_EXPECT_MSG(t, skb->sk == f.sk && skb->destructor == sock_wfree,
				 "%s: owner", c.what);
		KTEST_EXPECT_EQ(t, twire_tcp_mib(TCP_MIB_OUTSEGS), segs + 1);
		twire_close(&f);
	}
}

// The window field: scaled and rounded up, never shrinking below what was advertised, and
// the zero-window counters follow the transitions.
static void window_field(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 wscale;
		u32 rcv_ssthresh, old_rcv_wnd;
		bool filled; // the peer sent up to the promised edge
		int rmem_used;
		u16 field;
		int want_zero, to_zero, from_zero;
	} cases[] = {
		{ "1000 bytes free at scale 7 round up to 1024", 7, 1000, 1024, false, 0, 8, 0, 0, 0 },
		{ "unscaled window moves only by a segment", 0, 2500, 2000, false, 0, 2000, 0, 0, 0 },
		{ "unscaled window in whole segments", 0, 3500, 1000, false, 0, 3000, 0, 0, 0 },
		{ "full buffer holds the promised edge", 0, 65535, 30000, false, 1 << 20, 30000, 1, 0,
		  0 },
		{ "to zero once the promise is used up", 0, 65535, 30000, true, 1 << 20, 0, 0, 1, 0 },
		{ "from zero", 0, 3000, 0, false, 0, 3000, 0, 0, 1 },
		{ "a promise past the field at scale 2 is the field's largest", 2, 1000, 300000, false,
		  0, 65535, 0, 0, 0 },
	};

	for (const auto &c : cases) {
		unsigned long want0 = twire_net_mib(NORVO_MIB_TCPWANTZEROWINDOWADV);
		unsigned long to0 = twire_net_mib(NORVO_MIB_TCPTOZEROWINDOWADV);
		unsigned long from0 = twire_net_mib(NORVO_MIB_TCPFROMZEROWINDOWADV);
		struct twire_sock f;
		struct tcp_sock *tp;
		struct sk_buff *skb;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		tp->rx_opt.rcv_wscale = c.wscale;
		tp->window_clamp = 65535u << c.wscale;
		tp->rcv_ssthresh = c.rcv_ssthresh;
		tp->rcv_wnd = c.old_rcv_wnd;
		if (c.filled)
			tp->rcv_wup = tp->rcv_nxt - c.old_rcv_wnd;
		atomic_set(&f.sk->sk_rmem_alloc, c.rmem_used);
		skb = twire_queue(&f, 10);
		tcp_skb_pcount_set(skb, 1);
		KTEST_EXPECT_EQ(t, tcp_transmit_skb(f.sk, skb, 1, GFP_KERNEL), 0);
		skb = twire_sent(&f, 0);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_MSG(t, ntohs(twire_th(skb)->window) == c.field, "%s: window %u", c.what,
				 ntohs(twire_th(skb)->window));
		KTEST_EXPECT_MSG(t, tp->rcv_wup == tp->rcv_nxt, "%s: rcv_wup", c.what);
		KTEST_EXPECT_MSG(t, (int)(twire_net_mib(NORVO_MIB_TCPWANTZEROWINDOWADV) - want0) ==
					 c.want_zero,
				 "%s: want-zero count", c.what);
		KTEST_EXPECT_MSG(t, (int)(twire_net_mib(NORVO_MIB_TCPTOZEROWINDOWADV) - to0) == c.to_zero,
				 "%s: to-zero count", c.what);
		KTEST_EXPECT_MSG(t, (int)(twire_net_mib(NORVO_MIB_TCPFROMZEROWINDOWADV) - from0) ==
					 c.from_zero,
				 "%s: from-zero count", c.what);
		atomic_set(&f.sk->sk_rmem_alloc, 0);
		twire_close(&f);
	}
}

// The header of a data segment: ports, sequence and acknowledgement, flags, urgent pointer.
static void header_fields_and_urgent_pointer(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 up_offset; // snd_up - seq; 0: no urgent data
		u32 nxt_offset; // snd_nxt - seq
		bool urg;
		u16 ptr;
	} cases[] = {
		{ "no urgent data", 0, 0, false, 0 },
		{ "urgent byte within reach", 300, 0, true, 300 },
		{ "urgent byte too far: pointer at the limit", 70000, 100, true, 0xffff },
		{ "urgent byte too far and snd_nxt beyond reach", 70000, 65535, false, 0 },
	};

	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;
		struct sk_buff *skb;
		const struct tcphdr *th;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		skb = twire_queue(&f, 200, TCPHDR_PSH);
		tcp_skb_pcount_set(skb, 1);
		tp->snd_una = TWIRE_ISN - 1;
		tp->snd_up = c.up_offset ? TWIRE_ISN + c.up_offset : tp->snd_una;
		tp->snd_nxt = TWIRE_ISN + c.nxt_offset;
		KTEST_EXPECT_EQ(t, tcp_transmit_skb(f.sk, skb, 1, GFP_KERNEL), 0);
		skb = twire_sent(&f, 0);
		KTEST_ASSERT(t, skb != nullptr);
		th = twire_th(skb);
		KTEST_EXPECT_MSG(t, ntohs(th->source) == TWIRE_SPORT && ntohs(th->dest) == TWIRE_DPORT,
				 "%s: ports", c.what);
		KTEST_EXPECT_MSG(t, ntohl(th->seq) == TWIRE_ISN && ntohl(th->ack_seq) == TWIRE_RCV_ISN,
				 "%s: seq/ack", c.what);
		KTEST_EXPECT_MSG(t, (tcp_flag_byte(th) & ~TCPHDR_URG) == (TCPHDR_ACK | TCPHDR_PSH),
				 "%s: flags %#x", c.what, tcp_flag_byte(th));
		KTEST_EXPECT_MSG(t, th->urg == c.urg, "%s: URG %d", c.what, th->urg);
		KTEST_EXPECT_MSG(t, ntohs(th->urg_ptr) == c.ptr, "%s: pointer %u", c.what,
				 ntohs(th->urg_ptr));
		KTEST_EXPECT_MSG(t, twire_payload(skb) == 200 && skb->data[20] == (u8)TWIRE_ISN,
				 "%s: payload", c.what);
		twire_close(&f);
	}
}

static void initial_window(struct ktest *t)
{
	static const struct {
		const char *what;
		int space;
		u32 mss, clamp_in;
		int wscale_ok, rmem_max;
		u32 init_rcv_wnd;
		u32 rcv_wnd, clamp;
		u8 wscale;
	} cases[] = {
		{ "no scaling, 20 segments", 87380, 1460, 0, 0, 0, 0, 29200, 65535, 0 },
		{ "space rounded down to segments", 5000, 1000, 0, 0, 0, 0, 5000, 65535, 0 },
		{ "scale for the largest buffer", 87380, 1460, 0, 1, 6291456, 0, 29200, 65535u << 7,
		  7 },
		{ "route's initial window", 87380, 1000, 0, 0, 0, 4, 4000, 65535, 0 },
		{ "large MSS: 29200 bytes' worth, at least 2", 87380, 9000, 0, 0, 0, 0, 27000, 65535,
		  0 },
		{ "negative space", -5, 1000, 0, 0, 0, 0, 0, 65535, 0 },
		{ "clamp given", 87380, 1000, 10000, 0, 0, 0, 10000, 10000, 0 },
	};
	int saved = sysctl_tcp_rmem[2];

	for (const auto &c : cases) {
		u32 rcv_wnd = 0, clamp = c.clamp_in;
		u8 wscale = 0xff;

		sysctl_tcp_rmem[2] = c.rmem_max;
		tcp_select_initial_window(c.space, c.mss, &rcv_wnd, &clamp, c.wscale_ok, &wscale,
					  c.init_rcv_wnd);
		KTEST_EXPECT_MSG(t, rcv_wnd == c.rcv_wnd && clamp == c.clamp && wscale == c.wscale,
				 "%s: window %u clamp %u scale %u", c.what, rcv_wnd, clamp, wscale);
	}

	// The scale is the least shift that brings the largest buffer within 16 bits, never
	// more than 14.
	static const struct {
		int buf;
		u32 clamp_in;
		u8 wscale;
	} scales[] = {
		{ 65535, 0, 0 },      { 65536, 0, 1 },	    { 131071, 0, 1 },
		{ 131072, 0, 2 },     { 6291456, 0, 7 },    { INT_MAX, 0, 14 },
		{ INT_MAX, ~0U, 14 }, { 1 << 20, 300000, 3 },
	};
	int saved_max = sysctl_rmem_max;

	for (const auto &c : scales) {
		u32 rcv_wnd = 0, clamp = c.clamp_in;
		u8 wscale = 0xff;

		sysctl_tcp_rmem[2] = c.buf;
		sysctl_rmem_max = c.buf;
		tcp_select_initial_window(87380, 1460, &rcv_wnd, &clamp, 1, &wscale, 0);
		KTEST_EXPECT_MSG(t, wscale == c.wscale, "buffer %d clamp %u: scale %u", c.buf,
				 c.clamp_in, wscale);
	}
	sysctl_rmem_max = saved_max;
	sysctl_tcp_rmem[2] = saved;
}

// Data after an idle period longer than the RTO halves the window once per RTO, not below
// the initial window.
static void cwnd_restart_after_idle(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 cwnd, idle_rtos, packets_out;
		u32 expect_cwnd;
	} cases[] = {
		{ "idle two RTOs and a bit", 80, 2, 0, 20 },
		{ "never below the initial window", 40, 9, 0, 10 },
		{ "not idle long enough", 80, 0, 0, 80 },
		{ "data in flight", 80, 5, 1, 80 },
	};

	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;
		struct sk_buff *skb;
		u32 before, after;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		tp->snd_cwnd = c.cwnd;
		tp->snd_ssthresh = 30;
		tp->packets_out = c.packets_out;
		// Half an RTO beyond whole RTOs, so the count of halvings is exact.
		tp->lsndtime = tcp_time_stamp - c.idle_rtos * HZ - HZ / 2;
		skb = twire_queue(&f, 100);
		tcp_skb_pcount_set(skb, 1);
		before = tcp_time_stamp;
		KTEST_EXPECT_EQ(t, tcp_transmit_skb(f.sk, skb, 1, GFP_KERNEL), 0);
		after = tcp_time_stamp;
		KTEST_EXPECT_MSG(t, tp->snd_cwnd == c.expect_cwnd, "%s: cwnd %u", c.what,
				 tp->snd_cwnd);
		if (c.expect_cwnd != c.cwnd)
			KTEST_EXPECT_MSG(t, tp->snd_ssthresh == (c.cwnd >> 1) + (c.cwnd >> 2),
					 "%s: ssthresh %u", c.what, tp->snd_ssthresh);
		// The clock may tick during the transmit: the stamp is the one it read.
		KTEST_EXPECT_MSG(t, (s32)(tp->lsndtime - before) >= 0 && (s32)(after - tp->lsndtime) >= 0,
				 "%s: lsndtime %u outside %u .. %u", c.what, tp->lsndtime, before, after);
		tp->packets_out = 0;
		twire_close(&f);
	}
}

static enum tcp_ca_event tout_heard[4];
static unsigned int tout_nheard;

static void tout_cwnd_event(struct sock *, enum tcp_ca_event event)
{
	if (tout_nheard < ARRAY_SIZE(tout_heard))
		tout_heard[tout_nheard] = event;
	tout_nheard++;
}

// A segment sent with nothing in flight starts a transmission for the congestion control: what
// counts is the flight (sent, less SACKed and lost, plus retransmitted), not the packets out. An
// algorithm with the event hook hears the start, and after an idle spell the restart; CUBIC and
// Reno have no hook, and their segment goes out the same.
static void transmit_start_tells_congestion_control(struct ktest *t)
{
	static struct tcp_congestion_ops hearing = {
		.ssthresh = tcp_reno_ssthresh,
		.cong_avoid = tcp_reno_cong_avoid,
		.cwnd_event = tout_cwnd_event,
		.name = "hearing",
	};
	static const struct {
		const char *what;
		const struct tcp_congestion_ops *ops;
		u32 packets_out, sacked_out, lost_out, retrans_out, idle_rtos;
		unsigned int nheard;
		enum tcp_ca_event heard[2];
	} cases[] = {
		{ "nothing out", &hearing, 0, 0, 0, 0, 0, 1, { CA_EVENT_TX_START } },
		{ "one in flight", &hearing, 1, 0, 0, 0, 0, 0, {} },
		{ "out but SACKed and lost", &hearing, 2, 1, 1, 0, 0, 1, { CA_EVENT_TX_START } },
		{ "lost and retransmitted", &hearing, 1, 0, 1, 1, 0, 0, {} },
		{ "idle three RTOs", &hearing, 0, 0, 0, 0, 3, 2,
		  { CA_EVENT_TX_START, CA_EVENT_CWND_RESTART } },
		{ "cubic, nothing out", &cubictcp, 0, 0, 0, 0, 0, 0, {} },
		{ "reno, idle", &tcp_reno, 0, 0, 0, 0, 3, 0, {} },
	};

	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;
		struct sk_buff *skb;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		inet_csk(f.sk)->icsk_ca_ops = c.ops;
		tp->snd_cwnd = 20;
		tp->packets_out = c.packets_out;
		tp->sacked_out = c.sacked_out;
		tp->lost_out = c.lost_out;
		tp->retrans_out = c.retrans_out;
		tp->lsndtime = tcp_time_stamp - c.idle_rtos * HZ - (c.idle_rtos ? HZ / 2 : 0);
		skb = twire_queue(&f, 100);
		tcp_skb_pcount_set(skb, 1);
		tout_nheard = 0;
		KTEST_EXPECT_EQ(t, tcp_transmit_skb(f.sk, skb, 1, GFP_KERNEL), 0);
		KTEST_EXPECT_MSG(t, twire_nsent(&f) == 1, "%s: sent %u", c.what,
				 (unsigned int)twire_nsent(&f));
		KTEST_EXPECT_MSG(t, tout_nheard == c.nheard, "%s: heard %u", c.what, tout_nheard);
		for (unsigned int i = 0; i < c.nheard && i < tout_nheard; i++)
			KTEST_EXPECT_MSG(t, tout_heard[i] == c.heard[i], "%s: event %u is %d", c.what, i,
					 (int)tout_heard[i]);
		tp->packets_out = tp->sacked_out = tp->lost_out = tp->retrans_out = 0;
		inet_csk(f.sk)->icsk_ca_ops = &tcp_reno;
		twire_close(&f);
	}
}

// What the IP layer answers: local congestion notified counts as sent.
static void ip_layer_results(struct ktest *t)
{
	static const struct {
		int ip, expect;
	} cases[] = { { 0, 0 }, { NET_XMIT_CN, 0 }, { 1, 1 }, { -ENETUNREACH, -ENETUNREACH } };

	for (const auto &c : cases) {
		unsigned long outsegs = twire_tcp_mib(TCP_MIB_OUTSEGS);
		struct twire_sock f;
		struct sk_buff *skb;

		if (!twire_open(t, &f))
			return;
		f.xmit_result = c.ip;
		skb = twire_queue(&f, 100);
		tcp_skb_pcount_set(skb, 1);
		KTEST_EXPECT_MSG(t, tcp_transmit_skb(f.sk, skb, 1, GFP_KERNEL) == c.expect,
				 "ip result %d", c.ip);
		KTEST_EXPECT_EQ(t, twire_tcp_mib(TCP_MIB_OUTSEGS) - outsegs, 1ul);
		// The queued original is untouched and keeps its control block.
		KTEST_EXPECT_EQ(t, TCP_SKB_CB(skb)->seq, TWIRE_ISN);
		twire_close(&f);
	}
}

// ECN marks: new data is ECN-capable and carries a queued CWR; retransmissions and pure ACKs
// are not; ECE echoes as long as the peer's mark is not answered.
static void ecn_marks(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 ecn_flags;
		unsigned int len;
		bool retransmission;
		bool ect, cwr, ece, cwr_still_queued;
	} cases[] = {
		{ "new data", ECNF_OK, 100, false, true, false, false, false },
		{ "new data answers with CWR once", ECNF_OK | ECNF_QUEUE_CWR, 100, false, true, true,
		  false, false },
		{ "retransmission: not capable, CWR stays queued", ECNF_OK | ECNF_QUEUE_CWR, 100, true,
		  false, false, false, true },
		{ "pure ACK echoes ECE", ECNF_OK | ECNF_DEMAND_CWR, 0, false, false, false, true,
		  false },
		{ "no ECN on this connection", ECNF_QUEUE_CWR | ECNF_DEMAND_CWR, 100, false, false,
		  false, false, true },
	};

	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;
		struct sk_buff *skb;
		const struct tcphdr *th;

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		tp->ecn_flags = c.ecn_flags;
		inet_sk(f.sk)->tos = 0x10 | 3;
		skb = twire_queue(&f, c.len);
		tcp_skb_pcount_set(skb, 1);
		if (c.retransmission)
			tp->snd_nxt = TWIRE_ISN + c.len;
		KTEST_EXPECT_EQ(t, tcp_transmit_skb(f.sk, skb, 1, GFP_KERNEL), 0);
		skb = twire_sent(&f, 0);
		KTEST_ASSERT(t, skb != nullptr);
		th = twire_th(skb);
		if (c.ecn_flags & ECNF_OK)
			KTEST_EXPECT_MSG(t, inet_sk(f.sk)->tos == (c.ect ? 0x12 : 0x10), "%s: tos %#x",
					 c.what, inet_sk(f.sk)->tos);
		KTEST_EXPECT_MSG(t, th->cwr == c.cwr && th->ece == c.ece, "%s: CWR %d ECE %d", c.what,
				 th->cwr, th->ece);
		KTEST_EXPECT_MSG(t, !!(tp->ecn_flags & ECNF_QUEUE_CWR) == c.cwr_still_queued,
				 "%s: CWR queued", c.what);
		KTEST_EXPECT_MSG(t, !!(skb_shinfo(skb)->gso_type & SKB_GSO_TCP_ECN) == c.cwr,
				 "%s: offload ECN bit", c.what);
		twire_close(&f);
	}
}

// An ACK-carrying segment uses up quick-ACK credit and clears the pending delayed ACK; data
// sent right after data arrived switches to interactive mode, which a sock already in stays in.
// The cases of one segment are sent by the short write's push too.
static void ack_and_interactive_state(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 quick;
		unsigned int segs;
		bool recent_rx;
		u8 quick_after;
		bool ato_reset, pingpong;
		bool pingpong_before;
	} cases[] = {
		{ "quick credit used up", 2, 2, false, 0, true, false },
		{ "quick credit left", 5, 2, false, 3, false, false },
		{ "data right after data in", 0, 1, true, 0, false, true },
		{ "data long after data in", 0, 1, false, 0, false, false },
		{ "data right after data in, interactive already", 0, 1, true, 0, false, true, true },
		{ "data long after data in, interactive already", 0, 1, false, 0, false, true, true },
	};

	for (int by_short_write = 0; by_short_write < 2; by_short_write++)
	for (const auto &c : cases) {
		struct inet_connection_sock *icsk;
		struct twire_sock f;
		struct sk_buff *skb;
		const char *how = by_short_write ? ", the short write's push" : "";

		if (by_short_write && c.segs > 1)
			continue;
		if (!twire_open(t, &f))
			return;
		icsk = inet_csk(f.sk);
		icsk->icsk_ack.quick = c.quick;
		icsk->icsk_ack.ato = HZ / 5;
		icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
		icsk->icsk_ack.blocked = 1;
		icsk->icsk_ack.pingpong = c.pingpong_before;
		icsk->icsk_ack.lrcvtime = c.recent_rx ? tcp_time_stamp : tcp_time_stamp - HZ;
		skb = twire_queue(&f, c.segs * TWIRE_MSS);
		if (by_short_write) {
			KTEST_EXPECT_EQ(t, __tcp_write_xmit_lone(f.sk, TWIRE_MSS, 0), false);
			KTEST_EXPECT_MSG(t, twire_nsent(&f) == 1, "%s%s: sent %u", c.what, how,
					 twire_nsent(&f));
		} else {
			tcp_skb_pcount_set(skb, (int)c.segs);
			KTEST_EXPECT_EQ(t, tcp_transmit_skb(f.sk, skb, 1, GFP_KERNEL), 0);
		}
		KTEST_EXPECT_MSG(t, icsk->icsk_ack.quick == c.quick_after, "%s%s: quick %u", c.what,
				 how, icsk->icsk_ack.quick);
		KTEST_EXPECT_MSG(t, (icsk->icsk_ack.ato == TCP_ATO_MIN) == c.ato_reset,
				 "%s%s: ato %u", c.what, how, icsk->icsk_ack.ato);
		KTEST_EXPECT_MSG(t, !icsk->icsk_ack.pending && !icsk->icsk_ack.blocked,
				 "%s%s: delayed ACK still pending", c.what, how);
		KTEST_EXPECT_MSG(t, icsk->icsk_ack.pingpong == c.pingpong, "%s%s: pingpong", c.what,
				 how);
		if (by_short_write)
			tcp_sk(f.sk)->packets_out = 0;
		twire_close(&f);
	}
}

// The timestamp value of a segment's options, or 0 if it carries none.
static u32 tout_tsval(const struct sk_buff *skb)
{
	const u8 *o = tout_opts(skb), *end = skb->data + twire_th(skb)->doff * 4;

	while (o < end && *o != TCPOPT_EOL) {
		if (*o == TCPOPT_NOP) {
			o++;
			continue;
		}
		if (o + 1 >= end || o[1] < 2)
			break;
		if (*o == TCPOPT_TIMESTAMP)
			return tout_be32(o + 2);
		o += o[1];
	}
	return 0;
}

// What goes down is built from the original alone: a companion whose header holds stale bytes
// (a pair's second buffer is not cleared between uses) must leave none of them in the clone,
// whether the segment is fresh data, a SYN or a retransmission copied while the first clone is
// still out. The clone's control area is the IP layer's (cleared), its send time cleared; TCP's
// part, which no layer below reads and this host's receive fills before reading, is the
// original's only in a copy. The original keeps its own control block.
static void clone_built_from_the_original(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 flags;
		bool resend;
	} cases[] = {
		{ "fresh data: the pair's companion", 0, false },
		{ "SYN: the pair's companion", TCPHDR_SYN, false },
		{ "retransmission with the first clone out: a copy", 0, true },
	};

	for (const auto &c : cases) {
		struct twire_sock f;
		struct tcp_sock *tp;
		struct sk_buff *orig, *n;
		struct sk_buff_fclones *fc;
		u8 cb_before[sizeof(orig->cb)];

		if (!twire_open(t, &f))
			return;
		tp = tcp_sk(f.sk);
		tp->rx_opt.tstamp_ok = 1;
		tp->rx_opt.ts_recent = 0x11223344;
		tp->tsoffset = 0x1000;
		orig = twire_queue(&f, c.flags ? 0 : 100, c.flags);
		KTEST_ASSERT(t, orig != nullptr);
		if (c.flags)
			TCP_SKB_CB(orig)->tcp_flags = c.flags;
		tcp_skb_pcount_set(orig, 1);
		// Stale bytes in the IP area at the head and behind TCP's part.
		for (unsigned int i = 0; i < sizeof(orig->cb); i++)
			if (i < offsetof(struct tcp_skb_cb, seq) || i >= sizeof(struct tcp_skb_cb))
				orig->cb[i] = (char)(0x40 + i);
		orig->priority = 0x5a5a;
		orig->mark = 0x1234;
		orig->dev = init_net.loopback_dev;
		if (c.resend)
			KTEST_EXPECT_EQ(t, tcp_transmit_skb(f.sk, orig, 1, GFP_KERNEL), 0);
		fc = container_of(orig, struct sk_buff_fclones, skb1);
		KTEST_ASSERT(t, orig->fclone == SKB_FCLONE_ORIG);
		if (atomic_read(&fc->fclone_ref) == 1)
			memset((char *)&fc->skb2 + offsetof(struct sk_buff, tstamp), 0xa5,
			       offsetof(struct sk_buff, users) - offsetof(struct sk_buff, tstamp));
		memcpy(cb_before, orig->cb, sizeof(cb_before));
		KTEST_EXPECT_EQ(t, tcp_transmit_skb(f.sk, orig, 1, GFP_KERNEL), 0);
		n = twire_sent(&f, c.resend ? 1 : 0);
		KTEST_ASSERT(t, n != nullptr);
		KTEST_EXPECT_MSG(t, (n == &fc->skb2) == !c.resend, "%s: clone %p, companion %p",
				 c.what, n, &fc->skb2);
		KTEST_EXPECT_MSG(t, ntohl(twire_th(n)->seq) == TCP_SKB_CB(orig)->seq &&
					    twire_th(n)->syn == !!c.flags && twire_th(n)->ack == !c.flags,
				 "%s: seq %#x syn %u ack %u", c.what, ntohl(twire_th(n)->seq),
				 twire_th(n)->syn, twire_th(n)->ack);
		KTEST_EXPECT_MSG(t, tout_tsval(n) == orig->skb_mstamp.stamp_jiffies + 0x1000,
				 "%s: TSval %#x", c.what, tout_tsval(n));
		KTEST_EXPECT_MSG(t, twire_payload(n) == (c.flags ? 0u : 100u), "%s: payload %u",
				 c.what, twire_payload(n));
		KTEST_EXPECT_MSG(t, n->tstamp == 0, "%s: send time left in the clone", c.what);
		KTEST_EXPECT_MSG(t, memchr_inv(n->cb, 0, sizeof(TCP_SKB_CB(n)->header)) == nullptr,
				 "%s: IP part not cleared", c.what);
		if (c.resend)
			KTEST_EXPECT_MSG(t,
					 !memcmp(n->cb + sizeof(TCP_SKB_CB(n)->header),
						 cb_before + sizeof(TCP_SKB_CB(n)->header),
						 sizeof(n->cb) - sizeof(TCP_SKB_CB(n)->header)),
					 "%s: control area's tail not the original's", c.what);
		KTEST_EXPECT_MSG(t, n->dev == init_net.loopback_dev && n->priority == 0x5a5a &&
					    n->mark == 0x1234 && n->sk == f.sk && n->destructor &&
					    !n->sp,
				 "%s: dev %p priority %#x mark %#x sk %p", c.what, n->dev, n->priority,
				 n->mark, n->sk);
		KTEST_EXPECT_MSG(t, !memcmp(orig->cb, cb_before, sizeof(cb_before)),
				 "%s: the original's control block changed", c.what);
		orig->dev = nullptr;
		twire_close(&f);
	}
}

KTEST_SUITE(tcp_output, KTEST_CASE(syn_option_layouts), KTEST_CASE(syn_mss_from_the_route),
	    KTEST_CASE(established_timestamps_on_the_wire),
	    KTEST_CASE(established_options_ignore_stale_set),
	    KTEST_CASE(established_options_and_sack_blocks), KTEST_CASE(pure_ack_options_and_marks),
	    KTEST_CASE(window_field),
	    KTEST_CASE(header_fields_and_urgent_pointer), KTEST_CASE(initial_window),
	    KTEST_CASE(cwnd_restart_after_idle),
	    KTEST_CASE(transmit_start_tells_congestion_control), KTEST_CASE(ip_layer_results),
	    KTEST_CASE(ecn_marks),
	    KTEST_CASE(ack_and_interactive_state), KTEST_CASE(clone_built_from_the_original));
