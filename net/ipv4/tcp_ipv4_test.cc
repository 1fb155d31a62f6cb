// TCP over IPv4: segments handed to the receive entry as IP input would (header and checksum
// checks with their counters, resets for segments that match nothing), the active open's
// route and port choice and its refusals, ICMP errors about our segments, and the lines of
// /proc/net/tcp. Everything runs in a namespace of its own with one test device whose sent
// packets a tap keeps.
#include <net/tcp.h>
#include <net/inet_common.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/ktest_file.h>
#include <norvo/syscalls.h>
#include <norvo/fcntl.h>
#include <norvo/filter.h>
#include <norvo/flow_dissector.h>
#include <norvo/delay.h>
#include <norvo/in6.h>
#include <norvo/ipv6_sockopt.h>
#include "icmp_fixture.h"
#include "tcp_internal.h"
#include "lo_fixture.h"
#include "../core/net_testkit.h"

#define T4_PEER IP4(10, 77, 0, 2)

struct t4_seg {
	__be32 saddr, daddr;
	u16 sport, dport;
	u32 seq, ack_seq;
	u8 flags; // TCPHDR_*
	int doff; // header words; 0: 5
	int payload;
	bool bad_csum;
	int truncate; // bytes cut from the end after the header was written
	bool md5_opt; // the options start with a signature option (zero signature)
	const u8 *opt; // options of their own, a whole number of words: the header's length follows
	int optlen;
};

// The segment as a byte string, checksummed over the bytes that remain.
static int t4_build(const struct t4_seg *s, u8 *buf)
{
	int doff = s->opt ? 5 + s->optlen / 4 : s->doff ? s->doff : 5;
	int hlen = doff * 4 > 20 ? doff * 4 : 20;
	int len = hlen + s->payload;
	struct tcphdr *th = (struct tcphdr *)buf;

	memset(buf, 0, (size_t)len);
	th->source = htons(s->sport);
	th->dest = htons(s->dport);
	th->seq = htonl(s->seq);
	th->ack_seq = htonl(s->ack_seq);
	th->doff = (u16)(doff & 0xf);
	buf[13] = s->flags;
	th->window = htons(8192);
	if (s->md5_opt && hlen >= 20 + 2 + TCPOLEN_MD5SIG) {
		buf[20] = TCPOPT_NOP;
		buf[21] = TCPOPT_NOP;
		buf[22] = TCPOPT_MD5SIG;
		buf[23] = TCPOLEN_MD5SIG;
	}
	if (s->opt)
		memcpy(buf + 20, s->opt, (size_t)s->optlen);
	for (int i = 0; i < s->payload; i++)
		buf[hlen + i] = (u8)i;
	len -= s->truncate;
	th->check = csum_tcpudp_magic(s->saddr, s->daddr, (u32)len, IPPROTO_TCP,
				      csum_partial(buf, len, 0));
	if (s->bad_csum)
		th->check = (__sum16)(th->check ^ 0x0101);
	return len;
}

// Hands the segment to TCP as local delivery would.
static bool t4_deliver(struct icmpns *ns, const struct t4_seg *s)
{
	u8 buf[128];
	int len = t4_build(s, buf);
	struct icmpns_pkt p = { s->saddr, s->daddr, IPPROTO_TCP, 0, 0, PACKET_HOST, buf, len };

	return icmpns_deliver(ns, &p, tcp_v4_rcv);
}

// t4_deliver with the sock owned by the test for the delivery when `held`, so that the segment
// waits in its backlog until the release.
static bool t4_deliver_held(struct icmpns *ns, const struct t4_seg *s, struct sock *sk, bool held)
{
	if (held)
		lock_sock(sk);
	bool ok = t4_deliver(ns, s);
	if (held)
		release_sock(sk);
	return ok;
}

static unsigned long t4_mib(struct net *net, int field)
{
	return snmp_fold_field(net->mib.tcp_statistics, field);
}

static unsigned long t4_netmib(struct net *net, int field)
{
	return snmp_fold_field(net->mib.net_statistics, field);
}

// The TCP header of a caught packet after checking both checksums, or null for another kind.
static const struct tcphdr *t4_caught_tcp(struct ktest *t, struct sk_buff *c, const struct iphdr **iphp)
{
	const struct iphdr *iph = (const struct iphdr *)skb_network_header(c);
	int ihl = iph->ihl * 4;
	int len = ntohs(iph->tot_len) - ihl;

	*iphp = iph;
	if (iph->protocol != IPPROTO_TCP)
		return nullptr;
	KTEST_EXPECT_EQ(t, ip_fast_csum(iph, iph->ihl), 0);
	KTEST_EXPECT_EQ(t, csum_tcpudp_magic(iph->saddr, iph->daddr, (u32)len, IPPROTO_TCP,
					     csum_partial((const u8 *)iph + ihl, len, 0)),
			0);
	return (const struct tcphdr *)((const u8 *)iph + ihl);
}

static int t4_open(struct net *net, struct socket **sock)
{
	return __sock_create(net, PF_INET, SOCK_STREAM, IPPROTO_TCP, sock, 1);
}

static int t4_connect(struct socket *sock, __be32 daddr, u16 port, int family = AF_INET,
		      int len = sizeof(struct sockaddr_in))
{
	struct sockaddr_in sin = {};

	sin.sin_family = (sa_family_t)family;
	sin.sin_addr.s_addr = daddr;
	sin.sin_port = htons(port);
	lock_sock(sock->sk);
	int err = tcp_v4_connect(sock->sk, (struct sockaddr *)&sin, len);
	release_sock(sock->sk);
	return err;
}

// ---- receive entry -----------------------------------------------------------------------

// Malformed segments that match nothing are counted and dropped without an answer.
static void bad_segments(struct ktest *t)
{
	static const struct {
		const char *what;
		int doff, payload, truncate;
		bool bad_csum;
		unsigned long inerrs, csumerrs;
	} rows[] = {
		{ "data offset 4", 4, 0, 0, false, 1, 0 },
		{ "data offset beyond the packet", 15, 0, 40, false, 0, 0 },
		{ "shorter than a header", 5, 0, 8, false, 0, 0 },
		{ "bad checksum, short", 5, 20, 0, true, 1, 1 },
		{ "bad checksum, long", 5, 100, 0, true, 1, 1 },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct t4_seg s = { T4_PEER, ICMPNS_LOCAL, 40000, 80, 1000, 0, TCPHDR_SYN, r.doff,
				    r.payload, r.bad_csum, r.truncate };
		unsigned long in = t4_mib(ns.net, TCP_MIB_INSEGS);
		unsigned long inerrs = t4_mib(ns.net, TCP_MIB_INERRS);
		unsigned long csum = t4_mib(ns.net, TCP_MIB_CSUMERRORS);
		unsigned long rsts = t4_mib(ns.net, TCP_MIB_OUTRSTS);

		KTEST_EXPECT(t, t4_deliver(&ns, &s));
		KTEST_EXPECT_MSG(t, t4_mib(ns.net, TCP_MIB_INSEGS) - in == 1, "%s", r.what);
		KTEST_EXPECT_MSG(t, t4_mib(ns.net, TCP_MIB_INERRS) - inerrs == r.inerrs, "%s: %lu",
				 r.what, t4_mib(ns.net, TCP_MIB_INERRS) - inerrs);
		KTEST_EXPECT_MSG(t, t4_mib(ns.net, TCP_MIB_CSUMERRORS) - csum == r.csumerrs, "%s",
				 r.what);
		KTEST_EXPECT_MSG(t, t4_mib(ns.net, TCP_MIB_OUTRSTS) == rsts, "%s", r.what);
		KTEST_EXPECT_MSG(t, icmpns_count(&ns) == 0, "%s drew an answer", r.what);
	}
	icmpns_stop(&ns);
}

// Hands the segment to TCP with all but its first `linear` bytes in a page, as a device that
// receives into pages leaves it: the header, or part of it, must be pulled before it is read.
static bool t4_deliver_paged(struct icmpns *ns, const struct t4_seg *s, unsigned int linear)
{
	u8 buf[128];
	int len = t4_build(s, buf);
	struct icmpns_pkt p = { s->saddr, s->daddr, IPPROTO_TCP, 0, 0, PACKET_HOST, buf, len };
	bool ok = false;

	local_bh_disable();
	rcu_read_lock();
	struct sk_buff *skb = icmpns_rx(ns, &p);
	struct page *page = skb ? alloc_page(GFP_ATOMIC) : nullptr;
	if (page) {
		skb_pull(skb, ip_hdr(skb)->ihl * 4);
		skb_reset_transport_header(skb);
		unsigned int paged = skb->len - linear;

		memcpy(page_address(page), skb->data + linear, paged);
		// What the page now holds is gone from behind the linear part.
		memset(skb->data + linear, 0xa5, paged);
		__skb_trim(skb, linear);
		skb_add_rx_frag(skb, 0, page, 0, (int)paged, PAGE_SIZE);
		tcp_v4_rcv(skb);
		ok = true;
	} else if (skb) {
		kfree_skb(skb);
	}
	rcu_read_unlock();
	local_bh_enable();
	return ok;
}

// A header that is not wholly in the linear part is pulled before it is read: the segment is
// judged as if it had arrived linear, its options and payload included. A signed segment
// that matches nothing, with no listener to hold a key, draws no reset.
static void paged_headers(struct ktest *t)
{
	static const struct {
		const char *what;
		int doff, payload;
		unsigned int linear;
		bool md5_opt;
		bool reset;
		unsigned long inerrs;
	} rows[] = {
		{ "fixed part split", 5, 30, 10, false, true, 0 },
		{ "options in the page", 8, 30, 20, false, true, 0 },
		{ "options split", 8, 30, 26, false, true, 0 },
		{ "options split, no payload", 15, 0, 40, false, true, 0 },
		{ "signature option in the page", 10, 30, 20, true, false, 0 },
		{ "signature option split", 10, 30, 24, true, false, 0 },
		{ "data offset 4, fixed part split", 4, 30, 12, false, false, 1 },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct t4_seg s = { T4_PEER, ICMPNS_LOCAL, 40002, 82, 3000, 0, TCPHDR_SYN, r.doff,
				    r.payload, false, 0, r.md5_opt };
		unsigned long inerrs = t4_mib(ns.net, TCP_MIB_INERRS);
		unsigned long rsts = t4_mib(ns.net, TCP_MIB_OUTRSTS);

		KTEST_ASSERT(t, t4_deliver_paged(&ns, &s, r.linear));
		KTEST_EXPECT_MSG(t, t4_mib(ns.net, TCP_MIB_INERRS) - inerrs == r.inerrs, "%s",
				 r.what);
		KTEST_EXPECT_MSG(t, t4_mib(ns.net, TCP_MIB_OUTRSTS) - rsts == (r.reset ? 1 : 0),
				 "%s", r.what);
		struct sk_buff *c = icmpns_take(&ns);
		KTEST_EXPECT_MSG(t, (c != nullptr) == r.reset, "%s", r.what);
		if (!c)
			continue;
		const struct iphdr *iph;
		const struct tcphdr *th = t4_caught_tcp(t, c, &iph);
		KTEST_ASSERT(t, th);
		KTEST_EXPECT_MSG(t, th->rst && th->ack && ntohl(th->ack_seq) == 3001u + r.payload,
				 "%s: ack %u", r.what, ntohl(th->ack_seq));
		kfree_skb(c);
	}
	icmpns_stop(&ns);
}

// A segment for a closed port draws a reset that continues the peer's sequence: its ACK
// number, or an acknowledgement covering SYN, FIN and payload.
static void reset_for_closed_port(struct ktest *t)
{
	static const struct {
		u8 flags;
		u32 seq, ack_seq;
		int payload;
		bool rst_ack; // the reset acknowledges
		u32 want_seq, want_ack;
	} rows[] = {
		{ TCPHDR_SYN, 1000, 0, 0, true, 0, 1001 },
		{ TCPHDR_SYN | TCPHDR_FIN, 0xffffffff, 0, 10, true, 0, 11 },
		{ TCPHDR_PSH, 5000, 0, 40, true, 0, 5040 },
		{ TCPHDR_ACK, 7000, 0x12345678, 0, false, 0x12345678, 0 },
		{ TCPHDR_ACK | TCPHDR_FIN, 7000, 99, 60, false, 99, 0 },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct t4_seg s = { T4_PEER, ICMPNS_LOCAL, 40001, 81, r.seq, r.ack_seq, r.flags, 0,
				    r.payload, false, 0 };
		unsigned long rsts = t4_mib(ns.net, TCP_MIB_OUTRSTS);

		KTEST_EXPECT(t, t4_deliver(&ns, &s));
		KTEST_EXPECT_EQ(t, t4_mib(ns.net, TCP_MIB_OUTRSTS) - rsts, 1UL);
		struct sk_buff *c = icmpns_take(&ns);
		KTEST_ASSERT(t, c);
		const struct iphdr *iph;
		const struct tcphdr *th = t4_caught_tcp(t, c, &iph);
		KTEST_ASSERT(t, th);
		KTEST_EXPECT_EQ(t, iph->daddr, T4_PEER);
		KTEST_EXPECT_EQ(t, iph->saddr, ICMPNS_LOCAL);
		KTEST_EXPECT_EQ(t, ntohs(th->source), 81);
		KTEST_EXPECT_EQ(t, ntohs(th->dest), 40001);
		KTEST_EXPECT_EQ(t, th->doff, 5);
		KTEST_EXPECT(t, th->rst && !th->syn && !th->fin);
		KTEST_EXPECT_EQ(t, (bool)th->ack, r.rst_ack);
		KTEST_EXPECT_EQ(t, ntohl(th->seq), r.want_seq);
		KTEST_EXPECT_EQ(t, ntohl(th->ack_seq), r.want_ack);
		kfree_skb(c);
		KTEST_EXPECT_EQ(t, icmpns_count(&ns), 0);
	}
	icmpns_stop(&ns);
}

// Nothing answers a reset, nor a segment for a broadcast address.
static void no_reset_answers(struct ktest *t)
{
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	struct t4_seg rst = { T4_PEER, ICMPNS_LOCAL, 40002, 82, 1, 0, TCPHDR_RST, 0, 0, false, 0 };
	struct t4_seg bcast = { T4_PEER, ICMPNS_BCAST, 40002, 82, 1, 0, TCPHDR_SYN, 0, 0, false, 0 };
	unsigned long rsts = t4_mib(ns.net, TCP_MIB_OUTRSTS);

	KTEST_EXPECT(t, t4_deliver(&ns, &rst));
	KTEST_EXPECT(t, t4_deliver(&ns, &bcast));
	KTEST_EXPECT_EQ(t, t4_mib(ns.net, TCP_MIB_OUTRSTS), rsts);
	KTEST_EXPECT_EQ(t, icmpns_count(&ns), 0);
	icmpns_stop(&ns);
}

// While a process holds the socket, segments wait on its backlog until the backlog and the
// receive memory pass the two buffers together; the rest are dropped and counted. A segment
// below the socket's minimum TTL never gets that far.
static void held_socket_backlog(struct ktest *t)
{
	struct icmpns ns;
	struct socket *sock;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	KTEST_ASSERT(t, t4_open(ns.net, &sock) == 0);
	KTEST_ASSERT(t, t4_connect(sock, T4_PEER, 6000) == 0);
	struct sock *sk = sock->sk;
	u16 port = inet_sk(sk)->inet_num;
	struct t4_seg s = { T4_PEER, ICMPNS_LOCAL, 6000, port, 77, 0, TCPHDR_PSH, 0, 60, false, 0 };

	inet_sk(sk)->min_ttl = 65;
	unsigned long ttl_drops = t4_netmib(ns.net, NORVO_MIB_TCPMINTTLDROP);
	lock_sock(sk);
	KTEST_EXPECT(t, t4_deliver(&ns, &s));
	KTEST_EXPECT_EQ(t, t4_netmib(ns.net, NORVO_MIB_TCPMINTTLDROP) - ttl_drops, 1UL);
	KTEST_EXPECT_EQ(t, sk->sk_backlog.len, 0);
	inet_sk(sk)->min_ttl = 0;

	const int limit = 3000;
	sk->sk_rcvbuf = limit / 2;
	sk->sk_sndbuf = limit / 2;
	unsigned long drops = t4_netmib(ns.net, NORVO_MIB_TCPBACKLOGDROP);
	int queued = 0, dropped = 0;
	for (int i = 0; i < 20; i++) {
		int before = sk->sk_backlog.len;

		KTEST_EXPECT(t, t4_deliver(&ns, &s));
		if (sk->sk_backlog.len > before) {
			// Queued only while the backlog was still within the limit.
			KTEST_EXPECT_LE(t, before, limit);
			KTEST_EXPECT_EQ(t, dropped, 0);
			queued++;
		} else {
			KTEST_EXPECT_GT(t, before, limit);
			dropped++;
		}
	}
	KTEST_EXPECT_GT(t, queued, 0);
	KTEST_EXPECT_GT(t, dropped, 0);
	KTEST_EXPECT_EQ(t, t4_netmib(ns.net, NORVO_MIB_TCPBACKLOGDROP) - drops, (unsigned long)dropped);
	// The owner's release processes what waited.
	release_sock(sk);
	KTEST_EXPECT_EQ(t, sk->sk_backlog.len, 0);
	KTEST_EXPECT(t, sk->sk_backlog.head == nullptr);
	sock_release(sock);
	icmpns_stop(&ns);
}

