// The indirection through which any IPv6 code sends an ICMPv6 error without linking to the
// ICMPv6 code: ICMPv6 installs its sender at start-up, everybody else calls icmpv6_send.
//
// The pointer is read under RCU and swapped with compare-and-exchange; removal waits a network
// grace period, so no CPU still runs the old sender when the call returns.
#include <norvo/icmpv6.h>
#include <norvo/netdevice.h>
#include <norvo/rcupdate.h>
#include <norvo/atomic.h>
#include <norvo/export.h>
#include <norvo/errno.h>

ip6_icmp_send_t *ip6_icmp_send; // (r) RCU, (w) cmpxchg

int inet6_register_icmp_sender(ip6_icmp_send_t *fn)
{
	return cmpxchg(&ip6_icmp_send, (ip6_icmp_send_t *)nullptr, fn) == nullptr ? 0 : -EBUSY;
}
EXPORT_SYMBOL(inet6_register_icmp_sender);

int inet6_unregister_icmp_sender(ip6_icmp_send_t *fn)
{
	int ret = cmpxchg(&ip6_icmp_send, fn, (ip6_icmp_send_t *)nullptr) == fn ? 0 : -EINVAL;

	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(inet6_unregister_icmp_sender);

void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info)
{
	ip6_icmp_send_t *send;

	rcu_read_lock();
	send = rcu_dereference(ip6_icmp_send);
	if (send)
		send(skb, type, code, info);
	rcu_read_unlock();
}
EXPORT_SYMBOL(icmpv6_send);
