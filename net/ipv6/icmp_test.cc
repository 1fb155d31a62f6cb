// ICMPv6: the conversion of received errors to socket errors, echo answers, the rules that keep
// an error from being sent (with the pointer and quote of one that is sent), the source of an
// error, the per-destination rate limit, and the counters of bad messages. Packets are
// "received" on the test device of ndisc_fixture.h and what it sends is read back.
#include <norvo/icmpv6.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/ktest.h>
#include <net/xfrm.h>
#include "ndisc_fixture.h"
#include "../core/net_testkit.h"

// ---- error conversion -------------------------------------------------------------------------

static void err_convert_table(struct ktest *t)
{
	// Each row is one pair as received and the error number and fatal flag expected for it.
	// tab_unreach has seven entries, codes 0 to 6, so code 7 is the first past its end and 255 the
	// largest a u8 holds: both keep the defaults of that case, EPROTO and fatal. An echo request
	// and type 5 match no case of the switch and give EPROTO without being fatal.
	static const struct {
		u8 type, code;
		int err, fatal;
	} rows[] = {
		{ ICMPV6_DEST_UNREACH, ICMPV6_NOROUTE, ENETUNREACH, 0 },
		{ ICMPV6_DEST_UNREACH, ICMPV6_ADM_PROHIBITED, EACCES, 1 },
		{ ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, EHOSTUNREACH, 0 },
		{ ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, EHOSTUNREACH, 0 },
		{ ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, ECONNREFUSED, 1 },
		{ ICMPV6_DEST_UNREACH, ICMPV6_POLICY_FAIL, EACCES, 1 },
		{ ICMPV6_DEST_UNREACH, ICMPV6_REJECT_ROUTE, EACCES, 1 },
		{ ICMPV6_DEST_UNREACH, 7, EPROTO, 1 },
		{ ICMPV6_DEST_UNREACH, 255, EPROTO, 1 },
		{ ICMPV6_PKT_TOOBIG, 0, EMSGSIZE, 0 },
		{ ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, EHOSTUNREACH, 0 },
		{ ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, EHOSTUNREACH, 0 },
		{ ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, EPROTO, 1 },
		{ ICMPV6_ECHO_REQUEST, 0, EPROTO, 0 },
		{ 5, 0, EPROTO, 0 },
	};

	for (const auto &r : rows) {
		// No row expects -1, so a conversion that left its output unwritten would fail the
		// comparison.
		int err = -1;
		int fatal = icmpv6_err_convert(r.type, r.code, &err);

		KTEST_EXPECT_MSG(t, err == r.err && fatal == r.fatal, "type %u code %u: %d fatal %d",
				 r.type, r.code, err, fatal);
	}
}

// ---- helpers ----------------------------------------------------------------------------------

static unsigned long icmpt_mib(struct net *net, int field)
{
	// Callers compare two readings, one before and one after the delivery, so what earlier cases
	// added to the namespace's counters does not matter.
	return netkit_mib_sum(net->mib.icmpv6_statistics, field);
}

// Counts messages by type. A received type is its own index, and a sent type lies 256 higher: an
// echo request coming in is at 128, the reply going out at 256 + 129 = 385.
static long icmpt_msg(struct net *net, int index)
{
	return atomic_long_read(&net->mib.icmpv6msg_statistics->mibs[index]);
}

