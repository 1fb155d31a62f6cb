// Futexes: keys that name a futex word the same way for every task that reaches it, the global
// hash of wait queues, wait and wake (with bit sets), requeue and wake-op.
//
// A bucket's lock protects its chain and every queued record's links, lock_ptr and key; it is
// never held across a user access that may fault (those run with page faults disabled and are
// retried after the page is faulted in outside the lock). Two buckets are locked lower address
// first. waiters counts the records queued or about to queue on a bucket: a waiter raises it
// (full barrier) before it reads the word, and a waker reads it after it changed the word and
// after get_futex_key's barrier, so a wake either sees the waiter or the waiter sees the new
// value. lock_ptr set to NULL by a waker is its very last touch of the record.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/futex.h>
#include <norvo/jhash.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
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

// Private futexes are named by address and address space. Shared ones by the mapping: the file's
// inode and page index for a file mapping, the address space for anonymous memory (shared
// anonymous memory is only reached through fork, within one address space per word).
static int get_futex_key(u32 __user *uaddr, int fshared, union futex_key *key, int rw)
{
	unsigned long address = (unsigned long)uaddr;
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	int ret = 0;

	(void)rw;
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

	down_read(&mm->mmap_sem);
	vma = find_vma(mm, address);
	if (!vma || vma->vm_start > address) {
		ret = -EFAULT;
	} else if (vma->vm_file && (vma->vm_flags & VMF_SHARED)) {
		key->both.offset |= FUT_OFF_INODE;
		key->shared.inode = file_inode(vma->vm_file);
		key->shared.pgoff = vma->vm_pgoff + ((address - vma->vm_start) >> PAGE_SHIFT);
	} else {
		key->both.offset |= FUT_OFF_MMSHARED;
		key->private_.mm = mm;
		key->private_.address = address;
	}
	if (!ret)
		get_futex_key_refs(key);
	up_read(&mm->mmap_sem);
	return ret;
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

// Returns with the task running; *timed_out when the deadline passed.
static void futex_wait_queue_me(struct futex_hash_bucket *hb, struct futex_q *q, s64 *timeout,
				bool *timed_out)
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
			s64 left = *timeout - ktime_get();

			if (left <= 0 ||
			    schedule_hrtimeout_range(&left, current->timer_slack_ns, HRTIMER_MODE_REL) == 0)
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
		futex_wait_queue_me(hb, &q, abs_time, &timed_out);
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

static int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
			 int nr_requeue, u32 *cmpval)
{
	union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
	int drop_count = 0, task_count = 0, ret;
	struct futex_hash_bucket *hb1, *hb2;
	struct futex_q *q, *n;

retry:
	ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, VERIFY_READ);
	if (unlikely(ret))
		return ret;
	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, VERIFY_READ);
	if (unlikely(ret))
		goto out_put_key1;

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

	plist_for_each_entry_safe(q, n, &hb1->chain, list) {
		if (task_count - nr_wake >= nr_requeue)
			break;
		if (!match_futex(&q->key, &key1))
			continue;
		if (q->pi_state || q->rt_waiter) {
			ret = -EINVAL;
			break;
		}
		if (++task_count <= nr_wake) {
			wake_futex(q);
			continue;
		}
		requeue_futex(q, hb1, hb2, &key2);
		drop_count++;
	}

out_unlock:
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
				     cmd == FUTEX_CMP_REQUEUE ? &val3 : NULL);
	case FUTEX_WAKE_OP:
		if ((int)val < 0 || (int)val2 < 0)
			return -EINVAL;
		return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
	default:
		// The priority-inheritance commands are not built.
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