// The control block the entry fills: a segment's span is its payload and one sequence number
// each for SYN and FIN, whatever other flags it carries, across the wrap too. Seen on the
// segments as the entry left them, waiting in a held socket's backlog.
static void control_block_span(struct ktest *t)
{
	static const u8 seq_flags[] = { 0, TCPHDR_FIN, TCPHDR_SYN, TCPHDR_SYN | TCPHDR_FIN };
	static const u8 other_flags[] = { TCPHDR_ACK, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_URG |
							      TCPHDR_ECE | TCPHDR_CWR };
	static const int payloads[] = { 0, 17 };
	constexpr int n = 4 * 2 * 2;
	u32 want_seq[n], want_end[n];
	u8 want_flags[n];
	struct icmpns ns;
	struct socket *sock;
	int i = 0;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	KTEST_ASSERT(t, t4_open(ns.net, &sock) == 0);
	KTEST_ASSERT(t, t4_connect(sock, T4_PEER, 6000) == 0);
	struct sock *sk = sock->sk;
	u16 port = inet_sk(sk)->inet_num;

	lock_sock(sk);
	for (u8 sf : seq_flags)
		for (u8 of : other_flags)
			for (int len : payloads) {
				u32 seq = 0xffffffeeu + (u32)i;
				struct t4_seg s = { T4_PEER, ICMPNS_LOCAL, 6000, port, seq, 0,
						    (u8)(sf | of), 0, len, false, 0 };

				want_seq[i] = seq;
				want_end[i] = seq + (u32)len + !!(sf & TCPHDR_SYN) + !!(sf & TCPHDR_FIN);
				want_flags[i] = (u8)(sf | of);
				KTEST_EXPECT(t, t4_deliver(&ns, &s));
				i++;
			}
	i = 0;
	for (struct sk_buff *skb = sk->sk_backlog.head; skb && i < n; skb = skb->next, i++) {
		const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

		KTEST_EXPECT_MSG(t, cb->seq == want_seq[i] && cb->end_seq == want_end[i] &&
					    cb->tcp_flags == want_flags[i],
				 "segment %d (flags %#x): %u-%u flags %#x, want %u-%u", i,
				 want_flags[i], cb->seq, cb->end_seq, cb->tcp_flags, want_seq[i],
				 want_end[i]);
	}
	KTEST_EXPECT_EQ(t, i, n);
	release_sock(sk);
	sock_release(sock);
	while (struct sk_buff *c = icmpns_take(&ns))
		kfree_skb(c);
	icmpns_stop(&ns);
}

// A socket connected to T4_PEER:rport, the peer's SYN-ACK delivered: established, or null.
static struct socket *t4_established(struct ktest *t, struct icmpns *ns, u16 rport,
				     const char *what)
{
	struct socket *sock;

	if (t4_open(ns->net, &sock))
		return nullptr;
	if (t4_connect(sock, T4_PEER, rport)) {
		sock_release(sock);
		return nullptr;
	}
	struct sock *sk = sock->sk;
	struct t4_seg synack = { T4_PEER, ICMPNS_LOCAL, rport, inet_sk(sk)->inet_num, 7000,
				 tcp_sk(sk)->snd_nxt, TCPHDR_SYN | TCPHDR_ACK, 0, 0, false, 0 };
	KTEST_EXPECT(t, t4_deliver(ns, &synack));
	KTEST_EXPECT_MSG(t, sk->sk_state == TCP_ESTABLISHED, "%s: state %d", what, sk->sk_state);
	return sock;
}

// The n bytes a socket took in, as t4_build numbers them: all there, in order.
static void t4_read_back(struct ktest *t, struct socket *sock, u32 n_in, const char *what)
{
	static u8 got[128];
	struct msghdr m = {};
	struct kvec iv = { got, sizeof(got) };
	int n = kernel_recvmsg(sock, &m, &iv, 1, sizeof(got), MSG_DONTWAIT);

	KTEST_EXPECT_MSG(t, n == (int)n_in, "%s: read %d", what, n);
	bool same = n > 0;
	for (int i = 0; i < n; i++)
		same = same && got[i] == (u8)i;
	KTEST_EXPECT_MSG(t, same, "%s: bytes differ", what);
}

// A socket filter that cuts a segment's payload: the bytes it keeps arrive, the sequence space
// ends where they do, and the cut is no checksum error. The segments are long enough that their
// checksum is left for later; one with a bad checksum is still caught and counted.
static void filter_trimmed_segments(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 keep; // the filter's result: header and payload bytes left
		bool bad_csum;
		u32 advance; // of rcv_nxt
		unsigned long csumerrs;
	} rows[] = {
		{ "cut to 10 bytes of payload", 30, false, 10, 0 },
		{ "cut below the header", 4, false, 0, 0 },
		{ "kept whole", 0xffffffff, false, 100, 0 },
		{ "bad checksum", 30, true, 0, 1 },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *sock = t4_established(t, &ns, 6001, r.what);

		KTEST_ASSERT(t, sock);
		struct sock *sk = sock->sk;
		u16 port = inet_sk(sk)->inet_num;

		struct sock_filter prog[] = { { BPF_RET | BPF_K, 0, 0, r.keep } };
		struct sock_fprog fprog = { 1, (struct sock_filter __user *)prog };
		KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER,
						     (char *)&fprog, sizeof(fprog)),
				0);
		unsigned long csum = t4_mib(ns.net, TCP_MIB_CSUMERRORS);
		u32 rcv_nxt = tcp_sk(sk)->rcv_nxt;
		struct t4_seg data = { T4_PEER, ICMPNS_LOCAL, 6001, port, 7001, tcp_sk(sk)->snd_nxt,
				       TCPHDR_ACK | TCPHDR_PSH, 0, 100, r.bad_csum, 0 };
		KTEST_EXPECT(t, t4_deliver(&ns, &data));
		KTEST_EXPECT_MSG(t, tcp_sk(sk)->rcv_nxt - rcv_nxt == r.advance, "%s: rcv_nxt moved %u",
				 r.what, tcp_sk(sk)->rcv_nxt - rcv_nxt);
		KTEST_EXPECT_MSG(t, t4_mib(ns.net, TCP_MIB_CSUMERRORS) - csum == r.csumerrs,
				 "%s: %lu checksum errors", r.what,
				 t4_mib(ns.net, TCP_MIB_CSUMERRORS) - csum);
		if (r.advance)
			t4_read_back(t, sock, r.advance, r.what);
		sock_release(sock);
		icmpns_count(&ns);
	}
	icmpns_stop(&ns);
}

// A segment of this host, as the loopback device hands it over: its sum is only begun.
static int t4_rcv_partial(struct sk_buff *skb)
{
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)skb_headroom(skb);
	skb->csum_offset = offsetof(struct tcphdr, check);
	return tcp_v4_rcv(skb);
}

// Data for an established socket: a short segment is checked on arrival, a long one by the
// socket's receive path, and a segment of this host not at all. What is accepted arrives intact.
static void established_checksums(struct ktest *t)
{
	static const struct {
		const char *what;
		int payload;
		bool bad_csum, partial;
		unsigned long csumerrs;
	} rows[] = {
		{ "short, good", 20, false, false, 0 },
		{ "short, bad", 20, true, false, 1 },
		{ "long, good", 100, false, false, 0 },
		{ "long, bad", 100, true, false, 1 },
		{ "this host's, field not filled in", 100, true, true, 0 },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *sock = t4_established(t, &ns, 6002, r.what);

		KTEST_ASSERT(t, sock);
		struct sock *sk = sock->sk;
		u16 port = inet_sk(sk)->inet_num;

		unsigned long csum = t4_mib(ns.net, TCP_MIB_CSUMERRORS);
		u32 rcv_nxt = tcp_sk(sk)->rcv_nxt;
		struct t4_seg data = { T4_PEER, ICMPNS_LOCAL, 6002, port, 7001, tcp_sk(sk)->snd_nxt,
				       TCPHDR_ACK | TCPHDR_PSH, 0, r.payload, r.bad_csum, 0 };
		u8 buf[128];
		int len = t4_build(&data, buf);
		struct icmpns_pkt p = { data.saddr, data.daddr, IPPROTO_TCP, 0, 0, PACKET_HOST, buf,
					len };
		KTEST_EXPECT(t, icmpns_deliver(&ns, &p, r.partial ? t4_rcv_partial : tcp_v4_rcv));
		u32 advance = r.csumerrs ? 0 : (u32)r.payload;
		KTEST_EXPECT_MSG(t, tcp_sk(sk)->rcv_nxt - rcv_nxt == advance, "%s: rcv_nxt moved %u",
				 r.what, tcp_sk(sk)->rcv_nxt - rcv_nxt);
		KTEST_EXPECT_MSG(t, t4_mib(ns.net, TCP_MIB_CSUMERRORS) - csum == r.csumerrs,
				 "%s: %lu checksum errors", r.what,
				 t4_mib(ns.net, TCP_MIB_CSUMERRORS) - csum);
		if (advance)
			t4_read_back(t, sock, advance, r.what);
		sock_release(sock);
		icmpns_count(&ns);
	}
	icmpns_stop(&ns);
}

// Connections of one four-tuple in two namespaces, and one with the same ports to another
// peer: segments for them in turn each reach their own socket and no other, and once one is
// closed its segments are answered with a reset, in its own namespace, and move no other.
static void flows_sharing_ports(struct ktest *t)
{
	enum { A, B, C, N };
	static const __be32 peer[N] = { T4_PEER, T4_PEER, IP4(10, 77, 0, 3) };
	static const int net_of[N] = { 0, 1, 0 };
	static const struct {
		int to;
		bool closed; // the target's socket is released first
	} steps[] = {
		{ A, false }, { B, false }, { A, false }, { C, false }, { B, false },
		{ C, false }, { A, false }, { B, true },  { A, false }, { C, true },
		{ A, false },
	};
	const u16 lport = 41000, rport = 6001;
	struct icmpns ns[2];
	struct socket *sock[N] = {};

	KTEST_ASSERT(t, icmpns_start(t, &ns[0]));
	if (!icmpns_start(t, &ns[1])) {
		icmpns_stop(&ns[0]);
		KTEST_ASSERT(t, false);
	}
	for (int i = 0; i < N; i++) {
		struct icmpns *n = &ns[net_of[i]];
		struct sockaddr_in sin = {};
		int one = 1;

		KTEST_ASSERT(t, t4_open(n->net, &sock[i]) == 0);
		kernel_setsockopt(sock[i], SOL_SOCKET, SO_REUSEADDR, (char *)&one, sizeof(one));
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = ICMPNS_LOCAL;
		sin.sin_port = htons(lport);
		KTEST_EXPECT_EQ(t, kernel_bind(sock[i], (struct sockaddr *)&sin, sizeof(sin)), 0);
		KTEST_EXPECT_EQ(t, t4_connect(sock[i], peer[i], rport), 0);
		struct sock *sk = sock[i]->sk;
		struct t4_seg synack = { peer[i], ICMPNS_LOCAL, rport, lport, 7000,
					 tcp_sk(sk)->snd_nxt, TCPHDR_SYN | TCPHDR_ACK, 0, 0, false,
					 0 };
		KTEST_EXPECT(t, t4_deliver(n, &synack));
		KTEST_EXPECT_MSG(t, sk->sk_state == TCP_ESTABLISHED, "flow %d: state %d", i,
				 sk->sk_state);
	}
	u32 seq[N] = { 7001, 7001, 7001 };
	for (const auto &st : steps) {
		struct icmpns *n = &ns[net_of[st.to]];
		u32 rcv_nxt[N];
		u32 ack = 0;

		if (st.closed && sock[st.to]) {
			ack = tcp_sk(sock[st.to]->sk)->snd_nxt;
			sock_release(sock[st.to]);
			sock[st.to] = nullptr;
		} else if (sock[st.to]) {
			ack = tcp_sk(sock[st.to]->sk)->snd_nxt;
		}
		for (int i = 0; i < N; i++)
			rcv_nxt[i] = sock[i] ? tcp_sk(sock[i]->sk)->rcv_nxt : 0;
		unsigned long rsts = t4_mib(n->net, TCP_MIB_OUTRSTS);
		struct t4_seg data = { peer[st.to], ICMPNS_LOCAL, rport, lport, seq[st.to], ack,
				       TCPHDR_ACK | TCPHDR_PSH, 0, 10, false, 0 };

		KTEST_EXPECT(t, t4_deliver(n, &data));
		seq[st.to] += 10;
		for (int i = 0; i < N; i++) {
			if (!sock[i])
				continue;
			u32 moved = tcp_sk(sock[i]->sk)->rcv_nxt - rcv_nxt[i];

			KTEST_EXPECT_MSG(t, moved == (i == st.to ? 10u : 0u),
					 "segment for flow %d: flow %d moved %u", st.to, i, moved);
		}
		unsigned long sent = t4_mib(n->net, TCP_MIB_OUTRSTS) - rsts;

		KTEST_EXPECT_MSG(t, sent == (st.closed ? 1UL : 0UL),
				 "segment for flow %d: %lu resets", st.to, sent);
	}
	for (int i = 0; i < N; i++)
		if (sock[i])
			sock_release(sock[i]);
	icmpns_stop(&ns[1]);
	icmpns_stop(&ns[0]);
}

// An established socket bound to a device takes segments that arrived on that device only;
// one that arrived on another finds no connection and is answered with a reset.
static void device_bound_established(struct ktest *t)
{
	static const struct {
		const char *what;
		int bind; // 0: none, 1: the arrival device, 2: the namespace's loopback
		bool taken;
	} rows[] = {
		{ "not bound", 0, true },
		{ "bound to the arrival device", 1, true },
		{ "bound to another device", 2, false },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *sock = t4_established(t, &ns, 6002, r.what);

		KTEST_ASSERT(t, sock);
		struct sock *sk = sock->sk;
		const struct net_device *dev = r.bind == 1 ? ns.dev : ns.net->loopback_dev;

		if (r.bind) {
			KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE,
							     (char *)dev->name, strlen(dev->name)),
					0);
			KTEST_EXPECT_EQ(t, sk->sk_bound_dev_if, dev->ifindex);
		}
		u32 rcv_nxt = tcp_sk(sk)->rcv_nxt;
		unsigned long rsts = t4_mib(ns.net, TCP_MIB_OUTRSTS);
		struct t4_seg data = { T4_PEER, ICMPNS_LOCAL, 6002, inet_sk(sk)->inet_num, 7001,
				       tcp_sk(sk)->snd_nxt, TCPHDR_ACK | TCPHDR_PSH, 0, 10, false,
				       0 };

		KTEST_EXPECT(t, t4_deliver(&ns, &data));
		KTEST_EXPECT_MSG(t, tcp_sk(sk)->rcv_nxt - rcv_nxt == (r.taken ? 10u : 0u),
				 "%s: rcv_nxt moved %u", r.what, tcp_sk(sk)->rcv_nxt - rcv_nxt);
		KTEST_EXPECT_MSG(t, t4_mib(ns.net, TCP_MIB_OUTRSTS) - rsts == (r.taken ? 0UL : 1UL),
				 "%s: %lu resets", r.what, t4_mib(ns.net, TCP_MIB_OUTRSTS) - rsts);
		sock_release(sock);
		icmpns_count(&ns);
	}
	icmpns_stop(&ns);
}

