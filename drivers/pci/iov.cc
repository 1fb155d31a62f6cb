// Single Root I/O Virtualization: a physical function's capability found and its VF BAR windows
// sized when the function is added; virtual functions created, carved from those windows and
// linked in sysfs when a driver enables them; the capability restored after a reset.
#include <norvo/kernel.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/delay.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include "pci.h"

// Manages the virtual functions of a PCI Express physical function. Discovery sizes the VF BARs,
// widens each window to hold TotalVFs copies, and publishes the per-function record that the later
// entry points check for before doing anything. Enabling validates the count against the
// capability, programs NumVFs, sets VF Enable, waits, and then adds the VFs one at a time;
// disabling goes through the reverse. Routing IDs come from the offset and stride last read back,
// so the code that writes NumVFs also refreshes them. PFs sharing a bus use one mutex, that of the
// first PF found there, because their VFs may share the extra buses.
#define PCI_SRIOV_CAP 0x04
#define PCI_SRIOV_CAP_VFM 0x01
#define PCI_SRIOV_CTRL 0x08
#define PCI_SRIOV_CTRL_VFE 0x01
#define PCI_SRIOV_CTRL_MSE 0x08
#define PCI_SRIOV_CTRL_ARI 0x10
#define PCI_SRIOV_INITIAL_VF 0x0c
#define PCI_SRIOV_TOTAL_VF 0x0e
#define PCI_SRIOV_NUM_VF 0x10
#define PCI_SRIOV_FUNC_LINK 0x12
#define PCI_SRIOV_VF_OFFSET 0x14
#define PCI_SRIOV_VF_STRIDE 0x16
#define PCI_SRIOV_VF_DID 0x1a
#define PCI_SRIOV_SUP_PGSIZE 0x1c
#define PCI_SRIOV_SYS_PGSIZE 0x20
#define PCI_SRIOV_BAR 0x24

// Routing ID of VF id: the PF's own plus the offset and id strides. The bus may lie past the
// PF's, the function number is the low byte.
static unsigned int virtfn_rid(struct pci_dev *dev, int id)
{
	struct pci_sriov *iov = dev->sriov;

	// With devfn 0, offset 0x80 and stride 2, VF 64 gets 0x80 + 2 * 64 = 0x100: one bus above the
	// PF's, devfn 0.
	return dev->devfn + iov->offset + (unsigned int)iov->stride * (unsigned int)id;
}

int pci_iov_virtfn_bus(struct pci_dev *dev, int id)
{
	// Both tests matter: pci_iov_release clears the record but leaves is_physfn set.
	if (!dev->is_physfn || !dev->sriov)
		return -EINVAL;
	return dev->bus->number + (int)(virtfn_rid(dev, id) >> 8);
}

int pci_iov_virtfn_devfn(struct pci_dev *dev, int id)
{
	if (!dev->is_physfn || !dev->sriov)
		return -EINVAL;
	return (int)(virtfn_rid(dev, id) & 0xff);
}

// Offset and stride change with NumVFs (and ARI): every write of NumVFs reads them again.
static void pci_iov_set_numvfs(struct pci_dev *dev, int nr_virtfn)
{
	struct pci_sriov *iov = dev->sriov;

	pci_write_config_word(dev, iov->pos + PCI_SRIOV_NUM_VF, (u16)nr_virtfn);
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_OFFSET, &iov->offset);
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_STRIDE, &iov->stride);
}

// The highest bus any number of VFs can reach, so that enumeration leaves room for it. NumVFs
// is left at TotalVFs.
static void compute_max_vf_buses(struct pci_dev *dev)
{
	struct pci_sriov *iov = dev->sriov;

	for (int nr = 1; nr <= iov->total_VFs; nr++) {
		pci_iov_set_numvfs(dev, nr);
		int busnr = pci_iov_virtfn_bus(dev, nr - 1);
		if (busnr > iov->max_VF_buses)
			iov->max_VF_buses = (u8)min(busnr, 255);
	}
}

