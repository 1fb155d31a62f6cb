// Where a registered device lives and what it is called: renaming (undone when a listener
// refuses the new name), moves between network namespaces, the fate of a dying namespace's
// devices, and the "netdev=" boot table of simple cards' resources.
//
// RTNL serialises renames and moves. devnet_rename_seq is odd while a rename is in progress so
// that netdev_get_name can copy a name without RTNL; a rename takes the device out of its name
// bucket, waits a grace period and reinserts it, so RCU lookups never see it twice.
#include <norvo/netdevice.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/cmdline.h>
#include <norvo/sched.h>
#include <norvo/wait.h>
#include <norvo/export.h>
#include "dev_internal.h"

seqcount_t devnet_rename_seq;

// ---- Renaming ----

int dev_change_name(struct net_device *dev, const char *newname)
{
	unsigned char old_assign_type;
	char oldname[IFNAMSIZ];
	int err = 0;
	int ret;
	struct net *net;

	ASSERT_RTNL();
	BUG_ON(!dev_net(dev));
	net = dev_net(dev);
	if (dev->flags & IFF_UP)
		return -EBUSY;

	write_seqcount_begin(&devnet_rename_seq);

	if (strncmp(newname, dev->name, IFNAMSIZ) == 0) {
		write_seqcount_end(&devnet_rename_seq);
		return 0;
	}

	memcpy(oldname, dev->name, IFNAMSIZ);
	err = dev_get_valid_name(net, dev, newname);
	if (err < 0) {
		write_seqcount_end(&devnet_rename_seq);
		return err;
	}

	if (oldname[0] && !strchr(oldname, '%'))
		netdev_info(dev, "renamed from %s\n", oldname);

	old_assign_type = dev->name_assign_type;
	dev->name_assign_type = NET_NAME_RENAMED;

rollback:
	if (dev->dev.kobj.state_in_sysfs) {
		ret = device_rename(&dev->dev, dev->name);
		if (ret) {
			memcpy(dev->name, oldname, IFNAMSIZ);
			dev->name_assign_type = old_assign_type;
			write_seqcount_end(&devnet_rename_seq);
			return ret;
		}
	}

	write_seqcount_end(&devnet_rename_seq);

	netdev_adjacent_rename_links(dev, oldname);

	write_lock_bh(&dev_base_lock);
	hlist_del_rcu(&dev->name_hlist);
	write_unlock_bh(&dev_base_lock);

	synchronize_rcu();

	write_lock_bh(&dev_base_lock);
	hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
	write_unlock_bh(&dev_base_lock);

	ret = call_netdevice_notifiers(NETDEV_CHANGENAME, dev);
	ret = notifier_to_errno(ret);

	if (ret) {
		// The first refusal is undone with one more pass under the old name.
		if (err >= 0) {
			err = ret;
			write_seqcount_begin(&devnet_rename_seq);
			char tmp[IFNAMSIZ];

			memcpy(tmp, dev->name, IFNAMSIZ);
			memcpy(dev->name, oldname, IFNAMSIZ);
			memcpy(oldname, tmp, IFNAMSIZ);
			swap(old_assign_type, dev->name_assign_type);
			goto rollback;
		}
		pr_err("%s: name change rollback failed: %d\n", dev->name, ret);
	}
	return err;
}
EXPORT_SYMBOL(dev_change_name);

int netdev_get_name(struct net *net, char *name, int ifindex)
{
	struct net_device *dev;
	unsigned int seq;

retry:
	seq = read_seqcount_begin(&devnet_rename_seq);
	rcu_read_lock();
	dev = dev_get_by_index_rcu(net, ifindex);
	if (!dev) {
		rcu_read_unlock();
		return -ENODEV;
	}
	strcpy(name, dev->name);
	rcu_read_unlock();
	if (read_seqcount_retry(&devnet_rename_seq, seq)) {
		cond_resched();
		goto retry;
	}
	return 0;
}

// ---- Namespace moves ----

