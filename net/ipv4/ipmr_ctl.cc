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

// The version a daemon reads back to learn which messages it may use.
static constexpr int MROUTE_VERSION = 0x0305;
// Table identifiers stay short enough for "pimreg%u" to fit a device name.
static constexpr u32 MRT_TABLE_ID_MAX = 999999999;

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
	int v;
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
		if (optlen != sizeof(v))
			return -EINVAL;
		if (get_user(v, (int __user *)optval))
			return -EFAULT;
		WRITE_ONCE(mrt->mroute_do_assert, v != 0);
		return 0;

	case MRT_PIM:
		if (optlen != sizeof(v))
			return -EINVAL;
		if (get_user(v, (int __user *)optval))
			return -EFAULT;
		rtnl_lock();
		if ((v != 0) != mrt->mroute_do_pim) {
			WRITE_ONCE(mrt->mroute_do_pim, v != 0);
			WRITE_ONCE(mrt->mroute_do_assert, v != 0);
		}
		rtnl_unlock();
		return 0;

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
	struct vif_device *vif;
	struct mfc_cache *c;
	struct mr_table *mrt;

	mrt = ipmr_sock_table(sk);
	if (!mrt)
		return -ENOENT;

	switch (cmd) {
	case SIOCGETVIFCNT:
		if (copy_from_user(&vr, arg, sizeof(vr)))
			return -EFAULT;
		if (vr.vifi >= READ_ONCE(mrt->maxvif))
			return -EINVAL;
		read_lock_bh(&mrt_lock);
		vif = &mrt->vif_table[vr.vifi];
		if (!vif->dev) {
			read_unlock_bh(&mrt_lock);
			return -EADDRNOTAVAIL;
		}
		vr.icount = vif->pkt_in;
		vr.ocount = vif->pkt_out;
		vr.ibytes = vif->bytes_in;
		vr.obytes = vif->bytes_out;
		read_unlock_bh(&mrt_lock);
		if (copy_to_user(arg, &vr, sizeof(vr)))
			return -EFAULT;
		return 0;

	case SIOCGETSGCNT:
		if (copy_from_user(&sr, arg, sizeof(sr)))
			return -EFAULT;
		rcu_read_lock();
		c = ipmr_cache_find(mrt, sr.src.s_addr, sr.grp.s_addr);
		if (!c) {
			rcu_read_unlock();
			return -EADDRNOTAVAIL;
		}
		sr.pktcnt = c->mfc_un.res.pkt;
		sr.bytecnt = c->mfc_un.res.bytes;
		sr.wrong_if = c->mfc_un.res.wrong_if;
		rcu_read_unlock();
		if (copy_to_user(arg, &sr, sizeof(sr)))
			return -EFAULT;
		return 0;

	default:
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(ipmr_ioctl);

// ---- routing-netlink dump ----------------------------------------------------------------------

// Resumes at (table, line, entry index): args[0], args[1], args[2]. The unresolved queue
// counts as the line after the last hash line.
int ipmr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	unsigned int t = 0, s_t = cb->args[0];
	unsigned int h = 0, s_h = cb->args[1];
	unsigned int e = 0, s_e = cb->args[2];
	u32 portid = NETLINK_CB(cb->skb).portid;
	u32 seq = cb->nlh->nlmsg_seq;
	struct mr_table *mrt;
	struct mfc_cache *mfc;
	int err;

	rcu_read_lock();
	list_for_each_entry_rcu(mrt, &net->ipv4.mr_tables, list) {
		if (t < s_t)
			goto next_table;
		if (t > s_t) {
			s_h = 0;
			s_e = 0;
		}
		for (h = s_h; h < MFC_LINES; h++) {
			e = 0;
			list_for_each_entry_rcu(mfc, &mrt->mfc_cache_array[h], list) {
				if (e < s_e)
					goto next_entry;
				read_lock_bh(&mrt_lock);
				err = ipmr_fill_mroute(mrt, skb, portid, seq, mfc, RTM_NEWROUTE,
						       NLM_F_MULTI);
				read_unlock_bh(&mrt_lock);
				if (err < 0)
					goto done;
next_entry:
				e++;
			}
			s_e = 0;
		}
		e = 0;
		spin_lock_bh(&mfc_unres_lock);
		list_for_each_entry(mfc, &mrt->mfc_unres_queue, list) {
			if (e < s_e)
				goto next_entry2;
			if (ipmr_fill_mroute(mrt, skb, portid, seq, mfc, RTM_NEWROUTE, NLM_F_MULTI) <
			    0) {
				spin_unlock_bh(&mfc_unres_lock);
				goto done;
			}
next_entry2:
			e++;
		}
		spin_unlock_bh(&mfc_unres_lock);
		e = 0;
		s_e = 0;
		s_h = 0;
		h = 0;
next_table:
		t++;
	}
done:
	rcu_read_unlock();
	cb->args[2] = e;
	cb->args[1] = h;
	cb->args[0] = t;
	return skb->len;
}

