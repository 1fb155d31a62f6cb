// Address translation, page requests and PASIDs on fake PCI Express functions: the control
// words written, the translation unit a physical function shares with its virtual functions and
// the record's lifetime, and the refusals of each capability.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include "pcie_fixture.h"
#include "pci.h"

// Each capability is the first of the extended list in its case.
#define ATS_POS 0x100
#define PRI_POS 0x100
#define PASID_POS 0x100

static void ats_enable_rules(struct ktest *t)
{
	static const struct {
		int ps;
		u16 qdep_field;
		int want;
		u16 want_ctrl;
		int want_qdep;
	} cases[] = {
		{ 12, 0, 0, 0x8000, 32 }, // a depth field of 0 means 32
		{ 16, 5, 0, 0x8004, 5 },
		{ 11, 5, -EINVAL, 0, 5 }, // below 4 KB
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pcie_fn(fp, 0, PCI_DEVFN(1, 0), 0x0001, 0, 0);
		fake_pcie_ext_cap(fn, ATS_POS, PCI_EXT_CAP_ID_ATS, 0);
		fake_pci_set(fn, ATS_POS + 4, 2, c.qdep_field);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);

		KTEST_EXPECT_EQ(t, pci_enable_ats(dev, c.ps), c.want);
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, ATS_POS + 6, 2), c.want_ctrl);
		KTEST_EXPECT_EQ(t, pci_ats_queue_depth(dev), c.want_qdep);
		if (!c.want) {
			// A reset clears the control word; the restore writes it as enabling did.
			fake_pci_set(fn, ATS_POS + 6, 2, 0);
			pci_restore_ats_state(dev);
			KTEST_EXPECT_EQ(t, fake_pci_get(fn, ATS_POS + 6, 2), c.want_ctrl);
			pci_disable_ats(dev);
			KTEST_EXPECT_EQ(t, fake_pci_get(fn, ATS_POS + 6, 2), c.want_ctrl & 0x7fff);
			KTEST_EXPECT(t, dev->ats == NULL);
			// Off: nothing to restore.
			pci_restore_ats_state(dev);
			KTEST_EXPECT_EQ(t, fake_pci_get(fn, ATS_POS + 6, 2), c.want_ctrl & 0x7fff);
		}
		KTEST_EXPECT(t, dev->ats == NULL);
		fake_pci_free(fp);
	}

	// Without the capability.
	struct fake_pci *fp = fake_pci_new();
	KTEST_ASSERT(t, fp);
	fake_pcie_fn(fp, 0, PCI_DEVFN(1, 0), 0x0001, 0, 0);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, pci_enable_ats(dev, 12), -ENODEV);
	KTEST_EXPECT_EQ(t, pci_ats_queue_depth(dev), -ENODEV);
	fake_pci_free(fp);
}

// A physical function at function 0 with ATS and SR-IOV and two virtual functions enabled
// through it (1 with ATS, 2 without). The SR-IOV capability follows ATS in the extended list.
#define IOV_POS 0x140
static struct fake_pci *sriov_fake(struct fake_fn **fns, struct pci_dev **devs)
{
	struct fake_pci *fp = fake_pci_new();

	if (!fp)
		return NULL;
	for (int f = 0; f < 3; f++) {
		fns[f] = fake_pcie_fn(fp, 0, PCI_DEVFN(2, f), 0x0002, 0, 0);
		if (f < 2)
			fake_pcie_ext_cap(fns[f], ATS_POS, PCI_EXT_CAP_ID_ATS, 0);
		// A virtual function's IDs read as all ones: the scan passes it by.
		if (f)
			fns[f]->cfg[0] = ~0u;
	}
	fake_pcie_ext_cap(fns[0], ATS_POS, PCI_EXT_CAP_ID_ATS, IOV_POS);
	fake_pcie_ext_cap(fns[0], IOV_POS, PCI_EXT_CAP_ID_SRIOV, 0);
	fake_pci_set(fns[0], IOV_POS + 12, 2, 2); // InitialVFs
	fake_pci_set(fns[0], IOV_POS + 14, 2, 2); // TotalVFs
	fake_pci_set(fns[0], IOV_POS + 20, 2, 1); // First VF Offset
	fake_pci_set(fns[0], IOV_POS + 22, 2, 1); // VF Stride
	fake_pci_set(fns[0], IOV_POS + 26, 2, 0x0003); // VF Device ID
	fake_pci_set(fns[0], IOV_POS + 28, 4, 1); // 4 KiB pages
	fake_pci_set(fns[0], IOV_POS + 18, 1, PCI_DEVFN(2, 0)); // depends on itself only
	if (!fake_pci_scan(fp)) {
		fake_pci_free(fp);
		return NULL;
	}
	devs[0] = fake_pci_dev(fp, 0, PCI_DEVFN(2, 0));
	if (!devs[0] || pci_enable_sriov(devs[0], 2)) {
		fake_pci_free(fp);
		return NULL;
	}
	for (int f = 1; f < 3; f++)
		devs[f] = fake_pci_dev(fp, 0, PCI_DEVFN(2, f));
	return fp;
}

