// SYN cookies: under a SYN flood a listener answers from the sequence number alone and keeps no
// request until the ACK returns. The cookie (our initial sequence number) carries a keyed hash
// of the connection, the minute it was made and an index into the MSS table; the SYN-ACK's
// timestamp carries the window scale, SACK and ECN the SYN asked for. An ACK that brings a
// valid cookie back gets its request and child built from the ACK alone.
//
// The two secrets are drawn once, on first use, and only read afterwards. The hash work area is
// per CPU and used with bottom halves off, so a softirq cannot reuse it mid-computation. Cookie
// checking runs under the listener's lock, which also covers the overflow stamp kept in the
// listener's ts_recent_stamp.
#include <net/tcp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/snmp.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <norvo/security.h>
#include <norvo/cryptohash.h>
#include <norvo/jump_label.h>
#include <norvo/bottom_half.h>
#include <norvo/jiffies.h>
#include <norvo/math64.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/net.h>
#include <norvo/export.h>
#include "syncookies_internal.h"

// Each secret fills the message block after the four connection words (12 words) and then
// serves as the SHA-1 chaining value (5 words).
#define COOKIE_SECRET_WORDS (SHA_MESSAGE_BYTES / 4 - 4 + SHA_DIGEST_WORDS)

static u32 syncookie_secret[2][COOKIE_SECRET_WORDS] ____cacheline_aligned;
static bool syncookie_secret_done;
static struct static_key syncookie_secret_once = STATIC_KEY_INIT_TRUE;

// Message block, chaining value, SHA-1 work area.
static DEFINE_PER_CPU(u32[SHA_MESSAGE_BYTES / 4 + SHA_DIGEST_WORDS + SHA_WORKSPACE_WORDS],
		      ipv4_cookie_scratch);

// The MSS values most peers send; a cookie has room for two bits of index.
static constexpr u16 msstab[] = {
	536,
	1300,
	1440, // 1440, 1452: PPPoE
	1460,
};
static_assert(ARRAY_SIZE(msstab) <= 4);

// How long after the last SYN-table overflow an ACK is still taken for a cookie's return.
#define TCP_SYNCOOKIE_VALID (3 * HZ)

static void syncookie_secret_init(void)
{
	if (static_key_true(&syncookie_secret_once))
		__net_get_random_once(syncookie_secret, sizeof(syncookie_secret),
				      &syncookie_secret_done, &syncookie_secret_once);
}

static u32 cookie_hash(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count, int c)
{
	u32 *tmp;
	u32 hash;

	syncookie_secret_init();
	local_bh_disable();
	tmp = *this_cpu_ptr(&ipv4_cookie_scratch);
	memcpy(tmp + 4, syncookie_secret[c], sizeof(syncookie_secret[c]));
	tmp[0] = (__force u32)saddr;
	tmp[1] = (__force u32)daddr;
	tmp[2] = ((__force u32)sport << 16) + (__force u32)dport;
	tmp[3] = count;
	sha_transform(tmp + SHA_MESSAGE_BYTES / 4, (const char *)tmp,
		      tmp + SHA_MESSAGE_BYTES / 4 + SHA_DIGEST_WORDS);
	hash = tmp[SHA_MESSAGE_BYTES / 4 + 1];
	local_bh_enable();
	return hash;
}

u32 tcp_cookie_time(void)
{
	return (u32)div_u64(get_jiffies_64(), 60 * HZ);
}
EXPORT_SYMBOL(tcp_cookie_time);

u32 tcp_syn_cookie_make(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq,
			u32 data, u32 count)
{
	// The first hash hides the sequence space from the peer; the second binds the minute to
	// the data so that neither can be changed alone.
	return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
	       ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

u32 tcp_syn_cookie_data(u32 cookie, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport,
			u32 sseq, u32 count)
{
	u32 diff;

	cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
	// The counter field holds only the low bits of the minute: compare within its range.
	diff = (count - (cookie >> COOKIEBITS)) & ((u32)-1 >> COOKIEBITS);
	if (diff >= MAX_SYNCOOKIE_AGE)
		return (u32)-1;
	return (cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, u16 *mssp)
{
	const u16 mss = *mssp;
	u32 mssind;

	for (mssind = ARRAY_SIZE(msstab) - 1; mssind; mssind--)
		if (mss >= msstab[mssind])
			break;
	*mssp = msstab[mssind];
	return tcp_syn_cookie_make(iph->saddr, iph->daddr, th->source, th->dest, ntohl(th->seq),
				   mssind, tcp_cookie_time());
}
EXPORT_SYMBOL_GPL(__cookie_v4_init_sequence);

u32 cookie_v4_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp)
{
	// Opens the window in which ACKs to this listener are checked for cookies.
	tcp_sk(sk)->rx_opt.ts_recent_stamp = (long)jiffies;
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_SYNCOOKIESSENT);
	return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie)
{
	u32 mssind = tcp_syn_cookie_data(cookie, iph->saddr, iph->daddr, th->source, th->dest,
					 ntohl(th->seq) - 1, tcp_cookie_time());

	return mssind < ARRAY_SIZE(msstab) ? msstab[mssind] : 0;
}
EXPORT_SYMBOL_GPL(__cookie_v4_check);

