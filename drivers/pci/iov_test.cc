// SR-IOV on fake PCI Express physical functions: the capability's set-up and its VF BAR sizing
// (64-bit BARs, sizes below a page, products that overflow), enabling and its refusals, virtual
// functions on a bus of their own, and the restore after a reset.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/ktest_log.h>
#include "pcie_fixture.h"
#include "pci.h"

#define SRIOV_POS 0x100
#define PF_DEVFN PCI_DEVFN(1, 0)
#define VF_DID 0x5f01 // no driver of the tree knows it

// Register offsets inside the capability.
enum { CTRL = 8, INITIAL = 12, TOTAL = 14, NUMVFS = 16, OFFSET = 20, STRIDE = 22, VFDID = 26,
       SUPPGSZ = 28, SYSPGSZ = 32, VFBAR0 = 36 };

struct pf_setup {
	u16 total, initial, offset, stride;
	u32 cap; // bit 0: VF Migration
	u32 pgsz;
};

// A physical function at 00:01.0 with the capability; VF BARs are added by the caller.
static struct fake_fn *fake_pf(struct fake_pci *fp, const struct pf_setup &s)
{
	struct fake_fn *fn = fake_pcie_fn(fp, 0, PF_DEVFN, 0x5f00, 0, PCI_EXP_TYPE_ENDPOINT);

	if (!fn)
		return NULL;
	fake_pcie_ext_cap(fn, SRIOV_POS, PCI_EXT_CAP_ID_SRIOV, 0);
	fake_pci_set(fn, SRIOV_POS + 4, 4, s.cap);
	fake_pci_set(fn, SRIOV_POS + INITIAL, 2, s.initial);
	fake_pci_set(fn, SRIOV_POS + TOTAL, 2, s.total);
	fake_pci_set(fn, SRIOV_POS + OFFSET, 2, s.offset);
	fake_pci_set(fn, SRIOV_POS + STRIDE, 2, s.stride);
	fake_pci_set(fn, SRIOV_POS + VFDID, 2, VF_DID);
	fake_pci_set(fn, SRIOV_POS + SUPPGSZ, 4, s.pgsz);
	// Depending on nothing but itself.
	fake_pci_set(fn, SRIOV_POS + 18, 1, PF_DEVFN);
	return fn;
}

// VF BAR i of the capability, in the BAR numbering of fake_pci_bar.
static void fake_vf_bar(struct fake_fn *fn, int i, u64 size, u32 flags)
{
	fake_pci_bar(fn, (SRIOV_POS + VFBAR0 - PCI_BASE_ADDRESS_0) / 4 + i, size, flags, 0);
}

// The configuration space of a VF: present behind its routing ID, its IDs reading all ones as
// hardware's do, so that a scan does not take it for a function of its own.
static struct fake_fn *fake_vf(struct fake_pci *fp, u8 bus, u8 devfn)
{
	struct fake_fn *fn = fake_pcie_fn(fp, bus, devfn, 0xffff, 0, PCI_EXP_TYPE_ENDPOINT);

	if (fn)
		fn->cfg[0] = ~0u;
	return fn;
}