// Finds or creates the bus a VF sits on, which may be numbered above the PF's own. Callers hold
// the shared mutex, so two PFs cannot both miss the lookup and create the same bus.
static struct pci_bus *virtfn_add_bus(struct pci_bus *bus, int busnr)
{
	struct pci_bus *child;

	if (bus->number == busnr)
		return bus;
	child = pci_find_bus(pci_domain_nr(bus), busnr);
	if (child)
		return child;
	// There is no bridge device behind this bus, hence the NULL; it hangs directly below the PF's
	// bus.
	child = pci_add_new_bus(bus, NULL, busnr);
	if (!child)
		return NULL;
	pci_bus_insert_busn_res(child, busnr, busnr);
	return child;
}

// Drops a bus once its last device is gone. The PF's own bus is excluded, and a bus still holding
// other VFs, perhaps those of another PF, stays.
static void virtfn_remove_bus(struct pci_bus *physbus, struct pci_bus *virtbus)
{
	if (physbus != virtbus && list_empty(&virtbus->devices))
		pci_remove_bus(virtbus);
}

// Size of a single VF's BAR, not of the whole window; 0 for a resource outside the VF BAR range or
// a device without the record.
resource_size_t pci_iov_resource_size(struct pci_dev *dev, int resno)
{
	if (!dev->is_physfn || !dev->sriov)
		return 0;
	if (resno < PCI_IOV_RESOURCES || resno > PCI_IOV_RESOURCE_END)
		return 0;
	return dev->sriov->barsz[resno - PCI_IOV_RESOURCES];
}

// Creates VF number id and its sysfs links. On failure it undoes its own work, so the caller has
// to remove just the VFs added before it.
static int virtfn_add(struct pci_dev *dev, int id)
{
	struct pci_sriov *iov = dev->sriov;
	struct pci_dev *virtfn;
	struct pci_bus *bus;
	char buf[16];
	int rc;

	mutex_lock(&iov->dev->sriov->lock);
	bus = virtfn_add_bus(dev->bus, pci_iov_virtfn_bus(dev, id));
	if (!bus) {
		mutex_unlock(&iov->dev->sriov->lock);
		return -ENOMEM;
	}
	virtfn = pci_alloc_dev(bus);
	if (!virtfn) {
		virtfn_remove_bus(dev->bus, bus);
		mutex_unlock(&iov->dev->sriov->lock);
		return -ENOMEM;
	}
	virtfn->devfn = (unsigned int)pci_iov_virtfn_devfn(dev, id);
	// A VF's own vendor and device ID registers do not identify it: the vendor is the PF's and the
	// device ID comes from the capability.
	virtfn->vendor = dev->vendor;
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_DID, &virtfn->device);
	pci_setup_device(virtfn);
	virtfn->dev.parent = dev->dev.parent;
	// This reference on the PF lasts as long as the VF; virtfn_remove or the failure path below
	// drops it.
	virtfn->physfn = pci_dev_get(dev);
	virtfn->is_virtfn = 1;
	virtfn->multifunction = 0;

	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
		struct resource *res = &dev->resource[i + PCI_IOV_RESOURCES];
		struct resource *vres = &virtfn->resource[i];

		// A window that was not placed in the resource tree has nothing to carve from, so that VF
		// BAR stays empty.
		if (!res->parent)
			continue;
		vres->name = pci_name(virtfn);
		vres->flags = res->flags;
		// VF id takes the id-th slice: with a window at 0xfe000000 and 0x4000 bytes per VF, VF 3
		// gets 0xfe00c000 to 0xfe00ffff.
		vres->start = res->start + iov->barsz[i] * (resource_size_t)id;
		vres->end = vres->start + iov->barsz[i] - 1;
		// The PF window holds TotalVFs copies, so a VF's always fits.
		rc = request_resource(res, vres);
		BUG_ON(rc);
	}

	pci_device_add(virtfn, virtfn->bus);
	mutex_unlock(&iov->dev->sriov->lock);

	pci_bus_add_device(virtfn);
	snprintf(buf, sizeof(buf), "virtfn%u", (unsigned int)id);
	rc = sysfs_create_link(&dev->dev.kobj, &virtfn->dev.kobj, buf);
	if (rc)
		goto failed1;
	rc = sysfs_create_link(&virtfn->dev.kobj, &dev->dev.kobj, "physfn");
	if (rc)
		goto failed2;
	kobject_uevent(&virtfn->dev.kobj, KOBJ_CHANGE);
	return 0;

