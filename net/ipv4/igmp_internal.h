// What the IGMP files share inside net/ipv4: the group-list walk, the version in force and the
// source-filter state of a group (igmp_src.cc).
#pragma once
#include <norvo/igmp.h>
#include <norvo/inetdevice.h>
#include <norvo/lockdep.h>
#include <net/mcast_filter.h>
#include <net/route.h>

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
// The robustness variable in force on the device.
int igmp_qrv_of(const struct in_device *in_dev);
// A filter or membership change that version 3 must report.
void igmp_ifc_event(struct in_device *in_dev);
// The device's group for addr, or null; caller holds RCU.
struct ip_mc_list *ip_mc_find_group_rcu(struct in_device *in_dev, __be32 addr);
// One filter of mode sfmode less for source *psfsrc: 1 when the source went to the tomb, 0, or
// -ESRCH. Group lock held.
int ip_mc_del1_src(struct ip_mc_list *pmc, int sfmode, const __be32 *psfsrc);
// The group's filter changed mode. Group lock held.
void ip_mc_mode_changed(struct ip_mc_list *pmc);
}

static_assert((int)IGMPV3_MODE_IS_INCLUDE == MCF_MODE_IS_INCLUDE &&
	      (int)IGMPV3_MODE_IS_EXCLUDE == MCF_MODE_IS_EXCLUDE &&
	      (int)IGMPV3_CHANGE_TO_INCLUDE == MCF_CHANGE_TO_INCLUDE &&
	      (int)IGMPV3_CHANGE_TO_EXCLUDE == MCF_CHANGE_TO_EXCLUDE &&
	      (int)IGMPV3_ALLOW_NEW_SOURCES == MCF_ALLOW_NEW_SOURCES &&
	      (int)IGMPV3_BLOCK_OLD_SOURCES == MCF_BLOCK_OLD_SOURCES);

// IPv4's side of the shared source-filter state.
struct igmp_filter_family {
	using group = struct ip_mc_list;
	using source = struct ip_sf_list;
	using addr = __be32;

	static unsigned int &sfmode(group *g) { return g->sfmode; }
	static unsigned int sfmode(const group *g) { return g->sfmode; }
	static unsigned long *sfcount(group *g) { return g->sfcount; }
	static const unsigned long *sfcount(const group *g) { return g->sfcount; }
	static source *&sources(group *g) { return g->sources; }
	static source *&tomb(group *g) { return g->tomb; }
	static bool gsquery(const group *g) { return g->gsquery; }
	static int qrv(const group *g) { return g->interface->mr_qrv; }
	static addr *src_addr(source *s) { return &s->sf_inaddr; }
	static bool same(const addr *a, const addr *b) { return *a == *b; }
	// The routing cache's multicast view changes with the sources a device wants.
	static void first_user(group *g) { ip_rt_multicast_event(g->interface); }
	static int del1(group *g, int sfmode, const addr *a) { return ip_mc_del1_src(g, sfmode, a); }
	static void mode_changed(group *g) { ip_mc_mode_changed(g); }
	static void ifc_event(group *g) { igmp_ifc_event(g->interface); }
};
using igmp_filter = mcast_filter<igmp_filter_family>;
