// IPv4 receive and local delivery: the packet handler of the IPv4 packet type (ip_rcv), which
// validates the header before anything else reads it, routes the packet and runs the route's
// input function; local delivery, which reassembles fragments, offers the packet to raw sockets
// and hands it to the upper protocol by number; and the router-alert chain.
//
// Everything here runs in the receive softirq (or with bottom halves off) under RCU; the
// protocol table, the router-alert chain, routes and devices are read without locks. Every path
// passes the packet on or frees it exactly once.
//
// The header is outside input: no field is read before the bytes holding it were made linear
// and, for the total length, checked against what arrived.
#include <net/ip.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/icmp.h>
#include <net/raw.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <net/ip_fib.h>
#include <net/xfrm_path.h>
#include <norvo/netdevice.h>
#include <norvo/inetdevice.h>
#include <norvo/netfilter.h>
#include <norvo/if_ether.h>
#include <norvo/if_packet.h>
#include <norvo/checksum.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/net.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <asm/word_set.h>

struct ip_ra_chain *ip_ra_chain;
EXPORT_SYMBOL(ip_ra_chain);
DEFINE_SPINLOCK(ip_ra_lock);
EXPORT_SYMBOL(ip_ra_lock);

// The namespace's inbound IPsec policies judge the packet and the transforms it went through.
static inline bool ip_xfrm_policy_in_ok(struct sk_buff *skb)
{
	return xfrm4_policy_check(NULL, XFRM_POLICY_IN, skb);
}

// Drops the connection-tracking and bridge references a packet picked up on its way in; an
// upper protocol that queues the packet must not pin them.
static inline void ip_nf_reset(struct sk_buff *skb)
{
	skb->nfct = nullptr;
	skb->nf_bridge = nullptr;
}

bool ip_call_ra_chain(struct sk_buff *skb)
{
	struct ip_ra_chain *ra;
	u8 protocol = ip_hdr(skb)->protocol;
	struct sock *last = nullptr;
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);

	for (ra = rcu_dereference(ip_ra_chain); ra; ra = rcu_dereference(ra->next)) {
		struct sock *sk = ra->sk;

		// A raw socket's local port field holds its protocol.
		if (sk && inet_sk(sk)->inet_num == protocol &&
		    (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dev->ifindex) &&
		    net_eq(sock_net(sk), net)) {
			if (ip_is_fragment(ip_hdr(skb))) {
				if (ip_defrag(skb, IP_DEFRAG_CALL_RA_CHAIN))
					return true;
			}
			if (last) {
				struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

				if (skb2)
					raw_rcv(last, skb2);
			}
			last = sk;
		}
	}
	if (last) {
		raw_rcv(last, skb);
		return true;
	}
	return false;
}

// A count of the receive in the namespace's counters. The receive of a packet without options
// and hooks, which runs on one CPU from its first count to its last, keeps this CPU's block of
// them (ip_rcv_count's): the namespace is then wanted for nothing else, and the counts after
// the handler's call need no register or stack slot for it, nor the per-CPU offset again.
static __always_inline void ip_rcv_inc(struct net *net, int field)
{
	IP_INC_STATS_BH(net, field);
}

static __always_inline void ip_rcv_inc(struct ipstats_mib *m, int field)
{
	write_seqcount_begin(&m->syncp);
	m->mibs[field]++;
	write_seqcount_end(&m->syncp);
}

// The packet offered to the raw sockets and handed to its protocol's handler; the protocol an
// encapsulation handler hands the inner packet back as (its result is -protocol), else 0.
// mib: the namespace, or this CPU's block of its counters (as for ip_rcv_inc).
template <typename Mib>
static __always_inline int ip_local_deliver_proto(Mib mib, struct sk_buff *skb, int protocol)
{
	// Most protocols have no raw socket at all: an empty bucket needs no call. Its head is
	// read in place: through hlist_empty's pointer the bucket's offset was added to the index
	// by an instruction of its own.
	int raw = likely(!word_set_once(&raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)].first))
			  ? 0
			  : raw_local_deliver(skb, protocol);
	const struct net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);

	if (ipprot) {
		if (!ipprot->no_policy) {
			if (!ip_xfrm_policy_in_ok(skb)) {
				kfree_skb(skb);
				return 0;
			}
			ip_nf_reset(skb);
		}
		int ret = ipprot->handler(skb);

		if (unlikely(ret < 0))
			return -ret;
		ip_rcv_inc(mib, IPSTATS_MIB_INDELIVERS);
	} else if (!raw) {
		if (ip_xfrm_policy_in_ok(skb)) {
			ip_rcv_inc(mib, IPSTATS_MIB_INUNKNOWNPROTOS);
			icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
		}
		kfree_skb(skb);
	} else {
		ip_rcv_inc(mib, IPSTATS_MIB_INDELIVERS);
		consume_skb(skb);
	}
	return 0;
}

