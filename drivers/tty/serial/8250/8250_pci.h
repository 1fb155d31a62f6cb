// What the PCI serial driver shares with other PCI drivers that carry serial functions, and with
// its tests.
#pragma once
#include "8250.h"
#include <norvo/pci.h>

struct pciserial_board {
	unsigned int flags;
	unsigned int num_ports;
	unsigned int base_baud;
	unsigned int uart_offset;
	unsigned int reg_shift;
	unsigned int first_offset;
};

// pciserial_board.flags: bits 0-2 name the first UART's BAR.
#define FL_BASE_MASK 0x0007
#define FL_BASE_BARS 0x0008 // each UART in its own BAR from that one on
#define FL_NOIRQ 0x0080	    // polled: the function's interrupt is not used
#define FL_REGION_SZ_CAP 0x0100 // no more ports than fit in the BAR

struct serial_private;

struct pci_serial_quirk {
	u32 vendor;
	u32 device;
	u32 subvendor;
	u32 subdevice;
	int (*probe)(struct pci_dev *dev);
	int (*init)(struct pci_dev *dev);
	int (*setup)(struct serial_private *priv, const struct pciserial_board *board,
		     struct uart_8250_port *port, int idx);
	void (*exit)(struct pci_dev *dev);
};

struct serial_private {
	struct pci_dev *dev;
	unsigned int nr;
	void __iomem *remapped_bar[6];
	const struct pci_serial_quirk *quirk;
	int line[];
};


extern "C" {
struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board);
void pciserial_remove_ports(struct serial_private *priv);
void pciserial_suspend_ports(struct serial_private *priv);
void pciserial_resume_ports(struct serial_private *priv);

// For the tests: the tables and the steps of a probe.
extern const struct pciserial_board pciserial_boards[];
extern const unsigned int pciserial_nr_boards;
extern const struct pci_device_id serial_pci_tbl[];
const struct pci_serial_quirk *pciserial_find_quirk(struct pci_dev *dev);
int serial_pci_guess_board(struct pci_dev *dev, struct pciserial_board *board);
int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board,
		      struct uart_8250_port *port, int idx);
}
