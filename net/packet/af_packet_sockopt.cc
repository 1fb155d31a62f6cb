// Packet sockets' options (level SOL_PACKET) and link-layer memberships.
//
// Memberships live on the socket's mclist and change under the routing-netlink lock, which also
// keeps the devices they were applied to from going away underneath. Ring-related options refuse
// changes while a ring exists (a mapped user view depends on them).
#include "internal.h"

#include <norvo/errno.h>
#include <norvo/netdevice.h>
#include <norvo/slab.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

// ---- memberships ------------------------------------------------------------------------------

static int packet_dev_mc(struct net_device *dev, struct packet_mclist *i, int what)
{
	switch (i->type) {
	case PACKET_MR_MULTICAST:
		if (i->alen != dev->addr_len)
			return -EINVAL;
		return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
	case PACKET_MR_PROMISC:
		return dev_set_promiscuity(dev, what);
	case PACKET_MR_ALLMULTI:
		return dev_set_allmulti(dev, what);
	case PACKET_MR_UNICAST:
		if (i->alen != dev->addr_len)
			return -EINVAL;
		return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
	default:
		return 0;
	}
}

// The device is going away: its memberships are taken off it and forgotten. Routing-netlink
// lock held.
void packet_dev_mclist_delete(struct net_device *dev, struct packet_mclist **mlp)
{
	ASSERT_RTNL();
	struct packet_mclist *ml;

	while ((ml = *mlp) != nullptr) {
		if (ml->ifindex == dev->ifindex) {
			packet_dev_mc(dev, ml, -1);
			*mlp = ml->next;
			kfree(ml);
		} else {
			mlp = &ml->next;
		}
	}
}

static int packet_mc_add(struct sock *sk, struct packet_mreq_max *mreq)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_mclist *ml, *i;
	struct net_device *dev;
	int err;

	rtnl_lock();
	err = -ENODEV;
	dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
	if (!dev)
		goto done;
	err = -EINVAL;
	if (mreq->mr_alen > dev->addr_len)
		goto done;

	err = -ENOBUFS;
	i = (struct packet_mclist *)kmalloc(sizeof(*i), GFP_KERNEL);
	if (i == nullptr)
		goto done;

	err = 0;
	for (ml = po->mclist; ml; ml = ml->next) {
		if (ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type &&
		    ml->alen == mreq->mr_alen && memcmp(ml->addr, mreq->mr_address, ml->alen) == 0) {
			ml->count++;
			kfree(i);
			goto done;
		}
	}

	i->type = mreq->mr_type;
	i->ifindex = mreq->mr_ifindex;
	i->alen = mreq->mr_alen;
	memset(i->addr, 0, sizeof(i->addr));
	memcpy(i->addr, mreq->mr_address, i->alen);
	i->count = 1;
	i->next = po->mclist;
	po->mclist = i;
	err = packet_dev_mc(dev, i, 1);
	if (err) {
		po->mclist = i->next;
		kfree(i);
	}
done:
	rtnl_unlock();
	return err;
}

static int packet_mc_drop(struct sock *sk, struct packet_mreq_max *mreq)
{
	struct packet_mclist *ml, **mlp;

	rtnl_lock();
	for (mlp = &pkt_sk(sk)->mclist; (ml = *mlp) != nullptr; mlp = &ml->next) {
		if (ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type &&
		    ml->alen == mreq->mr_alen && memcmp(ml->addr, mreq->mr_address, ml->alen) == 0) {
			if (--ml->count == 0) {
				struct net_device *dev;

				*mlp = ml->next;
				dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
				if (dev)
					packet_dev_mc(dev, ml, -1);
				kfree(ml);
			}
			break;
		}
	}
	rtnl_unlock();
	return 0;
}

void packet_flush_mclist(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_mclist *ml;

	if (!po->mclist)
		return;
	rtnl_lock();
	while ((ml = po->mclist) != nullptr) {
		struct net_device *dev;

		po->mclist = ml->next;
		dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
		if (dev != nullptr)
			packet_dev_mc(dev, ml, -1);
		kfree(ml);
	}
	rtnl_unlock();
}

// ---- setsockopt -------------------------------------------------------------------------------

// Reads the 4-byte value of an option that takes exactly that.
static int packet_get_int(char __user *optval, unsigned int optlen, int *val)
{
	if (optlen != sizeof(int))
		return -EINVAL;
	if (copy_from_user(val, optval, sizeof(int)))
		return -EFAULT;
	return 0;
}

static bool packet_has_ring(const struct packet_sock *po)
{
	return po->rx_ring.pg_vec || po->tx_ring.pg_vec;
}

