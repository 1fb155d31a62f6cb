// The 8250 driver on a register-file model of the chips it knows: the type probe of each modelled
// chip, line settings, start-up's checks, the receive trigger attribute, the transmit load per
// interrupt, the shared-interrupt chain walk, the timer periods and the early console's parsing.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include "8250_test.h"
#include "../earlycon.h"
#include <norvo/device.h>
#include <norvo/delay.h>
#include <norvo/bottom_half.h>
#include <norvo/kthread.h>
#include <norvo/sched.h>
#include <norvo/tty.h>
#include <norvo/timekeeping.h>
#include <norvo/irqdesc.h>

// ---- the model -----------------------------------------------------------------------------------

enum chip {
	NO_UART,     // a floating bus: every register reads 0xFF
	C8250,	     // no FIFO, no scratch register
	C16450,	     // no FIFO
	C16550,	     // the FIFO that does not work (IIR bits 10)
	C16550A,     // 16-byte FIFO
	C16550A_64,  // 64-byte FIFO, otherwise plain
	CST16650,    // EFR readable under LCR 0x80
	CFSL64,	     // 64-byte mode bit visible without DLAB
	CV2,	     // EFR under LCR 0xBF, 32-byte FIFO
	C16654,	     // EFR under LCR 0xBF, 64-byte FIFO
	C16850,	     // EFR, and a divisor identification 0x10xx
	C16C950,     // EFR and the indexed identification 16 C9 52, revision 01
	CNS16550A,   // National bank 2 mirrors MCR's loop-back bit
	C16750,	     // 64-byte mode only with DLAB
	CXSCALE,     // keeps the unit-enable bit of IER
	CXR17V35X,   // Exar device id 0x84 at 0x8D
};

struct model {
	enum chip chip;
	unsigned char ier, lcr, mcr, scr, dll, dlm, fcr, efr, acr, bank2_4;
	unsigned char icr[16];
	unsigned char rx[256];
	unsigned int rx_head, rx_tail;
	unsigned int fifo;	    // receive FIFO depth in loop-back
	unsigned int tx_count;	    // bytes written to THR outside loop-back
	bool thri_pending;	    // a transmit interrupt is latched
	int thre_raises;	    // enabling THRI raises an interrupt this often (-1: always)
	bool msr_deltas;	    // loop-back changes of the modem inputs latch delta bits
	unsigned char msr_delta;    // the latched delta bits, cleared by reading MSR
	unsigned int lcr_writes[8]; // the last LCR values written, newest last
};

struct kt_uart {
	struct uart_8250_port up;
	struct model m;
};

static struct model *model_of(struct uart_port *p)
{
	return &container_of(up_to_u8250p(p), struct kt_uart, up)->m;
}

static bool has_fifo(const struct model *m)
{
	return m->chip >= C16550;
}

static bool efr_bf(const struct model *m)
{
	return m->chip == CV2 || m->chip == C16654 || m->chip == C16850 || m->chip == C16C950;
}

static unsigned int model_iir(struct model *m)
{
	unsigned int iir = 0x01;

	if (m->fcr & 0x01) {
		if (m->chip == C16550)
			iir |= 0x80;
		else if (has_fifo(m))
			iir |= 0xC0;
		// The 64-byte mode shows in bit 5: the 16750 takes it only with DLAB.
		if ((m->chip == C16750 || m->chip == CFSL64) && (m->fcr & 0x20))
			iir |= 0x20;
	}
	if ((m->ier & 0x01) && m->rx_head != m->rx_tail)
		iir = (iir & ~0x0F) | 0x04;
	else if ((m->ier & 0x02) && m->thri_pending)
		iir = (iir & ~0x0F) | 0x02;
	else if ((m->ier & 0x08) && m->msr_delta)
		iir &= ~0x0F;
	return iir;
}

// In loop-back the modem outputs drive the inputs: RTS to CTS, DTR to DSR, OUT1 to RI, OUT2
// to DCD.
static unsigned int model_looped_inputs(unsigned char mcr)
{
	unsigned int msr = 0;

	if (mcr & 0x10) {
		if (mcr & 0x02)
			msr |= 0x10;
		if (mcr & 0x01)
			msr |= 0x20;
		if (mcr & 0x04)
			msr |= 0x40;
		if (mcr & 0x08)
			msr |= 0x80;
	}
	return msr;
}

static unsigned int model_in(struct uart_port *p, int offset)
{
	struct model *m = model_of(p);

	if (m->chip == NO_UART)
		return 0xFF;
	if (offset == 0x8D)
		return m->chip == CXR17V35X ? 0x84 : 0;
	if (offset >= 0x80)
		return 0;
	if (m->chip == CNS16550A && m->lcr == 0xE0) {
		switch (offset) {
		case 0:
			return m->dll;
		case 1:
			return m->dlm;
		case 2:
			return m->mcr & 0x10;
		case 4:
			return m->bank2_4;
		}
	}
	if (m->lcr == 0xBF && efr_bf(m) && offset == 2)
		return m->efr;
	if (m->lcr & 0x80) {
		switch (offset) {
		case 0:
			// With the latch zeroed the XR16850 reads back its identification.
			if (m->chip == C16850 && m->dll == 0 && m->dlm == 0)
				return 0x02;
			return m->dll;
		case 1:
			if (m->chip == C16850 && m->dll == 0 && m->dlm == 0)
				return 0x10;
			return m->dlm;
		case 2:
			if (m->chip == CST16650 && m->lcr == 0x80)
				return m->efr;
			if (m->chip == CFSL64 && m->lcr == 0x80)
				return 0;
			break;
		}
	}
	switch (offset) {
	case 0: {
		unsigned char c = 0;

		if (m->rx_head != m->rx_tail)
			c = m->rx[m->rx_tail++ % sizeof(m->rx)];
		return c;
	}
	case 1:
		return m->chip == CXSCALE ? (m->ier & 0x4F) : (m->ier & 0x0F);
	case 2: {
		unsigned int iir = model_iir(m);

		if ((iir & 0x0F) == 0x02)
			m->thri_pending = false;
		return iir;
	}
	case 3:
		return m->lcr;
	case 4:
		return m->mcr;
	case 5:
		if (m->chip == C16C950 && (m->acr & 0x40))
			return m->icr[m->scr & 0x0F];
		return 0x60 | (m->rx_head != m->rx_tail ? 0x01 : 0);
	case 6: {
		unsigned int msr = model_looped_inputs(m->mcr) | m->msr_delta;

		m->msr_delta = 0;
		return msr;
	}
	case 7:
		return m->chip == C8250 ? 0xFF : m->scr;
	}
	return 0;
}

