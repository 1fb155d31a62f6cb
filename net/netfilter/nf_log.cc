// Packet-filter logging: the registry of logging back-ends (per family and kind), each
// namespace's binding of one back-end per family (settings net.netfilter.nf_log.N and
// /proc/net/netfilter/nf_log), and the line buffer back-ends compose a log line in.
//
// `loggers` and the bindings are written under nf_log_mutex and read under RCU (nf_log_packet
// runs in softirq context too). A back-end may go away once nf_log_unregister returned: it
// clears the back-end's slots and every binding to it, then waits for a grace period.
// The emergency line buffer is exclusive; its holder keeps bottom halves disabled.
#include <norvo/kernel.h>
#include <norvo/lockdep.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/module.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
#include <norvo/proc_fs.h>
#include <norvo/rcupdate.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/umh.h>
#include <norvo/bottom_half.h>
#include <norvo/fs.h>
#include <asm/cmpxchg.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_log.h>
#include "nf_internal.h"

static const struct nf_logger __rcu *loggers[NFPROTO_NUMPROTO][NF_LOG_TYPE_MAX];
static DEFINE_MUTEX(nf_log_mutex);

#define nft_log_dereference(logger) rcu_dereference_protected(logger, lockdep_is_held(&nf_log_mutex))

// The registered logger of `pf` whose name `str` begins with (either case); kinds in order.
// Under nf_log_mutex.
static const struct nf_logger *__find_logger(int pf, const char *str)
{
	lockdep_assert_held(&nf_log_mutex);
	for (int i = 0; i < NF_LOG_TYPE_MAX; i++) {
		const struct nf_logger *log = nft_log_dereference(loggers[pf][i]);

		if (log && !strncasecmp(str, log->name, strlen(log->name)))
			return log;
	}
	return NULL;
}

// ---- registry ----

int nf_log_register(u8 pf, struct nf_logger *logger)
{
	int i, ret = 0;

	if (pf >= NFPROTO_NUMPROTO || (unsigned int)logger->type >= NF_LOG_TYPE_MAX)
		return -EINVAL;

	mutex_lock(&nf_log_mutex);
	if (pf == NFPROTO_UNSPEC) {
		// Every family or none.
		for (i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++) {
			if (rcu_access_pointer(loggers[i][logger->type])) {
				ret = -EEXIST;
				goto unlock;
			}
		}
		for (i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++)
			rcu_assign_pointer(loggers[i][logger->type], logger);
	} else {
		if (rcu_access_pointer(loggers[pf][logger->type])) {
			ret = -EEXIST;
			goto unlock;
		}
		rcu_assign_pointer(loggers[pf][logger->type], logger);
	}
unlock:
	mutex_unlock(&nf_log_mutex);
	return ret;
}
EXPORT_SYMBOL(nf_log_register);

void nf_log_unregister(struct nf_logger *logger)
{
	struct net *net;
	int i;

	mutex_lock(&nf_log_mutex);
	for (i = 0; i < NFPROTO_NUMPROTO; i++) {
		if (rcu_access_pointer(loggers[i][logger->type]) == logger)
			RCU_INIT_POINTER(loggers[i][logger->type], NULL);
	}
	// A binding must not outlive the back-end it names: nf_log_packet would call into it.
	rcu_read_lock();
	for_each_net_rcu(net) {
		struct nf_net *nf = nf_pernet(net);

		for (i = 0; i < NFPROTO_NUMPROTO; i++) {
			if (rcu_access_pointer(nf->nf_loggers[i]) == logger)
				RCU_INIT_POINTER(nf->nf_loggers[i], NULL);
		}
	}
	rcu_read_unlock();
	mutex_unlock(&nf_log_mutex);
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_log_unregister);

// ---- bindings ----

void nf_log_set(struct net *net, u8 pf, const struct nf_logger *logger)
{
	struct nf_net *nf = nf_pernet(net);

	if (pf == NFPROTO_UNSPEC || pf >= NFPROTO_NUMPROTO)
		return;
	mutex_lock(&nf_log_mutex);
	if (!nft_log_dereference(nf->nf_loggers[pf]))
		rcu_assign_pointer(nf->nf_loggers[pf], logger);
	mutex_unlock(&nf_log_mutex);
}
EXPORT_SYMBOL(nf_log_set);

