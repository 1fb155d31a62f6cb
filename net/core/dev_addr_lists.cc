// Hardware address lists of a device: its own addresses (dev_addrs, whose first entry is
// dev_addr), the extra unicast addresses (uc) and the multicast addresses (mc) it must accept,
// with reference counts, synchronisation onto a lower device, and the driver-callback walk.
//
// uc and mc change under the device's addr_list_lock (bottom halves off); the sync family runs
// with the from device's lock held and takes the to device's nested. dev_addrs changes only
// under RTNL. Readers walk the lists under RCU; entries are freed after a grace period.
#include <norvo/netdevice.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/rculist.h>
#include <norvo/export.h>
#include "dev_internal.h"

// ---- Core list operations ----

static int __hw_addr_create_ex(struct netdev_hw_addr_list *list, const unsigned char *addr,
			       int addr_len, unsigned char addr_type, bool global, bool sync)
{
	struct netdev_hw_addr *ha;

	// Called with a spinlock held, often in softirq context.
	ha = (struct netdev_hw_addr *)kmalloc(sizeof(*ha), GFP_ATOMIC);
	if (!ha)
		return -ENOMEM;
	// Only addr_len bytes are copied, so comparisons on this entry must use no more than that
	// length.
	memcpy(ha->addr, addr, addr_len);
	ha->type = addr_type;
	// The fields are filled before the entry is linked, because an RCU reader can see it as soon
	// as list_add_tail_rcu publishes it. The one reference belongs to whoever is adding, be it a
	// plain user, the global user or a sync.
	ha->refcount = 1;
	ha->global_use = global;
	ha->synced = sync ? 1 : 0;
	ha->sync_cnt = 0;
	// Adding at the tail keeps the first entry in place, which dev_addrs depends on because
	// dev_addr points into it.
	list_add_tail_rcu(&ha->list, &list->list);
	list->count++;
	return 0;
}

// Adds a reference to a matching entry, or creates one if there is none. sync_count is the upper
// entry's sync_cnt, the number of lower lists it has already been pushed to, and matters only when
// sync is set.
static int __hw_addr_add_ex(struct netdev_hw_addr_list *list, const unsigned char *addr,
			    int addr_len, unsigned char addr_type, bool global, bool sync,
			    int sync_count)
{
	struct netdev_hw_addr *ha;

	if (addr_len > MAX_ADDR_LEN)
		return -EINVAL;

	list_for_each_entry(ha, &list->list, list) {
		// Address and type together identify an entry, so the same bytes under two types are two
		// entries with separate counts.
		if (!memcmp(ha->addr, addr, addr_len) && ha->type == addr_type) {
			if (global) {
				// The one global user counts once, however often it adds.
				if (ha->global_use)
					return 0;
				ha->global_use = true;
			}
			if (sync) {
				// A nonzero sync_count with synced already set is taken as this upper entry being
				// here already, and no second reference is taken. With sync_count 0 the upper
				// entry is new to every lower list, so synced goes up even if another upper device
				// put the address here: two uppers give synced 2 and refcount 2.
				if (ha->synced && sync_count)
					return -EEXIST;
				ha->synced++;
			}
			ha->refcount++;
			return 0;
		}
	}
	return __hw_addr_create_ex(list, addr, addr_len, addr_type, global, sync);
}

static int __hw_addr_add(struct netdev_hw_addr_list *list, const unsigned char *addr,
			 int addr_len, unsigned char addr_type)
{
	return __hw_addr_add_ex(list, addr, addr_len, addr_type, false, false, 0);
}

static void ha_rcu_free(struct rcu_head *head)
{
	kfree(container_of(head, struct netdev_hw_addr, rcu_head));
}

