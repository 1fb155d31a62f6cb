// Legacy interrupt routing: the firmware's $PIR table says, for each slot and pin, which input
// of the south bridge's router it reaches and which ISA interrupts that input may take; the
// router chip is driven through one get/set pair per chipset family, and interrupts are chosen
// by a penalty table. With I/O APIC routing from the MP table only the pin-to-input mapping is
// used. Outside input from here: the table, found in the BIOS area and checked before use.
//
// Set up once at start-up; the enable paths that follow are serialised by their callers.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/interrupt.h>
#include <norvo/slab.h>
#include <asm/pci_x86.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/i8259.h>
#include <asm/page.h>
#include "pirq.h"

// Turns a device's interrupt pin into an ISA interrupt number in two steps: the firmware table
// gives a link value, and the router chip gives or takes the interrupt for that link.
// pcibios_irq_init finds the table, scans the root buses it names, lets a probe fill in the
// router's get/set pair and then routes devices that have no interrupt. Later pirq_enable_irq
// calls pcibios_lookup_irq with assign set, which may also program the router. A null pirq_table
// makes the lookup give up, leaving the MP table or the device's present interrupt. Table, router
// and penalties are shared without a lock.
static struct irq_routing_table *pirq_table;
// Both hooks stay null when no probe accepts the chip, and with BIOS routing only set is filled
// in, so callers test a hook before using it.
static struct irq_router pirq_router;
static struct pci_dev *pirq_router_dev;
static int broken_hp_bios_irq9;
static int acer_tm360_irqrouting;

// The cost of giving out each ISA interrupt: the ones ISA devices or the system use are dear.
static int pirq_penalty[16] = {
	1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000,
	0, 0, 0, 0, 1000, 100000, 100000, 100000,
};

// Exchange these two as a pair: the disable routine undoes the irq_managed state that the enable
// routine leaves behind.
int (*pcibios_enable_irq)(struct pci_dev *dev) = pirq_enable_irq;
void (*pcibios_disable_irq)(struct pci_dev *dev) = pirq_disable_irq;

static bool io_apic_routes_pci(void)
{
	// All three must hold: the MP table has interrupt entries, I/O APIC setup was not turned off,
	// and some interrupts really belong to an I/O APIC. Otherwise the $PIR path is used.
	return mp_irq_entries && !skip_ioapic_setup && io_apic_irqs;
}

// Accepts a candidate only with the right signature and version, a size that is a multiple of 16
// and no smaller than the header, and a good checksum. Returns the same memory, not a copy, or
// null.
struct irq_routing_table *pirq_check_routing_table(u8 *addr)
{
	struct irq_routing_table *rt = (struct irq_routing_table *)addr;
	u8 sum = 0;

	if (rt->signature != PIRQ_SIGNATURE || rt->version != PIRQ_VERSION || rt->size % 16 ||
	    rt->size < sizeof(struct irq_routing_table))
		return NULL;
	// The checksum byte is chosen so that all bytes of the table add up to 0 modulo 256; a sum of
	// 0x100 wraps to 0 and passes.
	for (int i = 0; i < rt->size; i++)
		sum = (u8)(sum + addr[i]);
	if (!sum)
		return rt;
	return NULL;
}

static struct irq_routing_table *__init pirq_find_routing_table(void)
{
	u8 *addr;
	struct irq_routing_table *rt;

	if (pirq_table_addr) {
		// The table must fit below the end of the BIOS area the address names.
		if (pirq_table_addr < 0x100000 - sizeof(struct irq_routing_table)) {
			rt = pirq_check_routing_table((u8 *)__va(pirq_table_addr));
			// The length is known only once the header has been read, so the end is checked here.
			// A table at 0xfff80 of 0x80 bytes ends exactly at 0x100000 and is accepted.
			if (rt && pirq_table_addr + rt->size <= 0x100000)
				return rt;
		}
		printk(KERN_WARNING "PCI: PIRQ table NOT found at pirqaddr\n");
	}
	// The table starts on a 16-byte boundary, so one probe per paragraph is enough. The scan also
	// runs when the address given by pirq_table_addr held no usable table.
	for (addr = (u8 *)__va(0xf0000); addr < (u8 *)__va(0x100000); addr += 16) {
		if ((unsigned long)(addr + sizeof(struct irq_routing_table)) >
		    (unsigned long)__va(0x100000))
			break;
		rt = pirq_check_routing_table(addr);
		if (rt && (unsigned long)addr + rt->size <= (unsigned long)__va(0x100000))
			return rt;
	}
	return NULL;
}