void nf_log_unset(struct net *net, const struct nf_logger *logger)
{
	struct nf_net *nf = nf_pernet(net);

	mutex_lock(&nf_log_mutex);
	for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
		if (nft_log_dereference(nf->nf_loggers[i]) == logger)
			RCU_INIT_POINTER(nf->nf_loggers[i], NULL);
	}
	mutex_unlock(&nf_log_mutex);
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_log_unset);

int nf_log_bind_pf(struct net *net, u8 pf, const struct nf_logger *logger)
{
	struct nf_net *nf = nf_pernet(net);

	if (pf >= NFPROTO_NUMPROTO)
		return -EINVAL;
	mutex_lock(&nf_log_mutex);
	if (!__find_logger(pf, logger->name)) {
		mutex_unlock(&nf_log_mutex);
		return -ENOENT;
	}
	rcu_assign_pointer(nf->nf_loggers[pf], logger);
	mutex_unlock(&nf_log_mutex);
	return 0;
}
EXPORT_SYMBOL(nf_log_bind_pf);

void nf_log_unbind_pf(struct net *net, u8 pf)
{
	struct nf_net *nf = nf_pernet(net);

	if (pf >= NFPROTO_NUMPROTO)
		return;
	mutex_lock(&nf_log_mutex);
	RCU_INIT_POINTER(nf->nf_loggers[pf], NULL);
	mutex_unlock(&nf_log_mutex);
}
EXPORT_SYMBOL(nf_log_unbind_pf);

// ---- back-end modules ----

static bool nf_log_slot_valid(int pf, enum nf_log_type type)
{
	return pf >= 0 && pf < NFPROTO_NUMPROTO && (unsigned int)type < NF_LOG_TYPE_MAX;
}

void nf_logger_request_module(int pf, enum nf_log_type type)
{
	if (nf_log_slot_valid(pf, type) && !rcu_access_pointer(loggers[pf][type]))
		request_module("nf-logger-%u-%u", pf, type);
}
EXPORT_SYMBOL_GPL(nf_logger_request_module);

