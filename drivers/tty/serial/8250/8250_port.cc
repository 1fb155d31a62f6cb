// 8250-family UARTs: register access, autoconfiguration (which chip is there), the interrupt data
// path, line settings, start-up and shut-down, and the console's polled output.
//
// Everything touching several registers in sequence runs under the port lock with interrupts
// off, so that a handler of a port on the same line never sees a switched register bank.
#include "8250.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/interrupt.h>
#include <norvo/irqnr.h>
#include <norvo/delay.h>
#include <norvo/ioport.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/nmi.h>
#include <norvo/pm_runtime.h>
#include <norvo/kstrtox.h>
#include <asm/io.h>

// One entry per value of the two receive-trigger bits in FCR, in ascending order;
// bytes_to_fcr_rxtrig relies on that order.
#define TRIG(a, b, c, d) { a, b, c, d }
// A zero first entry marks a type whose trigger cannot be chosen: config_port then offers no
// rx_trig_bytes attribute, and a store answers -EOPNOTSUPP.
#define NO_TRIG { 0, 0, 0, 0 }

// Indexed by port type. After the name come the FIFO depth, the bytes loaded per transmit
// interrupt, the FCR value, the trigger levels and the capability bits. Depth and load differ
// where the transmitter must be refilled before it is empty: ST16650V2 has 32 bytes but takes 16
// at a time.
const struct serial8250_config uart_config[PORT_MAX_8250 + 1] = {
	[PORT_UNKNOWN] = { "unknown", 1, 1, 0x00, NO_TRIG, 0 },
	[PORT_8250] = { "8250", 1, 1, 0x00, NO_TRIG, 0 },
	[PORT_16450] = { "16450", 1, 1, 0x00, NO_TRIG, 0 },
	[PORT_16550] = { "16550", 1, 1, 0x00, NO_TRIG, 0 },
	[PORT_16550A] = { "16550A", 16, 16, 0x81, TRIG(1, 4, 8, 14), 0x100 },
	[PORT_CIRRUS] = { "Cirrus", 1, 1, 0x00, NO_TRIG, 0 },
	[PORT_16650] = { "ST16650", 1, 1, 0x00, NO_TRIG, 0x700 },
	[PORT_16650V2] = { "ST16650V2", 32, 16, 0x41, TRIG(8, 16, 24, 28), 0x700 },
	[PORT_16750] = { "TI16750", 64, 64, 0xA1, TRIG(1, 16, 32, 56), 0xD00 },
	[PORT_STARTECH] = { "Startech", 1, 1, 0x00, NO_TRIG, 0 },
	[PORT_16C950] = { "16C950/954", 128, 128, 0x81, NO_TRIG, 0x500 },
	[PORT_16654] = { "ST16654", 64, 32, 0x61, TRIG(8, 16, 56, 60), 0x700 },
	[PORT_16850] = { "XR16850", 128, 128, 0x81, NO_TRIG, 0x700 },
	[PORT_RSA] = { "RSA", 2048, 2048, 0xC1, NO_TRIG, 0x100 },
	[PORT_NS16550A] = { "NS16550A", 16, 16, 0x81, NO_TRIG, 0x108 },
	[PORT_XSCALE] = { "XScale", 32, 32, 0x81, NO_TRIG, 0x3100 },
	[16] = { "", 0, 0, 0x00, NO_TRIG, 0 },
	[PORT_OCTEON] = { "OCTEON", 64, 64, 0x81, NO_TRIG, 0x100 },
	[PORT_AR7] = { "AR7", 16, 16, 0x01, NO_TRIG, 0x900 },
	[PORT_U6_16550A] = { "U6_16550A", 64, 64, 0x81, NO_TRIG, 0x900 },
	[PORT_TEGRA] = { "Tegra", 32, 8, 0x51, TRIG(1, 4, 8, 14), 0x2100 },
	[PORT_XR17D15X] = { "XR17D15X", 64, 64, 0x81, NO_TRIG, 0xF00 },
	[PORT_LPC3220] = { "LPC3220", 64, 32, 0x09, NO_TRIG, 0x100 },
	[PORT_8250_CIR] = { "CIR port", 0, 0, 0x00, NO_TRIG, 0 },
	[PORT_XR17V35X] = { "XR17V35X", 256, 256, 0xF1, NO_TRIG, 0xF00 },
	[PORT_BRCM_TRUMANAGE] = { "TruManage", 1, 1024, 0x00, NO_TRIG, 0x4000 },
	[PORT_ALTR_16550_F32] = { "Altera 16550 FIFO32", 32, 32, 0x81, NO_TRIG, 0x900 },
	[PORT_ALTR_16550_F64] = { "Altera 16550 FIFO64", 64, 64, 0x81, NO_TRIG, 0x900 },
	[PORT_ALTR_16550_F128] = { "Altera 16550 FIFO128", 128, 128, 0x81, NO_TRIG, 0x900 },
	[PORT_RT2880] = { "Palmchip BK-3103", 16, 16, 0x81, TRIG(1, 4, 8, 14), 0x100 },
	[PORT_16550A_FSL64] = { "16550A_FSL64", 64, 63, 0xA1, NO_TRIG, 0x100 },
};

// Every index into uart_config must be below this; port->type can come from a board driver, so
// start-up checks it first.
#define NR_TYPES (PORT_MAX_8250 + 1)

// ---- register access -------------------------------------------------------------------------

static unsigned int hub6_serial_in(struct uart_port *p, int offset)
{
	// Hub6 boards share an index and data pair: the register number goes to iobase, the value
	// passes through iobase + 1. The two accesses belong together, so another access to the same
	// pair must not come between them. hub6 counts from 1, hence the subtraction.
	offset = offset << p->regshift;
	outb((u8)(p->hub6 - 1 + offset), (u16)p->iobase);
	return inb((u16)(p->iobase + 1));
}

static void hub6_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	outb((u8)(p->hub6 - 1 + offset), (u16)p->iobase);
	outb((u8)value, (u16)(p->iobase + 1));
}

static unsigned int mem_serial_in(struct uart_port *p, int offset)
{
	// regshift spreads the registers out: with a shift of 2, register 5 (LSR) is found at byte 20.
	offset = offset << p->regshift;
	return readb(p->membase + offset);
}

static void mem_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	writeb((u8)value, p->membase + offset);
}

static unsigned int mem32_serial_in(struct uart_port *p, int offset)
{
	// The registers are accessed as whole 32-bit words, for buses that do not take byte accesses.
	// Callers cut the result down to the byte they need.
	offset = offset << p->regshift;
	return readl(p->membase + offset);
}

static void mem32_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	writel((u32)value, p->membase + offset);
}

static unsigned int mem32be_serial_in(struct uart_port *p, int offset)
{
	// Same layout as mem32, with the word in big-endian order whatever the CPU's own order is.
	offset = offset << p->regshift;
	return ioread32be(p->membase + offset);
}

static void mem32be_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	iowrite32be((u32)value, p->membase + offset);
}

static unsigned int io_serial_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	return inb((u16)(p->iobase + (unsigned long)offset));
}

static void io_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	outb((u8)value, (u16)(p->iobase + (unsigned long)offset));
}

static int default_serial_dl_read(struct uart_8250_port *up)
{
	// The latch shares its addresses with the data and interrupt-enable registers. The caller must
	// have set DLAB (or the chip's own bank) in LCR, otherwise this read takes a received byte.
	return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
}

static void default_serial_dl_write(struct uart_8250_port *up, int value)
{
	// Low byte, then high byte: a divisor of 384 is written as 0x80 and 0x01, which is 300 baud at
	// a clock of 1843200. The caller selects the latch beforehand and restores LCR afterwards.
	serial_out(up, UART_DLL, value & 0xff);
	serial_out(up, UART_DLM, value >> 8 & 0xff);
}

static void set_io_from_upio(struct uart_port *p)
{
	struct uart_8250_port *up = up_to_u8250p(p);

	// The latch accessors are reset along with the register accessors, so a driver with its own
	// dl_read or dl_write has to install them after this call.
	up->dl_read = default_serial_dl_read;
	up->dl_write = default_serial_dl_write;
	switch (p->iotype) {
	case UPIO_HUB6:
		p->serial_in = hub6_serial_in;
		p->serial_out = hub6_serial_out;
		break;
	case UPIO_MEM:
		p->serial_in = mem_serial_in;
		p->serial_out = mem_serial_out;
		break;
	case UPIO_MEM32:
		p->serial_in = mem32_serial_in;
		p->serial_out = mem32_serial_out;
		break;
	case UPIO_MEM32BE:
		p->serial_in = mem32be_serial_in;
		p->serial_out = mem32be_serial_out;
		break;
	// UPIO_PORT has no case of its own and is served here.
	default:
		p->serial_in = io_serial_in;
		p->serial_out = io_serial_out;
		break;
	}
	// Remembers which access type the accessors were chosen for. Start-up and config_port compare
	// it with iotype and come back here when the type was changed in between.
	up->cur_iotype = p->iotype;
	// This overwrites any earlier handler, which is why config_port installs the Exar handler only
	// after it may have called this function.
	p->handle_irq = serial8250_default_handle_irq;
}

void serial8250_set_defaults(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	// A fixed type does not go through detection, so its sizes and capabilities have to come from
	// the table. Values that the registering driver already set to something other than zero are
	// kept.
	if (port->flags & UPF_FIXED_TYPE && port->type < NR_TYPES) {
		unsigned int type = port->type;

		if (!port->fifosize)
			port->fifosize = uart_config[type].fifo_size;
		if (!up->tx_loadsz)
			up->tx_loadsz = uart_config[type].tx_loadsz;
		if (!up->capabilities)
			up->capabilities = (unsigned short)uart_config[type].flags;
	}
	set_io_from_upio(port);
	// Only hooks left empty are filled, so a platform can bring its own transfer routines.
	if (up->dma) {
		if (!up->dma->tx_dma)
			up->dma->tx_dma = serial8250_tx_dma;
		if (!up->dma->rx_dma)
			up->dma->rx_dma = serial8250_rx_dma;
	}
}

