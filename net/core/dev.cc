// The network-device registry: allocation and release of device records, names and interface
// indexes, registration and batched unregistration with the final stage that waits for the last
// reference, lookup by name, index, hardware address and flags, the network-device and
// net-event notifier chains, and device-prefixed log messages.
//
// RTNL serialises every change of the set of devices, their names and the notifier chain;
// net_todo_list is touched only under it. dev_base_lock (bottom halves off for writers) guards
// each namespace's device list and both hash tables, which writers also publish with RCU list
// operations so that _rcu lookups need only the RCU read lock. Lock order: RTNL, then
// dev_base_lock.
#include <norvo/netdevice.h>
#include <norvo/ethtool.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/random.h>
#include <norvo/rcupdate.h>
#include <norvo/wait.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/sched.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/dcache.h>
#include <norvo/panic.h>
#include <norvo/kobject.h>
#include "dev_internal.h"

// Runs a network device record through its life. alloc_netdev_mqs builds it, register_netdevice
// names it, numbers it and links it into its namespace's list and hashes, and from then on the
// lookups can find it. Unregistration works in two stages: rollback_registered_many takes devices
// out of sight under RTNL and net_set_todo queues them, then netdev_run_todo waits, with RTNL
// released, until the last reference is gone. Only after that may free_netdev drop the record.
// Listeners on netdev_chain hear of each stage, and one that joins or leaves late gets the missed
// events replayed for it.
DEFINE_RWLOCK(dev_base_lock);
EXPORT_SYMBOL(dev_base_lock);

// 1 until the device layer has started; registration before that is a caller fault.
int dev_boot_phase = 1;

// A raw chain does no locking of its own, so callers here hold RTNL around registration and calls.
// The net-event chain below is atomic: it needs no RTNL, but its callbacks must not sleep.
RAW_NOTIFIER_HEAD(netdev_chain);
static ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);

// Filled by net_set_todo and emptied in one go by netdev_run_todo. A device stays on it from the
// end of its rollback until the final stage picks it up.
LIST_HEAD(net_todo_list);
DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);

// ---- Hash tables and the namespace list ----

struct hlist_head *dev_name_hash(struct net *net, const char *name)
{
	// strnlen stops the hash at IFNAMSIZ bytes, the same bound the lookups give strncmp, so a
	// longer string never reads past the part that counts.
	unsigned int hash = full_name_hash((const unsigned char *)name, strnlen(name, IFNAMSIZ));

	// The multiplication spreads the hash upwards and the shift keeps its top NETDEV_HASHBITS
	// bits, so the result is always a valid bucket.
	return &net->dev_name_head[(hash * 0x9e370001U) >> (32 - NETDEV_HASHBITS)];
}

struct hlist_head *dev_index_hash(struct net *net, int ifindex)
{
	// The mask works as a remainder only while NETDEV_HASHENTRIES is a power of two. Indexes
	// handed out in sequence land in neighbouring buckets: with 256 entries, index 257 shares
	// bucket 1 with index 1.
	return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

// Callers change the generation under RTNL after releasing dev_base_lock. At the top of its range
// the counter wraps to 0, and the loop steps once more, to 1.
static void dev_base_seq_inc(struct net *net)
{
	// 0 means "never changed" to the dumpers that compare generations.
	while (++net->dev_base_seq == 0)
		;
}

// The name and ifindex must be final here, since both choose the hash bucket. An _rcu reader can
// find the device as soon as it is linked, even before the write lock is dropped, so
// register_netdevice sets up the rest of the record first.
void list_netdevice(struct net_device *dev)
{
	struct net *net = dev_net(dev);

	ASSERT_RTNL();
	write_lock_bh(&dev_base_lock);
	list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
	hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
	hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
	write_unlock_bh(&dev_base_lock);
	dev_base_seq_inc(net);
}

// Readers under RCU may still be standing on the removed entries, so the caller must wait with
// synchronize_net before it tears down anything they could use.
void unlist_netdevice(struct net_device *dev)
{
	ASSERT_RTNL();
	write_lock_bh(&dev_base_lock);
	list_del_rcu(&dev->dev_list);
	hlist_del_rcu(&dev->name_hlist);
	hlist_del_rcu(&dev->index_hlist);
	write_unlock_bh(&dev_base_lock);
	dev_base_seq_inc(dev_net(dev));
}

static struct hlist_head *netdev_create_hash(void)
{
	struct hlist_head *hash = (struct hlist_head *)kmalloc(
		sizeof(*hash) * NETDEV_HASHENTRIES, GFP_KERNEL);