// The inner packets an encapsulation handler hands back, out of line: the delivery of every
// other packet is then no loop, and keeps its registers where the handler's call leaves them.
template <typename Mib>
static noinline void ip_local_deliver_resubmit(Mib mib, struct sk_buff *skb, int protocol)
{
	do
		protocol = ip_local_deliver_proto(mib, skb, protocol);
	while (protocol);
}

// Inline in ip_local_deliver, where every local packet comes through. hlen: the network
// header's length when the caller knows it, else 0.
// mib, iph: the receiving device's namespace (or this CPU's block of its counters, as for
// ip_rcv_inc) and the header, where the caller has them.
template <unsigned int hlen = 0, typename Mib>
static __always_inline int ip_local_deliver_finish_at(struct sk_buff *skb, Mib mib,
						      const struct iphdr *iph)
{
	if (hlen) {
		// The header was made linear before it was read, so what is left still holds the
		// whole paged part: the pull's test of that cannot fail.
		skb->len -= hlen;
		skb->data += hlen;
	} else {
		__skb_pull(skb, skb_transport_header(skb) - skb_network_header(skb));
	}

	rcu_read_lock();
	int protocol = ip_local_deliver_proto(mib, skb, iph->protocol);

	if (unlikely(protocol))
		ip_local_deliver_resubmit(mib, skb, protocol);
	rcu_read_unlock();
	return 0;
}

template <unsigned int hlen = 0>
static __always_inline int __ip_local_deliver_finish(struct sock *, struct sk_buff *skb)
{
	return ip_local_deliver_finish_at<hlen>(skb, dev_net(skb->dev), ip_hdr(skb));
}

int ip_local_deliver_finish(struct sock *sk, struct sk_buff *skb)
{
	return __ip_local_deliver_finish(sk, skb);
}

// In line in ip_rcv for a local route, the input of every packet for this host. plain: the
// header has no options, and the transport header follows it (as ip_rcv set it); then m is
// this CPU's block of the receiving device's namespace's counters and iph the header, where
// ip_rcv found them.
static __always_inline int __ip_local_deliver(struct sk_buff *skb, bool plain = false,
					      struct ipstats_mib *m = nullptr,
					      const struct iphdr *iph = nullptr)
{
	if (ip_is_fragment(plain ? iph : ip_hdr(skb))) {
		if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER))
			return 0;
	} else if (plain && !nf_hooks_active(NFPROTO_IPV4, NF_INET_LOCAL_IN)) {
		return ip_local_deliver_finish_at<sizeof(struct iphdr)>(skb, m, iph);
	}
	return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, nullptr, skb, skb->dev, nullptr,
		       __ip_local_deliver_finish<>);
}

int ip_local_deliver(struct sk_buff *skb)
{
	return __ip_local_deliver(skb);
}
EXPORT_SYMBOL(ip_local_deliver);

// Parses the options of a received packet and applies the source-route policy of the receiving
// device. True means drop.
static bool ip_rcv_options(struct sk_buff *skb)
{
	struct ip_options *opt;
	const struct iphdr *iph;
	struct net_device *dev = skb->dev;

	// Options processing writes into the header (record route, timestamps): it must be ours.
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
		IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INDISCARDS);
		return true;
	}

	iph = ip_hdr(skb);
	opt = &IPCB(skb)->opt;
	opt->optlen = iph->ihl * 4 - sizeof(struct iphdr);

	if (ip_options_compile(dev_net(dev), opt, skb)) {
		IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INHDRERRORS);
		return true;
	}

	if (opt->srr) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		if (in_dev && !IN_DEV_SOURCE_ROUTE(in_dev)) {
			if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
				pr_info("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr,
					&iph->daddr);
			return true;
		}
		if (ip_options_rcv_srr(skb))
			return true;
	}
	return false;
}

