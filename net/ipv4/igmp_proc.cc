// /proc/net/igmp and /proc/net/mcfilter: every device's joined groups with their report timers,
// and every group's source records with their filter counts.
//
// Both files walk the namespace's devices under RCU and find their place again by position on
// every step, so that a list changing between reads never leaves them on a freed record. The
// group whose sources are being shown stays locked from the step that found it to the next.
#include "igmp_internal.h"
#include <norvo/netdevice.h>
#include <norvo/jiffies.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <net/net_namespace.h>

// Prints one header line and then one record per step, driven by the seq_file start, show, next
// and stop callbacks. Position 0 stands for the header and position n for the n-th record, so each
// lookup takes one off and counts again from the first device. Start enters the RCU read section
// and stop leaves it, which keeps records valid while show prints them. The source listing also
// notes in its iterator state which group's spinlock it holds, so that next or stop can drop it.
static struct ip_mc_list *igmp_mc_get_idx(struct net *net, loff_t pos)
{
	struct net_device *dev;

	for_each_netdev_rcu(net, dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		struct ip_mc_list *im;

		if (!in_dev)
			continue;
		// The count runs on across devices: with two groups on the first device and three on the
		// second, pos 3 yields the second group of the second device.
		for_each_pmc_rcu(in_dev, im)
			if (pos-- == 0)
				return im;
	}
	return nullptr;
}

static void *igmp_mc_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Taken before any return, since seq_file calls stop even after start has returned null.
	rcu_read_lock();
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return igmp_mc_get_idx(seq_file_net(seq), *pos - 1);
}

static void *igmp_mc_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	// Advances even when nothing is found, so a later read starts past the last record instead of
	// repeating it.
	++*pos;
	return igmp_mc_get_idx(seq_file_net(seq), *pos - 1);
}

static void igmp_mc_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}

static int igmp_mc_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
		return 0;
	}
	struct ip_mc_list *im = (struct ip_mc_list *)v;
	struct in_device *in_dev = im->interface;

	// Only the group at the head of its device's list brings the device line with it. The pointer
	// is just compared, never followed.
	if (rcu_access_pointer(in_dev->mc_list) == im) {
		static const char *const querier[] = { "V1", "V2", "V3" };

		seq_printf(seq, "%d\t%-10s: %5d %7s\n", in_dev->dev->ifindex, in_dev->dev->name,
			   in_dev->mc_count, querier[igmp_version(in_dev) - 1]);
	}
	long delta = (long)(im->timer.expires - jiffies);

	seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", (u32)im->multiaddr, im->users,
		   im->tm_running, im->tm_running ? (unsigned long)jiffies_to_clock_t(delta) : 0UL,
		   im->reporter);
	return 0;
}

static const struct seq_operations igmp_mc_seq_ops = {
	.start = igmp_mc_seq_start,
	.stop = igmp_mc_seq_stop,
	.next = igmp_mc_seq_next,
	.show = igmp_mc_seq_show,
};

static int igmp_mc_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &igmp_mc_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations igmp_mc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = igmp_mc_seq_open,
	.release = seq_release_net,
};

struct igmp_mcf_iter_state {
	// Must stay first: seq_file_net reads the private data as a struct seq_net_private.
	struct seq_net_private p;
	// The group whose lock is held between callbacks, or null.
	struct ip_mc_list *locked;
};

static void igmp_mcf_unlock(struct igmp_mcf_iter_state *state)
{
	// Null after the header or a failed lookup. Clearing it keeps stop from unlocking a second
	// time after next.
	if (state->locked) {
		spin_unlock_bh(&state->locked->lock);
		state->locked = nullptr;
	}
}

static struct ip_sf_list *igmp_mcf_get_idx(struct seq_file *seq, loff_t pos)
{
	struct igmp_mcf_iter_state *state = (struct igmp_mcf_iter_state *)seq->private_;
	struct net_device *dev;

	for_each_netdev_rcu(seq_file_net(seq), dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		struct ip_mc_list *im;

		if (!in_dev)
			continue;
		for_each_pmc_rcu(in_dev, im) {
			spin_lock_bh(&im->lock);
			for (struct ip_sf_list *psf = im->sources; psf; psf = psf->sf_next) {
				if (pos-- == 0) {
					// Returns with the group's lock held; igmp_mcf_unlock releases it. Groups
					// without sources use up no position.
					state->locked = im;
					return psf;
				}
			}
			spin_unlock_bh(&im->lock);
		}
	}
	return nullptr;
}

static void *igmp_mcf_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return igmp_mcf_get_idx(seq, *pos - 1);
}

static void *igmp_mcf_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	igmp_mcf_unlock((struct igmp_mcf_iter_state *)seq->private_);
	++*pos;
	return igmp_mcf_get_idx(seq, *pos - 1);
}

static void igmp_mcf_seq_stop(struct seq_file *seq, void *)
{
	igmp_mcf_unlock((struct igmp_mcf_iter_state *)seq->private_);
	rcu_read_unlock();
}

static int igmp_mcf_seq_show(struct seq_file *seq, void *v)
{
	struct igmp_mcf_iter_state *state = (struct igmp_mcf_iter_state *)seq->private_;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
		return 0;
	}
	struct ip_sf_list *psf = (struct ip_sf_list *)v;
	// The source record alone does not tell its group, so that comes from the lock holder.
	struct ip_mc_list *im = state->locked;
	struct net_device *dev = im->interface->dev;

	seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name,
		   ntohl(im->multiaddr), ntohl(psf->sf_inaddr), psf->sf_count[MCAST_INCLUDE],
		   psf->sf_count[MCAST_EXCLUDE]);
	return 0;
}

static const struct seq_operations igmp_mcf_seq_ops = {
	.start = igmp_mcf_seq_start,
	.stop = igmp_mcf_seq_stop,
	.next = igmp_mcf_seq_next,
	.show = igmp_mcf_seq_show,
};

static int igmp_mcf_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &igmp_mcf_seq_ops, sizeof(struct igmp_mcf_iter_state));
}

static const struct file_operations igmp_mcf_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = igmp_mcf_seq_open,
	.release = seq_release_net,
};

int igmp_proc_init(struct net *net)
{
	if (!proc_create("igmp", 0444, net->proc_net, &igmp_mc_seq_fops))
		return -ENOMEM;
	if (!proc_create("mcfilter", 0444, net->proc_net, &igmp_mcf_seq_fops)) {
		// Leaves no entry behind when only the first could be made.
		remove_proc_entry("igmp", net->proc_net);
		return -ENOMEM;
	}
	return 0;
}

void igmp_proc_exit(struct net *net)
{
	remove_proc_entry("mcfilter", net->proc_net);
	remove_proc_entry("igmp", net->proc_net);
}
