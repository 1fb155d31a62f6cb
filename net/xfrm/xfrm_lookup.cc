// The outbound half of the policy engine: a plain route found by IPv4 or IPv6 passes through
// xfrm_lookup, which replaces it by a bundle (a chain of xfrm_dst entries, one per SA, ending in
// the route to the outermost destination) when an outbound policy covers the flow. Bundles live
// in the flow cache and are revalidated on every use; while SAs are still being negotiated the
// flow gets a queueing bundle whose output holds packets on the policy's queue and retries them
// with a doubling timeout.
//
// Invariants: each bundle entry owns one reference to its SA and one to its route; the first
// entry owns the policy references. A pending hold timer owns one policy reference.
// Locks: the afinfo table is read under RCU and written under xfrm_policy_afinfo_lock; each
// hold queue is protected by its own list lock (bottom halves off).
#include <net/xfrm_path.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/string.h>
#include <net/rtnetlink.h>
#include <norvo/notifier.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/bug.h>

static DEFINE_SPINLOCK(xfrm_policy_afinfo_lock);
static struct xfrm_policy_afinfo __rcu *xfrm_policy_afinfo[NPROTO_XFRM];

static struct kmem_cache *xfrm_dst_cache;

// ---- family operations ----

struct xfrm_policy_afinfo *xfrm_policy_get_afinfo(unsigned short family)
{
	struct xfrm_policy_afinfo *afinfo;

	if (unlikely(family >= NPROTO_XFRM))
		return NULL;
	rcu_read_lock();
	afinfo = rcu_dereference(xfrm_policy_afinfo[family]);
	if (unlikely(!afinfo))
		rcu_read_unlock();
	return afinfo;
}

void xfrm_policy_put_afinfo(struct xfrm_policy_afinfo *)
{
	rcu_read_unlock();
}

static struct dst_entry *xfrm_dst_lookup(struct xfrm_state *x, int tos, xfrm_address_t *prev_saddr,
					 xfrm_address_t *prev_daddr, int family)
{
	struct net *net = xs_net(x);
	xfrm_address_t *saddr = &x->props.saddr;
	xfrm_address_t *daddr = &x->id.daddr;
	struct xfrm_policy_afinfo *afinfo;
	struct dst_entry *dst;

	// A Mobile IPv6 type swaps one outer address for the care-of address.
	if (x->type->flags & XFRM_TYPE_LOCAL_COADDR) {
		saddr = x->coaddr;
		daddr = prev_daddr;
	}
	if (x->type->flags & XFRM_TYPE_REMOTE_COADDR) {
		saddr = prev_saddr;
		daddr = x->coaddr;
	}
	afinfo = xfrm_policy_get_afinfo((unsigned short)family);
	if (unlikely(!afinfo))
		return (struct dst_entry *)ERR_PTR(-EAFNOSUPPORT);
	dst = afinfo->dst_lookup(net, tos, saddr, daddr);
	xfrm_policy_put_afinfo(afinfo);
	if (!IS_ERR(dst)) {
		if (prev_saddr != saddr)
			memcpy(prev_saddr, saddr, sizeof(*prev_saddr));
		if (prev_daddr != daddr)
			memcpy(prev_daddr, daddr, sizeof(*prev_daddr));
	}
	return dst;
}

static int xfrm_get_saddr(struct net *net, xfrm_address_t *local, xfrm_address_t *remote,
			  unsigned short family)
{
	struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(family);
	int err;

	if (unlikely(!afinfo))
		return -EINVAL;
	err = afinfo->get_saddr(net, local, remote);
	xfrm_policy_put_afinfo(afinfo);
	return err;
}

static inline int xfrm_get_tos(const struct flowi *fl, int family)
{
	struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo((unsigned short)family);
	int tos;

	if (!afinfo)
		return -EINVAL;
	tos = afinfo->get_tos(fl);
	xfrm_policy_put_afinfo(afinfo);
	return tos;
}

// ---- bundle entries ----

// A bundle entry starts with the metrics of the route it was built on.
static void dst_copy_metrics(struct dst_entry *dest, const struct dst_entry *src)
{
	u32 *dst_metrics = dst_metrics_write_ptr(dest);

	if (dst_metrics)
		memcpy(dst_metrics, dst_metrics_ptr(src), RTAX_MAX * sizeof(u32));
}

static int stale_bundle(struct dst_entry *dst);

static inline struct xfrm_dst *xfrm_alloc_dst(struct net *net, int family)
{
	struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo((unsigned short)family);
	struct dst_ops *dst_ops;
	struct xfrm_dst *xdst;

	if (!afinfo)
		return (struct xfrm_dst *)ERR_PTR(-EINVAL);
	switch (family) {
	case AF_INET:
		dst_ops = &net->xfrm.xfrm4_dst_ops;
		break;
	case AF_INET6:
		dst_ops = &net->xfrm.xfrm6_dst_ops;
		break;
	default:
		BUG();
	}
	xdst = (struct xfrm_dst *)dst_alloc(dst_ops, NULL, 0, DST_OBSOLETE_NONE, 0);
	if (likely(xdst)) {
		// Everything past the routing-cache head is ours to start from zero.
		memset((char *)xdst + sizeof(struct dst_entry), 0,
		       sizeof(*xdst) - sizeof(struct dst_entry));
		xdst->flo.ops = &xfrm_bundle_fc_ops;
		if (afinfo->init_dst)
			afinfo->init_dst(net, xdst);
	} else {
		xdst = (struct xfrm_dst *)ERR_PTR(-ENOBUFS);
	}
	xfrm_policy_put_afinfo(afinfo);
	return xdst;
}

