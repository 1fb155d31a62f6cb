// ICMP: answers to echo and timestamp requests, the rules that keep errors from being sent, the
// quote and checksum of a sent error, both rate limits, and delivery of received errors to the
// protocol that sent the offending packet. Every case runs in a namespace of its own and reads
// what left the test device.
#include <net/icmp.h>
#include <net/protocol.h>
#include <net/inet_common.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include "icmp_fixture.h"

static const u8 payload56[56] = { 'n', 'o', 'r', 'v', 'o', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };

// An echo request comes back as type 0 with the same identifier, sequence and data, from the
// address it was sent to; both directions are counted.
static void echo_reply(struct ktest *t)
{
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	u8 msg[64];
	int len = icmpns_msg(msg, ICMP_ECHO, 0, htonl(0xBEEF0007), payload56, sizeof(payload56));
	unsigned long in = icmpns_mib(ns.net, ICMP_MIB_INMSGS);
	unsigned long out = icmpns_mib(ns.net, ICMP_MIB_OUTMSGS);
	struct icmpns_pkt p = { ICMPNS_PEER, ICMPNS_LOCAL, IPPROTO_ICMP, 0, 0x10, PACKET_HOST, msg, len };

	KTEST_EXPECT(t, icmpns_deliver(&ns, &p));
	struct sk_buff *c = icmpns_take(&ns);
	KTEST_ASSERT(t, c);
	const struct iphdr *iph = ip_hdr(c);
	int icmp_len;
	const struct icmphdr *h = icmpns_icmp(t, c, &icmp_len);
	KTEST_EXPECT_EQ(t, iph->saddr, ICMPNS_LOCAL);
	KTEST_EXPECT_EQ(t, iph->daddr, ICMPNS_PEER);
	KTEST_EXPECT_EQ(t, iph->tos, 0x10);
	KTEST_EXPECT_EQ(t, h->type, ICMP_ECHOREPLY);
	KTEST_EXPECT_EQ(t, h->code, 0);
	KTEST_EXPECT_EQ(t, h->un.gateway, htonl(0xBEEF0007));
	KTEST_EXPECT_EQ(t, icmp_len, len);
	KTEST_EXPECT_MEMEQ(t, (const u8 *)(h + 1), payload56, sizeof(payload56));
	kfree_skb(c);
	KTEST_EXPECT(t, icmpns_take(&ns) == nullptr);

	KTEST_EXPECT_EQ(t, icmpns_mib(ns.net, ICMP_MIB_INMSGS) - in, 1UL);
	KTEST_EXPECT_EQ(t, icmpns_mib(ns.net, ICMP_MIB_OUTMSGS) - out, 1UL);
	KTEST_EXPECT_EQ(t, icmpns_msg_in(ns.net, ICMP_ECHO), 1L);
	KTEST_EXPECT_EQ(t, icmpns_msg_out(ns.net, ICMP_ECHOREPLY), 1L);
	KTEST_EXPECT_EQ(t, icmpns_mib(ns.net, ICMP_MIB_INERRORS), 0UL);
	icmpns_stop(&ns);
}

// Requests to a broadcast are ignored unless the knob says otherwise; ignore_all silences
// every echo request, without counting an error.
static void echo_refusals(struct ktest *t)
{
	static const struct {
		__be32 daddr;
		int ignore_bcast, ignore_all;
		bool answered;
		unsigned long in_errors;
	} rows[] = {
		{ ICMPNS_BCAST, 1, 0, false, 1 },
		{ ICMPNS_BCAST, 0, 0, true, 0 },
		{ ICMPNS_LOCAL, 1, 1, false, 0 },
		{ ICMPNS_LOCAL, 1, 0, true, 0 },
	};
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	u8 msg[16];
	int len = icmpns_msg(msg, ICMP_ECHO, 0, htonl(0x00010001), "ab", 2);

	for (const auto &r : rows) {
		ns.net->ipv4.sysctl_icmp_echo_ignore_broadcasts = r.ignore_bcast;
		ns.net->ipv4.sysctl_icmp_echo_ignore_all = r.ignore_all;
		unsigned long err = icmpns_mib(ns.net, ICMP_MIB_INERRORS);
		struct icmpns_pkt p = { ICMPNS_PEER, r.daddr, IPPROTO_ICMP, 0, 0, PACKET_HOST, msg, len };

		KTEST_EXPECT(t, icmpns_deliver(&ns, &p));
		KTEST_EXPECT_EQ(t, icmpns_count(&ns), r.answered ? 1 : 0);
		KTEST_EXPECT_EQ(t, icmpns_mib(ns.net, ICMP_MIB_INERRORS) - err, r.in_errors);
	}
	icmpns_stop(&ns);
}

