// IPsec's IPv4 SA side: the family operations the SA engine and the modes call (larval
// selectors and template properties, the outer header fields the modes keep, the refusal of
// packets too big for the route).
#include <net/xfrm_path.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/gso.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <norvo/icmp.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>

// Supplies what the SA engine needs to know about IPv4: how to fill a new SA from a flow or
// template, and which header fields to save for the modes. The functions are reached through
// xfrm4_state_afinfo, which xfrm4_state_init registers for AF_INET. Input and output share
// xfrm4_extract_header, but output first passes the size check, so a refused packet never gets its
// fields saved.
static int xfrm4_init_flags(struct xfrm_state *x)
{
	if (xs_net(x)->ipv4.sysctl_ip_no_pmtu_disc)
		x->props.flags |= XFRM_STATE_NOPMTUDISC;
	return 0;
}

// The selector matches exactly one flow: /32 prefixes on both addresses and full masks on both
// ports.
static void __xfrm4_init_tempsel(struct xfrm_selector *sel, const struct flowi *fl)
{
	const struct flowi4 *fl4 = &fl->u.ip4;

	sel->daddr.a4 = fl4->daddr;
	sel->saddr.a4 = fl4->saddr;
	sel->dport = xfrm_flowi_dport(fl, &fl4->uli);
	sel->dport_mask = htons(0xffff);
	sel->sport = xfrm_flowi_sport(fl, &fl4->uli);
	sel->sport_mask = htons(0xffff);
	sel->family = AF_INET;
	sel->prefixlen_d = 32;
	sel->prefixlen_s = 32;
	sel->proto = fl4->flowi4_proto;
	sel->ifindex = fl4->flowi4_oif;
}

static void xfrm4_init_temprop(struct xfrm_state *x, const struct xfrm_tmpl *tmpl,
			       const xfrm_address_t *daddr, const xfrm_address_t *saddr)
{
	x->id = tmpl->id;
	// A zero address in the template means "not fixed", so the caller's address fills it in. The
	// source below is treated alike.
	if (x->id.daddr.a4 == 0)
		x->id.daddr.a4 = daddr->a4;
	x->props.saddr = tmpl->saddr;
	if (x->props.saddr.a4 == 0)
		x->props.saddr.a4 = saddr->a4;
	x->props.mode = tmpl->mode;
	x->props.reqid = tmpl->reqid;
	x->props.family = AF_INET;
}

int xfrm4_extract_header(struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);

	// This is the length without options (20 bytes); the options are counted in optlen.
	XFRM_MODE_SKB_CB(skb)->ihl = sizeof(*iph);
	XFRM_MODE_SKB_CB(skb)->id = iph->id;
	XFRM_MODE_SKB_CB(skb)->frag_off = iph->frag_off;
	XFRM_MODE_SKB_CB(skb)->tos = iph->tos;
	XFRM_MODE_SKB_CB(skb)->ttl = iph->ttl;
	// The header field counts 32-bit words: 5 gives 0, 6 gives 24 - 20 = 4, and the largest value,
	// 15, gives 40.
	XFRM_MODE_SKB_CB(skb)->optlen = (u8)(iph->ihl * 4 - sizeof(*iph));
	memset(XFRM_MODE_SKB_CB(skb)->flow_lbl, 0, sizeof(XFRM_MODE_SKB_CB(skb)->flow_lbl));
	return 0;
}
EXPORT_SYMBOL(xfrm4_extract_header);

int xfrm4_extract_input(struct xfrm_state *, struct sk_buff *skb)
{
	return xfrm4_extract_header(skb);
}
EXPORT_SYMBOL(xfrm4_extract_input);

static int xfrm4_tunnel_check_size(struct sk_buff *skb)
{
	unsigned int mtu;
	int ret = 0;

	if (IPCB(skb)->flags & IPSKB_XFRM_TUNNEL_SIZE)
		goto out;

	// A packet without DF may still be fragmented later, so its size is no reason to refuse it.
	if (!(ip_hdr(skb)->frag_off & htons(IP_DF)) || skb->ignore_df)
		goto out;

	mtu = dst_mtu(skb_dst(skb));
	if (skb->len > mtu) {
		// A packet with a socket reports to that socket; one without sends the MTU back to its
		// source by ICMP.
		if (skb->sk)
			xfrm_local_error(skb, (int)mtu);
		else
			icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
		ret = -EMSGSIZE;
	}
out:
	return ret;
}

int xfrm4_extract_output(struct xfrm_state *, struct sk_buff *skb)
{
	int err;

	err = xfrm4_tunnel_check_size(skb);
	if (err)
		return err;

	XFRM_MODE_SKB_CB(skb)->protocol = ip_hdr(skb)->protocol;

	return xfrm4_extract_header(skb);
}
EXPORT_SYMBOL(xfrm4_extract_output);

// The packet must have an owning inet socket, because the port is read from it.
void xfrm4_local_error(struct sk_buff *skb, u32 mtu)
{
	struct iphdr *hdr;

	// An encapsulated packet names its destination in the inner header.
	hdr = skb->encapsulation ? (struct iphdr *)skb_inner_network_header(skb) : ip_hdr(skb);
	ip_local_error(skb->sk, EMSGSIZE, hdr->daddr, inet_sk(skb->sk)->inet_dport, mtu);
}

static struct xfrm_state_afinfo xfrm4_state_afinfo = {
	.family = AF_INET,
	.proto = IPPROTO_IPIP,
	.eth_proto = htons(ETH_P_IP),
	.owner = THIS_MODULE,
	.init_flags = xfrm4_init_flags,
	.init_tempsel = __xfrm4_init_tempsel,
	.init_temprop = xfrm4_init_temprop,
	.output = xfrm4_output,
	.output_finish = xfrm4_output_finish,
	.extract_input = xfrm4_extract_input,
	.extract_output = xfrm4_extract_output,
	.transport_finish = xfrm4_transport_finish,
	.local_error = xfrm4_local_error,
};

void __init xfrm4_state_init(void)
{
	xfrm_state_register_afinfo(&xfrm4_state_afinfo);
}