// ---- /proc/net/ip_mr_vif -----------------------------------------------------------------------

struct ipmr_vif_iter {
	struct seq_net_private p;
	struct mr_table *mrt;
	int ct;
};

static struct vif_device *ipmr_vif_seq_idx(struct ipmr_vif_iter *iter, loff_t pos)
{
	struct mr_table *mrt = iter->mrt;

	for (iter->ct = 0; iter->ct < mrt->maxvif; ++iter->ct) {
		if (!mrt->vif_table[iter->ct].dev)
			continue;
		if (pos-- == 0)
			return &mrt->vif_table[iter->ct];
	}
	return nullptr;
}

static void *ipmr_vif_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct ipmr_vif_iter *iter = (struct ipmr_vif_iter *)seq->private_;
	struct mr_table *mrt;

	mrt = ipmr_get_table(seq_file_net(seq), RT_TABLE_DEFAULT);
	iter->mrt = mrt;
	if (!mrt)
		return ERR_PTR(-ENOENT);
	read_lock_bh(&mrt_lock);
	return *pos ? ipmr_vif_seq_idx(iter, *pos - 1) : SEQ_START_TOKEN;
}

static void *ipmr_vif_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct ipmr_vif_iter *iter = (struct ipmr_vif_iter *)seq->private_;
	struct mr_table *mrt = iter->mrt;

	++*pos;
	if (v == SEQ_START_TOKEN)
		return ipmr_vif_seq_idx(iter, 0);
	while (++iter->ct < mrt->maxvif) {
		if (!mrt->vif_table[iter->ct].dev)
			continue;
		return &mrt->vif_table[iter->ct];
	}
	return nullptr;
}

static void ipmr_vif_seq_stop(struct seq_file *seq, void *)
{
	struct ipmr_vif_iter *iter = (struct ipmr_vif_iter *)seq->private_;

	if (iter->mrt)
		read_unlock_bh(&mrt_lock);
}

static int ipmr_vif_seq_show(struct seq_file *seq, void *v)
{
	struct ipmr_vif_iter *iter = (struct ipmr_vif_iter *)seq->private_;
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

static const struct seq_operations ipmr_vif_seq_ops = {
	.start = ipmr_vif_seq_start,
	.stop = ipmr_vif_seq_stop,
	.next = ipmr_vif_seq_next,
	.show = ipmr_vif_seq_show,
};

static int ipmr_vif_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &ipmr_vif_seq_ops, sizeof(struct ipmr_vif_iter));
}

static const struct file_operations ipmr_vif_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ipmr_vif_open,
	.release = seq_release_net,
};

// ---- /proc/net/ip_mr_cache ---------------------------------------------------------------------

// cache names the list being walked and so the lock held: a hash line (RCU) or the unresolved
// queue (mfc_unres_lock); null when nothing is held.
struct ipmr_mfc_iter {
	struct seq_net_private p;
	struct mr_table *mrt;
	struct list_head *cache;
	int ct;
};

static struct mfc_cache *ipmr_mfc_seq_idx(struct ipmr_mfc_iter *it, loff_t pos)
{
	struct mr_table *mrt = it->mrt;
	struct mfc_cache *mfc;

	rcu_read_lock();
	for (it->ct = 0; it->ct < MFC_LINES; it->ct++) {
		it->cache = &mrt->mfc_cache_array[it->ct];
		list_for_each_entry_rcu(mfc, it->cache, list) {
			if (pos-- == 0)
				return mfc;
		}
	}
	rcu_read_unlock();

	spin_lock_bh(&mfc_unres_lock);
	it->cache = &mrt->mfc_unres_queue;
	list_for_each_entry(mfc, it->cache, list) {
		if (pos-- == 0)
			return mfc;
	}
	spin_unlock_bh(&mfc_unres_lock);
	it->cache = nullptr;
	return nullptr;
}

