// IPv6 multicast group membership: each socket's list of joined groups, each interface's list of
// group records (ifmcaddr6) counting their users and programming the link-layer filter, the
// checks the receive path and the transports ask (is this group, this source wanted), the
// interface events that withdraw and re-announce groups, the per-namespace listener-discovery
// sockets and /proc/net/igmp6 and /proc/net/mcfilter6.
//
// Locking: joins and leaves run under RTNL (a missing one is reported, not fatal) and, for
// sockets, the socket lock; a socket's list is read under RCU and its entries freed a grace
// period after they are unlinked. An interface's mc_list changes under its inet6_dev lock held
// for writing and is walked with it held for reading (bottom halves off); each record's counts,
// flags, sources and timer are guarded by its mca_lock, taken inside the interface lock. A
// record lives while mca_refcnt is held: the list holds one, a caller or a pending timer more.
//
// Listener discovery (mcast_mld.cc) announces what changes here; the source filters
// (mcast_src.cc) keep each record's merged source list.
#include "mcast_internal.h"
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <norvo/icmpv6.h>
#include <norvo/netdevice.h>
#include <norvo/jiffies.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/rcupdate.h>
#include <norvo/rculist.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// ---- records ----------------------------------------------------------------------------------

void ma_put(struct ifmcaddr6 *mc)
{
	// The last put releases the record's interface reference before freeing the record, so an
	// inet6_dev cannot go away while one of its records still exists, even one already off the
	// list.
	if (atomic_dec_and_test(&mc->mca_refcnt)) {
		in6_dev_put(mc->idev);
		kfree(mc);
	}
}

// Runs with the interface lock held for writing and bottom halves off, hence GFP_ATOMIC. On
// failure null comes back and the idev reference still belongs to the caller, which must put it.
// The zeroed allocation leaves the source list empty, the flags clear and the include count at 0.
static struct ifmcaddr6 *mca_alloc(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct ifmcaddr6 *mc;

	mc = (struct ifmcaddr6 *)kzalloc(sizeof(*mc), GFP_ATOMIC);
	if (!mc)
		return nullptr;
	mld_group_init(mc);
	mc->mca_addr = *addr;
	mc->idev = idev; // the caller's reference passes to the record
	mc->mca_users = 1;
	mc->mca_cstamp = mc->mca_tstamp = jiffies;
	// This one reference is the list's; ipv6_dev_mc_inc adds a temporary second one before it
	// drops the interface lock.
	atomic_set(&mc->mca_refcnt, 1);
	spin_lock_init(&mc->mca_lock);
	// Exclude mode with no sources accepts every sender. The count of 1 stands for the first user
	// and must match mca_users, because ipv6_chk_mcast_addr compares each source's exclude count
	// with it.
	mc->mca_sfmode = MCAST_EXCLUDE;
	mc->mca_sfcount[MCAST_EXCLUDE] = 1;

	// All-nodes and groups narrower than a link are never reported (RFC 2710 5).
	if (ipv6_addr_is_ll_all_nodes(&mc->mca_addr) ||
	    IPV6_ADDR_MC_SCOPE(&mc->mca_addr) < IPV6_ADDR_SCOPE_LINKLOCAL)
		mc->mca_flags |= MAF_NOREPORT;
	return mc;
}

// ---- announcing to the link -------------------------------------------------------------------

static void igmp6_group_added(struct ifmcaddr6 *mc)
{
	struct net_device *dev = mc->idev->dev;
	u8 buf[MAX_ADDR_LEN];

	if (IPV6_ADDR_MC_SCOPE(&mc->mca_addr) < IPV6_ADDR_SCOPE_LINKLOCAL)
		return;

	// MAF_LOADED, tested and set under mca_lock, keeps dev_mc_add to one call however often a
	// group is announced. A group joined while the interface is down is loaded here at once; when
	// ipv6_mc_up calls again, the filter step is skipped and only the report follows.
	spin_lock_bh(&mc->mca_lock);
	if (!(mc->mca_flags & MAF_LOADED)) {
		mc->mca_flags |= MAF_LOADED;
		// A non-zero result means the group has no link-layer address on this device. The flag
		// stays set all the same, and igmp6_group_dropped repeats the same mapping test, so
		// additions and deletions stay paired.
		if (ndisc_mc_map(&mc->mca_addr, buf, dev, 0) == 0)
			dev_mc_add(dev, buf);
	}
	spin_unlock_bh(&mc->mca_lock);

	// A group joined on an interface that is down is not lost: it stays on the list and ipv6_mc_up
	// announces it later.
	if (!(dev->flags & IFF_UP) || (mc->mca_flags & MAF_NOREPORT))
		return;
	igmp6_join_group(mc);
}

