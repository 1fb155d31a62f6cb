// Address Translation Services, the Page Request Interface and Process Address Space IDs: the
// switches an I/O MMU driver needs on a translating device. A physical function and its virtual
// functions share one translation unit size, so the physical function's record counts every
// user among them and lives as long as any of them has ATS on.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include "pci.h"

#define PCI_ATS_CAP 0x04
#define PCI_ATS_CAP_QDEP(x) ((x) & 0x1f)
#define PCI_ATS_MAX_QDEP 32
#define PCI_ATS_CTRL 0x06
#define PCI_ATS_CTRL_ENABLE 0x8000
#define PCI_ATS_CTRL_STU(x) ((x) & 0x1f)
#define PCI_ATS_MIN_STU 12

#define PCI_PRI_CTRL 0x04
#define PCI_PRI_CTRL_ENABLE 0x01
#define PCI_PRI_CTRL_RESET 0x02
#define PCI_PRI_STATUS 0x06
#define PCI_PRI_STATUS_STOPPED 0x100
#define PCI_PRI_MAX_REQ 0x08
#define PCI_PRI_ALLOC_REQ 0x0c

#define PCI_PASID_CAP 0x04
#define PCI_PASID_CAP_EXEC 0x02
#define PCI_PASID_CAP_PRIV 0x04
#define PCI_PASID_CTRL 0x06
#define PCI_PASID_CTRL_ENABLE 0x01

static struct pci_dev *ats_physfn(struct pci_dev *dev)
{
	return dev->is_virtfn ? dev->physfn : dev;
}

static int ats_alloc_one(struct pci_dev *dev, int ps)
{
	int pos;
	u16 cap = 0;
	struct pci_ats *ats;

	pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS);
	if (!pos)
		return -ENODEV;
	ats = (struct pci_ats *)kzalloc(sizeof(*ats), GFP_KERNEL);
	if (!ats)
		return -ENOMEM;
	ats->pos = pos;
	ats->stu = ps;
	pci_read_config_word(dev, pos + PCI_ATS_CAP, &cap);
	ats->qdep = PCI_ATS_CAP_QDEP(cap) ? PCI_ATS_CAP_QDEP(cap) : PCI_ATS_MAX_QDEP;
	dev->ats = ats;
	return 0;
}

static void ats_free_one(struct pci_dev *dev)
{
	kfree(dev->ats);
	dev->ats = NULL;
}

// Drops one user of a physical function's shared record, freeing it with the last.
static void ats_put_physfn(struct pci_dev *pdev)
{
	mutex_lock(&pdev->sriov->lock);
	if (!--pdev->ats->ref_cnt)
		ats_free_one(pdev);
	mutex_unlock(&pdev->sriov->lock);
}

int pci_enable_ats(struct pci_dev *dev, int ps)
{
	int rc;
	u16 ctrl;

	BUG_ON(dev->ats && dev->ats->is_enabled);
	if (ps < PCI_ATS_MIN_STU)
		return -EINVAL;

	if (dev->is_physfn || dev->is_virtfn) {
		struct pci_dev *pdev = ats_physfn(dev);

		mutex_lock(&pdev->sriov->lock);
		if (pdev->ats)
			rc = pdev->ats->stu == ps ? 0 : -EINVAL;
		else
			rc = ats_alloc_one(pdev, ps);
		if (!rc)
			pdev->ats->ref_cnt++;
		mutex_unlock(&pdev->sriov->lock);
		if (rc)
			return rc;
	}

	if (!dev->is_physfn) {
		rc = ats_alloc_one(dev, ps);
		if (rc) {
			// A virtual function without the capability must not keep its physical
			// function's record alive.
			if (dev->is_virtfn)
				ats_put_physfn(dev->physfn);
			return rc;
		}
	}

	ctrl = PCI_ATS_CTRL_ENABLE;
	// Virtual functions take their physical function's unit size; their field is reserved.
	if (!dev->is_virtfn)
		ctrl |= PCI_ATS_CTRL_STU(ps - PCI_ATS_MIN_STU);
	pci_write_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, ctrl);
	dev->ats->is_enabled = 1;
	return 0;
}

