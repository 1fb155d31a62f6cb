// The hypervisor console framework: each back end's channel becomes a terminal line "hvcN" and,
// in the first 16 slots, the kernel console "hvc". The kernel thread khvcd polls every line for
// input and pushes buffered output, backing off from 10 ms to 2 s while nothing happens; a back
// end with an interrupt polls its line from the interrupt instead (the notifiers at the end).
//
// Lock order: hvc_structs_lock, then a line's lock (interrupts saved); the tty_port's lock is
// taken apart from both, for the open count. Console output takes no lock of ours: hvc_remove
// empties a slot under the console lock, which every console write runs under.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/console.h>
#include <norvo/kthread.h>
#include <norvo/freezer.h>
#include <norvo/sched.h>
#include <norvo/jiffies.h>
#include <norvo/sysrq.h>
#include <norvo/interrupt.h>
#include <norvo/atomic.h>
#include "hvc_console.h"

#define HVC_CLOSE_WAIT 2 // ticks for buffered output to drain at the last close
#define N_INBUF 16
#define MIN_TIMEOUT 10 // ms
#define MAX_TIMEOUT 2000

struct tty_driver *hvc_driver;
static struct task_struct *hvc_task;
static int hvc_kicked;
static int sysrq_pressed;
static unsigned int timeout = MIN_TIMEOUT;
static atomic_t hvc_needs_init = ATOMIC_INIT(-1);

static LIST_HEAD(hvc_structs);
static DEFINE_SPINLOCK(hvc_structs_lock);
static int last_hvc = -1;

// Console slots: the terminal number (-1: free) and the operations of each.
#define FREE_SLOT ((u32)-1)
static u32 vtermnos[MAX_NR_HVC_CONSOLES] = {
	FREE_SLOT, FREE_SLOT, FREE_SLOT, FREE_SLOT, FREE_SLOT, FREE_SLOT, FREE_SLOT, FREE_SLOT,
	FREE_SLOT, FREE_SLOT, FREE_SLOT, FREE_SLOT, FREE_SLOT, FREE_SLOT, FREE_SLOT, FREE_SLOT,
};
static_assert(MAX_NR_HVC_CONSOLES == 16, "one initialiser per slot");
static const struct hv_ops *cons_ops[MAX_NR_HVC_CONSOLES];

// The line with that index, with a reference on its port.
static struct hvc_struct *hvc_get_by_index(int index)
{
	struct hvc_struct *hp;
	unsigned long flags;

	spin_lock(&hvc_structs_lock);
	list_for_each_entry(hp, &hvc_structs, next) {
		spin_lock_irqsave(&hp->lock, flags);
		if (hp->index == index) {
			tty_port_get(&hp->port);
			spin_unlock_irqrestore(&hp->lock, flags);
			spin_unlock(&hvc_structs_lock);
			return hp;
		}
		spin_unlock_irqrestore(&hp->lock, flags);
	}
	spin_unlock(&hvc_structs_lock);
	return NULL;
}

// ---- the kernel console ----------------------------------------------------------------------

static void hvc_console_print(struct console *co, const char *b, unsigned int count)
{
	char c[N_INBUF];
	unsigned int i = 0, n = 0;
	int r, donecr = 0, index = co->index;

	if (index < 0 || index >= MAX_NR_HVC_CONSOLES)
		return;
	if (vtermnos[index] == FREE_SLOT)
		return;
	while (count > 0 || i > 0) {
		if (count > 0 && i < sizeof(c)) {
			if (b[n] == '\n' && !donecr) {
				c[i++] = '\r';
				donecr = 1;
			} else {
				c[i++] = b[n++];
				donecr = 0;
				--count;
			}
		} else {
			r = cons_ops[index]->put_chars(vtermnos[index], c, (int)i);
			if (r <= 0) {
				// Refused output is dropped; "try again" spins on the same bytes.
				if (r != -EAGAIN)
					i = 0;
			} else {
				i -= (unsigned int)r;
				if (i > 0)
					memmove(c, c + r, i);
			}
		}
	}
}

static struct tty_driver *hvc_console_device(struct console *c, int *index)
{
	if (c->index < 0 || c->index >= MAX_NR_HVC_CONSOLES || vtermnos[c->index] == FREE_SLOT)
		return NULL;
	*index = c->index;
	return hvc_driver;
}

static int hvc_console_setup(struct console *co, char *)
{
	if (co->index < 0 || co->index >= MAX_NR_HVC_CONSOLES)
		return -ENODEV;
	if (vtermnos[co->index] == FREE_SLOT)
		return -ENODEV;
	return 0;
}