// Undoes igmp6_group_added but leaves the record's list membership and user count alone. Callers
// must hold a reference, normally the list's, because the record is used right to the end.
static void igmp6_group_dropped(struct ifmcaddr6 *mc)
{
	struct net_device *dev = mc->idev->dev;
	u8 buf[MAX_ADDR_LEN];

	if (IPV6_ADDR_MC_SCOPE(&mc->mca_addr) < IPV6_ADDR_SCOPE_LINKLOCAL)
		return;

	// Clearing the flag makes a repeated drop harmless to the filter: ipv6_mc_destroy_dev drops
	// groups that ipv6_mc_down has already dropped, and the second pass finds MAF_LOADED clear and
	// skips dev_mc_del.
	spin_lock_bh(&mc->mca_lock);
	if (mc->mca_flags & MAF_LOADED) {
		mc->mca_flags &= ~MAF_LOADED;
		if (ndisc_mc_map(&mc->mca_addr, buf, dev, 0) == 0)
			dev_mc_del(dev, buf);
	}
	spin_unlock_bh(&mc->mca_lock);

	// Such a group was not announced, so there is no leave to send; its sources still have to go.
	if (mc->mca_flags & MAF_NOREPORT) {
		ip6_mc_clear_src(mc);
		return;
	}
	// A dead interface sends no leave, but the timer and the sources below are cleaned up
	// regardless.
	if (!mc->idev->dead)
		igmp6_leave_group(mc);
	// A pending timer holds its own reference, so one left running would keep the record, and
	// through it the interface, alive after the list let go.
	spin_lock_bh(&mc->mca_lock);
	igmp6_group_stop_timer(mc);
	spin_unlock_bh(&mc->mca_lock);
	ip6_mc_clear_src(mc);
}

// ---- interface groups -------------------------------------------------------------------------

int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr)
{
	struct ifmcaddr6 *mc;
	struct inet6_dev *idev;

	ASSERT_RTNL();

	// This reference has three possible ends: put on an error, put when the group already exists,
	// or handed to the new record by mca_alloc. The success path for a new group therefore has no
	// in6_dev_put.
	idev = in6_dev_get(dev);
	if (!idev)
		return -EINVAL;

	write_lock_bh(&idev->lock);
	// Tested under the write lock, so a group cannot be added to an interface already seen as
	// dead.
	if (idev->dead) {
		write_unlock_bh(&idev->lock);
		in6_dev_put(idev);
		return -ENODEV;
	}

	// One record serves all users of a group. With two joins mca_users is 2, and the group leaves
	// the link only at the second __ipv6_dev_mc_dec.
	for (mc = idev->mc_list; mc; mc = mc->next) {
		if (ipv6_addr_equal(&mc->mca_addr, addr)) {
			mc->mca_users++;
			write_unlock_bh(&idev->lock);
			// mca_alloc presets exclude mode for the first user; a further user's exclude mode
			// with no sources is merged here instead. RTNL keeps a concurrent leave from removing
			// the record now that the interface lock is released.
			ip6_mc_add_src(idev, &mc->mca_addr, MCAST_EXCLUDE, 0, nullptr, 0);
			in6_dev_put(idev);
			return 0;
		}
	}

	mc = mca_alloc(idev, addr);
	if (!mc) {
		write_unlock_bh(&idev->lock);
		in6_dev_put(idev);
		return -ENOMEM;
	}
	// New records go to the head, and the pointer is written only once the record is fully
	// initialised.
	mc->next = idev->mc_list;
	idev->mc_list = mc;
	// Already visible on the list: keep it alive for the announcement below.
	atomic_inc(&mc->mca_refcnt);
	write_unlock_bh(&idev->lock);

	// Any deleted-group record for this address is dealt with before the group is announced again,
	// the same order as in ipv6_mc_up.
	mld_del_delrec(idev, &mc->mca_addr);
	igmp6_group_added(mc);
	// Drops the temporary reference: the count goes from 2 back to 1, the list's own.
	ma_put(mc);
	return 0;
}
EXPORT_SYMBOL(ipv6_dev_mc_inc);

