// Packet sockets (address family 17): frames as the link layer sees them. Owns the socket object,
// creation, binding to a protocol and device, the receive hooks of queue-based sockets, both send
// paths, recvmsg, ioctls, poll, device events, release and /proc/net/packet.
//
// A socket is hooked (running) only while it has a protocol and its device (if any) is up; the
// hook holds a socket reference. bind_lock serialises hooking, binding and device events; the
// namespace's socket list changes under sklist_lock and is walked under RCU. Receive hooks run
// under RCU on any CPU and take the receive-queue lock only to queue and count.
#include "internal.h"

#include <norvo/capability.h>
#include <norvo/errno.h>
#include <norvo/etherdevice.h>
#include <norvo/flow_dissector.h>
#include <norvo/if_arp.h>
#include <norvo/if_ether.h>
#include <norvo/if_vlan.h>
#include <norvo/init.h>
#include <norvo/net.h>
#include <norvo/netdevice.h>
#include <norvo/percpu.h>
#include <norvo/poll.h>
#include <norvo/proc_fs.h>
#include <norvo/rculist.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/socket.h>
#include <norvo/sockios.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/user_namespace.h>
#include <norvo/virtio_net.h>
#include <norvo/bpf.h>
#include <asm/ioctls.h>
#include <net/dst.h>
#include <net/inet_common.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

// ---- hooks ------------------------------------------------------------------------------------

void register_prot_hook(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);

	if (po->running)
		return;
	if (po->fanout)
		__fanout_link(sk, po);
	else
		dev_add_pack(&po->prot_hook);
	sock_hold(sk);
	po->running = 1;
}

// With sync, bind_lock is dropped while waiting for receivers already in the hook to leave.
void __unregister_prot_hook(struct sock *sk, bool sync)
{
	lockdep_assert_held(&pkt_sk(sk)->bind_lock);
	struct packet_sock *po = pkt_sk(sk);

	po->running = 0;
	if (po->fanout)
		__fanout_unlink(sk, po);
	else
		__dev_remove_pack(&po->prot_hook);
	__sock_put(sk);
	if (sync) {
		spin_unlock(&po->bind_lock);
		synchronize_net();
		spin_lock(&po->bind_lock);
	}
}

void unregister_prot_hook(struct sock *sk, bool sync)
{
	if (pkt_sk(sk)->running)
		__unregister_prot_hook(sk, sync);
}

struct net_device *packet_cached_dev_get(struct packet_sock *po)
{
	struct net_device *dev;

	rcu_read_lock();
	dev = rcu_dereference(po->cached_dev);
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

// ---- transmit helpers -------------------------------------------------------------------------

static u16 __packet_pick_tx_queue(struct net_device *dev, struct sk_buff *)
{
	return (u16)(raw_smp_processor_id() % dev->real_num_tx_queues);
}

u16 packet_pick_tx_queue(struct net_device *dev, struct sk_buff *skb)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	u16 queue_index;

	if (ops->ndo_select_queue) {
		queue_index = ops->ndo_select_queue(dev, skb, nullptr, __packet_pick_tx_queue);
		if (queue_index >= dev->real_num_tx_queues) {
			if (net_ratelimit())
				pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n",
					dev->name, queue_index, dev->real_num_tx_queues);
			queue_index = 0;
		}
	} else {
		queue_index = __packet_pick_tx_queue(dev, skb);
	}
	skb->queue_mapping = queue_index;
	return queue_index;
}

// The queueing discipline bypassed: straight to the driver's transmit.
int packet_direct_xmit(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct sk_buff *orig_skb = skb;
	struct netdev_queue *txq;
	int ret = NETDEV_TX_BUSY;

	if (unlikely(!netif_running(dev) || !netif_carrier_ok(dev)))
		goto drop;
	skb = validate_xmit_skb_list(skb, dev);
	if (skb != orig_skb)
		goto drop;

	txq = netdev_get_tx_queue(dev, skb->queue_mapping);
	local_bh_disable();
	HARD_TX_LOCK(dev, txq, smp_processor_id());
	if (!netif_xmit_frozen_or_drv_stopped(txq))
		ret = dev->netdev_ops->ndo_start_xmit(skb, dev);
	HARD_TX_UNLOCK(dev, txq);
	local_bh_enable();
	if (!dev_xmit_complete(ret))
		kfree_skb(skb);
	return ret;
drop:
	atomic_long_inc(&dev->tx_dropped);
	kfree_skb(skb);
	return NET_XMIT_DROP;
}

int packet_queue_xmit(struct sk_buff *skb)
{
	return dev_queue_xmit(skb);
}

