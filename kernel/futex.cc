// Futexes: keys that name a futex word the same way for every task that reaches it, the global
// hash of wait queues, wait and wake (with bit sets), requeue and wake-op, priority-inheritance
// locks, and the condition-variable wait that a requeue moves onto a PI lock.
//
// A bucket's lock protects its chain and every queued record's links, lock_ptr and key; it is
// never held across a user access that may fault (those run with page faults disabled and are
// retried after the page is faulted in outside the lock). Two buckets are locked lower address
// first. waiters counts the records queued or about to queue on a bucket: a waiter raises it
// (full barrier) before it reads the word, and a waker reads it after it changed the word and
// after get_futex_key's barrier, so a wake either sees the waiter or the waiter sees the new
// value. lock_ptr set to NULL by a waker is its very last touch of the record (a requeue-PI
// waiter handed the lock instead gets rt_waiter NULL and lock_ptr naming the bucket to relock).
// Lock order: bucket lock(s), then an rt_mutex's wait_lock, then a task's pi_lock.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/futex.h>
#include <norvo/jhash.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/pagemap.h>
#include <norvo/fs.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/syscalls.h>
#include <norvo/cpumask.h>
#include <norvo/log2.h>
#include <norvo/ktime.h>
#include <norvo/timekeeping.h>
#include <norvo/time.h>
#include <norvo/uaccess.h>
#include <norvo/rwsem.h>
#include <asm/uaccess.h>
#include <asm/futex.h>
#include <norvo/rtmutex.h>
#include <norvo/hrtimer.h>
#include <norvo/ptrace.h>
#include <norvo/printk.h>
#include <norvo/rcupdate.h>


#define FLAGS_SHARED 0x01
#define FLAGS_CLOCKRT 0x02
#define FLAGS_HAS_TIMEOUT 0x04

struct futex_hash_bucket {
	atomic_t waiters;
	spinlock_t lock;
	struct plist_head chain;
} __aligned(64);

struct futex_q {
	struct plist_node list;
	struct task_struct *task;
	spinlock_t *lock_ptr;
	union futex_key key;
	void *pi_state;
	void *rt_waiter;
	union futex_key *requeue_pi_key;
	u32 bitset;
};

// One per contended PI futex (see the priority-inheritance section below).
struct futex_pi_state {
	struct list_head list;
	struct rt_mutex pi_mutex;
	struct task_struct *owner;
	atomic_t refcount;
	union futex_key key;
};

static struct futex_hash_bucket *futex_queues;
static unsigned long futex_hashsize;
int futex_cmpxchg_enabled;

static inline void futex_q_init(struct futex_q *q)
{
	memset(q, 0, sizeof(*q));
	q->bitset = FUTEX_BITSET_MATCH_ANY;
}

// ---- Keys ----

static inline bool match_futex(const union futex_key *a, const union futex_key *b)
{
	return a && b && a->both.word == b->both.word && a->both.ptr == b->both.ptr &&
	       a->both.offset == b->both.offset;
}

static void get_futex_key_refs(union futex_key *key)
{
	if (!key->both.ptr)
		return;
	switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
	case FUT_OFF_INODE:
		ihold(key->shared.inode);
		break;
	case FUT_OFF_MMSHARED:
		atomic_inc(&key->private_.mm->mm_count);
		break;
	default:
		// Private keys hold nothing; the barrier orders the waker's word change before its
		// look at the waiter count.
		smp_mb();
	}
}

static void drop_futex_key_refs(union futex_key *key)
{
	if (!key->both.ptr) {
		WARN_ON_ONCE(1);
		return;
	}
	switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
	case FUT_OFF_INODE:
		iput(key->shared.inode);
		break;
	case FUT_OFF_MMSHARED:
		mmdrop(key->private_.mm);
		break;
	}
}

static inline void put_futex_key(union futex_key *key)
{
	drop_futex_key_refs(key);
}

// Private futexes are named by address and address space. Shared ones by the page that holds the
// word: a page of a file (shared memory included) by its inode and index, so that every process
// mapping it meets on the same key; an anonymous page by the address space and address, which
// is the only place it can be reached at once. The page decides, not the mapping: a private file
// mapping whose page was never copied still shares the file's page with everyone else.
//
// The word is pinned for writing, since a copy-on-write page must be broken first or the key
// would name a page this process is about to leave. Only a reader (wait, wake, a requeue source)
// falls back to a read-only pin, and then only a file page will do: a read-only anonymous page
// (or the shared zero page) is nothing another process could ever wake it on.
static int get_futex_key(u32 __user *uaddr, int fshared, union futex_key *key, int rw)
{
	unsigned long address = (unsigned long)uaddr;
	struct mm_struct *mm = current->mm;
	struct page *page, *head;
	bool ro;
	int err;

	key->both.offset = (int)(address % PAGE_SIZE);
	if (unlikely((address % sizeof(u32)) != 0))
		return -EINVAL;
	address -= (unsigned long)key->both.offset;
	if (unlikely(!access_ok(VERIFY_WRITE, uaddr, sizeof(u32))))
		return -EFAULT;
	if (!mm)
		return -EFAULT;

	if (!fshared) {
		key->private_.mm = mm;
		key->private_.address = address;
		get_futex_key_refs(key);
		return 0;
	}

again:
	ro = false;
	err = get_user_pages_fast(address, 1, 1, &page);
	if (err == -EFAULT && rw == VERIFY_READ) {
		err = get_user_pages_fast(address, 1, 0, &page);
		ro = true;
	}
	if (err < 0)
		return err;
	if (err != 1)
		return -EFAULT;

	// The pin counts on the head page; its lock keeps mapping and index stable while the key
	// is read from them.
	head = compound_head(page);
	lock_page(head);
	if (!head->mapping) {
		// A shared-memory page on its way to swap has left its file for the swap cache for
		// a moment; it will be found in the file again.
		bool swizzled = PageSwapCache(head);

		unlock_page(head);
		put_page(page);
		if (swizzled)
			goto again;
		return -EFAULT;
	}
	if (PageAnon(head)) {
		if (ro) {
			err = -EFAULT;
			goto out;
		}
		key->both.offset |= FUT_OFF_MMSHARED;
		key->private_.mm = mm;
		key->private_.address = address;
	} else {
		key->both.offset |= FUT_OFF_INODE;
		key->shared.inode = head->mapping->host;
		key->shared.pgoff = head->index + (unsigned long)(page - head);
	}
	get_futex_key_refs(key);
out:
	unlock_page(head);
	put_page(page);
	return err < 0 ? err : 0;
}

static struct futex_hash_bucket *hash_futex(union futex_key *key)
{
	u32 hash = jhash2((u32 *)&key->both.word, (sizeof(key->both.word) + sizeof(key->both.ptr)) / 4,
			  (u32)key->both.offset);

	return &futex_queues[hash & (futex_hashsize - 1)];
}

// ---- Word access under a bucket lock ----

