// The IPv6 counter files of each namespace's /proc/net: "snmp6" (IPv6, ICMPv6, UDP and UDP-Lite
// counters), "sockstat6" (sockets per protocol, reassembly memory) and one file per interface in
// "dev_snmp6". The name tables fix the printed names and their order; the counters are read
// without locks and summed over every CPU (the 64-bit IPv6 counters through each CPU's update
// sequence, the message counters atomically).
//
// An interface's file holds a reference to the interface record while it is open.
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/transp_v6.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <net/netns/mib.h>
#include <net/net_namespace.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>
#include <norvo/netdevice.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>

// Turns counter blocks into text by walking tables of name and index pairs, so the same printing
// helpers serve the namespace totals and the interface files. Opening a namespace file ties the
// seq_file to its namespace, which the show function looks up again on each read; an interface
// file instead carries its inet6_dev from the proc entry through the seq_file. The per-namespace
// init creates the files and the directory that snmp6_register_dev fills.
// net->ipv6.proc_net_devsnmp6 links the two sides: while it is null, no interface file can be made
// or removed.
struct snmp6_mib {
	// A null name ends the table.
	const char *name;
	// Index into whichever counter block the caller passes along with the table; the table itself
	// does not say which block that is.
	int entry;
};

#define SNMP6_MIB_ITEM(n, e) { n, e }
// The printing loops stop on the null name alone, since index 0 can be a real counter. A table
// without this last row would be read past its end.
#define SNMP6_MIB_SENTINEL { nullptr, 0 }