// The peer is reachable at once: nothing waits for resolution.
static void icmpt_peer_reachable(struct ndt_fx *fx, const struct in6_addr *peer)
{
	// The last argument asks for the entry to be created when there is none. The lookup returns a
	// reference, which neigh_release drops below. If it yields nothing the helper returns
	// silently.
	struct neighbour *n = __neigh_lookup(&nd_tbl, peer, fx->dev, 1);

	if (!n)
		return;
	// The override flag lets this address replace a different one already cached for the peer, so
	// the helper also works on an entry left in another state.
	neigh_update(n, ndt_peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
}

// The 16 bytes listed are followed by 40 zeros, which fill the array to 56.
static const u8 payload56[56] = { 'n', 'o', 'r', 'v', 'o', '6', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };

// ---- echo -------------------------------------------------------------------------------------

// An echo request comes back as type 129 with the same identifier, sequence and data, with
// the request's traffic class, from the address it was sent to; both directions are counted.
static void echo_reply(struct ktest *t)
{
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct net *net = dev_net(fx.dev);
		// The identifier is 0xBEEF and the sequence number 7. The checksum bytes 2 and 3 are zero
		// here, and the 56 data bytes are copied in behind the 8-byte header, which makes 64 bytes
		// in all.
		u8 msg[8 + sizeof(payload56)] = { ICMPV6_ECHO_REQUEST, 0, 0, 0, 0xBE, 0xEF, 0x00, 0x07 };
		struct ndt_sent s;

		memcpy(msg + 8, payload56, sizeof(payload56));
		icmpt_peer_reachable(&fx, &ndt_peer);
		unsigned long in = icmpt_mib(net, ICMP6_MIB_INMSGS);
		long in128 = icmpt_msg(net, ICMPV6_ECHO_REQUEST);
		long out129 = icmpt_msg(net, 256 + ICMPV6_ECHO_REPLY);
		// The last value is the traffic class. 0x28 is not the default of zero, so a reply that
		// took its class from the control socket instead of the request would show.
		struct ndt_pkt p = { ndt_peer, ndt_local, 64, msg, (int)sizeof(msg), false, 0x28 };

		ndt_deliver(fx.dev, &p);
		bool sent = ndt_take(fx.dev, ICMPV6_ECHO_REPLY, &s);
		KTEST_EXPECT(t, sent);
		if (sent) {
			KTEST_EXPECT(t, ipv6_addr_equal(&s.ip6.saddr, &ndt_local));
			KTEST_EXPECT(t, ipv6_addr_equal(&s.ip6.daddr, &ndt_peer));
			KTEST_EXPECT_EQ(t, ipv6_get_dsfield(&s.ip6), 0x28);
			KTEST_EXPECT(t, s.csum_ok);
			KTEST_EXPECT_EQ(t, s.len, (int)sizeof(msg));
			KTEST_EXPECT_EQ(t, s.body[1], 0);
			// Only bytes 4 to 7, identifier and sequence, are compared with the request's header.
			// The type differs between the two messages, and with it the checksum in bytes 2 and
			// 3.
			KTEST_EXPECT_MEMEQ(t, s.body + 4, msg + 4, 4);
			KTEST_EXPECT_MEMEQ(t, s.body + 8, payload56, sizeof(payload56));
		}
		KTEST_EXPECT_EQ(t, icmpt_mib(net, ICMP6_MIB_INMSGS) - in, 1UL);
		KTEST_EXPECT_EQ(t, icmpt_msg(net, ICMPV6_ECHO_REQUEST) - in128, 1L);
		KTEST_EXPECT_EQ(t, icmpt_msg(net, 256 + ICMPV6_ECHO_REPLY) - out129, 1L);
	}
	// This runs whether or not ndt_start succeeded, so ndt_stop has to cope with a fixture that
	// did not start.
	ndt_stop(&fx);
}

