// A socket's IPv4 multicast memberships and source filters: the records behind the membership
// socket options, fed into the device-level groups (igmp.cc), the filter-get answers, the
// per-socket delivery check of the datagram receive paths, and the drop on close.
//
// Locking: changes run under RTNL (and the socket lock of the option code); the membership
// list and source lists are read under RCU by ip_mc_sf_allow and freed a grace period after
// they were unlinked. Every record is charged to the socket's option memory until it goes.
#include <norvo/igmp.h>
#include <norvo/inetdevice.h>
#include <norvo/netdevice.h>
#include <norvo/export.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/uaccess.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/rtnetlink.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>

// Keeps one record per group and interface index that a socket has joined, each with a filter mode
// and an optional source list. Changes first resolve the request to a device, then find the record
// and pass the matching additions or removals on to the device's group, whose counts must balance
// what the sockets hold. The get calls copy the stored filter out to user space. The receive check
// walks the same records without RTNL, which is why a full source list is replaced by a larger
// copy and not enlarged in place.
#define for_each_sk_pmc_rcu(inet, pmc)                                     \
	for (pmc = rcu_dereference((inet)->mc_list); pmc != nullptr; \
	     pmc = rcu_dereference(pmc->next_rcu))
// The constant 1 switches off the lock check of the dereference, so callers must make sure
// themselves that they hold RTNL.
#define for_each_sk_pmc_rtnl(inet, pmc)                                           \
	for (pmc = rcu_dereference_protected((inet)->mc_list, 1); pmc != nullptr; \
	     pmc = rcu_dereference_protected(pmc->next_rcu, 1))

// The device a request names: by index, by one of its addresses, else the route to the group.
// The index found is written back into the request. RTNL held.
static struct in_device *ip_mc_find_dev(struct net *net, struct ip_mreqn *imr)
{
	struct net_device *dev = nullptr;

	// An index wins over an address given with it.
	if (imr->imr_ifindex)
		return inetdev_by_index(net, imr->imr_ifindex);
	if (imr->imr_address.s_addr) {
		// An address that no device owns ends the search; the route is tried only when no address
		// was given.
		dev = __ip_dev_find(net, imr->imr_address.s_addr, false);
		if (!dev)
			return nullptr;
	}
	if (!dev) {
		struct rtable *rt = ip_route_output(net, imr->imr_multiaddr.s_addr, 0, 0, 0);

		if (!IS_ERR(rt)) {
			dev = rt->dst.dev;
			ip_rt_put(rt);
		}
	}
	if (!dev)
		return nullptr;
	// Memberships are keyed by this index, so a join by address and one by index meet in the same
	// record.
	imr->imr_ifindex = dev->ifindex;
	return __in_dev_get_rtnl(dev);
}

// The same group on two devices is two memberships. Records hold resolved indexes, so an ifindex
// of 0 matches none.
static struct ip_mc_socklist *ip_mc_sk_find(struct inet_sock *inet, __be32 group, int ifindex)
{
	struct ip_mc_socklist *pmc;

	for_each_sk_pmc_rtnl(inet, pmc)
		if (pmc->multi.imr_multiaddr.s_addr == group && pmc->multi.imr_ifindex == ifindex)
			return pmc;
	return nullptr;
}

// Returns a source list's charge and frees it after a grace period.
static void ip_sf_socklist_release(struct sock *sk, struct ip_sf_socklist *psl)
{
	// The charge follows the capacity sl_max, which sized the allocation, and not the sources in
	// use.
	atomic_sub((int)IP_SFLSIZE(psl->sl_max), &sk->sk_omem_alloc);
	kfree_rcu(psl, rcu);
}