// Drops one reference and unlinks the entry when the last one goes. Both checks come before any
// change, so a refused call leaves the counts as they were. For example, two plain adds and two
// global adds give refcount 3; the first global delete makes it 2, and the second returns -ENOENT.
static int __hw_addr_del_entry(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha,
			       bool global, bool sync)
{
	if (global && !ha->global_use)
		return -ENOENT;
	if (sync && !ha->synced)
		return -ENOENT;
	if (global)
		ha->global_use = false;
	if (sync)
		ha->synced--;
	if (--ha->refcount)
		return 0;
	// Readers may still be standing on the entry, so it is unlinked now and its memory released
	// through ha_rcu_free after the grace period. count follows the number of linked entries, not
	// references.
	list_del_rcu(&ha->list);
	call_rcu(&ha->rcu_head, ha_rcu_free);
	list->count--;
	return 0;
}

static int __hw_addr_del_ex(struct netdev_hw_addr_list *list, const unsigned char *addr,
			    int addr_len, unsigned char addr_type, bool global, bool sync)
{
	struct netdev_hw_addr *ha;

	list_for_each_entry(ha, &list->list, list) {
		// An addr_type of 0 matches any type, and then the first entry with these bytes is the one
		// that loses a reference.
		if (!memcmp(ha->addr, addr, addr_len) && (ha->type == addr_type || !addr_type))
			return __hw_addr_del_entry(list, ha, global, sync);
	}
	return -ENOENT;
}

static int __hw_addr_del(struct netdev_hw_addr_list *list, const unsigned char *addr,
			 int addr_len, unsigned char addr_type)
{
	return __hw_addr_del_ex(list, addr, addr_len, addr_type, false, false);
}

// Pushes one upper entry to a lower list. Success is recorded twice on the upper entry: sync_cnt
// counts the lower lists holding it, and the extra refcount keeps it alive after its users delete
// it, so that a later sync can still find it and take it off the lower list.
static int __hw_addr_sync_one(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr *ha,
			      int addr_len)
{
	int err;

	err = __hw_addr_add_ex(to_list, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt);
	// -EEXIST means the lower list already has it from an earlier sync. It is reported as success,
	// but the counts stay put, or repeated syncs would inflate them.
	if (err && err != -EEXIST)
		return err;
	if (!err) {
		ha->sync_cnt++;
		ha->refcount++;
	}
	return 0;
}

static void __hw_addr_unsync_one(struct netdev_hw_addr_list *to_list,
				 struct netdev_hw_addr_list *from_list, struct netdev_hw_addr *ha,
				 int addr_len)
{
	int err;

	err = __hw_addr_del_ex(to_list, ha->addr, addr_len, ha->type, false, true);
	// The lower list does not hold this address as a synced entry, which is normal when it was
	// pushed to some other lower device. The upper counts must then stay unchanged.
	if (err)
		return;
	ha->sync_cnt--;
	// The sync reference of the upper entry goes with the lower one.
	__hw_addr_del_entry(from_list, ha, false, false);
}

// Syncs to one of several lower lists; the caller repeats it for each. With one user and two
// lowers an entry has refcount 3 and sync_cnt 2. When the user deletes it, refcount falls to 2 and
// equals sync_cnt, so each lower's next sync removes its own copy: first 1 and 1, then 0 and the
// entry is freed.
static int __hw_addr_sync_multiple(struct netdev_hw_addr_list *to_list,
				   struct netdev_hw_addr_list *from_list, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	int err = 0;

	// The safe walk is needed because unsyncing can unlink the current entry.
	list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
		if (ha->sync_cnt == ha->refcount) {
			__hw_addr_unsync_one(to_list, from_list, ha, addr_len);
		} else {
			err = __hw_addr_sync_one(to_list, ha, addr_len);
			if (err)
				break;
		}
	}
	return err;
}

