// Neighbour parameter sets, their /proc/sys/net/<family>/neigh/<device|default> files, proxy
// entries and the proxy queue.
//
// A table's default set is embedded in the table and heads `parms_list`; a device's set is a copy
// made when a protocol attaches to the device. A write to a default set's file reaches every
// device set of the namespace that never had that value written itself (`data_state`).
//
// Locks: `parms_list` and the proxy buckets change under the table lock (write, bottom halves
// off) and are read under it; the proxy queue has its own lock, taken in timer context by
// neigh_proxy_process. Parameter values are plain ints read without locks.
#include <net/neighbour.h>
#include <net/dst.h>
#include <norvo/export.h>
#include <norvo/jiffies.h>
#include <norvo/kernel.h>
#include <norvo/netdevice.h>
#include <norvo/printk.h>
#include <norvo/random.h>
#include <norvo/rcupdate.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/user_namespace.h>
#include <net/net_namespace.h>

extern "C" {

// ---- parameter sets -------------------------------------------------------------------------

struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	struct neigh_parms *p;

	p = (struct neigh_parms *)kmalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return NULL;
	memcpy(p, &tbl->parms, sizeof(*p));
	p->tbl = tbl;
	atomic_set(&p->refcnt, 1);
	p->reachable_time = neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
	p->dead = 0;
	dev_hold(dev);
	p->dev = dev;
	write_pnet(&p->net, dev_net(dev));
	p->sysctl_table = NULL;

	if (ops && ops->ndo_neigh_setup && ops->ndo_neigh_setup(dev, p)) {
		dev_put(dev);
		kfree(p);
		return NULL;
	}

	write_lock_bh(&tbl->lock);
	list_add(&p->list, &tbl->parms.list);
	write_unlock_bh(&tbl->lock);
	neigh_parms_data_state_cleanall(p);
	return p;
}
EXPORT_SYMBOL(neigh_parms_alloc);

static void neigh_rcu_free_parms(struct callback_head *head)
{
	struct neigh_parms *parms = container_of(head, struct neigh_parms, callback_head);

	neigh_parms_put(parms);
}

void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms)
{
	if (!parms || parms == &tbl->parms)
		return;
	write_lock_bh(&tbl->lock);
	list_del(&parms->list);
	parms->dead = 1;
	write_unlock_bh(&tbl->lock);
	if (parms->dev)
		dev_put(parms->dev);
	// Entries found under RCU-sched may still be taking a reference to the set.
	call_rcu_sched(&parms->callback_head, neigh_rcu_free_parms);
}
EXPORT_SYMBOL(neigh_parms_release);

// ---- sysctl files ---------------------------------------------------------------------------

static int zero;
static int int_max = INT_MAX;
static int unres_qlen_max = NEIGH_QUEUE_LEN_MAX;

struct neigh_sysctl_table {
	struct ctl_table_header *sysctl_header;
	struct ctl_table neigh_vars[NEIGH_VAR_MAX + 1];
};

// A file's entry carries its device in extra1 and its set in extra2; the index of the value is
// where its data sits in the set.
static struct net_device *neigh_ctl_dev(const struct ctl_table *ctl)
{
	return (struct net_device *)ctl->extra1;
}

static struct neigh_parms *neigh_ctl_parms(const struct ctl_table *ctl)
{
	return (struct neigh_parms *)ctl->extra2;
}

// The default set changed value `index`: every device set of the namespace in the same table
// that never set the value itself follows. A table's device sets are exactly the sets the
// protocol attached to the namespace's devices.
static void neigh_copy_dflt_parms(struct net *net, struct neigh_parms *p, int index)
{
	struct neigh_table *tbl = p->tbl;
	struct neigh_parms *dp;

	write_lock_bh(&tbl->lock);
	list_for_each_entry(dp, &tbl->parms_list, list) {
		if (dp == p || !dp->dev || !net_eq(neigh_parms_net(dp), net))
			continue;
		if (!test_bit(index, dp->data_state))
			dp->data[index] = p->data[index];
	}
	write_unlock_bh(&tbl->lock);
}

static void neigh_proc_update(struct ctl_table *ctl, int write)
{
	struct net_device *dev = neigh_ctl_dev(ctl);
	struct neigh_parms *p = neigh_ctl_parms(ctl);
	int index;

	if (!write || !p)
		return;
	index = (int)((int *)ctl->data - p->data);
	if (index < 0 || index >= NEIGH_VAR_DATA_MAX)
		return;
	set_bit(index, p->data_state);
	if (!dev)
		neigh_copy_dflt_parms(neigh_parms_net(p), p, index);
}

