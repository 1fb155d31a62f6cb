// The net.ipv4 tables: the global one (ipv4_table, registered once for the initial namespace)
// and the per-namespace one (ipv4_net_table, copied for every other namespace with its data
// moved into that namespace's IPv4 state), with the handlers of the knobs that need their own.
//
// Plain integer knobs are written by their generic handler and read without a lock by their
// users. The local port range and the ping group range are pairs that readers must see
// together: they are written under their sequence lock and read consistently under it.
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <net/net_namespace.h>
#include <net/inetpeer.h>
#include <net/request_sock.h>
#include <net/inet_timewait_sock.h>
#include <norvo/sysctl.h>
#include <norvo/tcp.h>
#include <net/tcp.h>
#include <norvo/uidgid.h>
#include <norvo/user_namespace.h>
#include <norvo/cred.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include "tcp_metrics.h"

// ---- knobs of the IP layers ---------------------------------------------------------------

int sysctl_ip_default_ttl = 64;
EXPORT_SYMBOL(sysctl_ip_default_ttl);
int sysctl_ip_dynaddr;
EXPORT_SYMBOL(sysctl_ip_dynaddr);
int sysctl_ip_early_demux = 1;
EXPORT_SYMBOL(sysctl_ip_early_demux);

// ---- bounds -------------------------------------------------------------------------------

static int zero;
// Limits are int objects because proc_dointvec_minmax reads extra1 and extra2 through int
// pointers. An entry passes the address of one of these, or NULL to leave that side open.
static int one = 1;
static int four = 4;
static int thirty_one = 31;
static int minus_thirty_one = -31;
static int tcp_retr1_max = 255;
// A TTL of 0 is refused because such a packet may not be forwarded; 255 is the largest value the
// 8-bit header field holds.
static int ip_ttl_min = 1;
static int ip_ttl_max = 255;
static int tcp_syn_retries_min = 1;
static int tcp_syn_retries_max = 127;
static int gso_max_segs = 65535;
// Port 0 falls below the minimum, since in a bind it means "choose a port" and cannot itself be
// part of the range.
static int ip_local_port_range_min[] = { 1, 1 };
static int ip_local_port_range_max[] = { 65535, 65535 };
static int ip_ping_group_range_min[] = { 0, 0 };
// The ping handler parses group ids through an int array, so the ceiling is the largest positive
// int, not the full unsigned range of gid_t.
static int ip_ping_group_range_max[] = { 2147483647, 2147483647 };

// ---- handlers -----------------------------------------------------------------------------

// The namespace whose field an entry of the per-namespace table points at.
static struct net *net_of_data(void *data, size_t offset)
{
	// Steps back from the field to the start of its struct net. This works for a copied table too,
	// because ipv4_sysctl_init_net moves data by the distance between the two namespaces and the
	// field's offset stays the same. The offset must be that of the very field the table entry
	// points at; any other gives a bogus namespace.
	return (struct net *)((char *)data - offset);
}

// The caller has already checked the pair; nothing is validated here.
static void set_local_port_range(struct net *net, const int range[2])
{
	// The sequence lock makes a reader that overlaps the two stores retry, so it never pairs an
	// old low end with a new high end. Bottom halves stay off meanwhile: a softirq reader on this
	// CPU would otherwise spin on a writer it had itself interrupted.
	write_seqlock_bh(&net->ipv4.ip_local_ports.lock);
	net->ipv4.ip_local_ports.range[0] = range[0];
	net->ipv4.ip_local_ports.range[1] = range[1];
	write_sequnlock_bh(&net->ipv4.ip_local_ports.lock);
}