// An established socket keeps the input route of its segments while its namespace's routes
// stand; a flush there gives it up for the next segment's, a flush in another namespace does
// not touch it.
static void input_route_generation(struct ktest *t)
{
	static const struct {
		const char *what;
		int flush; // 0: none, 1: the socket's namespace, 2: the initial namespace
		bool kept;
	} rows[] = {
		{ "no flush", 0, true },
		{ "the socket's namespace flushed", 1, false },
		{ "another namespace flushed", 2, true },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *sock = t4_established(t, &ns, 6003, r.what);

		KTEST_ASSERT(t, sock);
		struct sock *sk = sock->sk;
		u32 seq = 7001;
		auto data = [&]() {
			struct t4_seg seg = { T4_PEER, ICMPNS_LOCAL, 6003, inet_sk(sk)->inet_num, seq,
					      tcp_sk(sk)->snd_nxt, TCPHDR_ACK | TCPHDR_PSH, 0, 10,
					      false, 0 };

			KTEST_EXPECT_MSG(t, t4_deliver(&ns, &seg), "%s: not delivered", r.what);
			seq += 10;
		};

		data();
		struct dst_entry *before = sk->sk_rx_dst;
		KTEST_ASSERT(t, before);
		// Held, so that a route made after the flush cannot take its place in memory.
		dst_hold(before);
		if (r.flush)
			rt_cache_flush(r.flush == 1 ? ns.net : &init_net);
		u32 rcv_nxt = tcp_sk(sk)->rcv_nxt;
		data();
		struct dst_entry *after = sk->sk_rx_dst;

		KTEST_EXPECT_MSG(t, tcp_sk(sk)->rcv_nxt - rcv_nxt == 10u, "%s: rcv_nxt moved %u",
				 r.what, tcp_sk(sk)->rcv_nxt - rcv_nxt);
		KTEST_EXPECT_MSG(t, (after == before) == r.kept, "%s: route %s", r.what,
				 after == before ? "kept" : "replaced");
		KTEST_EXPECT_MSG(t, after && ((struct rtable *)after)->rt_genid ==
						     rt_genid_ipv4(ns.net),
				 "%s: route of an old generation", r.what);
		dst_release(before);
		sock_release(sock);
		icmpns_count(&ns);
	}
	icmpns_stop(&ns);
}

// A listener alone on its chain answers a SYN only when it would be chosen among others: on
// the segment's port, in the segment's namespace, bound to its address or device or to none,
// and open to IPv4; any other draws a reset.
static void lone_listener_fit(struct ktest *t)
{
	static const struct {
		const char *what;
		int family;
		bool v6only;
		int addr; // 0: wildcard, 1: the segment's destination, 2: another address
		int dev; // 0: none, 1: the arrival device, 2: the namespace's loopback
		u16 port_off; // the listener's port past the segment's: a multiple of the table
		bool answered;
	} rows[] = {
		{ "wildcard", AF_INET, false, 0, 0, 0, true },
		{ "bound to the destination", AF_INET, false, 1, 0, 0, true },
		{ "bound to another address", AF_INET, false, 2, 0, 0, false },
		{ "bound to the arrival device", AF_INET, false, 0, 1, 0, true },
		{ "bound to another device", AF_INET, false, 0, 2, 0, false },
		{ "address and device both fit", AF_INET, false, 1, 1, 0, true },
		{ "address fits, device elsewhere", AF_INET, false, 1, 2, 0, false },
		{ "dual-stack IPv6", AF_INET6, false, 0, 0, 0, true },
		{ "IPv6 only", AF_INET6, true, 0, 0, 0, false },
		{ "same chain, other port", AF_INET, false, 0, 0, INET_LHTABLE_SIZE, false },
	};
	struct icmpns ns;
	u16 port = 6200;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *ls = nullptr;
		int one = 1;

		port++;
		KTEST_ASSERT(t, __sock_create(ns.net, r.family, SOCK_STREAM, IPPROTO_TCP, &ls, 1) == 0);
		if (r.v6only)
			KTEST_EXPECT_EQ(t, kernel_setsockopt(ls, SOL_IPV6, IPV6_V6ONLY, (char *)&one,
							     sizeof(one)),
					0);
		if (r.dev) {
			const struct net_device *dev = r.dev == 1 ? ns.dev : ns.net->loopback_dev;

			KTEST_EXPECT_EQ(t, kernel_setsockopt(ls, SOL_SOCKET, SO_BINDTODEVICE,
							     (char *)dev->name, strlen(dev->name)),
					0);
		}
		if (r.family == AF_INET6) {
			struct sockaddr_in6 sin6 = {};

			sin6.sin6_family = AF_INET6;
			sin6.sin6_port = htons(port + r.port_off);
			KTEST_EXPECT_EQ(t, kernel_bind(ls, (struct sockaddr *)&sin6, sizeof(sin6)), 0);
		} else {
			struct sockaddr_in sin = {};

			sin.sin_family = AF_INET;
			sin.sin_port = htons(port + r.port_off);
			sin.sin_addr.s_addr = r.addr == 1 ? ICMPNS_LOCAL
					      : r.addr == 2 ? IP4(10, 77, 0, 9)
							    : 0;
			// Another address is not this host's: only a free bind takes it.
			if (r.addr == 2)
				KTEST_EXPECT_EQ(t, kernel_setsockopt(ls, SOL_IP, IP_FREEBIND,
								     (char *)&one, sizeof(one)),
						0);
			KTEST_EXPECT_EQ(t, kernel_bind(ls, (struct sockaddr *)&sin, sizeof(sin)), 0);
		}
		KTEST_EXPECT_EQ(t, kernel_listen(ls, 4), 0);

		struct t4_seg syn = { T4_PEER, ICMPNS_LOCAL, 41000, port, 1000, 0, TCPHDR_SYN, 0,
				      0, false, 0 };
		unsigned long rsts = t4_mib(ns.net, TCP_MIB_OUTRSTS);

		KTEST_EXPECT(t, t4_deliver(&ns, &syn));
		struct sk_buff *c = icmpns_take(&ns);
		KTEST_EXPECT_MSG(t, c, "%s: no answer", r.what);
		if (c) {
			const struct iphdr *iph;
			const struct tcphdr *th = t4_caught_tcp(t, c, &iph);

			KTEST_EXPECT_MSG(t, th && (r.answered ? th->syn && th->ack && !th->rst
							      : th->rst && !th->syn),
					 "%s: answered with flags %#x", r.what,
					 th ? tcp_flag_byte(th) : 0);
			kfree_skb(c);
		}
		KTEST_EXPECT_MSG(t, t4_mib(ns.net, TCP_MIB_OUTRSTS) - rsts == (r.answered ? 0UL : 1UL),
				 "%s: %lu resets", r.what, t4_mib(ns.net, TCP_MIB_OUTRSTS) - rsts);
		sock_release(ls);
		while (struct sk_buff *rest = icmpns_take(&ns))
			kfree_skb(rest);
	}
	icmpns_stop(&ns);
}

// An IPv4 SYN's request holds the IPv6 form of its addresses, ::ffff:a.b.c.d, exactly where
// something reads it: for a dual-stack IPv6 listener, whose requests are IPv6's family and keyed
// by that form in the metrics cache. Made over poisoned memory, so that a form left unwritten
// shows.
static void request_ipv6_forms(struct ktest *t)
{
	static const struct {
		const char *what;
		int family;
	} rows[] = {
		{ "IPv4 listener", AF_INET },
		{ "dual-stack IPv6 listener", AF_INET6 },
	};
	const u32 peer6[4] = { 0, 0, htonl(0x0000ffff), T4_PEER };
	const u32 local6[4] = { 0, 0, htonl(0x0000ffff), ICMPNS_LOCAL };
	struct icmpns ns;
	u16 port = 6240;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *ls = nullptr;

		port++;
		KTEST_ASSERT(t, __sock_create(ns.net, r.family, SOCK_STREAM, IPPROTO_TCP, &ls, 1) == 0);
		if (r.family == AF_INET6) {
			struct sockaddr_in6 sin6 = {};

			sin6.sin6_family = AF_INET6;
			sin6.sin6_port = htons(port);
			KTEST_EXPECT_EQ(t, kernel_bind(ls, (struct sockaddr *)&sin6, sizeof(sin6)), 0);
		} else {
			struct sockaddr_in sin = {};

			sin.sin_family = AF_INET;
			sin.sin_port = htons(port);
			KTEST_EXPECT_EQ(t, kernel_bind(ls, (struct sockaddr *)&sin, sizeof(sin)), 0);
		}
		KTEST_EXPECT_EQ(t, kernel_listen(ls, 4), 0);

		local_bh_disable();
		// A freed request leaves its memory as it was; the next one is most likely the same.
		void *old = kmem_cache_alloc(tcp_request_sock_ops.slab, GFP_ATOMIC);
		if (old) {
			memset(old, 0x5a, sizeof(struct tcp_request_sock));
			kmem_cache_free(tcp_request_sock_ops.slab, old);
		}
		local_bh_enable();
		struct t4_seg syn = { T4_PEER, ICMPNS_LOCAL, 41000, port, 1000, 0, TCPHDR_SYN, 0,
				      0, false, 0 };

		KTEST_EXPECT(t, t4_deliver(&ns, &syn));
		while (struct sk_buff *c = icmpns_take(&ns))
			kfree_skb(c);
		struct request_sock *req = inet_csk_search_req(ls->sk, htons(41000), T4_PEER,
							       ICMPNS_LOCAL);
		KTEST_EXPECT_MSG(t, req, "%s: no request", r.what);
		if (req) {
			const struct sock_common *c = &req->__req_common;

			KTEST_EXPECT_MSG(t, c->skc_family == r.family, "%s: family %d", r.what,
					 c->skc_family);
			KTEST_EXPECT_MSG(t, c->skc_daddr == T4_PEER && c->skc_rcv_saddr == ICMPNS_LOCAL,
					 "%s: IPv4 pair", r.what);
			if (r.family == AF_INET6)
				KTEST_EXPECT_MSG(t, !memcmp(c->skc_v6_daddr, peer6, sizeof(peer6)) &&
							    !memcmp(c->skc_v6_rcv_saddr, local6,
								    sizeof(local6)),
						 "%s: IPv6 forms", r.what);
			reqsk_put(req);
		}
		sock_release(ls);
	}
	icmpns_stop(&ns);
}

// This host's segments arrive in the clones their senders made, whose TCP part of the control
// block holds what the buffer's last user left there. The receive fills that part from the
// header before reading any of it: such segments are taken as clean ones are.
static int t4_rcv_dirty_cb(struct sk_buff *skb)
{
	constexpr size_t ip_part = sizeof(TCP_SKB_CB(skb)->header);

	memset(skb->cb + ip_part, 0xa5, sizeof(skb->cb) - ip_part);
	return tcp_v4_rcv(skb);
}

struct t4_dirty_outcome {
	int state;
	u32 rcv_nxt, snd_una; // from the peer's ISN, from ours
	u32 snd_wnd, packets_out;
	int read;
	unsigned long insegs, outsegs, hphits, pureacks;
};

// The SYN-ACK, 20 bytes of data and the FIN, each handed to `rcv`.
static bool t4_dirty_run(struct ktest *t, struct icmpns *ns, int (*rcv)(struct sk_buff *),
			 struct t4_dirty_outcome *o)
{
	struct socket *sock;
	u16 rport = 6004;

	if (t4_open(ns->net, &sock))
		return false;
	if (t4_connect(sock, T4_PEER, rport)) {
		sock_release(sock);
		return false;
	}
	struct sock *sk = sock->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	u16 port = inet_sk(sk)->inet_num;
	u32 iss = tp->snd_una;
	unsigned long insegs = t4_mib(ns->net, TCP_MIB_INSEGS);
	unsigned long outsegs = t4_mib(ns->net, TCP_MIB_OUTSEGS);
	unsigned long hphits = t4_netmib(ns->net, NORVO_MIB_TCPHPHITS);
	unsigned long pureacks = t4_netmib(ns->net, NORVO_MIB_TCPPUREACKS);
	const struct t4_seg segs[] = {
		{ T4_PEER, ICMPNS_LOCAL, rport, port, 7000, tp->snd_nxt, TCPHDR_SYN | TCPHDR_ACK, 0,
		  0, false, 0 },
		{ T4_PEER, ICMPNS_LOCAL, rport, port, 7001, tp->snd_nxt, TCPHDR_ACK | TCPHDR_PSH, 0,
		  20, false, 0 },
		{ T4_PEER, ICMPNS_LOCAL, rport, port, 7021, tp->snd_nxt, TCPHDR_ACK | TCPHDR_FIN, 0,
		  0, false, 0 },
	};
	for (const auto &seg : segs) {
		u8 buf[128];
		int len = t4_build(&seg, buf);
		struct icmpns_pkt p = { seg.saddr, seg.daddr, IPPROTO_TCP, 0, 0, PACKET_HOST, buf,
					len };

		KTEST_EXPECT(t, icmpns_deliver(ns, &p, rcv));
	}

	static u8 got[64];
	struct msghdr m = {};
	struct kvec iv = { got, sizeof(got) };

	o->read = kernel_recvmsg(sock, &m, &iv, 1, sizeof(got), MSG_DONTWAIT);
	for (int i = 0; i < o->read; i++)
		if (got[i] != (u8)i)
			o->read = -1;
	o->state = sk->sk_state;
	o->rcv_nxt = tp->rcv_nxt - 7000;
	o->snd_una = tp->snd_una - iss;
	o->snd_wnd = tp->snd_wnd;
	o->packets_out = tp->packets_out;
	o->insegs = t4_mib(ns->net, TCP_MIB_INSEGS) - insegs;
	o->outsegs = t4_mib(ns->net, TCP_MIB_OUTSEGS) - outsegs;
	o->hphits = t4_netmib(ns->net, NORVO_MIB_TCPHPHITS) - hphits;
	o->pureacks = t4_netmib(ns->net, NORVO_MIB_TCPPUREACKS) - pureacks;
	sock_release(sock);
	while (struct sk_buff *c = icmpns_take(ns))
		kfree_skb(c);
	return true;
}

static void dirty_control_block(struct ktest *t)
{
	struct t4_dirty_outcome clean = {}, dirty = {};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	KTEST_ASSERT(t, t4_dirty_run(t, &ns, tcp_v4_rcv, &clean));
	KTEST_ASSERT(t, t4_dirty_run(t, &ns, t4_rcv_dirty_cb, &dirty));
	icmpns_stop(&ns);

	// The clean run did what the segments ask: established, the data read, the FIN taken.
	KTEST_EXPECT_EQ(t, clean.state, TCP_CLOSE_WAIT);
	KTEST_EXPECT_EQ(t, clean.rcv_nxt, 22u);
	KTEST_EXPECT_EQ(t, clean.snd_una, 1u);
	KTEST_EXPECT_EQ(t, clean.read, 20);
	KTEST_EXPECT_EQ(t, clean.insegs, 3ul);

	KTEST_EXPECT_EQ(t, dirty.state, clean.state);
	KTEST_EXPECT_EQ(t, dirty.rcv_nxt, clean.rcv_nxt);
	KTEST_EXPECT_EQ(t, dirty.snd_una, clean.snd_una);
	KTEST_EXPECT_EQ(t, dirty.snd_wnd, clean.snd_wnd);
	KTEST_EXPECT_EQ(t, dirty.packets_out, clean.packets_out);
	KTEST_EXPECT_EQ(t, dirty.read, clean.read);
	KTEST_EXPECT_EQ(t, dirty.insegs, clean.insegs);
	KTEST_EXPECT_EQ(t, dirty.outsegs, clean.outsegs);
	KTEST_EXPECT_EQ(t, dirty.hphits, clean.hphits);
	KTEST_EXPECT_EQ(t, dirty.pureacks, clean.pureacks);
}

KTEST_SUITE(tcp_v4_rcv, KTEST_CASE(bad_segments), KTEST_CASE(paged_headers),
	    KTEST_CASE(reset_for_closed_port), KTEST_CASE(no_reset_answers),
	    KTEST_CASE(held_socket_backlog), KTEST_CASE(control_block_span),
	    KTEST_CASE(filter_trimmed_segments), KTEST_CASE(established_checksums),
	    KTEST_CASE(flows_sharing_ports), KTEST_CASE(device_bound_established),
	    KTEST_CASE(input_route_generation), KTEST_CASE(lone_listener_fit),
	    KTEST_CASE(dirty_control_block));

