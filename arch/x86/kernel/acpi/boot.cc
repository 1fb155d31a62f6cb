// The architecture's ACPI glue: the "acpi=" family of boot options, the MADT (processors, the
// local-APIC address, IO-APICs, interrupt source overrides, NMI wiring), the FADT's PM timer and
// SCI, the choice of interrupt model, and the mapping of GSIs to irqs.
//
// Outside input from here: the MADT's entries. Each handler checks that its entry holds its whole
// structure inside the table before it reads a field, and only legacy source irqs (below 16)
// index the legacy table. Start-up runs single-threaded; afterwards acpi_ioapic_lock serialises
// GSI registration.
#include <asm/acpi.h>
#include <acpi/processor.h>
#include <acpi/acpi_drivers.h>
#include <norvo/acpi.h>
#include <norvo/pci-acpi.h>
#include <norvo/acpi_pmtmr.h>
#include <norvo/cpu.h>
#include <norvo/dmi.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/mutex.h>
#include <norvo/pci.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irq_vectors.h>
#include <norvo/irqnr.h>
#include <asm/mpspec.h>
#include <asm/page.h>
#include <asm/pci_x86.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

// Turns the firmware's ACPI tables into the kernel's processor list and interrupt routing, steered
// by flags that boot options and machine quirks set beforehand. Start-up goes through
// acpi_boot_table_init, then early_acpi_boot_init, which needs only the local APIC's address, then
// acpi_boot_init, which reads the whole MADT. If the IO-APIC entries parse, the GSI hooks are
// switched from the PIC versions to the IO-APIC ones; until then a GSI is its own irq number.
// Malformed tables lead to disable_acpi, while a merely absent IO-APIC leaves ACPI on with the PIC
// model.
int acpi_disabled;
int acpi_pci_disabled;
int acpi_strict;
int acpi_force;
int acpi_disable_cmcff;
// Must agree with the two registration hooks below: all three start in PIC form and are changed
// together in acpi_set_irq_model_ioapic.
int acpi_irq_model = ACPI_IRQ_MODEL_PIC;
u64 acpi_lapic_addr = APIC_DEFAULT_PHYS_BASE;
// Laid out like the MADT's flags: polarity in bits 0-1, trigger mode in bits 2-3. A zero field
// means the user made no choice, so the firmware's value or the default stands.
int acpi_sci_flags;
u32 acpi_sci_override_gsi;
// Set by acpi_sci_ioapic_setup and cleared before the overrides are parsed, so that afterwards it
// tells whether the SCI still needs its default route.
static bool acpi_sci_overridden;
int acpi_skip_timer_override;
int acpi_use_timer_override;
int acpi_fix_pin2_polarity;

// Indexed by legacy irq. It starts as the identity; mp_override_legacy_irq moves entries and marks
// an irq that lost its pin with ACPI_INVALID_GSI.
u32 isa_irq_to_gsi[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };

// Also held while IO-APICs are added or removed at run time, so that a GSI is not being mapped
// while the chip behind it goes away.
static DEFINE_MUTEX(acpi_ioapic_lock);

static int acpi_register_gsi_pic(struct device *dev, u32 gsi, int trigger, int polarity);
int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger,
			   int polarity) = acpi_register_gsi_pic;
// Stays null in the PIC model, where registering allocates nothing that would need releasing;
// callers go through acpi_unregister_gsi, which checks it.
void (*__acpi_unregister_gsi)(u32 gsi);

// Sets the PCI and interrupt flags too, because code that tests only one of them must also stop
// relying on ACPI.
void disable_acpi(void)
{
	acpi_disabled = 1;
	acpi_pci_disabled = 1;
	acpi_noirq = 1;
}

// ---- boot-time table mappings ---------------------------------------------------------------
// Before the page allocator runs, tables outside the direct mapping are reached through the
// boot-time fixed slots: eight windows of 64 pages, so that a handful of tables (the root
// table, the one in hand and the FADT's DSDT) can be mapped at once.

#define ACPI_EARLY_WINDOWS 8
// With 4 KiB pages a window spans 256 KiB, counted from the start of the page that holds the
// table's first byte.
#define ACPI_EARLY_WINDOW_PAGES 64

// Pages in use per window, with zero meaning free. Unmapping relies on this count rather than on
// the size its caller passes.
static unsigned long acpi_early_window_pages[ACPI_EARLY_WINDOWS];

// Fixmap addresses fall as the slot index rises, so subtracting the page number makes successive
// pages of a window ascend in virtual memory. Window 1, page 2 is slot FIX_BTMAP_BEGIN - 66.
static unsigned int acpi_early_slot(int window, unsigned long page)
{
	return FIX_BTMAP_BEGIN - (unsigned int)(window * ACPI_EARLY_WINDOW_PAGES) - (unsigned int)page;
}