// Returns 0 whether or not this was the last user, and -ENOENT if the interface has no such group.
// The caller must keep idev alive across the call.
int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct ifmcaddr6 *ma, **map;

	ASSERT_RTNL();

	write_lock_bh(&idev->lock);
	// map points at the link that leads to ma, either the list head or the previous record's next,
	// so unlinking needs no special case for the first record.
	for (map = &idev->mc_list; (ma = *map) != nullptr; map = &ma->next) {
		if (!ipv6_addr_equal(&ma->mca_addr, addr))
			continue;
		if (--ma->mca_users == 0) {
			*map = ma->next;
			// The record is off the list, but the list's reference is still ours, so it can be
			// withdrawn without the interface lock and is put afterwards.
			write_unlock_bh(&idev->lock);
			igmp6_group_dropped(ma);
			ma_put(ma);
			return 0;
		}
		write_unlock_bh(&idev->lock);
		return 0;
	}
	write_unlock_bh(&idev->lock);
	return -ENOENT;
}

int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev;
	int err;

	ASSERT_RTNL();

	// Takes no reference: RTNL keeps the interface's IPv6 state in place for the call. Having none
	// gives -ENODEV here, while ipv6_dev_mc_inc answers -EINVAL.
	idev = __in6_dev_get(dev);
	if (!idev)
		return -ENODEV;
	err = __ipv6_dev_mc_dec(idev, addr);
	return err;
}
EXPORT_SYMBOL(ipv6_dev_mc_dec);

// Tells whether the interface wants a packet to this group, judged by the merged filters of all
// its users. It can accept a source that a particular socket refuses; inet6_mc_check makes that
// finer choice.
bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group,
			 const struct in6_addr *src_addr)
{
	struct inet6_dev *idev;
	struct ifmcaddr6 *mc;
	bool rv = false;

	rcu_read_lock();
	idev = __in6_dev_get(dev);
	if (idev) {
		read_lock_bh(&idev->lock);
		for (mc = idev->mc_list; mc; mc = mc->next) {
			if (ipv6_addr_equal(&mc->mca_addr, group))
				break;
		}
		if (mc) {
			// With a null or unspecified source there is nothing to filter on, so membership alone
			// decides.
			if (src_addr && !ipv6_addr_any(src_addr)) {
				struct ip6_sf_list *psf;

				spin_lock_bh(&mc->mca_lock);
				for (psf = mc->mca_sources; psf; psf = psf->sf_next) {
					if (ipv6_addr_equal(&psf->sf_addr, src_addr))
						break;
				}
				// A listed source is wanted if some user includes it, or if not all exclude-mode
				// users exclude it. With two exclude-mode users and one excluding the source, 1 !=
				// 2 accepts it for the other; when both exclude it, 2 == 2 refuses it. An unlisted
				// source passes as long as there is at least one exclude-mode user.
				if (psf)
					rv = psf->sf_count[MCAST_INCLUDE] ||
					     psf->sf_count[MCAST_EXCLUDE] !=
						     mc->mca_sfcount[MCAST_EXCLUDE];
				else
					rv = mc->mca_sfcount[MCAST_EXCLUDE] != 0;
				spin_unlock_bh(&mc->mca_lock);
			} else {
				rv = true;
			}
		}
		read_unlock_bh(&idev->lock);
	}
	rcu_read_unlock();
	return rv;
}
EXPORT_SYMBOL(ipv6_chk_mcast_addr);

// ---- socket memberships -----------------------------------------------------------------------

