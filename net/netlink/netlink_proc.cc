// /proc/net/netlink: every socket of the namespace, unit by unit, walked with the table taken
// as a user for the whole read.
#include "af_netlink.h"
#include <net/net_namespace.h>
#include <net/sock.h>
#include <norvo/fs.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>

extern "C" {

struct nl_seq_iter {
	struct seq_net_private p;
	struct rhashtable_iter hti;
	int link;
};

static int netlink_walk_start(struct nl_seq_iter *iter)
{
	int err = rhashtable_walk_init(&nl_table[iter->link].hash, &iter->hti);

	if (err) {
		iter->link = MAX_LINKS;
		return err;
	}
	err = rhashtable_walk_start(&iter->hti);
	return err == -EAGAIN ? 0 : err;
}

static void netlink_walk_stop(struct nl_seq_iter *iter)
{
	rhashtable_walk_stop(&iter->hti);
	rhashtable_walk_exit(&iter->hti);
}

// The next socket of the reading namespace, unit after unit; NULL at the end.
static void *__netlink_seq_next(struct seq_file *seq)
{
	struct nl_seq_iter *iter = (struct nl_seq_iter *)seq->private_;
	struct netlink_sock *nlk;

	do {
		for (;;) {
			int err;

			nlk = (struct netlink_sock *)rhashtable_walk_next(&iter->hti);
			if (IS_ERR(nlk)) {
				if (PTR_ERR(nlk) == -EAGAIN)
					continue;
				return nlk;
			}
			if (nlk)
				break;
			netlink_walk_stop(iter);
			if (++iter->link >= MAX_LINKS)
				return nullptr;
			err = netlink_walk_start(iter);
			if (err)
				return ERR_PTR(err);
		}
	} while (sock_net(&nlk->sk) != seq_file_net(seq));
	return nlk;
}

static void *netlink_seq_start(struct seq_file *seq, loff_t *posp)
{
	struct nl_seq_iter *iter = (struct nl_seq_iter *)seq->private_;
	void *obj = SEQ_START_TOKEN;
	loff_t pos;
	int err;

	iter->link = 0;
	err = netlink_walk_start(iter);
	if (err)
		return ERR_PTR(err);
	for (pos = *posp; pos && obj && !IS_ERR(obj); pos--)
		obj = __netlink_seq_next(seq);
	return obj;
}

static void *netlink_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return __netlink_seq_next(seq);
}

static void netlink_seq_stop(struct seq_file *seq, void *)
{
	struct nl_seq_iter *iter = (struct nl_seq_iter *)seq->private_;

	if (iter->link >= MAX_LINKS)
		return;
	netlink_walk_stop(iter);
}

// Kernel sockets have no file, and the socket layer finds the inode through the file.
static unsigned long nl_sock_ino(struct sock *sk)
{
	if (!sk->sk_socket || !sk->sk_socket->file)
		return 0;
	return sock_i_ino(sk);
}

static int netlink_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n");
	} else {
		struct sock *s = (struct sock *)v;
		struct netlink_sock *nlk = nlk_sk(s);

		seq_printf(seq, "%pK %-3d %-6u %08x %-8d %-8d %d %-8d %-8d %-8lu\n", s, s->sk_protocol,
			   nlk->portid, nlk->groups ? (u32)nlk->groups[0] : 0, sk_rmem_alloc_get(s),
			   sk_wmem_alloc_get(s), nlk->cb_running, atomic_read(&s->sk_refcnt),
			   atomic_read(&s->sk_drops), nl_sock_ino(s));
	}
	return 0;
}

static const struct seq_operations netlink_seq_ops = {
	.start = netlink_seq_start,
	.stop = netlink_seq_stop,
	.next = netlink_seq_next,
	.show = netlink_seq_show,
};

static int netlink_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &netlink_seq_ops, sizeof(struct nl_seq_iter));
}

const struct file_operations netlink_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = netlink_seq_open,
	.release = seq_release_net,
};


} // extern "C"
