// Destination entries: allocation against the family's collector threshold, release, chains of
// stacked entries, copy-on-write metrics, and the deferred collector for entries that have left
// their family's tables but are still referenced.
//
// Locks: dst_gc_mutex (the busy list; serialises the collector with the device-event handler)
// is taken before dst_garbage.lock (the list of new entries and the timer fields; bottom halves
// off). Family tables are the families' own business.
#include <net/dst.h>
#include <net/net_namespace.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/workqueue.h>
#include <norvo/timer.h>
#include <norvo/sched.h>
#include <norvo/netdevice.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/string.h>

// The collector's delays above this are rounded to whole seconds, so idle passes batch with
// other timers.
#define DST_GC_ROUND_ABOVE (4 * HZ)

constinit struct dst_garbage_state dst_garbage = {
	.lock = __SPIN_LOCK_UNLOCKED(dst_garbage.lock),
	.list = NULL,
	.timer_inc = DST_GC_MAX,
	.timer_expires = 0,
};
EXPORT_SYMBOL(dst_garbage);

// Entries the collector has seen that were still referenced. (m) dst_gc_mutex
static struct dst_entry *dst_busy_list;
static DEFINE_MUTEX(dst_gc_mutex);

DECLARE_DELAYED_WORK(dst_gc_work, dst_gc_task);
EXPORT_SYMBOL(dst_gc_work);

const u32 dst_default_metrics[RTAX_MAX] __aligned(4) = {};
EXPORT_SYMBOL(dst_default_metrics);

int dst_discard(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(dst_discard);

int dst_discard_sk(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(dst_discard_sk);

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref,
		int initial_obsolete, unsigned short flags)
{
	struct dst_entry *dst;

	if (ops->gc && dst_entries_get_fast(ops) > (int)ops->gc_thresh) {
		if (ops->gc(ops))
			return NULL;
	}
	dst = (struct dst_entry *)kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC);
	if (!dst)
		return NULL;
	dst->child = NULL;
	dst->dev = dev;
	if (dev)
		dev_hold(dev);
	dst->ops = ops;
	dst_init_metrics(dst, dst_default_metrics, true);
	dst->expires = 0UL;
	dst->path = dst;
	dst->from = NULL;
	dst->xfrm = NULL;
	dst->input = dst_discard;
	dst->output = dst_discard_sk;
	dst->error = 0;
	dst->obsolete = (short)initial_obsolete;
	dst->header_len = 0;
	dst->trailer_len = 0;
	dst->tclassid = 0;
	atomic_set(&dst->__refcnt, initial_ref);
	dst->__use = 0;
	dst->lastuse = jiffies;
	dst->flags = flags;
	dst->pending_confirm = 0;
	dst->next = NULL;
	if (!(flags & DST_NOCOUNT))
		dst_entries_add(ops, 1);
	return dst;
}
EXPORT_SYMBOL(dst_alloc);

// Marks an entry dead: packets already holding it still flow while its device is up.
static void dst_mark_dead(struct dst_entry *dst)
{
	if (!dst->dev || !(dst->dev->flags & IFF_UP)) {
		dst->input = dst_discard;
		dst->output = dst_discard_sk;
	}
	dst->obsolete = DST_OBSOLETE_DEAD;
}

void __dst_free(struct dst_entry *dst)
{
	spin_lock_bh(&dst_garbage.lock);
	dst_mark_dead(dst);
	dst->next = dst_garbage.list;
	dst_garbage.list = dst;
	if (dst_garbage.timer_inc > DST_GC_INC) {
		dst_garbage.timer_inc = DST_GC_INC;
		dst_garbage.timer_expires = DST_GC_MIN;
		mod_delayed_work(system_wq, &dst_gc_work, dst_garbage.timer_expires);
	}
	spin_unlock_bh(&dst_garbage.lock);
}
EXPORT_SYMBOL(__dst_free);

struct dst_entry *dst_destroy(struct dst_entry *dst)
{
	struct dst_entry *child;

	smp_rmb();
again:
	child = dst->child;
	if (!(dst->flags & DST_NOCOUNT))
		dst_entries_add(dst->ops, -1);
	if (dst->ops->destroy)
		dst->ops->destroy(dst);
	if (dst->dev)
		dev_put(dst->dev);
	kmem_cache_free(dst->ops->kmem_cachep, dst);

	dst = child;
	if (dst) {
		bool nohash = dst->flags & DST_NOHASH;

		if (atomic_dec_and_test(&dst->__refcnt)) {
			// The parent held the last reference: a child outside any table goes too.
			if (nohash)
				goto again;
		} else if (nohash) {
			// Still used elsewhere: the collector frees it when that user lets go.
			return dst;
		}
	}
	return NULL;
}
EXPORT_SYMBOL(dst_destroy);

static void dst_destroy_rcu(struct callback_head *head)
{
	struct dst_entry *dst = container_of(head, struct dst_entry, callback_head);

	dst = dst_destroy(dst);
	if (dst)
		__dst_free(dst);
}

notrace void __dst_release_last(struct dst_entry *dst, int newrefcnt, unsigned short nocache)
{
	WARN_ONCE(newrefcnt < 0, "dst_release underflow");
	if (!newrefcnt && unlikely(nocache))
		call_rcu_sched(&dst->callback_head, dst_destroy_rcu);
}
EXPORT_SYMBOL(__dst_release_last);