static void *ipmr_mfc_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct ipmr_mfc_iter *it = (struct ipmr_mfc_iter *)seq->private_;
	struct mr_table *mrt;

	mrt = ipmr_get_table(seq_file_net(seq), RT_TABLE_DEFAULT);
	it->mrt = mrt;
	it->cache = nullptr;
	it->ct = 0;
	if (!mrt)
		return ERR_PTR(-ENOENT);
	return *pos ? ipmr_mfc_seq_idx(it, *pos - 1) : SEQ_START_TOKEN;
}

static void *ipmr_mfc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct ipmr_mfc_iter *it = (struct ipmr_mfc_iter *)seq->private_;
	struct mr_table *mrt = it->mrt;
	struct mfc_cache *mfc = (struct mfc_cache *)v;

	++*pos;
	if (v == SEQ_START_TOKEN)
		return ipmr_mfc_seq_idx(it, 0);
	if (mfc->list.next != it->cache)
		return list_entry(mfc->list.next, struct mfc_cache, list);
	if (it->cache == &mrt->mfc_unres_queue)
		goto end_of_list;

	while (++it->ct < MFC_LINES) {
		it->cache = &mrt->mfc_cache_array[it->ct];
		if (list_empty(it->cache))
			continue;
		return list_first_entry(it->cache, struct mfc_cache, list);
	}
	// The resolved lines are done: the unresolved queue follows.
	rcu_read_unlock();
	it->cache = &mrt->mfc_unres_queue;
	it->ct = 0;
	spin_lock_bh(&mfc_unres_lock);
	if (!list_empty(it->cache))
		return list_first_entry(it->cache, struct mfc_cache, list);

end_of_list:
	spin_unlock_bh(&mfc_unres_lock);
	it->cache = nullptr;
	return nullptr;
}

static void ipmr_mfc_seq_stop(struct seq_file *seq, void *)
{
	struct ipmr_mfc_iter *it = (struct ipmr_mfc_iter *)seq->private_;
	struct mr_table *mrt = it->mrt;

	if (!mrt || !it->cache)
		return;
	if (it->cache == &mrt->mfc_unres_queue)
		spin_unlock_bh(&mfc_unres_lock);
	else
		rcu_read_unlock();
}

static int ipmr_mfc_seq_show(struct seq_file *seq, void *v)
{
	struct ipmr_mfc_iter *it = (struct ipmr_mfc_iter *)seq->private_;
	struct mr_table *mrt = it->mrt;
	int n;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
		return 0;
	}
	const struct mfc_cache *mfc = (const struct mfc_cache *)v;

	seq_printf(seq, "%08X %08X %-3hd", (__force u32)mfc->mfc_mcastgrp,
		   (__force u32)mfc->mfc_origin, (short)mfc->mfc_parent);
	if (it->cache != &mrt->mfc_unres_queue) {
		seq_printf(seq, " %8lu %8lu %8lu", mfc->mfc_un.res.pkt, mfc->mfc_un.res.bytes,
			   mfc->mfc_un.res.wrong_if);
		for (n = mfc->mfc_un.res.minvif; n < mfc->mfc_un.res.maxvif; n++) {
			if (mrt->vif_table[n].dev && mfc->mfc_un.res.ttls[n] < 255)
				seq_printf(seq, " %2d:%-3d", n, mfc->mfc_un.res.ttls[n]);
		}
	} else {
		// An unresolved entry has no counters yet.
		seq_printf(seq, " %8lu %8lu %8lu", 0ul, 0ul, 0ul);
	}
	seq_putc(seq, '\n');
	return 0;
}

static const struct seq_operations ipmr_mfc_seq_ops = {
	.start = ipmr_mfc_seq_start,
	.stop = ipmr_mfc_seq_stop,
	.next = ipmr_mfc_seq_next,
	.show = ipmr_mfc_seq_show,
};

static int ipmr_mfc_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &ipmr_mfc_seq_ops, sizeof(struct ipmr_mfc_iter));
}

static const struct file_operations ipmr_mfc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ipmr_mfc_open,
	.release = seq_release_net,
};

int ipmr_proc_init(struct net *net)
{
	if (!proc_create("ip_mr_vif", 0444, net->proc_net, &ipmr_vif_fops))
		return -ENOMEM;
	if (!proc_create("ip_mr_cache", 0444, net->proc_net, &ipmr_mfc_fops)) {
		remove_proc_entry("ip_mr_vif", net->proc_net);
		return -ENOMEM;
	}
	return 0;
}

void ipmr_proc_exit(struct net *net)
{
	remove_proc_entry("ip_mr_cache", net->proc_net);
	remove_proc_entry("ip_mr_vif", net->proc_net);
}
