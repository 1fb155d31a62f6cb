// The IPv4 output path through real packets: a test Ethernet device (no ARP) records every
// frame it is asked to send, a packet handler on it sees the copies looped back to the host.
// Datagrams are built by the datagram builder on an AF_INET datagram socket of the test, over
// routes the routing code resolves or over hand-made entries where a case needs a route MTU
// other than the device's.
//
// Checked: header fields and identifiers, the path-MTU modes as the builder sees them,
// fragmentation on both paths (offsets, MF, lengths, payload, counters) with its refusals,
// corking (push, flush, probe, size limit, the offload choice kept per datagram), the
// transmit-code mapping of ip_send_skb, ip_queue_xmit, and the loop-back copies of broadcast
// and multicast output.
#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <net/icmp.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <norvo/inetdevice.h>
#include <norvo/in.h>
#include <norvo/ip.h>
#include <norvo/if_packet.h>
#include <norvo/netfilter.h>
#include <norvo/net.h>
#include <norvo/err.h>
#include <norvo/jiffies.h>
#include <norvo/ktest.h>
#include <asm/uaccess.h>
#include "../core/dev_path_fixture.h"
#include "ip_output_internal.h"
#include "../core/net_testkit.h"

#define IP4(a, b, c, d) htonl(((u32)(a) << 24) | ((b) << 16) | ((c) << 8) | (d))

static const __be32 ipo_local = IP4(10, 77, 0, 1);
static const __be32 ipo_peer = IP4(10, 77, 0, 2);
static const __be32 ipo_bcast = IP4(10, 77, 0, 255);

// The payload every case sends: offset i holds ipo_pat(i), so a frame's data shows where in
// the datagram it came from.
static u8 ipo_pat(unsigned int i)
{
	return (u8)(i * 7 + 3);
}

static u8 ipo_data[8192];

static u64 ipo_stat(int field)
{
	return netkit_mib_sum(init_net.mib.ip_statistics, field);
}

// ---- fixture --------------------------------------------------------------------------------

struct ipo_fx {
	struct net_device *dev;
	struct socket *sock;
	struct sock *sk;
};

static bool ipo_setup(struct ktest *t, struct ipo_fx *fx)
{
	memset(fx, 0, sizeof(*fx));
	for (unsigned int i = 0; i < sizeof(ipo_data); i++)
		ipo_data[i] = ipo_pat(i);
	fx->dev = tdev_create(0);
	KTEST_EXPECT(t, fx->dev != NULL);
	if (!fx->dev)
		return false;
	// The frames the device is given are the IPv4 cases' alone.
	tdev_ipv6_off(fx->dev);
	KTEST_EXPECT_EQ(t, tdev_up(fx->dev), 0);
	KTEST_EXPECT_EQ(t, netkit_ifa_add(fx->dev, ipo_local, 24), 0);
	fx->sock = netkit_socket(t, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	if (t->failed)
		return false;
	fx->sk = fx->sock->sk;
	inet_sk(fx->sk)->pmtudisc = IP_PMTUDISC_DONT;
	return true;
}

static void ipo_teardown(struct ipo_fx *fx)
{
	if (fx->sock)
		sock_release(fx->sock);
	if (fx->dev)
		tdev_destroy(fx->dev);
}

static void ipo_run(struct ktest *t, void (*body)(struct ktest *, struct ipo_fx *))
{
	static struct ipo_fx fx;

	if (ipo_setup(t, &fx))
		body(t, &fx);
	ipo_teardown(&fx);
}

static void ipo_set_mtu(struct ktest *t, struct ipo_fx *fx, int mtu)
{
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_set_mtu(fx->dev, mtu), 0);
	rtnl_unlock();
}

static struct sk_buff_head *ipo_sent(struct ipo_fx *fx)
{
	return &netkit(fx->dev)->sent;
}

// A route of the routing code from the test device's address.
static struct rtable *ipo_route(struct ipo_fx *fx, __be32 daddr, struct flowi4 *fl4)
{
	memset(fl4, 0, sizeof(*fl4));
	fl4->daddr = daddr;
	fl4->flowi4_oif = fx->dev->ifindex;
	fl4->flowi4_proto = IPPROTO_UDP;
	return ip_route_output_key(&init_net, fl4);
}

// A hand-made unicast route through the test device whose path MTU is pmtu (0: the device's).
static struct rtable *ipo_handmade(struct ipo_fx *fx, unsigned int pmtu, struct flowi4 *fl4,
				   __be32 daddr = ipo_peer)
{
	struct rtable *rt = rt_dst_alloc(fx->dev, false, false, false);

	if (!rt)
		return NULL;
	rt->rt_type = RTN_UNICAST;
	rt->dst.output = ip_output;
	if (pmtu) {
		rt->rt_pmtu = pmtu;
		rt->dst.expires = jiffies + 100 * HZ;
	}
	memset(fl4, 0, sizeof(*fl4));
	fl4->saddr = ipo_local;
	fl4->daddr = daddr;
	fl4->flowi4_proto = IPPROTO_UDP;
	return rt;
}

static void ipo_ipc(struct ipcm_cookie *ipc, __be32 daddr)
{
	memset(ipc, 0, sizeof(*ipc));
	ipc->addr = daddr;
	ipc->tos = -1;
}

// One datagram of len pattern bytes built with ip_make_skb and sent; the route is taken over.
static int ipo_send_rt(struct ipo_fx *fx, struct rtable *rt, struct flowi4 *fl4, int len,
		       struct ipcm_cookie *ipc_in = NULL)
{
	struct ipcm_cookie ipc;

	if (ipc_in)
		ipc = *ipc_in;
	else
		ipo_ipc(&ipc, fl4->daddr);
	struct sk_buff *skb =
		ip_make_skb(fx->sk, fl4, ip_reply_glue_bits, ipo_data, len, 0, &ipc, &rt, 0);
	if (rt)
		ip_rt_put(rt);
	if (IS_ERR(skb))
		return (int)PTR_ERR(skb);
	if (!skb)
		return 0;
	return ip_send_skb(&init_net, skb);
}

static int ipo_send(struct ktest *t, struct ipo_fx *fx, __be32 daddr, int len,
		    struct ipcm_cookie *ipc = NULL)
{
	struct flowi4 fl4;
	struct rtable *rt = ipo_route(fx, daddr, &fl4);

	KTEST_EXPECT(t, !IS_ERR(rt));
	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	return ipo_send_rt(fx, rt, &fl4, len, ipc);
}

// A received or sent frame, flattened: the IPv4 header follows the Ethernet header.
struct ipo_frame {
	u8 buf[8192];
	unsigned int len; // of the IPv4 packet
	struct iphdr *iph;
	u16 gso_size;
	u32 priority;
	u32 mark;
};

// What the cases take sent packets into: one case runs at a time, so they share these instead
// of each keeping 8 KB of its own in the test image, which must still load into 32 MB.
static struct ipo_frame ipo_case_frames[2];

static bool ipo_take(struct ktest *t, struct ipo_fx *fx, struct ipo_frame *f)
{
	struct sk_buff *skb = skb_dequeue(ipo_sent(fx));

	KTEST_EXPECT(t, skb != NULL);
	if (!skb)
		return false;
	bool ok = skb->len >= ETH_HLEN + sizeof(struct iphdr) && skb->len - ETH_HLEN <= sizeof(f->buf);
	KTEST_EXPECT(t, ok);
	if (ok) {
		f->len = skb->len - ETH_HLEN;
		KTEST_EXPECT_EQ(t, skb_copy_bits(skb, ETH_HLEN, f->buf, (int)f->len), 0);
		f->iph = (struct iphdr *)f->buf;
		f->gso_size = skb_shinfo(skb)->gso_size;
		f->priority = skb->priority;
		f->mark = skb->mark;
		KTEST_EXPECT_EQ(t, ntohs(((struct ethhdr *)skb->data)->h_proto), ETH_P_IP);
	}
	kfree_skb(skb);
	return ok;
}

// Takes count frames and checks that they are a valid fragment train of total data bytes from
// the pattern at base_off: header checksums, lengths, offsets in order, MF on all but the last
// (all of them when last_mf), data in place. data_len[] receives each fragment's data length.
static void ipo_expect_train(struct ktest *t, struct ipo_fx *fx, int count, unsigned int total,
			     unsigned int base_off, bool last_mf, const unsigned int *data_len)
{
	static struct ipo_frame f;
	unsigned int off = base_off;

	KTEST_EXPECT_EQ(t, (int)skb_queue_len(ipo_sent(fx)), count);
	for (int i = 0; i < count; i++) {
		if (!ipo_take(t, fx, &f))
			return;
		struct iphdr *iph = f.iph;
		unsigned int hlen = iph->ihl * 4u;
		KTEST_EXPECT_EQ(t, iph->version, 4);
		KTEST_EXPECT_EQ(t, ip_fast_csum(iph, iph->ihl), 0);
		KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), f.len);
		u16 fo = ntohs(iph->frag_off);
		KTEST_EXPECT_EQ(t, (fo & IP_OFFSET) * 8u, off);
		bool mf = fo & IP_MF;
		KTEST_EXPECT_EQ(t, mf, i < count - 1 || last_mf);
		unsigned int dlen = f.len - hlen;
		if (data_len)
			KTEST_EXPECT_EQ(t, dlen, data_len[i]);
		if (i < count - 1)
			KTEST_EXPECT_EQ(t, dlen % 8, 0u);
		bool same = true;
		for (unsigned int j = 0; j < dlen; j++)
			if (f.buf[hlen + j] != ipo_pat(off - base_off + j))
				same = false;
		KTEST_EXPECT_MSG(t, same, "fragment %d carries the wrong data", i);
		off += dlen;
	}
	KTEST_EXPECT_EQ(t, off - base_off, total);
}

// ---- header fields and identifiers ----------------------------------------------------------

static void header_fields_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		s16 uc_ttl;
		u8 sk_tos;
		u8 ipc_ttl;
		s16 ipc_tos;
		char ipc_prio;
		u32 sk_prio;
		u8 want_ttl;
		u8 want_tos;
		u32 want_prio;
	} cases[] = {
		{ -1, 0, 0, -1, 0, 0, 64, 0, 0 },	// the namespace default TTL
		{ 5, 0x10, 0, -1, 0, 6, 5, 0x10, 6 },	// the socket's TTL, TOS and priority
		{ 5, 0x10, 9, 0x28, 3, 6, 9, 0x28, 3 }, // a send's own settings win
		{ -1, 0x10, 0, 0x28, 0, 6, 64, 0x28, 0 }, // a send's TOS brings its priority along
	};
	struct ipo_frame &f = ipo_case_frames[0];
	struct inet_sock *inet = inet_sk(fx->sk);

	for (const auto &c : cases) {
		struct ipcm_cookie ipc;

		inet->uc_ttl = c.uc_ttl;
		inet->tos = c.sk_tos;
		fx->sk->sk_priority = c.sk_prio;
		ipo_ipc(&ipc, ipo_peer);
		ipc.ttl = c.ipc_ttl;
		ipc.tos = c.ipc_tos;
		ipc.priority = c.ipc_prio;
		KTEST_EXPECT_EQ(t, ipo_send(t, fx, ipo_peer, 100, &ipc), 0);
		if (!ipo_take(t, fx, &f))
			return;
		KTEST_EXPECT_EQ(t, f.iph->version, 4);
		KTEST_EXPECT_EQ(t, f.iph->ihl, 5);
		KTEST_EXPECT_EQ(t, f.iph->ttl, c.want_ttl);
		KTEST_EXPECT_EQ(t, f.iph->tos, c.want_tos);
		KTEST_EXPECT_EQ(t, f.priority, c.want_prio);
		KTEST_EXPECT_EQ(t, f.iph->protocol, IPPROTO_UDP);
		KTEST_EXPECT_EQ(t, f.iph->saddr, ipo_local);
		KTEST_EXPECT_EQ(t, f.iph->daddr, ipo_peer);
		KTEST_EXPECT_EQ(t, ntohs(f.iph->tot_len), 120u);
		KTEST_EXPECT_EQ(t, f.len, 120u);
		KTEST_EXPECT_EQ(t, ip_fast_csum(f.iph, f.iph->ihl), 0);
		KTEST_EXPECT_EQ(t, f.iph->frag_off, 0);
	}
	inet->uc_ttl = -1;
	inet->tos = 0;
}

