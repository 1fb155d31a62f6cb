// IPv4 multicast membership of devices and sockets.
#pragma once
#include <norvo/types.h>

struct in_device;
struct in_ifaddr;
struct net;

// STAND-IN: the multicast code keeps each device's groups, their IGMP timers and reports, and
// each socket's memberships and source filters; only the calls the address code makes are
// here, and they change nothing.
extern "C" {
void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_unmap(struct in_device *in_dev);
void ip_mc_remap(struct in_device *in_dev);
int ip_mc_autojoin_config(struct net *net, bool join, const struct in_ifaddr *ifa);
// Whether this host is a member of group mc_addr on the device (for source src_addr and
// protocol proto); caller holds RCU.
int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto);
}
