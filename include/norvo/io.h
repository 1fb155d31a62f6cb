// Kernel page tables behind new I/O mappings, the switches that allow huge (2 MiB or 1 GiB)
// entries for them, and managed mappings: undone when the device's driver detaches.
#pragma once
#include <norvo/types.h>
#include <asm/io.h>
#include <asm/pgtable_types.h>

struct device;
struct resource;

extern "C" {
// Set by "nohugeiomap"; the capabilities are the architecture's answers, taken at start-up.
extern int ioremap_huge_disabled;
extern int ioremap_pud_capable;
extern int ioremap_pmd_capable;

void ioremap_huge_init(void);
// Maps the kernel virtual range [addr, end) to physical memory from phys_addr with prot. The
// range must be empty (a present entry is a fatal caller error). 0 or -ENOMEM.
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		       pgprot_t prot);

void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, unsigned long size);
void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset,
				   unsigned long size);
void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, unsigned long size);
// Warns when addr is not one of the device's managed mappings; unmaps it all the same.
void devm_iounmap(struct device *dev, void __iomem *addr);
// Requests the memory resource (managed) and maps it; an error pointer on failure.
void __iomem *devm_ioremap_resource(struct device *dev, struct resource *res);
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void __iomem *addr);
}
