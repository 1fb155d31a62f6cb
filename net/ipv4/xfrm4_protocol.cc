// The IPv4 registry of IPsec protocol handlers: per protocol (ESP, AH, IPcomp) a chain sorted
// by descending priority. The protocol's entry in the IPv4 protocol table exists while its chain
// is non-empty; received packets and ICMP errors walk the chain until a handler takes them.
//
// Writers serialise on xfrm4_protocol_mutex; the dispatchers read the chains under RCU.
#include <net/xfrm_path.h>
#include <net/xfrm_chain.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <norvo/icmp.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
#include <norvo/skbuff.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>

static DEFINE_MUTEX(xfrm4_protocol_mutex);
static const struct net_protocol *netproto(unsigned char protocol);
static struct xfrm_chains<struct xfrm4_protocol, struct net_protocol> xfrm4_chains = {
	.mutex = &xfrm4_protocol_mutex,
	.netproto = netproto,
	.add_protocol = inet_add_protocol,
	.del_protocol = inet_del_protocol,
};

// A packet that no handler takes is answered as one for a port without listener.
static void xfrm4_unclaimed(struct sk_buff *skb)
{
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
}

int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	struct xfrm4_protocol __rcu **head = xfrm4_chains.head((u8)nexthdr);

	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = NULL;
	XFRM_SPI_SKB_CB(skb)->family = AF_INET;
	XFRM_SPI_SKB_CB(skb)->daddroff = offsetof(struct iphdr, daddr);

	return xfrm4_chains.deliver(
		skb, head,
		[&](struct xfrm4_protocol *handler) {
			return handler->input_handler(skb, nexthdr, spi, encap_type);
		},
		xfrm4_unclaimed);
}
EXPORT_SYMBOL(xfrm4_rcv_encap);

template <u8 protocol> static int xfrm4_rcv(struct sk_buff *skb)
{
	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = NULL;
	return xfrm4_chains.deliver(
		skb, xfrm4_chains.head(protocol),
		[&](struct xfrm4_protocol *handler) { return handler->handler(skb); }, xfrm4_unclaimed);
}

template <u8 protocol> static void xfrm4_err(struct sk_buff *skb, u32 info)
{
	xfrm4_chains.offer(xfrm4_chains.head(protocol), [&](struct xfrm4_protocol *handler) {
		return !handler->err_handler(skb, info);
	});
}

// The handlers judge inbound policy themselves, and work in every namespace.
template <u8 protocol> static const struct net_protocol xfrm4_netproto = {
	.handler = xfrm4_rcv<protocol>,
	.err_handler = xfrm4_err<protocol>,
	.no_policy = 1,
	.netns_ok = 1,
};

static const struct net_protocol *netproto(unsigned char protocol)
{
	return xfrm_proto_pick(protocol, &xfrm4_netproto<IPPROTO_ESP>, &xfrm4_netproto<IPPROTO_AH>,
			       &xfrm4_netproto<IPPROTO_COMP>);
}

int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol)
{
	return xfrm4_chains.add(handler, protocol, __func__);
}
EXPORT_SYMBOL(xfrm4_protocol_register);

int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol)
{
	return xfrm4_chains.remove(handler, protocol, __func__);
}
EXPORT_SYMBOL(xfrm4_protocol_deregister);

int xfrm4_rcv_cb(struct sk_buff *skb, u8 protocol, int err)
{
	return xfrm4_chains.rcv_cb(skb, protocol, err);
}

static struct xfrm_input_afinfo xfrm4_input_afinfo = {
	.family = AF_INET,
	.owner = THIS_MODULE,
	.callback = xfrm4_rcv_cb,
};

void __init xfrm4_protocol_init(void)
{
	xfrm_input_register_afinfo(&xfrm4_input_afinfo);
}