static int get_futex_value_locked(u32 *dest, u32 __user *from)
{
	int ret;

	pagefault_disable();
	ret = __get_user(*dest, from);
	pagefault_enable();
	return ret ? -EFAULT : 0;
}

static int fault_in_user_writeable(u32 __user *uaddr)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	int ret = -EFAULT;

	down_read(&mm->mmap_sem);
	vma = find_extend_vma(mm, (unsigned long)uaddr);
	if (vma && (vma->vm_flags & VMF_WRITE)) {
		int fault = handle_mm_fault(mm, vma, (unsigned long)uaddr, FF_WRITE);

		ret = (fault & (FR_SIGBUS | FR_SIGSEGV | FR_OOM)) ? -EFAULT : 0;
	}
	up_read(&mm->mmap_sem);
	return ret;
}

int futex_atomic_op_inuser(int encoded_op, u32 __user *uaddr)
{
	int op = (encoded_op >> 28) & 7;
	int cmp = (encoded_op >> 24) & 15;
	int oparg = (encoded_op << 8) >> 20;
	int cmparg = (encoded_op << 20) >> 20;
	u32 oldval = 0;
	int ret;

	if (encoded_op & (FUTEX_OP_OPARG_SHIFT << 28))
		oparg = 1 << (oparg & 31);
	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
		return -EFAULT;

	pagefault_disable();
	ret = futex_atomic_rmw_inatomic(op, (u32)oparg, uaddr, &oldval);
	pagefault_enable();
	if (ret)
		return ret;

	switch (cmp) {
	case FUTEX_OP_CMP_EQ:
		return (int)oldval == cmparg;
	case FUTEX_OP_CMP_NE:
		return (int)oldval != cmparg;
	case FUTEX_OP_CMP_LT:
		return (int)oldval < cmparg;
	case FUTEX_OP_CMP_GE:
		return (int)oldval >= cmparg;
	case FUTEX_OP_CMP_LE:
		return (int)oldval <= cmparg;
	case FUTEX_OP_CMP_GT:
		return (int)oldval > cmparg;
	default:
		return -ENOSYS;
	}
}

// ---- Buckets and records ----

static inline void hb_waiters_inc(struct futex_hash_bucket *hb)
{
	atomic_inc(&hb->waiters);
	smp_mb();
}

static inline void hb_waiters_dec(struct futex_hash_bucket *hb)
{
	atomic_dec(&hb->waiters);
}

static inline int hb_waiters_pending(struct futex_hash_bucket *hb)
{
	return atomic_read(&hb->waiters);
}

static struct futex_hash_bucket *queue_lock(struct futex_q *q)
{
	struct futex_hash_bucket *hb = hash_futex(&q->key);

	hb_waiters_inc(hb);
	q->lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	return hb;
}

static inline void queue_unlock(struct futex_hash_bucket *hb)
{
	spin_unlock(&hb->lock);
	hb_waiters_dec(hb);
}

static void __unqueue_futex(struct futex_q *q)
{
	struct futex_hash_bucket *hb;

	if (WARN_ON_ONCE(!q->lock_ptr || plist_node_empty(&q->list)))
		return;
	hb = container_of(q->lock_ptr, struct futex_hash_bucket, lock);
	plist_del(&q->list, &hb->chain);
	hb_waiters_dec(hb);
}

static void wake_futex(struct futex_q *q)
{
	struct task_struct *p = q->task;

	if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
		return;
	get_task_struct(p);
	__unqueue_futex(q);
	// The waiter may return and reuse its stack as soon as lock_ptr is NULL.
	smp_wmb();
	q->lock_ptr = NULL;
	wake_up_state(p, TASK_NORMAL);
	put_task_struct(p);
}

static inline void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
	if (hb1 <= hb2) {
		spin_lock(&hb1->lock);
		if (hb1 < hb2)
			spin_lock(&hb2->lock);
	} else {
		spin_lock(&hb2->lock);
		spin_lock(&hb1->lock);
	}
}

static inline void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
	spin_unlock(&hb1->lock);
	if (hb1 != hb2)
		spin_unlock(&hb2->lock);
}

// 1 when the caller removed itself, 0 when it had been woken.
static int unqueue_me(struct futex_q *q)
{
	spinlock_t *lock_ptr;
	int ret = 0;

retry:
	lock_ptr = READ_ONCE(q->lock_ptr);
	if (lock_ptr) {
		spin_lock(lock_ptr);
		// A requeue may have moved the record to another bucket meanwhile.
		if (unlikely(lock_ptr != q->lock_ptr)) {
			spin_unlock(lock_ptr);
			goto retry;
		}
		__unqueue_futex(q);
		BUG_ON(q->pi_state);
		spin_unlock(lock_ptr);
		ret = 1;
	}
	drop_futex_key_refs(&q->key);
	return ret;
}

// ---- Wait and wake ----

static int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_q *q,
			    struct futex_hash_bucket **hb)
{
	u32 uval;
	int ret;

retry:
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q->key, VERIFY_READ);
	if (unlikely(ret))
		return ret;
retry_private:
	*hb = queue_lock(q);
	ret = get_futex_value_locked(&uval, uaddr);
	if (ret) {
		queue_unlock(*hb);
		ret = get_user(uval, uaddr);
		if (ret)
			goto out;
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		put_futex_key(&q->key);
		goto retry;
	}
	if (uval != val) {
		queue_unlock(*hb);
		ret = -EWOULDBLOCK;
	}
out:
	if (ret)
		put_futex_key(&q->key);
	return ret;
}

// Returns with the task running; *timed_out when the deadline passed. The deadline is on the
// real-time clock with FLAGS_CLOCKRT (condition variables timed against the wall clock),
// otherwise on the monotonic one.
static void futex_wait_queue_me(struct futex_hash_bucket *hb, struct futex_q *q, s64 *timeout,
				unsigned int flags, bool *timed_out)
{
	int prio = min(current->normal_prio, MAX_RT_PRIO);

	set_current_state(TASK_INTERRUPTIBLE);
	plist_node_init(&q->list, prio);
	plist_add(&q->list, &hb->chain);
	q->task = current;
	spin_unlock(&hb->lock);

	if (likely(!plist_node_empty(&q->list))) {
		if (!timeout) {
			schedule();
		} else {
			bool rt = flags & FLAGS_CLOCKRT;
			ktime_t deadline = *timeout;

			if (deadline <= (rt ? ktime_get_real() : ktime_get()) ||
			    schedule_hrtimeout_range_clock(&deadline, current->timer_slack_ns,
							   HRTIMER_MODE_ABS,
							   rt ? CLOCK_REALTIME : CLOCK_MONOTONIC) == 0)
				*timed_out = true;
		}
	}
	__set_current_state(TASK_RUNNING);
}

static long futex_wait_restart(struct restart_block *restart);

