// SR-IOV of QEMU's NVMe controller, in the boot that has one behind a PCI Express root port: its
// sriov_totalvfs file, virtual functions made through sriov_numvfs by a test driver bound with
// driver_override, their physfn and virtfnN links, and their removal. The suite runs only when
// named (its boot has the device). The ASPM policy file is checked on the same machine.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/pci.h>
#include "pci.h"

#define SYS "/sys-iov-test"

static int sriov_pf_configure(struct pci_dev *dev, int num_vfs)
{
	if (!num_vfs) {
		pci_disable_sriov(dev);
		return 0;
	}
	int rc = pci_enable_sriov(dev, num_vfs);
	return rc ? rc : num_vfs;
}

static int sriov_pf_probe(struct pci_dev *, const struct pci_device_id *)
{
	return 0;
}

static void sriov_pf_remove(struct pci_dev *dev)
{
	pci_disable_sriov(dev);
}

static struct pci_driver sriov_pf_driver = {
	.name = "ktest-sriov-pf",
	.id_table = NULL,
	.probe = sriov_pf_probe,
	.remove = sriov_pf_remove,
	.sriov_configure = sriov_pf_configure,
};

static long pf_read(struct pci_dev *pf, const char *file, char *buf, size_t size)
{
	char path[128];

	snprintf(path, sizeof(path), SYS "/bus/pci/devices/%s/%s", pci_name(pf), file);
	return ktest_read_file(path, buf, size);
}

static long pf_write(struct pci_dev *pf, const char *file, const char *text)
{
	char path[128];

	snprintf(path, sizeof(path), SYS "/bus/pci/devices/%s/%s", pci_name(pf), file);
	return ktest_write_file(path, text, strlen(text));
}

static u32 pf_mode(struct pci_dev *pf, const char *file)
{
	char path[128];

	snprintf(path, sizeof(path), SYS "/bus/pci/devices/%s/%s", pci_name(pf), file);
	return ktest_mode_of(path);
}

static void nvme_virtual_functions(struct ktest *t)
{
	char text[32];
	// QEMU's NVMe controller, class mass storage / NVM Express.
	struct pci_dev *pf = pci_get_class(0x010802, NULL);

	KTEST_ASSERT(t, pf);
	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	KTEST_EXPECT(t, pf->is_physfn);
	KTEST_EXPECT_GT(t, pf_read(pf, "sriov_totalvfs", text, sizeof(text)), 0);
	KTEST_EXPECT_STREQ(t, text, "2\n");
	KTEST_EXPECT_GT(t, pf_read(pf, "sriov_numvfs", text, sizeof(text)), 0);
	KTEST_EXPECT_STREQ(t, text, "0\n");
	KTEST_EXPECT_EQ(t, pf_mode(pf, "sriov_numvfs") & 0777, 0664u);
	// Without a driver nobody can make VFs; above the total is out of range.
	KTEST_EXPECT_EQ(t, pf_write(pf, "sriov_numvfs", "1\n"), -ENOSYS);
	KTEST_EXPECT_EQ(t, pf_write(pf, "sriov_numvfs", "3\n"), -ERANGE);

	KTEST_EXPECT_EQ(t, pf_write(pf, "driver_override", "ktest-sriov-pf\n"), 15);
	KTEST_EXPECT_EQ(t, pci_register_driver(&sriov_pf_driver), 0);
	KTEST_EXPECT(t, pf->driver == &sriov_pf_driver);

	KTEST_EXPECT_EQ(t, pf_write(pf, "sriov_numvfs", "2\n"), 2);
	KTEST_EXPECT_EQ(t, pci_num_vf(pf), 2);
	KTEST_EXPECT_GT(t, pf_read(pf, "sriov_numvfs", text, sizeof(text)), 0);
	KTEST_EXPECT_STREQ(t, text, "2\n");
	struct pci_dev *vfs[2] = {};
	for (int i = 0; i < 2; i++) {
		char link[64];
		int bus = pci_iov_virtfn_bus(pf, i), devfn = pci_iov_virtfn_devfn(pf, i);

		vfs[i] = pci_get_domain_bus_and_slot(pci_domain_nr(pf->bus), (unsigned int)bus,
						     (unsigned int)devfn);
		KTEST_EXPECT_MSG(t, vfs[i] && vfs[i]->is_virtfn && vfs[i]->physfn == pf,
				 "VF %d at %02x:%02x.%d", i, bus, PCI_SLOT(devfn), PCI_FUNC(devfn));
		snprintf(link, sizeof(link), "virtfn%d", i);
		KTEST_EXPECT_MSG(t, S_ISLNK(pf_mode(pf, link)), "%s", link);
		// Through the PF's link to the VF and the VF's link back: the PF's own file.
		snprintf(link, sizeof(link), "virtfn%d/physfn", i);
		KTEST_EXPECT_MSG(t, S_ISLNK(pf_mode(pf, link)), "%s", link);
		snprintf(link, sizeof(link), "virtfn%d/physfn/sriov_totalvfs", i);
		KTEST_EXPECT_GT(t, pf_read(pf, link, text, sizeof(text)), 0);
		KTEST_EXPECT_STREQ(t, text, "2\n");
		// A VF has no SR-IOV files and no hot-plug files of its own.
		snprintf(link, sizeof(link), "virtfn%d/sriov_numvfs", i);
		KTEST_EXPECT_EQ(t, pf_mode(pf, link), 0u);
		snprintf(link, sizeof(link), "virtfn%d/remove", i);
		KTEST_EXPECT_EQ(t, pf_mode(pf, link), 0u);
	}
	KTEST_EXPECT_EQ(t, pf_write(pf, "sriov_numvfs", "1\n"), -EBUSY);
	KTEST_EXPECT_EQ(t, pf_write(pf, "sriov_numvfs", "2\n"), 2);

	KTEST_EXPECT_EQ(t, pf_write(pf, "sriov_numvfs", "0\n"), 2);
	KTEST_EXPECT_EQ(t, pci_num_vf(pf), 0);
	KTEST_EXPECT_EQ(t, pf_mode(pf, "virtfn0"), 0u);
	KTEST_EXPECT_EQ(t, pf_mode(pf, "virtfn1"), 0u);
	for (int i = 0; i < 2; i++) {
		if (!vfs[i])
			continue;
		// Our reference keeps the record, but no lookup finds the function any more.
		struct pci_dev *again = pci_get_domain_bus_and_slot(
			pci_domain_nr(pf->bus), vfs[i]->bus->number, vfs[i]->devfn);
		KTEST_EXPECT_MSG(t, again == NULL, "VF %d still there", i);
		pci_dev_put(again);
		pci_dev_put(vfs[i]);
	}

	pci_unregister_driver(&sriov_pf_driver);
	pf_write(pf, "driver_override", "\n");
	pci_dev_put(pf);
}

