// Event polling. An instance keeps its items in a tree keyed by (file, descriptor); each item hooks
// ep_poll_callback on every wait queue its target's poll registers, and the callback moves it to
// the ready list. Waiters re-poll ready items when they transfer them.
//
// Locks, outermost first: epmutex (topology changes: adds that need the loop and path checks,
// and file release) -> instance mtx (control operations, transfers, teardown; nested instances
// by depth) -> target f_lock / instance lock. The instance lock is an interrupt-safe spin lock
// that the callback takes inside the target's wait-queue lock: it protects rdllist, ovflist and
// the instance's wq, so hooks are never unhooked while it is held. While a transfer runs (ovflist
// not EP_UNACTIVE_PTR) the callback leaves rdllist alone and chains items on ovflist, so the
// transfer may walk and re-queue its private list and rdllist without the lock.
#include <norvo/eventpoll.h>
#include <norvo/anon_inodes.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/dcache.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fdtable.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/hrtimer.h>
#include <norvo/init.h>
#include <norvo/mm.h>
#include <norvo/mutex.h>
#include <norvo/pm_wakeup.h>
#include <norvo/poll.h>
#include <norvo/printk.h>
#include <norvo/rbtree.h>
#include <norvo/rculist.h>
#include <norvo/rcupdate.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/signal.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/spinlock.h>
#include <norvo/syscalls.h>
#include <norvo/sysctl.h>
#include <norvo/timekeeping.h>
#include <norvo/uaccess.h>

// The key a wait queue passes when it is about to be freed.
#define POLLFREE 0x4000

// Levels of nested calls allowed beyond the first (loop checks, wake-ups, nested polls).
#define EP_MAX_NESTS 4

// The chain link of an item that is not on ovflist, and ovflist when no transfer runs.
#define EP_UNACTIVE_PTR ((struct epitem *)-1L)

struct epoll_filefd {
	struct file *file;
	int fd;
};

struct nested_call_node {
	struct list_head llink;
	void *cookie;
	void *ctx;
};

struct nested_calls {
	struct list_head tasks_call_list;
	spinlock_t lock;
};

struct eventpoll {
	spinlock_t lock;
	struct mutex mtx;
	wait_queue_head_t wq;
	wait_queue_head_t poll_wait;
	struct list_head rdllist;
	struct rb_root rbr;
	struct epitem *ovflist;
	struct wakeup_source *ws;
	struct user_struct *user;
	struct file *file;
	int visited;
	struct list_head visited_list_link;
};

struct epitem {
	union {
		struct rb_node rbn;
		struct rcu_head rcu;
	};
	struct list_head rdllink;
	struct epitem *next;
	struct epoll_filefd ffd;
	int nwait;
	struct list_head pwqlist;
	struct eventpoll *ep;
	struct list_head fllink;
	struct wakeup_source *ws;
	struct epoll_event event;
};

struct eppoll_entry {
	struct list_head llink;
	struct epitem *base;
	wait_queue_t wait;
	wait_queue_head_t *whead;
};

// The queueing table of an insert, with the item it hooks.
struct ep_pqueue {
	poll_table pt;
	struct epitem *epi;
};

struct ep_send_events_data {
	int maxevents;
	struct epoll_event __user *events;
};

long max_user_watches;
static long long_zero;
static long long_max = 0x7fffffff;

static DEFINE_MUTEX(epmutex);
static struct nested_calls poll_loop_ncalls;
static struct nested_calls poll_safewake_ncalls;
static struct nested_calls poll_readywalk_ncalls;
static struct kmem_cache *epi_cache;
static struct kmem_cache *pwq_cache;

// Both protected by epmutex.
static LIST_HEAD(visited_list);
static LIST_HEAD(tfile_check_list);

static const int path_limits[EP_MAX_NESTS + 1] = { 1000, 500, 100, 50, 10 };
static int path_count[EP_MAX_NESTS + 1];

static unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait);
static int ep_eventpoll_release(struct inode *, struct file *file);
static void ep_show_fdinfo(struct seq_file *m, struct file *f);

static const struct file_operations eventpoll_fops = {
	.llseek = noop_llseek,
	.poll = ep_eventpoll_poll,
	.release = ep_eventpoll_release,
	.show_fdinfo = ep_show_fdinfo,
};

bool is_file_epoll(const struct file *f)
{
	return f->f_op == &eventpoll_fops;
}

static inline bool ep_is_linked(struct list_head *p)
{
	return !list_empty(p);
}

static inline bool ep_op_has_event(int op)
{
	return op != EP_OP_DEL;
}

// Also read without the lock, by a wait about to transfer: both reads are single words.
static inline bool ep_events_available(struct eventpoll *ep)
{
	return !list_empty(&ep->rdllist) || READ_ONCE(ep->ovflist) != EP_UNACTIVE_PTR;
}