// The poll period in ticks: half the port's time for a FIFO-full, less two, at least one.
unsigned int serial8250_poll_period(struct uart_port *port)
{
	int t = (int)port->timeout;

	// A timeout of 20 ticks polls every 8; 7 gives 3 - 2 = 1. At 6 or less the formula would reach
	// 1 or fall to zero and below, so 1 is used directly.
	return t > 6 ? (unsigned int)((t >> 1) - 2) : 1;
}

void serial8250_rpm_get(struct uart_8250_port *p)
{
	// Does nothing for ports without runtime power management, so callers need not ask. Each call
	// must be matched by serial8250_rpm_put, on error paths too.
	if (!(p->capabilities & UART_CAP_RPM))
		return;
	pm_runtime_get_sync(p->port.dev);
}

void serial8250_rpm_put(struct uart_8250_port *p)
{
	if (!(p->capabilities & UART_CAP_RPM))
		return;
	// The device is not suspended at once: the last-busy mark starts the autosuspend delay, which
	// spares the chip a power cycle between two nearby accesses.
	pm_runtime_mark_last_busy(p->port.dev);
	pm_runtime_put_autosuspend(p->port.dev);
}

static void serial8250_rpm_get_tx(struct uart_8250_port *p)
{
	if (!(p->capabilities & UART_CAP_RPM))
		return;
	// One reference covers a whole transmission, however often start_tx is called meanwhile. The
	// exchange tells the first caller (old value 0), which takes the reference, from the rest.
	if (__atomic_exchange_n(&p->rpm_tx_active, 1, __ATOMIC_SEQ_CST))
		return;
	pm_runtime_get_sync(p->port.dev);
}

static void serial8250_rpm_put_tx(struct uart_8250_port *p)
{
	if (!(p->capabilities & UART_CAP_RPM))
		return;
	// Drops the reference only if one was taken, so a stop without a preceding start leaves the
	// count balanced.
	if (!__atomic_exchange_n(&p->rpm_tx_active, 0, __ATOMIC_SEQ_CST))
		return;
	pm_runtime_mark_last_busy(p->port.dev);
	pm_runtime_put_autosuspend(p->port.dev);
}

static void serial8250_clear_fifos(struct uart_8250_port *p)
{
	if (p->capabilities & UART_CAP_FIFO) {
		// The FIFOs are enabled before they are cleared, because a 16550 ignores the other FCR
		// bits while the enable bit is off. The last write leaves the FIFOs disabled; a caller
		// that wants them must write up->fcr again.
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p)
{
	serial8250_clear_fifos(p);
	serial_out(p, UART_FCR, p->fcr);
}

// The 16C950's indexed control registers.
static void serial_icr_write(struct uart_8250_port *up, int offset, int value)
{
	// The scratch register holds the index of the control register and UART_ICR carries its value.
	// The two writes must not be separated by another use of the scratch register.
	serial_out(up, UART_SCR, offset);
	serial_out(up, UART_ICR, value);
}

static unsigned int serial_icr_read(struct uart_8250_port *up, int offset)
{
	unsigned int value;

	// Indexed registers can be read only while ICRRD is set in ACR. The bit is not put into
	// up->acr, so the last write restores the register to the state the driver has recorded.
	serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
	serial_out(up, UART_SCR, offset);
	value = (unsigned int)serial_in(up, UART_ICR);
	serial_icr_write(up, UART_ACR, up->acr);
	return value;
}

// The RSA board's mode register sits below the UART; it keeps its high-speed bit while powered.
bool serial8250_enable_rsa(struct uart_8250_port *up)
{
	int mode = serial_in(up, UART_RSA_MSR);

	// The bit is read back after setting it: if it does not stick there is no RSA board, the clock
	// stays as it was and the result is false. Autoconfiguration uses this as its presence test.
	// Called with the port lock held.
	if (!(mode & UART_RSA_MSR_FIFO)) {
		serial_out(up, UART_RSA_MSR, mode | UART_RSA_MSR_FIFO);
		mode = serial_in(up, UART_RSA_MSR);
	}
	if (mode & UART_RSA_MSR_FIFO)
		up->port.uartclk = 921600 * 16;
	return mode & UART_RSA_MSR_FIFO;
}

static void disable_rsa(struct uart_8250_port *up)
{
	unsigned long flags;
	int mode;

	// Takes the port lock itself, so the caller must not hold it. Nothing is done unless the port
	// really runs on the fast clock.
	if (up->port.type != PORT_RSA || up->port.uartclk != 921600 * 16)
		return;
	spin_lock_irqsave(&up->port.lock, flags);
	mode = serial_in(up, UART_RSA_MSR);
	if (mode & UART_RSA_MSR_FIFO) {
		serial_out(up, UART_RSA_MSR, mode & ~UART_RSA_MSR_FIFO);
		mode = serial_in(up, UART_RSA_MSR);
	}
	// The clock follows what the board reports. If the bit cannot be cleared, the fast clock still
	// applies and uartclk must keep saying so.
	if (!(mode & UART_RSA_MSR_FIFO))
		up->port.uartclk = 1843200;
	spin_unlock_irqrestore(&up->port.lock, flags);
}

// ---- autoconfiguration ---------------------------------------------------------------------

// Counts the FIFO by looping 256 bytes back into it at the fastest rate.
static unsigned int size_fifo(struct uart_8250_port *up)
{
	// The port lock is held throughout, including the 20 ms delay, so callers try the quicker
	// tests first. The line must be idle, because what is in the FIFOs is thrown away.
	unsigned char old_fcr, old_mcr, old_lcr;
	int old_dl;
	unsigned int count;

	old_lcr = (unsigned char)serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, 0);
	old_fcr = (unsigned char)serial_in(up, UART_FCR);
	old_mcr = (unsigned char)serial_in(up, UART_MCR);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	// With loop-back on, the test bytes stay inside the chip and do not reach whatever is
	// connected.
	serial_out(up, UART_MCR, UART_MCR_LOOP);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	old_dl = serial_dl_read(up);
	// Divisor 1 is the shortest byte time. At a clock of 1843200, 64 bytes of 10 bits take about
	// 5.6 ms, well inside the delay below.
	serial_dl_write(up, 0x0001);
	serial_out(up, UART_LCR, 0x03);
	// The bytes are written without asking for room: what exceeds the FIFO is lost, and that loss
	// is what makes the count equal the depth.
	for (count = 0; count < 256; count++)
		serial_out(up, UART_TX, (int)count);
	mdelay(20);
	// The limit of 256 ends the loop on a chip whose data-ready bit stays on.
	for (count = 0; (serial_in(up, UART_LSR) & UART_LSR_DR) && (count < 256); count++)
		serial_in(up, UART_RX);
	serial_out(up, UART_FCR, old_fcr);
	serial_out(up, UART_MCR, old_mcr);
	// The divisor must go back while the latch is still selected; only then may the old LCR
	// return.
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_dl_write(up, old_dl);
	serial_out(up, UART_LCR, old_lcr);
	return count;
}

// With the latch zeroed, some parts read back an identification instead of the divisor.
static unsigned int autoconfig_read_divisor_id(struct uart_8250_port *p)
{
	unsigned char old_lcr;
	unsigned int id, old_dl;

	// Runs under the port lock and leaves divisor and LCR as found. On a chip without such an
	// identification the latch simply reads back 0, so callers compare against known values.
	old_lcr = (unsigned char)serial_in(p, UART_LCR);
	serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);
	old_dl = (unsigned int)serial_dl_read(p);
	serial_dl_write(p, 0);
	id = (unsigned int)serial_dl_read(p);
	serial_dl_write(p, (int)old_dl);
	serial_out(p, UART_LCR, old_lcr);
	return id;
}

// A chip with an enhanced feature register: 16C950, XR16850, ST16654 or ST16650V2.
static void autoconfig_has_efr(struct uart_8250_port *up)
{
	unsigned int id1, id2, id3, rev;

	up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
	// serial_icr_read writes up->acr back to the chip, so the recorded value has to be valid
	// before the first indexed read.
	up->acr = 0;
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	// ECB unlocks the enhanced registers, and EFR itself is reachable only with LCR at the mode B
	// value. LCR then returns to 0, because the indexed access below needs the ordinary register
	// bank.
	serial_out(up, UART_EFR, UART_EFR_ECB);
	serial_out(up, UART_LCR, 0x00);
	id1 = serial_icr_read(up, UART_ID1);
	id2 = serial_icr_read(up, UART_ID2);
	id3 = serial_icr_read(up, UART_ID3);
	rev = serial_icr_read(up, UART_REV);
	// The identification registers read 0x16, 0xC9 and then 0x50, 0x52 or 0x54 for the members of
	// the 16C950 family. All three must agree.
	if (id1 == 0x16 && id2 == 0xC9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
		up->port.type = PORT_16C950;
		// Revision A of the 16C952 cannot take a divisor with a zero low byte.
		if (id3 == 0x52 && rev == 0x01)
			up->bugs |= UART_BUG_QUOT;
		return;
	}
	// The high byte names the chip: a latch that reads 0x1004 gives 0x10 and so PORT_16850.
	id1 = autoconfig_read_divisor_id(up);
	id2 = id1 >> 8;
	if (id2 == 0x10 || id2 == 0x12 || id2 == 0x14) {
		up->port.type = PORT_16850;
		return;
	}
	// What is left differs only in FIFO depth: 64 bytes make an ST16654, and any other count is
	// taken as an ST16650V2.
	if (size_fifo(up) == 64)
		up->port.type = PORT_16654;
	else
		up->port.type = PORT_16650V2;
}

