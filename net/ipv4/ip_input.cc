// STAND-IN: IPv4 receive and local delivery validate the header, reassemble fragments, pass the
// local-input hook and hand the packet to raw sockets and the transport by protocol number;
// none of that is built, so a packet routed to this host is consumed here and goes no further.
#include <net/ip.h>
#include <norvo/export.h>

int ip_local_deliver(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(ip_local_deliver);
