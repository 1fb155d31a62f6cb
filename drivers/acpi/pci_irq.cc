// The interrupt of a PCI function's pin from the _PRT table of its bridge: a fixed GSI, or a
// link device that is programmed on first use. A function whose bridge has no entry for it
// takes the swizzled pin of the bridge above, as PCI-to-PCI bridges wire them.
//
// _PRT entries are firmware input: an entry of the wrong shape is skipped, a source that names
// no object gives no route. Called from the PCI enable and disable paths, which may sleep.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/dmi.h>
#include <norvo/pci.h>
#include <norvo/pci-acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <asm/acpi.h>

extern "C" {
extern int noioapicquirk;
extern int noioapicreroute;
}

static inline char pin_name(int pin)
{
	return (char)('A' + pin - 1);
}

// ---- firmware that names the wrong link ---------------------------------------------------------

struct prt_quirk {
	const char *sys_vendor, *product, *board;
	int segment, bus, device;
	unsigned char pin;
	const char *source;
	const char *actual_source;
};

static const struct prt_quirk prt_quirks[] = {
	// Medion laptops route the wireless card's INTA to LNKB, not LNKA.
	{ "MEDIONNB", "A555", NULL, 0, 0, 9, 'A', "\\_SB_.PCI0.ISA_.LNKA", "\\_SB_.PCI0.ISA_.LNKB" },
	{ "Dell Computer Corporation", "OptiPlex GX1 600S+", NULL, 0, 0, 0xd, 'A', "\\_SB_.LNKB",
	  "\\_SB_.LNKA" },
	{ "Hewlett-Packard", "hp t5000 series", "098Ch", 0, 0, 1, 'A', "\\_SB_.PCI0.LNK1",
	  "\\_SB_.PCI0.LNK3" },
};

static bool prt_quirk_system(const struct prt_quirk *q)
{
	return dmi_match(DMI_SYS_VENDOR, q->sys_vendor) && dmi_match(DMI_PRODUCT_NAME, q->product) &&
	       (!q->board || dmi_match(DMI_BOARD_NAME, q->board));
}

// The quirk's source in place of the firmware's, when it fits in place.
static void do_prt_fixups(struct acpi_prt_entry *entry, char *source, u32 source_len)
{
	for (const auto &q : prt_quirks) {
		if (!prt_quirk_system(&q))
			continue;
		if (q.segment == entry->id.segment && q.bus == entry->id.bus &&
		    q.device == entry->id.device && q.pin == pin_name(entry->pin) &&
		    !strcmp(q.source, source) && strlen(q.actual_source) < source_len) {
			printk(KERN_WARNING "ACPI: firmware reports %04x:%02x:%02x PCI INT %c connected "
					    "to %s; changing to %s\n",
			       entry->id.segment, entry->id.bus, entry->id.device,
			       pin_name(entry->pin), source, q.actual_source);
			strcpy(source, q.actual_source);
		}
	}
}

// ---- the table -----------------------------------------------------------------------------------

static acpi_handle prt_source_handle(acpi_handle bridge, const union acpi_object *src)
{
	acpi_handle h;

	if (src->type == ACPI_TYPE_LOCAL_REFERENCE)
		return src->reference.handle;
	if (src->type == ACPI_TYPE_STRING && src->string.length &&
	    ACPI_SUCCESS(acpi_get_handle(bridge, src->string.pointer, &h)))
		return h;
	return NULL;
}

// The name of a source for the quirk table, "" when it has none.
static void prt_source_path(const union acpi_object *src, char *buf, u32 size)
{
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };

	buf[0] = '\0';
	if (src->type == ACPI_TYPE_STRING && src->string.length) {
		strlcpy(buf, src->string.pointer, size);
	} else if (src->type == ACPI_TYPE_LOCAL_REFERENCE &&
		   ACPI_SUCCESS(acpi_get_name(src->reference.handle, ACPI_FULL_PATHNAME, &b))) {
		strlcpy(buf, (const char *)b.pointer, size);
		kfree(b.pointer);
	}
}