// The labels fall through, undoing in reverse order: the PF's link to the VF, the reference on the
// PF, then the device and, if it is now empty, its bus.
failed2:
	sysfs_remove_link(&dev->dev.kobj, buf);
failed1:
	pci_dev_put(dev);
	mutex_lock(&iov->dev->sriov->lock);
	pci_stop_and_remove_bus_device(virtfn);
	virtfn_remove_bus(dev->bus, bus);
	mutex_unlock(&iov->dev->sriov->lock);
	return rc;
}

// Undoes virtfn_add for one VF. A VF that cannot be found is skipped, which sriov_disable relies
// on when num_VFs exceeds the number of VFs created.
static void virtfn_remove(struct pci_dev *dev, int id)
{
	struct pci_sriov *iov = dev->sriov;
	struct pci_dev *virtfn;
	struct pci_bus *vbus;
	char buf[16];

	virtfn = pci_get_domain_bus_and_slot(pci_domain_nr(dev->bus),
					     (unsigned int)pci_iov_virtfn_bus(dev, id),
					     (unsigned int)pci_iov_virtfn_devfn(dev, id));
	if (!virtfn)
		return;
	snprintf(buf, sizeof(buf), "virtfn%u", (unsigned int)id);
	sysfs_remove_link(&dev->dev.kobj, buf);
	// A hot removal may already have taken the VF's directory.
	if (virtfn->dev.kobj.sd)
		sysfs_remove_link(&virtfn->dev.kobj, "physfn");

	// The bus is noted before the removal, since virtfn_remove_bus needs it afterwards.
	vbus = virtfn->bus;
	mutex_lock(&iov->dev->sriov->lock);
	pci_stop_and_remove_bus_device(virtfn);
	virtfn_remove_bus(dev->bus, vbus);
	mutex_unlock(&iov->dev->sriov->lock);

	// Two references go: the one the lookup above took on the VF, and the one virtfn_add took on
	// the PF.
	pci_dev_put(virtfn);
	pci_dev_put(dev);
}

// Platform hook run after VF Enable is set and before the first VF is added; a nonzero result
// makes sriov_enable back out. Nothing is needed here.
int pcibios_sriov_enable(struct pci_dev *, u16)
{
	return 0;
}

int pcibios_sriov_disable(struct pci_dev *)
{
	return 0;
}

// Writes the cached control word and sleeps with configuration access locked, so that user-space
// accesses wait until the VFs have settled. Callers pass 100 ms after setting VF Enable and 1000
// ms after clearing it. It sleeps, so it needs process context.
static void sriov_write_ctrl(struct pci_dev *dev, unsigned int wait_ms, bool numvfs_zero)
{
	struct pci_sriov *iov = dev->sriov;

	pci_cfg_access_lock(dev);
	pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
	if (numvfs_zero)
		pci_iov_set_numvfs(dev, 0);
	msleep(wait_ms);
	pci_cfg_access_unlock(dev);
}