// The route's traffic class accounting of a packet.
static void ip_rcv_route_acct(const struct sk_buff *skb, const struct rtable *rt)
{
	struct ip_rt_acct *st = this_cpu_ptr(ip_rt_acct);
	u32 idx = rt->dst.tclassid;

	st[idx & 0xFF].o_packets++;
	st[idx & 0xFF].o_bytes += skb->len;
	st[(idx >> 16) & 0xFF].i_packets++;
	st[(idx >> 16) & 0xFF].i_bytes += skb->len;
}

// The counts of a packet to a multicast or a broadcast route.
static void ip_rcv_route_count(const struct sk_buff *skb, const struct rtable *rt)
{
	if (rt->rt_type == RTN_MULTICAST) {
		IP_INC_STATS_BH(dev_net(rt->dst.dev), IPSTATS_MIB_INMCASTPKTS);
		IP_ADD_STATS_BH(dev_net(rt->dst.dev), IPSTATS_MIB_INMCASTOCTETS, skb->len);
	} else if (rt->rt_type == RTN_BROADCAST) {
		IP_INC_STATS_BH(dev_net(rt->dst.dev), IPSTATS_MIB_INBCASTPKTS);
		IP_ADD_STATS_BH(dev_net(rt->dst.dev), IPSTATS_MIB_INBCASTOCTETS, skb->len);
	}
}

// Unicast and local routes, nearly every packet's, order below both counted types: one
// compare passes them.
static_assert(RTN_UNICAST < RTN_BROADCAST && RTN_LOCAL < RTN_BROADCAST &&
	      RTN_BROADCAST < RTN_MULTICAST);

// Both of the above for a packet without options, whose route nothing changes in between. Out
// of line: the route's two tests are all the usual packet pays, and it keeps its registers.
static noinline void ip_rcv_route_plain(const struct sk_buff *skb, const struct rtable *rt)
{
	if (rt->dst.tclassid)
		ip_rcv_route_acct(skb, rt);
	ip_rcv_route_count(skb, rt);
}

// Inline in ip_rcv, where every packet comes through. options: false when the caller knows the
// header has none (nothing between its check and here could have changed it); then m and iph
// are this CPU's block of the receiving device's namespace's counters and the header as ip_rcv
// found them.
static __always_inline int __ip_rcv_finish(struct sock *, struct sk_buff *skb, bool options = true,
					   struct ipstats_mib *m = nullptr,
					   const struct iphdr *iph = nullptr)
{
	struct rtable *rt;

	// A packet from this host (loopback) has its route already: it asks no more, and neither
	// the header nor the device is read for it here.
	if (!skb_dst(skb)) {
		struct net_device *dev = skb->dev;

		iph = ip_hdr(skb);

		if (sysctl_ip_early_demux && !skb->sk) {
			const struct net_protocol *ipprot =
				rcu_dereference(inet_protos[iph->protocol]);

			if (ipprot && ipprot->early_demux) {
				ipprot->early_demux(skb);
				// The demultiplexer may have moved the buffer head.
				iph = ip_hdr(skb);
			}
		}
		if (!skb_dst(skb)) {
			int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev);

			if (unlikely(err)) {
				if (err == -EXDEV)
					NET_INC_STATS_BH(dev_net(dev), NORVO_MIB_IPRPFILTER);
				goto drop;
			}
		}
	}

	rt = skb_rtable(skb);
	if (!options) {
		if (unlikely(word_set_once(&rt->dst.tclassid) || rt->rt_type >= RTN_BROADCAST))
			ip_rcv_route_plain(skb, rt);
	} else {
		if (unlikely(rt->dst.tclassid))
			ip_rcv_route_acct(skb, rt);
		if (ip_hdr(skb)->ihl > 5 && ip_rcv_options(skb))
			goto drop;
		// Source routing may have given the packet another route.
		rt = skb_rtable(skb);
		if (unlikely(rt->rt_type >= RTN_BROADCAST))
			ip_rcv_route_count(skb, rt);
	}

	if (likely(rt->dst.input == ip_local_deliver))
		return __ip_local_deliver(skb, !options, m, iph);
	return dst_input(skb);

drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

int ip_rcv_finish(struct sock *sk, struct sk_buff *skb)
{
	return __ip_rcv_finish(sk, skb);
}

// Trims link-layer padding; a complete checksum covered the padding and no longer matches.
static int ip_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
	if (len >= skb->len)
		return 0;
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	return __pskb_trim(skb, len);
}


