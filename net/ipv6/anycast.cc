// IPv6 anycast addresses: each interface's list of anycast addresses with use counts, each
// socket's list of joins, the local route and solicited-node membership of every address, the
// lookups of neighbour discovery and the receive path, and /proc/net/anycast6.
//
// Invariants: an entry on an interface's list holds a reference on its interface record and its
// local route, and lives while aca_refcnt is non-zero; a socket entry names its interface by
// index only, so the interface may go away under it.
//
// Locks: changes run under rtnl and the interface record's lock for writing; lookups take that
// lock for reading with bottom halves off. The route insertion and the group join happen after
// the lock is dropped, under a temporary reference on the entry.
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/capability.h>
#include <norvo/jiffies.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/rcupdate.h>
#include <norvo/rculist.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/err.h>

// ---- interface entries ------------------------------------------------------------------------

static void aca_get(struct ifacaddr6 *aca)
{
	atomic_inc(&aca->aca_refcnt);
}

// Whoever drops the last reference frees the entry and gives up the interface and route references
// it held. The caller must not touch the entry afterwards unless it holds another reference.
static void aca_put(struct ifacaddr6 *ac)
{
	if (atomic_dec_and_test(&ac->aca_refcnt)) {
		in6_dev_put(ac->aca_idev);
		dst_release(&ac->aca_rt->dst);
		kfree(ac);
	}
}

// Takes over the caller's reference on rt when it succeeds; on failure it returns null and the
// route is still the caller's to release. The entry starts with one user and one reference, the
// latter belonging to the interface's list.
static struct ifacaddr6 *aca_alloc(struct rt6_info *rt, const struct in6_addr *addr)
{
	struct inet6_dev *idev = rt->rt6i_idev;
	// The caller holds the interface lock with bottom halves off, so the allocation must not
	// sleep.
	struct ifacaddr6 *aca = (struct ifacaddr6 *)kzalloc(sizeof(*aca), GFP_ATOMIC);

	if (!aca)
		return nullptr;
	aca->aca_addr = *addr;
	// The entry keeps a pointer to the interface record and so needs a reference of its own,
	// dropped in aca_put.
	in6_dev_hold(idev);
	aca->aca_idev = idev;
	aca->aca_rt = rt;
	aca->aca_users = 1;
	aca->aca_cstamp = aca->aca_tstamp = jiffies;
	atomic_set(&aca->aca_refcnt, 1);
	return aca;
}

// Adds one user of addr on the interface, creating the entry for the first. Later users just raise
// the count: after two joins aca_users is 2, but there is still one route and one group
// membership. Returns 0 or a negative error, with the list unchanged on error.
int __ipv6_dev_ac_inc(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct ifacaddr6 *aca;
	struct rt6_info *rt;
	int err;

	ASSERT_RTNL();
	write_lock_bh(&idev->lock);
	// An interface being torn down takes no new entries, as they could be added after its list was
	// emptied.
	if (idev->dead) {
		err = -ENODEV;
		goto out;
	}
	for (aca = idev->ac_list; aca; aca = aca->aca_next) {
		if (ipv6_addr_equal(&aca->aca_addr, addr)) {
			aca->aca_users++;
			err = 0;
			goto out;
		}
	}

	rt = addrconf_dst_alloc(idev, addr, true);
	if (IS_ERR(rt)) {
		err = (int)PTR_ERR(rt);
		goto out;
	}
	aca = aca_alloc(rt, addr);
	if (!aca) {
		// No entry took over the route, so the reference from the allocation is returned here.
		ip6_rt_put(rt);
		err = -ENOMEM;
		goto out;
	}
	aca->aca_next = idev->ac_list;
	idev->ac_list = aca;
	// Held across the unlocked part: a concurrent leave may unlink the entry meanwhile.
	aca_get(aca);
	write_unlock_bh(&idev->lock);

	// Uses the entry after the lock is gone, which the extra reference allows; the list's own
	// reference may be dropped in the meantime.
	ip6_ins_rt(aca->aca_rt);
	addrconf_join_solict(idev->dev, &aca->aca_addr);
	aca_put(aca);
	return 0;
out:
	write_unlock_bh(&idev->lock);
	return err;
}
EXPORT_SYMBOL(__ipv6_dev_ac_inc);

