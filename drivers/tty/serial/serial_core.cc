// The serial core: the terminal driver every UART driver shares. It keeps a transmit ring per
// line, turns terminal modes into the port's line settings, runs the open and close protocol
// through the line's tty_port, and provides the helpers of serial consoles.
//
// The port lock (uart_port.lock, interrupts off) covers the transmit ring, the modem-control
// state and every register access of the driver; the tty_port mutex covers start-up, shut-down
// and mode changes.
#include <norvo/serial_core.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/sched.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/math64.h>
#include <norvo/bug.h>
#include <norvo/ctype.h>
#include <norvo/seq_file.h>
#include <norvo/proc_fs.h>
#include <norvo/capability.h>
#include <norvo/irqnr.h>
#include <norvo/wait.h>
#include <norvo/device.h>
#include <norvo/sysfs.h>

// Connects terminals to UART drivers through one uart_state per line, which holds the tty_port,
// the transmit ring and a pointer to the driver's uart_port. A driver calls uart_register_driver
// first, which creates the states, and then uart_add_one_port for each UART, which fills in that
// pointer. On open the line gets its ring and settings; written bytes are copied into the ring and
// the driver's start_tx is called to send them, while received characters and modem changes come
// back through the uart_insert_char and uart_handle_* helpers. port_mutex serialises adding and
// removing ports and is taken before a line's tty_port mutex.
static DEFINE_MUTEX(port_mutex);

#define HIGH_BITS_OFFSET ((sizeof(long) - sizeof(int)) * 8)

static void uart_change_speed(struct tty_struct *tty, struct uart_state *state, struct ktermios *old);
static void uart_wait_until_sent(struct tty_struct *tty, int timeout);

// Wakes whoever waits for room in the ring. The port must already be attached, because
// uart_add_one_port is what sets port->state, and a port without it stops the kernel here.
void uart_write_wakeup(struct uart_port *port)
{
	struct uart_state *state = port->state;

	BUG_ON(!state);
	tty_port_tty_wakeup(&state->port);
}

static void uart_stop(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	port->ops->stop_tx(port);
	spin_unlock_irqrestore(&port->lock, flags);
}

// Expects the caller to hold the port lock. A line stopped by the terminal or by CTS stays quiet
// here; its data waits in the ring until uart_start or a CTS change starts it again.
static void __uart_start(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;

	if (!uart_tx_stopped(port))
		port->ops->start_tx(port);
}

static void uart_start(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	__uart_start(tty);
	spin_unlock_irqrestore(&port->lock, flags);
}

// Clears before it sets, so a bit named in both masks ends up set. The driver is called only when
// the value really changes, and port->mctrl keeps the wanted outputs so that they can be written
// again later, as uart_resume_port does.
static void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
	unsigned long flags;
	unsigned int old;

	spin_lock_irqsave(&port->lock, flags);
	old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl)
		port->ops->set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
}

#define uart_set_mctrl(port, set) uart_update_mctrl(port, set, 0)
#define uart_clear_mctrl(port, clear) uart_update_mctrl(port, 0, clear)

// Starts the hardware: the transmit page, the driver's start-up, then the line settings.
static int uart_port_startup(struct tty_struct *tty, struct uart_state *state, int init_hw)
{
	struct uart_port *uport = state->uart_port;
	unsigned long page;
	int retval = 0;

	// A positive result means "no hardware, but no error": uart_startup turns it into success and
	// leaves TTY_IO_ERROR set, so the line can be configured but not used for input and output.
	if (uport->type == PORT_UNKNOWN)
		return 1;

	uport->ops->stop_rx(uport);
	// The ring's page is allocated only when there is none, so a repeated start-up keeps the
	// existing ring and what is in it. uart_shutdown is what frees it.
	if (!state->xmit.buf) {
		page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		state->xmit.buf = (char *)page;
		uart_circ_clear(&state->xmit);
	}

	retval = uport->ops->startup(uport);
	if (retval == 0) {
		// A console's settings were saved in cons->cflag by uart_set_options. The first start-up
		// moves them into the terminal's modes, so opening the console line does not change its
		// speed; clearing the field makes this happen once, and later mode changes then stand.
		if (uart_console(uport) && uport->cons->cflag) {
			tty->termios.c_cflag = (tcflag_t)uport->cons->cflag;
			uport->cons->cflag = 0;
		}
		uart_change_speed(tty, state, NULL);
		// A rate of B0 means hang up, so RTS and DTR are not raised for it. uart_open passes
		// init_hw as 0 and leaves these lines to the open protocol; the reconfiguration paths pass
		// 1.
		if (init_hw && C_BAUD(tty))
			uart_set_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
	}
	// A port that is not there is not an error for whoever only wants to set it up.
	if (retval && capable(CAP_SYS_ADMIN))
		return 1;
	return retval;
}

// Does nothing on a line that already runs. TTY_IO_ERROR is set before the attempt and cleared
// only on full success, so both a failure and a missing port leave the terminal marked unusable.
// The callers hold the tty_port mutex.
static int uart_startup(struct tty_struct *tty, struct uart_state *state, int init_hw)
{
	struct tty_port *port = &state->port;
	int retval;

	if (port->flags & ASYNC_INITIALIZED)
		return 0;
	set_bit(TTY_IO_ERROR, &tty->flags);
	retval = uart_port_startup(tty, state, init_hw);
	if (!retval) {
		set_bit(ASYNCB_INITIALIZED, &port->flags);
		clear_bit(TTY_IO_ERROR, &tty->flags);
	} else if (retval > 0)
		retval = 0;
	return retval;
}

// Can be called again without harm: the initialized bit is tested and cleared in one step, so the
// driver's shutdown runs once per start-up. The callers hold the tty_port mutex.
static void uart_shutdown(struct tty_struct *tty, struct uart_state *state)
{
	struct uart_port *uport = state->uart_port;
	struct tty_port *port = &state->port;

	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);
	if (test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags)) {
		// Without a terminal there are no modes to ask, so the modem lines are dropped as if HUPCL
		// were set.
		if (!tty || C_HUPCL(tty))
			uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
		// The console keeps its port running.
		if (!uart_console(uport))
			uport->ops->shutdown(uport);
	}
	clear_bit(TTY_IO_ERROR, &port->flags);
	if (state->xmit.buf) {
		free_page((unsigned long)state->xmit.buf);
		// With the pointer cleared, uart_put_char and uart_write see that there is no ring and
		// accept nothing, and the next start-up allocates a fresh page.
		state->xmit.buf = NULL;
	}
}

// Stores the drain time that uart_wait_until_sent works from. For example, 8 data bits without
// parity and one stop bit make 10 bits per character; with a FIFO of 16 that is 160 bits, which at
// 9600 baud and HZ of 1000 gives 16 + 20 = 36 jiffies.
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	unsigned int bits;

	// The start bit and one stop bit are already counted in these sums, so CS5 gives 5 + 2 = 7. A
	// second stop bit and a parity bit are added below.
	switch (cflag & CSIZE) {
	case CS5:
		bits = 7;
		break;
	case CS6:
		bits = 8;
		break;
	case CS7:
		bits = 9;
		break;
	default:
		bits = 10;
		break;
	}
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	bits = bits * port->fifosize;
	// The time the FIFO takes to drain, plus a fiftieth of a second.
	port->timeout = (unsigned int)((HZ * bits) / (baud ? baud : 9600) + HZ / 50);
}

