// The 8250 driver's lines: the table of ports (the four legacy PC ports first), the chains of
// ports that share an interrupt line, the registration of ports by glue drivers, their console,
// and their registration with the serial core as "ttyS" (major 4, minors 64 and up).
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "8250."
#include "8250.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/console.h>
#include <norvo/interrupt.h>
#include <norvo/moduleparam.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/platform_device.h>
#include <norvo/ratelimit.h>
#include <norvo/timekeeping.h>

#define BASE_BAUD (1843200 / 16)
#define STD_COM_FLAGS (UPF_BOOT_AUTOCONF | UPF_SKIP_TEST)

struct old_serial_port {
	unsigned int uart;
	unsigned int baud_base;
	unsigned int port;
	unsigned int irq;
	unsigned int flags;
	unsigned char hub6;
	unsigned char io_type;
	unsigned char __iomem *iomem_base;
	unsigned short iomem_reg_shift;
	unsigned long irqflags;
};

static const struct old_serial_port old_serial_port[] = {
	{ 0, BASE_BAUD, 0x3F8, 4, STD_COM_FLAGS, 0, UPIO_PORT, NULL, 0, 0 },
	{ 0, BASE_BAUD, 0x2F8, 3, STD_COM_FLAGS, 0, UPIO_PORT, NULL, 0, 0 },
	{ 0, BASE_BAUD, 0x3E8, 4, STD_COM_FLAGS, 0, UPIO_PORT, NULL, 0, 0 },
	{ 0, BASE_BAUD, 0x2E8, 3, UPF_BOOT_AUTOCONF, 0, UPIO_PORT, NULL, 0, 0 },
};

static unsigned int nr_uarts = 4;
static unsigned int share_irqs = 1;
static unsigned int skip_txen_test;
unsigned long probe_rsa[4];
unsigned int probe_rsa_count;
// Lines set up and searched (at most UART_NR); 0 leaves every port to whoever drives it directly.
module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);
module_param_array(probe_rsa, ulong, &probe_rsa_count, 0444);

// The parameter stays writable after boot, but the lines prepared at start-up are what the
// searches, the registrations and the console may touch: a larger value written later must not
// send them to lines that were never initialised.
static unsigned int nr_lines;

static struct uart_8250_port serial8250_ports[UART_NR];
static DEFINE_MUTEX(serial_mutex);
static struct platform_device *serial8250_isa_devs;
static void (*serial8250_isa_config)(int port, struct uart_port *up, unsigned short *capabilities);

void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, unsigned short *capabilities))
{
	serial8250_isa_config = v;
}

// ---- interrupt chains --------------------------------------------------------------------------

#define NR_IRQ_HASH 32
static struct hlist_head irq_lists[NR_IRQ_HASH];
static DEFINE_MUTEX(hash_mutex);

// A port on an edge-triggered chain that has bytes to send and waits for its transmit
// interrupt. Read without the port lock, as a hint: a wrong answer costs one chain walk.
bool serial8250_tx_waiting(struct uart_8250_port *up)
{
	struct uart_state *state = READ_ONCE(up->port.state);

	return READ_ONCE(up->chain) && (READ_ONCE(up->ier) & UART_IER_THRI) && state &&
	       !uart_circ_empty(&state->xmit);
}

// The UARTs of an edge-triggered line (an ISA line is wired to two of them) drive it together:
// a transmit interrupt that comes up while the line is already asserted, by another UART or by
// this one before its last interrupt was read, makes no edge of its own, and a chain walk that
// has just ended does not come back for it. The port would then wait for good with its bytes
// in the ring. A port waiting on such a line has the kick run the chain a tick later, so that
// a lost edge costs a tick. Level-triggered lines stay asserted and need none of this.
void serial8250_chain_watch(struct uart_8250_port *up)
{
	struct irq_info *i = READ_ONCE(up->chain);

	if (i && !hrtimer_is_queued(&i->kick))
		hrtimer_start(&i->kick, ns_to_ktime(NSEC_PER_SEC / HZ), HRTIMER_MODE_REL);
}

