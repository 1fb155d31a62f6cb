// The family-independent receive engine: finds the SA of each ESP, AH or IPcomp header, runs
// the replay and lifetime checks, lets the type decrypt or verify (possibly asynchronously),
// strips the mode's encapsulation and records the SA on the packet's security path, until a
// tunnel SA hands an inner packet back to the receive path or a transport SA hands the payload
// back to its family.
//
// Invariants: a security path holds one reference on every SA it lists and is copied before it
// is changed while shared; xfrm_input consumes the packet on every path.
// Locks: replay state, lifetimes and stats change only under x->lock (softirqs already off on
// this path); the input afinfo table is read under RCU, written under xfrm_input_afinfo_lock.
#include <net/xfrm_path.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/ip_tunnels.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/errno.h>

static struct kmem_cache *secpath_cachep;

static DEFINE_SPINLOCK(xfrm_input_afinfo_lock);
static struct xfrm_input_afinfo __rcu *xfrm_input_afinfo[NPROTO_XFRM];

int xfrm_input_register_afinfo(struct xfrm_input_afinfo *afinfo)
{
	int err = 0;

	if (unlikely(!afinfo))
		return -EINVAL;
	if (unlikely(afinfo->family >= NPROTO_XFRM))
		return -EAFNOSUPPORT;
	spin_lock_bh(&xfrm_input_afinfo_lock);
	if (unlikely(xfrm_input_afinfo[afinfo->family] != NULL))
		err = -ENOBUFS;
	else
		rcu_assign_pointer(xfrm_input_afinfo[afinfo->family], afinfo);
	spin_unlock_bh(&xfrm_input_afinfo_lock);
	return err;
}
EXPORT_SYMBOL(xfrm_input_register_afinfo);

int xfrm_input_unregister_afinfo(struct xfrm_input_afinfo *afinfo)
{
	int err = 0;

	if (unlikely(!afinfo))
		return -EINVAL;
	if (unlikely(afinfo->family >= NPROTO_XFRM))
		return -EAFNOSUPPORT;
	spin_lock_bh(&xfrm_input_afinfo_lock);
	if (likely(xfrm_input_afinfo[afinfo->family] != NULL)) {
		if (unlikely(xfrm_input_afinfo[afinfo->family] != afinfo))
			err = -EINVAL;
		else
			RCU_INIT_POINTER(xfrm_input_afinfo[afinfo->family], NULL);
	}
	spin_unlock_bh(&xfrm_input_afinfo_lock);
	synchronize_rcu();
	return err;
}
EXPORT_SYMBOL(xfrm_input_unregister_afinfo);

// The family's end-of-input callback, through which protocol handlers learn of every packet
// that finished or was dropped.
static int xfrm_rcv_cb(struct sk_buff *skb, unsigned int family, u8 protocol, int err)
{
	struct xfrm_input_afinfo *afinfo;
	int ret = 0;

	if (unlikely(family >= NPROTO_XFRM))
		return -EAFNOSUPPORT;
	rcu_read_lock();
	afinfo = rcu_dereference(xfrm_input_afinfo[family]);
	if (afinfo)
		ret = afinfo->callback(skb, protocol, err);
	rcu_read_unlock();
	return ret;
}

// ---- security paths ----

void __secpath_destroy(struct sec_path *sp)
{
	int i;

	for (i = 0; i < sp->len; i++)
		xfrm_state_put(sp->xvec[i]);
	kmem_cache_free(secpath_cachep, sp);
}
EXPORT_SYMBOL(__secpath_destroy);

struct sec_path *secpath_dup(struct sec_path *src)
{
	struct sec_path *sp;

	sp = (struct sec_path *)kmem_cache_alloc(secpath_cachep, GFP_ATOMIC);
	if (!sp)
		return NULL;

	sp->len = 0;
	if (src) {
		int i;

		memcpy(sp, src, sizeof(*sp));
		for (i = 0; i < sp->len; i++)
			xfrm_state_hold(sp->xvec[i]);
	}
	atomic_set(&sp->refcnt, 1);
	return sp;
}
EXPORT_SYMBOL(secpath_dup);