struct console hvc_console = {
	.name = "hvc",
	.write = hvc_console_print,
	.read = NULL,
	.device = hvc_console_device,
	.unblank = NULL,
	.setup = hvc_console_setup,
	.match = NULL,
	.flags = CONSOLE_FLAG_REPLAY,
	.index = -1,
	.cflag = 0,
	.data = NULL,
	.next = NULL,
};

static int __init hvc_console_init(void)
{
	register_console(&hvc_console);
	return 0;
}
console_initcall(hvc_console_init);

static void hvc_check_console(int index)
{
	if (hvc_console.flags & CONSOLE_FLAG_ON)
		return;
	if (index == hvc_console.index)
		register_console(&hvc_console);
}

// ---- lines -------------------------------------------------------------------------------------

static void hvc_port_destruct(struct tty_port *port)
{
	struct hvc_struct *hp = container_of(port, struct hvc_struct, port);
	unsigned long flags;

	spin_lock(&hvc_structs_lock);
	spin_lock_irqsave(&hp->lock, flags);
	list_del(&hp->next);
	spin_unlock_irqrestore(&hp->lock, flags);
	spin_unlock(&hvc_structs_lock);
	kfree(hp);
}

static const struct tty_port_operations hvc_port_ops = {
	.carrier_raised = NULL,
	.dtr_rts = NULL,
	.shutdown = NULL,
	.activate = NULL,
	.destruct = hvc_port_destruct,
};

int hvc_instantiate(u32 vtermno, int index, const struct hv_ops *ops)
{
	struct hvc_struct *hp;

	if (index < 0 || index >= MAX_NR_HVC_CONSOLES)
		return -1;
	if (vtermnos[index] != FREE_SLOT)
		return -1;
	hp = hvc_get_by_index(index);
	if (hp) {
		tty_port_put(&hp->port);
		return -1;
	}
	vtermnos[index] = vtermno;
	cons_ops[index] = ops;
	if (last_hvc < index)
		last_hvc = index;
	hvc_check_console(index);
	return 0;
}

void hvc_kick(void)
{
	hvc_kicked = 1;
	if (hvc_task)
		wake_up_process(hvc_task);
}

static void hvc_unthrottle(struct tty_struct *)
{
	hvc_kick();
}

static int hvc_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct hvc_struct *hp = hvc_get_by_index(tty->index);
	int rc;

	if (!hp)
		return -ENODEV;
	tty->driver_data = hp;
	rc = tty_port_install(&hp->port, driver, tty);
	if (rc)
		tty_port_put(&hp->port);
	return rc;
}

static int hvc_open(struct tty_struct *tty, struct file *)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	unsigned long flags;
	int rc = 0;

	spin_lock_irqsave(&hp->port.lock, flags);
	if (hp->port.count++ > 0) {
		spin_unlock_irqrestore(&hp->port.lock, flags);
		hvc_kick();
		return 0;
	}
	spin_unlock_irqrestore(&hp->port.lock, flags);

	tty_port_tty_set(&hp->port, tty);
	if (hp->ops->notifier_add)
		rc = hp->ops->notifier_add(hp, hp->data);
	if (rc) {
		// The failed open is no open: the next one must set the line up again, and the close
		// that follows this failure never reaches the line.
		spin_lock_irqsave(&hp->port.lock, flags);
		hp->port.count--;
		spin_unlock_irqrestore(&hp->port.lock, flags);
		tty_port_tty_set(&hp->port, NULL);
		tty->driver_data = NULL;
		tty_port_put(&hp->port);
		printk(KERN_ERR "hvc_open: request_irq failed with rc %d.\n", rc);
	} else if (C_BAUD(tty) && hp->ops->dtr_rts) {
		hp->ops->dtr_rts(hp, 1);
	}
	hvc_kick();
	return rc;
}

static void hvc_close(struct tty_struct *tty, struct file *filp)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	unsigned long flags;

	if (tty_hung_up_p(filp) || !hp)
		return;
	spin_lock_irqsave(&hp->port.lock, flags);
	if (--hp->port.count == 0) {
		spin_unlock_irqrestore(&hp->port.lock, flags);
		tty_port_tty_set(&hp->port, NULL);
		if (C_HUPCL(tty) && hp->ops->dtr_rts)
			hp->ops->dtr_rts(hp, 0);
		if (hp->ops->notifier_del)
			hp->ops->notifier_del(hp, hp->data);
		cancel_work_sync(&hp->tty_resize);
		// What is left drains for a moment; the terminal is not held meanwhile.
		tty_unlock(tty);
		tty_wait_until_sent(tty, HVC_CLOSE_WAIT);
		tty_lock(tty);
	} else {
		if (hp->port.count < 0)
			printk(KERN_ERR "hvc_close %X: oops, count is %d\n", hp->vtermno,
			       hp->port.count);
		spin_unlock_irqrestore(&hp->port.lock, flags);
	}
}

