// Upper and lower device links of stacked devices, and the feature computation of a device.
//
// Each device keeps its direct neighbours (adj_list) and everything above and below it
// transitively (all_adj_list); a pair reachable by several paths is one record with a path
// count, so unlinking one path leaves the others. A master link is always the first entry of
// adj_list.upper. Changes run under RTNL; readers use RCU, and a link holds a reference on the
// device it points to, so the device outlives the link.
#include <norvo/netdevice.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/rculist.h>
#include <norvo/sysfs.h>
#include <norvo/export.h>
#include "dev_internal.h"

// The first entry of an RCU-published list, or none.
static struct netdev_adjacent *adj_first_rcu(struct list_head *head);

// One direction of a link, stored on one list of one device. A directly linked pair has four of
// these: each device has one for the other in all_adj_list and one in adj_list.
struct netdev_adjacent {
	struct net_device *dev;
	// Set only on the lower device's record in adj_list.upper. The matching record on the upper
	// device and both all_adj_list records carry false.
	bool master;
	// Starts at 1 and rises by one each time the same pair is inserted into the same list. The
	// record leaves the list when a removal finds it at 1.
	u16 ref_nr;
	// Caller's pointer, handed back by the private getters. Only adj_list records can carry one,
	// as the all_adj_list ones are inserted with nullptr.
	void *private_;
	struct list_head list;
	// Lets removal postpone the kfree until readers that may still stand on this record have
	// finished.
	struct rcu_head rcu;
};

static struct netdev_adjacent *adj_first_rcu(struct list_head *head)
{
	// The pointer is loaded once, and both the empty test and the result use that copy. Testing
	// for empty and then reading head->next again could return the list head as if it were a
	// record, if the last entry went away in between.
	struct list_head *first = rcu_dereference(head->next);

	return first == head ? nullptr : list_entry(first, struct netdev_adjacent, list);
}

// Linear search by device pointer with the plain list walk, so callers need RTNL to keep the list
// still. It works on any of the four lists of a device.
static struct netdev_adjacent *__netdev_find_adj(struct net_device *adj_dev,
						 struct list_head *adj_list)
{
	struct netdev_adjacent *adj;

	list_for_each_entry(adj, adj_list, list)
		if (adj->dev == adj_dev)
			return adj;
	return nullptr;
}

// ---- Queries and iterators ----

bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev)
{
	ASSERT_RTNL();
	// all_adj_list is searched, so this is also true for indirect uppers: with a under b under c,
	// c counts as an upper device of a.
	return __netdev_find_adj(upper_dev, &dev->all_adj_list.upper);
}
EXPORT_SYMBOL(netdev_has_upper_dev);

bool netdev_has_any_upper_dev(struct net_device *dev)
{
	ASSERT_RTNL();
	return !list_empty(&dev->all_adj_list.upper);
}

struct net_device *netdev_master_upper_dev_get(struct net_device *dev)
{
	struct netdev_adjacent *upper;

	ASSERT_RTNL();
	if (list_empty(&dev->adj_list.upper))
		return nullptr;
	// Looking at the first entry is enough, because insertion puts a master at the head and other
	// links at the tail. A first entry without the flag means there is no master at all.
	upper = list_first_entry(&dev->adj_list.upper, struct netdev_adjacent, list);
	return upper->master ? upper->dev : nullptr;
}
EXPORT_SYMBOL(netdev_master_upper_dev_get);

// RCU counterpart of netdev_master_upper_dev_get: the caller needs rcu_read_lock instead of RTNL,
// and must take its own reference to use the device after leaving the read section.
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev)
{
	struct netdev_adjacent *upper;

	upper = adj_first_rcu(&dev->adj_list.upper);
	if (upper && likely(upper->master))
		return upper->dev;
	return nullptr;
}
EXPORT_SYMBOL(netdev_master_upper_dev_get_rcu);

void *netdev_adjacent_get_private(struct list_head *adj_list)
{
	// adj_list here is the list node inside a record, not a list head. Passing a head would make
	// list_entry compute a record that does not exist.
	return list_entry(adj_list, struct netdev_adjacent, list)->private_;
}
EXPORT_SYMBOL(netdev_adjacent_get_private);

// *iter starts at the list head and afterwards rests on the entry just returned, so each call
// steps first and then returns. At the end *iter is left on the last entry.
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter)
{
	struct netdev_adjacent *upper;
	struct list_head *next = rcu_dereference((*iter)->next);

	if (next == &dev->adj_list.upper)
		return nullptr;
	upper = list_entry(next, struct netdev_adjacent, list);
	*iter = &upper->list;
	return upper->dev;
}
EXPORT_SYMBOL(netdev_upper_get_next_dev_rcu);

