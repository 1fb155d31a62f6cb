// select, poll and their signal-mask and old-ABI variants: the poll-table registrations a file's
// poll operation makes, the waiting loops, the timeout slack, and restarts after signals.
//
// One call's registrations (poll_wqueues) belong to the calling task alone; wake-ups from any
// context only set `triggered` and wake it. `triggered` closes the window between a pass that
// found nothing and the sleep: a wake-up after registration makes the sleep return at once.
#include <norvo/poll.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/hrtimer.h>
#include <norvo/personality.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/timekeeping.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/resource.h>
#include <norvo/gfp.h>

// ---- timeouts ----

#define MAX_SLACK (100 * NSEC_PER_MSEC)

// Allows a sleep to run late by 0.1% of its length, or 0.5% for a task with positive nice, capped
// at 100 ms. Ten seconds gives 10 * 1,000,000 ns = 10 ms, or 50 ms when nice is positive.
static long __estimate_accuracy(struct timespec64 *tv)
{
	long slack;
	int divfactor = 1000;

	if (tv->tv_sec < 0)
		return 0;
	if (task_nice(current) > 0)
		divfactor = divfactor / 5;
	// Tested before multiplying, because the product of a long timeout would overflow a 32-bit
	// long. The limit is 100 seconds normally and 20 with positive nice.
	if (tv->tv_sec > MAX_SLACK / (NSEC_PER_SEC / divfactor))
		return MAX_SLACK;
	slack = tv->tv_nsec / divfactor;
	slack += tv->tv_sec * (NSEC_PER_SEC / divfactor);
	if (slack > MAX_SLACK)
		return MAX_SLACK;
	return slack;
}

// Takes an absolute end time and returns the slack in nanoseconds for the time still left.
// Real-time tasks get none; for other tasks the task's own timer_slack_ns is the lower bound.
long select_estimate_accuracy(struct timespec64 *tv)
{
	struct timespec64 now;
	unsigned long ret;

	if (rt_task(current))
		return 0;
	ktime_get_ts64(&now);
	now = timespec64_sub(*tv, now);
	// An end time already past counts as no time left.
	if (now.tv_sec < 0)
		now = (struct timespec64){ 0, 0 };
	ret = __estimate_accuracy(&now);
	if (ret < current->timer_slack_ns)
		return current->timer_slack_ns;
	return ret;
}

static bool timespec64_is_zero(const struct timespec64 *ts)
{
	return ts->tv_sec == 0 && ts->tv_nsec == 0;
}

// Turns a relative timeout into an absolute end time on the ktime_get_ts64 clock, so later passes
// and restarts do not stretch it. Negative parts, or nanoseconds of a full second or more, give
// -EINVAL.
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec)
{
	struct timespec64 ts = { sec, nsec };

	if (sec < 0 || nsec < 0 || nsec >= NSEC_PER_SEC)
		return -EINVAL;
	// A zero timeout polls once; it is kept as zero so the loops see it.
	if (!sec && !nsec) {
		to->tv_sec = to->tv_nsec = 0;
	} else {
		ktime_get_ts64(to);
		// Written as a subtraction so that a huge timeout cannot overflow the sum; such a timeout
		// is clamped to KTIME_SEC_MAX.
		if (ts.tv_sec >= KTIME_SEC_MAX - to->tv_sec) {
			to->tv_sec = KTIME_SEC_MAX;
			to->tv_nsec = 0;
		} else {
			*to = timespec64_add(*to, ts);
		}
	}
	return 0;
}