// A security path this packet alone may change; false when no copy could be made.
static bool xfrm_secpath_private(struct sk_buff *skb)
{
	struct sec_path *sp;

	if (skb->sp && atomic_read(&skb->sp->refcnt) == 1)
		return true;
	sp = secpath_dup(skb->sp);
	if (!sp)
		return false;
	if (skb->sp)
		secpath_put(skb->sp);
	skb->sp = sp;
	return true;
}

// ---- header parsing ----

int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, __be32 *spi, __be32 *seq)
{
	int offset, offset_seq;
	int hlen;

	switch (nexthdr) {
	case IPPROTO_AH:
		hlen = 12; // next header, length, reserved, SPI, sequence
		offset = 4;
		offset_seq = 8;
		break;
	case IPPROTO_ESP:
		hlen = 8; // SPI, sequence
		offset = 0;
		offset_seq = 4;
		break;
	case IPPROTO_COMP:
		if (!pskb_may_pull(skb, 4))
			return -EINVAL;
		*spi = htonl(ntohs(*(__be16 *)(skb_transport_header(skb) + 2)));
		*seq = 0;
		return 0;
	default:
		return 1;
	}

	if (!pskb_may_pull(skb, hlen))
		return -EINVAL;

	*spi = *(__be32 *)(skb_transport_header(skb) + offset);
	*seq = *(__be32 *)(skb_transport_header(skb) + offset_seq);
	return 0;
}
EXPORT_SYMBOL(xfrm_parse_spi);

// ---- modes ----

static const struct xfrm_mode *xfrm_input_inner_mode(struct xfrm_state *x, u8 ipproto)
{
	if (x->sel.family != AF_UNSPEC)
		return x->inner_mode;
	if ((ipproto == IPPROTO_IPIP && x->props.family == AF_INET) ||
	    (ipproto == IPPROTO_IPV6 && x->props.family == AF_INET6))
		return x->inner_mode;
	return x->inner_mode_iaf;
}

int xfrm_prepare_input(struct xfrm_state *x, struct sk_buff *skb)
{
	const struct xfrm_mode *inner_mode;
	int err;

	err = x->outer_mode->afinfo->extract_input(x, skb);
	if (err)
		return err;

	inner_mode = xfrm_input_inner_mode(x, XFRM_MODE_SKB_CB(skb)->protocol);
	if (!inner_mode)
		return -EAFNOSUPPORT;

	skb->protocol = inner_mode->afinfo->eth_proto;
	return inner_mode->input2(x, skb);
}
EXPORT_SYMBOL(xfrm_prepare_input);

// ---- the engine ----

// A virtual tunnel device only ever carries tunnel-mode SAs.
static int xfrm_tunnel_check(struct sk_buff *skb, struct xfrm_state *x, unsigned int family)
{
	bool via_tunnel = false;

	switch (family) {
	case AF_INET:
		via_tunnel = XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 != NULL;
		break;
	case AF_INET6:
		via_tunnel = XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip6 != NULL;
		break;
	}
	if (via_tunnel && !(x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL))
		return -EINVAL;
	return 0;
}

