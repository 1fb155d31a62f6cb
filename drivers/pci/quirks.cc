// General PCI quirks for chipsets, bridges and legacy resources: chipsets that cannot do some
// transfers, legacy south-bridge I/O ranges firmware keeps out of the BARs (claimed so that
// nothing else is placed there), and bridges that decode differently from what they claim.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/ioport.h>
#include <norvo/string.h>
#include <asm/io.h>
#include <asm/dma.h>
#include <norvo/delay.h>
#include <norvo/dmi.h>
#include <asm/io_apic.h>
#include <norvo/acpi.h>
#include <acpi/acpi_bus.h>
#include "pci.h"
#include "../usb/host/pci-quirks.h"

// Corrects PCI devices that misbehave or that firmware set up badly, through small hooks that take
// one device and patch its config space, its kernel-side fields or a global flag. Constant tables
// match hooks to vendor, device and class IDs, one table per pass from early scan to resume, and
// pci_quirk_fixups joins them. Some hooks appear again in a resume table, so they must tolerate
// running twice on one device. Hooks also work through shared globals: pci_pci_problems gathers
// transfer limits, asus_hides_smbus goes from host bridge to south bridge hooks, and
// via_vlink_dev_lo and via_vlink_dev_hi go from the header pass to the enable pass.
unsigned int pci_pci_problems;


// Bits of pci_pci_problems. The hooks add them with |= and clear none, so one word gathers the
// limits of all the chipsets found; a new bit must not overlap these.
#define PCIPCI_FAIL 0x01
#define PCIPCI_TRITON 0x02
#define PCIPCI_NATOMA 0x04
#define PCIPCI_VIAETBF 0x08
#define PCIPCI_VSFX 0x10
#define PCIPCI_ALIMAGIK 0x20
// Shares the word with the PCIPCI bits but concerns PCI to AGP transfers, so testing for
// PCIPCI_FAIL does not see it.
#define PCIAGP_FAIL 0x40

// ---- transfer limitations and bus behaviour --------------------------------------------------------

static void quirk_passive_release(struct pci_dev *dev)
{
	// NULL starts the search at the first device. pci_get_device releases the device passed in and
	// returns the next one with a reference, so a break out of this loop would have to drop that
	// reference itself.
	struct pci_dev *d = NULL;
	unsigned char dlc = 0;

	// Passive release keeps PIIX3 from deadlocking against the host bridge's retries.
	while ((d = pci_get_device(0x8086, 0x7000, d))) {
		// The table matches this hook on the host bridge (0x8086, 0x1237), but the register
		// belongs to the south bridge, so the work is done on d and dev serves only as the
		// trigger.
		pci_read_config_byte(d, 0x82, &dlc);
		// Shift binds tighter than &, so this tests bit 1. A bridge that already has it set is
		// neither written nor logged, which keeps the repeat in the resume pass quiet.
		if (!(dlc & 1 << 1)) {
			dev_info(&d->dev, "PIIX3: Enabling Passive Release\n");
			dlc |= 1 << 1;
			pci_write_config_byte(d, 0x82, dlc);
		}
	}
	(void)dev;
}

// The flag is one for the whole system, not per bridge, so with several matching bridges the first
// sets it and logs and the others do nothing.
static void quirk_isa_dma_hangs(struct pci_dev *dev)
{
	if (!isa_dma_bridge_buggy) {
		isa_dma_bridge_buggy = 1;
		dev_info(&dev->dev, "Activating ISA DMA hang workarounds\n");
	}
}

// Sets the strongest of the PCI to PCI bits: the other hooks limit such transfers, this one rules
// them out.
static void quirk_nopcipci(struct pci_dev *dev)
{
	if ((pci_pci_problems & PCIPCI_FAIL) == 0) {
		dev_info(&dev->dev, "Disabling direct PCI/PCI transfers\n");
		pci_pci_problems |= PCIPCI_FAIL;
	}
}