// Where the transport header starts, for the device's offloads: found by dissecting the frame,
// else assumed right after the link-layer header.
static void skb_probe_transport_header(struct sk_buff *skb, int offset_hint)
{
	struct flow_keys keys;

	if (skb_transport_header_was_set(skb))
		return;
	if (skb_flow_dissect(skb, &keys))
		skb_set_transport_header(skb, keys.thoff);
	else
		skb_set_transport_header(skb, offset_hint);
}

// ---- receive ----------------------------------------------------------------------------------

static unsigned int run_filter(struct sk_buff *skb, struct sock *sk, unsigned int res)
{
	struct sk_filter *filter;

	rcu_read_lock();
	filter = rcu_dereference(sk->sk_filter);
	if (filter)
		res = BPF_PROG_RUN(filter->prog, skb);
	rcu_read_unlock();
	return res;
}

unsigned int packet_rcv_has_room_plain(struct sock *sk, struct sk_buff *skb)
{
	return atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize <= sk->sk_rcvbuf;
}

unsigned int packet_rcv_prepare(struct sock *sk, struct sk_buff *skb, struct net_device *dev)
{
	u8 *skb_head = skb->data;
	int skb_len = (int)skb->len;
	unsigned int snaplen;

	if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
		return 0;
	if (dev->header_ops) {
		// A SOCK_RAW socket sees the link-layer header; a SOCK_DGRAM one sees from the network
		// header on, which an outgoing frame still has in front of it.
		if (sk->sk_type != SOCK_DGRAM)
			skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
		else if (skb->pkt_type == PACKET_OUTGOING)
			skb_pull(skb, (unsigned int)skb_network_offset(skb));
	}
	snaplen = run_filter(skb, sk, skb->len);
	if (!snaplen) {
		// Refused by the filter: not a drop; other receivers of a shared frame get it back as
		// it came.
		skb->data = skb_head;
		skb->len = (unsigned int)skb_len;
		return 0;
	}
	return snaplen;
}

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	       struct net_device *orig_dev)
{
	struct sock *sk = (struct sock *)pt->af_packet_priv;
	struct packet_sock *po = pkt_sk(sk);
	struct sockaddr_ll *sll;
	u8 *skb_head = skb->data;
	int skb_len = (int)skb->len;
	unsigned int snaplen;

	skb->dev = dev;
	snaplen = packet_rcv_prepare(sk, skb, dev);
	if (!snaplen)
		goto drop;
	if (snaplen > skb->len)
		snaplen = skb->len;

	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
		goto drop_n_acct;

	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);

		if (!nskb)
			goto drop_n_acct;
		if (skb_head != skb->data) {
			skb->data = skb_head;
			skb->len = (unsigned int)skb_len;
		}
		consume_skb(skb);
		skb = nskb;
	}

	sll = &PACKET_SKB_CB(skb)->sa.ll;
	sll->sll_hatype = dev->type;
	sll->sll_pkttype = skb->pkt_type;
	sll->sll_ifindex = (po->origdev && orig_dev) ? orig_dev->ifindex : dev->ifindex;
	sll->sll_halen = (unsigned char)dev_parse_header(skb, sll->sll_addr);
	// The first four bytes carry the length before trimming until recvmsg reads it.
	PACKET_SKB_CB(skb)->sa.origlen = skb->len;

	if (pskb_trim(skb, snaplen))
		goto drop_n_acct;

	skb_set_owner_r(skb, sk);
	skb->dev = nullptr;
	skb_dst_drop(skb);
	skb->nfct = nullptr;

	spin_lock(&sk->sk_receive_queue.lock);
	po->stats.stats1.tp_packets++;
	SOCK_SKB_CB(skb)->dropcount = (u32)atomic_read(&sk->sk_drops);
	__skb_queue_tail(&sk->sk_receive_queue, skb);
	spin_unlock(&sk->sk_receive_queue.lock);
	sk->sk_data_ready(sk);
	return 0;

drop_n_acct:
	spin_lock(&sk->sk_receive_queue.lock);
	po->stats.stats1.tp_drops++;
	atomic_inc(&sk->sk_drops);
	spin_unlock(&sk->sk_receive_queue.lock);
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = (unsigned int)skb_len;
	}
drop:
	consume_skb(skb);
	return 0;
}

static int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			   struct net_device *)
{
	struct sock *sk = (struct sock *)pt->af_packet_priv;
	struct sockaddr_pkt *spkt;

	if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
		goto out;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		goto oom;
	skb_dst_drop(skb);
	skb->nfct = nullptr;

	spkt = &PACKET_SKB_CB(skb)->sa.pkt;
	skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
	spkt->spkt_family = dev->type;
	strlcpy((char *)spkt->spkt_device, dev->name, sizeof(spkt->spkt_device));
	spkt->spkt_protocol = skb->protocol;

	if (sock_queue_rcv_skb(sk, skb) == 0)
		return 0;
out:
	kfree_skb(skb);
oom:
	return 0;
}

