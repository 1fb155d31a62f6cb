// The primary framebuffer: the one drawing through the VGA adapter the firmware booted with,
// which the video fixup recognises by its decoding when the scan found it.
#include <norvo/ktest.h>
#include <norvo/fb.h>
#include <norvo/device.h>
#include "../../../drivers/pci/pci_fixture.h"

static void primary_is_the_boot_adapter(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();

	KTEST_ASSERT(t, fp);
	// Two VGA adapters: the firmware left only the first decoding.
	struct fake_fn *boot = fake_pci_add(fp, 0, PCI_DEVFN(2, 0), 0x1234, 0x1111, 0x030000, 0);
	struct fake_fn *other = fake_pci_add(fp, 0, PCI_DEVFN(3, 0), 0x1234, 0x1111, 0x030000, 0);
	fake_pci_set(boot, PCI_COMMAND, 2, PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
	fake_pci_set(other, PCI_COMMAND, 2, 0);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *boot_dev = fake_pci_dev(fp, 0, PCI_DEVFN(2, 0));
	struct pci_dev *other_dev = fake_pci_dev(fp, 0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, boot_dev && other_dev);
	pci_fixup_device(pci_fixup_final, boot_dev);
	pci_fixup_device(pci_fixup_final, other_dev);

	struct fb_info on_boot = { &boot_dev->dev }, on_other = { &other_dev->dev };
	KTEST_EXPECT_EQ(t, fb_is_primary_device(&on_boot), 1);
	KTEST_EXPECT_EQ(t, fb_is_primary_device(&on_other), 0);
	fake_pci_free(fp);
}

static void primary_needs_a_pci_parent(struct ktest *t)
{
	struct device plain = {};
	struct fb_info none = { NULL }, on_plain = { &plain };

	KTEST_EXPECT_EQ(t, fb_is_primary_device(&none), 0);
	KTEST_EXPECT_EQ(t, fb_is_primary_device(&on_plain), 0);
}

KTEST_SUITE(x86_fbdev, KTEST_CASE(primary_is_the_boot_adapter), KTEST_CASE(primary_needs_a_pci_parent));