static void hvc_cleanup(struct tty_struct *tty)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;

	if (hp)
		tty_port_put(&hp->port);
}

static void hvc_hangup(struct tty_struct *tty)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	unsigned long flags;

	if (!hp)
		return;
	cancel_work_sync(&hp->tty_resize);
	spin_lock_irqsave(&hp->port.lock, flags);
	// The hang-up raced with the last close, which did the work.
	if (hp->port.count <= 0) {
		spin_unlock_irqrestore(&hp->port.lock, flags);
		return;
	}
	hp->port.count = 0;
	spin_unlock_irqrestore(&hp->port.lock, flags);
	tty_port_tty_set(&hp->port, NULL);
	hp->n_outbuf = 0;
	if (hp->ops->notifier_hangup)
		hp->ops->notifier_hangup(hp, hp->data);
}

// Offers the buffer to the back end; called with hp->lock held.
static int hvc_push(struct hvc_struct *hp)
{
	int n = hp->ops->put_chars(hp->vtermno, hp->outbuf, hp->n_outbuf);

	if (n <= 0) {
		if (n == 0 || n == -EAGAIN) {
			hp->do_wakeup = 1;
			return 0;
		}
		// The host refused it: gone.
		hp->n_outbuf = 0;
	} else {
		n = min(n, hp->n_outbuf);
		hp->n_outbuf -= n;
	}
	if (hp->n_outbuf > 0)
		memmove(hp->outbuf, hp->outbuf + n, (size_t)hp->n_outbuf);
	else
		hp->do_wakeup = 1;
	return n;
}

static int hvc_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;
	unsigned long flags;
	int rsize, written = 0;

	if (!hp)
		return -EPIPE;
	if (hp->port.count <= 0)
		return -EIO;
	spin_lock_irqsave(&hp->lock, flags);
	if (hp->n_outbuf > 0)
		hvc_push(hp);
	while (count > 0 && (rsize = hp->outbuf_size - hp->n_outbuf) > 0) {
		if (rsize > count)
			rsize = count;
		memcpy(hp->outbuf + hp->n_outbuf, buf, (size_t)rsize);
		count -= rsize;
		buf += rsize;
		hp->n_outbuf += rsize;
		written += rsize;
		hvc_push(hp);
	}
	spin_unlock_irqrestore(&hp->lock, flags);
	if (hp->n_outbuf)
		hvc_kick();
	return written;
}

static int hvc_write_room(struct tty_struct *tty)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;

	return hp ? hp->outbuf_size - hp->n_outbuf : 0;
}

static int hvc_chars_in_buffer(struct tty_struct *tty)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;

	return hp ? hp->n_outbuf : 0;
}

static int hvc_tiocmget(struct tty_struct *tty)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;

	if (!hp || !hp->ops->tiocmget)
		return -EINVAL;
	return hp->ops->tiocmget(hp);
}

static int hvc_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct hvc_struct *hp = (struct hvc_struct *)tty->driver_data;

	if (!hp || !hp->ops->tiocmset)
		return -EINVAL;
	return hp->ops->tiocmset(hp, set, clear);
}

