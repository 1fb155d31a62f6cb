// The chipset quirks' pieces their tests reach (quirks.cc).
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

struct pci_dev;

extern "C" {
// The chipset function the resume step re-enables the HPET through, and the ICH's root complex
// window it keeps mapped for that (NULL while no quirk forced a block on).
extern struct pci_dev *cached_dev;
extern void __iomem *rcba_base;

// The ICH's HPET configuration register in the mapped root complex window rcba: the address of
// the block it enables (switching it on when it is off) into force_hpet_address. True when this
// kernel switched it on, so that resume must do so again through the window.
bool ich_hpet_enable_at(struct pci_dev *dev, void __iomem *rcba);
}
