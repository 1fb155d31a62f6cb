// The recovery protocol after a PCI Express error: every driver below the failing link is told
// and votes, the link is reset when the error was fatal, then memory-mapped I/O is re-enabled or
// the slot reset as voted, and the drivers resume.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/device.h>
#include "portdrv.h"

// Recovery runs as a series of bus walks: do_recovery calls broadcast_error_message for each step,
// and a callback per device folds that driver's vote into one aer_broadcast_data through
// merge_result. The merged vote of a step picks the next step. A fatal error also resets the link
// between the first walk and the later ones. Only the resume walk puts the devices' channel state
// back to normal, so a recovery that fails earlier leaves them in the state first reported.
pci_ers_result_t merge_result(pci_ers_result_t orig, pci_ers_result_t new_)
{
	// This vote wins over whatever was merged before, and it sticks: as the earlier result it
	// falls to the default branch, which keeps it.
	if (new_ == PCI_ERS_RESULT_NO_AER_DRIVER)
		return PCI_ERS_RESULT_NO_AER_DRIVER;
	if (new_ == PCI_ERS_RESULT_NONE)
		return orig;
	switch (orig) {
	case PCI_ERS_RESULT_CAN_RECOVER:
	case PCI_ERS_RESULT_RECOVERED:
		return new_;
	// A disconnect gives way to a reset request but not to a milder vote, and the default branch
	// keeps NEED_RESET against a later DISCONNECT, so the order of these two votes does not
	// matter.
	case PCI_ERS_RESULT_DISCONNECT:
		return new_ == PCI_ERS_RESULT_NEED_RESET ? PCI_ERS_RESULT_NEED_RESET
							 : PCI_ERS_RESULT_DISCONNECT;
	default:
		return orig;
	}
}

int pci_cleanup_aer_uncorrect_error_status(struct pci_dev *dev)
{
	int pos = pci_find_ext_capability(dev, PORT_EXT_CAP_ID_ERR);
	u32 status = 0;

	if (!pos)
		return -EIO;
	pci_read_config_dword(dev, pos + PORT_ERR_UNCOR_STATUS, &status);
	// The status bits are cleared by writing ones, so writing back the value read clears just the
	// errors seen: 0x1000 read and written clears bit 12 and leaves a bit raised in between.
	if (status)
		pci_write_config_dword(dev, pos + PORT_ERR_UNCOR_STATUS, status);
	return 0;
}

struct aer_broadcast_data {
	enum pci_channel_state state;
	pci_ers_result_t result;
};

static const struct pci_error_handlers *dev_err_handler(struct pci_dev *dev)
{
	return dev->driver ? dev->driver->err_handler : NULL;
}

static int report_error_detected(struct pci_dev *dev, void *data)
{
	struct aer_broadcast_data *result_data = (struct aer_broadcast_data *)data;
	pci_ers_result_t vote;

	device_lock(&dev->dev);
	// Set before the handler runs, so the driver already finds the new channel state on its
	// device.
	dev->error_state = result_data->state;
	const struct pci_error_handlers *err = dev_err_handler(dev);
	if (err && err->error_detected) {
		vote = err->error_detected(dev, result_data->state);
	} else {
		if (result_data->state == pci_channel_io_frozen && !pci_is_bridge(dev))
			dev_dbg(&dev->dev, "device has %s\n",
				dev->driver ? "no AER-aware driver" : "no driver");
		// A bridge has no opinion; a function nobody can recover stops the whole subtree.
		vote = pci_is_bridge(dev) ? PCI_ERS_RESULT_NONE : PCI_ERS_RESULT_NO_AER_DRIVER;
	}
	result_data->result = merge_result(result_data->result, vote);
	device_unlock(&dev->dev);
	// Zero keeps pci_walk_bus going; another value would end the walk before the remaining devices
	// had voted.
	return 0;
}

static int report_mmio_enabled(struct pci_dev *dev, void *data)
{
	struct aer_broadcast_data *result_data = (struct aer_broadcast_data *)data;

	device_lock(&dev->dev);
	const struct pci_error_handlers *err = dev_err_handler(dev);
	// A driver without this handler casts no vote, which leaves the merged result as it was.
	if (err && err->mmio_enabled)
		result_data->result = merge_result(result_data->result, err->mmio_enabled(dev));
	device_unlock(&dev->dev);
	return 0;
}

static int report_slot_reset(struct pci_dev *dev, void *data)
{
	struct aer_broadcast_data *result_data = (struct aer_broadcast_data *)data;

	device_lock(&dev->dev);
	const struct pci_error_handlers *err = dev_err_handler(dev);
	if (err && err->slot_reset)
		result_data->result = merge_result(result_data->result, err->slot_reset(dev));
	device_unlock(&dev->dev);
	return 0;
}