// Used for the namespace totals and for each interface, so a new row appears in both kinds of
// file. The printed name need not resemble the index: "Ip6OutRequests" reads IPSTATS_MIB_OUTPKTS.
static const struct snmp6_mib snmp6_ipstats_list[] = {
	SNMP6_MIB_ITEM("Ip6InReceives", IPSTATS_MIB_INPKTS),
	SNMP6_MIB_ITEM("Ip6InHdrErrors", IPSTATS_MIB_INHDRERRORS),
	SNMP6_MIB_ITEM("Ip6InTooBigErrors", IPSTATS_MIB_INTOOBIGERRORS),
	SNMP6_MIB_ITEM("Ip6InNoRoutes", IPSTATS_MIB_INNOROUTES),
	SNMP6_MIB_ITEM("Ip6InAddrErrors", IPSTATS_MIB_INADDRERRORS),
	SNMP6_MIB_ITEM("Ip6InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS),
	SNMP6_MIB_ITEM("Ip6InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS),
	SNMP6_MIB_ITEM("Ip6InDiscards", IPSTATS_MIB_INDISCARDS),
	SNMP6_MIB_ITEM("Ip6InDelivers", IPSTATS_MIB_INDELIVERS),
	SNMP6_MIB_ITEM("Ip6OutForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS),
	SNMP6_MIB_ITEM("Ip6OutRequests", IPSTATS_MIB_OUTPKTS),
	SNMP6_MIB_ITEM("Ip6OutDiscards", IPSTATS_MIB_OUTDISCARDS),
	SNMP6_MIB_ITEM("Ip6OutNoRoutes", IPSTATS_MIB_OUTNOROUTES),
	SNMP6_MIB_ITEM("Ip6ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT),
	SNMP6_MIB_ITEM("Ip6ReasmReqds", IPSTATS_MIB_REASMREQDS),
	SNMP6_MIB_ITEM("Ip6ReasmOKs", IPSTATS_MIB_REASMOKS),
	SNMP6_MIB_ITEM("Ip6ReasmFails", IPSTATS_MIB_REASMFAILS),
	SNMP6_MIB_ITEM("Ip6FragOKs", IPSTATS_MIB_FRAGOKS),
	SNMP6_MIB_ITEM("Ip6FragFails", IPSTATS_MIB_FRAGFAILS),
	SNMP6_MIB_ITEM("Ip6FragCreates", IPSTATS_MIB_FRAGCREATES),
	SNMP6_MIB_ITEM("Ip6InMcastPkts", IPSTATS_MIB_INMCASTPKTS),
	SNMP6_MIB_ITEM("Ip6OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS),
	SNMP6_MIB_ITEM("Ip6InOctets", IPSTATS_MIB_INOCTETS),
	SNMP6_MIB_ITEM("Ip6OutOctets", IPSTATS_MIB_OUTOCTETS),
	SNMP6_MIB_ITEM("Ip6InMcastOctets", IPSTATS_MIB_INMCASTOCTETS),
	SNMP6_MIB_ITEM("Ip6OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS),
	SNMP6_MIB_ITEM("Ip6InBcastOctets", IPSTATS_MIB_INBCASTOCTETS),
	SNMP6_MIB_ITEM("Ip6OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS),
	SNMP6_MIB_ITEM("Ip6InNoECTPkts", IPSTATS_MIB_NOECTPKTS),
	SNMP6_MIB_ITEM("Ip6InECT1Pkts", IPSTATS_MIB_ECT1PKTS),
	SNMP6_MIB_ITEM("Ip6InECT0Pkts", IPSTATS_MIB_ECT0PKTS),
	SNMP6_MIB_ITEM("Ip6InCEPkts", IPSTATS_MIB_CEPKTS),
	SNMP6_MIB_SENTINEL,
};

// The same indices serve two layouts: per-CPU blocks for the namespace and a single block of
// atomics for an interface.
static const struct snmp6_mib snmp6_icmp6_list[] = {
	SNMP6_MIB_ITEM("Icmp6InMsgs", ICMP6_MIB_INMSGS),
	SNMP6_MIB_ITEM("Icmp6InErrors", ICMP6_MIB_INERRORS),
	SNMP6_MIB_ITEM("Icmp6OutMsgs", ICMP6_MIB_OUTMSGS),
	SNMP6_MIB_ITEM("Icmp6OutErrors", ICMP6_MIB_OUTERRORS),
	SNMP6_MIB_ITEM("Icmp6InCsumErrors", ICMP6_MIB_CSUMERRORS),
	SNMP6_MIB_SENTINEL,
};

// Named ICMPv6 types; the others print by number only.
static const char *icmp6type2name(unsigned int type)
{
	switch (type) {
	case 1: return "DestUnreachs";
	case 2: return "PktTooBigs";
	case 3: return "TimeExcds";
	case 4: return "ParmProblems";
	case 128: return "Echos";
	case 129: return "EchoReplies";
	case 130: return "GroupMembQueries";
	case 131: return "GroupMembResponses";
	case 132: return "GroupMembReductions";
	case 133: return "RouterSolicits";
	case 134: return "RouterAdvertisements";
	case 135: return "NeighborSolicits";
	case 136: return "NeighborAdvertisements";
	case 137: return "Redirects";
	case 143: return "MLDv2Reports";
	// Null makes the by-name pass skip the type, so it appears only in the by-number pass, and
	// only once its count is not zero.
	default: return nullptr;
	}
}

static const struct snmp6_mib snmp6_udp6_list[] = {
	SNMP6_MIB_ITEM("Udp6InDatagrams", UDP_MIB_INDATAGRAMS),
	SNMP6_MIB_ITEM("Udp6NoPorts", UDP_MIB_NOPORTS),
	SNMP6_MIB_ITEM("Udp6InErrors", UDP_MIB_INERRORS),
	SNMP6_MIB_ITEM("Udp6OutDatagrams", UDP_MIB_OUTDATAGRAMS),
	SNMP6_MIB_ITEM("Udp6RcvbufErrors", UDP_MIB_RCVBUFERRORS),
	SNMP6_MIB_ITEM("Udp6SndbufErrors", UDP_MIB_SNDBUFERRORS),
	SNMP6_MIB_ITEM("Udp6InCsumErrors", UDP_MIB_CSUMERRORS),
	SNMP6_MIB_ITEM("Udp6IgnoredMulti", UDP_MIB_IGNOREDMULTI),
	SNMP6_MIB_SENTINEL,
};

// The indices are the UDP ones; what makes these lines UDP-Lite is the separate block,
// udplite_stats_in6, that snmp6_seq_show passes with the table.
static const struct snmp6_mib snmp6_udplite6_list[] = {
	SNMP6_MIB_ITEM("UdpLite6InDatagrams", UDP_MIB_INDATAGRAMS),
	SNMP6_MIB_ITEM("UdpLite6NoPorts", UDP_MIB_NOPORTS),
	SNMP6_MIB_ITEM("UdpLite6InErrors", UDP_MIB_INERRORS),
	SNMP6_MIB_ITEM("UdpLite6OutDatagrams", UDP_MIB_OUTDATAGRAMS),
	SNMP6_MIB_ITEM("UdpLite6RcvbufErrors", UDP_MIB_RCVBUFERRORS),
	SNMP6_MIB_ITEM("UdpLite6SndbufErrors", UDP_MIB_SNDBUFERRORS),
	SNMP6_MIB_ITEM("UdpLite6InCsumErrors", UDP_MIB_CSUMERRORS),
	SNMP6_MIB_SENTINEL,
};

// ---- printing ---------------------------------------------------------------------------------

static void snmp6_seq_show_icmpv6msg(struct seq_file *seq, atomic_long_t *smib)
{
	// The longest name built here, "Icmp6OutNeighborAdvertisements", takes 30 characters and the
	// terminating null, so it fits. A longer type name would be cut short by snprintf.
	char name[32];
	int i;

	// By name, zero or not, for the named types.
	for (i = 0; i < ICMP6MSG_MIB_COUNTERS; i++) {
		// The low eight bits are the ICMPv6 type and bit 0x100 is the direction. Slot 128 is type
		// 128 received, "Icmp6InEchos"; slot 256 + 129 = 385 is type 129 sent,
		// "Icmp6OutEchoReplies".
		const char *p = icmp6type2name((unsigned int)i & 0xff);

		if (!p)
			continue;
		// The name is put together first so that the 32-column padding applies to the whole of it,
		// not to its last piece.
		snprintf(name, sizeof(name), "Icmp6%s%s", i & 0x100 ? "Out" : "In", p);
		seq_printf(seq, "%-32s\t%lu\n", name, (unsigned long)atomic_long_read(smib + i));
	}
	// By number, for every type that was counted.
	for (i = 0; i < ICMP6MSG_MIB_COUNTERS; i++) {
		// Read once, so the value tested against zero is the value printed. A named type with a
		// count has a line here too: slot 128 also prints as "Icmp6InType128". As this is a second
		// read, the two lines can differ while packets arrive.
		unsigned long val = (unsigned long)atomic_long_read(smib + i);

		if (!val)
			continue;
		snprintf(name, sizeof(name), "Icmp6%sType%u", i & 0x100 ? "Out" : "In",
			 (unsigned int)(i & 0xff));
		seq_printf(seq, "%-32s\t%lu\n", name, val);
	}
}

// Per-CPU blocks (pcpumib) or one block of atomics (smib).
static void snmp6_seq_show_item(struct seq_file *seq, void __percpu *pcpumib, atomic_long_t *smib,
				const struct snmp6_mib *itemlist)
{
	for (int i = 0; itemlist[i].name; i++) {
		// pcpumib wins when it is set and smib is then not touched, so callers pass null for the
		// one they do not use. With pcpumib null, smib must point to a real block.
		unsigned long val = pcpumib ? snmp_fold_field(pcpumib, itemlist[i].entry) :
					      (unsigned long)atomic_long_read(smib + itemlist[i].entry);

		seq_printf(seq, "%-32s\t%lu\n", itemlist[i].name, val);
	}
}

static void snmp6_seq_show_item64(struct seq_file *seq, void __percpu *mib,
				  const struct snmp6_mib *itemlist)
{
	// The offset of syncp lets the fold find each CPU's update sequence, so that a machine that
	// loads a 64-bit counter in two halves does not print a half-updated value.
	for (int i = 0; itemlist[i].name; i++)
		seq_printf(seq, "%-32s\t%llu\n", itemlist[i].name,
			   (unsigned long long)snmp_fold_field64(mib, itemlist[i].entry,
								 offsetof(struct ipstats_mib, syncp)));
}

static int snmp6_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);

	snmp6_seq_show_item64(seq, net->mib.ipv6_statistics, snmp6_ipstats_list);
	snmp6_seq_show_item(seq, net->mib.icmpv6_statistics, nullptr, snmp6_icmp6_list);
	snmp6_seq_show_icmpv6msg(seq, net->mib.icmpv6msg_statistics->mibs);
	snmp6_seq_show_item(seq, net->mib.udp_stats_in6, nullptr, snmp6_udp6_list);
	snmp6_seq_show_item(seq, net->mib.udplite_stats_in6, nullptr, snmp6_udplite6_list);
	return 0;
}

static int snmp6_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, snmp6_seq_show);
}

// single_release_net matches single_open_net: it drops the namespace reference taken at open,
// which plain single_release would leave behind.
static const struct file_operations snmp6_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = snmp6_seq_open,
	.release = single_release_net,
};

static int sockstat6_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);

	unsigned int frag_mem = (unsigned int)sum_frag_mem_limit(&net->ipv6.frags);

	// STAND-IN: TCP over IPv6 is not built: it has no sockets.
	seq_printf(seq, "TCP6: inuse %d\n", 0);
	seq_printf(seq, "UDP6: inuse %d\n", sock_prot_inuse_get(net, &udpv6_prot));
	seq_printf(seq, "UDPLITE6: inuse %d\n", sock_prot_inuse_get(net, &udplitev6_prot));
	seq_printf(seq, "RAW6: inuse %d\n", sock_prot_inuse_get(net, &rawv6_prot));
	// The first figure is a flag, not a number of queues: 3000 bytes held prints "inuse 1 memory
	// 3000", and nothing held prints "inuse 0 memory 0".
	seq_printf(seq, "FRAG6: inuse %u memory %u\n", frag_mem ? 1u : 0u, frag_mem);
	return 0;
}