static void autoconfig_8250(struct uart_8250_port *up)
{
	unsigned char scratch, status1, status2;

	// Reached when IIR shows no FIFO. The 8250 lacks the scratch register that the 16450 has, so
	// the type is decided by whether that register keeps a value.
	up->port.type = PORT_8250;
	scratch = (unsigned char)serial_in(up, UART_SCR);
	// 0xa5 and 0x5a are complements, so each bit has to hold both a 0 and a 1. A stuck bit or a
	// bus that merely repeats one value fails one of the two.
	serial_out(up, UART_SCR, 0xa5);
	status1 = (unsigned char)serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, 0x5a);
	status2 = (unsigned char)serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, scratch);
	if (status1 == 0xa5 && status2 == 0x5a)
		up->port.type = PORT_16450;
}

// A true result sends the chip past the enhanced branch and on to the remaining 16550A tests. The
// latch is compared first, so the slow FIFO count runs only for a chip with the matching
// identification.
static bool broken_efr(struct uart_8250_port *up)
{
	// Some Exar parts answer the EFR probe but have no enhanced features: a divisor
	// identification of 0x0201 and a 16-byte FIFO give them away.
	return autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16;
}

// Tells the members of the 16550A family apart.
static void autoconfig_16550a(struct uart_8250_port *up)
{
	unsigned char status1, status2;
	unsigned int iersave;

	// The default that stands if no test below matches. The tests run in a fixed order and the
	// first match returns, so a new one must go where no earlier test claims its chip and its
	// register writes do no harm to later ones.
	up->port.type = PORT_16550A;
	// The capability bits set in this function should agree with the type's row in uart_config:
	// autoconfig compares the two and warns when they differ.
	up->capabilities |= UART_CAP_FIFO;

	if (up->port.flags & UPF_EXAR_EFR) {
		status1 = (unsigned char)serial_in(up, UART_EXAR_DVID);
		// A device identification not listed here falls through to the general tests. The second
		// UPF_EXAR_EFR check near the end then gives the part the older XR17D15X type.
		if (status1 == 0x82 || status1 == 0x84 || status1 == 0x88) {
			up->port.type = PORT_XR17V35X;
			up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
			return;
		}
	}

	// EFR readable under LCR 0x80 only: a Startech ST16C650, or a Freescale 64-byte part.
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	if (serial_in(up, UART_EFR) == 0) {
		// Tells a real register from one that just reads as zero: if the pattern leaves something
		// behind, this is an EFR.
		serial_out(up, UART_EFR, 0xA8);
		if (serial_in(up, UART_EFR) != 0) {
			up->port.type = PORT_16650;
			up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
		} else {
			serial_out(up, UART_LCR, 0);
			// Asks for the 64-byte mode and looks at the top three bits of IIR. 7 means that both
			// FIFO bits and the 64-byte bit are set.
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
			status1 = (unsigned char)(serial_in(up, UART_IIR) >> 5);
			serial_out(up, UART_FCR, 0);
			serial_out(up, UART_LCR, 0);
			if (status1 == 7)
				up->port.type = PORT_16550A_FSL64;
		}
		// Clears the test pattern. The return applies to unmatched chips too, which stay plain
		// 16550A without running the later tests.
		serial_out(up, UART_EFR, 0);
		return;
	}

	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	// autoconfig wrote 0 to EFR before coming here, so a chip that has the register reads 0 under
	// mode B. Other chips show something else at this address, such as the FIFO bits of IIR.
	if (serial_in(up, UART_EFR) == 0 && !broken_efr(up)) {
		autoconfig_has_efr(up);
		return;
	}

	// National Semiconductor parts switch to bank 2 with LCR 0xE0, where register 2 mirrors
	// MCR's loop-back bit.
	serial_out(up, UART_LCR, 0);
	status1 = (unsigned char)serial_in(up, UART_MCR);
	serial_out(up, UART_LCR, UART_NSC_BANK2);
	status2 = (unsigned char)serial_in(up, 0x02);
	// Equal loop bits may be a coincidence, so this is just the first half of the test. The second
	// half flips the bit in MCR and looks whether the mirror in bank 2 follows.
	if (!((status2 ^ status1) & UART_MCR_LOOP)) {
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, status1 ^ UART_MCR_LOOP);
		serial_out(up, UART_LCR, UART_NSC_BANK2);
		status2 = (unsigned char)serial_in(up, 0x02);
		serial_out(up, UART_LCR, 0);
		// MCR is restored before the result is judged, so a chip that fails the test is not left
		// in loop-back.
		serial_out(up, UART_MCR, status1);
		if ((status2 ^ status1) & UART_MCR_LOOP) {
			unsigned short quot;

			serial_out(up, UART_LCR, UART_NSC_BANK2);
			// The clock is about to become eight times faster, from 1843200 to 14745600, so the
			// divisor grows by the same factor: 12 becomes 96 and the line stays at 9600 baud.
			// This keeps a running console readable.
			quot = (unsigned short)(serial_dl_read(up) << 3);
			status1 = (unsigned char)serial_in(up, 0x04);
			// A part already in the fast mode was set up earlier with a divisor to match. Scaling
			// it again would slow the line down eightfold.
			if ((status1 & 0x30) != 0x10) {
				serial_out(up, 0x04, (status1 & 0x4F) | 0x10);
				serial_dl_write(up, quot);
			}
			serial_out(up, UART_LCR, 0);
			up->port.uartclk = 921600 * 16;
			up->port.type = PORT_NS16550A;
			up->capabilities |= UART_CAP_NSC;
			return;
		}
	}

	// The TI 16750 shows its 64-byte FIFO in IIR only with DLAB set.
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status1 = (unsigned char)(serial_in(up, UART_IIR) >> 5);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status2 = (unsigned char)(serial_in(up, UART_IIR) >> 5);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	// 6 is binary 110: both FIFO bits without the 64-byte bit. With DLAB set the same request
	// gives 111. Only a chip that shows this difference is a 16750.
	if (status1 == 6 && status2 == 7) {
		up->port.type = PORT_16750;
		up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
		return;
	}

	// The XScale's unit-enable bit is the only IER bit above the four a 16550A keeps.
	iersave = (unsigned int)serial_in(up, UART_IER);
	// The bit has to clear and then set again. One reading would not do, since a stuck bit passes
	// half of the test.
	serial_out(up, UART_IER, (int)(iersave & ~UART_IER_UUE));
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, (int)(iersave | UART_IER_UUE));
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			// IER is not put back on this path because the unit needs UUE to work; autoconfig
			// later writes exactly that bit.
			up->port.type = PORT_XSCALE;
			up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
			return;
		}
	}
	// Undoes the probing for chips that turned out not to be an XScale.
	serial_out(up, UART_IER, (int)iersave);

	if (up->port.flags & UPF_EXAR_EFR) {
		up->port.type = PORT_XR17D15X;
		up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
		return;
	}
	// Left to the end because counting the FIFO takes at least 20 ms. A 64-byte FIFO that none of
	// the earlier tests explained makes the chip a U6_16550A.
	if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
		up->port.type = PORT_U6_16550A;
		up->capabilities |= UART_CAP_AFE;
	}
}

static void autoconfig(struct uart_8250_port *up)
{
	unsigned char status1, scratch, scratch2, scratch3;
	unsigned char save_lcr, save_mcr;
	struct uart_port *port = &up->port;
	unsigned long flags;
	unsigned int old_capabilities;

	// Without any address there is nothing to probe, and the type stays as the caller left it.
	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	// Held until the chip is quiet again: the probing switches register banks and uses loop-back,
	// and an interrupt handler in between would read the wrong registers.
	spin_lock_irqsave(&port->lock, flags);
	up->capabilities = 0;
	up->bugs = 0;

	if (!(port->flags & UPF_BUGGY_UART)) {
		// Something that does not keep the interrupt-enable bits it is given is no UART;
		// the write to port 0x80 drives the bus away from what was just written, so that a
		// floating bus cannot echo it.
		scratch = (unsigned char)serial_in(up, UART_IER);
		// Both extremes are tried: the low four bits must read 0 after writing 0 and 0x0F after
		// writing 0x0F. The upper bits are masked out, as some chips use them for other things.
		serial_out(up, UART_IER, 0);
		outb(0xff, 0x080);
		scratch2 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
		serial_out(up, UART_IER, 0x0F);
		outb(0, 0x080);
		scratch3 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
		serial_out(up, UART_IER, scratch);
		// The type is not touched on this exit or on the loop-back one below, so a port that came
		// in as PORT_UNKNOWN stays unknown and config_port gives its resources back.
		if (scratch2 != 0 || scratch3 != 0x0F) {
			spin_unlock_irqrestore(&port->lock, flags);
			return;
		}
	}

	save_mcr = (unsigned char)serial_in(up, UART_MCR);
	save_lcr = (unsigned char)serial_in(up, UART_LCR);

	// Loop-back: the modem inputs must follow the outputs.
	if (!(port->flags & UPF_SKIP_TEST)) {
		// 0x0A sets RTS and OUT2. In loop-back RTS appears as CTS (0x10) and OUT2 as carrier
		// detect (0x80), which gives the 0x90 expected below.
		serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
		status1 = (unsigned char)(serial_in(up, UART_MSR) & 0xF0);
		serial_out(up, UART_MCR, save_mcr);
		if (status1 != 0x90) {
			spin_unlock_irqrestore(&port->lock, flags);
			return;
		}
	}

	// A stale EFR would hide the FIFO bits of IIR on the enhanced parts.
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, 0);
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	// The top two bits of IIR show the FIFO state after it was enabled: 0 is a chip without FIFO,
	// 2 a 16550, 3 the 16550A family. 1 belongs to no known chip.
	scratch = (unsigned char)(serial_in(up, UART_IIR) >> 6);
	switch (scratch) {
	case 0:
		autoconfig_8250(up);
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

	// The RSA registers are touched only if the port was marked for that probe, since they lie
	// outside the UART's own range.
	if (port->type == PORT_16550A && up->probe & UART_PROBE_RSA && serial8250_enable_rsa(up))
		port->type = PORT_RSA;

	serial_out(up, UART_LCR, save_lcr);

	// What the tests found is kept just for the comparison at the end; from here on the table's
	// values count.
	old_capabilities = up->capabilities;
	port->fifosize = uart_config[port->type].fifo_size;
	up->capabilities = (unsigned short)uart_config[port->type].flags;
	up->tx_loadsz = uart_config[port->type].tx_loadsz;

	if (port->type != PORT_UNKNOWN) {
		if (port->type == PORT_RSA)
			serial_out(up, UART_RSA_FRR, 0);
		// Back to a quiet state, keeping the console's DTR/RTS.
		serial_out(up, UART_MCR, save_mcr);
		serial8250_clear_fifos(up);
		serial_in(up, UART_RX);
		// Clearing IER completely would switch off an XScale UART, so its unit-enable bit has to
		// survive.
		if (up->capabilities & UART_CAP_UUE)
			serial_out(up, UART_IER, UART_IER_UUE);
		else
			serial_out(up, UART_IER, 0);
	}
	spin_unlock_irqrestore(&port->lock, flags);

	// Printed after the lock is released, because the message may go out through this very port,
	// whose console output takes the same lock.
	if (port->type != PORT_UNKNOWN && up->capabilities != old_capabilities)
		pr_warn("ttyS%d: detected caps %08x should be %08x\n", (int)port->minor - 64,
			old_capabilities, up->capabilities);
}

