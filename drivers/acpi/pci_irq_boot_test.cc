// The machine's own PCI interrupts through _PRT (crash_ suite: it enables every function with a
// pin, so it runs only in boots of its own): each function's IRQ comes from its routing entry,
// functions wired to one link or GSI share it, and /proc/interrupts shows the shared lines.
// The boots that run it check the lines it prints against how the chipset is wired.
#include "acpi_test.h"
#include <norvo/interrupt.h>
#include <norvo/pci.h>
#include <norvo/pci-acpi.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/bitops.h>

#define MAX_FUNCS 32

struct routed {
	struct pci_dev *dev;
	struct acpi_prt_entry entry;
	bool had_entry;
};

static irqreturn_t prt_handler(int, void *)
{
	return IRQ_NONE;
}

// The entry that routes `dev`'s pin, as the bridge code finds it (through the bridges above).
static bool entry_of(struct pci_dev *dev, struct acpi_prt_entry *e)
{
	u8 pin = dev->pin;
	struct pci_dev *d = dev;

	for (;;) {
		struct pci_bus *bus = d->bus;
		acpi_handle h = bus->bridge ? ACPI_HANDLE(bus->bridge) : NULL;

		if (h && !acpi_pci_irq_find_prt_entry(h, (u16)pci_domain_nr(bus), bus->number,
						      (u8)PCI_SLOT(d->devfn), pin, e))
			return true;
		if (!bus->self)
			return false;
		pin = pci_swizzle_interrupt_pin(d, pin);
		d = bus->self;
	}
}

static void machine_routes(struct ktest *t)
{
	struct routed *r = (struct routed *)kzalloc(sizeof(*r) * MAX_FUNCS, GFP_KERNEL);
	char *text = (char *)kmalloc(8192, GFP_KERNEL);
	struct pci_dev *dev = NULL;
	int n = 0, shared = 0;

	KTEST_ASSERT(t, r && text && acpi_test_mounted(t));
	for_each_pci_dev(dev) {
		if (!dev->pin || n == MAX_FUNCS)
			continue;
		KTEST_EXPECT_MSG(t, !pci_enable_device(dev), "%s does not enable", pci_name(dev));
		r[n].dev = pci_dev_get(dev);
		r[n].had_entry = entry_of(dev, &r[n].entry);
		n++;
	}
	KTEST_EXPECT(t, n > 0);
	for (int i = 0; i < n; i++) {
		struct pci_dev *d = r[i].dev;

		KTEST_EXPECT_MSG(t, r[i].had_entry, "%s has no _PRT entry", pci_name(d));
		KTEST_EXPECT_MSG(t, d->irq > 0 && d->irq_managed, "%s got IRQ %u", pci_name(d),
				 d->irq);
		printk(KERN_INFO "acpi_prt: %s INT%c -> IRQ %u%s\n", pci_name(d), 'A' + d->pin - 1,
		       d->irq, r[i].entry.link ? "" : " (fixed GSI)");
		// Every function wired to the same source shares that source's line.
		for (int j = 0; j < i; j++) {
			if (!r[i].had_entry || !r[j].had_entry ||
			    r[i].entry.link != r[j].entry.link ||
			    (!r[i].entry.link && r[i].entry.index != r[j].entry.index))
				continue;
			KTEST_EXPECT_MSG(t, d->irq == r[j].dev->irq, "%s and %s share a source",
					 pci_name(d), pci_name(r[j].dev));
			shared++;
		}
		KTEST_EXPECT_EQ(t, request_threaded_irq(d->irq, prt_handler, NULL, IRQF_SHARED,
							"acpi_prt", d),
				0);
	}
	KTEST_EXPECT(t, ktest_read_file(PROC "/interrupts", text, 8192) > 0);
	// The lines that name this suite's handler, by their IRQ.
	unsigned long listed[256 / BITS_PER_LONG] = {};
	for (char *line = text, *next; line && *line; line = next) {
		next = strchr(line, '\n');
		if (next)
			*next++ = '\0';
		if (!strstr(line, "acpi_prt"))
			continue;
		printk(KERN_INFO "acpi_prt: %s\n", line);
		unsigned long irq = simple_strtoul(skip_spaces(line), NULL, 10);
		if (irq < 256)
			__set_bit(irq, listed);
	}
	for (int i = 0; i < n; i++) {
		unsigned int irq = r[i].dev->irq;

		KTEST_EXPECT_MSG(t, irq < 256 && test_bit(irq, listed), "IRQ %u is not listed", irq);
		free_irq(irq, r[i].dev);
		pci_dev_put(r[i].dev);
	}
	printk(KERN_INFO "acpi_prt: %d functions, %d sharing\n", n, shared);
	kfree(text);
	kfree(r);
}

KTEST_SUITE(crash_acpi_prt, KTEST_CASE(machine_routes));
