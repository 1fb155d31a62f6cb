// IPv6 multicast source filters: each socket membership's own list (block, unblock, join and
// leave a source, replace or read the whole filter) and their merge into each interface
// group's source list, whose changes become listener reports.
//
// Invariant: an interface group's mca_sfcount[mode] counts every membership of that mode
// (with or without sources), and each source's sf_count[mode] the memberships of that mode
// naming it; a membership's list and mode change together with those counts.
//
// Locking: socket-level changes run under RTNL and the socket lock, with the membership's
// sflock held for writing while its list or mode changes (inet6_mc_check reads under it).
// Interface-level changes hold the inet6_dev lock for reading and the group's mca_lock; their
// allocations are atomic. Order: inet6_dev lock, then sflock, then mca_lock.
#include "mcast_internal.h"
#include <net/mld.h>
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/in6.h>
#include <norvo/in.h>
#include <norvo/uaccess.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/export.h>
#include <norvo/errno.h>

void ip6_sf_list_free(struct ip6_sf_list *psf)
{
	mld_filter::list_free(psf);
}

// ---- interface groups -------------------------------------------------------------------------

// 1 when the removed source went to the tomb, 0, or -ESRCH. Group lock held.
int ip6_mc_del1_src(struct ifmcaddr6 *pmc, int sfmode, const struct in6_addr *psfsrc)
{
	struct ip6_sf_list *psf, *psf_prev;
	struct inet6_dev *idev = pmc->idev;

	lockdep_assert_held(&pmc->mca_lock);
	psf = mld_filter::sf_find(pmc->mca_sources, psfsrc, &psf_prev);
	if (!psf || psf->sf_count[sfmode] == 0)
		return -ESRCH;
	psf->sf_count[sfmode]--;
	if (psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE])
		return 0;
	if (psf_prev)
		psf_prev->sf_next = psf->sf_next;
	else
		pmc->mca_sources = psf->sf_next;
	if (psf->sf_oldin && !(pmc->mca_flags & MAF_NOREPORT) && !mld_in_v1_mode(idev)) {
		// One tomb record per source: an older one is refreshed instead of doubled.
		struct ip6_sf_list *dpsf = mld_filter::sf_find(pmc->mca_tomb, psfsrc, nullptr);

		if (dpsf) {
			dpsf->sf_crcount = idev->mc_qrv;
			kfree(psf);
		} else {
			psf->sf_crcount = idev->mc_qrv;
			psf->sf_next = pmc->mca_tomb;
			pmc->mca_tomb = psf;
		}
		return 1;
	}
	kfree(psf);
	return 0;
}

// The filter changed mode: every source's pending change is superseded by mode-change records.
void ip6_mc_mode_changed(struct ifmcaddr6 *pmc)
{
	struct inet6_dev *idev = pmc->idev;

	lockdep_assert_held(&pmc->mca_lock);
	pmc->mca_crcount = idev->mc_qrv;
	idev->mc_ifc_count = pmc->mca_crcount;
	for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
		psf->sf_crcount = 0;
	mld_ifc_event(idev);
}

static struct ifmcaddr6 *ip6_mc_find_group(struct inet6_dev *idev, const struct in6_addr *addr)
{
	for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next)
		if (ipv6_addr_equal(&pmc->mca_addr, addr))
			return pmc;
	return nullptr;
}

static int __ip6_mc_change_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode,
			       int sfcount, const struct in6_addr *psfsrc, int delta, bool add)
{
	struct ifmcaddr6 *pmc;
	int err;

	pmc = ip6_mc_find_group(idev, pmca);
	if (!pmc)
		return -ESRCH;
	spin_lock_bh(&pmc->mca_lock);
	if (add)
		err = mld_filter::add_src(pmc, sfmode, sfcount, psfsrc, delta);
	else
		err = mld_filter::del_src(pmc, sfmode, sfcount, psfsrc, delta);
	spin_unlock_bh(&pmc->mca_lock);
	return err;
}

// As ip6_mc_del_src, with the interface lock held for reading.
static int __ip6_mc_del_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode,
			    int sfcount, const struct in6_addr *psfsrc, int delta)
{
	return __ip6_mc_change_src(idev, pmca, sfmode, sfcount, psfsrc, delta, false);
}

// As ip6_mc_add_src, with the interface lock held for reading.
static int __ip6_mc_add_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode,
			    int sfcount, const struct in6_addr *psfsrc, int delta)
{
	return __ip6_mc_change_src(idev, pmca, sfmode, sfcount, psfsrc, delta, true);
}

