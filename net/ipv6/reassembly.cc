// IPv6 fragment reassembly on the shared fragment-queue engine: the receive handler of the
// fragment header, the queue record frag_queue, the placement of a fragment among its queue's
// fragments, the rebuilding of the packet without its fragment header, expiry with its
// time-exceeded report, and the ip6frag_* knobs.
//
// A queue's contents change only under its own lock. Every fragment is outside input: its
// header, its end and its neighbours are checked before anything is read or linked, and a
// fragment that overlaps what is queued kills the whole queue (overlaps are never trimmed).
#define pr_fmt(fmt) "IPv6: " fmt

#include <net/inet_frag.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/addrconf.h>
#include <net/ip6_fib.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <norvo/icmpv6.h>
#include <norvo/byteorder.h>
#include <norvo/checksum.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/jhash.h>
#include <norvo/jiffies.h>
#include <norvo/netdevice.h>
#include <norvo/printk.h>
#include <norvo/random.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/user_namespace.h>

// Lifetime of a queue from its creation.
#define IPV6_FRAG_TIMEOUT (60 * HZ)

int sysctl_ip6frag_secret_interval; // accepted and shown; re-keying is driven by chain length

// The IPv6 control block followed by the payload offset of a queued fragment.
struct ip6frag_skb_cb {
	struct inet6_skb_parm h;
	int offset;
};
static_assert(sizeof(struct ip6frag_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

#define FRAG6_CB(skb) ((struct ip6frag_skb_cb *)((skb)->cb))

// One packet being rebuilt. Key: (id, user, saddr, daddr) within a namespace.
struct frag_queue {
	struct inet_frag_queue q;

	__be32 id; // as on the wire
	u32 user;
	struct in6_addr saddr;
	struct in6_addr daddr;
	int iif; // device of the last fragment
	unsigned int csum;
	u16 nhoffset; // of the byte that named the fragment header, from the first fragment
	u8 ecn; // IPFRAG_ECN_* bits of every fragment so far
};

struct ip6_create_arg {
	__be32 id;
	u32 user;
	const struct in6_addr *src;
	const struct in6_addr *dst;
	u8 ecn;
};

struct inet_frags ip6_frags;

static inline u8 ip6_frag_ecn(const struct ipv6hdr *ipv6h)
{
	return 1 << (ipv6_get_dsfield(ipv6h) & 3);
}

static struct net *frags6_net(struct netns_frags *nf)
{
	return container_of(nf, struct net, ipv6.frags);
}

unsigned int inet6_hash_frag(__be32 id, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
	u32 s = saddr->s6_addr32[0] ^ saddr->s6_addr32[1] ^ saddr->s6_addr32[2] ^ saddr->s6_addr32[3];
	u32 d = daddr->s6_addr32[0] ^ daddr->s6_addr32[1] ^ daddr->s6_addr32[2] ^ daddr->s6_addr32[3];

	return jhash_3words(s, d, (u32)id, READ_ONCE(ip6_frags.rnd));
}
EXPORT_SYMBOL_GPL(inet6_hash_frag);

static unsigned int ip6_hashfn(const struct inet_frag_queue *q)
{
	const struct frag_queue *fq = container_of(q, struct frag_queue, q);

	return inet6_hash_frag(fq->id, &fq->saddr, &fq->daddr);
}

bool ip6_frag_match(const struct inet_frag_queue *q, const void *a)
{
	const struct frag_queue *fq = container_of(q, struct frag_queue, q);
	const struct ip6_create_arg *arg = (const struct ip6_create_arg *)a;

	return fq->id == arg->id && fq->user == arg->user && ipv6_addr_equal(&fq->saddr, arg->src) &&
	       ipv6_addr_equal(&fq->daddr, arg->dst);
}
EXPORT_SYMBOL(ip6_frag_match);

void ip6_frag_init(struct inet_frag_queue *q, const void *a)
{
	struct frag_queue *fq = container_of(q, struct frag_queue, q);
	const struct ip6_create_arg *arg = (const struct ip6_create_arg *)a;

	fq->id = arg->id;
	fq->user = arg->user;
	fq->saddr = *arg->src;
	fq->daddr = *arg->dst;
	fq->ecn = arg->ecn;
}
EXPORT_SYMBOL(ip6_frag_init);

void ip6_expire_frag_queue(struct net *net, struct frag_queue *fq, struct inet_frags *frags)
{
	struct net_device *dev = nullptr;

	spin_lock(&fq->q.lock);
	if (fq->q.flags & INET_FRAG_COMPLETE)
		goto out;

	inet_frag_kill(&fq->q, frags);

	rcu_read_lock();
	dev = dev_get_by_index_rcu(net, fq->iif);
	if (!dev)
		goto out_rcu_unlock;

	IP6_INC_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_REASMFAILS);

	if (fq->q.flags & INET_FRAG_EVICTED)
		goto out_rcu_unlock;

	IP6_INC_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_REASMTIMEOUT);

	// Without the first fragment the sender could not tell which packet it was.
	if (!(fq->q.flags & INET_FRAG_FIRST_IN) || !fq->q.fragments)
		goto out_rcu_unlock;

	// The report quotes the first fragment, which lies at the head of the sorted list.
	fq->q.fragments->dev = dev;
	icmpv6_send(fq->q.fragments, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0);
	fq->q.fragments->dev = nullptr;
out_rcu_unlock:
	rcu_read_unlock();
out:
	spin_unlock(&fq->q.lock);
	inet_frag_put(&fq->q, frags);
}
EXPORT_SYMBOL(ip6_expire_frag_queue);

