// The IPv6 multicast routing daemon's control interface: the socket options and counter ioctls
// of its raw ICMPv6 socket, the socket's going away, the routing-netlink dump of the forwarding
// entries and the /proc/net/ip6_mr_vif and /proc/net/ip6_mr_cache files of the default table.
//
// Everything an option or ioctl carries comes from user space: lengths, MIF numbers and table
// identifiers are checked here before the tables (ip6mr.cc) see them. Changes run under the
// routing-netlink lock.
#include "ip6mr_internal.h"
#include <norvo/netdevice.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/rculist.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>
#include <norvo/export.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/rawv6.h>
#include <net/rtnetlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/mroute_common.h>


// The version a daemon reads back to learn which messages it may use.
static constexpr int MROUTE6_VERSION = 0x0305;
// Table identifiers stay short enough for "pim6reg%u" to fit a device name.
static constexpr u32 MR6_TABLE_ID_LIMIT = 100000000;

namespace {

// The tables, the slots and the resolved entries are read under mrt_lock.
struct ip6mr_ctl_family {
	using table = struct mr6_table;
	using vif = struct mif_device;
	using mfc = struct mfc6_cache;

	static constexpr int lines = MFC6_LINES;

	static table *default_table(struct net *net) { return ip6mr_get_table(net, RT6_TABLE_DFLT); }
	static vif *vifs(table *mrt) { return mrt->vif6_table; }
	static struct list_head *line(table *mrt, int i) { return &mrt->mfc6_cache_array[i]; }
	static struct list_head *unres_queue(table *mrt) { return &mrt->mfc6_unres_queue; }
	static rwlock_t *mrt_lock() { return &ip6mr_mrt_lock; }
	static spinlock_t *unres_lock() { return &ip6mr_mfc_unres_lock; }
	static void lines_lock() { read_lock_bh(&ip6mr_mrt_lock); }
	static void lines_unlock() { read_unlock_bh(&ip6mr_mrt_lock); }
	static struct list_head *tables(struct net *net) { return &net->ipv6.mr6_tables; }
	static void dump_lock() { read_lock_bh(&ip6mr_mrt_lock); }
	static void dump_unlock() { read_unlock_bh(&ip6mr_mrt_lock); }
	static int fill(table *mrt, struct sk_buff *skb, u32 portid, u32 seq, mfc *c, bool)
	{
		return ip6mr_fill_mroute(mrt, skb, portid, seq, c, RTM_NEWROUTE, NLM_F_MULTI);
	}
	static int vif_show(struct seq_file *seq, void *v);
	static int mfc_show(struct seq_file *seq, void *v);
};
} // namespace

using ip6mr_ctl = mr_ctl<ip6mr_ctl_family>;

// ---- routing-netlink dump ----------------------------------------------------------------------

int ip6mr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb)
{
	return ip6mr_ctl::dump(skb, cb);
}

static struct mr6_table *ip6mr_sock_table(struct sock *sk)
{
	u32 id = raw6_sk(sk)->ip6mr_table;

	return ip6mr_get_table(sock_net(sk), id ? id : RT6_TABLE_DFLT);
}

static bool ip6mr_is_icmp6_raw(struct sock *sk)
{
	return sk->sk_type == SOCK_RAW && inet_sk(sk)->inet_num == IPPROTO_ICMPV6;
}