static int sockstat6_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, sockstat6_seq_show);
}

static const struct file_operations sockstat6_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sockstat6_seq_open,
	.release = single_release_net,
};

static int snmp6_dev_seq_show(struct seq_file *seq, void *)
{
	// The record single_open stored at open; the reference held by the open file keeps it valid
	// here.
	struct inet6_dev *idev = (struct inet6_dev *)seq->private_;

	seq_printf(seq, "%-32s\t%u\n", "ifIndex", (unsigned int)idev->dev->ifindex);
	snmp6_seq_show_item64(seq, idev->stats.ipv6, snmp6_ipstats_list);
	// An interface's ICMPv6 counters are atomics, so they go in as smib with a null pcpumib, the
	// reverse of the call in snmp6_seq_show.
	snmp6_seq_show_item(seq, nullptr, idev->stats.icmpv6dev->mibs, snmp6_icmp6_list);
	snmp6_seq_show_icmpv6msg(seq, idev->stats.icmpv6msgdev->mibs);
	return 0;
}

static int snmp6_dev_seq_open(struct inode *inode, struct file *file)
{
	struct inet6_dev *idev = (struct inet6_dev *)PDE_DATA(inode);
	int err;

	// The file may outlive the interface's IPv6 state; the record must not.
	in6_dev_hold(idev);
	err = single_open(file, snmp6_dev_seq_show, idev);
	// A failed open gets no release call, so the reference has to be dropped here. On success it
	// belongs to the open file until snmp6_dev_seq_release.
	if (err)
		in6_dev_put(idev);
	return err;
}

