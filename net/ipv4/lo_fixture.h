// Test fixture (test image only): the test image leaves loopback down; a case that routes to or
// binds a loopback address brings it up for its run and leaves it as it found it.
#pragma once
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <norvo/net.h>
#include <norvo/netdevice.h>

struct lo_guard {
	bool was_up;

	__always_inline lo_guard()
	{
		struct net_device *lo = init_net.loopback_dev;

		rtnl_lock();
		was_up = lo->flags & IFF_UP;
		if (!was_up)
			dev_change_flags(lo, lo->flags | IFF_UP);
		rtnl_unlock();
	}
	__always_inline ~lo_guard()
	{
		struct net_device *lo = init_net.loopback_dev;

		if (was_up)
			return;
		rtnl_lock();
		dev_change_flags(lo, lo->flags & ~IFF_UP);
		rtnl_unlock();
	}
};

// A loopback case's listener, connecting socket and accepted child, each released if made.
static inline void lo_release_pair(struct socket *ls, struct socket *cs, struct socket *child)
{
	if (child)
		sock_release(child);
	if (cs)
		sock_release(cs);
	if (ls)
		sock_release(ls);
}
