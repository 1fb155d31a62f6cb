// The flow cache: per namespace and per CPU, the object the IPsec policy engine resolved for a
// flow (key, family, direction). Entries go stale in bulk when the namespace's generation moves,
// individually when their object's check fails, in bulk again when a CPU's table grows past its
// high watermark, and all at once every 10 minutes when the CPU draws a new hash seed.
//
// Each CPU touches only its own table, with bottom halves off, so lookups take no lock; other
// CPUs' tables are changed by asking those CPUs (flush tasklet, reseed flag). Entries leaving a
// table go to the namespace's garbage list (flow_cache_gc_lock, bottom halves off) and are freed,
// with their objects' holds, by a work item. Flushes are serialised by flow_flush_sem and hold
// CPU hot-plug off.
#include <net/flow.h>
#include <net/net_namespace.h>
#include <norvo/slab.h>
#include <norvo/percpu.h>
#include <norvo/cpu.h>
#include <norvo/smp.h>
#include <norvo/jhash.h>
#include <norvo/random.h>
#include <norvo/completion.h>
#include <norvo/bottom_half.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/bug.h>

struct flow_cache_entry {
	union {
		struct hlist_node hlist; // in its CPU's table
		struct list_head gc_list; // on the namespace's garbage list
	} u;
	struct net *net;
	u16 family;
	u8 dir;
	u32 genid;
	struct flowi key;
	struct flow_cache_object *object;
};
static_assert(sizeof(struct flow_cache_entry) == 84);

struct flow_flush_info {
	struct flow_cache *cache;
	atomic_t cpuleft;
	struct completion completion;
};

typedef u32 flow_compare_t;

#define FLOW_CACHE_HASH_SHIFT 10
// The seed is redrawn every 10 minutes, so that a remote party cannot learn it and aim its
// flows at one chain.
#define FLOW_CACHE_RESEED_TICKS (600 * HZ)

static struct kmem_cache *flow_cachep;

static struct netns_xfrm *flow_cache_xfrm(struct flow_cache *fc)
{
	return container_of(fc, struct netns_xfrm, flow_cache_global);
}

static unsigned int flow_cache_hash_size(const struct flow_cache *fc)
{
	return 1u << fc->hash_shift;
}

static void flow_cache_new_hashrnd(unsigned long arg)
{
	struct flow_cache *fc = (struct flow_cache *)arg;
	int i;

	for_each_possible_cpu(i)
		per_cpu_ptr(fc->percpu, i)->hash_rnd_recalc = 1;
	mod_timer(&fc->rnd_timer, jiffies + FLOW_CACHE_RESEED_TICKS);
}

static int flow_entry_valid(struct flow_cache_entry *fle, struct netns_xfrm *xfrm)
{
	if (atomic_read(&xfrm->flow_cache_genid) != (int)fle->genid)
		return 0;
	if (fle->object && !fle->object->ops->check(fle->object))
		return 0;
	return 1;
}

static void flow_entry_kill(struct flow_cache_entry *fle)
{
	if (fle->object)
		fle->object->ops->delete_(fle->object);
	kmem_cache_free(flow_cachep, fle);
}

static void flow_cache_gc_task(struct work_struct *work)
{
	struct list_head gc_list;
	struct flow_cache_entry *fce, *n;
	struct netns_xfrm *xfrm = container_of(work, struct netns_xfrm, flow_cache_gc_work);

	INIT_LIST_HEAD(&gc_list);
	spin_lock_bh(&xfrm->flow_cache_gc_lock);
	list_splice_tail_init(&xfrm->flow_cache_gc_list, &gc_list);
	spin_unlock_bh(&xfrm->flow_cache_gc_lock);

	list_for_each_entry_safe(fce, n, &gc_list, u.gc_list)
		flow_entry_kill(fce);
}

static void flow_cache_queue_garbage(struct flow_cache_percpu *fcp, int deleted,
				     struct list_head *gc_list, struct netns_xfrm *xfrm)
{
	if (deleted) {
		fcp->hash_count -= deleted;
		spin_lock_bh(&xfrm->flow_cache_gc_lock);
		list_splice_tail(gc_list, &xfrm->flow_cache_gc_list);
		spin_unlock_bh(&xfrm->flow_cache_gc_lock);
		schedule_work(&xfrm->flow_cache_gc_work);
	}
}

