// What the 8250 driver's files share.
#pragma once
#include <norvo/serial_core.h>
#include <norvo/timer.h>
#include <norvo/list.h>
#include <norvo/interrupt.h>
#include <norvo/hrtimer.h>
#include <norvo/dmaengine.h>

struct uart_8250_port;
struct uart_8250_dma;

struct uart_8250_ops {
	int (*setup_irq)(struct uart_8250_port *);
	void (*release_irq)(struct uart_8250_port *);
};

struct irq_info;

struct uart_8250_port {
	struct uart_port port;
	struct timer_list timer;
	struct list_head list;
	// The interrupt chain the port is on (NULL when it has none), set and cleared under the
	// port lock: the transmit start arms the chain's kick through it.
	struct irq_info *chain;
	unsigned short capabilities;
	unsigned short bugs;
	bool fifo_bug;
	unsigned int tx_loadsz;
	unsigned char acr;
	unsigned char fcr;
	unsigned char ier;
	unsigned char lcr;
	unsigned char mcr;
	unsigned char mcr_mask;
	unsigned char mcr_force;
	unsigned char cur_iotype;
	unsigned int rpm_tx_active;
	unsigned char canary;
	unsigned char probe;
	unsigned char lsr_saved_flags;
	unsigned char msr_saved_flags;
	struct uart_8250_dma *dma;
	const struct uart_8250_ops *ops;
	int (*dl_read)(struct uart_8250_port *);
	void (*dl_write)(struct uart_8250_port *, int);
};

static inline struct uart_8250_port *up_to_u8250p(struct uart_port *up)
{
	return (struct uart_8250_port *)up;
}

// Capabilities (the values are those of the port-type table).
#define UART_CAP_NSC (1 << 3)
#define UART_CAP_FIFO (1 << 8)
#define UART_CAP_EFR (1 << 9)
#define UART_CAP_SLEEP (1 << 10)
#define UART_CAP_AFE (1 << 11)
#define UART_CAP_UUE (1 << 12)
#define UART_CAP_RTOIE (1 << 13)
#define UART_CAP_HFIFO (1 << 14)
#define UART_CAP_RPM (1 << 15)

// Chip faults to work around.
#define UART_BUG_QUOT (1 << 0)
#define UART_BUG_TXEN (1 << 1)
#define UART_BUG_NOMSR (1 << 2)
#define UART_BUG_THRE (1 << 3)
#define UART_BUG_PARITY (1 << 4)

// uart_8250_port.probe.
#define UART_PROBE_RSA (1 << 0)

// One row of the port-type table.
struct serial8250_config {
	const char *name;
	unsigned short fifo_size;
	unsigned short tx_loadsz;
	unsigned char fcr;
	unsigned char rxtrig_bytes[4];
	unsigned int flags;
};

#define UART_NR 32

// A port that moves its data through a DMA engine; filled by its glue driver.
struct uart_8250_dma {
	int (*tx_dma)(struct uart_8250_port *p);
	int (*rx_dma)(struct uart_8250_port *p, unsigned int iir);
	dma_filter_fn fn;
	void *rx_param;
	void *tx_param;
	struct dma_slave_config rxconf;
	struct dma_slave_config txconf;
	struct dma_chan *rxchan;
	struct dma_chan *txchan;
	dma_addr_t rx_addr;
	dma_addr_t tx_addr;
	dma_cookie_t rx_cookie;
	dma_cookie_t tx_cookie;
	void *rx_buf;
	size_t rx_size;
	size_t tx_size;
	unsigned char tx_running : 1;
	unsigned char tx_err : 1;	// the last attempt could not use DMA: the interrupt path sends
	unsigned char rx_running : 1;
};

// One per interrupt line that has 8250 ports; the ports form a circular list from head.
// One per DesignWare UART.
struct dw8250_data {
	u8 usr_reg;	      // the UART status register's index
	int last_mcr;	      // the last value written to MCR
	int line;
	int msr_mask_on;      // bits forced on and off in every MSR reading
	int msr_mask_off;
	struct uart_8250_dma dma;
};

struct irq_info {
	struct hlist_node node;
	int irq;
	spinlock_t lock;
	struct list_head *head;
	// Runs the chain again after it gave up with ports still asking (see serial8250_interrupt).
	struct hrtimer kick;
	// The line is held off until the kick (under lock).
	bool held;
};

