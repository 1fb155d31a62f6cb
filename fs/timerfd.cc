// Timer descriptors: a high-resolution timer (an alarm timer on the alarm clocks) whose
// expirations are counted and read. Periodic
// timers are re-armed lazily, when the count is consumed or the timer is queried, never from the
// callback. Each context's fields are guarded by its wait queue's lock (interrupts off: the
// callback runs in hard-interrupt context). cancel_list (cancel_lock; read under RCU) holds the
// absolute realtime timers that want to learn of clock changes.
#include <norvo/timerfd.h>
#include <norvo/anon_inodes.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/hrtimer.h>
#include <norvo/alarmtimer.h>
#include <norvo/poll.h>
#include <norvo/rculist.h>
#include <norvo/rcupdate.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/syscalls.h>
#include <norvo/time.h>
#include <norvo/timekeeping.h>
#include <norvo/uaccess.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/fcntl.h>
#include <asm/processor.h>

// Puts a kernel timer behind an anonymous file whose private_data is a timerfd_ctx.
// timerfd_settime arms it; the callback only counts a tick, sets expired and wakes waiters; a read
// hands out the count, clears it and starts a periodic timer's next period. timerfd_clock_was_set
// marks contexts by setting moffs to KTIME_MAX, which timerfd_canceled turns into one -ECANCELED
// for the next read, ioctl or arming.
#define TFD_TIMER_ABSTIME (1 << 0)
#define TFD_TIMER_CANCEL_ON_SET (1 << 1)
#define TFD_SETTIME_FLAGS (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)
#define TFD_SHARED_FCNTL_FLAGS (O_CLOEXEC | O_NONBLOCK)
#define TFD_CREATE_FLAGS TFD_SHARED_FCNTL_FLAGS
// _IOW('T', 0, u64)
#define TFD_IOC_SET_TICKS 0x40085400u

struct itimerspec {
	struct timespec it_interval;
	struct timespec it_value;
};
// Two timespecs of two 4-byte fields each; the structure is copied whole to and from user space,
// so its layout must not change.
static_assert(sizeof(struct itimerspec) == 16, "itimerspec is the user record");

struct timerfd_ctx {
	// clockid tells which member is in use, so isalarm has to be asked before either is touched.
	// It is set once at creation, so the choice never changes.
	union {
		struct hrtimer tmr;
		struct alarm alarm;
	} t;
	// Zero for a timer that fires once.
	ktime_t tintv;
	// Offset from monotonic to realtime as last recorded, or KTIME_MAX while a clock change waits
	// to be reported.
	ktime_t moffs;
	wait_queue_head_t wqh;
	u64 ticks;
	int clockid;
	// The timer has fired and, if periodic, is not yet started again. ticks cannot tell this,
	// since clock changes and the ioctl alter it as well.
	unsigned short expired;
	unsigned short settime_flags;
	struct rcu_head rcu;
	struct list_head clist;
	bool might_cancel;
};

static ktime_t timespec_to_ktime(struct timespec ts)
{
	return ktime_set(ts.tv_sec, ts.tv_nsec);
}

static struct timespec ktime_to_timespec(ktime_t kt)
{
	return ns_to_timespec(kt);
}

static LIST_HEAD(cancel_list);
static DEFINE_SPINLOCK(cancel_lock);

static ktime_t timerfd_mono_to_real_offset(void)
{
	ktime_t offs_real, offs_boot, offs_tai;

	// One call fills all three offsets; only the realtime one is needed here.
	ktime_get_update_offsets_now(&offs_real, &offs_boot, &offs_tai);
	return offs_real;
}

static inline bool isalarm(struct timerfd_ctx *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

static void timerfd_triggered(struct timerfd_ctx *ctx)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->wqh.lock, flags);
	ctx->expired = 1;
	ctx->ticks++;
	wake_up_locked(&ctx->wqh);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

static enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
	timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
	return HRTIMER_NORESTART;
}

static enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t)
{
	timerfd_triggered(container_of(alarm, struct timerfd_ctx, t.alarm));
	return ALARMTIMER_NORESTART;
}

// Moves a fired periodic timer past now by whole periods and starts it again; the periods it
// moved by.
static u64 timerfd_forward_and_restart(struct timerfd_ctx *ctx)
{
	u64 n;

	if (isalarm(ctx)) {
		n = alarm_forward_now(&ctx->t.alarm, ctx->tintv);
		alarm_restart(&ctx->t.alarm);
	} else {
		n = hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
		hrtimer_start_expires(&ctx->t.tmr, HRTIMER_MODE_ABS);
	}
	return n;
}