// Keeps the first shrink_to valid entries of every chain (the newest: entries are added at
// the head) and hands the rest to the garbage list. Runs on the table's own CPU with bottom
// halves off, or for a dead CPU.
static void __flow_cache_shrink(struct flow_cache *fc, struct flow_cache_percpu *fcp,
				int shrink_to)
{
	struct flow_cache_entry *fle;
	struct hlist_node *tmp;
	struct list_head gc_list;
	int deleted = 0;
	struct netns_xfrm *xfrm = flow_cache_xfrm(fc);

	INIT_LIST_HEAD(&gc_list);
	for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++) {
		int saved = 0;

		hlist_for_each_entry_safe(fle, tmp, &fcp->hash_table[i], u.hlist) {
			if (saved < shrink_to && flow_entry_valid(fle, xfrm)) {
				saved++;
			} else {
				deleted++;
				hlist_del(&fle->u.hlist);
				list_add_tail(&fle->u.gc_list, &gc_list);
			}
		}
	}
	flow_cache_queue_garbage(fcp, deleted, &gc_list, xfrm);
}

static void flow_cache_shrink(struct flow_cache *fc, struct flow_cache_percpu *fcp)
{
	int shrink_to = fc->low_watermark / (int)flow_cache_hash_size(fc);

	__flow_cache_shrink(fc, fcp, shrink_to);
}

static void flow_new_hash_rnd(struct flow_cache *fc, struct flow_cache_percpu *fcp)
{
	get_random_bytes(&fcp->hash_rnd, sizeof(u32));
	fcp->hash_rnd_recalc = 0;
	// Entries were placed under the old seed: none may stay.
	__flow_cache_shrink(fc, fcp, 0);
}

static u32 flow_hash_code(struct flow_cache *fc, struct flow_cache_percpu *fcp,
			  const struct flowi *key, size_t keysize)
{
	const u32 *k = (const u32 *)key;
	const u32 length = keysize * sizeof(flow_compare_t) / sizeof(u32);

	return jhash2(k, length, fcp->hash_rnd) & (flow_cache_hash_size(fc) - 1);
}

// Keys are compared as whole words: callers zero their keys, padding included.
static int flow_key_compare(const struct flowi *key1, const struct flowi *key2, size_t keysize)
{
	const flow_compare_t *k1 = (const flow_compare_t *)key1;
	const flow_compare_t *k2 = (const flow_compare_t *)key2;

	for (size_t i = 0; i < keysize; i++)
		if (k1[i] != k2[i])
			return 1;
	return 0;
}

// Key size in words of each cached family; 0 = the family is not cached.
static size_t flow_key_size(u16 family)
{
	switch (family) {
	case AF_INET:
		return sizeof(struct flowi4) / sizeof(flow_compare_t);
	case AF_INET6:
		return sizeof(struct flowi6) / sizeof(flow_compare_t);
	case AF_DECnet:
		return sizeof(struct flowidn) / sizeof(flow_compare_t);
	}
	return 0;
}