static inline int xfrm_init_path(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len)
{
	struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(dst->ops->family);
	int err;

	if (!afinfo)
		return -EINVAL;
	err = afinfo->init_path(path, dst, nfheader_len);
	xfrm_policy_put_afinfo(afinfo);
	return err;
}

static inline int xfrm_fill_dst(struct xfrm_dst *xdst, struct net_device *dev,
				const struct flowi *fl)
{
	struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(xdst->u.dst.ops->family);
	int err;

	if (!afinfo)
		return -EINVAL;
	err = afinfo->fill_dst(xdst, dev, fl);
	xfrm_policy_put_afinfo(afinfo);
	return err;
}

// Which mode carries the inner packet: an SA whose selector names no family serves both
// families through its tunnel-capable modes.
static const struct xfrm_mode *xfrm_bundle_inner_mode(struct xfrm_state *x, int family)
{
	if (x->sel.family != AF_UNSPEC) {
		return x->inner_mode;
	}
	u8 ipproto = family == AF_INET ? IPPROTO_IPIP : IPPROTO_IPV6;

	if ((ipproto == IPPROTO_IPIP && x->props.family == AF_INET) ||
	    (ipproto == IPPROTO_IPV6 && x->props.family == AF_INET6))
		return x->inner_mode;
	return x->inner_mode_iaf;
}

// Builds the chain for the resolved SAs, innermost first. On failure every SA not yet attached
// to an entry is released and the partial chain freed.
static struct dst_entry *xfrm_bundle_create(struct xfrm_policy *policy, struct xfrm_state **xfrm,
					    int nx, const struct flowi *fl, struct dst_entry *dst)
{
	struct net *net = xp_net(policy);
	unsigned long now = jiffies;
	struct net_device *dev;
	struct xfrm_dst *xdst_prev = NULL;
	struct xfrm_dst *xdst0 = NULL;
	int i = 0;
	int err;
	int header_len = 0;
	int nfheader_len = 0;
	int trailer_len = 0;
	int tos;
	int family = policy->selector.family;
	xfrm_address_t saddr, daddr;

	xfrm_flowi_addr_get(fl, &saddr, &daddr, (unsigned short)family);
	tos = xfrm_get_tos(fl, family);
	err = tos;
	if (tos < 0)
		goto put_states;

	dst_hold(dst);

	for (; i < nx; i++) {
		struct xfrm_dst *xdst = xfrm_alloc_dst(net, family);
		struct dst_entry *dst1 = &xdst->u.dst;
		const struct xfrm_mode *inner_mode;

		err = (int)PTR_ERR(xdst);
		if (IS_ERR(xdst)) {
			dst_release(dst);
			goto put_states;
		}

		inner_mode = xfrm_bundle_inner_mode(xfrm[i], family);
		if (!inner_mode) {
			err = -EAFNOSUPPORT;
			dst_release(dst);
			dst_free(dst1);
			goto put_states;
		}

		if (!xdst_prev) {
			xdst0 = xdst;
		} else {
			// Only the first entry is ever looked at as a whole by the cache.
			xdst_prev->u.dst.child = dst_clone(dst1);
			dst1->flags |= DST_NOHASH;
		}

		xdst->route = dst;
		dst_copy_metrics(dst1, dst);

		if (xfrm[i]->props.mode != XFRM_MODE_TRANSPORT) {
			family = xfrm[i]->props.family;
			dst = xfrm_dst_lookup(xfrm[i], tos, &saddr, &daddr, family);
			err = (int)PTR_ERR(dst);
			if (IS_ERR(dst))
				goto put_states;
		} else {
			dst_hold(dst);
		}

		dst1->xfrm = xfrm[i];
		xdst->xfrm_genid = xfrm[i]->genid;

		dst1->obsolete = DST_OBSOLETE_FORCE_CHK;
		dst1->flags |= DST_HOST;
		dst1->lastuse = now;

		dst1->input = dst_discard;
		dst1->output = inner_mode->afinfo->output;

		dst1->next = &xdst_prev->u.dst;
		xdst_prev = xdst;

		header_len += xfrm[i]->props.header_len;
		if (xfrm[i]->type->flags & XFRM_TYPE_NON_FRAGMENT)
			nfheader_len += xfrm[i]->props.header_len;
		trailer_len += xfrm[i]->props.trailer_len;
	}

	xdst_prev->u.dst.child = dst;
	xdst0->u.dst.path = dst;

	err = -ENODEV;
	dev = dst->dev;
	if (!dev)
		goto free_dst;

	xfrm_init_path(xdst0, dst, nfheader_len);
	xfrm_init_pmtu(&xdst_prev->u.dst);

	for (dst = &xdst0->u.dst; dst != xdst0->u.dst.path && dst; dst = dst->child) {
		struct xfrm_dst *xdst = (struct xfrm_dst *)dst;

		err = xfrm_fill_dst(xdst, dev, fl);
		if (err)
			goto free_dst;

		dst->header_len = (unsigned short)header_len;
		dst->trailer_len = (unsigned short)trailer_len;
		header_len -= xdst->u.dst.xfrm->props.header_len;
		trailer_len -= xdst->u.dst.xfrm->props.trailer_len;
	}

out:
	return &xdst0->u.dst;

put_states:
	for (; i < nx; i++)
		xfrm_state_put(xfrm[i]);
free_dst:
	if (xdst0)
		dst_free(&xdst0->u.dst);
	xdst0 = (struct xfrm_dst *)ERR_PTR(err);
	goto out;
}

