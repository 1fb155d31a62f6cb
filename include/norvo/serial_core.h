// The serial core: UART ports, their drivers and operations, and the serial console helpers.
#pragma once
#include <norvo/sysrq.h>
#include <norvo/jiffies.h>
#include <norvo/tty.h>
#include <norvo/console.h>
#include <norvo/spinlock.h>
#include <norvo/serial_reg.h>

#define UART_XMIT_SIZE PAGE_SIZE
#define WAKEUP_CHARS 256

// Port types.
#define PORT_UNKNOWN 0
#define PORT_8250 1
#define PORT_16450 2
#define PORT_16550 3
#define PORT_16550A 4
#define PORT_CIRRUS 5
#define PORT_16650 6
#define PORT_16650V2 7
#define PORT_16750 8
#define PORT_STARTECH 9
#define PORT_16C950 10
#define PORT_16654 11
#define PORT_16850 12
#define PORT_RSA 13
#define PORT_NS16550A 14
#define PORT_XSCALE 15
#define PORT_OCTEON 17
#define PORT_AR7 18
#define PORT_U6_16550A 19
#define PORT_TEGRA 20
#define PORT_XR17D15X 21
#define PORT_LPC3220 22
#define PORT_8250_CIR 23
#define PORT_XR17V35X 24
#define PORT_BRCM_TRUMANAGE 25
#define PORT_ALTR_16550_F32 26
#define PORT_ALTR_16550_F64 27
#define PORT_ALTR_16550_F128 28
#define PORT_RT2880 29
#define PORT_16550A_FSL64 30
#define PORT_MAX_8250 30

// Access methods.
#define UPIO_PORT 0
#define UPIO_HUB6 1
#define UPIO_MEM 2
#define UPIO_MEM32 3
#define UPIO_AU 4
#define UPIO_TSI 5
#define UPIO_MEM32BE 6

// uart_port.flags.
#define UPF_FOURPORT (1U << 1)
#define UPF_SAK (1U << 2)
#define UPF_SPD_MASK (0x1030U)
#define UPF_SPD_HI (0x0010U)
#define UPF_SPD_VHI (0x0020U)
#define UPF_SPD_CUST (0x0030U)
#define UPF_SPD_SHI (0x1000U)
#define UPF_SPD_WARP (0x1010U)
#define UPF_SKIP_TEST (1U << 6)
#define UPF_HARDPPS_CD (1U << 11)
#define UPF_LOW_LATENCY (1U << 13)
#define UPF_BUGGY_UART (1U << 14)
#define UPF_NO_TXEN_TEST (1U << 15)
#define UPF_MAGIC_MULTIPLIER (1U << 16)
#define UPF_FIXED_PORT (1U << 29)
#define UPF_FIXED_TYPE (1U << 27)
#define UPF_IOREMAP (1U << 31)
#define UPF_EXAR_EFR (1U << 25)
#define UPF_BUG_THRE (1U << 26)
#define UPF_DEAD (1U << 30)
#define UPF_AUTO_IRQ (1U << 7)
#define UPF_CHANGE_MASK (0x17fffU)
#define UPF_USR_MASK (UPF_SPD_MASK | UPF_LOW_LATENCY)
#define UPF_BOOT_AUTOCONF (1U << 28)
#define UPF_SHARE_IRQ (1U << 24)
#define UPF_CONS_FLOW (1U << 23)

struct circ_buf {
	char *buf;
	int head;
	int tail;
};

#define CIRC_CNT(head, tail, size) (((head) - (tail)) & ((size)-1))
#define CIRC_SPACE(head, tail, size) CIRC_CNT((tail), ((head) + 1), (size))
#define CIRC_CNT_TO_END(head, tail, size)                                                      \
	({                                                                                     \
		int end = (size) - (tail);                                                     \
		int n = ((head) + end) & ((size)-1);                                           \
		n < end ? n : end;                                                             \
	})
#define CIRC_SPACE_TO_END(head, tail, size)                                                    \
	({                                                                                     \
		int end = (size)-1 - (head);                                                   \
		int n = (end + (tail)) & ((size)-1);                                           \
		n <= end ? n : end + 1;                                                        \
	})

struct uart_icount {
	unsigned int cts, dsr, rng, dcd;
	unsigned int rx, tx;
	unsigned int frame, overrun, parity, brk;
	unsigned int buf_overrun;
};

struct uart_port;
struct uart_state;

// What the get and set serial-information requests exchange (60 bytes; the offsets are user
// interface).
struct serial_struct {
	int type;
	int line;
	unsigned int port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	unsigned short close_delay;
	char io_type;
	char reserved_char[1];
	int hub6;
	unsigned short closing_wait;
	unsigned short closing_wait2;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};


// config_port flags.
#define UART_CONFIG_TYPE (1 << 0)
#define UART_CONFIG_IRQ (1 << 1)

