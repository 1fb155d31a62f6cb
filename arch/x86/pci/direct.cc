// Configuration mechanisms 1 and 2 through the 0xCF8 ports, and the probe that picks between
// them at start-up. Every address/data sequence runs under `pci_config_lock` with interrupts
// off: the port pair is one piece of state for the whole machine.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/dmi.h>
#include <norvo/ioport.h>
#include <norvo/irqflags.h>
#include <norvo/bug.h>
#include <asm/io.h>
#include <asm/pci_x86.h>

DEFINE_RAW_SPINLOCK(pci_config_lock);

// Mechanism 1's address: enable bit, bus, devfn, the dword's offset, and bits 8-11 of the
// register in bits 24-27, where AMD's extended configuration space takes them.
static inline u32 pci_conf1_address(unsigned int bus, unsigned int devfn, int reg)
{
	return 0x80000000u | (bus << 16) | (devfn << 8) | (u32)(reg & 0xfc) |
	       ((u32)(reg & 0xf00) << 16);
}

// The data-port access of a mechanism: width 1, 2 or 4 (anything else touches nothing).
static void pci_port_read(u16 port, int len, u32 *value)
{
	switch (len) {
	case 1:
		*value = inb(port);
		break;
	case 2:
		*value = inw(port);
		break;
	case 4:
		*value = inl(port);
		break;
	}
}

static void pci_port_write(u16 port, int len, u32 value)
{
	switch (len) {
	case 1:
		outb((u8)value, port);
		break;
	case 2:
		outw((u16)value, port);
		break;
	case 4:
		outl(value, port);
		break;
	}
}

// Mechanism 1's data port for a register: the byte or word lane within 0xCFC.
static inline u16 pci_conf1_port(int reg, int len)
{
	return (u16)(0xcfc + (len == 1 ? (reg & 3) : len == 2 ? (reg & 2) : 0));
}