int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct ipv6_mc_socklist *mc_lst;
	struct net_device *dev = nullptr;
	int err;

	ASSERT_RTNL();

	if (!ipv6_addr_is_multicast(addr))
		return -EINVAL;

	rcu_read_lock();
	for (mc_lst = rcu_dereference(np->ipv6_mc_list); mc_lst;
	     mc_lst = rcu_dereference(mc_lst->next)) {
		// Index 0 matches the group on any interface. After a join on interface 3, a join with
		// index 0 gives -EADDRINUSE, while one on interface 5 passes.
		if ((ifindex == 0 || mc_lst->ifindex == ifindex) &&
		    ipv6_addr_equal(&mc_lst->addr, addr)) {
			rcu_read_unlock();
			return -EADDRINUSE;
		}
	}
	rcu_read_unlock();

	// GFP_KERNEL may sleep, so this must come after rcu_read_unlock. The error paths below return
	// the memory with sock_kfree_s and the same size, which also undoes the charge.
	mc_lst = (struct ipv6_mc_socklist *)sock_kmalloc(sk, sizeof(*mc_lst), GFP_KERNEL);
	if (!mc_lst)
		return -ENOMEM;
	mc_lst->next = nullptr;
	mc_lst->addr = *addr;

	// Without an index, the route to the group selects the device. The route is released straight
	// away, so it is RTNL that keeps dev valid from here on; __dev_get_by_index takes no reference
	// either.
	if (ifindex == 0) {
		struct rt6_info *rt = rt6_lookup(net, addr, nullptr, 0, 0);

		if (rt) {
			dev = rt->dst.dev;
			dst_release(&rt->dst);
		}
	} else {
		dev = __dev_get_by_index(net, ifindex);
	}
	if (!dev) {
		sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
		return -ENODEV;
	}

	// The real index is stored even when the caller passed 0, so a later drop by that index finds
	// the entry.
	mc_lst->ifindex = dev->ifindex;
	// Exclude mode with no list lets every source through in inet6_mc_check, until a filter is
	// set.
	mc_lst->sfmode = MCAST_EXCLUDE;
	rwlock_init(&mc_lst->sflock);
	mc_lst->sflist = nullptr;

	err = ipv6_dev_mc_inc(dev, addr);
	if (err) {
		sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
		return err;
	}

	mc_lst->next = np->ipv6_mc_list;
	// Publishes the entry after its fields and next pointer are written, so an RCU reader cannot
	// meet a half-built one.
	rcu_assign_pointer(np->ipv6_mc_list, mc_lst);
	return 0;
}
EXPORT_SYMBOL(ipv6_sock_mc_join);

static void ipv6_mc_socklist_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct ipv6_mc_socklist, rcu));
}

// Withdraws one unlinked membership from its interface and frees it after a grace period.
static void ipv6_sock_mc_release(struct sock *sk, struct ipv6_mc_socklist *mc_lst)
{
	// The entry holds an index, not a device pointer, so the device may have gone since the join.
	// In that case only the socket's source state is released, with a null interface.
	struct net_device *dev = __dev_get_by_index(sock_net(sk), mc_lst->ifindex);

	if (dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);

		(void)ip6_mc_leave_src(sk, mc_lst, idev);
		if (idev)
			__ipv6_dev_mc_dec(idev, &mc_lst->addr);
	} else {
		(void)ip6_mc_leave_src(sk, mc_lst, nullptr);
	}
	// The charge is returned now because the socket may be gone when the callback runs; the
	// callback touches nothing but the entry.
	atomic_sub(sizeof(*mc_lst), &sk->sk_omem_alloc);
	call_rcu(&mc_lst->rcu, ipv6_mc_socklist_free_rcu);
}

// With index 0 the first match goes, which is the most recent join since entries are added at the
// head. Interfaces that hold the same group further down the list keep it.
int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_mc_socklist *mc_lst;
	struct ipv6_mc_socklist **lnk;

	ASSERT_RTNL();

	if (!ipv6_addr_is_multicast(addr))
		return -EINVAL;

	for (lnk = &np->ipv6_mc_list; (mc_lst = *lnk) != nullptr; lnk = &mc_lst->next) {
		if ((ifindex == 0 || mc_lst->ifindex == ifindex) &&
		    ipv6_addr_equal(&mc_lst->addr, addr)) {
			// The removed entry's own next pointer is left as it is, so a reader standing on it
			// can still finish its walk.
			rcu_assign_pointer(*lnk, mc_lst->next);
			ipv6_sock_mc_release(sk, mc_lst);
			return 0;
		}
	}
	return -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(ipv6_sock_mc_drop);

void ipv6_sock_mc_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_mc_socklist *mc_lst;

	// Sockets without memberships skip RTNL altogether.
	if (!rcu_access_pointer(np->ipv6_mc_list))
		return;
	rtnl_lock();
	while ((mc_lst = np->ipv6_mc_list) != nullptr) {
		// Unlinks before releasing, as in ipv6_sock_mc_drop, because the release hands the entry
		// to RCU for freeing.
		rcu_assign_pointer(np->ipv6_mc_list, mc_lst->next);
		ipv6_sock_mc_release(sk, mc_lst);
	}
	rtnl_unlock();
}