// The MTU of every entry from the innermost outwards: what its SA leaves of the child's MTU,
// no more than its own route allows.
void xfrm_init_pmtu(struct dst_entry *dst)
{
	do {
		struct xfrm_dst *xdst = (struct xfrm_dst *)dst;
		u32 pmtu, route_mtu_cached;

		pmtu = dst_mtu(dst->child);
		xdst->child_mtu_cached = pmtu;

		pmtu = xfrm_state_mtu(dst->xfrm, pmtu);

		route_mtu_cached = dst_mtu(xdst->route);
		xdst->route_mtu_cached = route_mtu_cached;

		if (pmtu > route_mtu_cached)
			pmtu = route_mtu_cached;

		dst_metric_set(dst, RTAX_MTU, pmtu);
	} while ((dst = dst->next));
}

// ---- template resolution ----

static int xfrm_tmpl_resolve_one(struct xfrm_policy *policy, const struct flowi *fl,
				 struct xfrm_state **xfrm, unsigned short family)
{
	struct net *net = xp_net(policy);
	int nx;
	int i, error;
	xfrm_address_t *daddr = xfrm_flowi_daddr(fl, family);
	xfrm_address_t *saddr = xfrm_flowi_saddr(fl, family);
	xfrm_address_t tmp;

	for (nx = 0, i = 0; i < policy->xfrm_nr; i++) {
		struct xfrm_state *x;
		xfrm_address_t *remote = daddr;
		xfrm_address_t *local = saddr;
		struct xfrm_tmpl *tmpl = &policy->xfrm_vec[i];

		if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
			remote = &tmpl->id.daddr;
			local = &tmpl->saddr;
			if (xfrm_addr_any(local, tmpl->encap_family)) {
				error = xfrm_get_saddr(net, &tmp, remote, tmpl->encap_family);
				if (error)
					goto fail;
				local = &tmp;
			}
		}

		x = xfrm_state_find(remote, local, fl, tmpl, policy, &error, family);

		if (x && x->km.state == XFRM_STATE_VALID) {
			xfrm[nx++] = x;
			daddr = remote;
			saddr = local;
			continue;
		}
		if (x) {
			error = (x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN);
			xfrm_state_put(x);
		} else if (error == -ESRCH) {
			error = -EAGAIN;
		}

		if (!tmpl->optional)
			goto fail;
	}
	return nx;

fail:
	for (nx--; nx >= 0; nx--)
		xfrm_state_put(xfrm[nx]);
	return error;
}

static int xfrm_tmpl_resolve(struct xfrm_policy **pols, int npols, const struct flowi *fl,
			     struct xfrm_state **xfrm, unsigned short family)
{
	struct xfrm_state *tp[XFRM_MAX_DEPTH];
	struct xfrm_state **tpp = (npols > 1) ? tp : xfrm;
	int cnx = 0;
	int error;
	int ret;
	int i;

	for (i = 0; i < npols; i++) {
		if (cnx + pols[i]->xfrm_nr >= XFRM_MAX_DEPTH) {
			error = -ENOBUFS;
			goto fail;
		}

		ret = xfrm_tmpl_resolve_one(pols[i], fl, &tpp[cnx], family);
		if (ret < 0) {
			error = ret;
			goto fail;
		}
		cnx += ret;
	}

	// Two policies (sub and main) must be applied in the family's order of SA kinds.
	if (npols > 1)
		xfrm_state_sort(xfrm, tpp, cnx, family);

	return cnx;

fail:
	for (cnx--; cnx >= 0; cnx--)
		xfrm_state_put(tpp[cnx]);
	return error;
}

static struct xfrm_dst *xfrm_resolve_and_create_bundle(struct xfrm_policy **pols, int num_pols,
						       const struct flowi *fl, u16 family,
						       struct dst_entry *dst_orig)
{
	struct xfrm_state *xfrm[XFRM_MAX_DEPTH];
	struct dst_entry *dst;
	struct xfrm_dst *xdst;
	int err;

	err = xfrm_tmpl_resolve(pols, num_pols, fl, xfrm, family);
	// 0: every template optional and unresolved, so there is nothing to build (NULL).
	if (err <= 0)
		return (struct xfrm_dst *)ERR_PTR(err);

	dst = xfrm_bundle_create(pols[0], xfrm, err, fl, dst_orig);
	if (IS_ERR(dst)) {
		return (struct xfrm_dst *)ERR_CAST(dst);
	}

	xdst = (struct xfrm_dst *)dst;
	xdst->num_xfrms = err;
	xdst->num_pols = num_pols;
	memcpy(xdst->pols, pols, sizeof(struct xfrm_policy *) * num_pols);
	xdst->policy_genid = (u32)atomic_read(&pols[0]->genid);

	return xdst;
}

// ---- policy expansion ----

static void xfrm_pols_release(struct xfrm_policy **pols, int npols)
{
	while (--npols >= 0)
		xfrm_pol_put(pols[npols]);
}