int nf_logger_find_get(int pf, enum nf_log_type type)
{
	const struct nf_logger *logger;
	int ret = -ENOENT;

	if (!nf_log_slot_valid(pf, type))
		return -EINVAL;
	if (!rcu_access_pointer(loggers[pf][type]))
		request_module("nf-logger-%u-%u", pf, type);

	rcu_read_lock();
	logger = rcu_dereference(loggers[pf][type]);
	if (logger && try_module_get(logger->me))
		ret = 0;
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL_GPL(nf_logger_find_get);

void nf_logger_put(int pf, enum nf_log_type type)
{
	const struct nf_logger *logger;

	if (!nf_log_slot_valid(pf, type))
		return;
	rcu_read_lock();
	logger = rcu_dereference(loggers[pf][type]);
	// The reference keeps the module, and with it its registration: an empty slot here is a
	// put without a get.
	if (!WARN_ON_ONCE(!logger))
		module_put(logger->me);
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(nf_logger_put);

// ---- logging a packet ----

void nf_log_packet(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		   const struct net_device *in, const struct net_device *out,
		   const struct nf_loginfo *loginfo, const char *fmt, ...)
{
	const struct nf_logger *logger;
	char prefix[NF_LOG_PREFIXLEN];
	va_list args;

	// Rules come from user space; a family or kind beyond the tables logs nothing.
	if (pf >= NFPROTO_NUMPROTO || (loginfo && loginfo->type >= NF_LOG_TYPE_MAX))
		return;
	rcu_read_lock();
	if (loginfo)
		logger = rcu_dereference(loggers[pf][loginfo->type]);
	else
		logger = rcu_dereference(nf_pernet(net)->nf_loggers[pf]);
	if (logger) {
		va_start(args, fmt);
		vsnprintf(prefix, sizeof(prefix), fmt, args);
		va_end(args);
		logger->logfn(net, pf, hooknum, skb, in, out, loginfo, prefix);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_log_packet);

void nf_log_trace(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		  const struct net_device *in, const struct net_device *out, const char *fmt, ...)
{
	const struct nf_logger *logger;
	char prefix[NF_LOG_PREFIXLEN];
	va_list args;

	if (pf >= NFPROTO_NUMPROTO)
		return;
	rcu_read_lock();
	logger = rcu_dereference(nf_pernet(net)->nf_loggers[pf]);
	if (logger) {
		va_start(args, fmt);
		vsnprintf(prefix, sizeof(prefix), fmt, args);
		va_end(args);
		logger->logfn(net, pf, hooknum, skb, in, out, NULL, prefix);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_log_trace);

// ---- the line buffer ----

static struct nf_log_buf emergency;
static struct nf_log_buf *emergency_ptr = &emergency;

struct nf_log_buf *nf_log_buf_open(void)
{
	struct nf_log_buf *m = (struct nf_log_buf *)kmalloc(sizeof(*m), GFP_ATOMIC);

	if (unlikely(!m)) {
		local_bh_disable();
		do {
			m = xchg(&emergency_ptr, (struct nf_log_buf *)NULL);
		} while (!m);
	}
	m->count = 0;
	return m;
}
EXPORT_SYMBOL_GPL(nf_log_buf_open);

int nf_log_buf_add(struct nf_log_buf *m, const char *f, ...)
{
	va_list args;
	int len;

	if (likely(m->count < S_SIZE)) {
		va_start(args, f);
		len = vsnprintf(m->buf + m->count, S_SIZE - m->count, f, args);
		va_end(args);
		if (likely(m->count + len < S_SIZE)) {
			m->count += len;
			return 0;
		}
	}
	m->count = S_SIZE;
	printk_once(KERN_ERR "netfilter please increase S_SIZE\n");
	return -1;
}
EXPORT_SYMBOL_GPL(nf_log_buf_add);

void nf_log_buf_close(struct nf_log_buf *m)
{
	m->buf[m->count] = 0;
	printk("%s\n", m->buf);

	if (likely(m != &emergency)) {
		kfree(m);
	} else {
		smp_store_release(&emergency_ptr, m);
		local_bh_enable();
	}
}
EXPORT_SYMBOL_GPL(nf_log_buf_close);

// ---- /proc/net/netfilter/nf_log ----

static void *seq_start(struct seq_file *, loff_t *pos)
{
	mutex_lock(&nf_log_mutex);
	if (*pos >= NFPROTO_NUMPROTO)
		return NULL;
	return pos;
}

static void *seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	if (*pos >= NFPROTO_NUMPROTO)
		return NULL;
	return pos;
}

static void seq_stop(struct seq_file *, void *)
{
	mutex_unlock(&nf_log_mutex);
}

static int seq_show(struct seq_file *s, void *v)
{
	loff_t *pos = (loff_t *)v;
	struct nf_net *nf = nf_pernet(seq_file_net(s));
	const struct nf_logger *logger;
	bool first = true;

	logger = nft_log_dereference(nf->nf_loggers[*pos]);
	if (!logger)
		seq_printf(s, "%2lld NONE (", *pos);
	else
		seq_printf(s, "%2lld %s (", *pos, logger->name);
	if (seq_has_overflowed(s))
		return -ENOSPC;

	for (int i = 0; i < NF_LOG_TYPE_MAX; i++) {
		logger = nft_log_dereference(loggers[*pos][i]);
		if (!logger)
			continue;
		seq_printf(s, "%s%s", first ? "" : ",", logger->name);
		first = false;
		if (seq_has_overflowed(s))
			return -ENOSPC;
	}
	seq_puts(s, ")\n");
	return seq_has_overflowed(s) ? -ENOSPC : 0;
}

static const struct seq_operations nflog_seq_ops = {
	.start = seq_start,
	.stop = seq_stop,
	.next = seq_next,
	.show = seq_show,
};

static int nflog_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &nflog_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations nflog_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = nflog_open,
	.release = seq_release_net,
};

// ---- net.netfilter.nf_log.N ----

static char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
static struct ctl_table nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];

// extra1: the family; extra2: the namespace.
static int nf_log_proc_dostring(struct ctl_table *table, int write, void __user *buffer,
				size_t *lenp, loff_t *ppos)
{
	int tindex = (int)(unsigned long)table->extra1;
	struct net *net = (struct net *)table->extra2;
	struct nf_net *nf = nf_pernet(net);
	const struct nf_logger *logger;
	char buf[NFLOGGER_NAME_LEN];
	struct ctl_table tmp = *table;
	int r;

	if (write) {
		// The text arrives from user space: taken through the string handler, which stops
		// at the end of the first line and always terminates it.
		memset(buf, 0, sizeof(buf));
		tmp.data = buf;
		tmp.maxlen = sizeof(buf);
		r = proc_dostring(&tmp, write, buffer, lenp, ppos);
		if (r)
			return r;
		if (!strcmp(buf, "NONE")) {
			nf_log_unbind_pf(net, (u8)tindex);
			return 0;
		}
		mutex_lock(&nf_log_mutex);
		logger = __find_logger(tindex, buf);
		if (!logger) {
			mutex_unlock(&nf_log_mutex);
			return -ENOENT;
		}
		rcu_assign_pointer(nf->nf_loggers[tindex], logger);
		mutex_unlock(&nf_log_mutex);
		return 0;
	}

	mutex_lock(&nf_log_mutex);
	logger = nft_log_dereference(nf->nf_loggers[tindex]);
	tmp.data = (void *)(logger ? logger->name : "NONE");
	tmp.maxlen = NFLOGGER_NAME_LEN;
	r = proc_dostring(&tmp, write, buffer, lenp, ppos);
	mutex_unlock(&nf_log_mutex);
	return r;
}

static int netfilter_log_sysctl_init(struct net *net)
{
	struct nf_net *nf = nf_pernet(net);
	struct ctl_table *table = nf_log_sysctl_table;
	int i;

	if (net != &init_net) {
		table = (struct ctl_table *)kmalloc(sizeof(nf_log_sysctl_table), GFP_KERNEL);
		if (!table)
			goto err_alloc;
		memcpy(table, nf_log_sysctl_table, sizeof(nf_log_sysctl_table));
	}
	for (i = 0; i < NFPROTO_NUMPROTO; i++)
		table[i].extra2 = net;

	nf->nf_log_dir_header = register_net_sysctl(net, "net/netfilter/nf_log", table);
	if (!nf->nf_log_dir_header)
		goto err_reg;
	return 0;

err_reg:
	if (net != &init_net)
		kfree(table);
err_alloc:
	return -ENOMEM;
}

static void netfilter_log_sysctl_exit(struct net *net)
{
	struct nf_net *nf = nf_pernet(net);
	struct ctl_table *table = nf->nf_log_dir_header->ctl_table_arg;

	unregister_net_sysctl_table(nf->nf_log_dir_header);
	if (net != &init_net)
		kfree(table);
}

static int nf_log_net_init(struct net *net)
{
	struct nf_net *nf = nf_pernet(net);

	if (!proc_create("nf_log", 0444, nf->proc_netfilter, &nflog_file_ops))
		return -ENOMEM;
	if (netfilter_log_sysctl_init(net) < 0) {
		remove_proc_entry("nf_log", nf->proc_netfilter);
		return -ENOMEM;
	}
	return 0;
}

static void nf_log_net_exit(struct net *net)
{
	netfilter_log_sysctl_exit(net);
	remove_proc_entry("nf_log", nf_pernet(net)->proc_netfilter);
}

static struct pernet_operations nf_log_net_ops = {
	.init = nf_log_net_init,
	.exit = nf_log_net_exit,
};

int __init netfilter_log_init(void)
{
	for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
		snprintf(nf_log_sysctl_fnames[i], sizeof(nf_log_sysctl_fnames[i]), "%d", i);
		nf_log_sysctl_table[i] = (struct ctl_table){
			.procname = nf_log_sysctl_fnames[i],
			.data = NULL,
			.maxlen = NFLOGGER_NAME_LEN,
			.mode = 0644,
			.proc_handler = nf_log_proc_dostring,
			.extra1 = (void *)(unsigned long)i,
		};
	}
	return register_pernet_subsys(&nf_log_net_ops);
}