int acpi_pci_irq_find_prt_entry(acpi_handle bridge, u16 segment, u8 bus, u8 slot, u8 pin,
				struct acpi_prt_entry *entry)
{
	struct acpi_buffer buffer = { ACPI_ALLOCATE_BUFFER, NULL };
	const union acpi_object *prt;
	int result = -ENODEV;

	if (!bridge || ACPI_FAILURE(acpi_evaluate_object(bridge, "_PRT", NULL, &buffer)))
		return -ENODEV;
	prt = (const union acpi_object *)buffer.pointer;
	if (!prt || prt->type != ACPI_TYPE_PACKAGE)
		goto out;
	for (u32 i = 0; i < prt->package.count; i++) {
		const union acpi_object *e = &prt->package.elements[i], *f;
		char source[64];

		if (e->type != ACPI_TYPE_PACKAGE || e->package.count != 4)
			continue;
		f = e->package.elements;
		if (f[0].type != ACPI_TYPE_INTEGER || f[1].type != ACPI_TYPE_INTEGER ||
		    f[3].type != ACPI_TYPE_INTEGER)
			continue;
		if (((f[0].integer.value >> 16) & 0xffff) != slot || f[1].integer.value + 1 != pin)
			continue;
		entry->id.segment = segment;
		entry->id.bus = bus;
		entry->id.device = slot;
		entry->pin = pin;
		entry->index = (u32)f[3].integer.value;
		entry->link = NULL;
		prt_source_path(&f[2], source, sizeof(source));
		if (source[0]) {
			char before[64];

			strlcpy(before, source, sizeof(before));
			do_prt_fixups(entry, source, sizeof(source));
			if (strcmp(before, source)) {
				acpi_handle h;

				if (ACPI_SUCCESS(acpi_get_handle(NULL, source, &h)))
					entry->link = h;
			} else {
				entry->link = prt_source_handle(bridge, &f[2]);
			}
			// A source that names nothing routes nowhere.
			if (!entry->link)
				break;
		} else if (f[2].type != ACPI_TYPE_INTEGER) {
			break;
		}
		result = 0;
		break;
	}
out:
	kfree(buffer.pointer);
	return result;
}

static int acpi_pci_irq_check_entry(struct pci_bus *bus, u8 slot, u8 pin,
				    struct acpi_prt_entry *entry)
{
	acpi_handle handle = bus->bridge ? ACPI_HANDLE(bus->bridge) : NULL;

	if (!handle)
		return -ENODEV;
	return acpi_pci_irq_find_prt_entry(handle, (u16)pci_domain_nr(bus), bus->number, slot, pin,
					   entry);
}

static void acpi_reroute_boot_interrupt(struct pci_dev *dev, struct acpi_prt_entry *entry)
{
	struct pci_bus *bus;

	if (noioapicquirk || noioapicreroute)
		return;
	for (bus = dev->bus; bus && bus->self; bus = bus->parent) {
		switch (bus->self->irq_reroute_variant) {
		case 0:
			continue;
		case 1: {
			u32 legacy = (entry->index % 4) + 16;

			dev_info(&dev->dev, "PCI IRQ %d -> rerouted to legacy IRQ %d\n", entry->index,
				 legacy);
			entry->index = legacy;
			return;
		}
		default:
			dev_warn(&dev->dev, "Cannot reroute IRQ %d to legacy IRQ: unknown mapping\n",
				 entry->index);
			return;
		}
	}
}