// ---- send -------------------------------------------------------------------------------------

// A frame longer than the device takes is still fine when it carries an 802.1Q tag, whose four
// bytes the MTU does not count.
static bool packet_is_vlan_frame(struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
	return skb->len >= ETH_HLEN && eth_hdr(skb)->h_proto == htons(ETH_P_8021Q);
}

static int packet_sendmsg_spkt(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct sockaddr_pkt *saddr = (struct sockaddr_pkt *)msg->msg_name;
	struct sk_buff *skb = nullptr;
	struct net_device *dev;
	__be16 proto = 0;
	int err;
	int extra_len = 0;

	if (!saddr)
		return -ENOTCONN;
	if (msg->msg_namelen < (int)sizeof(struct sockaddr))
		return -EINVAL;
	if (msg->msg_namelen == (int)sizeof(struct sockaddr_pkt))
		proto = saddr->spkt_protocol;
	saddr->spkt_device[sizeof(saddr->spkt_device) - 1] = 0;

retry:
	rcu_read_lock();
	dev = dev_get_by_name_rcu(sock_net(sk), (const char *)saddr->spkt_device);
	err = -ENODEV;
	if (!dev)
		goto out_unlock;
	err = -ENETDOWN;
	if (!(dev->flags & IFF_UP))
		goto out_unlock;

	if (unlikely(sock_flag(sk, SOCK_NOFCS))) {
		err = -EPROTONOSUPPORT;
		if (!netif_supports_nofcs(dev))
			goto out_unlock;
		extra_len = 4;
	}
	err = -EMSGSIZE;
	if (len > dev->mtu + dev->hard_header_len + VLAN_HLEN + extra_len)
		goto out_unlock;
	// A frame must at least hold the link-layer header it claims to carry: a shorter one would
	// hand the driver a header that runs past the data.
	err = -EINVAL;
	if (len <= dev->hard_header_len)
		goto out_unlock;

	if (!skb) {
		size_t reserved = ll_reserved_space(dev);
		int tlen = dev->needed_tailroom;
		unsigned int hhlen = dev->header_ops ? dev->hard_header_len : 0;

		rcu_read_unlock();
		skb = sock_wmalloc(sk, len + reserved + tlen, 0, GFP_KERNEL);
		if (skb == nullptr)
			return -ENOBUFS;
		skb_reserve(skb, (int)reserved);
		skb_reset_network_header(skb);
		// The data holds the link-layer header: the network header starts after it.
		if (hhlen) {
			skb->data -= hhlen;
			skb->tail -= hhlen;
		}
		err = memcpy_from_msg(skb_put(skb, (unsigned int)len), msg, len);
		if (err)
			goto out_free;
		goto retry;
	}

	if (len > dev->mtu + dev->hard_header_len + extra_len && !packet_is_vlan_frame(skb)) {
		err = -EMSGSIZE;
		goto out_unlock;
	}

	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
	if (unlikely(extra_len == 4))
		skb->no_fcs = 1;
	skb_probe_transport_header(skb, 0);

	dev_queue_xmit(skb);
	rcu_read_unlock();
	return (int)len;

out_unlock:
	rcu_read_unlock();
out_free:
	kfree_skb(skb);
	return err;
}

static struct sk_buff *packet_alloc_skb(struct sock *sk, size_t prepad, size_t reserve,
					size_t len, size_t linear, int noblock, int *err)
{
	struct sk_buff *skb;

	// Small frames are linear whole.
	if (prepad + len < PAGE_SIZE || !linear)
		linear = len;
	skb = sock_alloc_send_pskb(sk, prepad + linear, len - linear, noblock, err, 0);
	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)reserve);
	skb_put(skb, (unsigned int)linear);
	skb->data_len = (unsigned int)(len - linear);
	skb->len += (unsigned int)(len - linear);
	return skb;
}