// The ASPM policy file on the same machine: the names with the current one in brackets, and a
// write that reaches the root port's link above the controller.
static void aspm_policy_file(struct ktest *t)
{
	static const char policy[] = SYS "/module/pcie_aspm/parameters/policy";
	char text[64];
	struct pci_dev *ep = pci_get_class(0x010802, NULL);

	KTEST_ASSERT(t, ep);
	KTEST_ASSERT(t, ktest_sysfs_at(t, SYS));
	struct pci_dev *port = ep->bus->self;
	KTEST_ASSERT(t, port && port->link_state);
	KTEST_EXPECT_EQ(t, ktest_mode_of(policy) & 0777, 0644u);
	KTEST_EXPECT_GT(t, ktest_read_file(policy, text, sizeof(text)), 0);
	KTEST_EXPECT_STREQ(t, text, "[default] performance powersave \n");

	// Both ends offer L0s; QEMU keeps Link Control's ASPM bits at 0 whatever is written, so
	// the link's record tells what the policy programmed.
	struct pcie_link_state *link = port->link_state;
	u32 cap_rp = 0, cap_ep = 0;
	pcie_capability_read_dword(port, PCI_EXP_LNKCAP, &cap_rp);
	pcie_capability_read_dword(ep, PCI_EXP_LNKCAP, &cap_ep);
	KTEST_EXPECT_EQ(t, (cap_rp & cap_ep) >> 10 & 3, 1u);
	KTEST_EXPECT_EQ(t, link->aspm_support, 3u);
	KTEST_EXPECT_EQ(t, link->aspm_enabled, 0u);
	KTEST_EXPECT_EQ(t, ktest_write_file(policy, "powersave\n", 10), 10);
	KTEST_EXPECT_GT(t, ktest_read_file(policy, text, sizeof(text)), 0);
	KTEST_EXPECT_STREQ(t, text, "default performance [powersave] \n");
	KTEST_EXPECT_EQ(t, link->aspm_enabled, link->aspm_capable & 3u);
	KTEST_EXPECT_NE(t, link->aspm_enabled, 0u);
	KTEST_EXPECT_EQ(t, ktest_write_file(policy, "performance", 11), 11);
	KTEST_EXPECT_EQ(t, link->aspm_enabled, 0u);
	KTEST_EXPECT_EQ(t, ktest_write_file(policy, "fast", 4), -EINVAL);
	KTEST_EXPECT_GT(t, ktest_read_file(policy, text, sizeof(text)), 0);
	KTEST_EXPECT_STREQ(t, text, "default [performance] powersave \n");
	KTEST_EXPECT_EQ(t, ktest_write_file(policy, "default", 7), 7);
	pci_dev_put(ep);
}

KTEST_SUITE(crash_sriov_nvme, KTEST_CASE(nvme_virtual_functions), KTEST_CASE(aspm_policy_file));