// Bad messages are counted and dropped without an answer.
static void bad_messages_counted(struct ktest *t)
{
	// Both failures end at discard_it in icmpv6_rcv and count as input errors, but at different
	// steps. The corrupted message stops at the checksum and counts there too. The 4-byte one
	// passes the checksum, which covers just the bytes present, and then fails the pull of the
	// 8-byte header.
	static const struct {
		const char *name;
		int len;
		bool bad_csum;
		unsigned long in_errors, csum_errors;
	} rows[] = {
		{ "bad checksum", 16, true, 1, 1 },
		{ "shorter than the header", 4, false, 1, 0 },
		{ "good", 16, false, 0, 0 },
	};
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct net *net = dev_net(fx.dev);

		icmpt_peer_reachable(&fx, &ndt_peer);
		for (const auto &r : rows) {
			// A row uses the first r.len bytes of this message, so the short row delivers type,
			// code and checksum and nothing of the identifier or sequence.
			u8 msg[16] = { ICMPV6_ECHO_REQUEST, 0, 0, 0, 0, 1, 0, 1, 'x' };
			struct ndt_sent s;
			unsigned long in = icmpt_mib(net, ICMP6_MIB_INMSGS);
			unsigned long err = icmpt_mib(net, ICMP6_MIB_INERRORS);
			unsigned long cs = icmpt_mib(net, ICMP6_MIB_CSUMERRORS);
			struct ndt_pkt p = { ndt_peer, ndt_local, 64, msg, r.len, r.bad_csum };

			netkit_flush(fx.dev);
			ndt_deliver(fx.dev, &p);
			bool answered = ndt_take(fx.dev, ICMPV6_ECHO_REPLY, &s);
			// An answer is due exactly when the row expects no input error. The good message comes
			// last and so also shows that the bad ones before it did not stop later answers.
			KTEST_EXPECT_MSG(t, answered == (r.in_errors == 0), "%s: answered %d", r.name,
					 answered);
			// icmpv6_rcv counts a message before it looks at the checksum or the length, so the
			// bad ones add one here as well.
			KTEST_EXPECT_MSG(t, icmpt_mib(net, ICMP6_MIB_INMSGS) - in == 1, "%s: in", r.name);
			KTEST_EXPECT_MSG(t, icmpt_mib(net, ICMP6_MIB_INERRORS) - err == r.in_errors,
					 "%s: in errors", r.name);
			KTEST_EXPECT_MSG(t, icmpt_mib(net, ICMP6_MIB_CSUMERRORS) - cs == r.csum_errors,
					 "%s: checksum errors", r.name);
		}
	}
	ndt_stop(&fx);
}

// ---- sending errors ---------------------------------------------------------------------------

// An offending packet as a transport holds it: data at the upper-layer header.
struct icmpt_offender {
	struct in6_addr saddr, daddr;
	u8 pkt_type;
	u8 nexthdr;
	u8 body[32]; // the upper-layer part (or extension headers and then it)
	// How many bytes of body belong to the packet. It must not exceed the 32 of the array, since
	// the builder copies this many without a check.
	int len;
};

// Builds the packet with its IPv6 header in front of skb->data, and returns null when memory is
// short. The caller owns the buffer and frees it after sending, because icmp6_send only copies
// from it.
static struct sk_buff *icmpt_offender_skb(struct net_device *dev, const struct icmpt_offender *o)
{
	struct sk_buff *skb = alloc_skb(NET_SKB_PAD + ETH_HLEN + 40 + 64, GFP_KERNEL);
	struct ipv6hdr *ip6;

	if (!skb)
		return nullptr;
	skb_reserve(skb, NET_SKB_PAD + ETH_HLEN);
	// The mark must be set while the buffer is still empty: data then stands where the IPv6 header
	// is about to be put.
	skb_reset_network_header(skb);
	ip6 = (struct ipv6hdr *)skb_put(skb, sizeof(*ip6));
	memset(ip6, 0, sizeof(*ip6));
	ip6_flow_hdr(ip6, 0, 0);
	ip6->payload_len = htons((u16)o->len);
	ip6->nexthdr = o->nexthdr;
	ip6->hop_limit = 64;
	ip6->saddr = o->saddr;
	ip6->daddr = o->daddr;
	memcpy(skb_put(skb, (unsigned int)o->len), o->body, (size_t)o->len);
	// After this pull the network offset is -40, from which icmp6_send starts its quote. With an
	// 8-byte body it computes 8 - (-40) = 48 bytes to quote.
	skb_pull(skb, sizeof(*ip6));
	skb_reset_transport_header(skb);
	// icmp6_send takes the namespace from the device and returns without sending when there is
	// none.
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IPV6);
	skb->pkt_type = o->pkt_type;
	return skb;
}