extern "C" {
extern const struct uart_ops serial8250_pops;
extern struct uart_driver serial8250_reg;
extern const struct serial8250_config uart_config[];
extern unsigned long probe_rsa[4];
extern unsigned int probe_rsa_count;
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
irqreturn_t serial8250_interrupt(int irq, void *dev_id);
void serial8250_chain_kick_init(struct irq_info *i);
bool serial8250_tx_waiting(struct uart_8250_port *up);
void serial8250_chain_watch(struct uart_8250_port *up);
int serial8250_default_handle_irq(struct uart_port *port);
unsigned int serial8250_modem_status(struct uart_8250_port *up);
unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr);
void serial8250_tx_chars(struct uart_8250_port *up);
void serial8250_rpm_get(struct uart_8250_port *up);
void serial8250_rpm_put(struct uart_8250_port *up);
void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count);
int serial8250_console_setup(struct uart_port *port, char *options, bool probe);
void serial8250_set_defaults(struct uart_8250_port *up);
void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p);
void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old);
void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl);
int serial8250_do_startup(struct uart_port *port);
void serial8250_do_shutdown(struct uart_port *port);
void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);
void serial8250_timeout(unsigned long data);
void serial8250_backup_timeout(unsigned long data);
int serial8250_request_rsa_resource(struct uart_8250_port *up);
void serial8250_release_rsa_resource(struct uart_8250_port *up);
bool serial8250_enable_rsa(struct uart_8250_port *up);
unsigned int serial8250_get_divisor(struct uart_8250_port *up, unsigned int baud, unsigned int *frac);
unsigned int serial8250_poll_period(struct uart_port *port);
int serial8250_rx_trig_show(struct uart_8250_port *up);
int serial8250_rx_trig_store(struct uart_8250_port *up, const char *buf, size_t count);

// The registration interface for glue drivers.
int serial8250_register_8250_port(struct uart_8250_port *up);
void serial8250_unregister_port(int line);
struct uart_8250_port *serial8250_get_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);

// DesignWare APB UARTs (8250_dw.cc): the register hooks a port of that kind carries.
void dw8250_serial_out(struct uart_port *p, int offset, int value);
void dw8250_serial_out32(struct uart_port *p, int offset, int value);
unsigned int dw8250_serial_in(struct uart_port *p, int offset);
unsigned int dw8250_serial_in32(struct uart_port *p, int offset);
int dw8250_handle_irq(struct uart_port *p);
void dw8250_setup_port(struct uart_8250_port *up);
// Gives the port the UART's DMA record: bursts of a quarter of the FIFO, on firmware-described
// channels only.
void dw8250_attach_dma(struct uart_8250_port *up, struct dw8250_data *d);

// The PnP driver "serial" (8250_pnp.cc), registered by the driver's start-up.
int serial8250_pnp_init(void);
void serial8250_pnp_exit(void);

// DMA transfers (8250_dma.cc), for ports with a DMA description.
int serial8250_tx_dma(struct uart_8250_port *p);
int serial8250_rx_dma(struct uart_8250_port *p, unsigned int iir);
int serial8250_request_dma(struct uart_8250_port *p);
void serial8250_release_dma(struct uart_8250_port *p);

// The PCI driver "serial" (8250_pci.cc), registered by the driver's start-up once the lines exist.
int serial8250_pci_init(void);
void serial8250_pci_exit(void);
}

static inline int serial_in(struct uart_8250_port *up, int offset)
{
	return (int)up->port.serial_in(&up->port, offset);
}

static inline void serial_out(struct uart_8250_port *up, int offset, int value)
{
	up->port.serial_out(&up->port, offset, value);
}

// Writes that must reach the device before the next step: a read of LCR flushes posted memory
// writes.
static inline void serial_port_out_sync(struct uart_8250_port *up, int offset, int value)
{
	serial_out(up, offset, value);
	switch (up->port.iotype) {
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_AU:
	case UPIO_MEM32BE:
		serial_in(up, UART_LCR);
		break;
	}
}

static inline int serial_dl_read(struct uart_8250_port *up)
{
	return up->dl_read(up);
}

static inline void serial_dl_write(struct uart_8250_port *up, int value)
{
	up->dl_write(up, value);
}

// Platform data of a "serial8250" device: an array ended by an entry with flags 0.
struct plat_serial8250_port {
	unsigned long iobase;
	unsigned char __iomem *membase;
	unsigned long long mapbase;
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	void *private_data;
	unsigned char regshift;
	unsigned char iotype;
	unsigned char hub6;
	unsigned int flags;
	unsigned int type;
	unsigned int (*serial_in)(struct uart_port *, int);
	void (*serial_out)(struct uart_port *, int, int);
	void (*set_termios)(struct uart_port *, struct ktermios *new_, struct ktermios *old);
	int (*handle_irq)(struct uart_port *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int old);
	void (*handle_break)(struct uart_port *);
};

extern "C" {
int early_serial_setup(struct uart_port *port);
void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, unsigned short *capabilities));
}
