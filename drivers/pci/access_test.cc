// Configuration access: alignment refusals before any cycle, the result codes and what user
// context sees of them, and the PCI Express capability registers a port type does not have.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include "pci_fixture.h"
#include "pci.h"

static void result_codes(struct ktest *t)
{
	static const struct {
		int code, err;
	} cases[] = {
		{ 0, 0 }, { -EINVAL, -EINVAL }, { 0x81, -ENOENT }, { 0x83, -ENOTTY },
		{ 0x86, -ENODEV }, { 0x87, -EFAULT }, { 0x88, -EIO }, { 0x89, -ENOSPC },
		{ 0x8a, -ERANGE },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, pcibios_err_to_errno(c.code) == c.err, "%#x -> %d", c.code,
				 pcibios_err_to_errno(c.code));
}

static void alignment(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();
	struct pci_bus bus = {};
	u16 w = 0x5555;
	u32 d = 0x55555555;

	KTEST_ASSERT(t, fp);
	bus.sysdata = fp;
	bus.ops = &fake_pci_ops;
	fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x8086, 0x1237, 0x060000, 0);
	unsigned int reads = fp->reads;
	KTEST_EXPECT_EQ(t, pci_bus_read_config_word(&bus, PCI_DEVFN(1, 0), 3, &w), 0x87);
	KTEST_EXPECT_EQ(t, w, 0x5555);
	KTEST_EXPECT_EQ(t, pci_bus_read_config_dword(&bus, PCI_DEVFN(1, 0), 2, &d), 0x87);
	KTEST_EXPECT_EQ(t, pci_bus_write_config_word(&bus, PCI_DEVFN(1, 0), 1, 0), 0x87);
	KTEST_EXPECT_EQ(t, fp->reads, reads);
	KTEST_EXPECT_EQ(t, fp->writes, 0u);
	KTEST_EXPECT_EQ(t, pci_bus_read_config_word(&bus, PCI_DEVFN(1, 0), 2, &w), 0);
	KTEST_EXPECT_EQ(t, w, 0x1237);
	kfree(fp);
}

// A bus whose functions answer "device not found".
static int notfound_read(struct pci_bus *, unsigned int, int, int, u32 *val)
{
	*val = 0x12345678;
	return PCIBIOS_DEVICE_NOT_FOUND;
}
static int notfound_write(struct pci_bus *, unsigned int, int, int, u32)
{
	return PCIBIOS_DEVICE_NOT_FOUND;
}
static struct pci_ops notfound_ops = {
	.map_bus = NULL,
	.read = notfound_read,
	.write = notfound_write,
};

static void user_accessors(struct ktest *t)
{
	struct pci_bus bus = {};
	struct pci_dev dev = {};
	u32 v = 0;
	u16 w = 0;

	bus.ops = &notfound_ops;
	dev.bus = &bus;
	KTEST_EXPECT_EQ(t, pci_user_read_config_word(&dev, 1, &w), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_user_read_config_dword(&dev, 4, &v), -ENODEV);
	KTEST_EXPECT_EQ(t, pci_user_write_config_dword(&dev, 6, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_user_write_config_dword(&dev, 8, 0), -ENODEV);
	// A function blocked by someone else is not waited for by the one who blocked it.
	KTEST_EXPECT(t, pci_cfg_access_trylock(&dev));
	KTEST_EXPECT(t, !pci_cfg_access_trylock(&dev));
	KTEST_EXPECT_EQ(t, pci_bus_read_config_dword(&bus, 0, 0, &v), PCIBIOS_DEVICE_NOT_FOUND);
	pci_cfg_access_unlock(&dev);
	KTEST_EXPECT(t, !dev.block_cfg_access);
}

static void pcie_registers(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 flags;        // PCI Express capabilities register
		int pos;
		bool implemented;
		u16 absent_value; // what a register the port lacks reads as
	} cases[] = {
		{ "integrated endpoint link status", 0x0092, PCI_EXP_LNKSTA, false, 0 },
		{ "endpoint link status", 0x0002, PCI_EXP_LNKSTA, true, 0 },
		{ "root port slot without a slot", 0x0042, PCI_EXP_SLTSTA, false, 0 },
		{ "root port slot", 0x0142, PCI_EXP_SLTSTA, true, 0 },
		{ "downstream port slot without a slot", 0x0062, PCI_EXP_SLTSTA, false, 0x0040 },
		{ "root control of an endpoint", 0x0002, PCI_EXP_RTCTL, false, 0 },
		{ "version-2 register of version 1", 0x0001, PCI_EXP_LNKCTL2, false, 0 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		struct pci_bus bus = {};
		struct pci_dev dev = {};
		u16 v = 0xdead;

		KTEST_ASSERT(t, fp);
		bus.sysdata = fp;
		bus.ops = &fake_pci_ops;
		dev.bus = &bus;
		dev.devfn = PCI_DEVFN(1, 0);
		struct fake_fn *fn = fake_pci_add(fp, 0, PCI_DEVFN(1, 0), 0x1234, 1, 0xff0000, 0);
		fake_pci_cap(fn, 0x40, PCI_CAP_ID_EXP, c.flags);
		fake_pci_set(fn, 0x40 + c.pos, 2, 0x1234);
		dev.pcie_cap = 0x40;
		dev.pcie_flags_reg = c.flags;
		unsigned int reads = fp->reads;
		KTEST_EXPECT_EQ(t, pcie_capability_read_word(&dev, c.pos, &v), 0);
		KTEST_EXPECT_MSG(t, v == (c.implemented ? 0x1234 : c.absent_value), "%s: %#x", c.what, v);
		KTEST_EXPECT_MSG(t, (fp->reads != reads) == c.implemented, "%s: reads", c.what);
		// Writes to a register that is not there are dropped.
		unsigned int writes = fp->writes;
		KTEST_EXPECT_EQ(t, pcie_capability_write_word(&dev, c.pos, 0x4321), 0);
		KTEST_EXPECT_MSG(t, (fp->writes != writes) == c.implemented, "%s: writes", c.what);
		KTEST_EXPECT_EQ(t, pcie_capability_read_word(&dev, c.pos + 1, &v), -EINVAL);
		kfree(fp);
	}
}

// How a user's read or write of the configuration files is cut into register accesses.
static void user_access_pieces(struct ktest *t)
{
	static const struct {
		loff_t pos;
		size_t len;
		const char *want; // width@offset of each access
	} cases[] = {
		{ 1, 3, "1@1 2@2" },
		{ 1, 7, "1@1 2@2 4@4" },
		{ 0, 7, "4@0 2@4 1@6" },
		{ 2, 2, "2@2" },
		{ 2, 6, "2@2 4@4" },
		{ 3, 1, "1@3" },
		{ 60, 4, "4@60" },
	};

	for (const auto &c : cases) {
		char got[64] = "";
		size_t n = 0;
		for (size_t done = 0; done < c.len;) {
			int w = pci_config_piece(c.pos + (loff_t)done, c.len - done);
			n += (size_t)snprintf(got + n, sizeof(got) - n, "%s%d@%lld", n ? " " : "", w,
					      (long long)(c.pos + (loff_t)done));
			done += (size_t)w;
		}
		KTEST_EXPECT_STREQ(t, got, c.want);
	}
}

KTEST_SUITE(pci_access, KTEST_CASE(user_access_pieces), KTEST_CASE(result_codes), KTEST_CASE(alignment), KTEST_CASE(user_accessors),
	    KTEST_CASE(pcie_registers));
