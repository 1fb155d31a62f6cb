// IPv4 fragment reassembly on the shared engine: the queue record ipq, the placement of a
// fragment among its queue's fragments (overlaps trimmed, never trusted), the ECN and distance
// rules, the rebuilding of the datagram, expiry with its ICMP report, and the ipfrag_* knobs.
//
// A queue's contents change only under its own lock. Every fragment is outside input: its end,
// its payload and its overlap with what is queued are checked before anything is linked.
#define pr_fmt(fmt) "IPv4: " fmt

#include <net/inet_frag.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <norvo/icmp.h>
#include <net/inetpeer.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <norvo/byteorder.h>
#include <norvo/checksum.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/if_ether.h>
#include <norvo/jhash.h>
#include <norvo/jiffies.h>
#include <norvo/netdevice.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/random.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/user_namespace.h>

// Lifetime of a queue from its creation.
#define IP_FRAG_TIME (30 * HZ)

int sysctl_ipfrag_max_dist = 64;
int sysctl_ipfrag_secret_interval; // accepted and shown; re-keying is driven by chain length

// The IPv4 control block followed by the payload offset of the fragment's current data.
struct ipfrag_skb_cb {
	struct inet_skb_parm h;
	int offset;
};
static_assert(sizeof(struct ipfrag_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

#define FRAG_CB(skb) ((struct ipfrag_skb_cb *)((skb)->cb))

// One datagram being rebuilt. Key: (id, saddr, daddr, protocol, user) within a namespace.
struct ipq {
	struct inet_frag_queue q;

	u32 user;
	__be32 saddr;
	__be32 daddr;
	__be16 id;
	u8 protocol;
	u8 ecn; // IPFRAG_ECN_* bits of every fragment so far
	int iif; // device of the last fragment
	unsigned int rid; // the peer's fragment counter at the last fragment
	struct inet_peer *peer;
};

struct inet_frags ip4_frags; // the IPv4 protocol's engine (tests drive its worker)

struct ip4_create_arg {
	struct iphdr *iph;
	u32 user;
};

static inline int ipfrag_hdrlen(const struct sk_buff *skb)
{
	return ip_hdr(skb)->ihl * 4;
}

// Trim to len bytes; a complete checksum no longer covers what is left.
static int ipfrag_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
	if (len >= skb->len)
		return 0;
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	return __pskb_trim(skb, len);
}

static inline u8 ip4_frag_ecn(u8 tos)
{
	return 1 << (tos & 3);
}

static struct net *frags_net(struct netns_frags *nf)
{
	return container_of(nf, struct net, ipv4.frags);
}

int ip_frag_mem(struct net *net)
{
	return sum_frag_mem_limit(&net->ipv4.frags);
}
EXPORT_SYMBOL(ip_frag_mem);

static unsigned int ipqhashfn(__be16 id, __be32 saddr, __be32 daddr, u8 prot)
{
	return jhash_3words((u32)id << 16 | prot, (u32)saddr, (u32)daddr, READ_ONCE(ip4_frags.rnd));
}

static unsigned int ip4_hashfn(const struct inet_frag_queue *q)
{
	const struct ipq *ipq = container_of(q, struct ipq, q);

	return ipqhashfn(ipq->id, ipq->saddr, ipq->daddr, ipq->protocol);
}

static bool ip4_frag_match(const struct inet_frag_queue *q, const void *a)
{
	const struct ipq *qp = container_of(q, struct ipq, q);
	const struct ip4_create_arg *arg = (const struct ip4_create_arg *)a;

	return qp->id == arg->iph->id && qp->saddr == arg->iph->saddr &&
	       qp->daddr == arg->iph->daddr && qp->protocol == arg->iph->protocol &&
	       qp->user == arg->user;
}

static void ip4_frag_init(struct inet_frag_queue *q, const void *a)
{
	struct ipq *qp = container_of(q, struct ipq, q);
	const struct ip4_create_arg *arg = (const struct ip4_create_arg *)a;
	struct net *net = frags_net(q->net);

	qp->protocol = arg->iph->protocol;
	qp->id = arg->iph->id;
	qp->ecn = ip4_frag_ecn(arg->iph->tos);
	qp->saddr = arg->iph->saddr;
	qp->daddr = arg->iph->daddr;
	qp->user = arg->user;
	qp->peer = READ_ONCE(sysctl_ipfrag_max_dist) ?
			   inet_getpeer_v4(net->ipv4.peers, arg->iph->saddr, 1) : NULL;
}

static void ip4_frag_free(struct inet_frag_queue *q)
{
	struct ipq *qp = container_of(q, struct ipq, q);

	if (qp->peer)
		inet_putpeer(qp->peer);
}

static void ipq_put(struct ipq *ipq)
{
	inet_frag_put(&ipq->q, &ip4_frags);
}

static void ipq_kill(struct ipq *ipq)
{
	inet_frag_kill(&ipq->q, &ip4_frags);
}

// Connection tracking reassembles forwarded traffic too: it reports a timeout only for a
// datagram addressed to this host. Packet sockets, which only look, never report one.
static bool frag_expire_local_only(u32 user)
{
	return user >= IP_DEFRAG_CONNTRACK_IN && user <= __IP_DEFRAG_CONNTRACK_IN_END;
}

static void ip_expire(unsigned long arg)
{
	struct ipq *qp = container_of((struct inet_frag_queue *)arg, struct ipq, q);
	struct net *net = frags_net(qp->q.net);

	spin_lock(&qp->q.lock);

	if (qp->q.flags & INET_FRAG_COMPLETE)
		goto out;

	ipq_kill(qp);
	IP_INC_STATS_BH(net, IPSTATS_MIB_REASMFAILS);

	if (!(qp->q.flags & INET_FRAG_EVICTED)) {
		struct sk_buff *head = qp->q.fragments;
		const struct iphdr *iph;
		int err;

		IP_INC_STATS_BH(net, IPSTATS_MIB_REASMTIMEOUT);

		// Without the first fragment the sender could not tell which datagram it was.
		if (!(qp->q.flags & INET_FRAG_FIRST_IN) || !head)
			goto out;

		rcu_read_lock();
		head->dev = dev_get_by_index_rcu(net, qp->iif);
		if (!head->dev)
			goto out_rcu_unlock;

		skb_dst_drop(head);
		iph = ip_hdr(head);
		err = ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev);
		if (err)
			goto out_rcu_unlock;

		if (qp->user == IP_DEFRAG_AF_PACKET ||
		    (frag_expire_local_only(qp->user) && skb_rtable(head)->rt_type != RTN_LOCAL))
			goto out_rcu_unlock;

		icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
out_rcu_unlock:
		rcu_read_unlock();
	}
out:
	spin_unlock(&qp->q.lock);
	ipq_put(qp);
}