int xfrm_input(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	struct net *net = dev_net(skb->dev);
	int err;
	__be32 seq;
	__be32 seq_hi;
	struct xfrm_state *x = NULL;
	xfrm_address_t *daddr;
	const struct xfrm_mode *inner_mode;
	u32 mark = skb->mark;
	unsigned int family;
	int decaps = 0;
	int async = 0;

	if (encap_type < 0) {
		// Back from an asynchronous type: the SA is the last one recorded.
		async = 1;
		x = skb->sp->xvec[skb->sp->len - 1];
		seq = XFRM_SKB_CB(skb)->seq.input.low;
		family = x->outer_mode->afinfo->family;
		spin_lock(&x->lock);
		goto resume;
	}

	daddr = (xfrm_address_t *)(skb_network_header(skb) + XFRM_SPI_SKB_CB(skb)->daddroff);
	family = XFRM_SPI_SKB_CB(skb)->family;

	// A packet that came through a virtual tunnel device would look its SAs up under that
	// tunnel's input key; no such device exists in this system (the handlers that would set
	// the tunnel pointer are not part of it), so the packet's own mark stands.

	if (!xfrm_secpath_private(skb))
		goto drop;

	seq = 0;
	if (!spi && (err = xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq)) != 0)
		goto drop;

	do {
		if (skb->sp->len == XFRM_MAX_DEPTH)
			goto drop;

		x = xfrm_state_lookup(net, mark, daddr, spi, (u8)nexthdr, (unsigned short)family);
		if (!x) {
			xfrm_audit_state_notfound(skb, family, spi, seq);
			goto drop;
		}

		skb->sp->xvec[skb->sp->len++] = x;

		spin_lock(&x->lock);

		if (unlikely(x->km.state != XFRM_STATE_VALID))
			goto drop_unlock;

		// Only the outermost SA is reached through UDP encapsulation.
		if ((x->encap ? x->encap->encap_type : 0) != encap_type)
			goto drop_unlock;

		if (x->repl->check(x, skb, seq))
			goto drop_unlock;

		if (xfrm_state_check_expire(x))
			goto drop_unlock;

		spin_unlock(&x->lock);

		if (xfrm_tunnel_check(skb, x, family))
			goto drop;

		seq_hi = htonl(xfrm_replay_seqhi(x, seq));

		XFRM_SKB_CB(skb)->seq.input.low = seq;
		XFRM_SKB_CB(skb)->seq.input.hi = seq_hi;

		skb_dst_force(skb);

		nexthdr = x->type->input(x, skb);

		if (nexthdr == -EINPROGRESS)
			return 0;

		spin_lock(&x->lock);
resume:
		if (nexthdr <= 0) {
			if (nexthdr == -EBADMSG) {
				xfrm_audit_state_icvfail(x, skb, x->type->proto);
				x->stats.integrity_failed++;
			}
			goto drop_unlock;
		}

		// Inner headers are never UDP-encapsulated.
		encap_type = 0;

		if (async && x->repl->recheck(x, skb, seq))
			goto drop_unlock;

		x->repl->advance(x, seq);

		x->curlft.bytes += skb->len;
		x->curlft.packets++;

		spin_unlock(&x->lock);

		XFRM_MODE_SKB_CB(skb)->protocol = (u8)nexthdr;

		inner_mode = xfrm_input_inner_mode(x, XFRM_MODE_SKB_CB(skb)->protocol);
		if (!inner_mode)
			goto drop;

		if (inner_mode->input(x, skb))
			goto drop;

		if (x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL) {
			decaps = 1;
			break;
		}

		// A nested transport header: parse it against the SA's outer addresses.
		family = x->outer_mode->afinfo->family;
		daddr = &x->id.daddr;

		err = xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq);
		if (err < 0)
			goto drop;
	} while (!err);

	err = xfrm_rcv_cb(skb, family, x->type->proto, 0);
	if (err)
		goto drop;

	skb->nfct = nullptr;
	skb->nf_bridge = nullptr;

	if (decaps) {
		skb_dst_drop(skb);
		netif_rx(skb);
		return 0;
	}
	return inner_mode->afinfo->transport_finish(skb, async);

drop_unlock:
	spin_unlock(&x->lock);
drop:
	xfrm_rcv_cb(skb, family, x && x->type ? x->type->proto : (u8)nexthdr, -1);
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(xfrm_input);

int xfrm_input_resume(struct sk_buff *skb, int nexthdr)
{
	return xfrm_input(skb, nexthdr, 0, -1);
}
EXPORT_SYMBOL(xfrm_input_resume);

void xfrm_input_init(void)
{
	secpath_cachep = kmem_cache_create("secpath_cache", sizeof(struct sec_path), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
}
