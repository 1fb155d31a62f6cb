// The HIPPI link layer: the device template, the header builder, the receive-side type, the
// MTU range, address setting and the neighbour defaults. HIPPI has no broadcast, so addresses
// are never resolved by broadcast probes. Reentrant and lock-free; address changes run under
// RTNL in their callers.
#include <norvo/hippidevice.h>
#include <norvo/if_arp.h>
#include <norvo/if_packet.h>
#include <norvo/byteorder.h>
#include <norvo/skbuff.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <net/neighbour.h>

static_assert(sizeof(struct hippi_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

extern "C" {

int hippi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
		 const void *daddr, const void *, unsigned int len)
{
	struct hippi_hdr *hip = (struct hippi_hdr *)skb_push(skb, HIPPI_HLEN);
	struct hippi_cb *hcb = (struct hippi_cb *)skb->cb;

	if (!len) {
		len = skb->len - HIPPI_HLEN;
		printk("hippi_header(): length not supplied\n");
	}

	// The framing header counts the SNAP header as data.
	hip->fp.fixed = htonl(0x04800018);
	hip->fp.d2_size = htonl(len + 8);
	hip->le.fc = 0;
	hip->le.double_wide = 0;
	hip->le.message_type = 0;
	hip->le.dest_addr_type = 2;
	hip->le.src_addr_type = 2;
	memcpy(hip->le.src_switch_addr, dev->dev_addr + 3, 3);
	// reserved, daddr, locally_administered and saddr: 16 bytes the switch fabric ignores.
	memset(&hip->le.reserved, 0, 16);

	hip->snap.dsap = HIPPI_EXTENDED_SAP;
	hip->snap.ssap = HIPPI_EXTENDED_SAP;
	hip->snap.ctrl = HIPPI_UI_CMD;
	hip->snap.oui[0] = 0x00;
	hip->snap.oui[1] = 0x00;
	hip->snap.oui[2] = 0x00;
	hip->snap.ethertype = htons(type);

	if (daddr) {
		memcpy(hip->le.dest_switch_addr, (const u8 *)daddr + 3, 3);
		memcpy(&hcb->ifield, (const u8 *)daddr + 2, 4);
		return HIPPI_HLEN;
	}
	hcb->ifield = 0;
	return -((int)HIPPI_HLEN);
}
EXPORT_SYMBOL(hippi_header);

// The frame comes from the fabric: one shorter than the header carries no protocol, and as on
// Ethernet nothing is pulled or read and no handler but the all-protocol taps takes it.
__be16 hippi_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	const struct hippi_hdr *hip;

	skb->dev = dev;
	skb_reset_mac_header(skb);
	if (unlikely(!pskb_may_pull(skb, HIPPI_HLEN))) {
		skb->pkt_type = PACKET_OTHERHOST;
		return 0;
	}
	hip = (const struct hippi_hdr *)skb->data;
	skb_pull(skb, HIPPI_HLEN);
	return hip->snap.ethertype;
}
EXPORT_SYMBOL(hippi_type_trans);

int hippi_change_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu < 68 || new_mtu > HIPPI_DATA_LEN)
		return -EINVAL;
	dev->mtu = new_mtu;
	return 0;
}
EXPORT_SYMBOL(hippi_change_mtu);

int hippi_mac_addr(struct net_device *dev, void *p)
{
	const struct sockaddr *addr = (const struct sockaddr *)p;

	if (netif_running(dev))
		return -EBUSY;
	memcpy(dev->dev_addr, addr->sa_data, dev->addr_len);
	return 0;
}
EXPORT_SYMBOL(hippi_mac_addr);

int hippi_neigh_setup_dev(struct net_device *, struct neigh_parms *p)
{
	NEIGH_VAR_SET(p, MCAST_PROBES, 0);
	// IPv6 neighbour discovery solicits by unicast as well; only its multicast probes go.
	if (p->tbl->family != AF_INET6)
		NEIGH_VAR_SET(p, UCAST_PROBES, 0);
	return 0;
}
EXPORT_SYMBOL(hippi_neigh_setup_dev);

const struct header_ops hippi_header_ops = {
	.create = hippi_header,
};
EXPORT_SYMBOL(hippi_header_ops);

void hippi_setup(struct net_device *dev)
{
	dev->header_ops = &hippi_header_ops;
	dev->type = ARPHRD_HIPPI;
	dev->hard_header_len = HIPPI_HLEN;
	dev->mtu = 65280;
	dev->addr_len = HIPPI_ALEN;
	dev->tx_queue_len = 25;
	dev->flags = 0;
	memset(dev->broadcast, 0xFF, HIPPI_ALEN);
}
EXPORT_SYMBOL(hippi_setup);

struct net_device *alloc_hippi_dev(int sizeof_priv)
{
	return alloc_netdev(sizeof_priv, "hip%d", NET_NAME_UNKNOWN, hippi_setup);
}
EXPORT_SYMBOL(alloc_hippi_dev);

} // extern "C"