static int packet_snd(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct sockaddr_ll *saddr = (struct sockaddr_ll *)msg->msg_name;
	struct packet_sock *po = pkt_sk(sk);
	struct net_device *dev;
	struct sk_buff *skb;
	struct virtio_net_hdr vnet_hdr = {};
	unsigned char *addr = nullptr;
	__be16 proto;
	int err, reserve = 0;
	int offset = 0;
	int vnet_hdr_len = 0;
	int hlen, tlen;
	int extra_len = 0;
	size_t linear;
	unsigned short gso_type = 0;

	if (likely(saddr == nullptr)) {
		dev = packet_cached_dev_get(po);
		proto = po->num;
	} else {
		err = -EINVAL;
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_ll))
			goto out;
		if (msg->msg_namelen < saddr->sll_halen + (int)offsetof(struct sockaddr_ll, sll_addr))
			goto out;
		proto = saddr->sll_protocol;
		addr = saddr->sll_addr;
		dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
	}

	err = -ENXIO;
	if (unlikely(dev == nullptr))
		goto out_unlock;
	err = -ENETDOWN;
	if (unlikely(!(dev->flags & IFF_UP)))
		goto out_unlock;
	// The device reads dev->addr_len bytes of destination: the caller must have given them.
	err = -EINVAL;
	if (addr && sock->type == SOCK_DGRAM && saddr->sll_halen < dev->addr_len)
		goto out_unlock;

	if (sock->type == SOCK_RAW)
		reserve = dev->hard_header_len;

	if (po->has_vnet_hdr) {
		vnet_hdr_len = sizeof(vnet_hdr);
		err = -EINVAL;
		if (len < (size_t)vnet_hdr_len)
			goto out_unlock;
		len -= vnet_hdr_len;
		err = -EFAULT;
		if (copy_from_iter(&vnet_hdr, vnet_hdr_len, &msg->msg_iter) != (size_t)vnet_hdr_len)
			goto out_unlock;
		if ((vnet_hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
		    vnet_hdr.csum_start + vnet_hdr.csum_offset + 2 > vnet_hdr.hdr_len)
			vnet_hdr.hdr_len = vnet_hdr.csum_start + vnet_hdr.csum_offset + 2;
		err = -EINVAL;
		if (vnet_hdr.hdr_len > len)
			goto out_unlock;
		if (vnet_hdr.gso_type != VIRTIO_NET_HDR_GSO_NONE) {
			switch (vnet_hdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
			case VIRTIO_NET_HDR_GSO_TCPV4:
				gso_type = SKB_GSO_TCPV4;
				break;
			case VIRTIO_NET_HDR_GSO_TCPV6:
				gso_type = SKB_GSO_TCPV6;
				break;
			case VIRTIO_NET_HDR_GSO_UDP:
				gso_type = SKB_GSO_UDP;
				break;
			default:
				goto out_unlock;
			}
			if (vnet_hdr.gso_type & VIRTIO_NET_HDR_GSO_ECN)
				gso_type |= SKB_GSO_TCP_ECN;
			if (vnet_hdr.gso_size == 0)
				goto out_unlock;
		} else {
			// A segment size means nothing without a segmentation type: the frame is a plain
			// one and must fit the device as such.
			vnet_hdr.gso_size = 0;
		}
	}

	if (unlikely(sock_flag(sk, SOCK_NOFCS))) {
		err = -EPROTONOSUPPORT;
		if (!netif_supports_nofcs(dev))
			goto out_unlock;
		extra_len = 4;
	}

	err = -EMSGSIZE;
	if (!gso_type && len > dev->mtu + reserve + VLAN_HLEN + extra_len)
		goto out_unlock;

	hlen = (int)ll_reserved_space(dev);
	tlen = dev->needed_tailroom;
	// However short the caller's hdr_len, the link-layer header stays in the linear part:
	// everything below reads it there.
	linear = vnet_hdr.hdr_len;
	if (linear && linear < min_t(size_t, len, (size_t)reserve))
		linear = min_t(size_t, len, (size_t)reserve);
	skb = packet_alloc_skb(sk, hlen + tlen, hlen, len, linear, msg->msg_flags & MSG_DONTWAIT,
			       &err);
	if (skb == nullptr)
		goto out_unlock;

	skb_set_network_header(skb, reserve);

	err = -EINVAL;
	if (sock->type == SOCK_DGRAM) {
		offset = dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, (unsigned int)len);
		if (unlikely(offset < 0))
			goto out_free;
	} else if ((int)len <= reserve) {
		if (net_ratelimit())
			pr_warn("%s: packet size is too short (%d <= %d)\n", current->comm, (int)len,
				reserve);
		goto out_free;
	}

	err = skb_copy_datagram_from_iter(skb, offset, &msg->msg_iter, len);
	if (err)
		goto out_free;

	sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);

	if (!gso_type && len > dev->mtu + reserve + extra_len && !packet_is_vlan_frame(skb)) {
		err = -EMSGSIZE;
		goto out_free;
	}

	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	packet_pick_tx_queue(dev, skb);

	if (po->has_vnet_hdr) {
		if (vnet_hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
			if (!skb_partial_csum_set(skb, vnet_hdr.csum_start, vnet_hdr.csum_offset)) {
				err = -EINVAL;
				goto out_free;
			}
		}
		skb_shinfo(skb)->gso_size = vnet_hdr.gso_size;
		skb_shinfo(skb)->gso_type = gso_type;
		if (gso_type) {
			skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
			skb_shinfo(skb)->gso_segs = 0;
		}
		len += vnet_hdr_len;
	}

	if (po->xmit != packet_direct_xmit)
		skb_probe_transport_header(skb, reserve);
	if (unlikely(extra_len == 4))
		skb->no_fcs = 1;

	err = po->xmit(skb);
	if (err > 0 && (err = net_xmit_errno(err)) != 0)
		goto out_unlock;
	dev_put(dev);
	return (int)len;