static void ats_shared_by_virtual_functions(struct ktest *t)
{
	struct fake_fn *fns[3];
	struct pci_dev *devs[3];
	struct fake_pci *fp = sriov_fake(fns, devs);

	KTEST_ASSERT(t, fp);
	struct pci_dev *pf = devs[0], *vf = devs[1], *vf_nocap = devs[2];

	// The first user fixes the unit size; a virtual function's control has no unit field.
	KTEST_EXPECT_EQ(t, pci_enable_ats(vf, 13), 0);
	KTEST_EXPECT_EQ(t, fake_pci_get(fns[1], ATS_POS + 6, 2), 0x8000u);
	KTEST_ASSERT(t, pf->ats);
	KTEST_EXPECT_EQ(t, pf->ats->stu, 13);
	KTEST_EXPECT_EQ(t, pf->ats->ref_cnt, 1);
	KTEST_EXPECT_EQ(t, pf->ats->is_enabled, 0u);
	KTEST_EXPECT_EQ(t, pci_ats_queue_depth(vf), 0);

	// Another size on the physical function is refused and leaves the count alone.
	KTEST_EXPECT_EQ(t, pci_enable_ats(pf, 12), -EINVAL);
	KTEST_EXPECT_EQ(t, pf->ats->ref_cnt, 1);
	KTEST_EXPECT_EQ(t, pci_enable_ats(pf, 13), 0);
	KTEST_EXPECT_EQ(t, fake_pci_get(fns[0], ATS_POS + 6, 2), 0x8001u);
	KTEST_EXPECT_EQ(t, pf->ats->ref_cnt, 2);

	// A virtual function without the capability fails and does not keep a reference.
	KTEST_EXPECT_EQ(t, pci_enable_ats(vf_nocap, 13), -ENODEV);
	KTEST_EXPECT_EQ(t, pf->ats->ref_cnt, 2);

	pci_disable_ats(pf);
	KTEST_ASSERT(t, pf->ats);
	KTEST_EXPECT_EQ(t, pf->ats->ref_cnt, 1);
	// The last user gone, the shared record goes with it, the physical function's ATS off.
	pci_disable_ats(vf);
	KTEST_EXPECT(t, pf->ats == NULL);
	KTEST_EXPECT(t, vf->ats == NULL);

	// With no user left, a new size is taken.
	KTEST_EXPECT_EQ(t, pci_enable_ats(vf, 12), 0);
	KTEST_EXPECT_EQ(t, pci_enable_ats(vf_nocap, 12), -ENODEV);
	KTEST_ASSERT(t, pf->ats);
	KTEST_EXPECT_EQ(t, pf->ats->ref_cnt, 1);
	pci_disable_ats(vf);
	KTEST_EXPECT(t, pf->ats == NULL);
	pci_disable_sriov(pf);
	fake_pci_free(fp);
}

static void ats_second_vf_other_page_size(struct ktest *t)
{
	struct fake_fn *fns[3];
	struct pci_dev *devs[3];
	struct fake_pci *fp = sriov_fake(fns, devs);

	KTEST_ASSERT(t, fp);
	// Function 2 gets the capability too for this case.
	fake_pcie_ext_cap(fns[2], ATS_POS, PCI_EXT_CAP_ID_ATS, 0);
	KTEST_EXPECT_EQ(t, pci_enable_ats(devs[1], 12), 0);
	KTEST_EXPECT_EQ(t, pci_enable_ats(devs[2], 14), -EINVAL);
	KTEST_EXPECT(t, devs[2]->ats == NULL);
	KTEST_EXPECT_EQ(t, fake_pci_get(fns[2], ATS_POS + 6, 2), 0u);
	pci_disable_ats(devs[1]);
	KTEST_EXPECT(t, devs[0]->ats == NULL);
	pci_disable_sriov(devs[0]);
	fake_pci_free(fp);
}