static int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, s64 *abs_time, u32 bitset)
{
	struct futex_hash_bucket *hb;
	struct futex_q q;
	struct restart_block *restart;
	bool timed_out = false;
	int ret;

	if (!bitset)
		return -EINVAL;
	futex_q_init(&q);
	q.bitset = bitset;

	for (;;) {
		ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
		if (ret)
			return ret;
		futex_wait_queue_me(hb, &q, abs_time, flags, &timed_out);
		if (!unqueue_me(&q))
			return 0;
		if (abs_time && timed_out)
			return -ETIMEDOUT;
		if (signal_pending(current))
			break;
		// A spurious wake-up: wait again.
	}
	if (!abs_time)
		return -ERESTARTSYS;

	restart = &current->restart_block;
	restart->fn = futex_wait_restart;
	restart->futex.uaddr = uaddr;
	restart->futex.val = val;
	restart->futex.time = (u64)*abs_time;
	restart->futex.bitset = bitset;
	restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
	return -ERESTART_RESTARTBLOCK;
}

// A restarted wait keeps the absolute deadline of the first call.
static long futex_wait_restart(struct restart_block *restart)
{
	u32 __user *uaddr = restart->futex.uaddr;
	s64 t, *tp = NULL;

	if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
		t = (s64)restart->futex.time;
		tp = &t;
	}
	restart->fn = do_no_restart_syscall;
	return futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp,
			  restart->futex.bitset);
}

static int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
	struct futex_hash_bucket *hb;
	struct futex_q *q, *n;
	union futex_key key = FUTEX_KEY_INIT;
	int ret;

	if (!bitset)
		return -EINVAL;
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, VERIFY_READ);
	if (unlikely(ret))
		return ret;
	hb = hash_futex(&key);
	if (!hb_waiters_pending(hb))
		goto out_put_key;

	spin_lock(&hb->lock);
	plist_for_each_entry_safe(q, n, &hb->chain, list) {
		if (!match_futex(&q->key, &key))
			continue;
		if (q->pi_state || q->rt_waiter) {
			ret = -EINVAL;
			break;
		}
		if (!(q->bitset & bitset))
			continue;
		wake_futex(q);
		if (++ret >= nr_wake)
			break;
	}
	spin_unlock(&hb->lock);
out_put_key:
	put_futex_key(&key);
	return ret;
}

// ---- Two words ----

static void requeue_futex(struct futex_q *q, struct futex_hash_bucket *hb1,
			  struct futex_hash_bucket *hb2, union futex_key *key2)
{
	if (likely(&hb1->chain != &hb2->chain)) {
		plist_del(&q->list, &hb1->chain);
		hb_waiters_dec(hb1);
		plist_add(&q->list, &hb2->chain);
		hb_waiters_inc(hb2);
		q->lock_ptr = &hb2->lock;
	}
	get_futex_key_refs(key2);
	q->key = *key2;
}

static void free_pi_state(struct futex_pi_state *pi_state);
static int refill_pi_state_cache(void);
static int fault_in_user_writeable(u32 __user *uaddr);
static int futex_proxy_trylock_atomic(u32 __user *pifutex, struct futex_hash_bucket *hb1,
				      struct futex_hash_bucket *hb2, union futex_key *key1,
				      union futex_key *key2, struct futex_pi_state **ps,
				      int set_waiters);
static int lookup_pi_state(u32 __user *uaddr, u32 uval, struct futex_hash_bucket *hb,
			   union futex_key *key, struct futex_pi_state **ps);
static void requeue_pi_wake_futex(struct futex_q *q, union futex_key *key,
				  struct futex_hash_bucket *hb);

// With requeue_pi the waiters (all in FUTEX_WAIT_REQUEUE_PI for uaddr2) are moved onto the PI
// futex: the first gets the lock if it is free, the others block on its rt_mutex without waking.
static int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
			 int nr_requeue, u32 *cmpval, int requeue_pi)
{
	union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
	int drop_count = 0, task_count = 0, ret;
	struct futex_pi_state *pi_state = NULL;
	struct futex_hash_bucket *hb1, *hb2;
	struct futex_q *q, *n;

	if (requeue_pi) {
		if (uaddr1 == uaddr2)
			return -EINVAL;
		// Allocated before any lock: the owner's state may have to be made under them.
		if (refill_pi_state_cache())
			return -ENOMEM;
		// Only one waiter can be given the lock; the rest must block on it.
		if (nr_wake != 1)
			return -EINVAL;
	}

retry:
	if (pi_state) {
		free_pi_state(pi_state);
		pi_state = NULL;
	}
	// A pass that gave the top waiter the lock and then had to start over leaves that waiter's
	// key1 reference to drop; no lock is held here.
	while (drop_count > 0) {
		drop_futex_key_refs(&key1);
		drop_count--;
	}
	ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, VERIFY_READ);
	if (unlikely(ret))
		return ret;
	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2,
			    requeue_pi ? VERIFY_WRITE : VERIFY_READ);
	if (unlikely(ret))
		goto out_put_key1;
	// Two addresses can still name one futex (two mappings of a shared page).
	if (requeue_pi && match_futex(&key1, &key2)) {
		ret = -EINVAL;
		goto out_put_keys;
	}

	hb1 = hash_futex(&key1);
	hb2 = hash_futex(&key2);
retry_private:
	hb_waiters_inc(hb2);
	double_lock_hb(hb1, hb2);

	if (cmpval) {
		u32 curval;

		ret = get_futex_value_locked(&curval, uaddr1);
		if (unlikely(ret)) {
			double_unlock_hb(hb1, hb2);
			hb_waiters_dec(hb2);
			ret = get_user(curval, uaddr1);
			if (ret)
				goto out_put_keys;
			if (!(flags & FLAGS_SHARED))
				goto retry_private;
			put_futex_key(&key2);
			put_futex_key(&key1);
			goto retry;
		}
		if (curval != *cmpval) {
			ret = -EAGAIN;
			goto out_unlock;
		}
	}

	if (requeue_pi && task_count - nr_wake < nr_requeue) {
		// The waiters bit is forced on when more waiters will follow the one given the lock.
		ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state,
						 nr_requeue);
		if (ret > 0) {
			// The top waiter owns the futex now; the others queue on its state. The word
			// is not read again: only the known owner is trusted.
			WARN_ON(pi_state);
			drop_count++;
			task_count++;
			ret = lookup_pi_state(uaddr2, (u32)ret, hb2, &key2, &pi_state);
		}
		switch (ret) {
		case 0:
			break;
		case -EFAULT:
			free_pi_state(pi_state);
			pi_state = NULL;
			double_unlock_hb(hb1, hb2);
			hb_waiters_dec(hb2);
			put_futex_key(&key2);
			put_futex_key(&key1);
			ret = fault_in_user_writeable(uaddr2);
			if (!ret)
				goto retry;
			goto out_drop;
		case -EAGAIN:
			// The owner is exiting or the word changed under us.
			free_pi_state(pi_state);
			pi_state = NULL;
			double_unlock_hb(hb1, hb2);
			hb_waiters_dec(hb2);
			put_futex_key(&key2);
			put_futex_key(&key1);
			cond_resched();
			goto retry;
		default:
			goto out_unlock;
		}
	}

	plist_for_each_entry_safe(q, n, &hb1->chain, list) {
		if (task_count - nr_wake >= nr_requeue)
			break;
		if (!match_futex(&q->key, &key1))
			continue;
		// A plain requeue must not meet a requeue-PI waiter, nor requeue-PI a plain one.
		if (q->pi_state || (requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter)) {
			ret = -EINVAL;
			break;
		}
		if (++task_count <= nr_wake && !requeue_pi) {
			wake_futex(q);
			continue;
		}
		if (requeue_pi) {
			struct rt_mutex_waiter *waiter = (struct rt_mutex_waiter *)q->rt_waiter;

			if (!match_futex(q->requeue_pi_key, &key2)) {
				ret = -EINVAL;
				break;
			}
			atomic_inc(&pi_state->refcount);
			q->pi_state = pi_state;
			ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, waiter, q->task);
			if (ret == 1) {
				// The lock was free: the waiter got it at once.
				requeue_pi_wake_futex(q, &key2, hb2);
				drop_count++;
				ret = 0;
				continue;
			}
			if (ret) {
				q->pi_state = NULL;
				free_pi_state(pi_state);
				goto out_unlock;
			}
		}
		requeue_futex(q, hb1, hb2, &key2);
		drop_count++;
	}