// The packet and its octets under one update of the CPU's counter sequence; with `ecn` set also
// the counter of the header's ECN bits (the four are consecutive), by the packet's segments.
// The block counted in, this CPU's, for the receive's later counts.
static __always_inline struct ipstats_mib *ip_rcv_count(struct net *net, unsigned int len,
							bool ecn, const struct sk_buff *skb,
							const struct iphdr *iph)
{
	// Read where it is used: loaded once for both of ip_rcv's ways, it went through a stack
	// slot on the usual one.
	struct ipstats_mib *m = this_cpu_ptr(READ_ONCE(net->mib.ip_statistics));

	write_seqcount_begin(&m->syncp);
	m->mibs[IPSTATS_MIB_INPKTS]++;
	u64_add32(&m->mibs[IPSTATS_MIB_INOCTETS], len);
	if (ecn) {
		unsigned int segs = skb_shinfo(skb)->gso_segs;

		// At least one: the compare's carry adds the one to a zero, where a select would
		// keep the constant in a register of its own.
		u64_add32(&m->mibs[IPSTATS_MIB_NOECTPKTS + (iph->tos & 3)], segs + (segs == 0));
	}
	// The sequence's end as one add in memory (a compiler barrier, as the end's write barrier
	// is here): with the block kept for the counts after, the compiler's own form loaded the
	// sequence, added in a register and stored it back.
	asm volatile("addl $1, %0" : "+m"(m->syncp.sequence) : : "memory");
	return m;
}

// A packet refused before its header was read is counted as received all the same.
static noinline void ip_rcv_count_refused(struct net *net, unsigned int len)
{
	ip_rcv_count(net, len, false, nullptr, nullptr);
}

// A shared packet is replaced by a clone; without memory it is counted as received and
// discarded, and none is left. Out of line: the packet a handler is given is seldom shared.
static noinline struct sk_buff *ip_rcv_unshare(struct sk_buff *skb, struct net *net,
					       unsigned int len)
{
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb) {
		ip_rcv_count_refused(net, len);
		IP_INC_STATS_BH(net, IPSTATS_MIB_INDISCARDS);
	}
	return skb;
}

// The rest of the receive once the header's fixed part is known valid and counted. plain: the
// header has no options (the length field says five words), so that neither its length nor a
// second look at it is kept for the steps after. m: the block ip_rcv_count counted the packet
// in, which the counts to the end of the delivery take. arrived: the packet's length, as
// ip_rcv read it before the counts (nothing since has changed it), which the compiler could not
// take to hold across their stores. summed: 1 when the caller found the output's mark on the
// packet, 0 when it found none, -1 when it did not look.
template <bool plain, int summed = -1>
static __always_inline int ip_rcv_checked(struct sk_buff *skb, struct ipstats_mib *m,
					  const struct iphdr *iph, unsigned int ihl,
					  unsigned int arrived)
{
	unsigned int hlen;
	u32 len;

	if (plain) {
		ihl = 5;
	} else {
		// The fixed header is linear already; only options need another pull.
		if (!pskb_may_pull(skb, ihl * 4))
			goto inhdr_error;
		iph = ip_hdr(skb);
	}
	// From here the header's length is wanted in bytes only: one value, not the field and
	// its product both kept.
	hlen = ihl * 4;
	// A header this host's output summed that no hook has seen since is known good (the mark
	// goes with this one look: a header inside it, once decapsulated, was never summed here),
	// and so is its total length: the output wrote it from the packet's length as it summed
	// the header, and what the packet met since (the link header's push and pull, a queue, a
	// tap's clone) left that length as it was. What changes it rewrites the header as well:
	// segmentation and fragmentation write each piece's total length and sum, and a filter
	// hook takes the mark off.
	if (summed > 0 || (summed < 0 && likely(skb->ip_hdr_summed))) {
		// Cleared in memory, one instruction: without the barrier the compiler clears the
		// bit in the byte it loaded for the test and stores that byte back.
		barrier();
		skb->ip_hdr_summed = 0;
		goto len_known;
	}
	if (unlikely(ip_fast_csum((const u8 *)iph, ihl)))
		goto csum_error;
	len = ntohs(iph->tot_len);
	// A total length that is what arrived is the usual packet's, and one test: what arrived
	// holds the whole header (its pull above, or ip_rcv's of the fixed part, saw to that), so
	// such a length is no shorter than the header either.
	if (unlikely(len != arrived)) {
		if (arrived < len) {
			ip_rcv_inc(m, IPSTATS_MIB_INTRUNCATEDPKTS);
			goto drop;
		}
		if (len < hlen)
			goto inhdr_error;
		if (ip_trim_rcsum(skb, len)) {
			ip_rcv_inc(m, IPSTATS_MIB_INDISCARDS);
			goto drop;
		}
		// Trimming a clone copies its data: the header the steps after read is the copy's.
		iph = ip_hdr(skb);
	}
len_known:
	skb->transport_header = skb->network_header + hlen;
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	skb_orphan(skb);

	// With no hook at the point, nothing rewrites the header before the route is taken.
	if (plain && !nf_hooks_active(NFPROTO_IPV4, NF_INET_PRE_ROUTING))
		return __ip_rcv_finish(nullptr, skb, false, m, iph);
	// The device the packet was handed with, read from the packet where the hook needs it,
	// so that no register or stack slot keeps it across the checks.
	return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, nullptr, skb, skb->dev, nullptr,
		       ip_rcv_finish);

