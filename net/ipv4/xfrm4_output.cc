// IPsec's IPv4 output entries: the output function of every IPv4 bundle entry and the
// preparation of tunnel-mode output.
#include <net/xfrm_path.h>
#include <net/dst.h>
#include <net/ip.h>
#include <norvo/netfilter.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/errno.h>

int xfrm4_prepare_output(struct xfrm_state *x, struct sk_buff *skb)
{
	int err;

	err = xfrm_inner_extract_output(x, skb);
	if (err)
		return err;

	IPCB(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE;
	skb->protocol = htons(ETH_P_IP);

	return x->outer_mode->output2(x, skb);
}
EXPORT_SYMBOL(xfrm4_prepare_output);

int xfrm4_output_finish(struct sock *sk, struct sk_buff *skb)
{
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
	IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
	return xfrm_output(sk, skb);
}

static int __xfrm4_output(struct sock *sk, struct sk_buff *skb)
{
	struct xfrm_state *x = skb_dst(skb)->xfrm;

	// Address translation took the packet off its bundle: route it afresh.
	if (!x) {
		IPCB(skb)->flags |= IPSKB_REROUTED;
		return dst_output_sk(sk, skb);
	}
	return x->outer_mode->afinfo->output_finish(sk, skb);
}

int xfrm4_output(struct sock *sk, struct sk_buff *skb)
{
	return NF_HOOK_COND(NFPROTO_IPV4, NF_INET_POST_ROUTING, sk, skb, NULL, skb_dst(skb)->dev,
			    __xfrm4_output, !(IPCB(skb)->flags & IPSKB_REROUTED));
}