// A timestamp request gets type 14 with its originate time and two equal times of day in
// milliseconds; fewer than 4 data bytes is an input error with no answer.
static void timestamp_reply(struct ktest *t)
{
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	const __be32 orig = htonl(0x01020304);
	u8 msg[32];
	int len = icmpns_msg(msg, ICMP_TIMESTAMP, 0, htonl(0x00420009), &orig, 3);
	struct icmpns_pkt p = { ICMPNS_PEER, ICMPNS_LOCAL, IPPROTO_ICMP, 0, 0, PACKET_HOST, msg, len };

	KTEST_EXPECT(t, icmpns_deliver(&ns, &p));
	KTEST_EXPECT_EQ(t, icmpns_count(&ns), 0);
	KTEST_EXPECT_EQ(t, icmpns_mib(ns.net, ICMP_MIB_INERRORS), 1UL);

	__be32 times[3] = { orig, htonl(5), htonl(6) };
	p.len = icmpns_msg(msg, ICMP_TIMESTAMP, 0, htonl(0x00420009), times, sizeof(times));
	KTEST_EXPECT(t, icmpns_deliver(&ns, &p));
	struct sk_buff *c = icmpns_take(&ns);
	KTEST_ASSERT(t, c);
	int icmp_len;
	const struct icmphdr *h = icmpns_icmp(t, c, &icmp_len);
	KTEST_EXPECT_EQ(t, h->type, ICMP_TIMESTAMPREPLY);
	KTEST_EXPECT_EQ(t, h->un.gateway, htonl(0x00420009));
	KTEST_EXPECT_EQ(t, icmp_len, 20);
	const __be32 *r = (const __be32 *)(h + 1);
	KTEST_EXPECT_EQ(t, r[0], orig);
	KTEST_EXPECT_EQ(t, r[1], r[2]);
	KTEST_EXPECT_LT(t, ntohl(r[1]), 86400U * 1000U);
	kfree_skb(c);
	KTEST_EXPECT_EQ(t, icmpns_msg_in(ns.net, ICMP_TIMESTAMP), 2L);
	KTEST_EXPECT_EQ(t, icmpns_msg_out(ns.net, ICMP_TIMESTAMPREPLY), 1L);
	icmpns_stop(&ns);
}

// Broken input is counted and never answered.
static void bad_input(struct ktest *t)
{
	enum { BADSUM, UNKNOWN, SHORT, BCAST_REPLY };
	static const struct {
		int kind;
		unsigned long in_errors, csum_errors;
	} rows[] = {
		{ BADSUM, 1, 1 },
		{ UNKNOWN, 1, 0 },
		{ SHORT, 1, 0 },
		{ BCAST_REPLY, 1, 0 }, // only requests may go to a broadcast
	};
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));

	for (const auto &r : rows) {
		u8 msg[32];
		int len = icmpns_msg(msg, r.kind == UNKNOWN ? 200 : ICMP_ECHO, 0, 0, "xyzw", 4);
		__be32 daddr = ICMPNS_LOCAL;

		if (r.kind == BADSUM)
			msg[9] ^= 0x40;
		if (r.kind == SHORT) {
			// Four bytes: a checksum that holds, but no whole header.
			msg[2] = msg[3] = 0;
			*(__sum16 *)(msg + 2) = csum_fold(csum_partial(msg, 4, 0));
			len = 4;
		}
		if (r.kind == BCAST_REPLY) {
			len = icmpns_msg(msg, ICMP_ECHOREPLY, 0, 0, "xyzw", 4);
			daddr = ICMPNS_BCAST;
		}
		unsigned long in = icmpns_mib(ns.net, ICMP_MIB_INERRORS);
		unsigned long cs = icmpns_mib(ns.net, ICMP_MIB_CSUMERRORS);
		struct icmpns_pkt p = { ICMPNS_PEER, daddr, IPPROTO_ICMP, 0, 0, PACKET_HOST, msg, len };

		KTEST_EXPECT(t, icmpns_deliver(&ns, &p));
		KTEST_EXPECT_EQ(t, icmpns_count(&ns), 0);
		KTEST_EXPECT_EQ(t, icmpns_mib(ns.net, ICMP_MIB_INERRORS) - in, r.in_errors);
		KTEST_EXPECT_EQ(t, icmpns_mib(ns.net, ICMP_MIB_CSUMERRORS) - cs, r.csum_errors);
	}
	KTEST_EXPECT_EQ(t, icmpns_msg_in(ns.net, 200), 1L);
	icmpns_stop(&ns);
}

