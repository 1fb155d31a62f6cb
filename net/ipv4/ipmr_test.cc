// Multicast routing through its control socket: claiming the table, virtual interfaces and
// forwarding entries with their errors, forwarding between capture devices with TTL
// thresholds and the counters, unresolved flows with their upcalls, limits and expiry, the
// daemon's going away, the register device, the option reads and the two /proc files.
//
// Devices are capture devices (ip_rx_fixture.h) on 10.51.N.1/24; received packets enter IPv4
// input as from the device layer. Every case leaves the default table empty.
#include "ip_rx_fixture.h"
#include "ip_sock_fixture.h"
#include <norvo/mroute.h>
#include <norvo/igmp.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/delay.h>
#include <norvo/cred.h>
#include <net/rtnetlink.h>
#include "../../fs/proc/proc_fixture.h"

#define MR_NET(n) IP4(10, 51, (u8)(n), 1)
#define MR_HOST(n, h) IP4(10, 51, (u8)(n), (u8)(h))
static constexpr __be32 MR_GRP = IP4(239, 5, 6, 7);
static constexpr __be32 MR_GRP2 = IP4(239, 5, 6, 8);

struct mr_env {
	struct net_device *dev[3];
	struct socket *daemon;
};

static struct mr_table *mr_default(void)
{
	return ipmr_get_table(&init_net, RT_TABLE_DEFAULT);
}

static int mr_set(struct socket *s, int opt, const void *val, unsigned int len)
{
	return kernel_setsockopt(s, SOL_IP, opt, (char *)val, len);
}

static int mr_add_vif(struct socket *s, int vifi, struct net_device *dev, u8 threshold = 1,
		      int opt = MRT_ADD_VIF)
{
	struct vifctl v = {};

	v.vifc_vifi = (vifi_t)vifi;
	v.vifc_flags = VIFF_USE_IFINDEX;
	v.vifc_threshold = threshold;
	v.vifc_lcl_ifindex = dev ? dev->ifindex : 0;
	return mr_set(s, opt, &v, sizeof(v));
}

static int mr_del_vif(struct socket *s, int vifi)
{
	struct vifctl v = {};

	v.vifc_vifi = (vifi_t)vifi;
	return mr_set(s, MRT_DEL_VIF, &v, sizeof(v));
}

// ttls: the first n slots' TTLs, the rest 0 (never forward).
static int mr_mfc(struct socket *s, int opt, __be32 origin, __be32 grp, int parent,
		  const u8 *ttls = nullptr, int n = 0)
{
	struct mfcctl m = {};

	m.mfcc_origin.s_addr = origin;
	m.mfcc_mcastgrp.s_addr = grp;
	m.mfcc_parent = (vifi_t)parent;
	for (int i = 0; i < n; i++)
		m.mfcc_ttls[i] = ttls[i];
	return mr_set(s, opt, &m, sizeof(m));
}

static struct socket *mr_igmp_socket(struct ktest *t)
{
	return ipsk_socket(t, SOCK_RAW, IPPROTO_IGMP);
}

// ndev capture devices, forwarding on, and a daemon socket that claimed the default table.
static bool mr_up(struct ktest *t, struct mr_env *e, int ndev)
{
	memset(e, 0, sizeof(*e));
	for (int i = 0; i < ndev; i++) {
		e->dev[i] = ipt_cap_register(t, MR_NET(i + 1), 24);
		if (!e->dev[i])
			return false;
	}
	e->daemon = mr_igmp_socket(t);
	if (!e->daemon)
		return false;
	KTEST_EXPECT_EQ(t, ipsk_setint(e->daemon, SOL_IP, MRT_INIT, 1), 0);
	// Both settings belong to the table and outlive a daemon.
	KTEST_EXPECT_EQ(t, ipsk_setint(e->daemon, SOL_IP, MRT_PIM, 0), 0);
	KTEST_EXPECT_EQ(t, ipsk_setint(e->daemon, SOL_IP, MRT_ASSERT, 0), 0);
	return !t->failed;
}

static void mr_down(struct mr_env *e)
{
	if (e->daemon)
		sock_release(e->daemon);
	for (int i = 0; i < 3; i++)
		netkit_dev_unregister(e->dev[i]);
}

// A multicast datagram from host h of net n to grp, received on dev.
static void mr_send(struct net_device *dev, int n, int h, __be32 grp, u8 ttl, int payload = 32,
		    u8 protocol = IPPROTO_UDP)
{
	struct sk_buff *skb = ipt_build(dev, { .saddr = MR_HOST(n, h), .daddr = grp,
					       .protocol = protocol, .ttl = ttl,
					       .payload = payload });
	if (skb)
		ipt_rcv(skb);
}

// The next upcall on the daemon socket (protocol 0 in its IPv4 header), skipping any IGMP
// the socket also receives; its length or a negative error.
static int mr_upcall(struct socket *s, u8 *buf, size_t len)
{
	for (;;) {
		int n = ipsk_recv(s, buf, len);

		if (n < 0)
			return n;
		if (n >= (int)sizeof(struct iphdr) && ((struct iphdr *)buf)->protocol == 0)
			return n;
	}
}

static int mr_in_dev_mcfwd(struct net_device *dev)
{
	struct in_device *in_dev;
	int v = -1;

	rtnl_lock();
	in_dev = __in_dev_get_rtnl(dev);
	if (in_dev)
		v = IPV4_DEVCONF(in_dev->cnf, MC_FORWARDING);
	rtnl_unlock();
	return v;
}

static int mr_unres_len(void)
{
	return atomic_read(&mr_default()->cache_resolve_queue_len);
}

static bool mr_table_empty(void)
{
	struct mr_table *mrt = mr_default();

	if (mrt->maxvif != 0 || !list_empty(&mrt->mfc_unres_queue))
		return false;
	for (int i = 0; i < MFC_LINES; i++) {
		if (!list_empty(&mrt->mfc_cache_array[i]))
			return false;
	}
	return true;
}

// ---- claiming the table ---------------------------------------------------------------------