// Removes one user of addr. The entry leaves the list with its last user, and then the group
// membership, the route and the list's reference go, in that order and outside the lock. Returns
// -ENOENT if the interface has no such address.
int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct ifacaddr6 *aca, *prev_aca = nullptr;

	ASSERT_RTNL();
	write_lock_bh(&idev->lock);
	for (aca = idev->ac_list; aca; aca = aca->aca_next) {
		if (ipv6_addr_equal(&aca->aca_addr, addr))
			break;
		prev_aca = aca;
	}
	if (!aca) {
		write_unlock_bh(&idev->lock);
		return -ENOENT;
	}
	// With two users the first call stops here with 1 left, and the address keeps answering.
	if (--aca->aca_users > 0) {
		write_unlock_bh(&idev->lock);
		return 0;
	}
	if (prev_aca)
		prev_aca->aca_next = aca->aca_next;
	else
		idev->ac_list = aca->aca_next;
	write_unlock_bh(&idev->lock);

	addrconf_leave_solict(idev, &aca->aca_addr);
	// The route deletion uses up a reference, so an extra one is taken for it; the entry's own is
	// released in aca_put.
	dst_hold(&aca->aca_rt->dst);
	ip6_del_rt(aca->aca_rt);
	// Drops the reference the list held. The entry is already unlinked, so new lookups cannot find
	// it.
	aca_put(aca);
	return 0;
}
EXPORT_SYMBOL(__ipv6_dev_ac_dec);

// Finds the interface record for the socket functions below, which ignore the result: an interface
// that has lost its IPv6 state has no entry left to release.
static int ipv6_dev_ac_dec(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev)
		return -ENODEV;
	return __ipv6_dev_ac_dec(idev, addr);
}

// Empties the interface's list whatever the use counts say. Sockets that joined keep their own
// entries, and a later drop or close finds no interface entry and just frees the socket's part.
void ipv6_ac_destroy_dev(struct inet6_dev *idev)
{
	struct ifacaddr6 *aca;

	write_lock_bh(&idev->lock);
	while ((aca = idev->ac_list) != nullptr) {
		// Takes the head off and then lets go of the lock, because leaving the group and deleting
		// the route run without it. The loop reads the head afresh each time, so it does not rely
		// on a next pointer saved before the unlock.
		idev->ac_list = aca->aca_next;
		write_unlock_bh(&idev->lock);

		addrconf_leave_solict(idev, &aca->aca_addr);
		dst_hold(&aca->aca_rt->dst);
		ip6_del_rt(aca->aca_rt);
		aca_put(aca);

		write_lock_bh(&idev->lock);
	}
	write_unlock_bh(&idev->lock);
}

// ---- socket joins -----------------------------------------------------------------------------