// Which interrupt line the port raises: enable every source and let the line show itself.
static void autoconfig_irq(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned char save_mcr, save_ier;
	unsigned char save_ICP = 0;
	unsigned int ICP = 0;
	unsigned long irqs;
	int irq;

	if (port->flags & UPF_FOURPORT) {
		// The board's interrupt control port lies at the end of its 32-port block: an iobase of
		// 0x1a0 gives 0x1bf.
		ICP = (unsigned int)((port->iobase & 0xfe0) | 0x1f);
		save_ICP = inb_p((u16)ICP);
		outb_p(0x80, (u16)ICP);
		inb_p((u16)ICP);
	}
	// An empty probe run first, so that interrupts already pending are not mistaken for the
	// port's.
	probe_irq_off(probe_irq_on());
	save_mcr = (unsigned char)serial_in(up, UART_MCR);
	save_ier = (unsigned char)serial_in(up, UART_IER);
	serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
	irqs = probe_irq_on();
	serial_out(up, UART_MCR, 0);
	udelay(10);
	// On ordinary PC ports OUT2 connects the interrupt to the bus, so without it no interrupt
	// would be seen. A four-port board has its own control port for that.
	if (port->flags & UPF_FOURPORT)
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
	else
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
	serial_out(up, UART_IER, 0x0f);
	// Reading these registers clears old causes. The byte sent next then produces a fresh transmit
	// interrupt for the probe to catch.
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	serial_out(up, UART_TX, 0xFF);
	udelay(20);
	irq = probe_irq_off(irqs);
	serial_out(up, UART_MCR, save_mcr);
	serial_out(up, UART_IER, save_ier);
	if (port->flags & UPF_FOURPORT)
		outb_p(save_ICP, (u16)ICP);
	// The probe returns 0 for no interrupt and a negative number for several candidates. Both
	// become 0, which stands for a port without an interrupt line.
	port->irq = irq > 0 ? (unsigned int)irq : 0;
}

// ---- the data path ---------------------------------------------------------------------------

static inline void __stop_tx(struct uart_8250_port *p)
{
	// The test keeps the power reference in balance and saves a register write when transmission
	// is already stopped. up->ier is the driver's copy of IER, and both change together under the
	// port lock.
	if (p->ier & UART_IER_THRI) {
		p->ier &= ~UART_IER_THRI;
		serial_out(p, UART_IER, p->ier);
		serial8250_rpm_put_tx(p);
	}
}

static void serial8250_stop_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	serial8250_rpm_get(up);
	__stop_tx(up);
	// The 16C950 stops its transmitter at once, not after the FIFO.
	if (port->type == PORT_16C950) {
		// Recorded in up->acr, so that start_tx knows the transmitter was disabled and turns it on
		// again.
		up->acr |= UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
	serial8250_rpm_put(up);
}

static void serial8250_start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// A return of 0 from tx_dma means that DMA has taken over the data. Any other value falls back
	// to the transmit interrupt.
	if (up->dma && !up->dma->tx_dma(up))
		return;
	serial8250_rpm_get_tx(up);
	// With THRI already on, the interrupt path is emptying the buffer and there is nothing to
	// start.
	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_port_out_sync(up, UART_IER, up->ier);
		serial8250_chain_watch(up);
		// Such a chip raises no interrupt for a transmitter that is already empty, so the first
		// load is done here. Without it the data would sit in the buffer.
		if (up->bugs & UART_BUG_TXEN) {
			unsigned char lsr = (unsigned char)serial_in(up, UART_LSR);

			// Reading LSR clears its error bits. They are saved for rx_chars, which merges them
			// into the next status it handles.
			up->lsr_saved_flags |= (unsigned char)(lsr & UART_LSR_BRK_ERROR_BITS);
			if (lsr & UART_LSR_THRE)
				serial8250_tx_chars(up);
		}
	}
	if (port->type == PORT_16C950 && up->acr & UART_ACR_TXDIS) {
		up->acr &= ~UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
}

static void serial8250_throttle(struct uart_port *port)
{
	if (port->throttle)
		port->throttle(port);
}

static void serial8250_unthrottle(struct uart_port *port)
{
	if (port->unthrottle)
		port->unthrottle(port);
}

static void serial8250_stop_rx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	serial8250_rpm_get(up);
	// Both the receive interrupt and the line-status interrupt go, since errors are of no interest
	// once reception has stopped.
	up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
	up->port.read_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
	serial8250_rpm_put(up);
}

static void serial8250_enable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// Without modem status lines the interrupt would report noise or nothing, so it stays off.
	if (up->bugs & UART_BUG_NOMSR)
		return;
	up->ier |= UART_IER_MSI;
	serial8250_rpm_get(up);
	serial_out(up, UART_IER, up->ier);
	serial8250_rpm_put(up);
}

// Takes the LSR value that the caller has read, because reading it again would lose the error
// bits. Returns the last LSR read, from which the caller decides on transmitting. The port lock
// must be held.
unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr)
{
	struct uart_port *port = &up->port;
	unsigned char ch;
	// Limits one call to 256 characters, so that a chip with a stuck data-ready bit cannot hold
	// the CPU here.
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

		// Adds error bits that other readers of LSR took from the chip, and clears them so that
		// they are reported once.
		lsr |= up->lsr_saved_flags;
		up->lsr_saved_flags = 0;

		if (unlikely(lsr & UART_LSR_BRK_ERROR_BITS)) {
			if (lsr & UART_LSR_BI) {
				// A break also looks like a framing or parity error to the chip, so those bits are
				// dropped and only the break is counted.
				lsr &= ~(UART_LSR_FE | UART_LSR_PE);
				port->icount.brk++;
				if (port->handle_break)
					port->handle_break(port);
				if (uart_handle_break(port))
					goto ignore_char;
			} else if (lsr & UART_LSR_PE)
				port->icount.parity++;
			else if (lsr & UART_LSR_FE)
				port->icount.frame++;
			// Outside the chain above, because an overrun concerns lost bytes and can come
			// together with any of the other errors.
			if (lsr & UART_LSR_OE)
				port->icount.overrun++;

			// Errors that the terminal settings did not ask for are dropped after counting.
			// Without INPCK a parity error raises icount.parity, yet the character is delivered as
			// TTY_NORMAL.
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
		// Also reached by characters consumed as break or SysRq, so the loop always continues with
		// a fresh status.
		lsr = (unsigned char)serial_in(up, UART_LSR);
	} while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && (--max_count > 0));

	// The port lock is held: the push only schedules the worker.
	tty_flip_buffer_push(&port->state->port);
	return lsr;
}

void serial8250_tx_chars(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct circ_buf *xmit = &port->state->xmit;
	int count;

	// A flow-control character goes first, even when output is stopped: the other side may be
	// waiting for exactly this byte.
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

	// The FIFO is known to be empty when this runs, so a full load goes out without checking for
	// room: 16 bytes on a 16550A.
	count = (int)up->tx_loadsz;
	do {
		serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
		// The mask wraps the tail to 0 at the end of the buffer, which requires UART_XMIT_SIZE to
		// be a power of two.
		xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
		port->icount.tx++;
		if (uart_circ_empty(xmit))
			break;
		// On chips with this capability the load size may exceed what the FIFO takes at the
		// moment, so the loop goes on only while the transmitter reports itself completely empty.
		if ((up->capabilities & UART_CAP_HFIFO) &&
		    (serial_in(up, UART_LSR) & (UART_LSR_TEMT | UART_LSR_THRE)) != (UART_LSR_TEMT | UART_LSR_THRE))
			break;
	} while (--count > 0);

	// Writers are woken before the buffer runs dry, so that new data can arrive without a gap on
	// the line.
	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(port);
	// With runtime power management THRI stays on: one more interrupt with an empty FIFO
	// clears it and drops the transmit reference.
	if (uart_circ_empty(xmit) && !(up->capabilities & UART_CAP_RPM))
		__stop_tx(up);
}

unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int status = (unsigned int)serial_in(up, UART_MSR);

	// Reading MSR clears its delta bits. The polled console output saves the ones it saw, and they
	// are handled here as if they had just been read.
	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	// Changes are acted on only while modem interrupts are wanted and the port has its state. The
	// status itself is returned in either case, for get_mctrl.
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

	// 0 tells the caller that this port had nothing pending, which matters when several ports
	// share an interrupt line.
	if (iir & UART_IIR_NO_INT)
		return 0;
	spin_lock_irqsave(&port->lock, flags);
	status = (unsigned char)serial_in(up, UART_LSR);
	if (status & (UART_LSR_DR | UART_LSR_BI)) {
		// A result other than 0 from rx_dma means that the bytes must be fetched by register.
		// Reception comes before transmission because a full receive FIFO loses data, while a late
		// transmitter only costs time.
		if (!up->dma || up->dma->rx_dma(up, iir))
			status = serial8250_rx_chars(up, status);
	}
	serial8250_modem_status(up);
	// While DMA transmits, the transmit interrupt is not the interrupt path's to serve.
	if ((!up->dma || up->dma->tx_err) && (status & UART_LSR_THRE))
		serial8250_tx_chars(up);
	spin_unlock_irqrestore(&port->lock, flags);
	return 1;
}

int serial8250_default_handle_irq(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int iir;
	int ret;

	// The chip must be awake before IIR is read, so the reference is taken ahead of the first
	// register access.
	serial8250_rpm_get(up);
	iir = (unsigned int)serial_in(up, UART_IIR);
	ret = serial8250_handle_irq(port, iir);
	serial8250_rpm_put(up);
	return ret;
}

// Exar parts also keep an interrupt summary that must be read to acknowledge the chip.
static int exar_handle_irq(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int iir = (unsigned int)serial_in(up, UART_IIR);
	int ret = serial8250_handle_irq(port, iir);

	if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) {
		// The values are not used; the reads alone do the acknowledging, and they happen even if
		// this port had no interrupt.
		serial_in(up, UART_EXAR_INT0);
		serial_in(up, UART_EXAR_INT0 + 1);
		serial_in(up, UART_EXAR_INT0 + 2);
		serial_in(up, UART_EXAR_INT0 + 3);
	}
	return ret;
}

// The timer of a port without an interrupt line.
void serial8250_timeout(unsigned long data)
{
	struct uart_8250_port *up = (struct uart_8250_port *)data;

	// Goes through the same handler as a real interrupt, so a polled port behaves like any other.
	// The timer arms itself again each time; stopping it is up to the code that owns it.
	up->port.handle_irq(&up->port);
	mod_timer(&up->timer, jiffies + serial8250_poll_period(&up->port));
}

// For chips that do not re-raise the transmit interrupt: look for a transmitter that went empty
// unnoticed.
void serial8250_backup_timeout(unsigned long data)
{
	struct uart_8250_port *up = (struct uart_8250_port *)data;
	unsigned int iir, ier = 0, lsr;
	unsigned long flags;

	spin_lock_irqsave(&up->port.lock, flags);
	// The chip's interrupts are masked while its state is examined, and the saved value is written
	// back at the end. Without an interrupt line there is nothing to mask.
	if (up->port.irq) {
		ier = (unsigned int)serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
	}
	iir = (unsigned int)serial_in(up, UART_IIR);
	lsr = (unsigned int)serial_in(up, UART_LSR);
	up->lsr_saved_flags |= (unsigned char)(lsr & UART_LSR_BRK_ERROR_BITS);
	// The lost interrupt shows itself when all of this holds: nothing is pending, THRI is wanted,
	// data waits and the holding register is empty. IIR is then altered to read as a transmit
	// interrupt.
	if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) &&
	    (!uart_circ_empty(&up->port.state->xmit) || up->port.x_char) && (lsr & UART_LSR_THRE)) {
		iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
		iir |= UART_IIR_THRI;
	}
	if (!(iir & UART_IIR_NO_INT))
		serial8250_tx_chars(up);
	if (up->port.irq)
		serial_out(up, UART_IER, (int)ier);
	spin_unlock_irqrestore(&up->port.lock, flags);
	// The added fifth of a second keeps this timer slow, since it only backs up an interrupt that
	// normally arrives.
	mod_timer(&up->timer, jiffies + serial8250_poll_period(&up->port) + HZ / 5);
}

static unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	unsigned int lsr;

	serial8250_rpm_get(up);
	spin_lock_irqsave(&port->lock, flags);
	lsr = (unsigned int)serial_in(up, UART_LSR);
	up->lsr_saved_flags |= (unsigned char)(lsr & UART_LSR_BRK_ERROR_BITS);
	spin_unlock_irqrestore(&port->lock, flags);
	serial8250_rpm_put(up);
	// Both bits are needed: THRE says the FIFO or holding register is empty, TEMT that the last
	// byte has left the shift register as well.
	return (lsr & (UART_LSR_TEMT | UART_LSR_THRE)) == (UART_LSR_TEMT | UART_LSR_THRE) ? TIOCSER_TEMT : 0;
}

static unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int status, ret = 0;

	serial8250_rpm_get(up);
	// Goes through modem_status instead of reading MSR directly, so that delta bits cleared by the
	// read are still counted and passed on.
	status = serial8250_modem_status(up);
	serial8250_rpm_put(up);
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

// ---- line settings, start-up and shut-down ---------------------------------------------------

void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl)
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
	// The mask and the forced bits let a board fix outputs that have another use there. up->mcr
	// adds bits that the caller does not control, such as the flow-control bit from set_termios:
	// RTS and DTR (0x03) with 0x20 give 0x23 if nothing is masked or forced.
	mcr = (unsigned char)((mcr & up->mcr_mask) | up->mcr_force | up->mcr);
	serial_out(up, UART_MCR, mcr);
}

static void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	if (port->set_mctrl)
		port->set_mctrl(port, mctrl);
	else
		serial8250_do_set_mctrl(port, mctrl);
}

static void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	serial8250_rpm_get(up);
	spin_lock_irqsave(&port->lock, flags);
	// -1 starts the break and any other value ends it. The bit is kept in up->lcr, so a later
	// write of that copy does not change the state by accident.
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= ~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
	spin_unlock_irqrestore(&port->lock, flags);
	serial8250_rpm_put(up);
}

// A bounded wait for the transmitter: a dead UART costs time, never a hang.
static void wait_for_xmitr(struct uart_8250_port *up, int bits)
{
	// At most 10000 rounds with a pause of 1 µs, about 10 ms, longer than a byte takes at common
	// console speeds.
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
	if (up->port.flags & UPF_CONS_FLOW) {
		// Waits up to about a second for CTS and then sends anyway. The watchdog is touched
		// because interrupts may be off all this time.
		for (tmout = 1000000; tmout; tmout--) {
			unsigned int msr = (unsigned int)serial_in(up, UART_MSR);

			up->msr_saved_flags |= (unsigned char)(msr & UART_MSR_ANY_DELTA);
			if (msr & UART_MSR_CTS)
				break;
			udelay(1);
			touch_nmi_watchdog();
		}
	}
}

static void serial8250_set_sleep(struct uart_8250_port *p, int sleep)
{
	unsigned char lcr = 0, efr = 0;

	serial8250_rpm_get(p);
	// These parts have a sleep register of their own and need none of the IER and EFR steps below.
	if (p->port.type == PORT_XR17V35X || p->port.type == PORT_XR17D15X) {
		serial_out(p, UART_EXAR_SLEEP, sleep ? 0xff : 0);
		goto out;
	}
	if (p->capabilities & UART_CAP_SLEEP) {
		if (p->capabilities & UART_CAP_EFR) {
			lcr = (unsigned char)serial_in(p, UART_LCR);
			efr = (unsigned char)serial_in(p, UART_EFR);
			// The sleep bit in IER can be written only while ECB is set in EFR, hence the detour
			// through mode B and back to the normal bank.
			serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
			serial_out(p, UART_EFR, UART_EFR_ECB);
			serial_out(p, UART_LCR, 0);
		}
		serial_out(p, UART_IER, sleep ? UART_IERX_SLEEP : 0);
		// Undone in reverse: EFR is reachable only in mode B, so it must be restored before LCR.
		if (p->capabilities & UART_CAP_EFR) {
			serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
			serial_out(p, UART_EFR, efr);
			serial_out(p, UART_LCR, lcr);
		}
	}
out:
	serial8250_rpm_put(p);
}

void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int)
{
	// The chip knows just two states: 0 is awake and any other power state means sleep.
	serial8250_set_sleep(up_to_u8250p(port), state != 0);
}

static void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
	if (port->pm)
		port->pm(port, state, oldstate);
	else
		serial8250_do_pm(port, state, oldstate);
}