// Returns a pointer to the table's first byte, or NULL for a bad range, a table too large for a
// window, or no free window. A table already in the direct mapping uses no window.
void *__acpi_map_table(u64 phys, unsigned long size)
{
	u64 start = phys & PAGE_MASK, end = phys + size;
	unsigned long pages;

	// The last test catches a range whose end wraps past the top of the 64-bit address space.
	if (!phys || !size || end < phys)
		return NULL;
	// The end is rounded up to a whole page frame, so a table is taken from the direct mapping
	// only if its last, partly used page is mapped as well.
	if (pfn_range_is_mapped((unsigned long)(phys >> PAGE_SHIFT),
				(unsigned long)((end + PAGE_SIZE - 1) >> PAGE_SHIFT)))
		return __va((unsigned long)phys);
	// Counts pages touched, not bytes: a 0x20-byte table at 0x1ff0 has start 0x1000 and end
	// 0x2010, which gives 2 pages.
	pages = (unsigned long)((end - start + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (pages > ACPI_EARLY_WINDOW_PAGES)
		return NULL;
	for (int w = 0; w < ACPI_EARLY_WINDOWS; w++) {
		if (acpi_early_window_pages[w])
			continue;
		acpi_early_window_pages[w] = pages;
		for (unsigned long i = 0; i < pages; i++) {
			unsigned int slot = acpi_early_slot(w, i);

			// The mapping is read-only, so a table that must be modified has to be copied first.
			native_set_fixmap((enum fixed_addresses)slot,
					  (phys_addr_t)(start + i * PAGE_SIZE), PAGE_KERNEL_RO);
			// The slot may have served an earlier table, whose translation could still be cached
			// for this address.
			__flush_tlb_one(__fix_to_virt(slot));
		}
		// Slots map whole pages, so the table's offset within its first page is added back.
		return (void *)(__fix_to_virt(acpi_early_slot(w, 0)) + (unsigned long)(phys - start));
	}
	pr_warn("ACPI: no boot-time mapping left for 0x%llx\n", (unsigned long long)phys);
	return NULL;
}

// Finds the window by the address of its first page; masking works because the returned pointer
// always lies within that page. A pointer into the direct mapping matches no window, so the call
// then does nothing.
void __acpi_unmap_table(void *virt, unsigned long size)
{
	unsigned long va = (unsigned long)virt & PAGE_MASK;

	(void)size;
	for (int w = 0; w < ACPI_EARLY_WINDOWS; w++) {
		if (!acpi_early_window_pages[w] || va != __fix_to_virt(acpi_early_slot(w, 0)))
			continue;
		for (unsigned long i = 0; i < acpi_early_window_pages[w]; i++) {
			unsigned int slot = acpi_early_slot(w, i);

			native_set_fixmap((enum fixed_addresses)slot, 0, __pgprot(0));
			__flush_tlb_one(__fix_to_virt(slot));
		}
		// The count goes to zero only after the loop above has used it as its bound; from here on
		// the window can be handed out again.
		acpi_early_window_pages[w] = 0;
		return;
	}
}

// ---- boot options -----------------------------------------------------------------------------

static int __init parse_acpi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "off")) {
		disable_acpi();
	} else if (!strcmp(arg, "force")) {
		// Besides undoing an earlier disable, this makes the DMI callbacks that would turn off
		// ACPI, or its PCI or interrupt parts, leave it on.
		acpi_force = 1;
		acpi_disabled = 0;
	} else if (!strcmp(arg, "strict")) {
		acpi_strict = 1;
	} else if (!strcmp(arg, "rsdt")) {
		acpi_gbl_do_not_use_xsdt = true;
	} else if (!strcmp(arg, "noirq")) {
		// Processors are still taken from the MADT, but acpi_parse_madt_ioapic_entries then
		// refuses to run, so the interrupt model stays PIC.
		acpi_noirq = 1;
	} else if (!strcmp(arg, "copy_dsdt")) {
		acpi_gbl_copy_dsdt_locally = true;
	} else if (!strcmp(arg, "nocmcff")) {
		acpi_disable_cmcff = 1;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("acpi", parse_acpi);

static int __init parse_acpi_skip_timer_override(char *)
{
	acpi_skip_timer_override = 1;
	return 0;
}
early_param("acpi_skip_timer_override", parse_acpi_skip_timer_override);

static int __init parse_acpi_use_timer_override(char *)
{
	acpi_use_timer_override = 1;
	return 0;
}
early_param("acpi_use_timer_override", parse_acpi_use_timer_override);

static int __init setup_acpi_sci(char *s)
{
	if (!s)
		return -EINVAL;
	// Each word replaces only its own two-bit field, so the option may be given twice to set both.
	// "level" then "low" gives (3 << 2) | 3 = 15.
	if (!strcmp(s, "edge"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | ACPI_MADT_TRIGGER_EDGE;
	else if (!strcmp(s, "level"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | ACPI_MADT_TRIGGER_LEVEL;
	else if (!strcmp(s, "high"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) |
				 ACPI_MADT_POLARITY_ACTIVE_HIGH;
	else if (!strcmp(s, "low"))
		acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) |
				 ACPI_MADT_POLARITY_ACTIVE_LOW;
	else
		return -EINVAL;
	return 0;
}
early_param("acpi_sci", setup_acpi_sci);

// ---- machine tables ---------------------------------------------------------------------------

static int __init dmi_disable_acpi(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: acpi off\n", d->ident);
		disable_acpi();
	} else {
		pr_notice("Warning: DMI blacklist says broken, but acpi forced\n");
	}
	// Zero lets dmi_check_system go on to the remaining entries.
	return 0;
}

// Milder than dmi_disable_acpi: the tables stay in use for everything except interrupt routing.
static int __init disable_acpi_irq(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: force use of acpi=noirq\n", d->ident);
		acpi_noirq = 1;
	}
	return 0;
}

static int __init disable_acpi_pci(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		pr_notice("%s detected: force use of pci=noacpi\n", d->ident);
		// PCI set-up without ACPI cannot use ACPI's interrupt routing either, hence both flags.
		acpi_pci_disabled = 1;
		acpi_noirq = 1;
	}
	return 0;
}

// Unlike the other callbacks this does not look at acpi_force: it drops one override and leaves
// ACPI on. The test only avoids a message when the flag is already set.
static int __init dmi_ignore_irq0_timer_override(const struct dmi_system_id *d)
{
	if (!acpi_skip_timer_override) {
		pr_notice("%s detected: Ignoring BIOS IRQ0 override\n", d->ident);
		acpi_skip_timer_override = 1;
	}
	return 0;
}

// Applied before the tables are read, so a match can still keep ACPI from starting. All the
// strings of an entry must match, and the empty entry ends the list.
static const struct dmi_system_id acpi_dmi_table[] __initconst = {
	{ .callback = dmi_disable_acpi, .ident = "IBM Thinkpad",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2629H1G") } },
	{ .callback = disable_acpi_irq, .ident = "ASUS A7V",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC"),
		       DMI_MATCH(DMI_BOARD_NAME, "<A7V>"),
		       DMI_MATCH(DMI_BIOS_VERSION, "ASUS A7V ACPI BIOS Revision 1007") } },
	{ .callback = disable_acpi_irq, .ident = "IBM Thinkpad 600 Series 2645",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2645") } },
	{ .callback = disable_acpi_irq, .ident = "IBM Thinkpad 600 Series 2646",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2646") } },
	{ .callback = disable_acpi_pci, .ident = "ASUS PR-DLS",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."),
		       DMI_MATCH(DMI_BOARD_NAME, "PR-DLS"),
		       DMI_MATCH(DMI_BIOS_VERSION, "ASUS PR-DLS ACPI BIOS Revision 1010"),
		       DMI_MATCH(DMI_BIOS_DATE, "03/21/2003") } },
	{ .callback = disable_acpi_pci, .ident = "Acer TravelMate 36x Laptop",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Acer"),
		       DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360") } },
	{}
};

// Applied at the start of acpi_boot_init: the flag must be set before acpi_parse_int_src_ovr meets
// the override for irq 0.
static const struct dmi_system_id acpi_dmi_table_late[] __initconst = {
	{ .callback = dmi_ignore_irq0_timer_override, .ident = "HP nx6115 laptop",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"),
		       DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq nx6115") } },
	{ .callback = dmi_ignore_irq0_timer_override, .ident = "HP NX6125 laptop",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"),
		       DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq nx6125") } },
	{ .callback = dmi_ignore_irq0_timer_override, .ident = "HP NX6325 laptop",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"),
		       DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq nx6325") } },
	{ .callback = dmi_ignore_irq0_timer_override, .ident = "HP 6715b laptop",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"),
		       DMI_MATCH(DMI_PRODUCT_NAME, "HP Compaq 6715b") } },
	{ .callback = dmi_ignore_irq0_timer_override, .ident = "FUJITSU SIEMENS",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "FUJITSU SIEMENS"),
		       DMI_MATCH(DMI_PRODUCT_NAME, "AMILO PRO V2030") } },
	{}
};

// STAND-IN: the firmware blacklist of the ACPI core lists no machine.
static int __init acpi_blacklisted(void)
{
	return 0;
}

// ---- GSI registration ---------------------------------------------------------------------------

static u16 acpi_elcr_read(void)
{
	// One bit per legacy irq, split over two byte-wide ports: irqs 0-7 in the first, 8-15 in the
	// second. Irq 9 is bit 9 of the word, which is bit 1 of port 0x4d1.
	return (u16)(inb(0x4d0) | (inb(0x4d1) << 8));
}

static void acpi_elcr_write(u16 mask)
{
	outb((u8)mask, 0x4d0);
	outb((u8)(mask >> 8), 0x4d1);
}

// The ELCR's bit for a legacy line, set: the 8259 then takes it as level-triggered.
static void acpi_elcr_set_level_irq(unsigned int irq)
{
	u16 elcr = acpi_elcr_read();

	// The ports are written only when the bit changes; the other lines' bits are carried over.
	if (!(elcr & (1u << irq)))
		acpi_elcr_write((u16)(elcr | (1u << irq)));
}

// Sets the trigger mode of the SCI's line while the PIC is in use. The irq has to be a legacy one,
// as only 16 bits reach the hardware.
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger)
{
	unsigned int mask = 1u << irq;
	unsigned int old, new_;

	old = acpi_elcr_read();
	// When ACPI routes interrupts, all other lines start again as edge, and acpi_register_gsi_pic
	// marks the level ones as they are registered. Under acpi=noirq the firmware's settings must
	// survive. With old 0x0c20 and irq 9 set to level, the result is 0x0200, or 0x0e20 under
	// noirq.
	new_ = acpi_noirq ? old : 0;
	switch (trigger) {
	case 1: // edge
		new_ &= ~mask;
		break;
	case 3: // level
		new_ |= mask;
		break;
	}
	if (old == new_)
		return;
	pr_warn("ACPI: setting ELCR to %04x (from %04x)\n", new_, old);
	acpi_elcr_write((u16)new_);
}

static int acpi_register_gsi_pic(struct device *, u32 gsi, int trigger, int)
{
	// Level-triggered PCI lines must be marked so in the ELCR.
	if (trigger == ACPI_LEVEL_SENSITIVE && gsi < 16)
		acpi_elcr_set_level_irq(gsi);
	// In the PIC model the GSI is the irq number. The polarity is ignored, as the 8259 offers no
	// such setting.
	return (int)gsi;
}

// A PCI device's route through an ACPI-described IO-APIC, kept as an MP interrupt source so that
// "update_mptable" can write it into the firmware's MP table for a kernel that reads only that.
static void mp_config_acpi_gsi(struct device *dev, u32 gsi, int trigger, int polarity)
{
	struct mpc_intsrc mp_irq;
	struct pci_dev *pdev;
	int ioapic, pin;

	// Only PCI devices have a slot and pin to record, and the pointer is converted to a PCI device
	// below, so the bus check must come first. The SCI is left out because acpi_sci_ioapic_setup
	// deals with its route.
	if (!enable_update_mptable || !acpi_ioapic || !dev || dev->bus != &pci_bus_type ||
	    gsi == acpi_gbl_FADT.sci_interrupt)
		return;
	ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return;
	pin = mp_find_ioapic_pin(ioapic, gsi);
	pdev = to_pci_dev(dev);
	mp_irq.type = MP_INTSRC;
	mp_irq.irqtype = mp_INT;
	// MP-table encoding: polarity in bits 0-1 and trigger in bits 2-3, with 1 for high or edge and
	// 3 for low or level. A level, active-low line gives 15.
	mp_irq.irqflag = (unsigned short)(((trigger == ACPI_EDGE_SENSITIVE ? 1 : 3) << 2) |
					  (polarity == ACPI_ACTIVE_HIGH ? 1 : 3));
	mp_irq.srcbus = pdev->bus->number;
	// The MP table names a PCI source by device number in the upper bits and pin, counted from
	// zero, in the lower two. Slot 3 with pin 2 (INTB) gives (3 << 2) | 1 = 13.
	mp_irq.srcbusirq = (unsigned char)((PCI_SLOT(pdev->devfn) << 2) | ((pdev->pin - 1) & 3));
	mp_irq.dstapic = (unsigned char)mpc_ioapic_id(ioapic);
	mp_irq.dstirq = (unsigned char)pin;
	mp_save_irq(&mp_irq);
}

// Returns the irq for the GSI, allocating one if needed, or a negative value on failure. If the
// model is not IO-APIC, the GSI itself is returned.
static int acpi_register_gsi_ioapic(struct device *dev, u32 gsi, int trigger, int polarity)
{
	int irq = (int)gsi;

	mutex_lock(&acpi_ioapic_lock);
	if (acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC) {
		int t = trigger == ACPI_EDGE_SENSITIVE ? 0 : 1;
		int p = polarity == ACPI_ACTIVE_HIGH ? 0 : 1;

		// The trigger and polarity are settled before an irq is allocated, so a pin whose
		// attributes are refused never gets one.
		if (mp_set_gsi_attr(gsi, t, p, -1)) {
			pr_warn("Failed to set pin attr for GSI%d\n", gsi);
			irq = -1;
		} else {
			irq = mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC);
			if (irq >= 0)
				mp_config_acpi_gsi(dev, gsi, trigger, polarity);
		}
	}
	mutex_unlock(&acpi_ioapic_lock);
	return irq;
}

static void acpi_unregister_gsi_ioapic(u32 gsi)
{
	mutex_lock(&acpi_ioapic_lock);
	if (acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC) {
		// Without IOAPIC_MAP_ALLOC this is a lookup only: releasing a GSI must not create the
		// mapping it is meant to drop.
		int irq = mp_map_gsi_to_irq(gsi, 0);

		// Negative means there is no mapping, and irq 0, the timer's, is never unmapped here.
		if (irq > 0)
			mp_unmap_irq(irq);
	}
	mutex_unlock(&acpi_ioapic_lock);
}

int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity)
{
	return __acpi_register_gsi(dev, gsi, trigger, polarity);
}

void acpi_unregister_gsi(u32 gsi)
{
	if (__acpi_unregister_gsi)
		__acpi_unregister_gsi(gsi);
}

// Outside the PIC model this is more than a query: it registers the GSI with its recorded trigger
// and polarity and may allocate an irq.
int acpi_gsi_to_irq(u32 gsi, unsigned int *irqp)
{
	int irq, trigger, polarity;

	if (acpi_irq_model == ACPI_IRQ_MODEL_PIC) {
		*irqp = gsi;
		return 0;
	}
	if (acpi_get_override_irq(gsi, &trigger, &polarity))
		return -1;
	// The lookup reports 1 for level and for active low; registration expects the ACPI constants
	// instead.
	trigger = trigger ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE;
	polarity = polarity ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH;
	// No device is passed, so mp_config_acpi_gsi records no PCI route for it.
	irq = acpi_register_gsi(NULL, gsi, trigger, polarity);
	if (irq < 0)
		return -1;
	*irqp = (unsigned int)irq;
	return 0;
}

// Fails both for an irq outside the legacy range and for one whose GSI an override took; *gsi is
// then left unwritten.
int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi)
{
	if (isa_irq < (unsigned int)nr_legacy_irqs() && isa_irq_to_gsi[isa_irq] != ACPI_INVALID_GSI) {
		*gsi = isa_irq_to_gsi[isa_irq];
		return 0;
	}
	return -1;
}