// Finds peer root buses: a bus that the routing table mentions but the normal scan did not reach
// must hang off another host bridge, so it is scanned as a root.
static void __init pirq_peer_trick(void)
{
	struct irq_routing_table *rt = pirq_table;
	u8 busmap[256];
	int i;
	struct irq_info *e;

	memset(busmap, 0, sizeof(busmap));
	// The header takes 32 bytes and each slot entry 16, so a table of 128 bytes has (128 - 32) /
	// 16 = 6 entries.
	for (i = 0; i < (rt->size - 32) / 16; i++) {
		e = &rt->slots[i];
		busmap[e->bus] = 1;
	}
	// Starts at 1 because bus 0 is not a peer to look for. The map folds the many slots of one bus
	// into a single scan.
	for (i = 1; i < 256; i++) {
		if (!busmap[i] || pci_find_bus(0, i))
			continue;
		pcibios_scan_root(i);
	}
	pcibios_last_bus = -1;
}

// Level triggering of an ISA interrupt that PCI shares, in the edge/level control ports.
static void eisa_set_level_irq(unsigned int irq)
{
	unsigned char mask = (unsigned char)(1 << (irq & 7));
	// Two 8-bit ports cover the 16 interrupts: IRQ 11 is bit 3 (mask 0x08) of port 0x4d1.
	unsigned int port = 0x4d0 + (irq >> 3);
	unsigned char val;
	static u16 eisa_irq_mask;

	// The static mask remembers interrupts already handled, so shared ones are not switched or
	// logged again. The range test comes first, which keeps the shift within 16 bits.
	if (irq >= 16 || (1 << irq) & eisa_irq_mask)
		return;
	eisa_irq_mask |= (u16)(1 << irq);
	printk(KERN_DEBUG "PCI: setting IRQ %u as level-triggered\n", irq);
	val = inb((u16)port);
	if (!(val & mask)) {
		outb((u8)(val | mask), (u16)port);
	}
}

// ---- routers ----------------------------------------------------------------------------------------

static unsigned int read_config_nybble(struct pci_dev *router, unsigned int offset, unsigned int nr)
{
	u8 x = 0;
	// Two links share a byte, the even one in the low half. With offset 0x48, number 5 is the high
	// half of register 0x4a.
	unsigned int reg = offset + (nr >> 1);

	pci_read_config_byte(router, (int)reg, &x);
	return (nr & 1) ? (x >> 4) : (x & 0xf);
}

static void write_config_nybble(struct pci_dev *router, unsigned int offset, unsigned int nr,
				unsigned int val)
{
	u8 x = 0;
	unsigned int reg = offset + (nr >> 1);

	// The neighbouring link lives in the same byte, so it is read first and written back
	// unchanged.
	pci_read_config_byte(router, (int)reg, &x);
	// val must fit in four bits: for an even number, higher bits would spill into the neighbour's
	// half.
	x = (u8)((nr & 1) ? ((x & 0x0f) | (val << 4)) : ((x & 0xf0) | val));
	pci_write_config_byte(router, (int)reg, x);
}

static int pirq_piix_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	u8 x = 0;

	// On this family the link value from the table is itself the number of the configuration
	// register.
	pci_read_config_byte(router, pirq, &x);
	// A value of 16 or more, such as one with bit 7 set, names no ISA interrupt and is reported as
	// 0, meaning not routed.
	return (x < 16) ? x : 0;
}

static int pirq_piix_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	pci_write_config_byte(router, pirq, (u8)irq);
	return 1;
}

static const unsigned char irqmap_ali[16] = { 0, 9, 3, 10, 4, 5, 7, 6, 1, 11, 0, 12, 0, 14, 0, 15 };
static const unsigned char irqmap_ali_set[16] = { 0, 8, 0, 2, 4, 5, 7, 6, 0, 1, 3, 9, 11, 0, 13, 15 };

static int pirq_ali_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	// Links run from 1 to 16 and fill the sixteen nibbles of registers 0x48 to 0x4f. Link 0 does
	// not get here, since pcibios_lookup_irq rejects it.
	if (pirq > 16) {
		WARN_ON_ONCE(1);
		return 0;
	}
	// The nibble holds the chip's own code, not an interrupt number, so it goes through a table
	// here and through the inverse table in pirq_ali_set.
	return irqmap_ali[read_config_nybble(router, 0x48, (unsigned int)pirq - 1)];
}