int serial8250_do_startup(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	unsigned char lsr, iir;
	bool hold_irq;
	int retval;

	if (port->type == PORT_8250_CIR)
		return -ENODEV;
	// The table is indexed with the type from here on, so this check has to come first.
	if (port->type >= NR_TYPES)
		return -ENODEV;
	if (!port->fifosize)
		port->fifosize = uart_config[port->type].fifo_size;
	if (!up->tx_loadsz)
		up->tx_loadsz = uart_config[port->type].tx_loadsz;
	if (!up->capabilities)
		up->capabilities = (unsigned short)uart_config[port->type].flags;
	// Forgets automatic flow control from the previous use; set_termios sets the bit again if it
	// is wanted.
	up->mcr = 0;
	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);

	serial8250_rpm_get(up);
	if (port->type == PORT_16C950) {
		// Wake the chip and reset it through its indexed registers.
		up->acr = 0;
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, UART_EFR_ECB);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_LCR, 0);
		serial_icr_write(up, UART_CSR, 0);
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, UART_EFR_ECB);
		serial_out(up, UART_LCR, 0);
	}
	if (port->type == PORT_RSA) {
		// Shutdown puts an RSA board back to the slow clock, so each start has to raise it again.
		if (port->uartclk != 921600 * 16) {
			spin_lock_irqsave(&port->lock, flags);
			serial8250_enable_rsa(up);
			spin_unlock_irqrestore(&port->lock, flags);
		}
		if (port->uartclk == 921600 * 16)
			serial_out(up, UART_RSA_FRR, 0);
	}

	// Start from clean FIFOs and no pending status.
	serial8250_clear_fifos(up);
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);

	// All ones is what an empty bus returns. A real LSR does not show every bit set right after it
	// was read, so the port is refused unless it is marked as having odd registers.
	if (!(port->flags & UPF_BUGGY_UART) && (serial_in(up, UART_LSR) == 0xff)) {
		pr_info_ratelimited("ttyS%d: LSR safety check engaged!\n", (int)port->line);
		retval = -ENODEV;
		goto out;
	}

	if (port->type == PORT_16850) {
		unsigned char fctr;

		// FCTR is reachable only in mode B. Its RX and TX bits choose which trigger level the next
		// write to UART_TRG sets, so the level is written twice, once for each direction.
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		fctr = (unsigned char)(serial_in(up, UART_FCTR) & ~(UART_FCTR_RX | UART_FCTR_TX));
		serial_out(up, UART_FCTR, fctr | UART_FCTR_TRGD | UART_FCTR_RX);
		serial_out(up, UART_TRG, UART_TRG_96);
		serial_out(up, UART_FCTR, fctr | UART_FCTR_TRGD | UART_FCTR_TX);
		serial_out(up, UART_TRG, UART_TRG_96);
		serial_out(up, UART_LCR, 0);
	}

	if (port->irq) {
		unsigned char iir1;

		// Does the chip raise THRE again when the interrupt is re-enabled? If not, a backup
		// timer must notice the empty transmitter.
		spin_lock_irqsave(&port->lock, flags);
		// On a shared line another port's interrupt could run the chain during the test. The
		// nosync form is used because waiting for a running handler while holding the port lock
		// could deadlock.
		if (port->irqflags & IRQF_SHARED)
			disable_irq_nosync(port->irq);
		wait_for_xmitr(up, UART_LSR_THRE);
		// The interrupt is enabled twice with the transmitter empty, and IIR is read after each. A
		// sound chip reports the interrupt both times.
		serial_port_out_sync(up, UART_IER, UART_IER_THRI);
		udelay(1);
		iir1 = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		serial_port_out_sync(up, UART_IER, UART_IER_THRI);
		udelay(1);
		iir = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		if (port->irqflags & IRQF_SHARED)
			enable_irq(port->irq);
		spin_unlock_irqrestore(&port->lock, flags);
		// The first enable raised the interrupt and the second did not: the chip signals the
		// change to empty but not the state. A port flag can force the same treatment.
		if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) || port->flags & UPF_BUG_THRE)
			up->bugs |= UART_BUG_THRE;
	}

	// Done after the THRE test, since setting up the interrupt needs to know whether the backup
	// timer is required.
	retval = up->ops->setup_irq(up);
	if (retval)
		goto out;

	// Eight data bits, and also DLAB off, so that the accesses below reach IER and the data
	// register instead of the divisor latch.
	serial_out(up, UART_LCR, UART_LCR_WLEN8);

	// The port is on its interrupt chain now: the chain's handler on another CPU would read
	// IIR during the transmit test below and take the interrupt the test looks for, marking a
	// sound chip as one that needs a kick at every transmission (which then sends into a
	// receive FIFO that is not yet read). The line is held off for the test; an interrupt
	// that comes meanwhile is replayed when it is enabled again.
	hold_irq = port->irq && !(port->flags & UPF_NO_TXEN_TEST);
	// This form waits for a running handler to finish, and that handler takes the port lock, so
	// the call must come before the lock is taken.
	if (hold_irq)
		disable_irq(port->irq);
	spin_lock_irqsave(&port->lock, flags);
	if (port->flags & UPF_FOURPORT) {
		if (!port->irq)
			port->mctrl |= TIOCM_OUT1;
	} else if (port->irq) {
		// OUT2 gates the interrupt line on PC serial ports.
		port->mctrl |= TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->mctrl);

	// Some chips raise no interrupt when THRI is enabled on an empty transmitter: they need a
	// kick at every start of transmission.
	if (!(port->flags & UPF_NO_TXEN_TEST)) {
		serial_port_out_sync(up, UART_IER, UART_IER_THRI);
		lsr = (unsigned char)serial_in(up, UART_LSR);
		iir = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		// Transmitter empty but no interrupt pending, although THRI was just enabled: the chip
		// needs the extra load in start_tx. The other branch clears a mark from an earlier start.
		if (lsr & UART_LSR_TEMT && iir & UART_IIR_NO_INT) {
			if (!(up->bugs & UART_BUG_TXEN)) {
				up->bugs |= UART_BUG_TXEN;
				pr_debug("ttyS%d - enabling bad tx status workarounds\n", (int)port->line);
			}
		} else {
			up->bugs &= ~UART_BUG_TXEN;
		}
	}
	spin_unlock_irqrestore(&port->lock, flags);
	if (hold_irq)
		enable_irq(port->irq);

	// Clears whatever the tests left pending, and the saved flags below with it, so that the first
	// user does not see errors from before the port was opened.
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;

	// Without channels the port moves its bytes by register.
	if (up->dma && serial8250_request_dma(up)) {
		pr_warn_ratelimited("ttyS%d - failed to request DMA\n", (int)port->line);
		up->dma = NULL;
	}

	// Only the receive sources start here. Modem status is added by set_termios and transmission
	// by start_tx.
	up->ier = UART_IER_RLSI | UART_IER_RDI;
	serial_out(up, UART_IER, up->ier);
	if (port->flags & UPF_FOURPORT) {
		unsigned int icp = (unsigned int)((port->iobase & 0xfe0) | 0x1f);

		// Enables the board's shared interrupt logic; the read that follows clears what was
		// pending.
		outb_p(0x80, (u16)icp);
		inb_p((u16)icp);
	}
	retval = 0;
// The successful path ends here too, so the power reference taken above is dropped exactly once.
out:
	serial8250_rpm_put(up);
	return retval;
}

static int serial8250_startup(struct uart_port *port)
{
	if (port->startup)
		return port->startup(port);
	return serial8250_do_startup(port);
}

void serial8250_do_shutdown(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	serial8250_rpm_get(up);
	spin_lock_irqsave(&port->lock, flags);
	// The copy is cleared along with the register, so that code which writes up->ier later does
	// not bring old interrupts back.
	up->ier = 0;
	serial_out(up, UART_IER, 0);
	spin_unlock_irqrestore(&port->lock, flags);

	// Comes after the interrupts are masked and outside the port lock, which is taken again for
	// the modem lines.
	serial8250_release_dma(up);

	spin_lock_irqsave(&port->lock, flags);
	if (port->flags & UPF_FOURPORT) {
		// Reset the board's interrupts; OUT1 keeps its line quiet.
		inb((u16)((port->iobase & 0xfe0) | 0x1f));
		port->mctrl |= TIOCM_OUT1;
	} else {
		// Disconnects the port from its interrupt line on PC hardware. It is recorded in
		// port->mctrl so that later writes do not connect it again.
		port->mctrl &= ~TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);

	// Ends a break that was still being sent; otherwise the line would stay in that state after
	// the port is closed.
	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);
	disable_rsa(up);
	serial_in(up, UART_RX);
	serial8250_rpm_put(up);
	// Last, when the chip can no longer raise an interrupt that would have no handler.
	up->ops->release_irq(up);
}

static void serial8250_shutdown(struct uart_port *port)
{
	if (port->shutdown)
		port->shutdown(port);
	else
		serial8250_do_shutdown(port);
}

unsigned int serial8250_get_divisor(struct uart_8250_port *up, unsigned int baud, unsigned int *frac)
{
	struct uart_port *port = &up->port;
	unsigned int quot;

	*frac = 0;
	// uartclk / baud is already 16 times the divisor, so its low four bits are the fraction. At
	// 1843200 and 100000 baud the rounded value is 18: divisor 1 and fraction 2, that is 1 2/16.
	if (port->type == PORT_XR17V35X) {
		// A 4-bit fraction of the 16× divisor.
		quot = (port->uartclk + baud / 2) / baud;
		*frac = quot & 0x0f;
		quot >>= 4;
	} else {
		quot = uart_get_divisor(port, baud);
	}
	// For chips that cannot take a zero low byte: 256 (0x100) becomes 257, a deviation of under
	// half a percent.
	if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0)
		quot++;
	return quot;
}

static void serial8250_set_divisor(struct uart_8250_port *up, unsigned int quot, unsigned int frac)
{
	// Leaves LCR with the latch or bank 2 selected. The caller must write up->lcr afterwards, or
	// the next data access goes to the divisor.
	if (up->capabilities & UART_CAP_NSC)
		serial_out(up, UART_LCR, UART_NSC_BANK2);
	else
		serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
	serial_dl_write(up, (int)quot);
	// While the latch is selected, register 2 of this chip holds the fraction instead of FCR.
	if (up->port.type == PORT_XR17V35X)
		serial_out(up, 0x2, (int)frac);
}