// Called only once the IO-APIC entries have parsed, since the hooks installed here look GSIs up in
// the registered IO-APICs.
static void __init acpi_set_irq_model_ioapic(void)
{
	acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
	__acpi_register_gsi = acpi_register_gsi_ioapic;
	__acpi_unregister_gsi = acpi_unregister_gsi_ioapic;
	acpi_ioapic = true;
}


// ---- the MADT -------------------------------------------------------------------------------------

static int __init acpi_parse_madt(struct acpi_table_header *table)
{
	struct acpi_table_madt *madt = (struct acpi_table_madt *)table;

	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -EINVAL;
	// The length is checked before any field beyond the common header is read.
	if (!madt || madt->header.length < sizeof(*madt)) {
		pr_warn("ACPI: Unable to map MADT\n");
		return -ENODEV;
	}
	// A zero address keeps the architectural default. An address override entry, parsed later, can
	// still replace either.
	if (madt->address) {
		acpi_lapic_addr = madt->address;
		printk(KERN_DEBUG "ACPI: Local APIC address 0x%08x\n", madt->address);
	}
	default_acpi_madt_oem_check(madt->header.oem_id, madt->header.oem_table_id);
	return 0;
}

// Returns the logical CPU number, or a negative value if the processor was not added. A disabled
// processor is only counted.
int acpi_register_lapic(int id, u8 enabled)
{
	int ver = 0;

	if (id >= MAX_LOCAL_APIC) {
		pr_info("ACPI: skipped apicid that is too big\n");
		return -EINVAL;
	}
	if (!enabled) {
		++disabled_cpus;
		return -EINVAL;
	}
	// Processors are assumed to share the boot CPU's APIC version. Until the boot CPU's id is
	// known, the version passed on is 0.
	if (boot_cpu_physical_apicid != -1U)
		ver = apic_version[boot_cpu_physical_apicid & 0xff];
	return generic_processor_info(id, ver);
}