struct flow_cache_object *flow_cache_lookup(struct net *net, const struct flowi *key, u16 family,
					    u8 dir, flow_resolve_t resolver, void *ctx)
{
	struct flow_cache *fc = &net->xfrm.flow_cache_global;
	struct flow_cache_percpu *fcp;
	struct flow_cache_entry *fle, *tfle;
	struct flow_cache_object *flo;
	size_t keysize;
	unsigned int hash;

	local_bh_disable();
	fcp = this_cpu_ptr(fc->percpu);

	fle = NULL;
	flo = NULL;

	keysize = flow_key_size(family);
	if (!keysize)
		goto nocache;

	// A CPU whose table could not be made still answers, without caching.
	if (!fcp->hash_table)
		goto nocache;

	if (fcp->hash_rnd_recalc)
		flow_new_hash_rnd(fc, fcp);

	hash = flow_hash_code(fc, fcp, key, keysize);
	hlist_for_each_entry(tfle, &fcp->hash_table[hash], u.hlist) {
		if (tfle->net == net && tfle->family == family && tfle->dir == dir &&
		    flow_key_compare(key, &tfle->key, keysize) == 0) {
			fle = tfle;
			break;
		}
	}

	if (unlikely(!fle)) {
		if (fcp->hash_count > fc->high_watermark)
			flow_cache_shrink(fc, fcp);

		fle = (struct flow_cache_entry *)kmem_cache_alloc(flow_cachep, GFP_ATOMIC);
		if (fle) {
			fle->net = net;
			fle->family = family;
			fle->dir = dir;
			memcpy(&fle->key, key, keysize * sizeof(flow_compare_t));
			fle->object = NULL;
			hlist_add_head(&fle->u.hlist, &fcp->hash_table[hash]);
			fcp->hash_count++;
		}
	} else if (likely(fle->genid == (u32)atomic_read(&net->xfrm.flow_cache_genid))) {
		flo = fle->object;
		if (!flo)
			goto ret_object;
		flo = flo->ops->get(flo);
		if (flo)
			goto ret_object;
	} else if (fle->object) {
		flo = fle->object;
		flo->ops->delete_(flo);
		fle->object = NULL;
	}

nocache:
	flo = NULL;
	if (fle) {
		flo = fle->object;
		fle->object = NULL;
	}
	flo = resolver(net, key, family, dir, flo, ctx);
	if (fle) {
		fle->genid = atomic_read(&net->xfrm.flow_cache_genid);
		if (!IS_ERR(flo))
			fle->object = flo;
		else
			fle->genid--; // resolve again next time
	} else {
		if (!IS_ERR_OR_NULL(flo))
			flo->ops->delete_(flo);
	}
ret_object:
	local_bh_enable();
	return flo;
}
EXPORT_SYMBOL(flow_cache_lookup);

// ---- flushing ----

static void flow_cache_flush_tasklet(unsigned long data)
{
	struct flow_flush_info *info = (struct flow_flush_info *)data;
	struct flow_cache *fc = info->cache;
	struct flow_cache_percpu *fcp;
	struct flow_cache_entry *fle;
	struct hlist_node *tmp;
	struct list_head gc_list;
	int deleted = 0;
	struct netns_xfrm *xfrm = flow_cache_xfrm(fc);

	INIT_LIST_HEAD(&gc_list);
	fcp = this_cpu_ptr(fc->percpu);
	for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++) {
		hlist_for_each_entry_safe(fle, tmp, &fcp->hash_table[i], u.hlist) {
			if (flow_entry_valid(fle, xfrm))
				continue;
			deleted++;
			hlist_del(&fle->u.hlist);
			list_add_tail(&fle->u.gc_list, &gc_list);
		}
	}
	flow_cache_queue_garbage(fcp, deleted, &gc_list, xfrm);

	if (atomic_dec_and_test(&info->cpuleft))
		complete(&info->completion);
}

// A CPU without entries has nothing to flush and is not disturbed.
static bool flow_cache_percpu_empty(struct flow_cache *fc, int cpu)
{
	struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, cpu);

	if (!fcp->hash_table)
		return true;
	for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++)
		if (!hlist_empty(&fcp->hash_table[i]))
			return false;
	return true;
}

static void flow_cache_flush_per_cpu(void *data)
{
	struct flow_flush_info *info = (struct flow_flush_info *)data;
	struct tasklet_struct *tasklet = &this_cpu_ptr(info->cache->percpu)->flush_tasklet;

	tasklet->data = (unsigned long)info;
	tasklet_schedule(tasklet);
}

void flow_cache_flush(struct net *net)
{
	struct flow_flush_info info;
	struct cpumask mask;
	int i, self;

	cpumask_clear(&mask);
	get_online_cpus();
	mutex_lock(&net->xfrm.flow_flush_sem);
	info.cache = &net->xfrm.flow_cache_global;
	for_each_online_cpu(i)
		if (!flow_cache_percpu_empty(info.cache, i))
			cpumask_set_cpu(i, &mask);

	if (cpumask_empty(&mask))
		goto done;

	atomic_set(&info.cpuleft, cpumask_weight(&mask));
	init_completion(&info.completion);

	local_bh_disable();
	self = cpumask_test_and_clear_cpu(smp_processor_id(), &mask);
	on_each_cpu_mask(&mask, flow_cache_flush_per_cpu, &info, false);
	if (self)
		flow_cache_flush_tasklet((unsigned long)&info);
	local_bh_enable();

	wait_for_completion(&info.completion);

done:
	mutex_unlock(&net->xfrm.flow_flush_sem);
	put_online_cpus();
}
EXPORT_SYMBOL(flow_cache_flush);