int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct net_device *dev = nullptr;
	struct ipv6_ac_socklist *pac;
	struct inet6_dev *idev;
	// A first guess from the namespace-wide setting, used while no interface is known; it is
	// replaced by the interface's own setting once one is chosen.
	bool ishost = !net->ipv6.devconf_all->forwarding;
	int err;

	ASSERT_RTNL();
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (ipv6_addr_is_multicast(addr))
		return -EINVAL;
	// An address already assigned to this host as unicast cannot also be joined as anycast.
	if (ipv6_chk_addr(net, addr, nullptr, 0))
		return -EINVAL;

	// Allocated before the interface is changed, so that running out of memory leaves nothing to
	// undo there.
	pac = (struct ipv6_ac_socklist *)sock_kmalloc(sk, sizeof(struct ipv6_ac_socklist),
						      GFP_KERNEL);
	if (!pac)
		return -ENOMEM;
	pac->acl_next = nullptr;
	pac->acl_addr = *addr;

	if (ifindex == 0) {
		// With no interface given, the route to the address picks one. Without a route a host
		// gives up, while a router falls back to a scan of the interfaces.
		struct rt6_info *rt = rt6_lookup(net, addr, nullptr, 0, 0);

		if (rt) {
			dev = rt->dst.dev;
			ip6_rt_put(rt);
		} else if (ishost) {
			err = -EADDRNOTAVAIL;
			goto error;
		} else {
			// A router takes the first interface that is up and not loopback.
			for_each_netdev(net, dev) {
				if ((dev->flags & IFF_UP) && !(dev->flags & IFF_LOOPBACK))
					break;
			}
		}
	} else {
		// An unknown index gives null here, as does a router's scan that runs off the end of the
		// list; both end in -ENODEV below.
		dev = __dev_get_by_index(net, ifindex);
	}
	if (!dev) {
		err = -ENODEV;
		goto error;
	}

	idev = __in6_dev_get(dev);
	if (!idev) {
		// The error depends on who chose the interface: a caller who named it learns that the
		// device will not do, one who left it open learns that the address is unavailable.
		err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
		goto error;
	}
	// The interface decides whether we join as a host or a router.
	ishost = !idev->cnf.forwarding;

	// A host may join just those addresses that fall within a prefix of the interface; a router
	// skips this test.
	err = -EADDRNOTAVAIL;
	if (ishost && !ipv6_chk_prefix(addr, dev))
		goto error;

	err = __ipv6_dev_ac_inc(idev, addr);
	if (!err) {
		// Stores the index of the interface actually chosen, even if the caller passed 0, so that
		// drop and close can find it again. The entry goes to the head of the list, after the
		// interface has accepted the join.
		pac->acl_ifindex = dev->ifindex;
		pac->acl_next = np->ipv6_ac_list;
		np->ipv6_ac_list = pac;
		return 0;
	}
error:
	sock_kfree_s(sk, pac, sizeof(*pac));
	return err;
}
EXPORT_SYMBOL(ipv6_sock_ac_join);

// Undoes one join of this socket. An ifindex of 0 matches the address on whichever interface it
// was joined, and since joins go to the head of the list, the latest match is dropped first.
// Returns -ENOENT if this socket has no such join, even when another socket does.
int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_ac_socklist *pac, *prev_pac = nullptr;
	struct net *net = sock_net(sk);
	struct net_device *dev;

	ASSERT_RTNL();
	for (pac = np->ipv6_ac_list; pac; pac = pac->acl_next) {
		if ((ifindex == 0 || pac->acl_ifindex == ifindex) &&
		    ipv6_addr_equal(&pac->acl_addr, addr))
			break;
		prev_pac = pac;
	}
	if (!pac)
		return -ENOENT;
	if (prev_pac)
		prev_pac->acl_next = pac->acl_next;
	else
		np->ipv6_ac_list = pac->acl_next;

	// The interface may be gone; the socket's entry is freed all the same.
	dev = __dev_get_by_index(net, pac->acl_ifindex);
	if (dev)
		ipv6_dev_ac_dec(dev, &pac->acl_addr);
	sock_kfree_s(sk, pac, sizeof(*pac));
	return 0;
}
EXPORT_SYMBOL(ipv6_sock_ac_drop);

