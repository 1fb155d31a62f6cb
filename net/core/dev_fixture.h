// Test fixtures of the network-device suites (test image only): the kit's test device with
// driver slots that count their calls and can be told to fail, and a notifier that
// records the events of the test devices in order and can refuse a chosen one.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <net/rtnetlink.h>
#include "net_testkit.h"

struct tdev_priv {
	int inits, uninits, opens, stops, rx_modes;
	int open_err; // returned by ndo_open
	netdev_features_t fix_clear; // removed by ndo_fix_features
	int set_features_ret; // returned by ndo_set_features
};

static inline struct tdev_priv *tdev_priv(struct net_device *dev)
{
	return (struct tdev_priv *)netkit_extra(dev);
}

static int tdev_init(struct net_device *dev)
{
	tdev_priv(dev)->inits++;
	return 0;
}
static void tdev_uninit(struct net_device *dev)
{
	tdev_priv(dev)->uninits++;
}
static int tdev_open(struct net_device *dev)
{
	tdev_priv(dev)->opens++;
	return tdev_priv(dev)->open_err;
}
static int tdev_stop(struct net_device *dev)
{
	tdev_priv(dev)->stops++;
	return 0;
}
static void tdev_set_rx_mode(struct net_device *dev)
{
	tdev_priv(dev)->rx_modes++;
}
static netdev_features_t tdev_fix_features(struct net_device *dev, netdev_features_t f)
{
	return f & ~tdev_priv(dev)->fix_clear;
}
static int tdev_set_features(struct net_device *dev, netdev_features_t)
{
	return tdev_priv(dev)->set_features_ret;
}

static const struct net_device_ops tdev_ops = {
	.ndo_init = tdev_init,
	.ndo_uninit = tdev_uninit,
	.ndo_open = tdev_open,
	.ndo_stop = tdev_stop,
	.ndo_start_xmit = netkit_xmit,
	.ndo_set_rx_mode = tdev_set_rx_mode,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_change_mtu = eth_change_mtu,
	.ndo_fix_features = tdev_fix_features,
	.ndo_set_features = tdev_set_features,
};

static void tdev_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &tdev_ops;
	dev->tx_queue_len = 0;
}

// A test device named after pattern ("tst%d" by default), with a valid station address.
static inline struct netkit_dev_cfg tdev_cfg(const char *name = "tst%d")
{
	static const u8 mac[ETH_ALEN] = { 0x02, 0x00, 0x5e, 0x10, 0x00, 0x01 };
	struct netkit_dev_cfg cfg;

	cfg.name = name;
	cfg.setup = tdev_setup;
	cfg.extra = sizeof(struct tdev_priv);
	cfg.mac = mac;
	return cfg;
}

static inline struct net_device *tdev_alloc(const char *name = "tst%d")
{
	return netkit_dev_alloc(tdev_cfg(name));
}

static inline struct net_device *tdev_register(struct ktest *t, const char *name = "tst%d")
{
	return netkit_dev_register(t, tdev_cfg(name));
}

static inline void tdev_unregister(struct net_device *dev)
{
	netkit_dev_unregister(dev);
}

// ---- event recorder ----

#define TREC_MAX 64

struct trec {
	struct notifier_block nb;
	int n;
	unsigned long ev[TREC_MAX];
	struct net_device *dev[TREC_MAX];
	unsigned long refuse; // event to refuse (0: none)
	int refuse_count; // how many refusals are left (-1: always)
	struct net_device *refuse_dev; // refuse only for this device (nullptr: any)
	struct net_device *only; // record only this device (nullptr: the test devices)
};

static inline bool trec_is_test_dev(const struct net_device *dev)
{
	return dev->netdev_ops == &tdev_ops;
}

static int trec_call(struct notifier_block *nb, unsigned long ev, void *ptr)
{
	struct trec *r = container_of(nb, struct trec, nb);
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (r->only ? dev != r->only : !trec_is_test_dev(dev))
		return NOTIFY_DONE;
	if (r->n < TREC_MAX) {
		r->ev[r->n] = ev;
		r->dev[r->n] = dev;
		r->n++;
	}
	if (ev == r->refuse && r->refuse_count && (!r->refuse_dev || r->refuse_dev == dev)) {
		if (r->refuse_count > 0)
			r->refuse_count--;
		return notifier_from_errno(-EPERM);
	}
	return NOTIFY_DONE;
}

static inline void trec_start(struct trec *r)
{
	memset(r, 0, sizeof(*r));
	r->nb.notifier_call = trec_call;
	register_netdevice_notifier(&r->nb);
	r->n = 0; // the replay of existing devices is not part of what a case checks
}

static inline void trec_stop(struct trec *r)
{
	r->refuse = 0;
	unregister_netdevice_notifier(&r->nb);
}

static inline int trec_count(const struct trec *r, unsigned long ev)
{
	int c = 0;

	for (int i = 0; i < r->n; i++)
		c += r->ev[i] == ev;
	return c;
}
