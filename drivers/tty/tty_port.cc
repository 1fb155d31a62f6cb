// Ports: the state a hardware line keeps across opens (its flip buffers, open count, carrier
// wait, transmit page), and the open and close protocol most drivers share.
#include <norvo/tty.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/errno.h>
#include <norvo/sched.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/bug.h>
#include <norvo/fcntl.h>

// Takes a port from its first open to its last close or a hang-up. tty_port_open counts the
// opener, ties the terminal to the port, activates the hardware if ASYNCB_INITIALIZED is clear and
// then waits for carrier in tty_port_block_til_ready; tty_port_close lets only the last closer
// drain, shut down and detach. port->lock guards the counts and the terminal pointer, while
// port->mutex keeps activation and shutdown apart. The port lives by its kref, and its terminal
// pointer holds a reference of its own.
void tty_port_init(struct tty_port *port)
{
	// Must come first, as it would wipe the locks and queues set up below.
	memset(port, 0, sizeof(*port));
	tty_buffer_init(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->close_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->mutex);
	mutex_init(&port->buf_mutex);
	spin_lock_init(&port->lock);
	// In jiffies: 50 * HZ / 100 is half a second, and the 3000 below makes 30 seconds.
	port->close_delay = (50 * HZ) / 100;
	port->closing_wait = (3000 * HZ) / 100;
	kref_init(&port->kref);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index)
{
	// With num 4, indexes 0 to 3 are accepted and 4 is refused.
	if (WARN_ON(index >= driver->num))
		return;
	driver->ports[index] = port;
}

int tty_port_alloc_xmit_buf(struct tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	// A later call finds the page and returns 0; the mutex keeps two callers from both allocating
	// one.
	if (port->xmit_buf == NULL)
		port->xmit_buf = (unsigned char *)get_zeroed_page(GFP_KERNEL);
	mutex_unlock(&port->buf_mutex);
	return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(struct tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	if (port->xmit_buf != NULL) {
		free_page((unsigned long)port->xmit_buf);
		port->xmit_buf = NULL;
	}
	mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(struct tty_port *port)
{
	tty_buffer_cancel_work(port);
	tty_buffer_free_all(port);
}

static void tty_port_destructor(struct kref *kref)
{
	struct tty_port *port = container_of(kref, struct tty_port, kref);

	// A port still referenced by a terminal must not go away.
	if (WARN_ON(port->itty))
		return;
	if (port->xmit_buf)
		free_page((unsigned long)port->xmit_buf);
	tty_port_destroy(port);
	// A destruct method takes over freeing the port. Without one, the port must itself be a
	// kmalloc allocation, not a member inside a larger structure.
	if (port->ops && port->ops->destruct)
		port->ops->destruct(port);
	else
		kfree(port);
}

void tty_port_put(struct tty_port *port)
{
	if (port)
		kref_put(&port->kref, tty_port_destructor);
}

struct tty_port *tty_port_get(struct tty_port *port)
{
	if (port)
		kref_get(&port->kref);
	return port;
}

// The reference is taken under port->lock, so a hang-up cannot drop the port's own between the
// read and the count. The caller must release it with tty_kref_put.
struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
	unsigned long flags;
	struct tty_struct *tty;

	spin_lock_irqsave(&port->lock, flags);
	tty = tty_kref_get(port->tty);
	spin_unlock_irqrestore(&port->lock, flags);
	return tty;
}

void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	// The old reference goes before the new one is taken, so the caller must hold its own in case
	// both are the same terminal.
	tty_kref_put(port->tty);
	port->tty = tty_kref_get(tty);
	spin_unlock_irqrestore(&port->lock, flags);
}

static void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
	mutex_lock(&port->mutex);
	// A console port stays initialized, so its next open skips activation.
	if (port->console)
		goto out;
	// Test and clear in one step, so a hang-up followed by a close shuts the hardware down once.
	if (test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags)) {
		// Without HUPCL the modem lines stay up after the last close.
		if (tty && C_HUPCL(tty))
			tty_port_lower_dtr_rts(port);
		if (port->ops && port->ops->shutdown)
			port->ops->shutdown(port);
	}
out:
	mutex_unlock(&port->mutex);
}

void tty_port_hangup(struct tty_port *port)
{
	struct tty_struct *tty;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	port->count = 0;
	port->flags &= ~ASYNC_NORMAL_ACTIVE;
	// The port's reference passes to this local variable and is dropped only after the shutdown,
	// which still reads the terminal's settings.
	tty = port->tty;
	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);
	port->tty = NULL;
	spin_unlock_irqrestore(&port->lock, flags);
	// Called after the spinlock is released, because it takes a mutex and may sleep.
	tty_port_shutdown(port, tty);
	tty_kref_put(tty);
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->delta_msr_wait);
}

void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
	struct tty_struct *tty = tty_port_tty_get(port);

	// With check_clocal set, a terminal that ignores modem lines (CLOCAL) is left alone.
	if (tty && (!check_clocal || !C_CLOCAL(tty)))
		tty_hangup(tty);
	tty_kref_put(tty);
}

void tty_port_tty_wakeup(struct tty_port *port)
{
	struct tty_struct *tty = tty_port_tty_get(port);

	if (tty) {
		tty_wakeup(tty);
		tty_kref_put(tty);
	}
}

int tty_port_carrier_raised(struct tty_port *port)
{
	// A port with no way to report carrier counts as having it, so opens do not block.
	if (!port->ops || port->ops->carrier_raised == NULL)
		return 1;
	return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, 0);
}

