// IPv6 datagram sockets' shared layer: the control messages a sender may pass and what they
// set, the control messages a reader asked for and their order, connect's refusals, and the
// records of the error queue and the path-MTU notice.
#include <net/ipv6.h>
#include <net/rawv6.h>
#include <net/tcp_states.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/rtnetlink.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include "ip6_dgram_fixture.h"
#include "datagram_internal.h"

static constinit const struct in6_addr lo6 = { .in6_u = { .u6_addr8 = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };

enum cmsg_kind {
	HOPLIMIT,
	TCLASS,
	DONTFRAG,
	FLOWINFO,
	PKTINFO,
	HOPOPTS,
	HOPOPTS_TWICE,
	RTHDR,
	DSTOPTS_2292_THEN_RTHDR,
	OTHER_TYPE,
	OTHER_LEVEL,
	SHORT_HEADER,
	OVERRUN,
};

// Control messages a sender may pass: each row one message (or a short sequence), the result
// of the parse and the setting it makes.
static void send_ctl_rules(struct ktest *t)
{
	static const struct {
		const char *what;
		enum cmsg_kind kind;
		int val;
		size_t len; // cmsg_len override, 0: right length
		int err;
	} rows[] = {
		{ "hop limit 5", HOPLIMIT, 5, 0, 0 },
		{ "hop limit -1", HOPLIMIT, -1, 0, 0 },
		{ "hop limit 256", HOPLIMIT, 256, 0, -EINVAL },
		{ "hop limit, 20 bytes", HOPLIMIT, 5, 20, -EINVAL },
		{ "traffic class 0x28", TCLASS, 0x28, 0, 0 },
		{ "traffic class -2", TCLASS, -2, 0, -EINVAL },
		{ "don't fragment 1", DONTFRAG, 1, 0, 0 },
		{ "don't fragment 2", DONTFRAG, 2, 0, -EINVAL },
		{ "flow information", FLOWINFO, 0x12345, 0, 0 },
		{ "packet info: loopback, ::", PKTINFO, 1, 0, 0 },
		{ "packet info: no such interface", PKTINFO, 999, 0, -ENODEV },
		{ "packet info: foreign source", PKTINFO, -1, 0, -EINVAL },
		{ "packet info: link-local without interface", PKTINFO, -2, 0, -EINVAL },
		{ "hop-by-hop header", HOPOPTS, 0, 0, 0 },
		{ "hop-by-hop header longer than the message", HOPOPTS, 1, 0, -EINVAL },
		{ "two hop-by-hop headers", HOPOPTS_TWICE, 0, 0, -EINVAL },
		{ "routing header type 2", RTHDR, 2, 0, 0 },
		{ "routing header type 0", RTHDR, 0, 0, -EINVAL },
		{ "old destination options, then routing header", DSTOPTS_2292_THEN_RTHDR, 0, 0, 0 },
		{ "unknown type at level 41", OTHER_TYPE, 9, 0, -EINVAL },
		{ "other level", OTHER_LEVEL, 9, 0, 0 },
		{ "header shorter than a header", SHORT_HEADER, 0, 11, -EINVAL },
		{ "length past the buffer", OVERRUN, 5, 200, -EINVAL },
	};
	struct sock *sk = dg6_sk_new(253, false);

	KTEST_ASSERT(t, sk);
	for (const auto &r : rows) {
		struct dg6_cbuf cb = {};
		struct ipv6_txoptions opt = {};
		struct flowi6 fl6 = {};
		struct msghdr msg = {};
		int hlimit = -7, tclass = -7, dontfrag = -7;
		int v = r.val;
		u8 hdr[24] = {};

		switch (r.kind) {
		case HOPLIMIT:
		case OVERRUN:
			dg6_cbuf_add(&cb, SOL_IPV6, IPV6_HOPLIMIT, &v, 4, r.len);
			break;
		case TCLASS:
			dg6_cbuf_add(&cb, SOL_IPV6, IPV6_TCLASS, &v, 4);
			break;
		case DONTFRAG:
			dg6_cbuf_add(&cb, SOL_IPV6, IPV6_DONTFRAG, &v, 4);
			break;
		case FLOWINFO: {
			__be32 info = htonl((u32)v);

			dg6_cbuf_add(&cb, SOL_IPV6, IPV6_SET_RXFLOW, &info, 4);
			break;
		}
		case PKTINFO: {
			struct in6_pktinfo pi = {};

			if (v > 0) {
				pi.ipi6_ifindex = v == 1 ? init_net.loopback_dev->ifindex : v;
			} else if (v == -1) {
				pi.ipi6_addr = dg6_addr(0x77);
			} else {
				pi.ipi6_addr.s6_addr[0] = 0xfe;
				pi.ipi6_addr.s6_addr[1] = 0x80;
				pi.ipi6_addr.s6_addr[15] = 1;
			}
			dg6_cbuf_add(&cb, SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
			break;
		}
		case HOPOPTS:
			hdr[1] = (u8)v; // hdrlen: 8 bytes, or 16 in a message of 8
			hdr[2] = 1; // PadN of 4
			hdr[3] = 4;
			dg6_cbuf_add(&cb, SOL_IPV6, IPV6_HOPOPTS, hdr, 8);
			break;
		case HOPOPTS_TWICE:
			hdr[2] = 1;
			hdr[3] = 4;
			dg6_cbuf_add(&cb, SOL_IPV6, IPV6_HOPOPTS, hdr, 8);
			dg6_cbuf_add(&cb, SOL_IPV6, IPV6_2292_HOPOPTS, hdr, 8);
			break;
		case RTHDR:
			hdr[1] = 2;
			hdr[2] = (u8)v;
			hdr[3] = 1;
			dg6_cbuf_add(&cb, SOL_IPV6, IPV6_RTHDR, hdr, 24);
			break;
		case DSTOPTS_2292_THEN_RTHDR: {
			u8 dst[8] = { 0, 0, 1, 4 };

			dg6_cbuf_add(&cb, SOL_IPV6, IPV6_2292_DSTOPTS, dst, 8);
			hdr[1] = 2;
			hdr[2] = 2;
			hdr[3] = 1;
			dg6_cbuf_add(&cb, SOL_IPV6, IPV6_2292_RTHDR, hdr, 24);
			break;
		}
		case OTHER_TYPE:
			dg6_cbuf_add(&cb, SOL_IPV6, v, &v, 4);
			break;
		case OTHER_LEVEL:
			dg6_cbuf_add(&cb, SOL_IP, v, &v, 4);
			break;
		case SHORT_HEADER:
			dg6_cbuf_add(&cb, SOL_IPV6, IPV6_HOPLIMIT, &v, 4, r.len);
			break;
		}
		msg.msg_control = cb.b;
		msg.msg_controllen = cb.used;
		int err = ip6_datagram_send_ctl(&init_net, sk, &msg, &fl6, &opt, &hlimit, &tclass,
						&dontfrag);
		KTEST_EXPECT_MSG(t, err == r.err, "%s: %d, want %d", r.what, err, r.err);
		if (err)
			continue;
		switch (r.kind) {
		case HOPLIMIT:
			KTEST_EXPECT_EQ(t, hlimit, r.val);
			break;
		case TCLASS:
			KTEST_EXPECT_EQ(t, tclass, r.val);
			break;
		case DONTFRAG:
			KTEST_EXPECT_EQ(t, dontfrag, r.val);
			break;
		case FLOWINFO:
			KTEST_EXPECT_EQ(t, fl6.flowlabel, htonl(0x12345));
			break;
		case PKTINFO:
			KTEST_EXPECT_EQ(t, fl6.flowi6_oif, init_net.loopback_dev->ifindex);
			KTEST_EXPECT(t, ipv6_addr_any(&fl6.saddr));
			break;
		case HOPOPTS:
			KTEST_EXPECT(t, opt.hopopt == (struct ipv6_opt_hdr *)CMSG_DATA((struct cmsghdr *)cb.b));
			KTEST_EXPECT_EQ(t, opt.opt_nflen, 8);
			break;
		case RTHDR:
			KTEST_EXPECT(t, opt.srcrt != nullptr);
			KTEST_EXPECT_EQ(t, opt.opt_nflen, 24);
			KTEST_EXPECT_EQ(t, opt.opt_flen, 0);
			break;
		case DSTOPTS_2292_THEN_RTHDR:
			// The old-style header before a routing header belongs in front of it.
			KTEST_EXPECT(t, opt.dst0opt != nullptr && opt.dst1opt == nullptr);
			KTEST_EXPECT_EQ(t, opt.opt_nflen, 32);
			KTEST_EXPECT_EQ(t, opt.opt_flen, 0);
			break;
		default:
			KTEST_EXPECT_EQ(t, hlimit, -7);
			KTEST_EXPECT_EQ(t, tclass, -7);
			break;
		}
	}
	dg6_sk_free(sk);
}

// Extension headers in control messages need the raw-packet capability.
static void send_ctl_needs_net_raw(struct ktest *t)
{
	struct sock *sk = dg6_sk_new(253, false);
	struct dg6_cbuf cb = {};
	struct ipv6_txoptions opt = {};
	struct flowi6 fl6 = {};
	struct msghdr msg = {};
	int junk;
	u8 dst[8] = { 0, 0, 1, 4 };

	KTEST_ASSERT(t, sk);
	dg6_cbuf_add(&cb, SOL_IPV6, IPV6_DSTOPTS, dst, 8);
	msg.msg_control = cb.b;
	msg.msg_controllen = cb.used;

	struct cred *c = prepare_creds();
	KTEST_ASSERT(t, c);
	cap_lower(c->cap_effective, CAP_NET_RAW);
	const struct cred *old = override_creds(c);
	int err = ip6_datagram_send_ctl(&init_net, sk, &msg, &fl6, &opt, &junk, &junk, &junk);
	revert_creds(old);
	put_cred(c);
	KTEST_EXPECT_EQ(t, err, -EPERM);

	KTEST_EXPECT_EQ(t, ip6_datagram_send_ctl(&init_net, sk, &msg, &fl6, &opt, &junk, &junk,
						 &junk),
			0);
	KTEST_EXPECT_EQ(t, opt.opt_flen, 8);
	dg6_sk_free(sk);
}

// A packet-info source may be an anycast address this host holds (on the named interface, or
// on any when none is named), never one it does not.
static void send_ctl_anycast_source(struct ktest *t)
{
	const struct in6_addr acast = dg6_addr(0xac), other = dg6_addr(0xad);
	struct inet6_dev *idev = in6_dev_get(init_net.loopback_dev);
	struct sock *sk = dg6_sk_new(253, false);
	const int lo = init_net.loopback_dev->ifindex;
	static const struct {
		const char *what;
		bool joined;
		bool name_lo;
		int err;
	} rows[] = {
		{ "joined, on its interface", true, true, 0 },
		{ "joined, no interface named", true, false, 0 },
		{ "not joined", false, true, -EINVAL },
	};

	KTEST_ASSERT(t, sk && idev);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, __ipv6_dev_ac_inc(idev, &acast), 0);
	rtnl_unlock();
	for (const auto &r : rows) {
		struct dg6_cbuf cb = {};
		struct ipv6_txoptions opt = {};
		struct flowi6 fl6 = {};
		struct msghdr msg = {};
		struct in6_pktinfo pi = {};
		int junk;

		pi.ipi6_addr = r.joined ? acast : other;
		pi.ipi6_ifindex = r.name_lo ? lo : 0;
		dg6_cbuf_add(&cb, SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
		msg.msg_control = cb.b;
		msg.msg_controllen = cb.used;
		int err = ip6_datagram_send_ctl(&init_net, sk, &msg, &fl6, &opt, &junk, &junk, &junk);
		KTEST_EXPECT_MSG(t, err == r.err, "%s: %d, want %d", r.what, err, r.err);
		if (!err)
			KTEST_EXPECT_MSG(t, ipv6_addr_equal(&fl6.saddr, &acast), "%s: source %pI6c",
					 r.what, &fl6.saddr);
	}
	rtnl_lock();
	KTEST_EXPECT_EQ(t, __ipv6_dev_ac_dec(idev, &acast), 0);
	rtnl_unlock();
	in6_dev_put(idev);
	dg6_sk_free(sk);
}

// A packet ::2 -> ::1 with hop-by-hop options, destination options, a routing header and
// destination options again (each 8 bytes but the routing header's 24), then 4 payload bytes.
static struct sk_buff *packet_with_exthdrs(u32 flowlabel, u8 tclass)
{
	u8 body[8 + 8 + 24 + 8 + 4] = {};
	u8 *p = body;
	const struct in6_addr a2 = dg6_addr(2), a1 = dg6_addr(1);
	struct sk_buff *skb;

	p[0] = NEXTHDR_DEST; // hop-by-hop, PadN
	p[2] = 1;
	p[3] = 4;
	p += 8;
	p[0] = NEXTHDR_ROUTING; // destination options before the routing header
	p[2] = 1;
	p[3] = 4;
	p[7] = 0xd0;
	p += 8;
	p[0] = NEXTHDR_DEST; // routing header type 2
	p[1] = 2;
	p[2] = 2;
	p += 24;
	p[0] = 253; // destination options after it
	p[2] = 1;
	p[3] = 4;
	p[7] = 0xd1;
	p += 8;
	memcpy(p, "\x12\x34\x56\x78", 4);

	skb = dg6_packet(init_net.loopback_dev, NEXTHDR_HOP, &a2, &a1, body, sizeof(body), 33, tclass,
			 flowlabel);
	if (!skb)
		return nullptr;
	IP6CB(skb)->hop = 40;
	IP6CB(skb)->dst0 = 48;
	IP6CB(skb)->srcrt = 56;
	IP6CB(skb)->dst1 = 80;
	IP6CB(skb)->lastopt = 80;
	// The reader's data (and the transport header) start after the last header.
	skb_pull(skb, 48);
	skb_reset_transport_header(skb);
	return skb;
}

// The messages a reader asked for come in their fixed order, headers in packet order.
static void recv_ctl_order(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 rxopt; // of ipv6_pinfo.rxopt.all
		u32 flowlabel;
		u8 tclass;
		int types[8]; // expected types, 0-terminated
	} rows[] = {
		// rxhlim, rxtclass, hopopts
		{ "hop limit, class, hop-by-hop", 0x0010 | 0x0800 | 0x0040, 0, 0x28, { 52, 67, 54 } },
		// rxflow: class and label, when not both zero
		{ "flow information", 0x0400, 0xabcde, 0x28, { 11 } },
		{ "zero flow information", 0x0400, 0, 0, { 0 } },
		// dstopts and srcrt: headers in the order the packet carries them
		{ "destination options and routing header", 0x0100 | 0x0001, 0, 0, { 59, 57, 59 } },
		// rxinfo comes first, rxoinfo after the headers, then origdstaddr
		{ "packet info, both names, original destination", 0x0004 | 0x0008 | 0x2000, 0, 0,
		  { 50, 2, 74 } },
		// the old names: hop limit, hop-by-hop, options before and after the routing
		// header around the routing header
		{ "old names", 0x0020 | 0x0080 | 0x0200 | 0x0002, 0, 0, { 8, 3, 4, 5, 4 } },
	};

	for (const auto &r : rows) {
		struct sock *sk = dg6_sk_new(253, false);
		struct sk_buff *skb = packet_with_exthdrs(r.flowlabel, r.tclass);
		u8 control[512] __attribute__((aligned(4))) = {};
		struct msghdr msg = {};
		int n = 0;

		KTEST_ASSERT(t, sk && skb);
		inet6_sk(sk)->rxopt.all = r.rxopt;
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
		{
			dg6_kernel_ds ds;

			ip6_datagram_recv_ctl(sk, &msg, skb);
		}
		size_t used = sizeof(control) - msg.msg_controllen;
		for (;; n++) {
			int level, type;
			size_t len;
			u8 *data = (u8 *)dg6_cmsg_nth(control, used, n, &level, &type, &len);

			if (!data)
				break;
			KTEST_EXPECT_EQ(t, level, SOL_IPV6);
			KTEST_EXPECT_MSG(t, n < 8 && type == r.types[n], "%s: message %d is %d",
					 r.what, n, type);
			if (type == 52 || type == 8)
				KTEST_EXPECT_EQ(t, *(int *)data, 33);
			if (type == 67)
				KTEST_EXPECT_EQ(t, *(int *)data, 0x28);
			if (type == 11)
				KTEST_EXPECT_EQ(t, *(__be32 *)data, htonl(0x02800000 | 0xabcde));
			if (type == 57 || type == 5)
				KTEST_EXPECT_EQ(t, len, 24u);
			if (type == 59)
				KTEST_EXPECT_EQ(t, data[7], n == 0 ? 0xd0 : 0xd1);
			if (type == 50) {
				struct in6_pktinfo *pi = (struct in6_pktinfo *)data;
				const struct in6_addr a1 = dg6_addr(1);

				KTEST_EXPECT(t, ipv6_addr_equal(&pi->ipi6_addr, &a1));
				KTEST_EXPECT_EQ(t, pi->ipi6_ifindex, init_net.loopback_dev->ifindex);
			}
			if (type == 74)
				KTEST_EXPECT_EQ(t, ((struct sockaddr_in6 *)data)->sin6_port,
						htons(0x5678));
		}
		int want = 0;
		while (want < 8 && r.types[want])
			want++;
		KTEST_EXPECT_MSG(t, n == want, "%s: %d messages, want %d", r.what, n, want);
		kfree_skb(skb);
		dg6_sk_free(sk);
	}
}

// Connect's refusals that come before any route is looked for.
static void connect_refusals(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 family;
		int addr_len;
		int addr; // 0 ::ffff:192.0.2.1, 1 fe80::1, 2 2001:db8::1
		u32 scope;
		int bound_dev;
		bool v6only;
		int err;
	} rows[] = {
		{ "IPv4 address on an IPv6-only socket", AF_INET, 16, 0, 0, 0, true, -EAFNOSUPPORT },
		{ "short address", AF_INET6, 20, 2, 0, 0, false, -EINVAL },
		{ "other family", 3, 28, 2, 0, 0, false, -EAFNOSUPPORT },
		{ "mapped peer on an IPv6-only socket", AF_INET6, 28, 0, 0, 0, true, -ENETUNREACH },
		{ "link-local without scope", AF_INET6, 28, 1, 0, 0, false, -EINVAL },
		{ "link-local, scope against the bound interface", AF_INET6, 28, 1, 2, 3, false,
		  -EINVAL },
	};

	for (const auto &r : rows) {
		struct sock *sk = dg6_sk_new(253, false);
		u8 addr[28] = {};
		struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)addr;

		KTEST_ASSERT(t, sk);
		sk->sk_ipv6only = r.v6only;
		sk->sk_bound_dev_if = r.bound_dev;
		sin6->sin6_family = r.family;
		if (r.addr == 0)
			ipv6_addr_set_v4mapped(htonl(0xc0000201), &sin6->sin6_addr);
		else if (r.addr == 1) {
			sin6->sin6_addr.s6_addr[0] = 0xfe;
			sin6->sin6_addr.s6_addr[1] = 0x80;
			sin6->sin6_addr.s6_addr[15] = 1;
		} else {
			sin6->sin6_addr = dg6_addr(1);
		}
		sin6->sin6_scope_id = r.scope;
		int err = ip6_datagram_connect(sk, (struct sockaddr *)addr, r.addr_len);
		KTEST_EXPECT_MSG(t, err == r.err, "%s: %d, want %d", r.what, err, r.err);
		KTEST_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
		// Raw and ping sockets take IPv6 addresses only.
		if (r.family == AF_INET)
			KTEST_EXPECT_EQ(t, ip6_datagram_connect_v6_only(sk, (struct sockaddr *)addr,
									r.addr_len),
					-EAFNOSUPPORT);
		dg6_sk_free(sk);
	}
}

