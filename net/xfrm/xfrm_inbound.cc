// The inbound policy check: before a received packet reaches a socket or is forwarded, the SAs
// that decapsulated it (its security path, outermost first) must be exactly those that the
// matching inbound or forward policy demands, in the templates' order, and no tunnel SA may have
// been applied that no template asked for.
//
// Stateless apart from the policies' use times; policy references live only within one call.
#include <net/xfrm_path.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/net_namespace.h>
#include <norvo/security.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/errno.h>

// Installed by a NAT module to adjust the decoded flow of a translated packet.
void (*xfrm_nat_decode_session)(struct sk_buff *skb, struct flowi *fl, unsigned short family);

static inline void nf_nat_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned short family)
{
	void (*decode)(struct sk_buff *, struct flowi *, unsigned short) = READ_ONCE(xfrm_nat_decode_session);

	if (decode)
		decode(skb, fl, family);
}

static void xfrm_pols_release(struct xfrm_policy **pols, int npols)
{
	while (--npols >= 0)
		xfrm_pol_put(pols[npols]);
}

int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family, int reverse)
{
	struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo((unsigned short)family);
	int err;

	if (unlikely(!afinfo))
		return -EAFNOSUPPORT;
	afinfo->decode_session(skb, fl, reverse);
	err = security_xfrm_decode_session(skb, &fl->flowi_secid);
	xfrm_policy_put_afinfo(afinfo);
	return err;
}
EXPORT_SYMBOL(__xfrm_decode_session);

// Whether SA x may stand for template tmpl. A kernel-owned SA (an inner tunnel of IPcomp)
// satisfies only an optional template.
static inline int xfrm_state_ok(const struct xfrm_tmpl *tmpl, const struct xfrm_state *x,
				unsigned short family)
{
	if (xfrm_state_kern(x))
		return tmpl->optional && !xfrm_state_addr_cmp(tmpl, x, tmpl->encap_family);
	return x->id.proto == tmpl->id.proto && (x->id.spi == tmpl->id.spi || !tmpl->id.spi) &&
	       (x->props.reqid == tmpl->reqid || !tmpl->reqid) && x->props.mode == tmpl->mode &&
	       (tmpl->allalgs || (tmpl->aalgos & (1U << x->props.aalgo)) ||
		!(xfrm_id_proto_match(tmpl->id.proto, IPSEC_PROTO_ANY))) &&
	       !(x->props.mode != XFRM_MODE_TRANSPORT && xfrm_state_addr_cmp(tmpl, x, family));
}

// Matches one template against the security path from position start. Returns the position
// after the SA that satisfied it, start itself for an optional template left unsatisfied, -1 when
// the template fails, or -2 - i when the scan stopped at the tunnel SA at index i (the index to
// reject with).
static inline int xfrm_policy_ok(const struct xfrm_tmpl *tmpl, const struct sec_path *sp,
				 int start, unsigned short family)
{
	int idx = start;

	if (tmpl->optional) {
		if (tmpl->mode == XFRM_MODE_TRANSPORT)
			return start;
	} else {
		start = -1;
	}
	for (; idx < sp->len; idx++) {
		if (xfrm_state_ok(tmpl, sp->xvec[idx], family))
			return ++idx;
		if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
			if (start == -1)
				start = -2 - idx;
			break;
		}
	}
	return start;
}

// The first SA from position k on that is not in transport mode, or -1.
static inline int secpath_has_nontransport(const struct sec_path *sp, int k, int *idxp)
{
	for (; k < sp->len; k++) {
		if (sp->xvec[k]->props.mode != XFRM_MODE_TRANSPORT) {
			*idxp = k;
			return 1;
		}
	}
	return 0;
}

static void xfrm_secpath_reject(int idx, struct sk_buff *skb, const struct flowi *fl)
{
	struct xfrm_state *x;

	if (!skb->sp || idx < 0 || idx >= skb->sp->len)
		return;
	x = skb->sp->xvec[idx];
	if (!x->type->reject)
		return;
	x->type->reject(x, skb, fl);
}