static int xfrm_expand_policies(const struct flowi *fl, u16 family, struct xfrm_policy **pols,
				int *num_pols, int *num_xfrms)
{
	int i;

	if (*num_pols == 0 || !pols[0]) {
		*num_pols = 0;
		*num_xfrms = 0;
		return 0;
	}
	if (IS_ERR(pols[0]))
		return (int)PTR_ERR(pols[0]);

	*num_xfrms = pols[0]->xfrm_nr;

	if (pols[0]->action == XFRM_POLICY_ALLOW && pols[0]->type != XFRM_POLICY_TYPE_MAIN) {
		pols[1] = xfrm_policy_lookup_bytype(xp_net(pols[0]), XFRM_POLICY_TYPE_MAIN, fl,
						    family, XFRM_POLICY_OUT);
		if (pols[1]) {
			if (IS_ERR(pols[1])) {
				xfrm_pols_release(pols, *num_pols);
				return (int)PTR_ERR(pols[1]);
			}
			(*num_pols)++;
			(*num_xfrms) += pols[1]->xfrm_nr;
		}
	}
	for (i = 0; i < *num_pols; i++) {
		if (pols[i]->action != XFRM_POLICY_ALLOW) {
			*num_xfrms = -1;
			break;
		}
	}
	return 0;
}

// ---- the hold queue ----

// Takes every packet of list in front of head (both locked by the caller or private).
static void xfrm_queue_splice_head(struct sk_buff_head *list, struct sk_buff_head *head)
{
	struct sk_buff *first, *last, *next;

	if (skb_queue_empty(list))
		return;
	first = list->next;
	last = list->prev;
	next = head->next;
	first->prev = (struct sk_buff *)head;
	head->next = first;
	last->next = next;
	next->prev = last;
	head->qlen += list->qlen;
	__skb_queue_head_init(list);
}

void xfrm_policy_queue_process(unsigned long arg)
{
	struct sk_buff *skb;
	struct sock *sk;
	struct dst_entry *dst;
	struct xfrm_policy *pol = (struct xfrm_policy *)arg;
	struct net *net = xp_net(pol);
	struct xfrm_policy_queue *pq = &pol->polq;
	struct flowi fl;
	struct sk_buff_head list;

	spin_lock(&pq->hold_queue.lock);
	skb = skb_peek(&pq->hold_queue);
	if (!skb) {
		spin_unlock(&pq->hold_queue.lock);
		goto out;
	}
	dst = skb_dst(skb);
	sk = skb->sk;
	xfrm_decode_session(skb, &fl, dst->ops->family);
	spin_unlock(&pq->hold_queue.lock);

	// Asked as the first lookup was: the queueing bundle it made lives only in the flow cache,
	// which may have lost it meanwhile (a reseed, any policy or SA change, a timer on another
	// CPU, whose cache never had it). A lookup that may not make another would take the flow's
	// missing SA for a failure and purge the queue before its time.
	dst_hold(dst->path);
	dst = xfrm_lookup(net, dst->path, &fl, sk, XFRM_LOOKUP_QUEUE);
	if (IS_ERR(dst))
		goto purge_queue;

	if (dst->flags & DST_XFRM_QUEUE) {
		dst_release(dst);

		if (pq->timeout >= XFRM_QUEUE_TMO_MAX)
			goto purge_queue;

		pq->timeout = pq->timeout << 1;
		if (!mod_timer(&pq->hold_timer, jiffies + pq->timeout))
			xfrm_pol_hold(pol);
		goto out;
	}

	dst_release(dst);

	__skb_queue_head_init(&list);

	spin_lock(&pq->hold_queue.lock);
	pq->timeout = 0;
	xfrm_queue_splice_head(&pq->hold_queue, &list);
	spin_unlock(&pq->hold_queue.lock);

	while (!skb_queue_empty(&list)) {
		skb = __skb_dequeue(&list);

		xfrm_decode_session(skb, &fl, skb_dst(skb)->ops->family);
		dst_hold(skb_dst(skb)->path);
		dst = xfrm_lookup(net, skb_dst(skb)->path, &fl, skb->sk, 0);
		if (IS_ERR(dst)) {
			kfree_skb(skb);
			continue;
		}

		skb->nfct = nullptr;
		skb->nf_bridge = nullptr;
		skb_dst_drop(skb);
		skb_dst_set(skb, dst);

		dst_output(skb);
	}

out:
	xfrm_pol_put(pol);
	return;

purge_queue:
	pq->timeout = 0;
	skb_queue_purge(&pq->hold_queue);
	xfrm_pol_put(pol);
}

static int xdst_queue_output(struct sock *, struct sk_buff *skb)
{
	unsigned long sched_next;
	struct dst_entry *dst = skb_dst(skb);
	struct xfrm_dst *xdst = (struct xfrm_dst *)dst;
	struct xfrm_policy *pol = xdst->pols[0];
	struct xfrm_policy_queue *pq = &pol->polq;

	// The original of a fast clone may not wait here while its clone is still out.
	if (unlikely(skb_fclone_busy(skb->sk, skb))) {
		kfree_skb(skb);
		return 0;
	}

	// At most XFRM_MAX_QUEUE_LEN packets wait: the one after them is refused.
	if (pq->hold_queue.qlen >= XFRM_MAX_QUEUE_LEN) {
		kfree_skb(skb);
		return -EAGAIN;
	}

	skb_dst_force(skb);

	spin_lock_bh(&pq->hold_queue.lock);

	if (!pq->timeout)
		pq->timeout = XFRM_QUEUE_TMO_MIN;

	sched_next = jiffies + pq->timeout;

	if (del_timer(&pq->hold_timer)) {
		if (time_before(pq->hold_timer.expires, sched_next))
			sched_next = pq->hold_timer.expires;
		xfrm_pol_put(pol);
	}

	__skb_queue_tail(&pq->hold_queue, skb);
	if (!mod_timer(&pq->hold_timer, sched_next))
		xfrm_pol_hold(pol);

	spin_unlock_bh(&pq->hold_queue.lock);

	return 0;
}