static void flow_cache_flush_task(struct work_struct *work)
{
	struct netns_xfrm *xfrm = container_of(work, struct netns_xfrm, flow_cache_flush_work);
	struct net *net = container_of(xfrm, struct net, xfrm);

	flow_cache_flush(net);
}

void flow_cache_flush_deferred(struct net *net)
{
	schedule_work(&net->xfrm.flow_cache_flush_work);
}
EXPORT_SYMBOL(flow_cache_flush_deferred);

// ---- start, stop and CPU hot-plug ----

static int flow_cache_cpu_prepare(struct flow_cache *fc, int cpu)
{
	struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, cpu);
	size_t sz = sizeof(struct hlist_head) * flow_cache_hash_size(fc);

	if (!fcp->hash_table) {
		fcp->hash_table = (struct hlist_head *)kzalloc(sz, GFP_KERNEL);
		if (!fcp->hash_table) {
			pr_err("NET: failed to allocate flow cache sz %zu\n", sz);
			return -ENOMEM;
		}
		fcp->hash_rnd_recalc = 1;
		fcp->hash_count = 0;
		tasklet_init(&fcp->flush_tasklet, flow_cache_flush_tasklet, 0);
	}
	return 0;
}

static int flow_cache_cpu(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	struct flow_cache *fc = container_of(nfb, struct flow_cache, hotcpu_notifier);
	int res, cpu = (unsigned long)hcpu;
	struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, cpu);

	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN:
		res = flow_cache_cpu_prepare(fc, cpu);
		if (res)
			return notifier_from_errno(res);
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		if (fcp->hash_table)
			__flow_cache_shrink(fc, fcp, 0);
		break;
	}
	return NOTIFY_OK;
}

int flow_cache_init(struct net *net)
{
	int i;
	struct flow_cache *fc = &net->xfrm.flow_cache_global;

	if (!flow_cachep)
		flow_cachep = kmem_cache_create("flow_cache", sizeof(struct flow_cache_entry), 0,
						SLAB_PANIC, NULL);
	spin_lock_init(&net->xfrm.flow_cache_gc_lock);
	INIT_LIST_HEAD(&net->xfrm.flow_cache_gc_list);
	INIT_WORK(&net->xfrm.flow_cache_gc_work, flow_cache_gc_task);
	INIT_WORK(&net->xfrm.flow_cache_flush_work, flow_cache_flush_task);
	mutex_init(&net->xfrm.flow_flush_sem);

	fc->hash_shift = FLOW_CACHE_HASH_SHIFT;
	fc->low_watermark = 2 * flow_cache_hash_size(fc);
	fc->high_watermark = 4 * flow_cache_hash_size(fc);

	fc->percpu = alloc_percpu(struct flow_cache_percpu);
	if (!fc->percpu)
		return -ENOMEM;

	cpu_maps_update_begin();
	for_each_online_cpu(i) {
		if (flow_cache_cpu_prepare(fc, i))
			goto err;
	}
	fc->hotcpu_notifier = (struct notifier_block){
		.notifier_call = flow_cache_cpu,
		.next = NULL,
		.priority = 0,
	};
	__register_cpu_notifier(&fc->hotcpu_notifier);
	cpu_maps_update_done();

	setup_timer(&fc->rnd_timer, flow_cache_new_hashrnd, (unsigned long)fc);
	fc->rnd_timer.expires = jiffies + FLOW_CACHE_RESEED_TICKS;
	add_timer(&fc->rnd_timer);
	return 0;

err:
	for_each_possible_cpu(i) {
		struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, i);

		kfree(fcp->hash_table);
		fcp->hash_table = NULL;
	}
	cpu_maps_update_done();
	free_percpu(fc->percpu);
	fc->percpu = NULL;
	return -ENOMEM;
}
EXPORT_SYMBOL(flow_cache_init);

void flow_cache_fini(struct net *net)
{
	int i;
	struct flow_cache *fc = &net->xfrm.flow_cache_global;

	del_timer_sync(&fc->rnd_timer);
	unregister_cpu_notifier(&fc->hotcpu_notifier);

	for_each_possible_cpu(i) {
		struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, i);

		kfree(fcp->hash_table);
		fcp->hash_table = NULL;
	}
	free_percpu(fc->percpu);
	fc->percpu = NULL;
}
EXPORT_SYMBOL(flow_cache_fini);