// After giving up, the chain waits at least this many times as long as the walk took before
// its kick walks it again, and its line is held off meanwhile. A walk of 512 passes can take
// longer than a tick (a slow bus, a virtual CPU that loses time to its neighbours, a port lock
// that a writer on another CPU keeps taking), and a line shared by two UARTs keeps raising new
// edges while they take turns: walked again at once, two busy lines kept their CPU in their
// interrupts, and neither its softirqs nor its tasks ran for half a minute. Twice the walk
// leaves each giving-up chain at most a third of its CPU.
#define CHAIN_BACKOFF 2

// When the kick that follows a given-up walk of walk_ns nanoseconds is due, from now.
static u64 chain_backoff(u64 walk_ns)
{
	u64 tick = NSEC_PER_SEC / HZ;

	return walk_ns * CHAIN_BACKOFF > tick ? walk_ns * CHAIN_BACKOFF : tick;
}

irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
	struct irq_info *i = (struct irq_info *)dev_id;
	struct list_head *l, *end = NULL;
	int pass_counter = 0, handled = 0;
	u64 start = ktime_get_ns();

	spin_lock(&i->lock);
	l = i->head;
	// The chain's last port left while its kick was due.
	if (l == NULL) {
		spin_unlock(&i->lock);
		return IRQ_NONE;
	}
	do {
		struct uart_8250_port *up = list_entry(l, struct uart_8250_port, list);
		struct uart_port *port = &up->port;

		if (port->handle_irq(port)) {
			handled = 1;
			end = NULL;
		} else if (end == NULL)
			end = l;
		l = l->next;
		if (l == i->head && pass_counter++ > 512) {
			pr_err_ratelimited("serial8250: too much work for irq%d\n", irq);
			// Ports are still asking, so an edge-triggered line stays asserted and
			// sends no new edge: nothing would run the chain again. A writer on
			// another CPU that keeps the ring full gets here every time; the chain
			// resumes later, from its kick, which gives the line back. The kick runs
			// from the timer interrupt: a softirq could wait behind another line's
			// interrupts for seconds. It waits in proportion to this walk, with the
			// line held off, so that the chain cannot take the whole CPU.
			if (!i->held) {
				i->held = true;
				disable_irq_nosync((unsigned int)irq);
			}
			hrtimer_start(&i->kick, ns_to_ktime(chain_backoff(ktime_get_ns() - start)),
				      HRTIMER_MODE_REL);
			break;
		}
	} while (l != end);
	// Every port was idle at its turn; one still sending may raise its next transmit
	// interrupt on a line another port holds.
	if (l == end) {
		l = i->head;
		do {
			struct uart_8250_port *up = list_entry(l, struct uart_8250_port, list);

			if (serial8250_tx_waiting(up)) {
				if (!hrtimer_is_queued(&i->kick))
					hrtimer_start(&i->kick, ns_to_ktime(NSEC_PER_SEC / HZ),
						      HRTIMER_MODE_REL);
				break;
			}
			l = l->next;
		} while (l != i->head);
	}
	spin_unlock(&i->lock);
	return IRQ_RETVAL(handled);
}

// Ends the hold of a line held off after a given-up walk; whether there was one.
static bool chain_take_hold(struct irq_info *i)
{
	unsigned long flags;
	bool held;

	spin_lock_irqsave(&i->lock, flags);
	held = i->held;
	i->held = false;
	spin_unlock_irqrestore(&i->lock, flags);
	return held;
}

static enum hrtimer_restart serial8250_chain_kick(struct hrtimer *t)
{
	struct irq_info *i = container_of(t, struct irq_info, kick);
	// The walk comes after the hold is taken: one that gives up again holds the line anew,
	// and only the hold this kick ends is given back.
	bool held = chain_take_hold(i);

	serial8250_interrupt(i->irq, i);
	if (held)
		enable_irq((unsigned int)i->irq);
	return HRTIMER_NORESTART;
}