static void ep_nested_calls_init(struct nested_calls *ncalls)
{
	INIT_LIST_HEAD(&ncalls->tasks_call_list);
	spin_lock_init(&ncalls->lock);
}

typedef int (*ep_nested_proc)(void *priv, void *cookie, int call_nests);

// Calls nproc unless the same cookie is already active in this context (a loop) or more than
// EP_MAX_NESTS calls of this context are active; -1 then.
static int ep_call_nested(struct nested_calls *ncalls, ep_nested_proc nproc, void *priv,
			  void *cookie, void *ctx)
{
	struct nested_call_node node, *tncur;
	struct list_head *lsthead = &ncalls->tasks_call_list;
	unsigned long flags;
	int error, call_nests = 0;

	spin_lock_irqsave(&ncalls->lock, flags);
	list_for_each_entry(tncur, lsthead, llink) {
		if (tncur->ctx == ctx && (tncur->cookie == cookie || ++call_nests > EP_MAX_NESTS)) {
			spin_unlock_irqrestore(&ncalls->lock, flags);
			return -1;
		}
	}
	node.ctx = ctx;
	node.cookie = cookie;
	list_add(&node.llink, lsthead);
	spin_unlock_irqrestore(&ncalls->lock, flags);

	error = nproc(priv, cookie, call_nests);

	spin_lock_irqsave(&ncalls->lock, flags);
	list_del(&node.llink);
	spin_unlock_irqrestore(&ncalls->lock, flags);
	return error;
}

static int ep_poll_wakeup_proc(void *, void *cookie, int)
{
	wake_up_poll((wait_queue_head_t *)cookie, POLLIN);
	return 0;
}

// Wakes an instance's pollers; instances watching each other wake at most EP_MAX_NESTS levels
// deep and never in a cycle. The CPU is the context: the nested wake-ups run on it with
// preemption off.
static void ep_poll_safewake(wait_queue_head_t *wq)
{
	int this_cpu = get_cpu();

	ep_call_nested(&poll_safewake_ncalls, ep_poll_wakeup_proc, NULL, wq,
		       (void *)(long)this_cpu);
	put_cpu();
}

// ---- wake-up sources ----

static inline struct wakeup_source *ep_wakeup_source(struct epitem *epi)
{
	return READ_ONCE(epi->ws);
}

// Items and instances without a source are the rule: they make no call.
static inline void ep_pm_stay_awake(struct epitem *epi)
{
	struct wakeup_source *ws = ep_wakeup_source(epi);

	if (unlikely(ws))
		__pm_stay_awake(ws);
}

static inline bool ep_has_wakeup_source(struct epitem *epi)
{
	return READ_ONCE(epi->ws) != NULL;
}

static int ep_create_wakeup_source(struct epitem *epi)
{
	const char *name;
	struct wakeup_source *ws;

	if (!epi->ep->ws) {
		epi->ep->ws = wakeup_source_register("eventpoll");
		if (!epi->ep->ws)
			return -ENOMEM;
	}
	name = (const char *)epi->ffd.file->f_path.dentry->d_name.name;
	ws = wakeup_source_register(name);
	if (!ws)
		return -ENOMEM;
	WRITE_ONCE(epi->ws, ws);
	return 0;
}

// The callback reads epi->ws unlocked: the source is freed only after a grace period, by which
// time no callback can still hold the old pointer.
static void ep_destroy_wakeup_source(struct epitem *epi)
{
	struct wakeup_source *ws = ep_wakeup_source(epi);

	WRITE_ONCE(epi->ws, NULL);
	synchronize_rcu();
	wakeup_source_unregister(ws);
}

// ---- the tree ----

static inline int ep_cmp_ffd(const struct epoll_filefd *p1, const struct epoll_filefd *p2)
{
	if ((unsigned long)p1->file != (unsigned long)p2->file)
		return (unsigned long)p1->file > (unsigned long)p2->file ? 1 : -1;
	return p1->fd - p2->fd;
}

static struct epitem *ep_find(struct eventpoll *ep, struct file *file, int fd)
{
	struct rb_node *rbp = ep->rbr.rb_node;
	struct epoll_filefd ffd = { file, fd };

	while (rbp) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);

		if (kcmp > 0)
			rbp = rbp->rb_right;
		else if (kcmp < 0)
			rbp = rbp->rb_left;
		else
			return epi;
	}
	return NULL;
}