// RFC 4443 2.4 (e): which errors may be sent about which packets; a sent one carries the
// pointer or MTU given and quotes the packet from its IPv6 header.
static void send_rules_table(struct ktest *t)
{
	static const struct in6_addr group = NDT_IN6(0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42);
	static const struct in6_addr ll_group = NDT_IN6(0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42);
	enum : u8 { UDP = 17, ICMP6 = 58, DSTOPTS = 60 };
	static const struct {
		const char *name;
		const struct in6_addr *saddr, *daddr;
		u8 pkt_type, nexthdr;
		u8 body[16];
		int len;
		u8 type, code;
		// Goes into the second word of the ICMPv6 header: a pointer, an MTU or zero. In the option
		// rows, 42 counts from the quoted IPv6 header. opt_unrec adds the network offset of -40
		// and reads body[2]: 0x80 & 0xC0 is 0x80 and lets the error go to a group, while 0x40 and
		// 0xC0 do not. The unicast row never gets that far, as its packet is neither multicast nor
		// for another host.
		u32 info;
		// In the rows about ICMPv6 packets the quoted type decides. Types 1 and 3 lack the
		// informational bit 0x80 and silence the sender, while 128 has it. For the error behind
		// options, is_ineligible steps over the 8-byte options header and finds type 3 at body[8].
		bool sent;
	} rows[] = {
		{ "port unreachable", &ndt_peer, &ndt_local, PACKET_HOST, UDP, { 0, 7, 0, 9, 0, 8 }, 8,
		  ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, true },
		{ "port unreachable to a group", &ndt_peer, &group, PACKET_MULTICAST, UDP,
		  { 0, 7, 0, 9, 0, 8 }, 8, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, false },
		{ "too big to a group", &ndt_peer, &group, PACKET_MULTICAST, UDP, { 0, 7, 0, 9, 0, 8 },
		  8, ICMPV6_PKT_TOOBIG, 0, 1280, true },
		{ "port unreachable, other host", &ndt_peer, &ndt_local, PACKET_OTHERHOST, UDP,
		  { 0, 7, 0, 9, 0, 8 }, 8, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, false },
		// Unknown option at byte 42 (the first option of a destination-options header):
		// its type's high bits decide for a group.
		{ "option 10 to a group", &ndt_peer, &ll_group, PACKET_MULTICAST, DSTOPTS,
		  { UDP, 0, 0x80, 4, 0, 0, 0, 0 }, 8, ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 42, true },
		{ "option 01 to a group", &ndt_peer, &ll_group, PACKET_MULTICAST, DSTOPTS,
		  { UDP, 0, 0x40, 4, 0, 0, 0, 0 }, 8, ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 42, false },
		{ "option 11 to a group", &ndt_peer, &ll_group, PACKET_MULTICAST, DSTOPTS,
		  { UDP, 0, 0xC0, 4, 0, 0, 0, 0 }, 8, ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 42, false },
		{ "option 11 to us", &ndt_peer, &ndt_local, PACKET_HOST, DSTOPTS,
		  { UDP, 0, 0xC0, 4, 0, 0, 0, 0 }, 8, ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 42, true },
		{ "from ::", &ndt_any, &ndt_local, PACKET_HOST, UDP, { 0, 7, 0, 9, 0, 8 }, 8,
		  ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, false },
		{ "from a group", &group, &ndt_local, PACKET_HOST, UDP, { 0, 7, 0, 9, 0, 8 }, 8,
		  ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, false },
		{ "about an error", &ndt_peer, &ndt_local, PACKET_HOST, ICMP6, { 1, 4, 0, 0 }, 8,
		  ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, 40, false },
		{ "about an error behind options", &ndt_peer, &ndt_local, PACKET_HOST, DSTOPTS,
		  { ICMP6, 0, 1, 4, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0 }, 16, ICMPV6_PARAMPROB,
		  ICMPV6_HDR_FIELD, 40, false },
		{ "about an echo request", &ndt_peer, &ndt_local, PACKET_HOST, ICMP6,
		  { 128, 0, 0, 0, 0, 1, 0, 1 }, 8, ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, 6, true },
	};
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct net *net = dev_net(fx.dev);
		// The setting belongs to the namespace and must be put back after the loop.
		// icmpv6_xrlim_allow reads it on each limited send, so a change takes effect at once. The
		// host-wide icmp_global_allow is still asked.
		int saved = net->ipv6.sysctl.icmpv6_time;

		// The rate limit is another case's subject.
		net->ipv6.sysctl.icmpv6_time = 0;
		icmpt_peer_reachable(&fx, &ndt_peer);
		for (const auto &r : rows) {
			struct icmpt_offender o = { *r.saddr, *r.daddr, r.pkt_type, r.nexthdr, {}, r.len };
			struct ndt_sent s;

			// The row's body has 16 bytes and the offender's 32; the remainder stays zero from the
			// initialiser.
			memcpy(o.body, r.body, sizeof(r.body));
			struct sk_buff *skb = icmpt_offender_skb(fx.dev, &o);
			KTEST_ASSERT(t, skb);
			netkit_flush(fx.dev);
			// icmpv6_xmit_lock disables bottom halves once more inside the call. The two nest, so
			// they stay off until the enable below.
			local_bh_disable();
			icmpv6_send(skb, r.type, r.code, r.info);
			local_bh_enable();
			bool sent = ndt_take(fx.dev, r.type, &s);
			KTEST_EXPECT_MSG(t, sent == r.sent, "%s: sent %d", r.name, sent);
			// The contents are checked only for an error that was both expected and taken;
			// otherwise s may hold nothing to read.
			if (sent && r.sent) {
				// Puts bytes 4 to 7 together in network order, undoing the htonl in icmp6_send. An
				// MTU of 1280 is 0x500 and arrives as 0, 0, 5, 0.
				u32 word = (u32)s.body[4] << 24 | (u32)s.body[5] << 16 | (u32)s.body[6] << 8 |
					   s.body[7];

				KTEST_EXPECT_MSG(t, s.body[1] == r.code && word == r.info && s.csum_ok,
						 "%s: code %u word %u csum %d", r.name, s.body[1], word,
						 s.csum_ok);
				KTEST_EXPECT_MSG(t, ipv6_addr_equal(&s.ip6.daddr, r.saddr), "%s: to", r.name);
				// The quote: the offending IPv6 header and everything after it.
				KTEST_EXPECT_MSG(t, s.len == 8 + 40 + r.len, "%s: length %d", r.name, s.len);
				// The quote starts at byte 8, behind the ICMPv6 header. Its first four bits are
				// the IP version, its byte 6 the next header, and the offender's body follows 40
				// bytes on, at 48.
				KTEST_EXPECT_MSG(t, s.body[8] >> 4 == 6 && s.body[8 + 6] == r.nexthdr &&
							    !memcmp(s.body + 48, r.body, (size_t)r.len),
						 "%s: quote", r.name);
			}
			kfree_skb(skb);
		}
		net->ipv6.sysctl.icmpv6_time = saved;
	}
	ndt_stop(&fx);
}