// ---- active open -------------------------------------------------------------------------

static void connect_refusals(struct ktest *t)
{
	static const struct {
		const char *what;
		__be32 daddr;
		int family, len, err;
		bool noroute; // counted as an output without a route
	} rows[] = {
		{ "15-byte address", T4_PEER, AF_INET, 15, -EINVAL, false },
		{ "IPv6 family", T4_PEER, AF_INET6, 16, -EAFNOSUPPORT, false },
		{ "subnet broadcast", ICMPNS_BCAST, AF_INET, 16, -ENETUNREACH, false },
		{ "no route", IP4(192, 0, 2, 1), AF_INET, 16, -ENETUNREACH, true },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *sock;
		u64 noroutes = snmp_fold_field64(ns.net->mib.ip_statistics, IPSTATS_MIB_OUTNOROUTES,
						 offsetof(struct ipstats_mib, syncp));

		KTEST_ASSERT(t, t4_open(ns.net, &sock) == 0);
		int err = t4_connect(sock, r.daddr, 80, r.family, r.len);
		KTEST_EXPECT_MSG(t, err == r.err, "%s: %d", r.what, err);
		// The socket is left closed and unhashed, without a peer.
		KTEST_EXPECT_MSG(t, sock->sk->sk_state == TCP_CLOSE, "%s", r.what);
		KTEST_EXPECT_EQ(t, inet_sk(sock->sk)->inet_dport, 0);
		u64 now = snmp_fold_field64(ns.net->mib.ip_statistics, IPSTATS_MIB_OUTNOROUTES,
					    offsetof(struct ipstats_mib, syncp));
		KTEST_EXPECT_MSG(t, now - noroutes == (r.noroute ? 1U : 0U), "%s", r.what);
		sock_release(sock);
	}
	icmpns_stop(&ns);
}

// A connect picks the route's source address and an ephemeral port, enters SYN-SENT and is
// found by the receive path under its four-tuple.
static void connect_picks_route_and_port(struct ktest *t)
{
	struct icmpns ns;
	struct socket *sock;
	int low, high;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	KTEST_ASSERT(t, t4_open(ns.net, &sock) == 0);
	KTEST_ASSERT(t, t4_connect(sock, T4_PEER, 8080) == 0);
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);

	KTEST_EXPECT_EQ(t, sk->sk_state, TCP_SYN_SENT);
	KTEST_EXPECT_EQ(t, inet->inet_saddr, ICMPNS_LOCAL);
	KTEST_EXPECT_EQ(t, inet->inet_rcv_saddr, ICMPNS_LOCAL);
	KTEST_EXPECT_EQ(t, inet->inet_daddr, T4_PEER);
	KTEST_EXPECT_EQ(t, ntohs(inet->inet_dport), 8080);
	inet_get_local_port_range(ns.net, &low, &high);
	KTEST_EXPECT_GE(t, (int)inet->inet_num, low);
	KTEST_EXPECT_LE(t, (int)inet->inet_num, high);
	KTEST_EXPECT_EQ(t, ntohs(inet->inet_sport), inet->inet_num);
	KTEST_EXPECT(t, __sk_dst_get(sk) != nullptr);
	KTEST_EXPECT_EQ(t, tcp_sk(sk)->rx_opt.mss_clamp, TCP_MSS_DEFAULT);

	rcu_read_lock();
	struct sock *found = __inet_lookup_established(ns.net, &tcp_hashinfo, T4_PEER,
						       htons(8080), ICMPNS_LOCAL, inet->inet_num,
						       ns.dev->ifindex);
	rcu_read_unlock();
	KTEST_EXPECT(t, found == sk);
	if (found)
		sock_put(found);

	// A second connection to the same peer gets a port of its own.
	struct socket *sock2;
	KTEST_ASSERT(t, t4_open(ns.net, &sock2) == 0);
	KTEST_EXPECT_EQ(t, t4_connect(sock2, T4_PEER, 8080), 0);
	KTEST_EXPECT_NE(t, inet_sk(sock2->sk)->inet_num, inet->inet_num);

	// Each is answered: the latest connect's SYN-ACK first, then the earlier one's.
	unsigned long rsts = t4_mib(ns.net, TCP_MIB_OUTRSTS);
	struct socket *answered[] = { sock2, sock };
	for (struct socket *s : answered) {
		struct sock *ask = s->sk;
		struct t4_seg synack = { T4_PEER, ICMPNS_LOCAL, 8080, inet_sk(ask)->inet_num, 9000,
					 tcp_sk(ask)->snd_nxt, TCPHDR_SYN | TCPHDR_ACK, 0, 0, false, 0 };

		KTEST_EXPECT(t, t4_deliver(&ns, &synack));
		KTEST_EXPECT_MSG(t, ask->sk_state == TCP_ESTABLISHED, "port %u: state %d",
				 inet_sk(ask)->inet_num, ask->sk_state);
	}
	KTEST_EXPECT_EQ(t, t4_mib(ns.net, TCP_MIB_OUTRSTS), rsts);
	sock_release(sock2);
	sock_release(sock);
	icmpns_stop(&ns);
}

// The peer's last timestamp and our sequence number belong to the peer they came from: a
// connect to another peer forgets them, one to the same peer keeps them.
static void reconnect_forgets_old_peer(struct ktest *t)
{
	static const struct {
		const char *what;
		__be32 old_peer;
		bool kept;
	} rows[] = {
		{ "other peer", IP4(10, 77, 0, 3), false },
		{ "same peer", T4_PEER, true },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *sock;

		KTEST_ASSERT(t, t4_open(ns.net, &sock) == 0);
		struct tcp_sock *tp = tcp_sk(sock->sk);
		struct inet_sock *inet = inet_sk(sock->sk);
		long stamp = (long)get_seconds();

		// What an earlier connection left behind.
		inet->inet_daddr = r.old_peer;
		tp->rx_opt.ts_recent = 1234;
		tp->rx_opt.ts_recent_stamp = stamp;
		tp->write_seq = 42;
		KTEST_ASSERT(t, t4_connect(sock, T4_PEER, 9000) == 0);
		KTEST_EXPECT_MSG(t, tp->rx_opt.ts_recent == (r.kept ? 1234U : 0U), "%s", r.what);
		KTEST_EXPECT_MSG(t, tp->rx_opt.ts_recent_stamp == (r.kept ? stamp : 0L), "%s", r.what);
		// The first sequence number is the kept one, or a fresh one for the new peer.
		KTEST_EXPECT_MSG(t, (tp->snd_una == 42) == r.kept, "%s: %u", r.what, tp->snd_una);
		sock_release(sock);
	}
	icmpns_stop(&ns);
}

// Once the port is chosen the socket's flow carries it, whether the route was looked up again
// for the new ports (an outbound IPsec policy could select on them) or kept (nothing could),
// and the route held is the one a lookup of that flow gives. The flow is the one a lookup with
// the chosen source named from the start builds, whether the source lookup's route was kept
// (no routing rules) or looked up again (rules could select on the source).
static void connect_flow_has_chosen_ports(struct ktest *t)
{
	static const struct {
		const char *what;
		bool policy; // the namespace counts an outbound policy
		bool rules;  // the namespace has routing rules of its own
	} rows[] = {
		{ "no outbound policy", false, false },
		{ "outbound policy counted", true, false },
		{ "routing rules", false, true },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *sock;

		// Counted without a policy behind it: the IPsec lookup finds none and passes
		// the route through, but the connect may no longer assume so.
		if (r.policy)
			ns.net->xfrm.policy_count[XFRM_POLICY_OUT]++;
		// Only the default rules behind the flag: the lookups answer as before.
		bool had_rules = ns.net->ipv4.fib_has_custom_rules;
		if (r.rules)
			ns.net->ipv4.fib_has_custom_rules = true;
		KTEST_ASSERT(t, t4_open(ns.net, &sock) == 0);
		int err = t4_connect(sock, T4_PEER, 8081);
		struct inet_sock *inet = inet_sk(sock->sk);
		struct flowi4 fl4 = inet->cork.fl.u.ip4, named = {};

		flowi4_init_output(&named, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_TCP, 0, T4_PEER,
				   ICMPNS_LOCAL, htons(8081), inet->inet_sport);
		struct rtable *named_rt = ip_route_output_flow(ns.net, &named, sock->sk);
		KTEST_EXPECT_MSG(t, !IS_ERR(named_rt) && &named_rt->dst == __sk_dst_get(sock->sk),
				 "%s: route of the named source", r.what);
		KTEST_EXPECT_MSG(t, !memcmp(&named, &fl4, sizeof(fl4)), "%s: flow", r.what);
		if (!IS_ERR(named_rt))
			ip_rt_put(named_rt);
		ns.net->ipv4.fib_has_custom_rules = had_rules;

		KTEST_EXPECT_MSG(t, err == 0, "%s: %d", r.what, err);
		KTEST_EXPECT_MSG(t, fl4.fl4_sport == inet->inet_sport && inet->inet_num,
				 "%s: flow source port %u, socket %u", r.what, ntohs(fl4.fl4_sport),
				 inet->inet_num);
		KTEST_EXPECT_MSG(t, fl4.fl4_dport == htons(8081), "%s: flow port %u", r.what,
				 ntohs(fl4.fl4_dport));
		KTEST_EXPECT_MSG(t, fl4.saddr == ICMPNS_LOCAL && fl4.daddr == T4_PEER, "%s", r.what);
		struct rtable *rt = ip_route_output_key(ns.net, &fl4);
		KTEST_EXPECT_MSG(t, !IS_ERR(rt) && &rt->dst == __sk_dst_get(sock->sk), "%s: route",
				 r.what);
		if (!IS_ERR(rt))
			ip_rt_put(rt);
		sock_release(sock);
		if (r.policy)
			ns.net->xfrm.policy_count[XFRM_POLICY_OUT]--;
	}
	icmpns_stop(&ns);
}

// A blocking connect returns once the handshake is decided, at once when the answer is already
// in the backlog the connect drains (a listener or a closed port on this host), and only after
// its send time-out when the peer never answers.
static void blocking_connect_outcomes(struct ktest *t)
{
	static const struct {
		const char *what;
		bool local; // 127.0.0.1 in the initial namespace, else the silent peer
		bool listener;
		long timeo;
		int err, state, sock_state;
		bool waits; // the whole time-out passes
	} rows[] = {
		{ "listener on this host", true, true, 2 * HZ, 0, TCP_ESTABLISHED, SS_CONNECTED, false },
		{ "closed port on this host", true, false, 2 * HZ, -ECONNREFUSED, TCP_CLOSE,
		  SS_UNCONNECTED, false },
		{ "silent peer", false, false, HZ / 10, -EINPROGRESS, TCP_SYN_SENT, SS_CONNECTING,
		  true },
	};
	lo_guard lo;
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct net *net = r.local ? &init_net : ns.net;
		__be32 daddr = r.local ? IP4(127, 0, 0, 1) : T4_PEER;
		struct socket *ls = nullptr, *sock;
		struct sockaddr_in sin = {};

		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = daddr;
		sin.sin_port = htons(5193);
		if (r.listener) {
			KTEST_ASSERT(t, t4_open(net, &ls) == 0);
			KTEST_EXPECT_EQ(t, kernel_bind(ls, (struct sockaddr *)&sin, sizeof(sin)), 0);
			KTEST_EXPECT_EQ(t, kernel_listen(ls, 4), 0);
		}
		KTEST_ASSERT(t, t4_open(net, &sock) == 0);
		sock->sk->sk_sndtimeo = r.timeo;
		unsigned long start = jiffies;
		int err = kernel_connect(sock, (struct sockaddr *)&sin, sizeof(sin), 0);
		long took = (long)(jiffies - start);

		KTEST_EXPECT_MSG(t, err == r.err, "%s: %d", r.what, err);
		KTEST_EXPECT_MSG(t, sock->sk->sk_state == r.state, "%s: state %d", r.what,
				 sock->sk->sk_state);
		KTEST_EXPECT_MSG(t, sock->state == r.sock_state, "%s: socket state %d", r.what,
				 sock->state);
		KTEST_EXPECT_MSG(t, r.waits ? took >= r.timeo : took < r.timeo / 2,
				 "%s: took %ld jiffies", r.what, took);
		sock_release(sock);
		if (ls)
			sock_release(ls);
	}
	icmpns_stop(&ns);
}

// A connect to this host that follows another one takes a route that is still valid and the
// flow a lookup of its own would leave, with its own ports and TOS, after the routes were
// flushed or the TOS changed as well; and the namespace still goes away afterwards, though
// the last such route was on its loopback device.
static void connect_to_this_host_again(struct ktest *t)
{
	static const struct {
		const char *what;
		bool flush;
		u8 tos;
	} rows[] = {
		{ "same flow", false, 0 },
		{ "routes flushed", true, 0 },
		{ "TOS changed", false, 0x10 },
	};
	struct icmpns ns;
	struct socket *sock;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	KTEST_ASSERT(t, t4_open(ns.net, &sock) == 0);
	for (const auto &r : rows) {
		struct flowi4 first, fl4, named = {};

		inet_sk(sock->sk)->tos = 0;
		// One CPU for both routes, so that the second meets what the first left.
		preempt_disable();
		struct rtable *rt1 = tcp_v4_route_connect(sock->sk, &first, ICMPNS_LOCAL, htons(40001),
							  htons(8082));
		inet_sk(sock->sk)->tos = r.tos;
		if (r.flush)
			rt_cache_flush(ns.net);
		struct rtable *rt = tcp_v4_route_connect(sock->sk, &fl4, ICMPNS_LOCAL, htons(40002),
							 htons(8083));
		preempt_enable();

		KTEST_EXPECT_MSG(t, !IS_ERR(rt1) && !IS_ERR(rt), "%s: no route", r.what);
		if (IS_ERR(rt1) || IS_ERR(rt))
			continue;
		KTEST_EXPECT_MSG(t, dst_check(&rt->dst, 0) == &rt->dst, "%s: stale route", r.what);
		flowi4_init_output(&named, 0, 0, r.tos, RT_SCOPE_UNIVERSE, IPPROTO_TCP, 0,
				   ICMPNS_LOCAL, ICMPNS_LOCAL, htons(8083), htons(40002));
		struct rtable *full = ip_route_output_flow(ns.net, &named, sock->sk);
		KTEST_EXPECT_MSG(t, !IS_ERR(full), "%s: no route", r.what);
		if (!IS_ERR(full))
			ip_rt_put(full);
		KTEST_EXPECT_MSG(t, !memcmp(&named, &fl4, sizeof(named)), "%s: flow", r.what);
		ip_rt_put(rt1);
		ip_rt_put(rt);
	}
	sock_release(sock);
	icmpns_stop(&ns);
}

