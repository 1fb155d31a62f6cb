// Bridges whose own reset register must be written for the keyboard controller's reset line to
// reach the processor: looked up by PCI identity just before that method is tried.
#include <norvo/pci.h>
#include <norvo/delay.h>
#include <norvo/kernel.h>
#include <norvo/preempt.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/reboot_fixups.h>

static void cs5530a_warm_reset(struct pci_dev *dev)
{
	pci_write_config_byte(dev, 0x44, 0x1);
	udelay(50);
}

static void cs5536_warm_reset(struct pci_dev *)
{
	wrmsrl(0x51400017, 1);
	udelay(50);
}

// The bridge's reset enable lives in a configuration dword reached through the legacy
// mechanism; port 0x92 then pulls the reset.
static void rdc321x_reset(struct pci_dev *)
{
	unsigned int i;

	outl(0x80003840, 0xCF8);
	i = inl(0xCFC);
	outl(i | 0x1600, 0xCFC);
	outb(1, 0x92);
}

static void ce4100_reset(struct pci_dev *)
{
	for (int i = 0; i < 10; i++) {
		outb(0x2, 0xcf9);
		udelay(50);
	}
}

struct device_fixup {
	unsigned int vendor;
	unsigned int device;
	void (*reboot_fixup)(struct pci_dev *);
};

static const struct device_fixup fixups_table[] = {
	{ 0x1078, 0x0100, cs5530a_warm_reset },
	{ 0x1022, 0x2090, cs5536_warm_reset },
	{ 0x100B, 0x0510, cs5530a_warm_reset },
	{ 0x17F3, 0x6030, rdc321x_reset },
	{ 0x8086, 0x0708, ce4100_reset },
};

// The device lookup takes the PCI lists' lock and references: never from interrupt context.
void mach_reboot_fixups(void)
{
	if (in_interrupt())
		return;
	for (unsigned int i = 0; i < ARRAY_SIZE(fixups_table); i++) {
		const struct device_fixup *cur = &fixups_table[i];
		struct pci_dev *dev = pci_get_device(cur->vendor, cur->device, nullptr);

		if (!dev)
			continue;
		cur->reboot_fixup(dev);
		pci_dev_put(dev);
	}
}