static void model_out(struct uart_port *p, int offset, int value)
{
	struct model *m = model_of(p);
	unsigned char v = (unsigned char)value;

	if (offset >= 8)
		return;
	if (m->chip == CNS16550A && m->lcr == 0xE0 && offset != 3) {
		if (offset == 0)
			m->dll = v;
		else if (offset == 1)
			m->dlm = v;
		else if (offset == 4)
			m->bank2_4 = v;
		return;
	}
	if (m->lcr == 0xBF && efr_bf(m) && offset == 2) {
		m->efr = v;
		return;
	}
	if (m->lcr & 0x80) {
		if (offset == 0) {
			m->dll = v;
			return;
		}
		if (offset == 1) {
			m->dlm = v;
			return;
		}
		if (offset == 2 && m->chip == CST16650 && m->lcr == 0x80) {
			m->efr = v;
			return;
		}
	}
	switch (offset) {
	case 0:
		if (m->mcr & 0x10) {
			if (m->rx_head - m->rx_tail < m->fifo)
				m->rx[m->rx_head++ % sizeof(m->rx)] = v;
		} else {
			m->tx_count++;
		}
		if (m->ier & 0x02)
			m->thri_pending = true;
		break;
	case 1: {
		bool was = m->ier & 0x02;

		m->ier = v;
		if ((v & 0x02) && !was && m->thre_raises != 0) {
			m->thri_pending = true;
			if (m->thre_raises > 0)
				m->thre_raises--;
		}
		if (!(v & 0x02))
			m->thri_pending = false;
		break;
	}
	case 2: {
		unsigned char f = v;

		// Only the 16750 keeps the 64-byte bit, and only with DLAB.
		if (m->chip == C16750 && !(m->lcr & 0x80))
			f = (unsigned char)((f & ~0x20) | (m->fcr & 0x20));
		if (f & 0x02)
			m->rx_head = m->rx_tail = 0;
		m->fcr = f & ~0x06;
		break;
	}
	case 3:
		memmove(m->lcr_writes, m->lcr_writes + 1, sizeof(m->lcr_writes) - sizeof(m->lcr_writes[0]));
		m->lcr_writes[7] = v;
		m->lcr = v;
		break;
	case 4: {
		// As a 16550 does: CTS, DSR and DCD changes latch their delta bits, RI only its
		// trailing edge.
		unsigned int was = model_looped_inputs(m->mcr), now = model_looped_inputs(v);

		m->mcr = v;
		if (m->msr_deltas) {
			m->msr_delta |= (unsigned char)(((was ^ now) & 0xB0) >> 4);
			if ((was & 0x40) && !(now & 0x40))
				m->msr_delta |= 0x04;
		}
		break;
	}
	case 5:
		if (m->chip == C16C950) {
			if ((m->scr & 0x0F) == 0)
				m->acr = v;
			m->icr[m->scr & 0x0F] = v;
		}
		break;
	case 7:
		m->scr = v;
		break;
	}
}

static int kt_setup_irq(struct uart_8250_port *)
{
	return 0;
}

static void kt_release_irq(struct uart_8250_port *)
{
}

static const struct uart_8250_ops kt_ops = { .setup_irq = kt_setup_irq, .release_irq = kt_release_irq };

static struct kt_uart *kt_new(enum chip chip, unsigned int flags)
{
	struct kt_uart *u = (struct kt_uart *)kzalloc(sizeof(*u), GFP_KERNEL);
	struct uart_port *p;

	if (!u)
		return NULL;
	u->m.chip = chip;
	u->m.thre_raises = -1;
	u->m.fifo = chip == C16550A_64 || chip == C16654 || chip == C16750 || chip == CFSL64 ? 64
		    : chip == CV2 || chip == CXSCALE			      ? 32
		    : chip >= C16550A					      ? 16
									      : 1;
	if (chip == C16C950) {
		u->m.icr[0x08] = 0x16;
		u->m.icr[0x09] = 0xC9;
		u->m.icr[0x0A] = 0x52;
		u->m.icr[0x0B] = 0x01;
	}
	p = &u->up.port;
	spin_lock_init(&p->lock);
	p->iotype = UPIO_MEM;
	p->membase = (unsigned char __iomem *)&u->m;   // never dereferenced: the model answers
	p->uartclk = 1843200;
	p->flags = flags;
	p->ops = &serial8250_pops;
	p->minor = 64 + 20;
	p->line = 20;
	u->up.ops = &kt_ops;
	u->up.mcr_mask = 0xff;
	serial8250_set_defaults(&u->up);
	p->serial_in = model_in;
	p->serial_out = model_out;
	return u;
}

// ---- the type probe ----------------------------------------------------------------------------

static void probe_of_each_chip(struct ktest *t)
{
	static const struct {
		enum chip chip;
		unsigned int flags;
		unsigned int type;
		unsigned short bugs;
		unsigned int fifosize;
	} cases[] = {
		// Not a UART: the type stays what the core set, 0.
		{ NO_UART, 0, PORT_UNKNOWN, 0, 0 },
		{ C8250, 0, PORT_8250, 0, 1 },
		{ C16450, 0, PORT_16450, 0, 1 },
		{ C16550, 0, PORT_16550, 0, 1 },
		{ C16550A, 0, PORT_16550A, 0, 16 },
		{ C16550A, UPF_SKIP_TEST, PORT_16550A, 0, 16 },
		{ C16550A_64, 0, PORT_U6_16550A, 0, 64 },
		// With the Exar flag the FIFO is never counted.
		{ C16550A_64, UPF_EXAR_EFR, PORT_XR17D15X, 0, 64 },
		{ CXR17V35X, UPF_EXAR_EFR, PORT_XR17V35X, 0, 256 },
		{ CST16650, 0, PORT_16650, 0, 1 },
		{ CFSL64, 0, PORT_16550A_FSL64, 0, 64 },
		{ CV2, 0, PORT_16650V2, 0, 32 },
		{ C16654, 0, PORT_16654, 0, 64 },
		{ C16850, 0, PORT_16850, 0, 128 },
		{ C16C950, 0, PORT_16C950, UART_BUG_QUOT, 128 },
		{ CNS16550A, 0, PORT_NS16550A, 0, 16 },
		{ C16750, 0, PORT_16750, 0, 64 },
		{ CXSCALE, 0, PORT_XSCALE, 0, 32 },
	};
	struct ktest_log log;

	for (const auto &c : cases) {
		struct kt_uart *u = kt_new(c.chip, c.flags);

		KTEST_ASSERT(t, u);
		ktest_log_start(&log);
		u->up.port.ops->config_port(&u->up.port, UART_CONFIG_TYPE);
		KTEST_EXPECT_EQ(t, u->up.port.type, c.type);
		KTEST_EXPECT_EQ(t, u->up.bugs, c.bugs);
		if (c.type != PORT_UNKNOWN) {
			KTEST_EXPECT_EQ(t, u->up.port.fifosize, c.fifosize);
			KTEST_EXPECT_EQ(t, u->up.capabilities, uart_config[c.type].flags);
			KTEST_EXPECT_EQ(t, u->up.fcr, uart_config[c.type].fcr);
			// The probe leaves the line settings and modem lines as it found them.
			KTEST_EXPECT_EQ(t, u->m.lcr, 0);
			KTEST_EXPECT_EQ(t, u->m.mcr & 0x10, 0);
		}
		// Only the 16C950's probe finds capabilities its row does not list (EFR).
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "detected caps"), c.chip == C16C950 ? 1 : 0);
		if (c.chip == CNS16550A)
			KTEST_EXPECT_EQ(t, u->up.port.uartclk, 14745600U);
		kfree(u);
	}
}