static struct ipq *ip_find(struct net *net, struct iphdr *iph, u32 user)
{
	struct inet_frag_queue *q;
	struct ip4_create_arg arg;
	unsigned int hash;

	arg.iph = iph;
	arg.user = user;

	hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);

	q = inet_frag_find(&net->ipv4.frags, &ip4_frags, &arg, hash);
	if (IS_ERR_OR_NULL(q)) {
		inet_frag_maybe_warn_overflow(q, pr_fmt(""));
		return NULL;
	}
	return container_of(q, struct ipq, q);
}

// Whether more than ipfrag_max_dist fragments from the same host arrived since this queue's
// last one: then its fragments are too stale to be worth waiting for.
static bool ip_frag_too_far(struct ipq *qp)
{
	struct inet_peer *peer = qp->peer;
	unsigned int max = READ_ONCE(sysctl_ipfrag_max_dist);
	unsigned int start, end;
	bool rc;

	if (!peer || !max)
		return false;

	start = qp->rid;
	end = atomic_inc_return(&peer->rid);
	qp->rid = end;

	rc = qp->q.fragments && (end - start) > max;
	if (rc)
		IP_INC_STATS_BH(frags_net(qp->q.net), IPSTATS_MIB_REASMFAILS);

	return rc;
}

// Restart the queue empty. Everything learnt from the old fragments goes, the don't-fragment
// size included: the restarted datagram must not inherit a DF it never carried.
static int ip_frag_reinit(struct ipq *qp)
{
	struct sk_buff *fp;
	unsigned int sum_truesize = 0;

	if (!mod_timer(&qp->q.timer, jiffies + qp->q.net->timeout)) {
		// The timer was not pending: the queue is being expired right now.
		atomic_inc(&qp->q.refcnt);
		return -ETIMEDOUT;
	}

	fp = qp->q.fragments;
	while (fp) {
		struct sk_buff *xp = fp->next;

		sum_truesize += fp->truesize;
		kfree_skb(fp);
		fp = xp;
	}
	sub_frag_mem_limit(qp->q.net, sum_truesize);

	qp->q.flags = 0;
	qp->q.len = 0;
	qp->q.meat = 0;
	qp->q.max_size = 0;
	qp->q.fragments = NULL;
	qp->q.fragments_tail = NULL;
	qp->iif = 0;
	qp->ecn = 0;

	return 0;
}