// A full-size offender is quoted only up to the IPv6 minimum MTU.
static void quote_bounded(struct ktest *t)
{
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct net *net = dev_net(fx.dev);
		int saved = net->ipv6.sysctl.icmpv6_time;
		struct sk_buff *skb = alloc_skb(NET_SKB_PAD + 1500, GFP_KERNEL);
		struct ndt_sent s;

		net->ipv6.sysctl.icmpv6_time = 0;
		icmpt_peer_reachable(&fx, &ndt_peer);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, NET_SKB_PAD);
		skb_reset_network_header(skb);
		// One put covers header and payload, 40 + 1360 = 1400 bytes, which is more than the 1232
		// that may be quoted.
		struct ipv6hdr *ip6 = (struct ipv6hdr *)skb_put(skb, 1400);
		memset(ip6, 0x5a, 1400);
		// Must follow the fill: it overwrites the first four bytes, which would otherwise read as
		// version 5.
		ip6_flow_hdr(ip6, 0, 0);
		ip6->payload_len = htons(1360);
		ip6->nexthdr = 17;
		ip6->hop_limit = 1;
		ip6->saddr = ndt_peer;
		// The destination is another host, as for a packet being forwarded, so the error has no
		// preset source and routing chooses one.
		ip6->daddr = ndt_peer2;
		skb_pull(skb, 40);
		skb->dev = fx.dev;
		skb->protocol = htons(ETH_P_IPV6);
		skb->pkt_type = PACKET_HOST;
		netkit_flush(fx.dev);
		local_bh_disable();
		icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
		local_bh_enable();
		KTEST_EXPECT(t, ndt_take(fx.dev, ICMPV6_TIME_EXCEED, &s));
		// The 1400 bytes are cut to 1232, and with the 8-byte header the message is 1240 long.
		// Adding the outer IPv6 header gives exactly 1280.
		KTEST_EXPECT_EQ(t, s.len, 1280 - 40);
		KTEST_EXPECT_EQ(t, (int)ntohs(s.ip6.payload_len), 1280 - 40);
		KTEST_EXPECT(t, s.csum_ok);
		kfree_skb(skb);
		net->ipv6.sysctl.icmpv6_time = saved;
	}
	ndt_stop(&fx);
}