// Same stepping as netdev_upper_get_next_dev_rcu, but over all_adj_list.upper. A device reached by
// several paths is returned once, since it has one record.
struct net_device *netdev_all_upper_get_next_dev_rcu(struct net_device *dev,
						     struct list_head **iter)
{
	struct netdev_adjacent *upper;
	struct list_head *next = rcu_dereference((*iter)->next);

	if (next == &dev->all_adj_list.upper)
		return nullptr;
	upper = list_entry(next, struct netdev_adjacent, list);
	*iter = &upper->list;
	return upper->dev;
}
EXPORT_SYMBOL(netdev_all_upper_get_next_dev_rcu);

// The lower iterators start with *iter at the first entry (adj_list.lower.next).
struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter)
{
	struct netdev_adjacent *lower;

	if (*iter == &dev->adj_list.lower)
		return nullptr;
	lower = list_entry(*iter, struct netdev_adjacent, list);
	*iter = lower->list.next;
	return lower->dev;
}
EXPORT_SYMBOL(netdev_lower_get_next);

// Advances like netdev_lower_get_next. nullptr marks the end of the list, but it is also what a
// link made without private data returns.
void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter)
{
	struct netdev_adjacent *lower;

	if (*iter == &dev->adj_list.lower)
		return nullptr;
	lower = list_entry(*iter, struct netdev_adjacent, list);
	*iter = lower->list.next;
	return lower->private_;
}
EXPORT_SYMBOL(netdev_lower_get_next_private);

void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter)
{
	struct netdev_adjacent *lower;

	if (*iter == &dev->adj_list.lower)
		return nullptr;
	lower = list_entry(*iter, struct netdev_adjacent, list);
	*iter = rcu_dereference(lower->list.next);
	return lower->private_;
}
EXPORT_SYMBOL(netdev_lower_get_next_private_rcu);

void *netdev_lower_get_first_private_rcu(struct net_device *dev)
{
	struct netdev_adjacent *lower;

	lower = adj_first_rcu(&dev->adj_list.lower);
	return lower ? lower->private_ : nullptr;
}
EXPORT_SYMBOL(netdev_lower_get_first_private_rcu);

// Finds the private pointer that was given when lower_dev was linked under dev. Only direct
// neighbours are searched; a null, indirect or unrelated lower_dev gives nullptr. The walk is not
// an RCU one, so RTNL must be held.
void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev)
{
	struct netdev_adjacent *lower;

	if (!lower_dev)
		return nullptr;
	lower = __netdev_find_adj(lower_dev, &dev->adj_list.lower);
	return lower ? lower->private_ : nullptr;
}
EXPORT_SYMBOL(netdev_lower_dev_get_private);

// Depth of matching devices on the deepest path downwards, counted from 0, or -1 if none matches.
// With b over a and both matching, a gives -1 + 1 = 0 and b gives 0 + 1 = 1. A device that does
// not match passes on the level from below unchanged.
int dev_get_nest_level(struct net_device *dev, bool (*type_check)(struct net_device *dev))
{
	struct net_device *lower;
	struct list_head *iter;
	int max_nest = -1;

	ASSERT_RTNL();
	netdev_for_each_lower_dev(dev, lower, iter) {
		int nest = dev_get_nest_level(lower, type_check);

		if (max_nest < nest)
			max_nest = nest;
	}
	if (type_check(dev))
		max_nest++;
	return max_nest;
}
EXPORT_SYMBOL(dev_get_nest_level);

// ---- Sysfs links of neighbours ----

static bool netdev_adjacent_is_neigh_list(struct net_device *dev, struct net_device *dev2,
					  struct list_head *dev_list)
{
	// Links in sysfs are made for direct neighbours in the same namespace only, so the
	// all_adj_list lists fail the first test. dev_list is compared by address and must belong to
	// dev, the first argument.
	return (dev_list == &dev->adj_list.upper || dev_list == &dev->adj_list.lower) &&
	       net_eq(dev_net(dev), dev_net(dev2));
}

static const char *netdev_adjacent_prefix(struct net_device *dev, struct list_head *dev_list)
{
	// Anything other than dev's own adj_list.upper counts as lower, so callers must pass one of
	// dev's two neighbour lists.
	return dev_list == &dev->adj_list.upper ? "upper_%s" : "lower_%s";
}

