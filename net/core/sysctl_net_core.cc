// The net.core tunables: a global table seen from the initial namespace only, and "somaxconn"
// in every namespace. The flow table behind rps_sock_flow_entries is replaced under its own
// mutex and read under RCU; flow_limit_table_len and the per-CPU flow-limit tables change under
// flow_limit_update_mutex.
#include <net/sock.h>
#include <norvo/netdevice.h>
#include <net/net_namespace.h>
#include <norvo/sysctl.h>
#include <norvo/vmalloc.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/random.h>
#include <norvo/ratelimit.h>
#include <norvo/log2.h>
#include <norvo/cpumask.h>
#include <norvo/user_namespace.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <net/pkt_sched.h>

// Room for 256 full-sized packets with their buffer overhead.
#define SK_WMEM_MAX 163840
#define SK_RMEM_MAX 163840

int sysctl_wmem_max = SK_WMEM_MAX;
int sysctl_rmem_max = SK_RMEM_MAX;
int sysctl_wmem_default = SK_WMEM_MAX;
int sysctl_rmem_default = SK_RMEM_MAX;
int sysctl_optmem_max = 10240;
int sysctl_tstamp_allow_data = 1;
unsigned int sysctl_net_busy_read;
unsigned int sysctl_net_busy_poll;
EXPORT_SYMBOL(sysctl_wmem_max);
EXPORT_SYMBOL(sysctl_rmem_max);
EXPORT_SYMBOL(sysctl_optmem_max);

// Tunables of the receive path; the device core reads them.
int weight_p = 64;
int netdev_max_backlog = 1000;
int netdev_tstamp_prequeue = 1;
int netdev_budget = 300;
int net_msg_warn;
int netdev_flow_limit_table_len = 4096;


static int zero;
static int one = 1;
static int min_sndbuf = SOCK_MIN_SNDBUF;
static int min_rcvbuf = SOCK_MIN_RCVBUF;

// ---- receive-side-scaling key -------------------------------------------------------------------

#define NETDEV_RSS_KEY_LEN 52
u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
extern "C" void netdev_rss_key_fill(void *buffer, size_t len);

static int proc_do_rss_key(struct ctl_table *, int write, void __user *buffer, size_t *lenp,
			   loff_t *ppos)
{
	struct ctl_table fake_table = {};
	char buf[NETDEV_RSS_KEY_LEN * 3];
	char *p = buf;
	u8 key[NETDEV_RSS_KEY_LEN];

	// The key is made once, at its first use, by whichever of its users comes first.
	netdev_rss_key_fill(key, sizeof(key));
	for (int i = 0; i < NETDEV_RSS_KEY_LEN; i++)
		p += snprintf(p, buf + sizeof(buf) - p, i ? ":%02x" : "%02x", key[i]);
	fake_table.data = buf;
	fake_table.maxlen = sizeof(buf);
	return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

// ---- flow steering table ------------------------------------------------------------------------

// The largest table: beyond this the entry count would not fit the hash bits left over.
#define RPS_MAX_ENTRIES (1U << 29)

struct rps_sock_flow_table *rps_sock_flow_table; // (r) RCU; replaced under sock_flow_mutex
u32 rps_cpu_mask;
int rps_needed;
int netif_rx_queue_only; // (w) netif_rx_queue_only_lock

// The flow-table handler and the receive-queue maps change rps_needed under different locks:
// each update reads both settings afresh under this lock, so the one made after the last
// change of either leaves the word right.
static DEFINE_SPINLOCK(netif_rx_queue_only_lock);

void netif_rx_queue_only_update(void)
{
	spin_lock(&netif_rx_queue_only_lock);
	WRITE_ONCE(netif_rx_queue_only,
		   READ_ONCE(rps_needed) != 0 || READ_ONCE(netdev_max_backlog) < 2);
	spin_unlock(&netif_rx_queue_only_lock);
}

static int netdev_max_backlog_sysctl(struct ctl_table *table, int write, void __user *buffer,
				     size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);

	if (write)
		netif_rx_queue_only_update();
	return ret;
}

static DEFINE_MUTEX(sock_flow_mutex);