static void header_fields(struct ktest *t)
{
	ipo_run(t, header_fields_body);
}

// The sum of a plain header built with its checksum field not yet written: whatever the field
// holds, the sum is the one of the same header with the field cleared, and a header given it
// checks.
static void plain_header_sum(struct ktest *t)
{
	static const struct {
		u8 tos, ttl, proto;
		u16 len, id, frag;
		u32 saddr, daddr;
	} hdrs[] = {
		{ 0, 64, IPPROTO_TCP, 53, 0x1234, 0x4000, 0x7f000001, 0x7f000001 },
		{ 0x10, 1, IPPROTO_UDP, 65535, 0xffff, 0, 0xffffffff, 0xffffffff },
		{ 0xff, 255, 255, 20, 0, 0x3fff, 0, 0 },
		{ 0x04, 17, IPPROTO_ICMP, 1500, 0x8001, 0x2000, 0xc0a80001, 0x0a000002 },
	};
	static const u16 fields[] = { 0, 0xffff, 0x5a5a, 0x0100 };

	for (const auto &h : hdrs) {
		for (u16 field : fields) {
			struct iphdr iph = {};

			iph.version = 4;
			iph.ihl = 5;
			iph.tos = h.tos;
			iph.tot_len = htons(h.len);
			iph.id = htons(h.id);
			iph.frag_off = htons(h.frag);
			iph.ttl = h.ttl;
			iph.protocol = h.proto;
			iph.saddr = htonl(h.saddr);
			iph.daddr = htonl(h.daddr);
			struct iphdr cleared = iph;

			iph.check = field;
			__sum16 sum = ip_plain_csum_unset(&iph);

			KTEST_EXPECT_MSG(t, sum == ip_fast_csum(&cleared, 5),
					 "len %u, field %#x: %#x, cleared %#x", h.len, field, sum,
					 ip_fast_csum(&cleared, 5));
			iph.check = sum;
			KTEST_EXPECT_MSG(t, ip_fast_csum(&iph, 5) == 0, "len %u, field %#x: no check",
					 h.len, field);
		}
	}
}

static void identifiers_body(struct ktest *t, struct ipo_fx *fx)
{
	struct ipo_frame &f = ipo_case_frames[0];
	struct inet_sock *inet = inet_sk(fx->sk);
	u16 ids[3];

	// DF on an unconnected socket: nothing reassembles it, the identifier is 0.
	inet->pmtudisc = IP_PMTUDISC_DO;
	KTEST_EXPECT_EQ(t, ipo_send(t, fx, ipo_peer, 64), 0);
	if (!ipo_take(t, fx, &f))
		return;
	KTEST_EXPECT_EQ(t, ntohs(f.iph->frag_off), IP_DF);
	KTEST_EXPECT_EQ(t, f.iph->id, 0);

	// DF on a connected socket: the socket's own counter, advancing by one per datagram.
	inet->inet_daddr = ipo_peer;
	inet->inet_id = 0xfffe;
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, ipo_send(t, fx, ipo_peer, 64), 0);
		if (!ipo_take(t, fx, &f))
			return;
		ids[i] = ntohs(f.iph->id);
	}
	KTEST_EXPECT_EQ(t, ids[0], 0xfffe);
	KTEST_EXPECT_EQ(t, ids[1], 0xffff);
	KTEST_EXPECT_EQ(t, ids[2], 0);
	KTEST_EXPECT_EQ(t, inet->inet_id, 1);

	// Without DF the generator of the routing code picks it, even on a connected socket:
	// consecutive datagrams to one destination get distinct identifiers.
	inet->pmtudisc = IP_PMTUDISC_DONT;
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, ipo_send(t, fx, ipo_peer, 64), 0);
		if (!ipo_take(t, fx, &f))
			return;
		KTEST_EXPECT_EQ(t, f.iph->frag_off, 0);
		ids[i] = ntohs(f.iph->id);
	}
	KTEST_EXPECT_NE(t, ids[0], ids[1]);
	KTEST_EXPECT_NE(t, ids[1], ids[2]);
	KTEST_EXPECT_EQ(t, inet->inet_id, 1);
	inet->inet_daddr = 0;
}

static void identifiers(struct ktest *t)
{
	ipo_run(t, identifiers_body);
}

// ---- path-MTU modes -------------------------------------------------------------------------

// A route whose path MTU (1000) is below the device's (1500): modes below probe cut and refuse
// by the path MTU, probe by the device's.
static void pmtu_modes_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		u8 mode;
		int len;
		int err;
		int frames;
		bool df;
	} cases[] = {
		{ IP_PMTUDISC_DO, 980, 0, 1, true },
		{ IP_PMTUDISC_DO, 981, -EMSGSIZE, 0, false },
		{ IP_PMTUDISC_PROBE, 1480, 0, 1, true }, // the device's MTU, not the path's
		{ IP_PMTUDISC_PROBE, 1481, -EMSGSIZE, 0, false },
		{ IP_PMTUDISC_WANT, 980, 0, 1, true },
		{ IP_PMTUDISC_WANT, 1400, 0, 2, false }, // too long for DF: fragmented
		{ IP_PMTUDISC_DONT, 980, 0, 1, false },
		{ IP_PMTUDISC_DONT, 3000, 0, 4, false },
	};
	struct ipo_frame &f = ipo_case_frames[0];

	for (const auto &c : cases) {
		struct flowi4 fl4;
		struct rtable *rt = ipo_handmade(fx, 1000, &fl4);

		KTEST_EXPECT(t, rt != NULL);
		if (!rt)
			return;
		inet_sk(fx->sk)->pmtudisc = c.mode;
		u64 fragoks = ipo_stat(IPSTATS_MIB_FRAGOKS);
		KTEST_EXPECT_EQ(t, ipo_send_rt(fx, rt, &fl4, c.len), c.err);
		KTEST_EXPECT_EQ(t, (int)skb_queue_len(ipo_sent(fx)), c.frames);
		KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_FRAGOKS) - fragoks, c.frames > 1 ? 1u : 0u);
		for (int i = 0; i < c.frames; i++) {
			if (!ipo_take(t, fx, &f))
				return;
			KTEST_EXPECT_EQ(t, !!(ntohs(f.iph->frag_off) & IP_DF), c.df);
			KTEST_EXPECT_LE(t, f.len, c.mode == IP_PMTUDISC_PROBE ? 1500u : 1000u);
		}
		KTEST_EXPECT(t, skb_queue_empty(&fx->sk->sk_write_queue));
	}
}

static void pmtu_modes(struct ktest *t)
{
	ipo_run(t, pmtu_modes_body);
}

// ---- fragmentation --------------------------------------------------------------------------

// Datagrams the builder queued as a buffer chain: the fast path only writes headers.
static void fragment_queued_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		int mtu;
		int len;
		int frames;
		unsigned int sizes[8];
	} cases[] = {
		{ 1500, 1480, 1, { 1480 } },
		{ 1500, 1481, 2, { 1480, 1 } },
		{ 1000, 1480, 2, { 976, 504 } },
		{ 576, 3000, 6, { 552, 552, 552, 552, 552, 240 } },
		{ 68, 100, 3, { 48, 48, 4 } },
		{ 1500, 5000, 4, { 1480, 1480, 1480, 560 } },
	};

	for (const auto &c : cases) {
		ipo_set_mtu(t, fx, c.mtu);
		u64 oks = ipo_stat(IPSTATS_MIB_FRAGOKS);
		u64 creates = ipo_stat(IPSTATS_MIB_FRAGCREATES);
		u64 fails = ipo_stat(IPSTATS_MIB_FRAGFAILS);

		KTEST_EXPECT_EQ(t, ipo_send(t, fx, ipo_peer, c.len), 0);
		ipo_expect_train(t, fx, c.frames, (unsigned int)c.len, 0, false, c.sizes);
		KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_FRAGOKS) - oks, c.frames > 1 ? 1u : 0u);
		KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_FRAGCREATES) - creates,
				c.frames > 1 ? (u64)c.frames : 0u);
		KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_FRAGFAILS) - fails, 0u);
	}
	skb_queue_purge(ipo_sent(fx));
	// Every buffer charged to the socket has been given back.
	KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(fx->sk), 0);
}

static void fragment_queued(struct ktest *t)
{
	ipo_run(t, fragment_queued_body);
}

// A linear packet of len data bytes with a header as given, routed by rt (reference taken
// over), owned by sk when given.
static struct sk_buff *ipo_linear(struct rtable *rt, unsigned int len, u16 frag_off,
				  struct sock *sk = NULL, u8 ttl = 64, __be32 daddr = ipo_peer)
{
	struct sk_buff *skb = alloc_skb(128 + sizeof(struct iphdr) + len, GFP_KERNEL);

	if (!skb) {
		ip_rt_put(rt);
		return NULL;
	}
	skb_reserve(skb, 128);
	skb_put(skb, sizeof(struct iphdr) + len);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, sizeof(struct iphdr));
	struct iphdr *iph = ip_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->frag_off = htons(frag_off);
	iph->ttl = ttl;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = ipo_local;
	iph->daddr = daddr;
	memcpy(skb_transport_header(skb), ipo_data, len);
	skb_dst_set(skb, &rt->dst);
	if (sk)
		skb_set_owner_w(skb, sk);
	return skb;
}

// Packets without a chain (as forwarding hands them over) take the copying path; a fragment
// cut again keeps its offset and, when it was not the last, MF on every piece.
static void fragment_linear_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		int mtu;
		unsigned int len;
		u16 frag_off;
		int frames;
		unsigned int sizes[8];
	} cases[] = {
		{ 1000, 1480, 0, 2, { 976, 504 } },
		{ 1500, 1480, 0, 1, { 1480 } },
		{ 576, 1200, 0, 3, { 552, 552, 96 } },
		{ 1000, 1480, IP_MF | (1480 / 8), 2, { 976, 504 } },
		{ 1000, 1000, 1480 / 8, 2, { 976, 24 } },
	};

	for (const auto &c : cases) {
		ipo_set_mtu(t, fx, c.mtu);
		struct flowi4 fl4;
		struct rtable *rt = ipo_handmade(fx, 0, &fl4);
		KTEST_EXPECT(t, rt != NULL);
		if (!rt)
			return;
		struct sk_buff *skb = ipo_linear(rt, c.len, c.frag_off);
		KTEST_EXPECT(t, skb != NULL);
		if (!skb)
			return;
		u64 oks = ipo_stat(IPSTATS_MIB_FRAGOKS);
		u64 creates = ipo_stat(IPSTATS_MIB_FRAGCREATES);

		KTEST_EXPECT_EQ(t, ip_local_out(skb), 0);
		ipo_expect_train(t, fx, c.frames, c.len, (c.frag_off & IP_OFFSET) * 8u,
				 c.frag_off & IP_MF, c.sizes);
		KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_FRAGOKS) - oks, c.frames > 1 ? 1u : 0u);
		KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_FRAGCREATES) - creates,
				c.frames > 1 ? (u64)c.frames : 0u);
	}
}

