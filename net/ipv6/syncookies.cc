// SYN cookies of TCP over IPv6: under a SYN flood a listener answers from the sequence number
// alone. The cookie (our initial sequence number) carries a keyed hash of the connection's IPv6
// addresses and ports, the minute it was made and an index into the IPv6 MSS table; the
// SYN-ACK's timestamp carries the options (the TCP engine's encoding). An ACK that brings a
// valid cookie back gets its request and child built from the ACK alone.
//
// The two secrets are drawn once, on first use, and only read afterwards. The hash work area is
// per CPU and used with bottom halves off. Cookie checking runs in the listener's receive
// processing, which also covers the overflow stamp kept in the listener's ts_recent_stamp.
#include <net/tcp6.h>
#include <net/ip6_route.h>
#include <net/dst.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <norvo/security.h>
#include <norvo/cryptohash.h>
#include <norvo/jump_label.h>
#include <norvo/bottom_half.h>
#include <norvo/percpu.h>
#include <norvo/jiffies.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/net.h>
#include <norvo/export.h>

// The cookie: the counter in the top byte, the MSS index (added to a keyed hash) below it.
#define COOKIE6_BITS 24
#define COOKIE6_MASK ((1U << COOKIE6_BITS) - 1)
// Cookies of the current minute and the previous one are taken.
#define COOKIE6_MAX_AGE 2
// How long after the last SYN-table overflow an ACK is still taken for a cookie's return.
#define COOKIE6_VALID (3 * HZ)

// Each secret fills the message block after the ten connection words (6 words) and then serves
// as the SHA-1 chaining value (5 words); 17 are drawn.
#define COOKIE6_SECRET_WORDS 17

static u32 syncookie6_secret[2][COOKIE6_SECRET_WORDS] ____cacheline_aligned;
static bool syncookie6_secret_done;
static struct static_key syncookie6_secret_once = STATIC_KEY_INIT_TRUE;

// Message block, chaining value, SHA-1 work area.
static DEFINE_PER_CPU(u32[SHA_MESSAGE_BYTES / 4 + SHA_DIGEST_WORDS + SHA_WORKSPACE_WORDS],
		      ipv6_cookie_scratch);

// The MSS values IPv6 peers send most: the minimum MTU, tunnels, Ethernet, jumbo frames (each
// less the 60 bytes of headers).
static constexpr u16 msstab6[] = {
	1280 - 60,
	1480 - 60,
	1500 - 60,
	9000 - 60,
};
static_assert(ARRAY_SIZE(msstab6) <= 4);

static u32 cookie_hash6(const struct in6_addr *saddr, const struct in6_addr *daddr, __be16 sport,
			__be16 dport, u32 count, int c)
{
	const unsigned int msg_words = SHA_MESSAGE_BYTES / 4;
	u32 *tmp;
	u32 hash;

	if (static_key_true(&syncookie6_secret_once))
		__net_get_random_once(syncookie6_secret, sizeof(syncookie6_secret),
				      &syncookie6_secret_done, &syncookie6_secret_once);

	local_bh_disable();
	tmp = *this_cpu_ptr(&ipv6_cookie_scratch);
	memcpy(tmp, saddr, 16);
	memcpy(tmp + 4, daddr, 16);
	tmp[8] = ((__force u32)sport << 16) + (__force u32)dport;
	tmp[9] = count;
	memcpy(tmp + 10, syncookie6_secret[c], 6 * sizeof(u32));
	memcpy(tmp + msg_words, &syncookie6_secret[c][6], SHA_DIGEST_WORDS * sizeof(u32));
	sha_transform(tmp + msg_words, (const char *)tmp, tmp + msg_words + SHA_DIGEST_WORDS);
	hash = tmp[msg_words + 1];
	local_bh_enable();
	return hash;
}

