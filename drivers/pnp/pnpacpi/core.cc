// The protocol "Plug and Play ACPI": every namespace device that the ACPI PnP scan handler
// accepts and that reports current resources becomes a PnP device, with the ACPI device as its
// firmware companion.
#include <norvo/pnp.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/ctype.h>
#include <norvo/printk.h>
#include <norvo/pm_wakeup.h>
#include <acpi/acpixf.h>
#include <acpi/acpi_pm.h>
#include "pnpacpi.h"
#include "../base.h"

// Registers a PnP protocol at boot and walks the ACPI namespace to find devices for it. The walk's
// handler passes accepted nodes to pnpacpi_add_device, which picks an identifier, derives
// capabilities from the control methods present, has the resources and options parsed, and adds
// the device. Afterwards the PnP core reaches the device through the callbacks in
// pnpacpi_protocol. Those callbacks find the ACPI device through the companion link, while the
// resource parser uses dev->data, so the two have to agree.
static int num;
int pnpacpi_disabled __initdata;

// Three upper-case letters and four upper-case hexadecimal digits, nothing else.
int ispnpidacpi(const char *id)
{
	int i;

	// The length is checked first, so the loops can index seven characters without running past
	// the end. "PNP0C0F" passes; "ACPI0003" is too long and "PNP0a03" fails on its lower-case
	// digit.
	if (!id || strlen(id) != 7)
		return 0;
	for (i = 0; i < 3; i++)
		if (id[i] < 'A' || id[i] > 'Z')
			return 0;
	for (i = 3; i < 7; i++)
		if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F')))
			return 0;
	return 1;
}

// Brings dev->data in line with the current companion, since the resource parser takes its handle
// from dev->data. The get and set callbacks call this before they use the parser. The warned flag
// is shared by all devices, so a mismatch is logged for the first one only.
static struct acpi_device *pnpacpi_companion(struct pnp_dev *dev, const char *func)
{
	struct acpi_device *acpi_dev = ACPI_COMPANION(&dev->dev);

	if (!acpi_dev) {
		pr_debug("ACPI device not found in %s!\n", func);
		return NULL;
	}
	if (acpi_dev != dev->data) {
		static bool warned;

		if (!warned) {
			warned = true;
			dev_warn(&dev->dev, "companion differs from the device recorded at start-up\n");
		}
		dev->data = acpi_dev;
	}
	return acpi_dev;
}

static int pnpacpi_get_resources(struct pnp_dev *dev)
{
	if (!pnpacpi_companion(dev, __func__))
		return -ENODEV;
	return pnpacpi_parse_allocated_resource(dev);
}

static int pnpacpi_set_resources(struct pnp_dev *dev)
{
	struct acpi_device *acpi_dev = pnpacpi_companion(dev, __func__);
	struct acpi_buffer buffer;
	int ret = 0;

	if (!acpi_dev)
		return -ENODEV;
	// Without _SRS there is nothing to program and just the power step below runs. The buffer
	// belongs to this function once the build succeeds; a failed build leaves nothing to free.
	if (acpi_has_method(acpi_dev->handle, "_SRS")) {
		ret = pnpacpi_build_resource_template(dev, &buffer);
		if (ret)
			return ret;
		ret = pnpacpi_encode_resources(dev, &buffer);
		if (!ret && ACPI_FAILURE(acpi_set_current_resources(acpi_dev->handle, &buffer)))
			ret = -EIO;
		kfree(buffer.pointer);
	}
	if (!ret && acpi_dev->flags.power_manageable)
		ret = acpi_device_set_power(acpi_dev, ACPI_STATE_D0);
	return ret;
}

static int pnpacpi_disable_resources(struct pnp_dev *dev)
{
	struct acpi_device *acpi_dev = ACPI_COMPANION(&dev->dev);
	acpi_status status;

	if (!acpi_dev)
		return 0;
	if (acpi_dev->flags.power_manageable)
		acpi_device_set_power(acpi_dev, ACPI_STATE_D3_COLD);
	// _DIS is optional, so AE_NOT_FOUND counts as success.
	status = acpi_evaluate_object(acpi_dev->handle, "_DIS", NULL, NULL);
	return ACPI_FAILURE(status) && status != AE_NOT_FOUND ? -ENODEV : 0;
}

static bool pnpacpi_can_wakeup(struct pnp_dev *dev)
{
	struct acpi_device *acpi_dev = ACPI_COMPANION(&dev->dev);

	return acpi_dev && acpi_dev->wakeup.flags.valid;
}

static int pnpacpi_suspend(struct pnp_dev *dev, pm_message_t state)
{
	struct acpi_device *acpi_dev = ACPI_COMPANION(&dev->dev);
	int error;

	if (!acpi_dev)
		return 0;
	// Wake-up is set before the power state changes, so an error here ends the suspend with the
	// power state untouched.
	if (pnpacpi_can_wakeup(dev)) {
		error = acpi_pm_device_sleep_wake(&dev->dev, device_may_wakeup(&dev->dev));
		if (error)
			return error;
	}
	if (acpi_dev->flags.power_manageable) {
		int power_state = acpi_pm_device_sleep_state(&dev->dev, NULL, ACPI_STATE_D3_COLD);

		// No usable answer from the sleep state query: stay in D0 for PM_EVENT_ON, otherwise go to
		// the deepest state.
		if (power_state < 0)
			power_state = state.event == PM_EVENT_ON ? ACPI_STATE_D0 : ACPI_STATE_D3_COLD;
		return acpi_device_set_power(acpi_dev, power_state);
	}
	return 0;
}