void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char cval;
	unsigned long flags;
	unsigned int baud, quot, frac;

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
	if (termios->c_cflag & PARENB) {
		cval |= UART_LCR_PARITY;
		// Once set, fifo_bug stays: it keeps the trigger at its lowest level and makes writes to
		// rx_trig_bytes fail.
		if (up->bugs & UART_BUG_PARITY)
			up->fifo_bug = true;
	}
	if (!(termios->c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (termios->c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;

	// The limits follow from the 16-bit divisor: with a clock of 1843200 the range is 1 to 115200
	// baud. The result may differ from what was asked for.
	baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, port->uartclk / 16);
	quot = serial8250_get_divisor(up, baud, &frac);
	// A divisor of 0 is not a usable rate, so the fastest one takes its place.
	if (!quot)
		quot = 1;

	serial8250_rpm_get(up);
	spin_lock_irqsave(&port->lock, flags);
	up->lcr = cval;

	if (up->capabilities & UART_CAP_FIFO && port->fifosize > 1) {
		// Slow lines and chips whose parity breaks deep triggers take every byte at once.
		if ((baud < 2400 && !up->dma) || up->fifo_bug) {
			up->fcr &= ~UART_FCR_R_TRIG_BITS;
			up->fcr |= UART_FCR_R_TRIG_00;
		}
	}
	// Bit 0x20 turns on the chip's automatic flow control. It is kept in up->mcr, and the
	// set_mctrl call further down carries it to the chip.
	if (up->capabilities & UART_CAP_AFE && port->fifosize >= 32) {
		up->mcr &= ~0x20;
		if (termios->c_cflag & CRTSCTS)
			up->mcr |= 0x20;
	}

	// The timeout computed here is also what serial8250_poll_period works from, so polled ports
	// adapt to the speed.
	uart_update_timeout(port, termios->c_cflag, baud);

	// read_status_mask decides which conditions rx_chars may report, ignore_status_mask which
	// characters are thrown away. Overruns are reported whatever the settings.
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
		// Overruns are ignored only when both breaks and parity errors are, which is the setting
		// for a raw stream.
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART_LSR_OE;
	}
	// Without CREAD nothing received is kept.
	if ((termios->c_cflag & CREAD) == 0)
		port->ignore_status_mask |= UART_LSR_DR;

	// Modem interrupts are needed for pulse-per-second on carrier detect, for CTS flow control,
	// and for hang-up detection when CLOCAL is off. Otherwise they would cost time for nothing.
	up->ier &= ~UART_IER_MSI;
	if (!(up->bugs & UART_BUG_NOMSR) &&
	    (port->flags & UPF_HARDPPS_CD || termios->c_cflag & CRTSCTS || !(termios->c_cflag & CLOCAL)))
		up->ier |= UART_IER_MSI;
	if (up->capabilities & UART_CAP_UUE)
		up->ier |= UART_IER_UUE;
	if (up->capabilities & UART_CAP_RTOIE)
		up->ier |= UART_IER_RTOIE;
	serial_out(up, UART_IER, up->ier);

	if (up->capabilities & UART_CAP_EFR) {
		unsigned char efr = 0;

		if (termios->c_cflag & CRTSCTS)
			efr |= UART_EFR_CTS;
		// EFR lies behind mode B. LCR needs no restoring here because set_divisor selects the
		// latch next and the final LCR follows.
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		if (port->flags & UPF_EXAR_EFR)
			serial_out(up, UART_XR_EFR, efr);
		else
			serial_out(up, UART_EFR, efr);
	}

	serial8250_set_divisor(up, quot, frac);
	// The 16750's 64-byte mode can only be set with DLAB on.
	if (port->type == PORT_16750)
		serial_out(up, UART_FCR, up->fcr);
	serial_out(up, UART_LCR, up->lcr);
	if (port->type != PORT_16750) {
		// The enable bit goes in by itself first, since the trigger bits are taken only when the
		// FIFO is already on.
		if (up->fcr & UART_FCR_ENABLE_FIFO)
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(up, UART_FCR, up->fcr);
	}
	// Written last, because up->mcr may have changed above and mctrl alone does not show it.
	serial8250_set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
	serial8250_rpm_put(up);

	// Reports the rate really set back to the user. B0 is left alone: it is a request to hang up
	// and must not be turned into a speed.
	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

static void serial8250_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old)
{
	if (port->set_termios)
		port->set_termios(port, termios, old);
	else
		serial8250_do_set_termios(port, termios, old);
}

#define N_PPS 18

static void serial8250_set_ldisc(struct uart_port *port, struct ktermios *termios)
{
	unsigned long flags;

	if (termios->c_line == N_PPS) {
		// set_termios looks at this flag, so a later change of settings does not switch off the
		// interrupt that pulse-per-second depends on.
		port->flags |= UPF_HARDPPS_CD;
		spin_lock_irqsave(&port->lock, flags);
		serial8250_enable_ms(port);
		spin_unlock_irqrestore(&port->lock, flags);
	} else {
		port->flags &= ~UPF_HARDPPS_CD;
		// Leaves the interrupt on if flow control or hang-up detection still needs it, the same
		// rule as in set_termios.
		if (!(termios->c_cflag & CRTSCTS) && termios->c_cflag & CLOCAL) {
			struct uart_8250_port *up = up_to_u8250p(port);

			spin_lock_irqsave(&port->lock, flags);
			if (!(up->bugs & UART_BUG_NOMSR)) {
				up->ier &= ~UART_IER_MSI;
				serial_out(up, UART_IER, up->ier);
			}
			spin_unlock_irqrestore(&port->lock, flags);
		}
	}
}

// ---- port type, resources, configuration -------------------------------------------------------

static const char *serial8250_type(struct uart_port *port)
{
	unsigned int type = port->type;

	// An unknown number is shown under the name of type 0 instead of reading past the table.
	if (type >= NR_TYPES)
		type = 0;
	return uart_config[type].name;
}

static unsigned int serial8250_port_size(struct uart_8250_port *pt)
{
	// A size given by the driver wins. Otherwise a standard UART has eight registers spread by
	// regshift: a shift of 2 makes 32 bytes. Request and release both compute the size here, so
	// these fields must not change in between.
	if (pt->port.mapsize)
		return (unsigned int)pt->port.mapsize;
	if (pt->port.iotype == UPIO_AU)
		return pt->port.type == PORT_RT2880 ? 0x100 : 0x1000;
	return 8U << pt->port.regshift;
}

static int serial8250_request_std_resource(struct uart_8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	struct uart_port *port = &up->port;

	switch (port->iotype) {
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_MEM:
		// Without a bus address there is no region to claim. This is a success, as the driver may
		// have mapped the registers itself.
		if (!port->mapbase)
			break;
		if (!request_mem_region(port->mapbase, size, "serial"))
			return -EBUSY;
		if (port->flags & UPF_IOREMAP) {
			port->membase = (unsigned char __iomem *)ioremap_nocache(port->mapbase, size);
			// A failed mapping gives the region back, so an error return leaves nothing claimed.
			if (!port->membase) {
				release_mem_region(port->mapbase, size);
				return -ENOMEM;
			}
		}
		break;
	case UPIO_HUB6:
	case UPIO_PORT:
		if (!request_region(port->iobase, size, "serial"))
			return -EBUSY;
		break;
	}
	return 0;
}

static void serial8250_release_std_resource(struct uart_8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	struct uart_port *port = &up->port;

	switch (port->iotype) {
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_MEM:
		if (!port->mapbase)
			break;
		// The mapping goes before the region, the reverse of the request, so that nobody else can
		// claim the addresses while they are still mapped here.
		if (port->flags & UPF_IOREMAP) {
			iounmap(port->membase);
			port->membase = NULL;
		}
		release_mem_region(port->mapbase, size);
		break;
	case UPIO_HUB6:
	case UPIO_PORT:
		release_region(port->iobase, size);
		break;
	}
}

int serial8250_request_rsa_resource(struct uart_8250_port *up)
{
	// The RSA registers are a separate block of eight, offset from the UART and scaled by the same
	// regshift. Only port I/O is supported; other access types get -EINVAL.
	unsigned long start = UART_RSA_BASE << up->port.regshift;
	unsigned int size = 8U << up->port.regshift;
	struct uart_port *port = &up->port;

	switch (port->iotype) {
	case UPIO_HUB6:
	case UPIO_PORT:
		start += port->iobase;
		if (!request_region(start, size, "serial-rsa"))
			return -EBUSY;
		return 0;
	}
	return -EINVAL;
}

void serial8250_release_rsa_resource(struct uart_8250_port *up)
{
	unsigned long offset = UART_RSA_BASE << up->port.regshift;
	unsigned int size = 8U << up->port.regshift;
	struct uart_port *port = &up->port;

	// Frees exactly what serial8250_request_rsa_resource claimed. Other access types could not
	// claim anything, so nothing happens for them.
	switch (port->iotype) {
	case UPIO_HUB6:
	case UPIO_PORT:
		release_region(port->iobase + offset, size);
		break;
	}
}

static void serial8250_release_port(struct uart_port *port)
{
	serial8250_release_std_resource(up_to_u8250p(port));
}

static int serial8250_request_port(struct uart_port *port)
{
	if (port->type == PORT_8250_CIR)
		return -ENODEV;
	return serial8250_request_std_resource(up_to_u8250p(port));
}

// ---- the receive trigger attribute -------------------------------------------------------------

static int fcr_get_rxtrig_bytes(struct uart_8250_port *up)
{
	const struct serial8250_config *conf = &uart_config[up->port.type];
	// The two trigger bits serve as the index: a 16550A with an FCR of 0x81 has them at 2, which
	// gives 8 bytes.
	unsigned int bytes = conf->rxtrig_bytes[(up->fcr & UART_FCR_R_TRIG_BITS) >> UART_FCR_R_TRIG_SHIFT];

	return bytes ? (int)bytes : -EOPNOTSUPP;
}

static int bytes_to_fcr_rxtrig(struct uart_8250_port *up, unsigned char bytes)
{
	const struct serial8250_config *conf = &uart_config[up->port.type];
	int i;

	if (!conf->rxtrig_bytes[0])
		return -EOPNOTSUPP;
	// Rounds down to the nearest level the chip offers. With 1, 4, 8 and 14, a request for 10
	// gives 8, 14 or more gives 14, and 0 gives the lowest level.
	for (i = 1; i < 4; i++)
		if (bytes < conf->rxtrig_bytes[i])
			return (i - 1) << UART_FCR_R_TRIG_SHIFT;
	return 3 << UART_FCR_R_TRIG_SHIFT;
}

// Callers hold the line's port mutex.
int serial8250_rx_trig_show(struct uart_8250_port *up)
{
	// A port without a working FIFO has no trigger level to show, whatever its FCR copy says.
	if (!(up->capabilities & UART_CAP_FIFO) || up->port.fifosize <= 1)
		return -EINVAL;
	return fcr_get_rxtrig_bytes(up);
}