static void fragment_linear(struct ktest *t)
{
	ipo_run(t, fragment_linear_body);
}

// Refusals: DF without the ignore-DF mark, and a reassembled packet whose largest DF fragment
// exceeds the MTU (even when marked ignore-DF). Nothing is sent; the sender hears of the MTU.
static void fragment_refused_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		u16 frag_off;
		bool ignore_df;
		u16 frag_max_size;
		int err;
	} cases[] = {
		{ IP_DF, false, 0, -EMSGSIZE },
		{ 0, true, 1400, -EMSGSIZE },
		{ IP_DF, true, 0, 0 },	   // marked: fragmented anyway
		{ 0, false, 1300, 0 },	   // the largest fragment fits
	};

	ipo_set_mtu(t, fx, 1300);
	for (const auto &c : cases) {
		struct flowi4 fl4;
		struct rtable *rt = ipo_handmade(fx, 0, &fl4);
		KTEST_EXPECT(t, rt != NULL);
		if (!rt)
			return;
		struct sk_buff *skb = ipo_linear(rt, 2000, c.frag_off);
		if (!skb)
			return;
		skb->ignore_df = c.ignore_df;
		IPCB(skb)->frag_max_size = c.frag_max_size;
		u64 fails = ipo_stat(IPSTATS_MIB_FRAGFAILS);
		int icmps = atomic_read(&icmp_send_requests);

		KTEST_EXPECT_EQ(t, ip_local_out(skb), c.err);
		if (c.err) {
			KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_FRAGFAILS) - fails, 1u);
			KTEST_EXPECT_EQ(t, (int)skb_queue_len(ipo_sent(fx)), 0);
			KTEST_EXPECT_EQ(t, atomic_read(&icmp_send_requests) - icmps, 1);
			KTEST_EXPECT_EQ(t, icmp_last_request.type, ICMP_DEST_UNREACH);
			KTEST_EXPECT_EQ(t, icmp_last_request.code, ICMP_FRAG_NEEDED);
			KTEST_EXPECT_EQ(t, icmp_last_request.info, htonl(1300));
		} else {
			KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_FRAGFAILS) - fails, 0u);
			KTEST_EXPECT_EQ(t, (int)skb_queue_len(ipo_sent(fx)), 2);
			KTEST_EXPECT_EQ(t, atomic_read(&icmp_send_requests) - icmps, 0);
			skb_queue_purge(ipo_sent(fx));
		}
	}
}

static void fragment_refused(struct ktest *t)
{
	ipo_run(t, fragment_refused_body);
}

// A queued datagram whose second buffer has another user cannot be sent by headers alone: the
// copying path sends the same fragments, and the socket's charges come out even.
static void fragment_shared_chain_body(struct ktest *t, struct ipo_fx *fx)
{
	static const unsigned int sizes[] = { 1480, 1480, 40 };
	struct flowi4 fl4;
	struct ipcm_cookie ipc;
	struct rtable *rt = ipo_route(fx, ipo_peer, &fl4);

	KTEST_EXPECT(t, !IS_ERR(rt));
	if (IS_ERR(rt))
		return;
	ipo_ipc(&ipc, ipo_peer);
	struct sk_buff *skb =
		ip_make_skb(fx->sk, &fl4, ip_reply_glue_bits, ipo_data, 3000, 0, &ipc, &rt, 0);
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(skb));
	if (IS_ERR_OR_NULL(skb))
		return;
	KTEST_EXPECT(t, rt == NULL);
	struct sk_buff *second = skb_shinfo(skb)->frag_list;
	KTEST_EXPECT(t, second != NULL && second->next != NULL);
	if (!second)
		return;
	unsigned int truesize = skb->truesize;
	skb_get(second);
	u64 oks = ipo_stat(IPSTATS_MIB_FRAGOKS);

	KTEST_EXPECT_EQ(t, ip_send_skb(&init_net, skb), 0);
	ipo_expect_train(t, fx, 3, 3000, 0, false, sizes);
	KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_FRAGOKS) - oks, 1u);
	// The chain's buffers were left as they were: no owner of their own.
	KTEST_EXPECT(t, second->sk == NULL);
	KTEST_EXPECT(t, second->destructor == NULL);
	KTEST_EXPECT_GT(t, truesize, second->truesize);
	kfree_skb(second);
	KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(fx->sk), 0);
}

static void fragment_shared_chain(struct ktest *t)
{
	ipo_run(t, fragment_shared_chain_body);
}

// ---- corking --------------------------------------------------------------------------------

static int ipo_append(struct ipo_fx *fx, struct flowi4 *fl4, struct rtable **rtp, int off,
		      int len, unsigned int flags)
{
	struct ipcm_cookie ipc;

	ipo_ipc(&ipc, fl4->daddr);
	return ip_append_data(fx->sk, fl4, ip_reply_glue_bits, ipo_data + off, len, 0, &ipc, rtp,
			      flags | MSG_MORE);
}

static void corking_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		bool sg;
		int parts[4];
		int frames;
		unsigned int sizes[4];
	} cases[] = {
		{ false, { 300, 300, 300 }, 1, { 900 } },
		{ false, { 1000, 1000 }, 2, { 1480, 520 } },
		{ true, { 1000, 1000 }, 2, { 1480, 520 } },
		{ true, { 1, 1478, 2, 1600 }, 3, { 1480, 1480, 121 } },
		{ false, { 1480, 8 }, 2, { 1480, 8 } },
	};
	struct inet_sock *inet = inet_sk(fx->sk);

	for (const auto &c : cases) {
		struct flowi4 fl4;
		struct rtable *rt = ipo_route(fx, ipo_peer, &fl4);
		int total = 0;

		KTEST_EXPECT(t, !IS_ERR(rt));
		if (IS_ERR(rt))
			return;
		if (c.sg)
			fx->dev->features |= NETIF_F_SG;
		else
			fx->dev->features &= ~NETIF_F_SG;
		for (int p : c.parts) {
			if (!p)
				break;
			KTEST_EXPECT_EQ(t, ipo_append(fx, &fl4, &rt, total, p, 0), 0);
			total += p;
			KTEST_EXPECT_EQ(t, inet->cork.base.length, total);
		}
		// The cork took the route over at the first append.
		KTEST_EXPECT(t, rt == NULL);
		KTEST_EXPECT(t, inet->cork.base.dst != NULL);
		KTEST_EXPECT_EQ(t, (int)skb_queue_len(ipo_sent(fx)), 0);
		KTEST_EXPECT_EQ(t, ip_push_pending_frames(fx->sk, &fl4), 0);
		KTEST_EXPECT(t, inet->cork.base.dst == NULL);
		KTEST_EXPECT(t, skb_queue_empty(&fx->sk->sk_write_queue));
		ipo_expect_train(t, fx, c.frames, (unsigned int)total, 0, false, c.sizes);
	}
	fx->dev->features &= ~NETIF_F_SG;
	KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(fx->sk), 0);
}

static void corking(struct ktest *t)
{
	ipo_run(t, corking_body);
}

// Flushing drops the corked datagram and releases the cork; a probe queues nothing; a corked
// datagram may not outgrow what the mode allows, and a refused append leaves it as it was.
static void corking_flush_probe_limit_body(struct ktest *t, struct ipo_fx *fx)
{
	struct inet_sock *inet = inet_sk(fx->sk);
	struct flowi4 fl4;
	struct rtable *rt = ipo_route(fx, ipo_peer, &fl4);

	KTEST_EXPECT(t, !IS_ERR(rt));
	if (IS_ERR(rt))
		return;
	KTEST_EXPECT_EQ(t, ipo_append(fx, &fl4, &rt, 0, 700, 0), 0);
	KTEST_EXPECT_EQ(t, ipo_append(fx, &fl4, &rt, 700, 1500, 0), 0);
	KTEST_EXPECT_GT(t, sk_wmem_alloc_get(fx->sk), 0);
	ip_flush_pending_frames(fx->sk);
	KTEST_EXPECT(t, skb_queue_empty(&fx->sk->sk_write_queue));
	KTEST_EXPECT(t, inet->cork.base.dst == NULL);
	KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(fx->sk), 0);
	KTEST_EXPECT_EQ(t, ip_push_pending_frames(fx->sk, &fl4), 0);
	KTEST_EXPECT_EQ(t, (int)skb_queue_len(ipo_sent(fx)), 0);

	// A probe neither sets up the cork nor takes the route.
	rt = ipo_route(fx, ipo_peer, &fl4);
	KTEST_EXPECT(t, !IS_ERR(rt));
	if (IS_ERR(rt))
		return;
	KTEST_EXPECT_EQ(t, ipo_append(fx, &fl4, &rt, 0, 100, MSG_PROBE), 0);
	KTEST_EXPECT(t, rt != NULL);
	KTEST_EXPECT(t, skb_queue_empty(&fx->sk->sk_write_queue));
	struct ipcm_cookie ipc;
	ipo_ipc(&ipc, ipo_peer);
	struct sk_buff *skb =
		ip_make_skb(fx->sk, &fl4, ip_reply_glue_bits, ipo_data, 100, 0, &ipc, &rt, MSG_PROBE);
	KTEST_EXPECT(t, skb == NULL);
	KTEST_EXPECT(t, rt != NULL);

	// Mode do on a 1500-byte MTU: 1480 bytes in all.
	inet->pmtudisc = IP_PMTUDISC_DO;
	u64 discards = ipo_stat(IPSTATS_MIB_OUTDISCARDS);
	KTEST_EXPECT_EQ(t, ipo_append(fx, &fl4, &rt, 0, 1000, 0), 0);
	KTEST_EXPECT_EQ(t, ipo_append(fx, &fl4, &rt, 1000, 481, 0), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, inet->cork.base.length, 1000);
	KTEST_EXPECT_EQ(t, ipo_append(fx, &fl4, &rt, 1000, 480, 0), 0);
	KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_OUTDISCARDS) - discards, 0u);
	KTEST_EXPECT_EQ(t, ip_push_pending_frames(fx->sk, &fl4), 0);
	static const unsigned int one[] = { 1480 };
	ipo_expect_train(t, fx, 1, 1480, 0, false, one);

	// Nor may a one-shot datagram.
	rt = ipo_route(fx, ipo_peer, &fl4);
	KTEST_EXPECT(t, !IS_ERR(rt));
	if (IS_ERR(rt))
		return;
	KTEST_EXPECT_EQ(t, ipo_send_rt(fx, rt, &fl4, 1481), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, (int)skb_queue_len(ipo_sent(fx)), 0);
	KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(fx->sk), 0);
}

static void corking_flush_probe_limit(struct ktest *t)
{
	ipo_run(t, corking_flush_probe_limit_body);
}