// The per-socket counterpart of ipv6_chk_mcast_addr. A socket that has not joined the group gets
// true, so this filters sources and does not test membership. Entries are matched by address
// alone, so with the group joined on two interfaces the later join decides.
bool inet6_mc_check(struct sock *sk, const struct in6_addr *mc_addr,
		    const struct in6_addr *src_addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_mc_socklist *mc;
	struct ip6_sf_socklist *psl;
	bool rv = true;

	rcu_read_lock();
	for (mc = rcu_dereference(np->ipv6_mc_list); mc; mc = rcu_dereference(mc->next)) {
		if (ipv6_addr_equal(&mc->addr, mc_addr))
			break;
	}
	if (!mc) {
		rcu_read_unlock();
		return true;
	}
	read_lock(&mc->sflock);
	psl = mc->sflist;
	// No list means an empty one: exclude mode accepts everyone, include mode nobody.
	if (!psl) {
		rv = mc->sfmode == MCAST_EXCLUDE;
	} else {
		unsigned int i;

		for (i = 0; i < psl->sl_count; i++) {
			if (ipv6_addr_equal(&psl->sl_addr[i], src_addr))
				break;
		}
		// i equals sl_count when the source was not found. With the list {A}, a packet from B ends
		// at i = 1: include mode refuses it and exclude mode accepts it. A packet from A stops at
		// i = 0 and gets the opposite answers.
		if (mc->sfmode == MCAST_INCLUDE && i >= psl->sl_count)
			rv = false;
		if (mc->sfmode == MCAST_EXCLUDE && i < psl->sl_count)
			rv = false;
	}
	read_unlock(&mc->sflock);
	rcu_read_unlock();
	return rv;
}
EXPORT_SYMBOL(inet6_mc_check);

// ---- interface events -------------------------------------------------------------------------

void ipv6_mc_init_dev(struct inet6_dev *idev)
{
	write_lock_bh(&idev->lock);
	spin_lock_init(&idev->mc_lock);
	idev->mc_gq_running = 0;
	idev->mc_tomb = nullptr;
	idev->mc_ifc_count = 0;
	idev->mc_dad_count = 0;
	mld_dev_timers_init(idev);
	ipv6_mc_reset(idev);
	write_unlock_bh(&idev->lock);
}

// Announces again what the list still holds, including groups joined while the interface was down.
// User counts are untouched, since the joins themselves persisted.
void ipv6_mc_up(struct inet6_dev *idev)
{
	struct ifmcaddr6 *i;

	read_lock_bh(&idev->lock);
	ipv6_mc_reset(idev);
	for (i = idev->mc_list; i; i = i->next) {
		mld_del_delrec(idev, &i->mca_addr);
		igmp6_group_added(i);
	}
	read_unlock_bh(&idev->lock);
}

// Withdraws the groups from the link and the filter but keeps the records and their user counts,
// so ipv6_mc_up can bring them back.
void ipv6_mc_down(struct inet6_dev *idev)
{
	struct ifmcaddr6 *i;

	read_lock_bh(&idev->lock);
	for (i = idev->mc_list; i; i = i->next)
		igmp6_group_dropped(i);
	// After the groups: their leaves would start the change timer again.
	mld_stop_dev_timers(idev);
	read_unlock_bh(&idev->lock);
	mld_clear_delrec(idev);
}

// Like ipv6_mc_down, but the interface timers and the deleted-group records are left alone;
// ipv6_mc_remap reverses it.
void ipv6_mc_unmap(struct inet6_dev *idev)
{
	struct ifmcaddr6 *i;

	read_lock_bh(&idev->lock);
	for (i = idev->mc_list; i; i = i->next)
		igmp6_group_dropped(i);
	read_unlock_bh(&idev->lock);
}

void ipv6_mc_remap(struct inet6_dev *idev)
{
	ipv6_mc_up(idev);
}

// Ends with an empty list. Records that something else still references live on until their last
// ma_put.
void ipv6_mc_destroy_dev(struct inet6_dev *idev)
{
	struct ifmcaddr6 *i;

	ipv6_mc_down(idev);

	// The groups address configuration joined for the interface itself.
	__ipv6_dev_mc_dec(idev, &ndisc_allnodes_addr);
	if (idev->cnf.forwarding)
		__ipv6_dev_mc_dec(idev, &ndisc_allrouters_addr);

	write_lock_bh(&idev->lock);
	// Each record is popped under the lock and handled without it. Starting again from the head
	// each time means no saved position can go stale while the lock is released.
	while ((i = idev->mc_list) != nullptr) {
		idev->mc_list = i->next;
		write_unlock_bh(&idev->lock);
		igmp6_group_dropped(i);
		ma_put(i);
		write_lock_bh(&idev->lock);
	}
	write_unlock_bh(&idev->lock);
}

