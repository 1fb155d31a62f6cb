// The early serial console's device and the kinds it can drive.
#pragma once
#include <norvo/serial_core.h>

// Describes one early console: setup_earlycon finds a kind by its name in a table of earlycon_id,
// fills the single shared device from the text after the comma, then passes it to that kind's
// setup.
struct earlycon_device {
	struct console *con;
	struct uart_port port;
	char options[16];
	unsigned int baud;
};

struct earlycon_id {
	char name[16];
	int (*setup)(struct earlycon_device *, const char *options);
} __attribute__((aligned(32)));

extern "C" {
extern struct earlycon_device early_console_dev;
int setup_earlycon(char *buf);
int early_serial8250_setup(struct earlycon_device *device, const char *options);
unsigned int serial8250_early_in(struct uart_port *port, int offset);
void serial8250_early_out(struct uart_port *port, int offset, int value);
}