// On a device with UDP fragmentation offload the layout of a corked datagram is chosen by its
// first append and kept: a small first part keeps it a cut buffer list even when a large part
// follows, a large first part keeps it one offloaded buffer even when a small part follows.
static void corking_offload_choice_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		int parts[2];
		bool offloaded;
		int queued;
	} cases[] = {
		{ { 100, 3000 }, false, 3 },
		{ { 3000, 100 }, true, 1 },
		{ { 3000, 3000 }, true, 1 },
	};
	struct ipo_frame &f = ipo_case_frames[0];
	struct inet_sock *inet = inet_sk(fx->sk);

	fx->dev->features |= NETIF_F_SG | NETIF_F_UFO | NETIF_F_IP_CSUM;
	for (const auto &c : cases) {
		struct flowi4 fl4;
		struct rtable *rt = ipo_route(fx, ipo_peer, &fl4);
		int total = 0;

		KTEST_EXPECT(t, !IS_ERR(rt));
		if (IS_ERR(rt))
			return;
		for (int p : c.parts) {
			KTEST_EXPECT_EQ(t, ipo_append(fx, &fl4, &rt, total, p, 0), 0);
			total += p;
		}
		KTEST_EXPECT_EQ(t, (int)skb_queue_len(&fx->sk->sk_write_queue), c.queued);
		KTEST_EXPECT_EQ(t, !!(inet->cork.base.flags & IPCORK_UFO), c.offloaded);
		unsigned int queued_bytes = 0;
		struct sk_buff *skb;
		skb_queue_walk(&fx->sk->sk_write_queue, skb) {
			KTEST_EXPECT_EQ(t, skb_shinfo(skb)->gso_size != 0, c.offloaded);
			queued_bytes += skb->len - sizeof(struct iphdr);
		}
		KTEST_EXPECT_EQ(t, queued_bytes, (unsigned int)total);
		KTEST_EXPECT_EQ(t, ip_push_pending_frames(fx->sk, &fl4), 0);
		KTEST_EXPECT_EQ(t, inet->cork.base.flags & IPCORK_UFO, 0u);
		if (c.offloaded) {
			// Passed whole to the device, which cuts it.
			KTEST_EXPECT_EQ(t, (int)skb_queue_len(ipo_sent(fx)), 1);
			if (!ipo_take(t, fx, &f))
				return;
			KTEST_EXPECT_EQ(t, f.gso_size, 1480);
			KTEST_EXPECT_EQ(t, ntohs(f.iph->tot_len), total + 20);
		} else {
			static const unsigned int sizes[] = { 1480, 1480, 140 };
			ipo_expect_train(t, fx, 3, (unsigned int)total, 0, false, sizes);
		}
	}
	fx->dev->features &= ~(NETIF_F_SG | NETIF_F_UFO | NETIF_F_IP_CSUM);
	skb_queue_purge(ipo_sent(fx));
	KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(fx->sk), 0);
}

static void corking_offload_choice(struct ktest *t)
{
	ipo_run(t, corking_offload_choice_body);
}

// The user-message copier folds the data's checksum into the buffer's at the right offset.
static void generic_getfrag_sums(struct ktest *t)
{
	static const struct {
		int odd;
		int len;
	} cases[] = { { 0, 64 }, { 1, 63 }, { 7, 100 }, { 8, 1 } };
	static char to[128];

	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(16, GFP_KERNEL);
		KTEST_EXPECT(t, skb != NULL);
		if (!skb)
			return;
		struct msghdr msg;
		struct kvec kv = { (void *)ipo_data, (size_t)c.len };
		memset(&msg, 0, sizeof(msg));
		iov_iter_kvec(&msg.msg_iter, WRITE | ITER_KVEC, &kv, 1, (size_t)c.len);
		skb->ip_summed = CHECKSUM_NONE;
		skb->csum = csum_partial(ipo_data + 200, 30, 0);
		__wsum before = skb->csum;

		KTEST_EXPECT_EQ(t, ip_generic_getfrag(&msg, to, 0, c.len, c.odd, skb), 0);
		KTEST_EXPECT_MEMEQ(t, to, ipo_data, (size_t)c.len);
		__wsum want = csum_block_add(before, csum_partial(ipo_data, c.len, 0), c.odd);
		KTEST_EXPECT_EQ(t, csum_fold(skb->csum), csum_fold(want));

		// Asking for more than the message holds is a fault, not a short copy.
		KTEST_EXPECT_EQ(t, ip_generic_getfrag(&msg, to, 0, 1, 0, skb), -EFAULT);

		// With the device summing, the data is only copied.
		iov_iter_kvec(&msg.msg_iter, WRITE | ITER_KVEC, &kv, 1, (size_t)c.len);
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum = before;
		KTEST_EXPECT_EQ(t, ip_generic_getfrag(&msg, to, 0, c.len, c.odd, skb), 0);
		KTEST_EXPECT_EQ(t, skb->csum, before);
		kfree_skb(skb);
	}
}

// ---- sending --------------------------------------------------------------------------------

static int ipo_output_rc;

static int ipo_output_code(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return ipo_output_rc;
}

// Transmit codes: congestion notified is success, any other positive code a drop.
static void send_skb_codes_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		int rc;
		int want;
		bool discard;
	} cases[] = {
		{ 0, 0, false },
		{ NET_XMIT_CN, 0, false },
		{ NET_XMIT_DROP, -ENOBUFS, true },
		{ -EPERM, -EPERM, true },
	};

	for (const auto &c : cases) {
		struct flowi4 fl4;
		struct rtable *rt = ipo_handmade(fx, 0, &fl4);
		KTEST_EXPECT(t, rt != NULL);
		if (!rt)
			return;
		rt->dst.output = ipo_output_code;
		struct sk_buff *skb = ipo_linear(rt, 40, 0);
		if (!skb)
			return;
		ipo_output_rc = c.rc;
		u64 discards = ipo_stat(IPSTATS_MIB_OUTDISCARDS);
		KTEST_EXPECT_EQ(t, ip_send_skb(&init_net, skb), c.want);
		KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_OUTDISCARDS) - discards, c.discard ? 1u : 0u);
	}
}

static void send_skb_codes(struct ktest *t)
{
	ipo_run(t, send_skb_codes_body);
}

// The 32 bytes of ipo_data from the fixture's socket through ip_queue_xmit, as a connection
// sends a segment, marked ignore-DF if asked: false if it could not be sent.
// `scribbled`: the buffer comes with its priority and mark set, as a taker of a spare that
// leaves them to the output (a pure ACK's) hands it down.
static bool ipo_queue_data(struct ktest *t, struct ipo_fx *fx, bool ignore_df = false,
			   bool scribbled = false)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);

	KTEST_EXPECT(t, skb != NULL);
	if (!skb)
		return false;
	skb_reserve(skb, 128);
	memcpy(skb_put(skb, 32), ipo_data, 32);
	skb->ignore_df = ignore_df;
	if (scribbled) {
		skb->priority = 0xa5a5a5a5;
		skb->mark = 0x5a5a5a5a;
	}
	skb_set_owner_w(skb, fx->sk);
	int err = ip_queue_xmit(fx->sk, skb, &inet_sk(fx->sk)->cork.fl);
	KTEST_EXPECT_EQ(t, err, 0);
	return err == 0;
}

// A connection socket's segment: routed by the socket's peer, header, priority and mark from
// the socket, whatever the buffer held in the last two, with options or without.
static void queue_xmit_body(struct ktest *t, struct ipo_fx *fx)
{
	struct ipo_frame &f = ipo_case_frames[0];
	struct inet_sock *inet = inet_sk(fx->sk);

	inet->pmtudisc = IP_PMTUDISC_WANT;
	inet->inet_daddr = ipo_peer;
	inet->inet_dport = htons(7);
	inet->inet_sport = htons(4000);
	inet->inet_id = 0x4242;
	inet->tos = 0x08;
	inet->uc_ttl = 33;
	fx->sk->sk_bound_dev_if = fx->dev->ifindex;
	fx->sk->sk_priority = 5;
	fx->sk->sk_mark = 0x77;
	for (int i = 0; i < 3; i++) {
		if (i == 2) {
			// The route is cached in the socket after the first segment. One that no
			// longer passes its check is not used: the segment is routed again.
			rt_cache_flush(sock_net(fx->sk));
			struct dst_entry *stale = __sk_dst_get(fx->sk);
			KTEST_EXPECT(t, stale && !stale->ops->check(stale, 0));
		}
		if (!ipo_queue_data(t, fx, false, i == 1) || !ipo_take(t, fx, &f))
			return;
		KTEST_EXPECT_MSG(t, f.priority == 5 && f.mark == 0x77, "%d: priority %#x mark %#x",
				 i, f.priority, f.mark);
		KTEST_EXPECT_EQ(t, f.len, 52u);
		KTEST_EXPECT_EQ(t, ntohs(f.iph->frag_off), IP_DF);
		KTEST_EXPECT_EQ(t, ntohs(f.iph->id), 0x4242 + i);
		KTEST_EXPECT_EQ(t, f.iph->ttl, 33);
		KTEST_EXPECT_EQ(t, f.iph->tos, 0x08);
		KTEST_EXPECT_EQ(t, f.iph->saddr, ipo_local);
		KTEST_EXPECT_EQ(t, f.iph->daddr, ipo_peer);
		KTEST_EXPECT_EQ(t, ip_fast_csum(f.iph, f.iph->ihl), 0);
		KTEST_EXPECT_MEMEQ(t, f.buf + 20, ipo_data, 32);
	}
	// What the socket caches now passes its check.
	struct dst_entry *dst = __sk_dst_get(fx->sk);
	KTEST_EXPECT(t, dst && dst->ops->check(dst, 0) == dst);

	// A socket with options: they follow the fixed header, whose length and sum cover them.
	{
		static const u8 opts[4] = { IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_END };
		mm_segment_t oldfs = get_fs();

		set_fs(KERNEL_DS);
		int err = ip_setsockopt(fx->sk, SOL_IP, IP_OPTIONS, (char __user *)opts, sizeof(opts));
		set_fs(oldfs);
		KTEST_EXPECT_EQ(t, err, 0);
		bool queued = ipo_queue_data(t, fx, false, true);
		set_fs(KERNEL_DS);
		err = ip_setsockopt(fx->sk, SOL_IP, IP_OPTIONS, (char __user *)opts, 0);
		set_fs(oldfs);
		KTEST_EXPECT_EQ(t, err, 0);
		if (!queued || !ipo_take(t, fx, &f))
			return;
		KTEST_EXPECT_MSG(t, f.priority == 5 && f.mark == 0x77, "options: priority %#x mark %#x",
				 f.priority, f.mark);
		KTEST_EXPECT_EQ(t, f.len, 56u);
		KTEST_EXPECT_EQ(t, f.iph->ihl, 6);
		KTEST_EXPECT_EQ(t, ntohs(f.iph->tot_len), 56u);
		KTEST_EXPECT_EQ(t, ntohs(f.iph->id), 0x4245);
		KTEST_EXPECT_EQ(t, f.iph->ttl, 33);
		KTEST_EXPECT_EQ(t, f.iph->daddr, ipo_peer);
		KTEST_EXPECT_EQ(t, ip_fast_csum(f.iph, f.iph->ihl), 0);
		KTEST_EXPECT_MEMEQ(t, f.buf + 20, opts, 4);
		KTEST_EXPECT_MEMEQ(t, f.buf + 24, ipo_data, 32);
	}

	// A peer nothing routes to (a bound device would make it on-link).
	sk_dst_reset(fx->sk);
	fx->sk->sk_bound_dev_if = 0;
	inet->inet_daddr = IP4(198, 51, 100, 9);
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return;
	skb_reserve(skb, 128);
	skb_put(skb, 8);
	u64 noroutes = ipo_stat(IPSTATS_MIB_OUTNOROUTES);
	KTEST_EXPECT_EQ(t, ip_queue_xmit(fx->sk, skb, &inet->cork.fl), -EHOSTUNREACH);
	KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_OUTNOROUTES) - noroutes, 1u);
	KTEST_EXPECT_EQ(t, (int)skb_queue_len(ipo_sent(fx)), 0);
	inet->inet_daddr = 0;
	fx->sk->sk_bound_dev_if = 0;
	fx->sk->sk_priority = 0;
	fx->sk->sk_mark = 0;
	inet->uc_ttl = -1;
	inet->tos = 0;
}