// A chip that fails the loop-back test is not probed further, unless the test is skipped.
static void loopback_test(struct ktest *t)
{
	struct kt_uart *u = kt_new(C16550A, 0);

	KTEST_ASSERT(t, u);
	// Loop-back without the modem inputs following: a model with the MSR stuck at 0.
	u->up.port.serial_in = [](struct uart_port *p, int offset) -> unsigned int {
		return offset == 6 ? 0 : model_in(p, offset);
	};
	u->up.port.ops->config_port(&u->up.port, UART_CONFIG_TYPE);
	KTEST_EXPECT_EQ(t, u->up.port.type, PORT_UNKNOWN);
	u->up.port.flags |= UPF_SKIP_TEST;
	u->up.port.ops->config_port(&u->up.port, UART_CONFIG_TYPE);
	KTEST_EXPECT_EQ(t, u->up.port.type, PORT_16550A);
	kfree(u);
}

static void type_names_and_verify(struct ktest *t)
{
	struct kt_uart *u = kt_new(C16550A, 0);
	static const struct {
		int type, irq, baud_base, ret;
	} cases[] = {
		{ PORT_16550A, 4, 115200, 0 },	 { PORT_CIRRUS, 4, 115200, -EINVAL },
		{ PORT_STARTECH, 4, 115200, -EINVAL }, { 31, 4, 115200, -EINVAL },
		{ PORT_16550A, 4, 9599, -EINVAL }, { PORT_16550A, -1, 115200, -EINVAL },
		{ PORT_16550A_FSL64, 0, 9600, 0 },
	};

	KTEST_ASSERT(t, u);
	for (const auto &c : cases) {
		struct serial_struct ser = {};

		ser.type = c.type;
		ser.irq = c.irq;
		ser.baud_base = c.baud_base;
		KTEST_EXPECT_EQ(t, u->up.port.ops->verify_port(&u->up.port, &ser), c.ret);
	}
	u->up.port.type = 31;
	KTEST_EXPECT_STREQ(t, u->up.port.ops->type(&u->up.port), "unknown");
	u->up.port.type = PORT_16550A;
	KTEST_EXPECT_STREQ(t, u->up.port.ops->type(&u->up.port), "16550A");
	kfree(u);
}

// ---- the receive trigger attribute ---------------------------------------------------------------

static void rx_trigger_bytes(struct ktest *t)
{
	struct kt_uart *u = kt_new(C16550A, 0);
	static const struct {
		const char *in;
		int ret;     // of the store
		int shown;   // read back afterwards
	} cases[] = {
		{ "10", 2, 8 }, { "0", 1, 1 }, { "14", 2, 14 }, { "255", 3, 14 },
		{ "4", 1, 4 },	{ "256", -ERANGE, 4 }, { "x", -EINVAL, 4 }, { "", -EINVAL, 4 },
	};

	KTEST_ASSERT(t, u);
	u->up.port.ops->config_port(&u->up.port, UART_CONFIG_TYPE);
	KTEST_ASSERT(t, u->up.port.type == PORT_16550A);
	KTEST_EXPECT(t, u->up.port.attr_group != NULL);
	KTEST_EXPECT_EQ(t, serial8250_rx_trig_show(&u->up), 8);
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, serial8250_rx_trig_store(&u->up, c.in, strlen(c.in)), c.ret);
		KTEST_EXPECT_EQ(t, serial8250_rx_trig_show(&u->up), c.shown);
		// The chip's FCR follows the shadow.
		KTEST_EXPECT_EQ(t, u->m.fcr, u->up.fcr);
	}
	// A chip whose receive trigger user space cannot set.
	u->up.port.type = PORT_16C950;
	KTEST_EXPECT_EQ(t, serial8250_rx_trig_store(&u->up, "8", 1), -EOPNOTSUPP);
	// Parity forced a 1-byte trigger: the attribute may not undo it.
	u->up.port.type = PORT_16550A;
	u->up.fifo_bug = true;
	KTEST_EXPECT_EQ(t, serial8250_rx_trig_store(&u->up, "8", 1), -EINVAL);
	u->up.fifo_bug = false;
	u->up.capabilities = 0;
	KTEST_EXPECT_EQ(t, serial8250_rx_trig_show(&u->up), -EINVAL);
	kfree(u);
}

// ---- line settings -------------------------------------------------------------------------------

