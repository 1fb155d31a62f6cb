// The multicast routing daemon's control interface: the socket options and counter ioctls of
// its raw IGMP socket, the socket's going away, the routing-netlink dump of the forwarding
// entries and the /proc/net/ip_mr_vif and /proc/net/ip_mr_cache files of the default table.
//
// Everything a socket option or ioctl carries comes from user space: lengths, slot numbers and
// table identifiers are checked here before the tables (ipmr.cc) see them. Changes run under
// the routing-netlink lock.
#include <norvo/mroute.h>
#include <norvo/netdevice.h>
#include <norvo/inetdevice.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/rculist.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>
#include <norvo/export.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/raw.h>
#include <net/ip_fib.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/netconf.h>
#include <net/net_namespace.h>
#include <net/mroute_common.h>

// The version a daemon reads back to learn which messages it may use.
static constexpr int MROUTE_VERSION = 0x0305;
// Table identifiers stay short enough for "pimreg%u" to fit a device name.
static constexpr u32 MRT_TABLE_ID_MAX = 999999999;

namespace {

// The slots are read under mrt_lock, the tables and the resolved entries under RCU.
struct ipmr_ctl_family {
	using table = struct mr_table;
	using vif = struct vif_device;
	using mfc = struct mfc_cache;

	static constexpr int lines = MFC_LINES;

	static table *default_table(struct net *net) { return ipmr_get_table(net, RT_TABLE_DEFAULT); }
	static vif *vifs(table *mrt) { return mrt->vif_table; }
	static struct list_head *line(table *mrt, int i) { return &mrt->mfc_cache_array[i]; }
	static struct list_head *unres_queue(table *mrt) { return &mrt->mfc_unres_queue; }
	static rwlock_t *mrt_lock() { return &::mrt_lock; }
	static spinlock_t *unres_lock() { return &mfc_unres_lock; }
	static void lines_lock() { rcu_read_lock(); }
	static void lines_unlock() { rcu_read_unlock(); }
	static struct list_head *tables(struct net *net) { return &net->ipv4.mr_tables; }
	static void dump_lock() { rcu_read_lock(); }
	static void dump_unlock() { rcu_read_unlock(); }
	// A resolved entry's forwarding state is read under mrt_lock.
	static int fill(table *mrt, struct sk_buff *skb, u32 portid, u32 seq, mfc *c, bool resolved)
	{
		int err;

		if (!resolved)
			return ipmr_fill_mroute(mrt, skb, portid, seq, c, RTM_NEWROUTE, NLM_F_MULTI);
		read_lock_bh(&::mrt_lock);
		err = ipmr_fill_mroute(mrt, skb, portid, seq, c, RTM_NEWROUTE, NLM_F_MULTI);
		read_unlock_bh(&::mrt_lock);
		return err;
	}
	static int vif_show(struct seq_file *seq, void *v);
	static int mfc_show(struct seq_file *seq, void *v);
};
} // namespace

using ipmr_ctl = mr_ctl<ipmr_ctl_family>;

// ---- routing-netlink dump ----------------------------------------------------------------------

int ipmr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb)
{
	return ipmr_ctl::dump(skb, cb);
}

static struct mr_table *ipmr_sock_table(struct sock *sk)
{
	u32 id = raw_sk(sk)->ipmr_table;

	return ipmr_get_table(sock_net(sk), id ? id : RT_TABLE_DEFAULT);
}

static bool ipmr_is_igmp_raw(struct sock *sk)
{
	return sk->sk_type == SOCK_RAW && inet_sk(sk)->inet_num == IPPROTO_IGMP;
}

static void ipmr_netconf_all(struct net *net, int delta)
{
	IPV4_DEVCONF_ALL(net, MC_FORWARDING) += delta;
	inet_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL,
				    net->ipv4.devconf_all);
}

