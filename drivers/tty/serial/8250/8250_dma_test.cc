// 8250 DMA transfers on a fixture channel pair: the fixture controller records what a port
// prepares, copies the transmit bytes out of the mapped ring when told to complete, and fills
// the receive buffer as a device would. The port's registers are a small model (receive FIFO,
// IER, IIR). Start-up's channel requests and their failure, the fall-back to the interrupt path
// for short remainders and missing descriptors, a wrapped ring in two transfers, and a receive
// timeout delivering the DMA bytes before the FIFO's.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/dmaengine.h>
#include <norvo/serial_reg.h>
#include <norvo/tty.h>
#include <asm/page.h>
#include "8250.h"

namespace {

struct fx_xfer {
	struct dma_async_tx_descriptor desc;
	dma_addr_t addr;
	size_t len;
	enum dma_transfer_direction dir;
	unsigned long flags;
	int prepared, issued, paused, terminated;
	u32 residue;
	struct dma_slave_config config;
	bool configured;
};

struct fx_dma {
	struct dma_device dev;
	struct dma_chan chan[2];
	struct fx_xfer x[2];
	int nr_chans;	    // channels registered
	bool refuse_prep;
	dma_cookie_t cookie;
	unsigned char sink[8192]; // what the transmit transfers moved, in order
	size_t sunk;
};

struct fx_uart {
	struct uart_8250_port up;
	struct uart_8250_dma dma;
	struct uart_state state;
	unsigned char rx[32];
	unsigned int rx_head, rx_tail;
	unsigned char ier, iir;
};

fx_dma *fx;

fx_xfer *xfer_of(struct dma_chan *c)
{
	return &fx->x[c - fx->chan];
}

int fx_config(struct dma_chan *c, struct dma_slave_config *cfg)
{
	xfer_of(c)->config = *cfg;
	xfer_of(c)->configured = true;
	return 0;
}

dma_cookie_t fx_submit(struct dma_async_tx_descriptor *d)
{
	d->cookie = ++fx->cookie;
	return d->cookie;
}

struct dma_async_tx_descriptor *fx_prep(struct dma_chan *c, dma_addr_t buf, size_t len,
					enum dma_transfer_direction dir, unsigned long flags)
{
	fx_xfer *x = xfer_of(c);