static void line_settings(struct ktest *t)
{
	static const struct {
		unsigned int cflag;
		unsigned int lcr;
		unsigned int divisor;
	} cases[] = {
		{ B9600 | CS7 | PARENB | PARODD, 0x0A, 12 },
		{ B115200 | CS8 | PARENB, 0x1B, 1 },
		{ B9600 | CS8, 0x13, 12 },
		{ B9600 | CS8 | PARODD | CSTOPB, 0x07, 12 },
		{ B38400 | CS5 | PARODD | CMSPAR, 0x20, 3 },
	};
	struct kt_uart *u = kt_new(C16550A, 0);

	KTEST_ASSERT(t, u);
	u->up.port.ops->config_port(&u->up.port, UART_CONFIG_TYPE);
	for (const auto &c : cases) {
		struct ktermios k = {};

		k.c_cflag = c.cflag | CREAD | CLOCAL;
		u->up.port.ops->set_termios(&u->up.port, &k, NULL);
		KTEST_EXPECT_EQ(t, u->m.lcr, c.lcr);
		KTEST_EXPECT_EQ(t, (unsigned int)(u->m.dlm << 8 | u->m.dll), c.divisor);
		// The divisor went in with DLAB on, and the word format came back without it.
		KTEST_EXPECT_EQ(t, u->m.lcr_writes[6], c.lcr | 0x80);
		KTEST_EXPECT_EQ(t, u->m.lcr_writes[7], c.lcr);
		// CLOCAL without flow control wants no modem-status interrupt.
		KTEST_EXPECT_EQ(t, u->m.ier & UART_IER_MSI, 0);
	}

	// 1200 baud takes every byte at once; 2400 leaves the trigger as it was.
	{
		struct ktermios k = {};

		k.c_cflag = 0xB | CS8 | CREAD;
		u->up.port.ops->set_termios(&u->up.port, &k, NULL);
		KTEST_EXPECT_EQ(t, u->up.fcr & UART_FCR_R_TRIG_BITS, 0x80);
		KTEST_EXPECT(t, u->m.ier & UART_IER_MSI);
		k.c_cflag = 0x9 | CS8 | CREAD | CLOCAL;
		u->up.port.ops->set_termios(&u->up.port, &k, NULL);
		KTEST_EXPECT_EQ(t, u->up.fcr & UART_FCR_R_TRIG_BITS, 0);
		KTEST_EXPECT_EQ(t, u->m.fcr, u->up.fcr);
		k.c_cflag = 0xB | CS8 | CREAD | CLOCAL;
		u->up.port.ops->set_termios(&u->up.port, &k, NULL);
		KTEST_EXPECT_EQ(t, u->up.fcr & UART_FCR_R_TRIG_BITS, 0);
		// Without CREAD every character is dropped, and the interrupt stays on.
		k.c_cflag = B9600 | CS8 | CLOCAL;
		k.c_iflag = INPCK | IGNPAR;
		u->up.port.ops->set_termios(&u->up.port, &k, NULL);
		KTEST_EXPECT_EQ(t, u->up.port.ignore_status_mask, (unsigned int)(UART_LSR_DR | UART_LSR_PE | UART_LSR_FE));
		KTEST_EXPECT_EQ(t, u->up.port.read_status_mask, 0x2FU);
	}

	// The fractional divisor of the Exar XR17V35X, and the 16C952's low-byte fault.
	{
		unsigned int frac;

		u->up.port.type = PORT_XR17V35X;
		u->up.port.uartclk = 125000000;
		KTEST_EXPECT_EQ(t, serial8250_get_divisor(&u->up, 1000000, &frac), 7U);
		KTEST_EXPECT_EQ(t, frac, 13U);
		u->up.port.type = PORT_16C950;
		u->up.port.uartclk = 256 * 16 * 100;
		u->up.bugs = UART_BUG_QUOT;
		KTEST_EXPECT_EQ(t, serial8250_get_divisor(&u->up, 100, &frac), 257U);
		u->up.bugs = 0;
		KTEST_EXPECT_EQ(t, serial8250_get_divisor(&u->up, 100, &frac), 256U);
	}
	kfree(u);
}

// ---- start-up ------------------------------------------------------------------------------------

static void startup_checks(struct ktest *t)
{
	struct ktest_log log;
	struct kt_uart *u = kt_new(C16550A, 0);

	KTEST_ASSERT(t, u);
	u->up.port.ops->config_port(&u->up.port, UART_CONFIG_TYPE);

	// Without an interrupt line OUT2 stays off, so a PC board keeps its interrupt output quiet.
	u->up.port.irq = 0;
	KTEST_EXPECT_EQ(t, u->up.port.ops->startup(&u->up.port), 0);
	KTEST_EXPECT_EQ(t, u->m.mcr & UART_MCR_OUT2, 0);
	KTEST_EXPECT_EQ(t, u->m.ier, UART_IER_RLSI | UART_IER_RDI);
	KTEST_EXPECT_EQ(t, u->up.bugs & (UART_BUG_TXEN | UART_BUG_THRE), 0);
	u->up.port.ops->shutdown(&u->up.port);
	KTEST_EXPECT_EQ(t, u->m.ier, 0);

	// With one, OUT2 gates it; a chip that does not raise THRE again gets the backup timer,
	// one that raises nothing on enabling THRI the transmit kick.
	u->up.port.irq = 5;
	u->m.thre_raises = 1;
	KTEST_EXPECT_EQ(t, u->up.port.ops->startup(&u->up.port), 0);
	KTEST_EXPECT(t, u->m.mcr & UART_MCR_OUT2);
	KTEST_EXPECT(t, u->up.bugs & UART_BUG_THRE);
	u->up.port.ops->shutdown(&u->up.port);
	KTEST_EXPECT_EQ(t, u->m.mcr & UART_MCR_OUT2, 0);

	u->up.bugs = 0;
	u->m.thre_raises = 0;
	KTEST_EXPECT_EQ(t, u->up.port.ops->startup(&u->up.port), 0);
	KTEST_EXPECT(t, u->up.bugs & UART_BUG_TXEN);
	KTEST_EXPECT_EQ(t, u->up.bugs & UART_BUG_THRE, 0);
	u->up.port.ops->shutdown(&u->up.port);
	// The transmit kick is dropped again once the chip behaves.
	u->m.thre_raises = -1;
	KTEST_EXPECT_EQ(t, u->up.port.ops->startup(&u->up.port), 0);
	KTEST_EXPECT_EQ(t, u->up.bugs & UART_BUG_TXEN, 0);
	u->up.port.ops->shutdown(&u->up.port);

	// A line set to a type where no UART answers.
	u->m.chip = NO_UART;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, u->up.port.ops->startup(&u->up.port), -ENODEV);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ttyS20: LSR safety check engaged!"), 1);
	// The infrared port is never opened.
	u->up.port.type = PORT_8250_CIR;
	KTEST_EXPECT_EQ(t, u->up.port.ops->startup(&u->up.port), -ENODEV);
	kfree(u);
}

// ---- transmission --------------------------------------------------------------------------------