// Syncs to a single lower list. An entry whose sync_cnt is nonzero is not pushed again, so this
// form does not spread addresses over several lower devices.
int __hw_addr_sync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
		   int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	int err = 0;

	list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
		if (!ha->sync_cnt) {
			err = __hw_addr_sync_one(to_list, ha, addr_len);
			if (err)
				break;
		} else if (ha->refcount == 1) {
			// Only the sync reference is left: the upper user deleted it.
			__hw_addr_unsync_one(to_list, from_list, ha, addr_len);
		}
	}
	return err;
}
EXPORT_SYMBOL(__hw_addr_sync);

// Takes back what was synced to to_list. Entries that still have users stay on from_list with one
// reference less; those held only by the sync are freed.
void __hw_addr_unsync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
		      int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &from_list->list, list)
		if (ha->sync_cnt)
			__hw_addr_unsync_one(to_list, from_list, ha, addr_len);
}
EXPORT_SYMBOL(__hw_addr_unsync);

// Brings a device's own filter in line with the list through driver callbacks. The hardware plays
// the part of the lower list, so sync_cnt is 0 or 1 here and carries one reference while set.
int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
		       int (*sync)(struct net_device *, const unsigned char *),
		       int (*unsync)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha, *tmp;
	int err;

	// Entries their users deleted but the hardware still has: take them out first.
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt || ha->refcount != 1)
			continue;
		// If the driver refuses the removal, the entry keeps its sync reference and is tried again
		// on the next call. With no unsync callback the entry is simply dropped from the list.
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_cnt--;
		__hw_addr_del_entry(list, ha, false, false);
	}

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (ha->sync_cnt)
			continue;
		err = sync(dev, ha->addr);
		// Entries handled before the failure stay marked as synced, so the next call carries on
		// with the remaining ones.
		if (err)
			return err;
		ha->sync_cnt++;
		ha->refcount++;
	}
	return 0;
}
EXPORT_SYMBOL(__hw_addr_sync_dev);

// Withdraws the synced entries from the driver. One with a user goes from refcount 2 to 1 and
// stays listed, ready for a later __hw_addr_sync_dev; one without users is freed.
void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			  int (*unsync)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt)
			continue;
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_cnt--;
		__hw_addr_del_entry(list, ha, false, false);
	}
}
EXPORT_SYMBOL(__hw_addr_unsync_dev);

// Empties the list whatever the reference counts say, so no holder may expect to drop its
// reference afterwards.
void __hw_addr_flush(struct netdev_hw_addr_list *list)
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		list_del_rcu(&ha->list);
		call_rcu(&ha->rcu_head, ha_rcu_free);
	}
	list->count = 0;
}
EXPORT_SYMBOL(__hw_addr_flush);

void __hw_addr_init(struct netdev_hw_addr_list *list)
{
	INIT_LIST_HEAD(&list->list);
	list->count = 0;
}
EXPORT_SYMBOL(__hw_addr_init);

// ---- The device's own addresses ----

void dev_addr_flush(struct net_device *dev)
{
	// Also runs from free_netdev of a device that never was registered, without RTNL.
	__hw_addr_flush(&dev->dev_addrs);
	// dev_addr pointed into the first entry, which the flush has just queued for freeing.
	dev->dev_addr = nullptr;
}
EXPORT_SYMBOL(dev_addr_flush);

// Must succeed before dev_addr or dev_addr_del is used, as both rely on a first entry being
// present.
int dev_addr_init(struct net_device *dev)
{
	unsigned char addr[MAX_ADDR_LEN];
	struct netdev_hw_addr *ha;
	int err;

	__hw_addr_init(&dev->dev_addrs);
	memset(addr, 0, sizeof(addr));
	// The full MAX_ADDR_LEN is passed rather than dev->addr_len, so every byte of the first entry
	// is defined whatever address length the device uses.
	err = __hw_addr_add(&dev->dev_addrs, addr, sizeof(addr), NETDEV_HW_ADDR_T_LAN);
	if (!err) {
		ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
		dev->dev_addr = ha->addr;
	}
	return err;
}
EXPORT_SYMBOL(dev_addr_init);