// ---- /proc/net/igmp6 --------------------------------------------------------------------------

// The namespace's devices in list order, under RCU.
static struct net_device *mc_first_dev_rcu(struct net *net)
{
	struct list_head *lh = list_next_rcu(&net->dev_base_head);

	lh = rcu_dereference(lh);
	// The list is circular, so arriving back at the namespace's head means there are no more
	// devices; an empty list gives null at once.
	return lh == &net->dev_base_head ? nullptr : list_entry(lh, struct net_device, dev_list);
}

static struct net_device *mc_next_dev_rcu(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct list_head *lh = list_next_rcu(&dev->dev_list);

	lh = rcu_dereference(lh);
	return lh == &net->dev_base_head ? nullptr : list_entry(lh, struct net_device, dev_list);
}

// The walk holds RCU from start to stop and the current interface's lock for reading while
// its groups are shown.
struct igmp6_mc_iter_state {
	// Must stay first: the seq_file namespace helpers treat the private area as a seq_net_private.
	struct seq_net_private p;
	struct net_device *dev;
	// Non-null exactly while this interface's lock is held for reading, which is how
	// igmp6_mc_seq_stop knows whether to unlock.
	struct inet6_dev *idev;
};

static struct igmp6_mc_iter_state *igmp6_mc_seq_private(struct seq_file *seq)
{
	return (struct igmp6_mc_iter_state *)seq->private_;
}

// The first group of the first interface with one, from dev on (the state's interface locked).
static struct ifmcaddr6 *igmp6_mc_first_from(struct seq_file *seq, struct net_device *dev)
{
	struct igmp6_mc_iter_state *state = igmp6_mc_seq_private(seq);

	for (; dev; dev = mc_next_dev_rcu(dev)) {
		struct inet6_dev *idev = __in6_dev_get(dev);

		if (!idev)
			continue;
		read_lock_bh(&idev->lock);
		if (idev->mc_list) {
			state->dev = dev;
			state->idev = idev;
			// Returns with the lock still held; igmp6_mc_get_next or igmp6_mc_seq_stop releases
			// it.
			return idev->mc_list;
		}
		read_unlock_bh(&idev->lock);
	}
	state->dev = nullptr;
	state->idev = nullptr;
	return nullptr;
}

static struct ifmcaddr6 *igmp6_mc_get_next(struct seq_file *seq, struct ifmcaddr6 *im)
{
	struct igmp6_mc_iter_state *state = igmp6_mc_seq_private(seq);

	if (im->next)
		return im->next;
	// The interface is finished, so its lock goes before the next one is taken. state->dev is kept
	// as the place to continue from, and RCU keeps that device valid.
	read_unlock_bh(&state->idev->lock);
	state->idev = nullptr;
	return igmp6_mc_first_from(seq, mc_next_dev_rcu(state->dev));
}

static void *igmp6_mc_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net(seq);
	struct ifmcaddr6 *im;
	loff_t n = *pos;

	rcu_read_lock();
	im = igmp6_mc_first_from(seq, mc_first_dev_rcu(net));
	// Each start walks again from the beginning: position 0 is the first group, and position 2
	// takes two steps to the third. Groups that come or go between reads can therefore shift the
	// rows.
	while (im && n--)
		im = igmp6_mc_get_next(seq, im);
	return im;
}

static void *igmp6_mc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return igmp6_mc_get_next(seq, (struct ifmcaddr6 *)v);
}

static void igmp6_mc_seq_stop(struct seq_file *seq, void *)
{
	struct igmp6_mc_iter_state *state = igmp6_mc_seq_private(seq);

	// Also reached when the walk ran off the end; igmp6_mc_first_from has then cleared idev and
	// only RCU is left to release.
	if (state->idev) {
		read_unlock_bh(&state->idev->lock);
		state->idev = nullptr;
	}
	state->dev = nullptr;
	rcu_read_unlock();
}