// Turns on nr_virtfn VFs. Zero is a successful no-op, and a PF with VFs already enabled is
// refused: the count can change only by disabling first.
static int sriov_enable(struct pci_dev *dev, int nr_virtfn)
{
	struct pci_sriov *iov = dev->sriov;
	int rc, nres, initial_n, busnr;
	u16 initial = 0, offset = 0, stride = 0;
	int bars = 0;

	if (!nr_virtfn)
		return 0;
	if (iov->num_VFs)
		return -EINVAL;

	pci_read_config_word(dev, iov->pos + PCI_SRIOV_INITIAL_VF, &initial);
	// InitialVFs may differ from TotalVFs only when the device supports VF migration; otherwise
	// the capability contradicts itself.
	if (initial > iov->total_VFs ||
	    (!(iov->cap & PCI_SRIOV_CAP_VFM) && initial != iov->total_VFs))
		return -EIO;
	if (nr_virtfn < 0 || nr_virtfn > iov->total_VFs ||
	    (!(iov->cap & PCI_SRIOV_CAP_VFM) && nr_virtfn > initial))
		return -EINVAL;

	pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_OFFSET, &offset);
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_STRIDE, &stride);
	// A zero offset would give VF 0 the PF's own routing ID, and a zero stride would give all VFs
	// the same one.
	if (!offset || (nr_virtfn > 1 && !stride))
		return -EIO;

	nres = 0;
	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
		bars |= 1 << (i + PCI_IOV_RESOURCES);
		if (dev->resource[i + PCI_IOV_RESOURCES].parent)
			nres++;
	}
	// sriov_init counted the VF BARs that exist; each must have been assigned an address by now,
	// which a parent in the resource tree shows.
	if (nres != iov->nres) {
		dev_err(&dev->dev, "not enough MMIO resources for SR-IOV\n");
		return -ENOMEM;
	}
	iov->offset = offset;
	iov->stride = stride;

	// The last VF has the highest routing ID, so checking its bus covers the others.
	busnr = pci_iov_virtfn_bus(dev, nr_virtfn - 1);
	if ((resource_size_t)busnr > dev->bus->busn_res.end) {
		dev_err(&dev->dev, "can't enable %d VFs (bus %02x out of range of %pR)\n", nr_virtfn,
			busnr, &dev->bus->busn_res);
		return -ENOMEM;
	}

	if (pci_enable_resources(dev, bars)) {
		dev_err(&dev->dev, "SR-IOV: IOV BARS not allocated\n");
		return -ENOMEM;
	}

	// The link register names the function this PF depends on; its own devfn means none. The other
	// function must be a PF on the same bus, and sysfs shows the dependency as dep_link.
	if (iov->link != dev->devfn) {
		struct pci_dev *pdev = pci_get_slot(dev->bus, iov->link);

		if (!pdev)
			return -ENODEV;
		if (!pdev->is_physfn) {
			pci_dev_put(pdev);
			return -ENOSYS;
		}
		rc = sysfs_create_link(&dev->dev.kobj, &pdev->dev.kobj, "dep_link");
		pci_dev_put(pdev);
		if (rc)
			return rc;
	}

	// NumVFs is written while VF Enable is still clear. This also rereads offset and stride, so
	// the VFs below are placed with the values for this count.
	pci_iov_set_numvfs(dev, nr_virtfn);
	iov->ctrl |= PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE;
	sriov_write_ctrl(dev, 100, false);

	iov->initial_VFs = initial;
	// With VF migration the count may exceed InitialVFs: for 6 requested, InitialVFs 4 and
	// TotalVFs 8, four VFs are created here while num_VFs becomes 6.
	initial_n = min(nr_virtfn, (int)initial);
	rc = pcibios_sriov_enable(dev, (u16)initial_n);
	if (rc) {
		dev_err(&dev->dev, "failure %d from pcibios_sriov_enable()\n", rc);
		goto undo;
	}

	for (int i = 0; i < initial_n; i++) {
		rc = virtfn_add(dev, i);
		if (rc) {
			// VF i cleaned up after itself, so removal starts below it: a failure at 3 removes 2,
			// 1 and 0.
			while (i--)
				virtfn_remove(dev, i);
			goto undo;
		}
	}

	kobject_uevent(&dev->dev.kobj, KOBJ_CHANGE);
	// Set last, so a failed enable leaves num_VFs at 0 and sriov_disable then does nothing.
	iov->num_VFs = (u16)nr_virtfn;
	return 0;

undo:
	iov->ctrl &= (u16)~(PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
	sriov_write_ctrl(dev, 1000, true);
	if (iov->link != dev->devfn)
		sysfs_remove_link(&dev->dev.kobj, "dep_link");
	return rc;
}