int serial8250_rx_trig_store(struct uart_8250_port *up, const char *buf, size_t count)
{
	unsigned char bytes;
	int ret, rxtrig;

	if (!count)
		return -EINVAL;
	ret = kstrtou8(buf, 10, &bytes);
	if (ret < 0)
		return ret;
	// A chip whose FIFO misbehaves with parity must stay at the lowest trigger, so a change is
	// refused.
	if (!(up->capabilities & UART_CAP_FIFO) || up->port.fifosize <= 1 || up->fifo_bug)
		return -EINVAL;
	rxtrig = bytes_to_fcr_rxtrig(up, bytes);
	if (rxtrig < 0)
		return rxtrig;
	// The FIFOs are emptied and switched off before the new level is written, so bytes waiting in
	// them are lost.
	serial8250_clear_fifos(up);
	up->fcr &= ~UART_FCR_R_TRIG_BITS;
	// Stored in up->fcr, which set_termios writes to the chip, so the chosen level outlasts a
	// change of line settings unless a slow speed lowers it.
	up->fcr |= (unsigned char)rxtrig;
	serial_out(up, UART_FCR, up->fcr);
	return (int)count;
}

static struct uart_8250_port *dev_to_8250(struct device *dev, struct mutex **m)
{
	// The device's driver data is the tty_port embedded in the uart_state. The mutex is handed
	// back even when the line has no port, so callers can lock first and then test for NULL.
	struct tty_port *tport = (struct tty_port *)dev_get_drvdata(dev);
	struct uart_state *state = container_of(tport, struct uart_state, port);

	*m = &tport->mutex;
	return state->uart_port ? up_to_u8250p(state->uart_port) : NULL;
}

static ssize_t rx_trig_bytes_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct mutex *m;
	struct uart_8250_port *up = dev_to_8250(dev, &m);
	int ret = -EINVAL;

	mutex_lock(m);
	if (up)
		ret = serial8250_rx_trig_show(up);
	mutex_unlock(m);
	// Errors are returned as they are, so a read of the attribute fails instead of printing a
	// negative number.
	if (ret < 0)
		return ret;
	return snprintf(buf, PAGE_SIZE, "%d\n", ret);
}

static ssize_t rx_trig_bytes_store(struct device *dev, struct device_attribute *, const char *buf,
				   size_t count)
{
	struct mutex *m;
	struct uart_8250_port *up = dev_to_8250(dev, &m);
	int ret = -EINVAL;

	mutex_lock(m);
	if (up)
		ret = serial8250_rx_trig_store(up, buf, count);
	mutex_unlock(m);
	return ret;
}

static DEVICE_ATTR(rx_trig_bytes, 0640, rx_trig_bytes_show, rx_trig_bytes_store);

static struct attribute *serial8250_dev_attrs[] = {
	&dev_attr_rx_trig_bytes.attr,
	NULL,
};

static const struct attribute_group serial8250_dev_attr_group = {
	.name = NULL,
	.is_visible = NULL,
	.attrs = serial8250_dev_attrs,
	.bin_attrs = NULL,
};

// Finds out what sits at the port's address. A port that ends up unknown holds no resources
// afterwards; any other keeps them.
static void serial8250_config_port(struct uart_port *port, int flags)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (port->type == PORT_8250_CIR)
		return;
	// The addresses are claimed before they are probed, as probing writes to registers that might
	// belong to another driver.
	if (serial8250_request_std_resource(up) < 0)
		return;
	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);
	if (flags & UART_CONFIG_TYPE)
		autoconfig(up);
	// An Au1x00 UART or a Tegra port has no modem status lines.
	if ((port->type == PORT_16550A && port->iotype == UPIO_AU) || port->type == PORT_TEGRA)
		up->bugs |= UART_BUG_NOMSR;
	// Interrupt probing needs a working UART to raise the interrupt, so it is skipped if none was
	// found.
	if (port->type != PORT_UNKNOWN && flags & UART_CONFIG_IRQ)
		autoconfig_irq(up);
	if (port->type == PORT_UNKNOWN)
		serial8250_release_std_resource(up);
	// Has to follow set_io_from_upio, which would put the default handler back.
	if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X)
		port->handle_irq = exar_handle_irq;
	if (port->type < NR_TYPES) {
		if (uart_config[port->type].rxtrig_bytes[0])
			port->attr_group = &serial8250_dev_attr_group;
		// The type's default trigger; set_termios and the rx_trig_bytes attribute change this copy
		// later.
		up->fcr = uart_config[port->type].fcr;
	}
}

static int serial8250_verify_port(struct uart_port *, struct serial_struct *ser)
{
	// Rejects settings from user space before they are applied. The upper bound on the type also
	// protects the lookups in uart_config.
	if (ser->irq >= nr_irqs || ser->irq < 0 || ser->baud_base < 9600 || ser->type < PORT_UNKNOWN ||
	    ser->type >= PORT_MAX_8250 + 1 || ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
		return -EINVAL;
	return 0;
}

// The port's connection to the serial core. Entries that pass through a small wrapper let a driver
// replace the routine per port, and the exported serial8250_do_ functions let such a driver still
// call the standard one.
const struct uart_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.throttle = serial8250_throttle,
	.unthrottle = serial8250_unthrottle,
	.send_xchar = nullptr,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.flush_buffer = nullptr,
	.set_termios = serial8250_set_termios,
	.set_ldisc = serial8250_set_ldisc,
	.pm = serial8250_pm,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
	.ioctl = nullptr,
};

// ---- the console ------------------------------------------------------------------------------

static void serial8250_console_putchar(struct uart_port *port, int ch)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// If the wait runs out the character is written regardless: losing one is better than stopping
	// the kernel's messages.
	wait_for_xmitr(up, UART_LSR_THRE);
	serial_out(up, UART_TX, ch);
}

// A chip that lost power in system sleep forgot the console's settings; the canary in the
// scratch register tells.
static void serial8250_console_restore(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct ktermios termios;
	unsigned int baud, quot, frac = 0;

	// The settings come from the console, or from the open terminal if the console has none
	// recorded.
	termios.c_cflag = port->cons->cflag;
	if (port->state->port.tty && termios.c_cflag == 0)
		termios.c_cflag = port->state->port.tty->termios.c_cflag;
	termios.c_ispeed = termios.c_ospeed = 0;
	baud = uart_get_baud_rate(port, &termios, NULL, port->uartclk / 16 / 0xffff, port->uartclk / 16);
	quot = serial8250_get_divisor(up, baud, &frac);
	serial8250_set_divisor(up, quot, frac);
	// Takes LCR off the divisor latch, which set_divisor left selected, and restores the character
	// format.
	serial_out(up, UART_LCR, up->lcr);
	serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
}

// Polled output with the UART's interrupts masked, so that the data path does not interleave.
void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count)
{
	struct uart_port *port = &up->port;
	unsigned long flags = 0;
	unsigned int ier;
	int locked = 1;

	touch_nmi_watchdog();
	serial8250_rpm_get(up);
	// During SysRq handling the interrupt path already holds the port lock, so taking it again
	// would deadlock. In an oops the holder may never let go, so one attempt is made and the
	// message goes out either way.
	if (port->sysrq)
		locked = 0;
	else if (oops_in_progress)
		locked = spin_trylock_irqsave(&port->lock, flags);
	else
		spin_lock_irqsave(&port->lock, flags);

	ier = (unsigned int)serial_in(up, UART_IER);
	// An XScale UART must keep its unit-enable bit, or it would be off while the message is
	// printed.
	if (up->capabilities & UART_CAP_UUE)
		serial_out(up, UART_IER, UART_IER_UUE);
	else
		serial_out(up, UART_IER, 0);

	// A canary of 0 means there is nothing to check. It is cleared after a restore so that the
	// settings are not written again for each message.
	if (up->canary && up->canary != serial_in(up, UART_SCR)) {
		serial8250_console_restore(up);
		up->canary = 0;
	}

	uart_console_write(port, s, count, serial8250_console_putchar);
	// Waits for the shift register as well, so the last character has left before interrupts
	// return and the port may lose its power reference.
	wait_for_xmitr(up, UART_LSR_TEMT | UART_LSR_THRE);
	serial_out(up, UART_IER, (int)ier);

	// Delta bits seen while printing are handed to the modem-status handling.
	if (up->msr_saved_flags)
		serial8250_modem_status(up);

	// Unlocks only what was really taken: locked is 0 after SysRq or a failed attempt during an
	// oops.
	if (locked)
		spin_unlock_irqrestore(&port->lock, flags);
	serial8250_rpm_put(up);
}

// The rate the port was left at (by the firmware or the early console), from its divisor latch;
// 0 when the latch holds no divisor.
static unsigned int probe_baud(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char lcr;
	unsigned int quot;

	lcr = (unsigned char)serial_in(up, UART_LCR);
	// Only DLAB is added, so the character format stays as it was found and the old value returns
	// right after the read.
	serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
	quot = (unsigned int)serial_dl_read(up);
	serial_out(up, UART_LCR, lcr);
	// At a clock of 1843200 a latch of 12 gives 115200 / 12 = 9600.
	return quot ? (port->uartclk / 16) / quot : 0;
}

int serial8250_console_setup(struct uart_port *port, char *options, bool probe)
{
	int baud = 9600;
	int bits = 8;
	int parity = 'n';
	int flow = 'n';

	// A memory port must already be mapped here: a bus address alone gives the console no
	// registers to write to.
	if (!port->iobase && !port->membase)
		return -ENODEV;
	// Options on the command line win over the probed rate, and without either the console uses
	// 9600 baud, 8 bits and no parity.
	if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	else if (probe) {
		// A latch of 0 holds no rate: keep the default.
		unsigned int rate = probe_baud(port);
		if (rate)
			baud = (int)rate;
	}
	return uart_set_options(port, port->cons, baud, parity, bits, flow);
}