static void transmit_load(struct ktest *t)
{
	struct kt_uart *u = kt_new(C16550A, 0);
	struct uart_state *state = (struct uart_state *)kzalloc(sizeof(*state), GFP_KERNEL);
	int calls = 0;

	KTEST_ASSERT(t, u && state);
	state->xmit.buf = (char *)get_zeroed_page(GFP_KERNEL);
	KTEST_ASSERT(t, state->xmit.buf);
	tty_port_init(&state->port);
	u->up.port.state = state;
	u->up.port.ops->config_port(&u->up.port, UART_CONFIG_TYPE);
	state->xmit.head = 100;
	u->up.ier = UART_IER_THRI;
	u->m.ier = UART_IER_THRI;
	while (!uart_circ_empty(&state->xmit) && calls < 20) {
		unsigned int before = u->m.tx_count;

		serial8250_tx_chars(&u->up);
		calls++;
		KTEST_EXPECT_LE(t, u->m.tx_count - before, 16U);
		if (!uart_circ_empty(&state->xmit))
			KTEST_EXPECT_EQ(t, u->m.tx_count - before, 16U);
	}
	KTEST_EXPECT_EQ(t, calls, 7);
	KTEST_EXPECT_EQ(t, u->m.tx_count, 100U);
	KTEST_EXPECT_EQ(t, u->up.port.icount.tx, 100U);
	// An empty ring turns the transmit interrupt off.
	KTEST_EXPECT_EQ(t, u->m.ier & UART_IER_THRI, 0);
	// A flow-control character goes first and alone.
	u->up.port.x_char = 0x13;
	state->xmit.head = (state->xmit.head + 5) & (UART_XMIT_SIZE - 1);
	serial8250_tx_chars(&u->up);
	KTEST_EXPECT_EQ(t, u->m.tx_count, 101U);
	KTEST_EXPECT_EQ(t, u->up.port.x_char, 0);
	free_page((unsigned long)state->xmit.buf);
	tty_port_destroy(&state->port);
	kfree(state);
	kfree(u);
}

// ---- modem-status changes -----------------------------------------------------------------------

struct miwait {
	struct tty_struct *tty;
	unsigned long mask;
	struct task_struct *task;
	int ret;
	int done;
};

static int miwait_fn(void *data)
{
	struct miwait *w = (struct miwait *)data;

	w->ret = w->tty->ops->ioctl(w->tty, TIOCMIWAIT, w->mask);
	smp_store_release(&w->done, 1);
	return 0;
}

static bool wait_until(int *flag, bool asleep_too, struct task_struct *task)
{
	for (int i = 0; i < 500; i++) {
		if (flag && smp_load_acquire(flag))
			return true;
		if (asleep_too && READ_ONCE(task->state) == TASK_INTERRUPTIBLE)
			return true;
		msleep(2);
	}
	return false;
}

// Each modem output looped back to its input is a modem-status change: the interrupt counts
// it, and the request waiting for that input returns while those waiting for the others sleep
// on. RI counts its trailing edge only.
static void modem_change_wakes_its_waiter(struct ktest *t)
{
	enum { CTS, DSR, DCD, RNG, NR };
	static const unsigned long masks[NR] = { TIOCM_CTS, TIOCM_DSR, TIOCM_CD, TIOCM_RNG };
	static const struct {
		const char *what;
		unsigned int mctrl;	// the outputs after the change, loop-back on
		int woken;		// the waiter that returns (-1: none)
		unsigned int cts, dsr, dcd, rng;
	} cases[] = {
		{ "RTS off", TIOCM_LOOP | TIOCM_DTR | TIOCM_OUT2, CTS, 1, 0, 0, 0 },
		{ "DTR off", TIOCM_LOOP | TIOCM_OUT2, DSR, 1, 1, 0, 0 },
		{ "OUT2 off", TIOCM_LOOP, DCD, 1, 1, 1, 0 },
		{ "OUT1 on", TIOCM_LOOP | TIOCM_OUT1, -1, 1, 1, 1, 0 },
		{ "OUT1 off", TIOCM_LOOP, RNG, 1, 1, 1, 1 },
	};
	struct kt_uart *u = kt_new(C16550A, 0);
	struct uart_state *state = (struct uart_state *)kzalloc(sizeof(*state), GFP_KERNEL);
	struct tty_struct *tty = (struct tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL);
	struct miwait w[NR] = {};
	struct uart_port *port;
	int last = -1;   // the waiters up to this one have returned

	KTEST_ASSERT(t, u && state && tty && serial8250_reg.tty_driver);
	port = &u->up.port;
	tty_port_init(&state->port);
	state->uart_port = port;
	port->state = state;
	tty->driver_data = state;
	tty->ops = serial8250_reg.tty_driver->ops;
	port->ops->config_port(port, UART_CONFIG_TYPE);
	u->m.msr_deltas = true;
	port->ops->set_mctrl(port, TIOCM_LOOP | TIOCM_RTS | TIOCM_DTR | TIOCM_OUT2);
	serial_in(&u->up, UART_MSR);

	for (int i = 0; i < NR; i++) {
		w[i].tty = tty;
		w[i].mask = masks[i];
		w[i].task = kthread_run(miwait_fn, &w[i], "kt-miwait/%d", i);
		KTEST_ASSERT(t, !IS_ERR(w[i].task));
		KTEST_EXPECT(t, wait_until(NULL, true, w[i].task));
	}
	// The waits turned the modem-status interrupt on.
	KTEST_EXPECT(t, u->m.ier & UART_IER_MSI);

	for (const auto &c : cases) {
		unsigned long flags;
		unsigned int iir;

		port->ops->set_mctrl(port, c.mctrl);
		iir = (unsigned int)serial_in(&u->up, UART_IIR);
		KTEST_EXPECT_MSG(t, (iir & 0x0F) == (c.woken >= 0 ? 0x00U : 0x01U), "%s: IIR %#x", c.what,
				 iir);
		local_irq_save(flags);
		serial8250_handle_irq(port, iir);
		local_irq_restore(flags);
		if (c.woken >= 0) {
			KTEST_EXPECT_MSG(t, wait_until(&w[c.woken].done, false, NULL),
					 "%s: the waiter for it sleeps on", c.what);
			KTEST_EXPECT_EQ(t, w[c.woken].ret, 0);
		}
		// The others had the same chance to run.
		msleep(20);
		if (c.woken >= 0)
			last = c.woken;
		for (int i = last + 1; i < NR; i++)
			KTEST_EXPECT_MSG(t, !smp_load_acquire(&w[i].done), "%s: waiter %d woke", c.what, i);
		KTEST_EXPECT_MSG(t,
				 port->icount.cts == c.cts && port->icount.dsr == c.dsr &&
					 port->icount.dcd == c.dcd && port->icount.rng == c.rng,
				 "%s: cts %u dsr %u dcd %u rng %u", c.what, port->icount.cts, port->icount.dsr,
				 port->icount.dcd, port->icount.rng);
	}

	// A waiter that missed its change must not outlive the port it waits on.
	port->icount.cts++;
	port->icount.dsr++;
	port->icount.dcd++;
	port->icount.rng++;
	wake_up_interruptible(&state->port.delta_msr_wait);
	for (auto &x : w)
		KTEST_EXPECT(t, wait_until(&x.done, false, NULL));
	port->state = NULL;
	tty_port_destroy(&state->port);
	kfree(tty);
	kfree(state);
	kfree(u);
}