	if (fx->refuse_prep)
		return NULL;
	x->addr = buf;
	x->len = len;
	x->dir = dir;
	x->flags = flags;
	x->prepared++;
	x->residue = (u32)len;
	memset(&x->desc, 0, sizeof(x->desc));
	x->desc.chan = c;
	x->desc.tx_submit = fx_submit;
	return &x->desc;
}

void fx_issue(struct dma_chan *c)
{
	xfer_of(c)->issued++;
}

int fx_pause(struct dma_chan *c)
{
	xfer_of(c)->paused++;
	return 0;
}

int fx_terminate(struct dma_chan *c)
{
	xfer_of(c)->terminated++;
	return 0;
}

enum dma_status fx_status(struct dma_chan *c, dma_cookie_t, struct dma_tx_state *st)
{
	st->residue = xfer_of(c)->residue;
	return st->residue ? DMA_IN_PROGRESS : DMA_COMPLETE;
}

bool fx_filter(struct dma_chan *c, void *param)
{
	return c->device == &fx->dev && param == (void *)fx;
}

// Ends the transmit transfer as the controller would: its bytes leave the mapped ring.
void fx_complete_tx(void)
{
	fx_xfer *x = &fx->x[1];

	memcpy(fx->sink + fx->sunk, __va(x->addr), x->len);
	fx->sunk += x->len;
	x->residue = 0;
	x->desc.callback(x->desc.callback_param);
}

// The device wrote n bytes of text into the receive buffer so far.
void fx_receive(const char *text, size_t n)
{
	fx_xfer *x = &fx->x[0];

	memcpy(__va(x->addr), text, n);
	x->residue = (u32)(x->len - n);
}

bool fx_register(int nr_chans)
{
	fx = (fx_dma *)kzalloc(sizeof(*fx), GFP_KERNEL);
	if (!fx)
		return false;
	INIT_LIST_HEAD(&fx->dev.channels);
	dma_cap_set(DMA_SLAVE, fx->dev.cap_mask);
	dma_cap_set(DMA_PRIVATE, fx->dev.cap_mask);
	fx->dev.device_config = fx_config;
	fx->dev.device_prep_slave_single = fx_prep;
	fx->dev.device_issue_pending = fx_issue;
	fx->dev.device_pause = fx_pause;
	fx->dev.device_terminate_all = fx_terminate;
	fx->dev.device_tx_status = fx_status;
	fx->nr_chans = nr_chans;
	for (int i = 0; i < nr_chans; i++)
		list_add_tail(&fx->chan[i].device_node, &fx->dev.channels);
	return dma_async_device_register(&fx->dev) == 0;
}

void fx_unregister(void)
{
	dma_async_device_unregister(&fx->dev);
	kfree(fx);
	fx = nullptr;
}

fx_uart *uart_of(struct uart_port *p)
{
	return container_of(up_to_u8250p(p), fx_uart, up);
}

unsigned int fx_in(struct uart_port *p, int offset)
{
	fx_uart *u = uart_of(p);

	switch (offset) {
	case UART_RX:
		return u->rx_head != u->rx_tail ? u->rx[u->rx_tail++ % sizeof(u->rx)] : 0;
	case UART_IER:
		return u->ier;
	case UART_IIR:
		return u->iir;
	case UART_LSR:
		return UART_LSR_THRE | UART_LSR_TEMT | (u->rx_head != u->rx_tail ? UART_LSR_DR : 0);
	}
	return 0;
}

void fx_out(struct uart_port *p, int offset, int value)
{
	if (offset == UART_IER)
		uart_of(p)->ier = (unsigned char)value;
}

void fifo_put(fx_uart *u, const char *s)
{
	while (*s)
		u->rx[u->rx_head++ % sizeof(u->rx)] = (unsigned char)*s++;
}

int fx_setup_irq(struct uart_8250_port *)
{
	return 0;
}

void fx_release_irq(struct uart_8250_port *)
{
}

const struct uart_8250_ops fx_ops = { .setup_irq = fx_setup_irq, .release_irq = fx_release_irq };

fx_uart *fx_uart_new(void)
{
	fx_uart *u = (fx_uart *)kzalloc(sizeof(*u), GFP_KERNEL);
	struct uart_port *p;

	if (!u)
		return nullptr;
	u->state.xmit.buf = (char *)get_zeroed_page(GFP_KERNEL);
	if (!u->state.xmit.buf) {
		kfree(u);
		return nullptr;
	}
	tty_port_init(&u->state.port);
	p = &u->up.port;
	spin_lock_init(&p->lock);
	p->iotype = UPIO_MEM;
	p->membase = (unsigned char __iomem *)u; // never dereferenced: the model answers
	p->mapbase = 0xfe001000;
	p->uartclk = 1843200;
	p->fifosize = 64;
	p->type = PORT_16550A;
	p->line = 21;
	p->state = &u->state;
	u->dma.fn = fx_filter;
	u->dma.rx_param = u->dma.tx_param = fx;
	u->up.dma = &u->dma;
	u->up.ops = &fx_ops;
	u->up.mcr_mask = 0xff;
	p->ops = &serial8250_pops;
	serial8250_set_defaults(&u->up);
	p->serial_in = fx_in;
	p->serial_out = fx_out;
	return u;
}

void fx_uart_free(fx_uart *u)
{
	free_page((unsigned long)u->state.xmit.buf);
	tty_port_destroy(&u->state.port);
	kfree(u);
}

// What the port handed to the terminal layer, in order.
size_t flip_text(fx_uart *u, char *out, size_t max)
{
	size_t n = 0;

	for (struct tty_buffer *b = u->state.port.buf.head; b; b = b->next)
		for (int i = b->read; i < b->commit && n < max; i++)
			out[n++] = (char)((unsigned char *)b->data)[i];
	return n;
}

void ring_put(struct circ_buf *xmit, int tail, int n)
{
	xmit->tail = tail;
	for (int i = 0; i < n; i++)
		xmit->buf[(tail + i) & (UART_XMIT_SIZE - 1)] = (char)('a' + i % 26);
	xmit->head = (tail + n) & (UART_XMIT_SIZE - 1);
}

} // namespace