// Writes the time left back for select (timeval) or pselect6/ppoll (timespec). A restart that
// could not be told the time left would wait the whole timeout again, so it becomes -EINTR.
static int poll_select_copy_remaining(struct timespec64 *end_time, void __user *p, int timeval,
				      int ret)
{
	struct timespec64 rts;

	if (!p)
		return ret;
	// This personality expects its timeout left unmodified, so nothing is written and a restart
	// becomes -EINTR below.
	if (current->personality & STICKY_TIMEOUTS)
		goto sticky;
	// A zero end time stands for a single poll and not for a clock reading, so there is no time
	// left to compute.
	if (timespec64_is_zero(end_time))
		return ret;

	ktime_get_ts64(&rts);
	rts = timespec64_sub(*end_time, rts);
	if (rts.tv_sec < 0)
		rts = (struct timespec64){ 0, 0 };

	if (timeval) {
		struct timeval rtv;

		rtv.tv_sec = (time_t)rts.tv_sec;
		rtv.tv_usec = rts.tv_nsec / NSEC_PER_USEC;
		// A successful copy keeps ret, including a restart code. A failed one falls through to the
		// label, so a result already obtained is not lost to -EFAULT.
		if (!copy_to_user(p, &rtv, sizeof(rtv)))
			return ret;
	} else {
		struct timespec rtp;

		rtp.tv_sec = (time_t)rts.tv_sec;
		rtp.tv_nsec = rts.tv_nsec;
		if (!copy_to_user(p, &rtp, sizeof(rtp)))
			return ret;
	}
sticky:
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

// ---- the poll table ----

struct poll_table_page {
	struct poll_table_page *next;
	struct poll_table_entry *entry;
	struct poll_table_entry entries[];
};

// Full when one more entry would end beyond the page that starts at table.
#define POLL_TABLE_FULL(table) \
	((unsigned long)((table)->entry + 1) > PAGE_SIZE + (unsigned long)(table))

static void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p);

// Must run in the task that will sleep, since current is recorded as the task to wake. Each call
// is paired with poll_freewait.
void poll_initwait(struct poll_wqueues *pwq)
{
	init_poll_funcptr(&pwq->pt, __pollwait);
	pwq->polling_task = current;
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->table = NULL;
	pwq->inline_index = 0;
}

// The queue entry is removed before the file reference is dropped, because the wait queue may live
// in an object that the file keeps alive.
static void free_poll_entry(struct poll_table_entry *entry)
{
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

// Undoes the registrations, inline ones first and then page by page. Once it returns, no wake-up
// can reach the pwq, which the callers keep on their stack.
void poll_freewait(struct poll_wqueues *pwq)
{
	struct poll_table_page *p = pwq->table;

	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(pwq->inline_entries + i);
	while (p) {
		struct poll_table_entry *entry = p->entry;
		struct poll_table_page *old;

		// Testing at the end is enough: a page is allocated only when an entry is about to be
		// taken from it, so it holds at least one.
		do {
			entry--;
			free_poll_entry(entry);
		} while (entry > p->entries);
		old = p;
		p = p->next;
		free_page((unsigned long)old);
	}
}

// Hands out the next slot, from the inline array first and then from the newest page. If no page
// can be had, the error is kept in the pwq, since a poll operation has no way to return it, and
// the waiting loops check it after their pass.
static struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
	struct poll_table_page *table = p->table;

	if (p->inline_index < N_INLINE_POLL_ENTRIES)
		return p->inline_entries + p->inline_index++;

	if (!table || POLL_TABLE_FULL(table)) {
		struct poll_table_page *new_table;

		new_table = (struct poll_table_page *)__get_free_page(GFP_KERNEL);
		if (!new_table) {
			p->error = -ENOMEM;
			return NULL;
		}
		new_table->entry = new_table->entries;
		new_table->next = table;
		p->table = new_table;
		table = new_table;
	}
	return table->entry++;
}

static int __pollwake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	struct poll_wqueues *pwq = (struct poll_wqueues *)wait->private_;
	// The queued entry's private_ holds the pwq and not a task, so a temporary entry naming the
	// task is built for default_wake_function.
	DECLARE_WAITQUEUE(dummy_wait, pwq->polling_task);

	// Pairs with the full barrier after clearing triggered in poll_schedule_timeout: the
	// poller either sees triggered or is woken.
	smp_wmb();
	pwq->triggered = 1;
	return default_wake_function(&dummy_wait, mode, sync, key);
}