static int ip6_mc_change_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode,
			     int sfcount, const struct in6_addr *psfsrc, int delta, bool add)
{
	int err;

	if (!idev)
		return -ENODEV;
	read_lock_bh(&idev->lock);
	err = __ip6_mc_change_src(idev, pmca, sfmode, sfcount, psfsrc, delta, add);
	read_unlock_bh(&idev->lock);
	return err;
}

int ip6_mc_add_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		   const struct in6_addr *psfsrc, int delta)
{
	return ip6_mc_change_src(idev, pmca, sfmode, sfcount, psfsrc, delta, true);
}

int ip6_mc_del_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
		   const struct in6_addr *psfsrc, int delta)
{
	return ip6_mc_change_src(idev, pmca, sfmode, sfcount, psfsrc, delta, false);
}

// Back to an any-source membership: no sources, exclude mode with one exclude user.
void ip6_mc_clear_src(struct ifmcaddr6 *pmc)
{
	struct ip6_sf_list *tomb, *sources;

	spin_lock_bh(&pmc->mca_lock);
	tomb = pmc->mca_tomb;
	sources = pmc->mca_sources;
	pmc->mca_tomb = nullptr;
	pmc->mca_sources = nullptr;
	pmc->mca_sfmode = MCAST_EXCLUDE;
	pmc->mca_sfcount[MCAST_INCLUDE] = 0;
	pmc->mca_sfcount[MCAST_EXCLUDE] = 1;
	spin_unlock_bh(&pmc->mca_lock);
	ip6_sf_list_free(tomb);
	ip6_sf_list_free(sources);
}

// ---- socket memberships -----------------------------------------------------------------------

struct inet6_dev *ip6_mc_find_dev_rcu(struct net *net, const struct in6_addr *group, int ifindex)
{
	struct net_device *dev = nullptr;
	struct inet6_dev *idev;

	if (ifindex == 0) {
		struct rt6_info *rt = rt6_lookup(net, group, nullptr, 0, 0);

		if (rt) {
			dev = rt->dst.dev;
			dst_release(&rt->dst);
		}
	} else {
		dev = dev_get_by_index_rcu(net, ifindex);
	}
	if (!dev)
		return nullptr;
	idev = __in6_dev_get(dev);
	if (!idev)
		return nullptr;
	read_lock_bh(&idev->lock);
	if (idev->dead) {
		read_unlock_bh(&idev->lock);
		return nullptr;
	}
	return idev;
}

static void ip6_mc_put_dev_rcu(struct inet6_dev *idev)
{
	read_unlock_bh(&idev->lock);
	rcu_read_unlock();
}

// The socket's first membership of group: on exactly ifindex, or with any_if on any interface
// when ifindex is 0.
static struct ipv6_mc_socklist *ip6_mc_sk_find(struct sock *sk, const struct in6_addr *group,
					      int ifindex, bool any_if)
{
	struct ipv6_mc_socklist *pmc;

	for (pmc = inet6_sk(sk)->ipv6_mc_list; pmc; pmc = pmc->next) {
		if (ifindex || !any_if) {
			if (pmc->ifindex != ifindex)
				continue;
		}
		if (ipv6_addr_equal(&pmc->addr, group))
			return pmc;
	}
	return nullptr;
}

static void ip6_sf_socklist_free(struct sock *sk, struct ip6_sf_socklist *psl)
{
	if (psl)
		sock_kfree_s(sk, psl, (int)IP6_SFLSIZE(psl->sl_max));
}

int ip6_mc_leave_src(struct sock *sk, struct ipv6_mc_socklist *iml, struct inet6_dev *idev)
{
	struct ip6_sf_socklist *psl;
	int err;

	write_lock_bh(&iml->sflock);
	psl = iml->sflist;
	if (psl)
		err = ip6_mc_del_src(idev, &iml->addr, (int)iml->sfmode, (int)psl->sl_count,
				     psl->sl_addr, 0);
	else
		err = ip6_mc_del_src(idev, &iml->addr, (int)iml->sfmode, 0, nullptr, 0);
	iml->sflist = nullptr;
	write_unlock_bh(&iml->sflock);
	ip6_sf_socklist_free(sk, psl);
	return err;
}