static int pci_conf1_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg,
			  int len, u32 *value)
{
	unsigned long flags;

	if (seg || bus > 255 || devfn > 255 || reg > 4095 || reg < 0) {
		*value = ~0u;
		return -EINVAL;
	}
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	outl(pci_conf1_address(bus, devfn, reg), 0xcf8);
	pci_port_read(pci_conf1_port(reg, len), len, value);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

static int pci_conf1_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg,
			   int len, u32 value)
{
	unsigned long flags;

	if (seg || bus > 255 || devfn > 255 || reg > 4095 || reg < 0)
		return -EINVAL;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	outl(pci_conf1_address(bus, devfn, reg), 0xcf8);
	pci_port_write(pci_conf1_port(reg, len), len, value);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

const struct pci_raw_ops pci_direct_conf1 = {
	.read = pci_conf1_read,
	.write = pci_conf1_write,
};

// Mechanism 2 maps one bus's sixteen slots into ports 0xC000-0xCFFF once 0xCF8 holds the
// function and the enable key and 0xCFA the bus.
static int pci_conf2_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg,
			  int len, u32 *value)
{
	unsigned long flags;
	int dev = (int)(devfn >> 3), fn = (int)(devfn & 7);

	WARN_ON(seg);
	if (bus > 255 || devfn > 255 || reg > 255 || reg < 0) {
		*value = ~0u;
		return -EINVAL;
	}
	if (dev & 0x10)
		return PCIBIOS_DEVICE_NOT_FOUND;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	outb((u8)(0xf0 | (fn << 1)), 0xcf8);
	outb((u8)bus, 0xcfa);
	pci_port_read((u16)(0xc000 | (dev << 8) | reg), len, value);
	outb(0, 0xcf8);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

static int pci_conf2_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg,
			   int len, u32 value)
{
	unsigned long flags;
	int dev = (int)(devfn >> 3), fn = (int)(devfn & 7);

	WARN_ON(seg);
	if (bus > 255 || devfn > 255 || reg > 255 || reg < 0)
		return -EINVAL;
	if (dev & 0x10)
		return PCIBIOS_DEVICE_NOT_FOUND;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	outb((u8)(0xf0 | (fn << 1)), 0xcf8);
	outb((u8)bus, 0xcfa);
	pci_port_write((u16)(0xc000 | (dev << 8) | reg), len, value);
	outb(0, 0xcf8);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

const struct pci_raw_ops pci_direct_conf2 = {
	.read = pci_conf2_read,
	.write = pci_conf2_write,
};

// A mechanism that answers at all may still be a chipset decoding nothing; believe it only when
// bus 0 shows a host bridge or VGA, or an Intel or Compaq function. Firmware of this century
// is trusted without the look.
static int __init pci_sanity_check(const struct pci_raw_ops *o)
{
	u32 x = 0;

	int year;

	if (pci_probe & PCI_NO_CHECKS)
		return 1;
	// Firmware of this century is trusted to have set the mechanism up; older machines must
	// show a known function on bus 0.
	if (dmi_get_date(DMI_BIOS_DATE, &year, NULL, NULL) && year > 2000)
		return 1;
	for (unsigned int devfn = 0; devfn < 0x100; devfn++) {
		if (o->read(0, 0, devfn, PCI_CLASS_DEVICE, 2, &x))
			continue;
		if (x == PCI_CLASS_BRIDGE_HOST || x == PCI_CLASS_DISPLAY_VGA)
			return 1;
		if (o->read(0, 0, devfn, PCI_VENDOR_ID, 2, &x))
			continue;
		if (x == 0x8086 || x == 0x0e11)
			return 1;
	}
	return 0;
}

static int __init pci_check_type1(void)
{
	unsigned long flags;
	int works = 0;

	local_irq_save(flags);
	outb(0x01, 0xcfb);
	u32 tmp = inl(0xcf8);
	outl(0x80000000u, 0xcf8);
	if (inl(0xcf8) == 0x80000000u && pci_sanity_check(&pci_direct_conf1))
		works = 1;
	outl(tmp, 0xcf8);
	local_irq_restore(flags);
	return works;
}

static int __init pci_check_type2(void)
{
	unsigned long flags;
	int works = 0;

	local_irq_save(flags);
	outb(0x00, 0xcfb);
	outb(0x00, 0xcf8);
	outb(0x00, 0xcfa);
	if (inb(0xcf8) == 0x00 && inb(0xcfa) == 0x00 && pci_sanity_check(&pci_direct_conf2))
		works = 1;
	local_irq_restore(flags);
	return works;
}

int __init pci_direct_probe(void)
{
	if (pci_probe & PCI_PROBE_CONF1) {
		struct resource *region = request_region(0xcf8, 8, "PCI conf1");
		if (region) {
			if (pci_check_type1()) {
				raw_pci_ops = &pci_direct_conf1;
				port_cf9_safe = true;
				return 1;
			}
			release_resource(region);
		}
	}
	if (pci_probe & PCI_PROBE_CONF2) {
		struct resource *region = request_region(0xcf8, 4, "PCI conf2");
		if (!region)
			return 0;
		struct resource *area = request_region(0xc000, 0x1000, "PCI conf2");
		if (area) {
			if (pci_check_type2()) {
				raw_pci_ops = &pci_direct_conf2;
				port_cf9_safe = true;
				return 2;
			}
			release_resource(area);
		}
		release_resource(region);
	}
	return 0;
}

void __init pci_direct_init(int type)
{
	if (type == 0)
		return;
	printk(KERN_INFO "PCI: Using configuration type %d for base access\n", type);
	if (type == 1) {
		raw_pci_ops = &pci_direct_conf1;
		if (raw_pci_ext_ops)
			return;
		if (!(pci_probe & PCI_HAS_IO_ECS))
			return;
		printk(KERN_INFO "PCI: Using configuration type 1 for extended access\n");
		raw_pci_ext_ops = &pci_direct_conf1;
		return;
	}
	raw_pci_ops = &pci_direct_conf2;
}

// ---- early access -----------------------------------------------------------------------------
// Mechanism 1 without a lock, for code that runs before the accessors are chosen. The offset is
// used as given: dword reads expect a multiple of 4.

static inline u32 early_address(u8 bus, u8 slot, u8 func, u8 offset)
{
	return 0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | offset;
}

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(early_address(bus, slot, func, offset), 0xcf8);
	return inl(0xcfc);
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(early_address(bus, slot, func, offset), 0xcf8);
	return inb((u16)(0xcfc + (offset & 3)));
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(early_address(bus, slot, func, offset), 0xcf8);
	return inw((u16)(0xcfc + (offset & 2)));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
	outl(early_address(bus, slot, func, offset), 0xcf8);
	outl(val, 0xcfc);
}

void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val)
{
	outl(early_address(bus, slot, func, offset), 0xcf8);
	outb(val, (u16)(0xcfc + (offset & 3)));
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
	outl(early_address(bus, slot, func, offset), 0xcf8);
	outw(val, (u16)(0xcfc + (offset & 2)));
}

int early_pci_allowed(void)
{
	return (pci_probe & (PCI_PROBE_CONF1 | PCI_PROBE_NOEARLY)) == PCI_PROBE_CONF1;
}

void early_dump_pci_device(u8 bus, u8 slot, u8 func)
{
	printk(KERN_INFO "pci 0000:%02x:%02x.%d config space:", bus, slot, func);
	for (int i = 0; i < 256; i += 4) {
		if (!(i & 0x0f))
			pr_cont("\n  %02x:", i);
		u32 val = read_pci_config(bus, slot, func, (u8)i);
		for (int j = 0; j < 4; j++) {
			pr_cont(" %02x", val & 0xff);
			val >>= 8;
		}
	}
	pr_cont("\n");
}

void early_dump_pci_devices(void)
{
	if (!early_pci_allowed())
		return;
	for (int bus = 0; bus < 256; bus++) {
		for (int slot = 0; slot < 32; slot++) {
			for (int func = 0; func < 8; func++) {
				u32 class_ = read_pci_config((u8)bus, (u8)slot, (u8)func,
							     PCI_CLASS_REVISION);
				if (class_ == 0xffffffffu)
					continue;
				early_dump_pci_device((u8)bus, (u8)slot, (u8)func);
				if (func == 0) {
					u8 type = read_pci_config_byte((u8)bus, (u8)slot, (u8)func,
								       PCI_HEADER_TYPE);
					if (!(type & 0x80))
						break;
				}
			}
		}
	}
}
