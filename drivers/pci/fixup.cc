// The fixup mechanism: per pass, the tables of each contributor in a fixed order (general PCI
// quirks, then the x86 chipset fixups and the platform's), the matching rule, and the start-up step that runs the
// final pass for everything found at boot and settles the cache-line size.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/init.h>
#include <norvo/sched.h>
#include <norvo/timekeeping.h>
#include <norvo/ktime.h>
#include "pci.h"

bool pci_apply_fixup_final_quirks;
extern bool initcall_debug;

// With "initcall_debug" each hook's time is reported, in units of 1024 ns as the start-up calls'.
static void do_pci_fixup_call(void (*fn)(struct pci_dev *dev), struct pci_dev *dev)
{
	ktime_t calltime, delta, rettime;
	unsigned long long duration;

	printk(KERN_DEBUG "calling  %pF @ %i for %s\n", fn, current->pid, dev_name(&dev->dev));
	calltime = ktime_get();
	fn(dev);
	rettime = ktime_get();
	delta = ktime_sub(rettime, calltime);
	duration = (unsigned long long)ktime_to_ns(delta) >> 10;
	dev_printk(KERN_DEBUG, &dev->dev, "pci fixup %pF returned after %lld usecs for %s\n", fn,
		   duration, dev_name(&dev->dev));
}

void pci_do_fixups(struct pci_dev *dev, const struct pci_fixup *f, const struct pci_fixup *end)
{
	for (; f < end; f++) {
		// A hook may change the IDs or the class: the rows after it see the new ones.
		if ((f->class_ == (u32)(dev->class_ >> f->class_shift) || f->class_ == PCI_ANY_ID) &&
		    (f->vendor == dev->vendor || f->vendor == (u16)PCI_ANY_ID) &&
		    (f->device == dev->device || f->device == (u16)PCI_ANY_ID)) {
			dev_dbg(&dev->dev, "calling %pF\n", f->hook);
			if (initcall_debug)
				do_pci_fixup_call(f->hook, dev);
			else
				f->hook(dev);
		}
	}
}

static const struct pci_fixup_table *const pci_fixup_contributors[] = {
	pci_quirk_fixups,
	pcibios_x86_fixups,
	x86_platform_fixups,
};

void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
	if ((unsigned int)pass > pci_fixup_suspend_late)
		return;
	if (pass == pci_fixup_final && !pci_apply_fixup_final_quirks)
		return;
	for (const struct pci_fixup_table *t : pci_fixup_contributors)
		pci_do_fixups(dev, t[pass].rows, t[pass].rows + t[pass].count);
}

static int __init pci_apply_final_quirks(void)
{
	struct pci_dev *dev = NULL;
	u8 cls = 0;
	u8 tmp;

	if (pci_cache_line_size)
		printk(KERN_DEBUG "PCI: CLS %u bytes\n", pci_cache_line_size << 2);
	pci_apply_fixup_final_quirks = true;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != NULL) {
		pci_fixup_device(pci_fixup_final, dev);
		// The cache-line size firmware programmed, if every function agrees on one.
		if (!pci_cache_line_size) {
			pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
			if (!cls)
				cls = tmp;
			if (!tmp || cls == tmp)
				continue;
			printk(KERN_DEBUG "PCI: CLS mismatch (%u != %u), using %u bytes\n", cls << 2,
			       tmp << 2, pci_dfl_cache_line_size << 2);
			pci_cache_line_size = pci_dfl_cache_line_size;
		}
	}
	if (!pci_cache_line_size) {
		printk(KERN_DEBUG "PCI: CLS %u bytes, default %u\n", cls << 2,
		       pci_dfl_cache_line_size << 2);
		pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
	}
	return 0;
}
// After the x86 start-up has assigned resources (its fs-level step runs first: arch/ links first).
fs_initcall(pci_apply_final_quirks);