// The rate for the port within [min, max]. A rate outside the range is clamped into it rather
// than answered with 0, which callers would divide by.
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, struct ktermios *old,
				unsigned int min, unsigned int max)
{
	unsigned int try_;
	unsigned int baud;
	unsigned int altbaud;
	int hung_up = 0;
	// The speed flags let a program that asks for 38400 get another rate instead: with
	// UPF_SPD_VHI, for instance, 38400 turns into 115200.
	unsigned int flags = port->flags & UPF_SPD_MASK;

	switch (flags) {
	case UPF_SPD_HI:
		altbaud = 57600;
		break;
	case UPF_SPD_VHI:
		altbaud = 115200;
		break;
	case UPF_SPD_SHI:
		altbaud = 230400;
		break;
	case UPF_SPD_WARP:
		altbaud = 460800;
		break;
	default:
		altbaud = 38400;
		break;
	}

	// Two attempts are made: the requested rate first, then whatever the first attempt wrote into
	// termios, which is the old rate if there was one and otherwise a value just inside the nearer
	// bound. The replacement for 38400 applies only to the first attempt, so a fallback rate of
	// 38400 is taken literally.
	for (try_ = 0; try_ < 2; try_++) {
		baud = tty_termios_baud_rate(termios);
		if (try_ == 0 && baud == 38400)
			baud = altbaud;
		// B0 asks for a hang-up, not for a rate. The hardware still needs a usable divisor, so
		// 9600 is used, and hung_up keeps a real rate from being written into the modes, where it
		// would hide the B0.
		if (baud == 0) {
			hung_up = 1;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;

		termios->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			// Forgetting the old modes makes the second attempt use the bounds instead of trying
			// the same old rate again.
			old = NULL;
			continue;
		}
		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(termios, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(termios, max - 1, max - 1);
		}
	}
	// Neither the modes nor the old modes give a rate the port can do: the nearest bound is
	// used, never 0, which every caller would divide by.
	baud = baud < min ? min : max;
	pr_warn_ratelimited("%s: no rate within [%u, %u], using %u\n", __func__, min, max, baud);
	if (!hung_up)
		tty_termios_encode_baud_rate(termios, baud, baud);
	return baud;
}

// Adding 8 * baud, half of the divisor 16 * baud, rounds to the nearest quotient instead of down.
// A clock of 1843200 at 9600 baud gives 1920000 / 153600 = 12; at 45000 baud it gives 2203200 /
// 720000 = 3, where plain division would give 2. The rate must not be 0, which uart_get_baud_rate
// sees to. With UPF_SPD_CUST, 38400 selects the custom divisor instead.
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	unsigned int quot;

	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		quot = port->custom_divisor;
	else
		quot = (port->uartclk + 8 * baud) / (16 * baud);
	return quot;
}

// Gives the terminal's modes to the driver and then brings flow control into line with them.
// set_termios is called before the port lock is taken here, and it may change the modes, so the
// flags below are read from termios afterwards.
static void uart_change_speed(struct tty_struct *tty, struct uart_state *state, struct ktermios *old_termios)
{
	struct uart_port *uport = state->uart_port;
	struct ktermios *termios;
	int hw_stopped;

	if (!tty || uport->type == PORT_UNKNOWN)
		return;
	termios = &tty->termios;
	uport->ops->set_termios(uport, termios, old_termios);

	spin_lock_irq(&uport->lock);
	if (termios->c_cflag & CRTSCTS)
		uport->status |= UPSTAT_CTS_ENABLE;
	else
		uport->status &= ~UPSTAT_CTS_ENABLE;
	// The sense is reversed: CLOCAL means that the modem lines are to be ignored, so carrier
	// detection is enabled when the flag is absent.
	if (termios->c_cflag & CLOCAL)
		uport->status &= ~UPSTAT_DCD_ENABLE;
	else
		uport->status |= UPSTAT_DCD_ENABLE;
	hw_stopped = uport->hw_stopped;
	// Stopping is worked out anew from the current CTS input, because flow control may just have
	// been switched on while CTS was already low, or switched off while the line was stopped.
	// Without this, such a line would wait for a CTS change that need not come.
	uport->hw_stopped = (uport->status & UPSTAT_CTS_ENABLE) &&
			    !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
	// Only a transition acts: a line that becomes stopped stops transmitting, and one that is
	// released starts again so that data left in the ring goes out.
	if (uport->hw_stopped) {
		if (!hw_stopped)
			uport->ops->stop_tx(uport);
	} else if (hw_stopped)
		__uart_start(tty);
	spin_unlock_irq(&uport->lock);
}

// Only queues the character; sending starts with uart_flush_chars. Returns 1 when the character
// was taken and 0 when the ring is full or absent.
static int uart_put_char(struct tty_struct *tty, unsigned char c)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;
	struct circ_buf *circ = &state->xmit;
	unsigned long flags;
	int ret = 0;

	if (!circ->buf)
		return 0;
	spin_lock_irqsave(&port->lock, flags);
	if (uart_circ_chars_free(circ) != 0) {
		circ->buf[circ->head] = (char)c;
		// Masking wraps the index and works only because the ring size is a power of two.
		circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
		ret = 1;
	}
	spin_unlock_irqrestore(&port->lock, flags);
	return ret;
}

static void uart_flush_chars(struct tty_struct *tty)
{
	uart_start(tty);
}

// Returns how many bytes fitted, which may be fewer than count or none; the caller has to offer
// the rest again. The copy runs under the port lock because the driver takes bytes out of the same
// ring.
static int uart_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	struct circ_buf *circ;
	unsigned long flags;
	int c, ret = 0;

	if (!state) {
		WARN_ON(1);
		return -EIO;
	}
	port = state->uart_port;
	circ = &state->xmit;
	if (!circ->buf)
		return 0;

	spin_lock_irqsave(&port->lock, flags);
	while (1) {
		// This is the contiguous space only, so a write across the end of the ring needs two
		// rounds. In a ring of 4096 with head 4090 and tail 10, the first round copies up to 6
		// bytes and moves head to 0, and the second up to 9. One slot stays free, since equal head
		// and tail mean an empty ring.
		c = CIRC_SPACE_TO_END(circ->head, circ->tail, (int)UART_XMIT_SIZE);
		if (count < c)
			c = count;
		if (c <= 0)
			break;
		memcpy(circ->buf + circ->head, buf, (size_t)c);
		circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
		buf += c;
		count -= c;
		ret += c;
	}
	// Transmission is started even if nothing was copied, so a full ring whose sender had gone
	// idle gets moving again.
	__uart_start(tty);
	spin_unlock_irqrestore(&port->lock, flags);
	return ret;
}

static int uart_write_room(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&state->uart_port->lock, flags);
	ret = (int)uart_circ_chars_free(&state->xmit);
	spin_unlock_irqrestore(&state->uart_port->lock, flags);
	return ret;
}

static int uart_chars_in_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&state->uart_port->lock, flags);
	ret = (int)uart_circ_chars_pending(&state->xmit);
	spin_unlock_irqrestore(&state->uart_port->lock, flags);
	return ret;
}

// Drops what is still in the ring; flush_buffer is optional and lets the driver discard what it
// holds outside the ring. Both happen under one hold of the port lock, so the driver never sees a
// half-cleared ring.
static void uart_flush_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	unsigned long flags;

	if (!state) {
		WARN_ON(1);
		return;
	}
	port = state->uart_port;
	spin_lock_irqsave(&port->lock, flags);
	uart_circ_clear(&state->xmit);
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	spin_unlock_irqrestore(&port->lock, flags);
	// The ring has just become empty, so writers waiting for room are woken, after the port lock
	// has been released.
	tty_wakeup(tty);
}

// Sends a flow-control character outside the ring. It goes into x_char for the driver to send, and
// start_tx is called directly rather than through __uart_start, so the character is requested even
// while normal output is stopped. A ch of 0 only cancels a pending character.
static void uart_send_xchar(struct tty_struct *tty, char ch)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;
	unsigned long flags;

	if (port->ops->send_xchar)
		port->ops->send_xchar(port, ch);
	else {
		spin_lock_irqsave(&port->lock, flags);
		port->x_char = (unsigned char)ch;
		if (ch)
			port->ops->start_tx(port);
		spin_unlock_irqrestore(&port->lock, flags);
	}
}

