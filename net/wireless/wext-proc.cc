// /proc/net/wireless: one line of link quality and discard counters per wireless device of the
// namespace. The walk holds the routing-netlink lock from start to stop, so the device list and
// the drivers' statistics hooks are stable while a page of lines is formatted.
#include <net/iw_handler.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <norvo/netdevice.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>

// A level or noise in dBm is a signed byte stored unsigned.
static int wireless_dbm_value(__u8 v, __u8 updated)
{
	return (updated & IW_QUAL_DBM) && v > 127 ? (int)v - 256 : (int)v;
}

static void wireless_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
	static const struct iw_statistics nullstats = {};
	struct iw_statistics *stats = get_wireless_stats(dev);
	const struct iw_statistics *shown = stats;

	// A wireless device without statistics still gets its line, all zero.
	if (!shown && dev->wireless_handlers)
		shown = &nullstats;
	if (!shown)
		return;

	__u8 updated = shown->qual.updated;

	seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name,
		   shown->status, shown->qual.qual, updated & IW_QUAL_QUAL_UPDATED ? '.' : ' ',
		   wireless_dbm_value(shown->qual.level, updated),
		   updated & IW_QUAL_LEVEL_UPDATED ? '.' : ' ',
		   wireless_dbm_value(shown->qual.noise, updated),
		   updated & IW_QUAL_NOISE_UPDATED ? '.' : ' ', shown->discard.nwid,
		   shown->discard.code, shown->discard.fragment, shown->discard.retries,
		   shown->discard.misc, shown->miss.beacon);
	if (stats)
		stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
}

static void *wireless_dev_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net(seq);
	struct net_device *dev;
	loff_t off = 0;

	rtnl_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	for_each_netdev(net, dev) {
		if (++off == *pos)
			return dev;
	}
	return nullptr;
}

static void *wireless_dev_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct net *net = seq_file_net(seq);
	struct net_device *dev = (struct net_device *)v;
	struct list_head *next;

	++*pos;
	next = v == SEQ_START_TOKEN ? net->dev_base_head.next : dev->dev_list.next;
	if (next == &net->dev_base_head)
		return nullptr;
	return list_entry(next, struct net_device, dev_list);
}

static void wireless_dev_seq_stop(struct seq_file *, void *)
{
	rtnl_unlock();
}

static int wireless_dev_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		seq_printf(seq, "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
				" face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
			   WIRELESS_EXT);
	else
		wireless_seq_printf_stats(seq, (struct net_device *)v);
	return 0;
}

static const struct seq_operations wireless_seq_ops = {
	.start = wireless_dev_seq_start,
	.stop = wireless_dev_seq_stop,
	.next = wireless_dev_seq_next,
	.show = wireless_dev_seq_show,
};

static int seq_open_wireless(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &wireless_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations wireless_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = seq_open_wireless,
	.release = seq_release_net,
};

extern "C" {

int wext_proc_init(struct net *net)
{
	if (!proc_create("wireless", 0444, net->proc_net, &wireless_seq_fops))
		return -ENOMEM;
	return 0;
}

void wext_proc_exit(struct net *net)
{
	remove_proc_entry("wireless", net->proc_net);
}

} // extern "C"