// Adds a membership that accepts every source: exclude mode with no list. A second join of the
// same group and device gives -EADDRINUSE, even at the membership limit, because the walk returns
// before the count is compared.
int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr)
{
	__be32 addr = imr->imr_multiaddr.s_addr;
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mc_socklist *iml, *i;
	int count = 0;

	ASSERT_RTNL();
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	struct in_device *in_dev = ip_mc_find_dev(sock_net(sk), imr);

	if (!in_dev)
		return -ENODEV;
	for_each_sk_pmc_rtnl(inet, i) {
		if (i->multi.imr_multiaddr.s_addr == addr && i->multi.imr_ifindex == imr->imr_ifindex)
			return -EADDRINUSE;
		count++;
	}
	// With a limit of 20, the twenty-first join of this socket fails; other sockets have their own
	// count.
	if (count >= READ_ONCE(sysctl_igmp_max_memberships))
		return -ENOBUFS;
	iml = (struct ip_mc_socklist *)sock_kmalloc(sk, sizeof(*iml), GFP_KERNEL);
	if (!iml)
		return -ENOBUFS;
	// Copied after ip_mc_find_dev, so the record carries the index found there.
	memcpy(&iml->multi, imr, sizeof(*imr));
	iml->sfmode = MCAST_EXCLUDE;
	RCU_INIT_POINTER(iml->sflist, nullptr);
	// The link is set before the record is published, so a reader entering at the new head still
	// reaches the older memberships.
	iml->next_rcu = inet->mc_list;
	rcu_assign_pointer(inet->mc_list, iml);
	ip_mc_inc_group(in_dev, addr);
	return 0;
}
EXPORT_SYMBOL(ip_mc_join_group);

// Takes the membership's filter and sources out of the device's group (in_dev may be gone).
static int ip_mc_leave_src(struct sock *sk, struct ip_mc_socklist *iml, struct in_device *in_dev)
{
	// No list means a plain mode without sources. With a null in_dev, ip_mc_del_src returns
	// -ENODEV, yet the list is still released below.
	struct ip_sf_socklist *psf = rcu_dereference_protected(iml->sflist, 1);
	int err;

	if (!psf)
		return ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr.s_addr, (int)iml->sfmode, 0,
				     nullptr, 0);
	err = ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr.s_addr, (int)iml->sfmode,
			    (int)psf->sl_count, psf->sl_addr, 0);
	RCU_INIT_POINTER(iml->sflist, nullptr);
	ip_sf_socklist_release(sk, psf);
	return err;
}

int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 group = imr->imr_multiaddr.s_addr;
	struct ip_mc_socklist *iml;
	struct ip_mc_socklist __rcu **imlp;

	ASSERT_RTNL();
	struct in_device *in_dev = ip_mc_find_dev(sock_net(sk), imr);

	if (!in_dev)
		return -ENODEV;
	int ifindex = imr->imr_ifindex;

	// imlp points at the link leading to iml, so unlinking the head and unlinking a later record
	// are the same store.
	for (imlp = &inet->mc_list; (iml = rcu_dereference_protected(*imlp, 1)) != nullptr;
	     imlp = &iml->next_rcu) {
		if (iml->multi.imr_multiaddr.s_addr != group)
			continue;
		if (ifindex) {
			if (iml->multi.imr_ifindex != ifindex)
				continue;
		} else if (imr->imr_address.s_addr &&
			   imr->imr_address.s_addr != iml->multi.imr_address.s_addr) {
			continue;
		}
		(void)ip_mc_leave_src(sk, iml, in_dev);
		*imlp = iml->next_rcu;
		// Comes after ip_mc_leave_src, which has to find the device's group; dropping the last
		// user first could remove that group.
		ip_mc_dec_group(in_dev, group);
		atomic_sub((int)sizeof(*iml), &sk->sk_omem_alloc);
		// A reader may still stand on the record and follow its next_rcu, hence the grace period.
		kfree_rcu(iml, rcu);
		return 0;
	}
	return -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(ip_mc_leave_group);