// A connection to this host has one transmit hash at both ends, the flow hash of its addresses
// and ports, from a peer address of its own and from the listener's address alike (where the
// ports alone tell the ends apart). The child's hash is taken from the connect before it only
// for that connect's own flow: a child whose addresses or ports differ in any one, or stand the
// other way round, works out its own.
static void child_txhash_is_its_flows(struct ktest *t)
{
	const __be32 laddr = IP4(127, 0, 0, 1);
	const u16 lport = 5197;
	const __be16 lp = htons(lport);
	static const __be32 peers[] = { IP4(127, 0, 0, 2), IP4(127, 0, 0, 1) };
	lo_guard lo;
	struct socket *ls = nullptr;
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = laddr;
	sin.sin_port = lp;
	KTEST_ASSERT(t, t4_open(&init_net, &ls) == 0);
	KTEST_EXPECT_EQ(t, kernel_bind(ls, (struct sockaddr *)&sin, sizeof(sin)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(ls, 4), 0);
	for (const __be32 paddr : peers) {
		struct socket *cs = nullptr, *child = nullptr;
		struct sockaddr_in from = {};

		from.sin_family = AF_INET;
		from.sin_addr.s_addr = paddr;
		KTEST_ASSERT(t, t4_open(&init_net, &cs) == 0);
		KTEST_EXPECT_EQ(t, kernel_bind(cs, (struct sockaddr *)&from, sizeof(from)), 0);
		KTEST_EXPECT_EQ(t, kernel_connect(cs, (struct sockaddr *)&sin, sizeof(sin),
						  O_NONBLOCK),
				-EINPROGRESS);

		const __be16 pport = inet_sk(cs->sk)->inet_sport;
		const struct {
			const char *what;
			__be32 saddr, daddr;
			__be16 sport, dport;
		} rows[] = {
			{ "the connect's own flow", laddr, paddr, lp, pport },
			{ "another peer", laddr, IP4(127, 0, 0, 3), lp, pport },
			{ "another local address", IP4(127, 0, 0, 4), paddr, lp, pport },
			{ "another peer port", laddr, paddr, lp, htons((u16)(ntohs(pport) + 1)) },
			{ "another local port", laddr, paddr, htons(lport + 1), pport },
			{ "addresses the other way", paddr, laddr, lp, pport },
			{ "ports the other way", laddr, paddr, pport, lp },
		};
		// As a child is made: with bottom halves off, on the CPU that connected.
		local_bh_disable();
		for (const auto &r : rows) {
			const u32 ports = flow_ports_word(r.sport, r.dport);

			KTEST_EXPECT_MSG(t, tcp_v4_child_txhash(r.saddr, r.daddr, ports) ==
						    flow_hash_from_v4(r.saddr, r.daddr, ports),
					 "peer %pI4: %s", &paddr, r.what);
		}
		local_bh_enable();

		for (int waited = 0; waited < 2000 && kernel_accept(ls, &child, O_NONBLOCK);
		     waited += 10)
			msleep(10);
		KTEST_EXPECT_MSG(t, child != nullptr, "peer %pI4: accepted", &paddr);
		if (child) {
			const u32 want = flow_hash_from_v4(laddr, paddr, flow_ports_word(lp, pport));

			KTEST_EXPECT_MSG(t, child->sk->sk_txhash == want, "peer %pI4: child",
					 &paddr);
			KTEST_EXPECT_MSG(t, cs->sk->sk_txhash == want, "peer %pI4: connect",
					 &paddr);
		}
		lo_release_pair(nullptr, cs, child);
	}
	sock_release(ls);
}

// A connect installs its route with the capabilities the general set-up gives a sock of its kind
// on the same route: the device's offloads less the sock's refusals, segmentation where the
// sock's type is offered, and the device's segment bounds; over loopback, TSO among them unless
// the sock refuses segmentation.
static void connect_takes_route_caps(struct ktest *t)
{
	const __be32 laddr = IP4(127, 0, 0, 1);
	static const struct {
		const char *what;
		netdev_features_t nocaps;
	} rows[] = {
		{ "no refusals", 0 },
		{ "every segmentation refused", NETIF_F_GSO_MASK },
		{ "TCP segmentation refused", NETIF_F_TSO },
	};
	lo_guard lo;
	struct socket *ls = nullptr;
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = laddr;
	sin.sin_port = htons(5198);
	KTEST_ASSERT(t, t4_open(&init_net, &ls) == 0);
	KTEST_EXPECT_EQ(t, kernel_bind(ls, (struct sockaddr *)&sin, sizeof(sin)), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(ls, 4), 0);
	for (const auto &r : rows) {
		struct socket *cs = nullptr, *ref = nullptr, *child = nullptr;

		KTEST_ASSERT(t, t4_open(&init_net, &cs) == 0);
		KTEST_ASSERT(t, t4_open(&init_net, &ref) == 0);
		cs->sk->sk_route_nocaps = r.nocaps;
		KTEST_EXPECT_EQ(t, kernel_connect(cs, (struct sockaddr *)&sin, sizeof(sin),
						  O_NONBLOCK),
				-EINPROGRESS);
		lock_sock(cs->sk);
		struct dst_entry *dst = __sk_dst_get(cs->sk);

		KTEST_EXPECT_MSG(t, dst != nullptr, "%s: no route", r.what);
		if (dst) {
			struct sock *sk = cs->sk, *rk = ref->sk;

			rk->sk_route_nocaps = r.nocaps;
			rk->sk_gso_type = SKB_GSO_TCPV4;
			dst_hold(dst);
			sk_setup_caps(rk, dst);
			KTEST_EXPECT_MSG(t, sk->sk_route_caps == rk->sk_route_caps,
					 "%s: caps %llx, the general set-up's %llx", r.what,
					 (unsigned long long)sk->sk_route_caps,
					 (unsigned long long)rk->sk_route_caps);
			KTEST_EXPECT_MSG(t, sk->sk_gso_max_size == rk->sk_gso_max_size &&
						    sk->sk_gso_max_segs == rk->sk_gso_max_segs,
					 "%s: segment bounds %u/%u, the general set-up's %u/%u", r.what,
					 sk->sk_gso_max_size, (unsigned int)sk->sk_gso_max_segs,
					 rk->sk_gso_max_size, (unsigned int)rk->sk_gso_max_segs);
			KTEST_EXPECT_MSG(t, !!(sk->sk_route_caps & NETIF_F_TSO) ==
						    !(r.nocaps & NETIF_F_TSO),
					 "%s: TSO %s", r.what,
					 sk->sk_route_caps & NETIF_F_TSO ? "on" : "off");
		}
		release_sock(cs->sk);
		for (int waited = 0; waited < 2000 && kernel_accept(ls, &child, O_NONBLOCK);
		     waited += 10)
			msleep(10);
		lo_release_pair(nullptr, cs, child);
		sock_release(ref);
	}
	sock_release(ls);
}

KTEST_SUITE(tcp_v4_connect, KTEST_CASE(connect_refusals), KTEST_CASE(connect_picks_route_and_port),
	    KTEST_CASE(reconnect_forgets_old_peer), KTEST_CASE(connect_flow_has_chosen_ports),
	    KTEST_CASE(connect_to_this_host_again), KTEST_CASE(blocking_connect_outcomes),
	    KTEST_CASE(child_txhash_is_its_flows), KTEST_CASE(connect_takes_route_caps));

// ---- ICMP errors -------------------------------------------------------------------------

// An ICMP error from the peer quoting our segment with sequence number `seq`.
static bool t4_icmp(struct icmpns *ns, struct sock *sk, u8 type, u8 code, u32 seq, u16 mtu = 0)
{
	struct inet_sock *inet = inet_sk(sk);
	u8 quoted[28] = {};
	struct iphdr *q = (struct iphdr *)quoted;
	struct tcphdr *th = (struct tcphdr *)(quoted + 20);

	q->version = 4;
	q->ihl = 5;
	q->tot_len = htons(40);
	q->ttl = 64;
	q->protocol = IPPROTO_TCP;
	q->saddr = inet->inet_saddr;
	q->daddr = inet->inet_daddr;
	th->source = inet->inet_sport;
	th->dest = inet->inet_dport;
	th->seq = htonl(seq);
	u8 msg[64];
	int len = icmpns_msg(msg, type, code, htonl(mtu), quoted, sizeof(quoted));
	struct icmpns_pkt p = { T4_PEER, ICMPNS_LOCAL, IPPROTO_ICMP, 0, 0, PACKET_HOST, msg, len };

	return icmpns_deliver(ns, &p);
}

// Errors on a connecting socket: hard ones abort the attempt, an error about a segment we
// never sent is ignored and counted.
static void errors_on_syn_sent(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 type, code;
		int seq_off; // from snd_una
		int sk_err;
		bool closed;
		int oow; // out-of-window count
	} rows[] = {
		{ "port unreachable", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, ECONNREFUSED, true, 0 },
		{ "host unreachable", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, EHOSTUNREACH, true, 0 },
		{ "time exceeded", ICMP_TIME_EXCEEDED, 0, 0, EHOSTUNREACH, true, 0 },
		{ "parameter problem", ICMP_PARAMETERPROB, 0, 0, EPROTO, true, 0 },
		{ "source quench", ICMP_SOURCE_QUENCH, 0, 0, 0, false, 0 },
		{ "beyond snd_nxt", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 2, 0, false, 1 },
		{ "before snd_una", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, -1, 0, false, 1 },
	};
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *sock;

		KTEST_ASSERT(t, t4_open(ns.net, &sock) == 0);
		KTEST_ASSERT(t, t4_connect(sock, T4_PEER, 7000) == 0);
		struct sock *sk = sock->sk;
		unsigned long oow = t4_netmib(ns.net, NORVO_MIB_OUTOFWINDOWICMPS);

		KTEST_EXPECT(t, t4_icmp(&ns, sk, r.type, r.code, tcp_sk(sk)->snd_una + (u32)r.seq_off));
		KTEST_EXPECT_MSG(t, sk->sk_err == r.sk_err, "%s: sk_err %d", r.what, sk->sk_err);
		KTEST_EXPECT_MSG(t, (sk->sk_state == TCP_CLOSE) == r.closed, "%s: state %d", r.what,
				 sk->sk_state);
		KTEST_EXPECT_MSG(t, t4_netmib(ns.net, NORVO_MIB_OUTOFWINDOWICMPS) - oow ==
					    (unsigned long)r.oow,
				 "%s", r.what);
		sock_release(sock);
	}
	icmpns_stop(&ns);
}

// Fragmentation needed lowers the path MTU and the segment size at once, or, while a process
// holds the socket, when it lets go; it is never counted as an error lost to the lock. A report
// below what routes accept leaves the route at its floor, and the socket, which may not
// fragment, learns that its segments are too big.
static void frag_needed_updates_mss(struct ktest *t)
{
	static const struct {
		u16 mtu;
		bool held;
		u32 route_mtu;
		int err_soft;
	} rows[] = {
		{ 1200, false, 1200, 0 },
		{ 1200, true, 1200, 0 },
		{ 500, false, 552, EMSGSIZE },
		{ 500, true, 552, EMSGSIZE },
	};
	struct icmpns ns;
	u16 port = 7001;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *sock;

		KTEST_ASSERT(t, t4_open(ns.net, &sock) == 0);
		KTEST_ASSERT(t, t4_connect(sock, T4_PEER, port++) == 0);
		struct sock *sk = sock->sk;
		struct tcp_sock *tp = tcp_sk(sk);
		// What sending the SYN recorded: segments sized for the device.
		inet_csk(sk)->icsk_pmtu_cookie = 1500;
		unsigned long lockdrops = t4_netmib(ns.net, NORVO_MIB_LOCKDROPPEDICMPS);

		if (r.held)
			lock_sock(sk);
		KTEST_EXPECT(t, t4_icmp(&ns, sk, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, tp->snd_una, r.mtu));
		KTEST_EXPECT_EQ(t, tp->mtu_info, (u32)r.mtu);
		if (r.held) {
			KTEST_EXPECT(t, test_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags));
			KTEST_EXPECT_EQ(t, inet_csk(sk)->icsk_pmtu_cookie, 1500U);
			release_sock(sk);
			KTEST_EXPECT(t, !test_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags));
		}
		KTEST_EXPECT_EQ(t, t4_netmib(ns.net, NORVO_MIB_LOCKDROPPEDICMPS), lockdrops);
		KTEST_EXPECT_MSG(t, inet_csk(sk)->icsk_pmtu_cookie == r.route_mtu,
				 "mtu %u held %d: cookie %u", r.mtu, r.held, inet_csk(sk)->icsk_pmtu_cookie);
		struct dst_entry *dst = __sk_dst_get(sk);
		KTEST_EXPECT(t, dst && dst_mtu(dst) == r.route_mtu);
		// The connection goes on.
		KTEST_EXPECT_EQ(t, sk->sk_state, TCP_SYN_SENT);
		KTEST_EXPECT_EQ(t, sk->sk_err, 0);
		KTEST_EXPECT_MSG(t, sk->sk_err_soft == r.err_soft, "mtu %u: soft error %d", r.mtu,
				 sk->sk_err_soft);
		sock_release(sock);
	}
	icmpns_stop(&ns);
}

// An error while a process holds the socket is lost and counted.
static void error_on_held_socket(struct ktest *t)
{
	struct icmpns ns;
	struct socket *sock;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	KTEST_ASSERT(t, t4_open(ns.net, &sock) == 0);
	KTEST_ASSERT(t, t4_connect(sock, T4_PEER, 7003) == 0);
	struct sock *sk = sock->sk;
	unsigned long lockdrops = t4_netmib(ns.net, NORVO_MIB_LOCKDROPPEDICMPS);

	lock_sock(sk);
	KTEST_EXPECT(t, t4_icmp(&ns, sk, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, tcp_sk(sk)->snd_una));
	KTEST_EXPECT_EQ(t, t4_netmib(ns.net, NORVO_MIB_LOCKDROPPEDICMPS) - lockdrops, 1UL);
	// The connecting process learns of it through the soft error; the attempt goes on.
	KTEST_EXPECT_EQ(t, sk->sk_err, 0);
	KTEST_EXPECT_EQ(t, sk->sk_err_soft, ECONNREFUSED);
	KTEST_EXPECT_EQ(t, sk->sk_state, TCP_SYN_SENT);
	release_sock(sk);
	sock_release(sock);
	icmpns_stop(&ns);
}

KTEST_SUITE(tcp_v4_err, KTEST_CASE(errors_on_syn_sent), KTEST_CASE(frag_needed_updates_mss),
	    KTEST_CASE(error_on_held_socket));

// ---- /proc/net/tcp -----------------------------------------------------------------------

#define T4_PROC_DIR "/kt-tcp-proc"
#define T4_LOCAL IP4(10, 78, 0, 1)
#define T4_FAR IP4(10, 78, 0, 2)

// The reader's namespace is the initial one: a test device there with 10.78.0.1/24 gives its
// sockets a peer that never answers.
static struct net_device *t4_init_dev(struct ktest *t)
{
	struct net_device *dev = tdev_alloc("tcp%d");
	int err;

	KTEST_EXPECT(t, dev != nullptr);
	if (!dev)
		return nullptr;
	dev->flags |= IFF_NOARP;
	rtnl_lock();
	err = register_netdevice(dev);
	if (err == 0)
		err = dev_open(dev);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		free_netdev(dev);
		return nullptr;
	}
	KTEST_EXPECT_EQ(t, ifa_add_flags(dev, T4_LOCAL, 24, RT_SCOPE_UNIVERSE, 0), 0);
	return dev;
}

static void t4_init_dev_stop(struct net_device *dev)
{
	unregister_netdev(dev);
	free_netdev(dev);
}

static bool t4_proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, T4_PROC_DIR, "/net/tcp");
}

// A listener as listen(2) leaves it: owner of its port's bind bucket and in the listening
// table.
static bool t4_listen(struct sock *sk, u16 port)
{
	bool bound;

	lock_sock(sk);
	sk->sk_state = TCP_LISTEN;
	bound = sk->sk_prot->get_port(sk, port) == 0;
	if (bound) {
		inet_sk(sk)->inet_sport = htons(port);
		sk->sk_prot->hash(sk);
	} else {
		sk->sk_state = TCP_CLOSE;
	}
	release_sock(sk);
	return bound;
}

static void t4_unlisten(struct sock *sk)
{
	lock_sock(sk);
	tcp_set_state(sk, TCP_CLOSE);
	release_sock(sk);
}

// The line that starts with `want` after its slot number, or null.
static const char *t4_find_line(const char *text, const char *want)
{
	for (const char *line = text; *line;) {
		const char *end = strchr(line, '\n');

		if (!end)
			return nullptr;
		if (end - line > 6 && strncmp(line + 6, want, strlen(want)) == 0)
			return line;
		line = end + 1;
	}
	return nullptr;
}

// The time left on a running timer counts down between two reads of the same table: blanked
// out (the field of every line after the header) where two reads are compared.
#define T4_WHEN_COL 58
#define T4_WHEN_LEN 8

static void t4_mask_timers(char *text)
{
	char *line = strchr(text, '\n');

	while (line && line[1]) {
		char *end = strchr(++line, '\n');

		if (!end || end - line < T4_WHEN_COL + T4_WHEN_LEN)
			break;
		memset(line + T4_WHEN_COL, '-', T4_WHEN_LEN);
		line = end;
	}
}

// /proc/net/tcp read 100 bytes at a time, each read resuming where the last stopped, gives
// `text` (`n` bytes, read whole) again, running timers' countdowns aside.
static void t4_expect_piecewise(struct ktest *t, char *text, long n, char *pieces, size_t size)
{
	long fd = sys_open(ktest_user_str(T4_PROC_DIR "/net/tcp"), O_RDONLY, 0);
	KTEST_ASSERT(t, fd >= 0);
	long got = 0, r;
	while (got < (long)size - 100 &&
	       (r = sys_read((unsigned int)fd, ktest_user_ptr(pieces + got), 100)) > 0)
		got += r;
	ktest_close_now(fd);
	pieces[got] = '\0';
	KTEST_EXPECT_EQ(t, got, n);
	t4_mask_timers(text);
	t4_mask_timers(pieces);
	KTEST_EXPECT(t, strcmp(pieces, text) == 0);
}