void serial8250_chain_kick_init(struct irq_info *i)
{
	hrtimer_init(&i->kick, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	i->kick.function = serial8250_chain_kick;
}

static void serial_do_unlink(struct irq_info *i, struct uart_8250_port *up)
{
	spin_lock_irq(&i->lock);
	if (!list_empty(i->head)) {
		if (i->head == &up->list)
			i->head = i->head->next;
		list_del(&up->list);
	} else {
		BUG_ON(i->head != &up->list);
		i->head = NULL;
	}
	spin_unlock_irq(&i->lock);
	// The record goes with its last port (its handler is gone by now, so the kick cannot be
	// armed again).
	if (i->head == NULL) {
		hrtimer_cancel(&i->kick);
		hlist_del(&i->node);
		kfree(i);
	}
}

static int serial_link_irq_chain(struct uart_8250_port *up)
{
	struct hlist_head *h;
	struct irq_info *i;
	int ret;

	mutex_lock(&hash_mutex);
	h = &irq_lists[up->port.irq % NR_IRQ_HASH];
	i = NULL;
	{
		struct irq_info *it;

		hlist_for_each_entry(it, h, node)
			if (it->irq == (int)up->port.irq) {
				i = it;
				break;
			}
	}
	if (i == NULL) {
		i = (struct irq_info *)kzalloc(sizeof(struct irq_info), GFP_KERNEL);
		if (i == NULL) {
			mutex_unlock(&hash_mutex);
			return -ENOMEM;
		}
		spin_lock_init(&i->lock);
		serial8250_chain_kick_init(i);
		i->irq = (int)up->port.irq;
		hlist_add_head(&i->node, h);
	}

	// hash_mutex stays held until the handler is installed: a second port joining the chain
	// before that would start its UART on a line nobody handles yet, and a closing port could
	// free the record under us.
	spin_lock_irq(&i->lock);
	if (i->head) {
		list_add(&up->list, i->head);
		spin_unlock_irq(&i->lock);
		ret = 0;
	} else {
		INIT_LIST_HEAD(&up->list);
		i->head = &up->list;
		spin_unlock_irq(&i->lock);
		ret = request_irq(up->port.irq, serial8250_interrupt,
				  up->port.irqflags | ((up->port.flags & UPF_SHARE_IRQ) ? IRQF_SHARED : 0),
				  "serial", i);
		if (ret < 0)
			serial_do_unlink(i, up);
	}
	if (ret == 0) {
		struct irq_data *d = irq_get_irq_data(up->port.irq);
		unsigned long flags;

		if (d && !irqd_is_level_type(d)) {
			spin_lock_irqsave(&up->port.lock, flags);
			up->chain = i;
			spin_unlock_irqrestore(&up->port.lock, flags);
		}
	}
	mutex_unlock(&hash_mutex);
	return ret;
}

static void serial_unlink_irq_chain(struct uart_8250_port *up)
{
	struct irq_info *i = NULL, *it;
	struct hlist_head *h;

	mutex_lock(&hash_mutex);
	h = &irq_lists[up->port.irq % NR_IRQ_HASH];
	hlist_for_each_entry(it, h, node)
		if (it->irq == (int)up->port.irq) {
			i = it;
			break;
		}
	BUG_ON(i == NULL || i->head == NULL);
	// A transmit start that still saw the record has armed its kick by now; the kick is
	// cancelled with the record's last port.
	{
		unsigned long flags;

		spin_lock_irqsave(&up->port.lock, flags);
		up->chain = NULL;
		spin_unlock_irqrestore(&up->port.lock, flags);
	}
	if (list_empty(i->head)) {
		// The line goes back before its handler goes: freed while held off, it would
		// stay off for whoever shares it.
		hrtimer_cancel(&i->kick);
		if (chain_take_hold(i))
			enable_irq(up->port.irq);
		free_irq(up->port.irq, i);
	}
	serial_do_unlink(i, up);
	mutex_unlock(&hash_mutex);
}

static int univ8250_setup_irq(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	if (up->bugs & UART_BUG_THRE) {
		pr_debug("ttyS%d - using backup timer\n", (int)port->minor - 64);
		up->timer.function = serial8250_backup_timeout;
		up->timer.data = (unsigned long)up;
		mod_timer(&up->timer, jiffies + serial8250_poll_period(port) + HZ / 5);
	}
	// A port without an interrupt line is polled.
	if (!port->irq) {
		up->timer.data = (unsigned long)up;
		mod_timer(&up->timer, jiffies + serial8250_poll_period(port));
		return 0;
	}
	return serial_link_irq_chain(up);
}

static void univ8250_release_irq(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	del_timer_sync(&up->timer);
	up->timer.function = serial8250_timeout;
	if (port->irq)
		serial_unlink_irq_chain(up);
}

static const struct uart_8250_ops univ8250_driver_ops = {
	.setup_irq = univ8250_setup_irq,
	.release_irq = univ8250_release_irq,
};

// ---- the RSA-aware port operations -------------------------------------------------------------

static struct uart_ops univ8250_port_ops;

static bool probe_rsa_at(unsigned long iobase)
{
	unsigned int i;

	for (i = 0; i < probe_rsa_count && i < ARRAY_SIZE(probe_rsa); i++)
		if (probe_rsa[i] == iobase)
			return true;
	return false;
}

static void univ8250_config_port(struct uart_port *port, int flags)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	up->probe &= ~UART_PROBE_RSA;
	if (port->type == PORT_RSA) {
		if (serial8250_request_rsa_resource(up) == 0)
			up->probe |= UART_PROBE_RSA;
	} else if (flags & UART_CONFIG_TYPE && probe_rsa_at(port->iobase)) {
		if (serial8250_request_rsa_resource(up) == 0)
			up->probe |= UART_PROBE_RSA;
	}
	serial8250_pops.config_port(port, flags);
	if (port->type != PORT_RSA && up->probe & UART_PROBE_RSA)
		serial8250_release_rsa_resource(up);
}

