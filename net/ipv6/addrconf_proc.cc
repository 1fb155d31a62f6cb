// /proc/net/if_inet6: one line per IPv6 address of the namespace, in the order of the global
// address hash.
//
// The reader holds RCU (bottom-half flavour) only while it fills one buffer; between buffers its
// place is (bucket, offset among this namespace's addresses in that bucket), so a read that
// goes on in a new buffer resumes at the next address, and one that races with changes may miss
// or repeat an address but never stands on a freed one.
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
	int bucket;
	int offset;
};

// RCU held. The first address of this namespace at or after the saved place.
static struct inet6_ifaddr *if6_get_first(struct seq_file *seq, loff_t pos)
{
	struct if6_iter_state *state = (struct if6_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct inet6_ifaddr *ifa;
	int p = 0;

	// Position 0 restarts the walk.
	if (pos == 0) {
		state->bucket = 0;
		state->offset = 0;
	}
	for (; state->bucket < IN6_ADDR_HSIZE; state->bucket++) {
		hlist_for_each_entry_rcu(ifa, &inet6_addr_lst[state->bucket], addr_lst) {
			if (!net_eq(dev_net(ifa->idev->dev), net))
				continue;
			// Already shown in an earlier buffer.
			if (p < state->offset) {
				p++;
				continue;
			}
			return ifa;
		}
		// Next bucket: nothing of it shown yet.
		state->offset = 0;
		p = 0;
	}
	return nullptr;
}

static struct inet6_ifaddr *if6_get_next(struct seq_file *seq, struct inet6_ifaddr *ifa)
{
	struct if6_iter_state *state = (struct if6_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);

	while ((ifa = hlist_entry_safe(READ_ONCE(ifa->addr_lst.next), struct inet6_ifaddr,
				       addr_lst))) {
		if (!net_eq(dev_net(ifa->idev->dev), net))
			continue;
		state->offset++;
		return ifa;
	}
	state->offset = 0;
	while (++state->bucket < IN6_ADDR_HSIZE) {
		hlist_for_each_entry_rcu(ifa, &inet6_addr_lst[state->bucket], addr_lst) {
			if (!net_eq(dev_net(ifa->idev->dev), net))
				continue;
			return ifa;
		}
	}
	return nullptr;
}

static void *if6_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock_bh();
	return if6_get_first(seq, *pos);
}

static void *if6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct inet6_ifaddr *ifa = if6_get_next(seq, (struct inet6_ifaddr *)v);

	++*pos;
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