static void dma_channels(struct ktest *t)
{
	fx_uart *u;

	// The glue's defaults become the operations.
	KTEST_ASSERT(t, fx_register(2));
	u = fx_uart_new();
	KTEST_ASSERT(t, u);
	KTEST_EXPECT(t, u->dma.tx_dma == serial8250_tx_dma);
	KTEST_EXPECT(t, u->dma.rx_dma == serial8250_rx_dma);

	KTEST_EXPECT_EQ(t, serial8250_request_dma(&u->up), 0);
	KTEST_EXPECT(t, u->dma.rxchan == &fx->chan[0]);
	KTEST_EXPECT(t, u->dma.txchan == &fx->chan[1]);
	KTEST_EXPECT(t, fx->x[0].configured && fx->x[1].configured);
	KTEST_EXPECT_EQ(t, (int)fx->x[0].config.direction, (int)DMA_DEV_TO_MEM);
	KTEST_EXPECT_EQ(t, fx->x[0].config.src_addr, (dma_addr_t)0xfe001000 + UART_RX);
	KTEST_EXPECT_EQ(t, (int)fx->x[0].config.src_addr_width, 1);
	KTEST_EXPECT_EQ(t, (int)fx->x[1].config.direction, (int)DMA_MEM_TO_DEV);
	KTEST_EXPECT_EQ(t, fx->x[1].config.dst_addr, (dma_addr_t)0xfe001000 + UART_TX);
	KTEST_EXPECT_EQ(t, u->dma.rx_size, (size_t)4096);
	KTEST_EXPECT(t, u->dma.rx_buf != NULL);
	serial8250_release_dma(&u->up);
	KTEST_EXPECT(t, u->dma.rxchan == NULL && u->dma.txchan == NULL);
	KTEST_EXPECT_EQ(t, fx->x[0].terminated, 1);
	KTEST_EXPECT_EQ(t, fx->x[1].terminated, 1);
	KTEST_EXPECT_EQ(t, fx->chan[0].client_count + fx->chan[1].client_count, 0);
	fx_unregister();

	// One channel only: the receive channel goes back, the port moves bytes by register.
	KTEST_ASSERT(t, fx_register(1));
	u->dma.rx_param = u->dma.tx_param = fx;
	KTEST_EXPECT_EQ(t, serial8250_request_dma(&u->up), -ENODEV);
	KTEST_EXPECT(t, u->dma.rxchan == NULL);
	KTEST_EXPECT_EQ(t, fx->chan[0].client_count, 0);
	// A filter refusing every channel.
	u->dma.rx_param = u->dma.tx_param = nullptr;
	KTEST_EXPECT_EQ(t, serial8250_request_dma(&u->up), -ENODEV);
	fx_unregister();
	fx_uart_free(u);
}

// Opening a port takes its channels and closing returns them; without channels the port
// opens all the same and moves its bytes by register.
static void dma_startup(struct ktest *t)
{
	struct ktest_log log;
	fx_uart *u;

	KTEST_ASSERT(t, fx_register(2));
	u = fx_uart_new();
	KTEST_ASSERT(t, u);
	KTEST_EXPECT_EQ(t, u->up.port.ops->startup(&u->up.port), 0);
	KTEST_EXPECT(t, u->up.dma == &u->dma);
	KTEST_EXPECT_EQ(t, fx->chan[0].client_count + fx->chan[1].client_count, 2);
	u->up.port.ops->shutdown(&u->up.port);
	KTEST_EXPECT_EQ(t, fx->chan[0].client_count + fx->chan[1].client_count, 0);
	fx_unregister();

	u->dma.rx_param = u->dma.tx_param = nullptr;
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, u->up.port.ops->startup(&u->up.port), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ttyS21 - failed to request DMA"), 1);
	KTEST_EXPECT(t, u->up.dma == NULL);
	u->up.port.ops->shutdown(&u->up.port);
	fx_uart_free(u);
}