void xfrm_policy_requeue(struct xfrm_policy *old, struct xfrm_policy *new_pol)
{
	struct xfrm_policy_queue *pq = &old->polq;
	struct sk_buff_head list;

	if (skb_queue_empty(&pq->hold_queue))
		return;

	__skb_queue_head_init(&list);

	spin_lock_bh(&pq->hold_queue.lock);
	xfrm_queue_splice_head(&pq->hold_queue, &list);
	if (del_timer(&pq->hold_timer))
		xfrm_pol_put(old);
	spin_unlock_bh(&pq->hold_queue.lock);

	if (skb_queue_empty(&list))
		return;

	pq = &new_pol->polq;

	spin_lock_bh(&pq->hold_queue.lock);
	xfrm_queue_splice_head(&list, &pq->hold_queue);
	pq->timeout = XFRM_QUEUE_TMO_MIN;
	if (!mod_timer(&pq->hold_timer, jiffies))
		xfrm_pol_hold(new_pol);
	spin_unlock_bh(&pq->hold_queue.lock);
}

static struct xfrm_dst *xfrm_create_dummy_bundle(struct net *net, struct xfrm_flo *xflo,
						 const struct flowi *fl, int num_xfrms, u16 family)
{
	int err;
	struct net_device *dev;
	struct dst_entry *dst;
	struct dst_entry *dst1;
	struct xfrm_dst *xdst;

	xdst = xfrm_alloc_dst(net, family);
	if (IS_ERR(xdst))
		return xdst;

	if (!(xflo->flags & XFRM_LOOKUP_QUEUE) || net->xfrm.sysctl_larval_drop || num_xfrms <= 0)
		return xdst;

	dst = xflo->dst_orig;
	dst1 = &xdst->u.dst;
	dst_hold(dst);
	xdst->route = dst;

	dst_copy_metrics(dst1, dst);

	dst1->obsolete = DST_OBSOLETE_FORCE_CHK;
	dst1->flags |= (unsigned short)(DST_HOST | (unsigned short)DST_XFRM_QUEUE);
	dst1->lastuse = jiffies;

	dst1->input = dst_discard;
	dst1->output = xdst_queue_output;

	dst_hold(dst);
	dst1->child = dst;
	dst1->path = dst;

	xfrm_init_path((struct xfrm_dst *)dst1, dst, 0);

	err = -ENODEV;
	dev = dst->dev;
	if (!dev)
		goto free_dst;

	err = xfrm_fill_dst(xdst, dev, fl);
	if (err)
		goto free_dst;

out:
	return xdst;

free_dst:
	dst_free(dst1);
	xdst = (struct xfrm_dst *)ERR_PTR(err);
	goto out;
}

// ---- the flow-cache resolver and object operations of bundles ----

static struct flow_cache_object *xfrm_bundle_lookup(struct net *net, const struct flowi *fl,
						    u16 family, u8 dir,
						    struct flow_cache_object *oldflo, void *ctx)
{
	struct xfrm_flo *xflo = (struct xfrm_flo *)ctx;
	struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX];
	struct xfrm_dst *xdst, *new_xdst;
	int num_pols = 0, num_xfrms = 0, i, err, pol_dead;

	xdst = NULL;
	if (oldflo) {
		xdst = container_of(oldflo, struct xfrm_dst, flo);
		num_pols = xdst->num_pols;
		num_xfrms = xdst->num_xfrms;
		pol_dead = 0;
		for (i = 0; i < num_pols; i++) {
			pols[i] = xdst->pols[i];
			pol_dead |= pols[i]->walk.dead;
		}
		if (pol_dead) {
			dst_free(&xdst->u.dst);
			xdst = NULL;
			num_pols = 0;
			num_xfrms = 0;
			oldflo = NULL;
		}
	}

	if (!xdst) {
		num_pols = 1;
		pols[0] = __xfrm_policy_lookup(net, fl, family, flow_to_policy_dir(dir));
		err = xfrm_expand_policies(fl, family, pols, &num_pols, &num_xfrms);
		if (err < 0)
			goto inc_error;
		if (num_pols == 0)
			return NULL;
		if (num_xfrms <= 0)
			goto make_dummy_bundle;
	}

	new_xdst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, family, xflo->dst_orig);
	if (IS_ERR(new_xdst)) {
		err = (int)PTR_ERR(new_xdst);
		if (err != -EAGAIN)
			goto error;
		if (!oldflo)
			goto make_dummy_bundle;
		dst_hold(&xdst->u.dst);
		return oldflo;
	} else if (!new_xdst) {
		num_xfrms = 0;
		if (!oldflo)
			goto make_dummy_bundle;
		xdst->num_xfrms = 0;
		dst_hold(&xdst->u.dst);
		return oldflo;
	}

	if (xdst) {
		// The new bundle took over the policies.
		xdst->num_pols = 0;
		dst_free(&xdst->u.dst);
	}

	// The cache keeps no count of its own (it frees through dst_free); the caller gets one.
	dst_hold(&new_xdst->u.dst);
	return &new_xdst->flo;