static int snmp6_dev_seq_release(struct inode *inode, struct file *file)
{
	// Fetched before single_release, which frees the seq_file that holds the pointer.
	struct inet6_dev *idev = (struct inet6_dev *)((struct seq_file *)file->private_data)->private_;
	int err = single_release(inode, file);

	in6_dev_put(idev);
	return err;
}

static const struct file_operations snmp6_dev_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = snmp6_dev_seq_open,
	.release = snmp6_dev_seq_release,
};

// ---- registration -----------------------------------------------------------------------------

int snmp6_register_dev(struct inet6_dev *idev)
{
	struct proc_dir_entry *p;
	struct net *net;

	if (!idev || !idev->dev)
		return -EINVAL;
	net = dev_net(idev->dev);
	// Null before ipv6_proc_init_net has made the directory and again after ipv6_proc_exit_net.
	if (!net->ipv6.proc_net_devsnmp6)
		return -ENOENT;
	p = proc_create_data(idev->dev->name, 0444, net->ipv6.proc_net_devsnmp6,
			     &snmp6_dev_seq_fops, idev);
	if (!p)
		return -ENOMEM;
	// Kept so that snmp6_unregister_dev can remove the entry without looking it up by name.
	idev->stats.proc_dir_entry = p;
	return 0;
}