void ip6_frag_expire(unsigned long data)
{
	struct frag_queue *fq = container_of((struct inet_frag_queue *)data, struct frag_queue, q);

	ip6_expire_frag_queue(frags6_net(fq->q.net), fq, &ip6_frags);
}

static struct frag_queue *fq_find(struct net *net, __be32 id, const struct in6_addr *src,
				  const struct in6_addr *dst, u8 ecn)
{
	struct inet_frag_queue *q;
	struct ip6_create_arg arg;
	unsigned int hash;

	arg.id = id;
	arg.user = 0;
	arg.src = src;
	arg.dst = dst;
	arg.ecn = ecn;

	hash = inet6_hash_frag(id, src, dst);

	q = inet_frag_find(&net->ipv6.frags, &ip6_frags, &arg, hash);
	if (IS_ERR_OR_NULL(q)) {
		inet_frag_maybe_warn_overflow(q, pr_fmt(""));
		return nullptr;
	}
	return container_of(q, struct frag_queue, q);
}

// A malformed fragment: counted, reported with a parameter problem pointing at pos, freed.
static void ip6_frag_hdr_error(struct net *net, struct sk_buff *skb, int pos)
{
	IP6_INC_STATS_BH(net, ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_INHDRERRORS);
	icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, (u32)pos);
	kfree_skb(skb);
}

static int ip6_frag_reasm(struct frag_queue *fq, struct sk_buff *prev, struct net_device *dev);

// Whether a first fragment ends inside its header chain: every extension header behind the
// fragment header and the fixed part of the upper-layer header must be in it (RFC 8200 4.5),
// or a filter could not judge the packet by its first fragment. The chain is outside input:
// each header is read through skb_header_pointer.
static bool ip6_frag_chain_incomplete(const struct sk_buff *skb, const struct frag_hdr *fhdr)
{
	int offset = skb_transport_offset(skb) + (int)sizeof(struct frag_hdr);
	u8 nexthdr = fhdr->nexthdr;
	int need;

	while (ipv6_ext_hdr(nexthdr)) {
		struct ipv6_opt_hdr _hdr;
		const struct ipv6_opt_hdr *hp;

		// A chain that says nothing follows is complete; a second fragment header is
		// refused once the packet is rebuilt.
		if (nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_FRAGMENT)
			return false;
		hp = (const struct ipv6_opt_hdr *)skb_header_pointer(skb, offset, sizeof(_hdr), &_hdr);
		if (!hp)
			return true;
		offset += nexthdr == NEXTHDR_AUTH ? ipv6_authlen(hp) : ipv6_optlen(hp);
		nexthdr = hp->nexthdr;
	}
	switch (nexthdr) {
	case NEXTHDR_TCP:
		need = 20;
		break;
	case NEXTHDR_UDP:
	case NEXTHDR_ICMP:
		need = 8;
		break;
	default:
		need = 1;
		break;
	}
	return offset + need > (int)skb->len;
}