make_dummy_bundle:
	xdst = xfrm_create_dummy_bundle(net, xflo, fl, num_xfrms, family);
	if (IS_ERR(xdst)) {
		xfrm_pols_release(pols, num_pols);
		return (struct flow_cache_object *)ERR_CAST(xdst);
	}
	xdst->num_pols = num_pols;
	xdst->num_xfrms = num_xfrms;
	memcpy(xdst->pols, pols, sizeof(struct xfrm_policy *) * num_pols);

	dst_hold(&xdst->u.dst);
	return &xdst->flo;

inc_error:
error:
	if (xdst)
		dst_free(&xdst->u.dst);
	else
		xfrm_pols_release(pols, num_pols);
	return (struct flow_cache_object *)ERR_PTR(err);
}

static struct flow_cache_object *xfrm_bundle_flo_get(struct flow_cache_object *flo)
{
	struct xfrm_dst *xdst = container_of(flo, struct xfrm_dst, flo);
	struct dst_entry *dst = &xdst->u.dst;

	if (!xdst->route) {
		// A dummy bundle with unresolved transforms is refused so that resolution is
		// tried again.
		if (xdst->num_xfrms > 0)
			return NULL;
	} else if (dst->flags & DST_XFRM_QUEUE) {
		return NULL;
	} else {
		if (stale_bundle(dst))
			return NULL;
	}

	dst_hold(dst);
	return flo;
}

static int xfrm_bundle_flo_check(struct flow_cache_object *flo)
{
	struct xfrm_dst *xdst = container_of(flo, struct xfrm_dst, flo);
	struct dst_entry *dst = &xdst->u.dst;

	if (!xdst->route)
		return 0;
	if (stale_bundle(dst))
		return 0;
	return 1;
}

static void xfrm_bundle_flo_delete(struct flow_cache_object *flo)
{
	struct xfrm_dst *xdst = container_of(flo, struct xfrm_dst, flo);
	struct dst_entry *dst = &xdst->u.dst;

	dst_free(dst);
}

const struct flow_cache_ops xfrm_bundle_fc_ops = {
	.get = xfrm_bundle_flo_get,
	.check = xfrm_bundle_flo_check,
	.delete_ = xfrm_bundle_flo_delete,
};

// ---- the lookup ----

struct dst_entry *xfrm_lookup(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
			      const struct sock *sk, int flags)
{
	struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX];
	struct flow_cache_object *flo;
	struct xfrm_dst *xdst;
	struct dst_entry *dst, *route;
	u16 family = dst_orig->ops->family;
	u8 dir = policy_to_flow_dir(XFRM_POLICY_OUT);
	int i, err, num_pols, num_xfrms = 0, drop_pols = 0;

	dst = NULL;
	xdst = NULL;
	route = NULL;

	if (sk && sk->sk_policy[XFRM_POLICY_OUT]) {
		num_pols = 1;
		pols[0] = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, fl);
		err = xfrm_expand_policies(fl, family, pols, &num_pols, &num_xfrms);
		if (err < 0)
			goto dropdst;

		if (num_pols) {
			if (num_xfrms <= 0) {
				drop_pols = num_pols;
				goto no_transform;
			}

			xdst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, family, dst_orig);
			if (IS_ERR(xdst)) {
				xfrm_pols_release(pols, num_pols);
				err = (int)PTR_ERR(xdst);
				goto dropdst;
			} else if (!xdst) {
				num_xfrms = 0;
				drop_pols = num_pols;
				goto no_transform;
			}

			// Built for this socket only: never cached, gone with the last user.
			dst_hold(&xdst->u.dst);
			xdst->u.dst.flags |= DST_NOCACHE;
			route = xdst->route;
		}
	}

	if (!xdst) {
		struct xfrm_flo xflo;

		xflo.dst_orig = dst_orig;
		xflo.flags = (u8)flags;

		// Routes that bypass IPsec, and namespaces without outbound policy, skip the cache.
		if ((dst_orig->flags & DST_NOXFRM) || !net->xfrm.policy_count[XFRM_POLICY_OUT])
			goto nopol;

		flo = flow_cache_lookup(net, fl, family, dir, xfrm_bundle_lookup, &xflo);
		if (!flo)
			goto nopol;
		if (IS_ERR(flo)) {
			err = (int)PTR_ERR(flo);
			goto dropdst;
		}
		xdst = container_of(flo, struct xfrm_dst, flo);

		num_pols = xdst->num_pols;
		num_xfrms = xdst->num_xfrms;
		memcpy(pols, xdst->pols, sizeof(struct xfrm_policy *) * num_pols);
		route = xdst->route;
	}

	dst = &xdst->u.dst;
	if (!route && num_xfrms > 0) {
		// Only unresolved templates leave a bundle without a route.
		if (net->xfrm.sysctl_larval_drop) {
			err = -EREMOTE;
			goto error;
		}
		err = -EAGAIN;
		goto error;
	}

no_transform:
	if (num_pols == 0)
		goto nopol;

	if ((flags & XFRM_LOOKUP_ICMP) && !(pols[0]->flags & XFRM_POLICY_ICMP)) {
		err = -ENOENT;
		goto error;
	}

	for (i = 0; i < num_pols; i++)
		pols[i]->curlft.use_time = get_seconds();

	if (num_xfrms < 0) {
		err = -EPERM;
		goto error;
	} else if (num_xfrms > 0) {
		dst_release(dst_orig);
	} else {
		dst_release(dst);
		dst = dst_orig;
	}
ok:
	xfrm_pols_release(pols, drop_pols);
	if (dst && dst->xfrm && dst->xfrm->props.mode == XFRM_MODE_TUNNEL)
		dst->flags |= DST_XFRM_TUNNEL;
	return dst;

