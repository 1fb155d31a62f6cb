// Line disciplines: the registry of discipline operations, each terminal's current discipline,
// and the semaphore that keeps a discipline in place while it is used.
//
// Users (read, write, poll, ioctl, the flip-buffer worker) hold the semaphore for reading; a
// switch, a hang-up or the final release holds it for writing. A writer waits only a bounded
// time (5 seconds) for readers to leave, so that a stuck reader is reported rather than hanging
// the terminal.
#include <norvo/tty.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/sched.h>
#include <norvo/jiffies.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/seq_file.h>
#include "tty_internal.h"

// Each terminal gets its own small instance that points at an entry in a table of operations
// indexed by discipline number. tty_ldisc_init attaches an N_TTY instance, tty_ldisc_setup opens
// it, tty_set_ldisc swaps it, and tty_ldisc_hangup and tty_ldisc_release close it. An instance
// counts as one use of its table entry, which blocks unregistration, while the terminal's
// ldisc_sem protects the instance itself. Code that replaces or frees an open instance first takes
// that semaphore through tty_ldisc_lock; users borrow the pointer with tty_ldisc_ref or
// tty_ldisc_ref_wait and return it with tty_ldisc_deref.
static DEFINE_RAW_SPINLOCK(tty_ldiscs_lock);
// A slot is NULL while its number is unregistered; slots and the entries' refcounts change only
// under tty_ldiscs_lock.
static struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

// ---- the discipline semaphore --------------------------------------------------------------

void ldsem_init(struct ld_semaphore *sem)
{
	spin_lock_init(&sem->lock);
	sem->readers = 0;
	sem->writer = 0;
	sem->write_waiters = 0;
	init_waitqueue_head(&sem->wait);
}

// A writer that is merely waiting turns new readers away too, so a steady stream of readers cannot
// starve it. With one reader in and one writer queued, a second reader gets 0, so a thread already
// holding the semaphore cannot count on taking it again.
int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
	unsigned long flags;
	int ok = 0;

	spin_lock_irqsave(&sem->lock, flags);
	if (!sem->writer && !sem->write_waiters) {
		sem->readers++;
		ok = 1;
	}
	spin_unlock_irqrestore(&sem->lock, flags);
	return ok;
}

// The wait condition itself takes the hold, so a return of 1 means it is already held and 0 means
// the time ran out.
int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{
	return wait_event_timeout(sem->wait, ldsem_down_read_trylock(sem), timeout) > 0;
}

void ldsem_up_read(struct ld_semaphore *sem)
{
	unsigned long flags;
	bool wake;

	spin_lock_irqsave(&sem->lock, flags);
	// Only the last reader out with a writer queued wakes anyone: going from 2 readers to 1 wakes
	// nobody, from 1 to 0 does.
	wake = --sem->readers == 0 && sem->write_waiters;
	spin_unlock_irqrestore(&sem->lock, flags);
	if (wake)
		wake_up_all(&sem->wait);
}

// Does not test write_waiters, because the caller has already counted itself there.
static int ldsem_write_trylock(struct ld_semaphore *sem)
{
	unsigned long flags;
	int ok = 0;

	spin_lock_irqsave(&sem->lock, flags);
	if (!sem->writer && !sem->readers) {
		sem->writer = 1;
		ok = 1;
	}
	spin_unlock_irqrestore(&sem->lock, flags);
	return ok;
}

// Returns 1 when taken, 0 when the time ran out.
int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{
	unsigned long flags;
	long ret;

	spin_lock_irqsave(&sem->lock, flags);
	// Raised before the first attempt, so that new readers stop at once and the present ones can
	// drain.
	sem->write_waiters++;
	spin_unlock_irqrestore(&sem->lock, flags);
	ret = wait_event_timeout(sem->wait, ldsem_write_trylock(sem), timeout);
	spin_lock_irqsave(&sem->lock, flags);
	// Dropped on success as well; by then writer is 1 and keeps readers out.
	sem->write_waiters--;
	spin_unlock_irqrestore(&sem->lock, flags);
	// Readers may be asleep only because this writer was waiting. It gave up, so no ldsem_up_write
	// will follow to wake them.
	if (!ret)
		wake_up_all(&sem->wait);
	return ret > 0;
}

void ldsem_up_write(struct ld_semaphore *sem)
{
	unsigned long flags;

	spin_lock_irqsave(&sem->lock, flags);
	sem->writer = 0;
	spin_unlock_irqrestore(&sem->lock, flags);
	// Readers and writers sleep on the same queue; all are woken and each retries its own trylock.
	wake_up_all(&sem->wait);
}

