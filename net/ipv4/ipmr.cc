// STAND-IN: IPv4 multicast routing forwards multicast packets along its virtual interfaces
// and answers route queries for groups it knows; it is not built, so multicast forwarding is
// never switched on and a packet that reaches its input is consumed here.
#include <net/ip.h>
#include <norvo/mroute.h>
#include <norvo/errno.h>

int ip_mr_input(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

// STAND-IN: multicast routing hands PIM version 1 messages to its register handling; with no
// multicast routing the message is consumed.
int pim_rcv_v1(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

// STAND-IN: without multicast routing no socket can become its control socket, so its options
// and counter ioctls are unknown to the socket.
int ip_mroute_setsockopt(struct sock *, int, char __user *, unsigned int)
{
	return -ENOPROTOOPT;
}

int ip_mroute_getsockopt(struct sock *, int, char __user *, int __user *)
{
	return -ENOPROTOOPT;
}

int ipmr_ioctl(struct sock *, int, void __user *)
{
	return -ENOIOCTLCMD;
}