int neigh_proc_dointvec_zero_intmax(struct ctl_table *ctl, int write, void __user *buffer,
				    size_t *lenp, loff_t *ppos)
{
	struct ctl_table tmp = *ctl;
	int ret;

	tmp.extra1 = &zero;
	tmp.extra2 = &int_max;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (ret == 0)
		neigh_proc_update(ctl, write);
	return ret;
}

// "unres_qlen" is the byte limit seen in full-sized frames.
int neigh_proc_dointvec_unres_qlen(struct ctl_table *ctl, int write, void __user *buffer,
				   size_t *lenp, loff_t *ppos)
{
	struct ctl_table tmp = *ctl;
	int size;
	int ret;

	size = *(int *)ctl->data / NEIGH_SKB_UNIT;
	tmp.data = &size;
	tmp.extra1 = &zero;
	tmp.extra2 = &unres_qlen_max;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0)
		*(int *)ctl->data = size * NEIGH_SKB_UNIT;
	if (ret == 0)
		neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_dointvec(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
			loff_t *ppos)
{
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	if (ret == 0)
		neigh_proc_update(ctl, write);
	return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec);

int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write, void __user *buffer,
				size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);

	if (ret == 0)
		neigh_proc_update(ctl, write);
	return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec_jiffies);

int neigh_proc_dointvec_userhz_jiffies(struct ctl_table *ctl, int write, void __user *buffer,
				       size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_userhz_jiffies(ctl, write, buffer, lenp, ppos);

	if (ret == 0)
		neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write, void __user *buffer,
				   size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);

	if (ret == 0)
		neigh_proc_update(ctl, write);
	return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec_ms_jiffies);

int neigh_proc_base_reachable_time(struct ctl_table *ctl, int write, void __user *buffer,
				   size_t *lenp, loff_t *ppos)
{
	struct neigh_parms *p = neigh_ctl_parms(ctl);
	int ret;

	if (strcmp(ctl->procname, "base_reachable_time") == 0)
		ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	else if (strcmp(ctl->procname, "base_reachable_time_ms") == 0)
		ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	else
		ret = -1;

	// The randomised time follows a new base at once rather than at the next re-randomisation.
	if (write && ret == 0)
		p->reachable_time = neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
	return ret;
}

// The value behind each per-set file: the last three files are views of earlier values.
static const u8 neigh_sysctl_data_index[NEIGH_VAR_GC_INTERVAL] = {
	[NEIGH_VAR_MCAST_PROBES] = NEIGH_VAR_MCAST_PROBES,
	[NEIGH_VAR_UCAST_PROBES] = NEIGH_VAR_UCAST_PROBES,
	[NEIGH_VAR_APP_PROBES] = NEIGH_VAR_APP_PROBES,
	[NEIGH_VAR_MCAST_REPROBES] = NEIGH_VAR_MCAST_REPROBES,
	[NEIGH_VAR_RETRANS_TIME] = NEIGH_VAR_RETRANS_TIME,
	[NEIGH_VAR_BASE_REACHABLE_TIME] = NEIGH_VAR_BASE_REACHABLE_TIME,
	[NEIGH_VAR_DELAY_PROBE_TIME] = NEIGH_VAR_DELAY_PROBE_TIME,
	[NEIGH_VAR_GC_STALETIME] = NEIGH_VAR_GC_STALETIME,
	[NEIGH_VAR_QUEUE_LEN_BYTES] = NEIGH_VAR_QUEUE_LEN_BYTES,
	[NEIGH_VAR_PROXY_QLEN] = NEIGH_VAR_PROXY_QLEN,
	[NEIGH_VAR_ANYCAST_DELAY] = NEIGH_VAR_ANYCAST_DELAY,
	[NEIGH_VAR_PROXY_DELAY] = NEIGH_VAR_PROXY_DELAY,
	[NEIGH_VAR_LOCKTIME] = NEIGH_VAR_LOCKTIME,
	[NEIGH_VAR_QUEUE_LEN] = NEIGH_VAR_QUEUE_LEN_BYTES,
	[NEIGH_VAR_RETRANS_TIME_MS] = NEIGH_VAR_RETRANS_TIME,
	[NEIGH_VAR_BASE_REACHABLE_TIME_MS] = NEIGH_VAR_BASE_REACHABLE_TIME,
};

