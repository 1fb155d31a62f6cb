// Test fixture of the IPv6 core suites (test image only): the namespace's IPv6 counters as
// before/after deltas, an interface record for a device that has none, a route whose input and
// output keep what reaches them, a builder of IPv6 packets as a device delivers them, and an
// ICMPv6 error sender that records what the stack asked to send instead of sending it.
#pragma once
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ip6_fib.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <norvo/icmpv6.h>
#include <norvo/netdevice.h>
#include <norvo/if_ether.h>
#include <norvo/if_packet.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/percpu.h>
#include <norvo/string.h>
#include <norvo/net.h>
#include <norvo/ktest.h>

// ---- counters ---------------------------------------------------------------------------------

static inline u64 ip6t_stat(struct net *net, int field)
{
	return snmp_fold_field64(net->mib.ipv6_statistics, field, offsetof(struct ipstats_mib, syncp));
}

struct ip6t_stats {
	u64 v[IPSTATS_MIB_COUNTERS];
};

static inline void ip6t_stats_take(struct net *net, struct ip6t_stats *s)
{
	for (int i = 1; i < IPSTATS_MIB_COUNTERS; i++)
		s->v[i] = ip6t_stat(net, i);
}

// How far counter field moved since the snapshot.
static inline long ip6t_delta(struct net *net, const struct ip6t_stats *s, int field)
{
	return (long)(ip6t_stat(net, field) - s->v[field]);
}

// ---- addresses --------------------------------------------------------------------------------

static inline struct in6_addr ip6t_addr(const char *s)
{
	struct in6_addr a;

	memset(&a, 0, sizeof(a));
	if (in6_pton(s, -1, a.s6_addr, -1, nullptr) <= 0)
		memset(&a, 0xee, sizeof(a)); // a malformed fixture address shows as a mismatch
	return a;
}

// ---- an interface record ----------------------------------------------------------------------

// A device keeps the record address configuration gave it; one without gets a private record
// for the case's run, removed again at the end.
struct ip6t_idev {
	struct net_device *dev;
	struct inet6_dev *idev;
	bool own;
};

static inline struct inet6_dev *ip6t_idev_alloc(struct net_device *dev)
{
	struct inet6_dev *idev = (struct inet6_dev *)kzalloc(sizeof(*idev), GFP_KERNEL);
	int cpu;

	if (!idev)
		return nullptr;
	idev->dev = dev;
	INIT_LIST_HEAD(&idev->addr_list);
	INIT_LIST_HEAD(&idev->tempaddr_list);
	rwlock_init(&idev->lock);
	atomic_set(&idev->refcnt, 1);
	idev->cnf.hop_limit = 64;
	idev->cnf.mtu6 = (int)dev->mtu;
	idev->stats.ipv6 = alloc_percpu(struct ipstats_mib);
	idev->stats.icmpv6dev = (struct icmpv6_mib_device *)kzalloc(sizeof(struct icmpv6_mib_device),
								     GFP_KERNEL);
	idev->stats.icmpv6msgdev = (struct icmpv6msg_mib_device *)kzalloc(
		sizeof(struct icmpv6msg_mib_device), GFP_KERNEL);
	if (!idev->stats.ipv6 || !idev->stats.icmpv6dev || !idev->stats.icmpv6msgdev) {
		free_percpu(idev->stats.ipv6);
		kfree(idev->stats.icmpv6dev);
		kfree(idev->stats.icmpv6msgdev);
		kfree(idev);
		return nullptr;
	}
	for_each_possible_cpu(cpu) {
		struct ipstats_mib *m = per_cpu_ptr(idev->stats.ipv6, cpu);

		memset(m, 0, sizeof(*m));
		seqcount_init(&m->syncp);
	}
	dev_hold(dev);
	return idev;
}

static inline bool ip6t_idev_get(struct ip6t_idev *f, struct net_device *dev)
{
	f->dev = dev;
	f->own = false;
	f->idev = __in6_dev_get(dev);
	if (f->idev)
		return true;
	f->idev = ip6t_idev_alloc(dev);
	if (!f->idev)
		return false;
	f->own = true;
	rcu_assign_pointer(dev->ip6_ptr, f->idev);
	return true;
}

static inline void ip6t_idev_put(struct ip6t_idev *f)
{
	if (!f->own)
		return;
	RCU_INIT_POINTER(f->dev->ip6_ptr, nullptr);
	synchronize_net();
	f->idev->dead = 1;
	in6_dev_put(f->idev);
	f->idev = nullptr;
}

static inline u64 ip6t_idev_stat(struct inet6_dev *idev, int field)
{
	return snmp_fold_field64(idev->stats.ipv6, field, offsetof(struct ipstats_mib, syncp));
}