// Local errors are queued only when asked for, with the destination, port and MTU; the reader
// gets no offender for them.
static void local_error_record(struct ktest *t)
{
	struct sock *sk = dg6_sk_new(253, false);
	struct flowi6 fl6 = {};
	struct dg6_err e;

	KTEST_ASSERT(t, sk);
	fl6.daddr = dg6_addr(7);
	fl6.fl6_dport = htons(7777);

	ipv6_local_error(sk, EMSGSIZE, &fl6, 1280);
	KTEST_EXPECT(t, skb_queue_empty(&sk->sk_error_queue));

	inet6_sk(sk)->recverr = 1;
	ipv6_local_error(sk, EMSGSIZE, &fl6, 1280);
	dg6_sk_read_err(sk, &e);
	KTEST_EXPECT_EQ(t, e.ret, 0);
	KTEST_EXPECT(t, e.flags & MSG_ERRQUEUE);
	KTEST_ASSERT(t, e.have_ee);
	KTEST_EXPECT_EQ(t, e.ee.ee_errno, (u32)EMSGSIZE);
	KTEST_EXPECT_EQ(t, e.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
	KTEST_EXPECT_EQ(t, e.ee.ee_type, 0);
	KTEST_EXPECT_EQ(t, e.ee.ee_code, 0);
	KTEST_EXPECT_EQ(t, e.ee.ee_info, 1280u);
	KTEST_EXPECT_EQ(t, e.offender.sin6_family, 0);
	KTEST_EXPECT(t, ipv6_addr_any(&e.offender.sin6_addr));
	KTEST_EXPECT_EQ(t, e.from.sin6_family, AF_INET6);
	KTEST_EXPECT(t, ipv6_addr_equal(&e.from.sin6_addr, &fl6.daddr));
	KTEST_EXPECT_EQ(t, e.from.sin6_port, htons(7777));

	dg6_sk_read_err(sk, &e);
	KTEST_EXPECT_EQ(t, e.ret, -EAGAIN);

	// Turning extended errors off drops what is queued.
	ipv6_local_error(sk, EMSGSIZE, &fl6, 1280);
	KTEST_EXPECT_EQ(t, dg6_sk_setint(sk, SOL_IPV6, IPV6_SET_RECVERR, 0), 0);
	KTEST_EXPECT(t, skb_queue_empty(&sk->sk_error_queue));
	dg6_sk_free(sk);
}

// An ICMPv6 record read with a short buffer: truncated, with the sender's control messages
// in front of the record when the socket asked for any.
static void icmp_error_record(struct ktest *t)
{
	const struct in6_addr router = dg6_addr(0x99), peer = dg6_addr(9);
	struct sock *sk = dg6_sk_new(253, false);
	struct sk_buff *skb;
	struct dg6_err e;
	size_t clen;

	KTEST_ASSERT(t, sk);
	inet6_sk(sk)->recverr = 1;
	inet6_sk(sk)->rxopt.bits.rxinfo = 1;
	skb = dg6_icmp_error(&router, &lo6, &lo6, &peer, 17, ICMPV6_DEST_UNREACH,
			     ICMPV6_PORT_UNREACH, 0, 100);
	KTEST_ASSERT(t, skb);
	ipv6_icmp_error(sk, skb, ECONNREFUSED, htons(53), 0, skb->data + 40);
	kfree_skb(skb);

	dg6_sk_read_err(sk, &e, 10);
	KTEST_EXPECT_EQ(t, e.ret, 10);
	KTEST_EXPECT(t, e.flags & MSG_TRUNC);
	KTEST_EXPECT(t, e.flags & MSG_ERRQUEUE);
	KTEST_EXPECT_EQ(t, e.data[9], 9);
	KTEST_ASSERT(t, e.have_ee);
	KTEST_EXPECT_EQ(t, e.ee.ee_errno, (u32)ECONNREFUSED);
	KTEST_EXPECT_EQ(t, e.ee.ee_origin, SO_EE_ORIGIN_ICMP6);
	KTEST_EXPECT_EQ(t, e.ee.ee_type, ICMPV6_DEST_UNREACH);
	KTEST_EXPECT_EQ(t, e.ee.ee_code, ICMPV6_PORT_UNREACH);
	KTEST_EXPECT(t, ipv6_addr_equal(&e.from.sin6_addr, &peer));
	KTEST_EXPECT_EQ(t, e.from.sin6_port, htons(53));
	KTEST_EXPECT_EQ(t, e.offender.sin6_family, AF_INET6);
	KTEST_EXPECT(t, ipv6_addr_equal(&e.offender.sin6_addr, &router));

	int level = 0, type = 0;
	KTEST_EXPECT(t, dg6_cmsg_nth(e.control, e.control_used, 0, &level, &type, &clen));
	KTEST_EXPECT_EQ(t, type, IPV6_PKTINFO);

	// Without extended errors nothing is queued.
	inet6_sk(sk)->recverr = 0;
	skb = dg6_icmp_error(&router, &lo6, &lo6, &peer, 17, ICMPV6_DEST_UNREACH,
			     ICMPV6_PORT_UNREACH, 0, 8);
	KTEST_ASSERT(t, skb);
	ipv6_icmp_error(sk, skb, ECONNREFUSED, htons(53), 0, skb->data + 40);
	kfree_skb(skb);
	KTEST_EXPECT(t, skb_queue_empty(&sk->sk_error_queue));
	dg6_sk_free(sk);
}

// The path-MTU notice: kept only when asked for, the newest replaces the older, read once.
static void path_mtu_notice(struct ktest *t)
{
	struct sock *sk = dg6_sk_new(253, false);
	struct flowi6 fl6 = {};
	struct sockaddr_in6 from = {};
	u8 control[96] __attribute__((aligned(4))) = {};
	size_t used = 0, clen = 0;
	u8 buf[8];

	KTEST_ASSERT(t, sk);
	fl6.daddr = dg6_addr(5);
	fl6.flowi6_oif = 3;
	ipv6_local_rxpmtu(sk, &fl6, 1400);
	KTEST_EXPECT(t, inet6_sk(sk)->rxpmtu == nullptr);

	KTEST_EXPECT_EQ(t, dg6_sk_setint(sk, SOL_IPV6, IPV6_RECVPATHMTU, 1), 0);
	ipv6_local_rxpmtu(sk, &fl6, 1400);
	fl6.daddr = dg6_addr(6);
	ipv6_local_rxpmtu(sk, &fl6, 1300);

	KTEST_EXPECT_EQ(t, dg6_sk_recv(sk, buf, sizeof(buf), 0, &from, control, sizeof(control),
				       nullptr, &used),
			0);
	struct ip6_mtuinfo *mi =
		(struct ip6_mtuinfo *)dg6_cmsg_find(control, used, SOL_IPV6, IPV6_PATHMTU, &clen);
	KTEST_ASSERT(t, mi && clen == sizeof(*mi));
	KTEST_EXPECT_EQ(t, mi->ip6m_mtu, 1300u);
	KTEST_EXPECT(t, ipv6_addr_equal(&mi->ip6m_addr.sin6_addr, &fl6.daddr));
	KTEST_EXPECT_EQ(t, mi->ip6m_addr.sin6_scope_id, 3u);
	KTEST_EXPECT(t, ipv6_addr_equal(&from.sin6_addr, &fl6.daddr));

	// Nothing left: the receive call goes on to the (empty) receive queue.
	KTEST_EXPECT_EQ(t, dg6_sk_recv(sk, buf, sizeof(buf)), -EAGAIN);
	{
		dg6_kernel_ds ds;
		struct msghdr msg = {};
		int alen;

		KTEST_EXPECT_EQ(t, ipv6_recv_rxpmtu(sk, &msg, 8, &alen), -EAGAIN);
	}
	dg6_sk_free(sk);
}

KTEST_SUITE(ip6_datagram,
	KTEST_CASE(send_ctl_rules),
	KTEST_CASE(send_ctl_needs_net_raw),
	KTEST_CASE(send_ctl_anycast_source),
	KTEST_CASE(recv_ctl_order),
	KTEST_CASE(connect_refusals),
	KTEST_CASE(local_error_record),
	KTEST_CASE(icmp_error_record),
	KTEST_CASE(path_mtu_notice));