static void pri_rules(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 ctrl, status;
		u32 reqs;
		int want;
		u16 want_ctrl;
		u32 want_alloc;
	} cases[] = {
		{ "stopped, fewer asked than the capacity", 0, 0x100, 8, 0, 1, 8 },
		{ "more asked than the capacity", 0, 0x100, 100, 0, 1, 32 },
		{ "not stopped", 0, 0x000, 8, -EBUSY, 0, 0 },
		{ "already enabled", 1, 0x100, 8, -EBUSY, 1, 0 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pcie_fn(fp, 0, PCI_DEVFN(1, 0), 0x0003, 0, 0);
		fake_pcie_ext_cap(fn, PRI_POS, PCI_EXT_CAP_ID_PRI, 0);
		fake_pci_set(fn, PRI_POS + 4, 2, c.ctrl);
		fake_pci_set(fn, PRI_POS + 6, 2, c.status);
		fake_pci_set(fn, PRI_POS + 8, 4, 32);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_MSG(t, pci_enable_pri(dev, c.reqs) == c.want, "%s", c.what);
		KTEST_EXPECT_MSG(t, fake_pci_get(fn, PRI_POS + 4, 2) == c.want_ctrl &&
				 fake_pci_get(fn, PRI_POS + 12, 4) == c.want_alloc,
				 "%s: control %#x allocation %u", c.what, fake_pci_get(fn, PRI_POS + 4, 2),
				 fake_pci_get(fn, PRI_POS + 12, 4));
		// A reset is refused while enabled, and sets only the reset bit once disabled.
		if (fake_pci_get(fn, PRI_POS + 4, 2) & 1) {
			KTEST_EXPECT_EQ(t, pci_reset_pri(dev), -EBUSY);
			pci_disable_pri(dev);
			KTEST_EXPECT_EQ(t, fake_pci_get(fn, PRI_POS + 4, 2), 0u);
		}
		KTEST_EXPECT_EQ(t, pci_reset_pri(dev), 0);
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, PRI_POS + 4, 2), 2u);
		fake_pci_free(fp);
	}
}

static void pasid_rules(struct ktest *t)
{
	static const struct {
		u16 cap;
		int features;
		int want;
		u16 want_ctrl;
	} cases[] = {
		{ 0x0502, 0x2, 0, 0x3 },       // execute permission, supported
		{ 0x0504, 0x2, -EINVAL, 0 },   // execute asked, only privileged mode supported
		{ 0x0506, 0x6, 0, 0x7 },
		{ 0x0506, 0x8, -EINVAL, 0 },   // a bit outside the two features
		{ 0x1400, 0x0, 0, 0x1 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pcie_fn(fp, 0, PCI_DEVFN(1, 0), 0x0004, 0, 0);
		fake_pcie_ext_cap(fn, PASID_POS, PCI_EXT_CAP_ID_PASID, 0);
		fake_pci_set(fn, PASID_POS + 4, 2, c.cap);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_EQ(t, pci_pasid_features(dev), c.cap & 0x6);
		KTEST_EXPECT_EQ(t, pci_max_pasids(dev), 1 << ((c.cap >> 8) & 0x1f));
		KTEST_EXPECT_EQ(t, pci_enable_pasid(dev, c.features), c.want);
		KTEST_EXPECT_EQ(t, fake_pci_get(fn, PASID_POS + 6, 2), c.want_ctrl);
		if (!c.want) {
			KTEST_EXPECT_EQ(t, pci_enable_pasid(dev, c.features), -EINVAL);
			pci_disable_pasid(dev);
			KTEST_EXPECT_EQ(t, fake_pci_get(fn, PASID_POS + 6, 2), 0u);
		}
		fake_pci_free(fp);
	}

	// Neither capability: every question is refused.
	struct fake_pci *fp = fake_pci_new();
	KTEST_ASSERT(t, fp);
	fake_pcie_fn(fp, 0, PCI_DEVFN(1, 0), 0x0004, 0, 0);
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, pci_enable_pasid(dev, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_pasid_features(dev), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_max_pasids(dev), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_enable_pri(dev, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_reset_pri(dev), -EINVAL);
	fake_pci_free(fp);
}

KTEST_SUITE(pci_ats, KTEST_CASE(ats_enable_rules), KTEST_CASE(ats_shared_by_virtual_functions),
	    KTEST_CASE(ats_second_vf_other_page_size), KTEST_CASE(pri_rules),
	    KTEST_CASE(pasid_rules));
