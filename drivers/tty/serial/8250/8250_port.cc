// 8250-family UARTs: register access, autoconfiguration (which chip is there), the interrupt data
// path, line settings, start-up and shut-down, and the console's polled output.
//
// Everything touching the registers runs under the port lock with interrupts off.
#include "8250.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/interrupt.h>
#include <norvo/delay.h>
#include <norvo/ioport.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <asm/io.h>

struct serial8250_config {
	const char *name;
	unsigned short fifo_size;
	unsigned short tx_loadsz;
	unsigned char fcr;
	unsigned int flags;
};

static const struct serial8250_config uart_config[] = {
	[PORT_UNKNOWN] = { "unknown", 1, 1, 0, 0 },
	[PORT_8250] = { "8250", 1, 1, 0, 0 },
	[PORT_16450] = { "16450", 1, 1, 0, 0 },
	[PORT_16550] = { "16550", 1, 1, 0, 0 },
	[PORT_16550A] = { "16550A", 16, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10, UART_CAP_FIFO },
};

unsigned int serial8250_port_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	return inb(p->iobase + (unsigned long)offset);
}

void serial8250_port_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	outb((unsigned char)value, p->iobase + (unsigned long)offset);
}

void serial8250_set_defaults(struct uart_8250_port *up)
{
	struct uart_port *p = &up->port;

	p->serial_in = serial8250_port_in;
	p->serial_out = serial8250_port_out;
	up->cur_iotype = p->iotype;
	if (p->fifosize == 0)
		p->fifosize = uart_config[p->type].fifo_size;
	if (up->tx_loadsz == 0)
		up->tx_loadsz = uart_config[p->type].tx_loadsz;
	if (up->capabilities == 0)
		up->capabilities = (unsigned short)uart_config[p->type].flags;
}

static void serial8250_clear_fifos(struct uart_8250_port *p)
{
	if (p->capabilities & UART_CAP_FIFO) {
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

// ---- autoconfiguration ---------------------------------------------------------------------

// Tells the FIFO-capable parts apart by what the FIFO-enable bits of IIR read back.
static void autoconfig_16550a(struct uart_8250_port *up)
{
	up->port.type = PORT_16550A;
	up->capabilities |= UART_CAP_FIFO;
}

static void autoconfig(struct uart_8250_port *up)
{
	unsigned char status1, scratch, scratch2, scratch3;
	unsigned char save_lcr, save_mcr;
	struct uart_port *port = &up->port;
	unsigned long flags;

	if (!port->iobase)
		return;

	spin_lock_irqsave(&port->lock, flags);
	up->capabilities = 0;
	up->bugs = 0;

	if (!(port->flags & UPF_BUGGY_UART)) {
		// Something that does not keep the interrupt-enable bits it is given is no UART.
		scratch = (unsigned char)serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		scratch2 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
		serial_out(up, UART_IER, 0x0F);
		scratch3 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
		serial_out(up, UART_IER, scratch);
		if (scratch2 != 0 || scratch3 != 0x0F) {
			spin_unlock_irqrestore(&port->lock, flags);
			return;
		}
	}

	save_mcr = (unsigned char)serial_in(up, UART_MCR);
	save_lcr = (unsigned char)serial_in(up, UART_LCR);

	// Loopback: the modem inputs must follow the outputs.
	if (!(port->flags & UPF_SKIP_TEST)) {
		serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
		status1 = (unsigned char)(serial_in(up, UART_MSR) & 0xF0);
		serial_out(up, UART_MCR, save_mcr);
		if (status1 != 0x90) {
			spin_unlock_irqrestore(&port->lock, flags);
			return;
		}
	}

	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	scratch = (unsigned char)(serial_in(up, UART_IIR) >> 6);
	switch (scratch) {
	case 0:
		// No FIFO: the scratch register tells a 16450 from an 8250.
		serial_out(up, UART_SCR, 0xa5);
		status1 = (unsigned char)serial_in(up, UART_SCR);
		serial_out(up, UART_SCR, 0x5a);
		port->type = status1 == 0xa5 && serial_in(up, UART_SCR) == 0x5a ? PORT_16450 : PORT_8250;
		break;
	case 1:
		port->type = PORT_UNKNOWN;
		break;
	case 2:
		port->type = PORT_16550;
		break;
	case 3:
		autoconfig_16550a(up);
		break;
	}
	serial_out(up, UART_LCR, save_lcr);

	port->fifosize = uart_config[port->type].fifo_size;
	up->capabilities = (unsigned short)uart_config[port->type].flags;
	up->tx_loadsz = uart_config[port->type].tx_loadsz;

	if (port->type != PORT_UNKNOWN) {
		// Back to a quiet state, keeping the console's DTR/RTS.
		serial_out(up, UART_MCR, save_mcr);
		serial8250_clear_fifos(up);
		serial_in(up, UART_RX);
		serial_out(up, UART_IER, 0);
	}
	spin_unlock_irqrestore(&port->lock, flags);
}

// ---- the data path ---------------------------------------------------------------------------

static inline void __stop_tx(struct uart_8250_port *p)
{
	if (p->ier & UART_IER_THRI) {
		p->ier &= ~UART_IER_THRI;
		serial_out(p, UART_IER, p->ier);
	}
}

static void serial8250_stop_tx(struct uart_port *port)
{
	__stop_tx(up_to_u8250p(port));
}

static void serial8250_start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
	}
}

