// Taking USB host controllers away from the firmware before any driver exists, and the helpers
// the controller drivers call for chipsets that need help (UHCI reset, Intel port switching,
// AMD south bridges' PLL and prefetch).
#pragma once
#include <norvo/types.h>
#include <norvo/pci.h>

#define PCI_CLASS_SERIAL_USB 0x0c03
#define PCI_CLASS_SERIAL_USB_UHCI 0x0c0300
#define PCI_CLASS_SERIAL_USB_OHCI 0x0c0310
#define PCI_CLASS_SERIAL_USB_EHCI 0x0c0320
#define PCI_CLASS_SERIAL_USB_XHCI 0x0c0330

extern "C" {
void quirk_usb_early_handoff(struct pci_dev *pdev);
int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base);
void uhci_reset_hc(struct pci_dev *pdev, unsigned long base);
void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev);
void usb_disable_xhci_ports(struct pci_dev *xhci_pdev);
int usb_amd_find_chipset_info(void);
void usb_amd_dev_put(void);
void usb_amd_quirk_pll_disable(void);
void usb_amd_quirk_pll_enable(void);
bool usb_amd_hang_symptom_quirk(void);
bool usb_amd_prefetch_quirk(void);
bool usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev);
void sb800_prefetch(struct device *dev, int on);

// The register-level hand-offs on an already mapped register block, open to the suites, which
// give them memory of their own as the controller's registers.
void quirk_usb_handoff_ohci_regs(struct pci_dev *pdev, u8 __iomem *base);
void quirk_usb_disable_ehci_regs(struct pci_dev *pdev, u8 __iomem *base);
void quirk_usb_handoff_xhci_regs(struct pci_dev *pdev, u8 __iomem *base, unsigned long len);
}