static void sriov_setup_and_vf_bar_sizing(struct ktest *t)
{
	static const struct {
		const char *what;
		struct pf_setup s;
		u64 size0, size2; // VF BAR0 and VF BAR2 (0: none)
		u32 flags0, flags2; // their flag bits (4: 64-bit)
		int want;    // what pci_iov_init says of the function afterwards (0: a PF)
		int nres;
	} cases[] = {
		{ "32-bit BARs", { 4, 4, 1, 1, 0, 0x553 }, 0x4000, 0x1000, 0, 0, 0, 2 },
		{ "64-bit BAR0, upper half skipped", { 2, 2, 1, 1, 0, 1 }, 0x100000, 0x2000, 4, 0, 0, 2 },
		{ "2 KiB BAR after a good one", { 2, 2, 1, 1, 0, 1 }, 0x4000, 0x800, 0, 0, -EIO, 0 },
		{ "size times TotalVFs overflows", { 8, 8, 1, 1, 0, 1 }, 0x1000, 1ull << 62, 0, 4, -ENOMEM,
		  0 },
		{ "no page size", { 2, 2, 1, 1, 0, 0 }, 0x4000, 0, 0, 0, -EIO, 0 },
		{ "offset 0", { 2, 2, 0, 1, 0, 1 }, 0x4000, 0, 0, 0, -EIO, 0 },
		{ "stride 0 with two VFs", { 2, 2, 1, 0, 0, 1 }, 0x4000, 0, 0, 0, -EIO, 0 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pf(fp, c.s);
		KTEST_ASSERT(t, fn);
		fake_vf_bar(fn, 0, c.size0, c.flags0);
		if (c.size2)
			fake_vf_bar(fn, 2, c.size2, c.flags2);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *dev = fake_pci_dev(fp, 0, PF_DEVFN);
		KTEST_ASSERT(t, dev);

		KTEST_EXPECT_MSG(t, !!dev->is_physfn == !c.want && !!dev->sriov == !c.want,
				 "%s: physfn %u", c.what, dev->is_physfn);
		if (c.want) {
			// Every VF resource is left empty, and asking again gives the same answer.
			bool empty = true;
			for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++)
				empty = empty && !dev->resource[i].flags;
			KTEST_EXPECT_MSG(t, empty, "%s: VF resources left", c.what);
			KTEST_EXPECT_MSG(t, pci_iov_init(dev) == c.want, "%s", c.what);
			KTEST_EXPECT_EQ(t, pci_enable_sriov(dev, 1), -ENOSYS);
			KTEST_EXPECT_EQ(t, pci_num_vf(dev), 0);
			KTEST_EXPECT_EQ(t, pci_iov_virtfn_bus(dev, 0), -EINVAL);
		} else {
			KTEST_EXPECT_MSG(t, dev->sriov->nres == c.nres, "%s: nres %d", c.what,
					 dev->sriov->nres);
			// Each window holds TotalVFs copies; the upper half of a 64-bit BAR is no BAR.
			KTEST_EXPECT_MSG(t, pci_resource_len(dev, PCI_IOV_RESOURCES) == c.size0 * c.s.total &&
					 pci_resource_len(dev, PCI_IOV_RESOURCES + 2) ==
						 c.size2 * c.s.total &&
					 !(dev->resource[PCI_IOV_RESOURCES + 1].flags),
					 "%s: VF BAR windows %llu %llu", c.what,
					 (unsigned long long)pci_resource_len(dev, PCI_IOV_RESOURCES),
					 (unsigned long long)pci_resource_len(dev, PCI_IOV_RESOURCES + 2));
			KTEST_EXPECT_EQ(t, pci_iov_resource_size(dev, PCI_IOV_RESOURCES), c.size0);
			// One VF's size is the alignment, not the whole window's.
			KTEST_EXPECT_EQ(t, pci_resource_alignment(dev, &dev->resource[PCI_IOV_RESOURCES]),
					c.size0);
			KTEST_EXPECT_EQ(t, pci_iov_resource_bar(dev, PCI_IOV_RESOURCES + 2),
					SRIOV_POS + VFBAR0 + 8);
			// The smallest supported page; NumVFs left at TotalVFs by the bus-range walk.
			KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + SYSPGSZ, 4), c.s.pgsz & -c.s.pgsz);
			KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + NUMVFS, 2), c.s.total);
			KTEST_EXPECT_EQ(t, pci_sriov_get_totalvfs(dev), (int)c.s.total);
		}
		fake_pci_free(fp);
	}

	// TotalVFs 0: no SR-IOV, and no error.
	struct fake_pci *fp = fake_pci_new();
	KTEST_ASSERT(t, fp);
	KTEST_ASSERT(t, fake_pf(fp, { 0, 0, 1, 1, 0, 1 }));
	KTEST_ASSERT(t, fake_pci_scan(fp));
	struct pci_dev *dev = fake_pci_dev(fp, 0, PF_DEVFN);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT(t, !dev->is_physfn);
	KTEST_EXPECT_EQ(t, pci_iov_init(dev), 0);
	fake_pci_free(fp);
}