static int pirq_ali_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	unsigned int val = irqmap_ali_set[irq & 15];

	if (pirq > 16) {
		WARN_ON_ONCE(1);
		return 0;
	}
	// Code 0 means the chip cannot deliver this interrupt. Nothing is written then, and the 0
	// returned tells pcibios_lookup_irq that the assignment failed.
	if (val) {
		write_config_nybble(router, 0x48, (unsigned int)pirq - 1, val);
		return 1;
	}
	return 0;
}

static const unsigned char pirqmap_ite[4] = { 1, 0, 2, 3 };

static int pirq_ite_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	// Keeps the index inside the four-entry map, which is needed because the link comes from the
	// firmware's table.
	if (pirq > 4) {
		WARN_ON_ONCE(1);
		return 0;
	}
	return (int)read_config_nybble(router, 0x43, pirqmap_ite[pirq - 1]);
}

static int pirq_ite_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	if (pirq > 4) {
		WARN_ON_ONCE(1);
		return 0;
	}
	write_config_nybble(router, 0x43, pirqmap_ite[pirq - 1], (unsigned int)irq);
	return 1;
}

static int pirq_via_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	// Links index the nibbles directly except link 4, which uses nibble 5, the high half of
	// register 0x57. pirq_via_set must apply the same exception.
	return (int)read_config_nybble(router, 0x55, pirq == 4 ? 5 : (unsigned int)pirq);
}

static int pirq_via_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	write_config_nybble(router, 0x55, pirq == 4 ? 5 : (unsigned int)pirq, (unsigned int)irq);
	return 1;
}

// Indexed by link minus 1. Links 4 and 5 both map to nibble 1, so programming one changes the
// other as well.
static const unsigned int pirqmap_via586[5] = { 3, 2, 5, 1, 1 };

static int pirq_via586_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	if (pirq > 5) {
		WARN_ON_ONCE(1);
		return 0;
	}
	return (int)read_config_nybble(router, 0x55, pirqmap_via586[pirq - 1]);
}

static int pirq_via586_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	if (pirq > 5) {
		WARN_ON_ONCE(1);
		return 0;
	}
	write_config_nybble(router, 0x55, pirqmap_via586[pirq - 1], (unsigned int)irq);
	return 1;
}

static int pirq_opti_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	// The upper half of the link value is the nibble number: link 0x20 gives 2, the low half of
	// register 0xb9.
	return (int)read_config_nybble(router, 0xb8, (unsigned int)pirq >> 4);
}

static int pirq_opti_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	write_config_nybble(router, 0xb8, (unsigned int)pirq >> 4, (unsigned int)irq);
	return 1;
}

static int pirq_sis_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	u8 x = 0;
	int reg = pirq;

	// Firmware writes these links in two ways: 1 to 4 stand for registers 0x41 to 0x44, while
	// other values are already the register number.
	if (reg >= 0x01 && reg <= 0x04)
		reg += 0x40;
	pci_read_config_byte(router, reg, &x);
	// Bit 7 set means the link is switched off, whatever the low bits say.
	return (x & 0x80) ? 0 : (x & 0x0f);
}

static int pirq_sis_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	u8 x = 0;
	int reg = pirq;

	if (reg >= 0x01 && reg <= 0x04)
		reg += 0x40;
	pci_read_config_byte(router, reg, &x);
	// Clears only the disable bit and the interrupt number; bits 4 to 6 are carried over as read.
	x &= ~(0x80 | 0x0f);
	// Interrupt 0 means no routing, so it sets the disable bit instead of a number.
	x |= irq ? irq : 0x80;
	pci_write_config_byte(router, reg, x);
	return 1;
}

static int pirq_cyrix_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	// The exclusive-or swaps the halves of each byte: link 1 is nibble 1 and link 2 is nibble 0,
	// both in register 0x5c.
	return (int)read_config_nybble(router, 0x5c, (unsigned int)((pirq - 1) ^ 1));
}

static int pirq_cyrix_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	write_config_nybble(router, 0x5c, (unsigned int)((pirq - 1) ^ 1), (unsigned int)irq);
	return 1;
}

static int pirq_vlsi_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	if (pirq > 8) {
		WARN_ON_ONCE(1);
		dev_info(&router->dev, "VLSI router PIRQ escape (%d)\n", pirq);
		return 0;
	}
	return (int)read_config_nybble(router, 0x74, (unsigned int)pirq - 1);
}

static int pirq_vlsi_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	if (pirq > 8) {
		WARN_ON_ONCE(1);
		dev_info(&router->dev, "VLSI router PIRQ escape (%d)\n", pirq);
		return 0;
	}
	write_config_nybble(router, 0x74, (unsigned int)pirq - 1, (unsigned int)irq);
	return 1;
}