static enum alarmtimer_type timerfd_alarm_type(struct timerfd_ctx *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME;
}

// The realtime clock was set: every timer that asked to be cancelled then is told once.
void timerfd_clock_was_set(void)
{
	ktime_t moffs = timerfd_mono_to_real_offset();
	struct timerfd_ctx *ctx;
	unsigned long flags;

	rcu_read_lock();
	list_for_each_entry_rcu(ctx, &cancel_list, clist) {
		if (!ctx->might_cancel)
			continue;
		spin_lock_irqsave(&ctx->wqh.lock, flags);
		// An equal offset means that the context recorded it after the change and has nothing to
		// learn.
		if (ctx->moffs != moffs) {
			ctx->moffs = KTIME_MAX;
			// A sleeping reader waits for a non-zero count, so the change needs a tick to get it
			// going. The read then finds the mark, discards the count and returns -ECANCELED.
			ctx->ticks++;
			wake_up_locked(&ctx->wqh);
		}
		spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	}
	rcu_read_unlock();
}

static void timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	if (ctx->might_cancel) {
		ctx->might_cancel = false;
		spin_lock(&cancel_lock);
		list_del_rcu(&ctx->clist);
		spin_unlock(&cancel_lock);
	}
}

static bool timerfd_canceled(struct timerfd_ctx *ctx)
{
	if (!ctx->might_cancel || ctx->moffs != KTIME_MAX)
		return false;
	// Recording the current offset clears the mark, so one change is reported by one caller only.
	// Call with the queue's lock held.
	ctx->moffs = timerfd_mono_to_real_offset();
	return true;
}

// Both flags and a realtime clock are needed to get on the list; arming again without them takes
// the context off it.
static void timerfd_setup_cancel(struct timerfd_ctx *ctx, int flags)
{
	if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
	    (flags & TFD_TIMER_ABSTIME) &&
	    (flags & TFD_TIMER_CANCEL_ON_SET)) {
		if (!ctx->might_cancel) {
			ctx->might_cancel = true;
			spin_lock(&cancel_lock);
			list_add_rcu(&ctx->clist, &cancel_list);
			spin_unlock(&cancel_lock);
		}
	} else {
		timerfd_remove_cancel(ctx);
	}
}

static ktime_t timerfd_get_remaining(struct timerfd_ctx *ctx)
{
	ktime_t remaining = isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alarm)
					 : hrtimer_get_remaining(&ctx->t.tmr);

	// An expired timer has negative time left, which is shown as zero.
	return remaining < 0 ? 0 : remaining;
}

// The caller holds the queue's lock and has cancelled the timer: initialising one that is still
// queued would break the timer queue.
static int timerfd_setup(struct timerfd_ctx *ctx, int flags, const struct itimerspec *ktmr)
{
	enum hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	ktime_t texp = timespec_to_ktime(ktmr->it_value);

	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = timespec_to_ktime(ktmr->it_interval);
	if (isalarm(ctx)) {
		alarm_init(&ctx->t.alarm, timerfd_alarm_type(ctx), timerfd_alarmproc);
		// Disarmed, it has no time left.
		ctx->t.alarm.node.expires = 0;
	} else {
		hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
		hrtimer_set_expires(&ctx->t.tmr, texp);
		ctx->t.tmr.function = timerfd_tmrproc;
	}
	// A zero it_value leaves the timer disarmed, but the count and expired have been cleared all
	// the same.
	if (texp != 0) {
		if (isalarm(ctx)) {
			if (flags & TFD_TIMER_ABSTIME)
				alarm_start(&ctx->t.alarm, texp);
			else
				alarm_start_relative(&ctx->t.alarm, texp);
		} else {
			hrtimer_start(&ctx->t.tmr, texp, htmode);
		}
		// The timer is already started here and keeps running when -ECANCELED is returned;
		// settime_flags then keeps its earlier value.
		if (timerfd_canceled(ctx))
			return -ECANCELED;
	}
	ctx->settime_flags = flags & TFD_SETTIME_FLAGS;
	return 0;
}

static int timerfd_release(struct inode *, struct file *file)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;

	timerfd_remove_cancel(ctx);
	// These cancels wait for a running callback to end, so none can touch ctx once it is freed.
	// That callback takes the queue's lock, so it must not be held here.
	if (isalarm(ctx))
		alarm_cancel(&ctx->t.alarm);
	else
		hrtimer_cancel(&ctx->t.tmr);
	// timerfd_clock_was_set may still be looking at ctx in its RCU walk, so the memory has to
	// outlast that.
	kfree_rcu(ctx, rcu);
	return 0;
}