static int univ8250_request_port(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	int ret;

	ret = serial8250_pops.request_port(port);
	if (ret == 0 && port->type == PORT_RSA) {
		ret = serial8250_request_rsa_resource(up);
		if (ret < 0)
			serial8250_pops.release_port(port);
	}
	return ret;
}

static void univ8250_release_port(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (port->type == PORT_RSA)
		serial8250_release_rsa_resource(up);
	serial8250_pops.release_port(port);
}

// ---- the table ---------------------------------------------------------------------------------

static void serial8250_isa_init_ports(void)
{
	static int first = 1;
	unsigned int i, irqflag = 0;

	if (!first)
		return;
	first = 0;
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	nr_lines = nr_uarts;
	for (i = 0; i < nr_lines; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		struct uart_port *port = &up->port;

		port->line = i;
		spin_lock_init(&port->lock);
		setup_timer(&up->timer, serial8250_timeout, (unsigned long)up);
		up->ops = &univ8250_driver_ops;
		up->mcr_mask = 0xff;
		up->mcr_force = 0;
		up->cur_iotype = 0xFF;
		port->ops = &univ8250_port_ops;
	}
	univ8250_port_ops = serial8250_pops;
	univ8250_port_ops.config_port = univ8250_config_port;
	univ8250_port_ops.request_port = univ8250_request_port;
	univ8250_port_ops.release_port = univ8250_release_port;

	if (share_irqs)
		irqflag = IRQF_SHARED;

	for (i = 0; i < ARRAY_SIZE(old_serial_port) && i < nr_lines; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		struct uart_port *port = &up->port;

		port->iobase = old_serial_port[i].port;
		port->irq = old_serial_port[i].irq == 2 ? 9 : old_serial_port[i].irq;
		port->irqflags = old_serial_port[i].irqflags | irqflag;
		port->uartclk = old_serial_port[i].baud_base * 16;
		port->flags = old_serial_port[i].flags;
		port->hub6 = old_serial_port[i].hub6;
		port->membase = old_serial_port[i].iomem_base;
		port->iotype = old_serial_port[i].io_type;
		port->regshift = (unsigned char)old_serial_port[i].iomem_reg_shift;
		serial8250_set_defaults(up);
		if (serial8250_isa_config)
			serial8250_isa_config((int)i, port, &up->capabilities);
	}
}

// ---- the console ------------------------------------------------------------------------------

static void univ8250_console_write(struct console *co, const char *s, unsigned int count)
{
	struct uart_8250_port *up = &serial8250_ports[co->index];

	serial8250_console_write(up, s, count);
}

static int univ8250_console_setup(struct console *co, char *options)
{
	struct uart_port *port;

	// An index past the lines prints on the first one.
	if (co->index < 0 || (unsigned int)co->index >= nr_lines)
		co->index = 0;
	port = &serial8250_ports[co->index].port;
	port->cons = co;
	// Without options the console keeps the rate the port was left at (the early console's):
	// a slower default would stretch every kernel line on a port that models its line speed.
	return serial8250_console_setup(port, options, true);
}