// Works on a private copy of the pair: load it, let the generic handler print or parse it, then
// publish it only if the whole write was good.
static int ipv4_local_port_range(struct ctl_table *table, int write, void __user *buffer,
				 size_t *lenp, loff_t *ppos)
{
	struct net *net = net_of_data(table->data, offsetof(struct net, ipv4.ip_local_ports.range));
	int range[2];
	struct ctl_table tmp = {
		.procname = table->procname,
		.data = range,
		.maxlen = sizeof(range),
		.mode = table->mode,
		.extra1 = &ip_local_port_range_min,
		.extra2 = &ip_local_port_range_max,
	};
	int ret;

	// Loaded for writes as well as reads: a write of one number replaces only the low end. With
	// 32768 60999 in force, writing 40000 yields 40000 60999.
	inet_get_local_port_range(net, &range[0], &range[1]);
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	// The bounds test each number alone, so 60000 50000 gets past the parser and is refused only
	// here, with the old range kept. Equal ends are accepted and leave a single port.
	if (write && ret == 0) {
		// An empty range would leave automatic binding nothing to choose from.
		if (range[1] < range[0])
			ret = -EINVAL;
		else
			set_local_port_range(net, range);
	}
	return ret;
}

// Reads the pair through table->data; the namespace is needed only to find the lock. The loop
// starts over if a writer got in between: going from 1 0 to 100 200, a torn read could return 1
// 200 and let in groups that neither setting allows.
static void inet_get_ping_group_range_table(struct ctl_table *table, kgid_t *low, kgid_t *high)
{
	kgid_t *data = (kgid_t *)table->data;
	struct net *net = net_of_data(table->data, offsetof(struct net, ipv4.ping_group_range.range));
	unsigned int seq;

	do {
		seq = read_seqbegin(&net->ipv4.ping_group_range.lock);
		*low = data[0];
		*high = data[1];
	} while (read_seqretry(&net->ipv4.ping_group_range.lock, seq));
}

// Takes kernel ids, already translated from the writer's user namespace. Both are stored under the
// lock that inet_get_ping_group_range_table retries on.
static void set_ping_group_range(struct ctl_table *table, kgid_t low, kgid_t high)
{
	kgid_t *data = (kgid_t *)table->data;
	struct net *net = net_of_data(table->data, offsetof(struct net, ipv4.ping_group_range.range));

	write_seqlock(&net->ipv4.ping_group_range.lock);
	data[0] = low;
	data[1] = high;
	write_sequnlock(&net->ipv4.ping_group_range.lock);
}

// Same scheme as the port range, with a translation on each side: the stored ids are kernel-wide,
// while the text holds ids as the calling task's user namespace numbers them.
static int ipv4_ping_group_range(struct ctl_table *table, int write, void __user *buffer,
				 size_t *lenp, loff_t *ppos)
{
	struct user_namespace *user_ns = current_user_ns();
	int range[2];
	kgid_t low, high;
	struct ctl_table tmp = {
		.procname = table->procname,
		.data = range,
		.maxlen = sizeof(range),
		.mode = table->mode,
		.extra1 = &ip_ping_group_range_min,
		.extra2 = &ip_ping_group_range_max,
	};
	int ret;

	inet_get_ping_group_range_table(table, &low, &high);
	// The munged form never fails: a group with no mapping in the caller's namespace is shown as
	// the overflow group id. The same stored pair can therefore read differently from two user
	// namespaces.
	range[0] = (int)from_kgid_munged(user_ns, low);
	range[1] = (int)from_kgid_munged(user_ns, high);
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		// An id without a mapping in the writer's namespace becomes an invalid kgid, which the
		// test below catches.
		low = make_kgid(user_ns, (gid_t)range[0]);
		high = make_kgid(user_ns, (gid_t)range[1]);
		// An unmapped or inverted pair closes ping sockets to everyone.
		if (!gid_valid(low) || !gid_valid(high) || gid_lt(high, low)) {
			// Low 1 and high 0 is a range no group can fall into. The write still returns success:
			// 200 100 is accepted, and 1 0 is what gets stored.
			low = make_kgid(&init_user_ns, 1);
			high = make_kgid(&init_user_ns, 0);
		}
		// Reached with either the requested pair or the closed one, so an invalid kgid is never
		// stored.
		set_ping_group_range(table, low, high);
	}
	return ret;
}

