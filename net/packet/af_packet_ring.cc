// Memory-mapped rings of packet sockets. Until rings exist a socket has none: a ring request is
// refused, the all-zero request that release issues succeeds, and nothing is ever pending.
#include "internal.h"

#include <norvo/errno.h>

int packet_set_ring(struct sock *, union tpacket_req_u *req_u, int closing, int)
{
	if (closing || !req_u->req.tp_block_nr)
		return 0;
	return -EINVAL;
}

int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		struct net_device *orig_dev)
{
	return packet_rcv(skb, dev, pt, orig_dev);
}

int tpacket_snd(struct packet_sock *, struct msghdr *)
{
	return -EINVAL;
}

unsigned int packet_poll_ring(struct packet_sock *)
{
	return 0;
}

int packet_mmap(struct file *, struct socket *, struct vm_area_struct *)
{
	return -EINVAL;
}

bool packet_ring_has_room(struct packet_sock *)
{
	return false;
}

unsigned int packet_read_pending(const struct packet_ring_buffer *)
{
	return 0;
}