static void ep_rbtree_insert(struct eventpoll *ep, struct epitem *epi)
{
	struct rb_node **p = &ep->rbr.rb_node, *parent = NULL;

	while (*p) {
		struct epitem *epic = rb_entry(*p, struct epitem, rbn);

		parent = *p;
		if (ep_cmp_ffd(&epi->ffd, &epic->ffd) > 0)
			p = &parent->rb_right;
		else
			p = &parent->rb_left;
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color(&epi->rbn, &ep->rbr);
}

// ---- hooks ----

static int ep_poll_callback(wait_queue_t *wait, unsigned, int, void *key)
{
	struct eppoll_entry *pwq = container_of(wait, struct eppoll_entry, wait);
	struct epitem *epi = pwq->base;
	struct eventpoll *ep = epi->ep;
	unsigned long k = (unsigned long)key;
	unsigned long flags;
	int pwake = 0;

	if (k & POLLFREE) {
		// The queue goes away after this wake-up: forget it, so that removal leaves it alone.
		list_del_init(&wait->task_list);
		smp_store_release(&pwq->whead, (wait_queue_head_t *)NULL);
	}

	spin_lock_irqsave(&ep->lock, flags);
	// A fired one-shot item stays disabled until it is modified.
	if (!(epi->event.events & ~EP_PRIVATE_BITS))
		goto out_unlock;
	if (key && !(k & epi->event.events))
		goto out_unlock;

	if (ep->ovflist != EP_UNACTIVE_PTR) {
		if (epi->next == EP_UNACTIVE_PTR) {
			epi->next = ep->ovflist;
			ep->ovflist = epi;
			if (ep_has_wakeup_source(epi))
				__pm_stay_awake(ep->ws);
		}
		goto out_unlock;
	}

	if (!ep_is_linked(&epi->rdllink)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		ep_pm_stay_awake(epi);
	}
	if (waitqueue_active(&ep->wq))
		wake_up_locked(&ep->wq);
	if (waitqueue_active(&ep->poll_wait))
		pwake++;

out_unlock:
	spin_unlock_irqrestore(&ep->lock, flags);
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return 1;
}

static void ep_ptable_queue_proc(struct file *, wait_queue_head_t *whead, poll_table *pt)
{
	struct epitem *epi = container_of(pt, struct ep_pqueue, pt)->epi;
	struct eppoll_entry *pwq;

	if (epi->nwait < 0)
		return;
	pwq = (struct eppoll_entry *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
	if (!pwq) {
		epi->nwait = -1;
		return;
	}
	init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
	pwq->whead = whead;
	pwq->base = epi;
	add_wait_queue(whead, &pwq->wait);
	list_add_tail(&pwq->llink, &epi->pwqlist);
	epi->nwait++;
}

static void ep_remove_wait_queue(struct eppoll_entry *pwq)
{
	wait_queue_head_t *whead;

	rcu_read_lock();
	// Pairs with the release in ep_poll_callback: a queue that announced its freeing is gone.
	whead = smp_load_acquire(&pwq->whead);
	if (whead)
		remove_wait_queue(whead, &pwq->wait);
	rcu_read_unlock();
}

static void ep_unregister_pollwait(struct eventpoll *, struct epitem *epi)
{
	struct list_head *lsthead = &epi->pwqlist;

	while (!list_empty(lsthead)) {
		struct eppoll_entry *pwq = list_first_entry(lsthead, struct eppoll_entry, llink);

		list_del(&pwq->llink);
		ep_remove_wait_queue(pwq);
		kmem_cache_free(pwq_cache, pwq);
	}
}

static void epi_rcu_free(struct rcu_head *head)
{
	kmem_cache_free(epi_cache, container_of(head, struct epitem, rcu));
}

// ---- polling items and instances ----

static __always_inline unsigned int ep_item_poll(struct epitem *epi, poll_table *pt, bool locked);

struct ep_readywalk {
	struct eventpoll *ep;
	bool locked;
};

typedef int (*ep_scan_proc)(struct eventpoll *ep, struct list_head *head, void *priv);

// Runs sproc on the ready items with the ready list detached; the caller holds mtx when locked.
// In line in both callers, so that sproc is a direct call.
static __always_inline int ep_scan_ready_list(struct eventpoll *ep, ep_scan_proc sproc, void *priv,
					      bool locked)
{
	int error, pwake = 0;
	unsigned long flags;
	struct epitem *epi, *nepi;
	LIST_HEAD(txlist);

	if (!locked)
		mutex_lock(&ep->mtx);

	spin_lock_irqsave(&ep->lock, flags);
	list_splice_init(&ep->rdllist, &txlist);
	ep->ovflist = NULL;
	spin_unlock_irqrestore(&ep->lock, flags);

	error = sproc(ep, &txlist, priv);

	spin_lock_irqsave(&ep->lock, flags);
	for (nepi = ep->ovflist; (epi = nepi) != NULL; nepi = epi->next, epi->next = EP_UNACTIVE_PTR) {
		if (!ep_is_linked(&epi->rdllink)) {
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
		}
	}
	ep->ovflist = EP_UNACTIVE_PTR;
	list_splice(&txlist, &ep->rdllist);
	if (unlikely(ep->ws))
		__pm_relax(ep->ws);
	if (!list_empty(&ep->rdllist)) {
		if (waitqueue_active(&ep->wq))
			wake_up_locked(&ep->wq);
		if (waitqueue_active(&ep->poll_wait))
			pwake++;
	}
	spin_unlock_irqrestore(&ep->lock, flags);

	if (!locked)
		mutex_unlock(&ep->mtx);
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return error;
}

static int ep_read_events_proc(struct eventpoll *, struct list_head *head, void *)
{
	struct epitem *epi, *tmp;
	poll_table pt;

	init_poll_funcptr(&pt, NULL);
	list_for_each_entry_safe(epi, tmp, head, rdllink) {
		if (ep_item_poll(epi, &pt, false))
			return POLLIN | POLLRDNORM;
		// Not ready after all: the next callback re-queues it.
		__pm_relax(ep_wakeup_source(epi));
		list_del_init(&epi->rdllink);
	}
	return 0;
}

static int ep_poll_readyevents_proc(void *priv, void *, int)
{
	struct ep_readywalk *walk = (struct ep_readywalk *)priv;

	return ep_scan_ready_list(walk->ep, ep_read_events_proc, NULL, walk->locked);
}

static unsigned int ep_instance_poll(struct eventpoll *ep, poll_table *wait, bool locked)
{
	struct ep_readywalk walk = { ep, locked };
	int pollflags;

	poll_wait(ep->file, &ep->poll_wait, wait);
	pollflags = ep_call_nested(&poll_readywalk_ncalls, ep_poll_readyevents_proc, &walk, ep,
				   current);
	return pollflags != -1 ? (unsigned int)pollflags : 0;
}

static unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait)
{
	return ep_instance_poll((struct eventpoll *)file->private_data, wait, false);
}

// locked: the target is an instance whose mtx the caller already holds (an add from epoll_ctl).
// In line: an ordinary target costs its own poll and nothing more.
static __always_inline unsigned int ep_item_poll(struct epitem *epi, poll_table *pt, bool locked)
{
	struct file *file = epi->ffd.file;

	pt->_key = epi->event.events;
	if (unlikely(is_file_epoll(file)))
		return ep_instance_poll((struct eventpoll *)file->private_data, pt, locked) &
		       epi->event.events;
	return file->f_op->poll(file, pt) & epi->event.events;
}

// ---- removal and teardown ----

// Caller holds ep->mtx.
static int ep_remove(struct eventpoll *ep, struct epitem *epi)
{
	unsigned long flags;
	struct file *file = epi->ffd.file;

	ep_unregister_pollwait(ep, epi);

	spin_lock(&file->f_lock);
	list_del_rcu(&epi->fllink);
	spin_unlock(&file->f_lock);

	rb_erase(&epi->rbn, &ep->rbr);

	spin_lock_irqsave(&ep->lock, flags);
	if (ep_is_linked(&epi->rdllink))
		list_del_init(&epi->rdllink);
	spin_unlock_irqrestore(&ep->lock, flags);

	wakeup_source_unregister(ep_wakeup_source(epi));
	// The reverse path check walks f_ep_links under RCU.
	call_rcu(&epi->rcu, epi_rcu_free);
	atomic_long_dec(&ep->user->epoll_watches);
	return 0;
}

static void ep_free(struct eventpoll *ep)
{
	struct rb_node *rbp;

	if (waitqueue_active(&ep->poll_wait))
		ep_poll_safewake(&ep->poll_wait);

	// epmutex keeps eventpoll_release_file from removing items of this instance meanwhile.
	mutex_lock(&epmutex);
	for (rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		ep_unregister_pollwait(ep, rb_entry(rbp, struct epitem, rbn));
		cond_resched();
	}
	mutex_lock(&ep->mtx);
	while ((rbp = rb_first(&ep->rbr)) != NULL) {
		ep_remove(ep, rb_entry(rbp, struct epitem, rbn));
		cond_resched();
	}
	mutex_unlock(&ep->mtx);
	mutex_unlock(&epmutex);
	free_uid(ep->user);
	wakeup_source_unregister(ep->ws);
	kfree(ep);
}

static int ep_eventpoll_release(struct inode *, struct file *file)
{
	struct eventpoll *ep = (struct eventpoll *)file->private_data;

	if (ep)
		ep_free(ep);
	return 0;
}

void eventpoll_release_file(struct file *file)
{
	struct epitem *epi, *next;

	mutex_lock(&epmutex);
	list_for_each_entry_safe(epi, next, &file->f_ep_links, fllink) {
		struct eventpoll *ep = epi->ep;

		mutex_lock_nested(&ep->mtx, 0);
		ep_remove(ep, epi);
		mutex_unlock(&ep->mtx);
	}
	mutex_unlock(&epmutex);
}

static void ep_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventpoll *ep = (struct eventpoll *)f->private_data;
	struct rb_node *rbp;

	mutex_lock(&ep->mtx);
	for (rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);

		seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->ffd.fd,
			   epi->event.events, (unsigned long long)epi->event.data);
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&ep->mtx);
}