// Adds a fragment to its queue: 1 when it completed the packet (skb is then the whole packet),
// -1 when it is queued or was dropped.
static int ip6_frag_queue(struct frag_queue *fq, struct sk_buff *skb, struct frag_hdr *fhdr,
			  int nhoff)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	struct sk_buff *prev, *next;
	struct net_device *dev;
	unsigned int hdrs; // extension header bytes up to the end of the fragment header
	int offset, end, fhoff;

	if (fq->q.flags & INET_FRAG_COMPLETE)
		goto err;

	fhoff = (int)((u8 *)fhdr - skb_network_header(skb));
	hdrs = (unsigned int)fhoff + sizeof(struct frag_hdr) - sizeof(struct ipv6hdr);
	// Input trimmed the packet to its payload length and the fragment header was pulled, so the
	// headers lie inside the payload; a length that says otherwise is a header error all the same.
	if (ntohs(ipv6_hdr(skb)->payload_len) < hdrs) {
		ip6_frag_hdr_error(net, skb, (int)offsetof(struct ipv6hdr, payload_len));
		return -1;
	}

	offset = ntohs(fhdr->frag_off) & ~0x7;
	end = offset + (int)(ntohs(ipv6_hdr(skb)->payload_len) - hdrs);

	if (end > IPV6_MAXPLEN) {
		ip6_frag_hdr_error(net, skb, fhoff + (int)offsetof(struct frag_hdr, frag_off));
		return -1;
	}

	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		const unsigned char *nh = skb_network_header(skb);

		skb->csum = csum_sub(skb->csum,
				     csum_partial(nh, (int)((u8 *)(fhdr + 1) - nh), 0));
	}

	// Every fragment but the last carries a whole number of 8-byte units.
	if ((fhdr->frag_off & htons(IP6_MF)) && (end & 0x7)) {
		ip6_frag_hdr_error(net, skb, (int)offsetof(struct ipv6hdr, payload_len));
		return -1;
	}
	if (!inet_frag_set_end(&fq->q, end, !(fhdr->frag_off & htons(IP6_MF))))
		goto err;

	if (end == offset)
		goto err;

	// Point into the payload.
	if (!pskb_pull(skb, (unsigned int)((u8 *)(fhdr + 1) - skb->data)))
		goto err;
	if ((unsigned int)(end - offset) < skb->len) {
		// A complete checksum no longer covers what is left.
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		if (__pskb_trim(skb, (unsigned int)(end - offset)))
			goto err;
	}

	inet_frag_find_place<struct ip6frag_skb_cb>(&fq->q, offset, &prev, &next);

	// Overlapping fragments are an attack or a broken sender: nothing of the packet is kept.
	if (prev && FRAG6_CB(prev)->offset + (int)prev->len > offset)
		goto discard_fq;
	if (next && FRAG6_CB(next)->offset < end)
		goto discard_fq;

	FRAG6_CB(skb)->offset = offset;

	dev = inet_frag_link(&fq->q, skb, prev, next, &fq->iif);
	fq->ecn |= ip6_frag_ecn(ipv6_hdr(skb));

	if (offset == 0) {
		fq->nhoffset = (u16)nhoff;
		fq->q.flags |= INET_FRAG_FIRST_IN;
	}

	if (fq->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && fq->q.meat == fq->q.len) {
		// The route stays with the packet; the work on the queue does not need it.
		unsigned long orefdst = skb->_skb_refdst;
		int res;

		skb->_skb_refdst = 0UL;
		res = ip6_frag_reasm(fq, prev, dev);
		skb->_skb_refdst = orefdst;
		return res;
	}

	skb_dst_drop(skb);
	return -1;

discard_fq:
	inet_frag_kill(&fq->q, &ip6_frags);
