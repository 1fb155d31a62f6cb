// Test fixture of the address-configuration suites (test image only): the sysctl files of
// net.ipv6 through a private proc mount, test devices brought up and down as the kernel's own
// callers do, and lookups of a device's addresses with their state.
#pragma once
#include "addrconf_internal.h"
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include <norvo/err.h>
#include "../core/dev_fixture.h"
#include "../core/net_testkit.h"

#define AC_PROC "/kt-addrconf-proc"
#define AC_SYS AC_PROC "/sys/net/ipv6/"

static inline bool ac_proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, AC_PROC);
}

// The path of key under net/ipv6/conf/<dir>.
static inline const char *ac_conf(char *buf, const char *dir, const char *key)
{
	snprintf(buf, 128, AC_SYS "conf/%s/%s", dir, key);
	return buf;
}

// The integer in a sysctl file, or a marker far outside any value used here (-100000 plus the
// error).
static inline long ac_read_int(const char *path)
{
	char buf[32] = {};
	long n = ktest_read_file(path, buf, sizeof(buf) - 1);

	if (n <= 0)
		return -100000 + n;
	return simple_strtol(buf, nullptr, 10);
}

static inline long ac_write_int(const char *path, long v)
{
	char buf[24];
	int n = snprintf(buf, sizeof(buf), "%ld\n", v);

	return ktest_write_file(path, buf, (size_t)n);
}

static inline long ac_write_str(const char *path, const char *s)
{
	return ktest_write_file(path, s, strlen(s));
}

static inline int ac_set_up(struct net_device *dev, bool up)
{
	int err;

	rtnl_lock();
	err = dev_change_flags(dev, up ? dev->flags | IFF_UP : dev->flags & ~IFF_UP);
	rtnl_unlock();
	return err;
}

static inline struct in6_addr ac_addr(u32 w0, u32 w1, u32 w2, u32 w3)
{
	struct in6_addr a;

	ipv6_addr_set(&a, htonl(w0), htonl(w1), htonl(w2), htonl(w3));
	return a;
}

// The address on dev's list, referenced, or nullptr.
static inline struct inet6_ifaddr *ac_find(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifp, *found = nullptr;

	rtnl_lock();
	idev = __in6_dev_get(dev);
	if (idev) {
		read_lock_bh(&idev->lock);
		list_for_each_entry(ifp, &idev->addr_list, if_list) {
			if (ipv6_addr_equal(&ifp->addr, addr)) {
				in6_ifa_hold(ifp);
				found = ifp;
				break;
			}
		}
		read_unlock_bh(&idev->lock);
	}
	rtnl_unlock();
	return found;
}

// The flags of addr on dev, or -1 when it is not there.
static inline long ac_flags(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_ifaddr *ifp = ac_find(dev, addr);
	long flags;

	if (!ifp)
		return -1;
	flags = ifp->flags;
	in6_ifa_put(ifp);
	return flags;
}

static inline int ac_count(struct net_device *dev)
{
	struct inet6_dev *idev;
	int n = -1;

	rtnl_lock();
	idev = __in6_dev_get(dev);
	if (idev)
		n = ipv6_count_addresses(idev);
	rtnl_unlock();
	return n;
}

// Waits (guest time) until addr on dev is there without `flag`, at most ms milliseconds; the
// flags it ends with, or -1.
static inline long ac_wait_flag_clear(struct net_device *dev, const struct in6_addr *addr,
				      u32 flag, int ms)
{
	long f = ac_flags(dev, addr);

	for (int waited = 0; waited < ms && (f < 0 || (f & flag)); waited += 20) {
		msleep(20);
		f = ac_flags(dev, addr);
	}
	return f;
}

// fe80::/64 with the identifier of the test device's station address 02:00:5e:10:00:01.
static inline struct in6_addr ac_tdev_lladdr(void)
{
	return ac_addr(0xfe800000, 0, 0x00005eff, 0xfe100001);
}

// Adds addr/plen to dev as configuration does (PERMANENT unless flags say otherwise) and starts
// DAD; the error or 0.
static inline int ac_add(struct net_device *dev, const struct in6_addr *addr, int plen, u32 flags,
			 u32 valid = INFINITY_LIFE_TIME, u32 preferred = INFINITY_LIFE_TIME)
{
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifp;
	int err = 0;

	rtnl_lock();
	idev = __in6_dev_get(dev);
	if (!idev) {
		rtnl_unlock();
		return -ENODEV;
	}
	ifp = ipv6_add_addr(idev, addr, nullptr, plen, ipv6_addr_scope(addr), flags, valid,
			    preferred);
	if (IS_ERR(ifp)) {
		err = PTR_ERR(ifp);
	} else {
		addrconf_dad_start(ifp);
		in6_ifa_put(ifp);
	}
	rtnl_unlock();
	return err;
}

static inline int ac_del(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_ifaddr *ifp = ac_find(dev, addr);

	if (!ifp)
		return -ENOENT;
	rtnl_lock();
	ipv6_del_addr(ifp);
	rtnl_unlock();
	return 0;
}