// The entry has no data of its own; the name passes through a local buffer, and the get and set
// functions deal with the real default.
static int proc_tcp_congestion_control(struct ctl_table *ctl, int write, void __user *buffer,
				       size_t *lenp, loff_t *ppos)
{
	char val[TCP_CA_NAME_MAX];
	struct ctl_table tbl = {
		.procname = ctl->procname,
		.data = val,
		.maxlen = TCP_CA_NAME_MAX,
		.mode = ctl->mode,
	};
	int ret;

	tcp_get_default_congestion_control(val);
	ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	// The setter sees the name only if it was copied in without error, and its result becomes the
	// result of the write, so a refused name is reported to the writer.
	if (write && ret == 0)
		ret = tcp_set_default_congestion_control(val);
	return ret;
}

// Size in bytes of the text buffer for a list of algorithm names. The handlers take it from the
// heap, as the kernel stack is too small for buffers like this.
#define TCP_CA_BUF_MAX 2048

// Builds the list afresh on each call. Nothing is parsed back, which fits the 0444 mode of its
// table entry.
static int proc_tcp_available_congestion_control(struct ctl_table *ctl, int write,
						 void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table tbl = {
		.procname = ctl->procname,
		.data = NULL,
		.maxlen = TCP_CA_BUF_MAX,
		.mode = ctl->mode,
	};
	int ret;

	tbl.data = kmalloc(tbl.maxlen, GFP_USER);
	if (!tbl.data)
		return -ENOMEM;
	// Filled before proc_dostring, which then copies out as much as the reader asked for.
	tcp_get_available_congestion_control((char *)tbl.data, TCP_CA_BUF_MAX);
	ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	kfree(tbl.data);
	return ret;
}

// Unlike the available list, this one can be written: the text replaces the current list in the
// buffer and is then handed to the setter whole.
static int proc_allowed_congestion_control(struct ctl_table *ctl, int write, void __user *buffer,
					   size_t *lenp, loff_t *ppos)
{
	struct ctl_table tbl = {
		.procname = ctl->procname,
		.data = NULL,
		.maxlen = TCP_CA_BUF_MAX,
		.mode = ctl->mode,
	};
	int ret;

	tbl.data = kmalloc(tbl.maxlen, GFP_USER);
	if (!tbl.data)
		return -ENOMEM;
	tcp_get_allowed_congestion_control((char *)tbl.data, tbl.maxlen);
	ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	// The setter's error is kept in ret and returned after the buffer is freed, so the free below
	// must stay on the common path.
	if (write && ret == 0)
		ret = tcp_set_allowed_congestion_control((char *)tbl.data);
	kfree(tbl.data);
	return ret;
}

// Room for the key as text: four groups of eight hex digits and three dashes make 35 characters,
// 36 with the terminating NUL.
#define TCP_FASTOPEN_KEY_TEXT 42

// Shows the key as four hex words and installs a new one from the same format. The current key is
// formatted on writes too, before the user's text overwrites it in the buffer.
static int proc_tcp_fastopen_key(struct ctl_table *ctl, int write, void __user *buffer,
				 size_t *lenp, loff_t *ppos)
{
	struct ctl_table tbl = {
		.procname = ctl->procname,
		.data = NULL,
		.maxlen = TCP_FASTOPEN_KEY_TEXT,
		.mode = ctl->mode,
	};
	struct tcp_fastopen_context *ctxt;
	// Holds 16 bytes; TCP_FASTOPEN_KEY_LENGTH must not exceed that, since the copy below uses it
	// as its length.
	u32 user_key[4];
	int ret;

	tbl.data = kmalloc(tbl.maxlen, GFP_KERNEL);
	if (!tbl.data)
		return -ENOMEM;

	// The context can be replaced at any time, so the key is copied out inside the read section.
	// Formatting and the copy to user space come after it, because the latter may sleep and an RCU
	// reader may not.
	rcu_read_lock();
	ctxt = rcu_dereference(tcp_fastopen_ctx);
	if (ctxt)
		memcpy(user_key, ctxt->key, TCP_FASTOPEN_KEY_LENGTH);
	else
		memset(user_key, 0, sizeof(user_key));
	rcu_read_unlock();
	// The words are printed as host-order numbers, so the same key bytes give different text on
	// little-endian and big-endian machines.
	snprintf((char *)tbl.data, tbl.maxlen, "%08x-%08x-%08x-%08x", user_key[0], user_key[1],
		 user_key[2], user_key[3]);
	ret = proc_dostring(&tbl, write, buffer, lenp, ppos);

	if (write && ret == 0) {
		// All four words must be present, but leading zeros may be left out: 1-2-3-4 is accepted.
		// A failed scan may already have changed some words of user_key; that is only the local
		// copy, and the key in use stays.
		if (sscanf((char *)tbl.data, "%x-%x-%x-%x", &user_key[0], &user_key[1],
			   &user_key[2], &user_key[3]) != 4) {
			ret = -EINVAL;
			goto bad_key;
		}
		// Draw the random key first, unpublished, so that a later first listener does
		// not replace the key written here.
		tcp_fastopen_init_key_once(false);
		ret = tcp_fastopen_reset_cipher(user_key, TCP_FASTOPEN_KEY_LENGTH);
	}
// Success, a plain read and a malformed key all end here, so the buffer is freed once on each
// path.
bad_key:
	pr_debug("proc FO key set 0x%x-%x-%x-%x <- 0x%s: %u\n", user_key[0], user_key[1],
		 user_key[2], user_key[3], (char *)tbl.data, ret);
	kfree(tbl.data);
	return ret;
}