// Runs when the socket leaves the router-alert chain: on MRT_DONE and on close.
static void mrtsock_destruct(struct sock *sk)
{
	struct net *net = sock_net(sk);
	struct mr_table *mrt;

	rtnl_lock();
	list_for_each_entry(mrt, &net->ipv4.mr_tables, list) {
		if (sk == rcu_access_pointer(mrt->mroute_sk)) {
			ipmr_netconf_all(net, -1);
			RCU_INIT_POINTER(mrt->mroute_sk, nullptr);
			mroute_clean_tables(mrt, false);
		}
	}
	rtnl_unlock();
}

int ip_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	struct net *net = sock_net(sk);
	struct mr_table *mrt;
	struct vifctl vif;
	struct mfcctl mfc;
	int ret, parent = 0;
	u32 uv;

	if (!ipmr_is_igmp_raw(sk))
		return -EOPNOTSUPP;
	mrt = ipmr_sock_table(sk);
	if (!mrt)
		return -ENOENT;
	if (optname != MRT_INIT && sk != rcu_access_pointer(mrt->mroute_sk) &&
	    !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EACCES;

	switch (optname) {
	case MRT_INIT:
		if (optlen != sizeof(int))
			return -EINVAL;
		rtnl_lock();
		if (rcu_access_pointer(mrt->mroute_sk)) {
			rtnl_unlock();
			return -EADDRINUSE;
		}
		ret = ip_ra_control(sk, 1, mrtsock_destruct);
		if (ret == 0) {
			rcu_assign_pointer(mrt->mroute_sk, sk);
			ipmr_netconf_all(net, 1);
		}
		rtnl_unlock();
		return ret;

	case MRT_DONE:
		if (sk != rcu_access_pointer(mrt->mroute_sk))
			return -EACCES;
		return ip_ra_control(sk, 0, nullptr);

	case MRT_ADD_VIF:
	case MRT_DEL_VIF:
		if (optlen != sizeof(vif))
			return -EINVAL;
		if (copy_from_user(&vif, optval, sizeof(vif)))
			return -EFAULT;
		if (vif.vifc_vifi >= MAXVIFS)
			return -ENFILE;
		rtnl_lock();
		if (optname == MRT_ADD_VIF)
			ret = vif_add(net, mrt, &vif, sk == rcu_access_pointer(mrt->mroute_sk));
		else
			ret = vif_delete(mrt, vif.vifc_vifi, 0, nullptr);
		rtnl_unlock();
		return ret;

	case MRT_ADD_MFC:
	case MRT_DEL_MFC:
		parent = -1;
		[[fallthrough]];
	case MRT_ADD_MFC_PROXY:
	case MRT_DEL_MFC_PROXY:
		if (optlen != sizeof(mfc))
			return -EINVAL;
		if (copy_from_user(&mfc, optval, sizeof(mfc)))
			return -EFAULT;
		if (parent == 0)
			parent = mfc.mfcc_parent;
		rtnl_lock();
		if (optname == MRT_DEL_MFC || optname == MRT_DEL_MFC_PROXY)
			ret = ipmr_mfc_delete(mrt, &mfc, parent);
		else
			ret = ipmr_mfc_add(net, mrt, &mfc, sk == rcu_access_pointer(mrt->mroute_sk),
					   parent);
		rtnl_unlock();
		return ret;

	case MRT_ASSERT:
		return ipmr_ctl::set_assert(mrt, optval, optlen);

	case MRT_PIM:
		return ipmr_ctl::set_pim(mrt, optval, optlen);

	case MRT_TABLE:
		if (optlen != sizeof(uv))
			return -EINVAL;
		if (get_user(uv, (u32 __user *)optval))
			return -EFAULT;
		if (uv > MRT_TABLE_ID_MAX)
			return -EINVAL;
		rtnl_lock();
		ret = 0;
		if (sk == rcu_access_pointer(mrt->mroute_sk)) {
			ret = -EBUSY;
		} else {
			if (!ipmr_new_table(net, uv))
				ret = -ENOMEM;
			else
				raw_sk(sk)->ipmr_table = uv;
		}
		rtnl_unlock();
		return ret;

	default:
		// MRT_VERSION included: it is read only.
		return -ENOPROTOOPT;
	}
}
EXPORT_SYMBOL(ip_mroute_setsockopt);