// Only a raw IGMP socket may become the daemon, one per table; the namespace's "all"
// mc_forwarding counts daemons; MRT_DONE belongs to the daemon alone and frees the table.
static void mr_init_done(struct ktest *t)
{
	struct net *net = &init_net;
	int all0 = IPV4_DEVCONF_ALL(net, MC_FORWARDING);
	struct socket *udp = ipsk_socket(t, SOCK_DGRAM, IPPROTO_UDP);
	struct socket *raw = ipsk_socket(t, SOCK_RAW, 253);
	struct socket *a = mr_igmp_socket(t);
	struct socket *b = mr_igmp_socket(t);
	int one = 1;

	KTEST_ASSERT(t, udp && raw && a && b);
	KTEST_EXPECT_EQ(t, ipsk_setint(udp, SOL_IP, MRT_INIT, 1), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, ipsk_setint(raw, SOL_IP, MRT_INIT, 1), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, ipsk_setint(raw, SOL_IP, MRT_ASSERT, 1), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, mr_set(a, MRT_INIT, &one, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF_ALL(net, MC_FORWARDING), all0);

	KTEST_EXPECT_EQ(t, ipsk_setint(a, SOL_IP, MRT_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF_ALL(net, MC_FORWARDING), all0 + 1);
	KTEST_EXPECT(t, rcu_access_pointer(mr_default()->mroute_sk) == a->sk);
	KTEST_EXPECT_EQ(t, ipsk_setint(a, SOL_IP, MRT_INIT, 1), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, ipsk_setint(b, SOL_IP, MRT_INIT, 1), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, ipsk_setint(b, SOL_IP, MRT_DONE, 0), -EACCES);
	// Read only, and numbers past the range are not multicast routing's.
	KTEST_EXPECT_EQ(t, ipsk_setint(a, SOL_IP, MRT_VERSION, 1), -ENOPROTOOPT);

	KTEST_EXPECT_EQ(t, ipsk_setint(a, SOL_IP, MRT_DONE, 0), 0);
	KTEST_EXPECT(t, rcu_access_pointer(mr_default()->mroute_sk) == nullptr);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF_ALL(net, MC_FORWARDING), all0);
	KTEST_EXPECT_EQ(t, ipsk_setint(a, SOL_IP, MRT_DONE, 0), -EACCES);

	// The table is free again; closing the daemon releases it just as MRT_DONE does.
	KTEST_EXPECT_EQ(t, ipsk_setint(b, SOL_IP, MRT_INIT, 1), 0);
	sock_release(b);
	KTEST_EXPECT(t, rcu_access_pointer(mr_default()->mroute_sk) == nullptr);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF_ALL(net, MC_FORWARDING), all0);
	sock_release(a);
	sock_release(raw);
	sock_release(udp);
}

// The read-only options: the value cut to the caller's length, which is written back.
static void mr_getsockopt(struct ktest *t)
{
	struct socket *s = mr_igmp_socket(t);
	KTEST_ASSERT(t, s);
	static const struct {
		int opt;
		int len;
		int want_len;
		int want; // the value as read into a zeroed int
	} rows[] = {
		{ MRT_VERSION, 4, 4, 0x0305 },
		{ MRT_VERSION, 2, 2, 0x0305 }, // low two bytes on this little-endian machine
		{ MRT_VERSION, 1, 1, 0x05 },
		{ MRT_VERSION, 16, 4, 0x0305 },
		{ MRT_VERSION, -1, 4, 0x0305 }, // negative reads as large
		{ MRT_ASSERT, 4, 4, 0 },
		{ MRT_PIM, 4, 4, 0 },
	};
	for (const auto &r : rows) {
		int val = 0, len = r.len;
		int err = kernel_getsockopt(s, SOL_IP, r.opt, (char *)&val, &len);

		KTEST_EXPECT_MSG(t, err == 0 && len == r.want_len && val == r.want,
				 "opt %d len %d: err %d len %d val %#x", r.opt, r.len, err, len, val);
	}
	int val = 0, len = 4;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, MRT_INIT, (char *)&val, &len), -ENOPROTOOPT);

	// PIM switches asserts with it; asserts alone leave PIM.
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, MRT_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, MRT_PIM, 7), 0);
	KTEST_EXPECT_EQ(t, ipsk_getint(s, SOL_IP, MRT_PIM, &val), 0);
	KTEST_EXPECT_EQ(t, val, 1);
	KTEST_EXPECT_EQ(t, ipsk_getint(s, SOL_IP, MRT_ASSERT, &val), 0);
	KTEST_EXPECT_EQ(t, val, 1);
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, MRT_ASSERT, 0), 0);
	KTEST_EXPECT_EQ(t, ipsk_getint(s, SOL_IP, MRT_ASSERT, &val), 0);
	KTEST_EXPECT_EQ(t, val, 0);
	KTEST_EXPECT_EQ(t, ipsk_getint(s, SOL_IP, MRT_PIM, &val), 0);
	KTEST_EXPECT_EQ(t, val, 1);
	KTEST_EXPECT_EQ(t, ipsk_setint(s, SOL_IP, MRT_PIM, 0), 0);
	KTEST_EXPECT_EQ(t, mr_set(s, MRT_PIM, &val, 8), -EINVAL);
	sock_release(s);
	KTEST_EXPECT_EQ(t, mr_default()->mroute_do_pim, false);
}

// Without the network-administration capability only the daemon's own socket may change or
// read its table; claiming a table needs no capability.
static void mr_capability(struct ktest *t)
{
	struct mr_env e;

	if (!mr_up(t, &e, 1))
		goto out;
	{
		struct socket *other = mr_igmp_socket(t);
		struct cred *weak = prepare_creds();
		const struct cred *old;
		int val = 0, len = sizeof(val);

		KTEST_ASSERT(t, other && weak);
		cap_lower(weak->cap_effective, CAP_NET_ADMIN);
		old = override_creds(weak);
		int vif_other = mr_add_vif(other, 0, e.dev[0]);
		int assert_other = ipsk_setint(other, SOL_IP, MRT_ASSERT, 1);
		int get_other = kernel_getsockopt(other, SOL_IP, MRT_VERSION, (char *)&val, &len);
		int init_other = ipsk_setint(other, SOL_IP, MRT_INIT, 1);
		int vif_daemon = mr_add_vif(e.daemon, 0, e.dev[0]);
		int del_daemon = mr_del_vif(e.daemon, 0);
		revert_creds(old);
		put_cred(weak);

		KTEST_EXPECT_EQ(t, vif_other, -EACCES);
		KTEST_EXPECT_EQ(t, assert_other, -EACCES);
		KTEST_EXPECT_EQ(t, get_other, -EACCES);
		KTEST_EXPECT_EQ(t, init_other, -EADDRINUSE);
		KTEST_EXPECT_EQ(t, vif_daemon, 0);
		KTEST_EXPECT_EQ(t, del_daemon, 0);
		KTEST_EXPECT_EQ(t, mr_default()->mroute_do_assert, false);
		sock_release(other);
	}
out:
	mr_down(&e);
	KTEST_EXPECT(t, mr_table_empty());
}

// ---- virtual interfaces -----------------------------------------------------------------------