// Gives up whatever joins the socket still has when it closes. It takes rtnl itself, so unlike
// join and drop it must be called without it.
void ipv6_sock_ac_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net_device *dev = nullptr;
	struct ipv6_ac_socklist *pac;
	struct net *net = sock_net(sk);
	int prev_index = 0;

	// Sockets without a join leave here and are spared the wait for rtnl.
	if (!np || !np->ipv6_ac_list)
		return;
	rtnl_lock();
	pac = np->ipv6_ac_list;
	np->ipv6_ac_list = nullptr;
	while (pac) {
		struct ipv6_ac_socklist *next = pac->acl_next;

		// Looks the device up again only when the index changes: entries on interfaces 3, 3 and 5
		// cost two lookups. Starting from 0, which is no valid index, forces the first one. A null
		// result is remembered as well, so a vanished interface is skipped for the whole run of
		// its entries.
		if (pac->acl_ifindex != prev_index) {
			dev = __dev_get_by_index(net, pac->acl_ifindex);
			prev_index = pac->acl_ifindex;
		}
		if (dev)
			ipv6_dev_ac_dec(dev, &pac->acl_addr);
		sock_kfree_s(sk, pac, sizeof(*pac));
		pac = next;
	}
	rtnl_unlock();
}
EXPORT_SYMBOL(ipv6_sock_ac_close);

// ---- lookups ----------------------------------------------------------------------------------

bool ipv6_chk_acast_dev(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct ifacaddr6 *aca;

	if (!idev)
		return false;
	read_lock_bh(&idev->lock);
	for (aca = idev->ac_list; aca; aca = aca->aca_next)
		if (ipv6_addr_equal(&aca->aca_addr, addr))
			break;
	read_unlock_bh(&idev->lock);
	// Compares the pointer without following it, because the entry may be freed once the lock is
	// released.
	return aca != nullptr;
}
EXPORT_SYMBOL(ipv6_chk_acast_dev);

// Looks on dev alone if one is given and otherwise on each interface of the namespace until one
// has the address. RCU keeps the device list and the interface records in place during the walk.
bool ipv6_chk_acast_addr(struct net *net, struct net_device *dev, const struct in6_addr *addr)
{
	bool found = false;

	rcu_read_lock();
	if (dev) {
		found = ipv6_chk_acast_dev(dev, addr);
	} else {
		for_each_netdev_rcu(net, dev) {
			if (ipv6_chk_acast_dev(dev, addr)) {
				found = true;
				break;
			}
		}
	}
	rcu_read_unlock();
	return found;
}
EXPORT_SYMBOL(ipv6_chk_acast_addr);

// A link-local address is unique only on its link, so it is looked up on dev. Other addresses may
// sit on another interface than the one in hand, so passing null widens the search to the whole
// namespace.
bool ipv6_chk_acast_addr_src(struct net *net, struct net_device *dev, const struct in6_addr *addr)
{
	return ipv6_chk_acast_addr(net, ipv6_addr_type(addr) & IPV6_ADDR_LINKLOCAL ? dev : nullptr,
				   addr);
}
EXPORT_SYMBOL(ipv6_chk_acast_addr_src);

// ---- /proc/net/anycast6 -----------------------------------------------------------------------

// The walk holds RCU from start to stop and the current interface's lock for reading while its
// entries are shown.
struct ac6_iter_state {
	// Has to stay the first member, since seq_file_net reads the private area as a
	// seq_net_private.
	struct seq_net_private p;
	struct net_device *dev;
	// Non-null exactly while that interface's lock is held for reading; ac6_seq_stop relies on
	// this to know whether there is a lock to drop.
	struct inet6_dev *idev;
};

static struct ac6_iter_state *ac6_seq_private(struct seq_file *seq)
{
	return (struct ac6_iter_state *)seq->private_;
}

// Passing the head of the namespace's device list gives the first device. The list is circular, so
// arriving back at the head means the end and yields null.
static struct net_device *ac6_next_dev_rcu(struct net *net, struct list_head *from)
{
	struct list_head *lh = rcu_dereference(list_next_rcu(from));

	return lh == &net->dev_base_head ? nullptr : list_entry(lh, struct net_device, dev_list);
}

// The first entry of the first interface with one, from dev on (that interface locked).
static struct ifacaddr6 *ac6_first_from(struct seq_file *seq, struct net_device *dev)
{
	struct ac6_iter_state *state = ac6_seq_private(seq);
	struct net *net = seq_file_net(seq);