static int pirq_serverworks_get(struct pci_dev *, struct pci_dev *, int pirq)
{
	// Index and data port pair: the link must be selected at 0xc00 before 0xc01 is read or
	// written.
	outb((u8)pirq, 0xc00);
	return inb(0xc01) & 0xf;
}

static int pirq_serverworks_set(struct pci_dev *, struct pci_dev *, int pirq, int irq)
{
	outb((u8)pirq, 0xc00);
	outb((u8)irq, 0xc01);
	return 1;
}

static int pirq_amd756_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	u8 irq = 0;

	// Only links 1 to 4 have a nibble here; a higher one leaves irq at 0, which the caller takes
	// as not routed.
	if (pirq <= 4)
		irq = (u8)read_config_nybble(router, 0x56, (unsigned int)pirq - 1);
	dev_info(&router->dev, "AMD756: dev [%04x:%04x], router PIRQ %d get IRQ %d\n",
		 router->vendor, router->device, pirq, irq);
	return irq;
}

static int pirq_amd756_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	dev_info(&router->dev, "AMD756: dev [%04x:%04x], router PIRQ %d set IRQ %d\n",
		 router->vendor, router->device, pirq, irq);
	if (pirq <= 4)
		write_config_nybble(router, 0x56, (unsigned int)pirq - 1, (unsigned int)irq);
	return 1;
}

static int pirq_pico_get(unsigned int pirq)
{
	// Selects the index register that holds the link's pair: links 3 and 4 both select 0x11, link
	// 3 in the low half and link 4 in the high half.
	outb((u8)(0x10 + ((pirq - 1) >> 1)), 0x24);
	return ((pirq - 1) & 1) ? (inb(0x26) >> 4) : (inb(0x26) & 0xf);
}

static void pirq_pico_set(unsigned int pirq, unsigned int irq)
{
	unsigned int x;

	outb((u8)(0x10 + ((pirq - 1) >> 1)), 0x24);
	// Reads the pair so that the other link's half survives the write to the same data port.
	x = inb(0x26);
	x = ((pirq - 1) & 1) ? ((x & 0x0f) | (irq << 4)) : ((x & 0xf0) | (irq));
	outb((u8)x, 0x26);
}

// Adapts the port-based helper to the hook signature; this router is not reached through
// configuration space, so both devices go unused.
static int pirq_pico_get_r(struct pci_dev *, struct pci_dev *, int pirq)
{
	return pirq_pico_get((unsigned int)pirq);
}

static int pirq_pico_set_r(struct pci_dev *, struct pci_dev *, int pirq, int irq)
{
	pirq_pico_set((unsigned int)pirq, (unsigned int)irq);
	return 1;
}

// The pin leaves through the bridge at the root; the BIOS programs that one.
static int pirq_bios_set(struct pci_dev *, struct pci_dev *dev, int, int irq)
{
	struct pci_dev *bridge;
	int pin = pci_get_interrupt_pin(dev, &bridge);

	// The pin found is numbered from 1, while the BIOS call is given one numbered from 0, hence
	// the subtraction.
	return pcibios_set_irq_routing(bridge, pin - 1, irq);
}

static bool intel_router_id(u16 device)
{
	static const u16 ids[] = {
		0x122e, 0x1234, 0x7000, 0x7110, 0x7198, 0x2410, 0x2420, 0x2440, 0x244c, 0x2450,
		0x2480, 0x248c, 0x24c0, 0x24d0, 0x25a1, 0x2640, 0x2641, 0x2670, 0x27b0, 0x27b8,
		0x27b9, 0x27bc, 0x27bd, 0x2810, 0x2811, 0x2812, 0x2814, 0x2815, 0x2910, 0x2912,
		0x2913, 0x2914, 0x2917, 0x2919, 0x3a14, 0x3a16, 0x3a18, 0x3a1a, 0x5031, 0x1d40,
		0x1d41,
	};
	for (u16 id : ids)
		if (id == device)
			return true;
	return (device >= 0x3b00 && device <= 0x3b1f) || (device >= 0x1c41 && device <= 0x1c5f) ||
	       (device >= 0x2310 && device <= 0x231f) || (device >= 0x1e40 && device <= 0x1e5f);
}

