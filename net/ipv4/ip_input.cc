// STAND-IN: IPv4 receive and local delivery validate the header, reassemble fragments, pass the
// local-input hook and hand the packet to raw sockets and the transport by protocol number;
// none of that is built yet, so a packet routed to this host is consumed here and goes no
// further.
#include <net/ip.h>
#include <norvo/netdevice.h>
#include <norvo/spinlock.h>
#include <norvo/export.h>

struct ip_ra_chain *ip_ra_chain;
EXPORT_SYMBOL(ip_ra_chain);
DEFINE_SPINLOCK(ip_ra_lock);
EXPORT_SYMBOL(ip_ra_lock);

bool ip_call_ra_chain(struct sk_buff *)
{
	return false;
}

int ip_local_deliver_finish(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int ip_local_deliver(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(ip_local_deliver);

int ip_rcv_finish(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return NET_RX_DROP;
}

int ip_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	kfree_skb(skb);
	return NET_RX_DROP;
}
