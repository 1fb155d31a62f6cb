// The classic interface ioctls of IPv4 (address, peer, broadcast and netmask of a device or of
// an alias label such as "eth0:1", and alias removal through the flags request) and the IPv4
// records of the interface list.
//
// The request comes from user space: it is copied in once, its name is cut to the buffer and
// every address is checked before it reaches the address list. All changes run under RTNL,
// taken here.
#include <norvo/inetdevice.h>
#include <norvo/if.h>
#include <norvo/in.h>
#include <net/ip_fib.h>
#include <norvo/sockios.h>
#include <norvo/netdevice.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <net/rtnetlink.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>

// The prefix length of an address's class: 0 for 0.0.0.0/8, 8, 16 or 24 for classes A, B and C;
// -1 for multicast and the reserved class E, which no interface may carry.
static int inet_abc_len(__be32 addr)
{
	u32 haddr = ntohl(addr);

	if (!(haddr & 0xff000000))
		return 0;
	if (!(haddr & 0x80000000))
		return 8;
	if ((haddr & 0xc0000000) == 0x80000000)
		return 16;
	if ((haddr & 0xe0000000) == 0xc0000000)
		return 24;
	return -1;
}

static struct sockaddr_in *ifr_sin(struct ifreq *ifr)
{
	return (struct sockaddr_in *)&ifr->ifr_addr;
}

static int devinet_set_addr(struct net_device *dev, struct in_device *in_dev,
			    struct in_ifaddr **ifap, struct in_ifaddr *ifa, const char *name,
			    bool alias, __be32 addr)
{
	int len = inet_abc_len(addr);

	if (len < 0)
		return -EINVAL;
	if (!ifa) {
		ifa = inet_alloc_ifa();
		if (!ifa)
			return -ENOBUFS;
		memcpy(ifa->ifa_label, alias ? name : dev->name, IFNAMSIZ);
		ifa->ifa_label[IFNAMSIZ - 1] = 0;
	} else {
		if (ifa->ifa_local == addr)
			return 0;
		inet_del_ifa(in_dev, ifap, 0);
		ifa->ifa_broadcast = 0;
		ifa->ifa_scope = 0;
	}

	ifa->ifa_address = ifa->ifa_local = addr;
	if (!(dev->flags & IFF_POINTOPOINT)) {
		ifa->ifa_prefixlen = (unsigned char)len;
		ifa->ifa_mask = inet_make_mask(len);
		if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
			ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
	} else {
		ifa->ifa_prefixlen = 32;
		ifa->ifa_mask = inet_make_mask(32);
	}
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);

	if (!in_dev) {
		inet_free_ifa(ifa);
		return -ENOBUFS;
	}
	ipv4_devconf_setall(in_dev);
	neigh_parms_data_state_setall(in_dev->arp_parms);
	if (!ifa->ifa_dev) {
		in_dev_hold(in_dev);
		ifa->ifa_dev = in_dev;
	}
	if ((ntohl(ifa->ifa_local) >> 24) == 127)
		ifa->ifa_scope = RT_SCOPE_HOST;
	return inet_insert_ifa(ifa);
}