// ---- processors added at run time ---------------------------------------------------------------

int acpi_map_cpu(acpi_handle handle, int physid, int *pcpu)
{
	// A processor being added counts as enabled, so only its id or generic_processor_info can make
	// this fail.
	int cpu = acpi_register_lapic(physid, ACPI_MADT_ENABLED);

	if (cpu < 0) {
		pr_info("ACPI: Unable to map lapic to logical cpu number\n");
		return cpu;
	}
	acpi_processor_set_pdc(handle);
	*pcpu = cpu;
	return 0;
}

// Clears the APIC id from the per-CPU variables and the early maps alike, so that no lookup by
// APIC id still finds this CPU. It does not take the CPU offline itself.
int acpi_unmap_cpu(int cpu)
{
	per_cpu(x86_cpu_to_apicid, cpu) = BAD_APICID;
	x86_cpu_to_apicid_early_map[cpu] = BAD_APICID;
	x86_bios_cpu_apicid_early_map[cpu] = BAD_APICID;
	per_cpu(x86_bios_cpu_apicid, cpu) = BAD_APICID;
	set_cpu_present((unsigned int)cpu, false);
	num_processors--;
	return 0;
}

static int __init acpi_parse_x2apic(struct acpi_subtable_header *header, const unsigned long end)
{
	struct acpi_madt_local_x2apic *processor = (struct acpi_madt_local_x2apic *)header;

	if (BAD_MADT_ENTRY(processor, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	// This kernel drives the local APICs in xAPIC mode only.
	pr_warn("ACPI: x2apic entry ignored\n");
	return 0;
}

static int __init acpi_parse_lapic(struct acpi_subtable_header *header, const unsigned long end)
{
	struct acpi_madt_local_apic *processor = (struct acpi_madt_local_apic *)header;

	if (BAD_MADT_ENTRY(processor, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	// The result is dropped on purpose: a disabled processor or an id out of range must not end
	// the walk over the remaining entries.
	acpi_register_lapic(processor->id, processor->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int __init acpi_parse_sapic(struct acpi_subtable_header *header, const unsigned long end)
{
	struct acpi_madt_local_sapic *processor = (struct acpi_madt_local_sapic *)header;

	if (BAD_MADT_ENTRY(processor, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	// A SAPIC's id has two parts, with eid as the low byte: id 1 and eid 2 give 0x0102, or 258.
	acpi_register_lapic((processor->id << 8) | processor->eid,
			    processor->lapic_flags & ACPI_MADT_ENABLED);
	return 0;
}

static int __init acpi_parse_lapic_addr_ovr(struct acpi_subtable_header *header,
					    const unsigned long end)
{
	struct acpi_madt_local_apic_override *lapic_addr_ovr =
		(struct acpi_madt_local_apic_override *)header;

	if (BAD_MADT_ENTRY(lapic_addr_ovr, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	// This entry carries a 64-bit address, while the MADT's own field has only 32 bits.
	acpi_lapic_addr = lapic_addr_ovr->address;
	return 0;
}

// A different wiring is reported but accepted; returning an error would make the whole MADT parse
// fail.
static int __init acpi_check_nmi_lint(u8 lint)
{
	if (lint != 1)
		pr_warn("ACPI: NMI not connected to LINT 1!\n");
	return 0;
}

static int __init acpi_parse_x2apic_nmi(struct acpi_subtable_header *header, const unsigned long end)
{
	struct acpi_madt_local_x2apic_nmi *x2apic_nmi = (struct acpi_madt_local_x2apic_nmi *)header;

	if (BAD_MADT_ENTRY(x2apic_nmi, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	return acpi_check_nmi_lint(x2apic_nmi->lint);
}

static int __init acpi_parse_lapic_nmi(struct acpi_subtable_header *header, const unsigned long end)
{
	struct acpi_madt_local_apic_nmi *lapic_nmi = (struct acpi_madt_local_apic_nmi *)header;

	if (BAD_MADT_ENTRY(lapic_nmi, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	return acpi_check_nmi_lint(lapic_nmi->lint);
}

static int __init acpi_parse_madt_lapic_addr(void)
{
	int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE,
					  acpi_parse_lapic_addr_ovr, 0);

	if (count < 0) {
		pr_err("ACPI: Error parsing LAPIC address override entry\n");
		return count;
	}
	// Registered only after the override entry has been looked for, so that the final address is
	// the one used.
	register_lapic_address((unsigned long)acpi_lapic_addr);
	return count;
}

int __init acpi_parse_madt_lapic_entries(void)
{
	int count, x2count = 0;

	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;
	count = acpi_parse_madt_lapic_addr();
	if (count < 0)
		return count;
	// The entry types are alternatives. Local APIC entries are read only if there are no SAPIC
	// ones, so a processor listed as both is not registered twice.
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_SAPIC, acpi_parse_sapic, MAX_LOCAL_APIC);
	if (!count) {
		x2count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC, acpi_parse_x2apic,
						MAX_LOCAL_APIC);
		count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, acpi_parse_lapic,
					      MAX_LOCAL_APIC);
	}
	// Entries of either kind are enough to go on, even though x2APIC ones register no processor.
	if (!count && !x2count) {
		pr_err("ACPI: No LAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0 || x2count < 0) {
		pr_err("ACPI: Error parsing LAPIC entry\n");
		return count < 0 ? count : x2count;
	}
	// A limit of 0 sets no maximum. The NMI entries are optional, so finding none is no error;
	// only a negative result is.
	x2count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, acpi_parse_x2apic_nmi, 0);
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
	if (count < 0 || x2count < 0) {
		pr_err("ACPI: Error parsing LAPIC NMI entry\n");
		return count < 0 ? count : x2count;
	}
	return 0;
}

// The bus the legacy routes are recorded on: PCI interrupts never pass through the MP
// routes here, as _PRT names their GSIs.
static int acpi_isa_bus(void)
{
	return 0;
}

void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	struct mpc_intsrc mp_irq;
	int ioapic, pin;

	// The table of legacy GSIs has one slot per legacy irq: a firmware source beyond them
	// describes no ISA line.
	if (bus_irq >= NR_IRQS_LEGACY) {
		pr_warn("ACPI: INT_SRC_OVR bus_irq %d is no legacy irq, ignored\n", bus_irq);
		return;
	}
	// The target IO-APIC must already be registered. An override to a GSI that no IO-APIC serves
	// is dropped before any state changes.
	ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return;
	pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return;
	// The timer's line is edge-triggered whatever the table says.
	if (bus_irq == 0 && trigger == 3)
		trigger = 1;
	mp_irq.type = MP_INTSRC;
	mp_irq.irqtype = mp_INT;
	// Same encoding as in mp_config_acpi_gsi: an edge-triggered, active-high line gives (1 << 2) |
	// 1 = 5.
	mp_irq.irqflag = (u16)((trigger << 2) | polarity);
	mp_irq.srcbus = (u8)acpi_isa_bus();
	mp_irq.srcbusirq = bus_irq;
	mp_irq.dstapic = (u8)mpc_ioapic_id(ioapic);
	mp_irq.dstirq = (u8)pin;
	mp_save_irq(&mp_irq);
	// A legacy irq whose pin the override takes has no GSI left, unless it is moved itself.
	if (gsi < (u32)nr_legacy_irqs() && isa_irq_to_gsi[gsi] == gsi)
		isa_irq_to_gsi[gsi] = ACPI_INVALID_GSI;
	// Must follow the invalidation above. With irq 0 moved to GSI 2, entry 2 becomes invalid and
	// entry 0 becomes 2. With irq 9 routed to GSI 9, entry 9 is first invalidated and then
	// restored here.
	isa_irq_to_gsi[bus_irq] = gsi;
}

// Trigger and polarity use the values 1 (edge, high) and 3 (level, low), with 0 for unspecified.
// The default route passes an SCI above 255 as bus_irq 255, because 265 cut to a byte would pose
// as irq 9; gsi keeps the full number.
void acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
	// The SCI is level-triggered and active low unless the firmware or the user says otherwise.
	if (trigger == 0)
		trigger = 3;
	if (polarity == 0)
		polarity = 3;
	// Applied after the defaults and the firmware's values, so the acpi_sci= option has the last
	// word, separately for each field.
	if (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)
		trigger = (u16)((acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2);
	if (acpi_sci_flags & ACPI_MADT_POLARITY_MASK)
		polarity = (u16)(acpi_sci_flags & ACPI_MADT_POLARITY_MASK);
	// An SCI beyond the legacy irqs is no ISA line: nothing to override.
	if (bus_irq < NR_IRQS_LEGACY)
		mp_override_legacy_irq(bus_irq, (u8)polarity, (u8)trigger, gsi);
	// Makes the choice of irqs for PCI interrupt links take the SCI's use of this line into
	// account.
	acpi_penalize_sci_irq(bus_irq, trigger, polarity);
	acpi_sci_override_gsi = gsi;
	acpi_sci_overridden = true;
}

static int __init acpi_parse_int_src_ovr(struct acpi_subtable_header *header,
					 const unsigned long end)
{
	struct acpi_madt_interrupt_override *intsrc = (struct acpi_madt_interrupt_override *)header;
	u16 flags;

	if (BAD_MADT_ENTRY(intsrc, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	flags = intsrc->inti_flags;
	// Tested before the irq 0 case, because the SCI needs its own defaults, the user's flags and
	// the note that it has been overridden.
	if (intsrc->source_irq == acpi_gbl_FADT.sci_interrupt) {
		acpi_sci_ioapic_setup(intsrc->source_irq, flags & ACPI_MADT_POLARITY_MASK,
				      (flags & ACPI_MADT_TRIGGER_MASK) >> 2, intsrc->global_irq);
		return 0;
	}
	if (intsrc->source_irq == 0) {
		// Returning without recording anything leaves irq 0 on its identity route, GSI 0, which
		// mp_config_acpi_legacy_irqs fills in later.
		if (acpi_skip_timer_override) {
			pr_warn("ACPI: BIOS IRQ0 override ignored.\n");
			return 0;
		}
		if (intsrc->global_irq == 2 && acpi_fix_pin2_polarity &&
		    (flags & ACPI_MADT_POLARITY_MASK)) {
			// A zero polarity field means "as the bus has it", which is active high for ISA. Flags
			// of 0x000f become 0x000c, so the trigger mode is kept.
			flags &= ~ACPI_MADT_POLARITY_MASK;
			pr_warn("ACPI: BIOS IRQ0 pin2 override: forcing polarity to high active.\n");
		}
	}
	mp_override_legacy_irq(intsrc->source_irq, flags & ACPI_MADT_POLARITY_MASK,
			       (flags & ACPI_MADT_TRIGGER_MASK) >> 2, intsrc->global_irq);
	return 0;
}

// These entries are only logged; no NMI routing is set up from them.
static int __init acpi_parse_nmi_src(struct acpi_subtable_header *header, const unsigned long end)
{
	struct acpi_madt_nmi_source *nmi_src = (struct acpi_madt_nmi_source *)header;

	if (BAD_MADT_ENTRY(nmi_src, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	return 0;
}

static int __init acpi_parse_ioapic(struct acpi_subtable_header *header, const unsigned long end)
{
	struct acpi_madt_io_apic *ioapic = (struct acpi_madt_io_apic *)header;
	struct ioapic_domain_cfg cfg = {
		.type = IOAPIC_DOMAIN_DYNAMIC,
		.ops = &mp_ioapic_irqdomain_ops,
	};

	if (BAD_MADT_ENTRY(ioapic, end))
		return -EINVAL;
	acpi_table_print_madt_entry(header);
	// The IO-APIC that serves the legacy irqs keeps their numbers.
	if (ioapic->global_irq_base < (u32)nr_legacy_irqs())
		cfg.type = IOAPIC_DOMAIN_LEGACY;
	mp_register_ioapic(ioapic->id, ioapic->address, ioapic->global_irq_base, &cfg);
	return 0;
}

// IO-APICs that come and go with a PCI host bridge (drivers/acpi/ioapic.cc). The chip's id is
// its own register's unless another IO-APIC holds it; its pins get irqs as they are asked for.
int acpi_register_ioapic(acpi_handle, u64 phys_addr, u32 gsi_base)
{
	struct ioapic_domain_cfg cfg = {
		.type = IOAPIC_DOMAIN_DYNAMIC,
		.ops = &mp_ioapic_irqdomain_ops,
	};
	int ret;

	// mp_register_ioapic is given a 32-bit address, so a chip at or above 4 GiB is refused rather
	// than registered at a truncated address.
	if (phys_addr >> 32)
		return -EINVAL;
	mutex_lock(&acpi_ioapic_lock);
	ret = mp_register_ioapic(0, (u32)phys_addr, gsi_base, &cfg);
	mutex_unlock(&acpi_ioapic_lock);
	return ret;
}

int acpi_unregister_ioapic(acpi_handle, u32 gsi_base)
{
	int ret;

	mutex_lock(&acpi_ioapic_lock);
	ret = mp_unregister_ioapic(gsi_base);
	mutex_unlock(&acpi_ioapic_lock);
	return ret;
}

// The answer holds for the moment of the lookup: the lock is released before the caller sees it.
int acpi_ioapic_registered(acpi_handle, u32 gsi_base)
{
	int ret;

	mutex_lock(&acpi_ioapic_lock);
	ret = mp_ioapic_registered(gsi_base);
	mutex_unlock(&acpi_ioapic_lock);
	return ret;
}

// Every legacy irq that no override moved keeps its identity route, unless its pin is taken.
static void __init mp_config_acpi_legacy_irqs(void)
{
	int isa_bus = acpi_isa_bus();
	struct mpc_intsrc mp_irq;

	// The bus is typed as ISA because the routes saved below have conforming flags, whose meaning
	// depends on the bus: edge-triggered and active high for ISA.
	mp_bus_id_to_type[isa_bus] = MP_BUS_ISA;
	set_bit(isa_bus, mp_bus_not_pci);
	pr_debug("Bus #%d is ISA\n", isa_bus);
	for (int i = 0; i < nr_legacy_irqs(); i++) {
		int ioapic, pin, idx;
		unsigned int dstapic;
		u32 gsi;

		// Skips an irq whose GSI an override took, such as irq 2 after irq 0 was moved to GSI 2.
		if (acpi_isa_irq_to_gsi((unsigned int)i, &gsi))
			continue;
		ioapic = mp_find_ioapic(gsi);
		if (ioapic < 0)
			continue;
		pin = mp_find_ioapic_pin(ioapic, gsi);
		dstapic = (unsigned int)mpc_ioapic_id(ioapic);
		// Looks for a saved route that conflicts in either way: this irq already has one, or
		// another source already uses the pin. Ending before mp_irq_entries means a conflict was
		// found.
		for (idx = 0; idx < mp_irq_entries; idx++) {
			struct mpc_intsrc *irq = mp_irqs + idx;

			if (irq->srcbus == isa_bus && irq->srcbusirq == i)
				break;
			if (irq->dstapic == dstapic && irq->dstirq == pin)
				break;
		}
		if (idx != mp_irq_entries) {
			printk(KERN_DEBUG "ACPI: IRQ%d used by override.\n", i);
			continue;
		}
		mp_irq.type = MP_INTSRC;
		mp_irq.irqflag = 0; // conforming
		mp_irq.srcbus = (u8)isa_bus;
		mp_irq.dstapic = (u8)dstapic;
		mp_irq.irqtype = mp_INT;
		mp_irq.srcbusirq = (u8)i;
		mp_irq.dstirq = (u8)pin;
		mp_save_irq(&mp_irq);
	}
}

// The order is fixed: IO-APICs first, as every route is looked up in them; then the overrides;
// then a default for the SCI; last the identity routes, which take only what is left.
int __init acpi_parse_madt_ioapic_entries(void)
{
	int count;

	// These refusals return -ENODEV rather than -EINVAL, so acpi_process_madt keeps ACPI on and
	// stays with the PIC model.
	if (acpi_disabled || acpi_noirq)
		return -ENODEV;
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;
	if (skip_ioapic_setup) {
		pr_info("ACPI: Skipping IOAPIC probe due to 'noapic' option.\n");
		return -ENODEV;
	}
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, MAX_IO_APICS);
	if (!count) {
		pr_err("ACPI: No IOAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0) {
		pr_err("ACPI: Error parsing IOAPIC entry\n");
		return count;
	}
	acpi_sci_overridden = false;
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr,
				      nr_irqs);
	if (count < 0) {
		pr_err("ACPI: Error parsing interrupt source overrides entry\n");
		return count;
	}
	// An SCI that no override moved still is an override of its own irq onto itself.
	if (!acpi_sci_overridden)
		acpi_sci_ioapic_setup((u8)min_t(u16, acpi_gbl_FADT.sci_interrupt, 0xff), 0, 0,
				      acpi_gbl_FADT.sci_interrupt);
	mp_config_acpi_legacy_irqs();
	count = acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, nr_irqs);
	if (count < 0) {
		pr_err("ACPI: Error parsing NMI SRC entry\n");
		return count;
	}
	return 0;
}

static void __init early_acpi_process_madt(void)
{
	int error;

	// Nonzero means that no MADT was found. That is no error here; acpi_process_madt deals with it
	// later.
	if (acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt))
		return;
	error = acpi_parse_madt_lapic_addr();
	if (!error) {
		acpi_lapic = true;
		smp_found_config = 1;
	}
	// Only -EINVAL, a malformed entry, condemns ACPI as a whole.
	if (error == -EINVAL) {
		pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
		disable_acpi();
	}
}

static void __init acpi_process_madt(void)
{
	int error;

	if (!acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt)) {
		error = acpi_parse_madt_lapic_entries();
		if (!error) {
			// Set before the IO-APIC step, so the processors from the MADT stay in use even if
			// that step fails, for example under "noapic".
			acpi_lapic = true;
			error = acpi_parse_madt_ioapic_entries();
			if (!error) {
				// Reached only when both the processor and the IO-APIC entries parsed; any failure
				// before this leaves the PIC hooks in place.
				acpi_set_irq_model_ioapic();
				smp_found_config = 1;
			}
		}
		if (error == -EINVAL) {
			pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
			disable_acpi();
		}
	} else if (smp_found_config) {
		// Without a MADT ACPI wants the PIC; "acpi=off" boots such a machine through its
		// MP table.
		pr_warn("ACPI: No APIC-table, disabling MPS\n");
		smp_found_config = 0;
	}
	if (acpi_lapic && acpi_ioapic)
		pr_info("Using ACPI (MADT) for SMP configuration information\n");
	else if (acpi_lapic)
		pr_info("Using ACPI for processor (LAPIC) configuration information\n");
}

// ---- the FADT and the boot flag ---------------------------------------------------------------

int acpi_parse_fadt(struct acpi_table_header *)
{
	// The table argument is not used: the values come from the global copy of the FADT.
	const struct acpi_generic_address *x = &acpi_gbl_FADT.xpm_timer_block;
	u64 port;

	// The extended block of a newer table wins unless it is empty; one outside the I/O space
	// is a timer this kernel does not read.
	if (acpi_gbl_FADT.header.revision >= 3 && x->address) {
		if (x->space_id != ACPI_ADR_SPACE_SYSTEM_IO)
			return 0;
		port = x->address;
	} else {
		port = acpi_gbl_FADT.pm_timer_block;
	}
	// x86 I/O ports have 16 bits, so 0xffff is the last one accepted. The check runs on 64 bits,
	// before the value is narrowed.
	if (port > 0xffff) {
		pr_warn("ACPI: PM-Timer IO Port %#llx is no I/O port, ignored\n",
			(unsigned long long)port);
		return 0;
	}
	// Zero records that the machine has no PM timer, which is why the message is conditional.
	pmtmr_ioport = (u32)port;
	if (pmtmr_ioport)
		pr_info("ACPI: PM-Timer IO Port: %#x\n", pmtmr_ioport);
	return 0;
}

// The simple boot flag's CMOS index; nothing writes the flag yet.
static u8 sbf_port __initdata;

static int __init acpi_parse_sbf(struct acpi_table_header *table)
{
	struct acpi_table_boot *sb = (struct acpi_table_boot *)table;

	// A table too short to hold the index leaves the variable as it was, and the parse still
	// counts as successful.
	if (sb->header.length >= sizeof(*sb))
		sbf_port = sb->cmos_index;
	return 0;
}

// ---- start-up ---------------------------------------------------------------------------------

void __init acpi_boot_table_init(void)
{
	// Comes before the tables are touched, so that a machine listed as broken never has them read.
	dmi_check_system(acpi_dmi_table);
	if (acpi_disabled)
		return;
	// Nonzero means that no usable tables were found, so everything that depends on ACPI is
	// switched off together.
	if (acpi_table_init()) {
		disable_acpi();
		return;
	}
	acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);
	if (acpi_blacklisted()) {
		if (acpi_force) {
			pr_warn("ACPI: acpi=force override\n");
		} else {
			pr_warn("ACPI: Disabling ACPI support\n");
			disable_acpi();
		}
	}
}

// Returns 1 if ACPI was already off and 0 otherwise, even if reading the MADT turned it off just
// now; acpi_disabled holds the current state.
int __init early_acpi_boot_init(void)
{
	if (acpi_disabled)
		return 1;
	early_acpi_process_madt();
	return 0;
}

int __init acpi_boot_init(void)
{
	// Must run before acpi_process_madt, which reads the flag these quirks set. The MADT is parsed
	// afresh here, this time with processors, IO-APICs and overrides.
	dmi_check_system(acpi_dmi_table_late);
	if (acpi_disabled)
		return 1;
	acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);
	acpi_table_parse(ACPI_SIG_FADT, acpi_parse_fadt);
	acpi_process_madt();
	return 0;
}

// The MP-table code is always built in, so a machine that ACPI cannot describe falls back to it.
int __init acpi_mps_check(void)
{
	return 0;
}