csum_error:
	ip_rcv_inc(m, IPSTATS_MIB_CSUMERRORS);
inhdr_error:
	ip_rcv_inc(m, IPSTATS_MIB_INHDRERRORS);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

// skb_shared, by one compare of the count of users in memory, read once as atomic_read reads
// it: its load went to a register for the compare alone.
static __always_inline bool ip_rcv_shared(const struct sk_buff *skb)
{
	bool shared;

	asm volatile("cmpl $1, %1" : "=@ccnz"(shared) : "m"(skb->users.counter));
	return shared;
}

// The header's first byte for version 4 and five words (version in the high half).
#define IP_RCV_PLAIN_BYTE0 0x45

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	const struct iphdr *iph;
	struct net *net;
	unsigned int ihl;
	u32 len;

	// Frames for another host that promiscuous mode let through are none of our business.
	if (skb->pkt_type == PACKET_OTHERHOST) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}

	net = dev_net(dev);
	// Received as it arrived: the length before any trim.
	len = skb->len;

	if (unlikely(ip_rcv_shared(skb))) {
		skb = ip_rcv_unshare(skb, net, len);
		if (!skb)
			return NET_RX_DROP;
	}

	// A header this host's output summed, that no hook has seen since, lies whole in the
	// linear part, where the output built it, and the data is at it: the linear part's test
	// is not made for it, and its receive knows the mark without a second look.
	if (likely(skb->ip_hdr_summed)) {
		iph = ip_hdr(skb);
		if (likely(*(const u8 *)iph == IP_RCV_PLAIN_BYTE0))
			return ip_rcv_checked<true, 1>(skb, ip_rcv_count(net, len, true, skb, iph),
						       iph, 5, len);
	} else {
		// The linear part's test in line, from the length read above (a clone has its
		// original's): after the shared packet's test the compiler took the length anew,
		// and copied it twice.
		if (unlikely(len - skb->data_len < sizeof(struct iphdr)) &&
		    !pskb_may_pull(skb, sizeof(struct iphdr)))
			goto refused;
		iph = ip_hdr(skb);
		// The header's first byte is read once: the counters' updates below may not be
		// assumed to leave the packet's bytes alone. Version 4 with a header of five words
		// is the first byte of nearly every packet: one compare of the byte answers both
		// fields' checks and the choice of the option-less path.
		if (likely(*(const u8 *)iph == IP_RCV_PLAIN_BYTE0)) {
			// The received counts and the ECN count under one update of the counter
			// sequence. The ECN bits are read where they are counted, not kept in the
			// frame across the sequence's start.
			return ip_rcv_checked<true, 0>(skb, ip_rcv_count(net, len, true, skb, iph),
						       iph, 5, len);
		}
	}
	ihl = iph->ihl;
	if (ihl < 5 || iph->version != 4)
		goto refused;
	return ip_rcv_checked<false>(skb, ip_rcv_count(net, len, true, skb, iph), iph, ihl,
				     len);

refused:
	ip_rcv_count_refused(net, len);
	IP_INC_STATS_BH(net, IPSTATS_MIB_INHDRERRORS);
	kfree_skb(skb);
	return NET_RX_DROP;
}