out_free:
	kfree_skb(skb);
out_unlock:
	if (dev)
		dev_put(dev);
out:
	return err;
}

static int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct packet_sock *po = pkt_sk(sock->sk);

	if (po->tx_ring.pg_vec)
		return tpacket_snd(po, msg);
	return packet_snd(sock, msg, len);
}

// ---- release ----------------------------------------------------------------------------------

void packet_sock_destruct(struct sock *sk)
{
	skb_queue_purge(&sk->sk_error_queue);
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_err("Attempt to release alive packet socket: %p\n", sk);
		return;
	}
}

static struct proto packet_proto = {
	.obj_size = sizeof(struct packet_sock),
	.name = "PACKET",
};

static int packet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po;
	struct net *net;
	union tpacket_req_u req_u;

	if (!sk)
		return 0;
	net = sock_net(sk);
	po = pkt_sk(sk);

	mutex_lock(&net->packet.sklist_lock);
	hlist_del_init_rcu(&sk->sk_node);
	mutex_unlock(&net->packet.sklist_lock);

	local_bh_disable();
	sock_prot_inuse_add(net, sk->sk_prot, -1);
	local_bh_enable();

	spin_lock(&po->bind_lock);
	unregister_prot_hook(sk, false);
	// A device coming up must not hook the socket again now.
	po->num = 0;
	{
		struct net_device *old = rcu_dereference_protected(po->cached_dev, 1);

		RCU_INIT_POINTER(po->cached_dev, nullptr);
		if (old)
			dev_put(old);
	}
	if (po->prot_hook.dev)
		po->prot_hook.dev = nullptr;
	spin_unlock(&po->bind_lock);

	packet_flush_mclist(sk);

	memset(&req_u, 0, sizeof(req_u));
	if (po->rx_ring.pg_vec)
		packet_set_ring(sk, &req_u, 1, 0);
	if (po->tx_ring.pg_vec)
		packet_set_ring(sk, &req_u, 1, 1);

	fanout_release(sk);
	synchronize_net();

	sock_orphan(sk);
	sock->sk = nullptr;
	skb_queue_purge(&sk->sk_receive_queue);
	free_percpu(po->tx_ring.pending_refcnt);
	po->tx_ring.pending_refcnt = nullptr;
	sock_put(sk);
	return 0;
}

// ---- bind -------------------------------------------------------------------------------------

static int packet_do_bind(struct sock *sk, struct net_device *dev, __be16 proto)
{
	struct packet_sock *po = pkt_sk(sk);
	struct net_device *dev_curr;
	__be16 proto_curr;
	bool need_rehook;

	lock_sock(sk);
	if (po->fanout) {
		// A group member keeps its group's protocol and device.
		if (dev)
			dev_put(dev);
		release_sock(sk);
		return -EINVAL;
	}
	spin_lock(&po->bind_lock);
	proto_curr = po->prot_hook.type;
	dev_curr = po->prot_hook.dev;
	need_rehook = proto_curr != proto || dev_curr != dev;

	if (need_rehook) {
		struct net_device *old;

		unregister_prot_hook(sk, true);
		po->num = proto;
		po->prot_hook.type = proto;
		po->prot_hook.dev = dev;
		po->ifindex = dev ? dev->ifindex : 0;
		old = rcu_dereference_protected(po->cached_dev, 1);
		rcu_assign_pointer(po->cached_dev, dev);
		// The socket keeps one reference: the one taken for dev by the caller.
		if (old)
			dev_put(old);
	} else if (dev) {
		dev_put(dev);
	}

	if (proto == 0 || !need_rehook)
		goto out_unlock;

	if (!dev || (dev->flags & IFF_UP)) {
		register_prot_hook(sk);
	} else {
		sk->sk_err = ENETDOWN;
		if (!sock_flag(sk, SOCK_DEAD))
			sk->sk_error_report(sk);
	}
out_unlock:
	spin_unlock(&po->bind_lock);
	release_sock(sk);
	return 0;
}

static int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	char name[15];
	struct net_device *dev;

	if (addr_len != (int)sizeof(struct sockaddr))
		return -EINVAL;
	memcpy(name, uaddr->sa_data, 14);
	name[14] = 0;
	dev = dev_get_by_name(sock_net(sk), name);
	if (!dev)
		return -ENODEV;
	return packet_do_bind(sk, dev, pkt_sk(sk)->num);
}