// __dst_release with the drop's own flags telling a count that reached zero or went below it,
// all the slow path asks of the new count, where fetching the old count needed a register
// loaded for the add and a subtraction and a test after it. Here only: in line in a caller's
// body the same form moved its register choices elsewhere.
notrace void dst_release(struct dst_entry *dst)
{
	unsigned short flags;

	if (!dst)
		return;
	// Read before the drop: once the count is down, the entry may be another holder's last.
	flags = READ_ONCE(dst->flags);
	asm goto(LOCK_PREFIX "decl %0\n\t"
		 "jz %l[zero]\n\t"
		 "js %l[below]"
		 :
		 : "m"(dst->__refcnt.counter)
		 : "memory", "cc"
		 : zero, below);
	return;
zero: __attribute__((cold));
	__dst_release_last(dst, 0, flags & DST_NOCACHE);
	return;
below: __attribute__((cold));
	__dst_release_last(dst, -1, flags & DST_NOCACHE);
}
EXPORT_SYMBOL(dst_release);

// ---- metrics ----

u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	u32 *p = (u32 *)kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC);

	if (p) {
		u32 *old_p = (u32 *)(old & ~DST_METRICS_FLAGS);
		unsigned long prev, n;

		memcpy(p, old_p, sizeof(u32) * RTAX_MAX);
		n = (unsigned long)p;
		prev = cmpxchg(&dst->_metrics, old, n);
		if (prev != old) {
			// Another writer installed its copy first: use that one.
			kfree(p);
			p = (u32 *)(prev & ~DST_METRICS_FLAGS);
			if (prev & DST_METRICS_READ_ONLY)
				p = NULL;
		}
	}
	return p;
}
EXPORT_SYMBOL(dst_cow_metrics_generic);

void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	unsigned long n = (unsigned long)dst_default_metrics | DST_METRICS_READ_ONLY;
	unsigned long prev = cmpxchg(&dst->_metrics, old, n);

	if (prev == old)
		kfree((void *)(old & ~DST_METRICS_FLAGS));
}
EXPORT_SYMBOL(__dst_destroy_metrics_generic);

// ---- the collector ----

void dst_gc_task(struct work_struct *)
{
	int delayed = 0;
	int work_performed = 0;
	unsigned long expires = ~0UL;
	struct dst_entry *dst, *next, head;
	struct dst_entry *last = &head;

	mutex_lock(&dst_gc_mutex);
	next = dst_busy_list;

loop:
	while ((dst = next) != NULL) {
		next = dst->next;
		cond_resched();
		if (likely(atomic_read(&dst->__refcnt))) {
			last->next = dst;
			last = dst;
			delayed++;
			continue;
		}
		work_performed++;

		dst = dst_destroy(dst);
		if (dst) {
			// A stacked child outlived its parent; walk it next, unless it is already
			// dead and owned by another pass.
			if (dst->obsolete > 0)
				continue;
			dst_mark_dead(dst);
			dst->next = next;
			next = dst;
		}
	}

	spin_lock_bh(&dst_garbage.lock);
	next = dst_garbage.list;
	if (next) {
		dst_garbage.list = NULL;
		spin_unlock_bh(&dst_garbage.lock);
		goto loop;
	}
	last->next = NULL;
	dst_busy_list = head.next;
	if (!dst_busy_list) {
		dst_garbage.timer_inc = DST_GC_MAX;
	} else {
		// Freeing more than a tenth of what is kept means entries are dying fast: look
		// again soon. Otherwise back off by a growing step.
		if (work_performed <= delayed / 10) {
			dst_garbage.timer_expires += dst_garbage.timer_inc;
			if (dst_garbage.timer_expires > DST_GC_MAX)
				dst_garbage.timer_expires = DST_GC_MAX;
			dst_garbage.timer_inc += DST_GC_INC;
		} else {
			dst_garbage.timer_inc = DST_GC_INC;
			dst_garbage.timer_expires = DST_GC_MIN;
		}
		expires = dst_garbage.timer_expires;
		if (expires > DST_GC_ROUND_ABOVE)
			expires = round_jiffies_relative(expires);
		schedule_delayed_work(&dst_gc_work, expires);
	}
	spin_unlock_bh(&dst_garbage.lock);
	mutex_unlock(&dst_gc_mutex);
}
EXPORT_SYMBOL(dst_gc_task);

// ---- devices going down or away ----

static void dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
	if (dst->ops->ifdown)
		dst->ops->ifdown(dst, dev, unregister);
	if (dev != dst->dev)
		return;
	if (!unregister) {
		dst->input = dst_discard;
		dst->output = dst_discard_sk;
	} else {
		// The entry may outlive the device: park it on the namespace's loopback device so
		// the device's count can reach zero.
		dst->dev = dev_net(dst->dev)->loopback_dev;
		dev_hold(dst->dev);
		dev_put(dev);
	}
}

static int dst_dev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct dst_entry *dst, *last = NULL;

	switch (event) {
	case NETDEV_UNREGISTER_FINAL:
	case NETDEV_DOWN:
		mutex_lock(&dst_gc_mutex);
		for (dst = dst_busy_list; dst; dst = dst->next) {
			last = dst;
			dst_ifdown(dst, dev, event != NETDEV_DOWN);
		}

		spin_lock_bh(&dst_garbage.lock);
		dst = dst_garbage.list;
		dst_garbage.list = NULL;
		spin_unlock_bh(&dst_garbage.lock);

		if (last)
			last->next = dst;
		else
			dst_busy_list = dst;
		for (; dst; dst = dst->next)
			dst_ifdown(dst, dev, event != NETDEV_DOWN);
		mutex_unlock(&dst_gc_mutex);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block dst_dev_notifier = {
	.notifier_call = dst_dev_event,
	.next = NULL,
	// After the ordinary listeners, which may still hand entries over.
	.priority = -10,
};

void __init dst_init(void)
{
	register_netdevice_notifier(&dst_dev_notifier);
}
