// The device layer's /proc/net files: "dev" (traffic counters per device), "softnet_stat"
// (receive statistics per CPU), "ptype" (packet handlers) and "dev_mcast" (multicast lists).
//
// The device walks run under RCU over the namespace's name-hash buckets; a sequence-file
// position packs the bucket into its high bits and a 1-based offset in the bucket into its low
// 23 bits, so that a read resumed after a page boundary lands where it stopped even though the
// chain it walks may have changed. Counters come from dev_get_stats; the multicast lists are read
// under each device's address-list lock.
#include <net/net_namespace.h>
#include <net/iw_handler.h>
#include <norvo/netdevice.h>
#include <norvo/if_ether.h>
#include <norvo/byteorder.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/cpumask.h>
#include <norvo/percpu.h>
#include <norvo/rcupdate.h>

extern "C" {

// The bit above the bucket bits leaves room for the position just past the last bucket. With
// BUCKET_SPACE at 23, bucket 2 and offset 3 pack to 2 * 8388608 + 3 = 16777219, and the shift and
// the mask give 2 and 3 back.
#define BUCKET_SPACE (32 - NETDEV_HASHBITS - 1)
#define get_bucket(x) ((x) >> BUCKET_SPACE)
#define get_offset(x) ((x) & ((1 << BUCKET_SPACE) - 1))
#define set_bucket_offset(b, o) ((b) << BUCKET_SPACE | (o))
static_assert(BUCKET_SPACE == 23);

// The count is raised before it is compared, so offset 1 is the first device in the chain. A
// nullptr means only that this chain is shorter than the offset; dev_from_bucket then goes on to
// the next bucket. The caller must hold the RCU read lock.
static struct net_device *dev_from_same_bucket(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net(seq);
	struct net_device *dev;
	struct hlist_head *h;
	unsigned int count = 0, offset = get_offset(*pos);

	h = &net->dev_name_head[get_bucket(*pos)];
	hlist_for_each_entry_rcu(dev, h, name_hlist) {
		if (++count == offset)
			return dev;
	}
	return nullptr;
}

static struct net_device *dev_from_bucket(struct seq_file *seq, loff_t *pos)
{
	struct net_device *dev;
	unsigned int bucket;

	do {
		dev = dev_from_same_bucket(seq, pos);
		if (dev)
			return dev;
		// Once bucket 255 is used up, *pos becomes bucket 256, offset 1, which is 2147483649 and
		// still fits the unsigned type of bucket. That value stays in *pos, so a later
		// dev_seq_start sees the end instead of walking again.
		bucket = get_bucket(*pos) + 1;
		*pos = set_bucket_offset(bucket, 1);
	} while (bucket < NETDEV_HASHENTRIES);
	return nullptr;
}

static void *dev_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Taken before every return, nullptr included, because seq_file calls stop after start
	// whatever start returned, and stop unlocks unconditionally.
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	if (get_bucket(*pos) >= NETDEV_HASHENTRIES)
		return nullptr;
	return dev_from_bucket(seq, pos);
}

static void *dev_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	// From the header at position 0 this yields 1, which is bucket 0, offset 1. The old element is
	// ignored and the chain counted afresh, so a device added or removed between steps can shift
	// which one comes next.
	++*pos;
	return dev_from_bucket(seq, pos);
}

static void dev_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}

static void dev_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
	struct rtnl_link_stats64 temp;
	// The values are read through the returned pointer, with temp serving as storage that must
	// outlive the printing.
	const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);

	// Eight receive and eight transmit columns, in the order of the header from dev_seq_show. Some
	// merge several counters: receive "drop" adds missed packets, "frame" adds length, overrun,
	// CRC and frame errors, and "carrier" adds aborted, window and heartbeat errors. With 2 CRC
	// and 1 length error, "frame" shows 3.
	seq_printf(seq,
		   "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
		   dev->name, stats->rx_bytes, stats->rx_packets, stats->rx_errors,
		   stats->rx_dropped + stats->rx_missed_errors, stats->rx_fifo_errors,
		   stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors +
			   stats->rx_frame_errors,
		   stats->rx_compressed, stats->multicast, stats->tx_bytes, stats->tx_packets,
		   stats->tx_errors, stats->tx_dropped, stats->tx_fifo_errors, stats->collisions,
		   stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
			   stats->tx_heartbeat_errors,
		   stats->tx_compressed);
}

static int dev_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
			      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n");
	else
		dev_seq_printf_stats(seq, (struct net_device *)v);
	return 0;
}