int devinet_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct ifreq ifr;
	struct sockaddr_in sin_orig;
	struct sockaddr_in *sin = ifr_sin(&ifr);
	struct in_device *in_dev = nullptr;
	struct in_ifaddr **ifap = nullptr, *ifa = nullptr;
	struct net_device *dev;
	char *colon;
	bool tryaddrmatch = false;
	int ret = -EFAULT;

	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		goto out;
	ifr.ifr_name[IFNAMSIZ - 1] = 0;
	memcpy(&sin_orig, sin, sizeof(*sin));

	colon = strchr(ifr.ifr_name, ':');
	if (colon)
		*colon = 0;
	dev_load(net, ifr.ifr_name);

	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFNETMASK:
		// A caller that names an address of family AF_INET asks about that address of the
		// label; any other family asks about the label's first address.
		tryaddrmatch = sin_orig.sin_family == AF_INET;
		memset(sin, 0, sizeof(*sin));
		sin->sin_family = AF_INET;
		break;
	case SIOCSIFFLAGS:
		ret = -EPERM;
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			goto out;
		break;
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFNETMASK:
		ret = -EPERM;
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			goto out;
		ret = -EINVAL;
		if (sin->sin_family != AF_INET)
			goto out;
		break;
	default:
		ret = -EINVAL;
		goto out;
	}

	rtnl_lock();
	ret = -ENODEV;
	dev = __dev_get_by_name(net, ifr.ifr_name);
	if (!dev)
		goto done;
	if (colon)
		*colon = ':';

	in_dev = __in_dev_get_rtnl(dev);
	if (in_dev) {
		if (tryaddrmatch) {
			for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
				if (!strcmp(ifr.ifr_name, ifa->ifa_label) &&
				    sin_orig.sin_addr.s_addr == ifa->ifa_local)
					break;
		}
		if (!ifa) {
			for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
				if (!strcmp(ifr.ifr_name, ifa->ifa_label))
					break;
		}
	}

	ret = -EADDRNOTAVAIL;
	if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
		goto done;

	switch (cmd) {
	case SIOCGIFADDR:
		sin->sin_addr.s_addr = ifa->ifa_local;
		goto rarok;
	case SIOCGIFBRDADDR:
		sin->sin_addr.s_addr = ifa->ifa_broadcast;
		goto rarok;
	case SIOCGIFDSTADDR:
		sin->sin_addr.s_addr = ifa->ifa_address;
		goto rarok;
	case SIOCGIFNETMASK:
		sin->sin_addr.s_addr = ifa->ifa_mask;
		goto rarok;

	case SIOCSIFFLAGS:
		if (colon) {
			ret = -EADDRNOTAVAIL;
			if (!ifa)
				break;
			ret = 0;
			if (!(ifr.ifr_flags & IFF_UP))
				inet_del_ifa(in_dev, ifap, 1);
			break;
		}
		ret = dev_change_flags(dev, (unsigned int)(unsigned short)ifr.ifr_flags);
		break;

	case SIOCSIFADDR:
		ret = devinet_set_addr(dev, in_dev, ifap, ifa, ifr.ifr_name, colon != nullptr,
				       sin->sin_addr.s_addr);
		break;

	case SIOCSIFBRDADDR:
		ret = 0;
		if (ifa->ifa_broadcast != sin->sin_addr.s_addr) {
			inet_del_ifa(in_dev, ifap, 0);
			ifa->ifa_broadcast = sin->sin_addr.s_addr;
			inet_insert_ifa(ifa);
		}
		break;

	case SIOCSIFDSTADDR:
		ret = 0;
		if (ifa->ifa_address == sin->sin_addr.s_addr)
			break;
		ret = -EINVAL;
		if (inet_abc_len(sin->sin_addr.s_addr) < 0)
			break;
		ret = 0;
		inet_del_ifa(in_dev, ifap, 0);
		ifa->ifa_address = sin->sin_addr.s_addr;
		inet_insert_ifa(ifa);
		break;

	case SIOCSIFNETMASK: {
		__be32 mask = sin->sin_addr.s_addr;

		ret = -EINVAL;
		if (inet_mask_bad(mask))
			break;
		ret = 0;
		if (ifa->ifa_mask == mask)
			break;
		inet_del_ifa(in_dev, ifap, 0);
		// A broadcast address that was derived from the old mask follows the new one; one
		// set by hand stays.
		if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
		    ifa->ifa_broadcast == (ifa->ifa_local | ~ifa->ifa_mask)) {
			ifa->ifa_broadcast = ifa->ifa_local | ~mask;
		}
		ifa->ifa_mask = mask;
		ifa->ifa_prefixlen = (unsigned char)inet_mask_len(mask);
		inet_insert_ifa(ifa);
		break;
	}
	}
done:
	rtnl_unlock();
out:
	return ret;
rarok:
	rtnl_unlock();
	ret = copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
	goto out;
}
EXPORT_SYMBOL(devinet_ioctl);

// One interface-list record per address, in list order, named by the address's label.
int inet_gifconf(struct net_device *dev, char __user *buf, int len)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct in_ifaddr *ifa;
	struct ifreq ifr;
	int done = 0;

	if (!in_dev)
		return 0;
	in_dev_for_each_ifa(ifa, in_dev) {
		if (!buf) {
			done += (int)sizeof(ifr);
			continue;
		}
		if (len < (int)sizeof(ifr))
			break;
		memset(&ifr, 0, sizeof(ifr));
		strcpy(ifr.ifr_name, ifa->ifa_label);
		ifr_sin(&ifr)->sin_family = AF_INET;
		ifr_sin(&ifr)->sin_addr.s_addr = ifa->ifa_local;
		if (copy_to_user(buf, &ifr, sizeof(ifr)))
			return -EFAULT;
		buf += sizeof(ifr);
		len -= (int)sizeof(ifr);
		done += (int)sizeof(ifr);
	}
	return done;
}