static int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_ll *sll = (struct sockaddr_ll *)uaddr;
	struct sock *sk = sock->sk;
	struct net_device *dev = nullptr;

	if (addr_len < (int)sizeof(struct sockaddr_ll))
		return -EINVAL;
	if (sll->sll_family != AF_PACKET)
		return -EINVAL;
	if (sll->sll_ifindex) {
		dev = dev_get_by_index(sock_net(sk), sll->sll_ifindex);
		if (!dev)
			return -ENODEV;
	}
	return packet_do_bind(sk, dev, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->num);
}

// ---- create -----------------------------------------------------------------------------------

static int packet_create(struct net *net, struct socket *sock, int protocol, int)
{
	struct sock *sk;
	struct packet_sock *po;
	__be16 proto = (__be16)protocol; // already in network order

	if (!ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;

	sock->state = SS_UNCONNECTED;
	sk = sk_alloc(net, PF_PACKET, GFP_KERNEL, &packet_proto);
	if (sk == nullptr)
		return -ENOBUFS;

	sock->ops = &packet_ops;
	if (sock->type == SOCK_PACKET)
		sock->ops = &packet_ops_spkt;
	sock_init_data(sock, sk);

	po = pkt_sk(sk);
	sk->sk_family = PF_PACKET;
	po->num = proto;
	po->xmit = packet_queue_xmit;
	po->tx_ring.pending_refcnt = alloc_percpu(unsigned int);
	if (!po->tx_ring.pending_refcnt) {
		sk_free(sk);
		sock->sk = nullptr;
		return -ENOBUFS;
	}
	sk->sk_destruct = packet_sock_destruct;

	spin_lock_init(&po->bind_lock);
	mutex_init(&po->pg_vec_lock);
	po->prot_hook.func = packet_rcv;
	if (sock->type == SOCK_PACKET)
		po->prot_hook.func = packet_rcv_spkt;
	po->prot_hook.af_packet_priv = sk;
	po->tp_version = TPACKET_V1;
	po->tp_hdrlen = TPACKET_HDRLEN;

	if (proto) {
		po->prot_hook.type = proto;
		spin_lock(&po->bind_lock);
		register_prot_hook(sk);
		spin_unlock(&po->bind_lock);
	}

	mutex_lock(&net->packet.sklist_lock);
	hlist_add_head_rcu(&sk->sk_node, &net->packet.sklist);
	mutex_unlock(&net->packet.sklist_lock);

	local_bh_disable();
	sock_prot_inuse_add(net, &packet_proto, 1);
	local_bh_enable();
	return 0;
}

// ---- recvmsg ----------------------------------------------------------------------------------

static int packet_rcv_vnet(struct sk_buff *skb, struct msghdr *msg, size_t *len)
{
	struct virtio_net_hdr vnet_hdr = {};

	if (*len < sizeof(vnet_hdr))
		return -EINVAL;
	*len -= sizeof(vnet_hdr);

	if (skb_shinfo(skb)->gso_size) {
		struct skb_shared_info *sinfo = skb_shinfo(skb);

		vnet_hdr.hdr_len = (u16)skb_headlen(skb);
		vnet_hdr.gso_size = sinfo->gso_size;
		if (sinfo->gso_type & SKB_GSO_TCPV4)
			vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
		else if (sinfo->gso_type & SKB_GSO_TCPV6)
			vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
		else if (sinfo->gso_type & SKB_GSO_UDP)
			vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_UDP;
		else
			// FCoE and any other kind cannot be described to the reader.
			return -EINVAL;
		if (sinfo->gso_type & SKB_GSO_TCP_ECN)
			vnet_hdr.gso_type |= VIRTIO_NET_HDR_GSO_ECN;
	}

	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		vnet_hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
		vnet_hdr.csum_start = (u16)skb_checksum_start_offset(skb);
		vnet_hdr.csum_offset = skb->csum_offset;
	} else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		vnet_hdr.flags = VIRTIO_NET_HDR_F_DATA_VALID;
	}
	return memcpy_to_msg(msg, (void *)&vnet_hdr, sizeof(vnet_hdr));
}