// Which offenders get an error at all (RFC 1122): never about an ICMP error or unknown type,
// a fragment after the first, a link-level broadcast or a broadcast destination.
static void error_send_rules(struct ktest *t)
{
	static const u8 udp8[8] = { 0x30, 0x39, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00 };
	u8 echo[8], unreach[8], unknown[8];
	icmpns_msg(echo, ICMP_ECHO, 0, htonl(0x00050001), nullptr, 0);
	icmpns_msg(unreach, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, nullptr, 0);
	icmpns_msg(unknown, 200, 0, 0, nullptr, 0);
	const struct {
		const char *what;
		u8 protocol;
		const u8 *data;
		int len;
		u16 frag_off;
		u8 pkt_type;
		__be32 daddr;
		bool sent;
	} rows[] = {
		{ "udp datagram", IPPROTO_UDP, udp8, 8, 0, PACKET_HOST, ICMPNS_LOCAL, true },
		{ "echo request", IPPROTO_ICMP, echo, 8, 0, PACKET_HOST, ICMPNS_LOCAL, true },
		{ "icmp error", IPPROTO_ICMP, unreach, 8, 0, PACKET_HOST, ICMPNS_LOCAL, false },
		{ "unknown icmp type", IPPROTO_ICMP, unknown, 8, 0, PACKET_HOST, ICMPNS_LOCAL, false },
		{ "unreadable icmp type", IPPROTO_ICMP, nullptr, 0, 0, PACKET_HOST, ICMPNS_LOCAL, false },
		{ "first fragment", IPPROTO_UDP, udp8, 8, IP_MF, PACKET_HOST, ICMPNS_LOCAL, true },
		{ "later fragment", IPPROTO_UDP, udp8, 8, 185, PACKET_HOST, ICMPNS_LOCAL, false },
		{ "link broadcast", IPPROTO_UDP, udp8, 8, 0, PACKET_BROADCAST, ICMPNS_LOCAL, false },
		{ "broadcast address", IPPROTO_UDP, udp8, 8, 0, PACKET_HOST, ICMPNS_BCAST, false },
	};
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	// Rate limits are another case's subject.
	ns.net->ipv4.sysctl_icmp_ratemask = 0;

	for (const auto &r : rows) {
		struct icmpns_pkt p = { ICMPNS_PEER, r.daddr, r.protocol, r.frag_off, 0, r.pkt_type, r.data,
					r.len };

		KTEST_EXPECT_MSG(t, icmpns_error(&ns, &p, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0),
				 "%s: not routed", r.what);
		int n = icmpns_count(&ns);
		KTEST_EXPECT_MSG(t, n == (r.sent ? 1 : 0), "%s: %d sent", r.what, n);
	}
	icmpns_stop(&ns);
}