nopol:
	if (!(flags & XFRM_LOOKUP_ICMP)) {
		dst = dst_orig;
		goto ok;
	}
	err = -ENOENT;
error:
	dst_release(dst);
dropdst:
	if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
		dst_release(dst_orig);
	xfrm_pols_release(pols, drop_pols);
	return (struct dst_entry *)ERR_PTR(err);
}
EXPORT_SYMBOL(xfrm_lookup);

struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig,
				    const struct flowi *fl, const struct sock *sk, int flags)
{
	struct dst_entry *dst = xfrm_lookup(net, dst_orig, fl, sk,
					    flags | XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF);

	// Larval drop: the caller's socket call succeeds, its packets go nowhere while the SAs
	// are missing.
	if (IS_ERR(dst) && PTR_ERR(dst) == -EREMOTE) {
		struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(dst_orig->ops->family);

		if (!afinfo) {
			dst_release(dst_orig);
			return (struct dst_entry *)ERR_PTR(-EINVAL);
		}
		// The black-hole constructor takes over the caller's reference to the plain route.
		dst = afinfo->blackhole_route(net, dst_orig);
		xfrm_policy_put_afinfo(afinfo);
	}
	return dst;
}
EXPORT_SYMBOL(xfrm_lookup_route);

int __xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
	struct net *net = dev_net(skb->dev);
	struct flowi fl;
	struct dst_entry *dst;
	int res = 1;

	if (xfrm_decode_session(skb, &fl, family) < 0) {
		return 0;
	}

	skb_dst_force(skb);

	dst = xfrm_lookup(net, skb_dst(skb), &fl, NULL, XFRM_LOOKUP_QUEUE);
	if (IS_ERR(dst)) {
		res = 0;
		dst = NULL;
	}
	// The lookup consumed the packet's reference either way.
	skb->_skb_refdst = (unsigned long)dst;
	return res;
}
EXPORT_SYMBOL(__xfrm_route_forward);

// ---- validity ----

int xfrm_bundle_ok(struct xfrm_dst *first)
{
	struct dst_entry *dst = &first->u.dst;
	struct xfrm_dst *last;
	u32 mtu;

	if (!dst_check(dst->path, ((struct xfrm_dst *)dst)->path_cookie) ||
	    (dst->dev && !netif_running(dst->dev)))
		return 0;

	if (dst->flags & DST_XFRM_QUEUE)
		return 1;

	last = NULL;

	do {
		struct xfrm_dst *xdst = (struct xfrm_dst *)dst;

		if (dst->xfrm->km.state != XFRM_STATE_VALID)
			return 0;
		if (xdst->xfrm_genid != dst->xfrm->genid)
			return 0;
		if (xdst->num_pols > 0 && xdst->policy_genid != (u32)atomic_read(&xdst->pols[0]->genid))
			return 0;

		mtu = dst_mtu(dst->child);
		if (xdst->child_mtu_cached != mtu) {
			last = xdst;
			xdst->child_mtu_cached = mtu;
		}

		if (!dst_check(xdst->route, xdst->route_cookie))
			return 0;
		mtu = dst_mtu(xdst->route);
		if (xdst->route_mtu_cached != mtu) {
			last = xdst;
			xdst->route_mtu_cached = mtu;
		}

		dst = dst->child;
	} while (dst->xfrm);

	if (likely(!last))
		return 1;

	mtu = last->child_mtu_cached;
	for (;;) {
		dst = &last->u.dst;

		mtu = xfrm_state_mtu(dst->xfrm, mtu);
		if (mtu > last->route_mtu_cached)
			mtu = last->route_mtu_cached;
		dst_metric_set(dst, RTAX_MTU, mtu);

		if (last == first)
			break;

		last = (struct xfrm_dst *)last->u.dst.next;
		last->child_mtu_cached = mtu;
	}

	return 1;
}
EXPORT_SYMBOL(xfrm_bundle_ok);

static int stale_bundle(struct dst_entry *dst)
{
	return !xfrm_bundle_ok((struct xfrm_dst *)dst);
}

// ---- routing-cache operations of bundles ----

void xfrm_dst_destroy(struct xfrm_dst *xdst)
{
	int i;

	for (i = 0; i < xdst->num_pols; i++)
		xfrm_pol_put(xdst->pols[i]);
	xdst->num_pols = 0;
	dst_release(xdst->route);
	if (likely(xdst->u.dst.xfrm))
		xfrm_state_put(xdst->u.dst.xfrm);
	kfree(xdst->origin);
	xdst->origin = NULL;
	kfree(xdst->partner);
	xdst->partner = NULL;
}
EXPORT_SYMBOL(xfrm_dst_destroy);

static struct dst_entry *xfrm_dst_check(struct dst_entry *dst, u32)
{
	// Bundles are built with obsolescence -1 so that every use comes here; a positive value
	// means the entry was killed.
	if (dst->obsolete < 0 && !stale_bundle(dst))
		return dst;
	return NULL;
}

void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev)
{
	while ((dst = dst->child) && dst->xfrm && dst->dev == dev) {
		dst->dev = dev_net(dev)->loopback_dev;
		dev_hold(dst->dev);
		dev_put(dev);
	}
}
EXPORT_SYMBOL(xfrm_dst_ifdown);

static void xfrm_link_failure(struct sk_buff *)
{
	// Nothing to learn: the path route reports its own failures.
}

static struct dst_entry *xfrm_negative_advice(struct dst_entry *dst)
{
	if (dst && dst->obsolete) {
		dst_release(dst);
		dst = NULL;
	}
	return dst;
}

