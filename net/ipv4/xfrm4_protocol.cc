// The IPv4 registry of IPsec protocol handlers: per protocol (ESP, AH, IPcomp) a chain sorted
// by descending priority. The protocol's entry in the IPv4 protocol table exists while its chain
// is non-empty; received packets and ICMP errors walk the chain until a handler takes them.
//
// Writers serialise on xfrm4_protocol_mutex; the dispatchers read the chains under RCU.
#include <net/xfrm_path.h>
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

static struct xfrm4_protocol __rcu *esp4_handlers;
static struct xfrm4_protocol __rcu *ah4_handlers;
static struct xfrm4_protocol __rcu *ipcomp4_handlers;
static DEFINE_MUTEX(xfrm4_protocol_mutex);

static inline struct xfrm4_protocol __rcu **proto_handlers(u8 protocol)
{
	switch (protocol) {
	case IPPROTO_ESP:
		return &esp4_handlers;
	case IPPROTO_AH:
		return &ah4_handlers;
	case IPPROTO_COMP:
		return &ipcomp4_handlers;
	}
	return NULL;
}

#define for_each_protocol_rcu(head, handler)                                        \
	for (handler = rcu_dereference(head); handler != NULL;                      \
	     handler = rcu_dereference(handler->next))

int xfrm4_rcv_cb(struct sk_buff *skb, u8 protocol, int err)
{
	int ret;
	struct xfrm4_protocol *handler;
	struct xfrm4_protocol __rcu **head = proto_handlers(protocol);

	if (!head)
		return 0;
	for_each_protocol_rcu(*head, handler)
		if ((ret = handler->cb_handler(skb, err)) <= 0)
			return ret;
	return 0;
}

int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	int ret;
	struct xfrm4_protocol *handler;
	struct xfrm4_protocol __rcu **head = proto_handlers((u8)nexthdr);

	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = NULL;
	XFRM_SPI_SKB_CB(skb)->family = AF_INET;
	XFRM_SPI_SKB_CB(skb)->daddroff = offsetof(struct iphdr, daddr);

	if (!head)
		goto out;

	for_each_protocol_rcu(*head, handler)
		if ((ret = handler->input_handler(skb, nexthdr, spi, encap_type)) != -EINVAL)
			return ret;
out:
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(xfrm4_rcv_encap);

static int xfrm4_dispatch(struct sk_buff *skb, struct xfrm4_protocol __rcu **head)
{
	int ret;
	struct xfrm4_protocol *handler;

	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = NULL;

	for_each_protocol_rcu(*head, handler)
		if ((ret = handler->handler(skb)) != -EINVAL)
			return ret;

	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;
}

static int xfrm4_esp_rcv(struct sk_buff *skb)
{
	return xfrm4_dispatch(skb, &esp4_handlers);
}

static int xfrm4_ah_rcv(struct sk_buff *skb)
{
	return xfrm4_dispatch(skb, &ah4_handlers);
}

static int xfrm4_ipcomp_rcv(struct sk_buff *skb)
{
	return xfrm4_dispatch(skb, &ipcomp4_handlers);
}

static void xfrm4_dispatch_err(struct sk_buff *skb, u32 info, struct xfrm4_protocol __rcu **head)
{
	struct xfrm4_protocol *handler;

	for_each_protocol_rcu(*head, handler)
		if (!handler->err_handler(skb, info))
			break;
}

static void xfrm4_esp_err(struct sk_buff *skb, u32 info)
{
	xfrm4_dispatch_err(skb, info, &esp4_handlers);
}

static void xfrm4_ah_err(struct sk_buff *skb, u32 info)
{
	xfrm4_dispatch_err(skb, info, &ah4_handlers);
}

static void xfrm4_ipcomp_err(struct sk_buff *skb, u32 info)
{
	xfrm4_dispatch_err(skb, info, &ipcomp4_handlers);
}

// The handlers judge inbound policy themselves, and work in every namespace.
static const struct net_protocol esp4_protocol = {
	.handler = xfrm4_esp_rcv,
	.err_handler = xfrm4_esp_err,
	.no_policy = 1,
	.netns_ok = 1,
};

static const struct net_protocol ah4_protocol = {
	.handler = xfrm4_ah_rcv,
	.err_handler = xfrm4_ah_err,
	.no_policy = 1,
	.netns_ok = 1,
};

static const struct net_protocol ipcomp4_protocol = {
	.handler = xfrm4_ipcomp_rcv,
	.err_handler = xfrm4_ipcomp_err,
	.no_policy = 1,
	.netns_ok = 1,
};

static struct xfrm_input_afinfo xfrm4_input_afinfo = {
	.family = AF_INET,
	.owner = THIS_MODULE,
	.callback = xfrm4_rcv_cb,
};

static inline const struct net_protocol *netproto(unsigned char protocol)
{
	switch (protocol) {
	case IPPROTO_ESP:
		return &esp4_protocol;
	case IPPROTO_AH:
		return &ah4_protocol;
	case IPPROTO_COMP:
		return &ipcomp4_protocol;
	}
	return NULL;
}

int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol)
{
	struct xfrm4_protocol __rcu **pprev;
	struct xfrm4_protocol *t;
	bool add_netproto = false;
	int ret = -EEXIST;
	int priority = handler->priority;

	if (!proto_handlers(protocol) || !netproto(protocol))
		return -EINVAL;

	mutex_lock(&xfrm4_protocol_mutex);

	if (!rcu_dereference_protected(*proto_handlers(protocol),
				       lockdep_is_held(&xfrm4_protocol_mutex)))
		add_netproto = true;

	for (pprev = proto_handlers(protocol);
	     (t = rcu_dereference_protected(*pprev, lockdep_is_held(&xfrm4_protocol_mutex))) != NULL;
	     pprev = &t->next) {
		if (t->priority < priority)
			break;
		if (t->priority == priority)
			goto err;
	}

	handler->next = *pprev;
	rcu_assign_pointer(*pprev, handler);

	ret = 0;

err:
	mutex_unlock(&xfrm4_protocol_mutex);

	if (add_netproto && ret == 0) {
		if (inet_add_protocol(netproto(protocol), protocol)) {
			pr_err("%s: can't add protocol\n", __func__);
			ret = -EAGAIN;
		}
	}

	return ret;
}
EXPORT_SYMBOL(xfrm4_protocol_register);

int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol)
{
	struct xfrm4_protocol __rcu **pprev;
	struct xfrm4_protocol *t;
	int ret = -ENOENT;

	if (!proto_handlers(protocol) || !netproto(protocol))
		return -EINVAL;

	mutex_lock(&xfrm4_protocol_mutex);

	for (pprev = proto_handlers(protocol);
	     (t = rcu_dereference_protected(*pprev, lockdep_is_held(&xfrm4_protocol_mutex))) != NULL;
	     pprev = &t->next) {
		if (t == handler) {
			*pprev = handler->next;
			ret = 0;
			break;
		}
	}

	if (ret == 0 && !rcu_dereference_protected(*proto_handlers(protocol),
						   lockdep_is_held(&xfrm4_protocol_mutex))) {
		if (inet_del_protocol(netproto(protocol), protocol) < 0) {
			pr_err("%s: can't remove protocol\n", __func__);
			ret = -EAGAIN;
		}
	}

	mutex_unlock(&xfrm4_protocol_mutex);

	synchronize_net();

	return ret;
}
EXPORT_SYMBOL(xfrm4_protocol_deregister);

void __init xfrm4_protocol_init(void)
{
	xfrm_input_register_afinfo(&xfrm4_input_afinfo);
}