// On MR6_DONE and when a raw socket closes.
int ip6mr_sk_done(struct sock *sk)
{
	struct net *net = sock_net(sk);
	struct mr6_table *mrt;
	int err = -EACCES;

	// Only raw ICMPv6 sockets ever control a table; every other raw socket closes quickly.
	if (!ip6mr_is_icmp6_raw(sk))
		return err;
	rtnl_lock();
	list_for_each_entry(mrt, &net->ipv6.mr6_tables, list) {
		if (sk == mrt->mroute6_sk) {
			write_lock_bh(&ip6mr_mrt_lock);
			WRITE_ONCE(mrt->mroute6_sk, nullptr);
			write_unlock_bh(&ip6mr_mrt_lock);
			ip6mr_netconf_all(net, -1);
			mroute6_clean_tables(mrt, false);
			err = 0;
			break;
		}
	}
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(ip6mr_sk_done);

int ip6_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	struct net *net = sock_net(sk);
	struct mr6_table *mrt;
	struct mif6ctl vif;
	struct mf6cctl mfc;
	mifi_t mifi;
	int ret, parent = -1;
	u32 uv;

	// The table choice lives in the raw socket's own record: no other socket has one.
	if (!ip6mr_is_icmp6_raw(sk))
		return -EOPNOTSUPP;
	mrt = ip6mr_sock_table(sk);
	if (!mrt)
		return -ENOENT;
	if (optname != MR6_INIT && sk != READ_ONCE(mrt->mroute6_sk) &&
	    !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EACCES;

	switch (optname) {
	case MR6_INIT:
		if (optlen < sizeof(int))
			return -EINVAL;
		rtnl_lock();
		write_lock_bh(&ip6mr_mrt_lock);
		if (mrt->mroute6_sk) {
			write_unlock_bh(&ip6mr_mrt_lock);
			rtnl_unlock();
			return -EADDRINUSE;
		}
		WRITE_ONCE(mrt->mroute6_sk, sk);
		write_unlock_bh(&ip6mr_mrt_lock);
		ip6mr_netconf_all(net, 1);
		rtnl_unlock();
		return 0;

	case MR6_DONE:
		return ip6mr_sk_done(sk);

	case MR6_ADD_MIF:
		if (optlen < sizeof(vif))
			return -EINVAL;
		if (copy_from_user(&vif, optval, sizeof(vif)))
			return -EFAULT;
		if (vif.mif6c_mifi >= MAXMIFS)
			return -ENFILE;
		rtnl_lock();
		ret = mif6_add(net, mrt, &vif, sk == mrt->mroute6_sk);
		rtnl_unlock();
		return ret;

	case MR6_DEL_MIF:
		if (optlen < sizeof(mifi_t))
			return -EINVAL;
		if (copy_from_user(&mifi, optval, sizeof(mifi_t)))
			return -EFAULT;
		rtnl_lock();
		ret = mif6_delete(mrt, mifi, 0, nullptr);
		rtnl_unlock();
		return ret;

	case MR6_ADD_MFC:
	case MR6_DEL_MFC:
	case MR6_ADD_MFC_PROXY:
	case MR6_DEL_MFC_PROXY:
		if (optlen < sizeof(mfc))
			return -EINVAL;
		if (copy_from_user(&mfc, optval, sizeof(mfc)))
			return -EFAULT;
		if (optname == MR6_ADD_MFC_PROXY || optname == MR6_DEL_MFC_PROXY)
			parent = mfc.mf6cc_parent;
		rtnl_lock();
		if (optname == MR6_DEL_MFC || optname == MR6_DEL_MFC_PROXY)
			ret = ip6mr_mfc_delete(mrt, &mfc, parent);
		else
			ret = ip6mr_mfc_add(net, mrt, &mfc, sk == mrt->mroute6_sk, parent);
		rtnl_unlock();
		return ret;

	case MR6_ASSERT:
		return ip6mr_ctl::set_assert(mrt, optval, optlen);

	case MR6_PIM:
		return ip6mr_ctl::set_pim(mrt, optval, optlen);

	case MR6_TABLE:
		if (optlen != sizeof(uv))
			return -EINVAL;
		if (get_user(uv, (u32 __user *)optval))
			return -EFAULT;
		if (uv >= MR6_TABLE_ID_LIMIT)
			return -EINVAL;
		if (sk == READ_ONCE(mrt->mroute6_sk))
			return -EBUSY;
		rtnl_lock();
		ret = 0;
		if (!ip6mr_new_table(net, uv))
			ret = -ENOMEM;
		// The choice is kept even when the table could not be made: the socket's next
		// option then answers -ENOENT rather than working on another table.
		raw6_sk(sk)->ip6mr_table = uv;
		rtnl_unlock();
		return ret;

	default:
		// MR6_VERSION included: it is read only.
		return -ENOPROTOOPT;
	}
}
EXPORT_SYMBOL(ip6_mroute_setsockopt);

int ip6_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	struct mr6_table *mrt;
	int olr;
	int val;

	if (!ip6mr_is_icmp6_raw(sk))
		return -EOPNOTSUPP;
	mrt = ip6mr_sock_table(sk);
	if (!mrt)
		return -ENOENT;

	switch (optname) {
	case MR6_VERSION:
		val = MROUTE6_VERSION;
		break;
	case MR6_PIM:
		val = READ_ONCE(mrt->mroute_do_pim);
		break;
	case MR6_ASSERT:
		val = READ_ONCE(mrt->mroute_do_assert);
		break;
	default:
		return -ENOPROTOOPT;
	}

	if (get_user(olr, optlen))
		return -EFAULT;
	if (olr < 0)
		return -EINVAL;
	if (olr > (int)sizeof(int))
		olr = sizeof(int);
	if (put_user(olr, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, (unsigned long)olr))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(ip6_mroute_getsockopt);

int ip6mr_ioctl(struct sock *sk, int cmd, void __user *arg)
{
	struct sioc_sg_req6 sr;
	struct sioc_mif_req6 vr;
	struct mr6_table *mrt;

	if (cmd != SIOC_MR6_MIFCNT && cmd != SIOC_MR6_SGCNT)
		return -ENOIOCTLCMD;
	mrt = ip6mr_sock_table(sk);
	if (!mrt)
		return -ENOENT;

	switch (cmd) {
	case SIOC_MR6_MIFCNT:
		return ip6mr_ctl::vif_counts(mrt, arg, &vr, &sioc_mif_req6::mifi);

	default: // SIOC_MR6_SGCNT
		return ip6mr_ctl::sg_counts(arg, &sr, [mrt](struct sioc_sg_req6 *r) {
			return ip6mr_cache_find(mrt, &r->src.sin6_addr, &r->grp.sin6_addr);
		});
	}
}
EXPORT_SYMBOL(ip6mr_ioctl);

// ---- /proc/net/ip6_mr_vif and /proc/net/ip6_mr_cache ------------------------------------------

int ip6mr_ctl_family::vif_show(struct seq_file *seq, void *v)
{
	ip6mr_ctl::vif_iter *iter = (ip6mr_ctl::vif_iter *)seq->private_;
	struct mr6_table *mrt = iter->mrt;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n");
	} else {
		const struct mif_device *mif = (const struct mif_device *)v;
		const char *name = mif->dev ? mif->dev->name : "none";

		seq_printf(seq, "%2td %-10s %8ld %7ld  %8ld %7ld %05X\n", mif - mrt->vif6_table, name,
			   (long)mif->bytes_in, (long)mif->pkt_in, (long)mif->bytes_out,
			   (long)mif->pkt_out, (unsigned int)mif->flags);
	}
	return 0;
}

int ip6mr_ctl_family::mfc_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Group                            "
			      "Origin                           "
			      "Iif      Pkts  Bytes     Wrong  Oifs\n");
		return 0;
	}
	const struct mfc6_cache *mfc = (const struct mfc6_cache *)v;

	seq_printf(seq, "%pI6 %pI6 %-3hd", &mfc->mf6c_mcastgrp, &mfc->mf6c_origin,
		   (short)mfc->mf6c_parent);
	ip6mr_ctl::mfc_show_tail(seq, mfc);
	return 0;
}

int ip6mr_proc_init(struct net *net)
{
	return mr_proc_create(net, 0, "ip6_mr_vif", &ip6mr_ctl::vif_file::fops, "ip6_mr_cache",
			      &ip6mr_ctl::mfc_file::fops);
}

void ip6mr_proc_exit(struct net *net)
{
	remove_proc_entry("ip6_mr_cache", net->proc_net);
	remove_proc_entry("ip6_mr_vif", net->proc_net);
}