// The VFs are removed while VF Enable is still set, so their drivers can unbind from functions
// that still respond. Without enabled VFs this does nothing, so it may be called repeatedly.
static void sriov_disable(struct pci_dev *dev)
{
	struct pci_sriov *iov = dev->sriov;

	if (!iov->num_VFs)
		return;
	for (int i = 0; i < iov->num_VFs; i++)
		virtfn_remove(dev, i);
	pcibios_sriov_disable(dev);

	iov->ctrl &= (u16)~(PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
	sriov_write_ctrl(dev, 1000, false);
	if (iov->link != dev->devfn)
		sysfs_remove_link(&dev->dev.kobj, "dep_link");
	iov->num_VFs = 0;
	pci_iov_set_numvfs(dev, 0);
}

// Makes the VF BARs look absent after a failed sizing, so that no half-computed window is left to
// be assigned.
static void sriov_clear_vf_resources(struct pci_dev *dev)
{
	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++)
		dev->resource[i + PCI_IOV_RESOURCES].flags = 0;
}

// Reads the capability, sizes the VF BARs and publishes the record. TotalVFs of 0 returns success
// without a record, so later calls treat the device as having no SR-IOV. Errors return before the
// record is attached to the device.
static int sriov_init(struct pci_dev *dev, int pos)
{
	struct pci_dev *pdev, *other = NULL;
	struct pci_sriov *iov;
	u16 ctrl = 0, total = 0, offset = 0, stride = 0;
	u32 pgsz = 0;
	int nres, type = pci_pcie_type(dev);

	if (type != PCI_EXP_TYPE_ENDPOINT && type != PCI_EXP_TYPE_RC_END)
		return -ENODEV;

	// VFs firmware left enabled would answer at routing IDs nobody owns yet.
	pci_read_config_word(dev, pos + PCI_SRIOV_CTRL, &ctrl);
	if (ctrl & PCI_SRIOV_CTRL_VFE) {
		pci_write_config_word(dev, pos + PCI_SRIOV_CTRL, 0);
		msleep(1000);
	}

	pci_read_config_word(dev, pos + PCI_SRIOV_TOTAL_VF, &total);
	if (!total)
		return 0;

	// ARI Capable Hierarchy is one setting per bus: only the first PF of the bus sets it.
	ctrl = 0;
	down_read(&pci_bus_sem);
	list_for_each_entry(pdev, &dev->bus->devices, bus_list)
		if (pdev->is_physfn && pdev->sriov) {
			other = pdev;
			break;
		}
	up_read(&pci_bus_sem);
	if (!other && dev->bus->self && dev->bus->self->ari_enabled)
		ctrl |= PCI_SRIOV_CTRL_ARI;

	// The ARI bit goes in before offset and stride are read, because they can depend on it.
	pci_write_config_word(dev, pos + PCI_SRIOV_CTRL, ctrl);
	pci_write_config_word(dev, pos + PCI_SRIOV_NUM_VF, 0);
	pci_read_config_word(dev, pos + PCI_SRIOV_VF_OFFSET, &offset);
	pci_read_config_word(dev, pos + PCI_SRIOV_VF_STRIDE, &stride);
	if (!offset || (total > 1 && !stride))
		return -EIO;

	pci_read_config_dword(dev, pos + PCI_SRIOV_SUP_PGSIZE, &pgsz);
	if (!pgsz)
		return -EIO;
	// Bit 0 is 4 KiB, the page size here: the smallest page the function supports.
	pgsz &= ~(pgsz - 1);
	// The mask keeps the lowest set bit: 0x553 becomes 0x1. The page size is set before the BARs
	// are sized, since VF BARs are aligned to it.
	pci_write_config_dword(dev, pos + PCI_SRIOV_SYS_PGSIZE, pgsz);

	iov = (struct pci_sriov *)kzalloc(sizeof(*iov), GFP_KERNEL);
	if (!iov)
		return -ENOMEM;

	nres = 0;
	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
		struct resource *res = &dev->resource[i + PCI_IOV_RESOURCES];
		int bar64 = __pci_read_base(dev, pci_bar_unknown, res,
					    (unsigned int)(pos + PCI_SRIOV_BAR + i * 4));
		resource_size_t size, span;

		if (!res->flags)
			continue;
		size = resource_size(res);
		if (size & (4096 - 1)) {
			sriov_clear_vf_resources(dev);
			kfree(iov);
			return -EIO;
		}
		// A 64-bit VF BAR of a large size times TotalVFs may not fit in 64 bits, or the window
		// may wrap past the top: such a BAR cannot be placed at all.
		if (__builtin_mul_overflow(size, (resource_size_t)total, &span) ||
		    res->start + (span - 1) < res->start) {
			dev_err(&dev->dev, "VF BAR%d: %llu bytes for %u VFs overflow\n", i,
				(unsigned long long)size, total);
			sriov_clear_vf_resources(dev);
			kfree(iov);
			return -ENOMEM;
		}
		iov->barsz[i] = size;
		// __pci_read_base described one VF's BAR; the resource now grows to cover all of them. 16
		// KiB for 8 VFs spans 128 KiB, ending at start + 0x1ffff.
		res->end = res->start + span - 1;
		dev_info(&dev->dev, "VF(n) BAR%d space: %pR (contains BAR%d for %d VFs)\n", i, res, i,
			 total);
		// A 64-bit BAR also fills the next register, so that slot is skipped and its barsz stays
		// 0.
		i += bar64;
		nres++;
	}

	iov->pos = pos;
	iov->nres = nres;
	iov->ctrl = ctrl;
	iov->total_VFs = total;
	iov->offset = offset;
	iov->stride = stride;
	iov->pgsz = pgsz;
	iov->self = dev;
	pci_read_config_dword(dev, pos + PCI_SRIOV_CAP, &iov->cap);
	pci_read_config_byte(dev, pos + PCI_SRIOV_FUNC_LINK, &iov->link);
	// A root complex integrated endpoint gives just a function number, so the slot is the PF's
	// own: devfn 0x10 with link 1 becomes 0x11.
	if (type == PCI_EXP_TYPE_RC_END)
		iov->link = (u8)PCI_DEVFN(PCI_SLOT(dev->devfn), iov->link);
	// Later PFs hold a reference on the first one, whose mutex they use; the first points at
	// itself and takes none.
	iov->dev = other ? pci_dev_get(other) : dev;
	mutex_init(&iov->lock);

	dev->sriov = iov;
	dev->is_physfn = 1;
	// This has to follow the two assignments above: it reaches the record through dev->sriov, and
	// pci_iov_virtfn_bus refuses a device without is_physfn.
	compute_max_vf_buses(dev);
	return 0;
}