#define NEIGH_SYSCTL_ENTRY(attr, data_attr, name, mval, proc)                                \
	[NEIGH_VAR_##attr] = { .procname = name, .maxlen = sizeof(int), .mode = mval,        \
			       .proc_handler = proc }

#define NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(attr, name) \
	NEIGH_SYSCTL_ENTRY(attr, attr, name, 0644, neigh_proc_dointvec_zero_intmax)
#define NEIGH_SYSCTL_JIFFIES_ENTRY(attr, name) \
	NEIGH_SYSCTL_ENTRY(attr, attr, name, 0644, neigh_proc_dointvec_jiffies)
#define NEIGH_SYSCTL_USERHZ_JIFFIES_ENTRY(attr, name) \
	NEIGH_SYSCTL_ENTRY(attr, attr, name, 0644, neigh_proc_dointvec_userhz_jiffies)
#define NEIGH_SYSCTL_MS_JIFFIES_REUSED_ENTRY(attr, data_attr, name) \
	NEIGH_SYSCTL_ENTRY(attr, data_attr, name, 0644, neigh_proc_dointvec_ms_jiffies)
#define NEIGH_SYSCTL_UNRES_QLEN_REUSED_ENTRY(attr, data_attr, name) \
	NEIGH_SYSCTL_ENTRY(attr, data_attr, name, 0644, neigh_proc_dointvec_unres_qlen)

static const struct neigh_sysctl_table neigh_sysctl_template = {
	.sysctl_header = NULL,
	.neigh_vars = {
		NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(MCAST_PROBES, "mcast_solicit"),
		NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(UCAST_PROBES, "ucast_solicit"),
		NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(APP_PROBES, "app_solicit"),
		NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(MCAST_REPROBES, "mcast_resolicit"),
		NEIGH_SYSCTL_USERHZ_JIFFIES_ENTRY(RETRANS_TIME, "retrans_time"),
		NEIGH_SYSCTL_JIFFIES_ENTRY(BASE_REACHABLE_TIME, "base_reachable_time"),
		NEIGH_SYSCTL_JIFFIES_ENTRY(DELAY_PROBE_TIME, "delay_first_probe_time"),
		NEIGH_SYSCTL_JIFFIES_ENTRY(GC_STALETIME, "gc_stale_time"),
		NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(QUEUE_LEN_BYTES, "unres_qlen_bytes"),
		NEIGH_SYSCTL_ZERO_INTMAX_ENTRY(PROXY_QLEN, "proxy_qlen"),
		NEIGH_SYSCTL_USERHZ_JIFFIES_ENTRY(ANYCAST_DELAY, "anycast_delay"),
		NEIGH_SYSCTL_USERHZ_JIFFIES_ENTRY(PROXY_DELAY, "proxy_delay"),
		NEIGH_SYSCTL_USERHZ_JIFFIES_ENTRY(LOCKTIME, "locktime"),
		NEIGH_SYSCTL_UNRES_QLEN_REUSED_ENTRY(QUEUE_LEN, QUEUE_LEN_BYTES, "unres_qlen"),
		NEIGH_SYSCTL_MS_JIFFIES_REUSED_ENTRY(RETRANS_TIME_MS, RETRANS_TIME, "retrans_time_ms"),
		NEIGH_SYSCTL_MS_JIFFIES_REUSED_ENTRY(BASE_REACHABLE_TIME_MS, BASE_REACHABLE_TIME,
						     "base_reachable_time_ms"),
		[NEIGH_VAR_GC_INTERVAL] = { .procname = "gc_interval", .maxlen = sizeof(int),
					    .mode = 0644, .proc_handler = proc_dointvec_jiffies },
		[NEIGH_VAR_GC_THRESH1] = { .procname = "gc_thresh1", .maxlen = sizeof(int),
					   .mode = 0644, .proc_handler = proc_dointvec_minmax,
					   .extra1 = &zero, .extra2 = &int_max },
		[NEIGH_VAR_GC_THRESH2] = { .procname = "gc_thresh2", .maxlen = sizeof(int),
					   .mode = 0644, .proc_handler = proc_dointvec_minmax,
					   .extra1 = &zero, .extra2 = &int_max },
		[NEIGH_VAR_GC_THRESH3] = { .procname = "gc_thresh3", .maxlen = sizeof(int),
					   .mode = 0644, .proc_handler = proc_dointvec_minmax,
					   .extra1 = &zero, .extra2 = &int_max },
		[NEIGH_VAR_MAX] = {},
	},
};