static int pnpacpi_resume(struct pnp_dev *dev)
{
	struct acpi_device *acpi_dev = ACPI_COMPANION(&dev->dev);

	if (!acpi_dev)
		return -ENODEV;
	if (device_may_wakeup(&dev->dev))
		acpi_pm_device_sleep_wake(&dev->dev, false);
	if (acpi_dev->flags.power_manageable)
		return acpi_device_set_power(acpi_dev, ACPI_STATE_D0);
	return 0;
}

struct pnp_protocol pnpacpi_protocol = {
	.protocol_list = {},
	.name = "Plug and Play ACPI",
	.get = pnpacpi_get_resources,
	.set = pnpacpi_set_resources,
	.disable = pnpacpi_disable_resources,
	.can_wakeup = pnpacpi_can_wakeup,
	.suspend = pnpacpi_suspend,
	.resume = pnpacpi_resume,
};

static int __init pnpacpi_add_device(struct acpi_device *device)
{
	struct pnp_dev *dev;
	const char *pnpid = NULL;
	struct acpi_hardware_id *id;
	int error;

	if (device->physical_node_count)
		return 0;
	if (!acpi_has_method(device->handle, "_CRS"))
		return 0;
	list_for_each_entry(id, &device->pnp.ids, list) {
		if (ispnpidacpi(id->id)) {
			pnpid = id->id;
			break;
		}
	}
	if (!pnpid)
		return 0;
	if (!device->status.present)
		return 0;

	dev = pnp_alloc_dev(&pnpacpi_protocol, num, pnpid);
	if (!dev)
		return -ENOMEM;

	// Both links must be set before the parsing below, which reads the handle from dev->data.
	ACPI_COMPANION_SET(&dev->dev, device);
	dev->data = device;
	dev->active = device->status.enabled;
	if (acpi_has_method(device->handle, "_SRS"))
		dev->capabilities |= PNP_CONFIGURABLE;
	dev->capabilities |= PNP_READ;
	if (device->flags.dynamic_status && (dev->capabilities & PNP_CONFIGURABLE))
		dev->capabilities |= PNP_WRITE;
	if (device->flags.removable)
		dev->capabilities |= PNP_REMOVABLE;
	if (acpi_has_method(device->handle, "_DIS"))
		dev->capabilities |= PNP_DISABLE;

	if (strlen(acpi_device_name(device)))
		strlcpy(dev->name, acpi_device_name(device), sizeof(dev->name));
	else
		strlcpy(dev->name, acpi_device_bid(device), sizeof(dev->name));

	// Parsing comes after the capabilities are set, because a _CRS record with several interrupts
	// clears PNP_WRITE again. Setting the flag later would undo that.
	if (dev->active)
		pnpacpi_parse_allocated_resource(dev);
	if (dev->capabilities & PNP_CONFIGURABLE)
		pnpacpi_parse_resource_option_data(dev);

	list_for_each_entry(id, &device->pnp.ids, list) {
		if (!strcmp(id->id, pnpid))
			continue;
		if (!ispnpidacpi(id->id))
			continue;
		pnp_add_id(dev, id->id);
	}

	// A disabled device reports no resources that mean anything.
	if (!dev->active)
		pnp_init_resources(dev);

	error = pnp_add_device(dev);
	if (error) {
		put_device(&dev->dev);
		return error;
	}
	// Counted only after success, so a number given to a device that failed to be added is used
	// again for the next one.
	num++;
	return 0;
}

static acpi_status __init pnpacpi_add_device_handler(acpi_handle handle, u32, void *, void **)
{
	struct acpi_device *device;

	// AE_CTRL_DEPTH keeps the walk from descending below this node; its siblings are still
	// visited.
	if (acpi_bus_get_device(handle, &device))
		return AE_CTRL_DEPTH;
	// The result is dropped, so one device that fails does not stop the walk.
	if (acpi_is_pnp_device(device))
		pnpacpi_add_device(device);
	return AE_OK;
}

static int __init pnpacpi_init(void)
{
	if (acpi_disabled || pnpacpi_disabled) {
		printk(KERN_INFO "pnp: PnP ACPI: disabled\n");
		return 0;
	}
	printk(KERN_INFO "pnp: PnP ACPI init\n");
	pnp_register_protocol(&pnpacpi_protocol);
	acpi_get_devices(NULL, pnpacpi_add_device_handler, NULL, NULL);
	printk(KERN_INFO "pnp: PnP ACPI: found %d devices\n", num);
	return 0;
}
fs_initcall(pnpacpi_init);

static int __init pnpacpi_setup(char *str)
{
	if (str == NULL)
		return 1;
	if (!strncmp(str, "off", 3))
		pnpacpi_disabled = 1;
	return 1;
}
__setup("pnpacpi=", pnpacpi_setup);