// Asks the other side to pause, by a STOP character, by dropping RTS, or by both, depending on
// which input flow control the modes enable. uart_unthrottle undoes the same steps.
static void uart_throttle(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;

	if (I_IXOFF(tty))
		uart_send_xchar(tty, (char)STOP_CHAR(tty));
	if (C_CRTSCTS(tty))
		uart_clear_mctrl(port, TIOCM_RTS);
}

static void uart_unthrottle(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;

	if (I_IXOFF(tty))
		uart_send_xchar(tty, (char)START_CHAR(tty));
	if (C_CRTSCTS(tty))
		uart_set_mctrl(port, TIOCM_RTS);
}

// Joins two sources: port->mctrl remembers the outputs that were set, and get_mctrl reads the
// inputs from the hardware. The hardware is read only when TTY_IO_ERROR is clear, as the line may
// not be running otherwise.
static int uart_tiocmget(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport = state->uart_port;
	int result = -EIO;

	mutex_lock(&port->mutex);
	if (!(tty->flags & (1UL << TTY_IO_ERROR))) {
		result = (int)uport->mctrl;
		spin_lock_irq(&uport->lock);
		result |= (int)uport->ops->get_mctrl(uport);
		spin_unlock_irq(&uport->lock);
	}
	mutex_unlock(&port->mutex);
	return result;
}

// The error flag is tested under the tty_port mutex, which start-up and shut-down also hold, so
// the line cannot be shut down between the test and the register write.
static int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	int ret = -EIO;

	mutex_lock(&port->mutex);
	if (!(tty->flags & (1UL << TTY_IO_ERROR))) {
		uart_update_mctrl(state->uart_port, set, clear);
		ret = 0;
	}
	mutex_unlock(&port->mutex);
	return ret;
}

// Reports success even when the port is unknown or its driver has no break_ctl; the request then
// has no effect.
static int uart_break_ctl(struct tty_struct *tty, int break_state)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport = state->uart_port;

	mutex_lock(&port->mutex);
	if (uport->type != PORT_UNKNOWN && uport->ops->break_ctl)
		uport->ops->break_ctl(uport, break_state);
	mutex_unlock(&port->mutex);
	return 0;
}

// Copies all the counters in one go under the port lock, so the values belong to the same moment,
// and converts them after the lock is released.
static int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_icount cnow;
	struct uart_port *uport = state->uart_port;

	spin_lock_irq(&uport->lock);
	memcpy(&cnow, &uport->icount, sizeof(struct uart_icount));
	spin_unlock_irq(&uport->lock);

	icount->cts = (int)cnow.cts;
	icount->dsr = (int)cnow.dsr;
	icount->rng = (int)cnow.rng;
	icount->dcd = (int)cnow.dcd;
	icount->rx = (int)cnow.rx;
	icount->tx = (int)cnow.tx;
	icount->frame = (int)cnow.frame;
	icount->overrun = (int)cnow.overrun;
	icount->parity = (int)cnow.parity;
	icount->brk = (int)cnow.brk;
	icount->buf_overrun = (int)cnow.buf_overrun;
	return 0;
}

// Fills the structure for both TIOCGSERIAL and the sysfs attributes. A line without a port yields
// all zeros, so callers need no separate check.
static void uart_get_info(struct tty_port *port, struct serial_struct *retinfo)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport;

	memset(retinfo, 0, sizeof(*retinfo));
	mutex_lock(&port->mutex);
	uport = state->uart_port;
	if (!uport)
		goto out;
	retinfo->type = (int)uport->type;
	retinfo->line = (int)uport->line;
	retinfo->port = (unsigned int)uport->iobase;
	retinfo->irq = (int)uport->irq;
	retinfo->flags = (int)uport->flags;
	retinfo->xmit_fifo_size = (int)uport->fifosize;
	// The rate base is the clock divided by 16: a clock of 1843200 is reported as 115200.
	// uart_set_info multiplies by 16 to get back.
	retinfo->baud_base = (int)(uport->uartclk / 16);
	// Delays are kept in jiffies but handed out in hundredths of a second, so half a second is
	// reported as 50.
	retinfo->close_delay = (unsigned short)(jiffies_to_msecs(port->close_delay) / 10);
	// The "do not wait" value is a marker, not a time, so it passes through unconverted here and
	// in uart_set_info.
	retinfo->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
					? ASYNC_CLOSING_WAIT_NONE
					: (unsigned short)(jiffies_to_msecs(port->closing_wait) / 10);
	retinfo->custom_divisor = (int)uport->custom_divisor;
	retinfo->hub6 = uport->hub6;
	retinfo->io_type = (char)uport->iotype;
	retinfo->iomem_reg_shift = uport->regshift;
	retinfo->iomem_base = (unsigned char *)uport->mapbase;
out:
	mutex_unlock(&port->mutex);
}

static int uart_get_info_user(struct tty_port *port, struct serial_struct __user *retinfo)
{
	struct serial_struct tmp;

	uart_get_info(port, &tmp);
	if (copy_to_user(retinfo, &tmp, sizeof(*retinfo)))
		return -EFAULT;
	return 0;
}

// How many are using the line: a reconfiguration must be the only one.
static int uart_users(struct tty_port *port)
{
	return port->count + port->blocked_open;
}

// Applies new settings from user space. The caller holds the terminal's termios lock and the
// tty_port mutex. All checks come before the first change to the port, and a change of address or
// interrupt shuts the line down first and starts it again at the end.
static int uart_set_info(struct tty_struct *tty, struct tty_port *port, struct uart_state *state,
			 struct serial_struct *new_info)
{
	struct uart_port *uport = state->uart_port;
	unsigned long new_port;
	unsigned int change_irq, change_port, closing_wait;
	unsigned int old_custom_divisor, close_delay;
	unsigned int old_flags, new_flags;
	int retval = 0;

	if (!uport)
		return -EIO;
	new_port = new_info->port;
	// On a PC, interrupt 2 links the second interrupt controller, and a device wired to it arrives
	// as 9.
	new_info->irq = new_info->irq == 2 ? 9 : new_info->irq;
	close_delay = msecs_to_jiffies((unsigned int)new_info->close_delay * 10);
	closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE
			       ? ASYNC_CLOSING_WAIT_NONE
			       : msecs_to_jiffies((unsigned int)new_info->closing_wait * 10);

	// A port marked UPF_FIXED_PORT never counts as changed, so a different address, type or
	// interrupt in the request is ignored for it rather than refused.
	change_irq = !(uport->flags & UPF_FIXED_PORT) && (unsigned int)new_info->irq != uport->irq;
	change_port = !(uport->flags & UPF_FIXED_PORT) &&
		      (new_port != uport->iobase || (unsigned long)new_info->iomem_base != uport->mapbase ||
		       new_info->hub6 != uport->hub6 || (unsigned char)new_info->io_type != uport->iotype ||
		       new_info->iomem_reg_shift != uport->regshift || (unsigned int)new_info->type != uport->type);

	old_flags = uport->flags;
	new_flags = (unsigned int)new_info->flags;
	old_custom_divisor = uport->custom_divisor;