// ---- the registry --------------------------------------------------------------------------

int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc)
{
	unsigned long flags;

	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	tty_ldiscs[disc] = new_ldisc;
	// The number is stored in the shared operations, and tty_set_ldisc compares against it to spot
	// a switch to the same discipline.
	new_ldisc->num = disc;
	new_ldisc->refcount = 0;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return 0;
}

int tty_unregister_ldisc(int disc)
{
	unsigned long flags;
	int ret = 0;

	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	// A discipline in use is refused at once with -EBUSY, without waiting; clearing an already
	// empty slot succeeds.
	if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
		ret = -EBUSY;
	else
		tty_ldiscs[disc] = NULL;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return ret;
}

// The caller must have checked the range, since disc indexes the table directly. Lookup and count
// happen under one hold of the lock, so an unregistration cannot slip between them. Failure is an
// ERR_PTR, not NULL.
static struct tty_ldisc_ops *get_ldops(int disc)
{
	unsigned long flags;
	struct tty_ldisc_ops *ldops;

	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	ldops = tty_ldiscs[disc];
	if (ldops)
		ldops->refcount++;
	else
		ldops = (struct tty_ldisc_ops *)ERR_PTR(-EINVAL);
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return ldops;
}

static void put_ldops(struct tty_ldisc_ops *ldops)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	ldops->refcount--;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

// ---- /proc/tty/ldiscs -----------------------------------------------------------------------

static void *tty_ldiscs_seq_start(struct seq_file *, loff_t *pos)
{
	// The position doubles as the discipline number, and the pointer to it is the iterator that
	// the show method reads back.
	return (*pos < NR_LDISCS) ? pos : NULL;
}

static void *tty_ldiscs_seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return (*pos < NR_LDISCS) ? pos : NULL;
}

static void tty_ldiscs_seq_stop(struct seq_file *, void *)
{
}

// Pinned while printed, so that an unregistration meanwhile waits for the name to be copied.
static int tty_ldiscs_seq_show(struct seq_file *m, void *v)
{
	int i = (int)*(loff_t *)v;
	struct tty_ldisc_ops *ldops = get_ldops(i);

	// An empty slot prints nothing and the walk goes on to the next number.
	if (IS_ERR(ldops))
		return 0;
	seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
	put_ldops(ldops);
	return 0;
}

const struct seq_operations tty_ldiscs_seq_ops = {
	.start = tty_ldiscs_seq_start,
	.stop = tty_ldiscs_seq_stop,
	.next = tty_ldiscs_seq_next,
	.show = tty_ldiscs_seq_show,
};

// A discipline instance for a terminal; numbers outside the table are refused, negative ones too.
static struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *ld;
	struct tty_ldisc_ops *ldops;

	if (disc < N_TTY || disc >= NR_LDISCS)
		return (struct tty_ldisc *)ERR_PTR(-EINVAL);
	ldops = get_ldops(disc);
	if (IS_ERR(ldops))
		return (struct tty_ldisc *)ldops;
	ld = tty_alloc_fails() ? NULL : (struct tty_ldisc *)kmalloc(sizeof(*ld), GFP_KERNEL);
	if (!ld) {
		// Gives back the use that get_ldops counted, or the discipline could not be unregistered
		// again.
		put_ldops(ldops);
		return (struct tty_ldisc *)ERR_PTR(-ENOMEM);
	}
	// The use counted by get_ldops now belongs to the instance, until tty_ldisc_put.
	ld->ops = ldops;
	ld->tty = tty;
	return ld;
}

static void tty_ldisc_put(struct tty_ldisc *ld)
{
	if (WARN_ON_ONCE(!ld))
		return;
	put_ldops(ld->ops);
	kfree(ld);
}

// ---- references ------------------------------------------------------------------------------

struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
	struct tty_ldisc *ld;

	ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	ld = tty->ldisc;
	// Without a discipline the hold is given back here, so callers must call tty_ldisc_deref only
	// for a non-NULL result.
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}

// Does not wait for the semaphore. NULL means either that there is no discipline or that a writer
// holds the semaphore or is waiting for it.
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	struct tty_ldisc *ld = NULL;

	if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
		ld = tty->ldisc;
		if (!ld)
			ldsem_up_read(&tty->ldisc_sem);
	}
	return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld)
{
	// The instance may be freed as soon as this hold ends, so the caller must not touch ld
	// afterwards.
	ldsem_up_read(&ld->tty->ldisc_sem);
}