static void proc_lines(struct ktest *t)
{
	KTEST_BIG(char, text, 8192);
	struct net_device *dev = t4_init_dev(t);
	struct socket *lsn, *conn;

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, t4_open(&init_net, &lsn) == 0);
	KTEST_ASSERT(t, t4_open(&init_net, &conn) == 0);
	KTEST_ASSERT(t, t4_listen(lsn->sk, 0x15b4));
	KTEST_ASSERT(t, t4_connect(conn, T4_FAR, 0x1f90) == 0);
	KTEST_ASSERT(t, t4_proc_mounted(t));

	long n = ktest_read_file(T4_PROC_DIR "/net/tcp", text, sizeof(text));
	KTEST_ASSERT(t, n > 0);
	static const char header[] = "  sl  local_address rem_address   st tx_queue rx_queue tr "
				     "tm->when retrnsmt   uid  timeout inode";
	KTEST_EXPECT(t, strncmp(text, header, sizeof(header) - 1) == 0);
	int lines = 0;
	for (const char *line = text; *line;) {
		const char *end = strchr(line, '\n');
		KTEST_ASSERT(t, end);
		KTEST_EXPECT_EQ(t, end - line, 149L);
		KTEST_EXPECT_EQ(t, end[-1], ' ');
		// Line numbers count from 0 after the header.
		if (lines > 0) {
			char slot[8];
			snprintf(slot, sizeof(slot), "%4d:", lines - 1);
			KTEST_EXPECT(t, strncmp(line, slot, 5) == 0);
		}
		lines++;
		line = end + 1;
	}

	// The listener: any address, port 0x15b4, state 0A, nothing queued, no timer.
	const char *l = t4_find_line(text, "00000000:15B4 00000000:0000 0A 00000000:00000000 00:00000000 00000000");
	KTEST_EXPECT(t, l != nullptr);

	// The connecting socket: addresses as the machine reads them, state 02, its SYN unacked,
	// still in initial slow start (-1 last).
	char want[80];
	struct inet_sock *inet = inet_sk(conn->sk);
	snprintf(want, sizeof(want), "%08X:%04X %08X:1F90 02 00000001:00000000", (u32)T4_LOCAL,
		 inet->inet_num, (u32)T4_FAR);
	const char *c = t4_find_line(text, want);
	KTEST_EXPECT_MSG(t, c != nullptr, "no line %s", want);
	if (c) {
		const char *end = strchr(c, '\n');
		const char *last = end;
		while (last > c && last[-1] == ' ')
			last--;
		KTEST_EXPECT(t, last - c > 3 && strncmp(last - 3, " -1", 3) == 0);
	}

	// Reading in pieces of 100 bytes resumes where the last read stopped: the same text.
	KTEST_BIG(char, pieces, 8192);
	t4_expect_piecewise(t, text, n, pieces, sizeof(pieces));

	t4_unlisten(lsn->sk);
	sock_release(conn);
	sock_release(lsn);
	t4_init_dev_stop(dev);
}

// How many lines start with `want` after their slot number.
static int t4_count_lines(const char *text, const char *want)
{
	int count = 0;

	for (const char *line = text; (line = t4_find_line(line, want)) != nullptr; count++)
		line = strchr(line, '\n') + 1;
	return count;
}

// More lines than a page holds: one read returns a page at a time and the next one resumes
// from the saved bucket and offset, among the listeners (several to a bucket) and in the
// established table. Every socket still shows exactly once, and the text is the one that a
// walk from the start for every small read gives.
static void proc_resume(struct ktest *t)
{
	enum { LISTENERS = 40, CONNS = 30 };
	KTEST_BIG(char, text, 16384);
	KTEST_BIG(char, pieces, 16384);
	static struct socket *lsn[LISTENERS], *conn[CONNS];
	struct net_device *dev = t4_init_dev(t);
	char want[64];

	KTEST_ASSERT(t, dev);
	for (int i = 0; i < LISTENERS; i++) {
		KTEST_ASSERT(t, t4_open(&init_net, &lsn[i]) == 0);
		KTEST_ASSERT(t, t4_listen(lsn[i]->sk, (u16)(0x2000 + i)));
	}
	for (int i = 0; i < CONNS; i++) {
		KTEST_ASSERT(t, t4_open(&init_net, &conn[i]) == 0);
		KTEST_ASSERT(t, t4_connect(conn[i], T4_FAR, (u16)(0x3000 + i)) == 0);
	}
	KTEST_ASSERT(t, t4_proc_mounted(t));

	long n = ktest_read_file(T4_PROC_DIR "/net/tcp", text, sizeof(text));
	KTEST_ASSERT(t, n > (long)PAGE_SIZE);
	KTEST_ASSERT(t, n < (long)sizeof(text) - 1);
	for (int i = 0; i < LISTENERS; i++) {
		snprintf(want, sizeof(want), "00000000:%04X 00000000:0000 0A ", 0x2000 + i);
		KTEST_EXPECT_MSG(t, t4_count_lines(text, want) == 1, "listener %#x: %d lines",
				 0x2000 + i, t4_count_lines(text, want));
	}
	for (int i = 0; i < CONNS; i++) {
		snprintf(want, sizeof(want), "%08X:%04X %08X:%04X 02 ", (u32)T4_LOCAL,
			 inet_sk(conn[i]->sk)->inet_num, (u32)T4_FAR, 0x3000 + i);
		KTEST_EXPECT_MSG(t, t4_count_lines(text, want) == 1, "connection to %#x: %d lines",
				 0x3000 + i, t4_count_lines(text, want));
	}

	t4_expect_piecewise(t, text, n, pieces, sizeof(pieces));

	for (int i = 0; i < CONNS; i++)
		sock_release(conn[i]);
	for (int i = 0; i < LISTENERS; i++) {
		t4_unlisten(lsn[i]->sk);
		sock_release(lsn[i]);
	}
	t4_init_dev_stop(dev);
}

static void t4_proc_noop(unsigned long)
{
}

// A pending request from 10.78.0.2:rport to the listener, as its SYN table keeps it (the
// table's reference only).
static struct request_sock *t4_req(struct sock *lsk, u16 rport)
{
	struct request_sock *req = reqsk_alloc(&tcp_request_sock_ops, lsk);

	if (!req)
		return nullptr;
	memset(&req->__req_common, 0, sizeof(req->__req_common));
	req->__req_common.skc_family = AF_INET;
	req->__req_common.skc_state = TCP_NEW_SYN_RECV;
	req->__req_common.skc_net = sock_net(lsk);
	req->__req_common.skc_rcv_saddr = T4_LOCAL;
	req->__req_common.skc_daddr = T4_FAR;
	req->__req_common.skc_num = inet_sk(lsk)->inet_num;
	req->__req_common.skc_dport = htons(rport);
	atomic_set(&req->rsk_refcnt, 1);
	req->num_timeout = 0;
	req->num_retrans = 0;
	req->sk = nullptr;
	req->dl_next = nullptr;
	setup_timer(&req->rsk_timer, t4_proc_noop, 0);
	req->rsk_timer.expires = jiffies + 3 * HZ;
	tcp_rsk(req)->opt = nullptr;
	tcp_rsk(req)->synack_dst = nullptr;
	return req;
}

// A listener with pending requests shows its own line, then one line per request in SYN-RECV.
static void proc_requests(struct ktest *t)
{
	KTEST_BIG(char, text, 8192);
	struct socket *lsn;

	KTEST_ASSERT(t, t4_open(&init_net, &lsn) == 0);
	struct sock *sk = lsn->sk;
	struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
	KTEST_ASSERT(t, t4_listen(sk, 0x15b5));
	KTEST_ASSERT(t, reqsk_queue_alloc(queue, 8) == 0);
	struct request_sock *a = t4_req(sk, 0x1111), *b = t4_req(sk, 0x2222);
	KTEST_ASSERT(t, a && b);
	spin_lock_bh(&queue->syn_wait_lock);
	queue->listen_opt->syn_table[1] = a;
	queue->listen_opt->syn_table[5] = b;
	queue->listen_opt->qlen_inc += 2;
	spin_unlock_bh(&queue->syn_wait_lock);
	KTEST_ASSERT(t, t4_proc_mounted(t));

	long n = ktest_read_file(T4_PROC_DIR "/net/tcp", text, sizeof(text));
	KTEST_ASSERT(t, n > 0);
	const char *l = t4_find_line(text, "00000000:15B5 00000000:0000 0A ");
	KTEST_ASSERT(t, l);
	char want[64];
	const char *next = strchr(l, '\n') + 1;
	static const u16 rports[] = { 0x1111, 0x2222 };
	for (u16 rport : rports) {
		snprintf(want, sizeof(want), "%08X:15B5 %08X:%04X 03 00000000:00000000 01:",
			 (u32)T4_LOCAL, (u32)T4_FAR, rport);
		KTEST_EXPECT_MSG(t, strncmp(next + 6, want, strlen(want)) == 0, "want %s", want);
		next = strchr(next, '\n') + 1;
	}

	reqsk_queue_destroy(queue);
	t4_unlisten(sk);
	sock_release(lsn);
}

KTEST_SUITE(tcp_proc, KTEST_CASE(proc_lines), KTEST_CASE(proc_resume), KTEST_CASE(proc_requests));

// ---- passive open ---------------------------------------------------------------------------

#define T4_LISTEN_PORT 82

static bool t4_listen_on(struct icmpns *ns, struct socket **lsn)
{
	struct sockaddr_in sin = {};

	if (t4_open(ns->net, lsn))
		return false;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = ICMPNS_LOCAL;
	sin.sin_port = htons(T4_LISTEN_PORT);
	return kernel_bind(*lsn, (struct sockaddr *)&sin, sizeof(sin)) == 0 &&
	       kernel_listen(*lsn, 4) == 0;
}

// Three peers' handshakes, the SYNs all first and the ACKs in the other order, one SYN waiting in
// the held listener's backlog: each child is found by the established lookup of its own
// four-tuple and carries that four-tuple's hash, whichever SYN the listener saw last, the
// flow its SYN-ACK was routed by and the one a lookup for its request builds.
static void children_hashed_by_their_requests(struct ktest *t)
{
	static const struct {
		u16 port;
		bool held; // the listener is owned while the SYN arrives
	} peers[] = { { 40011, false }, { 40012, true }, { 40013, false } };
	u32 isn[ARRAY_SIZE(peers)];
	struct icmpns ns;
	struct socket *lsn;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	KTEST_ASSERT(t, t4_listen_on(&ns, &lsn));
	for (size_t i = 0; i < ARRAY_SIZE(peers); i++) {
		struct t4_seg syn = { T4_PEER, ICMPNS_LOCAL, peers[i].port, T4_LISTEN_PORT,
				      1000u * (u32)i, 0, TCPHDR_SYN, 0, 0, false, 0 };

		if (peers[i].held)
			lock_sock(lsn->sk);
		KTEST_EXPECT(t, t4_deliver(&ns, &syn));
		if (peers[i].held)
			release_sock(lsn->sk);
		struct sk_buff *c = icmpns_take(&ns);
		KTEST_ASSERT(t, c);
		const struct iphdr *iph;
		const struct tcphdr *th = t4_caught_tcp(t, c, &iph);
		KTEST_ASSERT(t, th);
		KTEST_EXPECT(t, th->syn && th->ack);
		KTEST_EXPECT_EQ(t, ntohs(th->dest), peers[i].port);
		isn[i] = ntohl(th->seq);
		kfree_skb(c);
	}
	for (size_t i = ARRAY_SIZE(peers); i-- > 0;) {
		struct t4_seg ack = { T4_PEER, ICMPNS_LOCAL, peers[i].port, T4_LISTEN_PORT,
				      1000u * (u32)i + 1, isn[i] + 1, TCPHDR_ACK, 0, 0, false, 0 };

		KTEST_EXPECT(t, t4_deliver(&ns, &ack));
		struct sock *child = __inet_lookup_established(ns.net, &tcp_hashinfo, T4_PEER,
							       htons(peers[i].port), ICMPNS_LOCAL,
							       T4_LISTEN_PORT, ns.dev->ifindex);
		KTEST_EXPECT_MSG(t, child, "peer port %u", peers[i].port);
		if (!child)
			continue;
		KTEST_EXPECT_EQ(t, child->sk_state, TCP_ESTABLISHED);
		KTEST_EXPECT_EQ(t, child->sk_hash,
				inet_ehashfn(ns.net, ICMPNS_LOCAL, T4_LISTEN_PORT, T4_PEER,
					     htons(peers[i].port)));
		struct flowi4 want;
		flowi4_init_output(&want, ns.dev->ifindex, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_TCP, 0,
				   T4_PEER, ICMPNS_LOCAL, htons(peers[i].port), htons(T4_LISTEN_PORT));
		struct rtable *rt = ip_route_output_flow(ns.net, &want, lsn->sk);
		KTEST_EXPECT(t, !IS_ERR(rt));
		if (!IS_ERR(rt))
			ip_rt_put(rt);
		KTEST_EXPECT_MSG(t, !memcmp(&want, &inet_sk(child)->cork.fl.u.ip4, sizeof(want)),
				 "peer port %u: flow", peers[i].port);
		sock_put(child);
	}
	for (size_t i = 0; i < ARRAY_SIZE(peers); i++) {
		struct socket *a;

		KTEST_EXPECT_EQ(t, kernel_accept(lsn, &a, O_NONBLOCK), 0);
		sock_release(a);
	}
	sock_release(lsn);
	icmpns_stop(&ns);
}

// A request takes the hash the listener's last look-up worked out only for that look-up's
// four-tuple and namespace; any other request is left to work its own out.
static void request_takes_only_its_own_hash(struct ktest *t)
{
	static const struct {
		const char *what;
		__be32 peer;
		u16 peer_port, local_port;
		bool other_net;
		bool known;
	} rows[] = {
		{ "the SYN's four-tuple", T4_PEER, 40021, T4_LISTEN_PORT, false, true },
		{ "another peer port", T4_PEER, 40022, T4_LISTEN_PORT, false, false },
		{ "another peer", IP4(10, 77, 0, 3), 40021, T4_LISTEN_PORT, false, false },
		{ "another local port", T4_PEER, 40021, T4_LISTEN_PORT + 1, false, false },
		{ "another namespace", T4_PEER, 40021, T4_LISTEN_PORT, true, false },
	};
	// The listener's look-up for this SYN leaves its hash behind; the requests below are
	// made by hand, as the SYN's own was, and make no look-up of their own.
	struct t4_seg syn = { T4_PEER, ICMPNS_LOCAL, 40021, T4_LISTEN_PORT, 5000, 0, TCPHDR_SYN,
			      0, 0, false, 0 };
	u8 buf[64];
	int len = t4_build(&syn, buf);
	struct icmpns ns;
	struct socket *lsn;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	KTEST_ASSERT(t, t4_listen_on(&ns, &lsn));
	KTEST_EXPECT(t, t4_deliver(&ns, &syn));
	KTEST_EXPECT_EQ(t, icmpns_count(&ns), 1);
	kfree_skb(icmpns_take(&ns));
	for (const auto &r : rows) {
		struct icmpns_pkt p = { r.peer, ICMPNS_LOCAL, IPPROTO_TCP, 0, 0, PACKET_HOST, buf,
					len };
		struct request_sock *req = inet_reqsk_alloc(&tcp_request_sock_ops, lsn->sk);
		KTEST_ASSERT(t, req);
		req->__req_common.skc_dport = htons(r.peer_port);
		req->__req_common.skc_num = r.local_port;
		if (r.other_net)
			req->__req_common.skc_net = &init_net;
		local_bh_disable();
		rcu_read_lock();
		struct sk_buff *skb = icmpns_rx(&ns, &p);
		if (skb)
			tcp_v4_init_req(req, lsn->sk, skb);
		rcu_read_unlock();
		local_bh_enable();
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_MSG(t, tcp_rsk(req)->ir_ehash_known == r.known, "%s", r.what);
		if (r.known)
			KTEST_EXPECT_EQ(t, tcp_rsk(req)->ir_ehash,
					inet_ehashfn(ns.net, ICMPNS_LOCAL, r.local_port, r.peer,
						     htons(r.peer_port)));
		req->__req_common.skc_net = ns.net;
		reqsk_free(req);
		kfree_skb(skb);
	}
	sock_release(lsn);
	icmpns_stop(&ns);
}