out_unlock:
	free_pi_state(pi_state);
	double_unlock_hb(hb1, hb2);
	hb_waiters_dec(hb2);
	// Each moved waiter held a reference on key1; dropping it may sleep, so after the locks.
	while (--drop_count >= 0)
		drop_futex_key_refs(&key1);
out_put_keys:
	put_futex_key(&key2);
out_put_key1:
	put_futex_key(&key1);
	return ret ? ret : task_count;

out_drop:
	// The keys are dropped, the references of waiters already given the lock are not: the
	// waiters keep the objects alive, so key1 still names them.
	while (--drop_count >= 0)
		drop_futex_key_refs(&key1);
	return ret;
}

static int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
			 int nr_wake2, int op)
{
	union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
	struct futex_hash_bucket *hb1, *hb2;
	struct futex_q *q, *n;
	int ret, op_ret;

retry:
	ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, VERIFY_READ);
	if (unlikely(ret))
		return ret;
	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, VERIFY_WRITE);
	if (unlikely(ret))
		goto out_put_key1;
	hb1 = hash_futex(&key1);
	hb2 = hash_futex(&key2);

retry_private:
	double_lock_hb(hb1, hb2);
	op_ret = futex_atomic_op_inuser(op, uaddr2);
	if (unlikely(op_ret < 0)) {
		double_unlock_hb(hb1, hb2);
		ret = op_ret;
		if (op_ret != -EFAULT)
			goto out_put_keys;
		ret = fault_in_user_writeable(uaddr2);
		if (ret)
			goto out_put_keys;
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		put_futex_key(&key2);
		put_futex_key(&key1);
		goto retry;
	}

	plist_for_each_entry_safe(q, n, &hb1->chain, list) {
		if (!match_futex(&q->key, &key1))
			continue;
		if (q->pi_state || q->rt_waiter) {
			ret = -EINVAL;
			goto out_unlock;
		}
		wake_futex(q);
		if (++ret >= nr_wake)
			break;
	}
	if (op_ret > 0) {
		op_ret = 0;
		plist_for_each_entry_safe(q, n, &hb2->chain, list) {
			if (!match_futex(&q->key, &key2))
				continue;
			if (q->pi_state || q->rt_waiter) {
				ret = -EINVAL;
				goto out_unlock;
			}
			wake_futex(q);
			if (++op_ret >= nr_wake2)
				break;
		}
		ret += op_ret;
	}
out_unlock:
	double_unlock_hb(hb1, hb2);
out_put_keys:
	put_futex_key(&key2);
out_put_key1:
	put_futex_key(&key1);
	return ret;
}

// ---- Priority inheritance ----
//
// A contended PI futex has one futex_pi_state: an rt_mutex that stands for the user lock, owned
// by the task the word names. The state is on its owner's pi_state_list (under the owner's
// pi_lock) and referenced by every queued waiter. Word and state agree whenever the bucket lock
// is free, but for an owner that died: the next locker or the robust walk rewrites the word.

static int cmpxchg_futex_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
	int ret;

	pagefault_disable();
	ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
	pagefault_enable();
	return ret;
}

static int refill_pi_state_cache(void)
{
	struct futex_pi_state *pi_state;

	if (likely(current->pi_state_cache))
		return 0;
	pi_state = (struct futex_pi_state *)kzalloc(sizeof(*pi_state), GFP_KERNEL);
	if (!pi_state)
		return -ENOMEM;
	INIT_LIST_HEAD(&pi_state->list);
	pi_state->owner = NULL;
	atomic_set(&pi_state->refcount, 1);
	pi_state->key = FUTEX_KEY_INIT;
	current->pi_state_cache = pi_state;
	return 0;
}

static struct futex_pi_state *alloc_pi_state(void)
{
	struct futex_pi_state *pi_state = current->pi_state_cache;

	WARN_ON(!pi_state);
	current->pi_state_cache = NULL;
	return pi_state;
}

static void free_pi_state(struct futex_pi_state *pi_state)
{
	if (!pi_state || !atomic_dec_and_test(&pi_state->refcount))
		return;
	if (pi_state->owner) {
		raw_spin_lock_irq(&pi_state->owner->pi_lock);
		list_del_init(&pi_state->list);
		raw_spin_unlock_irq(&pi_state->owner->pi_lock);
		rt_mutex_proxy_unlock(&pi_state->pi_mutex, pi_state->owner);
	}
	if (current->pi_state_cache) {
		kfree(pi_state);
	} else {
		pi_state->owner = NULL;
		atomic_set(&pi_state->refcount, 1);
		current->pi_state_cache = pi_state;
	}
}

static struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, union futex_key *key)
{
	struct futex_q *q;

	plist_for_each_entry(q, &hb->chain, list)
		if (match_futex(&q->key, key))
			return q;
	return NULL;
}

static void pi_state_update_owner(struct futex_pi_state *pi_state, struct task_struct *newowner)
{
	struct task_struct *old = pi_state->owner;

	if (old) {
		raw_spin_lock_irq(&old->pi_lock);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		raw_spin_unlock_irq(&old->pi_lock);
	}
	raw_spin_lock_irq(&newowner->pi_lock);
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &newowner->pi_state_list);
	pi_state->owner = newowner;
	raw_spin_unlock_irq(&newowner->pi_lock);
}