static int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	struct sk_buff *skb;
	int copied, err;
	int vnet_hdr_len = 0;
	unsigned int origlen = 0;

	err = -EINVAL;
	if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE))
		goto out;
	if (flags & MSG_ERRQUEUE) {
		err = sock_recv_errqueue(sk, msg, (int)len, SOL_PACKET, PACKET_TX_TIMESTAMP);
		goto out;
	}

	skb = skb_recv_datagram(sk, (unsigned int)flags, flags & MSG_DONTWAIT, &err);
	if (skb == nullptr)
		goto out;

	if (pkt_sk(sk)->has_vnet_hdr) {
		err = packet_rcv_vnet(skb, msg, &len);
		if (err)
			goto out_free;
		vnet_hdr_len = sizeof(struct virtio_net_hdr);
	}

	copied = (int)skb->len;
	if ((int)len < copied) {
		copied = (int)len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
	if (err)
		goto out_free;

	if (sock->type != SOCK_PACKET)
		origlen = PACKET_SKB_CB(skb)->sa.origlen;

	sock_recv_ts_and_drops(msg, sk, skb);

	if (msg->msg_name) {
		// The name is built in the caller's buffer: the frame's control block keeps the stored
		// length, which a peeked frame's next reader still needs.
		if (sock->type == SOCK_PACKET) {
			msg->msg_namelen = sizeof(struct sockaddr_pkt);
			memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sa.pkt, sizeof(struct sockaddr_pkt));
		} else {
			struct sockaddr_ll sll = PACKET_SKB_CB(skb)->sa.ll;

			sll.sll_family = AF_PACKET;
			sll.sll_protocol = skb->protocol;
			msg->msg_namelen = sll.sll_halen + offsetof(struct sockaddr_ll, sll_addr);
			memcpy(msg->msg_name, &sll, msg->msg_namelen);
		}
	}

	if (pkt_sk(sk)->auxdata) {
		struct tpacket_auxdata aux = {};

		aux.tp_status = TP_STATUS_USER;
		if (skb->ip_summed == CHECKSUM_PARTIAL)
			aux.tp_status |= TP_STATUS_CSUMNOTREADY;
		else if (skb->pkt_type != PACKET_OUTGOING &&
			 (skb->ip_summed == CHECKSUM_COMPLETE || skb_csum_unnecessary(skb)))
			aux.tp_status |= TP_STATUS_CSUM_VALID;
		aux.tp_len = origlen;
		aux.tp_snaplen = skb->len;
		aux.tp_mac = 0;
		aux.tp_net = (u16)skb_network_offset(skb);
		if (skb_vlan_tag_present(skb)) {
			aux.tp_vlan_tci = skb->vlan_tci & ~VLAN_TAG_PRESENT;
			aux.tp_vlan_tpid = ntohs(skb->vlan_proto);
			aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
		}
		put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
	}

	err = vnet_hdr_len + ((flags & MSG_TRUNC) ? (int)skb->len : copied);
out_free:
	skb_free_datagram(sk, skb);
out:
	return err;
}

// ---- names ------------------------------------------------------------------------------------

static int packet_getname_spkt(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len,
			       int peer)
{
	struct net_device *dev;
	struct sock *sk = sock->sk;

	if (peer)
		return -EOPNOTSUPP;
	uaddr->sa_family = AF_PACKET;
	memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
	rcu_read_lock();
	dev = dev_get_by_index_rcu(sock_net(sk), pkt_sk(sk)->ifindex);
	if (dev)
		strlcpy(uaddr->sa_data, dev->name, sizeof(uaddr->sa_data));
	rcu_read_unlock();
	*uaddr_len = sizeof(*uaddr);
	return 0;
}

static int packet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct net_device *dev;
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	struct sockaddr_ll *sll = (struct sockaddr_ll *)uaddr;

	if (peer)
		return -EOPNOTSUPP;
	sll->sll_family = AF_PACKET;
	sll->sll_ifindex = po->ifindex;
	sll->sll_protocol = po->num;
	sll->sll_pkttype = 0;
	rcu_read_lock();
	dev = dev_get_by_index_rcu(sock_net(sk), po->ifindex);
	if (dev) {
		sll->sll_hatype = dev->type;
		sll->sll_halen = dev->addr_len;
		memcpy(sll->sll_addr, dev->dev_addr, min_t(unsigned int, dev->addr_len, 8));
	} else {
		sll->sll_hatype = 0;
		sll->sll_halen = 0;
	}
	rcu_read_unlock();
	*uaddr_len = (int)offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen;
	return 0;
}

// ---- device events ----------------------------------------------------------------------------

static int packet_notifier(struct notifier_block *, unsigned long msg, void *ptr)
{
	struct sock *sk;
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);

	if (msg == NETDEV_UNREGISTER)
		fanout_dev_unregister(dev);
	rcu_read_lock();
	hlist_for_each_entry_rcu(sk, &net->packet.sklist, sk_node) {
		struct packet_sock *po = pkt_sk(sk);

		switch (msg) {
		case NETDEV_UNREGISTER:
			if (po->mclist)
				packet_dev_mclist_delete(dev, &po->mclist);
			// fall through
		case NETDEV_DOWN:
			if (dev->ifindex == po->ifindex) {
				spin_lock(&po->bind_lock);
				if (po->running) {
					__unregister_prot_hook(sk, false);
					sk->sk_err = ENETDOWN;
					if (!sock_flag(sk, SOCK_DEAD))
						sk->sk_error_report(sk);
				}
				if (msg == NETDEV_UNREGISTER) {
					struct net_device *old = rcu_dereference_protected(po->cached_dev, 1);

					po->ifindex = -1;
					RCU_INIT_POINTER(po->cached_dev, nullptr);
					if (po->prot_hook.dev) {
						po->prot_hook.dev = nullptr;
						if (old)
							dev_put(old);
					}
				}
				spin_unlock(&po->bind_lock);
			}
			break;
		case NETDEV_UP:
			if (dev->ifindex == po->ifindex) {
				spin_lock(&po->bind_lock);
				if (po->num)
					register_prot_hook(sk);
				spin_unlock(&po->bind_lock);
			}
			break;
		}
	}
	rcu_read_unlock();
	return NOTIFY_DONE;
}