	// Without the capability a caller may change only the flags within UPF_USR_MASK and the custom
	// divisor. Any other difference from the current values fails with -EPERM, so such a caller
	// should read the settings first and send them back with its edits. A FIFO size of 0 means
	// "leave it as it is".
	if (!capable(CAP_SYS_ADMIN)) {
		retval = -EPERM;
		if (change_irq || change_port || (unsigned int)new_info->baud_base != uport->uartclk / 16 ||
		    close_delay != port->close_delay || closing_wait != port->closing_wait ||
		    (new_info->xmit_fifo_size && (unsigned int)new_info->xmit_fifo_size != uport->fifosize) ||
		    (((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0))
			goto exit;
		uport->flags = ((uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK));
		uport->custom_divisor = (unsigned int)new_info->custom_divisor;
		goto check_and_exit;
	}

	if (uport->ops->verify_port) {
		retval = uport->ops->verify_port(uport, new_info);
		if (retval)
			goto exit;
	}
	// The lower limit on baud_base also keeps a zero from reaching uartclk, which is derived from
	// it below.
	if (new_info->irq >= nr_irqs || new_info->irq < 0 || new_info->baud_base < 9600) {
		retval = -EINVAL;
		goto exit;
	}

	if (change_port || change_irq) {
		retval = -EBUSY;
		// The caller counts as one user itself, so more than one means that somebody else has the
		// line open or is waiting to open it.
		if (uart_users(port) > 1)
			goto exit;
		uart_shutdown(tty, state);
	}

	if (change_port) {
		unsigned long old_iobase, old_mapbase;
		unsigned int old_type, old_hub6, old_iotype, old_shift;

		old_iobase = uport->iobase;
		old_mapbase = uport->mapbase;
		old_type = uport->type;
		old_hub6 = uport->hub6;
		old_iotype = uport->iotype;
		old_shift = uport->regshift;

		// The old resources are released before the new ones are claimed, because the two may
		// overlap, for example when only the type changes. The old values were saved above so that
		// a failed claim can be undone.
		if (old_type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);
		uport->iobase = new_port;
		uport->type = (unsigned int)new_info->type;
		uport->hub6 = (unsigned char)new_info->hub6;
		uport->iotype = (unsigned char)new_info->io_type;
		uport->regshift = (unsigned char)new_info->iomem_reg_shift;
		uport->mapbase = (unsigned long)new_info->iomem_base;

		if (uport->type != PORT_UNKNOWN && uport->ops->request_port) {
			retval = uport->ops->request_port(uport);
		} else {
			retval = 0;
		}
		if (retval) {
			// The new resources are taken: go back to the old ones, or to no port.
			uport->iobase = old_iobase;
			uport->type = old_type;
			uport->hub6 = (unsigned char)old_hub6;
			uport->iotype = (unsigned char)old_iotype;
			uport->regshift = (unsigned char)old_shift;
			uport->mapbase = old_mapbase;
			// If there was an old port it is claimed again, and the result is -EBUSY even when
			// that succeeds, because the requested change did not take place. If there was none,
			// the error of the failed claim is returned as it is.
			if (old_type != PORT_UNKNOWN) {
				retval = uport->ops->request_port(uport);
				if (retval)
					uport->type = PORT_UNKNOWN;
				retval = -EBUSY;
			}
			goto exit;
		}
	}

	if (change_irq)
		uport->irq = (unsigned int)new_info->irq;
	if (!(uport->flags & UPF_FIXED_PORT))
		uport->uartclk = (unsigned int)new_info->baud_base * 16;
	uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
	uport->custom_divisor = (unsigned int)new_info->custom_divisor;
	port->close_delay = close_delay;
	port->closing_wait = closing_wait;
	// A size of 0 keeps the current FIFO size.
	if (new_info->xmit_fifo_size)
		uport->fifosize = (unsigned int)new_info->xmit_fifo_size;
	port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
	retval = 0;
	if (uport->type == PORT_UNKNOWN)
		goto exit;
	// A line still running needs new settings only when the speed flags or the custom divisor
	// changed. A line shut down above, or never started, is started here with the modem outputs
	// raised. The -EPERM or other value left in retval is cleared first.
	if (port->flags & ASYNC_INITIALIZED) {
		if (((old_flags ^ uport->flags) & UPF_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
			if (uport->flags & UPF_SPD_MASK)
				pr_notice("%s sets custom speed on %s. This is deprecated.\n", current->comm,
					  tty->name);
			uart_change_speed(tty, state, NULL);
		}
	} else {
		retval = uart_startup(tty, state, 1);
	}
exit:
	return retval;
}

static int uart_set_info_user(struct tty_struct *tty, struct uart_state *state,
			      struct serial_struct __user *newinfo)
{
	struct serial_struct new_serial;
	struct tty_port *port = &state->port;
	int retval;

	// Copying comes before any lock is taken, since it can sleep on a page fault.
	if (copy_from_user(&new_serial, newinfo, sizeof(new_serial)))
		return -EFAULT;
	// The termios lock first, then the port mutex, as every mode change takes them.
	down_write(&tty->termios_rwsem);
	mutex_lock(&port->mutex);
	retval = uart_set_info(tty, port, state, &new_serial);
	mutex_unlock(&port->mutex);
	up_write(&tty->termios_rwsem);
	return retval;
}

// Probes the line again: the port is shut down, its resources are released, and config_port
// decides the type anew before the line restarts. The caller must be the only user; otherwise the
// result is -EBUSY. uart_ioctl already holds the termios lock here.
static int uart_do_autoconfig(struct tty_struct *tty, struct uart_state *state)
{
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int flags, ret;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (mutex_lock_interruptible(&port->mutex))
		return -ERESTARTSYS;
	uport = state->uart_port;
	ret = -EBUSY;
	if (uport && uart_users(port) == 1) {
		uart_shutdown(tty, state);
		if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);
		flags = UART_CONFIG_TYPE;
		if (uport->flags & UPF_AUTO_IRQ)
			flags |= UART_CONFIG_IRQ;
		uport->ops->config_port(uport, flags);
		ret = uart_startup(tty, state, 1);
	}
	mutex_unlock(&port->mutex);
	return ret;
}

// Sleeps until one of the modem inputs in `arg` changes.
static int uart_wait_modem_status(struct uart_state *state, unsigned long arg)
{
	struct uart_port *uport = state->uart_port;
	struct tty_port *port = &state->port;
	DECLARE_WAITQUEUE(wait, current);
	struct uart_icount cprev, cnow;
	int ret;

	// The starting counts are read under the same lock hold that enables modem interrupts, so a
	// change counted after that shows up as a difference. Comparing counters instead of line
	// levels also notices a pulse that has ended by the time the task runs.
	spin_lock_irq(&uport->lock);
	memcpy(&cprev, &uport->icount, sizeof(struct uart_icount));
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	spin_unlock_irq(&uport->lock);

	add_wait_queue(&port->delta_msr_wait, &wait);
	for (;;) {
		spin_lock_irq(&uport->lock);
		memcpy(&cnow, &uport->icount, sizeof(struct uart_icount));
		spin_unlock_irq(&uport->lock);
		set_current_state(TASK_INTERRUPTIBLE);
		if (((arg & TIOCM_RNG) && (cnow.rng != cprev.rng)) ||
		    ((arg & TIOCM_DSR) && (cnow.dsr != cprev.dsr)) ||
		    ((arg & TIOCM_CD) && (cnow.dcd != cprev.dcd)) ||
		    ((arg & TIOCM_CTS) && (cnow.cts != cprev.cts))) {
			ret = 0;
			break;
		}
		schedule();
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		cprev = cnow;
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&port->delta_msr_wait, &wait);
	return ret;
}

static int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	void __user *uarg = (void __user *)arg;
	int ret = -ENOIOCTLCMD;

	// These commands come before the error check because they are how a line without working
	// hardware gets configured. They also take the tty_port mutex themselves, so running them
	// below, where it is held, would deadlock.
	switch (cmd) {
	case TIOCGSERIAL:
		return uart_get_info_user(port, (struct serial_struct __user *)uarg);
	case TIOCSSERIAL:
		return uart_set_info_user(tty, state, (struct serial_struct __user *)uarg);
	case TIOCSERCONFIG:
		down_write(&tty->termios_rwsem);
		ret = uart_do_autoconfig(tty, state);
		up_write(&tty->termios_rwsem);
		return ret;
	case TIOCSERGWILD:
	case TIOCSERSWILD:
		return 0;
	}
	if (tty->flags & (1UL << TTY_IO_ERROR))
		return -EIO;
	// This can sleep for as long as the modem lines stay the same, so it runs without the mutex;
	// holding it would block closing and hanging up.
	if (cmd == TIOCMIWAIT)
		return uart_wait_modem_status(state, arg);

	mutex_lock(&port->mutex);
	uport = state->uart_port;
	// Tested again, because the line may have been shut down or removed between the first test and
	// taking the mutex.
	if (!uport || tty->flags & (1UL << TTY_IO_ERROR)) {
		ret = -EIO;
		goto out;
	}
	switch (cmd) {
	case TIOCSERGETLSR: {
		unsigned int result = uport->ops->tx_empty(uport);

		// A pending flow-control character or queued data means not empty yet.
		if (uport->x_char || (uart_circ_chars_pending(&state->xmit) > 0 && !uart_tx_stopped(uport)))
			result &= ~TIOCSER_TEMT;
		ret = put_user(result, (unsigned int __user *)uarg);
		break;
	}
	case TIOCGRS485: {
		struct serial_rs485 rs485;
		unsigned long flags;

		spin_lock_irqsave(&uport->lock, flags);
		rs485 = uport->rs485;
		spin_unlock_irqrestore(&uport->lock, flags);
		ret = copy_to_user(uarg, &rs485, sizeof(rs485)) ? -EFAULT : 0;
		break;
	}
	case TIOCSRS485: {
		struct serial_rs485 rs485;
		unsigned long flags;

		if (!uport->rs485_config)
			break;
		// User memory is copied before and after the spinlock is held, not inside it, since the
		// copy may sleep.
		if (copy_from_user(&rs485, uarg, sizeof(rs485))) {
			ret = -EFAULT;
			break;
		}
		spin_lock_irqsave(&uport->lock, flags);
		ret = uport->rs485_config(uport, &rs485);
		spin_unlock_irqrestore(&uport->lock, flags);
		// The caller gets back the settings the port now holds, which the driver may have adjusted
		// from what was asked.
		if (ret == 0 && copy_to_user(uarg, &uport->rs485, sizeof(rs485)))
			ret = -EFAULT;
		break;
	}
	default:
		if (uport->ops->ioctl)
			ret = uport->ops->ioctl(uport, cmd, arg);
		break;
	}
out:
	mutex_unlock(&port->mutex);
	return ret;
}

static void uart_set_ldisc(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport;

	mutex_lock(&state->port.mutex);
	uport = state->uart_port;
	if (uport && uport->ops->set_ldisc)
		uport->ops->set_ldisc(uport, &tty->termios);
	mutex_unlock(&state->port.mutex);
}

// ---- /proc/tty/driver/<driver_name> -----------------------------------------------------------

static void uart_line_info(struct seq_file *m, struct uart_driver *drv, int i)
{
	struct uart_state *state = drv->state + i;
	struct tty_port *port = &state->port;
	struct uart_port *uport = state->uart_port;
	unsigned int status;
	int mmio, pm_state;
	char stat_buf[32];

	if (!uport)
		return;
	// Relies on the memory-mapped access types being numbered from UPIO_MEM upwards.
	mmio = uport->iotype >= UPIO_MEM;
	seq_printf(m, "%d: uart:%s %s%08llX irq:%d", (int)uport->line,
		   uport->ops->type ? uport->ops->type(uport) : "unknown", mmio ? "mmio:0x" : "port:",
		   mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase,
		   (int)uport->irq);
	if (uport->type == PORT_UNKNOWN || !capable(CAP_SYS_ADMIN)) {
		seq_putc(m, '\n');
		return;
	}
	mutex_lock(&port->mutex);
	// Reading the modem inputs needs a powered port, so any recorded state other than 0 is left
	// for the read and restored after it.
	pm_state = state->pm_state;
	if (pm_state != 0 && uport->ops->pm)
		uport->ops->pm(uport, 0, (unsigned int)pm_state);
	spin_lock_irq(&uport->lock);
	status = uport->ops->get_mctrl(uport);
	spin_unlock_irq(&uport->lock);
	if (pm_state != 0 && uport->ops->pm)
		uport->ops->pm(uport, (unsigned int)pm_state, 0);
	mutex_unlock(&port->mutex);

	seq_printf(m, " tx:%d rx:%d", uport->icount.tx, uport->icount.rx);
	if (uport->icount.frame)
		seq_printf(m, " fe:%d", uport->icount.frame);
	if (uport->icount.parity)
		seq_printf(m, " pe:%d", uport->icount.parity);
	if (uport->icount.brk)
		seq_printf(m, " brk:%d", uport->icount.brk);
	if (uport->icount.overrun)
		seq_printf(m, " oe:%d", uport->icount.overrun);

	stat_buf[0] = '\0';
	stat_buf[1] = '\0';
#define INFOBIT(bit, str)                                                                      \
	if (uport->mctrl & (bit))                                                              \
		strncat(stat_buf, (str), sizeof(stat_buf) - strlen(stat_buf) - 2)
#define STATBIT(bit, str)                                                                      \
	if (status & (bit))                                                                    \
		strncat(stat_buf, (str), sizeof(stat_buf) - strlen(stat_buf) - 2)
	INFOBIT(TIOCM_RTS, "|RTS");
	STATBIT(TIOCM_CTS, "|CTS");
	INFOBIT(TIOCM_DTR, "|DTR");
	STATBIT(TIOCM_DSR, "|DSR");
	STATBIT(TIOCM_CAR, "|CD");
	STATBIT(TIOCM_RNG, "|RI");
#undef INFOBIT
#undef STATBIT
	// Each name starts with a bar, so the first bar is turned into the separating space:
	// "|RTS|CTS" is printed as " RTS|CTS".
	if (stat_buf[0])
		stat_buf[0] = ' ';
	seq_puts(m, stat_buf);
	seq_putc(m, '\n');
}

static int uart_proc_show(struct seq_file *m, void *)
{
	struct tty_driver *ttydrv = (struct tty_driver *)m->private_;
	struct uart_driver *drv = (struct uart_driver *)ttydrv->driver_state;
	int i;

	seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	for (i = 0; i < drv->nr; i++)
		uart_line_info(m, drv, i);
	return 0;
}

static int uart_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, uart_proc_show, PDE_DATA(inode));
}