static void dma_transmit(struct ktest *t)
{
	struct circ_buf *xmit;
	fx_uart *u;

	KTEST_ASSERT(t, fx_register(2));
	u = fx_uart_new();
	KTEST_ASSERT(t, u);
	xmit = &u->state.xmit;
	KTEST_ASSERT(t, serial8250_request_dma(&u->up) == 0);

	// Below the FIFO size: the interrupt path sends it.
	ring_put(xmit, 0, 10);
	KTEST_EXPECT_EQ(t, serial8250_tx_dma(&u->up), -EINVAL);
	KTEST_EXPECT(t, u->dma.tx_err);
	KTEST_EXPECT_EQ(t, fx->x[1].prepared, 0);
	xmit->tail = xmit->head;

	// A DMA-sized amount clears the fall-back and switches THRI off again.
	u->up.ier = u->ier = UART_IER_RDI | UART_IER_THRI;
	ring_put(xmit, 100, 200);
	KTEST_EXPECT_EQ(t, serial8250_tx_dma(&u->up), 0);
	KTEST_EXPECT_EQ(t, fx->x[1].prepared, 1);
	KTEST_EXPECT_EQ(t, fx->x[1].issued, 1);
	KTEST_EXPECT_EQ(t, fx->x[1].len, (size_t)200);
	KTEST_EXPECT_EQ(t, fx->x[1].addr, u->dma.tx_addr + 100);
	KTEST_EXPECT_EQ(t, (int)fx->x[1].dir, (int)DMA_MEM_TO_DEV);
	KTEST_EXPECT_EQ(t, fx->x[1].flags, (unsigned long)(DMA_PREP_INTERRUPT | DMA_CTRL_ACK));
	KTEST_EXPECT(t, !u->dma.tx_err);
	KTEST_EXPECT_EQ(t, u->up.ier, UART_IER_RDI);
	KTEST_EXPECT_EQ(t, u->ier, UART_IER_RDI);
	// One transfer at a time.
	KTEST_EXPECT_EQ(t, serial8250_tx_dma(&u->up), 0);
	KTEST_EXPECT_EQ(t, fx->x[1].prepared, 1);
	fx_complete_tx();
	KTEST_EXPECT_EQ(t, xmit->tail, 300);
	KTEST_EXPECT_EQ(t, u->up.port.icount.tx, 200U);
	KTEST_EXPECT(t, !u->dma.tx_running);

	// A ring wrapping past the page's end goes in two transfers, the bytes in order.
	fx->sunk = 0;
	ring_put(xmit, 4000, 196);
	KTEST_EXPECT_EQ(t, serial8250_tx_dma(&u->up), 0);
	KTEST_EXPECT_EQ(t, fx->x[1].len, (size_t)96);
	fx_complete_tx();
	KTEST_EXPECT_EQ(t, fx->x[1].prepared, 3);
	KTEST_EXPECT_EQ(t, fx->x[1].len, (size_t)100);
	KTEST_EXPECT_EQ(t, fx->x[1].addr, u->dma.tx_addr);
	fx_complete_tx();
	KTEST_EXPECT(t, uart_circ_empty(xmit));
	KTEST_EXPECT_EQ(t, fx->sunk, (size_t)196);
	for (size_t i = 0; i < fx->sunk; i++)
		if (fx->sink[i] != (unsigned char)('a' + i % 26)) {
			KTEST_EXPECT_MSG(t, false, "byte %u sent out of order", (unsigned int)i);
			break;
		}

	// No descriptor: the interrupt path takes over.
	fx->refuse_prep = true;
	ring_put(xmit, 0, 100);
	KTEST_EXPECT_EQ(t, serial8250_tx_dma(&u->up), -EBUSY);
	KTEST_EXPECT(t, u->dma.tx_err);
	// The next completion that cannot start another transfer hands the rest to THRI.
	fx->refuse_prep = false;
	KTEST_EXPECT_EQ(t, serial8250_tx_dma(&u->up), 0);
	fx->refuse_prep = true;
	xmit->head = (xmit->head + 100) & (UART_XMIT_SIZE - 1);
	fx_complete_tx();
	KTEST_EXPECT(t, u->ier & UART_IER_THRI);
	fx->refuse_prep = false;

	serial8250_release_dma(&u->up);
	fx_unregister();
	fx_uart_free(u);
}

