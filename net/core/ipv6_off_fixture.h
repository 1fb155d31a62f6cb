// Test fixture shared by the device suites (test image only): IPv6 kept off on a test device.
// IPv6 gives every device that comes up addresses, routes (whose entries hold loopback
// references) and frames of its own (router solicitations, listener reports); cases that count
// any of those on their device turn it off while the device is still down.
#pragma once
#include <norvo/netdevice.h>
#include <net/rtnetlink.h>
#include <net/addrconf.h>

static inline void tdev_ipv6_off(struct net_device *dev)
{
	rtnl_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (idev)
		idev->cnf.disable_ipv6 = 1;
	rtnl_unlock();
}