// An error leaves from the address the offender was sent to when that is one of ours or an
// anycast address of the receiving interface; otherwise routing picks the source.
static void error_source(struct ktest *t)
{
	static const struct in6_addr acast = NDT_IN6(0x20, 0x01, 0x0d, 0xb8, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa0);
	// The first two rows pass one of the two address checks in icmp6_send and keep the offender's
	// destination as source. The third passes neither, so the source is left unset. The anycast
	// test in icmpv6_route_lookup does not stop the second row, because it looks at the route
	// towards the peer and not at the source address.
	static const struct {
		const char *name;
		const struct in6_addr *daddr;
		const struct in6_addr *source;
	} rows[] = {
		{ "to our address", &ndt_local, &ndt_local },
		{ "to our anycast address", &acast, &acast },
		{ "to another host", &ndt_peer2, &ndt_local },
	};
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct net *net = dev_net(fx.dev);
		int saved = net->ipv6.sysctl.icmpv6_time;
		// Takes a reference on the device's IPv6 state, held until the anycast address has been
		// removed again.
		struct inet6_dev *idev = in6_dev_get(fx.dev);

		KTEST_ASSERT(t, idev);
		// Changes to a device's anycast list are made under the RTNL lock, here and at the removal
		// below.
		rtnl_lock();
		KTEST_EXPECT_EQ(t, __ipv6_dev_ac_inc(idev, &acast), 0);
		rtnl_unlock();
		net->ipv6.sysctl.icmpv6_time = 0;
		icmpt_peer_reachable(&fx, &ndt_peer);
		for (const auto &r : rows) {
			struct icmpt_offender o = { ndt_peer, *r.daddr, PACKET_HOST, 17,
						    { 0, 7, 0, 9, 0, 8 }, 8 };
			struct ndt_sent s;
			struct sk_buff *skb = icmpt_offender_skb(fx.dev, &o);

			KTEST_ASSERT(t, skb);
			netkit_flush(fx.dev);
			local_bh_disable();
			icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);
			local_bh_enable();
			bool sent = ndt_take(fx.dev, ICMPV6_DEST_UNREACH, &s);
			KTEST_EXPECT_MSG(t, sent, "%s: not sent", r.name);
			if (sent)
				KTEST_EXPECT_MSG(t, ipv6_addr_equal(&s.ip6.saddr, r.source),
						 "%s: from %pI6c, want %pI6c", r.name, &s.ip6.saddr,
						 r.source);
			kfree_skb(skb);
		}
		rtnl_lock();
		// Undoes the join, so that the address does not stay on the device after this case.
		KTEST_EXPECT_EQ(t, __ipv6_dev_ac_dec(idev, &acast), 0);
		rtnl_unlock();
		in6_dev_put(idev);
		net->ipv6.sysctl.icmpv6_time = saved;
	}
	ndt_stop(&fx);
}