// ---- loop and path checks (under epmutex) ----

// Holds a reference on files put on the check list: the instances that led to them are not
// locked while the check runs, so the files could otherwise be closed under it.
static void ep_tfile_check_add(struct file *file)
{
	if (!list_empty(&file->f_tfile_llink))
		return;
	if (!atomic_inc_not_zero(&file->f_count))
		return;
	list_add(&file->f_tfile_llink, &tfile_check_list);
}

static void clear_tfile_check_list(void)
{
	while (!list_empty(&tfile_check_list)) {
		struct file *file = list_first_entry(&tfile_check_list, struct file, f_tfile_llink);

		list_del_init(&file->f_tfile_llink);
		fput(file);
	}
}

static int path_count_inc(int nests)
{
	// Direct paths are unlimited.
	if (nests == 0)
		return 0;
	if (++path_count[nests] > path_limits[nests])
		return -1;
	return 0;
}

static void path_count_init(void)
{
	for (int i = 0; i <= EP_MAX_NESTS; i++)
		path_count[i] = 0;
}

static int reverse_path_check_proc(void *priv, void *, int call_nests)
{
	struct file *file = (struct file *)priv;
	struct epitem *epi;
	int error = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(epi, &file->f_ep_links, fllink) {
		struct file *child_file = epi->ep->file;

		if (!is_file_epoll(child_file)) {
			printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
			continue;
		}
		if (list_empty(&child_file->f_ep_links))
			error = path_count_inc(call_nests);
		else
			error = ep_call_nested(&poll_loop_ncalls, reverse_path_check_proc,
					       child_file, child_file, current);
		if (error != 0)
			break;
	}
	rcu_read_unlock();
	return error;
}