// An error quotes the offender from its IP header on, up to a 576-byte datagram, carries the
// precedence of network control and the information word, and is checksummed.
static void error_quote(struct ktest *t)
{
	static u8 big[1480];
	for (int i = 0; i < (int)sizeof(big); i++)
		big[i] = (u8)(i * 7);
	const struct {
		int len;
		int type, code;
		__be32 info;
		int quoted; // bytes of the offender in the error
	} rows[] = {
		{ 1480, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1400), 576 - 20 - 8 },
		{ 12, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, 20 + 12 },
		{ 0, ICMP_PARAMETERPROB, 0, htonl(0x0c000000), 20 },
	};
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));

	for (const auto &r : rows) {
		struct icmpns_pkt p = { ICMPNS_PEER, ICMPNS_LOCAL, IPPROTO_UDP, 0, 0x08, PACKET_HOST, big,
					r.len };

		KTEST_EXPECT(t, icmpns_error(&ns, &p, r.type, r.code, r.info));
		struct sk_buff *c = icmpns_take(&ns);
		KTEST_ASSERT(t, c);
		int icmp_len;
		const struct icmphdr *h = icmpns_icmp(t, c, &icmp_len);
		const struct iphdr *iph = ip_hdr(c);
		KTEST_EXPECT_EQ(t, iph->saddr, ICMPNS_LOCAL);
		KTEST_EXPECT_EQ(t, iph->daddr, ICMPNS_PEER);
		KTEST_EXPECT_EQ(t, iph->tos, 0xC8);
		KTEST_EXPECT_EQ(t, h->type, r.type);
		KTEST_EXPECT_EQ(t, h->code, r.code);
		KTEST_EXPECT_EQ(t, h->un.gateway, r.info);
		KTEST_EXPECT_EQ(t, icmp_len, 8 + r.quoted);
		const struct iphdr *q = (const struct iphdr *)(h + 1);
		KTEST_EXPECT_EQ(t, q->saddr, ICMPNS_PEER);
		KTEST_EXPECT_EQ(t, q->protocol, IPPROTO_UDP);
		KTEST_EXPECT_MEMEQ(t, (const u8 *)(q + 1), big, (size_t)(r.quoted - 20));
		KTEST_EXPECT_EQ(t, icmpns_msg_out(ns.net, r.type), 1L);
		kfree_skb(c);
	}
	icmpns_stop(&ns);
}

// ---- received errors reach the offending protocol ----

#define TPROTO 253 // reserved for experiments

static struct {
	int calls;
	u32 info;
	u8 type, code;
	__be32 quoted_daddr;
} tproto_seen;

static void tproto_err(struct sk_buff *skb, u32 info)
{
	tproto_seen.calls++;
	tproto_seen.info = info;
	tproto_seen.type = icmp_hdr(skb)->type;
	tproto_seen.code = icmp_hdr(skb)->code;
	tproto_seen.quoted_daddr = ((const struct iphdr *)skb->data)->daddr;
}