static int ip_frag_reasm(struct ipq *qp, struct sk_buff *prev, struct net_device *dev);

// Add a fragment to its queue. An error frees the fragment.
static int ip_frag_queue(struct ipq *qp, struct sk_buff *skb)
{
	struct sk_buff *prev, *next;
	struct net_device *dev;
	unsigned int fragsize;
	int flags, offset;
	int ihl, end;
	int err = -ENOENT;
	u8 ecn;
	bool df;

	if (qp->q.flags & INET_FRAG_COMPLETE)
		goto err;

	if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && unlikely(ip_frag_too_far(qp)) &&
	    unlikely(err = ip_frag_reinit(qp))) {
		ipq_kill(qp);
		goto err;
	}

	ecn = ip4_frag_ecn(ip_hdr(skb)->tos);
	offset = ntohs(ip_hdr(skb)->frag_off);
	flags = offset & ~IP_OFFSET;
	df = flags & IP_DF;
	offset &= IP_OFFSET;
	offset <<= 3; // offset is in 8-byte chunks
	ihl = ipfrag_hdrlen(skb);

	err = -EINVAL;
	if (ihl < (int)sizeof(struct iphdr) || (int)skb->len < skb_network_offset(skb) + ihl)
		goto err;

	// Determine the position of this fragment.
	end = offset + skb->len - skb_network_offset(skb) - ihl;

	if ((flags & IP_MF) && (end & 7)) {
		end &= ~7;
		if (skb->ip_summed != CHECKSUM_UNNECESSARY)
			skb->ip_summed = CHECKSUM_NONE;
	}
	if (!inet_frag_set_end(&qp->q, end, (flags & IP_MF) == 0))
		goto err;
	if (end == offset)
		goto err;

	err = -ENOMEM;
	if (!pskb_pull(skb, skb_network_offset(skb) + ihl))
		goto err;

	err = ipfrag_trim_rcsum(skb, end - offset);
	if (err)
		goto err;

	inet_frag_find_place<struct ipfrag_skb_cb>(&qp->q, offset, &prev, &next);

	// The data before us is kept: trim our front by what prev already covers.
	if (prev) {
		int i = (FRAG_CB(prev)->offset + prev->len) - offset;

		if (i > 0) {
			offset += i;
			err = -EINVAL;
			if (end <= offset)
				goto err;
			err = -ENOMEM;
			if (!pskb_pull(skb, i))
				goto err;
			if (skb->ip_summed != CHECKSUM_UNNECESSARY)
				skb->ip_summed = CHECKSUM_NONE;
		}
	}

	err = -ENOMEM;

	// Our data replaces what it overlaps after our start.
	while (next && FRAG_CB(next)->offset < end) {
		int i = end - FRAG_CB(next)->offset; // overlap is i bytes

		if (i < (int)next->len) {
			// Eat head of the next overlapped fragment and leave the loop.
			if (!pskb_pull(next, i))
				goto err;
			FRAG_CB(next)->offset += i;
			qp->q.meat -= i;
			if (next->ip_summed != CHECKSUM_UNNECESSARY)
				next->ip_summed = CHECKSUM_NONE;
			break;
		} else {
			struct sk_buff *free_it = next;

			// The old fragment is completely overridden by the new one: drop it.
			next = next->next;

			if (prev)
				prev->next = next;
			else
				qp->q.fragments = next;

			qp->q.meat -= free_it->len;
			sub_frag_mem_limit(qp->q.net, free_it->truesize);
			kfree_skb(free_it);
		}
	}

	FRAG_CB(skb)->offset = offset;

	dev = inet_frag_link(&qp->q, skb, prev, next, &qp->iif);
	qp->ecn |= ecn;
	if (offset == 0)
		qp->q.flags |= INET_FRAG_FIRST_IN;

	fragsize = skb->len + ihl;
	if (df && fragsize > qp->q.max_size)
		qp->q.max_size = fragsize;

	if (qp->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
		// The route stays with the datagram; the work on the queue does not need it.
		unsigned long orefdst = skb->_skb_refdst;

		skb->_skb_refdst = 0UL;
		err = ip_frag_reasm(qp, prev, dev);
		skb->_skb_refdst = orefdst;
		return err;
	}

	skb_dst_drop(skb);
	return -EINPROGRESS;