int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	int do_clocal = 0, retval;
	unsigned long flags;
	DEFINE_WAIT(wait);

	if (tty_hung_up_p(filp)) {
		if (port->flags & (1UL << ASYNCB_HUP_NOTIFY))
			return -EAGAIN;
		return -ERESTARTSYS;
	}
	// Neither case waits for carrier. A baud rate of zero means hang up, so the modem lines are
	// not raised for it.
	if ((filp->f_flags & O_NONBLOCK) || (tty->flags & (1UL << TTY_IO_ERROR))) {
		if (C_BAUD(tty))
			tty_port_raise_dtr_rts(port);
		port->flags |= ASYNC_NORMAL_ACTIVE;
		return 0;
	}
	if (C_CLOCAL(tty))
		do_clocal = 1;

	retval = 0;
	spin_lock_irqsave(&port->lock, flags);
	// A waiting opener does not count as a user, so the last real close still reaches zero: with
	// one user and one waiter, count goes from 2 to 1. blocked_open tells tty_port_close_end that
	// someone waits.
	port->count--;
	port->blocked_open++;
	spin_unlock_irqrestore(&port->lock, flags);

	while (1) {
		if (C_BAUD(tty) && test_bit(ASYNCB_INITIALIZED, &port->flags))
			tty_port_raise_dtr_rts(port);
		// Queued before the conditions are tested, so a wake-up between the tests and schedule()
		// is not lost.
		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(filp) || !test_bit(ASYNCB_INITIALIZED, &port->flags)) {
			retval = (port->flags & (1UL << ASYNCB_HUP_NOTIFY)) ? -EAGAIN : -ERESTARTSYS;
			break;
		}
		if (do_clocal || tty_port_carrier_raised(port))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		// Released while asleep so that a close or hang-up can get the terminal lock.
		tty_unlock(tty);
		schedule();
		tty_lock(tty);
	}
	finish_wait(&port->open_wait, &wait);

	spin_lock_irqsave(&port->lock, flags);
	// A hang-up has already set count to 0; adding to it would leave a user that does not exist.
	if (!tty_hung_up_p(filp))
		port->count++;
	port->blocked_open--;
	if (retval == 0)
		port->flags |= ASYNC_NORMAL_ACTIVE;
	spin_unlock_irqrestore(&port->lock, flags);
	return retval;
}

static void tty_port_drain_delay(struct tty_port *port, struct tty_struct *tty)
{
	unsigned int bps = tty_get_baud_rate(tty);
	long timeout;

	if (bps > 1200) {
		// Time for drain_delay characters of ten bits each, but at least a tenth of a second. 256
		// at 9600 bps gives about 0.27 s; 64 at 115200 gives under 6 ms and is raised to 0.1 s.
		timeout = (HZ * 10 * port->drain_delay) / bps;
		timeout = max_t(long, timeout, HZ / 10);
	} else
		timeout = 2 * HZ;
	schedule_timeout_interruptible(timeout);
}

int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	unsigned long flags;

	if (tty_hung_up_p(filp))
		return 0;
	spin_lock_irqsave(&port->lock, flags);
	// When the two counts disagree on the last close, the terminal's wins, so the shutdown still
	// happens.
	if (tty->count == 1 && port->count != 1) {
		pr_warn("tty_port_close_start: tty->count = 1 port count = %d\n", port->count);
		port->count = 1;
	}
	if (--port->count < 0) {
		pr_warn("tty_port_close_start: count = %d\n", port->count);
		port->count = 0;
	}
	if (port->count) {
		spin_unlock_irqrestore(&port->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&port->lock, flags);

	tty->closing = 1;
	// Output is waited for only while the hardware is up; the discipline is flushed either way.
	if (test_bit(ASYNCB_INITIALIZED, &port->flags)) {
		if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE)
			tty_wait_until_sent(tty, port->closing_wait);
		if (port->drain_delay)
			tty_port_drain_delay(port, tty);
	}
	tty_ldisc_flush(tty);
	return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
	unsigned long flags;

	tty_ldisc_flush(tty);
	tty->closing = 0;
	spin_lock_irqsave(&port->lock, flags);
	if (port->blocked_open) {
		// The lock is dropped for the delay, which sleeps, and taken again before the waiting
		// openers are woken.
		spin_unlock_irqrestore(&port->lock, flags);
		if (port->close_delay)
			msleep_interruptible(jiffies_to_msecs(port->close_delay));
		spin_lock_irqsave(&port->lock, flags);
		wake_up_interruptible(&port->open_wait);
	}
	port->flags &= ~ASYNC_NORMAL_ACTIVE;
	spin_unlock_irqrestore(&port->lock, flags);
}

void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	if (tty_port_close_start(port, tty, filp) == 0)
		return;
	tty_port_shutdown(port, tty);
	set_bit(TTY_IO_ERROR, &tty->flags);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, NULL);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
	tty->port = port;
	return tty_standard_install(driver, tty);
}

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	spin_lock_irq(&port->lock);
	++port->count;
	spin_unlock_irq(&port->lock);
	tty_port_tty_set(port, tty);

	mutex_lock(&port->mutex);
	// Under the mutex a second opener waits here, then finds the flag set and does not activate
	// again.
	if (!test_bit(ASYNCB_INITIALIZED, &port->flags)) {
		clear_bit(TTY_IO_ERROR, &tty->flags);
		if (port->ops && port->ops->activate) {
			int retval = port->ops->activate(port, tty);
			// The flag stays clear, so the next open tries again. The count and terminal pointer
			// stay set; tty_port_close undoes both.
			if (retval) {
				mutex_unlock(&port->mutex);
				return retval;
			}
		}
		set_bit(ASYNCB_INITIALIZED, &port->flags);
	}
	mutex_unlock(&port->mutex);
	return tty_port_block_til_ready(port, tty, filp);
}