// A PF with a 16 KiB VF BAR0 assigned from the fake's window and VFs at the given routing IDs.
static struct pci_dev *enabled_pf_fake(struct ktest *t, struct fake_pci *fp, struct fake_fn **pfn,
				       const struct pf_setup &s, int nvf)
{
	struct fake_fn *fn = fake_pf(fp, s);

	if (!fn)
		return NULL;
	fake_vf_bar(fn, 0, 0x4000, 0);
	for (int i = 0; i < nvf; i++) {
		unsigned int rid = PF_DEVFN + s.offset + (unsigned int)s.stride * (unsigned int)i;
		if (!fake_vf(fp, (u8)(rid >> 8), (u8)rid))
			return NULL;
	}
	if (!fake_pci_scan(fp))
		return NULL;
	struct pci_dev *dev = fake_pci_dev(fp, 0, PF_DEVFN);
	if (!dev)
		return NULL;
	KTEST_EXPECT_EQ(t, pci_assign_resource(dev, PCI_IOV_RESOURCES), 0);
	*pfn = fn;
	return dev;
}

static void sriov_enable_creates_and_disable_removes(struct ktest *t)
{
	struct fake_pci *fp = fake_pci_new();
	struct fake_fn *fn;

	KTEST_ASSERT(t, fp);
	struct pci_dev *pf = enabled_pf_fake(t, fp, &fn, { 2, 2, 1, 1, 0, 1 }, 2);
	KTEST_ASSERT(t, pf);
	struct resource *win = &pf->resource[PCI_IOV_RESOURCES];
	KTEST_ASSERT(t, win->parent);
	// The assigned window reached the VF BAR register.
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + VFBAR0, 4), (u32)win->start);

	KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 2), 0);
	KTEST_EXPECT_EQ(t, pci_num_vf(pf), 2);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + CTRL, 2), 0x9u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + NUMVFS, 2), 2u);
	for (int i = 0; i < 2; i++) {
		struct pci_dev *vf = pci_get_domain_bus_and_slot(FAKE_PCI_DOMAIN, 0, PF_DEVFN + 1 + i);
		KTEST_ASSERT(t, vf);
		KTEST_EXPECT(t, vf->is_virtfn && vf->physfn == pf && !vf->multifunction);
		KTEST_EXPECT_EQ(t, vf->vendor, pf->vendor);
		KTEST_EXPECT_EQ(t, vf->device, VF_DID);
		// Each VF gets its own copy of the window, claimed inside the PF's.
		KTEST_EXPECT_EQ(t, vf->resource[0].start, win->start + 0x4000 * (u64)i);
		KTEST_EXPECT_EQ(t, resource_size(&vf->resource[0]), 0x4000ull);
		KTEST_EXPECT(t, vf->resource[0].parent == win);
		KTEST_EXPECT_EQ(t, pci_iov_virtfn_devfn(pf, i), (int)(PF_DEVFN + 1 + i));
		if (i == 1)
			vf->dev_flags |= PCI_DEV_FLAGS_ASSIGNED;
		pci_dev_put(vf);
	}
	KTEST_EXPECT_EQ(t, pci_vfs_assigned(pf), 1);
	KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 1), -EBUSY);

	// A reset that left VF Enable set keeps the capability as it is.
	fake_pci_set(fn, SRIOV_POS + NUMVFS, 2, 0);
	fake_pci_set(fn, SRIOV_POS + CTRL, 2, 1);
	pci_restore_iov_state(pf);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + NUMVFS, 2), 0u);
	// A full reset: BAR, page size, NumVFs and Control are written back.
	fake_pci_set(fn, SRIOV_POS + CTRL, 2, 0);
	fake_pci_set(fn, SRIOV_POS + VFBAR0, 4, 0);
	fake_pci_set(fn, SRIOV_POS + SYSPGSZ, 4, 0);
	pci_restore_iov_state(pf);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + VFBAR0, 4), (u32)win->start);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + SYSPGSZ, 4), 1u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + NUMVFS, 2), 2u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + CTRL, 2), 0x9u);

	pci_disable_sriov(pf);
	KTEST_EXPECT_EQ(t, pci_num_vf(pf), 0);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + CTRL, 2), 0u);
	KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + NUMVFS, 2), 0u);
	for (int i = 0; i < 2; i++) {
		struct pci_dev *vf = pci_get_domain_bus_and_slot(FAKE_PCI_DOMAIN, 0, PF_DEVFN + 1 + i);
		KTEST_EXPECT(t, vf == NULL);
		pci_dev_put(vf);
	}
	KTEST_EXPECT(t, win->child == NULL);
	KTEST_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 1), 0);
	KTEST_EXPECT_EQ(t, pci_sriov_get_totalvfs(pf), 1);
	KTEST_EXPECT_EQ(t, pci_sriov_set_totalvfs(pf, 3), -EINVAL);
	// Enabling again works after the disable.
	KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 1), 0);
	KTEST_EXPECT_EQ(t, pci_num_vf(pf), 1);
	pci_disable_sriov(pf);
	fake_pci_free(fp);
}