// ---- the shared-interrupt chain ----------------------------------------------------------------

static char chain_calls[16];   // the first calls, in order
static unsigned int chain_count;
static int busy_left[2];

static int chain_handler(struct uart_port *p)
{
	int i = (int)p->line;
	size_t n = strlen(chain_calls);

	if (n + 1 < sizeof(chain_calls)) {
		chain_calls[n] = (char)('A' + i);
		chain_calls[n + 1] = '\0';
	}
	chain_count++;
	if (busy_left[i] > 0) {
		if (busy_left[i] < 1000)
			busy_left[i]--;
		return 1;
	}
	return 0;
}

// Ports A and B on the chain of line 7, with the counting handler.
static void chain_of_two(struct uart_8250_port *ports, struct irq_info *info)
{
	spin_lock_init(&info->lock);
	serial8250_chain_kick_init(info);
	info->irq = 7;
	for (int i = 0; i < 2; i++) {
		ports[i].port.line = (unsigned int)i;
		ports[i].port.handle_irq = chain_handler;
		spin_lock_init(&ports[i].port.lock);
	}
	INIT_LIST_HEAD(&ports[0].list);
	info->head = &ports[0].list;
	list_add_tail(&ports[1].list, info->head);
}

static void interrupt_chain(struct ktest *t)
{
	static const struct {
		int busy0, busy1;
		const char *calls;   // NULL: only the count matters
		unsigned int count;
		int handled;
		int too_much;
	} cases[] = {
		// Only the second is busy: one pass with both, then one idle circuit.
		{ 0, 1, "ABAB", 4, 1, 0 },
		{ 1, 0, "ABA", 3, 1, 0 },
		{ 0, 0, "AB", 2, 0, 0 },
		{ 2, 1, "ABABA", 5, 1, 0 },
		// A port that never stops reporting work: cut after 512 passes.
		{ 1000, 0, NULL, 1028, 1, 1 },
	};
	struct uart_8250_port *ports = (struct uart_8250_port *)kcalloc(2, sizeof(*ports), GFP_KERNEL);
	struct irq_info info = {};
	struct ktest_log log;

	KTEST_ASSERT(t, ports);
	chain_of_two(ports, &info);
	for (const auto &c : cases) {
		irqreturn_t ret;

		chain_calls[0] = '\0';
		chain_count = 0;
		busy_left[0] = c.busy0;
		busy_left[1] = c.busy1;
		ktest_log_start(&log);
		ret = serial8250_interrupt(7, &info);
		KTEST_EXPECT_EQ(t, (int)ret, c.handled ? (int)IRQ_HANDLED : (int)IRQ_NONE);
		if (c.calls)
			KTEST_EXPECT_STREQ(t, chain_calls, c.calls);
		KTEST_EXPECT_EQ(t, chain_count, c.count);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "serial8250: too much work for irq7"), c.too_much);
		// Giving up leaves an edge-triggered line asserted: only the kick runs the chain
		// again.
		KTEST_EXPECT_EQ(t, hrtimer_active(&info.kick) ? 1 : 0, c.too_much);
		if (c.too_much) {
			unsigned long flags;

			// The kick is armed on this CPU: with its interrupts held off, the ports
			// go idle before it can run.
			local_irq_save(flags);
			busy_left[0] = busy_left[1] = 0;
			chain_calls[0] = '\0';
			chain_count = 0;
			local_irq_restore(flags);
			for (int w = 0; w < 100 && hrtimer_active(&info.kick); w++)
				msleep(2);
			KTEST_EXPECT_STREQ(t, chain_calls, "AB");
			KTEST_EXPECT_EQ(t, chain_count, 2U);
			KTEST_EXPECT(t, !hrtimer_active(&info.kick));
		}
	}
	hrtimer_cancel(&info.kick);
	kfree(ports);
}

// A port that stays busy until a deadline, each of its calls slow: a walk of 512 passes takes
// about 20 ms, five ticks. The calls record how long they kept the CPU and when.
static u64 slow_until, slow_first, slow_last, slow_busy;
static unsigned int slow_walks;

static int slow_handler(struct uart_port *p)
{
	u64 t0 = ktime_get_ns();

	if (p->line != 0 || t0 >= slow_until)
		return 0;
	if (!slow_first)
		slow_first = t0;
	// A gap of a millisecond between calls starts a new walk.
	if (!slow_last || t0 - slow_last > NSEC_PER_MSEC)
		slow_walks++;
	udelay(40);
	slow_last = ktime_get_ns();
	slow_busy += slow_last - t0;
	return 1;
}

// A chain that gives up walk after walk, each walk longer than a tick, must still leave its CPU
// most of the time: with the kick due a tick after each walk, and the line's new edges walking
// it meanwhile, the walks took nearly all of it, and the CPU's softirqs and tasks starved while
// the line stayed busy. The line is held off until each kick.
static void interrupt_chain_slow_walks(struct ktest *t)
{
	struct uart_8250_port *ports = (struct uart_8250_port *)kcalloc(2, sizeof(*ports), GFP_KERNEL);
	struct irq_info info = {};
	unsigned long flags;
	unsigned int depth;

	KTEST_ASSERT(t, ports);
	chain_of_two(ports, &info);
	for (int i = 0; i < 2; i++)
		ports[i].port.handle_irq = slow_handler;
	slow_first = slow_last = slow_busy = 0;
	slow_walks = 0;
	slow_until = ktime_get_ns() + 400 * NSEC_PER_MSEC;
	depth = irq_to_desc(7)->depth;

	local_irq_save(flags);
	serial8250_interrupt(7, &info);
	local_irq_restore(flags);
	// A given-up walk of some 20 ms: the kick waits longer than the walk took, with the line
	// held off.
	KTEST_EXPECT(t, hrtimer_active(&info.kick));
	KTEST_EXPECT(t, info.held);
	KTEST_EXPECT_EQ(t, irq_to_desc(7)->depth, depth + 1);
	KTEST_EXPECT_GE(t, (u64)ktime_to_ns(hrtimer_get_remaining(&info.kick)), slow_busy);
	for (int w = 0; w < 200 && (ktime_get_ns() < slow_until || hrtimer_active(&info.kick)); w++)
		msleep(5);
	KTEST_EXPECT(t, !hrtimer_active(&info.kick));
	// The last kick's walk found the port idle and gave the line back.
	KTEST_EXPECT(t, !info.held);
	KTEST_EXPECT_EQ(t, irq_to_desc(7)->depth, depth);
	// The kicks kept walking the chain until the port went idle...
	KTEST_EXPECT_GE(t, slow_walks, 3U);
	// ...but the walks held the CPU for at most about a third of the time.
	KTEST_ASSERT(t, slow_last > slow_first);
	KTEST_EXPECT_LE(t, slow_busy * 100 / (slow_last - slow_first), 45ULL);
	hrtimer_cancel(&info.kick);
	kfree(ports);
}