static void queue_xmit(struct ktest *t)
{
	ipo_run(t, queue_xmit_body);
}

// A segment's DF bit follows the socket's mode, its route's MTU lock and the packet's ignore-DF
// mark, its TTL the route's hop limit, and its identifier the bit: the socket's own counter
// under DF, the generator's without, the counter then left as it was.
static void queue_xmit_df_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		const char *what;
		u8 mode;
		bool ignore_df;
		u32 hoplimit;
		u32 lock;
		bool df;
		u8 ttl; // 0: the namespace's default
	} cases[] = {
		{ "defaults, do", IP_PMTUDISC_DO, false, 0, 0, true, 0 },
		{ "defaults, want", IP_PMTUDISC_WANT, false, 0, 0, true, 0 },
		{ "defaults, dont", IP_PMTUDISC_DONT, false, 0, 0, false, 0 },
		{ "defaults, probe", IP_PMTUDISC_PROBE, false, 0, 0, false, 0 },
		{ "marked, do", IP_PMTUDISC_DO, true, 0, 0, false, 0 },
		{ "marked, want", IP_PMTUDISC_WANT, true, 0, 0, false, 0 },
		{ "hop limit, want", IP_PMTUDISC_WANT, false, 7, 0, true, 7 },
		{ "locked MTU, want", IP_PMTUDISC_WANT, false, 0, 1 << RTAX_MTU, false, 0 },
		{ "locked MTU, do", IP_PMTUDISC_DO, false, 0, 1 << RTAX_MTU, true, 0 },
	};
	struct ipo_frame &f = ipo_case_frames[0];
	struct inet_sock *inet = inet_sk(fx->sk);
	u32 metrics[RTAX_MAX] = {};

	inet->inet_daddr = ipo_peer;
	inet->inet_dport = htons(7);
	inet->inet_sport = htons(4000);
	fx->sk->sk_bound_dev_if = fx->dev->ifindex;
	// The first segment routes the socket; the cases give the kept route their metrics.
	if (!ipo_queue_data(t, fx) || !ipo_take(t, fx, &f))
		return;
	struct dst_entry *dst = __sk_dst_get(fx->sk);
	KTEST_ASSERT(t, dst);
	unsigned long saved = dst->_metrics;
	for (const auto &c : cases) {
		inet->pmtudisc = c.mode;
		inet->inet_id = 0x7000;
		metrics[RTAX_HOPLIMIT - 1] = c.hoplimit;
		metrics[RTAX_LOCK - 1] = c.lock;
		dst_init_metrics(dst, metrics, true);
		u8 ttl = c.ttl ? c.ttl : (u8)sysctl_ip_default_ttl;
		bool sent = ipo_queue_data(t, fx, c.ignore_df);
		dst->_metrics = saved;
		if (!sent || !ipo_take(t, fx, &f))
			break;
		KTEST_EXPECT_MSG(t, __sk_dst_get(fx->sk) == dst, "%s: routed again", c.what);
		KTEST_EXPECT_MSG(t, ntohs(f.iph->frag_off) == (c.df ? IP_DF : 0) &&
					    f.iph->ttl == ttl,
				 "%s: frag_off %#x ttl %u", c.what, ntohs(f.iph->frag_off),
				 f.iph->ttl);
		if (c.df)
			KTEST_EXPECT_EQ(t, ntohs(f.iph->id), 0x7000);
		KTEST_EXPECT_MSG(t, inet->inet_id == (c.df ? 0x7001 : 0x7000), "%s: counter %#x",
				 c.what, inet->inet_id);
		KTEST_EXPECT_EQ(t, ip_fast_csum(f.iph, f.iph->ihl), 0);
	}
}

static void queue_xmit_df(struct ktest *t)
{
	ipo_run(t, queue_xmit_df_body);
}

// A connection's cached route, by its state: IPv4's own entry that passes its check is kept as
// it is, one whose namespace's routes were flushed or that was killed is given back for a fresh
// lookup's, and one that asks for no check is kept unchecked.
static void queue_xmit_cached_route_body(struct ktest *t, struct ipo_fx *fx)
{
	enum class st { live, flushed, killed, unchecked };
	static const struct {
		const char *what;
		st state;
		bool kept;
	} cases[] = {
		{ "live", st::live, true },
		{ "flushed", st::flushed, false },
		{ "killed", st::killed, false },
		{ "unchecked", st::unchecked, true },
	};
	struct ipo_frame &f = ipo_case_frames[0];
	struct inet_sock *inet = inet_sk(fx->sk);

	inet->inet_daddr = ipo_peer;
	inet->inet_dport = htons(7);
	inet->inet_sport = htons(4000);
	fx->sk->sk_bound_dev_if = fx->dev->ifindex;
	for (const auto &c : cases) {
		sk_dst_reset(fx->sk);
		// The first segment routes the socket.
		if (!ipo_queue_data(t, fx) || !ipo_take(t, fx, &f))
			break;
		struct dst_entry *old = __sk_dst_get(fx->sk);
		KTEST_ASSERT(t, old);
		dst_hold(old);
		int held = atomic_read(&old->__refcnt);

		if (c.state == st::flushed)
			rt_cache_flush(sock_net(fx->sk));
		else if (c.state == st::killed)
			old->obsolete = DST_OBSOLETE_KILL;
		else if (c.state == st::unchecked)
			old->obsolete = DST_OBSOLETE_NONE;
		bool sent = ipo_queue_data(t, fx) && ipo_take(t, fx, &f);
		struct dst_entry *now = __sk_dst_get(fx->sk);

		if (c.state == st::unchecked)
			old->obsolete = DST_OBSOLETE_FORCE_CHK;
		KTEST_EXPECT_MSG(t, sent && f.iph->daddr == ipo_peer && f.iph->saddr == ipo_local,
				 "%s: not sent to the peer", c.what);
		if (c.kept) {
			KTEST_EXPECT_MSG(t, now == old, "%s: routed again", c.what);
			KTEST_EXPECT_MSG(t, atomic_read(&old->__refcnt) == held, "%s: count %d of %d",
					 c.what, atomic_read(&old->__refcnt), held);
		} else {
			KTEST_EXPECT_MSG(t, now && now != old && now->ops->check(now, 0) == now,
					 "%s: not routed again", c.what);
			KTEST_EXPECT_MSG(t, atomic_read(&old->__refcnt) == held - 1,
					 "%s: count %d of %d", c.what, atomic_read(&old->__refcnt),
					 held);
		}
		dst_release(old);
	}
	sk_dst_reset(fx->sk);
	inet->inet_daddr = 0;
	fx->sk->sk_bound_dev_if = 0;
}

static void queue_xmit_cached_route(struct ktest *t)
{
	ipo_run(t, queue_xmit_cached_route_body);
}

// A connection's segment over the MTU is fragmented unless it is a GSO packet, which goes to
// the device whole, its offload size kept for the device to cut; one that fits goes whole
// either way.
static void queue_xmit_mtu_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		const char *what;
		unsigned int len; // the segment's data
		u16 gso_size;
		int frames;
		unsigned int pmtu; // a hand-made route's learned MTU; 0: the socket's own route
		u8 mode;
		unsigned int metric_mtu; // a hand-made route's MTU metric (0: the shared metrics)
	} cases[] = {
		{ "fits", 600, 0, 1, 0, IP_PMTUDISC_DONT },
		{ "fits, GSO", 600, 400, 1, 0, IP_PMTUDISC_DONT },
		{ "over", 1400, 0, 2, 0, IP_PMTUDISC_DONT },
		{ "over, GSO", 1400, 400, 1, 0, IP_PMTUDISC_DONT },
		{ "over, probing", 1400, 0, 2, 0, IP_PMTUDISC_PROBE },
		{ "under the path MTU", 600, 0, 1, 700, IP_PMTUDISC_DONT },
		{ "over the path MTU, under the device's", 800, 0, 2, 700, IP_PMTUDISC_DONT },
		{ "over the path MTU, GSO", 800, 400, 1, 700, IP_PMTUDISC_DONT },
		// These modes take the device's MTU whatever the route learned.
		{ "over the path MTU, probing", 800, 0, 1, 700, IP_PMTUDISC_PROBE },
		{ "over the path MTU, by the interface", 800, 0, 1, 700, IP_PMTUDISC_INTERFACE },
		{ "over the device's MTU, probing", 1400, 0, 2, 700, IP_PMTUDISC_PROBE },
		// A route's MTU metric, with no learned MTU or under one, is its MTU as well.
		{ "under the route's MTU metric", 600, 0, 1, 0, IP_PMTUDISC_DONT, 700 },
		{ "over the route's MTU metric", 800, 0, 2, 0, IP_PMTUDISC_DONT, 700 },
		{ "over the route's MTU metric, probing", 800, 0, 1, 0, IP_PMTUDISC_PROBE, 700 },
		{ "over the path MTU, under the metric", 800, 0, 2, 700, IP_PMTUDISC_DONT, 900 },
	};
	// Read-only metrics of the test's own: the routes never free them.
	static u32 metrics[RTAX_MAX];
	struct ipo_frame &f = ipo_case_frames[0];
	struct inet_sock *inet = inet_sk(fx->sk);

	// The device takes a GSO packet whole, as loopback does.
	fx->dev->features |= NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM;
	ipo_set_mtu(t, fx, 1000);
	inet->pmtudisc = IP_PMTUDISC_DONT;
	inet->inet_daddr = ipo_peer;
	inet->inet_dport = htons(7);
	inet->inet_sport = htons(4000);
	fx->sk->sk_bound_dev_if = fx->dev->ifindex;
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(128 + c.len, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		inet->pmtudisc = c.mode;
		skb_reserve(skb, 128);
		memcpy(skb_put(skb, c.len), ipo_data, c.len);
		if (c.gso_size) {
			skb_shinfo(skb)->gso_size = c.gso_size;
			skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
			skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(c.len, c.gso_size);
			// Summed already: the device needs no partial sum to take it whole.
			skb->ip_summed = CHECKSUM_UNNECESSARY;
		}
		skb_set_owner_w(skb, fx->sk);
		if (c.pmtu || c.metric_mtu) {
			struct flowi4 fl4;
			struct rtable *rt = ipo_handmade(fx, c.pmtu, &fl4);

			KTEST_ASSERT(t, rt);
			if (c.metric_mtu) {
				memset(metrics, 0, sizeof(metrics));
				metrics[RTAX_MTU - 1] = c.metric_mtu;
				dst_init_metrics(&rt->dst, metrics, true);
			}
			skb_dst_set(skb, &rt->dst);
		}
		u64 fragoks = ipo_stat(IPSTATS_MIB_FRAGOKS);
		KTEST_EXPECT_EQ(t, ip_queue_xmit(fx->sk, skb, &inet->cork.fl), 0);
		KTEST_EXPECT_MSG(t, (int)skb_queue_len(ipo_sent(fx)) == c.frames, "%s: %u frames",
				 c.what, skb_queue_len(ipo_sent(fx)));
		KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_FRAGOKS) - fragoks, c.frames > 1 ? 1u : 0u);
		if (c.frames == 1 && ipo_take(t, fx, &f)) {
			KTEST_EXPECT_MSG(t, f.len == 20 + c.len && f.gso_size == c.gso_size,
					 "%s: length %u, offload size %u", c.what, f.len, f.gso_size);
			KTEST_EXPECT_MEMEQ(t, f.buf + 20, ipo_data, c.len);
		}
		skb_queue_purge(ipo_sent(fx));
	}
	inet->inet_daddr = 0;
	fx->sk->sk_bound_dev_if = 0;
}

