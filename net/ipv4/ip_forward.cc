// STAND-IN: the IPv4 forwarding path checks the TTL, sends redirects and MTU errors and passes the
// packet to the output of its route; it is not built, so a packet routed for forwarding is
// consumed here.
#include <net/ip.h>
#include <norvo/export.h>

const __u8 ip_tos2prio[16] = {
	0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4,
};
EXPORT_SYMBOL(ip_tos2prio);

int ip_forward_finish(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int ip_forward(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