// ---- ioctl and poll ---------------------------------------------------------------------------

static int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;

	switch (cmd) {
	case TIOCOUTQ: {
		int amount = sk_wmem_alloc_get(sk);

		return put_user(amount, (int __user *)arg);
	}
	case FIONREAD: {
		struct sk_buff *skb;
		int amount = 0;

		spin_lock_bh(&sk->sk_receive_queue.lock);
		skb = skb_peek(&sk->sk_receive_queue);
		if (skb)
			amount = (int)skb->len;
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		return put_user(amount, (int __user *)arg);
	}
	case SIOCGSTAMP:
		return sock_get_timestamp(sk, (struct timeval __user *)arg);
	case SIOCGSTAMPNS:
		return sock_get_timestampns(sk, (struct timespec __user *)arg);
	case SIOCADDRT:
	case SIOCDELRT:
	case SIOCDARP:
	case SIOCGARP:
	case SIOCSARP:
	case SIOCGIFADDR:
	case SIOCSIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCSIFBRDADDR:
	case SIOCGIFNETMASK:
	case SIOCSIFNETMASK:
	case SIOCGIFDSTADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFFLAGS:
		return inet_dgram_ops.ioctl(sock, cmd, arg);
	default:
		return -ENOIOCTLCMD;
	}
}

static unsigned int packet_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	return datagram_poll(file, sock, wait) | packet_poll_ring(pkt_sk(sock->sk));
}

const struct proto_ops packet_ops_spkt = {
	.family = PF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind_spkt,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname_spkt,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = packet_sendmsg_spkt,
	.recvmsg = packet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

const struct proto_ops packet_ops = {
	.family = PF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname,
	.poll = packet_poll,
	.ioctl = packet_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = packet_setsockopt,
	.getsockopt = packet_getsockopt,
	.sendmsg = packet_sendmsg,
	.recvmsg = packet_recvmsg,
	.mmap = packet_mmap,
	.sendpage = sock_no_sendpage,
};

static const struct net_proto_family packet_family_ops = {
	.family = PF_PACKET,
	.create = packet_create,
	.owner = nullptr,
};

static struct notifier_block packet_netdev_notifier = {
	.notifier_call = packet_notifier,
};

// ---- /proc/net/packet -------------------------------------------------------------------------

static void *packet_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net(seq);

	rcu_read_lock();
	return seq_hlist_start_head_rcu(&net->packet.sklist, *pos);
}

static void *packet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct net *net = seq_file_net(seq);

	return seq_hlist_next_rcu(v, &net->packet.sklist, pos);
}

static void packet_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}

static int packet_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
	} else {
		struct sock *s = hlist_entry((struct hlist_node *)v, struct sock, sk_node);
		const struct packet_sock *po = pkt_sk(s);

		seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s,
			   atomic_read(&s->sk_refcnt), s->sk_type, ntohs(po->num), po->ifindex,
			   po->running, atomic_read(&s->sk_rmem_alloc),
			   from_kuid_munged(seq->user_ns, sock_i_uid(s)), sock_i_ino(s));
	}
	return 0;
}

static const struct seq_operations packet_seq_ops = {
	.start = packet_seq_start,
	.stop = packet_seq_stop,
	.next = packet_seq_next,
	.show = packet_seq_show,
};

static int packet_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &packet_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations packet_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = packet_seq_open,
	.release = seq_release_net,
};

static int packet_net_init(struct net *net)
{
	mutex_init(&net->packet.sklist_lock);
	INIT_HLIST_HEAD(&net->packet.sklist);
	if (!proc_create("packet", 0, net->proc_net, &packet_seq_fops))
		return -ENOMEM;
	return 0;
}

static void packet_net_exit(struct net *net)
{
	remove_proc_entry("packet", net->proc_net);
}

static struct pernet_operations packet_net_ops = {
	.init = packet_net_init,
	.exit = packet_net_exit,
};

static int __init packet_init(void)
{
	int rc = proto_register(&packet_proto, 0);

	if (rc != 0)
		return rc;
	sock_register(&packet_family_ops);
	register_pernet_subsys(&packet_net_ops);
	register_netdevice_notifier(&packet_netdev_notifier);
	return 0;
}
device_initcall(packet_init);
