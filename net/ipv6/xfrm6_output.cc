// IPsec's IPv6 output entries: the output function of every IPv6 bundle entry, with the
// path-MTU decision and the fragmentation of tunnel packets after transformation.
#include <net/xfrm_path.h>
#include <net/dst.h>
#include <net/ipv6.h>
#include <net/inet_sock.h>
#include <norvo/netfilter.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/errno.h>

int xfrm6_find_1stfragopt(struct xfrm_state *, struct sk_buff *skb, u8 **prevhdr)
{
	return ip6_find_1stfragopt(skb, prevhdr);
}
EXPORT_SYMBOL(xfrm6_find_1stfragopt);

int xfrm6_prepare_output(struct xfrm_state *x, struct sk_buff *skb)
{
	int err;

	err = xfrm_inner_extract_output(x, skb);
	if (err)
		return err;

	skb->ignore_df = 1;
	skb->protocol = htons(ETH_P_IPV6);

	return x->outer_mode->output2(x, skb);
}
EXPORT_SYMBOL(xfrm6_prepare_output);

int xfrm6_output_finish(struct sock *sk, struct sk_buff *skb)
{
	memset(IP6CB(skb), 0, sizeof(*IP6CB(skb)));
	IP6CB(skb)->flags |= IP6SKB_XFRM_TRANSFORMED;
	return xfrm_output(sk, skb);
}

static int xfrm6_output_finish_frag(struct sock *sk, struct sk_buff *skb)
{
	return skb_dst(skb)->xfrm->outer_mode->afinfo->output_finish(sk, skb);
}

// Whether the sending socket is an IPv6 UDP or raw socket that asked not to fragment.
static bool xfrm6_sk_dontfrag(const struct sock *sk)
{
	if (!sk || sk->sk_family != AF_INET6)
		return false;
	if (sk->sk_protocol != IPPROTO_UDP && sk->sk_type != SOCK_RAW)
		return false;
	return inet6_sk(sk)->dontfrag;
}

static int __xfrm6_output(struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct xfrm_state *x = dst->xfrm;
	unsigned int mtu;

	// Address translation took the packet off its bundle: route it afresh.
	if (!x) {
		IP6CB(skb)->flags |= IP6SKB_REROUTED;
		return dst_output_sk(sk, skb);
	}

	if (skb->protocol == htons(ETH_P_IPV6)) {
		const struct ipv6_pinfo *np = skb->sk && skb->sk->sk_family == AF_INET6 ?
						      inet6_sk(skb->sk) : NULL;

		if (np && np->pmtudisc >= IP_PMTUDISC_PROBE)
			mtu = dst->dev->mtu;
		else
			mtu = dst_mtu(dst);
	} else {
		mtu = dst_mtu(dst);
	}

	if (skb->len > mtu && xfrm6_sk_dontfrag(skb->sk)) {
		xfrm6_local_rxpmtu(skb, mtu);
		kfree_skb(skb);
		return -EMSGSIZE;
	} else if (!skb->ignore_df && skb->len > mtu && skb->sk) {
		xfrm_local_error(skb, (int)mtu);
		kfree_skb(skb);
		return -EMSGSIZE;
	}

	if (x->props.mode == XFRM_MODE_TUNNEL &&
	    ((skb->len > mtu && !skb_shinfo(skb)->gso_size) ||
	     dst_metric_raw(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG))
		return ip6_fragment(sk, skb, xfrm6_output_finish_frag);

	return x->outer_mode->afinfo->output_finish(sk, skb);
}

int xfrm6_output(struct sock *sk, struct sk_buff *skb)
{
	return NF_HOOK_COND(NFPROTO_IPV6, NF_INET_POST_ROUTING, sk, skb, NULL, skb_dst(skb)->dev,
			    __xfrm6_output, !(IP6CB(skb)->flags & IP6SKB_REROUTED));
}