int hvc_poll(struct hvc_struct *hp)
{
	struct tty_struct *tty;
	int i, n, poll_mask = 0;
	char buf[N_INBUF];
	unsigned long flags;
	int read_total = 0, written_total = 0;

	spin_lock_irqsave(&hp->lock, flags);
	if (hp->n_outbuf > 0)
		written_total = hvc_push(hp);
	// Still pending: poll again, at once when the back end took something.
	if (hp->n_outbuf > 0) {
		poll_mask |= HVC_POLL_WRITE;
		timeout = written_total ? 0 : MIN_TIMEOUT;
	}

	tty = tty_port_tty_get(&hp->port);
	if (!tty)
		goto bail;
	if (test_bit(TTY_THROTTLED, &tty->flags))
		goto throttled;
	// Without an interrupt only polling finds input.
	if (!hp->irq_requested)
		poll_mask |= HVC_POLL_READ;

	for (;;) {
		int count = tty_buffer_request_room(&hp->port, N_INBUF);

		if (count == 0) {
			poll_mask |= HVC_POLL_READ;
			break;
		}
		n = hp->ops->get_chars(hp->vtermno, buf, min(count, N_INBUF));
		if (n <= 0) {
			if (n == -EPIPE) {
				// The host went away.
				spin_unlock_irqrestore(&hp->lock, flags);
				tty_hangup(tty);
				spin_lock_irqsave(&hp->lock, flags);
			} else if (n == -EAGAIN) {
				poll_mask |= HVC_POLL_READ;
			}
			break;
		}
		n = min(n, N_INBUF);
		for (i = 0; i < n; ++i) {
			// ^O on the console line leads a magic key; ^O twice is one ^O.
			if (hp->index == hvc_console.index) {
				if (buf[i] == '\x0f') {
					sysrq_pressed = !sysrq_pressed;
					if (sysrq_pressed)
						continue;
				} else if (sysrq_pressed) {
					handle_sysrq(buf[i]);
					sysrq_pressed = 0;
					continue;
				}
			}
			tty_insert_flip_char(&hp->port, (unsigned char)buf[i], TTY_NORMAL);
		}
		read_total += n;
	}
throttled:
	if (hp->do_wakeup) {
		hp->do_wakeup = 0;
		tty_wakeup(tty);
	}
bail:
	spin_unlock_irqrestore(&hp->lock, flags);
	if (read_total) {
		timeout = MIN_TIMEOUT;
		tty_flip_buffer_push(&hp->port);
	}
	if (tty)
		tty_kref_put(tty);
	return poll_mask;
}

void __hvc_resize(struct hvc_struct *hp, struct winsize ws)
{
	hp->ws = ws;
	schedule_work(&hp->tty_resize);
}

static void hvc_set_winsz(struct work_struct *work)
{
	struct hvc_struct *hp = container_of(work, struct hvc_struct, tty_resize);
	struct tty_struct *tty = tty_port_tty_get(&hp->port);
	unsigned long flags;
	struct winsize ws;

	if (!tty)
		return;
	spin_lock_irqsave(&hp->lock, flags);
	ws = hp->ws;
	spin_unlock_irqrestore(&hp->lock, flags);
	tty_do_resize(tty, &ws);
	tty_kref_put(tty);
}

static int khvcd(void *)
{
	int poll_mask;
	struct hvc_struct *hp;

	set_freezable();
	do {
		poll_mask = 0;
		hvc_kicked = 0;
		try_to_freeze();
		wmb();
		spin_lock(&hvc_structs_lock);
		list_for_each_entry(hp, &hvc_structs, next)
			poll_mask |= hvc_poll(hp);
		spin_unlock(&hvc_structs_lock);

		if (hvc_kicked)
			continue;
		set_current_state(TASK_INTERRUPTIBLE);
		if (!hvc_kicked) {
			if (poll_mask == 0) {
				schedule();
			} else {
				// Not msleep: a kick must be able to wake the thread.
				if (timeout < MAX_TIMEOUT)
					timeout += (timeout >> 6) + 1;
				schedule_timeout_interruptible((long)msecs_to_jiffies(timeout) + 1);
			}
		}
		__set_current_state(TASK_RUNNING);
	} while (!kthread_should_stop());
	return 0;
}

static const struct tty_operations hvc_ops = {
	.lookup = NULL,
	.install = hvc_install,
	.remove = NULL,
	.open = hvc_open,
	.close = hvc_close,
	.shutdown = NULL,
	.cleanup = hvc_cleanup,
	.write = hvc_write,
	.put_char = NULL,
	.flush_chars = NULL,
	.write_room = hvc_write_room,
	.chars_in_buffer = hvc_chars_in_buffer,
	.ioctl = NULL,
	.compat_ioctl = NULL,
	.set_termios = NULL,
	.throttle = NULL,
	.unthrottle = hvc_unthrottle,
	.stop = NULL,
	.start = NULL,
	.hangup = hvc_hangup,
	.break_ctl = NULL,
	.flush_buffer = NULL,
	.set_ldisc = NULL,
	.wait_until_sent = NULL,
	.send_xchar = NULL,
	.tiocmget = hvc_tiocmget,
	.tiocmset = hvc_tiocmset,
	.resize = NULL,
	.set_termiox = NULL,
	.get_icount = NULL,
	.proc_fops = NULL,
};