err:
	kfree_skb(skb);
	return err;
}

// Build a new IP datagram from all its fragments; the fragment just received becomes the head.
static int ip_frag_reasm(struct ipq *qp, struct sk_buff *prev, struct net_device *dev)
{
	struct net *net = frags_net(qp->q.net);
	struct iphdr *iph;
	struct sk_buff *head;
	int len, ihlen, err;
	u8 ecn;

	ipq_kill(qp);

	ecn = ip_frag_ecn_table[qp->ecn];
	if (unlikely(ecn == 0xff)) {
		err = -EINVAL;
		goto out_fail;
	}
	// Make the one we just received the head.
	if (inet_frag_reasm_head(&qp->q, prev, &head))
		goto out_nomem;

	WARN_ON(head == NULL);
	WARN_ON(FRAG_CB(head)->offset != 0);

	// Allocate a new buffer for the datagram.
	ihlen = ipfrag_hdrlen(head);
	len = ihlen + qp->q.len;

	err = -E2BIG;
	if (len > 65535)
		goto out_oversize;

	if (inet_frag_reasm_prepare(&qp->q, head))
		goto out_nomem;

	skb_push(head, head->data - skb_network_header(head));

	inet_frag_reasm_finish(&qp->q, head, dev);
	IPCB(head)->frag_max_size = qp->q.max_size;

	iph = ip_hdr(head);
	// max_size is non-zero exactly when some fragment carried DF.
	iph->frag_off = qp->q.max_size ? htons(IP_DF) : 0;
	iph->tot_len = htons(len);
	iph->tos |= ecn;
	ip_send_check(iph);

	IP_INC_STATS_BH(net, IPSTATS_MIB_REASMOKS);
	qp->q.fragments = NULL;
	qp->q.fragments_tail = NULL;
	return 0;

out_nomem:
	if (net_ratelimit())
		pr_debug("queue_glue: no memory for gluing queue %p\n", qp);
	err = -ENOMEM;
	goto out_fail;
out_oversize:
	if (net_ratelimit())
		printk(KERN_INFO "IPv4: Oversized IP packet from %pI4\n", &qp->saddr);
out_fail:
	IP_INC_STATS_BH(net, IPSTATS_MIB_REASMFAILS);
	return err;
}