static const struct file_operations uart_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = uart_proc_open,
	.release = single_release,
};

// Passes a mode change on to the hardware only if it matters there: control flags, speeds, the
// input flags in iflag_mask, or, for ports with flag bit 31 set, the START and STOP characters.
static void uart_set_termios(struct tty_struct *tty, struct ktermios *old_termios)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport = state->uart_port;
	unsigned int cflag = tty->termios.c_cflag;
	unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
	bool sw_changed = false;

	if (!old_termios)
		return;
	if (uport->flags & (1U << 31))
		sw_changed = (old_termios->c_cc[VSTART] != tty->termios.c_cc[VSTART]) ||
			     (old_termios->c_cc[VSTOP] != tty->termios.c_cc[VSTOP]);
	// Nothing the hardware sees changed.
	if ((cflag ^ old_termios->c_cflag) == 0 && tty->termios.c_ospeed == old_termios->c_ospeed &&
	    tty->termios.c_ispeed == old_termios->c_ispeed &&
	    ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
		return;

	mutex_lock(&state->port.mutex);
	uart_change_speed(tty, state, old_termios);
	mutex_unlock(&state->port.mutex);
	// Read again because the driver may have corrected the modes; uart_get_baud_rate, for one,
	// rewrites the rate bits.
	cflag = tty->termios.c_cflag;

	// Going to B0 hangs up by dropping both outputs, and leaving B0 raises them again. RTS stays
	// low if hardware flow control is on and the terminal is throttled, as raising it would invite
	// data there is no room for; uart_unthrottle raises it later.
	if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD))
		uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
	else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned int mask = TIOCM_DTR;
		if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tty->flags))
			mask |= TIOCM_RTS;
		uart_set_mctrl(uport, mask);
	}
}