// A device without its sysfs directory (never shown, or already hidden) has no links to keep.
static bool netdev_has_views(struct net_device *dev)
{
	return dev->dev.kobj.state_in_sysfs;
}

// Creates upper_<name> or lower_<name> in dev's directory, pointing at adj_dev. Both directories
// must exist; otherwise it returns 0, so linking an unregistered device does not fail here.
// netdev_adjacent_add_links can create the links later.
int netdev_adjacent_sysfs_add(struct net_device *dev, struct net_device *adj_dev,
			      struct list_head *dev_list)
{
	// Fits the longest case: a 6-character prefix, a name of up to IFNAMSIZ - 1 characters and the
	// terminating zero.
	char linkname[IFNAMSIZ + 7];

	if (!netdev_has_views(dev) || !netdev_has_views(adj_dev))
		return 0;
	snprintf(linkname, sizeof(linkname), netdev_adjacent_prefix(dev, dev_list), adj_dev->name);
	return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, linkname);
}

// Takes the name instead of the device, so that a rename can remove the link under the old name.
// Only dev's directory matters, as the link lives there.
void netdev_adjacent_sysfs_del(struct net_device *dev, char *name, struct list_head *dev_list)
{
	char linkname[IFNAMSIZ + 7];

	if (!netdev_has_views(dev))
		return;
	snprintf(linkname, sizeof(linkname), netdev_adjacent_prefix(dev, dev_list), name);
	sysfs_remove_link(&dev->dev.kobj, linkname);
}

// ---- Adding and removing one link ----

static int __netdev_adjacent_dev_insert(struct net_device *dev, struct net_device *adj_dev,
					struct list_head *dev_list, void *private_, bool master)
{
	struct netdev_adjacent *adj;
	int ret;

	adj = __netdev_find_adj(adj_dev, dev_list);
	// A known pair only gains a count: no second device reference, no new sysfs link, and private_
	// and master are ignored. This happens on all_adj_list; on adj_list the link function refuses
	// duplicates first.
	if (adj) {
		adj->ref_nr++;
		return 0;
	}

	adj = (struct netdev_adjacent *)kmalloc(sizeof(*adj), GFP_KERNEL);
	if (!adj)
		return -ENOMEM;
	adj->dev = adj_dev;
	adj->master = master;
	adj->ref_nr = 1;
	adj->private_ = private_;
	// Taken before the record is published, so a reader that finds the record finds a device that
	// is still held. The error path gives it back.
	dev_hold(adj_dev);
	pr_debug("dev_hold for %s, because of link added from %s to %s\n", adj_dev->name,
		 dev->name, adj_dev->name);

	if (netdev_adjacent_is_neigh_list(dev, adj_dev, dev_list)) {
		ret = netdev_adjacent_sysfs_add(dev, adj_dev, dev_list);
		if (ret)
			goto free_adj;
	}

	// The record joins the list last, when all fields are set and the sysfs links exist, so a
	// failure before that has no list entry to undo. The master goes to the head: with b linked,
	// then c as master, then d, the order is c, b, d.
	if (master) {
		if (netdev_has_views(dev) && netdev_has_views(adj_dev)) {
			ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
			if (ret)
				goto remove_symlinks;
		}
		list_add_rcu(&adj->list, dev_list);
	} else {
		list_add_tail_rcu(&adj->list, dev_list);
	}
	return 0;

// Undoes the upper_ link created above. The record was never on a list, so a plain kfree without a
// grace period is enough.
remove_symlinks:
	if (netdev_adjacent_is_neigh_list(dev, adj_dev, dev_list))
		netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
free_adj:
	kfree(adj);
	dev_put(adj_dev);
	return ret;
}

static void adj_rcu_free(struct rcu_head *head)
{
	kfree(container_of(head, struct netdev_adjacent, rcu));
}

// Drops one count of the pair, and with the last one the sysfs links, the list entry and the
// device reference. The pair must be present: a missing record stops the kernel through BUG().
static void __netdev_adjacent_dev_remove(struct net_device *dev, struct net_device *adj_dev,
					 struct list_head *dev_list)
{
	struct netdev_adjacent *adj;