static void dma_receive(struct ktest *t)
{
	char got[16];
	fx_uart *u;
	size_t n;

	KTEST_ASSERT(t, fx_register(2));
	u = fx_uart_new();
	KTEST_ASSERT(t, u);
	u->dma.rx_size = 16;
	KTEST_ASSERT(t, serial8250_request_dma(&u->up) == 0);

	// Data at the trigger level starts a transfer; the FIFO is the engine's to read.
	fifo_put(u, "ABCDE");
	u->iir = 0x04; // received data available
	KTEST_EXPECT_EQ(t, serial8250_handle_irq(&u->up.port, u->iir), 1);
	KTEST_EXPECT(t, u->dma.rx_running);
	KTEST_EXPECT_EQ(t, fx->x[0].prepared, 1);
	KTEST_EXPECT_EQ(t, fx->x[0].len, (size_t)16);
	KTEST_EXPECT_EQ(t, (int)fx->x[0].dir, (int)DMA_DEV_TO_MEM);
	KTEST_EXPECT_EQ(t, u->up.port.icount.rx, 0U);
	// The engine moves them; two more arrive below the trigger level and time out.
	u->rx_tail = u->rx_head;
	fx_receive("ABCDE", 5);
	fifo_put(u, "fg");
	u->iir = UART_IIR_RX_TIMEOUT;
	serial8250_handle_irq(&u->up.port, u->iir);
	KTEST_EXPECT_EQ(t, fx->x[0].paused, 1);
	KTEST_EXPECT_EQ(t, fx->x[0].terminated, 1);
	KTEST_EXPECT(t, !u->dma.rx_running);
	n = flip_text(u, got, sizeof(got));
	KTEST_EXPECT_EQ(t, n, (size_t)7);
	KTEST_EXPECT_MEMEQ(t, got, "ABCDEfg", 7);
	KTEST_EXPECT_EQ(t, u->up.port.icount.rx, 7U);

	// A timeout with no transfer running only reads the FIFO.
	fifo_put(u, "h");
	serial8250_handle_irq(&u->up.port, UART_IIR_RX_TIMEOUT);
	KTEST_EXPECT_EQ(t, fx->x[0].paused, 1);
	KTEST_EXPECT_EQ(t, flip_text(u, got, sizeof(got)), (size_t)8);
	// Line status goes through the interrupt path too, and starts nothing.
	fifo_put(u, "i");
	serial8250_handle_irq(&u->up.port, UART_IIR_RLSI);
	KTEST_EXPECT_EQ(t, fx->x[0].prepared, 1);
	KTEST_EXPECT_EQ(t, flip_text(u, got, sizeof(got)), (size_t)9);

	// A full buffer completed by the engine itself.
	fifo_put(u, "j");
	serial8250_handle_irq(&u->up.port, 0x04);
	KTEST_EXPECT_EQ(t, fx->x[0].prepared, 2);
	u->rx_tail = u->rx_head;
	fx_receive("0123456789abcdef", 16);
	fx->x[0].desc.callback(fx->x[0].desc.callback_param);
	KTEST_EXPECT(t, !u->dma.rx_running);
	KTEST_EXPECT_EQ(t, u->up.port.icount.rx, 25U);
	serial8250_release_dma(&u->up);
	fx_unregister();
	fx_uart_free(u);
}

KTEST_SUITE(serial8250_dma, KTEST_CASE(dma_channels), KTEST_CASE(dma_startup), KTEST_CASE(dma_transmit),
	    KTEST_CASE(dma_receive));