static int attach_to_pi_state(u32 uval, struct futex_pi_state *pi_state,
			      struct futex_pi_state **ps)
{
	pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);

	if (unlikely(!pi_state))
		return -EINVAL;
	WARN_ON(!atomic_read(&pi_state->refcount));

	if (uval & FUTEX_OWNER_DIED) {
		if (!pi_state->owner) {
			if (pid)
				return -EINVAL;
			goto out_state;
		}
		if (!pid)
			goto out_state;
	} else if (!pi_state->owner) {
		return -EINVAL;
	}
	if (pid != task_pid_vnr(pi_state->owner))
		return -EINVAL;
out_state:
	atomic_inc(&pi_state->refcount);
	*ps = pi_state;
	return 0;
}

// The owner named by uval is gone. It may have died after the word was read: its robust-list
// clean-up then rewrote the word (owner field 0, owner-died bit), and the caller must look again
// instead of reporting a missing owner. Bucket locked.
static int owner_gone(u32 __user *uaddr, u32 uval)
{
	u32 now;

	if (get_futex_value_locked(&now, uaddr))
		return -EFAULT;
	return now != uval ? -EAGAIN : -ESRCH;
}

static int attach_to_pi_owner(u32 __user *uaddr, u32 uval, union futex_key *key,
			      struct futex_pi_state **ps)
{
	pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
	struct futex_pi_state *pi_state;
	struct task_struct *p;

	if (!pid)
		return -ESRCH;
	rcu_read_lock();
	p = find_task_by_vpid(pid);
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	if (!p)
		return owner_gone(uaddr, uval);
	if (unlikely(p->flags & PF_KTHREAD)) {
		put_task_struct(p);
		return -EPERM;
	}

	// An exiting owner hands its states on in exit_pi_state_list: wait for that to finish
	// rather than attach a state nobody would release.
	raw_spin_lock_irq(&p->pi_lock);
	if (unlikely(p->flags & PF_EXITING)) {
		bool done = p->flags & PF_EXITPIDONE;

		raw_spin_unlock_irq(&p->pi_lock);
		put_task_struct(p);
		return done ? owner_gone(uaddr, uval) : -EAGAIN;
	}
	pi_state = alloc_pi_state();
	rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
	pi_state->key = *key;
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &p->pi_state_list);
	pi_state->owner = p;
	raw_spin_unlock_irq(&p->pi_lock);
	put_task_struct(p);
	*ps = pi_state;
	return 0;
}

static int futex_lock_pi_atomic(u32 __user *uaddr, struct futex_hash_bucket *hb,
				union futex_key *key, struct futex_pi_state **ps,
				struct task_struct *task, int set_waiters)
{
	u32 uval, newval, curval, vpid = (u32)task_pid_vnr(task);
	struct futex_q *match;

	if (get_futex_value_locked(&uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) == vpid)
		return -EDEADLK;

	match = futex_top_waiter(hb, key);
	if (match)
		return attach_to_pi_state(uval, (struct futex_pi_state *)match->pi_state, ps);

	if (!(uval & FUTEX_TID_MASK)) {
		// Free (perhaps after an owner died): take it, keeping the owner-died bit.
		newval = (uval & FUTEX_OWNER_DIED) | vpid;
		if (set_waiters)
			newval |= FUTEX_WAITERS;
		if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
			return -EFAULT;
		return curval != uval ? -EAGAIN : 1;
	}

	// Owned: the owner must enter the kernel to unlock.
	newval = uval | FUTEX_WAITERS;
	if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
		return -EFAULT;
	if (curval != uval)
		return -EAGAIN;
	return attach_to_pi_owner(uaddr, newval, key, ps);
}

// Queues q on hb (locked by the caller), releasing the bucket lock.
static void queue_me_pi(struct futex_q *q, struct futex_hash_bucket *hb)
{
	int prio = min(current->normal_prio, MAX_RT_PRIO);

	plist_node_init(&q->list, prio);
	plist_add(&q->list, &hb->chain);
	q->task = current;
	spin_unlock(&hb->lock);
}

static void unqueue_me_pi(struct futex_q *q)
{
	__unqueue_futex(q);
	BUG_ON(!q->pi_state);
	free_pi_state((struct futex_pi_state *)q->pi_state);
	q->pi_state = NULL;
	spin_unlock(q->lock_ptr);
}

// Bucket locked (through q->lock_ptr): the word and the state name newowner.
static int fixup_pi_state_owner(u32 __user *uaddr, struct futex_q *q, struct task_struct *newowner)
{
	struct futex_pi_state *pi_state = (struct futex_pi_state *)q->pi_state;
	struct task_struct *oldowner = pi_state->owner;
	u32 newtid = (u32)task_pid_vnr(newowner) | FUTEX_WAITERS;
	u32 uval, curval, newval;
	int ret;

	if (!pi_state->owner)
		newtid |= FUTEX_OWNER_DIED;
retry:
	if (get_futex_value_locked(&uval, uaddr))
		goto handle_fault;
	for (;;) {
		newval = (uval & FUTEX_OWNER_DIED) | newtid;
		if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
			goto handle_fault;
		if (curval == uval)
			break;
		uval = curval;
	}
	pi_state_update_owner(pi_state, newowner);
	return 0;

handle_fault:
	spin_unlock(q->lock_ptr);
	ret = fault_in_user_writeable(uaddr);
	spin_lock(q->lock_ptr);
	// Someone else fixed the state while the lock was dropped.
	if (pi_state->owner != oldowner)
		return 0;
	if (ret)
		return ret;
	goto retry;
}

// 1 when the caller holds the lock, 0 when not, or an error; bucket locked.
static int fixup_owner(u32 __user *uaddr, struct futex_q *q, int locked)
{
	struct futex_pi_state *pi_state = (struct futex_pi_state *)q->pi_state;
	struct task_struct *owner;
	int ret = 0;

	if (locked) {
		// The caller stole the rt_mutex from the owner the unlocker anticipated.
		if (pi_state->owner != current)
			ret = fixup_pi_state_owner(uaddr, q, current);
		goto out;
	}
	if (pi_state->owner == current) {
		// The lock was handed to the caller while it was leaving.
		if (rt_mutex_trylock(&pi_state->pi_mutex)) {
			locked = 1;
			goto out;
		}
		raw_spin_lock(&pi_state->pi_mutex.wait_lock);
		owner = rt_mutex_owner(&pi_state->pi_mutex);
		if (!owner)
			owner = rt_mutex_next_owner(&pi_state->pi_mutex);
		raw_spin_unlock(&pi_state->pi_mutex.wait_lock);
		ret = fixup_pi_state_owner(uaddr, q, owner);
		goto out;
	}
	if (rt_mutex_owner(&pi_state->pi_mutex) == current)
		printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", ret,
		       pi_state->pi_mutex.owner, pi_state->owner);
out:
	return ret ? ret : locked;
}