static void queue_xmit_mtu(struct ktest *t)
{
	ipo_run(t, queue_xmit_mtu_body);
}

// A connection's segment takes its route as IPv4's own once the route's output is ip_output:
// every route the routing code hands out with that output has IPv4's operations, and the
// blackhole copy of one, which keeps its device and path MTU, has an output of its own.
static void own_output_routes_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		const char *what;
		__be32 daddr;
		bool ip_output;
	} cases[] = {
		{ "unicast", ipo_peer, true },
		{ "local", ipo_local, true },
		{ "broadcast", ipo_bcast, false },
	};

	for (const auto &c : cases) {
		struct flowi4 fl4;
		struct rtable *rt = ipo_route(fx, c.daddr, &fl4);

		KTEST_EXPECT_MSG(t, !IS_ERR(rt), "%s: no route", c.what);
		if (IS_ERR(rt))
			continue;
		KTEST_EXPECT_MSG(t, (rt->dst.output == ip_output) == c.ip_output, "%s: output",
				 c.what);
		if (rt->dst.output == ip_output)
			KTEST_EXPECT_MSG(t, rt->dst.ops == &ipv4_dst_ops, "%s: operations", c.what);
		dst_hold(&rt->dst);
		struct dst_entry *bh = ipv4_blackhole_route(&init_net, &rt->dst);

		KTEST_EXPECT_MSG(t, !IS_ERR(bh) && bh->output != ip_output &&
				 bh->ops != &ipv4_dst_ops, "%s: blackhole copy", c.what);
		if (!IS_ERR(bh))
			dst_release(bh);
		ip_rt_put(rt);
	}
}

static void own_output_routes(struct ktest *t)
{
	ipo_run(t, own_output_routes_body);
}

// The test's first 24 bytes in a buffer with room for the headers, on a handmade route to the
// peer; NULL, the route put back, when either cannot be had.
static struct sk_buff *ipo_payload_skb(struct ktest *t, struct ipo_fx *fx, struct rtable **rtp)
{
	struct flowi4 fl4;
	struct rtable *rt = ipo_handmade(fx, 0, &fl4);
	KTEST_EXPECT(t, rt != NULL);
	if (!rt)
		return NULL;
	struct sk_buff *skb = alloc_skb(128 + 24, GFP_KERNEL);
	if (!skb) {
		ip_rt_put(rt);
		return NULL;
	}
	skb_reserve(skb, 128);
	memcpy(skb_put(skb, 24), ipo_data, 24);
	*rtp = rt;
	return skb;
}

// A reply built on a packet that already has its route: addresses as given, the header from the
// socket; and a packet with too little room for the link header is copied, not dropped.
static void build_and_send_body(struct ktest *t, struct ipo_fx *fx)
{
	// The DF bit is the mode's; the socket's counter gives the identifier only to a DF reply
	// not marked ignore-DF (the socket is connected for it).
	static const struct {
		u8 mode;
		bool ignore_df;
		bool df;
	} cases[] = {
		{ IP_PMTUDISC_DO, false, true },
		{ IP_PMTUDISC_WANT, false, true },
		{ IP_PMTUDISC_DONT, false, false },
		{ IP_PMTUDISC_PROBE, false, false },
		{ IP_PMTUDISC_DO, true, true },
	};
	struct ipo_frame &f = ipo_case_frames[0];
	struct inet_sock *inet = inet_sk(fx->sk);

	inet->uc_ttl = 17;
	inet->tos = 0x04;
	inet->inet_daddr = ipo_peer;
	for (const auto &c : cases) {
		struct rtable *rt;
		struct sk_buff *skb = ipo_payload_skb(t, fx, &rt);
		if (!skb)
			return;
		skb_dst_set(skb, &rt->dst);
		skb->ignore_df = c.ignore_df;
		inet->pmtudisc = c.mode;
		inet->inet_id = 0x5000;
		KTEST_EXPECT_EQ(t, ip_build_and_send_pkt(skb, fx->sk, IP4(10, 77, 0, 9), ipo_peer, NULL),
				0);
		if (!ipo_take(t, fx, &f))
			return;
		KTEST_EXPECT_EQ(t, !!(ntohs(f.iph->frag_off) & IP_DF), c.df);
		bool counted = c.df && !c.ignore_df;
		if (counted)
			KTEST_EXPECT_EQ(t, ntohs(f.iph->id), 0x5000);
		KTEST_EXPECT_EQ(t, inet->inet_id, counted ? 0x5001 : 0x5000);
		KTEST_EXPECT_EQ(t, f.iph->saddr, IP4(10, 77, 0, 9));
		KTEST_EXPECT_EQ(t, f.iph->daddr, ipo_peer);
		KTEST_EXPECT_EQ(t, f.iph->ttl, 17);
		KTEST_EXPECT_EQ(t, f.iph->tos, 0x04);
		KTEST_EXPECT_EQ(t, f.iph->protocol, IPPROTO_UDP);
		KTEST_EXPECT_EQ(t, f.len, 44u);
		KTEST_EXPECT_EQ(t, ip_fast_csum(f.iph, f.iph->ihl), 0);
		KTEST_EXPECT_MEMEQ(t, f.buf + 20, ipo_data, 24);
	}
	// With options (the socket's own, as a reply's would be the request's): they follow the
	// fixed header, whose length and sum cover them.
	{
		static const u8 opts[4] = { IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_END };
		mm_segment_t oldfs = get_fs();
		struct rtable *rt;

		set_fs(KERNEL_DS);
		KTEST_EXPECT_EQ(t, ip_setsockopt(fx->sk, SOL_IP, IP_OPTIONS, (char __user *)opts,
						 sizeof(opts)), 0);
		set_fs(oldfs);
		struct ip_options_rcu *opt = rcu_dereference_protected(inet->inet_opt, 1);
		struct sk_buff *skb = ipo_payload_skb(t, fx, &rt);

		KTEST_EXPECT(t, opt != NULL);
		if (skb && opt) {
			skb_dst_set(skb, &rt->dst);
			inet->pmtudisc = IP_PMTUDISC_DONT;
			KTEST_EXPECT_EQ(t, ip_build_and_send_pkt(skb, fx->sk, IP4(10, 77, 0, 9),
								 ipo_peer, opt), 0);
			if (ipo_take(t, fx, &f)) {
				KTEST_EXPECT_EQ(t, f.len, 48u);
				KTEST_EXPECT_EQ(t, f.iph->ihl, 6);
				KTEST_EXPECT_EQ(t, ntohs(f.iph->tot_len), 48u);
				KTEST_EXPECT_EQ(t, f.iph->saddr, IP4(10, 77, 0, 9));
				KTEST_EXPECT_EQ(t, f.iph->daddr, ipo_peer);
				KTEST_EXPECT_EQ(t, f.iph->ttl, 17);
				KTEST_EXPECT_EQ(t, ip_fast_csum(f.iph, f.iph->ihl), 0);
				KTEST_EXPECT_MEMEQ(t, f.buf + 20, opts, 4);
				KTEST_EXPECT_MEMEQ(t, f.buf + 24, ipo_data, 24);
			}
		} else if (skb) {
			kfree_skb(skb);
		}
		set_fs(KERNEL_DS);
		KTEST_EXPECT_EQ(t, ip_setsockopt(fx->sk, SOL_IP, IP_OPTIONS, (char __user *)opts, 0),
				0);
		set_fs(oldfs);
	}
	inet->uc_ttl = -1;

	// Without a TTL of the socket's own: the route's metrics decide the TTL (a hop limit, else
	// the namespace's default) and, in want mode, the DF bit (a locked MTU clears it).
	static const struct {
		const char *what;
		u8 mode;
		u32 hoplimit;
		u32 lock;
		bool df;
		u8 ttl; // 0: the namespace's default
	} routes[] = {
		{ "defaults, want", IP_PMTUDISC_WANT, 0, 0, true, 0 },
		{ "defaults, dont", IP_PMTUDISC_DONT, 0, 0, false, 0 },
		{ "hop limit, want", IP_PMTUDISC_WANT, 9, 0, true, 9 },
		{ "hop limit, dont", IP_PMTUDISC_DONT, 9, 0, false, 9 },
		{ "locked MTU, want", IP_PMTUDISC_WANT, 0, 1 << RTAX_MTU, false, 0 },
		{ "locked MTU, do", IP_PMTUDISC_DO, 0, 1 << RTAX_MTU, true, 0 },
	};
	// Read-only metrics of the test's own: the routes never free them.
	static u32 metrics[RTAX_MAX];
	for (const auto &c : routes) {
		struct rtable *rt;
		struct sk_buff *skb = ipo_payload_skb(t, fx, &rt);
		if (!skb)
			return;
		if (c.hoplimit || c.lock) {
			memset(metrics, 0, sizeof(metrics));
			metrics[RTAX_HOPLIMIT - 1] = c.hoplimit;
			metrics[RTAX_LOCK - 1] = c.lock;
			dst_init_metrics(&rt->dst, metrics, true);
		}
		skb_dst_set(skb, &rt->dst);
		inet->pmtudisc = c.mode;
		KTEST_EXPECT_EQ(t, ip_build_and_send_pkt(skb, fx->sk, IP4(10, 77, 0, 9), ipo_peer, NULL),
				0);
		if (!ipo_take(t, fx, &f))
			return;
		u8 ttl = c.ttl ? c.ttl : (u8)sysctl_ip_default_ttl;
		KTEST_EXPECT_MSG(t, !!(ntohs(f.iph->frag_off) & IP_DF) == c.df && f.iph->ttl == ttl,
				 "%s: frag_off %#x ttl %u", c.what, ntohs(f.iph->frag_off), f.iph->ttl);
		KTEST_EXPECT_EQ(t, ip_fast_csum(f.iph, f.iph->ihl), 0);
	}
	inet->tos = 0;
	inet->inet_daddr = 0;

	// No headroom at all in front of the header.
	struct flowi4 fl4;
	struct rtable *rt = ipo_handmade(fx, 0, &fl4);
	KTEST_EXPECT(t, rt != NULL);
	if (!rt)
		return;
	struct sk_buff *skb = alloc_skb(20 + 40, GFP_KERNEL);
	if (!skb) {
		ip_rt_put(rt);
		return;
	}
	skb_put(skb, 60);
	skb_reset_network_header(skb);
	struct iphdr *iph = ip_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 3;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = ipo_local;
	iph->daddr = ipo_peer;
	memcpy(skb->data + 20, ipo_data, 40);
	skb_dst_set(skb, &rt->dst);
	KTEST_EXPECT_LT(t, skb_headroom(skb), ll_reserved_space(fx->dev));
	KTEST_EXPECT_EQ(t, ip_local_out(skb), 0);
	if (ipo_take(t, fx, &f)) {
		KTEST_EXPECT_EQ(t, f.len, 60u);
		KTEST_EXPECT_EQ(t, f.iph->ttl, 3);
		KTEST_EXPECT_MEMEQ(t, f.buf + 20, ipo_data, 40);
	}
}

static void build_and_send(struct ktest *t)
{
	ipo_run(t, build_and_send_body);
}