// A transmit interrupt raised while an edge-triggered line is already asserted makes no edge:
// a port left waiting with bytes in its ring gets a chain walk a tick later, from the end of an
// idle walk and from the start of a transmission, and only while it waits.
static void interrupt_chain_waiting_port(struct ktest *t)
{
	struct uart_8250_port *ports = (struct uart_8250_port *)kcalloc(2, sizeof(*ports), GFP_KERNEL);
	struct uart_state *state = (struct uart_state *)kzalloc(sizeof(*state), GFP_KERNEL);
	struct kt_uart *u = kt_new(C16550A, 0);
	struct irq_info info = {};

	KTEST_ASSERT(t, ports && state && u);
	state->xmit.buf = (char *)get_zeroed_page(GFP_KERNEL);
	KTEST_ASSERT(t, state->xmit.buf);
	tty_port_init(&state->port);
	chain_of_two(ports, &info);
	busy_left[0] = busy_left[1] = 0;

	// The second port has THRI on and 10 bytes queued; the walk finds both idle.
	ports[1].port.state = state;
	ports[1].ier = UART_IER_THRI;
	state->xmit.head = 10;
	static const struct {
		bool on_chain;	 // the port is on an edge-triggered chain
		bool queued;	 // bytes are waiting in its ring
		unsigned char ier;
		int kick;
	} cases[] = {
		{ true, true, UART_IER_THRI, 1 },
		// Nothing to send, or no transmit interrupt wanted: nothing to wait for.
		{ true, false, UART_IER_THRI, 0 },
		{ true, true, UART_IER_RDI, 0 },
		// A level-triggered line stays asserted while the port asks.
		{ false, true, UART_IER_THRI, 0 },
	};
	for (const auto &c : cases) {
		ports[1].chain = c.on_chain ? &info : NULL;
		ports[1].ier = c.ier;
		state->xmit.tail = c.queued ? 0 : 10;
		chain_calls[0] = '\0';
		KTEST_EXPECT_EQ(t, (int)serial8250_interrupt(7, &info), (int)IRQ_NONE);
		KTEST_EXPECT_STREQ(t, chain_calls, "AB");
		KTEST_EXPECT_EQ(t, hrtimer_active(&info.kick) ? 1 : 0, c.kick);
		hrtimer_cancel(&info.kick);
	}

	// The kick walks the chain again, and again while the port still waits; once its ring is
	// empty the kicks stop.
	ports[1].chain = &info;
	ports[1].ier = UART_IER_THRI;
	state->xmit.tail = 0;
	chain_count = 0;
	serial8250_interrupt(7, &info);
	for (int w = 0; w < 100 && chain_count < 6; w++)
		msleep(2);
	KTEST_EXPECT_GE(t, chain_count, 6U);
	state->xmit.tail = 10;
	for (int w = 0; w < 100 && hrtimer_active(&info.kick); w++)
		msleep(2);
	KTEST_EXPECT(t, !hrtimer_active(&info.kick));

	// Starting transmission on a port of such a chain arms the kick with THRI.
	u->up.chain = &info;
	u->up.port.state = state;
	u->up.port.ops->config_port(&u->up.port, UART_CONFIG_TYPE);
	u->up.ier = UART_IER_RDI;
	state->xmit.tail = 0;
	u->up.port.ops->start_tx(&u->up.port);
	KTEST_EXPECT(t, u->m.ier & UART_IER_THRI);
	KTEST_EXPECT(t, hrtimer_active(&info.kick));
	hrtimer_cancel(&info.kick);
	// Without a chain (a polled port, a level-triggered line) nothing is armed.
	u->up.chain = NULL;
	u->up.ier = UART_IER_RDI;
	u->up.port.ops->start_tx(&u->up.port);
	KTEST_EXPECT(t, u->m.ier & UART_IER_THRI);
	KTEST_EXPECT(t, !hrtimer_active(&info.kick));

	free_page((unsigned long)state->xmit.buf);
	tty_port_destroy(&state->port);
	kfree(state);
	kfree(u);
	kfree(ports);
}

static void timer_periods(struct ktest *t)
{
	static const struct {
		unsigned int timeout, poll;
	} cases[] = { { 4, 1 }, { 6, 1 }, { 7, 1 }, { 8, 2 }, { 40, 18 }, { 0, 1 } };
	struct uart_port p = {};

	for (const auto &c : cases) {
		p.timeout = c.timeout;
		KTEST_EXPECT_EQ(t, serial8250_poll_period(&p), c.poll);
	}
}

// ---- console helpers and the early console ---------------------------------------------------------