// As with the other probes, 1 means that name, get and set are filled in, and 0 leaves the router
// structure untouched so that the search can go on.
static int intel_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	struct pci_dev *dev1, *dev2;

	(void)router;
	// 82451NX bridges route elsewhere: the PIIX must not be driven with them present.
	dev1 = pci_get_device(0x8086, 0x71a0, NULL);
	dev2 = pci_get_device(0x8086, 0x71a2, NULL);
	if (dev1 || dev2) {
		// Each lookup returned a counted reference; only the presence of the devices matters, so
		// both are dropped.
		pci_dev_put(dev1);
		pci_dev_put(dev2);
		return 0;
	}
	if (!intel_router_id(device))
		return 0;
	r->name = "PIIX/ICH";
	r->get = pirq_piix_get;
	r->set = pirq_piix_set;
	return 1;
}

static int via_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	// Firmware may name the older 0586 although a newer bridge is fitted. The real device decides
	// here, because the two generations place their links in different nibbles.
	if (device == 0x0586) {
		switch (router->device) {
		case 0x0686:
		case 0x3177:
		case 0x3227:
			device = 0x0686;
			break;
		}
	}
	switch (device) {
	case 0x0586:
		r->name = "VIA";
		r->get = pirq_via586_get;
		r->set = pirq_via586_set;
		return 1;
	case 0x0596:
	case 0x0686:
	case 0x8231:
	case 0x3147:
	case 0x3177:
	case 0x3227:
		r->name = "VIA";
		r->get = pirq_via_get;
		r->set = pirq_via_set;
		return 1;
	}
	return 0;
}

static int vlsi_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0102)
		return 0;
	r->name = "VLSI 82C534";
	r->get = pirq_vlsi_get;
	r->set = pirq_vlsi_set;
	return 1;
}

static int serverworks_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0200 && device != 0x0201)
		return 0;
	r->name = "ServerWorks";
	r->get = pirq_serverworks_get;
	r->set = pirq_serverworks_set;
	return 1;
}

static int sis_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0008)
		return 0;
	r->name = "SIS";
	r->get = pirq_sis_get;
	r->set = pirq_sis_set;
	return 1;
}

static int cyrix_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0002)
		return 0;
	r->name = "NatSemi";
	r->get = pirq_cyrix_get;
	r->set = pirq_cyrix_set;
	return 1;
}

static int opti_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0xc700)
		return 0;
	r->name = "OPTI";
	r->get = pirq_opti_get;
	r->set = pirq_opti_set;
	return 1;
}

static int ite_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0xe886)
		return 0;
	r->name = "ITE";
	r->get = pirq_ite_get;
	r->set = pirq_ite_set;
	return 1;
}

static int ali_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x1533 && device != 0x1563)
		return 0;
	r->name = "ALI";
	r->get = pirq_ali_get;
	r->set = pirq_ali_set;
	return 1;
}

static int amd_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	switch (device) {
	case 0x740b:
		r->name = "AMD756";
		break;
	case 0x7413:
		r->name = "AMD766";
		break;
	case 0x7443:
		r->name = "AMD768";
		break;
	default:
		return 0;
	}
	r->get = pirq_amd756_get;
	r->set = pirq_amd756_set;
	return 1;
}

static int pico_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	switch (device) {
	case 0x0002:
		r->name = "PicoPower PT86C523";
		break;
	case 0x8002:
		r->name = "PicoPower PT86C523 rev. BB+";
		break;
	default:
		return 0;
	}
	r->get = pirq_pico_get_r;
	r->set = pirq_pico_set_r;
	return 1;
}

// Tried in order by pirq_find_router, keyed by vendor; the probe then decides by device number.
static const struct irq_router_handler pirq_routers[] = {
	{ 0x8086, intel_router_probe },
	{ 0x10b9, ali_router_probe },
	{ 0x1283, ite_router_probe },
	{ 0x1106, via_router_probe },
	{ 0x1045, opti_router_probe },
	{ 0x1039, sis_router_probe },
	{ 0x1078, cyrix_router_probe },
	{ 0x1004, vlsi_router_probe },
	{ 0x1166, serverworks_router_probe },
	{ 0x1022, amd_router_probe },
	{ 0x1066, pico_router_probe },
};