// Adds or removes one source. With MCAST_EXCLUDE, adding blocks the source and removing unblocks
// it; with MCAST_INCLUDE, adding admits it and removing withdraws it.
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mreqn imr;
	struct ip_sf_socklist *psl;
	struct ip_mc_socklist *pmc;
	struct in_device *in_dev;
	bool leavegroup = false;
	unsigned int i;
	int err;

	ASSERT_RTNL();
	if (!ipv4_is_multicast(mreqs->imr_multiaddr))
		return -EINVAL;
	imr.imr_multiaddr.s_addr = mreqs->imr_multiaddr;
	imr.imr_address.s_addr = mreqs->imr_interface;
	imr.imr_ifindex = ifindex;
	in_dev = ip_mc_find_dev(sock_net(sk), &imr);
	if (!in_dev)
		return -ENODEV;
	pmc = ip_mc_sk_find(inet, imr.imr_multiaddr.s_addr, imr.imr_ifindex);
	if (!pmc)
		return -EINVAL; // a source change needs a prior join
	psl = rcu_dereference_protected(pmc->sflist, 1);
	// An existing list fixes the mode, even once emptied: removing the last excluded source leaves
	// the list in place with a count of 0.
	if (psl) {
		if ((int)pmc->sfmode != omode)
			return -EINVAL;
	} else if ((int)pmc->sfmode != omode) {
		// A membership without sources may change its mode.
		ip_mc_add_src(in_dev, &mreqs->imr_multiaddr, omode, 0, nullptr, 0);
		// The old mode goes only after the new one was added, so this socket's share in the group
		// is not missing in between.
		ip_mc_del_src(in_dev, &mreqs->imr_multiaddr, (int)pmc->sfmode, 0, nullptr, 0);
		pmc->sfmode = (unsigned int)omode;
	}

	if (!add) {
		err = -EADDRNOTAVAIL;
		if (!psl)
			goto done;
		for (i = 0; i < psl->sl_count; i++)
			if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
				break;
		if (i == psl->sl_count)
			goto done;
		// An include filter with no source left is no membership at all.
		if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
			// The list is left untouched here, because ip_mc_leave_group takes its one source out
			// of the device's group and frees it.
			leavegroup = true;
			goto done;
		}
		// The last argument is 1 for a single source changing within a filter that stays; calls
		// that add or remove a whole filter pass 0.
		ip_mc_del_src(in_dev, &mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
		// Closes the gap and keeps the order: removing B from {A, B, C} stops at i = 1, moves C to
		// index 1 and leaves a count of 2.
		for (unsigned int j = i + 1; j < psl->sl_count; j++)
			psl->sl_addr[j - 1] = psl->sl_addr[j];
		psl->sl_count--;
		err = 0;
		goto done;
	}

	if (psl && psl->sl_count >= (unsigned int)READ_ONCE(sysctl_igmp_max_msf)) {
		err = -ENOBUFS;
		goto done;
	}
	// A duplicate would be counted twice in the device's group, while a removal takes out just one
	// entry.
	for (i = 0; psl && i < psl->sl_count; i++) {
		if (psl->sl_addr[i] == mreqs->imr_sourceaddr) {
			err = -EADDRNOTAVAIL;
			goto done;
		}
	}
	// Each growth adds IP_SFBLOCK entries to the old capacity. A full list is copied because
	// readers may be scanning it.
	if (!psl || psl->sl_count == psl->sl_max) {
		unsigned int count = IP_SFBLOCK + (psl ? psl->sl_max : 0);
		struct ip_sf_socklist *newpsl =
			(struct ip_sf_socklist *)sock_kmalloc(sk, (int)IP_SFLSIZE(count), GFP_KERNEL);

		if (!newpsl) {
			err = -ENOBUFS;
			goto done;
		}
		newpsl->sl_max = count;
		newpsl->sl_count = 0;
		if (psl) {
			for (i = 0; i < psl->sl_count; i++)
				newpsl->sl_addr[i] = psl->sl_addr[i];
			newpsl->sl_count = psl->sl_count;
		}
		// Published with the old sources already in place, so a reader finds either list complete.
		// The old one is released only after this store.
		rcu_assign_pointer(pmc->sflist, newpsl);
		if (psl)
			ip_sf_socklist_release(sk, psl);
		psl = newpsl;
	}
	// This slot lies past sl_count, so readers do not look at it yet.
	psl->sl_addr[psl->sl_count] = mreqs->imr_sourceaddr;
	// Readers see the new address before the count that covers it.
	smp_wmb();
	psl->sl_count++;
	ip_mc_add_src(in_dev, &mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
	err = 0;
done:
	if (leavegroup)
		err = ip_mc_leave_group(sk, &imr);
	return err;
}
EXPORT_SYMBOL(ip_mc_source);

