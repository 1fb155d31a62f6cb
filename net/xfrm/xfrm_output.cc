// The family-independent transmit engine: a packet routed through a bundle has each SA of the
// bundle applied in turn (headroom, mode encapsulation, lifetime and sequence number, the type's
// transform), stepping to the next bundle entry, with the family's local-output and post-routing
// hooks between tunnel-mode steps.
//
// Invariants: every error path frees the packet; an asynchronous type continues through
// xfrm_output_resume with the packet it was given.
// Locks: x->lock with softirqs off around the lifetime check, sequence assignment and counters.
#include <net/xfrm_path.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <norvo/netdevice.h>
#include <norvo/netfilter.h>
#include <norvo/skbuff.h>
#include <norvo/export.h>
#include <norvo/errno.h>

static int xfrm_output2(struct sock *sk, struct sk_buff *skb);

static inline void xfrm_output_nf_reset(struct sk_buff *skb)
{
	skb->nfct = nullptr;
	skb->nf_bridge = nullptr;
}

static int xfrm_skb_check_space(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	int nhead = dst->header_len + (int)ll_reserved_space(dst->dev) - skb_headroom(skb);
	int ntail = dst->dev->needed_tailroom - skb_tailroom(skb);

	if (nhead <= 0) {
		if (ntail <= 0)
			return 0;
		nhead = 0;
	} else if (ntail < 0) {
		ntail = 0;
	}
	return pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC);
}

static int xfrm_output_one(struct sk_buff *skb, int err)
{
	struct dst_entry *dst = skb_dst(skb);
	struct xfrm_state *x = dst->xfrm;

	if (err <= 0)
		goto resume;

	do {
		err = xfrm_skb_check_space(skb);
		if (err)
			goto error_nolock;

		err = x->outer_mode->output(x, skb);
		if (err)
			goto error_nolock;

		spin_lock_bh(&x->lock);

		if (unlikely(x->km.state != XFRM_STATE_VALID)) {
			err = -EINVAL;
			goto error;
		}

		err = xfrm_state_check_expire(x);
		if (err)
			goto error;

		err = x->repl->overflow(x, skb);
		if (err)
			goto error;

		x->curlft.bytes += skb->len;
		x->curlft.packets++;

		spin_unlock_bh(&x->lock);

		skb_dst_force(skb);

		err = x->type->output(x, skb);
		if (err == -EINPROGRESS)
			goto out;

resume:
		if (err)
			goto error_nolock;

		dst = skb_dst(skb)->child;
		if (!dst) {
			err = -EHOSTUNREACH;
			goto error_nolock;
		}
		// The packet takes over the reference that the parent held for its child.
		dst_hold(dst);
		skb_dst_drop(skb);
		skb_dst_set(skb, dst);
		x = dst->xfrm;
	} while (x && !(x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL));

	return 0;

error:
	spin_unlock_bh(&x->lock);
error_nolock:
	kfree_skb(skb);
out:
	return err;
}

int xfrm_output_resume(struct sk_buff *skb, int err)
{
	while (likely((err = xfrm_output_one(skb, err)) == 0)) {
		xfrm_output_nf_reset(skb);

		err = skb_dst(skb)->ops->local_out(skb);
		if (unlikely(err != 1))
			goto out;

		if (!skb_dst(skb)->xfrm)
			return dst_output(skb);

		err = nf_hook((u8)skb_dst(skb)->ops->family, NF_INET_POST_ROUTING, skb->sk, skb, NULL,
			      skb_dst(skb)->dev, xfrm_output2);
		if (unlikely(err != 1))
			goto out;
	}

	if (err == -EINPROGRESS)
		err = 0;

out:
	return err;
}
EXPORT_SYMBOL_GPL(xfrm_output_resume);

static int xfrm_output2(struct sock *, struct sk_buff *skb)
{
	return xfrm_output_resume(skb, 1);
}

static int xfrm_output_gso(struct sock *sk, struct sk_buff *skb)
{
	struct sk_buff *segs;

	segs = __skb_gso_segment(skb, 0, true);
	kfree_skb(skb);
	if (IS_ERR(segs))
		return (int)PTR_ERR(segs);
	if (!segs)
		return -EINVAL;

	do {
		struct sk_buff *nskb = segs->next;
		int err;

		segs->next = NULL;
		err = xfrm_output2(sk, segs);

		if (unlikely(err)) {
			kfree_skb_list(nskb);
			return err;
		}

		segs = nskb;
	} while (segs);

	return 0;
}

int xfrm_output(struct sock *sk, struct sk_buff *skb)
{
	int err;

	// Every segment needs its own sequence number and transform.
	if (skb_shinfo(skb)->gso_size)
		return xfrm_output_gso(sk, skb);

	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		err = skb_checksum_help(skb);
		if (err) {
			kfree_skb(skb);
			return err;
		}
	}

	return xfrm_output2(sk, skb);
}
EXPORT_SYMBOL_GPL(xfrm_output);

static const struct xfrm_mode *xfrm_output_inner_mode(struct xfrm_state *x, struct sk_buff *skb)
{
	if (x->sel.family != AF_UNSPEC)
		return x->inner_mode;
	u8 ipproto = skb_dst(skb)->ops->family == AF_INET ? IPPROTO_IPIP : IPPROTO_IPV6;

	if ((ipproto == IPPROTO_IPIP && x->props.family == AF_INET) ||
	    (ipproto == IPPROTO_IPV6 && x->props.family == AF_INET6))
		return x->inner_mode;
	return x->inner_mode_iaf;
}

int xfrm_inner_extract_output(struct xfrm_state *x, struct sk_buff *skb)
{
	const struct xfrm_mode *inner_mode = xfrm_output_inner_mode(x, skb);

	if (!inner_mode)
		return -EAFNOSUPPORT;
	return inner_mode->afinfo->extract_output(x, skb);
}
EXPORT_SYMBOL_GPL(xfrm_inner_extract_output);

void xfrm_local_error(struct sk_buff *skb, int mtu)
{
	unsigned int proto;
	struct xfrm_state_afinfo *afinfo;

	if (skb->protocol == htons(ETH_P_IP))
		proto = AF_INET;
	else if (skb->protocol == htons(ETH_P_IPV6))
		proto = AF_INET6;
	else
		return;

	afinfo = xfrm_state_get_afinfo(proto);
	if (!afinfo)
		return;
	afinfo->local_error(skb, (u32)mtu);
	xfrm_state_put_afinfo(afinfo);
}
EXPORT_SYMBOL_GPL(xfrm_local_error);
