// The IPv6 next-header registries: receive handlers (inet6_protos) and offload handlers
// (inet6_offloads), one slot per next-header value.
//
// Readers load a slot under RCU without a lock. Writers swap a slot with a single
// compare-and-exchange, so two registrations for one value cannot both succeed; removal waits a
// network grace period so that the caller may free the handler afterwards.
#include <net/protocol.h>
#include <norvo/atomic.h>
#include <norvo/netdevice.h>
#include <norvo/export.h>

const struct inet6_protocol *inet6_protos[MAX_INET_PROTOS];
EXPORT_SYMBOL(inet6_protos);

const struct net_offload *inet6_offloads[MAX_INET_PROTOS];
EXPORT_SYMBOL(inet6_offloads);

int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char num)
{
	return cmpxchg(&inet6_protos[num], (const struct inet6_protocol *)nullptr, prot) == nullptr ? 0
													: -1;
}
EXPORT_SYMBOL(inet6_add_protocol);

int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char num)
{
	int ret = cmpxchg(&inet6_protos[num], prot, (const struct inet6_protocol *)nullptr) == prot ? 0
													   : -1;

	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(inet6_del_protocol);

int inet6_add_offload(const struct net_offload *prot, unsigned char num)
{
	return cmpxchg(&inet6_offloads[num], (const struct net_offload *)nullptr, prot) == nullptr ? 0
												  : -1;
}
EXPORT_SYMBOL(inet6_add_offload);

int inet6_del_offload(const struct net_offload *prot, unsigned char num)
{
	int ret = cmpxchg(&inet6_offloads[num], prot, (const struct net_offload *)nullptr) == prot ? 0
													 : -1;

	synchronize_net();
	return ret;
}
EXPORT_SYMBOL(inet6_del_offload);