// Errors to one destination: a burst of six after a quiet spell, then one per interval, the
// interval being the configured one shortened by the length of the route's prefix.
static void rate_limit(struct ktest *t)
{
	// Intervals are in jiffies for a setting of 250. A host route shifts by 0 and keeps 250. A /64
	// shifts by (128 - 64) >> 5 = 2, giving 62, and a default route by 128 >> 5 = 4, giving 15.
	static const struct {
		int plen, interval;
	} intervals[] = { { 128, 250 }, { 64, 62 }, { 0, 15 } };
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct net *net = dev_net(fx.dev);
		int saved = net->ipv6.sysctl.icmpv6_time;
		struct icmpt_offender o = { ndt_peer, ndt_local, PACKET_HOST, 17, { 0, 7, 0, 9, 0, 8 }, 8 };
		struct flowi6 fl6 = {};
		// Stays negative when the route's prefix length is none of those listed, and the assertion
		// below then fails rather than testing against a wrong interval.
		int interval = -1;

		net->ipv6.sysctl.icmpv6_time = 250;
		icmpt_peer_reachable(&fx, &ndt_peer);
		fl6.daddr = ndt_peer;
		fl6.flowi6_oif = fx.dev->ifindex;
		// Returns a route with a reference held, so the prefix length has to be read before the
		// release below.
		struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
		KTEST_ASSERT(t, dst && !dst->error);
		for (const auto &iv : intervals)
			if (((struct rt6_info *)dst)->rt6i_dst.plen == iv.plen)
				interval = iv.interval;
		dst_release(dst);
		KTEST_ASSERT(t, interval > 0);

		// A quiet spell fills the bucket.
		msleep(7 * 1000);
		// Errors seen in each round. Round 0 sends ten at once and the burst lets six through.
		// Round 1 sends three after one interval and one passes. Round 2 sends three more with no
		// wait and finds the budget spent.
		int sent[3] = {};
		for (int round = 0; round < 3; round++) {
			// The extra 4 ms carry the wait past the end of the interval. It must stay short of
			// two intervals, or round 1 would let a second error through.
			if (round == 1)
				msleep((unsigned int)jiffies_to_msecs((unsigned long)interval) + 4);
			for (int i = 0; i < (round == 0 ? 10 : 3); i++) {
				struct sk_buff *skb = icmpt_offender_skb(fx.dev, &o);
				struct ndt_sent s;

				KTEST_ASSERT(t, skb);
				local_bh_disable();
				icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
				local_bh_enable();
				kfree_skb(skb);
				// Drains the device after every send, so that each error is counted in the round
				// that caused it.
				while (ndt_take(fx.dev, ICMPV6_DEST_UNREACH, &s))
					sent[round]++;
			}
		}
		KTEST_EXPECT_EQ(t, sent[0], 6);
		KTEST_EXPECT_EQ(t, sent[1], 1);
		KTEST_EXPECT_EQ(t, sent[2], 0);
		net->ipv6.sysctl.icmpv6_time = saved;
	}
	ndt_stop(&fx);
}

// An error refused by the outbound policy of its own flow still goes back when the offending
// flow's policy, reversed, admits ICMP; a blocking policy of that flow keeps it back.
static struct xfrm_policy *icmpt_policy(struct net *net, u8 proto, bool from_9, u8 action,
					u8 flags)
{
	// Makes an outbound policy for traffic to the peer and returns it with the caller's own
	// reference, or null if allocation or insertion fails. The caller must both delete it and put
	// it.
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);

	if (!pol)
		return nullptr;
	pol->family = AF_INET6;
	pol->selector.family = AF_INET6;
	memcpy(&pol->selector.daddr, &ndt_peer, sizeof(ndt_peer));
	pol->selector.prefixlen_d = 128;
	pol->selector.proto = proto;
	// The offender goes from port 7 to port 9, so its reversed key, the one icmpv6_route_lookup
	// tries second, has source port 9. The full mask asks for an exact match.
	if (from_9) {
		pol->selector.sport = htons(9);
		pol->selector.sport_mask = htons(0xffff);
	}
	pol->action = action;
	pol->flags = flags;
	if (xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0)) {
		// A policy has to be marked dead before its last reference goes. Deletion does that for an
		// inserted one, but this one never got into the table.
		pol->walk.dead = 1;
		xfrm_pol_put(pol);
		return nullptr;
	}
	return pol;
}