// Replaces the mode and the whole source list of an existing membership in one call.
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_sf_socklist *newpsl, *psl;
	struct ip_mc_socklist *pmc;
	struct in_device *in_dev;
	struct ip_mreqn imr;
	int err;

	ASSERT_RTNL();
	if (!ipv4_is_multicast(msf->imsf_multiaddr))
		return -EINVAL;
	if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
		return -EINVAL;
	imr.imr_multiaddr.s_addr = msf->imsf_multiaddr;
	imr.imr_address.s_addr = msf->imsf_interface;
	imr.imr_ifindex = ifindex;
	in_dev = ip_mc_find_dev(sock_net(sk), &imr);
	if (!in_dev)
		return -ENODEV;
	// Including no source means receiving nothing, so this is a leave, and it fails with
	// -EADDRNOTAVAIL if the group was not joined.
	if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0)
		return ip_mc_leave_group(sk, &imr);
	pmc = ip_mc_sk_find(inet, msf->imsf_multiaddr, imr.imr_ifindex);
	if (!pmc)
		return -EINVAL;
	int mode = (int)msf->imsf_fmode;

	if (msf->imsf_numsrc) {
		newpsl = (struct ip_sf_socklist *)sock_kmalloc(sk, (int)IP_SFLSIZE(msf->imsf_numsrc),
							       GFP_KERNEL);
		if (!newpsl)
			return -ENOBUFS;
		newpsl->sl_max = newpsl->sl_count = msf->imsf_numsrc;
		memcpy(newpsl->sl_addr, msf->imsf_slist, msf->imsf_numsrc * sizeof(__be32));
		// The new filter is added before the old one is removed, so a source in both keeps its
		// count above zero. Going from including {S1, S2} to {S2, S3}, the count for S2 runs 1, 2,
		// 1 and S2 is never dropped from the group. If the addition fails, the old filter is still
		// in place.
		err = ip_mc_add_src(in_dev, &msf->imsf_multiaddr, mode, (int)newpsl->sl_count,
				    newpsl->sl_addr, 0);
		if (err) {
			// No reader has seen this list, so it can be freed without a grace period.
			sock_kfree_s(sk, newpsl, (int)IP_SFLSIZE(newpsl->sl_max));
			return err;
		}
	} else {
		newpsl = nullptr;
		(void)ip_mc_add_src(in_dev, &msf->imsf_multiaddr, mode, 0, nullptr, 0);
	}
	psl = rcu_dereference_protected(pmc->sflist, 1);
	if (psl) {
		(void)ip_mc_del_src(in_dev, &msf->imsf_multiaddr, (int)pmc->sfmode,
				    (int)psl->sl_count, psl->sl_addr, 0);
		ip_sf_socklist_release(sk, psl);
	} else {
		(void)ip_mc_del_src(in_dev, &msf->imsf_multiaddr, (int)pmc->sfmode, 0, nullptr, 0);
	}
	rcu_assign_pointer(pmc->sflist, newpsl);
	pmc->sfmode = (unsigned int)mode;
	return 0;
}
EXPORT_SYMBOL(ip_mc_msfilter);