struct uart_ops {
	unsigned int (*tx_empty)(struct uart_port *);
	void (*set_mctrl)(struct uart_port *, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *);
	void (*stop_tx)(struct uart_port *);
	void (*start_tx)(struct uart_port *);
	void (*throttle)(struct uart_port *);
	void (*unthrottle)(struct uart_port *);
	void (*send_xchar)(struct uart_port *, char ch);
	void (*stop_rx)(struct uart_port *);
	void (*enable_ms)(struct uart_port *);
	void (*break_ctl)(struct uart_port *, int ctl);
	int (*startup)(struct uart_port *);
	void (*shutdown)(struct uart_port *);
	void (*flush_buffer)(struct uart_port *);
	void (*set_termios)(struct uart_port *, struct ktermios *neww, struct ktermios *old);
	void (*set_ldisc)(struct uart_port *, struct ktermios *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int oldstate);
	const char *(*type)(struct uart_port *);
	void (*release_port)(struct uart_port *);
	int (*request_port)(struct uart_port *);
	void (*config_port)(struct uart_port *, int);
	int (*verify_port)(struct uart_port *, struct serial_struct *);
	int (*ioctl)(struct uart_port *, unsigned int, unsigned long);
};

struct serial_rs485 {
	unsigned int flags;
	unsigned int delay_rts_before_send;
	unsigned int delay_rts_after_send;
	unsigned int padding[5];
};

struct device;
struct attribute_group;

struct uart_port {
	spinlock_t lock;
	unsigned long iobase;
	unsigned char __iomem *membase;
	unsigned int (*serial_in)(struct uart_port *, int);
	void (*serial_out)(struct uart_port *, int, int);
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	unsigned int fifosize;
	unsigned char x_char;
	unsigned char regshift;
	unsigned char iotype;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	struct uart_state *state;
	struct uart_icount icount;
	struct console *cons;
	unsigned long sysrq;
	unsigned int flags;
	unsigned int status;
	int hw_stopped;
	unsigned int mctrl;
	unsigned int timeout;
	unsigned int type;
	const struct uart_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	unsigned int minor;
	unsigned long mapbase;
	const char *name;
	int console_enabled;
	void *private_data;
	// Below: what glue drivers and the 8250 core add to a port.
	unsigned char hub6;
	unsigned long mapsize;
	int (*handle_irq)(struct uart_port *);
	void (*set_termios)(struct uart_port *, struct ktermios *neww, struct ktermios *old);
	void (*set_mctrl)(struct uart_port *, unsigned int mctrl);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int old);
	void (*handle_break)(struct uart_port *);
	int (*rs485_config)(struct uart_port *, struct serial_rs485 *rs485);
	struct serial_rs485 rs485;
	struct device *dev;
	const struct attribute_group *attr_group;
};

// uart_port.status.
#define UPSTAT_CTS_ENABLE (1U << 0)
#define UPSTAT_DCD_ENABLE (1U << 1)

struct uart_state {
	struct tty_port port;
	int pm_state;
	struct circ_buf xmit;
	struct uart_port *uart_port;
	const struct attribute_group *attr_groups[3];
};

struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_state *state;
	struct tty_driver *tty_driver;
};

extern "C" {
int uart_register_driver(struct uart_driver *uart);
void uart_unregister_driver(struct uart_driver *uart);
int uart_add_one_port(struct uart_driver *reg, struct uart_port *port);
int uart_remove_one_port(struct uart_driver *reg, struct uart_port *port);
void uart_write_wakeup(struct uart_port *port);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
				struct ktermios *old, unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
		      unsigned int ch, unsigned int flag);
void uart_handle_dcd_change(struct uart_port *uport, unsigned int status);
void uart_handle_cts_change(struct uart_port *uport, unsigned int status);
bool uart_match_port(struct uart_port *port1, struct uart_port *port2);

// Serial console helpers.
struct tty_driver *uart_console_device(struct console *co, int *index);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int));
void uart_parse_options(char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits,
		     int flow);
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co);
int uart_parse_earlycon(char *p, unsigned char *iotype, unsigned long long *addr, char **options);
int uart_suspend_port(struct uart_driver *reg, struct uart_port *port);
int uart_resume_port(struct uart_driver *reg, struct uart_port *port);
}

static inline int uart_tx_stopped(struct uart_port *port)
{
	struct tty_struct *tty = port->state->port.tty;

	return (tty && tty->stopped) || port->hw_stopped;
}

static inline bool uart_console(struct uart_port *port)
{
	return port->cons && port->cons->index == (short)port->line;
}

// A break on the console's line arms the magic SysRq key for the next character (for 5 seconds)
// and is itself dropped; a second break while armed disarms it and is delivered. Returns true
// when the received character is to be dropped. Called with the port lock held.
static inline bool uart_handle_break(struct uart_port *port)
{
	if (uart_console(port)) {
		if (!port->sysrq) {
			port->sysrq = jiffies + HZ * 5;
			return true;
		}
		port->sysrq = 0;
	}
	if (port->flags & UPF_SAK)
		do_SAK(port->state->port.tty);
	return false;
}

// The character after an armed break runs the SysRq action of that key instead of being
// received, when it is not 0 and came in time; either way the arming ends.
static inline bool uart_handle_sysrq_char(struct uart_port *port, unsigned int ch)
{
	if (port->sysrq) {
		if (ch && time_before(jiffies, port->sysrq)) {
			handle_sysrq((int)ch);
			port->sysrq = 0;
			return true;
		}
		port->sysrq = 0;
	}
	return false;
}

#define uart_circ_empty(circ) ((circ)->head == (circ)->tail)
#define uart_circ_clear(circ) ((circ)->head = (circ)->tail = 0)
#define uart_circ_chars_pending(circ) (CIRC_CNT((circ)->head, (circ)->tail, UART_XMIT_SIZE))
#define uart_circ_chars_free(circ) (CIRC_SPACE((circ)->head, (circ)->tail, UART_XMIT_SIZE))