// A wildcard listener on `port`, bound to `dev` when one is given.
static struct socket *t4_listener(struct icmpns *ns, u16 port, const struct net_device *dev)
{
	struct sockaddr_in sin = {};
	struct socket *lsn;

	if (t4_open(ns->net, &lsn))
		return nullptr;
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	if ((dev && kernel_setsockopt(lsn, SOL_SOCKET, SO_BINDTODEVICE, (char *)dev->name,
				      strlen(dev->name))) ||
	    kernel_bind(lsn, (struct sockaddr *)&sin, sizeof(sin)) || kernel_listen(lsn, 4)) {
		sock_release(lsn);
		return nullptr;
	}
	return lsn;
}

// A SYN goes to the listener of its port that fits it best, whether that listener is alone on
// its chain of the listening hash or shares it (ports 32 apart share one), and wherever on the
// chain it sits; with none that fits, the SYN is answered with a reset.
static void syn_finds_its_listener(struct ktest *t)
{
	enum { ANY, ARRIVAL, OTHER }; // the device a listener is bound to
	static const struct {
		const char *what;
		int n;
		struct {
			u16 port_off;
			int dev;
		} l[2]; // in the order they listen: the last is first on the chain
		int want; // the listener that takes the SYN, -1: a reset
	} rows[] = {
		{ "one listener", 1, { { 0, ANY } }, 0 },
		{ "one bound to the arrival device", 1, { { 0, ARRIVAL } }, 0 },
		{ "one bound to another device", 1, { { 0, OTHER } }, -1 },
		{ "only another port's on the chain", 1, { { 32, ANY } }, -1 },
		{ "the port's behind another port's", 2, { { 0, ANY }, { 32, ANY } }, 0 },
		{ "the port's before another port's", 2, { { 32, ANY }, { 0, ANY } }, 1 },
		{ "the arrival device's behind another's", 2, { { 0, ARRIVAL }, { 0, OTHER } }, 0 },
		{ "the arrival device's before another's", 2, { { 0, OTHER }, { 0, ARRIVAL } }, 1 },
	};
	const u16 port = 7100;
	struct icmpns ns;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *lsn[2] = {};
		bool ready = true;

		for (int i = 0; i < r.n; i++) {
			const struct net_device *dev = r.l[i].dev == ARRIVAL ? ns.dev :
						       r.l[i].dev == OTHER   ? ns.net->loopback_dev :
									       nullptr;

			lsn[i] = t4_listener(&ns, (u16)(port + r.l[i].port_off), dev);
			ready = ready && lsn[i];
		}
		KTEST_EXPECT_MSG(t, ready, "%s: listeners", r.what);
		if (ready) {
			struct t4_seg syn = { T4_PEER, ICMPNS_LOCAL, 40031, port, 9000, 0,
					      TCPHDR_SYN, 0, 0, false, 0 };

			KTEST_EXPECT(t, t4_deliver(&ns, &syn));
			struct sk_buff *c = icmpns_take(&ns);
			KTEST_ASSERT(t, c);
			const struct iphdr *iph;
			const struct tcphdr *th = t4_caught_tcp(t, c, &iph);
			KTEST_ASSERT(t, th);
			KTEST_EXPECT_MSG(t, r.want >= 0 ? th->syn && th->ack && !th->rst : th->rst,
					 "%s: syn %d ack %d rst %d", r.what, th->syn, th->ack, th->rst);
			kfree_skb(c);
			for (int i = 0; i < r.n; i++) {
				const struct listen_sock *lopt =
					inet_csk(lsn[i]->sk)->icsk_accept_queue.listen_opt;

				KTEST_EXPECT_MSG(t, listen_sock_qlen(lopt) == (i == r.want),
						 "%s: listener %d holds %d requests", r.what, i,
						 listen_sock_qlen(lopt));
			}
		}
		for (int i = 0; i < r.n; i++)
			if (lsn[i])
				sock_release(lsn[i]);
		while (icmpns_count(&ns))
			kfree_skb(icmpns_take(&ns));
	}
	icmpns_stop(&ns);
}

// A segment that found no connection and waited for its listener meets the child the segment
// before it made meanwhile: the handshake's last ACK and a data segment behind it, both queued
// while the listener is held, give a child with the data and no reset, whether the SYN waited
// too or not. Taken at once, each segment finds its own way.
static void segment_behind_child_finds_it(struct ktest *t)
{
	static const struct {
		bool syn_held, rest_held;
	} rows[] = { { false, false }, { false, true }, { true, true } };
	struct icmpns ns;
	u16 peer_port = 40061;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		const u16 port = (u16)(peer_port - 40000);
		struct socket *lsn = t4_listener(&ns, port, nullptr);
		unsigned long rsts = t4_mib(ns.net, TCP_MIB_OUTRSTS);

		KTEST_ASSERT(t, lsn);
		struct t4_seg syn = { T4_PEER, ICMPNS_LOCAL, peer_port, port, 5000, 0, TCPHDR_SYN,
				      0, 0, false, 0 };
		KTEST_EXPECT(t, t4_deliver_held(&ns, &syn, lsn->sk, r.syn_held));
		struct sk_buff *c = icmpns_take(&ns);
		KTEST_ASSERT(t, c);
		const struct iphdr *iph;
		const struct tcphdr *th = t4_caught_tcp(t, c, &iph);
		KTEST_ASSERT(t, th);
		u32 isn = ntohl(th->seq);
		KTEST_EXPECT(t, th->syn && th->ack);
		kfree_skb(c);

		if (r.rest_held)
			lock_sock(lsn->sk);
		struct t4_seg ack = { T4_PEER, ICMPNS_LOCAL, peer_port, port, 5001, isn + 1,
				      TCPHDR_ACK, 0, 0, false, 0 };
		struct t4_seg data = { T4_PEER, ICMPNS_LOCAL, peer_port, port, 5001, isn + 1,
				       TCPHDR_ACK | TCPHDR_PSH, 0, 10, false, 0 };
		KTEST_EXPECT(t, t4_deliver(&ns, &ack));
		KTEST_EXPECT(t, t4_deliver(&ns, &data));
		if (r.rest_held) {
			KTEST_EXPECT_MSG(t, lsn->sk->sk_backlog.len > 0, "SYN held %d: nothing queued",
					 r.syn_held);
			release_sock(lsn->sk);
		}

		struct socket *a = nullptr;
		KTEST_EXPECT_EQ(t, kernel_accept(lsn, &a, O_NONBLOCK), 0);
		if (a) {
			KTEST_EXPECT_EQ(t, a->sk->sk_state, TCP_ESTABLISHED);
			KTEST_EXPECT_MSG(t, tcp_sk(a->sk)->rcv_nxt == 5011,
					 "SYN held %d, rest held %d: rcv_nxt %u", r.syn_held,
					 r.rest_held, tcp_sk(a->sk)->rcv_nxt);
			t4_read_back(t, a, 10, "the data behind the ACK");
			sock_release(a);
		}
		KTEST_EXPECT_MSG(t, t4_mib(ns.net, TCP_MIB_OUTRSTS) == rsts,
				 "SYN held %d, rest held %d: %lu resets", r.syn_held, r.rest_held,
				 t4_mib(ns.net, TCP_MIB_OUTRSTS) - rsts);
		sock_release(lsn);
		icmpns_count(&ns);
		peer_port++;
	}
	icmpns_stop(&ns);
}

// A filter that keeps less than the header cuts the handshake's segments to their header and no
// shorter: on a listener and on a connecting socket, with and without options, taken at once or
// from the held socket's backlog, each is answered as if unfiltered and none counts as an error.
static void filtered_handshake_keeps_header(struct ktest *t)
{
	static const struct {
		bool listener, held;
		int doff;
	} rows[] = {
		{ true, false, 5 }, { true, true, 8 }, { true, false, 8 },
		{ false, false, 5 }, { false, true, 8 }, { false, false, 8 },
	};
	struct sock_filter prog[] = { { BPF_RET | BPF_K, 0, 0, 4 } };
	struct sock_fprog fprog = { 1, (struct sock_filter __user *)prog };
	struct icmpns ns;
	u16 peer_port = 40041;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		struct socket *sock;
		unsigned long inerrs = t4_mib(ns.net, TCP_MIB_INERRS);
		u16 local_port;
		u32 ack_seq = 0;

		if (r.listener) {
			// A port of its own: the last row's child holds its port in TIME-WAIT.
			local_port = (u16)(peer_port - 40000);
			sock = t4_listener(&ns, local_port, nullptr);
			KTEST_ASSERT(t, sock);
		} else {
			KTEST_ASSERT(t, t4_open(ns.net, &sock) == 0);
			KTEST_ASSERT(t, t4_connect(sock, T4_PEER, peer_port) == 0);
			local_port = inet_sk(sock->sk)->inet_num;
			ack_seq = tcp_sk(sock->sk)->snd_nxt;
			icmpns_count(&ns);
		}
		KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER,
						     (char *)&fprog, sizeof(fprog)),
				0);
		struct t4_seg s = { T4_PEER, ICMPNS_LOCAL, peer_port, local_port, 3000, ack_seq,
				    (u8)(r.listener ? TCPHDR_SYN : TCPHDR_SYN | TCPHDR_ACK), r.doff, 16,
				    false, 0 };
		KTEST_EXPECT(t, t4_deliver_held(&ns, &s, sock->sk, r.held));

		struct sk_buff *c = icmpns_take(&ns);
		KTEST_ASSERT(t, c);
		const struct iphdr *iph;
		const struct tcphdr *th = t4_caught_tcp(t, c, &iph);
		KTEST_ASSERT(t, th);
		// The payload is cut: only the SYN is acknowledged.
		KTEST_EXPECT_MSG(t, th->ack && !th->rst && th->syn == r.listener &&
					    ntohl(th->ack_seq) == 3001,
				 "listener %d held %d doff %d: syn %d rst %d ack %u", r.listener, r.held,
				 r.doff, th->syn, th->rst, ntohl(th->ack_seq));
		if (r.listener) {
			struct t4_seg ack = { T4_PEER, ICMPNS_LOCAL, peer_port, local_port, 3001,
					      ntohl(th->seq) + 1, TCPHDR_ACK, r.doff, 0, false, 0 };
			struct socket *a = nullptr;

			KTEST_EXPECT(t, t4_deliver(&ns, &ack));
			KTEST_EXPECT_EQ(t, kernel_accept(sock, &a, O_NONBLOCK), 0);
			if (a) {
				KTEST_EXPECT_EQ(t, a->sk->sk_state, TCP_ESTABLISHED);
				sock_release(a);
			}
		} else {
			KTEST_EXPECT_EQ(t, sock->sk->sk_state, TCP_ESTABLISHED);
		}
		kfree_skb(c);
		KTEST_EXPECT_EQ(t, t4_mib(ns.net, TCP_MIB_INERRS) - inerrs, 0UL);
		sock_release(sock);
		icmpns_count(&ns);
		peer_port++;
	}
	icmpns_stop(&ns);
}

// A SYN from the peer's port to the listener's, answered by a SYN-ACK, whose sequence number
// goes to *isn.
static bool t4_syn_answered(struct ktest *t, struct icmpns *ns, u16 peer_port, u16 port,
			    u32 *isn)
{
	struct t4_seg syn = { T4_PEER, ICMPNS_LOCAL, peer_port, port, 5000, 0, TCPHDR_SYN,
			      0, 0, false, 0 };

	KTEST_EXPECT(t, t4_deliver(ns, &syn));
	struct sk_buff *c = icmpns_take(ns);
	if (!c)
		return false;
	const struct iphdr *iph;
	const struct tcphdr *th = t4_caught_tcp(t, c, &iph);
	bool answered = th && th->syn && th->ack;

	if (answered)
		*isn = ntohl(th->seq);
	kfree_skb(c);
	return answered;
}

// A child made in memory left dirty, through the handshake's last ACK: the clone leaves out what
// the set-up writes itself, and every such field comes out of the four-tuple, the ACK or the
// route, whatever the memory held. The child, made in the dirtied object, is found by its
// four-tuple's lookup and carries its hash, the ACK's input route, interface, TTL and TOS, and
// no transmit queue; its names, accepted, are its four-tuple's. The IPv6 forms of its addresses
// are left as the memory held them: only an IPv6 sock's are read.
static void child_over_dirty_memory(struct ktest *t)
{
	static constexpr u8 ack_tos = 0x28;
	static const u8 poison[] = { 0xa5, 0x5a, 0xff, 0x00 };
	struct icmpns ns;
	u16 peer_port = 40081;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (u8 p : poison) {
		const u16 port = (u16)(peer_port - 40000);
		struct socket *lsn = t4_listener(&ns, port, nullptr);

		KTEST_ASSERT(t, lsn);
		u32 isn;
		KTEST_ASSERT(t, t4_syn_answered(t, &ns, peer_port, port, &isn));

		// The allocator hands back the object this CPU freed last.
		struct kmem_cache *slab = lsn->sk->sk_prot->slab;
		struct sock *obj = (struct sock *)kmem_cache_alloc(slab, GFP_KERNEL);
		KTEST_ASSERT(t, obj);
		void *security = obj->sk_security;
		memset(obj, p, lsn->sk->sk_prot->obj_size);
		obj->sk_security = security;
		kmem_cache_free(slab, obj);

		struct t4_seg ack = { T4_PEER, ICMPNS_LOCAL, peer_port, port, 5001, isn + 1,
				      TCPHDR_ACK, 0, 0, false, 0 };
		u8 buf[64];
		struct icmpns_pkt ack_pkt = { T4_PEER, ICMPNS_LOCAL, IPPROTO_TCP, 0, ack_tos,
					      PACKET_HOST, buf, t4_build(&ack, buf) };
		KTEST_EXPECT(t, icmpns_deliver(&ns, &ack_pkt, tcp_v4_rcv));
		struct sock *child = __inet_lookup_established(ns.net, &tcp_hashinfo, T4_PEER,
							       htons(peer_port), ICMPNS_LOCAL, port,
							       ns.dev->ifindex);
		KTEST_EXPECT_MSG(t, child, "over %02x: no child", p);
		if (child) {
			const struct inet_sock *inet = inet_sk(child);

			KTEST_EXPECT_MSG(t, child == obj, "over %02x: not made in the dirtied object", p);
			KTEST_EXPECT_MSG(t, child->sk_daddr == T4_PEER &&
						    child->sk_rcv_saddr == ICMPNS_LOCAL &&
						    child->sk_dport == htons(peer_port) &&
						    child->sk_num == port,
					 "over %02x: four-tuple", p);
			KTEST_EXPECT_MSG(t, child->sk_hash == inet_ehashfn(ns.net, ICMPNS_LOCAL, port,
									    T4_PEER, htons(peer_port)),
					 "over %02x: hash %#x", p, child->sk_hash);
			KTEST_EXPECT_MSG(t, child->sk_state == TCP_ESTABLISHED, "over %02x: state %d", p,
					 child->sk_state);
			// Tested against the poison before it is followed.
			const struct dst_entry *rx_dst = child->sk_rx_dst;
			KTEST_EXPECT_MSG(t, rx_dst && (uintptr_t)rx_dst != p * 0x01010101u &&
						    rx_dst->ops == &ipv4_dst_ops &&
						    inet->rx_dst_ifindex == ns.dev->ifindex,
					 "over %02x: input route", p);
			KTEST_EXPECT_MSG(t, inet->mc_index == ns.dev->ifindex, "over %02x: interface %d",
					 p, inet->mc_index);
			KTEST_EXPECT_MSG(t, inet->mc_ttl == 64 && inet->rcv_tos == ack_tos,
					 "over %02x: TTL %u, TOS %#x", p, inet->mc_ttl, inet->rcv_tos);
			KTEST_EXPECT_MSG(t, child->sk_tx_queue_mapping == -1,
					 "over %02x: transmit queue %d", p, child->sk_tx_queue_mapping);
			sock_put(child);
		}
		struct socket *a = nullptr;
		KTEST_EXPECT_EQ(t, kernel_accept(lsn, &a, O_NONBLOCK), 0);
		if (a) {
			struct sockaddr_storage names[2];
			int lens[2] = { sizeof(names[0]), sizeof(names[1]) };
			const struct sockaddr_in *peer = (const struct sockaddr_in *)&names[0];
			const struct sockaddr_in *self = (const struct sockaddr_in *)&names[1];

			memset(names, p, sizeof(names));
			KTEST_EXPECT_EQ(t, kernel_getpeername(a, (struct sockaddr *)&names[0], &lens[0]), 0);
			KTEST_EXPECT_EQ(t, kernel_getsockname(a, (struct sockaddr *)&names[1], &lens[1]), 0);
			KTEST_EXPECT_MSG(t, lens[0] == sizeof(*peer) && peer->sin_family == AF_INET &&
						    peer->sin_addr.s_addr == T4_PEER &&
						    peer->sin_port == htons(peer_port) &&
						    lens[1] == sizeof(*self) && self->sin_family == AF_INET &&
						    self->sin_addr.s_addr == ICMPNS_LOCAL &&
						    self->sin_port == htons(port),
					 "over %02x: names", p);
			sock_release(a);
		}
		sock_release(lsn);
		icmpns_count(&ns);
		peer_port++;
	}
	icmpns_stop(&ns);
}