	adj = __netdev_find_adj(adj_dev, dev_list);
	if (!adj) {
		pr_err("tried to remove device %s from %s\n", dev->name, adj_dev->name);
		BUG();
	}
	// Another path still joins the two devices: with a under b and c, both under d, the a-d record
	// goes from 2 to 1 here and stays.
	if (adj->ref_nr > 1) {
		adj->ref_nr--;
		pr_debug("%s to %s ref_nr-- = %d\n", dev->name, adj_dev->name, adj->ref_nr);
		return;
	}
	if (adj->master && netdev_has_views(dev))
		sysfs_remove_link(&dev->dev.kobj, "master");
	if (netdev_adjacent_is_neigh_list(dev, adj_dev, dev_list))
		netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
	// Unpublished first, so that no new reader can find the record. Readers already on it may
	// still follow its next pointer, which is why the memory is freed through call_rcu.
	list_del_rcu(&adj->list);
	pr_debug("dev_put for %s, because link removed from %s to %s\n", adj_dev->name, dev->name,
		 adj_dev->name);
	dev_put(adj_dev);
	call_rcu(&adj->rcu, adj_rcu_free);
}

// Stores the pair in both directions, or in neither: if the second insert fails, the first is
// taken back. private_ goes to both records, master only to the one on dev's side.
static int __netdev_adjacent_dev_link_lists(struct net_device *dev, struct net_device *upper_dev,
					    struct list_head *up_list, struct list_head *down_list,
					    void *private_, bool master)
{
	int ret;

	ret = __netdev_adjacent_dev_insert(dev, upper_dev, up_list, private_, master);
	if (ret)
		return ret;
	ret = __netdev_adjacent_dev_insert(upper_dev, dev, down_list, private_, false);
	if (ret) {
		__netdev_adjacent_dev_remove(dev, upper_dev, up_list);
		return ret;
	}
	return 0;
}

// Counts one more path between two devices in the transitive lists. They need not be neighbours;
// the mesh loops call this for each indirect pair.
static int __netdev_adjacent_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
	return __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->all_adj_list.upper,
						&upper_dev->all_adj_list.lower, nullptr, false);
}

static void __netdev_adjacent_dev_unlink_lists(struct net_device *dev,
					       struct net_device *upper_dev,
					       struct list_head *up_list,
					       struct list_head *down_list)
{
	__netdev_adjacent_dev_remove(dev, upper_dev, up_list);
	__netdev_adjacent_dev_remove(upper_dev, dev, down_list);
}

static void __netdev_adjacent_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
	__netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->all_adj_list.upper,
					   &upper_dev->all_adj_list.lower);
}

// A direct link is also a path, so it enters all_adj_list as well as adj_list. A direct link thus
// takes two references on each of the two devices.
static int __netdev_adjacent_dev_link_neighbour(struct net_device *dev,
						struct net_device *upper_dev, void *private_,
						bool master)
{
	int ret = __netdev_adjacent_dev_link(dev, upper_dev);

	if (ret)
		return ret;
	ret = __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->adj_list.upper,
					       &upper_dev->adj_list.lower, private_, master);
	if (ret) {
		__netdev_adjacent_dev_unlink(dev, upper_dev);
		return ret;
	}
	return 0;
}

static void __netdev_adjacent_dev_unlink_neighbour(struct net_device *dev,
						   struct net_device *upper_dev)
{
	__netdev_adjacent_dev_unlink(dev, upper_dev);
	__netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->adj_list.upper,
					   &upper_dev->adj_list.lower);
}

// ---- Linking and unlinking ----

static int __netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev,
				   bool master, void *private_)
{
	struct netdev_adjacent *i, *j, *to_i, *to_j;
	int ret;

	ASSERT_RTNL();
	if (dev == upper_dev)
		return -EBUSY;
	// dev already above upper_dev: the new link would close a cycle.
	if (__netdev_find_adj(dev, &upper_dev->all_adj_list.upper))
		return -EBUSY;
	// Only direct links are refused as duplicates. A device that is already above dev through
	// others may still be linked directly, which raises the count of the transitive pair.
	if (__netdev_find_adj(upper_dev, &dev->adj_list.upper))
		return -EEXIST;
	// A device has at most one master, while further plain uppers are allowed beside it.
	if (master && netdev_master_upper_dev_get(dev))
		return -EBUSY;

	ret = __netdev_adjacent_dev_link_neighbour(dev, upper_dev, private_, master);
	if (ret)
		return ret;

	// Everything below dev now lies below everything above upper_dev, and so on.
	list_for_each_entry(i, &dev->all_adj_list.lower, list) {
		list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) {
			pr_debug("Interlinking %s with %s, non-neighbour\n", i->dev->name,
				 j->dev->name);
			ret = __netdev_adjacent_dev_link(i->dev, j->dev);
			if (ret)
				goto rollback_mesh;
		}
	}
	list_for_each_entry(i, &upper_dev->all_adj_list.upper, list) {
		pr_debug("linking %s's upper device %s with %s\n", upper_dev->name, i->dev->name,
			 dev->name);
		ret = __netdev_adjacent_dev_link(dev, i->dev);
		if (ret)
			goto rollback_upper_mesh;
	}
	list_for_each_entry(i, &dev->all_adj_list.lower, list) {
		pr_debug("linking %s's lower device %s with %s\n", dev->name, i->dev->name,
			 upper_dev->name);
		ret = __netdev_adjacent_dev_link(i->dev, upper_dev);
		if (ret)
			goto rollback_lower_mesh;
	}

	// Sent after the whole mesh is in place, so listeners see complete lists. A refused or rolled
	// back link sends nothing.
	call_netdevice_notifiers(NETDEV_CHANGEUPPER, dev);
	return 0;