static unsigned int timerfd_poll(struct file *file, poll_table *wait)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	unsigned int events = 0;
	unsigned long flags;

	// Joins the queue before looking at ticks, so an expiry in between still wakes the poller.
	poll_wait(file, &ctx->wqh, wait);
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	if (ctx->ticks)
		events |= POLLIN;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return events;
}

// Sleeps with the queue's lock dropped until ticks is non-zero; -ERESTARTSYS on a signal.
static int timerfd_wait_locked(struct timerfd_ctx *ctx)
{
	DECLARE_WAITQUEUE(wait, current);
	int res = 0;

	__add_wait_queue_tail(&ctx->wqh, &wait);
	for (;;) {
		// Set before ticks is tested: a wake-up that comes after the test makes the task runnable
		// again, and schedule returns instead of sleeping through it.
		set_current_state(TASK_INTERRUPTIBLE);
		if (ctx->ticks)
			break;
		if (signal_pending(current)) {
			res = -ERESTARTSYS;
			break;
		}
		// Lets the callback in, which needs this lock to add a tick.
		spin_unlock_irq(&ctx->wqh.lock);
		schedule();
		spin_lock_irq(&ctx->wqh.lock);
	}
	__remove_wait_queue(&ctx->wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return res;
}

static ssize_t timerfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	ssize_t res;
	u64 ticks = 0;

	// The count is 8 bytes; a larger buffer is accepted, and the rest of it is left untouched.
	if (count < sizeof(ticks))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	// Only a starting value: if ticks are pending, the result set after the unlock replaces
	// -EAGAIN.
	if (file->f_flags & O_NONBLOCK)
		res = -EAGAIN;
	else
		res = timerfd_wait_locked(ctx);

	// Tested before the ticks, so a clock change wins over expirations that are also waiting.
	if (timerfd_canceled(ctx)) {
		ctx->ticks = 0;
		ctx->expired = 0;
		res = -ECANCELED;
	}
	if (ctx->ticks) {
		ticks = ctx->ticks;
		// Minus one below, because the callback has already counted the first expiry. With a 10 ms
		// period, an expiry at 100 and a read at 135, the timer moves 4 periods to 140, and the
		// reader gets 1 + 4 - 1 = 4, for 100, 110, 120 and 130.
		if (ctx->expired && ctx->tintv) {
			// Periods that passed while nobody read count too; the timer is re-armed
			// for the next one.
			ticks += timerfd_forward_and_restart(ctx) - 1;
		}
		ctx->expired = 0;
		ctx->ticks = 0;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	// put_user may fault and sleep, so it has to wait until the spinlock is dropped.
	if (ticks)
		res = put_user(ticks, (u64 __user *)buf) ? -EFAULT : (ssize_t)sizeof(ticks);
	return res;
}

static long timerfd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	u64 ticks;
	int ret = 0;

	if (cmd != TFD_IOC_SET_TICKS)
		return -ENOTTY;
	if (copy_from_user(&ticks, (u64 __user *)arg, sizeof(ticks)))
		return -EFAULT;
	// Zero could not make the file readable, which is what waiters are woken for.
	if (!ticks)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (!timerfd_canceled(ctx)) {
		// Replaces the count rather than adding to it. expired is left alone, so a periodic timer
		// that fired is still started again by the next read.
		ctx->ticks = ticks;
		wake_up_locked(&ctx->wqh);
	} else {
		ret = -ECANCELED;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	return ret;
}

static void timerfd_show(struct seq_file *m, struct file *file)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	struct timespec value, interval;

	spin_lock_irq(&ctx->wqh.lock);
	// Only reports: a periodic timer that fired is not moved on here and shows zero time left.
	value = ktime_to_timespec(timerfd_get_remaining(ctx));
	interval = ktime_to_timespec(ctx->tintv);
	seq_printf(m,
		   "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\n"
		   "it_interval: (%llu, %llu)\n",
		   ctx->clockid, (unsigned long long)ctx->ticks, ctx->settime_flags,
		   (unsigned long long)value.tv_sec, (unsigned long long)value.tv_nsec,
		   (unsigned long long)interval.tv_sec, (unsigned long long)interval.tv_nsec);
	spin_unlock_irq(&ctx->wqh.lock);
}

static const struct file_operations timerfd_fops = {
	.llseek = noop_llseek,
	.read = timerfd_read,
	.poll = timerfd_poll,
	.unlocked_ioctl = timerfd_ioctl,
	.release = timerfd_release,
	.show_fdinfo = timerfd_show,
};