static int pollwake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);

	// A wake-up that carries an event mask is ignored when it shares no bit with the events
	// wanted. One without a key might mean anything, so it wakes the poller.
	if (key && !((unsigned long)key & entry->key))
		return 0;
	return __pollwake(wait, mode, sync, key);
}

// The callback that a poll operation reaches through the poll table. It takes a file reference, so
// the file outlives the registration even if another thread closes the descriptor.
static void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
	struct poll_table_entry *entry = poll_get_entry(pwq);

	if (!entry)
		return;
	entry->filp = get_file(filp);
	entry->wait_address = wait_address;
	entry->key = p->_key;
	init_waitqueue_func_entry(&entry->wait, pollwake);
	entry->wait.private_ = pwq;
	// Queued last: pollwake may run from this point on and reads key and private_.
	add_wait_queue(wait_address, &entry->wait);
}

// Sleeps until a wake-up, a signal or the absolute expiry; a null expires waits without limit.
// Returns 0 when the time ran out and -EINTR otherwise, including when triggered was already set
// and no sleep took place.
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires,
			  unsigned long slack)
{
	int rc = -EINTR;

	// The state is set before triggered is read, so a wake-up arriving between the test and the
	// sleep makes the task runnable again.
	set_current_state(state);
	if (!pwq->triggered)
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);

	// A wake-up after this point must be seen by the next pass: the flag is cleared before
	// the pass reads any file state.
	WRITE_ONCE(pwq->triggered, 0);
	smp_mb();
	return rc;
}

// ---- select ----

typedef struct {
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
} fd_set_bits;

// Bitmaps are handled in whole words. With 32-bit longs, 33 descriptors take (33 + 31) / 32 = 2
// words, or 8 bytes.
#define FDS_BITPERLONG (8 * sizeof(long))
#define FDS_LONGS(nr) (((nr) + FDS_BITPERLONG - 1) / FDS_BITPERLONG)
#define FDS_BYTES(nr) (FDS_LONGS(nr) * sizeof(long))

// Copies whole words, so bits beyond nr may come in with the last one; max_select_fd and the bound
// in do_select ignore them. A null set reads as empty.
static int get_fd_set(unsigned long nr, unsigned long __user *ufdset, unsigned long *fdset)
{
	nr = FDS_BYTES(nr);
	if (ufdset)
		return copy_from_user(fdset, ufdset, nr) ? -EFAULT : 0;
	memset(fdset, 0, nr);
	return 0;
}

static unsigned long set_fd_set(unsigned long nr, unsigned long __user *ufdset,
				unsigned long *fdset)
{
	if (ufdset)
		return copy_to_user(ufdset, fdset, FDS_BYTES(nr));
	return 0;
}

#define FDS_IN(fds, n) (fds->in + n)
#define FDS_OUT(fds, n) (fds->out + n)
#define FDS_EX(fds, n) (fds->ex + n)
#define BITS(fds, n) (*FDS_IN(fds, n) | *FDS_OUT(fds, n) | *FDS_EX(fds, n))

// Every descriptor named must be open; the result is one past the highest one named.
static int max_select_fd(unsigned long n, fd_set_bits *fds)
{
	unsigned long *open_fds;
	unsigned long set;
	int max;
	struct fdtable *fdt;

	// Masks the partial top word: n = 40 leaves 8 bits of word 1. When n is a multiple of the word
	// size the mask is 0, and the word past the bitmaps is not read.
	set = ~(~0UL << (n & (FDS_BITPERLONG - 1)));
	n /= FDS_BITPERLONG;
	fdt = files_fdtable(current->files);
	open_fds = fdt->open_fds + n;
	max = 0;
	if (set) {
		set &= BITS(fds, n);
		if (set) {
			// A requested bit that is not set in open_fds names a closed descriptor.
			if (set & ~*open_fds)
				return -EBADF;
			max = n * FDS_BITPERLONG;
			goto get_max;
		}
	}
	while (n) {
		open_fds--;
		n--;
		set = BITS(fds, n);
		if (!set)
			continue;
		if (set & ~*open_fds)
			return -EBADF;
		// The highest word in use has already fixed the result; lower words are still checked for
		// closed descriptors.
		if (max)
			continue;
		max = n * FDS_BITPERLONG;
get_max:
		// Adds the position of the highest set bit plus one. In word 1 with bits 3 and 5 set, max
		// goes from 32 to 38, one past descriptor 37.
		do {
			max++;
			set >>= 1;
		} while (set);
		// Keep checking the lower words for descriptors that are not open.
	}
	return max;
}