static int igmp6_mc_seq_show(struct seq_file *seq, void *v)
{
	struct ifmcaddr6 *im = (struct ifmcaddr6 *)v;
	struct igmp6_mc_iter_state *state = igmp6_mc_seq_private(seq);
	long left = 0;

	// The expiry time means something only while the timer runs; otherwise the column shows 0.
	if (im->mca_flags & MAF_TIMER_RUNNING)
		left = (long)jiffies_to_clock_t(im->mca_timer.expires - jiffies);
	seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", state->dev->ifindex, state->dev->name,
		   &im->mca_addr, im->mca_users, im->mca_flags, left);
	return 0;
}

static const struct seq_operations igmp6_mc_seq_ops = {
	.start = igmp6_mc_seq_start,
	.stop = igmp6_mc_seq_stop,
	.next = igmp6_mc_seq_next,
	.show = igmp6_mc_seq_show,
};

static int igmp6_mc_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &igmp6_mc_seq_ops, sizeof(struct igmp6_mc_iter_state));
}

static const struct file_operations igmp6_mc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = igmp6_mc_seq_open,
	.release = seq_release_net,
};

// ---- /proc/net/mcfilter6 ----------------------------------------------------------------------

// As igmp6, one level deeper: the current group is also locked while its sources are shown.
struct igmp6_mcf_iter_state {
	struct seq_net_private p;
	struct net_device *dev;
	struct inet6_dev *idev;
	// Non-null while this group's mca_lock is held, in the same way that idev stands for the
	// interface lock.
	struct ifmcaddr6 *im;
};

static struct igmp6_mcf_iter_state *igmp6_mcf_seq_private(struct seq_file *seq)
{
	return (struct igmp6_mcf_iter_state *)seq->private_;
}

// The first source at or after group im of the state's interface, then of the interfaces
// after it; locks the group (and its interface) it returns a source of.
static struct ip6_sf_list *igmp6_mcf_first_from(struct seq_file *seq, struct net_device *dev,
						struct ifmcaddr6 *im)
{
	struct igmp6_mcf_iter_state *state = igmp6_mcf_seq_private(seq);

	for (;;) {
		for (; im; im = im->next) {
			spin_lock_bh(&im->mca_lock);
			// Groups without sources are skipped; a match returns with both the group and its
			// interface locked.
			if (im->mca_sources) {
				state->im = im;
				return im->mca_sources;
			}
			spin_unlock_bh(&im->mca_lock);
		}
		// A set idev means dev has been searched to its end, so it is unlocked and stepped past.
		// On the first call idev is null and the search begins with dev itself.
		if (state->idev) {
			read_unlock_bh(&state->idev->lock);
			state->idev = nullptr;
			dev = mc_next_dev_rcu(dev);
		}
		for (; dev; dev = mc_next_dev_rcu(dev)) {
			struct inet6_dev *idev = __in6_dev_get(dev);

			if (!idev)
				continue;
			read_lock_bh(&idev->lock);
			if (idev->mc_list)
				break;
			read_unlock_bh(&idev->lock);
		}
		// Nothing is locked at this point; clearing im leaves igmp6_mcf_seq_stop with just RCU to
		// release.
		if (!dev) {
			state->dev = nullptr;
			state->im = nullptr;
			return nullptr;
		}
		state->dev = dev;
		state->idev = __in6_dev_get(dev);
		im = state->idev->mc_list;
	}
}

static struct ip6_sf_list *igmp6_mcf_get_next(struct seq_file *seq, struct ip6_sf_list *psf)
{
	struct igmp6_mcf_iter_state *state = igmp6_mcf_seq_private(seq);
	struct ifmcaddr6 *im = state->im;

	if (psf->sf_next)
		return psf->sf_next;
	// Only the group is unlocked. The interface lock stays held, and it is what makes reading
	// im->next below valid.
	spin_unlock_bh(&im->mca_lock);
	state->im = nullptr;
	return igmp6_mcf_first_from(seq, state->dev, im->next);
}

static void *igmp6_mcf_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct igmp6_mcf_iter_state *state = igmp6_mcf_seq_private(seq);
	struct ip6_sf_list *psf;
	loff_t n = *pos;

	rcu_read_lock();
	// Both must be null before the walk starts, as igmp6_mcf_first_from and igmp6_mcf_seq_stop
	// take a set pointer to mean a held lock.
	state->idev = nullptr;
	state->im = nullptr;
	if (n == 0)
		return SEQ_START_TOKEN;
	psf = igmp6_mcf_first_from(seq, mc_first_dev_rcu(seq_file_net(seq)), nullptr);
	// Position 0 is the heading, so sources count from 1. Position 1 gives the first source
	// without a step; position 3 takes two steps to the third.
	while (psf && --n)
		psf = igmp6_mcf_get_next(seq, psf);
	return psf;
}