static int futex_lock_pi(u32 __user *uaddr, unsigned int flags, s64 *time, int trylock)
{
	struct hrtimer_sleeper timeout, *to = NULL;
	struct futex_hash_bucket *hb;
	struct futex_q q;
	int res, ret;

	if (refill_pi_state_cache())
		return -ENOMEM;
	futex_q_init(&q);

	if (time) {
		to = &timeout;
		hrtimer_init(&to->timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
		hrtimer_init_sleeper(to, current);
		hrtimer_set_expires(&to->timer, *time);
	}
retry:
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, VERIFY_WRITE);
	if (unlikely(ret))
		goto out;
retry_private:
	hb = queue_lock(&q);
	ret = futex_lock_pi_atomic(uaddr, hb, &q.key, (struct futex_pi_state **)&q.pi_state,
				   current, 0);
	if (unlikely(ret)) {
		queue_unlock(hb);
		switch (ret) {
		case 1:
			ret = 0;
			goto out_put_key;
		case -EFAULT:
			ret = fault_in_user_writeable(uaddr);
			if (ret)
				goto out_put_key;
			if (!(flags & FLAGS_SHARED))
				goto retry_private;
			put_futex_key(&q.key);
			goto retry;
		case -EAGAIN:
			// The owner is exiting or the word changed: try again from the start.
			put_futex_key(&q.key);
			cond_resched();
			goto retry;
		default:
			goto out_put_key;
		}
	}

	WARN_ON(!q.pi_state);
	queue_me_pi(&q, hb);

	if (!trylock) {
		ret = rt_mutex_timed_futex_lock(&((struct futex_pi_state *)q.pi_state)->pi_mutex, to);
	} else {
		ret = rt_mutex_trylock(&((struct futex_pi_state *)q.pi_state)->pi_mutex);
		ret = ret ? 0 : -EWOULDBLOCK;
	}

	spin_lock(q.lock_ptr);
	res = fixup_owner(uaddr, &q, !ret);
	if (res)
		ret = res < 0 ? res : 0;
	if (ret && rt_mutex_owner(&((struct futex_pi_state *)q.pi_state)->pi_mutex) == current)
		rt_mutex_unlock(&((struct futex_pi_state *)q.pi_state)->pi_mutex);
	unqueue_me_pi(&q);
	goto out_put_key_no_unlock;

out_put_key:
out_put_key_no_unlock:
	put_futex_key(&q.key);
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret != -EINTR ? ret : -ERESTARTNOINTR;
}

// Hands the lock to the top waiter: word, state and rt_mutex all name it.
static int wake_futex_pi(u32 __user *uaddr, u32 uval, struct futex_q *this_q)
{
	struct futex_pi_state *pi_state = (struct futex_pi_state *)this_q->pi_state;
	struct task_struct *new_owner;
	u32 curval, newval;

	if (!pi_state)
		return -EINVAL;
	if (pi_state->owner != current)
		return -EINVAL;

	raw_spin_lock(&pi_state->pi_mutex.wait_lock);
	new_owner = rt_mutex_next_owner(&pi_state->pi_mutex);
	// The waiter timed out and is leaving: it still gets the lock and sorts it out.
	if (!new_owner)
		new_owner = this_q->task;
	newval = FUTEX_WAITERS | (u32)task_pid_vnr(new_owner);
	if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)) {
		raw_spin_unlock(&pi_state->pi_mutex.wait_lock);
		return -EFAULT;
	}
	if (curval != uval) {
		raw_spin_unlock(&pi_state->pi_mutex.wait_lock);
		return -EINVAL;
	}
	raw_spin_lock_irq(&pi_state->owner->pi_lock);
	WARN_ON(list_empty(&pi_state->list));
	list_del_init(&pi_state->list);
	raw_spin_unlock_irq(&pi_state->owner->pi_lock);
	raw_spin_lock_irq(&new_owner->pi_lock);
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &new_owner->pi_state_list);
	pi_state->owner = new_owner;
	raw_spin_unlock_irq(&new_owner->pi_lock);
	raw_spin_unlock(&pi_state->pi_mutex.wait_lock);
	rt_mutex_unlock(&pi_state->pi_mutex);
	return 0;
}

static int futex_unlock_pi(u32 __user *uaddr, unsigned int flags)
{
	union futex_key key = FUTEX_KEY_INIT;
	struct futex_hash_bucket *hb;
	struct futex_q *match;
	u32 uval, curval, vpid = (u32)task_pid_vnr(current);
	int ret;

retry:
	if (get_user(uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) != vpid)
		return -EPERM;
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, VERIFY_WRITE);
	if (ret)
		return ret;
	hb = hash_futex(&key);
	spin_lock(&hb->lock);

	match = futex_top_waiter(hb, &key);
	if (match) {
		ret = wake_futex_pi(uaddr, uval, match);
		if (!ret)
			goto out_unlock;
		if (ret == -EFAULT)
			goto pi_faulted;
		goto out_unlock;
	}
	// No waiter: free the word, owner-died and waiters bits included.
	if (cmpxchg_futex_value_locked(&curval, uaddr, uval, 0))
		goto pi_faulted;
	ret = curval == uval ? 0 : -EAGAIN;
out_unlock:
	spin_unlock(&hb->lock);
	put_futex_key(&key);
	return ret;

pi_faulted:
	spin_unlock(&hb->lock);
	put_futex_key(&key);
	ret = fault_in_user_writeable(uaddr);
	if (!ret)
		goto retry;
	return ret;
}

// ---- Requeue onto a PI futex ----

// The state the waiters of a PI futex block on: the one queued waiters share, else a new one
// owned by the task uval names. Bucket locked.
static int lookup_pi_state(u32 __user *uaddr, u32 uval, struct futex_hash_bucket *hb,
			   union futex_key *key, struct futex_pi_state **ps)
{
	struct futex_q *match = futex_top_waiter(hb, key);

	if (match)
		return attach_to_pi_state(uval, (struct futex_pi_state *)match->pi_state, ps);
	return attach_to_pi_owner(uaddr, uval, key, ps);
}

// The requeuer took the PI futex for this waiter. rt_waiter set to NULL is what tells the
// waiter it owns the lock; lock_ptr is the bucket it must relock when it wakes. Both buckets
// locked.
static void requeue_pi_wake_futex(struct futex_q *q, union futex_key *key,
				  struct futex_hash_bucket *hb)
{
	get_futex_key_refs(key);
	q->key = *key;
	__unqueue_futex(q);
	WARN_ON(!q->rt_waiter);
	q->rt_waiter = NULL;
	q->lock_ptr = &hb->lock;
	wake_up_state(q->task, TASK_NORMAL);
}

// Takes the PI futex for the top waiter of key1 when it is free: the waiter's thread id
// (positive), 0 when it must be queued on the owner's state (*ps), or an error. Both buckets
// locked.
static int futex_proxy_trylock_atomic(u32 __user *pifutex, struct futex_hash_bucket *hb1,
				      struct futex_hash_bucket *hb2, union futex_key *key1,
				      union futex_key *key2, struct futex_pi_state **ps,
				      int set_waiters)
{
	struct futex_q *top_waiter;
	u32 curval;
	pid_t vpid;
	int ret;

	if (get_futex_value_locked(&curval, pifutex))
		return -EFAULT;
	top_waiter = futex_top_waiter(hb1, key1);
	if (!top_waiter)
		return 0;
	// The waiter must have asked for this very target.
	if (!match_futex(top_waiter->requeue_pi_key, key2))
		return -EINVAL;
	vpid = task_pid_vnr(top_waiter->task);
	ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, set_waiters);
	if (ret == 1) {
		requeue_pi_wake_futex(top_waiter, key2, hb2);
		return vpid;
	}
	return ret;
}