// ---- the tables ---------------------------------------------------------------------------

#define INTVEC(name, var, handler)                                                           \
	{ .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644,             \
	  .proc_handler = handler }
// The variable is handled as exactly one int through its address, so it must be of that size.
// Either limit may be NULL.
#define INTMINMAX(name, var, lo, hi)                                                         \
	{ .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644,             \
	  .proc_handler = proc_dointvec_minmax, .extra1 = lo, .extra2 = hi }

// The data pointers lead to globals, so one value serves the whole host. Entries with NULL data
// rely on their own handler. With the jiffies handlers the file shows seconds while the variable
// holds ticks: writing 60 to tcp_fin_timeout stores 60 * HZ. The empty entry ends the table.
static struct ctl_table ipv4_table[] = {
	INTVEC("tcp_timestamps", sysctl_tcp_timestamps, proc_dointvec),
	INTVEC("tcp_window_scaling", sysctl_tcp_window_scaling, proc_dointvec),
	INTVEC("tcp_sack", sysctl_tcp_sack, proc_dointvec),
	INTVEC("tcp_retrans_collapse", sysctl_tcp_retrans_collapse, proc_dointvec),
	INTMINMAX("ip_default_ttl", sysctl_ip_default_ttl, &ip_ttl_min, &ip_ttl_max),
	INTMINMAX("tcp_syn_retries", sysctl_tcp_syn_retries, &tcp_syn_retries_min,
		  &tcp_syn_retries_max),
	INTVEC("tcp_synack_retries", sysctl_tcp_synack_retries, proc_dointvec),
	INTVEC("tcp_max_orphans", sysctl_tcp_max_orphans, proc_dointvec),
	INTVEC("tcp_max_tw_buckets", tcp_death_row.sysctl_max_tw_buckets, proc_dointvec),
	INTVEC("ip_early_demux", sysctl_ip_early_demux, proc_dointvec),
	INTVEC("ip_dynaddr", sysctl_ip_dynaddr, proc_dointvec),
	INTVEC("tcp_keepalive_time", sysctl_tcp_keepalive_time, proc_dointvec_jiffies),
	INTVEC("tcp_keepalive_probes", sysctl_tcp_keepalive_probes, proc_dointvec),
	INTVEC("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies),
	INTMINMAX("tcp_retries1", sysctl_tcp_retries1, NULL, &tcp_retr1_max),
	INTVEC("tcp_retries2", sysctl_tcp_retries2, proc_dointvec),
	INTVEC("tcp_fin_timeout", sysctl_tcp_fin_timeout, proc_dointvec_jiffies),
	INTVEC("tcp_syncookies", sysctl_tcp_syncookies, proc_dointvec),
	INTVEC("tcp_fastopen", sysctl_tcp_fastopen, proc_dointvec),
	{ .procname = "tcp_fastopen_key", .data = NULL, .maxlen = TCP_FASTOPEN_KEY_TEXT,
	  .mode = 0600, .proc_handler = proc_tcp_fastopen_key },
	INTVEC("tcp_tw_recycle", tcp_death_row.sysctl_tw_recycle, proc_dointvec),
	INTVEC("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow, proc_dointvec),
	INTVEC("tcp_stdurg", sysctl_tcp_stdurg, proc_dointvec),
	INTVEC("tcp_rfc1337", sysctl_tcp_rfc1337, proc_dointvec),
	INTVEC("tcp_max_syn_backlog", sysctl_max_syn_backlog, proc_dointvec),
	INTVEC("igmp_max_memberships", sysctl_igmp_max_memberships, proc_dointvec),
	INTVEC("igmp_max_msf", sysctl_igmp_max_msf, proc_dointvec),
	INTMINMAX("igmp_qrv", sysctl_igmp_qrv, &one, NULL),
	INTVEC("inet_peer_threshold", inet_peer_threshold, proc_dointvec),
	INTVEC("inet_peer_minttl", inet_peer_minttl, proc_dointvec_jiffies),
	INTVEC("inet_peer_maxttl", inet_peer_maxttl, proc_dointvec_jiffies),
	INTVEC("tcp_orphan_retries", sysctl_tcp_orphan_retries, proc_dointvec),
	INTVEC("tcp_fack", sysctl_tcp_fack, proc_dointvec),
	INTVEC("tcp_reordering", sysctl_tcp_reordering, proc_dointvec),
	INTVEC("tcp_max_reordering", sysctl_tcp_max_reordering, proc_dointvec),
	INTVEC("tcp_dsack", sysctl_tcp_dsack, proc_dointvec),
	{ .procname = "tcp_mem", .data = &sysctl_tcp_mem, .maxlen = sizeof(sysctl_tcp_mem),
	  .mode = 0644, .proc_handler = proc_doulongvec_minmax },
	{ .procname = "tcp_wmem", .data = &sysctl_tcp_wmem, .maxlen = sizeof(sysctl_tcp_wmem),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &one },
	{ .procname = "tcp_notsent_lowat", .data = &sysctl_tcp_notsent_lowat,
	  .maxlen = sizeof(sysctl_tcp_notsent_lowat), .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "tcp_rmem", .data = &sysctl_tcp_rmem, .maxlen = sizeof(sysctl_tcp_rmem),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &one },
	INTVEC("tcp_app_win", sysctl_tcp_app_win, proc_dointvec),
	INTMINMAX("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, &minus_thirty_one, &thirty_one),
	INTVEC("tcp_tw_reuse", sysctl_tcp_tw_reuse, proc_dointvec),
	INTVEC("tcp_frto", sysctl_tcp_frto, proc_dointvec),
	INTVEC("tcp_low_latency", sysctl_tcp_low_latency, proc_dointvec),
	INTVEC("tcp_no_metrics_save", sysctl_tcp_nometrics_save, proc_dointvec),
	INTVEC("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf, proc_dointvec),
	INTVEC("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor, proc_dointvec),
	{ .procname = "tcp_congestion_control", .data = NULL, .maxlen = TCP_CA_NAME_MAX,
	  .mode = 0644, .proc_handler = proc_tcp_congestion_control },
	INTVEC("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows,
	       proc_dointvec),
	INTVEC("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes, proc_dointvec),
	INTVEC("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit, proc_dointvec),
	INTVEC("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle, proc_dointvec),
	{ .procname = "tcp_available_congestion_control", .data = NULL, .maxlen = TCP_CA_BUF_MAX,
	  .mode = 0444, .proc_handler = proc_tcp_available_congestion_control },
	{ .procname = "tcp_allowed_congestion_control", .data = NULL, .maxlen = TCP_CA_BUF_MAX,
	  .mode = 0644, .proc_handler = proc_allowed_congestion_control },
	INTVEC("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts, proc_dointvec),
	INTVEC("tcp_thin_dupack", sysctl_tcp_thin_dupack, proc_dointvec),
	INTMINMAX("tcp_early_retrans", sysctl_tcp_early_retrans, &zero, &four),
	INTMINMAX("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, &zero, &gso_max_segs),
	INTMINMAX("tcp_autocorking", sysctl_tcp_autocorking, &zero, &one),
	INTVEC("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies),
	INTMINMAX("icmp_msgs_per_sec", sysctl_icmp_msgs_per_sec, &zero, NULL),
	INTMINMAX("icmp_msgs_burst", sysctl_icmp_msgs_burst, &zero, NULL),
	{ .procname = "udp_mem", .data = &sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem),
	  .mode = 0644, .proc_handler = proc_doulongvec_minmax },
	INTMINMAX("udp_rmem_min", sysctl_udp_rmem_min, &one, NULL),
	INTMINMAX("udp_wmem_min", sysctl_udp_wmem_min, &one, NULL),
	{},
};

// Takes a field of init_net.ipv4, not a free variable: the address must lie inside init_net for
// the move to another namespace to work.
#define NETVEC(name, field, handler)                                                         \
	{ .procname = name, .data = &init_net.ipv4.field, .maxlen = sizeof(int), .mode = 0644, \
	  .proc_handler = handler }

// Serves the initial namespace directly and is the template for the others. Every data pointer
// must lead into init_net; a NULL or a global's address would be shifted along with the rest and
// point at unrelated memory. The reserved ports entry holds the address of the bitmap pointer, and
// its maxlen counts bits, not bytes.
static struct ctl_table ipv4_net_table[] = {
	NETVEC("icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all, proc_dointvec),
	NETVEC("icmp_echo_ignore_broadcasts", sysctl_icmp_echo_ignore_broadcasts, proc_dointvec),
	NETVEC("icmp_ignore_bogus_error_responses", sysctl_icmp_ignore_bogus_error_responses,
	       proc_dointvec),
	NETVEC("icmp_errors_use_inbound_ifaddr", sysctl_icmp_errors_use_inbound_ifaddr,
	       proc_dointvec),
	NETVEC("icmp_ratelimit", sysctl_icmp_ratelimit, proc_dointvec_ms_jiffies),
	NETVEC("icmp_ratemask", sysctl_icmp_ratemask, proc_dointvec),
	{ .procname = "ping_group_range", .data = &init_net.ipv4.ping_group_range.range,
	  .maxlen = sizeof(init_net.ipv4.ping_group_range.range), .mode = 0644,
	  .proc_handler = ipv4_ping_group_range },
	NETVEC("tcp_ecn", sysctl_tcp_ecn, proc_dointvec),
	{ .procname = "ip_local_port_range", .data = &init_net.ipv4.ip_local_ports.range,
	  .maxlen = sizeof(init_net.ipv4.ip_local_ports.range), .mode = 0644,
	  .proc_handler = ipv4_local_port_range },
	{ .procname = "ip_local_reserved_ports", .data = &init_net.ipv4.sysctl_local_reserved_ports,
	  .maxlen = 65536, .mode = 0644, .proc_handler = proc_do_large_bitmap },
	NETVEC("ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc, proc_dointvec),
	NETVEC("ip_forward_use_pmtu", sysctl_ip_fwd_use_pmtu, proc_dointvec),
	NETVEC("ip_nonlocal_bind", sysctl_ip_nonlocal_bind, proc_dointvec),
	NETVEC("fwmark_reflect", sysctl_fwmark_reflect, proc_dointvec),
	NETVEC("tcp_fwmark_accept", sysctl_tcp_fwmark_accept, proc_dointvec),
	NETVEC("tcp_mtu_probing", sysctl_tcp_mtu_probing, proc_dointvec),
	NETVEC("tcp_base_mss", sysctl_tcp_base_mss, proc_dointvec),
	NETVEC("tcp_probe_threshold", sysctl_tcp_probe_threshold, proc_dointvec),
	NETVEC("tcp_probe_interval", sysctl_tcp_probe_interval, proc_dointvec),
	{},
};
// Breaks the build when an entry is added or removed, a reminder to check that the new one can be
// moved between namespaces. The extra one is the empty terminator.
static_assert(ARRAY_SIZE(ipv4_net_table) == 19 + 1);

// ---- registration -------------------------------------------------------------------------

int ipv4_sysctl_init_net(struct net *net)
{
	// The initial namespace registers the static table itself, as its pointers are already right.
	struct ctl_table *table = ipv4_net_table;

	if (!net_eq(net, &init_net)) {
		size_t i;

		// The copy includes the terminator, which the loop below then skips: its NULL data must
		// stay as it is.
		table = (struct ctl_table *)kmalloc(sizeof(ipv4_net_table), GFP_KERNEL);
		if (!table)
			goto err_alloc;
		memcpy(table, ipv4_net_table, sizeof(ipv4_net_table));
		// Each entry points into the initial namespace's state; the copy points at the
		// same field of this one.
		for (i = 0; i < ARRAY_SIZE(ipv4_net_table) - 1; i++)
			table[i].data = (char *)table[i].data - (char *)&init_net + (char *)net;
	}

	// The header is kept in the namespace because ipv4_sysctl_exit_net needs it, both to
	// unregister and to find the table again.
	net->ipv4.ipv4_hdr = register_net_sysctl(net, "net/ipv4", table);
	if (!net->ipv4.ipv4_hdr)
		goto err_reg;

	// One bit per port, 8192 bytes in all, zeroed so that a new namespace starts with no port
	// reserved.
	net->ipv4.sysctl_local_reserved_ports =
		(unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
	if (!net->ipv4.sysctl_local_reserved_ports)
		goto err_ports;
	return 0;

// The labels undo the steps in reverse and fall through: a bitmap failure unregisters first, then
// frees the table the registration was using.
err_ports:
	unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
err_reg:
	// Only a copy came from kmalloc; the initial namespace's table is static and must not be
	// freed.
	if (!net_eq(net, &init_net))
		kfree(table);
err_alloc:
	return -ENOMEM;
}
EXPORT_SYMBOL(ipv4_sysctl_init_net);

void ipv4_sysctl_exit_net(struct net *net)
{
	struct ctl_table *table;

	kfree(net->ipv4.sysctl_local_reserved_ports);
	net->ipv4.sysctl_local_reserved_ports = NULL;
	// Fetched before unregistering, since the header must not be used afterwards. The copy has no
	// other pointer kept in the namespace.
	table = net->ipv4.ipv4_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
	net->ipv4.ipv4_hdr = NULL;
	// Freed last, when the sysctl tree no longer refers to it. Comparing with the static table
	// tells a copy from the original without looking at the namespace.
	if (table != ipv4_net_table)
		kfree(table);
}
EXPORT_SYMBOL(ipv4_sysctl_exit_net);

// No id and a size of 0 ask for no private per-namespace storage: the state lives in struct net
// itself.
static struct pernet_operations ipv4_sysctl_ops = {
	.list = {},
	.init = ipv4_sysctl_init_net,
	.exit = ipv4_sysctl_exit_net,
	.exit_batch = NULL,
	.id = NULL,
	.size = 0,
};

static struct ctl_table_header *ipv4_table_hdr;

// The global table goes in first. Registering the operations then runs ipv4_sysctl_init_net for
// the namespaces that already exist, the initial one included, and later for each new one.
int __init sysctl_ipv4_init(void)
{
	ipv4_table_hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_table);
	if (!ipv4_table_hdr)
		return -ENOMEM;
	// If that fails, the global table is withdrawn again, so either both tables are set up or
	// neither is. The caller gets -ENOMEM whatever the actual error was.
	if (register_pernet_subsys(&ipv4_sysctl_ops)) {
		unregister_net_sysctl_table(ipv4_table_hdr);
		ipv4_table_hdr = NULL;
		return -ENOMEM;
	}
	return 0;
}
device_initcall(sysctl_ipv4_init);