static void error_route_under_ipsec(struct ktest *t)
{
	enum : u8 { NONE, ADMITS_ICMP, ALLOWS, BLOCKS };
	// A blocked ICMPv6 flow gets -EPERM from the first lookup, which leaves the reversed flow as
	// the only way out; it needs a policy with the ICMP flag. In the last row the first lookup
	// succeeds, yet -EPERM for the reversed flow still releases that route and sends nothing. With
	// no policy at all the error goes out.
	static const struct {
		const char *name;
		bool block_icmp;
		u8 flow;
		bool sent;
	} rows[] = {
		{ "no policy", false, NONE, true },
		{ "ICMPv6 refused, nothing else", true, NONE, false },
		{ "ICMPv6 refused, the flow's policy admits ICMP", true, ADMITS_ICMP, true },
		{ "ICMPv6 refused, the flow's policy lacks the ICMP flag", true, ALLOWS, false },
		{ "the flow's policy blocks", false, BLOCKS, false },
	};
	struct ndt_fx fx;

	if (ndt_start(t, &fx)) {
		struct net *net = dev_net(fx.dev);
		int saved = net->ipv6.sysctl.icmpv6_time;

		net->ipv6.sysctl.icmpv6_time = 0;
		icmpt_peer_reachable(&fx, &ndt_peer);
		for (const auto &r : rows) {
			struct icmpt_offender o = { ndt_peer, ndt_local, PACKET_HOST, 17,
						    { 0, 7, 0, 9, 0, 8 }, 8 };
			struct xfrm_policy *icmp_pol = nullptr, *flow_pol = nullptr;
			struct ndt_sent s;

			if (r.block_icmp)
				icmp_pol = icmpt_policy(net, IPPROTO_ICMPV6, false, XFRM_POLICY_BLOCK, 0);
			if (r.flow != NONE)
				flow_pol = icmpt_policy(net, 17, true,
							r.flow == BLOCKS ? XFRM_POLICY_BLOCK : XFRM_POLICY_ALLOW,
							r.flow == ALLOWS ? 0 : XFRM_POLICY_ICMP);
			// Each policy must exist exactly when its row asks for it. Without this check a failed
			// insertion could pass for a result of the lookup.
			KTEST_EXPECT_MSG(t, !r.block_icmp == !icmp_pol && (r.flow == NONE) == !flow_pol,
					 "%s: policies not inserted", r.name);
			struct sk_buff *skb = icmpt_offender_skb(fx.dev, &o);
			KTEST_ASSERT(t, skb);
			netkit_flush(fx.dev);
			local_bh_disable();
			icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
			local_bh_enable();
			bool sent = ndt_take(fx.dev, ICMPV6_DEST_UNREACH, &s);
			KTEST_EXPECT_MSG(t, sent == r.sent, "%s: sent %d", r.name, sent);
			kfree_skb(skb);
			struct xfrm_policy *pols[] = { icmp_pol, flow_pol };

			for (struct xfrm_policy *pol : pols) {
				if (pol) {
					// Deletion takes the policy out of the table, and the put drops the reference
					// kept since allocation. Both happen within the row, so the next one starts
					// with no policy of this one.
					xfrm_policy_delete(pol, XFRM_POLICY_OUT);
					xfrm_pol_put(pol);
				}
			}
		}
		net->ipv6.sysctl.icmpv6_time = saved;
	}
	ndt_stop(&fx);
}

// The cases are static and referenced nowhere else, so a new one runs only once it is listed here.
KTEST_SUITE(net_icmpv6, KTEST_CASE(err_convert_table), KTEST_CASE(echo_reply),
	    KTEST_CASE(bad_messages_counted), KTEST_CASE(send_rules_table),
	    KTEST_CASE(quote_bounded), KTEST_CASE(error_source), KTEST_CASE(rate_limit),
	    KTEST_CASE(error_route_under_ipsec));
