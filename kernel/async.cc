// Asynchronous calls. Every call gets the next cookie; the calls run concurrently on the unbound
// system work queue, and a waiter sleeps until the lowest cookie still in progress (in a domain,
// or across the registered domains) has reached its target.
#include <norvo/async.h>
#include <norvo/workqueue.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>
#include <norvo/atomic.h>
#include <norvo/sched.h>
#include <norvo/sched/clock.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include "workqueue_internal.h"

#define ASYNC_COOKIE_MAX ((async_cookie_t)-1)
// Past this many calls in flight a call runs in its caller instead.
#define MAX_WORK 32768

// Guarded by async_lock. A queued call takes its cookie and joins the pending lists in one
// critical section, so both lists stay sorted by cookie.
static async_cookie_t next_cookie = 1;

struct async_entry {
	struct list_head domain_list;
	struct list_head global_list;
	struct work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	struct async_domain *domain;
};

static ASYNC_DOMAIN(async_dfl_domain);
static LIST_HEAD(async_global_pending);
static DEFINE_SPINLOCK(async_lock);
static DECLARE_WAIT_QUEUE_HEAD(async_done);
static atomic_t entry_count;

extern bool initcall_debug;

// Looks only at the head of the list, which holds the lowest cookie because entries join at the
// tail in cookie order. An empty list gives ASYNC_COOKIE_MAX, which satisfies every waiter. A NULL
// domain selects the list shared by the registered domains.
static async_cookie_t lowest_in_progress(struct async_domain *domain)
{
	struct list_head *pending;
	async_cookie_t ret = ASYNC_COOKIE_MAX;
	unsigned long flags;

	spin_lock_irqsave(&async_lock, flags);
	if (domain) {
		pending = &domain->pending;
		if (!list_empty(pending))
			ret = list_first_entry(pending, struct async_entry, domain_list)->cookie;
	} else {
		pending = &async_global_pending;
		if (!list_empty(pending))
			ret = list_first_entry(pending, struct async_entry, global_list)->cookie;
	}
	spin_unlock_irqrestore(&async_lock, flags);
	return ret;
}

static void async_run_entry_fn(struct work_struct *work)
{
	struct async_entry *entry = container_of(work, struct async_entry, work);
	unsigned long flags;
	u64 calltime = 0;

	if (initcall_debug && system_state == SYSTEM_BOOTING) {
		pr_debug("calling  %lli_%pF @ %i\n", (long long)entry->cookie, entry->func,
			 current->pid);
		calltime = local_clock();
	}
	entry->func(entry->data, entry->cookie);
	if (initcall_debug && system_state == SYSTEM_BOOTING)
		pr_debug("initcall %lli_%pF returned 0 after %lld usecs\n",
			 (long long)entry->cookie, entry->func,
			 (long long)((local_clock() - calltime) >> 10));

	// The entry stays listed until func has returned, so waiters count running calls as well as
	// queued ones. Deleting global_list is harmless for an unregistered domain, as the node still
	// points to itself from INIT_LIST_HEAD.
	spin_lock_irqsave(&async_lock, flags);
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	kfree(entry);
	atomic_dec(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	wake_up_all(&async_done);
}

static async_cookie_t __async_schedule(async_func_t func, void *data,
				       struct async_domain *domain)
{
	struct async_entry *entry;
	unsigned long flags;
	async_cookie_t newcookie;

	// Atomic: callers may have interrupts off.
	entry = (struct async_entry *)kzalloc(sizeof(*entry), GFP_ATOMIC);
	// The count is read without the lock, so the limit is approximate: at 32768 a call is still
	// queued, at 32769 it runs here.
	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		spin_lock_irqsave(&async_lock, flags);
		newcookie = next_cookie++;
		spin_unlock_irqrestore(&async_lock, flags);
		// Runs in the caller's context, so func must cope with whatever the caller holds or has
		// disabled. The call is never listed as pending, but it has finished by the time the
		// caller learns its cookie.
		func(data, newcookie);
		return newcookie;
	}
	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;

	spin_lock_irqsave(&async_lock, flags);
	newcookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	atomic_inc(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	current->flags |= PF_USED_ASYNC;
	queue_work(system_unbound_wq, &entry->work);
	return newcookie;
}

async_cookie_t async_schedule(async_func_t func, void *data)
{
	return __async_schedule(func, data, &async_dfl_domain);
}

async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
	return __async_schedule(func, data, domain);
}

void async_synchronize_full(void)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, NULL);
}

void async_unregister_domain(struct async_domain *domain)
{
	// Unlocking turns interrupts on unconditionally, so the caller must have them enabled. The
	// domain must be idle; calls scheduled on it afterwards no longer join the global list.
	spin_lock_irq(&async_lock);
	WARN_ON(!domain->registered || !list_empty(&domain->pending));
	domain->registered = 0;
	spin_unlock_irq(&async_lock);
}

void async_synchronize_full_domain(struct async_domain *domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
	u64 starttime = 0;

	cond_resched();
	if (initcall_debug && system_state == SYSTEM_BOOTING) {
		pr_debug("async_waiting @ %i\n", current->pid);
		starttime = local_clock();
	}
	// The target itself is not waited for. With 5 and 6 pending, waiting for 6 ends once 5 is
	// done, even if 6 still runs. ASYNC_COOKIE_MAX waits until the list is empty.
	wait_event(async_done, lowest_in_progress(domain) >= cookie);
	if (initcall_debug && system_state == SYSTEM_BOOTING)
		pr_debug("async_continuing @ %i after %lli usec\n", current->pid,
			 (long long)((local_clock() - starttime) >> 10));
}

void async_synchronize_cookie(async_cookie_t cookie)
{
	async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

bool current_is_async(void)
{
	// A call that __async_schedule ran directly in its caller does not count, unless that caller
	// is itself an async worker.
	return wq_worker_current_func(current) == async_run_entry_fn;
}