// "console=uart8250,io,0x3f8": the line at that address takes over from the early console.
static int univ8250_console_match(struct console *co, char *name, int, char *options)
{
	char match[] = "uart";
	unsigned char iotype;
	unsigned long long addr;
	unsigned int i;

	if (strncmp(name, match, 4) != 0)
		return -ENODEV;
	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return -ENODEV;
	for (i = 0; i < nr_lines; i++) {
		struct uart_port *port = &serial8250_ports[i].port;

		if (port->iotype != iotype)
			continue;
		if ((iotype == UPIO_MEM || iotype == UPIO_MEM32) && port->mapbase != addr)
			continue;
		if (iotype == UPIO_PORT && port->iobase != addr)
			continue;
		co->index = (short)i;
		port->cons = co;
		return serial8250_console_setup(port, options, true);
	}
	return -ENODEV;
}

static struct console univ8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.read = nullptr,
	.device = uart_console_device,
	.unblank = nullptr,
	.setup = univ8250_console_setup,
	.match = univ8250_console_match,
	.flags = CONSOLE_FLAG_REPLAY | CONSOLE_FLAG_ANY_CPU,
	.index = -1,
	.cflag = 0,
	.data = &serial8250_reg,
	.next = nullptr,
};

static int __init univ8250_console_init(void)
{
	serial8250_isa_init_ports();
	register_console(&univ8250_console);
	return 0;
}
console_initcall(univ8250_console_init);

struct uart_driver serial8250_reg = {
	.owner = nullptr,
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = TTY_MAJOR,
	.minor = 64,
	.nr = UART_NR,
	.cons = &univ8250_console,
	.state = nullptr,
	.tty_driver = nullptr,
};

// Lets platform code preset a line before the driver starts.
int __init early_serial_setup(struct uart_port *port)
{
	struct uart_port *p;

	if (port->line >= ARRAY_SIZE(serial8250_ports))
		return -ENODEV;
	serial8250_isa_init_ports();
	if (port->line >= nr_lines)
		return -ENODEV;
	p = &serial8250_ports[port->line].port;
	p->iobase = port->iobase;
	p->membase = port->membase;
	p->irq = port->irq;
	p->irqflags = port->irqflags;
	p->uartclk = port->uartclk;
	p->fifosize = port->fifosize;
	p->regshift = port->regshift;
	p->iotype = port->iotype;
	p->flags = port->flags;
	p->mapbase = port->mapbase;
	p->mapsize = port->mapsize;
	p->private_data = port->private_data;
	p->type = port->type;
	p->line = port->line;
	serial8250_set_defaults(up_to_u8250p(p));
	if (port->serial_in)
		p->serial_in = port->serial_in;
	if (port->serial_out)
		p->serial_out = port->serial_out;
	if (port->handle_irq)
		p->handle_irq = port->handle_irq;
	return 0;
}

// ---- suspend and resume ------------------------------------------------------------------------

void serial8250_suspend_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;

	if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
		unsigned char canary = 0xa5;

		serial_out(up, UART_SCR, canary);
		if (serial_in(up, UART_SCR) == canary)
			up->canary = canary;
	}
	uart_suspend_port(&serial8250_reg, port);
}

void serial8250_resume_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;

	up->canary = 0;
	if (up->capabilities & UART_CAP_NSC) {
		unsigned char tmp;

		// The chip lost its high-speed mode with its power.
		serial_out(up, UART_LCR, UART_NSC_BANK2);
		tmp = (unsigned char)serial_in(up, 0x04);
		tmp &= ~0xB0;
		tmp |= 0x10;
		serial_out(up, 0x04, tmp);
		serial_out(up, UART_LCR, 0);
		port->uartclk = 921600 * 16;
	}
	uart_resume_port(&serial8250_reg, port);
}

// ---- the platform device and driver --------------------------------------------------------------