int pci_iov_init(struct pci_dev *dev)
{
	int pos;

	if (!pci_is_pcie(dev))
		return -ENODEV;
	pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_SRIOV);
	if (pos)
		return sriov_init(dev, pos);
	return -ENODEV;
}

// Frees the record. VFs must be disabled beforehand, or this stops with BUG_ON.
void pci_iov_release(struct pci_dev *dev)
{
	struct pci_sriov *iov = dev->sriov;

	if (!dev->is_physfn || !iov)
		return;
	BUG_ON(iov->num_VFs);
	if (iov->dev != dev)
		pci_dev_put(iov->dev);
	kfree(iov);
	dev->sriov = NULL;
}

// Configuration offset of a VF BAR register, or 0 if the resource is not one. With the capability
// at 0x160, the third VF BAR is at 0x160 + 0x24 + 8 = 0x18c.
int pci_iov_resource_bar(struct pci_dev *dev, int resno)
{
	if (resno < PCI_IOV_RESOURCES || resno > PCI_IOV_RESOURCE_END)
		return 0;
	if (!dev->is_physfn || !dev->sriov)
		return 0;
	return dev->sriov->pos + PCI_SRIOV_BAR + 4 * (resno - PCI_IOV_RESOURCES);
}

// A window needs the alignment of one VF's BAR, not of its full size, because each slice is then
// naturally aligned too.
resource_size_t pcibios_iov_resource_alignment(struct pci_dev *dev, int resno)
{
	return pci_iov_resource_size(dev, resno);
}