int ip_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	struct net *net = sock_net(sk);
	struct mr_table *mrt;
	unsigned int olr;
	int val;

	if (!ipmr_is_igmp_raw(sk))
		return -EOPNOTSUPP;
	mrt = ipmr_sock_table(sk);
	if (!mrt)
		return -ENOENT;
	if (sk != rcu_access_pointer(mrt->mroute_sk) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EACCES;

	switch (optname) {
	case MRT_VERSION:
		val = MROUTE_VERSION;
		break;
	case MRT_ASSERT:
		val = READ_ONCE(mrt->mroute_do_assert);
		break;
	case MRT_PIM:
		val = READ_ONCE(mrt->mroute_do_pim);
		break;
	default:
		return -ENOPROTOOPT;
	}

	// A negative length reads as a large unsigned one and is cut to the value's size.
	if (get_user(olr, (unsigned int __user *)optlen))
		return -EFAULT;
	if (olr > sizeof(int))
		olr = sizeof(int);
	if (put_user(olr, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, olr))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(ip_mroute_getsockopt);

int ipmr_ioctl(struct sock *sk, int cmd, void __user *arg)
{
	struct sioc_sg_req sr;
	struct sioc_vif_req vr;
	struct mr_table *mrt;

	mrt = ipmr_sock_table(sk);
	if (!mrt)
		return -ENOENT;

	switch (cmd) {
	case SIOCGETVIFCNT:
		return ipmr_ctl::vif_counts(mrt, arg, &vr, &sioc_vif_req::vifi);

	case SIOCGETSGCNT:
		return ipmr_ctl::sg_counts(arg, &sr, [mrt](struct sioc_sg_req *r) {
			return ipmr_cache_find(mrt, r->src.s_addr, r->grp.s_addr);
		});

	default:
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(ipmr_ioctl);

// ---- /proc/net/ip_mr_vif and /proc/net/ip_mr_cache --------------------------------------------

int ipmr_ctl_family::vif_show(struct seq_file *seq, void *v)
{
	ipmr_ctl::vif_iter *iter = (ipmr_ctl::vif_iter *)seq->private_;
	struct mr_table *mrt = iter->mrt;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
	} else {
		const struct vif_device *vif = (const struct vif_device *)v;
		const char *name = vif->dev ? vif->dev->name : "none";

		seq_printf(seq, "%2d %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n",
			   (int)(vif - mrt->vif_table), name, (long)vif->bytes_in,
			   (long)vif->pkt_in, (long)vif->bytes_out, (long)vif->pkt_out,
			   (unsigned int)vif->flags, (__force u32)vif->local,
			   (__force u32)vif->remote);
	}
	return 0;
}

int ipmr_ctl_family::mfc_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
		return 0;
	}
	const struct mfc_cache *mfc = (const struct mfc_cache *)v;

	seq_printf(seq, "%08X %08X %-3hd", (__force u32)mfc->mfc_mcastgrp,
		   (__force u32)mfc->mfc_origin, (short)mfc->mfc_parent);
	ipmr_ctl::mfc_show_tail(seq, mfc);
	return 0;
}

int ipmr_proc_init(struct net *net)
{
	return mr_proc_create(net, 0444, "ip_mr_vif", &ipmr_ctl::vif_file::fops, "ip_mr_cache",
			      &ipmr_ctl::mfc_file::fops);
}

void ipmr_proc_exit(struct net *net)
{
	remove_proc_entry("ip_mr_cache", net->proc_net);
	remove_proc_entry("ip_mr_vif", net->proc_net);
}
