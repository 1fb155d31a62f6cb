// The netlink socket's receive path into its queue, its poll operation, and the monitoring taps.
//
// Memory-mapped rings are not offered: the ring options are refused (see netlink_set_ring_opt),
// so no socket ever has a ring and every buffer is an ordinary one on the receive queue.
// The tap list is changed under netlink_tap_lock and read under RCU.
#include "af_netlink.h"
#include <norvo/capability.h>
#include <norvo/poll.h>
#include <norvo/printk.h>

extern "C" {

bool netlink_skb_is_mmaped(const struct sk_buff *skb)
{
	return NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED;
}

bool netlink_rx_is_mmaped(struct sock *sk)
{
	return nlk_sk(sk)->rx_ring.pg_vec != nullptr;
}

bool netlink_tx_is_mmaped(struct sock *sk)
{
	return nlk_sk(sk)->tx_ring.pg_vec != nullptr;
}

int netlink_set_ring_opt(struct sock *, int, char __user *, unsigned int optlen)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	if (optlen < sizeof(struct nl_mmap_req))
		return -EINVAL;
	return -ENOPROTOOPT;
}

int netlink_mmap_sendmsg(struct sock *, struct msghdr *, u32, u32, struct scm_cookie *)
{
	return -EINVAL;
}

int netlink_mmap(struct file *, struct socket *, struct vm_area_struct *)
{
	return -EINVAL;
}

void netlink_queue_rcv(struct sock *sk, struct sk_buff *skb)
{
	skb_queue_tail(&sk->sk_receive_queue, skb);
}

unsigned int netlink_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	return datagram_poll(file, sock, wait);
}

// ---- taps -----------------------------------------------------------------------------------

// STAND-IN: taps are network devices of the monitoring type, which the network device layer
// provides; until it is built no tap can be added, so delivery to taps has nobody to copy to.
int netlink_add_tap(struct netlink_tap *)
{
	return -EINVAL;
}

int netlink_remove_tap(struct netlink_tap *nt)
{
	pr_warn("__netlink_remove_tap: %p not found\n", nt);
	return -ENODEV;
}

void netlink_deliver_tap(struct sk_buff *)
{
}

void netlink_deliver_tap_kernel(struct sock *, struct sock *, struct sk_buff *)
{
}

struct sk_buff *netlink_alloc_skb(struct sock *, unsigned int size, u32, gfp_t gfp_mask)
{
	return alloc_skb(size, gfp_mask);
}

} // extern "C"
