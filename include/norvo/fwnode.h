// Firmware nodes: the firmware's description of a device (an ACPI node, or a property set that
// board code attached). A device has a primary node and may chain a secondary one behind it.
#pragma once

enum fwnode_type {
	FWNODE_INVALID = 0,
	FWNODE_OF = 1,
	FWNODE_ACPI = 2,
	FWNODE_PDATA = 3,
};

struct fwnode_handle {
	enum fwnode_type type;
	// The next node, or an error value on a node that is itself a secondary one.
	struct fwnode_handle *secondary;
};