// Like futex_wait_queue_me, but the sleeper stays armed after the wake-up: a requeued waiter
// goes on to wait for the rt_mutex under the same deadline.
static void futex_wait_queue_me_pi(struct futex_hash_bucket *hb, struct futex_q *q,
				   struct hrtimer_sleeper *to)
{
	int prio = min(current->normal_prio, MAX_RT_PRIO);

	set_current_state(TASK_INTERRUPTIBLE);
	plist_node_init(&q->list, prio);
	plist_add(&q->list, &hb->chain);
	q->task = current;
	spin_unlock(&hb->lock);

	if (to) {
		hrtimer_start_expires(&to->timer, HRTIMER_MODE_ABS);
		if (!hrtimer_active(&to->timer))
			to->task = NULL;
	}
	// Emptied by a requeuer that handed the waiter the lock.
	if (likely(!plist_node_empty(&q->list)) && (!to || to->task))
		schedule();
	__set_current_state(TASK_RUNNING);
}

// Woken while still on the first futex (timeout, signal, spurious): leave. The requeuer moves the
// record only with this bucket locked too, so the key says for certain whether it has.
static int handle_early_requeue_pi_wakeup(struct futex_hash_bucket *hb, struct futex_q *q,
					  union futex_key *key2, struct hrtimer_sleeper *to)
{
	if (match_futex(&q->key, key2))
		return 0;
	WARN_ON(q->lock_ptr && &hb->lock != q->lock_ptr);
	plist_del(&q->list, &hb->chain);
	hb_waiters_dec(hb);
	if (to && !to->task)
		return -ETIMEDOUT;
	if (signal_pending(current))
		return -ERESTARTNOINTR;
	return -EWOULDBLOCK;
}

// The condition-variable side: wait on uaddr until FUTEX_CMP_REQUEUE_PI moves the caller onto the
// PI futex at uaddr2, and return owning it.
static int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, s64 *abs_time,
				 u32 bitset, u32 __user *uaddr2)
{
	struct hrtimer_sleeper timeout, *to = NULL;
	struct rt_mutex_waiter rt_waiter;
	struct futex_pi_state *pi_state;
	struct rt_mutex *pi_mutex;
	struct futex_hash_bucket *hb;
	union futex_key key2 = FUTEX_KEY_INIT;
	struct futex_q q;
	int res, ret;

	if (uaddr == uaddr2)
		return -EINVAL;
	if (!bitset)
		return -EINVAL;
	if (abs_time) {
		to = &timeout;
		hrtimer_init(&to->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
			     HRTIMER_MODE_ABS);
		hrtimer_init_sleeper(to, current);
		hrtimer_set_expires_range_ns(&to->timer, *abs_time, current->timer_slack_ns);
	}

	// The requeuer queues this waiter on the rt_mutex on the caller's behalf.
	rt_mutex_init_waiter(&rt_waiter);
	futex_q_init(&q);
	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, VERIFY_WRITE);
	if (unlikely(ret))
		goto out;
	q.bitset = bitset;
	q.rt_waiter = &rt_waiter;
	q.requeue_pi_key = &key2;

	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		goto out_key2;
	// Two mappings of one word: it cannot be both the condition and the lock.
	if (match_futex(&q.key, &key2)) {
		queue_unlock(hb);
		ret = -EINVAL;
		goto out_put_keys;
	}

	futex_wait_queue_me_pi(hb, &q, to);

	spin_lock(&hb->lock);
	ret = handle_early_requeue_pi_wakeup(hb, &q, &key2, to);
	spin_unlock(&hb->lock);
	if (ret)
		goto out_put_keys;

	// Requeued, and the requeue is complete (it held this bucket's lock): q.key is key2, and the
	// requeuer dropped our key1 reference.
	pi_state = (struct futex_pi_state *)q.pi_state;
	if (!q.rt_waiter) {
		// Given the lock by the requeuer. Another task may have been the anticipated owner
		// of the state (a steal): make the state and the word name the caller.
		if (pi_state) {
			spin_lock(q.lock_ptr);
			if (pi_state->owner != current)
				ret = fixup_pi_state_owner(uaddr2, &q, current);
			if (ret == -EFAULT && rt_mutex_owner(&pi_state->pi_mutex) == current)
				rt_mutex_unlock(&pi_state->pi_mutex);
			// The requeuer's reference for this waiter: nothing else would drop it.
			q.pi_state = NULL;
			free_pi_state(pi_state);
			spin_unlock(q.lock_ptr);
		}
	} else {
		// Woken by the unlock that made the caller the owner, by the timeout or by a signal.
		WARN_ON(!pi_state);
		pi_mutex = &pi_state->pi_mutex;
		ret = rt_mutex_finish_proxy_lock(pi_mutex, to, &rt_waiter);

		spin_lock(q.lock_ptr);
		res = fixup_owner(uaddr2, &q, !ret);
		// Owning the lock after all clears a timeout or a signal.
		if (res)
			ret = res < 0 ? res : 0;
		// The word could not be made to name the caller: give the lock back. Done before the
		// state reference goes, which may free it.
		if (ret == -EFAULT && rt_mutex_owner(pi_mutex) == current)
			rt_mutex_unlock(pi_mutex);
		unqueue_me_pi(&q);
	}
	// The wait cannot be restarted once requeued: the condition word has moved on.
	if (ret == -EINTR)
		ret = -EWOULDBLOCK;

out_put_keys:
	put_futex_key(&q.key);
out_key2:
	put_futex_key(&key2);
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret;
}

void exit_pi_state_list(struct task_struct *curr)
{
	struct list_head *next, *head = &curr->pi_state_list;
	struct futex_pi_state *pi_state;
	struct futex_hash_bucket *hb;
	union futex_key key = FUTEX_KEY_INIT;

	if (!futex_cmpxchg_enabled)
		return;
	raw_spin_lock_irq(&curr->pi_lock);
	while (!list_empty(head)) {
		next = head->next;
		pi_state = list_entry(next, struct futex_pi_state, list);
		key = pi_state->key;
		hb = hash_futex(&key);
		raw_spin_unlock_irq(&curr->pi_lock);

		spin_lock(&hb->lock);
		raw_spin_lock_irq(&curr->pi_lock);
		// A waiter may have moved the state meanwhile: look again.
		if (head->next != next) {
			spin_unlock(&hb->lock);
			continue;
		}
		WARN_ON(pi_state->owner != curr);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		pi_state->owner = NULL;
		raw_spin_unlock_irq(&curr->pi_lock);
		// The top waiter gets the rt_mutex and finds an ownerless state: its fix-up sets the
		// owner-died bit in the word.
		rt_mutex_unlock(&pi_state->pi_mutex);
		spin_unlock(&hb->lock);
		raw_spin_lock_irq(&curr->pi_lock);
	}
	raw_spin_unlock_irq(&curr->pi_lock);
}

