// The source filters of IPv4 groups joined on a device: the per-source filter counts that every
// socket's filter adds to, the group's mode derived from them, and the state-change reports a
// change of either schedules.
//
// Locking: the group's lock guards its counts and source lists; the device's group list is read
// under RCU to find the group.
#include "igmp_internal.h"
#include <norvo/inetdevice.h>
#include <norvo/export.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <net/route.h>

// 1 when the removed source went to the tomb, 0, or -ESRCH.
int ip_mc_del1_src(struct ip_mc_list *pmc, int sfmode, const __be32 *psfsrc)
{
	struct ip_sf_list *psf, *psf_prev;
	int rv = 0;

	lockdep_assert_held(&pmc->lock);
	psf = igmp_filter::sf_find(pmc->sources, psfsrc, &psf_prev);
	if (!psf || psf->sf_count[sfmode] == 0)
		return -ESRCH;
	psf->sf_count[sfmode]--;
	if (psf->sf_count[sfmode] == 0)
		ip_rt_multicast_event(pmc->interface);
	if (!psf->sf_count[MCAST_INCLUDE] && !psf->sf_count[MCAST_EXCLUDE]) {
		struct in_device *in_dev = pmc->interface;

		if (psf_prev)
			psf_prev->sf_next = psf->sf_next;
		else
			pmc->sources = psf->sf_next;
		if (psf->sf_oldin && igmp_version(in_dev) == 3) {
			psf->sf_crcount = (unsigned char)igmp_qrv_of(in_dev);
			psf->sf_next = pmc->tomb;
			pmc->tomb = psf;
			rv = 1;
		} else {
			kfree(psf);
		}
	}
	return rv;
}

// The filter changed mode: every source's pending change is superseded by mode-change reports.
void ip_mc_mode_changed(struct ip_mc_list *pmc)
{
	struct in_device *in_dev = pmc->interface;

	lockdep_assert_held(&pmc->lock);
	pmc->crcount = (unsigned char)igmp_qrv_of(in_dev);
	in_dev->mr_ifc_count = pmc->crcount;
	for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
		psf->sf_crcount = 0;
	igmp_ifc_event(in_dev);
}

// One socket's filter change reaches the device's group of *pmca under the group's lock.
static int ip_mc_change_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount,
			    __be32 *psfsrc, int delta, bool add)
{
	struct ip_mc_list *pmc;
	int err;

	if (!in_dev)
		return -ENODEV;
	rcu_read_lock();
	pmc = ip_mc_find_group_rcu(in_dev, *pmca);
	if (!pmc) {
		rcu_read_unlock();
		return -ESRCH;
	}
	spin_lock_bh(&pmc->lock);
	rcu_read_unlock();
	if (add)
		err = igmp_filter::add_src(pmc, sfmode, sfcount, psfsrc, delta);
	else
		err = igmp_filter::del_src(pmc, sfmode, sfcount, psfsrc, delta);
	spin_unlock_bh(&pmc->lock);
	return err;
}

int ip_mc_del_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount,
		  __be32 *psfsrc, int delta)
{
	return ip_mc_change_src(in_dev, pmca, sfmode, sfcount, psfsrc, delta, false);
}

int ip_mc_add_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount,
		  __be32 *psfsrc, int delta)
{
	return ip_mc_change_src(in_dev, pmca, sfmode, sfcount, psfsrc, delta, true);
}