// Runs the shut-down only for the close that tty_port_close_start lets through; for the others it
// returns 0 and nothing more is done here.
static void uart_close(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port;

	if (!state)
		return;
	port = &state->port;
	if (tty_port_close_start(port, tty, filp) == 0)
		return;

	mutex_lock(&port->mutex);
	uart_shutdown(tty, state);
	mutex_unlock(&port->mutex);
	tty_port_tty_set(port, NULL);
	tty_ldisc_flush(tty);

	spin_lock_irq(&port->lock);
	// Somebody is waiting to open the line, so DTR is left low for the close delay, long enough
	// for the other end to notice. The spinlock is dropped around the sleep, because sleeping
	// under it is not allowed.
	if (port->blocked_open) {
		spin_unlock_irq(&port->lock);
		if (port->close_delay)
			msleep_interruptible(jiffies_to_msecs(port->close_delay));
		spin_lock_irq(&port->lock);
	}
	// The active flag is cleared before the waiting openers are woken, so they find the line free
	// when they look again.
	clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
	spin_unlock_irq(&port->lock);
	wake_up_interruptible(&port->open_wait);
	tty->closing = 0;
}

// Polls until the transmitter is empty, a signal arrives or the time runs out. A FIFO size of 0
// returns at once, which also protects the division below.
static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;
	unsigned long char_time, expire;

	if (port->type == PORT_UNKNOWN || port->fifosize == 0)
		return;
	// Takes off the fiftieth of a second that uart_update_timeout added, which leaves the time for
	// one character, and polls at a fifth of that. At HZ of 1000, a timeout of 553 and a FIFO of
	// 16 give 533 / 16 = 33, then 6 jiffies. The poll interval is at least one jiffy.
	char_time = (port->timeout - HZ / 50) / port->fifosize;
	char_time = char_time / 5;
	if (char_time == 0)
		char_time = 1;
	if (timeout && (unsigned long)timeout < char_time)
		char_time = (unsigned long)timeout;
	// A timeout of 0 sets no limit by the caller, and twice the drain time is used instead. Larger
	// requests are cut to the same value, so a line held up by flow control cannot block the
	// caller for long.
	if (timeout == 0 || (unsigned long)timeout > 2 * port->timeout)
		timeout = (int)(2 * port->timeout);
	expire = jiffies + (unsigned long)timeout;
	while (!port->ops->tx_empty(port)) {
		schedule_timeout_interruptible((long)char_time);
		if (signal_pending(current))
			break;
		if (time_after(jiffies, expire))
			break;
	}
}

// Ends the current use of the line whatever the number of openers: the count is set to 0 and the
// terminal detached, and both the waiting openers and the modem-status waiters are woken. A line
// that is not active is left alone.
static void uart_hangup(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	unsigned long flags;

	mutex_lock(&port->mutex);
	if (port->flags & ASYNC_NORMAL_ACTIVE) {
		// The flush must come first, because uart_shutdown frees the ring's page.
		uart_flush_buffer(tty);
		uart_shutdown(tty, state);
		spin_lock_irqsave(&port->lock, flags);
		port->count = 0;
		clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
		spin_unlock_irqrestore(&port->lock, flags);
		tty_port_tty_set(port, NULL);
		wake_up_interruptible(&port->open_wait);
		wake_up_interruptible(&port->delta_msr_wait);
	}
	mutex_unlock(&port->mutex);
}

static int uart_carrier_raised(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = state->uart_port;
	unsigned int mctrl;

	spin_lock_irq(&uport->lock);
	// Modem interrupts are switched on before carrier is read, so a carrier that rises just
	// afterwards is still reported through uart_handle_dcd_change, which wakes the waiting opener.
	uport->ops->enable_ms(uport);
	mctrl = uport->ops->get_mctrl(uport);
	spin_unlock_irq(&uport->lock);
	return (mctrl & TIOCM_CAR) ? 1 : 0;
}

static void uart_dtr_rts(struct tty_port *port, int onoff)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = state->uart_port;

	if (onoff)
		uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
	else
		uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
}

static int uart_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct uart_driver *drv = (struct uart_driver *)driver->driver_state;
	struct uart_state *state = drv->state + tty->index;

	// The other terminal operations find their line through driver_data, so it is set here, before
	// open can run.
	tty->driver_data = state;
	return tty_standard_install(driver, tty);
}

static int uart_open(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	int retval;

	mutex_lock(&port->mutex);
	if (!state->uart_port || state->uart_port->type == PORT_UNKNOWN) {
		// No UART at this line.
		mutex_unlock(&port->mutex);
		return -ENXIO;
	}
	port->count++;
	port->low_latency = (state->uart_port->flags & UPF_LOW_LATENCY) ? 1 : 0;
	tty_port_tty_set(port, tty);

	// Start-up runs under the mutex, but the wait for carrier comes after its release. That wait
	// can last indefinitely, and holding the mutex would keep a close or hang-up from ending it.
	retval = uart_startup(tty, state, 0);
	mutex_unlock(&port->mutex);
	if (retval == 0)
		retval = tty_port_block_til_ready(port, tty, filp);
	return retval;
}

static const struct tty_operations uart_ops = {
	.install = uart_install,
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
	.get_icount = uart_get_icount,
	.proc_fops = &uart_proc_fops,
};

static const struct tty_port_operations uart_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = uart_dtr_rts,
};

// Creates the states and the terminal driver for all lines, without any hardware yet. A driver
// must not be registered twice, which the check on drv->state enforces. On failure everything is
// undone, and the pointers are cleared so that registration can be tried again.
int uart_register_driver(struct uart_driver *drv)
{
	struct tty_driver *normal;
	int i, retval;

	BUG_ON(drv->state);
	drv->state = (struct uart_state *)kcalloc((size_t)drv->nr, sizeof(struct uart_state), GFP_KERNEL);
	if (!drv->state)
		return -ENOMEM;

	normal = alloc_tty_driver((unsigned int)drv->nr);
	if (!normal) {
		kfree(drv->state);
		drv->state = NULL;
		return -ENOMEM;
	}
	drv->tty_driver = normal;
	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_TYPE_NORMAL;
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	// TTY_DRIVER_DYNAMIC_DEV keeps registration from creating the device nodes; uart_add_one_port
	// creates each of them with its own attributes.
	normal->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV;
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);

	// The tty_ports are prepared before tty_register_driver, because the driver can be found and
	// used from then on.
	for (i = 0; i < drv->nr; i++) {
		struct uart_state *state = drv->state + i;
		struct tty_port *port = &state->port;

		tty_port_init(port);
		port->ops = &uart_port_ops;
		tty_port_link_device(port, normal, (unsigned)i);
	}

	retval = tty_register_driver(normal);
	if (retval >= 0)
		return retval;
	for (i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	put_tty_driver(normal);
	kfree(drv->state);
	drv->state = NULL;
	drv->tty_driver = NULL;
	return -ENOMEM;
}