int ip_defrag(struct sk_buff *skb, u32 user)
{
	struct net_device *dev = skb->dev ? skb->dev : skb_dst(skb)->dev;
	struct net *net = dev_net(dev);
	struct ipq *qp;

	IP_INC_STATS_BH(net, IPSTATS_MIB_REASMREQDS);

	// Lookup (or create) queue header.
	qp = ip_find(net, ip_hdr(skb), user);
	if (qp) {
		int ret;

		spin_lock(&qp->q.lock);
		ret = ip_frag_queue(qp, skb);
		spin_unlock(&qp->q.lock);
		ipq_put(qp);
		return ret;
	}

	IP_INC_STATS_BH(net, IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -ENOMEM;
}
EXPORT_SYMBOL(ip_defrag);

struct sk_buff *ip_check_defrag(struct sk_buff *skb, u32 user)
{
	struct iphdr iph;
	int netoff;
	u32 len;

	if (skb->protocol != htons(ETH_P_IP))
		return skb;

	netoff = skb_network_offset(skb);

	if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0)
		return skb;

	if (iph.ihl < 5 || iph.version != 4)
		return skb;

	len = ntohs(iph.tot_len);
	if (skb->len < netoff + len || len < (iph.ihl * 4u))
		return skb;

	if (ip_is_fragment(&iph)) {
		skb = skb_share_check(skb, GFP_ATOMIC);
		if (skb) {
			if (!pskb_may_pull(skb, netoff + iph.ihl * 4))
				return skb;
			if (ipfrag_trim_rcsum(skb, netoff + len))
				return skb;
			memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
			if (ip_defrag(skb, user))
				return NULL;
			skb->hash = 0;
			skb->sw_hash = 0;
			skb->l4_hash = 0;
		}
	}
	return skb;
}
EXPORT_SYMBOL(ip_check_defrag);

// ---- knobs and start-up ------------------------------------------------------------------

static int zero;

static constinit struct inet_frags_ns_table ip4_frags_ns_ctl =
	inet_frags_ns_knobs("ipfrag_high_thresh", "ipfrag_low_thresh", "ipfrag_time",
			    &init_net.ipv4.frags, &zero);

static struct ctl_table ip4_frags_ctl_table[] = {
	{ .procname = "ipfrag_secret_interval", .data = &sysctl_ipfrag_secret_interval,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies },
	{ .procname = "ipfrag_max_dist", .data = &sysctl_ipfrag_max_dist, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &zero },
	{},
};

static int ipv4_frags_init_net(struct net *net)
{
	// Seconds a datagram may take to come together: 30, as RFC 791 suggests.
	return inet_frags_ns_init(net, &net->ipv4.frags, &init_net.ipv4.frags, IP_FRAG_TIME,
				  ip4_frags_ns_ctl.t, sizeof(ip4_frags_ns_ctl.t),
				  "net/ipv4", &net->ipv4.frags_hdr);
}

static void ipv4_frags_exit_net(struct net *net)
{
	inet_frags_ns_exit(&net->ipv4.frags, &ip4_frags, &net->ipv4.frags_hdr,
			   ip4_frags_ns_ctl.t);
}

static struct pernet_operations ip4_frags_ops = {
	.list = {},
	.init = ipv4_frags_init_net,
	.exit = ipv4_frags_exit_net,
	.exit_batch = NULL,
	.id = NULL,
	.size = 0,
};

void __init ipfrag_init(void)
{
	if (!register_net_sysctl(&init_net, "net/ipv4", ip4_frags_ctl_table))
		pr_err("ipfrag_init: cannot register the net.ipv4 fragment knobs\n");
	register_pernet_subsys(&ip4_frags_ops);
	ip4_frags.hashfn = ip4_hashfn;
	ip4_frags.constructor = ip4_frag_init;
	ip4_frags.destructor = ip4_frag_free;
	ip4_frags.skb_free = NULL;
	ip4_frags.qsize = sizeof(struct ipq);
	ip4_frags.match = ip4_frag_match;
	ip4_frags.frag_expire = ip_expire;
	ip4_frags.frags_cache_name = "ip4-frags";
	// Seeded before any queue exists: a seed that changed under hashed queues without moving
	// them would leave them on chains their unlinking never locks.
	get_random_bytes(&ip4_frags.rnd, sizeof(ip4_frags.rnd));
	if (inet_frags_init(&ip4_frags))
		panic("IP: failed to allocate ip4_frags cache\n");
}