err:
	IP6_INC_STATS_BH(net, ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -1;
}

// Builds the packet from all its fragments; the fragment just received becomes the head.
static int ip6_frag_reasm(struct frag_queue *fq, struct sk_buff *prev, struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct sk_buff *head;
	int payload_len;
	unsigned int nhoff;
	u8 ecn;

	inet_frag_kill(&fq->q, &ip6_frags);

	ecn = ip_frag_ecn_table[fq->ecn];
	if (unlikely(ecn == 0xff))
		goto out_fail;

	// Make the one we just received the head.
	if (inet_frag_reasm_head(&fq->q, prev, &head))
		goto out_oom;

	WARN_ON(head == nullptr);
	WARN_ON(FRAG6_CB(head)->offset != 0);

	// Unfragmentable headers, then the fragmentable part, without the fragment header.
	payload_len = (int)(head->data - skb_network_header(head)) - (int)sizeof(struct ipv6hdr) +
		      fq->q.len - (int)sizeof(struct frag_hdr);
	if (payload_len > IPV6_MAXPLEN)
		goto out_oversize;

	if (inet_frag_reasm_prepare(&fq->q, head))
		goto out_oom;

	// Take the fragment header out: its next-header value goes where it was named, and what
	// lies in front of it moves up over it.
	nhoff = fq->nhoffset;
	skb_network_header(head)[nhoff] = skb_transport_header(head)[0];
	memmove(head->head + sizeof(struct frag_hdr), head->head,
		(size_t)(head->data - head->head) - sizeof(struct frag_hdr));
	if (skb_mac_header_was_set(head))
		head->mac_header += sizeof(struct frag_hdr);
	head->network_header += sizeof(struct frag_hdr);

	skb_reset_transport_header(head);
	skb_push(head, (unsigned int)(head->data - skb_network_header(head)));

	inet_frag_reasm_finish(&fq->q, head, dev);
	ipv6_hdr(head)->payload_len = htons((u16)payload_len);
	// The ECN bits sit in the low nibble of the traffic class, in the second header byte.
	skb_network_header(head)[1] |= (u8)(ecn << 4);
	IP6CB(head)->nhoff = (u16)nhoff;
	IP6CB(head)->flags |= IP6SKB_FRAGMENTED;

	if (head->ip_summed == CHECKSUM_COMPLETE)
		head->csum = csum_partial(skb_network_header(head), (int)(skb_transport_header(head) - skb_network_header(head)),
					  head->csum);

	IP6_INC_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_REASMOKS);
	fq->q.fragments = nullptr;
	fq->q.fragments_tail = nullptr;
	return 1;

out_oversize:
	if (net_ratelimit())
		pr_debug("ip6_frag_reasm: payload len = %d\n", payload_len);
	goto out_fail;
out_oom:
	if (net_ratelimit())
		pr_debug("ip6_frag_reasm: no memory for reassembly\n");
out_fail:
	IP6_INC_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_REASMFAILS);
	return -1;
}

int ipv6_frag_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	struct inet6_dev *idev = ip6_dst_idev(skb_dst(skb));
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct frag_queue *fq;
	struct frag_hdr *fhdr;
	int fhoff = (int)(skb_transport_header(skb) - skb_network_header(skb));

	// A second fragment header inside a rebuilt packet.
	if (IP6CB(skb)->flags & IP6SKB_FRAGMENTED)
		goto fail_hdr;

	IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_REASMREQDS);

	// Jumbo payload: no fragment can describe it.
	if (hdr->payload_len == 0)
		goto fail_hdr;

	if (!pskb_may_pull(skb, (unsigned int)(skb_transport_offset(skb) + (int)sizeof(struct frag_hdr))))
		goto fail_hdr;

	hdr = ipv6_hdr(skb);
	fhdr = (struct frag_hdr *)skb_transport_header(skb);

	if (!(fhdr->frag_off & htons(0xFFF9))) {
		// An atomic fragment: the whole packet, with nothing to wait for.
		skb->transport_header += sizeof(struct frag_hdr);
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_REASMOKS);
		IP6CB(skb)->nhoff = (u16)fhoff;
		IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
		return 1;
	}

	if (!(fhdr->frag_off & htons(IP6_OFFSET)) && ip6_frag_chain_incomplete(skb, fhdr)) {
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
		icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_HDR_INCOMP, 0);
		kfree_skb(skb);
		return -1;
	}

	fq = fq_find(net, fhdr->identification, &hdr->saddr, &hdr->daddr, ip6_frag_ecn(hdr));
	if (fq) {
		int ret;

		spin_lock(&fq->q.lock);
		ret = ip6_frag_queue(fq, skb, fhdr, IP6CB(skb)->nhoff);
		spin_unlock(&fq->q.lock);
		inet_frag_put(&fq->q, &ip6_frags);
		return ret;
	}

	IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -1;

