// What the halves of the link messages (rtnl_link.cc, rtnl_link_change.cc) share. Private to
// net/core; everything here is used under RTNL.
#ifndef NET_CORE_RTNL_LINK_INTERNAL_H
#define NET_CORE_RTNL_LINK_INTERNAL_H

#include <net/rtnetlink.h>
#include <net/rtnl_link.h>
#include <norvo/netdevice.h>
#include <norvo/if_link.h>

extern "C" {

extern const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1];
extern const struct nla_policy ifla_vf_policy[IFLA_VF_MAX + 1];
extern const struct nla_policy ifla_port_policy[IFLA_PORT_MAX + 1];

const struct rtnl_af_ops *rtnl_af_lookup(int family);
struct net_device *rtnl_find_dev(struct net *net, const struct ifinfomsg *ifm,
				 const char *ifname);

} // extern "C"

#endif