static unsigned int xfrm_default_advmss(const struct dst_entry *dst)
{
	return dst_metric_advmss(dst->path);
}

static unsigned int xfrm_mtu(const struct dst_entry *dst)
{
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);

	return mtu ? mtu : dst_mtu(dst->path);
}

static struct neighbour *xfrm_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb,
					   const void *daddr)
{
	return dst->path->ops->neigh_lookup(dst, skb, daddr);
}

void xfrm_garbage_collect(struct net *net)
{
	flow_cache_flush(net);
}
EXPORT_SYMBOL(xfrm_garbage_collect);

void xfrm_garbage_collect_deferred(struct net *net)
{
	flow_cache_flush_deferred(net);
}
EXPORT_SYMBOL(xfrm_garbage_collect_deferred);

// ---- registration of family operations ----

int xfrm_policy_register_afinfo(struct xfrm_policy_afinfo *afinfo)
{
	struct net *net;
	int err = 0;

	if (unlikely(!afinfo))
		return -EINVAL;
	if (unlikely(afinfo->family >= NPROTO_XFRM))
		return -EAFNOSUPPORT;
	spin_lock(&xfrm_policy_afinfo_lock);
	if (unlikely(xfrm_policy_afinfo[afinfo->family] != NULL)) {
		err = -ENOBUFS;
	} else {
		struct dst_ops *dst_ops = afinfo->dst_ops;

		if (likely(dst_ops->kmem_cachep == NULL))
			dst_ops->kmem_cachep = xfrm_dst_cache;
		if (likely(dst_ops->check == NULL))
			dst_ops->check = xfrm_dst_check;
		if (likely(dst_ops->default_advmss == NULL))
			dst_ops->default_advmss = xfrm_default_advmss;
		if (likely(dst_ops->mtu == NULL))
			dst_ops->mtu = xfrm_mtu;
		if (likely(dst_ops->negative_advice == NULL))
			dst_ops->negative_advice = xfrm_negative_advice;
		if (likely(dst_ops->link_failure == NULL))
			dst_ops->link_failure = xfrm_link_failure;
		if (likely(dst_ops->neigh_lookup == NULL))
			dst_ops->neigh_lookup = xfrm_neigh_lookup;
		if (likely(afinfo->garbage_collect == NULL))
			afinfo->garbage_collect = xfrm_garbage_collect_deferred;
		rcu_assign_pointer(xfrm_policy_afinfo[afinfo->family], afinfo);
	}
	spin_unlock(&xfrm_policy_afinfo_lock);

	if (err)
		return err;

	// Namespaces made before this family registered get its operations too.
	rtnl_lock();
	for_each_net(net) {
		struct dst_ops *xfrm_dst_ops;

		switch (afinfo->family) {
		case AF_INET:
			xfrm_dst_ops = &net->xfrm.xfrm4_dst_ops;
			break;
		case AF_INET6:
			xfrm_dst_ops = &net->xfrm.xfrm6_dst_ops;
			break;
		default:
			BUG();
		}
		*xfrm_dst_ops = *afinfo->dst_ops;
	}
	rtnl_unlock();
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_register_afinfo);

int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo)
{
	int err = 0;

	if (unlikely(!afinfo))
		return -EINVAL;
	if (unlikely(afinfo->family >= NPROTO_XFRM))
		return -EAFNOSUPPORT;
	spin_lock(&xfrm_policy_afinfo_lock);
	if (likely(xfrm_policy_afinfo[afinfo->family] != NULL)) {
		if (unlikely(xfrm_policy_afinfo[afinfo->family] != afinfo))
			err = -EINVAL;
		else
			RCU_INIT_POINTER(xfrm_policy_afinfo[afinfo->family], NULL);
	}
	spin_unlock(&xfrm_policy_afinfo_lock);
	if (!err) {
		struct dst_ops *dst_ops = afinfo->dst_ops;

		synchronize_rcu();

		dst_ops->kmem_cachep = NULL;
		dst_ops->check = NULL;
		dst_ops->negative_advice = NULL;
		dst_ops->link_failure = NULL;
		afinfo->garbage_collect = NULL;
	}
	return err;
}
EXPORT_SYMBOL(xfrm_policy_unregister_afinfo);

// Each namespace counts its own bundle entries against its own thresholds.
void xfrm_init_dst_ops(struct net *net)
{
	struct xfrm_policy_afinfo *afinfo;

	rcu_read_lock();
	afinfo = rcu_dereference(xfrm_policy_afinfo[AF_INET]);
	if (afinfo)
		net->xfrm.xfrm4_dst_ops = *afinfo->dst_ops;
	afinfo = rcu_dereference(xfrm_policy_afinfo[AF_INET6]);
	if (afinfo)
		net->xfrm.xfrm6_dst_ops = *afinfo->dst_ops;
	rcu_read_unlock();
}

// ---- device events ----

static int xfrm_dev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	switch (event) {
	case NETDEV_DOWN:
		// No cached bundle may keep pointing at a device that is gone.
		xfrm_garbage_collect(dev_net(dev));
	}
	return NOTIFY_DONE;
}

static struct notifier_block xfrm_dev_notifier = {
	.notifier_call = xfrm_dev_event,
};

void xfrm_dst_cache_init(void)
{
	xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", sizeof(struct xfrm_dst), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
}

void xfrm_dev_notifier_init(void)
{
	register_netdevice_notifier(&xfrm_dev_notifier);
}