static void console_options(struct ktest *t)
{
	static const struct {
		const char *in;
		int baud, parity, bits, flow;
	} cases[] = {
		{ "115200n8r", 115200, 'n', 8, 'r' },
		{ "9600e7", 9600, 'e', 7, '-' },
		{ "", 0, '-', -1, '-' },
		{ "o", 0, 'o', -1, '-' },
	};
	static const struct {
		const char *in;
		int ret;
		unsigned char iotype;
		unsigned long long addr;
		const char *options;
	} earlycon[] = {
		{ "io,0x3f8,115200n8", 0, UPIO_PORT, 0x3f8, "115200n8" },
		{ "mmio32,0xfe000000", 0, UPIO_MEM32, 0xfe000000ULL, NULL },
		{ "mmio,0xfed00000,9600", 0, UPIO_MEM, 0xfed00000ULL, "9600" },
		{ "0x1000", 0, UPIO_MEM, 0x1000, NULL },
		{ "pio,0x3f8", -EINVAL, 0, 0, NULL },
	};

	for (const auto &c : cases) {
		char buf[16];
		int baud = 12345, parity = '-', bits = -1, flow = '-';

		strlcpy(buf, c.in, sizeof(buf));
		uart_parse_options(buf, &baud, &parity, &bits, &flow);
		KTEST_EXPECT_EQ(t, baud, c.baud);
		KTEST_EXPECT_EQ(t, parity, c.parity);
		KTEST_EXPECT_EQ(t, bits, c.bits);
		KTEST_EXPECT_EQ(t, flow, c.flow);
	}
	for (const auto &c : earlycon) {
		char buf[32];
		unsigned char iotype = 0xEE;
		unsigned long long addr = 0;
		char *options = buf;

		strlcpy(buf, c.in, sizeof(buf));
		KTEST_EXPECT_EQ(t, uart_parse_earlycon(buf, &iotype, &addr, &options), c.ret);
		if (c.ret)
			continue;
		KTEST_EXPECT_EQ(t, iotype, c.iotype);
		KTEST_EXPECT_EQ(t, addr, c.addr);
		if (c.options)
			KTEST_EXPECT_STREQ(t, options ? options : "(none)", c.options);
		else
			KTEST_EXPECT(t, options == NULL);
	}
}

// The console's rate table: the first row at or below the rate, 38400 below 1200.
static unsigned int set_cflag;

static void record_termios(struct uart_port *, struct ktermios *k, struct ktermios *)
{
	set_cflag = k->c_cflag;
}

static void console_rates(struct ktest *t)
{
	static const struct {
		int baud, parity, bits, flow;
		unsigned int cflag;
	} cases[] = {
		{ 115200, 'n', 8, 'n', 0xC80 | 0x30 | 0x1002 },
		{ 1000, 'n', 8, 'n', 0xC80 | 0x30 | 0xF },
		{ 2000000, 'n', 8, 'n', 0xC80 | 0x30 | 0x1007 },
		{ 9600, 'e', 7, 'n', 0xC80 | 0x20 | 0xD | 0x100 },
		{ 9600, 'O', 8, 'r', 0xC80 | 0x30 | 0xD | 0x300 | 0x80000000 },
		{ 2399, 'x', 5, 'n', 0xC80 | 0x30 | 0x9 },
	};
	static struct uart_ops ops;
	struct uart_port p = {};
	struct console co = {};

	ops.set_termios = record_termios;
	p.ops = &ops;
	for (const auto &c : cases) {
		p.mctrl = 0;
		KTEST_EXPECT_EQ(t, uart_set_options(&p, &co, c.baud, c.parity, c.bits, c.flow), 0);
		KTEST_EXPECT_EQ(t, set_cflag, c.cflag);
		KTEST_EXPECT_EQ(t, (unsigned int)co.cflag, c.cflag);
		KTEST_EXPECT_EQ(t, p.mctrl, (unsigned int)TIOCM_DTR);
	}
}

// A console text with "\n" goes out as CR LF.
static char written[32];

static void record_char(struct uart_port *, int c)
{
	size_t n = strlen(written);

	if (n + 1 < sizeof(written)) {
		written[n] = (char)c;
		written[n + 1] = '\0';
	}
}

static void console_newlines(struct ktest *t)
{
	struct uart_port p = {};

	written[0] = '\0';
	uart_console_write(&p, "a\nb\n\n", 5, record_char);
	KTEST_EXPECT_STREQ(t, written, "a\r\nb\r\n\r\n");
}

// ---- registration ----------------------------------------------------------------------------------

// A glue driver's port takes a free line, is probed there, and on unregistration leaves an empty
// line behind; the legacy line it took is put back as it was described at start-up.
static void register_and_unregister(struct ktest *t)
{
	struct kt_uart *u = kt_new(C16550A, 0);
	struct uart_8250_port *line;
	int n, again;

	KTEST_ASSERT(t, u);
	u->up.port.line = 0;
	u->up.port.uartclk = 0;
	KTEST_EXPECT_EQ(t, serial8250_register_8250_port(&u->up), -EINVAL);
	u->up.port.uartclk = 1843200;
	n = serial8250_register_8250_port(&u->up);
	KTEST_ASSERT(t, n >= 0);
	line = serial8250_get_port(n);
	// Line 0 is the console's UART: the port went elsewhere, and was probed there.
	KTEST_EXPECT_NE(t, n, 0);
	KTEST_EXPECT_EQ(t, line->port.type, PORT_16550A);
	KTEST_EXPECT_EQ(t, line->port.line, (unsigned int)n);
	KTEST_EXPECT(t, line->port.flags & UPF_BOOT_AUTOCONF);
	KTEST_EXPECT_EQ(t, line->port.serial_in, model_in);
	// The same port again finds its line by address.
	again = serial8250_register_8250_port(&u->up);
	KTEST_EXPECT_EQ(t, again, n);

	serial8250_unregister_port(n);
	KTEST_EXPECT_EQ(t, line->port.type, PORT_UNKNOWN);
	KTEST_EXPECT_EQ(t, line->capabilities, 0);
	KTEST_EXPECT(t, line->port.dev != NULL);
	KTEST_EXPECT_STREQ(t, line->port.dev ? dev_name(line->port.dev) : "", "serial8250");
	KTEST_EXPECT_EQ(t, line->port.flags & UPF_BOOT_AUTOCONF, 0U);

	// Back to the legacy description of that line (no UART answers there in the test machine
	// beyond the first).
	serial8250_test_restore_legacy(t, n);
	KTEST_EXPECT(t, line->port.serial_in != model_in);
	kfree(u);
}

KTEST_SUITE(serial8250, KTEST_CASE(register_and_unregister), KTEST_CASE(probe_of_each_chip), KTEST_CASE(loopback_test),
	    KTEST_CASE(type_names_and_verify), KTEST_CASE(rx_trigger_bytes), KTEST_CASE(line_settings),
	    KTEST_CASE(startup_checks), KTEST_CASE(transmit_load), KTEST_CASE(modem_change_wakes_its_waiter),
	    KTEST_CASE(interrupt_chain),
	    KTEST_CASE(interrupt_chain_waiting_port), KTEST_CASE(interrupt_chain_slow_walks),
	    KTEST_CASE(timer_periods), KTEST_CASE(console_options), KTEST_CASE(console_rates),
	    KTEST_CASE(console_newlines));