static int reverse_path_check(void)
{
	struct file *current_file;
	int error = 0;

	list_for_each_entry(current_file, &tfile_check_list, f_tfile_llink) {
		path_count_init();
		error = ep_call_nested(&poll_loop_ncalls, reverse_path_check_proc, current_file,
				       current_file, current);
		if (error)
			break;
	}
	return error;
}

static int ep_loop_check_proc(void *priv, void *, [[maybe_unused]] int call_nests)
{
	struct file *file = (struct file *)priv;
	struct eventpoll *ep = (struct eventpoll *)file->private_data;
	struct rb_node *rbp;
	int error = 0;

	mutex_lock_nested(&ep->mtx, call_nests + 1);
	ep->visited = 1;
	list_add(&ep->visited_list_link, &visited_list);
	for (rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);

		if (is_file_epoll(epi->ffd.file)) {
			struct eventpoll *ep_tovisit = (struct eventpoll *)epi->ffd.file->private_data;

			if (ep_tovisit->visited)
				continue;
			error = ep_call_nested(&poll_loop_ncalls, ep_loop_check_proc, epi->ffd.file,
					       ep_tovisit, current);
			if (error != 0)
				break;
		} else {
			ep_tfile_check_add(epi->ffd.file);
		}
	}
	mutex_unlock(&ep->mtx);
	return error;
}

// Whether adding instance file to ep closes a loop or nests too deep.
static int ep_loop_check(struct eventpoll *ep, struct file *file)
{
	struct eventpoll *ep_cur, *ep_next;
	int ret;

	ret = ep_call_nested(&poll_loop_ncalls, ep_loop_check_proc, file, ep, current);
	list_for_each_entry_safe(ep_cur, ep_next, &visited_list, visited_list_link) {
		ep_cur->visited = 0;
		list_del(&ep_cur->visited_list_link);
	}
	return ret;
}

// ---- control ----