static int timerfd_fget(int fd, struct fd *p)
{
	struct fd f = fdget((unsigned int)fd);

	if (!f.file)
		return -EBADF;
	// Only the operations table tells that private_data is a timerfd_ctx. On success the caller
	// owns the fd reference and must call fdput.
	if (f.file->f_op != &timerfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	*p = f;
	return 0;
}

SYSCALL_DEFINE2(timerfd_create, int, clockid, int, flags)
{
	struct timerfd_ctx *ctx;
	int ufd;

	if ((flags & ~TFD_CREATE_FLAGS) ||
	    (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_BOOTTIME &&
	     clockid != CLOCK_REALTIME_ALARM && clockid != CLOCK_BOOTTIME_ALARM))
		return -EINVAL;
	ctx = (struct timerfd_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	ctx->clockid = clockid;
	// Initialised though not armed, so that a query, a cancel or the release works on a timer that
	// was never set.
	if (isalarm(ctx))
		alarm_init(&ctx->t.alarm, timerfd_alarm_type(ctx), timerfd_alarmproc);
	else
		hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
	ctx->moffs = timerfd_mono_to_real_offset();
	// Once the descriptor exists, other threads can use it, so ctx has to be complete by now.
	ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx,
			       O_RDWR | (flags & TFD_SHARED_FCNTL_FLAGS));
	// No file refers to ctx and it is not on cancel_list, so it can be freed directly.
	if (ufd < 0)
		kfree(ctx);
	return ufd;
}

static void timerfd_fill(struct timerfd_ctx *ctx, struct itimerspec *t)
{
	t->it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
	t->it_interval = ktime_to_timespec(ctx->tintv);
}

SYSCALL_DEFINE4(timerfd_settime, int, ufd, int, flags, const struct itimerspec __user *, utmr,
		struct itimerspec __user *, otmr)
{
	struct itimerspec new_, old;
	struct timerfd_ctx *ctx;
	struct fd f;
	int ret;

	if (copy_from_user(&new_, utmr, sizeof(new_)))
		return -EFAULT;
	if ((flags & ~TFD_SETTIME_FLAGS) || !timespec_valid(&new_.it_value) ||
	    !timespec_valid(&new_.it_interval))
		return -EINVAL;
	ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	ctx = (struct timerfd_ctx *)f.file->private_data;

	timerfd_setup_cancel(ctx, flags);
	// The callback may be running on another CPU: it takes the same lock, so wait for it
	// outside the lock.
	for (;;) {
		spin_lock_irq(&ctx->wqh.lock);
		if (isalarm(ctx)) {
			// A negative result means that the callback is running. The loop is left with the lock
			// held, which lasts until the new setting is in place.
			if (alarm_try_to_cancel(&ctx->t.alarm) >= 0)
				break;
		} else if (hrtimer_try_to_cancel(&ctx->t.tmr) >= 0) {
			break;
		}
		spin_unlock_irq(&ctx->wqh.lock);
		cpu_relax();
	}
	// A periodic timer that fired reports its next expiry as its old value.
	if (ctx->expired && ctx->tintv) {
		// Moved but not started, unlike in timerfd_gettime, because timerfd_setup replaces the
		// timer right after.
		if (isalarm(ctx))
			alarm_forward_now(&ctx->t.alarm, ctx->tintv);
		else
			hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
	}
	// Taken before timerfd_setup, which overwrites both the expiry and the interval.
	timerfd_fill(ctx, &old);
	ret = timerfd_setup(ctx, flags, &new_);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	// Copied after the lock is dropped, as it may sleep. If it fails, the new setting stays in
	// force.
	if (otmr && copy_to_user(otmr, &old, sizeof(old)))
		return -EFAULT;
	return ret;
}

SYSCALL_DEFINE2(timerfd_gettime, int, ufd, struct itimerspec __user *, otmr)
{
	struct itimerspec kotmr;
	struct timerfd_ctx *ctx;
	struct fd f;
	int ret = timerfd_fget(ufd, &f);

	if (ret)
		return ret;
	ctx = (struct timerfd_ctx *)f.file->private_data;
	spin_lock_irq(&ctx->wqh.lock);
	// A query moves the timer on too, or it would show no time left. The missed periods go into
	// ticks, and expired is cleared so that the next read does not add them again.
	if (ctx->expired && ctx->tintv) {
		ctx->expired = 0;
		ctx->ticks += timerfd_forward_and_restart(ctx) - 1;
	}
	timerfd_fill(ctx, &kotmr);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return copy_to_user(otmr, &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}