static int hvc_init(void)
{
	struct tty_driver *drv;
	int err;

	drv = alloc_tty_driver(HVC_ALLOC_TTY_ADAPTERS);
	if (!drv)
		return -ENOMEM;
	drv->driver_name = "hvc";
	drv->name = "hvc";
	drv->major = HVC_MAJOR;
	drv->minor_start = HVC_MINOR;
	drv->type = TTY_DRIVER_TYPE_SYSTEM;
	drv->init_termios = tty_std_termios;
	drv->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
	tty_set_operations(drv, &hvc_ops);

	hvc_task = kthread_run(khvcd, NULL, "khvcd");
	if (IS_ERR(hvc_task)) {
		printk(KERN_ERR "Couldn't create kthread for console.\n");
		err = (int)PTR_ERR(hvc_task);
		hvc_task = NULL;
		goto put_tty;
	}
	err = tty_register_driver(drv);
	if (err) {
		printk(KERN_ERR "Couldn't register hvc console driver\n");
		goto stop_thread;
	}
	// Everything above is visible before the driver is.
	mb();
	hvc_driver = drv;
	return 0;

stop_thread:
	kthread_stop(hvc_task);
	hvc_task = NULL;
put_tty:
	put_tty_driver(drv);
	return err;
}

struct hvc_struct *hvc_alloc(u32 vtermno, int data, const struct hv_ops *ops, int outbuf_size)
{
	struct hvc_struct *hp;
	int i;

	// The first line sets the framework up, once: a failure is not tried again.
	if (atomic_inc_not_zero(&hvc_needs_init)) {
		int err = hvc_init();
		if (err)
			return (struct hvc_struct *)ERR_PTR(err);
	}
	if (outbuf_size < 0)
		return (struct hvc_struct *)ERR_PTR(-EINVAL);
	size_t head = ALIGN(sizeof(*hp), sizeof(long));
	hp = (struct hvc_struct *)kzalloc(head + (size_t)outbuf_size, GFP_KERNEL);
	if (!hp)
		return (struct hvc_struct *)ERR_PTR(-ENOMEM);
	hp->vtermno = vtermno;
	hp->data = data;
	hp->ops = ops;
	hp->outbuf_size = outbuf_size;
	hp->outbuf = (char *)hp + head;
	tty_port_init(&hp->port);
	hp->port.ops = &hvc_port_ops;
	INIT_WORK(&hp->tty_resize, hvc_set_winsz);
	spin_lock_init(&hp->lock);

	spin_lock(&hvc_structs_lock);
	// A console slot made early for the same channel gives the line its index.
	for (i = 0; i < MAX_NR_HVC_CONSOLES; i++)
		if (vtermnos[i] == hp->vtermno && cons_ops[i] == hp->ops)
			break;
	if (i >= MAX_NR_HVC_CONSOLES)
		i = ++last_hvc;
	hp->index = i;
	if (i < MAX_NR_HVC_CONSOLES) {
		cons_ops[i] = ops;
		vtermnos[i] = vtermno;
	}
	list_add_tail(&hp->next, &hvc_structs);
	spin_unlock(&hvc_structs_lock);

	hvc_check_console(i);
	return hp;
}

int hvc_remove(struct hvc_struct *hp)
{
	unsigned long flags;
	struct tty_struct *tty = tty_port_tty_get(&hp->port);

	// The console lock may sleep: it is taken outside the line's spinlock.
	console_lock();
	spin_lock_irqsave(&hp->lock, flags);
	if (hp->index < MAX_NR_HVC_CONSOLES) {
		vtermnos[hp->index] = FREE_SLOT;
		cons_ops[hp->index] = NULL;
	}
	spin_unlock_irqrestore(&hp->lock, flags);
	console_unlock();

	tty_port_put(&hp->port);
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
	return 0;
}

// ---- interrupt-driven polling ----------------------------------------------------------------

static irqreturn_t hvc_handle_interrupt(int, void *dev_instance)
{
	if (hvc_poll((struct hvc_struct *)dev_instance))
		hvc_kick();
	return IRQ_HANDLED;
}

int notifier_add_irq(struct hvc_struct *hp, int irq)
{
	int rc;

	if (!irq) {
		hp->irq_requested = 0;
		return 0;
	}
	rc = request_irq((unsigned int)irq, hvc_handle_interrupt, 0, "hvc_console", hp);
	if (!rc)
		hp->irq_requested = 1;
	return rc;
}

void notifier_del_irq(struct hvc_struct *hp, int irq)
{
	if (!hp->irq_requested)
		return;
	free_irq((unsigned int)irq, hp);
	hp->irq_requested = 0;
}

void notifier_hangup_irq(struct hvc_struct *hp, int irq)
{
	notifier_del_irq(hp, irq);
}