resource_size_t pci_sriov_resource_alignment(struct pci_dev *dev, int resno)
{
	return pcibios_iov_resource_alignment(dev, resno);
}

static void sriov_restore_state(struct pci_dev *dev)
{
	struct pci_sriov *iov = dev->sriov;
	u16 ctrl = 0;

	// VFs still enabled kept their state: rewriting the BARs under them would move them.
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_CTRL, &ctrl);
	if (ctrl & PCI_SRIOV_CTRL_VFE)
		return;
	for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++)
		pci_update_resource(dev, i);
	// Page size, NumVFs and BARs all go back before the control word, whose VF Enable bit brings
	// the VFs up with them.
	pci_write_config_dword(dev, iov->pos + PCI_SRIOV_SYS_PGSIZE, iov->pgsz);
	pci_iov_set_numvfs(dev, iov->num_VFs);
	pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
	if (iov->ctrl & PCI_SRIOV_CTRL_VFE)
		msleep(100);
}

void pci_restore_iov_state(struct pci_dev *dev)
{
	if (dev->is_physfn && dev->sriov)
		sriov_restore_state(dev);
}

// Number of buses past this one that its PFs' VFs can reach: a highest bus of 3 seen from bus 1
// gives 2. Without any PF it is 0.
int pci_iov_bus_range(struct pci_bus *bus)
{
	int max = 0;
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!dev->is_physfn || !dev->sriov)
			continue;
		if (dev->sriov->max_VF_buses > max)
			max = dev->sriov->max_VF_buses;
	}
	return max ? max - bus->number : 0;
}

int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn)
{
	if (!dev->is_physfn || !dev->sriov)
		return -ENOSYS;
	return sriov_enable(dev, nr_virtfn);
}

void pci_disable_sriov(struct pci_dev *dev)
{
	if (!dev->is_physfn || !dev->sriov)
		return;
	sriov_disable(dev);
}

int pci_num_vf(struct pci_dev *dev)
{
	if (!dev->is_physfn || !dev->sriov)
		return 0;
	return dev->sriov->num_VFs;
}

// Counts this PF's VFs flagged as assigned. VFs of another PF may share the vendor and device ID,
// so physfn is compared as well.
int pci_vfs_assigned(struct pci_dev *dev)
{
	struct pci_dev *vfdev = NULL;
	unsigned int vfs_assigned = 0;
	u16 dev_id = 0;

	if (!dev->is_physfn || !dev->sriov)
		return 0;
	pci_read_config_word(dev, dev->sriov->pos + PCI_SRIOV_VF_DID, &dev_id);
	// pci_get_device drops the previous match's reference as it moves on.
	while ((vfdev = pci_get_device(dev->vendor, dev_id, vfdev)) != NULL) {
		if (vfdev->is_virtfn && vfdev->physfn == dev &&
		    (vfdev->dev_flags & PCI_DEV_FLAGS_ASSIGNED))
			vfs_assigned++;
	}
	return (int)vfs_assigned;
}

// Lets a driver lower the total reported by pci_sriov_get_totalvfs. A value of 0 means no driver
// limit, so the hardware's TotalVFs is reported again. It is refused while VFs are enabled.
int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs)
{
	if (!dev->is_physfn || !dev->sriov)
		return -ENOSYS;
	if (numvfs > dev->sriov->total_VFs)
		return -EINVAL;
	if (dev->sriov->ctrl & PCI_SRIOV_CTRL_VFE)
		return -EBUSY;
	dev->sriov->driver_max_VFs = numvfs;
	return 0;
}

int pci_sriov_get_totalvfs(struct pci_dev *dev)
{
	if (!dev->is_physfn || !dev->sriov)
		return 0;
	if (dev->sriov->driver_max_VFs)
		return dev->sriov->driver_max_VFs;
	return dev->sriov->total_VFs;
}