// Takes the terminal driver down first and frees the state array last, since the terminals and
// their ports refer to it.
void uart_unregister_driver(struct uart_driver *drv)
{
	struct tty_driver *p = drv->tty_driver;
	int i;

	tty_unregister_driver(p);
	put_tty_driver(p);
	for (i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = NULL;
	drv->tty_driver = NULL;
}

// ---- the sysfs attributes of each serial terminal device ------------------------------------

static struct tty_port *dev_tty_port(struct device *dev)
{
	return (struct tty_port *)dev_get_drvdata(dev);
}

// Makes a read-only attribute, readable by owner and group, together with its show function. Each
// read takes a fresh copy through uart_get_info, and expr picks its value from that copy, which
// must be called tmp.
#define UART_ATTR(_name, fmt, expr)                                                            \
	static ssize_t _name##_show(struct device *dev, struct device_attribute *, char *buf)   \
	{                                                                                      \
		struct serial_struct tmp;                                                      \
                                                                                               \
		uart_get_info(dev_tty_port(dev), &tmp);                                        \
		return snprintf(buf, PAGE_SIZE, fmt, expr);                                    \
	}                                                                                      \
	static DEVICE_ATTR(_name, 0440, _name##_show, NULL)

UART_ATTR(type, "%d\n", tmp.type);
UART_ATTR(line, "%d\n", tmp.line);
UART_ATTR(port, "0x%lX\n", (unsigned long)tmp.port);
UART_ATTR(irq, "%d\n", tmp.irq);
UART_ATTR(flags, "0x%X\n", tmp.flags);
UART_ATTR(xmit_fifo_size, "%d\n", tmp.xmit_fifo_size);
// Worked out from baud_base, so the remainder of the division by 16 is lost: a clock of 1000001
// reads as 62500 * 16 = 1000000.
UART_ATTR(uartclk, "%d\n", tmp.baud_base * 16);
UART_ATTR(close_delay, "%d\n", tmp.close_delay);
UART_ATTR(closing_wait, "%d\n", tmp.closing_wait);
UART_ATTR(custom_divisor, "%d\n", tmp.custom_divisor);
UART_ATTR(io_type, "%d\n", tmp.io_type);
UART_ATTR(iomem_base, "0x%lX\n", (unsigned long)tmp.iomem_base);
UART_ATTR(iomem_reg_shift, "%d\n", tmp.iomem_reg_shift);

static struct attribute *tty_dev_attrs[] = {
	&dev_attr_type.attr,
	&dev_attr_line.attr,
	&dev_attr_port.attr,
	&dev_attr_irq.attr,
	&dev_attr_flags.attr,
	&dev_attr_xmit_fifo_size.attr,
	&dev_attr_uartclk.attr,
	&dev_attr_close_delay.attr,
	&dev_attr_closing_wait.attr,
	&dev_attr_custom_divisor.attr,
	&dev_attr_io_type.attr,
	&dev_attr_iomem_base.attr,
	&dev_attr_iomem_reg_shift.attr,
	NULL,
};

// A group without a name puts its files directly into the device's own directory instead of a
// subdirectory.
static const struct attribute_group tty_dev_attr_group = {
	.name = NULL,
	.is_visible = NULL,
	.attrs = tty_dev_attrs,
	.bin_attrs = NULL,
};

static void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
	char address[64];

	switch (port->iotype) {
	case UPIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
		break;
	case UPIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
		break;
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_AU:
	case UPIO_TSI:
		snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
		break;
	default:
		strlcpy(address, "*unknown*", sizeof(address));
		break;
	}
	pr_info("%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n",
		port->dev ? dev_name(port->dev) : "serial8250", ": ",
		drv->dev_name, drv->tty_driver->name_base + (int)port->line, address, port->irq,
		port->uartclk / 16, port->ops->type ? port->ops->type(port) : "unknown");
}

// Lets the driver find out what is at the port's address and then reports it. A port with no
// address at all is skipped, so it keeps its type and prints nothing. uart_add_one_port calls this
// with both mutexes held.
static void uart_configure_port(struct uart_driver *drv, struct uart_state *, struct uart_port *port)
{
	unsigned int flags;

	if (!port->iobase && !port->mapbase && !port->membase)
		return;
	flags = 0;
	if (port->flags & UPF_BOOT_AUTOCONF) {
		// The type is forgotten so that probing has to establish it; if nothing answers, the port
		// stays unknown. UPF_FIXED_TYPE keeps the type the driver gave.
		if (!(port->flags & UPF_FIXED_TYPE))
			port->type = PORT_UNKNOWN;
		flags |= UART_CONFIG_TYPE;
	}
	if (port->flags & UPF_AUTO_IRQ)
		flags |= UART_CONFIG_IRQ;
	port->ops->config_port(port, (int)flags);

	if (port->type != PORT_UNKNOWN) {
		unsigned long irqflags;

		uart_report_port(drv, port);
		spin_lock_irqsave(&port->lock, irqflags);
		// Outputs other than DTR are turned off until the line is opened. DTR survives if it was
		// asked for, as uart_set_options does for a console, and port->mctrl itself is not
		// changed.
		port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
		spin_unlock_irqrestore(&port->lock, irqflags);
		// The console set up before the port was found starts printing now.
		if (port->cons && !(port->cons->flags & CONSOLE_FLAG_ON))
			register_console(port->cons);
	}
}

// Attaches a driver's port to the line it names. The port has to stay valid until
// uart_remove_one_port, because the state keeps the pointer. A line number out of range or a line
// already taken gives -EINVAL.
int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state;
	int ret = 0;

	BUG_ON(in_interrupt());
	if (uport->line >= (unsigned int)drv->nr)
		return -EINVAL;
	state = drv->state + uport->line;

	mutex_lock(&port_mutex);
	mutex_lock(&state->port.mutex);
	if (state->uart_port) {
		ret = -EINVAL;
		goto out;
	}
	state->uart_port = uport;
	uport->state = state;
	state->pm_state = -1;
	uport->cons = drv->cons;
	uport->minor = (unsigned int)drv->tty_driver->minor_start + uport->line;
	// The lock of a console that is already printing may be held at this moment, and initialising
	// it again would break that hold.
	if (!(uart_console(uport) && (uport->cons->flags & CONSOLE_FLAG_ON)))
		spin_lock_init(&uport->lock);
	uart_configure_port(drv, state, uport);
	// Every line gets its node, found or not: a port may be configured later.
	state->attr_groups[0] = &tty_dev_attr_group;
	state->attr_groups[1] = uport->attr_group;
	state->attr_groups[2] = NULL;
	tty_register_device_attr(drv->tty_driver, uport->line, uport->dev, &state->port, state->attr_groups);
out:
	mutex_unlock(&state->port.mutex);
	mutex_unlock(&port_mutex);
	return ret;
}

int uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	struct tty_struct *tty;

	mutex_lock(&port_mutex);
	mutex_lock(&port->mutex);
	if (state->uart_port != uport) {
		mutex_unlock(&port->mutex);
		mutex_unlock(&port_mutex);
		return -EINVAL;
	}
	// The mutex is released before the hang-up because uart_hangup takes it itself. port_mutex
	// stays held, so no other port can be added to this line meanwhile.
	mutex_unlock(&port->mutex);
	tty = tty_port_tty_get(port);
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
	tty_unregister_device(drv->tty_driver, uport->line);
	if (uart_console(uport))
		unregister_console(uport->cons);
	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	// The port goes back to unknown once its resources are released, and the state's pointer is
	// cleared, so a later open gets -ENXIO and the line can take a new port.
	uport->type = PORT_UNKNOWN;
	state->uart_port = NULL;
	mutex_unlock(&port_mutex);
	return 0;
}

// Tells whether two ports are the same hardware by access type and address. Only UPIO_PORT and
// UPIO_MEM are compared; with other access types the answer is false even for equal addresses.
bool uart_match_port(struct uart_port *port1, struct uart_port *port2)
{
	if (port1->iotype != port2->iotype)
		return false;
	switch (port1->iotype) {
	case UPIO_PORT:
		return port1->iobase == port2->iobase;
	case UPIO_MEM:
		return port1->mapbase == port2->mapbase;
	}
	return false;
}

// Carrier on lets a blocked open continue, and carrier off hangs the terminal up, both only if the
// line watches carrier. The counter goes up in either case, because uart_wait_modem_status
// compares it.
void uart_handle_dcd_change(struct uart_port *uport, unsigned int status)
{
	struct tty_port *port = &uport->state->port;

	uport->icount.dcd++;
	if (port->flags & ASYNC_CHECK_CD) {
		if (status)
			wake_up_interruptible(&port->open_wait);
		else {
			struct tty_struct *tty = port->tty;
			if (tty)
				tty_hangup(tty);
		}
	}
}

// Called with the port lock held, as it changes hw_stopped and calls start_tx and stop_tx without
// taking it. Only a real transition acts, so repeated reports of the same level change nothing but
// the counter.
void uart_handle_cts_change(struct uart_port *uport, unsigned int status)
{
	uport->icount.cts++;
	if (uport->status & UPSTAT_CTS_ENABLE) {
		if (uport->hw_stopped) {
			if (status) {
				uport->hw_stopped = 0;
				uport->ops->start_tx(uport);
				uart_write_wakeup(uport);
			}
		} else if (!status) {
			uport->hw_stopped = 1;
			uport->ops->stop_tx(uport);
		}
	}
}