// Sets the events that may wake the task for this descriptor: exceptional ones in every case,
// input and output only if asked for. pollwake filters with the copy taken at registration.
static inline void wait_key_set(poll_table *wait, unsigned long in, unsigned long out,
				unsigned long bit)
{
	wait->_key = POLLEX_SET;
	if (in & bit)
		wait->_key |= POLLIN_SET;
	if (out & bit)
		wait->_key |= POLLOUT_SET;
}

// Scans the descriptors, sleeps, and scans again until something is ready, the time runs out, a
// signal is pending or a registration failed. Returns the number of result bits set, so a
// descriptor ready for both reading and writing counts twice.
static int do_select(int n, fd_set_bits *fds, struct timespec64 *end_time)
{
	ktime_t expire, *to = NULL;
	struct poll_wqueues table;
	poll_table *wait;
	int retval, i, timed_out = 0;
	unsigned long slack = 0;

	// The descriptor table can be replaced while it grows; the read lock keeps the one being
	// examined from being freed.
	rcu_read_lock();
	retval = max_select_fd(n, fds);
	rcu_read_unlock();
	if (retval < 0)
		return retval;
	n = retval;

	poll_initwait(&table);
	wait = &table.pt;
	if (end_time && timespec64_is_zero(end_time)) {
		// Without a callback the poll operations only report their state; nothing is queued for a
		// call that will not sleep.
		wait->_qproc = NULL;
		timed_out = 1;
	}
	if (end_time && !timed_out)
		slack = select_estimate_accuracy(end_time);

	retval = 0;
	for (;;) {
		unsigned long *rinp, *routp, *rexp, *inp, *outp, *exp;

		inp = fds->in;
		outp = fds->out;
		exp = fds->ex;
		rinp = fds->res_in;
		routp = fds->res_out;
		rexp = fds->res_ex;

		for (i = 0; i < n; ++rinp, ++routp, ++rexp) {
			unsigned long in, out, ex, all_bits, bit = 1, mask, j;
			unsigned long res_in = 0, res_out = 0, res_ex = 0;

			in = *inp++;
			out = *outp++;
			ex = *exp++;
			all_bits = in | out | ex;
			// The input pointers have already moved on, and the loop header moves the result
			// pointers, so only i has to skip the word.
			if (all_bits == 0) {
				i += FDS_BITPERLONG;
				continue;
			}
			for (j = 0; j < FDS_BITPERLONG; ++j, ++i, bit <<= 1) {
				struct fd f;

				if (i >= n)
					break;
				if (!(bit & all_bits))
					continue;
				f = fdget(i);
				// A descriptor closed since the check in max_select_fd is passed over and reports
				// nothing.
				if (f.file) {
					const struct file_operations *f_op = f.file->f_op;

					mask = DEFAULT_POLLMASK;
					if (f_op->poll) {
						wait_key_set(wait, in, out, bit);
						mask = (*f_op->poll)(f.file, wait);
					}
					fdput(f);
					if ((mask & POLLIN_SET) && (in & bit)) {
						res_in |= bit;
						retval++;
						// With one result found the call will not sleep, so the remaining
						// descriptors need no registration.
						wait->_qproc = NULL;
					}
					if ((mask & POLLOUT_SET) && (out & bit)) {
						res_out |= bit;
						retval++;
						wait->_qproc = NULL;
					}
					if ((mask & POLLEX_SET) && (ex & bit)) {
						res_ex |= bit;
						retval++;
						wait->_qproc = NULL;
					}
				}
			}
			if (res_in)
				*rinp = res_in;
			if (res_out)
				*routp = res_out;
			if (res_ex)
				*rexp = res_ex;
			cond_resched();
		}
		// Registrations from the first pass stay queued across sleeps; adding them again on later
		// passes would duplicate them.
		wait->_qproc = NULL;
		// After a timeout the loop makes one more pass before stopping here, so an event that
		// arrived just at the end is still reported.
		if (retval || timed_out || signal_pending(current))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}

		// The end time becomes an absolute expiry once, on the first sleep.
		if (end_time && !to) {
			expire = timespec64_to_ktime(*end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
			timed_out = 1;
	}
	poll_freewait(&table);
	return retval;
}

// Six bitmaps of up to 320 descriptors fit the stack area.
#define FRONTEND_STACK_ALLOC 256
#define SELECT_STACK_ALLOC FRONTEND_STACK_ALLOC

// Copies the three sets in, runs do_select on them and copies the three result sets out. With n =
// 0 no descriptor is examined, and the call just sleeps until the timeout or a signal.
int core_sys_select(int n, unsigned long __user *inp, unsigned long __user *outp,
		    unsigned long __user *exp, struct timespec64 *end_time)
{
	fd_set_bits fds;
	void *bits;
	int ret, max_fds;
	size_t size, alloc_size;
	struct fdtable *fdt;
	long stack_fds[SELECT_STACK_ALLOC / sizeof(long)];

	ret = -EINVAL;
	if (n < 0)
		goto out_nofds;

	rcu_read_lock();
	fdt = files_fdtable(current->files);
	max_fds = fdt->max_fds;
	rcu_read_unlock();
	// Descriptors beyond the table cannot be open, so a large n is cut down, which also bounds the
	// allocation below.
	if (n > max_fds)
		n = max_fds;

	size = FDS_BYTES(n);
	bits = stack_fds;
	// Each of the six bitmaps may take 256 / 6 = 42 bytes. 320 descriptors need 40 and fit; 321
	// need 44, so 6 * 44 = 264 bytes are allocated.
	if (size > sizeof(stack_fds) / 6) {
		ret = -ENOMEM;
		alloc_size = 6 * size;
		bits = kmalloc(alloc_size, GFP_KERNEL);
		if (!bits)
			goto out_nofds;
	}
	fds.in = (unsigned long *)bits;
	fds.out = (unsigned long *)((char *)bits + size);
	fds.ex = (unsigned long *)((char *)bits + 2 * size);
	fds.res_in = (unsigned long *)((char *)bits + 3 * size);
	fds.res_out = (unsigned long *)((char *)bits + 4 * size);
	fds.res_ex = (unsigned long *)((char *)bits + 5 * size);

	if ((ret = get_fd_set(n, inp, fds.in)) || (ret = get_fd_set(n, outp, fds.out)) ||
	    (ret = get_fd_set(n, exp, fds.ex)))
		goto out;
	memset(fds.res_in, 0, 3 * size);

	ret = do_select(n, &fds, end_time);
	if (ret < 0)
		goto out;
	if (!ret) {
		// An interrupted call leaves before the results are copied out. The caller's sets stay as
		// they were, which a restart needs in order to read them again.
		ret = -ERESTARTNOHAND;
		if (signal_pending(current))
			goto out;
		ret = 0;
	}

	if (set_fd_set(n, inp, fds.res_in) || set_fd_set(n, outp, fds.res_out) ||
	    set_fd_set(n, exp, fds.res_ex))
		ret = -EFAULT;
out:
	if (bits != stack_fds)
		kfree(bits);
out_nofds:
	return ret;
}

SYSCALL_DEFINE5(select, int, n, unsigned long __user *, inp, unsigned long __user *, outp,
		unsigned long __user *, exp, struct timeval __user *, tvp)
{
	struct timespec64 end_time, *to = NULL;
	struct timeval tv;
	int ret;

	if (tvp) {
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		// A negative microsecond part is refused before it can borrow from the seconds.
		if (tv.tv_usec < 0)
			return -EINVAL;
		to = &end_time;
		// Whole seconds inside the microseconds are carried over: 2,500,000 becomes 2 seconds and
		// 500,000,000 ns.
		if (poll_select_set_timeout(to, tv.tv_sec + (tv.tv_usec / USEC_PER_SEC),
					    (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
			return -EINVAL;
	}
	ret = core_sys_select(n, inp, outp, exp, to);
	// Without tvp, end_time is unset, but the null pointer makes this return before reading it.
	return poll_select_copy_remaining(&end_time, tvp, 1, ret);
}

// The old call passes its five arguments as one block in user memory, so the field order is fixed
// by its callers.
struct sel_arg_struct {
	unsigned long n;
	unsigned long __user *inp, *outp, *exp;
	struct timeval __user *tvp;
};
static_assert(sizeof(struct sel_arg_struct) == 20, "the old select block is five words");

SYSCALL_DEFINE1(old_select, struct sel_arg_struct __user *, arg)
{
	struct sel_arg_struct a;

	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	return sys_select((int)a.n, a.inp, a.outp, a.exp, a.tvp);
}

// Installs a caller's signal mask for the call; the saved one is put back by the caller.
static int set_user_sigmask(const sigset_t __user *usigmask, size_t sigsetsize, sigset_t *sigsaved)
{
	sigset_t ksigmask;

	if (!usigmask)
		return 0;
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&ksigmask, usigmask, sizeof(ksigmask)))
		return -EFAULT;
	// SIGKILL and SIGSTOP cannot be blocked, so they are taken out of the caller's mask.
	sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	*sigsaved = current->blocked;
	set_current_blocked(&ksigmask);
	return 0;
}

// An interrupted call keeps the caller's mask installed until the signal is delivered.
static void restore_user_sigmask(const void __user *usigmask, sigset_t *sigsaved, bool interrupted)
{
	if (!usigmask)
		return;
	if (interrupted) {
		// The saved mask goes to the task, to be put back once the signal has been dealt with.
		// Restoring it here could block again the very signal that ended the wait.
		current->saved_sigmask = *sigsaved;
		set_restore_sigmask();
		return;
	}
	set_current_blocked(sigsaved);
}

static long do_pselect(int n, unsigned long __user *inp, unsigned long __user *outp,
		       unsigned long __user *exp, struct timespec __user *tsp,
		       const sigset_t __user *sigmask_, size_t sigsetsize)
{
	sigset_t sigsaved;
	struct timespec64 end_time, *to = NULL;
	struct timespec ts;
	int ret;

	if (tsp) {
		if (copy_from_user(&ts, tsp, sizeof(ts)))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	// The mask is installed after the timeout has been checked, so the earlier returns have
	// nothing to undo.
	ret = set_user_sigmask(sigmask_, sigsetsize, &sigsaved);
	if (ret)
		return ret;
	ret = core_sys_select(n, inp, outp, exp, to);
	ret = poll_select_copy_remaining(&end_time, tsp, 0, ret);
	restore_user_sigmask(sigmask_, &sigsaved, ret == -ERESTARTNOHAND);
	return ret;
}

SYSCALL_DEFINE6(pselect6, int, n, unsigned long __user *, inp, unsigned long __user *, outp,
		unsigned long __user *, exp, struct timespec __user *, tsp, void __user *, sig)
{
	size_t sigsetsize = 0;
	sigset_t __user *up = NULL;

	// The sixth argument points to two 32-bit words, the mask's address and its size, because a
	// system call has no room for a seventh argument.
	if (sig) {
		u32 words[2];

		if (copy_from_user(words, sig, sizeof(words)))
			return -EFAULT;
		up = (sigset_t __user *)(unsigned long)words[0];
		sigsetsize = words[1];
	}
	return do_pselect(n, inp, outp, exp, tsp, up, sigsetsize);
}

// ---- poll ----

struct poll_list {
	struct poll_list *next;
	int len;
	struct pollfd entries[];
};

#define POLLFD_PER_PAGE ((PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd))
// With an 8-byte header and 8-byte entries, the 256-byte stack area holds (256 - 8) / 8 = 31
// entries.
#define N_STACK_PPS ((FRONTEND_STACK_ALLOC - sizeof(struct poll_list)) / sizeof(struct pollfd))

// Polls one entry and stores its revents. A negative descriptor is skipped with revents 0, and one
// that is not open reports POLLNVAL whatever was asked for.
static inline unsigned int do_pollfd(struct pollfd *pollfd, poll_table *pwait)
{
	unsigned int mask = 0;
	int fd = pollfd->fd;

	if (fd >= 0) {
		struct fd f = fdget(fd);

		mask = POLLNVAL;
		if (f.file) {
			mask = DEFAULT_POLLMASK;
			if (f.file->f_op->poll) {
				pwait->_key = pollfd->events | POLLERR | POLLHUP;
				mask = f.file->f_op->poll(f.file, pwait);
			}
			// Errors and hang-ups are reported even if the caller did not ask for them.
			mask &= pollfd->events | POLLERR | POLLHUP;
			fdput(f);
		}
	}
	pollfd->revents = (short)mask;
	return mask;
}

// The same loop as do_select over the chunk list, but it counts entries with a non-zero revents,
// so an entry counts once however many events it has.
static int do_poll(struct poll_list *list, struct poll_wqueues *wait,
		   struct timespec64 *end_time)
{
	poll_table *pt = &wait->pt;
	ktime_t expire, *to = NULL;
	int timed_out = 0, count = 0;
	unsigned long slack = 0;

	if (end_time && timespec64_is_zero(end_time)) {
		pt->_qproc = NULL;
		timed_out = 1;
	}
	if (end_time && !timed_out)
		slack = select_estimate_accuracy(end_time);

	for (;;) {
		for (struct poll_list *walk = list; walk; walk = walk->next) {
			struct pollfd *pfd = walk->entries, *pfd_end = pfd + walk->len;

			for (; pfd != pfd_end; pfd++) {
				if (do_pollfd(pfd, pt)) {
					count++;
					pt->_qproc = NULL;
				}
			}
		}
		pt->_qproc = NULL;
		// Ready entries outrank errors. With none ready, a pending signal replaces a registration
		// failure with -EINTR.
		if (!count) {
			count = wait->error;
			if (signal_pending(current))
				count = -EINTR;
		}
		if (count || timed_out)
			break;
		if (end_time && !to) {
			expire = timespec64_to_ktime(*end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
			timed_out = 1;
	}
	return count;
}

// Copies the array into chunks, polls them and writes back only the revents fields. For 1000
// entries and 4096-byte pages the chunks hold 31, 511 and 458.
int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds, struct timespec64 *end_time)
{
	struct poll_wqueues table;
	int err = -EFAULT, fdcount, len;
	unsigned long size;
	long stack_pps[FRONTEND_STACK_ALLOC / sizeof(long)];
	struct poll_list *const head = (struct poll_list *)stack_pps;
	struct poll_list *walk = head;
	unsigned long todo = nfds;

	if (nfds > rlimit(RLIMIT_NOFILE))
		return -EINVAL;

	len = min_t(unsigned int, nfds, N_STACK_PPS);
	for (;;) {
		// Ends the list at the current chunk before anything can fail, so the cleanup at out_fds
		// can walk it from any exit.
		walk->next = NULL;
		walk->len = len;
		if (!len)
			break;
		if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(struct pollfd) * walk->len))
			goto out_fds;
		todo -= walk->len;
		if (!todo)
			break;
		len = min(todo, (unsigned long)POLLFD_PER_PAGE);
		size = sizeof(struct poll_list) + sizeof(struct pollfd) * len;
		walk = walk->next = (struct poll_list *)kmalloc(size, GFP_KERNEL);
		if (!walk) {
			err = -ENOMEM;
			goto out_fds;
		}
	}

	poll_initwait(&table);
	fdcount = do_poll(head, &table, end_time);
	poll_freewait(&table);

	for (walk = head; walk; walk = walk->next) {
		struct pollfd *fds = walk->entries;

		for (int j = 0; j < walk->len; j++, ufds++)
			if (put_user(fds[j].revents, &ufds->revents))
				goto out_fds;
	}
	// err stays -EFAULT until every revents is written; only then does the poll's result, which
	// may itself be an error, replace it.
	err = fdcount;
out_fds:
	// Starts after head, which is on the stack and must not be passed to kfree.
	walk = head->next;
	while (walk) {
		struct poll_list *pos = walk;

		walk = walk->next;
		kfree(pos);
	}
	return err;
}

// The restart block's words: the array, its length, whether there is an end time, its seconds
// and nanoseconds.
enum { RB_UFDS, RB_NFDS, RB_HAS_TIMEOUT, RB_SEC, RB_NSEC };

// Resumes a poll that a signal interrupted. The saved end time is absolute, so time already waited
// still counts, and another interruption arms the block again with the same arguments.
static long do_restart_poll(struct restart_block *restart_block)
{
	struct pollfd __user *ufds = (struct pollfd __user *)restart_block->arg[RB_UFDS];
	int nfds = (int)restart_block->arg[RB_NFDS];
	struct timespec64 *to = NULL, end_time;
	int ret;

	if (restart_block->arg[RB_HAS_TIMEOUT]) {
		end_time.tv_sec = (time64_t)restart_block->arg[RB_SEC];
		end_time.tv_nsec = (long)restart_block->arg[RB_NSEC];
		to = &end_time;
	}
	ret = do_sys_poll(ufds, nfds, to);
	if (ret == -EINTR) {
		restart_block->fn = do_restart_poll;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

SYSCALL_DEFINE3(poll, struct pollfd __user *, ufds, unsigned int, nfds, int, timeout_msecs)
{
	struct timespec64 end_time, *to = NULL;
	int ret;

	// A negative timeout leaves the pointer null and waits without limit. 2500 ms becomes 2
	// seconds and 500,000,000 ns.
	if (timeout_msecs >= 0) {
		to = &end_time;
		poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC,
					NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
	}
	ret = do_sys_poll(ufds, nfds, to);
	if (ret == -EINTR) {
		struct restart_block *restart_block = &current->restart_block;

		restart_block->fn = do_restart_poll;
		restart_block->arg[RB_UFDS] = (unsigned long)ufds;
		restart_block->arg[RB_NFDS] = nfds;
		if (timeout_msecs >= 0) {
			// The end time's seconds stay far below 2^32 on a monotonic clock.
			restart_block->arg[RB_SEC] = (unsigned long)end_time.tv_sec;
			restart_block->arg[RB_NSEC] = (unsigned long)end_time.tv_nsec;
			restart_block->arg[RB_HAS_TIMEOUT] = 1;
		} else {
			restart_block->arg[RB_HAS_TIMEOUT] = 0;
		}
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

SYSCALL_DEFINE5(ppoll, struct pollfd __user *, ufds, unsigned int, nfds,
		struct timespec __user *, tsp, const sigset_t __user *, sigmask_, size_t, sigsetsize)
{
	sigset_t sigsaved;
	struct timespec64 end_time, *to = NULL;
	struct timespec ts;
	int ret;

	if (tsp) {
		if (copy_from_user(&ts, tsp, sizeof(ts)))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	ret = set_user_sigmask(sigmask_, sigsetsize, &sigsaved);
	if (ret)
		return ret;
	ret = do_sys_poll(ufds, nfds, to);
	// Runs while ret is still -EINTR, the value that tells it to leave the caller's mask in place
	// for the signal.
	restore_user_sigmask(sigmask_, &sigsaved, ret == -EINTR);
	// A signal with no handler restarts the call; the time left is written back first.
	if (ret == -EINTR)
		ret = -ERESTARTNOHAND;
	// May turn the restart code back into -EINTR if the time left could not be written.
	ret = poll_select_copy_remaining(&end_time, tsp, 0, ret);
	return ret;
}
