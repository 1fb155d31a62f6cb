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


// The version a daemon reads back to learn which messages it may use.
static constexpr int MROUTE6_VERSION = 0x0305;
// Table identifiers stay short enough for "pim6reg%u" to fit a device name.
static constexpr u32 MR6_TABLE_ID_LIMIT = 100000000;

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
	int v;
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
		if (optlen != sizeof(v))
			return -EINVAL;
		if (get_user(v, (int __user *)optval))
			return -EFAULT;
		WRITE_ONCE(mrt->mroute_do_assert, v != 0);
		return 0;

	case MR6_PIM:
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
	struct mif_device *vif;
	struct mfc6_cache *c;
	struct mr6_table *mrt;

	if (cmd != SIOC_MR6_MIFCNT && cmd != SIOC_MR6_SGCNT)
		return -ENOIOCTLCMD;
	mrt = ip6mr_sock_table(sk);
	if (!mrt)
		return -ENOENT;

	switch (cmd) {
	case SIOC_MR6_MIFCNT:
		if (copy_from_user(&vr, arg, sizeof(vr)))
			return -EFAULT;
		if (vr.mifi >= READ_ONCE(mrt->maxvif))
			return -EINVAL;
		read_lock_bh(&ip6mr_mrt_lock);
		vif = &mrt->vif6_table[vr.mifi];
		if (!vif->dev) {
			read_unlock_bh(&ip6mr_mrt_lock);
			return -EADDRNOTAVAIL;
		}
		vr.icount = vif->pkt_in;
		vr.ocount = vif->pkt_out;
		vr.ibytes = vif->bytes_in;
		vr.obytes = vif->bytes_out;
		read_unlock_bh(&ip6mr_mrt_lock);
		if (copy_to_user(arg, &vr, sizeof(vr)))
			return -EFAULT;
		return 0;

	default: // SIOC_MR6_SGCNT
		if (copy_from_user(&sr, arg, sizeof(sr)))
			return -EFAULT;
		read_lock_bh(&ip6mr_mrt_lock);
		c = ip6mr_cache_find(mrt, &sr.src.sin6_addr, &sr.grp.sin6_addr);
		if (!c) {
			read_unlock_bh(&ip6mr_mrt_lock);
			return -EADDRNOTAVAIL;
		}
		sr.pktcnt = c->mfc_un.res.pkt;
		sr.bytecnt = c->mfc_un.res.bytes;
		sr.wrong_if = c->mfc_un.res.wrong_if;
		read_unlock_bh(&ip6mr_mrt_lock);
		if (copy_to_user(arg, &sr, sizeof(sr)))
			return -EFAULT;
		return 0;
	}
}
EXPORT_SYMBOL(ip6mr_ioctl);

// ---- routing-netlink dump ----------------------------------------------------------------------

// Resumes at (table, line, entry index): args[0], args[1], args[2]. The unresolved queue counts
// as the line after the last hash line.
int ip6mr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	unsigned int t = 0, s_t = (unsigned int)cb->args[0];
	unsigned int h = 0, s_h = (unsigned int)cb->args[1];
	unsigned int e = 0, s_e = (unsigned int)cb->args[2];
	u32 portid = NETLINK_CB(cb->skb).portid;
	u32 seq = cb->nlh->nlmsg_seq;
	struct mr6_table *mrt;
	struct mfc6_cache *mfc;

	read_lock_bh(&ip6mr_mrt_lock);
	list_for_each_entry_rcu(mrt, &net->ipv6.mr6_tables, list) {
		if (t < s_t)
			goto next_table;
		if (t > s_t) {
			s_h = 0;
			s_e = 0;
		}
		for (h = s_h; h < MFC6_LINES; h++) {
			e = 0;
			list_for_each_entry(mfc, &mrt->mfc6_cache_array[h], list) {
				if (e < s_e)
					goto next_entry;
				if (ip6mr_fill_mroute(mrt, skb, portid, seq, mfc, RTM_NEWROUTE,
						      NLM_F_MULTI) < 0)
					goto done;
next_entry:
				e++;
			}
			s_e = 0;
		}
		e = 0;
		spin_lock_bh(&ip6mr_mfc_unres_lock);
		list_for_each_entry(mfc, &mrt->mfc6_unres_queue, list) {
			if (e < s_e)
				goto next_entry2;
			if (ip6mr_fill_mroute(mrt, skb, portid, seq, mfc, RTM_NEWROUTE,
					      NLM_F_MULTI) < 0) {
				spin_unlock_bh(&ip6mr_mfc_unres_lock);
				goto done;
			}
next_entry2:
			e++;
		}
		spin_unlock_bh(&ip6mr_mfc_unres_lock);
		e = 0;
		s_e = 0;
		s_h = 0;
		h = 0;
next_table:
		t++;
	}