int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
	int err;

	ASSERT_RTNL();
	err = __hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, addr_type);
	// The notifier also runs when the address was already listed and only its refcount rose.
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}
EXPORT_SYMBOL(dev_addr_add);

int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
	struct netdev_hw_addr *ha;
	int err;

	ASSERT_RTNL();
	// The first entry is dev_addr itself: it may not go while only the device holds it.
	ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
	// If dev_addr_add was called with the same address, refcount is 2 and one delete passes,
	// bringing it back to 1. The next delete is refused here.
	if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == addr_type && ha->refcount == 1)
		return -ENOENT;
	err = __hw_addr_del(&dev->dev_addrs, addr, dev->addr_len, addr_type);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}
EXPORT_SYMBOL(dev_addr_del);

// ---- Unicast and multicast lists ----

static int __dev_list_add_excl(struct net_device *dev, struct netdev_hw_addr_list *list,
			       const unsigned char *addr, unsigned char type)
{
	// Unlike __dev_list_add, a duplicate is an error and takes no reference. Lookup and creation
	// share one hold of the lock, so two callers cannot both insert the same address.
	struct netdev_hw_addr *ha;
	int err;

	spin_lock_bh(&dev->addr_list_lock);
	list_for_each_entry(ha, &list->list, list) {
		if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type) {
			err = -EEXIST;
			goto out;
		}
	}
	err = __hw_addr_create_ex(list, addr, dev->addr_len, type, true, false);
	if (!err)
		__dev_set_rx_mode(dev);
out:
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}

static int __dev_list_add(struct net_device *dev, struct netdev_hw_addr_list *list,
			  const unsigned char *addr, unsigned char type, bool global)
{
	int err;

	spin_lock_bh(&dev->addr_list_lock);
	// __dev_set_rx_mode follows under the same lock, so the device is set up from the list as this
	// change left it.
	err = __hw_addr_add_ex(list, addr, dev->addr_len, type, global, false, 0);
	if (!err)
		__dev_set_rx_mode(dev);
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}

static int __dev_list_del(struct net_device *dev, struct netdev_hw_addr_list *list,
			  const unsigned char *addr, unsigned char type, bool global)
{
	int err;

	spin_lock_bh(&dev->addr_list_lock);
	err = __hw_addr_del_ex(list, addr, dev->addr_len, type, global, false);
	if (!err)
		__dev_set_rx_mode(dev);
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}

// SYNC_ONCE is for an upper device with one lower device, SYNC_MULTIPLE for one whose addresses go
// to several.
enum hw_sync_kind { SYNC_ONCE, SYNC_MULTIPLE };

static int __dev_list_sync(struct net_device *to, struct netdev_hw_addr_list *to_list,
			   struct net_device *from, struct netdev_hw_addr_list *from_list,
			   enum hw_sync_kind kind)
{
	int err;

	// Addresses are compared and copied with one common length, which has no meaning if the two
	// devices differ.
	if (to->addr_len != from->addr_len)
		return -EINVAL;
	// The plain lock is enough because the caller holds from's lock with bottom halves already
	// off.
	spin_lock(&to->addr_list_lock); // nested inside the from device's
	if (kind == SYNC_ONCE)
		err = __hw_addr_sync(to_list, from_list, to->addr_len);
	else
		err = __hw_addr_sync_multiple(to_list, from_list, to->addr_len);
	if (!err)
		__dev_set_rx_mode(to);
	spin_unlock(&to->addr_list_lock);
	return err;
}

static void __dev_list_unsync(struct net_device *to, struct netdev_hw_addr_list *to_list,
			      struct net_device *from, struct netdev_hw_addr_list *from_list)
{
	if (to->addr_len != from->addr_len)
		return;
	// Here, unlike in __dev_list_sync, from's lock is taken inside, so the caller must not hold
	// it. Both locks are needed because entries and counts change on both lists.
	spin_lock_bh(&from->addr_list_lock);
	spin_lock(&to->addr_list_lock); // nested inside the from device's
	__hw_addr_unsync(to_list, from_list, to->addr_len);
	__dev_set_rx_mode(to);
	spin_unlock(&to->addr_list_lock);
	spin_unlock_bh(&from->addr_list_lock);
}