// Adding and removing slots: each error, the slot range, maxvif, and the device's
// mc_forwarding and all-multicast counts that follow the slot.
static void mr_vif_add_delete(struct ktest *t)
{
	struct mr_env e;
	struct mr_table *mrt = mr_default();

	if (!mr_up(t, &e, 2))
		goto out;
	{
		unsigned int allmulti0 = e.dev[0]->allmulti;
		struct vifctl v = {};
		int err;

		static const struct {
			int vifi;
			int flags;
			__be32 local;
			int ifindex_of; // 0, 1: device index; -1: a missing index
			unsigned int len;
			int want;
		} rows[] = {
			{ 3, 0, MR_NET(1), 0, sizeof(struct vifctl), 0 },
			{ 3, 0, MR_NET(2), 0, sizeof(struct vifctl), -EADDRINUSE },
			{ 32, 0, MR_NET(2), 0, sizeof(struct vifctl), -ENFILE },
			{ 0xFFFF, 0, MR_NET(2), 0, sizeof(struct vifctl), -ENFILE },
			{ 4, 0, IP4(10, 52, 9, 9), 0, sizeof(struct vifctl), -EADDRNOTAVAIL },
			{ 4, VIFF_USE_IFINDEX, 0, -1, sizeof(struct vifctl), -EADDRNOTAVAIL },
			{ 4, VIFF_SRCRT, MR_NET(2), 0, sizeof(struct vifctl), -EINVAL },
			{ 4, VIFF_USE_IFINDEX | VIFF_TUNNEL, 0, 1, sizeof(struct vifctl), -EINVAL },
			{ 4, VIFF_TUNNEL, MR_NET(2), 0, sizeof(struct vifctl), -ENOBUFS }, // no tunl0
			{ 4, VIFF_USE_IFINDEX, 0, 1, sizeof(struct vifctl) - 1, -EINVAL },
			{ 1, VIFF_USE_IFINDEX, 0, 1, sizeof(struct vifctl), 0 },
		};
		for (const auto &r : rows) {
			memset(&v, 0, sizeof(v));
			v.vifc_vifi = (vifi_t)r.vifi;
			v.vifc_flags = (u8)r.flags;
			v.vifc_threshold = 1;
			if (r.flags & VIFF_USE_IFINDEX)
				v.vifc_lcl_ifindex = r.ifindex_of < 0 ? 0x7ffffff0 :
									e.dev[r.ifindex_of]->ifindex;
			else
				v.vifc_lcl_addr.s_addr = r.local;
			err = mr_set(e.daemon, MRT_ADD_VIF, &v, r.len);
			KTEST_EXPECT_MSG(t, err == r.want, "vif %d flags %#x: %d, want %d", r.vifi,
					 r.flags, err, r.want);
		}
		KTEST_EXPECT_EQ(t, mrt->maxvif, 4);
		KTEST_EXPECT(t, mrt->vif_table[3].dev == e.dev[0]);
		KTEST_EXPECT(t, mrt->vif_table[1].dev == e.dev[1]);
		KTEST_EXPECT_EQ(t, mrt->vif_table[3].link, e.dev[0]->ifindex);
		KTEST_EXPECT_EQ(t, mrt->vif_table[3].flags, 0);
		KTEST_EXPECT_EQ(t, mr_in_dev_mcfwd(e.dev[0]), 1);
		KTEST_EXPECT_EQ(t, e.dev[0]->allmulti, allmulti0 + 1);

		// Counters by ioctl: past maxvif, a free slot below it, a slot in use.
		struct sioc_vif_req vr = {};
		vr.vifi = 4;
		KTEST_EXPECT_EQ(t, e.daemon->ops->ioctl(e.daemon, SIOCGETVIFCNT, (unsigned long)&vr),
				-EINVAL);
		vr.vifi = 2;
		KTEST_EXPECT_EQ(t, e.daemon->ops->ioctl(e.daemon, SIOCGETVIFCNT, (unsigned long)&vr),
				-EADDRNOTAVAIL);
		vr.vifi = 3;
		KTEST_EXPECT_EQ(t, e.daemon->ops->ioctl(e.daemon, SIOCGETVIFCNT, (unsigned long)&vr),
				0);
		KTEST_EXPECT(t, vr.icount == 0 && vr.ocount == 0 && vr.ibytes == 0 && vr.obytes == 0);
		KTEST_EXPECT_EQ(t, e.daemon->ops->ioctl(e.daemon, 0x89EF, (unsigned long)&vr),
				-ENOIOCTLCMD);

		// Removing: a free slot, past the range, the highest (maxvif drops to the next
		// in use), then the last.
		KTEST_EXPECT_EQ(t, mr_del_vif(e.daemon, 2), -EADDRNOTAVAIL);
		KTEST_EXPECT_EQ(t, mr_del_vif(e.daemon, 40), -ENFILE);
		KTEST_EXPECT_EQ(t, mr_del_vif(e.daemon, 3), 0);
		KTEST_EXPECT_EQ(t, mrt->maxvif, 2);
		KTEST_EXPECT_EQ(t, mr_in_dev_mcfwd(e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, e.dev[0]->allmulti, allmulti0);
		KTEST_EXPECT_EQ(t, mr_del_vif(e.daemon, 3), -EADDRNOTAVAIL);
		KTEST_EXPECT_EQ(t, mr_del_vif(e.daemon, 1), 0);
		KTEST_EXPECT_EQ(t, mrt->maxvif, 0);

		// A device that goes away takes its slot with it.
		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 5, e.dev[1]), 0);
		netkit_dev_unregister(e.dev[1]);
		e.dev[1] = nullptr;
		KTEST_EXPECT(t, mrt->vif_table[5].dev == nullptr);
		KTEST_EXPECT_EQ(t, mrt->maxvif, 0);
	}
out:
	mr_down(&e);
	KTEST_EXPECT(t, mr_table_empty());
}