static int tty_ldisc_lock(struct tty_struct *tty, long timeout)
{
	if (!ldsem_down_write(&tty->ldisc_sem, timeout))
		return -EBUSY;
	set_bit(TTY_LDISC_HALTED, &tty->flags);
	return 0;
}

static void tty_ldisc_unlock(struct tty_struct *tty)
{
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	ldsem_up_write(&tty->ldisc_sem);
}

// Both sides of a pair, the one with the lower address first so that two lockers agree.
static int tty_ldisc_lock_pair_timeout(struct tty_struct *tty, struct tty_struct *tty2, long timeout)
{
	int ret;

	if (tty2 && tty2 < tty) {
		struct tty_struct *t = tty;
		tty = tty2;
		tty2 = t;
	}
	ret = tty_ldisc_lock(tty, timeout);
	if (ret)
		return ret;
	if (tty2) {
		ret = tty_ldisc_lock(tty2, timeout);
		if (ret) {
			// After the swap above, tty is the one locked first, so a failure on the second leaves
			// neither locked.
			tty_ldisc_unlock(tty);
			return ret;
		}
	}
	return 0;
}

static void tty_ldisc_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	if (tty)
		tty_ldisc_unlock(tty);
	if (tty2)
		tty_ldisc_unlock(tty2);
}

void tty_ldisc_flush(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);

	// The buffers are flushed even when no discipline could be borrowed; ld is then NULL.
	tty_buffer_flush(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

// ---- opening, closing and switching ------------------------------------------------------------

static int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
	int ret;

	WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
	if (ld->ops->open) {
		ret = ld->ops->open(tty);
		// Cleared again so that a later open of this terminal does not trip the warning above.
		if (ret)
			clear_bit(TTY_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

static void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
	clear_bit(TTY_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

static void tty_set_termios_ldisc(struct tty_struct *tty, int disc)
{
	down_write(&tty->termios_rwsem);
	tty->termios.c_line = (cc_t)disc;
	up_write(&tty->termios_rwsem);
	tty->disc_data = NULL;
	tty->receive_room = 0;
}

int tty_set_ldisc(struct tty_struct *tty, int disc)
{
	int retval;
	struct tty_ldisc *old_ldisc, *new_ldisc;

	// Obtained before any lock is taken, so a bad number or a failed allocation leaves the current
	// discipline untouched.
	new_ldisc = tty_ldisc_get(tty, disc);
	if (IS_ERR(new_ldisc))
		return (int)PTR_ERR(new_ldisc);

	tty_lock(tty);
	// The semaphore nests inside the terminal lock. The wait is limited to 5 seconds here, while
	// hang-up and release pass MAX_SCHEDULE_TIMEOUT.
	retval = tty_ldisc_lock(tty, 5 * HZ);
	if (retval) {
		tty_ldisc_put(new_ldisc);
		tty_unlock(tty);
		return retval;
	}
	// Choosing the current discipline again succeeds without a close and open, so its state
	// survives.
	if (tty->ldisc->ops->num == disc) {
		tty_ldisc_unlock(tty);
		tty_ldisc_put(new_ldisc);
		tty_unlock(tty);
		return 0;
	}
	// A hang-up may have come first while this call waited for the locks. Nothing has been changed
	// yet, so dropping the new instance is enough.
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		tty_ldisc_unlock(tty);
		tty_ldisc_put(new_ldisc);
		tty_unlock(tty);
		return -EIO;
	}

	// Kept, not freed, until the new discipline has opened, so that it can be reopened if that
	// fails.
	old_ldisc = tty->ldisc;
	tty_ldisc_close(tty, old_ldisc);
	tty->ldisc = new_ldisc;
	// Placed after the old close, which may still use disc_data, and before the new open, which
	// may set it.
	tty_set_termios_ldisc(tty, disc);
	// retval keeps this result to the end, so a failed switch reports the new discipline's error
	// even when the old one is back in place.
	retval = tty_ldisc_open(tty, new_ldisc);
	if (retval < 0) {
		// Back to the old one, or failing that to N_TTY.
		tty_ldisc_put(new_ldisc);
		tty->ldisc = old_ldisc;
		tty_set_termios_ldisc(tty, old_ldisc->ops->num);
		if (tty_ldisc_open(tty, old_ldisc) < 0) {
			struct tty_ldisc *n = tty_ldisc_get(tty, N_TTY);
			if (IS_ERR(n) || tty_ldisc_open(tty, n) < 0)
				panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(tty),
				      IS_ERR(n) ? (int)PTR_ERR(n) : 0);
			tty_ldisc_put(old_ldisc);
			tty->ldisc = n;
			tty_set_termios_ldisc(tty, N_TTY);
		}
	} else
		tty_ldisc_put(old_ldisc);

	if (tty->ops->set_ldisc)
		tty->ops->set_ldisc(tty);
	tty_ldisc_unlock(tty);
	// Input that arrived during the switch may still sit in the flip buffers; the work is
	// restarted once the semaphore is free for readers.
	if (tty->port)
		tty_buffer_restart_work(tty->port);
	tty_unlock(tty);
	return retval;
}

// A discipline reset to N_TTY after a hang-up, so that the next open starts clean.
static int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
	int retval;

	// Nothing has been closed yet, so the old discipline stays attached and open on this failure.
	if (IS_ERR(ld))
		return -1;
	if (tty->ldisc) {
		tty_ldisc_close(tty, tty->ldisc);
		tty_ldisc_put(tty->ldisc);
	}
	tty->ldisc = ld;
	tty_set_termios_ldisc(tty, disc);
	retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval) {
		tty_ldisc_put(tty->ldisc);
		// Leaves the terminal without a discipline, a state the reference functions and
		// tty_ldisc_kill allow for. A further call of this function then skips the close above.
		tty->ldisc = NULL;
	}
	return retval;
}