static void __dev_list_flush(struct net_device *dev, struct netdev_hw_addr_list *list)
{
	spin_lock_bh(&dev->addr_list_lock);
	__hw_addr_flush(list);
	spin_unlock_bh(&dev->addr_list_lock);
}

int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr)
{
	return __dev_list_add_excl(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST);
}
EXPORT_SYMBOL(dev_uc_add_excl);

int dev_uc_add(struct net_device *dev, const unsigned char *addr)
{
	return __dev_list_add(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
EXPORT_SYMBOL(dev_uc_add);

int dev_uc_del(struct net_device *dev, const unsigned char *addr)
{
	return __dev_list_del(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
EXPORT_SYMBOL(dev_uc_del);

int dev_uc_sync(struct net_device *to, struct net_device *from)
{
	return __dev_list_sync(to, &to->uc, from, &from->uc, SYNC_ONCE);
}
EXPORT_SYMBOL(dev_uc_sync);

int dev_uc_sync_multiple(struct net_device *to, struct net_device *from)
{
	return __dev_list_sync(to, &to->uc, from, &from->uc, SYNC_MULTIPLE);
}
EXPORT_SYMBOL(dev_uc_sync_multiple);

void dev_uc_unsync(struct net_device *to, struct net_device *from)
{
	__dev_list_unsync(to, &to->uc, from, &from->uc);
}
EXPORT_SYMBOL(dev_uc_unsync);

void dev_uc_flush(struct net_device *dev)
{
	__dev_list_flush(dev, &dev->uc);
}
EXPORT_SYMBOL(dev_uc_flush);

void dev_uc_init(struct net_device *dev)
{
	__hw_addr_init(&dev->uc);
}
EXPORT_SYMBOL(dev_uc_init);

int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr)
{
	return __dev_list_add_excl(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST);
}
EXPORT_SYMBOL(dev_mc_add_excl);

int dev_mc_add(struct net_device *dev, const unsigned char *addr)
{
	return __dev_list_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
EXPORT_SYMBOL(dev_mc_add);

int dev_mc_add_global(struct net_device *dev, const unsigned char *addr)
{
	return __dev_list_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}
EXPORT_SYMBOL(dev_mc_add_global);

int dev_mc_del(struct net_device *dev, const unsigned char *addr)
{
	return __dev_list_del(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
EXPORT_SYMBOL(dev_mc_del);

int dev_mc_del_global(struct net_device *dev, const unsigned char *addr)
{
	return __dev_list_del(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}
EXPORT_SYMBOL(dev_mc_del_global);

int dev_mc_sync(struct net_device *to, struct net_device *from)
{
	return __dev_list_sync(to, &to->mc, from, &from->mc, SYNC_ONCE);
}
EXPORT_SYMBOL(dev_mc_sync);

int dev_mc_sync_multiple(struct net_device *to, struct net_device *from)
{
	return __dev_list_sync(to, &to->mc, from, &from->mc, SYNC_MULTIPLE);
}
EXPORT_SYMBOL(dev_mc_sync_multiple);

void dev_mc_unsync(struct net_device *to, struct net_device *from)
{
	__dev_list_unsync(to, &to->mc, from, &from->mc);
}
EXPORT_SYMBOL(dev_mc_unsync);

void dev_mc_flush(struct net_device *dev)
{
	__dev_list_flush(dev, &dev->mc);
}
EXPORT_SYMBOL(dev_mc_flush);

void dev_mc_init(struct net_device *dev)
{
	__hw_addr_init(&dev->mc);
}
EXPORT_SYMBOL(dev_mc_init);