int snmp6_unregister_dev(struct inet6_dev *idev)
{
	struct net *net = dev_net(idev->dev);

	if (!net->ipv6.proc_net_devsnmp6)
		return -ENOENT;
	if (!idev->stats.proc_dir_entry)
		return -EINVAL;
	proc_remove(idev->stats.proc_dir_entry);
	// Cleared so that a second unregister returns -EINVAL instead of removing the same entry
	// twice.
	idev->stats.proc_dir_entry = nullptr;
	return 0;
}

static int ipv6_proc_init_net(struct net *net)
{
	if (!proc_create("sockstat6", 0444, net->proc_net, &sockstat6_seq_fops))
		return -ENOMEM;
	if (!proc_create("snmp6", 0444, net->proc_net, &snmp6_seq_fops))
		goto proc_snmp6_fail;
	net->ipv6.proc_net_devsnmp6 = proc_mkdir("dev_snmp6", net->proc_net);
	if (!net->ipv6.proc_net_devsnmp6)
		goto proc_dev_snmp6_fail;
	return 0;

// The labels undo in reverse order and fall through: a failed mkdir removes "snmp6" and then
// "sockstat6", while a failed "snmp6" removes only "sockstat6". A new file needs its own label in
// this chain and its own removal in ipv6_proc_exit_net.
proc_dev_snmp6_fail:
	remove_proc_entry("snmp6", net->proc_net);
proc_snmp6_fail:
	remove_proc_entry("sockstat6", net->proc_net);
	return -ENOMEM;
}

static void ipv6_proc_exit_net(struct net *net)
{
	remove_proc_entry("sockstat6", net->proc_net);
	remove_proc_entry("dev_snmp6", net->proc_net);
	// From here on, snmp6_register_dev and snmp6_unregister_dev return -ENOENT for this namespace
	// rather than use the removed directory.
	net->ipv6.proc_net_devsnmp6 = nullptr;
	remove_proc_entry("snmp6", net->proc_net);
}

static struct pernet_operations ipv6_proc_ops = {
	.list = {},
	.init = ipv6_proc_init_net,
	.exit = ipv6_proc_exit_net,
	.exit_batch = NULL,
	.id = NULL,
	.size = 0,
};

int __init ipv6_misc_proc_init(void)
{
	// Runs ipv6_proc_init_net for the namespaces that already exist and later for each new one, so
	// its -ENOMEM can come back from here.
	return register_pernet_subsys(&ipv6_proc_ops);
}

void ipv6_misc_proc_exit(void)
{
	unregister_pernet_subsys(&ipv6_proc_ops);
}