fail_hdr:
	ip6_frag_hdr_error(net, skb, fhoff);
	return -1;
}

static const struct inet6_protocol frag_protocol = {
	.early_demux = nullptr,
	.handler = ipv6_frag_rcv,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY,
};

// ---- knobs and start-up -----------------------------------------------------------------------

static int zero;

static constinit struct inet_frags_ns_table ip6_frags_ns_ctl =
	inet_frags_ns_knobs("ip6frag_high_thresh", "ip6frag_low_thresh", "ip6frag_time",
			    &init_net.ipv6.frags, &zero);

static struct ctl_table ip6_frags_ctl_table[] = {
	{ .procname = "ip6frag_secret_interval", .data = &sysctl_ip6frag_secret_interval,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies },
	{},
};

static struct ctl_table_header *ip6_ctl_header;

static int ipv6_frags_init_net(struct net *net)
{
	return inet_frags_ns_init(net, &net->ipv6.frags, &init_net.ipv6.frags, IPV6_FRAG_TIMEOUT,
				  ip6_frags_ns_ctl.t, sizeof(ip6_frags_ns_ctl.t),
				  "net/ipv6", &net->ipv6.sysctl.frags_hdr);
}

static void ipv6_frags_exit_net(struct net *net)
{
	inet_frags_ns_exit(&net->ipv6.frags, &ip6_frags, &net->ipv6.sysctl.frags_hdr,
			   ip6_frags_ns_ctl.t);
}

static struct pernet_operations ip6_frags_ops = {
	.list = {},
	.init = ipv6_frags_init_net,
	.exit = ipv6_frags_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init ipv6_frag_init(void)
{
	int ret;

	ret = inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
	if (ret)
		goto out;

	ip6_ctl_header = register_net_sysctl(&init_net, "net/ipv6", ip6_frags_ctl_table);
	if (!ip6_ctl_header) {
		ret = -ENOMEM;
		goto err_sysctl;
	}

	ret = register_pernet_subsys(&ip6_frags_ops);
	if (ret)
		goto err_pernet;

	ip6_frags.hashfn = ip6_hashfn;
	ip6_frags.constructor = ip6_frag_init;
	ip6_frags.destructor = nullptr;
	ip6_frags.skb_free = nullptr;
	ip6_frags.qsize = sizeof(struct frag_queue);
	ip6_frags.match = ip6_frag_match;
	ip6_frags.frag_expire = ip6_frag_expire;
	ip6_frags.frags_cache_name = "ip6-frags";
	// Seeded before any queue exists: a seed that changed under hashed queues without moving
	// them would leave them on chains their unlinking never locks.
	get_random_bytes(&ip6_frags.rnd, sizeof(ip6_frags.rnd));
	ret = inet_frags_init(&ip6_frags);
	if (ret)
		goto err_frags;
out:
	return ret;

err_frags:
	unregister_pernet_subsys(&ip6_frags_ops);
err_pernet:
	unregister_net_sysctl_table(ip6_ctl_header);
	ip6_ctl_header = nullptr;
err_sysctl:
	inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
	goto out;
}

void ipv6_frag_exit(void)
{
	inet_frags_fini(&ip6_frags);
	unregister_net_sysctl_table(ip6_ctl_header);
	ip6_ctl_header = nullptr;
	unregister_pernet_subsys(&ip6_frags_ops);
	inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
}