static void sriov_enable_refusals(struct ktest *t)
{
	static const struct {
		const char *what;
		struct pf_setup s;
		bool assign;
		int nr, want;
		int want_devs, want_numvfs_reg;
	} cases[] = {
		{ "InitialVFs below TotalVFs without migration", { 4, 2, 1, 1, 0, 1 }, true, 1, -EIO },
		{ "InitialVFs above TotalVFs", { 2, 3, 1, 1, 1, 1 }, true, 1, -EIO },
		{ "more than TotalVFs", { 2, 2, 1, 1, 0, 1 }, true, 3, -EINVAL },
		{ "negative", { 2, 2, 1, 1, 0, 1 }, true, -1, -EINVAL },
		{ "VF BAR never assigned", { 2, 2, 1, 1, 0, 1 }, false, 2, -ENOMEM },
		{ "nothing asked", { 2, 2, 1, 1, 0, 1 }, true, 0, 0 },
		// With migration only InitialVFs exist as devices; the capability gets all 4.
		{ "beyond InitialVFs with migration", { 4, 2, 1, 1, 1, 1 }, true, 4, 0, 2, 4 },
	};

	for (const auto &c : cases) {
		struct fake_pci *fp = fake_pci_new();
		struct fake_fn *fn = NULL;
		KTEST_ASSERT(t, fp);
		struct pci_dev *pf;
		if (c.assign) {
			pf = enabled_pf_fake(t, fp, &fn, c.s, c.s.total);
		} else {
			fn = fake_pf(fp, c.s);
			KTEST_ASSERT(t, fn);
			fake_vf_bar(fn, 0, 0x4000, 0);
			KTEST_ASSERT(t, fake_pci_scan(fp));
			pf = fake_pci_dev(fp, 0, PF_DEVFN);
		}
		KTEST_ASSERT(t, pf);
		unsigned int writes = fn->writes;
		int rc = pci_enable_sriov(pf, c.nr);
		KTEST_EXPECT_MSG(t, rc == c.want, "%s: %d", c.what, rc);
		int devs = 0;
		for (int i = 0; i < c.s.total; i++) {
			struct pci_dev *vf = pci_get_domain_bus_and_slot(FAKE_PCI_DOMAIN, 0,
									 PF_DEVFN + 1 + i);
			devs += vf != NULL;
			pci_dev_put(vf);
		}
		KTEST_EXPECT_MSG(t, devs == c.want_devs, "%s: %d VFs", c.what, devs);
		if (c.want || !c.nr) {
			// A refusal touches nothing.
			KTEST_EXPECT_MSG(t, fn->writes == writes, "%s: %u writes", c.what,
					 fn->writes - writes);
			KTEST_EXPECT_EQ(t, pci_num_vf(pf), 0);
		} else {
			KTEST_EXPECT_EQ(t, pci_num_vf(pf), c.nr);
			KTEST_EXPECT_EQ(t, fake_pci_get(fn, SRIOV_POS + NUMVFS, 2),
					(u32)c.want_numvfs_reg);
			pci_disable_sriov(pf);
		}
		fake_pci_free(fp);
	}
}