static int rps_sock_flow_sysctl(struct ctl_table *table, int write, void __user *buffer,
				size_t *lenp, loff_t *ppos)
{
	unsigned int orig_size, size;
	int ret;
	struct ctl_table tmp = {
		.procname = NULL,
		.data = &size,
		.maxlen = sizeof(size),
		.mode = table->mode,
	};
	struct rps_sock_flow_table *orig_sock_table, *sock_table;

	mutex_lock(&sock_flow_mutex);
	orig_sock_table = rcu_dereference_protected(rps_sock_flow_table,
						    lockdep_is_held(&sock_flow_mutex));
	size = orig_size = orig_sock_table ? orig_sock_table->mask + 1 : 0;
	ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		if (size) {
			// A negative size reads as a huge unsigned one: refused, never rounded.
			if (size > RPS_MAX_ENTRIES) {
				mutex_unlock(&sock_flow_mutex);
				return -EINVAL;
			}
			size = roundup_pow_of_two(size);
			if (size != orig_size) {
				sock_table = (struct rps_sock_flow_table *)vmalloc(
					RPS_SOCK_FLOW_TABLE_SIZE(size));
				if (!sock_table) {
					mutex_unlock(&sock_flow_mutex);
					return -ENOMEM;
				}
				rps_cpu_mask = roundup_pow_of_two(nr_cpu_ids) - 1;
				sock_table->mask = size - 1;
			} else {
				sock_table = orig_sock_table;
			}
			for (unsigned int i = 0; i < size; i++)
				sock_table->ents[i] = RPS_NO_CPU;
		} else {
			sock_table = NULL;
		}
		if (sock_table != orig_sock_table) {
			rcu_assign_pointer(rps_sock_flow_table, sock_table);
			if (sock_table)
				rps_needed++;
			if (orig_sock_table)
				rps_needed--;
			netif_rx_queue_only_update();
			if (orig_sock_table) {
				synchronize_rcu();
				vfree(orig_sock_table);
			}
		}
	}
	mutex_unlock(&sock_flow_mutex);
	return ret;
}

// ---- flow limits --------------------------------------------------------------------------------

static DEFINE_MUTEX(flow_limit_update_mutex);

static int flow_limit_table_len_sysctl(struct ctl_table *table, int write, void __user *buffer,
				       size_t *lenp, loff_t *ppos)
{
	unsigned int old, *ptr = (unsigned int *)table->data;
	int ret;

	mutex_lock(&flow_limit_update_mutex);
	old = *ptr;
	ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write && !is_power_of_2(*ptr)) {
		*ptr = old;
		ret = -EINVAL;
	}
	mutex_unlock(&flow_limit_update_mutex);
	return ret;
}

// Each CPU's flow-limit table is swapped here and read by that CPU's enqueue under RCU, so a
// table taken away is freed only after a grace period.
static int flow_limit_cpu_sysctl(struct ctl_table *, int write, void __user *buffer, size_t *lenp,
				 loff_t *ppos)
{
	struct sd_flow_limit *cur;
	struct softnet_data *sd;
	cpumask_var_t mask;
	int i, len, ret = 0;

	if (write) {
		ret = cpumask_parse_user((const char __user *)buffer, *lenp, mask);
		if (ret)
			return ret;

		mutex_lock(&flow_limit_update_mutex);
		len = sizeof(*cur) + netdev_flow_limit_table_len;
		for_each_possible_cpu(i) {
			sd = &per_cpu(softnet_data, i);
			cur = rcu_dereference_protected(sd->flow_limit,
							lockdep_is_held(&flow_limit_update_mutex));
			if (cur && !cpumask_test_cpu(i, mask)) {
				RCU_INIT_POINTER(sd->flow_limit, nullptr);
				synchronize_rcu();
				kfree(cur);
			} else if (!cur && cpumask_test_cpu(i, mask)) {
				cur = (struct sd_flow_limit *)kzalloc(len, GFP_KERNEL);
				if (!cur) {
					// Tables already added or removed stay so.
					ret = -ENOMEM;
					goto write_unlock;
				}
				cur->num_buckets = netdev_flow_limit_table_len;
				rcu_assign_pointer(sd->flow_limit, cur);
			}
		}
write_unlock:
		mutex_unlock(&flow_limit_update_mutex);
	} else {
		char kbuf[128];

		if (*ppos || !*lenp) {
			*lenp = 0;
			goto done;
		}

		cpumask_clear(mask);
		rcu_read_lock();
		for_each_possible_cpu(i) {
			sd = &per_cpu(softnet_data, i);
			if (rcu_dereference(sd->flow_limit))
				cpumask_set_cpu(i, mask);
		}
		rcu_read_unlock();

		len = min(sizeof(kbuf) - 1, *lenp);
		len = scnprintf(kbuf, len, "%*pb", nr_cpu_ids, cpumask_bits(mask));
		if (!len) {
			*lenp = 0;
			goto done;
		}
		if (len < (int)*lenp)
			kbuf[len++] = '\n';
		if (copy_to_user(buffer, kbuf, len)) {
			ret = -EFAULT;
			goto done;
		}
		*lenp = len;
		*ppos += len;
	}

done:
	return ret;
}