int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat)
{
	int err;

	ASSERT_RTNL();

	err = -EINVAL;
	if (dev->features & NETIF_F_NETNS_LOCAL)
		goto out;
	if (dev->reg_state != NETREG_REGISTERED)
		goto out;

	err = 0;
	if (net_eq(dev_net(dev), net))
		goto out;

	err = -EEXIST;
	if (__dev_get_by_name(net, dev->name)) {
		if (!pat)
			goto out;
		if (dev_get_valid_name(net, dev, pat) < 0)
			goto out;
	}

	dev_close(dev);
	unlist_netdevice(dev);
	synchronize_net();
	netdev_qdisc_shutdown(dev);

	// The old namespace's protocols let go of the device as if it were unregistered.
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	rcu_barrier();
	call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
	netdev_link_msg(RTM_DELLINK, dev, ~0U, GFP_KERNEL);

	dev_uc_flush(dev);
	dev_mc_flush(dev);

	if (dev->dev.kobj.state_in_sysfs)
		kobject_uevent(&dev->dev.kobj, KOBJ_REMOVE);
	netdev_adjacent_del_links(dev);

	dev_net_set(dev, net);

	if (__dev_get_by_index(net, dev->ifindex))
		dev->ifindex = dev_new_index(net);

	if (dev->dev.kobj.state_in_sysfs)
		kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
	netdev_adjacent_add_links(dev);

	if (dev->dev.kobj.state_in_sysfs) {
		err = device_rename(&dev->dev, dev->name);
		WARN_ON(err);
	}

	list_netdevice(dev);
	call_netdevice_notifiers(NETDEV_REGISTER, dev);
	netdev_link_msg(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
	synchronize_net();
	err = 0;
out:
	return err;
}
EXPORT_SYMBOL_GPL(dev_change_net_namespace);

// ---- Dying namespaces ----

static void default_device_exit(struct net *net)
{
	struct net_device *dev, *aux;

	rtnl_lock();
	for_each_netdev_safe(net, dev, aux) {
		int err;
		char fb_name[IFNAMSIZ];

		// Namespace-local devices are unregistered with the namespace; devices made over
		// netlink go through their kind's dellink in the batch exit.
		if (dev->features & NETIF_F_NETNS_LOCAL)
			continue;
		if (dev->rtnl_link_ops)
			continue;

		snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
		err = dev_change_net_namespace(dev, &init_net, fb_name);
		if (err) {
			pr_emerg("%s: failed to move %s to init_net: %d\n", __func__, dev->name, err);
			// A device cannot stay in a dead namespace: it is unregistered there with
			// the namespace-local ones instead.
			unregister_netdevice(dev);
		}
	}
	rtnl_unlock();
}

static void rtnl_lock_unregistering(struct list_head *net_list)
{
	struct net *net;
	bool unregistering;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);

	add_wait_queue(&netdev_unregistering_wq, &wait);
	for (;;) {
		unregistering = false;
		rtnl_lock();
		list_for_each_entry(net, net_list, exit_list) {
			if (net->dev_unreg_count > 0) {
				unregistering = true;
				break;
			}
		}
		if (!unregistering)
			break;
		__rtnl_unlock();
		wait_woken(&wait, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	remove_wait_queue(&netdev_unregistering_wq, &wait);
}

static void default_device_exit_batch(struct list_head *net_list)
{
	struct net_device *dev;
	struct net *net;
	LIST_HEAD(dev_kill_list);

	// Devices still in their final stage of an earlier unregistration must be gone before
	// the namespaces' remaining devices are torn down.
	rtnl_lock_unregistering(net_list);
	list_for_each_entry(net, net_list, exit_list) {
		for_each_netdev_reverse(net, dev) {
			if (dev->rtnl_link_ops && dev->rtnl_link_ops->dellink)
				dev->rtnl_link_ops->dellink(dev, &dev_kill_list);
			else
				unregister_netdevice_queue(dev, &dev_kill_list);
		}
	}
	unregister_netdevice_many(&dev_kill_list);
	rtnl_unlock();
}

struct pernet_operations default_device_ops = {
	.exit = default_device_exit,
	.exit_batch = default_device_exit_batch,
};

// ---- The "netdev=" boot table ----

static struct netdev_boot_setup dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

static bool netdev_boot_setup_add(const char *name, const struct ifmap *map)
{
	for (int i = 0; i < NETDEV_BOOT_SETUP_MAX; i++) {
		struct netdev_boot_setup *s = &dev_boot_setup[i];

		if (s->name[0] == '\0' || s->name[0] == ' ') {
			memset(s->name, 0, sizeof(s->name));
			strlcpy(s->name, name, IFNAMSIZ);
			memcpy(&s->map, map, sizeof(s->map));
			return true;
		}
	}
	return false;
}

int netdev_boot_setup_check(struct net_device *dev)
{
	for (int i = 0; i < NETDEV_BOOT_SETUP_MAX; i++) {
		struct netdev_boot_setup *s = &dev_boot_setup[i];

		if (s->name[0] != '\0' && s->name[0] != ' ' && !strcmp(dev->name, s->name)) {
			dev->irq = s->map.irq;
			dev->base_addr = s->map.base_addr;
			dev->mem_start = s->map.mem_start;
			dev->mem_end = s->map.mem_end;
			return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL(netdev_boot_setup_check);

unsigned long netdev_boot_base(const char *prefix, int unit)
{
	char name[IFNAMSIZ];

	snprintf(name, sizeof(name), "%s%d", prefix, unit);
	// Already probed at boot: the caller must not probe that unit's resources again.
	if (__dev_get_by_name(&init_net, name))
		return 1;
	for (int i = 0; i < NETDEV_BOOT_SETUP_MAX; i++)
		if (!strcmp(name, dev_boot_setup[i].name))
			return dev_boot_setup[i].map.base_addr;
	return 0;
}
EXPORT_SYMBOL(netdev_boot_base);

// "netdev=irq,io,mem_start,mem_end,name": fewer numbers leave the rest 0; no name, no entry.
static int __init netdev_boot_setup(char *str)
{
	int ints[5];
	struct ifmap map;

	str = get_options(str, ARRAY_SIZE(ints), ints);
	if (!str || !*str)
		return 0;
	memset(&map, 0, sizeof(map));
	if (ints[0] > 0)
		map.irq = ints[1];
	if (ints[0] > 1)
		map.base_addr = ints[2];
	if (ints[0] > 2)
		map.mem_start = ints[3];
	if (ints[0] > 3)
		map.mem_end = ints[4];
	return netdev_boot_setup_add(str, &map);
}
__setup("netdev=", netdev_boot_setup);