static int tproto_rcv(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

static const struct net_protocol tproto = {
	.early_demux = nullptr,
	.handler = tproto_rcv,
	.err_handler = tproto_err,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};

// The error handler of the quoted protocol gets the error with skb->data at the quoted header
// and the information the type calls for; malformed or ignored errors never reach it.
static void errors_reach_protocol(struct ktest *t)
{
	enum { WHOLE, NO_PORTS, BAD_IHL, TO_BCAST };
	static const struct {
		const char *what;
		u8 type, code;
		__be32 rest;
		int quote;
		int no_pmtu_disc, ignore_bogus;
		int calls;
		u32 info;
		unsigned long in_errors;
	} rows[] = {
		{ "port unreachable", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, WHOLE, 0, 1, 1, 0, 0 },
		{ "frag needed", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1300), WHOLE, 0, 1, 1, 1300, 0 },
		{ "frag needed, pmtu off", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1300), WHOLE, 1, 1, 1, 0, 0 },
		{ "frag needed, ignored", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1300), WHOLE, 2, 1, 0, 0, 0 },
		{ "code 16", ICMP_DEST_UNREACH, 16, 0, WHOLE, 0, 1, 0, 0, 0 },
		{ "time exceeded", ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, WHOLE, 0, 1, 1, 0, 0 },
		{ "source quench", ICMP_SOURCE_QUENCH, 0, 0, WHOLE, 0, 1, 1, 0, 0 },
		{ "parameter problem", ICMP_PARAMETERPROB, 0, htonl(0x16000000), WHOLE, 0, 1, 1, 0x16, 0 },
		{ "redirect", ICMP_REDIRECT, ICMP_REDIR_HOST, IP4(10, 77, 0, 9), WHOLE, 0, 1, 1,
		  (u32)IP4(10, 77, 0, 9), 0 },
		{ "quote without ports", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, NO_PORTS, 0, 1, 0, 0, 1 },
		{ "quote with ihl 4", ICMP_TIME_EXCEEDED, 0, 0, BAD_IHL, 0, 1, 0, 0, 1 },
		{ "about a broadcast, bogus", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, TO_BCAST, 0, 0, 0, 0, 0 },
		{ "about a broadcast, delivered", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, TO_BCAST, 0, 1, 1, 0, 0 },
	};
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	KTEST_ASSERT(t, inet_add_protocol(&tproto, TPROTO) == 0);

	for (const auto &r : rows) {
		// The offender: an IP header of the test protocol from us to a far host, then 8 bytes.
		u8 quoted[28] = {};
		struct iphdr *q = (struct iphdr *)quoted;
		q->version = 4;
		q->ihl = r.quote == BAD_IHL ? 4 : 5;
		q->tot_len = htons(100);
		q->ttl = 1;
		q->protocol = TPROTO;
		q->saddr = ICMPNS_LOCAL;
		q->daddr = r.quote == TO_BCAST ? ICMPNS_BCAST : IP4(192, 0, 2, 7);
		u8 msg[64];
		int len = icmpns_msg(msg, r.type, r.code, r.rest, quoted, r.quote == NO_PORTS ? 24 : 28);
		ns.net->ipv4.sysctl_ip_no_pmtu_disc = r.no_pmtu_disc;
		ns.net->ipv4.sysctl_icmp_ignore_bogus_error_responses = r.ignore_bogus;
		memset(&tproto_seen, 0, sizeof(tproto_seen));
		unsigned long in = icmpns_mib(ns.net, ICMP_MIB_INERRORS);
		struct icmpns_pkt p = { IP4(10, 77, 0, 3), ICMPNS_LOCAL, IPPROTO_ICMP, 0, 0, PACKET_HOST, msg, len };

		KTEST_EXPECT(t, icmpns_deliver(&ns, &p));
		KTEST_EXPECT_MSG(t, tproto_seen.calls == r.calls, "%s: %d calls", r.what, tproto_seen.calls);
		if (r.calls) {
			KTEST_EXPECT_MSG(t, tproto_seen.info == r.info, "%s: info %u", r.what, tproto_seen.info);
			KTEST_EXPECT_EQ(t, tproto_seen.type, r.type);
			KTEST_EXPECT_EQ(t, tproto_seen.code, r.code);
			KTEST_EXPECT_EQ(t, tproto_seen.quoted_daddr, q->daddr);
		}
		KTEST_EXPECT_MSG(t, icmpns_mib(ns.net, ICMP_MIB_INERRORS) - in == r.in_errors,
				 "%s: input errors", r.what);
		// Errors are never answered.
		KTEST_EXPECT_EQ(t, icmpns_count(&ns), 0);
	}
	ns.net->ipv4.sysctl_ip_no_pmtu_disc = 0;
	inet_del_protocol(&tproto, TPROTO);
	synchronize_net();
	icmpns_stop(&ns);
}

// ---- rate limits ----

// Lets the host-wide bucket refill to its burst, then stops refilling it.
static void bucket_fill_then_freeze(struct ktest *t)
{
	sysctl_icmp_msgs_per_sec = 1000000;
	msleep(40); // more than 1/50 s: a refill is due
	KTEST_EXPECT(t, icmp_global_allow()); // refills, takes one
	sysctl_icmp_msgs_per_sec = 0;
}