u32 tcp_syn_cookie_ts(u32 now, u32 options)
{
	u32 ts = (now & ~TSMASK) | options;

	// Never ahead of our own clock: the peer's PAWS and our RTT samples read it as a time.
	if (after(ts, now))
		ts = (((ts >> TSBITS) - 1) << TSBITS) | options;
	return ts;
}

u32 cookie_init_timestamp(struct request_sock *req)
{
	const struct tcp_request_sock *treq = tcp_rsk(req);
	u32 options = treq->wscale_ok ? (u32)treq->snd_wscale : (u32)TS_OPT_WSCALE_MASK;

	if (treq->sack_ok)
		options |= TS_OPT_SACK;
	if (treq->ecn_ok)
		options |= TS_OPT_ECN;
	return tcp_syn_cookie_ts(tcp_time_stamp, options);
}
EXPORT_SYMBOL(cookie_init_timestamp);

bool cookie_timestamp_decode(struct tcp_options_received *tcp_opt)
{
	u32 options = tcp_opt->rcv_tsecr & TSMASK;

	// Without the echo there is nothing to restore: the connection runs without options.
	if (!tcp_opt->saw_tstamp) {
		tcp_clear_options(tcp_opt);
		return true;
	}
	if (!sysctl_tcp_timestamps)
		return false;
	tcp_opt->sack_ok = (options & TS_OPT_SACK) ? TCP_SACK_SEEN : 0;
	if (tcp_opt->sack_ok && !sysctl_tcp_sack)
		return false;
	if ((options & TS_OPT_WSCALE_MASK) == TS_OPT_WSCALE_MASK)
		return true;
	tcp_opt->wscale_ok = 1;
	tcp_opt->snd_wscale = options & TS_OPT_WSCALE_MASK;
	return sysctl_tcp_window_scaling != 0;
}
EXPORT_SYMBOL(cookie_timestamp_decode);

bool cookie_ecn_ok(const struct tcp_options_received *tcp_opt, const struct net *net,
		   const struct dst_entry *dst)
{
	if (!(tcp_opt->rcv_tsecr & TS_OPT_ECN))
		return false;
	if (net->ipv4.sysctl_tcp_ecn)
		return true;
	return dst && (dst_metric(dst, RTAX_FEATURES) & 0x1);
}
EXPORT_SYMBOL(cookie_ecn_ok);

// The overflow stamp is a tick count; a listener that never overflowed has 0 there. Only a
// stamp at most 3 s in the past counts: a plain "not after stamp + 3 s" test in modular time
// would take a stamp half the counter's range old (or never set, early after boot, when the
// tick counter still sits below its wrap) for a recent one.
static bool tcp_synq_recent_overflow(const struct sock *sk)
{
	unsigned long last = (unsigned long)tcp_sk(sk)->rx_opt.ts_recent_stamp;

	return jiffies - last <= TCP_SYNCOOKIE_VALID;
}

static u32 cookie_request_mark(const struct sock *sk, const struct sk_buff *skb)
{
	if (!sk->sk_mark && sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept)
		return skb->mark;
	return sk->sk_mark;
}

// ::ffff:a.b.c.d, the IPv6 form an IPv4 address takes in the common socket part.
static void cookie_v4_mapped(u32 *v6, __be32 addr)
{
	v6[0] = 0;
	v6[1] = 0;
	v6[2] = htonl(0x0000ffff);
	v6[3] = addr;
}

// The ACK's IP options, echoed for the child's replies; none when echoing fails.
static struct ip_options_rcu *cookie_v4_save_options(struct net *net, struct sk_buff *skb)
{
	const struct ip_options *opt = &TCP_SKB_CB(skb)->header.h4.opt;
	struct ip_options_rcu *dopt;

	if (!opt->optlen)
		return nullptr;
	dopt = (struct ip_options_rcu *)kmalloc(sizeof(*dopt) + opt->optlen, GFP_ATOMIC);
	if (dopt && __ip_options_echo(net, &dopt->opt, skb, opt)) {
		kfree(dopt);
		dopt = nullptr;
	}
	return dopt;
}

struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct iphdr *iph = ip_hdr(skb);
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	u32 cookie = ntohl(th->ack_seq) - 1;
	struct tcp_options_received tcp_opt;
	struct tcp_request_sock *treq;
	struct ip_options_rcu *opt;
	struct request_sock *req;
	struct sock *ret = sk;
	struct flowi4 fl4;
	struct rtable *rt;
	int full_space;
	u8 rcv_wscale;
	int mss;

	if (!sysctl_tcp_syncookies || !th->ack || th->rst)
		goto out;
	if (!tcp_synq_recent_overflow(sk))
		goto out;

	mss = __cookie_v4_check(iph, th, cookie);
	if (!mss) {
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_SYNCOOKIESFAILED);
		goto out;
	}
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_SYNCOOKIESRECV);

	// A cleared record: without a timestamp option the echo reads as no options at all.
	memset(&tcp_opt, 0, sizeof(tcp_opt));
	tcp_parse_options(skb, &tcp_opt, 0, nullptr);
	if (!cookie_timestamp_decode(&tcp_opt))
		goto out;

	ret = nullptr;
	req = inet_reqsk_alloc(&tcp_request_sock_ops, sk);
	if (!req)
		goto out;

	// The slab hands out dirty objects: every field the child or the accept queue reads is
	// set here.
	treq = tcp_rsk(req);
	treq->af_specific = &tcp_request_sock_ipv4_ops;
	treq->rcv_isn = ntohl(th->seq) - 1;
	treq->rcv_nxt = treq->rcv_isn + 1;
	treq->snt_isn = cookie;
	treq->last_oow_ack_time = 0;
	req->mss = (u16)mss;
	req->num_retrans = 0;
	req->num_timeout = 0;
	req->cookie_ts = 0;
	req->sk = nullptr;
	req->__req_common.skc_num = ntohs(th->dest);
	req->__req_common.skc_dport = th->source;
	req->__req_common.skc_bound_dev_if = sk->sk_bound_dev_if;
	req->__req_common.skc_rcv_saddr = iph->daddr;
	req->__req_common.skc_daddr = iph->saddr;
	cookie_v4_mapped(req->__req_common.skc_v6_rcv_saddr, iph->daddr);
	cookie_v4_mapped(req->__req_common.skc_v6_daddr, iph->saddr);
	treq->ir_mark = cookie_request_mark(sk, skb);
	treq->snd_wscale = tcp_opt.snd_wscale;
	treq->sack_ok = tcp_opt.sack_ok ? 1 : 0;
	treq->wscale_ok = tcp_opt.wscale_ok;
	treq->tstamp_ok = tcp_opt.saw_tstamp;
	treq->acked = 0;
	treq->ecn_ok = 0;
	treq->no_srccheck = inet->transparent;
	req->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;
	treq->snt_synack = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsecr : 0;
	treq->tfo_listener = false;
	treq->ir_iif = sk->sk_bound_dev_if;
	opt = cookie_v4_save_options(sock_net(sk), skb);
	treq->opt = opt;

	if (security_inet_conn_request(sk, skb, req)) {
		reqsk_free(req);
		goto out;
	}

	// The route back, to the first hop of a source route when the ACK carried one.
	flowi4_init_output(&fl4, sk->sk_bound_dev_if, treq->ir_mark,
			   (u8)((inet->tos & IPTOS_TOS_MASK) |
				(sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0)),
			   RT_SCOPE_UNIVERSE, IPPROTO_TCP,
			   (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0,
			   (opt && opt->opt.srr) ? opt->opt.faddr : iph->saddr, iph->daddr,
			   th->source, th->dest);
	rt = ip_route_output_key(sock_net(sk), &fl4);
	if (IS_ERR(rt)) {
		reqsk_free(req);
		goto out;
	}

	// The window scale must be the one the SYN-ACK announced, which the SYN path chose with
	// a receive buffer the user fixed bounding the clamp: bound it the same way here, or the
	// child would scale its windows differently from what the peer was told.
	full_space = tcp_full_space(sk);
	req->window_clamp = tp->window_clamp ?: dst_metric(&rt->dst, RTAX_WINDOW);
	if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
	    (req->window_clamp > (u32)full_space || req->window_clamp == 0))
		req->window_clamp = (u32)full_space;
	tcp_select_initial_window(full_space, req->mss, &req->rcv_wnd, &req->window_clamp,
				  treq->wscale_ok, &rcv_wscale, dst_metric(&rt->dst, RTAX_INITRWND));
	treq->rcv_wscale = rcv_wscale & 0xf;
	treq->ecn_ok = cookie_ecn_ok(&tcp_opt, sock_net(sk), &rt->dst);

	ret = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, &rt->dst);
	if (!ret) {
		reqsk_free(req);
		goto out;
	}
	// The accept queue holds the request by this reference.
	atomic_set(&req->rsk_refcnt, 1);
	reqsk_queue_add(&inet_csk(sk)->icsk_accept_queue, req, sk, ret);
	// The child's output path reads its flow from the cork.
	inet_sk(ret)->cork.fl.u.ip4 = fl4;
out:
	return ret;
}
EXPORT_SYMBOL(cookie_v4_check);
