// The net_prio control-group controller. A group's index is its control group's id; each device
// of the initial namespace maps indexes to the priority its packets get on transmit. Maps change
// under RTNL and are read under RCU by the transmit path, so a map that grows is replaced whole.
#include <net/netprio_cgroup.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/notifier.h>
#include <norvo/cgroup.h>
#include <norvo/fdtable.h>
#include <norvo/file.h>
#include <norvo/net.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include "net_cgroup_internal.h"

#define PRIOMAP_MIN_SZ 128

// ---- Socket tags, shared with net_cls ----

void net_cgroup_tag_sockets(struct task_struct *p, void (*tag)(struct sock *sk, u32 v), u32 v)
{
	struct files_struct *files;

	// The task lock keeps its file table; the table's lock keeps the files in it.
	task_lock(p);
	files = p->files;
	if (files) {
		spin_lock(&files->file_lock);
		struct fdtable *fdt = files->fdt;

		for (unsigned int fd = 0; fd < fdt->max_fds; fd++) {
			struct file *file = fdt->fd[fd];
			struct socket *sock;
			int err;

			if (!file)
				continue;
			sock = sock_from_file(file, &err);
			if (sock && sock->sk)
				tag(sock->sk, v);
		}
		spin_unlock(&files->file_lock);
	}
	task_unlock(p);
}

// ---- Priority maps ----

static u32 css_prioidx(struct cgroup_subsys_state *css)
{
	return (u32)css->cgroup->id;
}

// Under RCU or RTNL.
static u32 netprio_prio(struct cgroup_subsys_state *css, struct net_device *dev)
{
	struct netprio_map *map = rcu_dereference_raw(dev->priomap);
	u32 id = css_prioidx(css);

	if (map && id < map->priomap_len)
		return map->priomap[id];
	return 0;
}

static int extend_netdev_table(struct net_device *dev, u32 target_idx)
{
	struct netprio_map *old = rcu_dereference_protected(dev->priomap, rtnl_is_locked());
	struct netprio_map *map;
	size_t new_sz = PRIOMAP_MIN_SZ, new_len;

	ASSERT_RTNL();
	if (old && old->priomap_len > target_idx)
		return 0;
	for (;;) {
		new_len = (new_sz - offsetof(struct netprio_map, priomap)) / sizeof(map->priomap[0]);
		if (new_len > target_idx)
			break;
		if (WARN_ON(new_sz > SIZE_MAX / 2))
			return -ENOSPC;
		new_sz *= 2;
	}
	map = (struct netprio_map *)kzalloc(new_sz, GFP_KERNEL);
	if (!map)
		return -ENOMEM;
	if (old)
		memcpy(map->priomap, old->priomap, old->priomap_len * sizeof(old->priomap[0]));
	map->priomap_len = (u32)new_len;
	rcu_assign_pointer(dev->priomap, map);
	netdev_xmit_plain_update(dev);
	if (old)
		kfree_rcu(old, rcu);
	return 0;
}

static int netprio_set_prio(struct cgroup_subsys_state *css, struct net_device *dev, u32 prio)
{
	struct netprio_map *map = rcu_dereference_protected(dev->priomap, rtnl_is_locked());
	u32 id = css_prioidx(css);
	int ret;

	// Zero is what an index beyond the map means already: no map grows for it.
	if (!prio && (!map || map->priomap_len <= id))
		return 0;
	ret = extend_netdev_table(dev, id);
	if (ret)
		return ret;
	map = rcu_dereference_protected(dev->priomap, rtnl_is_locked());
	map->priomap[id] = prio;
	return 0;
}

// ---- The controller ----

static struct cgroup_subsys_state *cgrp_css_alloc(struct cgroup_subsys_state *)
{
	struct cgroup_subsys_state *css =
		(struct cgroup_subsys_state *)kzalloc(sizeof(*css), GFP_KERNEL);

	return css ? css : (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

// A child starts with its parent's priority on every device.
static int cgrp_css_online(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys_state *parent_css = css->parent;
	struct net_device *dev;
	int ret = 0;

	if (!parent_css)
		return 0;
	rtnl_lock();
	for_each_netdev(&init_net, dev) {
		ret = netprio_set_prio(css, dev, netprio_prio(parent_css, dev));
		if (ret)
			break;
	}
	rtnl_unlock();
	return ret;
}

static void cgrp_css_free(struct cgroup_subsys_state *css)
{
	kfree(css);
}

static u64 read_prioidx(struct cgroup_subsys_state *css, struct cftype *)
{
	return css_prioidx(css);
}

static int read_priomap(struct seq_file *sf, void *)
{
	struct cgroup_subsys_state *css = seq_css(sf);
	struct net_device *dev;

	rcu_read_lock();
	for_each_netdev_rcu(&init_net, dev)
		seq_printf(sf, "%s %u\n", dev->name, netprio_prio(css, dev));
	rcu_read_unlock();
	return 0;
}

static ssize_t write_priomap(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	// One byte more than a name may have: a name of IFNAMSIZ characters fits to be refused
	// instead of running past the buffer.
	char devname[IFNAMSIZ + 1];
	struct net_device *dev;
	u32 prio;
	int ret;

	if (sscanf(buf, "%16s %u", devname, &prio) != 2 || strlen(devname) >= IFNAMSIZ)
		return -EINVAL;
	dev = dev_get_by_name(&init_net, devname);
	if (!dev)
		return -ENODEV;
	rtnl_lock();
	ret = netprio_set_prio(of_css(of), dev, prio);
	rtnl_unlock();
	dev_put(dev);
	return ret ?: (ssize_t)nbytes;
}

static void tag_prioidx(struct sock *sk, u32 prioidx)
{
	sk->sk_cgrp_prioidx = prioidx;
}

static void net_prio_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
	for (struct task_struct *p = cgroup_taskset_first(tset); p; p = cgroup_taskset_next(tset))
		net_cgroup_tag_sockets(p, tag_prioidx, css_prioidx(css));
}

static struct cftype ss_files[] = {
	{
		.name = "prioidx",
		.read_u64 = read_prioidx,
	},
	{
		.name = "ifpriomap",
		.seq_show = read_priomap,
		.write = write_priomap,
	},
	{} // terminator
};

struct cgroup_subsys net_prio_cgrp_subsys = {
	.css_alloc = cgrp_css_alloc,
	.css_online = cgrp_css_online,
	.css_free = cgrp_css_free,
	.attach = net_prio_attach,
	.legacy_cftypes = ss_files,
};

// A device that goes takes its map along; one registered later under the same name starts
// with every priority 0.
static int netprio_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct netprio_map *old;

	if (event != NETDEV_UNREGISTER)
		return NOTIFY_DONE;
	old = rcu_dereference_protected(dev->priomap, 1);
	RCU_INIT_POINTER(dev->priomap, NULL);
	netdev_xmit_plain_update(dev);
	if (old)
		kfree_rcu(old, rcu);
	return NOTIFY_DONE;
}

static struct notifier_block netprio_device_notifier = {
	.notifier_call = netprio_device_event,
};

static int __init init_cgroup_netprio(void)
{
	register_netdevice_notifier(&netprio_device_notifier);
	return 0;
}
subsys_initcall(init_cgroup_netprio);