// ---- a capturing route ------------------------------------------------------------------------

// Packets that reached the route's input or output, in order; the fixture owns them.
#define IP6T_CAP_MAX 8
struct ip6t_capture {
	struct sk_buff *skb[IP6T_CAP_MAX];
	int n;
};

static struct ip6t_capture ip6t_cap;

static inline void ip6t_cap_reset(void)
{
	for (int i = 0; i < ip6t_cap.n; i++)
		kfree_skb(ip6t_cap.skb[i]);
	ip6t_cap.n = 0;
}

static inline int ip6t_cap_keep(struct sk_buff *skb)
{
	if (ip6t_cap.n < IP6T_CAP_MAX) {
		ip6t_cap.skb[ip6t_cap.n++] = skb;
	} else {
		kfree_skb(skb);
	}
	return 0;
}

static int ip6t_cap_input(struct sk_buff *skb)
{
	return ip6t_cap_keep(skb);
}

static int ip6t_cap_output(struct sock *, struct sk_buff *skb)
{
	return ip6t_cap_keep(skb);
}

static unsigned int ip6t_dst_mtu(const struct dst_entry *dst)
{
	return dst_metric_raw(dst, RTAX_MTU);
}

static struct dst_ops ip6t_dst_ops = {
	.family = AF_INET6,
	.mtu = ip6t_dst_mtu,
};

// A route on dev that never goes away while a case runs (its count starts far from zero) and
// whose input and output capture.
static inline void ip6t_route_init(struct rt6_info *rt, struct net_device *dev, u32 mtu)
{
	static u32 metrics[RTAX_MAX];

	memset(rt, 0, sizeof(*rt));
	memset(metrics, 0, sizeof(metrics));
	metrics[RTAX_MTU - 1] = mtu;
	rt->dst.dev = dev;
	rt->dst.ops = &ip6t_dst_ops;
	rt->dst.path = &rt->dst;
	rt->dst.input = ip6t_cap_input;
	rt->dst.output = ip6t_cap_output;
	rt->dst._metrics = (unsigned long)metrics | DST_METRICS_READ_ONLY;
	atomic_set(&rt->dst.__refcnt, 1 << 20);
	rt->rt6i_flags = RT6F_UP;
}

// ---- packets ----------------------------------------------------------------------------------

// An IPv6 packet as dev delivers it: fixed header (payload_len as given, which may lie), then
// the payload bytes; the data starts at the network header.
static inline struct sk_buff *ip6t_packet(struct net_device *dev, const char *saddr,
					  const char *daddr, u8 nexthdr, u16 payload_len,
					  const u8 *payload, unsigned int plen)
{
	struct sk_buff *skb = alloc_skb(128 + sizeof(struct ipv6hdr) + plen, GFP_KERNEL);
	struct ipv6hdr *h;

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	h = (struct ipv6hdr *)skb_put(skb, sizeof(*h));
	memset(h, 0, sizeof(*h));
	ip6_flow_hdr(h, 0, 0);
	h->payload_len = htons(payload_len);
	h->nexthdr = nexthdr;
	h->hop_limit = 64;
	h->saddr = ip6t_addr(saddr);
	h->daddr = ip6t_addr(daddr);
	if (plen)
		memcpy(skb_put(skb, plen), payload, plen);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IPV6);
	skb->pkt_type = PACKET_HOST;
	return skb;
}

// ---- the ICMPv6 error sender ------------------------------------------------------------------

struct ip6t_icmp_rec {
	int n;
	u8 type, code;
	u32 info;
};

static struct ip6t_icmp_rec ip6t_icmp;

static void ip6t_icmp_record(struct sk_buff *, u8 type, u8 code, __u32 info)
{
	ip6t_icmp.n++;
	ip6t_icmp.type = type;
	ip6t_icmp.code = code;
	ip6t_icmp.info = info;
}

// Puts the recorder in place of whatever sender is installed for the case's run.
struct ip6t_icmp_guard {
	ip6_icmp_send_t *saved;
	bool ok;
};

static inline void ip6t_icmp_begin(struct ip6t_icmp_guard *g)
{
	memset(&ip6t_icmp, 0, sizeof(ip6t_icmp));
	g->saved = READ_ONCE(ip6_icmp_send);
	if (g->saved)
		inet6_unregister_icmp_sender(g->saved);
	g->ok = inet6_register_icmp_sender(ip6t_icmp_record) == 0;
}

static inline void ip6t_icmp_end(struct ip6t_icmp_guard *g)
{
	inet6_unregister_icmp_sender(ip6t_icmp_record);
	if (g->saved)
		inet6_register_icmp_sender(g->saved);
}