static u32 secure_tcp_syn_cookie6(const struct in6_addr *saddr, const struct in6_addr *daddr,
				  __be16 sport, __be16 dport, u32 sseq, u32 data)
{
	u32 count = tcp_cookie_time();

	// The first hash hides the sequence space from the peer; the second binds the minute to
	// the data so that neither can be changed alone.
	return cookie_hash6(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIE6_BITS) +
	       ((cookie_hash6(saddr, daddr, sport, dport, count, 1) + data) & COOKIE6_MASK);
}

// The data the cookie was made with, or (u32)-1 when it is older than its last minute.
static u32 check_tcp_syn_cookie6(u32 cookie, const struct in6_addr *saddr,
				 const struct in6_addr *daddr, __be16 sport, __be16 dport, u32 sseq)
{
	u32 count = tcp_cookie_time();
	u32 diff;

	cookie -= cookie_hash6(saddr, daddr, sport, dport, 0, 0) + sseq;
	// The counter field holds only the low byte of the minute: compare within its range.
	diff = (count - (cookie >> COOKIE6_BITS)) & ((u32)-1 >> COOKIE6_BITS);
	if (diff >= COOKIE6_MAX_AGE)
		return (u32)-1;
	return (cookie - cookie_hash6(saddr, daddr, sport, dport, count - diff, 1)) & COOKIE6_MASK;
}

u32 __cookie_v6_init_sequence(const struct ipv6hdr *iph, const struct tcphdr *th, u16 *mssp)
{
	const u16 mss = *mssp;
	u32 mssind;

	for (mssind = ARRAY_SIZE(msstab6) - 1; mssind; mssind--)
		if (mss >= msstab6[mssind])
			break;
	*mssp = msstab6[mssind];
	return secure_tcp_syn_cookie6(&iph->saddr, &iph->daddr, th->source, th->dest,
				      ntohl(th->seq), mssind);
}
EXPORT_SYMBOL_GPL(__cookie_v6_init_sequence);

