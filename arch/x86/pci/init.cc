// The start-up choice of configuration mechanism: the direct mechanisms are probed, ECAM is
// looked for, the PCI BIOS may replace or stand in for them, and the one found is installed.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/pci.h>
#include <asm/pci_x86.h>

static int __init pci_arch_init(void)
{
	int type = pci_direct_probe();

	if (!(pci_probe & PCI_PROBE_NOEARLY))
		pci_mmcfg_early_init();
	pci_pcbios_init();
	// A mechanism that works directly wins over the BIOS: its calls are slower and less sure.
	pci_direct_init(type);
	if (!raw_pci_ops && !raw_pci_ext_ops)
		printk(KERN_ERR "PCI: Fatal: No config space access function found\n");
	dmi_check_pciprobe();
	dmi_check_skip_isa_align();
	return 0;
}
arch_initcall(pci_arch_init);