// ---- Robust lists ----

// 0, or -1 when the word cannot be read or made writable.
static int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, int pi)
{
	u32 uval, nval, mval;

retry:
	if (get_user(uval, uaddr))
		return -1;
	if ((uval & FUTEX_TID_MASK) != (u32)task_pid_vnr(curr))
		return 0;
	// The owner field becomes 0, so that the next locker takes the lock and sees it died.
	mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
	if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
		if (fault_in_user_writeable(uaddr))
			return -1;
		goto retry;
	}
	if (nval != uval)
		goto retry;
	// PI waiters are woken by exit_pi_state_list.
	if (!pi && (uval & FUTEX_WAITERS))
		futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
	return 0;
}

// Reads an entry pointer, splitting off its PI bit.
static inline int fetch_robust_entry(struct robust_list __user **entry,
				     struct robust_list __user *const __user *head,
				     unsigned int *pi)
{
	unsigned long uentry;

	if (get_user(uentry, (unsigned long __user *)head))
		return -EFAULT;
	*entry = (struct robust_list __user *)(uentry & ~1UL);
	*pi = uentry & 1;
	return 0;
}

void exit_robust_list(struct task_struct *curr)
{
	struct robust_list_head __user *head = curr->robust_list;
	struct robust_list __user *entry, *next_entry, *pending;
	unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi = 0;
	unsigned long futex_offset;
	int rc;

	curr->robust_list = NULL;
	if (!futex_cmpxchg_enabled)
		return;
	// Everything here is user data: a fault or a bad pointer just ends the walk.
	if (fetch_robust_entry(&entry, &head->list.next, &pi))
		return;
	if (get_user(futex_offset, (unsigned long __user *)&head->futex_offset))
		return;
	if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
		return;

	next_entry = NULL;
	while (entry != &head->list) {
		rc = fetch_robust_entry(&next_entry, &entry->next, &next_pi);
		// The pending entry is handled last, once.
		if (entry != pending) {
			if (handle_futex_death((u32 __user *)((unsigned long)entry + futex_offset),
					       curr, (int)pi))
				return;
		}
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		handle_futex_death((u32 __user *)((unsigned long)pending + futex_offset), curr,
				   (int)pip);
}

SYSCALL_DEFINE2(set_robust_list, struct robust_list_head __user *, head, size_t, len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (unlikely(len != sizeof(*head)))
		return -EINVAL;
	current->robust_list = head;
	return 0;
}

SYSCALL_DEFINE3(get_robust_list, int, pid, struct robust_list_head __user * __user *, head_ptr,
		size_t __user *, len_ptr)
{
	struct robust_list_head __user *head;
	struct task_struct *p;
	unsigned long ret;

	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	rcu_read_lock();
	ret = (unsigned long)-ESRCH;
	if (!pid) {
		p = current;
	} else {
		p = find_task_by_vpid(pid);
		if (!p)
			goto err_unlock;
	}
	ret = (unsigned long)-EPERM;
	if (!ptrace_may_access(p, PTMODE_READ))
		goto err_unlock;
	head = p->robust_list;
	rcu_read_unlock();

	if (put_user(sizeof(*head), len_ptr))
		return -EFAULT;
	return put_user((__force unsigned long)head, (unsigned long __user *)head_ptr);

err_unlock:
	rcu_read_unlock();
	return (long)ret;
}

// ---- The system call ----

long do_futex(u32 __user *uaddr, int op, u32 val, s64 *timeout, u32 __user *uaddr2, u32 val2,
	      u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	unsigned int flags = 0;

	if (!(op & FUTEX_PRIVATE_FLAG))
		flags |= FLAGS_SHARED;
	if (op & FUTEX_CLOCK_REALTIME) {
		flags |= FLAGS_CLOCKRT;
		if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
			return -ENOSYS;
	}

	switch (cmd) {
	case FUTEX_WAIT:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAIT_BITSET:
		return futex_wait(uaddr, flags, val, timeout, val3);
	case FUTEX_WAKE:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAKE_BITSET:
		return futex_wake(uaddr, flags, (int)val, val3);
	case FUTEX_REQUEUE:
	case FUTEX_CMP_REQUEUE:
		// Negative counts are refused before any key is taken.
		if ((int)val < 0 || (int)val2 < 0)
			return -EINVAL;
		return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2,
				     cmd == FUTEX_CMP_REQUEUE ? &val3 : NULL, 0);
	case FUTEX_WAKE_OP:
		if ((int)val < 0 || (int)val2 < 0)
			return -EINVAL;
		return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
	case FUTEX_LOCK_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		return futex_lock_pi(uaddr, flags, timeout, 0);
	case FUTEX_UNLOCK_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		return futex_unlock_pi(uaddr, flags);
	case FUTEX_TRYLOCK_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		return futex_lock_pi(uaddr, flags, NULL, 1);
	case FUTEX_WAIT_REQUEUE_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		return futex_wait_requeue_pi(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY,
					     uaddr2);
	case FUTEX_CMP_REQUEUE_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		if ((int)val < 0 || (int)val2 < 0)
			return -EINVAL;
		return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 1);
	default:
		return -ENOSYS;
	}
}

SYSCALL_DEFINE6(futex, u32 __user *, uaddr, int, op, u32, val, struct timespec __user *, utime,
		u32 __user *, uaddr2, u32, val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	s64 t, *tp = NULL;
	u32 val2 = 0;

	if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
		      cmd == FUTEX_WAIT_REQUEUE_PI)) {
		struct timespec ts;

		if (copy_from_user(&ts, utime, sizeof(ts)))
			return -EFAULT;
		if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC_PER_SEC)
			return -EINVAL;
		t = (s64)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
		if (cmd == FUTEX_WAIT) {
			s64 now = ktime_get();

			t = t > S64_MAX - now ? S64_MAX : t + now;
		}
		tp = &t;
	}
	if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI ||
	    cmd == FUTEX_WAKE_OP)
		val2 = (u32)(unsigned long)utime;
	return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

static int __init futex_init(void)
{
	unsigned long size = roundup_pow_of_two(256 * num_possible_cpus());

	futex_queues = (struct futex_hash_bucket *)kzalloc(size * sizeof(*futex_queues), GFP_KERNEL);
	BUG_ON(!futex_queues);
	futex_hashsize = size;
	for (unsigned long i = 0; i < size; i++) {
		atomic_set(&futex_queues[i].waiters, 0);
		plist_head_init(&futex_queues[i].chain);
		spin_lock_init(&futex_queues[i].lock);
	}
	futex_cmpxchg_enabled = 1;
	return 0;
}
device_initcall(futex_init);