int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr)
{
	const struct in6_addr *group = &((struct sockaddr_in6 *)&pgsr->gsr_group)->sin6_addr;
	const struct in6_addr *source = &((struct sockaddr_in6 *)&pgsr->gsr_source)->sin6_addr;
	struct net *net = sock_net(sk);
	struct ipv6_mc_socklist *pmc;
	struct ip6_sf_socklist *psl;
	struct inet6_dev *idev;
	bool leavegroup = false;
	unsigned int i;
	int err;

	ASSERT_RTNL();

	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	rcu_read_lock();
	idev = ip6_mc_find_dev_rcu(net, group, (int)pgsr->gsr_interface);
	if (!idev) {
		rcu_read_unlock();
		return -ENODEV;
	}
	pmc = ip6_mc_sk_find(sk, group, (int)pgsr->gsr_interface, true);
	if (!pmc) {
		err = -EINVAL;
		goto done;
	}
	// With interface 0 the membership may be on another interface than the route for the
	// group names: its own interface's group is the one to change.
	if (pmc->ifindex != idev->dev->ifindex) {
		read_unlock_bh(&idev->lock);
		idev = ip6_mc_find_dev_rcu(net, group, pmc->ifindex);
		if (!idev) {
			rcu_read_unlock();
			return -ENODEV;
		}
	}

	write_lock_bh(&pmc->sflock);
	psl = pmc->sflist;
	if (psl) {
		err = -EINVAL;
		if ((int)pmc->sfmode != omode)
			goto done_unlock;
	} else if ((int)pmc->sfmode != omode) {
		// A membership without sources may change its mode.
		__ip6_mc_add_src(idev, group, omode, 0, nullptr, 0);
		__ip6_mc_del_src(idev, group, (int)pmc->sfmode, 0, nullptr, 0);
		pmc->sfmode = (unsigned int)omode;
	}

	if (!add) {
		err = -EADDRNOTAVAIL;
		if (!psl)
			goto done_unlock;
		for (i = 0; i < psl->sl_count; i++)
			if (ipv6_addr_equal(&psl->sl_addr[i], source))
				break;
		if (i == psl->sl_count)
			goto done_unlock;
		// An include filter with no source left is no membership at all.
		if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
			leavegroup = true;
			goto done_unlock;
		}
		__ip6_mc_del_src(idev, group, omode, 1, source, 1);
		for (unsigned int j = i + 1; j < psl->sl_count; j++)
			psl->sl_addr[j - 1] = psl->sl_addr[j];
		psl->sl_count--;
		err = 0;
		goto done_unlock;
	}

	err = -ENOBUFS;
	if (psl && psl->sl_count >= (unsigned int)READ_ONCE(sysctl_mld_max_msf))
		goto done_unlock;
	err = -EADDRNOTAVAIL;
	for (i = 0; psl && i < psl->sl_count; i++)
		if (ipv6_addr_equal(&psl->sl_addr[i], source))
			goto done_unlock;
	if (!psl || psl->sl_count == psl->sl_max) {
		unsigned int count = IP6_SFBLOCK + (psl ? psl->sl_max : 0);
		struct ip6_sf_socklist *newpsl =
			(struct ip6_sf_socklist *)sock_kmalloc(sk, (int)IP6_SFLSIZE(count), GFP_ATOMIC);

		err = -ENOBUFS;
		if (!newpsl)
			goto done_unlock;
		newpsl->sl_max = count;
		newpsl->sl_count = 0;
		if (psl) {
			for (i = 0; i < psl->sl_count; i++)
				newpsl->sl_addr[i] = psl->sl_addr[i];
			newpsl->sl_count = psl->sl_count;
			ip6_sf_socklist_free(sk, psl);
		}
		pmc->sflist = psl = newpsl;
	}
	// The socket's list and the interface agree or neither changes.
	err = __ip6_mc_add_src(idev, group, omode, 1, source, 1);
	if (err)
		goto done_unlock;
	psl->sl_addr[psl->sl_count++] = *source;
done_unlock:
	write_unlock_bh(&pmc->sflock);
done:
	ip6_mc_put_dev_rcu(idev);
	if (leavegroup)
		err = ipv6_sock_mc_drop(sk, (int)pgsr->gsr_interface, group);
	return err;
}
EXPORT_SYMBOL(ip6_mc_source);

