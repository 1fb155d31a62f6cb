// The Fibre Channel link layer (IP over Fibre Channel): the device template and the header
// builder. Reentrant and lock-free.
#include <norvo/fcdevice.h>
#include <norvo/if_arp.h>
#include <norvo/if_ether.h>
#include <norvo/byteorder.h>
#include <norvo/string.h>
#include <norvo/export.h>

extern "C" {

// IPv4 and ARP frames carry their type in an LLC/SNAP part; any other protocol's frame gets
// the address part alone.
int fc_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
	      const void *daddr, const void *saddr, unsigned int)
{
	struct fch_hdr *fch;
	int hdr_len;

	if (type == ETH_P_IP || type == ETH_P_ARP) {
		struct fcllc *fcllc;

		hdr_len = sizeof(struct fch_hdr) + sizeof(struct fcllc);
		fch = (struct fch_hdr *)skb_push(skb, hdr_len);
		fcllc = (struct fcllc *)(fch + 1);
		fcllc->dsap = fcllc->ssap = EXTENDED_SAP;
		fcllc->llc = UI_CMD;
		fcllc->protid[0] = fcllc->protid[1] = fcllc->protid[2] = 0x00;
		fcllc->ethertype = htons(type);
	} else {
		hdr_len = sizeof(struct fch_hdr);
		fch = (struct fch_hdr *)skb_push(skb, hdr_len);
	}

	memcpy(fch->saddr, saddr ? saddr : dev->dev_addr, dev->addr_len);
	if (daddr) {
		memcpy(fch->daddr, daddr, dev->addr_len);
		return hdr_len;
	}
	// The destination is resolved later; the negative length says so.
	return -hdr_len;
}
EXPORT_SYMBOL(fc_header);

const struct header_ops fc_header_ops = {
	.create = fc_header,
};
EXPORT_SYMBOL(fc_header_ops);

void fc_setup(struct net_device *dev)
{
	dev->header_ops = &fc_header_ops;
	dev->type = ARPHRD_IEEE802;
	dev->hard_header_len = FC_HLEN;
	dev->mtu = 2024;
	dev->addr_len = FC_ALEN;
	dev->tx_queue_len = 100;
	dev->flags = IFF_BROADCAST;
	memset(dev->broadcast, 0xFF, FC_ALEN);
}
EXPORT_SYMBOL(fc_setup);

struct net_device *alloc_fcdev(int sizeof_priv)
{
	return alloc_netdev(sizeof_priv, "fc%d", NET_NAME_UNKNOWN, fc_setup);
}
EXPORT_SYMBOL(alloc_fcdev);

} // extern "C"
