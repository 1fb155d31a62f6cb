// The IPv6 registry of IPsec protocol handlers: per protocol (ESP, AH, IPcomp) a chain sorted
// by descending priority. The protocol's entry in the IPv6 protocol table exists while its chain
// is non-empty; received packets and ICMP errors walk the chain until a handler takes them.
//
// Writers serialise on xfrm6_protocol_mutex; the dispatchers read the chains under RCU.
#include <net/xfrm_path.h>
#include <net/xfrm_chain.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <norvo/icmpv6.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
#include <norvo/skbuff.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>

static DEFINE_MUTEX(xfrm6_protocol_mutex);
static const struct inet6_protocol *netproto(unsigned char protocol);
static struct xfrm_chains<struct xfrm6_protocol, struct inet6_protocol> xfrm6_chains = {
	.mutex = &xfrm6_protocol_mutex,
	.netproto = netproto,
	.add_protocol = inet6_add_protocol,
	.del_protocol = inet6_del_protocol,
};

// A packet that no handler takes is answered as one for a port without listener.
static void xfrm6_unclaimed(struct sk_buff *skb)
{
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
	kfree_skb(skb);
}

template <u8 protocol> static int xfrm6_rcv(struct sk_buff *skb)
{
	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip6 = NULL;
	return xfrm6_chains.deliver(
		skb, xfrm6_chains.head(protocol),
		[&](struct xfrm6_protocol *handler) { return handler->handler(skb); }, xfrm6_unclaimed);
}

template <u8 protocol>
static void xfrm6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code,
		      int offset, __be32 info)
{
	xfrm6_chains.offer(xfrm6_chains.head(protocol), [&](struct xfrm6_protocol *handler) {
		return !handler->err_handler(skb, opt, type, code, offset, info);
	});
}

// The handlers judge inbound policy themselves.
template <u8 protocol> static const struct inet6_protocol xfrm6_netproto = {
	.handler = xfrm6_rcv<protocol>,
	.err_handler = xfrm6_err<protocol>,
	.flags = INET6_PROTO_NOPOLICY,
};

static const struct inet6_protocol *netproto(unsigned char protocol)
{
	return xfrm_proto_pick(protocol, &xfrm6_netproto<IPPROTO_ESP>, &xfrm6_netproto<IPPROTO_AH>,
			       &xfrm6_netproto<IPPROTO_COMP>);
}

int xfrm6_protocol_register(struct xfrm6_protocol *handler, unsigned char protocol)
{
	return xfrm6_chains.add(handler, protocol, __func__);
}
EXPORT_SYMBOL(xfrm6_protocol_register);

int xfrm6_protocol_deregister(struct xfrm6_protocol *handler, unsigned char protocol)
{
	return xfrm6_chains.remove(handler, protocol, __func__);
}
EXPORT_SYMBOL(xfrm6_protocol_deregister);

int xfrm6_rcv_cb(struct sk_buff *skb, u8 protocol, int err)
{
	return xfrm6_chains.rcv_cb(skb, protocol, err);
}

static struct xfrm_input_afinfo xfrm6_input_afinfo = {
	.family = AF_INET6,
	.owner = THIS_MODULE,
	.callback = xfrm6_rcv_cb,
};

int __init xfrm6_protocol_init(void)
{
	return xfrm_input_register_afinfo(&xfrm6_input_afinfo);
}

void xfrm6_protocol_fini(void)
{
	xfrm_input_unregister_afinfo(&xfrm6_input_afinfo);
}