static const struct seq_operations dev_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_seq_show,
};

static int dev_seq_open(struct inode *inode, struct file *file)
{
	// The private area records the reader's namespace, which seq_file_net returns later. Its
	// reference is dropped by seq_release_net, so the two must stay paired in the file operations.
	return seq_open_net(inode, file, &dev_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations dev_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = dev_seq_open,
	.release = seq_release_net,
};

// ---- softnet_stat ---------------------------------------------------------------------------

// The position is a CPU number; offline CPUs have no line.
static struct softnet_data *softnet_get_online(loff_t *pos)
{
	struct softnet_data *sd = nullptr;

	// Moves *pos itself past offline CPUs, so the following step continues from the CPU really
	// shown. With CPU 1 offline, a step from 0 sets 1, ends on 2 and returns CPU 2's data. Beyond
	// nr_cpu_ids the result is nullptr, which ends the file.
	while (*pos < nr_cpu_ids) {
		if (cpu_online(*pos)) {
			sd = &per_cpu(softnet_data, *pos);
			break;
		}
		++*pos;
	}
	return sd;
}

static void *softnet_seq_start(struct seq_file *, loff_t *pos)
{
	return softnet_get_online(pos);
}

static void *softnet_seq_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return softnet_get_online(pos);
}

static void softnet_seq_stop(struct seq_file *, void *)
{
}

static int softnet_seq_show(struct seq_file *seq, void *v)
{
	struct softnet_data *sd = (struct softnet_data *)v;
	unsigned int flow_limit_count = 0;
	struct sd_flow_limit *fl;

	// The flow limit table is optional and reached through an RCU pointer, so its count is copied
	// out inside the read section. A CPU without a table shows 0.
	rcu_read_lock();
	fl = rcu_dereference(sd->flow_limit);
	if (fl)
		flow_limit_count = fl->count;
	rcu_read_unlock();

	// Five columns stay as zeros: tools read the later ones by position.
	seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed,
		   sd->dropped, sd->time_squeeze, 0, 0, 0, 0, 0, sd->cpu_collision, sd->received_rps,
		   flow_limit_count);
	return 0;
}

static const struct seq_operations softnet_seq_ops = {
	.start = softnet_seq_start,
	.stop = softnet_seq_stop,
	.next = softnet_seq_next,
	.show = softnet_seq_show,
};

static int softnet_seq_open(struct inode *, struct file *file)
{
	// These counters belong to CPUs and not to a namespace, so the plain open is used, matched by
	// seq_release.
	return seq_open(file, &softnet_seq_ops);
}

static const struct file_operations softnet_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = softnet_seq_open,
	.release = seq_release,
};

// ---- ptype ----------------------------------------------------------------------------------

static bool ptype_is_tap(const struct packet_type *pt)
{
	// The type is stored in network byte order, hence the conversion of the constant.
	return pt->type == htons(ETH_P_ALL);
}

// Handlers bound to a device sit on that device's own lists: taps after the global ones, other
// handlers after the hash buckets, the devices of the reader's namespace in their order.
static struct packet_type *ptype_get_idx(struct net *net, loff_t pos)
{
	struct net_device *dev;
	struct packet_type *pt;
	loff_t i = 0;
	int t;

	// One running index spans all four groups of lists, and each call counts from the start. With
	// two global taps and one device tap, index 3 is the first handler in the hash buckets. The
	// caller must hold the RCU read lock.
	list_for_each_entry_rcu(pt, &ptype_all, list) {
		if (i == pos)
			return pt;
		++i;
	}
	for_each_netdev_rcu(net, dev) {
		list_for_each_entry_rcu(pt, &dev->ptype_all, list) {
			if (i == pos)
				return pt;
			++i;
		}
	}
	for (t = 0; t < PTYPE_HASH_SIZE; t++) {
		list_for_each_entry_rcu(pt, &ptype_base[t], list) {
			if (i == pos)
				return pt;
			++i;
		}
	}
	for_each_netdev_rcu(net, dev) {
		list_for_each_entry_rcu(pt, &dev->ptype_specific, list) {
			if (i == pos)
				return pt;
			++i;
		}
	}
	return nullptr;
}

static void *ptype_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	// Position 0 is the header, so handler indexes are one lower than positions.
	return *pos ? ptype_get_idx(seq_file_net(seq), *pos - 1) : SEQ_START_TOKEN;
}