int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct ip_msfilter __user *optval,
		 int __user *optlen)
{
	struct ip_mc_socklist *pmc;
	struct ip_mreqn imr;

	if (!ipv4_is_multicast(msf->imsf_multiaddr))
		return -EINVAL;
	imr.imr_multiaddr.s_addr = msf->imsf_multiaddr;
	imr.imr_address.s_addr = msf->imsf_interface;
	// This request carries no index, so the interface address, or else the route to the group,
	// selects the device.
	imr.imr_ifindex = 0;
	if (!ip_mc_find_dev(sock_net(sk), &imr))
		return -ENODEV;
	pmc = ip_mc_sk_find(inet_sk(sk), msf->imsf_multiaddr, imr.imr_ifindex);
	if (!pmc)
		return -EADDRNOTAVAIL;
	struct ip_sf_socklist *psl = rcu_dereference_protected(pmc->sflist, 1);
	unsigned int count = psl ? psl->sl_count : 0;
	// At most the caller's room is copied, but the true count is reported. With three sources
	// stored and room for two, two addresses go out, the length is 16 + 8 = 24 and imsf_numsrc
	// reads 3, which tells the caller that the list was cut.
	unsigned int copycount = min(count, msf->imsf_numsrc);
	int len = (int)(copycount * sizeof(__be32));

	msf->imsf_fmode = pmc->sfmode;
	msf->imsf_numsrc = count;
	if (put_user((int)IP_MSFILTER_SIZE(0) + len, optlen) ||
	    copy_to_user(optval, msf, IP_MSFILTER_SIZE(0)))
		return -EFAULT;
	// A zero length also covers the missing list, so psl is not followed when null.
	if (len && copy_to_user(&optval->imsf_slist[0], psl->sl_addr, (unsigned long)len))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(ip_mc_msfget);

int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval,
		 int __user *optlen)
{
	const struct sockaddr_in *psin = (const struct sockaddr_in *)&gsf->gf_group;

	if (psin->sin_family != AF_INET)
		return -EINVAL;
	__be32 addr = psin->sin_addr.s_addr;

	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	// The index is taken as given, without ip_mc_find_dev, so 0 finds no membership.
	struct ip_mc_socklist *pmc = ip_mc_sk_find(inet_sk(sk), addr, (int)gsf->gf_interface);

	if (!pmc)
		return -EADDRNOTAVAIL;
	struct ip_sf_socklist *psl = rcu_dereference_protected(pmc->sflist, 1);
	unsigned int count = psl ? psl->sl_count : 0;
	unsigned int copycount = min(count, gsf->gf_numsrc);

	gsf->gf_fmode = pmc->sfmode;
	gsf->gf_numsrc = count;
	// The length counts only the sources copied, while gf_numsrc in the header holds the full
	// number.
	if (put_user((int)GROUP_FILTER_SIZE(copycount), optlen) ||
	    copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
		return -EFAULT;
	for (unsigned int i = 0; i < copycount; i++) {
		struct sockaddr_storage ss;
		struct sockaddr_in *sin = (struct sockaddr_in *)&ss;

		// Clears the port and padding, so no stack contents reach user space with the address.
		memset(&ss, 0, sizeof(ss));
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = psl->sl_addr[i];
		if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}
EXPORT_SYMBOL(ip_mc_gsfget);

// Returns 1 when this socket may receive a datagram from rmt_addr to loc_addr that arrived on
// interface dif, else 0. Destinations that are not multicast always pass.
int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mc_socklist *pmc;
	int ret;

	if (!ipv4_is_multicast(loc_addr))
		return 1;
	rcu_read_lock();
	for_each_sk_pmc_rcu(inet, pmc)
		if (pmc->multi.imr_multiaddr.s_addr == loc_addr && pmc->multi.imr_ifindex == dif)
			break;
	if (!pmc) {
		// Without a membership for this group and interface, the socket's mc_all setting decides.
		ret = inet->mc_all;
		goto unlock;
	}
	{
		struct ip_sf_socklist *psl = rcu_dereference(pmc->sflist);

		// The answer when there is no list: exclude mode passes every source, include mode none.
		ret = pmc->sfmode == MCAST_EXCLUDE;
		if (!psl)
			goto unlock;
		unsigned int count = READ_ONCE(psl->sl_count), i;

		// Pairs with the smp_wmb in ip_mc_source: having read the count, this side also sees the
		// addresses it covers.
		smp_rmb();
		for (i = 0; i < count; i++)
			if (psl->sl_addr[i] == rmt_addr)
				break;
		bool listed = i < count;

		// Including {S1, S2}, a datagram from S3 ends the scan at i = 2, is not listed and is
		// refused. Excluding {S2, S3}, S3 is found at i = 1 and refused, while S4 passes.
		ret = pmc->sfmode == MCAST_INCLUDE ? listed : !listed;
	}
unlock:
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(ip_mc_sf_allow);

notrace void ip_mc_drop_socket(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mc_socklist *iml;
	struct net *net = sock_net(sk);

	// Spares sockets that never joined a group the cost of taking RTNL.
	if (!rcu_access_pointer(inet->mc_list))
		return;
	rtnl_lock();
	while ((iml = rcu_dereference_protected(inet->mc_list, 1)) != nullptr) {
		// Each round unlinks the head, so the loop ends when the list is empty.
		inet->mc_list = iml->next_rcu;
		// The device may have gone: then only the socket's record goes.
		struct in_device *in_dev = inetdev_by_index(net, iml->multi.imr_ifindex);

		(void)ip_mc_leave_src(sk, iml, in_dev);
		// The device's user count is dropped only after ip_mc_leave_src has used the group, as in
		// ip_mc_leave_group.
		if (in_dev)
			ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr.s_addr);
		atomic_sub((int)sizeof(*iml), &sk->sk_omem_alloc);
		kfree_rcu(iml, rcu);
	}
	rtnl_unlock();
}
EXPORT_SYMBOL(ip_mc_drop_socket);

// An address with the automatic-join flag joins its group through the namespace's socket.
int ip_mc_autojoin_config(struct net *net, bool join, const struct in_ifaddr *ifa)
{
	struct ip_mreqn mreq = {};
	struct sock *sk = net->ipv4.mc_autojoin_sk;
	int ret;

	ASSERT_RTNL();
	if (!sk)
		return -ENODEV;
	// The address itself is the group, so one that is not multicast makes the join fail with
	// -EINVAL.
	mreq.imr_multiaddr.s_addr = ifa->ifa_address;
	mreq.imr_ifindex = ifa->ifa_dev->dev->ifindex;
	// The socket lock nests inside RTNL, which the caller already holds.
	lock_sock(sk);
	ret = join ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	release_sock(sk);
	return ret;
}
