// The FDDI link layer: the device template, the header builder, the receive-side protocol
// classification and the MTU range. Reentrant and lock-free.
#include <norvo/fddidevice.h>
#include <norvo/if_arp.h>
#include <norvo/if_ether.h>
#include <norvo/if_packet.h>
#include <norvo/byteorder.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/export.h>

extern "C" {

static bool fddi_snap_type(unsigned short type)
{
	return type == ETH_P_IP || type == ETH_P_IPV6 || type == ETH_P_ARP;
}

// IPv4, IPv6 and ARP frames carry their type in a SNAP header; any other protocol supplies its
// own 802.2 header after the addresses.
int fddi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
		const void *daddr, const void *saddr, unsigned int)
{
	int hl = fddi_snap_type(type) ? FDDI_K_SNAP_HLEN : FDDI_K_LLC_ZLEN;
	struct fddihdr *fddi = (struct fddihdr *)skb_push(skb, hl);

	fddi->fc = FDDI_FC_K_ASYNC_LLC_DEF;
	if (fddi_snap_type(type)) {
		fddi->hdr.llc_snap.dsap = FDDI_EXTENDED_SAP;
		fddi->hdr.llc_snap.ssap = FDDI_EXTENDED_SAP;
		fddi->hdr.llc_snap.ctrl = FDDI_UI_CMD;
		fddi->hdr.llc_snap.oui[0] = 0x00;
		fddi->hdr.llc_snap.oui[1] = 0x00;
		fddi->hdr.llc_snap.oui[2] = 0x00;
		fddi->hdr.llc_snap.ethertype = htons(type);
	}

	memcpy(fddi->saddr, saddr ? saddr : dev->dev_addr, dev->addr_len);
	if (daddr) {
		memcpy(fddi->daddr, daddr, dev->addr_len);
		return hl;
	}
	// The destination is resolved later; the negative length says so.
	return -hl;
}
EXPORT_SYMBOL(fddi_header);

// A frame too short for the header its DSAP announces carries no protocol: nothing is pulled,
// nothing beyond the frame is read, and no handler but the all-protocol taps takes it.
static __be16 fddi_runt(struct sk_buff *skb)
{
	skb->pkt_type = PACKET_OTHERHOST;
	return 0;
}

// The frame comes from the ring: its length is checked before each header byte is read.
__be16 fddi_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	const struct fddihdr *fddi;
	__be16 type;

	skb->dev = dev;
	skb_reset_mac_header(skb);

	if (unlikely(!pskb_may_pull(skb, FDDI_K_LLC_ZLEN + 1)))
		return fddi_runt(skb);
	fddi = (const struct fddihdr *)skb->data;
	// DSAP 0xE0 is plain 802.2 (as IPX sends it): the upper layer reads its own LLC header.
	if (fddi->hdr.llc_8022_1.dsap == 0xE0) {
		skb_pull(skb, FDDI_K_LLC_ZLEN);
		type = htons(ETH_P_802_2);
	} else {
		if (unlikely(!pskb_may_pull(skb, FDDI_K_SNAP_HLEN)))
			return fddi_runt(skb);
		fddi = (const struct fddihdr *)skb->data;
		skb_pull(skb, FDDI_K_SNAP_HLEN);
		type = fddi->hdr.llc_snap.ethertype;
	}

	if (fddi->daddr[0] & 0x01) {
		if (memcmp(fddi->daddr, dev->broadcast, FDDI_K_ALEN) == 0)
			skb->pkt_type = PACKET_BROADCAST;
		else
			skb->pkt_type = PACKET_MULTICAST;
	} else if (dev->flags & IFF_PROMISC) {
		if (memcmp(fddi->daddr, dev->dev_addr, FDDI_K_ALEN))
			skb->pkt_type = PACKET_OTHERHOST;
	}
	return type;
}
EXPORT_SYMBOL(fddi_type_trans);

int fddi_change_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu < FDDI_K_SNAP_HLEN || new_mtu > FDDI_K_SNAP_DLEN)
		return -EINVAL;
	dev->mtu = new_mtu;
	return 0;
}
EXPORT_SYMBOL(fddi_change_mtu);

const struct header_ops fddi_header_ops = {
	.create = fddi_header,
};
EXPORT_SYMBOL(fddi_header_ops);

void fddi_setup(struct net_device *dev)
{
	dev->header_ops = &fddi_header_ops;
	dev->type = ARPHRD_FDDI;
	dev->hard_header_len = FDDI_K_SNAP_HLEN + 3; // room for a two-control-byte 802.2 form
	dev->mtu = FDDI_K_SNAP_DLEN;
	dev->addr_len = FDDI_K_ALEN;
	dev->tx_queue_len = 100;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	memset(dev->broadcast, 0xFF, FDDI_K_ALEN);
}
EXPORT_SYMBOL(fddi_setup);

struct net_device *alloc_fddidev(int sizeof_priv)
{
	return alloc_netdev(sizeof_priv, "fddi%d", NET_NAME_UNKNOWN, fddi_setup);
}
EXPORT_SYMBOL(alloc_fddidev);

} // extern "C"