static void __init pirq_find_router(struct irq_router *r)
{
	struct irq_routing_table *rt = pirq_table;

	// A table found in memory has passed the signature test, so a zero signature marks the one
	// built from BIOS calls. pirq_router_dev stays null on this path, and pirq_bios_set does not
	// use it.
	if (!rt->signature) {
		printk(KERN_INFO "PCI: Using BIOS for IRQ routing\n");
		r->set = pirq_bios_set;
		r->name = "BIOS";
		return;
	}
	// This state remains if the router device is absent or no probe matches: interrupts can then
	// be neither read from a router nor programmed.
	r->name = "default";
	r->get = NULL;
	r->set = NULL;
	pirq_router_dev = pci_get_domain_bus_and_slot(0, rt->rtr_bus, rt->rtr_devfn);
	if (!pirq_router_dev)
		return;
	for (const auto &h : pirq_routers) {
		// The compatible router named by the table is tried first, since firmware may declare a
		// chip to behave like an older one; the device's own IDs are the fallback.
		if (rt->rtr_vendor == h.vendor && h.probe(r, pirq_router_dev, rt->rtr_device))
			break;
		if (pirq_router_dev->vendor == h.vendor &&
		    h.probe(r, pirq_router_dev, pirq_router_dev->device))
			break;
	}
	dev_info(&pirq_router_dev->dev, "%s IRQ router [%04x:%04x]\n", pirq_router.name,
		 pirq_router_dev->vendor, pirq_router_dev->device);
	// The router's reference is kept for the system's lifetime.
}

static struct irq_info *pirq_get_info(struct pci_dev *dev)
{
	struct irq_routing_table *rt = pirq_table;
	int entries = (rt->size - sizeof(struct irq_routing_table)) / sizeof(struct irq_info);
	struct irq_info *info;

	// Entries describe a whole slot, so the function number is ignored: devfn 0x41 matches the
	// entry for slot 8.
	for (info = rt->slots; entries--; info++)
		if (info->bus == dev->bus->number && PCI_SLOT(info->devfn) == PCI_SLOT(dev->devfn))
			return info;
	return NULL;
}

