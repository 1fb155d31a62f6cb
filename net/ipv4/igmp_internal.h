// What the IGMP files share inside net/ipv4: the group-list walk and the version in force.
#pragma once
#include <norvo/igmp.h>
#include <norvo/inetdevice.h>

// Walks a device's joined groups; caller holds RCU.
#define for_each_pmc_rcu(in_dev, pmc)                                     \
	for (pmc = rcu_dereference((in_dev)->mc_list); pmc != nullptr; \
	     pmc = rcu_dereference(pmc->next_rcu))

struct net;

extern "C" {
// 1, 2 or 3: forced by "all" or the device, else what a querier was last heard speaking.
int igmp_version(struct in_device *in_dev);
// /proc/net/igmp and /proc/net/mcfilter of a namespace.
int igmp_proc_init(struct net *net);
void igmp_proc_exit(struct net *net);
}