// The register slot makes "pimreg" (table 253) or "pimreg<id>"; one per table; removing the
// slot removes the device. Table identifiers are bounded and a daemon cannot switch.
static void mr_register_vif_and_tables(struct ktest *t)
{
	struct socket *a = mr_igmp_socket(t);
	struct socket *b = mr_igmp_socket(t);
	struct vifctl v = {};
	u32 id;

	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, ipsk_setint(a, SOL_IP, MRT_INIT, 1), 0);
	v.vifc_vifi = 2;
	v.vifc_flags = VIFF_REGISTER;
	KTEST_EXPECT_EQ(t, mr_set(a, MRT_ADD_VIF, &v, sizeof(v)), 0);
	rtnl_lock();
	struct net_device *reg = __dev_get_by_name(&init_net, "pimreg");
	KTEST_EXPECT(t, reg != nullptr);
	if (reg) {
		KTEST_EXPECT_EQ(t, reg->type, 779);
		KTEST_EXPECT_EQ(t, reg->mtu, 1472u);
		KTEST_EXPECT(t, (reg->flags & (IFF_NOARP | IFF_UP)) == (IFF_NOARP | IFF_UP));
		KTEST_EXPECT(t, mr_default()->vif_table[2].dev == reg);
	}
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, mr_default()->mroute_reg_vif_num, 2);
	v.vifc_vifi = 3;
	KTEST_EXPECT_EQ(t, mr_set(a, MRT_ADD_VIF, &v, sizeof(v)), -EADDRINUSE);

	// The daemon stays on its table; another socket moves to table 5, made on demand.
	id = 5;
	KTEST_EXPECT_EQ(t, mr_set(a, MRT_TABLE, &id, sizeof(id)), -EBUSY);
	id = 1000000000;
	KTEST_EXPECT_EQ(t, mr_set(b, MRT_TABLE, &id, sizeof(id)), -EINVAL);
	id = 5;
	KTEST_EXPECT_EQ(t, mr_set(b, MRT_TABLE, &id, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, mr_set(b, MRT_TABLE, &id, sizeof(id)), 0);
	KTEST_EXPECT_EQ(t, raw_sk(b->sk)->ipmr_table, 5u);
	KTEST_EXPECT(t, ipmr_get_table(&init_net, 5) != nullptr);
	KTEST_EXPECT_EQ(t, ipsk_setint(b, SOL_IP, MRT_INIT, 1), 0);
	v.vifc_vifi = 0;
	KTEST_EXPECT_EQ(t, mr_set(b, MRT_ADD_VIF, &v, sizeof(v)), 0);
	rtnl_lock();
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "pimreg5") != nullptr);
	rtnl_unlock();

	// Closing table 5's daemon removes its register device; MRT_DEL_VIF does for table 253.
	sock_release(b);
	v.vifc_vifi = 2;
	KTEST_EXPECT_EQ(t, mr_set(a, MRT_DEL_VIF, &v, sizeof(v)), 0);
	rtnl_lock();
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "pimreg5") == nullptr);
	KTEST_EXPECT(t, __dev_get_by_name(&init_net, "pimreg") == nullptr);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, mr_default()->mroute_reg_vif_num, -1);
	sock_release(a);
	KTEST_EXPECT(t, mr_table_empty());
}

// The register slot's two directions: a packet forwarded to it goes to the daemon whole
// behind a copy of its header; a PIM register message addressed to this host is unwrapped and
// its packet enters input again on the register device, where it meets the table afresh.
static void mr_register_paths(struct ktest *t)
{
	struct mr_env e;
	struct mr_table *mrt = mr_default();
	const __be32 S = MR_HOST(1, 2);
	const __be32 INNER_SRC = IP4(10, 60, 0, 5);

	if (!mr_up(t, &e, 1))
		goto out;
	{
		static const u8 ttls[2] = { 0, 1 };
		struct vifctl v = {};
		u8 buf[256];
		int n;

		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 0, e.dev[0]), 0);
		v.vifc_vifi = 1;
		v.vifc_flags = VIFF_REGISTER;
		KTEST_EXPECT_EQ(t, mr_set(e.daemon, MRT_ADD_VIF, &v, sizeof(v)), 0);
		KTEST_ASSERT(t, mrt->vif_table[1].dev != nullptr);
		struct net_device *reg = mrt->vif_table[1].dev;
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC, S, MR_GRP, 0, ttls, 2), 0);
		while (ipsk_recv(e.daemon, buf, sizeof(buf)) >= 0)
			;

		mr_send(e.dev[0], 1, 2, MR_GRP, 30, 40); // 60 bytes
		n = mr_upcall(e.daemon, buf, sizeof(buf));
		KTEST_EXPECT_EQ(t, n, 80);
		if (n == 80) {
			const struct iphdr *outer = (const struct iphdr *)buf;
			const struct igmpmsg *m = (const struct igmpmsg *)buf;
			const struct iphdr *inner = (const struct iphdr *)(buf + 20);

			KTEST_EXPECT_EQ(t, m->im_msgtype, IGMPMSG_WHOLEPKT);
			KTEST_EXPECT_EQ(t, m->im_mbz, 0);
			KTEST_EXPECT_EQ(t, m->im_vif, 1);
			KTEST_EXPECT_EQ(t, outer->ihl, 5);
			KTEST_EXPECT_EQ(t, ntohs(outer->tot_len), 80);
			KTEST_EXPECT(t, m->im_src.s_addr == S && m->im_dst.s_addr == MR_GRP);
			KTEST_EXPECT(t, inner->saddr == S && inner->daddr == MR_GRP);
			KTEST_EXPECT_EQ(t, ntohs(inner->tot_len), 60);
			KTEST_EXPECT_EQ(t, inner->ttl, 30); // not decreased: not forwarded by us
		}
		KTEST_EXPECT_EQ(t, mrt->vif_table[1].pkt_out, 1ul);
		KTEST_EXPECT_EQ(t, mrt->vif_table[1].bytes_out, 60ul);
		KTEST_EXPECT_EQ(t, reg->stats.tx_packets, 1ul);

		// A register message: PIM header (type 0x21, checksum over the 8 bytes), then the
		// sender's multicast packet.
		KTEST_EXPECT_EQ(t, ipsk_setint(e.daemon, SOL_IP, MRT_PIM, 1), 0);
		static const struct {
			u8 type;
			bool null_register;
			bool bad_csum;
			bool delivered;
		} rows[] = {
			{ 0x21, false, true, false },
			{ 0x22, false, false, false },
			{ 0x21, true, false, false },
			{ 0x21, false, false, true },
		};
		for (const auto &r : rows) {
			struct sk_buff *skb = ipt_build(e.dev[0], { .saddr = MR_HOST(1, 9),
								    .daddr = MR_NET(1),
								    .protocol = IPPROTO_PIM, .ttl = 64,
								    .payload = 8 + 28 });
			KTEST_ASSERT(t, skb);
			u8 *p = skb->data + 20;
			struct pimreghdr *pim = (struct pimreghdr *)p;
			struct iphdr *in = (struct iphdr *)(p + 8);

			memset(p, 0, 8 + 28);
			pim->type = r.type;
			pim->flags = r.null_register ? PIM_NULL_REGISTER : 0;
			pim->csum = csum_fold(csum_partial(pim, 8, 0));
			if (r.bad_csum)
				pim->csum ^= 0x100;
			in->version = 4;
			in->ihl = 5;
			in->tot_len = htons(28);
			in->ttl = 30;
			in->protocol = IPPROTO_UDP;
			in->saddr = INNER_SRC;
			in->daddr = MR_GRP2;
			in->check = ip_fast_csum(in, 5);
			unsigned long rx0 = reg->stats.rx_packets;

			ipt_rcv(skb);
			msleep(20); // the unwrapped packet goes through the receive backlog
			n = mr_upcall(e.daemon, buf, sizeof(buf));
			KTEST_EXPECT_MSG(t, (reg->stats.rx_packets == rx0 + 1) == r.delivered &&
						    (n == 28) == r.delivered,
					 "type %#x null %d bad %d: rx %lu upcall %d", r.type,
					 r.null_register, r.bad_csum, reg->stats.rx_packets - rx0, n);
			if (r.delivered && n == 28) {
				const struct igmpmsg *m = (const struct igmpmsg *)buf;

				KTEST_EXPECT_EQ(t, m->im_msgtype, IGMPMSG_NOCACHE);
				KTEST_EXPECT_EQ(t, m->im_vif, 1);
				KTEST_EXPECT(t, m->im_src.s_addr == INNER_SRC &&
							m->im_dst.s_addr == MR_GRP2);
			}
		}
		KTEST_EXPECT_EQ(t, mr_unres_len(), 1);
	}