static void *ptype_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return ptype_get_idx(seq_file_net(seq), *pos - 1);
}

static void ptype_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}

static int ptype_seq_show(struct seq_file *seq, void *v)
{
	struct packet_type *pt = (struct packet_type *)v;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Type Device      Function\n");
	} else if (pt->dev == nullptr || dev_net(pt->dev) == seq_file_net(seq)) {
		// Handlers bound to a device in another namespace fall through both branches: they use up
		// a position but print no line.
		if (ptype_is_tap(pt))
			seq_puts(seq, "ALL ");
		else
			seq_printf(seq, "%04x", ntohs(pt->type));
		seq_printf(seq, " %-8s %pf\n", pt->dev ? pt->dev->name : "", (void *)pt->func);
	}
	return 0;
}

static const struct seq_operations ptype_seq_ops = {
	.start = ptype_seq_start,
	.stop = ptype_seq_stop,
	.next = ptype_seq_next,
	.show = ptype_seq_show,
};

static int ptype_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &ptype_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations ptype_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ptype_seq_open,
	.release = seq_release_net,
};

// ---- dev_mcast ------------------------------------------------------------------------------

static int dev_mc_seq_show(struct seq_file *seq, void *v)
{
	struct netdev_hw_addr *ha;
	struct net_device *dev = (struct net_device *)v;

	// This file shares the device walk with "dev", so it also gets the header token, but it has no
	// header line.
	if (v == SEQ_START_TOKEN)
		return 0;

	// The lock keeps the list and its entries in place while they are printed. A device without
	// multicast addresses adds no lines.
	spin_lock_bh(&dev->addr_list_lock);
	netdev_for_each_mc_addr(ha, dev) {
		seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount,
			   ha->global_use);
		// The address length varies by device type, so it comes from the device; the bytes are
		// printed without separators.
		for (int i = 0; i < dev->addr_len; i++)
			seq_printf(seq, "%02x", ha->addr[i]);
		seq_putc(seq, '\n');
	}
	spin_unlock_bh(&dev->addr_list_lock);
	return 0;
}

static const struct seq_operations dev_mc_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_mc_seq_show,
};

static int dev_mc_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &dev_mc_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations dev_mc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = dev_mc_seq_open,
	.release = seq_release_net,
};

// ---- per namespace --------------------------------------------------------------------------

static int dev_proc_net_init(struct net *net)
{
	// Preset for every failure path: the caller gets -ENOMEM even if wext_proc_init failed with
	// another code.
	int rc = -ENOMEM;

	if (!proc_create("dev", 0444, net->proc_net, &dev_seq_fops))
		goto out;
	if (!proc_create("softnet_stat", 0444, net->proc_net, &softnet_seq_fops))
		goto out_dev;
	if (!proc_create("ptype", 0444, net->proc_net, &ptype_seq_fops))
		goto out_softnet;
	if (wext_proc_init(net))
		goto out_ptype;
	rc = 0;
out:
	return rc;
// The labels fall through in reverse order of creation, so each entry point removes just the files
// made before the failing step.
out_ptype:
	remove_proc_entry("ptype", net->proc_net);
out_softnet:
	remove_proc_entry("softnet_stat", net->proc_net);
out_dev:
	remove_proc_entry("dev", net->proc_net);
	goto out;
}

static void dev_proc_net_exit(struct net *net)
{
	wext_proc_exit(net);
	remove_proc_entry("ptype", net->proc_net);
	remove_proc_entry("softnet_stat", net->proc_net);
	remove_proc_entry("dev", net->proc_net);
}

static struct pernet_operations dev_proc_ops = {
	.init = dev_proc_net_init,
	.exit = dev_proc_net_exit,
};

static int dev_mc_net_init(struct net *net)
{
	if (!proc_create("dev_mcast", 0, net->proc_net, &dev_mc_seq_fops))
		return -ENOMEM;
	return 0;
}

static void dev_mc_net_exit(struct net *net)
{
	remove_proc_entry("dev_mcast", net->proc_net);
}

static struct pernet_operations dev_mc_net_ops = {
	.init = dev_mc_net_init,
	.exit = dev_mc_net_exit,
};

// Registering runs the init hook for each namespace that exists and for later ones. The multicast
// file is registered only once the first set has succeeded.
int dev_proc_init(void)
{
	int ret = register_pernet_subsys(&dev_proc_ops);

	if (!ret)
		return register_pernet_subsys(&dev_mc_net_ops);
	return ret;
}

} // extern "C"