// Caller holds ep->mtx (and, for an instance target on a full check, its mtx too).
static int ep_insert(struct eventpoll *ep, struct epoll_event *event, struct file *tfile, int fd,
		     int full_check)
{
	int error, pwake = 0;
	unsigned int revents;
	unsigned long flags;
	struct epitem *epi;
	struct ep_pqueue epq;

	if (atomic_long_read(&ep->user->epoll_watches) >= READ_ONCE(max_user_watches))
		return -ENOSPC;
	epi = (struct epitem *)kmem_cache_alloc(epi_cache, GFP_KERNEL);
	if (!epi)
		return -ENOMEM;

	INIT_LIST_HEAD(&epi->rdllink);
	INIT_LIST_HEAD(&epi->fllink);
	INIT_LIST_HEAD(&epi->pwqlist);
	epi->ep = ep;
	epi->ffd.file = tfile;
	epi->ffd.fd = fd;
	epi->event = *event;
	epi->nwait = 0;
	epi->next = EP_UNACTIVE_PTR;
	epi->ws = NULL;
	if (epi->event.events & EP_FLAG_WAKEUP) {
		error = ep_create_wakeup_source(epi);
		if (error)
			goto error_create_wakeup_source;
	}

	epq.epi = epi;
	init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
	revents = ep_item_poll(epi, &epq.pt, full_check && is_file_epoll(tfile));

	error = -ENOMEM;
	if (epi->nwait < 0)
		goto error_unregister;

	spin_lock(&tfile->f_lock);
	list_add_tail_rcu(&epi->fllink, &tfile->f_ep_links);
	spin_unlock(&tfile->f_lock);
	ep_rbtree_insert(ep, epi);

	error = -EINVAL;
	if (full_check && reverse_path_check())
		goto error_remove_epi;

	spin_lock_irqsave(&ep->lock, flags);
	if ((revents & event->events) && !ep_is_linked(&epi->rdllink)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		ep_pm_stay_awake(epi);
		if (waitqueue_active(&ep->wq))
			wake_up_locked(&ep->wq);
		if (waitqueue_active(&ep->poll_wait))
			pwake++;
	}
	spin_unlock_irqrestore(&ep->lock, flags);

	atomic_long_inc(&ep->user->epoll_watches);
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return 0;

error_remove_epi:
	spin_lock(&tfile->f_lock);
	list_del_rcu(&epi->fllink);
	spin_unlock(&tfile->f_lock);
	rb_erase(&epi->rbn, &ep->rbr);
error_unregister:
	ep_unregister_pollwait(ep, epi);
	// A callback may have queued it meanwhile.
	spin_lock_irqsave(&ep->lock, flags);
	if (ep_is_linked(&epi->rdllink))
		list_del_init(&epi->rdllink);
	spin_unlock_irqrestore(&ep->lock, flags);
	wakeup_source_unregister(ep_wakeup_source(epi));
	call_rcu(&epi->rcu, epi_rcu_free);
	return error;
error_create_wakeup_source:
	kmem_cache_free(epi_cache, epi);
	return error;
}

// Caller holds ep->mtx.
static int ep_modify(struct eventpoll *ep, struct epitem *epi, struct epoll_event *event)
{
	int pwake = 0;
	unsigned int revents;
	unsigned long flags;
	poll_table pt;

	init_poll_funcptr(&pt, NULL);
	// The callback reads events under ep->lock; a fired one-shot item is re-armed here.
	spin_lock_irqsave(&ep->lock, flags);
	epi->event.events = event->events;
	spin_unlock_irqrestore(&ep->lock, flags);
	epi->event.data = event->data;
	if (epi->event.events & EP_FLAG_WAKEUP) {
		if (!ep_has_wakeup_source(epi))
			ep_create_wakeup_source(epi);
	} else if (ep_has_wakeup_source(epi)) {
		ep_destroy_wakeup_source(epi);
	}

	// The new events must be visible before the poll, or a callback between the two is lost;
	// pairs with the barrier of the queue lock the callback runs under.
	smp_mb();
	revents = ep_item_poll(epi, &pt, false);

	if (revents & event->events) {
		spin_lock_irqsave(&ep->lock, flags);
		if (!ep_is_linked(&epi->rdllink)) {
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
			if (waitqueue_active(&ep->wq))
				wake_up_locked(&ep->wq);
			if (waitqueue_active(&ep->poll_wait))
				pwake++;
		}
		spin_unlock_irqrestore(&ep->lock, flags);
	}
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return 0;
}

// The body of epoll_ctl once the event is copied: f is the instance's file, tf the target's.
static int ep_ctl(struct file *f, int op, struct file *tf, int fd, struct epoll_event *epds)
{
	struct eventpoll *ep, *tep = NULL;
	struct epitem *epi;
	int full_check = 0;
	int error;

	if (!tf->f_op->poll)
		return -EPERM;
	if (ep_op_has_event(op) && (epds->events & EP_FLAG_WAKEUP) && !capable(CAP_BLOCK_SUSPEND))
		epds->events &= ~EP_FLAG_WAKEUP;
	if (f == tf || !is_file_epoll(f))
		return -EINVAL;
	ep = (struct eventpoll *)f->private_data;

	mutex_lock_nested(&ep->mtx, 0);
	if (op == EP_OP_ADD) {
		// Only an add that can create a loop or a new wake-up path needs the global checks.
		if (!list_empty(&f->f_ep_links) || is_file_epoll(tf)) {
			full_check = 1;
			mutex_unlock(&ep->mtx);
			mutex_lock(&epmutex);
			if (is_file_epoll(tf)) {
				if (ep_loop_check(ep, tf) != 0) {
					clear_tfile_check_list();
					error = -ELOOP;
					goto out_epmutex;
				}
			} else {
				ep_tfile_check_add(tf);
			}
			mutex_lock_nested(&ep->mtx, 0);
			if (is_file_epoll(tf)) {
				tep = (struct eventpoll *)tf->private_data;
				mutex_lock_nested(&tep->mtx, 1);
			}
		}
	}

	epi = ep_find(ep, tf, fd);
	error = -EINVAL;
	switch (op) {
	case EP_OP_ADD:
		if (!epi) {
			epds->events |= POLLERR | POLLHUP;
			error = ep_insert(ep, epds, tf, fd, full_check);
		} else {
			error = -EEXIST;
		}
		if (full_check)
			clear_tfile_check_list();
		break;
	case EP_OP_DEL:
		error = epi ? ep_remove(ep, epi) : -ENOENT;
		break;
	case EP_OP_MOD:
		if (epi) {
			epds->events |= POLLERR | POLLHUP;
			error = ep_modify(ep, epi, epds);
		} else {
			error = -ENOENT;
		}
		break;
	}
	if (tep)
		mutex_unlock(&tep->mtx);
	mutex_unlock(&ep->mtx);
out_epmutex:
	if (full_check)
		mutex_unlock(&epmutex);
	return error;
}