// ---- message rate limit -------------------------------------------------------------------------

// message_cost is shown and written in seconds, kept in jiffies.
static int message_cost_sysctl(struct ctl_table *table, int write, void __user *buffer,
			       size_t *lenp, loff_t *ppos)
{
	return proc_dointvec_jiffies(table, write, buffer, lenp, ppos);
}

// ---- default queueing discipline ---------------------------------------------------------------

// The name is copied out of and back into the scheduler's own record: the scheduler alone decides
// what a name stands for, and a refused name leaves the default as it was.
static int set_default_qdisc(struct ctl_table *, int write, void __user *buffer, size_t *lenp,
			     loff_t *ppos)
{
	char id[IFNAMSIZ];
	struct ctl_table tbl = { .data = id, .maxlen = IFNAMSIZ };
	int ret;

	qdisc_get_default(id, IFNAMSIZ);
	ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	if (write && ret == 0)
		ret = qdisc_set_default(id);
	return ret;
}

static struct ctl_table net_core_table[] = {
	{ .procname = "wmem_max", .data = &sysctl_wmem_max, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf },
	{ .procname = "rmem_max", .data = &sysctl_rmem_max, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &min_rcvbuf },
	{ .procname = "wmem_default", .data = &sysctl_wmem_default, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf },
	{ .procname = "rmem_default", .data = &sysctl_rmem_default, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &min_rcvbuf },
	{ .procname = "dev_weight", .data = &weight_p, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "netdev_max_backlog", .data = &netdev_max_backlog, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = netdev_max_backlog_sysctl },
	{ .procname = "netdev_rss_key", .data = &netdev_rss_key, .maxlen = sizeof(int),
	  .mode = 0444, .proc_handler = proc_do_rss_key },
	{ .procname = "netdev_tstamp_prequeue", .data = &netdev_tstamp_prequeue,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "message_cost", .data = &net_ratelimit_state.interval, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = message_cost_sysctl },
	{ .procname = "message_burst", .data = &net_ratelimit_state.burst, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "optmem_max", .data = &sysctl_optmem_max, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "tstamp_allow_data", .data = &sysctl_tstamp_allow_data, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one },
	{ .procname = "rps_sock_flow_entries", .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = rps_sock_flow_sysctl },
	{ .procname = "flow_limit_cpu_bitmap", .mode = 0644, .proc_handler = flow_limit_cpu_sysctl },
	{ .procname = "flow_limit_table_len", .data = &netdev_flow_limit_table_len,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = flow_limit_table_len_sysctl },
	{ .procname = "busy_poll", .data = &sysctl_net_busy_poll, .maxlen = sizeof(unsigned int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "busy_read", .data = &sysctl_net_busy_read, .maxlen = sizeof(unsigned int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "default_qdisc", .maxlen = IFNAMSIZ, .mode = 0644,
	  .proc_handler = set_default_qdisc },
	{ .procname = "netdev_budget", .data = &netdev_budget, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "warnings", .data = &net_msg_warn, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{},
};

static struct ctl_table netns_core_table[] = {
	{ .procname = "somaxconn", .data = &init_net.core.sysctl_somaxconn, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &zero },
	{},
};

static int sysctl_core_net_init(struct net *net)
{
	struct ctl_table *tbl = netns_core_table;

	net->core.sysctl_somaxconn = SOMAXCONN;
	if (!net_eq(net, &init_net)) {
		tbl = (struct ctl_table *)kmalloc(sizeof(netns_core_table), GFP_KERNEL);
		if (!tbl)
			goto err_dup;
		memcpy(tbl, netns_core_table, sizeof(netns_core_table));
		tbl[0].data = &net->core.sysctl_somaxconn;
		// Owners below the initial user namespace cannot change it: nothing is exported.
		if (net->user_ns != &init_user_ns)
			tbl[0].procname = NULL;
	}
	net->core.sysctl_hdr = register_net_sysctl(net, "net/core", tbl);
	if (!net->core.sysctl_hdr)
		goto err_reg;
	return 0;

err_reg:
	if (tbl != netns_core_table)
		kfree(tbl);
err_dup:
	return -ENOMEM;
}

static void sysctl_core_net_exit(struct net *net)
{
	struct ctl_table *tbl = net->core.sysctl_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->core.sysctl_hdr);
	BUG_ON(tbl == netns_core_table);
	kfree(tbl);
}

static struct pernet_operations sysctl_core_ops = {
	.init = sysctl_core_net_init,
	.exit = sysctl_core_net_exit,
};

static int __init sysctl_core_init(void)
{
	register_net_sysctl(&init_net, "net/core", net_core_table);
	return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);