// "net/%s/neigh/%s" with the longest device name fits with room to spare.
#define NEIGH_SYSCTL_PATH_MAX 44

int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, proc_handler *handler)
{
	struct net *net = neigh_parms_net(p);
	struct neigh_sysctl_table *t;
	const char *dev_name_source;
	char neigh_path[NEIGH_SYSCTL_PATH_MAX];
	const char *p_name;
	int i;

	t = (struct neigh_sysctl_table *)kmalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		goto err;
	memcpy(t, &neigh_sysctl_template, sizeof(*t));

	for (i = 0; i < NEIGH_VAR_GC_INTERVAL; i++) {
		t->neigh_vars[i].data = &p->data[neigh_sysctl_data_index[i]];
		t->neigh_vars[i].extra1 = dev;
		t->neigh_vars[i].extra2 = p;
	}

	if (dev) {
		dev_name_source = dev->name;
		// The table-wide values are not shown per device.
		memset(&t->neigh_vars[NEIGH_VAR_GC_INTERVAL], 0,
		       sizeof(t->neigh_vars[NEIGH_VAR_GC_INTERVAL]));
	} else {
		struct neigh_table *tbl = p->tbl;

		dev_name_source = "default";
		t->neigh_vars[NEIGH_VAR_GC_INTERVAL].data = &tbl->gc_interval;
		t->neigh_vars[NEIGH_VAR_GC_THRESH1].data = &tbl->gc_thresh1;
		t->neigh_vars[NEIGH_VAR_GC_THRESH2].data = &tbl->gc_thresh2;
		t->neigh_vars[NEIGH_VAR_GC_THRESH3].data = &tbl->gc_thresh3;
	}

	if (handler) {
		t->neigh_vars[NEIGH_VAR_RETRANS_TIME].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_RETRANS_TIME_MS].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = handler;
	} else {
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler =
			neigh_proc_base_reachable_time;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler =
			neigh_proc_base_reachable_time;
	}

	// Owners below the initial user namespace may not tune the table: nothing is shown.
	if (net->user_ns != &init_user_ns)
		t->neigh_vars[0].procname = NULL;

	switch (p->tbl->family) {
	case AF_INET:
		p_name = "ipv4";
		break;
	case AF_INET6:
		p_name = "ipv6";
		break;
	default:
		BUG();
	}

	snprintf(neigh_path, sizeof(neigh_path), "net/%s/neigh/%s", p_name, dev_name_source);
	t->sysctl_header = register_net_sysctl(net, neigh_path, t->neigh_vars);
	if (!t->sysctl_header)
		goto free;

	p->sysctl_table = t;
	return 0;

free:
	kfree(t);
err:
	return -ENOBUFS;
}
EXPORT_SYMBOL(neigh_sysctl_register);

void neigh_sysctl_unregister(struct neigh_parms *p)
{
	struct neigh_sysctl_table *t = (struct neigh_sysctl_table *)p->sysctl_table;

	if (t) {
		p->sysctl_table = NULL;
		unregister_net_sysctl_table(t->sysctl_header);
		kfree(t);
	}
}
EXPORT_SYMBOL(neigh_sysctl_unregister);

// ---- proxy entries --------------------------------------------------------------------------

u32 pneigh_hash(const void *pkey, int key_len)
{
	u32 hash_val = 0;

	// Keys shorter than a word contribute what they have; the rest reads as zero.
	if (key_len >= 4)
		memcpy(&hash_val, (const u8 *)pkey + key_len - 4, 4);
	else if (key_len > 0)
		memcpy(&hash_val, pkey, key_len);
	hash_val ^= (hash_val >> 16);
	hash_val ^= hash_val >> 8;
	hash_val ^= hash_val >> 4;
	hash_val &= PNEIGH_HASHMASK;
	return hash_val;
}

static struct pneigh_entry *__pneigh_lookup_1(struct pneigh_entry *n, struct net *net,
					      const void *pkey, int key_len,
					      struct net_device *dev)
{
	while (n) {
		if (!memcmp(n->key, pkey, key_len) && net_eq(pneigh_net(n), net) &&
		    (n->dev == dev || !n->dev))
			return n;
		n = n->next;
	}
	return NULL;
}

struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
				     struct net_device *dev)
{
	int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);

	return __pneigh_lookup_1(tbl->phash_buckets[hash_val], net, pkey, key_len, dev);
}
EXPORT_SYMBOL_GPL(__pneigh_lookup);

struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
				   struct net_device *dev, int creat)
{
	struct pneigh_entry *n;
	int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);

	read_lock_bh(&tbl->lock);
	n = __pneigh_lookup_1(tbl->phash_buckets[hash_val], net, pkey, key_len, dev);
	read_unlock_bh(&tbl->lock);

	if (n || !creat)
		return n;

	ASSERT_RTNL();

	n = (struct pneigh_entry *)kmalloc(sizeof(*n) + key_len, GFP_KERNEL);
	if (!n)
		return NULL;
	n->flags = 0;
	write_pnet(&n->net, net);
	memcpy(n->key, pkey, key_len);
	n->dev = dev;
	if (dev)
		dev_hold(dev);

	if (tbl->pconstructor && tbl->pconstructor(n)) {
		if (dev)
			dev_put(dev);
		kfree(n);
		return NULL;
	}

	write_lock_bh(&tbl->lock);
	n->next = tbl->phash_buckets[hash_val];
	tbl->phash_buckets[hash_val] = n;
	write_unlock_bh(&tbl->lock);
	return n;
}
EXPORT_SYMBOL(pneigh_lookup);

int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *pkey,
		  struct net_device *dev)
{
	struct pneigh_entry *n, **np;
	int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);

	write_lock_bh(&tbl->lock);
	for (np = &tbl->phash_buckets[hash_val]; (n = *np) != NULL; np = &n->next) {
		if (!memcmp(n->key, pkey, key_len) && n->dev == dev &&
		    net_eq(pneigh_net(n), net)) {
			*np = n->next;
			write_unlock_bh(&tbl->lock);
			if (tbl->pdestructor)
				tbl->pdestructor(n);
			if (n->dev)
				dev_put(n->dev);
			kfree(n);
			return 0;
		}
	}
	write_unlock_bh(&tbl->lock);
	return -ENOENT;
}

// ---- the proxy queue ------------------------------------------------------------------------

void pneigh_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;

	while ((skb = skb_dequeue(list)) != NULL) {
		dev_put(skb->dev);
		kfree_skb(skb);
	}
}

void neigh_proxy_process(unsigned long arg)
{
	struct neigh_table *tbl = (struct neigh_table *)arg;
	long sched_next = 0;
	unsigned long now = jiffies;
	struct sk_buff *skb, *n;

	spin_lock(&tbl->proxy_queue.lock);

	skb_queue_walk_safe(&tbl->proxy_queue, skb, n) {
		long tdif = (long)(NEIGH_CB(skb)->sched_next - now);

		if (tdif <= 0) {
			struct net_device *dev = skb->dev;

			__skb_unlink(skb, &tbl->proxy_queue);
			if (tbl->proxy_redo && netif_running(dev)) {
				rcu_read_lock();
				tbl->proxy_redo(skb);
				rcu_read_unlock();
			} else {
				kfree_skb(skb);
			}
			dev_put(dev);
		} else if (!sched_next || tdif < sched_next) {
			sched_next = tdif;
		}
	}
	del_timer(&tbl->proxy_timer);
	if (sched_next)
		mod_timer(&tbl->proxy_timer, jiffies + sched_next);
	spin_unlock(&tbl->proxy_queue.lock);
}

void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb)
{
	unsigned long now = jiffies;
	unsigned long sched_next = now;
	int delay = NEIGH_VAR(p, PROXY_DELAY);

	// The answer waits a random part of the proxy delay; without a positive delay there is
	// nothing to draw from (and nothing to divide by), so the request goes at the next run.
	if (delay > 0)
		sched_next += prandom_u32() % (u32)delay;

	if (tbl->proxy_queue.qlen > (u32)NEIGH_VAR(p, PROXY_QLEN)) {
		kfree_skb(skb);
		return;
	}

	NEIGH_CB(skb)->sched_next = sched_next;
	NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;

	spin_lock(&tbl->proxy_queue.lock);
	if (del_timer(&tbl->proxy_timer)) {
		if (time_before(tbl->proxy_timer.expires, sched_next))
			sched_next = tbl->proxy_timer.expires;
	}
	// The route may be gone by the time the timer sends the buffer on; it is looked up again.
	skb_dst_drop(skb);
	dev_hold(skb->dev);
	__skb_queue_tail(&tbl->proxy_queue, skb);
	mod_timer(&tbl->proxy_timer, sched_next);
	spin_unlock(&tbl->proxy_queue.lock);
}
EXPORT_SYMBOL(pneigh_enqueue);

} // extern "C"
