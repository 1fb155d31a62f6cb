// What the IPv6 multicast files share inside net/ipv6: group membership (mcast.cc), the
// listener-discovery protocol (mcast_mld.cc) and the source filters (mcast_src.cc).
#pragma once
#include <net/if_inet6.h>
#include <net/mld.h>
#include <net/ipv6.h>
#include <net/mcast_filter.h>
#include <norvo/lockdep.h>

struct net;

extern "C" {
// ---- membership (mcast.cc) ----
// Drops one reference on a group record; the last frees it and its interface reference.
void ma_put(struct ifmcaddr6 *mc);

// ---- protocol (mcast_mld.cc) ----
// Version 1 is in force: forced, or a version-1 querier heard recently.
bool mld_in_v1_mode(const struct inet6_dev *idev);
// The report timers of a new group record and of a new interface.
void mld_group_init(struct ifmcaddr6 *mc);
void mld_dev_timers_init(struct inet6_dev *idev);
// Announce a joined group / a left group (the interface is up and the group reportable).
void igmp6_join_group(struct ifmcaddr6 *mc);
void igmp6_leave_group(struct ifmcaddr6 *mc);
// Stops a group's report timer, returning the timer's reference. Group lock held.
void igmp6_group_stop_timer(struct ifmcaddr6 *mc);
// A filter or membership change that version 2 must report.
void mld_ifc_event(struct inet6_dev *idev);
// A re-joined group's left-group record goes; every left-group record goes.
void mld_del_delrec(struct inet6_dev *idev, const struct in6_addr *addr);
void mld_clear_delrec(struct inet6_dev *idev);
// Stops the three interface timers (returning their references) and clears their counters.
void mld_stop_dev_timers(struct inet6_dev *idev);

// ---- source filters (mcast_src.cc) ----
int ip6_mc_add_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		   const struct in6_addr *psfsrc, int delta);
int ip6_mc_del_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		   const struct in6_addr *psfsrc, int delta);
void ip6_mc_clear_src(struct ifmcaddr6 *pmc);
int ip6_mc_leave_src(struct sock *sk, struct ipv6_mc_socklist *iml, struct inet6_dev *idev);
// Frees a source list.
void ip6_sf_list_free(struct ip6_sf_list *psf);
// The interface for a request (ifindex, or by route for 0), returned with its lock held for
// reading; null when there is none usable. Caller holds RCU.
struct inet6_dev *ip6_mc_find_dev_rcu(struct net *net, const struct in6_addr *group, int ifindex);
// One filter of mode sfmode less for source *psfsrc: 1 when the source went to the tomb, 0, or
// -ESRCH. Group lock held.
int ip6_mc_del1_src(struct ifmcaddr6 *pmc, int sfmode, const struct in6_addr *psfsrc);
// The group's filter changed mode. Group lock held.
void ip6_mc_mode_changed(struct ifmcaddr6 *pmc);
}

static_assert((int)MLD2_MODE_IS_INCLUDE == MCF_MODE_IS_INCLUDE &&
	      (int)MLD2_MODE_IS_EXCLUDE == MCF_MODE_IS_EXCLUDE &&
	      (int)MLD2_CHANGE_TO_INCLUDE == MCF_CHANGE_TO_INCLUDE &&
	      (int)MLD2_CHANGE_TO_EXCLUDE == MCF_CHANGE_TO_EXCLUDE &&
	      (int)MLD2_ALLOW_NEW_SOURCES == MCF_ALLOW_NEW_SOURCES &&
	      (int)MLD2_BLOCK_OLD_SOURCES == MCF_BLOCK_OLD_SOURCES);

// IPv6's side of the shared source-filter state.
struct mld_filter_family {
	using group = struct ifmcaddr6;
	using source = struct ip6_sf_list;
	using addr = struct in6_addr;

	static unsigned int &sfmode(group *g) { return g->mca_sfmode; }
	static unsigned int sfmode(const group *g) { return g->mca_sfmode; }
	static unsigned long *sfcount(group *g) { return g->mca_sfcount; }
	static const unsigned long *sfcount(const group *g) { return g->mca_sfcount; }
	static source *&sources(group *g) { return g->mca_sources; }
	static source *&tomb(group *g) { return g->mca_tomb; }
	static bool gsquery(const group *g) { return g->mca_flags & MAF_GSQUERY; }
	static unsigned char qrv(const group *g) { return g->idev->mc_qrv; }
	static addr *src_addr(source *s) { return &s->sf_addr; }
	static bool same(const addr *a, const addr *b) { return ipv6_addr_equal(a, b); }
	static void first_user(group *) {}
	static int del1(group *g, int sfmode, const addr *a) { return ip6_mc_del1_src(g, sfmode, a); }
	static void mode_changed(group *g) { ip6_mc_mode_changed(g); }
	static void ifc_event(group *g) { mld_ifc_event(g->idev); }
};
using mld_filter = mcast_filter<mld_filter_family>;