	if (hash)
		for (int i = 0; i < NETDEV_HASHENTRIES; i++)
			INIT_HLIST_HEAD(&hash[i]);
	return hash;
}

static int netdev_init(struct net *net)
{
	// For init_net the list head is left as it is, and this function relies on it being
	// initialised already. Every other namespace starts with an empty list here.
	if (net != &init_net)
		INIT_LIST_HEAD(&net->dev_base_head);
	net->dev_name_head = netdev_create_hash();
	if (!net->dev_name_head)
		return -ENOMEM;
	net->dev_index_head = netdev_create_hash();
	if (!net->dev_index_head) {
		// A failed init undoes its own work: the name table is freed and its pointer cleared, so a
		// namespace never keeps only one of the two tables.
		kfree(net->dev_name_head);
		net->dev_name_head = nullptr;
		return -ENOMEM;
	}
	return 0;
}

static void netdev_exit(struct net *net)
{
	kfree(net->dev_name_head);
	kfree(net->dev_index_head);
}

struct pernet_operations netdev_net_ops = {
	.init = netdev_init,
	.exit = netdev_exit,
};

// ---- Messages ----

const char *netdev_reg_state(const struct net_device *dev)
{
	switch (dev->reg_state) {
	case NETREG_UNINITIALIZED:
		return " (uninitialized)";
	case NETREG_REGISTERED:
		return "";
	case NETREG_UNREGISTERING:
		return " (unregistering)";
	case NETREG_UNREGISTERED:
		return " (unregistered)";
	case NETREG_RELEASED:
		return " (released)";
	case NETREG_DUMMY:
		return " (dummy)";
	}
	WARN_ONCE(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
	return " (unknown)";
}

const char *netdev_name(const struct net_device *dev)
{
	// A '%' means the name is still a pattern such as "eth%d", which registration has yet to turn
	// into a real name.
	if (!dev->name[0] || strchr(dev->name, '%'))
		return "(unnamed net_device)";
	return dev->name;
}

const char *netdev_drivername(const struct net_device *dev)
{
	const struct device *parent = dev->dev.parent;
	const struct device_driver *driver;

	if (!parent)
		return "";
	driver = parent->driver;
	if (driver && driver->name)
		return driver->name;
	return "";
}
EXPORT_SYMBOL(netdev_drivername);

static void __netdev_printk(const char *level, const struct net_device *dev,
			    struct va_format *vaf)
{
	if (dev && dev->dev.parent) {
		// The level string holds its digit in the second byte, so '3' - '0' gives level 3 as a
		// number. %pV expands the caller's format and arguments inside this one message, which
		// keeps prefix and text together.
		dev_printk_emit(level[1] - '0', dev->dev.parent, "%s %s %s%s: %pV",
				dev_driver_string(dev->dev.parent), dev_name(dev->dev.parent),
				netdev_name(dev), netdev_reg_state(dev), vaf);
	} else if (dev) {
		printk("%s%s%s: %pV", level, netdev_name(dev), netdev_reg_state(dev), vaf);
	} else {
		printk("%s(NULL net_device): %pV", level, vaf);
	}
}

void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...)
{
	struct va_format vaf;
	va_list args;

	// vaf only points at the format and at args, so va_end has to wait until __netdev_printk has
	// returned. The level-specific functions below follow the same pattern.
	va_start(args, format);
	vaf.fmt = format;
	vaf.va = &args;
	__netdev_printk(level, dev, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(netdev_printk);

void netdev_emerg(const struct net_device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	__netdev_printk(KERN_EMERG, dev, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(netdev_emerg);

void netdev_alert(const struct net_device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	__netdev_printk(KERN_ALERT, dev, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(netdev_alert);

void netdev_crit(const struct net_device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	__netdev_printk(KERN_CRIT, dev, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(netdev_crit);

void netdev_err(const struct net_device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	__netdev_printk(KERN_ERR, dev, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(netdev_err);

void netdev_warn(const struct net_device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	__netdev_printk(KERN_WARNING, dev, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(netdev_warn);

void netdev_notice(const struct net_device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	__netdev_printk(KERN_NOTICE, dev, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(netdev_notice);

void netdev_info(const struct net_device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	__netdev_printk(KERN_INFO, dev, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(netdev_info);

// ---- Notifier chains ----

static void call_netdevice_notifier(struct notifier_block *nb, unsigned long val,
				    struct net_device *dev)
{
	// The notifier's answer is dropped here: the events sent this way only inform, and unlike
	// NETDEV_REGISTER they cannot be refused.
	struct netdev_notifier_info info = { .dev = dev };

	nb->notifier_call(nb, val, &info);
}

// A late listener is shown the devices that exist already, as if it had been there from the start:
// NETDEV_REGISTER for each, then NETDEV_UP for those that are up. RTNL is held over both the chain
// change and the walk, so no device is missed or reported twice. A refusal undoes everything and
// its error is returned.
int register_netdevice_notifier(struct notifier_block *nb)
{
	struct net_device *dev, *last;
	struct net *net;
	int err;

	rtnl_lock();
	err = raw_notifier_chain_register(&netdev_chain, nb);
	if (err)
		goto unlock;
	// Before the device layer has started there is nothing to replay, so joining the chain is
	// enough and err is still 0.
	if (dev_boot_phase)
		goto unlock;
	for_each_net(net) {
		for_each_netdev(net, dev) {
			struct netdev_notifier_info info = { .dev = dev };

			err = notifier_to_errno(nb->notifier_call(nb, NETDEV_REGISTER, &info));
			if (err)
				goto rollback;
			if (!(dev->flags & IFF_UP))
				continue;
			call_netdevice_notifier(nb, NETDEV_UP, dev);
		}
	}
unlock:
	rtnl_unlock();
	return err;

rollback:
	// Every device before the refusing one is told goodbye, in the same walk order.
	last = dev;
	// RTNL has been held since the first walk, so this one meets the same devices in the same
	// order. If A is up, B is down and C refused, A gets GOING_DOWN, DOWN and UNREGISTER, B gets
	// UNREGISTER alone, and C gets nothing. The goto is needed because a break would leave only
	// the inner loop.
	for_each_net(net) {
		for_each_netdev(net, dev) {
			if (dev == last)
				goto outroll;
			if (dev->flags & IFF_UP) {
				call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
				call_netdevice_notifier(nb, NETDEV_DOWN, dev);
			}
			call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
		}
	}
outroll:
	raw_notifier_chain_unregister(&netdev_chain, nb);
	// Jumping back shares the exit above, with err still holding the refusal.
	goto unlock;
}
EXPORT_SYMBOL(register_netdevice_notifier);

// The block leaves the chain first and is then called directly for each device, as though all of
// them were going away, so it can release what it keeps per device. If it was not on the chain,
// the error is returned and no events are sent.
int unregister_netdevice_notifier(struct notifier_block *nb)
{
	struct net_device *dev;
	struct net *net;
	int err;

	rtnl_lock();
	err = raw_notifier_chain_unregister(&netdev_chain, nb);
	if (err)
		goto unlock;
	for_each_net(net) {
		for_each_netdev(net, dev) {
			if (dev->flags & IFF_UP) {
				call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
				call_netdevice_notifier(nb, NETDEV_DOWN, dev);
			}
			call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
		}
	}
unlock:
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(unregister_netdevice_notifier);

// Sets info->dev itself, which is why callers may pass an otherwise unfilled structure. The result
// is a notifier code, and callers that care about a veto must put it through notifier_to_errno.
int call_netdevice_notifiers_info(unsigned long val, struct net_device *dev,
				  struct netdev_notifier_info *info)
{
	ASSERT_RTNL();
	info->dev = dev;
	return raw_notifier_call_chain(&netdev_chain, val, info);
}
EXPORT_SYMBOL(call_netdevice_notifiers_info);

int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
	struct netdev_notifier_info info;

	return call_netdevice_notifiers_info(val, dev, &info);
}
EXPORT_SYMBOL(call_netdevice_notifiers);

void netdev_notify_peers(struct net_device *dev)
{
	rtnl_lock();
	call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
	rtnl_unlock();
}
EXPORT_SYMBOL(netdev_notify_peers);

// The caller must hold RTNL, as the call below asserts. The event carries a pointer into a
// structure on this stack, so a listener may use the bonding data only during its call.
void netdev_bonding_info_change(struct net_device *dev, struct netdev_bonding_info *bonding_info)
{
	struct netdev_notifier_bonding_info info;

	memcpy(&info.bonding_info, bonding_info, sizeof(struct netdev_bonding_info));
	call_netdevice_notifiers_info(NETDEV_BONDING_INFO, dev, &info.info);
}
EXPORT_SYMBOL(netdev_bonding_info_change);

int register_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}
EXPORT_SYMBOL_GPL(register_netevent_notifier);

int unregister_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}
EXPORT_SYMBOL_GPL(unregister_netevent_notifier);

int call_netevent_notifiers(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}
EXPORT_SYMBOL_GPL(call_netevent_notifiers);

// ---- Names ----

bool dev_valid_name(const char *name)
{
	if (*name == '\0')
		return false;
	if (strlen(name) >= IFNAMSIZ)
		return false;
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return false;
	for (; *name; name++)
		if (*name == '/' || *name == ':' || isspace(*name))
			return false;
	return true;
}
EXPORT_SYMBOL(dev_valid_name);

// The unit a "%d" pattern gets: the lowest number no device of the namespace has taken.
int __dev_alloc_name(struct net *net, const char *name, char *buf)
{
	// One bit for each unit in a single page: with 4096-byte pages that is 32768 units, 0 to
	// 32767. Larger numbers found in names are ignored.
	const int max_netdevices = 8 * PAGE_SIZE;
	struct net_device *d;
	const char *p;
	int i = 0;

	p = strnchr(name, IFNAMSIZ - 1, '%');
	if (p) {
		char tmp[IFNAMSIZ];
		unsigned long *inuse;

		// Exactly one conversion, and it must be %d: the name is a scan format below.
		if (p[1] != 'd' || strchr(p + 2, '%'))
			return -EINVAL;
		inuse = (unsigned long *)get_zeroed_page(GFP_ATOMIC);
		if (!inuse)
			return -ENOMEM;
		for_each_netdev(net, d) {
			if (!sscanf(d->name, name, &i))
				continue;
			if (i < 0 || i >= max_netdevices)
				continue;
			// Formatting the number back shows whether the name is really the one this pattern
			// makes. With "eth%d", "eth01" scans as 1 but prints as "eth1", so it does not occupy
			// unit 1.
			snprintf(tmp, IFNAMSIZ, name, i);
			if (!strncmp(tmp, d->name, IFNAMSIZ))
				set_bit(i, inuse);
		}
		// With eth0 and eth2 present, bits 0 and 2 are set and the search returns 1.
		i = find_first_zero_bit(inuse, max_netdevices);
		free_page((unsigned long)inuse);
	}
	if (buf != name)
		snprintf(buf, IFNAMSIZ, name, i);
	if (!__dev_get_by_name(net, buf))
		return i;
	// The formatted name is taken though its unit was free: the pattern had no "%d" at all,
	// or every unit is in use.
	return -ENFILE;
}

// Returns the unit number, 0 or higher, or a negative error. The name is built in a local buffer,
// so a failure leaves dev->name unchanged and the pattern may be dev->name itself. Nothing
// reserves the name, so RTNL must stay held until the device is listed.
int dev_alloc_name(struct net_device *dev, const char *name)
{
	char buf[IFNAMSIZ];
	int ret;

	BUG_ON(!dev_net(dev));
	ret = __dev_alloc_name(dev_net(dev), name, buf);
	if (ret >= 0)
		strlcpy(dev->name, buf, IFNAMSIZ);
	return ret;
}
EXPORT_SYMBOL(dev_alloc_name);

// A pattern gives back its unit number, which can be above 0, while a plain name gives 0, so
// callers must test for a negative result and not for non-zero.
int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name)
{
	char buf[IFNAMSIZ];
	int ret;

	if (!dev_valid_name(name))
		return -EINVAL;
	if (strchr(name, '%')) {
		ret = __dev_alloc_name(net, name, buf);
		if (ret >= 0)
			strlcpy(dev->name, buf, IFNAMSIZ);
		return ret;
	}
	if (__dev_get_by_name(net, name))
		return -EEXIST;
	// register_netdevice passes dev->name as the name, and copying a string onto itself is
	// avoided.
	if (dev->name != name)
		strlcpy(dev->name, name, IFNAMSIZ);
	return 0;
}
EXPORT_SYMBOL(dev_get_valid_name);

// ---- Lookup ----

struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
	struct net_device *dev;

	hlist_for_each_entry(dev, dev_name_hash(net, name), name_hlist)
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(__dev_get_by_name);

struct net_device *dev_get_by_name_rcu(struct net *net, const char *name)
{
	struct net_device *dev;

	hlist_for_each_entry_rcu(dev, dev_name_hash(net, name), name_hlist)
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(dev_get_by_name_rcu);

struct net_device *dev_get_by_name(struct net *net, const char *name)
{
	struct net_device *dev;

	rcu_read_lock();
	dev = dev_get_by_name_rcu(net, name);
	// The reference has to be taken inside the read section; after it, an unregistration could
	// finish and free the device. The caller gives it back with dev_put.
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}
EXPORT_SYMBOL(dev_get_by_name);

struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
	struct net_device *dev;

	hlist_for_each_entry(dev, dev_index_hash(net, ifindex), index_hlist)
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(__dev_get_by_index);

struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex)
{
	struct net_device *dev;

	hlist_for_each_entry_rcu(dev, dev_index_hash(net, ifindex), index_hlist)
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(dev_get_by_index_rcu);

struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
	struct net_device *dev;

	rcu_read_lock();
	dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}
EXPORT_SYMBOL(dev_get_by_index);

struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *hwaddr)
{
	struct net_device *dev;

	// The compared length is the device's own addr_len, so hwaddr must have at least that many
	// bytes. A device with an address length of 0 matches on type alone. The caller holds the RCU
	// read lock and gets no reference.
	for_each_netdev_rcu(net, dev)
		if (dev->type == type && !memcmp(dev->dev_addr, hwaddr, dev->addr_len))
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(dev_getbyhwaddr_rcu);

struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
	struct net_device *dev;

	ASSERT_RTNL();
	for_each_netdev(net, dev)
		if (dev->type == type)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(__dev_getfirstbyhwtype);

struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
	struct net_device *dev, *ret = nullptr;

	rcu_read_lock();
	for_each_netdev_rcu(net, dev)
		if (dev->type == type) {
			dev_hold(dev);
			ret = dev;
			break;
		}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(dev_getfirstbyhwtype);

struct net_device *__dev_get_by_flags(struct net *net, unsigned short if_flags, unsigned short mask)
{
	struct net_device *dev;

	ASSERT_RTNL();
	// The exclusive or leaves a bit set where the flags differ, and the mask drops the bits of no
	// interest. Flags 0x1003 against 0x1 with mask 0x1 differ by 0x1002, which masks to 0, a
	// match. A mask of 0 matches the first device.
	for_each_netdev(net, dev)
		if (((dev->flags ^ if_flags) & mask) == 0)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(__dev_get_by_flags);

int dev_get_iflink(const struct net_device *dev)
{
	if (dev->netdev_ops && dev->netdev_ops->ndo_get_iflink)
		return dev->netdev_ops->ndo_get_iflink(dev);
	return dev->ifindex;
}
EXPORT_SYMBOL(dev_get_iflink);

// Indexes are not reused until the counter wraps from the largest positive value to 1.
int dev_new_index(struct net *net)
{
	int ifindex = net->ifindex;

	for (;;) {
		// From 0x7fffffff the sum is 0x80000000, over the limit, so the search goes on from 1. The
		// unsigned addition avoids signed overflow. An index still in use is skipped, and the
		// counter is stored only once a free one is found.
		if ((unsigned int)ifindex + 1 > 0x7fffffffU)
			ifindex = 1;
		else
			ifindex++;
		if (!__dev_get_by_index(net, ifindex)) {
			net->ifindex = ifindex;
			return ifindex;
		}
	}
}

// ---- Allocation and release ----

static void *netdev_zalloc(size_t size)
{
	// A large request may find no contiguous pages, so this attempt fails without a warning and
	// vzalloc follows. As either allocator may have supplied the memory, it must be released with
	// kvfree.
	void *p = kzalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_REPEAT);

	if (!p)
		p = vzalloc(size);
	return p;
}

void netdev_freemem(struct net_device *dev)
{
	// dev may lie past the start of its allocation, and padded is the distance back to the address
	// the allocator returned.
	kvfree((char *)dev - dev->padded);
}

static void netdev_init_one_queue(struct net_device *dev, struct netdev_queue *queue, void *)
{
	spin_lock_init(&queue->_xmit_lock);
	// Processor numbers start at 0, so -1 says that nobody holds the transmit lock.
	queue->xmit_lock_owner = -1;
	queue->dev = dev;
	dql_init(&queue->dql, HZ);
}

static int netif_alloc_netdev_queues(struct net_device *dev)
{
	unsigned int count = dev->num_tx_queues;

	// The upper bound keeps every queue index within 16 bits.
	if (count < 1 || count > 0xffff)
		return -EINVAL;
	dev->_tx = (struct netdev_queue *)netdev_zalloc(count * sizeof(struct netdev_queue));
	if (!dev->_tx)
		return -ENOMEM;
	netdev_for_each_tx_queue(dev, netdev_init_one_queue, nullptr);
	spin_lock_init(&dev->tx_global_lock);
	return 0;
}

static int netif_alloc_rx_queues(struct net_device *dev)
{
	unsigned int count = dev->num_rx_queues;

	BUG_ON(count < 1);
	dev->_rx = (struct netdev_rx_queue *)netdev_zalloc(count * sizeof(struct netdev_rx_queue));
	if (!dev->_rx)
		return -ENOMEM;
	for (unsigned int i = 0; i < count; i++)
		dev->_rx[i].dev = dev;
	return 0;
}

// Returns a zeroed, unregistered record in init_net, or null. The name may still be a pattern.
// setup runs after the lists and defaults are ready, so it can override the defaults, but the
// queue counts, name and group are written after it and replace whatever it put there.
struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
				    unsigned char name_assign_type,
				    void (*setup)(struct net_device *), unsigned int txqs,
				    unsigned int rxqs)
{
	struct net_device *dev;
	size_t alloc_size;
	char *p;

	BUG_ON(strlen(name) >= sizeof(dev->name));
	if (txqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
		return nullptr;
	}
	if (rxqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
		return nullptr;
	}

	alloc_size = sizeof(struct net_device);
	if (sizeof_priv) {
		alloc_size = ALIGN(alloc_size, NETDEV_ALIGN);
		alloc_size += sizeof_priv;
	}
	// The spare bytes leave room to move the start up to a boundary. With an alignment of 32 and p
	// 8 bytes past one, dev is p + 24 and padded becomes 24.
	alloc_size += NETDEV_ALIGN - 1;
	p = (char *)netdev_zalloc(alloc_size);
	if (!p)
		return nullptr;
	dev = (struct net_device *)PTR_ALIGN(p, NETDEV_ALIGN);
	dev->padded = (char *)dev - p;

	dev->pcpu_refcnt = alloc_percpu(int);
	if (!dev->pcpu_refcnt)
		goto free_dev;
	if (dev_addr_init(dev))
		goto free_pcpu;
	dev_mc_init(dev);
	dev_uc_init(dev);

	dev_net_set(dev, &init_net);
	dev->gso_max_size = GSO_MAX_SIZE;
	dev->gso_max_segs = GSO_MAX_SEGS;
	dev->gso_min_segs = 0;
	INIT_LIST_HEAD(&dev->napi_list);
	INIT_LIST_HEAD(&dev->unreg_list);
	INIT_LIST_HEAD(&dev->close_list);
	INIT_LIST_HEAD(&dev->link_watch_list);
	INIT_LIST_HEAD(&dev->todo_list);
	INIT_LIST_HEAD(&dev->adj_list.upper);
	INIT_LIST_HEAD(&dev->adj_list.lower);
	INIT_LIST_HEAD(&dev->all_adj_list.upper);
	INIT_LIST_HEAD(&dev->all_adj_list.lower);
	INIT_LIST_HEAD(&dev->ptype_all);
	INIT_LIST_HEAD(&dev->ptype_specific);
	dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
	setup(dev);

	dev->num_tx_queues = txqs;
	dev->real_num_tx_queues = txqs;
	if (netif_alloc_netdev_queues(dev))
		goto free_all;
	dev->num_rx_queues = rxqs;
	dev->real_num_rx_queues = rxqs;
	if (netif_alloc_rx_queues(dev))
		goto free_all;

	strcpy(dev->name, name);
	dev->name_assign_type = name_assign_type;
	dev->group = 0;
	if (!dev->ethtool_ops)
		dev->ethtool_ops = netdev_default_ethtool_ops();
	return dev;

// From here on the address list and the per-cpu counter exist, so free_netdev can undo it all; a
// queue array that was never allocated is null, which kvfree accepts. The earlier failures release
// only what they had obtained.
free_all:
	free_netdev(dev);
	return nullptr;

free_pcpu:
	free_percpu(dev->pcpu_refcnt);
free_dev:
	netdev_freemem(dev);
	return nullptr;
}
EXPORT_SYMBOL(alloc_netdev_mqs);

void free_netdev(struct net_device *dev)
{
	struct napi_struct *p, *n;

	kvfree(dev->_tx);
	dev->_tx = nullptr;
	kvfree(dev->_rx);
	dev->_rx = nullptr;
	kfree(dev->ingress_queue);
	dev->ingress_queue = nullptr;

	// The own-address list is flushed here, not at unregistration: the device may still be
	// referenced (and its address read) until now.
	dev_addr_flush(dev);
	list_for_each_entry_safe(p, n, &dev->napi_list, dev_list)
		netdev_napi_del(p);
	free_percpu(dev->pcpu_refcnt);
	dev->pcpu_refcnt = nullptr;

	// A device that was never registered has no other holders, so its memory goes at once.
	if (dev->reg_state == NETREG_UNINITIALIZED) {
		kfree(dev->ifalias);
		netdev_freemem(dev);
		return;
	}
	// Freeing a registered device is fatal: it must first have passed through netdev_run_todo, or
	// have had its registration rolled back, since both leave it in this state.
	BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
	dev->reg_state = NETREG_RELEASED;
	// A device that never got its driver-model presence has no reference to wait for.
	if (!dev->dev.kobj.state_initialized) {
		kfree(dev->ifalias);
		netdev_freemem(dev);
		return;
	}
	put_device(&dev->dev);
}
EXPORT_SYMBOL(free_netdev);

// Prepares a record in the caller's own memory that only carries NAPI contexts. It is never listed
// or named, and its state makes both register_netdevice and free_netdev stop with a BUG if it is
// handed to them.
int init_dummy_netdev(struct net_device *dev)
{
	memset(dev, 0, sizeof(struct net_device));
	dev->reg_state = NETREG_DUMMY;
	INIT_LIST_HEAD(&dev->napi_list);
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	set_bit(__LINK_STATE_START, &dev->state);
	return 0;
}
EXPORT_SYMBOL_GPL(init_dummy_netdev);

// ---- Registration ----

static void rollback_registered(struct net_device *dev);

// The order matters: everything that can fail without a trace comes before the device is listed,
// and only a refused NETDEV_REGISTER needs the full rollback. On failure the caller still owns the
// device and must free it.
int register_netdevice(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	int ret;

	BUG_ON(dev_boot_phase);
	ASSERT_RTNL();
	BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
	BUG_ON(!net);

	spin_lock_init(&dev->addr_list_lock);
	ret = dev_get_valid_name(net, dev, dev->name);
	if (ret < 0)
		goto out;

	if (dev->netdev_ops->ndo_init) {
		ret = dev->netdev_ops->ndo_init(dev);
		if (ret) {
			// A positive value from the driver would not read as an error code, so it is turned
			// into -EIO. A failed ndo_init goes straight to the exit, because ndo_uninit pairs
			// only with an init that succeeded.
			if (ret > 0)
				ret = -EIO;
			goto out;
		}
	}

	if (((dev->hw_features | dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
	    (!dev->netdev_ops->ndo_vlan_rx_add_vid || !dev->netdev_ops->ndo_vlan_rx_kill_vid)) {
		WARN(1, "netdevice: %s%s\nBuggy VLAN acceleration in driver!\n", dev->name,
		     netdev_reg_state(dev));
		ret = -EINVAL;
		goto err_uninit;
	}

	// Set in advance for the one branch that needs it: an index chosen by the caller that another
	// device already has.
	ret = -EBUSY;
	if (!dev->ifindex)
		dev->ifindex = dev_new_index(net);
	else if (__dev_get_by_index(net, dev->ifindex))
		goto err_uninit;

	dev->hw_features |= NETIF_F_SOFT_FEATURES;
	dev->features |= NETIF_F_SOFT_FEATURES;
	// Only features that are both switched on and switchable count as wanted. Features 0x7 with
	// hw_features 0x5 give 0x5.
	dev->wanted_features = dev->features & dev->hw_features;
	if (!(dev->flags & IFF_LOOPBACK))
		dev->hw_features |= NETIF_F_NOCACHE_COPY;
	dev->vlan_features |= NETIF_F_HIGHDMA;
	dev->hw_enc_features |= NETIF_F_SG;
	dev->mpls_features |= NETIF_F_SG;

	ret = call_netdevice_notifiers(NETDEV_POST_INIT, dev);
	ret = notifier_to_errno(ret);
	if (ret)
		goto err_uninit;

	ret = netdev_views_add(dev);
	if (ret)
		goto err_uninit;
	dev->reg_state = NETREG_REGISTERED;

	__netdev_update_features(dev);
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	netdev_linkwatch_init(dev);
	netdev_qdisc_init(dev);
	netdev_xmit_plain_update(dev);
	// The registration's own reference, which keeps the count above 0 while the device is listed.
	// rollback_registered_many drops it.
	dev_hold(dev);
	list_netdevice(dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	if (dev->addr_assign_type == NET_ADDR_PERM)
		memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

	ret = call_netdevice_notifiers(NETDEV_REGISTER, dev);
	ret = notifier_to_errno(ret);
	if (ret) {
		rollback_registered(dev);
		// The rollback leaves the state at UNREGISTERING, and this device is not queued for the
		// final stage that would advance it. Without this step the caller's free_netdev would hit
		// its BUG_ON.
		dev->reg_state = NETREG_UNREGISTERED;
		// The views took a reference when they were removed, which only the final stage
		// drops; this device never gets there, and the caller's free_netdev must be the last
		// reference, or the memory would never be released.
		if (dev->dev.kobj.state_initialized)
			kobject_put(&dev->dev.kobj);
	}
	// A device created over netlink announces itself once its creation completes.
	if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
		netdev_link_msg(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
out:
	return ret;

err_uninit:
	if (dev->netdev_ops->ndo_uninit)
		dev->netdev_ops->ndo_uninit(dev);
	goto out;
}
EXPORT_SYMBOL(register_netdevice);

int register_netdev(struct net_device *dev)
{
	int err;

	rtnl_lock();
	err = register_netdevice(dev);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(register_netdev);

// ---- Unregistration ----

static void net_set_todo(struct net_device *dev)
{
	list_add_tail(&dev->todo_list, &net_todo_list);
	// netdev_run_todo lowers the count again when the device is done and then wakes
	// netdev_unregistering_wq, so a waiter can tell when a namespace has none left.
	dev_net(dev)->dev_unreg_count++;
}

// Each step runs over the whole batch before the next begins, so many devices share the same two
// grace periods. The devices end in state UNREGISTERING, still linked through unreg_list, without
// the registration's reference.
static void rollback_registered_many(struct list_head *head)
{
	struct net_device *dev, *tmp;
	LIST_HEAD(close_head);

	BUG_ON(dev_boot_phase);
	ASSERT_RTNL();

	list_for_each_entry_safe(dev, tmp, head, unreg_list) {
		if (dev->reg_state == NETREG_UNINITIALIZED) {
			pr_debug("unregister_netdevice: device %s/%p never was registered\n",
				 dev->name, dev);
			WARN_ON(1);
			// Taken out of the batch so that the later steps, which assume a registered device,
			// never see it. Removing entries during the walk is why the _safe form is used.
			list_del(&dev->unreg_list);
			continue;
		}
		dev->dismantle = true;
		BUG_ON(dev->reg_state != NETREG_REGISTERED);
	}

	// Closing uses its own link field, so unreg_list stays intact for the loops that follow.
	list_for_each_entry(dev, head, unreg_list)
		list_add_tail(&dev->close_list, &close_head);
	dev_close_many(&close_head, true);

	list_for_each_entry(dev, head, unreg_list) {
		unlist_netdevice(dev);
		dev->reg_state = NETREG_UNREGISTERING;
		netdev_backlog_flush(dev);
	}

	// After this wait no reader that found a device before it was unlisted is still inside its
	// read section, and the queues can be shut down.
	synchronize_net();

	list_for_each_entry(dev, head, unreg_list) {
		struct sk_buff *skb = nullptr;

		netdev_qdisc_shutdown(dev);
		call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
		// The message is built while the driver's state and the address lists are still there to
		// describe, but sent only after ndo_uninit has run.
		if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
			skb = netdev_link_msg_build(RTM_DELLINK, dev, ~0U, GFP_KERNEL);
		dev_uc_flush(dev);
		dev_mc_flush(dev);
		if (dev->netdev_ops->ndo_uninit)
			dev->netdev_ops->ndo_uninit(dev);
		if (skb)
			netdev_link_msg_send(skb, dev, GFP_KERNEL);
		WARN_ON(netdev_has_any_upper_dev(dev));
		netdev_views_del(dev);
		netdev_xps_drop(dev);
	}

	synchronize_net();

	list_for_each_entry(dev, head, unreg_list)
		dev_put(dev);
}

static void rollback_registered(struct net_device *dev)
{
	LIST_HEAD(single);

	list_add(&dev->unreg_list, &single);
	rollback_registered_many(&single);
	// The head lives on this stack. Unlinking it leaves the device's unreg_list pointing at itself
	// and not at a dead frame.
	list_del(&single);
}

// With a list, the device is only collected and stays registered until unregister_netdevice_many
// runs on that list, under the same RTNL hold. Moving instead of adding makes queueing a device
// twice harmless. Without a list, the rollback happens at once.
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head)
{
	ASSERT_RTNL();
	if (head) {
		list_move_tail(&dev->unreg_list, head);
	} else {
		rollback_registered(dev);
		net_set_todo(dev);
	}
}
EXPORT_SYMBOL(unregister_netdevice_queue);

void unregister_netdevice_many(struct list_head *head)
{
	struct net_device *dev;

	if (list_empty(head))
		return;
	rollback_registered_many(head);
	list_for_each_entry(dev, head, unreg_list)
		net_set_todo(dev);
	// Leaves the caller's head empty and detached, so it can be reused or go out of scope while
	// the devices wait for the final stage.
	list_del_init(head);
}
EXPORT_SYMBOL(unregister_netdevice_many);

void unregister_netdev(struct net_device *dev)
{
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}
EXPORT_SYMBOL(unregister_netdev);

// ---- The final stage ----

int netdev_refcnt_read(const struct net_device *dev)
{
	int refcnt = 0;
	int i;

	// A reference may be taken on one processor and dropped on another, leaving +1 and -1, so a
	// single counter means nothing and only the sum does. All possible processors are counted,
	// because one that went offline keeps its share.
	for_each_possible_cpu(i)
		refcnt += *per_cpu_ptr((int __percpu *)dev->pcpu_refcnt, i);
	return refcnt;
}
EXPORT_SYMBOL(netdev_refcnt_read);

// How long the final stage sleeps between looks at the count, and how often it re-broadcasts
// and warns. Tests shorten the warning interval to see the message without waiting it out.
static unsigned long netdev_rebroadcast_interval = HZ;
unsigned long netdev_refcnt_warn_interval = 10 * HZ;

static void netdev_wait_allrefs(struct net_device *dev)
{
	unsigned long rebroadcast_time, warning_time;
	int refcnt;

	netdev_linkwatch_forget(dev);
	rebroadcast_time = warning_time = jiffies;
	refcnt = netdev_refcnt_read(dev);

	while (refcnt != 0) {
		if (time_after(jiffies, rebroadcast_time + netdev_rebroadcast_interval)) {
			rtnl_lock();
			// Listeners that missed the first broadcast get another chance to let go.
			call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
			// RTNL is released around the barrier so that others can use it while pending RCU
			// callbacks, which may hold references, run to completion.
			__rtnl_unlock();
			rcu_barrier();
			rtnl_lock();
			call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
			if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
				netdev_linkwatch_run();
			__rtnl_unlock();
			rebroadcast_time = jiffies;
		}

		msleep(250);
		refcnt = netdev_refcnt_read(dev);

		// The last holder may have let go during the sleep: no warning about a count of 0.
		if (refcnt && time_after(jiffies, warning_time + netdev_refcnt_warn_interval)) {
			pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
				 dev->name, refcnt);
			warning_time = jiffies;
		}
	}
}

// Entered with RTNL held and returns with it released. The queue is moved to a private list while
// RTNL still protects it, so devices unregistered from then on go to a later run.
void netdev_run_todo(void)
{
	struct list_head list;

	list_replace_init(&net_todo_list, &list);
	__rtnl_unlock();

	// Devices just unregistered may still be referenced by RCU callbacks queued meanwhile.
	if (!list_empty(&list))
		rcu_barrier();

	while (!list_empty(&list)) {
		struct net_device *dev = list_first_entry(&list, struct net_device, todo_list);

		list_del(&dev->todo_list);

		rtnl_lock();
		call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
		__rtnl_unlock();

		// Only a device fresh from the rollback belongs here. Any other state is logged and the
		// device is left alone, since waiting for it or destroying it could pull it from under its
		// users.
		if (unlikely(dev->reg_state != NETREG_UNREGISTERING)) {
			pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
			dump_stack();
			continue;
		}

		dev->reg_state = NETREG_UNREGISTERED;
		netdev_wait_allrefs(dev);

		BUG_ON(netdev_refcnt_read(dev));
		BUG_ON(!list_empty(&dev->ptype_all));
		BUG_ON(!list_empty(&dev->ptype_specific));
		WARN_ON(rcu_access_pointer(dev->ip_ptr));
		WARN_ON(rcu_access_pointer(dev->ip6_ptr));
		WARN_ON(dev->dn_ptr);

		// The destructor may free the device: take what is needed afterwards first.
		struct net *net = dev_net(dev);
		bool views = dev->dev.kobj.state_initialized;

		if (dev->destructor)
			dev->destructor(dev);

		rtnl_lock();
		// The count is shared by all devices of the namespace, so RTNL is taken again to change
		// it. The wake-up follows the change, so a woken waiter sees the new value.
		net->dev_unreg_count--;
		__rtnl_unlock();
		wake_up(&netdev_unregistering_wq);

		// The views' own reference, taken when they were removed; when it goes the class
		// release frees the memory. A device without views was freed by its destructor.
		if (views)
			kobject_put(&dev->dev.kobj);
	}
}

// Waits until all RCU readers that were running at the call have finished, so it may sleep. The
// expedited form is chosen when RTNL is held, by this task or another, to keep that lock from
// being held through a long grace period.
void synchronize_net(void)
{
	if (rtnl_is_locked())
		synchronize_rcu_expedited();
	else
		synchronize_rcu();
}
EXPORT_SYMBOL(synchronize_net);