// Returns 1 once the pin has an interrupt and 0 if it has none or cannot be routed. With assign 0
// no new interrupt is chosen, but an existing routing is still read and passed on to the devices
// sharing the link.
static int pcibios_lookup_irq(struct pci_dev *dev, int assign)
{
	u8 pin = 0;
	struct irq_info *info;
	int i, pirq, newirq;
	int irq = 0;
	u32 mask;
	struct irq_router *r = &pirq_router;
	struct pci_dev *dev2 = NULL;
	const char *msg = NULL;

	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin) {
		dev_dbg(&dev->dev, "no interrupt pin\n");
		return 0;
	}
	if (io_apic_routes_pci() || !pirq_table)
		return 0;
	info = pirq_get_info(dev);
	if (!info) {
		dev_dbg(&dev->dev, "PCI INT %c not found in routing table\n", 'A' + pin - 1);
		return 0;
	}
	// Pins count from 1 (INTA) and the array from 0. Link 0 means that the pin is not connected.
	pirq = info->irq[pin - 1].link;
	mask = info->irq[pin - 1].bitmap;
	if (!pirq) {
		dev_dbg(&dev->dev, "PCI INT %c not routed\n", 'A' + pin - 1);
		return 0;
	}
	dev_dbg(&dev->dev, "PCI INT %c -> PIRQ %02x, mask %04x, excl %04x", 'A' + pin - 1, pirq, mask,
		pirq_table->exclusive_irqs);
	mask &= pcibios_irq_mask;

	if (broken_hp_bios_irq9 && pirq == 0x59 && dev->irq == 9) {
		dev->irq = 11;
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 11);
		r->set(pirq_router_dev, dev, pirq, 11);
	}
	if (acer_tm360_irqrouting && dev->irq == 11 && dev->vendor == 0x1217) {
		pirq = 0x68;
		mask = 0x400;
		dev->irq = (unsigned int)r->get(pirq_router_dev, dev, pirq);
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)dev->irq);
	}

	newirq = (int)dev->irq;
	// The firmware's choice lies outside what the link allows. It is kept with a warning unless
	// the user asked for the mask to be obeyed.
	if (newirq && !((1 << newirq) & mask)) {
		if (pci_probe & PCI_USE_PIRQ_MASK)
			newirq = 0;
		else
			dev_warn(&dev->dev, "IRQ %d doesn't match PIRQ mask %#x; try pci=usepirqmask\n",
				 newirq, mask);
	}
	if (!newirq && assign) {
		// Takes the cheapest allowed interrupt that can be shared. newirq starts at 0, whose huge
		// penalty loses to the others, and ties go to the lowest number: with mask 0x0c00 and
		// equal costs 10 wins, but if 10 already costs 2 and 11 costs 0, 11 is taken.
		for (i = 0; i < 16; i++) {
			if (!(mask & (1 << i)))
				continue;
			if (pirq_penalty[i] < pirq_penalty[newirq] && can_request_irq((unsigned int)i, IRQF_SHARED))
				newirq = i;
		}
	}
	dev_dbg(&dev->dev, "PCI INT %c -> newirq %d", 'A' + pin - 1, newirq);

	// Links 0xf0 to 0xff are hard-wired and carry the interrupt in the low half, so 0xfb is IRQ 11
	// and the router is not asked.
	if ((pirq & 0xf0) == 0xf0) {
		irq = pirq & 0xf;
		msg = "hardcoded";
	} else if (r->get && (irq = r->get(pirq_router_dev, dev, pirq)) &&
		   ((!(pci_probe & PCI_USE_PIRQ_MASK)) || ((1 << irq) & mask))) {
		// A routing already in the chip is preferred to newirq, since other devices on the link
		// may depend on it.
		msg = "found";
		eisa_set_level_irq((unsigned int)irq);
	} else if (newirq && r->set && (dev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA) {
		// If the router refuses, irq stays 0 and the guess below gets its chance.
		if (r->set(pirq_router_dev, dev, pirq, newirq)) {
			eisa_set_level_irq((unsigned int)newirq);
			msg = "assigned";
			irq = newirq;
		}
	}
	if (!irq) {
		// With a single allowed interrupt the answer is certain enough even without a usable
		// router: mask 0x0400 leaves only IRQ 10.
		if (newirq && mask == (1u << newirq)) {
			msg = "guessed";
			irq = newirq;
		} else {
			dev_dbg(&dev->dev, "can't route interrupt\n");
			return 0;
		}
	}
	dev_info(&dev->dev, "%s PCI INT %c -> IRQ %d\n", msg, 'A' + pin - 1, irq);

	// Everything on the same link gets the same interrupt.
	for_each_pci_dev(dev2) {
		// Reuses pin and info for the other devices, so everything about the original pin must be
		// done before this loop.
		pci_read_config_byte(dev2, PCI_INTERRUPT_PIN, &pin);
		if (!pin)
			continue;
		info = pirq_get_info(dev2);
		if (!info)
			continue;
		if (info->irq[pin - 1].link == pirq) {
			// A device that already has another interrupt keeps it, unless the mask is enforced
			// and rules that interrupt out.
			if (dev2->irq && dev2->irq != (unsigned int)irq &&
			    (!(pci_probe & PCI_USE_PIRQ_MASK) ||
			     ((1 << dev2->irq) & mask))) {
				continue;
			}
			if (irq < 16)
				pirq_penalty[irq]++;
			// The loop meets dev itself too; this is where the requesting device receives its
			// interrupt.
			dev2->irq = (unsigned int)irq;
			if (dev != dev2)
				dev_info(&dev->dev, "sharing IRQ %d with %s\n", irq, pci_name(dev2));
		}
	}
	return 1;
}

void __init pcibios_fixup_irqs(void)
{
	struct pci_dev *dev = NULL;
	u8 pin = 0;

	for_each_pci_dev(dev) {
		if (dev->irq >= 16) {
			dev_dbg(&dev->dev, "ignoring bogus IRQ %d\n", dev->irq);
			dev->irq = 0;
		}
		// A stale low penalty of an interrupt already in use is reset before counting it.
		if (pirq_penalty[dev->irq] >= 100 && pirq_penalty[dev->irq] < 100000)
			pirq_penalty[dev->irq] = 0;
		// Each device adds one to the cost of its interrupt, so later choices spread across the
		// less loaded ones.
		pirq_penalty[dev->irq]++;
	}
	if (io_apic_routes_pci())
		return;
	// A second pass, so that the use of all devices has been counted before any routing is looked
	// up.
	dev = NULL;
	for_each_pci_dev(dev) {
		pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
		if (!pin)
			continue;
		// Interrupts set by firmware are left alone. Assign is 0 because a new interrupt is chosen
		// only when the device is enabled.
		if (!dev->irq)
			pcibios_lookup_irq(dev, 0);
	}
}

