// A neighbour table of its own for the user-space tests of the neighbour messages: registered in
// the third table slot (address family 12, four-byte keys), with two Ethernet-like devices
// "nbr0" and "nbr1" that each get a parameter set of the table. Nothing is ever resolved: a
// solicitation is not sent and output frees the packet, so entries move only by requests and
// by their timers.
//
// The table collects often and from the first entry (gc_thresh1 0, base reachable time 2 s) so
// that an entry a request marked failed goes within seconds of guest time.
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>
#include <net/neighbour.h>
#include <net/rtnetlink.h>

#define NBR_FAMILY 12
#define NBR_NDEVS 2

static struct net_device *nbr_devs[NBR_NDEVS];
static struct neigh_parms *nbr_parms[NBR_NDEVS];

static u32 nbr_key(const void *pkey)
{
	u32 key;

	__builtin_memcpy(&key, pkey, sizeof(key));
	return key;
}

static u32 nbr_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	u32 key = nbr_key(pkey);

	// The table takes the top bits as the bucket: a multiplication spreads every key bit there.
	return ((key ^ hash_rnd[0]) * 0x9e3779b1u) ^ ((u32)dev->ifindex * 0x85ebca6bu);
}

static bool nbr_key_eq(const struct neighbour *n, const void *pkey)
{
	return nbr_key(n->primary_key) == nbr_key(pkey);
}

static void nbr_solicit(struct neighbour *, struct sk_buff *)
{
}

static void nbr_error_report(struct neighbour *, struct sk_buff *skb)
{
	kfree_skb(skb);
}

static int nbr_output(struct neighbour *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

static const struct neigh_ops nbr_ops = {
	.family = NBR_FAMILY,
	.solicit = nbr_solicit,
	.error_report = nbr_error_report,
	.output = nbr_output,
	.connected_output = nbr_output,
};

static int nbr_constructor(struct neighbour *n)
{
	n->type = 1; // unicast
	n->ops = &nbr_ops;
	n->output = nbr_output;
	return 0;
}

static struct neigh_table nbr_tbl = {
	.family = NBR_FAMILY,
	.key_len = 4,
	.protocol = 0x0000,
	.hash = nbr_hash,
	.key_eq = nbr_key_eq,
	.constructor = nbr_constructor,
	.id = "ktest_nbr",
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 0,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};

static void nbr_set_defaults(struct neigh_parms *p)
{
	p->reachable_time = 2 * HZ;
	p->data[NEIGH_VAR_MCAST_PROBES] = 3;
	p->data[NEIGH_VAR_UCAST_PROBES] = 3;
	p->data[NEIGH_VAR_APP_PROBES] = 0;
	p->data[NEIGH_VAR_MCAST_REPROBES] = 0;
	p->data[NEIGH_VAR_RETRANS_TIME] = HZ;
	p->data[NEIGH_VAR_BASE_REACHABLE_TIME] = 2 * HZ;
	p->data[NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ;
	p->data[NEIGH_VAR_GC_STALETIME] = 60 * HZ;
	p->data[NEIGH_VAR_QUEUE_LEN_BYTES] = 64 * 1024;
	p->data[NEIGH_VAR_PROXY_QLEN] = 64;
	p->data[NEIGH_VAR_ANYCAST_DELAY] = HZ;
	p->data[NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10;
	p->data[NEIGH_VAR_LOCKTIME] = HZ;
}

static netdev_tx_t nbr_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops nbr_netdev_ops = {
	.ndo_start_xmit = nbr_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
};

static void nbr_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &nbr_netdev_ops;
	dev->tx_queue_len = 0;
}

static void nbr_remove_devs(void)
{
	for (int i = NBR_NDEVS - 1; i >= 0; i--) {
		if (!nbr_devs[i])
			continue;
		rtnl_lock();
		neigh_ifdown(&nbr_tbl, nbr_devs[i]);
		neigh_parms_release(&nbr_tbl, nbr_parms[i]);
		nbr_parms[i] = nullptr;
		rtnl_unlock();
		unregister_netdev(nbr_devs[i]);
		free_netdev(nbr_devs[i]);
		nbr_devs[i] = nullptr;
	}
}

static int __init nbr_init(void)
{
	int err = 0;

	nbr_tbl.parms.tbl = &nbr_tbl;
	nbr_set_defaults(&nbr_tbl.parms);
	neigh_table_init(NEIGH_DN_TABLE, &nbr_tbl);
	for (int i = 0; i < NBR_NDEVS; i++) {
		struct net_device *dev = alloc_netdev(0, "nbr%d", NET_NAME_UNKNOWN, nbr_setup);

		if (!dev) {
			err = -ENOMEM;
			goto fail;
		}
		eth_hw_addr_random(dev);
		err = register_netdev(dev);
		if (err) {
			free_netdev(dev);
			goto fail;
		}
		nbr_devs[i] = dev;
		rtnl_lock();
		nbr_parms[i] = neigh_parms_alloc(dev, &nbr_tbl);
		rtnl_unlock();
		if (!nbr_parms[i]) {
			err = -ENOBUFS;
			goto fail;
		}
	}
	return 0;

fail:
	nbr_remove_devs();
	neigh_table_clear(NEIGH_DN_TABLE, &nbr_tbl);
	return err;
}

static void __exit nbr_exit(void)
{
	nbr_remove_devs();
	neigh_table_clear(NEIGH_DN_TABLE, &nbr_tbl);
}

module_init(nbr_init);
module_exit(nbr_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("a neighbour table with two devices for the user-space tests");