int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf)
{
	const struct in6_addr *group = &((struct sockaddr_in6 *)&gsf->gf_group)->sin6_addr;
	struct ip6_sf_socklist *newpsl, *psl;
	struct ipv6_mc_socklist *pmc;
	struct inet6_dev *idev;
	bool leavegroup = false;
	int mode = (int)gsf->gf_fmode;
	int err;

	ASSERT_RTNL();

	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	if (gsf->gf_fmode != MCAST_INCLUDE && gsf->gf_fmode != MCAST_EXCLUDE)
		return -EINVAL;
	rcu_read_lock();
	idev = ip6_mc_find_dev_rcu(sock_net(sk), group, (int)gsf->gf_interface);
	if (!idev) {
		rcu_read_unlock();
		return -ENODEV;
	}
	err = 0;
	if (mode == MCAST_INCLUDE && gsf->gf_numsrc == 0) {
		leavegroup = true;
		goto done;
	}
	pmc = ip6_mc_sk_find(sk, group, (int)gsf->gf_interface, false);
	if (!pmc) {
		err = -EINVAL;
		goto done;
	}
	if (gsf->gf_numsrc) {
		newpsl = (struct ip6_sf_socklist *)sock_kmalloc(sk, (int)IP6_SFLSIZE(gsf->gf_numsrc),
								GFP_ATOMIC);
		err = -ENOBUFS;
		if (!newpsl)
			goto done;
		newpsl->sl_max = newpsl->sl_count = gsf->gf_numsrc;
		for (unsigned int i = 0; i < newpsl->sl_count; i++)
			newpsl->sl_addr[i] = ((struct sockaddr_in6 *)&gsf->gf_slist[i])->sin6_addr;
		err = __ip6_mc_add_src(idev, group, mode, (int)newpsl->sl_count, newpsl->sl_addr, 0);
		if (err) {
			ip6_sf_socklist_free(sk, newpsl);
			goto done;
		}
	} else {
		newpsl = nullptr;
		(void)__ip6_mc_add_src(idev, group, mode, 0, nullptr, 0);
	}
	// The new filter was added before the old one goes: sources in both stay in the merged
	// state throughout.
	write_lock_bh(&pmc->sflock);
	psl = pmc->sflist;
	if (psl)
		(void)__ip6_mc_del_src(idev, group, (int)pmc->sfmode, (int)psl->sl_count,
				       psl->sl_addr, 0);
	else
		(void)__ip6_mc_del_src(idev, group, (int)pmc->sfmode, 0, nullptr, 0);
	pmc->sflist = newpsl;
	pmc->sfmode = (unsigned int)mode;
	write_unlock_bh(&pmc->sflock);
	ip6_sf_socklist_free(sk, psl);
	err = 0;
done:
	ip6_mc_put_dev_rcu(idev);
	if (leavegroup)
		err = ipv6_sock_mc_drop(sk, (int)gsf->gf_interface, group);
	return err;
}
EXPORT_SYMBOL(ip6_mc_msfilter);

int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval,
		  int __user *optlen)
{
	const struct in6_addr *group = &((struct sockaddr_in6 *)&gsf->gf_group)->sin6_addr;
	struct ipv6_mc_socklist *pmc;
	struct ip6_sf_socklist *psl;
	struct inet6_dev *idev;
	unsigned int count, copycount;

	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	rcu_read_lock();
	idev = ip6_mc_find_dev_rcu(sock_net(sk), group, (int)gsf->gf_interface);
	if (!idev) {
		rcu_read_unlock();
		return -ENODEV;
	}
	// Copies to user space may sleep: the socket lock, held by the caller, keeps the list.
	ip6_mc_put_dev_rcu(idev);
	pmc = ip6_mc_sk_find(sk, group, (int)gsf->gf_interface, false);
	if (!pmc)
		return -EADDRNOTAVAIL;
	psl = pmc->sflist;
	count = psl ? psl->sl_count : 0;
	copycount = min(count, gsf->gf_numsrc);
	gsf->gf_fmode = pmc->sfmode;
	gsf->gf_numsrc = count;
	if (put_user((int)GROUP_FILTER_SIZE(copycount), optlen) ||
	    copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
		return -EFAULT;
	for (unsigned int i = 0; i < copycount; i++) {
		struct __kernel_sockaddr_storage ss;
		struct sockaddr_in6 *psin6 = (struct sockaddr_in6 *)&ss;

		memset(&ss, 0, sizeof(ss));
		psin6->sin6_family = AF_INET6;
		psin6->sin6_addr = psl->sl_addr[i];
		if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}
EXPORT_SYMBOL(ip6_mc_msfget);