void tty_ldisc_hangup(struct tty_struct *tty)
{
	struct tty_ldisc *ld;
	int reset = tty->driver->flags & TTY_DRIVER_RESET_TERMIOS;

	ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		// Must come before the write lock below, which would otherwise wait for this very hold
		// without end.
		tty_ldisc_deref(ld);
	}
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
	wake_up_interruptible_poll(&tty->read_wait, POLLIN);

	// Readers blocked in the discipline see the hang-up and leave; give them time to.
	tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
	if (tty->ldisc) {
		if (reset) {
			if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0)
				tty_ldisc_reinit(tty, N_TTY);
		} else
			tty_ldisc_reinit(tty, N_TTY);
	}
	tty_ldisc_unlock(tty);
	if (reset)
		tty_reset_termios(tty);
}

int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	int retval = tty_ldisc_open(tty, tty->ldisc);

	if (retval)
		return retval;
	if (o_tty) {
		retval = tty_ldisc_open(o_tty, o_tty->ldisc);
		if (retval) {
			// Either both sides end up open or neither does.
			tty_ldisc_close(tty, tty->ldisc);
			return retval;
		}
	}
	return 0;
}

// The caller holds the semaphore for writing, so no user still has the pointer when the instance
// is freed.
static void tty_ldisc_kill(struct tty_struct *tty)
{
	if (!tty->ldisc)
		return;
	tty_ldisc_close(tty, tty->ldisc);
	tty_ldisc_put(tty->ldisc);
	tty->ldisc = NULL;
}

void tty_ldisc_release(struct tty_struct *tty)
{
	struct tty_struct *o_tty = tty->link;

	tty_ldisc_lock_pair_timeout(tty, o_tty, MAX_SCHEDULE_TIMEOUT);
	tty_ldisc_kill(tty);
	if (o_tty)
		tty_ldisc_kill(o_tty);
	tty_ldisc_unlock_pair(tty, o_tty);
}

int tty_ldisc_init(struct tty_struct *tty)
{
	struct tty_ldisc *ld;

	ldsem_init(&tty->ldisc_sem);
	// Any open can come here: a discipline that cannot be had fails the terminal's allocation,
	// and the open with it, rather than the machine.
	ld = tty_ldisc_get(tty, N_TTY);
	if (IS_ERR(ld))
		return (int)PTR_ERR(ld);
	tty->ldisc = ld;
	return 0;
}

// Frees the instance without calling the discipline's close, unlike tty_ldisc_kill, so it suits
// one that is not open. After tty_ldisc_release the pointer is NULL and nothing happens.
void tty_ldisc_deinit(struct tty_struct *tty)
{
	if (tty->ldisc)
		tty_ldisc_put(tty->ldisc);
	tty->ldisc = NULL;
}

// Must run before the first tty_ldisc_init, which would otherwise find the N_TTY slot empty and
// fail with -EINVAL.
void tty_ldisc_begin(void)
{
	tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);
}