static void quirk_nopciamd(struct pci_dev *dev)
{
	u8 rev = 0;

	// Offset 0x08 of the config header is the revision ID.
	pci_read_config_byte(dev, 0x08, &rev);
	// An exact match, not a range: one revision has the erratum, and other revisions of the same
	// device ID keep direct PCI/AGP transfers.
	if (rev == 0x13) {
		dev_info(&dev->dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
		pci_pci_problems |= PCIAGP_FAIL;
	}
}

// Adds bits and logs unless one of them is already set. With two bits, having either one set would
// make it skip the other, so callers pass a single bit; quirk_alimagik, which needs two, does its
// own test.
static void pci_limit_transfers(struct pci_dev *dev, unsigned int bits)
{
	if ((pci_pci_problems & bits) == 0) {
		dev_info(&dev->dev, "Limiting direct PCI/PCI transfers\n");
		pci_pci_problems |= bits;
	}
}

// A table row holds a hook that takes just the device, so this and the next three functions exist
// to bind one bit each to the shared helper.
static void quirk_triton(struct pci_dev *dev)
{
	pci_limit_transfers(dev, PCIPCI_TRITON);
}
static void quirk_natoma(struct pci_dev *dev)
{
	pci_limit_transfers(dev, PCIPCI_NATOMA);
}
static void quirk_viaetbf(struct pci_dev *dev)
{
	pci_limit_transfers(dev, PCIPCI_VIAETBF);
}
static void quirk_vsfx(struct pci_dev *dev)
{
	pci_limit_transfers(dev, PCIPCI_VSFX);
}
// Tests PCIPCI_ALIMAGIK alone but sets PCIPCI_TRITON with it. Through pci_limit_transfers a Triton
// bit set earlier by another chipset would have kept the ALIMAGIK bit from being added.
static void quirk_alimagik(struct pci_dev *dev)
{
	if ((pci_pci_problems & PCIPCI_ALIMAGIK) == 0) {
		dev_info(&dev->dev, "Limiting direct PCI/PCI transfers\n");
		pci_pci_problems |= PCIPCI_ALIMAGIK | PCIPCI_TRITON;
	}
}

// Matched on a VIA north bridge, but whether the workaround applies depends on the south bridge
// beside it. That one is looked up first, and just certain revisions of it lead to the arbitration
// register of dev being changed.
static void quirk_vialatency(struct pci_dev *dev)
{
	struct pci_dev *p;
	u8 busarb = 0;

	// p holds a reference from here on, so every later way out goes through exit, where it is
	// dropped. A plain return added in between would leak it.
	p = pci_get_device(0x1106, 0x0686, NULL);
	if (p != NULL) {
		// Revisions 0x40 to 0x42 inclusive are affected. A 0x0686 outside that window ends the
		// search: the 0x8231 is looked for just where no 0x0686 exists.
		if (p->revision < 0x40 || p->revision > 0x42)
			goto exit;
	} else {
		p = pci_get_device(0x1106, 0x8231, NULL);
		if (p == NULL)
			goto exit;
		// The second south bridge has its own window, 0x10 to 0x12 inclusive.
		if (p->revision < 0x10 || p->revision > 0x12)
			goto exit;
	}
	// The register is in the north bridge dev, not in p. Bit 5 is cleared and bit 4 set while the
	// rest is kept: 0xa5 becomes 0x85 and then 0x95. Running this again at resume gives the same
	// value.
	pci_read_config_byte(dev, 0x76, &busarb);
	busarb &= ~(1 << 5);
	busarb |= (1 << 4);
	pci_write_config_byte(dev, 0x76, busarb);
	dev_info(&dev->dev, "Applying VIA southbridge workaround\n");
exit:
	pci_dev_put(p);
}

// Both registers are changed together or not at all: if 0x4c already has its two bits, 0x84 is not
// even read.
static void quirk_amd_ordering(struct pci_dev *dev)
{
	u32 pcic = 0;

	pci_read_config_dword(dev, 0x4c, &pcic);
	// Compares with 6 rather than testing for non-zero, since both bits 1 and 2 are needed. With
	// just bit 1 set the masked value is 2, which counts as not enabled.
	if ((pcic & 6) != 6) {
		pcic |= 6;
		dev_warn(&dev->dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
		pci_write_config_dword(dev, 0x4c, pcic);
		// pcic is reused for the second register, so the write to 0x4c has to come before this
		// read overwrites the value.
		pci_read_config_dword(dev, 0x84, &pcic);
		pcic |= (1 << 23);
		pci_write_config_dword(dev, 0x84, pcic);
	}
}

// Bit 1 of 0x41 is cleared if set. The value in the message is the new one, after the bit was
// removed.
static void quirk_mediagx_master(struct pci_dev *dev)
{
	u8 reg = 0;

	pci_read_config_byte(dev, 0x41, &reg);
	if (reg & 2) {
		reg &= ~2;
		dev_info(&dev->dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n",
			 reg);
		pci_write_config_byte(dev, 0x41, reg);
	}
}

// Acts on revision 0x04 alone, and writes register 0x40 back just when bit 6 was set, so a repeat
// at early resume is silent unless the bit has returned.
static void quirk_disable_pxb(struct pci_dev *pdev)
{
	u16 config = 0;

	if (pdev->revision != 0x04)
		return;
	pci_read_config_word(pdev, 0x40, &config);
	if (config & (1 << 6)) {
		config &= ~(1 << 6);
		pci_write_config_word(pdev, 0x40, config);
		dev_info(&pdev->dev, "C0 revision 450NX. Disabling PCI restreaming\n");
	}
}

// The fault is in the bridge but the cure is applied to the devices behind it, since they are the
// ones that would start such transfers. It needs their list to be filled already, hence its place
// in the final table.
static void quirk_xio2000a(struct pci_dev *dev)
{
	struct pci_dev *pdev;
	u16 command = 0;

	dev_warn(&dev->dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers "
			    "disabled\n");
	// Without a secondary bus there is no device to change; the warning has been logged by then
	// all the same.
	if (!dev->subordinate)
		return;
	list_for_each_entry(pdev, &dev->subordinate->devices, bus_list) {
		pci_read_config_word(pdev, PCI_COMMAND, &command);
		// Bit 9 of the PCI command register enables fast back-to-back transfers. Devices with it
		// clear are not written.
		if (command & (1 << 9))
			pci_write_config_word(pdev, PCI_COMMAND, (u16)(command & ~(1 << 9)));
	}
}

// Turns off bus parking and caching in the bridge, but just where at least two 0x3104 functions
// are present; with fewer, the settings stay as firmware left them.
static void quirk_via_cx700_pci_parking_caching(struct pci_dev *dev)
{
	struct pci_dev *p = NULL;
	int count = 0;
	u8 b = 0;

	// Runs until the search returns NULL, so no reference is left over and nothing has to be put
	// afterwards.
	while ((p = pci_get_device(0x1106, 0x3104, p)) != NULL)
		count++;
	if (count < 2)
		return;
	pci_read_config_byte(dev, 0x76, &b);
	if (b & 0x40) {
		dev_info(&dev->dev, "Disabling VIA CX700 PCI parking\n");
		// The test above proved bit 6 set, so the exclusive or clears it: 0x55 becomes 0x15.
		pci_write_config_byte(dev, 0x76, b ^ 0x40);
	}
	pci_read_config_byte(dev, 0x72, &b);
	// Any non-zero value in 0x72 counts as caching in use. The three writes belong together, so
	// 0x75 and 0x77 are left alone when 0x72 is already zero.
	if (b != 0) {
		dev_info(&dev->dev, "Disabling VIA CX700 PCI caching\n");
		pci_write_config_byte(dev, 0x72, 0x0);
		pci_write_config_byte(dev, 0x75, 0x1);
		pci_write_config_byte(dev, 0x77, 0x0);
	}
}

// Marks a bridge that passes on addresses outside its windows although its class code does not say
// so. No register changes, just the kernel's view of the bridge.
static void quirk_transparent_bridge(struct pci_dev *dev)
{
	dev->transparent = 1;
}

static void quirk_hotplug_bridge(struct pci_dev *dev)
{
	dev->is_hotplug_bridge = 1;
}

// Writes no register, whatever the message suggests: if bit 9 of 0x40 is already on, the bridge
// decodes I/O in 1 KB steps, and the flag lets the kernel size the window that way instead of in
// the usual 4 KB steps.
static void quirk_p64h2_1k_io(struct pci_dev *dev)
{
	u16 en1k = 0;

	pci_read_config_word(dev, 0x40, &en1k);
	if (en1k & 0x200) {
		dev_info(&dev->dev, "Enable I/O Space to 1KB granularity\n");
		dev->io_window_1k = 1;
	}
}

// Listed in the early table by class with any vendor and device, so it covers host bridges in
// general and is set before the header pass looks at the device.
static void quirk_mmio_always_on(struct pci_dev *dev)
{
	dev->mmio_always_on = 1;
}

static void quirk_mellanox_tavor(struct pci_dev *dev)
{
	dev->broken_parity_status = 1;
}

// Offset 0x44 of a CardBus bridge header is the legacy-mode base address for 16-bit PC Cards; zero
// stops the bridge from answering at that old I/O range. It is repeated at early resume.
static void quirk_cardbus_legacy(struct pci_dev *dev)
{
	pci_write_config_dword(dev, 0x44, 0);
}

// ---- legacy south-bridge I/O ------------------------------------------------------------------------

static void quirk_io_region(struct pci_dev *dev, int port, unsigned int size, int nr,
			    const char *name)
{
	u16 region = 0;
	struct pci_bus_region bus_region;
	// nr picks the slot that will describe the range. Callers pass PCI_BRIDGE_RESOURCES and up,
	// because a south bridge has no BAR for these ranges, and two ranges of one device need
	// different slots or the second overwrites the first.
	struct resource *res = dev->resource + nr;

	pci_read_config_word(dev, port, &region);
	// Rounds down to a multiple of size, which must be a power of two. This also removes flag bits
	// kept in the low part: 0x4001 with size 64 is masked with 0xffc0 and gives 0x4000.
	region &= (u16)~(size - 1);
	// Zero means that no base was programmed. The resource slot is left untouched then, so nothing
	// gets claimed at port 0.
	if (!region)
		return;
	res->name = pci_name(dev);
	res->flags = RES_FLAG_IO;
	// The register holds a bus address and the range is inclusive, so the end is base plus size
	// minus one; 0x4000 with size 64 ends at 0x403f.
	bus_region.start = region;
	bus_region.end = region + size - 1;
	// Converts the bus address to the CPU's view, which can differ behind some host bridges. The
	// claim below works on the converted resource.
	pcibios_bus_to_resource(dev->bus, res, &bus_region);
	// pci_claim_resource returns 0 on success, so the line is logged just when the range was
	// really reserved.
	if (!pci_claim_resource(dev, nr))
		dev_info(&dev->dev, "quirk: %pR claimed by %s\n", res, name);
}

// Decodes one PIIX4 device resource register and logs the I/O range it opens. Unlike
// quirk_io_region it claims nothing, so the range remains free in the resource tree.
static void piix4_io_quirk(struct pci_dev *dev, const char *name, unsigned int port,
			   unsigned int enable)
{
	u32 devres = 0;
	u32 mask, size, base;

	pci_read_config_dword(dev, (int)port, &devres);
	// All bits of enable are required, not just one: with 3 << 21 both bit 21 and bit 22 must be
	// set.
	if ((devres & enable) != enable)
		return;
	mask = (devres >> 16) & 15;
	base = devres & 0xffff;
	size = 16;
	// Halves size until its next lower bit is found in the mask, so the highest mask bit decides.
	// Mask 3: 8 and 4 are not in it, 2 is, so size is 4. Mask 15 stops at once with 16. Mask 0
	// goes down to size 1, where bit is 0 and the test holds, so the loop ends for any mask.
	for (;;) {
		unsigned int bit = size >> 1;
		if ((bit & mask) == bit)
			break;
		size = bit;
	}
	// The decode is a base and a mask; show it as the range it covers.
	base &= -size;
	// With base 0x0295 and size 4 the base was rounded to 0x0294, and the line reads 0294-0297.
	dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

// The memory counterpart of piix4_io_quirk: the same search, but base and mask are counted in
// units of 64 KB. It too just reports the range.
static void piix4_mem_quirk(struct pci_dev *dev, const char *name, unsigned int port,
			    unsigned int enable)
{
	u32 devres = 0;
	u32 mask, size, base;

	pci_read_config_dword(dev, (int)port, &devres);
	if ((devres & enable) != enable)
		return;
	base = devres & 0xffff0000;
	// The six low bits of the register are the mask; they are shifted up by 16 to line up with the
	// base address.
	mask = (devres & 0x3f) << 16;
	// The first candidate bit, 64 << 16, lies above the six-bit mask, so the loop halves at least
	// once and the largest range is 64 << 16, or 4 MB. Low bits of 3 stop at bit 2 << 16 and give
	// 4 << 16, or 256 KB.
	size = 128 << 16;
	for (;;) {
		unsigned int bit = size >> 1;
		if ((bit & mask) == bit)
			break;
		size = bit;
	}
	base &= -size;
	dev_info(&dev->dev, "%s MMIO at %04x-%04x\n", name, base, base + size - 1);
}

// Claims the two ranges with a fixed size and then reports the programmable ones. The claims use
// neighbouring resource slots.
static void quirk_piix4_acpi(struct pci_dev *dev)
{
	u32 res_a = 0;

	quirk_io_region(dev, 0x40, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
	quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
	// Gate for four of the reports: bit 29 stands for the pair E and F, bit 30 for G and H. The
	// others depend on the enable bits in their own registers alone.
	pci_read_config_dword(dev, 0x5c, &res_a);
	piix4_io_quirk(dev, "PIIX4 devres B", 0x60, 3 << 21);
	piix4_io_quirk(dev, "PIIX4 devres C", 0x64, 3 << 21);
	if (res_a & (1 << 29)) {
		piix4_io_quirk(dev, "PIIX4 devres E", 0x68, 1 << 20);
		piix4_mem_quirk(dev, "PIIX4 devres F", 0x6c, 1 << 7);
	}
	if (res_a & (1 << 30)) {
		piix4_io_quirk(dev, "PIIX4 devres G", 0x70, 1 << 20);
		piix4_mem_quirk(dev, "PIIX4 devres H", 0x74, 1 << 7);
	}
	piix4_io_quirk(dev, "PIIX4 devres I", 0x78, 1 << 20);
	piix4_io_quirk(dev, "PIIX4 devres J", 0x7c, 1 << 20);
}

// Each range has a base register and a separate control register with an enable bit. A base can
// hold a stale value while decoding is off, so the control byte is checked before the base is
// used.
static void quirk_ich4_lpc_acpi(struct pci_dev *dev)
{
	u8 enable = 0;

	pci_read_config_byte(dev, 0x44, &enable);
	if (enable & 0x10)
		quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
	// enable is reused, so the ACPI decision must be finished before the GPIO control byte is read
	// into it.
	pci_read_config_byte(dev, 0x5c, &enable);
	if (enable & 0x10)
		quirk_io_region(dev, 0x58, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}

// Shared by the ICH6 and ICH7 hooks. It differs from the ICH4 code in the ACPI enable bit (0x80
// instead of 0x10) and in the GPIO registers (0x48 and 0x4c instead of 0x58 and 0x5c), so the two
// cannot be merged without parameters.
static void ich6_lpc_acpi_gpio(struct pci_dev *dev)
{
	u8 enable = 0;

	pci_read_config_byte(dev, 0x44, &enable);
	if (enable & 0x80)
		quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
	pci_read_config_byte(dev, 0x4c, &enable);
	if (enable & 0x10)
		quirk_io_region(dev, 0x48, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

// Reports a decode window that the LPC bridge forwards, without claiming it. The register carries
// no length, so the caller's dynsize selects the one assumed for the report.
static void ich6_lpc_generic_decode(struct pci_dev *dev, unsigned int reg, const char *name,
				    int dynsize)
{
	u32 val = 0;
	u32 size, base;

	pci_read_config_dword(dev, (int)reg, &val);
	// Bit 0 enables the window; the address bits mean nothing without it.
	if (!(val & 1))
		return;
	base = val & 0xfffc;
	if (dynsize) {
		size = 16;
	} else {
		size = 128;
	}
	// Rounds to the assumed length. A register value of 0x0a45 gives base 0x0a44; with 128 bytes
	// that becomes 0x0a00 and the line reads 0a00-0a7f.
	base &= ~(size - 1);
	dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

static void quirk_ich6_lpc(struct pci_dev *dev)
{
	ich6_lpc_acpi_gpio(dev);
	ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", 0);
	ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", 1);
}

// On these chips the register carries a mask of its own, so base and mask are logged as they are
// and no length has to be assumed.
static void ich7_lpc_generic_decode(struct pci_dev *dev, unsigned int reg, const char *name)
{
	u32 val = 0;
	u32 mask, base;

	pci_read_config_dword(dev, (int)reg, &val);
	if (!(val & 1))
		return;
	base = val & 0xfffc;
	// The upper half supplies address bits 2 to 7 that the decoder ignores; bits 0 and 1 are added
	// because the window is never finer than four ports. A value of 0x000c0681 gives base 0x0680
	// and mask 0x0f, which covers 0680 to 068f.
	mask = (val >> 16) & 0xfc;
	mask |= 3;
	dev_info(&dev->dev, "%s PIO at %04x (mask %04x)\n", name, base, mask);
}

// Has four generic windows where the ICH6 hook has two, at consecutive dword registers from 0x84
// to 0x90.
static void quirk_ich7_lpc(struct pci_dev *dev)
{
	ich6_lpc_acpi_gpio(dev);
	ich7_lpc_generic_decode(dev, 0x84, "ICH7 LPC Generic IO decode 1");
	ich7_lpc_generic_decode(dev, 0x88, "ICH7 LPC Generic IO decode 2");
	ich7_lpc_generic_decode(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
	ich7_lpc_generic_decode(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}

// Tests bit 4 of the revision, not a minimum: 0x10 to 0x1f pass, while 0x20 does not.
static void quirk_vt82c586_acpi(struct pci_dev *dev)
{
	if (dev->revision & 0x10)
		quirk_io_region(dev, 0x48, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}

// Builds on the 586 hook, which uses resource slot PCI_BRIDGE_RESOURCES when the revision allows.
// The two ranges added here therefore start at the slot after it.
static void quirk_vt82c686_acpi(struct pci_dev *dev)
{
	quirk_vt82c586_acpi(dev);
	quirk_io_region(dev, 0x70, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
	quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}

static void quirk_vt8235_acpi(struct pci_dev *dev)
{
	quirk_io_region(dev, 0x88, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
	quirk_io_region(dev, 0xd0, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}

// The two base registers are adjacent 16-bit words, at 0xe0 and 0xe2, which is why quirk_io_region
// reads a word and not a dword.
static void quirk_ali7101_acpi(struct pci_dev *dev)
{
	quirk_io_region(dev, 0xe0, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
	quirk_io_region(dev, 0xe2, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}

// Rebuilds an I/O BAR whose size was probed wrongly: the address is read from the BAR itself, the
// size is given by the caller. It replaces what the header scan stored in that slot and does not
// claim the range.
static void quirk_io(struct pci_dev *dev, int pos, unsigned int size, const char *name)
{
	u32 region = 0;
	struct pci_bus_region bus_region;
	struct resource *res = dev->resource + pos;

	// BARs are four bytes apart, so pos 2 reads PCI_BASE_ADDRESS_0 + 8. A zero BAR was never
	// assigned, and its resource stays as it was.
	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + (pos << 2), &region);
	if (!region)
		return;
	res->name = pci_name(dev);
	res->flags = region & ~0xfffcu;
	// The fixed flag records that the range must stay at the address firmware chose.
	res->flags |= RES_FLAG_IO | RES_FLAG_SIZEALIGN | RES_FLAG_PCI_FIXED;
	// Has to follow the flags assignment, which uses the low bits that this line clears.
	region &= ~(size - 1);
	bus_region.start = region;
	bus_region.end = region + size - 1;
	pcibios_bus_to_resource(dev->bus, res, &bus_region);
	dev_info(&dev->dev, "[Firmware Bug]: %s quirk: reg 0x%x: %pR\n", name,
		 PCI_BASE_ADDRESS_0 + (pos << 2), res);
}

// The length of BAR 0 serves as the sign of a faulty header: 8 is the right size, and with any
// other value the sizes of the first three BARs are replaced by 8, 256 and 64.
static void quirk_cs5536_vsa(struct pci_dev *dev)
{
	static const char *name = "CS5536 ISA bridge";

	if (pci_resource_len(dev, 0) != 8) {
		quirk_io(dev, 0, 8, name);
		quirk_io(dev, 1, 256, name);
		quirk_io(dev, 2, 64, name);
		dev_info(&dev->dev, "%s bug detected (incorrect header); workaround applied\n", name);
	}
}

// Reserves the ports so that no driver is given them and probes there. 0x0c ports from 0x3b0 end
// at 0x3bb; the single port 0x3d3 is reserved as well, though the message names just the first
// range.
static void quirk_ati_exploding_mce(struct pci_dev *dev)
{
	dev_info(&dev->dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
	request_region(0x3b0, 0x0c, "RadeonIGP");
	request_region(0x3d3, 0x01, "RadeonIGP");
}

// Takes the ACPI interrupt number from the chip's own register instead of the interrupt line the
// header scan read.
static void quirk_via_acpi(struct pci_dev *d)
{
	u8 irq = 0;

	pci_read_config_byte(d, 0x42, &irq);
	irq &= 0xf;
	// Zero means no interrupt is routed, and 2 is the cascade input of the PC interrupt
	// controllers, which no device can use. In both cases the value already in irq is kept.
	if (irq && (irq != 2))
		d->irq = irq;
}


// ---- hidden SMBus and audio controllers -------------------------------------------------------------

static int asus_hides_smbus;

// One row ties a board vendor and a host bridge to its affected boards. A vendor can have several
// rows, one for each bridge device.
struct asus_board {
	u16 subvendor, device;
	// Unused places are zero, and the search skips zeros. A sixth board for the same bridge needs
	// a larger array or another row with the same vendor and device.
	u16 subdevices[5];
};

// Host bridges of boards whose firmware hides the ICH's SMBus function, by (subsystem vendor,
// bridge device) and the boards' subsystem devices.
static const struct asus_board asus_boards[] = {
	{ 0x1043, 0x1a30, { 0x8025, 0x8070, 0x8088, 0x1626 } },
	{ 0x1043, 0x2530, { 0x8030 } },
	{ 0x1043, 0x254c, { 0x80c9 } },
	{ 0x1043, 0x255d, { 0x8070 } },
	{ 0x1043, 0x2560, { 0x8093, 0x80b1, 0x80b2 } },
	{ 0x1043, 0x2570, { 0x80f2 } },
	{ 0x1043, 0x2590, { 0x1882, 0x1977 } },
	{ 0x1043, 0x3340, { 0x184b, 0x186a } },
	{ 0x1043, 0x3580, { 0x1751, 0x1821, 0x1897 } },
	{ 0x103c, 0x3340, { 0x088c, 0x0890 } },
	{ 0x103c, 0x2570, { 0x006a, 0x12bc, 0x12bd } },
	{ 0x103c, 0x2578, { 0x12bf } },
	{ 0x144d, 0x3340, { 0xc00c } },
	{ 0x0e11, 0x3340, { 0x0058 } },
	{ 0x0e11, 0x7123, { 0xb16c } },
	{ 0x0e11, 0x24c2, { 0x00b8, 0x00b9, 0x00ba } },
	{ 0x0e11, 0x1132, { 0x001a } },
};

// Identifies the board from the subsystem IDs of its host bridge and just raises the flag. The
// hiding is undone by asus_hides_smbus_lpc, because the switch sits in the LPC bridge.
static void asus_hides_smbus_hostbridge(struct pci_dev *dev)
{
	for (const auto &b : asus_boards) {
		if (dev->subsystem_vendor != b.subvendor || dev->device != b.device)
			continue;
		// Without the test for zero, a board with subsystem device 0 would match the unused places
		// in the array.
		for (u16 sub : b.subdevices)
			if (sub && sub == dev->subsystem_device)
				asus_hides_smbus = 1;
	}
}

// Depends on asus_hides_smbus, so the host bridge must have gone through its header hook first.
// The flag stays in memory, so the early resume pass can apply the change again without a new look
// at the board.
static void asus_hides_smbus_lpc(struct pci_dev *dev)
{
	u16 val = 0;

	if (likely(!asus_hides_smbus))
		return;
	pci_read_config_word(dev, 0xf2, &val);
	if (val & 0x8) {
		pci_write_config_word(dev, 0xf2, val & (~0x8));
		// Reads the register back because the write may not stick; the result decides which
		// message appears, and nothing further is tried if bit 3 is still set.
		pci_read_config_word(dev, 0xf2, &val);
		if (val & 0x8)
			dev_info(&dev->dev, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n",
				 val);
		else
			dev_info(&dev->dev, "Enabled i801 SMBus device\n");
	}
}

// Works like the SMBus hook but needs no flag, as the LPC bridge's own subsystem vendor identifies
// the board. Bits 6 and 7 are cleared together, and either one still set afterwards counts as a
// failure.
static void asus_hides_ac97_lpc(struct pci_dev *dev)
{
	u8 val = 0;

	if (likely(dev->subsystem_vendor != 0x1043))
		return;
	pci_read_config_byte(dev, 0x50, &val);
	if (val & 0xc0) {
		pci_write_config_byte(dev, 0x50, val & (~0xc0));
		pci_read_config_byte(dev, 0x50, &val);
		if (val & 0xc0)
			dev_info(&dev->dev, "Onboard AC97/MC97 devices continue to play 'hide and seek'! "
					    "0x%x\n", val);
		else
			dev_info(&dev->dev, "Enabled onboard AC97/MC97 devices\n");
	}
}

// Bit 4 of 0x77 hides the SMBus. It is also called from quirk_sis_503 once that hook has uncovered
// a 96x.
static void quirk_sis_96x_smbus(struct pci_dev *dev)
{
	u8 val = 0;

	pci_read_config_byte(dev, 0x77, &val);
	if (val & 0x10) {
		dev_info(&dev->dev, "Enabling SiS 96x SMBus\n");
		pci_write_config_byte(dev, 0x77, val & ~0x10);
	}
}

// The bridge may answer with a compatibility device ID. The hook switches that off, reads the ID
// once more, and keeps the change just if the result is a 96x.
static void quirk_sis_503(struct pci_dev *dev)
{
	u8 reg = 0;
	u16 devid = 0;

	pci_read_config_byte(dev, 0x40, &reg);
	pci_write_config_byte(dev, 0x40, reg | (1 << 6));
	pci_read_config_word(dev, PCI_DEVICE_ID, &devid);
	// Masking with 0xfff0 accepts 0x0960 to 0x096f; 0x0018 is accepted as one further ID. Any
	// other chip gets its old register value back, so the probe leaves no trace.
	if (((devid & 0xfff0) != 0x0960) && (devid != 0x0018)) {
		pci_write_config_byte(dev, 0x40, reg);
		return;
	}
	// The south bridge shows its real identity: a 96x with an SMBus to unhide.
	dev->device = devid;
	// Called directly because the rows for the 96x IDs stand before the row of this hook in the
	// tables, and a changed dev->device would come too late for them.
	quirk_sis_96x_smbus(dev);
}

// Clearing 0xfc makes the chip show its own device ID, which is then read straight into
// dev->device, so later matching on that field uses the new ID.
static void quirk_vt82c598_id(struct pci_dev *dev)
{
	pci_write_config_byte(dev, 0xfc, 0);
	pci_read_config_word(dev, PCI_DEVICE_ID, &dev->device);
}

// Unhides a further device on the bus, so it sits in the early table, before the scan has moved
// on. The write happens just if the read succeeded and bit 1 is clear.
static void quirk_unhide_mch_dev6(struct pci_dev *dev)
{
	u8 reg = 0;

	if (pci_read_config_byte(dev, 0xf4, &reg) == 0 && !(reg & 0x02)) {
		dev_info(&dev->dev, "Enabling MCH 'Overflow' Device\n");
		pci_write_config_byte(dev, 0xf4, reg | 0x02);
	}
}

// Clears a bus master status bit that firmware left set. It has to find the power management I/O
// block through config space first, since the bit is not in config space itself.
static void quirk_tigerpoint_bm_sts(struct pci_dev *dev)
{
	u32 pmbase = 0;
	u16 pm1a;

	pci_read_config_dword(dev, 0x40, &pmbase);
	// Keeps bits 7 to 15, which gives a base aligned to 128 ports, and drops the flag bits below.
	pmbase = pmbase & 0xff80;
	pm1a = inw((u16)pmbase);
	if (pm1a & 0x10) {
		dev_info(&dev->dev, "[Firmware Bug]: TigerPoint LPC.BM_STS cleared\n");
		// ACPI status bits are cleared by writing a one to them. Writing 0x10 alone leaves the
		// other status bits alone, whereas writing pm1a back would clear those that were set too.
		outw(0x10, (u16)pmbase);
	}
}

// ---- BARs, configuration size and class codes -------------------------------------------------------

static void quirk_s3_64M(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[0];

	// The BAR must start on a 64 MB boundary and be exactly 64 MB long. If either fails, the range
	// is restated as 0 to 0x3ffffff and marked unset: this keeps the size but discards the
	// address, so that a new one gets assigned.
	if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff) {
		r->flags |= RES_FLAG_UNSET;
		r->start = 0;
		r->end = 0x3ffffff;
	}
}

// Replaces BAR 1 unconditionally by an unassigned range of 16 MB, whatever size the scan found.
static void quirk_dunord(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[1];

	r->flags |= RES_FLAG_UNSET;
	r->start = 0;
	r->end = 0xffffff;
}

static void quirk_tc86c001_ide(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[0];

	// A start with bit 3 set is just 8-byte aligned. Restating the range with 16 bytes forces a
	// 16-byte boundary, because BARs are aligned to their size.
	if (r->start & 0x8) {
		r->flags |= RES_FLAG_UNSET;
		r->start = 0;
		r->end = 0xf;
	}
}

// Revisions below 2 fail when bit 7 of the address in BAR 0 or 1 is set. Asking for 256 bytes
// instead of 128 brings 256-byte alignment, and with it bit 7 is zero.
static void quirk_plx_pci9050(struct pci_dev *dev)
{
	if (dev->revision >= 2)
		return;
	// Both conditions are needed: a 0x80-byte BAR at 0x1080 is moved, one at 0x1000 is left in
	// place, as is a BAR of any other length.
	for (unsigned int bar = 0; bar <= 1; bar++)
		if (pci_resource_len(dev, (int)bar) == 0x80 && (pci_resource_start(dev, (int)bar) & 0x80)) {
			struct resource *r = &dev->resource[bar];
			dev_info(&dev->dev, "Re-allocating PLX PCI 9050 BAR %u to length 256 to avoid bit "
					    "7 bug\n", bar);
			r->flags |= RES_FLAG_UNSET;
			r->start = 0;
			r->end = 0xff;
		}
}

// Enlarges small memory BARs to a full 4096-byte page, so that no other device's registers can
// share the page. An enlarged BAR loses its address and has to be assigned again.
static void quirk_extend_bar_to_page(struct pci_dev *dev)
{
	for (int i = 0; i <= 4; i++) {
		struct resource *r = &dev->resource[i];
		if ((r->flags & RES_FLAG_MEM) && resource_size(r) < 4096) {
			r->end = 4096 - 1;
			r->start = 0;
			r->flags |= RES_FLAG_UNSET;
			dev_info(&dev->dev, "expanded BAR %d to page size: %pR\n", i, r);
		}
	}
}

// Limits the config space the kernel regards as present to 0xa0 bytes, below the usual 256.
static void quirk_citrine(struct pci_dev *dev)
{
	dev->cfg_size = 0xa0;
}

// Changes the kernel's copy of the class and not the register, which is enough since drivers are
// matched by that copy. The two hooks below that set class_ work the same way.
static void quirk_amd_nl_class(struct pci_dev *pdev)
{
	pdev->class_ = 0x0c03fe;
}

static void quirk_eisa_bridge(struct pci_dev *dev)
{
	dev->class_ = 0x060200;
}

// A class of zero is what tells the first revision from later ones, so parts that report a class
// keep it.
static void fixup_rev1_53c810(struct pci_dev *dev)
{
	if (dev->class_ == 0) {
		dev_info(&dev->dev, "NCR 53c810 rev 1 detected; setting PCI class\n");
		dev->class_ = 0x010000;
	}
}

// Its row matches the full class with shift 0, so it runs just while the chip reports an undefined
// class. The old class is saved first because the message prints both.
static void fixup_ti816x_class(struct pci_dev *dev)
{
	u32 class_ = dev->class_;

	dev->class_ = 0x040000;
	dev_info(&dev->dev, "PCI class overridden (%#08x -> %#08x)\n", class_, dev->class_);
}

// The subsystem device ID encodes the number of ports: 0x0012 stands for one parallel and two
// serial ports. Boards with a parallel port are moved out of the serial class, so that the plain
// serial driver does not take them.
static void quirk_netmos(struct pci_dev *dev)
{
	unsigned int num_parallel = (dev->subsystem_device & 0xf0) >> 4;
	unsigned int num_serial = dev->subsystem_device & 0xf;

	switch (dev->device) {
	case 0x9835:
		// An IBM board with the same chip has only serial ports.
		if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
			return;
		// fall through
	case 0x9735:
	// The listed IDs share one rule, which 0x9835 reaches by falling through. Other devices of
	// this vendor in the serial class match no case and are left as they are.
	case 0x9745:
	case 0x9845:
	case 0x9855:
		if (num_parallel) {
			dev_info(&dev->dev, "Netmos %04x (%u parallel, %u serial); changing class SERIAL "
					    "to OTHER (use parport_serial)\n",
				 dev->device, num_parallel, num_serial);
			// Keeps the low byte, the programming interface, and replaces just the class and
			// subclass above it.
			dev->class_ = (0x078000) | (dev->class_ & 0xff);
		}
	}
}

// Bits 0 and 2 of the programming interface tell whether the primary and the secondary channel run
// in native mode. The hook resolves a mixture of the two and leaves equal settings alone.
static void quirk_ide_samemode(struct pci_dev *pdev)
{
	u8 prog = 0;

	pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
	// True if exactly one of the bits is set: 0x81 qualifies and becomes 0x80, while 0x85 and 0x80
	// pass unchanged.
	if (((prog & 1) && !(prog & 4)) || ((prog & 4) && !(prog & 1))) {
		dev_info(&pdev->dev, "IDE mode mismatch; forcing legacy mode\n");
		prog &= ~5;
		// The programming interface is the low byte of class_, so the copy must change along with
		// the register, or later code would still see a native channel.
		pdev->class_ &= ~5;
		pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
	}
}

// Stricter than quirk_ide_samemode: either bit being set, or both, forces the two channels to
// legacy mode. The register and the low byte of class_ are changed together here too.
static void quirk_svwks_csb5ide(struct pci_dev *pdev)
{
	u8 prog = 0;

	pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
	if (prog & 5) {
		prog &= ~5;
		pdev->class_ &= ~5;
		pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
	}
}

// Changes an SATA controller from IDE to AHCI by rewriting its class code registers, which are
// normally read-only. It is repeated at early resume, where the subclass test decides whether
// there is anything to do.
static void quirk_amd_ide_mode(struct pci_dev *pdev)
{
	u8 tmp = 0;

	// A byte read at this offset returns the subclass; 1 is IDE. Controllers already in another
	// mode are skipped.
	pci_read_config_byte(pdev, PCI_CLASS_DEVICE, &tmp);
	if (tmp == 0x01) {
		pci_read_config_byte(pdev, 0x40, &tmp);
		// Bit 0 of 0x40 opens the class registers for writing, so the two writes below must come
		// after it. The saved value is written back at the end to lock them again.
		pci_write_config_byte(pdev, 0x40, tmp | 1);
		pci_write_config_byte(pdev, 0x9, 1);
		pci_write_config_byte(pdev, 0xa, 6);
		pci_write_config_byte(pdev, 0x40, tmp);
		// The class was read before the hook ran, so the copy is set by hand to match the bytes
		// just written.
		pdev->class_ = 0x010601;
		dev_info(&pdev->dev, "set SATA to AHCI mode\n");
	}
}

// The sizes of BAR 2 and BAR 4 are stored in config space as powers of two. A failed read ends the
// hook; if that is the second one, BAR 2 keeps the size it has just been given.
static void quirk_intel_ntb(struct pci_dev *dev)
{
	int rc;
	u8 val = 0;

	rc = pci_read_config_byte(dev, 0x00d0, &val);
	if (rc)
		return;
	// For val 20 the length is 1 MB, and the end is start + 0xfffff. The 64-bit one is needed
	// because val can be 32 or more for a large window.
	dev->resource[2].end = dev->resource[2].start + ((u64)1 << val) - 1;
	rc = pci_read_config_byte(dev, 0x00d1, &val);
	if (rc)
		return;
	dev->resource[4].end = dev->resource[4].start + ((u64)1 << val) - 1;
}

// Several kinds of function share this device ID, so just the one with base class and subclass
// 0xff00 is treated.
static void quirk_alder_ioapic(struct pci_dev *pdev)
{
	if ((pdev->class_ >> 8) != 0xff00)
		return;
	// The I/O APIC lives in BAR 0: keep it where firmware put it.
	if (pci_resource_start(pdev, 0) && pci_resource_len(pdev, 0))
		insert_resource(&iomem_resource, &pdev->resource[0]);
	// The remaining BARs hold no usable ranges. Zeroing the whole structures, not just the
	// addresses, leaves no flags behind that would have them assigned.
	for (int i = 1; i < 6; i++)
		memset(&pdev->resource[i], 0, sizeof(pdev->resource[i]));
}

// ---- tables -----------------------------------------------------------------------------------------

// ---- storage and card-reader chips whose function layout the firmware chose ------------------

// JMicron's combined SATA/PATA chips: function 0 decides which functions exist and in which
// mode, so the header type and class are read again once the layout is set.
static void quirk_jmicron_ata(struct pci_dev *pdev)
{
	u32 conf1 = 0, conf5 = 0, class_ = 0;
	u8 hdr = 0;

	// The layout registers belong to function 0, so a call for another function must not touch
	// them.
	if (PCI_FUNC(pdev->devfn))
		return;
	pci_read_config_dword(pdev, 0x40, &conf1);
	pci_read_config_dword(pdev, 0x80, &conf5);
	// Clears the layout bits in both registers before the switch adds the new ones, so that
	// firmware's choice cannot mix with the value for this chip.
	conf1 &= 0xff300cfd;
	conf5 &= ~(1u << 24);
	switch (pdev->device) {
	case 0x2360:
	case 0x2362:
	case 0x2364:
		// Single function, AHCI.
		conf1 |= 0x0002a100;
		break;
	case 0x2365:
	case 0x2366:
		// These two chips need bit 24 in addition to the two-function layout, so they set it and
		// fall into the group below.
		conf5 |= 1u << 24;
		[[fallthrough]];
	case 0x2361:
	case 0x2363:
	case 0x2369:
		// AHCI on function 0, IDE on function 1.
		conf1 |= 0x00c2a1b3;
		break;
	case 0x2368:
		// Single function, IDE.
		conf1 |= 0x00c00000;
		break;
	}
	pci_write_config_dword(pdev, 0x40, conf1);
	pci_write_config_dword(pdev, 0x80, conf5);

	// Must follow the writes above: the chip answers with a new header type once the layout has
	// changed. Bit 7 says that more functions exist, and the scan needs it to find function 1; the
	// low seven bits are the layout type.
	pci_read_config_byte(pdev, PCI_HEADER_TYPE, &hdr);
	pdev->hdr_type = hdr & 0x7f;
	pdev->multifunction = !!(hdr & 0x80);
	pci_read_config_dword(pdev, PCI_CLASS_REVISION, &class_);
	// The dword holds the revision in its low byte and the class in the upper three, so 0x01060102
	// gives class 0x010601.
	pdev->class_ = class_ >> 8;
}

// Ricoh's card readers answer MMC cards through a proprietary function of their own unless
// function 0 switches it off; the standard SDHCI function then takes them.
static void ricoh_mmc_fixup_rl5c476(struct pci_dev *dev)
{
	u8 write_enable = 0, write_target = 0, disable = 0;

	// The switch lives in function 0's config space, although the function it turns off is a
	// different one.
	if (PCI_FUNC(dev->devfn))
		return;
	pci_read_config_byte(dev, 0xb7, &disable);
	// Bit 1 already set means there is nothing to do, so a repeat at early resume neither opens
	// the write window nor logs.
	if (disable & 0x02)
		return;
	pci_read_config_byte(dev, 0x8e, &write_enable);
	pci_read_config_byte(dev, 0x8d, &write_target);
	// The disable bit is writable only through the chip's write-enable window.
	pci_write_config_byte(dev, 0x8e, 0xaa);
	pci_write_config_byte(dev, 0x8d, 0xb7);
	pci_write_config_byte(dev, 0xb7, (u8)(disable | 0x02));
	// Restores both saved bytes after the disable bit is written; doing it earlier would close the
	// window before the write.
	pci_write_config_byte(dev, 0x8e, write_enable);
	pci_write_config_byte(dev, 0x8d, write_target);
	dev_notice(&dev->dev, "proprietary Ricoh MMC controller disabled (via cardbus function)\n");
	dev_notice(&dev->dev, "MMC cards are now supported by standard SDHCI controller\n");
}

static void ricoh_mmc_fixup_r5c832(struct pci_dev *dev)
{
	u8 write_enable = 0, disable = 0;

	if (PCI_FUNC(dev->devfn))
		return;
	// These revisions run the SD controller at a base clock its driver does not expect.
	if (dev->device == 0xe822 || dev->device == 0xe823) {
		// An ordered sequence in which 0xf9 and 0xfc are each set before another register is
		// written and cleared afterwards. It comes before the test of the disable bit, so the
		// clock is set again at resume even if the proprietary function is still off.
		pci_write_config_byte(dev, 0xf9, 0xfc);
		pci_write_config_byte(dev, 0x150, 0x10);
		pci_write_config_byte(dev, 0xf9, 0x00);
		pci_write_config_byte(dev, 0xfc, 0x01);
		pci_write_config_byte(dev, 0xe1, 0x32);
		pci_write_config_byte(dev, 0xfc, 0x00);
		dev_notice(&dev->dev, "MMC controller base frequency changed to 50Mhz.\n");
	}
	pci_read_config_byte(dev, 0xcb, &disable);
	if (disable & 0x02)
		return;
	pci_read_config_byte(dev, 0xca, &write_enable);
	// Opens register 0xcb for writing, much as the two-byte window does on the other chip; the
	// saved value goes back two lines down.
	pci_write_config_byte(dev, 0xca, 0x57);
	pci_write_config_byte(dev, 0xcb, (u8)(disable | 0x02));
	pci_write_config_byte(dev, 0xca, write_enable);
	dev_notice(&dev->dev, "proprietary Ricoh MMC controller disabled (via firewire function)\n");
	dev_notice(&dev->dev, "MMC cards are now supported by standard SDHCI controller\n");
}

// ---- vital product data ------------------------------------------------------------------------

// Broadcom's 570x hang on a VPD read past their first 128 bytes.
static void quirk_brcm_570x_limit_vpd(struct pci_dev *dev)
{
	// Four IDs are limited in any revision, 0x1639 just up to revision 0x0f. A device without VPD
	// has no length to limit, hence the last test.
	if ((dev->device == 0x164a || dev->device == 0x164c || dev->device == 0x16aa ||
	     dev->device == 0x16ac || (dev->device == 0x1639 && dev->revision <= 0x0f)) &&
	    dev->vpd)
		dev->vpd->len = 0x80;
}

// Intel NICs whose further functions answer VPD reads with function 0's store, but slowly and
// racing function 0's own readers: they go through function 0's lock instead.
static void quirk_f0_vpd_link(struct pci_dev *dev)
{
	// Sets a flag and touches no hardware. The reference to f0 is needed just for the comparison,
	// since the flag and not the pointer records the link.
	struct pci_dev *f0;

	if (!PCI_FUNC(dev->devfn))
		return;
	f0 = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
	if (!f0)
		return;
	// Sharing is assumed just when function 0 has VPD and agrees in class, vendor and device. A
	// function of a different kind in the same slot may have a store of its own.
	if (f0->vpd && dev->class_ == f0->class_ && dev->vendor == f0->vendor &&
	    dev->device == f0->device)
		dev->dev_flags |= PCI_DEV_FLAGS_VPD_REF_F0;
	pci_dev_put(f0);
}

// ---- HyperTransport MSI mapping --------------------------------------------------------------

#define PCI_CAP_ID_HT 0x08
// The capability type stands in the top bits of the byte at offset 3. These masks select three or
// five of those bits; the lower ones belong to other fields.
#define HT_3BIT_CAP_MASK 0xe0
#define HT_5BIT_CAP_MASK 0xf8
#define HT_CAPTYPE_SLAVE 0x00
#define HT_CAPTYPE_MSI_MAPPING 0xa8
#define HT_MSI_FLAGS 0x02
#define HT_MSI_FLAGS_ENABLE 0x1
#define HT_CAP_FLAGS 0x02
#define HT_CAP_SLAVE_CTRL0 0x04
#define HT_CAP_SLAVE_CTRL1 0x08
// Config space from 0x40 to 0xff has room for 48 capabilities on dword boundaries, so a longer
// walk must be going round in a loop.
#define HT_MAX_CAPS 48

// The next HyperTransport capability of type ht_cap after pos (0: the first). The types of the
// slave and host interfaces are 3 bits wide, the others 5.
static int ht_next_capability(struct pci_dev *dev, int pos, int ht_cap, int *ttl)
{
	// The slave type 0x00 has none of the top three bits set and gets the narrow mask. The MSI
	// mapping type 0xa8 has, and gets the wide one, so 0xa9 masked with 0xf8 still matches it.
	int mask = (ht_cap & HT_3BIT_CAP_MASK) ? HT_5BIT_CAP_MASK : HT_3BIT_CAP_MASK;

	pos = pos ? pci_find_next_capability(dev, (u8)pos, PCI_CAP_ID_HT)
		  : pci_find_capability(dev, PCI_CAP_ID_HT);
	// ttl belongs to the caller and keeps falling over successive calls, so a whole iteration is
	// bounded even if the list of a faulty device is circular. Once it is used up the answer is 0,
	// as at the end of the list.
	while (pos && (*ttl)-- > 0) {
		u8 cap;

		// A failed config read ends the search as if there were no further capability.
		if (pci_read_config_byte(dev, pos + 3, &cap) != PCIBIOS_SUCCESSFUL)
			break;
		if ((cap & mask) == ht_cap)
			return pos;
		pos = pci_find_next_capability(dev, (u8)pos, PCI_CAP_ID_HT);
	}
	return 0;
}

// Declares pos and ttl itself, so the names given must be free in the loop body, and each loop
// begins with a full ttl. Leaving the body early needs no clean-up.
#define for_each_ht_msi_mapping(dev, pos, ttl)                                               \
	for (int ttl = HT_MAX_CAPS, pos = ht_next_capability(dev, 0, HT_CAPTYPE_MSI_MAPPING,  \
							    &ttl);                            \
	     pos; pos = ht_next_capability(dev, pos, HT_CAPTYPE_MSI_MAPPING, &ttl))

// Returns the offset of the slave interface or 0. Callers use it mostly as a yes or no: a device
// that has one counts as a HyperTransport bridge.
static int ht_find_slave(struct pci_dev *dev)
{
	int ttl = HT_MAX_CAPS;

	return ht_next_capability(dev, 0, HT_CAPTYPE_SLAVE, &ttl);
}

// 0 without an MSI mapping, 1 with mappings none of which is enabled, 2 with an enabled one.
static int ht_check_msi_mapping(struct pci_dev *dev)
{
	int found = 0;

	for_each_ht_msi_mapping(dev, pos, ttl) {
		u8 flags;

		// Noted before the flags are read, so a mapping whose flags cannot be read still counts as
		// present but not enabled.
		found = 1;
		if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == PCIBIOS_SUCCESSFUL &&
		    (flags & HT_MSI_FLAGS_ENABLE))
			return 2;
	}
	return found;
}

// Answers from the first mapping whose flags can be read and ignores later ones.
// ht_check_msi_mapping differs: it looks for an enabled one among them all and can also report
// that none exists.
static int msi_ht_cap_enabled(struct pci_dev *dev)
{
	for_each_ht_msi_mapping(dev, pos, ttl) {
		u8 flags;

		if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == PCIBIOS_SUCCESSFUL) {
			dev_info(&dev->dev, "Found %s HT MSI Mapping\n",
				 flags & HT_MSI_FLAGS_ENABLE ? "enabled" : "disabled");
			return flags & HT_MSI_FLAGS_ENABLE;
		}
	}
	return 0;
}

// Turns on every mapping with readable flags, not just the first. It is also a table hook of its
// own for two bridges.
static void ht_enable_msi_mapping(struct pci_dev *dev)
{
	for_each_ht_msi_mapping(dev, pos, ttl) {
		u8 flags;

		if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == PCIBIOS_SUCCESSFUL) {
			dev_info(&dev->dev, "Enabling HT MSI Mapping\n");
			pci_write_config_byte(dev, pos + HT_MSI_FLAGS, flags | HT_MSI_FLAGS_ENABLE);
		}
	}
}

static void ht_disable_msi_mapping(struct pci_dev *dev)
{
	for_each_ht_msi_mapping(dev, pos, ttl) {
		u8 flags;

		if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == PCIBIOS_SUCCESSFUL) {
			dev_info(&dev->dev, "Disabling HT MSI Mapping\n");
			// The complement is an int with high bits set, so the result is cut back to the
			// register's width.
			pci_write_config_byte(dev, pos + HT_MSI_FLAGS,
					      (u8)(flags & ~HT_MSI_FLAGS_ENABLE));
		}
	}
}

// Whether a later slot of the host bridge's bus, before the next HyperTransport slave, holds a
// device with an MSI mapping of its own.
static bool host_bridge_with_leaf(struct pci_dev *host_bridge)
{
	bool found = false;

	// Starts behind the bridge's own slot and ends at slot 31, the last on a bus. Just function 0
	// of each slot is examined.
	for (int i = (int)PCI_SLOT(host_bridge->devfn) + 1; i < 0x20; i++) {
		struct pci_dev *dev = pci_get_slot(host_bridge->bus, PCI_DEVFN(i, 0));

		if (!dev)
			continue;
		// Tested before the mapping, since a slave starts the next chain and its own mapping must
		// not count as a leaf. Each way out of the loop body drops the reference taken by
		// pci_get_slot.
		if (ht_find_slave(dev)) {
			pci_dev_put(dev);
			break;
		}
		if (ht_check_msi_mapping(dev)) {
			found = true;
			pci_dev_put(dev);
			break;
		}
		pci_dev_put(dev);
	}
	return found;
}

static bool is_end_of_ht_chain(struct pci_dev *dev)
{
	int pos = ht_find_slave(dev);
	u16 flags = 0, ctrl = 0;

	if (!pos)
		return false;
	pci_read_config_word(dev, pos + HT_CAP_FLAGS, &flags);
	// Bit 10 of the flags says which of the two links is the one towards the host.
	pci_read_config_word(dev, pos + (((flags >> 10) & 1) ? HT_CAP_SLAVE_CTRL0
							     : HT_CAP_SLAVE_CTRL1),
			     &ctrl);
	// Bit 6 of the link control word marks the end of the chain. A device without a slave
	// interface was answered with false further up.
	return ctrl & (1 << 6);
}

// Used for functions that are not to be enabled blindly. It first finds the HyperTransport slave
// that dev belongs to and enables the mapping of dev just if that slave does not already handle
// it.
static void nv_ht_enable_msi_mapping(struct pci_dev *dev)
{
	struct pci_dev *host_bridge = NULL;

	// Walks down from the slot of dev itself, so dev can turn out to be its own host_bridge. The
	// nearest slave at or below that slot wins, and its reference is kept until the end of the
	// function.
	for (int i = (int)PCI_SLOT(dev->devfn); i >= 0; i--) {
		struct pci_dev *d = pci_get_slot(dev->bus, PCI_DEVFN(i, 0));

		if (!d)
			continue;
		if (ht_find_slave(d)) {
			host_bridge = d;
			break;
		}
		pci_dev_put(d);
	}
	if (!host_bridge)
		return;
	// The end of a chain with devices behind it leaves them to enable their own mappings;
	// a slave whose own mapping is on already covers its leaves.
	if (!(host_bridge == dev && is_end_of_ht_chain(host_bridge) &&
	      host_bridge_with_leaf(host_bridge)) &&
	    !msi_ht_cap_enabled(host_bridge))
		ht_enable_msi_mapping(dev);
	pci_dev_put(host_bridge);
}

// Does the work for a host bridge supplied by the caller, who also keeps ownership of that
// reference. A nonzero all means enabling the mappings of dev without looking at its chain.
void __nv_msi_ht_cap_quirk_host(struct pci_dev *dev, int all, struct pci_dev *host_bridge)
{
	int found;

	if (!pci_msi_enabled())
		return;
	// The result steers everything below: 0 leaves nothing to do, 1 can need enabling and 2 can
	// need disabling.
	found = ht_check_msi_mapping(dev);
	if (!found)
		return;
	// Without the host bridge it is unknown which way the mapping should be set, so it stays as
	// firmware left it.
	if (!host_bridge) {
		dev_warn(&dev->dev, "nv_msi_ht_cap_quirk didn't locate host bridge\n");
		return;
	}
	if (ht_find_slave(host_bridge)) {
		// The host bridge speaks HyperTransport: MSI needs the mapping on.
		if (found == 1) {
			if (all)
				ht_enable_msi_mapping(dev);
			else
				nv_ht_enable_msi_mapping(dev);
		}
		return;
	}
	// The host bridge is not HyperTransport's: a mapping there would swallow the writes.
	if (found == 2)
		ht_disable_msi_mapping(dev);
}

// Takes the host bridge at domain 0, bus 0, slot 0 and releases it after the work is done, on
// behalf of the function that borrowed it.
static void __nv_msi_ht_cap_quirk(struct pci_dev *dev, int all)
{
	struct pci_dev *host_bridge = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));

	__nv_msi_ht_cap_quirk_host(dev, all, host_bridge);
	pci_dev_put(host_bridge);
}

// This hook and the next exist because a table row cannot carry the all argument. The tables use
// this one for vendor 0x10b9 and the careful one for 0x10de.
static void nv_msi_ht_cap_quirk_all(struct pci_dev *dev)
{
	__nv_msi_ht_cap_quirk(dev, 1);
}

static void nv_msi_ht_cap_quirk_leaf(struct pci_dev *dev)
{
	__nv_msi_ht_cap_quirk(dev, 0);
}

// ---- boot interrupts and interrupt routing -----------------------------------------------------

// Chipsets that keep sending an interrupt's legacy "boot interrupt" after the I/O APIC took over.
static void quirk_reroute_to_boot_interrupts_intel(struct pci_dev *dev)
{
	// Either option turns this hook off, whereas the hooks that disable boot interrupts obey
	// noioapicquirk alone.
	if (noioapicquirk || noioapicreroute)
		return;
	dev->irq_reroute_variant = 1;
	dev_info(&dev->dev, "rerouting interrupts for [%04x:%04x]\n", dev->vendor, dev->device);
}

// Sets bit 14 of 0x40 and keeps the rest of the word. A read error returns nonzero and leaves the
// register alone.
static void quirk_disable_intel_boot_interrupt(struct pci_dev *dev)
{
	u16 cfg = 0;

	if (noioapicquirk)
		return;
	if (pci_read_config_word(dev, 0x40, &cfg))
		return;
	pci_write_config_word(dev, 0x40, (u16)(cfg | 1 << 14));
	dev_info(&dev->dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor,
		 dev->device);
}

static void quirk_disable_broadcom_boot_interrupt(struct pci_dev *dev)
{
	u32 feature = 0;

	if (noioapicquirk)
		return;
	// The routing registers sit behind an index/data window that bit 0 of 0x64 opens.
	if (pci_read_config_dword(dev, 0x64, &feature))
		return;
	pci_write_config_dword(dev, 0x64, feature | 1);
	// Covers the 32 entries from 0x10 to 0x2f: the index goes to port 0xc00 and the zero that
	// clears the route to 0xc01. The order inside the loop matters, as the data port acts on the
	// index last written.
	for (int irq = 0x10; irq < 0x30; irq++) {
		outb((u8)irq, 0xc00);
		outb(0x00, 0xc01);
	}
	// Writes back the value read at the start, so the window is closed again unless it was open
	// before.
	pci_write_config_dword(dev, 0x64, feature);
	dev_info(&dev->dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor,
		 dev->device);
}

static void quirk_disable_amd_813x_boot_interrupt(struct pci_dev *dev)
{
	u32 misc = 0;

	if (noioapicquirk)
		return;
	// Revisions 0x12 and 0x13 do not send them.
	if (dev->revision == 0x12 || dev->revision == 0x13)
		return;
	if (pci_read_config_dword(dev, 0x40, &misc))
		return;
	// Here the interrupts stop when a bit is cleared; on the Intel bridge above a bit has to be
	// set.
	pci_write_config_dword(dev, 0x40, misc & ~1u);
	dev_info(&dev->dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor,
		 dev->device);
}

// The whole word at 0x56 is cleared and not a single bit, so a value of zero means that the work
// was done already.
static void quirk_disable_amd_8111_boot_interrupt(struct pci_dev *dev)
{
	u16 cfg = 0;

	if (noioapicquirk)
		return;
	if (pci_read_config_word(dev, 0x56, &cfg))
		return;
	if (!cfg) {
		dev_info(&dev->dev, "boot interrupts on device [%04x:%04x] already disabled\n",
			 dev->vendor, dev->device);
		return;
	}
	pci_write_config_word(dev, 0x56, 0);
	dev_info(&dev->dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor,
		 dev->device);
}

// Routing to the external APIC makes sense just if the kernel knows of an I/O APIC. With none,
// zero switches the routing off, and the message prints the matching half of its first word.
static void quirk_via_ioapic(struct pci_dev *dev)
{
	u8 tmp = nr_ioapics < 1 ? 0 : 0x1f;

	dev_info(&dev->dev, "%sbling VIA external APIC routing\n", tmp ? "Ena" : "Disa");
	pci_write_config_byte(dev, 0x58, tmp);
}

// Without the bypass the south bridge sends a de-assert message the I/O APIC takes as a second
// interrupt.
static void quirk_via_vt8237_bypass_apic_deassert(struct pci_dev *dev)
{
	u8 misc = 0;

	if (pci_read_config_byte(dev, 0x5b, &misc))
		return;
	if (!(misc & 0x8)) {
		dev_info(&dev->dev, "Bypassing VIA 8237 APIC De-Assert Message\n");
		pci_write_config_byte(dev, 0x5b, misc | 0x8);
	}
}

// Just gives advice in the log; neither the device nor the kernel state changes.
static void quirk_amd_ioapic(struct pci_dev *dev)
{
	if (dev->revision >= 0x02) {
		dev_warn(&dev->dev, "I/O APIC: AMD Erratum #22 may be present. In the event of instability try\n");
		dev_warn(&dev->dev, "        : booting with the \"noapic\" option\n");
	}
}

// The row matches any device of the vendor, so the test for bus 0, devfn 0 limits it to the host
// bridge position. The flag then applies to the whole system.
static void quirk_ioapic_rmw(struct pci_dev *dev)
{
	if (dev->devfn == 0 && dev->bus->number == 0)
		sis_apic_bug = 1;
}

// The slots whose devices sit behind the VIA south bridge's V-Link: their interrupt line
// register must hold the interrupt they were given, or the bridge routes them wrongly.
int via_vlink_dev_lo = -1, via_vlink_dev_hi = 18;

// Fills in the slot range that quirk_via_vlink checks. It runs in the header pass and that hook in
// the enable pass, so the range is known by the time it is used.
static void quirk_via_bridge(struct pci_dev *dev)
{
	switch (dev->device) {
	case 0x0686:
		// Narrows the range to the one slot of the south bridge itself. The other cases move just
		// the lower end, so 0x3177 gives slots 16 to 18.
		via_vlink_dev_lo = via_vlink_dev_hi = (int)PCI_SLOT(dev->devfn);
		break;
	case 0x8231:
	case 0x3074:
	case 0x3147:
	case 0x3109:
		via_vlink_dev_lo = 17;
		break;
	case 0x3177:
		via_vlink_dev_lo = 16;
		break;
	case 0x3227:
	case 0x3337:
		via_vlink_dev_lo = 15;
		break;
	}
}

// Matched for all devices of the vendor, so the tests sort out those that are not on the link: no
// known south bridge, another bus, or a slot outside the range.
static void quirk_via_vlink(struct pci_dev *dev)
{
	u8 irq, new_irq;

	if (via_vlink_dev_lo == -1)
		return;
	// Zero means that no interrupt was assigned, and numbers above 15 come from an I/O APIC and do
	// not belong in this register. What passes fits into a byte.
	if (!dev->irq || dev->irq > 15)
		return;
	new_irq = (u8)dev->irq;
	if (dev->bus->number != 0 || (int)PCI_SLOT(dev->devfn) > via_vlink_dev_hi ||
	    (int)PCI_SLOT(dev->devfn) < via_vlink_dev_lo)
		return;
	if (pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq))
		return;
	// Written just if the register differs from the assigned interrupt, so enabling the device a
	// second time changes nothing.
	if (new_irq != irq) {
		dev_info(&dev->dev, "VIA VLink IRQ fixup, from %d to %d\n", irq, new_irq);
		udelay(15);
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, new_irq);
	}
}

// Clears bits 2 and 15 of register 0x74 if either is set, on bridges with a HyperTransport
// capability; others are left alone.
static void nvbridge_check_legacy_irq_routing(struct pci_dev *dev)
{
	u32 cfg = 0;

	if (!pci_find_capability(dev, PCI_CAP_ID_HT))
		return;
	if (pci_read_config_dword(dev, 0x74, &cfg))
		return;
	if (cfg & ((1 << 2) | (1 << 15))) {
		printk(KERN_INFO "Rewriting irq routing register on MCP55\n");
		cfg &= ~((1u << 2) | (1u << 15));
		pci_write_config_dword(dev, 0x74, cfg);
	}
}

static bool e100_device(u16 id)
{
	// Both ends of a range are included, and a single ID appears as a range of one. The table row
	// matches Intel's whole Ethernet class, so this list is what keeps other network chips from
	// being touched.
	static const struct {
		u16 lo, hi;
	} ranges[] = {
		{ 0x1029, 0x1029 }, { 0x1030, 0x1034 }, { 0x1038, 0x103e }, { 0x1050, 0x1057 },
		{ 0x1059, 0x1059 }, { 0x1064, 0x106b }, { 0x1091, 0x1095 }, { 0x1209, 0x1209 },
		{ 0x1229, 0x1229 }, { 0x2449, 0x2449 }, { 0x2459, 0x2459 }, { 0x245d, 0x245d },
		{ 0x27dc, 0x27dc },
	};

	for (const auto &r : ranges)
		if (id >= r.lo && id <= r.hi)
			return true;
	return false;
}

// Firmware that booted from an e100 may leave its interrupts on; a shared line then screams
// until the driver loads.
static void quirk_e100_interrupt(struct pci_dev *dev)
{
	u16 command = 0, pmcsr = 0;
	u8 __iomem *csr;
	u8 cmd_hi;

	if (!e100_device(dev->device))
		return;
	if (pci_read_config_word(dev, PCI_COMMAND, &command))
		return;
	// The registers can be reached just if firmware enabled memory decoding and assigned BAR 0.
	// The hook does not enable the device itself; if it is off, it returns.
	if (!(command & PCI_COMMAND_MEMORY) || !pci_resource_start(dev, 0))
		return;
	// Registers of a function in a low-power state are not reachable.
	if (dev->pm_cap) {
		// The control word lies 4 bytes into the power management capability, and its low two bits
		// are the power state, with 0 for full power. A failed read counts as unreachable too.
		if (pci_read_config_word(dev, dev->pm_cap + 4, &pmcsr) || (pmcsr & 3) != 0)
			return;
	}
	// Eight bytes are enough, as just the byte at offset 3 is used.
	csr = (u8 __iomem *)ioremap_nocache(pci_resource_start(dev, 0), 8);
	if (!csr) {
		dev_warn(&dev->dev, "Can't map e100 registers\n");
		return;
	}
	cmd_hi = readb(csr + 3);
	// Zero in this byte means interrupts are not masked, and writing 1 masks them. The mapping is
	// removed afterwards in both cases.
	if (cmd_hi == 0) {
		dev_warn(&dev->dev, "Firmware left e100 interrupts enabled; disabling\n");
		writeb(1, csr + 3);
	}
	iounmap(csr);
}

// Does for the graphics device what the e100 hook does for the network: it switches off interrupts
// that firmware left enabled and that no driver handles yet.
static void disable_igfx_irq(struct pci_dev *dev)
{
	u64 len = pci_resource_len(dev, 0);
	u8 __iomem *regs = len ? (u8 __iomem *)ioremap_nocache(pci_resource_start(dev, 0),
							       (unsigned long)len)
			       : NULL;

	// A BAR of length 0 is not mapped and leaves regs NULL. The limit 0x44010 is the end of the
	// 32-bit register at 0x4400c, so a shorter BAR is unmapped again rather than read past its
	// end.
	if (!regs || len < 0x44010) {
		if (regs)
			iounmap(regs);
		dev_warn(&dev->dev, "igfx quirk: Can't iomap PCI device\n");
		return;
	}
	// Any bit set means that some interrupt is enabled; writing zero turns all of them off at
	// once.
	if (readl(regs + 0x4400c)) {
		dev_warn(&dev->dev, "BIOS left Intel GPU interrupts enabled; disabling\n");
		writel(0, regs + 0x4400c);
	}
	iounmap(regs);
}

// ---- MSI -------------------------------------------------------------------------------------

static void quirk_disable_all_msi(struct pci_dev *dev)
{
	// Works on the whole system, not on the matched device, since the fault is in the chipset that
	// all messages pass through.
	pci_no_msi();
	dev_warn(&dev->dev, "MSI quirk detected; MSI disabled\n");
}

// Marks the bus behind the bridge, so the devices below lose MSI while the bridge itself is not
// marked. A device without a secondary bus is ignored.
static void quirk_disable_msi(struct pci_dev *dev)
{
	if (dev->subordinate) {
		dev_warn(&dev->dev, "MSI quirk detected; subordinate MSI disabled\n");
		dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
	}
}

// The AMD 780 host bridge's APC bridge at slot 1 loses MSI on the way up.
static void quirk_amd_780_apc_msi(struct pci_dev *host_bridge)
{
	struct pci_dev *apc_bridge = pci_get_slot(host_bridge->bus, PCI_DEVFN(1, 0));

	if (apc_bridge) {
		// The slot can hold another device, so the IDs are compared before the bus behind it loses
		// MSI.
		if (apc_bridge->vendor == 0x1022 && apc_bridge->device == 0x9602)
			quirk_disable_msi(apc_bridge);
		pci_dev_put(apc_bridge);
	}
}

// Without an enabled mapping the bridge would not turn MSI writes into interrupts, so MSI is
// refused for the bus behind it. A mapping enabled by firmware leaves MSI available.
static void quirk_msi_ht_cap(struct pci_dev *dev)
{
	if (dev->subordinate && !msi_ht_cap_enabled(dev)) {
		dev_warn(&dev->dev, "MSI quirk detected; subordinate MSI disabled\n");
		dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
	}
}

// The CK804 bridge passes MSI only when it or the chip's function 0 maps it.
static void quirk_nvidia_ck804_msi_ht_cap(struct pci_dev *dev)
{
	struct pci_dev *pdev;

	if (!dev->subordinate)
		return;
	// devfn 0 is slot 0, function 0 of the bus the bridge is on. If nothing is there, the bus
	// keeps MSI.
	pdev = pci_get_slot(dev->bus, 0);
	if (!pdev)
		return;
	// MSI is given up just if both lack an enabled mapping; one of the two is enough to keep it.
	if (!msi_ht_cap_enabled(dev) && !msi_ht_cap_enabled(pdev)) {
		dev_warn(&dev->dev, "MSI quirk detected; subordinate MSI disabled\n");
		dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
	}
	pci_dev_put(pdev);
}

// The NIC is the same on other boards, so the board name from DMI decides. The name can be absent,
// and it is searched for a substring, so text around the model name does no harm.
static void nvenet_msi_disable(struct pci_dev *dev)
{
	const char *board_name = dmi_get_system_info(DMI_BOARD_NAME);

	if (board_name &&
	    (strstr(board_name, "P5N32-SLI PREMIUM") || strstr(board_name, "P5N32-E SLI"))) {
		dev_info(&dev->dev, "Disabling msi for MCP55 NIC on P5N32-SLI\n");
		dev->no_msi = 1;
	}
}

// Switches MSI off in the device, in case firmware enabled it, and then sets no_msi so that no
// driver turns it on again.
static void quirk_pcie_pxh(struct pci_dev *dev)
{
	pci_msi_off(dev);
	dev->no_msi = 1;
	dev_warn(&dev->dev, "PXH quirk detected; SHPC device MSI disabled\n");
}

static void quirk_pcie_mch(struct pci_dev *dev)
{
	pci_msi_off(dev);
	dev->no_msi = 1;
}

static void quirk_msi_intx_disable_bug(struct pci_dev *dev)
{
	dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
}

static void quirk_msi_intx_disable_ati_bug(struct pci_dev *dev)
{
	// The device affected carries no sign of the faulty revision, so another chip, the 0x4385, is
	// looked up for its revision. If it is absent, the flag is not set.
	struct pci_dev *p = pci_get_device(0x1002, 0x4385, NULL);

	// Only SB700 revisions up to A14 have the fault.
	if (!p)
		return;
	// Revisions 0x30 to 0x3a inclusive are affected. The flag goes to dev, while p is just
	// consulted and then released.
	if (p->revision >= 0x30 && p->revision <= 0x3a)
		dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
	pci_dev_put(p);
}

// The row covers all revisions of a device ID, so the limit is applied here: 0x17 is the last one
// that gets the flag.
static void quirk_msi_intx_disable_qca_bug(struct pci_dev *dev)
{
	if (dev->revision <= 0x17) {
		dev_info(&dev->dev, "set MSI_INTX_DISABLE_BUG flag\n");
		dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
	}
}

static void quirk_broken_intx_masking(struct pci_dev *dev)
{
	dev->broken_intx_masking = 1;
}

// The restriction is placed on the bus behind the bridge, for revisions below 0x13.
static void quirk_amd_8131_mmrbc(struct pci_dev *dev)
{
	if (dev->subordinate && dev->revision < 0x13) {
		dev_info(&dev->dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n",
			 dev->revision);
		dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
	}
}

// The CK804 hides its AER capability from the extended list until bit 5 links it in.
static void quirk_nvidia_ck804_pcie_aer_ext_cap(struct pci_dev *dev)
{
	u8 b;

	if (pci_read_config_byte(dev, 0xf41, &b) == 0 && !(b & 0x20)) {
		pci_write_config_byte(dev, 0xf41, b | 0x20);
		dev_info(&dev->dev, "Linking AER extended capability\n");
	}
}

// ---- power management --------------------------------------------------------------------------

static void quirk_intel_pcie_pm(struct pci_dev *dev)
{
	// The delay is a global in milliseconds, so finding one of these ports lengthens the D3 wait
	// for the whole system, while no_d1d2 concerns the port alone.
	pci_pm_d3_delay = 120;
	dev->no_d1d2 = 1;
}

// Devices that are ready at once after D3hot: the standard 10 ms wait is lost time at resume.
static void quirk_remove_d3_delay(struct pci_dev *dev)
{
	dev->d3_delay = 0;
}

// These ATA controllers lose their configuration in D3.
static void quirk_no_ata_d3(struct pci_dev *dev)
{
	dev->dev_flags |= PCI_DEV_FLAGS_NO_D3;
}

// Gives up the L0s link state just for this link; other power saving states are not mentioned in
// the request and stay as they are.
static void quirk_disable_aspm_l0s(struct pci_dev *dev)
{
	dev_info(&dev->dev, "Disabling L0s\n");
	pci_disable_link_state(dev, PCIE_LINK_STATE_L0S);
}

// JMicron's functions must power on in order: an asynchronous resume of function 1 before
// function 0 loses it.
static void quirk_jmicron_async_suspend(struct pci_dev *dev)
{
	if (dev->multifunction) {
		// The flag may be changed just while the device is not prepared for a sleep transition.
		// The message below is logged in either case.
		if (!dev->dev.power.is_prepared)
			dev->dev.power.async_suspend = 0;
		dev_info(&dev->dev, "async suspend disabled to avoid multi-function power-on ordering issue\n");
	}
}

static void quirk_no_pm_reset(struct pci_dev *dev)
{
	// An integrated device on the root bus does come back from a power-state reset.
	if (!pci_is_root_bus(dev->bus))
		dev->dev_flags |= PCI_DEV_FLAGS_NO_PM_RESET;
}

// Atheros AR93xx stops answering after a secondary bus reset.
static void quirk_no_bus_reset(struct pci_dev *dev)
{
	dev->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET;
}

// Apple's Thunderbolt controller stays powered through system sleep unless its ACPI methods cut
// the power; at resume the downstream ports must wait for it to bring the tunnels back.
static void quirk_apple_poweroff_thunderbolt(struct pci_dev *dev)
{
	acpi_handle bridge, SXIO, SXFP, SXLV;

	// The device ID alone is not enough: the ACPI methods used below belong to this vendor's
	// machines.
	if (!dmi_match(DMI_BOARD_VENDOR, "Apple Inc."))
		return;
	// The ports of the switch share a device ID, so the type check makes the sequence run once,
	// for the upstream port, and not for each port.
	if (pci_pcie_type(dev) != PCI_EXP_TYPE_UPSTREAM)
		return;
	bridge = ACPI_HANDLE(&dev->dev);
	if (!bridge)
		return;
	// All three methods must be found before the first is called; stopping halfway through would
	// leave the controller in an undefined power state.
	if (ACPI_FAILURE(acpi_get_handle(bridge, "DSB0.NHI0.SXIO", &SXIO)) ||
	    ACPI_FAILURE(acpi_get_handle(bridge, "DSB0.NHI0.SXFP", &SXFP)) ||
	    ACPI_FAILURE(acpi_get_handle(bridge, "DSB0.NHI0.SXLV", &SXLV)))
		return;
	dev_info(&dev->dev, "quirk: cutting power to thunderbolt controller...\n");

	// The order and the 300 ms pause are part of the power-down sequence, and SXIO and SXLV are
	// called twice on purpose. Results are not checked, since suspend goes on regardless.
	acpi_execute_simple_method(SXIO, NULL, 1);
	acpi_execute_simple_method(SXFP, NULL, 0);
	msleep(300);
	acpi_execute_simple_method(SXLV, NULL, 0);
	acpi_execute_simple_method(SXIO, NULL, 0);
	acpi_execute_simple_method(SXLV, NULL, 0);
}

// Runs at early resume for the other downstream ports of the switch. It follows the path from
// device 0 on the same bus to the controller behind it and makes this port wait for that device.
static void quirk_apple_wait_for_thunderbolt(struct pci_dev *dev)
{
	struct pci_dev *sibling = NULL, *nhi = NULL;

	if (!dmi_match(DMI_BOARD_VENDOR, "Apple Inc."))
		return;
	if (pci_pcie_type(dev) != PCI_EXP_TYPE_DOWNSTREAM)
		return;
	// Device 0 of the bus is the downstream port in front of the controller itself.
	if (PCI_SLOT(dev->devfn) == 0)
		return;
	// Both pointers start as NULL, so the label out can be reached before nhi is looked up.
	sibling = pci_get_slot(dev->bus, PCI_DEVFN(0, 0));
	if (!sibling || !sibling->subordinate)
		goto out;
	nhi = pci_get_slot(sibling->subordinate, PCI_DEVFN(0, 0));
	if (!nhi)
		goto out;
	// The controller is accepted just with the expected device and subsystem IDs. Anything else in
	// that place has no tunnels to restore, and waiting for it would be pointless.
	if (nhi->vendor != 0x8086 || (nhi->device != 0x1547 && nhi->device != 0x156c) ||
	    nhi->subsystem_vendor != 0x2222 || nhi->subsystem_device != 0x1111)
		goto out;
	dev_info(&dev->dev, "quirk: waiting for thunderbolt to reestablish PCI tunnels...\n");
	// Returns when the controller has finished its own resume, so the references are still held
	// during the wait and dropped after it.
	device_pm_wait_for_dev(&dev->dev, &nhi->dev);
out:
	pci_dev_put(nhi);
	pci_dev_put(sibling);
}

// ---- DMA aliases and payload -------------------------------------------------------------------

// Functions whose DMA carries another function's requester ID: the I/O MMU must map for that
// one too.
static void quirk_dma_func0_alias(struct pci_dev *dev)
{
	// Function 0 already uses its own ID and needs no alias. A devfn is the slot times 8 plus the
	// function, so slot 3, function 2 is 0x1a and gets the alias 0x18.
	if (PCI_FUNC(dev->devfn) != 0) {
		dev->dma_alias_devfn = (u8)PCI_DEVFN(PCI_SLOT(dev->devfn), 0);
		dev->dev_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
	}
}

// The mirror image for chips whose DMA carries the ID of function 1. Function 0 gets the alias as
// well, even if no function 1 shows up on the bus.
static void quirk_dma_func1_alias(struct pci_dev *dev)
{
	if (PCI_FUNC(dev->devfn) != 1) {
		dev->dma_alias_devfn = (u8)PCI_DEVFN(PCI_SLOT(dev->devfn), 1);
		dev->dev_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
	}
}

// The last field holds the devfn to use as alias. The row of zeros ends the table, because
// pci_match_id is given no length.
static const struct pci_device_id fixed_dma_alias_tbl[] = {
	// Adaptec 3405, 3805 RAID: the controller's DMA comes from devfn 0x08.
	{ 0x9005, 0x0285, 0x9005, 0x02bb, 0, 0, PCI_DEVFN(1, 0) },
	{ 0, 0, 0, 0, 0, 0, 0 },
};

static void quirk_fixed_dma_alias(struct pci_dev *dev)
{
	// The header row matches vendor and device alone. This second match adds the subsystem IDs, so
	// boards with the same chip but other firmware are not given the alias.
	const struct pci_device_id *id = pci_match_id(fixed_dma_alias_tbl, dev);

	if (id) {
		dev->dma_alias_devfn = (u8)id->driver_data;
		dev->dev_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
		dev_info(&dev->dev, "Enabling fixed DMA alias to %02x.%d\n",
			 PCI_SLOT(dev->dma_alias_devfn), PCI_FUNC(dev->dma_alias_devfn));
	}
}

// PCIe-to-PCI bridges that claim no PCI Express capability: their upstream bridge sees DMA from
// behind them with the bridge's own ID, as for a PCIe-to-PCI bridge.
static void quirk_use_pcie_bridge_dma_alias(struct pci_dev *dev)
{
	// Applies to a conventional bridge that hangs directly below a PCI Express port. If the parent
	// is itself a PCIe-to-PCI bridge, the flag is not set here, and on the root bus there is no
	// bridge above to ask.
	if (!pci_is_root_bus(dev->bus) && dev->hdr_type == PCI_HEADER_TYPE_BRIDGE &&
	    !pci_is_pcie(dev) && dev->bus->self && pci_is_pcie(dev->bus->self) &&
	    pci_pcie_type(dev->bus->self) != PCI_EXP_TYPE_PCI_BRIDGE)
		dev->dev_flags |= PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS;
}

static void fixup_mpss_256(struct pci_dev *dev)
{
	// The field is an exponent over 128 bytes: 0 stands for 128, 1 for 256.
	dev->pcie_mpss = 1; // 256 bytes
}

// Intel 5000 and 5100 memory controllers corrupt data with read completion coalescing at a
// 256-byte payload.
static void quirk_intel_mc_errata(struct pci_dev *dev)
{
	// The chipset shows up as many functions, all of them in the table. The static flag makes the
	// message appear once, although each function has its own register changed.
	static bool printed;
	u16 rcc = 0;
	int err;

	if (pcie_bus_config == 0)
		return;
	err = pci_read_config_word(dev, 0x48, &rcc);
	if (err) {
		dev_err(&dev->dev, "Error attempting to read the read completion coalescing register\n");
		return;
	}
	// Bit 10 enables the coalescing. Where firmware left it off there is nothing to write or to
	// report.
	if (!(rcc & (1 << 10)))
		return;
	rcc &= (u16)~(1 << 10);
	// The success message comes after this check, so it is not logged for a write that failed.
	err = pci_write_config_word(dev, 0x48, rcc);
	if (err) {
		dev_err(&dev->dev, "Error attempting to write the read completion coalescing register\n");
		return;
	}
	if (!printed) {
		printed = true;
		printk(KERN_INFO "Read completion coalescing disabled due to hardware errata relating to 256B MPS\n");
	}
}

// The 5719's early revisions corrupt data with read requests above 2 KB.
static void quirk_brcm_5719_limit_mrrs(struct pci_dev *dev)
{
	u32 rev = 0;

	if (pci_read_config_dword(dev, 0xf4, &rev))
		return;
	// Compares the whole revision register and not a range. The request size is just ever lowered
	// to 2048; a smaller one set earlier is kept.
	if (rev == 0x05719000 && pcie_get_readrq(dev) > 2048)
		pcie_set_readrq(dev, 2048);
}

// Matches on vendor and device with any class. The casts cut PCI_ANY_ID, which is all ones, to
// 0xffff so that it fits the 16-bit fields.
#define ROW(v, d, hook) { (u16)(v), (u16)(d), PCI_ANY_ID, 0, hook }
// The device's class is shifted right by shift before it is compared. With 8 the programming
// interface is ignored, so 0x0101 matches any IDE controller; with 0 all three bytes must agree,
// as for 0x010601.
#define ROW_CLASS(v, d, cls, shift, hook) { (u16)(v), (u16)(d), cls, shift, hook }

// The rows of the hooks above, per pass.
#define IRQ_MSI_PM_EARLY_ROWS \
	ROW(0x10de, 0x0360, nvbridge_check_legacy_irq_routing), \
	ROW(0x10de, 0x0364, nvbridge_check_legacy_irq_routing), \
	ROW(0x10de, 0x0373, nvenet_msi_disable), \
	ROW(0x8086, 0x0320, quirk_pcie_pxh), \
	ROW(0x8086, 0x0321, quirk_pcie_pxh), \
	ROW(0x8086, 0x0329, quirk_pcie_pxh), \
	ROW(0x8086, 0x032a, quirk_pcie_pxh), \
	ROW(0x8086, 0x032c, quirk_pcie_pxh), \
	ROW_CLASS(0x1166, PCI_ANY_ID, 0x0101, 8, quirk_no_ata_d3), \
	ROW_CLASS(0x1002, PCI_ANY_ID, 0x0101, 8, quirk_no_ata_d3), \
	ROW_CLASS(0x10b9, PCI_ANY_ID, 0x0101, 8, quirk_no_ata_d3), \
	ROW_CLASS(0x1106, PCI_ANY_ID, 0x0101, 8, quirk_no_ata_d3), \
	ROW_CLASS(0x8086, PCI_ANY_ID, 0x0200, 8, quirk_f0_vpd_link),

// This macro and its neighbours end in a comma, so a table names them without adding one. The
// via_bridge rows must stay in a pass before the enable pass, where their result is used.
#define IRQ_MSI_PM_HEADER_ROWS \
	ROW(0x1106, 0x0686, quirk_via_bridge), \
	ROW(0x1106, 0x8231, quirk_via_bridge), \
	ROW(0x1106, 0x3074, quirk_via_bridge), \
	ROW(0x1106, 0x3147, quirk_via_bridge), \
	ROW(0x1106, 0x3109, quirk_via_bridge), \
	ROW(0x1106, 0x3177, quirk_via_bridge), \
	ROW(0x1106, 0x3227, quirk_via_bridge), \
	ROW(0x1106, 0x3337, quirk_via_bridge), \
	ROW(0x1022, 0x7458, ht_enable_msi_mapping), \
	ROW(0x1166, 0x0036, ht_enable_msi_mapping), \
	ROW(0x1425, 0x0030, quirk_broken_intx_masking), \
	ROW(0x1814, 0x0601, quirk_broken_intx_masking), \
	ROW(0x10ec, 0x8169, quirk_broken_intx_masking), \
	ROW(0x15b3, PCI_ANY_ID, quirk_broken_intx_masking), \
	ROW_CLASS(0x1002, PCI_ANY_ID, 0x0300, 8, quirk_no_pm_reset), \
	ROW(0x168c, 0x0030, quirk_no_bus_reset), \
	ROW(0x1180, 0xe832, quirk_dma_func0_alias), \
	ROW(0x1180, 0xe476, quirk_dma_func0_alias), \
	ROW(0x1b4b, 0x9123, quirk_dma_func1_alias), \
	ROW(0x1b4b, 0x9130, quirk_dma_func1_alias), \
	ROW(0x1b4b, 0x9172, quirk_dma_func1_alias), \
	ROW(0x1b4b, 0x917a, quirk_dma_func1_alias), \
	ROW(0x1b4b, 0x91a0, quirk_dma_func1_alias), \
	ROW(0x1b4b, 0x9230, quirk_dma_func1_alias), \
	ROW(0x1103, 0x0642, quirk_dma_func1_alias), \
	ROW(0x197b, 0x2392, quirk_dma_func1_alias), \
	ROW(0x9005, 0x0285, quirk_fixed_dma_alias), \
	ROW(0x1b21, 0x1080, quirk_use_pcie_bridge_dma_alias), \
	ROW(0x10e3, 0x8113, quirk_use_pcie_bridge_dma_alias), \
	ROW(0x1283, 0x8892, quirk_use_pcie_bridge_dma_alias), \
	ROW(0x8086, 0x244e, quirk_use_pcie_bridge_dma_alias), \
	ROW(0x1924, 0x0703, fixup_mpss_256), \
	ROW(0x1924, 0x6703, fixup_mpss_256), \
	ROW(0x1924, 0x0710, fixup_mpss_256), \
	ROW(0x8086, 0x25c0, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25d0, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25d4, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25d8, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25e2, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25e3, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25e4, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25e5, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25e6, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25e7, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25f7, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25f8, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25f9, quirk_intel_mc_errata), \
	ROW(0x8086, 0x25fa, quirk_intel_mc_errata), \
	ROW(0x8086, 0x65c0, quirk_intel_mc_errata), \
	ROW(0x8086, 0x65e2, quirk_intel_mc_errata), \
	ROW(0x8086, 0x65e3, quirk_intel_mc_errata), \
	ROW(0x8086, 0x65e4, quirk_intel_mc_errata), \
	ROW(0x8086, 0x65e5, quirk_intel_mc_errata), \
	ROW(0x8086, 0x65e6, quirk_intel_mc_errata), \
	ROW(0x8086, 0x65e7, quirk_intel_mc_errata), \
	ROW(0x8086, 0x65f7, quirk_intel_mc_errata), \
	ROW(0x8086, 0x65f8, quirk_intel_mc_errata), \
	ROW(0x8086, 0x65f9, quirk_intel_mc_errata), \
	ROW(0x8086, 0x65fa, quirk_intel_mc_errata),

// A device can match several rows, and each adds its own hook: 0x1022, 0x7450 appears here for
// boot interrupts, for MSI and for the read byte count.
#define IRQ_MSI_PM_FINAL_ROWS \
	ROW(0x8086, 0x0370, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x0372, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x2670, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x0329, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x032a, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x032c, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x0330, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x0332, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x25ac, quirk_disable_intel_boot_interrupt), \
	ROW(0x1166, 0x0205, quirk_disable_broadcom_boot_interrupt), \
	ROW(0x1022, 0x7450, quirk_disable_amd_813x_boot_interrupt), \
	ROW(0x1022, 0x7458, quirk_disable_amd_813x_boot_interrupt), \
	ROW(0x1022, 0x746b, quirk_disable_amd_8111_boot_interrupt), \
	ROW(0x1106, 0x0686, quirk_via_ioapic), \
	ROW(0x1106, 0x3227, quirk_via_vt8237_bypass_apic_deassert), \
	ROW(0x1022, 0x7410, quirk_amd_ioapic), \
	ROW(0x1039, PCI_ANY_ID, quirk_ioapic_rmw), \
	ROW_CLASS(0x8086, PCI_ANY_ID, 0x0200, 8, quirk_e100_interrupt), \
	ROW(0x8086, 0x0102, disable_igfx_irq), \
	ROW(0x8086, 0x010a, disable_igfx_irq), \
	ROW(0x8086, 0x0152, disable_igfx_irq), \
	ROW(0x1166, 0x0017, quirk_disable_all_msi), \
	ROW(0x1002, 0x5a33, quirk_disable_all_msi), \
	ROW(0x1002, 0x5950, quirk_disable_all_msi), \
	ROW(0x1106, 0x0336, quirk_disable_all_msi), \
	ROW(0x1106, 0x0351, quirk_disable_all_msi), \
	ROW(0x1106, 0x0364, quirk_disable_all_msi), \
	ROW(0x1106, 0x0204, quirk_disable_all_msi), \
	ROW(0x1022, 0x7450, quirk_disable_msi), \
	ROW(0x1002, 0x5a3f, quirk_disable_msi), \
	ROW(0x1106, 0xa238, quirk_disable_msi), \
	ROW(0x1022, 0x9600, quirk_amd_780_apc_msi), \
	ROW(0x1022, 0x9601, quirk_amd_780_apc_msi), \
	ROW(0x1166, 0x0132, quirk_msi_ht_cap), \
	ROW(0x10de, 0x005d, quirk_nvidia_ck804_msi_ht_cap), \
	ROW(0x10b9, PCI_ANY_ID, nv_msi_ht_cap_quirk_all), \
	ROW(0x10de, PCI_ANY_ID, nv_msi_ht_cap_quirk_leaf), \
	ROW(0x8086, 0x3590, quirk_pcie_mch), \
	ROW(0x8086, 0x3592, quirk_pcie_mch), \
	ROW(0x8086, 0x359e, quirk_pcie_mch), \
	ROW(0x14e4, 0x166a, quirk_msi_intx_disable_bug), \
	ROW(0x14e4, 0x166b, quirk_msi_intx_disable_bug), \
	ROW(0x14e4, 0x1668, quirk_msi_intx_disable_bug), \
	ROW(0x14e4, 0x1669, quirk_msi_intx_disable_bug), \
	ROW(0x14e4, 0x1678, quirk_msi_intx_disable_bug), \
	ROW(0x14e4, 0x1679, quirk_msi_intx_disable_bug), \
	ROW(0x1002, 0x4373, quirk_msi_intx_disable_bug), \
	ROW(0x1002, 0x4374, quirk_msi_intx_disable_bug), \
	ROW(0x1002, 0x4375, quirk_msi_intx_disable_bug), \
	ROW(0x1969, 0x1062, quirk_msi_intx_disable_bug), \
	ROW(0x1969, 0x1063, quirk_msi_intx_disable_bug), \
	ROW(0x1969, 0x2060, quirk_msi_intx_disable_bug), \
	ROW(0x1969, 0x2062, quirk_msi_intx_disable_bug), \
	ROW(0x1969, 0x1073, quirk_msi_intx_disable_bug), \
	ROW(0x1969, 0x1083, quirk_msi_intx_disable_bug), \
	ROW(0x1002, 0x4390, quirk_msi_intx_disable_ati_bug), \
	ROW(0x1002, 0x4391, quirk_msi_intx_disable_ati_bug), \
	ROW(0x1002, 0x4392, quirk_msi_intx_disable_ati_bug), \
	ROW(0x1002, 0x4393, quirk_msi_intx_disable_ati_bug), \
	ROW(0x1002, 0x4394, quirk_msi_intx_disable_ati_bug), \
	ROW(0x1969, 0x1090, quirk_msi_intx_disable_qca_bug), \
	ROW(0x1969, 0x1091, quirk_msi_intx_disable_qca_bug), \
	ROW(0x1969, 0x10a0, quirk_msi_intx_disable_qca_bug), \
	ROW(0x1969, 0x10a1, quirk_msi_intx_disable_qca_bug), \
	ROW(0x1969, 0xe091, quirk_msi_intx_disable_qca_bug), \
	ROW(0x1022, 0x7450, quirk_amd_8131_mmrbc), \
	ROW(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap), \
	ROW(0x8086, 0x25e2, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x25e3, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x25e4, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x25e5, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x25e6, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x25e7, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x25f7, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x25f8, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x25f9, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x25fa, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x2601, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x2602, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x2603, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x2604, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x2605, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x2606, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x2607, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x2608, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x2609, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x260a, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x260b, quirk_intel_pcie_pm), \
	ROW(0x8086, 0x0c00, quirk_remove_d3_delay), \
	ROW(0x8086, 0x0412, quirk_remove_d3_delay), \
	ROW(0x8086, 0x0c0c, quirk_remove_d3_delay), \
	ROW(0x8086, 0x8c31, quirk_remove_d3_delay), \
	ROW(0x8086, 0x8c3a, quirk_remove_d3_delay), \
	ROW(0x8086, 0x8c3d, quirk_remove_d3_delay), \
	ROW(0x8086, 0x8c2d, quirk_remove_d3_delay), \
	ROW(0x8086, 0x8c20, quirk_remove_d3_delay), \
	ROW(0x8086, 0x8c18, quirk_remove_d3_delay), \
	ROW(0x8086, 0x8c1c, quirk_remove_d3_delay), \
	ROW(0x8086, 0x8c26, quirk_remove_d3_delay), \
	ROW(0x8086, 0x8c4e, quirk_remove_d3_delay), \
	ROW(0x8086, 0x8c02, quirk_remove_d3_delay), \
	ROW(0x8086, 0x8c22, quirk_remove_d3_delay), \
	ROW(0x8086, 0x10a7, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x10a9, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x10b6, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x10c6, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x10c7, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x10c8, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x10d6, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x10db, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x10dd, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x10e1, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x10ec, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x10f1, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x10f4, quirk_disable_aspm_l0s), \
	ROW(0x8086, 0x1508, quirk_disable_aspm_l0s), \
	ROW(0x197b, 0x236f, quirk_jmicron_async_suspend), \
	ROW(0x197b, 0x2362, quirk_jmicron_async_suspend), \
	ROW_CLASS(0x197b, PCI_ANY_ID, 0x010601, 0, quirk_jmicron_async_suspend), \
	ROW_CLASS(0x197b, PCI_ANY_ID, 0x0101, 8, quirk_jmicron_async_suspend), \
	ROW(0x14e4, 0x164a, quirk_brcm_570x_limit_vpd), \
	ROW(0x14e4, 0x16aa, quirk_brcm_570x_limit_vpd), \
	ROW(0x14e4, 0x164c, quirk_brcm_570x_limit_vpd), \
	ROW(0x14e4, 0x16ac, quirk_brcm_570x_limit_vpd), \
	ROW(0x14e4, 0x1639, quirk_brcm_570x_limit_vpd), \
	ROW(0x14e4, 0x163a, quirk_brcm_570x_limit_vpd),

// These depend on values settled after the scan, the assigned interrupt and the read request size,
// so they run when a driver enables the device.
#define IRQ_MSI_PM_ENABLE_ROWS \
	ROW(0x1106, PCI_ANY_ID, quirk_via_vlink), \
	ROW(0x14e4, 0x1657, quirk_brcm_5719_limit_mrrs),

// The boot interrupt rows of the final pass once more, because config space can return from sleep
// with firmware's values. A device added there usually belongs here as well.
#define IRQ_MSI_PM_RESUME_ROWS \
	ROW(0x8086, 0x0370, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x0372, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x2670, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x0329, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x032a, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x032c, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x0330, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x0332, quirk_reroute_to_boot_interrupts_intel), \
	ROW(0x8086, 0x25ac, quirk_disable_intel_boot_interrupt), \
	ROW(0x1166, 0x0205, quirk_disable_broadcom_boot_interrupt), \
	ROW(0x1022, 0x7450, quirk_disable_amd_813x_boot_interrupt), \
	ROW(0x1022, 0x7458, quirk_disable_amd_813x_boot_interrupt), \
	ROW(0x1022, 0x746b, quirk_disable_amd_8111_boot_interrupt),

// Rows that must take effect before drivers resume, such as interrupt routing and MSI mappings.
// The two Thunderbolt rows make the ports wait at this stage, before anything behind them is used.
#define IRQ_MSI_PM_RESUME_EARLY_ROWS \
	ROW(0x1106, 0x0686, quirk_via_ioapic), \
	ROW(0x1106, 0x3227, quirk_via_vt8237_bypass_apic_deassert), \
	ROW(0x10b9, PCI_ANY_ID, nv_msi_ht_cap_quirk_all), \
	ROW(0x10de, PCI_ANY_ID, nv_msi_ht_cap_quirk_leaf), \
	ROW(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap), \
	ROW(0x8086, 0x1547, quirk_apple_wait_for_thunderbolt), \
	ROW(0x8086, 0x156d, quirk_apple_wait_for_thunderbolt),

// Cutting the power comes this late because the controller's own suspend has to be over first.
#define IRQ_MSI_PM_SUSPEND_LATE_ROWS \
	ROW(0x8086, 0x1547, quirk_apple_poweroff_thunderbolt),


// The chips whose layout quirks run at scan and again on early resume, when the firmware has
// set its own layout once more.
#define CHIP_LAYOUT_ROWS                                                                           \
	ROW(0x197b, 0x2360, quirk_jmicron_ata),                                                    \
	ROW(0x197b, 0x2361, quirk_jmicron_ata),                                                    \
	ROW(0x197b, 0x2362, quirk_jmicron_ata),                                                    \
	ROW(0x197b, 0x2363, quirk_jmicron_ata),                                                    \
	ROW(0x197b, 0x2364, quirk_jmicron_ata),                                                    \
	ROW(0x197b, 0x2365, quirk_jmicron_ata),                                                    \
	ROW(0x197b, 0x2366, quirk_jmicron_ata),                                                    \
	ROW(0x197b, 0x2368, quirk_jmicron_ata),                                                    \
	ROW(0x197b, 0x2369, quirk_jmicron_ata),                                                    \
	ROW(0x1180, 0x0476, ricoh_mmc_fixup_rl5c476),                                              \
	ROW(0x1180, 0x0832, ricoh_mmc_fixup_r5c832),                                               \
	ROW(0x1180, 0xe822, ricoh_mmc_fixup_r5c832),                                               \
	ROW(0x1180, 0xe823, ricoh_mmc_fixup_r5c832),

// The first pass, run before the rest of the header is used. Hooks that change the class, the IDE
// mode or the number of functions belong here, because the scan acts on those values.
static const struct pci_fixup quirks_early[] = {
	ROW_CLASS(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_HOST, 8, quirk_mmio_always_on),
	ROW_CLASS(0x104c, 0xb800, PCI_CLASS_NOT_DEFINED, 0, fixup_ti816x_class),
	ROW(0x8086, 0x248a, quirk_ide_samemode),
	ROW(0x1166, 0x0212, quirk_svwks_csb5ide),
	ROW(0x8086, 0x2570, quirk_unhide_mch_dev6),
	ROW(0x8086, 0x2578, quirk_unhide_mch_dev6),
	CHIP_LAYOUT_ROWS
	IRQ_MSI_PM_EARLY_ROWS
};

// Runs while a device is being set up, before resources are assigned. Hooks that correct BARs or
// claim legacy ranges must therefore be here and not in the final table.
static const struct pci_fixup quirks_header[] = {
	ROW(0x8086, 0x124b, quirk_transparent_bridge),
	ROW(0x1179, 0x0605, quirk_transparent_bridge),
	ROW(0x3388, 0x0020, quirk_hotplug_bridge),
	ROW(0x8086, 0x1460, quirk_p64h2_1k_io),
	ROW(0x8086, 0x7113, quirk_piix4_acpi),
	ROW(0x8086, 0x719b, quirk_piix4_acpi),
	ROW(0x8086, 0x2410, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x2420, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x2440, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x244c, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x2480, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x248c, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x24c0, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x24cc, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x24d0, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x25a1, quirk_ich4_lpc_acpi),
	ROW(0x8086, 0x2640, quirk_ich6_lpc),
	ROW(0x8086, 0x2641, quirk_ich6_lpc),
	ROW(0x8086, 0x27b8, quirk_ich7_lpc),
	ROW(0x8086, 0x27b9, quirk_ich7_lpc),
	ROW(0x8086, 0x27bd, quirk_ich7_lpc),
	ROW(0x8086, 0x2810, quirk_ich7_lpc),
	ROW(0x8086, 0x2812, quirk_ich7_lpc),
	ROW(0x8086, 0x2814, quirk_ich7_lpc),
	ROW(0x8086, 0x2811, quirk_ich7_lpc),
	ROW(0x8086, 0x2815, quirk_ich7_lpc),
	ROW(0x8086, 0x2912, quirk_ich7_lpc),
	ROW(0x8086, 0x2914, quirk_ich7_lpc),
	ROW(0x8086, 0x2916, quirk_ich7_lpc),
	ROW(0x8086, 0x2918, quirk_ich7_lpc),
	ROW(0x8086, 0x3a16, quirk_ich7_lpc),
	ROW(0x1106, 0x3040, quirk_vt82c586_acpi),
	ROW(0x1106, 0x3057, quirk_vt82c686_acpi),
	ROW(0x1106, 0x3177, quirk_vt8235_acpi),
	ROW(0x10b9, 0x7101, quirk_ali7101_acpi),
	ROW(0x1022, 0x2090, quirk_cs5536_vsa),
	ROW(0x1106, 0x3040, quirk_via_acpi),
	ROW(0x1106, 0x3057, quirk_via_acpi),
	ROW(0x8086, 0x27bc, quirk_tigerpoint_bm_sts),
	ROW(0x8086, 0x1132, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x24c2, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x7123, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x2590, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x3580, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x3340, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x254c, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x255d, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x2578, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x2570, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x2530, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x2560, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x1a30, asus_hides_smbus_hostbridge),
	ROW(0x8086, 0x2410, asus_hides_smbus_lpc),
	ROW(0x8086, 0x2440, asus_hides_smbus_lpc),
	ROW(0x8086, 0x24c0, asus_hides_smbus_lpc),
	ROW(0x8086, 0x2480, asus_hides_smbus_lpc),
	ROW(0x8086, 0x248c, asus_hides_smbus_lpc),
	ROW(0x8086, 0x24cc, asus_hides_smbus_lpc),
	ROW(0x8086, 0x24d0, asus_hides_smbus_lpc),
	ROW(0x1106, 0x3227, asus_hides_ac97_lpc),
	ROW(0x1039, 0x0961, quirk_sis_96x_smbus),
	ROW(0x1039, 0x0962, quirk_sis_96x_smbus),
	ROW(0x1039, 0x0963, quirk_sis_96x_smbus),
	ROW(0x1039, 0x0018, quirk_sis_96x_smbus),
	ROW(0x1039, 0x0008, quirk_sis_503),
	ROW(0x1106, 0x0597, quirk_vt82c598_id),
	ROW(0x5333, 0x8880, quirk_s3_64M),
	ROW(0x5333, 0x88f0, quirk_s3_64M),
	ROW(0x5544, 0x0001, quirk_dunord),
	ROW(0x102f, 0x0105, quirk_tc86c001_ide),
	ROW(0x10b5, 0x9050, quirk_plx_pci9050),
	ROW(0x1402, 0x2000, quirk_plx_pci9050),
	ROW(0x1402, 0x2600, quirk_plx_pci9050),
	ROW(0x1014, 0x034a, quirk_extend_bar_to_page),
	ROW(0x8086, 0x0e08, quirk_intel_ntb),
	ROW(0x8086, 0x0e0d, quirk_intel_ntb),
	ROW(0x8086, 0x0008, quirk_alder_ioapic),
	ROW(0x1014, 0x028c, quirk_citrine),
	ROW(0x1022, 0x7912, quirk_amd_nl_class),
	ROW(0x8086, 0x0482, quirk_eisa_bridge),
	ROW(0x1000, 0x0001, fixup_rev1_53c810),
	ROW_CLASS(0x9710, PCI_ANY_ID, 0x0700, 8, quirk_netmos),
	ROW(0x1002, 0x4380, quirk_amd_ide_mode),
	ROW(0x1002, 0x4390, quirk_amd_ide_mode),
	ROW(0x1022, 0x7800, quirk_amd_ide_mode),
	ROW(0x1022, 0x7900, quirk_amd_ide_mode),
	IRQ_MSI_PM_HEADER_ROWS
};

// Runs after the buses have been scanned, so hooks that look up other devices or walk the bus
// behind a bridge can find them here.
static const struct pci_fixup quirks_final[] = {
	ROW(0x1039, 0x5597, quirk_nopcipci),
	ROW(0x1039, 0x0496, quirk_nopcipci),
	ROW(0x8086, 0x122d, quirk_triton),
	ROW(0x8086, 0x7030, quirk_triton),
	ROW(0x8086, 0x1250, quirk_triton),
	ROW(0x8086, 0x7100, quirk_triton),
	ROW(0x8086, 0x1237, quirk_natoma),
	ROW(0x8086, 0x7180, quirk_natoma),
	ROW(0x8086, 0x7181, quirk_natoma),
	ROW(0x8086, 0x7190, quirk_natoma),
	ROW(0x8086, 0x7191, quirk_natoma),
	ROW(0x8086, 0x7192, quirk_natoma),
	ROW(0x1106, 0x0597, quirk_viaetbf),
	ROW(0x1106, 0x0576, quirk_vsfx),
	ROW(0x10b9, 0x1647, quirk_alimagik),
	ROW(0x10b9, 0x1651, quirk_alimagik),
	ROW(0x1022, 0x7454, quirk_nopciamd),
	ROW(0x1106, 0x0586, quirk_isa_dma_hangs),
	ROW(0x1106, 0x0596, quirk_isa_dma_hangs),
	ROW(0x8086, 0x7000, quirk_isa_dma_hangs),
	ROW(0x10b9, 0x1533, quirk_isa_dma_hangs),
	ROW(0x1033, 0x0001, quirk_isa_dma_hangs),
	ROW(0x1033, 0x002d, quirk_isa_dma_hangs),
	ROW(0x1033, 0x003b, quirk_isa_dma_hangs),
	ROW(0x8086, 0x1237, quirk_passive_release),
	ROW(0x1106, 0x0305, quirk_vialatency),
	ROW(0x1106, 0x8391, quirk_vialatency),
	ROW(0x1106, 0x3112, quirk_vialatency),
	ROW(0x1022, 0x700c, quirk_amd_ordering),
	ROW(0x1078, 0x0001, quirk_mediagx_master),
	ROW(0x8086, 0x84cb, quirk_disable_pxb),
	ROW(0x104c, 0x8231, quirk_xio2000a),
	ROW(0x1106, 0x324e, quirk_via_cx700_pci_parking_caching),
	ROW(0x15b3, 0x5a44, quirk_mellanox_tavor),
	ROW(0x15b3, 0x5a46, quirk_mellanox_tavor),
	ROW_CLASS(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_CARDBUS, 8, quirk_cardbus_legacy),
	ROW(0x1002, 0xcab0, quirk_ati_exploding_mce),
	IRQ_MSI_PM_FINAL_ROWS
	// Last: the other final rows may still need the controller as firmware left it.
	ROW_CLASS(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_SERIAL_USB, 8, quirk_usb_early_handoff),
};

// Repeats final rows whose registers can lose their setting in sleep. Hooks that just set a kernel
// variable are mostly absent, as memory keeps those.
static const struct pci_fixup quirks_resume[] = {
	ROW(0x8086, 0x1237, quirk_passive_release),
	ROW(0x1106, 0x0305, quirk_vialatency),
	ROW(0x1106, 0x8391, quirk_vialatency),
	ROW(0x1106, 0x3112, quirk_vialatency),
	ROW(0x1078, 0x0001, quirk_mediagx_master),
	IRQ_MSI_PM_RESUME_ROWS
};

// Repeats header, early and final hooks that restore visibility, mode or layout. They come before
// the normal resume pass, so drivers find the devices in the form they had at boot.
static const struct pci_fixup quirks_resume_early[] = {
	ROW(0x8086, 0x2410, asus_hides_smbus_lpc),
	ROW(0x8086, 0x2440, asus_hides_smbus_lpc),
	ROW(0x8086, 0x24c0, asus_hides_smbus_lpc),
	ROW(0x8086, 0x2480, asus_hides_smbus_lpc),
	ROW(0x8086, 0x248c, asus_hides_smbus_lpc),
	ROW(0x8086, 0x24cc, asus_hides_smbus_lpc),
	ROW(0x8086, 0x24d0, asus_hides_smbus_lpc),
	ROW(0x1106, 0x3227, asus_hides_ac97_lpc),
	ROW(0x1039, 0x0961, quirk_sis_96x_smbus),
	ROW(0x1039, 0x0962, quirk_sis_96x_smbus),
	ROW(0x1039, 0x0963, quirk_sis_96x_smbus),
	ROW(0x1039, 0x0018, quirk_sis_96x_smbus),
	ROW(0x1039, 0x0008, quirk_sis_503),
	ROW(0x1002, 0x4380, quirk_amd_ide_mode),
	ROW(0x1002, 0x4390, quirk_amd_ide_mode),
	ROW(0x1022, 0x7800, quirk_amd_ide_mode),
	ROW(0x1022, 0x7900, quirk_amd_ide_mode),
	ROW(0x1022, 0x700c, quirk_amd_ordering),
	ROW(0x8086, 0x84cb, quirk_disable_pxb),
	ROW_CLASS(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_CARDBUS, 8, quirk_cardbus_legacy),
	CHIP_LAYOUT_ROWS
	IRQ_MSI_PM_RESUME_EARLY_ROWS
};

static const struct pci_fixup quirks_enable[] = {
	IRQ_MSI_PM_ENABLE_ROWS
};

static const struct pci_fixup quirks_suspend_late[] = {
	IRQ_MSI_PM_SUSPEND_LATE_ROWS
};

// The position in this array is the number of the pass, so the order must not change. The suspend
// pass has no rows, but its empty entry must stay, or the two after it would move to the wrong
// pass.
const struct pci_fixup_table pci_quirk_fixups[8] = {
	PCI_FIXUP_TABLE(quirks_early),        // early
	PCI_FIXUP_TABLE(quirks_header),       // header
	PCI_FIXUP_TABLE(quirks_final),        // final
	PCI_FIXUP_TABLE(quirks_enable),       // enable
	PCI_FIXUP_TABLE(quirks_resume),       // resume
	{ NULL, 0 },                          // suspend
	PCI_FIXUP_TABLE(quirks_resume_early), // resume_early
	PCI_FIXUP_TABLE(quirks_suspend_late), // suspend_late
};