// The labels fall through and undo the steps in reverse order. Each loop stops at the entry that
// failed, because that insert has already cleaned up after itself.
rollback_lower_mesh:
	to_i = i;
	list_for_each_entry(i, &dev->all_adj_list.lower, list) {
		if (i == to_i)
			break;
		__netdev_adjacent_dev_unlink(i->dev, upper_dev);
	}
	// The failure came in a later step, so the earlier step had completed. With nullptr as the
	// stop entry no list entry matches, and the next loop undoes all of it.
	i = nullptr;
rollback_upper_mesh:
	to_i = i;
	list_for_each_entry(i, &upper_dev->all_adj_list.upper, list) {
		if (i == to_i)
			break;
		__netdev_adjacent_dev_unlink(dev, i->dev);
	}
	i = j = nullptr;
rollback_mesh:
	to_i = i;
	to_j = j;
	list_for_each_entry(i, &dev->all_adj_list.lower, list) {
		list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) {
			// This break leaves only the inner loop; the check after it ends the outer one. If the
			// second i failed at its first j, all pairs of the first i are undone and none of the
			// second.
			if (i == to_i && j == to_j)
				break;
			__netdev_adjacent_dev_unlink(i->dev, j->dev);
		}
		if (i == to_i)
			break;
	}
	__netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
	return ret;
}

int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
	return __netdev_upper_dev_link(dev, upper_dev, false, nullptr);
}
EXPORT_SYMBOL(netdev_upper_dev_link);

int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
	return __netdev_upper_dev_link(dev, upper_dev, true, nullptr);
}
EXPORT_SYMBOL(netdev_master_upper_dev_link);

// upper_priv is stored on both sides, so the upper device can get it back with
// netdev_lower_dev_get_private(upper_dev, dev).
int netdev_master_upper_dev_link_private(struct net_device *dev, struct net_device *upper_dev,
					 void *upper_priv)
{
	return __netdev_upper_dev_link(dev, upper_dev, true, upper_priv);
}
EXPORT_SYMBOL(netdev_master_upper_dev_link_private);

// Mirror of the link function: takes one count from the same set of pairs. The two devices must be
// direct neighbours, as removing a pair that is not recorded ends in BUG().
void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
	struct netdev_adjacent *i, *j;

	ASSERT_RTNL();
	__netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);

	// Pairs are counted, so one reachable by another path stays.
	list_for_each_entry(i, &dev->all_adj_list.lower, list)
		list_for_each_entry(j, &upper_dev->all_adj_list.upper, list)
			__netdev_adjacent_dev_unlink(i->dev, j->dev);
	list_for_each_entry(i, &dev->all_adj_list.lower, list)
		__netdev_adjacent_dev_unlink(i->dev, upper_dev);
	list_for_each_entry(i, &upper_dev->all_adj_list.upper, list)
		__netdev_adjacent_dev_unlink(dev, i->dev);

	call_netdevice_notifiers(NETDEV_CHANGEUPPER, dev);
}
EXPORT_SYMBOL(netdev_upper_dev_unlink);

// Renames and namespace moves: the neighbour links of the same namespace follow the device.
void netdev_adjacent_rename_links(struct net_device *dev, char *oldname)
{
	ASSERT_RTNL();
	struct netdev_adjacent *iter;
	struct net *net = dev_net(dev);

	// Only the neighbours' directories hold links named after dev, so dev's own directory needs no
	// change. The old link is removed by oldname and the new one uses dev->name, which must
	// already be the new name.
	list_for_each_entry(iter, &dev->adj_list.upper, list) {
		if (!net_eq(net, dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.lower);
		netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.lower);
	}
	list_for_each_entry(iter, &dev->adj_list.lower, list) {
		if (!net_eq(net, dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.upper);
		netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.upper);
	}
}