// Per destination: a burst of six limited errors, then one per icmp_ratelimit; a type outside
// the mask and fragmentation-needed messages are never limited.
static void rate_limit_per_peer(struct ktest *t)
{
	const int per_sec = sysctl_icmp_msgs_per_sec, burst = sysctl_icmp_msgs_burst;
	static const struct {
		int ratemask;
		int type, code;
		u8 peer;
		int sent; // of 10
	} rows[] = {
		{ 0x1818, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 2, 6 },
		{ 0x1818, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 2, 0 }, // its budget is spent
		{ 0x1818, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 2, 10 },
		{ 0x1818, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 3, 6 },
		{ 0x1818, ICMP_REDIRECT, ICMP_REDIR_HOST, 4, 10 },
		{ 0x0000, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 2, 10 },
	};
	static const u8 udp8[8] = { 0x30, 0x39, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00 };
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	// The host-wide bucket never runs dry here.
	sysctl_icmp_msgs_burst = 100000;
	sysctl_icmp_msgs_per_sec = 1000000;
	msleep(40);

	for (const auto &r : rows) {
		ns.net->ipv4.sysctl_icmp_ratemask = r.ratemask;
		for (int i = 0; i < 10; i++) {
			struct icmpns_pkt p = { IP4(10, 77, 0, r.peer), ICMPNS_LOCAL, IPPROTO_UDP, 0, 0,
						PACKET_HOST, udp8, 8 };
			icmpns_error(&ns, &p, r.type, r.code, 0);
		}
		int n = icmpns_count(&ns);
		KTEST_EXPECT_MSG(t, n == r.sent, "type %d code %d to .%u: %d sent", r.type, r.code, r.peer, n);
	}
	sysctl_icmp_msgs_per_sec = per_sec;
	sysctl_icmp_msgs_burst = burst;
	icmpns_stop(&ns);
}

// The host-wide bucket: a burst of icmp_msgs_burst limited messages whatever their
// destinations, then nothing until it refills.
static void rate_limit_global(struct ktest *t)
{
	const int per_sec = sysctl_icmp_msgs_per_sec, burst = sysctl_icmp_msgs_burst;
	static const u8 udp8[8] = { 0x30, 0x39, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00 };
	struct icmpns ns;
	KTEST_ASSERT(t, icmpns_start(t, &ns));
	ns.net->ipv4.sysctl_icmp_ratelimit = 0; // destinations never limit

	sysctl_icmp_msgs_burst = 50;
	bucket_fill_then_freeze(t); // 49 tokens left
	for (int i = 0; i < 60; i++) {
		struct icmpns_pkt p = { IP4(10, 77, 0, (u8)(10 + i)), ICMPNS_LOCAL, IPPROTO_UDP, 0, 0,
					PACKET_HOST, udp8, 8 };
		icmpns_error(&ns, &p, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
	}
	KTEST_EXPECT_EQ(t, icmpns_count(&ns), 49);
	KTEST_EXPECT(t, !icmp_global_allow());

	// Not limited: fragmentation needed, and a type outside the mask.
	for (int i = 0; i < 3; i++) {
		struct icmpns_pkt p = { ICMPNS_PEER, ICMPNS_LOCAL, IPPROTO_UDP, 0, 0, PACKET_HOST, udp8, 8 };
		icmpns_error(&ns, &p, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1200));
		icmpns_error(&ns, &p, ICMP_REDIRECT, ICMP_REDIR_HOST, IP4(10, 77, 0, 9));
	}
	KTEST_EXPECT_EQ(t, icmpns_count(&ns), 6);

	// A refill gives the burst back, never more.
	sysctl_icmp_msgs_burst = 3;
	sysctl_icmp_msgs_per_sec = 1000000;
	msleep(40);
	int allowed = 0;
	for (int i = 0; i < 10; i++)
		allowed += icmp_global_allow();
	KTEST_EXPECT_EQ(t, allowed, 3);

	sysctl_icmp_msgs_per_sec = per_sec;
	sysctl_icmp_msgs_burst = burst;
	msleep(40);
	icmpns_stop(&ns);
}

KTEST_SUITE(icmp, KTEST_CASE(echo_reply), KTEST_CASE(echo_refusals), KTEST_CASE(timestamp_reply),
	    KTEST_CASE(bad_input), KTEST_CASE(error_send_rules), KTEST_CASE(error_quote),
	    KTEST_CASE(errors_reach_protocol), KTEST_CASE(rate_limit_per_peer),
	    KTEST_CASE(rate_limit_global));