// Queues a received character with its error flag, unless one of its status bits is to be ignored.
// The overrun bit is left out of that test, because an overrun concerns a lost character and not
// the one in hand. Characters the terminal buffer has no room for are counted in buf_overrun.
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
		      unsigned int ch, unsigned int flag)
{
	struct tty_port *tport = &port->state->port;

	if ((status & port->ignore_status_mask & ~overrun) == 0)
		if (tty_insert_flip_char(tport, (unsigned char)ch, (char)flag) == 0)
			++port->icount.buf_overrun;
	// An overrun is reported after the character that was received, as its own error.
	if (status & ~port->ignore_status_mask & overrun)
		if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
			++port->icount.buf_overrun;
}

// ---- serial console helpers -----------------------------------------------------------------

struct tty_driver *uart_console_device(struct console *co, int *index)
{
	struct uart_driver *p = (struct uart_driver *)co->data;

	*index = co->index;
	return p->tty_driver;
}

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int))
{
	unsigned int i;

	for (i = 0; i < count; i++, s++) {
		// A terminal needs a carriage return to go back to the first column, so "a\n" is sent as
		// 'a', '\r', '\n'. The length comes from count, not from a terminating NUL.
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, *s);
	}
}

// The port of a console: the one of its index, or the first console-capable one when the index
// is out of range. No port at all is a clean failure, never a pointer past the table.
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co)
{
	int idx = co->index;

	if (nr <= 0)
		return NULL;
	// An index of -1, meaning no choice was made, ends up here too. A port counts as usable if it
	// has an I/O base or a mapped address; mapbase alone is not enough, since nothing could be
	// written through it yet. The choice is stored back into co->index.
	if (idx < 0 || idx >= nr || (ports[idx].iobase == 0 && ports[idx].membase == NULL)) {
		for (idx = 0; idx < nr; idx++)
			if (ports[idx].iobase != 0 || ports[idx].membase != NULL)
				break;
		if (idx == nr)
			return NULL;
	}
	co->index = (short)idx;
	return ports + idx;
}

// Reads text such as "115200n8r" as baud 115200, parity 'n', 8 bits and flow 'r'. Fields missing
// at the end leave the caller's values alone, so these should hold defaults; baud is always
// written, as 0 when no digits come first.
void uart_parse_options(char *options, int *baud, int *parity, int *bits, int *flow)
{
	char *s = options;
	int b = 0;

	while (*s >= '0' && *s <= '9')
		b = b * 10 + (*s++ - '0');
	*baud = b;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

// The console rates and their termios codes; the last row catches everything slower.
static const struct baud_rates {
	unsigned int rate;
	unsigned int cflag;
} baud_rates[] = {
	{ 921600, 0x1007 }, { 460800, 0x1004 }, { 230400, 0x1003 }, { 115200, 0x1002 },
	{ 57600, 0x1001 },  { 38400, 0xF },     { 19200, 0xE },     { 9600, 0xD },
	{ 4800, 0xC },      { 2400, 0xB },      { 1200, 0x9 },      { 0, 0xF },
};

// Sets a console port up without any terminal, by building modes and giving them straight to the
// driver. Parity letters other than o and e mean none, and any bits value other than 7 means 8.
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow)
{
	struct ktermios termios;
	struct ktermios dummy;
	unsigned int i;

	// Output may be in progress on a port that already is an enabled console: its lock stays.
	if (!(uart_console(port) && (port->cons->flags & CONSOLE_FLAG_ON)))
		spin_lock_init(&port->lock);

	memset(&termios, 0, sizeof(struct ktermios));
	termios.c_cflag |= CREAD | HUPCL | CLOCAL;
	// The table runs from fast to slow, so the first row not above the request wins: 100000
	// becomes 57600.
	for (i = 0; baud_rates[i].rate; i++)
		if (baud_rates[i].rate <= (unsigned int)baud)
			break;
	termios.c_cflag |= baud_rates[i].cflag;
	if (bits == 7)
		termios.c_cflag |= CS7;
	else
		termios.c_cflag |= CS8;
	switch (parity) {
	case 'o':
	case 'O':
		termios.c_cflag |= PARODD;
		termios.c_cflag |= PARENB;
		break;
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}
	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;

	// The driver expects previous modes to compare with, and zeroed ones stand in for them.
	memset(&dummy, 0, sizeof(dummy));
	port->mctrl |= TIOCM_DTR;
	port->ops->set_termios(port, &termios, &dummy);
	// Saved for uart_port_startup, which gives the same settings to the terminal when the line is
	// first opened.
	if (co)
		co->cflag = (int)termios.c_cflag;
	return 0;
}

// "mmio,ADDR", "mmio32,ADDR", "io,ADDR" or a bare "0x..." address, optionally followed by a
// comma and console options.
int uart_parse_earlycon(char *p, unsigned char *iotype, unsigned long long *addr, char **options)
{
	if (strncmp(p, "mmio,", 5) == 0) {
		*iotype = UPIO_MEM;
		p += 5;
	} else if (strncmp(p, "mmio32,", 7) == 0) {
		*iotype = UPIO_MEM32;
		p += 7;
	} else if (strncmp(p, "io,", 3) == 0) {
		*iotype = UPIO_PORT;
		p += 3;
	} else if (strncmp(p, "0x", 2) == 0) {
		*iotype = UPIO_MEM;
	} else {
		return -EINVAL;
	}
	*addr = simple_strtoull(p, NULL, 0);
	// In the bare form p still points at the "0x", which the conversion needs in order to choose
	// base 16, so the search for the comma starts from the address in every form.
	p = strchr(p, ',');
	if (p)
		p++;
	*options = p;
	return 0;
}

// Suspend and resume of one line for glue drivers: the line's hardware is stopped, and started
// again with the terminal's settings, under the line's mutex.
int uart_suspend_port(struct uart_driver *, struct uart_port *uport)
{
	struct uart_state *state = uport->state;
	struct tty_port *port;

	if (!state)
		return 0;
	port = &state->port;
	mutex_lock(&port->mutex);
	// The initialized flag stays set during suspend, and that is how uart_resume_port knows to
	// restart the line. A console port is left running so that messages still get out.
	if (port->flags & ASYNC_INITIALIZED && !uart_console(uport)) {
		unsigned long flags;

		spin_lock_irqsave(&uport->lock, flags);
		uport->ops->stop_tx(uport);
		// Drops the outputs in the hardware only; uport->mctrl keeps the wanted state for resume
		// to write back.
		uport->ops->set_mctrl(uport, 0);
		uport->ops->stop_rx(uport);
		spin_unlock_irqrestore(&uport->lock, flags);
		uport->ops->shutdown(uport);
	}
	if (uport->ops->pm && !uart_console(uport))
		uport->ops->pm(uport, 3, 0);
	mutex_unlock(&port->mutex);
	return 0;
}

int uart_resume_port(struct uart_driver *, struct uart_port *uport)
{
	struct uart_state *state = uport->state;
	struct tty_port *port;

	if (!state)
		return 0;
	port = &state->port;
	mutex_lock(&port->mutex);
	// Power comes back before start-up touches the registers, the reverse of the order in suspend.
	if (uport->ops->pm && !uart_console(uport))
		uport->ops->pm(uport, 0, 3);
	if (port->flags & ASYNC_INITIALIZED && !uart_console(uport)) {
		struct tty_struct *tty = port->tty;

		if (uport->ops->startup(uport) == 0 && tty) {
			uart_change_speed(tty, state, NULL);
			spin_lock_irq(&uport->lock);
			// Restores the modem outputs remembered from before suspend, and start_tx then sends
			// whatever was still waiting in the ring.
			uport->ops->set_mctrl(uport, uport->mctrl);
			uport->ops->start_tx(uport);
			spin_unlock_irq(&uport->lock);
		}
	}
	mutex_unlock(&port->mutex);
	return 0;
}