static int serial8250_probe(struct platform_device *dev)
{
	struct plat_serial8250_port *p = (struct plat_serial8250_port *)dev->dev.platform_data;
	struct uart_8250_port uart;
	int ret, i, irqflag = 0;

	memset(&uart, 0, sizeof(uart));
	if (share_irqs)
		irqflag = IRQF_SHARED;
	for (i = 0; p && p->flags != 0; p++, i++) {
		memset(&uart, 0, sizeof(uart));
		uart.port.iobase = p->iobase;
		uart.port.membase = p->membase;
		uart.port.irq = p->irq;
		uart.port.irqflags = p->irqflags | (unsigned long)irqflag;
		uart.port.uartclk = p->uartclk;
		uart.port.regshift = p->regshift;
		uart.port.iotype = p->iotype;
		uart.port.flags = p->flags;
		uart.port.mapbase = (unsigned long)p->mapbase;
		uart.port.hub6 = p->hub6;
		uart.port.private_data = p->private_data;
		uart.port.type = p->type;
		uart.port.serial_in = p->serial_in;
		uart.port.serial_out = p->serial_out;
		uart.port.handle_irq = p->handle_irq;
		uart.port.handle_break = p->handle_break;
		uart.port.set_termios = p->set_termios;
		uart.port.pm = p->pm;
		uart.port.dev = &dev->dev;
		ret = serial8250_register_8250_port(&uart);
		if (ret < 0)
			dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
				p->iobase, (unsigned long long)p->mapbase, p->irq, ret);
	}
	return 0;
}

static int serial8250_remove(struct platform_device *dev)
{
	unsigned int i;

	for (i = 0; i < nr_lines; i++)
		if (serial8250_ports[i].port.dev == &dev->dev)
			serial8250_unregister_port((int)i);
	return 0;
}

static int serial8250_suspend(struct platform_device *dev, pm_message_t)
{
	int i;

	for (i = 0; i < UART_NR; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			uart_suspend_port(&serial8250_reg, &up->port);
	}
	return 0;
}

static int serial8250_resume(struct platform_device *dev)
{
	int i;

	for (i = 0; i < UART_NR; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			serial8250_resume_port(i);
	}
	return 0;
}

static struct platform_driver serial8250_isa_driver = {
	.probe = serial8250_probe,
	.remove = serial8250_remove,
	.shutdown = nullptr,
	.suspend = serial8250_suspend,
	.resume = serial8250_resume,
	.driver = { .name = "serial8250" },
	.id_table = nullptr,
	.prevent_deferred_probe = false,
};

// ---- registration ------------------------------------------------------------------------------

static struct uart_8250_port *serial8250_find_match_or_unused(struct uart_port *port)
{
	unsigned int i;