int packet_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
		      unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	int ret, val;

	if (level != SOL_PACKET)
		return -ENOPROTOOPT;

	switch (optname) {
	case PACKET_ADD_MEMBERSHIP:
	case PACKET_DROP_MEMBERSHIP: {
		struct packet_mreq_max mreq;
		unsigned int len = optlen;

		memset(&mreq, 0, sizeof(mreq));
		if (len < sizeof(struct packet_mreq))
			return -EINVAL;
		if (len > sizeof(mreq))
			len = sizeof(mreq);
		if (copy_from_user(&mreq, optval, len))
			return -EFAULT;
		if (len < mreq.mr_alen + offsetof(struct packet_mreq, mr_address))
			return -EINVAL;
		if (optname == PACKET_ADD_MEMBERSHIP)
			return packet_mc_add(sk, &mreq);
		return packet_mc_drop(sk, &mreq);
	}
	case PACKET_RX_RING:
	case PACKET_TX_RING: {
		union tpacket_req_u req_u;
		unsigned int len;

		switch (po->tp_version) {
		case TPACKET_V1:
		case TPACKET_V2:
			len = sizeof(req_u.req);
			break;
		default:
			len = sizeof(req_u.req3);
			break;
		}
		if (optlen < len)
			return -EINVAL;
		if (po->has_vnet_hdr)
			return -EINVAL;
		memset(&req_u, 0, sizeof(req_u));
		if (copy_from_user(&req_u, optval, len))
			return -EFAULT;
		return packet_set_ring(sk, &req_u, 0, optname == PACKET_TX_RING);
	}
	case PACKET_COPY_THRESH:
		ret = packet_get_int(optval, optlen, &val);
		if (ret)
			return ret;
		po->copy_thresh = val;
		return 0;
	case PACKET_VERSION:
		ret = packet_get_int(optval, optlen, &val);
		if (ret)
			return ret;
		switch (val) {
		case TPACKET_V1:
		case TPACKET_V2:
		case TPACKET_V3:
			break;
		default:
			return -EINVAL;
		}
		// Under the socket lock, as a ring request reads the version.
		lock_sock(sk);
		if (packet_has_ring(po)) {
			ret = -EBUSY;
		} else {
			po->tp_version = (enum tpacket_versions)val;
			ret = 0;
		}
		release_sock(sk);
		return ret;
	case PACKET_RESERVE:
		ret = packet_get_int(optval, optlen, &val);
		if (ret)
			return ret;
		lock_sock(sk);
		if (packet_has_ring(po)) {
			ret = -EBUSY;
		} else {
			po->tp_reserve = (unsigned int)val;
			ret = 0;
		}
		release_sock(sk);
		return ret;
	case PACKET_LOSS:
		ret = packet_get_int(optval, optlen, &val);
		if (ret)
			return ret;
		if (packet_has_ring(po))
			return -EBUSY;
		po->tp_loss = !!val;
		return 0;
	case PACKET_AUXDATA:
	case PACKET_ORIGDEV:
		if (optlen < sizeof(val))
			return -EINVAL;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		if (optname == PACKET_AUXDATA)
			po->auxdata = !!val;
		else
			po->origdev = !!val;
		return 0;
	case PACKET_VNET_HDR:
		if (sock->type != SOCK_RAW)
			return -EINVAL;
		if (packet_has_ring(po))
			return -EBUSY;
		if (optlen < sizeof(val))
			return -EINVAL;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		po->has_vnet_hdr = !!val;
		return 0;
	case PACKET_TIMESTAMP:
		ret = packet_get_int(optval, optlen, &val);
		if (ret)
			return ret;
		po->tp_tstamp = (unsigned int)val;
		return 0;
	case PACKET_FANOUT:
		ret = packet_get_int(optval, optlen, &val);
		if (ret)
			return ret;
		return fanout_add(sk, (u16)(val & 0xffff), (u16)((unsigned int)val >> 16));
	case PACKET_TX_HAS_OFF:
		ret = packet_get_int(optval, optlen, &val);
		if (ret)
			return ret;
		if (packet_has_ring(po))
			return -EBUSY;
		po->tp_tx_has_off = !!val;
		return 0;
	case PACKET_QDISC_BYPASS:
		ret = packet_get_int(optval, optlen, &val);
		if (ret)
			return ret;
		po->xmit = val ? packet_direct_xmit : packet_queue_xmit;
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

// ---- getsockopt -------------------------------------------------------------------------------

int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
		      int __user *optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	int len, val, lv = sizeof(val);
	void *data = &val;
	union tpacket_stats_u st;

	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	switch (optname) {
	case PACKET_STATISTICS:
		spin_lock_bh(&sk->sk_receive_queue.lock);
		memcpy(&st, &po->stats, sizeof(st));
		memset(&po->stats, 0, sizeof(po->stats));
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		if (po->tp_version == TPACKET_V3) {
			lv = sizeof(struct tpacket_stats_v3);
			st.stats3.tp_packets += st.stats3.tp_drops;
			data = &st.stats3;
		} else {
			lv = sizeof(struct tpacket_stats);
			st.stats1.tp_packets += st.stats1.tp_drops;
			data = &st.stats1;
		}
		break;
	case PACKET_AUXDATA:
		val = po->auxdata;
		break;
	case PACKET_ORIGDEV:
		val = po->origdev;
		break;
	case PACKET_VNET_HDR:
		val = po->has_vnet_hdr;
		break;
	case PACKET_VERSION:
		val = po->tp_version;
		break;
	case PACKET_HDRLEN:
		if (len > (int)sizeof(int))
			len = sizeof(int);
		if (copy_from_user(&val, optval, (unsigned long)len))
			return -EFAULT;
		switch (val) {
		case TPACKET_V1:
			val = sizeof(struct tpacket_hdr);
			break;
		case TPACKET_V2:
			val = sizeof(struct tpacket2_hdr);
			break;
		case TPACKET_V3:
			val = sizeof(struct tpacket3_hdr);
			break;
		default:
			return -EINVAL;
		}
		break;
	case PACKET_RESERVE:
		val = (int)po->tp_reserve;
		break;
	case PACKET_LOSS:
		val = po->tp_loss;
		break;
	case PACKET_TIMESTAMP:
		val = (int)po->tp_tstamp;
		break;
	case PACKET_FANOUT:
		val = po->fanout ? (int)((u32)po->fanout->id | ((u32)po->fanout->type << 16) |
					 ((u32)po->fanout->flags << 24))
				 : 0;
		break;
	case PACKET_TX_HAS_OFF:
		val = po->tp_tx_has_off;
		break;
	case PACKET_QDISC_BYPASS:
		val = po->xmit == packet_direct_xmit;
		break;
	default:
		return -ENOPROTOOPT;
	}

	if (len > lv)
		len = lv;
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, data, (unsigned long)len))
		return -EFAULT;
	return 0;
}