	for (; dev; dev = ac6_next_dev_rcu(net, &dev->dev_list)) {
		struct inet6_dev *idev = __in6_dev_get(dev);

		if (!idev)
			continue;
		read_lock_bh(&idev->lock);
		if (idev->ac_list) {
			state->dev = dev;
			state->idev = idev;
			// Returns with the interface lock still held. Either ac6_get_next releases it when
			// moving on, or ac6_seq_stop does.
			return idev->ac_list;
		}
		read_unlock_bh(&idev->lock);
	}
	state->dev = nullptr;
	state->idev = nullptr;
	return nullptr;
}

// Steps to the next entry on the same interface, or drops that interface's lock and searches from
// the device after it. At most one interface lock is held at a time.
static struct ifacaddr6 *ac6_get_next(struct seq_file *seq, struct ifacaddr6 *im)
{
	struct ac6_iter_state *state = ac6_seq_private(seq);

	if (im->aca_next)
		return im->aca_next;
	read_unlock_bh(&state->idev->lock);
	state->idev = nullptr;
	return ac6_first_from(seq, ac6_next_dev_rcu(seq_file_net(seq), &state->dev->dev_list));
}

// Takes RCU even if nothing is found, because stop runs in either case and releases it. Each read
// counts forward from the first entry, so position 2 walks past two entries and returns the third,
// or null if there are fewer.
static void *ac6_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net(seq);
	struct ifacaddr6 *im;
	loff_t n = *pos;

	rcu_read_lock();
	im = ac6_first_from(seq, ac6_next_dev_rcu(net, &net->dev_base_head));
	while (im && n--)
		im = ac6_get_next(seq, im);
	return im;
}

static void *ac6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	// The position moves on even at the end of the list, so the next start counts past the last
	// entry and returns null.
	++*pos;
	return ac6_get_next(seq, (struct ifacaddr6 *)v);
}

static void ac6_seq_stop(struct seq_file *seq, void *)
{
	struct ac6_iter_state *state = ac6_seq_private(seq);

	// A walk that ran to its end has already released the lock and cleared idev; one that stopped
	// midway, for instance on a full buffer, still holds it.
	if (state->idev) {
		read_unlock_bh(&state->idev->lock);
		state->idev = nullptr;
	}
	state->dev = nullptr;
	rcu_read_unlock();
}

static int ac6_seq_show(struct seq_file *seq, void *v)
{
	struct ifacaddr6 *im = (struct ifacaddr6 *)v;
	struct ac6_iter_state *state = ac6_seq_private(seq);

	// Prints the interface index, its name, the address as 32 hex digits without colons, and the
	// number of users. The state's dev is the interface this entry belongs to, as the walk moves
	// both together.
	seq_printf(seq, "%-4d %-15s %pi6 %5d\n", state->dev->ifindex, state->dev->name,
		   &im->aca_addr, im->aca_users);
	return 0;
}

static const struct seq_operations ac6_seq_ops = {
	.start = ac6_seq_start,
	.stop = ac6_seq_stop,
	.next = ac6_seq_next,
	.show = ac6_seq_show,
};

static int ac6_seq_open(struct inode *inode, struct file *file)
{
	// Allocates the iterator state together with the open file and ties it to the namespace, which
	// is why the release goes through seq_release_net.
	return seq_open_net(inode, file, &ac6_seq_ops, sizeof(struct ac6_iter_state));
}

static const struct file_operations ac6_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ac6_seq_open,
	.release = seq_release_net,
};

int ac6_proc_init(struct net *net)
{
	// Creates the file in the namespace's own proc directory, readable by everyone. The failure
	// gives no reason, so it is reported as -ENOMEM.
	if (!proc_create("anycast6", 0444, net->proc_net, &ac6_seq_fops))
		return -ENOMEM;
	return 0;
}

void ac6_proc_exit(struct net *net)
{
	remove_proc_entry("anycast6", net->proc_net);
}