	for (i = 0; i < nr_lines; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];
	// A line the caller asked for, when it is free.
	i = port->line;
	if (i < nr_lines && serial8250_ports[i].port.type == PORT_UNKNOWN &&
	    serial8250_ports[i].port.iobase == 0)
		return &serial8250_ports[i];
	for (i = 0; i < nr_lines; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
			return &serial8250_ports[i];
	for (i = 0; i < nr_lines; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			return &serial8250_ports[i];
	return NULL;
}

struct uart_8250_port *serial8250_get_port(int line)
{
	return &serial8250_ports[line];
}

int serial8250_register_8250_port(struct uart_8250_port *up)
{
	struct uart_8250_port *uart;
	int ret = -ENOSPC;

	if (up->port.uartclk == 0)
		return -EINVAL;
	mutex_lock(&serial_mutex);
	uart = serial8250_find_match_or_unused(&up->port);
	if (uart && uart->port.type != PORT_8250_CIR) {
		if (uart->port.dev)
			uart_remove_one_port(&serial8250_reg, &uart->port);

		uart->port.iobase = up->port.iobase;
		uart->port.membase = up->port.membase;
		uart->port.irq = up->port.irq;
		uart->port.irqflags = up->port.irqflags;
		uart->port.uartclk = up->port.uartclk;
		uart->port.fifosize = up->port.fifosize;
		uart->port.regshift = up->port.regshift;
		uart->port.iotype = up->port.iotype;
		uart->port.hub6 = up->port.hub6;
		uart->port.flags = up->port.flags | UPF_BOOT_AUTOCONF;
		uart->bugs = up->bugs;
		uart->port.mapbase = up->port.mapbase;
		uart->port.mapsize = up->port.mapsize;
		uart->port.private_data = up->port.private_data;
		uart->tx_loadsz = up->tx_loadsz;
		uart->capabilities = up->capabilities;
		uart->port.throttle = up->port.throttle;
		uart->port.unthrottle = up->port.unthrottle;
		uart->port.rs485_config = up->port.rs485_config;
		uart->port.rs485 = up->port.rs485;
		uart->dma = up->dma;
		if (uart->port.fifosize && !uart->tx_loadsz)
			uart->tx_loadsz = uart->port.fifosize;
		if (up->port.dev)
			uart->port.dev = up->port.dev;
		if (skip_txen_test)
			uart->port.flags |= UPF_NO_TXEN_TEST;
		if (up->port.flags & UPF_FIXED_TYPE)
			uart->port.type = up->port.type;

		serial8250_set_defaults(uart);
		// Glue drivers' own accessors and hooks win over the defaults.
		if (up->port.serial_in)
			uart->port.serial_in = up->port.serial_in;
		if (up->port.serial_out)
			uart->port.serial_out = up->port.serial_out;
		if (up->port.handle_irq)
			uart->port.handle_irq = up->port.handle_irq;
		uart->port.set_termios = up->port.set_termios;
		uart->port.set_mctrl = up->port.set_mctrl;
		uart->port.startup = up->port.startup;
		uart->port.shutdown = up->port.shutdown;
		uart->port.pm = up->port.pm;
		uart->port.handle_break = up->port.handle_break;
		if (up->dl_read)
			uart->dl_read = up->dl_read;
		if (up->dl_write)
			uart->dl_write = up->dl_write;
		if (serial8250_isa_config)
			serial8250_isa_config(0, &uart->port, &uart->capabilities);

		ret = uart_add_one_port(&serial8250_reg, &uart->port);
		if (ret == 0)
			ret = (int)uart->port.line;
	}
	mutex_unlock(&serial_mutex);
	return ret;
}

void serial8250_unregister_port(int line)
{
	struct uart_8250_port *uart = &serial8250_ports[line];

	mutex_lock(&serial_mutex);
	uart_remove_one_port(&serial8250_reg, &uart->port);
	if (serial8250_isa_devs) {
		// The line goes back to the platform device, empty, to be set up again through the
		// serial-information request.
		uart->port.flags &= ~UPF_BOOT_AUTOCONF;
		if (skip_txen_test)
			uart->port.flags |= UPF_NO_TXEN_TEST;
		uart->port.type = PORT_UNKNOWN;
		uart->port.dev = &serial8250_isa_devs->dev;
		uart->capabilities = 0;
		uart_add_one_port(&serial8250_reg, &uart->port);
	} else {
		uart->port.dev = NULL;
	}
	mutex_unlock(&serial_mutex);
}

static void __init serial8250_register_ports(struct uart_driver *drv, struct device *dev)
{
	unsigned int i;

	for (i = 0; i < nr_lines; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		if (up->port.dev)
			continue;
		up->port.dev = dev;
		if (skip_txen_test)
			up->port.flags |= UPF_NO_TXEN_TEST;
		uart_add_one_port(drv, &up->port);
	}
}

static int __init serial8250_init(void)
{
	int ret;

	serial8250_isa_init_ports();
	pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_lines,
		share_irqs ? "en" : "dis");
	serial8250_reg.nr = UART_NR;
	ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;
	ret = serial8250_pnp_init();
	if (ret)
		goto unreg_uart_drv;
	serial8250_isa_devs = platform_device_alloc("serial8250", -1);
	if (!serial8250_isa_devs) {
		ret = -ENOMEM;
		goto unreg_pnp;
	}
	ret = platform_device_add(serial8250_isa_devs);
	if (ret)
		goto put_dev;
	mutex_lock(&serial_mutex);
	serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);
	mutex_unlock(&serial_mutex);
	ret = platform_driver_register(&serial8250_isa_driver);
	if (ret == 0) {
		// PCI boards take the lines the legacy ports left; the legacy lines stay usable
		// without them.
		if (serial8250_pci_init())
			pr_warn("serial: PCI serial boards are not driven\n");
		return 0;
	}
	platform_device_del(serial8250_isa_devs);
put_dev:
	platform_device_put(serial8250_isa_devs);
	serial8250_isa_devs = NULL;
unreg_pnp:
	serial8250_pnp_exit();
unreg_uart_drv:
	uart_unregister_driver(&serial8250_reg);
	return ret;
}
device_initcall(serial8250_init);
