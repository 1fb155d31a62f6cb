// /proc/net/if_inet6: one line per IPv6 address of the namespace, in the order of the global
// address hash.
//
// The reader holds RCU (bottom-half flavour) only while it fills one buffer; between buffers its
// place is (bucket, offset among this namespace's addresses in that bucket) together with the
// file position it belongs to, so a read that goes on in a new buffer resumes at the next
// address, and one that races with changes may miss or repeat an address but never stands on a
// freed one.
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/rculist.h>
#include <norvo/rcupdate.h>
#include <norvo/errno.h>
#include <norvo/init.h>

struct if6_iter_state {
	struct seq_net_private p;
	// Where the record at position pos stands: its bucket and its place among this
	// namespace's addresses in that bucket.
	int bucket;
	int offset;
	loff_t pos;
};

// RCU held. The offset-th address of this namespace in bucket, or the first one of a later
// bucket when that one has fewer; the state follows it.
static struct inet6_ifaddr *if6_seek(struct seq_file *seq, int bucket, int offset)
{
	struct if6_iter_state *state = (struct if6_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct inet6_ifaddr *ifa;

	for (; bucket < IN6_ADDR_HSIZE; bucket++, offset = 0) {
		int p = 0;

		hlist_for_each_entry_rcu(ifa, &inet6_addr_lst[bucket], addr_lst) {
			if (!net_eq(dev_net(ifa->idev->dev), net))
				continue;
			if (p++ < offset)
				continue;
			state->bucket = bucket;
			state->offset = offset;
			return ifa;
		}
	}
	state->bucket = IN6_ADDR_HSIZE;
	state->offset = 0;
	return nullptr;
}

// The file layer may ask again for the record it last saw, for the one after it (having
// passed a record on without asking for the next), or for any other place (after a seek):
// the first two resume from the saved place, the last replays from the start.
static void *if6_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct if6_iter_state *state = (struct if6_iter_state *)seq->private_;
	struct inet6_ifaddr *ifa;

	rcu_read_lock_bh();
	if (*pos == 0) {
		ifa = if6_seek(seq, 0, 0);
	} else if (*pos == state->pos) {
		ifa = if6_seek(seq, state->bucket, state->offset);
	} else if (*pos == state->pos + 1) {
		ifa = if6_seek(seq, state->bucket, state->offset + 1);
	} else {
		ifa = if6_seek(seq, 0, 0);
		for (loff_t i = 0; ifa && i < *pos; i++)
			ifa = if6_seek(seq, state->bucket, state->offset + 1);
	}
	state->pos = *pos;
	return ifa;
}

static void *if6_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	struct if6_iter_state *state = (struct if6_iter_state *)seq->private_;
	struct inet6_ifaddr *ifa = if6_seek(seq, state->bucket, state->offset + 1);

	++*pos;
	state->pos = *pos;
	return ifa;
}

static void if6_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock_bh();
}

static int if6_seq_show(struct seq_file *seq, void *v)
{
	struct inet6_ifaddr *ifp = (struct inet6_ifaddr *)v;

	seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->addr, ifp->idev->dev->ifindex,
		   ifp->prefix_len, ifp->scope, (u8)ifp->flags, ifp->idev->dev->name);
	return 0;
}

static const struct seq_operations if6_seq_ops = {
	.start = if6_seq_start,
	.stop = if6_seq_stop,
	.next = if6_seq_next,
	.show = if6_seq_show,
};

static int if6_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &if6_seq_ops, sizeof(struct if6_iter_state));
}

static const struct file_operations if6_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = if6_seq_open,
	.release = seq_release_net,
};

static int if6_proc_net_init(struct net *net)
{
	if (!proc_create("if_inet6", 0444, net->proc_net, &if6_fops))
		return -ENOMEM;
	return 0;
}

static void if6_proc_net_exit(struct net *net)
{
	remove_proc_entry("if_inet6", net->proc_net);
}

static struct pernet_operations if6_proc_net_ops = {
	.list = {},
	.init = if6_proc_net_init,
	.exit = if6_proc_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init if6_proc_init(void)
{
	return register_pernet_subsys(&if6_proc_net_ops);
}

void if6_proc_exit(void)
{
	unregister_pernet_subsys(&if6_proc_net_ops);
}
