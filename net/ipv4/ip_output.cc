// STAND-IN: the IPv4 output path passes the post-routing hook, fragments to the route's MTU and
// hands the packet to the neighbour of its next hop; it is not built, so packets given to a
// route's output are consumed here.
#include <net/ip.h>
#include <net/route.h>
#include <net/inetpeer.h>
#include <norvo/export.h>
#include <norvo/init.h>

// IP start-up: routes (with addresses and the FIB), then the peer store. IGMP's start-up
// (igmp_mc_init) follows here once multicast membership is built.
void __init ip_init(void)
{
	ip_rt_init();
	inet_initpeers();
}

int ip_output(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(ip_output);

int ip_mc_output(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int __ip_local_out(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(__ip_local_out);
