// IO-APICs described below a PCI host bridge (objects with _GSB): registered with the interrupt
// layer when the bridge comes and unregistered when it goes. One found as a PCI function uses
// that function's BAR 0; otherwise its _CRS names the registers' memory.
#include "internal.h"
#include <acpi/acpi_drivers.h>
#include <norvo/acpi.h>
#include <norvo/ioport.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/pci.h>
#include <norvo/printk.h>
#include <norvo/pci-acpi.h>

// A window the firmware marks as not decoded.
#define ACPI_RES_DISABLED 0x10000000UL

struct acpi_pci_ioapic {
	acpi_handle root_handle;
	acpi_handle handle;
	u32 gsi_base;
	struct resource res;
	struct pci_dev *pdev;
	// Registered here: one the static tables described is the machine's, not this bridge's.
	bool registered;
	struct list_head list;
};

static LIST_HEAD(ioapic_list);
static DEFINE_MUTEX(ioapic_list_lock);

static acpi_status setup_res(struct acpi_resource *acpi_res, void *data)
{
	struct resource *res = (struct resource *)data;
	struct resource_win win;

	res->flags = 0;
	if (acpi_dev_filter_resource_type(acpi_res, RES_FLAG_MEM))
		return AE_OK;
	if (!acpi_dev_resource_memory(acpi_res, res)) {
		if (acpi_dev_resource_address_space(acpi_res, &win) ||
		    acpi_dev_resource_ext_address_space(acpi_res, &win))
			*res = win.res;
	}
	// Prefetchable or switched off: no place for an interrupt controller's registers.
	if ((res->flags & RES_FLAG_PREFETCH) || (res->flags & ACPI_RES_DISABLED))
		res->flags = 0;
	return AE_CTRL_TERMINATE;
}

static bool acpi_is_ioapic(acpi_handle handle, const char **type)
{
	struct acpi_device_info *info;
	bool ret = false;

	if (!acpi_has_method(handle, "_GSB"))
		return false;
	if (ACPI_FAILURE(acpi_get_object_info(handle, &info)))
		return false;
	if ((info->valid & ACPI_VALID_HID) && info->hardware_id.string) {
		if (!strcmp("ACPI0009", info->hardware_id.string)) {
			*type = "IOxAPIC";
			ret = true;
		} else if (!strcmp("ACPI000A", info->hardware_id.string)) {
			*type = "IOAPIC";
			ret = true;
		}
	}
	kfree(info);
	return ret;
}

static acpi_status handle_ioapic_add(acpi_handle handle, u32, void *context, void **rv)
{
	acpi_status status;
	unsigned long long gsi_base;
	struct acpi_pci_ioapic *ioapic;
	struct pci_dev *dev = NULL;
	struct resource *res = NULL, *pci_res = NULL, *crs_res;
	const char *type = NULL;

	if (!acpi_is_ioapic(handle, &type))
		return AE_OK;

	mutex_lock(&ioapic_list_lock);
	list_for_each_entry(ioapic, &ioapic_list, list)
		if (ioapic->handle == handle) {
			mutex_unlock(&ioapic_list_lock);
			return AE_OK;
		}

	status = acpi_evaluate_integer(handle, "_GSB", NULL, &gsi_base);
	if (ACPI_FAILURE(status)) {
		acpi_handle_warn(handle, "failed to evaluate _GSB method\n");
		goto exit;
	}
	ioapic = (struct acpi_pci_ioapic *)kzalloc(sizeof(*ioapic), GFP_KERNEL);
	if (!ioapic) {
		pr_err("ACPI : IOAPIC: cannot allocate memory for new IOAPIC\n");
		goto exit;
	}
	ioapic->root_handle = (acpi_handle)context;
	ioapic->handle = handle;
	ioapic->gsi_base = (u32)gsi_base;
	INIT_LIST_HEAD(&ioapic->list);

	// One the static tables described already is only remembered.
	if (acpi_ioapic_registered(handle, (u32)gsi_base))
		goto done;

	dev = acpi_get_pci_dev(handle);
	if (dev && pci_resource_len(dev, 0)) {
		if (pci_enable_device(dev) < 0)
			goto exit_put;
		pci_set_master(dev);
		if (pci_request_region(dev, 0, type))
			goto exit_disable;
		pci_res = &dev->resource[0];
		ioapic->pdev = dev;
	} else {
		pci_dev_put(dev);
		dev = NULL;
	}

	crs_res = &ioapic->res;
	acpi_walk_resources(handle, "_CRS", setup_res, crs_res);
	crs_res->name = type;
	crs_res->flags |= RES_FLAG_BUSY;
	if (!pci_res && !(crs_res->flags & ~RES_FLAG_BUSY)) {
		acpi_handle_warn(handle, "failed to get resource\n");
		goto exit_free;
	}
	if (!pci_res) {
		if (insert_resource(&iomem_resource, crs_res)) {
			acpi_handle_warn(handle, "failed to insert resource\n");
			goto exit_free;
		}
		res = crs_res;
	} else {
		crs_res->flags = 0;
		res = pci_res;
	}

	if (acpi_register_ioapic(handle, res->start, (u32)gsi_base)) {
		acpi_handle_warn(handle, "failed to register IOAPIC\n");
		goto exit_release;
	}
	ioapic->registered = true;
done:
	list_add(&ioapic->list, &ioapic_list);
	mutex_unlock(&ioapic_list_lock);

	if (dev)
		dev_info(&dev->dev, "%s at %pR, GSI %u\n", type, res, (u32)gsi_base);
	else
		acpi_handle_info(handle, "%s at %pR, GSI %u\n", type, &ioapic->res, (u32)gsi_base);
	return AE_OK;

exit_release:
	if (dev)
		pci_release_region(dev, 0);
	else
		release_resource(res);
exit_disable:
	if (dev)
		pci_disable_device(dev);
exit_put:
	pci_dev_put(dev);
exit_free:
	kfree(ioapic);
exit:
	mutex_unlock(&ioapic_list_lock);
	*(acpi_status *)rv = AE_ERROR;
	return AE_OK;
}

int acpi_ioapic_add(struct acpi_pci_root *root)
{
	acpi_status status, retval = AE_OK;
	acpi_handle handle = root->device->handle;

	status = acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, ACPI_UINT32_MAX, handle_ioapic_add,
				     NULL, handle, (void **)&retval);
	return ACPI_SUCCESS(status) && ACPI_SUCCESS(retval) ? 0 : -ENODEV;
}

int acpi_ioapic_remove(struct acpi_pci_root *root)
{
	int retval = 0;
	struct acpi_pci_ioapic *ioapic, *tmp;

	mutex_lock(&ioapic_list_lock);
	list_for_each_entry_safe(ioapic, tmp, &ioapic_list, list) {
		if (root->device->handle != ioapic->root_handle)
			continue;
		if (ioapic->registered && acpi_unregister_ioapic(ioapic->handle, ioapic->gsi_base))
			retval = -EBUSY;
		if (ioapic->pdev) {
			pci_release_region(ioapic->pdev, 0);
			pci_disable_device(ioapic->pdev);
			pci_dev_put(ioapic->pdev);
		} else if (ioapic->res.flags && ioapic->res.parent) {
			release_resource(&ioapic->res);
		}
		list_del(&ioapic->list);
		kfree(ioapic);
	}
	mutex_unlock(&ioapic_list_lock);
	return retval;
}
