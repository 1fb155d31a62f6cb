// STAND-IN: the IPv4 forwarding path checks the TTL, sends redirects and MTU errors and passes the
// packet to the output of its route; it is not built, so a packet routed for forwarding is
// consumed here.
#include <net/ip.h>
#include <norvo/export.h>

int ip_forward(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