int acpi_pci_irq_lookup(struct pci_dev *dev, int pin, struct acpi_prt_entry *entry)
{
	struct pci_dev *temp = dev, *bridge;
	u8 orig_pin = (u8)pin;

	if (!acpi_pci_irq_check_entry(dev->bus, (u8)PCI_SLOT(dev->devfn), (u8)pin, entry)) {
		acpi_reroute_boot_interrupt(dev, entry);
		return 0;
	}
	// Walk up: each bridge turns the pin by the device number below it.
	while (temp->bus->self) {
		bridge = temp->bus->self;
		pin = pci_swizzle_interrupt_pin(temp, (u8)pin);
		if ((bridge->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS) {
			// A CardBus bridge routes its cards through its own pin.
			if (!bridge->pin)
				return -ENODEV;
			pin = bridge->pin;
		}
		if (!acpi_pci_irq_check_entry(bridge->bus, (u8)PCI_SLOT(bridge->devfn), (u8)pin,
					      entry))
			return 0;
		temp = bridge;
	}
	dev_warn(&dev->dev, "can't derive routing for PCI INT %c\n", pin_name(orig_pin));
	return -ENODEV;
}

// IDE controllers in compatibility mode use the ISA interrupts 14 and 15, not their pin.
static bool pci_is_legacy_ide(const struct pci_dev *dev)
{
	return (dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE && !(dev->class_ & 0x05);
}

int acpi_pci_irq_enable(struct pci_dev *dev)
{
	struct acpi_prt_entry entry;
	int gsi, rc, irq;
	u8 pin = dev->pin;
	int triggering = ACPI_LEVEL_SENSITIVE, polarity = ACPI_ACTIVE_LOW;
	char *link = NULL;
	char link_desc[16];

	if (!pin)
		return 0;
	if (dev->irq_managed && dev->irq > 0)
		return 0;
	rc = acpi_pci_irq_lookup(dev, pin, &entry);
	if (rc) {
		if (pci_is_legacy_ide(dev))
			return 0;
		gsi = -1;
	} else if (entry.link) {
		gsi = acpi_pci_link_allocate_irq(entry.link, 0, &triggering, &polarity, &link);
	} else {
		gsi = (int)entry.index;
	}
	if (gsi < 0) {
		u32 isa_gsi;

		// The firmware's own choice, as the configuration header records it.
		if (dev->irq > 0 && dev->irq < 16 && !acpi_isa_irq_to_gsi(dev->irq, &isa_gsi)) {
			dev_warn(&dev->dev, "PCI INT %c: no GSI - using ISA IRQ %d\n", pin_name(pin),
				 dev->irq);
			gsi = (int)isa_gsi;
			triggering = ACPI_LEVEL_SENSITIVE;
			polarity = ACPI_ACTIVE_LOW;
		} else {
			dev_warn(&dev->dev, "PCI INT %c: no GSI\n", pin_name(pin));
			return 0;
		}
	}
	irq = acpi_register_gsi(&dev->dev, (u32)gsi, triggering, polarity);
	if (irq < 0) {
		dev_warn(&dev->dev, "PCI INT %c: failed to register GSI\n", pin_name(pin));
		return irq;
	}
	dev->irq = (unsigned int)irq;
	dev->irq_managed = 1;
	if (link)
		snprintf(link_desc, sizeof(link_desc), " -> Link[%s]", link);
	else
		link_desc[0] = '\0';
	dev_dbg(&dev->dev, "PCI INT %c%s -> GSI %u (%s, %s) -> IRQ %d\n", pin_name(pin), link_desc,
		gsi, triggering == ACPI_LEVEL_SENSITIVE ? "level" : "edge",
		polarity == ACPI_ACTIVE_LOW ? "low" : "high", dev->irq);
	return 0;
}

void acpi_pci_irq_disable(struct pci_dev *dev)
{
	struct acpi_prt_entry entry;
	int gsi;
	u8 pin = dev->pin;

	if (!pin || !dev->irq_managed || dev->irq <= 0)
		return;
	// A device on its way into system sleep or run-time suspend keeps its line.
	if (dev->dev.power.is_prepared || dev->dev.power.runtime_status == RPM_SUSPENDING)
		return;
	if (acpi_pci_irq_lookup(dev, pin, &entry))
		return;
	if (entry.link)
		gsi = acpi_pci_link_free_irq(entry.link);
	else
		gsi = (int)entry.index;
	dev_dbg(&dev->dev, "PCI INT %c disabled\n", pin_name(pin));
	if (gsi >= 0) {
		acpi_unregister_gsi((u32)gsi);
		dev->irq_managed = 0;
	}
}