void pci_disable_ats(struct pci_dev *dev)
{
	u16 ctrl = 0;

	BUG_ON(!dev->ats || !dev->ats->is_enabled);

	pci_read_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, &ctrl);
	ctrl &= ~PCI_ATS_CTRL_ENABLE;
	pci_write_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, ctrl);
	dev->ats->is_enabled = 0;

	if (dev->is_physfn || dev->is_virtfn)
		ats_put_physfn(ats_physfn(dev));
	if (!dev->is_physfn)
		ats_free_one(dev);
}

void pci_restore_ats_state(struct pci_dev *dev)
{
	u16 ctrl;

	if (!dev->ats || !dev->ats->is_enabled)
		return;
	BUG_ON(!pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS));

	ctrl = PCI_ATS_CTRL_ENABLE;
	if (!dev->is_virtfn)
		ctrl |= PCI_ATS_CTRL_STU(dev->ats->stu - PCI_ATS_MIN_STU);
	pci_write_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, ctrl);
}

int pci_ats_queue_depth(struct pci_dev *dev)
{
	int pos;
	u16 cap = 0;

	if (dev->is_virtfn)
		return 0;
	if (dev->ats)
		return dev->ats->qdep;
	pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS);
	if (!pos)
		return -ENODEV;
	pci_read_config_word(dev, pos + PCI_ATS_CAP, &cap);
	return PCI_ATS_CAP_QDEP(cap) ? PCI_ATS_CAP_QDEP(cap) : PCI_ATS_MAX_QDEP;
}

int pci_enable_pri(struct pci_dev *pdev, u32 reqs)
{
	u16 control = 0, status = 0;
	u32 max_requests = 0;
	int pos;

	pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
	if (!pos)
		return -EINVAL;
	pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
	pci_read_config_word(pdev, pos + PCI_PRI_STATUS, &status);
	// Requests still outstanding from an earlier user would be answered by the wrong one.
	if ((control & PCI_PRI_CTRL_ENABLE) || !(status & PCI_PRI_STATUS_STOPPED))
		return -EBUSY;

	pci_read_config_dword(pdev, pos + PCI_PRI_MAX_REQ, &max_requests);
	reqs = reqs < max_requests ? reqs : max_requests;
	pci_write_config_dword(pdev, pos + PCI_PRI_ALLOC_REQ, reqs);

	control |= PCI_PRI_CTRL_ENABLE;
	pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control);
	return 0;
}

void pci_disable_pri(struct pci_dev *pdev)
{
	u16 control = 0;
	int pos;

	pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
	if (!pos)
		return;
	pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
	control &= ~PCI_PRI_CTRL_ENABLE;
	pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control);
}

int pci_reset_pri(struct pci_dev *pdev)
{
	u16 control = 0;
	int pos;

	pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
	if (!pos)
		return -EINVAL;
	pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
	if (control & PCI_PRI_CTRL_ENABLE)
		return -EBUSY;
	control |= PCI_PRI_CTRL_RESET;
	pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control);
	return 0;
}

int pci_enable_pasid(struct pci_dev *pdev, int features)
{
	u16 control = 0, supported = 0;
	int pos;

	pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
	if (!pos)
		return -EINVAL;
	pci_read_config_word(pdev, pos + PCI_PASID_CTRL, &control);
	pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
	if (control & PCI_PASID_CTRL_ENABLE)
		return -EINVAL;
	supported &= PCI_PASID_CAP_EXEC | PCI_PASID_CAP_PRIV;
	// A feature the device lacks may not be switched on, nor may bits outside the two.
	if ((supported & features) != features)
		return -EINVAL;
	control = (u16)(PCI_PASID_CTRL_ENABLE | features);
	pci_write_config_word(pdev, pos + PCI_PASID_CTRL, control);
	return 0;
}

void pci_disable_pasid(struct pci_dev *pdev)
{
	int pos;

	pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
	if (!pos)
		return;
	pci_write_config_word(pdev, pos + PCI_PASID_CTRL, 0);
}

int pci_pasid_features(struct pci_dev *pdev)
{
	u16 supported = 0;
	int pos;

	pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
	if (!pos)
		return -EINVAL;
	pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
	return supported & (PCI_PASID_CAP_EXEC | PCI_PASID_CAP_PRIV);
}

int pci_max_pasids(struct pci_dev *pdev)
{
	u16 supported = 0;
	int pos;

	pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
	if (!pos)
		return -EINVAL;
	pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
	return 1 << ((supported >> 8) & 0x1f);
}