static void serial8250_stop_rx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
	up->port.read_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
}

static void serial8250_enable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
}

static unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr)
{
	struct uart_port *port = &up->port;
	unsigned char ch;
	int max_count = 256;
	char flag;

	do {
		if (likely(lsr & UART_LSR_DR))
			ch = (unsigned char)serial_in(up, UART_RX);
		else
			// A lone error status with nothing received: report it on a zero byte.
			ch = 0;
		flag = TTY_NORMAL;
		port->icount.rx++;

		lsr |= up->lsr_saved_flags;
		up->lsr_saved_flags = 0;

		if (unlikely(lsr & UART_LSR_BRK_ERROR_BITS)) {
			if (lsr & UART_LSR_BI) {
				lsr &= ~(UART_LSR_FE | UART_LSR_PE);
				port->icount.brk++;
				if (uart_handle_break(port))
					goto ignore_char;
			} else if (lsr & UART_LSR_PE)
				port->icount.parity++;
			else if (lsr & UART_LSR_FE)
				port->icount.frame++;
			if (lsr & UART_LSR_OE)
				port->icount.overrun++;

			lsr &= (unsigned char)port->read_status_mask;
			if (lsr & UART_LSR_BI)
				flag = TTY_BREAK;
			else if (lsr & UART_LSR_PE)
				flag = TTY_PARITY;
			else if (lsr & UART_LSR_FE)
				flag = TTY_FRAME;
		}
		if (uart_handle_sysrq_char(port, ch))
			goto ignore_char;
		uart_insert_char(port, lsr, UART_LSR_OE, ch, (unsigned int)flag);
ignore_char:
		lsr = (unsigned char)serial_in(up, UART_LSR);
	} while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && (--max_count > 0));

	// The port lock is held: the push only schedules the worker.
	tty_flip_buffer_push(&port->state->port);
	return lsr;
}

static void serial8250_tx_chars(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct circ_buf *xmit = &port->state->xmit;
	int count;

	if (port->x_char) {
		serial_out(up, UART_TX, port->x_char);
		port->icount.tx++;
		port->x_char = 0;
		return;
	}
	if (uart_tx_stopped(port)) {
		serial8250_stop_tx(port);
		return;
	}
	if (!xmit->buf || uart_circ_empty(xmit)) {
		__stop_tx(up);
		return;
	}

	count = (int)up->tx_loadsz;
	do {
		serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
		xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
		port->icount.tx++;
		if (uart_circ_empty(xmit))
			break;
	} while (--count > 0);

	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(port);
	if (uart_circ_empty(xmit))
		__stop_tx(up);
}

static unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int status = (unsigned int)serial_in(up, UART_MSR);

	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	if (status & UART_MSR_ANY_DELTA && up->ier & UART_IER_MSI && port->state != NULL) {
		if (status & UART_MSR_TERI)
			port->icount.rng++;
		if (status & UART_MSR_DDSR)
			port->icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	return status;
}

int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
	unsigned char status;
	unsigned long flags;
	struct uart_8250_port *up = up_to_u8250p(port);

	if (iir & UART_IIR_NO_INT)
		return 0;
	spin_lock_irqsave(&port->lock, flags);
	status = (unsigned char)serial_in(up, UART_LSR);
	if (status & (UART_LSR_DR | UART_LSR_BI))
		status = serial8250_rx_chars(up, status);
	serial8250_modem_status(up);
	if (status & UART_LSR_THRE)
		serial8250_tx_chars(up);
	spin_unlock_irqrestore(&port->lock, flags);
	return 1;
}

static unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	unsigned int lsr;

	spin_lock_irqsave(&port->lock, flags);
	lsr = (unsigned int)serial_in(up, UART_LSR);
	up->lsr_saved_flags |= (unsigned char)(lsr & UART_LSR_BRK_ERROR_BITS);
	spin_unlock_irqrestore(&port->lock, flags);
	return (lsr & (UART_LSR_TEMT | UART_LSR_THRE)) == (UART_LSR_TEMT | UART_LSR_THRE) ? TIOCSER_TEMT : 0;
}

static unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int status = serial8250_modem_status(up);
	unsigned int ret = 0;

	if (status & UART_MSR_DCD)
		ret |= TIOCM_CAR;
	if (status & UART_MSR_RI)
		ret |= TIOCM_RNG;
	if (status & UART_MSR_DSR)
		ret |= TIOCM_DSR;
	if (status & UART_MSR_CTS)
		ret |= TIOCM_CTS;
	return ret;
}

static void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char mcr = 0;

	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;
	mcr = (unsigned char)((mcr & up->mcr_mask) | up->mcr_force | up->mcr);
	serial_out(up, UART_MCR, mcr);
}

static void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= ~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
	spin_unlock_irqrestore(&port->lock, flags);
}

static irqreturn_t serial8250_interrupt(int, void *dev_id)
{
	struct uart_8250_port *up = (struct uart_8250_port *)dev_id;
	unsigned int iir = (unsigned int)serial_in(up, UART_IIR);

	return IRQ_RETVAL(serial8250_handle_irq(&up->port, iir));
}

static int serial8250_startup(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	int retval;

	if (port->type == PORT_UNKNOWN)
		return -ENXIO;
	if (!port->fifosize)
		port->fifosize = uart_config[port->type].fifo_size;
	if (!up->tx_loadsz)
		up->tx_loadsz = uart_config[port->type].tx_loadsz;
	if (!up->capabilities)
		up->capabilities = (unsigned short)uart_config[port->type].flags;
	up->mcr = 0;

	// Start from clean FIFOs and no pending status.
	serial8250_clear_fifos(up);
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);

	if (!(port->flags & UPF_BUGGY_UART) && (serial_in(up, UART_LSR) == 0xff)) {
		pr_info_ratelimited("ttyS%d: LSR safety check engaged!\n", (int)port->line);
		return -ENODEV;
	}

	if (!up->irq_requested && port->irq) {
		retval = request_irq(port->irq, serial8250_interrupt, port->irqflags, "serial", up);
		if (retval)
			return retval;
		up->irq_requested = true;
	}

	serial_out(up, UART_LCR, UART_LCR_WLEN8);

	spin_lock_irqsave(&port->lock, flags);
	// OUT2 gates the interrupt line on PC serial ports.
	if (port->irq)
		port->mctrl |= TIOCM_OUT2;
	serial8250_set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);

	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;

	up->ier = UART_IER_RLSI | UART_IER_RDI;
	serial_out(up, UART_IER, up->ier);
	return 0;
}

static void serial8250_shutdown(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	up->ier = 0;
	serial_out(up, UART_IER, 0);
	port->mctrl &= ~TIOCM_OUT2;
	serial8250_set_mctrl(port, port->mctrl);
	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);
	serial_in(up, UART_RX);
	spin_unlock_irqrestore(&port->lock, flags);

	if (up->irq_requested) {
		free_irq(port->irq, up);
		up->irq_requested = false;
	}
}