// A datagram of len pattern bytes behind an 8-byte transport header, built with ip_make_skb on a
// handmade route, which it takes over; the socket's defaults when ipc_in is NULL.
static struct sk_buff *ipo_build_transport(struct ipo_fx *fx, const struct ipcm_cookie *ipc_in,
					   int len, unsigned int flags)
{
	struct flowi4 fl4;
	struct rtable *rt = ipo_handmade(fx, 0, &fl4);

	if (!rt)
		return (struct sk_buff *)ERR_PTR(-ENOMEM);
	struct ipcm_cookie ipc;
	if (ipc_in)
		ipc = *ipc_in;
	else
		ipo_ipc(&ipc, fl4.daddr);
	struct sk_buff *skb =
		ip_make_skb(fx->sk, &fl4, ip_reply_glue_bits, ipo_data, len, 8, &ipc, &rt, flags);
	if (rt)
		ip_rt_put(rt);
	return skb;
}

// A datagram with a transport header that just fits the MTU is sent as one packet whose
// transport checksum the device completes when it can; one byte more is fragmented and summed
// in software. Either way the data arrive in place and the send buffer's charge is returned.
static void transport_datagram_sizes_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		int len; // transport header and payload
		bool csum_dev;
		int frames;
		u8 ip_summed;
	} cases[] = {
		{ 980, true, 1, CHECKSUM_PARTIAL },
		{ 980, false, 1, CHECKSUM_NONE },
		{ 981, true, 2, CHECKSUM_NONE },
		{ 8, true, 1, CHECKSUM_PARTIAL },
	};
	const netdev_features_t csum = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM;
	const netdev_features_t saved = fx->dev->features;
	static u8 frame[1024];

	ipo_set_mtu(t, fx, 1000);
	for (const auto &c : cases) {
		fx->dev->features = c.csum_dev ? (saved | NETIF_F_HW_CSUM) : (saved & ~csum);
		int wmem = atomic_read(&fx->sk->sk_wmem_alloc);
		struct sk_buff *skb = ipo_build_transport(fx, NULL, c.len, 0);
		KTEST_EXPECT(t, !IS_ERR_OR_NULL(skb));
		if (IS_ERR_OR_NULL(skb))
			break;
		KTEST_EXPECT_EQ(t, ip_send_skb(&init_net, skb), 0);
		KTEST_EXPECT_EQ(t, (int)skb_queue_len(ipo_sent(fx)), c.frames);

		unsigned int total = 0;
		for (int i = 0; i < c.frames; i++) {
			struct sk_buff *f = skb_dequeue(ipo_sent(fx));
			if (!f)
				break;
			unsigned int len = f->len - ETH_HLEN;
			KTEST_EXPECT_LE(t, len, sizeof(frame));
			if (len <= sizeof(frame) &&
			    skb_copy_bits(f, ETH_HLEN, frame, (int)len) == 0) {
				const struct iphdr *iph = (const struct iphdr *)frame;

				KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), len);
				KTEST_EXPECT_EQ(t, ip_fast_csum(iph, iph->ihl), 0);
				total += len - 20;
				// The payload follows the 8 bytes the transport header keeps.
				if (i == 0)
					KTEST_EXPECT_MEMEQ(t, frame + 28, ipo_data,
							   min_t(int, (int)len - 28, c.len - 8));
			}
			if (i == 0)
				KTEST_EXPECT_EQ(t, f->ip_summed, c.ip_summed);
			kfree_skb(f);
		}
		KTEST_EXPECT_EQ(t, total, (unsigned int)c.len);
		KTEST_EXPECT_EQ(t, atomic_read(&fx->sk->sk_wmem_alloc), wmem);
	}
	fx->dev->features = saved;
}

static void transport_datagram_sizes(struct ktest *t)
{
	ipo_run(t, transport_datagram_sizes_body);
}

// A datagram built with a transport header, once whole and once through the cutting builder
// (more data announced): both must leave as the same packet, whatever the socket and the call
// ask of the header, but for an identifier the generator picks.
static int ipo_transport_send(struct ipo_fx *fx, const struct ipcm_cookie *ipc_in, int len,
			      unsigned int flags)
{
	struct sk_buff *skb = ipo_build_transport(fx, ipc_in, len, flags);

	if (IS_ERR_OR_NULL(skb))
		return skb ? (int)PTR_ERR(skb) : -ENODATA;
	return ip_send_skb(&init_net, skb);
}

// A datagram left for the device to sum reaches a device without a queue as it is when the
// device sums IPv4 (its own checksum feature for the protocol or the generic one), and summed
// in software before the driver sees it when the device sums only IPv6 or nothing: the
// feature that counts is the IPv4 one.
static void partial_sum_by_device_feature_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		const char *what;
		netdev_features_t features;
		u8 ip_summed;
	} cases[] = {
		{ "generic sum", NETIF_F_HW_CSUM, CHECKSUM_PARTIAL },
		{ "IPv4 sum", NETIF_F_IP_CSUM, CHECKSUM_PARTIAL },
		{ "IPv6 sum only", NETIF_F_IPV6_CSUM, CHECKSUM_NONE },
		{ "no sum", 0, CHECKSUM_NONE },
	};
	const netdev_features_t saved = fx->dev->features;

	for (const auto &c : cases) {
		// Built for a device that sums, so that the datagram is left partial.
		fx->dev->features = (saved & ~NETIF_F_ALL_CSUM) | NETIF_F_HW_CSUM;
		struct sk_buff *skb = ipo_build_transport(fx, NULL, 200, 0);
		KTEST_EXPECT(t, !IS_ERR_OR_NULL(skb));
		if (IS_ERR_OR_NULL(skb))
			break;
		KTEST_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
		// As UDP leaves it: the sum over the transport part, its field 6 bytes in, zero.
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = 6;
		memset(skb_transport_header(skb) + 6, 0, 2);
		fx->dev->features = (saved & ~NETIF_F_ALL_CSUM) | c.features;
		KTEST_EXPECT_EQ(t, ip_send_skb(&init_net, skb), 0);
		struct sk_buff *f = skb_dequeue(ipo_sent(fx));
		KTEST_EXPECT_MSG(t, f != NULL, "%s: nothing sent", c.what);
		if (!f)
			break;
		KTEST_EXPECT_MSG(t, f->ip_summed == c.ip_summed, "%s: ip_summed %d, want %d", c.what,
				 f->ip_summed, c.ip_summed);
		KTEST_EXPECT_EQ(t, f->len, (unsigned int)(ETH_HLEN + 20 + 200));
		// Summed in software, the transport part sums to all ones with its field in.
		if (c.ip_summed == CHECKSUM_NONE && f->len == ETH_HLEN + 20 + 200 &&
		    !skb_is_nonlinear(f))
			KTEST_EXPECT_MSG(t, csum_fold(csum_partial(f->data + ETH_HLEN + 20, 200, 0)) == 0,
					 "%s: the software sum does not check", c.what);
		kfree_skb(f);
	}
	fx->dev->features = saved;
}

static void partial_sum_by_device_feature(struct ktest *t)
{
	ipo_run(t, partial_sum_by_device_feature_body);
}

static void transport_datagram_header_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		u8 mode;
		s16 uc_ttl;
		u8 sk_tos;
		u32 sk_prio;
		u8 ipc_ttl;
		s16 ipc_tos;
		char ipc_prio;
		bool connected;
		bool own_id; // the identifier is the socket's (or 0), not the generator's
	} cases[] = {
		{ IP_PMTUDISC_DONT, -1, 0, 0, 0, -1, 0, false, false },
		{ IP_PMTUDISC_WANT, 7, 0x10, 5, 0, -1, 0, false, false },
		{ IP_PMTUDISC_DO, -1, 0x10, 5, 9, 0x28, 3, true, true },
		{ IP_PMTUDISC_PROBE, 12, 0, 2, 0, 0x08, -1, false, true },
		{ IP_PMTUDISC_INTERFACE, -1, 0x04, 0, 200, -1, 6, true, false },
		{ IP_PMTUDISC_OMIT, 30, 0, 1, 0, -1, 0, false, false },
	};
	struct ipo_frame &one = ipo_case_frames[0], &cut = ipo_case_frames[1];
	struct inet_sock *inet = inet_sk(fx->sk);
	const int wmem = sk_wmem_alloc_get(fx->sk);

	for (const auto &c : cases) {
		struct ipcm_cookie ipc;

		inet->pmtudisc = c.mode;
		inet->uc_ttl = c.uc_ttl;
		inet->tos = c.sk_tos;
		inet->inet_daddr = c.connected ? ipo_peer : 0;
		fx->sk->sk_priority = c.sk_prio;
		ipo_ipc(&ipc, ipo_peer);
		ipc.ttl = c.ipc_ttl;
		ipc.tos = c.ipc_tos;
		ipc.priority = c.ipc_prio;
		u64 pkts = ipo_stat(IPSTATS_MIB_OUTPKTS), octets = ipo_stat(IPSTATS_MIB_OUTOCTETS);
		KTEST_EXPECT_EQ(t, ipo_transport_send(fx, &ipc, 200, 0), 0);
		KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_OUTPKTS) - pkts, 1u);
		KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_OUTOCTETS) - octets, 220u);
		if (!ipo_take(t, fx, &one))
			break;
		// The socket's identifier counter ran: the second datagram is to get the same one.
		if (c.own_id && c.connected)
			inet->inet_id = (u16)(inet->inet_id - 1);
		KTEST_EXPECT_EQ(t, ipo_transport_send(fx, &ipc, 200, MSG_MORE), 0);
		if (!ipo_take(t, fx, &cut))
			break;
		KTEST_EXPECT_EQ(t, one.len, 220u);
		KTEST_EXPECT_EQ(t, one.len, cut.len);
		KTEST_EXPECT_EQ(t, one.priority, cut.priority);
		KTEST_EXPECT_EQ(t, ip_fast_csum(one.iph, one.iph->ihl), 0);
		if (c.own_id)
			KTEST_EXPECT_EQ(t, one.iph->id, cut.iph->id);
		one.iph->id = cut.iph->id = 0;
		one.iph->check = cut.iph->check = 0;
		// The transport header's 8 bytes are its sender's to write; neither builder does.
		memset(one.buf + 20, 0, 8);
		memset(cut.buf + 20, 0, 8);
		unsigned int at = 0;
		while (at < one.len && one.buf[at] == cut.buf[at])
			at++;
		KTEST_EXPECT_MSG(t, at == one.len,
				 "mode %u: the whole datagram differs from the cut one at byte %u (%#x, %#x)",
				 c.mode, at, at < one.len ? one.buf[at] : 0, at < one.len ? cut.buf[at] : 0);
		// The test device sums in software: the payload follows the transport header.
		KTEST_EXPECT_MEMEQ(t, one.buf + 28, ipo_data, 192);
	}
	KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(fx->sk), wmem);
	inet->pmtudisc = IP_PMTUDISC_DONT;
	inet->uc_ttl = -1;
	inet->tos = 0;
	inet->inet_daddr = 0;
	fx->sk->sk_priority = 0;
}

static void transport_datagram_header(struct ktest *t)
{
	ipo_run(t, transport_datagram_header_body);
}