out:
	mr_down(&e);
	KTEST_EXPECT(t, mr_table_empty());
}

// ---- forwarding entries -------------------------------------------------------------------------

// Adding, replacing and deleting entries: the group check, the parent range, option lengths,
// any-parent versus exact-parent matching, and TTLs kept only for slots in use.
static void mr_mfc_add_lookup(struct ktest *t)
{
	struct mr_env e;
	struct mr_table *mrt = mr_default();
	const __be32 S = MR_HOST(1, 2);

	if (!mr_up(t, &e, 2))
		goto out;
	{
		static const u8 ttls[4] = { 0, 3, 255, 9 };
		struct mfcctl m = {};
		struct mfc_cache *c;

		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 0, e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 1, e.dev[1]), 0);

		static const struct {
			__be32 origin, grp;
			int parent;
			int want;
		} errs[] = {
			{ S, IP4(10, 0, 0, 1), 0, -EINVAL }, // not a group
			{ S, MR_GRP, 32, -ENFILE },
		};
		for (const auto &r : errs)
			KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC, r.origin, r.grp, r.parent),
					r.want);
		KTEST_EXPECT_EQ(t, mr_set(e.daemon, MRT_ADD_MFC, &m, sizeof(m) - 1), -EINVAL);
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_DEL_MFC, S, MR_GRP, 0), -ENOENT);

		// (S,G): slot 3 is not in use and slot 2 asks 255, so only slot 1 forwards.
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC, S, MR_GRP, 0, ttls, 4), 0);
		rcu_read_lock();
		c = ipmr_cache_find(mrt, S, MR_GRP);
		KTEST_EXPECT(t, c != nullptr);
		if (c) {
			KTEST_EXPECT_EQ(t, c->mfc_parent, 0);
			KTEST_EXPECT_EQ(t, c->mfc_un.res.minvif, 1);
			KTEST_EXPECT_EQ(t, c->mfc_un.res.maxvif, 2);
			KTEST_EXPECT_EQ(t, c->mfc_un.res.ttls[1], 3);
			KTEST_EXPECT_EQ(t, c->mfc_un.res.ttls[0], 255);
			KTEST_EXPECT_EQ(t, c->mfc_un.res.ttls[3], 255);
			KTEST_EXPECT_EQ(t, c->mfc_flags & MFC_STATIC, 0);
		}
		KTEST_EXPECT(t, ipmr_cache_find(mrt, MR_HOST(1, 3), MR_GRP) == nullptr);
		KTEST_EXPECT(t, ipmr_cache_find(mrt, S, MR_GRP2) == nullptr);
		rcu_read_unlock();

		// Any parent: option 204 replaces the entry whatever its parent.
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC, S, MR_GRP, 1, ttls, 1), 0);
		rcu_read_lock();
		c = ipmr_cache_find(mrt, S, MR_GRP);
		KTEST_EXPECT(t, c && c->mfc_parent == 1 && c->mfc_un.res.maxvif == 0);
		rcu_read_unlock();
		// Exact parent: option 210 with another parent adds a second entry for (S,G), and
		// 211 removes only the one with its parent.
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC_PROXY, S, MR_GRP, 0, ttls, 2), 0);
		int n = 0;
		list_for_each_entry(c, &mrt->mfc_cache_array[MFC_HASH(MR_GRP, S)], list)
			n += c->mfc_origin == S && c->mfc_mcastgrp == MR_GRP;
		KTEST_EXPECT_EQ(t, n, 2);
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_DEL_MFC_PROXY, S, MR_GRP, 1), 0);
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_DEL_MFC_PROXY, S, MR_GRP, 1), -ENOENT);
		rcu_read_lock();
		c = ipmr_cache_find(mrt, S, MR_GRP);
		KTEST_EXPECT(t, c && c->mfc_parent == 0);
		rcu_read_unlock();
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_DEL_MFC, S, MR_GRP, 7), 0);

		// (*,*): origin and group 0 live in line 0.
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC, 0, 0, 0, ttls, 2), 0);
		KTEST_EXPECT(t, !list_empty(&mrt->mfc_cache_array[0]));
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_DEL_MFC, 0, 0, 0), 0);

		// Counters by (S,G) only.
		struct sioc_sg_req sr = {};
		sr.src.s_addr = S;
		sr.grp.s_addr = MR_GRP;
		KTEST_EXPECT_EQ(t, e.daemon->ops->ioctl(e.daemon, SIOCGETSGCNT, (unsigned long)&sr),
				-EADDRNOTAVAIL);
	}
out:
	mr_down(&e);
	KTEST_EXPECT(t, mr_table_empty());
}

// ---- forwarding ---------------------------------------------------------------------------------

// The TTL of the next test-group datagram the device sent (-2: bad checksum), or -1.
static int mr_take_ttl(struct net_device *dev)
{
	struct sk_buff *skb;

	while ((skb = netkit_take(dev))) {
		const struct iphdr *iph = ipt_cap_iph(skb);
		int ttl = iph->ttl;

		if (iph->daddr != MR_GRP && iph->daddr != MR_GRP2) {
			kfree_skb(skb);
			continue;
		}
		if (ip_fast_csum((const u8 *)iph, iph->ihl) != 0)
			ttl = -2;
		kfree_skb(skb);
		return ttl;
	}
	return -1;
}