int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family)
{
	struct net *net = dev_net(skb->dev);
	struct xfrm_policy *pol;
	struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX];
	int npols = 0;
	int xfrm_nr;
	int pi;
	int reverse;
	struct flowi fl;
	u8 fl_dir;
	int xerr_idx = -1;

	reverse = dir & ~XFRM_POLICY_MASK;
	dir &= XFRM_POLICY_MASK;
	fl_dir = policy_to_flow_dir(dir);

	if (__xfrm_decode_session(skb, &fl, family, reverse) < 0) {
		return 0;
	}

	nf_nat_decode_session(skb, &fl, family);

	// Every SA applied must have been allowed to carry this flow.
	if (skb->sp) {
		int i;

		for (i = skb->sp->len - 1; i >= 0; i--) {
			struct xfrm_state *x = skb->sp->xvec[i];

			if (!xfrm_selector_match(&x->sel, &fl, family)) {
				return 0;
			}
		}
	}

	pol = NULL;
	if (sk && sk->sk_policy[dir]) {
		pol = xfrm_sk_policy_lookup(sk, dir, &fl);
		if (IS_ERR(pol)) {
			return 0;
		}
	}

	if (!pol) {
		struct flow_cache_object *flo;

		flo = flow_cache_lookup(net, &fl, family, fl_dir, xfrm_policy_lookup, NULL);
		if (IS_ERR_OR_NULL(flo))
			pol = (struct xfrm_policy *)ERR_CAST(flo);
		else
			pol = container_of(flo, struct xfrm_policy, flo);
	}

	if (IS_ERR(pol)) {
		return 0;
	}

	if (!pol) {
		if (skb->sp && secpath_has_nontransport(skb->sp, 0, &xerr_idx)) {
			xfrm_secpath_reject(xerr_idx, skb, &fl);
			return 0;
		}
		return 1;
	}

	pol->curlft.use_time = get_seconds();

	pols[0] = pol;
	npols++;
	if (pols[0]->type != XFRM_POLICY_TYPE_MAIN) {
		pols[1] = xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_MAIN, &fl, family,
						    XFRM_POLICY_IN);
		if (pols[1]) {
			if (IS_ERR(pols[1])) {
				xfrm_pol_put(pols[0]);
				return 0;
			}
			pols[1]->curlft.use_time = get_seconds();
			npols++;
		}
	}

	if (pol->action == XFRM_POLICY_ALLOW) {
		struct sec_path *sp;
		static struct sec_path dummy;
		struct xfrm_tmpl *tp[XFRM_MAX_DEPTH];
		struct xfrm_tmpl *stp[XFRM_MAX_DEPTH];
		struct xfrm_tmpl **tpp = tp;
		int ti = 0;
		int i, k;

		// A packet that was never decapsulated is checked against an empty path.
		sp = skb->sp;
		if (!sp)
			sp = &dummy;

		for (pi = 0; pi < npols; pi++) {
			if (pols[pi] != pol && pols[pi]->action != XFRM_POLICY_ALLOW) {
				goto reject;
			}
			if (ti + pols[pi]->xfrm_nr >= XFRM_MAX_DEPTH) {
				goto reject_error;
			}
			for (i = 0; i < pols[pi]->xfrm_nr; i++)
				tpp[ti++] = &pols[pi]->xfrm_vec[i];
		}
		xfrm_nr = ti;
		if (npols > 1) {
			xfrm_tmpl_sort(stp, tpp, xfrm_nr, family, net);
			tpp = stp;
		}

		// The templates list the outermost transform last; the path lists it first.
		for (i = xfrm_nr - 1, k = 0; i >= 0; i--) {
			k = xfrm_policy_ok(tpp[i], sp, k, family);
			if (k < 0) {
				if (k < -1)
					xerr_idx = -(2 + k);
				goto reject;
			}
		}

		if (secpath_has_nontransport(sp, k, &xerr_idx)) {
			goto reject;
		}

		xfrm_pols_release(pols, npols);
		return 1;
	}

reject:
	xfrm_secpath_reject(xerr_idx, skb, &fl);
reject_error:
	xfrm_pols_release(pols, npols);
	return 0;
}
EXPORT_SYMBOL(__xfrm_policy_check);