u32 cookie_v6_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp)
{
	// Opens the window in which ACKs to this listener are checked for cookies.
	tcp_sk(sk)->rx_opt.ts_recent_stamp = (long)jiffies;
	NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_SYNCOOKIESSENT);
	return __cookie_v6_init_sequence(ipv6_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v6_check(const struct ipv6hdr *iph, const struct tcphdr *th, u32 cookie)
{
	u32 mssind = check_tcp_syn_cookie6(cookie, &iph->saddr, &iph->daddr, th->source, th->dest,
					   ntohl(th->seq) - 1);

	return mssind < ARRAY_SIZE(msstab6) ? msstab6[mssind] : 0;
}
EXPORT_SYMBOL_GPL(__cookie_v6_check);

// The overflow stamp is a tick count; only a stamp at most 3 s in the past counts (a plain
// "not after stamp + 3 s" test in modular time would take a stamp half the counter's range old
// for a recent one).
static bool tcp_synq6_recent_overflow(const struct sock *sk)
{
	unsigned long last = (unsigned long)tcp_sk(sk)->rx_opt.ts_recent_stamp;

	return jiffies - last <= COOKIE6_VALID;
}

struct sock *cookie_v6_check(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 cookie = ntohl(th->ack_seq) - 1;
	struct tcp_options_received tcp_opt;
	struct in6_addr *final_p, final;
	struct tcp_request_sock *treq;
	struct request_sock *req;
	struct sock_common *c;
	struct sock *ret = sk;
	struct dst_entry *dst;
	struct flowi6 fl6;
	int full_space;
	u8 rcv_wscale;
	int mss;

	if (!sysctl_tcp_syncookies || !th->ack || th->rst)
		goto out;
	if (!tcp_synq6_recent_overflow(sk))
		goto out;

	mss = __cookie_v6_check(iph, th, cookie);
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
	req = inet_reqsk_alloc(&tcp6_request_sock_ops, sk);
	if (!req)
		goto out;

	// The slab hands out dirty objects: every field the child or the accept queue reads is
	// set here.
	treq = tcp_rsk(req);
	c = &req->__req_common;
	treq->af_specific = &tcp_request_sock_ipv6_ops;
	treq->tfo_listener = false;
	req->mss = (u16)mss;
	req->num_retrans = 0;
	req->num_timeout = 0;
	req->cookie_ts = 0;
	req->sk = nullptr;
	c->skc_dport = th->source;
	c->skc_num = ntohs(th->dest);
	*(struct in6_addr *)c->skc_v6_daddr = iph->saddr;
	*(struct in6_addr *)c->skc_v6_rcv_saddr = iph->daddr;
	c->skc_daddr = htonl(0x7f000006);
	c->skc_rcv_saddr = htonl(0x7f000006);
	if (ipv6_opt_accepted(sk, skb, &TCP_SKB_CB(skb)->header.h6) || np->rxopt.bits.rxinfo ||
	    np->rxopt.bits.rxoinfo || np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim) {
		atomic_inc(&skb->users);
		treq->pktopts = skb;
	}
	// A link-local peer is known only on the interface its ACK came in on.
	c->skc_bound_dev_if = sk->sk_bound_dev_if;
	if (!c->skc_bound_dev_if && ipv6_addr_type(&iph->saddr) & IPV6_ADDR_LINKLOCAL)
		c->skc_bound_dev_if = tcp_v6_iif(skb);
	treq->ir_iif = c->skc_bound_dev_if;
	treq->ir_mark = sk->sk_mark;
	if (!treq->ir_mark && sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept)
		treq->ir_mark = skb->mark;

	req->num_retrans = 0;
	treq->snd_wscale = tcp_opt.snd_wscale;
	treq->sack_ok = tcp_opt.sack_ok ? 1 : 0;
	treq->wscale_ok = tcp_opt.wscale_ok;
	treq->tstamp_ok = tcp_opt.saw_tstamp;
	treq->acked = 0;
	treq->ecn_ok = 0;
	treq->no_srccheck = 0;
	req->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;
	treq->snt_synack = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsecr : 0;
	treq->rcv_isn = ntohl(th->seq) - 1;
	treq->rcv_nxt = treq->rcv_isn + 1;
	treq->snt_isn = cookie;
	treq->last_oow_ack_time = 0;

	if (security_inet_conn_request(sk, skb, req)) {
		reqsk_free(req);
		goto out;
	}

	// The route back; the request's interface so that a link-local peer is reachable.
	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_proto = IPPROTO_TCP;
	fl6.daddr = *(const struct in6_addr *)c->skc_v6_daddr;
	rcu_read_lock();
	final_p = fl6_update_dst(&fl6, rcu_dereference(np->opt), &final);
	rcu_read_unlock();
	fl6.saddr = *(const struct in6_addr *)c->skc_v6_rcv_saddr;
	fl6.flowi6_oif = c->skc_bound_dev_if;
	fl6.flowi6_mark = treq->ir_mark;
	fl6.fl6_dport = c->skc_dport;
	fl6.fl6_sport = inet_sk(sk)->inet_sport;
	dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst)) {
		reqsk_free(req);
		goto out;
	}

	// The window scale must be the one the SYN-ACK announced, which the SYN path chose with
	// a receive buffer the user fixed bounding the clamp: bound it the same way here.
	full_space = tcp_full_space(sk);
	req->window_clamp = tp->window_clamp ?: dst_metric(dst, RTAX_WINDOW);
	if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
	    (req->window_clamp > (u32)full_space || req->window_clamp == 0))
		req->window_clamp = (u32)full_space;
	tcp_select_initial_window(full_space, req->mss, &req->rcv_wnd, &req->window_clamp,
				  treq->wscale_ok, &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
	treq->rcv_wscale = rcv_wscale & 0xf;
	treq->ecn_ok = cookie_ecn_ok(&tcp_opt, sock_net(sk), dst);

	ret = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, dst);
	if (!ret) {
		reqsk_free(req);
		goto out;
	}
	// The accept queue holds the request by this reference.
	atomic_set(&req->rsk_refcnt, 1);
	reqsk_queue_add(&inet_csk(sk)->icsk_accept_queue, req, sk, ret);
out:
	return ret;
}
EXPORT_SYMBOL(cookie_v6_check);
