// What the parts of the IPv4 device configuration (devinet.cc, devinet_sysctl.cc,
// devinet_netconf.cc) share. Private to net/ipv4.
#ifndef NET_IPV4_DEVINET_INTERNAL_H
#define NET_IPV4_DEVINET_INTERNAL_H

#include <norvo/inetdevice.h>
#include <norvo/sysctl.h>
#include <net/netlink.h>

extern "C" {

// The initial namespace's "all" block.
extern struct ipv4_devconf ipv4_devconf;

int devinet_sysctl_register(struct in_device *idev);
void devinet_sysctl_unregister(struct in_device *idev);
int __devinet_sysctl_register(struct net *net, const char *dev_name, struct ipv4_devconf *p);
void __devinet_sysctl_unregister(struct ipv4_devconf *cnf);
// net.ipv4.ip_forward and the end of its table.
extern struct ctl_table ctl_forward_entry[2];

int inet_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh);
int inet_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb);

} // extern "C"

#endif