// Creates both links of each neighbour pair, one in each directory. Neighbours are matched against
// dev's current namespace, so in a move this belongs after dev has entered the new one.
void netdev_adjacent_add_links(struct net_device *dev)
{
	struct netdev_adjacent *iter;
	struct net *net = dev_net(dev);

	list_for_each_entry(iter, &dev->adj_list.upper, list) {
		if (!net_eq(net, dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.lower);
		netdev_adjacent_sysfs_add(dev, iter->dev, &dev->adj_list.upper);
	}
	list_for_each_entry(iter, &dev->adj_list.lower, list) {
		if (!net_eq(net, dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.upper);
		netdev_adjacent_sysfs_add(dev, iter->dev, &dev->adj_list.lower);
	}
}

// Counterpart of netdev_adjacent_add_links. It uses dev's current name and namespace to find the
// links, so it must run before either of them changes.
void netdev_adjacent_del_links(struct net_device *dev)
{
	struct netdev_adjacent *iter;
	struct net *net = dev_net(dev);

	list_for_each_entry(iter, &dev->adj_list.upper, list) {
		if (!net_eq(net, dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_del(iter->dev, dev->name, &iter->dev->adj_list.lower);
		netdev_adjacent_sysfs_del(dev, iter->dev->name, &dev->adj_list.upper);
	}
	list_for_each_entry(iter, &dev->adj_list.lower, list) {
		if (!net_eq(net, dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_del(iter->dev, dev->name, &iter->dev->adj_list.upper);
		netdev_adjacent_sysfs_del(dev, iter->dev->name, &dev->adj_list.lower);
	}
}

// ---- Features ----

// The names ethtool shows for the feature bits (string set 4); a bit without one is empty.
const char netdev_features_strings[NETDEV_FEATURE_COUNT][32] = {
	"tx-scatter-gather", // NETIF_F_SG_BIT
	"tx-checksum-ipv4", // NETIF_F_IP_CSUM_BIT
	"", // __UNUSED_NETIF_F_1
	"tx-checksum-ip-generic", // NETIF_F_HW_CSUM_BIT
	"tx-checksum-ipv6", // NETIF_F_IPV6_CSUM_BIT
	"highdma", // NETIF_F_HIGHDMA_BIT
	"tx-scatter-gather-fraglist", // NETIF_F_FRAGLIST_BIT
	"tx-vlan-hw-insert", // NETIF_F_HW_VLAN_CTAG_TX_BIT
	"rx-vlan-hw-parse", // NETIF_F_HW_VLAN_CTAG_RX_BIT
	"rx-vlan-filter", // NETIF_F_HW_VLAN_CTAG_FILTER_BIT
	"vlan-challenged", // NETIF_F_VLAN_CHALLENGED_BIT
	"tx-generic-segmentation", // NETIF_F_GSO_BIT
	"tx-lockless", // NETIF_F_LLTX_BIT
	"netns-local", // NETIF_F_NETNS_LOCAL_BIT
	"rx-gro", // NETIF_F_GRO_BIT
	"rx-lro", // NETIF_F_LRO_BIT
	"tx-tcp-segmentation", // NETIF_F_TSO_BIT
	"tx-udp-fragmentation", // NETIF_F_UFO_BIT
	"tx-gso-robust", // NETIF_F_GSO_ROBUST_BIT
	"tx-tcp-ecn-segmentation", // NETIF_F_TSO_ECN_BIT
	"tx-tcp6-segmentation", // NETIF_F_TSO6_BIT
	"tx-fcoe-segmentation", // NETIF_F_FSO_BIT
	"tx-gre-segmentation", // NETIF_F_GSO_GRE_BIT
	"", // NETIF_F_GSO_GRE_CSUM_BIT
	"tx-ipip-segmentation", // NETIF_F_GSO_IPIP_BIT
	"tx-sit-segmentation", // NETIF_F_GSO_SIT_BIT
	"tx-udp_tnl-segmentation", // NETIF_F_GSO_UDP_TUNNEL_BIT
	"", // NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT
	"", // NETIF_F_GSO_TUNNEL_REMCSUM_BIT
	"tx-checksum-fcoe-crc", // NETIF_F_FCOE_CRC_BIT
	"tx-checksum-sctp", // NETIF_F_SCTP_CSUM_BIT
	"fcoe-mtu", // NETIF_F_FCOE_MTU_BIT
	"rx-ntuple-filter", // NETIF_F_NTUPLE_BIT
	"rx-hashing", // NETIF_F_RXHASH_BIT
	"rx-checksum", // NETIF_F_RXCSUM_BIT
	"tx-nocache-copy", // NETIF_F_NOCACHE_COPY_BIT
	"loopback", // NETIF_F_LOOPBACK_BIT
	"rx-fcs", // NETIF_F_RXFCS_BIT
	"rx-all", // NETIF_F_RXALL_BIT
	"tx-vlan-stag-hw-insert", // NETIF_F_HW_VLAN_STAG_TX_BIT
	"rx-vlan-stag-hw-parse", // NETIF_F_HW_VLAN_STAG_RX_BIT
	"rx-vlan-stag-filter", // NETIF_F_HW_VLAN_STAG_FILTER_BIT
	"l2-fwd-offload", // NETIF_F_HW_L2FW_DOFFLOAD_BIT
	"busy-poll", // NETIF_F_BUSY_POLL_BIT
	"hw-switch-offload", // NETIF_F_HW_SWITCH_OFFLOAD_BIT
};


// Removes offloads whose prerequisites are missing. The order matters, since each rule works on
// what the earlier ones left.
static netdev_features_t netdev_fix_features(struct net_device *dev, netdev_features_t features)
{
	// The generic checksum covers the protocol ones, so the protocol bits go. The later tests
	// accept either form.
	if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
		netdev_warn(dev, "mixed HW and IP checksum settings.\n");
		features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
	}
	// Segments are built from page fragments, so without scatter-gather the whole TSO group goes,
	// whatever checksums there are.
	if ((features & NETIF_F_ALL_TSO) && !(features & NETIF_F_SG)) {
		netdev_dbg(dev, "Dropping TSO features since no SG feature.\n");
		features &= ~NETIF_F_ALL_TSO;
	}
	if ((features & NETIF_F_TSO) && !(features & NETIF_F_HW_CSUM) &&
	    !(features & NETIF_F_IP_CSUM)) {
		netdev_dbg(dev, "Dropping TSO features since no CSUM feature.\n");
		features &= ~NETIF_F_TSO;
		features &= ~NETIF_F_TSO_ECN;
	}
	// TSO6 depends on the IPv6 checksum only, independently of TSO. From SG, TSO6 and TSO_ECN
	// without a checksum, this removes TSO6 and leaves TSO_ECN alone, which the next check then
	// clears.
	if ((features & NETIF_F_TSO6) && !(features & NETIF_F_HW_CSUM) &&
	    !(features & NETIF_F_IPV6_CSUM)) {
		netdev_dbg(dev, "Dropping TSO6 features since no CSUM feature.\n");
		features &= ~NETIF_F_TSO6;
	}
	// ECN marking alone cannot segment anything.
	if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN)
		features &= ~NETIF_F_TSO_ECN;
	if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG)) {
		netdev_dbg(dev, "Dropping NETIF_F_GSO since no SG feature.\n");
		features &= ~NETIF_F_GSO;
	}
	if (features & NETIF_F_UFO) {
		// UFO serves both IP versions, so one protocol checksum is not enough: with only
		// NETIF_F_IP_CSUM it is dropped, with both or with the generic one it stays.
		if (!((features & NETIF_F_HW_CSUM) ||
		      (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) ==
			      (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
			netdev_dbg(dev, "Dropping NETIF_F_UFO since no checksum offload features.\n");
			features &= ~NETIF_F_UFO;
		}
		if (!(features & NETIF_F_SG)) {
			netdev_dbg(dev, "Dropping NETIF_F_UFO since no NETIF_F_SG feature.\n");
			features &= ~NETIF_F_UFO;
		}
	}
	// This bit follows the driver's method alone; whatever value came in is overwritten.
	if (dev->netdev_ops->ndo_busy_poll)
		features |= NETIF_F_BUSY_POLL;
	else
		features &= ~NETIF_F_BUSY_POLL;
	return features;
}

// Recomputes the feature set and offers it to the driver. Returns 0 if nothing changed, 1 if the
// set was applied and -1 if the driver refused. It sends no notification; that is left to the
// callers.
int __netdev_update_features(struct net_device *dev)
{
	netdev_features_t features;
	int err = 0;

	ASSERT_RTNL();
	// Bits in hw_features can be switched and take their value from wanted_features; the others
	// keep their current state. With features SG and both hw_features and wanted_features SG |
	// RXCSUM, the result is SG | RXCSUM.
	features = (dev->features & ~dev->hw_features) | dev->wanted_features;
	// The driver's fix-up runs before the common rules, so what it returns must still satisfy
	// them.
	if (dev->netdev_ops->ndo_fix_features)
		features = dev->netdev_ops->ndo_fix_features(dev, features);
	features = netdev_fix_features(dev, features);

	// The comparison comes after all fix-ups, so a request that they cancel does not reach
	// ndo_set_features.
	if (dev->features == features)
		return 0;

	netdev_dbg(dev, "Features changed: 0x%016llx -> 0x%016llx\n",
		   (unsigned long long)dev->features, (unsigned long long)features);
	// Without this method err stays 0 and the new set is simply stored below.
	if (dev->netdev_ops->ndo_set_features)
		err = dev->netdev_ops->ndo_set_features(dev, features);
	if (unlikely(err < 0)) {
		netdev_err(dev, "set_features() failed (%d); wanted 0x%016llx, left 0x%016llx\n", err,
			   (unsigned long long)features, (unsigned long long)dev->features);
		return -1;
	}
	// A positive answer: the driver stored the features itself.
	if (!err)
		dev->features = features;
	netdev_xmit_plain_update(dev);
	return 1;
}

void netdev_features_change(struct net_device *dev)
{
	ASSERT_RTNL();
	call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev);
}
EXPORT_SYMBOL(netdev_features_change);

// A driver that refused (-1) left the features as they were: there is nothing to announce.
void netdev_update_features(struct net_device *dev)
{
	if (__netdev_update_features(dev) > 0)
		netdev_features_change(dev);
}
EXPORT_SYMBOL(netdev_update_features);

// Announces the features even if the recomputation changed nothing or the driver refused, unlike
// netdev_update_features.
void netdev_change_features(struct net_device *dev)
{
	__netdev_update_features(dev);
	netdev_features_change(dev);
}
EXPORT_SYMBOL(netdev_change_features);

// Folds the features of one lower device into the set of a stacked device; call it once per lower
// device, passing the previous result as all. mask limits which features a lower device may add.
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one,
					    netdev_features_t mask)
{
	// A mask with the generic checksum also lets the protocol checksums in, so lower devices that
	// offer only those still count.
	if (mask & NETIF_F_HW_CSUM)
		mask |= NETIF_F_CSUM_MASK;
	// Admitted whatever the mask says, so that one lower device that cannot handle VLANs marks the
	// stacked device too.
	mask |= NETIF_F_VLAN_CHALLENGED;

	// The first line adds what a single device is enough for; the second removes what all devices
	// must have and this one lacks. Starting from NOCACHE_COPY, a device with SG, TSO and
	// NOCACHE_COPY gives all three, and a second one with only SG leaves SG | TSO.
	all |= one & (NETIF_F_ONE_FOR_ALL | NETIF_F_CSUM_MASK) & mask;
	all &= one | ~NETIF_F_ALL_FOR_ALL;

	// Keeps the result free of the mix that netdev_fix_features warns about: IP_CSUM from one
	// device and HW_CSUM from the next end as HW_CSUM alone.
	if (all & NETIF_F_HW_CSUM)
		all &= ~(NETIF_F_CSUM_MASK & ~NETIF_F_HW_CSUM);
	return all;
}
EXPORT_SYMBOL(netdev_increment_features);

void dev_disable_lro(struct net_device *dev)
{
	ASSERT_RTNL();
	struct net_device *lower_dev;
	struct list_head *iter;

	// Cleared in the wanted set, not just in features, so that later recomputations do not switch
	// LRO on again.
	dev->wanted_features &= ~NETIF_F_LRO;
	netdev_update_features(dev);
	// LRO can survive the update if the driver refuses the change or if the bit is not in
	// hw_features, where clearing the wanted bit has no effect.
	if (unlikely(dev->features & NETIF_F_LRO))
		WARN(1, "netdevice: %s%s\nfailed to disable LRO!\n", dev->name,
		     netdev_reg_state(dev));

	// Packets arrive through the lower devices, so LRO must go there too. The recursion follows
	// direct neighbours down to the bottom of the stack.
	netdev_for_each_lower_dev(dev, lower_dev, iter)
		dev_disable_lro(lower_dev);
}
EXPORT_SYMBOL(dev_disable_lro);