// A packet is forwarded on each slot whose threshold its TTL exceeds (not equals), leaves
// with its TTL one lower and a good checksum, and is counted on the entry, the slots and the
// namespace. One arriving on the wrong slot is counted and, with asserts on, reported at most
// once per 3 s.
static void mr_forward_ttl(struct ktest *t)
{
	struct net *net = &init_net;
	struct mr_env e;
	const __be32 S = MR_HOST(1, 2);

	if (!mr_up(t, &e, 3))
		goto out;
	{
		static const u8 ttls[3] = { 0, 1, 10 };
		struct ipt_stats before;

		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 0, e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 1, e.dev[1]), 0);
		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 2, e.dev[2]), 0);
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC, S, MR_GRP, 0, ttls, 3), 0);
		netkit_flush(e.dev[1]);
		netkit_flush(e.dev[2]);

		static const struct {
			u8 ttl;
			int out1, out2; // TTL seen on each device, -1 none
		} rows[] = {
			{ 11, 10, 10 },
			{ 10, 9, -1 }, // equal to slot 2's threshold: not forwarded there
			{ 2, 1, -1 },
			{ 1, -1, -1 },
		};
		long fwd = 0, octets = 0;
		unsigned long pkts = 0, bytes = 0, in_pkts = 0;
		unsigned long out1 = 0, out2 = 0;

		ipt_stats_take(net, &before);
		for (const auto &r : rows) {
			mr_send(e.dev[0], 1, 2, MR_GRP, r.ttl, 40);
			int o1 = mr_take_ttl(e.dev[1]), o2 = mr_take_ttl(e.dev[2]);

			KTEST_EXPECT_MSG(t, o1 == r.out1 && o2 == r.out2, "ttl %u: out %d %d", r.ttl,
					 o1, o2);
			// Every packet counts on the entry and its parent slot, forwarded or not.
			fwd += (r.out1 >= 0) + (r.out2 >= 0);
			octets += 60 * ((r.out1 >= 0) + (r.out2 >= 0));
			out1 += r.out1 >= 0;
			out2 += r.out2 >= 0;
			pkts++;
			bytes += 60;
			in_pkts++;
		}
		KTEST_EXPECT_EQ(t, ipt_delta(net, &before, IPSTATS_MIB_OUTFORWDATAGRAMS), fwd);
		// Octets are counted as forwarded and again by multicast output.
		KTEST_EXPECT_EQ(t, ipt_delta(net, &before, IPSTATS_MIB_OUTOCTETS), 2 * octets);

		struct sioc_sg_req sr = {};
		sr.src.s_addr = S;
		sr.grp.s_addr = MR_GRP;
		KTEST_EXPECT_EQ(t, e.daemon->ops->ioctl(e.daemon, SIOCGETSGCNT, (unsigned long)&sr),
				0);
		KTEST_EXPECT_EQ(t, sr.pktcnt, pkts);
		KTEST_EXPECT_EQ(t, sr.bytecnt, bytes);
		KTEST_EXPECT_EQ(t, sr.wrong_if, 0ul);

		struct sioc_vif_req vr = {};
		vr.vifi = 0;
		KTEST_EXPECT_EQ(t, e.daemon->ops->ioctl(e.daemon, SIOCGETVIFCNT, (unsigned long)&vr),
				0);
		KTEST_EXPECT(t, vr.icount == in_pkts && vr.ibytes == bytes && vr.ocount == 0);
		vr.vifi = 1;
		KTEST_EXPECT_EQ(t, e.daemon->ops->ioctl(e.daemon, SIOCGETVIFCNT, (unsigned long)&vr),
				0);
		KTEST_EXPECT(t, vr.icount == 0 && vr.ocount == out1 && vr.obytes == out1 * 60);
		vr.vifi = 2;
		KTEST_EXPECT_EQ(t, e.daemon->ops->ioctl(e.daemon, SIOCGETVIFCNT, (unsigned long)&vr),
				0);
		KTEST_EXPECT_EQ(t, vr.ocount, out2);

		// The wrong interface: counted, never forwarded; no upcall with asserts off, then
		// one upcall per 3 s with them on (slot 1 forwards on this entry).
		u8 buf[128];
		while (ipsk_recv(e.daemon, buf, sizeof(buf)) >= 0)
			;
		// Source S: the entry is (S,G), whatever device the packet came in on.
		for (int i = 0; i < 3; i++) {
			if (i == 1)
				KTEST_EXPECT_EQ(t, ipsk_setint(e.daemon, SOL_IP, MRT_ASSERT, 1), 0);
			struct sk_buff *skb = ipt_build(e.dev[1], { .saddr = S, .daddr = MR_GRP,
								    .protocol = IPPROTO_UDP,
								    .ttl = 20, .payload = 8 });
			KTEST_ASSERT(t, skb);
			ipt_rcv(skb);
			if (i == 0)
				KTEST_EXPECT_EQ(t, mr_upcall(e.daemon, buf, sizeof(buf)), -EAGAIN);
		}
		KTEST_EXPECT_EQ(t, netkit_count(e.dev[0]) + netkit_count(e.dev[2]), 0);
		int n = mr_upcall(e.daemon, buf, sizeof(buf));
		KTEST_EXPECT_EQ(t, n, 28);
		if (n == 28) {
			const struct igmpmsg *m = (const struct igmpmsg *)buf;
			KTEST_EXPECT_EQ(t, m->im_msgtype, IGMPMSG_WRONGVIF);
			KTEST_EXPECT_EQ(t, m->im_vif, 1);
			KTEST_EXPECT(t, m->im_src.s_addr == S && m->im_dst.s_addr == MR_GRP);
			KTEST_EXPECT_EQ(t, buf[20], IGMPMSG_WRONGVIF);
		}
		KTEST_EXPECT_EQ(t, mr_upcall(e.daemon, buf, sizeof(buf)), -EAGAIN);
		KTEST_EXPECT_EQ(t, e.daemon->ops->ioctl(e.daemon, SIOCGETSGCNT, (unsigned long)&sr),
				0);
		KTEST_EXPECT_EQ(t, sr.wrong_if, 3ul);
		msleep(3100);
		struct sk_buff *skb = ipt_build(e.dev[1], { .saddr = S, .daddr = MR_GRP, .protocol = IPPROTO_UDP,
					    .ttl = 20, .payload = 8 });
		KTEST_ASSERT(t, skb);
		ipt_rcv(skb);
		KTEST_EXPECT_EQ(t, mr_upcall(e.daemon, buf, sizeof(buf)), 28);
		netkit_flush(e.dev[0]);
		netkit_flush(e.dev[2]);
	}
out:
	mr_down(&e);
	KTEST_EXPECT(t, mr_table_empty());
}