// Offset and stride 0x80: VF 0 at 00:11.0 beside the PF, VF 1 at 01:00.0 on a bus of its own.
static void sriov_vfs_on_next_bus(struct ktest *t)
{
	for (int narrow = 0; narrow < 2; narrow++) {
		struct fake_pci *fp = fake_pci_new();
		struct fake_fn *fn;
		KTEST_ASSERT(t, fp);
		if (narrow)
			fp->busn.end = 0; // the root bus may use bus 0 only
		struct pci_dev *pf = enabled_pf_fake(t, fp, &fn, { 2, 2, 0x80, 0x80, 0, 1 }, 2);
		KTEST_ASSERT(t, pf);
		KTEST_EXPECT_EQ(t, pf->sriov->max_VF_buses, 1);
		KTEST_EXPECT_EQ(t, pci_iov_bus_range(fp->root), 1);
		KTEST_EXPECT_EQ(t, pci_iov_virtfn_bus(pf, 1), 1);
		KTEST_EXPECT_EQ(t, pci_iov_virtfn_devfn(pf, 1), (int)PF_DEVFN);

		unsigned int writes = fn->writes;
		if (narrow) {
			KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 2), -ENOMEM);
			KTEST_EXPECT_EQ(t, fn->writes, writes);
			KTEST_EXPECT(t, pci_find_bus(FAKE_PCI_DOMAIN, 1) == NULL);
			// One VF stays on bus 0 and is allowed.
			KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 1), 0);
			pci_disable_sriov(pf);
			fake_pci_free(fp);
			continue;
		}
		KTEST_EXPECT_EQ(t, pci_enable_sriov(pf, 2), 0);
		struct pci_bus *vbus = pci_find_bus(FAKE_PCI_DOMAIN, 1);
		KTEST_ASSERT(t, vbus);
		KTEST_EXPECT(t, vbus->parent == fp->root);
		KTEST_EXPECT_EQ(t, vbus->busn_res.start, 1ull);
		KTEST_EXPECT_EQ(t, vbus->busn_res.end, 1ull);
		struct pci_dev *vf1 = pci_get_domain_bus_and_slot(FAKE_PCI_DOMAIN, 1, PF_DEVFN);
		struct pci_dev *vf0 = pci_get_domain_bus_and_slot(FAKE_PCI_DOMAIN, 0, PF_DEVFN + 0x80);
		KTEST_EXPECT(t, vf1 && vf1->bus == vbus && vf1->physfn == pf);
		KTEST_EXPECT(t, vf0 && vf0->bus == fp->root && vf0->physfn == pf);
		pci_dev_put(vf1);
		pci_dev_put(vf0);
		pci_disable_sriov(pf);
		KTEST_EXPECT(t, pci_find_bus(FAKE_PCI_DOMAIN, 1) == NULL);
		fake_pci_free(fp);
	}
}

// A VF BAR that firmware left at bus address 0 turns re-allocation on when nobody chose; one
// firmware placed does not. Either way the window is assigned.
static void sriov_unassigned_vf_bar_enables_realloc(struct ktest *t)
{
	int saved = pci_realloc_enable;

	pci_realloc_enable = -1;
	for (int placed = 0; placed < 2; placed++) {
		struct fake_pci *fp = fake_pci_new();
		KTEST_ASSERT(t, fp);
		struct fake_fn *fn = fake_pf(fp, { 2, 2, 1, 1, 0, 1 });
		KTEST_ASSERT(t, fn);
		fake_pci_bar(fn, (SRIOV_POS + VFBAR0 - PCI_BASE_ADDRESS_0) / 4, 0x4000, 0,
			     placed ? 0x80100000 : 0);
		KTEST_ASSERT(t, fake_pci_scan(fp));
		struct pci_dev *pf = fake_pci_dev(fp, 0, PF_DEVFN);
		KTEST_ASSERT(t, pf);
		struct ktest_log log;
		ktest_log_start(&log);
		pci_assign_unassigned_root_bus_resources(fp->root);
		KTEST_EXPECT_MSG(t, ktest_log_count(&log, "pci_try_num") == !placed, "placed %d",
				 placed);
		KTEST_EXPECT(t, pf->resource[PCI_IOV_RESOURCES].parent != NULL);
		fake_pci_free(fp);
	}
	pci_realloc_enable = saved;
}

KTEST_SUITE(pci_iov, KTEST_CASE(sriov_setup_and_vf_bar_sizing),
	    KTEST_CASE(sriov_enable_creates_and_disable_removes), KTEST_CASE(sriov_enable_refusals),
	    KTEST_CASE(sriov_vfs_on_next_bus), KTEST_CASE(sriov_unassigned_vf_bar_enables_realloc));