int __init pcibios_irq_init(void)
{
	if (raw_pci_ops == NULL && raw_pci_ext_ops == NULL)
		return 0;
	// STAND-IN: the DMI tables are not read: neither laptop of the work-around table is
	// recognised.
	pirq_table = pirq_find_routing_table();
	// The BIOS is asked for its table only when no table was found in memory and the option allows
	// it.
	if (!pirq_table && (pci_probe & PCI_BIOS_IRQ_SCAN))
		pirq_table = pcibios_get_irq_routing_table();
	if (pirq_table) {
		// The peer buses come first, because the router device may sit on one of them and is
		// looked up next.
		pirq_peer_trick();
		pirq_find_router(&pirq_router);
		if (pirq_table->exclusive_irqs) {
			// Interrupts not reserved for PCI become dearer by 100: with exclusive_irqs 0x0c00,
			// IRQ 5 rises to 100 while 10 and 11 stay at 0.
			for (int i = 0; i < 16; i++)
				if (!(pirq_table->exclusive_irqs & (1 << i)))
					pirq_penalty[i] += 100;
		}
		// The I/O APIC routes: the table is no longer consulted.
		if (io_apic_routes_pci())
			pirq_table = NULL;
	}
	pcibios_fixup_irqs();
	if (io_apic_routes_pci() && pci_routeirq) {
		struct pci_dev *dev = NULL;

		printk(KERN_INFO "PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" "
				 "specified\n");
		for_each_pci_dev(dev)
			pirq_enable_irq(dev);
	}
	return 0;
}

void pcibios_penalize_isa_irq(int irq, int active)
{
	// An interrupt in active use costs ten times more than one merely possible, which steers PCI
	// away without forbidding it.
	if (irq >= 0 && irq < 16)
		pirq_penalty[irq] += active ? 1000 : 100;
}

// Returns 0 on every path, so a missing interrupt shows only in the log and in dev->irq.
int pirq_enable_irq(struct pci_dev *dev)
{
	u8 pin = 0;

	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (pin && !pcibios_lookup_irq(dev, 1)) {
		const char *msg;

		if (io_apic_routes_pci()) {
			struct pci_dev *temp_dev;
			int irq;

			// Already routed by an earlier enable; the existing mapping is kept.
			if (dev->irq_managed && dev->irq > 0)
				return 0;
			irq = IO_APIC_get_PCI_irq_vector(dev->bus->number, PCI_SLOT(dev->devfn), pin - 1);
			// Walk up through the bridges, swizzling the pin at each.
			temp_dev = dev;
			// A device behind a bridge may have no MP entry of its own, so the search repeats with
			// each upstream bridge until an entry is found or the root bus is reached.
			while (irq < 0 && dev->bus->parent) {
				struct pci_dev *bridge = dev->bus->self;

				// Standard swizzle by slot number: INTA of device 2 leaves its bridge as INTC.
				pin = pci_swizzle_interrupt_pin(dev, pin);
				irq = IO_APIC_get_PCI_irq_vector(bridge->bus->number,
								 PCI_SLOT(bridge->devfn), pin - 1);
				if (irq >= 0)
					dev_warn(&dev->dev, "using bridge %s INT %c to get IRQ %d\n",
						 pci_name(bridge), 'A' + pin - 1, irq);
				dev = bridge;
			}
			// The walk moved dev up to a bridge; the result belongs to the device that asked.
			dev = temp_dev;
			if (irq >= 0) {
				// Marks the interrupt as mapped here, so that pirq_disable_irq knows it has to
				// release it.
				dev->irq_managed = 1;
				dev->irq = (unsigned int)irq;
				dev_info(&dev->dev, "PCI->APIC IRQ transform: INT %c -> IRQ %d\n",
					 'A' + pin - 1, irq);
				return 0;
			}
			msg = "; probably buggy MP table";
		} else if (dev->irq) {
			// Routing failed, but the device already has an interrupt, which is used as it stands.
			return 0;
		} else if (pci_probe & PCI_BIOS_IRQ_SCAN) {
			msg = "";
		} else {
			msg = "; please try using pci=biosirq";
		}
		// Legacy IDE controllers in compatibility mode use their ISA interrupts.
		if ((dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE && !(dev->class_ & 0x5))
			return 0;
		dev_warn(&dev->dev, "can't find IRQ for PCI INT %c%s\n", 'A' + pin - 1, msg);
	}
	return 0;
}

void pirq_disable_irq(struct pci_dev *dev)
{
	// Releases only what pirq_enable_irq mapped through the I/O APIC; interrupts from firmware or
	// the legacy router stay in place.
	if (io_apic_routes_pci() && dev->irq_managed && dev->irq) {
		// Must come before dev->irq is cleared, as that field is the only record of the number.
		// Clearing both fields lets a later enable map it anew.
		mp_unmap_irq((int)dev->irq);
		dev->irq = 0;
		dev->irq_managed = 0;
	}
}