static void *igmp6_mcf_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	// Moving off the heading starts the search proper; until then RCU is all that is held.
	if (v == SEQ_START_TOKEN)
		return igmp6_mcf_first_from(seq, mc_first_dev_rcu(seq_file_net(seq)), nullptr);
	return igmp6_mcf_get_next(seq, (struct ip6_sf_list *)v);
}

static void igmp6_mcf_seq_stop(struct seq_file *seq, void *)
{
	struct igmp6_mcf_iter_state *state = igmp6_mcf_seq_private(seq);

	// Inner lock first, the reverse of the order in which they were taken.
	if (state->im) {
		spin_unlock_bh(&state->im->mca_lock);
		state->im = nullptr;
	}
	if (state->idev) {
		read_unlock_bh(&state->idev->lock);
		state->idev = nullptr;
	}
	state->dev = nullptr;
	rcu_read_unlock();
}

static int igmp6_mcf_seq_show(struct seq_file *seq, void *v)
{
	struct igmp6_mcf_iter_state *state = igmp6_mcf_seq_private(seq);
	struct ip6_sf_list *psf = (struct ip6_sf_list *)v;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
		return 0;
	}
	seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", state->dev->ifindex, state->dev->name,
		   &state->im->mca_addr, &psf->sf_addr, psf->sf_count[MCAST_INCLUDE],
		   psf->sf_count[MCAST_EXCLUDE]);
	return 0;
}

static const struct seq_operations igmp6_mcf_seq_ops = {
	.start = igmp6_mcf_seq_start,
	.stop = igmp6_mcf_seq_stop,
	.next = igmp6_mcf_seq_next,
	.show = igmp6_mcf_seq_show,
};

static int igmp6_mcf_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &igmp6_mcf_seq_ops, sizeof(struct igmp6_mcf_iter_state));
}

static const struct file_operations igmp6_mcf_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = igmp6_mcf_seq_open,
	.release = seq_release_net,
};

// ---- per-namespace state ----------------------------------------------------------------------

static int igmp6_net_init(struct net *net)
{
	int err;

	err = inet_ctl_sock_create(&net->ipv6.igmp_sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
	if (err < 0) {
		pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
		goto out;
	}
	// Listener messages never leave the link.
	inet6_sk(net->ipv6.igmp_sk)->hop_limit = 1;

	err = inet_ctl_sock_create(&net->ipv6.mc_autojoin_sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6,
				   net);
	if (err < 0) {
		pr_err("Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
		goto out_sock_create;
	}

	// proc_create reports failure as null with no code, so the error is set beforehand for both
	// calls.
	err = -ENOMEM;
	if (!proc_create("igmp6", 0444, net->proc_net, &igmp6_mc_seq_fops))
		goto out_sock_create_autojoin;
	if (!proc_create("mcfilter6", 0444, net->proc_net, &igmp6_mcf_seq_fops))
		goto out_proc_igmp6;
	return 0;

// The labels fall through, undoing the completed steps in reverse order. A new step needs its own
// label in the matching place.
out_proc_igmp6:
	remove_proc_entry("igmp6", net->proc_net);
out_sock_create_autojoin:
	sk_release_kernel(net->ipv6.mc_autojoin_sk);
	net->ipv6.mc_autojoin_sk = nullptr;
out_sock_create:
	sk_release_kernel(net->ipv6.igmp_sk);
	net->ipv6.igmp_sk = nullptr;
out:
	return err;
}

static void igmp6_net_exit(struct net *net)
{
	sk_release_kernel(net->ipv6.igmp_sk);
	net->ipv6.igmp_sk = nullptr;
	sk_release_kernel(net->ipv6.mc_autojoin_sk);
	net->ipv6.mc_autojoin_sk = nullptr;
	remove_proc_entry("mcfilter6", net->proc_net);
	remove_proc_entry("igmp6", net->proc_net);
}

static struct pernet_operations igmp6_net_ops = {
	.list = {},
	.init = igmp6_net_init,
	.exit = igmp6_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// Registering runs igmp6_net_init for the namespaces that already exist and later for each new
// one; a failure is returned to the caller.
int __init igmp6_init(void)
{
	return register_pernet_subsys(&igmp6_net_ops);
}

void igmp6_cleanup(void)
{
	unregister_pernet_subsys(&igmp6_net_ops);
}