// ---- waiting ----

// do_epoll_wait checked the whole record area with access_ok(), so a record goes out as three
// word stores in line; a fault (an unmapped page inside the area) leaves the record unreported.
static __always_inline bool ep_put_event(void __user *rec, u32 events, u64 data)
{
	u32 __user *w = (u32 __user *)rec;

	stac();
	unsafe_put_user_u32(events, w, fault);
	unsafe_put_user_u32((u32)data, w + 1, fault);
	unsafe_put_user_u32((u32)(data >> 32), w + 2, fault);
	clac();
	return true;
fault:
	clac();
	return false;
}

static int ep_send_events_proc(struct eventpoll *ep, struct list_head *head, void *priv)
{
	struct ep_send_events_data *esed = (struct ep_send_events_data *)priv;
	struct epoll_event __user *uevent = esed->events;
	int eventcnt = 0;
	poll_table pt;

	init_poll_funcptr(&pt, NULL);
	while (!list_empty(head) && eventcnt < esed->maxevents) {
		struct epitem *epi = list_first_entry(head, struct epitem, rdllink);
		struct wakeup_source *ws = ep_wakeup_source(epi);
		unsigned int revents;

		// The instance's source covers the gap until the item is re-queued or reported.
		if (ws) {
			if (ws->active)
				__pm_stay_awake(ep->ws);
			__pm_relax(ws);
		}
		list_del_init(&epi->rdllink);

		revents = ep_item_poll(epi, &pt, false);
		if (!revents)
			continue;

		if (!ep_put_event(uevent, revents, epi->event.data)) {
			list_add(&epi->rdllink, head);
			ep_pm_stay_awake(epi);
			return eventcnt ? eventcnt : -EFAULT;
		}
		eventcnt++;
		uevent++;
		if (epi->event.events & EP_FLAG_ONESHOT) {
			epi->event.events &= EP_PRIVATE_BITS;
		} else if (!(epi->event.events & EP_FLAG_EDGE)) {
			// No lock: while the transfer runs, callbacks chain on ovflist instead.
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
		}
	}
	return eventcnt;
}

static int ep_send_events(struct eventpoll *ep, struct epoll_event __user *events, int maxevents)
{
	struct ep_send_events_data esed = { maxevents, events };

	return ep_scan_ready_list(ep, ep_send_events_proc, &esed, false);
}

// to: absolute monotonic deadline, or NULL to wait without one; timeout 0 is no sleep at all.
static int ep_poll(struct eventpoll *ep, struct epoll_event __user *events, int maxevents,
		   ktime_t *to, u64 slack, bool no_wait)
{
	int res = 0, eavail, timed_out = no_wait;
	unsigned long flags;
	wait_queue_t wait;

fetch_events:
	// Events already there need no lock to be seen: the transfer takes it. A wait that may
	// sleep looks again under the lock before it sleeps, so no callback slips in between.
	eavail = ep_events_available(ep);
	if (!eavail && !timed_out) {
		spin_lock_irqsave(&ep->lock, flags);
		// Exclusive, at the head: one event wakes one waiter, the latest to come.
		init_waitqueue_entry(&wait, current);
		__add_wait_queue_exclusive(&ep->wq, &wait);
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (ep_events_available(ep) || timed_out)
				break;
			if (signal_pending(current)) {
				res = -EINTR;
				break;
			}
			spin_unlock_irqrestore(&ep->lock, flags);
			if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS))
				timed_out = 1;
			spin_lock_irqsave(&ep->lock, flags);
		}
		__remove_wait_queue(&ep->wq, &wait);
		__set_current_state(TASK_RUNNING);
		eavail = ep_events_available(ep);
		spin_unlock_irqrestore(&ep->lock, flags);
	}

	// Ready items may all turn out not ready when re-polled: then wait on.
	if (!res && eavail && !(res = ep_send_events(ep, events, maxevents)) && !timed_out)
		goto fetch_events;
	return res;
}

