// The net_prio and net_cls controllers on a mounted hierarchy: a device's priority map grows only
// for a priority that is not zero, the map file's refusals (a name of a full 16 characters among
// them), children inheriting priorities and class identifiers, maps dropped with their device,
// sockets tagged at creation and re-tagged when their task moves, and the transmit path taking
// a packet's priority from its socket's group.
#include <norvo/ktest.h>
#include <norvo/ktest_cgroup.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/socket.h>
#include <net/sock.h>
#include <net/cls_cgroup.h>
#include <net/netprio_cgroup.h>
#include "net_testkit.h"

#define U(x) ktest_user_str(x)

static u32 map_len(struct net_device *dev)
{
	struct netprio_map *map = rcu_dereference_raw(dev->priomap);

	return map ? map->priomap_len : 0;
}

// Whether a group's "ifpriomap" has the line "name prio".
static bool map_shows(const char *file, const char *name, unsigned int prio)
{
	static char buf[2048];
	char line[40];

	if (ktest_read_file(file, buf, sizeof(buf)) <= 0)
		return false;
	snprintf(line, sizeof(line), "%s %u\n", name, prio);
	for (char *p = buf; (p = strstr(p, line)); p++)
		if (p == buf || p[-1] == '\n')
			return true;
	return false;
}

struct priomap_write {
	const char *text;
	long ret; // 0: the text's length
};

static void priority_maps(struct ktest *t)
{
	static const struct priomap_write refused[] = {
		{ "nosuchdev 1", -ENODEV },
		{ "ncg0", -EINVAL },
		{ "ncg0 x", -EINVAL },
		{ "", -EINVAL },
		// Fifteen characters may name a device; sixteen cannot, and must not overflow.
		{ "abcdefghijklmno 1", -ENODEV },
		{ "abcdefghijklmnop 1", -EINVAL },
		{ "abcdefghijklmnopqrstuvwxyz 1", -EINVAL },
	};
	char path[64];

	struct net_device *dev = netkit_dev_register(t, netkit_capture_cfg("ncg0", nullptr, 0));
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, ktest_cgroup_mount("/cgk-np", "net_prio") == 0);
	// Group ids of a new hierarchy count from 2: the last of these is 30.
	for (int i = 2; i <= 30; i++) {
		snprintf(path, sizeof(path), "/cgk-np/g%d", i);
		KTEST_ASSERT(t, sys_mkdir(U(path), 0755) == 0);
	}
	KTEST_EXPECT_EQ(t, ktest_cgroup_read_number("/cgk-np/g30/net_prio.prioidx"), 30LL);
	KTEST_EXPECT_EQ(t, ktest_cgroup_read_number("/cgk-np/net_prio.prioidx"), 1LL);

	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-np/g30/net_prio.ifpriomap", "ncg0 0"), 6L);
	KTEST_EXPECT(t, !rcu_dereference_raw(dev->priomap));
	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-np/g30/net_prio.ifpriomap", "ncg0 5\n"), 7L);
	// 128 bytes hold 29 entries, too few for index 30: 256 bytes hold 61.
	KTEST_EXPECT_EQ(t, map_len(dev), 61U);
	KTEST_EXPECT(t, map_shows("/cgk-np/g30/net_prio.ifpriomap", "ncg0", 5));
	KTEST_EXPECT(t, map_shows("/cgk-np/g2/net_prio.ifpriomap", "ncg0", 0));
	KTEST_EXPECT(t, map_shows("/cgk-np/g2/net_prio.ifpriomap", "lo", 0));
	// A zero within the map is stored like any priority.
	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-np/g2/net_prio.ifpriomap", "ncg0 7"), 6L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-np/g2/net_prio.ifpriomap", "ncg0 0"), 6L);
	KTEST_EXPECT(t, map_shows("/cgk-np/g2/net_prio.ifpriomap", "ncg0", 0));
	KTEST_EXPECT_EQ(t, map_len(dev), 61U);

	for (const struct priomap_write &w : refused) {
		long ret = ktest_cgroup_write("/cgk-np/g30/net_prio.ifpriomap", w.text);

		KTEST_EXPECT_MSG(t, ret == w.ret, "\"%s\": %ld", w.text, ret);
	}
	KTEST_EXPECT(t, map_shows("/cgk-np/g30/net_prio.ifpriomap", "ncg0", 5));

	// A child starts with its parent's priorities.
	KTEST_ASSERT(t, sys_mkdir(U("/cgk-np/g30/kid"), 0755) == 0);
	KTEST_EXPECT(t, map_shows("/cgk-np/g30/kid/net_prio.ifpriomap", "ncg0", 5));
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-np/g30/kid")), 0L);

	// The map goes with its device; a new device of the same name starts from zero.
	unregister_netdev(dev);
	KTEST_EXPECT(t, !rcu_dereference_raw(dev->priomap));
	free_netdev(dev);
	dev = netkit_dev_register(t, netkit_capture_cfg("ncg0", nullptr, 0));
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT(t, map_shows("/cgk-np/g30/net_prio.ifpriomap", "ncg0", 0));
	netkit_dev_unregister(dev);

	for (int i = 2; i <= 30; i++) {
		snprintf(path, sizeof(path), "/cgk-np/g%d", i);
		KTEST_EXPECT_EQ(t, sys_rmdir(U(path)), 0L);
	}
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgk-np"), 0L);
}

// A UDP socket in the caller's file table, as a user's socket call makes it: its sock (null on
// failure) and its descriptor in *fd.
static struct sock *open_sock(long *fd)
{
	struct file *f;
	struct socket *sock = nullptr;
	int err;