// (*,G) forwards to every slot with a TTL but the one the packet came in on, and takes input
// only on its parent unless a (*,*) entry of the parent lists the input slot; (S,G) wins over
// it for its source; (*,*) forwards only up to its parent.
static void mr_forward_star_g(struct ktest *t)
{
	struct mr_env e;

	if (!mr_up(t, &e, 3))
		goto out;
	{
		static const u8 all[3] = { 1, 1, 1 };
		static const u8 only2[3] = { 0, 0, 1 };

		for (int i = 0; i < 3; i++)
			KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, i, e.dev[i]), 0);
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC, 0, MR_GRP, 0, all, 3), 0);
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC, MR_HOST(2, 9), MR_GRP, 1, only2, 3),
				0);
		for (int i = 0; i < 3; i++)
			netkit_flush(e.dev[i]);

		static const struct {
			bool star_star; // with the (*,*) entry of parent 0
			int in; // device index the packet arrives on
			int host;
			__be32 grp;
			int want[3];
		} rows[] = {
			{ false, 0, 5, MR_GRP, { -1, 9, 9 } },
			{ false, 1, 5, MR_GRP, { -1, -1, -1 } }, // not the parent
			{ false, 1, 9, MR_GRP, { -1, -1, 9 } }, // its own (S,G) entry
			{ false, 0, 5, MR_GRP2, { -1, -1, -1 } }, // another group: unresolved
			{ true, 1, 5, MR_GRP, { 9, -1, 9 } },
			{ true, 2, 5, MR_GRP, { 9, 9, -1 } },
			{ true, 1, 6, MR_GRP2, { 9, -1, -1 } }, // (*,*): up to the parent only
			{ true, 0, 6, MR_GRP2, { -1, -1, -1 } },
		};
		bool have_star_star = false;
		for (const auto &r : rows) {
			if (r.star_star && !have_star_star) {
				KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC, 0, 0, 0, all, 3), 0);
				have_star_star = true;
			}
			mr_send(e.dev[r.in], r.in + 1, r.host, r.grp, 10);
			int got[3];
			for (int i = 0; i < 3; i++)
				got[i] = mr_take_ttl(e.dev[i]);
			KTEST_EXPECT_MSG(t, !memcmp(got, r.want, sizeof(got)),
					 "(*,*) %d in %d host %d: out %d %d %d", r.star_star, r.in,
					 r.host, got[0], got[1], got[2]);
		}
	}
out:
	mr_down(&e);
	KTEST_EXPECT(t, mr_table_empty());
}

// ---- unresolved flows -----------------------------------------------------------------------

// A flow without an entry: one no-cache upcall with the packet's header, up to 4 packets
// held, the rest dropped; the entry's arrival forwards what was held.
static void mr_unresolved_resolve(struct ktest *t)
{
	struct mr_env e;
	struct mr_table *mrt = mr_default();
	const __be32 S = MR_HOST(1, 7);

	if (!mr_up(t, &e, 2))
		goto out;
	{
		static const u8 ttls[2] = { 0, 1 };
		u8 buf[128];

		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 0, e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 1, e.dev[1]), 0);
		netkit_flush(e.dev[1]);
		for (int i = 0; i < 6; i++)
			mr_send(e.dev[0], 1, 7, MR_GRP, 30, 16 + i);
		KTEST_EXPECT_EQ(t, mr_unres_len(), 1);
		KTEST_EXPECT_EQ(t, netkit_count(e.dev[1]), 0);

		int n = mr_upcall(e.daemon, buf, sizeof(buf));
		KTEST_EXPECT_EQ(t, n, 28);
		if (n == 28) {
			const struct iphdr *iph = (const struct iphdr *)buf;
			const struct igmpmsg *m = (const struct igmpmsg *)buf;

			KTEST_EXPECT_EQ(t, m->im_msgtype, IGMPMSG_NOCACHE);
			KTEST_EXPECT_EQ(t, m->im_mbz, 0);
			KTEST_EXPECT_EQ(t, m->im_vif, 0);
			KTEST_EXPECT(t, m->im_src.s_addr == S && m->im_dst.s_addr == MR_GRP);
			KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), 28);
			KTEST_EXPECT_EQ(t, buf[20], IGMPMSG_NOCACHE); // the IGMP type
			KTEST_EXPECT_EQ(t, buf[21], 0);
		}
		KTEST_EXPECT_EQ(t, mr_upcall(e.daemon, buf, sizeof(buf)), -EAGAIN);

		// The entry releases the first four, in order, one lower in TTL.
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC, S, MR_GRP, 0, ttls, 2), 0);
		KTEST_EXPECT_EQ(t, mr_unres_len(), 0);
		KTEST_EXPECT(t, list_empty(&mrt->mfc_unres_queue));
		KTEST_EXPECT_EQ(t, netkit_count(e.dev[1]), 4);
		for (int i = 0; i < 4; i++) {
			struct sk_buff *skb = netkit_take(e.dev[1]);
			if (!skb)
				break;
			const struct iphdr *iph = ipt_cap_iph(skb);
			KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), 20 + 16 + i);
			KTEST_EXPECT_EQ(t, iph->ttl, 29);
			kfree_skb(skb);
		}
		KTEST_EXPECT_EQ(t, mrt->vif_table[1].pkt_out, 4ul);
	}
out:
	mr_down(&e);
	KTEST_EXPECT(t, mr_table_empty());
}

// Ten unresolved flows per table: the eleventh is dropped without an upcall. Unanswered
// flows go after 10 s.
static void mr_unresolved_limit_expiry(struct ktest *t)
{
	struct mr_env e;
	struct mr_table *mrt = mr_default();

	if (!mr_up(t, &e, 1))
		goto out;
	{
		u8 buf[128];
		int upcalls = 0;

		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 0, e.dev[0]), 0);
		for (int i = 0; i < MFC_UNRES_MAX + 1; i++)
			mr_send(e.dev[0], 1, 10 + i, MR_GRP, 30);
		KTEST_EXPECT_EQ(t, mr_unres_len(), MFC_UNRES_MAX);
		while (mr_upcall(e.daemon, buf, sizeof(buf)) == 28) {
			upcalls++;
			KTEST_EXPECT(t, ((struct igmpmsg *)buf)->im_src.s_addr != MR_HOST(1, 20));
		}
		KTEST_EXPECT_EQ(t, upcalls, MFC_UNRES_MAX);
		// The newest flow heads the queue.
		KTEST_EXPECT(t, list_first_entry(&mrt->mfc_unres_queue, struct mfc_cache, list)
					 ->mfc_origin == MR_HOST(1, 19));

		// All ten go after 10 s with nothing held for them.
		msleep(10500);
		KTEST_EXPECT_EQ(t, mr_unres_len(), 0);
		KTEST_EXPECT(t, list_empty(&mrt->mfc_unres_queue));

		// The timer follows the oldest remaining flow: a younger one outlives an older.
		mr_send(e.dev[0], 1, 40, MR_GRP, 30);
		msleep(5000);
		mr_send(e.dev[0], 1, 41, MR_GRP, 30);
		KTEST_EXPECT_EQ(t, mr_unres_len(), 2);
		msleep(5500);
		KTEST_EXPECT_EQ(t, mr_unres_len(), 1);
		KTEST_EXPECT(t, !list_empty(&mrt->mfc_unres_queue) &&
					list_first_entry(&mrt->mfc_unres_queue, struct mfc_cache, list)
							->mfc_origin == MR_HOST(1, 41));
		msleep(5000);
		KTEST_EXPECT_EQ(t, mr_unres_len(), 0);
		while (mr_upcall(e.daemon, buf, sizeof(buf)) == 28)
			;
		KTEST_EXPECT(t, !timer_pending(&mrt->ipmr_expire_timer));
	}