static int report_resume(struct pci_dev *dev, void *)
{
	device_lock(&dev->dev);
	// Back to normal before the callback, in which the driver may start I/O again.
	dev->error_state = pci_channel_io_normal;
	const struct pci_error_handlers *err = dev_err_handler(dev);
	if (err && err->resume)
		err->resume(dev);
	device_unlock(&dev->dev);
	return 0;
}

static pci_ers_result_t broadcast_error_message(struct pci_dev *dev,
						enum pci_channel_state state,
						const char *error_mesg,
						int (*cb)(struct pci_dev *, void *))
{
	struct aer_broadcast_data result_data;

	dev_dbg(&dev->dev, "broadcast %s message\n", error_mesg);
	result_data.state = state;
	// The starting value is the outcome when nobody votes. With only bridges below, error_detected
	// yields CAN_RECOVER, mmio_enabled then yields RECOVERED, and the recovery succeeds.
	result_data.result = cb == report_error_detected ? PCI_ERS_RESULT_CAN_RECOVER
							 : PCI_ERS_RESULT_RECOVERED;
	if (pci_is_bridge(dev)) {
		// A bridge's error concerns its downstream link: the devices below it take part.
		if (cb == report_error_detected)
			dev->error_state = state;
		if (dev->subordinate)
			pci_walk_bus(dev->subordinate, cb, &result_data);
		if (cb == report_resume) {
			pci_cleanup_aer_uncorrect_error_status(dev);
			dev->error_state = pci_channel_io_normal;
		}
	} else {
		// An endpoint's error concerns its upstream link, shared with its siblings.
		pci_walk_bus(dev->bus, cb, &result_data);
	}
	return result_data.result;
}

static pci_ers_result_t reset_link(struct pci_dev *dev)
{
	// A bridge resets the link below itself, an endpoint the link below the bridge above it. On a
	// root bus there is no such bridge, and the reset counts as a disconnect.
	struct pci_dev *udev = pci_is_bridge(dev) ? dev : dev->bus->self;
	pci_ers_result_t status;

	if (!udev)
		return PCI_ERS_RESULT_DISCONNECT;
	struct pcie_device *aer = pcie_port_find_service(udev, PCIE_PORT_SERVICE_AER);
	struct pcie_port_service_driver *driver =
		aer && aer->device.driver ? to_service_driver(aer->device.driver) : NULL;
	if (driver && driver->reset_link) {
		status = driver->reset_link(udev);
	} else if (pci_is_pcie(udev) && (pci_pcie_type(udev) == PCI_EXP_TYPE_DOWNSTREAM ||
					 pci_pcie_type(udev) == PCI_EXP_TYPE_ROOT_PORT)) {
		pci_reset_bridge_secondary_bus(udev);
		dev_dbg(&udev->dev, "downstream link has been reset\n");
		status = PCI_ERS_RESULT_RECOVERED;
	} else {
		dev_dbg(&dev->dev, "no link-reset support at upstream device %s\n", pci_name(udev));
		return PCI_ERS_RESULT_DISCONNECT;
	}
	if (status != PCI_ERS_RESULT_RECOVERED) {
		dev_dbg(&dev->dev, "link reset at upstream device %s failed\n", pci_name(udev));
		return PCI_ERS_RESULT_DISCONNECT;
	}
	return status;
}

void do_recovery(struct pci_dev *dev, int severity)
{
	enum pci_channel_state state =
		severity == AER_FATAL ? pci_channel_io_frozen : pci_channel_io_normal;
	pci_ers_result_t status =
		broadcast_error_message(dev, state, "error_detected", report_error_detected);

	// The reset follows the error_detected walk, so drivers hear of the error before their link
	// goes down. It does not depend on their vote: with NO_AER_DRIVER the link is still reset, and
	// the recovery then fails below.
	if (severity == AER_FATAL && reset_link(dev) != PCI_ERS_RESULT_RECOVERED)
		goto failed;
	if (status == PCI_ERS_RESULT_CAN_RECOVER)
		status = broadcast_error_message(dev, state, "mmio_enabled", report_mmio_enabled);
	// Tests the status anew, so mmio_enabled can still ask for a reset. Votes CAN_RECOVER and
	// NEED_RESET merge to NEED_RESET, which skips mmio_enabled and comes straight here.
	if (status == PCI_ERS_RESULT_NEED_RESET)
		status = broadcast_error_message(dev, state, "slot_reset", report_slot_reset);
	if (status != PCI_ERS_RESULT_RECOVERED)
		goto failed;
	broadcast_error_message(dev, state, "resume", report_resume);
	dev_info(&dev->dev, "AER: Device recovery successful\n");
	return;
failed:
	dev_info(&dev->dev, "AER: Device recovery failed\n");
}