	*fd = sys_socket(AF_INET, SOCK_DGRAM, 0);
	if (*fd < 0)
		return nullptr;
	f = fget((unsigned int)*fd);
	if (f) {
		sock = sock_from_file(f, &err);
		fput(f);
	}
	return sock ? sock->sk : nullptr;
}

// A packet of sk's that the device's queue hands to its driver: the priority it leaves with.
static long sent_priority(struct net_device *dev, struct sock *sk, u32 priority)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL), *out;
	long prio;

	if (!skb)
		return -1;
	skb_put(skb, ETH_HLEN);
	memset(skb->data, 0xff, ETH_HLEN);
	skb->dev = dev;
	skb->priority = priority;
	skb_set_owner_w(skb, sk);
	netkit_flush(dev);
	dev_queue_xmit(skb);
	out = netkit_take(dev);
	if (!out)
		return -1;
	prio = out->priority;
	kfree_skb(out);
	return prio;
}

// Sockets take their task's class identifier and priority index when made and when the task
// moves; a changed identifier reaches only sockets made or moved after it. The transmit path
// gives an unprioritised packet its socket group's priority on the device.
static void sockets_follow_their_task(struct ktest *t)
{
	static const u8 mac[ETH_ALEN] = { 0x02, 0x00, 0x5e, 0x7c, 0x00, 0x01 };
	struct netkit_dev_cfg cfg = netkit_capture_cfg("ncg1", mac, 4);
	// Nothing but the case's frames leaves the device.
	cfg.ipv6_off = true;
	struct net_device *dev = netkit_dev_register(t, cfg);
	KTEST_ASSERT(t, dev && netkit_dev_open(t, dev) == 0);
	KTEST_ASSERT(t, ktest_cgroup_mount("/cgk-nc", "net_cls,net_prio") == 0);
	KTEST_ASSERT(t, sys_mkdir(U("/cgk-nc/g"), 0755) == 0);
	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-nc/g/net_cls.classid", "0x100001"), 8L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_read_number("/cgk-nc/g/net_cls.classid"), 0x100001LL);
	KTEST_EXPECT_EQ(t, ktest_cgroup_read_number("/cgk-nc/net_cls.classid"), 0LL);
	long long g_idx = ktest_cgroup_read_number("/cgk-nc/g/net_prio.prioidx");
	KTEST_EXPECT_GT(t, g_idx, 1LL);
	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-nc/g/net_prio.ifpriomap", "ncg1 6"), 6L);
	// Written as a 64-bit number, kept as its low 32 bits.
	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-nc/net_cls.classid", "0x100000007"), 11L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_read_number("/cgk-nc/net_cls.classid"), 7LL);
	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-nc/net_cls.classid", "0"), 1L);

	long before, after;
	struct sock *old_sk = open_sock(&before);
	KTEST_ASSERT(t, old_sk);
	KTEST_EXPECT_EQ(t, old_sk->sk_classid, 0U);
	KTEST_EXPECT_EQ(t, old_sk->sk_cgrp_prioidx, 1U);
	KTEST_EXPECT_EQ(t, sent_priority(dev, old_sk, 0), 0L);

	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-nc/g/tasks", "0"), 1L);
	KTEST_EXPECT_EQ(t, old_sk->sk_classid, 0x100001U);
	KTEST_EXPECT_EQ(t, (long long)old_sk->sk_cgrp_prioidx, g_idx);
	KTEST_EXPECT_EQ(t, sent_priority(dev, old_sk, 0), 6L);
	// A priority of the packet's own stands.
	KTEST_EXPECT_EQ(t, sent_priority(dev, old_sk, 2), 2L);

	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-nc/g/net_cls.classid", "0x100002"), 8L);
	struct sock *new_sk = open_sock(&after);
	KTEST_ASSERT(t, new_sk);
	KTEST_EXPECT_EQ(t, new_sk->sk_classid, 0x100002U);
	KTEST_EXPECT_EQ(t, (long long)new_sk->sk_cgrp_prioidx, g_idx);
	KTEST_EXPECT_EQ(t, old_sk->sk_classid, 0x100001U);

	// A child starts with its parent's identifier.
	KTEST_ASSERT(t, sys_mkdir(U("/cgk-nc/g/kid"), 0755) == 0);
	KTEST_EXPECT_EQ(t, ktest_cgroup_read_number("/cgk-nc/g/kid/net_cls.classid"), 0x100002LL);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-nc/g/kid")), 0L);

	KTEST_EXPECT_EQ(t, ktest_cgroup_write("/cgk-nc/tasks", "0"), 1L);
	KTEST_EXPECT_EQ(t, old_sk->sk_classid, 0U);
	KTEST_EXPECT_EQ(t, new_sk->sk_classid, 0U);
	KTEST_EXPECT_EQ(t, new_sk->sk_cgrp_prioidx, 1U);
	KTEST_EXPECT_EQ(t, sent_priority(dev, new_sk, 0), 0L);

	ktest_close_now(before);
	ktest_close_now(after);
	netkit_dev_unregister(dev);
	KTEST_EXPECT_EQ(t, sys_rmdir(U("/cgk-nc/g")), 0L);
	KTEST_EXPECT_EQ(t, ktest_cgroup_unmount("/cgk-nc"), 0L);
}

KTEST_SUITE(net_cgroup, KTEST_CASE(priority_maps), KTEST_CASE(sockets_follow_their_task));
