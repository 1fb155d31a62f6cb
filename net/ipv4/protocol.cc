// The two tables indexed by the IPv4 header's protocol byte: the receive handler of each upper
// protocol (inet_protos) and its segmentation/coalescing handlers (inet_offloads).
//
// Readers run in the receive softirq and load a slot under RCU with no lock. Writers swap a slot
// with compare-and-exchange, so two registrations for one number cannot both win; removal waits
// a grace period before returning so that the caller may free the record it registered.
#include <net/protocol.h>
#include <norvo/netdevice.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <asm/cmpxchg.h>

struct net_protocol *inet_protos[MAX_INET_PROTOS];
EXPORT_SYMBOL(inet_protos);
struct net_offload *inet_offloads[MAX_INET_PROTOS];
EXPORT_SYMBOL(inet_offloads);

int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol)
{
	struct net_protocol *p = const_cast<struct net_protocol *>(prot);

	// Receive handlers run for every namespace; one that keeps global state would leak
	// packets across namespaces.
	if (!prot->netns_ok) {
		pr_err("Protocol %u is not namespace aware, cannot register.\n", protocol);
		return -EINVAL;
	}
	return cmpxchg(&inet_protos[protocol], (struct net_protocol *)nullptr, p) == nullptr ? 0 : -1;
}
EXPORT_SYMBOL(inet_add_protocol);

int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol)
{
	struct net_protocol *p = const_cast<struct net_protocol *>(prot);
	int ret;

	ret = cmpxchg(&inet_protos[protocol], p, (struct net_protocol *)nullptr) == p ? 0 : -1;
	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(inet_del_protocol);

int inet_add_offload(const struct net_offload *prot, unsigned char protocol)
{
	struct net_offload *p = const_cast<struct net_offload *>(prot);

	return cmpxchg(&inet_offloads[protocol], (struct net_offload *)nullptr, p) == nullptr ? 0 : -1;
}
EXPORT_SYMBOL(inet_add_offload);

int inet_del_offload(const struct net_offload *prot, unsigned char protocol)
{
	struct net_offload *p = const_cast<struct net_offload *>(prot);
	int ret;

	ret = cmpxchg(&inet_offloads[protocol], p, (struct net_offload *)nullptr) == p ? 0 : -1;
	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(inet_del_offload);