static void serial8250_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char cval;
	unsigned long flags;
	unsigned int baud, quot;

	switch (termios->c_cflag & CSIZE) {
	case CS5:
		cval = UART_LCR_WLEN5;
		break;
	case CS6:
		cval = UART_LCR_WLEN6;
		break;
	case CS7:
		cval = UART_LCR_WLEN7;
		break;
	default:
		cval = UART_LCR_WLEN8;
		break;
	}
	if (termios->c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (termios->c_cflag & PARENB)
		cval |= UART_LCR_PARITY;
	if (!(termios->c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (termios->c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;

	baud = uart_get_baud_rate(port, termios, old, 0, port->uartclk / 16);
	quot = uart_get_divisor(port, baud);
	if (!quot)
		quot = 1;

	if (up->capabilities & UART_CAP_FIFO && port->fifosize > 1)
		up->fcr = uart_config[port->type].fcr;

	spin_lock_irqsave(&port->lock, flags);
	uart_update_timeout(port, termios->c_cflag, baud);

	port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->read_status_mask |= UART_LSR_BI;

	port->ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		port->ignore_status_mask |= UART_LSR_BI;
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART_LSR_OE;
	}
	// Without CREAD nothing received is kept.
	if ((termios->c_cflag & CREAD) == 0)
		port->ignore_status_mask |= UART_LSR_DR;

	up->ier &= ~UART_IER_MSI;
	if (!(port->flags & UPF_HARDPPS_CD) && (termios->c_cflag & (CRTSCTS | CLOCAL)) != CLOCAL)
		up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);

	serial_out(up, UART_LCR, cval | UART_LCR_DLAB);
	serial_out(up, UART_DLL, (int)(quot & 0xff));
	serial_out(up, UART_DLM, (int)(quot >> 8 & 0xff));
	serial_out(up, UART_LCR, cval);
	up->lcr = cval;
	serial8250_set_mctrl(port, port->mctrl);
	if (up->fcr & UART_FCR_ENABLE_FIFO)
		serial_out(up, UART_FCR, up->fcr);
	spin_unlock_irqrestore(&port->lock, flags);

	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

static const char *serial8250_type(struct uart_port *port)
{
	unsigned int type = port->type;

	if (type >= ARRAY_SIZE(uart_config))
		type = 0;
	return uart_config[type].name;
}

static void serial8250_release_port(struct uart_port *port)
{
	if (port->iobase)
		release_region(port->iobase, 8);
}

static int serial8250_request_port(struct uart_port *port)
{
	if (!request_region(port->iobase, 8, "serial"))
		return -EBUSY;
	return 0;
}

static void serial8250_config_port(struct uart_port *port, int flags)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (serial8250_request_port(port) < 0)
		return;
	if (flags)
		autoconfig(up);
	if (port->type == PORT_UNKNOWN)
		serial8250_release_port(port);
	serial8250_set_defaults(up);
}

const struct uart_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.set_termios = serial8250_set_termios,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
};

// ---- the console ------------------------------------------------------------------------------

// A bounded wait for the transmitter: a dead UART costs time, never a hang.
static void wait_for_xmitr(struct uart_8250_port *up, int bits)
{
	unsigned int status, tmout = 10000;

	for (;;) {
		status = (unsigned int)serial_in(up, UART_LSR);
		up->lsr_saved_flags |= (unsigned char)(status & UART_LSR_BRK_ERROR_BITS);
		if ((status & (unsigned int)bits) == (unsigned int)bits)
			break;
		if (--tmout == 0)
			break;
		udelay(1);
	}
}

static void serial8250_console_putchar(struct uart_port *port, int ch)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	wait_for_xmitr(up, UART_LSR_THRE);
	serial_out(up, UART_TX, ch);
}

// Polled output with the transmit interrupt masked, so that the data path does not interleave.
void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count)
{
	struct uart_port *port = &up->port;
	unsigned long flags;
	unsigned int ier;
	int locked = 1;

	if (oops_in_progress)
		locked = spin_trylock_irqsave(&port->lock, flags);
	else
		spin_lock_irqsave(&port->lock, flags);

	ier = (unsigned int)serial_in(up, UART_IER);
	serial_out(up, UART_IER, 0);
	uart_console_write(port, s, count, serial8250_console_putchar);
	wait_for_xmitr(up, UART_LSR_TEMT | UART_LSR_THRE);
	serial_out(up, UART_IER, (int)ier);

	if (locked)
		spin_unlock_irqrestore(&port->lock, flags);
}

// The rate the port was left at (by the firmware or the early console), from its divisor latch;
// 0 when the latch holds no divisor.
static unsigned int probe_baud(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char lcr, dll, dlm;
	unsigned int quot;

	lcr = (unsigned char)serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
	dll = (unsigned char)serial_in(up, UART_DLL);
	dlm = (unsigned char)serial_in(up, UART_DLM);
	serial_out(up, UART_LCR, lcr);
	quot = (unsigned int)(dlm << 8) | dll;
	return quot ? (port->uartclk / 16) / quot : 0;
}

int serial8250_console_setup(struct uart_port *port, char *options, bool probe)
{
	int baud = 9600;
	int bits = 8;
	int parity = 'n';
	int flow = 'n';

	if (!port->iobase && !port->membase)
		return -ENODEV;
	if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	else if (probe) {
		unsigned int rate = probe_baud(port);
		if (rate)
			baud = (int)rate;
	}
	return uart_set_options(port, port->cons, baud, parity, bits, flow);
}