// The route a SYN-ACK kept for its child: a child that may take it has it in place of its
// request, whose reference it takes over; one made after the routes were flushed or the
// listener's TOS changed looks its own up, and the request keeps the kept route until its end
// at the accept. No reference is lost or left.
static void child_takes_synack_route(struct ktest *t)
{
	static const struct {
		const char *what;
		bool flush;
		u8 tos;
		bool taken;
	} rows[] = {
		{ "kept route valid", false, 0, true },
		{ "routes flushed", true, 0, false },
		{ "listener's TOS changed", false, 0x10, false },
		{ "kept route valid again", false, 0, true },
	};
	struct icmpns ns;
	u16 peer_port = 40071;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (const auto &r : rows) {
		const u16 port = (u16)(peer_port - 40000);
		struct socket *lsn = t4_listener(&ns, port, nullptr);

		KTEST_ASSERT(t, lsn);
		u32 isn;
		KTEST_ASSERT(t, t4_syn_answered(t, &ns, peer_port, port, &isn));

		struct request_sock *req =
			inet_csk_search_req(lsn->sk, htons(peer_port), T4_PEER, ICMPNS_LOCAL);
		KTEST_ASSERT(t, req);
		struct dst_entry *kept = tcp_rsk(req)->synack_dst;
		KTEST_ASSERT(t, kept);
		// Held, so that a route made after the flush cannot take its place in memory.
		dst_hold(kept);
		const int refs = atomic_read(&kept->__refcnt);
		if (r.flush)
			rt_cache_flush(ns.net);
		inet_sk(lsn->sk)->tos = r.tos;

		struct t4_seg ack = { T4_PEER, ICMPNS_LOCAL, peer_port, port, 5001, isn + 1,
				      TCPHDR_ACK, 0, 0, false, 0 };
		KTEST_EXPECT(t, t4_deliver(&ns, &ack));
		inet_sk(lsn->sk)->tos = 0;
		struct sock *child = __inet_lookup_established(ns.net, &tcp_hashinfo, T4_PEER,
							       htons(peer_port), ICMPNS_LOCAL, port,
							       ns.dev->ifindex);
		KTEST_EXPECT_MSG(t, child, "%s: no child", r.what);
		// The child's own reference to the kept route, when it looked up that one again.
		int own = 0;
		if (child) {
			struct dst_entry *dst = __sk_dst_get(child);

			KTEST_EXPECT_MSG(t, dst, "%s: child without a route", r.what);
			KTEST_EXPECT_MSG(t, (dst == kept) == r.taken || (!r.taken && !r.flush),
					 "%s: route %s", r.what, dst == kept ? "kept" : "looked up");
			own = !r.taken && dst == kept;
			sock_put(child);
		}
		KTEST_EXPECT_MSG(t, tcp_rsk(req)->synack_dst == (r.taken ? nullptr : kept),
				 "%s: request's route", r.what);
		KTEST_EXPECT_MSG(t, atomic_read(&kept->__refcnt) == refs + own,
				 "%s: %d references more", r.what,
				 atomic_read(&kept->__refcnt) - refs);
		reqsk_put(req);

		struct socket *a = nullptr;
		KTEST_EXPECT_EQ(t, kernel_accept(lsn, &a, O_NONBLOCK), 0);
		// The request is gone with the accept, and with it what it held.
		KTEST_EXPECT_MSG(t, atomic_read(&kept->__refcnt) == refs + own - !r.taken,
				 "%s: %d references more after the accept", r.what,
				 atomic_read(&kept->__refcnt) - refs);
		if (a)
			sock_release(a);
		dst_release(kept);
		sock_release(lsn);
		icmpns_count(&ns);
		peer_port++;
	}
	icmpns_stop(&ns);
}

// The peer's opening options: its segment size and SACK permitted.
static const u8 t4_sack_ok_opts[] = { TCPOPT_MSS, TCPOLEN_MSS, 0x05, 0xb4,
				       TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM };

// What a connection's ACKs said: each one's acknowledgement and SACK blocks, from the peer's
// first data byte.
struct t4_sack_acks {
	int acks;
	u32 ack[5];
	int blocks[5];
	u32 edge[5][8];
};

// The ACKs on the tap, into `o`.
static void t4_sack_take(struct ktest *t, struct icmpns *ns, u32 seq, struct t4_sack_acks *o)
{
	while (struct sk_buff *c = icmpns_take(ns)) {
		const struct iphdr *iph;
		const struct tcphdr *th = t4_caught_tcp(t, c, &iph);

		if (th && o->acks < (int)ARRAY_SIZE(o->ack)) {
			const u8 *op = (const u8 *)(th + 1);
			const u8 *end = (const u8 *)th + th->doff * 4;
			int n = o->acks++;

			o->ack[n] = ntohl(th->ack_seq) - seq;
			while (op < end && *op != TCPOPT_EOL) {
				if (*op == TCPOPT_NOP) {
					op++;
					continue;
				}
				if (op + 1 >= end || op[1] < 2)
					break;
				if (*op == TCPOPT_SACK) {
					int edges = min((op[1] - 2) / 4, (int)ARRAY_SIZE(o->edge[n]));

					o->blocks[n] = (op[1] - 2) / 8;
					for (int e = 0; e < edges; e++) {
						const u8 *w = op + 2 + 4 * e;

						o->edge[n][e] = ((u32)w[0] << 24 | (u32)w[1] << 16 |
								 (u32)w[2] << 8 | w[3]) - seq;
					}
				}
				op += op[1];
			}
		}
		kfree_skb(c);
	}
}

// Data around a hole, a copy of it, more beyond and then the hole filled, sent from the peer's
// port to `port` starting at `seq`; the ACKs each draws are read off the tap.
static void t4_sack_run(struct ktest *t, struct icmpns *ns, u16 peer_port, u16 port, u32 seq,
			u32 ack, struct t4_sack_acks *o)
{
	static const struct {
		u32 at, len;
	} data[] = { { 40, 20 }, { 40, 20 }, { 80, 10 }, { 0, 40 } };

	for (const auto &d : data) {
		struct t4_seg seg = { T4_PEER, ICMPNS_LOCAL, peer_port, port, seq + d.at, ack,
				      TCPHDR_ACK, 0, (int)d.len, false, 0 };

		KTEST_EXPECT(t, t4_deliver(ns, &seg));
		t4_sack_take(t, ns, seq, o);
	}
}

// A connection's socket, made by socket(2) or by the handshake's last ACK, over memory left
// dirty: the SACK blocks, which neither the clear nor the clone writes, are read only as far as
// the counts say, which start at none. Each ACK of a run of out-of-order data carries the
// blocks and the duplicate report a clean object's does, and no others.
static void sack_blocks_over_dirty_memory(struct ktest *t)
{
	static const u8 fills[] = { 0x00, 0xa5, 0x5a, 0xff };
	// The connect's ACK of the SYN-ACK, with none (the child sends nothing at its making);
	// then the hole's data, its copy (reported first, then as still held), the data beyond,
	// the hole filled: each ACK at the hole but the last.
	static const struct t4_sack_acks want[2] = {
		{
			5,
			{ 0, 0, 0, 0, 60 },
			{ 0, 1, 2, 2, 1 },
			{ {}, { 40, 60 }, { 40, 60, 40, 60 }, { 80, 90, 40, 60 }, { 80, 90 } },
		},
		{
			4,
			{ 0, 0, 0, 60 },
			{ 1, 2, 2, 1 },
			{ { 40, 60 }, { 40, 60, 40, 60 }, { 80, 90, 40, 60 }, { 80, 90 } },
		},
	};
	struct icmpns ns;
	u16 peer_port = 40091;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (int passive = 0; passive < 2; passive++) {
		for (u8 fill : fills) {
			const u16 port = (u16)(peer_port - 40000);
			struct socket *lsn = passive ? t4_listener(&ns, port, nullptr) : nullptr;
			struct socket *sock = nullptr;
			struct kmem_cache *slab = tcp_prot.slab;
			struct t4_seg open = { T4_PEER, ICMPNS_LOCAL, peer_port, port, 5000, 0,
					       TCPHDR_SYN, 0, 0, false, 0, false, t4_sack_ok_opts,
					       sizeof(t4_sack_ok_opts) };
			u32 isn = 0;

			KTEST_ASSERT(t, !passive || lsn);
			if (passive) {
				KTEST_EXPECT(t, t4_deliver(&ns, &open));
				struct sk_buff *c = icmpns_take(&ns);
				const struct iphdr *iph;
				const struct tcphdr *th = c ? t4_caught_tcp(t, c, &iph) : nullptr;

				KTEST_EXPECT(t, th && th->syn && th->ack);
				isn = th ? ntohl(th->seq) : 0;
				kfree_skb(c);
			}
			// The allocator hands back the object this CPU freed last.
			struct sock *obj = (struct sock *)kmem_cache_alloc(slab, GFP_KERNEL);
			KTEST_ASSERT(t, obj);
			void *security = obj->sk_security;
			memset(obj, fill, tcp_prot.obj_size);
			obj->sk_security = security;
			kmem_cache_free(slab, obj);

			struct sock *sk;
			if (passive) {
				struct t4_seg ack = { T4_PEER, ICMPNS_LOCAL, peer_port, port, 5001,
						      isn + 1, TCPHDR_ACK, 0, 0, false, 0 };
				KTEST_EXPECT(t, t4_deliver(&ns, &ack));
				sk = __inet_lookup_established(ns.net, &tcp_hashinfo, T4_PEER,
							       htons(peer_port), ICMPNS_LOCAL, port,
							       ns.dev->ifindex);
				if (sk)
					sock_put(sk);
			} else {
				KTEST_ASSERT(t, t4_open(ns.net, &sock) == 0);
				KTEST_ASSERT(t, t4_connect(sock, T4_PEER, peer_port) == 0);
				icmpns_count(&ns);
				sk = sock->sk;
				isn = tcp_sk(sk)->snd_una;
				open.sport = peer_port;
				open.dport = inet_sk(sk)->inet_num;
				open.ack_seq = isn + 1;
				open.flags = TCPHDR_SYN | TCPHDR_ACK;
				KTEST_EXPECT(t, t4_deliver(&ns, &open));
			}
			KTEST_EXPECT_MSG(t, sk == obj, "%s over %02x: not made in the dirtied object",
					 passive ? "child" : "socket", fill);
			KTEST_ASSERT(t, sk && sk->sk_state == TCP_ESTABLISHED);
			KTEST_EXPECT(t, tcp_is_sack(tcp_sk(sk)));

			struct t4_sack_acks got = {};
			t4_sack_take(t, &ns, 5001, &got);
			t4_sack_run(t, &ns, peer_port, inet_sk(sk)->inet_num, 5001, isn + 1, &got);
			KTEST_EXPECT_MSG(t, !memcmp(&got, &want[passive], sizeof(got)),
					 "%s over %02x: %d ACKs, at %u %u %u %u, blocks %d %d %d %d, "
					 "first edges %u-%u %u-%u %u-%u %u-%u",
					 passive ? "child" : "socket", fill, got.acks, got.ack[0],
					 got.ack[1], got.ack[2], got.ack[3], got.blocks[0], got.blocks[1],
					 got.blocks[2], got.blocks[3], got.edge[0][0], got.edge[0][1],
					 got.edge[1][0], got.edge[1][1], got.edge[2][0], got.edge[2][1],
					 got.edge[3][0], got.edge[3][1]);
			if (passive) {
				struct socket *a = nullptr;
				KTEST_EXPECT_EQ(t, kernel_accept(lsn, &a, O_NONBLOCK), 0);
				if (a)
					sock_release(a);
				sock_release(lsn);
			} else {
				sock_release(sock);
			}
			icmpns_count(&ns);
			peer_port++;
		}
	}
	icmpns_stop(&ns);
}

// A SYN-ACK built in a used buffer of its size class, kept as the CPU's spare with its stamp, its
// control block and its data set: it leaves with no stamp, as one from the caches does, and with
// its header's flags and sequence number, whatever the buffer held.
static void synack_over_used_spare(struct ktest *t)
{
	static const u8 fills[] = { 0xa5, 0xff };
	struct icmpns ns;
	u16 peer_port = 40091;

	KTEST_ASSERT(t, icmpns_start(t, &ns));
	for (u8 fill : fills) {
		const u16 port = (u16)(peer_port - 40000);
		struct socket *lsn = t4_listener(&ns, port, nullptr);

		KTEST_ASSERT(t, lsn);
		struct t4_seg syn = { T4_PEER, ICMPNS_LOCAL, peer_port, port, 5000, 0, TCPHDR_SYN,
				      0, 0, false, 0 };
		u8 buf[64];
		struct icmpns_pkt syn_pkt = { T4_PEER, ICMPNS_LOCAL, IPPROTO_TCP, 0, 0, PACKET_HOST,
					      buf, t4_build(&syn, buf) };
		struct sk_buff *used = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);

		KTEST_ASSERT(t, used);
		memset(skb_put(used, 64), fill, 64);
		memset(used->cb, fill, sizeof(used->cb));
		used->tstamp = -1;
		// Kept once the SYN's own buffer is built, so that the SYN-ACK is the first taker.
		local_bh_disable();
		rcu_read_lock();
		struct sk_buff *rx = icmpns_rx(&ns, &syn_pkt);
		KTEST_EXPECT(t, rx);
		if (!skb_spare_keep(used))
			kfree_skb(used);
		if (rx) {
			skb_pull(rx, ip_hdr(rx)->ihl * 4);
			skb_reset_transport_header(rx);
			tcp_v4_rcv(rx);
		}
		rcu_read_unlock();
		local_bh_enable();
		struct sk_buff *c = icmpns_take(&ns);
		KTEST_EXPECT_MSG(t, c, "fill %02x: no SYN-ACK", fill);
		if (c) {
			const struct iphdr *iph;
			const struct tcphdr *th = t4_caught_tcp(t, c, &iph);

			// The tap's copy keeps the headroom, whose start the SYN-ACK's headers leave.
			u8 filled[8];
			memset(filled, fill, sizeof(filled));
			KTEST_EXPECT_MSG(t, skb_headroom(c) > (int)sizeof(filled) &&
						    !memcmp(c->head, filled, sizeof(filled)),
					 "fill %02x: not built in the used buffer", fill);
			KTEST_EXPECT_MSG(t, c->tstamp == 0, "fill %02x: stamp %lld", fill,
					 (long long)c->tstamp);
			KTEST_EXPECT_MSG(t, th && th->syn && th->ack && !th->fin && !th->rst &&
						    ntohl(th->ack_seq) == 5001,
					 "fill %02x: header", fill);
			kfree_skb(c);
		}
		sock_release(lsn);
		icmpns_count(&ns);
		peer_port++;
	}
	icmpns_stop(&ns);
}

KTEST_SUITE(tcp_v4_passive, KTEST_CASE(children_hashed_by_their_requests),
	    KTEST_CASE(request_takes_only_its_own_hash), KTEST_CASE(request_ipv6_forms),
	    KTEST_CASE(syn_finds_its_listener),
	    KTEST_CASE(segment_behind_child_finds_it), KTEST_CASE(filtered_handshake_keeps_header),
	    KTEST_CASE(child_takes_synack_route), KTEST_CASE(child_over_dirty_memory),
	    KTEST_CASE(sack_blocks_over_dirty_memory),
	    KTEST_CASE(synack_over_used_spare));