static int do_epoll_wait(int epfd, struct epoll_event __user *events, int maxevents, int timeout)
{
	struct fd f;
	struct timespec64 end_time;
	ktime_t expires, *to = NULL;
	u64 slack = 0;
	int error;

	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	if (!access_ok(VERIFY_WRITE, events, maxevents * sizeof(struct epoll_event)))
		return -EFAULT;
	f = fdget(epfd);
	if (!f.file)
		return -EBADF;
	error = -EINVAL;
	if (!is_file_epoll(f.file))
		goto out;
	if (timeout > 0) {
		poll_select_set_timeout(&end_time, timeout / MSEC_PER_SEC,
					NSEC_PER_MSEC * (timeout % MSEC_PER_SEC));
		slack = select_estimate_accuracy(&end_time);
		expires = timespec64_to_ktime(end_time);
		to = &expires;
	}
	error = ep_poll((struct eventpoll *)f.file->private_data, events, maxevents, to, slack,
			timeout == 0);
out:
	fdput(f);
	return error;
}

// ---- system calls ----

static int ep_alloc(struct eventpoll **pep)
{
	struct eventpoll *ep = (struct eventpoll *)kzalloc(sizeof(*ep), GFP_KERNEL);

	if (unlikely(!ep))
		return -ENOMEM;
	spin_lock_init(&ep->lock);
	mutex_init(&ep->mtx);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr = RB_ROOT;
	ep->ovflist = EP_UNACTIVE_PTR;
	ep->user = get_uid(current_user());
	INIT_LIST_HEAD(&ep->visited_list_link);
	*pep = ep;
	return 0;
}

SYSCALL_DEFINE1(epoll_create1, int, flags)
{
	struct eventpoll *ep = NULL;
	struct file *file;
	int error, fd;

	if (flags & ~EPOLL_CLOEXEC)
		return -EINVAL;
	error = ep_alloc(&ep);
	if (error < 0)
		return error;
	fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
	if (fd < 0) {
		error = fd;
		goto out_free_ep;
	}
	file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
	if (IS_ERR(file)) {
		error = PTR_ERR(file);
		goto out_free_fd;
	}
	ep->file = file;
	fd_install(fd, file);
	return fd;

out_free_fd:
	put_unused_fd(fd);
out_free_ep:
	ep_free(ep);
	return error;
}

SYSCALL_DEFINE1(epoll_create, int, size)
{
	if (size <= 0)
		return -EINVAL;
	return sys_epoll_create1(0);
}

SYSCALL_DEFINE4(epoll_ctl, int, epfd, int, op, int, fd, struct epoll_event __user *, event)
{
	struct epoll_event epds;
	struct fd f, tf;
	int error;

	if (ep_op_has_event(op) && copy_from_user(&epds, event, sizeof(epds)))
		return -EFAULT;
	f = fdget(epfd);
	if (!f.file)
		return -EBADF;
	tf = fdget(fd);
	if (!tf.file) {
		error = -EBADF;
		goto out_fput;
	}
	error = ep_ctl(f.file, op, tf.file, fd, &epds);
	fdput(tf);
out_fput:
	fdput(f);
	return error;
}

SYSCALL_DEFINE4(epoll_wait, int, epfd, struct epoll_event __user *, events, int, maxevents,
		int, timeout)
{
	return do_epoll_wait(epfd, events, maxevents, timeout);
}

SYSCALL_DEFINE6(epoll_pwait, int, epfd, struct epoll_event __user *, events, int, maxevents,
		int, timeout, const sigset_t __user *, sigmask_, size_t, sigsetsize)
{
	sigset_t ksigmask, sigsaved;
	int error;

	if (sigmask_) {
		if (sigsetsize != sizeof(sigset_t))
			return -EINVAL;
		if (copy_from_user(&ksigmask, sigmask_, sizeof(ksigmask)))
			return -EFAULT;
		sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
		sigsaved = current->blocked;
		set_current_blocked(&ksigmask);
	}
	error = do_epoll_wait(epfd, events, maxevents, timeout);
	if (sigmask_) {
		// An interrupted wait keeps the call's mask until the signal has been delivered.
		if (error == -EINTR) {
			current->saved_sigmask = sigsaved;
			set_restore_sigmask();
		} else {
			set_current_blocked(&sigsaved);
		}
	}
	return error;
}

// ---- start-up ----

static struct ctl_table epoll_table[] = {
	{ .procname = "max_user_watches", .data = &max_user_watches, .maxlen = sizeof(long),
	  .mode = 0644, .proc_handler = proc_doulongvec_minmax, .extra1 = &long_zero,
	  .extra2 = &long_max },
	{},
};

static int __init eventpoll_init(void)
{
	// 4% of low memory, divided by the cost of one item and one hook (108 bytes).
	max_user_watches = (long)((((totalram_pages - totalhigh_pages) / 25) << PAGE_SHIFT) / 108);
	ep_nested_calls_init(&poll_loop_ncalls);
	ep_nested_calls_init(&poll_safewake_ncalls);
	ep_nested_calls_init(&poll_readywalk_ncalls);
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct epitem), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
	// Line-aligned: the hooks of one item are touched from different CPUs' wake-ups.
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eppoll_entry), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
	register_sysctl("fs/epoll", epoll_table);
	return 0;
}
fs_initcall(eventpoll_init);