done:
	read_unlock_bh(&ip6mr_mrt_lock);
	cb->args[2] = e;
	cb->args[1] = h;
	cb->args[0] = t;
	return skb->len;
}

// ---- /proc/net/ip6_mr_vif ----------------------------------------------------------------------

namespace {

struct ipmr_vif_iter {
	struct seq_net_private p;
	struct mr6_table *mrt;
	int ct;
};

} // namespace

static struct mif_device *ip6mr_vif_seq_idx(struct ipmr_vif_iter *iter, loff_t pos)
{
	struct mr6_table *mrt = iter->mrt;

	for (iter->ct = 0; iter->ct < mrt->maxvif; ++iter->ct) {
		if (!mrt->vif6_table[iter->ct].dev)
			continue;
		if (pos-- == 0)
			return &mrt->vif6_table[iter->ct];
	}
	return nullptr;
}

static void *ip6mr_vif_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct ipmr_vif_iter *iter = (struct ipmr_vif_iter *)seq->private_;
	struct mr6_table *mrt;

	mrt = ip6mr_get_table(seq_file_net(seq), RT6_TABLE_DFLT);
	iter->mrt = mrt;
	if (!mrt)
		return ERR_PTR(-ENOENT);
	read_lock_bh(&ip6mr_mrt_lock);
	return *pos ? ip6mr_vif_seq_idx(iter, *pos - 1) : SEQ_START_TOKEN;
}

static void *ip6mr_vif_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct ipmr_vif_iter *iter = (struct ipmr_vif_iter *)seq->private_;
	struct mr6_table *mrt = iter->mrt;

	++*pos;
	if (v == SEQ_START_TOKEN)
		return ip6mr_vif_seq_idx(iter, 0);
	while (++iter->ct < mrt->maxvif) {
		if (!mrt->vif6_table[iter->ct].dev)
			continue;
		return &mrt->vif6_table[iter->ct];
	}
	return nullptr;
}

static void ip6mr_vif_seq_stop(struct seq_file *seq, void *)
{
	struct ipmr_vif_iter *iter = (struct ipmr_vif_iter *)seq->private_;

	if (iter->mrt)
		read_unlock_bh(&ip6mr_mrt_lock);
}

static int ip6mr_vif_seq_show(struct seq_file *seq, void *v)
{
	struct ipmr_vif_iter *iter = (struct ipmr_vif_iter *)seq->private_;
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

static const struct seq_operations ip6mr_vif_seq_ops = {
	.start = ip6mr_vif_seq_start,
	.stop = ip6mr_vif_seq_stop,
	.next = ip6mr_vif_seq_next,
	.show = ip6mr_vif_seq_show,
};

static int ip6mr_vif_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &ip6mr_vif_seq_ops, sizeof(struct ipmr_vif_iter));
}

static const struct file_operations ip6mr_vif_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ip6mr_vif_open,
	.release = seq_release_net,
};

// ---- /proc/net/ip6_mr_cache --------------------------------------------------------------------

namespace {

// cache names the list being walked and so the lock held: a hash line (mrt_lock) or the
// unresolved queue (mfc_unres_lock); null when nothing is held.
struct ipmr_mfc_iter {
	struct seq_net_private p;
	struct mr6_table *mrt;
	struct list_head *cache;
	int ct;
};

} // namespace

static struct mfc6_cache *ip6mr_mfc_seq_idx(struct ipmr_mfc_iter *it, loff_t pos)
{
	struct mr6_table *mrt = it->mrt;
	struct mfc6_cache *mfc;

	read_lock_bh(&ip6mr_mrt_lock);
	for (it->ct = 0; it->ct < MFC6_LINES; it->ct++) {
		it->cache = &mrt->mfc6_cache_array[it->ct];
		list_for_each_entry(mfc, it->cache, list) {
			if (pos-- == 0)
				return mfc;
		}
	}
	read_unlock_bh(&ip6mr_mrt_lock);

	spin_lock_bh(&ip6mr_mfc_unres_lock);
	it->cache = &mrt->mfc6_unres_queue;
	list_for_each_entry(mfc, it->cache, list) {
		if (pos-- == 0)
			return mfc;
	}
	spin_unlock_bh(&ip6mr_mfc_unres_lock);
	it->cache = nullptr;
	return nullptr;
}

static void *ip6mr_mfc_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct ipmr_mfc_iter *it = (struct ipmr_mfc_iter *)seq->private_;
	struct mr6_table *mrt;

	mrt = ip6mr_get_table(seq_file_net(seq), RT6_TABLE_DFLT);
	it->mrt = mrt;
	it->cache = nullptr;
	it->ct = 0;
	if (!mrt)
		return ERR_PTR(-ENOENT);
	return *pos ? ip6mr_mfc_seq_idx(it, *pos - 1) : SEQ_START_TOKEN;
}

