// What the 8250 driver's files share.
#pragma once
#include <norvo/serial_core.h>

struct uart_8250_port {
	struct uart_port port;
	unsigned short capabilities;
	unsigned short bugs;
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
	unsigned char lsr_saved_flags;
	unsigned char msr_saved_flags;
	bool irq_requested;
};

static inline struct uart_8250_port *up_to_u8250p(struct uart_port *up)
{
	return (struct uart_8250_port *)up;
}

// Capabilities.
#define UART_CAP_FIFO (1 << 8)

extern "C" {
extern const struct uart_ops serial8250_pops;
extern struct uart_driver serial8250_reg;
unsigned int serial8250_port_in(struct uart_port *p, int offset);
void serial8250_port_out(struct uart_port *p, int offset, int value);
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count);
int serial8250_console_setup(struct uart_port *port, char *options, bool probe);
void serial8250_set_defaults(struct uart_8250_port *up);
}

static inline int serial_in(struct uart_8250_port *up, int offset)
{
	return (int)up->port.serial_in(&up->port, offset);
}

static inline void serial_out(struct uart_8250_port *up, int offset, int value)
{
	up->port.serial_out(&up->port, offset, value);
}