// A whole datagram's buffer is refused as the blocking allocator refuses it: a pending socket
// error (taken), a closed sending side, no send space for a call that may not wait. Each is a
// discarded datagram, and the route goes with it.
static void transport_datagram_refused_body(struct ktest *t, struct ipo_fx *fx)
{
	enum { PENDING_ERROR, SHUT, NO_SPACE };
	static const struct {
		int why;
		int err;
	} cases[] = {
		{ PENDING_ERROR, -ECONNREFUSED },
		{ SHUT, -EPIPE },
		{ NO_SPACE, -EAGAIN },
	};
	struct sock *sk = fx->sk;
	const int sndbuf = sk->sk_sndbuf;

	for (const auto &c : cases) {
		struct ipcm_cookie ipc;
		struct flowi4 fl4;
		struct rtable *rt = ipo_handmade(fx, 0, &fl4);

		KTEST_EXPECT(t, rt != NULL);
		if (!rt)
			return;
		dst_hold(&rt->dst);
		int refs = atomic_read(&rt->dst.__refcnt);
		if (c.why == PENDING_ERROR)
			sk->sk_err = ECONNREFUSED;
		else if (c.why == SHUT)
			sk->sk_shutdown |= SEND_SHUTDOWN;
		else
			sk->sk_sndbuf = 0;
		ipo_ipc(&ipc, ipo_peer);
		u64 discards = ipo_stat(IPSTATS_MIB_OUTDISCARDS);
		struct rtable *taken = rt;
		struct sk_buff *skb = ip_make_skb(sk, &fl4, ip_reply_glue_bits, ipo_data, 64, 8, &ipc,
						  &taken, MSG_DONTWAIT);
		KTEST_EXPECT(t, IS_ERR(skb));
		if (!IS_ERR_OR_NULL(skb))
			kfree_skb(skb);
		else
			KTEST_EXPECT_EQ(t, (int)PTR_ERR(skb), c.err);
		KTEST_EXPECT(t, taken == NULL);
		KTEST_EXPECT_EQ(t, atomic_read(&rt->dst.__refcnt), refs - 1);
		KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_OUTDISCARDS) - discards, 1u);
		KTEST_EXPECT_EQ(t, sk->sk_err, 0);
		if (c.why == NO_SPACE)
			KTEST_EXPECT(t, test_bit(SOCK_NOSPACE, &fx->sock->flags));
		sk->sk_shutdown = 0;
		sk->sk_sndbuf = sndbuf;
		ip_rt_put(rt);
	}
	KTEST_EXPECT_EQ(t, (int)skb_queue_len(ipo_sent(fx)), 0);
}

static void transport_datagram_refused(struct ktest *t)
{
	ipo_run(t, transport_datagram_refused_body);
}

// ---- loop-back copies -----------------------------------------------------------------------

static atomic_t ipo_looped;
static __be32 ipo_looped_daddr;

static int ipo_loop_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *,
			struct net_device *)
{
	if (skb->pkt_type == PACKET_LOOPBACK) {
		if (pskb_may_pull(skb, sizeof(struct iphdr)))
			ipo_looped_daddr = ((struct iphdr *)skb->data)->daddr;
		atomic_inc(&ipo_looped);
	}
	kfree_skb(skb);
	return 0;
}

static struct packet_type ipo_loop_pt;

static void ipo_loop_start(struct net_device *dev)
{
	memset(&ipo_loop_pt, 0, sizeof(ipo_loop_pt));
	ipo_loop_pt.type = htons(ETH_P_IP);
	ipo_loop_pt.func = ipo_loop_rcv;
	ipo_loop_pt.dev = dev;
	dev_add_pack(&ipo_loop_pt);
}

// Broadcasts are heard by the host itself as well as sent.
static void broadcast_loop_body(struct ktest *t, struct ipo_fx *fx)
{
	struct ipo_frame &f = ipo_case_frames[0];

	ipo_loop_start(fx->dev);
	atomic_set(&ipo_looped, 0);
	ipo_looped_daddr = 0;
	u64 bcasts = ipo_stat(IPSTATS_MIB_OUTBCASTPKTS);

	KTEST_EXPECT_EQ(t, ipo_send(t, fx, ipo_bcast, 100), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&ipo_looped), 1);
	KTEST_EXPECT_EQ(t, ipo_looped_daddr, ipo_bcast);
	KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_OUTBCASTPKTS) - bcasts, 1u);
	if (ipo_take(t, fx, &f))
		KTEST_EXPECT_EQ(t, f.iph->daddr, ipo_bcast);

	// A unicast packet has no copy.
	KTEST_EXPECT_EQ(t, ipo_send(t, fx, ipo_peer, 100), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&ipo_looped), 1);
	skb_queue_purge(ipo_sent(fx));
	dev_remove_pack(&ipo_loop_pt);
}

static void broadcast_loop(struct ktest *t)
{
	ipo_run(t, broadcast_loop_body);
}

// Multicast output: a copy for local listeners when the socket allows it and the packet is ours
// (or the route local too); TTL 0 never leaves the host.
static void multicast_loop_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		bool mc_loop;
		u8 ttl;
		bool local;
		bool forwarded;
		int looped;
		int sent;
	} cases[] = {
		{ true, 1, true, false, 1, 1 },
		{ false, 1, true, false, 0, 1 },
		{ true, 0, true, false, 1, 0 },
		{ true, 1, false, true, 0, 1 },	 // forwarded onto a route not local
		{ true, 1, true, true, 1, 1 },
	};
	const __be32 group = IP4(239, 1, 2, 3);

	ipo_loop_start(fx->dev);
	for (const auto &c : cases) {
		struct flowi4 fl4;
		struct rtable *rt = ipo_handmade(fx, 0, &fl4, group);
		KTEST_EXPECT(t, rt != NULL);
		if (!rt)
			break;
		rt->rt_type = RTN_MULTICAST;
		rt->rt_flags = (u32)RTCF_MULTICAST | (c.local ? (u32)RTCF_LOCAL : 0u);
		rt->dst.output = ip_mc_output;
		inet_sk(fx->sk)->mc_loop = c.mc_loop;
		struct sk_buff *skb = ipo_linear(rt, 60, 0, fx->sk, c.ttl, group);
		if (!skb)
			break;
		if (c.forwarded)
			IPCB(skb)->flags |= IPSKB_FORWARDED;
		atomic_set(&ipo_looped, 0);
		u64 mcasts = ipo_stat(IPSTATS_MIB_OUTMCASTPKTS);

		KTEST_EXPECT_EQ(t, ip_local_out_sk(fx->sk, skb), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&ipo_looped), c.looped);
		KTEST_EXPECT_EQ(t, (int)skb_queue_len(ipo_sent(fx)), c.sent);
		KTEST_EXPECT_EQ(t, ipo_stat(IPSTATS_MIB_OUTMCASTPKTS) - mcasts, (u64)c.sent);
		skb_queue_purge(ipo_sent(fx));
	}
	inet_sk(fx->sk)->mc_loop = 1;
	dev_remove_pack(&ipo_loop_pt);
}

static void multicast_loop(struct ktest *t)
{
	ipo_run(t, multicast_loop_body);
}

// The post-routing point of unicast output: its hooks see every packet that is not rerouted,
// their drop is the sender's error, and the packet is counted once whether or not a hook runs
// or takes it.
static atomic_t ipo_post_seen;
static struct net_device *ipo_post_dev;
static unsigned int ipo_post_verdict;

static unsigned int ipo_post_hook(const struct nf_hook_ops *, struct sk_buff *skb,
				  const struct nf_hook_state *state)
{
	if (state->out != ipo_post_dev || skb->dev != ipo_post_dev)
		return NF_ACCEPT;
	atomic_inc(&ipo_post_seen);
	return ipo_post_verdict;
}

static void post_routing_point_body(struct ktest *t, struct ipo_fx *fx)
{
	static const struct {
		const char *name;
		bool hook;
		bool rerouted;
		unsigned int verdict;
		int ret;
		int seen;
		int sent;
	} cases[] = {
		{ "no hook", false, false, NF_ACCEPT, 0, 0, 1 },
		{ "no hook, rerouted", false, true, NF_ACCEPT, 0, 0, 1 },
		{ "hook accepts", true, false, NF_ACCEPT, 0, 1, 1 },
		{ "hook drops", true, false, NF_DROP_ERR(-ENOBUFS), -ENOBUFS, 1, 0 },
		{ "hook, rerouted", true, true, NF_DROP_ERR(-ENOBUFS), 0, 0, 1 },
	};
	struct nf_hook_ops ops = {};

	ops.hook = ipo_post_hook;
	ops.pf = NFPROTO_IPV4;
	ops.hooknum = NF_INET_POST_ROUTING;
	ipo_post_dev = fx->dev;
	for (const auto &c : cases) {
		struct flowi4 fl4;

		if (c.hook)
			KTEST_ASSERT(t, nf_register_hook(&ops) == 0);
		ipo_post_verdict = c.verdict;
		atomic_set(&ipo_post_seen, 0);
		struct rtable *rt = ipo_handmade(fx, 0, &fl4);
		KTEST_EXPECT(t, rt != NULL);
		struct sk_buff *skb = rt ? ipo_linear(rt, 80, 0, fx->sk) : NULL;
		if (skb && c.rerouted)
			IPCB(skb)->flags |= IPSKB_REROUTED;
		u64 pkts = ipo_stat(IPSTATS_MIB_OUTPKTS), octets = ipo_stat(IPSTATS_MIB_OUTOCTETS);
		int ret = skb ? ip_local_out_sk(fx->sk, skb) : -ENOMEM;

		if (c.hook)
			nf_unregister_hook(&ops);
		if (!skb)
			break;
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: returned %d", c.name, ret);
		KTEST_EXPECT_MSG(t, atomic_read(&ipo_post_seen) == c.seen, "%s: hook saw %d", c.name,
				 atomic_read(&ipo_post_seen));
		KTEST_EXPECT_MSG(t, (int)skb_queue_len(ipo_sent(fx)) == c.sent, "%s: %u sent", c.name,
				 skb_queue_len(ipo_sent(fx)));
		KTEST_EXPECT_MSG(t, ipo_stat(IPSTATS_MIB_OUTPKTS) - pkts == 1, "%s: packets", c.name);
		KTEST_EXPECT_MSG(t, ipo_stat(IPSTATS_MIB_OUTOCTETS) - octets == 100, "%s: octets",
				 c.name);
		skb_queue_purge(ipo_sent(fx));
	}
	ipo_post_dev = NULL;
}

static void post_routing_point(struct ktest *t)
{
	ipo_run(t, post_routing_point_body);
}

KTEST_SUITE(ip_output, KTEST_CASE(header_fields), KTEST_CASE(plain_header_sum), KTEST_CASE(identifiers),
	    KTEST_CASE(pmtu_modes), KTEST_CASE(fragment_queued), KTEST_CASE(fragment_linear),
	    KTEST_CASE(fragment_refused), KTEST_CASE(fragment_shared_chain), KTEST_CASE(corking),
	    KTEST_CASE(corking_flush_probe_limit), KTEST_CASE(corking_offload_choice),
	    KTEST_CASE(generic_getfrag_sums), KTEST_CASE(send_skb_codes), KTEST_CASE(queue_xmit), KTEST_CASE(queue_xmit_df),
	    KTEST_CASE(queue_xmit_cached_route),
	    KTEST_CASE(queue_xmit_mtu), KTEST_CASE(own_output_routes),
	    KTEST_CASE(build_and_send),
	    KTEST_CASE(transport_datagram_sizes), KTEST_CASE(partial_sum_by_device_feature),
	    KTEST_CASE(transport_datagram_header),
	    KTEST_CASE(transport_datagram_refused),
	    KTEST_CASE(broadcast_loop), KTEST_CASE(multicast_loop),
	    KTEST_CASE(post_routing_point));