static void *ip6mr_mfc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct ipmr_mfc_iter *it = (struct ipmr_mfc_iter *)seq->private_;
	struct mr6_table *mrt = it->mrt;
	struct mfc6_cache *mfc = (struct mfc6_cache *)v;

	++*pos;
	if (v == SEQ_START_TOKEN)
		return ip6mr_mfc_seq_idx(it, 0);
	if (mfc->list.next != it->cache)
		return list_entry(mfc->list.next, struct mfc6_cache, list);
	if (it->cache == &mrt->mfc6_unres_queue)
		goto end_of_list;

	while (++it->ct < MFC6_LINES) {
		it->cache = &mrt->mfc6_cache_array[it->ct];
		if (list_empty(it->cache))
			continue;
		return list_first_entry(it->cache, struct mfc6_cache, list);
	}
	// The resolved lines are done: the unresolved queue follows, under its own lock.
	read_unlock_bh(&ip6mr_mrt_lock);
	it->cache = &mrt->mfc6_unres_queue;
	it->ct = 0;
	spin_lock_bh(&ip6mr_mfc_unres_lock);
	if (!list_empty(it->cache))
		return list_first_entry(it->cache, struct mfc6_cache, list);

end_of_list:
	spin_unlock_bh(&ip6mr_mfc_unres_lock);
	it->cache = nullptr;
	return nullptr;
}

static void ip6mr_mfc_seq_stop(struct seq_file *seq, void *)
{
	struct ipmr_mfc_iter *it = (struct ipmr_mfc_iter *)seq->private_;
	struct mr6_table *mrt = it->mrt;

	if (!mrt || !it->cache)
		return;
	if (it->cache == &mrt->mfc6_unres_queue)
		spin_unlock_bh(&ip6mr_mfc_unres_lock);
	else
		read_unlock_bh(&ip6mr_mrt_lock);
}

static int ip6mr_mfc_seq_show(struct seq_file *seq, void *v)
{
	struct ipmr_mfc_iter *it = (struct ipmr_mfc_iter *)seq->private_;
	struct mr6_table *mrt = it->mrt;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Group                            "
			      "Origin                           "
			      "Iif      Pkts  Bytes     Wrong  Oifs\n");
		return 0;
	}
	const struct mfc6_cache *mfc = (const struct mfc6_cache *)v;

	seq_printf(seq, "%pI6 %pI6 %-3hd", &mfc->mf6c_mcastgrp, &mfc->mf6c_origin,
		   (short)mfc->mf6c_parent);
	if (it->cache != &mrt->mfc6_unres_queue) {
		seq_printf(seq, " %8lu %8lu %8lu", mfc->mfc_un.res.pkt, mfc->mfc_un.res.bytes,
			   mfc->mfc_un.res.wrong_if);
		for (int n = mfc->mfc_un.res.minvif; n < mfc->mfc_un.res.maxvif; n++) {
			if (mrt->vif6_table[n].dev && mfc->mfc_un.res.ttls[n] < 255)
				seq_printf(seq, " %2d:%-3d", n, mfc->mfc_un.res.ttls[n]);
		}
	} else {
		// An unresolved entry has no counters yet.
		seq_printf(seq, " %8lu %8lu %8lu", 0ul, 0ul, 0ul);
	}
	seq_putc(seq, '\n');
	return 0;
}

static const struct seq_operations ip6mr_mfc_seq_ops = {
	.start = ip6mr_mfc_seq_start,
	.stop = ip6mr_mfc_seq_stop,
	.next = ip6mr_mfc_seq_next,
	.show = ip6mr_mfc_seq_show,
};

static int ipmr_mfc_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &ip6mr_mfc_seq_ops, sizeof(struct ipmr_mfc_iter));
}

static const struct file_operations ip6mr_mfc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ipmr_mfc_open,
	.release = seq_release_net,
};

int ip6mr_proc_init(struct net *net)
{
	if (!proc_create("ip6_mr_vif", 0, net->proc_net, &ip6mr_vif_fops))
		return -ENOMEM;
	if (!proc_create("ip6_mr_cache", 0, net->proc_net, &ip6mr_mfc_fops)) {
		remove_proc_entry("ip6_mr_vif", net->proc_net);
		return -ENOMEM;
	}
	return 0;
}

void ip6mr_proc_exit(struct net *net)
{
	remove_proc_entry("ip6_mr_cache", net->proc_net);
	remove_proc_entry("ip6_mr_vif", net->proc_net);
}