out:
	mr_down(&e);
	KTEST_EXPECT(t, mr_table_empty());
}

// ---- the daemon going away ------------------------------------------------------------------

// Closing the daemon removes what it added, unresolved flows included, and keeps what another
// privileged socket added (static); those go only when removed themselves.
static void mr_close_cleans(struct ktest *t)
{
	struct mr_env e;
	struct mr_table *mrt = mr_default();
	struct socket *admin = nullptr;

	if (!mr_up(t, &e, 3))
		goto out;
	admin = mr_igmp_socket(t);
	if (!admin)
		goto out;
	{
		static const u8 ttls[3] = { 1, 1, 1 };
		struct mfc_cache *c;

		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 0, e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr_add_vif(admin, 1, e.dev[1]), 0);
		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 2, e.dev[2]), 0);
		KTEST_EXPECT_EQ(t, mrt->vif_table[1].flags, VIFF_USE_IFINDEX | VIFF_STATIC);
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC, MR_HOST(1, 2), MR_GRP, 0, ttls, 3), 0);
		KTEST_EXPECT_EQ(t, mr_mfc(admin, MRT_ADD_MFC, MR_HOST(2, 2), MR_GRP, 1, ttls, 3), 0);
		mr_send(e.dev[2], 3, 3, MR_GRP2, 10); // an unresolved flow on slot 2
		KTEST_EXPECT_EQ(t, mr_unres_len(), 1);

		sock_release(e.daemon);
		e.daemon = nullptr;
		KTEST_EXPECT_EQ(t, mr_unres_len(), 0);
		KTEST_EXPECT(t, mrt->vif_table[0].dev == nullptr && mrt->vif_table[2].dev == nullptr);
		KTEST_EXPECT(t, mrt->vif_table[1].dev == e.dev[1]);
		KTEST_EXPECT_EQ(t, mrt->maxvif, 2);
		KTEST_EXPECT_EQ(t, mr_in_dev_mcfwd(e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr_in_dev_mcfwd(e.dev[1]), 1);
		rcu_read_lock();
		KTEST_EXPECT(t, ipmr_cache_find(mrt, MR_HOST(1, 2), MR_GRP) == nullptr);
		c = ipmr_cache_find(mrt, MR_HOST(2, 2), MR_GRP);
		KTEST_EXPECT(t, c && (c->mfc_flags & MFC_STATIC));
		rcu_read_unlock();

		KTEST_EXPECT_EQ(t, mr_mfc(admin, MRT_DEL_MFC, MR_HOST(2, 2), MR_GRP, 0), 0);
		KTEST_EXPECT_EQ(t, mr_del_vif(admin, 1), 0);
		netkit_flush(e.dev[0]);
		netkit_flush(e.dev[1]);
		netkit_flush(e.dev[2]);
	}
out:
	if (admin)
		sock_release(admin);
	mr_down(&e);
	KTEST_EXPECT(t, mr_table_empty());
}

// ---- /proc ----------------------------------------------------------------------------------

#define MR_MNT "/ipmr_proc"

static void mr_proc_files(struct ktest *t)
{
	static char buf[2048];
	char want[512];
	struct mr_env e;
	const __be32 S = MR_HOST(1, 2);

	if (!mr_up(t, &e, 2))
		goto out;
	KTEST_EXPECT_EQ(t, proc_fixture_mount(MR_MNT), 0L);
	if (t->failed)
		goto out;
	{
		static const u8 ttls[4] = { 0, 0, 0, 4 };

		KTEST_EXPECT_EQ(t, ktest_mode_of(MR_MNT "/net/ip_mr_vif") & 0777, 0444u);
		KTEST_EXPECT_EQ(t, ktest_mode_of(MR_MNT "/net/ip_mr_cache") & 0777, 0444u);
		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 0, e.dev[0]), 0);
		KTEST_EXPECT_EQ(t, mr_add_vif(e.daemon, 3, e.dev[1], 7), 0);
		KTEST_EXPECT_EQ(t, mr_mfc(e.daemon, MRT_ADD_MFC, S, MR_GRP, 0, ttls, 4), 0);
		netkit_flush(e.dev[1]);
		mr_send(e.dev[0], 1, 2, MR_GRP, 30, 80); // 100 bytes
		mr_send(e.dev[0], 1, 9, MR_GRP2, 30); // unresolved
		KTEST_EXPECT_EQ(t, mr_take_ttl(e.dev[1]), 29);

		KTEST_EXPECT_GT(t, ktest_read_file(MR_MNT "/net/ip_mr_vif", buf, sizeof(buf)), 0L);
		// Slots added by index keep the index where an address would be.
		snprintf(want, sizeof(want),
			 "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n"
			 "%2d %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n"
			 "%2d %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n",
			 0, e.dev[0]->name, 100l, 1l, 0l, 0l, VIFF_USE_IFINDEX, e.dev[0]->ifindex, 0,
			 3, e.dev[1]->name, 0l, 0l, 100l, 1l, VIFF_USE_IFINDEX, e.dev[1]->ifindex, 0);
		KTEST_EXPECT_STREQ(t, buf, want);

		KTEST_EXPECT_GT(t, ktest_read_file(MR_MNT "/net/ip_mr_cache", buf, sizeof(buf)), 0L);
		snprintf(want, sizeof(want),
			 "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n"
			 "%08X %08X %-3hd %8lu %8lu %8lu %2d:%-3d\n"
			 "%08X %08X %-3hd %8lu %8lu %8lu\n",
			 (__force u32)MR_GRP, (__force u32)S, (short)0, 1ul, 100ul, 0ul, 3, 4,
			 (__force u32)MR_GRP2, (__force u32)MR_HOST(1, 9), (short)-1, 0ul, 0ul, 0ul);
		KTEST_EXPECT_STREQ(t, buf, want);
		// The literal form of the first resolved line, as a reader parses it.
		KTEST_EXPECT(t, strstr(buf, " 0          1      100        0  3:4  \n") != nullptr);
		netkit_flush(e.dev[1]);
	}
	proc_fixture_unmount(MR_MNT);
out:
	mr_down(&e);
	KTEST_EXPECT(t, mr_table_empty());
}

KTEST_SUITE(ipmr, KTEST_CASE(mr_init_done), KTEST_CASE(mr_getsockopt), KTEST_CASE(mr_capability),
	    KTEST_CASE(mr_vif_add_delete), KTEST_CASE(mr_register_vif_and_tables), KTEST_CASE(mr_register_paths),
	    KTEST_CASE(mr_mfc_add_lookup), KTEST_CASE(mr_forward_ttl),
	    KTEST_CASE(mr_forward_star_g), KTEST_CASE(mr_unresolved_resolve),
	    KTEST_CASE(mr_unresolved_limit_expiry), KTEST_CASE(mr_close_cleans),
	    KTEST_CASE(mr_proc_files));
